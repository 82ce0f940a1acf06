// The families whose objects loadable modules own, on the machine: this
// file plays those modules. It attaches and detaches commit markers and
// watches two replication clients take them, changes the system
// configuration and reads each client's flag sets, attaches the
// kernel-sync state and reads its message and dump, reports PKCS replies
// and opaque payloads to listening sockets, hands a daemon's type-10
// payload to its kernel handler, and orders a monitor behind its unit.

#include "sys/ktest.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_attach.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_comp.h"
#include "netinet/ip_output.h"
#include "netpfe/pfe_device.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_commit_ifstate.h"
#include "netrtsock/feature/rtsock_modfam.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

int k_read(struct socket *so, uint8_t *buf, int len)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_READ;
	u.uio_td = curthread;
	int flags = 0;
	so->so_state |= SS_NONBLOCKING;
	if (so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &u, nullptr, nullptr, &flags) != 0)
		return -1;
	return len - u.uio_resid;
}

struct socket *rt_socket()
{
	struct socket *so = nullptr;
	if (socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		return nullptr;
	((routecb_t *)so->so_pcb)->rtcb_slave_perms = 15;
	return so;
}

// A socket on one listener list.
struct socket *listener(int list)
{
	struct socket *so = rt_socket();
	uint64_t flags = 1ULL << list;
	if (so != nullptr && so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof flags)) {
		soclose(so);
		return nullptr;
	}
	return so;
}

// A replication client of the given types; resync marks what is queued.
struct socket *client(uint64_t types, int resync, struct ifstate_client **cl)
{
	struct socket *so = rt_socket();
	if (so == nullptr)
		return nullptr;
	auto *rtcb = (routecb_t *)so->so_pcb;
	so->so_options |= SO_RTS_ASYNC;
	rtcb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
	if (rts_ifstate_client_open(&rtcb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON, types, 0,
				    resync, 0, 0, "ktmodfam", 0xffff) != 0) {
		soclose(so);
		return nullptr;
	}
	*cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	return so;
}

int pending(struct ifstate *ifs, struct ifstate_client *cl)
{
	return rts_ifsops_to_op(ifs->rts_ifs_ops, cl, ifs->rts_ifs_type);
}

// A kernel client taking everything it has pending.
void take_all(struct ifstate_client *cl)
{
	while (struct ifstate *r = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(r, cl);
}

bool last_in_queue(const struct ifstate *ifs)
{
	return ifs->rts_ifs_prev != nullptr && ifs->rts_ifs_next == nullptr;
}

// A device and its unit 0, attached as a driver would.
struct Unit {
	ifd_t *dev = nullptr;
	ifl_t *unit = nullptr;
	bool make(const char *name)
	{
		dev = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
		unit = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
		strlcpy(dev->ifd_name, name, sizeof dev->ifd_name);
		dev->ifd_media.ifm_slot = IFM_SLOT_NONE;
		return ifd_attach(dev) == 0 && ifl_attach(dev, unit, IFL_PFE_ID_DERIVE, 1) == 0;
	}
	void drop()
	{
		ifl_detach(unit, 0, 0);
		ifd_detach(dev);
		free(unit, M_IFLOGICAL);
		free(dev, M_IFDEVICE);
	}
};

uint8_t arena[4096];
uint32_t arena_used;
void *arena_alloc(uint32_t size, void *)
{
	size = (size + 7) & ~7u;
	if (arena_used + size > sizeof(arena))
		return nullptr;
	void *p = arena + arena_used;
	arena_used += size;
	return p;
}

// A socket's message in its default (IDR) form, decoded.
const ksync_msg *decoded_ksync(const uint8_t *buf, int n)
{
	if (n <= 0)
		return nullptr;
	rts_msg env{};
	arena_used = 0;
	if (idr_decode_rts_msg_0(&env, buf, (uint32_t)n, arena_alloc, nullptr) != n ||
	    env.type != RTS_KSYNC_MSG_TYPE)
		return nullptr;
	return (const ksync_msg *)env.body.ref;
}

int32_t saved_cap[2];
int32_t spare_caps[34];

} // namespace

KTEST(rtsock_modfam_commit_markers)
{
	mtx_lock(&Giant);
	struct ifstate_client *a = nullptr, *b = nullptr;
	struct socket *sa = client((1ULL << 26) | (1ULL << 27), 0, &a);
	KT_REQUIRE(sa != nullptr);
	// A commit goes to the head of the queue; the client there has its add.
	struct rts_commit_obj c = {3, 9, 0, {}};
	KT_REQUIRE(rts_commit_ifstate_attach(&c) == 0);
	struct ifstate *rec = c.co_slots[RTS_COMMIT_SLOT_COMMIT];
	KT_CHECK(rts_ifstate_head == rec);
	KT_CHECK_EQ(pending(rec, a), 1);
	// A client that arrives later is not given it, only its delete.
	struct socket *sb = client((1ULL << 26) | (1ULL << 27), 1, &b);
	KT_REQUIRE(sb != nullptr);
	KT_CHECK_EQ(pending(rec, b), 0);
	KT_CHECK_EQ(rts_commit_ifstate_detach(&c), 0);
	KT_CHECK(c.co_slots[RTS_COMMIT_SLOT_COMMIT] == nullptr);
	KT_CHECK_EQ(pending(rec, b), 3);
	int seen = 0;
	while (struct ifstate *r = rts_ifstate_get_next(b)) {
		if (r == rec)
			seen = pending(r, b);
		rts_ifstate_dispose(r, b);
	}
	KT_CHECK_EQ(seen, 3);
	take_all(a);

	// A proposal that already left the queue is queued again behind
	// everything before its delete.
	struct rts_commit_obj p = {RTS_COMMIT_PEER_PER_CLIENT, 1, 0, {}};
	struct rts_commit_obj q = {2, 2, 0, {}}, z = {2, 3, 0, {}};
	KT_REQUIRE(rts_commit_proposal_ifstate_attach(&p, 0x51) == 0);
	KT_REQUIRE(rts_commit_proposal_ifstate_attach(&q, 0x52) == 0);
	struct ifstate *pr = p.co_slots[RTS_COMMIT_SLOT_PROPOSAL];
	auto *pp = (struct rts_commit_proposal_ifstate *)pr;
	KT_CHECK_EQ(pp->cpi_seq, 0x51u);
	KT_CHECK(ifs_type_inline(27) || pp->cpi_clients.icm_words != nullptr);
	take_all(a);
	take_all(b);
	if (pr->rts_ifs_prev != nullptr)
		rts_ifstate_dequeue(pr);
	KT_REQUIRE(rts_commit_proposal_ifstate_attach(&z, 0x53) == 0);
	struct ifstate *zr = z.co_slots[RTS_COMMIT_SLOT_PROPOSAL];
	KT_CHECK(last_in_queue(zr));
	KT_CHECK_EQ(rts_commit_proposal_ifstate_detach(&p), 0);
	KT_CHECK(last_in_queue(pr));
	KT_CHECK(zr->rts_ifs_next == pr);
	KT_CHECK_EQ(pending(pr, a), 3);

	// vksid 1: record flag 0x200, and capability word 26 decides whether a
	// queued proposal loses its state bits at the delete (client b has not
	// reached them, so they stay queued; a has taken their adds).
	int32_t *caps = qvt_cap_p != nullptr ? qvt_cap_p : spare_caps;
	int32_t *was = qvt_cap_p;
	qvt_cap_p = caps;
	saved_cap[0] = caps[25], saved_cap[1] = caps[26];
	caps[25] = 0, caps[26] = 1;
	struct rts_commit_obj v = {2, 4, 1, {}}, w = {2, 5, 0, {}};
	KT_REQUIRE(rts_slave_ack_proposal_ifstate_attach(&v, 1) == 0);
	KT_REQUIRE(rts_commit_proposal_ifstate_attach(&w, 2) == 0);
	take_all(a);
	auto *vr = (struct rts_commit_proposal_ifstate *)v.co_slots[RTS_COMMIT_SLOT_SLAVE_ACK_PROPOSAL];
	auto *wr = (struct rts_commit_proposal_ifstate *)w.co_slots[RTS_COMMIT_SLOT_PROPOSAL];
	KT_CHECK(vr->cpi_ifs.rts_ifs_flags & RTS_IFSTATE_CHASSIS_LOCAL);
	KT_CHECK_EQ(vr->cpi_slave_ack, 1);
	KT_CHECK(vr->cpi_clients.icm_words == nullptr); // no storage for an acknowledgement
	KT_CHECK(vr->cpi_ifs.rts_ifs_prev != nullptr && wr->cpi_ifs.rts_ifs_prev != nullptr);
	vr->cpi_state = 0x0103;
	wr->cpi_state = 0x0103;
	KT_CHECK_EQ(rts_slave_ack_proposal_ifstate_detach(&v), 0);
	KT_CHECK_EQ(rts_commit_proposal_ifstate_detach(&w), 0);
	KT_CHECK_EQ(vr->cpi_state, 0x0002);
	KT_CHECK_EQ(wr->cpi_state, 0x0103); // word 25 is 0
	caps[25] = saved_cap[0], caps[26] = saved_cap[1];
	qvt_cap_p = was;
	KT_CHECK_EQ(rts_commit_proposal_ifstate_detach(&z), 0);
	KT_CHECK_EQ(rts_commit_proposal_ifstate_detach(&q), 0);
	soclose(sb);
	soclose(sa);
	mtx_unlock(&Giant);
}

KTEST(rtsock_modfam_sysconf_sets)
{
	mtx_lock(&Giant);
	struct ifs_flag_block *blk = nullptr;
	struct ifstate *rec = sysconfig.sc_ifstate;
	KT_REQUIRE(rec != nullptr);
	blk = (struct ifs_flag_block *)rts_sysconf_get_handle(rec, IFS_HANDLE_FLAGS);
	KT_CHECK(rts_sysconf_get_handle(rec, IFS_HANDLE_SUBS) == nullptr);
	KT_CHECK(rts_sysconf_get_handle(rec, IFS_HANDLE_MAP) == nullptr);
	KT_CHECK_EQ(blk->ifb_kinds, 0x1ffu);
	struct ifstate_client *cl = nullptr;
	struct socket *so = client(1ULL << 21, 1, &cl);
	KT_REQUIRE(so != nullptr);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0x1ffu); // "every setting starts changed"
	rts_ifstate_flags_unset_interesting(cl, rec, 0x1ff);
	rts_sysconf_ifstate_change(0x81);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0x81u);
	KT_CHECK(last_in_queue(rec));
	rts_ifstate_flags_unset_interesting(cl, rec, 0x1ff);
	// A record placed behind it, then a change of a bit past the nine.
	struct rts_commit_obj p = {2, 7, 0, {}};
	KT_REQUIRE(rts_commit_proposal_ifstate_attach(&p, 3) == 0);
	KT_CHECK(!last_in_queue(rec));
	rts_sysconf_ifstate_change(1 << 9);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0u);
	KT_CHECK(last_in_queue(rec)); // "re-queued all the same"
	// The stamp is the changing process's pid and its low byte; a thread
	// without a process stamps pid 0 and sender 1. No sleep between the
	// swaps of the thread's process.
	struct proc *own = curthread->td_proc;
	static struct proc other;
	other.p_pid = 0x1234;
	struct {
		struct proc *p;
		uint32_t pid;
		uint8_t id;
	} stamps[] = {{&other, 0x1234, 0x34}, {&proc0, 0, 0}, {nullptr, 0, 1}};
	for (auto &st : stamps) {
		curthread->td_proc = st.p;
		rts_sysconf_ifstate_change(1 << 9);
		curthread->td_proc = own;
		KT_CHECK_EQ(rec->rts_ifs_pid, st.pid);
		KT_CHECK_EQ(rec->rts_ifs_rtsid, st.id);
	}
	// The setters reach it: the redirect setting marks set 0.
	struct in_sysconf r;
	in_sysconf_redirect_control_get(&r);
	uint32_t old = r.sc_redirect_control;
	r.sc_redirect_control = !old;
	in_sysconf_redirect_control_set(&r);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0x1u);
	r.sc_redirect_control = old;
	in_sysconf_redirect_control_set(&r);
	// The protected forwarding-engine list set from a message marks set 7.
	rts_ifstate_flags_unset_interesting(cl, rec, 0x1ff);
	const uint32_t pfes[2] = {3, 5};
	KT_CHECK_EQ(protected_pfe_list_set(pfes, 2), 0);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0x80u);
	KT_CHECK_EQ(protected_pfe_list_set(nullptr, 0), 0);
	// The aggregate load-balancing knob marks set 6 when it changes, and
	// nothing when it is set to what it already holds.
	rts_ifstate_flags_unset_interesting(cl, rec, 0x1ff);
	uint32_t knob = 0;
	if_pfe_zilk_10g_ae_lb_knob_get(&knob);
	if_pfe_zilk_10g_ae_lb_knob_set(&knob);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0u);
	const uint32_t flipped = knob ^ 1;
	if_pfe_zilk_10g_ae_lb_knob_set(&flipped);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0x40u);
	uint32_t back = 0;
	if_pfe_zilk_10g_ae_lb_knob_get(&back);
	KT_CHECK_EQ(back, flipped);
	if_pfe_zilk_10g_ae_lb_knob_set(&knob);
	// Routing on private next hops marks set 3, from its sysctl when the
	// value changes and from the message setter always; a read marks
	// nothing.
	rts_ifstate_flags_unset_interesting(cl, rec, 0x1ff);
	int priv = 0;
	size_t plen = sizeof priv;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.route_private_rnh", &priv, &plen, nullptr,
					0, nullptr, 0),
		    0);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0u);
	const int was_priv = priv;
	int flip = !priv;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.route_private_rnh", nullptr, nullptr,
					&flip, sizeof flip, nullptr, 0),
		    0);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0x8u);
	rts_ifstate_flags_unset_interesting(cl, rec, 0x1ff);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.route_private_rnh", nullptr, nullptr,
					&flip, sizeof flip, nullptr, 0),
		    0);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0u); // the same value: no change
	const uint32_t msg_priv = (uint32_t)was_priv;
	route_on_private_nh_set(&msg_priv);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0x8u);
	uint32_t priv_back = 99;
	route_on_private_nh_get(&priv_back);
	KT_CHECK_EQ(priv_back, msg_priv);
	KT_CHECK_EQ(rts_commit_proposal_ifstate_detach(&p), 0);
	soclose(so);
	mtx_unlock(&Giant);
}

KTEST(rtsock_modfam_ksync_state)
{
	mtx_lock(&Giant);
	if (ksync_state.ks_ifstate == nullptr) {
		KT_CHECK_EQ(rts_pfe_ok_to_connect(), 0);
		KT_REQUIRE(rts_ksync_ifstate_attach(&ksync_state) == 0);
	}
	struct ifstate *rec = ksync_state.ks_ifstate;
	KT_CHECK(rts_ksync_get_handle(rec, 3) == nullptr);
	ksync_state.ks_flags = 0x8001;
	ksync_state.ks_seqno = 0x77;
	ksync_state.ks_cp_cookie = 0x0000abcd00000001ull;
	KT_CHECK_EQ(rts_pfe_ok_to_connect(), 1);
	struct ifstate_client *cl = nullptr;
	struct socket *so = client(1ULL << 35, 1, &cl);
	KT_REQUIRE(so != nullptr);
	auto *blk = (struct ifs_flag_block *)rts_ksync_get_handle(rec, IFS_HANDLE_FLAGS);
	KT_REQUIRE(rts_ifstate_flags_set_interesting(blk, 3, 0x7, cl->rts_ifcl_num, 35) == 0);
	KT_CHECK_EQ(rts_ksync_ifstate_change(&ksync_state), 0);
	KT_CHECK_EQ(rts_ifstate_flags_get(cl, rec), 0x5u); // "set 1 is cleared for everyone"
	uint8_t buf[256];
	int n = k_read(so, buf, sizeof buf);
	const ksync_msg *km = decoded_ksync(buf, n);
	KT_REQUIRE(km != nullptr);
	KT_CHECK_EQ(km->ksync_flags, 0x8001 | 0x5);
	KT_CHECK_EQ(km->ksync_seqno, 0x77u);
	KT_CHECK(km->cp_cookie_id == 0x0000abcd00000001ull);
	struct socket *lis = listener(RTS_KSYNC_LIST);
	KT_REQUIRE(lis != nullptr);
	rts_ksync_report(2, 0x5, &ksync_state);
	n = k_read(lis, buf, sizeof buf);
	km = decoded_ksync(buf, n);
	KT_REQUIRE(km != nullptr);
	KT_CHECK_EQ(km->ksync_hdr.rtm_op, 2);
	KT_CHECK_EQ(km->ksync_flags, 0x8001 | 0x5);
	rts_ksync_report(4, 0, &ksync_state);
	KT_CHECK(k_read(lis, buf, sizeof buf) <= 0); // "event 4 is dropped"
	// The dump: the change not yet taken by this client, then the numbers.
	static char dump[2048];
	size_t len = sizeof dump - 1;
	memset(dump, 0, sizeof dump);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.dump_ksync_info", dump, &len, nullptr, 0,
					nullptr, 0),
		    0);
	KT_CHECK(strstr(dump, "KSYNC ifstate change bit ") == dump);
	KT_CHECK(strstr(dump, "KSYNC seqno 0x77 \n") != nullptr);
	KT_CHECK(strstr(dump, "KSYNC CP cookie 0xabcd00000001\n") != nullptr);
	KT_CHECK(strstr(dump, "client ack mask ") != nullptr);
	ksync_state.ks_flags = 0;
	soclose(lis);
	soclose(so);
	mtx_unlock(&Giant);
}

KTEST(rtsock_modfam_pkcs_and_opaque_reports)
{
	mtx_lock(&Giant);
	struct socket *pk = listener(RTS_PKCS_LIST), *ao = listener(RTS_AOM_LIST);
	KT_REQUIRE(pk != nullptr && ao != nullptr);
	uint8_t buf[256];
	int data = 1;
	rts_pkcsreplyreport(1, 0x1c7, &data);
	int n = k_read(pk, buf, sizeof buf);
	KT_CHECK_EQ(n, 68);
	uint32_t id = 0;
	memcpy(&id, buf + 28, 4);
	KT_CHECK(buf[5] == 45 && buf[6] == 1 && id == 0xc7);
	rts_pkcsreplyreport(2, 5, &data);
	KT_CHECK(k_read(pk, buf, sizeof buf) <= 0); // "only adds are passed on"
	uint32_t seq0 = ((routecb_t *)pk->so_pcb)->rtcb_seq;
	rts_pkcsreplyreport(1, 5, nullptr);
	KT_CHECK(k_read(pk, buf, sizeof buf) <= 0); // "no data: a gap only"
	KT_CHECK(((routecb_t *)pk->so_pcb)->rtcb_seq != seq0);

	char payload[5] = {'o', 'p', 'a', 'q', 'e'};
	rts_async_opaque_report(1, 10, payload, 5);
	n = k_read(ao, buf, sizeof buf);
	KT_CHECK_EQ(n, 40);
	KT_CHECK(buf[5] == 79 && buf[23] == 10 && memcmp(buf + 32, payload, 5) == 0);
	soclose(ao);
	soclose(pk);
	mtx_unlock(&Giant);
}

namespace {
int handler_calls;
uint8_t handler_seen[4];
void type10_handler(void *payload)
{
	handler_calls++;
	memcpy(handler_seen, payload, sizeof handler_seen);
}

uint8_t aom[64];
int opaque(routecb_t *rtcb, int op, int type, uint16_t dev, uint32_t len)
{
	memset(aom, 0, sizeof aom);
	auto *h = (struct rts_legacy_hdr *)aom;
	h->rtm_version = RTS_AOM_VERSION;
	h->rtm_type = RTS_AOM_MSG_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_hdrlen = RTS_AOM_HDRLEN;
	h->rtm_subtype = (uint8_t)type;
	h->rtm_msglen = RTS_AOM_HDRLEN + 4;
	memcpy(aom + 28, &len, 4);
	memcpy(aom + 32, &dev, 2);
	aom[34] = 0xa5;
	struct mbuf mb;
	memset(&mb, 0, sizeof mb);
	mb.m_data = (caddr_t)aom;
	mb.m_len = (int)h->rtm_msglen;
	mb.m_flags = M_PKTHDR;
	mb.m_pkthdr.len = (int)h->rtm_msglen;
	struct mbuf *reply = &mb;
	return rts_async_opaqueproc(&mb, &reply, rtcb);
}
} // namespace

KTEST(rtsock_modfam_opaque_handler_and_monitor_order)
{
	mtx_lock(&Giant);
	Unit u;
	KT_REQUIRE(u.make("kt-mf-0/0/0"));
	routecb_t cb{};
	uint16_t dev = u.dev->ifd_index;
	handler_calls = 0;
	KT_REQUIRE(rts_async_opaque_kernel_handler_register(10, type10_handler) == 0);
	KT_CHECK_EQ(opaque(&cb, 1, 10, dev, 4), 0);
	KT_CHECK_EQ(handler_calls, 1);
	KT_CHECK_EQ(handler_seen[2], 0xa5);
	KT_CHECK_EQ(opaque(&cb, 1, 11, dev, 4), EOPNOTSUPP);
	KT_CHECK_EQ(opaque(&cb, 4, 3, dev, 4), EOPNOTSUPP);
	KT_CHECK_EQ(opaque(&cb, 3, 10, dev, 4), EOPNOTSUPP);
	KT_CHECK_EQ(handler_calls, 1);
	rts_async_opaque_kernel_handler_register(10, nullptr);
	KT_CHECK_EQ(opaque(&cb, 1, 10, dev, 4), 0); // "no handler: logged, still 0"
	// A payload shorter than an index names device 0, as no payload does.
	KT_CHECK_EQ(opaque(&cb, 1, 10, 4000, 2), ENOENT);
	KT_CHECK_EQ(opaque(&cb, 1, 10, 4000, 1), opaque(&cb, 1, 10, 4000, 0));
	KT_CHECK(cb.rtm_type == 0 && current_rtcb == nullptr);

	// A monitor of a unit that does not exist yet waits for nothing; one
	// of this unit waits while the unit's add is pending for the client.
	struct ifstate_client *cl = nullptr;
	struct socket *so = client((1ULL << 1) | (1ULL << 19), 1, &cl);
	KT_REQUIRE(so != nullptr);
	static struct rts_monitor_obj lost, mon;
	memset(&lost, 0, sizeof lost);
	memset(&mon, 0, sizeof mon);
	strlcpy(lost.mo_id.mi_ifd_name, "kt-none-9/9/9", 60);
	lost.mo_id.mi_ifd_name_len = 14;
	strlcpy(mon.mo_id.mi_ifd_name, "kt-mf-0/0/0", 60);
	mon.mo_id.mi_ifd_name_len = 12;
	mon.mo_id.mi_unit = 0;
	KT_REQUIRE(rts_monitor_ifstate_attach(&lost) == 0 && rts_monitor_ifstate_attach(&mon) == 0);
	KT_CHECK(rts_monitor_methods.get_parent(cl, &lost.mo_ifstate) == nullptr);
	KT_CHECK(u.unit->ifl_ifstate != nullptr);
	KT_CHECK(rts_monitor_methods.get_parent(cl, &mon.mo_ifstate) == u.unit->ifl_ifstate);
	rts_ifstate_clear_ops(u.unit->ifl_ifstate, cl);
	KT_CHECK(rts_monitor_methods.get_parent(cl, &mon.mo_ifstate) == nullptr);
	// Adds go without a message; the delete names the unit.
	take_all(cl);
	KT_CHECK_EQ(pending(mon.mo_ifstate, cl), 0);
	KT_CHECK_EQ(pending(lost.mo_ifstate, cl), 0);
	KT_CHECK_EQ(rts_monitor_ifstate_detach(&lost), 0);
	mon.mo_id.mi_gi = 0x99;
	KT_CHECK_EQ(rts_monitor_ifstate_detach(&mon), 0);
	uint8_t buf[512];
	int got = 0, deletes = 0;
	for (int n; (n = k_read(so, buf, sizeof buf)) > 0;) {
		if (buf[5] != 43)
			continue;
		got++;
		uint16_t gi;
		memcpy(&gi, buf + 38, 2);
		deletes += buf[6] == 3;
		if (gi == 0x99)
			KT_CHECK_EQ(n, 280 + 12);
	}
	KT_CHECK_EQ(got, 2);
	KT_CHECK_EQ(deletes, 2);
	soclose(so);
	u.drop();
	mtx_unlock(&Giant);
}
