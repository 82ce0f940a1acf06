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

#include "net/dfw.h"
#include "sys/pcpu.h"

// What the host tests' own program defines for the kernel library.
extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

// A buffer of n bytes whose end touches a page that may not be touched.
struct guarded {
	uint8_t *map = nullptr, *p = nullptr;
	size_t total = 0;
	explicit guarded(size_t n)
	{
		size_t pg = size_t(sysconf(_SC_PAGESIZE));
		size_t body = (n + pg - 1) / pg * pg;
		total = body + pg;
		map = static_cast<uint8_t *>(mmap(nullptr, total, PROT_READ | PROT_WRITE,
						  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		if (map == MAP_FAILED)
			abort();
		mprotect(map + body, pg, PROT_NONE);
		p = map + body - n;
	}
	~guarded() { munmap(map, total); }
};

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
	if (size < DFW_KEY_BUF + DFW_HDR_LEN || size > (1u << 20))
		return 0;
	uint32_t n = uint32_t(size - DFW_KEY_BUF);
	guarded img(n), key(DFW_KEY_BUF), sum(35);
	memcpy(key.p, data, DFW_KEY_BUF);
	memcpy(img.p, data + DFW_KEY_BUF, n);
	memcpy(sum.p, data, 35);
	// The handler's marks: one u16 per code word of the header as read.
	uint32_t words = code_len_of(img.p) / 4;
	if (words > n / 4)
		words = n / 4;
	guarded marks(words * 2 + 0);
	auto *h = reinterpret_cast<dfw_program_header *>(img.p);
	if (dfw_check_filter(n, h, reinterpret_cast<uint16_t *>(marks.p)) != 0)
		return 0;
	uint8_t arg, report;
	dfw_ri_out ri{};
	dfw_fc_out fc{};
	dfw_dscp_out dscp{};
	dfw_match(0, h, DFW_KEY_BUF, key.p, 35, sum.p, police, alert, dialer, &arg, nullptr, &ri, 0,
		  &report, &fc, &dscp);
	return 0;
}
