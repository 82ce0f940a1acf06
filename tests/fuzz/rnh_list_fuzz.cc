// Unilist and indexed next-hop requests and interface lists under
// libFuzzer. The first byte picks the parser; the rest is a member block
// as the routing socket hands it over (its pointers, which the decoder
// always makes valid, point at real buffers here), or, for interface
// lists, the members in a packet of one to three buffers. Members come
// from a pool of next hops; every request that succeeds is released
// again, after which both trees and every list table must be empty.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;

#include "dev/qvthost/qvthost.h"
#include "net/if/if_iflist.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr int POOL = 8;
rnh_t pool[POOL];
const uint8_t pool_kinds[POOL] = {RNH_UNICAST, RNH_DISCARD, RNH_HOLD, RNH_INDIRECT,
				  RNH_LOCAL,   RNH_COMPOSITE, RNH_REJECT, RNH_UNICAST};
uint32_t next_index = 1000;
int live;   // next hops made and not yet released
int32_t caps[32];
struct wek_props_t props;
struct wek_t wek_rec;
rtb_t table0;

} // namespace

extern "C" {
struct pcpu __pcpu[MAXCPU];
int32_t *qvt_cap_p = caps;
struct wek_t *wek = &wek_rec;
struct malloc_type M_TEMP[1], M_RTNEXTHOP[1];
struct itable32 *iftable[IF_AF_MAX];
struct ifl_idx_mgr *ifl_idx_mgr;
ift rt_table_list[RT_AF_MAX];
int route_private_rnh;
struct sysctl_oid_list sysctl__net_children;

void malloc_init(void *) {}
void malloc_uninit(void *) {}
int k_printf(const char *, ...) { return 0; }
int k_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = libc_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}
void kern_log(int, const char *, ...) {}
void *malloc(unsigned long size, struct malloc_type *, int flags)
{
	void *p = libc_malloc(size ? size : 1);
	if (flags & M_ZERO)
		memset(p, 0, size ? size : 1);
	return p;
}
void free(void *p, struct malloc_type *)
{
	libc_free(p);
}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
u_long random(void) { return (u_long)rand(); }
void m_freem(struct mbuf *) {}
int ibitmap_free_index(struct ibitmap *, int) { return 0; }

rnh_t *rnh_lookup_check(uint32_t index)
{
	return index >= 1 && index <= POOL ? &pool[index - 1] : nullptr;
}
int rnh_index_alloc(rnh_t *nh, uint32_t index, uint8_t)
{
	nh->rnh_index = index != 0 ? index : next_index++;
	live++;
	return 0;
}
int rnh_attach(rnh_t *) { return 0; }
int rnh_change(rnh_t *) { return 0; }
void rnh_delete(rnh_t *) { live--; }
void rnh_free(rnh_t *nh) { rnh_delete(nh); libc_free(nh); }
void rnh_firstref(rnh_t *) {}
void rnh_noref(rnh_t *nh)
{
	if (nh->rnh_free_fn != nullptr)
		nh->rnh_free_fn(nh);
}
int rnh_is_private(const rnh_t *nh) { return (nh->rnh_kflags & RNHKF_PRIVATE) != 0; }
int rnh_addi_set_nhindex(uint32_t, uint32_t) { return 0; }
int rnh_alloc_dead_nexthop(struct rtb *, uint32_t, rnh_t **out) { *out = &pool[0]; return 0; }
int rnh_tlv_find(const struct rnh_req_tlvs *, uint32_t, const struct rnh_req_tlv **out)
{
	*out = nullptr;
	return 0;
}
int rnh_dc_post_add_processing(uint32_t, rnh_t *, const struct rnh_req_tlvs *) { return 0; }
int rnh_dc_change_processing(rnh_t *, const struct rnh_req_tlvs *) { return 0; }
int rnh_dc_delete_processing(uint32_t, rnh_t *) { return 0; }
int rnh_ucast_get_agg_children_count(void) { return 0; }
int rnh_traverse(rnh_t *, void *, int (*)(rnh_t *, void *)) { return 0; }
void rts_ifstate_increment_client_refcount(struct ifstate *) { abort(); }
struct ifstate *rts_ifstate_decrement_client_refcount(struct ifstate *) { abort(); }

// The gateway lookup: a member of the pool by the unit index, an error,
// or nothing.
int rt_nhfind(rtb_t *, uint32_t ifindex, const uint8_t *gw, uint8_t, uint32_t, uint32_t,
	      uint8_t, void *, rnh_t **out, void *tag, int, int)
{
	if (gw != nullptr && gw[0] > 16)
		abort();   // only the fuzzer's addresses come here
	if (tag != nullptr && ((struct rnh_tag *)tag)->rt_kind == 0)
		abort();
	*out = nullptr;
	switch (ifindex % 4) {
	case 0: return EHOSTUNREACH;
	case 1: return 0;
	default: *out = &pool[ifindex % POOL]; return 0;
	}
}

rtb_t *rt_table_get(int af, uint16_t id) { return af == 2 && id == 0 ? &table0 : nullptr; }
int rt_table_unref(rtb_t *) { return 0; }
ifl_t *local_ifl_find(uint16_t) { return nullptr; }
iff_t *iff_find(ifl_t *, int) { return nullptr; }
// The unit-0 family every list sends through; no units exist.
iff_t fam_iff;
uint8_t fam_table_tag;
void *itable32_lookup(struct itable32 *t, uint32_t idx)
{
	return t == (struct itable32 *)&fam_table_tag && idx == 0 ? &fam_iff : nullptr;
}
rnh_t *iflt_getnh(uint16_t, uint16_t) { return nullptr; }
// No reference table: the counts are never kept.
void itable32_remove(struct itable32 *, uint32_t) { abort(); }
int itable32_insert(struct itable32 *, void *, uint32_t) { abort(); }
uint32_t ifl_index_ref_get(struct ifl_idx_mgr *, uint32_t) { abort(); }
int ifl_index_ref_add(struct ifl_idx_mgr *, uint32_t) { abort(); }
uint32_t ifl_index_ref_drop(struct ifl_idx_mgr *, uint32_t) { abort(); }
void ifl_index_recycle(struct ifl_idx_mgr *, uint32_t) { abort(); }
}

namespace {

uint8_t block[65536] __attribute__((aligned(8)));
struct sockaddr_idl gw_holder;
uint8_t gw_sa[16] = {16, 2};
msg_tag_label labels[16];
msg_tag_nh_auto_policer policers[16];

// What the decoder guarantees: pointers that lead to as many items as
// their counts say (up to 16 here).
void fix_pointers(struct sockaddr_idl **gw, msg_tagp *mt)
{
	*gw = *gw != nullptr ? &gw_holder : nullptr;
	mt->mtp_int.mti_labels.items = labels;
	mt->mtp_int.mti_labels.count %= 17;
	mt->mtp_policers.items = policers;
	mt->mtp_policers.count %= 17;
}

void unilist(const uint8_t *d, size_t n)
{
	memcpy(block, d, n);
	for (size_t off = 0; off + RNH_NH_DESC_LEN <= n; off += RNH_NH_DESC_LEN) {
		auto *x = (struct rnh_nh_desc *)(block + off);
		fix_pointers(&x->nd_gw, &x->nd_msg_tagp);
	}
	rnh_t *out = nullptr;
	int e = rnhlist_request(&table0, RNH_UNILIST, (uint16_t)n, block, 0, 2, 0, &out, 0,
				n > 0 ? d[0] & 1 : 0, 0, 0);
	if (e != 0)
		return;
	auto *l = (struct rnh_list *)out;
	if (l->rnhl_nhops < 2 || l->rnhl_nhops > 64 || (size_t)l->rnhl_nhops * 156 > n)
		abort();
	rnh_ref(out);
	rnh_unref(out);
}

void indexed(const uint8_t *d, size_t n)
{
	memcpy(block, d, n);
	for (size_t off = 0; off + RNH_IDXD_NH_DESC_LEN <= n; off += RNH_IDXD_NH_DESC_LEN) {
		auto *x = (struct rnh_idxd_nh_desc *)(block + off);
		fix_pointers(&x->id_gw, &x->id_msg_tagp);
	}
	props.idxd_nh_max_fc = n > 0 ? d[0] % 70 : 0;
	rnh_t *out = nullptr;
	if (rnhidxd_request(0, RNH_INDEXED, (uint16_t)n, block, 0, 2, &out) != 0)
		return;
	auto *x = (struct rnh_idxd *)out;
	if (x->ri_count < 2 || x->ri_count > 65)
		abort();
	rnh_ref(out);
	rnh_unref(out);
}

void iflist(const uint8_t *d, size_t n)
{
	if (n < 4)
		return;
	// Split into up to three buffers at the first bytes' positions.
	size_t cut1 = d[0] % (n + 1), cut2 = cut1 + d[1] % (n - cut1 + 1);
	uint32_t off = d[2] % 16, tbl = d[3] % 8;
	struct mbuf m[3] = {};
	size_t cuts[4] = {0, cut1, cut2, n};
	for (int i = 0; i < 3; i++) {
		m[i].m_data = (char *)block + cuts[i];
		m[i].m_len = (int)(cuts[i + 1] - cuts[i]);
		m[i].m_next = i < 2 ? &m[i + 1] : nullptr;
	}
	memcpy(block, d, n);
	struct iflt_find_rec rec = {};
	if (iflt_find(&m[0], nullptr, (uint32_t)n, off, tbl, &rec, 0) != 0 || rec.ir_entry == nullptr)
		return;
	struct ifle *e = rec.ir_entry;
	for (uint32_t i = 1; i < e->ifle_count; i++)
		if (e->ifle_ifl_index[i - 1] >= e->ifle_ifl_index[i])
			abort();
	if (tbl == IFLT_PRIVATE)
		iflt_free_private(e);
	else if (iflt_free(e, tbl) != 0)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool once;
	if (!once) {
		struct ift_sizes none = {1, 0, 0};
		ift_init(&rt_table_list[2], &none);
		iftable[2] = (struct itable32 *)&fam_table_tag;
		fam_iff.iff_af = 2;
		once = true;
	}
	wek_rec.wek_props = &props;
	table0.rtb_af = 2;
	if (size < 2 || size > sizeof(block))
		return 0;
	caps[QVT_CAP_IS_REP0] = data[1] & 1;
	for (int i = 0; i < POOL; i++) {
		pool[i] = {};
		pool[i].rnh_type = pool_kinds[i];
		pool[i].rnh_index = (uint32_t)i + 1;
		if (i == 7)
			pool[i].rnh_kflags = RNHKF_PRIVATE;
	}
	switch (data[0] % 3) {
	case 0: unilist(data + 2, size - 2); break;
	case 1: indexed(data + 2, size - 2); break;
	case 2: iflist(data + 2, size - 2); break;
	}
	if (live != 0 || rnhlist_root.root != nullptr || rnh_idxd_root.root != nullptr)
		abort();
	for (int i = 0; i < POOL; i++)
		if (pool[i].rnh_refcnt != 0)
			abort();
	return 0;
}
