// Switch MAC drivers (10/100 of ports 0-23, 1000 of ports 24-25) and the
// per-port counters collected into 64-bit accumulators.

#include "dev/esw/esw.h"
#include "dev/qvthost/qvthost.h"
#include "sys/systm.h"

extern "C" {

const struct esw_counter bcm56xx_counter_map[ESW_NCOUNTERS] = {
	{"etherStatsPkts64Octets", 0x20, 12},
	{"etherStatsPkts65to127Octets", 0x21, 12},
	{"etherStatsPkts128to255Octets", 0x22, 12},
	{"etherStatsPkts256to511Octets", 0x23, 12},
	{"etherStatsPkts512to1023Octets", 0x24, 12},
	{"etherStatsPkts1024toMaxPktSizeOctets", 0x25, 12},
	{"etherStatsOctets", 0x27, 32},
	{"etherStatsPkts", 0x28, 20},
	{"dot3StatsFCSErrors", 0x29, 12},
	{"etherStatsMcPkts", 0x2a, 12},
	{"etherStatsBcPkts", 0x2b, 12},
	{"aMACControlFramesReceived", 0x2c, 12},
	{"aPAUSEMACCtrlFramesReceived", 0x2d, 12},
	{"aUnsupportedOpcodesReceived", 0x2e, 12},
	{"dot3StatsFCSErrors", 0x2f, 12},
	{"aOutOfRangeLengthField", 0x30, 12},
	{"aSymbolErrorDuringCarrier", 0x31, 12},
	{"aCarrierSenseErrors", 0x32, 12},
	{"etherStatsUndersizePkts", 0x33, 12},
	{"etherStatsOversizePkts", 0x34, 12},
	{"etherStatsFragments", 0x35, 12},
	{"etherStatsJabbers", 0x36, 12},
	{"etherStatsDropEvents", 0x55, 12},
	{"etherStatsOctets", 0x38, 32},
	{"etherStatsPkts", 0x39, 20},
	{"etherStatsMcPkts", 0x3a, 12},
	{"etherStatsBcPkts", 0x3b, 12},
	{"aPAUSEMACCtrlFramesTransmitted", 0x3c, 12},
	{"aFrameWithDeferredXmissions", 0x3d, 12},
	{"aFrameWithExcessiveDeferral", 0x3e, 12},
	{"dot3StatsSingleCollisionFrames", 0x3f, 12},
	{"aMultipleCollisionFrames", 0x40, 12},
	{"dot3StatsLateCollisions", 0x41, 12},
	{"dot3StatsExcessiveCollisions", 0x42, 12},
	{"aCollisionFrames", 0x43, 12},
	{"ifOutDiscards", 0x56, 12},
	{"aFramesAbortedDueToXScolls", 0x5b, 12},
	{"ifInUcastPkts", 0x50, 20},
	{"ifInDiscards", 0x51, 12},
	{"ipInHdrErrors", 0x52, 12},
	{"ifOutUcasePkts", 0x57, 20},
	{"ifOutErrors", 0x58, 12},
};

int esw_port_block(int port) { return port < 24 ? port / 8 : port - 21; }

uint32_t esw_link_reg(int block) { return 0x80004u + (uint32_t)block * 0x100000u; }

} // extern "C"

namespace {

// 10/100 group base of a port (blocks 3 and 4 at the 0x100 stride).
uint32_t bcm56xx_m0n000(int port)
{
	int b = esw_port_block(port);
	uint32_t stride = b < 3 ? 0x1000 : 0x100;
	return (uint32_t)b * 0x100000u + (uint32_t)(port % 8) * stride;
}

uint32_t bcm56xx_m00000(int port) { return (uint32_t)esw_port_block(port) * 0x100000u; }

int mod(uint32_t a, uint32_t keep, uint32_t set)
{
	uint32_t v;
	int rv = cmic_read_reg(a, &v);
	if (rv < 0)
		return rv;
	return cmic_write_reg(a, (v & keep) | set);
}

int bit(uint32_t a, uint32_t b, int on) { return mod(a, ~b, on ? b : 0); }

int get_bit(uint32_t a, uint32_t b, int *out)
{
	uint32_t v;
	int rv = cmic_read_reg(a, &v);
	if (rv == 0)
		*out = (v & b) != 0;
	return rv;
}

bool inter_re(int port)
{
	return port == 25 && (qvt_product_type == 7 || qvt_product_type == 8);
}
bool no_ge25(int port)
{
	return port == 25 && (qvt_product_type == 12 || qvt_product_type == 13);
}

int bcm56xx_mac_fe_init(int port)
{
	uint32_t g = bcm56xx_m0n000(port);
	int rv;
	if ((rv = mod(g + 1, 0xffff0400, 0xc801)) < 0 || (rv = mod(g + 4, 0xffffc0f0, 0x370f)) < 0 ||
	    (rv = cmic_write_reg(g + 2, 21)) < 0 || (rv = cmic_write_reg(g + 5, 1522)) < 0 ||
	    (rv = mod(g + 3, 0xffff8080, 0xc12)) < 0 || (rv = mod(g, ~0x8001u, 0)) < 0 ||
	    (rv = cmic_write_reg(g + 16, 0)) < 0 || (rv = cmic_write_reg(g + 17, 0)) < 0)
		return rv;
	return cmic_write_reg(g + 18, 0);
}

int bcm56xx_mac_fe_enable_set(int port, int enable)
{
	int rv = bit(bcm56xx_m0n000(port), 1, enable);
	if (rv < 0 || enable)
		return rv;
	return esw_link_bit_set(port, 0);
}

int bcm56xx_mac_fe_enable_get(int port, int *e) { return get_bit(bcm56xx_m0n000(port), 1, e); }

int bcm56xx_mac_fe_duplex_set(int port, int duplex)
{
	uint32_t g = bcm56xx_m0n000(port);
	int rv = bit(g + 1, 1, duplex);
	if (rv < 0)
		return rv;
	return cmic_write_reg(g + 2, duplex ? 21 : 18);
}

int bcm56xx_mac_fe_duplex_get(int port, int *d) { return get_bit(bcm56xx_m0n000(port) + 1, 1, d); }
int bcm56xx_mac_fe_speed_set(int, int) { return 0; }
int bcm56xx_mac_fe_speed_get(int, int *) { return 0; }

int bcm56xx_mac_fe_pause_set(int port, int first, int second)
{
	return mod(bcm56xx_m0n000(port), ~0xcu, (first ? 0x8u : 0) | (second ? 0x4u : 0));
}

int bcm56xx_mac_fe_pause_get(int port, int *first, int *second)
{
	uint32_t v;
	int rv = cmic_read_reg(bcm56xx_m0n000(port), &v);
	if (rv == 0) {
		*first = (v & 0x8) != 0;
		*second = (v & 0x4) != 0;
	}
	return rv;
}

int bcm56xx_mac_fe_pause_addr_set(int port, const uint8_t *m)
{
	uint32_t g = bcm56xx_m0n000(port);
	int rv;
	if ((rv = cmic_write_reg(g + 16, (uint32_t)m[4] << 8 | m[5])) < 0 ||
	    (rv = cmic_write_reg(g + 17, (uint32_t)m[2] << 8 | m[3])) < 0)
		return rv;
	return cmic_write_reg(g + 18, (uint32_t)m[0] << 8 | m[1]);
}

int bcm56xx_mac_fe_pause_addr_get(int port, uint8_t *m)
{
	uint32_t g = bcm56xx_m0n000(port), v[3];
	for (int i = 0; i < 3; i++) {
		int rv = cmic_read_reg(g + 16 + (uint32_t)i, &v[i]);
		if (rv < 0)
			return rv;
	}
	m[4] = (uint8_t)(v[0] >> 8), m[5] = (uint8_t)v[0];
	m[2] = (uint8_t)(v[1] >> 8), m[3] = (uint8_t)v[1];
	m[0] = (uint8_t)(v[2] >> 8), m[1] = (uint8_t)v[2];
	return 0;
}

int bcm56xx_mac_fe_loopback_set(int port, int on) { return bit(bcm56xx_m0n000(port), 0x10, on); }
int bcm56xx_mac_fe_loopback_get(int port, int *on)
{
	return get_bit(bcm56xx_m0n000(port), 0x10, on);
}
int bcm56xx_mac_fe_interface_set(int, int) { return 0; }

int bcm56xx_mac_fe_interface_get(int, int *mode)
{
	*mode = 2;
	return 0;
}

int bcm56xx_mac_fe_ability(int port, uint32_t *a)
{
	if (port < 0 || port >= 24) {
		*a = 0;
		return SOC_E_UNAVAIL;
	}
	*a = 0x5cf;
	return 0;
}

int ge_sequence(uint32_t b)
{
	uint32_t v0, v1, v2;
	int rv;
	if ((rv = cmic_read_reg(b, &v0)) < 0 || (rv = cmic_read_reg(b + 1, &v1)) < 0 ||
	    (rv = cmic_read_reg(b + 2, &v2)) < 0 || (rv = cmic_write_reg(b + 8, 1522)) < 0 ||
	    (rv = cmic_write_reg(b + 25, 0)) < 0 ||
	    (rv = cmic_write_reg(b + 2, (v2 & 0xfff8ffc0) | 0x1000c)) < 0 ||
	    (rv = cmic_write_reg(b + 1, (v1 & 0x0ff0e9fe) | 0xa00a0601)) < 0 ||
	    (rv = cmic_write_reg(b, v0 & 0x7ffffc00)) < 0 || (rv = cmic_write_reg(b + 4, 0)) < 0)
		return rv;
	return cmic_write_reg(b + 5, 0);
}

int bcm56xx_mac_ge_init(int port)
{
	uint32_t p = qvt_product_type;
	if (port == 24 || p == 10)
		return ge_sequence(bcm56xx_m00000(port));
	if (inter_re(port)) {
		int rv;
		if ((rv = bit(0x480000, 0x80000000u, 1)) < 0 || (rv = bit(0x400100, 1, 1)) < 0 ||
		    (rv = mod(0x400101, ~0u, 0x8801)) < 0)
			return rv;
		if (bcm56xx_mac_fe_init(port) < 0)
			printf("esw: ERROR in mac_fe_init for inter-RE port\n");
		return ge_sequence(0x400000);
	}
	if (no_ge25(port))
		return 0;
	printf("mac_ge_init: unknown model %d\n", (int)p);
	return ge_sequence(0x400000);
}

int bcm56xx_mac_ge_enable_set(int port, int enable)
{
	if (inter_re(port))
		return bcm56xx_mac_fe_enable_set(port, enable);
	if (no_ge25(port))
		return 0;
	uint32_t p = qvt_product_type;
	if (port == 25 && p != 10)
		printf("mac_ge_enable_set: unknown model %d\n", (int)p);
	uint32_t b = bcm56xx_m00000(port);
	if (enable)
		return mod(b + 1, ~0u, 0x50000000);
	int rv = bit(b + 1, 0x10000000, 0);
	if (rv < 0)
		return rv;
	return esw_link_bit_set(port, 0);
}

int bcm56xx_mac_ge_enable_get(int port, int *e)
{
	return get_bit(bcm56xx_m00000(port) + 1, 0x10000000, e);
}

int bcm56xx_mac_ge_duplex_set(int port, int duplex)
{
	uint32_t b = bcm56xx_m00000(port);
	int rv = mod(b + 2, ~0x3fu, duplex ? 12 : 15);
	if (rv < 0)
		return rv;
	return bit(b + 1, 1, duplex);
}

int bcm56xx_mac_ge_duplex_get(int port, int *d) { return get_bit(bcm56xx_m00000(port) + 1, 1, d); }

int bcm56xx_mac_ge_speed_set(int, int speed)
{
	return speed == 0 || speed == 1000 ? 0 : SOC_E_PARAM;
}

int bcm56xx_mac_ge_speed_get(int, int *speed)
{
	*speed = 1000;
	return 0;
}

int bcm56xx_mac_ge_pause_set(int port, int first, int second)
{
	return mod(bcm56xx_m00000(port) + 1, ~0x600u, (first ? 0x200u : 0) | (second ? 0x400u : 0));
}

int bcm56xx_mac_ge_pause_get(int port, int *first, int *second)
{
	uint32_t v;
	int rv = cmic_read_reg(bcm56xx_m00000(port) + 1, &v);
	if (rv == 0) {
		*first = (v & 0x200) != 0;
		*second = (v & 0x400) != 0;
	}
	return rv;
}

int bcm56xx_mac_ge_pause_addr_set(int port, const uint8_t *m)
{
	uint32_t b = bcm56xx_m00000(port);
	int rv = cmic_write_reg(b + 4, (uint32_t)m[0] << 24 | (uint32_t)m[1] << 16 |
					       (uint32_t)m[2] << 8 | m[3]);
	if (rv < 0)
		return rv;
	return cmic_write_reg(b + 5, (uint32_t)m[4] << 8 | m[5]);
}

int bcm56xx_mac_ge_pause_addr_get(int port, uint8_t *m)
{
	uint32_t b = bcm56xx_m00000(port), hi, lo;
	int rv;
	if ((rv = cmic_read_reg(b + 4, &hi)) < 0 || (rv = cmic_read_reg(b + 5, &lo)) < 0)
		return rv;
	m[0] = (uint8_t)(hi >> 24), m[1] = (uint8_t)(hi >> 16);
	m[2] = (uint8_t)(hi >> 8), m[3] = (uint8_t)hi;
	m[4] = (uint8_t)(lo >> 8), m[5] = (uint8_t)lo;
	return 0;
}

int bcm56xx_mac_ge_loopback_set(int port, int on)
{
	uint32_t p = qvt_product_type;
	if (port == 25) {
		if (inter_re(port)) {
			int rv = bit(0x400100, 0x10, on);
			if (rv < 0)
				return rv;
		} else if (p == 10) {
			printf("DEBUG: GigE Port %d set to 1000MB\n", port);
		} else if (no_ge25(port)) {
			return 0;
		} else {
			printf("mac_ge_init: unknown model %d\n", (int)p);
		}
	}
	return bit(bcm56xx_m00000(port), 0x300, on);
}

int bcm56xx_mac_ge_loopback_get(int port, int *on)
{
	return get_bit(bcm56xx_m00000(port), 0x200, on);
}

int bcm56xx_mac_ge_interface_set(int port, int mode)
{
	if (mode < 2 || mode > 4)
		return SOC_E_UNAVAIL;
	uint32_t b = bcm56xx_m00000(port);
	bool gmii = mode == 4;
	int rv = bit(b + 3, 0x4, !gmii);
	if (rv < 0)
		return rv;
	return mod(b, ~0xffu, gmii ? 0 : 1);
}

int bcm56xx_mac_ge_interface_get(int port, int *mode)
{
	uint32_t v;
	int rv = cmic_read_reg(bcm56xx_m00000(port), &v);
	if (rv == 0)
		*mode = (v & 0xff) == 0 ? 4 : 3;
	return rv;
}

int bcm56xx_mac_ge_ability(int, uint32_t *a)
{
	*a = 0x7e0;
	return 0;
}

uint64_t *accumulators(int port)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (port < 24)
		return sc->fe_stats != nullptr ? sc->fe_stats[port] : nullptr;
	return sc->ge_stats != nullptr ? sc->ge_stats[port - 24] : nullptr;
}

void collect_port(int port)
{
	struct esw_softc *sc = bcm56xx_scp;
	uint64_t *acc = accumulators(port);
	if (acc == nullptr)
		return;
	if (sc->port[port].clear_req) {
		for (int j = 0; j < ESW_NCOUNTERS; j++)
			acc[j] = 0;
		sc->port[port].clear_req = 0;
	}
	for (int j = 0; j < ESW_NCOUNTERS; j++) {
		uint32_t v;
		if (cmic_read_reg(esw_counter_addr(port, j), &v) == 0)
			acc[j] += v;
	}
}

} // namespace

extern "C" {

const struct esw_mac_drv mac_fe = {
	"10Mb/100Mb MAC Driver",
	bcm56xx_mac_fe_init, bcm56xx_mac_fe_enable_set, bcm56xx_mac_fe_enable_get,
	bcm56xx_mac_fe_duplex_set, bcm56xx_mac_fe_duplex_get, bcm56xx_mac_fe_speed_set,
	bcm56xx_mac_fe_speed_get, bcm56xx_mac_fe_pause_set, bcm56xx_mac_fe_pause_get,
	bcm56xx_mac_fe_pause_addr_set, bcm56xx_mac_fe_pause_addr_get,
	bcm56xx_mac_fe_loopback_set, bcm56xx_mac_fe_loopback_get,
	bcm56xx_mac_fe_interface_set, bcm56xx_mac_fe_interface_get, bcm56xx_mac_fe_ability,
};

const struct esw_mac_drv mac_ge = {
	"1000Mb MAC Driver",
	bcm56xx_mac_ge_init, bcm56xx_mac_ge_enable_set, bcm56xx_mac_ge_enable_get,
	bcm56xx_mac_ge_duplex_set, bcm56xx_mac_ge_duplex_get, bcm56xx_mac_ge_speed_set,
	bcm56xx_mac_ge_speed_get, bcm56xx_mac_ge_pause_set, bcm56xx_mac_ge_pause_get,
	bcm56xx_mac_ge_pause_addr_set, bcm56xx_mac_ge_pause_addr_get,
	bcm56xx_mac_ge_loopback_set, bcm56xx_mac_ge_loopback_get,
	bcm56xx_mac_ge_interface_set, bcm56xx_mac_ge_interface_get, bcm56xx_mac_ge_ability,
};

// Clears or sets the port's bit in the link register, written to every
// block with the value read from the port's own.
int esw_link_bit_set(int port, int set)
{
	uint32_t v;
	int rv = cmic_read_reg(esw_link_reg(esw_port_block(port)), &v);
	if (rv < 0)
		return rv;
	v = set ? v | 1u << port : v & ~(1u << port);
	for (int b = 0; b < 5; b++)
		if ((rv = cmic_write_reg(esw_link_reg(b), v)) < 0)
			return rv;
	return 0;
}

uint32_t esw_counter_addr(int port, int j)
{
	uint32_t r = bcm56xx_counter_map[j].reg;
	if (port < 24)
		return r + (uint32_t)(port % 8) * 0x1000u + (uint32_t)(port / 8) * 0x100000u;
	return r + (port == 24 ? 0x300000u : 0x400000u);
}

const struct esw_mac_drv *bcm56xx_soc_mac_probe(int port)
{
	if (port >= 0 && port < 24) {
		if (global_log_flag & ESW_DBG_PORT)
			printf("soc_mac_probe [%d] is FE\n", port);
		return &mac_fe;
	}
	if (port == 24 || port == 25) {
		if (global_log_flag & ESW_DBG_PORT)
			printf("soc_mac_probe [%d] is GE\n", port);
		return &mac_ge;
	}
	return port >= 0 && port < ESW_NPORTS ? bcm56xx_scp->port[port].mac : nullptr;
}

void mac_stats_collect(void)
{
	for (int port = 0; port < 12; port++)
		collect_port(port);
	collect_port(24);
	collect_port(25);
}

int mac_stat_clear(int port)
{
	uint64_t *acc = accumulators(port);
	if (acc != nullptr)
		for (int j = 0; j < ESW_NCOUNTERS; j++)
			acc[j] = 0;
	return 0;
}

int mac_get_num_counters(void) { return ESW_NCOUNTERS; }

void mactoa(const uint8_t *mac, char *out)
{
	static const char hex[] = "0123456789abcdef";
	for (int i = 0; i < 6; i++) {
		out[3 * i] = hex[mac[i] >> 4];
		out[3 * i + 1] = hex[mac[i] & 15];
		out[3 * i + 2] = i < 5 ? ':' : '\0';
	}
}

} // extern "C"
