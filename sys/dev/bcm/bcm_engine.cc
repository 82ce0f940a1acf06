// Broadcom BCM5700 controller engine: register access, the host DMA block,
// the reset and start sequence with the boot code's handshake, the ordered
// stop of the chip's blocks, and transmission. Reception and the interrupt
// handler are bcm_intr.cc, above the diagnostic hooks they call.

#include "dev/bcm/if_bcmvar.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "i386/include/pmap.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

extern "C" {

const struct b5700_regio *b5700_regio;
struct b5700_softc *g_sc;
int g_state_mc;
int b5700_extmem = 1;

const uint32_t b5700_stop_table[20] = {
	0x468, 0x2c00, 0x2000, 0x3400, 0x2400, 0x2800, 0x3000, 0x1400, 0x1800, 0x0c00,
	0x4800, 0x1000, 0x6400, 0x1c00, 0x045c, 0x3c00, 0x4c00, 0x3800, 0x4400, 0x4000,
};

uint32_t b5700_rd(struct b5700_softc *sc, uint32_t off)
{
	if (b5700_regio != nullptr)
		return b5700_regio->rd(sc->regs, off);
	return *(volatile uint32_t *)(sc->regs + off);
}

void b5700_wr(struct b5700_softc *sc, uint32_t off, uint32_t v)
{
	if (b5700_regio != nullptr)
		b5700_regio->wr(sc->regs, off, v);
	else
		*(volatile uint32_t *)(sc->regs + off) = v;
}

uint32_t b5700_mem_read(struct b5700_softc *sc, uint32_t addr)
{
	b5700_cfg_write(sc, B5700_MEMWIN_BASE, addr);
	return b5700_cfg_read(sc, B5700_MEMWIN_DATA);
}

void b5700_mem_write(struct b5700_softc *sc, uint32_t addr, uint32_t v)
{
	b5700_cfg_write(sc, B5700_MEMWIN_BASE, addr);
	b5700_cfg_write(sc, B5700_MEMWIN_DATA, v);
}

} // extern "C"

namespace {

constexpr int MT_RXBUF = 86;
constexpr int MT_TXCOPY = 87;
constexpr uint16_t IFD_STATE_CLEAR = 0x0212;        // running, link down, queue full

const char *name(struct b5700_softc *sc)
{
	return sc->ifd.ifd_name;
}

uint32_t pa_of(const void *va)
{
	return (uint32_t)vtophys(va);
}

// Polls a register until (value & mask) == want; false on time-out.
bool poll(struct b5700_softc *sc, uint32_t reg, uint32_t mask, uint32_t want, int tries,
	  int delay_us)
{
	for (int i = 0; i < tries; i++) {
		if ((b5700_rd(sc, reg) & mask) == want)
			return true;
		DELAY(delay_us);
	}
	return false;
}

bool ftq_reset(struct b5700_softc *sc)
{
	b5700_wr(sc, B5700_FTQ_RESET, 0xffffffffu);
	b5700_wr(sc, B5700_FTQ_RESET, 0);
	return poll(sc, B5700_FTQ_RESET, 0xffffffffu, 0, 2000, 10);
}

void free_std_ring(struct b5700_softc *sc)
{
	for (int i = 0; i < B5700_STD_RING; i++) {
		volatile struct b5700_rxd *d = &sc->std_ring[i];
		if (d->opaque != 0)
			m_freem((struct mbuf *)(uintptr_t)d->opaque);
		d->opaque = 0;
	}
}

void free_send_array(struct b5700_softc *sc)
{
	if (sc->snd_pkts == nullptr)
		return;
	for (uint32_t i = sc->snd_cons; i != sc->snd_prod; i = (i + 1) % B5700_SND_RING) {
		if (sc->snd_pkts[i] != nullptr)
			m_freem(sc->snd_pkts[i]);
		sc->snd_pkts[i] = nullptr;
	}
	free(sc->snd_pkts, M_DEVBUF);
	sc->snd_pkts = nullptr;
}

void clear_indexes(struct b5700_softc *sc)
{
	sc->snd_cons = sc->snd_prod = 0;
	sc->ret_cons = 0;
	sc->std_prod = 0;
}

// The PXE handshake around the core reset (steps 1-5).
int core_reset(struct b5700_softc *sc)
{
	uint32_t cmd = b5700_cfg_read(sc, B5700_PCI_CMD);
	cmd = (cmd | 0x6) & ~0x10u;
	b5700_cfg_write(sc, B5700_PCI_CMD, cmd);
	sc->host_ctl = 0x98;
	b5700_cfg_write(sc, B5700_MISC_HOST, 0x9a);
	b5700_disable_intr(sc);
	uint32_t cache = b5700_cfg_read(sc, B5700_PCI_CACHE);
	uint32_t subsys = b5700_cfg_read(sc, B5700_PCI_SUBSYS);
	b5700_mem_write(sc, B5700_NIC_BOOT, B5700_BOOT_MAGIC);
	b5700_wr(sc, B5700_MISC_CFG, 1);
	DELAY(1000);
	b5700_cfg_write(sc, B5700_PCI_CMD, cmd);
	b5700_cfg_write(sc, B5700_PCI_X, b5700_cfg_read(sc, B5700_PCI_X) & ~0x20000u);
	b5700_cfg_write(sc, B5700_MISC_HOST, sc->host_ctl | 0x2);
	b5700_disable_intr(sc);
	b5700_wr(sc, B5700_ARB_MODE, 2);
	b5700_mem_write(sc, B5700_NIC_BOOT, B5700_BOOT_MAGIC);
	uint32_t back = b5700_mem_read(sc, B5700_NIC_BOOT);
	if (back != B5700_BOOT_MAGIC) {
		kern_log(3, "%s: PXE read back %x\n", name(sc), back);
		return -1;
	}
	int i;
	for (i = 0; i < 750; i++) {
		if (b5700_mem_read(sc, B5700_NIC_BOOT) == B5700_BOOT_DONE)
			break;
		DELAY(1000);
	}
	if (i == 750) {
		kern_log(3, "%s: PXE reset failed\n", name(sc));
		return -1;
	}
	b5700_wr(sc, B5700_PCI_CLOCK, b5700_rd(sc, B5700_PCI_CLOCK) | 0x80000000u);
	b5700_wr(sc, B5700_MAC_MODE, 0);
	b5700_cfg_write(sc, B5700_PCI_CACHE, cache);
	b5700_cfg_write(sc, B5700_PCI_SUBSYS, subsys);
	return 0;
}

// Step 6. The bus the chip needs is only checked on the products that
// accept anything else; elsewhere the reset fails (the start-up used to stop).
int bus_check(struct b5700_softc *sc)
{
	uint32_t st = b5700_cfg_read(sc, B5700_PCI_STATE);
	kern_log(6, "%s: operating at %d MHz, %d bit\n", name(sc), (st & 0x8) ? 66 : 33,
		 (st & 0x10) ? 32 : 64);
	if ((st & 0x18) == 0x8 || qvt_product_type == 7 || qvt_product_type == 8 ||
	    qvt_product_type == 10)
		return 0;
	kern_log(3, "%s: Broadcom 5700 not on 64-bit/66MHz PCI bus\n", name(sc));
	return -1;
}

void save_stat_bases(struct b5700_softc *sc)
{
	for (int i = 0; i < B5700_ST_COUNT; i++)
		sc->stat_base[i] += b5700_stat_word(sc, i);
}

// Steps 8-12: memory, mode control, external memory, buffer manager, queues.
int setup_memory(struct b5700_softc *sc)
{
	for (uint32_t a = 0x300; a < 0xb00; a += 4)
		b5700_mem_write(sc, a, 0);
	memset(sc->dma, 0, sc->dma_size);
	b5700_wr(sc, B5700_DMA_RW, 0x7600000fu);
	b5700_wr(sc, B5700_MODE_CTL, 0x30034);
	b5700_wr(sc, B5700_MISC_CFG, 0x82);
	sc->local_ctl = 0x320008;
	b5700_wr(sc, B5700_MISC_LOCAL, sc->local_ctl);
	b5700_mem_write(sc, 0x20000, 0xfeedbeefu);
	if (b5700_extmem && b5700_mem_read(sc, 0x20000) == 0xfeedbeefu) {
		printf("%s: operating with 4MB external memory\n", name(sc));
	} else {
		b5700_extmem = 0;
		sc->local_ctl = 0x8;
		b5700_wr(sc, B5700_MISC_LOCAL, sc->local_ctl);
		printf("%s: operating without external memory\n", name(sc));
	}
	b5700_wr(sc, 0x4408, b5700_extmem ? 0x20000 : 0x8000);
	b5700_wr(sc, 0x440c, b5700_extmem ? 0x400000 : 0x18000);
	b5700_wr(sc, 0x442c, 0x2000);
	b5700_wr(sc, 0x4430, 0x2000);
	b5700_wr(sc, 0x4410, 24);
	b5700_wr(sc, 0x4414, 24);
	b5700_wr(sc, 0x4418, 48);
	b5700_wr(sc, 0x4434, 5);
	b5700_wr(sc, 0x4438, 10);
	b5700_wr(sc, B5700_BM_MODE, 6);
	if (!poll(sc, B5700_BM_MODE, 0x2, 0x2, 100, 100)) {
		kern_log(3, "%s: adapter buffer manager enable failed\n", name(sc));
		return -1;
	}
	if (!ftq_reset(sc)) {
		kern_log(3, "%s: FTQ reset failed\n", name(sc));
		return -1;
	}
	return 0;
}

// Steps 13-15: the ring control blocks.
void setup_rings(struct b5700_softc *sc)
{
	b5700_wr(sc, 0x2450, 0);
	b5700_wr(sc, 0x2454, sc->dma_pa + B5700_STD_OFF);
	b5700_wr(sc, 0x2458, 0x06000000u);
	b5700_wr(sc, 0x245c, b5700_extmem ? 0xc000 : 0x6000);
	b5700_wr(sc, 0x2448, 2);
	b5700_wr(sc, 0x2468, 2);
	b5700_wr(sc, 0x2c18, 64);
	static const uint32_t mboxes[] = {B5700_MB_STD_PROD, B5700_MB_JUMBO_PROD,
					  B5700_MB_MINI_PROD, B5700_MB_SND_PROD,
					  B5700_MB_SND_NIC_PROD};
	for (uint32_t mb : mboxes)
		b5700_wr(sc, mb, 0);
	clear_indexes(sc);
	for (uint32_t a = 0x118; a <= 0x1f8; a += 0x10)
		b5700_mem_write(sc, a, 2);
	b5700_mem_write(sc, 0x100, 0);
	b5700_mem_write(sc, 0x104, sc->dma_pa + B5700_SND_OFF);
	b5700_mem_write(sc, 0x10c, 0x4000);
	b5700_mem_write(sc, 0x108, 0x02000000u);
	for (uint32_t a = 0x218; a <= 0x2f8; a += 0x10)
		b5700_mem_write(sc, a, 2);
	b5700_mem_write(sc, 0x200, 0);
	b5700_mem_write(sc, 0x204, sc->dma_pa + B5700_RET_OFF);
	b5700_mem_write(sc, 0x20c, 0);
	b5700_mem_write(sc, 0x208, 0x04000000u);
}

void write_mac(struct b5700_softc *sc, uint32_t reg, const uint8_t *a)
{
	b5700_wr(sc, reg, (uint32_t)a[0] << 8 | a[1]);
	b5700_wr(sc, reg + 4, (uint32_t)a[2] << 24 | (uint32_t)a[3] << 16 | (uint32_t)a[4] << 8 | a[5]);
}

// Step 16.
void setup_address(struct b5700_softc *sc)
{
	uint8_t *a = sc->mac;
	if (this_re != nullptr && (this_re->re_flags & RE_F_INTERNAL_MAC)) {
		memset(a, 0, 6);
		if (qvt_form_re_mac_addr(sc->ifd.ifd_name, a) == 0)
			printf("%s: Unable to form MAC address !\n", name(sc));
	} else {
		uint32_t hi = b5700_rd(sc, B5700_MAC_ADDR0), lo = b5700_rd(sc, B5700_MAC_ADDR0 + 4);
		a[0] = (uint8_t)(hi >> 8);
		a[1] = (uint8_t)hi;
		a[2] = (uint8_t)(lo >> 24);
		a[3] = (uint8_t)(lo >> 16);
		a[4] = (uint8_t)(lo >> 8);
		a[5] = (uint8_t)lo;
	}
	auto *la = (struct ether_lladdr_rec *)sc->ifd.ifd_lladdr_recs[0];
	memcpy(la->la_addr, a, 6);
	for (uint32_t reg = 0x418; reg <= 0x428; reg += 8)
		write_mac(sc, reg, a);
	uint32_t sum = 0;
	for (int i = 0; i < 6; i++)
		sum += a[i];
	b5700_wr(sc, B5700_TX_SEED, sum & 0x3ff);
}

// Steps 17-18.
int setup_lists_and_coalescing(struct b5700_softc *sc)
{
	b5700_wr(sc, B5700_RX_MTU, 1518);
	b5700_wr(sc, B5700_TX_LENGTHS, 0x2620);
	b5700_wr(sc, B5700_RULES_CFG, 8);
	b5700_wr(sc, 0x2010, 0x181);
	b5700_wr(sc, 0x2018, 0xffffff);
	b5700_wr(sc, 0x2014, 1);
	b5700_wr(sc, 0xc0c, 0xffffff);
	b5700_wr(sc, 0xc08, 3);
	b5700_wr(sc, B5700_HC_MODE, 0);
	if (!poll(sc, B5700_HC_MODE, 0x2, 0, 2000, 10)) {
		kern_log(3, "%s: host coalescing engine disable failed\n", name(sc));
		return -1;
	}
	static const uint32_t hc[][2] = {
		{0x3c08, 150}, {0x3c0c, 150}, {0x3c10, 10}, {0x3c14, 10}, {0x3c18, 50},
		{0x3c1c, 50},  {0x3c20, 4},   {0x3c24, 4},
	};
	for (const auto &r : hc)
		b5700_wr(sc, r[0], r[1]);
	b5700_wr(sc, 0x3c38, 0);
	b5700_wr(sc, 0x3c3c, sc->dma_pa + B5700_STATUS_OFF);
	b5700_wr(sc, 0x3c30, 0);
	b5700_wr(sc, 0x3c34, sc->dma_pa + B5700_STATS_OFF);
	b5700_wr(sc, 0x3c28, 1000000);
	b5700_wr(sc, 0x3c40, 0x300);
	b5700_wr(sc, 0x3c44, 0xb00);
	b5700_wr(sc, B5700_HC_MODE, 2);
	return 0;
}

// Step 19, in the chip's order.
void enable_blocks(struct b5700_softc *sc)
{
	b5700_wr(sc, 0x3000, 6);
	b5700_wr(sc, 0x2000, 2);
	b5700_wr(sc, 0x3400, 6);
	sc->mac_mode = 0xe0d808;
	b5700_wr(sc, B5700_MAC_MODE, sc->mac_mode);
	b5700_wr(sc, B5700_MB_INTR, 0);
	static const uint32_t seq[][2] = {
		{0x6400, 2}, {0x4c00, 0x3fe}, {0x4800, 0x3fe}, {0x2800, 6}, {0x3800, 2},
		{0x1000, 2}, {0x1c00, 6},     {0x2c00, 6},     {0x2400, 0x12}, {0x0c00, 2},
		{0x1800, 6}, {0x1400, 6},     {0x045c, 2},
	};
	for (const auto &r : seq)
		b5700_wr(sc, r[0], r[1]);
	sc->rx_mode = 2;
	b5700_wr(sc, B5700_RX_MODE, sc->rx_mode);
	b5700_wr(sc, B5700_MI_MODE, 0xc0000);
	DELAY(40);
	b5700_cfg_write(sc, B5700_PCI_PM, b5700_cfg_read(sc, B5700_PCI_PM) & ~0x3u);
	b5700_wr(sc, B5700_MAC_EVENT, 0);
	b5700_wr(sc, B5700_MI_STATUS, 1);
	b5700_setup_rules(sc);
}

// Steps 21-22.
int post_buffers(struct b5700_softc *sc)
{
	for (int i = 0; i < B5700_STD_RING - 1; i++) {
		if (b5700_add_rcvbuf(sc) != 0) {
			kern_log(3, "%s reset failed: cannot allocate memory for recv buffers\n",
				 name(sc));
			free_std_ring(sc);
			return -1;
		}
	}
	b5700_wr(sc, B5700_MB_STD_PROD, sc->std_prod);
	sc->snd_pkts = (struct mbuf **)malloc(B5700_SND_RING * sizeof(struct mbuf *), M_DEVBUF,
					      M_NOWAIT | M_ZERO);
	if (sc->snd_pkts == nullptr) {
		kern_log(3, "%s reset failed: cannot allocate memory for send buffers\n",
			 name(sc));
		free_std_ring(sc);
		return -1;
	}
	return 0;
}

// Leaves the chip not running after a failed start.
int fail(struct b5700_softc *sc)
{
	b5700_disable_intr(sc);
	free_std_ring(sc);
	clear_indexes(sc);
	sc->running = 0;
	return -1;
}

} // namespace

extern "C" {

uint32_t b5700_stat_word(struct b5700_softc *sc, int which)
{
	static const uint16_t offs[B5700_ST_COUNT] = {
		B5700_SW_IERRORS,  B5700_SW_ODISCARDS, B5700_SW_IDISCARDS,
		B5700_SW_UNDERSIZE, B5700_SW_OVERSIZE, B5700_SW_COLLISIONS,
	};
	if (sc->stats == nullptr || which < 0 || which >= B5700_ST_COUNT)
		return 0;
	return *(volatile uint32_t *)(sc->stats + offs[which]);
}

int b5700_init(struct b5700_softc *sc)
{
	sc->dma = (uint8_t *)contigmalloc(B5700_DMA_SIZE, M_DEVBUF, M_NOWAIT | M_ZERO, 0,
					  0xffffffffu, PAGE_SIZE, 0);
	if (sc->dma == nullptr) {
		printf("%s: cannot allocate contiguous memory\n", name(sc));
		return -1;
	}
	sc->dma_size = B5700_DMA_SIZE;
	sc->dma_pa = pa_of(sc->dma);
	sc->status = sc->dma + B5700_STATUS_OFF;
	sc->stats = sc->dma + B5700_STATS_OFF;
	sc->std_ring = (volatile struct b5700_rxd *)(sc->dma + B5700_STD_OFF);
	sc->ret_ring = (volatile struct b5700_rxd *)(sc->dma + B5700_RET_OFF);
	sc->snd_ring = (volatile struct b5700_txd *)(sc->dma + B5700_SND_OFF);
	return 0;
}

void b5700_free_dma(struct b5700_softc *sc)
{
	if (sc->dma != nullptr)
		contigfree(sc->dma, sc->dma_size, M_DEVBUF);
	sc->dma = nullptr;
	sc->status = nullptr;
	sc->stats = nullptr;
	sc->std_ring = nullptr;
	sc->ret_ring = nullptr;
	sc->snd_ring = nullptr;
}

void b5700_disable_intr(struct b5700_softc *sc)
{
	b5700_wr(sc, B5700_MISC_HOST, sc->host_ctl | 0x2);
	b5700_wr(sc, B5700_MB_INTR, 1);
}

void b5700_enable_intr(struct b5700_softc *sc)
{
	b5700_wr(sc, B5700_MISC_HOST, sc->host_ctl & ~0x2u);
	b5700_wr(sc, B5700_MB_INTR, 0);
	(void)b5700_rd(sc, B5700_MB_INTR);
	if (sc->status[0] & B5700_STAT_UPDATED)
		b5700_wr(sc, B5700_MISC_LOCAL, sc->local_ctl | 0x4);
}

void b5700_setup_rules(struct b5700_softc *sc)
{
	for (uint32_t r = B5700_MC_HASH; r < B5700_MC_HASH + 16; r += 4)
		b5700_wr(sc, r, 0);
	for (uint32_t i = 0; i < 16; i++) {
		b5700_wr(sc, B5700_RX_RULES + 8 * i, 0);
		b5700_wr(sc, B5700_RX_RULES + 8 * i + 4, 0);
	}
}

int b5700_reset(struct b5700_softc *sc)
{
	if (sc->running)
		b5700_abort(sc);
	if (sc->dma == nullptr)
		return -1;
	if (core_reset(sc) != 0 || bus_check(sc) != 0)
		return fail(sc);
	save_stat_bases(sc);
	if (setup_memory(sc) != 0)
		return fail(sc);
	setup_rings(sc);
	setup_address(sc);
	if (setup_lists_and_coalescing(sc) != 0)
		return fail(sc);
	enable_blocks(sc);
	if (post_buffers(sc) != 0)
		return fail(sc);
	sc->ifd.ifd_flags &= ~(uint32_t)FXP_CFG_LINKDOWN;
	sc->ifd.ifd_devflags |= FXP_IFD_RUNNING;
	b5700_enable_intr(sc);
	sc->running = 1;
	return 0;
}

void b5700_abort(struct b5700_softc *sc)
{
	if (!sc->running)
		return;
	b5700_disable_intr(sc);
	for (g_state_mc = 0; g_state_mc < 20; g_state_mc++) {
		if (g_state_mc == 18)
			(void)ftq_reset(sc);
		uint32_t reg = b5700_stop_table[g_state_mc];
		b5700_wr(sc, reg, b5700_rd(sc, reg) & ~0x2u);
		int tries = (g_state_mc == 10 || g_state_mc == 16) ? 40 : 20;
		if (!poll(sc, reg, 0x2, 0, tries + 1, 100))
			kern_log(6, "%s: state machine %d could not be disabled\n", name(sc),
				 g_state_mc);
	}
	g_state_mc = 0;
	free_send_array(sc);
	ifqflush(&sc->ifx.snd);
	free_std_ring(sc);
	clear_indexes(sc);
	memset((void *)sc->status, 0, 128);
	sc->ifd.ifd_devflags &= (uint16_t)~IFD_STATE_CLEAR;
	sc->watchdog.it_count = 0;
	sc->running = 0;
}

int b5700_add_rcvbuf(struct b5700_softc *sc)
{
	struct mbuf *m = m_getcl(M_NOWAIT, MT_RXBUF, M_PKTHDR);
	if (m == nullptr) {
		sc->rxbuf_failures++;
		return -1;
	}
	m->m_data = m->m_ext.ext_buf + B5700_RXBUF_SKIP;
	volatile struct b5700_rxd *d = &sc->std_ring[sc->std_prod];
	// A chip that handed slots back out of ring order leaves a buffer here:
	// the descriptor is taken over, so its packet goes.
	if (d->opaque != 0)
		m_freem((struct mbuf *)(uintptr_t)d->opaque);
	d->addr_hi = 0;
	d->addr_lo = pa_of(m->m_data);
	d->len = B5700_RXBUF_LEN;
	d->index = (uint16_t)sc->std_prod;
	d->flags = B5700_RXD_END;
	d->type = 0;
	d->csum_ip = 0;
	d->csum_tcp = 0;
	d->opaque = (uint32_t)(uintptr_t)m;
	sc->std_prod = (sc->std_prod + 1) % B5700_STD_RING;
	return 0;
}

} // extern "C"

namespace {

struct mbuf *dequeue(struct b5700_softc *sc)
{
	struct ifqueue *q = &sc->ifx.snd;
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
	if (q->ifq_len < q->ifq_maxlen && q->ifq_count < q->ifq_maxcount)
		sc->ifd.ifd_devflags &= (uint16_t)~FXP_IFD_OACTIVE;
	return m;
}

// The frame copied into one new packet, zero-padded to the minimum.
struct mbuf *copy_frame(struct mbuf *m)
{
	int len = m->m_pkthdr.len;
	int want = len < B5700_MIN_FRAME ? B5700_MIN_FRAME : len;
	struct mbuf *n = want > 200 ? m_getcl(M_NOWAIT, MT_TXCOPY, M_PKTHDR)
				    : m_gethdr(M_NOWAIT, MT_TXCOPY);
	if (n == nullptr || want > ((n->m_flags & M_EXT) ? MCLBYTES : MHLEN)) {
		if (n != nullptr)
			m_freem(n);
		return nullptr;
	}
	m_copydata(m, 0, len, n->m_data);
	memset(n->m_data + len, 0, (size_t)(want - len));
	n->m_len = n->m_pkthdr.len = len;
	m_freem(m);
	return n;
}

// Descriptors for one buffer, split where it crosses a page (its
// physical pages need not be adjacent). Answers false when the ring fills.
bool fill_buffer(struct b5700_softc *sc, const char *p, int len, uint32_t *prod)
{
	while (len > 0) {
		int room = (int)(PAGE_SIZE - ((uintptr_t)p & PAGE_MASK));
		int n = len < room ? len : room;
		if ((*prod + 1) % B5700_SND_RING == sc->snd_cons)
			return false;
		volatile struct b5700_txd *d = &sc->snd_ring[*prod];
		d->addr_hi = 0;
		d->addr_lo = pa_of(p);
		d->len_flags = (uint32_t)n << 16;
		d->vlan = 0;
		*prod = (*prod + 1) % B5700_SND_RING;
		p += n;
		len -= n;
	}
	return true;
}

// Pads a frame below the minimum in its last buffer when that buffer is
// writable and has the room; otherwise the frame is copied. Answers the
// frame to send (null: dropped) and the added bytes.
struct mbuf *pad_frame(struct b5700_softc *sc, struct mbuf *m, int *pad)
{
	*pad = 0;
	int short_by = B5700_MIN_FRAME - m->m_pkthdr.len;
	if (short_by <= 0)
		return m;
	struct mbuf *last = m;
	while (last->m_next != nullptr)
		last = last->m_next;
	if (m_writable(last) && m_trailingspace(last) >= short_by &&
	    ((uintptr_t)(last->m_data + last->m_len) & PAGE_MASK) + (unsigned)short_by <= PAGE_SIZE &&
	    last->m_len > 0) {
		memset(last->m_data + last->m_len, 0, (size_t)short_by);
		*pad = short_by;
		return m;
	}
	struct mbuf *n = copy_frame(m);
	if (n == nullptr) {
		m_freem(m);
		sc->tx_errors++;
		return nullptr;
	}
	*pad = short_by;
	return n;
}

// Fills the descriptors of one frame; answers false when it was dropped.
// *stop is set when transmission must end for this call.
bool encap(struct b5700_softc *sc, struct mbuf *m, bool *stop)
{
	int pad;
	if ((m = pad_frame(sc, m, &pad)) == nullptr) {
		*stop = true;
		return false;
	}
	uint32_t start = sc->snd_prod, prod = start;
	bool copied = false;
	for (;;) {
		bool fits = true;
		for (struct mbuf *n = m; n != nullptr && fits; n = n->m_next)
			if (n->m_len > 0)
				fits = fill_buffer(sc, n->m_data, n->m_len, &prod);
		if (fits)
			break;
		prod = start;
		struct mbuf *c = copied ? nullptr : copy_frame(m);
		if (c == nullptr) {
			// copy_frame keeps the frame when it fails: it goes here.
			m_freem(m);
			sc->tx_errors++;
			*stop = true;
			return false;
		}
		m = c;
		copied = true;
	}
	if (prod == start) {
		m_freem(m);
		return false;
	}
	uint32_t last = (prod + B5700_SND_RING - 1) % B5700_SND_RING;
	volatile struct b5700_txd *ld = &sc->snd_ring[last];
	ld->len_flags = (ld->len_flags + ((uint32_t)pad << 16)) | B5700_TXD_END;
	sc->snd_pkts[start] = m;
	bool was_empty = sc->snd_cons == sc->snd_prod;
	sc->snd_prod = prod;
	if (!b5700_diag_active(sc) && sc->ifd.ifd_bpf != nullptr && bpf_ifdmtap != nullptr)
		bpf_ifdmtap(&sc->ifd, m, 0);
	if (was_empty)
		sc->watchdog.it_count = 5;
	b5700_wr(sc, B5700_MB_SND_PROD, sc->snd_prod);
	b5700_wr(sc, B5700_MB_SND_PROD, sc->snd_prod);
	return true;
}

void reclaim(struct b5700_softc *sc)
{
	uint32_t chip = b5700_status16(sc, B5700_STAT_SND_CONS) % B5700_SND_RING;
	while (sc->snd_cons != chip && sc->snd_cons != sc->snd_prod) {
		struct mbuf *m = sc->snd_pkts[sc->snd_cons];
		if (m != nullptr) {
			sc->ifx.obytes += (uint32_t)m->m_pkthdr.len;
			m_freem(m);
			sc->snd_pkts[sc->snd_cons] = nullptr;
			sc->ifx.opackets++;
			sc->watchdog.it_count = 5;
		}
		sc->snd_cons = (sc->snd_cons + 1) % B5700_SND_RING;
	}
	if (sc->snd_cons == sc->snd_prod)
		sc->watchdog.it_count = 0;
}

} // namespace

extern "C" {

void b5700_process_xmit(ifd_t *ifd)
{
	struct b5700_softc *sc = B5700_SC(ifd);
	if (!sc->running || sc->snd_pkts == nullptr)
		return;
	reclaim(sc);
	bool stop = false;
	while (!stop && sc->ifx.snd.ifq_head != nullptr &&
	       (sc->snd_prod + 1) % B5700_SND_RING != sc->snd_cons) {
		struct mbuf *m = dequeue(sc);
		if (m == nullptr)
			break;
		(void)encap(sc, m, &stop);
	}
}

} // extern "C"
