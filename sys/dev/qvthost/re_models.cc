// The model records: one constant record per supported board, the boot-
// device tables and the model display names.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_hooks.h"


extern "C" {

// Builds the constant board records at compile time, along with the boot-device tables and display
// names that belong to them. Each builder starts from re_base, which fills the hooks with refusing
// stubs. It then lets re_layout_set place the boot units, and last overwrites the hooks and maps
// its board supports. Later assignments win, so that order matters. The masks in the boot-device
// tables and the bit numbers in re_layout_set describe the same bits and have to be changed
// together.
#define BOOTDEV_END {nullptr, 0, -1, 0}
// The second value of a row is its bit in the boot-device mask; here 0x8, 0x4, 0x2 and 0x1 add up
// to the 0x0f that re_layout_set uses as default. The end row has a null name and a third value of
// -1, since 0 is already taken by the lan row.
const struct vemor_bootdev vemor_bootdevs_standard[] = {
	{"pcmcia-flash", 0x8, 3, 0}, {"compact-flash", 0x4, 2, 1}, {"disk", 0x2, 1, 2},
	{"lan", 0x1, 0, 0}, BOOTDEV_END};
const struct vemor_bootdev vemor_bootdevs_w52[] = {
	{"floppy", 0x8, 3, 0}, {"compact-flash", 0x4, 2, 1}, {"disk", 0x2, 1, 3},
	{"lan", 0x1, 0, 0}, BOOTDEV_END};
// Five devices instead of four, so the masks add up to 0x1f, the default re_layout_set gives
// L_RE4.
const struct vemor_bootdev vemor_bootdevs_re4[] = {
	{"pcmcia-flash", 0x10, 4, 0}, {"pcmcia-flash-1", 0x8, 3, 0}, {"compact-flash", 0x4, 2, 1},
	{"disk", 0x2, 1, 2}, {"lan", 0x1, 0, 0}, BOOTDEV_END};
// Same rows as vemor_bootdevs_w52. Bit 0x8 is the floppy here but pcmcia-flash-1 in
// vemor_bootdevs_re4, so a mask means something only together with its table.
const struct vemor_bootdev vemor_bootdevs_re4_w52[] = {
	{"floppy", 0x8, 3, 0}, {"compact-flash", 0x4, 2, 1}, {"disk", 0x2, 1, 3},
	{"lan", 0x1, 0, 0}, BOOTDEV_END};
const struct vemor_bootdev vemor_bootdevs_re_2000[] = {
	{"usb", 0x8, 3, 0}, {"compact-flash", 0x4, 2, 1}, {"disk", 0x2, 1, 3},
	{"lan", 0x1, 0, 0}, BOOTDEV_END};
// Mask 0x2 belongs to no device here, which is why the L_VOSTRA default is 0x1d (0x10 + 0x8 + 0x4
// + 0x1) and not 0x1f.
const struct vemor_bootdev vemor_bootdevs_re_vostra[] = {
	{"usb", 0x10, 4, 0}, {"compact-flash", 0x8, 3, 1}, {"disk1", 0x4, 2, 3},
	{"lan", 0x1, 0, 0}, {nullptr, 0, 0, 0}, BOOTDEV_END};
const struct vemor_bootdev vemor_bootdevs_xulhs21[] = {
	{"usb", 0x8, 3, 0}, {"compact-flash", 0x4, 2, 0}, {"disk", 0x2, 1, 0},
	{"lan", 0x1, 0, 0}, BOOTDEV_END};
// The third value runs from 5 down to 1 here, so it can't be taken for the bit number of the mask:
// usb has 5 but mask 0x10, which is bit 4.
const struct vemor_bootdev vemor_bootdevs_qzp[] = {
	{"usb", 0x10, 5, 0}, {"compact-flash", 0x8, 4, 1}, {"disk1", 0x4, 3, 2},
	{"disk2", 0x2, 2, 3}, {"lan", 0x1, 1, 0}, BOOTDEV_END};
// Names and masks are those of vemor_bootdevs_qzp; only the third and fourth values differ.
const struct vemor_bootdev vemor_bootdevs_re_q7[] = {
	{"usb", 0x10, 4, 0}, {"compact-flash", 0x8, 3, 1}, {"disk1", 0x4, 2, 3},
	{"disk2", 0x2, 1, 0}, {"lan", 0x1, 0, 0}, BOOTDEV_END};

// The board GPIO drivers' inits, named by the Kontron and Emerson records
// (weak: programs built without those drivers keep a null hook).
void gpio_kontron_init(void) __attribute__((weak));
void gpio_kontron_q7_init(void) __attribute__((weak));
void gpio_emerson_init(void) __attribute__((weak));

// A record with every hook at its unsupported default.
static constexpr struct re_info_t re_base(uint16_t id, const char *maker, uint32_t flags)
{
	// Value-initialization leaves null whatever is not set below, such as dog_drvinit,
	// w52_bootdevs, ad_remap and the MAC maps. The watchdog init has no stub, so each builder has
	// to supply its own.
	struct re_info_t r = {};
	r.re_flags = flags;
	r.model_id = id;
	r.smb_param = 1;
	r.re_model_name = maker;
	// Stubs rather than null pointers: a call through the record for something the board lacks
	// still lands in a function.
	r.init_re_serialid = unsupported_init_re_serialid;
	r.scb_restart = unsupported_scb_restart;
	r.set_reboot_reason = unsupported_set_reboot_reason;
	r.set_bootdevs = unsupported_set_bootdevs;
	r.get_bootdevs = unsupported_get_bootdevs;
	r.set_nextboot = unsupported_set_nextboot;
	r.get_nextboot = unsupported_get_nextboot;
	r.set_boot_success = unsupported_set_boot_success;
	r.determine_currbootdev = unsupported_determine_currbootdev;
	r.panic_on_wdog_timeout = unsupported_panic_on_wdog_timeout;
	r.gpio_init = unsupported_gpio_init;
	r.mmopen = unsupported_mmopen;
	r.mmclose = unsupported_mmclose;
	r.mmconfig = unsupported_mmconfig;
	r.enable_fpga_int15 = unsupported_enable_fpga_int15;
	r.write_cmos_reboot_reason = unsupported_write_cmos_reboot_reason;
	r.set_group = unsupported_set_group;
	r.smb_error_recovery = unsupported_smb_error_recovery;
	r.set_etherinfo = unsupported_set_etherinfo;
	// A window of 512 KB that ends at the top of the 32-bit address space: 0xfff80000 + 0x7ffff =
	// 0xffffffff. Boards with a larger part call flash_1m afterwards.
	r.flash_base = 0xfff80000u;
	r.flash_mask = 0x7ffffu;
	r.max_boot_disks = 1;
	r.tcc_get = unsupported_tcc_get;
	r.tcc_set = unsupported_tcc_set;
	r.ext_mem_test_get = unsupported_ext_mem_test_get;
	r.ext_mem_test_set = unsupported_ext_mem_test_set;
	r.usb_led = unsupported_usb_led;
	r.ata_remap = unsupported_ata_remap;
	return r;
}

// The unsigned 1 keeps a shift into bit 31 well defined.
#define F(b) (1u << (b))
#define RE_COMMON (F(6) | F(17) | F(20))

// Where the boot units sit in the boot-device mask, and the boot units of
// ad0 to ad3 (13: none), for a board's boot-device table.
enum re_layout { L_STANDARD, L_RE4, L_RE2000, L_XULHS21, L_QZP, L_Q7, L_VOSTRA };

// Call it after re_base, whose max_boot_disks it may raise, and before any override of a field it
// sets. Two mappings are filled: bootunit_bit leads from a boot unit to its mask bit, ad_boot_unit
// from a drive number to its boot unit. Under L_STANDARD, ad0 is unit 6, unit 6 is bit 2, and bit
// 2 is mask 0x4, the compact-flash row.
static constexpr void re_layout_set(struct re_info_t &r, enum re_layout l)
{
	// 0xff stands for "no bit", because 0 is a real bit number, that of the lan row's mask 0x1.
	for (auto &b : r.bootunit_bit)
		b = 0xff;
	uint32_t ad[4] = {6, 10, 13, 13};
	r.bootunit_bit[6] = 2;
	r.bootunit_bit[10] = 1;
	r.default_bootdevs = l == L_RE4 ? 0x1f : 0x0f;
	if (l == L_STANDARD)
		r.w52_bootdevs = vemor_bootdevs_w52;
	else if (l == L_RE4)
		r.w52_bootdevs = vemor_bootdevs_re4_w52;
	// The disk is found as ad2 instead of ad1. It keeps unit 10 and so bit 1; only the drive
	// number moves.
	if (l == L_RE2000)
		ad[1] = 13, ad[2] = 10;
	// No drive has a boot unit in this layout, though units 6 and 10 keep their mask bits.
	if (l == L_XULHS21)
		ad[0] = ad[1] = 13;
	// With usb at 0x10, compact-flash moves up to 0x8, so unit 6 gets bit 3. The disks are units
	// 11 and 12 in place of 10: unit 11 has bit 2 (0x4, disk1) and unit 12 has bit 1 (0x2, disk2).
	if (l == L_QZP || l == L_Q7 || l == L_VOSTRA) {
		r.bootunit_bit[6] = 3;
		// Takes back the bit given to unit 10 above; otherwise it would share bit 1 with unit 12.
		r.bootunit_bit[10] = 0xff;
		r.bootunit_bit[11] = 2;
		r.bootunit_bit[12] = l == L_VOSTRA ? 0xff : 1;
		r.default_bootdevs = l == L_VOSTRA ? 0x1d : 0x1f;
		r.max_boot_disks = l == L_VOSTRA ? 1 : 2;
		// On L_QZP the drives ad0 to ad2 are units 6, 11 and 12; on the other two layouts ad1 has
		// none and ad2 is unit 11.
		ad[1] = l == L_QZP ? 11 : 13;
		ad[2] = l == L_QZP ? 12 : 11;
	}
	for (int i = 0; i < 4; i++)
		r.ad_boot_unit[i] = ad[i];
}

// Pastes the family prefix onto six function names, so a family has to define all six. The
// do-while wrapper makes it one statement, which the unbraced if/else chain in re_kontron depends
// on.
#define RE_BOOT_HOOKS_SET(r, fam)                                                          \
	do {                                                                               \
		(r).set_bootdevs = fam##_set_bootdevs;                                     \
		(r).get_bootdevs = fam##_get_bootdevs;                                     \
		(r).set_nextboot = fam##_set_nextboot;                                     \
		(r).get_nextboot = fam##_get_nextboot;                                     \
		(r).set_boot_success = fam##_set_boot_success;                             \
		(r).determine_currbootdev = fam##_determine_currbootdev;                   \
	} while (0)

// Doubles the window of re_base to 1 MB with the same upper end: 0xfff00000 + 0xfffff =
// 0xffffffff.
static constexpr void flash_1m(struct re_info_t &r)
{
	r.flash_base = 0xfff00000u;
	r.flash_mask = 0xfffffu;
}

static constexpr struct re_info_t re_tamsi(void)
{
	struct re_info_t r = re_base(362, "tamsi", F(17) | F(23));
	re_layout_set(r, L_STANDARD);
	// Has to follow re_layout_set, which has just stored 0x0f here.
	r.default_bootdevs = 0;
	r.dog_drvinit = tamsi_dog_drvinit;
	return r;
}

static constexpr struct re_info_t re_lqs7300(void)
{
	struct re_info_t r = re_base(363, "lqs7300", RE_COMMON | F(5));
	re_layout_set(r, L_STANDARD);
	// The only boot hook replaced on this board; the other five stay unsupported, hence no
	// RE_BOOT_HOOKS_SET.
	r.set_boot_success = re_10_set_boot_success;
	r.scb_restart = re_10_scb_restart;
	r.dog_drvinit = re_10_dog_drvinit;
	r.set_etherinfo = re_single_set_etherinfo;
	r.fxp_map = qvt_mac_map_re10;
	return r;
}

// re_20, re_50 and re_50plus: the "teknor" watchdog and boot fields.
static constexpr struct re_info_t re_teknor(uint16_t id, const char *maker, bool re50)
{
	struct re_info_t r = re_base(id, maker, RE_COMMON | F(23) | (re50 ? F(3) : 0));
	re_layout_set(r, L_STANDARD);
	RE_BOOT_HOOKS_SET(r, re_teknor);
	r.dog_drvinit = re_20_dog_drvinit;
	r.mmopen = qvtre_mmopen;
	r.mmclose = qvtre_mmclose;
	flash_1m(r);
	r.fxp_map = re50 ? qvt_mac_map_re10 : qvt_mac_map_re20;
	// Whatever one branch leaves out keeps its stub: the re_50 boards have no serial id or
	// scb_restart hook, and re_20 has no GPIO init or extended memory test.
	if (re50) {
		r.gpio_init = gpio_kontron_init; // the Kontron-built re_50 boards
		r.panic_on_wdog_timeout = re_50_panic_on_wdog_timeout;
		r.ext_mem_test_get = re_50_ext_mem_test_get;
		r.ext_mem_test_set = re_50_ext_mem_test_set;
		r.set_etherinfo = re_single_set_etherinfo;
	} else {
		r.init_re_serialid = re_20_init_re_serialid;
		r.scb_restart = re_20_scb_restart;
		r.panic_on_wdog_timeout = re_20_panic_on_wdog_timeout;
		r.set_etherinfo = re_20_set_etherinfo;
	}
	return r;
}

// re_30 and re_40, and the qzp boards: the "force" register block.
static constexpr struct re_info_t re_force(uint16_t id, const char *maker, uint32_t flags,
					   enum re_layout l)
{
	// Holds only what the re_30, re_40 and qzp records share. The boot hooks are left as stubs, so
	// each caller applies RE_BOOT_HOOKS_SET with its own family.
	struct re_info_t r = re_base(id, maker, flags);
	re_layout_set(r, l);
	r.scb_restart = re_30_scb_restart;
	r.dog_drvinit = re_30_dog_drvinit;
	r.panic_on_wdog_timeout = re_30_panic_on_wdog_timeout;
	r.set_reboot_reason = re_30_set_reboot_reason;
	return r;
}

static constexpr struct re_info_t re_30(void)
{
	struct re_info_t r = re_force(335, "force", RE_COMMON, L_STANDARD);
	RE_BOOT_HOOKS_SET(r, re_30);
	// Replaces the 1 from re_base; the other records keep that 1.
	r.smb_param = 3;
	r.enable_fpga_int15 = re_30_enable_fpga_int15;
	r.mmopen = re_30_mmopen;
	r.mmclose = re_30_mmclose;
	r.set_etherinfo = re_20_set_etherinfo;
	r.fxp_map = qvt_mac_map_re30_fxp;
	r.bcm_map = qvt_mac_map_re30_bcm;
	return r;
}

static constexpr struct re_info_t re_40(void)
{
	struct re_info_t r = re_force(374, "force", RE_COMMON | F(4), L_RE4);
	RE_BOOT_HOOKS_SET(r, re_40);
	r.enable_fpga_int15 = re_40_enable_fpga_int15;
	r.tcc_get = re_40_tcc_get;
	r.tcc_set = re_40_tcc_set;
	r.mmopen = qvtre_mmopen;
	r.mmclose = qvtre_mmclose;
	flash_1m(r);
	r.set_etherinfo = re_40_set_etherinfo;
	r.fxp_map = qvt_mac_map_re40_fxp;
	r.bcm_map = qvt_mac_map_re40_bcm;
	return r;
}

// The qzp boards' disk renumbering rows (16 bytes each, ended by a row
// whose first word is 0); the disk attach fills in its own rows.
static const uint32_t qzp_ad_remap[][4] = {{0, 0, 0, 0}};

static constexpr struct re_info_t re_qzp(uint16_t id, bool sfc)
{
	struct re_info_t r = re_force(id, "emerson", RE_COMMON | F(4) | F(23), L_QZP);
	RE_BOOT_HOOKS_SET(r, re_qzp);
	// A weak symbol that was not linked in puts null here in place of the stub, so this hook,
	// unlike the stubbed ones, needs a null test before a call.
	r.gpio_init = gpio_emerson_init;
	r.ad_remap = qzp_ad_remap;
	// This and the next line replace the re_30 versions that re_force put in; scb_restart and
	// dog_drvinit stay those of re_30.
	r.set_reboot_reason = re_qzp_set_reboot_reason;
	r.panic_on_wdog_timeout = re_qzp_panic_on_wdog_timeout;
	r.tcc_get = re_qzp_tcc_get;
	r.tcc_set = re_qzp_tcc_set;
	r.mmopen = re_qzp_mmopen;
	r.mmclose = re_qzp_mmclose;
	r.usb_led = re_qzp_usb_led;
	flash_1m(r);
	r.set_etherinfo = sfc ? re_qzp_sfc_set_etherinfo : re_qzp_lcc_set_etherinfo;
	// The two variants carry different MAC maps, and a map that is not set stays null: sfc has
	// only ix_map, the other form has bcm_map and em_map.
	if (sfc) {
		r.ix_map = qvt_mac_map_qzp_sfc_ix;
	} else {
		r.bcm_map = qvt_mac_map_qzp_lcc_bcm;
		r.em_map = qvt_mac_map_qzp_lcc_em;
	}
	return r;
}

// The "kontron" boards with the BIOS block; spi: the PCH flash
// controller, the 524-second watchdog row and the remapped ATA units.
static constexpr struct re_info_t re_kontron(uint16_t id, enum re_layout l, bool spi,
					     void (*etherinfo)(int, int, int, int),
					     const void *fxp_map = nullptr,
					     const void *bcm_map = nullptr)
{
	bool vostra = l == L_VOSTRA;
	struct re_info_t r = re_base(id, "kontron", RE_COMMON | F(4) | F(23) | (vostra ? 0 : F(3)));
	re_layout_set(r, l);
	r.gpio_init = l == L_Q7 ? gpio_kontron_q7_init : gpio_kontron_init;
	// The vostra test has to come first: that board is built with spi set too and would otherwise
	// get the re_q7 boot hooks.
	if (vostra)
		RE_BOOT_HOOKS_SET(r, re_vostra);
	else if (spi)
		RE_BOOT_HOOKS_SET(r, re_q7);
	else
		RE_BOOT_HOOKS_SET(r, re_kontron);
	r.set_reboot_reason = spi ? re_q7_set_reboot_reason : re_kontron_set_reboot_reason;
	r.write_cmos_reboot_reason = re_kontron_write_cmos_reboot_reason;
	r.dog_drvinit = spi ? kontron_spi_dog_drvinit : kontron_dog_drvinit;
	r.panic_on_wdog_timeout = kontron_panic_on_wdog_timeout;
	r.tcc_get = re_kontron_tcc_get;
	r.tcc_set = re_kontron_tcc_set;
	// The vostra record keeps the unsupported stubs for the extended memory test.
	if (!vostra) {
		r.ext_mem_test_get = re_kontron_ext_mem_test_get;
		r.ext_mem_test_set = re_kontron_ext_mem_test_set;
	}
	// Open and close have to come from the same family, so both lines choose by the same flag.
	r.mmopen = spi ? qvtre_spi_mmopen : qvtre_mmopen;
	r.mmclose = spi ? qvtre_spi_mmclose : qvtre_mmclose;
	if (spi) {
		r.mmconfig = qvtre_spi_mmconfig;
		r.ata_remap = re_vostra_ata_remap;
	}
	flash_1m(r);
	r.set_etherinfo = etherinfo;
	r.fxp_map = fxp_map;
	r.bcm_map = bcm_map;
	return r;
}

static constexpr struct re_info_t re_xulhs21(void)
{
	// Unlike RE_COMMON, these flags leave out F(20). The flash window, smb_param and the mmopen
	// and mmclose stubs stay as re_base sets them.
	struct re_info_t r = re_base(2376, "ibm", F(6) | F(17) | F(23));
	re_layout_set(r, L_XULHS21);
	RE_BOOT_HOOKS_SET(r, re_xulhs21);
	r.set_reboot_reason = re_xulhs21_set_reboot_reason;
	r.write_cmos_reboot_reason = re_xulhs21_write_cmos_reboot_reason;
	r.dog_drvinit = re_xulhs21_dog_drvinit;
	r.panic_on_wdog_timeout = re_xulhs21_panic_on_wdog_timeout;
	return r;
}

// constinit makes the build fail if a builder stops being a constant expression, so the records
// are complete before any constructor or early boot code runs.
constinit const struct re_info_t tamsi_data = re_tamsi();
constinit const struct re_info_t re_10_data = re_lqs7300();
constinit const struct re_info_t re_20_data = re_teknor(314, "teknor", false);
constinit const struct re_info_t re_30_data = re_30();
constinit const struct re_info_t re_40_data = re_40();
// This record and re_50plus_data differ only in model id; a change to the re50 branch of re_teknor
// reaches both.
constinit const struct re_info_t re_50_data = re_teknor(375, "kontron", true);
constinit const struct re_info_t re_50plus_data = re_teknor(427, "kontron", true);
// Identical to re_1000_data except for the model id.
constinit const struct re_info_t re_2000_data =
    re_kontron(474, L_RE2000, false, re_40_set_etherinfo, qvt_mac_map_re40_fxp,
	       qvt_mac_map_re40_bcm);
constinit const struct re_info_t re_1000_data =
    re_kontron(475, L_RE2000, false, re_40_set_etherinfo, qvt_mac_map_re40_fxp,
	       qvt_mac_map_re40_bcm);
constinit const struct re_info_t re_2000_4_data =
    re_kontron(484, L_RE2000, false, re_4core_set_etherinfo, qvt_mac_map_4core);
constinit const struct re_info_t re_1300_4_data =
    re_kontron(485, L_RE2000, false, re_4core_set_etherinfo, qvt_mac_map_4core);
constinit const struct re_info_t re_xulhs21_data = re_xulhs21();
constinit const struct re_info_t re_qzp_lcc_data = re_qzp(2396, false);
constinit const struct re_info_t re_qzp_sfc_data = re_qzp(2397, true);
constinit const struct re_info_t re_q7_data =
    re_kontron(2494, L_Q7, true, re_vostra_set_etherinfo, nullptr, qvt_mac_map_q7_bcm);
constinit const struct re_info_t re_q7_4_data = re_kontron(2495, L_Q7, true, re_q7_4_set_etherinfo);
// Type 24: the 4-core form of type 23's board, with its own model id.
constinit const struct re_info_t re_q7_4c_data =
    re_kontron(2496, L_Q7, true, re_q7_4_set_etherinfo);
// Same build as re_qzp_lcc_data with another model id.
constinit const struct re_info_t re_qzp_lcc_16g_data = re_qzp(2886, false);
constinit const struct re_info_t re_vostra_data =
    re_kontron(2875, L_VOSTRA, true, re_vostra_set_etherinfo, nullptr, qvt_mac_map_q7_bcm);

// One row for each model id used by the records above, so a new record needs a row too. The rows
// are not sorted by id (362, 363, 314), which rules out a binary search. The row with id 0 closes
// the table and holds the name for an unknown model.
const struct re_model_name_row re_model_names[] = {
	{362, "Tamsi"},
	{363, "RE-K10"},
	{314, "RE-K20"},
	{335, "RE-K30"},
	{374, "RE-K40"},
	{375, "RE-K50"},
	{427, "RE-K50+"},
	{474, "RE-K2000"},
	{475, "RE-K1000"},
	{484, "RE-K2000-4"},
	{485, "RE-K1300-4"},
	{2376, "RE-KHS21"},
	{2396, "RE-KLCC"},
	{2397, "RE-KSFC"},
	{2494, "RE-KQ7"},
	{2495, "RE-KQ7-4"},
	{2496, "RE-KQ7-4C"},
	{2886, "RE-KLCC-16G"},
	{2875, "RE-KV"},
	{0, "unknown"},
};
// Counts the closing "unknown" row as well: 19 models give 20.
const size_t re_model_names_count = sizeof re_model_names / sizeof re_model_names[0];

} // extern "C"
