// Newer switch chips: the device table, port counts and mapping, PHY-probe
// flags, product port bitmaps and configuration lists, the vendor-kit hook
// pointers, register-window access, the LED processor and the BCM56680
// clause-45 sequences. The units' start-up is besw_stats.cc, above this.

#include "dev/esw/besw.h"
#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {

// Describes each supported switch chip through tables keyed by PCI device id and product number,
// and holds the hook pointers that lead into the vendor kit. A device id turns into a table index,
// which finds the driver's own state, or into a kit unit number obtained from a hook; the two
// numbers are separate. Port work validates an index, maps it to a chip port and then calls a
// hook. Register-window access dereferences mapped memory directly, so offsets must be checked
// first. The BCM56680 clause-45 sequences return 0 without doing anything on other chips or on
// products without a 10-Gigabit PHY.
const struct bcm_device_row bcm_devices[BCM_NDEVICES + 1] = {
	{0xb305, "Broadcom BCM56305 GigE Switch", "bcm56305"},
	{0xb307, "Broadcom BCM56307 GigE Switch", "bcm56307"},
	{0xb006, "Broadcom BCM53300 GigE Switch", "bcm53300"},
	{0xb008, "Broadcom BCM53302 GigE Switch", "bcm53302"},
	{0xb214, "Broadcom BCM56214 GigE Switch", "bcm56214"},
	{0xc724, "Broadcom BCM53724 GigE Switch", "bcm53724"},
	{0xb821, "Broadcom BCM56821 GigE Switch", "bcm56821"},
	{0xb820, "Broadcom BCM56820 GigE Switch", "bcm56820"},
	{0xb334, "Broadcom BCM56334 GigE Switch", "bcm56334"},
	{0xb321, "Broadcom BCM56321 GigE Switch", "bcm56321"},
	{0xb680, "Broadcom BCM56680 GigE Switch", "bcm56680"},
	{0, nullptr, nullptr},
};

// Indexed by a chip's position in bcm_devices, as bcm_softc_of does, so reordering that table also
// changes which slot a chip uses.
struct bcm_drv_info_t bcm_drv_info[BCM_NDEVICES];
// Bit mask tested before optional messages. The starting value lacks 0x40000000, the bit
// bcm_esw_ports_enable_set looks for, so its messages are off by default.
uint32_t bcm_global_log_flag = 0x08200000;

// These hooks start out null because they have static storage. A null hook means the kit does not
// offer that operation, which is why helpers here test the pointer before calling through it.
int (*bcm_sdk_init_fptr)(uint32_t);
int (*bcm_sdk_clean_fptr)(int);
int (*bcm_sdk_driver_init_fptr)(int);
int (*bcm_sdk_generic_fptr)(int, uint32_t, void *);
int (*bcm_soc_cm_dev_handle_get_fptr)(uint32_t);
void (*bcm_product_pbmp_set_fptr)(uint32_t);
void (*bcm_product_pbmp_msb_set_fptr)(uint32_t);
uint32_t (*bcm_get_registers_fptr)(int, const char *, uint32_t, int);
int (*bcm_set_soc_registers_fptr)(int, void *);
int (*bcm_get_mii_registers_fptr)(int, int, uint32_t, uint16_t *);
int (*bcm_set_mii_registers_fptr)(int, int, uint32_t, uint16_t);
int (*bcm_get_mii_clause45_registers_fptr)(int, int, uint32_t, uint32_t *);
int (*bcm_set_mii_clause45_registers_fptr)(int, int, uint32_t, uint32_t *);
int (*bcm_get_phy_mii_registers_fptr)(int, int, uint32_t, uint32_t, uint32_t *);
int (*bcm_set_phy_mii_registers_fptr)(int, int, uint32_t, uint32_t, uint32_t);
int (*bcm_get_phy_transceiver_fptr)(int, int, int, uint32_t, uint32_t, uint32_t, uint32_t *);
int (*bcm_set_phy_transceiver_fptr)(int, int, int, uint32_t, uint32_t, uint32_t, uint32_t);
int (*bcm_mem_debug_set_fptr)(int, int);
int (*bcm_get_mem_table_fptr)(int, void *, uint32_t, uint32_t);
int (*bcm_port_loopback_set_fptr)(int, int, int);
int (*bcm_port_loopback_get_fptr)(int, int, int *);
int (*bcm_port_speed_set_fptr)(int, int, int);
int (*bcm_arl_add_fptr)(int, void *);
int (*bcm_arl_delete_fptr)(int, void *);
int (*bcm_port_set_steer_fptr)(int, int, int, int);
int (*bcm_alloc_buffer_fptr)(uint32_t, struct bcm_softc *);
int (*bcm_mac_stats_collect_fptr)(struct bcm_softc *, int);

} // extern "C"

namespace {

struct probed_row {
	uint32_t devid;
	int probed;
};
// Not const: bcm_update_phy_probed rewrites the flags at run time. Rows are found by device id, so
// their order does not matter.
probed_row bcm_phy_probed[BCM_NDEVICES] = {
	{0xb305, 1}, {0xb307, 0}, {0xb006, 1}, {0xb008, 1}, {0xb214, 1}, {0xc724, 1},
	{0xb821, 0}, {0xb820, 1}, {0xb334, 1}, {0xb321, 1}, {0xb680, 1},
};

// Chip ports of the BCM56680: the Gigabit part, then the 10-Gigabit part.
const int bcm_56680_portmap[28] = {2,  3,  4,  5,  6,  7,  18, 19, 14, 15, 16, 17, 26, 32,
				   33, 34, 35, 36, 45, 47, 27, 43, 44, 46, 28, 29, 30, 31};

// One product's port bitmap on a given chip. Product 0 ends each table, so 0 cannot be used as a
// real product number; high is passed on for the BCM56680 alone.
struct pbmp_row {
	uint32_t product;
	uint32_t pbm;
	uint32_t high;
};

const pbmp_row pbmp_b305[] = {{48, 0x3007, 0},     {33, 0x307f, 0},     {21, 0xffff, 0},
			      {34, 0xffff, 0},     {47, 0x307f, 0},     {45, 0xffffff, 0},
			      {46, 0xffffff, 0},   {0, 0, 0}};
const pbmp_row pbmp_b307[] = {{45, 0xcfccacc, 0}, {46, 0xcfccacc, 0}, {49, 0x40fffff, 0}, {0, 0, 0}};
const pbmp_row pbmp_b307_mode1[] = {{45, 0xcfc3533, 0}, {46, 0xcfccacc, 0}, {0, 0, 0}};
const pbmp_row pbmp_b006[] = {{45, 0xffffff, 0}, {46, 0xffffff, 0}, {0, 0, 0}};
const pbmp_row pbmp_b008[] = {{45, 0xcfccacc, 0}, {46, 0xcfccacc, 0}, {0, 0, 0}};
const pbmp_row pbmp_b821[] = {{49, 0x203f2, 0}, {0, 0, 0}};
const pbmp_row pbmp_b820[] = {{82, 0x1ffffffe, 0}, {85, 0x3fffffe, 0}, {90, 0x3fffffe, 0},
			      {82, 0x1ffffffe, 0}, {93, 0x1ffffffe, 0}, {0, 0, 0}};
const pbmp_row pbmp_b334[] = {{93, 0x3ffffffc, 0}, {0, 0, 0}};
const pbmp_row pbmp_b214[] = {{50, 0x7fffc8, 0}, {51, 0x7fffc8, 0}, {86, 0x7fffc8, 0}, {0, 0, 0}};
const pbmp_row pbmp_c724[] = {{50, 0x7fffc8, 0}, {51, 0x7fffc8, 0}, {86, 0x7fffc8, 0},
			      {7, 0x1ffffc0, 0},  {10, 0xffffc0, 0},  {8, 0xffffc0, 0},
			      {0, 0, 0}};
const pbmp_row pbmp_b680[] = {{48, 0x1400001c, 1}, {33, 0x140400fc, 1}, {21, 0x140fc0fc, 7},
			      {0, 0, 0}};

// Picks the bitmap table for a chip, or null for an id without one. The 0xb307 chip has two
// tables, chosen by qvt_re_mode: product 45 gets 0xcfc3533 in mode 1 and 0xcfccacc otherwise.
const pbmp_row *pbmp_table(uint32_t devid)
{
	switch (devid) {
	case 0xb305: return pbmp_b305;
	case 0xb307: return qvt_re_mode == 1 ? pbmp_b307_mode1 : pbmp_b307;
	case 0xb006: return pbmp_b006;
	case 0xb008: return pbmp_b008;
	case 0xb821: return pbmp_b821;
	case 0xb820: return pbmp_b820;
	case 0xb334:
	case 0xb321: return pbmp_b334;
	case 0xb214: return pbmp_b214;
	case 0xc724: return pbmp_c724;
	case 0xb680: return pbmp_b680;
	default: return nullptr;
	}
}

probed_row *probed_of(uint32_t devid)
{
	for (auto &r : bcm_phy_probed)
		if (r.devid == devid)
			return &r;
	return nullptr;
}

// Reads a clause-45 register of a chip port, changes bits, writes it back.
int c45_modify(int unit, int port, uint32_t dev, uint32_t reg, uint32_t clear, uint32_t set)
{
	if (bcm_get_mii_clause45_registers_fptr == nullptr ||
	    bcm_set_mii_clause45_registers_fptr == nullptr)
		return ENXIO;
	// The device number sits above the 16-bit register number, so device 1, register 0xc808
	// becomes address 0x1c808.
	uint32_t addr = dev << 16 | reg, v = 0;
	int rv = bcm_get_mii_clause45_registers_fptr(unit, port, addr, &v);
	if (rv != 0)
		return rv;
	// Clearing comes before setting, so a bit named in both masks ends up set, and a step with
	// both masks 0 writes back what it read.
	v = (v & ~clear) | set;
	return bcm_set_mii_clause45_registers_fptr(unit, port, addr, &v);
}

struct c45_step {
	uint32_t dev, reg, clear, set;
};

// Runs the steps in order and stops at the first failure. Steps already written stay in effect, as
// nothing is rolled back. The kit unit is looked up once, before the first register access.
int c45_run(uint32_t devid, int port, const c45_step *steps, int n)
{
	int unit = bcm_sdk_unit(devid);
	if (unit < 0)
		return ENXIO;
	for (int i = 0; i < n; i++) {
		int rv = c45_modify(unit, port, steps[i].dev, steps[i].reg, steps[i].clear,
				    steps[i].set);
		if (rv != 0)
			return rv;
	}
	return 0;
}

bool xge_device(uint32_t devid)
{
	return devid == 0xb680 && bcm_product_10g_phy(qvt_product_type);
}

} // namespace

extern "C" {

const struct bcm_device_row *bcm_find_device(uint32_t devid)
{
	for (const bcm_device_row *r = bcm_devices; r->devid != 0; r++)
		if (r->devid == devid)
			return r;
	return nullptr;
}

// Returns the position in bcm_devices, which also indexes bcm_drv_info, or -1 for an unknown id.
// This is not the kit's unit number; see bcm_sdk_unit for that.
int bcm_dev_get_index(uint32_t devid)
{
	for (int i = 0; bcm_devices[i].devid != 0; i++)
		if (bcm_devices[i].devid == devid)
			return i;
	return -1;
}

// Null has two causes: the id is unknown, or its slot has no softc recorded.
struct bcm_softc *bcm_softc_of(uint32_t devid)
{
	int u = bcm_dev_get_index(devid);
	return u < 0 ? nullptr : bcm_drv_info[u].sc;
}

// Asks the kit for its unit number. Without the hook the answer is -1, so callers treat any
// negative unit as unavailable.
int bcm_sdk_unit(uint32_t devid)
{
	if (bcm_soc_cm_dev_handle_get_fptr == nullptr)
		return -1;
	return bcm_soc_cm_dev_handle_get_fptr(devid);
}

// Gives the port count for one kind, with -1 for an unknown chip, an unknown kind or a kind the
// chip has no entry for. A count of 0 is distinct from -1, and bcm_validate_port relies on that
// difference.
int bcm_get_max_ports(uint32_t devid, int kind)
{
	int ge = -1, xe = -1;
	switch (devid) {
	case 0xb006: case 0xb305: case 0xb321: case 0xb334: ge = 24; break;
	case 0xb008: ge = 24, xe = 2; break;
	case 0xb214: case 0xc724: ge = 30, xe = 0; break;
	case 0xb307: case 0xb309: case 0xb680: ge = 24, xe = 4; break;
	case 0xb820: ge = 4, xe = 24; break;
	case 0xb821: xe = 20; break;
	default: break;
	}
	return kind == BCM_PORT_GE ? ge : kind == BCM_PORT_XE ? xe : -1;
}

int bcm_validate_port(uint32_t devid, int kind, int index)
{
	int ge = bcm_get_max_ports(devid, BCM_PORT_GE), xe = bcm_get_max_ports(devid, BCM_PORT_XE);
	if (index < 0)
		return -1;
	if (kind == BCM_PORT_GE)
		return index < ge ? index : -1;
	// 10-Gigabit ports may be numbered after the Gigabit ones, so the limit is the sum of both
	// counts. With 24 and 4 ports the index may run to 27; on 0xb821 the Gigabit count is -1 and
	// is taken as 0, leaving a limit of 20.
	if (kind == BCM_PORT_XE && xe >= 0)
		return index < (ge > 0 ? ge : 0) + xe ? index : -1;
	return -1;
}

// Maps a driver port index to a chip port. Chips other than the BCM56680 use the index unchanged
// and unchecked, so range checks belong in bcm_validate_port.
int bcm_port_p2d(uint32_t devid, int index, int kind)
{
	if (devid != 0xb680)
		return index;
	switch (kind) {
	case BCM_PORT_GE: return index >= 0 && index < 24 ? bcm_56680_portmap[index] : -1;
	case BCM_PORT_XE:
		// Two numberings are accepted for the 10-Gigabit ports: 0 to 3, and 24 to 27 as used in
		// the full map. Index 1 gives 28 + 1 = 29, and index 25 gives 29 from the map as well.
		if (index >= 0 && index < 4)
			return 28 + index;
		return index >= 24 && index < 28 ? bcm_56680_portmap[index] : -1;
	case BCM_PORT_RAW: return index >= 0 && index < 28 ? bcm_56680_portmap[index] : -1;
	default: return -1;
	}
}

// Turns a port index into a row within its kind's own area. On most chips 10-Gigabit index 24
// becomes row 0, and an index below 24 gives a negative row the caller must refuse. The 0xb820 and
// 0xb821 chips keep the index as it is.
int bcm_adjust_port_id(uint32_t devid, int kind, int index)
{
	if (kind == BCM_PORT_XE && devid != 0xb820 && devid != 0xb821)
		return index - 24;
	return index;
}

// The flags count for product 49 alone; other products report 1 regardless of the table. For
// product 49 an unknown device reports 0.
int bcm_validate_phy_probed(uint32_t devid)
{
	if (qvt_product_type != 49)
		return 1;
	probed_row *r = probed_of(devid);
	return r != nullptr ? r->probed : 0;
}

// Returns 0 without storing anything unless the product is 49, so a 0 answer does not prove the
// flag changed. An unknown device gives -26.
int bcm_update_phy_probed(uint32_t devid, int flag)
{
	if (qvt_product_type != 49)
		return 0;
	probed_row *r = probed_of(devid);
	if (r == nullptr)
		return -26;
	r->probed = flag;
	kern_log(LOG_INFO, "%s %d  Update phy probe done :: 0x%x, %d\n", "bcm_update_phy_probed",
		 __LINE__, devid, flag);
	return 0;
}

void bcm_product_set_pbmp(uint32_t devid)
{
	const pbmp_row *t = pbmp_table(devid);
	// A chip without a table, or a kit without the bitmap hook, is skipped silently; the caller
	// gets no sign of it.
	if (t == nullptr || bcm_product_pbmp_set_fptr == nullptr)
		return;
	for (; t->product != 0; t++) {
		if (t->product != qvt_product_type)
			continue;
		bcm_product_pbmp_set_fptr(t->pbm);
		// The second word travels through its own hook, after the low word. Product 48 on the
		// BCM56680 therefore passes 0x1400001c and then 1.
		if (devid == 0xb680 && bcm_product_pbmp_msb_set_fptr != nullptr)
			bcm_product_pbmp_msb_set_fptr(t->high);
	}
}

// Selects a configuration list by chip and product together. Null means that no list is defined
// for the pair.
const struct bcm_cfg_pair *bcm_product_get_config(uint32_t devid)
{
	uint32_t p = qvt_product_type;
	switch (devid) {
	case 0xb305:
		return p == 46 ? vcb_53300_cfg : p == 45 ? gscb_53300_cfg : nullptr;
	case 0xb307:
	case 0xb309:
		return p == 45 ? gscb_53302_cfg : p == 46 ? vcb_53302_cfg : p == 49 ? sfc_53302_cfg
									 : nullptr;
	case 0xb321: return p == 93 ? sfc_56321_cfg : nullptr;
	case 0xb334: return p == 93 ? sfc_56334_cfg : nullptr;
	case 0xb820:
		return p == 85 || p == 90 ? morelta_56820_cfg : p == 93 ? qwcb_56820_cfg : nullptr;
	case 0xb821: return p == 49 ? sfc_56821_cfg : nullptr;
	case 0xc724: return p == 7 || p == 8 || p == 10 ? gfpc_53724_cfg : nullptr;
	default: return nullptr;
	}
}

// Accepts an aligned offset whose whole 32-bit word lies inside the window. The offset < mem_size
// test must come before the subtraction, which would wrap otherwise. With a window of 0x2000
// bytes, 0x1ffc passes and 0x2000 does not.
int bcm_cmic_offset_ok(struct bcm_softc *sc, uint32_t offset)
{
	return sc != nullptr && (offset & 3) == 0 && offset < sc->mem_size &&
	       sc->mem_size - offset >= 4;
}

// Does no checking of its own; an offset from a request has to pass bcm_cmic_offset_ok first. The
// volatile access keeps the compiler from dropping or merging register reads.
uint32_t bcm_cmic_pci_getreg(struct bcm_softc *sc, uint32_t offset)
{
	return *reinterpret_cast<volatile uint32_t *>(sc->regs + offset);
}

void bcm_cmic_pci_setreg(struct bcm_softc *sc, uint32_t offset, uint32_t value)
{
	*reinterpret_cast<volatile uint32_t *>(sc->regs + offset) = value;
}

int bcm_cmic_read_reg(uint32_t devid, struct bcm_reg_rec *rec)
{
	if (rec == nullptr)
		return EINVAL;
	if (bcm_dev_get_index(devid) < 0) {
		printf("\n Invalid Device Id\n");
		return ENXIO;
	}
	if (bcm_sdk_generic_fptr == nullptr)
		return ENXIO;
	int unit = bcm_sdk_unit(devid);
	if (unit < 0)
		return ENXIO;
	return bcm_sdk_generic_fptr(unit, BCM_OP_REG_READ, rec);
}

int ledproc_load(struct bcm_softc *sc, const uint8_t *program, int length)
{
	// The program window holds 256 words.
	if (length < 0 || length > 256)
		return EINVAL;
	// Register 0x1000 holds 0 while the windows are rewritten and gets 1 after the last word.
	// Program bytes go one to a 32-bit word, and words past length are zeroed so that nothing of a
	// longer earlier program remains.
	bcm_cmic_pci_setreg(sc, 0x1000, 0);
	for (int i = 0; i < 256; i++)
		bcm_cmic_pci_setreg(sc, 0x1800 + 4 * (uint32_t)i, i < length ? program[i] : 0);
	// Clears the upper half of the data window that begins at 0x1c00: words 128 to 255. The lower
	// 128 words keep their contents.
	for (uint32_t off = 0x1e00; off <= 0x1ffc; off += 4)
		bcm_cmic_pci_setreg(sc, off, 0);
	bcm_cmic_pci_setreg(sc, 0x1000, 1);
	return 0;
}

int bcm_product_10g_phy(uint32_t p)
{
	return p == 21 || p == 33 || p == 48 || p == 88 || p == 89 || (p >= 120 && p <= 123);
}

int bcm_init_xge_port(uint32_t devid, int index)
{
	if (!xge_device(devid))
		return 0;
	static const c45_step steps[] = {
		{1, 0xc82b, 0, 0x400}, {1, 0xc808, 0, 0x60}, {1, 0xca23, 0, 0x400},
		{4, 0x8067, 0, 0x7fa4}, {4, 0x8067, 0, 0x7fa4}, {4, 0x8067, 0, 0x7fa4},
		{4, 0x8067, 0, 0x7fa4},
	};
	int port = bcm_port_p2d(0xb680, index, BCM_PORT_XE);
	if (port < 0)
		return EINVAL;
	// The count must match the number of rows in steps, since c45_run has no other way to find the
	// end.
	return c45_run(devid, port, steps, 7);
}

int bcm_set_sfp_tw_xfer_rate(uint32_t devid, int port, int speed)
{
	if (!xge_device(devid))
		return 0;
	c45_step s = {1, 0x8005, 0, speed == 10000 ? 0x100u : 0};
	return c45_run(devid, port, &s, 1);
}

int bcm_set_gpio_pins(uint32_t devid, int port, int value)
{
	if (!xge_device(devid))
		return 0;
	// 255 is a separate request and must be caught before the mask below, which would reduce it to
	// 3.
	if (value == 255) {
		static const c45_step on[] = {{1, 0xc80e, 0, 0x10}, {1, 0xc808, 0, 0x60}};
		return c45_run(devid, port, on, 2);
	}
	// Old bits are cleared before the new value is set. For value 2, register 0xc80e loses the
	// bits of 0x13 and then gains 0x2; for value 0 the last step sets nothing.
	const c45_step set[] = {{1, 0xc808, 0x70, 0}, {1, 0xc80e, 0x13, 0},
				{1, 0xc80e, 0, (uint32_t)value & 3}};
	return c45_run(devid, port, set, 3);
}

// Reports ports through printf and changes no hardware or driver state. Bit n of pbm stands for
// port n, and the result is 0 in each case.
int bcm_esw_ports_enable_set(uint32_t pbm, int enable)
{
	for (int port = 0; port < 32; port++)
		if ((pbm & 1u << port) && (bcm_global_log_flag & 0x40000000))
			printf("esw: port %d %s\n", port, enable ? "enabled" : "disabled");
	return 0;
}

} // extern "C"
