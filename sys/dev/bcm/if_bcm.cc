// Broadcom BCM5700 driver: the late-attach step that binds the claimed
// controller to its interface device bcm<unit>, the device operations the
// interface layer calls (output, configuration change, statistics,
// multicast filter), the watchdog, and the node's ioctls.

#include "dev/bcm/if_bcmvar.h"
#include "dev/fxp/if_fxp.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t GIGABIT = 1000000000ull;

bool diag_on(struct b5700_softc *sc)
{
	return is_bcm_mode(sc, 3) != 0;
}

const uint8_t *ifd_mac(ifd_t *ifd)
{
	return ((struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0])->la_addr;
}

bool queue_full(struct ifqueue *q)
{
	return q->ifq_len >= q->ifq_maxlen || q->ifq_count >= q->ifq_maxcount;
}

void cfg_masks(ifd_t *ifd, uint32_t *settable, uint32_t *kept)
{
	bool narrow = (ifd->ifd_kflags & IFD_KF_PRIVATE) || qvt_cap_p == nullptr ||
		      qvt_cap_p[QVT_CAP_IS_REP0] == 0;
	*settable = narrow ? 0xe680af06u : 0xe683af0fu;
	*kept = narrow ? 0x197f50f9u : 0x197c50f0u;
}

bool media_ok(const struct fxp_media_opts *mo)
{
	return (mo->speed == 0 || mo->speed == GIGABIT) && (mo->mtu == 0 || mo->mtu == 1514) &&
	       (mo->duplex == 0 || mo->duplex == 2) && (mo->opt2 == 0 || mo->opt2 == 3) &&
	       mo->opt3 <= 1;
}

// The address in a link-level address record; null when malformed.
const uint8_t *sdl_addr(const uint8_t *sdl)
{
	int len = sdl[0], nlen = sdl[9];
	if (len < 18 || sdl[1] != 18 || sdl[10] != ETHER_ADDR_LEN || len > 18 + nlen ||
	    len < 12 + nlen + ETHER_ADDR_LEN)
		return nullptr;
	return sdl + 12 + nlen;
}

void mark_down(struct b5700_softc *sc, uint32_t *change, uint32_t how)
{
	if (!(sc->ifd.ifd_flags & FXP_CFG_LINKDOWN)) {
		sc->ifd.ifd_flags |= FXP_CFG_LINKDOWN;
		*change |= how;
	}
}

// Step 6 of a configuration change, with the controller lock held;
// answers 0 or ENXIO (the reset failed).
int apply_flags(struct b5700_softc *sc, uint32_t want, uint32_t *change)
{
	ifd_t *ifd = &sc->ifd;
	uint32_t settable, kept;
	cfg_masks(ifd, &settable, &kept);
	uint32_t cur = ifd->ifd_flags;
	if (want == (cur & settable))
		return 0;
	if ((cur & FXP_CFG_DISABLED) && !(want & FXP_CFG_DISABLED) && !sc->running) {
		if (b5700_reset(sc) != 0) {
			kern_log(3, "%s: Adapter reset failed\n", ifd->ifd_name);
			mark_down(sc, change, 0x0002);
			return ENXIO;
		}
		*change |= 0x4000;
	}
	ifd->ifd_flags = want | (ifd->ifd_flags & kept);
	*change |= 0x0002;
	return 0;
}

} // namespace

extern "C" {

// Attach step 5: the interface device of the claimed controller.
void b5700_ifd_fill(struct b5700_softc *sc, int unit)
{
	ifd_t *ifd = &sc->ifd;
	snprintf(ifd->ifd_name, sizeof ifd->ifd_name, "bcm%d", unit);
	ifd->ifd_flags = FXP_CFG_LINKDOWN | FXP_CFG_DISABLED;
	ifd->ifd_softc = sc;
	ifd->ifd_devflags |= FXP_IFD_DRVSET;
	ifd->ifd_procs.devoutput = b5700_devoutput;
	ifd->ifd_procs.ifdconfig = b5700_ifdconfig;
	ifd->ifd_procs.mfilter = b5700_mfilter;
	ifd->ifd_procs.stat = b5700_stat;
	int mbufs = nmbufs > 0 ? nmbufs : 4 * nmbclusters;
	uint32_t pkts = mbufs / 4 < 41666 ? (uint32_t)(mbufs / 4) : 41666;
	ifq_init(&sc->ifx.snd, "b5700_snd_q", 12500000, pkts);
	ifd->ifd_media.ifm_slot = 0xff;
	sc->ifx.speed = 0;
	sc->ifx.duplex = 0;
	sc->ifx.mopt = 0;
}

void b5700_late_attach(void *)
{
	struct b5700_softc *sc = g_sc;
	if (sc == nullptr)
		return;
	B5700_LOCK(sc);
	int r = b5700_reset(sc);
	B5700_UNLOCK(sc);
	ifd_t *ifd = &sc->ifd;
	if (r != 0) {
		printf("%s: adapter reset failed\n", ifd->ifd_name);
		B5700_LOCK(sc);
		b5700_free_dma(sc);
		B5700_UNLOCK(sc);
		g_sc = nullptr;
		return;
	}
	const uint8_t *a = sc->mac;
	memcpy(((struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[1])->la_addr, a, 6);
	printf("%s: Ethernet address %02x:%02x:%02x:%02x:%02x:%02x\n", ifd->ifd_name, a[0], a[1],
	       a[2], a[3], a[4], a[5]);
	sc->ifx.speed = GIGABIT;
	sc->ifx.duplex = 2;
	ifd->ifd_index = 7;
	ifd->ifd_gen = 8;
	if (int e = ether_ifattach(ifd)) {
		printf("%s: attach to the interface layer failed (%d)\n", ifd->ifd_name, e);
		B5700_LOCK(sc);
		b5700_abort(sc);
		B5700_UNLOCK(sc);
		return;
	}
	sc->watchdog.it_fn = b5700_watchdog;
	sc->watchdog.it_index = ifd->ifd_index;
	sc->watchdog.it_count = 0;
	iftimer_add(&sc->watchdog);
	sc->watchdog_listed = true;
	if (!(ifd->ifd_flags & FXP_CFG_LINKDOWN))
		ifd_change(ifd, 0x4002);
	static const uint8_t dest[6] = {0x02, 0x00, 0x00, 0x00, 0xff, 0x01};
	fxp_diag_set_dest_addr(&sc->diag, dest);
	sc->diag.lock = &sc->sc_mtx;
	if (sc->node_init != nullptr && g_sc != nullptr)
		sc->node_init(sc);
}

int b5700_devoutput(ifd_t *ifd, struct mbuf *m)
{
	struct b5700_softc *sc = B5700_SC(ifd);
	B5700_LOCK(sc);
	int e = 0;
	if (!sc->running)
		e = ENETDOWN;
	else if (diag_on(sc))
		e = EBUSY;
	if (e != 0) {
		B5700_UNLOCK(sc);
		m_freem(m);
		return e;
	}
	b5700_process_xmit(ifd);
	struct ifqueue *q = &sc->ifx.snd;
	if (queue_full(q)) {
		if (ifd->ifd_devflags & FXP_IFD_OACTIVE) {
			q->ifq_drops++;
			B5700_UNLOCK(sc);
			m_freem(m);
			return ENOBUFS;
		}
		ifd->ifd_devflags |= FXP_IFD_OACTIVE;
	}
	ifq_append(q, m);
	b5700_process_xmit(ifd);
	B5700_UNLOCK(sc);
	return 0;
}

int b5700_ifdconfig(ifd_t *ifd, int op, void *reqp)
{
	struct b5700_softc *sc = B5700_SC(ifd);
	B5700_LOCK(sc);
	bool diag = diag_on(sc);
	B5700_UNLOCK(sc);
	if (diag)
		return EINVAL;
	if (op != 2)
		return EOPNOTSUPP;
	auto *req = (const struct fxp_ifd_req *)reqp;
	if (req->reserved != nullptr)
		return ENOTTY;
	uint32_t settable, kept;
	cfg_masks(ifd, &settable, &kept);
	uint32_t want = req->flags & settable;
	if (want & (FXP_CFG_PROMISC | FXP_CFG_ALLMULTI))
		return EINVAL;
	if (req->sdl != nullptr) {
		const uint8_t *mac = sdl_addr(req->sdl);
		if (mac == nullptr || memcmp(mac, ifd_mac(ifd), ETHER_ADDR_LEN) != 0)
			return EINVAL;
	}
	const struct fxp_media_opts *mo = req->media;
	if (mo != nullptr) {
		if (!media_ok(mo))
			return EINVAL;
		sc->ifx.mopt = mo->mopt;
	}
	sc->ifx.speed = GIGABIT;
	sc->ifx.duplex = 2;
	uint32_t change = 0;
	B5700_LOCK(sc);
	int e = apply_flags(sc, want, &change);
	B5700_UNLOCK(sc);
	if (e != 0) {
		if (change != 0)
			ifd_change(ifd, change);
		return e;
	}
	if (req->snmp != 0 && req->snmp != ifd->ifd_snmp_index) {
		ifd->ifd_snmp_index = req->snmp;
		change |= 0x2000;
	}
	B5700_LOCK(sc);
	if ((ifd->ifd_flags & FXP_CFG_DISABLED) && sc->running) {
		b5700_abort(sc);
		change |= 0x4000;
	}
	B5700_UNLOCK(sc);
	if (change != 0)
		ifd_change(ifd, change);
	return 0;
}

// The chip's multicast hash stays empty.
int b5700_mfilter(ifd_t *, void *, const uint8_t *)
{
	return 0;
}

int b5700_stat(ifd_t *ifd, int op, struct ifl *, int, void *)
{
	struct b5700_softc *sc = B5700_SC(ifd);
	B5700_LOCK(sc);
	uint64_t w[B5700_ST_COUNT];
	for (int i = 0; i < B5700_ST_COUNT; i++)
		w[i] = (uint64_t)(uint32_t)(b5700_stat_word(sc, i) + sc->stat_base[i]);
	sc->ifx.ierrors = w[B5700_ST_IERRORS];
	sc->ifx.oerrors = w[B5700_ST_ODISCARDS] + sc->tx_errors;
	sc->idiscards = w[B5700_ST_IDISCARDS] + sc->rxbuf_failures;
	sc->ifx.idrops = sc->idiscards;
	sc->undersize = w[B5700_ST_UNDERSIZE];
	sc->oversize = w[B5700_ST_OVERSIZE];
	sc->ifx.collisions = w[B5700_ST_COLLISIONS];
	B5700_UNLOCK(sc);
	return op == 6 ? 0 : -1;
}

void b5700_watchdog(ifd_t *ifd)
{
	struct b5700_softc *sc = B5700_SC(ifd);
	B5700_LOCK(sc);
	if (!sc->running || diag_on(sc) || (ifd->ifd_flags & (FXP_CFG_LINKDOWN | FXP_CFG_DISABLED))) {
		B5700_UNLOCK(sc);
		return;
	}
	if (sc->snd_cons == sc->snd_prod) {
		kern_log(4, "%s: recovered from device timeout\n", ifd->ifd_name);
		B5700_UNLOCK(sc);
		return;
	}
	uint32_t chip = *(volatile uint16_t *)(sc->status + B5700_STAT_SND_CONS) % B5700_SND_RING;
	if (sc->snd_cons != chip) {
		kern_log(4, "%s: device timeout occurred\n", ifd->ifd_name);
		B5700_UNLOCK(sc);
		b5700_intr(sc);
		return;
	}
	kern_log(3, "%s: device timeout. Adapter being reset\n", ifd->ifd_name);
	sc->tx_errors++;
	uint32_t change = 0;
	if (b5700_reset(sc) != 0) {
		kern_log(3, "%s: Adapter reset failed. Shutting down adapter.\n", ifd->ifd_name);
		mark_down(sc, &change, 0x4002);
	}
	B5700_UNLOCK(sc);
	if (change != 0)
		ifd_change(ifd, change);
}

} // extern "C"

namespace {

int cfg_check(uint32_t reg)
{
	return reg >= 256 || reg % 4 != 0 ? EINVAL : 0;
}

int reg_check(struct b5700_softc *sc, uint32_t off)
{
	if (off < 0x400 || off > 0x7fff || off % 4 != 0)
		return EINVAL;
	return sc->regs == nullptr ? ENXIO : 0;
}

int mem_check(uint32_t addr)
{
	if (addr > 0x41ffff || addr % 4 != 0)
		return EINVAL;
	if (addr >= 0x1000 && addr <= 0x1fff)
		return EINVAL;
	if (b5700_extmem && addr >= 0x10000 && addr <= 0x1ffff)
		return EINVAL;
	return 0;
}

int ioctl_locked(struct b5700_softc *sc, unsigned long cmd, void *data)
{
	auto *w = (uint32_t *)data;
	int e;
	switch (cmd) {
	case NICDIAG_CFG_READ:
		if ((e = cfg_check(w[0])) == 0)
			w[1] = b5700_cfg_read(sc, (int)w[0]);
		return e;
	case NICDIAG_CFG_WRITE:
		if ((e = cfg_check(w[0])) == 0)
			b5700_cfg_write(sc, (int)w[0], w[1]);
		return e;
	case NICDIAG_REG_READ:
		if ((e = reg_check(sc, w[0])) == 0)
			w[1] = b5700_rd(sc, w[0]);
		return e;
	case NICDIAG_REG_WRITE:
		if ((e = reg_check(sc, w[0])) == 0)
			b5700_wr(sc, w[0], w[1]);
		return e;
	case NICDIAG_MEM_READ:
		if ((e = mem_check(w[0])) == 0)
			w[1] = b5700_mem_read(sc, w[0]);
		return e;
	case NICDIAG_MEM_WRITE:
		if ((e = mem_check(w[0])) == 0)
			b5700_mem_write(sc, w[0], w[1]);
		return e;
	case NICDIAG_LOOPBACK_MODE:
		return fxp_diag_set_mode(sc, &sc->diag, &bcm_diag_callbacks, 1, w);
	case NICDIAG_EXTERNAL_MODE:
		return fxp_diag_set_mode(sc, &sc->diag, &bcm_diag_callbacks, 2, w);
	case NICDIAG_LOOPBACK_SEND:
		return fxp_diag_send(sc, &sc->diag, &bcm_diag_callbacks, 1, w);
	case NICDIAG_EXTERNAL_SEND:
		return fxp_diag_send(sc, &sc->diag, &bcm_diag_callbacks, 2, w);
	case NICDIAG_RESET:
		if (diag_on(sc))
			return EBUSY;
		return b5700_reset(sc) == 0 ? 0 : ENXIO;
	case NICDIAG_SET_DEST:
		return fxp_diag_set_dest_addr(&sc->diag, (const uint8_t *)data);
	}
	return EOPNOTSUPP;
}

bool is_read(unsigned long cmd)
{
	return cmd == NICDIAG_CFG_READ || cmd == NICDIAG_REG_READ || cmd == NICDIAG_MEM_READ;
}

bool is_known(unsigned long cmd)
{
	switch (cmd) {
	case NICDIAG_CFG_READ: case NICDIAG_CFG_WRITE: case NICDIAG_REG_READ:
	case NICDIAG_REG_WRITE: case NICDIAG_MEM_READ: case NICDIAG_MEM_WRITE:
	case NICDIAG_LOOPBACK_MODE: case NICDIAG_LOOPBACK_SEND: case NICDIAG_RESET:
	case NICDIAG_EXTERNAL_MODE: case NICDIAG_EXTERNAL_SEND: case NICDIAG_SET_DEST:
		return true;
	}
	return false;
}

} // namespace

extern "C" {

// Commands other than the reads write configuration space, registers or
// NIC memory (and so DMA anywhere) or send raw frames: they need a
// descriptor opened for writing.
int b5700_ioctl_body(struct b5700_softc *sc, unsigned long cmd, void *data, int fflag)
{
	if (sc == nullptr)
		return EINVAL;
	B5700_LOCK(sc);
	int e;
	if (!sc->running)
		e = ENXIO;
	else if (is_known(cmd) && !is_read(cmd) && !(fflag & FWRITE))
		e = EPERM;
	else
		e = ioctl_locked(sc, cmd, data);
	B5700_UNLOCK(sc);
	return e;
}

} // extern "C"
