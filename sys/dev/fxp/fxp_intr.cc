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

// Input overload: within 10 ms the stack dropped a quarter ring of
// received packets at full queues or sockets, all their input work done
// for nothing. Reception then pauses for 10 ms (interrupts masked), and
// again while the backlog still drops: the controller drops what comes,
// at no cost to the processor, which goes to the protocols and programs
// behind the full queues. Without it a UDP flood keeps the interrupt and
// netisr threads busy and the reading program never runs (receive
// livelock).
int rx_window()
{
	return hz / 100 > 0 ? hz / 100 : 1;
}

constexpr uint32_t RX_WASTE_LIMIT = FXP_NRFABUFS / 4;

void rx_window_restart(struct fxp_softc *sc)
{
	sc->rx_window_start = ticks;
	sc->rx_wasted_seen = net_rx_wasted;
}

bool rx_overloaded(struct fxp_softc *sc)
{
	if (ticks - sc->rx_window_start >= rx_window() || ticks - sc->rx_window_start < 0)
		rx_window_restart(sc);
	return net_rx_wasted - sc->rx_wasted_seen >= RX_WASTE_LIMIT;
}

void rx_pause(struct fxp_softc *sc)
{
	CSR_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, FXP_SCB_INTR_DISABLE);
	sc->ifx.rx_paused++;
	rx_window_restart(sc);
	callout_reset(&sc->rx_resume, rx_window(), fxp_rx_resume, sc);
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
		if (rx_overloaded(sc)) {
			rx_pause(sc);
			break;
		}
	}
}

} // namespace

extern "C" {

// The pause is over (the controller lock held): interrupts again and what
// the status gathered meanwhile is taken here (a controller need not
// interrupt for status that was already pending when unmasked); or
// another pause while the overload lasts.
void fxp_rx_resume(void *arg)
{
	auto *sc = (struct fxp_softc *)arg;
	if (sc->suspended || !(sc->ifd.ifd_devflags & FXP_IFD_RUNNING))
		return;
	if (net_rx_wasted - sc->rx_wasted_seen >= RX_WASTE_LIMIT) {
		rx_pause(sc);
		return;
	}
	rx_window_restart(sc);
	CSR_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, 0);
	intr_loop(sc);
}

void fxp_intr(void *arg)
{
	auto *sc = (struct fxp_softc *)arg;
	FXP_LOCK(sc);
	if (!sc->suspended && rx_overloaded(sc))
		rx_pause(sc);
	else if (!sc->suspended)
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
	while (sc->rx_head != nullptr) {
		struct fxp_rx *rxp = sc->rx_head;
		struct mbuf *m = rxp->rx_mbuf;
		struct fxp_rfa *rfa = fxp_rfa_of(m);
		bus_dmamap_sync(sc->fxp_mtag, rxp->rx_map, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
		if ((rfa->rfa_status & FXP_RFA_STATUS_C) == 0)
			break;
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
	if (statack & FXP_SCB_STATACK_RNR) {
		sc->ifx.rx_rnr++;
		fxp_scb_wait(sc);
		if (sc->rx_head != nullptr)
			CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, sc->rx_head->rx_addr);
		fxp_scb_cmd(sc, FXP_SCB_COMMAND_RU_START);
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
