// Firewall filter images: dfw_check_filter on arbitrary images, then
// dfw_match on those it accepts. The image, the marks and the key each end
// at a guard page, so a read or write one byte past them faults; an
// accepted image must run to a verdict.
//
// Input: 64 key bytes, then the image.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/filter/dfw.h"
#include "sys/pcpu.h"

// What the host tests' own program defines for the kernel library.
extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

// Buffers of at most cap bytes whose end touches a page that may not be
// touched; each is mapped once (fresh mappings per input can land where
// the emulator gives the sanitizer no shadow).
struct guarded_arena {
	uint8_t *base = nullptr;
	size_t cap = 0;
	explicit guarded_arena(size_t c)
	{
		size_t pg = size_t(sysconf(_SC_PAGESIZE));
		cap = (c + pg - 1) / pg * pg;
		void *m = mmap(nullptr, cap + pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			       -1, 0);
		if (m == MAP_FAILED)
			abort();
		base = static_cast<uint8_t *>(m);
		mprotect(base + cap, pg, PROT_NONE);
	}
	uint8_t *end_at(size_t n) { return base + cap - n; }
};

constexpr size_t MAX_IMAGE = 1u << 20;

uint32_t code_len_of(const uint8_t *img)
{
	uint32_t magic, len;
	memcpy(&magic, img, 4);
	memcpy(&len, img + 328, 4);
	return magic == DFW_MAGIC_SWAPPED ? __builtin_bswap32(len) : len;
}

int police(const dfw_policer_entry *pe, dfw_policer_state *ps, const uint8_t *s, uint64_t speed)
{
	return dfw_police(pe, ps, uint32_t(s[4]) << 8 | s[5], speed);
}

void alert(const uint8_t *, int) {}
void dialer(struct ifl *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < DFW_KEY_BUF + DFW_HDR_LEN || size > MAX_IMAGE)
		return 0;
	static guarded_arena images(MAX_IMAGE), keys(DFW_KEY_BUF), sums(35), markss(MAX_IMAGE / 2);
	uint32_t n = uint32_t(size - DFW_KEY_BUF);
	uint8_t *img = images.end_at(n), *key = keys.end_at(DFW_KEY_BUF), *sum = sums.end_at(35);
	memcpy(key, data, DFW_KEY_BUF);
	memcpy(img, data + DFW_KEY_BUF, n);
	memcpy(sum, data, 35);
	// The handler's marks: one u16 per code word of the header as read.
	uint32_t words = code_len_of(img) / 4;
	if (words > n / 4)
		words = n / 4;
	uint8_t *marks = markss.end_at(words * 2);
	auto *h = reinterpret_cast<dfw_program_header *>(img);
	if (dfw_check_filter(n, h, reinterpret_cast<uint16_t *>(marks)) != 0)
		return 0;
	uint8_t arg, report;
	dfw_ri_out ri{};
	dfw_fc_out fc{};
	dfw_dscp_out dscp{};
	dfw_match(0, h, DFW_KEY_BUF, key, 35, sum, police, alert, dialer, &arg, nullptr, &ri, 0,
		  &report, &fc, &dscp);
	return 0;
}
