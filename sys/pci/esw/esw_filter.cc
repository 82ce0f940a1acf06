// Ingress filter entry points the core calls: port filters at late attach
// and diagnostic port steering. The filter processor tables (IMASK and
// IRULE) are not programmed here yet; these do the port-control and
// port-table parts.

#include "pci/esw/esw.h"
#include "dev/qvthost/qvthost.h"
#include "sys/systm.h"

namespace {

uint32_t blk_ctrl(int b) { return 0x80000u + (uint32_t)b * 0x100000u; }

// Filtering on or off in every block (bit 3 of the block control register).
int filtering_set(int on)
{
	for (int b = 0; b < 5; b++) {
		uint32_t v;
		int rv = cmic_read_reg(blk_ctrl(b), &v);
		if (rv < 0)
			return rv;
		if ((rv = cmic_write_reg(blk_ctrl(b), on ? v | 0x8 : v & ~0x8u)) < 0)
			return rv;
	}
	return 0;
}

int ptable_bitmap_set(int port, uint32_t pbm)
{
	uint32_t e[6];
	int rv = cmic_read_memory(esw_ptable_addr(0, port), 6, e);
	if (rv < 0)
		return rv;
	e[1] = (e[1] & ~0x1fffffffu) | (pbm & 0x1fffffff);
	for (int c = 0; c < 3; c++)
		if ((rv = cmic_write_memory(esw_ptable_addr(c, port), 6, e)) < 0)
			return rv;
	return 0;
}

} // namespace

extern "C" {

int esw_port_filter(int enable)
{
	int rv = filtering_set(0);
	if (rv < 0)
		return rv;
	switch (qvt_product_type) {
	case 8:
	case 12:
	case 13:
		return 0;
	case 7:
	case 10:
		break;
	default:
		printf("esw_port_filter: unknown model %d\n", (int)qvt_product_type);
		return SOC_E_UNAVAIL;
	}
	(void)enable;
	return filtering_set(1);
}

int mac_set_port_steer(int port, int peer, int flag)
{
	if (port < 0 || port >= ESW_NPORTS || peer < 0 || peer >= ESW_NPORTS)
		return BCM_E_PARAM;
	if (qvt_product_type == 10 && !esw_mfg_diag_mode && (global_log_flag & ESW_DBG_ERR))
		printf("Port steer for port %d should be done only in diagnostic mode\n", port);
	int rv = filtering_set(flag);
	if (rv < 0)
		return rv;
	uint32_t e = flag ? (1u << port | 1u << peer) : 0x3ffffff;
	if ((rv = ptable_bitmap_set(peer, e)) < 0 || (rv = ptable_bitmap_set(port, e)) < 0)
		return rv;
	if (!flag)
		return 0;
	uint32_t pair = 1u << port | 1u << peer;
	uint32_t others = bcm56xx_scp->enabled_pbm & ~pair;
	if (others)
		esw_ports_enable_set(others, 0);
	return esw_ports_enable_set(pair, 1);
}

} // extern "C"
