// Intel 8255x interrupt handler and reception: the overload pause, the
// frames taken off the receive ring and handed to the raw diagnostic path,
// capture, the software filter and the interface layer.

#include "dev/fxp/if_fxpvar.h"
#include "net/link/netisr.h"
#include "net/link/if_i802.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// Input overload. The stack counts the received packets it had to drop at
// full queues and sockets (net_rx_wasted): all their input work was done
// for nothing, and under a flood that work keeps the interrupt and netisr
// threads busy so that the reading program never runs (receive livelock).
// Once that happens, reception goes from interrupts to a poll every tick
// that takes at most rx_budget frames off the ring: halved after a tick
// with waste, grown while there is none. What the budget leaves waits on
// the ring, and what finds the ring full the controller drops, at no cost
// to the processor (dev.fxp.N.rx_resource). After RX_CALM_TICKS without
// waste at the full budget, interrupts again.
constexpr int RX_BUDGET_MIN = 2;
constexpr int RX_BUDGET_MAX = FXP_NRFABUFS;
constexpr int RX_CALM_TICKS = 100;

void rx_throttle(struct fxp_softc *sc)
{
	CSR_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, FXP_SCB_INTR_DISABLE);
	sc->ifx.rx_throttled++;
	sc->rx_budget = RX_BUDGET_MAX / 2;
	sc->rx_calm = 0;
	sc->rx_wasted_seen = net_rx_wasted;
	callout_reset(&sc->rx_poll, 1, fxp_rx_poll, sc);
}

// Also checked between status rounds: under a flood the status never
// clears and one interrupt would otherwise take frames for ever.
void intr_loop(struct fxp_softc *sc)
{
	for (;;) {
		uint8_t statack = CSR_READ_1(sc, FXP_CSR_SCB_STATACK);
		if (statack == 0 || statack == 0xff)
			break;
		CSR_WRITE_1(sc, FXP_CSR_SCB_STATACK, statack);
		fxp_intr_body(sc, &sc->ifd, statack);
		if (net_rx_wasted != sc->rx_wasted_seen) {
			rx_throttle(sc);
			break;
		}
	}
}

} // namespace

extern "C" {

// One tick of throttled reception (the controller lock held): the status
// gathered since the last one, then at most the budget of frames.
void fxp_rx_poll(void *arg)
{
	auto *sc = (struct fxp_softc *)arg;
	if (sc->suspended || !(sc->ifd.ifd_devflags & FXP_IFD_RUNNING) || sc->rx_budget == 0)
		return;
	uint32_t wasted = net_rx_wasted - sc->rx_wasted_seen;
	sc->rx_wasted_seen = net_rx_wasted;
	if (wasted != 0) {
		sc->rx_budget = sc->rx_budget / 2 > RX_BUDGET_MIN ? sc->rx_budget / 2 : RX_BUDGET_MIN;
		sc->rx_calm = 0;
	} else if (sc->rx_budget < RX_BUDGET_MAX) {
		sc->rx_budget += sc->rx_budget / 8 + 1;
		if (sc->rx_budget > RX_BUDGET_MAX)
			sc->rx_budget = RX_BUDGET_MAX;
	} else if (++sc->rx_calm >= RX_CALM_TICKS) {
		// Calm again: the rest of the ring and what comes go by interrupt.
		sc->rx_budget = 0;
		CSR_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, 0);
		intr_loop(sc);
		return;
	}
	uint8_t statack = CSR_READ_1(sc, FXP_CSR_SCB_STATACK);
	if (statack == 0xff)
		return;
	if (statack != 0)
		CSR_WRITE_1(sc, FXP_CSR_SCB_STATACK, statack);
	// Frames completed while the interrupt was masked need not be flagged.
	fxp_rx_body(sc, &sc->ifd, (uint8_t)(statack | FXP_SCB_STATACK_FR), sc->rx_budget);
	callout_reset(&sc->rx_poll, 1, fxp_rx_poll, sc);
}

void fxp_intr(void *arg)
{
	auto *sc = (struct fxp_softc *)arg;
	FXP_LOCK(sc);
	if (!sc->suspended && sc->rx_budget == 0)
		intr_loop(sc);
	FXP_UNLOCK(sc);
}

} // extern "C"

namespace {

// The software filter: a full entry matches all six bytes, a prefix its
// whole bytes and its masked last byte.
bool sw_filter_pass(ifd_t *ifd, const uint8_t *dst)
{
	auto *f = (struct i802_filter *)ifd->ifd_i802_filter;
	if (f == nullptr || (f->if_mode & 0x8000) == 0)
		return true;
	auto match = [](struct i802_entry *e, void *arg) -> int {
		auto *d = (const uint8_t *)arg;
		int whole = e->ie_plen / 8;
		if (memcmp(e->ie_addr, d, whole) != 0)
			return 0;
		return whole == 6 || ((e->ie_addr[whole] ^ d[whole]) & e->ie_pmask) == 0;
	};
	return i802_filter_walk(f, match, (void *)dst) != 0;
}

// Frames on the port toward the forwarding engine carry the empty type-45
// tag while this engine is no transit host.
bool tag_transit(struct fxp_softc *sc, struct mbuf *m)
{
	if (sc->ifd.ifd_index != 1)
		return true;
	int transit = &rt_pfe_transit_host != nullptr ? rt_pfe_transit_host : 0;
	if (transit != 0 || m_tag_locate(m, 0, 45, nullptr) != nullptr)
		return true;
	struct m_tag *t = m_tag_alloc(0, 45, 0, M_NOWAIT);
	if (t == nullptr) {
		sc->ifx.idrops++;
		return false;
	}
	m_tag_prepend(m, t);
	return true;
}

// Steps of one complete frame short of the interface layer: the length
// and CRC checks, the counters, the diagnostic hook, BPF, the software
// filter and the transit tag. Answers the frame to hand up, or null.
struct mbuf *rx_accept(struct fxp_softc *sc, ifd_t *ifd, struct mbuf *m, struct fxp_rfa *rfa)
{
	int len = rfa->actual_size & FXP_RFA_SIZE_MASK;
	if (len < ETHER_HDR_LEN || len > FXP_RFA_BUFSZ - sc->rfa_size ||
	    (rfa->rfa_status & FXP_RFA_STATUS_CRC)) {
		m_freem(m);
		return nullptr;
	}
	m->m_pkthdr.len = m->m_len = len;
	m->m_next = nullptr;
	sc->ifx.ibytes += (uint32_t)len;
	if (fxp_diag_recv(sc, &sc->diag, &fxp_diag_callbacks, m))
		return nullptr;
	if (bpf_ifdmtap != nullptr && ifd->ifd_bpf != nullptr)
		bpf_ifdmtap(ifd, m, 1);
	if (!sw_filter_pass(ifd, mtod(m, const uint8_t *))) {
		m_freem(m);
		return nullptr;
	}
	if (!tag_transit(sc, m)) {
		m_freem(m);
		return nullptr;
	}
	return m;
}

} // namespace

extern "C" {

void fxp_intr_body(struct fxp_softc *sc, ifd_t *ifd, uint8_t statack)
{
	fxp_rx_body(sc, ifd, statack, 0);
}

// The status's work with at most budget frames taken off the ring (0: all
// there are).
void fxp_rx_body(struct fxp_softc *sc, ifd_t *ifd, uint8_t statack, int budget)
{
	if (statack & (FXP_SCB_STATACK_CXTNO | FXP_SCB_STATACK_CNA)) {
		fxp_txeof(sc);
		sc->watchdog.it_count = 0;
		if (sc->tx_queued == 0 && sc->need_mcsetup)
			fxp_mc_setup(ifd);
		if (sc->ifx.snd.ifq_len > 0)
			fxp_start_body(ifd);
	}
	if ((statack & (FXP_SCB_STATACK_RNR | FXP_SCB_STATACK_FR)) == 0)
		return;
	// The frames are taken off the ring (each slot re-posted at once) and
	// the receive unit restarted before any goes up: the interface layer's
	// input can take long, and a unit that ran out of areas drops every
	// frame that arrives until it is restarted.
	struct mbuf *batch = nullptr, **tailp = &batch;
	bool drained = true;
	int taken = 0;
	while (sc->rx_head != nullptr) {
		struct fxp_rx *rxp = sc->rx_head;
		struct mbuf *m = rxp->rx_mbuf;
		struct fxp_rfa *rfa = fxp_rfa_of(m);
		bus_dmamap_sync(sc->fxp_mtag, rxp->rx_map, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
		if ((rfa->rfa_status & FXP_RFA_STATUS_C) == 0)
			break;
		if (budget != 0 && taken == budget) {
			drained = false;
			break;
		}
		taken++;
		sc->rx_head = rxp->rx_next;
		if (sc->rx_head == nullptr)
			sc->rx_tail = nullptr;
		// The slot goes back at the tail: with a new buffer, or with the
		// one it holds when none can be had (the frame is dropped).
		if (fxp_add_rfabuf(sc, rxp, nullptr) != 0) {
			sc->ifx.rx_nobuf++;
			(void)fxp_add_rfabuf(sc, rxp, m);
			continue;
		}
		if ((m = rx_accept(sc, ifd, m, rfa)) != nullptr) {
			m->m_nextpkt = nullptr;
			*tailp = m;
			tailp = &m->m_nextpkt;
		}
	}
	// A unit that ran out of areas restarts at the first area not yet
	// complete: restarted at a complete one (frames the budget left on
	// the ring), it would write over a frame not yet handed up.
	if (statack & FXP_SCB_STATACK_RNR) {
		sc->ifx.rx_rnr++;
		sc->rx_restart = true;
	}
	if (sc->rx_restart) {
		struct fxp_rx *free = sc->rx_head;
		while (!drained && free != nullptr) {
			bus_dmamap_sync(sc->fxp_mtag, free->rx_map,
					BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
			if ((fxp_rfa_of(free->rx_mbuf)->rfa_status & FXP_RFA_STATUS_C) == 0)
				break;
			free = free->rx_next;
		}
		if (drained || free != nullptr) {
			sc->rx_restart = false;
			fxp_scb_wait(sc);
			if (free != nullptr)
				CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, free->rx_addr);
			fxp_scb_cmd(sc, FXP_SCB_COMMAND_RU_START);
		}
	}
	if (batch == nullptr)
		return;
	FXP_UNLOCK(sc);
	while (batch != nullptr) {
		struct mbuf *m = batch;
		batch = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if (ifd->ifd_procs.input != nullptr)
			ifd->ifd_procs.input(ifd, m);
		else
			m_freem(m);
	}
	FXP_LOCK(sc);
}

} // extern "C"
