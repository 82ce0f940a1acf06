// A logical interface with class-of-service bindings, a policy, a policer,
// a shaper and a fragmentation map, deleted through the interface
// requests: a listening socket and an ifstate client each see the deletes
// in the clean-up's order (slots ascending, class before rewrite, then
// policy, policer, shaper, fragmentation map).

#include "sys/ktest.h"

#include "idl/idl_gen.h"
#include "net/if/if_request.h"
#include "net/if/if_var.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_cos.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

const char kdev[] = "qvtcos0";

struct served {
	routecb_t cb{};
	routecb_t *saved;
	served() : saved(current_rtcb)
	{
		cb.rtcb_slave_perms = 15;
		cb.rtcb_master_perms = 63;
		cb.rtcb_pid = 99999;   // another process than the test's sockets
		current_rtcb = &cb;
	}
	~served() { current_rtcb = saved; }
};

int dev_op(served &s, int op, ifd_t **out)
{
	static ifmedia media;
	media = {};
	media.ifm_attr13 = IFM_SLOT_NONE;
	ifdev_msg m{};
	m.ifd_hdr.rtm_type = 5;
	m.ifd_name = {(uint8_t *)kdev, sizeof kdev};
	m.ifd_media = {&media, 1};
	ifd_req rec;
	ifd_req_fill(&rec, &m);
	s.cb.rtcb_type = 5;
	return ifd_request(op, &rec, out);
}

int unit_op(served &s, int op, uint32_t unit, ifl_t **out)
{
	ifl_msg m{};
	m.ifl_hdr.rtm_type = 6;
	m.ifl_dev_name = {(uint8_t *)kdev, sizeof kdev};
	m.ifl_subunit = unit;
	ifl_req rec;
	ifl_req_fill(&rec, &m);
	s.cb.rtcb_type = 6;
	return ifl_request(op, &m, &rec, out);
}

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

void drain(struct socket *so)
{
	uint8_t buf[400];
	while (k_read(so, buf, sizeof buf) > 0)
	       ;
}

struct socket *cos_client()
{
	struct socket *so = nullptr;
	if (socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		return nullptr;
	auto *rtcb = (routecb_t *)so->so_pcb;
	so->so_options |= SO_RTS_ASYNC;
	rtcb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
	rtcb->rtcb_slave_perms = 15;
	uint64_t want = 0;
	static const int types[] = {9, 10, 11, 12, 13, 14, 15, 16, 17, 29, 37, 38};
	for (int t : types)
		want |= 1ULL << t;
	if (rts_ifstate_client_open(&rtcb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON, want, 0, 0,
				    0, 0, "ktcos", 0xffff) != 0) {
		soclose(so);
		return nullptr;
	}
	return so;
}

template <class M> M *zeroed(uint8_t *buf, size_t size)
{
	memset(buf, 0, size);
	return (M *)buf;
}

// The objects of one interface, each published as a daemon's request
// would publish it.
bool configure(ifl_t *ifl)
{
	uint8_t b[256];
	auto *cm = zeroed<cos_class_msg>(b, sizeof b);
	cm->tableid = 12;
	cm->table_type = 3;
	cm->num_entries = 1;
	cm->bytes = 4;
	cos_class_table_t *ct = nullptr;
	if (rts_cos_create_class_table(cm, &ct) != 0 || rts_cos_class_map_ifl(ifl, 12, cm) != 0)
		return false;
	rts_cos_class_attach(ifl, 12, 3, 1, ct);
	cm = zeroed<cos_class_msg>(b, sizeof b);
	cm->table_type = 5;
	if (rts_cos_class_map_ifl(ifl, 9, cm) != 0)
		return false;
	rts_cos_class_attach(ifl, 9, 5, 0, nullptr);
	auto *rm = zeroed<cos_rewrt_msg>(b, sizeof b);
	rm->tableid = 6;
	rm->table_type = 2;
	rm->proto = 1;
	cos_rewrt_table_t *rt = nullptr;
	if (rts_cos_create_rewrt_table(rm, &rt) != 0 || rts_cos_rewrt_map_ifl(ifl, rm) != 0)
		return false;
	rts_cos_rewrt_attach(rt, 6, ifl, 2, 1, 0);
	auto *pm = zeroed<cos_policy_msg>(b, sizeof b);
	pm->policy_id = 42;
	pm->ifdidx = -1;
	pm->iflidx = ifl->ifl_index;
	pm->vcidx = 0xffffffff;
	pm->num_entries = 1;
	pm->bytes = 56;
	cos_policy_t *p = nullptr;
	if (rts_cos_create_policy_table(pm, &p) != 0)
		return false;
	rts_cos_policy_attach(p);
	auto *sm = zeroed<cos_polshape_msg>(b, sizeof b);
	sm->bwidth = 1000;
	sm->burst = 10;
	cos_policer_t *pol = nullptr;
	cos_shaper_t *sh = nullptr;
	if (rts_cos_create_policer_table(ifl, sm, &pol) != 0 ||
	    rts_cos_create_shaper_table(ifl, sm, &sh) != 0)
		return false;
	rts_cos_policer_attach(pol, ifl);
	rts_cos_shaper_attach(sh, ifl);
	auto *fm = zeroed<cos_fragmap_msg>(b, sizeof b);
	fm->tableid = 44;
	if (rts_cos_create_fragmap_table(fm, nullptr) != 0 || rts_cos_fragmap_ifl(ifl, 44) != 0)
		return false;
	rts_cos_fragmap_attach(ifl, 44, 0, nullptr);
	return true;
}

// Reads the next message: its type and operation, the u32 at 32.
bool next(struct socket *so, int *type, int *op, uint32_t *w32)
{
	uint8_t buf[400];
	int n = k_read(so, buf, sizeof buf);
	if (n < 40)
		return false;
	*type = buf[5];
	*op = buf[6];
	memcpy(w32, buf + 32, 4);
	return true;
}

} // namespace

KTEST(rtsock_cos_ifl_clean_order)
{
	mtx_lock(&Giant);
	served s;
	ifd_t *d = nullptr;
	KT_REQUIRE(dev_op(s, IFREQ_ADD, &d) == 0);
	ifl_t *ifl = nullptr;
	KT_REQUIRE(unit_op(s, IFREQ_ADD, 3, &ifl) == 0 && ifl != nullptr);
	uint32_t idx = ifl->ifl_index;

	struct socket *lis = nullptr;
	KT_REQUIRE(socreate(AF_ROUTE_RTS, &lis, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) == 0);
	((routecb_t *)lis->so_pcb)->rtcb_slave_perms = 15;
	uint64_t flags = 1ULL << RTS_COS_LIST;
	KT_CHECK_EQ(so_setsockopt(lis, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof(flags)), 0);
	struct socket *cl = cos_client();
	KT_REQUIRE(cl != nullptr);

	KT_REQUIRE(configure(ifl));
	drain(lis);
	drain(cl);
	KT_CHECK(rts_cos_get_cosinfo(idx) != nullptr);
	KT_CHECK_EQ(unit_op(s, IFREQ_DELETE, 3, &ifl), 0);
	KT_CHECK(rts_cos_get_cosinfo(idx) == nullptr);
	// Slot 2's rewrite (proto 1), slot 3's and slot 5's classifier, the
	// policy, policer, shaper and the fragmentation map.
	static const int order[] = {37, 34, 34, 35, 38, 39, 71};
	struct socket *readers[] = {lis, cl};
	for (struct socket *so : readers) {
		for (int want : order) {
			int type = 0, op = 0;
			uint32_t w32 = 0;
			KT_REQUIRE(next(so, &type, &op, &w32));
			KT_CHECK_EQ(type, want);
			KT_CHECK_EQ(op, 3);
			if (want != 35)
				KT_CHECK_EQ(w32, idx);
		}
		uint8_t buf[64];
		KT_CHECK(k_read(so, buf, sizeof buf) <= 0);
	}

	// The tables themselves stay until they are deleted on their own.
	KT_CHECK(rts_cos_get_class_table(12) != nullptr);
	rts_cos_clear();
	soclose(cl);
	soclose(lis);
	KT_CHECK_EQ(dev_op(s, IFREQ_DELETE, &d), 0);
	mtx_unlock(&Giant);
}
