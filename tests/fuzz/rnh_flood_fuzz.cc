// Flood-information record blocks under libFuzzer. Byte 0 picks the flood
// type, byte 1 the replica bit and whether positions are bounded, bytes 2-3
// the declared total length; the rest is the record block as the routing
// socket hands it over (its gateway pointers, which the decoder always
// makes valid, point at a real holder here). Members come from a pool of
// next hops, a stand-in gateway lookup and a stand-in unilist request;
// whatever is gathered is given back, after which nothing may be held.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh_flood.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/pcpu.h"
#include "sys/socket.h"
#include "sys/systm.h"

namespace {

constexpr int POOL = 8;
rnh_t pool[POOL];
const uint8_t pool_kinds[POOL] = {RNH_UNICAST, RNH_DISCARD, RNH_HOLD,  RNH_INDIRECT,
				  RNH_FLOOD,   RNH_UNILIST, RNH_BCAST, RNH_UNICAST};
int live;   // unilists made and not yet released
rtb_t table0;

} // namespace

#include "rnh_fuzz_core.h"

extern "C" {

rnh_t *rnh_lookup_check(uint32_t index)
{
	return index >= 1 && index <= POOL ? &pool[index - 1] : nullptr;
}
int rnh_member_private_ok(const rnh_t *m) { return !(m->rnh_kflags & RNHKF_PRIVATE); }
int rnh_addi_set_nhindex(uint32_t, uint32_t) { return 0; }
int rnh_desc_tag(const struct tagp *, const struct msg_tagp *, struct rnh_tag **out)
{
	*out = nullptr;
	return 0;
}
void rnh_firstref(rnh_t *) {}
void rnh_noref(rnh_t *nh)
{
	if (nh->rnh_type == RNH_UNILIST && nh >= pool + POOL) {
		live--;
		libc_free(nh);
	}
}

// The gateway lookup: a member of the pool by the unit index, an error,
// or nothing.
int rt_nhfind(rtb_t *, uint32_t ifindex, const uint8_t *gw, uint8_t, uint32_t, uint32_t,
	      uint8_t, void *, rnh_t **out, void *, int, int)
{
	if (gw != nullptr && gw[0] > 16)
		abort();   // only the fuzzer's address comes here
	*out = nullptr;
	switch (ifindex % 4) {
	case 0: return EHOSTUNREACH;
	case 1: return 0;
	default: *out = &pool[ifindex % POOL]; return 0;
	}
}

// A unilist of the descriptors, made fresh; refused past 64 members.
int rnhlist_request(rtb_t *, uint8_t type, uint16_t total, const void *descs, uint32_t index,
		    uint8_t, uint16_t, rnh_t **out, uint32_t, uint8_t, uint32_t, uint8_t)
{
	*out = nullptr;
	if (type != RNH_UNILIST || total % RNH_NH_DESC_LEN != 0 || descs == nullptr)
		abort();
	uint32_t n = total / RNH_NH_DESC_LEN;
	if (n < 2 || n > RNHL_MAX_MEMBERS)
		abort();   // the flood code only asks for lists of two to 64
	const auto *d = (const struct rnh_nh_desc *)descs;
	for (uint32_t i = 0; i < n; i++)
		if (d[i].nd_len != RNH_NH_DESC_LEN ||
		    (d[i].nd_gw != nullptr && d[i].nd_gw->sa != nullptr && d[i].nd_gw->sa->sa_len > 16))
			abort();
	if (index % 5 == 4)
		return EINVAL;
	auto *l = (rnh_t *)libc_malloc(sizeof(rnh_t));
	memset(l, 0, sizeof *l);
	l->rnh_type = RNH_UNILIST;
	l->rnh_flags = RNHF_REFCNT;
	live++;
	*out = l;
	return 0;
}

// Not reached by the member gathering.
int rnh_traverse(rnh_t *, void *, int (*)(rnh_t *, void *)) { abort(); }
int rnh_traversal(rnh_t *, rnh_t *, void *, rnh_traversal_fn, rnh_traversal_fn) { abort(); }
int rnh_traverse_dup_check(rnh_t *, void *) { abort(); }
int rnh_set_af_flags_and_pfe(rnh_t *, void *) { abort(); }
int rnh_tlv_find(const struct rnh_req_tlvs *, uint32_t, const struct rnh_req_tlv **) { abort(); }
rtb_t *rt_table_get(int, uint16_t) { abort(); }
ifl_t *local_ifl_find(uint16_t) { abort(); }
iff_t *iff_find(ifl_t *, int) { abort(); }
int discard_output(rnh_t *, struct mbuf *, int) { abort(); }
int rnh_index_alloc(rnh_t *, uint32_t, uint8_t) { abort(); }
int rnh_attach(rnh_t *) { abort(); }
int rnh_change(rnh_t *) { abort(); }
void rnh_delete(rnh_t *) { abort(); }
int rts_ifstate_substruct_request(struct ifstate *, struct ifstate_subs *, int) { abort(); }
}

namespace {

uint8_t block[65536] __attribute__((aligned(8)));
struct sockaddr_idl gw_holder;
uint8_t gw_sa[16] = {16, 2};

// What the decoder guarantees: gateway pointers that lead to a holder.
// Records start at multiples of 4; the holders are fixed wherever a
// record might start.
void fix_pointers(size_t n)
{
	for (size_t off = 0; off + RNH_FLOOD_DESC_LEN <= n; off += 4) {
		auto *d = (struct rnh_flood_desc *)(block + off);
		d->fd_gw = d->fd_gw != nullptr ? &gw_holder : nullptr;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	gw_holder.sa = (struct sockaddr *)gw_sa;
	table0.rtb_af = 50;
	if (size < 4 || size - 4 > sizeof(block))
		return 0;
	uint8_t flood_type = data[0] % 5;
	rnhfuzz::caps[QVT_CAP_IS_REP0] = data[1] & 1;
	uint32_t max_pos = (data[1] & 2) ? 32 : 0;
	size_t n = size - 4;
	// The declared length never runs past what was decoded.
	uint16_t total = (uint16_t)((data[2] | data[3] << 8) % (n + 1));
	for (int i = 0; i < POOL; i++) {
		pool[i] = {};
		pool[i].rnh_type = pool_kinds[i];
		pool[i].rnh_index = (uint32_t)i + 1;
		pool[i].rnh_flags = i % 2 ? RNHF_REFCNT : 0;
		if (i == 7)
			pool[i].rnh_kflags = RNHKF_PRIVATE;
		if (i == 3)
			pool[i].rnh_kflags = RNHKF_MEMBER_DELETED;
	}
	memcpy(block, data + 4, n);
	fix_pointers(n);
	rnh_t **out = nullptr;
	uint16_t count = 0;
	if (rnh_flood_get_nhs(50, total != 0 ? block : nullptr, RNH_FLOOD_INFO_KIND, total,
			      flood_type, &out, &count, &table0, max_pos) == 0) {
		if (out == nullptr || count == 0 || (size_t)count * RNH_FLOOD_DESC_LEN > total)
			abort();
		for (uint16_t i = 0; i < count; i++)
			if (out[i] == nullptr || out[i]->rnh_refcnt == 0)
				abort();
		rnh_flood_put_nhs(out, count);
	} else if (out != nullptr || count != 0) {
		abort();
	}
	if (live != 0)
		abort();
	for (int i = 0; i < POOL; i++)
		if (pool[i].rnh_refcnt != 0)
			abort();
	return 0;
}
