// A soft-updates volume cut off in the middle of its work: md1 (UFS1) is
// given the soft-updates flag (md2, UFS2, was made with it), a set of
// files is written and fsync'd (each announced once on the disk), then
// creates, appends, truncations, renames, directories and removals run
// with only an occasional sync, announcing their progress, and the work
// rests for two seconds. Run alone by tests/system/softdep_crash.py
// (/etc/sucrash.mode names the volume: 1 or 2), the host stops the
// machine at one of those marks and checks the volume's bytes as they
// were at that moment. Otherwise the fsync'd files are read back after a
// remount, everything is removed and the flag is as it was again.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "sucrash.h"
#include "t.h"
#include "ufs_scratch.h"

int fsync(int fd);

#define SBF_SOFT_UPDATES 0x02
#define NKEPT SUCRASH_NKEPT
#define NSTEPS 1200
#define NSLOTS 8

static unsigned char buf[65536];

static void say(const char *fmt, unsigned a, unsigned b)
{
	char line[96];
	int n = snprintf(line, sizeof line, fmt, a, b);
	if (n > 0)
		write(1, line, (size_t)n);
}

static unsigned char pattern(unsigned off, unsigned seed)
{
	return sucrash_pattern(off, seed);
}

static int put(int fd, unsigned off, unsigned len, unsigned seed)
{
	while (len > 0) {
		unsigned n = len < sizeof buf ? len : sizeof buf;
		for (unsigned i = 0; i < n; i++)
			buf[i] = pattern(off + i, seed);
		if (pwrite(fd, buf, n, off) != (ssize_t)n)
			return -1;
		off += n;
		len -= n;
	}
	return 0;
}

static unsigned kept_len(unsigned i) { return sucrash_kept_len(i); }

static unsigned rnd_state = 12345;
static unsigned rnd(unsigned n)
{
	rnd_state = rnd_state * 1103515245u + 12345u;
	return (rnd_state >> 8) % n;
}

static void churn_step(unsigned step)
{
	char a[32], b[32];
	unsigned slot = rnd(NSLOTS);
	snprintf(a, sizeof a, "w/t%02u", slot);
	switch (rnd(7)) {
	case 0:
	case 1: {
		int fd = open(a, O_RDWR | O_CREAT, 0644);
		CHECK(fd >= 0 || errno == ENOSPC);
		if (fd >= 0) {
			// The volume is small: a file past 30 KB starts again.
			struct stat st;
			fstat(fd, &st);
			unsigned at = st.st_size > 30000 ? 0 : (unsigned)st.st_size;
			if (at == 0)
				CHECK_OK(ftruncate(fd, 0));
			if (put(fd, at, 1000 + rnd(15000), step) != 0)
				CHECK(errno == ENOSPC);
			close(fd);
		}
		break;
	}
	case 2:
		if (unlink(a) != 0)
			CHECK(errno == ENOENT);
		break;
	case 3:
		// Growing a file allocates its last block.
		if (truncate(a, rnd(3) == 0 ? 0 : rnd(20000)) != 0)
			CHECK(errno == ENOENT || errno == ENOSPC);
		break;
	case 4:
		snprintf(b, sizeof b, "w/t%02u", rnd(NSLOTS));
		if (rename(a, b) != 0)
			CHECK(errno == ENOENT || errno == ENOSPC);
		break;
	case 5:
		snprintf(b, sizeof b, "w/d%02u", slot % 4);
		if (mkdir(b, 0755) == 0) {
			snprintf(a, sizeof a, "w/d%02u/f", slot % 4);
			int fd = open(a, O_RDWR | O_CREAT, 0644);
			CHECK(fd >= 0 || errno == ENOSPC);
			if (fd >= 0) {
				if (put(fd, 0, 5000 + rnd(15000), step) != 0)
					CHECK(errno == ENOSPC);
				close(fd);
			}
		} else
			CHECK(errno == EEXIST || errno == ENOSPC);
		break;
	default:
		snprintf(b, sizeof b, "w/d%02u/f", slot % 4);
		if (unlink(b) == 0) {
			snprintf(b, sizeof b, "w/d%02u", slot % 4);
			CHECK_OK(rmdir(b));
		} else
			CHECK(errno == ENOENT);
		break;
	}
}

// The volume crash boots name in /etc/sucrash.mode ('1' or '2'); 0 for both.
static char mode_volume(void)
{
	char m = 0;
	int fd = open("/etc/sucrash.mode", O_RDONLY);
	if (fd >= 0) {
		if (read(fd, &m, 1) != 1)
			m = 0;
		close(fd);
	}
	return m;
}

// dev: the volume; keep_flag: it was made with soft updates (left on).
static void churn(const char *dev, char which, int keep_flag)
{
	char m = mode_volume();
	if (m != 0 && m != which)
		t_skip("this boot crashes the other volume");
	T_REQUIRE(scratch_sb_flag(dev, SBF_SOFT_UPDATES, 1) == 0);
	scratch_enter(dev);
	CHECK_OK(mkdir("k", 0755));
	CHECK_OK(mkdir("w", 0755));
	int dfd = open("k", O_RDONLY);
	for (unsigned i = 0; i < NKEPT; i++) {
		char name[32];
		snprintf(name, sizeof name, "k/f%02u", i);
		int fd = open(name, O_RDWR | O_CREAT, 0644);
		T_REQUIRE(fd >= 0);
		CHECK_OK(put(fd, 0, kept_len(i), 100 + i));
		CHECK_OK(fsync(fd));
		close(fd);
		// The name is on the disk once the directory is.
		if (dfd >= 0)
			CHECK_OK(fsync(dfd));
		say("sucrash: kept k/f%02u %u\n", i, kept_len(i));
	}
	if (dfd >= 0)
		close(dfd);
	for (unsigned step = 0; step < NSTEPS; step++) {
		churn_step(step);
		// At the pace of a busy program rather than flat out: the
		// flushing daemon frees what removals left behind meanwhile.
		struct timespec pace = {0, 2000000};
		nanosleep(&pace, NULL);
		// Now and then everything starts out, rolled back where it must.
		if (step % 150 == 149)
			sync();
		if (step % 100 == 99)
			say("sucrash: step %u\n", step / 100, 0);
	}
	// The host stops the machine some time after a mark: the work stays
	// as it is for a while before it is undone.
	sleep(2);
	say("sucrash: idle\n", 0, 0);
	// The fsync'd files read back after a remount.
	scratch_leave();
	scratch_enter(dev);
	for (unsigned i = 0; i < NKEPT; i++) {
		long bad = sucrash_kept_differs(i);
		CHECKF(bad == 0, "k/f%02u: %ld bytes differ", i, bad);
	}
	// A stop soon after the idle mark finds the files still there.
	sleep(1);
	// The whole run: everything goes again.
	for (unsigned i = 0; i < NSLOTS; i++) {
		char name[32];
		snprintf(name, sizeof name, "w/t%02u", i);
		unlink(name);
		snprintf(name, sizeof name, "w/d%02u/f", i);
		unlink(name);
		snprintf(name, sizeof name, "w/d%02u", i);
		rmdir(name);
	}
	for (unsigned i = 0; i < NKEPT; i++) {
		char name[32];
		snprintf(name, sizeof name, "k/f%02u", i);
		CHECK_OK(unlink(name));
	}
	CHECK_OK(rmdir("k"));
	CHECK_OK(rmdir("w"));
	scratch_leave();
	if (!keep_flag)
		CHECK_OK(scratch_sb_flag(dev, SBF_SOFT_UPDATES, 0));
}

static void case_churn(void) { churn(SCRATCH_UFS1, '1', 0); }
static void case_churn_ufs2(void) { churn("/dev/md2", '2', 1); }


static const struct t_case cases[] = {
    {"churn", case_churn},
    {"churn_ufs2", case_churn_ufs2},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
