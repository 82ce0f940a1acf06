// Reserved next-hop index ranges: blobs of major type 29 whose data lists
// next-hop indexes to hold as invalid placeholders. The primary picks the
// indexes and stores them back into the blob; a standby takes the ones
// its peer picked.

#include "netrtsock/feature/rtsock_gencfg.h"

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/nhid.h"
#include "net/route/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

extern "C" {

int rsvd_debug;
int rsvd_idx_add(gencfg_t *g, const gencfg_msg *m);
int rsvd_idx_change(gencfg_t *g, const gencfg_msg *m);
int rsvd_idx_delete(gencfg_t *g);
struct gencfg_procs rsvd_gencfg_procs = {gencfg_get,      gencfg_getnext,  rsvd_idx_add,
					 rsvd_idx_change, rsvd_idx_delete, nullptr};

} // extern "C"

namespace {

// What the allocator is told owns the placeholders.
struct rsvd_ctx {
	uint8_t rc_range;
	gencfg_t *rc_blob;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rsvd_ctx) == 8);
static_assert(sizeof(void *) != 4 || sizeof(rsvd_idx) == 12);

bool minor_ok(const gencfg_t *g) { return g->gencfg_minor_type == 1 || g->gencfg_minor_type == 2; }

int decode(const uint8_t *data, uint32_t len, rsvd_idx *r)
{
	memset(r, 0, sizeof(*r));
	rsvd_idx_map map{};
	int32_t e = tlv_decode_rsvd_idx_0(r, &map, data, len, kernel_idl_alloc, nullptr);
	return e < 0 ? EINVAL : 0;
}

void release(rsvd_idx *r) { tlv_release_rsvd_idx_0(r, nullptr, kernel_idl_free, nullptr); }

// The blob's stored data, read whole into a temporary buffer.
uint8_t *stored_data(const gencfg_t *g)
{
	if (g->gencfg_data == nullptr || g->gencfg_blob_len == 0)
		return nullptr;
	auto *b = (uint8_t *)malloc(g->gencfg_blob_len, M_TEMP, M_WAITOK);
	void *cookie = g->gencfg_store->read_init(g->gencfg_data);
	if (cookie == nullptr || g->gencfg_store->read(&cookie, b, g->gencfg_blob_len) != 0) {
		free(b, M_TEMP);
		return nullptr;
	}
	return b;
}

// The record encoded again replaces the blob's data in its store.
int store_back(gencfg_t *g, const rsvd_idx *r)
{
	// Tags, lengths and the two bytes, then 4 bytes an index.
	uint32_t room = 64 + 8 * r->ri_nh_ids.count;
	auto *b = (uint8_t *)malloc(room, M_TEMP, M_WAITOK);
	uint32_t n = tlv_encode_rsvd_idx_0(r, nullptr, b, room);
	if (n == 0) {
		free(b, M_TEMP);
		return EINVAL;
	}
	void *h = nullptr;
	struct gencfg_mem_mgr *s = g->gencfg_store;
	int e = s->write(b, &h, n, M_GENCFG);
	if (e == EDQUOT && s != &default_mem_mgr)
		e = (s = &default_mem_mgr)->write(b, &h, n, M_GENCFG);
	free(b, M_TEMP);
	if (e != 0)
		return e;
	if (g->gencfg_data != nullptr)
		g->gencfg_store->del(g->gencfg_data, g->gencfg_blob_len, M_GENCFG);
	g->gencfg_data = h;
	g->gencfg_blob_len = n;
	g->gencfg_store = s;
	return 0;
}

void rsvd_nhid_dump(const rsvd_idx *r)
{
	if (!rsvd_debug)
		return;
	kern_log(LOG_INFO, "Number of Indexes: %d range %d\n", (int)r->ri_nh_ids.count, r->ri_range);
	kern_log(LOG_INFO, "Indexes: ");
	for (uint32_t i = 0; i < r->ri_nh_ids.count; i++)
		kern_log(LOG_INFO, " %d ", (int)r->ri_nh_ids.items[i]);
	kern_log(LOG_INFO, "\n");
}

} // namespace

extern "C" {

void rsvd_nhid_idx_remove(uint32_t *ids, uint32_t last)
{
	for (uint32_t i = last; i-- > 0;)
		if (ids[i] != 0)
			nhid_invalid_delete(ids[i]);
}

// Reserves every index of the record; on a failure those reserved so far
// are given back.
int rsvd_nhid_idx_add(struct rsvd_ctx *ctx, rsvd_idx *r, int member)
{
	bool standby = rts_capability(member ? QVT_CAP_IS_REP1 : QVT_CAP_IS_REP0) != 0;
	for (uint32_t i = 0; i < r->ri_nh_ids.count; i++) {
		uint32_t idx = standby ? r->ri_nh_ids.items[i] : 0;
		// A daemon's record without the index on a standby is refused.
		if (standby && idx == 0) {
			kern_log(LOG_ERR, "STANDBY received nh_id 0 -vksid %d\n", member);
			rsvd_nhid_idx_remove(r->ri_nh_ids.items, i);
			return EINVAL;
		}
		if (int e = nhid_invalid_alloc(ctx, &idx, r->ri_range)) {
			kern_log(LOG_ERR, "NHID allocation failed at idx %d\n", (int)i);
			rsvd_nhid_idx_remove(r->ri_nh_ids.items, i);
			return e;
		}
		r->ri_nh_ids.items[i] = idx;
	}
	if (rsvd_debug)
		kern_log(LOG_INFO, "%s: Request to allocate %d range %d vksid %d\n", "rsvd_nhid_idx_add",
			 (int)r->ri_nh_ids.count, r->ri_range, member);
	return 0;
}

int rsvd_idx_change(gencfg_t *, const gencfg_msg *) { return EOPNOTSUPP; }

int rsvd_idx_add(gencfg_t *g, const gencfg_msg *m)
{
	if (!minor_ok(g)) {
		if (rsvd_debug)
			kern_log(LOG_INFO, "%s: Request to add ids of unsupported type %d\n", "rsvd_idx_add",
				 g->gencfg_minor_type);
		return EOPNOTSUPP;
	}
	rsvd_idx r;
	if (int e = decode(m->gencfg_blob.data, m->gencfg_blob.len, &r))
		return e;
	if (rsvd_debug)
		kern_log(LOG_INFO, "%s: Request to reserve %d nh_ids of type %d\n", "rsvd_idx_add",
			 (int)r.ri_nh_ids.count, g->gencfg_minor_type);
	auto *ctx = (struct rsvd_ctx *)malloc(sizeof(struct rsvd_ctx), M_GENCFG, M_NOWAIT | M_ZERO);
	if (ctx == nullptr) {
		release(&r);
		return ENOMEM;
	}
	ctx->rc_range = r.ri_range;
	ctx->rc_blob = g;
	int e = rsvd_nhid_idx_add(ctx, &r, m->gencfg_peer_index & 1);
	if (e == 0) {
		rsvd_nhid_dump(&r);
		e = store_back(g, &r);
		if (e == 0 && (e = gencfg_add(g, m)) != 0)
			kern_log(LOG_ERR, "%s: gencfg_add failed %d\n", "rsvd_idx_add", e);
		if (e != 0)
			rsvd_nhid_idx_remove(r.ri_nh_ids.items, r.ri_nh_ids.count);
	}
	// The placeholders' owner lives as long as the blob.
	if (e != 0)
		free(ctx, M_GENCFG);
	else
		g->gencfg_spare = (uint32_t)(uintptr_t)ctx;
	release(&r);
	return e;
}

int rsvd_idx_delete(gencfg_t *g)
{
	if (!minor_ok(g)) {
		if (rsvd_debug)
			kern_log(LOG_INFO, "%s: Request to free ids of unsupported type %d\n",
				 "rsvd_idx_delete", g->gencfg_minor_type);
		return EOPNOTSUPP;
	}
	uint8_t *data = stored_data(g);
	rsvd_idx r;
	int e = data != nullptr ? decode(data, g->gencfg_blob_len, &r) : EINVAL;
	free(data, M_TEMP);
	if (e != 0)
		return e;
	if (rsvd_debug)
		kern_log(LOG_INFO, "%s: Request to free %d ids of type %d\n", "rsvd_idx_delete",
			 (int)r.ri_nh_ids.count, g->gencfg_minor_type);
	rsvd_nhid_idx_remove(r.ri_nh_ids.items, r.ri_nh_ids.count);
	release(&r);
	free((void *)(uintptr_t)g->gencfg_spare, M_GENCFG);
	g->gencfg_spare = 0;
	if ((e = gencfg_delete(g)) != 0)
		kern_log(LOG_ERR, "%s: gencfg_delete failed %d \n", "rsvd_idx_delete", e);
	return e;
}

void rsvd_gencfg_init(const void *)
{
	rts_gencfg_set_majortype_handler(GENCFG_RSVD_MAJOR, &rsvd_gencfg_procs);
}

} // extern "C"

SYSINIT(rsvd_gencfg, (enum sysinit_sub_id)0x3200000, SI_ORDER_THIRD, rsvd_gencfg_init,
	nullptr);
