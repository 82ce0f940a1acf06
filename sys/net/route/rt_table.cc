// Route tables: the family registries, table requests with their checks
// and undo, the name index that gives a name one id in every family,
// interface bindings, deferred freeing, table events and table TLVs.

#include "net/route/route.h"
#include "net/route/rt_table.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RTABLE, "rtable", "route tables");

extern "C" {
ift rt_table_list[RT_AF_MAX];
struct rt_table_ops_t rt_table_ops[RT_AF_MAX];
void *rt_table_stats[RT_AF_MAX];
struct itable32 *rt_table_if[RT_AF_MAX];
struct patricia_root rt_table_name_roots[RT_AF_MAX];
uint32_t rt_table_seqno[RT_AF_MAX];
}

// The text of the errnos these paths meet, for their log lines.
static const char *errtext(int e)
{
	switch (e) {
	case ENOENT: return "No such file or directory";
	case ENOMEM: return "Cannot allocate memory";
	case EBUSY: return "Device busy";
	case EEXIST: return "File exists";
	case EINVAL: return "Invalid argument";
	case EISCONN: return "Socket is already connected";
	case EAFNOSUPPORT: return "Address family not supported by protocol family";
	default: return "Unknown error";
	}
}

namespace {

// One name's id, shared by every family's table of that name.
struct rt_nameidx {
	struct patnode rn_node;
	char rn_name[RTB_NAMELEN];
	uint16_t rn_index;
	uint32_t rn_refcnt;
};

struct patricia_root rt_table_nameidx_tree;
ift rt_table_nameidx_list;
bool nameidx_ready;
bool name_roots_ready[RT_AF_MAX];
struct rt_nameidx reserved_dummy;

constexpr size_t RTB_KEY_OFFSET = offsetof(rtb_t, rtb_name) - sizeof(struct patnode);
static_assert(offsetof(rtb_t, rtb_node) == 0);

bool af_ok(int af)
{
	return af >= 1 && af < RT_AF_MAX;
}

void ift_free_levels(ift *t)
{
	for (uint32_t **&l2 : t->level1) {
		if (l2 == nullptr)
			continue;
		for (int b = 0; b < ITABLE16_L2; b++)
			free(l2[b], M_ITABLE16);
		free(l2, M_ITABLE16);
		l2 = nullptr;
	}
	memset(t, 0, sizeof *t);
}

void ext_ranges(ift *t)
{
	struct ift_sizes none = {0, 0, 0};
	ift_init(t, &none);
	if (wek->wek_props->ext_resv_priv_range) {
		ift_set_maxindex(t, RTB_ID_EXT_MAX);
		struct ift_sizes ext = {64, 64, 0};
		(void)ift_add_range(t, RTB_ID_EXT_START, &ext);
	} else {
		ift_set_maxindex(t, RTB_ID_MAX);
	}
}

struct patricia_root *name_root(int af)
{
	if (!name_roots_ready[af]) {
		patricia_root_init(&rt_table_name_roots[af], 0, 0, (uint8_t)RTB_KEY_OFFSET);
		name_roots_ready[af] = true;
	}
	return &rt_table_name_roots[af];
}

rtb_t *node_rtb(struct patnode *n)
{
	return n == nullptr ? nullptr : PATNODE_TO_STRUCT(rtb_t, rtb_node, n);
}

void nameidx_setup()
{
	if (nameidx_ready)
		return;
	patricia_root_init(&rt_table_nameidx_tree, 0, 0, 0);
	ext_ranges(&rt_table_nameidx_list);
	strlcpy(reserved_dummy.rn_name, "dont_use_ggsn_only", sizeof reserved_dummy.rn_name);
	// rt_table_id_set_reserved_range: no name can take a reserved id.
	int n = wek->wek_props->rtb_id_resvd_n;
	for (int i = 1; i < n && i < 5; i++)
		(void)ift_insert(&rt_table_nameidx_list, &reserved_dummy,
				 reserved_route_table_indices[i]);
	nameidx_ready = true;
}

struct rt_nameidx *nameidx_find(const char *name)
{
	nameidx_setup();
	size_t len = strnlen(name, RTB_NAMELEN - 1) + 1;
	struct patnode *n = patricia_get(&rt_table_nameidx_tree, (uint16_t)len, name);
	return n == nullptr ? nullptr : PATNODE_TO_STRUCT(struct rt_nameidx, rn_node, n);
}

bool in_interrupt_or_critical()
{
	struct thread *td = curthread;
	return td == nullptr || td->td_critnest != 0 || td->td_intr_nesting_level != 0;
}

bool exists_in_other_family(uint16_t id, int af)
{
	for (int a = 0; a < RT_AF_MAX; a++)
		if (a != af && ift_lookup(&rt_table_list[a], id) != nullptr)
			return true;
	return false;
}

// The table's ".local." family, then its unit when no other family
// uses the id. Missing ones are broken invariants.
void delete_local(rtb_t *rtb)
{
	static const char fn[] = "rt_table_free";
	ifl_t *ifl = local_ifl_find(rtb->rtb_id);
	if (ifl == nullptr)
		panic("%s(): Could not find local ifl while deleting rtb %s (tid %u)\n", fn,
		      rtb->rtb_name, rtb->rtb_id);
	iff_t *iff = iff_find(ifl, rtb->rtb_af);
	if (iff == nullptr)
		panic("%s(): Could not find local family while deleting rtb %s (tid %u)\n", fn,
		      rtb->rtb_name, rtb->rtb_id);
	if (int e = local_iffconfig(ifl, iff, 3, nullptr, nullptr))
		kern_log(LOG_ERR, "%s(): Could not delete local family (af %u, route-table %u): %s\n",
			 fn, rtb->rtb_af, rtb->rtb_id, errtext(e));
	if (!exists_in_other_family(rtb->rtb_id, rtb->rtb_af)) {
		if (int e = local_iflconfig(&ifd_local, rtb->rtb_id, 3, nullptr, nullptr, 0))
			kern_log(LOG_ERR,
				 "%s(): deletion of unit %u of .local. failed at route-table deletion (%s)\n",
				 fn, rtb->rtb_id, errtext(e));
	}
}

// A table's routes go as it is freed: all but its zero-length permanent
// route, which leaves with the lookup structure.
int rt_table_report_delete(void *arg, rtentry_t *rt)
{
	auto *rtb = (rtb_t *)arg;
	if (rt->rt_plen == 0 && rt->rt_type == RTT_PERM)
		return 0;
	if (rt->rt_type == RTT_PERM && rts_rtlisteners)
		rts_rtreport(rtb, 3, rt, nullptr, nullptr);
	return rt_delete(rtb, rt);
}

int rt_table_report_add(void *arg, rtentry_t *rt)
{
	if (rt->rt_type == RTT_PERM || rt->rt_plen == 0)
		return rts_rtreport((rtb_t *)arg, 1, rt, nullptr, nullptr);
	return 0;
}

void rt_table_free_default(void *, rtentry_t *rt)
{
	rts_rt_ifstate_detach(rt);
	rt_free(rt);
}

// Undoes a router made for a table that failed. The table's local unit
// held it too, and giving that up may have freed it already.
void undo_new_lr(uint8_t id, lr_t *new_lr)
{
	if (lr_find(id) != new_lr || new_lr->lr_references != 0)
		return;
	lr_unlock(id);
	lr_free(new_lr);
}

// Everything a table owns goes, then the table. Undoing an add takes
// the same road; an unannounced table has no record to withdraw.
void teardown(rtb_t *rtb, bool announced, lr_t *new_lr)
{
	if (rnh_t *tnh = rtb->rtb_table_nh) {
		rtb->rtb_table_nh = nullptr;
		if (tnh->rnh_type == RNH_TABLE)
			((struct rnh_table *)tnh)->rt_rtb = nullptr;
		rnh_unref(tnh);
	}
	if (rtb->rtb_root != nullptr) {
		// Kept busy meanwhile, so the deferred free the deletions run
		// cannot free the table under this one.
		rtb->rtb_flags |= RTBF_BUSY;
		rtb_rn_ops(rtb)->rn_walk(rtb, nullptr, 4, 0, 0, rt_table_report_delete, rtb, 0);
	}
	rt_table_delete_all_perm_nh(rtb);
	if (rtb->rtb_root != nullptr)
		rtb_rn_ops(rtb)->rn_free(rtb, rt_table_free_default, nullptr);
	if (announced && rtb->rtb_ifstate != nullptr)
		rtb_update(3, rtb);
	else if (announced && rts_rtblisteners)
		rts_rtbreport(3, rtb);
	delete_local(rtb);
	rt_table_name_delete(rtb);
	if (rtb->rtb_lr != nullptr) {
		lr_rtb_unref(rtb);
	} else if (new_lr != nullptr) {
		undo_new_lr(rtb->rtb_lrid, new_lr);
	}
	free(rtb, M_RTABLE);
}

// The request's attached additional information, as the permanent next
// hops of a replicated add want it.
void unpack_objs(const struct rt_table_req *req, struct if_addi_entry *addi)
{
	for (uint32_t i = 0; i < req->rtr_nobjs; i++) {
		const struct rtb_req_obj *o = &req->rtr_objs[i];
		if (o->ro_type != RTB_OBJ_ADDI)
			continue;
		for (uint32_t j = 0; j < o->ro_count; j++) {
			const struct if_addi_entry &e = o->ro_entries[j];
			if (e.kind == 0 && e.tag == 0 && e.value == 0)
				continue;
			if (e.tag >= RTB_ADDI_ENTRIES)
				return;
			addi[e.tag] = e;
		}
	}
}

rtb_t *lookup(const struct rt_table_req *req)
{
	if (req->rtr_id == RTB_ID_ANY)
		return rt_table_name_find(req->rtr_af, 0, req->rtr_name);
	return rt_table_get(req->rtr_af, req->rtr_id);
}

// Table add (op 1) with every check and undo.
int table_add(const struct rt_table_req *req, rtb_t **out, const struct rt_table_ctx *ctx)
{
	int af = req->rtr_af;
	const struct rt_table_ops_t &ops = rt_table_ops[af];
	if (req->rtr_namelen == 0)
		return EDESTADDRREQ;
	// The name is stored with its NUL and keyed by length + 1.
	if (req->rtr_namelen >= RTB_NAMELEN || req->rtr_lr_namelen >= RTB_NAMELEN)
		return EINVAL;
	if (req->rtr_id != RTB_ID_ANY && rt_table_id_reserved(req->rtr_id) &&
	    rt_table_af_reserved_nh_offset(af) >= 0 && req->rtr_nh_index != 0) {
		uint32_t want;
		rtb_table_nh_index_to_use(af, req->rtr_id, &want);
		if (req->rtr_nh_index != want)
			return EINVAL;
	}
	if (lookup(req) != nullptr)
		return EEXIST;
	if (rt_table_name_find(af, 0, req->rtr_name) != nullptr)
		return EEXIST;
	if (req->rtr_dstoff < -2 || req->rtr_dstoff > 16)
		return EINVAL;
	if (req->rtr_lrid == LOGICAL_ROUTER_ID_UNSPEC)
		return EDESTADDRREQ;
	if (lr_is_deleting(req->rtr_lrid))
		return ENOENT;
	lr_t *lr = lr_find(req->rtr_lrid), *new_lr = nullptr;
	if (lr == nullptr) {
		if (int e = lr_alloc(req->rtr_lrid, req->rtr_lr_namelen, req->rtr_lr_name, &new_lr))
			return e;
		lr = new_lr;
	}
	uint16_t id = req->rtr_id;
	rtb_t *rtb = nullptr;
	int e = ops.rto_alloc(af, &id, req->rtr_lrid, req->rtr_dstoff, req->rtr_namelen,
			      req->rtr_name, req->rtr_tflags, &rtb, ctx ? ctx->rc_x : 0,
			      ctx ? ctx->rc_y : 0);
	if (e != 0) {
		if (new_lr != nullptr)
			undo_new_lr(req->rtr_lrid, new_lr);
		return e;
	}
	if ((e = ops.rto_op(rtb, 1, req->rtr_def_flags, req->rtr_def_nh_type)) != 0) {
		teardown(rtb, false, new_lr);
		return e;
	}
	if (req->rtr_flags & RTBR_F40)
		rtb->rtb_flags |= RTBF_REQ40;
	if (req->rtr_flags & RTBR_F80)
		rtb->rtb_flags |= RTBF_REQ80;
	lr_rtb_ref(rtb, lr);
	if (ctx != nullptr && ctx->rc_tlvs != nullptr) {
		if (rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_tlv_info == nullptr) {
			(void)ops.rto_op(rtb, 3, 0, 0);
			teardown(rtb, false, nullptr);
			return EINVAL;
		}
		rtb->rtb_procs->rp_tlv_info(1, rtb, ctx->rc_tlvs, ctx->rc_ntlvs);
	}
	if (IS_REPLICATED()) {
		memcpy(rtb->rtb_repl, req->rtr_repl, sizeof rtb->rtb_repl);
		if (req->rtr_repl_ext != nullptr)
			memcpy(rtb->rtb_repl_ext, req->rtr_repl_ext, sizeof rtb->rtb_repl_ext);
	}
	lr_rtb_update_default(rtb, 1, (req->rtr_flags & RTBR_MAKE_DEFAULT) != 0);
	rtb_update(1, rtb);
	if (rtb->rtb_ifstate == nullptr) {
		// Without its replication record the table could never be
		// withdrawn: it goes again.
		(void)ops.rto_op(rtb, 3, 0, 0);
		lr_rtb_update_default(rtb, 3, 0);
		rtb->rtb_flags |= RTBF_DELETING;
		teardown(rtb, true, nullptr);
		return ENOMEM;
	}
	if (rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_tableadd != nullptr)
		rtb->rtb_procs->rp_tableadd(rtb, 1);
	if (rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_getnh != nullptr &&
	    !(req->rtr_flags & RTBR_NO_TABLE_NH)) {
		uint32_t index = req->rtr_nh_index;
		if (rt_table_id_reserved(rtb->rtb_id) && rt_table_af_reserved_nh_offset(af) >= 0)
			rtb_table_nh_index_to_use(af, rtb->rtb_id, &index);
		rnh_t *nh = nullptr;
		e = rtb->rtb_procs->rp_getnh(rtb, RNH_TABLE, index, rtb->rtb_id, &nh);
		if (e != 0 && e != EOPNOTSUPP) {
			// Undone as a delete would, with a new logical router.
			(void)ops.rto_op(rtb, 3, 0, 0);
			lr_rtb_update_default(rtb, 3, 0);
			rtb->rtb_flags |= RTBF_DELETING;
			teardown(rtb, true, nullptr);
			return e;
		}
		if (e == 0 && nh != nullptr)
			rnh_ref(nh);
	}
	*out = rtb;
	return 0;
}

int table_change(const struct rt_table_req *req, rtb_t *rtb, const struct rt_table_ctx *ctx)
{
	if (rtb == nullptr)
		return (req->rtr_chg_mask & 1) ? 0 : ENOENT;
	int changes = 0, result = 0;
	if (req->rtr_chg_mask & 1) {
		memcpy(rtb->rtb_repl, req->rtr_repl, sizeof rtb->rtb_repl);
		if (req->rtr_repl_ext != nullptr)
			memcpy(rtb->rtb_repl_ext, req->rtr_repl_ext, sizeof rtb->rtb_repl_ext);
		rtb_update(2, rtb);
		changes++;
	}
	if (rtb->rtb_af == 50 && req->rtr_tflags_valid && req->rtr_tflags != rtb->rtb_tflags) {
		int e = rt_table_ops[rtb->rtb_af].rto_op(rtb, 2, (uint8_t)req->rtr_tflags, 0);
		if (e != 0 && e != EBUSY)
			return e;
		result = e;
		rtb_update(2, rtb);
		changes++;
	}
	if (ctx != nullptr && ctx->rc_tlvs != nullptr) {
		if (rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_tlv_info == nullptr)
			return EINVAL;
		rtb->rtb_procs->rp_tlv_info(1, rtb, ctx->rc_tlvs, ctx->rc_ntlvs);
		if (req->rtr_chg_mask & 2)
			rtb_update(2, rtb);
		changes++;
	}
	if (IS_REPLICATED() && (req->rtr_flags & RTBR_REPL_CHANGE))
		changes++;
	return changes == 0 ? EOPNOTSUPP : result;
}

int table_delete(rtb_t *rtb)
{
	if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETING))
		return ENOENT;
	if (rnh_t *tnh = rtb->rtb_table_nh) {
		if (!(tnh->rnh_flags & RNHF_NOFAMFREE))
			rnh_detach(tnh);
	}
	int e = rt_table_ops[rtb->rtb_af].rto_op(rtb, 3, 0, 0);
	if (e != 0 && e != EBUSY)
		return e;
	lr_rtb_update_default(rtb, 3, 0);
	rtb->rtb_flags |= RTBF_DELETING;
	if (e == EBUSY || rtb->rtb_refcnt != 0)
		rtb_update(2, rtb);
	else
		rt_table_free(rtb);
	return e;
}

} // namespace

extern "C" {

void rt_table_lists_init(void)
{
	for (int af = 0; af < RT_AF_MAX; af++) {
		ext_ranges(&rt_table_list[af]);
		name_roots_ready[af] = false;
		rt_table_default[af] = nullptr;
	}
	nameidx_ready = false;
	struct ift_sizes none = {0, 0, 0};
	ift_init(&lrtable, &none);
}

void rt_table_lists_fini(void)
{
	for (int af = 0; af < RT_AF_MAX; af++) {
		ift_free_levels(&rt_table_list[af]);
		memset(&rt_table_name_roots[af], 0, sizeof rt_table_name_roots[af]);
		name_roots_ready[af] = false;
		rt_table_ops[af] = {};
		rt_table_stats[af] = nullptr;
		rt_table_seqno[af] = 0;
	}
	ift_free_levels(&rt_table_nameidx_list);
	ift_free_levels(&lrtable);
	for (auto *&d : rt_table_default)
		d = nullptr;
	memset(&rt_table_nameidx_tree, 0, sizeof rt_table_nameidx_tree);
	nameidx_ready = false;
}

void rt_table_register(int af, rto_alloc_fn alloc, rto_op_fn op,
		       void (*ifstate_detach)(rtb_t *), void (*ifstate_free)(rtb_t *))
{
	if (!af_ok(af))
		panic("rt_table_register bad AF");
	rt_table_ops[af] = {alloc, op, ifstate_detach, ifstate_free};
}

rtb_t *rt_table_get(int af, uint16_t id)
{
	if (!af_ok(af) || id == RTB_ID_ANY)
		return nullptr;
	return (rtb_t *)ift_lookup(&rt_table_list[af], id);
}

rtb_t *rt_table_name_find(int af, int len, const char *name)
{
	if (!af_ok(af) || name == nullptr)
		return nullptr;
	if (len == 0)
		len = (int)strnlen(name, RTB_NAMELEN - 1) + 1;
	if (len > RTB_NAMELEN)
		return nullptr;
	return node_rtb(patricia_get(name_root(af), (uint16_t)len, name));
}

rtb_t *rt_table_name_getnext(int af, int len, const char *name)
{
	if (!af_ok(af))
		return nullptr;
	if (name == nullptr || (len == 0 && name[0] == '\0'))
		return node_rtb(patricia_find_next(name_root(af), nullptr));
	if (len == 0)
		len = (int)strnlen(name, RTB_NAMELEN - 1) + 1;
	return node_rtb(patricia_getnext(name_root(af), (uint16_t)len, name, 0));
}

int rt_table_name_to_index(const char *name, uint16_t *id)
{
	static const char fn[] = "rt_table_name_to_index";
	if (struct rt_nameidx *r = nameidx_find(name)) {
		if (*id != RTB_ID_ANY && *id != r->rn_index)
			kern_log(LOG_ERR, "%s: rtb %s already has index %d allocated\n", fn, name,
				 r->rn_index);
		*id = r->rn_index;
		r->rn_refcnt++;
		return 0;
	}
	auto *r = (struct rt_nameidx *)malloc(sizeof(struct rt_nameidx), M_RTABLE,
					      M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	strlcpy(r->rn_name, name, sizeof r->rn_name);
	int e;
	if (*id == RTB_ID_ANY) {
		uint16_t got = 0;
		e = ift_alloc(&rt_table_nameidx_list, r, nullptr, &got, 0);
		r->rn_index = got;
	} else {
		e = ift_insert(&rt_table_nameidx_list, r, *id);
		r->rn_index = *id;
	}
	if (e != 0) {
		free(r, M_RTABLE);
		return ENOMEM;
	}
	patricia_node_init_length(&r->rn_node, (uint16_t)(strlen(r->rn_name) + 1));
	if (!patricia_add(&rt_table_nameidx_tree, &r->rn_node))
		panic("%s name add failed", fn);
	r->rn_refcnt = 1;
	*id = r->rn_index;
	return 0;
}

void rt_table_name_index_unref(const char *name)
{
	static const char fn[] = "rt_table_name_index_unref";
	struct rt_nameidx *r = nameidx_find(name);
	if (r == nullptr)
		panic("%s : no such node in the name index tree", fn);
	if (--r->rn_refcnt != 0)
		return;
	if (!patricia_delete(&rt_table_nameidx_tree, &r->rn_node))
		panic("%s : delete from name-index tree failed", fn);
	ift_remove(&rt_table_nameidx_list, r->rn_index);
	free(r, M_RTABLE);
}

int rt_table_name_add(rtb_t *rtb, uint16_t id)
{
	if (!af_ok(rtb->rtb_af))
		panic("rt_table_name_add bad family");
	bool named = false;
	if (id == RTB_ID_ANY || !rt_table_id_reserved(id)) {
		if (int e = rt_table_name_to_index(rtb->rtb_name, &id))
			return e;
		named = true;
	}
	rtb->rtb_id = id;
	if (int e = ift_insert(&rt_table_list[rtb->rtb_af], rtb, id)) {
		if (named)
			rt_table_name_index_unref(rtb->rtb_name);
		return e;
	}
	patricia_node_init_length(&rtb->rtb_node, (uint16_t)(strlen(rtb->rtb_name) + 1));
	if (!patricia_add(name_root(rtb->rtb_af), &rtb->rtb_node))
		panic("%s name add failed", "rt_table_name_add");
	return 0;
}

void rt_table_name_delete(rtb_t *rtb)
{
	if (!af_ok(rtb->rtb_af))
		panic("rt_table_name_delete bad family");
	ift_remove(&rt_table_list[rtb->rtb_af], rtb->rtb_id);
	if (!patricia_delete(name_root(rtb->rtb_af), &rtb->rtb_node))
		panic("%s : name delete failed", "rt_table_name_delete");
	if (!rt_table_id_reserved(rtb->rtb_id))
		rt_table_name_index_unref(rtb->rtb_name);
}

int rt_table_init(rtb_t *rtb, int af, uint16_t *id, uint8_t lrid, int8_t dstoff,
		  uint8_t namelen, const char *name, uint32_t tflags, uint32_t x, uint32_t y)
{
	if (rtb == nullptr || namelen >= RTB_NAMELEN)
		return EINVAL;
	rtb->rtb_af = (uint8_t)af;
	rtb->rtb_dstoff = dstoff;
	rtb->rtb_tflags = tflags;
	rtb->rtb_lrid = lrid;
	memcpy(rtb->rtb_name, name, namelen);
	rtb->rtb_name[namelen] = '\0';
	if (int e = rt_table_name_add(rtb, *id))
		return e;
	ifl_t *ifl = local_ifl_find(rtb->rtb_id);
	bool new_ifl = false;
	if (ifl == nullptr) {
		struct local_ifl_msg m = {rtb->rtb_id, lrid, x, 0};
		int e = local_iflconfig(&ifd_local, rtb->rtb_id, 1, &m, &ifl, (uint16_t)y);
		if (e != 0) {
			rt_table_name_delete(rtb);
			return e;
		}
		new_ifl = true;
	}
	if (iff_find(ifl, af) == nullptr) {
		struct local_iff_msg m = {(uint8_t)af, rtb->rtb_id};
		int e = local_iffconfig(ifl, nullptr, 1, &m, nullptr);
		if (e != 0) {
			if (new_ifl)
				(void)local_iflconfig(&ifd_local, rtb->rtb_id, 3, nullptr, nullptr, 0);
			rt_table_name_delete(rtb);
			return e;
		}
	}
	rtb->rtb_seqno = ++rt_table_seqno[af];
	*id = rtb->rtb_id;
	return 0;
}

int rt_table_alloc(int af, uint16_t *id, uint8_t lrid, int8_t dstoff, uint8_t namelen,
		   const char *name, uint32_t tflags, rtb_t **out, uint32_t x, uint32_t y)
{
	auto *rtb = (rtb_t *)malloc(sizeof(rtb_t), M_RTABLE, M_NOWAIT | M_ZERO);
	if (rtb == nullptr)
		return ENOMEM;
	if (int e = rt_table_init(rtb, af, id, lrid, dstoff, namelen, name, tflags, x, y)) {
		free(rtb, M_RTABLE);
		return e;
	}
	*out = rtb;
	return 0;
}

int rt_table_repl_request(void)
{
	routecb_t *rtcb = current_rtcb;
	if (!IS_REPLICATED() || in_interrupt_or_critical() || rtcb == nullptr ||
	    !rtcb->rtcb_req_flag)
		return 0;
	if (rtcb->rtcb_addi == nullptr || rtcb->rtcb_type != 1)
		panic("Assertion %s (file %s, line %d) failed!",
		      "addi && current_rtcb->rtcb_type == 1", __FILE__, __LINE__);
	return 1;
}

int rt_table_request(int op, const struct rt_table_req *req, rtb_t **out,
		     const struct rt_table_ctx *ctx)
{
	int af = req->rtr_af;
	if (!af_ok(af))
		return EINVAL;
	if (rt_table_ops[af].rto_alloc == nullptr || rt_table_ops[af].rto_op == nullptr)
		return EPROTONOSUPPORT;
	if (out != nullptr)
		*out = nullptr;
	rtb_t *rtb;
	if (op == 5) {
		if (req->rtr_id == RTB_ID_ANY) {
			rtb = rt_table_name_getnext(af, req->rtr_namelen ? 0 : 0,
						    req->rtr_namelen ? req->rtr_name : nullptr);
		} else {
			rtb = (rtb_t *)ift_getnext(&rt_table_list[af], req->rtr_id, 0);
		}
		if (rtb == nullptr)
			return ENOENT;
		if (out != nullptr)
			*out = rtb;
		return 0;
	}
	if (op == 0 || op == 6 || op > 7)
		return EOPNOTSUPP;
	rtb = lookup(req);
	int e = 0;
	switch (op) {
	case 1: {
		// A replicated add: the master's indexes ride on the request.
		struct if_addi_entry addi[RTB_ADDI_ENTRIES] = {};
		routecb_t *rtcb = current_rtcb;
		void *saved = nullptr;
		uint8_t saved_flag = 0;
		bool apply = ctx != nullptr && ctx->rc_apply_objs && rtcb != nullptr;
		if (apply) {
			unpack_objs(req, addi);
			saved = rtcb->rtcb_addi;
			saved_flag = rtcb->rtcb_req_flag;
			rtcb->rtcb_addi = addi;
			rtcb->rtcb_req_flag = 1;
		}
		rtb_t *made = nullptr;
		e = table_add(req, &made, ctx);
		if (apply) {
			rtcb->rtcb_addi = saved;
			rtcb->rtcb_req_flag = saved_flag;
		}
		if (e == 0 && out != nullptr)
			*out = made;
		return e;
	}
	case 2:
		e = table_change(req, rtb, ctx);
		break;
	case 3:
		return table_delete(rtb);
	case 4:
		if (rtb == nullptr)
			return (req->rtr_chg_mask & 1) ? 0 : ENOENT;
		break;
	case 7:
		if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETING))
			return ENOENT;
		e = rt_table_ops[af].rto_op(rtb, 7, 0, 0);
		break;
	}
	if (out != nullptr)
		*out = rtb;
	return e;
}

void rt_table_free(rtb_t *rtb)
{
	if (!(rtb->rtb_flags & RTBF_DELETING))
		panic("rt_table_free not deleted");
	teardown(rtb, true, nullptr);
}

int rt_table_unref(rtb_t *rtb)
{
	if (rtb->rtb_refcnt != 0 || !(rtb->rtb_flags & RTBF_DELETING))
		return EBUSY;
	if (rt_table_ops[rtb->rtb_af].rto_op(rtb, 3, 0, 0) != 0)
		return EOPNOTSUPP;
	rt_table_free(rtb);
	return 0;
}

void rtb_unref_table(rtb_t *rtb)
{
	if (rtb->rtb_refcnt != 0)
		rtb->rtb_refcnt--;
	if (rtb->rtb_refcnt == 0 && (rtb->rtb_flags & RTBF_DELETING) &&
	    !(rtb->rtb_flags & RTBF_BUSY))
		(void)rt_table_unref(rtb);
}

void nuke_rtb_if_required(rtb_t *rtb)
{
	const struct rtb_counts &c = rtb->rtb_counts;
	if ((rtb->rtb_flags & RTBF_DELETING) && !(rtb->rtb_flags & RTBF_BUSY) &&
	    c.rc_routes - c.rc_type13 - c.rc_type14 <= 5)
		(void)rt_table_unref(rtb);
}

int rt_table_if_request(int op, int af, uint32_t ifl_index, uint16_t table_id,
			uint32_t *out_index, rtb_t **out_rtb)
{
	if (!af_ok(af))
		return ENOPROTOOPT;
	struct itable32 *bind = rt_table_if[af];
	if (bind == nullptr)
		return ENOENT;
	if (op == 5) {
		uint32_t key = ifl_index, got = 0;
		auto *r = (rtb_t *)itable32_getnext(bind, ifl_index ? &key : nullptr, &got,
						    ITABLE_WALK_ALL);
		if (r == nullptr)
			return ENOENT;
		if (out_index != nullptr)
			*out_index = got;
		if (out_rtb != nullptr)
			*out_rtb = r;
		return 0;
	}
	void *ifl = iftable[0] != nullptr ? itable32_lookup(iftable[0], ifl_index) : nullptr;
	rtb_t *rtb = table_id == RTB_ID_ANY ? nullptr : rt_table_get(af, table_id);
	auto *cur = (rtb_t *)itable32_lookup(bind, ifl_index);
	rtb_t *result = nullptr;
	switch (op) {
	case 1:
	case 2: {
		if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETING))
			return EDESTADDRREQ;
		if (ifl == nullptr)
			return ENOENT;
		int e = cur != nullptr ? (itable32_replace(bind, ifl_index, rtb), 0)
				       : itable32_insert(bind, rtb, ifl_index);
		if (e != 0)
			return e;
		rtb->rtb_refcnt++;
		if (cur != nullptr)
			rtb_unref_table(cur);
		if (rts_ifrtblisteners)
			rts_ifrtbreport(cur != nullptr ? 2 : 1, af, ifl_index, rtb);
		result = rtb;
		break;
	}
	case 3:
		if (cur != nullptr) {
			if (rts_ifrtblisteners)
				rts_ifrtbreport(3, af, ifl_index, cur);
			itable32_remove(bind, ifl_index);
			rtb_unref_table(cur);
		}
		break;
	case 4:
		if (cur == nullptr)
			return ENOENT;
		result = cur;
		break;
	default:
		result = cur;
		break;
	}
	if (out_index != nullptr)
		*out_index = ifl_index;
	if (out_rtb != nullptr)
		*out_rtb = result;
	return 0;
}

int route_table_walk(int (*fn)(void *arg, int af, rtb_t *rtb), int af, void *arg)
{
	if (!af_ok(af))
		return 0;
	ift *t = &rt_table_list[af];
	uint16_t id = 0;
	auto *rtb = (rtb_t *)ift_lookup(t, 0);
	if (rtb == nullptr)
		rtb = (rtb_t *)ift_getnext(t, 0, 0);
	while (rtb != nullptr) {
		id = rtb->rtb_id;
		if (int r = fn(arg, af, rtb))
			return r;
		rtb = (rtb_t *)ift_getnext(t, id, 0);
	}
	return 0;
}

void rtb_update(int op, rtb_t *rtb)
{
	if (rts_rtblisteners)
		rts_rtbreport(op, rtb);
	switch (op) {
	case 1:
		if (rts_rtlisteners && rtb->rtb_root != nullptr)
			rtb_rn_ops(rtb)->rn_walk(rtb, nullptr, 4, 0, 0, rt_table_report_add, rtb, 0);
		rts_rtb_ifstate_attach(rtb);
		break;
	case 2:
		rts_rtb_ifstate_change(rtb);
		break;
	case 3:
		if (rtb->rtb_ifstate == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "rtb->rtb_ifstate",
			      __FILE__, __LINE__);
		if (rt_table_ops[rtb->rtb_af].rto_ifstate_detach != nullptr)
			rt_table_ops[rtb->rtb_af].rto_ifstate_detach(rtb);
		else
			rts_rtb_ifstate_detach(rtb);
		break;
	}
}

static int rtb_set_tlv_info(rtb_t *rtb, struct rtb_tlv_entry *e, int count)
{
	for (int i = 0; i < count; i++) {
		uint32_t v = e[i].rte_value[0];
		switch (e[i].rte_type) {
		case 13:
			rtb->rtb_tlv13 = (uint8_t)v;
			break;
		case 10:
			rtb->rtb_tlv10 = (uint16_t)v;
			break;
		case 18:
			rtb->rtb_l3domain = v;
			if (wek->wek_props->rtb_tlv_flag && wek->wek_props->l3domain_hook)
				wek->wek_props->l3domain_hook(1, v, rtb->rtb_id);
			break;
		default:
			kern_log(LOG_DEBUG, "%s(): Unknown TLV type %u\n", "rtb_set_tlv_info",
				 e[i].rte_type);
			break;
		}
	}
	return count;
}

// The table's TLVs in type order, at most count of them (0: no limit);
// without entries, only their number.
static int rtb_get_tlv_info(const rtb_t *rtb, struct rtb_tlv_entry *e, int count)
{
	int n = 0;
	for (uint32_t type = 0; type < 20; type++) {
		uint32_t v;
		if (type == 10)
			v = rtb->rtb_tlv10;
		else if (type == 13)
			v = rtb->rtb_tlv13;
		else if (type == 18)
			v = rtb->rtb_l3domain;
		else
			continue;
		if (count != 0 && n >= count)
			break;
		if (e != nullptr)
			e[n] = {type, {v, 0}};
		n++;
	}
	return n;
}

int rtb_tlv_info(int op, rtb_t *rtb, void *entries, int count)
{
	auto *e = (struct rtb_tlv_entry *)entries;
	switch (op) {
	case 0: return 0;
	case 1: return rtb_set_tlv_info(rtb, e, count);
	case 255: return rtb_get_tlv_info(rtb, e, count);
	default: return -1;
	}
}

} // extern "C"
