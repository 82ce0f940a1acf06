// A replica's token lists from the master's token element (0x400000c)
// under libFuzzer: the first byte picks the entry form and whether an old
// list from a first element is in place; the rest is the element as the
// request carries it. A list built must hold exactly the element's pairs;
// a refused element leaves no list.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/rnh_comp.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

int32_t caps[32];
struct wek_props_t props;
struct wek_t wek_rec;
long held;   // tokens the allocator handed out, less those given back

int take(void *, void *, uint32_t *token, uint32_t *flags)
{
	if (*flags & WEK_TOKEN_ALLOC_NEW)
		abort();   // a replica never asks for a new token
	if (*token == 0xdeadu)
		return EIO;   // an allocator failure half-way
	held++;
	return 0;
}
int give(void *, void *, uint32_t, uint32_t *)
{
	held--;
	return 0;
}

} // namespace

extern "C" {
int32_t *qvt_cap_p = caps;
struct wek_t *wek = &wek_rec;
struct malloc_type M_TEMP[1], M_RTNEXTHOP[1];
struct sysctl_oid_list sysctl__net_children;
int sysctl_issu_state;
uint32_t ifstate_all_clients_mask;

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
int tunable_int_fetch(const char *, int *) { return 0; }
int sysctl_handle_int(struct sysctl_oid *, void *, int, struct sysctl_req *) { return 0; }
int rts_ifstate_selective_chg(struct ifstate *, void **, uint32_t, uint32_t, int) { return 0; }
int rnh_index_alloc(rnh_t *, uint32_t, uint8_t) { return ENOMEM; }
void nhid_invalidate_idx(uint8_t, uint32_t) {}
void nhid_remove_idx(uint32_t) {}
struct rnh_comp_base *rnh_comp_get_variable_loc_start(const rnh_t *nh)
{
	return (struct rnh_comp_base *)(nh + 1);
}
uint16_t rnh_comp_get_func(const rnh_t *) { return RNH_COMP_FUNC_CHAIN; }
uint32_t rnh_comp_get_derived_num_nhs(const rnh_t *) { return 0; }
int rnh_token_list_fill_fwdnh_index(rnh_t *, uint32_t, struct rnh_comp_token_list *)
{
	abort();   // the master's path: never on a replica
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	caps[QVT_CAP_IS_REP0] = 1;
	props.token_flags = (data[0] & 1) ? (WEK_TOKEN_THREE_WORDS | 1) : 1;
	props.token_alloc = take;
	props.token_free = give;
	wek_rec.wek_props = &props;
	held = 0;
	alignas(rnh_t) static uint8_t comp[sizeof(rnh_t) + sizeof(struct rnh_comp_base)];
	memset(comp, 0, sizeof comp);
	auto *nh = (rnh_t *)comp;
	nh->rnh_type = RNH_COMPOSITE;
	nh->rnh_index = 77;
	// The element in memory of its own, as the decoder leaves it.
	size_t len = size - 1;
	auto *el = (struct rnh_token_elem *)libc_malloc(len ? len : 1);
	memcpy(el, data + 1, len);
	struct rnh_comp_token_holder h = {};
	struct rnh_comp_token_list *old = nullptr;
	if ((data[0] & 2) && rnh_comp_update_token_list(nh, el, (uint32_t)len, &old, &h, 0) != 0)
		old = nullptr;
	h.old = old;
	struct rnh_comp_token_list *out = nullptr;
	int e = rnh_comp_update_token_list(nh, el, (uint32_t)len, &out, &h, 0);
	if (e != 0 && out != nullptr)
		abort();
	if (e == 0 && out != nullptr) {
		if (len < 4 || out->ctl_count != el->count)
			abort();
		for (uint32_t i = 0; i < out->ctl_count; i++)
			if (rnh_comp_token_index(out, i) != el->pairs[i].fwd_index ||
			    rnh_comp_token_value(out, i) != el->pairs[i].token)
				abort();
		uint32_t n = 0;
		rnh_comp_create_delta_token_list(old, out, &n);
	}
	rnh_comp_token_list_release(nh, out, nullptr);
	rnh_comp_token_list_release(nh, old, nullptr);
	libc_free(el);
	return 0;
}
