// Class-of-service requests under libFuzzer over the host tests' kernel
// library: the first byte picks one of the ten handlers, the rest is the
// message as the routing socket hands it over (its length field made the
// byte count, as the socket requires), in a buffer of exactly that size.
// A first byte from 0xf0 up gives the queue-statistics requests (types 33
// and 95) instead, as decoded messages filled from the rest; a type-33
// get answers with the counters of the block it names, and nothing else
// answers.
// Objects live on across inputs, so adds, changes, gets and deletes meet
// what earlier inputs left; every handler leaves the request context and
// the statistics selector as it found them.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "i386/include/segments.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_cos.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

// What the host tests' own program defines for the kernel library.
extern "C" {
struct pcpu __pcpu[MAXCPU];
struct segment_descriptor gdt[NGDT];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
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
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
}

using handler = int (*)(struct mbuf *, struct mbuf **, routecb_t *);
const handler handlers[] = {
    rts_cosinfomproc,    rts_cosfabricmproc,  rts_cosclassmproc,  rts_cospolicymproc,
    rts_cosredmproc,     rts_cosrewrtmproc,   rts_cospolicermproc, rts_cosshapermproc,
    rts_cosglobalmproc,  rts_cosfragmapmproc,
};

bool known(int r)
{
	switch (r) {
	case -1: case 0: case EINVAL: case EMSGSIZE: case ENOENT: case EEXIST: case ENOMEM:
	case ENOBUFS: case EOPNOTSUPP:
		return true;
	}
	return false;
}

// A queue-statistics request: its decoded fields from the input, its
// attachment and statistics sequences empty as the decoder leaves them
// when the message carries none.
void stats_request(bool voq, const uint8_t *p, size_t n)
{
	struct mbuf *reply = nullptr;
	int r, op;
	rt_cos_fqstats_msg fq;
	if (voq) {
		rt_cos_voqstats_msg m;
		if (n < sizeof(m))
			return;
		memcpy(&m, p, sizeof(m));
		m.voq_hdr.rtm_info = {};
		m.voq_stats = {};
		op = m.voq_hdr.rtm_op;
		r = rts_cosvoqstatsmproc(&m, &reply, &cb);
		if (r != (op == RTM_GET ? 0 : EOPNOTSUPP) || reply != nullptr)
			abort();
	} else {
		if (n < sizeof(fq))
			return;
		memcpy(&fq, p, sizeof(fq));
		fq.fq_hdr.rtm_info = {};
		fq.fq_stats = {};
		op = fq.fq_hdr.rtm_op;
		r = rts_cosfqstatsmproc(&fq, &reply, &cb);
		if (op != RTM_GET && r != EOPNOTSUPP)
			abort();
		if ((reply != nullptr) != (r == 0) || (r == 0 && op != RTM_GET) ||
		    (r != 0 && r != ENOENT && r != ENOBUFS && r != EOPNOTSUPP))
			abort();
	}
	if (current_rtcb != nullptr || cb.rtcb_pfestati != nullptr || cb.rtm_type != 0)
		abort();
	if (reply == nullptr)
		return;
	auto *got = mtod(reply, const rt_cos_fqstats_msg *);
	const cos_fqstats *blk = rts_cos_get_fqstats(fq.fq_sel_fpc, fq.fq_sel_pfe, fq.fq_sel_q);
	if (got->fq_hdr.rtm_type != 33 || got->fq_hdr.rtm_op != RTM_GET ||
	    got->fq_hdr.rtm_seq != fq.fq_hdr.rtm_seq || got->fq_sel_fpc != fq.fq_sel_fpc ||
	    got->fq_sel_pfe != fq.fq_sel_pfe || got->fq_sel_q != fq.fq_sel_q ||
	    got->fq_stats.count != 1 || blk == nullptr ||
	    memcmp(got->fq_stats.items, blk, sizeof(*blk)) != 0 || reply->m_nextpkt != nullptr)
		abort();
	rtsm_mbuf_free(reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size >= 1 && data[0] >= 0xf0) {
		stats_request(data[0] & 1, data + 1, size - 1);
		return 0;
	}
	if (size < 1 + sizeof(struct rts_legacy_hdr) || size > 1 + 2048)
		return 0;
	handler h = handlers[data[0] % (sizeof(handlers) / sizeof(handlers[0]))];
	size_t len = size - 1;
	auto *bytes = (char *)libc_malloc(len);
	memcpy(bytes, data + 1, len);
	((struct rts_legacy_hdr *)bytes)->rtm_msglen = (uint32_t)len;
	struct mbuf m;
	memset(&m, 0, sizeof(m));
	m.m_data = bytes;
	m.m_len = (int)len;
	m.m_flags = M_PKTHDR;
	m.m_pkthdr.len = (int)len;
	struct mbuf *reply = nullptr;
	int r = h(&m, &reply, &cb);
	if (!known(r) || current_rtcb != nullptr || cb.rtcb_pfestati != nullptr)
		abort();
	if ((r == -1) != (reply != nullptr))
		abort();
	if (reply != nullptr) {
		auto *rh = mtod(reply, struct rts_legacy_hdr *);
		if (rh->rtm_msglen != (uint32_t)reply->m_pkthdr.len)
			abort();
		m_freem(reply);
	}
	libc_free(bytes);
	return 0;
}
