// The trusted-only file flag on UFS1 and UFS2: at security level 0 the
// superuser may change such a file and others may not; at level 1 nobody
// may, not even the superuser, unless the process runs an executable
// marked trusted. /bin/trustprobe (a copy of the probe) is marked
// through the test module trustmark.ko; /bin/probe is not. The same mark
// lets the superuser open the I/O node and write physical memory at
// level 1 (never kernel memory: that stays shut). The second
// case raises the level for good, so this program runs just before pci
// (whose refusals start above level 1).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

#define TRUSTED_ONLY 0x10000000

int kldload(const char *file);

static const char *const volumes[] = {SCRATCH_UFS1, SCRATCH_UFS2};

// The probe's answer (0 or an errno) for op on path, run as uid; -1 when
// it did not exit.
static int probe(const char *prog, int uid, const char *op, const char *path)
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		if (uid != 0 && setuid(uid) != 0)
			_exit(98);
		char *argv[] = {(char *)prog, (char *)op, (char *)path, NULL};
		char *envv[] = {NULL};
		execve(prog, argv, envv);
		_exit(99);
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static int level(void)
{
	int v = -100;
	size_t len = sizeof(v);
	sysctlbyname("kern.securelevel", &v, &len, NULL, 0);
	return v;
}

static void put(const char *path, int mode)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, mode);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(write(fd, "trusted\n", 8), 8);
	close(fd);
	CHECK_OK(chmod(path, mode));
}

static void case_level0(void)
{
	T_REQUIRE(level() <= 0);
	if (kldload("/boot/modules/trustmark.ko") < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	const char *mark = "/bin/trustprobe";
	CHECK_OK(sysctlbyname("debug.trustmark", NULL, NULL, mark, strlen(mark)));
	int marked = 0;
	size_t len = sizeof(marked);
	CHECK(sysctlbyname("debug.trustmark", &marked, &len, NULL, 0) == 0 && marked == 1);
	for (int v = 0; v < 2; v++) {
		scratch_enter(volumes[v]);
		put("tonly", 0666);
		CHECK_OK(chflags("tonly", TRUSTED_ONLY));
		struct stat sb;
		CHECK(stat("tonly", &sb) == 0 && (sb.st_flags & TRUSTED_ONLY));
		CHECK_OK(mkdir("tdir", 0777));
		CHECK_OK(chflags("tdir", TRUSTED_ONLY));
		// The superuser at level 0 passes; others only when trusted.
		int fd = open("tonly", O_WRONLY | O_APPEND);
		CHECK(fd >= 0);
		if (fd >= 0) {
			CHECK_EQ(write(fd, "r", 1), 1);
			close(fd);
		}
		CHECK_EQ(probe("/bin/probe", 0, "write", SCRATCH_MP "/tonly"), 0);
		CHECK_EQ(probe("/bin/probe", 1001, "write", SCRATCH_MP "/tonly"), EPERM);
		CHECK_EQ(probe("/bin/trustprobe", 1001, "write", SCRATCH_MP "/tonly"), 0);
		// An owner cannot set the flag: it is a system flag.
		put("mine", 0644);
		CHECK_OK(chown("mine", 1001, 20));
		pid_t pid = fork();
		if (pid == 0) {
			setuid(1001);
			_exit(chflags("mine", TRUSTED_ONLY) == -1 && errno == EPERM ? 0 : 1);
		}
		int status = 0;
		CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
		      WEXITSTATUS(status) == 0);
		CHECK_OK(unlink("mine"));
		scratch_leave();
	}
}

static void case_level1(void)
{
	int one = 1;
	if (level() < 1)
		T_REQUIRE(sysctlbyname("kern.securelevel", NULL, NULL, &one, sizeof(one)) == 0);
	T_REQUIRE(level() == 1);
	// No process can make itself trusted any more.
	const char *mark = "/bin/probe";
	CHECK_ERR(sysctlbyname("debug.trustmark", NULL, NULL, mark, strlen(mark)), EPERM);
	for (int v = 0; v < 2; v++) {
		scratch_enter(volumes[v]);
		struct stat sb;
		T_REQUIRE(stat("tonly", &sb) == 0 && (sb.st_flags & TRUSTED_ONLY));
		// Even the superuser is refused every change.
		CHECK_ERR(open("tonly", O_WRONLY), EPERM);
		CHECK_ERR(truncate("tonly", 0), EPERM);
		CHECK_ERR(chmod("tonly", 0600), EPERM);
		CHECK_ERR(chown("tonly", 5, 5), EPERM);
		CHECK_ERR(chflags("tonly", 0), EPERM);
		CHECK_ERR(link("tonly", "tlink"), EPERM);
		CHECK_ERR(rename("tonly", "tmoved"), EPERM);
		CHECK_ERR(unlink("tonly"), EPERM);
		CHECK_ERR(open("tdir/new", O_CREAT | O_WRONLY, 0644), EPERM);
		CHECK_ERR(rmdir("tdir"), EPERM);
		int fd = open("tonly", O_RDONLY);
		CHECK(fd >= 0);
		if (fd >= 0)
			close(fd);
		CHECK_EQ(probe("/bin/probe", 0, "write", SCRATCH_MP "/tonly"), EPERM);
		CHECK_EQ(probe("/bin/probe", 1001, "write", SCRATCH_MP "/tonly"), EPERM);
		// The trusted executable may, whoever runs it.
		CHECK_EQ(probe("/bin/trustprobe", 0, "write", SCRATCH_MP "/tonly"), 0);
		CHECK_EQ(probe("/bin/trustprobe", 1001, "write", SCRATCH_MP "/tonly"), 0);
		CHECK(stat("tonly", &sb) == 0 && sb.st_size == 8 + 3 + 2);
		CHECK_EQ(probe("/bin/trustprobe", 0, "unlink", SCRATCH_MP "/tonly"), 0);
		CHECK_ERR(stat("tonly", &sb), ENOENT);
		CHECK_EQ(probe("/bin/probe", 0, "rmdir", SCRATCH_MP "/tdir"), EPERM);
		CHECK_EQ(probe("/bin/trustprobe", 0, "rmdir", SCRATCH_MP "/tdir"), 0);
		scratch_leave();
	}
	// The device nodes' opens for writing (the probe opens read-write).
	static const struct {
		const char *node;
		int plain, trusted; // the answer to /bin/probe, /bin/trustprobe
	} nodes[] = {
	    {"/dev/io", EPERM, 0},
	    {"/dev/mem", EPERM, 0},
	    {"/dev/kmem", EPERM, EPERM},
	};
	for (int i = 0; i < T_COUNT(nodes); i++) {
		int got = probe("/bin/probe", 0, "open", nodes[i].node);
		CHECKF(got == nodes[i].plain, "%s untrusted: %d", nodes[i].node, got);
		got = probe("/bin/trustprobe", 0, "open", nodes[i].node);
		CHECKF(got == nodes[i].trusted, "%s trusted: %d", nodes[i].node, got);
		// Neither may, run by anyone else.
		got = probe("/bin/trustprobe", 1001, "open", nodes[i].node);
		CHECKF(got == EPERM || got == EACCES, "%s trusted, uid 1001: %d", nodes[i].node,
		       got);
	}
}

static const struct t_case cases[] = {
    {"level0", case_level0},
    {"level1", case_level1},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
