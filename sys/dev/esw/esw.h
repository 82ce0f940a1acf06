// BCM5615 StrataSwitch driver: soft state, CMIC access layer, PHY and MAC
// drivers, address table and chip initialisation.
#pragma once

#include "sys/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// CMIC register window.
#define CMIC_SCHAN_CTRL 0x050
#define CMIC_ARL_DMA_ADDR 0x054
#define CMIC_ARL_DMA_CNT 0x058
#define CMIC_SCHAN_ERR 0x05c
#define CMIC_ARL_MBUF0 0x080
#define CMIC_DMA_CTRL 0x100
#define CMIC_DMA_STAT 0x104
#define CMIC_CONFIG 0x10c
#define CMIC_LINK_STAT 0x140
#define CMIC_IRQ_STAT 0x144
#define CMIC_IRQ_MASK 0x148
#define CMIC_MIIM_PARAM 0x158
#define CMIC_MIIM_READ_DATA 0x15c
#define CMIC_SCAN_PORTS 0x160
#define CMIC_STAT_DMA_ADDR 0x164
#define CMIC_STAT_DMA_SETUP 0x168
#define CMIC_STAT_DMA_PORTS 0x16c
#define CMIC_ENDIAN_SELECT 0x174
// Base of the mailbox. Message word i lives at 0x800 + 4 * i, so the 22 words end just below
// 0x858, the upper bound cmic_off2name uses for the mailbox names.
#define CMIC_SCHAN_MSG 0x800
#define CMIC_SCHAN_WORDS 22
// The register window the driver maps (BAR 0x10 covers at least this).
#define CMIC_WINDOW_BYTES 0x1000

// S-channel opcodes.
enum {
	// Opcodes double as indexes into cmic_schan_op_names, so a new value needs its name at the
	// same position there. A command and its reply have different opcodes, and that is how readers
	// tell a proper answer from anything else left in the mailbox.
	SCHAN_READ_MEM_CMD = 7,
	SCHAN_READ_MEM_ACK = 8,
	SCHAN_WRITE_MEM_CMD = 9,
	SCHAN_READ_REG_CMD = 11,
	SCHAN_READ_REG_ACK = 12,
	SCHAN_WRITE_REG_CMD = 13,
	SCHAN_ARL_INSERT_CMD = 15,
	SCHAN_ARL_DELETE_CMD = 17,
	SCHAN_INIT_SFAP = 22,
	SCHAN_ENTER_DEBUG_MODE = 23,
	SCHAN_EXIT_DEBUG_MODE = 24,
	SCHAN_ARL_LOOKUP_CMD = 25,
};

// Header word 0 of an S-channel message.
static inline uint32_t schan_header(uint32_t op, uint32_t dst, uint32_t src, uint32_t len)
{
	// Each argument is masked to its field width, so an oversized value cannot spill into a
	// neighbour. The low seven bits, which cmic_dump_schan_msg prints as CPU, COS, ECODE and EBIT,
	// stay zero. Example: a register write with op 13, src 5 and len 4 gives 0x34000000 | 0x14000
	// | 0x200 = 0x34014200.
	return (op & 0x3f) << 26 | (dst & 0x3f) << 20 | (src & 0x3f) << 14 | (len & 0x7f) << 7;
}
// The opcode fills the top six bits of an unsigned word, so the shift alone isolates it:
// 0x34014200 >> 26 is 13.
static inline uint32_t schan_opcode(uint32_t hdr) { return hdr >> 26; }

// Driver error codes (soc_errmsg/bcm_errmsg give their texts).
enum {
	// The values are negated indexes into the text tables: 0 to -24 select soc_texts, and codes
	// from -25 down select bcm_texts. Changing a number here silently changes the message printed
	// for it.
	SOC_E_NONE = 0,
	SOC_E_TIMEOUT = -1,
	SOC_E_MII_TIMEOUT = -2,
	SOC_E_INTERNAL = -3,
	SOC_E_UNAVAIL = -4,
	SOC_E_DISABLED = -5,
	SOC_E_BUSY = -6,
	SOC_E_FAIL = -7,
	SOC_E_DMA = -15,
	SOC_E_PARAM = -18,
	BCM_E_INIT = -25,
	BCM_E_PARAM = -26,
};

// Flag word bits.
#define ESW_F_OPENABLE 0x1
#define ESW_F_OPEN 0x2
#define ESW_F_DEBUG_MODE 0x8
// Lets cmic_link_scan_pause and cmic_link_scan_continue touch the scan hardware. It is also set
// when no port is scanned; the pause count then holds the scan off.
#define ESW_F_LINKSCAN 0x10

// Port numbers run from 0 to 25 and are also bit positions in the port bitmaps. Bits 24 and 25
// form the 0x3000000 mask that cmic_link_scan treats apart from the lower 24 ports.
#define ESW_NPORTS 26
#define ESW_NCOUNTERS 42
#define ESW_ARL_DMA_ENTRIES 1024
#define ESW_STAT_DMA_BYTES 6656

// Debug flag word bits.
#define ESW_DBG_REG 0x1
// The debug bits are independent and may be combined. ESW_DBG_WARN and ESW_DBG_ERR together make
// 0x08200000, the starting value of global_log_flag.
#define ESW_DBG_SCHAN 0x2
#define ESW_DBG_MEM 0x4
#define ESW_DBG_ARL 0x80
#define ESW_DBG_ARLMSG 0x100
#define ESW_DBG_DMA 0x400
#define ESW_DBG_PORT 0x10000
#define ESW_DBG_PHY 0x40000
#define ESW_DBG_LINKSCAN 0x100000
#define ESW_DBG_ERR 0x200000
#define ESW_DBG_COUNTER 0x400000
#define ESW_DBG_WARN 0x8000000
#define ESW_DBG_REGW 0x20000000
#define ESW_DBG_ENABLE 0x40000000
extern uint32_t global_log_flag;

// Table of operations for one kind of PHY. The port is passed to every call, so one constant table
// can serve several ports. Getters deliver through pointers, which leaves the return value free
// for a status.
struct esw_phy_drv {
	const char *name;
	int (*init)(int port);
	int (*link_get)(int port, int *link);
	int (*enable_set)(int port, int enable);
	int (*enable_get)(int port, int *enable);
	int (*duplex_set)(int port, int duplex);
	int (*duplex_get)(int port, int *duplex);
	int (*speed_set)(int port, int speed);
	int (*speed_get)(int port, int *speed);
	int (*master_set)(int port, int mode);
	int (*master_get)(int port, int *mode);
	int (*an_set)(int port, int enable);
	int (*an_get)(int port, int *enabled, int *complete);
	int (*adv_local_set)(int port, uint32_t ability);
	int (*adv_local_get)(int port, uint32_t *ability);
	int (*adv_remote_get)(int port, uint32_t *ability);
	int (*lb_set)(int port, int enable);
	int (*lb_get)(int port, int *enable);
	int (*interface_set)(int port, int mode);
	int (*interface_get)(int port, int *mode);
	int (*ability_get)(int port, uint32_t *ability);
	// Keeps a slot between ability_get and linkdown. A table initialised by position must supply a
	// value for it, or linkdown would receive the wrong initialiser.
	void *reserved;
	int (*linkdown)(int port);
};

// The MAC counterpart of esw_phy_drv, with the same calling pattern. The member order differs from
// the PHY table, so positional initialisers cannot be copied from one to the other.
struct esw_mac_drv {
	const char *name;
	int (*init)(int port);
	int (*enable_set)(int port, int enable);
	int (*enable_get)(int port, int *enable);
	int (*duplex_set)(int port, int duplex);
	int (*duplex_get)(int port, int *duplex);
	int (*speed_set)(int port, int speed);
	int (*speed_get)(int port, int *speed);
	int (*pause_set)(int port, int first, int second);
	int (*pause_get)(int port, int *first, int *second);
	int (*pause_addr_set)(int port, const uint8_t *mac);
	int (*pause_addr_get)(int port, uint8_t *mac);
	int (*loopback_set)(int port, int enable);
	int (*loopback_get)(int port, int *enable);
	int (*interface_set)(int port, int mode);
	int (*interface_get)(int port, int *mode);
	int (*ability_get)(int port, uint32_t *ability);
};

// Per-port binding to the driver tables. The tables are constant and may be shared, so a record
// only refers to them and must not modify them.
struct esw_port_rec {
	uint8_t clear_req;
	const struct esw_phy_drv *phy;
	const struct esw_mac_drv *mac;
};

// Register access vector: a simulated chip replaces the window loads and
// stores (null: the mapped window).
struct esw_regio {
	// A vector that is installed must fill both members: cmic_pci_getreg and cmic_pci_setreg test
	// only the vector pointer before calling through it.
	uint32_t (*rd)(uint32_t off);
	void (*wr)(uint32_t off, uint32_t v);
};
extern const struct esw_regio *esw_regio;

struct resource;
struct callout;

// Soft state of the switch. The CMIC layer takes no softc argument and reaches this structure
// through bcm56xx_scp.
struct esw_softc {
	void *dev;
	struct resource *mem;
	uintptr_t bst, bsh;
	// Byte pointer to the mapped window. Register offsets are added in bytes before the cast to a
	// 32-bit access, and volatile keeps the compiler from merging or dropping the polls.
	volatile uint8_t *regs;
	uint32_t mem_size;
	struct resource *irq;
	void *intr_cookie;
	uint32_t gbp_size, gbp_banks, gbp_ddr, gbp_width;
	uint32_t arl_dma_cnt;
	// Last mode accepted by arl_mode. Rejected modes leave it unchanged.
	int arl_mode;
	void *arl_dma_buf;
	void *arl_dma_cur;
	void *stat_dma_buf;
	int stats_state;
	// Points to rows of 42 counters, so adding one to the pointer moves by a whole row and not by
	// a single counter.
	uint64_t (*fe_stats)[ESW_NCOUNTERS];
	uint64_t (*ge_stats)[ESW_NCOUNTERS];
	int stat_dma_mode;
	uint32_t flags;
	// Nesting depth of link scan pauses. The scan may run only at 0; cmic_link_scan stores 1 when
	// there is nothing to scan, so balanced pause and continue pairs never bring it back to 0.
	int soc_link_pause;
	// Polls left for the current S-channel operation. cmic_schan_op reloads it with 100 each time,
	// so nothing carries over between operations.
	int schan_budget;
	// Event counts for diagnosis. A link scan that fails to stop is counted in miim_timeouts
	// together with real MIIM cycle timeouts.
	uint32_t miim_timeouts, schan_timeouts, counter_stop_timeouts, pci_fatal, pci_parity,
		schan_errors, gbp_full, schan_err_code[4];
	int port_init_done;
	uint32_t probed_pbm, autofwd_pbm;
	int port_steer_flag;
	struct esw_port_rec port[ESW_NPORTS];
	uint32_t enabled_pbm;
	struct callout *periodic;
};

// Must be set before the S-channel, MIIM and link scan functions run, since they dereference it
// unchecked. An installed esw_regio replaces the register window but not this structure.
extern struct esw_softc *bcm56xx_scp;
extern int bcm56xx_initialized;
extern int bcm56xx_stopped;
extern int esw_unused_ports_disabled_state;
extern int esw_mfg_diag_mode;

// CMIC layer.
int cmic_pci_setreg(uint32_t offset, uint32_t value);
uint32_t cmic_pci_getreg(uint32_t offset);
// The buffer is used in both directions: dwc_write words go out, then dwc_read reply words
// overwrite the start of the same array. Each count may be at most 22, otherwise the call panics.
int cmic_schan_op(uint32_t *msg, int dwc_write, int dwc_read);
int cmic_read_reg(uint32_t address, uint32_t *value);
int cmic_write_reg(uint32_t address, uint32_t value);
// At most 21 words per call, because the reply header takes one of the 22 mailbox words.
int cmic_read_memory(uint32_t address, int count, uint32_t *words);
// At most 20 words per call, because the header and the address take two of the 22 mailbox words.
int cmic_write_memory(uint32_t address, int count, const uint32_t *words);
int cmic_init_sfap(void);
int cmic_read_miim(uint32_t phy_id, uint32_t reg, uint16_t *value);
int cmic_write_miim(uint32_t phy_id, uint32_t reg, uint16_t value);
int cmic_link_scan(uint32_t mii_pbm, uint32_t direct_pbm);
void cmic_link_scan_pause(void);
void cmic_link_scan_continue(void);
// Returns the complete mask as it was before the change, not just the bits affected, so a caller
// can put the earlier state back.
uint32_t cmic_irq_enable(uint32_t bits);
uint32_t cmic_irq_disable(uint32_t bits);
const char *cmic_schan_op_name(int op);
void cmic_dump_schan_msg(const uint32_t *msg, int dwc);
// The result may point to a static buffer that a later call overwrites, so use or copy it before
// asking for another name.
const char *cmic_off2name(uint32_t offset);
void cmic_lock_memory(int mem);
void cmic_unlock_memory(int mem);
const char *soc_errmsg(int code);
const char *bcm_errmsg(int code);
extern const char *const cmic_reg_names[];
extern const int cmic_reg_cnt;
extern const char *const cmic_schan_op_names[];
extern const int cmic_schan_op_cnt;
// Set when an S-channel or MIIM wait may yield (the kernel's waits use
// DELAY; host tests count them).
void esw_delay_us(int us);

// PHY drivers.
extern const struct esw_phy_drv phy_522xdrv_fe;
extern const struct esw_phy_drv bcm56xx_phy_5401drv_ge;
int soc_port_get_phy_addr(int port);
const struct esw_phy_drv *bcm56xx_soc_phy_probe(int port);
int bcm5401_phy_5401_linkdown(int port);

// MAC drivers and counters.
extern const struct esw_mac_drv mac_fe;
extern const struct esw_mac_drv mac_ge;
struct esw_counter { const char *name; uint32_t reg; int width; };
extern const struct esw_counter bcm56xx_counter_map[ESW_NCOUNTERS];
const struct esw_mac_drv *bcm56xx_soc_mac_probe(int port);
uint32_t esw_counter_addr(int port, int j);
void mac_stats_collect(void);
int mac_stat_clear(int port);
int mac_get_num_counters(void);
void mactoa(const uint8_t *mac, char *out);
uint32_t esw_link_reg(int block);
int esw_port_block(int port);
int esw_link_bit_set(int port, int set);

// Address table.
struct arl_entry { uint32_t w[3]; };
// Source block for insert and delete headers, reduced modulo 64 to fit the header field. Lookups
// do not use it.
extern int _arl_override_srcblk;
extern int _arl_lookup_tries;
int bcm56xx_soc_arl_init(void);
int arl_insert(const struct arl_entry *e);
int arl_delete(const struct arl_entry *e);
// Returns 1 when found, 0 when not found and a negative code on failure. A plain nonzero test
// would therefore take an error for a hit. On 0, out holds the reserved entry and not the caller's
// key.
int arl_lookup(const struct arl_entry *key, struct arl_entry *out);
// Without force, static entries stay in the table; with it they are deleted too.
int arl_delete_all(int force);
int arl_mode(int mode);
void arl_process_msg(const uint32_t *msg);
void arl_key_dump(const char *prefix, const struct arl_entry *e, const char *suffix);
int smc_arl(const struct arl_entry *a, const struct arl_entry *b);
int arl_entry_valid(const struct arl_entry *e);
void arl_entry_make(struct arl_entry *e, const uint8_t *mac, uint16_t vlan, int port,
		    int is_static);

// Chip initialisation and port layer.
int bcm56xx_bcm_init(void);
int bcm56xx_soc_reset_init(void);
int bcm56xx_soc_mmu_init(void);
int bcm56xx_soc_gbpsize_force(uint32_t size, uint32_t banks, uint32_t ddr, uint32_t width);
int bcm56xx_soc_gbpsize_probe(void);
int bcm56xx_bcm_port_init(void);
int bcm_port_software_init(void);
int bcm_vtable_init(void);
int bcm_ptable_init(void);
int bcm56xx_bcm_port_probe(uint32_t pbm, uint32_t *probed);
int bcm56xx_bcm_port_enable_set(int port, int enable);
int bcm56xx_bcm_port_enable_get(int port, int *enable);
int bcm56xx_bcm_port_autoneg_set(int port, int enable);
int bcm_port_autoforward_set(int port, int flag);
int bcm_port_egress_enable_set(int port, int enable);
int _bcm_port_stp_set(int port, int state);
int bcm56xx_bcm_filter_destroy(void);
int bcm56xx_sdma_abort_channel(int ch);
int bcm56xx_sdma_abort(void);
int bcm56xx_soc_counter_stop(void);
int _bcm56xx_misc_init(void);
uint32_t bcm56xx_ptable_addr(int copy, int port);

// Ingress filter processor: per block 16 masks, 256 (blocks 0-2) or 128
// (blocks 3-4) rules of 19 words, 63 meters and two counter tables.
#define ESW_FP_ENTRY_WORDS 19
#define ESW_IMASK_N 16
#define ESW_IRULE_BIG 256
#define ESW_IRULE_SMALL 128
#define ESW_METERS 63
#define ESW_METER_MAX 62
// Sizes both the filter records and the sorted index table. The end marker 255 lies above the 128
// record indexes, so it cannot be mistaken for one of them.
#define ESW_FILTER_MAX 128
enum {
	ESW_ACT_NONE = 0,
	ESW_ACT_STEER = 1,
	ESW_ACT_MAC_METER = 2,
	ESW_ACT_PORT_RULE = 0xe,
	ESW_ACT_CATCH_ALL = 0xf,
};

// One filter of the list user space keeps (debug.esw_filter_add).
struct esw_filter_rec {
	// The six address bytes and the 16-bit percentage fill the first eight bytes, so the 32-bit
	// members that follow are aligned without padding.
	uint8_t mac[6];
	uint16_t percentage_bw;
	uint32_t meter_index;
	uint32_t psd_id;
	uint32_t position;
};
extern struct esw_filter_rec esw_filter_table[ESW_FILTER_MAX];
// psd_ids in ascending MAC order, ended by 255.
extern uint32_t esw_sorted_filter_index_table[ESW_FILTER_MAX];
extern int esw_imask_irule_table_initialised;
// This and the following address tables hold one element per filter block, so a block number from
// 0 to 4 is the index.
extern const uint32_t bcm56xx_imask_addr[5];
extern const uint32_t bcm56xx_irule_addr[5];
extern const uint32_t bcm56xx_ffppktctr_addr[5];
extern const uint32_t bcm56xx_ffpcounter_addr[5];
extern const uint32_t bcm56xx_metering_addr[5];

int esw_imask_irule_init(void);
int esw_imask_init(void);
int esw_irule_init(void);
int esw_mac_filter_add(const struct esw_filter_rec *rec);
int esw_mac_irule_delete(uint32_t psd_id);
int esw_mac_filter_program(struct esw_filter_rec *f);
int esw_program_irules(void);
int esw_mac_meter_delete(uint32_t index);
int esw_mac_set_bucket_size(uint32_t size);
int esw_mac_meter_stats_clear(void);
int esw_mac_filter_dump(void);
void esw_dump_filter_index_table(void);
int esw_insert_filter(uint32_t psd_id);
int esw_size_of_sorted_filter_index_table(void);
void esw_sort_filter_index_table_by_mac(void);
// Rule and meter words (shared by programming and the tests).
void esw_irule_set_action(uint32_t *w, uint32_t action);
uint32_t esw_irule_action(const uint32_t *w);
void esw_mac_rule_make(uint32_t *w, const struct esw_filter_rec *f, int position);
void esw_port_rule_make(uint32_t *w, int group, int a);
uint32_t esw_refresh_count(uint32_t percentage_bw);
uint32_t esw_meter_word(uint32_t refresh, int block);

int esw_port_filter(int enable);
int mac_set_port_steer(int port, int peer, int flag);

// Driver core.
int validate_port(int type, int index);
int esw_ports_enable_set(uint32_t pbm, int enable);
int bcm56xx_unused_ports_disable(int disable);
uint32_t esw_unused_ports(uint32_t product, uint32_t chassis);
void bcm56xx_intr(void *arg);
void bcm56xx_periodic_pass(void);
int bcm56xx_ioctl_body(struct esw_softc *sc, unsigned long cmd, void *data, int fflag);
int bcm56xx_open_body(struct esw_softc *sc);
int bcm56xx_close_body(struct esw_softc *sc);
int esw_product_supported(uint32_t product);
// PCI configuration access of the core (the PCI glue in the kernel).
uint32_t esw_pci_cfg_read(int offset);
void esw_pci_cfg_write(int offset, uint32_t value);
void bcm56xx_late_attach(void);
int esw_sysctl_unused(int value);
int esw_sysctl_mfg_diag(int value);
int esw_sysctl_filter_enable_get(int *value);

#ifdef __cplusplus
}
// Records are exchanged with user space, so size and offsets are fixed: 6 + 2 + 4 + 4 + 4 = 20
// bytes. Only C++ sources evaluate these checks; a layout change also has to be matched by the
// programs that exchange the records.
static_assert(sizeof(struct esw_filter_rec) == 20);
static_assert(__builtin_offsetof(struct esw_filter_rec, percentage_bw) == 6);
static_assert(__builtin_offsetof(struct esw_filter_rec, meter_index) == 8);
static_assert(__builtin_offsetof(struct esw_filter_rec, psd_id) == 12);
static_assert(__builtin_offsetof(struct esw_filter_rec, position) == 16);
#endif
