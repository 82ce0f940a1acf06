// Pseudo-terminal pairs and /dev/tty on the running kernel, opened through
// a devfs instance as the process's root: names made on lookup, data both
// ways with the discipline in between, packet-mode status bytes, the
// controller's modes and errors, and the hang-up when the controller goes.
// Also the character-queue pool as start-up left it.

#include "fs/devfs/devfs.h"
#include "sys/clist.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr int O_RDWR_ = 2, O_NONBLOCK_ = 0x4;
constexpr u_long TIOCPKT_ = 0x80047470, TIOCUCNTL_ = 0x80047466, TIOCSIG_ = 0x2000745f;

// A devfs instance as root and current directory for one case.
struct Dev {
	struct mount *mp = nullptr;
	struct vnode *root = nullptr;
	struct vnode *saved[3];
	int error = ENODEV;
	Dev()
	{
		struct thread *td = curthread;
		struct vfsconf *vfsp = vfs_byname("devfs");
		if (vfsp == nullptr)
			return;
		vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp);
		error = mp->mnt_op->vfs_mount(mp, td);
		if (error != 0) {
			vfs_mount_destroy(mp, td);
			mp = nullptr;
			return;
		}
		mtx_lock(&mountlist_mtx);
		TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
		mtx_unlock(&mountlist_mtx);
		vfs_unbusy(mp, td);
		error = VFS_ROOT(mp, LK_EXCLUSIVE, &root, td);
		if (error != 0)
			return;
		VOP_UNLOCK(root, 0, td);
		struct filedesc *fdp = td->td_proc->p_fd;
		saved[0] = fdp->fd_cdir;
		saved[1] = fdp->fd_rdir;
		saved[2] = fdp->fd_jdir;
		fdp->fd_cdir = fdp->fd_rdir = root;
		fdp->fd_jdir = nullptr;
	}
	~Dev()
	{
		struct thread *td = curthread;
		if (root != nullptr) {
			struct filedesc *fdp = td->td_proc->p_fd;
			fdp->fd_cdir = saved[0];
			fdp->fd_rdir = saved[1];
			fdp->fd_jdir = saved[2];
			vrele(root);
		}
		if (mp != nullptr && dounmount(mp, 0, td) != 0)
			printf("pty test: unmount failed\n");
	}
	// The node a name looks up to, or null.
	static struct cdev *lookup(const char *path)
	{
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT, UIO_SYSSPACE, path, curthread);
		if (namei(&nd) != 0)
			return nullptr;
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		struct cdev *dev = nd.ni_vp->v_rdev;
		vput(nd.ni_vp);
		return dev;
	}
	// A descriptor, or -errno.
	static int open(const char *path, int flags)
	{
		struct thread *td = curthread;
		int error = kern_open(td, path, UIO_SYSSPACE, flags, 0);
		return error != 0 ? -error : (int)td->td_retval[0];
	}
	static int close(int fd)
	{
		struct {
			int fd;
		} a = {fd};
		return sysent[6].sy_call(curthread, &a);
	}
};

struct file *file_of(int fd) { return curthread->td_proc->p_fd->fd_ofiles[fd]; }

int xfer(int fd, enum uio_rw rw, char *buf, int len, int *moved)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio uio = {&iov, 1, 0, len, UIO_SYSSPACE, rw, curthread};
	struct file *fp = file_of(fd);
	int error = rw == UIO_READ ? fo_read(fp, &uio, curthread->td_ucred, 0, curthread)
				   : fo_write(fp, &uio, curthread->td_ucred, 0, curthread);
	*moved = len - (int)uio.uio_resid;
	return error;
}

int put(int fd, const char *s)
{
	int n;
	int error = xfer(fd, UIO_WRITE, (char *)s, (int)strlen(s), &n);
	return error != 0 ? -error : n;
}

// What one read gives: the bytes, or "E<errno>".
struct Got {
	char buf[128];
	int n;
	int error;
};
Got get(int fd)
{
	Got g{};
	g.error = xfer(fd, UIO_READ, g.buf, sizeof(g.buf) - 1, &g.n);
	return g;
}

int ioctl(int fd, u_long cmd, void *data)
{
	return fo_ioctl(file_of(fd), cmd, data, curthread->td_ucred, curthread);
}

bool is(const Got &g, const char *want, int len = -1)
{
	if (len < 0)
		len = (int)strlen(want);
	return g.error == 0 && g.n == len && memcmp(g.buf, want, (size_t)len) == 0;
}

} // namespace

KTEST(pty_controller_names_made_on_lookup)
{
	Dev d;
	KT_REQUIRE(d.error == 0);
	struct cdev *dev = Dev::lookup("/ptyq1");
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_STREQ(dev->si_name, "ptyq1");
	KT_CHECK_EQ(dev2unit(dev), 33);
	KT_CHECK(Dev::lookup("/ptyq1") == dev);
	dev = Dev::lookup("/ptySv");
	KT_CHECK(dev != nullptr && dev2unit(dev) == 255);
	const char *none[] = {"/ptyx1", "/ptyq", "/ptyqw", "/ptyq10", "/ttyq1", "/ptq1"};
	for (const char *name : none)
		KT_CHECK(Dev::lookup(name) == nullptr);
}

KTEST(pty_pair_data_both_ways)
{
	Dev d;
	KT_REQUIRE(d.error == 0);
	int c = Dev::open("/ptyr5", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(c >= 0);
	KT_CHECK_EQ(Dev::open("/ptyr5", O_RDWR_ | O_NONBLOCK_), -EIO);
	struct cdev *tdev = Dev::lookup("/ttyr5");
	KT_REQUIRE(tdev != nullptr);
	KT_CHECK_EQ(dev2unit(tdev), 64 + 5);
	int t = Dev::open("/ttyr5", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(t >= 0);

	// Typed on the controller: a line for the terminal, echoed back with
	// the newline mapped.
	KT_CHECK_EQ(put(c, "hi\r"), 3);
	KT_CHECK(is(get(t), "hi\n"));
	KT_CHECK(is(get(c), "hi\r\n"));
	KT_CHECK_EQ(get(t).error, EWOULDBLOCK);
	KT_CHECK_EQ(get(c).error, EWOULDBLOCK);
	// Written on the terminal, read on the controller.
	KT_CHECK_EQ(put(t, "ab\n"), 3);
	KT_CHECK(is(get(c), "ab\r\n"));
	// A line is erased before it is read.
	KT_CHECK_EQ(put(c, "xy\177z\n"), 5);
	KT_CHECK(is(get(t), "xz\n"));
	get(c);

	// Bad signal numbers; user control with packet mode on.
	u_int sig = 0;
	KT_CHECK_EQ(ioctl(c, TIOCSIG_, &sig), EINVAL);
	sig = 32;
	KT_CHECK_EQ(ioctl(c, TIOCSIG_, &sig), EINVAL);
	int on = 1;
	KT_CHECK_EQ(ioctl(c, TIOCPKT_, &on), 0);
	KT_CHECK_EQ(ioctl(c, TIOCUCNTL_, &on), EINVAL);

	// The controller goes: the terminal reads end of file, writes fail.
	KT_CHECK_EQ(Dev::close(c), 0);
	Got g = get(t);
	KT_CHECK(g.error == 0 && g.n == 0);
	KT_CHECK_EQ(put(t, "z"), -EIO);
	KT_CHECK_EQ(Dev::close(t), 0);
	// A closed pair opens again.
	c = Dev::open("/ptyr5", O_RDWR_ | O_NONBLOCK_);
	KT_CHECK(c >= 0);
	if (c >= 0)
		Dev::close(c);
}

KTEST(pty_packet_mode_status_bytes)
{
	Dev d;
	KT_REQUIRE(d.error == 0);
	int c = Dev::open("/ptys7", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(c >= 0);
	int t = Dev::open("/ttys7", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(t >= 0);
	int on = 1;
	KT_CHECK_EQ(ioctl(c, TIOCPKT_, &on), 0);

	// Data comes after a 0 byte.
	KT_CHECK_EQ(put(t, "q"), 1);
	KT_CHECK(is(get(c), "\0q", 2));
	// Flushing the terminal's output reports it alone.
	KT_CHECK_EQ(put(t, "lost"), 4);
	int rw = FWRITE;
	KT_CHECK_EQ(ioctl(t, TIOCFLUSH, &rw), 0);
	KT_CHECK(is(get(c), "\002", 1));
	KT_CHECK_EQ(get(c).error, EWOULDBLOCK);

	// The stop character moved away from ^S is reported once, and back.
	struct termios tio;
	KT_REQUIRE(ioctl(t, TIOCGETA, &tio) == 0);
	tio.c_cc[VSTOP] = 'x';
	KT_CHECK_EQ(ioctl(t, TIOCSETA, &tio), 0);
	KT_CHECK(is(get(c), "\020", 1));
	KT_CHECK_EQ(ioctl(t, TIOCSETA, &tio), 0);
	KT_CHECK_EQ(get(c).error, EWOULDBLOCK);
	tio.c_cc[VSTOP] = 19;
	KT_CHECK_EQ(ioctl(t, TIOCSETA, &tio), 0);
	KT_CHECK(is(get(c), "\040", 1));

	// Output stopped on the terminal, then started again.
	KT_CHECK_EQ(ioctl(t, TIOCSTOP, nullptr), 0);
	KT_CHECK(is(get(c), "\004", 1));
	KT_CHECK_EQ(put(t, "w"), 1);
	KT_CHECK_EQ(get(c).error, EWOULDBLOCK);
	KT_CHECK_EQ(ioctl(t, TIOCSTART, nullptr), 0);
	KT_CHECK(is(get(c), "\010", 1));
	KT_CHECK(is(get(c), "\0w", 2));

	// Old-interface discipline numbers on a real terminal.
	int disc = -1;
	KT_CHECK_EQ(ioctl(t, OTIOCGETD, &disc), 0);
	KT_CHECK_EQ(disc, 2);
	disc = 2;
	KT_CHECK_EQ(ioctl(t, OTIOCSETD, &disc), 0);
	KT_CHECK_EQ(ioctl(t, TIOCGETD, &disc), 0);
	KT_CHECK_EQ(disc, 0);

	Dev::close(t);
	Dev::close(c);
}

KTEST(ctty_without_controlling_terminal)
{
	Dev d;
	KT_REQUIRE(d.error == 0);
	KT_REQUIRE(!(curthread->td_proc->p_flag & P_CONTROLT));
	struct cdev *dev = Dev::lookup("/tty");
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_STREQ(dev->si_name, "ctty");
	KT_CHECK_EQ(Dev::open("/tty", O_RDWR_), -ENXIO);
}

KTEST(clist_pool_after_start_up)
{
	KT_CHECK(ctotcount >= 50);
	KT_CHECK(cslushcount <= 50);
	// Every free block is on its own 128-byte boundary with a clean map.
	int n = 0;
	for (struct cblock *cbp = cfreelist; cbp != nullptr; cbp = cbp->c_next, n++) {
		KT_CHECK_EQ((uintptr_t)cbp & (CBLOCK - 1), 0);
		for (unsigned char q : cbp->c_quote)
			KT_CHECK_EQ(q, 0);
	}
	KT_CHECK_EQ(n * CBSIZE, cfreecount);
}

namespace {
int poll_fd(int fd, int events)
{
	struct file *fp = file_of(fd);
	return fp->f_ops->fo_poll(fp, events, curthread->td_ucred, curthread);
}
} // namespace

KTEST(pty_controller_modes_and_poll)
{
	Dev d;
	KT_REQUIRE(d.error == 0);
	int c = Dev::open("/ptyP3", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(c >= 0);
	// Terminal side not open: only the mode commands work.
	int on = 1, off = 0;
	KT_CHECK_EQ(ioctl(c, TIOCUCNTL_, &on), 0);
	KT_CHECK_EQ(ioctl(c, TIOCPKT_, &on), EINVAL);
	struct termios tio;
	KT_CHECK_EQ(ioctl(c, TIOCGETA, &tio), EAGAIN);
	int t = Dev::open("/ttyP3", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(t >= 0);
	KT_CHECK_EQ(dev2unit(Dev::lookup("/ttyP3")), 128 + 3);

	// Nothing to read yet, room to write.
	KT_CHECK_EQ(poll_fd(c, POLLIN | POLLOUT), POLLOUT);
	// A private command from the terminal side reaches the controller
	// as one status byte; command 0 passes nothing.
	KT_CHECK_EQ(ioctl(t, 0x20007505, nullptr), 0);
	KT_CHECK_EQ(poll_fd(c, POLLIN), POLLIN);
	KT_CHECK(is(get(c), "\005", 1));
	KT_CHECK_EQ(ioctl(t, 0x20007500, nullptr), 0);
	KT_CHECK_EQ(get(c).error, EWOULDBLOCK);
	KT_CHECK_EQ(ioctl(t, 0x20007505, nullptr), 0);
	KT_CHECK_EQ(ioctl(c, TIOCUCNTL_, &off), 0);
	KT_CHECK_EQ(ioctl(t, 0x20007505, nullptr), ENOTTY);

	// Switching external processing on posts a mode change with the modes.
	KT_CHECK_EQ(ioctl(c, TIOCPKT_, &on), 0);
	KT_CHECK_EQ(ioctl(t, 0x80047460, &on), 0);
	Got g = get(c);
	KT_CHECK_EQ(g.n, 1 + (int)sizeof(struct termios));
	KT_CHECK_EQ(g.buf[0], 0x40);
	KT_REQUIRE(ioctl(t, TIOCGETA, &tio) == 0);
	KT_CHECK(tio.c_lflag & EXTPROC);
	KT_CHECK(memcmp(g.buf + 1, &tio, sizeof(tio)) == 0);
	// While it is on, a mode change is posted too.
	KT_CHECK_EQ(ioctl(t, TIOCSETA, &tio), 0);
	KT_CHECK_EQ(get(c).buf[0], 0x40);
	KT_CHECK_EQ(ioctl(t, 0x80047460, &off), 0);
	KT_CHECK_EQ(get(c).buf[0], 0x40);
	KT_CHECK_EQ(ioctl(c, TIOCPKT_, &off), 0);

	// Simulated input on the terminal, readable as a line.
	for (const char *s = "k\n"; *s != '\0'; s++)
		KT_CHECK_EQ(ioctl(t, TIOCSTI, (void *)s), 0);
	KT_CHECK(is(get(t), "k\n"));

	// A controller opened again on a terminal left a zombie: everything
	// asked is reported, and reads see end of file.
	KT_CHECK_EQ(Dev::close(c), 0);
	c = Dev::open("/ptyP3", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(c >= 0);
	KT_CHECK_EQ(poll_fd(c, POLLIN | POLLHUP), POLLIN | POLLHUP);
	g = get(c);
	KT_CHECK(g.error == 0 && g.n == 0);
	Dev::close(t);
	Dev::close(c);
}

// Mode changes through the controller drop the output first (nobody
// would drain it for them) and then act on the terminal; the controller
// asks for the foreground group without being anyone's terminal.
KTEST(pty_controller_mode_changes_and_group)
{
	Dev d;
	KT_REQUIRE(d.error == 0);
	int c = Dev::open("/ptyQ9", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(c >= 0);
	struct cdev *cdev = Dev::lookup("/ptyQ9");
	KT_REQUIRE(cdev != nullptr && cdev->si_tty != nullptr);
	struct tty *tp = cdev->si_tty;
	KT_CHECK(tp->t_state & TS_CARR_ON); // the controller's open is the carrier
	int t = Dev::open("/ttyQ9", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(t >= 0);
	int pgid = -1;
	KT_CHECK_EQ(ioctl(c, TIOCGPGRP, &pgid), 0);
	KT_CHECK_EQ(pgid, 0);
	struct termios tio;
	KT_REQUIRE(ioctl(c, TIOCGETA, &tio) == 0);
	const u_long sets[] = {TIOCSETA, TIOCSETAW, TIOCSETAF};
	for (u_long cmd : sets) {
		KT_CHECK_EQ(put(t, "zz"), 2);
		tio.c_cc[VSTOP] = (cc_t)('a' + (cmd & 3));
		KT_CHECK_EQ(ioctl(c, cmd, &tio), 0);
		KT_CHECK_EQ(get(c).error, EWOULDBLOCK);
		struct termios now;
		KT_REQUIRE(ioctl(t, TIOCGETA, &now) == 0);
		KT_CHECK_EQ(now.c_cc[VSTOP], tio.c_cc[VSTOP]);
	}
	// Other commands keep what is queued.
	KT_CHECK_EQ(put(t, "kept"), 4);
	KT_CHECK_EQ(ioctl(c, TIOCGETA, &tio), 0);
	KT_CHECK(is(get(c), "kept"));
	Dev::close(t);
	KT_CHECK(!(tp->t_state & TS_ISOPEN)); // the terminal side is closed
	Dev::close(c);
	KT_CHECK(!(tp->t_state & TS_CARR_ON));
}

// The controller may write while the terminal holds fewer than 8190
// input characters; closing the controller flushes both directions.
KTEST(pty_controller_write_room_and_close_flush)
{
	Dev d;
	KT_REQUIRE(d.error == 0);
	int c = Dev::open("/ptyR8", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(c >= 0);
	int t = Dev::open("/ttyR8", O_RDWR_ | O_NONBLOCK_);
	KT_REQUIRE(t >= 0);
	struct tty *tp = Dev::lookup("/ptyR8")->si_tty;
	struct termios tio;
	KT_REQUIRE(ioctl(t, TIOCGETA, &tio) == 0);
	tio.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
	tio.c_iflag &= ~(tcflag_t)(IXON | IMAXBEL);
	KT_REQUIRE(ioctl(t, TIOCSETA, &tio) == 0);
	static char fill[8190];
	memset(fill, 'f', sizeof fill);
	fill[sizeof fill - 1] = '\0';
	KT_CHECK_EQ(put(c, fill), 8189);
	int queued = tp->t_rawq.c_cc + tp->t_canq.c_cc;
	KT_CHECK_EQ(queued, 8189);
	KT_CHECK_EQ(poll_fd(c, POLLOUT), POLLOUT);
	KT_CHECK_EQ(put(c, "g"), 1);
	KT_CHECK_EQ(tp->t_rawq.c_cc + tp->t_canq.c_cc, 8190);
	KT_CHECK_EQ(poll_fd(c, POLLOUT), 0);
	KT_CHECK_EQ(put(c, "h"), -EWOULDBLOCK);
	// Output for the controller and input for the terminal, then the
	// controller goes: both are dropped.
	KT_CHECK_EQ(put(t, "qq"), 2);
	KT_CHECK(tp->t_outq.c_cc > 0);
	Dev::close(c);
	KT_CHECK_EQ(tp->t_outq.c_cc, 0);
	KT_CHECK_EQ(tp->t_rawq.c_cc, 0);
	Dev::close(t);
}
