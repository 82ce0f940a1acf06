// The mastership core: `hw.re.mastership` and its keepalive, the
// transitions to master, backup and line-card role with their cleanup
// steps, the 2-second refresh and the keepalive relinquish, the chassis
// server alias on the internal network, and the panic and shutdown paths.
// Product work goes through the platform's mastership slots.

#include "nettnp/tnp.h"
#include "nettnp/tnp_chassis.h"
#include "nettnp/tnp_util.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "net/if/if_purge.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh.h"
#include "netinet/in_pcb.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

typedef void (*mastership_event_fn)(void *arg);
EVENTHANDLER_DECLARE(transition_to_master, mastership_event_fn);
EVENTHANDLER_DECLARE(transition_to_backup, mastership_event_fn);

extern "C" {

extern int refresh_timeout, qvt_timo_master_relinquish, qvt_timo_master_relinquish_reason;
extern int qvt_switchover_on_failure, mastership_debug;
void mastership_relinquish(int reason);
int qvt_timo_master_refresh;
struct callout mastership_refresh_thandle, mastership_relinquish_thandle;
struct timeval mastership_refresh_time;
int mastership_chg_pending, mastership_chg_in_progress;
int qvt_re_mastership_relinquished, qvt_re_mastership_acquired;
int mastership_toggle_reason;
char mastership_toggle_timestamp[26];
void (*wuz_switchover_callback)(int entering);
extern uint16_t tnp_arp_local_iri_id;
// Composite next hops (their header clashes with the link layer's).
void rnh_comp_handle_pending_list(void);
void delayed_exec_wake(void);
void fib_loc_remove_tokens(void) __attribute__((weak));

static bool callouts_ready;
static void ready(void)
{
	if (callouts_ready)
		return;
	callouts_ready = true;
	callout_init(&mastership_refresh_thandle, 0);
	callout_init(&mastership_relinquish_thandle, 0);
}

// Products whose daemons keep mastership without the kernel's keepalive.
static bool set_k(void)
{
	static const uint8_t k[][2] = {{36, 44}, {75, 78}, {80, 84}, {87, 87}, {91, 91},
				       {94, 94}, {96, 96}, {100, 101}, {107, 107}, {109, 109},
				       {112, 117}, {119, 119}};
	return tnp_in_ranges(qvt_product_type, k, sizeof k / sizeof k[0]);
}

const char *rlnq_str(int reason)
{
	switch (reason) {
	case 1:
		return "keepalive timer expired";
	case 2:
		return qvt_switchover_on_failure ? "RE component failure" : "voluntarily requested";
	case 3:
		return "Shutdown";
	default:
		return "unknown reason";
	}
}

static struct wek_ops_t *ops(void) { return wek != nullptr ? wek->wek_ops : nullptr; }
#define SLOT(name, ...)                                                                \
	do {                                                                           \
		if (ops() != nullptr && ops()->name != nullptr)                        \
			ops()->name(__VA_ARGS__);                                      \
		else                                                                   \
			platform_hook_missing("platform_" #name);                      \
	} while (0)

static void mastership_relinquish_cb(void *) { mastership_relinquish(1); }

void mastership_refresh(void *)
{
	if (qvt_product_type == 15)
		qvt_timo_master_refresh = 1;
	else
		mastership_refresh_work(0);
}

void mastership_refresh_work(int)
{
	if (set_k())
		return;
	ready();
	callout_stop(&mastership_refresh_thandle);
	qvt_timo_master_refresh = 0;
	struct timeval now;
	getmicrouptime(&now);
	SLOT(mastership_refresh_work, (int)now.tv_sec, (int)mastership_refresh_time.tv_sec);
	mastership_refresh_time = now;
	callout_reset(&mastership_refresh_thandle, 2 * hz, mastership_refresh, nullptr);
}

void mastership_relinquish_work(int reason, int flag)
{
	if (set_k())
		return;
	ready();
	// A request posted for the next return to user mode carries its reason.
	if (reason == 0 && qvt_timo_master_relinquish)
		reason = qvt_timo_master_relinquish_reason;
	callout_stop(&mastership_relinquish_thandle);
	qvt_timo_master_relinquish = 0;
	qvt_timo_master_relinquish_reason = 0;
	callout_stop(&mastership_refresh_thandle);
	qvt_timo_master_refresh = 0;
	kern_log(LOG_NOTICE, "mastership: routing engine %d relinquishing as master: %s\n",
		 qvt_re_slotid, rlnq_str(reason));
	SLOT(relinquish_master, reason);
	tnp_set_master_re(0);
	struct wek_props_t *p = tnp_props();
	if (flag == 1 && p->ip_control_plane) {
		p->control_plane_active = 0;
		if (p->control_plane_hook != nullptr)
			p->control_plane_hook(0, 3, 1);
	}
	if (wuz_switchover_callback != nullptr)
		wuz_switchover_callback(0);
	if (!set_server_tnp_address(0))
		kern_log(LOG_ERR, "failed to set the server tnp address");
}

static void global_cleanup(void)
{
	mnh_handle_in_flight();
	// The purge process empties the pending container table; the primary
	// master alone asks it.
	if (tnp_cap(QVT_CAP_P_MASTER)) {
		purge_initiation_request |= KERN_PIR_PURGE_CONT_PEND;
		wakeup(&purge_initiation_request);
	}
	rnh_comp_handle_pending_list();
	if (tnp_props()->token_flags)
		delayed_exec_wake();
	rnh_noref_cleanup();
}

static void pre_change(const int32_t *prev)
{
	if (!tnp_cap(QVT_CAP_P_MASTER))
		return;
	if (!prev[QVT_CAP_P_MASTER])
		rt_cleanup_public_clones();
	if (wuz_switchover_callback != nullptr && prev[QVT_CAP_P_BACKUP])
		wuz_switchover_callback(1);
}

static void post_change(const int32_t *prev)
{
	int pm = tnp_cap(QVT_CAP_P_MASTER), pb = tnp_cap(QVT_CAP_P_BACKUP);
	if (prev[QVT_CAP_P_MASTER] != pm || prev[QVT_CAP_P_BACKUP] != pb) {
		rts_ifstate_trace_event_cstring(
		    "%s:PM(%d,%d), PB(%d,%d) Doing global_switchobver_cleanup\n", "post_change",
		    prev[QVT_CAP_P_MASTER], pm, prev[QVT_CAP_P_BACKUP], pb);
		global_cleanup();
	}
	if (prev[QVT_CAP_MASTER] && !tnp_cap(QVT_CAP_GRES_BACKUP) && fib_loc_remove_tokens)
		fib_loc_remove_tokens();
}

void do_global_chassis_switchover_cleanup(void) { global_cleanup(); }
void mastership_pre_change_cleanup(const int32_t *prev) { pre_change(prev); }
void mastership_post_change_cleanup(const int32_t *prev) { post_change(prev); }

static void copy_caps(int32_t *prev)
{
	for (int i = 0; i < QVT_KERNEL_CAPS_WORDS; i++)
		prev[i] = tnp_cap(i);
}

static uint32_t master_alias(void)
{
	if (tnp_psd_valid())
		return ((uint32_t)(sctl_sd_psd_id & 0x1f) << 8) | 0x3e000001u;
	return ((tnp_chassis_id & 0x3f) << 24) | 1;
}

// A claim the board refused leaves the alias of the role it was asked for:
// bring it back in line with the role the claim left behind.
void set_server_tnp_address_from_state(void)
{
	uint32_t slot = tnp_addr_chassis_server & 0x3f;
	if (tnp_master_re == 1 && slot == 6)
		(void)set_server_tnp_address(master_alias());
	else if (tnp_master_re == 0 && slot == 1)
		(void)set_server_tnp_address(0);
}

int transition_to_master(int old)
{
	int32_t prev[QVT_KERNEL_CAPS_WORDS];
	copy_caps(prev);
	if (rebooting || qvt_switchover_on_failure)
		return 1;
	if ((tnp_local_addr & 0x3f) == 1) {
		tnp_set_master_re(1);
		return -1;
	}
	kern_log(LOG_NOTICE, "mastership: routing engine %d becoming master\n", qvt_re_slotid);
	int r = ops() != nullptr && ops()->become_master != nullptr ? ops()->become_master() : 0;
	if (ops() == nullptr || ops()->become_master == nullptr)
		platform_hook_missing("platform_become_master");
	if (r != 0) {
		kern_log(LOG_NOTICE, "mastership: returned %d. Failed to become masters \n", r);
		return r;
	}
	rts_ifstate_trace_event_cstring("mastership: \t\trouting engine became master\n");
	tnp_set_master_re(1);
	pre_change(prev);
	if (wuz_switchover_callback != nullptr && (old == 0 || tnp_is_vc()))
		wuz_switchover_callback(1);
	struct wek_props_t *p = tnp_props();
	if (p->ip_control_plane) {
		p->control_plane_active = 0;
		if (p->control_plane_hook != nullptr) {
			p->control_plane_hook(0, 3, 6);
			p->control_plane_hook(0, 1, 1);
		}
	}
	bool ok;
	if (tnp_is_cluster() && nmchassis_make_local_tnp_addr != nullptr) {
		uint32_t a = nmchassis_make_local_tnp_addr(1);
		ok = set_server_tnp_address(a);
		if (ok)
			tnp_local_addr = a;
	} else {
		ok = set_server_tnp_address(master_alias());
	}
	if (!ok) {
		uint32_t t = qvt_product_type;
		if ((t == 45 || t == 46 || t == 93 || t == 111) && tnp_local_addr == 0)
			tnp_addr_chassis_server = 1;
		else
			return -1;
	}
	post_change(prev);
	// A protocol role that did not move with this one (a cluster's comes
	// from its context) still has the switch-over's state to clean.
	if (tnp_cap(QVT_CAP_P_MASTER) || tnp_cap(QVT_CAP_P_BACKUP))
		global_cleanup();
	EVENTHANDLER_INVOKE(transition_to_master);
	return 0;
}

int transition_to_backup(int old)
{
	int32_t prev[QVT_KERNEL_CAPS_WORDS];
	copy_caps(prev);
	tnp_set_master_re(0);
	if (tnp_local_addr == tnp_addr_chassis_server)
		return 0;
	struct wek_props_t *p = tnp_props();
	if (p->ip_control_plane) {
		p->control_plane_active = 0;
		if (p->control_plane_hook != nullptr)
			p->control_plane_hook(0, 3, 1);
	}
	static const uint8_t six[][2] = {{36, 44}, {75, 78}, {87, 87}, {91, 91}, {100, 101},
					 {107, 107}, {109, 109}, {112, 117}, {119, 119}};
	if (tnp_in_ranges(qvt_product_type, six, sizeof six / sizeof six[0])) {
		if (!set_server_tnp_address(6))
			return 0;
	} else if (!set_server_tnp_address(0)) {
		kern_log(LOG_ERR, "failed to set the server tnp address");
	}
	if (wuz_switchover_callback != nullptr && tnp_is_vc())
		wuz_switchover_callback(0);
	rts_ifstate_trace_event_cstring("mastership: \t\trouting engine becoming backup\n");
	if (old == 1) {
		if (!set_k())
			mastership_relinquish_work(2, 0);
		post_change(prev);
	}
	int r = ops() != nullptr && ops()->become_backup != nullptr ? ops()->become_backup(old) : 0;
	if (ops() == nullptr || ops()->become_backup == nullptr)
		platform_hook_missing("platform_become_backup");
	if (r != 0)
		kern_log(LOG_ERR, "platform_become_backup: ret %d", r);
	EVENTHANDLER_INVOKE(transition_to_backup);
	return 0;
}

int transition_to_fpc(int old)
{
	int32_t prev[QVT_KERNEL_CAPS_WORDS];
	copy_caps(prev);
	tnp_set_master_re(2);
	if (old == 1)
		post_change(prev);
	if (wuz_switchover_callback != nullptr && tnp_is_vc())
		wuz_switchover_callback(0);
	return 0;
}

static int alive_for(int keep)
{
	if (refresh_timeout > 21)
		return refresh_timeout;
	return keep > 20 ? 21 : 9;
}

static bool unaddressed_ok(void)
{
	uint32_t t = qvt_product_type;
	return t == 45 || t == 46 || t == 93 || t == 111;
}

// The write path of hw.re.mastership; a read passes the current role.
int mastership_set_state(int v)
{
	int keep = 0, state = v, alive = refresh_timeout;
	if (v > 2) {
		state = 1;
		keep = v;
		alive = alive_for(v);
	}
	if (panicstr != nullptr)
		return 1;
	if (keep == 0 && v >= 0 && state == tnp_master_re) {
		SLOT(sysctl_mastership, state);
		return 0;
	}
	if (tnp_local_addr == 0 && !unaddressed_ok()) {
		SLOT(sysctl_mastership, state);
		uint32_t t = qvt_product_type;
		if (v >= 0 && (t == 1 || t == 84 || t == 94)) {
			if (state == 1)
				tnp_addr_chassis_server = master_alias();
			tnp_set_master_re(state);
			return 0;
		}
		// A simulated product (hw.product.simulation) has no internal
		// network to address.
		if (v >= 0 && (set_k() || t == 35 || qvt_product_simulation)) {
			tnp_set_master_re(state);
			return 0;
		}
		return EINVAL;
	}
	if (v < 0) {
		if (tnp_master_re != 1)
			return 0;
		state = 1;
		keep = -v;
		alive = alive_for(keep);
	}
	ready();
	if (!set_k())
		callout_stop(&mastership_relinquish_thandle);
	qvt_timo_master_relinquish = 0;
	qvt_timo_master_relinquish_reason = 0;
	if (state != tnp_master_re) {
		int old = tnp_master_re;
		switch (state) {
		case 1: {
			refresh_timeout = alive;
			int r = transition_to_master(old);
			if (r == -1)
				return 0;
			if (r != 0)
				return r;
			break;
		}
		case 2:
			return transition_to_fpc(old);
		case 0:
			return transition_to_backup(old);
		default:
			panic("sysctl_mastership: Unknown new state");
		}
	}
	if (alive != refresh_timeout) {
		refresh_timeout = alive;
		SLOT(master_alive_interval, alive);
	}
	SLOT(sysctl_mastership, state);
	// No keepalive, no timer: a master without one keeps its role until
	// told otherwise.
	if (state == 1 && !set_k()) {
		mastership_refresh_work(0);
		if (keep > 0)
			callout_reset(&mastership_relinquish_thandle, keep * hz,
				      mastership_relinquish_cb, nullptr);
	}
	return 0;
}

static int sysctl_mastership(SYSCTL_HANDLER_ARGS)
{
	int v = tnp_master_re;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0)
		return error;
	if (req->newptr == nullptr) {
		SLOT(sysctl_mastership, tnp_master_re);
		return 0;
	}
	return mastership_set_state(v);
}

static int sysctl_master_alive_interval(SYSCTL_HANDLER_ARGS)
{
	int v = refresh_timeout;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr || v == refresh_timeout)
		return error;
	if (v == 0)
		v = 21;
	refresh_timeout = v;
	SLOT(master_alive_interval, v);
	return 0;
}

// The chassis-server alias on the internal network.

static uint32_t psd_form(uint32_t a)
{
	return (a & 0xff003fu) | ((uint32_t)(sctl_sd_psd_id & 0x1f) << 8) | 0x3e000000u;
}

static void delete_all(uint32_t addr)
{
	if (addr == 0)
		return;
	while (struct tnp_neighbor *nb = tnp_neighbor_lookup(addr, nullptr)) {
		tnp_neighbor_delete(nb);
		if (nb->nb_addr == addr)
			break;
	}
}

static struct tnp_neighbor *add_alias(uint32_t addr, struct tnp_neighbor *local, ifl_t *ifl,
				      int hc)
{
	struct tnp_nbr_rec rec = {};
	tnp_put16((uint8_t *)&rec.nr_mtu, local->nb_mtu);
	rec.nr_hopcount = (uint8_t)hc;
	rec.nr_addr = addr;
	return tnp_neighbor_add(&rec, 0, local->nb_ether + 6, 0, ifl, 1);
}

static int alias_hopcount(ifl_t *ifl)
{
	iff_t *tf = iff_find(ifl, AF_TNP);
	return tnp_local_hopcount(ifl, tf);
}

static bool no_alternates(void)
{
	static const uint8_t t[][2] = {{4, 4}, {15, 15}, {36, 46}, {75, 78}, {80, 84}, {87, 87},
				       {91, 91}, {93, 96}, {100, 101}, {107, 109}, {111, 117},
				       {119, 119}};
	return tnp_in_ranges(qvt_product_type, t, sizeof t / sizeof t[0]);
}

// The virtual control-plane interface reaches no other chassis: it is no
// alternate path.
static bool virt_cplane(const ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr &&
	       qvt_is_a_virt_cplane_interface(ifl->ifl_dev->ifd_name);
}

static int add_alternates(uint32_t addr, struct tnp_neighbor *local)
{
	int count = virt_cplane(local->nb_ifl) ? 0 : 1;
	for (auto &n : tnp_neighbor_table) {
		if (n.nb_addr != tnp_local_addr || &n == local)
			continue;
		if (iff_find(n.nb_ifl, AF_TNP) == nullptr) {
			kern_log(LOG_ERR, "tnp family not configured for ifl %s.%d\n",
				 n.nb_ifl->ifl_dev != nullptr ? n.nb_ifl->ifl_dev->ifd_name : "",
				 (int)n.nb_ifl->ifl_subunit);
			continue;
		}
		if (tnp_neighbor_lookup(addr, n.nb_ifl) == nullptr)
			(void)add_alias(addr, &n, n.nb_ifl, alias_hopcount(n.nb_ifl));
		count += !virt_cplane(n.nb_ifl);
	}
	if (count <= 1) {
		kern_log(LOG_INFO, "%s: no alternate neighbor.. returning.. ifl=%s.%d\n",
			 "set_server_tnp_address",
			 local->nb_ifl->ifl_dev != nullptr ? local->nb_ifl->ifl_dev->ifd_name : "",
			 (int)local->nb_ifl->ifl_subunit);
		return 0;
	}
	return 1;
}

// Routing-engine types the model table does not hold.
static bool unlisted_re_type(void)
{
	static const uint8_t t[][2] = {{41, 45}, {84, 85}, {90, 100}, {106, 107}, {111, 112}};
	return tnp_in_ranges(qvt_re_type, t, sizeof t / sizeof t[0]);
}

// Their alias goes on up to four further units of the local address.
static int add_unlisted(uint32_t addr, struct tnp_neighbor *local)
{
	struct wek_props_t *p = wek_props_now();
	int added = 0;
	for (auto &n : tnp_neighbor_table) {
		if (added == 4)
			break;
		if (n.nb_addr != tnp_local_addr || &n == local ||
		    tnp_neighbor_lookup(addr, n.nb_ifl) != nullptr)
			continue;
		int hc = p != nullptr && p->tnp_hopcount_hook != nullptr
				 ? p->tnp_hopcount_hook(n.nb_ifl) : alias_hopcount(n.nb_ifl);
		if (add_alias(addr, &n, n.nb_ifl, hc) != nullptr)
			added++;
	}
	return 1;
}

int set_server_tnp_address(uint32_t addr)
{
	struct tnp_neighbor *local = tnp_neighbor_lookup(tnp_local_addr, nullptr);
	if (local == nullptr)
		return 0;
	if (this_re != nullptr && !(this_re->re_flags & (1u << 25)))
		return 0;
	if (!set_k())
		delete_all(tnp_addr_chassis_server);
	bool vc = tnp_cap(QVT_CAP_MC_VC) != 0;
	if (vc)
		addr &= 0x3f;
	uint32_t old = tnp_addr_chassis_server;
	if (tnp_psd_valid() && addr != 0)
		addr = psd_form(addr);
	tnp_addr_chassis_server = addr;
	if (old != 0)
		rt_cleanup_iri_sockets(tnp_arp_local_iri_id, old | 0x80000000u);
	kern_log(LOG_INFO, "setting server address to 0x%08X\n", addr);
	if (addr == 0)
		return 1;
	delete_all(addr);
	if (set_tnp_server_virt_address != nullptr && !tnp_cap(QVT_CAP_MC_MEMBER))
		(void)set_tnp_server_virt_address(addr, local, 1);
	ifl_t *ifl = local->nb_ifl;
	struct tnp_neighbor *nb = add_alias(addr, local, ifl, alias_hopcount(ifl));
	if (set_tnp_server_virt_address != nullptr && nb != nullptr)
		(void)set_tnp_server_virt_address(addr, nb, 0);
	tnp_hello_send_synchronous(ifl);
	if (no_alternates())
		return 1;
	if (unlisted_re_type())
		return add_unlisted(addr, local);
	int r = add_alternates(addr, local);
	if (vc)
		(void)set_vc_server_tnp_address(addr);
	return r;
}

int set_vc_server_tnp_address(uint32_t addr)
{
	if (!tnp_props()->vc_global_tnp || tnp_vc_local_addr == 0)
		return 0;
	struct tnp_neighbor *local = tnp_neighbor_lookup(tnp_vc_local_addr, nullptr);
	if (local == nullptr)
		return 0;
	delete_all(tnp_vc_server_addr);
	if (addr == 0) {
		tnp_vc_server_addr = 0;
		return 1;
	}
	if (tnp_psd_valid())
		tnp_vc_server_addr = psd_form(addr);
	else
		tnp_vc_server_addr = ((tnp_chassis_id & 0x3f) << 24) | (addr & 0xf00000u) |
				     (addr & 0xf1f00u) | (addr & 0x3fu);
	kern_log(LOG_INFO, "setting vc global server address to 0x%08x\n", tnp_vc_server_addr);
	(void)add_alias(tnp_vc_server_addr, local, local->nb_ifl, 0);
	return 1;
}

int sc_set_tnp_virt_addr(uint32_t addr, struct tnp_neighbor *nb, int flag)
{
	if (flag == 1) {
		uint32_t old = tnp_addr_virt_chassis_server;
		delete_all(old);
		if (old != 0) {
			rt_cleanup_iri_sockets(tnp_arp_local_iri_id, old | 0x80000000u);
			rt_cleanup_iri_sockets(tnp_arp_local_iri_id, (old & 0x3f) | 0x80000000u);
		}
		if (tnp_psd_valid())
			tnp_addr_virt_chassis_server =
			    ((uint32_t)(sctl_sd_psd_id << 8) & 0x1fffu) | (addr & 0x3f) | 0x1f000000u;
		else
			tnp_addr_virt_chassis_server = tnp_sys_addr_set_virtual_cid(addr);
		delete_all(tnp_addr_virt_chassis_server);
	} else if (nb != nullptr && tnp_addr_virt_chassis_server != 0) {
		(void)add_alias(tnp_addr_virt_chassis_server, nb, nb->nb_ifl, 0);
	}
	return 1;
}

static int dazimor_tnp(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (tnp_is_cluster() || tnp_psd_valid())
		return 0;
	ifd_t *lo = ifd_find("lo0", 3);
	ifl_t *ifl = lo != nullptr ? ifl_find(lo, 0x8000) : nullptr;
	if (ifl == nullptr)
		return ENOENT;
	uint32_t a = master_alias();
	if (v != 0) {
		tnp_addr_chassis_server = a;
		if (tnp_neighbor_lookup(a, ifl) == nullptr) {
			struct tnp_nbr_rec rec = {};
			tnp_put16((uint8_t *)&rec.nr_mtu, 1500);
			rec.nr_addr = a;
			static const uint8_t none[6] = {};
			(void)tnp_neighbor_add(&rec, 0, none, 0, ifl, 1);
		}
		tnp_local_addr = a;
	} else {
		if (struct tnp_neighbor *nb = tnp_neighbor_lookup(a, ifl))
			tnp_neighbor_delete(nb);
		tnp_local_addr = 0;
	}
	tnp_set_master_re(1);
	return 0;
}

void boot_mastership_relinquish(void)
{
	if (mastership_debug)
		kern_log(LOG_DEBUG, "%s\n", "boot_mastership_relinquish");
	if (tnp_cap(QVT_CAP_MASTER))
		mastership_relinquish_work(3, 0);
	SLOT(boot_mastership_relinquish);
}

void mastership_relinquish_fn(void *)
{
	if (panicstr == nullptr) {
		kern_log(LOG_ERR, "###Not a panic, mastership retained\n");
		return;
	}
	kern_log(LOG_ERR, "###Entering boot mastership relinquish phase\n");
	mtx_lock(&Giant);
	boot_mastership_relinquish();
	mtx_unlock(&Giant);
}

void tnp_mastership_reset(void)
{
	if (callouts_ready) {
		callout_stop(&mastership_refresh_thandle);
		callout_stop(&mastership_relinquish_thandle);
	}
	callouts_ready = false;
	qvt_timo_master_refresh = qvt_timo_master_relinquish = 0;
	qvt_timo_master_relinquish_reason = 0;
	qvt_switchover_on_failure = 0;
	refresh_timeout = 21;
	tnp_master_re = -1;
	wuz_switchover_callback = nullptr;
	set_tnp_server_virt_address = nullptr;
}

static void mastership_init(void *)
{
	ready();
	SLOT(mastership_init);
}

static void mastership_relinquish_conf(void *)
{
	EVENTHANDLER_REGISTER(kern_debug_start, mastership_relinquish_fn, nullptr, 10000);
}

} // extern "C"

SYSINIT(mastership_init, (enum sysinit_sub_id)0x3800000, SI_ORDER_ANY, mastership_init, nullptr);
SYSINIT(mastership_relinquish_conf, (enum sysinit_sub_id)0x2200000, SI_ORDER_ANY,
	mastership_relinquish_conf, nullptr);

SYSCTL_DECL(_hw_re);
SYSCTL_PROC(_hw_re, OID_AUTO, mastership, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_mastership, "I", "Mastership state");
SYSCTL_PROC(_hw_re, OID_AUTO, master_alive_interval, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_master_alive_interval, "I", "Master alive interval");
SYSCTL_PROC(_hw_re, OID_AUTO, dazimor_tnp, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, dazimor_tnp,
	    "I", "");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_chg_pending, CTLFLAG_RW, &mastership_chg_pending, 0,
	   "Mastership change pending flag");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_chg_in_progress, CTLFLAG_RW,
	   &mastership_chg_in_progress, 0, "Mastership change in progress");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_relinquished, CTLFLAG_RW,
	   &qvt_re_mastership_relinquished, 0, "Mastership Toggle Counter");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_acquired, CTLFLAG_RW, &qvt_re_mastership_acquired, 0,
	   "Mastership Toggle Counter");
SYSCTL_INT(_hw_re, OID_AUTO, mtoggle_reason_code, CTLFLAG_RW, &mastership_toggle_reason, 0,
	   "Mastership Toggle Reason");
SYSCTL_STRING(_hw_re, OID_AUTO, mtoggle_timestamp, CTLFLAG_RW, mastership_toggle_timestamp,
	      sizeof mastership_toggle_timestamp, "Timestamp of last switch");
