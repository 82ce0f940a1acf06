// Socket system calls: creating a socket on a descriptor and its options.
// The address, connection and message calls come with the protocols that
// need them; reads and writes go through the socket file operations.

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysproto.h"
#include "sys/systm.h"

extern "C" {
extern int debug_mpsafenet __attribute__((weak));
extern struct fileops socketops;
}

namespace {

struct socket_args { int domain; int type; int protocol; };
struct setsockopt_args { int s; int level; int name; const void *val; int valsize; };
struct getsockopt_args { int s; int level; int name; void *val; int *avalsize; };

constexpr int SEG_USER = 0, SEG_KERNEL = 1;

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

} // extern "C"
