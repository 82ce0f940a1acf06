/*
 * Describes each routing-engine board as one constant record of data and function pointers, so
 * that shared code can call through this_re without knowing the model. Boards lacking a feature
 * can use the unsupported_ functions, which fit the same slots. Results that outlive a hook call
 * go into shared globals, such as the reboot reason and the current boot device name. The record's
 * layout is fixed at 252 bytes and checked when compiling.
 */
#pragma once
// Routing-engine model records: one constant record per supported board,
// and the running model `this_re` chosen at early start-up.

#include "sys/types.h"

struct qvt_smb_bus;

// One bootable device, tying its display name to its bit in the boot mask, its next-boot number
// and its disk.
struct vemor_bootdev {
	const char *name;
	uint32_t mask;
	int32_t bootnum;
	uint32_t disk;   // 1-4 ad0-ad3, 5-6 da0-da1, 0 none
};

// One row of a watchdog period table: the first row whose seconds exceed
// the time asked for gives the register code.
struct re_dog_period {
	// The comparison is strict, so a time equal to this value moves on to a later row. Rows must
	// therefore run from short to long.
	int seconds;
	uint8_t code;
};

// One row of a model's Intel 8255x PCI location map: the controller at
// bus/slot/function becomes fxp<unit>; key 255 ends the map.
struct re_pci_loc {
	// Because 255 ends the map, no real row may use it as its key.
	uint32_t key;
	uint8_t present;
	uint8_t bus, slot, function;
	uint8_t unit;
	uint8_t pad[3];
};
// Four bytes of key, five single-byte fields and three of padding make 12. The padding is spelled
// out so that the layout can be seen here.
static_assert(sizeof(struct re_pci_loc) == 12);
#define RE_PCI_LOC_END 255u

// The size check below holds only with 4-byte pointers. Fields keep their place, so a new one
// should take its room from re_spare.
struct re_info_t {
	uint32_t re_flags;
	const void *ad_remap;
	uint8_t default_bootdevs;
	uint8_t bootunit_bit[15];
	uint32_t ad_boot_unit[4];
	uint16_t model_id;
	uint16_t smb_param;
	const char *re_model_name;
	void (*init_re_serialid)(void);
	int (*scb_restart)(void);
	void (*set_reboot_reason)(void);
	void (*set_bootdevs)(int mask);
	int (*get_bootdevs)(void);
	void (*set_nextboot)(int bootnum);
	int (*get_nextboot)(void);
	int (*set_boot_success)(int flag);
	// Returns the boot number and stores the device mask through the pointer; the unsupported
	// default returns 255 and stores nothing.
	int (*determine_currbootdev)(int *mask);
	void (*dog_drvinit)(void);
	int (*panic_on_wdog_timeout)(int *flag);
	void (*gpio_init)(void);
	// The second argument holds an older mapping to be released, or 0 for none.
	int (*mmopen)(vm_offset_t *mapping, vm_offset_t *previous);
	int (*mmclose)(vm_offset_t *mapping);
	int (*mmconfig)(const uint8_t *jedec_id);
	void (*enable_fpga_int15)(int *arg, int on);
	// Takes 1 or 2 on the boards in re_hooks.cc that implement it; the set_reboot_reason hook
	// translates the note at the next start.
	void (*write_cmos_reboot_reason)(int reason);
	int (*set_group)(int group);
	int (*smb_error_recovery)(const struct qvt_smb_bus *bus, int cmd, int len, uint8_t *data,
				  int is_read);
	const void *fxp_map;
	const void *bcm_map;
	const void *em_map;
	// Fills places 3 and 4, so the six map pointers follow the RE_MAC_ numbers: fxp 0, bcm 1, em 2
	// and ix 5.
	const void *map_spare[2];
	const void *ix_map;
	void (*set_etherinfo)(int loc, int type, int cplane, int dual);
	const void *at24c32_regs_force;
	const void *at24c32_io_primitives;
	const struct vemor_bootdev *w52_bootdevs;
	uint32_t flash_base, flash_mask;
	uint32_t flash2_base, flash2_mask;
	// A single byte ahead of a pointer, so three bytes of alignment follow it and count towards
	// the 252.
	uint8_t max_boot_disks;
	int (*tcc_get)(void);
	void (*tcc_set)(int on);
	int (*ext_mem_test_get)(void);
	void (*ext_mem_test_set)(int on);
	void (*misc_properties)(void);
	uint8_t pccard_quirk;
	uint8_t da_quirk;
	uint32_t apic_quirk;
	void (*usb_led)(int op);
	uint32_t storage_flags;
	int (*ata_remap)(int flags, int unit);
	const struct re_pci_loc *fxp_pci_map;   // none: units follow attach order
	// The fields before this end at byte 228, and six words of 4 bytes bring the total to 252.
	// Adding one 4-byte field means cutting this to five.
	uint32_t re_spare[6];   // keeps the record at its 252 bytes
};
// Stops the build if a change to the fields moves the size.
static_assert(sizeof(struct re_info_t) == 252);

// Bits of re_flags this kernel's drivers read.
#define RE_F_MEMTEST 0x00000008u    // bit 3: extended memory test
#define RE_F_TCC 0x00000010u        // bit 4: thermal-control circuit
// Without this bit the machdep.hosttemp handler reports 0 and leaves the sensor ports alone.
#define RE_F_HOSTTEMP 0x00000020u   // bit 5: host temperature sensor
#define RE_F_NEXTBOOT_CUR 0x00000040u
#define RE_F_ATA_MODES 0x00020000u  // bit 17
#define RE_F_INTERNAL_MAC 0x00200000u  // bit 21: internal Ethernet takes formed addresses
#define RE_F_UHCI 0x00800000u       // bit 23

// Routing-engine types.
enum {
	// The numbers are given explicitly and have gaps. Some code compares against the bare number,
	// as em_dual does with 4 for RE_TYPE_40, so they must not be renumbered.
	RE_TYPE_TAMSI = 0, RE_TYPE_10 = 1, RE_TYPE_20 = 2, RE_TYPE_30 = 3, RE_TYPE_40 = 4,
	RE_TYPE_50 = 5, RE_TYPE_50PLUS = 10, RE_TYPE_2000 = 11, RE_TYPE_1000 = 12,
	RE_TYPE_2000_4 = 15, RE_TYPE_1300_4 = 16, RE_TYPE_XULHS21 = 19, RE_TYPE_QZP_LCC = 20,
	RE_TYPE_QZP_SFC = 21, RE_TYPE_Q7 = 22, RE_TYPE_Q7_4 = 23, RE_TYPE_Q7_4C = 24,
	RE_TYPE_QZP_LCC_16G = 129, RE_TYPE_VOSTRA = 130,
};

// C linkage covers the data as well as the functions, so definitions need the same linkage to
// match.
__BEGIN_DECLS
extern const struct re_info_t *this_re;
extern const struct re_info_t tamsi_data, re_10_data, re_20_data, re_30_data, re_40_data,
    re_50_data, re_50plus_data, re_2000_data, re_1000_data, re_2000_4_data, re_1300_4_data,
    re_xulhs21_data, re_qzp_lcc_data, re_qzp_sfc_data, re_q7_data, re_q7_4_data,
    re_q7_4c_data, re_qzp_lcc_16g_data, re_vostra_data;
extern const struct vemor_bootdev vemor_bootdevs_standard[], vemor_bootdevs_w52[],
    vemor_bootdevs_re4[], vemor_bootdevs_re4_w52[], vemor_bootdevs_re_2000[],
    vemor_bootdevs_re_vostra[], vemor_bootdevs_xulhs21[], vemor_bootdevs_qzp[],
    vemor_bootdevs_re_q7[];
extern const struct vemor_bootdev *vemor_bootdevs;
extern int qvt_re_xul_blade;
// Set by the set_reboot_reason hooks. On boards with the two low reason bits, 0x80 is a disk
// failure and 0x100 a debugger reset.
extern int qvt_reboot_reason;
// While nonzero, re_10_set_boot_success writes nothing, unless it is called with flag 2, which
// clears this.
extern int re_10_altroot;    // the alternate root is in use
extern char re_model[64], re_name[64];
extern char re_biosversion[64], re_biosdate[64], re_biosid[64];
// Empty when there is no id or no reader; holds "CRC Failed" once ten reads on re_20 have failed.
extern char re_serialid_str[32];
extern char currbootdev[64];

// Detection and selection.
void platform_early_bootinit(void);
void wqz_set_this_re(int type);
const struct re_info_t *qvt_get_re_info(void);
void select_re_name(int id);
void qvt_set_re_name(const char *name);
void emerson_get_bios_version(void);
int re_q7_num_cores(void);
int find_mm_type(void);
// The display-name table.
struct re_model_name_row {
	uint16_t id;
	const char *name;
};
extern const struct re_model_name_row re_model_names[];
// The name table's size is not visible through its declaration, so loops over it need this count.
extern const size_t re_model_names_count;

// CMOS.
u_char qvtre_cmos_in(int reg, int index_port, int data_port);
// The value must already be shifted under the mask. Kind is RE_CMOS_CKSUM or RE_CMOS_NOCKSUM;
// plain fields go through re_cmos_out instead.
void qvtre_cmos_out(int reg, int mask, int value, int index_port, int data_port, int kind);
u_char re_cmos_in(int reg);
void re_cmos_out(int reg, int mask, int value);

// Watchdog.
extern void (*dogreset)(int);
extern int lastdogtime;
extern int stime;
extern int induce_watchdog_timeout;
void soft_dogreset(int t);
void no_dogreset(int t);
void qvt_dog_drvinit(void);
int panic_on_watchdog_timeout(void);
// Turns a time into a register code using the first row of the table with a longer period.
uint8_t re_dog_code(const struct re_dog_period *table, int t);
extern const struct re_dog_period re_10_dog_periods[], re_20_dog_periods[],
    re_30_dog_periods[], kontron_dog_periods[], kontron524_dog_periods[];

// Watchdog hooks of the records.
void tamsi_dog_drvinit(void);
void re_10_dog_drvinit(void);
void re_20_dog_drvinit(void);
void re_30_dog_drvinit(void);
void kontron_dog_drvinit(void);
void kontron_spi_dog_drvinit(void);
void re_xulhs21_dog_drvinit(void);
int re_20_panic_on_wdog_timeout(int *flag);
int re_50_panic_on_wdog_timeout(int *flag);
int re_30_panic_on_wdog_timeout(int *flag);
int re_qzp_panic_on_wdog_timeout(int *flag);
int kontron_panic_on_wdog_timeout(int *flag);
int re_xulhs21_panic_on_wdog_timeout(int *flag);
// The blade's management controller, filled once its driver runs.
struct ipmi_wdog_ops {
	// To be checked before the calls below are used, since the structure is filled only once the
	// driver runs.
	int ready;   // the driver finished starting
	int (*set_timer)(uint8_t use, uint8_t actions, uint8_t pretimeout, uint16_t count);
	int (*reset_timer)(void);
	int (*get_msg_flags)(uint8_t *flags);
};
extern struct ipmi_wdog_ops *re_ipmi_wdog;

// Flash.
int qvtre_mmopen(vm_offset_t *mapping, vm_offset_t *previous);
int qvtre_mmclose(vm_offset_t *mapping);
int re_qzp_mmopen(vm_offset_t *mapping, vm_offset_t *previous);
int re_qzp_mmclose(vm_offset_t *mapping);
int qvtre_spi_mmopen(vm_offset_t *mapping, vm_offset_t *previous);
int qvtre_spi_mmclose(vm_offset_t *mapping);
int qvtre_spi_mmconfig(const uint8_t *jedec_id);
int re_30_mmopen(vm_offset_t *mapping, vm_offset_t *previous);
int re_30_mmclose(vm_offset_t *mapping);
struct spi_flashchip {
	uint8_t vendor;
	uint16_t device;
	uint8_t opcodes[8];
	uint16_t optype;
	uint8_t prefix[2];
};
// The bound is part of the declaration, so users can take the element count with sizeof; it must
// change together with the table.
extern const struct spi_flashchip spi_flashchips[5];
extern const struct spi_flashchip *spi_flash_device;
extern vm_offset_t spibar;

// The unsupported defaults.
void unsupported_init_re_serialid(void);
int unsupported_scb_restart(void);
void unsupported_set_reboot_reason(void);
void unsupported_set_bootdevs(int mask);
int unsupported_get_bootdevs(void);
void unsupported_set_nextboot(int bootnum);
// Returns 255, not 0, because 0 could be taken for a real boot number.
int unsupported_get_nextboot(void);
int unsupported_set_boot_success(int flag);
int unsupported_determine_currbootdev(int *mask);
int unsupported_panic_on_wdog_timeout(int *flag);
void unsupported_gpio_init(void);
// Still releases the previous mapping and zeroes it, but stores nothing through mapping.
int unsupported_mmopen(vm_offset_t *mapping, vm_offset_t *previous);
int unsupported_mmclose(vm_offset_t *mapping);
int unsupported_mmconfig(const uint8_t *jedec_id);
void unsupported_enable_fpga_int15(int *arg, int on);
void unsupported_write_cmos_reboot_reason(int reason);
int unsupported_set_group(int group);
int unsupported_smb_error_recovery(const struct qvt_smb_bus *bus, int cmd, int len,
				   uint8_t *data, int is_read);
void unsupported_set_etherinfo(int loc, int type, int cplane, int dual);
int unsupported_tcc_get(void);
void unsupported_tcc_set(int on);
int unsupported_ext_mem_test_get(void);
void unsupported_ext_mem_test_set(int on);
void unsupported_usb_led(int op);
// Returns -1, meaning that the unit is not remapped.
int unsupported_ata_remap(int flags, int unit);
__END_DECLS
