// FIB localization under libFuzzer: each 9-byte step is an FE address
// record as "net.fib_loc_fpc_fe_addrs" takes it (op 0), a configuration
// commit (op 1), a slot reported ready (ops 2 and 3), an engine forgotten
// (op 4) or a remote entry added (op 5). After every step the ready array
// holds at most 16 distinct addresses, each belonging to a stored slot's
// record, and the PFE state word has no bits above 31.

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "net/route/fib_loc.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
struct sysctl_oid_list sysctl__net_children;
int not_master;
uint32_t qvt_product_type;
int32_t *qvt_cap_p;
void malloc_init(void *) {}
void malloc_uninit(void *) {}
void *malloc(unsigned long size, struct malloc_type *, int flags)
{
	void *p = libc_malloc(size ? size : 1);
	if (p != nullptr && (flags & M_ZERO))
		memset(p, 0, size);
	return p;
}
void free(void *p, struct malloc_type *) { libc_free(p); }
void kern_log(int, const char *, ...) {}
}

namespace {

bool owned(uint16_t a)
{
	for (const auto &e : fib_loc_fpc_addrs.slots)
		for (int i = 0; i < e.count && i < 2; i++)
			if (e.addr[i] == a)
				return true;
	return false;
}

void check()
{
	int n = fib_loc_get_ready_local_pfe_count();
	const uint16_t *r = fib_loc_get_ready_local_pfe();
	if (n > FIB_LOC_MAX_READY)
		abort();
	for (int i = 0; i < n; i++) {
		if (!owned(r[i]))
			abort();
		for (int j = 0; j < i; j++)
			if (r[i] == r[j])
				abort();
	}
	struct fib_loc_runtime_state_t st;
	fib_loc_get_pfe_state(&st);
	if (st.ready_local_bits >> 32)
		abort();
}

void step(const uint8_t *p)
{
	uint32_t slot = p[1] % 40;
	switch (p[0] % 6) {
	case 0: {
		struct fib_loc_fpc_fe_addrs_t e;
		memcpy(&e, p + 1, sizeof e);
		// Addresses stay with one slot: a slot's new record drops its old
		// ready addresses first, as an engine going away would.
		int found;
		if (e.slot <= FIB_LOC_MAX_SLOT)
			fib_loc_process_deleted_pfe_check_fib_local(e.slot, &found);
		fib_loc_set_fpc_addrs(&e);
		break;
	}
	case 1: {
		// options in the low 2 bits of byte 1, the local mask's top 6
		// bits above them; the remote mask; the local mask's low 24 bits
		struct fib_loc_configuration_t o = fib_loc_config, n;
		n.options = p[1] & 3u;
		memcpy(&n.remote_mask, p + 2, 4);
		n.local_mask = (uint32_t)(p[1] >> 2) << 24 | p[8] << 16 | p[7] << 8 | p[6];
		fib_loc_config = n;
		fib_loc_handle_commit_change(&o, &n);
		break;
	}
	case 2:
		fib_loc_add_ready_normal(slot);
		break;
	case 3:
		fib_loc_add_ready_fib_local(slot);
		break;
	case 4:
		fib_loc_process_deleted_pfe(p[2], p[3], slot);
		break;
	default:
		fib_loc_add_fib_remote(p[2], p[3]);
		break;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fib_loc_config_init();
	for (size_t off = 0; off + 9 <= size; off += 9) {
		step(data + off);
		check();
	}
	fib_loc_config_init();
	return 0;
}
