// Filter requests under libFuzzer over the host tests' kernel library.
// The first byte picks the form: 0 the counters handler, 1 the log
// handler (the rest is the message as the routing socket hands it over,
// its length field made the byte count, in a buffer of exactly that
// size); 2 a sequence of type-14 chunks on one socket: a count byte, then
// that many {op, index, total (u16), offset (u16), length (u16)} records,
// and behind them the bytes the chunks are cut from (each chunk copied
// to a buffer of its own size). Filters live on across inputs; every
// request leaves the request context and the statistics slot empty.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "idl/idl_gen.h"
#include "i386/include/segments.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
struct segment_descriptor gdt[NGDT];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
int rts_dfwmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_dfwsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_dfwlmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
void rtcb_dfw_partial_free(routecb_t *rtcb);
}

namespace {

routecb_t cb;

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	ifstest::start_library();
	fake::reset();
	kfix::enter();
}

bool known(int r)
{
	switch (r) {
	case -1: case 0: case EINVAL: case EMSGSIZE: case ENOENT: case EEXIST: case ENOMEM:
	case ENOBUFS: case EOPNOTSUPP: case 52:
		return true;
	}
	return false;
}

void check_clean()
{
	if (current_rtcb != nullptr || cb.rtcb_pfestati != nullptr)
		abort();
}

void fixed(int which, const uint8_t *data, size_t size)
{
	if (size < sizeof(struct rts_legacy_hdr) || size > 2048)
		return;
	auto *bytes = static_cast<char *>(libc_malloc(size));
	memcpy(bytes, data, size);
	reinterpret_cast<struct rts_legacy_hdr *>(bytes)->rtm_msglen = uint32_t(size);
	struct mbuf m;
	memset(&m, 0, sizeof(m));
	m.m_data = bytes;
	m.m_len = int(size);
	m.m_flags = M_PKTHDR;
	m.m_pkthdr.len = int(size);
	struct mbuf *reply = nullptr;
	int r = (which == 0 ? rts_dfwsmproc : rts_dfwlmproc)(&m, &reply, &cb);
	check_clean();
	if (!known(r) || (r == -1) != (reply != nullptr))
		abort();
	for (struct mbuf *p = reply; p != nullptr; p = p->m_nextpkt) {
		auto *rh = mtod(p, struct rts_legacy_hdr *);
		if (rh->rtm_msglen != uint32_t(p->m_pkthdr.len) || rh->rtm_msglen > 65535 ||
		    rh->rtm_type != 22)
			abort();
	}
	rts_free_mbuf_pktlist(reply);
	libc_free(bytes);
}

uint16_t rd16(const uint8_t *p)
{
	return uint16_t(p[0] | p[1] << 8);
}

void chunks(const uint8_t *data, size_t size)
{
	if (size < 1)
		return;
	size_t n = data[0], at = 1;
	const size_t rec = 8;
	if (1 + n * rec > size)
		return;
	const uint8_t *pool = data + 1 + n * rec;
	size_t plen = size - 1 - n * rec;
	for (size_t i = 0; i < n; i++, at += rec) {
		const uint8_t *r = data + at;
		uint32_t total = rd16(r + 2), off = rd16(r + 4), len = rd16(r + 6);
		uint32_t from = plen != 0 ? off % plen : 0;
		if (len > plen - from)
			len = uint32_t(plen - from);
		auto *chunk = static_cast<uint8_t *>(libc_malloc(len ? len : 1));
		if (len != 0)
			memcpy(chunk, pool + from, len);
		dfw_msg m{};
		m.dfwm_hdr.rtm_op = uint8_t(r[0] % 7);
		m.dfwm_hdr.rtm_seq = uint32_t(i);
		m.dfwm_af = 2;
		m.dfwm_index = r[1] % 8 + 1;
		m.dfwm_total_len = total;
		m.dfwm_offset = off;
		m.dfwm_whole = r[1] >> 7;
		m.dfwm_data = {len ? chunk : nullptr, len};
		struct mbuf *replies = nullptr;
		int e = rts_dfwmproc(&m, &replies, &cb);
		check_clean();
		if (!known(e) || (e > 0 && replies != nullptr))
			abort();
		rts_free_mbuf_pktlist(replies);
		libc_free(chunk);
	}
	rtcb_dfw_partial_free(&cb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 1)
		return 0;
	switch (data[0] % 3) {
	case 0:
	case 1:
		fixed(data[0] % 3, data + 1, size - 1);
		break;
	default:
		chunks(data + 1, size - 1);
	}
	return 0;
}
