// Sample descriptor blocks and service records through their request
// functions under libFuzzer. Byte 0 picks the request (even: sample, odd:
// service) and its operation, byte 1 the replica bit, bytes 2-3 the
// declared length; the rest is the block as the routing socket hands it
// over (gateway pointers, which the decoder always makes valid, point at
// a real holder here). Members come from a pool and stand-in lookups;
// whatever is created is released again, after which nothing may be held
// and both trees must be empty.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/nexthop/rnh_sample.h"
#include "net/nexthop/rnh_service.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/socket.h"
#include "sys/systm.h"

namespace {

constexpr int POOL = 8;
rnh_t pool[POOL];
const uint8_t pool_kinds[POOL] = {RNH_UNICAST, RNH_DISCARD, RNH_UNICAST, RNH_INDIRECT,
				  RNH_UNICAST, RNH_UNILIST, RNH_BCAST,   RNH_UNICAST};
int live;   // next hops made and not yet freed
uint32_t next_index = 1000;
rtb_t table0;
ifd_t devs[2];
ifl_t ifls[2];
iff_t iffs[2];

} // namespace

#include "rnh_fuzz_core.h"

extern "C" {
struct itable32 *iftable[IF_AF_MAX];
struct wek_t *wek; // no platform: no mark on the forwarding next hop
void m_freem(struct mbuf *) {}
struct mbuf *m_copypacket(struct mbuf *, int) { return nullptr; }

void *nhid_lookup_idx(uint32_t index)
{
	return index >= 1 && index <= POOL ? &pool[index - 1] : nullptr;
}
rnh_t *rnh_lookup_check(uint32_t index) { return (rnh_t *)nhid_lookup_idx(index); }
int rnh_member_private_ok(const rnh_t *m) { return !(m->rnh_kflags & RNHKF_PRIVATE); }
int rnh_addi_set_nhindex(uint32_t, uint32_t) { return 0; }
int rnh_desc_tag(const struct tagp *, const struct msg_tagp *, struct rnh_tag **out)
{
	*out = nullptr;
	return 0;
}
int rnh_index_alloc(rnh_t *nh, uint32_t index, uint8_t)
{
	nh->rnh_index = index != 0 ? index : next_index++;
	live++;
	return 0;
}
rnh_t *rnh_alloc2(size_t size, uint32_t index, int)
{
	auto *nh = (rnh_t *)libc_malloc(size);
	memset(nh, 0, size);
	rnh_index_alloc(nh, index, 0);
	return nh;
}
int rnh_alloc_dead_nexthop(struct rtb *, uint32_t, rnh_t **out)
{
	*out = &pool[0];
	return 0;
}
int rnh_attach(rnh_t *) { return 0; }
void rnh_delete(rnh_t *) { live--; }
void rnh_free(rnh_t *nh) { rnh_delete(nh); libc_free(nh); }
void rnh_detach(rnh_t *nh) { rnh_free(nh); }
void rnh_firstref(rnh_t *) {}
void rnh_noref(rnh_t *nh)
{
	if (nh < pool || nh >= pool + POOL) {
		if (nh->rnh_free_fn != nullptr)
			nh->rnh_free_fn(nh);
		else
			rnh_free(nh);
	}
}
int rnh_traverse(rnh_t *, void *, int (*)(rnh_t *, void *)) { abort(); }
int rnh_traversal(rnh_t *, rnh_t *, void *, rnh_traversal_fn, rnh_traversal_fn) { abort(); }

// The gateway lookup: a member of the pool by the unit index, an error,
// or nothing.
int rt_nhfind(rtb_t *, uint32_t ifindex, const uint8_t *gw, uint8_t, uint32_t, uint32_t,
	      uint8_t, void *, rnh_t **out, void *, int, int)
{
	if (gw != nullptr && gw[0] > 16)
		abort();
	*out = nullptr;
	switch (ifindex % 4) {
	case 0: return EHOSTUNREACH;
	case 1: return 0;
	default: *out = &pool[ifindex % POOL]; return 0;
	}
}

// A unilist of the members, made fresh.
int rnhlist_request(rtb_t *, uint8_t type, uint16_t total, const void *descs, uint32_t index,
		    uint8_t, uint16_t, rnh_t **out, uint32_t, uint8_t, uint32_t, uint8_t)
{
	*out = nullptr;
	if (type != RNH_UNILIST || descs == nullptr || total % RNH_NH_DESC_LEN != 0 ||
	    total / RNH_NH_DESC_LEN < 2 || total / RNH_NH_DESC_LEN > 16)
		abort();
	if (index % 5 == 4)
		return EINVAL;
	rnh_t *l = rnh_alloc2(sizeof(rnh_t), 0, 0);
	l->rnh_type = RNH_UNILIST;
	l->rnh_flags = RNHF_REFCNT;
	*out = l;
	return 0;
}

rtb_t *rt_table_get(int, uint16_t) { return nullptr; }
ifl_t *local_ifl_find(uint16_t) { return nullptr; }
iff_t *iff_find(ifl_t *, int) { return nullptr; }

// The service interfaces: units 1 and 2 of family 2, the second without
// a next-hop hook.
int svc_hook(void *, struct iff *, int, uint32_t, uint32_t, struct sockaddr *, uint32_t index,
	     uint32_t ifl, uint8_t, void *, void *, struct rnh **out)
{
	if (ifl % 3 == 0)
		return EAGAIN;
	rnh_t *m = rnh_alloc2(sizeof(rnh_t), index, 0);
	m->rnh_type = RNH_UNICAST;
	m->rnh_flags = RNHF_REFCNT;
	*out = m;
	return 0;
}
struct iff_procs svc_procs = {nullptr, svc_hook};
void *itable32_lookup(struct itable32 *t, uint32_t idx)
{
	if (t != (struct itable32 *)&iffs[0])
		return nullptr;
	return idx >= 1 && idx <= 2 ? &iffs[idx - 1] : idx >= 3 && idx < 9 ? &iffs[0] : nullptr;
}
}

namespace {

uint8_t block[65536] __attribute__((aligned(8)));
struct sockaddr_idl gw_holder;
uint8_t gw_sa[16] = {16, 2};

void fix_pointers(size_t n)
{
	for (size_t off = 0; off + RNH_SAMPLE_DESC_LEN <= n; off += 4) {
		auto *d = (struct rnh_sample_nh_desc *)(block + off);
		d->sd_gw = d->sd_gw != nullptr ? &gw_holder : nullptr;
	}
}

void release(rnh_t *nh)
{
	rnh_ref(nh);
	rnh_unref(nh);
}

void sample(uint8_t sel, uint16_t total, size_t n)
{
	fix_pointers(n);
	struct rnh_req r = {};
	r.rnh_req_op = sel & 2 ? RNH_REQ_GET : RNH_REQ_ADD;
	r.rnh_req_af = 2;
	r.rnh_req_minfo_kind = RNH_SAMPLE_INFO_KIND;
	r.rnh_req_minfo_len = total;
	r.rnh_req_members = total != 0 ? block : nullptr;
	r.rnh_req_block = block;
	r.rnh_req_block_len = (uint16_t)(sel >> 2) * 4 > n ? 0 : (uint16_t)((sel >> 2) * 4);
	rnh_t *out = nullptr;
	int e = rnh_sample_request(&r, &table0, nullptr, &out);
	if (e == 0 && r.rnh_req_op == RNH_REQ_ADD) {
		auto *s = (struct rnh_sample *)out;
		if (s->rs_count < 2 || s->rs_count > 16)
			abort();
		for (uint16_t i = 1; i < s->rs_count; i++)
			if (s->rs_members[i] == nullptr)
				abort();
		release(out);
	} else if (e == 0 || e == EEXIST) {
		abort();   // nothing was made before, so nothing is found
	}
}

void service(uint8_t sel, uint16_t total)
{
	struct rnh_req r = {};
	r.rnh_req_op = sel & 2 ? RNH_REQ_GET : RNH_REQ_ADD;
	r.rnh_req_af = sel & 4 ? 28 : 2;
	r.rnh_req_minfo_kind = RNH_SERVICE_INFO_KIND;
	r.rnh_req_minfo_len = total;
	r.rnh_req_members = total != 0 ? block : nullptr;
	rnh_t *out = nullptr;
	int e = rnh_service_request(&r, nullptr, nullptr, &out);
	if (e == 0 && r.rnh_req_op == RNH_REQ_ADD) {
		if (((struct rnh_service *)out)->rsv_fwd == nullptr)
			abort();
		r.rnh_req_op = RNH_REQ_DELETE;
		r.rnh_req_index = out->rnh_index;
		if (rnh_service_request(&r, nullptr, out, nullptr) != 0)
			abort();
	} else if (e == 0 || e == EEXIST) {
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool once;
	if (!once) {
		iftable[2] = iftable[28] = (struct itable32 *)&iffs[0];
		for (int i = 0; i < 2; i++) {
			iffs[i].iff_af = 2;
			iffs[i].iff_ifl = &ifls[i];
			ifls[i].ifl_dev = &devs[i];
		}
		iffs[0].iff_procs = &svc_procs;
		devs[1].ifd_media.ifm_porttype = 37;
		gw_holder.sa = (struct sockaddr *)gw_sa;
		once = true;
	}
	table0.rtb_af = 2;
	if (size < 4 || size - 4 > sizeof(block))
		return 0;
	rnhfuzz::caps[QVT_CAP_IS_REP0] = data[1] & 1;
	size_t n = size - 4;
	uint16_t total = (uint16_t)((data[2] | data[3] << 8) % (n + 1));
	for (int i = 0; i < POOL; i++) {
		pool[i] = {};
		pool[i].rnh_type = pool_kinds[i];
		pool[i].rnh_index = (uint32_t)i + 1;
		pool[i].rnh_flags = i == 4 ? RNHF_NOFAMFREE : 0;
		if (i == 7)
			pool[i].rnh_kflags = RNHKF_PRIVATE;
		if (i == 2)
			pool[i].rnh_iff = &iffs[1];   // on a refused port type
	}
	memcpy(block, data + 4, n);
	if (data[0] & 1)
		service(data[0] >> 1, total);
	else
		sample(data[0] >> 1, total, n);
	if (live != 0 || rnh_sample_root.root != nullptr || rnh_service_root.root != nullptr)
		abort();
	for (int i = 0; i < POOL; i++)
		if (pool[i].rnh_refcnt != 0)
			abort();
	return 0;
}
