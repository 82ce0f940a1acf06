// Route, route-match, route-table and binding requests under libFuzzer over
// the real table and next-hop core of the host tests' kernel library: any
// envelope is decoded as the routing socket decodes it and handed to
// rts_rtmproc, rts_rtmmproc or rts_rtbmproc of a writing socket; plain
// bytes go to the type-30 handler. Tables, routes and next hops live on
// across inputs, so adds, changes, gets and deletes meet what earlier
// inputs left; replication records are kept for every object, so the
// replication methods run on each change too.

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
}

void binding(const uint8_t *data, size_t size)
{
	if (struct mbuf *reply = rts_fuzz_binding(data, size, &cb))
		m_freem(reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 1)
		return 0;
	if (data[0] & 1)
		binding(data + 1, size - 1);
	else
		envelope(data + 1, size - 1);
	for (void *p : blocks)
		libc_free(p);
	blocks.clear();
	return 0;
}
