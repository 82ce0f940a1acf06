// The log device "klog": the system logger drains the message buffer
// through it, one opener at a time. A periodic timer wakes readers,
// pollers and the signal owner once new text has arrived.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/signalvar.h"
#include "sys/callout.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/poll.h"

#define LOG_RDPRI (PZERO + 1)
static_assert(LOG_RDPRI == 85 && (LOG_RDPRI | PCATCH) == 341);

#define LOG_ASYNC 0x04
#define LOG_RDWAIT 0x08

// The process-group forms of the owner commands.
#define LOG_TIOCSPGRP 0x80047476u
#define LOG_TIOCGPGRP 0x40047477u

struct logsoftc {
	int sc_state;              // LOG_ASYNC, LOG_RDWAIT
	struct selinfo sc_selp;    // poll/select record
	struct sigio *sc_sigio;    // signal owner
	struct callout sc_callout; // wake-up timer
};

static struct logsoftc logsoftc;

extern "C" {
int log_wakeups_per_second = 5;
d_open_t logopen;
d_close_t logclose;
d_read_t logread;
d_ioctl_t logioctl;
d_poll_t logpoll;
void logtimeout(void *arg);
}

SYSCTL_INT(_kern, OID_AUTO, log_wakeups_per_second, CTLFLAG_RW,
    &log_wakeups_per_second, 0, "");

static struct cdevsw log_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = D_NEEDGIANT,
	.d_name = "log",
	.d_open = logopen,
	.d_close = logclose,
	.d_read = logread,
	.d_ioctl = logioctl,
	.d_poll = logpoll,
};

static void log_fix_rate(void)
{
	if (log_wakeups_per_second < 1) {
		printf("syslog wakeup is less than one.  Adjusting to 1.\n");
		log_wakeups_per_second = 1;
	}
}

extern "C" int logopen(struct cdev *, int, int, struct thread *td)
{
	if (log_open)
		return EBUSY;
	log_open = 1;
	callout_init(&logsoftc.sc_callout, 0);
	fsetown(td->td_proc->p_pid, &logsoftc.sc_sigio);
	log_fix_rate();
	callout_reset(&logsoftc.sc_callout, hz / log_wakeups_per_second, logtimeout,
	    nullptr);
	return 0;
}

extern "C" int logclose(struct cdev *, int, int, struct thread *)
{
	log_open = 0;
	callout_stop(&logsoftc.sc_callout);
	logsoftc.sc_state = 0;
	funsetown(&logsoftc.sc_sigio);
	return 0;
}

extern "C" int logread(struct cdev *, struct uio *uio, int flag)
{
	char buf[128];
	struct msgbuf *mbp = msgbufp;
	int error = 0;

	while (msgbuf_getcount(mbp) == 0) {
		if (flag & IO_NDELAY) {
			return EWOULDBLOCK;
		}
		logsoftc.sc_state |= LOG_RDWAIT;
		if ((error = tsleep(mbp, LOG_RDPRI | PCATCH, "klog", 0))) {
			return error;
		}
	}
	logsoftc.sc_state &= ~LOG_RDWAIT;

	while (uio->uio_resid > 0) {
		int l = imin((int)sizeof(buf), uio->uio_resid);
		l = msgbuf_getbytes(mbp, buf, l);
		if (l == 0)
			break;
		error = uiomove(buf, l, uio);
		if (error != 0)
			break;
	}
	return error;
}

extern "C" int logpoll(struct cdev *, int events, struct thread *td)
{
	int revents = 0;

	if (events & (POLLIN | POLLRDNORM)) {
		if (msgbuf_getcount(msgbufp) > 0)
			revents |= events & (POLLIN | POLLRDNORM);
		else
			selrecord(td, &logsoftc.sc_selp);
	}
	return revents;
}

extern "C" void logtimeout(void *)
{
	if (!log_open)
		return;
	log_fix_rate();
	if (msgbuftrigger != 0) {
		msgbuftrigger = 0;
		selwakeuppri(&logsoftc.sc_selp, LOG_RDPRI);
		if ((logsoftc.sc_state & LOG_ASYNC) && logsoftc.sc_sigio != nullptr)
			pgsigio(&logsoftc.sc_sigio, SIGIO, 0);
		if (logsoftc.sc_state & LOG_RDWAIT) {
			wakeup(msgbufp);
			logsoftc.sc_state &= ~LOG_RDWAIT;
		}
	}
	// Periodic while open.
	callout_reset(&logsoftc.sc_callout, hz / log_wakeups_per_second, logtimeout,
	    nullptr);
}

extern "C" int logioctl(struct cdev *, u_long com, caddr_t data, int, struct thread *)
{
	switch (com) {
	case FIONREAD:
		// Bytes still unread in the buffer.
		*(int *)data = msgbuf_getcount(msgbufp);
		break;
	case FIONBIO:
		// Each read carries its own non-blocking flag.
		break;
	case FIOASYNC:
		if (*(int *)data)
			logsoftc.sc_state |= LOG_ASYNC;
		else
			logsoftc.sc_state &= ~LOG_ASYNC;
		break;
	case FIOSETOWN:
		return fsetown(*(int *)data, &logsoftc.sc_sigio);
	case FIOGETOWN:
		*(int *)data = fgetown(&logsoftc.sc_sigio);
		break;
	case LOG_TIOCSPGRP:
		return fsetown(-(*(int *)data), &logsoftc.sc_sigio);
	case LOG_TIOCGPGRP:
		*(int *)data = -fgetown(&logsoftc.sc_sigio);
		break;
	default:
		return ENOTTY;
	}
	return 0;
}

static void log_drvinit(void *)
{
	make_dev(&log_cdevsw, 0, 0, 0, 0600, "klog");
}

SYSINIT(logdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, log_drvinit, nullptr);
