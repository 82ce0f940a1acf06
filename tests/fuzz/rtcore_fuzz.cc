// Route, route-match, route-table and binding requests under libFuzzer over
// the real table and next-hop core of the host tests' kernel library: any
// envelope is decoded as the routing socket decodes it and handed to
// rts_rtmproc, rts_rtmmproc or rts_rtbmproc of a writing socket; plain
// bytes go to the type-30 handler. An input is a sequence of requests
// run from a clean state (tables, routes, next hops and interface lists
// made afresh and taken down after it), so that adds, changes, gets and
// deletes meet what the input's earlier requests left, and a crash
// replays from its input alone. Replication records are kept for every
// object, so the replication methods run on each change too.
//
// Input: requests one after another, each a selector byte (bit 0: a
// binding, else an envelope; bit 1: a 16-bit length follows, else the
// request takes the rest of the input) and its bytes.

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
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "netinet/ip_rttable.h"
#include "netrtsock/core/rtsock.h"
#include "rts_request_fuzz.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

// What the host tests' own program defines for the kernel library.
extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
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

int collect(void *arg, int, rtb_t *rtb)
{
	((std::vector<rtb_t *> *)arg)->push_back(rtb);
	return 0;
}

void setup_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	ifstest::start_library();
}

// The forwarding state as the kernel starts it.
void start()
{
	fake::reset();
	kfix::enter();
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
	ip_rttable_init();
	cb = {};
	cb.rtcb_slave_perms = 15;
	cb.rtcb_master_perms = 15;
	cb.rtcb_local_perms = 15;
}

// Everything the input made goes, as on a master: tables first (with
// their routes), then the next hops they parked, then the interfaces.
void finish()
{
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	for (int af = 1; af < RT_AF_MAX; af++) {
		std::vector<rtb_t *> tabs;
		route_table_walk(collect, af, &tabs);
		for (rtb_t *t : tabs) {
			t->rtb_refcnt = 0;
			t->rtb_flags = (uint16_t)((t->rtb_flags | RTBF_DELETING) & ~RTBF_BUSY);
			// A table still holding routes refuses the delete and
			// keeps its family's part (plain data): it goes here.
			if (rt_table_ops[af].rto_op != nullptr &&
			    rt_table_ops[af].rto_op(t, 3, 0, 0) != 0) {
				free(t->rtb_afdata, M_RTABLE);
				t->rtb_afdata = nullptr;
			}
			rt_table_free(t);
		}
	}
	rnh_noref_cleanup();
	ifinit_fini();
	platform_properties_defaults();
	kfix::leave();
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
	case 1: return rts_rtbmproc;
	case 2: return rts_rtmproc;
	case 12: return rts_rtmmproc;
	default: return nullptr;
	}
}

void envelope(const uint8_t *data, size_t size)
{
	struct mbuf *replies;
	uint32_t type;
	rts_fuzz_envelope(data, size, dec_alloc, pick, &cb, &replies, &type);
	// The request context is left as it was found.
	if (current_rtcb != nullptr)
		abort();
	free_replies(replies);
	// The request's decoded message goes with it, as the socket's does.
	for (void *p : blocks)
		libc_free(p);
	blocks.clear();
}

void binding(const uint8_t *data, size_t size)
{
	if (struct mbuf *reply = rts_fuzz_binding(data, size, &cb))
		m_freem(reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup_once();
	start();
	while (size >= 1) {
		uint8_t sel = data[0];
		data++;
		size--;
		size_t n = size;
		if ((sel & 2) && size >= 2) {
			n = (size_t)(data[0] | data[1] << 8);
			data += 2;
			size -= 2;
			if (n > size)
				n = size;
		}
		if (sel & 1)
			binding(data, n);
		else
			envelope(data, n);
		data += n;
		size -= n;
	}
	finish();
	return 0;
}
