// The raw CIS of the card in a socket as a read-only node,
// "pccard%u.cis": the open collects the tuples into a buffer, reads copy
// from it, the close drops it. One opener at a time.

#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "dev/pccard/pccardvar.h"

namespace {

d_open_t pccard_open;
d_close_t pccard_close;
d_read_t pccard_read;
d_ioctl_t pccard_ioctl;

} // namespace

extern "C" {
struct cdevsw pccard_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = 0;   // the bus work below takes Giant itself
	c.d_name = "pccard";
	c.d_open = pccard_open;
	c.d_close = pccard_close;
	c.d_read = pccard_read;
	c.d_ioctl = pccard_ioctl;
	return c;
}();
}

extern "C" int pccard_device_create(struct pccard_softc *sc)
{
	uint32_t unit = device_get_unit(sc->dev);
	sc->cisdev = make_dev(&pccard_cdevsw, (int)(unit << 16), 0, 0, 0666,
			      "pccard%u.cis", unit);
	if (sc->cisdev == nullptr)
		return ENOMEM;
	sc->cisdev->si_drv1 = sc;
	return 0;
}

extern "C" int pccard_device_destroy(struct pccard_softc *sc)
{
	if (sc->cisdev != nullptr)
		destroy_dev(sc->cisdev);
	sc->cisdev = nullptr;
	return 0;
}

extern "C" int pccard_build_cis(const struct pccard_tuple *tuple, void *argp)
{
	auto *cis = (struct cis_buffer *)argp;
	if (tuple->code == CISTPL_END || tuple->code == CISTPL_NULL) {
		if (cis->len >= PCCARD_CIS_BUF)
			return ENOSPC;
		cis->buffer[cis->len++] = (uint8_t)tuple->code;
		return 0;
	}
	if (cis->len + tuple->length + 2 > PCCARD_CIS_BUF)
		return ENOSPC;
	cis->buffer[cis->len++] = (uint8_t)tuple->code;
	cis->buffer[cis->len++] = (uint8_t)tuple->length;
	for (int i = 0; i < tuple->length; i++)
		cis->buffer[cis->len++] = (uint8_t)pccard_tuple_read_1(tuple, i);
	return 0;
}

namespace {

int open_locked(struct pccard_softc *sc)
{
	if (sc->cis_open)
		return EBUSY;
	device_t *kids;
	int cnt;
	int err = device_get_children(sc->dev, &kids, &cnt);
	if (err != 0)
		return err;
	free(kids, M_TEMP);
	if (cnt == 0) {
		sc->cis_open = 1;
		return 0;
	}
	sc->cis = (struct cis_buffer *)malloc(sizeof(*sc->cis), M_TEMP,
					      M_WAITOK | M_ZERO);
	// The walk goes through the bridge for the bus itself, as at attach:
	// a child's own memory rid 0 belongs to its configuration.
	err = pccard_scan_cis(device_get_parent(sc->dev), sc->dev,
			      pccard_build_cis, sc->cis);
	if (err != 0) {
		free(sc->cis, M_TEMP);
		sc->cis = nullptr;
		return err == -1 ? ENXIO : err;
	}
	sc->cis_open = 1;
	return 0;
}

int pccard_open(struct cdev *dev, int, int, struct thread *)
{
	auto *sc = (struct pccard_softc *)dev->si_drv1;
	mtx_lock(&Giant);
	int err = open_locked(sc);
	mtx_unlock(&Giant);
	return err;
}

int pccard_close(struct cdev *dev, int, int, struct thread *)
{
	auto *sc = (struct pccard_softc *)dev->si_drv1;
	mtx_lock(&Giant);
	if (sc->cis != nullptr)
		free(sc->cis, M_TEMP);
	sc->cis = nullptr;
	sc->cis_open = 0;
	mtx_unlock(&Giant);
	return 0;
}

int pccard_read(struct cdev *dev, struct uio *uio, int)
{
	auto *sc = (struct pccard_softc *)dev->si_drv1;
	struct cis_buffer *cis = sc->cis;
	if (cis == nullptr || uio->uio_offset < 0 ||
	    uio->uio_offset >= (off_t)cis->len)
		return 0;
	int n = (int)((off_t)cis->len - uio->uio_offset);
	if (n > uio->uio_resid)
		n = uio->uio_resid;
	return uiomove(cis->buffer + uio->uio_offset, n, uio);
}

int pccard_ioctl(struct cdev *, u_long, caddr_t, int, struct thread *)
{
	return ENOTTY;
}

} // namespace
