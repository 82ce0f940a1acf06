// Indirect and sample next hops in the running kernel, through the
// request functions a daemon's messages reach: an indirect next hop over
// a unicast one, a unilist and an indexed next hop in turn (each old
// target let go once the new one holds), changes that would reach the
// indirect next hop itself or cross the privacy line refused, the
// min-MTU walk bounded at four levels, a sample next hop copying a
// packet to every member, and a multirt next hop over the units of a test
// device that records what they are told, changed behind an indirect next
// hop and acknowledged.

#include "net/if/if_attach.h"
#include "net/link/if_agg.h"
#include "net/if/if_iflist.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/nexthop/rnh_sample.h"
#include "net/route/rt_table.h"
#include "dev/qvthost/qvthost.h"
#include "netrtsock/if/rtsock_if.h"
// Defines a name the headers above declare.
#include "net/link/if_ether.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"

extern "C" {
int ip_multirt_output(rnh_t *nh, struct mbuf *m, int flags);
rnh_t *ip_getmnh(uint16_t list_index, uint16_t tbl_id);
}

namespace {

// Packets each member next hop was given, and the first byte of each.
int copies[4];
uint8_t first_byte[4];

int counting_output(rnh_t *nh, struct mbuf *m, int)
{
	int i = (int)nh->rnh_val1;
	if (i >= 0 && i < 4) {
		copies[i]++;
		first_byte[i] = mtod(m, uint8_t *)[0];
	}
	m_freem(m);
	return 0;
}

struct members {
	rnh_t *m[4];
	bool make()
	{
		for (int i = 0; i < 4; i++) {
			m[i] = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
			if (m[i] == nullptr)
				return false;
			m[i]->rnh_type = RNH_UNICAST;
			m[i]->rnh_af = 2;
			m[i]->rnh_output = counting_output;
			m[i]->rnh_val1 = (uint32_t)i;
			copies[i] = 0;
		}
		return true;
	}
	void release()
	{
		for (rnh_t *x : m)
			if (x != nullptr && x->rnh_refcnt == 0)
				rnh_free(x);
	}
};

struct indr_req {
	struct rnh_req r;
	struct rnh_nh_desc d[2];
	struct rnh_idxd_nh_desc id[2];
	uint32_t index;
};

// An indirect request over the unicast next hop u.
void over_unicast(indr_req &q, uint32_t op, rnh_t *u)
{
	memset(&q, 0, sizeof q);
	q.index = u->rnh_index;
	q.r.rnh_req_op = op;
	q.r.rnh_req_af = 2;
	q.r.rnh_req_type = RNH_INDIRECT;
	q.r.rnh_req_fwd_type = RNH_UNICAST;
	q.r.rnh_req_minfo_kind = 10;
	q.r.rnh_req_minfo_len = sizeof q.index;
	q.r.rnh_req_members = &q.index;
}

void over_unilist(indr_req &q, uint32_t op, rnh_t *a, rnh_t *b)
{
	memset(&q, 0, sizeof q);
	rnh_t *m[2] = {a, b};
	for (int i = 0; i < 2; i++) {
		q.d[i].nd_len = RNH_NH_DESC_LEN;
		q.d[i].nd_nh_index = m[i]->rnh_index;
	}
	q.r.rnh_req_op = op;
	q.r.rnh_req_af = 2;
	q.r.rnh_req_type = RNH_INDIRECT;
	q.r.rnh_req_fwd_type = RNH_UNILIST;
	q.r.rnh_req_minfo_kind = RNH_UNILIST;
	q.r.rnh_req_minfo_len = 2 * RNH_NH_DESC_LEN;
	q.r.rnh_req_members = q.d;
}

void over_indexed(indr_req &q, uint32_t op, rnh_t *a, rnh_t *b)
{
	memset(&q, 0, sizeof q);
	rnh_t *m[2] = {a, b};
	for (int i = 0; i < 2; i++) {
		q.id[i].id_len = RNH_IDXD_NH_DESC_LEN;
		q.id[i].id_nh_index = m[i]->rnh_index;
		q.id[i].id_class = i == 0 ? RNH_IDXD_DEFAULT_CLASS : 1;
	}
	q.r.rnh_req_op = op;
	q.r.rnh_req_af = 2;
	q.r.rnh_req_type = RNH_INDIRECT;
	q.r.rnh_req_fwd_type = RNH_INDEXED;
	q.r.rnh_req_minfo_kind = RNH_INDEXED;
	q.r.rnh_req_minfo_len = 2 * RNH_IDXD_NH_DESC_LEN;
	q.r.rnh_req_members = q.id;
}

struct mbuf *packet(uint8_t mark)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	m->m_len = m->m_pkthdr.len = 20;
	memset(mtod(m, uint8_t *), 0, 20);
	mtod(m, uint8_t *)[0] = mark;
	return m;
}

// What the test device's units were told: unit index, new and old next hop.
struct informed {
	uint32_t ifl;
	rnh_t *nh_new, *nh_old;
};
informed informs[8];
int ninforms;

void record_inform(struct ifl *ifl, void *, rnh_t *nh_new, rnh_t *nh_old)
{
	if (ninforms < 8)
		informs[ninforms] = {ifl->ifl_index, nh_new, nh_old};
	ninforms++;
}

struct mnh *M(rnh_t *nh)
{
	return (struct mnh *)nh;
}

// Two test devices of one unit each whose units record what they are
// told, and the interface list of the two units.
struct mrt_units {
	ifd_t *d[2];
	ifl_t *u[2];
	uint32_t ids[2];
	struct iflt_find_rec rec;
	bool make(const char *const names[2])
	{
		struct ether_ifl_req er = {};
		for (uint32_t i = 0; i < 2; i++) {
			d[i] = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
			strlcpy(d[i]->ifd_name, names[i], sizeof d[i]->ifd_name);
			d[i]->ifd_media.ifm_slot = IFM_SLOT_NONE;
			if (ether_ifattach(d[i]) != 0)
				return false;
			d[i]->ifd_procs.mcastinform = record_inform;
			if (d[i]->ifd_procs.iflconfig(d[i], nullptr, 1, &er, &u[i]) != 0 || u[i] == nullptr)
				return false;
			ids[i] = u[i]->ifl_index;
		}
		rec = {};
		return iflt_find(nullptr, ids, 2, 0, 0, &rec, 0) == 0 && rec.ir_entry != nullptr;
	}
	int destroy()
	{
		(void)iflt_free(rec.ir_entry, 0);
		struct ether_ifl_req er = {};
		int bad = 0;
		for (uint32_t i = 0; i < 2; i++) {
			bad += d[i]->ifd_procs.iflconfig(d[i], u[i], 3, &er, nullptr) != 0;
			ifd_detach(d[i]);
		}
		return bad;
	}
};

// An indirect next hop over nh (a replica's with the master's index).
rnh_t *indirect_over(rnh_t *nh, uint32_t index)
{
	rnh_t *x = rnh_alloc2(sizeof(struct rnhindr), index, RNH_SCOPE_REGULAR);
	if (x == nullptr)
		return nullptr;
	x->rnh_type = RNH_INDIRECT;
	x->rnh_flags = RNHF_REFCNT;
	x->rnh_free_fn = rnhindr_free;
	rnh_ref(x);
	(void)rnhindr_set_fwdnh(x, nh);
	rnh_attach(x);
	return x;
}

} // namespace

KTEST(net_indirect_over_unicast_unilist_and_indexed)
{
	mtx_lock(&Giant);
	members mb = {};
	KT_REQUIRE(mb.make());
	indr_req q;
	over_unicast(q, RNH_REQ_ADD, mb.m[0]);
	rnh_t *x = nullptr;
	KT_REQUIRE(rnhindr_request(&q.r, nullptr, &x) == 0 && x != nullptr);
	KT_CHECK_EQ(x->rnh_type, RNH_INDIRECT);
	KT_CHECK(rnhindr_get_fwdnh(x) == mb.m[0]);
	KT_CHECK_EQ(mb.m[0]->rnh_refcnt, 1u);
	struct mbuf *p = packet(0x41);
	KT_REQUIRE(p != nullptr);
	KT_CHECK_EQ(x->rnh_output(x, p, 0), 0);
	KT_CHECK_EQ(copies[0], 1);

	// To a unilist: the list holds both members, the unicast one is free.
	rnh_t *out = nullptr;
	over_unilist(q, RNH_REQ_CHANGE, mb.m[1], mb.m[2]);
	KT_CHECK_EQ(rnhindr_request(&q.r, x, &out), 0);
	KT_CHECK(out == x);
	rnh_t *list = rnhindr_get_fwdnh(x);
	KT_REQUIRE(list != nullptr);
	KT_CHECK_EQ(list->rnh_type, RNH_UNILIST);
	KT_CHECK_EQ(x->rnh_subnh_index, list->rnh_index);
	KT_CHECK_EQ(mb.m[0]->rnh_refcnt, 0u);
	KT_CHECK_EQ(mb.m[1]->rnh_refcnt, 1u);

	// To an indexed next hop: the unilist goes, its index with it.
	uint32_t list_index = list->rnh_index;
	over_indexed(q, RNH_REQ_CHANGE, mb.m[2], mb.m[3]);
	KT_CHECK_EQ(rnhindr_request(&q.r, x, &out), 0);
	rnh_t *idx = rnhindr_get_fwdnh(x);
	KT_REQUIRE(idx != nullptr);
	KT_CHECK_EQ(idx->rnh_type, RNH_INDEXED);
	KT_CHECK(rnh_lookup_check(list_index) == nullptr);
	KT_CHECK_EQ(mb.m[1]->rnh_refcnt, 0u);
	KT_CHECK(mb.m[3]->rnh_refcnt > 0);

	// The delete takes the target along.
	q.r.rnh_req_op = RNH_REQ_DELETE;
	uint32_t idx_index = idx->rnh_index;
	KT_CHECK_EQ(rnhindr_request(&q.r, x, &out), 0);
	KT_CHECK(rnh_lookup_check(idx_index) == nullptr);
	KT_CHECK_EQ(mb.m[3]->rnh_refcnt, 0u);
	mb.release();
	mtx_unlock(&Giant);
}

KTEST(net_indirect_changes_that_loop_or_cross_privacy_are_refused)
{
	mtx_lock(&Giant);
	members mb = {};
	KT_REQUIRE(mb.make());
	indr_req q;
	rnh_t *a = nullptr, *b = nullptr, *out = nullptr;
	over_unicast(q, RNH_REQ_ADD, mb.m[0]);
	KT_REQUIRE(rnhindr_request(&q.r, nullptr, &a) == 0 && a != nullptr);
	// b leads through a unilist to a; a led to b would reach itself.
	over_unilist(q, RNH_REQ_ADD, a, mb.m[1]);
	KT_REQUIRE(rnhindr_request(&q.r, nullptr, &b) == 0 && b != nullptr);
	over_unilist(q, RNH_REQ_CHANGE, b, mb.m[2]);
	KT_CHECK_EQ(rnhindr_request(&q.r, a, &out), EINVAL);
	KT_CHECK(rnhindr_get_fwdnh(a) == mb.m[0]);
	KT_CHECK_EQ(mb.m[2]->rnh_refcnt, 0u);

	// A private indirect next hop keeps public targets out.
	a->rnh_kflags |= RNHKF_PRIVATE;
	over_unicast(q, RNH_REQ_CHANGE, mb.m[3]);
	KT_CHECK_EQ(rnhindr_request(&q.r, a, &out), EPERM);
	KT_CHECK(rnhindr_get_fwdnh(a) == mb.m[0]);
	KT_CHECK_EQ(mb.m[3]->rnh_refcnt, 0u);
	a->rnh_kflags &= ~RNHKF_PRIVATE;

	q.r.rnh_req_op = RNH_REQ_DELETE;
	KT_CHECK_EQ(rnhindr_request(&q.r, b, &out), 0);
	KT_CHECK_EQ(rnhindr_request(&q.r, a, &out), 0);
	KT_CHECK_EQ(mb.m[0]->rnh_refcnt, 0u);
	mb.release();
	mtx_unlock(&Giant);
}

KTEST(net_indirect_minmtu_walk_stops_after_four_levels)
{
	mtx_lock(&Giant);
	members mb = {};
	KT_REQUIRE(mb.make());
	// Six indirect next hops stacked over a unicast one.
	struct rnhindr chain[6];
	memset(chain, 0, sizeof chain);
	rnh_t *below = mb.m[0];
	for (int i = 5; i >= 0; i--) {
		rnh_t *nh = &chain[i].rnhi_common;
		nh->rnh_type = RNH_INDIRECT;
		nh->rnh_minmtu = rnhindr_get_minmtu_rnh;
		chain[i].rnhi_nhs = below;
		below = nh;
	}
	uint32_t depth = 0;
	KT_CHECK(rnhindr_get_minmtu_rnh(&chain[0].rnhi_common, &depth) == &chain[4].rnhi_common);
	KT_CHECK_EQ(depth, 5u);
	KT_CHECK(rnhindr_get_minmtu_rnh(&chain[3].rnhi_common, nullptr) == mb.m[0]);
	mb.release();
	mtx_unlock(&Giant);
}

// The kinds' member walks refuse another kind with the error in the
// walk's state.
KTEST(net_member_walks_refuse_another_kind)
{
	mtx_lock(&Giant);
	members mb = {};
	KT_REQUIRE(mb.make());
	int (*const walks[])(rnh_t *, void *, rnh_traversal_fn, rnh_traversal_fn) = {
	    rtnhlist_traversal, rtnhidxd_traversal, rnhindr_traversal};
	for (auto w : walks) {
		struct rnh_walk_acc acc = {};
		KT_CHECK_EQ(w(mb.m[0], &acc, nullptr, nullptr), RNH_TRAV_STOP_ERR);
		KT_CHECK_EQ(acc.error, EINVAL);
	}
	mb.release();
	mtx_unlock(&Giant);
}

KTEST(net_sample_output_copies_to_each_member)
{
	mtx_lock(&Giant);
	members mb = {};
	KT_REQUIRE(mb.make());
	struct rnh_sample_nh_desc d[3];
	memset(d, 0, sizeof d);
	for (int i = 0; i < 3; i++) {
		d[i].sd_len = RNH_SAMPLE_DESC_LEN;
		d[i].sd_type = RNH_UNICAST;
		d[i].sd_nh_index = mb.m[2 - i]->rnh_index;
	}
	struct rnh_req r;
	memset(&r, 0, sizeof r);
	r.rnh_req_op = RNH_REQ_ADD;
	r.rnh_req_af = 2;
	r.rnh_req_type = RNH_SAMPLE;
	r.rnh_req_minfo_kind = RNH_SAMPLE_INFO_KIND;
	r.rnh_req_minfo_len = 3 * RNH_SAMPLE_DESC_LEN;
	r.rnh_req_members = d;
	rnh_t *s = nullptr;
	KT_REQUIRE(rnh_sample_request(&r, rt_table_get(2, 0), nullptr, &s) == 0 && s != nullptr);
	for (uint8_t mark = 1; mark <= 2; mark++) {
		struct mbuf *p = packet(mark);
		KT_REQUIRE(p != nullptr);
		KT_CHECK_EQ(s->rnh_output(s, p, 0), 0);
	}
	for (int i = 0; i < 3; i++) {
		KT_CHECK_EQ(copies[i], 2);
		KT_CHECK_EQ(first_byte[i], 2);
	}
	KT_CHECK_EQ(copies[3], 0);
	rnh_ref(s);
	rnh_unref(s);
	for (int i = 0; i < 3; i++)
		KT_CHECK_EQ(mb.m[i]->rnh_refcnt, 0u);
	mb.release();
	mtx_unlock(&Giant);
}

KTEST(net_multirt_change_told_to_the_units_after_the_acknowledgements)
{
	if (IS_REPLICATED())
		KT_SKIP("a replica neither changes nor takes acknowledgements");
	mtx_lock(&Giant);
	uint32_t comp_type = rnh_comp_type;
	rnh_comp_type = 0;   // the multirt next hop tells the units itself
	static const char *const names[2] = {"kt-mrt0", "kt-mrt1"};
	mrt_units un;
	KT_REQUIRE(un.make(names));
	struct iflt_find_rec &rec = un.rec;
	uint32_t *ids = un.ids;
	uint16_t key = rec.ir_entry->ifle_index;

	ninforms = 0;
	rnh_t *p = nullptr;
	KT_REQUIRE(mnh_mnhrequest(0, 1, &rec, &p, 0, ip_multirt_output, 2) == 0 && p != nullptr);
	KT_CHECK_EQ(M(p)->mnh_state, MNH_ACTIVE);
	KT_CHECK(ip_getmnh(key, 0) == p);
	KT_CHECK_EQ(ninforms, 2);
	KT_CHECK(informs[0].nh_new == p && informs[1].nh_new == p);

	// An indirect next hop over it; a change builds a standby.
	rnh_t *x = indirect_over(p, 0);
	KT_REQUIRE(x != nullptr);
	KT_CHECK(mnh_getinh(key, 2) == x);
	uint32_t allocs = mnh_stats.standby_alloc;
	mnh_change(p->rnh_index);
	rnh_t *s = M(p)->mnh_linked;
	KT_REQUIRE(s != nullptr);
	KT_CHECK_EQ(mnh_stats.standby_alloc - allocs, 1u);
	KT_CHECK_EQ(M(p)->mnh_state, MNH_ACTIVE | MNH_DEACTIVATING);
	KT_CHECK_EQ(M(s)->mnh_state, MNH_STANDBY | MNH_ACK_EXPECTED);

	// The change acknowledgement: the standby takes over behind the
	// indirect next hop; the units hear nothing yet.
	ninforms = 0;
	mnh_ifstate_nh_ack(s, 0);
	KT_CHECK(rnhindr_get_fwdnh(x) == s);
	KT_CHECK_EQ(M(s)->mnh_state, MNH_ACTIVATING | MNH_ACK_EXPECTED);
	KT_CHECK_EQ(M(p)->mnh_state, MNH_STANDBY);
	KT_CHECK(ip_getmnh(key, 0) == s);
	KT_CHECK_EQ(ninforms, 0);

	// The indirect acknowledgement: the old one goes, the units are told
	// of the replacement in list order.
	uint32_t p_index = p->rnh_index;
	mnh_ifstate_nh_ack(s, 1);
	KT_CHECK_EQ(M(s)->mnh_state, MNH_ACTIVE);
	KT_CHECK(M(s)->mnh_linked == nullptr);
	KT_CHECK(rnh_lookup_check(p_index) == nullptr);
	KT_CHECK_EQ(ninforms, 2);
	KT_CHECK(informs[0].nh_new == s && informs[0].nh_old == p);
	KT_CHECK_EQ(informs[0].ifl, ids[0]);
	KT_CHECK_EQ(informs[1].ifl, ids[1]);

	// The indirect next hop takes the multirt one along; the list and the
	// units go after it.
	ninforms = 0;
	rnh_unref(x);
	KT_CHECK(ip_getmnh(key, 0) == nullptr);
	KT_CHECK(ninforms == 2 && informs[0].nh_new == nullptr);
	KT_CHECK_EQ(un.destroy(), 0);
	rnh_comp_type = comp_type;
	mtx_unlock(&Giant);
}

// On a replica (configuration "replica") the master's requests name the
// indexes: a second multirt next hop of the list is the standby, changes
// and acknowledgements do nothing, and the replicated indirect next hop
// moving to the standby swaps the roles and tells the units. Without the
// master's child indexes (the multicast extension on) nothing is made,
// and the request fails rather than stopping the kernel.
KTEST(net_rnh_multirt_standby_and_role_swap_on_a_replica)
{
	if (!IS_REPLICATED())
		KT_SKIP("the replica configuration's case");
	mtx_lock(&Giant);
	uint32_t comp_type = rnh_comp_type;
	rnh_comp_type = 0;
	static const char *const names[2] = {"kt-rmrt0", "kt-rmrt1"};
	mrt_units un;
	KT_REQUIRE(un.make(names));
	uint16_t key = un.rec.ir_entry->ifle_index;
	struct if_addi_entry addi[IFL_ADDI_ENTRIES];
	memset(addi, 0, sizeof addi);
	routecb_t cb;
	memset(&cb, 0, sizeof cb);
	cb.rtcb_type = 2;
	cb.rtm_op = 1;
	cb.rtcb_addi = addi;
	cb.rtcb_req_flag = 1;
	routecb_t *saved = current_rtcb;
	current_rtcb = &cb;

	rnh_t *a = nullptr, *again = nullptr, *s = nullptr;
	KT_REQUIRE(mnh_mnhrequest(7900, 1, &un.rec, &a, 0, ip_multirt_output, 2) == 0 && a != nullptr);
	KT_CHECK_EQ(a->rnh_index, 7900u);
	KT_CHECK_EQ(M(a)->mnh_state, MNH_ACTIVE);
	rnh_t *x = indirect_over(a, 7950);
	KT_REQUIRE(x != nullptr);
	KT_CHECK_EQ(mnh_mnhrequest(7900, 1, &un.rec, &again, 0, ip_multirt_output, 2), 0);
	KT_CHECK(again == a);
	KT_REQUIRE(mnh_mnhrequest(7901, 1, &un.rec, &s, 0, ip_multirt_output, 2) == 0 && s != nullptr);
	KT_CHECK_EQ(M(s)->mnh_state, MNH_STANDBY);
	KT_CHECK_EQ(s->rnh_kflags & MNH_KF_STANDBY, MNH_KF_STANDBY);
	KT_CHECK(M(a)->mnh_linked == s);
	KT_CHECK(ip_getmnh(key, 0) == a);

	mnh_change(a->rnh_index);
	M(s)->mnh_state |= MNH_ACK_EXPECTED;
	mnh_ifstate_nh_ack(s, 0);
	KT_CHECK(rnhindr_get_fwdnh(x) == a);
	M(s)->mnh_state &= (uint16_t)~MNH_ACK_EXPECTED;

	ninforms = 0;
	rnh_t *old = rnhindr_set_fwdnh(x, s);
	KT_CHECK(old == a);
	KT_CHECK_EQ(M(s)->mnh_state, MNH_ACTIVE);
	KT_CHECK_EQ(M(a)->mnh_state, MNH_STANDBY);
	KT_CHECK(M(a)->mnh_linked == nullptr && M(s)->mnh_linked == nullptr);
	KT_CHECK(ip_getmnh(key, 0) == s);
	KT_CHECK(ninforms == 2 && informs[0].nh_new == s && informs[0].nh_old == a);

	// Children need the master's indexes.
	int ext = platform_has_mcast_ext;
	platform_has_mcast_ext = 1;
	static const char *const names2[2] = {"kt-rmrt2", "kt-rmrt3"};
	mrt_units other;
	KT_REQUIRE(other.make(names2));
	rnh_t *c = nullptr;
	KT_CHECK(mnh_mnhrequest(7902, 1, &other.rec, &c, 0, ip_multirt_output, 2) != 0);
	KT_CHECK(c == nullptr && rnh_lookup_check(7902) == nullptr);
	current_rtcb = nullptr;
	KT_CHECK(mnh_mnhrequest(7902, 1, &other.rec, &c, 0, ip_multirt_output, 2) != 0);
	KT_CHECK(c == nullptr && rnh_lookup_check(7902) == nullptr);
	platform_has_mcast_ext = ext;
	current_rtcb = saved;

	// The master's deletes: a replica keeps what it lets go parked until
	// then.
	rnh_unref(old);
	KT_CHECK(rnh_lookup_check(7900) == a);   // parked, not freed
	x->rnh_kflags |= RNHKF_DELETED;
	s->rnh_kflags |= RNHKF_DELETED;
	a->rnh_kflags |= RNHKF_DELETED;
	rnh_unref(x);   // takes s along
	rnh_noref(a);   // the parked one
	KT_CHECK(rnh_lookup_check(7950) == nullptr);
	KT_CHECK(rnh_lookup_check(7901) == nullptr);
	KT_CHECK(rnh_lookup_check(7900) == nullptr);
	KT_CHECK(ip_getmnh(key, 0) == nullptr);
	KT_CHECK_EQ(other.destroy(), 0);
	KT_CHECK_EQ(un.destroy(), 0);
	rnh_comp_type = comp_type;
	mtx_unlock(&Giant);
}

// A member joining or leaving an aggregate restarts the multirt next hops
// over the aggregate's unit make-before-break; the unit stays marked until
// the replacement is told to it.
KTEST(net_multirt_follows_aggregate_members)
{
	if (IS_REPLICATED())
		KT_SKIP("a replica neither changes nor takes acknowledgements");
	mtx_lock(&Giant);
	uint32_t comp_type = rnh_comp_type;
	rnh_comp_type = 0;
	static const char *const names[2] = {"kt-mae0", "kt-mae1"};
	mrt_units un;
	KT_REQUIRE(un.make(names));
	ifd_t *ae = un.d[0];
	ifl_t *unit = un.u[0];
	KT_REQUIRE(agg_ext_attach(ae, LACP_MODE_ACTIVE, LACP_RATE_FAST, 0x31) == 0);
	auto *member = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	strlcpy(member->ifd_name, "kt-mae2", sizeof member->ifd_name);
	member->ifd_media.ifm_slot = IFM_SLOT_NONE;
	KT_REQUIRE(ether_ifattach(member) == 0);

	rnh_t *p = nullptr;
	KT_REQUIRE(mnh_mnhrequest(0, 1, &un.rec, &p, 0, ip_multirt_output, 2) == 0 && p != nullptr);
	KT_REQUIRE(p->rnh_iff != nullptr);
	rnh_t *x = indirect_over(p, 0);
	KT_REQUIRE(x != nullptr);
	struct mnh_list *list = mnh_ifl_list(unit, 0);
	KT_REQUIRE(list != nullptr);
	KT_CHECK(list->ml_first != nullptr && list->ml_first->mln_nh == p);

	uint32_t allocs = mnh_stats.standby_alloc;
	KT_REQUIRE(agg_member_join(ae, member, 0, 0x80) == 0);
	KT_CHECK_EQ(mnh_stats.standby_alloc - allocs, 1u);
	KT_CHECK_EQ(M(p)->mnh_state, MNH_ACTIVE | MNH_DEACTIVATING);
	KT_CHECK(unit->ifl_kflags & IFL_KF_MCAST_CHANGE);
	rnh_t *s = M(p)->mnh_linked;
	KT_REQUIRE(s != nullptr);
	mnh_ifstate_nh_ack(s, 0);
	mnh_ifstate_nh_ack(s, 1);
	KT_CHECK_EQ(M(s)->mnh_state, MNH_ACTIVE);
	KT_CHECK(rnhindr_get_fwdnh(x) == s);
	KT_CHECK(list->ml_first != nullptr && list->ml_first->mln_nh == s);
	KT_CHECK(!(unit->ifl_kflags & IFL_KF_MCAST_CHANGE));

	allocs = mnh_stats.standby_alloc;
	agg_member_leave(member);
	KT_CHECK_EQ(mnh_stats.standby_alloc - allocs, 1u);
	rnh_t *s2 = M(s)->mnh_linked;
	KT_REQUIRE(s2 != nullptr);
	mnh_ifstate_nh_ack(s2, 0);
	mnh_ifstate_nh_ack(s2, 1);
	KT_CHECK(rnhindr_get_fwdnh(x) == s2);
	KT_CHECK(!(unit->ifl_kflags & IFL_KF_MCAST_CHANGE));

	rnh_unref(x);
	KT_CHECK(mnh_ifl_list(unit, 0) == nullptr || mnh_ifl_list(unit, 0)->ml_first == nullptr);
	agg_ext_detach(ae);
	ifd_detach(member);
	uint32_t unit_index = unit->ifl_index;
	KT_CHECK_EQ(un.destroy(), 0);
	ifl_t probe = {};
	probe.ifl_index = unit_index;
	KT_CHECK(mnh_ifl_list(&probe, 0) == nullptr);
	rnh_comp_type = comp_type;
	mtx_unlock(&Giant);
}
