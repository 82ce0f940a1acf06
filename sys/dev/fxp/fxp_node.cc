// Intel 8255x "fxp%d" nodes, made by the late attach; their ioctls are
// fxp_diagmode.cc.

#include "dev/fxp/if_fxp.h"
#include "sys/conf.h"

extern "C" {

int fxp_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *)
{
	return fxp_ioctl_body((struct fxp_softc *)dev->si_drv1, cmd, data, fflag);
}

struct cdevsw fxp_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "fxp";
	c.d_ioctl = fxp_ioctl;
	return c;
}();

void fxp_make_node(struct fxp_softc *sc, int unit)
{
	sc->cdev = make_dev(&fxp_cdevsw, unit, 0, 0, 0640, "%s%d", "fxp", unit);
	if (sc->cdev != nullptr)
		sc->cdev->si_drv1 = sc;
}

} // extern "C"
