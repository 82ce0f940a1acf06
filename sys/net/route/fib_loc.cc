// FIB localization state. A slot that reports ready before its FE
// addresses are known waits in a deferred set until they arrive. Under
// Giant; the sysctl handlers run in the caller's context.

#include "net/route/fib_loc.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_FIB_LOC, "fib_loc", "FIB localization remote entries");

extern "C" {
struct fib_loc_configuration_t fib_loc_config;
struct fib_loc_fpc_fe_addrs_full_t fib_loc_fpc_addrs;
struct fib_loc_ready_local_t fib_loc_ready_local;
uint32_t fib_loc_ready_normal, fib_loc_deferred_ready_local, fib_loc_deferred_ready_normal;
struct fib_loc_remote *fib_loc_remote_list;
struct fib_loc_res_tokens_t fib_loc_res_tokens;   // kept by fib_loc_tokens
}

namespace {

bool slot_ok(const char *fn, uint32_t slot)
{
	if (slot <= FIB_LOC_MAX_SLOT)
		return true;
	kern_log(LOG_ERR, "%s: FPC slot (%u) exceeds supported bound (%u)\n", fn, slot,
		 FIB_LOC_MAX_SLOT);
	return false;
}

uint32_t bit(uint32_t slot)
{
	return 1u << (slot % 32);
}

int mask_test(const char *fn, const uint32_t *mask, uint32_t slot)
{
	return slot_ok(fn, slot) ? (*mask & bit(slot)) != 0 : 0;
}

int mask_update(const char *fn, uint32_t *mask, uint32_t slot, bool on)
{
	if (!slot_ok(fn, slot))
		return EINVAL;
	*mask = on ? *mask | bit(slot) : *mask & ~bit(slot);
	return 0;
}

// A slot without FE addresses yet waits in the deferred set.
int defer(const char *fn, uint32_t *deferred, uint32_t slot)
{
	if (*deferred & bit(slot)) {
		kern_log(LOG_ERR, "%s: Slot %u is already present in deferred list\n", fn, slot);
		return EEXIST;
	}
	*deferred |= bit(slot);
	return ENOENT;
}

int slot_mode(const char *fn, uint32_t mask, uint32_t slot)
{
	if (slot > FIB_LOC_MAX_SLOT) {
		kern_log(LOG_ERR, "%s: Slot value (%u) exceeds maximum (%u)\n", fn, slot,
			 FIB_LOC_MAX_SLOT);
		return 0;
	}
	return (mask & bit(slot)) != 0;
}

void make_fib_local(uint32_t slot)
{
	if (fib_loc_ready_normal & bit(slot)) {
		fib_loc_ready_normal &= ~bit(slot);
		fib_loc_add_ready_fib_local(slot);
	} else if (fib_loc_deferred_ready_normal & bit(slot)) {
		fib_loc_deferred_ready_normal &= ~bit(slot);
		fib_loc_deferred_ready_local |= bit(slot);
	}
}

void make_normal(uint32_t slot)
{
	int found = 0;
	fib_loc_process_deleted_pfe_check_fib_local(slot, &found);
	if (found)
		fib_loc_add_ready_normal(slot);
	else if (fib_loc_deferred_ready_local & bit(slot)) {
		fib_loc_deferred_ready_local &= ~bit(slot);
		fib_loc_deferred_ready_normal |= bit(slot);
	}
}

} // namespace

extern "C" {

void fib_loc_config_init(void)
{
	memset(&fib_loc_config, 0, sizeof fib_loc_config);
	memset(&fib_loc_res_tokens, 0, sizeof fib_loc_res_tokens);
	memset(&fib_loc_fpc_addrs, 0, sizeof fib_loc_fpc_addrs);
	memset(&fib_loc_ready_local, 0, sizeof fib_loc_ready_local);
	fib_loc_ready_normal = fib_loc_deferred_ready_local = fib_loc_deferred_ready_normal = 0;
	while (fib_loc_remote_list != nullptr)
		fib_loc_delete_fib_remote(fib_loc_remote_list);
}

int fib_loc_is_supported(void)
{
	bool product = qvt_product_type == 7 || qvt_product_type == 8;
	return product && (qvt_cap_p == nullptr || qvt_cap_p[1] == 0);
}

uint32_t fib_loc_get_options(void)
{
	return fib_loc_config.options;
}

const uint16_t *fib_loc_get_ready_local_pfe(void)
{
	return fib_loc_ready_local.addr;
}

int fib_loc_get_ready_local_pfe_count(void)
{
	return fib_loc_ready_local.count;
}

int fib_loc_find_ready_fib_local(uint16_t addr)
{
	for (int i = 0; i < fib_loc_ready_local.count; i++)
		if (fib_loc_ready_local.addr[i] == addr)
			return i;
	return -1;
}

int fib_loc_add_ready_fib_local(uint32_t slot)
{
	static const char fn[] = "fib_loc_add_ready_fib_local";
	if (!slot_ok(fn, slot))
		return EINVAL;
	const struct fib_loc_fpc_fe_addrs_t *e = &fib_loc_fpc_addrs.slots[slot];
	if (e->count == 0)
		return defer(fn, &fib_loc_deferred_ready_local, slot);
	int res = 0;
	for (int i = 0; i < e->count && i < FIB_LOC_MAX_FE_ADDRS; i++) {
		if (fib_loc_ready_local.count >= FIB_LOC_MAX_READY) {
			kern_log(LOG_WARNING, "%s: Attempting to exceed FIB-local PFE limit (%d)\n",
				 fn, FIB_LOC_MAX_READY);
			return EINVAL;
		}
		if (fib_loc_find_ready_fib_local(e->addr[i]) >= 0) {
			kern_log(LOG_ERR, "%s: Slot %u resulted in duplicate FE address %u\n", fn,
				 slot, (unsigned)e->addr[i]);
			res = EEXIST;
			continue;
		}
		fib_loc_ready_local.addr[fib_loc_ready_local.count++] = e->addr[i];
	}
	return res;
}

void fib_loc_delete_ready_fib_local(int pos)
{
	int n = fib_loc_ready_local.count;
	if (pos < 0 || pos >= n) {
		kern_log(LOG_ERR, "%s: bad index (%u)\n", "fib_loc_delete_ready_fib_local",
			 (unsigned)pos);
		return;
	}
	uint16_t *a = fib_loc_ready_local.addr;
	memmove(&a[pos], &a[pos + 1], sizeof(uint16_t) * (size_t)(n - pos - 1));
	a[n - 1] = 0;
	fib_loc_ready_local.count = (uint8_t)(n - 1);
}

int fib_loc_add_ready_normal(uint32_t slot)
{
	static const char fn[] = "fib_loc_add_ready_normal";
	if (!slot_ok(fn, slot))
		return EINVAL;
	if (fib_loc_fpc_addrs.slots[slot].count == 0)
		return defer(fn, &fib_loc_deferred_ready_normal, slot);
	if (fib_loc_ready_normal & bit(slot)) {
		kern_log(LOG_ERR, "%s: Slot %u is already present\n", fn, slot);
		return EEXIST;
	}
	fib_loc_ready_normal |= bit(slot);
	return 0;
}

#define MASK_OPS(name, mask)                                                          \
	int fib_loc_is_##name(uint32_t slot)                                          \
	{                                                                             \
		return mask_test("fib_loc_is_" #name, &mask, slot);                  \
	}                                                                             \
	int fib_loc_add_##name(uint32_t slot)                                         \
	{                                                                             \
		return mask_update("fib_loc_add_" #name, &mask, slot, true);         \
	}                                                                             \
	int fib_loc_delete_##name(uint32_t slot)                                      \
	{                                                                             \
		return mask_update("fib_loc_delete_" #name, &mask, slot, false);     \
	}
int fib_loc_is_ready_normal(uint32_t slot)
{
	return mask_test("fib_loc_is_ready_normal", &fib_loc_ready_normal, slot);
}
int fib_loc_delete_ready_normal(uint32_t slot)
{
	return mask_update("fib_loc_delete_ready_normal", &fib_loc_ready_normal, slot, false);
}
MASK_OPS(deferred_ready_local, fib_loc_deferred_ready_local)
MASK_OPS(deferred_ready_normal, fib_loc_deferred_ready_normal)
#undef MASK_OPS

int fib_loc_process_deleted_pfe_check_fib_local(uint32_t slot, int *found)
{
	*found = 0;
	if (!slot_ok("fib_loc_process_deleted_pfe_check_fib_local", slot))
		return EINVAL;
	const struct fib_loc_fpc_fe_addrs_t *e = &fib_loc_fpc_addrs.slots[slot];
	for (int i = 0; i < e->count && i < FIB_LOC_MAX_FE_ADDRS; i++) {
		int pos = fib_loc_find_ready_fib_local(e->addr[i]);
		if (pos >= 0) {
			fib_loc_delete_ready_fib_local(pos);
			*found = 1;
		}
	}
	return 0;
}

int fib_loc_process_deleted_pfe(uint16_t index, uint16_t value, uint32_t slot)
{
	if (!slot_ok("fib_loc_process_deleted_pfe", slot))
		return EINVAL;
	if (fib_loc_ready_normal & bit(slot)) {
		fib_loc_ready_normal &= ~bit(slot);
		return 0;
	}
	int found = 0;
	if (int e = fib_loc_process_deleted_pfe_check_fib_local(slot, &found))
		return e;
	if (found)
		return 0;
	if (struct fib_loc_remote *r = fib_loc_find_fib_remote(fib_loc_remote_list, index, value))
		return fib_loc_delete_fib_remote(r);
	fib_loc_deferred_ready_local &= ~bit(slot);
	fib_loc_deferred_ready_normal &= ~bit(slot);
	return 0;
}

int fib_loc_add_fib_remote(uint16_t index, uint16_t value)
{
	static const char fn[] = "fib_loc_add_fib_remote";
	if (fib_loc_find_fib_remote(fib_loc_remote_list, index, value) != nullptr) {
		kern_log(LOG_ERR, "%s: Duplicate add for index %u\n", fn, (unsigned)index);
		return EEXIST;
	}
	auto *e = (struct fib_loc_remote *)malloc(sizeof(struct fib_loc_remote), M_FIB_LOC, M_NOWAIT | M_ZERO);
	if (e == nullptr) {
		kern_log(LOG_ERR, "%s: Error allocating memory\n", fn);
		return ENOMEM;
	}
	e->fr_index = index;
	e->fr_value = value;
	e->fr_next = fib_loc_remote_list;
	if (e->fr_next != nullptr)
		e->fr_next->fr_pprev = &e->fr_next;
	e->fr_pprev = &fib_loc_remote_list;
	fib_loc_remote_list = e;
	return 0;
}

struct fib_loc_remote *fib_loc_find_fib_remote(struct fib_loc_remote *head, uint16_t index,
					       uint16_t value)
{
	for (struct fib_loc_remote *e = head; e != nullptr; e = e->fr_next)
		if (e->fr_index == index && e->fr_value == value)
			return e;
	return nullptr;
}

int fib_loc_delete_fib_remote(struct fib_loc_remote *e)
{
	*e->fr_pprev = e->fr_next;
	if (e->fr_next != nullptr)
		e->fr_next->fr_pprev = e->fr_pprev;
	free(e, M_FIB_LOC);
	return 0;
}

int fib_loc_slot_is_fib_remote(uint32_t slot)
{
	return slot_mode("fib_loc_slot_is_fib_remote", fib_loc_config.remote_mask, slot);
}

int fib_loc_slot_is_fib_local(uint32_t slot)
{
	return slot_mode("fib_loc_slot_is_fib_local", fib_loc_config.local_mask, slot);
}

void fib_loc_handle_commit_change(const struct fib_loc_configuration_t *o,
				  const struct fib_loc_configuration_t *n)
{
	bool was = FIB_LOC_ON(o->options), is = FIB_LOC_ON(n->options);
	for (uint32_t s = 0; s < FIB_LOC_SLOTS && (was || is); s++) {
		bool local = (n->local_mask & bit(s)) != 0;
		if (!is)
			make_normal(s);
		else if (local)
			make_fib_local(s);
		else if (was && !(n->remote_mask & bit(s)))
			make_normal(s);
	}
}

int fib_loc_set_fpc_addrs(const struct fib_loc_fpc_fe_addrs_t *e)
{
	static const char fn[] = "fib_loc_set_fpc_addrs";
	if (!slot_ok(fn, e->slot))
		return EINVAL;
	if (e->count > FIB_LOC_MAX_FE_ADDRS) {
		kern_log(LOG_ERR, "%s: FPC address count (%u) exceeds supported bound (%u)\n", fn,
			 (unsigned)e->count, FIB_LOC_MAX_FE_ADDRS);
		return EINVAL;
	}
	uint32_t slot = e->slot;
	fib_loc_fpc_addrs.slots[slot] = *e;
	if (fib_loc_deferred_ready_normal & bit(slot)) {
		fib_loc_deferred_ready_normal &= ~bit(slot);
		fib_loc_add_ready_normal(slot);
	} else if (fib_loc_deferred_ready_local & bit(slot)) {
		fib_loc_deferred_ready_local &= ~bit(slot);
		fib_loc_add_ready_fib_local(slot);
	}
	return 0;
}

// Each ready address sets only its own bit: the word is 64 bits wide, and
// a sign-extended 1 << 31 would also set bits 32 to 63.
void fib_loc_get_pfe_state(struct fib_loc_runtime_state_t *st)
{
	memset(st, 0, sizeof *st);
	if (not_master) {
		st->not_master = 1;
		return;
	}
	for (int i = 0; i < fib_loc_ready_local.count; i++)
		st->ready_local_bits |= (uint64_t)(1u << (fib_loc_ready_local.addr[i] % 32));
	for (struct fib_loc_remote *e = fib_loc_remote_list; e != nullptr; e = e->fr_next)
		st->remote_mask |= bit(e->fr_index);
	st->ready_normal = fib_loc_ready_normal;
}

} // extern "C"

namespace {

int sysctl_fib_loc_config(SYSCTL_HANDLER_ARGS)
{
	if (req->oldptr != nullptr && req->oldlen != sizeof fib_loc_config)
		return EINVAL;
	if (req->newptr != nullptr && req->newlen != sizeof fib_loc_config)
		return EINVAL;
	struct fib_loc_configuration_t old = fib_loc_config, n;
	if (int e = SYSCTL_OUT(req, &old, sizeof old))
		return e;
	if (req->newptr == nullptr)
		return 0;
	if (int e = SYSCTL_IN(req, &n, sizeof n))
		return e;
	fib_loc_config = n;
	fib_loc_handle_commit_change(&old, &n);
	return 0;
}

int sysctl_fib_loc_fpc_fe_addrs(SYSCTL_HANDLER_ARGS)
{
	struct fib_loc_fpc_fe_addrs_t e;
	if (req->oldptr != nullptr || req->newptr == nullptr || req->newlen != sizeof e)
		return EINVAL;
	if (int err = SYSCTL_IN(req, &e, sizeof e))
		return err;
	return fib_loc_set_fpc_addrs(&e);
}

int sysctl_fib_loc_fpc_fe_addrs_all(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr ||
	    (req->oldptr != nullptr && req->oldlen != sizeof fib_loc_fpc_addrs))
		return EINVAL;
	return SYSCTL_OUT(req, &fib_loc_fpc_addrs, sizeof fib_loc_fpc_addrs);
}

int sysctl_fib_loc_pfe_state(SYSCTL_HANDLER_ARGS)
{
	struct fib_loc_runtime_state_t st;
	if (req->newptr != nullptr || (req->oldptr != nullptr && req->oldlen != sizeof st))
		return EINVAL;
	fib_loc_get_pfe_state(&st);
	return SYSCTL_OUT(req, &st, sizeof st);
}

void fib_loc_sysinit(const void *)
{
	fib_loc_config_init();
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, fib_loc_config, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_fib_loc_config, "S,fib_loc_configuration_t", "FIB localization configuration");
SYSCTL_PROC(_net, OID_AUTO, fib_loc_fpc_fe_addrs, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0,
	    sysctl_fib_loc_fpc_fe_addrs, "S,fib_loc_fpc_fe_addrs_t",
	    "FIB localization FPC FE addresses");
SYSCTL_PROC(_net, OID_AUTO, fib_loc_fpc_fe_addrs_all, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_fib_loc_fpc_fe_addrs_all, "S,fib_loc_fpc_fe_addrs_full_t",
	    "All FIB localization FPC FE addresses");
SYSCTL_PROC(_net, OID_AUTO, fib_loc_pfe_state, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_fib_loc_pfe_state, "S,fib_loc_runtime_state_t", "FIB Localization PFE state");
SYSINIT(fib_loc_config, (enum sysinit_sub_id)0x3900000, SI_ORDER_ANY, fib_loc_sysinit, nullptr);
