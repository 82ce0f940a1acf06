#pragma once
// Broadcom BCM5700 driver "bcm": the controller record, the host DMA block
// and its descriptor layouts, register offsets, and the driver's internal
// entry points (engine and interface binding). The raw diagnostic path is
// the Intel 8255x driver's (fxp_diag.cc).

#include "dev/fxp/if_fxpvar.h"

// Host DMA block: status block, statistics block, standard receive ring,
// receive return ring, send ring.
#define B5700_STATUS_OFF 0
#define B5700_STATS_OFF 128
#define B5700_STD_OFF 2176
#define B5700_RET_OFF 18560
#define B5700_SND_OFF 51328
#define B5700_DMA_SIZE 59520
#define B5700_STD_RING 512
#define B5700_RET_RING 1024
#define B5700_SND_RING 512
#define B5700_RXBUF_LEN 1536
#define B5700_RXBUF_SKIP 32
#define B5700_MIN_FRAME 60

// Status block.
#define B5700_STAT_UPDATED 0x1
#define B5700_STAT_RET_PROD 16
#define B5700_STAT_SND_CONS 18

// Statistics-block words accumulated across resets, in the order of the
// controller record's six bases.
enum {
	B5700_ST_IERRORS, B5700_ST_ODISCARDS, B5700_ST_IDISCARDS, B5700_ST_UNDERSIZE,
	B5700_ST_OVERSIZE, B5700_ST_COLLISIONS, B5700_ST_COUNT
};
#define B5700_SW_OVERSIZE 0x164
#define B5700_SW_UNDERSIZE 0x174
#define B5700_SW_COLLISIONS 0x314
#define B5700_SW_ODISCARDS 0x404
#define B5700_SW_IDISCARDS 0x5a4
#define B5700_SW_IERRORS 0x5ac

// Receive descriptor (standard and return rings).
struct b5700_rxd {
	uint32_t addr_hi;
	uint32_t addr_lo;
	uint16_t len;
	uint16_t index;
	uint16_t flags;
	uint16_t type;
	uint16_t csum_ip;
	uint16_t csum_tcp;
	uint16_t vlan;
	uint16_t error;
	uint32_t reserved;
	uint32_t opaque;          // the packet, carried unchanged by the chip
};
static_assert(sizeof(struct b5700_rxd) == 32);
static_assert(__builtin_offsetof(struct b5700_rxd, len) == 8);
static_assert(__builtin_offsetof(struct b5700_rxd, index) == 10);
static_assert(__builtin_offsetof(struct b5700_rxd, error) == 22);
static_assert(__builtin_offsetof(struct b5700_rxd, opaque) == 28);
#define B5700_RXD_END 0x4

// Send descriptor.
struct b5700_txd {
	uint32_t addr_hi;
	uint32_t addr_lo;
	uint32_t len_flags;       // length << 16 | flags
	uint32_t vlan;
};
static_assert(sizeof(struct b5700_txd) == 16);
#define B5700_TXD_END 0x4

static_assert(B5700_STATS_OFF + 2048 == B5700_STD_OFF);
static_assert(B5700_STD_OFF + B5700_STD_RING * 32 == B5700_RET_OFF);
static_assert(B5700_RET_OFF + B5700_RET_RING * 32 == B5700_SND_OFF);
static_assert(B5700_SND_OFF + B5700_SND_RING * 16 == B5700_DMA_SIZE);

// Registers and configuration offsets the driver uses.
#define B5700_PCI_CMD 0x04
#define B5700_PCI_CACHE 0x0c
#define B5700_PCI_SUBSYS 0x2c
#define B5700_PCI_X 0x40
#define B5700_PCI_PM 0x4c
#define B5700_MISC_HOST 0x68
#define B5700_DMA_RW 0x6c
#define B5700_PCI_STATE 0x70
#define B5700_PCI_CLOCK 0x74
#define B5700_MEMWIN_BASE 0x7c
#define B5700_MEMWIN_DATA 0x84
#define B5700_MB_INTR 0x204
#define B5700_MB_STD_PROD 0x26c
#define B5700_MB_JUMBO_PROD 0x274
#define B5700_MB_MINI_PROD 0x27c
#define B5700_MB_RET_CONS 0x284
#define B5700_MB_SND_PROD 0x304
#define B5700_MB_SND_NIC_PROD 0x384
#define B5700_MAC_MODE 0x400
#define B5700_MAC_EVENT 0x40c
#define B5700_MAC_ADDR0 0x410
#define B5700_TX_SEED 0x438
#define B5700_RX_MTU 0x43c
#define B5700_MI_STATUS 0x450
#define B5700_MI_MODE 0x454
#define B5700_TX_MODE 0x45c
#define B5700_TX_LENGTHS 0x464
#define B5700_RX_MODE 0x468
#define B5700_MC_HASH 0x470
#define B5700_RX_RULES 0x480
#define B5700_RULES_CFG 0x500
#define B5700_HC_MODE 0x3c00
#define B5700_BM_MODE 0x4400
#define B5700_ARB_MODE 0x4000
#define B5700_FTQ_RESET 0x5c00
#define B5700_MODE_CTL 0x6800
#define B5700_MISC_CFG 0x6804
#define B5700_MISC_LOCAL 0x6808
#define B5700_NIC_BOOT 0xb50
#define B5700_BOOT_MAGIC 0x4b657654u
#define B5700_BOOT_DONE 0xb49a89abu

#define B5700_MAC_LOOPBACK 0x0010
#define B5700_MAC_DIAG_BITS 0x0410
#define B5700_RX_PROMISC 0x0100

// Register access. A chip model may stand behind the window (null: the
// window is the chip's memory, reached directly).
struct b5700_regio {
	uint32_t (*rd)(volatile uint8_t *win, uint32_t off);
	void (*wr)(volatile uint8_t *win, uint32_t off, uint32_t v);
};

struct b5700_softc {
	ifd_t ifd;                   // first: the ifd's softc pointer points here
	struct fxp_ifd_ext ifx;      // counters and send queue, as the diagnostic path expects
	struct iftimer watchdog;
	bool watchdog_listed;
	device_t dev;
	struct mtx sc_mtx;
	bool mtx_ready;
	void *ih;
	struct resource *irq;
	struct resource *mem;
	bus_space_tag_t sc_st;
	bus_space_handle_t sc_sh;
	volatile uint8_t *regs;      // the 32 KB register window

	// The DMA block.
	volatile uint8_t *status;
	volatile uint8_t *stats;
	volatile struct b5700_rxd *std_ring;
	volatile struct b5700_rxd *ret_ring;
	volatile struct b5700_txd *snd_ring;
	uint8_t *dma;
	uint32_t dma_pa;
	uint32_t dma_size;

	uint32_t host_ctl;           // miscellaneous host control
	uint32_t local_ctl;          // miscellaneous local control
	uint32_t snd_cons, snd_prod;
	uint32_t ret_cons;
	uint32_t std_prod;
	int running;
	struct mbuf **snd_pkts;
	uint32_t rx_mode;            // 0x0100 promiscuous
	uint32_t mac_mode;           // 0x0010 internal loopback
	uint32_t tx_errors;          // copy failures and watchdog resets
	uint32_t rxbuf_failures;
	struct fxp_diag diag;
	uint32_t stat_base[B5700_ST_COUNT];
	uint64_t undersize, oversize, idiscards;
	uint8_t mac[6];
	struct cdev *cdev;
	// Makes the "bcm" node at the end of the late attach; set by the bus
	// attach (null where no bus half attached the controller).
	void (*node_init)(struct b5700_softc *sc);
};

#define B5700_LOCK(sc) mtx_lock(&(sc)->sc_mtx)
#define B5700_UNLOCK(sc) mtx_unlock(&(sc)->sc_mtx)
#define B5700_SC(ifd) ((struct b5700_softc *)(ifd)->ifd_softc)

static inline uint16_t b5700_status16(struct b5700_softc *sc, int off)
{
	return *(volatile uint16_t *)(sc->status + off);
}

// Either diagnostic mode on (what is_bcm_mode answers for mode 3).
static inline bool b5700_diag_active(const struct b5700_softc *sc)
{
	return (sc->mac_mode & B5700_MAC_LOOPBACK) != 0 || (sc->rx_mode & B5700_RX_PROMISC) != 0;
}

__BEGIN_DECLS
extern const struct b5700_regio *b5700_regio;
extern struct b5700_softc *g_sc;
extern int g_state_mc;
extern int b5700_extmem;
extern const struct fxp_diag_ops bcm_diag_callbacks;
// The stop sequence's blocks (mode registers) in order.
extern const uint32_t b5700_stop_table[20];

uint32_t b5700_rd(struct b5700_softc *sc, uint32_t off);
void b5700_wr(struct b5700_softc *sc, uint32_t off, uint32_t v);
// PCI configuration of the controller (bcm_pcicfg.cc).
uint32_t b5700_cfg_read(struct b5700_softc *sc, int reg);
void b5700_cfg_write(struct b5700_softc *sc, int reg, uint32_t v);

// Engine.
int b5700_init(struct b5700_softc *sc);
void b5700_free_dma(struct b5700_softc *sc);
int b5700_reset(struct b5700_softc *sc);
void b5700_abort(struct b5700_softc *sc);
void b5700_disable_intr(struct b5700_softc *sc);
void b5700_enable_intr(struct b5700_softc *sc);
void b5700_intr(void *arg);
void b5700_process_xmit(ifd_t *ifd);
void b5700_recv_pkts(ifd_t *ifd);
int b5700_add_rcvbuf(struct b5700_softc *sc);
void b5700_setup_rules(struct b5700_softc *sc);
uint32_t b5700_mem_read(struct b5700_softc *sc, uint32_t addr);
void b5700_mem_write(struct b5700_softc *sc, uint32_t addr, uint32_t v);
uint32_t b5700_stat_word(struct b5700_softc *sc, int which);

// Interface binding.
void b5700_ifd_fill(struct b5700_softc *sc, int unit);
void b5700_late_attach(void *arg);
int b5700_devoutput(ifd_t *ifd, struct mbuf *m);
int b5700_ifdconfig(ifd_t *ifd, int op, void *req);
int b5700_mfilter(ifd_t *ifd, void *req, const uint8_t *mac);
int b5700_stat(ifd_t *ifd, int op, struct ifl *ifl, int kind, void *reply);
void b5700_watchdog(ifd_t *ifd);
int is_bcm_mode(void *sc, int mode);
void set_bcm_mode(void *sc, int mode, int on);
int b5700_ioctl_body(struct b5700_softc *sc, unsigned long cmd, void *data, int fflag);
// The node (bus half).
void b5700_drvinit(struct b5700_softc *sc);
__END_DECLS
