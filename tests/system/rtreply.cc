// The route messages of rtreply.h through the generated codecs.

#include "idl/idl_gen.h"
#include "rtreply.h"

namespace {

alignas(8) uint8_t arena[32768];
uint32_t arena_used;

void *arena_alloc(uint32_t size, void *)
{
	size = (size + 7) & ~7u;
	if (size > sizeof(arena) - arena_used)
		return nullptr;
	void *p = arena + arena_used;
	arena_used += size;
	__builtin_memset(p, 0, size);
	return p;
}

struct Request {
	rt_msg rt;
	rnhlist_info ul[RR_MEMBERS];
	rnhidxd_info ix[RR_MEMBERS];
	rt_cos_uinfo_rewrites rw[4];
	uint8_t opaque[16];
	rts_msg_info info;
	rts_msg_info *infos[1];
} req;

void set_members(const rr_route *r)
{
	uint32_t n = r->nmembers < RR_MEMBERS ? r->nmembers : RR_MEMBERS;
	if (n == 0)
		return;
	rnh_info &info = req.rt.rt_nh_info;
	info.rnhi_type = r->nh_type;
	if (r->nh_type == 3) {
		for (uint32_t i = 0; i < n; i++) {
			rnhlist_info &e = req.ul[i];
			e = {};
			e.rnhl_size = sizeof(rnhlist_info);
			e.rnhl_nh_idx.nh_index = r->members[i].nh_index;
			e.rnhl_weight = r->members[i].weight;
			e.rnhl_weight2 = r->members[i].weight2;
			e.rnhl_uflags = r->members[i].uflags;
		}
		rnh_info_unilist u = {{req.ul, n}};
		__builtin_memcpy(info.rnhi_u.raw, &u, sizeof(u));
		req.rt.rt_nh_info_len = n * sizeof(rnhlist_info);
	} else {
		for (uint32_t i = 0; i < n; i++) {
			rnhidxd_info &e = req.ix[i];
			e = {};
			e.rnhid_size = sizeof(rnhidxd_info);
			e.rnhid_nh_idx.nh_index = r->members[i].nh_index;
			e.rnhid_fc.index = r->members[i].klass;
		}
		rnh_info_idxd u = {{req.ix, n}};
		__builtin_memcpy(info.rnhi_u.raw, &u, sizeof(u));
		req.rt.rt_nh_info_len = n * sizeof(rnhidxd_info);
	}
}

void take_members(const rt_msg *m, rr_route *r)
{
	const rnh_info &info = m->rt_nh_info;
	r->info_kind = info.rnhi_type;
	r->info_len = m->rt_nh_info_len;
	if (info.rnhi_type == 3) {
		rnh_info_unilist u;
		__builtin_memcpy(&u, info.rnhi_u.raw, sizeof(u));
		for (uint32_t i = 0; i < u.rnhiu_members.count && u.rnhiu_members.items; i++) {
			if (i < RR_MEMBERS) {
				const rnhlist_info &e = u.rnhiu_members.items[i];
				rr_member &o = r->members[i];
				o.size = e.rnhl_size;
				o.nh_index = e.rnhl_nh_idx.nh_index;
				o.weight = e.rnhl_weight;
				o.weight2 = e.rnhl_weight2;
				o.uflags = e.rnhl_uflags;
			}
			r->nmembers = i + 1;
		}
	} else if (info.rnhi_type == 4) {
		rnh_info_idxd u;
		__builtin_memcpy(&u, info.rnhi_u.raw, sizeof(u));
		for (uint32_t i = 0; i < u.rnhiid_members.count && u.rnhiid_members.items; i++) {
			if (i < RR_MEMBERS) {
				const rnhidxd_info &e = u.rnhiid_members.items[i];
				rr_member &o = r->members[i];
				o.size = e.rnhid_size;
				o.nh_index = e.rnhid_nh_idx.nh_index;
				o.klass = e.rnhid_fc.index;
				o.list_index = e.rnhid_list_idx.nh_index;
				o.weight = e.rnhid_weight;
				o.weight2 = e.rnhid_weight2;
			}
			r->nmembers = i + 1;
		}
	}
}

} // namespace

extern "C" {

uint32_t rr_encode(const struct rr_route *r, int tlv, uint8_t *buf, uint32_t len)
{
	req = {};
	rt_msg &m = req.rt;
	m.rt_hdr.rtm_version = 104;
	m.rt_hdr.rtm_type = 2;
	m.rt_hdr.rtm_op = r->op;
	m.rt_hdr.rtm_seq = r->seq;
	m.rt_table_id = r->table;
	m.rt_af = r->af;
	m.rt_type = 1;
	m.rt_nh_type = r->nh_type;
	m.rt_nh_index.index = r->nh_index;
	m.rt_prefix.plen = r->plen;
	m.rt_prefix.addr = {(uint8_t *)r->addr, (uint32_t)(r->plen + 7) / 8};
	set_members(r);
	if (r->cos_version != 0) {
		m.rt_cos.rtcu_version = r->cos_version;
		m.rt_cos.rtcu_value1 = r->cos_value;
		m.rt_cos.rtcu_value2 = r->cos_index;
		uint32_t n = r->ncos < 4 ? r->ncos : 4;
		for (uint32_t i = 0; i < n; i++)
			req.rw[i] = {r->cos_row[i], r->cos_column[i], r->cos_rewrite[i]};
		m.rt_cos.rtcu_rewrites = {req.rw, n};
	}
	if (r->nopaque > 0 && r->nopaque <= sizeof(req.opaque)) {
		__builtin_memcpy(req.opaque, r->opaque, r->nopaque);
		opaque_data od = {{req.opaque, r->nopaque}};
		req.info.code = 0x2000001;
		__builtin_memcpy(req.info.body.raw, &od, sizeof(od));
		req.infos[0] = &req.info;
		m.rt_hdr.rtm_info = {req.infos, 1};
		m.rt_has_tlvs = 1;
	}
	rts_msg env{};
	env.type = 2;
	env.body.ref = &m;
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, len)
			 : idr_encode_rts_msg_0(&env, buf, len);
	return n <= len ? n : 0;
}

int rr_decode(const uint8_t *buf, uint32_t len, struct rr_route *r)
{
	__builtin_memset(r, 0, sizeof(*r));
	if (len < 12)
		return IDL_DECODE_MALFORMED;
	arena_used = 0;
	rts_msg env{};
	int32_t e;
	if (idl::rd32(buf) == 0x5011u) {
		rts_msg_map map{};
		e = tlv_decode_rts_msg_0(&env, &map, buf, len, arena_alloc, nullptr);
	} else {
		e = idr_decode_rts_msg_0(&env, buf, len, arena_alloc, nullptr);
	}
	if (e < 0)
		return e;
	if (env.type != 2 || env.body.ref == nullptr)
		return -5;
	const auto *m = (const rt_msg *)env.body.ref;
	r->op = m->rt_hdr.rtm_op;
	r->seq = m->rt_hdr.rtm_seq;
	r->table = m->rt_table_id;
	r->af = m->rt_af;
	r->nh_type = m->rt_nh_type;
	r->nh_index = m->rt_nh_index.index;
	r->plen = m->rt_prefix.plen;
	for (uint32_t i = 0; i < 4 && i < m->rt_prefix.addr.len && m->rt_prefix.addr.data; i++)
		r->addr[i] = m->rt_prefix.addr.data[i];
	take_members(m, r);
	r->cos_version = m->rt_cos.rtcu_version;
	r->cos_value = m->rt_cos.rtcu_value1;
	r->cos_index = m->rt_cos.rtcu_value2;
	r->ncos = m->rt_cos.rtcu_rewrites.count;
	for (uint32_t i = 0; i < r->ncos && i < 4 && m->rt_cos.rtcu_rewrites.items; i++) {
		r->cos_row[i] = m->rt_cos.rtcu_rewrites.items[i].rtcr_row;
		r->cos_column[i] = m->rt_cos.rtcu_rewrites.items[i].rtcr_column;
		r->cos_rewrite[i] = m->rt_cos.rtcu_rewrites.items[i].rtcr_value;
	}
	r->nlabels = m->rt_tags.count;
	r->nopaque = m->rt_nh_blob.len;
	for (uint32_t i = 0; i < r->nopaque && i < sizeof(r->opaque) && m->rt_nh_blob.data; i++)
		r->opaque[i] = m->rt_nh_blob.data[i];
	const rts_hdr &h = m->rt_hdr;
	for (uint32_t i = 0; i < h.rtm_info.count && h.rtm_info.items; i++)
		if (i < RR_CODES && h.rtm_info.items[i] != nullptr)
			r->codes[r->ncodes++] = h.rtm_info.items[i]->code;
	r->has_tlvs = m->rt_has_tlvs;
	return 0;
}

} // extern "C"
