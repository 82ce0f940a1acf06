// Switch chip initialisation: reset, MMU, GBP sizing, SFAP, the port layer
// (drivers, VLAN and port tables, probe, spanning tree, egress), the
// address table and the link scan; DMA abort and counter stop; enabling
// the ports of a bitmap.

#include "dev/esw/esw.h"
#include "dev/qvthost/qvthost.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t PBMP_ALL = 0xbffffff;
constexpr uint32_t PBMP_PROBE = 0x3ffffff;
constexpr uint32_t PBMP_FWD = 0x3000fff;

bool dbg(uint32_t bit) { return (global_log_flag & bit) != 0; }

uint32_t bcm56xx_m80000(int b) { return 0x80000u + (uint32_t)b * 0x100000u; }

uint32_t bcm56xx_6pp000(int port) { return 0x600000u + (uint32_t)port * 0x1000u; }

int wr_all(const uint32_t (*seq)[2], int n)
{
	for (int i = 0; i < n; i++) {
		int rv = cmic_write_reg(seq[i][0], seq[i][1]);
		if (rv < 0)
			return rv;
	}
	return 0;
}

int port_kind(int port)
{
	if (port < 24)
		return 1;
	if (port < 26)
		return 2;
	if (port == 27)
		return 3;
	panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
}

int write_ptable(int port, const uint32_t *e)
{
	for (int c = 0; c < 3; c++) {
		int rv = cmic_write_memory(bcm56xx_ptable_addr(c, port), 6, e);
		if (rv < 0)
			return rv;
	}
	return 0;
}

int step(int rv, const char *msg)
{
	if (rv < 0 && dbg(ESW_DBG_ERR))
		printf("%s", msg);
	return rv;
}

// Port set-up for forwarding: spanning tree, interface modes, egress.
void port_setup(int port)
{
	struct esw_softc *sc = bcm56xx_scp;
	struct esw_port_rec *pr = &sc->port[port];
	if (dbg(ESW_DBG_PORT))
		printf("Setup p=%d ", port);
	int rv = _bcm_port_stp_set(port, 4);
	if (rv < 0 && dbg(ESW_DBG_WARN))
		printf("Warning: Port %d: bcm_port_stp_set failed: %s\n", port + 1, bcm_errmsg(rv));
	if (dbg(ESW_DBG_PORT))
		printf("stp, ");
	int mode = port < 24 ? 2 : 3;
	if (pr->phy != nullptr && (port < 24 || port == 25)) {
		if (pr->phy->interface_set(port, mode) < 0)
			return;
	}
	if (pr->mac != nullptr && pr->mac->interface_set(port, mode) < 0)
		return;
	if (dbg(ESW_DBG_PORT))
		printf("mode, ");
	rv = bcm_port_egress_enable_set(port, 1);
	if (rv < 0 && dbg(ESW_DBG_WARN))
		printf("Warning: Port %d: Egress Enable failed: %s\n", port + 1, bcm_errmsg(rv));
	if (dbg(ESW_DBG_PORT))
		printf("egress.\n");
}

} // namespace

extern "C" {

uint32_t bcm56xx_ptable_addr(int copy, int port)
{
	return 0x3000000u + (uint32_t)copy * 0x100000u + (uint32_t)port;
}

int bcm56xx_sdma_abort_channel(int ch)
{
	cmic_pci_setreg(CMIC_DMA_STAT, (uint32_t)ch);
	uint32_t ctrl = cmic_pci_getreg(CMIC_DMA_CTRL);
	cmic_pci_setreg(CMIC_DMA_CTRL, ctrl | 4u << (8 * ch));
	uint32_t bit = 1u << (18 + ch);
	bool ok = false;
	for (int i = 0; i <= 100; i++)
		if (!(cmic_pci_getreg(CMIC_DMA_STAT) & bit)) {
			ok = true;
			break;
		}
	if (dbg(ESW_DBG_DMA))
		printf("Channel %d Abort: %s\n", ch, ok ? "Completed OK" : " *** Timed-out *** ");
	cmic_pci_setreg(CMIC_DMA_CTRL, ctrl);
	cmic_pci_setreg(CMIC_DMA_STAT, (uint32_t)ch + 8);
	cmic_pci_setreg(CMIC_DMA_STAT, (uint32_t)ch + 4);
	return ok ? 0 : SOC_E_DMA;
}

int bcm56xx_sdma_abort(void)
{
	int rv = 0;
	for (int ch = 0; ch < 4; ch++)
		rv = bcm56xx_sdma_abort_channel(ch);
	return rv;
}

int bcm56xx_soc_counter_stop(void)
{
	cmic_irq_disable(0x100000);
	cmic_pci_setreg(CMIC_STAT_DMA_SETUP, cmic_pci_getreg(CMIC_STAT_DMA_SETUP) & 0x3fffffff);
	cmic_pci_setreg(CMIC_STAT_DMA_PORTS, 0);
	if (dbg(ESW_DBG_COUNTER))
		printf("soc_counter_stop: waiting for idle\n");
	bool ok = false;
	for (int i = 0; i <= 1000; i++)
		if (!(cmic_pci_getreg(CMIC_DMA_STAT) & 0x20000)) {
			ok = true;
			break;
		}
	if (!ok)
		bcm56xx_scp->counter_stop_timeouts++;
	if (dbg(ESW_DBG_COUNTER))
		printf("soc_counter_stop: stopped %s\n", ok ? "successfully" : " *** Timed-out *** ");
	return 0;
}

int _bcm56xx_misc_init(void)
{
	int rv = 0;
	for (int b = 0; b < 5 && rv >= 0; b++) {
		uint32_t c = bcm56xx_m80000(b);
		const uint32_t seq[][2] = {{c + 1, b < 3 ? 255u : 1u}, {c + 2, 0}, {c + 4, 0x3ffffff},
					   {c + 5, 0}, {c + 7, 0}, {c + 8, 0}, {c + 10, 0xffffffff}};
		rv = wr_all(seq, 7);
	}
	return rv;
}

int bcm56xx_soc_reset_init(void)
{
	cmic_pci_setreg(CMIC_ENDIAN_SELECT, 0x7000007);
	cmic_pci_setreg(CMIC_ENDIAN_SELECT, 0);
	bcm56xx_sdma_abort();
	bcm56xx_soc_counter_stop();
	arl_mode(0);
	cmic_pci_setreg(CMIC_CONFIG, cmic_pci_getreg(CMIC_CONFIG) | 0x20);
	esw_delay_us(10000);
	cmic_pci_setreg(CMIC_ENDIAN_SELECT, 0);
	cmic_pci_setreg(CMIC_CONFIG, cmic_pci_getreg(CMIC_CONFIG) | 0x000c2003);
	cmic_irq_enable(0x18000);
	cmic_irq_enable(0x20000);
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x01);
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x13);
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x12);
	cmic_irq_enable(0x8);
	(void)_bcm56xx_misc_init();
	return 0;
}

// Port 27's group has no base in the per-port table; it is taken at the
// per-port stride (0x61b000) rather than landing on chip registers 0-4.
int bcm56xx_soc_mmu_init(void)
{
	int rv;
	for (int p = 0; p < 26; p++) {
		uint32_t m = bcm56xx_6pp000(p);
		bool fe = p < 24;
		const uint32_t seq[][2] = {{m, fe ? 76u : 128u}, {m + 1, fe ? 126u : 256u},
					   {m + 2, fe ? 0x3ae0u : 0xf000u},
					   {m + 4, fe ? 0x1400u : 0xf800u}, {m + 5, 0x10000}};
		if ((rv = wr_all(seq, 5)) < 0)
			return rv;
	}
	uint32_t m27 = bcm56xx_6pp000(27);
	const uint32_t seq27[][2] = {{m27, 76}, {0x680003, 0x86c}, {m27 + 1, 126},
				     {m27 + 2, 0x1c00}, {m27 + 4, 0x2000},
				     {0x640000, 0}, {0x641000, 0}, {0x642000, 0}, {0x643000, 0}};
	if ((rv = wr_all(seq27, 9)) < 0)
		return rv;
	uint32_t v;
	if ((rv = cmic_read_reg(0x680005, &v)) < 0)
		return rv;
	v = (v & ~0xffu) | 0xfc;
	if ((rv = cmic_write_reg(0x680005, v)) < 0)
		return rv;
	v &= ~0xfff00u;
	const uint32_t tail[][2] = {{0x680005, v}, {0x680004, 0x0400ff22}, {0x680006, 0x71df0400}};
	return wr_all(tail, 3);
}

int bcm56xx_soc_gbpsize_force(uint32_t size, uint32_t banks, uint32_t ddr, uint32_t width)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (dbg(ESW_DBG_MEM))
		printf("soc_gbpsize_force: size=0x%08x banks=%d ddr=%d width=%d\n", size, (int)banks,
		       (int)ddr, (int)width);
	if ((size == 0) != (banks == 0) || (width != 0 && width != 128))
		return SOC_E_PARAM;
	uint32_t dev = esw_pci_cfg_read(0) >> 16;
	uint32_t rev = esw_pci_cfg_read(8) & 0xff;
	uint32_t c = rev == 0xc0 || dev == 0x5605 || dev == 0x5615 ? (uint32_t)-3 : (uint32_t)-1;
	uint32_t v;
	int rv = cmic_read_reg(0x680001, &v);
	if (rv < 0)
		return rv;
	if (!((banks == 4 && width == 128) || banks == 0 || banks == 2 || width == 0 || width == 64))
		return SOC_E_PARAM;
	auto low = [&](uint32_t add, uint32_t hi) {
		return ((v & ~0x3ffu & 0x3fffff) | ((c + add) & 0x3ff)) | hi;
	};
	switch (size) {
	case 0: v &= 0x3ffc00; break;
	case 0x400000: v = low(0x40, 0x08000000); break;
	case 0x800000: v = low(0x80, 0x18800000); break;
	case 0x1000000: v = (v & 0x3ff000) | 0x394000fd; break;
	case 0x2000000: v = low(0x200, 0x7ac00000); break;
	case 0x4000000: v = low(0x400, 0xfdc00000); break;
	default: return SOC_E_PARAM;
	}
	if ((rv = cmic_write_reg(0x680001, v)) < 0)
		return rv;
	sc->gbp_size = size;
	sc->gbp_banks = banks;
	sc->gbp_ddr = ddr;
	sc->gbp_width = width / 8;
	return 0;
}

int bcm56xx_soc_gbpsize_probe(void)
{
	int rv = bcm56xx_soc_gbpsize_force(0x2000000, 4, 0, 128);
	struct esw_softc *sc = bcm56xx_scp;
	if (dbg(ESW_DBG_MEM))
		printf("soc_gbpsize_probe: rv=%d size=%d MB banks=%d DDR=%d\n", rv,
		       (int)(sc->gbp_size >> 20), (int)sc->gbp_banks, (int)sc->gbp_ddr);
	return rv;
}

int bcm_port_software_init(void)
{
	struct esw_softc *sc = bcm56xx_scp;
	uint32_t p = qvt_product_type;
	for (int port = 0; port < ESW_NPORTS; port++) {
		struct esw_port_rec *pr = &sc->port[port];
		pr->clear_req = 0;
		if (port < 24) {
			pr->phy = &phy_522xdrv_fe;
			pr->mac = &mac_fe;
			continue;
		}
		pr->mac = &mac_ge;
		pr->phy = nullptr;
		if (port == 25 && (p == 7 || p == 8 || p == 10))
			pr->phy = &bcm56xx_phy_5401drv_ge;
		else if (!(p == 7 || p == 8 || p == 10 || p == 12 || p == 13))
			printf("bcm_port_software_init: Unknown model %d\n", (int)p);
	}
	sc->autofwd_pbm = 0;
	sc->probed_pbm = 0;
	sc->port_init_done = 1;
	return 0;
}

int bcm_vtable_init(void)
{
	uint32_t zero[4] = {};
	int rv = cmic_write_memory(0x5000000, 4, zero);
	if (rv < 0)
		return rv;
	const uint32_t e[4] = {1, PBMP_ALL, PBMP_ALL, 0};
	for (int p = 0; p < 28; p++) {
		if (!(PBMP_ALL & 1u << p))
			continue;
		for (int c = 0; c < 3; c++)
			if ((rv = cmic_write_memory(0x5000000u + (uint32_t)c * 0x100000u + 1u + (uint32_t)p,
						    4, e)) < 0)
				return rv;
	}
	return 0;
}

int bcm_ptable_init(void)
{
	for (int p = 0; p < 28; p++) {
		if (!(PBMP_ALL & 1u << p))
			continue;
		uint32_t e[6] = {0xfffu | (uint32_t)port_kind(p) << 29, PBMP_ALL, PBMP_ALL, 0, 0,
				 0xffffffff};
		int rv = write_ptable(p, e);
		if (rv < 0)
			return rv;
	}
	return 0;
}

int bcm56xx_bcm_port_probe(uint32_t pbm, uint32_t *probed)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (!sc->port_init_done)
		return BCM_E_INIT;
	*probed = 0;
	for (int port = 0; port < ESW_NPORTS; port++) {
		if (!(pbm & 1u << port))
			continue;
		cmic_lock_memory(0);
		struct esw_port_rec *pr = &sc->port[port];
		pr->phy = bcm56xx_soc_phy_probe(port);
		pr->mac = bcm56xx_soc_mac_probe(port);
		int rv;
		if (pr->phy != nullptr && (rv = pr->phy->init(port)) < 0 && dbg(ESW_DBG_WARN))
			printf("Warning: Port %d: Failed to initialize PHY: %s\n", port + 1,
			       bcm_errmsg(rv));
		if (pr->mac != nullptr && (rv = pr->mac->init(port)) < 0 && dbg(ESW_DBG_WARN))
			printf("Warning: Port %d: Failed to initialize MAC: %s\n", port + 1,
			       bcm_errmsg(rv));
		cmic_unlock_memory(0);
		if (pr->mac != nullptr || pr->phy != nullptr)
			*probed |= 1u << port;
	}
	sc->probed_pbm = *probed;
	if (dbg(ESW_DBG_PORT))
		printf("Probed ports okay:  %x of %x\n", *probed, pbm);
	return 0;
}

int bcm56xx_bcm_port_init(void)
{
	struct esw_softc *sc = bcm56xx_scp;
	int rv;
	for (int b = 0; b < 4; b++)
		if ((rv = cmic_write_reg(bcm56xx_m80000(b) + 12, 0)) < 0)
			return rv;
	struct {
		int (*fn)(void);
		const char *fmt;
	} const steps[] = {{bcm_port_software_init, "Error :  Failed software port init: %s\n"},
			   {bcm_vtable_init, "bcm_vtable_init :  Failed init: %s\n"},
			   {bcm_ptable_init, "bcm_ptable_init :  Failed init: %s\n"}};
	for (const auto &s : steps)
		if ((rv = s.fn()) < 0) {
			if (dbg(ESW_DBG_ERR))
				printf(s.fmt, bcm_errmsg(rv));
			return rv;
		}
	uint32_t probed;
	if ((rv = bcm56xx_bcm_port_probe(PBMP_PROBE, &probed)) < 0) {
		if (dbg(ESW_DBG_ERR))
			printf("Error :  Failed port probe: %s\n", bcm_errmsg(rv));
		return rv;
	}
	for (int b = 0; b < 5; b++)
		for (uint32_t r = 33; r <= 35; r++)
			if ((rv = cmic_write_reg(bcm56xx_m80000(b) + r, 0)) < 0)
				return rv;
	for (int port = 0; port < ESW_NPORTS; port++)
		if ((PBMP_FWD & probed) & 1u << port)
			port_setup(port);
	for (int port = 0; port < ESW_NPORTS; port++) {
		if (probed & 1u << port)
			continue;
		rv = bcm_port_egress_enable_set(port, 0);
		if (rv < 0 && dbg(ESW_DBG_WARN))
			printf("Warning: Port %d: Egress disable failed: %s\n", port + 1,
			       bcm_errmsg(rv));
	}
	(void)sc;
	return 0;
}

int _bcm_port_stp_set(int port, int state)
{
	if (port < 0 || port > 27 || !(PBMP_ALL & 1u << port))
		panic("Assertion %s (file %s, line %d) failed!", "PBMP_MEMBER(PBMP_ALL, port)",
		      __FILE__, __LINE__);
	if (state > 4 || state < 0)
		return BCM_E_PARAM;
	static const uint32_t code[5] = {0, 1, 1, 2, 3};
	cmic_link_scan_pause();
	int rv = esw_link_bit_set(port, state == 4);
	uint32_t e[6];
	if (rv >= 0)
		rv = cmic_read_memory(bcm56xx_ptable_addr(0, port), 6, e);
	if (rv >= 0) {
		e[0] = (e[0] & ~0x3fffu) | code[state] << 12;
		e[1] &= 0x3fffffff;
		rv = write_ptable(port, e);
	}
	cmic_link_scan_continue();
	// The MAC follows the state even when a table write failed; its own
	// failure is the one reported.
	struct esw_port_rec *pr = port < ESW_NPORTS ? &bcm56xx_scp->port[port] : nullptr;
	if (pr != nullptr && pr->mac != nullptr) {
		int mrv = pr->mac->enable_set(port, state != 0);
		if (mrv < 0)
			return mrv;
	}
	return rv;
}

int bcm_port_egress_enable_set(int port, int enable)
{
	if (port < 0 || port > 25)
		return BCM_E_PARAM;
	cmic_lock_memory(0);
	int b = esw_port_block(port);
	uint32_t a = bcm56xx_m80000(b) + 1, v;
	uint32_t bit = port < 24 ? 1u << (port % 8) : 1u;
	int rv = cmic_read_reg(a, &v);
	if (rv >= 0)
		rv = cmic_write_reg(a, enable ? v | bit : v & ~bit);
	int result = rv;
	for (int k = 0; k < 5 && rv >= 0; k++) {
		uint32_t e;
		if ((rv = cmic_read_reg(bcm56xx_m80000(k) + 33, &e)) < 0)
			break;
		e = enable ? e | 1u << port : e & ~(1u << port);
		for (uint32_t r = 33; r <= 35 && rv >= 0; r++)
			rv = cmic_write_reg(bcm56xx_m80000(k) + r, e);
	}
	cmic_unlock_memory(0);
	return rv < 0 ? rv : result;
}

int bcm56xx_bcm_port_enable_set(int port, int enable)
{
	if (port < 0 || port >= ESW_NPORTS)
		return 0;
	const struct esw_phy_drv *phy = bcm56xx_scp->port[port].phy;
	return phy != nullptr ? phy->enable_set(port, enable) : 0;
}

int bcm56xx_bcm_port_enable_get(int port, int *enable)
{
	if (port < 0 || port >= ESW_NPORTS)
		return 0;
	const struct esw_phy_drv *phy = bcm56xx_scp->port[port].phy;
	return phy != nullptr ? phy->enable_get(port, enable) : 0;
}

int bcm56xx_bcm_port_autoneg_set(int port, int enable)
{
	const struct esw_phy_drv *phy = bcm56xx_scp->port[port].phy;
	if (phy == nullptr)
		return 0;
	cmic_lock_memory(0);
	int rv = phy->an_set(port, enable);
	cmic_unlock_memory(0);
	return rv;
}

int bcm_port_autoforward_set(int port, int flag)
{
	struct esw_softc *sc = bcm56xx_scp;
	if (!sc->port_init_done)
		return BCM_E_INIT;
	if (flag)
		sc->autofwd_pbm |= 1u << port;
	else
		sc->autofwd_pbm &= ~(1u << port);
	return 0;
}

int bcm56xx_bcm_filter_destroy(void) { return 0; }

int bcm56xx_bcm_init(void)
{
	struct esw_softc *sc = bcm56xx_scp;
	int rv;
	struct {
		int (*fn)(void);
		const char *msg;
	} const steps[] = {
		{bcm56xx_soc_reset_init, "bcm_init: Device reset failed\n"},
		{bcm56xx_soc_mmu_init, "bcm_init: MMU initialization failed\n"},
		{bcm56xx_soc_gbpsize_probe, "bcm_init: GBP sizing failed\n"},
		{cmic_init_sfap, "bcm_init: SFAP INIT failed\n"},
		{bcm56xx_bcm_port_init, "bcm_init: Failed to initialize BCM driver layer\n"},
		{bcm56xx_soc_arl_init, "bcm_init: Could not init ARL\n"},
	};
	for (const auto &s : steps)
		if ((rv = step(s.fn(), s.msg)) < 0)
			return rv;
	bool msgs = (global_log_flag & 0x180) != 0;
	if (msgs && (rv = step(arl_mode(2), "bcm_init: Could not enable ARL DMA\n")) < 0)
		return rv;
	for (int port = 0; port < ESW_NPORTS; port++) {
		if (bcm_port_autoforward_set(port, 0) < 0 && dbg(ESW_DBG_WARN))
			printf("bcm_init: Could not disable autoforward on port %d\n", port);
		if (bcm56xx_bcm_port_autoneg_set(port, 1) < 0 && dbg(ESW_DBG_WARN))
			printf("bcm_init: Could not enable autoneg on port %d\n", port);
		if (mac_stat_clear(port) < 0 && dbg(ESW_DBG_WARN))
			printf("bcm_init: Could not clear stats on port %d\n", port);
	}
	if (msgs) {
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x0b);
		cmic_irq_enable(0x6);
	} else {
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x8b);
	}
	if (dbg(ESW_DBG_LINKSCAN)) {
		cmic_link_scan(0xffffff, 0);
		cmic_irq_enable(0x10);
	}
	cmic_irq_enable(0x8);
	sc->stats_state = 1;
	return 0;
}

int esw_ports_enable_set(uint32_t pbm, int enable)
{
	int rv = 0;
	for (int port = 0; port < 28; port++) {
		if (!(pbm & 1u << port))
			continue;
		rv = bcm56xx_bcm_port_enable_set(port, enable);
		if (rv < 0 && (global_log_flag & ESW_DBG_WARN))
			printf("Warning: Port %d: %s failed: %s\n", port + 1,
			       enable ? "enable" : "disable", bcm_errmsg(rv));
		if (global_log_flag & ESW_DBG_ENABLE)
			printf("esw: port %d %s\n", port, enable ? "enabled" : "disabled");
	}
	return rv;
}

} // extern "C"
