// The dump writers against a recording dump device: the full dump of
// three ranges (program headers, fileofs, both headers at the area's
// end), an area one byte too small, and the minidump's bitmap pruning and
// page-table section with a 4 MB slot and an absent one.

#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "sys/elf32.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"
#include "vm/vm_page.h"

namespace {

// What the device saw: the dump's stream starts at its first data write;
// bytes in [cap_lo, cap_lo + cap_len) of the stream are kept.
struct recorder {
	int notes, writes;
	off_t start, end;
	uint64_t bytes;
	uint8_t *cap;
	off_t cap_lo, cap_len;
	struct kerneldumpheader first, last;
};
struct recorder rec;

int record(void *, void *va, vm_offset_t, off_t off, size_t len)
{
	if (va == nullptr && len == 0) {
		rec.notes++;
		return 0;
	}
	if (rec.writes++ == 0)
		rec.start = off;
	rec.end = off + (off_t)len;
	rec.bytes += len;
	if (len == sizeof(rec.first)) {
		if (rec.writes == 1)
			memcpy(&rec.first, va, len);
		memcpy(&rec.last, va, len);
	}
	off_t s = off - rec.start, lo = s > rec.cap_lo ? s : rec.cap_lo;
	off_t hi = s + (off_t)len, cap_hi = rec.cap_lo + rec.cap_len;
	if (hi > cap_hi)
		hi = cap_hi;
	if (lo < hi)
		memcpy(rec.cap + (lo - rec.cap_lo), (uint8_t *)va + (lo - s), (size_t)(hi - lo));
	return 0;
}

void reset(uint8_t *cap, off_t lo, off_t len)
{
	bzero(&rec, sizeof(rec));
	rec.cap = cap;
	rec.cap_lo = lo;
	rec.cap_len = len;
}

struct dumperinfo rec_device(off_t mediasize)
{
	struct dumperinfo di = {};
	di.dumper = record;
	di.blocksize = 512;
	di.mediaoffset = 0x100000;
	di.mediasize = mediasize;
	return di;
}

uint64_t be64(uint64_t v)
{
	return __builtin_bswap64(v);
}

// dump_avail set to three ranges for the duration.
struct three_ranges {
	vm_paddr_t saved[PHYS_AVAIL_ENTRIES];
	three_ranges()
	{
		memcpy(saved, dump_avail, sizeof(saved));
		bzero(dump_avail, sizeof(saved));
		const vm_paddr_t r[] = {0, 0x9f000, 0x100000, 0x180000, 0x400000, 0x420000};
		memcpy(dump_avail, r, sizeof(r));
	}
	~three_ranges() { memcpy(dump_avail, saved, sizeof(saved)); }
};

const uint64_t THREE_SIZE = 0x9f000 + 0x80000 + 0x20000;

} // namespace

KTEST(dump_full_three_ranges)
{
	static uint8_t head[PAGE_SIZE];
	int saved = dominidump;
	dominidump = 0;
	uint64_t dumpsize = PAGE_SIZE + THREE_SIZE;
	struct dumperinfo di = rec_device((off_t)(dumpsize + DUMP_SLACK));
	int error;
	{
		three_ranges r;
		reset(head, 512, sizeof(head));
		error = dumpsys(&di, 0);
	}
	dominidump = saved;
	KT_CHECK_EQ(error, 0);
	KT_CHECK_EQ(rec.notes, 2);
	KT_CHECK_EQ(rec.start, di.mediaoffset + di.mediasize - (off_t)dumpsize - 1024);
	KT_CHECK_EQ(rec.end, di.mediaoffset + di.mediasize);
	KT_CHECK_EQ(rec.bytes, dumpsize + 1024 - (PAGE_SIZE - 512));
	KT_CHECK(memcmp(&rec.first, &rec.last, sizeof(rec.first)) == 0);
	KT_CHECK_EQ(kerneldump_parity(&rec.first), 0u);
	KT_CHECK_EQ(be64(rec.first.dumplength), dumpsize);
	KT_CHECK_STREQ(rec.first.magic, KERNELDUMPMAGIC);

	auto *eh = (Elf32_Ehdr *)(void *)head;
	KT_CHECK_EQ(eh->e_phnum, 3);
	KT_CHECK_EQ(eh->e_type, 4);
	KT_CHECK_EQ(eh->e_ident[EI_OSABI], 255);
	auto *ph = (Elf32_Phdr *)(void *)(head + sizeof(*eh));
	const uint32_t start[] = {0, 0x100000, 0x400000}, size[] = {0x9f000, 0x80000, 0x20000};
	uint32_t ofs = PAGE_SIZE; // 52 + 3 x 32 rounded up to a page
	for (int i = 0; i < 3; i++) {
		KT_CHECK_EQ(ph[i].p_type, (uint32_t)PT_LOAD);
		KT_CHECK_EQ(ph[i].p_offset, ofs);
		KT_CHECK_EQ(ph[i].p_paddr, start[i]);
		KT_CHECK_EQ(ph[i].p_vaddr, start[i]);
		KT_CHECK_EQ(ph[i].p_filesz, size[i]);
		KT_CHECK_EQ(ph[i].p_memsz, size[i]);
		KT_CHECK_EQ(ph[i].p_flags, (uint32_t)PF_R);
		KT_CHECK_EQ(ph[i].p_align, (uint32_t)PAGE_SIZE);
		ofs += size[i];
	}
}

// One byte short of the dump, two headers and 64 KB: nothing is written
// (the minidump holds at least its header page, so the slack alone is
// too small for it).
KTEST(dump_area_one_byte_small)
{
	const struct {
		int mini;
		off_t mediasize;
	} rows[] = {{0, PAGE_SIZE + THREE_SIZE + DUMP_SLACK - 1}, {1, DUMP_SLACK}};
	for (const auto &row : rows) {
		int saved = dominidump;
		dominidump = row.mini;
		struct dumperinfo di = rec_device(row.mediasize);
		int error;
		if (row.mini) {
			reset(nullptr, 0, 0);
			error = dumpsys(&di, 0);
		} else {
			three_ranges r;
			reset(nullptr, 0, 0);
			error = dumpsys(&di, 0);
		}
		dominidump = saved;
		KT_CHECK_EQ(error, ENOSPC);
		KT_CHECK_EQ(rec.writes, 0);
		KT_CHECK_EQ(rec.notes, 1);
	}
}

// A live full dump sizes its own target from offset 0.
KTEST(dump_live_sets_media_size)
{
	int saved = dominidump;
	dominidump = 0;
	struct dumperinfo di = rec_device(0);
	int error;
	{
		three_ranges r;
		reset(nullptr, 0, 0);
		error = dumpsys(&di, 1);
	}
	dominidump = saved;
	KT_CHECK_EQ(error, 0);
	KT_CHECK_EQ(di.mediasize, (off_t)(PAGE_SIZE + THREE_SIZE + DUMP_SLACK));
	KT_CHECK_EQ(rec.start, 0); // a live target starts at 0
	// The gap up to fileofs is written with zeros, so the stream is whole.
	KT_CHECK_EQ(rec.bytes, PAGE_SIZE + THREE_SIZE + 1024);
	KT_CHECK_STREQ(rec.first.panicstring, KERNELDUMP_LIVE_STRING);

	// The live minidump likewise: its size is what it wrote less the
	// two headers.
	dominidump = 1;
	di = rec_device(0);
	reset(nullptr, 0, 0);
	error = dumpsys(&di, 1);
	dominidump = saved;
	KT_CHECK_EQ(error, 0);
	KT_CHECK_EQ(rec.start, 0);
	KT_CHECK_EQ(di.mediasize, (off_t)(rec.bytes - 1024 + DUMP_SLACK));
	KT_CHECK_EQ(be64(rec.first.dumplength), rec.bytes - 1024);
	KT_CHECK_STREQ(rec.first.panicstring, KERNELDUMP_LIVE_STRING);
}

KTEST(dump_minidump_tables_and_bitmap)
{
	pd_entry_t *pd = kernel_pmap->pm_pdir;
	int nslots = (int)((kernel_vm_end - KERNBASE + NBPDR - 1) >> PDRSHIFT);
	int big = KPTDI + nslots, absent = big + 1;
	if (absent >= NPTEPG || pd[big] != 0 || pd[absent] != 0)
		KT_SKIP("no two free kernel slots above kernel_vm_end");
	// A page in the hole below 1 MB (outside dump_avail) marked by mistake.
	vm_paddr_t hole = dump_avail[1];
	KT_REQUIRE(hole < dump_avail[2]);
	dump_add_page(hole);
	KT_CHECK(vm_page_dump[atop(hole) >> 3] & (1 << (atop(hole) & 7)));

	off_t ptstart = 512 + PAGE_SIZE + round_page(msgbufp->msg_size) +
			round_page(vm_page_dump_size);
	off_t ptlen = (off_t)(nslots + 2) * PAGE_SIZE;
	auto *cap = (uint8_t *)malloc((size_t)ptlen, M_TEMP, M_WAITOK | M_ZERO);
	int saved = dominidump;
	dominidump = 1;
	struct dumperinfo di = rec_device(256 << 20);
	reset(cap, ptstart, ptlen);
	u_int ef = intr_disable();
	vm_offset_t saved_end = kernel_vm_end;
	pd[big] = 0x00400000 | PG_PS | PG_RW | PG_V;
	kernel_vm_end += 2 * NBPDR;
	int error = dumpsys(&di, 0);
	kernel_vm_end = saved_end;
	pd[big] = 0;
	intr_restore(ef);
	dominidump = saved;

	KT_CHECK_EQ(error, 0);
	KT_CHECK(!(vm_page_dump[atop(hole) >> 3] & (1 << (atop(hole) & 7))));
	uint64_t pages = 0;
	for (int i = 0; i < vm_page_dump_size; i++)
		pages += (uint64_t)__builtin_popcount(vm_page_dump[i]);
	uint64_t dumpsize = (uint64_t)(ptstart - 512) + (uint64_t)ptlen + pages * PAGE_SIZE;
	KT_CHECK_EQ(be64(rec.first.dumplength), dumpsize);
	KT_CHECK_EQ(rec.bytes, dumpsize + 1024);
	KT_CHECK(memcmp(&rec.first, &rec.last, sizeof(rec.first)) == 0);

	auto *pt = (uint32_t *)(void *)cap;
	// The kernel's own text through slot 0..n: the frame pmap knows.
	vm_offset_t va = (vm_offset_t)&dump_add_page & ~PAGE_MASK;
	uint32_t pte = pt[(va - KERNBASE) >> PAGE_SHIFT];
	KT_CHECK_EQ(pte & PG_FRAME, vtophys(va));
	uint32_t *bigpt = pt + (size_t)nslots * NPTEPG, *nopt = bigpt + NPTEPG;
	for (int i = 0; i < NPTEPG; i++) {
		KT_CHECK_EQ(bigpt[i], (0x00400000u + (uint32_t)i * PAGE_SIZE) | 0x63u);
		KT_CHECK_EQ(nopt[i], 0u);
	}
	free(cap, M_TEMP);
}
