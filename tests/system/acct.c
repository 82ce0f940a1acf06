// Process accounting as an administrator uses it: switched on to a file
// on a UFS volume, records of exiting children read back and decoded with
// this program's own copy of the record, refusals (privilege, a directory),
// switching off, the watch process suspending and resuming it, and the
// record of a process with a controlling terminal, block output and a
// file-size limit of nothing.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int acct(const char *path);

// This program's transcription of the 48-byte record.
struct acct_rec {
	char comm[16];
	uint16_t utime, stime, etime, pad0;
	uint32_t btime, uid, gid;
	uint16_t mem, io;
	uint32_t tty;
	uint8_t flag, pad1[3];
};
_Static_assert(sizeof(struct acct_rec) == 48, "record");

#define LOG_PATH SCRATCH_MP "/acct.log"  // left for the host to read
#define TTY_LOG_PATH SCRATCH_MP "/acct-tty.log"
#define LOG2_PATH SCRATCH_MP "/acct2.log"
#define AFORK 0x01
#define AXSIG 0x10

// Compressed time back to 1/64-second units.
static unsigned long decode(uint16_t c)
{
	return (unsigned long)(c & 8191) << (3 * (c >> 13));
}

static int nrecords(const char *path)
{
	struct stat st;
	if (stat(path, &st) != 0)
		return -1;
	return (int)(st.st_size / 48);
}

// The last record whose real uid is uid, or -1.
static int find_record(const char *path, uint32_t uid, struct acct_rec *out)
{
	int fd = open(path, O_RDONLY), found = -1;
	struct acct_rec r;
	for (int i = 0; fd >= 0 && read(fd, &r, sizeof(r)) == (ssize_t)sizeof(r); i++) {
		if (r.uid == uid) {
			*out = r;
			found = i;
		}
	}
	if (fd >= 0)
		close(fd);
	return found;
}

static void nap_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	nanosleep(&ts, 0);
}

// A child that takes the given ids, sleeps, and ends by exit or by kill.
static void run_child(uid_t uid, gid_t gid, int sleep_ms, int by_signal)
{
	pid_t pid = fork();
	if (pid == 0) {
		setsid(); // no controlling terminal
		if (setgid(gid) != 0 || setuid(uid) != 0)
			_exit(9);
		nap_ms(sleep_ms);
		if (by_signal)
			kill(getpid(), SIGKILL);
		_exit(0);
	}
	int st;
	waitpid(pid, &st, 0);
}

static int user_tries(void)
{
	return acct(LOG_PATH) == -1 && errno == EPERM ? 0 : 1;
}

static void case_records(void)
{
	struct timeval before;
	struct acct_rec r;

	scratch_enter(SCRATCH_UFS1);
	unlink(LOG_PATH);
	int fd = open(LOG_PATH, O_CREAT | O_WRONLY, 0644);
	T_REQUIRE(fd >= 0);
	close(fd);

	pid_t pid = fork();
	if (pid == 0)
		_exit(setuid(1000) == 0 ? user_tries() : 2);
	int st;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);

	CHECK_OK(acct(LOG_PATH));
	// Not a regular file: refused, and the file in use stays in use.
	CHECK_ERR(acct("/dev/null"), EACCES);
	CHECK_ERR(acct(SCRATCH_MP), EISDIR);
	CHECK_ERR(acct(SCRATCH_MP "/no/such"), ENOENT);
	gettimeofday(&before, 0);
	run_child(4321, 77, 300, 0);
	run_child(4322, 78, 0, 1);
	T_REQUIRE(find_record(LOG_PATH, 4321, &r) >= 0);
	CHECK(memcmp(r.comm, "acct", 5) == 0);
	CHECK_EQ(r.gid, 77);
	CHECK_EQ(r.tty, 0xffffffffu);
	CHECK_EQ(r.flag & (AFORK | AXSIG), AFORK);
	// It slept 0.3 s: the elapsed time is at least 0.25 s, and the start
	// within a few seconds of the parent's clock.
	CHECKF(decode(r.etime) >= 16 && decode(r.etime) < 64 * 20, "etime %lu/64 s",
	       decode(r.etime));
	CHECK(r.btime + 5 >= (uint32_t)before.tv_sec && r.btime <= (uint32_t)before.tv_sec + 5);
	CHECK(decode(r.utime) + decode(r.stime) < 64 * 20);
	T_REQUIRE(find_record(LOG_PATH, 4322, &r) >= 0);
	CHECK_EQ(r.gid, 78);
	CHECK_EQ(r.flag & (AFORK | AXSIG), AFORK | AXSIG);

	// Off: nothing more is written, and off twice is fine.
	CHECK_OK(acct(NULL));
	CHECK_OK(acct(NULL));
	int n = nrecords(LOG_PATH);
	run_child(4323, 79, 0, 0);
	CHECK_EQ(nrecords(LOG_PATH), n);
	CHECK(find_record(LOG_PATH, 4323, &r) < 0);
	scratch_leave();
}

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, 0, 0) != 0)
		return -1;
	return v;
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, 0, 0, &v, sizeof(v));
}

static int wait_suspended(int want)
{
	for (int i = 0; i < 1000; i++) {
		if (get_int("kern.acct_suspended") == want)
			return 1;
		nap_ms(10);
	}
	return 0;
}

static void case_suspend_resume(void)
{
	struct acct_rec r;
	int freq = get_int("kern.acct_chkfreq");
	int susp = get_int("kern.acct_suspend"), res = get_int("kern.acct_resume");

	CHECK_EQ(susp, 2);
	CHECK_EQ(res, 4);
	CHECK_ERR(set_int("kern.acct_chkfreq", 0), EINVAL);
	CHECK_ERR(set_int("kern.acct_chkfreq", -3), EINVAL);
	CHECK_OK(set_int("kern.acct_chkfreq", 1));
	scratch_enter(SCRATCH_UFS1);
	close(open(LOG2_PATH, O_CREAT | O_WRONLY, 0644));
	CHECK_OK(acct(LOG2_PATH));
	CHECK_EQ(get_int("kern.acct_suspended"), 0);
	// Every volume is "full" below 100 %: the watch process stops it.
	CHECK_OK(set_int("kern.acct_suspend", 100));
	CHECK(wait_suspended(1));
	run_child(4331, 80, 0, 0);
	CHECK(find_record(LOG2_PATH, 4331, &r) < 0);
	// Back above the resume mark.
	CHECK_OK(set_int("kern.acct_suspend", 0));
	CHECK_OK(set_int("kern.acct_resume", 0));
	CHECK(wait_suspended(0));
	run_child(4332, 81, 0, 0);
	CHECK(find_record(LOG2_PATH, 4332, &r) >= 0);
	CHECK_OK(acct(NULL));
	CHECK_OK(set_int("kern.acct_suspend", susp));
	CHECK_OK(set_int("kern.acct_resume", res));
	CHECK_OK(set_int("kern.acct_chkfreq", freq));
	// The volume can go: the file is closed.
	CHECK_OK(unlink(LOG2_PATH));
	scratch_leave();
}

#define TIOCSCTTY 0x20007461UL

// A child of its own session on the terminal ttyq6, which writes and
// syncs a file, takes other ids, lowers its file-size limit to nothing
// and exits.
static void terminal_child(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		setsid();
		int t = open("/dev/ttyq6", O_RDWR);
		if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0)
			_exit(8);
		int fd = open(SCRATCH_MP "/acct.out", O_CREAT | O_WRONLY | O_TRUNC, 0666);
		static char block[16384];
		for (int i = 0; fd >= 0 && i < 8; i++)
			write(fd, block, sizeof(block));
		if (fd < 0 || fsync(fd) != 0)
			_exit(10);
		close(fd);
		if (setgid(82) != 0 || setuid(4341) != 0)
			_exit(9);
		struct rlimit rl;
		getrlimit(RLIMIT_FSIZE, &rl);
		rl.rlim_cur = 0;
		if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
			_exit(11);
		_exit(0);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child: %#x", st);
}

// The record names the controlling terminal by its device number, counts
// the blocks written, and is written even though the process's own
// file-size limit would refuse any write.
static void case_terminal_io_and_limit(void)
{
	struct acct_rec r;
	struct stat tty;
	int ctl = open("/dev/ptyq6", O_RDWR);
	T_REQUIRE(ctl >= 0);
	T_REQUIRE(stat("/dev/ttyq6", &tty) == 0);
	scratch_enter(SCRATCH_UFS1);
	// A log of its own: LOG_PATH keeps the records the host reads.
	unlink(TTY_LOG_PATH);
	close(open(TTY_LOG_PATH, O_CREAT | O_WRONLY, 0644));
	CHECK_OK(acct(TTY_LOG_PATH));
	terminal_child();
	CHECK_OK(acct(NULL));
	close(ctl);
	if (find_record(TTY_LOG_PATH, 4341, &r) < 0) {
		CHECK(!"no record of the child limited to files of no size");
	} else {
		CHECK_EQ(r.gid, 82);
		CHECKF(r.tty == (uint32_t)tty.st_rdev, "tty %#x, want %#x", r.tty,
		       (unsigned)tty.st_rdev);
		// 128 KiB written and synced: some blocks out.
		CHECKF(decode(r.io) >= 64, "io %lu/64", decode(r.io));
	}
	unlink(SCRATCH_MP "/acct.out");
	unlink(TTY_LOG_PATH);
	scratch_leave();
}

static const struct t_case cases[] = {
	{"records", case_records},
	{"suspend_resume", case_suspend_resume},
	{"terminal_io_and_limit", case_terminal_io_and_limit},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
