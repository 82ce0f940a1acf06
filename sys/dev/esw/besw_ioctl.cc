// The newer switch chips' node commands: most forward to the vendor kit,
// a few touch the chip (configuration space, register window, LED
// processor) or run the driver's own helpers (reset, port filter,
// counters, the BCM56680 clause-45 set-up). Hooks the kit has not
// installed answer ENXIO.

#include "dev/esw/besw.h"
#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
// Carries out ioctl commands for a newer switch chip. bcm_ioctl_body checks that the device is
// attached and finds its kit unit, then dispatch hands the record to a handler for its command
// group. Handlers validate and map port numbers before calling a kit hook or touching registers,
// and write results back into the same record. Kit failures generally become EINVAL. State that
// outlasts a call lives in the softc flags and port bitmap, in the PHY-probe flags, and in this
// two-entry array, which serves the whole driver rather than one device.
uint8_t bcm_diag_status[2];
}

namespace {

// The values follow the BSD ioctl layout: direction in the top bits, record size in bits 16 to 28,
// then group 0x6d and a number. C_LED, 0xc1206d28, thus carries 0x120 = 288 bytes. It shares
// number 0x28 with C_C45_RD, whose size is 12, so the full value must be compared. The 0x2000
// commands carry no record.
enum : unsigned long {
	C_STATS_CLEAR = 0xc0086d02,
	C_LB_SET = 0xc00c6d03,
	C_LB_GET = 0xc00c6d04,
	C_STATUS = 0xc0286d06,
	C_PCI_RD = 0xc0106d08,
	C_PCI_WR = 0xc0106d09,
	C_CMIC_RD = 0xc0106d0a,
	C_CMIC_WR = 0xc0106d0b,
	C_SOC_RD = 0xc0106d0c,
	C_SOC_WR = 0xc0106d0d,
	C_MII_WR = 0xc0106d0e,
	C_MII_RD = 0xc0106d0f,
	C_MEMDBG_ON = 0x20006d12,
	C_MEMDBG_OFF = 0x20006d13,
	C_RESET = 0x20006d14,
	C_STEER = 0xc0146d17,
	C_ENABLE = 0xc00c6d1b,
	C_MEM_TABLE = 0xc0786d20,
	C_PHY_REG = 0xc0106d21,
	C_COUNTERS = 0xc3c06d22,
	C_SOC_REG64 = 0xc0106d23,
	C_ARL_ADD = 0xc00c6d24,
	C_ARL_DEL = 0xc00c6d25,
	C_C45_RD = 0xc00c6d28,
	C_LED = 0xc1206d28,
	C_PHY_MII_RD = 0xc0106d29,
	C_PHY_MII_WR = 0xc0106d2a,
	C_PASS44 = 0xc0106d2c,
	C_PASS45 = 0xc0046d2d,
	C_C45_WR = 0xc00c6d2e,
	C_XCVR_RD = 0xc0186d2f,
	C_XCVR_WR = 0xc0186d30,
	C_FILTER = 0xc0046d31,
	C_PHY_PROBE = 0xc0046d32,
	C_PHY_UNPROBE = 0xc0046d33,
	C_PASS52 = 0xc0106d34,
	C_PASS53 = 0xc0206d35,
	C_PASS54 = 0xc0206d36,
	C_DIAG = 0xc0046d37,
	C_DIAG_CMD = 0xc1046d38,
	C_DIAG_LONG = 0xd0006d39,
	C_PASS58 = 0xc0286d3a,
	C_PASS59 = 0xc00c6d3b,
	C_PASS60 = 0xc00c6d3c,
	C_DRV_INIT = 0x20006d3d,
	C_SPEED = 0xc00c6d3e,
};

// Leads the records that name a port by kind and index; handlers cast a record to this type, so it
// has to stay the first member.
struct port_req { int32_t kind, index; };
struct mode_req { port_req p; int32_t mode; };
struct reg_req { uint32_t offset, unused, value, zero; };
struct mii_req { uint32_t port, reg; uint16_t value, pad; uint32_t pad2; };
struct steer_req { port_req p, peer; int32_t flag; };
struct enable_req { port_req p; uint8_t enable, pad[3]; };
struct reg64_req { uint32_t address, unused; uint64_t value; };
struct c45_req { uint32_t port, addr, value; };
struct phy_mii_req { uint32_t port, reg, value; uint16_t selector, pad; };
struct xcvr_req { int32_t kind, port; uint32_t p[3], value; };
// The meaning of len and data depends on sub: program length and bytes for 3, word index and value
// for 4. The kind and index fields are used by sub 7.
struct led_req {
	uint32_t sub, len;
	uint8_t data[256];
	uint8_t rest[16];
	int32_t kind, index;
};
struct speed_req { port_req p; int32_t speed; };
// These sizes are part of the command values, so a field change that alters one breaks callers.
// For example, C_STEER encodes 0x14, the 20 bytes of steer_req.
static_assert(sizeof(mode_req) == 12 && sizeof(reg_req) == 16 && sizeof(mii_req) == 16);
static_assert(sizeof(steer_req) == 20 && sizeof(enable_req) == 12 && sizeof(reg64_req) == 16);
static_assert(sizeof(c45_req) == 12 && sizeof(phy_mii_req) == 16 && sizeof(xcvr_req) == 24);
static_assert(sizeof(led_req) == 288 && __builtin_offsetof(led_req, kind) == 280);
static_assert(sizeof(speed_req) == 12);
// The counter record is 960 bytes: kind and index in the first 8, Gigabit counters from byte 8 and
// 10-Gigabit counters from byte 488. That leaves room for 480 / 8 = 60 and 472 / 8 = 59 counters,
// which the two assertions below enforce.
constexpr int COUNTERS_GE_AT = 8, COUNTERS_XE_AT = 488, COUNTERS_BYTES = 0x3c0;
static_assert(COUNTERS_XE_AT + BCM_5682X_COUNTERS * 8 == COUNTERS_BYTES);
static_assert(COUNTERS_GE_AT + BCM_GE_COUNTERS * 8 <= COUNTERS_XE_AT);

// A non-zero kit answer becomes EINVAL; a missing hook ENXIO.
int kit(int rv) { return rv != 0 ? EINVAL : 0; }

// Sends a record to the kit's general entry point. ENXIO tells a missing hook from EINVAL, a kit
// that refused; the kit's own code is lost.
int sdk(int unit, uint32_t op, void *rec)
{
	if (bcm_sdk_generic_fptr == nullptr)
		return ENXIO;
	return kit(bcm_sdk_generic_fptr(unit, op, rec));
}

// A (kind, index) port: validated, then the chip port for its kind or raw.
int chip_port(struct bcm_softc *sc, const port_req &p, bool raw)
{
	if (bcm_validate_port(sc->devid, p.kind, p.index) < 0)
		return -1;
	// The raw choice matters on the BCM56680 for 10-Gigabit indexes 0 to 3: index 0 maps to chip
	// port 28 by kind, but to 2 through the raw map. Index 24 gives 28 either way.
	return bcm_port_p2d(sc->devid, p.index, raw ? BCM_PORT_RAW : p.kind);
}

// A bare port number: identity, or the BCM56680's 28-entry map.
int raw_port(struct bcm_softc *sc, uint32_t port)
{
	// Larger values would turn negative in the cast to int, and chips with identity mapping would
	// hand them straight back.
	if (port > 0x7fffffff)
		return -1;
	return bcm_port_p2d(sc->devid, (int)port, BCM_PORT_RAW);
}

int cfg_cmd(struct bcm_softc *sc, unsigned long cmd, reg_req *r)
{
	if (cmd == C_PCI_RD || cmd == C_PCI_WR) {
		// Configuration space is addressed here as 256 bytes in aligned words, so the last
		// accepted offset is 252.
		if (r->offset > 255 || (r->offset & 3))
			return EINVAL;
		if (cmd == C_PCI_WR) {
			bcm_pci_cfg_write(sc, (int)r->offset, r->value);
			return 0;
		}
		r->value = bcm_pci_cfg_read(sc, (int)r->offset);
		r->zero = 0;
		return 0;
	}
	// The register accessors below dereference the offset unchecked, so this test guards both the
	// read and the write.
	if (!bcm_cmic_offset_ok(sc, r->offset))
		return EINVAL;
	if (cmd == C_CMIC_WR) {
		bcm_cmic_pci_setreg(sc, r->offset, r->value);
		return 0;
	}
	r->value = bcm_cmic_pci_getreg(sc, r->offset);
	r->zero = 0;
	return 0;
}

// Refreshes one port's counters and copies them into the record behind its kind and index. The
// bounds are settled before the collect hook runs, and the copy comes after it, so the record gets
// the values as the hook left them.
int counters(struct bcm_softc *sc, uint8_t *rec)
{
	auto *p = reinterpret_cast<port_req *>(rec);
	int n = bcm_mac_get_num_counters(sc->devid, p->kind);
	int idx = bcm_validate_port(sc->devid, p->kind, p->index);
	if (n < 0 || idx < 0)
		return EINVAL;
	uint64_t *area;
	int at;
	if (p->kind == BCM_PORT_GE) {
		area = sc->ge_stats, at = COUNTERS_GE_AT;
		// Port 0 of these chips has no counter block.
		if ((sc->devid == 0xb214 || sc->devid == 0xc724) && idx == 0)
			return EINVAL;
		// Row idx ends at (idx + 1) * n * 8 bytes. Were n 60, port 2 would need 3 * 60 * 8 = 1440
		// bytes of the area.
		if (area == nullptr || (uint32_t)(idx + 1) * (uint32_t)n * 8 > sc->ge_bytes)
			return EINVAL;
		area += (size_t)idx * (size_t)n;
	} else if (p->kind == BCM_PORT_XE) {
		// Index 24 becomes row 0 on most chips. An index of 0 to 23 passes validation but gives a
		// negative row, which is refused below.
		int row = bcm_adjust_port_id(sc->devid, BCM_PORT_XE, idx);
		area = sc->xe_stats, at = COUNTERS_XE_AT;
		// Rows past the 10-Gigabit area (the validated range is larger
		// than the area on some chips) are refused.
		if (area == nullptr || row < 0 || (uint32_t)(row + 1) * (uint32_t)n * 8 > sc->xe_bytes)
			return EINVAL;
		area += (size_t)row * (size_t)n;
	} else {
		return EINVAL;
	}
	if (bcm_set_mac_stats_collect(sc->devid, p->kind) != 0 || bcm_mac_stats_collect_fptr(sc, idx))
		return EINVAL;
	memcpy(rec + at, area, (size_t)n * 8);
	return 0;
}

// Runs one LED processor request selected by sub. Requests 0 to 4 finish by returning register
// 0x1004 in len; 5, 6 and 7 return earlier and leave len alone. Checking the highest offset once
// covers the fixed offsets used below.
int led(struct bcm_softc *sc, led_req *r)
{
	// The LED processor's registers end at 0x1ffc.
	if (!bcm_cmic_offset_ok(sc, 0x1ffc))
		return EINVAL;
	switch (r->sub) {
	case 0:
	case 1:
		bcm_cmic_pci_setreg(sc, 0x1000, r->sub);
		break;
	case 2:
		break;
	case 3:
		// ledproc_load refuses lengths above 256, the size of data, and also negative ones, which
		// is what a very large len becomes in the cast.
		if (ledproc_load(sc, r->data, (int)r->len) != 0)
			return EINVAL;
		break;
	case 4:
		// The data window holds 256 words.
		if (r->len > 255)
			return EINVAL;
		// len is a word index here, not a length: 10 writes the first data byte to 0x1c00 + 40 =
		// 0x1c28.
		bcm_cmic_pci_setreg(sc, 0x1c00 + 4 * r->len, r->data[0]);
		break;
	case 5:
	case 6: {
		// Reads back the program window for 5 or the data window for 6, keeping the low byte of
		// each word. The last read of the data window is at 0x1c00 + 0x3fc = 0x1ffc.
		uint32_t base = r->sub == 5 ? 0x1800 : 0x1c00;
		for (uint32_t i = 0; i < 256; i++)
			r->data[i] = (uint8_t)bcm_cmic_pci_getreg(sc, base + 4 * i);
		return 0;
	}
	case 7: {
		// Other chips and products report success without looking at the port.
		if (!bcm_product_10g_phy(qvt_product_type) || sc->devid != 0xb680)
			return 0;
		if (bcm_validate_port(sc->devid, r->kind, r->index) < 0) {
			printf("\n %s: bcm_validate_port failed\n", "bcm_ioctl");
			return EINVAL;
		}
		int c = bcm_port_p2d(sc->devid, r->index, BCM_PORT_RAW);
		if (c < 0) {
			printf("\n %s: bcm_port_p2d failed\n", "bcm_ioctl");
			return EINVAL;
		}
		// The chip port replaces the caller's index in the record, and stays there even when
		// setting the pins fails.
		r->index = c;
		if (bcm_set_gpio_pins(sc->devid, c, r->data[0]) != 0) {
			printf("\n %s: bcm_set_gpio_pins failed\n", "bcm_ioctl");
			return EINVAL;
		}
		return 0;
	}
	default:
		return EINVAL;
	}
	r->len = bcm_cmic_pci_getreg(sc, 0x1004);
	return 0;
}

// Keeps the probe flag in step with the kit. The flag is set after the kit has accepted the probe,
// so a failed probe can be tried again. Removing the mark makes no kit call. Products other than
// 49 always count as probed, so a probe request is refused there.
int phy_probe(struct bcm_softc *sc, int unit, void *rec, bool probe)
{
	int probed = bcm_validate_phy_probed(sc->devid);
	if (probe) {
		if (probed) {
			kern_log(LOG_INFO, "%s %d  Phy is already probed\n", "bcm_ioctl", __LINE__);
			return EINVAL;
		}
		int rv = sdk(unit, BCM_OP_PHY_PROBE, rec);
		if (rv != 0)
			return rv;
		bcm_update_phy_probed(sc->devid, 1);
		return 0;
	}
	if (!probed) {
		kern_log(LOG_INFO, "%s %d  Phy is not probed yet\n", "bcm_ioctl", __LINE__);
		return EINVAL;
	}
	bcm_update_phy_probed(sc->devid, 0);
	return 0;
}

// Entry 0 records that the kit's shell was started, entry 1 whether commands are accepted.
// Disabling clears entry 1 alone, so enabling again does not start the shell a second time. A
// failed start leaves both entries unchanged.
int diag(int unit, unsigned long cmd, void *rec)
{
	if (cmd == C_DIAG) {
		if (*static_cast<int32_t *>(rec) == 0) {
			bcm_diag_status[1] = 0;
			return 0;
		}
		if (!bcm_diag_status[0]) {
			int rv = sdk(unit, BCM_OP_DIAG_START, nullptr);
			if (rv != 0)
				return rv;
			bcm_diag_status[0] = 1;
		}
		bcm_diag_status[1] = 1;
		return 0;
	}
	if (!bcm_diag_status[1]) {
		kern_log(LOG_ERR, "%s %d  BCM diag shell not enabled :: %d\n", "bcm_ioctl", __LINE__,
			 unit);
		return EINVAL;
	}
	return sdk(unit, cmd == C_DIAG_CMD ? BCM_OP_DIAG_CMD : BCM_OP_DIAG_CMD_LONG, rec);
}

int drv_init(struct bcm_softc *sc, int unit)
{
	if (bcm_sdk_driver_init_fptr == nullptr)
		return ENXIO;
	if (bcm_sdk_driver_init_fptr(unit) != 0) {
		printf("\n bcm_sdk_driver_init failed");
		return EINVAL;
	}
	if (sc->devid != 0xb680 || !bcm_product_10g_phy(qvt_product_type))
		return 0;
	// Indexes 0 to 3 map to chip ports 28 to 31. The kit's driver set-up has to succeed first, and
	// the first port to fail ends the loop.
	for (int i = 0; i < 4; i++)
		if (bcm_init_xge_port(sc->devid, i) != 0) {
			printf("\n bcm_init_xge_port failed");
			return EINVAL;
		}
	return 0;
}

int speed(struct bcm_softc *sc, int unit, speed_req *r)
{
	int c = chip_port(sc, r->p, false);
	if (c < 0)
		return EINVAL;
	if (bcm_port_speed_set_fptr == nullptr)
		return ENXIO;
	// The caller sees the chip port in its record afterwards, even if the speed change is refused.
	r->p.index = c;
	if (bcm_port_speed_set_fptr(unit, c, r->speed) != 0) {
		printf("\n bcm_sdk_port_speed_set failed");
		return EINVAL;
	}
	// The transfer rate follows a successful speed change. If it fails the command reports EINVAL,
	// although the new port speed is already in place.
	if (sc->devid == 0xb680 && bcm_product_10g_phy(qvt_product_type) &&
	    bcm_set_sfp_tw_xfer_rate(sc->devid, c, r->speed) != 0) {
		printf("\n bcm_set_sfp_tw_xfer_rate failed");
		return EINVAL;
	}
	return 0;
}

// Commands on a (kind, index) port whose chip port replaces the index.
int port_cmd(struct bcm_softc *sc, int unit, unsigned long cmd, void *data)
{
	auto *p = static_cast<port_req *>(data);
	// Loopback commands use the raw map and pass the chip port as an argument, so the index in
	// their record stays as the caller gave it.
	bool raw = cmd == C_LB_SET || cmd == C_LB_GET;
	int c = chip_port(sc, *p, raw);
	if (c < 0)
		return EINVAL;
	switch (cmd) {
	case C_STATS_CLEAR:
		// The clear mark is kept under the driver's index, so it must be set before the next line
		// overwrites that index. For BCM56680 Gigabit index 0, entry 0 is marked and the kit is
		// given port 2. The mark stays if the kit call fails.
		if (p->index < BCM_MAX_PORTS)
			sc->port[p->index].clear_req = 1;
		p->index = c;
		return sdk(unit, BCM_OP_STATS_CLEAR, data);
	case C_LB_SET:
		if (bcm_port_loopback_set_fptr == nullptr)
			return ENXIO;
		// Only a negative answer counts as failure here, whereas the loopback read below treats
		// any non-zero answer as one.
		return bcm_port_loopback_set_fptr(unit, c, static_cast<mode_req *>(data)->mode) < 0
			       ? EINVAL
			       : 0;
	case C_LB_GET:
		if (bcm_port_loopback_get_fptr == nullptr)
			return ENXIO;
		return kit(bcm_port_loopback_get_fptr(unit, c, &static_cast<mode_req *>(data)->mode));
	case C_STATUS:
		p->index = c;
		return sdk(unit, BCM_OP_PORT_STATUS, data);
	default: { // C_ENABLE
		auto *e = static_cast<enable_req *>(data);
		p->index = c;
		int rv = sdk(unit, BCM_OP_PORT_ENABLE, data);
		// The bitmap changes after the kit agrees, so it does not record a refused request. Its
		// bits are chip ports; these reach 47 on the BCM56680, hence the 64-bit constant. An
		// enable byte other than 1 clears the bit.
		if (rv == 0 && c < BCM_MAX_PORTS) {
			if (e->enable == 1)
				sc->enabled_pbm |= 1ull << c;
			else
				sc->enabled_pbm &= ~(1ull << c);
		}
		return rv;
	}
	}
}

int steer(struct bcm_softc *sc, int unit, steer_req *r)
{
	// Both ports are validated and mapped before the hook is looked at, so a bad port gives EINVAL
	// even when the hook is missing.
	int a = chip_port(sc, r->p, true), b = chip_port(sc, r->peer, true);
	if (a < 0 || b < 0)
		return EINVAL;
	if (bcm_port_set_steer_fptr == nullptr)
		return ENXIO;
	return bcm_port_set_steer_fptr(unit, a, b, r->flag);
}

// Handles PHY register access by bare port number. There is no kind to validate, so raw_port alone
// decides whether a port is accepted. Reads place their result in the value field of the same
// record.
int mii_cmd(struct bcm_softc *sc, int unit, unsigned long cmd, void *data)
{
	switch (cmd) {
	case C_MII_WR:
	case C_MII_RD: {
		auto *r = static_cast<mii_req *>(data);
		int c = raw_port(sc, r->port);
		if (c < 0)
			return EINVAL;
		if (cmd == C_MII_WR)
			return bcm_set_mii_registers_fptr == nullptr
				       ? ENXIO
				       : kit(bcm_set_mii_registers_fptr(unit, c, r->reg, r->value));
		return bcm_get_mii_registers_fptr == nullptr
			       ? ENXIO
			       : kit(bcm_get_mii_registers_fptr(unit, c, r->reg, &r->value));
	}
	case C_C45_RD:
	case C_C45_WR: {
		auto *r = static_cast<c45_req *>(data);
		int c = raw_port(sc, r->port);
		if (c < 0)
			return EINVAL;
		// Read and write hooks share one signature, with the value passed by pointer, so a single
		// call serves both.
		auto fn = cmd == C_C45_RD ? bcm_get_mii_clause45_registers_fptr
					  : bcm_set_mii_clause45_registers_fptr;
		return fn == nullptr ? ENXIO : kit(fn(unit, c, r->addr, &r->value));
	}
	case C_PHY_MII_RD:
	case C_PHY_MII_WR: {
		auto *r = static_cast<phy_mii_req *>(data);
		int c = raw_port(sc, r->port);
		if (c < 0)
			return EINVAL;
		if (cmd == C_PHY_MII_RD)
			return bcm_get_phy_mii_registers_fptr == nullptr
				       ? ENXIO
				       : kit(bcm_get_phy_mii_registers_fptr(unit, c, r->selector, r->reg,
									   &r->value));
		// The record carries 32 bits but the hook gets the low 16: a value of 0x12345 is written
		// as 0x2345.
		return bcm_set_phy_mii_registers_fptr == nullptr
			       ? ENXIO
			       : kit(bcm_set_phy_mii_registers_fptr(unit, c, r->selector, r->reg,
								   r->value & 0xffff));
	}
	default: { // transceivers
		auto *r = static_cast<xcvr_req *>(data);
		int c = r->port < 0 ? -1 : raw_port(sc, (uint32_t)r->port);
		if (c < 0)
			return EINVAL;
		// Transceiver hooks report failure with a negative number, so a positive answer counts as
		// success and kit() is not used.
		if (cmd == C_XCVR_RD)
			return bcm_get_phy_transceiver_fptr == nullptr
				       ? ENXIO
				       : bcm_get_phy_transceiver_fptr(unit, r->kind, c, r->p[0], r->p[1],
								      r->p[2], &r->value) < 0
						 ? EINVAL
						 : 0;
		return bcm_set_phy_transceiver_fptr == nullptr
			       ? ENXIO
			       : bcm_set_phy_transceiver_fptr(unit, r->kind, c, r->p[0], r->p[1],
							      r->p[2], r->value) < 0
					 ? EINVAL
					 : 0;
	}
	}
}

int reg_cmd(int unit, unsigned long cmd, void *data)
{
	switch (cmd) {
	case C_SOC_RD: return sdk(unit, BCM_OP_REG_READ, data);
	case C_SOC_WR:
		return bcm_set_soc_registers_fptr == nullptr ? ENXIO
							      : kit(bcm_set_soc_registers_fptr(unit, data));
	case C_PHY_REG: {
		if (bcm_get_registers_fptr == nullptr)
			return ENXIO;
		auto *r = static_cast<uint32_t *>(data);
		// The hook's return value is treated as a status here: non-zero becomes EINVAL. The 64-bit
		// case below uses the same hook's return value as the register contents.
		return kit((int)bcm_get_registers_fptr(unit, "PHY", r[1], 1));
	}
	default: { // C_SOC_REG64
		if (bcm_get_registers_fptr == nullptr)
			return ENXIO;
		auto *r = static_cast<reg64_req *>(data);
		// The 32-bit result is sign-extended: 0x80000000 is returned as 0xffffffff80000000. As the
		// value fills the whole return, a failed read cannot be told from data.
		r->value = (uint64_t)(int64_t)(int32_t)bcm_get_registers_fptr(unit, "SOC", r->address, 1);
		return 0;
	}
	}
}

// Pass-through records whose port number (byte 4) is mapped for the call.
int pass_mapped(struct bcm_softc *sc, int unit, uint32_t op, void *data)
{
	auto *w = static_cast<uint32_t *>(data);
	// The caller's port number is put back after the call, on failure too, so the chip numbering
	// does not leak into the record.
	uint32_t keep = w[1];
	int c = raw_port(sc, keep);
	if (c < 0)
		return EINVAL;
	w[1] = (uint32_t)c;
	int rv = sdk(unit, op, data);
	w[1] = keep;
	return rv;
}

// Handles the remaining commands. Handled commands give 0 or a positive errno, which leaves -1
// free to mean an unknown command; dispatch turns that into EINVAL.
int kit_cmd(struct bcm_softc *sc, int unit, unsigned long cmd, void *data)
{
	switch (cmd) {
	case C_MEMDBG_ON:
	case C_MEMDBG_OFF: {
		if (bcm_mem_debug_set_fptr == nullptr)
			return ENXIO;
		int on = cmd == C_MEMDBG_ON;
		if (bcm_mem_debug_set_fptr(unit, on) != 0)
			return EINVAL;
		// The flag follows the kit's state, changing after the hook succeeds. While it is set,
		// C_MEM_TABLE answers EBUSY.
		sc->flags = on ? sc->flags | BCM_F_MEM_DEBUG : sc->flags & ~BCM_F_MEM_DEBUG;
		return 0;
	}
	case C_MEM_TABLE: {
		if (sc->flags & BCM_F_MEM_DEBUG)
			return EBUSY;
		if (bcm_get_mem_table_fptr == nullptr)
			return ENXIO;
		auto *w = static_cast<uint32_t *>(data);
		// Words 8 and 9, at bytes 32 and 36 of the 120-byte record, are also passed as separate
		// arguments.
		return kit(bcm_get_mem_table_fptr(unit, data, w[8], w[9]));
	}
	case C_ARL_ADD:
	case C_ARL_DEL: {
		auto fn = cmd == C_ARL_ADD ? bcm_arl_add_fptr : bcm_arl_delete_fptr;
		if (fn == nullptr)
			return ENXIO;
		if (cmd == C_ARL_DEL)
			static_cast<uint8_t *>(data)[3] = 1;
		return kit(fn(unit, data));
	}
	// The command value itself is the operation code for this command and the next, so these two
	// constants must match what the kit expects.
	case C_PASS44: return sdk(unit, (uint32_t)C_PASS44, data);
	case C_PASS45: {
		// Two kit calls share the record, and the second is skipped when the first fails.
		int rv = sdk(unit, (uint32_t)C_PASS45, data);
		if (rv != 0)
			return rv;
		return bcm_set_soc_registers_fptr == nullptr ? ENXIO
							      : kit(bcm_set_soc_registers_fptr(unit, data));
	}
	case C_PASS52: return sdk(unit, BCM_OP_PASS9, data);
	case C_PASS53: return pass_mapped(sc, unit, BCM_OP_PASS11, data);
	case C_PASS54: return pass_mapped(sc, unit, BCM_OP_PASS12, data);
	case C_PASS58: return sdk(unit, BCM_OP_PASS19, data);
	case C_PASS59: return sdk(unit, BCM_OP_PASS20, data);
	case C_PASS60: return sdk(unit, BCM_OP_PASS21, data);
	default: return -1;
	}
}

// Sorts commands into groups by their full value. Handlers cast data without checking its size, so
// a command must be routed to the handler whose record type matches the size encoded in it.
int dispatch(struct bcm_softc *sc, int unit, unsigned long cmd, void *data)
{
	switch (cmd) {
	case C_STATS_CLEAR:
	case C_LB_SET:
	case C_LB_GET:
	case C_STATUS:
	case C_ENABLE: return port_cmd(sc, unit, cmd, data);
	case C_PCI_RD:
	case C_PCI_WR:
	case C_CMIC_RD:
	case C_CMIC_WR: return cfg_cmd(sc, cmd, static_cast<reg_req *>(data));
	case C_SOC_RD:
	case C_SOC_WR:
	case C_PHY_REG:
	case C_SOC_REG64: return reg_cmd(unit, cmd, data);
	case C_MII_WR:
	case C_MII_RD:
	case C_C45_RD:
	case C_C45_WR:
	case C_PHY_MII_RD:
	case C_PHY_MII_WR:
	case C_XCVR_RD:
	case C_XCVR_WR: return mii_cmd(sc, unit, cmd, data);
	case C_RESET: {
		// sc->unit indexes bcm_drv_info; it is not the kit unit held in the local variable.
		int rv = bcm_ioctl_reset(sc->unit);
		if (rv != 0)
			printf("\n SDK init failed\n");
		return rv;
	}
	case C_STEER: return steer(sc, unit, static_cast<steer_req *>(data));
	case C_COUNTERS: return counters(sc, static_cast<uint8_t *>(data));
	case C_LED: return led(sc, static_cast<led_req *>(data));
	case C_FILTER: {
		int32_t flag = *static_cast<int32_t *>(data);
		if (flag < 0 || flag >= 2)
			return EINVAL;
		return bcm_enable_port_filter(sc->devid, flag) != 0 ? EINVAL : 0;
	}
	case C_PHY_PROBE: return phy_probe(sc, unit, data, true);
	case C_PHY_UNPROBE: return phy_probe(sc, unit, data, false);
	case C_DIAG:
	case C_DIAG_CMD:
	case C_DIAG_LONG: return diag(unit, cmd, data);
	case C_DRV_INIT: return drv_init(sc, unit);
	case C_SPEED: return speed(sc, unit, static_cast<speed_req *>(data));
	default: {
		int rv = kit_cmd(sc, unit, cmd, data);
		return rv < 0 ? EINVAL : rv;
	}
	}
}

} // namespace

extern "C" {

// Takes the kit down and brings it up again for one device. The port filter and link scan are
// turned off before the clean-up, and the product bitmap is set before initialisation. Failing to
// turn off the filter or link scan is logged and the reset goes on, but a failed clean-up ends it.
int bcm_ioctl_reset(int u)
{
	if (u < 0 || u >= BCM_NDEVICES || bcm_drv_info[u].device == 0)
		return EINVAL;
	uint32_t d = bcm_drv_info[u].device;
	int unit = bcm_sdk_unit(d);
	int rv = bcm_enable_port_filter(d, 0);
	if (rv != 0)
		kern_log(LOG_ERR, "%s %d  Remove mac filter failed :: %d\n", "bcm_ioctl_reset", __LINE__,
			 unit);
	rv = bcm_port_monitor_linkscan(d, 0);
	if (rv != 0)
		kern_log(LOG_ERR, "%s %d Un-register linkscan failed :: %d\n", "bcm_ioctl_reset",
			 __LINE__, unit);
	// A missing clean-up hook is simply skipped, while a missing init hook below makes the reset
	// fail.
	if (bcm_sdk_clean_fptr != nullptr && bcm_sdk_clean_fptr(unit) != 0)
		return EINVAL;
	if (bcm_sdk_init_fptr == nullptr)
		return EINVAL;
	bcm_product_set_pbmp(d);
	kern_log(LOG_INFO, "%s %d  Going to reset :: %d\n", "bcm_ioctl_reset", __LINE__, (int)d);
	if (bcm_sdk_init_fptr(d) != 0) {
		printf("sdk init failed\n");
		return EINVAL;
	}
	// Restores what the product needs after a fresh start: product 7 gets link scan with the
	// filter off, product 49 gets both, and others get neither. The link-scan result is not
	// checked here; a filter failure fails the reset.
	switch (qvt_product_type) {
	case 7:
		bcm_port_monitor_linkscan(d, 1);
		return bcm_enable_port_filter(d, 0) != 0 ? EINVAL : 0;
	case 49:
		bcm_port_monitor_linkscan(d, 1);
		return bcm_enable_port_filter(d, 1) != 0 ? EINVAL : 0;
	default:
		return 0;
	}
}

// Requires a non-null data pointer even for commands that carry no record. The kit unit is looked
// up on each call rather than stored, so nothing has to be updated after a reset.
int bcm_ioctl_body(struct bcm_softc *sc, unsigned long cmd, void *data, int)
{
	if (data == nullptr || sc == nullptr)
		return ENXIO;
	if (!sc->attached) {
		printf("\n Device not attached : 0x%x \n", sc->devid);
		return ENXIO;
	}
	int unit = bcm_sdk_unit(sc->devid);
	if (unit < 0) {
		printf("\n Could not find strata switch unit number \n");
		return ENXIO;
	}
	return dispatch(sc, unit, cmd, data);
}

int bcm_open_body(struct bcm_softc *sc)
{
	if (sc == nullptr)
		return ENXIO;
	if (!sc->attached) {
		printf("\n Device not attached : 0x%x\n", sc->devid);
		return ENXIO;
	}
	// Two marks must agree before an open succeeds: the attached field tested above and this flag
	// bit.
	if (!(sc->flags & BCM_F_ATTACHED)) {
		printf("\n BCM device 0x%x has not been attached\n", sc->devid);
		return ENXIO;
	}
	// One bit, not a count: after two opens, a single close clears it.
	sc->flags |= BCM_F_OPEN;
	return 0;
}

// Checks the attached field but not BCM_F_OPEN, so closing a device that is not open also returns
// 0.
int bcm_close_body(struct bcm_softc *sc)
{
	if (sc == nullptr || !sc->attached) {
		printf("\n Device not attached : 0x%x\n", sc != nullptr ? sc->devid : 0);
		return ENXIO;
	}
	sc->flags &= ~BCM_F_OPEN;
	return 0;
}

} // extern "C"
