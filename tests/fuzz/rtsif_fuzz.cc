// Interface messages, the device-name prefix request, composite next-hop
// messages and the routing socket's options under libFuzzer, over the
// host tests' kernel library with the handlers instrumented. The first
// byte picks the path: an envelope for rts_ifdmproc, rts_iflmproc,
// rts_iffmproc, rts_ifamproc (types 5 to 8) or rts_nh_composite_mproc
// (type 83); a plain type-17 message for rts_ifdamproc; or a run of
// socket options (option number, direction, length, value) set on and
// read back from one routing socket, which is closed after each input.
// Devices, units, families and addresses made by one input live on for
// the next. Every request answers; none may panic.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fake_kmem.h"
#include "fake_uio.h"
#include "fake_threads.h"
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
#include "netrtsock/if/rtsock_ifmsg.h"
#include "rts_request_fuzz.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
extern struct mtx accept_mtx, so_global_mtx, sellock, sigio_lock;
void selectinit(void *);
int rts_nh_composite_mproc(void *body, struct mbuf **replies, routecb_t *rtcb);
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
struct mtx ui_mtx, cr_mtx;
struct uidinfo ui;
struct ucred root;
struct proc daemon_proc;
int32_t caps[40];

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	ifstest::start_library();
	fake::reset();
	fake::locks_reset();
	mtx_unlock(&Giant);
	kfix::enter();
	fake::kmem_boot();
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
	ip_rttable_init();
	if (socket_zone == nullptr)
		domaininit(nullptr);
	if (!mtx_initialized(&sellock))
		selectinit(nullptr);
	mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
	mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
	if (!mtx_initialized(&sigio_lock))
		mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
	mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
	mtx_init(&cr_mtx, "cred", nullptr, MTX_DEF);
	ui.ui_mtxp = &ui_mtx;
	ui.ui_ref = 1;
	root.cr_ref = 1;
	root.cr_mtxp = &cr_mtx;
	root.cr_ngroups = 1;
	root.cr_uidinfo = &ui;
	hz = 100;
	net_add_domain(&routedomain);
	mtx_init(&daemon_proc.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	static struct plimit lim;
	for (struct rlimit &r : lim.pl_rlimit)
		r = {RLIM_INFINITY, RLIM_INFINITY};
	daemon_proc.p_limit = &lim;
	daemon_proc.p_pid = 41;
	strcpy(daemon_proc.p_comm, "rpd");
	kfix::thread().td_proc = &daemon_proc;
	qvt_cap_p = caps;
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
	case 5: return rts_ifdmproc;
	case 6: return rts_iflmproc;
	case 7: return rts_iffmproc;
	case 8: return rts_ifamproc;
	case 83: return rts_nh_composite_mproc;
	default: return nullptr;
	}
}

void envelope(const uint8_t *data, size_t size)
{
	struct mbuf *replies;
	uint32_t type;
	rts_fuzz_envelope(data, size, dec_alloc, pick, &cb, &replies, &type);
	if (current_rtcb != nullptr)
		abort();
	free_replies(replies);
}

// A type-17 request as the legacy path hands it over: one packet.
void prefix_request(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	m_copyback(m, 0, (int)size, (caddr_t)data);
	if ((size_t)m->m_pkthdr.len != size) {
		m_freem(m);
		return;
	}
	if (m->m_len < (int)size)
		m = m_pullup(m, (int)size < MHLEN ? (int)size : MHLEN);
	if (m == nullptr)
		return;
	struct mbuf *reply = nullptr;
	int e = rts_ifdamproc(m, &reply, &cb);
	if ((e == -1) != (reply != nullptr))
		abort();
	if (reply != nullptr)
		m_freem(reply);
	m_freem(m);
}

// Options on a fresh routing socket, set as a process sets them: each
// record is the option number, the direction (bit 0: read it back after
// setting), a length byte and that many value bytes.
void options(const uint8_t *data, size_t size)
{
	struct socket *so = nullptr;
	if (socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, &root, &kfix::thread()) != 0)
		abort();
	for (size_t off = 0; off + 3 <= size;) {
		int name = data[off] % 20;
		bool get = data[off + 1] & 1;
		size_t len = data[off + 2];
		off += 3;
		if (len > size - off)
			len = size - off;
		uint8_t val[256] = {};
		memcpy(val, data + off, len);
		off += len;
		// Set as a process does: the value, and any program a filter
		// option points at, come through copyin, and only the value is
		// user memory. A kernel caller's pointers are trusted.
		struct sockopt set = {};
		set.sopt_dir = SOPT_SET;
		set.sopt_level = AF_ROUTE_RTS;
		set.sopt_name = name;
		set.sopt_val = val;
		set.sopt_valsize = len;
		set.sopt_td = &kfix::thread();
		fake_user_strict(1);
		fake_user_map(val, sizeof val);
		(void)sosetopt(so, &set);
		fake_user_unmap(val);
		fake_user_strict(0);
		if (get) {
			uint8_t out[512];
			struct sockopt sopt = {};
			sopt.sopt_dir = SOPT_GET;
			sopt.sopt_level = AF_ROUTE_RTS;
			sopt.sopt_name = name;
			sopt.sopt_val = out;
			sopt.sopt_valsize = sizeof out;
			(void)sogetopt(so, &sopt);
		}
	}
	soclose(so);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	// The code under test logs; kept from input to input, the captured
	// console filled the fuzzer's memory after some millions of runs.
	fake::console.clear();
	if (size < 1)
		return 0;
	switch (data[0] % 3) {
	case 0:
		envelope(data + 1, size - 1);
		break;
	case 1:
		prefix_request(data + 1, size - 1);
		break;
	default:
		options(data + 1, size - 1);
		break;
	}
	for (void *p : blocks)
		libc_free(p);
	blocks.clear();
	return 0;
}
