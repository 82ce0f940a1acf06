// File objects on the machine: the system-wide file limit, half-opened
// files and the access checks of the descriptor lookups, run in process
// 0's descriptor table.

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

int closes;

int ok_rw(struct file *, struct uio *, struct ucred *, int, struct thread *) { return 0; }
int ok_ioctl(struct file *, u_long, void *, struct ucred *, struct thread *) { return 0; }
int ok_poll(struct file *, int, struct ucred *, struct thread *) { return 0; }
int ok_kq(struct file *, struct knote *) { return 0; }
int ok_stat(struct file *, struct stat *, struct ucred *, struct thread *) { return 0; }
int count_close(struct file *, struct thread *)
{
	closes++;
	return 0;
}
struct fileops testops = {ok_rw, ok_rw, ok_ioctl, ok_poll, ok_kq, ok_stat, count_close, 0};

int close_fd(struct thread *td, int fd)
{
	struct { int fd; } a = {fd};
	return sysent[6].sy_call(td, &a);
}

} // namespace

KTEST(descrip_file_limit)
{
	struct thread *td = curthread;
	KT_CHECK(td->td_proc->p_fd != nullptr);
	struct ucred *root = td->td_ucred;
	struct ucred *user = crdup(root);
	user->cr_ruid = user->cr_uid = 1001;
	int saved = maxfiles, start = openfiles;
	maxfiles = openfiles + 40;
	int userlimit = maxfiles - maxfiles / 20;
	int fds[64], n = 0, error = 0;

	td->td_ucred = user;
	while (n < 64 && (error = falloc(td, nullptr, &fds[n])) == 0)
		n++;
	KT_CHECK_EQ(error, ENFILE);
	KT_CHECK_EQ(openfiles, userlimit);
	// Root still gets the last twentieth.
	td->td_ucred = root;
	while (n < 64 && (error = falloc(td, nullptr, &fds[n])) == 0)
		n++;
	KT_CHECK_EQ(error, ENFILE);
	KT_CHECK_EQ(openfiles, maxfiles);
	for (int i = 0; i < n; i++)
		KT_CHECK_EQ(close_fd(td, fds[i]), 0);
	KT_CHECK_EQ(openfiles, start);
	maxfiles = saved;
	crfree(user);
}

KTEST(descrip_lookups)
{
	struct thread *td = curthread;
	struct file *fp, *out;
	struct vnode *vp;
	struct socket *so;
	int fd;

	KT_CHECK_EQ(falloc(td, &fp, &fd), 0);
	fp->f_flag = FREAD | FWRITE;
	// Still badfileops: invisible to every lookup.
	KT_CHECK_EQ(fget(td, fd, &out), EBADF);
	KT_CHECK_EQ(fget_read(td, fd, &out), EBADF);
	KT_CHECK_EQ(fget_write(td, fd, &out), EBADF);
	KT_CHECK_EQ(fgetvp(td, fd, &vp), EBADF);
	KT_CHECK_EQ(fgetvp_read(td, fd, &vp), EBADF);
	KT_CHECK_EQ(fgetsock(td, fd, &so, nullptr), EBADF);
	// Opened read-only.
	fp->f_flag = FREAD;
	fp->f_type = DTYPE_PIPE;
	fp->f_ops = &testops;
	fdrop(fp, td);
	KT_CHECK_EQ(fget_write(td, fd, &out), EINVAL);
	KT_CHECK(out == nullptr);
	KT_CHECK_EQ(fget_read(td, fd, &out), 0);
	KT_CHECK(out == fp);
	fdrop(out, td);
	closes = 0;
	KT_CHECK_EQ(close_fd(td, fd), 0);
	KT_CHECK_EQ(closes, 1);
	KT_CHECK_EQ(close_fd(td, fd), EBADF);
}

#include "sys/conf.h"

// "fd/0" .. "fd/2": the open records the descriptor to duplicate and
// refuses with ENODEV, which the open call turns into a duplicate.
KTEST(descrip_fd_nodes)
{
	struct thread *td = curthread;
	const char *names[] = {"fd/0", "fd/1", "fd/2"};
	const char *aliases[] = {"stdin", "stdout", "stderr"};
	for (int i = 0; i < 3; i++) {
		struct cdev *dev = devfs_find(names[i]);
		KT_CHECK(dev != nullptr);
		if (dev == nullptr)
			continue;
		KT_CHECK(strcmp(dev->si_devsw->d_name, "FD") == 0);
		KT_CHECK_EQ(dev->si_devsw->d_flags & D_NEEDGIANT, D_NEEDGIANT);
		KT_CHECK_EQ(dev->si_mode, 0666);
		td->td_dupfd = -1;
		KT_CHECK_EQ(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, td), ENODEV);
		KT_CHECK_EQ(td->td_dupfd, i);
		td->td_dupfd = -1;
		struct cdev *alias = devfs_find(aliases[i]);
		KT_CHECK(alias != nullptr);
		if (alias != nullptr)
			KT_CHECK(alias->si_flags & SI_ALIAS);
	}
}
