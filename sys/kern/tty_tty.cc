// "/dev/tty": the calling process's controlling terminal. Looking the name
// up hands out the terminal's own node; without a usable controlling
// terminal it is a placeholder whose open fails.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/vnode.h"

extern "C" {

static d_open_t cttyopen;

struct cdevsw ctty_cdevsw = {
    D_VERSION, D_TTY | D_NEEDGIANT, "ctty", cttyopen, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

struct cdev *ctty;

static int cttyopen(struct cdev *, int, int, struct thread *) { return ENXIO; }

void ctty_clone(void *, struct ucred *, char *name, int, struct cdev **dev)
{
	if (*dev != nullptr || strcmp(name, "tty") != 0)
		return;
	struct proc *p = curthread->td_proc;
	struct vnode *vp = nullptr;
	if ((p->p_flag & P_CONTROLT) && p->p_pgrp != nullptr)
		vp = p->p_pgrp->pg_session->s_ttyvp;
	if (vp == nullptr || vp->v_type == VBAD || vp->v_op == &dead_vnodeops ||
	    vp->v_rdev == nullptr)
		*dev = ctty;
	else
		*dev = vp->v_rdev;
	dev_ref(*dev);
}

static void ctty_drvinit(void *)
{
	EVENTHANDLER_REGISTER(dev_clone, ctty_clone, nullptr, 1000);
	ctty = make_dev(&ctty_cdevsw, 0, 0, 0, 0666, "ctty");
}
SYSINIT(cttydev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, ctty_drvinit, nullptr);

} // extern "C"
