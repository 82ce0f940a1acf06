// Terminals on the machine: a terminal over a recording driver, its six
// nodes, console output captured onto it, the kern.ttys export, and the
// hang-up when a session leader exits.

#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/msgbuf.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysproto.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/vnode.h"

namespace {

// What the driver sent on the line.
struct Line {
	char out[512];
	int n;
} line;

void line_start(struct tty *tp)
{
	int c;
	while ((c = getc(&tp->t_outq)) != -1)
		if (line.n < (int)sizeof(line.out) - 1)
			line.out[line.n++] = (char)c;
	line.out[line.n] = '\0';
	ttwwakeup(tp);
}

struct tty *line_tty()
{
	struct tty *tp = ttyalloc();
	tp->t_oproc = line_start;
	tp->t_stop = nottystop;
	memset(&line, 0, sizeof(line));
	return tp;
}

} // namespace

KTEST(tty_create_makes_six_nodes)
{
	struct tty *tp = line_tty();
	// The kernel's radix conversion, unknown to the compiler's printf check.
	const char *radix_fmt = "kt%r";
	KT_REQUIRE(ttycreate(tp, nullptr, 0, (int)TTYCREATE_CALLOUT, radix_fmt, 10) == 0);
	struct {
		const char *name;
		uid_t uid;
		gid_t gid;
		int mode;
	} nodes[] = {
	    {"ttykta", 0, 0, 0600},      {"ttykta.init", 0, 0, 0600},
	    {"ttykta.lock", 0, 0, 0600}, {"cuakta", 66, 68, 0660},
	    {"cuakta.init", 66, 68, 0660}, {"cuakta.lock", 66, 68, 0660},
	};
	for (auto &n : nodes) {
		struct cdev *dev = devfs_find(n.name);
		KT_REQUIRE(dev != nullptr);
		KT_CHECK(dev->si_tty == tp);
		KT_CHECK_EQ(dev->si_uid, n.uid);
		KT_CHECK_EQ(dev->si_gid, n.gid);
		KT_CHECK_EQ(dev->si_mode, n.mode);
	}
	KT_CHECK(tp->t_dev == devfs_find("ttykta"));
	KT_CHECK(minor(devfs_find("cuakta")) < 0);
	KT_CHECK_EQ(devfs_find("ttykta")->si_devsw->d_flags & 0x7fffffff, 0x400004);

	// The .init node holds the modes of the first open.
	struct cdev *init = devfs_find("ttykta.init");
	struct termios t;
	KT_REQUIRE(init->si_devsw->d_ioctl(init, TIOCGETA, (caddr_t)&t, 0, curthread) == 0);
	KT_CHECK_EQ(t.c_ospeed, 9600u);
	KT_CHECK_EQ(t.c_lflag, (tcflag_t)(ISIG | ICANON | IEXTEN));
	KT_CHECK_EQ(init->si_devsw->d_read(init, nullptr, 0), ENODEV);

	ttyfree(tp);
	KT_CHECK(devfs_find("ttykta") == nullptr);
	KT_CHECK(devfs_find("cuakta.lock") == nullptr);
}

// Kernel output captured onto a terminal reaches its line with the
// terminal's own newline mapping.
KTEST(tty_console_capture_onto_a_terminal)
{
	struct tty *tp = line_tty();
	KT_REQUIRE(tty_open(nullptr, tp) == 0);
	tp->t_state |= TS_CONNECTED | TS_CARR_ON;
	constty_set(tp);
	printf("captured by kt\n");
	for (int i = 0; i < 40 && strstr(line.out, "captured by kt") == nullptr; i++)
		pause("ktcap", hz / 10);
	KT_CHECK(strstr(line.out, "captured by kt\r\r\n") != nullptr);
	KT_CHECK(constty == tp);
	// Closing the terminal ends the capture.
	tty_close(tp);
	KT_CHECK(constty == nullptr);
	KT_CHECK_EQ(ttyrel(tp), 0);
}

KTEST(tty_kern_ttys_exports_every_terminal)
{
	struct tty *tp = line_tty();
	tp->t_column = 1234;
	size_t len = 0;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.ttys", nullptr, nullptr,
				       nullptr, 0, &len, 0) == 0);
	KT_REQUIRE(len >= sizeof(struct xtty));
	KT_CHECK_EQ(len % 136, 0u);
	struct xtty *xt = (struct xtty *)malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	size_t got = 0;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.ttys", xt, &len, nullptr,
				       0, &got, 0) == 0);
	KT_CHECK_EQ(got, len);
	bool found = false;
	for (size_t i = 0; i < len / sizeof(*xt); i++) {
		KT_CHECK_EQ(xt[i].xt_size, 136u);
		if (xt[i].xt_column == 1234) {
			found = true;
			KT_CHECK_EQ(xt[i].xt_termios.c_ospeed, 9600u);
			KT_CHECK_EQ(xt[i].xt_timeout, -1);
		}
	}
	KT_CHECK(found);
	free(xt, M_TEMP);
	KT_CHECK_EQ(ttyrel(tp), 0);
}

// ---- A session leader's exit ------------------------------------------------

namespace {

// A devfs instance to look the terminal's node up in.
struct DevMount {
	struct mount *mp = nullptr;
	struct vnode *root = nullptr;
	DevMount()
	{
		struct thread *td = curthread;
		struct vfsconf *vfsp = vfs_byname("devfs");
		if (vfsp == nullptr)
			return;
		vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp);
		if (mp->mnt_op->vfs_mount(mp, td) != 0) {
			vfs_mount_destroy(mp, td);
			mp = nullptr;
			return;
		}
		mtx_lock(&mountlist_mtx);
		TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
		mtx_unlock(&mountlist_mtx);
		vfs_unbusy(mp, td);
		if (VFS_ROOT(mp, LK_EXCLUSIVE, &root, td) != 0)
			root = nullptr;
		else
			VOP_UNLOCK(root, 0, td);
	}
	// The referenced, unlocked vnode of a node, or null: looked up with
	// the instance as root.
	struct vnode *node(const char *path)
	{
		struct thread *td = curthread;
		struct filedesc *fdp = td->td_proc->p_fd;
		struct vnode *sc = fdp->fd_cdir, *sr = fdp->fd_rdir, *sj = fdp->fd_jdir;
		fdp->fd_cdir = fdp->fd_rdir = root;
		fdp->fd_jdir = nullptr;
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path, td);
		int error = namei(&nd);
		fdp->fd_cdir = sc;
		fdp->fd_rdir = sr;
		fdp->fd_jdir = sj;
		if (error != 0)
			return nullptr;
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		return nd.ni_vp;
	}
	~DevMount()
	{
		struct thread *td = curthread;
		if (root != nullptr)
			vrele(root);
		if (mp != nullptr && dounmount(mp, 0, td) != 0)
			printf("tty test: unmount failed\n");
	}
};

bool wait_gone(pid_t pid)
{
	for (int i = 0; i < 10 * hz; i++) {
		if (!pid_exists(pid)) {
			struct proc *z = zpfind(pid);
			if (z == nullptr)
				return true;
			PROC_UNLOCK(z);
		}
		pause("ktgone", 1);
	}
	return false;
}

struct Leader {
	struct tty *tp;
	struct vnode *vp;
	struct pgrp *fg;
	volatile int ready;
} leader;

void leader_main(void *)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	if (setsid(td, nullptr) == 0) {
		struct session *sp = p->p_pgrp->pg_session;
		struct tty *tp = leader.tp;
		vref(leader.vp);
		SESS_LOCK(sp);
		sp->s_ttyvp = leader.vp;
		sp->s_ttyp = tp;
		SESS_UNLOCK(sp);
		ttyref(tp);
		tp->t_session = sp;
		tp->t_pgrp = leader.fg;
		PROC_LOCK(p);
		p->p_flag |= P_CONTROLT;
		PROC_UNLOCK(p);
		leader.ready = 1;
	} else {
		leader.ready = -1;
	}
	kthread_exit(0);
}

volatile int member_stop;
void member_main(void *)
{
	while (!member_stop)
		pause("ktmem", 1);
	kthread_exit(0);
}

} // namespace

// The terminal's foreground group hears SIGHUP, pending output is drained
// and the terminal's vnode is revoked.
KTEST(tty_session_leader_exit_hangs_up_its_terminal)
{
	DevMount dm;
	KT_REQUIRE(dm.root != nullptr);
	struct tty *tp = line_tty();
	KT_REQUIRE(ttycreate(tp, nullptr, 0, 0, "kx%d", 0) == 0);
	KT_REQUIRE(tty_open(tp->t_dev, tp) == 0);
	tp->t_state |= TS_CONNECTED | TS_CARR_ON;
	KT_REQUIRE(b_to_q("pending", 7, &tp->t_outq) == 0);
	struct vnode *vp = dm.node("/ttykx0");
	KT_REQUIRE(vp != nullptr);

	struct proc *member = nullptr, *lp = nullptr;
	member_stop = 0;
	KT_REQUIRE(kthread_create(member_main, nullptr, &member, 0, 0, "ktmem") == 0);
	pid_t mpid = member->p_pid;
	PROC_LOCK(member);
	member->p_flag |= P_CONTROLT;
	PROC_UNLOCK(member);
	leader = {tp, vp, member->p_pgrp, 0};
	KT_REQUIRE(kthread_create(leader_main, nullptr, &lp, 0, 0, "ktlead") == 0);
	pid_t lpid = lp->p_pid;
	KT_CHECK(wait_gone(lpid));
	KT_CHECK_EQ(leader.ready, 1);

	KT_CHECK(strcmp(line.out, "pending") == 0);
	KT_CHECK(vp->v_type == VBAD || (vp->v_iflag & VI_DOOMED));
	PROC_LOCK(member);
	struct thread *mtd = TAILQ_FIRST(&member->p_threads);
	KT_CHECK(SIGISMEMBER(member->p_siglist, SIGHUP) ||
		 SIGISMEMBER(mtd->td_siglist, SIGHUP));
	SIGDELSET(member->p_siglist, SIGHUP);
	SIGDELSET(mtd->td_siglist, SIGHUP);
	member->p_flag &= ~P_CONTROLT;
	PROC_UNLOCK(member);
	member_stop = 1;
	KT_CHECK(wait_gone(mpid));

	vrele(vp);
	if (tp->t_state & TS_ISOPEN)
		tty_close(tp);
	ttyfree(tp);
}

// ---- Messages to a process's terminal ----------------------------------

namespace {
struct Speaker {
	struct tty *tp;
	struct vnode *vp;
	int before, with;      // uprintf's counts without and with a terminal
	volatile int done;
} speaker;

void speaker_main(void *)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	speaker.before = uprintf("nobody %d\n", 1);
	tprintf(p, -1, "nobody %d\n", 2);
	if (setsid(td, nullptr) == 0) {
		struct session *sp = p->p_pgrp->pg_session;
		vref(speaker.vp);
		SESS_LOCK(sp);
		sp->s_ttyvp = speaker.vp;
		sp->s_ttyp = speaker.tp;
		SESS_UNLOCK(sp);
		ttyref(speaker.tp);
		PROC_LOCK(p);
		p->p_flag |= P_CONTROLT;
		PROC_UNLOCK(p);
		speaker.with = uprintf("exec: %s not found\n", "/libexec/ld");
		tprintf(p, -1, "quota %d\n", 3);
		tprintf(p, LOG_INFO, "logged %d\n", 4);
		// Given back before the exit, which would hang the line up.
		PROC_LOCK(p);
		p->p_flag &= ~P_CONTROLT;
		PROC_UNLOCK(p);
		SESS_LOCK(sp);
		sp->s_ttyvp = nullptr;
		sp->s_ttyp = nullptr;
		SESS_UNLOCK(sp);
		ttyrel(speaker.tp);
		vrele(speaker.vp);
	}
	speaker.done = 1;
	kthread_exit(0);
}
} // namespace

// uprintf and tprintf reach the controlling terminal of the process, and
// nothing else's; tprintf with a priority also goes to the message buffer.
KTEST(tty_uprintf_and_tprintf_reach_the_controlling_terminal)
{
	DevMount dm;
	KT_REQUIRE(dm.root != nullptr);
	struct tty *tp = line_tty();
	KT_REQUIRE(ttycreate(tp, nullptr, 0, 0, "ku%d", 0) == 0);
	KT_REQUIRE(tty_open(tp->t_dev, tp) == 0);
	tp->t_state |= TS_CONNECTED | TS_CARR_ON;
	struct vnode *vp = dm.node("/ttyku0");
	KT_REQUIRE(vp != nullptr);
	speaker = {tp, vp, -1, -1, 0};
	struct proc *sp = nullptr;
	KT_REQUIRE(kthread_create(speaker_main, nullptr, &sp, 0, 0, "ktspeak") == 0);
	pid_t pid = sp->p_pid;
	KT_CHECK(wait_gone(pid));
	KT_CHECK_EQ(speaker.done, 1);
	KT_CHECK_EQ(speaker.before, 0);
	KT_CHECK_EQ(speaker.with, (int)strlen("exec: /libexec/ld not found\n"));
	// Only the one with a priority is in the ring.
	static char buf[MSGBUF_SIZE + 1];
	u_int seq;
	msgbuf_peekbytes(msgbufp, nullptr, 0, &seq);
	int len = 0, n;
	while ((n = msgbuf_peekbytes(msgbufp, buf + len, MSGBUF_SIZE - len, &seq)) > 0)
		len += n;
	int out = 0;
	for (int i = 0; i < len; i++)
		if (buf[i] != '\0')
			buf[out++] = buf[i];
	buf[out] = '\0';
	KT_CHECK(strstr(buf, "<6>logged 4") != nullptr);
	KT_CHECK(strstr(buf, "quota 3") == nullptr);
	KT_CHECK(strstr(buf, "nobody") == nullptr);
	// The line, less the carriage returns the output processing adds.
	int k = 0;
	for (int i = 0; i < line.n; i++)
		if (line.out[i] != '\r')
			line.out[k++] = line.out[i];
	line.out[k] = '\0';
	KT_CHECK_STREQ(line.out, "exec: /libexec/ld not found\nquota 3\nlogged 4\n");
	vrele(vp);
	if (tp->t_state & TS_ISOPEN)
		tty_close(tp);
	ttyfree(tp);
}

// ---- Non-canonical reads against input that arrives with pauses ----------

namespace {

struct Feed {
	struct tty *tp;
	const char *chars;
	int gap;                // ticks before each character
	volatile int done;
} feed;

void feeder_main(void *)
{
	for (const char *c = feed.chars; *c != '\0'; c++) {
		pause("ktfeed", feed.gap);
		mtx_lock(&Giant);
		ttyinput((unsigned char)*c, feed.tp);
		mtx_unlock(&Giant);
	}
	feed.done = 1;
	kthread_exit(0);
}

int raw_read(struct tty *tp, char *buf, int len, int *got)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio uio = {&iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curthread};
	mtx_lock(&Giant);
	int error = ttread(tp, &uio, 0);
	mtx_unlock(&Giant);
	*got = len - (int)uio.uio_resid;
	return error;
}

} // namespace

KTEST(tty_vmin_vtime_reads)
{
	struct Case {
		const char *name;
		int vmin, vtime;
		const char *chars;
		int gap_ms;
		const char *want;
	} cases[] = {
	    // Waits for the first byte, then returns once VMIN bytes are in.
	    {"min 3, time 5, all in time", 3, 5, "abcd", 50, "abc"},
	    // After the first byte, 0.5 s without a new one ends the read.
	    {"min 3, time 5, input stops", 3, 5, "ab", 50, "ab"},
	    // Only a count: waits for it without a time limit.
	    {"min 2, time 0", 2, 0, "xy", 200, "xy"},
	    // Only a time: the first byte ends it.
	    {"min 0, time 5, a byte", 0, 5, "q", 100, "q"},
	    // Only a time and nothing comes: end of file after 0.5 s.
	    {"min 0, time 5, silence", 0, 5, "", 0, ""},
	};
	for (const Case &c : cases) {
		struct tty *tp = line_tty();
		KT_REQUIRE(tty_open(nullptr, tp) == 0);
		tp->t_state |= TS_CONNECTED | TS_CARR_ON;
		tp->t_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
		tp->t_cc[VMIN] = (cc_t)c.vmin;
		tp->t_cc[VTIME] = (cc_t)c.vtime;
		feed = {tp, c.chars, c.gap_ms * hz / 1000 + 1, 0};
		struct proc *fp = nullptr;
		KT_REQUIRE(kthread_create(feeder_main, nullptr, &fp, 0, 0, "ktfeed") == 0);
		pid_t fpid = fp->p_pid;
		char buf[16] = {};
		int got = -1;
		int t0 = ticks;
		KT_CHECK_EQ(raw_read(tp, buf, 3, &got), 0);
		int waited = ticks - t0;
		if (got != (int)strlen(c.want) || memcmp(buf, c.want, (size_t)got) != 0)
			printf("tty vmin/vtime %s: got %d \"%.*s\"\n", c.name, got, got, buf);
		KT_CHECK_EQ(got, (int)strlen(c.want));
		KT_CHECK(memcmp(buf, c.want, (size_t)got) == 0);
		if (c.chars[0] == '\0')
			KT_CHECK(waited >= hz / 2);
		KT_CHECK(wait_gone(fpid));
		tty_close(tp);
		KT_CHECK_EQ(ttyrel(tp), 0);
	}
}
