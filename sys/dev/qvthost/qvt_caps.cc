// Kernel capability words and the platform record with its defaults.

#include "dev/qvthost/qvthost.h"
#include "netrtsock/rtsock_ifstate.h"

#include "sys/kernel.h"
#include "sys/sysctl.h"

extern "C" {

// Words 0, 14, 17, 19 and 20 start at 1.
int32_t qvt_kernel_caps[QVT_KERNEL_CAPS_WORDS] = {
	1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
	1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
int32_t *qvt_cap_p = qvt_kernel_caps;

uint32_t qvt_router_max_fpc_slots = 16;
uint32_t qvt_router_max_pfe_per_fpc = 4;
uint32_t qvt_product_type;
uint32_t qvt_re_type;
uint32_t tnp_chassis_id;
int sysctl_issu_state;

// Families with reserved per-table next hops, in slot order.
static const int32_t af_reserved_nh_default[] = {2, 28, 37, 7, 55, 56, 60, 57, 61, 50};

static struct wek_props_t props_defaults()
{
	struct wek_props_t d = {};
	struct wek_props_t *p = &d;
	p->rtb_id_resvd_n = 3;
	p->ifl_index_size = 16382;
	p->ifd_index_size = 131070;
	p->ifd_index_reserved = 64;
	p->ifl_index_reserved = 64;
	p->rtb_index_reserved = 64;
	p->af_reserved_nh_table = af_reserved_nh_default;
	p->af_count = 10;
	p->nh_index_private = 192;
	// Each family's reserved tables keep 27 fixed next hops, and 9 more
	// are shared: rounded down to 64, plus 64.
	p->nh_index_reserved = (27 * p->af_count + 9) / 64 * 64 + 64;
	return d;
}

static struct wek_props_t wek_props_store = props_defaults();
static struct wek_t wek_store = {15, nullptr, &wek_props_store, nullptr};
struct wek_t *wek = &wek_store;

void platform_properties_defaults(void)
{
	*wek->wek_props = props_defaults();
}

} // extern "C"

int qvt_max_ifstate_clients;

// The replication tunables, and the platform's replication flags
// ("hw.re.ifs_flags": 0x2 asks for deferred client wakeups).
void wqz_platform_set_re_type(void)
{
	int v = 0;
	if (getenv_int("kern.ifs_max_clients", &v) && v != 0)
		ifs_max_clients = v;
	v = 0;
	if (getenv_int("kern.max_peer_listeners", &v) && v != 0)
		max_peer_listeners = v;
	quad_t q;
	ifs_env_alloc_registry = getenv_quad("kern.ifs_alloc_registry", &q)
				     ? (uint64_t)q
				     : IFS_ALLOC_REGISTRY_DEFAULT;
	v = 0;
	if (getenv_int("hw.re.ifs_flags", &v))
		wek->wek_props->ifs_flags = (uint8_t)v;
}

void qvt_update_max_ifstate_clients(void)
{
	qvt_max_ifstate_clients = ifs_max_clients;
}

static void platform_properties_init(const void *)
{
	platform_properties_defaults();
	wqz_platform_set_re_type();
}
SYSINIT(platform_props, SI_SUB_KLD, SI_ORDER_FIRST, platform_properties_init, nullptr);

// A replica routing engine (standby) can be started as such.
TUNABLE_INT("hw.re.replica", &qvt_kernel_caps[QVT_CAP_IS_REP0]);

SYSCTL_NODE(_hw, OID_AUTO, re, CTLFLAG_RW, nullptr, "Routing engine");
SYSCTL_INT(_hw_re, OID_AUTO, issu_state, CTLFLAG_RW, &sysctl_issu_state, 0, "ISSU state");
