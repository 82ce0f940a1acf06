// Switch PHY drivers: Broadcom 522x Fast Ethernet PHYs (ports 0-23) and the
// 5401 Gigabit PHY (port 25), over MIIM cycles.

#include "dev/esw/esw.h"
#include "dev/qvthost/qvthost.h"
#include "sys/systm.h"

namespace {

enum { MII_CTRL = 0, MII_STAT = 1, MII_ID0 = 2, MII_ID1 = 3, MII_ANA = 4, MII_ANP = 5,
       MII_GBCR = 9, MII_GBSR = 10, MII_ESR = 15, PHY_VEND16 = 16 };

int rd(int port, int reg, uint16_t *v)
{
	return cmic_read_miim((uint32_t)soc_port_get_phy_addr(port), (uint32_t)reg, v);
}

int wr(int port, int reg, uint16_t v)
{
	return cmic_write_miim((uint32_t)soc_port_get_phy_addr(port), (uint32_t)reg, v);
}

// Read-modify-write: clear `clr`, set `set`.
int mod(int port, int reg, uint16_t clr, uint16_t set)
{
	uint16_t v;
	int rv = rd(port, reg, &v);
	if (rv < 0)
		return rv;
	return wr(port, reg, (uint16_t)((v & ~clr) | set));
}

int bit_get(int port, int reg, uint16_t bit, int *out)
{
	uint16_t v;
	int rv = rd(port, reg, &v);
	if (rv < 0)
		return rv;
	*out = (v & bit) != 0;
	return 0;
}

bool is_fe(int port) { return port >= 0 && port < 24; }

int bcm522x_phy_fe_ge_link_get(int port, int *link) { return bit_get(port, MII_STAT, 0x4, link); }

int bcm522x_phy_fe_ge_enable_set(int port, int enable)
{
	return mod(port, MII_CTRL, 0x400, enable ? 0 : 0x400);
}

int bcm522x_phy_fe_ge_enable_get(int port, int *enable)
{
	int iso;
	int rv = bit_get(port, MII_CTRL, 0x400, &iso);
	if (rv == 0)
		*enable = !iso;
	return rv;
}

int bcm522x_phy_fe_ge_duplex_set(int port, int duplex) { return mod(port, MII_CTRL, 0x100, duplex ? 0x100 : 0); }

int bcm522x_phy_fe_ge_speed_set(int port, int speed)
{
	if (speed == 0)
		return 0;
	uint16_t set;
	switch (speed) {
	case 10: set = 0; break;
	case 100: set = 0x2000; break;
	case 1000: set = 0x40; break;
	default: return SOC_E_UNAVAIL;
	}
	return mod(port, MII_CTRL, 0x2040, set);
}

int bcm522x_phy_fe_ge_master_set(int port, int mode)
{
	if (is_fe(port))
		return 0;
	uint16_t v;
	int rv = rd(port, MII_GBCR, &v);
	if (rv < 0)
		return rv;
	switch (mode) {
	case 1: v |= 0x1800; break;
	case 2: v &= ~0x800; break;
	case 0: v = (uint16_t)((v & ~0x800) | 0x1000); break;
	default: break;
	}
	return wr(port, MII_GBCR, v);
}

int bcm522x_phy_fe_ge_master_get(int port, int *mode)
{
	if (is_fe(port)) {
		*mode = 2;
		return 0;
	}
	uint16_t c, s;
	int rv = rd(port, MII_GBCR, &c);
	if (rv < 0)
		return rv;
	if (c & 0x1000) {
		*mode = (c & 0x800) != 0;
		return 0;
	}
	rv = rd(port, MII_GBSR, &s);
	if (rv < 0)
		return rv;
	*mode = (s & 0x4000) != 0;
	return 0;
}

int bcm522x_phy_fe_ge_an_set(int port, int enable) { return mod(port, MII_CTRL, 0x1200, enable ? 0x1200 : 0); }

int bcm522x_phy_fe_ge_an_get(int port, int *enabled, int *complete)
{
	uint16_t c, s;
	int rv = rd(port, MII_CTRL, &c);
	if (rv < 0)
		return rv;
	rv = rd(port, MII_STAT, &s);
	if (rv < 0)
		return rv;
	*enabled = (c & 0x1000) != 0;
	*complete = (s & 0x20) != 0;
	return 0;
}

// Negotiated speed and duplex, first match wins.
int an_resolve(int port, int *speed, int *duplex)
{
	uint16_t r4, r5, r1, r15 = 0, r10 = 0, r9 = 0;
	int rv;
	if ((rv = rd(port, MII_ANA, &r4)) < 0 || (rv = rd(port, MII_ANP, &r5)) < 0 ||
	    (rv = rd(port, MII_STAT, &r1)) < 0)
		return rv;
	if (r1 & 0x100) {
		if ((rv = rd(port, MII_ESR, &r15)) < 0)
			return rv;
		if (r15 >= 0x1000 &&
		    ((rv = rd(port, MII_GBSR, &r10)) < 0 || (rv = rd(port, MII_GBCR, &r9)) < 0))
			return rv;
	}
	uint16_t common = r4 & r5;
	if ((r9 & 0x200) && (r10 & 0x800)) {
		*speed = 1000, *duplex = 1;
	} else if ((r9 & 0x100) && (r10 & 0x400)) {
		*speed = 1000, *duplex = 0;
	} else if (common & 0x300) {
		*speed = 100, *duplex = 1;
	} else if (common & 0x80) {
		*speed = 100, *duplex = 0;
	} else if (common & 0x40) {
		*speed = 10, *duplex = 1;
	} else if (common & 0x20) {
		*speed = 10, *duplex = 0;
	} else {
		return SOC_E_FAIL;
	}
	return 0;
}

int bcm522x_phy_fe_ge_speed_get(int port, int *speed)
{
	int en, done;
	int rv = bcm522x_phy_fe_ge_an_get(port, &en, &done);
	if (rv < 0)
		return rv;
	if (en) {
		if (!done) {
			*speed = 0;
			return SOC_E_BUSY;
		}
		int duplex;
		return an_resolve(port, speed, &duplex);
	}
	uint16_t c;
	if ((rv = rd(port, MII_CTRL, &c)) < 0)
		return rv;
	switch (c & 0x2040) {
	case 0: *speed = 10; return 0;
	case 0x40: *speed = 1000; return 0;
	case 0x2000: *speed = 100; return 0;
	default: return SOC_E_UNAVAIL;
	}
}

int bcm522x_phy_fe_ge_duplex_get(int port, int *duplex)
{
	int en, done;
	int rv = bcm522x_phy_fe_ge_an_get(port, &en, &done);
	if (rv < 0)
		return rv;
	if (en) {
		if (!done) {
			*duplex = 0;
			return 0;
		}
		int speed;
		return an_resolve(port, &speed, duplex);
	}
	return bit_get(port, MII_CTRL, 0x100, duplex);
}

uint16_t adv_speed_bits(uint32_t ability)
{
	uint16_t v = 1;
	if (ability & 0x1) v |= 0x20;
	if (ability & 0x2) v |= 0x40;
	if (ability & 0x4) v |= 0x80;
	if (ability & 0x8) v |= 0x100;
	return v;
}

uint32_t speed_bits_ability(uint16_t r)
{
	uint32_t a = 0;
	if (r & 0x20) a |= 0x1;
	if (r & 0x40) a |= 0x2;
	if (r & 0x80) a |= 0x4;
	if (r & 0x100) a |= 0x8;
	return a;
}

int bcm522x_phy_fe_adv_local_set(int port, uint32_t ability)
{
	uint16_t v = adv_speed_bits(ability);
	switch (ability & 0xc0) {
	case 0: break;
	case 0xc0: v |= 0x400; break;
	default: return SOC_E_UNAVAIL;
	}
	return wr(port, MII_ANA, v);
}

int bcm522x_phy_ge_adv_local_set(int port, uint32_t ability)
{
	uint16_t v = adv_speed_bits(ability);
	switch (ability & 0xc0) {
	case 0xc0: v |= 0x400; break;
	case 0x40: v |= 0x800; break;
	case 0x80: v |= 0xc00; break;
	default: break;
	}
	int rv = wr(port, MII_ANA, v);
	if (rv < 0)
		return rv;
	uint16_t g = 0x400;
	if (ability & 0x10) g |= 0x100;
	if (ability & 0x20) g |= 0x200;
	return wr(port, MII_GBCR, g);
}

int bcm522x_phy_fe_adv_local_get(int port, uint32_t *ability)
{
	uint16_t v;
	int rv = rd(port, MII_ANA, &v);
	if (rv < 0)
		return rv;
	*ability = speed_bits_ability(v) | ((v & 0x400) ? 0xc0 : 0);
	return 0;
}

uint32_t ge_pause_local(uint16_t v)
{
	switch (v & 0xc00) {
	case 0xc00: return 0x80;
	case 0x800: return 0x40;
	case 0x400: return 0xc0;
	default: return 0;
	}
}

int bcm522x_phy_ge_adv_local_get(int port, uint32_t *ability)
{
	uint16_t v, g;
	int rv = rd(port, MII_ANA, &v);
	if (rv < 0 || (rv = rd(port, MII_GBCR, &g)) < 0)
		return rv;
	uint32_t a = speed_bits_ability(v) | ge_pause_local(v);
	if (g & 0x200) a |= 0x20;
	if (g & 0x100) a |= 0x10;
	*ability = a;
	return 0;
}

// Control, status and partner ability, checking autonegotiation state.
int remote_common(int port, uint16_t *r5)
{
	uint16_t c, s;
	int rv;
	if ((rv = rd(port, MII_CTRL, &c)) < 0 || (rv = rd(port, MII_STAT, &s)) < 0 ||
	    (rv = rd(port, MII_ANP, r5)) < 0)
		return rv;
	if (!(c & 0x1000))
		return SOC_E_DISABLED;
	if (!(s & 0x20))
		return SOC_E_BUSY;
	return 0;
}

int bcm522x_phy_fe_adv_remote_get(int port, uint32_t *ability)
{
	uint16_t r5;
	int rv = remote_common(port, &r5);
	if (rv < 0)
		return rv;
	*ability = speed_bits_ability(r5) | ((r5 & 0x400) ? 0xc0 : 0);
	return 0;
}

int bcm522x_phy_ge_adv_remote_get(int port, uint32_t *ability)
{
	uint16_t c, s, r5, r10;
	int rv;
	if ((rv = rd(port, MII_CTRL, &c)) < 0 || (rv = rd(port, MII_STAT, &s)) < 0 ||
	    (rv = rd(port, MII_ANP, &r5)) < 0 || (rv = rd(port, MII_GBSR, &r10)) < 0)
		return rv;
	if (!(c & 0x1000))
		return SOC_E_DISABLED;
	if (!(s & 0x20))
		return SOC_E_BUSY;
	uint32_t a = speed_bits_ability(r5);
	if (r10 & 0x800) a |= 0x20;
	if (r10 & 0x400) a |= 0x10;
	if ((r5 & 0xc00) == 0xc00)
		a |= 0x40;
	else if (r5 & 0x400)
		a |= 0xc0;
	*ability = a;
	return 0;
}

int bcm522x_phy_fe_ge_lb_set(int port, int enable)
{
	return mod(port, MII_CTRL, 0x5000, enable ? 0x4000 : 0x1000);
}

int bcm522x_phy_fe_ge_lb_get(int port, int *enable) { return bit_get(port, MII_CTRL, 0x4000, enable); }

int bcm522x_phy_fe_interface_set(int, int mode)
{
	if (mode == 1 || mode == 2)
		return 0;
	printf("phy_fe_interface_set: operating mode not implemented for %d\n", mode);
	return SOC_E_UNAVAIL;
}

int bcm522x_phy_fe_interface_get(int, int *mode)
{
	*mode = 2;
	return 0;
}

int bcm522x_phy_ge_interface_set(int port, int mode)
{
	switch (mode) {
	case 1: return 0;
	case 2:
	case 3: return mod(port, PHY_VEND16, 0x8000, 0);
	case 4: return mod(port, PHY_VEND16, 0, 0x8000);
	default:
		printf("phy_ge_interface_set: operating mode unimplemented for %d\n", mode);
		return SOC_E_UNAVAIL;
	}
}

int bcm522x_phy_ge_interface_get(int port, int *mode)
{
	int b;
	int rv = bit_get(port, PHY_VEND16, 0x8000, &b);
	if (rv == 0)
		*mode = b ? 4 : 3;
	return rv;
}

int bcm522x_phy_fe_ability(int port, uint32_t *ability)
{
	uint16_t s;
	int rv = rd(port, MII_STAT, &s);
	if (rv < 0)
		return rv;
	uint32_t a = 0x900;
	if (s & 0xc400) a |= 0x8;
	if (s & 0x2200) a |= 0x4;
	if (s & 0x1000) a |= 0x2;
	if (s & 0x800) a |= 0x1;
	*ability = a;
	return 0;
}

int bcm522x_phy_ge_ability(int port, uint32_t *ability)
{
	int rv = bcm522x_phy_fe_ability(port, ability);
	if (rv < 0)
		return rv;
	uint16_t e;
	if ((rv = rd(port, MII_ESR, &e)) < 0)
		return rv;
	if (e & 0xa000) *ability |= 0x20;
	if (e & 0x5000) *ability |= 0x10;
	return 0;
}

int bcm522x_phy_fe_init(int port)
{
	int rv = wr(port, MII_CTRL, 0x3300);
	if (rv < 0)
		return rv;
	return wr(port, MII_ANA, 0x1e1);
}

int bcm522x_phy_bcm522x_init(int port)
{
	int rv;
	uint16_t v;
	if ((rv = bcm522x_phy_fe_init(port)) < 0 || (rv = wr(port, 22, 2)) < 0 ||
	    (rv = mod(port, 31, 0, 0x80)) < 0 || (rv = rd(port, 26, &v)) < 0 ||
	    (rv = wr(port, 26, 0x100)) < 0)
		return rv;
	return mod(port, 31, 0x80, 0);
}

int bcm522x_phy_ge_init(int port)
{
	uint16_t gbcr = 0x600, ctrl = 0x1340;
	switch (qvt_product_type) {
	case 7:
	case 8:
		if (port == 25) {
			printf("INFO: GigE Phy %d set to 100MB\n", port);
			gbcr = 0x400, ctrl = 0x3100;
		}
		break;
	case 12:
	case 13:
		if (port == 25)
			return 0;
		break;
	case 10:
		break;
	default:
		printf("phy_ge_init: unknown model %d\n", (int)qvt_product_type);
		break;
	}
	uint16_t v;
	int rv;
	if ((rv = rd(port, PHY_VEND16, &v)) < 0 || (rv = wr(port, MII_GBCR, gbcr)) < 0)
		return rv;
	return wr(port, MII_CTRL, ctrl);
}

int bcm5401_phy_bcm5401_init(int port) { return bcm522x_phy_ge_init(port); }

} // namespace

extern "C" {

const struct esw_phy_drv phy_522xdrv_fe = {
	"Broadcom 522X 10/100 Fast Ethernet Phy Driver",
	bcm522x_phy_bcm522x_init, bcm522x_phy_fe_ge_link_get, bcm522x_phy_fe_ge_enable_set, bcm522x_phy_fe_ge_enable_get,
	bcm522x_phy_fe_ge_duplex_set, bcm522x_phy_fe_ge_duplex_get, bcm522x_phy_fe_ge_speed_set, bcm522x_phy_fe_ge_speed_get,
	bcm522x_phy_fe_ge_master_set, bcm522x_phy_fe_ge_master_get, bcm522x_phy_fe_ge_an_set, bcm522x_phy_fe_ge_an_get,
	bcm522x_phy_fe_adv_local_set, bcm522x_phy_fe_adv_local_get, bcm522x_phy_fe_adv_remote_get, bcm522x_phy_fe_ge_lb_set, bcm522x_phy_fe_ge_lb_get,
	bcm522x_phy_fe_interface_set, bcm522x_phy_fe_interface_get, bcm522x_phy_fe_ability, nullptr, nullptr,
};

const struct esw_phy_drv bcm56xx_phy_5401drv_ge = {
	"5401 gigabit phy driver",
	bcm5401_phy_bcm5401_init, bcm522x_phy_fe_ge_link_get, bcm522x_phy_fe_ge_enable_set, bcm522x_phy_fe_ge_enable_get,
	bcm522x_phy_fe_ge_duplex_set, bcm522x_phy_fe_ge_duplex_get, bcm522x_phy_fe_ge_speed_set, bcm522x_phy_fe_ge_speed_get,
	bcm522x_phy_fe_ge_master_set, bcm522x_phy_fe_ge_master_get, bcm522x_phy_fe_ge_an_set, bcm522x_phy_fe_ge_an_get,
	bcm522x_phy_ge_adv_local_set, bcm522x_phy_ge_adv_local_get, bcm522x_phy_ge_adv_remote_get, bcm522x_phy_fe_ge_lb_set, bcm522x_phy_fe_ge_lb_get,
	bcm522x_phy_ge_interface_set, bcm522x_phy_ge_interface_get, bcm522x_phy_ge_ability, nullptr, bcm5401_phy_5401_linkdown,
};

int soc_port_get_phy_addr(int port)
{
	switch (qvt_product_type) {
	case 7: case 8: case 10: case 12: case 13:
		break;
	default:
		printf("soc_port_get_phy_addr: Unknown model %d\n", (int)qvt_product_type);
		break;
	}
	return port;
}

const struct esw_phy_drv *bcm56xx_soc_phy_probe(int port)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (port >= 24) {
		uint32_t p = qvt_product_type;
		if (!((p == 7 || p == 8 || p == 10) && port == 25))
			return nullptr;
	}
	uint16_t id0, id1;
	if (rd(port, MII_ID0, &id0) < 0) {
		if (global_log_flag & ESW_DBG_PHY)
			printf("soc_phy_probe: phy_id0 = 0x%x\n", 0xffff);
		id0 = 0xffff;
	}
	if (rd(port, MII_ID1, &id1) < 0) {
		if (global_log_flag & ESW_DBG_PHY)
			printf("soc_phy_probe: phy_id1 = 0x%x\n", 0xffff);
		id1 = 0xffff;
	}
	if (global_log_flag & ESW_DBG_ENABLE)
		printf("Probed phy_id0 : 0x%04x, phy_id1 : 0x%04x\n", id0, id1);
	return sc->port[port].phy;
}

int bcm5401_phy_5401_linkdown(int port)
{
	static const uint16_t seq[][2] = {
		{24, 0x0c20}, {23, 0x0012}, {21, 0x1804}, {23, 0x0013}, {21, 0x1204},
		{23, 0x8006}, {21, 0x0132}, {23, 0x8006}, {21, 0x0232}, {23, 0x201f},
		{21, 0x0a20},
	};
	uint16_t r0, r4, r9;
	int rv;
	if ((rv = rd(port, MII_CTRL, &r0)) < 0 || (rv = rd(port, MII_ANA, &r4)) < 0 ||
	    (rv = rd(port, MII_GBCR, &r9)) < 0 || (rv = wr(port, MII_CTRL, 0x8000)) < 0)
		return rv;
	for (const auto &s : seq)
		if ((rv = wr(port, s[0], s[1])) < 0)
			return rv;
	if ((rv = wr(port, MII_CTRL, r0)) < 0 || (rv = wr(port, MII_ANA, r4)) < 0)
		return rv;
	return wr(port, MII_GBCR, r9);
}

} // extern "C"
