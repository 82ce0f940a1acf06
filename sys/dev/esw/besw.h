// Newer Broadcom switch chips ("besw"): the kernel side of the vendor
// kit (SDK). The kit is a separate module that fills the hook pointers
// below; the driver binds the chips on PCI, keeps their unit records,
// statistics areas and nodes, and reaches the chips' programming only
// through the hooks.
#pragma once

#include "sys/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BCM_NDEVICES 11
#define BCM_MAX_PORTS 64
#define BCM_GE_COUNTERS 54
#define BCM_XE_COUNTERS 53
#define BCM_5682X_COUNTERS 59
#define BCM_QWCB_PORTS 28
#define BCM_QWCB_ENTRY 240

// Flag word bits.
#define BCM_F_ATTACHED 0x1
#define BCM_F_OPEN 0x2
#define BCM_F_MEM_DEBUG 0x8

// Port kinds of user requests.
enum { BCM_PORT_RAW = 0, BCM_PORT_GE = 1, BCM_PORT_XE = 2 };

// Generic operation codes of bcm_sdk_generic_fptr.
enum {
	BCM_OP_PORT_STATUS = 0,
	BCM_OP_STATS_CLEAR = 1,
	BCM_OP_REG_READ = 2,
	BCM_OP_FILTER_ADD = 4,
	BCM_OP_FILTER_REMOVE = 5,
	BCM_OP_PORT_ENABLE = 6,
	BCM_OP_PHY_PROBE = 7,
	BCM_OP_PASS9 = 9,
	BCM_OP_LINKSCAN_REGISTER = 10,
	BCM_OP_PASS11 = 11,
	BCM_OP_PASS12 = 12,
	BCM_OP_DIAG_START = 13,
	BCM_OP_DIAG_CMD = 14,
	BCM_OP_DIAG_CMD_LONG = 15,
	BCM_OP_LAG_CONFIG = 16,
	BCM_OP_FABRIC_CB = 17,
	BCM_OP_FABRIC_FC = 18,
	BCM_OP_PASS19 = 19,
	BCM_OP_PASS20 = 20,
	BCM_OP_PASS21 = 21,
	BCM_OP_LINKSCAN_INTERVAL = 22,
};

struct bcm_device_row {
	uint32_t devid;
	const char *desc;
	const char *name;
};
extern const struct bcm_device_row bcm_devices[BCM_NDEVICES + 1];

struct resource;
struct cdev;

struct bcm_port_rec {
	uint8_t clear_req;
};

struct bcm_softc {
	void *dev;
	uint32_t devid;
	int unit;
	struct resource *mem;
	volatile uint8_t *regs;
	uintptr_t phys, bst, bsh;
	uint32_t mem_size;
	void *dma_buf;
	uint32_t dma_bytes;
	uint64_t *xe_stats;
	uint32_t xe_bytes;
	uint64_t *ge_stats;
	uint32_t ge_bytes;
	int counter_dma;
	uint32_t flags;
	struct bcm_port_rec port[BCM_MAX_PORTS];
	uint64_t enabled_pbm; // bit n = chip port n (the BCM56680 has ports up to 47)
	int attached;
	struct cdev *node;
};

// Unit records, indexed by the unit (the device's row in bcm_devices).
struct bcm_drv_info_t {
	uint32_t device;
	uintptr_t phys;
	volatile uint8_t *base;
	struct bcm_softc *sc;
};
extern struct bcm_drv_info_t bcm_drv_info[BCM_NDEVICES];

struct bcm_cfg_pair {
	const char *name;
	const char *value;
};

struct bcm_counter {
	const char *name;
	uint32_t reg;
	int width;
};

// Register read record of generic operation 2.
struct bcm_reg_rec {
	uint32_t address;
	uint32_t count;
	uint32_t value[2];
};
static_assert(sizeof(struct bcm_reg_rec) == 16);

// Link-scan registration record of generic operation 10.
typedef void (*bcm_linkscan_cb_t)(int unit, int port, void *status);
struct bcm_linkscan_reg {
	uint32_t w0, w1;
	bcm_linkscan_cb_t callback;
	uint8_t enable;
	uint8_t pad[3];
};
static_assert(sizeof(struct bcm_linkscan_reg) == 16);

// Port-to-chassis map rows and the internal-address MAC filter records.
struct bcm_port_cid {
	int32_t kind;
	int32_t port;
	uint8_t cid;
	uint8_t pad[3];
	int32_t zero;
};
static_assert(sizeof(struct bcm_port_cid) == 16);
struct esw_ioctl_mac_filter {
	uint32_t w0, w1;
	const struct bcm_port_cid *map;
	uint8_t mac[6];
	uint8_t mask[6];
	uint32_t rows;
};
static_assert(sizeof(struct esw_ioctl_mac_filter) == 28);

// Vendor-kit hooks: null until the kit module installs them.
extern int (*bcm_sdk_init_fptr)(uint32_t devid);
extern int (*bcm_sdk_clean_fptr)(int unit);
extern int (*bcm_sdk_driver_init_fptr)(int unit);
extern int (*bcm_sdk_generic_fptr)(int unit, uint32_t op, void *rec);
extern int (*bcm_soc_cm_dev_handle_get_fptr)(uint32_t devid);
extern void (*bcm_product_pbmp_set_fptr)(uint32_t pbm);
extern void (*bcm_product_pbmp_msb_set_fptr)(uint32_t pbm);
extern uint32_t (*bcm_get_registers_fptr)(int unit, const char *kind, uint32_t address, int one);
extern int (*bcm_set_soc_registers_fptr)(int unit, void *rec);
extern int (*bcm_get_mii_registers_fptr)(int unit, int port, uint32_t reg, uint16_t *value);
extern int (*bcm_set_mii_registers_fptr)(int unit, int port, uint32_t reg, uint16_t value);
extern int (*bcm_get_mii_clause45_registers_fptr)(int unit, int port, uint32_t addr,
						  uint32_t *value);
extern int (*bcm_set_mii_clause45_registers_fptr)(int unit, int port, uint32_t addr,
						  uint32_t *value);
extern int (*bcm_get_phy_mii_registers_fptr)(int unit, int port, uint32_t selector, uint32_t reg,
					     uint32_t *value);
extern int (*bcm_set_phy_mii_registers_fptr)(int unit, int port, uint32_t selector, uint32_t reg,
					     uint32_t value);
extern int (*bcm_get_phy_transceiver_fptr)(int unit, int kind, int port, uint32_t p1, uint32_t p2,
					   uint32_t p3, uint32_t *value);
extern int (*bcm_set_phy_transceiver_fptr)(int unit, int kind, int port, uint32_t p1, uint32_t p2,
					   uint32_t p3, uint32_t value);
extern int (*bcm_mem_debug_set_fptr)(int unit, int on);
extern int (*bcm_get_mem_table_fptr)(int unit, void *rec, uint32_t p1, uint32_t p2);
extern int (*bcm_port_loopback_set_fptr)(int unit, int port, int mode);
extern int (*bcm_port_loopback_get_fptr)(int unit, int port, int *mode);
extern int (*bcm_port_speed_set_fptr)(int unit, int port, int speed);
extern int (*bcm_arl_add_fptr)(int unit, void *rec);
extern int (*bcm_arl_delete_fptr)(int unit, void *rec);
extern int (*bcm_port_set_steer_fptr)(int unit, int port, int peer, int flag);
// Set by the driver itself.
extern int (*bcm_alloc_buffer_fptr)(uint32_t devid, struct bcm_softc *sc);
extern int (*bcm_mac_stats_collect_fptr)(struct bcm_softc *sc, int port);

extern uint32_t bcm_global_log_flag;

// Device support (besw_dev.cc).
const struct bcm_device_row *bcm_find_device(uint32_t devid);
int bcm_dev_get_index(uint32_t devid);
int bcm_get_max_ports(uint32_t devid, int kind);
int bcm_validate_port(uint32_t devid, int kind, int index);
int bcm_port_p2d(uint32_t devid, int index, int kind);
int bcm_adjust_port_id(uint32_t devid, int kind, int index);
int bcm_validate_phy_probed(uint32_t devid);
int bcm_update_phy_probed(uint32_t devid, int flag);
void bcm_product_set_pbmp(uint32_t devid);
const struct bcm_cfg_pair *bcm_product_get_config(uint32_t devid);
uint32_t bcm_cmic_pci_getreg(struct bcm_softc *sc, uint32_t offset);
void bcm_cmic_pci_setreg(struct bcm_softc *sc, uint32_t offset, uint32_t value);
int bcm_cmic_offset_ok(struct bcm_softc *sc, uint32_t offset);
int bcm_cmic_read_reg(uint32_t devid, struct bcm_reg_rec *rec);
int ledproc_load(struct bcm_softc *sc, const uint8_t *program, int length);
int bcm_init_xge_port(uint32_t devid, int index);
int bcm_set_sfp_tw_xfer_rate(uint32_t devid, int port, int speed);
int bcm_set_gpio_pins(uint32_t devid, int port, int value);
int bcm_product_10g_phy(uint32_t product);
int bcm_esw_ports_enable_set(uint32_t pbm, int enable);
int bcm_sdk_unit(uint32_t devid);
struct bcm_softc *bcm_softc_of(uint32_t devid);

// Configuration lists (besw_config.cc).
extern const struct bcm_cfg_pair gscb_53300_cfg[], gscb_53302_cfg[], vcb_53300_cfg[],
	vcb_53302_cfg[], gfpc_53724_cfg[], sfc_53302_cfg[], sfc_56821_cfg[], sfc_56334_cfg[],
	sfc_56321_cfg[], qwcb_56820_cfg[], morelta_56820_cfg[];

// Statistics, link events, port filters, LAG (besw_stats.cc).
extern const struct bcm_counter *const bcm_ge_counter_map_563xx;
extern const struct bcm_counter *const bcm_ge_counter_map_raptor;
extern const struct bcm_counter *const bcm_ge_counter_map_56680;
extern const struct bcm_counter *const bcm_xe_counter_map_563xx;
extern const struct bcm_counter *const bcm_xe_counter_map_56680;
extern const struct bcm_counter *const bcm_5682x_xe_counter_map;
extern const struct bcm_counter *const bcm_5682x_ge_counter_map;
extern const uint8_t bcm_56680_ge_port_cfg[24][2];
extern const struct bcm_port_cid haskor_53724_port_to_cid_map[5];
extern const struct bcm_port_cid pindora_53302_port_to_cid_map[16];
extern struct bcm_port_cid pindora_56821_port_to_cid_map[5];
extern uint8_t bcm_qwcb_port_tbl[BCM_QWCB_PORTS][BCM_QWCB_ENTRY];
int bcm_mac_get_num_counters(uint32_t devid, int kind);
const struct bcm_counter *bcm_counter_map(uint32_t devid, int kind);
int bcm_5682x_get_counter_number(void);
int bcm_5682x_port_kind(uint32_t product, int port);
int bcm_set_mac_stats_collect(uint32_t devid, int kind);
int bcm_ge_mac_stats_collect(struct bcm_softc *sc, int port);
int bcm_xe_mac_stats_collect(struct bcm_softc *sc, int index);
int bcm_5682x_xe_mac_stats_collect(struct bcm_softc *sc, int port);
int bcm_ge_counter_addr(uint32_t devid, int port, uint32_t reg, uint32_t *addr);
int bcm_5682x_alloc_buffer(uint32_t devid, struct bcm_softc *sc);
int bcm_port_monitor_linkscan(uint32_t devid, int enable);
int bcm_enable_port_filter(uint32_t devid, int enable);
int bcm_init_lag_config(uint32_t devid);
int bcm_init_lag_port_state(uint32_t devid);
int bcm_init_dcf_cb_config(uint32_t devid);
int bcm_init_dcf_fc_config(uint32_t devid);
int bcm_linkscan_interval_set(uint32_t devid, uint32_t usec);
int bcm_is_qwcb_port_up(int unit, int port);
void linkscan_callback_func_56821(int unit, int port, void *status);
void linkscan_callback_func_53302(int unit, int port, void *status);
void linkscan_callback_func_53724(int unit, int port, void *status);
void linkscan_callback_func_qwcb(int unit, int port, void *status);
void linkscan_callback_func(int port, const void *status, const struct bcm_port_cid *map, int rows);
int locate_tnp_cid(int port, const struct bcm_port_cid *map, int rows);
void bcm_set_buf_alloc_fptr(uint32_t devid);
int bcm_dev_init(void);

// The node's commands (besw_ioctl.cc).
int bcm_ioctl_body(struct bcm_softc *sc, unsigned long cmd, void *data, int fflag);
int bcm_ioctl_reset(int unit);
extern uint8_t bcm_diag_status[2];
int bcm_open_body(struct bcm_softc *sc);
int bcm_close_body(struct bcm_softc *sc);

// The bus side (besw_bus.cc).
uint32_t bcm_pci_cfg_read(struct bcm_softc *sc, int offset);
void bcm_pci_cfg_write(struct bcm_softc *sc, int offset, uint32_t value);
// The LAG port-state wait; the kernel sleeps, host tests count it.
void bcm_lag_wait(void);

#ifdef __cplusplus
}
#endif
