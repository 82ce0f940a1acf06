// Intel 8255x link: the locked initialisation that starts the once-a-second
// link and statistics poll, the poll itself, the multicast re-filter it runs
// after a quiet minute, the link-change log line and the transmit watchdog.
// The PHY's start-up is fxp_phy.cc, below the engine that calls it.

#include "dev/fxp/if_fxpvar.h"
#include "i386/include/clock.h"
#include "net/if/if_attach.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr uint64_t S10 = 10000000, S100 = 100000000;

void announce(struct fxp_softc *sc, uint32_t change)
{
	ifd_t *ifd = &sc->ifd;
	struct timeval tv;
	getmicrotime(&tv);
	ifd->ifd_change_time = tv;
	fxp_phylog(ifd, change);
	ifd_change(ifd, change);
	if (change & 0x0002)
		ether_ifchange(ifd, change);
}

// State 2: the link check. Answers true when the pass goes on to state 3.
bool link_check(struct fxp_softc *sc)
{
	ifd_t *ifd = &sc->ifd;
	int bmsr = fxp_phy_read(sc, MII_BMSR);
	int phys = fxp_phy_read(sc, FXP_PHY_STATUS);
	int bmcr = fxp_phy_read(sc, MII_BMCR);
	uint64_t speed = (phys & 0x2) ? S100 : S10;
	uint8_t duplex = (phys & 0x1) ? 2 : 1;
	uint16_t autoneg = (bmcr & BMCR_AUTOEN) ? 0x4 : 0;
	uint32_t change = 0;
	if (speed != sc->ifx.speed || duplex != sc->ifx.duplex ||
	    autoneg != (sc->ifx.mopt & 0x4)) {
		sc->ifx.speed = speed;
		sc->ifx.duplex = duplex;
		sc->ifx.mopt = (uint16_t)((sc->ifx.mopt & ~0x4) | autoneg);
		change |= 0x0004;
	}
	bool link = (bmsr & BMSR_LINK) != 0;
	if ((ifd->ifd_devflags & FXP_IFD_LINKDOWN) && link) {
		ifd->ifd_devflags &= (uint16_t)~FXP_IFD_LINKDOWN;
		ifd->ifd_flags &= ~(uint32_t)FXP_CFG_LINKDOWN;
		change |= 0x4002;
	} else if (!(ifd->ifd_devflags & FXP_IFD_LINKDOWN) && !link) {
		ifd->ifd_devflags |= FXP_IFD_LINKDOWN;
		ifd->ifd_flags |= FXP_CFG_LINKDOWN;
		ifqflush(&sc->ifx.snd);
		change |= 0x4002;
	}
	if (change != 0)
		announce(sc, change);
	if (!link)
		return false;
	if (sc->rx_idle_secs > 60) {
		sc->rx_idle_secs = 0;
		fxp_mfilter_locked(ifd);
	}
	return true;
}

void counter_dump_start(struct fxp_softc *sc)
{
	if (CSR_READ_1(sc, FXP_CSR_SCB_COMMAND) != 0) {
		static const int words[] = {0, 3, 8, 9, 10, 11, 12, 13};
		for (int w : words)
			sc->fxp_stats->w[w] = 0;
		return;
	}
	DELAY(2);
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_DUMPRESET);
	sc->stats_state = 4;
}

void counter_collect(struct fxp_softc *sc)
{
	bus_dmamap_sync(sc->fxp_stag, sc->fxp_smap, BUS_DMASYNC_POSTREAD);
	struct fxp_ifd_ext *x = &sc->ifx;
	volatile uint32_t *w = sc->fxp_stats->w;
	if ((x->ipackets >> 32) != 0 || (uint32_t)x->ipackets > sc->last_ipackets)
		sc->rx_idle_secs = 0;
	else
		sc->rx_idle_secs++;
	sc->last_ipackets = (uint32_t)x->ipackets;
	if (w[FXP_ST_RX_GOOD] != 0) {
		x->ipackets += w[FXP_ST_RX_GOOD];
		sc->rx_idle_secs = 0;
	}
	x->opackets += w[FXP_ST_TX_GOOD];
	x->collisions += w[FXP_ST_TX_COLL];
	if (w[FXP_ST_TX_UNDERRUN] != 0)
		x->oerrors += w[FXP_ST_TX_UNDERRUN];
	x->ierrors += (uint64_t)w[FXP_ST_RX_CRC] + w[FXP_ST_RX_ALIGN] + w[FXP_ST_RX_RNR] +
		      w[FXP_ST_RX_OVERRUN];
	x->rx_resource += w[FXP_ST_RX_RNR];
	x->rx_overrun += w[FXP_ST_RX_OVERRUN];
	sc->stats_state = ((ticks / hz) % 10 == 0) ? 2 : 3;
}

} // namespace

extern "C" {

void fxp_init(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	FXP_LOCK(sc);
	fxp_init_body(sc);
	// A PHY reset that already shows link is polled at once, not a second
	// later: the interface drops every frame while it is marked down, the
	// first ones after configuration among them (an ARP request for the
	// address just set).
	bool link = sc->stats_state == 1 && (fxp_mii_read(sc, sc->phy_addr, MII_BMSR) & BMSR_LINK);
	callout_reset(&sc->stat_ch, link ? 1 : hz, fxp_tick, sc);
	FXP_UNLOCK(sc);
}

int fxp_mfilter_locked(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	uint16_t old_state = ifd->ifd_devflags & (FXP_IFD_ALLMULTI | FXP_IFD_PROMISC);
	int old_multi = sc->need_multiaddr;
	fxp_addr_filter(ifd, FXP_MAXMCADDR);
	if ((ifd->ifd_devflags & (FXP_IFD_ALLMULTI | FXP_IFD_PROMISC)) != old_state ||
	    sc->need_multiaddr != old_multi) {
		bool held = mtx_owned(&sc->sc_mtx);
		if (held)
			fxp_init_body(sc);
		else
			fxp_init(ifd);
		return 0;
	}
	bool held = mtx_owned(&sc->sc_mtx);
	if (!held)
		FXP_LOCK(sc);
	fxp_mc_setup(ifd);
	if (!held)
		FXP_UNLOCK(sc);
	return 0;
}

void fxp_tick(void *arg)
{
	auto *sc = (struct fxp_softc *)arg;
	int next = hz;
	switch (sc->stats_state) {
	case 0:
		break;
	case 1:
		if ((fxp_phy_read(sc, MII_BMSR) & BMSR_LINK) == 0) {
			if (++sc->linkwait <= 4)
				break;
			fxp_phy_write(sc, MII_BMCR, 0x1200);
		}
		sc->stats_state = 2;
		[[fallthrough]];
	case 2:
		if (!link_check(sc))
			break;
		sc->stats_state = 3;
		[[fallthrough]];
	case 3:
		counter_dump_start(sc);
		next = 5 * hz;
		break;
	case 4:
		counter_collect(sc);
		break;
	default:
		panic("if_fxp: unknown state");
	}
	callout_reset(&sc->stat_ch, next, fxp_tick, sc);
}

void fxp_phylog(ifd_t *ifd, uint32_t change)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	int phys = fxp_phy_read(sc, FXP_PHY_STATUS);
	kern_log(5, "%s: %s%s%s %dMb / %s-duplex\n", ifd->ifd_name,
		 (change & 0x4000) ? "link " : "", (change & 0x0004) ? "media " : "",
		 (ifd->ifd_devflags & FXP_IFD_LINKDOWN) ? "DOWN" : "UP", (phys & 0x2) ? 100 : 10,
		 (phys & 0x1) ? "full" : "half");
}

void fxp_watchdog(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	FXP_LOCK(sc);
	if (sc->diag_loopback || sc->diag_external ||
	    (ifd->ifd_flags & (FXP_CFG_LINKDOWN | FXP_CFG_DISABLED))) {
		FXP_UNLOCK(sc);
		return;
	}
	struct ifqueue *q = &sc->ifx.snd;
	if (q->ifq_len < q->ifq_maxlen && q->ifq_count < q->ifq_maxcount)
		ifd->ifd_devflags &= (uint16_t)~FXP_IFD_OACTIVE;
	bus_dmamap_sync(sc->cbl_tag, sc->cbl_map, BUS_DMASYNC_POSTREAD);
	// An idle ring's blocks read complete from initialisation: only a
	// queued block that completed means a lost interrupt.
	if (sc->tx_queued > 0 && (sc->tx_first->tx_cb->hdr.cb_status & FXP_CB_STATUS_C)) {
		// The interrupt never came, so its status byte may be clear too:
		// handle the completion the controller did not report.
		kern_log(6, "%s: device timeout, recovered (A)\n", ifd->ifd_name);
		FXP_UNLOCK(sc);
		fxp_intr(sc);
		FXP_LOCK(sc);
		if (sc->tx_queued > 0 && (sc->tx_first->tx_cb->hdr.cb_status & FXP_CB_STATUS_C))
			fxp_intr_body(sc, ifd, FXP_SCB_STATACK_CNA);
		FXP_UNLOCK(sc);
		return;
	}
	if (sc->tx_queued == 0) {
		kern_log(6, "%s: device timeout, recovered (B)\n", ifd->ifd_name);
		FXP_UNLOCK(sc);
		fxp_start(ifd);
		return;
	}
	kern_log(6, "%s: device timeout\n", ifd->ifd_name);
	sc->ifx.oerrors++;
	fxp_init_body(sc);
	FXP_UNLOCK(sc);
}

} // extern "C"
