// Intel 8255x controller engine: the SCB command protocol, configure,
// address and multicast setup, the transmit ring, the receive frame
// areas, initialisation and stop. The interrupt handler and reception are
// fxp_intr.cc, above the diagnostic hooks they call.

#include "dev/fxp/if_fxpvar.h"
#include "net/link/netisr.h"
#include "i386/include/clock.h"
#include "net/link/if_i802.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {

// Commands go through one SCB command byte: fxp_scb_wait must see it clear before the general
// pointer and the next command are written. Transmit blocks form a circle, filled behind tx_last
// by fxp_encap and emptied from tx_first by fxp_txeof; tx_queued counts no-ops and setup blocks
// too. The command unit rests on the last block's suspend bit, which is cleared once a successor
// is complete. Receive slots form a list from rx_head to rx_tail, its end marked by EL.
// fxp_dma_setup must have run before fxp_init_body, which stops, configures and restarts both
// units.
const uint8_t fxp_cb_config_template[FXP_CONFIG_TEMPLATE_LEN] = {
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // header
	0x16, 0x08, 0x00, 0x00, 0x00, 0x80, 0xb2, 0x03, 0x01, 0x00, 0x26,
	0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf3, 0x00, 0x3f, 0x05,
};

} // extern "C"

namespace {

constexpr uint32_t TX_SLOT = sizeof(struct fxp_cb_tx);

void sync(bus_dma_tag_t t, bus_dmamap_t m, int op)
{
	bus_dmamap_sync(t, m, op);
}

void cbl_sync(struct fxp_softc *sc, int op)
{
	sync(sc->cbl_tag, sc->cbl_map, op);
}

// An extended block holds two 8-byte TBDs at offsets 16 to 31, so its array pointer moves past
// them: slot 2 gets cbl_addr + 2 * TX_SLOT + 32, against + 16 in a standard block.
uint32_t tbd_array_addr(struct fxp_softc *sc, int i)
{
	uint32_t base = sc->cbl_addr + TX_SLOT * i;
	return base + ((sc->flags & FXP_FLAG_EXT_TXCB) ? 32 : 16);
}

// Clears OACTIVE, and only with room in both measures: ifq_len counts bytes, ifq_count frames. At
// either limit the flag stays as it was.
void ifd_set_queue_full_state(struct fxp_softc *sc)
{
	struct ifqueue *q = &sc->ifx.snd;
	if (q->ifq_len < q->ifq_maxlen && q->ifq_count < q->ifq_maxcount)
		sc->ifd.ifd_devflags &= (uint16_t)~FXP_IFD_OACTIVE;
}

// A slot with no mbuf, such as a no-op's, is left alone. The map is unloaded before the mbuf goes,
// since the mapping refers to its memory.
void tx_slot_free(struct fxp_softc *sc, struct fxp_tx *txp, bool free_mbuf)
{
	if (txp->tx_mbuf == nullptr)
		return;
	sync(sc->fxp_mtag, txp->tx_map, BUS_DMASYNC_POSTWRITE);
	bus_dmamap_unload(sc->fxp_mtag, txp->tx_map);
	if (free_mbuf)
		m_freem(txp->tx_mbuf);
	txp->tx_mbuf = nullptr;
	txp->tx_cb->u.tbd[0].tb_addr = 0;
}

// Call this only when the following block is completely written, because the chip may go on to it
// at once.
void clear_suspend(struct fxp_tx *txp)
{
	txp->tx_cb->hdr.cb_command = (uint16_t)(txp->tx_cb->hdr.cb_command & ~FXP_CB_COMMAND_S);
}

// Resumes the command unit after blocks were linked on. QEMU's 8255x runs
// at most 16 blocks per command and then rests "active" with no interrupt,
// so a ring longer than that stalls until the next resume: resume again
// while the last block is not done. On the chip a resume while the unit
// is active changes nothing.
void cu_resume(struct fxp_softc *sc)
{
	// The first pass resumes unconditionally; later ones stop once the last block is done or the
	// unit is no longer active. A ring of 128, for example, would allow 128 / 16 + 1 = 9 resumes.
	for (int i = 0; i <= FXP_NTXCB / 16; i++) {
		if (i != 0) {
			cbl_sync(sc, BUS_DMASYNC_POSTREAD);
			if ((sc->tx_last->tx_cb->hdr.cb_status & FXP_CB_STATUS_C) ||
			    (CSR_READ_1(sc, FXP_CSR_SCB_RUSCUS) >> 6) != FXP_SCB_CUS_ACTIVE)
				return;
		}
		fxp_scb_wait(sc);
		fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_RESUME);
	}
}

// Mode bits, for the diagnostic path and the configure bytes.
bool diag_on(struct fxp_softc *sc)
{
	return sc->diag_loopback || sc->diag_external;
}

struct load_arg {
	bus_dma_segment_t segs[FXP_NTXSEG];
	int nseg;
	int error;
};

void load_cb(void *arg, bus_dma_segment_t *segs, int nseg, bus_size_t, int error)
{
	auto *a = (struct load_arg *)arg;
	a->error = error;
	if (error != 0)
		return;
	a->nseg = nseg;
	for (int i = 0; i < nseg && i < FXP_NTXSEG; i++)
		a->segs[i] = segs[i];
}

} // namespace

extern "C" {

// Takes the first segment only, so it suits loads that map to one piece. On failure the target is
// untouched: a caller that set it to 0 can read 0 as not mapped.
void fxp_dma_map_addr(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	if (error != 0 || nseg < 1)
		return;
	*(uint32_t *)arg = segs[0].ds_addr;
}

// The chip clears the command byte when it accepts a command. The delays add up to 10000 * 2 us =
// 20 ms; a timeout is logged, not reported to the caller.
void fxp_scb_wait(struct fxp_softc *sc)
{
	for (int i = 0; i < 10000; i++) {
		if (CSR_READ_1(sc, FXP_CSR_SCB_COMMAND) == 0)
			return;
		DELAY(2);
	}
	uint16_t flow = (uint16_t)(CSR_READ_1(sc, FXP_CSR_FLOWCONTROL) |
				   CSR_READ_1(sc, FXP_CSR_FLOWCONTROL + 1) << 8);
	printf("SCB timeout: 0x%x 0x%x 0x%x 0x%x\n", CSR_READ_1(sc, FXP_CSR_SCB_COMMAND),
	       CSR_READ_1(sc, FXP_CSR_SCB_STATACK), CSR_READ_1(sc, FXP_CSR_SCB_RUSCUS), flow);
}

void fxp_scb_cmd(struct fxp_softc *sc, int cmd)
{
	CSR_WRITE_1(sc, FXP_CSR_SCB_COMMAND, (uint8_t)cmd);
}

// The sync in each pass lets the processor see a status written by DMA. The caller must clear the
// status beforehand, or an old C bit ends the wait at once.
void fxp_dma_wait(struct fxp_softc *sc, volatile uint16_t *status, bus_dma_tag_t tag,
		  bus_dmamap_t map)
{
	sync(tag, map, BUS_DMASYNC_POSTREAD);
	for (int i = 0; i < 10000; i++) {
		sync(tag, map, BUS_DMASYNC_POSTREAD);
		if (*status & FXP_CB_STATUS_C)
			return;
		DELAY(2);
	}
	if (sc->dev != nullptr)
		device_printf(sc->dev, "DMA timeout\n");
	else
		printf("DMA timeout\n");
}

// Configuration bytes 0-22 from the features, the promiscuous request and
// the diagnostic loopback flag.
void fxp_build_config(struct fxp_softc *sc, struct fxp_cb_config *cbp)
{
	memcpy((void *)cbp, fxp_cb_config_template, sizeof fxp_cb_config_template);
	memset((void *)&cbp->bytes[22], 0, sizeof cbp->bytes - 22);
	uint32_t f = sc->flags;
	// Promiscuous and all-multicast as the address filter needs them too:
	// the filter change re-initialises exactly so these bytes change.
	bool prm = (sc->ifd.ifd_flags & FXP_CFG_PROMISC) != 0 || sc->need_promisc;
	bool ext = (f & FXP_FLAG_EXT_RFA) != 0;
	volatile uint8_t *b = cbp->bytes;
	cbp->hdr.cb_status = 0;
	cbp->hdr.cb_command = FXP_CB_COMMAND_CONFIG | FXP_CB_COMMAND_EL;
	cbp->hdr.link_addr = 0xffffffff;
	// Byte 0 is the number of configuration bytes the chip reads: 32 with extended receive areas,
	// otherwise 22, which leaves byte 22 unread.
	b[0] = ext ? 32 : 22;
	b[1] = 0x08;
	b[2] = 0x00;
	b[3] = (uint8_t)(((f & FXP_FLAG_MWI_ENABLE) ? 0x01 : 0) |
			 ((f & FXP_FLAG_READ_ALIGN) ? 0x04 : 0) |
			 ((f & FXP_FLAG_WRITE_ALIGN) ? 0x08 : 0));
	b[4] = 0;
	b[5] = 0;
	// A standard transmit block adds 0x10, promiscuous mode or SAVE_BAD adds 0x80: both together
	// give 0x22 | 0x10 | 0x80 = 0xb2.
	b[6] = (uint8_t)(0x22 | ((f & FXP_FLAG_EXT_TXCB) ? 0 : 0x10) |
			 (((f & FXP_FLAG_SAVE_BAD) || prm) ? 0x80 : 0));
	// Promiscuous mode drops the 0x01 that discards short frames, so those reach the host too:
	// 0x03 normally, 0x02 when promiscuous, 0x23 with extended areas.
	b[7] = (uint8_t)(0x02 | (prm ? 0 : 0x01) | (ext ? 0x20 : 0));
	b[8] = (f & FXP_FLAG_SERIAL_MEDIA) ? 0 : 1;
	b[9] = 0;
	b[10] = (uint8_t)(0x2e | (sc->diag_loopback ? 0x40 : 0));
	b[11] = 0;
	b[12] = 0x60;
	b[13] = 0x00;
	b[14] = 0xf2;
	b[15] = (uint8_t)(0x48 | (prm ? 0x01 : 0) | ((f & FXP_FLAG_SERIAL_MEDIA) ? 0x80 : 0));
	b[16] = 0x00;
	b[17] = 0x40;
	b[18] = (uint8_t)(0xb2 | (prm ? 0 : 0x01) | ((f & FXP_FLAG_LONG_PKT_EN) ? 0x08 : 0));
	b[19] = 0x80;
	b[20] = (uint8_t)(0x3f | (sc->need_multiaddr ? 0x40 : 0));
	// All-multicast is left out under promiscuous mode, which admits those frames anyway.
	b[21] = (uint8_t)(0x05 | (sc->need_allmulti && !prm ? 0x08 : 0));
	b[22] = ext ? 1 : 0;
}

void fxp_init_body(struct fxp_softc *sc)
{
	fxp_stop(sc);
	// Reception starts by interrupt: waste before now is not ours.
	if (sc->rx_budget != 0)
		CSR_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, 0);
	sc->rx_budget = 0;
	sc->rx_restart = false;
	sc->rx_wasted_seen = net_rx_wasted;
	// The filter must run before fxp_build_config, which reads the need_ flags it sets.
	fxp_addr_filter(&sc->ifd, FXP_MAXMCADDR);
	fxp_scb_wait(sc);
	// Both bases are 0, so the addresses given to the chip later are full physical ones rather
	// than offsets.
	CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, 0);
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_BASE);
	fxp_scb_wait(sc);
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_RU_BASE);
	fxp_scb_wait(sc);
	sync(sc->fxp_stag, sc->fxp_smap, BUS_DMASYNC_PREREAD);
	CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, sc->stats_addr);
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_DUMP_ADR);

	// The ring's memory is scratch space for the configure and address blocks. That works only
	// because fxp_stop has emptied the ring, and each block must complete before the next
	// overwrites it.
	auto *cfg = (struct fxp_cb_config *)sc->cbl_list;
	fxp_build_config(sc, cfg);
	fxp_scb_wait(sc);
	cbl_sync(sc, BUS_DMASYNC_PREWRITE);
	CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, sc->cbl_addr);
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_START);
	fxp_dma_wait(sc, &cfg->hdr.cb_status, sc->cbl_tag, sc->cbl_map);

	auto *ias = (struct fxp_cb_ias *)sc->cbl_list;
	ias->hdr.cb_status = 0;
	ias->hdr.cb_command = FXP_CB_COMMAND_IAS | FXP_CB_COMMAND_EL;
	ias->hdr.link_addr = 0xffffffff;
	const uint8_t *mac = ((struct ether_lladdr_rec *)sc->ifd.ifd_lladdr_recs[0])->la_addr;
	for (int i = 0; i < 6; i++)
		ias->macaddr[i] = mac[i];
	fxp_scb_wait(sc);
	cbl_sync(sc, BUS_DMASYNC_PREWRITE);
	// The general pointer still holds cbl_addr from the configure command, so it is not written
	// again.
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_START);
	fxp_dma_wait(sc, &ias->hdr.cb_status, sc->cbl_tag, sc->cbl_map);

	// Now the memory becomes the ring. Slots start as complete and empty, and the last one,
	// FXP_NTXCB - 1, links back to block 0.
	memset((void *)sc->cbl_list, 0, TX_SLOT * FXP_NTXCB);
	for (int i = 0; i < FXP_NTXCB; i++) {
		struct fxp_tx *txp = &sc->fxp_tx[i];
		struct fxp_cb_tx *cb = &sc->cbl_list[i];
		txp->tx_mbuf = nullptr;
		txp->tx_cb = cb;
		cb->hdr.cb_status = FXP_CB_STATUS_C | FXP_CB_STATUS_OK;
		cb->hdr.cb_command = 0;
		cb->hdr.link_addr = sc->cbl_addr + TX_SLOT * ((i + 1) % FXP_NTXCB);
		cb->tbd_array_addr = tbd_array_addr(sc, i);
		txp->tx_next = &sc->fxp_tx[(i + 1) % FXP_NTXCB];
	}
	sc->tx_first = sc->tx_last = &sc->fxp_tx[0];
	// With 0 queued, fxp_mc_setup issues its command directly instead of queueing a no-op for
	// later.
	sc->tx_queued = 0;

	fxp_mc_setup(&sc->ifd);

	// The setup above ran to completion: the ring starts over at block 0,
	// a no-op with suspend that the command unit executes and rests on.
	struct fxp_cb_tx *cb0 = &sc->cbl_list[0];
	cb0->hdr.cb_status = 0;
	cb0->hdr.cb_command = FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S;
	cbl_sync(sc, BUS_DMASYNC_PREWRITE);
	sc->tx_first = sc->tx_last = &sc->fxp_tx[0];
	// The no-op counts as queued, so fxp_txeof takes it off like a frame. Its suspend bit gives
	// the first fxp_encap a resting block to link behind.
	sc->tx_queued = 1;
	fxp_scb_wait(sc);
	CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, sc->cbl_addr);
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_START);
	// The chip must have taken the start command and its address before the general pointer is
	// reused for the receive unit.
	fxp_scb_wait(sc);

	CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, sc->rx_head->rx_addr);
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_RU_START);
	sc->ifd.ifd_devflags |= FXP_IFD_RUNNING;
	fxp_phy_startup(sc);
	sc->initialized = 1;
}

} // extern "C"

namespace {

// The reset comes before the mbufs are released, so the chip is no longer using that memory. Slots
// whose tx_cb is still null were not set up yet.
void stop_common(struct fxp_softc *sc, bool free_mbufs)
{
	callout_stop(&sc->rx_poll);
	sc->ifd.ifd_devflags &= (uint16_t)~(FXP_IFD_RUNNING | FXP_IFD_LINKDOWN | FXP_IFD_OACTIVE);
	sc->ifd.ifd_flags &= ~(uint32_t)FXP_CFG_LINKDOWN;
	sc->watchdog.it_count = 0;
	CSR_WRITE_4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
	DELAY(10);
	for (int i = 0; i < FXP_NTXCB; i++) {
		if (sc->fxp_tx[i].tx_cb != nullptr)
			tx_slot_free(sc, &sc->fxp_tx[i], free_mbufs);
	}
}

} // namespace

extern "C" {

void fxp_stop(struct fxp_softc *sc)
{
	stop_common(sc, true);
	cbl_sync(sc, BUS_DMASYNC_PREWRITE);
	sc->tx_queued = 0;
	sc->need_mcsetup = 0;
	// With the list empty, fxp_add_rfabuf links the slots afresh in array order. Each keeps its
	// own buffer; a slot without one gets a new cluster.
	sc->rx_head = sc->rx_tail = nullptr;
	for (int i = 0; i < FXP_NRFABUFS; i++) {
		struct fxp_rx *rxp = &sc->fxp_rx[i];
		if (fxp_add_rfabuf(sc, rxp, rxp->rx_mbuf) != 0)
			panic("fxp_stop: no buffers!");
	}
}

// Unlike fxp_stop this does not free the mbufs, and it leaves the receive list, tx_queued and
// need_mcsetup as they are.
void fxp_stop_nofree(struct fxp_softc *sc)
{
	stop_common(sc, false);
}

// Posts a slot at the tail with the given mbuf, or with a new cluster when m is null. The load
// goes into spare_map first, so a failure leaves the slot's mapping and links unchanged. On
// success the slot's former mbuf is not freed: it belongs to the caller, as when fxp_rx_body hands
// a frame up.
int fxp_add_rfabuf(struct fxp_softc *sc, struct fxp_rx *rxp, struct mbuf *m)
{
	bool fresh = m == nullptr;
	if (fresh) {
		m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
		if (m == nullptr)
			return ENOBUFS;
	}
	m->m_len = m->m_pkthdr.len = MCLBYTES;
	// The 2 extra bytes put the IP header behind a 14-byte Ethernet header on a 4-byte boundary
	// when rfa_size is a multiple of 4: 2 + 16 + 14 = 32.
	m->m_data = m->m_ext.ext_buf + 2 + sc->rfa_size;
	struct fxp_rfa *rfa = fxp_rfa_of(m);
	// The ones also fill link_addr, which keeps that value while the area is last in the list.
	memset((void *)rfa, 0xff, sc->rfa_size);
	rfa->size = (uint16_t)(FXP_RFA_BUFSZ - sc->rfa_size);
	rfa->rfa_status = 0;
	rfa->rfa_control = FXP_RFA_CONTROL_EL;
	rfa->actual_size = 0;
	uint32_t addr = 0;
	int error = bus_dmamap_load(sc->fxp_mtag, sc->spare_map, rfa, FXP_RFA_BUFSZ,
				    fxp_dma_map_addr, &addr, BUS_DMA_NOWAIT);
	if (error != 0) {
		if (fresh)
			m_freem(m);
		return error;
	}
	if (rxp->rx_mbuf != nullptr && rxp->rx_map != nullptr)
		bus_dmamap_unload(sc->fxp_mtag, rxp->rx_map);
	bus_dmamap_t old = rxp->rx_map;
	rxp->rx_map = sc->spare_map;
	sc->spare_map = old;
	rxp->rx_mbuf = m;
	rxp->rx_addr = addr;
	rxp->rx_next = nullptr;
	sync(sc->fxp_mtag, rxp->rx_map, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
	if (sc->rx_tail != nullptr) {
		struct fxp_rfa *tail = fxp_rfa_of(sc->rx_tail->rx_mbuf);
		// The link is written before EL is cleared, so the chip cannot run past the old tail into
		// an unset address.
		tail->link_addr = addr;
		tail->rfa_control = 0;
		sync(sc->fxp_mtag, sc->rx_tail->rx_map, BUS_DMASYNC_PREWRITE);
		sc->rx_tail->rx_next = rxp;
	} else {
		sc->rx_head = rxp;
	}
	sc->rx_tail = rxp;
	return 0;
}

// Programs the multicast list; while blocks are queued the setup waits for
// the ring to drain behind a no-op that asks for an interrupt.
void fxp_mc_setup(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	if (sc->tx_queued != 0) {
		if (sc->need_mcsetup)
			return;
		// Holds back fxp_start_body so that the ring can drain. fxp_rx_body calls here again once
		// tx_queued reaches 0.
		sc->need_mcsetup = 1;
		struct fxp_tx *txp = sc->tx_last->tx_next;
		txp->tx_mbuf = nullptr;
		txp->tx_cb->hdr.cb_status = 0;
		txp->tx_cb->hdr.cb_command = FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S | FXP_CB_COMMAND_I;
		clear_suspend(sc->tx_last);
		sc->tx_last = txp;
		sc->tx_queued++;
		cbl_sync(sc, BUS_DMASYNC_PREWRITE);
		cu_resume(sc);
		sc->watchdog.it_count = 5;
		return;
	}
	sc->need_mcsetup = 0;
	struct fxp_cb_mcs *mcsp = sc->mcsp;
	mcsp->hdr.cb_status = 0;
	mcsp->hdr.cb_command = FXP_CB_COMMAND_MCAS | FXP_CB_COMMAND_S | FXP_CB_COMMAND_I;
	// This link and tx_next below both lead to ring slot 0, so the next block fxp_encap fills is
	// the one the chip goes on to.
	mcsp->hdr.link_addr = sc->cbl_addr;
	sc->mcs_tx.tx_mbuf = nullptr;
	sc->mcs_tx.tx_next = &sc->fxp_tx[0];
	fxp_addr_filter(ifd, FXP_MAXMCADDR);
	sc->tx_first = sc->tx_last = &sc->mcs_tx;
	// The setup block counts as the only queued one, and fxp_txeof later retires it through
	// mcs_tx.
	sc->tx_queued = 1;
	int i;
	for (i = 0; i < 100; i++) {
		if ((CSR_READ_1(sc, FXP_CSR_SCB_RUSCUS) >> 6) != FXP_SCB_CUS_ACTIVE)
			break;
		DELAY(10);
	}
	if (i == 100) {
		printf("command queue timeout\n");
		return;
	}
	fxp_scb_wait(sc);
	sync(sc->mcs_tag, sc->mcs_map, BUS_DMASYNC_PREWRITE);
	CSR_WRITE_4(sc, FXP_CSR_SCB_GENERAL, sc->mcs_addr);
	fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_START);
	fxp_dma_wait(sc, &mcsp->hdr.cb_status, sc->mcs_tag, sc->mcs_map);
	sc->watchdog.it_count = 2;
}

void fxp_start(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	FXP_LOCK(sc);
	fxp_start_body(ifd);
	FXP_UNLOCK(sc);
}

void fxp_start_body(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	if (sc->need_mcsetup)
		return;
	struct ifqueue *q = &sc->ifx.snd;
	int queued = 0;
	// The length is read without the mutex and is only a hint; an empty head found under the mutex
	// ends the loop.
	while (q->ifq_len > 0 && sc->tx_queued < FXP_NXMIT_MAX) {
		mtx_lock(&q->ifq_mtx);
		struct mbuf *m = q->ifq_head;
		if (m != nullptr) {
			q->ifq_head = m->m_nextpkt;
			if (q->ifq_head == nullptr)
				q->ifq_tail = nullptr;
			m->m_nextpkt = nullptr;
			int len = m->m_pkthdr.len;
			if ((int)q->ifq_len - len < 0) {
				printf("ifq_len? %d\n", (int)q->ifq_len - len);
				q->ifq_len = 0;
			} else {
				q->ifq_len -= len;
			}
			if (q->ifq_count > 0)
				q->ifq_count--;
		}
		mtx_unlock(&q->ifq_mtx);
		if (m == nullptr)
			break;
		ifd_set_queue_full_state(sc);
		if (fxp_encap(sc, m) != 0)
			break;
		queued++;
	}
	cbl_sync(sc, BUS_DMASYNC_PREWRITE);
	// One resume covers the whole batch, since each block was linked behind the one before.
	if (queued != 0)
		cu_resume(sc);
}

// Takes over the mbuf in both outcomes: on the ring with 0, freed with -1. The slot is claimed
// only when tx_last moves, so an earlier error leaves the ring's order and count unchanged. The
// caller resumes the unit.
int fxp_encap(struct fxp_softc *sc, struct mbuf *m)
{
	struct fxp_tx *txp = sc->tx_last->tx_next;
	struct fxp_cb_tx *cb = txp->tx_cb;
	bool ext = (sc->flags & FXP_FLAG_EXT_RFA) != 0;
	// No checksum schedule: the packet header has no offload flags and the
	// stack computes every TCP and UDP checksum itself.
	if (ext) {
		cb->u.ext.ipcb.ipcb_parse = 1;
		cb->u.ext.ipcb.ipcb_sched = 0;
	}
	int nmb = 0;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next)
		nmb++;
	// The chain has more pieces than the tag allows, so it is copied into fewer mbufs. When that
	// fails the original is still there and is freed here.
	if (nmb > sc->maxtxseg) {
		struct mbuf *d = m_defrag(m, M_NOWAIT);
		if (d == nullptr) {
			m_freem(m);
			return -1;
		}
		m = d;
	}
	struct load_arg la;
	la.nseg = 0;
	la.error = 0;
	int error = bus_dmamap_load_mbuf(sc->fxp_mtag, txp->tx_map, m, load_cb, &la,
					 BUS_DMA_NOWAIT);
	if (error == 0)
		error = la.error;
	if (error != 0) {
		if (sc->dev != nullptr)
			device_printf(sc->dev, "can't map mbuf (error %d)\n", error);
		else
			printf("can't map mbuf (error %d)\n", error);
		m_freem(m);
		return -1;
	}
	volatile struct fxp_tbd *tbd = ext ? cb->u.ext.tbd : cb->u.tbd;
	for (int i = 0; i < la.nseg; i++) {
		tbd[i].tb_addr = la.segs[i].ds_addr;
		tbd[i].tb_size = la.segs[i].ds_len;
	}
	// An extended TxCB holds two TBDs, and QEMU's models send both
	// whatever the count says: a second one left from an earlier frame
	// would append that frame's bytes (stale memory) to this one.
	if (!ext && (sc->flags & FXP_FLAG_EXT_TXCB) && la.nseg == 1) {
		tbd[1].tb_addr = 0;
		tbd[1].tb_size = 0;
	}
	cb->tbd_number = (uint8_t)la.nseg;
	sync(sc->fxp_mtag, txp->tx_map, BUS_DMASYNC_PREWRITE);
	txp->tx_mbuf = m;
	cb->hdr.cb_status = 0;
	cb->byte_count = 0;
	uint16_t cmd = (uint16_t)(sc->tx_cmd | FXP_CB_COMMAND_SF | FXP_CB_COMMAND_S);
	// The frame that finds exactly FXP_CXINT_AT blocks queued asks for an interrupt, which avoids
	// one per frame.
	if (sc->tx_queued == FXP_CXINT_AT) {
		cmd |= FXP_CB_COMMAND_I;
		sc->watchdog.it_count = 5;
	}
	cb->hdr.cb_command = cmd;
	cb->tx_threshold = FXP_TX_THRESHOLD;
	// Only now that the block is complete may its predecessor stop suspending. The new block
	// carries S itself, so the unit rests there.
	clear_suspend(sc->tx_last);
	sc->tx_last = txp;
	if (sc->tx_queued == 0)
		sc->tx_first = txp;
	sc->tx_queued++;
	if (!diag_on(sc) && bpf_ifdmtap != nullptr && sc->ifd.ifd_bpf != nullptr)
		bpf_ifdmtap(&sc->ifd, m, 0);
	return 0;
}

// Blocks finish in ring order, so the first one without the C bit ends the walk. No-ops and the
// multicast setup carry no mbuf and only lower the count.
void fxp_txeof(struct fxp_softc *sc)
{
	cbl_sync(sc, BUS_DMASYNC_POSTREAD);
	struct fxp_tx *txp = sc->tx_first;
	while (sc->tx_queued > 0) {
		if ((txp->tx_cb->hdr.cb_status & FXP_CB_STATUS_C) == 0)
			break;
		if (txp->tx_mbuf != nullptr) {
			sc->ifx.obytes += (uint32_t)txp->tx_mbuf->m_pkthdr.len;
			tx_slot_free(sc, txp, true);
		}
		sc->tx_queued--;
		txp = txp->tx_next;
	}
	sc->tx_first = txp;
	cbl_sync(sc, BUS_DMASYNC_PREWRITE);
}

} // extern "C"

namespace {

// Allocates one zeroed area, a single segment with a 32-bit address. What was made before a
// failure stays in the caller's pointers for free_area to undo.
int make_area(bus_size_t size, bus_dma_tag_t *tag, bus_dmamap_t *map,
	      void **va, uint32_t *addr, const char *msg)
{
	int error = bus_dma_tag_create(nullptr, 4, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR,
				       nullptr, nullptr, size, 1, size, 0, busdma_lock_mutex,
				       &Giant, tag);
	if (error != 0) {
		printf("could not allocate dma tag\n");
		return error;
	}
	error = bus_dmamem_alloc(*tag, va, BUS_DMA_NOWAIT | BUS_DMA_ZERO, map);
	if (error != 0)
		return error;
	error = bus_dmamap_load(*tag, *map, *va, size, fxp_dma_map_addr, addr, 0);
	// Address 0 counts as a failure because free_area takes a nonzero address as the sign of a
	// loaded map.
	if (error != 0 || *addr == 0) {
		printf("%s", msg);
		return error != 0 ? error : ENOMEM;
	}
	return 0;
}

// Undoes make_area from whatever stage it reached, in reverse order; the cleared tag makes a
// second call do nothing.
void free_area(bus_dma_tag_t *tag, bus_dmamap_t *map, void **va, uint32_t *addr)
{
	if (*tag == nullptr)
		return;
	if (*addr != 0)
		bus_dmamap_unload(*tag, *map);
	if (*va != nullptr)
		bus_dmamem_free(*tag, *va, *map);
	bus_dma_tag_destroy(*tag);
	*tag = nullptr;
	*va = nullptr;
	*addr = 0;
}

} // namespace

extern "C" {

// Tags, the three areas, the slot maps and the 128 receive buffers.
int fxp_dma_setup(struct fxp_softc *sc)
{
	int error = bus_dma_tag_create(nullptr, 2, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR,
				       nullptr, nullptr, MCLBYTES * sc->maxtxseg, sc->maxtxseg,
				       MCLBYTES, 0, busdma_lock_mutex, &Giant, &sc->fxp_mtag);
	if (error != 0) {
		printf("could not allocate dma tag\n");
		return error;
	}
	if ((error = make_area(sizeof(struct fxp_stats), &sc->fxp_stag, &sc->fxp_smap,
			       (void **)&sc->fxp_stats, &sc->stats_addr,
			       "could not map the stats buffer\n")) != 0)
		return error;
	if ((error = make_area(TX_SLOT * FXP_NTXCB, &sc->cbl_tag, &sc->cbl_map,
			       (void **)&sc->cbl_list, &sc->cbl_addr,
			       "could not map DMA memory\n")) != 0)
		return error;
	if ((error = make_area(sizeof(struct fxp_cb_mcs), &sc->mcs_tag, &sc->mcs_map,
			       (void **)&sc->mcsp, &sc->mcs_addr,
			       "can't map the multicast setup command\n")) != 0)
		return error;
	// The setup command's header is read like a transmit block's.
	sc->mcs_tx.tx_cb = (struct fxp_cb_tx *)sc->mcsp;
	for (int i = 0; i < FXP_NTXCB; i++) {
		sc->fxp_tx[i].tx_cb = &sc->cbl_list[i];
		if ((error = bus_dmamap_create(sc->fxp_mtag, 0, &sc->fxp_tx[i].tx_map)) != 0) {
			printf("can't create DMA map for TX\n");
			return error;
		}
	}
	// fxp_add_rfabuf loads into this map, so it must exist before the first buffer is posted.
	if ((error = bus_dmamap_create(sc->fxp_mtag, 0, &sc->spare_map)) != 0) {
		printf("can't create spare DMA map\n");
		return error;
	}
	sc->rx_head = sc->rx_tail = nullptr;
	for (int i = 0; i < FXP_NRFABUFS; i++) {
		struct fxp_rx *rxp = &sc->fxp_rx[i];
		if ((error = bus_dmamap_create(sc->fxp_mtag, 0, &rxp->rx_map)) != 0) {
			printf("can't create DMA map for RX\n");
			return error;
		}
		if (fxp_add_rfabuf(sc, rxp, nullptr) != 0)
			return ENOMEM;
	}
	return 0;
}

// Works on a partly finished setup, as maps and mbufs are tested before they are released. The
// maps go before the tag they were made from.
void fxp_dma_release(struct fxp_softc *sc)
{
	free_area(&sc->fxp_stag, &sc->fxp_smap, (void **)&sc->fxp_stats, &sc->stats_addr);
	free_area(&sc->cbl_tag, &sc->cbl_map, (void **)&sc->cbl_list, &sc->cbl_addr);
	free_area(&sc->mcs_tag, &sc->mcs_map, (void **)&sc->mcsp, &sc->mcs_addr);
	if (sc->fxp_mtag == nullptr)
		return;
	for (int i = 0; i < FXP_NRFABUFS; i++) {
		struct fxp_rx *rxp = &sc->fxp_rx[i];
		if (rxp->rx_mbuf != nullptr) {
			bus_dmamap_unload(sc->fxp_mtag, rxp->rx_map);
			m_freem(rxp->rx_mbuf);
			rxp->rx_mbuf = nullptr;
		}
		if (rxp->rx_map != nullptr)
			bus_dmamap_destroy(sc->fxp_mtag, rxp->rx_map);
		rxp->rx_map = nullptr;
	}
	for (int i = 0; i < FXP_NTXCB; i++) {
		struct fxp_tx *txp = &sc->fxp_tx[i];
		if (txp->tx_mbuf != nullptr) {
			bus_dmamap_unload(sc->fxp_mtag, txp->tx_map);
			m_freem(txp->tx_mbuf);
			txp->tx_mbuf = nullptr;
		}
		if (txp->tx_map != nullptr)
			bus_dmamap_destroy(sc->fxp_mtag, txp->tx_map);
		txp->tx_map = nullptr;
	}
	if (sc->spare_map != nullptr)
		bus_dmamap_destroy(sc->fxp_mtag, sc->spare_map);
	sc->spare_map = nullptr;
	bus_dma_tag_destroy(sc->fxp_mtag);
	sc->fxp_mtag = nullptr;
}

} // extern "C"
