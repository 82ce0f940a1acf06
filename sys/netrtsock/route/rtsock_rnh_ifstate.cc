// Replication records of next hops (ifstate type 6): the record, the
// deleted-next-hop snapshot the delete message, info block and log are
// built from once the next hop is gone, and the methods the library
// calls. A next hop's index goes back only when its record is freed.

#include "netrtsock/core/rtsock.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_iflist.h"
#include "net/if/if_var.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_flood.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#define RNH_SNAP_ADDR 16
#define RNH_DELMSG_LEN 448
#define RNH_SNAP_MEMBERS MNH_MAX_CHILDREN
#define RNH_SNAP_NO_LIST 0xffff
#define RNH_COMP_MCAST_MARK 9

// A multicast composite's member indexes, copied at delete.
struct rnh_snap_ids {
	uint32_t si_count;
	uint32_t *si_ids;
	uint32_t si_id[];
};

// The deleted next hop. An address longer than the 16-byte slot (IPv6)
// is kept in a block of its own at ns_long_addr; the kind's own part
// starts at 76.
struct rnh_snapshot {
	uint8_t ns_type;
	uint8_t ns_byte1;
	uint8_t ns_af;
	uint8_t ns_byte3;
	uint32_t ns_word4;          // the record's word, 0
	uint32_t ns_index;
	uint32_t ns_gen;            // carried in the delete's info entry
	uint32_t ns_w16, ns_w20;
	uint16_t ns_list_val, ns_list_sel;
	uint8_t ns_subtype;
	uint8_t ns_flags;
	uint8_t ns_pad30[2];
	uint32_t ns_w32;            // kernel flags
	uint32_t ns_pad36;
	uint32_t ns_w40, ns_w44;
	uint8_t ns_target_kind;
	uint8_t ns_pad49[3];
	uint32_t ns_ifl_index;
	uint8_t ns_addr[RNH_SNAP_ADDR];
	uint32_t ns_token;
	union {
		struct rnh *container;  // a list kept until its record goes
		struct {
			uint32_t ids[RNH_SNAP_MEMBERS];
			uint32_t count;
		} members;              // a multirt's member indexes
		struct {
			void *token_list;
			void *handle;
			struct rnh_snap_ids *ids;
			uint16_t mark;      // 9: a multicast composite
		} comp;
	} ns_kind;
	struct sockaddr *ns_long_addr;
};
static_assert(offsetof(struct rnh_snapshot, ns_index) == 8);
static_assert(offsetof(struct rnh_snapshot, ns_list_val) == 24);
static_assert(offsetof(struct rnh_snapshot, ns_list_sel) == 26);
static_assert(offsetof(struct rnh_snapshot, ns_subtype) == 28);
static_assert(offsetof(struct rnh_snapshot, ns_w32) == 32);
static_assert(offsetof(struct rnh_snapshot, ns_target_kind) == 48);
static_assert(offsetof(struct rnh_snapshot, ns_ifl_index) == 52);
static_assert(offsetof(struct rnh_snapshot, ns_addr) == 56);
static_assert(offsetof(struct rnh_snapshot, ns_token) == 72);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_snapshot, ns_kind) == 76);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_snapshot, ns_kind.members.count) == 332);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_snapshot, ns_kind.comp.ids) == 84);
static_assert(sizeof(void *) != 4 || offsetof(struct rnh_snapshot, ns_kind.comp.mark) == 88);

struct rts_rnh_ifstate {
	struct ifstate rn_ifs;
	struct rnh_snapshot *rn_snap;
	uint32_t rn_word0;
	uint32_t rn_word1;
	ifs_client_map rn_subs_map;
	struct rts_rnh_resolve *rn_resolve_list;
	void *rn_subs_list[2];
	struct rts_rnh_replace *rn_replace;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_rnh_ifstate) == 96);

// The container kinds end their lists when the record goes.
extern "C" void rnhlist_rm_node_and_free(struct rnh *nh) __attribute__((weak));
extern "C" void rnhidxd_rm_node_and_free(struct rnh *nh) __attribute__((weak));
extern "C" {
void rts_mnh_copy_del_ident(struct rnh_snapshot *s, const rnh_t *nh);
void rts_cnh_copy_del_ident(struct rnh_snapshot *s, const rnh_t *nh);
void rts_mnh_ifstate_free(struct rnh_snapshot *s);
}

namespace {

struct rts_rnh_ifstate *rec_of(struct ifstate *ifs)
{
	return (struct rts_rnh_ifstate *)ifs;
}

rnh_t *nh_of_slot(struct ifstate **slot)
{
	return slot != nullptr ? (rnh_t *)((char *)slot - offsetof(rnh_t, rnh_ifstate)) : nullptr;
}

// The snapshot's address: the slot, or the block of a longer one.
const struct sockaddr *snap_addr(const struct rnh_snapshot *s)
{
	if (s->ns_long_addr != nullptr)
		return s->ns_long_addr;
	auto *sa = (const struct sockaddr *)s->ns_addr;
	return sa->sa_len != 0 ? sa : nullptr;
}

// A list held in one of the shared list tables: its index and table.
bool shared_list(const struct ifle *e)
{
	return e != nullptr && e->ifle_tbl_id < IFLT_TABLES;
}

void copy_iflist_ident(struct rnh_snapshot *s, const rnh_t *nh)
{
	const struct ifle *e = ((const struct rnh_iflt *)nh)->rnh_iflist;
	if (shared_list(e)) {
		s->ns_list_val = e->ifle_index;
		s->ns_list_sel = e->ifle_tbl_id;
	}
}

void snap_kind(struct rnh_snapshot *s, const rnh_t *nh)
{
	switch (nh->rnh_type) {
	case RNH_UNILIST:
	case RNH_INDEXED:
		s->ns_kind.container = (struct rnh *)nh;
		break;
	case RNH_MULTIRT:
		rts_mnh_copy_del_ident(s, nh);
		break;
	case RNH_IFLIST:
		copy_iflist_ident(s, nh);
		break;
	case RNH_COMPOSITE:
		rts_cnh_copy_del_ident(s, nh);
		break;
	default:
		break;
	}
}

// A list index the list tables hold back for a gone next hop (its slot
// invalidated, not taken by another list) is free again.
void list_index_release(uint16_t value, uint16_t tbl)
{
	ift *t = iflt_index_table(tbl);
	if (t == nullptr || ift_lookup(t, value) != nullptr)
		return;
	if (itable16_lookup_including_invalid(t, &value) != nullptr)
		ift_remove(t, value);
}

// A member index held back by its owner (the owner-0 marker the multirt
// left when it freed the member) is free again; a live next hop's index
// is never touched.
void member_index_release(uint32_t idx)
{
	uint32_t base = nhid_get_extended_base();
	struct itable32 *t = idx < base ? rnhtable : rnhtable_ext;
	uint32_t local = idx < base ? idx : idx - base;
	if (t == nullptr || nhid_lookup_idx(idx) != nullptr)
		return;
	if ((uintptr_t)itable32_lookup_including_invalid(t, local) == NHID_MARKER_BASE)
		nhid_remove_idx(idx);
}

struct rnh_snapshot *snap_take(const rnh_t *nh)
{
	auto *s = (struct rnh_snapshot *)malloc(sizeof(struct rnh_snapshot), M_IFSTATE,
						 M_WAITOK | M_ZERO);
	if (s == nullptr)
		return nullptr;
	s->ns_type = nh->rnh_type;
	s->ns_byte1 = nh->rnh_rptd_type;
	s->ns_af = nh->rnh_af;
	s->ns_byte3 = nh->rnh_pfe;
	s->ns_index = nh->rnh_index;
	s->ns_gen = nh->rnh_gen;
	s->ns_w16 = nh->rnh_val2;
	s->ns_w20 = nh->rnh_val3;
	s->ns_list_val = s->ns_list_sel = 0xffff;
	s->ns_flags = nh->rnh_flags;
	s->ns_w32 = nh->rnh_kflags;
	s->ns_w40 = nh->rnh_val1;
	s->ns_w44 = nh->rnh_uflags;
	if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr)
		s->ns_ifl_index = nh->rnh_iff->iff_ifl->ifl_index;
	else
		s->ns_ifl_index = nh->rnh_ifl_index;
	s->ns_token = nh->rnh_hw_id;
	// The delete names the subtype and an indirect's target kind as the
	// add did: a replica keys its flood and composite entries by them.
	const rnh_t *target = nh->rnh_type == RNH_INDIRECT
				      ? (const rnh_t *)nhid_lookup_idx(nh->rnh_subnh_index)
				      : nullptr;
	if (nh->rnh_type == RNH_FLOOD)
		s->ns_subtype = ((const struct rnh_flood *)nh)->flood_type;
	else if (nh->rnh_type == RNH_COMPOSITE)
		s->ns_subtype = rnh_comp_get_nhsubtype(nh);
	else if (target != nullptr && target->rnh_type == RNH_COMPOSITE)
		s->ns_subtype = rnh_comp_get_nhsubtype(target);
	if (target != nullptr)
		s->ns_target_kind = (uint8_t)rnh_get_backup_rnh_type(nullptr, target, 0);
	snap_kind(s, nh);
	const struct sockaddr *a = nh->rnh_addr;
	if (a != nullptr && a->sa_len != 0) {
		if (a->sa_len <= RNH_SNAP_ADDR) {
			memcpy(s->ns_addr, a, a->sa_len);
		} else {
			s->ns_long_addr = (struct sockaddr *)malloc(a->sa_len, M_IFSTATE, M_WAITOK);
			if (s->ns_long_addr != nullptr)
				memcpy(s->ns_long_addr, a, a->sa_len);
		}
	}
	return s;
}

} // namespace

extern "C" {

// A multirt's list value and member indexes, kept so the free can give
// them back once every client has read the delete.
void rts_mnh_copy_del_ident(struct rnh_snapshot *s, const rnh_t *nh)
{
	const auto *m = (const struct mnh *)nh;
	s->ns_list_val = s->ns_list_sel = RNH_SNAP_NO_LIST;
	if (shared_list(m->mnh_iflt)) {
		s->ns_list_val = m->mnh_iflt->ifle_index;
		s->ns_list_sel = 0;
	}
	uint32_t n = m->mnh_num_children < RNH_SNAP_MEMBERS ? m->mnh_num_children
							     : RNH_SNAP_MEMBERS;
	for (uint32_t i = 0; i < n; i++)
		s->ns_kind.members.ids[i] =
		    m->mnh_children[i] != nullptr ? m->mnh_children[i]->rnh_index : 0;
	s->ns_kind.members.count = n;
}

// A multicast composite keeps its mark and a copy of its member indexes;
// without memory for the copy it is simply absent.
void rts_cnh_copy_del_ident(struct rnh_snapshot *s, const rnh_t *nh)
{
	if (rnh_comp_get_func(nh) != RNH_COMP_MCAST_MARK)
		return;
	s->ns_kind.comp.mark = RNH_COMP_MCAST_MARK;
	const struct rnh_comp_ids *l = rnh_comp_get_nh_list(nh);
	if (l == nullptr || l->num == 0 || l->ids == nullptr)
		return;
	uint32_t n = l->num < RNH_SNAP_MEMBERS ? l->num : RNH_SNAP_MEMBERS;
	auto *c = (struct rnh_snap_ids *)malloc(sizeof(struct rnh_snap_ids) + n * 4u, M_RTNEXTHOP,
						 M_NOWAIT);
	if (c == nullptr)
		return;
	c->si_count = n;
	c->si_ids = c->si_id;
	memcpy(c->si_id, l->ids, n * 4u);
	s->ns_kind.comp.ids = c;
}

void rts_mnh_ifstate_free(struct rnh_snapshot *s)
{
	for (uint32_t i = 0; i < s->ns_kind.members.count; i++)
		if (s->ns_kind.members.ids[i] != 0)
			member_index_release(s->ns_kind.members.ids[i]);
	if (s->ns_list_val == RNH_SNAP_NO_LIST)
		return;
	uint16_t tbl = s->ns_af != AF_INET ? 2 : (s->ns_w44 & MNH_UF_L2) ? 5 : 0;
	list_index_release(s->ns_list_val, tbl);
}

uint32_t rts_rnh_comp_delmlen(const struct rnh_snapshot *);

// A next hop's delete: the composite form for a composite, else 448.
uint32_t rts_rnhdelmlen(const struct rnh_snapshot *s)
{
	return s->ns_type == RNH_COMPOSITE ? rts_rnh_comp_delmlen(s) : RNH_DELMSG_LEN;
}

// The delete message of a next hop, from its snapshot alone; the address
// block takes its length from the address.
int rts_rnhdelmput(const struct rnh_snapshot *s, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (rnh_msg *)rts_delmsg_alloc(sizeof(rnh_msg), 109, 10, RNH_DELMSG_LEN, &c);
	if (b == nullptr)
		return ENOBUFS;
	b->rnhm_nh_index.index = s->ns_index;
	b->rnhm_ifl_index.index = s->ns_ifl_index;
	b->rnhm_af = s->ns_af;
	b->rnhm_type = s->ns_type;
	b->rnhm_flags = s->ns_flags;
	b->rnhm_target_type = s->ns_target_kind;
	b->rnhm_byte15 = s->ns_byte3;
	b->rnhm_subtype = s->ns_subtype;
	b->rnhm_has_tlvs = 1;
	b->rnhm_flags2 = s->ns_w32;
	b->rnhm_index29.index = s->ns_w16;
	b->rnhm_index32.index = s->ns_w20;
	b->rnhm_word34 = s->ns_w44;
	int err = 0;
	if (const struct sockaddr *a = snap_addr(s)) {
		auto *g = (sockaddr_idl *)rts_idl_alloc(sizeof(sockaddr_idl), &c);
		auto *copy = (uint8_t *)rts_idl_alloc(((uint32_t)a->sa_len + 3) & ~3u, &c);
		if (g == nullptr || copy == nullptr) {
			err = ENOMEM;
		} else {
			memset(g, 0, sizeof(*g));
			memset(copy, 0, ((uint32_t)a->sa_len + 3) & ~3u);
			memcpy(copy, a, a->sa_len);
			g->sa = (struct sockaddr *)copy;
			b->rnhm_gateways = {g, 1};
		}
	}
	if (err == 0) {
		auto *info = (rts_msg_info *)rts_idl_alloc(sizeof(rts_msg_info), &c);
		if (info == nullptr) {
			err = ENOMEM;
		} else {
			memset(info, 0, sizeof(*info));
			info->code = 0x200000c;
			memcpy(info->body.raw, &s->ns_gen, 4);
			err = rtsm_info_add(&b->rnhm_hdr, info, &c);
		}
	}
	if (err != 0) {
		rtsm_mbuf_free(c);
		return err;
	}
	rtsm_list_append(chain, c);
	return 0;
}

uint32_t rts_rnh_comp_delmlen(const struct rnh_snapshot *)
{
	return sizeof(rnhc_msg);
}

// A composite next hop's delete in the 80-byte composite form, from its
// snapshot alone.
int rts_rnh_comp_delmput(const struct rnh_snapshot *s, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (rnhc_msg *)rts_delmsg_alloc(sizeof(rnhc_msg), 99, 83, rts_rnh_comp_delmlen(s),
					       &c);
	if (b == nullptr)
		return ENOBUFS;
	b->rnhc_byte3 = s->ns_flags;
	b->rnhc_word4 = s->ns_w32;
	b->rnhc_index6.index = s->ns_index;
	b->rnhc_byte7 = s->ns_af;
	b->rnhc_word11 = s->ns_w40;
	b->rnhc_byte12 = s->ns_subtype;
	b->rnhc_byte14 = s->ns_byte3;
	rtsm_list_append(chain, c);
	return 0;
}

extern "C" int rts_nhc_mput(int op, uint32_t seq, uint32_t sender, const rnh_t *nh, void *,
			    struct mbuf **list) __attribute__((weak));

static int rts_rnhasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	const struct rnh_snapshot *s = rec_of(IFS_FROM_INFO(info))->rn_snap;
	auto del = [s](routecb_t *, struct mbuf **c) {
		if (s == nullptr)
			return -1;
		return s->ns_type == RNH_COMPOSITE ? rts_rnh_comp_delmput(s, c) : rts_rnhdelmput(s, c);
	};
	auto live = [op, slot](routecb_t *, struct mbuf **c) {
		rnh_t *nh = nh_of_slot(slot);
		if (nh == nullptr)
			return EINVAL;
		// Composite next hops come with their own builder.
		if (nh->rnh_type == RNH_COMPOSITE)
			return rts_nhc_mput != nullptr ? rts_nhc_mput(op, 0, 0, nh, nullptr, c) : -1;
		return rts_rnhmputgeneric(op, 0, nh, 0, c);
	};
	return rts_ifs_asyncmsg(op, info, owner, del, live);
}

#define RNH_INFO_LEN 48
#define RNH_INFO_MEMBERS_LEN (RNH_INFO_LEN + 4 * RNH_SNAP_MEMBERS + 4)

// Multirt and composite next hops carry member indexes after the common
// part of the info block.
static bool info_has_members(int type)
{
	return type == RNH_MULTIRT || type == RNH_COMPOSITE;
}

static void info_members(uint8_t *b, const uint32_t *ids, uint32_t n)
{
	if (n > RNH_SNAP_MEMBERS)
		n = RNH_SNAP_MEMBERS;
	if (ids != nullptr)
		memcpy(b + RNH_INFO_LEN, ids, n * 4u);
	else
		n = 0;
	memcpy(b + RNH_INFO_LEN + 4 * RNH_SNAP_MEMBERS, &n, 4);
}

static void info_live_members(uint8_t *b, const rnh_t *nh)
{
	if (nh->rnh_type == RNH_MULTIRT) {
		const auto *m = (const struct mnh *)nh;
		uint32_t ids[RNH_SNAP_MEMBERS] = {};
		uint32_t n = m->mnh_num_children < RNH_SNAP_MEMBERS ? m->mnh_num_children
								     : RNH_SNAP_MEMBERS;
		for (uint32_t i = 0; i < n; i++)
			ids[i] = m->mnh_children[i] != nullptr ? m->mnh_children[i]->rnh_index : 0;
		info_members(b, ids, n);
	} else if (rnh_comp_get_func(nh) == RNH_COMP_MCAST_MARK) {
		const struct rnh_comp_ids *l = rnh_comp_get_nh_list(nh);
		if (l != nullptr)
			info_members(b, l->ids, l->num);
	}
}

static void info_snap_members(uint8_t *b, const struct rnh_snapshot *s)
{
	if (s->ns_type == RNH_MULTIRT)
		info_members(b, s->ns_kind.members.ids, s->ns_kind.members.count);
	else if (s->ns_kind.comp.mark == RNH_COMP_MCAST_MARK && s->ns_kind.comp.ids != nullptr)
		info_members(b, s->ns_kind.comp.ids->si_ids, s->ns_kind.comp.ids->si_count);
}

// The info block, from the live next hop or the snapshot: 48 bytes, 308
// with the member indexes of a multirt or composite.
static int rts_rnh_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	struct rts_rnh_ifstate *r = rec_of(IFS_FROM_INFO(info));
	rnh_t *nh = nh_of_slot(slot);
	const struct rnh_snapshot *s = nh == nullptr ? r->rn_snap : nullptr;
	int type = nh != nullptr ? nh->rnh_type : s != nullptr ? s->ns_type : 0;
	int len = info_has_members(type) ? RNH_INFO_MEMBERS_LEN : RNH_INFO_LEN;
	if (buf == nullptr)
		return len;
	auto *b = (uint8_t *)buf;
	memset(b, 0, (size_t)len);
	uint32_t w;
	if (nh != nullptr) {
		// The words a snapshot would keep, as the deleted form gives them.
		b[0] = nh->rnh_type;
		b[1] = nh->rnh_rptd_type;
		b[2] = nh->rnh_af;
		b[3] = nh->rnh_flags;
		memcpy(b + 4, &nh->rnh_kflags, 4);
		memcpy(b + 8, &nh->rnh_index, 4);
		uint64_t p = rnh_get_pattern_from_idx(nh->rnh_adders_idx);
		memcpy(b + 16, &p, 8);
		memcpy(b + 24, &nh->rnh_val1, 4);
		w = nh->rnh_ifl_index;
		memcpy(b + 32, &w, 4);
		b[36] = nh->rnh_pfe;
		memcpy(b + 44, &nh->rnh_uflags, 4);
		if (len != RNH_INFO_LEN)
			info_live_members(b, nh);
	} else if (s != nullptr) {
		b[0] = s->ns_type;
		b[1] = s->ns_byte1;
		b[2] = s->ns_af;
		b[3] = s->ns_flags;
		memcpy(b + 4, &s->ns_w32, 4);
		memcpy(b + 8, &s->ns_index, 4);
		memcpy(b + 24, &s->ns_w40, 4);
		b[36] = s->ns_byte3;
		memcpy(b + 44, &s->ns_w44, 4);
		if (len != RNH_INFO_LEN)
			info_snap_members(b, s);
	}
	return len;
}

static void *rts_rnh_get_handle(struct ifstate *ifs, int kind)
{
	struct rts_rnh_ifstate *r = rec_of(ifs);
	return rts_ifs_subs_handle(kind, r->rn_subs_list, &r->rn_subs_map);
}

static void rts_rnh_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	uint8_t b[RNH_INFO_MEMBERS_LEN];
	rts_rnh_ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), b);
	uint32_t idx;
	memcpy(&idx, b + 8, 4);
	snprintf(buf, (size_t)size, "%s  NHOP: af %d idx %u type %d\n", tag, b[2], idx, b[0]);
}

static void *rts_rnh_filter_object(struct ifstate *ifs, int *kind)
{
	*kind = 6;
	return nh_of_slot(ifs->rts_ifs_ptr);
}

// A snapshot's memory: its blocks and itself.
static void snap_drop(struct rnh_snapshot *s)
{
	if (s == nullptr)
		return;
	if (s->ns_type == RNH_COMPOSITE && s->ns_kind.comp.mark == RNH_COMP_MCAST_MARK)
		free(s->ns_kind.comp.ids, M_RTNEXTHOP);
	free(s->ns_long_addr, M_IFSTATE);
	free(s, M_IFSTATE);
}

static void rnh_record_free(struct rts_rnh_ifstate *r)
{
	rts_rnh_resolve_list_free(&r->rn_ifs);
	rts_rnh_replace_entry_free(&r->rn_ifs);
	snap_drop(r->rn_snap);
	ifs_map_free(&r->rn_subs_map, RTS_IFSTATE_RNH);
	free(r, M_IFSTATE);
}

// What a gone next hop of each kind still holds goes with its record.
static void snap_kind_free(struct rnh_snapshot *s)
{
	switch (s->ns_type) {
	case RNH_UNILIST:
		if (s->ns_kind.container != nullptr && rnhlist_rm_node_and_free != nullptr)
			rnhlist_rm_node_and_free(s->ns_kind.container);
		break;
	case RNH_INDEXED:
		if (s->ns_kind.container != nullptr && rnhidxd_rm_node_and_free != nullptr)
			rnhidxd_rm_node_and_free(s->ns_kind.container);
		break;
	case RNH_MULTIRT:
		rts_mnh_ifstate_free(s);
		break;
	case RNH_IFLIST:
		if (s->ns_list_sel != RNH_SNAP_NO_LIST)
			list_index_release(s->ns_list_val, s->ns_list_sel);
		break;
	default:
		break;
	}
}

// The index stays taken until every client has seen the delete: now.
static void rts_rnh_ifstate_free(struct ifstate *ifs)
{
	if (ifs->rts_ifs_ptr != nullptr)
		return;
	struct rts_rnh_ifstate *r = rec_of(ifs);
	if (struct rnh_snapshot *s = r->rn_snap) {
		if (s->ns_index != 0 && rnhtable != nullptr)
			nhid_remove_idx(s->ns_index);
		// The platform's token of the next hop goes with its index.
		struct wek_props_t *p = wek != nullptr ? wek->wek_props : nullptr;
		if (s->ns_token != 0 && p != nullptr && p->token_destroy != nullptr)
			if (int e = p->token_destroy(&s->ns_token, s->ns_index))
				kern_log(LOG_ERR, "%s: wek_token_destroy failed: %d\n",
					 "rts_rnh_ifstate_free", e);
		snap_kind_free(s);
	}
	rnh_record_free(r);
}

const struct ifstate_methods rts_rnh_methods = {
    rts_rnhasyncmsg, rts_rnh_ifstate_depend, nullptr, rts_rnh_ifstate_free, rts_rnh_ifstate_info,
    nullptr,         rts_rnh_get_handle, rts_rnh_log, rts_rnh_filter_object};

int rts_rnh_ifstate_kind(struct ifstate *ifs)
{
	if (rnh_t *nh = nh_of_slot(ifs->rts_ifs_ptr))
		return nh->rnh_type;
	struct rts_rnh_ifstate *r = rec_of(ifs);
	return r->rn_snap != nullptr ? r->rn_snap->ns_type : 0;
}

int rts_rnh_ifstate_attach(struct rnh *nh)
{
	if (nh->rnh_ifstate != nullptr) {
		// A re-attached next hop keeps its record, queued again as an add.
		rts_ifstate_selective_add_with_mode(nh->rnh_ifstate, RTS_IFSTATE_RNH,
						    &nh->rnh_ifstate, nullptr,
						    ifstate_all_clients_mask, 0, 0, 0);
		return 0;
	}
	if (rts_ifstate_registry == nullptr)
		return 0;   // the library has not started
	uint16_t f = 0;
	set_scope_and_vksid_from_rnh(nh, &f, nullptr);
	auto *r = (struct rts_rnh_ifstate *)malloc(sizeof(struct rts_rnh_ifstate), M_IFSTATE,
						   M_WAITOK | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	if (!ifs_type_inline(RTS_IFSTATE_RNH) && ifs_map_alloc(&r->rn_subs_map, RTS_IFSTATE_RNH)) {
		free(r, M_IFSTATE);
		return ENOMEM;
	}
	rts_ifs_stamp(&r->rn_ifs);
	int e = rts_ifstate_new(&r->rn_ifs, RTS_IFSTATE_RNH, &nh->rnh_ifstate, nullptr, f, 0);
	if (e != 0)
		rnh_record_free(r);
	return e;
}

int rts_rnh_ifstate_change(struct rnh *nh)
{
	if (nh->rnh_ifstate == nullptr)
		return ENOENT;
	rts_ifs_stamp(nh->rnh_ifstate);
	return rts_ifstate_chg(nh->rnh_ifstate, nullptr, 0);
}

// One client type hears of a change: type 1 only of next hops without
// flag 0x8, type 2 only of those without 0x40.
int rts_rnh_ifstate_change_for_type(struct rnh *nh, int type)
{
	if (nh->rnh_ifstate == nullptr)
		return ENOENT;
	if (type < 0 || type >= 32)
		return EINVAL;
	if ((type == 1 && (nh->rnh_flags & 0x8)) || (type == 2 && (nh->rnh_flags & 0x40)))
		return 0;
	return rts_ifstate_selective_chg(nh->rnh_ifstate, nullptr, 1u << type, 0,
					 RTS_IFSTATE_RNH);
}

void rts_rnh_ifstate_detach(struct rnh *nh)
{
	struct ifstate *ifs = nh->rnh_ifstate;
	if (ifs == nullptr)
		return;
	rts_ifs_ack_clear(ifs);
	rec_of(ifs)->rn_snap = snap_take(nh);
	rts_ifs_stamp(ifs);
	rts_rnh_resolve_list_free(ifs);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

} // extern "C"

extern "C" struct rnh_snapshot *rts_rnh_ifstate_snapshot(struct ifstate *ifs)
{
	return ifs != nullptr && ifs->rts_ifs_type == RTS_IFSTATE_RNH ? rec_of(ifs)->rn_snap
								       : nullptr;
}

// --- Resolve and replace entries, acknowledgements --------------------------------------

namespace {

// The clients a resolve or replace entry is for: one, or every client of
// types 2 and 3 that hears next hops.
int client_set(ifs_client_map *map, struct ifstate_client *cl)
{
	memset(map, 0, sizeof(*map));
	if (ifs_map_alloc(map, RTS_IFSTATE_RNH) != 0)
		return ENOMEM;
	if (cl != nullptr)
		ifs_map_set(map, RTS_IFSTATE_RNH, cl->rts_ifcl_num);
	else
		rts_ifstate_interest_mask(RTS_IFSTATE_RNH, 12, map);
	return 0;
}

void map_or(ifs_client_map *to, const ifs_client_map *from)
{
	for (uint32_t i = 0; i < (uint32_t)ifs_max_clients; i++)
		if (ifs_map_test(from, RTS_IFSTATE_RNH, i))
			ifs_map_set(to, RTS_IFSTATE_RNH, i);
}

int index_ok(uint32_t index)
{
	return index != 0 && rnhtable != nullptr && nhid_lookup_idx(index) != nullptr;
}

} // namespace

extern "C" {

struct rts_ifs_resolve_stats rts_ifs_resolve_stats;

int rts_rnh_resolve_ifstate_attach(const struct rtentry *rt, struct rnh *nh, uint32_t index,
				   struct ifstate_client *cl)
{
	if (!index_ok(index) || nh == nullptr || nh->rnh_ifstate == nullptr)
		return EINVAL;
	struct rts_rnh_ifstate *r = rec_of(nh->rnh_ifstate);
	ifs_client_map set;
	if (client_set(&set, cl) != 0)
		return ENOMEM;
	uint32_t bytes = (rt->rt_plen + 7u) / 8u;
	for (struct rts_rnh_resolve *e = r->rn_resolve_list; e != nullptr; e = e->rr_next) {
		if (e->rr_index == index && e->rr_plen == rt->rt_plen &&
		    bcmp(e->rr_prefix, rt->rt_prefix, bytes) == 0) {
			map_or(&e->rr_clients, &set);
			ifs_map_free(&set, RTS_IFSTATE_RNH);
			return 0;
		}
	}
	auto *e = (struct rts_rnh_resolve *)malloc(sizeof(struct rts_rnh_resolve) + bytes,
						   M_IFSTATE, M_NOWAIT | M_ZERO);
	if (e == nullptr) {
		ifs_map_free(&set, RTS_IFSTATE_RNH);
		return ENOMEM;
	}
	e->rr_index = index;
	e->rr_clients = set;
	e->rr_plen = rt->rt_plen;
	memcpy(e->rr_prefix, rt->rt_prefix, bytes);
	e->rr_next = r->rn_resolve_list;
	if (e->rr_next != nullptr)
		e->rr_next->rr_prevp = &e->rr_next;
	e->rr_prevp = &r->rn_resolve_list;
	r->rn_resolve_list = e;
	rts_ifs_resolve_stats.rs_entries++;
	return 0;
}

void rts_rnh_resolve_ident_free(struct rts_rnh_resolve *e)
{
	if (e->rr_prevp != nullptr)
		*e->rr_prevp = e->rr_next;
	if (e->rr_next != nullptr)
		e->rr_next->rr_prevp = e->rr_prevp;
	ifs_map_free(&e->rr_clients, RTS_IFSTATE_RNH);
	free(e, M_IFSTATE);
	rts_ifs_resolve_stats.rs_entries--;
}

void rts_rnh_resolve_list_free(struct ifstate *ifs)
{
	struct rts_rnh_ifstate *r = rec_of(ifs);
	while (r->rn_resolve_list != nullptr)
		rts_rnh_resolve_ident_free(r->rn_resolve_list);
}

struct rts_rnh_resolve *rts_rnh_resolve_list(struct ifstate *ifs)
{
	return rec_of(ifs)->rn_resolve_list;
}

int rts_rnh_replace_ifstate_attach(struct rnh *nh, uint32_t index)
{
	if (!index_ok(index) || nh == nullptr || nh->rnh_ifstate == nullptr)
		return EINVAL;
	struct rts_rnh_ifstate *r = rec_of(nh->rnh_ifstate);
	ifs_client_map set;
	if (client_set(&set, nullptr) != 0)
		return ENOMEM;
	if (r->rn_replace != nullptr && r->rn_replace->rp_index == index) {
		map_or(&r->rn_replace->rp_clients, &set);
		ifs_map_free(&set, RTS_IFSTATE_RNH);
		return 0;
	}
	rts_rnh_replace_entry_free(nh->rnh_ifstate);
	auto *e = (struct rts_rnh_replace *)malloc(sizeof(struct rts_rnh_replace), M_IFSTATE,
						   M_NOWAIT | M_ZERO);
	if (e == nullptr) {
		ifs_map_free(&set, RTS_IFSTATE_RNH);
		return ENOMEM;
	}
	e->rp_index = index;
	e->rp_clients = set;
	r->rn_replace = e;
	return 0;
}

void rts_rnh_replace_entry_free(struct ifstate *ifs)
{
	struct rts_rnh_ifstate *r = rec_of(ifs);
	if (r->rn_replace == nullptr)
		return;
	ifs_map_free(&r->rn_replace->rp_clients, RTS_IFSTATE_RNH);
	free(r->rn_replace, M_IFSTATE);
	r->rn_replace = nullptr;
}

struct rts_rnh_replace *rts_rnh_replace_entry(struct ifstate *ifs)
{
	return rec_of(ifs)->rn_replace;
}

// A client acknowledged a next hop's record: the platform hears of it.
void rts_rnh_ifstate_process_ack(struct ifstate *ifs)
{
	rnh_t *nh = nh_of_slot(ifs->rts_ifs_ptr);
	if (nh != nullptr && hw_token_procs != nullptr && hw_token_procs->ack != nullptr)
		hw_token_procs->ack(nh);
}

struct ackmem_entry *ackmem_update(struct ackmem_entry *e)
{
	if (e != nullptr)
		e->ae_pending = 0;
	return e;
}

} // extern "C"
