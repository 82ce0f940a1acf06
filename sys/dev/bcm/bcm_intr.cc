// Broadcom BCM5700 driver: the interrupt handler and the receive path,
// which hands frames to the raw diagnostic path (bcm_diag.cc) before the
// interface layer.

#include "dev/bcm/if_bcmvar.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
extern int debug_mpsafenet __attribute__((weak));
}

namespace {

// Reposts the buffer of a dropped frame at the producer slot.
void repost(struct b5700_softc *sc, const volatile struct b5700_rxd *std, uint32_t opaque)
{
	volatile struct b5700_rxd *d = &sc->std_ring[sc->std_prod];
	if (d != std && d->opaque != 0)
		m_freem((struct mbuf *)(uintptr_t)d->opaque);
	if (d != std) {
		d->addr_hi = std->addr_hi;
		d->addr_lo = std->addr_lo;
		d->len = std->len;
		d->flags = std->flags;
		d->type = std->type;
		d->csum_ip = std->csum_ip;
		d->csum_tcp = std->csum_tcp;
	}
	d->index = (uint16_t)sc->std_prod;
	d->opaque = opaque;
	sc->std_prod = (sc->std_prod + 1) % B5700_STD_RING;
}

void deliver(struct b5700_softc *sc, struct mbuf *m, int len)
{
	ifd_t *ifd = &sc->ifd;
	m->m_len = m->m_pkthdr.len = len;
	sc->ifx.ipackets++;
	sc->ifx.ibytes += (uint32_t)len;
	if (fxp_diag_recv(sc, &sc->diag, &bcm_diag_callbacks, m))
		return;
	if (ifd->ifd_bpf != nullptr && bpf_ifdmtap != nullptr)
		bpf_ifdmtap(ifd, m, 1);
	if (ifd->ifd_procs.input != nullptr)
		ifd->ifd_procs.input(ifd, m);
	else
		m_freem(m);
}

// One return descriptor. The chip's slot index and length are checked (a
// slot past the ring or a length past the buffer would take memory that is
// not the frame's), and the packet is the one the driver posted at that
// slot, not the pointer the descriptor carries back.
void recv_one(struct b5700_softc *sc, const volatile struct b5700_rxd *r)
{
	uint32_t slot = r->index;
	if (slot >= B5700_STD_RING || r->len > B5700_RXBUF_LEN) {
		sc->ifx.ierrors++;
		return;
	}
	volatile struct b5700_rxd *std = &sc->std_ring[slot];
	uint32_t opaque = std->opaque;
	std->opaque = 0;
	if (opaque == 0) {
		sc->ifx.ierrors++;
		return;
	}
	auto *m = (struct mbuf *)(uintptr_t)opaque;
	if (r->error != 0 || b5700_add_rcvbuf(sc) != 0) {
		repost(sc, std, opaque);
		return;
	}
	int len = (int)r->len - 4;
	if (len < ETHER_HDR_LEN) {
		m_freem(m);
		return;
	}
	deliver(sc, m, len);
}

} // namespace

extern "C" {

void b5700_recv_pkts(ifd_t *ifd)
{
	struct b5700_softc *sc = B5700_SC(ifd);
	uint32_t prod = b5700_status16(sc, B5700_STAT_RET_PROD) % B5700_RET_RING;
	while (sc->running && sc->ret_cons != prod) {
		const volatile struct b5700_rxd *r = &sc->ret_ring[sc->ret_cons];
		sc->ret_cons = (sc->ret_cons + 1) % B5700_RET_RING;
		recv_one(sc, r);
		if (sc->std_prod % 64 == 0)
			b5700_wr(sc, B5700_MB_STD_PROD, sc->std_prod);
		prod = b5700_status16(sc, B5700_STAT_RET_PROD) % B5700_RET_RING;
	}
	if (sc->running)
		b5700_wr(sc, B5700_MB_RET_CONS, prod);
}


// Registered MP-safe in the miscellaneous class, the handler still hands
// frames to the network stack, which Giant serialises unless
// debug.mpsafenet is set: it takes Giant first, as the stack's callers of
// the output operation hold it before the controller lock.
void b5700_intr(void *arg)
{
	auto *sc = (struct b5700_softc *)arg;
	bool giant = &debug_mpsafenet == nullptr || debug_mpsafenet == 0;
	if (giant)
		mtx_lock(&Giant);
	B5700_LOCK(sc);
	if (!sc->running) {
		b5700_wr(sc, B5700_MB_INTR, 1);
		B5700_UNLOCK(sc);
		if (giant)
			mtx_unlock(&Giant);
		return;
	}
	while (sc->running && (sc->status[0] & B5700_STAT_UPDATED)) {
		b5700_wr(sc, B5700_MB_INTR, 1);
		sc->status[0] = (uint8_t)(sc->status[0] & ~B5700_STAT_UPDATED);
		b5700_process_xmit(&sc->ifd);
		b5700_recv_pkts(&sc->ifd);
		if (sc->running)
			b5700_wr(sc, B5700_MB_INTR, 0);
	}
	B5700_UNLOCK(sc);
	if (giant)
		mtx_unlock(&Giant);
}

} // extern "C"
