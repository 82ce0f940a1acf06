// The platform record: its defaults, the product properties, and the
// built-in "platform" module that fills the operation slots.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"

#include "net/if/if_var.h"
#include "netinet/ip_output.h"
#include "netrtsock/replication/rtsock_ifstate.h"

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Holds the platform record, a set of properties and operation slots that the rest of the kernel
// reaches through one pointer. The record is usable from static storage, is reset to defaults at
// the kernel linker's stage, and gets its real slots when the built-in module loads later with the
// drivers. Loading also sets the product hook, and platf_prop_init later runs it to adjust the
// properties by product type, so that order decides which value wins. The weak function may be
// absent, so its address is tested before it is called. The FIPS report and the write-once
// net.fmbb setting also live here.
extern "C" void platform_set_properties(void) __attribute__((weak));

extern "C" {

// Families with reserved per-table next hops, in slot order.
static const int32_t af_reserved_nh_default[] = {2, 28, 37, 7, 55, 56, 60, 57, 61, 50};

static void platform_mastership_init_default(void) {}
static int platform_become_master_default(void) { return 0; }
static int platform_become_backup_default(int) { return 0; }
static void platform_sysctl_mastership_default(int) {}
static void platform_master_alive_interval_default(int) {}
static void mastership_ore_poll_timeout_default(void) {}
static void platform_relinquish_master_default(int) {}
static void platform_boot_mastership_relinquish_default(void) {}
static void platform_mastership_refresh_work_default(int, int) {}
static int cb_get_re_id_default(void) { return -1; }

struct wek_cb_ops_t cb_default = {0, nullptr, cb_get_re_id_default, nullptr, nullptr, nullptr};

// Each family's reserved tables keep 27 fixed next hops, 9 more are
// shared: rounded down to 64, plus 64.
static constexpr uint32_t nh_index_private_for(uint32_t n)
{
	// For the ten default families this is 279, rounded down to 256, plus 64, which makes 320. The
	// result is always a multiple of 64 and at least 64.
	return (24 * n + 3 * n + 9) / 64 * 64 + 64;
}

static constexpr struct wek_props_t props_default_value(void)
{
	struct wek_props_t p = {};
	p.ip_input_check = 1;
	p.ip_firewall_check = 1;
	p.iflm_flag = 1;
	p.tnp_nbr_keep = 1;
	p.arp_request_bits = 0x30;
	p.idxd_nh_max_fc = 4;
	p.ifl_index_size = 16382;
	p.ifd_index_size = 131070;
	p.ifd_scope_mode = 1;
	p.ifd_scope_enable = 1;
	p.ifd_index_reserved = 64;
	p.ifl_index_reserved = 64;
	p.rtb_index_reserved = 64;
	p.nh_index_reserved = 192;
	// The count on the next line must match the length of this table, and must be set before the
	// private range is computed from it.
	p.af_reserved_nh_table = af_reserved_nh_default;
	p.af_count = 10;
	p.nh_index_private = nh_index_private_for(p.af_count);
	p.rtb_id_resvd_n = 3;
	p.ifstate_detach_flag = 1;
	return p;
}

static constexpr struct wek_ops_t ops_default_value(void)
{
	struct wek_ops_t o = {};
	o.mastership_init = platform_mastership_init_default;
	o.become_master = platform_become_master_default;
	o.become_backup = platform_become_backup_default;
	o.sysctl_mastership = platform_sysctl_mastership_default;
	o.master_alive_interval = platform_master_alive_interval_default;
	o.mastership_ore_poll_timeout = mastership_ore_poll_timeout_default;
	o.relinquish_master = platform_relinquish_master_default;
	o.boot_mastership_relinquish = platform_boot_mastership_relinquish_default;
	o.mastership_refresh_work = platform_mastership_refresh_work_default;
	// Points at the shared default object, not a copy, so a change to cb_default shows through
	// each record that uses it.
	o.cb = &cb_default;
	return o;
}

// The record lives in static storage with its defaults: the early
// start-up code and the test fixtures reach it before the kernel
// linker's stage.
static struct wek_props_t wek_props_store = props_default_value();
static struct wek_ops_t wek_ops_store = ops_default_value();
static struct wek_t wek_store = {15, nullptr, &wek_props_store, &wek_ops_store};
struct wek_t *wek = &wek_store;

static void platform_properties_mastership_defaults(struct wek_ops_t *o)
{
	// Copies just the nine mastership slots from a fresh default record; the remaining slots, cb
	// among them, are left as they are.
	struct wek_ops_t d = ops_default_value();
	o->mastership_init = d.mastership_init;
	o->become_master = d.become_master;
	o->become_backup = d.become_backup;
	o->sysctl_mastership = d.sysctl_mastership;
	o->master_alive_interval = d.master_alive_interval;
	o->mastership_ore_poll_timeout = d.mastership_ore_poll_timeout;
	o->relinquish_master = d.relinquish_master;
	o->boot_mastership_relinquish = d.boot_mastership_relinquish;
	o->mastership_refresh_work = d.mastership_refresh_work;
}

static void platform_set_cb_default(void)
{
	// Resets the type and the id function only; the other members of cb_default keep what they
	// hold.
	cb_default.wek_cb_type = 0;
	cb_default.wek_cb_get_re_id = cb_get_re_id_default;
	wek->wek_ops->cb = &cb_default;
}

static void props_defaults(struct wek_props_t *p) { *p = props_default_value(); }

void platform_properties_defaults(void)
{
	// This discards earlier changes to the record, so it has to run before the module installs its
	// slots. The slots are zeroed first, then the mastership defaults and the control-board
	// pointer are put back, since the zeroing cleared both.
	wek->wek_ntbl_bucket_size = 15;
	wek->wek_product_prop_init = nullptr;
	props_defaults(wek->wek_props);
	*wek->wek_ops = {};
	platform_properties_mastership_defaults(wek->wek_ops);
	platform_set_cb_default();
}

void platform_hook_missing(const char *name)
{
	printf("XXXXX: ERROR %s not defined:XXXXX", name);
}

void platf_prop_init(void)
{
	// The hook is null until the module has loaded, and a call before that does nothing.
	if (wek != nullptr && wek->wek_product_prop_init != nullptr)
		wek->wek_product_prop_init();
}

} // extern "C"

static void platform_properties_init(const void *)
{
	// Defaults go in first so that the tunable and the optional override below are not wiped by
	// them.
	platform_properties_defaults();
	// This kernel's replication flag ("hw.re.ifs_flags": 0x2 asks for
	// deferred client wakeups).
	int v = 0;
	// Only the low eight bits are kept, so 0x102 would be stored as 0x02.
	if (TUNABLE_INT_FETCH("hw.re.ifs_flags", &v))
		wek->wek_props->ifs_flags = (uint8_t)v;
	if (platform_set_properties != nullptr)
		platform_set_properties();
}
SYSINIT(platform_props, SI_SUB_KLD, SI_ORDER_FIRST, platform_properties_init, nullptr);

// ---- Product properties ----

static bool type_in(uint32_t t, const uint16_t *list, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (list[i] == t)
			return true;
	return false;
}
// The lambda gives each use its own static list and evaluates the type once. List entries are 16
// bits wide but are compared as 32, so a larger type matches nothing.
#define TYPE_IN(t, ...)                                                                \
	([](uint32_t x) {                                                              \
		static const uint16_t l[] = {__VA_ARGS__};                             \
		return type_in(x, l, sizeof l / sizeof l[0]);                          \
	}(t))

static bool product_group_a(uint32_t t)
{
	return TYPE_IN(t, 21, 33, 48, 88, 89, 120, 121, 122, 123);
}
static bool product_group_b(uint32_t t) { return TYPE_IN(t, 34, 47, 50, 51, 86, 97); }

static int env_int(const char *name, int dflt)
{
	// The fetch leaves the variable alone when the name is not set, so the default comes back.
	int v = dflt;
	TUNABLE_INT_FETCH(name, &v);
	return v;
}

static bool chassis_is_member(void)
{
	return qvt_is_chassis_lcc() || qvt_is_chassis_scc() || qvt_is_chassis_sfc();
}

// Adapts a function without parameters to the slot, which passes a packet pointer that is not
// needed here.
static int vord_ipv4_ratelimit_hook(const uint8_t *) { return vord_is_ipv4_ratelimit(); }

static void product_group_a_props(struct wek_props_t *p)
{
	// A nonzero tunable only skips the assignment, leaving the property as the defaults made it.
	if (env_int("debug.pfe_local_idx_override", 0) != 0)
		printf("Overriding pfe local index support to disabled\n");
	else
		p->pfe_local_idx = 1;
	p->ether_demux_flag = 1;
	p->l2_flood_flag = 1;
	p->dfw_check_flag = 1;
	p->nh_index_flag = 1;
	p->vc_global_tnp = 1;
}

static void product_mc_vc_props(struct wek_props_t *p, bool group_a)
{
	// Depends on the product type alone; the simulation flag that can select the group properties
	// does not reach this step.
	if (group_a) {
		rts_ifstate_fixup(63, 48);
		qvt_update_max_ifstate_clients();
	}
	// Unset reads as -1 and keeps the feature on, as does 0; only a positive value turns it off.
	// This replaces the value that the group properties may have set just before.
	p->vc_global_tnp = env_int("vc_disable_global_tnp", -1) <= 0;
	p->tnp_arp_mc = 1;
}

static void product_vord_props(struct wek_props_t *p)
{
	p->l2_flood_flag = 1;
	p->ether_demux_flag = 1;
	p->dfw_check_flag = 1;
	p->fastpath_pkt = vord_is_fastpath_pkt;
	p->ipv4_ratelimit = vord_ipv4_ratelimit_hook;
	p->arp_ratelimit = vord_is_arp_ratelimit;
	// This goes into the operation slots rather than the properties, so it stays until the slots
	// are next reset.
	wek->wek_ops->fips_error = dwv_he_re_fips_error;
}

static bool product_blocks_private_ifstate(uint32_t t)
{
	return TYPE_IN(t, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15, 20, 21, 33, 48, 49, 85, 88,
		       89, 90, 120, 121, 122, 123);
}

static uint16_t product_idxd_nh_max_fc(uint32_t t)
{
	if (TYPE_IN(t, 7, 8, 10, 12, 13, 20, 21, 33, 48, 49, 85, 88, 89, 90, 120, 121, 122, 123))
		return 8;
	// Types 14 and 15 take 8 only with forwarding engines of kind 3,
	// which nothing here reports yet.
	return 4;
}

extern "C" void wq_product_prop_init(void)
{
	struct wek_props_t *p = wek->wek_props;
	uint32_t t = qvt_product_type;
	printf("Initializing product: %d ..\n", t);
	// Bit 0 of the simulation setting gives another product the group's properties, but not the
	// group's other treatment, which tests the type again.
	bool group_a = product_group_a(t) || (qvt_ulmoret_simulation & 1);
	if (group_a)
		product_group_a_props(p);
	// Has to follow the group properties, because both write vc_global_tnp and the later one must
	// win.
	if (qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_MC_VC] != 0)
		product_mc_vc_props(p, product_group_a(t));
	if (t == 34 || t == 47)
		product_vord_props(p);
	if (TYPE_IN(t, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15, 20, 21, 33, 34, 47, 48, 49, 50,
		    51, 85, 86, 88, 89, 90, 97, 120, 121, 122, 123))
		use_agg_nh = 0;
	if (product_group_b(t)) {
		p->l2_flood_flag = 1;
		wek->wek_ntbl_bucket_size = 31;
		wek->wek_ops->sys_hostname = platform_get_sys_hostname;
	}
	// The property is set for a member chassis whose id is 0 or above 30; ids 1 to 30, and
	// negative ones, leave it unchanged.
	int psd = sctl_sd_psd_id;
	if (chassis_is_member() && (psd == 0 || psd > 30))
		p->tnp_nbr_psd = 1;
	if (product_group_a(t))
		qvt_set_userspace_stats();
	if (product_blocks_private_ifstate(t)) {
		// Types 14 and 3 are never blocked, whatever the tunable says; the other listed types are
		// exempt only when it is nonzero.
		if (env_int("debug.override_block_private_ifstate", 0) != 0 || t == 14 || t == 3)
			printf("Overriding block private ifstate to PFE\n");
		else
			qvt_set_block_private_ifstate();
	}
	// Assigned for each product, so the default of 4 is replaced even where the result is 4 again.
	p->idxd_nh_max_fc = product_idxd_nh_max_fc(t);
}

extern "C" int vord_is_fastpath_pkt(const uint8_t *ip)
{
	// Byte 9 of an IPv4 header is the protocol number; the caller must supply at least ten
	// readable bytes.
	return ip[9] == 250 || ip[9] == 254;
}
extern "C" int vord_is_ipv4_ratelimit(void) { return 1; }
extern "C" int vord_is_arp_ratelimit(void) { return 1; }

// ---- FIPS error report ----

static int dwv_he_fips_error_pending;
// Set from user space through the sysctl below; 0 means no daemon has registered and no signal is
// sent.
static int dwv_he_chassisd_pid;
static int fips_chan;
// The daemon is given this long to take the report before the caller
// goes on: nothing wakes the channel.
static const int fips_wait_seconds = 10;

extern "C" void dwv_he_re_fips_error(int error)
{
	// Stored before the signal so that the daemon finds the error when it reads the sysctl.
	dwv_he_fips_error_pending = error;
	pid_t pid = dwv_he_chassisd_pid;
	// The daemon itself may be the caller; signalling it and then sleeping would hold it for the
	// full wait while it could not take the report.
	if (pid != 0 && (curthread == nullptr || curthread->td_proc == nullptr ||
			 curthread->td_proc->p_pid != pid)) {
		// pfind returns the process locked, which psignal needs; the lock must be released before
		// the sleep.
		struct proc *p = pfind(pid);
		if (p != nullptr) {
			printf("posting SIGINFO to %d\n", pid);
			psignal(p, SIGINFO);
			PROC_UNLOCK(p);
			tsleep(&fips_chan, PWAIT, "fips", fips_wait_seconds * hz);
		} else {
			printf("chassisd process %d not found\n", pid);
		}
	}
	printf("panic\n");
}

SYSCTL_INT(_kern, OID_AUTO, dwv_he_fips_error_pending, CTLFLAG_RW, &dwv_he_fips_error_pending,
	   0, "FIPS error pending");
SYSCTL_INT(_kern, OID_AUTO, dwv_he_chassisd_pid, CTLFLAG_RW, &dwv_he_chassisd_pid, 0,
	   "chassisd pid");

// ---- net.fmbb: set once ----

static int fmbb_value;
// Separate from the value because a first write of 0 also counts as the one setting.
static bool fmbb_set;

static int sysctl_net_fmbb(SYSCTL_HANDLER_ARGS)
{
	int v = fmbb_value;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The first write wins, and later ones return success without effect. Writing 5 stores 5 and
	// sets the property to 1; a following 0 still leaves 5 to be read.
	if (!fmbb_set) {
		fmbb_set = true;
		fmbb_value = v;
		wek->wek_props->fmbb = v != 0;
	}
	return 0;
}
SYSCTL_PROC(_net, OID_AUTO, fmbb, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_net_fmbb, "I",
	    "FMBB");

// ---- The "platform" module ----

// The module's operation slots.
static void platform_install_slots(struct wek_ops_t *o)
{
	// Replaces the nine mastership defaults and fills four further slots; slots not named here,
	// such as cb, keep their values.
	o->set_prodinfo = platform_set_prodinfo;
	o->is_in_bootmask = platform_is_in_bootmask;
	o->cookie_read = platform_cookie_read;
	o->set_re_misc_properties = platform_set_re_misc_properties;
	o->mastership_init = platform_mastership_init;
	o->become_master = platform_become_master;
	o->become_backup = platform_become_backup;
	o->sysctl_mastership = platform_sysctl_mastership;
	o->master_alive_interval = platform_master_alive_interval;
	o->mastership_ore_poll_timeout = mastership_ore_poll_timeout;
	o->relinquish_master = platform_relinquish_master;
	o->boot_mastership_relinquish = platform_boot_mastership_relinquish;
	o->mastership_refresh_work = platform_mastership_refresh_work;
}

extern "C" void wq_platform_prop_init(void)
{
	printf("Initializing W/Q platform properties ..\n");
	// Only records the hook; the product properties are applied when platf_prop_init runs, on top
	// of what is set here.
	wek->wek_product_prop_init = wq_product_prop_init;
	platform_install_slots(wek->wek_ops);
	// A blade in a bay of product type 63 forwards nothing itself and
	// keeps a larger reserved next-hop range.
	if (xul_slot_data.product == 63) {
		// The range here replaces the default 192 set at the earlier stage.
		ipforwarding = 0;
		wek->wek_props->nh_index_reserved = 3072;
	}
	wek->wek_props->ext_resv_priv_range = 1;
	// Set to 1 before the fetch so that throttling is on by default, yet a tunable of 0 can still
	// turn it off.
	mbuf_throttle_enable = 1;
	TUNABLE_INT_FETCH("kern.ipc.mbuf_throttle_enable", &mbuf_throttle_enable);
}

static int platform_modevent(module_t, int event, void *)
{
	switch (event) {
	case MOD_LOAD:
		wq_platform_prop_init();
		return 0;
	case MOD_UNLOAD:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t platform_mod = {"platform", platform_modevent, nullptr};
// The drivers stage comes after the kernel linker's stage where the defaults are written; loading
// earlier would let them overwrite the installed slots.
DECLARE_MODULE(platform, platform_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(platform, 1);
