// Network soft-interrupt dispatch: the protocol table, the one workstream
// and its thread, queuing, direct dispatch, the burst limit that moves the
// excess of rate-limited protocols to the net daemon, and the net.isr nodes.

#include "net/link/netisr.h"

#include "ddb/ddb.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Hands packets to per-protocol handlers, either in the caller's context or from a software
// interrupt that empties queues. netisr_queue_src appends a packet under nws_mtx, sets a pending
// bit and schedules swi_net, which runs each pending protocol through
// netisr_process_workstream_proto. netisr_dispatch_src calls the handler at once when the settings
// and the protocol's policy allow it, and queues otherwise. A run that exceeds a limited
// protocol's burst sets its netratelimit bit and marks it in netdaemon_isr; from then on its
// packets wait for netisr_proc_isr. netisr_init has to set up the locks before any packet is
// queued.
struct netisr_proto netisr_proto[NETISR_MAXPROT];
struct netisr_workstream nws[1];
u_int nws_array[1];
// Stays 0 until netisr_adjust_threads first runs, so code that divides by it has to handle 0.
u_int nws_count;
struct isrstat isrstat;
// One bit per protocol number in each. A netratelimit bit means new packets are queued without
// scheduling the soft interrupt; a netdaemon_isr bit means the daemon has a run to make.
uint32_t netratelimit, netdaemon_isr;
uint32_t net_rx_wasted;
// Lowest protocol number that may be rate limited. NETISR_MAXPROT lies above all of them, so
// limiting is off by default.
uint32_t netdaemon_prio = NETISR_MAXPROT;
// Zero means the network stack runs under Giant; netisr_defer_dispatch and swi_add's flags depend
// on it.
int debug_mpsafenet;
int netisr_direct, netisr_direct_force;
// A netisr_maxthreads of zero or less is replaced by the CPU count in netisr_init.
int netisr_maxthreads = -1, netisr_defaultthreads = 1, netisr_bindthreads;
u_int netisr_maxqlimit = NETISR_MAXQLIMIT, netisr_defaultqlimit = NETISR_DEFAULTQLIMIT;
int rdp_intr_cntr_enable, rdp_swi_rate = 100;
uint32_t *to_rdp_port, *from_rdp_port;
void (*tarno_netisr_postisr_fn)(void);
// Nonzero while the daemon sleeps for lack of work; its address is also the channel that
// netisr_defer_dispatch wakes.
int netdaemon_wchan;

const char *const netisrname[NETISR_MAXPROT] = {
    "hptimer", "tnp", "ip", "ipv6", "iso", "arp", "ppp", "lmi", "oam", "tag", "atm",
    "autoconfigure", "ns", "mpu", "atalk", "ipx", "mfr", "vpls", "lacp", "isdn", "pppoe",
    "clnp", "sna", "stp", "ethoamlfmesmc", "ethoamcfm", "modem", "l2prot", "usb", "vccp",
    "bridge", "bridge"};

// Handler records of the protocols this system knows. The handler slots are
// filled by each protocol's start-up before it registers.
struct netisr_handler ip_nh = {"ip", nullptr, nullptr, nullptr, nullptr, NETISR_IP, 1000,
			       NETISR_POLICY_FLOW, {}, NETISR_F_RATELIMIT, {}, 500};
// The queue limit of 0 asks netisr_register for netisr_defaultqlimit.
struct netisr_handler tnp_nh = {"tnp", nullptr, nullptr, nullptr, nullptr, NETISR_TNP, 0,
				NETISR_POLICY_GIANT, {}, NETISR_F_OWNQ, {}, 0};
struct netisr_handler autoconf_nh = {"autoconf", nullptr, nullptr, nullptr, nullptr,
				     NETISR_AUTOCONF, 200, NETISR_POLICY_GIANT, {},
				     NETISR_F_OWNQ, {}, 0};
struct netisr_handler ptp_nh = {"ptp", nullptr, nullptr, nullptr, nullptr, NETISR_PTP, 200,
				NETISR_POLICY_GIANT, {}, NETISR_F_OWNQ, {}, 0};
struct netisr_handler arp_nh = {"arp", nullptr, nullptr, nullptr, nullptr, NETISR_ARP, 50,
				NETISR_POLICY_GIANT, {}, NETISR_F_OWNQ, {}, 0};
struct netisr_handler lacp_nh = {"lacp", nullptr, nullptr, nullptr, nullptr, NETISR_LACP, 500,
				 NETISR_POLICY_GIANT, {}, NETISR_F_OWNQ, {}, 0};
struct netisr_handler ethoam_cfm_nh = {"ethoam_cfm", nullptr, nullptr, nullptr, nullptr,
				       NETISR_ETHOAM_CFM, 500, NETISR_POLICY_GIANT, {},
				       NETISR_F_OWNQ, {}, 0};
struct netisr_handler ethoam_lfm_esmc_nh = {"ethoam_lfm_esmc", nullptr, nullptr, nullptr,
					    nullptr, NETISR_ETHOAM_LFM_ESMC, 500,
					    NETISR_POLICY_GIANT, {}, NETISR_F_OWNQ, {}, 0};

namespace {

struct sx netisr_config_sx;
// Set by net_mpsafe_toolate; after that net_warn_not_mpsafe can only warn and no longer clears
// debug_mpsafenet.
bool mpsafe_frozen;
bool warned_giant_once;

struct netisr_workstream *curws() { return &nws[0]; }

// Both conditions are needed: the protocol has to opt in by flag, and its number must be at or
// above netdaemon_prio.
bool rate_limited(const struct netisr_proto *np, u_int proto)
{
	return (np->np_flags & NETISR_F_RATELIMIT) && proto >= netdaemon_prio;
}

// Call this with nws_mtx released. The daemon already holds Giant when it takes nws_mtx, so taking
// them the other way round could deadlock.
void giant_enter(const struct netisr_proto *np)
{
	if (np->np_policy == NETISR_POLICY_GIANT)
		mtx_lock(&Giant);
}

void giant_leave(const struct netisr_proto *np)
{
	if (np->np_policy == NETISR_POLICY_GIANT)
		mtx_unlock(&Giant);
}

// Frees every queued packet and then zeroes the whole record, counters and nw_qlimit included. A
// caller that wants the queue usable again has to set the limit afterwards.
void netisr_drain_proto(struct netisr_work *nw)
{
	while (struct mbuf *m = nw->nw_head) {
		nw->nw_head = m->m_nextpkt;
		if (nw->nw_head == nullptr)
			nw->nw_tail = nullptr;
		m->m_nextpkt = nullptr;
		nw->nw_len--;
		m_freem(m);
	}
	*nw = {};
}

// Chooses the workstream for a packet. The returned mbuf may differ from the one passed in,
// because the protocol's callbacks may replace it; null means there is no packet left to queue.
struct mbuf *select_cpuid(struct netisr_proto *np, uintptr_t source, struct mbuf *m,
			  u_int *cpuid)
{
	// Covers 0 as well as 1, which keeps the modulo below from dividing by zero before the first
	// thread exists.
	if (nws_count <= 1) {
		*cpuid = nws_array[0];
		return m;
	}
	switch (np->np_policy) {
	case NETISR_POLICY_FLOW:
		if (np->np_m2flow != nullptr) {
			m = np->np_m2flow(m, source);
			if (m == nullptr)
				return nullptr;
		}
		[[fallthrough]];
	case NETISR_POLICY_SOURCE: {
		uint32_t rcv = m->m_pkthdr.rcvif;
		// Only the low 16 bits of the receive interface count. With source 5, rcvif 0x10003 and
		// two workstreams the key is 5 + 3 = 8, and 8 % 2 picks entry 0.
		uintptr_t key = rcv == 0 ? source : source + (rcv & 0xffff);
		*cpuid = nws_array[key % nws_count];
		return m;
	}
	case NETISR_POLICY_CPU:
		return np->np_m2cpuid(m, source, cpuid);
	case NETISR_POLICY_GIANT:
		*cpuid = nws_array[0];
		return m;
	default:
		panic("%s: invalid policy %u for %s", "netisr_select_cpuid", np->np_policy,
		      np->np_name);
	}
}

// Workstream mutex held. Returns the errno; *dosignal says whether the
// caller must schedule the thread.
int netisr_queue_workstream(struct netisr_workstream *nwsp, u_int proto, struct mbuf *m,
		     bool *dosignal)
{
	struct netisr_proto *np = &netisr_proto[proto];
	struct netisr_work *nw = &nwsp->nws_work[proto];
	*dosignal = false;
	bool ownq = (np->np_flags & NETISR_F_OWNQ) != 0;
	// An own-queue protocol's packet sits on its own queue: never ours to free.
	if (!ownq && nw->nw_len >= nw->nw_qlimit) {
		// The packet is consumed on failure too, so the caller must not touch it after ENOBUFS.
		// With ip's limit of 1000, a packet that finds 1000 waiting is dropped.
		m_freem(m);
		isrstat.isrs_drop++;
		net_rx_wasted++;
		nw->nw_qdrops++;
		return ENOBUFS;
	}
	if (!ownq) {
		m->m_nextpkt = nullptr;
		if (nw->nw_tail != nullptr)
			nw->nw_tail->m_nextpkt = m;
		else
			nw->nw_head = m;
		nw->nw_tail = m;
		nw->nw_len++;
		if (nw->nw_len > nw->nw_watermark)
			nw->nw_watermark = nw->nw_len;
	}
	// The daemon owns this backlog. Leaving the pending bit clear keeps swi_net from running the
	// protocol ahead of the daemon's budget.
	if ((np->np_flags & NETISR_F_RATELIMIT) && (netratelimit & (1u << proto))) {
		nw->nw_queued++;
		return 0;
	}
	nwsp->nws_pendingbits |= 1u << proto;
	// No signal is needed in these three states: a running swi_net tests the pending bits again
	// before it stops, hybrid_dispatch tests them after its handler, and a scheduled thread has
	// yet to start.
	if (!(nwsp->nws_flags & (NWS_RUNNING | NWS_DISPATCHING | NWS_SCHEDULED))) {
		nwsp->nws_flags |= NWS_SCHEDULED;
		*dosignal = true;
	}
	if (!ownq) {
		isrstat.isrs_queued++;
		nw->nw_queued++;
	}
	return 0;
}

// Does nothing while there is no cookie, which is the case before netisr_adjust_threads adds the
// thread and after it removes it.
void wakeup_workstream(struct netisr_workstream *nwsp)
{
	if (nwsp->nws_swi_cookie != nullptr)
		swi_sched(nwsp->nws_swi_cookie, 0);
}

int queue_on(struct netisr_workstream *nwsp, u_int proto, struct mbuf *m)
{
	bool dosignal;
	mtx_lock(&nwsp->nws_mtx);
	int error = netisr_queue_workstream(nwsp, proto, m, &dosignal);
	mtx_unlock(&nwsp->nws_mtx);
	// Scheduling comes after the unlock because swi_net begins by taking the same mutex.
	if (dosignal)
		wakeup_workstream(nwsp);
	return error;
}

// Direct dispatch on the current workstream under its discipline.
int hybrid_dispatch(struct netisr_proto *np, u_int proto, struct mbuf *m)
{
	struct netisr_workstream *nwsp = curws();
	mtx_lock(&nwsp->nws_mtx);
	// A busy workstream may hold earlier packets, so this one joins the queue instead of
	// overtaking them.
	if (nwsp->nws_flags & (NWS_RUNNING | NWS_DISPATCHING | NWS_SCHEDULED)) {
		bool dosignal;
		int error = netisr_queue_workstream(nwsp, proto, m, &dosignal);
		mtx_unlock(&nwsp->nws_mtx);
		if (dosignal)
			wakeup_workstream(nwsp);
		return error;
	}
	// The flag claims the workstream while the mutex is free. The handler has to run without the
	// mutex, since it may queue further packets and would block on it.
	nwsp->nws_flags |= NWS_DISPATCHING;
	mtx_unlock(&nwsp->nws_mtx);
	np->np_handler(m);
	isrstat.isrs_directed++;
	mtx_lock(&nwsp->nws_mtx);
	nwsp->nws_flags &= ~NWS_DISPATCHING;
	nwsp->nws_work[proto].nw_handled++;
	nwsp->nws_work[proto].nw_hybrid_dispatched++;
	bool dosignal = false;
	// Packets queued while NWS_DISPATCHING was set raised no signal of their own, so this is where
	// their thread gets scheduled; without it they would sit until some later packet arrived.
	if (nwsp->nws_pendingbits != 0) {
		nwsp->nws_flags |= NWS_SCHEDULED;
		isrstat.isrs_deferred++;
		dosignal = true;
	}
	mtx_unlock(&nwsp->nws_mtx);
	if (dosignal)
		wakeup_workstream(nwsp);
	return 0;
}

// Puts the rest of a run back in front of what was queued meanwhile; the
// length kept counting it when the run began.
void requeue_front(struct netisr_work *nw, struct mbuf *head, struct mbuf *tail)
{
	tail->m_nextpkt = nw->nw_head;
	// When nothing arrived meanwhile, the returned chain is the whole queue and supplies its tail.
	// Otherwise nw_tail already points at a later packet and must stay. With B, C returned and D
	// queued, the result is B, C, D.
	if (nw->nw_head == nullptr)
		nw->nw_tail = tail;
	nw->nw_head = head;
}

} // namespace

// Fills the protocol's table entry and resets its queue. A number out of range panics, while a
// limit that is too high is only lowered.
void netisr_register(const struct netisr_handler *nhp)
{
	u_int proto = nhp->nh_proto;
	if (proto >= NETISR_MAXPROT)
		panic("%s: protocol %u of %s out of range", "netisr_register", proto,
		      nhp->nh_name);
	struct netisr_proto *np = &netisr_proto[proto];
	np->np_name = nhp->nh_name;
	np->np_handler = nhp->nh_handler;
	np->np_m2flow = nhp->nh_m2flow;
	np->np_m2cpuid = nhp->nh_m2cpuid;
	np->np_drainedcpu = nhp->nh_drainedcpu;
	// Zero means the default, and the cap applies to either choice: with netisr_maxqlimit set to
	// 500, ip's request for 1000 becomes 500.
	u_int qlimit = nhp->nh_qlimit == 0 ? netisr_defaultqlimit : nhp->nh_qlimit;
	if (qlimit > netisr_maxqlimit) {
		printf("%s: %s requested queue limit %u capped to net.isr.maxqlimit %u\n",
		       "netisr_register", nhp->nh_name, qlimit, netisr_maxqlimit);
		qlimit = netisr_maxqlimit;
	}
	np->np_qlimit = qlimit;
	np->np_policy = nhp->nh_policy;
	np->np_flags = nhp->nh_flags;
	memcpy(np->np_spare, nhp->nh_spare, sizeof np->np_spare);
	np->np_burst = nhp->nh_burst;
	// A second registration starts afresh: what the first left queued is
	// freed, not dropped from the record and lost. Protocols register
	// before the workstream's mutex may exist, as before.
	for (auto &w : nws) {
		netisr_drain_proto(&w.nws_work[proto]);
		w.nws_pendingbits &= ~(1u << proto);
		// Has to follow the drain, which zeroes nw_qlimit; a limit of 0 would drop every packet
		// that goes through this queue.
		w.nws_work[proto].nw_qlimit = qlimit;
	}
}

// Clears the callbacks and the limit first and then frees what is queued. A number out of range is
// ignored here, where registration would panic.
void netisr_unregister(const struct netisr_handler *nhp)
{
	u_int proto = nhp->nh_proto;
	if (proto >= NETISR_MAXPROT)
		return;
	struct netisr_proto *np = &netisr_proto[proto];
	np->np_name = nullptr;
	np->np_handler = nullptr;
	np->np_m2flow = nullptr;
	np->np_m2cpuid = nullptr;
	np->np_qlimit = 0;
	np->np_policy = 0;
	for (auto &w : nws) {
		// Unlike registration, this needs nws_mtx to be initialized already.
		mtx_lock(&w.nws_mtx);
		netisr_drain_proto(&w.nws_work[proto]);
		// A pending bit left over an emptied queue would keep the thread
		// looping: a run over an empty queue leaves the bit set.
		w.nws_pendingbits &= ~(1u << proto);
		mtx_unlock(&w.nws_mtx);
	}
}

// Takes over the packet whatever the result. ENOBUFS means either that no packet came back from
// the workstream choice or that the queue was full.
int netisr_queue_src(u_int proto, uintptr_t source, struct mbuf *m)
{
	u_int cpuid;
	m = select_cpuid(&netisr_proto[proto], source, m, &cpuid);
	if (m == nullptr)
		return ENOBUFS;
	// There is a single workstream, so any other index falls back to entry 0.
	return queue_on(&nws[cpuid < 1 ? cpuid : 0], proto, m);
}

int netisr_queue(u_int proto, struct mbuf *m)
{
	return netisr_queue_src(proto, 0, m);
}

int netisr_dispatch_src(u_int proto, uintptr_t source, struct mbuf *m)
{
	struct netisr_proto *np = &netisr_proto[proto];
	if (netisr_direct == 0 || debug_mpsafenet == 0)
		return netisr_queue_src(proto, source, m);
	// A Giant protocol is left to the thread, which takes Giant around the handler. An own-queue
	// handler is called with a null packet and finds its work on its own queue, so there is
	// nothing to pass it directly.
	if (np->np_policy == NETISR_POLICY_GIANT || (np->np_flags & NETISR_F_OWNQ))
		return netisr_queue_src(proto, source, m);
	// Forced mode bypasses the workstream's flags and mutex, so the packet does not wait behind
	// those already queued.
	if (netisr_direct_force) {
		struct netisr_work *nw = &curws()->nws_work[proto];
		nw->nw_dispatched++;
		nw->nw_handled++;
		isrstat.isrs_directed++;
		np->np_handler(m);
		return 0;
	}
	u_int cpuid;
	m = select_cpuid(np, source, m, &cpuid);
	if (m == nullptr) {
		isrstat.isrs_drop++;
		return ENOBUFS;
	}
	// Only the current workstream can be dispatched on directly; a packet meant for another CPU is
	// queued.
	if (cpuid != curws()->nws_cpu)
		return queue_on(&nws[0], proto, m);
	return hybrid_dispatch(np, proto, m);
}

int netisr_dispatch(u_int proto, struct mbuf *m)
{
	// While the daemon holds a backlog for this protocol, a new packet goes behind it; direct
	// dispatch would reorder the flow and get round the limit.
	if (proto >= netdaemon_prio && (netratelimit & (1u << proto)))
		return netisr_defer_dispatch(proto, m, 1);
	return netisr_dispatch_src(proto, 0, m);
}

// Marks the protocol for the daemon and wakes it if it is asleep. With queue nonzero the packet is
// added first; with 0 the packets are already back on the queue and m is not used.
int netisr_defer_dispatch(u_int proto, struct mbuf *m, int queue)
{
	// Giant makes setting the mark and testing netdaemon_wchan one step as the daemon sees it.
	// Otherwise it could find no mark, and go to sleep just after the test here.
	bool giant = debug_mpsafenet == 0;
	if (giant)
		mtx_lock(&Giant);
	netdaemon_isr |= 1u << proto;
	int error = 0;
	if (queue && (netisr_proto[proto].np_flags & NETISR_F_RATELIMIT))
		error = netisr_queue(proto, m);
	if (error == 0 && netdaemon_wchan)
		wakeup(&netdaemon_wchan);
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

// Enter with nws_mtx held; it is released around the handlers and held again on return, so queue
// state read before the call may be stale after it. Returns the number of packets handled, which
// is 0 for an own-queue protocol.
u_int netisr_process_workstream_proto(struct netisr_workstream *nwsp, u_int proto)
{
	struct netisr_proto *np = &netisr_proto[proto];
	struct netisr_work *nw = &nwsp->nws_work[proto];
	u_int count = 0;
	if (np->np_flags & NETISR_F_OWNQ) {
		// The bit is cleared before the handler runs, so a packet that arrives during the run sets
		// it again and is not forgotten.
		nwsp->nws_pendingbits &= ~(1u << proto);
		mtx_unlock(&nwsp->nws_mtx);
		giant_enter(np);
		np->np_handler(nullptr);
	} else {
		// The pending bit is left alone here, so code that empties a queue has to clear the bit as
		// well.
		if (nw->nw_len == 0)
			return 0;
		struct mbuf *head = nw->nw_head;
		count = nw->nw_len;
		// Takes the whole chain in one step, which lets new packets queue up while the handlers
		// run unlocked.
		nw->nw_head = nw->nw_tail = nullptr;
		nw->nw_len = 0;
		bool limit = rate_limited(np, proto);
		if (limit && count > np->np_burst) {
			// The excess still counts against the limit while it is off the queue. With a burst of
			// 500 and 800 waiting, 300 stay counted, so under a limit of 1000 another 700 fit.
			nw->nw_len = count - np->np_burst;
			// Set under the mutex and before any handler runs, so packets that arrive during this
			// run wait for the daemon too.
			netratelimit |= 1u << proto;
			count = np->np_burst;
		}
		nwsp->nws_pendingbits &= ~(1u << proto);
		mtx_unlock(&nwsp->nws_mtx);
		giant_enter(np);
		u_int done = 0;
		while (head != nullptr) {
			// Reached only with packets left over after a full burst; a chain of exactly np_burst
			// packets ends the loop normally.
			if (limit && done == np->np_burst) {
				struct mbuf *tail = head;
				while (tail->m_nextpkt != nullptr)
					tail = tail->m_nextpkt;
				mtx_lock(&nwsp->nws_mtx);
				requeue_front(nw, head, tail);
				mtx_unlock(&nwsp->nws_mtx);
				// Both locks are given up before the daemon is marked, because
				// netisr_defer_dispatch may take Giant itself and nws_mtx must not be held then.
				giant_leave(np);
				netisr_defer_dispatch(proto, head, 0);
				mtx_lock(&nwsp->nws_mtx);
				return np->np_burst;
			}
			struct mbuf *m = head;
			// The next pointer is read and cleared first, since the handler takes over the mbuf
			// and may free it.
			head = m->m_nextpkt;
			m->m_nextpkt = nullptr;
			np->np_handler(m);
			done++;
		}
		count = done;
	}
	if (np->np_drainedcpu != nullptr)
		np->np_drainedcpu(nwsp->nws_cpu);
	// Stands in for giant_leave so that the post-run hook is called with Giant still held.
	if (np->np_policy == NETISR_POLICY_GIANT) {
		if (tarno_netisr_postisr_fn != nullptr && mtx_owned(&Giant))
			tarno_netisr_postisr_fn();
		mtx_unlock(&Giant);
	}
	mtx_lock(&nwsp->nws_mtx);
	if (!(np->np_flags & NETISR_F_OWNQ))
		nw->nw_handled += count;
	return count;
}

// The daemon's way into the same run that swi_net makes. The burst still applies: 800 waiting ip
// packets leave 300 after the soft interrupt, and the daemon's run takes those plus arrivals,
// again up to 500.
void netisr_proc_isr(u_int proto)
{
	struct netisr_workstream *nwsp = curws();
	mtx_lock(&nwsp->nws_mtx);
	netisr_process_workstream_proto(nwsp, proto);
	mtx_unlock(&nwsp->nws_mtx);
}

// Soft-interrupt body; arg is the workstream that netisr_adjust_threads gave to swi_add.
void swi_net(void *arg)
{
	auto *nwsp = (struct netisr_workstream *)arg;
	mtx_lock(&nwsp->nws_mtx);
	// A direct dispatch owns the workstream. It looks at the pending bits when it finishes and
	// schedules this thread again if needed.
	if (nwsp->nws_flags & NWS_DISPATCHING) {
		mtx_unlock(&nwsp->nws_mtx);
		return;
	}
	nwsp->nws_flags |= NWS_RUNNING;
	nwsp->nws_flags &= ~NWS_SCHEDULED;
	while (nwsp->nws_pendingbits != 0) {
		// Working from a snapshot gives each pending protocol one run per pass. With bits 2 and 4
		// set, 2 runs and then 4; if bit 2 is set again meanwhile it waits for the next pass, so a
		// busy low number cannot starve the others.
		uint32_t bits = nwsp->nws_pendingbits;
		while (bits != 0) {
			u_int proto = (u_int)__builtin_ctz(bits);
			bits &= ~(1u << proto);
			isrstat.isrs_swi_count++;
			netisr_process_workstream_proto(nwsp, proto);
		}
	}
	nwsp->nws_flags &= ~NWS_RUNNING;
	mtx_unlock(&nwsp->nws_mtx);
}

void netisr_getqlimit(const struct netisr_handler *nhp, u_int *qlimitp)
{
	*qlimitp = netisr_proto[nhp->nh_proto % NETISR_MAXPROT].np_qlimit;
}

// Refuses a limit above the maximum, where registration lowers it. Packets already queued beyond a
// reduced limit stay; only new ones are dropped until the queue shrinks.
int netisr_setqlimit(const struct netisr_handler *nhp, u_int qlimit)
{
	if (qlimit > netisr_maxqlimit)
		return EINVAL;
	u_int proto = nhp->nh_proto % NETISR_MAXPROT;
	// The limit is kept twice: this copy is what netisr_getqlimit reports, and nw_qlimit is what
	// queuing enforces.
	netisr_proto[proto].np_qlimit = qlimit;
	for (auto &w : nws) {
		mtx_lock(&w.nws_mtx);
		w.nws_work[proto].nw_qlimit = qlimit;
		mtx_unlock(&w.nws_mtx);
	}
	return 0;
}

void netisr_getqdrops(const struct netisr_handler *nhp, uint64_t *qdropsp)
{
	*qdropsp = 0;
	for (auto &w : nws)
		*qdropsp += w.nws_work[nhp->nh_proto % NETISR_MAXPROT].nw_qdrops;
}

void netisr_clearqdrops(const struct netisr_handler *nhp)
{
	for (auto &w : nws)
		w.nws_work[nhp->nh_proto % NETISR_MAXPROT].nw_qdrops = 0;
}

u_int netisr_get_cpucount(void) { return nws_count; }
u_int netisr_get_cpuid(u_int index) { return nws_array[index < 1 ? index : 0]; }
u_int netisr_default_flow2cpu(u_int flowid)
{
	// Without the test for 0, a call made before the first thread starts would divide by zero.
	return nws_count == 0 ? nws_array[0] : nws_array[flowid % nws_count];
}

void tarno_register_postisr_fn(void (*fn)(void)) { tarno_netisr_postisr_fn = fn; }

// Called for a component that needs Giant. Before net_mpsafe_toolate has run it can still switch
// the whole stack to Giant; later it only warns, and prints the hint a single time.
void net_warn_not_mpsafe(const char *component)
{
	if (debug_mpsafenet == 0)
		return;
	if (!mpsafe_frozen) {
		debug_mpsafenet = 0;
		printf("WARNING: debug.mpsafenet forced to 0 as %s requires Giant\n", component);
		return;
	}
	printf("WARNING: Network stack Giant-free, but %s requires Giant.\n", component);
	if (!warned_giant_once) {
		warned_giant_once = true;
		printf("    Consider adding 'options NET_WITH_GIANT' or setting debug.mpsafenet=0\n");
	}
}

// Grows or shrinks the set of threads to count. Calling it with the current count runs neither
// loop, and a failure to add or remove a thread panics.
int netisr_adjust_threads(u_int count)
{
	sx_xlock(&netisr_config_sx);
	for (u_int i = nws_count; i < count; i++) {
		struct netisr_workstream *nwsp = &nws[nws_array[i < 1 ? i : 0]];
		// The interrupt layer keeps the name pointer, not a copy.
		static char names[1][16];
		char *name = names[i < 1 ? i : 0];
		snprintf(name, sizeof names[0], "netisr %u", i);
		int error = swi_add(&nwsp->nws_intr_event, name, swi_net, nwsp, SWI_NET,
				    debug_mpsafenet ? INTR_MPSAFE : 0, &nwsp->nws_swi_cookie);
		if (error != 0)
			panic("%s: swi_add %d", "netisr_adjust_threads", error);
		if (netisr_bindthreads)
			printf("netisr_start_swi: bindthreads not supported on 6.1\n");
	}
	u_int old = nws_count;
	// Lowered before the threads go, so that new packets are no longer assigned to a workstream
	// about to lose its thread.
	nws_count = count;
	for (u_int i = count; i < old; i++) {
		struct netisr_workstream *nwsp = &nws[nws_array[i < 1 ? i : 0]];
		int error = swi_remove(nwsp->nws_swi_cookie);
		if (error != 0)
			panic("%s: swi_remove %d", "netisr_adjust_threads", error);
		// A null cookie is what stops wakeup_workstream from scheduling the removed thread.
		nwsp->nws_swi_cookie = nullptr;
		nwsp->nws_intr_event = nullptr;
	}
	sx_xunlock(&netisr_config_sx);
	return 0;
}

// Brings the tunables into range, sets up the locks and starts the first thread. The order of the
// checks matters: netisr_maxthreads must be final before netisr_defaultthreads is held to it.
void netisr_init(void *)
{
	sx_init_flags(&netisr_config_sx, "netisr_config_sx", 0);
	const int ncpus = 1;
	if (netisr_maxthreads <= 0)
		netisr_maxthreads = ncpus;
	if (debug_mpsafenet == 0 && netisr_maxthreads > 1) {
		printf("netisr_init: !debug_mpsafenet, forcing maxthreads from %d to 1\n",
		       netisr_maxthreads);
		netisr_maxthreads = 1;
	}
	if (netisr_defaultthreads <= 0)
		netisr_defaultthreads = 1;
	if (netisr_maxthreads > ncpus) {
		printf("netisr_init: forcing maxthreads from %d to %d\n", netisr_maxthreads, ncpus);
		netisr_maxthreads = ncpus;
	}
	if (netisr_defaultthreads > netisr_maxthreads) {
		printf("netisr_init: forcing defaultthreads from %d to %d\n",
		       netisr_defaultthreads, netisr_maxthreads);
		netisr_defaultthreads = netisr_maxthreads;
	}
	if (netisr_defaultqlimit > netisr_maxqlimit) {
		printf("netisr_init: forcing defaultqlimit from %d to %d\n",
		       (int)netisr_defaultqlimit, (int)netisr_maxqlimit);
		netisr_defaultqlimit = netisr_maxqlimit;
	}
	// Has to come before the thread is added, since swi_net locks this mutex first.
	mtx_init(&nws[0].nws_mtx, "netisr_mtx", nullptr, MTX_DEF);
	nws[0].nws_cpu = 0;
	nws_array[0] = 0;
	netisr_adjust_threads(1);
}

// Moves to the configured thread count later in boot; with the default of 1 nothing changes.
void netisr_start(void *)
{
	netisr_adjust_threads((u_int)netisr_defaultthreads);
}

void net_mpsafe_toolate(void *)
{
	mpsafe_frozen = true;
	if (debug_mpsafenet == 0 && bootverbose)
		printf("WARNING: MPSAFE network stack disabled, expect reduced performance.\n");
}

// Returns the tables, counters and settings to their initial state but keeps the threads and the
// mutex. The queue limits end at 0, so protocols have to register again before their packets are
// accepted. It takes no lock, so the workstream must be idle.
void netisr_reset(void)
{
	for (auto &w : nws) {
		for (auto &nw : w.nws_work)
			netisr_drain_proto(&nw);
		w.nws_flags = w.nws_pendingbits = 0;
	}
	memset(netisr_proto, 0, sizeof netisr_proto);
	isrstat = {};
	netratelimit = netdaemon_isr = 0;
	netdaemon_prio = NETISR_MAXPROT;
	netisr_direct = netisr_direct_force = 0;
	netisr_maxqlimit = NETISR_MAXQLIMIT;
	netisr_defaultqlimit = NETISR_DEFAULTQLIMIT;
	tarno_netisr_postisr_fn = nullptr;
}

// Each table has 65536 entries, so any 16-bit port is a valid index. Nothing is counted unless
// both tables exist.
void tnp_rdp_intr_cntr(uint16_t dport, uint16_t sport)
{
	if (rdp_intr_cntr_enable && to_rdp_port != nullptr && from_rdp_port != nullptr) {
		to_rdp_port[dport]++;
		from_rdp_port[sport]++;
	}
}

SYSINIT(netisr_toolate, SI_SUB_SETTINGS, SI_ORDER_ANY, net_mpsafe_toolate, nullptr);
// Must run before netisr_start, which uses the configuration lock set up here.
SYSINIT(netisr_init, SI_SUB_SOFTINTR, SI_ORDER_FIRST, netisr_init, nullptr);
SYSINIT(netisr_start, SI_SUB_SMP, SI_ORDER_MIDDLE, netisr_start, nullptr);

// Takes no mutex, because the debugger may have stopped a thread that holds it; the figures can
// therefore be caught in mid-update.
void netisr_show(void)
{
	db_printf("%3s %6s %5s %5s %5s %8s %8s %8s %8s\n", "CPU", "Proto", "Len", "WMark",
		  "Max", "Disp", "HDisp", "Drop", "Queue");
	for (u_int i = 0; i < nws_count && i < 1; i++) {
		struct netisr_workstream *nwsp = &nws[nws_array[i]];
		if (nwsp->nws_intr_event == nullptr && nwsp->nws_swi_cookie == nullptr)
			continue;
		bool first = true;
		for (u_int p = 0; p < NETISR_MAXPROT; p++) {
			if (netisr_proto[p].np_handler == nullptr)
				continue;
			struct netisr_work *nw = &nwsp->nws_work[p];
			// The CPU number is printed on the first protocol row only; the later rows are padded
			// to keep the columns aligned.
			if (first)
				db_printf("%3d ", (int)nwsp->nws_cpu);
			else
				db_printf("%3s ", "");
			first = false;
			db_printf("%6s %5d %5d %5d %8ju %8ju %8ju %8ju\n", netisr_proto[p].np_name,
				  (int)nw->nw_len, (int)nw->nw_watermark, (int)nw->nw_qlimit,
				  (uintmax_t)nw->nw_dispatched, (uintmax_t)nw->nw_hybrid_dispatched,
				  (uintmax_t)nw->nw_qdrops, (uintmax_t)nw->nw_queued);
		}
	}
}
DB_SHOW_COMMAND(netisr, db_show_netisr)
{
	netisr_show();
}

// The net.isr nodes.

SYSCTL_INT(_debug, OID_AUTO, mpsafenet, CTLFLAG_RDTUN, &debug_mpsafenet, 0,
	   "Enable/disable MPSAFE network support");
TUNABLE_INT("debug.mpsafenet", &debug_mpsafenet);
SYSCTL_NODE(_net, OID_AUTO, isr, CTLFLAG_RW, nullptr, "netisr");
SYSCTL_INT(_net_isr, OID_AUTO, direct, CTLFLAG_RW | CTLFLAG_TUN, &netisr_direct, 0,
	   "Enable direct dispatch");
TUNABLE_INT("net.isr.direct", &netisr_direct);
SYSCTL_INT(_net_isr, OID_AUTO, direct_force, CTLFLAG_RW | CTLFLAG_TUN, &netisr_direct_force,
	   0, "Force direct dispatch");
TUNABLE_INT("net.isr.direct_force", &netisr_direct_force);
SYSCTL_INT(_net_isr, OID_AUTO, maxthreads, CTLFLAG_RDTUN, &netisr_maxthreads, 0,
	   "Use at most this many CPUs for netisr processing");
// Loader tunables are fetched before netisr_init runs, so its range checks see the values set at
// boot.
TUNABLE_INT("net.isr.maxthreads", &netisr_maxthreads);
SYSCTL_INT(_net_isr, OID_AUTO, defaultthreads, CTLFLAG_RDTUN, &netisr_defaultthreads, 0,
	   "Use this many CPUs for netisr processing by default");
TUNABLE_INT("net.isr.defaultthreads", &netisr_defaultthreads);
SYSCTL_INT(_net_isr, OID_AUTO, bindthreads, CTLFLAG_RDTUN, &netisr_bindthreads, 0,
	   "Bind netisr threads to CPUs.");
TUNABLE_INT("net.isr.bindthreads", &netisr_bindthreads);
SYSCTL_UINT(_net_isr, OID_AUTO, maxqlimit, CTLFLAG_RDTUN, &netisr_maxqlimit, 0,
	    "Maximum netisr per-protocol, per-CPU queue depth.");
TUNABLE_INT("net.isr.maxqlimit", (int *)&netisr_maxqlimit);
SYSCTL_UINT(_net_isr, OID_AUTO, defaultqlimit, CTLFLAG_RDTUN, &netisr_defaultqlimit, 0,
	    "Default netisr per-protocol, per-CPU queue limit if not set by protocol");
TUNABLE_INT("net.isr.defaultqlimit", (int *)&netisr_defaultqlimit);
// With a null pointer the node reports the constant passed after it.
SYSCTL_INT(_net_isr, OID_AUTO, maxprot, CTLFLAG_RD, nullptr, NETISR_MAXPROT,
	   "Compile-time limit on the number of protocols supported by netisr.");
SYSCTL_UINT(_net_isr, OID_AUTO, rx_wasted, CTLFLAG_RD, &net_rx_wasted, 0,
	    "received packets dropped at a full queue or socket");
SYSCTL_UINT(_net_isr, OID_AUTO, count, CTLFLAG_RD, &isrstat.isrs_count, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, directed, CTLFLAG_RD, &isrstat.isrs_directed, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, deferred, CTLFLAG_RD, &isrstat.isrs_deferred, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, queued, CTLFLAG_RD, &isrstat.isrs_queued, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, drop, CTLFLAG_RD, &isrstat.isrs_drop, 0, "");
SYSCTL_UINT(_net_isr, OID_AUTO, swi_count, CTLFLAG_RD, &isrstat.isrs_swi_count, 0, "");

// A plain read ends after the current count is copied out. A new value must lie between 1 and
// netisr_maxthreads, so with a maximum of 1 only 1 is accepted.
static int sysctl_netisr_numthreads(SYSCTL_HANDLER_ARGS)
{
	int n = (int)nws_count;
	int error = sysctl_handle_int(oidp, &n, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (n <= 0 || n > netisr_maxthreads)
		return EINVAL;
	return netisr_adjust_threads((u_int)n);
}
SYSCTL_PROC(_net_isr, OID_AUTO, numthreads, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_netisr_numthreads, "I", "Number of threads used by the netisr framework");

// Emits one record per registered protocol and skips numbers without a name. Writes are refused
// even though the node is flagged read-write.
static int sysctl_netisr_proto(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return EINVAL;
	for (u_int p = 0; p < NETISR_MAXPROT; p++) {
		struct netisr_proto *np = &netisr_proto[p];
		if (np->np_name == nullptr)
			continue;
		// Zeroed first so that padding and unused name bytes do not carry old stack contents to
		// the reader.
		struct sysctl_netisr_proto r = {};
		r.snp_version = sizeof r;
		strlcpy(r.snp_name, np->np_name, sizeof r.snp_name);
		r.snp_proto = p;
		r.snp_qlimit = np->np_qlimit;
		r.snp_policy = np->np_policy;
		if (np->np_m2flow != nullptr)
			r.snp_flags |= 0x1;
		if (np->np_m2cpuid != nullptr)
			r.snp_flags |= 0x2;
		if (np->np_drainedcpu != nullptr)
			r.snp_flags |= 0x3;
		int error = SYSCTL_OUT(req, &r, sizeof r);
		if (error != 0)
			return error;
	}
	return 0;
}
SYSCTL_PROC(_net_isr, OID_AUTO, proto, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_netisr_proto, "S,sysctl_netisr_proto",
	    "Return list of protocols registered with netisr");

static int sysctl_netisr_workstream(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return EINVAL;
	for (u_int i = 0; i < 1; i++) {
		// A workstream whose thread has not been added, or has been removed, is left out.
		if (nws[i].nws_swi_cookie == nullptr)
			continue;
		struct sysctl_netisr_workstream r = {};
		r.snws_version = sizeof r;
		r.snws_flags = 0x1;
		r.snws_wsid = i;
		r.snws_cpu = nws[i].nws_cpu;
		int error = SYSCTL_OUT(req, &r, sizeof r);
		if (error != 0)
			return error;
	}
	return 0;
}
SYSCTL_PROC(_net_isr, OID_AUTO, workstream, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_netisr_workstream, "S,sysctl_netisr_workstream",
	    "Return list of workstreams implemented by netisr");

// Collects all records under nws_mtx and copies them out after the unlock, because copying to user
// space may fault and sleep, which is not allowed with the mutex held.
static int sysctl_netisr_work(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return EINVAL;
	struct sysctl_netisr_work recs[NETISR_MAXPROT];
	u_int n = 0;
	mtx_lock(&nws[0].nws_mtx);
	for (u_int p = 0; p < NETISR_MAXPROT; p++) {
		if (netisr_proto[p].np_name == nullptr)
			continue;
		struct netisr_work *nw = &nws[0].nws_work[p];
		struct sysctl_netisr_work &r = recs[n++];
		r = {};
		r.snw_version = sizeof r;
		r.snw_proto = p;
		r.snw_len = nw->nw_len;
		r.snw_watermark = nw->nw_watermark;
		r.snw_dispatched = nw->nw_dispatched;
		r.snw_hybrid_dispatched = nw->nw_hybrid_dispatched;
		r.snw_qdrops = nw->nw_qdrops;
		r.snw_queued = nw->nw_queued;
		r.snw_handled = nw->nw_handled;
	}
	mtx_unlock(&nws[0].nws_mtx);
	return n == 0 ? 0 : SYSCTL_OUT(req, recs, n * sizeof recs[0]);
}
SYSCTL_PROC(_net_isr, OID_AUTO, work, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_netisr_work, "S,sysctl_netisr_work",
	    "Return list of per-workstream, per-protocol work in netisr");

SYSCTL_INT(_net_isr, OID_AUTO, rdp_intr_rate, CTLFLAG_RW, &rdp_swi_rate, 0,
	   "tnp packet catch threshold");

// Zero frees both port tables and any other value allocates them. Allocation does not wait, so it
// can fail with ENOMEM.
static int sysctl_net_isr_rdp_profile_change(SYSCTL_HANDLER_ARGS)
{
	int v = rdp_intr_cntr_enable;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	rdp_intr_cntr_enable = v;
	if (v == 0) {
		free(to_rdp_port, M_TEMP);
		free(from_rdp_port, M_TEMP);
		to_rdp_port = from_rdp_port = nullptr;
		return 0;
	}
	const size_t sz = 65536 * sizeof(uint32_t);
	// A table that exists is kept, so writing 1 twice preserves the counts; writing 0 and then 1
	// starts them from zero.
	if (to_rdp_port == nullptr) {
		to_rdp_port = (uint32_t *)malloc(sz, M_TEMP, M_NOWAIT | M_ZERO);
		if (to_rdp_port == nullptr) {
			printf("%s: malloc to_rdp_port failed\n", "sysctl_net_isr_rdp_profile_change");
			return ENOMEM;
		}
	}
	if (from_rdp_port == nullptr) {
		from_rdp_port = (uint32_t *)malloc(sz, M_TEMP, M_NOWAIT | M_ZERO);
		if (from_rdp_port == nullptr) {
			printf("%s: malloc from_rdp_port failed\n", "sysctl_net_isr_rdp_profile_change");
			// Drops the first table as well, so that the two exist together or not at all.
			free(to_rdp_port, M_TEMP);
			to_rdp_port = nullptr;
			return ENOMEM;
		}
	}
	return 0;
}
SYSCTL_PROC(_net_isr, OID_AUTO, rdp_intr_profile, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_net_isr_rdp_profile_change, "I", "RDP port profiling");

// Reports the soft-interrupt count, followed by the busy ports while profiling is on and both
// tables exist.
static int sysctl_net_isr_rdp_count(SYSCTL_HANDLER_ARGS)
{
	char buf[256];
	int n = snprintf(buf, sizeof buf, "%d swi intr", (int)isrstat.isrs_swi_count);
	int error = SYSCTL_OUT(req, buf, (size_t)n);
	if (error != 0 || !rdp_intr_cntr_enable || to_rdp_port == nullptr ||
	    from_rdp_port == nullptr)
		return error;
	for (int port = 0; port < 65536; port++) {
		// A port is listed when either count is above the threshold: at 100, counts of 100 and 40
		// are skipped, while 101 and 0 are shown. A negative threshold turns into a huge unsigned
		// value and hides nearly every port.
		if (to_rdp_port[port] <= (uint32_t)rdp_swi_rate &&
		    from_rdp_port[port] <= (uint32_t)rdp_swi_rate)
			continue;
		n = snprintf(buf, sizeof buf, "\nport: %4d\t%10d\t%d", port, (int)to_rdp_port[port],
			     (int)from_rdp_port[port]);
		error = SYSCTL_OUT(req, buf, (size_t)n);
		if (error != 0)
			return error;
	}
	return 0;
}
SYSCTL_PROC(_net_isr, OID_AUTO, rdp_intr_count, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
	    sysctl_net_isr_rdp_count, "A", "RDP profiling report");
