// The memory calls' argument arithmetic (the rows mmap, munmap, mlock and
// the old mmap run through before touching a map) and the reader's side
// of the shared page's generation protocol against a racing writer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "vm/kushmem_page.h"
#include "vm/vm_mmap.h"

namespace {

constexpr vm_offset_t PG = PAGE_SIZE;
constexpr vm_offset_t MAP_MIN = 0x1000;
constexpr vm_offset_t CEIL = 0xbfb7f000;

struct MmapRow {
	const char *what;
	vm_offset_t addr;
	vm_size_t len;
	int prot, flags, fd;
	uint64_t pos;
	int err;
	// Expected on success (rows that fail leave them out).
	vm_offset_t want_addr = 0, want_pageoff = 0;
	vm_size_t want_size = 0;
	int want_flags = 0;
};

constexpr int RW = PROT_READ | PROT_WRITE;
constexpr int ANON = MAP_ANON | MAP_PRIVATE;

const MmapRow mmap_rows[] = {
    {"anonymous page", 0, PG, RW, ANON, -1, 0, 0, 0, 0, PG, ANON},
    {"length 0 passes", 0, 0, RW, ANON, -1, 0, 0, 0, 0, 0, ANON},
    {"negative length", 0, 0x80000000u, RW, ANON, -1, 0, EINVAL},
    {"anonymous with a descriptor", 0, PG, RW, ANON, 3, 0, EINVAL},
    {"file offset inside a page", 0, 10, PROT_READ, MAP_SHARED, 3, PG + 100, 0, 0, 100, PG,
     MAP_SHARED},
    {"offset pushes over a page", 0, PG, PROT_READ, MAP_SHARED, 3, 1, 0, 0, 1, 2 * PG, MAP_SHARED},
    {"stack needs read and write", 0, PG, PROT_READ, MAP_STACK, -1, 0, EINVAL},
    {"stack needs no descriptor", 0, PG, RW, MAP_STACK, 3, 0, EINVAL},
    {"stack is anonymous at 0", 0, PG, RW, MAP_STACK, -1, 0x2000, 0, 0, 0, PG,
     MAP_STACK | MAP_ANON},
    {"fixed, aligned", 0x20000000, 2 * PG, RW, ANON | MAP_FIXED, -1, 0, 0, 0x20000000, 0, 2 * PG,
     ANON | MAP_FIXED},
    {"fixed, file offset matches address", 0x20000010, 8, PROT_READ, MAP_SHARED | MAP_FIXED, 3,
     0x10, 0, 0x20000000, 0x10, PG, MAP_SHARED | MAP_FIXED},
    {"fixed, misaligned", 0x20000010, PG, RW, ANON | MAP_FIXED, -1, 0, EINVAL},
    {"fixed, below the map", 0, PG, RW, ANON | MAP_FIXED, -1, 0, EINVAL},
    {"fixed, ending at the ceiling", CEIL - PG, PG, RW, ANON | MAP_FIXED, -1, 0, 0, CEIL - PG, 0,
     PG, ANON | MAP_FIXED},
    {"fixed, past the ceiling", CEIL - PG, 2 * PG, RW, ANON | MAP_FIXED, -1, 0, EINVAL},
    {"fixed, wrapping", 0xfffff000u, 2 * PG, RW, ANON | MAP_FIXED, -1, 0, EINVAL},
    {"fixed, offset below address 0", 0x10, PG, PROT_READ, MAP_SHARED | MAP_FIXED, 3, 0x20,
     EINVAL},
};

TEST(MmapArgs, RowsOfTheFirstChecks)
{
	for (const MmapRow &row : mmap_rows) {
		SCOPED_TRACE(row.what);
		mmap_args::request r = {row.addr, row.len, row.prot, row.flags, row.fd, row.pos, 0, 0};
		int err = mmap_args::check(r, MAP_MIN, CEIL);
		EXPECT_EQ(err, row.err);
		if (err != 0 || row.err != 0)
			continue;
		EXPECT_EQ(r.pageoff, row.want_pageoff);
		EXPECT_EQ(r.size, row.want_size);
		EXPECT_EQ(r.flags, row.want_flags);
		if (row.flags & MAP_FIXED) {
			EXPECT_EQ(r.addr, row.want_addr);
		}
		if (row.flags & MAP_STACK) {
			EXPECT_EQ(r.pos, 0u);
		}
	}
}

TEST(MmapArgs, HintsInsideTheDataWindowMoveToItsEnd)
{
	const vm_offset_t text = 0x08048000, data = 0x0804a123;
	const uint64_t dmax = 0x20000000;
	const vm_offset_t wend = 0x0804b000 + 0x20000000;
	struct {
		vm_offset_t hint, want;
	} rows[] = {
	    {0, wend},              {text, wend},           {text + 5 * PG, wend},
	    {wend - 1, wend},       {wend, wend},           {wend + PG, wend + PG},
	    {text - PG, text - PG}, {0x60000000, 0x60000000},
	};
	for (auto &row : rows)
		EXPECT_EQ(mmap_args::hint(row.hint, text, data, dmax), row.want) << std::hex << row.hint;
	// An unbounded data limit does not wrap the window's end.
	EXPECT_EQ(mmap_args::hint(0, text, data, 0x7fffffffffffffffull), 0xfffff000u);
}

TEST(MmapArgs, RangeRounding)
{
	vm_offset_t start, end;
	vm_size_t size;
	// munmap and friends: the page offset joins the length.
	ASSERT_TRUE(mmap_args::page_range(0x5000 + 100, 10, &start, &size));
	EXPECT_EQ(start, 0x5000u);
	EXPECT_EQ(size, PG);
	ASSERT_TRUE(mmap_args::page_range(0x5000 + 4090, 10, &start, &size));
	EXPECT_EQ(size, 2 * PG);
	ASSERT_TRUE(mmap_args::page_range(0x5000, 0, &start, &size));
	EXPECT_EQ(size, 0u);
	EXPECT_FALSE(mmap_args::page_range(0xfffff000u, 2 * PG, &start, &size));
	EXPECT_FALSE(mmap_args::page_range(0x1000, 0xfffffff0u, &start, &size));
	// mlock and madvise: rounded start and end.
	ASSERT_TRUE(mmap_args::round_range(0x5010, 0x1000, &start, &end));
	EXPECT_EQ(start, 0x5000u);
	EXPECT_EQ(end, 0x7000u);
	EXPECT_FALSE(mmap_args::round_range(0x5000, 0xfffffff0u, &start, &end));
	EXPECT_FALSE(mmap_args::round_range(0xfffff000u, 0xff1, &start, &end));
}

TEST(MmapArgs, OldCallTranslation)
{
	const int prot[8] = {0, PROT_EXEC, PROT_WRITE, PROT_WRITE | PROT_EXEC, PROT_READ,
			     PROT_READ | PROT_EXEC, PROT_READ | PROT_WRITE,
			     PROT_READ | PROT_WRITE | PROT_EXEC};
	for (int old = 0; old < 8; old++)
		EXPECT_EQ(mmap_args::old_prot(old), prot[old]) << old;
	EXPECT_EQ(mmap_args::old_flags(0), MAP_PRIVATE);
	EXPECT_EQ(mmap_args::old_flags(0x2), MAP_ANON | MAP_PRIVATE);
	EXPECT_EQ(mmap_args::old_flags(0x10), MAP_SHARED);
	EXPECT_EQ(mmap_args::old_flags(0x20), MAP_PRIVATE);
	EXPECT_EQ(mmap_args::old_flags(0x110), MAP_SHARED | MAP_FIXED);
}

// The writer's side as the time code follows it: the generation goes to
// 0, the bytes change one at a time, then it comes back one higher
// (never 0).
void write_once(volatile unsigned char *page)
{
	auto *gen = (volatile uint32_t *)(page + KUSHMEM_GEN_OFF);
	uint32_t old = __atomic_exchange_n(gen, 0u, __ATOMIC_SEQ_CST);
	if (old == 0)
		return;
	uint32_t next = old == 0xffffffffu ? 1 : old + 1;
	for (int i = 0; i < KUSHMEM_DATA_LEN; i++) {
		page[KUSHMEM_TC_OFF + i] = (unsigned char)next;
		if (i % 16 == 0)
			std::this_thread::yield();
	}
	__atomic_store_n(gen, next, __ATOMIC_SEQ_CST);
}

TEST(KushmemReader, RefusesACopyTakenDuringAnUpdate)
{
	alignas(4) unsigned char page[4096] = {};
	unsigned char copy[KUSHMEM_DATA_LEN];
	// Generation 0: an update is under way.
	EXPECT_EQ(kushmem_copy(page, copy), 0);
	*(uint32_t *)(page + KUSHMEM_GEN_OFF) = 7;
	memset(page + KUSHMEM_TC_OFF, 0xab, KUSHMEM_DATA_LEN);
	ASSERT_EQ(kushmem_copy(page, copy), 1);
	EXPECT_EQ(copy[0], 0xab);
	EXPECT_EQ(copy[KUSHMEM_DATA_LEN - 1], 0xab);
}

TEST(KushmemReader, NeverTakesATornCopyFromARacingWriter)
{
	alignas(4) static volatile unsigned char page[4096];
	*(volatile uint32_t *)(page + KUSHMEM_GEN_OFF) = 1;
	std::atomic<bool> stop{false};
	// The writer rests after each write, so the reader finds whole copies
	// between writes however the machine schedules the two.
	std::thread writer([&] {
		while (!stop.load()) {
			write_once(page);
			std::this_thread::sleep_for(std::chrono::microseconds(50));
		}
	});
	int whole = 0, torn_taken = 0, refused = 0;
	unsigned char copy[KUSHMEM_DATA_LEN];
	// Bounded by what it has seen, not by a count a loaded machine may
	// spend inside one write.
	for (long i = 0; i < 50000000 && (whole < 2000 || refused < 20); i++) {
		if (!kushmem_copy(page, copy)) {
			refused++;
			continue;
		}
		whole++;
		for (int j = 1; j < KUSHMEM_DATA_LEN; j++) {
			if (copy[j] != copy[0]) {
				torn_taken++;
				break;
			}
		}
	}
	stop = true;
	writer.join();
	EXPECT_EQ(torn_taken, 0);
	EXPECT_GT(whole, 0);
	// The race did happen: some copies had to be refused.
	EXPECT_GT(refused, 0);
}

} // namespace
