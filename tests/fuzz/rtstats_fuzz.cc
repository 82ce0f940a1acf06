// Statistics and group requests under libFuzzer over the real table and
// next-hop core of the host tests' kernel library: route statistics
// (type 4) and routing-socket counters (type 26) as plain bytes, next-hop
// statistics (type 21) and multicast-group requests (type 13) as any
// envelope decoded as the routing socket decodes it. The request context
// must be left as found and a reply must come exactly with the -1 answer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/route/rt_table.h"
#include "netinet/ip_rttable.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/route/rtsock_rtsm.h"
#include "rts_request_fuzz.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
int rts_mgrmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_rtstatsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_rtcsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
}

namespace {

std::vector<void *> blocks;

void *dec_alloc(uint32_t size, void *)
{
	void *p = libc_malloc(size ? size : 1);
	memset(p, 0, size ? size : 1);
	blocks.push_back(p);
	return p;
}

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
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
	ip_rttable_init();
	cb.rtcb_slave_perms = 15;
	cb.rtcb_master_perms = 15;
	cb.rtcb_local_perms = 15;
	// A route with counters to find.
	rtb_t *t = lr_get_default_rtb(0, 2);
	static rnh_t gw;
	gw.rnh_type = RNH_UNICAST;
	const uint8_t p[4] = {10, 7, 1, 0};
	if (t == nullptr || rt_add(t, 24, p, 0, RTT_USER, 0, RTF_COUNTERS, &gw, nullptr) == nullptr)
		abort();
}

void free_replies(struct mbuf *list)
{
	while (list != nullptr) {
		struct mbuf *n = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		rtsm_mbuf_free(list);
		list = n;
	}
}

rts_fuzz_handler pick(uint32_t type)
{
	switch (type) {
	case 13: return rts_mgrmproc;
	case 21: return rts_rnhsmproc;
	default: return nullptr;
	}
}

void envelope(const uint8_t *data, size_t size)
{
	struct mbuf *replies;
	uint32_t type;
	rts_fuzz_envelope(data, size, dec_alloc, pick, &cb, &replies, &type);
	free_replies(replies);
}

// Plain bytes as the request path hands them over: one buffer holding
// the whole message, its length field the size (the path refuses any
// other). The reply may be built in the request's own buffer.
void plain(const uint8_t *data, size_t size, int which)
{
	if (size < 24 || size > 2048)
		return;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	if (size > MHLEN)
		mb_attach_cluster(m, M_WAITOK);
	memcpy(mtod(m, char *), data, size);
	uint32_t len = (uint32_t)size;
	memcpy(mtod(m, char *) + 8, &len, 4);
	m->m_len = m->m_pkthdr.len = (int)size;
	struct mbuf *reply = m;
	int e = which == 2   ? rts_rtstatsmproc(m, &reply, &cb)
		: which == 3 ? rts_rtcsmproc(m, &reply, &cb)
			     : rts_rtsmproc(m, &reply, &cb);
	if (e == -1) {
		auto *h = reply != nullptr ? mtod(reply, const struct rts_legacy_hdr *) : nullptr;
		if (h == nullptr || h->rtm_msglen != (uint32_t)reply->m_len)
			abort();
	}
	if (reply != m)
		m_freem(reply);
	m_freem(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 1)
		return 0;
	switch (data[0] % 4) {
	case 0:
		envelope(data + 1, size - 1);
		break;
	default:
		plain(data + 1, size - 1, data[0] % 4);
	}
	if (current_rtcb != nullptr || cb.rtcb_pfestati != nullptr || cb.rtcb_addi != nullptr)
		abort();
	for (void *p : blocks)
		libc_free(p);
	blocks.clear();
	return 0;
}
