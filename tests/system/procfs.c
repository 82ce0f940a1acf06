// procfs mounted on /proc: the listings and lookups, status, rlimit, map,
// cmdline, file and modes against what the system calls report; a
// debugger that drives a child only through ctl, regs, mem and the
// stop-event ioctls; vnodes of an exited process; refusals for other
// users; and the unmount.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

#define PIOCBIS 0x80007001UL
#define PIOCBIC 0x80007002UL
#define PIOCSFL 0x80007003UL
#define PIOCWAIT 0x40147004UL
#define PIOCCONT 0x80007005UL
#define PIOCSTATUS 0x40147006UL
#define PIOCGFL 0x40047007UL
// The older numbers of the same commands.
#define PIOCBIS_OLD 0x20007001UL
#define PIOCBIC_OLD 0x20007002UL
#define PIOCSFL_OLD 0x20007003UL
#define PIOCCONT_OLD 0x20007005UL
#define S_SIG 0x2
#define S_CORE 0x10
#define S_EXIT 0x20
#define S_EXEC 0x1
#ifndef RLIM_INFINITY
#define RLIM_INFINITY ((int64_t)0x7fffffffffffffffLL)
#endif

struct pstatus {
	unsigned state, flags, events, why, val;
};
_Static_assert(sizeof(struct pstatus) == 20, "procfs_status layout");

static char *saved_argv[8];
static int saved_argc;
static volatile int target_word = 0x11223344;
static volatile int flag;
static char big[131072 + 64];

static void nap(void)
{
	struct timespec ts = {0, 5000000};
	nanosleep(&ts, 0);
}

static int mount_at(const char *path)
{
	const char *kv[] = {"fstype", "procfs", "fspath", path, "from", "procfs"};
	struct iovec iov[6];
	for (int i = 0; i < 6; i++) {
		iov[i].iov_base = (void *)kv[i];
		iov[i].iov_len = strlen(kv[i]) + 1;
	}
	return nmount(iov, 6, 0);
}

// /proc mounted (a case alone may run first).
static void need_proc(void)
{
	char b[16];
	if (readlink("/proc/curproc", b, sizeof(b)) > 0)
		return;
	T_REQUIRE(mount_at("/proc") == 0);
}

// The whole file, NUL-terminated; its length or -1.
static int slurp(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = (int)read(fd, buf, (size_t)size - 1);
	int e = errno;
	close(fd);
	errno = e;
	if (n >= 0)
		buf[n] = 0;
	return n;
}

// Writes the text to a /proc file: 0 or the errno.
static int put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int e = n < 0 ? errno : 0;
	close(fd);
	return e;
}

static void ppath(char *buf, size_t n, pid_t pid, const char *file)
{
	snprintf(buf, n, "/proc/%d/%s", (int)pid, file);
}

static int ctl(pid_t pid, const char *text)
{
	char p[64];
	ppath(p, sizeof(p), pid, "ctl");
	return put(p, text);
}

static int exit_of(pid_t pid)
{
	int st;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	return WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : 2000;
}

// A child that spins until flag changes (through its memory) and exits
// with it.
static pid_t spinner(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		while (flag == 0)
			;
		_exit(flag);
	}
	return pid;
}

// A child running the sleeper program as path (argv as given) until its
// standard input (the returned descriptor) is closed.
static pid_t sleeper(const char *path, char *const argv[], int *in, uid_t uid)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[0], 0);
		close(fds[1]);
		if (uid != 0 && setuid(uid) != 0)
			_exit(90);
		execv(path, argv);
		_exit(91);
	}
	close(fds[0]);
	*in = fds[1];
	return pid;
}

// Waits (bounded) until the process's status line starts with comm.
static int wait_comm(pid_t pid, const char *comm)
{
	char p[64], line[512];
	ppath(p, sizeof(p), pid, "status");
	for (int i = 0; i < 2000; i++) {
		if (slurp(p, line, sizeof(line)) > 0 && strncmp(line, comm, strlen(comm)) == 0 &&
		    line[strlen(comm)] == ' ')
			return 0;
		nap();
	}
	return -1;
}

struct ent {
	char name[32];
	unsigned fileno, type, reclen;
};

// The listing of a directory, in the order it comes.
static int list(const char *dir, struct ent *out, int max)
{
	int fd = open(dir, O_RDONLY);
	if (fd < 0)
		return -1;
	static char buf[8192];
	long base;
	int n = 0, got;
	while ((got = getdirentries(fd, buf, sizeof(buf), &base)) > 0) {
		for (int off = 0; off < got && n < max;) {
			struct dirent *d = (struct dirent *)(buf + off);
			snprintf(out[n].name, sizeof(out[n].name), "%.*s", d->d_namlen, d->d_name);
			out[n].fileno = d->d_fileno;
			out[n].type = d->d_type;
			out[n].reclen = d->d_reclen;
			n++;
			off += d->d_reclen ? d->d_reclen : 32;
		}
	}
	close(fd);
	return n;
}

static int all_digits(const char *s)
{
	if (*s == 0)
		return 0;
	for (; *s; s++)
		if (*s < '0' || *s > '9')
			return 0;
	return 1;
}

static void case_listing(void)
{
	need_proc();
	static struct ent e[512];
	int n = list("/proc", e, 512);
	T_REQUIRE(n >= 5);
	CHECK_STREQ(e[n - 1].name, ".");
	CHECK_STREQ(e[n - 2].name, "..");
	CHECK_STREQ(e[n - 3].name, "curproc");
	CHECK_EQ(e[n - 3].type, DT_LNK);
	int self = -1, init = -1;
	for (int i = 0; i < n - 3; i++) {
		CHECKF(all_digits(e[i].name), "entry %d is %s", i, e[i].name);
		CHECK_EQ(e[i].type, DT_DIR);
		CHECK_EQ(e[i].reclen, 32);
		CHECK_EQ((int)(e[i].fileno % 100000), atoi(e[i].name));
		if (atoi(e[i].name) == getpid())
			self = i;
		if (atoi(e[i].name) == 1)
			init = i;
	}
	T_REQUIRE(self >= 0 && init >= 0);
	CHECKF(self < init, "newest first: self at %d, init at %d", self, init);

	static const char *const order[] = {"file", "status", "rlimit", "regs", "notepg",
					    "note", "mem", "map", "fpregs", "etype",
					    "dbregs", "ctl", "cmdline", "..", "."};
	n = list("/proc/curproc/", e, 512);
	CHECK_EQ(n, 15);
	for (int i = 0; i < 15 && i < n; i++)
		CHECKF(strcmp(e[i].name, order[i]) == 0, "entry %d: %s, not %s", i, e[i].name,
		       order[i]);
	// Numbers inside a process directory: node * 100000 + pid.
	for (int i = 0; i < n - 2; i++)
		CHECK_EQ((int)(e[i].fileno % 100000), getpid());

	// Offsets are whole records; a count under one record is refused.
	int fd = open("/proc/curproc", O_RDONLY);
	T_REQUIRE(fd >= 0);
	char buf[64];
	long base;
	CHECK_ERR(getdirentries(fd, buf, 31, &base), EINVAL);
	CHECK_EQ(lseek(fd, 32, SEEK_SET), 32);
	CHECK_EQ(getdirentries(fd, buf, 32, &base), 32);
	CHECK_EQ(strncmp(((struct dirent *)buf)->d_name, "status", 6), 0);
	close(fd);
}

static void case_lookup(void)
{
	need_proc();
	char p[128];
	struct stat sb;
	struct {
		const char *fmt;
		int err;
	} rows[] = {
	    {"/proc/%d", 0},
	    {"/proc/0%d/status", 0},
	    {"/proc/00%d", 0},
	    {"/proc/%dx", ENOENT},
	    {"/proc/x%d", ENOENT},
	    {"/proc/100000", ENOENT},
	    {"/proc/%d/abcdefghijklmnopqrstuvwx", ENOENT},
	    {"/proc/abcdefghijklmnopqrstuvwx", ENOENT},
	    {"/proc/pid", ENOENT},
	    {"/proc/%d/nosuchfile", ENOENT},
	    {"/proc/99999", ENOENT},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		snprintf(p, sizeof(p), rows[i].fmt, getpid());
		int r = stat(p, &sb);
		CHECKF(rows[i].err == 0 ? r == 0 : r == -1 && errno == rows[i].err,
		       "%s: %d errno %d", p, r, errno);
	}
	char link[32], want[32];
	int n = (int)readlink("/proc/curproc", link, sizeof(link) - 1);
	T_REQUIRE(n > 0);
	link[n] = 0;
	snprintf(want, sizeof(want), "%d", getpid());
	CHECK_STREQ(link, want);
	// The name space is fixed.
	CHECK_ERR(mkdir("/proc/curproc/x", 0755), ENOENT);
	CHECK_ERR(open("/proc/newfile", O_CREAT | O_WRONLY, 0644), ENOENT);
	CHECK_ERR(unlink("/proc/curproc/status"), EOPNOTSUPP);
	CHECK_ERR(chmod("/proc/curproc/status", 0644), EOPNOTSUPP);
}

// Splits a status line at blanks.
static int fields(char *line, char **f, int max)
{
	int n = 0;
	for (char *s = line; *s != 0 && n < max;) {
		while (*s == ' ' || *s == '\n')
			*s++ = 0;
		if (*s == 0)
			break;
		f[n++] = s;
		while (*s != 0 && *s != ' ' && *s != '\n')
			s++;
	}
	return n;
}

static void case_status(void)
{
	need_proc();
	char line[512];
	T_REQUIRE(slurp("/proc/curproc/status", line, sizeof(line)) > 0);
	CHECK(line[strlen(line) - 1] == '\n');
	char *f[32];
	int n = fields(line, f, 32);
	T_REQUIRE(n >= 14);
	CHECK_STREQ(f[0], "procfs");
	CHECK_EQ(atoi(f[1]), getpid());
	CHECK_EQ(atoi(f[2]), getppid());
	CHECK_EQ(atoi(f[3]), getpgid(0));
	CHECK_EQ(atoi(f[4]), getsid(0));
	// f[5] terminal, f[6] flags, f[7..9] times.
	CHECK(strcmp(f[6], "noflags") == 0 || strstr(f[6], "ctty") || strstr(f[6], "sldr"));
	CHECK(strchr(f[7], ',') != NULL && atoi(f[7]) > 0);
	CHECK_STREQ(f[10], "nochan");
	CHECK_EQ(atoi(f[11]), (int)geteuid());
	CHECK_EQ(atoi(f[12]), (int)getuid());
	// The real group, then the groups with the effective one first.
	char *groups = f[13];
	CHECK_EQ(atoi(groups), (int)getgid());
	char *comma = strchr(groups, ',');
	T_REQUIRE(comma != NULL);
	CHECK_EQ(atoi(comma + 1), (int)getegid());
	CHECK_STREQ(f[14], "-");

	// A command name with a space, and a sleeping process's wait message.
	int in;
	char *argv[] = {"p s", NULL};
	pid_t pid = sleeper("/bin/p s", argv, &in, 0);
	T_REQUIRE(pid > 0);
	CHECK_EQ(wait_comm(pid, "p\\040s"), 0);
	char p[64];
	ppath(p, sizeof(p), pid, "status");
	// Until it sleeps in its read.
	for (int i = 0; i < 2000; i++) {
		T_REQUIRE(slurp(p, line, sizeof(line)) > 0);
		n = fields(line, f, 32);
		T_REQUIRE(n >= 14);
		if (strcmp(f[10], "nochan") != 0)
			break;
		nap();
	}
	CHECK_EQ(atoi(f[1]), pid);
	CHECK_EQ(atoi(f[2]), getpid());
	CHECK(strcmp(f[10], "nochan") != 0);
	close(in);
	CHECK_EQ(exit_of(pid), 0);

	// A backslash in the name is written as its code too, so that the
	// name reads back without ambiguity.
	char *bargv[] = {"p\\s", NULL};
	pid = sleeper("/bin/p\\s", bargv, &in, 0);
	T_REQUIRE(pid > 0);
	CHECK_EQ(wait_comm(pid, "p\\134s"), 0);
	close(in);
	CHECK_EQ(exit_of(pid), 0);
}

static void case_rlimit(void)
{
	need_proc();
	static const char *const names[] = {"cpu", "fsize", "data", "stack", "core",
					    "rss", "memlock", "nproc", "nofile", "sbsize",
					    "vmem", "tarno_rq", "tarno_sq"};
	struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
	T_REQUIRE(setrlimit(RLIMIT_CORE, &rl) == 0);
	rl.rlim_cur = 12345;
	rl.rlim_max = 67890;
	T_REQUIRE(setrlimit(RLIMIT_FSIZE, &rl) == 0);
	char text[2048];
	T_REQUIRE(slurp("/proc/curproc/rlimit", text, sizeof(text)) > 0);
	char *save = text;
	for (int i = 0; i < 13; i++) {
		char *line = save;
		char *nl = strchr(line, '\n');
		T_REQUIRE(nl != NULL);
		*nl = 0;
		save = nl + 1;
		char want[128];
		if (i <= RLIMIT_NOFILE) {
			struct rlimit r;
			T_REQUIRE(getrlimit(i, &r) == 0);
			char cur[32], max[32];
			if (r.rlim_cur == RLIM_INFINITY)
				snprintf(cur, sizeof(cur), "-1");
			else
				snprintf(cur, sizeof(cur), "%llu", (unsigned long long)r.rlim_cur);
			if (r.rlim_max == RLIM_INFINITY)
				snprintf(max, sizeof(max), "-1");
			else
				snprintf(max, sizeof(max), "%llu", (unsigned long long)r.rlim_max);
			snprintf(want, sizeof(want), "%s %s %s", names[i], cur, max);
			CHECKF(strcmp(line, want) == 0, "line %d: \"%s\", not \"%s\"", i, line, want);
		} else {
			CHECKF(strncmp(line, names[i], strlen(names[i])) == 0 &&
				   line[strlen(names[i])] == ' ',
			       "line %d: %s", i, line);
		}
	}
	CHECK_EQ(*save, 0);
	T_REQUIRE(slurp("/proc/curproc/rlimit", text, sizeof(text)) > 0);
	CHECK(strstr(text, "core -1 -1\n") != NULL);
	CHECK(strstr(text, "fsize 12345 67890\n") != NULL);
}

static void case_map(void)
{
	need_proc();
	int fd = open("/bin/procsleep", O_RDONLY);
	T_REQUIRE(fd >= 0);
	void *a = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
	T_REQUIRE(a != MAP_FAILED);
	char *anon = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
	T_REQUIRE(anon != MAP_FAILED);
	anon[0] = 1;
	int mfd = open("/proc/curproc/map", O_RDONLY);
	T_REQUIRE(mfd >= 0);
	int n = (int)read(mfd, big, 65536);
	T_REQUIRE(n > 0);
	big[n] = 0;
	char want[64];
	snprintf(want, sizeof(want), "0x%lx 0x%lx ", (unsigned long)a, (unsigned long)a + 4096);
	char *line = strstr(big, want);
	T_REQUIRE(line != NULL);
	char *end = strchr(line, '\n');
	T_REQUIRE(end != NULL);
	*end = 0;
	CHECKF(strstr(line, " r-") != NULL, "%s", line);
	CHECKF(strstr(line, " vnode /bin/procsleep") != NULL, "%s", line);
	*end = '\n';
	snprintf(want, sizeof(want), "0x%lx 0x%lx ", (unsigned long)anon,
		 (unsigned long)anon + 8192);
	line = strstr(big, want);
	T_REQUIRE(line != NULL);
	end = strchr(line, '\n');
	*end = 0;
	// One of its two pages is in.
	CHECKF(strncmp(line + strlen(want), "1 ", 2) == 0, "%s", line);
	CHECKF(strstr(line, " rw") != NULL, "%s", line);
	CHECKF(strstr(line, " default -") != NULL || strstr(line, " swap -") != NULL, "%s",
	       line);
	// Only offset 0 has lines; a line must fit; the framework's limit.
	CHECK_EQ(pread(mfd, big, 4096, 10), 0);
	CHECK_ERR(pread(mfd, big, 16, 0), EFBIG);
	close(mfd);
	mfd = open("/proc/curproc/status", O_RDONLY);
	CHECK_ERR(read(mfd, big, 131073), EIO);
	CHECK(read(mfd, big, 131072) > 0);
	// Past the end of a generated file: nothing.
	CHECK_EQ(pread(mfd, big, 64, 4000), 0);
	close(mfd);
	munmap(a, 4096);
	close(fd);
}

static void case_cmdline(void)
{
	need_proc();
	char text[512];
	int n = slurp("/proc/curproc/cmdline", text, sizeof(text));
	T_REQUIRE(n > 0);
	int at = 0;
	for (int i = 0; saved_argv[i] != NULL; i++) {
		CHECKF(strcmp(text + at, saved_argv[i]) == 0, "arg %d: %s", i, text + at);
		at += (int)strlen(saved_argv[i]) + 1;
	}
	CHECK_EQ(n, at);

	int in;
	char *argv[] = {"procsleep", "a", "bc d", NULL};
	pid_t pid = sleeper("/bin/procsleep", argv, &in, 0);
	T_REQUIRE(pid > 0);
	T_REQUIRE(wait_comm(pid, "procsleep") == 0);
	char p[64];
	ppath(p, sizeof(p), pid, "cmdline");
	n = slurp(p, text, sizeof(text));
	CHECK_EQ(n, 17);
	CHECK(memcmp(text, "procsleep\0a\0bc d\0", 17) == 0);
	ppath(p, sizeof(p), pid, "etype");
	CHECK(slurp(p, text, sizeof(text)) > 1 && text[strlen(text) - 1] == '\n');
	CHECK(slurp(p, text, sizeof(text)) > 0 && strcmp(text, "Not Available\n") != 0);
	close(in);
	CHECK_EQ(exit_of(pid), 0);
}

// Arguments too long for the kernel's cache: the own command line comes
// from the argument strings in user memory. The case runs this program
// again with such an argument, and that run reads its own.
static void case_longargs(void)
{
	need_proc();
	static char arg[600];
	if (saved_argc == 3) {
		char *text = big;
		int n = slurp("/proc/curproc/cmdline", text, 4096);
		int at = 0;
		for (int i = 0; i < 3; i++) {
			CHECKF(strcmp(text + at, saved_argv[i]) == 0, "arg %d", i);
			at += (int)strlen(saved_argv[i]) + 1;
		}
		CHECK_EQ(n, at);
		CHECK_EQ((int)strlen(saved_argv[2]), 599);
		return;
	}
	memset(arg, 'q', sizeof(arg) - 1);
	int out[2];
	T_REQUIRE(pipe(out) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		char *argv[] = {"/bin/t/procfs", "longargs", arg, NULL};
		execv(argv[0], argv);
		_exit(91);
	}
	close(out[1]);
	char line[256];
	int n, got = 0;
	while ((n = (int)read(out[0], line + got, sizeof(line) - 1 - (size_t)got)) > 0)
		got += n;
	line[got] = 0;
	close(out[0]);
	CHECKF(exit_of(pid) == 0, "the run with a long argument: %s", line);
	CHECKF(strstr(line, "ok procfs.longargs") != NULL, "%s", line);
}

static void case_modes(void)
{
	need_proc();
	// Mode, and the mode of a set-id process's file.
	struct {
		const char *file;
		int mode, setid;
	} rows[] = {
	    {"ctl", 0200, 0},       {"note", 0200, 0},     {"notepg", 0200, 0},
	    {"mem", 0600, 0},       {"regs", 0600, 0},     {"fpregs", 0600, 0},
	    {"dbregs", 0600, 0},    {"status", 0444, 0444}, {"cmdline", 0444, 0444},
	    {"rlimit", 0444, 0444}, {"map", 0444, 0444},   {"etype", 0444, 0444},
	};
	struct stat sb;
	char p[64];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		ppath(p, sizeof(p), getpid(), rows[i].file);
		T_REQUIRE(stat(p, &sb) == 0);
		CHECKF((sb.st_mode & 07777) == rows[i].mode, "%s: %o", p, sb.st_mode & 07777);
		CHECK(S_ISREG(sb.st_mode));
	}
	CHECK_OK(stat("/proc/curproc/", &sb));
	CHECK_EQ(sb.st_mode & 07777, 0555);
	CHECK(S_ISDIR(sb.st_mode));
	CHECK_OK(lstat("/proc/curproc/file", &sb));
	CHECK(S_ISLNK(sb.st_mode));

	// A set-id process: the files with the procfs modes have mode 0.
	int in;
	char *argv[] = {"suidsleep", NULL};
	pid_t pid = sleeper("/bin/suidsleep", argv, &in, 1001);
	T_REQUIRE(pid > 0);
	T_REQUIRE(wait_comm(pid, "suidsleep") == 0);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		ppath(p, sizeof(p), pid, rows[i].file);
		T_REQUIRE(stat(p, &sb) == 0);
		CHECKF((sb.st_mode & 07777) == rows[i].setid, "%s: %o", p, sb.st_mode & 07777);
	}
	ppath(p, sizeof(p), pid, "");
	CHECK_OK(stat(p, &sb));
	CHECK_EQ(sb.st_mode & 07777, 0555);
	close(in);
	CHECK_EQ(exit_of(pid), 0);

	// "file" and "map" are not there for a system process.
	CHECK_OK(stat("/proc/0/status", &sb));
	CHECK_ERR(stat("/proc/0/map", &sb), ENOENT);
	CHECK_ERR(lstat("/proc/0/file", &sb), ENOENT);
	CHECK_ERR(stat("/proc/0/mem", &sb), ENOENT);
}

static void case_file(void)
{
	need_proc();
	char link[256];
	int n = (int)readlink("/proc/curproc/file", link, sizeof(link) - 1);
	T_REQUIRE(n > 0);
	link[n] = 0;
	CHECK_STREQ(link, "/bin/t/procfs");
	int in;
	char *argv[] = {"procsleep", NULL};
	pid_t pid = sleeper("/bin/procsleep", argv, &in, 0);
	T_REQUIRE(pid > 0 && wait_comm(pid, "procsleep") == 0);
	char p[64];
	ppath(p, sizeof(p), pid, "file");
	n = (int)readlink(p, link, sizeof(link) - 1);
	T_REQUIRE(n > 0);
	link[n] = 0;
	CHECK_STREQ(link, "/bin/procsleep");
	close(in);
	CHECK_EQ(exit_of(pid), 0);
	// Links only: readlink of a file is refused, reading a link too.
	CHECK_ERR(readlink("/proc/curproc/status", link, sizeof(link)), EINVAL);
}

static int rd_regs(pid_t pid, struct reg *r)
{
	char p[64];
	ppath(p, sizeof(p), pid, "regs");
	int fd = open(p, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = (int)read(fd, r, sizeof(*r));
	close(fd);
	return n;
}

static void case_debugger(void)
{
	need_proc();
	pid_t pid = spinner();
	T_REQUIRE(pid > 0);
	char p[64];

	// A running child: register writes wait for a stop, debug ones do not.
	struct reg r1, r2;
	ppath(p, sizeof(p), pid, "regs");
	int fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(read(fd, &r1, sizeof(r1)), 76);
	CHECK_ERR(write(fd, &r1, sizeof(r1)), EBUSY);
	close(fd);
	struct dbreg db;
	ppath(p, sizeof(p), pid, "dbregs");
	fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(read(fd, &db, sizeof(db)), 32);
	CHECK_EQ(write(fd, &db, sizeof(db)), 32);
	close(fd);
	// step and run need a traced, stopped child.
	CHECK_EQ(ctl(pid, "step"), EBUSY);
	CHECK_EQ(ctl(pid, "run"), EBUSY);
	CHECK_EQ(ctl(pid, "nonsense"), EOPNOTSUPP);
	CHECK_EQ(ctl(pid, "detach"), 0); // not traced: nothing to do
	// Notes are not delivered through procfs; ctl is write-only.
	ppath(p, sizeof(p), pid, "note");
	CHECK_EQ(put(p, "hup"), EOPNOTSUPP);
	ppath(p, sizeof(p), pid, "ctl");
	int rfd = open(p, O_RDONLY);
	CHECK(rfd >= 0); // the super-user passes the mode
	CHECK_ERR(read(rfd, p, 4), EBADF);
	close(rfd);

	CHECK_EQ(ctl(pid, "attach\n"), 0);
	CHECK_EQ(ctl(pid, "attach"), EBUSY);
	CHECK_EQ(ctl(pid, "wait"), 0);
	CHECK_EQ(ctl(getpid(), "attach"), EINVAL);

	// Registers: 76 bytes, every read from the start.
	ppath(p, sizeof(p), pid, "regs");
	fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(read(fd, &r1, sizeof(r1)), 76);
	CHECK_EQ(read(fd, &r2, sizeof(r2)), 76);
	CHECK(memcmp(&r1, &r2, sizeof(r1)) == 0);
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), 0);
	CHECK_EQ(write(fd, &r1, sizeof(r1)), 76);
	close(fd);

	// Memory at a known address, read and written.
	ppath(p, sizeof(p), pid, "mem");
	int mfd = open(p, O_RDWR);
	T_REQUIRE(mfd >= 0);
	int v = 0;
	CHECK_EQ(pread(mfd, &v, 4, (off_t)(unsigned long)&target_word), 4);
	CHECK_EQ(v, 0x11223344);
	v = 0x55667788;
	CHECK_EQ(pwrite(mfd, &v, 4, (off_t)(unsigned long)&target_word), 4);
	v = 0;
	CHECK_EQ(pread(mfd, &v, 4, (off_t)(unsigned long)&target_word), 4);
	CHECK_EQ(v, 0x55667788);
	CHECK_EQ(target_word, 0x11223344); // ours is untouched
	CHECK_EQ(pread(mfd, &v, 0, (off_t)(unsigned long)&target_word), 0);

	// One step moves the program counter and stops it again.
	CHECK_EQ(rd_regs(pid, &r1), 76);
	CHECK_EQ(ctl(pid, "step"), 0);
	CHECK_EQ(ctl(pid, "wait"), 0);
	CHECK_EQ(rd_regs(pid, &r2), 76);
	CHECK(r1.r_eip != r2.r_eip);

	// A signal name to the stopped traced child becomes its signal.
	CHECK_EQ(ctl(pid, "kill"), 0);
	close(mfd);
	CHECK_EQ(exit_of(pid), 1000 + SIGKILL);
}

static void case_detach(void)
{
	need_proc();
	pid_t pid = spinner();
	T_REQUIRE(pid > 0);
	CHECK_EQ(ctl(pid, "attach"), 0);
	CHECK_EQ(ctl(pid, "wait"), 0);
	char p[64];
	ppath(p, sizeof(p), pid, "mem");
	int mfd = open(p, O_RDWR);
	T_REQUIRE(mfd >= 0);
	int v = 7;
	CHECK_EQ(pwrite(mfd, &v, 4, (off_t)(unsigned long)&flag), 4);
	close(mfd);
	CHECK_EQ(ctl(pid, "detach"), 0);
	CHECK_EQ(exit_of(pid), 7);
}

static void on_usr1(int sig)
{
	(void)sig;
	flag = 5;
}

static void case_stopevents(void)
{
	need_proc();
	signal(SIGUSR1, on_usr1);
	pid_t pid = spinner();
	T_REQUIRE(pid > 0);
	char p[64];
	ppath(p, sizeof(p), pid, "mem");
	int fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	struct pstatus st;
	CHECK_OK(ioctl(fd, PIOCSTATUS, &st));
	CHECK_EQ(st.state, 1);
	CHECK_EQ(st.why, 0);
	CHECK_OK(ioctl(fd, PIOCBIS, S_SIG | 0x4));
	CHECK_OK(ioctl(fd, PIOCBIC, 0x4));
	CHECK_OK(ioctl(fd, PIOCSTATUS, &st));
	CHECK_EQ(st.events, S_SIG);
	unsigned fl = 99;
	CHECK_OK(ioctl(fd, PIOCSFL, 1));
	CHECK_OK(ioctl(fd, PIOCGFL, &fl));
	CHECK_EQ(fl, 1);
	CHECK_OK(ioctl(fd, PIOCSFL, 0));
	CHECK_ERR(ioctl(fd, 0x40047099UL, &fl), ENOTTY);
	// Continue when not at an event does nothing.
	CHECK_OK(ioctl(fd, PIOCCONT, 0));

	CHECK_OK(kill(pid, SIGUSR1));
	CHECK_OK(ioctl(fd, PIOCWAIT, &st));
	CHECK_EQ(st.state, 0);
	CHECK_EQ(st.why, S_SIG);
	CHECK_EQ(st.val, SIGUSR1);
	CHECK_EQ(st.events, S_SIG);
	CHECK_ERR(ioctl(fd, PIOCCONT, 200), EINVAL);
	// No more stops (delivery would stop it once more), then go on.
	CHECK_OK(ioctl(fd, PIOCBIC, S_SIG));
	CHECK_OK(ioctl(fd, PIOCCONT, 0));
	CHECK_EQ(exit_of(pid), 5);
	close(fd);

	// The last close of mem lets a stopped process go.
	pid = spinner();
	T_REQUIRE(pid > 0);
	ppath(p, sizeof(p), pid, "mem");
	fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_OK(ioctl(fd, PIOCBIS, S_SIG));
	CHECK_OK(kill(pid, SIGUSR1));
	CHECK_OK(ioctl(fd, PIOCWAIT, &st));
	CHECK_EQ(st.why, S_SIG);
	close(fd);
	CHECK_EQ(exit_of(pid), 5);

	// Unless the debugger asked it to linger: then it stays at the event
	// for the next opener.
	pid = spinner();
	T_REQUIRE(pid > 0);
	ppath(p, sizeof(p), pid, "mem");
	fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_OK(ioctl(fd, PIOCBIS, S_SIG));
	CHECK_OK(ioctl(fd, PIOCSFL, 1));
	CHECK_OK(kill(pid, SIGUSR1));
	CHECK_OK(ioctl(fd, PIOCWAIT, &st));
	close(fd);
	fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_OK(ioctl(fd, PIOCSTATUS, &st));
	CHECK_EQ(st.state, 0);
	CHECK_EQ(st.why, S_SIG);
	CHECK_OK(ioctl(fd, PIOCSFL, 0));
	close(fd);
	CHECK_EQ(exit_of(pid), 5);
}

// Allowing stops across set-id changes (flag 2) takes privilege, lingering
// (flag 1) does not; the older command numbers act as the current ones.
static void case_flag_rights(void)
{
	need_proc();
	// The target ran a program after taking the user's id, so it is no
	// longer marked set-id and its owner may debug it.
	int in;
	char *argv[] = {"procsleep", NULL};
	pid_t sp = sleeper("/bin/procsleep", argv, &in, 1001);
	T_REQUIRE(sp > 0 && wait_comm(sp, "procsleep") == 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(90);
		char p[64];
		ppath(p, sizeof(p), sp, "mem");
		int fd = open(p, O_RDWR);
		int bad = fd < 0;
		unsigned fl = 99;
		if (fd >= 0) {
			if (ioctl(fd, PIOCSFL, 2) != -1 || errno != EPERM)
				bad |= 2;
			if (ioctl(fd, PIOCSFL_OLD, 3) != -1 || errno != EPERM)
				bad |= 4;
			if (ioctl(fd, PIOCSFL, 1) != 0 || ioctl(fd, PIOCGFL, &fl) != 0 || fl != 1)
				bad |= 8;
			if (ioctl(fd, PIOCSFL, 0) != 0)
				bad |= 16;
		}
		_exit(bad);
	}
	int code = exit_of(pid);
	CHECKF(code == 0, "unprivileged flag settings: %d", code);
	close(in);
	CHECK_EQ(exit_of(sp), 0);

	signal(SIGUSR1, on_usr1);
	pid = spinner();
	T_REQUIRE(pid > 0);
	char p[64];
	ppath(p, sizeof(p), pid, "mem");
	int fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	struct pstatus st;
	CHECK_OK(ioctl(fd, PIOCBIS_OLD, S_SIG | 0x4));
	CHECK_OK(ioctl(fd, PIOCBIC_OLD, 0x4));
	CHECK_OK(ioctl(fd, PIOCSTATUS, &st));
	CHECK_EQ(st.events, S_SIG);
	unsigned fl = 99;
	CHECK_OK(ioctl(fd, PIOCSFL_OLD, 2));
	CHECK_OK(ioctl(fd, PIOCGFL, &fl));
	CHECK_EQ(fl, 2);
	CHECK_OK(ioctl(fd, PIOCSFL_OLD, 0));
	CHECK_OK(kill(pid, SIGUSR1));
	CHECK_OK(ioctl(fd, PIOCWAIT, &st));
	CHECK_EQ(st.why, S_SIG);
	// Signal numbers end at 128.
	CHECK_ERR(ioctl(fd, PIOCCONT_OLD, 129), EINVAL);
	CHECK_OK(ioctl(fd, PIOCBIC, S_SIG));
	CHECK_OK(ioctl(fd, PIOCCONT_OLD, 0));
	CHECK_EQ(exit_of(pid), 5);
	close(fd);
}

// A process watched for exits stops on its way out, with its wait
// status as the value, and ends when let go.
static void case_exitstop(void)
{
	need_proc();
	static const struct {
		int how; // 0: let go by continue, 1: by the last close, 2: killed
	} rows[] = {{0}, {1}, {2}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		pid_t pid = spinner();
		T_REQUIRE(pid > 0);
		char p[64];
		ppath(p, sizeof(p), pid, "mem");
		int fd = open(p, O_RDWR);
		T_REQUIRE(fd >= 0);
		CHECK_OK(ioctl(fd, PIOCBIS, S_EXIT));
		CHECK_OK(kill(pid, SIGTERM));
		struct pstatus st;
		CHECK_OK(ioctl(fd, PIOCWAIT, &st));
		CHECK_EQ(st.state, 0);
		CHECK_EQ(st.why, S_EXIT);
		CHECK_EQ(st.val, SIGTERM);
		// Still there: not yet a zombie.
		int status;
		CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
		if (rows[i].how == 0)
			CHECK_OK(ioctl(fd, PIOCCONT, 0));
		else if (rows[i].how == 2)
			CHECK_OK(kill(pid, SIGKILL));
		if (rows[i].how != 1)
			CHECK_EQ(exit_of(pid), 1000 + SIGTERM);
		close(fd);
		if (rows[i].how == 1)
			CHECK_EQ(exit_of(pid), 1000 + SIGTERM);
	}
}

// A process watched for core dumps only stops once, before its dump,
// and not when the signal is delivered.
static void case_corestop(void)
{
	need_proc();
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit rl = {0, 0};
		setrlimit(RLIMIT_CORE, &rl); // the dump itself is refused
		while (flag == 0)
			;
		_exit(flag);
	}
	T_REQUIRE(pid > 0);
	char p[64];
	ppath(p, sizeof(p), pid, "mem");
	int fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_OK(ioctl(fd, PIOCBIS, S_CORE));
	CHECK_OK(kill(pid, SIGQUIT));
	struct pstatus st;
	CHECK_OK(ioctl(fd, PIOCWAIT, &st));
	CHECK_EQ(st.why, S_CORE);
	CHECK_EQ(st.val, 0);
	CHECK_OK(ioctl(fd, PIOCCONT, 0));
	close(fd);
	CHECK_EQ(exit_of(pid), 1000 + SIGQUIT);
}

// A process watched for execs stops once its new program is in place.
static void case_execstop(void)
{
	need_proc();
	int in[2];
	T_REQUIRE(pipe(in) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		dup2(in[0], 0);
		close(in[1]);
		(void)read(0, &c, 1);
		char *argv[] = {"procsleep", NULL};
		execve("/bin/procsleep", argv, NULL);
		_exit(99);
	}
	T_REQUIRE(pid > 0);
	close(in[0]);
	char p[64];
	ppath(p, sizeof(p), pid, "mem");
	int fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_OK(ioctl(fd, PIOCBIS, S_EXEC));
	// The new program would end at once on its input's end.
	CHECK_EQ(write(in[1], "x", 1), 1);
	close(in[1]);
	struct pstatus st;
	CHECK_OK(ioctl(fd, PIOCWAIT, &st));
	CHECK_EQ(st.why, S_EXEC);
	CHECK_EQ(st.val, 0);
	CHECK_EQ(wait_comm(pid, "procsleep"), 0);
	CHECK_OK(ioctl(fd, PIOCBIC, S_EXEC));
	CHECK_OK(ioctl(fd, PIOCCONT, 0));
	close(fd);
	CHECK_EQ(exit_of(pid), 0);
}

static void case_exited(void)
{
	need_proc();
	int in;
	char *argv[] = {"procsleep", NULL};
	pid_t pid = sleeper("/bin/procsleep", argv, &in, 0);
	T_REQUIRE(pid > 0 && wait_comm(pid, "procsleep") == 0);
	char p[64], buf[512];
	ppath(p, sizeof(p), pid, "status");
	int fd = open(p, O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) > 0);
	close(in);
	CHECK_EQ(exit_of(pid), 0);
	// Its vnodes were reclaimed: the descriptor reads as a dead vnode.
	CHECK_ERR(read(fd, buf, sizeof(buf)), EIO);
	close(fd);
	struct stat sb;
	ppath(p, sizeof(p), pid, "");
	CHECK_ERR(stat(p, &sb), ENOENT);
}

// A process that exits under a waiting debugger ends the wait instead of
// waiting for it forever (its exit waits for the debugger's hold).
static void case_exitwait(void)
{
	need_proc();
	for (int round = 0; round < 2; round++) {
		int in;
		char *argv[] = {"procsleep", NULL};
		pid_t pid = sleeper("/bin/procsleep", argv, &in, 0);
		T_REQUIRE(pid > 0 && wait_comm(pid, "procsleep") == 0);
		char p[64];
		ppath(p, sizeof(p), pid, round == 0 ? "mem" : "ctl");
		int fd = open(p, O_RDWR);
		T_REQUIRE(fd >= 0);
		// A helper ends the sleeper's input while we wait.
		pid_t closer = fork();
		if (closer == 0) {
			for (int i = 0; i < 20; i++)
				nap();
			_exit(0);
		}
		close(in);
		if (round == 0) {
			struct pstatus st;
			CHECK_EQ(ioctl(fd, PIOCWAIT, &st), -1);
		} else {
			CHECK_EQ(write(fd, "wait", 4), -1);
		}
		close(fd);
		CHECK_EQ(exit_of(closer), 0);
		CHECK_EQ(exit_of(pid), 0);
	}
}

// What a user 1001 process may do to a root process and to another
// user's process: exit status 0, or the number of the first refusal
// that did not come.
static int as_other_user(pid_t other)
{
	pid_t root = getppid();
	if (setuid(1001) != 0)
		return 90;
	char p[64], buf[512];
	struct stat sb;
	ppath(p, sizeof(p), root, "status");
	if (slurp(p, buf, sizeof(buf)) <= 0)
		return 1;
	ppath(p, sizeof(p), root, "mem");
	if (open(p, O_RDONLY) != -1 || errno != ENOENT)
		return 2;
	ppath(p, sizeof(p), root, "regs");
	if (open(p, O_RDONLY) != -1 || errno != ENOENT)
		return 3;
	ppath(p, sizeof(p), root, "ctl");
	if (open(p, O_WRONLY) != -1 || errno != EACCES)
		return 4;
	ppath(p, sizeof(p), root, "map");
	if (stat(p, &sb) != 0)
		return 5;
	if (slurp(p, buf, sizeof(buf)) != -1 || errno != EPERM)
		return 6;
	ppath(p, sizeof(p), other, "ctl");
	if (open(p, O_WRONLY) != -1 || errno != EACCES)
		return 7;
	ppath(p, sizeof(p), other, "note");
	if (open(p, O_WRONLY) != -1 || errno != ENOENT)
		return 8;
	return 0;
}

static void case_refusals(void)
{
	need_proc();
	int in;
	char *argv[] = {"procsleep", NULL};
	pid_t other = sleeper("/bin/procsleep", argv, &in, 1002);
	T_REQUIRE(other > 0 && wait_comm(other, "procsleep") == 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(as_other_user(other));
	CHECK_EQ(exit_of(pid), 0);
	close(in);
	CHECK_EQ(exit_of(other), 0);
}

// The old ctl descriptor of a process that then ran a set-uid program:
// signals it may no longer send and a detach from another tracer are
// refused.
static void case_setid_ctl(void)
{
	need_proc();
	// User 1001's program (exec clears the set-id mark setuid left),
	// which on a byte runs the set-uid one.
	int in;
	char *argv[] = {"procsleep", "then", "/bin/suidsleep", NULL};
	pid_t target = sleeper("/bin/procsleep", argv, &in, 1001);
	T_REQUIRE(target > 0);
	T_REQUIRE(wait_comm(target, "procsleep") == 0);
	// Made after the target, which must hold neither.
	int ready[2], done[2];
	T_REQUIRE(pipe(ready) == 0 && pipe(done) == 0);
	char c = 0;
	pid_t holder = fork();
	if (holder == 0) {
		close(in);
		if (setuid(1001) != 0)
			_exit(90);
		char p[64];
		ppath(p, sizeof(p), target, "ctl");
		int fd = open(p, O_WRONLY);
		if (fd < 0)
			_exit(1);
		write(ready[1], &c, 1);
		if (read(done[0], &c, 1) != 1)
			_exit(2);
		if (write(fd, "segv", 4) != -1 || errno != EPERM)
			_exit(3);
		if (write(fd, "detach", 6) != -1 || errno != EPERM)
			_exit(4);
		_exit(0);
	}
	close(ready[1]);
	close(done[0]);
	int opened = read(ready[0], &c, 1) == 1;
	if (opened) {
		T_REQUIRE(write(in, &c, 1) == 1);
		T_REQUIRE(wait_comm(target, "suidsleep") == 0);
		CHECK_EQ(ctl(target, "attach"), 0);
		CHECK_EQ(ctl(target, "wait"), 0);
		T_REQUIRE(write(done[1], &c, 1) == 1);
	}
	close(done[1]);
	CHECK_EQ(exit_of(holder), 0);
	// Still ours to let go.
	if (opened)
		CHECK_EQ(ctl(target, "detach"), 0);
	close(in);
	CHECK_EQ(exit_of(target), 0);
}

static int knob(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, 0, 0) != 0)
		return -1;
	return v;
}

// The vnode cache's counters: a new vnode is a miss and an entry, the
// entries of an exited process go.
static void case_vncache(void)
{
	need_proc();
	int in;
	char *argv[] = {"procsleep", NULL};
	pid_t pid = sleeper("/bin/procsleep", argv, &in, 0);
	T_REQUIRE(pid > 0 && wait_comm(pid, "procsleep") == 0);
	int misses = knob("vfs.pfs.vncache.misses");
	int entries = knob("vfs.pfs.vncache.entries");
	T_REQUIRE(misses >= 0 && entries > 0);
	char p[64];
	ppath(p, sizeof(p), pid, "rlimit");
	int fd = open(p, O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK(knob("vfs.pfs.vncache.misses") > misses);
	CHECK(knob("vfs.pfs.vncache.entries") > entries);
	CHECK(knob("vfs.pfs.vncache.maxentries") >= knob("vfs.pfs.vncache.entries"));
	CHECK(knob("vfs.pfs.vncache.hits") >= 0);
	int with = knob("vfs.pfs.vncache.entries");
	close(fd);
	close(in);
	CHECK_EQ(exit_of(pid), 0);
	CHECKF(knob("vfs.pfs.vncache.entries") < with, "%d entries, %d before the exit",
	       knob("vfs.pfs.vncache.entries"), with);
	// Read only.
	int v = 0;
	CHECK_ERR(sysctlbyname("vfs.pfs.vncache.entries", 0, 0, &v, sizeof(v)), EPERM);
}

static void case_unmount(void)
{
	T_REQUIRE(mount_at("/mnt/procfs") == 0);
	char buf[512];
	CHECK(slurp("/mnt/procfs/curproc/status", buf, sizeof(buf)) > 0);
	int fd = open("/mnt/procfs/curproc/status", O_RDONLY);
	CHECK_ERR(unmount("/mnt/procfs", 0), EBUSY);
	close(fd);
	CHECK_OK(unmount("/mnt/procfs", 0));
	struct stat sb;
	CHECK_ERR(stat("/mnt/procfs/curproc", &sb), ENOENT);
}

// An identity change takes a debugger's stop events away, unless it set
// the flag that keeps them (2).
static void case_identity_change_stops(void)
{
	need_proc();
	static const struct {
		unsigned fl, events;
	} rows[] = {{0, 0}, {2, S_SIG}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int go[2], done[2];
		T_REQUIRE(pipe(go) == 0 && pipe(done) == 0);
		pid_t pid = fork();
		if (pid == 0) {
			char c;
			if (read(go[0], &c, 1) != 1 || setuid(5) != 0)
				_exit(90);
			write(done[1], &c, 1);
			for (;;)
				nap();
		}
		T_REQUIRE(pid > 0);
		char p[64];
		ppath(p, sizeof(p), pid, "mem");
		int fd = open(p, O_RDWR);
		T_REQUIRE(fd >= 0);
		CHECK_OK(ioctl(fd, PIOCBIS, S_SIG));
		CHECK_OK(ioctl(fd, PIOCSFL, rows[i].fl));
		char c = 0;
		T_REQUIRE(write(go[1], &c, 1) == 1 && read(done[0], &c, 1) == 1);
		struct pstatus st;
		CHECK_OK(ioctl(fd, PIOCSTATUS, &st));
		CHECKF(st.events == rows[i].events, "flags %u: events %#x", rows[i].fl,
		       st.events);
		CHECK_OK(ioctl(fd, PIOCBIC, S_SIG));
		CHECK_OK(ioctl(fd, PIOCSFL, 0));
		close(fd);
		CHECK_OK(kill(pid, SIGKILL));
		CHECK_EQ(exit_of(pid), 1000 + SIGKILL);
		close(go[0]);
		close(go[1]);
		close(done[0]);
		close(done[1]);
	}
}

// The answers of the framework's own operations, met from user space.
static void case_vnode_answers(void)
{
	need_proc();
	struct {
		const char *what;
		int flags;
		int err;
	} opens[] = {
	    {"status", O_RDONLY | O_SHLOCK, EOPNOTSUPP},
	    {"status", O_RDONLY | O_EXLOCK, EOPNOTSUPP},
	    {"", O_RDONLY | O_SHLOCK, EOPNOTSUPP},
	    {"status", O_RDONLY, 0},
	};
	char p[64];
	for (unsigned i = 0; i < sizeof(opens) / sizeof(opens[0]); i++) {
		ppath(p, sizeof(p), getpid(), opens[i].what);
		int fd = open(p, opens[i].flags);
		CHECKF(opens[i].err == 0 ? fd >= 0 : fd == -1 && errno == opens[i].err,
		       "%s flags %#x: %d errno %d", p, opens[i].flags, fd, errno);
		if (fd >= 0)
			close(fd);
	}

	// Generated files: an offset from 4 GiB on is refused, not wrapped to
	// the start of the text; below it, past 128 KiB, the read fails.
	int fd = open("/proc/curproc/status", O_RDONLY);
	T_REQUIRE(fd >= 0);
	char buf[256];
	CHECK(pread(fd, buf, 16, 0) > 0);
	CHECK_ERR(pread(fd, buf, 16, (off_t)1 << 32), EINVAL);
	CHECK_ERR(pread(fd, buf, 16, ((off_t)1 << 32) + 1), EINVAL);
	CHECK_ERR(pread(fd, buf, 16, ((off_t)1 << 32) - 16), EIO);
	struct stat sb;
	CHECK_OK(fstat(fd, &sb));
	CHECK_EQ(sb.st_size, 0);
	CHECK_EQ(sb.st_nlink, 1);
	CHECK_EQ(sb.st_blksize, 4096);
	CHECK_EQ(sb.st_uid, getuid());
	CHECK_EQ(sb.st_gid, getgid());
	close(fd);

	// A write is taken whole into the kernel: past 128 KiB it is refused
	// before any of it is read.
	memset(big, 'x', 131073);
	ppath(p, sizeof(p), getpid(), "ctl");
	fd = open(p, O_WRONLY);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(write(fd, big, 131073), EIO);
	CHECK_ERR(write(fd, "nonsense", 8), EOPNOTSUPP);
	close(fd);
	// The superuser opens past the modes; a file that takes no writes or
	// gives no reads still refuses them.
	T_REQUIRE(getuid() == 0);
	ppath(p, sizeof(p), getpid(), "ctl");
	fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(read(fd, buf, sizeof(buf)), EBADF);
	close(fd);
	ppath(p, sizeof(p), getpid(), "status");
	fd = open(p, O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(write(fd, "x", 1), EBADF);
	CHECK(read(fd, buf, sizeof(buf)) > 0);
	close(fd);

	// A listing read from past its end gives nothing.
	fd = open("/proc/curproc", O_RDONLY);
	T_REQUIRE(fd >= 0);
	long base;
	CHECK_EQ(lseek(fd, 32 * 1000, SEEK_SET), 32 * 1000);
	CHECK_EQ(getdirentries(fd, buf, sizeof(buf), &base), 0);
	CHECK_EQ(lseek(fd, 33, SEEK_SET), 33);
	CHECK_ERR(getdirentries(fd, buf, sizeof(buf), &base), EINVAL);
	close(fd);
	CHECK_ERR(rename("/proc/curproc/status", "/proc/curproc/x"), EOPNOTSUPP);
}

static const struct t_case cases[] = {
    {"listing", case_listing},   {"lookup", case_lookup},
    {"status", case_status},     {"rlimit", case_rlimit},
    {"map", case_map},           {"cmdline", case_cmdline},
    {"longargs", case_longargs},
    {"modes", case_modes},       {"file", case_file},
    {"debugger", case_debugger}, {"detach", case_detach},
    {"stopevents", case_stopevents}, {"flag_rights", case_flag_rights},
    {"exitstop", case_exitstop},
    {"execstop", case_execstop}, {"corestop", case_corestop},
    {"exited", case_exited},
    {"exitwait", case_exitwait},
    {"refusals", case_refusals}, {"setid_ctl", case_setid_ctl},
    {"identity_change_stops", case_identity_change_stops},
    {"vncache", case_vncache},
    {"vnode_answers", case_vnode_answers},
    {"unmount", case_unmount},
};

int main(int argc, char **argv)
{
	saved_argc = argc;
	for (int i = 0; i < argc && i < 7; i++)
		saved_argv[i] = argv[i];
	return t_main(argc, argv, cases, T_COUNT(cases));
}
