// Service next hops: the family's next-hop hook makes the members on the
// service interfaces, a unilist joins several of them, and the identity
// (kind, sub-kind, family, name, block) keys a tree so an equal request
// finds the first one.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/nexthop/rnh_service.h"
#include "net/route/rt_table.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

struct patricia_root rnh_service_root;

namespace {

bool root_ready;
// Every member still on its service interface's list, newest first.
struct rnh_service_link *members_linked;
constexpr uint16_t KEY_BYTES = sizeof(struct rnh_service_id);
const char fn_req[] = "rnh_service_request";

struct rnh_service *as_service(rnh_t *nh)
{
	return (struct rnh_service *)nh;
}

struct rnh_service *from_node(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct rnh_service, rsv_node, n) : nullptr;
}

void make_id(struct rnh_service_id *id, const char *name, uint8_t kind, uint8_t subkind,
	     uint8_t af, uint8_t block_flag, const uint8_t *block)
{
	memset(id, 0, sizeof *id);
	id->si_kind = kind;
	id->si_subkind = subkind;
	id->si_af = af;
	strncpy(id->si_name, name, sizeof id->si_name);
	id->si_block_flag = block_flag;
	if (block_flag != 0 && block != nullptr)
		memcpy(id->si_block, block, sizeof id->si_block);
}

void ensure_root()
{
	if (!root_ready) {
		patricia_root_init(&rnh_service_root, 0, KEY_BYTES, 0);
		root_ready = true;
	}
}

void drop(rnh_t *nh)
{
	if (nh != nullptr) {
		rnh_ref(nh);
		rnh_unref(nh);
	}
}

bool is_dead_slot(const struct rnh_service_req *q, uint32_t i)
{
	return IS_REPLICATED() && q->sr_ifl_index[i] == null_ifl_idx;
}

// The member of slot i, made by the family of its service interface
// (found in *svc_iff).
int make_member(const struct rnh_service_req *q, uint32_t i, uint8_t af, uint16_t table_id,
		uint8_t kind, rnh_t **out, iff_t **svc_iff)
{
	*out = nullptr;
	uint32_t ifl = q->sr_ifl_index[i], index = q->sr_nh_index[i];
	if (is_dead_slot(q, i))
		return rnh_alloc_dead_nexthop(rt_table_get(af, table_id), index, out);
	if (af < 1 || af > 75 || af >= IF_AF_MAX || iftable[af] == nullptr)
		return ENOENT;
	auto *iff = (iff_t *)itable32_lookup(iftable[af], ifl);
	if (iff == nullptr)
		return ENOENT;
	*svc_iff = iff;
	if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
		return EOPNOTSUPP;
	int e = iff->iff_procs->nhrequest(nullptr, iff, RNH_UNICAST, 0, 0, nullptr, index, ifl, kind,
					  (void *)q, nullptr, out);
	if (e == 0 && *out == nullptr)
		e = ENOENT;
	return e;
}

int members_list(const struct rnh_service_req *q, rnh_t **members, uint32_t n, uint8_t af,
		 uint16_t table_id, rnh_t **out)
{
	auto *descs =
	    (struct rnh_nh_desc *)malloc(n * sizeof(struct rnh_nh_desc), M_TEMP, M_NOWAIT | M_ZERO);
	if (descs == nullptr)
		return ENOMEM;
	for (uint32_t i = 0; i < n; i++) {
		struct rnh_nh_desc &d = descs[i];
		d.nd_len = RNH_NH_DESC_LEN;
		d.nd_type = RNH_UNICAST;
		d.nd_flags = members[i]->rnh_flags;
		d.nd_ifl_index = q->sr_ifl_index[i];
		d.nd_nh_index = members[i]->rnh_index;
		d.nd_addi_index = members[i]->rnh_subnh_index;
		d.nd_detail_word = members[i]->rnh_hw_id;
	}
	int e = rnhlist_request(nullptr, RNH_UNILIST, (uint16_t)(n * RNH_NH_DESC_LEN), descs,
				q->sr_list_index, af, table_id, out, 0, 0, 0, 0);
	free(descs, M_TEMP);
	if (e == 0 && *out == nullptr)
		e = ENOENT;
	return e;
}

void unlink_member(struct rnh_service_link *l)
{
	if (l->sl_prev != nullptr)
		l->sl_prev->sl_next = l->sl_next;
	else if (members_linked == l)
		members_linked = l->sl_next;
	if (l->sl_next != nullptr)
		l->sl_next->sl_prev = l->sl_prev;
	l->sl_next = l->sl_prev = nullptr;
}

bool is_linked(const struct rnh_service_link *l)
{
	return l->sl_prev != nullptr || members_linked == l;
}

void free_links(struct rnh_service *s)
{
	for (struct rnh_service_link *&l : s->rsv_links) {
		if (l == nullptr)
			continue;
		if (is_linked(l))
			unlink_member(l);
		free(l, M_RTNEXTHOP);
		l = nullptr;
	}
}

// A link record for every member but the dead ones (which have no
// service interface).
int alloc_links(struct rnh_service *s, const struct rnh_service_req *q)
{
	for (uint32_t i = 0; i < s->rsv_count; i++) {
		if (is_dead_slot(q, i))
			continue;
		s->rsv_links[i] = (struct rnh_service_link *)malloc(
		    sizeof(struct rnh_service_link), M_RTNEXTHOP, M_NOWAIT | M_ZERO);
		if (s->rsv_links[i] == nullptr)
			return ENOMEM;
	}
	return 0;
}

// Members point back at the service next hop's words and blocks and join
// the list of the service interface.
void link_members(struct rnh_service *s, iff_t *svc_iff)
{
	for (uint32_t i = 0; i < s->rsv_count; i++) {
		struct rnh_service_link *l = s->rsv_links[i];
		if (l == nullptr)
			continue;
		l->sl_word_a = &s->rsv_word_a;
		l->sl_word_b = &s->rsv_word_b;
		l->sl_iff = svc_iff;
		l->sl_block_flag = &s->rsv_id.si_block_flag;
		l->sl_block2 = s->rsv_block2;
		l->sl_member = s->rsv_members[i];
		l->sl_next = members_linked;
		if (members_linked != nullptr)
			members_linked->sl_prev = l;
		members_linked = l;
	}
}

void set_fields(struct rnh_service *s, const struct rnh_service_req *q, uint8_t af,
		uint16_t table_id)
{
	rnh_t *nh = &s->rsv_common;
	make_id(&s->rsv_id, q->sr_name, q->sr_kind, q->sr_subkind, af, q->sr_block_flag,
		q->sr_block);
	s->rsv_cookie = q->sr_cookie;
	s->rsv_word_a = q->sr_word_a;
	s->rsv_word_b = q->sr_word_b;
	memcpy(s->rsv_block2, IS_REPLICATED() ? q->sr_peer_block : q->sr_block,
	       sizeof s->rsv_block2);
	if (q->sr_kind == 3 || q->sr_kind == 5)
		memcpy(s->rsv_kind_vals, q->sr_kind_vals, sizeof s->rsv_kind_vals);
	if (q->sr_kind == 5)
		s->rsv_kind_word = q->sr_kind_word;
	nh->rnh_type = RNH_SERVICE;
	nh->rnh_output = rnh_service_output;
	nh->rnh_free_fn = rnh_service_free;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_table_id = table_id;
	ifl_t *ifl = local_ifl_find(table_id);
	nh->rnh_iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	rtb_t *rtb = nh->rnh_iff != nullptr ? rt_table_get(af, table_id) : nullptr;
	if (rtb == nullptr) {
		kern_log(LOG_ERR, "%s: not able to get local family\n", fn_req);
	} else {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_TABLE_REF;
	}
}

int create(const struct rnh_service_req *q, uint32_t index, uint8_t af, uint16_t table_id,
	   uint8_t kind, rnh_t **out)
{
	if (q->sr_count == 0 || q->sr_count > RNH_SERVICE_MAX_MEMBERS)
		return EINVAL;
	rnh_t *nh = rnh_alloc2(sizeof(struct rnh_service), index, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return ENOMEM;
	struct rnh_service *s = as_service(nh);
	uint32_t n = q->sr_count;
	iff_t *svc_iff = nullptr;
	int e = 0;
	for (uint32_t i = 0; i < n && e == 0; i++)
		if ((e = make_member(q, i, af, table_id, kind, &s->rsv_members[i], &svc_iff)) == 0)
			s->rsv_count = i + 1;
	rnh_t *fwd = nullptr;
	if (e == 0)
		e = n > 1 ? members_list(q, s->rsv_members, n, af, table_id, &fwd) : 0;
	if (e == 0)
		e = alloc_links(s, q);
	if (e != 0) {
		free_links(s);
		drop(fwd);
		for (uint32_t i = 0; i < s->rsv_count; i++)
			drop(s->rsv_members[i]);
		rnh_free(nh);
		return e;
	}
	s->rsv_fwd = n > 1 ? fwd : s->rsv_members[0];
	if (wek != nullptr && wek->wek_props != nullptr && wek->wek_props->service_fwd_mark == 1)
		s->rsv_fwd->rnh_fam_flags |= RNH_FAMF_SERVICE_FWD;
	set_fields(s, q, af, table_id);
	link_members(s, svc_iff);
	rnh_ref(s->rsv_fwd);
	if (n > 1)
		for (uint32_t i = 0; i < n; i++)
			rnh_ref(s->rsv_members[i]);
	rnh_ref(nh);
	ensure_root();
	patricia_node_init_length(&s->rsv_node, KEY_BYTES);
	if (!patricia_add(&rnh_service_root, &s->rsv_node))
		panic("%s(): unable to add to tree", fn_req);
	s->rsv_in_tree = 1;
	rnh_attach(nh);
	*out = nh;
	return 0;
}

void leave_tree(struct rnh_service *s, const char *fn)
{
	if (!patricia_delete(&rnh_service_root, &s->rsv_node))
		panic("%s(): not in tree", fn);
	s->rsv_in_tree = 0;
}

int add(const struct rnh_service_req *q, struct rnh_req *r, rnh_t **out)
{
	rnh_t *hit = rnh_service_find(q->sr_name, q->sr_kind, q->sr_subkind, r->rnh_req_af,
				      q->sr_block_flag, q->sr_block);
	if (hit != nullptr) {
		if (!IS_REPLICATED() || hit->rnh_index == r->rnh_req_index) {
			*out = hit;
			return EEXIST;
		}
		// The master's next hop for this identity is another one.
		leave_tree(as_service(hit), fn_req);
	}
	return create(q, r->rnh_req_index, r->rnh_req_af, r->rnh_req_table_id,
		      r->rnh_req_minfo_kind, out);
}

int del(struct rnh_req *r, rnh_t *nh)
{
	static const char fn[] = "rnh_service_delete";
	if (nh == nullptr)
		return ENOENT;
	if (nh->rnh_type != RNH_SERVICE)
		return EINVAL;
	if (nh->rnh_kflags & RNHKF_MEMBER_DELETED) {
		if (!IS_REPLICATED())
			return ENOENT;
		if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
			rnh_noref(nh);
		return 0;
	}
	nh->rnh_kflags |= RNHKF_MEMBER_DELETED;
	if (!root_ready)
		panic("%s(): no tree", fn);
	struct rnh_service *s = as_service(nh);
	const struct rnh_service_id &id = s->rsv_id;
	rnh_t *hit = rnh_service_find(id.si_name, id.si_kind, id.si_subkind, id.si_af,
				      id.si_block_flag, id.si_block);
	if (hit != nullptr && hit->rnh_index == r->rnh_req_index)
		leave_tree(as_service(hit), fn);
	else if (hit == nh)
		leave_tree(s, fn);
	rnh_unref(nh);
	return 0;
}

// The record as it came, never read past its length; a name must end
// within its 65 bytes.
int read_record(const struct rnh_req *r, struct rnh_service_req *q)
{
	if (r->rnh_req_minfo_kind != RNH_SERVICE_INFO_KIND || r->rnh_req_members == nullptr ||
	    r->rnh_req_minfo_len == 0 || r->rnh_req_minfo_len > RNH_SERVICE_REQ_LEN)
		return EINVAL;
	memset(q, 0, sizeof *q);
	memcpy(q, r->rnh_req_members, r->rnh_req_minfo_len);
	if (strnlen(q->sr_name, sizeof q->sr_name) == sizeof q->sr_name)
		return EINVAL;
	return 0;
}

} // namespace

extern "C" {

rnh_t *rnh_service_find(const char *name, uint8_t kind, uint8_t subkind, uint8_t af,
			uint8_t block_flag, const uint8_t *block)
{
	ensure_root();
	struct rnh_service_id id;
	make_id(&id, name, kind, subkind, af, block_flag, block);
	struct rnh_service *s = from_node(patricia_get(&rnh_service_root, KEY_BYTES, &id));
	return s != nullptr ? &s->rsv_common : nullptr;
}

int rnh_service_request(struct rnh_req *r, struct rtb *, rnh_t *nh, rnh_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	if (r->rnh_req_af != 2 && r->rnh_req_af != 28)
		return EOPNOTSUPP;
	uint32_t op = r->rnh_req_op;
	if (op == RNH_REQ_DELETE)
		return del(r, nh);
	if (op != RNH_REQ_ADD && op != RNH_REQ_GET)
		return EOPNOTSUPP;
	struct rnh_service_req q;
	if (int e = read_record(r, &q))
		return e;
	if (out == nullptr)
		return EINVAL;
	if (op == RNH_REQ_ADD)
		return add(&q, r, out);
	*out = rnh_service_find(q.sr_name, q.sr_kind, q.sr_subkind, r->rnh_req_af,
				q.sr_block_flag, q.sr_block);
	return *out != nullptr ? 0 : ENOENT;
}

int rnh_service_output(rnh_t *nh, struct mbuf *m, int flags)
{
	rnh_t *fwd = as_service(nh)->rsv_fwd;
	if (fwd == nullptr || fwd->rnh_output == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	rnh_count_packet(nh, (m->m_flags & M_PKTHDR) ? (uint32_t)m->m_pkthdr.len
						      : (uint32_t)m->m_len);
	return fwd->rnh_output(fwd, m, flags);
}

void rnh_service_get_cookie_info(rnh_t *nh, struct rnh_service_cookie_info *out)
{
	if (!root_ready || out == nullptr)
		return;
	memset(out, 0, sizeof *out);
	for (struct patnode *n = patricia_find_next(&rnh_service_root, nullptr); n != nullptr;
	     n = patricia_find_next(&rnh_service_root, n)) {
		struct rnh_service *s = from_node(n);
		bool hit = s->rsv_fwd == nh;
		for (uint32_t i = 0; !hit && nh != nullptr && s->rsv_count > 1 && i < s->rsv_count; i++)
			hit = s->rsv_members[i] == nh;
		if (!hit)
			continue;
		out->ci_cookie = s->rsv_cookie;
		out->ci_kind = s->rsv_id.si_kind;
		out->ci_subkind = s->rsv_id.si_subkind;
		if (out->ci_kind == 3 || out->ci_kind == 5)
			out->ci_kind_vals = s->rsv_kind_vals;
		return;
	}
}

void rtnh_service_nh_walk(void (*fn)(rnh_t *nh, void *arg), void *arg)
{
	if (!root_ready)
		return;
	struct patnode *n = patricia_find_next(&rnh_service_root, nullptr);
	while (n != nullptr) {
		struct patnode *next = patricia_find_next(&rnh_service_root, n);
		fn(&from_node(n)->rsv_common, arg);
		n = next;
	}
}

void rnh_service_free(rnh_t *nh)
{
	struct rnh_service *s = as_service(nh);
	if (s->rsv_in_tree)
		leave_tree(s, "rnh_service_free");
	// Clients hear the service next hop go before the members it names:
	// they are let go after its own detach.
	rnh_t *members[RNH_SERVICE_MAX_MEMBERS];
	uint32_t count = s->rsv_count > 1 ? s->rsv_count : 0;
	if (count > RNH_SERVICE_MAX_MEMBERS)
		count = RNH_SERVICE_MAX_MEMBERS;
	for (uint32_t i = 0; i < count; i++)
		members[i] = s->rsv_members[i];
	rnh_t *fwd = s->rsv_fwd;
	s->rsv_fwd = nullptr;
	s->rsv_count = 0;
	free_links(s);
	rnh_detach(nh);
	for (uint32_t i = 0; i < count; i++)
		rnh_unref(members[i]);
	if (fwd != nullptr)
		rnh_unref(fwd);
}

void rnh_service_detach(void *object)
{
	if (object == nullptr)
		return;
	struct rnh_service_link *l = members_linked;
	while (l != nullptr) {
		struct rnh_service_link *next = l->sl_next;
		if (l->sl_iff == object) {
			unlink_member(l);
			l->sl_iff = nullptr;
			// A member two service next hops share is detached once.
			if (l->sl_member->rnh_flags != RNHF_DEAD)
				rnh_detach(l->sl_member);
		}
		l = next;
	}
}

struct rnh_service_link *rnh_service_member_link(const rnh_t *member)
{
	for (struct rnh_service_link *l = members_linked; l != nullptr; l = l->sl_next)
		if (l->sl_member == member)
			return l;
	return nullptr;
}

} // extern "C"
