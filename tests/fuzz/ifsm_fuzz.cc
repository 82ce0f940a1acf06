// Interface destination, circuit, path, alarm and statistics requests
// under libFuzzer over the host tests' kernel library: destinations,
// circuits and paths (types 18, 27, 46) as any envelope decoded as the
// routing socket decodes it; device, unit and family statistics and
// alarms and MAC requests (types 15, 16, 70, 20, 52, 51) as plain bytes;
// and the alarm TLV scan
// over raw bytes. One device with a unit and counters to find. The
// request context must be left as found and a reply must come exactly
// with the -1 answer, its length field its size.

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
#include "net/if/if_attach.h"
#include "net/if/if_gen.h"
#include "net/if/if_stats.h"
#include "net/if/ifl_idx_mgr.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "netrtsock/if/rtsock_ifsm.h"
#include "rts_request_fuzz.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
int rts_ifdstmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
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
uint64_t counters[16];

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
	if (if_tables_init() != 0)
		abort();
	cb.rtcb_slave_perms = cb.rtcb_master_perms = cb.rtcb_local_perms = 15;
	static ifd_t dev;
	strlcpy(dev.ifd_name, "qvt0", sizeof dev.ifd_name);
	dev.ifd_media.ifm_slot = IFM_SLOT_NONE;
	if (ifd_attach(&dev) != 0)
		abort();
	auto *l = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
	if (ifl_attach(&dev, l, IFL_PFE_ID_DERIVE, 1) != 0)
		abort();
	l->ifl_stats = counters;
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
	case 18: return rts_ifdstmproc;
	case 27: return rts_ifvcmproc;
	case 46: return rts_ifvpmproc;
	default: return nullptr;
	}
}

void envelope(const uint8_t *data, size_t size)
{
	struct mbuf *replies;
	uint32_t type;
	current_rtcb = &cb;
	rts_fuzz_envelope(data, size, dec_alloc, pick, &cb, &replies, &type);
	current_rtcb = nullptr;
	free_replies(replies);
}

typedef int (*legacy_fn)(struct mbuf *, struct mbuf **, routecb_t *);

// Plain bytes as the request path hands them over: one buffer holding the
// whole message, its length field the size. The reply may be built in the
// request's own buffer, or span buffers above 2048 bytes.
void plain(const uint8_t *data, size_t size, legacy_fn fn)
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
	current_rtcb = &cb;
	int e = fn(m, &reply, &cb);
	current_rtcb = nullptr;
	if (e == -1) {
		auto *h = reply != nullptr ? mtod(reply, const struct rts_legacy_hdr *) : nullptr;
		if (h == nullptr || h->rtm_msglen != (uint32_t)reply->m_pkthdr.len)
			abort();
	} else if (reply != m) {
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
	static const legacy_fn fns[] = {rts_ifdsmproc, rts_iflsmproc, rts_iffsmproc,
					rts_ifdalmproc, rts_mac_statsmproc, rts_mac_dbmproc};
	switch (data[0] % 8) {
	case 0:
		envelope(data + 1, size - 1);
		break;
	case 7: {
		// Exactly the bytes given, so that the sanitizer sees a read past them.
		auto *b = (uint8_t *)libc_malloc(size - 1 ? size - 1 : 1);
		memcpy(b, data + 1, size - 1);
		uint8_t kind;
		uint32_t word;
		ifdalarm_scan(b, (uint32_t)(size - 1), &kind, &word);
		libc_free(b);
		break;
	}
	default:
		plain(data + 1, size - 1, fns[data[0] % 8 - 1]);
	}
	if (current_rtcb != nullptr || cb.rtcb_pfestati != nullptr || cb.rtcb_addi != nullptr)
		abort();
	for (void *p : blocks)
		libc_free(p);
	blocks.clear();
	return 0;
}
