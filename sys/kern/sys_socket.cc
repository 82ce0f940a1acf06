// The file operations of sockets: read and write through the protocol's
// receive and send functions, the generic and socket ioctls, poll, stat
// and close. Each runs under Giant unless the network is marked safe
// without it.

#include "sys/socketvar.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/ioccom.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/sockio.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"

// Later subsystems: the interface layer's ioctls and the network's
// choice to run without Giant.
extern "C" {
// Connects the generic file calls to a socket: socketops is the table through which they arrive,
// and the functions here take the socket from f_data and either pass the work to the protocol's
// pr_usrreqs or handle it on the socket's own fields. A NetGiant on the stack holds Giant for the
// whole operation where that is needed. The weak names may be absent at link time, so their
// addresses are tested before use; without ifioctl, interface requests get ENOTTY.
int ifioctl(struct socket *so, u_long cmd, caddr_t data, struct thread *td)
    __attribute__((weak));
extern int debug_mpsafenet __attribute__((weak));
}

#define FIO_NONBLOCKING FIONBIO
#define FIO_ASYNC_IO FIOASYNC
#define FIO_BYTES_READY FIONREAD
#define FIO_SET_OWNER FIOSETOWN
#define FIO_GET_OWNER FIOGETOWN
static_assert(FIO_BYTES_READY == 0x4004667f);

namespace {
// Giant around one operation, unless the network runs without it.
struct NetGiant {
	bool held;
	// The decision is kept in held, so the destructor releases exactly what was taken even if
	// debug_mpsafenet changes meanwhile. An absent debug_mpsafenet counts as needing Giant.
	NetGiant() : held(&debug_mpsafenet == nullptr || debug_mpsafenet == 0)
	{
		if (held)
			mtx_lock(&Giant);
	}
	~NetGiant()
	{
		if (held)
			mtx_unlock(&Giant);
	}
};
} // namespace

extern "C" int soo_read(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	struct socket *so = (struct socket *)fp->f_data;
	NetGiant g;
	return so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, uio, nullptr, nullptr,
						       nullptr);
}

extern "C" int soo_write(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	struct socket *so = (struct socket *)fp->f_data;
	NetGiant g;
	int error = so->so_proto->pr_usrreqs->pru_sosend(so, nullptr, uio, nullptr, nullptr, 0,
							 uio->uio_td);
	// The signal accompanies the EPIPE result and does not replace it. SO_NO_SIGPIPE on the socket
	// leaves only the error, as does a uio with no thread.
	if (error == EPIPE && !(so->so_options & SO_NO_SIGPIPE) && uio->uio_td != nullptr &&
	    uio->uio_td->td_proc != nullptr) {
		struct proc *p = uio->uio_td->td_proc;
		PROC_LOCK(p);
		psignal(p, SIGPIPE);
		PROC_UNLOCK(p);
	}
	return error;
}

extern "C" int soo_ioctl(struct file *fp, u_long cmd, void *data, struct ucred *,
			 struct thread *td)
{
	struct socket *so = (struct socket *)fp->f_data;
	NetGiant g;
	int error = 0;
	switch (cmd) {
	case FIO_NONBLOCKING:
		SOCK_LOCK(so);
		if (*(int *)data)
			so->so_state |= SS_NONBLOCKING;
		else
			so->so_state &= ~SS_NONBLOCKING;
		SOCK_UNLOCK(so);
		break;
	case FIO_ASYNC_IO:
		SOCK_LOCK(so);
		if (*(int *)data) {
			so->so_state |= SS_ASYNC;
			so->so_rcv.sb_flags |= SB_ASYNC;
		} else {
			so->so_state &= ~SS_ASYNC;
			so->so_rcv.sb_flags &= ~SB_ASYNC;
		}
		SOCK_UNLOCK(so);
		SOCKBUF_LOCK(&so->so_snd);
		if (*(int *)data)
			so->so_snd.sb_flags |= SB_ASYNC;
		else
			so->so_snd.sb_flags &= ~SB_ASYNC;
		SOCKBUF_UNLOCK(&so->so_snd);
		break;
	case FIO_BYTES_READY:
		*(int *)data = (int)so->so_rcv.sb_bytes;
		break;
	case FIO_SET_OWNER:
		error = fsetown(*(int *)data, &so->so_sigio);
		break;
	case FIO_GET_OWNER:
		*(int *)data = fgetown(&so->so_sigio);
		break;
	case SIO_SET_PGRP:
		// Process groups are passed as negative owners: group 42 goes in as -42, and SIO_GET_PGRP
		// negates the owner again to give 42.
		error = fsetown(-(*(int *)data), &so->so_sigio);
		break;
	case SIO_GET_PGRP:
		*(int *)data = -fgetown(&so->so_sigio);
		break;
	case SIO_AT_MARK:
		*(int *)data = (so->so_rcv.sb_state & SBS_RCVATMARK) ? 1 : 0;
		break;
	default:
		if (IOCGROUP(cmd) == 'i')
			error = ifioctl != nullptr ? ifioctl(so, cmd, (caddr_t)data, td) : ENOTTY;
		else if (IOCGROUP(cmd) == 'r')
			error = EINVAL;
		else
			error = so->so_proto->pr_usrreqs->pru_control(so, cmd, (caddr_t)data,
								      nullptr, td);
		break;
	}
	return error;
}

extern "C" int soo_poll(struct file *fp, int events, struct ucred *, struct thread *td)
{
	struct socket *so = (struct socket *)fp->f_data;
	NetGiant g;
	// The protocol gets the credentials kept in the file, not those handed in by the polling
	// caller.
	return so->so_proto->pr_usrreqs->pru_sopoll(so, events, fp->f_cred, td);
}

extern "C" int soo_stat(struct file *fp, struct stat *ub, struct ucred *, struct thread *)
{
	struct socket *so = (struct socket *)fp->f_data;
	NetGiant g;
	bzero(ub, sizeof(*ub));
	ub->st_mode = 0xc000; // a socket
	// Data still in the buffer can be read after the receiving side has been shut, so the read
	// bits stay until it is drained.
	if (!(so->so_rcv.sb_state & SBS_CANTRCVMORE) || so->so_rcv.sb_bytes != 0)
		ub->st_mode |= 0444;
	if (!(so->so_snd.sb_state & SBS_CANTSENDMORE))
		ub->st_mode |= 0222;
	// Control bytes are left out: 100 bytes with 20 of control data give a size of 80.
	ub->st_size = (int64_t)(uint32_t)(so->so_rcv.sb_bytes - so->so_rcv.sb_ctl);
	ub->st_uid = so->so_cred->cr_uid;
	ub->st_gid = so->so_cred->cr_groups[0];
	return so->so_proto->pr_usrreqs->pru_sense(so, ub);
}

extern "C" int soo_close(struct file *fp, struct thread *)
{
	NetGiant g;
	struct socket *so = (struct socket *)fp->f_data;
	// The file is cut off from the socket before soclose runs, so a later call through fp meets
	// badfileops rather than a socket being torn down. A null f_data gives 0.
	fp->f_ops = &badfileops;
	fp->f_data = nullptr;
	return so != nullptr ? soclose(so) : 0;
}

extern "C" {
struct fileops socketops = {soo_read, soo_write, soo_ioctl, soo_poll, soo_kqfilter,
			    soo_stat, soo_close, DFLAG_PASSABLE};
}
