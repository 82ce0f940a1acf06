// Broadcom BCM5700 driver: the diagnostic modes (internal loopback,
// external promiscuous) and the operations table the shared raw
// diagnostic path (fxp_diag.cc) calls them through.

#include "dev/bcm/if_bcmvar.h"

extern "C" {

int is_bcm_mode(void *scp, int mode)
{
	auto *sc = (struct b5700_softc *)scp;
	bool lb = (sc->mac_mode & B5700_MAC_LOOPBACK) != 0;
	bool ext = (sc->rx_mode & B5700_RX_PROMISC) != 0;
	switch (mode) {
	case 1:
		return lb;
	case 2:
		return ext;
	case 3:
		return lb || ext;
	}
	return 0;
}

void set_bcm_mode(void *scp, int mode, int on)
{
	auto *sc = (struct b5700_softc *)scp;
	if (mode == 1) {
		sc->mac_mode = on ? sc->mac_mode | B5700_MAC_DIAG_BITS
				  : sc->mac_mode & ~(uint32_t)B5700_MAC_DIAG_BITS;
		b5700_wr(sc, B5700_MAC_MODE, sc->mac_mode);
	} else if (mode == 2) {
		sc->rx_mode = on ? sc->rx_mode | B5700_RX_PROMISC
				 : sc->rx_mode & ~(uint32_t)B5700_RX_PROMISC;
		b5700_wr(sc, B5700_RX_MODE, sc->rx_mode);
	}
}

const struct fxp_diag_ops bcm_diag_callbacks = {is_bcm_mode, set_bcm_mode, b5700_process_xmit};

} // extern "C"
