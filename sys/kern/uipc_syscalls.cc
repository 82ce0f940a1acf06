// Socket system calls: descriptors and sockets, addresses and message
// headers copied between user space and the kernel, and sendfile. The
// socket layer does the work; these calls find the socket behind a
// descriptor, copy arguments in and results out. The old ("o") forms
// carry a 16-bit family in place of the length and family bytes, and
// access rights in place of control data.

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#ifndef HOST_TEST
#include "sys/sf_buf.h"
#include "vm/vm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#endif

MALLOC_DECLARE(M_SONAME);

extern "C" {
extern int debug_mpsafenet __attribute__((weak));
extern struct fileops socketops;
int kern_writev(struct thread *td, int fd, struct uio *auio);
}

namespace {

constexpr int SEG_USER = 0, SEG_KERNEL = 1;
constexpr u_int SOCKADDR_MAX = 255;  // a length byte's reach
constexpr u_int SOCKARGS_MAX = 2048; // control data of one send
constexpr int AF_COUNT = 76;         // families of this system
constexpr int RIGHTS_TYPE = 1;       // socket-level control type: descriptors

// Giant around the socket work while the network is not MP-safe.
bool net_giant()
{
	if (&debug_mpsafenet == nullptr || debug_mpsafenet == 0) {
		mtx_lock(&Giant);
		return true;
	}
	return false;
}

void net_giant_drop(bool held)
{
	if (held)
		mtx_unlock(&Giant);
}

// An old-form caller wrote a 16-bit little-endian family where the length
// and family bytes are: family byte 0 and a length byte below the family
// count mean the length byte is the family.
void sa_fix_family(struct sockaddr *sa, u_int len)
{
	if (sa->sa_family == 0 && sa->sa_len < AF_COUNT)
		sa->sa_family = sa->sa_len;
	sa->sa_len = (uint8_t)len;
}

// The old form hands the family back as a 16-bit word (a caller's
// 1-byte buffer gets its low byte). Every address has both bytes.
[[maybe_unused]] void sa_to_old(struct sockaddr *sa)
{
	uint8_t fam = sa->sa_family;
	sa->sa_len = fam;
	sa->sa_family = 0;
}

} // namespace

extern "C" {

// The open socket behind descriptor fd, referenced.
int getsock(struct filedesc *fdp, int fd, struct file **fpp)
{
	*fpp = nullptr;
	if (fdp == nullptr)
		return EBADF;
	int error = 0;
	FILEDESC_LOCK(fdp);
	struct file *fp;
	if (fd < 0 || fd >= fdp->fd_nfiles || (fp = fdp->fd_ofiles[fd]) == nullptr)
		error = EBADF;
	else if (fp->f_type != DTYPE_SOCKET)
		error = ENOTSOCK;
	else {
		FILE_LOCK(fp);
		fhold_locked(fp);
		FILE_UNLOCK(fp);
		*fpp = fp;
	}
	FILEDESC_UNLOCK(fdp);
	return error;
}

// A socket address from user space, in M_SONAME memory the caller frees.
int getsockaddr(struct sockaddr **namp, const void *uaddr, size_t len)
{
	*namp = nullptr;
	if (len > SOCKADDR_MAX)
		return ENAMETOOLONG;
	auto sa = (struct sockaddr *)malloc(len < 2 ? 2 : len, M_SONAME, M_WAITOK | M_ZERO);
	int error = copyin(uaddr, sa, len);
	if (error != 0) {
		free(sa, M_SONAME);
		return error;
	}
	sa_fix_family(sa, (u_int)len);
	*namp = sa;
	return 0;
}

// User bytes in one mbuf of the given type (a cluster above a plain
// mbuf's room).
int sockargs(struct mbuf **mp, const void *buf, u_int buflen, int type)
{
	*mp = nullptr;
	if (buflen > SOCKARGS_MAX)
		return EINVAL;
	struct mbuf *m = m_get(M_WAITOK, (short)type);
	if (m == nullptr)
		return ENOBUFS;
	if (buflen > MLEN) {
		mb_attach_cluster(m, M_WAITOK);
		if (!(m->m_flags & M_EXT)) {
			m_free(m);
			return ENOBUFS;
		}
	}
	m->m_len = (int)buflen;
	int error = copyin(buf, mtod(m, void *), buflen);
	if (error != 0) {
		m_free(m);
		return error;
	}
	if (type == MT_SONAME && buflen >= 2)
		sa_fix_family(mtod(m, struct sockaddr *), buflen);
	*mp = m;
	return 0;
}

int kern_setsockopt(struct thread *td, int s, int level, int name, void *val, int valseg,
		    u_int valsize)
{
	if (val == nullptr && valsize != 0)
		return EFAULT;
	if (valseg != SEG_USER && valseg != SEG_KERNEL)
		panic("kern_setsockopt called with bad valseg");
	struct sockopt sopt;
	sopt.sopt_dir = SOPT_SET;
	sopt.sopt_level = level;
	sopt.sopt_name = name;
	sopt.sopt_val = val;
	sopt.sopt_valsize = valsize;
	sopt.sopt_td = valseg == SEG_USER ? td : nullptr;
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, s, &fp);
	if (error != 0)
		return error;
	bool g = net_giant();
	error = sosetopt((struct socket *)fp->f_data, &sopt);
	net_giant_drop(g);
	fdrop(fp, td);
	return error;
}

int kern_getsockopt(struct thread *td, int s, int level, int name, void *val, int valseg,
		    u_int *valsize)
{
	if (val == nullptr)
		*valsize = 0;
	if (valseg != SEG_USER && valseg != SEG_KERNEL)
		panic("kern_getsockopt called with bad valseg");
	struct sockopt sopt;
	sopt.sopt_dir = SOPT_GET;
	sopt.sopt_level = level;
	sopt.sopt_name = name;
	sopt.sopt_val = val;
	sopt.sopt_valsize = *valsize;
	sopt.sopt_td = valseg == SEG_USER ? td : nullptr;
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, s, &fp);
	if (error != 0)
		return error;
	bool g = net_giant();
	error = sogetopt((struct socket *)fp->f_data, &sopt);
	net_giant_drop(g);
	*valsize = sopt.sopt_valsize;
	fdrop(fp, td);
	return error;
}

#ifndef HOST_TEST

int kern_bind(struct thread *td, int fd, struct sockaddr *sa)
{
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, fd, &fp);
	if (error == 0) {
		bool g = net_giant();
		error = sobind((struct socket *)fp->f_data, sa, td);
		net_giant_drop(g);
		fdrop(fp, td);
	}
	free(sa, M_SONAME);
	return error;
}

int kern_connect(struct thread *td, int fd, struct sockaddr *sa)
{
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, fd, &fp);
	if (error != 0) {
		free(sa, M_SONAME);
		return error;
	}
	auto so = (struct socket *)fp->f_data;
	bool g = net_giant();
	bool interrupted = false;
	if (so->so_state & SS_CONNECTING) {
		error = EALREADY;
		goto done;
	}
	error = soconnect(so, sa, td);
	if (error != 0)
		goto bad;
	if ((so->so_state & SS_NONBLOCKING) && (so->so_state & SS_CONNECTING)) {
		error = EINPROGRESS;
		goto done;
	}
	SOCK_LOCK(so);
	while ((so->so_state & SS_CONNECTING) && so->so_error == 0) {
		error = msleep(&so->so_timeo, &so->so_rcv.sb_mtx, PSOCK | PCATCH, "connec", 0);
		if (error != 0) {
			if (error == EINTR || error == ERESTART) {
				interrupted = true;
				error = EINTR;
			}
			break;
		}
	}
	if (error == 0) {
		error = so->so_error;
		so->so_error = 0;
	}
	SOCK_UNLOCK(so);
bad:
	if (!interrupted) {
		SOCK_LOCK(so);
		so->so_state &= ~SS_CONNECTING;
		SOCK_UNLOCK(so);
	}
	if (error == ERESTART)
		error = EINTR;
done:
	net_giant_drop(g);
	fdrop(fp, td);
	free(sa, M_SONAME);
	return error;
}

// Sends the header's data and control; the control chain belongs to the
// protocol once handed on, and is freed here when it is not.
int kern_sendit(struct thread *td, int s, struct msghdr *mp, int flags, struct mbuf *control,
		int segflg)
{
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, s, &fp);
	if (error != 0) {
		m_freem(control);
		return error;
	}
	auto so = (struct socket *)fp->f_data;
	struct uio auio;
	auio.uio_iov = mp->msg_iov;
	auio.uio_iovcnt = mp->msg_iovlen;
	auio.uio_segflg = (enum uio_seg)segflg;
	auio.uio_rw = UIO_WRITE;
	auio.uio_td = td;
	auio.uio_offset = 0;
	auio.uio_resid = 0;
	for (int i = 0; i < mp->msg_iovlen; i++) {
		auio.uio_resid = (int)((u_int)auio.uio_resid + (u_int)mp->msg_iov[i].iov_len);
		if (auio.uio_resid < 0 || mp->msg_iov[i].iov_len > (size_t)__INT_MAX__) {
			m_freem(control);
			fdrop(fp, td);
			return EINVAL;
		}
	}
	int len = auio.uio_resid;
	bool g = net_giant();
	error = so->so_proto->pr_usrreqs->pru_sosend(so, (struct sockaddr *)mp->msg_name, &auio,
						      nullptr, control, flags, td);
	if (error != 0 && auio.uio_resid != len &&
	    (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
		error = 0;
	if (error == EPIPE && !(so->so_options & SO_NO_SIGPIPE) && !(flags & MSG_NOSIGNAL)) {
		struct proc *p = td->td_proc;
		PROC_LOCK(p);
		psignal(p, SIGPIPE);
		PROC_UNLOCK(p);
	}
	if (error == 0)
		td->td_retval[0] = len - auio.uio_resid;
	net_giant_drop(g);
	fdrop(fp, td);
	return error;
}

int sendit(struct thread *td, int s, struct msghdr *mp, int flags)
{
	struct sockaddr *to = nullptr;
	struct mbuf *control = nullptr;
	int error;
	if (mp->msg_name != nullptr) {
		error = getsockaddr(&to, mp->msg_name, mp->msg_namelen);
		if (error != 0)
			return error;
	}
	if (mp->msg_control != nullptr) {
		if (mp->msg_controllen < sizeof(struct cmsghdr) && !(mp->msg_flags & MSG_COMPAT)) {
			error = EINVAL;
			goto bad;
		}
		error = sockargs(&control, mp->msg_control, mp->msg_controllen, MT_CONTROL);
		if (error != 0)
			goto bad;
		if (mp->msg_flags & MSG_COMPAT) {
			// Old access rights become one rights message.
			control = m_prepend(control, sizeof(struct cmsghdr), M_WAITOK);
			if (control == nullptr) {
				error = ENOBUFS;
				goto bad;
			}
			auto cm = mtod(control, struct cmsghdr *);
			cm->cmsg_len = (u_int)(sizeof(struct cmsghdr) + mp->msg_controllen);
			cm->cmsg_level = SOL_SOCKET;
			cm->cmsg_type = RIGHTS_TYPE;
		}
	}
	{
		struct msghdr msg = *mp;
		msg.msg_name = to;
		error = kern_sendit(td, s, &msg, flags, control, UIO_USERSPACE);
	}
bad:
	free(to, M_SONAME);
	return error;
}

// Descriptors a receive put into the caller's table in rights messages
// the caller was not given (its control buffer too small, or the call
// failed after the receive) are closed: the caller cannot name them, and
// a pipe's writer among them would keep the reader from ever seeing the
// end. From m on; kept bytes of m itself reached the caller. raw is the
// old interface's first mbuf, a bare array of descriptors.
static void close_undelivered_rights(struct thread *td, struct mbuf *m, u_int kept,
				     const struct mbuf *raw)
{
	struct {
		int fd;
	} ca;
	for (; m != nullptr; m = m->m_next, kept = 0) {
		caddr_t base = mtod(m, caddr_t);
		u_int len = (u_int)m->m_len;
		// The descriptors in [from, to) of this mbuf the caller did not get.
		auto close_range = [&](u_int from, u_int to) {
			for (u_int d = from; d + sizeof(int) <= to; d += sizeof(int))
				if (d + sizeof(int) > kept) {
					bcopy(base + d, &ca.fd, sizeof(int));
					(void)close(td, &ca);
				}
		};
		if (m == raw) {
			close_range(0, len);
			continue;
		}
		for (u_int off = 0; off + sizeof(struct cmsghdr) <= len;) {
			auto cm = (struct cmsghdr *)(base + off);
			if (cm->cmsg_len < sizeof(*cm) || cm->cmsg_len > len - off)
				break;
			if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == RIGHTS_TYPE)
				close_range(off + sizeof(*cm), off + cm->cmsg_len);
			off += CMSG_ALIGN(cm->cmsg_len);
		}
	}
}

// Receives into the header's buffers; controlp lets kernel callers take
// the control chain instead of a copy.
int kern_recvit(struct thread *td, int s, struct msghdr *mp, void *namelenp, int segflg,
		struct mbuf **controlp)
{
	if (controlp != nullptr)
		*controlp = nullptr;
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, s, &fp);
	if (error != 0)
		return error;
	auto so = (struct socket *)fp->f_data;
	struct uio auio;
	auio.uio_iov = mp->msg_iov;
	auio.uio_iovcnt = mp->msg_iovlen;
	auio.uio_segflg = (enum uio_seg)segflg;
	auio.uio_rw = UIO_READ;
	auio.uio_td = td;
	auio.uio_offset = 0;
	auio.uio_resid = 0;
	for (int i = 0; i < mp->msg_iovlen; i++) {
		auio.uio_resid = (int)((u_int)auio.uio_resid + (u_int)mp->msg_iov[i].iov_len);
		if (auio.uio_resid < 0 || mp->msg_iov[i].iov_len > (size_t)__INT_MAX__) {
			fdrop(fp, td);
			return EINVAL;
		}
	}
	int len = auio.uio_resid;
	struct sockaddr *fromsa = nullptr;
	struct mbuf *control = nullptr;
	// The first control mbuf the caller did not get whole, and how much
	// of it it got; the old interface's bare rights array.
	struct mbuf *cut = nullptr, *raw = nullptr;
	u_int cut_kept = 0;
	bool rights = so->so_proto->pr_domain->dom_externalize != nullptr;
	bool handed = false;
	bool g = net_giant();
	error = so->so_proto->pr_usrreqs->pru_soreceive(
	    so, &fromsa, &auio, nullptr,
	    (mp->msg_control != nullptr || controlp != nullptr) ? &control : nullptr,
	    &mp->msg_flags);
	if (error != 0 && auio.uio_resid != len &&
	    (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
		error = 0;
	cut = control;
	if (error != 0)
		goto out;
	td->td_retval[0] = len - auio.uio_resid;
	if (mp->msg_name != nullptr) {
		u_int nlen = mp->msg_namelen;
		if (nlen == 0 || fromsa == nullptr)
			nlen = 0;
		else {
			if (nlen > fromsa->sa_len)
				nlen = fromsa->sa_len;
			if (mp->msg_flags & MSG_COMPAT)
				sa_to_old(fromsa);
			error = copyout(fromsa, mp->msg_name, nlen);
			if (error != 0)
				goto out;
		}
		mp->msg_namelen = nlen;
		if (namelenp != nullptr && (error = copyout(&nlen, namelenp, sizeof(nlen))) != 0) {
			if (mp->msg_flags & MSG_COMPAT)
				error = 0;
			else
				goto out;
		}
	}
	if (mp->msg_control != nullptr && controlp == nullptr) {
		char *ctlbuf = (char *)mp->msg_control;
		u_int room = mp->msg_controllen;
		struct mbuf *m = control;
		if ((mp->msg_flags & MSG_COMPAT) && m != nullptr) {
			auto cm = mtod(m, struct cmsghdr *);
			if (m->m_len < (int)sizeof(*cm) || cm->cmsg_level != SOL_SOCKET ||
			    cm->cmsg_type != RIGHTS_TYPE) {
				mp->msg_controllen = 0;
				goto out;
			}
			m->m_len -= sizeof(*cm);
			m->m_data += sizeof(*cm);
			raw = m;
		}
		// Control that does not fit, cut or left out whole, is reported.
		for (; m != nullptr; m = m->m_next) {
			u_int tocopy = (u_int)m->m_len;
			if (room < tocopy) {
				mp->msg_flags |= MSG_CTRUNC;
				tocopy = room;
			}
			if (tocopy > 0) {
				error = copyout(mtod(m, void *), ctlbuf, tocopy);
				if (error != 0)
					goto out;
			}
			if (cut == m) {
				if (tocopy == (u_int)m->m_len)
					cut = m->m_next;
				else
					cut_kept = tocopy;
			}
			ctlbuf += tocopy;
			room -= tocopy;
		}
		mp->msg_controllen = (u_int)(ctlbuf - (char *)mp->msg_control);
	}
	if (controlp != nullptr) {
		*controlp = control;
		handed = true;
	}
out:
	net_giant_drop(g);
	fdrop(fp, td);
	free(fromsa, M_SONAME);
	if (!handed) {
		if (rights)
			close_undelivered_rights(td, cut, cut_kept, raw);
		m_freem(control);
	}
	return error;
}

int recvit(struct thread *td, int s, struct msghdr *mp, void *namelenp)
{
	return kern_recvit(td, s, mp, namelenp, UIO_USERSPACE, nullptr);
}

// --- The calls ----------------------------------------------------------------

struct socket_args { int domain; int type; int protocol; };
struct socketpair_args { int domain; int type; int protocol; int *rsv; };
struct sockaddr_args { int s; const void *name; u_int namelen; };
struct listen_args { int s; int backlog; };
struct shutdown_args { int s; int how; };
struct accept_args { int s; void *name; u_int *anamelen; };
struct sendto_args { int s; const void *buf; size_t len; int flags; const void *to; u_int tolen; };
struct osend_args { int s; const void *buf; size_t len; int flags; };
struct sendmsg_args { int s; const struct msghdr *msg; int flags; };
struct osendmsg_args { int s; const struct omsghdr *msg; int flags; };
struct recvfrom_args { int s; void *buf; size_t len; int flags; void *from; u_int *fromlenaddr; };
struct orecv_args { int s; void *buf; size_t len; int flags; };
struct recvmsg_args { int s; struct msghdr *msg; int flags; };
struct orecvmsg_args { int s; struct omsghdr *msg; int flags; };
struct setsockopt_args { int s; int level; int name; const void *val; int valsize; };
struct getsockopt_args { int s; int level; int name; void *val; int *avalsize; };
struct getname_args { int s; void *asa; u_int *alen; };

int socket(struct thread *td, void *v)
{
	auto uap = static_cast<struct socket_args *>(v);
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *fp;
	struct socket *so;
	int fd;
	int error = falloc(td, &fp, &fd);
	if (error != 0)
		return error;
	bool g = net_giant();
	error = socreate(uap->domain, &so, uap->type, uap->protocol, td->td_ucred, td);
	net_giant_drop(g);
	if (error != 0) {
		fdclose(fdp, fp, fd, td);
	} else {
		FILEDESC_LOCK_FAST(fdp);
		FILE_LOCK(fp);
		fp->f_data = so;
		fp->f_flag = FREAD | FWRITE;
		fp->f_ops = &socketops;
		fp->f_type = DTYPE_SOCKET;
		FILE_UNLOCK(fp);
		FILEDESC_UNLOCK_FAST(fdp);
		td->td_retval[0] = fd;
	}
	fdrop(fp, td);
	return error;
}

int socketpair(struct thread *td, void *v)
{
	auto uap = static_cast<struct socketpair_args *>(v);
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *fp1, *fp2;
	struct socket *so1, *so2;
	int sv[2];
	bool g = net_giant();
	int error = socreate(uap->domain, &so1, uap->type, uap->protocol, td->td_ucred, td);
	if (error != 0)
		goto done;
	error = socreate(uap->domain, &so2, uap->type, uap->protocol, td->td_ucred, td);
	if (error != 0)
		goto free1;
	error = falloc(td, &fp1, &sv[0]);
	if (error != 0)
		goto free2;
	fp1->f_data = so1;
	error = falloc(td, &fp2, &sv[1]);
	if (error != 0)
		goto free3;
	fp2->f_data = so2;
	error = soconnect2(so1, so2);
	if (error != 0)
		goto free4;
	if (uap->type == SOCK_DGRAM && (error = soconnect2(so2, so1)) != 0)
		goto free4;
	for (struct file *fp : (struct file *[]){fp1, fp2}) {
		FILE_LOCK(fp);
		fp->f_flag = FREAD | FWRITE;
		fp->f_ops = &socketops;
		fp->f_type = DTYPE_SOCKET;
		FILE_UNLOCK(fp);
	}
	net_giant_drop(g);
	error = copyout(sv, uap->rsv, sizeof(sv));
	fdrop(fp1, td);
	fdrop(fp2, td);
	return error;
free4:
	fdclose(fdp, fp2, sv[1], td);
	fdrop(fp2, td);
free3:
	fdclose(fdp, fp1, sv[0], td);
	fdrop(fp1, td);
free2:
	soclose(so2);
free1:
	soclose(so1);
done:
	net_giant_drop(g);
	return error;
}

int bind(struct thread *td, void *v)
{
	auto uap = static_cast<struct sockaddr_args *>(v);
	struct sockaddr *sa;
	int error = getsockaddr(&sa, uap->name, uap->namelen);
	if (error != 0)
		return error;
	return kern_bind(td, uap->s, sa);
}

int connect(struct thread *td, void *v)
{
	auto uap = static_cast<struct sockaddr_args *>(v);
	struct sockaddr *sa;
	int error = getsockaddr(&sa, uap->name, uap->namelen);
	if (error != 0)
		return error;
	return kern_connect(td, uap->s, sa);
}

int listen(struct thread *td, void *v)
{
	auto uap = static_cast<struct listen_args *>(v);
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, uap->s, &fp);
	if (error != 0)
		return error;
	bool g = net_giant();
	error = solisten((struct socket *)fp->f_data, uap->backlog, td);
	net_giant_drop(g);
	fdrop(fp, td);
	return error;
}

int shutdown(struct thread *td, void *v)
{
	auto uap = static_cast<struct shutdown_args *>(v);
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, uap->s, &fp);
	if (error != 0)
		return error;
	bool g = net_giant();
	error = soshutdown((struct socket *)fp->f_data, uap->how);
	net_giant_drop(g);
	fdrop(fp, td);
	return error;
}

int accept1(struct thread *td, struct accept_args *uap, int compat)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *nfp = nullptr;
	struct sockaddr *sa = nullptr;
	struct socket *head, *so;
	u_int namelen = 0, fflag;
	int fd = -1, error, tmp;
	pid_t pgid;
	if (uap->name != nullptr) {
		error = copyin(uap->anamelen, &namelen, sizeof(namelen));
		if (error != 0)
			return error;
	}
	bool g = net_giant();
	error = fgetsock(td, uap->s, &head, &fflag);
	if (error != 0) {
		net_giant_drop(g);
		return error;
	}
	if (!(head->so_options & SO_ACCEPTCONN)) {
		error = EINVAL;
		goto done;
	}
	error = falloc(td, &nfp, &fd);
	if (error != 0)
		goto done;
	mtx_lock(&accept_mtx);
	if ((head->so_state & SS_NONBLOCKING) && TAILQ_EMPTY(&head->so_done_q)) {
		mtx_unlock(&accept_mtx);
		error = EWOULDBLOCK;
		goto noconnection;
	}
	while (TAILQ_EMPTY(&head->so_done_q) && head->so_error == 0) {
		if (head->so_rcv.sb_state & SBS_CANTRCVMORE) {
			head->so_error = ECONNABORTED;
			break;
		}
		error = msleep(&head->so_timeo, &accept_mtx, PSOCK | PCATCH, "accept", 0);
		if (error != 0) {
			mtx_unlock(&accept_mtx);
			goto noconnection;
		}
	}
	if (head->so_error != 0) {
		error = head->so_error;
		head->so_error = 0;
		mtx_unlock(&accept_mtx);
		goto noconnection;
	}
	so = TAILQ_FIRST(&head->so_done_q);
	SOCK_LOCK(so);
	so->so_count++; // the new descriptor's reference
	TAILQ_REMOVE(&head->so_done_q, so, so_list);
	head->so_done_len--;
	so->so_state |= (short)(head->so_state & SS_NONBLOCKING);
	so->so_queue_state &= ~SQ_COMP;
	so->so_head = nullptr;
	SOCK_UNLOCK(so);
	mtx_unlock(&accept_mtx);

	td->td_retval[0] = fd;
	// A connection left the queue.
	KNOTE_UNLOCKED(&head->so_rcv.sb_sel.si_note, 0);
	pgid = fgetown(&head->so_sigio);
	if (pgid != 0)
		fsetown(pgid, &so->so_sigio);
	FILE_LOCK(nfp);
	nfp->f_data = so;
	nfp->f_flag = fflag;
	nfp->f_ops = &socketops;
	nfp->f_type = DTYPE_SOCKET;
	FILE_UNLOCK(nfp);
	tmp = (fflag & FNONBLOCK) ? 1 : 0;
	(void)fo_ioctl(nfp, FIONBIO, &tmp, td->td_ucred, td);
	tmp = (fflag & FASYNC) ? 1 : 0;
	(void)fo_ioctl(nfp, FIOASYNC, &tmp, td->td_ucred, td);

	error = soaccept(so, &sa);
	if (error != 0) {
		if (uap->name != nullptr) {
			namelen = 0;
			(void)copyout(&namelen, uap->anamelen, sizeof(namelen));
		}
		goto noconnection;
	}
	if (sa == nullptr) {
		namelen = 0;
		if (uap->name != nullptr)
			error = copyout(&namelen, uap->anamelen, sizeof(namelen));
		goto noconnection;
	}
	if (uap->name != nullptr) {
		if (namelen > sa->sa_len)
			namelen = sa->sa_len;
		if (compat)
			sa_to_old(sa);
		error = copyout(sa, uap->name, namelen);
		if (error == 0)
			error = copyout(&namelen, uap->anamelen, sizeof(namelen));
	}
noconnection:
	if (error != 0 && nfp != nullptr)
		fdclose(fdp, nfp, fd, td);
done:
	free(sa, M_SONAME);
	if (nfp != nullptr)
		fdrop(nfp, td);
	fputsock(head);
	net_giant_drop(g);
	return error;
}

int accept(struct thread *td, void *v)
{
	return accept1(td, static_cast<struct accept_args *>(v), 0);
}

int oaccept(struct thread *td, void *v)
{
	return accept1(td, static_cast<struct accept_args *>(v), 1);
}

int sendto(struct thread *td, void *v)
{
	auto uap = static_cast<struct sendto_args *>(v);
	struct iovec aiov = {const_cast<void *>(uap->buf), uap->len};
	struct msghdr msg = {const_cast<void *>(uap->to), uap->tolen, &aiov, 1, nullptr, 0, 0};
	return sendit(td, uap->s, &msg, uap->flags);
}

int osend(struct thread *td, void *v)
{
	auto uap = static_cast<struct osend_args *>(v);
	struct iovec aiov = {const_cast<void *>(uap->buf), uap->len};
	struct msghdr msg = {nullptr, 0, &aiov, 1, nullptr, 0, 0};
	return sendit(td, uap->s, &msg, uap->flags);
}

int sendmsg(struct thread *td, void *v)
{
	auto uap = static_cast<struct sendmsg_args *>(v);
	struct msghdr msg;
	struct iovec *iov;
	int error = copyin(uap->msg, &msg, sizeof(msg));
	if (error != 0)
		return error;
	error = copyiniov(msg.msg_iov, (u_int)msg.msg_iovlen, &iov, EMSGSIZE);
	if (error != 0)
		return error;
	msg.msg_iov = iov;
	msg.msg_flags = 0;
	error = sendit(td, uap->s, &msg, uap->flags);
	free(iov, M_IOV);
	return error;
}

int osendmsg(struct thread *td, void *v)
{
	auto uap = static_cast<struct osendmsg_args *>(v);
	struct omsghdr om;
	struct iovec *iov;
	int error = copyin(uap->msg, &om, sizeof(om));
	if (error != 0)
		return error;
	error = copyiniov(om.msg_iov, (u_int)om.msg_iovlen, &iov, EMSGSIZE);
	if (error != 0)
		return error;
	struct msghdr msg = {om.msg_name, (uint32_t)om.msg_namelen, iov, om.msg_iovlen,
			     om.msg_accrights, (uint32_t)om.msg_accrightslen, MSG_COMPAT};
	error = sendit(td, uap->s, &msg, uap->flags);
	free(iov, M_IOV);
	return error;
}

int recvfrom(struct thread *td, void *v)
{
	auto uap = static_cast<struct recvfrom_args *>(v);
	struct msghdr msg;
	int error;
	if (uap->fromlenaddr != nullptr) {
		error = copyin(uap->fromlenaddr, &msg.msg_namelen, sizeof(msg.msg_namelen));
		if (error != 0)
			return error;
	} else
		msg.msg_namelen = 0;
	struct iovec aiov = {uap->buf, uap->len};
	msg.msg_name = uap->from;
	msg.msg_iov = &aiov;
	msg.msg_iovlen = 1;
	msg.msg_control = nullptr;
	msg.msg_controllen = 0;
	msg.msg_flags = uap->flags;
	return recvit(td, uap->s, &msg, uap->fromlenaddr);
}

int orecvfrom(struct thread *td, void *v)
{
	auto uap = static_cast<struct recvfrom_args *>(v);
	uap->flags |= MSG_COMPAT;
	return recvfrom(td, uap);
}

int orecv(struct thread *td, void *v)
{
	auto uap = static_cast<struct orecv_args *>(v);
	struct iovec aiov = {uap->buf, uap->len};
	struct msghdr msg = {nullptr, 0, &aiov, 1, nullptr, 0, uap->flags};
	return recvit(td, uap->s, &msg, nullptr);
}

int recvmsg(struct thread *td, void *v)
{
	auto uap = static_cast<struct recvmsg_args *>(v);
	struct msghdr msg;
	struct iovec *iov;
	int error = copyin(uap->msg, &msg, sizeof(msg));
	if (error != 0)
		return error;
	error = copyiniov(msg.msg_iov, (u_int)msg.msg_iovlen, &iov, EMSGSIZE);
	if (error != 0)
		return error;
	msg.msg_flags = uap->flags & ~MSG_COMPAT;
	struct iovec *uiov = msg.msg_iov;
	msg.msg_iov = iov;
	error = recvit(td, uap->s, &msg, nullptr);
	if (error == 0) {
		msg.msg_iov = uiov;
		error = copyout(&msg, uap->msg, sizeof(msg));
	}
	free(iov, M_IOV);
	return error;
}

int orecvmsg(struct thread *td, void *v)
{
	auto uap = static_cast<struct orecvmsg_args *>(v);
	struct omsghdr om;
	struct iovec *iov;
	int error = copyin(uap->msg, &om, sizeof(om));
	if (error != 0)
		return error;
	error = copyiniov(om.msg_iov, (u_int)om.msg_iovlen, &iov, EMSGSIZE);
	if (error != 0)
		return error;
	struct msghdr msg = {om.msg_name, (uint32_t)om.msg_namelen, iov, om.msg_iovlen,
			     om.msg_accrights, (uint32_t)om.msg_accrightslen,
			     uap->flags | MSG_COMPAT};
	error = recvit(td, uap->s, &msg, &uap->msg->msg_namelen);
	if (error == 0 && msg.msg_controllen != 0) {
		int32_t l = (int32_t)msg.msg_controllen;
		error = copyout(&l, &uap->msg->msg_accrightslen, sizeof(l));
	}
	free(iov, M_IOV);
	return error;
}

int setsockopt(struct thread *td, void *v)
{
	auto uap = static_cast<struct setsockopt_args *>(v);
	return kern_setsockopt(td, uap->s, uap->level, uap->name, const_cast<void *>(uap->val),
			       SEG_USER, (u_int)uap->valsize);
}

int getsockopt(struct thread *td, void *v)
{
	auto uap = static_cast<struct getsockopt_args *>(v);
	u_int valsize = 0;
	int error;
	if (uap->val != nullptr &&
	    (error = copyin(uap->avalsize, &valsize, sizeof(valsize))) != 0)
		return error;
	error = kern_getsockopt(td, uap->s, uap->level, uap->name, uap->val, SEG_USER, &valsize);
	if (error == 0)
		error = copyout(&valsize, uap->avalsize, sizeof(valsize));
	return error;
}

// The socket's own or its peer's address, cut to the caller's buffer.
static int getname1(struct thread *td, struct getname_args *uap, bool compat, bool peer)
{
	struct file *fp;
	int error = getsock(td->td_proc->p_fd, uap->s, &fp);
	if (error != 0)
		return error;
	auto so = (struct socket *)fp->f_data;
	struct sockaddr *sa = nullptr;
	u_int len;
	bool g = net_giant();
	if (peer && !(so->so_state & (SS_CONNECTED | SS_CONFIRMING))) {
		error = ENOTCONN;
		goto done;
	}
	error = copyin(uap->alen, &len, sizeof(len));
	if (error != 0)
		goto done;
	error = peer ? so->so_proto->pr_usrreqs->pru_peeraddr(so, &sa)
		     : so->so_proto->pr_usrreqs->pru_sockaddr(so, &sa);
	if (error != 0)
		goto done;
	if (sa == nullptr)
		len = 0;
	else {
		if (len > sa->sa_len)
			len = sa->sa_len;
		if (compat)
			sa_to_old(sa);
		error = copyout(sa, uap->asa, len);
	}
	if (error == 0)
		error = copyout(&len, uap->alen, sizeof(len));
done:
	net_giant_drop(g);
	free(sa, M_SONAME);
	fdrop(fp, td);
	return error;
}

int getsockname1(struct thread *td, struct getname_args *uap, int compat)
{
	return getname1(td, uap, compat != 0, false);
}

int getpeername1(struct thread *td, struct getname_args *uap, int compat)
{
	return getname1(td, uap, compat != 0, true);
}

int getsockname(struct thread *td, void *v)
{
	return getsockname1(td, static_cast<struct getname_args *>(v), 0);
}

int ogetsockname(struct thread *td, void *v)
{
	return getsockname1(td, static_cast<struct getname_args *>(v), 1);
}

int getpeername(struct thread *td, void *v)
{
	return getpeername1(td, static_cast<struct getname_args *>(v), 0);
}

int ogetpeername(struct thread *td, void *v)
{
	return getpeername1(td, static_cast<struct getname_args *>(v), 1);
}

// --- sendfile ------------------------------------------------------------------

// The free routine of send-file mbuf storage: the mapping goes, and the
// page with it when nothing else holds it and its object let it go.
void sf_buf_mext(void *addr __unused, void *args)
{
	auto sf = static_cast<struct sf_buf *>(args);
	vm_page_t m = sf->m;
	sf_buf_free(sf);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(m, 0);
	if (m->wire_count == 0 && m->object == nullptr)
		vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

struct sendfile_args {
	int fd;
	int s;
	off_t offset;
	size_t nbytes;
	struct sf_hdtr *hdtr;
	off_t *sbytes;
	int flags;
};
static_assert(sizeof(struct sendfile_args) == 8 * 4);

static void sf_sbunlock(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_snd);
	sb_unlock(&so->so_snd);
	SOCKBUF_UNLOCK(&so->so_snd);
}

// Drops the page's wiring after a failed read or mapping; a page nobody
// else knows goes back to the free list.
static void sf_page_release(vm_page_t pg, bool still_in_object)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(pg, 0);
	if (still_in_object) {
		if (pg->wire_count == 0 && pg->valid == 0 && pg->busy == 0 &&
		    !(pg->flags & PG_BUSY) && pg->hold_count == 0)
			vm_page_free(pg);
	} else if (pg->wire_count == 0 && pg->object == nullptr)
		vm_page_free(pg);
	mtx_unlock(&vm_page_queue_mtx);
}

// The file's vnode and VM object and the socket, checked: a regular file
// with an object, a connected stream socket, an offset not negative.
static int sf_open_ends(struct thread *td, struct sendfile_args *uap, struct vnode **vpp,
			struct vm_object **objp, struct socket **sop)
{
	int error = fgetvp_read(td, uap->fd, vpp);
	if (error != 0)
		return error;
	struct vnode *vp = *vpp;
	vn_lock(vp, LK_SHARED | LK_RETRY, td);
	if (vp->v_type == VREG)
		*objp = vp->v_object;
	VOP_UNLOCK(vp, 0, td);
	if (*objp == nullptr)
		return EINVAL;
	error = fgetsock(td, uap->s, sop, nullptr);
	if (error != 0)
		return error;
	if ((*sop)->so_type != SOCK_STREAM)
		return EINVAL;
	if (!((*sop)->so_state & SS_CONNECTED))
		return ENOTCONN;
	if (uap->offset < 0)
		return EINVAL;
	return 0;
}

// The header's bytes in an mbuf chain; the old form counts them as sent
// at once.
static int sf_make_header(struct thread *td, struct uio *hdr_uio, int compat,
			  struct mbuf **headerp, int *hdrlenp, off_t *sbytesp)
{
	int error = 0;

	if (hdr_uio == nullptr)
		return 0;
	hdr_uio->uio_td = td;
	hdr_uio->uio_rw = UIO_WRITE;
	if (hdr_uio->uio_resid <= 0)
		return 0;
	// No header chain is a failure, not a send of nothing: a bad header
	// address is EFAULT, no mbufs ENOBUFS.
	*headerp = m_uiotombuf_error(hdr_uio, M_NOWAIT, 0, 0, &error);
	if (*headerp == nullptr)
		return error;
	*hdrlenp = (*headerp)->m_pkthdr.len;
	if (compat)
		*sbytesp += *hdrlenp;
	return 0;
}

// The bytes of the next piece: what the file has left, within the
// offset's page and the count asked for (object lock held).
static off_t sf_piece_size(struct vm_object *obj, struct sendfile_args *uap, off_t off,
			   off_t sbytes)
{
	int pgoff = (int)(off & PAGE_MASK);
	off_t xfsize = (off_t)obj->un_pager.vnp.vnp_size - off;

	if (xfsize > PAGE_SIZE)
		xfsize = PAGE_SIZE;
	if (PAGE_SIZE - pgoff < xfsize)
		xfsize = PAGE_SIZE - pgoff;
	if (uap->nbytes != 0 && xfsize > (off_t)uap->nbytes - sbytes)
		xfsize = (off_t)uap->nbytes - sbytes;
	return xfsize;
}

// Looks the page up, or allocates it, and wires it (object lock held).
// Null with the object unlocked when the caller must look again (it
// waited for memory or for the page), or with *errorp set when a killed
// sender stopped waiting for memory.
static vm_page_t sf_grab_page(struct vm_object *obj, vm_pindex_t pindex, int *errorp)
{
	vm_page_t pg = vm_page_lookup(obj, pindex);

	if (pg == nullptr) {
		pg = vm_page_alloc(obj, pindex, VM_ALLOC_NORMAL | VM_ALLOC_WIRED | VM_ALLOC_NO_BUSY);
		if (pg == nullptr) {
			VM_OBJECT_UNLOCK(obj);
			// A sender being killed stops waiting for memory.
			if (!vm_wait_killable())
				*errorp = EINTR;
			return nullptr;
		}
		return pg;
	}
	mtx_lock(&vm_page_queue_mtx);
	if (vm_page_sleep_if_busy(pg, 1, "sfpbsy")) {
		VM_OBJECT_UNLOCK(obj);
		return nullptr;
	}
	vm_page_wire(pg);
	mtx_unlock(&vm_page_queue_mtx);
	return pg;
}

// Makes the page valid for the piece by reading 64 KB of the file from
// its page on (object lock held across, dropped around the read); with
// SF_NODISKIO a page that needs reading is EBUSY.
static int sf_read_page(struct thread *td, struct sendfile_args *uap, struct vnode *vp,
			struct vm_object *obj, vm_page_t pg, off_t off, off_t xfsize)
{
	int pgoff = (int)(off & PAGE_MASK), error;

	if (pg->valid != 0 && vm_page_is_valid(pg, pgoff, (int)xfsize))
		return 0;
	if (uap->flags & SF_NODISKIO)
		return EBUSY;
	int resid, bsize = (int)vp->v_mount->mnt_stat.f_iosize;
	if (bsize <= 0)
		bsize = MAXBSIZE;
	vm_page_io_start(pg);
	VM_OBJECT_UNLOCK(obj);
	vn_lock(vp, LK_SHARED | LK_RETRY, td);
	error = vn_rdwr(UIO_READ, vp, nullptr, MAXBSIZE, trunc_page(off), UIO_NOCOPY,
			IO_NODELOCKED | ((MAXBSIZE / bsize) << IOF_SEQ_SHIFT), td->td_ucred,
			NOCRED, &resid, td);
	VOP_UNLOCK(vp, 0, td);
	VM_OBJECT_LOCK(obj);
	vm_page_io_finish(pg);
	mbstat.sf_iocnt++;
	// The read may have left the piece invalid (a file system that does
	// not fill the object's pages).
	if (error == 0 && !vm_page_is_valid(pg, pgoff, (int)xfsize))
		error = EIO;
	return error;
}

// The page mapped and attached read-only to an mbuf of the piece's
// length; with a header pending the mbuf goes behind it. Null with
// *errorp set when the mapping or the mbuf cannot be had (the page is
// let go).
static struct mbuf *sf_page_mbuf(vm_page_t pg, off_t off, off_t xfsize, struct mbuf *header,
				 int *errorp)
{
	int pgoff = (int)(off & PAGE_MASK);
	struct sf_buf *sf = sf_buf_alloc(pg, SFB_CATCH);

	if (sf == nullptr) {
		mbstat.sf_allocfail++;
		sf_page_release(pg, false);
		*errorp = EINTR;
		return nullptr;
	}
	struct mbuf *m = header != nullptr ? m_get(M_WAITOK, MT_DATA) : m_gethdr(M_WAITOK, MT_DATA);
	if (m != nullptr) {
		m_extadd(m, (caddr_t)sf_buf_kva(sf), PAGE_SIZE, sf_buf_mext, sf, M_RDONLY,
			 EXT_SFBUF);
		// The reference counter could not be had: no storage.
		if (!(m->m_flags & M_EXT)) {
			m_free(m);
			m = nullptr;
		}
	}
	if (m == nullptr) {
		*errorp = ENOBUFS;
		sf_buf_mext(nullptr, sf);
		return nullptr;
	}
	m->m_data = (caddr_t)sf_buf_kva(sf) + pgoff;
	m->m_len = (int)xfsize;
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.len = (int)xfsize;
	if (header != nullptr) {
		m_cat(header, m);
		m = header;
		m_fixhdr(m);
	}
	return m;
}

// Waits for room in the send buffer (buffer lock held): EPIPE when it can
// send no more, a pending socket error (cleared), EAGAIN for a
// non-blocking socket without room, or a failed wait.
static int sf_wait_space(struct socket *so)
{
	int error = 0;

	for (;;) {
		if (so->so_snd.sb_state & SBS_CANTSENDMORE) {
			error = EPIPE;
		} else if (so->so_error != 0) {
			error = so->so_error;
			so->so_error = 0;
		} else if (sbspace(&so->so_snd) < so->so_snd.sb_lowat) {
			if (so->so_state & SS_NONBLOCKING)
				error = EAGAIN;
			else if ((error = sbwait(&so->so_snd)) == 0)
				continue;
		}
		return error;
	}
}

int kern_sendfile(struct thread *td, struct sendfile_args *uap, struct uio *hdr_uio,
		  struct uio *trl_uio, int compat)
{
	struct vnode *vp = nullptr;
	struct vm_object *obj = nullptr;
	struct socket *so = nullptr;
	struct mbuf *m_header = nullptr;
	off_t off, xfsize, sbytes = 0, hdtr_size = 0;
	int hdrlen = 0, error;
	bool headersent = false, m_has_header = false;

	mtx_lock(&Giant);
	error = sf_open_ends(td, uap, &vp, &obj, &so);
	if (error != 0)
		goto done;
	error = sf_make_header(td, hdr_uio, compat, &m_header, &hdrlen, &sbytes);
	if (error != 0)
		goto done;

	// One writer feeds the socket at a time.
	SOCKBUF_LOCK(&so->so_snd);
	error = sb_lock(&so->so_snd);
	SOCKBUF_UNLOCK(&so->so_snd);
	if (error != 0)
		goto done;

	for (off = uap->offset;;) {
		vm_pindex_t pindex = (vm_pindex_t)(off / PAGE_SIZE);
		vm_page_t pg;
		struct mbuf *m;
	retry_lookup:
		VM_OBJECT_LOCK(obj);
		xfsize = sf_piece_size(obj, uap, off, sbytes);
		if (xfsize <= 0) {
			VM_OBJECT_UNLOCK(obj);
			if (m_header == nullptr)
				break;
			// Nothing of the file left to send: the header goes alone.
			m = m_header;
			m_header = nullptr;
			headersent = m_has_header = true;
			xfsize = 0;
			goto send;
		}
		if (so->so_state & SS_NONBLOCKING) {
			SOCKBUF_LOCK(&so->so_snd);
			if (sbspace(&so->so_snd) <= 0) {
				error = (so->so_snd.sb_state & SBS_CANTSENDMORE) ? EPIPE : EAGAIN;
				sb_unlock(&so->so_snd);
				SOCKBUF_UNLOCK(&so->so_snd);
				VM_OBJECT_UNLOCK(obj);
				goto done;
			}
			SOCKBUF_UNLOCK(&so->so_snd);
		}
		pg = sf_grab_page(obj, pindex, &error);
		if (pg == nullptr) {
			if (error != 0) {
				sf_sbunlock(so);
				goto done;
			}
			goto retry_lookup;
		}
		error = sf_read_page(td, uap, vp, obj, pg, off, xfsize);
		if (error != 0) {
			sf_page_release(pg, true);
			VM_OBJECT_UNLOCK(obj);
			sf_sbunlock(so);
			goto done;
		}
		VM_OBJECT_UNLOCK(obj);

		m = sf_page_mbuf(pg, off, xfsize, m_header, &error);
		if (m == nullptr) {
			sf_sbunlock(so);
			goto done;
		}
		if (m_header != nullptr) {
			m_header = nullptr;
			headersent = m_has_header = true;
		}
	send:
		SOCKBUF_LOCK(&so->so_snd);
		error = sf_wait_space(so);
		if (error != 0) {
			sb_unlock(&so->so_snd);
			SOCKBUF_UNLOCK(&so->so_snd);
			// A header that never reached the protocol was not sent.
			if (m_has_header)
				headersent = false;
			m_freem(m);
			goto done;
		}
		SOCKBUF_UNLOCK(&so->so_snd);
		error = so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, td);
		if (error != 0) {
			sf_sbunlock(so);
			goto done;
		}
		m_has_header = false;
		off += xfsize;
		sbytes += xfsize;
	}
	sf_sbunlock(so);

	if (trl_uio != nullptr) {
		error = kern_writev(td, uap->s, trl_uio);
		if (error != 0)
			goto done;
		if (compat)
			sbytes += td->td_retval[0];
		else
			hdtr_size += td->td_retval[0];
	}
done:
	if (headersent) {
		if (!compat)
			hdtr_size += hdrlen;
	} else if (compat)
		sbytes -= hdrlen;
	if (error == 0)
		td->td_retval[0] = 0;
	if (uap->sbytes != nullptr) {
		off_t total = compat ? sbytes : sbytes + hdtr_size;
		(void)copyout(&total, uap->sbytes, sizeof(total));
	}
	if (vp != nullptr)
		vrele(vp);
	if (so != nullptr)
		fputsock(so);
	m_freem(m_header);
	mtx_unlock(&Giant);
	if (error == ERESTART)
		error = EINTR;
	return error;
}

int do_sendfile(struct thread *td, struct sendfile_args *uap, int compat)
{
	struct uio *hdr_uio = nullptr, *trl_uio = nullptr;
	int error = 0;
	if (uap->hdtr != nullptr) {
		struct sf_hdtr hdtr;
		error = copyin(uap->hdtr, &hdtr, sizeof(hdtr));
		if (error != 0)
			goto out;
		if (hdtr.headers != nullptr &&
		    (error = copyinuio(hdtr.headers, (u_int)hdtr.hdr_cnt, &hdr_uio)) != 0)
			goto out;
		if (hdtr.trailers != nullptr &&
		    (error = copyinuio(hdtr.trailers, (u_int)hdtr.trl_cnt, &trl_uio)) != 0)
			goto out;
	}
	error = kern_sendfile(td, uap, hdr_uio, trl_uio, compat);
out:
	free(hdr_uio, M_IOV);
	free(trl_uio, M_IOV);
	return error;
}

int sendfile(struct thread *td, void *v)
{
	return do_sendfile(td, static_cast<struct sendfile_args *>(v), 0);
}

int kestova4_sendfile(struct thread *td, void *v)
{
	struct sendfile_args args = *static_cast<struct sendfile_args *>(v);
	return do_sendfile(td, &args, 1);
}

#endif // !HOST_TEST

} // extern "C"
