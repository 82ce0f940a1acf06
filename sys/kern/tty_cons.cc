// The console multiplexer: up to four console drivers active at once, the
// kernel's own input and output over them, the /dev/console node that
// forwards process I/O to the primary console's terminal, console capture
// by a terminal, muting, and kern.console.
//
// No locks of its own: the node runs under Giant, and cnputc/cncheckc are
// also reached from the debugger and from panic with everything stopped.

#include "sys/cons.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "i386/include/pmap_consts.h"

MALLOC_DEFINE(M_TTYS, "ttys", "tty data structures");

SET_DECLARE(cons_set, struct consdev);

// An empty placeholder keeps the set from being empty in a kernel that
// links no console driver.
static struct consdev cons_placeholder = {};
CONS_DRIVER(cons_placeholder);

#define CNDEVTAB_SIZE 4

struct cn_device {
	TAILQ_ENTRY(cn_device) cnd_next;
	struct vnode *cnd_vp;
	struct consdev *cnd_cn;
};

static struct cn_device cn_devtab[CNDEVTAB_SIZE];
static TAILQ_HEAD(, cn_device) cn_devlist = TAILQ_HEAD_INITIALIZER(cn_devlist);

extern "C" {
int cons_avail_mask;
int cn_mute;
struct tty *constty;    // the terminal capturing console output, if any
}

static int openflag;
static int cn_is_open;
static int console_pausing;
static int cn_dbctl_count;
static char *consbuf;
static struct callout conscallout;
static int consmsgbuf_size = 8192;
static int constty_wakeups_per_second = 5;
static void *cn_udev_t;  // nothing sets it: machdep.consdev reads as null

// Set once cninit has chosen the consoles. Before that, the warnings of
// the earliest start-up steps go out through the serial console's polled
// output rather than being lost.
static int cn_selected;
extern "C" void sio_early_putc(int c) __attribute__((weak));

static const char pause_prompt[] =
    "<pause; press any key to proceed to next line or '.' to end pause mode>";

// The console this slot can use while the debugger runs.
static bool usable_now(const struct consdev *cn)
{
	return !(kdb_active && (cn->cn_flags & CN_FLAG_NODEBUG));
}

extern "C" void cninit(void)
{
	struct consdev *best = nullptr, **list;

	cn_selected = 1;

	// Muting needs the mute flag and none of ask-name, single-user and
	// verbose, so a boot that wants to talk to someone still can.
	if ((boothowto & RB_MUTE) &&
	    !(boothowto & (RB_ASKNAME | RB_SINGLE | RB_VERBOSE)))
		cn_mute = 1;

	struct consdev *screen = nullptr;
	SET_FOREACH(list, cons_set) {
		struct consdev *cn = *list;
		cnremove(cn);
		if (cn->cn_probe == nullptr)
			continue;
		cn->cn_probe(cn);
		if (cn->cn_pri == CN_DEAD)
			continue;
		// The screen joins the console chosen from the others rather
		// than displacing it: the serial line the hints name stays the
		// primary console, with kernel output on both.
		if (cn->cn_pri == CN_INTERNAL && !(boothowto & RB_MULTIPLE)) {
			if (screen == nullptr)
				screen = cn;
			continue;
		}
		if (best == nullptr || cn->cn_pri > best->cn_pri)
			best = cn;
		if (boothowto & RB_MULTIPLE) {
			cnadd(cn);
			if (cn->cn_init != nullptr)
				cn->cn_init(cn);
		}
	}
	if (best == nullptr)
		best = screen;
	if (best == nullptr)
		return;
	if (!(boothowto & RB_MULTIPLE)) {
		cnadd(best);
		if (best->cn_init != nullptr)
			best->cn_init(best);
		if (screen != nullptr && screen != best) {
			cnadd(screen);
			if (screen->cn_init != nullptr)
				screen->cn_init(screen);
		}
	}
	if (boothowto & RB_PAUSE)
		console_pausing = 1;
	cnselect(best);
}

extern "C" void cninit_finish(void)
{
	console_pausing = 0;
}

extern "C" int cnadd(struct consdev *cn)
{
	struct cn_device *cnd;
	int i;

	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
		if (cnd->cnd_cn == cn)
			return 0;
	for (i = 0; i < CNDEVTAB_SIZE; i++) {
		cnd = &cn_devtab[i];
		if (cnd->cnd_cn == nullptr)
			break;
	}
	if (i == CNDEVTAB_SIZE)
		return ENOMEM;
	cnd->cnd_cn = cn;
	if (cn->cn_name[0] == '\0')
		printf("WARNING: console at %p has no name\n", cn);
	TAILQ_INSERT_TAIL(&cn_devlist, cnd, cnd_next);
	// Available unless the driver says otherwise.
	cnavailable(cn, !(cn->cn_flags & CN_FLAG_NOAVAIL));
	return 0;
}

extern "C" void cnremove(struct consdev *cn)
{
	struct cn_device *cnd;

	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		if (cnd->cnd_cn != cn)
			continue;
		TAILQ_REMOVE(&cn_devlist, cnd, cnd_next);
		if (cnd->cnd_vp != nullptr)
			vn_close(cnd->cnd_vp, openflag, NOCRED, curthread);
		cnd->cnd_vp = nullptr;
		cnd->cnd_cn = nullptr;
		cons_avail_mask &= ~(1 << (int)(cnd - cn_devtab));
		return;
	}
}

extern "C" void cnselect(struct consdev *cn)
{
	struct cn_device *cnd;

	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		if (cnd->cnd_cn != cn)
			continue;
		if (cnd == TAILQ_FIRST(&cn_devlist))
			return;
		TAILQ_REMOVE(&cn_devlist, cnd, cnd_next);
		TAILQ_INSERT_HEAD(&cn_devlist, cnd, cnd_next);
		return;
	}
}

extern "C" void cnavailable(struct consdev *cn, int available)
{
	for (int i = 0; i < CNDEVTAB_SIZE; i++) {
		if (cn_devtab[i].cnd_cn != cn)
			continue;
		if (available) {
			cons_avail_mask |= 1 << i;
			cn->cn_flags &= ~CN_FLAG_NOAVAIL;
		} else {
			cons_avail_mask &= ~(1 << i);
			cn->cn_flags |= CN_FLAG_NOAVAIL;
		}
		return;
	}
}

extern "C" int cnunavailable(void)
{
	return cons_avail_mask == 0;
}

extern "C" int cncheckc(void)
{
	struct cn_device *cnd;

	if (cn_mute)
		return -1;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		struct consdev *cn = cnd->cnd_cn;
		if (!usable_now(cn) || cn->cn_checkc == nullptr)
			continue;
		int c = cn->cn_checkc(cn);
		if (c != -1)
			return c;
	}
	return -1;
}

extern "C" int cngetc(void)
{
	int c;

	if (cn_mute)
		return -1;
	while ((c = cncheckc()) == -1)
		;
	if (c == '\r')
		c = '\n';
	return c;
}

extern "C" void cnputc(int c)
{
	struct cn_device *cnd;

	if (!cn_selected && !cn_mute && c != '\0' && sio_early_putc != nullptr) {
		if (c == '\n')
			sio_early_putc('\r');
		sio_early_putc(c);
		return;
	}
	if (cn_mute || c == '\0')
		return;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		struct consdev *cn = cnd->cnd_cn;
		if (!usable_now(cn) || cn->cn_putc == nullptr)
			continue;
		if (c == '\n')
			cn->cn_putc(cn, '\r');
		cn->cn_putc(cn, c);
	}
	if (console_pausing && c == '\n' && !kdb_active) {
		for (const char *p = pause_prompt; *p != '\0'; p++)
			cnputc(*p);
		if (cngetc() == '.')
			console_pausing = 0;
		cnputc('\r');
		for (size_t i = 0; i < sizeof(pause_prompt) - 1; i++)
			cnputc(' ');
		cnputc('\r');
	}
}

extern "C" void cnputs(const char *s)
{
	while (*s != '\0')
		cnputc(*s++);
}

extern "C" void cndbctl(int on)
{
	struct cn_device *cnd;

	// Tell the drivers on the first entry and on the last exit only.
	if (!on)
		cn_dbctl_count--;
	if (cn_dbctl_count == 0) {
		TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
			struct consdev *cn = cnd->cnd_cn;
			if (cn->cn_dbctl != nullptr)
				cn->cn_dbctl(cn, on);
		}
	}
	if (on)
		cn_dbctl_count++;
}

// /dev/console.

static d_open_t cnopen;
static d_close_t cnclose;
static d_read_t cnread;
static d_write_t cnwrite;
static d_ioctl_t cnioctl;
static d_poll_t cnpoll;
static d_kqfilter_t cnkqfilter;

static struct cdevsw cn_cdevsw;
static_assert((D_TTY | D_NEEDGIANT) == 0x400004);

static bool vnode_dead(const struct vnode *vp)
{
	return vp->v_type == VBAD || (vp->v_iflag & VI_DOOMED);
}

// Makes sure the slot holds an open vnode of its console's node; answers
// whether it does. Without force, a live vnode only has its device opened
// again.
static int cn_devopen(struct cn_device *cnd, struct thread *td, int forceopen)
{
	char path[32];
	struct nameidata nd;
	struct vnode *vp = cnd->cnd_vp;
	struct consdev *cn = cnd->cnd_cn;

	if (vp != nullptr) {
		if (!forceopen && !vnode_dead(vp)) {
			struct cdev *dev = vp->v_rdev;
			struct cdevsw *csw = dev_refthread(dev);
			if (csw == nullptr)
				return ENXIO;
			int error = csw->d_open(dev, openflag, 0, td);
			dev_relthread(dev);
			return error;
		}
		cnd->cnd_vp = nullptr;
		vn_close(vp, openflag, td->td_ucred, td);
	}
	snprintf(path, sizeof(path), "/dev/%s", cn->cn_name);
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, td);
	int flags = openflag;
	if (vn_open(&nd, &flags, 0, -1) == 0) {
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		VOP_UNLOCK(nd.ni_vp, 0, td);
		if (nd.ni_vp->v_type == VCHR)
			cnd->cnd_vp = nd.ni_vp;
		else
			vn_close(nd.ni_vp, openflag, td->td_ucred, td);
	}
	return cnd->cnd_vp != nullptr;
}

static int cnopen(struct cdev *dev __unused, int flag, int mode __unused,
		  struct thread *td)
{
	struct cn_device *cnd;

	openflag = flag | FWRITE;
	cn_is_open = 1;
	if (cn_mute)
		return 0;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
		cn_devopen(cnd, td, 0);
	return 0;
}

static int cnclose(struct cdev *dev __unused, int flag __unused,
		   int mode __unused, struct thread *td)
{
	struct cn_device *cnd;

	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		struct vnode *vp = cnd->cnd_vp;
		if (vp == nullptr)
			continue;
		cnd->cnd_vp = nullptr;
		vn_close(vp, openflag, td->td_ucred, td);
	}
	cn_is_open = 0;
	return 0;
}

// The primary console's vnode, reopened when it died; null when there is
// none to use.
static struct vnode *head_vnode(struct thread *td)
{
	struct cn_device *cnd = TAILQ_FIRST(&cn_devlist);

	if (cn_mute || cnd == nullptr || cnd->cnd_vp == nullptr)
		return nullptr;
	if (vnode_dead(cnd->cnd_vp) && cn_devopen(cnd, td, 1) != 1)
		return nullptr;
	return cnd->cnd_vp;
}

static int cnread(struct cdev *dev __unused, struct uio *uio, int flag)
{
	struct vnode *vp = head_vnode(curthread);
	if (vp == nullptr)
		return 0;
	struct cdev *d = vp->v_rdev;
	struct cdevsw *csw = dev_refthread(d);
	if (csw == nullptr)
		return ENXIO;
	int error = csw->d_read(d, uio, flag);
	dev_relthread(d);
	return error;
}

static int cnwrite(struct cdev *dev __unused, struct uio *uio, int flag)
{
	struct vnode *vp = head_vnode(curthread);
	struct cdev *d = nullptr;

	if (vp != nullptr)
		d = constty != nullptr ? constty->t_dev : vp->v_rdev;
	struct cdevsw *csw = d != nullptr ? dev_refthread(d) : nullptr;
	if (csw == nullptr) {
		// Nobody to write to: the data is taken and dropped.
		uio->uio_offset += uio->uio_resid;
		uio->uio_resid = 0;
		return 0;
	}
	log_console(uio);
	int error = csw->d_write(d, uio, flag);
	dev_relthread(d);
	return error;
}

static int cnioctl(struct cdev *dev __unused, u_long cmd, caddr_t data,
		   int flag, struct thread *td)
{
	struct vnode *vp = head_vnode(td);
	if (vp == nullptr)
		return 0;
	// Someone else's capture can be stopped here with privilege; the
	// drain step then finishes it.
	if (cmd == TIOCCONS && constty != nullptr) {
		int error = priv_check(td, PRIV_ROOT);
		if (error != 0)
			return error;
		constty = nullptr;
		return 0;
	}
	struct cdev *d = vp->v_rdev;
	struct cdevsw *csw = dev_refthread(d);
	if (csw == nullptr)
		return 0;
	int error = csw->d_ioctl(d, cmd, data, flag, td);
	dev_relthread(d);
	return error;
}

static int cnpoll(struct cdev *dev __unused, int events, struct thread *td)
{
	struct vnode *vp = head_vnode(td);
	if (vp == nullptr)
		return 0;
	struct cdev *d = vp->v_rdev;
	struct cdevsw *csw = dev_refthread(d);
	if (csw == nullptr)
		return 0;
	int revents = csw->d_poll(d, events, td);
	dev_relthread(d);
	return revents;
}

static int cnkqfilter(struct cdev *dev __unused, struct knote *kn)
{
	struct vnode *vp = head_vnode(curthread);
	if (vp == nullptr)
		return EINVAL;
	struct cdev *d = vp->v_rdev;
	if (d == nullptr)
		return ENXIO;
	struct cdevsw *csw = dev_refthread(d);
	if (csw == nullptr)
		return ENXIO;
	int error = csw->d_kqfilter(d, kn);
	dev_relthread(d);
	return error;
}

// Console capture.

static void constty_timeout(void *arg __unused)
{
	int c;

	while (constty != nullptr && (c = msgbuf_getchar(&consmsgbuf)) != -1) {
		if (tputchar(c, constty) < 0) {
			// A refused character ends the capture; it goes to
			// the consoles with the rest instead of being lost.
			constty = nullptr;
			cnputc(c);
		}
	}
	if (constty != nullptr)
		callout_reset(&conscallout, hz / constty_wakeups_per_second,
			      constty_timeout, nullptr);
	else
		constty_clear();
}

extern "C" void constty_set(struct tty *tp)
{
	if (consbuf == nullptr) {
		int size = consmsgbuf_size;
		consbuf = (char *)malloc(size, M_TTYS, M_WAITOK);
		msgbuf_init(&consmsgbuf, consbuf, size);
		callout_init(&conscallout, 0);
	}
	constty = tp;
	constty_timeout(nullptr);
}

extern "C" void constty_clear(void)
{
	int c;

	constty = nullptr;
	if (consbuf == nullptr)
		return;
	callout_stop(&conscallout);
	while ((c = msgbuf_getchar(&consmsgbuf)) != -1)
		cnputc(c);
	// The ring must not be written once its area is gone.
	consmsgbuf.msg_size = 0;
	free(consbuf, M_TTYS);
	consbuf = nullptr;
}

extern "C" int tty_in_console_list(struct tty *tp)
{
	struct cn_device *cnd;

	if (tp == nullptr || tp->t_dev == nullptr)
		return 0;
	const char *name = devtoname(tp->t_dev);
	if (strcmp(name, "console") == 0)
		return 1;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next) {
		const char *cname = cnd->cnd_cn->cn_name;
		if (cname[0] != '\0' && strcmp(cname, name) == 0)
			return 1;
	}
	return 0;
}

// Run-time control.

static int sysctl_kern_consmute(SYSCTL_HANDLER_ARGS)
{
	int ocn_mute = cn_mute;
	int error = sysctl_handle_int(oidp, &cn_mute, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (ocn_mute && !cn_mute && cn_is_open)
		error = cnopen(nullptr, openflag, 0, curthread);
	else if (!ocn_mute && cn_mute && cn_is_open) {
		error = cnclose(nullptr, openflag, 0, curthread);
		cn_is_open = 1;     // the node stays open while muted
	}
	return error;
}
SYSCTL_PROC(_kern, OID_AUTO, consmute, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_kern_consmute, "I", "");

// Active consoles in order, a slash, then every named driver of the set;
// writing a name adds and selects it, "-name" removes it.
static int sysctl_kern_console(SYSCTL_HANDLER_ARGS)
{
	struct cn_device *cnd;
	struct consdev **list;
	size_t len = 2;

	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
		len += strlen(cnd->cnd_cn->cn_name) + 1;
	SET_FOREACH(list, cons_set)
		if ((*list)->cn_name[0] != '\0')
			len += strlen((*list)->cn_name) + 1;
	if (len < 32)
		len = 32;
	char *name = (char *)malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	char *p = name;
	TAILQ_FOREACH(cnd, &cn_devlist, cnd_next)
		p += snprintf(p, len - (p - name), "%s,", cnd->cnd_cn->cn_name);
	*p++ = '/';
	SET_FOREACH(list, cons_set)
		if ((*list)->cn_name[0] != '\0')
			p += snprintf(p, len - (p - name), "%s,",
				      (*list)->cn_name);
	int error = sysctl_handle_string(oidp, name, len, req);
	if (error == 0 && req->newptr != nullptr) {
		bool remove = name[0] == '-';
		const char *want = remove ? name + 1 : name;
		error = ENXIO;
		SET_FOREACH(list, cons_set) {
			struct consdev *cn = *list;
			if (cn->cn_name[0] == '\0' ||
			    strcmp(cn->cn_name, want) != 0)
				continue;
			if (remove) {
				cnremove(cn);
				error = 0;
			} else {
				error = cnadd(cn);
				if (error == 0)
					cnselect(cn);
			}
			break;
		}
	}
	free(name, M_TEMP);
	return error;
}
SYSCTL_PROC(_kern, OID_AUTO, console, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
	    sysctl_kern_console, "A", "Console device control");

SYSCTL_OPAQUE(_machdep, OID_AUTO, consdev, CTLFLAG_RD, &cn_udev_t,
	      sizeof(cn_udev_t), "T,struct cdev *", "");

// The capture's buffer size and drain rate: a rate of 0 would divide the
// drain step's period by zero, and a buffer of no bytes has no ring.
static int sysctl_cons_positive(SYSCTL_HANDLER_ARGS)
{
	int v = *(int *)arg1;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 1)
		return EINVAL;
	*(int *)arg1 = v;
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, consmsgbuf_size, CTLTYPE_INT | CTLFLAG_RW,
	    &consmsgbuf_size, 0, sysctl_cons_positive, "I", "");
SYSCTL_PROC(_kern, OID_AUTO, constty_wakeups_per_second,
	    CTLTYPE_INT | CTLFLAG_RW, &constty_wakeups_per_second, 0,
	    sysctl_cons_positive, "I", "");

static void cn_drvinit(void *unused __unused)
{
	cn_cdevsw.d_version = D_VERSION;
	cn_cdevsw.d_flags = D_TTY | D_NEEDGIANT;
	cn_cdevsw.d_name = "console";
	cn_cdevsw.d_open = cnopen;
	cn_cdevsw.d_close = cnclose;
	cn_cdevsw.d_read = cnread;
	cn_cdevsw.d_write = cnwrite;
	cn_cdevsw.d_ioctl = cnioctl;
	cn_cdevsw.d_poll = cnpoll;
	cn_cdevsw.d_kqfilter = cnkqfilter;
	make_dev(&cn_cdevsw, 0, 0, 0, 0700, "console");
}
SYSINIT(cndev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, cn_drvinit, nullptr);
