// The unnumbered binding a family configuration carries (records 183 and
// 195) under libFuzzer, as the message decoder leaves them: the input is a
// list of attachments, each a code selector, a body and, for 183, address
// bytes in storage exactly as long as the record says. The reader must
// refuse a length in bits the bytes do not cover; whatever it accepts is
// read whole (the sanitizer sees any byte past the storage), and the info
// records built from it into a buffer of any size stay inside it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "i386/include/segments.h"
#include "idl/idl_gen.h"
#include "net/if/if_unnum.h"
#include "netinet/in_var.h"
#include "netrtsock/core/rtsock.h"
#include "sys/errno.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
struct segment_descriptor gdt[NGDT];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

struct input {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n != 0 ? (n--, *p++) : 0; }
	uint16_t u16() { return (uint16_t)(byte() | byte() << 8); }
	uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
};

const uint32_t codes[] = {183, 195, 0x01000000 | 183, 0xff000000 | 195, 190, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	input in{data, size};
	uint8_t count = in.byte() % 9;
	std::vector<rts_msg_info> infos(count);
	std::vector<rts_msg_info *> items(count);
	std::vector<uint8_t *> owned;
	for (uint8_t i = 0; i < count; i++) {
		rts_msg_info &m = infos[i];
		memset(&m, 0, sizeof m);
		m.code = codes[in.byte() % (sizeof codes / sizeof codes[0])];
		items[i] = in.byte() % 16 == 0 ? nullptr : &m;
		if ((m.code & 0xffffff) == 183) {
			auto *u = (iff_tlv_unnum_info *)m.body.raw;
			u->unnum_donor_index.ifl_index = in.u32();
			u->unnum_donor_addr.plen = in.u16();
			uint32_t len = in.byte() % 24;
			uint8_t *b = len != 0 ? (uint8_t *)libc_malloc(len) : nullptr;
			for (uint32_t j = 0; j < len; j++)
				b[j] = in.byte();
			if (b != nullptr)
				owned.push_back(b);
			u->unnum_donor_addr.addr = {b, len};
		} else {
			uint32_t v = in.u32();
			memcpy(m.body.raw, &v, sizeof v);
		}
	}
	rts_hdr h{};
	h.rtm_info = {items.data(), count};
	uint32_t idx = 0xdeadbeef;
	const uint8_t *addr = nullptr;
	uint16_t bits = 0xffff;
	uint8_t opt = 0;
	int e = ether_unnum_address(&h, &idx, &addr, &bits, &opt);
	if (e != 0 && e != EINVAL)
		abort();
	if (e == 0 && bits != 0xffff) {
		if (bits > 128 || (bits != 0 && addr == nullptr))
			abort();
		volatile uint8_t sum = 0;
		for (uint32_t j = 0; j < (bits + 7u) / 8u; j++)
			sum = (uint8_t)(sum + addr[j]);
		(void)sum;
	}
	// The info records of a borrower whose cached donor address has the
	// accepted length, into a buffer of the input's size.
	if (e == 0 && bits != 0xffff && bits <= 32) {
		iff_t b{};
		b.iff_af = 2;
		b.iff_flags = IFF_F_UNNUMBERED;
		struct iff_unnum un = {};
		un.iff_un_donor_idx = idx;
		un.iff_un_option = opt;
		struct sockaddr_in sin = {16, 2, 0, {}, {}};
		if (addr != nullptr)
			memcpy(sin.sin_addr, addr, (bits + 7u) / 8u);
		rnh_t nh{};
		nh.rnh_addr = (struct sockaddr *)&sin;
		ifa_t a{};
		a.ifa_local_nh = &nh;
		a.ifa_plen = bits;
		un.iff_un_donor_ifa = &a;
		b.iff_unnum = &un;
		uint32_t room = in.byte();
		uint8_t *buf = (uint8_t *)libc_malloc(room != 0 ? room : 1);
		struct iff_unnum_info_req r = {3, buf, room, 0};
		unnum_ether_iffinfo(1, &b, &r, nullptr);
		if (r.ir_used > room)
			abort();
		libc_free(buf);
	}
	for (uint8_t *b : owned)
		libc_free(b);
	return 0;
}
