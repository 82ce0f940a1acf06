// The process table from user space: kern.proc records of this program
// and of a child, selected by pid, group, session, user and terminal; the
// record layout against an independent offset list; the argument text;
// short buffers, missing and invisible processes.

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kinfo_layout.h"
#include "sys/user.h"
#include "t.h"

// The size of one record. The tests divide returned byte lengths by it, or compare them with it,
// to tell how many whole records came back.
#define KP sizeof(struct kinfo_proc)

// kern.proc.<node>[.arg]: the records in buf, their count, or -1.
static int kproc(const char *node, const int *arg, int narg, void *buf, size_t *len)
{
	// sysctlnametomib takes the capacity in n and gives back the number of components found, so
	// the selector's arguments go in right behind them.
	int mib[CTL_MAXNAME];
	size_t n = CTL_MAXNAME;
	char name[64];
	snprintf(name, sizeof(name), "kern.proc.%s", node);
	if (sysctlnametomib(name, mib, &n) != 0)
		return -1;
	// With narg 0 nothing is read from arg, which may then be NULL, as in the size query of
	// case_errors.
	for (int i = 0; i < narg; i++)
		mib[n++] = arg[i];
	// The result is sysctl's own 0 or -1 with errno. The length in bytes comes back through len,
	// and a null buf only asks for the size.
	return sysctl(mib, (u_int)n, buf, len, NULL, 0);
}

// Every record a selector gives, read with the size query and a retry
// while processes come and go.
static struct kinfo_proc *klist(const char *node, int arg, int narg, int *count)
{
	for (int tries = 0; tries < 10; tries++) {
		// Each try asks for the size afresh, since the table may have changed since the last one.
		size_t len = 0;
		if (kproc(node, &arg, narg, NULL, &len) != 0)
			return NULL;
		// Room for four more records, for processes that start between the two calls. It also
		// keeps the request above zero bytes when the selector matches nothing.
		len += 4 * KP;
		struct kinfo_proc *kp = malloc(len);
		if (kp == NULL)
			return NULL;
		// len now holds the bytes really written, not the buffer's size, so the count comes from
		// it. The caller frees the list; on a NULL return the count is left untouched.
		if (kproc(node, &arg, narg, kp, &len) == 0) {
			*count = (int)(len / KP);
			return kp;
		}
		free(kp);
		if (errno != ENOMEM && errno != EAGAIN)
			return NULL;
	}
	return NULL;
}

// Gives 0 for exactly one record, -1 with errno when the sysctl fails, and -2 when the call
// succeeds with any other length.
static int kone(pid_t pid, struct kinfo_proc *kp)
{
	size_t len = KP;
	int arg = pid;
	if (kproc("pid", &arg, 1, kp, &len) != 0)
		return -1;
	return len == KP ? 0 : -2;
}

// The result points into the caller's array, so it must not be used after that list is freed. NULL
// means no record has the pid.
static const struct kinfo_proc *find(const struct kinfo_proc *kp, int n, pid_t pid)
{
	for (int i = 0; i < n; i++)
		if (kp[i].kp_pid == pid)
			return &kp[i];
	return NULL;
}

static void case_layout(void)
{
	// One field name yields all three columns: ROW(pid) becomes "pid", the offset of kp_pid and
	// the constant KIL_pid, so a mismatch is reported by field.
	static const struct {
		const char *name;
		size_t c, py;
	} rows[] = {
#define ROW(f) {#f, offsetof(struct kinfo_proc, kp_##f), KIL_##f}
	    ROW(limit),     ROW(args),      ROW(paddr),      ROW(textvp),    ROW(fd),
	    ROW(vmspace),   ROW(wchan),     ROW(pid),        ROW(ppid),      ROW(pgid),
	    ROW(tpgid),     ROW(sid),       ROW(tsid),       ROW(jobc),      ROW(tdev),
	    ROW(siglist),   ROW(sigmask),   ROW(sigignore),  ROW(sigcatch),  ROW(uid),
	    ROW(ruid),      ROW(svuid),     ROW(rgid),       ROW(svgid),     ROW(ngroups),
	    ROW(groups),    ROW(size),      ROW(rssize),     ROW(swrss),     ROW(tsize),
	    ROW(dsize),     ROW(ssize),     ROW(xstat),      ROW(acflag),    ROW(pctcpu),
	    ROW(estcpu),    ROW(slptime),   ROW(swtime),     ROW(runtime),   ROW(start),
	    ROW(childtime), ROW(flag),      ROW(kiflag),     ROW(stat),      ROW(nice),
	    ROW(lock),      ROW(oncpu),     ROW(lastcpu),    ROW(ocomm),     ROW(wmesg),
	    ROW(login),     ROW(lockname),  ROW(comm),       ROW(emul),      ROW(jid),
	    ROW(numthreads), ROW(tid),      ROW(pri_class),  ROW(pri_level), ROW(pri_native),
	    ROW(pri_user),  ROW(rusage),    ROW(childutime), ROW(childstime), ROW(pcb),
	    ROW(kstack),    ROW(rtgroup),   ROW(slpsecs),    ROW(mflag),     ROW(sflag),
	    ROW(tdflags),
#undef ROW
	};
	for (int i = 0; i < T_COUNT(rows); i++)
		CHECKF(rows[i].c == rows[i].py, "%s at %u, expected %u", rows[i].name,
		       (unsigned)rows[i].c, (unsigned)rows[i].py);
	CHECK_EQ(sizeof(struct kinfo_proc), KIL_SIZE);
	// -1 is never a right answer here, so a call that succeeds without storing a value still fails
	// the comparison.
	int v = -1;
	size_t len = sizeof(v);
	// The kernel's own record size has to agree too, otherwise every record after the first in a
	// list would be read from the wrong place.
	CHECK_OK(sysctlbyname("debug.sizeof.kinfo_proc", &v, &len, NULL, 0));
	CHECK_EQ(v, KIL_SIZE);
	v = -1;
	CHECK_OK(sysctlbyname("kern.iscompat32", &v, &len, NULL, 0));
	CHECK_EQ(v, 0);
}

static void case_self(void)
{
	struct kinfo_proc kp;
	// A recognizable pattern, so that bytes the kernel leaves unwritten do not pass for zeros in
	// the checks further down.
	memset(&kp, 0x5a, sizeof(kp));
	T_REQUIRE(kone(getpid(), &kp) == 0);
	CHECK_EQ(kp.kp_structsize, KP);
	CHECK_EQ(kp.kp_pid, getpid());
	CHECK_EQ(kp.kp_ppid, getppid());
	CHECK_EQ(kp.kp_pgid, getpgrp());
	CHECK_EQ(kp.kp_sid, getsid(0));
	CHECK_EQ(kp.kp_uid, geteuid());
	CHECK_EQ(kp.kp_ruid, getuid());
	CHECK_EQ(kp.kp_rgid, getgid());
	// The process is running at this moment, as it is the one making the call.
	CHECK_EQ(kp.kp_stat, SRUN);
	CHECK_EQ(kp.kp_numthreads, 1);
	CHECK(kp.kp_paddr != 0 && kp.kp_vmspace != 0 && kp.kp_size > 0);
	CHECK_STREQ(kp.kp_comm, "kinfo");
	CHECK_STREQ(kp.kp_ocomm, "kinfo");
	// Zero-filled: no bytes of the fill pattern survive in the spare room.
	static const char zero[136];
	CHECK(memcmp(kp.kp_zero9, zero, sizeof(kp.kp_zero9)) == 0);
	CHECK(memcmp(kp.kp_zero7, zero, sizeof(kp.kp_zero7)) == 0);
	// One thread: the per-thread form gives the same single record.
	struct kinfo_proc td[2];
	// Room for two records, so that an unwanted second one would show in the length.
	size_t len = sizeof(td);
	int arg = getpid();
	CHECK_OK(kproc("pid_td", &arg, 1, td, &len));
	CHECK_EQ(len, KP);
	CHECK_EQ(td[0].kp_tid, kp.kp_tid);
}

// A child in a group of its own, waiting to be looked at.
static pid_t spawn(int own_session)
{
	int p[2];
	if (pipe(p) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		if (own_session)
			setsid();
		else
			setpgid(0, 0);
		close(p[0]);
		// Written only after the group or session has changed, so once spawn returns the caller
		// can rely on the new ids.
		write(p[1], "x", 1);
		for (;;)
			pause();
	}
	// The parent must drop its own write end first: if the child died before writing, read would
	// otherwise block forever instead of seeing end of file.
	close(p[1]);
	char c;
	if (pid < 0 || read(p[0], &c, 1) != 1)
		pid = -1;
	close(p[0]);
	return pid;
}

static void reap(pid_t pid)
{
	// SIGKILL can be neither caught nor blocked, so the wait that follows ends even though the
	// child loops in pause().
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

static void case_child_selectors(void)
{
	pid_t pid = spawn(0);
	T_REQUIRE(pid > 0);
	struct kinfo_proc kp;
	// It may still be on its way into pause().
	for (int i = 0; i < 200; i++) {
		// Up to 200 looks, 10 ms apart, give the child about two seconds to fall asleep; the last
		// record read is the one checked below.
		CHECK_EQ(kone(pid, &kp), 0);
		if (kp.kp_stat == SSLEEP)
			break;
		struct timespec ts = {0, 10000000};
		nanosleep(&ts, NULL);
	}
	CHECK_EQ(kp.kp_pid, pid);
	CHECK_EQ(kp.kp_ppid, getpid());
	CHECK_EQ(kp.kp_pgid, pid);
	CHECK_EQ(kp.kp_sid, getsid(0));
	CHECK_EQ(kp.kp_stat, SSLEEP);
	CHECK_STREQ(kp.kp_comm, "kinfo");
	int n = 0;
	// The child made itself the leader of a new group, so its pid is also the group id and the
	// list holds it alone.
	struct kinfo_proc *l = klist("pgrp", pid, 1, &n);
	T_REQUIRE(l != NULL);
	CHECK_EQ(n, 1);
	CHECK(find(l, n, pid) != NULL);
	free(l);
	// Selectors that take in both, and the ones that leave one out.
	static const struct {
		const char *node;
		int self, child;
	} rows[] = {{"sid", 1, 1}, {"uid", 1, 1}, {"ruid", 1, 1}, {"proc", 1, 1},
		    {"all", 1, 1}, {"pgrp", 1, 0}, {"rgid", 1, 1}, {"gid", 1, 1}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		const char *node = rows[i].node;
		// The argument is always this program's own id. For "pgrp" that is the group the child has
		// left, hence its 0 in the table. "proc" and "all" fall through to the last branch, but
		// narg 0 keeps that value unused.
		int arg = !strcmp(node, "sid")    ? getsid(0)
			  : !strcmp(node, "uid")  ? (int)geteuid()
			  : !strcmp(node, "ruid") ? (int)getuid()
			  : !strcmp(node, "pgrp") ? getpgrp()
						  : (int)getgid();
		int narg = !strcmp(node, "proc") || !strcmp(node, "all") ? 0 : 1;
		l = klist(node, arg, narg, &n);
		CHECKF(l != NULL, "kern.proc.%s: %s", node, strerror(errno));
		if (l == NULL)
			continue;
		CHECKF((find(l, n, getpid()) != NULL) == rows[i].self, "%s: self", node);
		CHECKF((find(l, n, pid) != NULL) == rows[i].child, "%s: child", node);
		for (int j = 0; j < n; j++)
			CHECKF(l[j].kp_structsize == KP, "%s: record %d", node, j);
		free(l);
	}
	// Another user's id selects neither.
	l = klist("uid", 4321, 1, &n);
	// No match is an empty list, not an error: the pointer is valid and the count is 0.
	CHECK(l != NULL && n == 0);
	free(l);
	reap(pid);
}

static void case_tty(void)
{
	struct kinfo_proc kp;
	T_REQUIRE(kone(getpid(), &kp) == 0);
	pid_t pid = spawn(1);
	T_REQUIRE(pid > 0);
	struct kinfo_proc kc;
	CHECK_EQ(kone(pid, &kc), 0);
	// A new session has no terminal, and leads itself.
	CHECK_EQ(kc.kp_sid, pid);
	CHECK_EQ(kc.kp_tdev, KI_NODEV);
	CHECK(kc.kp_kiflag & KI_SLEADER);
	CHECK(!(kc.kp_kiflag & KI_CTTY));
	int n = -1;
	// Selects by this program's own terminal, which it may not have. The child must be missing
	// either way, while the program itself is listed only if it has one.
	struct kinfo_proc *l = klist("tty", (int)kp.kp_tdev, 1, &n);
	T_REQUIRE(l != NULL);
	CHECK(find(l, n, pid) == NULL);
	CHECK_EQ(find(l, n, getpid()) != NULL, kp.kp_tdev != KI_NODEV);
	free(l);
	reap(pid);
}

static void case_errors(void)
{
	struct kinfo_proc kp[2];
	// sysctl reads the length as the buffer's size and may write it back, so it is set again
	// before each call.
	size_t len = sizeof(kp);
	// The second element serves only as a surplus argument; narg decides how many of the two are
	// passed.
	int arg[2] = {getpid(), 1};
	CHECK_ERR(kproc("pid", arg, 2, kp, &len), EINVAL);
	len = sizeof(kp);
	CHECK_ERR(kproc("pid", arg, 0, kp, &len), EINVAL);
	len = sizeof(kp);
	CHECK_ERR(kproc("all", arg, 1, kp, &len), EINVAL);
	len = sizeof(kp);
	CHECK_ERR(kproc("uid", arg, 0, kp, &len), EINVAL);
	len = sizeof(kp);
	// Relies on no process having pid 99999.
	arg[0] = 99999;
	CHECK_ERR(kproc("pid", arg, 1, kp, &len), ESRCH);
	// A buffer too small for one record: the record does not fit.
	len = KP - 1;
	arg[0] = getpid();
	CHECK_ERR(kproc("pid", arg, 1, kp, &len), ENOMEM);
	// The size query reserves room for five more records.
	len = 0;
	CHECK_OK(kproc("proc", NULL, 0, NULL, &len));
	// At least this process exists, so one record and the five spare ones make six.
	CHECK(len >= 6 * KP && len % KP == 0);
}

static void case_zombie(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(3);
	T_REQUIRE(pid > 0);
	// Wait for the exit without reaping it.
	const struct kinfo_proc *z = NULL;
	struct kinfo_proc *l = NULL;
	for (int i = 0; i < 200 && z == NULL; i++) {
		int n = 0;
		// z points into l, so the list of the last round must live until the checks after the
		// loop. Only a list whose z was rejected is freed here, and the first round frees NULL.
		free(l);
		l = klist("proc", 0, 0, &n);
		z = l != NULL ? find(l, n, pid) : NULL;
		// The child is listed but has not finished exiting, so this round counts as a miss.
		if (z != NULL && z->kp_stat != SZOMB)
			z = NULL;
		if (z == NULL) {
			struct timespec ts = {0, 10000000};
			nanosleep(&ts, NULL);
		}
	}
	CHECK(z != NULL);
	if (z != NULL) {
		// A zombie has given up its address space, but its record still names its parent.
		CHECK_EQ(z->kp_size, 0);
		CHECK_EQ(z->kp_ppid, getpid());
	}
	free(l);
	// Looking at the table has not reaped the child, so its pid is still there to be waited for.
	CHECK_EQ(waitpid(pid, NULL, 0), pid);
}

// Reads, writes or both, like sysctl itself: a null old skips the read, and a null new with length
// 0 skips the write.
static int kargs(pid_t pid, void *old, size_t *oldlen, const void *new, size_t newlen)
{
	int mib[CTL_MAXNAME];
	size_t n = CTL_MAXNAME;
	if (sysctlnametomib("kern.proc.args", mib, &n) != 0)
		return -1;
	mib[n++] = pid;
	return sysctl(mib, (u_int)n, old, oldlen, new, newlen);
}

static void case_args(void)
{
	char buf[300];
	size_t len = sizeof(buf);
	// What exec left: the program's own argument strings.
	CHECK_OK(kargs(getpid(), buf, &len, NULL, 0));
	CHECK(len > 0 && strstr(buf, "kinfo") != NULL);
	// sizeof counts the inner NUL and the final one: 7 + 1 + 6 + 1 = 15 bytes, all of which must
	// come back.
	static const char text[] = "renamed\0--flag";
	CHECK_OK(kargs(getpid(), NULL, NULL, text, sizeof(text)));
	len = sizeof(buf);
	CHECK_OK(kargs(getpid(), buf, &len, NULL, 0));
	CHECK_EQ(len, sizeof(text));
	CHECK(memcmp(buf, text, sizeof(text)) == 0);
	// The size limit counts the cache's 12-byte header.
	memset(buf, 'a', sizeof(buf));
	// 245 + 12 = 257 is one over the limit of 256, while 244 + 12 = 256 just fits.
	CHECK_ERR(kargs(getpid(), NULL, NULL, buf, 245), ENOMEM);
	CHECK_OK(kargs(getpid(), NULL, NULL, buf, 244));
	len = sizeof(buf);
	CHECK_OK(kargs(getpid(), buf, &len, NULL, 0));
	CHECK_EQ(len, 244);
	// Another process's text is read, never written.
	pid_t pid = spawn(0);
	T_REQUIRE(pid > 0);
	len = sizeof(buf);
	CHECK_OK(kargs(pid, buf, &len, NULL, 0));
	CHECK_ERR(kargs(pid, NULL, NULL, text, sizeof(text)), EPERM);
	reap(pid);
	CHECK_ERR(kargs(99999, buf, &len, NULL, 0), ESRCH);
}

// Exec keeps the new program's argument strings only while they and the
// cache's 12-byte header fit kern.ps_arg_cache_limit (256).
static void case_exec_args(void)
{
	static const size_t totals[] = {244, 245};
	for (int i = 0; i < T_COUNT(totals); i++) {
		// "procsleep\0" and one padding string, NULs included.
		static char pad[300];
		// For 244 bytes: "procsleep" with its NUL takes 10 and the padding's NUL 1, which leaves
		// 233 letters. For 245 it is 234.
		size_t padlen = totals[i] - sizeof("procsleep") - 1;
		memset(pad, 'p', padlen);
		pad[padlen] = 0;
		int in[2];
		T_REQUIRE(pipe(in) == 0);
		pid_t pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			// If the child kept this write end, its input would never end when the parent closes
			// the other copy, and the final wait would hang.
			close(in[1]);
			char *argv[] = {"procsleep", pad, NULL};
			execve("/bin/procsleep", argv, NULL);
			_exit(99);
		}
		T_REQUIRE(pid > 0);
		close(in[0]);
		struct kinfo_proc kp;
		// Until exec is done the child still goes by the name of this program, and its argument
		// text would not be the one under test.
		while (kone(pid, &kp) == 0 && strcmp(kp.kp_comm, "procsleep") != 0) {
			struct timespec ts = {0, 10000000};
			nanosleep(&ts, NULL);
		}
		CHECK_STREQ(kp.kp_comm, "procsleep");
		char buf[300];
		size_t len = sizeof(buf);
		CHECK_OK(kargs(pid, buf, &len, NULL, 0));
		if (i == 0) {
			CHECKF(len == totals[i], "%zu bytes: %zu cached", totals[i], len);
			// The second string starts at offset 10, right behind "procsleep" and its NUL.
			CHECK(len == totals[i] && memcmp(buf, "procsleep", 10) == 0 &&
			      strcmp(buf + 10, pad) == 0);
		} else {
			// One byte over the limit, the read still succeeds but gives nothing at all, rather
			// than a shortened text.
			CHECKF(len == 0, "%zu bytes: %zu cached", totals[i], len);
		}
		close(in[1]);
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
}

static void case_path_and_abi(void)
{
	char buf[256] = {0};
	size_t len = sizeof(buf);
	// For this node, -1 stands for the calling process.
	int arg = -1;
	CHECK_OK(kproc("pathname", &arg, 1, buf, &len));
	CHECK_STREQ(buf, "/bin/t/kinfo");
	CHECK_EQ(len, strlen("/bin/t/kinfo") + 1);
	len = sizeof(buf);
	arg = getpid();
	memset(buf, 0, sizeof(buf));
	CHECK_OK(kproc("sv_name", &arg, 1, buf, &len));
	// The length counts the NUL, so more than 1 means the name is not empty.
	CHECK(len > 1 && len == strlen(buf) + 1);
	struct kinfo_proc kp;
	T_REQUIRE(kone(getpid(), &kp) == 0);
	// The process record must carry the same name as the separate node.
	CHECK_STREQ(kp.kp_emul, buf);
}

static const struct t_case cases[] = {
	{"layout", case_layout},
	{"self", case_self},
	{"child_selectors", case_child_selectors},
	{"tty", case_tty},
	{"errors", case_errors},
	{"zombie", case_zombie},
	{"args", case_args},
	{"exec_args", case_exec_args},
	{"path_and_abi", case_path_and_abi},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
