// L2TP on the machine: tunnels on a test services device get their route
// in IPv4's default table on the key of both addresses, UDP and the first
// port, through a list of the device's services next hop and the table's
// local next hop; the route goes with the last tunnel. An LNS add and
// delete on the device's unit write and clear its session (ports kept).

#include "sys/ktest.h"

#include "net/if/if_attach.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_list.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_l2tp.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

// The route key of tunnels from 192.0.2.1:1701 to 198.51.100.7.
const uint8_t tunnel_key[11] = {0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x11, 0x06, 0xa5};

routecb_t cb;
uint8_t buf[160];

// A request: subtype, operation, tunnel id, the unit; both addresses
// after the header and, for a tunnel add, the services device's name.
int send(int sub, int op, uint16_t tun, uint32_t ifl = 0)
{
	memset(buf, 0, sizeof buf);
	auto *m = (struct l2tp_msg *)buf;
	m->l2tpm_hdr.rtm_version = L2TP_MSG_VERSION;
	m->l2tpm_hdr.rtm_type = L2TP_MSG_TYPE;
	m->l2tpm_hdr.rtm_op = (uint8_t)op;
	m->l2tpm_hdr.rtm_hdrlen = L2TP_HDRLEN;
	m->l2tpm_hdr.rtm_subtype = (uint8_t)sub;
	m->l2tpm_af = 2;
	m->l2tpm_pic = 61;
	m->l2tpm_tun_grp_id = 62;
	m->l2tpm_tun_id = tun;
	m->l2tpm_sess_id = 5;
	m->l2tpm_ifl_idx = ifl;
	m->l2tpm_tun_id2 = 6;
	m->l2tpm_sess_id2 = 7;
	m->l2tpm_opt_val = 0x99;
	static const uint8_t sa[32] = {16, 2, 0x06, 0xa5, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0,
				       16, 2, 0x06, 0xa6, 198, 51, 100, 7};
	memcpy(buf + 80, sa, 32);
	uint32_t len = sub <= 2 || sub >= 5 ? 112 : 80;
	if (sub == 1 && op == 1) {
		m->l2tpm_ifname_present = 1;
		strlcpy((char *)buf + 112, "kt-sp-2/0/0", 16);
		len = 112 + 12;
	}
	m->l2tpm_hdr.rtm_msglen = len;
	struct mbuf mb;
	memset(&mb, 0, sizeof mb);
	mb.m_data = (caddr_t)buf;
	mb.m_len = (int)len;
	mb.m_flags = M_PKTHDR;
	mb.m_pkthdr.len = (int)len;
	struct mbuf *reply = nullptr;
	int r = rts_l2tpmproc(&mb, &reply, &cb);
	if (reply != nullptr)
		m_freem(reply);
	return r;
}

// No services card in this machine: the device, its unit and IPv4
// family, and the services next hop a card module would set.
struct Card {
	ifd_t *dev = nullptr;
	ifl_t *unit = nullptr;
	iff_t *fam = nullptr;
	struct iff_procs procs{};
	rnh_t *svc = nullptr;

	bool make()
	{
		dev = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
		unit = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
		fam = (iff_t *)malloc(sizeof(iff_t), M_IFFAMILY, M_WAITOK | M_ZERO);
		strlcpy(dev->ifd_name, "kt-sp-2/0/0", sizeof dev->ifd_name);
		dev->ifd_media.ifm_slot = IFM_SLOT_NONE;
		if (ifd_attach(dev) != 0 || ifl_attach(dev, unit, IFL_PFE_ID_DERIVE, 1) != 0)
			return false;
		procs.nhrequest = [](void *, struct iff *, int, uint32_t, uint32_t, struct sockaddr *,
				     uint32_t, uint32_t, uint8_t, void *, void *,
				     struct rnh **) { return EOPNOTSUPP; };
		svc = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
		if (svc == nullptr)
			return false;
		svc->rnh_type = RNH_UNICAST;
		svc->rnh_flags = RNHF_REFCNT;
		rnh_ref(svc);
		fam->iff_af = 2;
		fam->iff_ifl = unit;
		fam->iff_procs = &procs;
		fam->iff_services_nh = svc;
		return itable32_insert(iftable[2], fam, unit->ifl_index) == 0;
	}
	void drop()
	{
		itable32_remove(iftable[2], unit->ifl_index);
		ifl_detach(unit, 0, 0);
		ifd_detach(dev);
		rnh_unref(svc);
		free(fam, M_IFFAMILY);
		free(unit, M_IFLOGICAL);
		free(dev, M_IFDEVICE);
	}
};

} // namespace

KTEST(rtsock_l2tp_tunnel_route_and_lns)
{
	rtb_t *t0 = rt_table_get(2, 0);
	KT_REQUIRE(t0 != nullptr && t0->rtb_local_nh != nullptr);
	mtx_lock(&Giant);
	Card card;
	KT_REQUIRE(card.make());
	uint32_t routes = t0->rtb_counts.rc_routes;
	auto find = [&] {
		return rtb_rn_ops(t0)->rn_find(t0, 88, tunnel_key, 0xa7, card.unit->ifl_index, 8, 0);
	};
	KT_CHECK_EQ(send(4, 1, 0), 0);
	KT_CHECK_EQ(send(3, 1, 0), 0);
	KT_CHECK_EQ(send(1, 1, 100), 0);
	KT_CHECK_EQ(send(1, 1, 101), 0);
	rtentry_t *rt = find();
	KT_REQUIRE(rt != nullptr);
	KT_CHECK_EQ(t0->rtb_counts.rc_routes, routes + 1);
	KT_CHECK_EQ(((struct l2tp_rt_priv *)rt->rt_data)->lp_refcnt, 2);
	KT_REQUIRE(rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_UNILIST);
	auto *l = (struct rnh_list *)rt->rt_nh;
	KT_CHECK_EQ(l->rnhl_nhops, 2);
	KT_CHECK(l->rnhl_members[0].rm_nh == card.svc);
	KT_CHECK(l->rnhl_members[1].rm_nh == t0->rtb_local_nh);
	KT_CHECK_EQ(send(1, 3, 100), 0);
	KT_CHECK(find() == rt);
	KT_CHECK_EQ(send(1, 3, 101), 0);
	KT_CHECK(find() == nullptr);
	KT_CHECK_EQ(t0->rtb_counts.rc_routes, routes);
	// An LNS session written into the unit and cleared again.
	ifl_t *u = card.unit;
	u->ifl_flags |= IFL_F_LNS_DOWN;
	KT_CHECK_EQ(send(6, 1, 9, u->ifl_index), 0);
	KT_CHECK_EQ(u->ifl_lns.lns_active, 1);
	KT_CHECK_EQ(u->ifl_lns.lns_sess_id, 7);
	KT_CHECK_EQ(u->ifl_lns.lns_tun_id, 6);
	KT_CHECK_EQ(u->ifl_lns.lns_addr, 0xc0000201u);
	KT_CHECK_EQ(u->ifl_lns.lns_port2, 1702);
	KT_CHECK_EQ(u->ifl_flags & IFL_F_LNS_DOWN, 0u);
	KT_CHECK_EQ(send(6, 3, 9, u->ifl_index), 0);
	KT_CHECK_EQ(u->ifl_lns.lns_active, 0);
	KT_CHECK_EQ(u->ifl_lns.lns_addr, 0u);
	KT_CHECK_EQ(u->ifl_lns.lns_port, 1701);
	KT_CHECK_EQ(u->ifl_lns.lns_opt_val, 0x99);
	KT_CHECK_EQ(u->ifl_flags & IFL_F_LNS_DOWN, (uint32_t)IFL_F_LNS_DOWN);
	KT_CHECK_EQ(send(3, 3, 0), 0);
	KT_CHECK_EQ(send(4, 3, 0), 0);
	card.drop();
	mtx_unlock(&Giant);
}
