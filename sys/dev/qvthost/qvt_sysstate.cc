// The routing engine's system state: the computation of the kernel
// capability words and their change trace, the switchover-state history,
// the product predicates, the management names, the reboot-reason text,
// the BIOS OEM block, the services-redundancy server address and the
// property tree of hw.re, hw.ore, hw.product, hw.lcc and hw.chassis.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

#include "i386/include/bios.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "netrtsock/replication/rtsock_ifstate.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" void fib_loc_remove_tokens(void) __attribute__((weak));
extern "C" void nmchassis_set_sd_mode(int mode) __attribute__((weak));

MALLOC_DEFINE(M_GRESSTATEVARLOG, "gresstatevarlog", "switchover state history");

extern "C" {

int qvt_failover_state, qvt_failover_error, qvt_local_failover_state,
    qvt_local_failover_error, qvt_multichassis_state;
// The cluster context: byte 0 cluster mode, byte 2 its status. The
// cluster code fills it; until then this engine is in no cluster.
uint8_t qvt_mcluster_context[14];
uint8_t sctl_sd_psd_id;
int sctl_sd_mode;
int qvt_re_xul_ore_present;
int32_t sctl_psd_versions[33];
struct gres_state_var_history gres_history;
struct qvt_oem_entry *qvt_bios_ctrl[2];
static struct qvt_oem_entry qvt_bios_ctrl_derived;
char reboot_reason_string[100];
int qvt_mc_vc_mid = -1;
TUNABLE_INT("hw.re.mc_vc_mid", &qvt_mc_vc_mid);
uint32_t qvt_mcl_primary_nsr_ipv4addr;
static char qvt_re_mgmt_ifd_name[60] = "fxp0";
static char qvt_re_mgmt_ctrlr_nameunit[60];

} // extern "C"

template <typename... T> static bool type_in(uint32_t t, T... v)
{
	return ((t == (uint32_t)v) || ...);
}
static bool in_range(uint32_t t, int lo, int hi) { return t >= (uint32_t)lo && t <= (uint32_t)hi; }
static bool psd_valid(void) { return sctl_sd_psd_id >= 1 && sctl_sd_psd_id <= 30; }
static bool cluster_mode(void) { return qvt_mcluster_context[0] != 0; }

// ---- Predicates ----

extern "C" int qvt_is_chassis_scc(void) { return qvt_product_type == 10; }
extern "C" int qvt_is_chassis_sfc(void) { return qvt_product_type == 49; }
// The host capability record's protocol group and subgroup belong to the
// multi-chassis code; programs built without it are never one.
extern "C" {
int nmchassis_is_virtual_chassis(void) __attribute__((weak));
int nmchassis_get_protocol_subgroup(void) __attribute__((weak));
int nmchassis_is_lcc(void) __attribute__((weak));
int nmchassis_get_cluster_id(void) __attribute__((weak));
int qvt_vc_is_enabled(void) __attribute__((weak));
int qvt_vc_get_virtual_interface_info(int global, char *name, uint32_t *unit)
    __attribute__((weak));
void qvt_qx_mc_vc_update_system_state_default(const char *caller) __attribute__((weak));
void qvt_mc_vc_update_system_state_default(const char *caller) __attribute__((weak));
}

extern "C" int qvt_is_chassis_mc_vc(void)
{
	return nmchassis_is_virtual_chassis != nullptr && nmchassis_is_virtual_chassis();
}

static int mc_vc_subgroup(void)
{
	if (!qvt_is_chassis_mc_vc() || nmchassis_get_protocol_subgroup == nullptr)
		return 0;
	return nmchassis_get_protocol_subgroup();
}

extern "C" int qvt_is_chassis_qx_mc_vc(void) { return mc_vc_subgroup() == 1; }
extern "C" int qvt_is_chassis_qy_mc_vc(void) { return mc_vc_subgroup() == 2; }

extern "C" int qvt_is_chassis_lcc(void)
{
	if (qvt_is_chassis_mc_vc() && nmchassis_is_lcc != nullptr && nmchassis_is_lcc())
		return 1;
	uint32_t c = tnp_chassis_id & 0xff;
	return qvt_product_type == 7 && c >= 1 && c <= qvt_router_max_lcc_slots;
}

extern "C" int qvt_is_tamsi_palomyr(void) { return qvt_palomyr_simulation; }

extern "C" int qvt_product_has_lc(void)
{
	uint32_t t = qvt_product_type;
	if (qvt_ulmoret_simulation & 1)
		return 1;
	return type_in(t, 21, 33, 34, 47, 48, 50, 51, 79, 86, 88, 89, 92, 110, 118, 125) ||
	       in_range(t, 52, 62) || in_range(t, 64, 70) || in_range(t, 72, 74) ||
	       in_range(t, 102, 106) || in_range(t, 120, 123);
}

static int qvt_override_lcs_per_nic, qvt_override_ports_per_lc;

static bool product_lc_group(void)
{
	return type_in(qvt_product_type, 21, 33, 48, 88, 89) ||
	       in_range(qvt_product_type, 120, 123) || (qvt_ulmoret_simulation & 1);
}

extern "C" int qvt_lcs_per_nic(void)
{
	if (qvt_override_lcs_per_nic != 0)
		return qvt_override_lcs_per_nic;
	return product_lc_group() ? 4 : 0;
}

extern "C" int qvt_ports_per_lc(void)
{
	if (qvt_override_ports_per_lc != 0)
		return qvt_override_ports_per_lc;
	return product_lc_group() ? 10 : 0;
}

extern "C" int qvt_ifd_max_mtu_multi_stream(void)
{
	return qvt_product_type == 6 || qvt_product_type == 9 ? 4500 : 9192;
}

extern "C" int qvt_get_re_slotid(void) { return qvt_re_slotid; }

// The virtual control-plane device is the one the virtual-chassis code
// reports (none in programs built without it).
extern "C" int qvt_is_a_virt_cplane_interface(const char *name)
{
	char dev[64] = {0};
	uint32_t unit;
	if (name == nullptr || qvt_vc_get_virtual_interface_info == nullptr ||
	    qvt_vc_get_virtual_interface_info(0, dev, &unit) != 0 || dev[0] == 0)
		return 0;
	return strcmp(name, dev) == 0;
}

extern "C" void qvt_setup_kkcm_server_cap(void)
{
	int32_t *c = qvt_kernel_caps;
	bool vc = qvt_vc_is_enabled != nullptr && qvt_vc_is_enabled();
	if (cluster_mode() || qvt_is_chassis_mc_vc() || vc)
		c[QVT_CAP_KKCM_SERVER] = c[QVT_CAP_P_MASTER] != 0;
	else
		c[QVT_CAP_KKCM_SERVER] = qvt_re_slotid == 0;
}

// ---- The capability words ----

static int32_t caps_prev[QVT_KERNEL_CAPS_WORDS];

static void caps_save(void) { memcpy(caps_prev, qvt_kernel_caps, sizeof caps_prev); }

extern "C" void qvt_update_system_state_default(const char *caller)
{
	int32_t *c = qvt_kernel_caps;
	caps_save();
	int m = tnp_master_re == 1;
	int f = qvt_failover_state == 1 || qvt_failover_state == 3;
	int l = qvt_local_failover_state == 1 || qvt_local_failover_state == 3;
	int s = qvt_multichassis_state > 0;
	c[QVT_CAP_MASTER] = m;
	if (qvt_is_chassis_scc() || qvt_is_chassis_sfc() || (tnp_chassis_id & 0xff) == 0)
		c[QVT_CAP_GLOB_CHAS] = 1;
	else
		c[QVT_CAP_GLOB_CHAS] = psd_valid();
	int g = c[QVT_CAP_GLOB_CHAS];
	c[QVT_CAP_MC_MEMBER] = qvt_is_chassis_scc() || qvt_is_chassis_sfc() || qvt_is_chassis_lcc();
	c[QVT_CAP_GLOB_MASTER] = g && m;
	c[QVT_CAP_LOCAL_MASTER] = !g && m;
	c[QVT_CAP_P_MASTER] = g && m;
	c[QVT_CAP_P_BACKUP] = g && tnp_master_re != 1 && tnp_master_re != 2;
	c[QVT_CAP_GRES_BACKUP] = !c[QVT_CAP_MASTER] && f;
	c[QVT_CAP_LOCAL_GRES_BACKUP] = !c[QVT_CAP_MASTER] && l;
	c[QVT_CAP_MC_LOCAL_MASTER] = c[QVT_CAP_LOCAL_MASTER] && s;
	c[QVT_CAP_MC_GLOB_MASTER] = c[QVT_CAP_GLOB_MASTER] && s;
	c[QVT_CAP_IS_REP0] = c[QVT_CAP_GRES_BACKUP] || c[QVT_CAP_MC_LOCAL_MASTER];
	c[QVT_CAP_IS_REP1] = c[QVT_CAP_LOCAL_GRES_BACKUP];
	c[QVT_CAP_PFE_MAST0] = c[QVT_CAP_MASTER];
	c[QVT_CAP_CTL_MAST0] = c[QVT_CAP_MASTER];
	c[QVT_CAP_RESERVED12] = 0;
	c[QVT_CAP_SLAVE_GRES_R0] = 0;
	c[QVT_CAP_GLOB_SCOPE] = c[QVT_CAP_GLOB_CHAS];
	c[QVT_CAP_LOCAL_SCOPE] = !c[QVT_CAP_GLOB_CHAS];
	c[QVT_CAP_LOCAL_NON_MASTER] = !c[QVT_CAP_MASTER] && !c[QVT_CAP_GLOB_CHAS];
	c[QVT_CAP_MASTER_SCOPE] = c[QVT_CAP_MASTER];
	c[QVT_CAP_NOT_LCC_MASTER] =
	    !(c[QVT_CAP_MASTER] && qvt_is_chassis_lcc() && !qvt_is_chassis_mc_vc());
	c[QVT_CAP_NOT_GRES_BACKUP] = !c[QVT_CAP_GRES_BACKUP];
	c[QVT_CAP_MC_LOCAL_REPLICA] = c[QVT_CAP_MC_LOCAL_MASTER];
	qvt_trace_caps_change(caller, caps_prev);
}

extern "C" void qvt_update_system_state_mcluster(const char *caller)
{
	int32_t *c = qvt_kernel_caps;
	caps_save();
	c[QVT_CAP_MASTER] = tnp_master_re == 1;
	int p = 0, b = 0, status = qvt_mcluster_context[2];
	if (status == 1)
		p = 1;
	else if (status == 2)
		b = 1;
	else if (status != 0)
		kern_log(LOG_WARNING, "%s: Incorrect cluster state %d.\n",
			 "qvt_update_system_state_mcluster", status);
	c[QVT_CAP_GLOB_MASTER] = p;
	c[QVT_CAP_LOCAL_MASTER] = b;
	c[QVT_CAP_GRES_BACKUP] = 0;
	c[QVT_CAP_P_MASTER] = p;
	c[QVT_CAP_P_BACKUP] = b;
	c[QVT_CAP_MASTER_SCOPE] = 1;
	c[QVT_CAP_IS_REP0] = b;
	c[QVT_CAP_LOCAL_SCOPE] = 0;
	c[QVT_CAP_RESERVED12] = 0;
	c[QVT_CAP_PFE_MAST0] = p;
	c[QVT_CAP_CTL_MAST0] = p;
	c[QVT_CAP_MC_GLOB_MASTER] = c[QVT_CAP_GLOB_MASTER] && qvt_multichassis_state > 0;
	if (c[QVT_CAP_P_MASTER] == 0 && c[QVT_CAP_P_BACKUP] == 0)
		c[QVT_CAP_P_BACKUP] = 1;
	qvt_trace_caps_change(caller, caps_prev);
}

extern "C" void qvt_update_system_state1(const char *caller)
{
	if (panicstr != nullptr) {
		kern_log(LOG_ERR, "%s: Called with panic str set to %p, skipping..\n",
			 "qvt_update_system_state1", (const void *)panicstr);
		return;
	}
	if (cluster_mode())
		qvt_update_system_state_mcluster(caller);
	else if (qvt_is_chassis_qy_mc_vc() && qvt_mc_vc_update_system_state_default != nullptr)
		qvt_mc_vc_update_system_state_default(caller);
	else if (qvt_is_chassis_qx_mc_vc() && qvt_qx_mc_vc_update_system_state_default != nullptr)
		qvt_qx_mc_vc_update_system_state_default(caller);
	else if (wek != nullptr && wek->wek_ops->update_system_state != nullptr)
		wek->wek_ops->update_system_state(caller);
	else
		qvt_update_system_state_default(caller);
}

// ---- The change trace ----

struct caps_trace_item {
	int word;
	const char *fmt;   // with the index first when indexed
	int index;         // -1: not indexed
};

static const caps_trace_item caps_trace_items[] = {
	{QVT_CAP_GLOB_CHAS, " glob_chas(%d,%d)", -1},
	{QVT_CAP_MASTER, " Master(%d,%d)", -1},
	{QVT_CAP_P_MASTER, " PMaster(%d,%d)", -1},
	{QVT_CAP_P_BACKUP, " PBackup(%d,%d)", -1},
	{QVT_CAP_IS_REP0, " IsRep[%d](%d,%d)", 0},
	{QVT_CAP_PFE_MAST0, " PfeMast[%d](%d,%d)", 0},
	{QVT_CAP_SLAVE_GRES_R0, " SlaveGresR[%d](%d,%d)", 0},
	{QVT_CAP_IS_REP1, " IsRep[%d](%d,%d)", 1},
	{QVT_CAP_PFE_MAST1, " PfeMast[%d](%d,%d)", 1},
	{QVT_CAP_SLAVE_GRES_R1, " SlaveGresR[%d](%d,%d)", 1},
};

// The line into buf (cut at its size); returns its length.
extern "C" int qvt_format_caps_change(char *buf, size_t size, const char *caller,
				      const int32_t *prev)
{
	size_t n = (size_t)snprintf(buf, size, "QvtUpdSysState(%s):", caller);
	for (const auto &it : caps_trace_items) {
		int32_t was = prev[it.word], now = qvt_kernel_caps[it.word];
		if (was == now || n + 1 >= size)
			continue;
		if (it.index < 0)
			n += (size_t)snprintf(buf + n, size - n, it.fmt, was, now);
		else
			n += (size_t)snprintf(buf + n, size - n, it.fmt, it.index, was, now);
	}
	if (n + 1 < size)
		n += (size_t)snprintf(buf + n, size - n, "\n");
	return (int)(n < size ? n : size - 1);
}

extern "C" void qvt_trace_caps_change(const char *caller, const int32_t *prev)
{
	char line[500];
	qvt_format_caps_change(line, sizeof line, caller, prev);
	rts_ifstate_log_producer(8, line, "%s", "");
}

// ---- The switchover-state history ----

extern "C" int gres_state_var_history_setup(void)
{
	memset(&gres_history, 0, sizeof gres_history);
	gres_history.entries = (struct gres_state_var_entry *)malloc(
	    1024 * sizeof(struct gres_state_var_entry), M_GRESSTATEVARLOG, M_NOWAIT | M_ZERO);
	if (gres_history.entries == nullptr) {
		kern_log(LOG_ERR, "%s: Create memory failed!\n", "gres_state_var_history_setup");
		return ENOMEM;
	}
	gres_history.count = 1024;
	return 0;
}

extern "C" void debug_update_gres_state_var_history(int kind, int value)
{
	if (gres_history.entries == nullptr && gres_state_var_history_setup() != 0)
		return;
	struct gres_state_var_entry *e = &gres_history.entries[gres_history.next];
	memset(e, 0, sizeof *e);
	e->value = (uint8_t)value;
	e->kind = (uint8_t)kind;
	struct bintime bt;
	binuptime(&bt);
	e->time.sec = (int32_t)bt.sec;
	e->time.frac = bt.frac;
	struct thread *td = curthread;
	if (td != nullptr && td->td_proc != nullptr) {
		e->pid = td->td_proc->p_pid;
		strlcpy(e->comm, td->td_proc->p_comm, sizeof e->comm);
	}
	gres_history.next = (gres_history.next + 1) % gres_history.count;
}

// ---- Names and texts ----

static int format_name(char *dst, const char *name, int unit)
{
	char tmp[80];
	int n = snprintf(tmp, sizeof tmp, "%s%d", name, unit & 0xff);
	if (n < 0 || n >= 60)
		return -1;
	strlcpy(dst, tmp, 60);
	return 0;
}

extern "C" int qvt_re_set_mgmt_ifd_name(const char *name, int unit)
{
	snprintf(qvt_re_mgmt_ifd_name, sizeof qvt_re_mgmt_ifd_name, "%s%d", name, unit & 0xff);
	return 0;
}
extern "C" const char *qvt_re_get_mgmt_ifd_name(void) { return qvt_re_mgmt_ifd_name; }

extern "C" int qvt_re_set_mgmt_ctrlr_nameunit(const char *name, int unit)
{
	return format_name(qvt_re_mgmt_ctrlr_nameunit, name, unit);
}
extern "C" const char *qvt_re_get_mgmt_ctrlr_nameunit(void)
{
	return qvt_re_mgmt_ctrlr_nameunit;
}

static const char *const reboot_reasons[14] = {
	"power cycle/failure",
	"watchdog",
	"reset-button reset",
	"power-button hard power off",
	"misc hardware reason",
	"power-button soft power off",
	"thermal shutdown",
	"hard disk failure",
	"reset from debugger",
	"normal shutdown",
	"bios auto recovery reset",
	"reboot due to exception",
	"reboot due to panic",
	"could not be determined",
};

extern "C" void qvt_set_reboot_reason_string(void)
{
	int v = qvt_reboot_reason;
	for (int bit = 0; bit <= 12; bit++)
		if (v & (1 << bit)) {
			snprintf(reboot_reason_string, sizeof reboot_reason_string, "0x%x:%s", v,
				 reboot_reasons[bit]);
			kern_log(LOG_DEBUG, "Set hw.re.reboot_reason_string to 0x%x:%s", v,
				 reboot_reasons[bit]);
			return;
		}
	snprintf(reboot_reason_string, sizeof reboot_reason_string,
		 "0x%x:Unknown reboot_reason value", v);
}

// After the model read its reboot reason (0x2100000, second).
static void qvt_reboot_reason_string_init(const void *) { qvt_set_reboot_reason_string(); }
SYSINIT(qvt_reboot_reason_string, SI_SUB_CPU, SI_ORDER_THIRD, qvt_reboot_reason_string_init,
	nullptr);

// ---- The BIOS OEM block ----

// An entry is read only when its 8 bytes lie in the directly mapped part
// of memory: the table's addresses come from the firmware unchecked.
static bool oem_entry_mapped(uint32_t pa)
{
	if (pa >= 0x40000000u || pa + 8 < pa)
		return false;
#ifdef HOST_TEST
	return pa + 8 <= BIOS_ROM_END;
#else
	return (uint64_t)pa + 8 <= (uint64_t)ptoa((uint64_t)Maxmem);
#endif
}

static const struct qvt_oem_entry *oem_entry_at(uint32_t pa)
{
	return oem_entry_mapped(pa) ? (const struct qvt_oem_entry *)BIOS_PADDRTOVADDR(pa)
				    : nullptr;
}

extern "C" int platform_parse_oem_info(void)
{
	uint32_t va = bios_sigsearch(0xf0000, "$BOI", 4, 1, 0);
	if (va == 0)
		return 0;
	uint32_t pa = BIOS_VADDRTOPADDR(va);
	const uint8_t *blk = (const uint8_t *)va;
	// The count and the address table must lie inside the BIOS area: a
	// block whose header runs past the end has no entries.
	int num = 0;
	if (pa + 16 <= BIOS_ROM_END) {
		uint32_t room = (BIOS_ROM_END - pa - 16) / 4;
		num = blk[15] <= room ? blk[15] : (int)room;
	}
	uint32_t d[2] = {0, 0};
	for (int i = 0; i < num && i < 2; i++)
		memcpy(&d[i], blk + 16 + 4 * i, 4);
	if (bootverbose)
		printf("OEM_info %p num %d d0 %x d1 %x \n", (const void *)blk, num, d[0], d[1]);
	struct qvt_oem_entry *found[2] = {nullptr, nullptr};
	for (int i = 0; i < num; i++) {
		uint32_t epa;
		memcpy(&epa, blk + 16 + 4 * i, 4);
		const struct qvt_oem_entry *e = oem_entry_at(epa);
		if (e == nullptr)
			continue;
		if (bootverbose) {
			printf("OEM_%d data-control %d data-access %d  io-access %d size %d\n", i,
			       e->flags & 1, (e->flags >> 1) & 1, (e->flags >> 2) & 1, e->flags >> 4);
			printf("OEM_%d dataport %x indexport %x offset %x \n", i, e->data_port,
			       e->index_port, e->offset);
		}
		if (e->kind <= 1)
			found[e->kind] = (struct qvt_oem_entry *)e;
	}
	if (found[0] != nullptr)
		qvt_bios_ctrl[0] = found[0];
	if (found[1] != nullptr) {
		qvt_bios_ctrl[1] = found[1];
	} else if (found[0] != nullptr) {
		qvt_bios_ctrl_derived = *found[0];
		qvt_bios_ctrl_derived.offset++;
		qvt_bios_ctrl[1] = &qvt_bios_ctrl_derived;
	}
	return 1;
}

extern "C" int qvt_parse_oem_info(void) { return platform_parse_oem_info(); }

// ---- The services-redundancy server ----

static uint32_t ipv4(int a, int b, int c, int d)
{
	uint32_t h = (uint32_t)(a & 0xff) << 24 | (uint32_t)(b & 0xff) << 16 |
		     (uint32_t)(c & 0xff) << 8 | (uint32_t)(d & 0xff);
	return __builtin_bswap32(h);
}

// Virtual chassis and the cluster id are the multi-chassis code's (off
// and 0 in programs built without it). With virtual chassis on the
// server is node 1; otherwise node 5 from slot 0, 4 from the other.
extern "C" uint32_t qvt_get_wuz_server_ipv4addr(int flag)
{
	int c = tnp_chassis_id & 0xff, d = sctl_sd_psd_id;
	int k = nmchassis_get_cluster_id != nullptr ? nmchassis_get_cluster_id() : 0;
	bool vc = qvt_vc_is_enabled != nullptr && qvt_vc_is_enabled();
	int n = qvt_re_slotid == 0 ? 5 : 4;
	if (!vc) {
		if (qvt_is_chassis_mc_vc())
			return ipv4(161, 0, 0, 1);
		if (cluster_mode())
			return __builtin_bswap32(qvt_mcl_primary_nsr_ipv4addr);
	} else {
		n = 1;
	}
	if (psd_valid())
		return ipv4(190, 0, d, n);
	if (flag == 0)
		return ipv4(10, c, 0, n);
	return ipv4(128 + (c & 63), 16 * (k & 15), 0, n);
}

// ---- Property nodes with their own handling ----

// The write branch runs only with a new value that copied in.
static int handle_int_write(struct sysctl_req *req, struct sysctl_oid *oidp, int *store,
			    bool *written)
{
	int v = *store;
	*written = false;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	*store = v;
	*written = true;
	return 0;
}

static int sysctl_qvt_failover_state(SYSCTL_HANDLER_ARGS)
{
	int old = qvt_failover_state;
	bool w;
	int error = handle_int_write(req, oidp, &qvt_failover_state, &w);
	if (!w)
		return error;
	debug_update_gres_state_var_history(1, qvt_failover_state);
	qvt_update_system_state1("sysctl_qvt_failover_state");
	if (old != 0 && qvt_failover_state == 0 && qvt_kernel_caps[QVT_CAP_MASTER] == 0 &&
	    fib_loc_remove_tokens != nullptr)
		fib_loc_remove_tokens();
	return 0;
}

static int sysctl_qvt_failover_error(SYSCTL_HANDLER_ARGS)
{
	bool w;
	int error = handle_int_write(req, oidp, &qvt_failover_error, &w);
	if (w)
		debug_update_gres_state_var_history(2, qvt_failover_error);
	return error;
}

static int sysctl_qvt_local_failover_state(SYSCTL_HANDLER_ARGS)
{
	bool w;
	int error = handle_int_write(req, oidp, &qvt_local_failover_state, &w);
	if (w) {
		debug_update_gres_state_var_history(3, qvt_local_failover_state);
		qvt_update_system_state1("sysctl_qvt_local_failover_state");
	}
	return error;
}

static int sysctl_qvt_local_failover_error(SYSCTL_HANDLER_ARGS)
{
	bool w;
	int error = handle_int_write(req, oidp, &qvt_local_failover_error, &w);
	if (w)
		debug_update_gres_state_var_history(4, qvt_local_failover_error);
	return error;
}

static int sysctl_qvt_multichassis_state(SYSCTL_HANDLER_ARGS)
{
	bool w;
	int error = handle_int_write(req, oidp, &qvt_multichassis_state, &w);
	if (w)
		qvt_update_system_state1("sysctl_qvt_multichassis_state");
	return error;
}

static int sysctl_mc_virtual_chassis(SYSCTL_HANDLER_ARGS)
{
	int v = qvt_cap_p != nullptr ? qvt_cap_p[QVT_CAP_MC_VC] : -1;
	return sysctl_handle_int(oidp, &v, 0, req);
}

// Every access passes the mode on to the multi-chassis identity; what goes
// out is the mode as stored, a new one included.
static int sysctl_sd_mode(SYSCTL_HANDLER_ARGS)
{
	int v = sctl_sd_mode;
	int error = req->newptr != nullptr ? SYSCTL_IN(req, &v, sizeof v) : 0;
	if (error == 0)
		sctl_sd_mode = v;
	if (nmchassis_set_sd_mode != nullptr)
		nmchassis_set_sd_mode(sctl_sd_mode);
	if (error != 0)
		return error;
	return SYSCTL_OUT(req, &sctl_sd_mode, sizeof sctl_sd_mode);
}

// An exchange: the old version of the index goes out, the new one is
// stored once that succeeded. Without a new value nothing changes.
static int sysctl_sd_psd_version(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	if (req->newptr == nullptr)
		return sysctl_handle_int(oidp, &v, 0, req);
	int error = SYSCTL_IN(req, &v, sizeof v);
	if (error != 0)
		return error;
	int idx = v & 0xffff, version = (int16_t)((uint32_t)v >> 16);
	if (idx < 1 || idx > 12)
		return ENOENT;
	int old = sctl_psd_versions[idx];
	error = SYSCTL_OUT(req, &old, sizeof old);
	if (error == 0)
		sctl_psd_versions[idx] = version;
	return error;
}

// The copy-out's error is the handler's answer.
static int sysctl_sd_psd_versions(SYSCTL_HANDLER_ARGS)
{
	char buf[255];
	size_t n = 0;
	buf[0] = '\0';
	for (int i = 0; i < 33 && n < sizeof buf - 1; i++)
		n += (size_t)snprintf(buf + n, sizeof buf - n, " %d ", sctl_psd_versions[i]);
	if (n > sizeof buf - 1)
		n = sizeof buf - 1;
	return SYSCTL_OUT(req, buf, n + 1);
}

// The model's 8-bit switch behind tcc_get/ext_mem_test_get; the copy's
// error is the handler's answer.
static int sysctl_model_switch(struct sysctl_oid *oidp, struct sysctl_req *req, uint32_t flag,
			       int (*get)(void), void (*set)(int))
{
	if (this_re == nullptr || !(this_re->re_flags & flag))
		return 0;
	int v = (uint8_t)get();
	int old = v;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v != old)
		set(v);
	return 0;
}

static int sysctl_thermal_control_circuit(SYSCTL_HANDLER_ARGS)
{
	if (this_re == nullptr)
		return 0;
	return sysctl_model_switch(oidp, req, RE_F_TCC, this_re->tcc_get, this_re->tcc_set);
}

static int sysctl_extended_mem_test(SYSCTL_HANDLER_ARGS)
{
	if (this_re == nullptr)
		return 0;
	return sysctl_model_switch(oidp, req, RE_F_MEMTEST, this_re->ext_mem_test_get,
				   this_re->ext_mem_test_set);
}

static int sysctl_ops_int(SYSCTL_HANDLER_ARGS)
{
	int32_t *p = (int32_t *)((char *)wek->wek_ops + arg2);
	int v = *p;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr)
		*p = v;
	return error;
}

static int sysctl_lcs_per_nic(SYSCTL_HANDLER_ARGS)
{
	int v = qvt_lcs_per_nic();
	return sysctl_handle_int(oidp, &v, 0, req);
}

static int sysctl_ports_per_lc(SYSCTL_HANDLER_ARGS)
{
	int v = qvt_ports_per_lc();
	return sysctl_handle_int(oidp, &v, 0, req);
}

static int sysctl_mcluster_status(SYSCTL_HANDLER_ARGS)
{
	int v = qvt_mcluster_context[2];
	return sysctl_handle_int(oidp, &v, 0, req);
}

static int sysctl_sd_psd_id(SYSCTL_HANDLER_ARGS)
{
	int v = sctl_sd_psd_id;
	return sysctl_handle_int(oidp, &v, 0, req);
}

static int sysctl_ifs_max_clients(SYSCTL_HANDLER_ARGS)
{
	int v = qvt_max_ifstate_clients;
	return sysctl_handle_int(oidp, &v, 0, req);
}

// ---- The property tree ----

#define RW CTLFLAG_RW
#define RD CTLFLAG_RD
#define PLAIN_INT(parent, name, access, init, descr)                                    \
	static int parent##_##name##_v = init;                                         \
	SYSCTL_INT(parent, OID_AUTO, name, access, &parent##_##name##_v, 0, descr)
#define PLAIN_STRING(parent, name, access, size, init, descr)                         \
	static char parent##_##name##_s[size] = init;                                  \
	SYSCTL_STRING(parent, OID_AUTO, name, access, parent##_##name##_s, size, descr)

SYSCTL_DECL(_hw_re);
SYSCTL_DECL(_hw_product);
SYSCTL_NODE(_hw, OID_AUTO, ore, RW, nullptr, "other RE subsystem");
SYSCTL_NODE(_hw, OID_AUTO, lcc, RW, nullptr, "LCC subsystem");
SYSCTL_NODE(_hw, OID_AUTO, lc, RW, nullptr, "LC subsystem");
SYSCTL_NODE(_hw, OID_AUTO, chassis, RW, nullptr, "Chassis");
SYSCTL_NODE(_hw_re, OID_AUTO, dualroot, RW, nullptr, "Dual Root System");

// Protected system domains.
SYSCTL_PROC(_hw_re, OID_AUTO, sd_mode, CTLTYPE_INT | RW, nullptr, 0, sysctl_sd_mode, "I",
	    "System domain mode");
SYSCTL_PROC(_hw_re, OID_AUTO, sd_psd_version, CTLTYPE_INT | RW, nullptr, 0,
	    sysctl_sd_psd_version, "I", "PSD version information");
SYSCTL_PROC(_hw_re, OID_AUTO, sd_psd_versions, CTLTYPE_STRING | RD, nullptr, 0,
	    sysctl_sd_psd_versions, "A", "PSD versions");
PLAIN_INT(_hw_re, sd_root_domain_id, RW, 0, "System domain domain ID");
SYSCTL_PROC(_hw_re, OID_AUTO, sd_psd_id, CTLTYPE_INT | RD, nullptr, 0, sysctl_sd_psd_id, "I",
	    "System domain PSD ID");
PLAIN_INT(_hw_re, sd_rsd_version, RW, 0, "RSD version");
PLAIN_INT(_hw_re, sd_my_sd_version, RW, 0, "My SD version");

// Virtual chassis and cluster.
SYSCTL_INT(_hw_re, OID_AUTO, mc_vc_mid, RD, &qvt_mc_vc_mid, 0,
	   "Virtual chassis member id (mid)");
SYSCTL_PROC(_hw_re, OID_AUTO, mc_virtual_chassis, CTLTYPE_INT | RD, nullptr, 0,
	    sysctl_mc_virtual_chassis, "I",
	    "1 if we're a virtual chassis, else 0, -1 if we don't know.");
PLAIN_INT(_hw_re, vc_mb_equal_priority, RW, 0,
	  "Flag set to true when the master and the backup have equal priority");
PLAIN_INT(_hw_re, vc_active, RW, 0, "");
SYSCTL_OPAQUE(_hw_re, OID_AUTO, mcluster_context, RD, qvt_mcluster_context,
	      sizeof qvt_mcluster_context, "S,mcluster_context", "");
SYSCTL_PROC(_hw_re, OID_AUTO, mcluster_status, CTLTYPE_INT | RD, nullptr, 0,
	    sysctl_mcluster_status, "I", "");
SYSCTL_UINT(_hw_re, OID_AUTO, mcl_primary_nsr_ipv4addr, RW, &qvt_mcl_primary_nsr_ipv4addr, 0,
	    "");

// Identity.
PLAIN_INT(_hw_re, series, RD, 1, "");
SYSCTL_INT(_hw_re, OID_AUTO, xul_ore_present, RW, &qvt_re_xul_ore_present, 0, "");
PLAIN_STRING(_hw_re, loaderversion, RD, 64, "unknown", "");
PLAIN_STRING(_hw_re, loaderdate, RD, 64, "", "");

// Disks.
PLAIN_INT(_hw_re, disk_standby_periodic, RW, 0, "Issue periodic standby to disk");
PLAIN_INT(_hw_re, disk_standby_interval, RW, 0,
	  "Interval at which to issue periodic standby to disk");
PLAIN_INT(_hw_re, disk_inactivity_timer, RW, 10, "Value for disk standby timer");
PLAIN_INT(_hw_re, disk_periodic_power_check, RW, 0,
	  "Enable periodic power check command to disk");

// Dual root.
PLAIN_INT(_hw_re_dualroot, enabled, RW, 0, "Whether boot media has dual root partitioning");
PLAIN_STRING(_hw_re_dualroot, booted_from, RW, 64, "",
	     "To know if system has booted from active or backup root");
PLAIN_STRING(_hw_re_dualroot, active_root, RW, 64, "", "Active root partition of the device");
PLAIN_STRING(_hw_re_dualroot, backup_root, RW, 64, "", "Backup root partition of the device");
PLAIN_STRING(_hw_re_dualroot, current_root, RW, 64, "",
	     "Current root partition of the device it has booted from");
PLAIN_STRING(_hw_re_dualroot, alt_root, RW, 64, "", "Alternate root partition of the device");
PLAIN_INT(_hw_re_dualroot, autorecovery_save_required, RW, 0,
	  "Whether autorecovery state needs to be saved");
PLAIN_INT(_hw_re_dualroot, autorecovery_data_recovered, RW, 0,
	  "Whether any data has been recovered");
PLAIN_INT(_hw_re_dualroot, autorecovery_failed, RW, 0, "Whether any data could not be recovered");

// Switchover and synchronisation.
SYSCTL_PROC(_hw_re, OID_AUTO, failover, CTLTYPE_INT | RW, nullptr, 0, sysctl_qvt_failover_state,
	    "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, failover_error, CTLTYPE_INT | RW, nullptr, 0,
	    sysctl_qvt_failover_error, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, local_failover, CTLTYPE_INT | RW, nullptr, 0,
	    sysctl_qvt_local_failover_state, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, local_failover_error, CTLTYPE_INT | RW, nullptr, 0,
	    sysctl_qvt_local_failover_error, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, multichassis, CTLTYPE_INT | RW, nullptr, 0,
	    sysctl_qvt_multichassis_state, "I", "");
PLAIN_INT(_hw_re, multichassis_reconnect_error, RW, 0, "");
PLAIN_INT(_hw_re, multichassis_error, RW, 0, "");
PLAIN_INT(_hw_re, config_sync_error, RW, 0, "");
PLAIN_INT(_hw_re, issu_error, RW, 0, "ISSU error");
PLAIN_INT(_hw_re, issu_reconnect, RW, 0, "ISSU reconnect");
PLAIN_INT(_hw_re, ksyncd_error, RW, 0, "");
PLAIN_INT(_hw_re, ksyncd_live_core_min_space, RW, 512000, "");
SYSCTL_PROC(_hw_re, OID_AUTO, ksyncd_max_err_restart, CTLTYPE_INT | RD, nullptr,
	    offsetof(struct wek_ops_t, ksyncd_max_err_restart), sysctl_ops_int, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, ksyncd_num_err_restart, CTLTYPE_INT | RW, nullptr,
	    offsetof(struct wek_ops_t, ksyncd_num_err_restart), sysctl_ops_int, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, bios_auto_upgrade, CTLTYPE_INT | RW, nullptr,
	    offsetof(struct wek_ops_t, bios_auto_upgrade), sysctl_ops_int, "I", "");

// Other.
PLAIN_INT(_hw_re, eccmbecount, RD, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, reboot_reason_string, RW, reboot_reason_string,
	      sizeof reboot_reason_string, "");
PLAIN_INT(_hw_re, ggsn_package, RW, 0, "GGSN Package on RE");
SYSCTL_STRING(_hw_re, OID_AUTO, mgmt_ifd_name, RD, qvt_re_mgmt_ifd_name,
	      sizeof qvt_re_mgmt_ifd_name, "");
SYSCTL_PROC(_hw_re, OID_AUTO, thermal_control_circuit, CTLTYPE_INT | RW, nullptr, 0,
	    sysctl_thermal_control_circuit, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, extended_mem_test, CTLTYPE_INT | RW, nullptr, 0,
	    sysctl_extended_mem_test, "I", "");

// The other routing engine.
SYSCTL_INT(_hw_ore, OID_AUTO, present, RW, &qvt_ore_present, 0, "Other RE present");
SYSCTL_INT(_hw_ore, OID_AUTO, alive, RW, &qvt_ore_alive, 0, "Other RE alive");
SYSCTL_INT(_hw_ore, OID_AUTO, slotid, RW, &qvt_ore_slotid, 0, "Other RE slotid");
PLAIN_STRING(_hw_ore, fxp0_hw_addr, RW, 24, "", "Other RE's fxp0 hardware address");
PLAIN_INT(_hw_ore, shadow_creg, RW, 31, "Control Register Shadow");

// The product.
PLAIN_INT(_hw_product, series, RD, 1, "");
static int32_t all_member_model[10];
static uint8_t all_slot_serialid[1280];
SYSCTL_OPAQUE(_hw_product, OID_AUTO, all_member_model, RW, all_member_model,
	      sizeof all_member_model, "I", "");
SYSCTL_OPAQUE(_hw_product, OID_AUTO, all_slot_serialid, RW, all_slot_serialid,
	      sizeof all_slot_serialid, "S", "");
SYSCTL_INT(_hw_product, OID_AUTO, qvt_override_lcs_per_nic, RW, &qvt_override_lcs_per_nic, 0,
	   "");
SYSCTL_INT(_hw_product, OID_AUTO, qvt_override_ports_per_lc, RW, &qvt_override_ports_per_lc, 0,
	   "");
SYSCTL_PROC(_hw_product, OID_AUTO, lcs_per_nic, CTLTYPE_INT | RD, nullptr, 0, sysctl_lcs_per_nic,
	    "I", "");
SYSCTL_PROC(_hw_product, OID_AUTO, ports_per_lc, CTLTYPE_INT | RD, nullptr, 0,
	    sysctl_ports_per_lc, "I", "");
SYSCTL_PROC(_hw_product, OID_AUTO, ifs_max_clients, CTLTYPE_INT | RD, nullptr, 0,
	    sysctl_ifs_max_clients, "I", "");

PLAIN_INT(_hw_lcc, alive_mask, RW, 0, "Bitmap of live LCCs");

static uint8_t chassis_macaddrs[16];
SYSCTL_OPAQUE(_hw_chassis, OID_AUTO, macaddrs, RW, chassis_macaddrs, sizeof chassis_macaddrs,
	      "S", "chassis mac addresses");
PLAIN_INT(_hw_chassis, customerid, RW, 0, "Chassis customer id");
PLAIN_INT(_hw_chassis, oem_model, RW, 0, "Chassis oem model");
