// The pass-through nodes refuse even root above security level 1 (runs
// after gpio_secure, which leaves the level at 2; raises it itself when
// run alone). The transport node has no such rule.

#include <fcntl.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

static void case_securelevel(void)
{
	int level = -1, two = 2;
	size_t len = sizeof(level);
	T_REQUIRE(sysctlbyname("kern.securelevel", &level, &len, NULL, 0) == 0);
	if (level < 2)
		T_REQUIRE(sysctlbyname("kern.securelevel", NULL, NULL, &two, sizeof(two)) == 0);
	CHECK_ERR(open("/dev/pass0", O_RDWR), EPERM);
	int fd = open("/dev/xpt0", O_RDWR);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
}

static const struct t_case cases[] = {{"securelevel", case_securelevel}};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
