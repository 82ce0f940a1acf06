#pragma once
// Product identity, the routing-engine properties and system state, boot
// devices, host names and internal MAC addresses, blade bay data and the
// mastership hooks of the boards.

#include "sys/types.h"

struct vemor_bootdev;

// A bus transfer's target as the SMBus driver hands it to the recovery
// hook: the device's address and the transfer flags (0x10: quiet).
struct qvt_smb_bus {
	int addr;
	int flags;
};
#define QVT_SMB_QUIET 0x10

// The chassis management bus, as the product and mastership code reach
// it: the SMBus driver's transfers (0 on success). Host tests put a
// scripted bus here.
struct qvt_smb_ops {
	int (*read)(int addr, int cmd, int flags, int len, uint8_t *buf);
	int (*write)(int addr, int cmd, int flags, int len, uint8_t *buf);
};

// The blade bay data as parsed (8 bytes) and the blade record.
struct xamm_data {
	uint8_t version;
	uint8_t xul_id;       // control system id
	uint8_t sd_id;        // root system domain id
	uint8_t product;
	uint8_t psd_id;
	uint8_t re0_bay;
	uint8_t re1_bay;
	uint8_t large_chassis;
};
static_assert(sizeof(struct xamm_data) == 8);

struct xul_blade_bay_data_t {
	int32_t reserved;
	int32_t product;
	int32_t re_slot;
	int32_t this_bay;
	int32_t other_bay;
	int32_t xul_id;
	int32_t psd_id;
	int32_t sd_id;
	int32_t large_chassis;
};
static_assert(sizeof(struct xul_blade_bay_data_t) == 36);

// One MAC-map entry; location 255 ends a map.
struct qvt_mac_map_entry {
	uint32_t location;
	uint8_t used;
	uint8_t unit;
};

// One graceful-switchover history entry.
struct gres_state_var_entry {
	uint8_t value;
	uint8_t kind;
	struct {
		int32_t sec;
		uint64_t frac;
	} __attribute__((packed)) time;
	int32_t pid;
	char comm[20];
};

struct gres_state_var_history {
	uint32_t count;
	uint32_t next;
	struct gres_state_var_entry *entries;
};

// One entry of the BIOS OEM block, at whatever address the firmware put
// it (packed: its 16-bit fields may be unaligned).
struct __attribute__((packed)) qvt_oem_entry {
	uint8_t kind;
	uint8_t flags;
	uint16_t data_port;
	uint16_t index_port;
	uint8_t offset;
	uint8_t unused;
};
static_assert(sizeof(struct qvt_oem_entry) == 8);

__BEGIN_DECLS
extern struct qvt_smb_ops qvt_smb;

// ---- Product identity ----
extern char product_model[32];
extern int qvt_re_slotid;
extern uint32_t qvt_chassis_max_fpc_slots, qvt_router_max_lcc_slots;
extern int qvt_ae_max_links, qvt_agg_max_links;
extern uint64_t qvt_agg_max_bandwidth;
extern int qvt_product_simulation, qvt_solvadrin_simulation, qvt_ulmoret_simulation,
    qvt_palomyr_simulation, qvt_morelta_simulation, qvt_ulmoret_l2_rel, qvt_ulmoret_hsl2_mode,
    qvt_kelumba_simulation, qvt_ulv_simulation;
void qvt_set_prodinfo(void);
void platform_set_prodinfo(void);
int platform_cookie_read(int addr, int offset, int flags, int len, uint8_t *buf);
int vemor_get_router_model(uint8_t *cookie);
int qvt_get_chassis_id_from_cb(void);
int qvt_haskor_get_chassis_id(void);
int cb_hsk_chassis_type(void);
int vuf_chassis_type(void);
int qvt_qyseries_get_chassis_id(void);
int qvt_morelta_get_chassis_id(void);
int qvt_qzp_get_sfc_cfg(void);
int qvt_berimonte_chassis(void);
int qvt_get_chassis_id_from_boot_arg(int *id);
int qvt_product_tamsi_or_simulation(void);
void platform_set_max_fpc_count(void);
int mchassis_validate_sfc_info(int cfg, int chassis);
struct vemor_capabilities;
void mchassis_lcc_setup(int chassis);
void mchassis_scc_setup(void);
void mchassis_sfc_setup(int cfg, int chassis);
void mchassis_psd_setup(void);
int mchassis_lcc_caps_update(const struct vemor_capabilities *nc);
void wqz_vc_reinit_if(void);
const char *qvt_product_name(uint32_t type);

// ---- System state ----
extern int qvt_failover_state, qvt_local_failover_state, qvt_multichassis_state;
extern uint8_t qvt_mcluster_context[14];
extern uint8_t sctl_sd_psd_id;
extern int sctl_sd_mode;
extern int qvt_re_xul_ore_present;
extern int32_t sctl_psd_versions[33];
extern struct gres_state_var_history gres_history;
extern struct qvt_oem_entry *qvt_bios_ctrl[2];
extern char reboot_reason_string[100];
extern int qvt_mc_vc_mid;
extern uint32_t qvt_mcl_primary_nsr_ipv4addr;
void qvt_update_system_state1(const char *caller);
void qvt_update_system_state_default(const char *caller);
void qvt_update_system_state_mcluster(const char *caller);
void qvt_trace_caps_change(const char *caller, const int32_t *prev);
int qvt_format_caps_change(char *buf, size_t size, const char *caller, const int32_t *prev);
void debug_update_gres_state_var_history(int kind, int value);
int gres_state_var_history_setup(void);
int qvt_is_chassis_scc(void);
int qvt_is_chassis_sfc(void);
int qvt_is_chassis_mc_vc(void);
int qvt_is_chassis_qx_mc_vc(void);
int qvt_is_chassis_qy_mc_vc(void);
int qvt_is_chassis_lcc(void);
int qvt_is_tamsi_palomyr(void);
int qvt_product_has_lc(void);
int qvt_lcs_per_nic(void);
int qvt_ports_per_lc(void);
int qvt_ifd_max_mtu_multi_stream(void);
int qvt_get_re_slotid(void);
int qvt_is_a_virt_cplane_interface(const char *name);
void qvt_setup_kkcm_server_cap(void);
int qvt_re_set_mgmt_ifd_name(const char *name, int unit);
const char *qvt_re_get_mgmt_ifd_name(void);
int qvt_re_set_mgmt_ctrlr_nameunit(const char *name, int unit);
const char *qvt_re_get_mgmt_ctrlr_nameunit(void);
void qvt_set_reboot_reason_string(void);
int qvt_parse_oem_info(void);
int platform_parse_oem_info(void);
uint32_t qvt_get_wuz_server_ipv4addr(int flag);

// ---- Host name, serial ids, MAC addresses ----
extern char qvt_hostname[256];
extern char qvt_re_to_pfe_ifd_name[60], qvt_re_to_ore_ifd_name[60];
extern char re_uuid_str[40], chassis_serialid[40];
extern struct qvt_mac_map_entry qvt_mac_map_re10[], qvt_mac_map_re20[], qvt_mac_map_re30_fxp[],
    qvt_mac_map_re30_bcm[], qvt_mac_map_re40_fxp[], qvt_mac_map_re40_bcm[],
    qvt_mac_map_4core[], qvt_mac_map_q7_bcm[], qvt_mac_map_qzp_sfc_ix[],
    qvt_mac_map_qzp_lcc_bcm[], qvt_mac_map_qzp_lcc_em[];
struct qvt_mac_map_entry *qvt_re_mac_map(const void *re, int kind);
int qvt_sethostname(int chassis, int slot);
int vemor_sys_hostname_form(char *buf, size_t size, int chassis, int slot);
int platform_get_sys_hostname(char *buf, size_t size, int chassis, int slot);
void platform_set_re_misc_properties(void);
int platform_set_re_misc_properties_common(void);
int qvt_form_re_mac_name(const char *prefix, int unit, int plane);
void qvt_re_set_ifd_mac(int loc, int kind, int plane);
void qvt_re_mac_lun_incr(int loc, int kind);
int qvt_form_re_mac_addr(const char *name, uint8_t *out);

// ---- Blade bay data ----
extern struct xul_blade_bay_data_t xul_slot_data;
int xul_get_bbd_data(void);
int xul_parse_bbd_string(const char *text, struct xamm_data *rec, char *err);
int xul_get_re_blade_slot(void);
void initialize_psd_globals(void);
int re_xulhs21_get_amm_inet_addr(uint32_t *out);

// ---- Boot devices ----
extern int qvt_product_id;
void qvt_bootdev_reset(void);
extern int qvt_re_bdevstatus, hard_disk_only_config, reboot_on_diskfail, failover_on_diskfail;
extern int qvt_reboot_on_disk_failure, qvt_re_bootsuccess, currbootdev_num;
int vemor_num_bootdevs(void);
const char *vemor_bootnum_to_str(int num);
const struct vemor_bootdev *vemor_bootname_to_ent(const char *name, int len);
const char *vemor_bootmask_to_str(int mask);
int vemor_bootstr_to_mask(const char *text);
void qvt_set_bootdevs(int mask);
void vemor_set_nextboot(const char *name, size_t size);
void vemor_determine_currbootdev(void);
void vemor_nextboot_current(void);
int vemor_set_rootdev_to_bootdev(char *buf, int size);
int vemor_is_in_bootmask(int unit);
void vemor_remove_from_bootmask(int unit);
int platform_is_in_bootmask(int unit, int *bits);

// ---- Mastership: the role and the boards' hooks ----
extern int tnp_master_re;
extern int refresh_timeout;
extern int qvt_timo_master_relinquish, qvt_timo_master_relinquish_reason;
extern int qvt_switchover_on_failure;
extern int mastership_debug;
extern int qvt_ore_present, qvt_ore_alive, qvt_ore_slotid;
extern int mastership_keepalive;
extern int not_master;
void tnp_set_master_re(int role);
void mastership_relinquish(int reason);
void platform_mastership_init(void);
int platform_become_master(void);
int platform_become_backup(int old_state);
void platform_relinquish_master(int reason);
void platform_master_alive_interval(int seconds);
void platform_mastership_refresh_work(int now, int last);
void platform_boot_mastership_relinquish(void);
void platform_sysctl_mastership(int state);
void mastership_ore_poll_timeout(void);
void mastership_ore_poll(void *arg);
int mastership_ore_master(void);
int mastership_ore_poll_queued(void);

// ---- Chassis SMB ----
extern int num_fails;
extern int (*smb_hw_group_select_vector)(int group);
extern int (*smb_hw_error_recovery_vector)(const struct qvt_smb_bus *bus, int cmd, int len,
					   uint8_t *data, int is_read);
void chsmb_init(void);
void chsmb_online_led(int on);
int chsmb_is_nre_present(void);
void chsmb_init_mastership(void);
int chsmb_relinquish_master(void);
int chsmb_become_master(void);
// After a refused claim: the chassis-server alias follows the role again.
void set_server_tnp_address_from_state(void);
void chsmb_update_master_alive_interval(int seconds);
int chsmb_refresh_mastership(void);
int chsmb_set_group(int group);
int chsmb_error_recovery(const struct qvt_smb_bus *bus, int cmd, int len, uint8_t *data,
			 int is_read);
int smb_w47_get_re_id(void);
void smb_w47_set_online_default(void);
void smb_w47_set_default(void);
void chsmb_reset_cache(void);
__END_DECLS
