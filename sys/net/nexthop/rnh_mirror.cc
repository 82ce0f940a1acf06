// Mirror next hops: kinds 28 and 30 name an interface family or only a
// logical-interface index, kind 29 also a mirror destination. One with a
// family is on that family's next-hop list and hears when it goes.

#include "idl/idl_gen.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_mirror.h"
#include "net/nexthop/rnh_request.h"
#include "sys/libkern.h"
#include "sys/socket.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t UF_MIRROR = 0x2000;

struct rnh_li *as_li(rnh_t *nh)
{
	return (struct rnh_li *)nh;
}

struct rnh_limd *as_limd(rnh_t *nh)
{
	return (struct rnh_limd *)nh;
}

int request_iff(const struct rnh_req *r, iff_t **out)
{
	*out = nullptr;
	uint8_t af = r->rnh_req_af;
	if (af < 1 || af > 75 || af >= IF_AF_MAX || iftable[af] == nullptr)
		return ENOENT;
	*out = (iff_t *)itable32_lookup(iftable[af], r->rnh_req_ifl_index);
	return *out != nullptr ? 0 : ENOENT;
}

rnh_t *alloc(const struct rnh_req *r, size_t size, iff_t *iff)
{
	rnh_t *nh = rnh_alloc2(size, r->rnh_req_index, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_type = r->rnh_req_type;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_free_fn = rnh_li_nh_free;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_kflags = RNHKF_ADDERS;
	nh->rnh_val1 = r->rnh_req_val1;
	nh->rnh_iff = iff;
	as_li(nh)->rli_link.ril_notify = rnh_li_iff_nhdelete;
	rnh_ref(nh);
	if (r->rnh_req_uflags & UF_MIRROR)
		nh->rnh_uflags |= UF_MIRROR;
	return nh;
}

int finish_add(rnh_t *nh, const struct rnh_req *r, rnh_t **out)
{
	if (nh->rnh_iff != nullptr) {
		if (int e = rnh_iff_add_nh(nh)) {
			rnh_free(nh);
			return e;
		}
	} else {
		nh->rnh_ifl_index = r->rnh_req_ifl_index;
	}
	rnh_attach(nh);
	*out = nh;
	return 0;
}

int rnh_li_add(const struct rnh_req *r, rnh_t **out)
{
	iff_t *iff = nullptr;
	if (r->rnh_req_af == RNH_LI_NO_IFF_AF)
		return ENOENT;
	if (r->rnh_req_af != 0)
		if (int e = request_iff(r, &iff))
			return e;
	rnh_t *nh = alloc(r, sizeof(struct rnh_li), iff);
	if (nh == nullptr)
		return ENOMEM;
	return finish_add(nh, r, out);
}

// One address of the destination, length-prefixed; 22 past 16 bytes.
int copy_addr(const idl_seq<sockaddr_idl> &a, uint8_t *to)
{
	if (a.count == 0 || a.items == nullptr || a.items[0].sa == nullptr)
		return 0;
	const auto *sa = (const uint8_t *)a.items[0].sa;
	if (sa[0] > RNH_LI_ADDR_MAX)
		return EINVAL;
	memset(to, 0, RNH_LI_ADDR_MAX);
	memcpy(to, sa, sa[0]);
	return 0;
}

int copy_dest(struct rnh_limd *m, const rnh_limd_info *d, uint8_t af)
{
	m->rlm_byte_a = d->limd_val8a;
	m->rlm_af = af;
	m->rlm_val1 = d->limd_val16a;
	m->rlm_val2 = d->limd_val16b;
	memcpy(m->rlm_octets, d->limd_octets, sizeof m->rlm_octets);
	m->rlm_byte_c = d->limd_val8b;
	if (int e = copy_addr(d->limd_addr1, m->rlm_addr1))
		return e;
	return copy_addr(d->limd_addr2, m->rlm_addr2);
}

int rnh_limd_add(const struct rnh_req *r, rnh_t **out)
{
	const auto *d = (const rnh_limd_info *)r->rnh_req_members;
	if (d == nullptr)
		return EINVAL;
	iff_t *iff = nullptr;
	if (int e = request_iff(r, &iff))
		return e;
	rnh_t *nh = alloc(r, sizeof(struct rnh_limd), iff);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_af = r->rnh_req_af;
	if (int e = copy_dest(as_limd(nh), d, r->rnh_req_af)) {
		rnh_free(nh);
		return e;
	}
	return finish_add(nh, r, out);
}

int swap_iff(rnh_t *nh, iff_t *iff)
{
	if (nh->rnh_iff != nullptr)
		rnh_iff_delete_nh(nh);
	nh->rnh_iff = iff;
	return iff != nullptr ? rnh_iff_add_nh(nh) : 0;
}

int rnh_li_change(const struct rnh_req *r, rnh_t *nh)
{
	iff_t *iff = nullptr;
	if (r->rnh_req_af != RNH_LI_NO_IFF_AF)
		if (int e = request_iff(r, &iff))
			return e;
	bool same = iff == nh->rnh_iff;
	if (!same)
		if (int e = swap_iff(nh, iff))
			return e;
	// Without a family the ifl index is what names the target, as for
	// an add without interface.
	if (same || iff == nullptr)
		nh->rnh_ifl_index = r->rnh_req_ifl_index;
	nh->rnh_val1 = r->rnh_req_val1;
	rnh_change(nh);
	return 0;
}

int rnh_limd_change(const struct rnh_req *r, rnh_t *nh)
{
	const auto *d = (const rnh_limd_info *)r->rnh_req_members;
	if (d == nullptr)
		return EINVAL;
	iff_t *iff = nullptr;
	if (int e = request_iff(r, &iff))
		return e;
	if (iff != nh->rnh_iff)
		if (int e = swap_iff(nh, iff))
			return e;
	if (int e = copy_dest(as_limd(nh), d, d->limd_af))
		return e;
	rnh_change(nh);
	return 0;
}

// The creator's reference goes; routes may still hold the next hop.
int rnh_li_delete(rnh_t *nh)
{
	if (nh == nullptr)
		return EINVAL;
	rnh_unref(nh);
	return 0;
}

} // namespace

extern "C" {

int rnh_li_request(struct rnh_req *r, rnh_t *nh, rnh_t **out)
{
	bool limd = r->rnh_req_type == RNH_LIMD;
	switch (r->rnh_req_op) {
	case RNH_REQ_ADD:
		if (out == nullptr)
			return EINVAL;
		*out = nullptr;
		return limd ? rnh_limd_add(r, out) : rnh_li_add(r, out);
	case RNH_REQ_CHANGE:
		if (nh == nullptr)
			return 0;
		return limd ? rnh_limd_change(r, nh) : rnh_li_change(r, nh);
	case RNH_REQ_DELETE: return rnh_li_delete(nh);
	default:
		return EOPNOTSUPP;
	}
}

void rnh_li_nh_free(rnh_t *nh)
{
	rnh_iff_delete_nh(nh);
	rnh_detach(nh);
}

void rnh_li_iff_nhdelete(rnh_t *nh)
{
	nh->rnh_iff = nullptr;
}

} // extern "C"
