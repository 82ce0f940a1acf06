// Kernel capability words and the platform record with its defaults.

#include "dev/qvthost/qvthost.h"
#include "netrtsock/replication/rtsock_ifstate.h"

#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

// Words 0, 14, 17, 19 and 20 start at 1.
int32_t qvt_kernel_caps[QVT_KERNEL_CAPS_WORDS] = {
	1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
	1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
int32_t *qvt_cap_p = qvt_kernel_caps;
static_assert(sizeof(qvt_kernel_caps) == 34 * 4);

uint32_t qvt_router_max_fpc_slots = 16;
uint32_t qvt_router_max_pfe_per_fpc = 4;
uint32_t qvt_product_type;
uint32_t qvt_re_type;
uint32_t qvt_re_mode;
uint32_t tnp_chassis_id;
int sysctl_issu_state;

void qvt_set_userspace_stats(void) { qvt_kernel_caps[QVT_CAP_USERSPACE_STATS] = 1; }
void qvt_set_block_private_ifstate(void) { qvt_kernel_caps[QVT_CAP_BLOCK_PRIVATE_IFSTATE] = 1; }

} // extern "C"

int qvt_max_ifstate_clients;

// The replication tunables, read before the library starts.
void qvt_read_ifstate_tunables(void)
{
	int v = 0;
	if (TUNABLE_INT_FETCH("kern.ifs_max_clients", &v) && v != 0)
		ifs_max_clients = v;
	v = 0;
	if (TUNABLE_INT_FETCH("kern.max_peer_listeners", &v) && v != 0)
		max_peer_listeners = v;
	quad_t q;
	ifs_env_alloc_registry = TUNABLE_QUAD_FETCH("kern.ifs_alloc_registry", &q)
				     ? (uint64_t)q
				     : IFS_ALLOC_REGISTRY_DEFAULT;
}

int qvt_update_max_ifstate_clients(void)
{
	qvt_max_ifstate_clients = ifs_max_clients;
	return qvt_max_ifstate_clients;
}

SYSCTL_NODE(_hw, OID_AUTO, re, CTLFLAG_RW, nullptr, "RE subsystem");
SYSCTL_INT(_hw_re, OID_AUTO, issu_state, CTLFLAG_RW, &sysctl_issu_state, 0, "ISSU state");
