// Intel 8255x diagnostic modes (internal loopback, external promiscuous),
// the operations table the shared raw diagnostic path calls them through,
// and the node's ioctls.

#include "dev/fxp/if_fxp.h"
#include "sys/errno.h"
#include "sys/file.h"

extern "C" {

int is_fxp_mode(void *scp, int mode)
{
	auto *sc = (struct fxp_softc *)scp;
	switch (mode) {
	case 1:
		return sc->diag_loopback != 0;
	case 2:
		return sc->diag_external != 0;
	case 3:
		return sc->diag_loopback || sc->diag_external;
	}
	return 0;
}

void set_fxp_mode(void *scp, int mode, int on)
{
	auto *sc = (struct fxp_softc *)scp;
	if (mode == 1) {
		sc->diag_loopback = on != 0;
	} else if (mode == 2) {
		sc->diag_external = on != 0;
		if (on)
			sc->ifd.ifd_flags |= FXP_CFG_PROMISC;
		else
			sc->ifd.ifd_flags &= ~(uint32_t)FXP_CFG_PROMISC;
	} else {
		return;
	}
	fxp_init_body(sc);
}

void fxp_diag_start(ifd_t *ifd)
{
	fxp_start_body(ifd);
}

const struct fxp_diag_ops fxp_diag_callbacks = {is_fxp_mode, set_fxp_mode, fxp_diag_start};

} // extern "C"

namespace {

int reg_window_check(struct fxp_softc *sc, uint32_t off)
{
	if (sc->rtp != SYS_RES_MEMORY)
		return ENXIO;
	if (off < 4 || off > 36 || off % 4 != 0)
		return EINVAL;
	return 0;
}

int cfg_check(struct fxp_softc *sc, uint32_t reg)
{
	if (reg >= 256 || reg % 4 != 0)
		return EINVAL;
	if (sc->dev == nullptr || fxp_pci_cfg_read == nullptr)
		return ENXIO;
	return 0;
}

int ioctl_locked(struct fxp_softc *sc, unsigned long cmd, void *data)
{
	auto *w = (uint32_t *)data;
	int e;
	switch (cmd) {
	case NICDIAG_CFG_READ:
		if ((e = cfg_check(sc, w[0])) == 0)
			w[1] = fxp_pci_cfg_read(sc->dev, (int)w[0]);
		return e;
	case NICDIAG_CFG_WRITE:
		if ((e = cfg_check(sc, w[0])) == 0)
			fxp_pci_cfg_write(sc->dev, (int)w[0], w[1]);
		return e;
	case NICDIAG_REG_READ:
		if ((e = reg_window_check(sc, w[0])) == 0)
			w[1] = CSR_READ_4(sc, (int)w[0]);
		return e;
	case NICDIAG_REG_WRITE:
		if ((e = reg_window_check(sc, w[0])) == 0)
			CSR_WRITE_4(sc, (int)w[0], w[1]);
		return e;
	case NICDIAG_LOOPBACK_MODE:
		return fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, 1, w);
	case NICDIAG_LOOPBACK_SEND:
		return fxp_diag_send(sc, &sc->diag, &fxp_diag_callbacks, 1, w);
	case NICDIAG_RESET:
		sc->diag_loopback = sc->diag_external = 0;
		sc->ifd.ifd_flags &= ~(uint32_t)FXP_CFG_PROMISC;
		fxp_init_body(sc);
		return 0;
	case NICDIAG_EXTERNAL_MODE:
		return fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, 2, w);
	case NICDIAG_EXTERNAL_SEND:
		return fxp_diag_send(sc, &sc->diag, &fxp_diag_callbacks, 2, w);
	case NICDIAG_SET_DEST:
		return fxp_diag_set_dest_addr(&sc->diag, (const uint8_t *)data);
	}
	return EOPNOTSUPP;
}

} // namespace

extern "C" {

// Only the two reads are open to a descriptor without write access: the
// rest write configuration space or registers, or send raw frames.
int fxp_ioctl_body(struct fxp_softc *sc, unsigned long cmd, void *data, int fflag)
{
	FXP_LOCK(sc);
	int e;
	if (!sc->initialized)
		e = ENXIO;
	else if (cmd != NICDIAG_CFG_READ && cmd != NICDIAG_REG_READ && !(fflag & FWRITE) &&
		 (cmd == NICDIAG_CFG_WRITE || cmd == NICDIAG_REG_WRITE ||
		  cmd == NICDIAG_LOOPBACK_MODE || cmd == NICDIAG_LOOPBACK_SEND ||
		  cmd == NICDIAG_RESET || cmd == NICDIAG_EXTERNAL_MODE ||
		  cmd == NICDIAG_EXTERNAL_SEND || cmd == NICDIAG_SET_DEST))
		e = EPERM;
	else
		e = ioctl_locked(sc, cmd, data);
	FXP_UNLOCK(sc);
	return e;
}

} // extern "C"
