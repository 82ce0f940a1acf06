// The GEOM and disk nodes from user space: the root's provider /dev/md0
// opened for reading shows the image, opening it for writing is refused
// while the mounted root holds it exclusively, and kern.disks through
// sysctl(2).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

static void case_md0_read(void)
{
	int fd = open("/dev/md0", O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct stat sb;
	CHECK_OK(fstat(fd, &sb));
	CHECK(S_ISCHR(sb.st_mode));
	// The primary volume descriptor at sector 16 of the image.
	static unsigned char buf[2048];
	CHECK_EQ(pread(fd, buf, sizeof(buf), 16 * 2048), (ssize_t)sizeof(buf));
	CHECK(buf[0] == 1 && memcmp(buf + 1, "CD001", 5) == 0);
	CHECK(memcmp(buf + 40, "KESTOVA_ROOT", 12) == 0);
	// Sequential reads of whole sectors agree with the positioned one.
	static unsigned char seq[2048];
	for (int i = 0; i <= 16; i++)
		CHECK_EQ(read(fd, seq, sizeof(seq)), (ssize_t)sizeof(seq));
	CHECK(memcmp(seq, buf, sizeof(buf)) == 0);
	// Two readers at once.
	int fd2 = open("/dev/md0", O_RDONLY);
	CHECK(fd2 >= 0);
	close(fd2);
	close(fd);
}

static void case_md0_write_refused(void)
{
	// The mounted root holds md0 exclusively: no writer may open it.
	CHECK_ERR(open("/dev/md0", O_RDWR), EPERM);
	CHECK_ERR(open("/dev/md0", O_WRONLY), EPERM);
	// The refusal leaves the provider readable.
	int fd = open("/dev/md0", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	// Nor through a descriptor opened for reading.
	fd = open("/dev/md0", O_RDONLY);
	T_REQUIRE(fd >= 0);
	static unsigned char buf[512];
	CHECK_ERR(write(fd, buf, sizeof(buf)), EBADF);
	close(fd);
}

static void case_kern_disks(void)
{
	size_t len = 0;
	CHECK_OK(sysctlbyname("kern.disks", NULL, &len, NULL, 0));
	CHECK(len >= 1 && len < 4096);
	char buf[4096];
	memset(buf, 'x', sizeof(buf));
	size_t got = sizeof(buf);
	CHECK_OK(sysctlbyname("kern.disks", buf, &got, NULL, 0));
	CHECK_EQ(got, len);
	// A string of names, one space between them; memory disks are not
	// disks of the DISK class.
	CHECK(got >= 1 && buf[got - 1] == 0 && strlen(buf) == got - 1);
	CHECK(buf[0] != ' ' && (got < 2 || buf[got - 2] != ' '));
	CHECK(strstr(buf, "  ") == NULL);
	CHECKF(strstr(buf, "md0") == NULL, "kern.disks: \"%s\"", buf);
	// Too small a buffer: ENOMEM with what fitted.
	if (len > 1) {
		size_t small = 1;
		CHECK_ERR(sysctlbyname("kern.disks", buf, &small, NULL, 0), ENOMEM);
	}
	// Read-only.
	CHECK_ERR(sysctlbyname("kern.disks", NULL, NULL, "x", 2), EPERM);
	int mib[CTL_MAXNAME];
	size_t n = CTL_MAXNAME;
	CHECK_ERR(sysctlnametomib("kern.nonexistent", mib, &n), ENOENT);
	// The same node by number.
	n = CTL_MAXNAME;
	CHECK_OK(sysctlnametomib("kern.disks", mib, &n));
	CHECK(n == 2 && mib[0] == CTL_KERN);
	got = sizeof(buf);
	CHECK_OK(sysctl(mib, (u_int)n, buf, &got, NULL, 0));
	CHECK_EQ(got, len);
	CHECK_ERR(sysctl(mib, 1, buf, &got, NULL, 0), EINVAL);
}

static const struct t_case cases[] = {
    {"md0_read", case_md0_read},
    {"md0_write_refused", case_md0_write_refused},
    {"kern_disks", case_kern_disks},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
