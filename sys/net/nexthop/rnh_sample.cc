// Sample next hops: members named by index or found by gateway, sorted by
// the index their descriptors give, and shared through a tree keyed by the
// member array, so equal requests meet the same next hop.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/nexthop/rnh_sample.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

struct patricia_root rnh_sample_root;

namespace {

bool root_ready;
constexpr uint16_t KEY_BYTES = sizeof(((struct rnh_sample *)nullptr)->rs_members);

struct rnh_sample *as_sample(rnh_t *nh)
{
	return (struct rnh_sample *)nh;
}

const struct rnh_sample_nh_desc *sdesc_at(const void *descs, uint32_t off)
{
	return (const struct rnh_sample_nh_desc *)((const uint8_t *)descs + off);
}

int check_desc(const struct rnh_sample_nh_desc *d, uint32_t remaining)
{
	if (d->sd_len < RNH_SAMPLE_DESC_LEN || d->sd_len > remaining)
		return EINVAL;
	if (d->sd_type == 0) {
		if (d->sd_nh_index == 0 || d->sd_len != RNH_SAMPLE_DESC_LEN)
			return EINVAL;
	} else if (d->sd_type != RNH_UNICAST && !(IS_REPLICATED() && (d->sd_flags & 0x2))) {
		return EINVAL;
	}
	if (d->sd_gw != nullptr && d->sd_gw->sa != nullptr && d->sd_gw->sa->sa_len <= 1)
		return EINVAL;
	return 0;
}

// The descriptors as (index, descriptor) pairs. The walk ends at a
// descriptor that fills what is left, padding or not.
int validate(uint8_t kind, uint16_t total, const void *descs, struct rnh_sample_pair *pairs,
	     uint32_t *n)
{
	*n = 0;
	if (kind != RNH_SAMPLE_INFO_KIND || total < RNH_SAMPLE_DESC_LEN || descs == nullptr)
		return EINVAL;
	uint32_t remaining = total, off = 0;
	for (;;) {
		if (remaining < RNH_SAMPLE_DESC_LEN)
			return EINVAL;
		const struct rnh_sample_nh_desc *d = sdesc_at(descs, off);
		if (int e = check_desc(d, remaining))
			return e;
		if (*n == RNH_SAMPLE_MAX_MEMBERS)
			return E2BIG;
		pairs[(*n)++] = {d->sd_nh_index, d};
		uint32_t step = (d->sd_len + 3u) & ~3u;
		if (remaining == d->sd_len || remaining == step)
			break;
		if (step > remaining)
			return EINVAL;
		remaining -= step;
		off += step;
	}
	return *n < 2 ? EINVAL : 0;
}

bool member_ok_by_index(const rnh_t *m)
{
	return m->rnh_type == RNH_UNICAST || (IS_REPLICATED() && (m->rnh_flags & RNHF_NOFAMFREE));
}

int member_by_gateway(rtb_t *rtb, const struct rnh_sample_nh_desc *d, uint8_t af, rnh_t **out)
{
	routecb_t *rtcb = current_rtcb;
	if (IS_REPLICATED())
		rnh_addi_set_nhindex(d->sd_nh_index, d->sd_addi_index);
	if (rtcb != nullptr && rtcb->rtcb_req_flag && rtcb->rtcb_addi != nullptr)
		((struct if_addi_entry *)rtcb->rtcb_addi)[6] = {2, 6, d->sd_detail};
	struct rnh_tag *tag = nullptr;
	if (rnh_desc_tag(&d->sd_tagp, &d->sd_msg_tagp, &tag) != 0)
		tag = nullptr;
	const uint8_t *gw = d->sd_gw != nullptr ? (const uint8_t *)d->sd_gw->sa : nullptr;
	rnh_t *m = nullptr;
	int e = rt_nhfind(rtb, d->sd_ifl_index, gw, d->sd_flags, 0, d->sd_nh_index, 0, nullptr, &m,
			  tag, af, 0);
	free(tag, M_TEMP);
	if (e != 0)
		return e;
	if (m == nullptr)
		return ENOENT;
	if (!rnh_member_private_ok(m))
		return EPERM;
	*out = m;
	return 0;
}

int member(rtb_t *rtb, const struct rnh_sample_nh_desc *d, uint8_t af, rnh_t **out)
{
	*out = nullptr;
	rnh_t *m = nullptr;
	if (d->sd_nh_index != 0 && d->sd_len == RNH_SAMPLE_DESC_LEN)
		m = (rnh_t *)nhid_lookup_idx(d->sd_nh_index);
	if (m != nullptr) {
		if (!member_ok_by_index(m))
			return EINVAL;
	} else if (int e = member_by_gateway(rtb, d, af, &m)) {
		return e;
	}
	const iff_t *iff = m->rnh_iff;
	const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl != nullptr && ifl->ifl_dev != nullptr &&
	    rnh_sample_port_type_refused(ifl->ifl_dev->ifd_media.ifm_porttype))
		return EINVAL;
	*out = m;
	return 0;
}

int fill_members(rtb_t *rtb, struct rnh_sample_pair *pairs, uint32_t n, uint8_t af,
		 struct rnh_sample *s)
{
	if (int e = rnh_sample_nh_list_sort(pairs, n))
		return e;
	for (uint32_t i = 0; i < n; i++) {
		rnh_t *m = nullptr;
		if (int e = member(rtb, pairs[i].sp_desc, af, &m))
			return e;
		s->rs_members[s->rs_count++] = m;
	}
	return 0;
}

struct rnh_sample *tree_get(const struct rnh_sample *s)
{
	if (!root_ready)
		return nullptr;
	struct patnode *n = patricia_get(&rnh_sample_root, KEY_BYTES, s->rs_members);
	return n != nullptr ? PATNODE_TO_STRUCT(struct rnh_sample, rs_node, n) : nullptr;
}

int create(struct rnh_sample *s, rtb_t *rtb, const struct rnh_req *r)
{
	rnh_t *nh = &s->rs_common;
	if (r->rnh_req_block_len > sizeof s->rs_block)
		return EINVAL;
	if (int e = rnh_index_alloc(nh, r->rnh_req_index, NHID_RANGE_REGULAR))
		return e;
	if (!root_ready) {
		patricia_root_init(&rnh_sample_root, 0, KEY_BYTES, 0);
		root_ready = true;
	}
	patricia_node_init_length(&s->rs_node, KEY_BYTES);
	if (!patricia_add(&rnh_sample_root, &s->rs_node))
		panic("%s(): unable to add to tree", "rnh_sample_request");
	nh->rnh_type = RNH_SAMPLE;
	nh->rnh_output = rnh_sample_output;
	nh->rnh_minmtu = rnh_sample_get_minmtu_rnh;
	nh->rnh_free_fn = rnh_sample_free;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_table_id = rtb->rtb_id;
	ifl_t *ifl = local_ifl_find(rtb->rtb_id);
	nh->rnh_iff = ifl != nullptr ? iff_find(ifl, r->rnh_req_af) : nullptr;
	// The table reference is given back through the family the next hop
	// sends on.
	if (nh->rnh_iff != nullptr) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_TABLE_REF;
	}
	// The block's bytes as they came: addresses hold zero bytes.
	if (r->rnh_req_block != nullptr)
		memcpy(s->rs_block, r->rnh_req_block, r->rnh_req_block_len);
	s->rs_block_len = (uint8_t)((r->rnh_req_block_len + 3u) / 4);
	for (uint16_t i = 0; i < s->rs_count; i++)
		rnh_ref(s->rs_members[i]);
	rnh_attach(nh);
	return 0;
}

} // namespace

extern "C" {

int rnh_sample_port_type_refused(uint16_t pt)
{
	static const uint16_t refused[] = {0,   29,  30,  37,  79,  80,  97,  104, 106, 107,
					   108, 116, 126, 129, 132, 141, 142, 153, 160, 162};
	for (uint16_t r : refused)
		if (pt == r)
			return 1;
	return 0;
}

int rnh_sample_nh_list_sort(struct rnh_sample_pair *pairs, uint32_t count)
{
	for (uint32_t i = 0; i + 1 < count; i++)
		for (uint32_t j = i + 1; j < count; j++) {
			if (pairs[j].sp_key == pairs[i].sp_key)
				return EINVAL;
			if (pairs[j].sp_key < pairs[i].sp_key) {
				struct rnh_sample_pair t = pairs[i];
				pairs[i] = pairs[j];
				pairs[j] = t;
			}
		}
	return 0;
}

int rnh_sample_request(struct rnh_req *r, struct rtb *rtb, rnh_t *, rnh_t **out)
{
	// A request without a route table has no ".local." family to send
	// on and no table to hold.
	if (rtb == nullptr)
		return ENOPROTOOPT;
	struct rnh_sample_pair pairs[RNH_SAMPLE_MAX_MEMBERS];
	uint32_t n = 0;
	if (int e = validate(r->rnh_req_minfo_kind, r->rnh_req_minfo_len, r->rnh_req_members, pairs,
			     &n))
		return e;
	uint32_t op = r->rnh_req_op;
	if (op != RNH_REQ_ADD && op != RNH_REQ_GET)
		return EOPNOTSUPP;
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	auto *s = (struct rnh_sample *)malloc(sizeof(struct rnh_sample), M_RTNEXTHOP,
					      M_NOWAIT | M_ZERO);
	if (s == nullptr)
		return ENOMEM;
	int e = fill_members(rtb, pairs, n, r->rnh_req_af, s);
	if (e == 0) {
		if (struct rnh_sample *hit = tree_get(s)) {
			*out = &hit->rs_common;
			e = op == RNH_REQ_ADD ? EEXIST : 0;
		} else if (op == RNH_REQ_GET) {
			e = ENOENT;
		} else if ((e = create(s, rtb, r)) == 0) {
			*out = &s->rs_common;
			return 0;
		}
	}
	free(s, M_RTNEXTHOP);
	return e;
}

// Every member but the last gets a copy; the last takes the packet.
int rnh_sample_output(rnh_t *nh, struct mbuf *m, int flags)
{
	struct rnh_sample *s = as_sample(nh);
	uint16_t n = s->rs_count;
	if (n == 0) {
		m_freem(m);
		return 0;
	}
	uint32_t len = (m->m_flags & M_PKTHDR) ? (uint32_t)m->m_pkthdr.len : (uint32_t)m->m_len;
	int failed = 0;
	for (uint16_t i = 0; i < n; i++) {
		rnh_t *mb = s->rs_members[i];
		struct mbuf *c = i + 1 < n ? m_copypacket(m, M_NOWAIT) : m;
		rnh_count_packet(mb, len);
		if (c == nullptr) {
			failed = 1;
			continue;
		}
		if (mb->rnh_output == nullptr) {
			m_freem(c);
			failed = 1;
			continue;
		}
		if (mb->rnh_output(mb, c, flags) != 0)
			failed = 1;
	}
	return failed ? EINVAL : 0;
}

rnh_t *rnh_sample_get_minmtu_rnh(rnh_t *nh, uint32_t *arg)
{
	if (nh == nullptr || nh->rnh_type != RNH_SAMPLE)
		return nullptr;
	struct rnh_sample *s = as_sample(nh);
	rnh_t *best = nullptr;
	uint32_t best_mtu = 0;
	for (uint16_t i = 0; i < s->rs_count; i++) {
		rnh_t *m = s->rs_members[i];
		rnh_t *c = m->rnh_minmtu != nullptr ? m->rnh_minmtu(m, arg) : m;
		if (c == nullptr || c->rnh_iff == nullptr)
			continue;
		uint32_t mtu = c->rnh_iff->iff_ifl != nullptr ? c->rnh_iff->iff_ifl->ifl_mtu : 0;
		if (best == nullptr || (mtu != 0 && (best_mtu == 0 || mtu < best_mtu))) {
			best = c;
			best_mtu = mtu;
		}
	}
	return best;
}

int rnh_sample_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *))
{
	if (nh == nullptr || nh->rnh_type != RNH_SAMPLE)
		return EINVAL;
	struct rnh_sample *s = as_sample(nh);
	for (uint16_t i = 0; i < s->rs_count; i++)
		if (rnh_traverse(s->rs_members[i], arg, fn) != 0)
			return EINVAL;
	return 0;
}

int rnh_sample_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post)
{
	struct rnh_sample *s = as_sample(nh);
	for (uint16_t i = 0; i < s->rs_count; i++) {
		int r = rnh_traversal(s->rs_members[i], nh, acc, pre, post);
		if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
			return r;
	}
	return 0;
}

void rnh_sample_free(rnh_t *nh)
{
	static const char fn[] = "rnh_sample_free";
	struct rnh_sample *s = as_sample(nh);
	if (!root_ready)
		panic("%s(): no tree", fn);
	if (tree_get(s) != s || !patricia_delete(&rnh_sample_root, &s->rs_node))
		panic("%s(): not in tree", fn);
	rnh_delete(nh);
	for (uint16_t i = 0; i < s->rs_count; i++)
		rnh_unref(s->rs_members[i]);
	free(nh, M_RTNEXTHOP);
}

} // extern "C"
