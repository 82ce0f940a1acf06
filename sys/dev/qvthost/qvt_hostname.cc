// The system host name from chassis and slot, the serial ids, and the
// names and hardware addresses of the internal Ethernet devices (to the
// forwarding engines and to the other routing engine).

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "nettnp/tnp_chassis.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

char qvt_hostname[256] = "unknown";
static const char *const qvt_host_prefix_sfc[5] = {"sfc0", "sfc1", "sfc2", "sfc3", "sfc4"};
char re_uuid_str[40], chassis_serialid[40];
char qvt_re_to_pfe_ifd_name[60], qvt_re_to_ore_ifd_name[60];
static const char *const qvt_re_mac_prefix[6] = {"fxp", "bcm", "em", "bce", "bge", "ixgbe"};

#define MAC_END {255, 0, 0}
struct qvt_mac_map_entry qvt_mac_map_re10[] = {{0, 1, 0}, {1, 0, 1}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_re20[] = {{0, 1, 0}, {1, 0, 1}, {2, 0, 1}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_re30_fxp[] = {{0, 1, 0}, {1, 0, 1}, {2, 0, 1}, {4, 0, 1},
						   MAC_END};
struct qvt_mac_map_entry qvt_mac_map_re30_bcm[] = {{3, 0, 0}, {5, 0, 0}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_re40_fxp[] = {{0, 1, 0}, {2, 0, 1}, {4, 0, 1}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_re40_bcm[] = {{5, 0, 0}, {3, 0, 0}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_4core[] = {{0, 1, 0}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_q7_bcm[] = {{3, 0, 0}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_qzp_sfc_ix[] = {{1, 0, 0}, {1, 0, 1}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_qzp_lcc_bcm[] = {{4, 0, 0}, {5, 0, 0}, {3, 0, 0}, MAC_END};
struct qvt_mac_map_entry qvt_mac_map_qzp_lcc_em[] = {{0, 0, 0}, {1, 0, 1}, MAC_END};

struct qvt_mac_map_entry *qvt_re_mac_map(const void *rec, int kind)
{
	const struct re_info_t *re = (const struct re_info_t *)rec;
	if (re == nullptr)
		return nullptr;
	const void *maps[6] = {re->fxp_map,     re->bcm_map,     re->em_map,
			       re->map_spare[0], re->map_spare[1], re->ix_map};
	return (struct qvt_mac_map_entry *)maps[kind];
}

} // extern "C"

template <typename... T> static bool type_in(uint32_t t, T... v)
{
	return ((t == (uint32_t)v) || ...);
}
static bool in_range(uint32_t t, int lo, int hi) { return t >= (uint32_t)lo && t <= (uint32_t)hi; }

// The routing-engine types that take any slot (and are named fpc).
static bool re_type_any_slot(void)
{
	uint32_t r = qvt_re_type;
	return type_in(r, 43, 44, 45, 75, 84, 85, 106, 107, 111, 112) || in_range(r, 91, 100);
}

static bool product_any_slot(uint32_t t)
{
	return type_in(t, 80, 81, 83, 87, 91, 94, 100, 101) || in_range(t, 40, 44) ||
	       in_range(t, 112, 117);
}

static bool product_fpc_named(uint32_t t)
{
	return type_in(t, 87, 91, 96, 100, 101) || in_range(t, 40, 44) || in_range(t, 80, 83) ||
	       in_range(t, 112, 117);
}

// The name for chassis c and slot s into buf; 22 when none applies.
static int hostname_default(char *buf, size_t size, int c, int s)
{
	uint32_t t = qvt_product_type;
	int psd = sctl_sd_psd_id;
	int n;
	if (!product_any_slot(t) && !re_type_any_slot() && s > 1)
		return EINVAL;
	if (c == 0) {
		if (product_fpc_named(t) || re_type_any_slot())
			n = snprintf(buf, size, "%s%d", "fpc", s);
		else
			n = snprintf(buf, size, "%s%d", "re", t == 94 ? s & 1 : s);
	} else if (c == 16 && t == 10) {
		n = snprintf(buf, size, "%s-%s%d", "scc", "re", s);
	} else if (c >= 34 && c <= 38 && t == 49) {
		n = snprintf(buf, size, "%s-%s%d", qvt_host_prefix_sfc[c - 34], "re", s);
	} else if (c == 62) {
		if (psd < 1 || psd > 30)
			return EINVAL;
		n = snprintf(buf, size, "%s%d-%s%d", "psd", psd, "re", s);
	} else if (qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_MC_VC] != 0) {
		n = snprintf(buf, size, "%s%d-%s%d", "member", nmchassis_get_vc_member_id() & 0xff,
			     "re", s);
	} else if (t == 7 && (uint32_t)c <= qvt_router_max_lcc_slots) {
		n = snprintf(buf, size, "%s%d-%s%d", "lcc", c - 1, "re", s);
	} else {
		return EINVAL;
	}
	return n < 0 || (size_t)n >= size ? ENOMEM : 0;
}

extern "C" int vemor_sys_hostname_form(char *buf, size_t size, int chassis, int slot)
{
	if (buf == nullptr || size == 0)
		return EINVAL;
	int c = chassis & 0xff;
	int hook = EINVAL;
	if (wek != nullptr && wek->wek_ops->sys_hostname != nullptr) {
		hook = wek->wek_ops->sys_hostname(buf, size, c, slot);
		if (hook != EINVAL)
			return hook;
	}
	// Forming into a scratch buffer keeps the old name on a failure.
	char tmp[256];
	size_t cap = size < sizeof tmp ? size : sizeof tmp;
	int error = hostname_default(tmp, cap, c, slot);
	if (error == 0)
		strlcpy(buf, tmp, size);
	return error != 0 ? error : (wek != nullptr && wek->wek_ops->sys_hostname ? hook : 0);
}

extern "C" int qvt_sethostname(int chassis, int slot)
{
	return vemor_sys_hostname_form(qvt_hostname, sizeof qvt_hostname, chassis, slot);
}

// A cluster node is named by its local chassis id; outside a cluster
// the name follows the slot.
extern "C" int platform_get_sys_hostname(char *buf, size_t size, int chassis, int slot)
{
	if (chassis != 0)
		return EINVAL;
	if (nmchassis_cluster_is_enabled())
		snprintf(buf, size, "%s%d", "node", nmchassis_get_local_chassis_id() - 1);
	else
		snprintf(buf, size, "%s%d", "re", slot);
	return 0;
}

// ---- Start-up properties ----

static void misc_check_board(void)
{
	uint32_t t = qvt_product_type;
	if (type_in(t, 6, 7, 8, 9, 10, 12, 20, 21, 33, 34, 47, 48, 49, 85, 90)) {
		struct wek_cb_ops_t *cb = wek->wek_ops->cb;
		if (cb != nullptr && cb->wek_cb_type == 4 && cb->wek_cb_get_type != nullptr) {
			int v = cb->wek_cb_get_type();
			if (v > 2)
				kern_log(LOG_WARNING, "Invalid CB Type: %d on Product: %s\n", v,
					 product_model);
		}
		return;
	}
	bool quiet = in_range(t, 1, 5) || in_range(t, 14, 19) || in_range(t, 22, 32) ||
		     in_range(t, 52, 70) || in_range(t, 72, 74) || in_range(t, 102, 106) ||
		     type_in(t, 79, 92, 110, 118, 124, 125);
	if (!quiet)
		kern_log(LOG_WARNING,
			 "Could not determine TARNO product type for setting local ifd names\n");
}

extern "C" int platform_set_re_misc_properties_common(void)
{
	int c = (int)tnp_chassis_id, s = qvt_re_slotid;
	if (qvt_sethostname(c, s) != 0)
		kern_log(LOG_ERR, "Unable to set TARNO hostname for chassis %d, RE %d\n", c, s);
	if (this_re != nullptr && this_re->misc_properties != nullptr) {
		this_re->misc_properties();
		return 0;
	}
	return 0;
}

extern "C" void platform_set_re_misc_properties(void)
{
	misc_check_board();
	if (sctl_sd_psd_id >= 1 && sctl_sd_psd_id <= 30) {
		qvt_form_re_mac_name("fxp", 0, 0);
		qvt_form_re_mac_name("fxp", 1, 1);
	}
	platform_set_re_misc_properties_common();
}

static void qvt_set_re_misc_properties(const void *)
{
	WEK_OPS_CALL(set_re_misc_properties);
}
SYSINIT(qvt_set_re_misc_properties, 0x3900000, SI_ORDER_FIRST, qvt_set_re_misc_properties,
	nullptr);

static void init_re_serialid(const void *)
{
	if (this_re != nullptr)
		this_re->init_re_serialid();
}
SYSINIT(init_re_serialid, SI_SUB_CONFIGURE, SI_ORDER_ANY, init_re_serialid, nullptr);

// ---- Device names and MAC maps ----

extern "C" int qvt_form_re_mac_name(const char *prefix, int unit, int plane)
{
	if (plane != 0 && plane != 1)
		panic("%s: Unsupported cplane %d\n", "qvt_form_re_mac_name", plane);
	char *dst = plane == 0 ? qvt_re_to_pfe_ifd_name : qvt_re_to_ore_ifd_name;
	snprintf(dst, 60, "%s%d", prefix, unit & 0xff);
	return 0;
}

extern "C" void qvt_re_set_ifd_mac(int loc, int kind, int plane)
{
	if (loc < 0 || loc > 6 || kind < 0 || kind > 5 || plane < 0 || plane > 1)
		panic("%s: invoked with invalid arguments loc=%d, type=%d, cplane=%d\n",
		      "qvt_re_set_ifd_mac", loc, kind, plane);
	struct qvt_mac_map_entry *m = qvt_re_mac_map(this_re, kind);
	if (m == nullptr) {
		printf("Error: RE does not have MAC map for mac type %d (%s), %p\n", kind,
		       qvt_re_mac_prefix[kind],
		       this_re != nullptr ? (const void *)&this_re->fxp_map : nullptr);
	} else {
		for (; m->location != 255; m++)
			if (m->location == (uint32_t)loc && !m->used) {
				m->used = 1;
				qvt_form_re_mac_name(qvt_re_mac_prefix[kind], m->unit, plane);
				return;
			}
		printf("Error: Could not find entry for MAC loc %d in %s map \n", loc,
		       qvt_re_mac_prefix[kind]);
	}
	printf("Error: Could not set RE's IFD MAC for cplane %d \n", plane);
}

extern "C" void qvt_re_mac_lun_incr(int loc, int kind)
{
	if (loc < 0 || loc > 6 || kind < 0 || kind > 5)
		panic("%s: invoked with invalid arguments loc=%d, type=%d\n", "qvt_re_mac_lun_incr",
		      loc, kind);
	struct qvt_mac_map_entry *m = qvt_re_mac_map(this_re, kind);
	if (m == nullptr) {
		printf("Error: RE does not have MAC map for mac type %d (%s)\n", kind,
		       qvt_re_mac_prefix[kind]);
		return;
	}
	for (; m->location != 255; m++)
		if (m->location == (uint32_t)loc)
			m->unit++;
}

// A device is an internal one only when its whole name is that device's
// name: a prefix match would give fxp10 the address of fxp1.
extern "C" int qvt_form_re_mac_addr(const char *name, uint8_t *out)
{
	if (name == nullptr || name[0] == '\0' || out == nullptr)
		panic("%s: invalid arguments\n", "qvt_form_re_mac_addr");
	bool pfe = qvt_re_to_pfe_ifd_name[0] != '\0' && strcmp(name, qvt_re_to_pfe_ifd_name) == 0;
	bool ore = qvt_re_to_ore_ifd_name[0] != '\0' && strcmp(name, qvt_re_to_ore_ifd_name) == 0;
	if (!pfe && !ore)
		return 0;
	if (pfe && ore)
		panic("%s: IFD %s name matches both to_pfe and to_ore ifds\n",
		      "qvt_form_re_mac_addr", name);
	// In a cluster the chassis is the local chassis id; outside one the
	// TNP chassis id.
	out[0] = 0x02;
	out[1] = (uint8_t)qvt_re_slotid;
	out[2] = ore ? 1 : 0;
	out[3] = (uint8_t)(nmchassis_cluster_is_enabled() ? nmchassis_get_local_chassis_id()
							  : (int)tnp_chassis_id);
	out[4] = 0;
	out[5] = qvt_re_slotid == 0 ? 4 : 5;
	return 1;
}

// ---- Sysctls ----

static int sysctl_id_string(struct sysctl_req *req, const char *s, size_t max)
{
	if (s[0] == '\0')
		return 0;
	size_t n = strnlen(s, max);
	return SYSCTL_OUT(req, s, n);
}

static int sysctl_re_serialid(SYSCTL_HANDLER_ARGS)
{
	return sysctl_id_string(req, re_serialid_str, 30);
}

static int sysctl_re_uuid(SYSCTL_HANDLER_ARGS) { return sysctl_id_string(req, re_uuid_str, 40); }

static bool writer_is_chassisd(struct thread *td)
{
	return td != nullptr && td->td_proc != nullptr && suser(td) == 0 &&
	       strncmp(td->td_proc->p_comm, "chassisd", 8) == 0;
}

static int sysctl_chassis_serialid(SYSCTL_HANDLER_ARGS)
{
	char old[sizeof chassis_serialid];
	memcpy(old, chassis_serialid, sizeof old);
	int error = sysctl_handle_string(oidp, chassis_serialid, sizeof chassis_serialid, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (!writer_is_chassisd(req->td)) {
		memcpy(chassis_serialid, old, sizeof old);
		return EPERM;
	}
	return 0;
}

SYSCTL_DECL(_hw_re);
SYSCTL_DECL(_hw_chassis);
SYSCTL_STRING(_kern, OID_AUTO, tarno_hostname, CTLFLAG_RD, qvt_hostname, sizeof qvt_hostname,
	      "System host name");
SYSCTL_PROC(_hw_re, OID_AUTO, serialid, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_re_serialid, "A", "");
SYSCTL_PROC(_hw_re, OID_AUTO, uuid, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_re_uuid, "A",
	    "");
SYSCTL_PROC(_hw_chassis, OID_AUTO, serialid, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
	    sysctl_chassis_serialid, "A", "");
SYSCTL_STRING(_hw_re, OID_AUTO, to_pfe_ifd_name, CTLFLAG_RW, qvt_re_to_pfe_ifd_name,
	      sizeof qvt_re_to_pfe_ifd_name, "");
SYSCTL_STRING(_hw_re, OID_AUTO, to_ore_ifd_name, CTLFLAG_RD, qvt_re_to_ore_ifd_name,
	      sizeof qvt_re_to_ore_ifd_name, "");
