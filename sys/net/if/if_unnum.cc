// Unnumbered families and their donors. A donor record lives from the
// first borrower's bind to the last one's unbind; binding undoes what it
// did when a step fails, so a refused bind leaves the donor as it was.

#include "net/if/if_unnum.h"

#include "idl/idl_gen.h"
#include "net/if/if_stack.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netinet/in_var.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IFUNNUM, "IF UNNUM", "unnumbered donor and borrower records");
MALLOC_DEFINE(M_UNNUM_NH_TABLE, "unnum-nh-table", "next hops tracked on borrowers");
MALLOC_DEFINE(M_UNNUM_DONOR_IFA_DEP, "unnum_donor_ifa_dep_entry", "donor dependents");

extern "C" {
struct itable32 *iff_donor_table[2];
struct unnum_af_callbacks unnum_af_callbacks[2];
}

namespace {

constexpr uint8_t RT_LOCAL_HOST = 9, RT_LOCAL_HOST_DOWN = 12;
constexpr uint16_t IFA_DOWN = 0x4, IFA_REPLICATION_ONLY = 0x20;
constexpr uint64_t IFF_DOWN_BITS = 0xc;

// A tracked next hop: the node, then its 4-byte key, most significant
// byte first so that the tree's order is the index order.
struct unnum_nh_node {
	struct patnode un_node;
	uint8_t un_key[4];
};

struct nh_key {
	uint8_t b[4];
};
nh_key key_of(uint32_t v)
{
	return {{(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}};
}
uint32_t index_of(const struct unnum_nh_node *n)
{
	return (uint32_t)n->un_key[0] << 24 | (uint32_t)n->un_key[1] << 16 |
	       (uint32_t)n->un_key[2] << 8 | n->un_key[3];
}

void assert_fail(const char *expr, int line)
{
	panic("Assertion %s (file %s, line %d) failed!", expr, __FILE__, line);
}

// Row of the family's donor table and hooks; -1 for other families.
int af_slot(int af)
{
	return af == IFF_UNNUM_AF_INET ? 0 : af == IFF_UNNUM_AF_INET6 ? 1 : -1;
}

const struct unnum_af_callbacks &hooks(int af)
{
	return unnum_af_callbacks[af_slot(af)];
}

struct iff_unnum *borrower(const iff_t *iff)
{
	return iff != nullptr ? (struct iff_unnum *)iff->iff_unnum : nullptr;
}

uint32_t unit_index(const iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
}

int host_bits(int af)
{
	return af == IFF_UNNUM_AF_INET ? 32 : 128;
}

bool is_unnumbered(const iff_t *iff)
{
	return (iff->iff_flags & IFF_F_UNNUMBERED) != 0;
}

// The family of the same number on a unit, for families 1..75.
iff_t *family_on(int af, uint32_t ifl_index)
{
	if (af < 1 || af >= IF_AF_MAX || iftable[af] == nullptr)
		return nullptr;
	return (iff_t *)itable32_lookup(iftable[af], ifl_index);
}

iff_t *donor_of(const iff_t *b)
{
	struct iff_unnum *un = borrower(b);
	iff_t *d = un != nullptr ? family_on(b->iff_af, un->iff_un_donor_idx) : nullptr;
	return d != nullptr && d->iff_af == b->iff_af ? d : nullptr;
}

// The address bytes of an address record: its local next hop's route
// prefix or socket address.
bool ifa_addr(const ifa_t *a, int af, uint8_t *out)
{
	const rnh_t *nh = a != nullptr ? a->ifa_local_nh : nullptr;
	int n = host_bits(af) / 8;
	memset(out, 0, (size_t)n);
	if (nh == nullptr)
		return false;
	if (nh->rnh_rt != nullptr) {
		memcpy(out, nh->rnh_rt->rt_prefix, (size_t)((nh->rnh_rt->rt_plen + 7) / 8 < n
							       ? (nh->rnh_rt->rt_plen + 7) / 8
							       : n));
		return true;
	}
	if (nh->rnh_addr == nullptr)
		return false;
	const uint8_t *sa = (const uint8_t *)nh->rnh_addr;
	memcpy(out, sa + (af == IFF_UNNUM_AF_INET ? 4 : 8), (size_t)n);
	return true;
}

rtb_t *family_rtb(const iff_t *iff)
{
	return rt_table_get(iff->iff_af, iff->iff_table_id);
}

// This layer's own local host route of an address: kind-8 next hop, one
// of the two local host types, on the donor's unit.
rtentry_t *own_local_rt(rtb_t *rtb, const iff_t *d, const uint8_t *key)
{
	rtentry_t *r = rtb_rn_ops(rtb)->rn_find(rtb, (uint16_t)host_bits(d->iff_af), key, 0, 0, 0, 0);
	for (; r != nullptr; r = r->rt_next)
		if (r->rt_nh != nullptr && r->rt_nh->rnh_type == RNH_LOCAL &&
		    (r->rt_type == RT_LOCAL_HOST || r->rt_type == RT_LOCAL_HOST_DOWN) &&
		    r->rt_ifindex == unit_index(d))
			return r;
	return nullptr;
}

bool any_local_rt(rtb_t *rtb, const iff_t *d, const uint8_t *key)
{
	rtentry_t *r = rtb_rn_ops(rtb)->rn_find(rtb, (uint16_t)host_bits(d->iff_af), key, 0, 0, 0, 0);
	for (; r != nullptr; r = r->rt_next)
		if (r->rt_nh != nullptr && r->rt_nh->rnh_type == RNH_LOCAL)
			return true;
	return false;
}

int local_rt_check(const iff_t *d, struct iff_donor **rec, rtb_t **rtb)
{
	if (!(d->iff_scope & IFF_UNNUM_DONOR))
		return EINVAL;
	if (af_slot(d->iff_af) < 0)
		return EINVAL;
	*rec = iff_unnum_donor_find(d);
	*rtb = family_rtb(d);
	return *rec == nullptr || *rtb == nullptr ? ENOENT : 0;
}

int local_rt_add(iff_t *d, ifa_t *a)
{
	struct iff_donor *rec;
	rtb_t *rtb;
	if (int e = local_rt_check(d, &rec, &rtb))
		return e;
	if (a->ifa_local_nh == nullptr)
		return ENOENT;
	uint8_t key[16];
	ifa_addr(a, d->iff_af, key);
	if (any_local_rt(rtb, d, key))
		return 0;
	uint8_t type = (a->ifa_flags & IFA_DOWN) ? RT_LOCAL_HOST_DOWN : RT_LOCAL_HOST;
	if (rt_add(rtb, (uint16_t)host_bits(d->iff_af), key, 0, type, unit_index(d), 0,
		   a->ifa_local_nh, nullptr) == nullptr)
		return ENOMEM;
	rec->donor_local_rt = 1;
	return 0;
}

// Only a route this layer added goes: the family's own local routes of
// the same address stay with their owner.
int local_rt_delete(iff_t *d, ifa_t *a)
{
	struct iff_donor *rec;
	rtb_t *rtb;
	if (int e = local_rt_check(d, &rec, &rtb))
		return e;
	if (!rec->donor_local_rt)
		return ENOENT;
	uint8_t key[16];
	ifa_addr(a, d->iff_af, key);
	rtentry_t *r = own_local_rt(rtb, d, key);
	if (r == nullptr)
		return ENOENT;
	rt_delete(rtb, r);
	return 0;
}

// --- tracked next hops ---

struct patricia_root *nh_root(iff_t *b)
{
	struct iff_unnum *un = borrower(b);
	return un != nullptr && un->iff_un_nhs_patroot.key_bytes != 0 ? &un->iff_un_nhs_patroot
									: nullptr;
}

struct unnum_nh_node *nh_node(struct patricia_root *root, uint32_t key)
{
	nh_key k = key_of(key);
	return (struct unnum_nh_node *)patricia_get(root, 4, k.b);
}

struct unnum_nh_node *nh_node_after(struct patricia_root *root, uint32_t key)
{
	nh_key k = key_of(key);
	return (struct unnum_nh_node *)patricia_getnext(root, 4, k.b, 0);
}

struct unnum_nh_node *nh_first(struct patricia_root *root)
{
	nh_key k = key_of(0);
	return (struct unnum_nh_node *)patricia_getnext(root, 4, k.b, 1);
}

int nh_track(struct patricia_root *root, uint32_t key)
{
	if (nh_node(root, key) != nullptr)
		return EEXIST;
	auto *n = (struct unnum_nh_node *)malloc(sizeof(struct unnum_nh_node), M_UNNUM_NH_TABLE,
						 M_NOWAIT | M_ZERO);
	if (n == nullptr)
		return ENOMEM;
	patricia_node_init_length(&n->un_node, 4);
	memcpy(n->un_key, key_of(key).b, 4);
	if (!patricia_add(root, &n->un_node)) {
		free(n, M_UNNUM_NH_TABLE);
		return EEXIST;
	}
	return 0;
}

int nh_untrack(struct patricia_root *root, uint32_t key)
{
	struct unnum_nh_node *n = nh_node(root, key);
	if (n == nullptr)
		return ENOENT;
	if (!patricia_delete(root, &n->un_node))
		assert_fail("patricia_delete(&iff_un->iff_un_nhs_patroot, found_node)", __LINE__);
	free(n, M_UNNUM_NH_TABLE);
	return 0;
}

// Calls fn on every tracked next hop in index order. fn may untrack the
// next hop it is given (the family's clean-up does), so the walk goes on
// by key, never by node.
template <typename F> void nh_each(iff_t *b, F fn)
{
	struct patricia_root *root = nh_root(b);
	if (root == nullptr)
		return;
	uint32_t key = 0;
	struct unnum_nh_node *n = nh_first(root);
	while (n != nullptr) {
		key = index_of(n);
		if (rnh_t *nh = nhid_lookup_idx(key))
			fn(nh, key);
		n = nh_node_after(root, key);
	}
}

// Slot 4 lets the family release the next hop; it is untracked whether
// or not the family's release already did.
void nh_drop(iff_t *b, rnh_t *nh, uint32_t key)
{
	if (auto fn = hooks(b->iff_af).uc_nh_cleanup)
		fn(nh);
	if (struct patricia_root *root = nh_root(b))
		if (nh_node(root, key) != nullptr)
			nh_untrack(root, key);
}

// --- bind ---

struct bind_state {
	iff_t *b, *d;
	struct iff_donor *rec;
	bool fresh, made_borrowers, made_deps, entered, routes, slot0, slot8, recorded;
	int slot2_done;
};

int each_donor_ifa_add(bind_state &s)
{
	const struct unnum_af_callbacks &cb = hooks(s.d->iff_af);
	s.routes = true;
	for (ifa_t *a = s.d->iff_ifas; a != nullptr; a = a->ifa_next) {
		if (int e = local_rt_add(s.d, a))
			return e;
		if (cb.uc_donor_ifa_add != nullptr)
			if (int e = cb.uc_donor_ifa_add(s.d, a, 1))
				return e;
		s.slot2_done++;
	}
	return 0;
}

int new_donor(bind_state &s)
{
	s.rec = (struct iff_donor *)malloc(sizeof(struct iff_donor), M_IFUNNUM, M_NOWAIT | M_ZERO);
	if (s.rec == nullptr)
		return ENOMEM;
	s.fresh = true;
	struct itable32_params none = {0, 0, 0, 0};
	s.rec->donor_borrowers = itable32_create(&none);
	if (s.rec->donor_borrowers == nullptr)
		return ENOMEM;
	s.made_borrowers = true;
	if (auto fn = hooks(s.d->iff_af).uc_create_deps) {
		int e = fn(s.rec);
		s.made_deps = s.rec->donor_dependents != nullptr;
		if (e != 0)
			return e;
	}
	if (int e = itable32_insert(iff_donor_table[af_slot(s.d->iff_af)], s.rec, unit_index(s.d)))
		return e;
	s.entered = true;
	s.d->iff_scope |= IFF_UNNUM_DONOR;
	return each_donor_ifa_add(s);
}

void bind_undo(bind_state &s)
{
	const struct unnum_af_callbacks &cb = hooks(s.d->iff_af);
	if (s.routes)
		for (ifa_t *a = s.d->iff_ifas; a != nullptr; a = a->ifa_next)
			local_rt_delete(s.d, a);
	if (s.slot0 && cb.uc_unbind != nullptr)
		cb.uc_unbind(s.b, s.d);
	if (s.slot8 && cb.uc_dep_remove != nullptr)
		cb.uc_dep_remove(s.rec, s.b);
	if (cb.uc_donor_ifa_delete != nullptr) {
		int n = s.slot2_done;
		for (ifa_t *a = s.d->iff_ifas; a != nullptr && n > 0; a = a->ifa_next, n--)
			cb.uc_donor_ifa_delete(s.d, a);
	}
	if (s.entered)
		itable32_remove(iff_donor_table[af_slot(s.d->iff_af)], unit_index(s.d));
	if (s.rec == nullptr || s.rec->donor_count == 0)
		s.d->iff_scope &= (uint8_t)~IFF_UNNUM_DONOR;
	if (s.made_borrowers) {
		itable32_destroy(s.rec->donor_borrowers);
		s.rec->donor_borrowers = nullptr;
	}
	if (!s.slot8 && s.recorded)
		donor_ifa_dependent_table_remove(s.rec, s.b);
	if (s.made_deps) {
		itable48_destroy(s.rec->donor_dependents);
		s.rec->donor_dependents = nullptr;
	}
	if (s.fresh)
		free(s.rec, M_IFUNNUM);
}

int bind_borrower(bind_state &s)
{
	const struct unnum_af_callbacks &cb = hooks(s.d->iff_af);
	if (cb.uc_bind != nullptr)
		if (int e = cb.uc_bind(s.b, s.d))
			return e;
	s.slot0 = true;
	if (cb.uc_dep_insert != nullptr) {
		int flag = 0;
		int e = cb.uc_dep_insert(s.rec, s.b, &flag);
		s.recorded = flag != 0;
		if (e != 0)
			return e;
		s.slot8 = true;
	}
	if (itable32_lookup(s.rec->donor_borrowers, unit_index(s.b)) != nullptr)
		return EEXIST;
	if (int e = itable32_insert(s.rec->donor_borrowers, s.b, unit_index(s.b)))
		return e;
	s.d->iff_scope |= borrower(s.b)->iff_un_donor_idx == unit_index(s.b) ? IFF_UNNUM_LEND_SELF
									     : IFF_UNNUM_LEND_OTHER;
	s.rec->donor_count++;
	patricia_root_init(&borrower(s.b)->iff_un_nhs_patroot, 0, 4, 0);
	return 0;
}

// --- dependents ---

ifd_t *dep_device(iff_t *b)
{
	ifl_t *l = b->iff_ifl;
	if (l == nullptr)
		return nullptr;
	if (ifl_is_stacked(l)) {
		auto *lower = (ifl_t *)itable32_lookup(iftable[0], l->ifl_uifl_index);
		if (lower != nullptr)
			return lower->ifl_dev;
	}
	return l->ifl_dev;
}

uint64_t dep_key(iff_t *b, uint32_t *kind)
{
	ifd_t *dev = dep_device(b);
	if (dev != nullptr && is_802_filter_attached_to_ifd(dev)) {
		*kind = UNNUM_DEP_IFD;
		return dev->ifd_index;
	}
	*kind = UNNUM_DEP_IFL;
	return (uint64_t)unit_index(b) << 16;
}

const char *unit_name(const iff_t *iff, char *buf, size_t len)
{
	const ifl_t *l = iff != nullptr ? iff->iff_ifl : nullptr;
	if (l == nullptr || l->ifl_dev == nullptr)
		snprintf(buf, len, "?");
	else
		snprintf(buf, len, "%s.%u", l->ifl_dev->ifd_name, (unsigned)l->ifl_subunit);
	return buf;
}

void log_borrowers(struct iff_donor *rec)
{
	uint32_t key = 0, idx = 0;
	void *v = itable32_getnext(rec->donor_borrowers, nullptr, &idx, ITABLE_WALK_ALL);
	while (v != nullptr) {
		char name[80];
		kern_log(LOG_DEBUG, "%s ", unit_name((iff_t *)v, name, sizeof name));
		key = idx;
		v = itable32_getnext(rec->donor_borrowers, &key, &idx, ITABLE_WALK_ALL);
	}
}

void log_donor(uint32_t index, struct iff_donor *rec)
{
	kern_log(LOG_DEBUG, "Donor index %d, count %d\n", (int)index, (int)rec->donor_count);
	log_borrowers(rec);
	kern_log(LOG_DEBUG, "\n");
}

// --- interface info ---

uint8_t *info_take(struct iff_unnum_info_req *r, uint32_t n)
{
	if (r->ir_buf == nullptr || r->ir_used > r->ir_size || r->ir_size - r->ir_used < n)
		return nullptr;
	uint8_t *p = r->ir_buf + r->ir_used;
	memset(p, 0, n);
	r->ir_used += n;
	return p;
}

int info_append(iff_t *iff, struct iff_unnum_info_req *r)
{
	struct iff_unnum *un = borrower(iff);
	auto *t = (struct iff_unnum_tlv183 *)info_take(r, sizeof(struct iff_unnum_tlv183));
	if (t == nullptr)
		return ENOBUFS;
	t->ut_type = IFF_UNNUM_TLV_INFO;
	t->ut_donor_idx = un != nullptr ? un->iff_un_donor_idx : 0;
	if (un != nullptr && iftable[0] != nullptr)
		if (auto *dl = (ifl_t *)itable32_lookup(iftable[0], un->iff_un_donor_idx))
			if (dl->ifl_dev != nullptr)
				snprintf(t->ut_donor_name, sizeof t->ut_donor_name, "%s.%u",
					 dl->ifl_dev->ifd_name, (unsigned)dl->ifl_subunit);
	if (un != nullptr && un->iff_un_donor_ifa != nullptr) {
		ifa_t *a = un->iff_un_donor_ifa;
		uint16_t bits = a->ifa_plen;
		uint32_t bytes = (bits + 31u) / 32u * 4u;
		uint8_t full[16];
		ifa_addr(a, iff->iff_af, full);
		t->ut_addr_bits = bits;
		t->ut_addr_bytes = bytes;
		if (bytes <= sizeof full)
			if (uint8_t *chunk = info_take(r, bytes)) {
				memcpy(chunk, full, (bits + 7u) / 8u);
				t->ut_addr = chunk;
			}
	}
	if (iff->iff_af == IFF_UNNUM_AF_INET) {
		auto *o = (struct iff_unnum_tlv195 *)info_take(r, sizeof(struct iff_unnum_tlv195));
		if (o == nullptr)
			return ENOBUFS;
		o->ut_type = IFF_UNNUM_TLV_OPTION;
		o->ut_value = un != nullptr ? un->iff_un_option : 0;
	}
	return 0;
}

} // namespace

extern "C" {

// Writing 0 logs the whole IPv4 donor table, an index that donor only.
int iff_sctl_dump_inet_table(SYSCTL_HANDLER_ARGS)
{
	int index = 0;
	int e = sysctl_handle_int(oidp, &index, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	iff_unnum_dump((uint32_t)index);
	return 0;
}


void iff_unnum_init(uint32_t max_index)
{
	iff_unnum_fini();
	for (auto *&t : iff_donor_table) {
		struct itable32_params none = {0, 0, 0, 0};
		t = itable32_create(&none);
		if (t == nullptr)
			panic("Could not create iftable");
		itable32_set_maxindex(t, max_index);
	}
}

void iff_unnum_platform_init(uint32_t max_index)
{
	for (auto *t : iff_donor_table)
		if (t != nullptr)
			itable32_set_maxindex(t, max_index);
}

void iff_unnum_fini(void)
{
	for (auto *&t : iff_donor_table) {
		if (t == nullptr)
			continue;
		uint32_t key = 0, idx = 0;
		void *v = itable32_getnext(t, nullptr, &idx, ITABLE_WALK_ALL);
		while (v != nullptr) {
			auto *rec = (struct iff_donor *)v;
			itable32_destroy(rec->donor_borrowers);
			itable48_destroy(rec->donor_dependents);
			free(rec, M_IFUNNUM);
			key = idx;
			v = itable32_getnext(t, &key, &idx, ITABLE_WALK_ALL);
		}
		itable32_destroy(t);
		t = nullptr;
	}
}

void iff_unnum_af_register_cb(const struct unnum_af_callbacks *cb, int af)
{
	if (af_slot(af) < 0)
		assert_fail("af == AF_INET || af == AF_INET6", __LINE__);
	unnum_af_callbacks[af_slot(af)] = *cb;
}

int iff_unnum_borrower_alloc(iff_t *iff, uint32_t donor_idx, uint8_t option)
{
	if (iff == nullptr || iff->iff_unnum != nullptr)
		return EINVAL;
	auto *un = (struct iff_unnum *)malloc(sizeof(struct iff_unnum), M_IFUNNUM,
					      M_NOWAIT | M_ZERO);
	if (un == nullptr)
		return ENOMEM;
	un->iff_un_donor_idx = donor_idx;
	un->iff_un_option = option;
	iff->iff_unnum = un;
	return 0;
}

void iff_unnum_borrower_free(iff_t *iff)
{
	if (iff == nullptr || iff->iff_unnum == nullptr)
		return;
	free(iff->iff_unnum, M_IFUNNUM);
	iff->iff_unnum = nullptr;
}

struct iff_donor *iff_unnum_donor_find(const iff_t *donor)
{
	if (donor == nullptr || af_slot(donor->iff_af) < 0)
		return nullptr;
	struct itable32 *t = iff_donor_table[af_slot(donor->iff_af)];
	return t != nullptr ? (struct iff_donor *)itable32_lookup(t, unit_index(donor)) : nullptr;
}

int iff_unnum_attach(iff_t *b, iff_unnum_update_fn update)
{
	if (b == nullptr || af_slot(b->iff_af) < 0 || borrower(b) == nullptr ||
	    iff_donor_table[af_slot(b->iff_af)] == nullptr)
		return EINVAL;
	bind_state s = {};
	s.b = b;
	s.d = donor_of(b);
	if (s.d == nullptr)
		return EINVAL;
	borrower(b)->iff_un_update = update;
	s.rec = iff_unnum_donor_find(s.d);
	int e = s.rec == nullptr ? new_donor(s) : 0;
	if (e == 0)
		e = bind_borrower(s);
	if (e != 0)
		bind_undo(s);
	return e;
}

int iff_unnum_detach(iff_t *b)
{
	if (b == nullptr || af_slot(b->iff_af) < 0)
		return EINVAL;
	iff_t *d = donor_of(b);
	if (d == nullptr || !(d->iff_scope & IFF_UNNUM_DONOR))
		return EINVAL;
	struct iff_donor *rec = iff_unnum_donor_find(d);
	if (rec == nullptr)
		return ENOENT;
	// A family this donor does not lend to leaves the donor's state and
	// its shared dependents alone.
	if (itable32_lookup(rec->donor_borrowers, unit_index(b)) != b)
		return ENOENT;
	if (d->iff_scope & IFF_UNNUM_LEND_SELF) {
		if (b->iff_ifl == d->iff_ifl)
			d->iff_scope &= (uint8_t)~IFF_UNNUM_LEND_SELF;
		else if (rec->donor_count == 2)
			d->iff_scope &= (uint8_t)~IFF_UNNUM_LEND_OTHER;
	}
	const struct unnum_af_callbacks &cb = hooks(b->iff_af);
	if (cb.uc_unbind != nullptr)
		cb.uc_unbind(b, d);
	if (cb.uc_dep_remove != nullptr)
		cb.uc_dep_remove(rec, b);
	itable32_remove(rec->donor_borrowers, unit_index(b));
	rec->donor_count--;
	if (rec->donor_count != 0)
		return 0;
	for (ifa_t *a = d->iff_ifas; a != nullptr; a = a->ifa_next) {
		local_rt_delete(d, a);
		if (cb.uc_donor_ifa_delete != nullptr)
			cb.uc_donor_ifa_delete(d, a);
	}
	d->iff_scope &= (uint8_t)~IFF_UNNUM_DONOR_BITS;
	itable32_destroy(rec->donor_borrowers);
	itable48_destroy(rec->donor_dependents);
	itable32_remove(iff_donor_table[af_slot(d->iff_af)], unit_index(d));
	free(rec, M_IFUNNUM);
	return 0;
}

int iff_unnum_donor_ifa_op(int op, iff_t *d, ifa_t *a)
{
	if (d == nullptr || af_slot(d->iff_af) < 0)
		assert_fail("af == AF_INET || af == AF_INET6", __LINE__);
	if (op < 1 || op > 3)
		return EOPNOTSUPP;
	const struct unnum_af_callbacks &cb = hooks(d->iff_af);
	int err = 0;
	if (op == 1 && cb.uc_donor_ifa_add != nullptr)
		err = cb.uc_donor_ifa_add(d, a, 0);
	struct iff_donor *rec = iff_unnum_donor_find(d);
	if (rec == nullptr || rec->donor_borrowers == nullptr)
		return err != 0 ? err : ENOENT;
	// A deletion reaches every borrower and takes the local route with
	// it: the address goes whatever one borrower answers.
	uint32_t key = 0, idx = 0;
	void *v = itable32_getnext(rec->donor_borrowers, nullptr, &idx, ITABLE_WALK_ALL);
	while (v != nullptr && (err == 0 || op == 3)) {
		auto *b = (iff_t *)v;
		if (borrower(b) != nullptr && borrower(b)->iff_un_update != nullptr) {
			int e = borrower(b)->iff_un_update(op, a, d, b);
			if (err == 0)
				err = e;
		}
		key = idx;
		v = itable32_getnext(rec->donor_borrowers, &key, &idx, ITABLE_WALK_ALL);
	}
	if (op == 1 && err == 0)
		return local_rt_add(d, a);
	if (op == 3) {
		int e = local_rt_delete(d, a);
		if (e == ENOENT)
			e = 0;
		if (cb.uc_donor_ifa_delete != nullptr)
			e = cb.uc_donor_ifa_delete(d, a);
		return err != 0 ? err : e;
	}
	return err;
}

int iff_unnum_update_rnh(iff_t *d, rnh_t *nh)
{
	ifa_t *primary = d->iff_primary_ifa;
	if (primary == nullptr || !(primary->ifa_flags & IFAF_CURRENT_PRIMARY))
		assert_fail("primary_ifa->ifa_flags & IFAF_CURRENT_PRIMARY", __LINE__);
	if (nh->rnh_ll == primary || d->iff_af == IFF_UNNUM_AF_INET6)
		return 0;
	uint8_t p[16];
	ifa_addr(primary, d->iff_af, p);
	if (p[0] == 127 && primary->ifa_plen >= 8)
		return 0;
	nh->rnh_ll = primary;
	rnh_change(nh);
	return 1;
}

int iff_unnum_handle_donor_ifa_update(int op, ifa_t *a, iff_t *d, iff_t *b)
{
	struct iff_unnum *un = borrower(b);
	if (un == nullptr)
		return EINVAL;
	int host = host_bits(d->iff_af);
	if (op == 1 || op == 2) {
		if (un->iff_un_donor_ifa != nullptr && un->iff_un_donor_ifa != a)
			return 0;
		nh_each(b, [&](rnh_t *nh, uint32_t) {
			auto *na = (ifa_t *)nh->rnh_ll;
			if (na == nullptr || na->ifa_iff != d || na->ifa_plen != host ||
			    na == d->iff_primary_ifa)
				return;
			if (d->iff_primary_ifa == nullptr)
				panic("%s(): new ifa not found; nh %p\n",
				      "iff_unnum_handle_donor_ifa_update", (void *)nh);
			iff_unnum_update_rnh(d, nh);
		});
		return 0;
	}
	if (op != 3)
		return EOPNOTSUPP;
	if (a != nullptr && a == un->iff_un_donor_ifa) {
		un->iff_un_donor_ifa = nullptr;
		char dn[80], bn[80];
		kern_log(LOG_WARNING,
			 "%s: deletion of address on donor IFL %s has resulted in the removal of "
			 "preferred source address on borrower IFL %s\n",
			 "iff_unnum_handle_donor_ifa_update", unit_name(d, dn, sizeof dn),
			 unit_name(b, bn, sizeof bn));
		nh_each(b, [&](rnh_t *nh, uint32_t key) {
			if (nh->rnh_ll == a)
				nh_drop(b, nh, key);
		});
		return EINVAL;
	}
	nh_each(b, [&](rnh_t *nh, uint32_t key) {
		if (a == nullptr || nh->rnh_ll != a)
			return;
		bool moved = a->ifa_plen == host && d->iff_primary_ifa != nullptr &&
			     d->iff_primary_ifa != a && iff_unnum_update_rnh(d, nh);
		if (!moved)
			nh_drop(b, nh, key);
	});
	return 0;
}

int iff_unnum_nh_table_op(iff_t *b, int op, rnh_t *nh)
{
	if (op < 1 || op > 3)
		return EOPNOTSUPP;
	struct patricia_root *root = nh_root(b);
	// A family not bound (yet) tracks nothing.
	if (root == nullptr || nh == nullptr)
		return op == 1 ? 0 : ENOENT;
	switch (op) {
	case 1:
		return nh_track(root, nh->rnh_index);
	case 2:
		return nh_node(root, nh->rnh_index) != nullptr ? 0 : ENOENT;
	default:
		return nh_untrack(root, nh->rnh_index);
	}
}

rnh_t *iff_unnum_rnh_retrieve(iff_t *b, uint32_t *key, int kind)
{
	if (kind != 4 && kind != 5)
		assert_fail("FALSE", __LINE__);
	struct patricia_root *root = nh_root(b);
	if (root == nullptr)
		return nullptr;
	struct unnum_nh_node *n = kind == 4 ? nh_node(root, *key) : nh_node_after(root, *key);
	if (n == nullptr)
		return nullptr;
	rnh_t *nh = nhid_lookup_idx(index_of(n));
	// A stale key still moves the walk on.
	*key = nh != nullptr ? nh->rnh_index : index_of(n);
	return nh;
}

int iff_unnum_cleanup_nhs_table(iff_t *b)
{
	nh_each(b, [&](rnh_t *nh, uint32_t key) { nh_drop(b, nh, key); });
	// Keys whose next hops are gone go too.
	if (struct patricia_root *root = nh_root(b))
		while (struct unnum_nh_node *n = nh_first(root))
			nh_untrack(root, index_of(n));
	return 0;
}

int unnum_walk_host_plen_routes(iff_t *iff, int op, uint32_t ifl_index, unnum_walk_fn fn,
				void *arg)
{
	if (op != 3 || iff == nullptr || af_slot(iff->iff_af) < 0 ||
	    !(is_unnumbered(iff) || (iff->iff_scope & IFF_UNNUM_DONOR)))
		return EINVAL;
	int host = host_bits(iff->iff_af);
	nh_each(iff, [&](rnh_t *nh, uint32_t) {
		rtentry_t *rt = nh->rnh_rt;
		rtb_t *rtb = rt != nullptr ? rt_table_get(iff->iff_af, rt->rt_table_id) : nullptr;
		if (rtb == nullptr)
			return;
		rtentry_t *h = rtb_rn_ops(rtb)->rn_find(rtb, (uint16_t)host,
							(const uint8_t *)rt->rt_prefix, 0, 0, 0, 0);
		if (h != nullptr)
			rtb_rn_ops(rtb)->rn_walk(rtb, h, 3, ifl_index, 0, fn, arg, 1);
	});
	return 0;
}

namespace {
struct state_walk {
	void (*fn)(int, rtentry_t *);
	int down;
};
int state_step(void *arg, rtentry_t *rt)
{
	auto *w = (struct state_walk *)arg;
	w->fn(w->down, rt);
	return 0;
}
} // namespace

int unnum_non_subnetted_route_update(iff_t *b, rtentry_t *rt)
{
	if (rt == nullptr)
		return EINVAL;
	iff_t *f = b != nullptr ? b : rt->rt_nh != nullptr ? rt->rt_nh->rnh_iff : nullptr;
	if (f == nullptr || af_slot(f->iff_af) < 0 ||
	    !(is_unnumbered(f) || (f->iff_scope & IFF_UNNUM_DONOR)))
		return EINVAL;
	if (rt->rt_type != RTT_IF && rt->rt_type != RTT_IF_DOWN)
		assert_fail("rt->rt_type == RTT_IF || rt->rt_type == RTT_IF_DOWN", __LINE__);
	rtb_t *rtb = rt_table_get(f->iff_af, rt->rt_table_id);
	if (rtb == nullptr)
		return ENOENT;
	int down = (f->iff_flags & IFF_DOWN_BITS) != 0;
	if (rt->rt_ifindex == unit_index(f))
		rt_retype(rtb, rt, down ? RTT_IF_DOWN : RTT_IF);
	auto fn = hooks(f->iff_af).uc_change_state;
	if (fn == nullptr)
		return 0;
	struct state_walk w = {fn, down};
	rtb_rn_ops(rtb)->rn_walk(rtb, rt, 3, unit_index(f), 0, state_step, &w, 1);
	if (b != nullptr)
		unnum_walk_host_plen_routes(b, 3, unit_index(b), state_step, &w);
	return 0;
}

int unnum_ether_iffinfo(int op, iff_t *iff, void *req, void *arg)
{
	auto *r = (struct iff_unnum_info_req *)req;
	if (iff == nullptr || !is_unnumbered(iff) || op == 3 || r == nullptr || r->ir_kind != 3)
		return 0;
	if (info_append(iff, r) != 0)
		return 0;
	if (af_slot(iff->iff_af) >= 0)
		if (auto fn = hooks(iff->iff_af).uc_iffinfo)
			fn(op, iff, req, arg);
	return 0;
}

// A delete names the family only: it carries no binding.
int unnum_iffmsg_put(int op, iff_t *iff, struct rts_hdr *hdr, struct mbuf **chain)
{
	struct iff_unnum *un = borrower(iff);
	if (op == 3 || iff == nullptr || !is_unnumbered(iff) || un == nullptr)
		return 0;
	struct rts_if_att a = rts_if_new_attachment(IFF_UNNUM_TLV_INFO, 4, chain);
	if (a.info == nullptr)
		return ENOBUFS;
	auto *u = (iff_tlv_unnum_info *)a.info->body.raw;
	u->unnum_donor_index.ifl_index = un->iff_un_donor_idx;
	if (iftable[0] != nullptr)
		if (auto *dl = (ifl_t *)itable32_lookup(iftable[0], un->iff_un_donor_idx))
			if (dl->ifl_dev != nullptr)
				snprintf(u->unnum_donor_name, sizeof u->unnum_donor_name, "%s.%u",
					 dl->ifl_dev->ifd_name, (unsigned)dl->ifl_subunit);
	if (ifa_t *src = un->iff_un_donor_ifa) {
		uint16_t bits = src->ifa_plen;
		uint32_t n = (bits + 31u) / 32u * 4u;
		uint8_t full[16];
		ifa_addr(src, iff->iff_af, full);
		auto *bytes = n <= sizeof full ? (uint8_t *)rts_idl_alloc(n, chain) : nullptr;
		if (bytes != nullptr) {
			memset(bytes, 0, n);
			memcpy(bytes, full, (bits + 7u) / 8u);
			u->unnum_donor_addr = {bits, {bytes, n}};
		}
	}
	if (rtsm_info_add(hdr, a.info, chain) != 0)
		return ENOBUFS;
	if (iff->iff_af != IFF_UNNUM_AF_INET)
		return 0;
	struct rts_if_att o = rts_if_new_attachment(IFF_UNNUM_TLV_OPTION, 4, chain);
	if (o.info == nullptr)
		return ENOBUFS;
	uint32_t v = un->iff_un_option;
	memcpy(o.info->body.raw, &v, sizeof v);
	return rtsm_info_add(hdr, o.info, chain) != 0 ? ENOBUFS : 0;
}

int ether_unnum_address(const struct rts_hdr *cfg, uint32_t *donor_idx, const uint8_t **addr,
			uint16_t *bits, uint8_t *option)
{
	if (cfg == nullptr || cfg->rtm_info.items == nullptr)
		return 0;
	const iff_tlv_unnum_info *last = nullptr;
	const rts_msg_info *opt = nullptr;
	for (uint32_t i = 0; i < cfg->rtm_info.count; i++) {
		const rts_msg_info *m = cfg->rtm_info.items[i];
		if (m == nullptr)
			continue;
		if ((m->code & 0xffffff) == IFF_UNNUM_TLV_INFO)
			last = (const iff_tlv_unnum_info *)m->body.raw;
		else if ((m->code & 0xffffff) == IFF_UNNUM_TLV_OPTION)
			opt = m;
	}
	if (last != nullptr) {
		const prefix &p = last->unnum_donor_addr;
		// The length in bits must fit the bytes the writer gave.
		if (p.plen > 128 || (uint32_t)(p.plen + 7) / 8 > (p.addr.data != nullptr ? p.addr.len : 0))
			return EINVAL;
		*donor_idx = last->unnum_donor_index.ifl_index;
		*addr = p.plen != 0 ? p.addr.data : nullptr;
		*bits = p.plen;
	}
	if (opt != nullptr)
		*option = (uint8_t)((const iff_tlv_unnum_arp_respond_any_local_addr *)opt->body.raw)
			      ->arp_respond_any_local_addr;
	return 0;
}

namespace {
// The donor's address of the given prefix length and prefix.
ifa_t *donor_addr_match(iff_t *d, const uint8_t *addr, uint16_t bits)
{
	uint8_t want[16] = {}, have[16];
	memcpy(want, addr, (bits + 7u) / 8u);
	for (ifa_t *a = d->iff_ifas; a != nullptr; a = a->ifa_next) {
		if (a->ifa_plen != bits || !ifa_addr(a, d->iff_af, have))
			continue;
		bool same = true;
		for (uint16_t p = 0; p < bits && same; p++)
			same = ((want[p / 8] ^ have[p / 8]) & (0x80 >> (p % 8))) == 0;
		if (same)
			return a;
	}
	return nullptr;
}
} // namespace

int iff_unnum_config(iff_t *iff, const struct rts_hdr *cfg)
{
	if (iff == nullptr || af_slot(iff->iff_af) < 0)
		return 0;
	uint32_t donor = 0;
	const uint8_t *addr = nullptr;
	uint16_t bits = 0xffff;
	uint8_t option = 0;
	if (int e = ether_unnum_address(cfg, &donor, &addr, &bits, &option))
		return e;
	if (bits == 0xffff)
		return 0;
	// A family bound already takes only the request's answer option: the
	// donor itself cannot change under it.
	if (struct iff_unnum *un = borrower(iff)) {
		un->iff_un_option = option;
		return 0;
	}
	iff_t *d = family_on(iff->iff_af, donor);
	if (d == nullptr || d->iff_af != iff->iff_af || bits > host_bits(iff->iff_af))
		return ENXIO;
	ifa_t *src = nullptr;
	if (addr != nullptr && (src = donor_addr_match(d, addr, bits)) == nullptr)
		return ENXIO;
	if (int e = iff_unnum_borrower_alloc(iff, donor, option))
		return e;
	borrower(iff)->iff_un_donor_ifa = src;
	iff->iff_flags |= IFF_F_UNNUMBERED;
	int e = iff_unnum_attach(iff, iff_unnum_handle_donor_ifa_update);
	if (e != 0) {
		iff->iff_flags &= ~(uint64_t)IFF_F_UNNUMBERED;
		iff_unnum_borrower_free(iff);
	}
	return e;
}

void iff_unnum_config_release(iff_t *iff)
{
	if (iff == nullptr || af_slot(iff->iff_af) < 0)
		return;
	if (iff_is_unnum_donor(iff))
		iff_unnum_donor_ifa_detach(iff);
	if (borrower(iff) == nullptr)
		return;
	iff_unnum_cleanup_nhs_table(iff);
	iff_unnum_detach(iff);
	iff_unnum_borrower_free(iff);
}

int iff_unnum_has_replication_only_ifas(iff_t *iff)
{
	for (ifa_t *a = iff != nullptr ? iff->iff_ifas : nullptr; a != nullptr; a = a->ifa_next)
		if (!(a->ifa_flags & IFA_REPLICATION_ONLY))
			return 0;
	return 1;
}

int iff_is_unnum_donor(const iff_t *iff)
{
	return iff != nullptr && (iff->iff_scope & IFF_UNNUM_DONOR) != 0;
}

int unnum_create_donor_ifa_dependents_table(struct iff_donor *rec)
{
	itable48_params p = {0, 0, 0, 0};
	rec->donor_dependents = itable48_create(&p);
	return rec->donor_dependents != nullptr ? 0 : ENOMEM;
}

int donor_ifa_dependent_table_insert(struct iff_donor *rec, iff_t *b, int *recorded)
{
	if (rec == nullptr || b == nullptr || recorded == nullptr || b->iff_ifl == nullptr)
		return EINVAL;
	if (rec->donor_dependents == nullptr)
		return EINVAL;
	uint32_t kind;
	uint64_t key = dep_key(b, &kind);
	auto *e = (struct unnum_donor_ifa_dep_entry *)itable48_lookup(rec->donor_dependents, &key);
	if (e != nullptr && kind == UNNUM_DEP_IFD) {
		e->dep_use++;
		*recorded = 1;
		return 0;
	}
	e = (struct unnum_donor_ifa_dep_entry *)malloc(sizeof(*e), M_UNNUM_DONOR_IFA_DEP,
						       M_NOWAIT | M_ZERO);
	if (e == nullptr)
		return ENOMEM;
	e->dep_kind = kind;
	e->dep_obj = kind == UNNUM_DEP_IFD ? (void *)dep_device(b) : (void *)b->iff_ifl;
	e->dep_use = 1;
	*recorded = 1;
	if (int err = itable48_insert(rec->donor_dependents, e, &key)) {
		free(e, M_UNNUM_DONOR_IFA_DEP);
		*recorded = 0;
		return err;
	}
	return 0;
}

int donor_ifa_dependent_table_remove(struct iff_donor *rec, iff_t *b)
{
	if (rec == nullptr || b == nullptr)
		return -1;
	if (rec->donor_dependents == nullptr || b->iff_ifl == nullptr)
		return 0;
	uint32_t kind;
	uint64_t key = dep_key(b, &kind);
	auto *e = (struct unnum_donor_ifa_dep_entry *)itable48_lookup(rec->donor_dependents, &key);
	if (e == nullptr)
		return kind == UNNUM_DEP_IFD ? ENOENT : 0;
	if (kind == UNNUM_DEP_IFD && --e->dep_use != 0)
		return 0;
	itable48_remove(rec->donor_dependents, &key);
	free(e, M_UNNUM_DONOR_IFA_DEP);
	return 0;
}

void iff_unnum_set_donor_opaque(iff_t *d, void *opaque)
{
	if (struct iff_donor *rec = iff_unnum_donor_find(d))
		rec->donor_opaque = opaque;
}

void *iff_unnum_get_donor_opaque(iff_t *d)
{
	struct iff_donor *rec = iff_unnum_donor_find(d);
	return rec != nullptr ? rec->donor_opaque : nullptr;
}

int iff_unnum_donor_ifa_detach(iff_t *d)
{
	if (!iff_is_unnum_donor(d))
		return 0;
	struct iff_donor *rec = iff_unnum_donor_find(d);
	if (rec == nullptr)
		return ENOENT;
	log_borrowers(rec);
	return 0;
}

void iff_unnum_dump(uint32_t index)
{
	struct itable32 *t = iff_donor_table[0];
	if (t == nullptr)
		return;
	if (index != 0) {
		if (auto *rec = (struct iff_donor *)itable32_lookup(t, index))
			log_donor(index, rec);
		return;
	}
	uint32_t key = 0, idx = 0;
	void *v = itable32_getnext(t, nullptr, &idx, ITABLE_WALK_ALL);
	while (v != nullptr) {
		log_donor(idx, (struct iff_donor *)v);
		key = idx;
		v = itable32_getnext(t, &key, &idx, ITABLE_WALK_ALL);
	}
}

} // extern "C"

SYSCTL_DECL(_net_inet);
SYSCTL_PROC(_net_inet, OID_AUTO, dump_unnum_table, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    iff_sctl_dump_inet_table, "I", "Log the unnumbered donor table");
