// The small device nodes from user space: "null" swallows and ends at
// once, "zero" reads as zeros and swallows, "klog" has one opener and a
// drained non-blocking read fails at once, "fido" refuses bad pat words
// and answers EOPNOTSUPP with no watchdog registered.

#include <fcntl.h>
#include <unistd.h>

#include "t.h"

static char buf[10000];

static void case_null(void)
{
	int fd = open("/dev/null", O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(read(fd, buf, sizeof(buf)), 0);
	CHECK_EQ(write(fd, buf, sizeof(buf)), (long long)sizeof(buf));
	CHECK_OK(close(fd));
}

static void case_zero(void)
{
	int fd = open("/dev/zero", O_RDWR);
	T_REQUIRE(fd >= 0);
	memset(buf, 0x5a, sizeof(buf));
	CHECK_EQ(read(fd, buf, sizeof(buf)), (long long)sizeof(buf));
	int nonzero = 0;
	for (unsigned i = 0; i < sizeof(buf); i++)
		nonzero += buf[i] != 0;
	CHECK_EQ(nonzero, 0);
	CHECK_EQ(write(fd, buf, 3000), 3000);
	CHECK_OK(close(fd));
}

static void case_klog(void)
{
	int fd = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(open("/dev/klog", O_RDONLY), EBUSY);
	long n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		;
	CHECK_EQ(n, -1);
	CHECK_EQ(errno, EAGAIN);
	CHECK_OK(close(fd));
}

static void case_fido(void)
{
	int fd = open("/dev/fido", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct {
		unsigned pat;
		int err;
	} rows[] = {{0x8400001, EINVAL}, {0x0200001, EINVAL}, {0x8000001, EOPNOTSUPP}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		unsigned u = rows[i].pat;
		errno = 0;
		CHECKF(ioctl(fd, 0x8004572aUL, &u) == -1 && errno == rows[i].err,
		       "pat %x: errno %d, want %d", rows[i].pat, errno, rows[i].err);
	}
	CHECK_OK(close(fd));
}

static const struct t_case cases[] = {
    {"null", case_null}, {"zero", case_zero}, {"klog", case_klog}, {"fido", case_fido}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
