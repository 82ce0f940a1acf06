// Intel 8255x PHY start-up: the reset, the National PHYs' extra setting
// and the media the configuration asks for. Below the engine, whose
// initialisation ends with it.

#include "dev/fxp/if_fxpvar.h"
#include "i386/include/clock.h"
#include "sys/systm.h"

namespace {

// Resets the PHY, marks the link down and, for the PHY types it knows, programs autonegotiation or
// a fixed speed and duplex. stats_state is both input and output: zero asks for the full start-up,
// and the value left behind tells fxp_tick where to resume.
constexpr uint64_t S10 = 10000000, S100 = 100000000;

void media_program(struct fxp_softc *sc)
{
	int anar = 0x01e1, bmcr = 0x1200;
	bool forced = (sc->media_mopt & 0x4) == 0 &&
		      (sc->media_speed == S10 || sc->media_speed == S100) &&
		      (sc->media_duplex == 1 || sc->media_duplex == 2);
	// A fixed mode has no negotiation to wait for, so the poll skips state 1. For 100 Mb half
	// duplex, anar becomes 0x0180 & ~0x0140 = 0x0080.
	if (forced) {
		sc->stats_state = 2;
		if (sc->media_speed == S10) {
			anar = 0x0061;
			bmcr = 0x0000;
		} else {
			anar = 0x0180;
			bmcr = BMCR_S100;
		}
		if (sc->media_duplex == 1) {
			anar &= ~0x0140;
			bmcr &= ~BMCR_FDX;
		} else {
			anar &= ~0x00a1;
			bmcr |= BMCR_FDX;
		}
	}
	fxp_phy_write(sc, MII_ANAR, anar);
	fxp_phy_write(sc, MII_BMCR, bmcr);
	(void)fxp_phy_read(sc, MII_BMSR);
}

} // namespace

extern "C" {

void fxp_phy_startup(struct fxp_softc *sc)
{
	// A PHY already started keeps its media; callers zero stats_state to force a reset.
	if (sc->stats_state != 0) {
		sc->stats_state = 2;
		return;
	}
	fxp_phy_write(sc, MII_BMCR, BMCR_RESET);
	// Bounded at roughly one second of delay: 200001 reads, 5 us apart.
	for (int i = 0; i <= 200000; i++) {
		if ((fxp_phy_read(sc, MII_BMCR) & BMCR_RESET) == 0)
			break;
		DELAY(5);
	}
	sc->stats_state = 1;
	sc->ifd.ifd_flags |= FXP_CFG_LINKDOWN;
	sc->ifd.ifd_devflags |= FXP_IFD_LINKDOWN;
	sc->linkwait = 0;
	switch (sc->phy_type) {
	case FXP_PHY_DP83840A:
	case FXP_PHY_DP83840:
		fxp_phy_write(sc, FXP_DP83840_PCR, fxp_phy_read(sc, FXP_DP83840_PCR) | 0x0422);
		[[fallthrough]];
	case FXP_PHY_82555:
		media_program(sc);
		break;
	default:
		if (sc->phy_type != 0 || sc->phy_addr != 0)
			printf("%s: warning: unsupported PHY, type = %d, addr = %d\n",
			       sc->ifd.ifd_name, sc->phy_type, sc->phy_addr);
	}
}

} // extern "C"
