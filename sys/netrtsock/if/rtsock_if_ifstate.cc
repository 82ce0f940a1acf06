// Replication methods of devices, units, families and addresses (ifstate
// types 0 to 3), paths (22) and circuits (24): live messages from the families' builders, delete
// messages from the identity kept at detach, parents first, and the
// indexes given back only when the record is freed.

#include "netrtsock/core/rtsock.h"

#include "net/if/if_local.h"
#include "net/if/if_stack.h"
#include "net/if/if_tunnel.h"
#include "net/if/if_unnum.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "idl/idl_gen.h"
#include "net/filter/dfw.h"
#include "net/route/rtsock.h"
#include "net/route/rt_table.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/route/rtsock_ntbl.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Device change kinds a new client skips (alarms, statistics); the address
// flag that has a kernel client hear a kept address as a change.
#define RTS_IFD_RETRO_SKIP 0x30
#define RTS_IFA_RETRO_CHANGE 0x200

namespace {

routecb_t *owner_rtcb(void *owner)
{
	return owner != nullptr
		   ? (routecb_t *)((char *)owner - offsetof(routecb_t, rtcb_ifs_client))
		   : nullptr;
}

template <typename T> T *object_of(struct ifstate **slot, size_t off)
{
	return slot != nullptr ? (T *)((char *)slot - off) : nullptr;
}

ifd_t *ifd_of(struct ifstate **slot)
{
	return object_of<ifd_t>(slot, offsetof(ifd_t, ifd_ifstate));
}
ifl_t *ifl_of(struct ifstate **slot)
{
	return object_of<ifl_t>(slot, offsetof(ifl_t, ifl_ifstate));
}
iff_t *iff_of(struct ifstate **slot)
{
	return object_of<iff_t>(slot, offsetof(iff_t, iff_ifstate));
}
ifa_t *ifa_of(struct ifstate **slot)
{
	return object_of<ifa_t>(slot, offsetof(ifa_t, ifa_ifstate));
}
ifvc_t *ifvc_of(struct ifstate **slot)
{
	return object_of<ifvc_t>(slot, offsetof(ifvc_t, ifvc_ifstate));
}
ifvp_t *ifvp_of(struct ifstate **slot)
{
	return object_of<ifvp_t>(slot, offsetof(ifvp_t, ifvp_ifstate));
}

struct rts_obj_ifstate *rec_of(void *info)
{
	return RTS_OBJ_IFSTATE(IFS_FROM_INFO(info));
}

// Stand-in objects carrying a deleted object's identity, for the builders.
struct gone {
	ifd_t d;
	ifl_t l;
	iff_t f;
	ifa_t a;
	ifvc_t c;
	ifvp_t p;
	explicit gone(const struct rts_obj_ifstate *r)
	    : d{}, l{}, f{}, a{}, c{}, p{}
	{
		c.ifvc_ifl = &l;
		c.ifvc_num = r->roi_num;
		p.ifvp_dev = &d;
		p.ifvp_num = r->roi_num;
		strlcpy(d.ifd_name, r->roi_name, sizeof d.ifd_name);
		d.ifd_index = r->roi_dev_index;
		d.ifd_media.ifm_slot = IFM_SLOT_NONE;
		l.ifl_dev = &d;
		l.ifl_index = r->roi_ifl_index;
		l.ifl_subunit = r->roi_unit;
		f.iff_ifl = &l;
		f.iff_af = r->roi_af;
		a.ifa_iff = &f;
	}
};

int deliver(int e, struct mbuf *&chain, void *info, routecb_t *rtcb)
{
	if (e == 0 && (e = rts_inputifstate_idl(chain, info, rtcb)) == 0)
		return 0;
	if (chain != nullptr)
		rtsm_mbuf_free(chain);
	return e;
}

bool local_device(const ifd_t *ifd)
{
	return ifd == &ifd_local;
}

// One kind's messages: the delete from the kept identity, the live one
// from the object (either may answer -1: nothing for this client), and
// the log line of a failure (with the asyncmsg's name), when the kind has one.
// The client's type rides along: families ignored for replication are
// ignored for every client but the user daemons (type 0).
struct if_async {
	int (*del)(const struct rts_obj_ifstate *r, int ctype, struct mbuf **chain);
	int (*live)(int op, struct ifstate **slot, struct rts_obj_ifstate *r, int ctype,
		    struct mbuf **chain);
	const char *del_log, *live_log, *fn;
};

int if_asyncmsg(const if_async &k, int op, void *info, void *owner, struct ifstate **slot)
{
	routecb_t *rtcb = owner_rtcb(owner);
	if (rtcb == nullptr)
		return EINVAL;
	struct mbuf *chain = nullptr;
	bool del = op == RTM_DELETE;
	auto *cl = (const struct ifstate_client *)rtcb->rtcb_ifs_client;
	int ctype = cl != nullptr ? (int)cl->rts_ifcl_type : -1;
	int e = del ? k.del(rec_of(info), ctype, &chain)
		    : k.live(op, slot, rec_of(info), ctype, &chain);
	if (e < 0)
		return e;
	e = deliver(e, chain, info, rtcb);
	const char *fmt = del ? k.del_log : k.live_log;
	if (e != 0 && fmt != nullptr)
		kern_log(LOG_ERR, fmt, k.fn, e);
	return e;
}

int rts_iflasyncdelmsg(const struct rts_obj_ifstate *r, int, struct mbuf **chain)
{
	return r->roi_dev_index == 0 ? -1 : rts_ifldelmput(r, chain);
}

int ifl_live(int op, struct ifstate **slot, struct rts_obj_ifstate *r, int, struct mbuf **chain)
{
	ifl_t *ifl = ifl_of(slot);
	if (ifl == nullptr)
		return EINVAL;
	if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0)
		return -1;
	return rts_iflmput(op, 0, ifl, r->roi_mask, chain, nullptr);
}

// A unit's accumulated change flags start again once every client has
// read the change they were sent with.
void ifl_changes_read(int op, void *info, void *owner)
{
	routecb_t *rtcb = owner_rtcb(owner);
	auto *cl = rtcb != nullptr ? (struct ifstate_client *)rtcb->rtcb_ifs_client : nullptr;
	struct ifstate *ifs = IFS_FROM_INFO(info);
	if (op == RTM_CHANGE && cl != nullptr &&
	    !rts_ifstate_ops_overall(ifs, IFS_OP_CHG, cl->rts_ifcl_num, ifstate_all_clients_mask))
		rec_of(info)->roi_mask = 0;
}

// A delete names what the client was sent: nothing for the families and
// addresses that never had a live message (an ignored family, those of the
// local pseudo device, the only device of index 0).
int rts_iffasyncdelmsg(const struct rts_obj_ifstate *r, int ctype, struct mbuf **chain)
{
	if (r->roi_dev_index == 0 || (ctype != 0 && iff_ignore(r->roi_af)))
		return -1;
	return rts_iffdelmput(r, chain);
}

int rts_ifaasyncdelmsg(const struct rts_obj_ifstate *r, int, struct mbuf **chain)
{
	return r->roi_dev_index == 0 ? -1 : rts_ifadelmput(r, chain);
}

int iff_live(int op, struct ifstate **slot, struct rts_obj_ifstate *, int ctype,
	     struct mbuf **chain)
{
	iff_t *iff = iff_of(slot);
	if (iff == nullptr)
		return EINVAL;
	const ifl_t *ifl = iff->iff_ifl;
	if (rts_iff_ignore(iff, ctype == 0) || (ifl != nullptr && local_device(ifl->ifl_dev)))
		return -1;
	return rts_iffmput(op, 0, iff, 1, 0, chain, nullptr);
}

int ifa_live(int op, struct ifstate **slot, struct rts_obj_ifstate *, int, struct mbuf **chain)
{
	ifa_t *ifa = ifa_of(slot);
	if (ifa == nullptr || ifa->ifa_iff == nullptr)
		return EINVAL;
	const ifl_t *ifl = ifa->ifa_iff->iff_ifl;
	if (ifl != nullptr && local_device(ifl->ifl_dev))
		return -1;
	return rts_ifamput(op, 0, ifa, 1, chain, nullptr);
}

int ifvc_live(int op, struct ifstate **slot, struct rts_obj_ifstate *, int, struct mbuf **chain)
{
	ifvc_t *vc = ifvc_of(slot);
	return vc != nullptr ? rts_ifvcmput(op, 0, 1, vc, chain) : EINVAL;
}

int ifvp_live(int op, struct ifstate **slot, struct rts_obj_ifstate *, int, struct mbuf **chain)
{
	ifvp_t *vp = ifvp_of(slot);
	return vp != nullptr ? rts_ifvpmput(op, 0, 1, vp, chain) : EINVAL;
}

// The alarm message for one client: the current word and the bits changed
// since the word last sent to it (all set bits for a client never sent one).
int alarm_msg(const ifd_t *ifd, const struct rts_ifd_alarm *a, uint32_t client, routecb_t *rtcb,
	      struct mbuf **out)
{
	uint32_t len = rts_ifdalmlen(ifd);
	if (rts_input_checkspace(rtcb, len) != 0)
		return ENOBUFS;
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	uint32_t changed = a->ra_word ^ a->ra_sent[client];
	if (rts_ifdalmput(RTM_CHANGE, 0, ifd, a->ra_kind, a->ra_word, changed, mtod(m, void *)) !=
	    len)
		panic("rts_ifdalmput length mismatch");
	*out = m;
	return 0;
}

} // namespace

extern "C" {

int rts_ifddelmput(const struct rts_obj_ifstate *r, struct mbuf **chain)
{
	gone g(r);
	return rts_ifdmput(RTM_DELETE, 0, &g.d, 0, chain);
}
int rts_ifldelmput(const struct rts_obj_ifstate *r, struct mbuf **chain)
{
	gone g(r);
	return rts_iflmput(RTM_DELETE, 0, &g.l, 0, chain, nullptr);
}
int rts_iffdelmput(const struct rts_obj_ifstate *r, struct mbuf **chain)
{
	gone g(r);
	return rts_iffmput(RTM_DELETE, 0, &g.f, 0, 0, chain, nullptr);
}
int rts_ifadelmput(const struct rts_obj_ifstate *r, struct mbuf **chain)
{
	gone g(r);
	return rts_ifamput_prefixes(RTM_DELETE, 0, &g.a, 0, &r->roi_prefixes, chain, nullptr);
}

int rts_ifvcdelmput(const struct rts_obj_ifstate *r, struct mbuf **chain)
{
	gone g(r);
	return rts_ifvcmput(RTM_DELETE, 0, 1, &g.c, chain);
}
int rts_ifvpdelmput(const struct rts_obj_ifstate *r, struct mbuf **chain)
{
	gone g(r);
	return rts_ifvpmput(RTM_DELETE, 0, 1, &g.p, chain);
}

static int rts_ifvcasyncdelmsg(const struct rts_obj_ifstate *r, int, struct mbuf **chain)
{
	return rts_ifvcdelmput(r, chain);
}
static int rts_ifvpasyncdelmsg(const struct rts_obj_ifstate *r, int, struct mbuf **chain)
{
	return rts_ifvpdelmput(r, chain);
}

// A device: its message when new to the client or changed in a kind
// other than the alarm; the alarm message after it for a client that
// follows alarms.
static int rts_ifdasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	routecb_t *rtcb = owner_rtcb(owner);
	struct rts_obj_ifstate *r = rec_of(info);
	if (rtcb == nullptr)
		return EINVAL;
	struct mbuf *chain = nullptr;
	if (op == RTM_DELETE)
		return deliver(rts_ifddelmput(r, &chain), chain, info, rtcb);
	ifd_t *ifd = ifd_of(slot);
	auto *cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	if (ifd == nullptr || cl == nullptr)
		return EINVAL;
	uint32_t flags = rts_ifstate_flags_get(cl, IFS_FROM_INFO(info));
	struct rts_ifd_alarm *a = r->roi_alarm;
	struct mbuf *alarm = nullptr;
	if ((flags & RTS_IFD_KIND_ALARM) && a != nullptr &&
	    (cl->rts_ifcl_interests & (1ull << RTS_IFSTATE_IFD_ALARM)))
		if (int e = alarm_msg(ifd, a, cl->rts_ifcl_num, rtcb, &alarm))
			return e;
	int e = 0;
	if (op == RTM_ADD || (flags != 0 && flags != RTS_IFD_KIND_ALARM))
		e = deliver(rts_ifdmput(op, 0, ifd, flags & 0x3f, &chain), chain, info, rtcb);
	if (alarm != nullptr) {
		if (e == 0)
			e = rts_inputifstate(alarm, info, rtcb);
		if (e == 0)
			a->ra_sent[cl->rts_ifcl_num] = a->ra_word;
		else
			m_freem(alarm);
	}
	return e;
}

static int rts_iflasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const if_async k = {rts_iflasyncdelmsg, ifl_live,
				   "%s : rts_ifldelmput returned error code %d\n", nullptr,
				   "rts_iflasyncmsg"};
	int e = if_asyncmsg(k, op, info, owner, slot);
	if (e == 0)
		ifl_changes_read(op, info, owner);
	return e;
}

static int rts_iffasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const if_async k = {rts_iffasyncdelmsg, iff_live,
				   "%s : rts_iffmput returned error code %d\n",
				   "%s : rts_iffmput returned error code %d\n", "rts_iffasyncmsg"};
	return if_asyncmsg(k, op, info, owner, slot);
}

static int rts_ifaasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const if_async k = {rts_ifaasyncdelmsg, ifa_live,
				   "%s: Couldn't build message err = %d\n",
				   "%s: Couldn't build message err = %d\n", "rts_ifaasyncmsg"};
	return if_asyncmsg(k, op, info, owner, slot);
}

static int rts_ifvcasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const if_async k = {rts_ifvcasyncdelmsg, ifvc_live,
				   "%s: Couldn't build message err = %d\n",
				   "%s : rts_ifvcmput returned error code %d\n", "rts_ifvcasyncmsg"};
	return if_asyncmsg(k, op, info, owner, slot);
}

static int rts_ifvpasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const if_async k = {rts_ifvpasyncdelmsg, ifvp_live, nullptr, nullptr,
				   "rts_ifvpasyncmsg"};
	return if_asyncmsg(k, op, info, owner, slot);
}

// A parent whose add the client has still to see goes first.
static struct ifstate *pending_parent(struct ifstate_client *cl, struct ifstate *parent,
				      int adds_only)
{
	return parent != nullptr ? rts_ifstate_chk_if_interesting_recurse(cl, parent, adds_only)
				 : nullptr;
}

// A stacked unit's underlying unit and that unit's physical device go
// before what sits on the stacked one.
static struct ifstate *pending_underlying(struct ifstate_client *cl, const ifl_t *ifl)
{
	if (ifl->ifl_uifl_index == 0 || iftable[0] == nullptr)
		return nullptr;
	auto *u = (ifl_t *)itable32_lookup(iftable[0], ifl->ifl_uifl_index);
	if (u == nullptr || u == ifl)
		return nullptr;
	ifd_t *phy = ifl_get_phy_ifd(u);
	if (phy != nullptr)
		if (struct ifstate *p = pending_parent(cl, phy->ifd_ifstate, 0))
			return p;
	return pending_parent(cl, u->ifl_ifstate, 0);
}

// An object that re-used the identity of one whose delete the client has
// still to read: that delete goes first, or the client would take the
// new object's add for the old one and then delete it.
static struct ifstate *pending_peer(struct ifstate_client *cl, struct ifstate **slot, int kind,
				    const char *name, uint32_t unit, uint8_t af)
{
	if (*slot == nullptr || !((*slot)->rts_ifs_flags & RTS_IFSTATE_ID_PENDING_DEL))
		return nullptr;
	for (struct peer_unconsumed_node *pn =
		 rtsock_peer_unconsumed_get_node_list(kind, name, &unit, &af);
	     pn != nullptr; pn = pn->pn_next)
		if (pn->pn_ifs != nullptr && rts_ifstate_del_pending(pn->pn_ifs, cl))
			return pn->pn_ifs;
	return nullptr;
}

// The filters an interface's bind list names, before its add.
static struct ifstate *bound_filter_parent(struct ifstate_client *cl, const void *apply)
{
	const auto *h = (const struct dfw_apply_holder *)apply;
	if (h == nullptr || h->binds == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < h->count; i++)
		if (struct dfw_t *f = dfw_lookup(h->binds[i].dfwb_val2))
			if (struct ifstate *p = pending_parent(cl, f->dfw_ifstate, 1))
				return p;
	return nullptr;
}

// A family's bindings {u16 count, entries {kind, value at 4}} of the
// kinds that name a filter, before the family's add.
static bool family_filter_kind(uint8_t kind)
{
	return (kind >= 1 && kind <= 3) || kind == 6 || kind == 8 || kind == 10 ||
	       (kind >= 129 && kind <= 131);
}

static struct ifstate *family_filter_parent(struct ifstate_client *cl, const iff_t *iff)
{
	const auto *a = (const uint8_t *)iff->iff_filters;
	if (a == nullptr)
		return nullptr;
	uint16_t count;
	memcpy(&count, a, sizeof count);
	for (uint16_t i = 0; i < count; i++) {
		const uint8_t *e = a + 4 + 8 * i;
		uint32_t v;
		memcpy(&v, e + 4, sizeof v);
		if (!family_filter_kind(e[0]) || v == 0)
			continue;
		if (struct dfw_t *f = dfw_lookup(v))
			if (struct ifstate *p = pending_parent(cl, f->dfw_ifstate, 1))
				return p;
	}
	return nullptr;
}

// An unnumbered family after the family it borrows from and the donor's
// address it uses.
static struct ifstate *donor_parent(struct ifstate_client *cl, const iff_t *iff)
{
	const struct iff_unnum *un = iff_unnum_rec(iff);
	if (!(iff->iff_flags & IFF_F_UNNUMBERED) || un == nullptr || iff->iff_af >= IF_AF_MAX ||
	    iftable[iff->iff_af] == nullptr)
		return nullptr;
	auto *d = (iff_t *)itable32_lookup(iftable[iff->iff_af], un->iff_un_donor_idx);
	if (d == nullptr || d == iff || d->iff_af != iff->iff_af)
		return nullptr;
	if (struct ifstate *p = pending_parent(cl, d->iff_ifstate, 0))
		return p;
	ifa_t *a = un->iff_un_donor_ifa != nullptr ? un->iff_un_donor_ifa : d->iff_primary_ifa;
	return a != nullptr && a->ifa_iff == d ? pending_parent(cl, a->ifa_ifstate, 0) : nullptr;
}

// A tunnel unit after the route towards its far end (unless the tunnel
// loops through itself, where that route leads back to the unit) and
// after the unit that owns the tunnel, when another.
static struct ifstate *tunnel_parent(struct ifstate_client *cl, ifl_t *ifl)
{
	if (!if_is_tunnel_ifl(ifl))
		return nullptr;
	struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
	if (t == nullptr)
		return nullptr;
	if (if_tunnel_down_flag_from_ifl_ptr(ifl) != IFTUN_LOOPED && t->ift_dest != nullptr &&
	    t->ift_dest->iftd_rd.rd_rt != nullptr)
		if (struct ifstate *p = pending_parent(cl, t->ift_dest->iftd_rd.rd_rt->rt_ifstate, 1))
			return p;
	if (t->ift_ifl != nullptr && t->ift_ifl != ifl)
		return pending_parent(cl, t->ift_ifl->ifl_ifstate, 0);
	return nullptr;
}

// Units of types 51, 64 and 73 on devices of type 39 after their
// aggregate's unit.
static struct ifstate *aggregate_unit_parent(struct ifstate_client *cl, ifl_t *ifl)
{
	if (ifl->ifl_dev->ifd_media.ifm_type != 39 ||
	    (ifl->ifl_type != 51 && ifl->ifl_type != 64 && ifl->ifl_type != 73))
		return nullptr;
	ifl_t *ae = ifl_get_aeifl(ifl);
	return ae != nullptr && ae != ifl ? pending_parent(cl, ae->ifl_ifstate, 0) : nullptr;
}

static struct ifstate *rts_ifd_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	ifd_t *ifd = ifd_of(slot);
	if (ifd == nullptr)
		return nullptr;
	if (ifd->ifd_parent != nullptr)
		if (struct ifstate *p = pending_parent(cl, ifd->ifd_parent->ifd_ifstate, 1))
			return p;
	if (ifd->ifd_agg_parent != nullptr)
		if (struct ifstate *p = pending_parent(cl, ifd->ifd_agg_parent->ifd_ifstate, 1))
			return p;
	if (struct ifstate *p = bound_filter_parent(cl, ifd->ifd_apply_info))
		return p;
	return pending_peer(cl, slot, 0, ifd->ifd_name, 0, 0);
}

static struct ifstate *rts_ifl_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	ifl_t *ifl = ifl_of(slot);
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return nullptr;
	if (struct ifstate *p = pending_parent(cl, ifl->ifl_dev->ifd_ifstate, 0))
		return p;
	if (struct ifstate *p = tunnel_parent(cl, ifl))
		return p;
	// A unit of encapsulation 28 or 29 after the unit it names below it
	// (naming itself ends the chain, as elsewhere).
	if ((ifl->ifl_encaps == 28 || ifl->ifl_encaps == 29) && ifl->ifl_uifl_index != 0 &&
	    ifl->ifl_uifl_index != ifl->ifl_index && iftable[0] != nullptr)
		if (auto *u = (ifl_t *)itable32_lookup(iftable[0], ifl->ifl_uifl_index))
			if (struct ifstate *p = pending_parent(cl, u->ifl_ifstate, 0))
				return p;
	// A stacked unit after the unit below it and that unit's device.
	if (ifl_is_stacked(ifl))
		if (struct ifstate *p = pending_underlying(cl, ifl))
			return p;
	if (struct ifstate *p = aggregate_unit_parent(cl, ifl))
		return p;
	if (struct ifstate *p = bound_filter_parent(cl, ifl->ifl_apply_info))
		return p;
	// The add of its logical router's name.
	if (ifl->ifl_lr_id >= 1 && ifl->ifl_lr_id <= 254)
		if (struct ifstate *p = pending_parent(cl, ntbl_get_ifstate(3, ifl->ifl_lr_id), 1))
			return p;
	return pending_peer(cl, slot, 1, ifl->ifl_dev->ifd_name, ifl->ifl_subunit, 0);
}

// The filters a family's filter-application blob names (elements 1, then
// 3); a blob that does not decode names none.
static struct ifstate *blob_filter_parent(struct ifstate_client *cl, const iff_t *iff)
{
	if (iff->iff_filter_blob == nullptr || iff->iff_filter_blob_len == 0)
		return nullptr;
	dfw_iff_apply_info_blob b;
	memset(&b, 0, sizeof b);
	struct ifstate *found = nullptr;
	if (tlv_decode_dfw_iff_apply_info_blob_0(&b, nullptr, (const uint8_t *)iff->iff_filter_blob,
						 iff->iff_filter_blob_len, kernel_idl_alloc,
						 nullptr) >= 0) {
		const idl_seq<uint32_t> *lists[] = {&b.ab_input, &b.ab_output};
		for (const idl_seq<uint32_t> *list : lists) {
			for (uint32_t i = 0; found == nullptr && i < list->count; i++) {
				if (list->items[i] == 0)
					continue;
				if (struct dfw_t *f = dfw_lookup(list->items[i]))
					found = pending_parent(cl, f->dfw_ifstate, 0);
			}
		}
	}
	tlv_release_dfw_iff_apply_info_blob_0(&b, nullptr, kernel_idl_free, nullptr);
	return found;
}

static struct ifstate *rts_iff_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	iff_t *iff = iff_of(slot);
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return nullptr;
	ifl_t *ifl = iff->iff_ifl;
	if (ifl->ifl_dev != nullptr)
		if (struct ifstate *p = pending_parent(cl, ifl->ifl_dev->ifd_ifstate, 0))
			return p;
	if (struct ifstate *p = pending_parent(cl, ifl->ifl_ifstate, 0))
		return p;
	if (struct ifstate *p = pending_underlying(cl, ifl))
		return p;
	// The route table the family names is added before it.
	if (rtb_t *t = rt_table_get(iff->iff_af, iff->iff_table_id))
		if (struct ifstate *p = pending_parent(cl, t->rtb_ifstate, 1))
			return p;
	if (struct ifstate *p = donor_parent(cl, iff))
		return p;
	if (struct ifstate *p = family_filter_parent(cl, iff))
		return p;
	if (struct ifstate *p = blob_filter_parent(cl, iff))
		return p;
	if (ifl->ifl_dev == nullptr)
		return nullptr;
	return pending_peer(cl, slot, 2, ifl->ifl_dev->ifd_name, ifl->ifl_subunit,
			    (uint8_t)iff->iff_af);
}

static struct ifstate *rts_ifa_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	ifa_t *ifa = ifa_of(slot);
	if (ifa == nullptr || ifa->ifa_iff == nullptr)
		return nullptr;
	iff_t *iff = ifa->ifa_iff;
	if (struct ifstate *p = pending_parent(cl, iff->iff_ifstate, 0))
		return p;
	ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr)
		return nullptr;
	if (struct ifstate *p = pending_parent(cl, ifl->ifl_ifstate, 0))
		return p;
	if (ifl->ifl_dev != nullptr)
		if (struct ifstate *p = pending_parent(cl, ifl->ifl_dev->ifd_ifstate, 0))
			return p;
	if (struct ifstate *p = pending_underlying(cl, ifl))
		return p;
	// The address's own (local) next hop, found again by its index: the
	// address message names it. One that goes out from this very address
	// already waits for it, and waiting back would close a loop.
	if (ifa->ifa_local_nh != nullptr && ifa->ifa_local_nh->rnh_index != 0)
		if (rnh_t *nh = nhid_lookup_idx(ifa->ifa_local_nh->rnh_index);
		    nh != nullptr && nh->rnh_ll != ifa)
			return pending_parent(cl, nh->rnh_ifstate, 0);
	return nullptr;
}

// A circuit after its unit and its device.
static struct ifstate *rts_ifvc_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	ifvc_t *vc = ifvc_of(slot);
	ifl_t *ifl = vc != nullptr ? vc->ifvc_ifl : nullptr;
	if (ifl == nullptr)
		return nullptr;
	if (struct ifstate *p = pending_parent(cl, ifl->ifl_ifstate, 0))
		return p;
	return ifl->ifl_dev != nullptr ? pending_parent(cl, ifl->ifl_dev->ifd_ifstate, 0) : nullptr;
}

// A path's add after its device.
static struct ifstate *rts_ifvp_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	ifvp_t *vp = ifvp_of(slot);
	return vp != nullptr && vp->ifvp_dev != nullptr
		   ? pending_parent(cl, vp->ifvp_dev->ifd_ifstate, 1)
		   : nullptr;
}

// A new client hears existing units with every change flag.
static void rts_ifl_retrospect(int op, struct ifstate **, void *info, struct ifstate_client *)
{
	if (op == RTM_ADD)
		rec_of(info)->roi_mask = RTS_IFL_ALL_CHANGES;
}

// A new client of devices does not replay their alarm and statistics
// change kinds.
static void rts_ifd_retrospect(int op, struct ifstate **, void *info, struct ifstate_client *cl)
{
	if (op == RTM_ADD)
		rts_ifstate_flags_unset_interesting(cl, IFS_FROM_INFO(info), RTS_IFD_RETRO_SKIP);
}

// An address kept from reports is not replayed to a new client; a kernel
// client hears an address marked for it as a change instead.
static void rts_ifa_retrospect(int op, struct ifstate **slot, void *info, struct ifstate_client *cl)
{
	ifa_t *ifa = ifa_of(slot);
	if (op != RTM_ADD || ifa == nullptr || !(ifa->ifa_flags & IFA_F_NOREPORT))
		return;
	struct ifstate *ifs = IFS_FROM_INFO(info);
	ifs_map_clear(&ifs->rts_ifs_ops[IFS_OP_ADD], ifs->rts_ifs_type, cl->rts_ifcl_num);
	if (cl->rts_ifcl_type == 1 && (ifa->ifa_flags & RTS_IFA_RETRO_CHANGE)) {
		ifs_map_set(&ifs->rts_ifs_ops[IFS_OP_CHG], ifs->rts_ifs_type, cl->rts_ifcl_num);
		rec_of(info)->roi_mask = 2;
	}
}

// Identity words for traces and the dump: index, device index, unit,
// family and the accumulated changes, in a block of the kind's size
// (devices 72 bytes, units 84, families 24, addresses 20), zero after them
// but for a device's mastership state.
static int rts_if_ifstate_info(struct ifstate **, void *info, void *buf)
{
	static const int size[] = {72, 84, 24, 20};
	struct rts_obj_ifstate *r = rec_of(info);
	uint32_t w[5] = {r->roi_index, r->roi_dev_index, r->roi_unit, r->roi_af, r->roi_mask};
	int type = IFS_FROM_INFO(info)->rts_ifs_type;
	int n = type >= 0 && type < 4 ? size[type] : (int)sizeof w;
	if (buf != nullptr) {
		memset(buf, 0, (size_t)n);
		memcpy(buf, w, sizeof w);
		// A device's mastership state after the identity words.
		if (type == RTS_IFSTATE_IFD) {
			auto *b = (uint8_t *)buf;
			b[sizeof w] = r->roi_ms_state;
			memcpy(b + sizeof w + 2, &r->roi_ms_flags, sizeof r->roi_ms_flags);
		}
	}
	return n;
}

static void rts_ifd_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	ifd_t *ifd = ifd_of(ifs->rts_ifs_ptr);
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifs);
	snprintf(buf, (size_t)size, "%s  IFD: idx %d name %s slot %d snmpid %d\n", tag,
		 ifd != nullptr ? ifd->ifd_index : r->roi_dev_index,
		 ifd != nullptr ? ifd->ifd_name : r->roi_name,
		 ifd != nullptr ? ifd->ifd_media.ifm_slot : 0,
		 ifd != nullptr ? (int)ifd->ifd_snmp_index : 0);
}

static void rts_ifl_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	ifl_t *ifl = ifl_of(ifs->rts_ifs_ptr);
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifs);
	snprintf(buf, (size_t)size, "%s  IFL: idx %u devindex %d subunit %d name %s snmpid %d\n",
		 tag, ifl != nullptr ? ifl->ifl_index : r->roi_ifl_index, (int)r->roi_dev_index,
		 ifl != nullptr ? (int)ifl->ifl_subunit : (int)r->roi_unit, r->roi_name,
		 ifl != nullptr ? (int)ifl->ifl_snmp_index : 0);
}

static void rts_iff_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	iff_t *iff = iff_of(ifs->rts_ifs_ptr);
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifs);
	snprintf(buf, (size_t)size, "%s  IFF: idx %u devidx %d sub %d af %d mtu %d flags %#llx\n",
		 tag, r->roi_ifl_index, (int)r->roi_dev_index, (int)r->roi_unit,
		 iff != nullptr ? iff->iff_af : r->roi_af,
		 iff != nullptr && iff->iff_ifl != nullptr ? (int)iff->iff_ifl->ifl_mtu : 0,
		 (unsigned long long)(iff != nullptr ? iff->iff_flags : 0));
}

static void rts_ifa_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	ifa_t *ifa = ifa_of(ifs->rts_ifs_ptr);
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifs);
	snprintf(buf, (size_t)size, "%s  IFA: %u dev %d su %d af %d flg 0x%x L:%8x/%2d D:%8x/%2d B:%8x/%2d\n",
		 tag, r->roi_ifl_index, (int)r->roi_dev_index, (int)r->roi_unit, r->roi_af,
		 ifa != nullptr ? ifa->ifa_flags : 0u, 0u, 0, 0u, 0, 0u, 0);
}

// Circuits: number, unit index, device index; paths: number and device
// index in 16 bits each.
static int rts_ifvc_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	struct rts_obj_ifstate *r = rec_of(info);
	const ifvc_t *vc = ifvc_of(slot);
	const ifl_t *ifl = vc != nullptr ? vc->ifvc_ifl : nullptr;
	uint32_t w[3] = {vc != nullptr ? vc->ifvc_num : r->roi_num,
			 ifl != nullptr ? ifl->ifl_index : r->roi_ifl_index,
			 ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index
								  : r->roi_dev_index};
	if (buf != nullptr)
		memcpy(buf, w, sizeof w);
	return (int)sizeof w;
}

static int rts_ifvp_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	struct rts_obj_ifstate *r = rec_of(info);
	const ifvp_t *vp = ifvp_of(slot);
	uint16_t w[2] = {(uint16_t)(vp != nullptr ? vp->ifvp_num : r->roi_num),
			 vp != nullptr && vp->ifvp_dev != nullptr ? vp->ifvp_dev->ifd_index
								  : r->roi_dev_index};
	if (buf != nullptr)
		memcpy(buf, w, sizeof w);
	return (int)sizeof w;
}

static void rts_ifvc_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	uint32_t w[3];
	rts_ifvc_ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), w);
	snprintf(buf, (size_t)size, "%s  IFVC: vpci %d ifv_index %u, ip_dst 0x%x\n", tag, (int)w[0],
		 w[1], 0u);
}

static void rts_ifvp_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	uint16_t w[2];
	rts_ifvp_ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), w);
	snprintf(buf, (size_t)size, "%s  IFVP: avpi %d, ifd index %d\n", tag, w[0], w[1]);
}

static void *rts_if_filter_object(struct ifstate *ifs, int *kind)
{
	*kind = ifs->rts_ifs_type;
	struct ifstate **slot = ifs->rts_ifs_ptr;
	switch (ifs->rts_ifs_type) {
	case RTS_IFSTATE_IFD: return ifd_of(slot);
	case RTS_IFSTATE_IFL: return ifl_of(slot);
	case RTS_IFSTATE_IFF: return iff_of(slot);
	default: return ifa_of(slot);
	}
}

// The owner's record kept at detach: it is not released before this one,
// and a client that has the owner's delete still to read is spared this.
static struct ifstate *rts_if_get_suppress(void *info)
{
	return rec_of(info)->roi_parent;
}

// A device's change kinds pending per client; devices, units, families
// and circuits take sub-structure requests; every kind has its per-client
// bitmap pair.
static void *rts_if_subs_get_handle(struct ifstate *ifs, int kind)
{
	struct rts_obj_ifstate *r = RTS_OBJ_IFSTATE(ifs);
	return rts_ifs_subs_handle(kind, r->roi_subs_list, &r->roi_subs_map);
}

static void *rts_ifd_get_handle(struct ifstate *ifs, int kind)
{
	if (kind == IFS_HANDLE_FLAGS)
		return RTS_OBJ_IFSTATE(ifs)->roi_kinds;
	return rts_if_subs_get_handle(ifs, kind);
}

static void *rts_if_map_get_handle(struct ifstate *ifs, int kind)
{
	return kind == IFS_HANDLE_MAP ? &RTS_OBJ_IFSTATE(ifs)->roi_subs_map : nullptr;
}

#define IF_METHODS(n, retro, handle)                                                      \
	const struct ifstate_methods rts_##n##_methods = {                                \
	    rts_##n##asyncmsg, rts_##n##_get_parent, rts_if_get_suppress, rts_if_ifstate_free, \
	    rts_if_ifstate_info, retro, handle, rts_##n##_log, rts_if_filter_object};
IF_METHODS(ifd, rts_ifd_retrospect, rts_ifd_get_handle)
IF_METHODS(ifl, rts_ifl_retrospect, rts_if_subs_get_handle)
IF_METHODS(iff, nullptr, rts_if_subs_get_handle)
IF_METHODS(ifa, rts_ifa_retrospect, rts_if_map_get_handle)
#undef IF_METHODS
#define VC_METHODS(n, handle)                                                            \
	const struct ifstate_methods rts_##n##_methods = {                               \
	    rts_##n##asyncmsg, rts_##n##_get_parent, rts_if_get_suppress, rts_if_ifstate_free, \
	    rts_##n##_ifstate_info, nullptr, handle, rts_##n##_log, nullptr};
VC_METHODS(ifvp, rts_if_map_get_handle)
VC_METHODS(ifvc, rts_if_subs_get_handle)
#undef VC_METHODS

// Run from rts_ifs_interim_init, with the other kinds' records.
void rts_if_ifstate_init(const void *)
{
	int ret = rts_ifstate_register(RTS_IFSTATE_IFD, &rts_ifd_methods, RTS_IFD_KINDS);
	ret |= rts_ifstate_register(RTS_IFSTATE_IFL, &rts_ifl_methods, 0);
	ret |= rts_ifstate_register(RTS_IFSTATE_IFF, &rts_iff_methods, 0);
	ret |= rts_ifstate_register(RTS_IFSTATE_IFA, &rts_ifa_methods, 0);
	ret |= rts_ifstate_register(RTS_IFSTATE_IFVP, &rts_ifvp_methods, 0);
	ret |= rts_ifstate_register(RTS_IFSTATE_IFVC, &rts_ifvc_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", __FILE__, __LINE__);
}

} // extern "C"
