#pragma once
// The Intel 8255x controller record, its rings and the driver's internal
// entry points (engine, EEPROM/MII, link supervision, diagnostics).

#include "dev/fxp/fxp_bus.h"
#include "dev/fxp/if_fxpreg.h"
#include "net/link/if_ether.h"
#include "net/if/if_var.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/mutex.h"

struct cdev;
struct mbuf;

// Feature flags.
#define FXP_FLAG_MWI_ENABLE 0x0001
#define FXP_FLAG_READ_ALIGN 0x0002
#define FXP_FLAG_WRITE_ALIGN 0x0004
#define FXP_FLAG_EXT_TXCB 0x0008
#define FXP_FLAG_SERIAL_MEDIA 0x0010
#define FXP_FLAG_LONG_PKT_EN 0x0020
#define FXP_FLAG_EXT_RFA 0x0400
#define FXP_FLAG_SAVE_BAD 0x0800

// Interface-device bits the driver uses.
#define FXP_IFD_DRVSET 0x0001        // state: set by drivers
#define FXP_IFD_RUNNING 0x0002
#define FXP_IFD_LINKDOWN 0x0010
#define FXP_IFD_OACTIVE 0x0200       // send queue full
#define FXP_IFD_ALLMULTI 0x0400
#define FXP_IFD_PROMISC 0x0800
#define FXP_CFG_LINKDOWN 0x0001      // configuration flags
#define FXP_CFG_DISABLED 0x0002
#define FXP_CFG_PROMISC 0x0100
#define FXP_CFG_ALLMULTI 0x0200

#define FXP_DIAG_SLOTS 500

// The raw diagnostic path's record (shared with the BCM5700 driver).
struct fxp_diag {
	uint32_t busy;
	uint32_t chan;               // its address is the wait channel
	struct mtx *lock;
	uint8_t dest[6];
	struct mbuf *slots[FXP_DIAG_SLOTS];
	uint32_t expected;
};

// The three-entry operations table of the diagnostic path.
struct fxp_diag_ops {
	int (*is_mode)(void *sc, int mode);
	void (*set_mode)(void *sc, int mode, int on);
	void (*start)(ifd_t *ifd);
};

struct fxp_rx {
	struct fxp_rx *rx_next;
	struct mbuf *rx_mbuf;
	bus_dmamap_t rx_map;
	uint32_t rx_addr;
};

struct fxp_tx {
	struct fxp_tx *tx_next;
	struct fxp_cb_tx *tx_cb;
	struct mbuf *tx_mbuf;
	bus_dmamap_t tx_map;
};

// What the interface layer's device record does not hold yet: the media
// view, the counters and the send queue, kept beside it.
struct fxp_ifd_ext {
	uint64_t speed;
	uint8_t duplex;
	uint16_t mopt;
	uint64_t ibytes, obytes, ipackets, opackets, ierrors, idrops, oerrors, collisions;
	struct ifqueue snd;
	// Where received frames are lost, for dev.fxp.N.*: frames dropped
	// because no new buffer could be had, receiver-not-ready events, and
	// the controller's own counts of frames it had no area (resources)
	// or no FIFO room (overruns) for.
	uint32_t rx_nobuf, rx_rnr, rx_resource, rx_overrun;
	// Times reception went from interrupts to the budgeted poll under
	// input overload (what finds the ring full meanwhile the controller
	// drops, in rx_resource).
	uint32_t rx_throttled;
};

struct fxp_softc {
	ifd_t ifd;                   // first: the ifd's softc pointer points here
	struct fxp_ifd_ext ifx;
	device_t dev;
	int unit;
	struct resource *mem;
	int rtp, rgd;
	struct resource *irq;
	void *ih;
	struct mtx sc_mtx;
	bus_space_tag_t sc_st;
	bus_space_handle_t sc_sh;

	bus_dma_tag_t fxp_mtag;
	bus_dma_tag_t fxp_stag;
	bus_dmamap_t fxp_smap;
	struct fxp_stats *fxp_stats;
	uint32_t stats_addr;
	bus_dma_tag_t cbl_tag;
	bus_dmamap_t cbl_map;
	struct fxp_cb_tx *cbl_list;
	uint32_t cbl_addr;
	bus_dma_tag_t mcs_tag;
	bus_dmamap_t mcs_map;
	struct fxp_cb_mcs *mcsp;
	uint32_t mcs_addr;
	bus_dmamap_t spare_map;

	struct fxp_rx fxp_rx[FXP_NRFABUFS];
	struct fxp_rx *rx_head, *rx_tail;
	struct fxp_tx fxp_tx[FXP_NTXCB];
	struct fxp_tx mcs_tx;
	struct fxp_tx *tx_first, *tx_last;
	int tx_queued;
	int need_mcsetup;

	int maxtxseg;
	int revision;
	uint32_t flags;
	int rfa_size;
	uint16_t tx_cmd;
	int eeprom_size;
	int suspended;
	int no_flow_control;
	uint64_t media_speed;
	uint8_t media_duplex;
	uint16_t media_mopt;
	int stats_state;
	int linkwait;
	int rx_idle_secs;
	uint32_t last_ipackets;
	struct callout stat_ch;
	// Input overload: the tick poll that replaces the interrupt, its frame
	// budget per tick (0: reception by interrupt), the ticks at the full
	// budget without waste, the stack's wasted-input count last seen, and
	// a receive-unit restart owed until the ring's frames are taken.
	struct callout rx_poll;
	int rx_budget;
	int rx_calm;
	uint32_t rx_wasted_seen;
	bool rx_restart;
	int initialized;
	int diag_loopback;
	int diag_external;
	struct fxp_diag diag;
	struct iftimer watchdog;
	bool watchdog_listed;         // on the interface timer list (late attach)
	int phy_addr;
	int phy_type;
	int need_promisc, need_allmulti, need_multiaddr;
	struct cdev *cdev;
	struct fxp_softc *late_next;
	uint8_t pci_bus, pci_slot, pci_func;   // matched against the model's location map
};

#define FXP_LOCK(sc) mtx_lock(&(sc)->sc_mtx)
#define FXP_UNLOCK(sc) mtx_unlock(&(sc)->sc_mtx)
#define FXP_SC(ifd) ((struct fxp_softc *)(ifd)->ifd_softc)

static inline uint8_t CSR_READ_1(struct fxp_softc *sc, int o)
{
	return bus_space_read_1(sc->sc_st, sc->sc_sh, o);
}
static inline uint16_t CSR_READ_2(struct fxp_softc *sc, int o)
{
	return bus_space_read_2(sc->sc_st, sc->sc_sh, o);
}
static inline uint32_t CSR_READ_4(struct fxp_softc *sc, int o)
{
	return bus_space_read_4(sc->sc_st, sc->sc_sh, o);
}
static inline void CSR_WRITE_1(struct fxp_softc *sc, int o, uint8_t v)
{
	bus_space_write_1(sc->sc_st, sc->sc_sh, o, v);
}
static inline void CSR_WRITE_2(struct fxp_softc *sc, int o, uint16_t v)
{
	bus_space_write_2(sc->sc_st, sc->sc_sh, o, v);
}
static inline void CSR_WRITE_4(struct fxp_softc *sc, int o, uint32_t v)
{
	bus_space_write_4(sc->sc_st, sc->sc_sh, o, v);
}

static inline struct fxp_rfa *fxp_rfa_of(struct mbuf *m)
{
	return (struct fxp_rfa *)(m->m_ext.ext_buf + 2);
}

__BEGIN_DECLS
extern int fxp_count;
extern const uint8_t fxp_cb_config_template[FXP_CONFIG_TEMPLATE_LEN];
extern const struct fxp_diag_ops fxp_diag_callbacks;
extern struct fxp_softc *fxp_late_list;

// EEPROM and MII.
void fxp_eeprom_shiftin(struct fxp_softc *sc, int data, int length);
uint16_t fxp_eeprom_getword(struct fxp_softc *sc, int offset, int autosize);
void fxp_autosize_eeprom(struct fxp_softc *sc);
void fxp_read_eeprom(struct fxp_softc *sc, uint16_t *data, int offset, int words);
void fxp_eeprom_putword(struct fxp_softc *sc, int offset, uint16_t data);
void fxp_write_eeprom(struct fxp_softc *sc, const uint16_t *data, int offset, int words);
void fxp_eraseop_eeprom(struct fxp_softc *sc, int field);
int fxp_mii_read(struct fxp_softc *sc, int phy, int reg);
void fxp_mii_write(struct fxp_softc *sc, int phy, int reg, int value);
int fxp_miibus_readreg(device_t dev, int phy, int reg);
int fxp_miibus_writereg(device_t dev, int phy, int reg, int value);
void fxp_dynamic_standby(struct fxp_softc *sc, uint16_t devid);

// Engine.
void fxp_scb_wait(struct fxp_softc *sc);
void fxp_scb_cmd(struct fxp_softc *sc, int cmd);
void fxp_dma_wait(struct fxp_softc *sc, volatile uint16_t *status, bus_dma_tag_t tag,
		  bus_dmamap_t map);
void fxp_init_body(struct fxp_softc *sc);
void fxp_stop(struct fxp_softc *sc);
void fxp_stop_nofree(struct fxp_softc *sc);
void fxp_mc_setup(ifd_t *ifd);
void fxp_start(ifd_t *ifd);
void fxp_start_body(ifd_t *ifd);
int fxp_encap(struct fxp_softc *sc, struct mbuf *m);
void fxp_txeof(struct fxp_softc *sc);
int fxp_add_rfabuf(struct fxp_softc *sc, struct fxp_rx *rxp, struct mbuf *m);
void fxp_intr(void *arg);
void fxp_intr_body(struct fxp_softc *sc, ifd_t *ifd, uint8_t statack);
void fxp_rx_body(struct fxp_softc *sc, ifd_t *ifd, uint8_t statack, int budget);
void fxp_rx_poll(void *arg);
void fxp_dma_map_addr(void *arg, bus_dma_segment_t *segs, int nseg, int error);
void fxp_build_config(struct fxp_softc *sc, struct fxp_cb_config *cbp);
int fxp_dma_setup(struct fxp_softc *sc);
void fxp_dma_release(struct fxp_softc *sc);

// Link, statistics, watchdog.
void fxp_phy_startup(struct fxp_softc *sc);
void fxp_init(ifd_t *ifd);
int fxp_mfilter_locked(ifd_t *ifd);
void fxp_tick(void *arg);
void fxp_watchdog(ifd_t *ifd);
void fxp_phylog(ifd_t *ifd, uint32_t change);

// Interface binding.
int fxp_devoutput(ifd_t *ifd, struct mbuf *m);
int fxp_ifdconfig(ifd_t *ifd, int op, void *req);
int fxp_mfilter(ifd_t *ifd, void *req, const uint8_t *mac);
void fxp_addr_filter(ifd_t *ifd, int limit);
int fxp_late_attach(struct fxp_softc *sc, int unit);
void fxp_late_attaches(void *arg);
int is_fxp_mode(void *sc, int mode);
void set_fxp_mode(void *sc, int mode, int on);
void fxp_diag_start(ifd_t *ifd);
int fxp_ioctl_body(struct fxp_softc *sc, unsigned long cmd, void *data, int fflag);

// The diagnostic path.
int fxp_diag_set_dest_addr(struct fxp_diag *diag, const uint8_t *addr);
int fxp_diag_set_mode(void *sc, struct fxp_diag *diag, const struct fxp_diag_ops *ops, int mode,
		      const uint32_t *rec);
int fxp_diag_send(void *sc, struct fxp_diag *diag, const struct fxp_diag_ops *ops, int mode,
		  const uint32_t *req);
int fxp_diag_recv(void *sc, struct fxp_diag *diag, const struct fxp_diag_ops *ops,
		  struct mbuf *m);

// Capture, the platform and the routing policy: weak while absent.
void bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int dir) __attribute__((weak));
int qvt_form_re_mac_addr(const char *name, uint8_t *addr) __attribute__((weak));
extern int rt_pfe_transit_host __attribute__((weak));
__END_DECLS

// The controller's own PHY, at the address the EEPROM gives.
static inline int fxp_phy_read(struct fxp_softc *sc, int reg)
{
	return fxp_mii_read(sc, sc->phy_addr, reg);
}
static inline void fxp_phy_write(struct fxp_softc *sc, int reg, int v)
{
	fxp_mii_write(sc, sc->phy_addr, reg, v);
}
