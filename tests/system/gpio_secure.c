// "gpio" and the flash nodes refuse even root above security level 1. Runs after pci, whose
// last case raises the level (raising it here too, for a run of its own).

#include <fcntl.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);

static void case_securelevel(void)
{
	if (kldload("/boot/modules/gpiomodel.ko") < 0 && errno != EEXIST && errno != EPERM)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	int level = -1, two = 2;
	size_t len = sizeof(level);
	T_REQUIRE(sysctlbyname("kern.securelevel", &level, &len, NULL, 0) == 0);
	if (level < 2)
		T_REQUIRE(sysctlbyname("kern.securelevel", NULL, NULL, &two, sizeof(two)) == 0);
	CHECK_ERR(open("/dev/gpio", O_RDWR), EPERM);
	CHECK_ERR(open("/dev/gpio", O_RDONLY), EPERM);
	CHECK_ERR(open("/dev/bios", O_RDONLY), EPERM);
	CHECK_ERR(open("/dev/uflash", O_RDONLY), EPERM);
}

static const struct t_case cases[] = {{"securelevel", case_securelevel}};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
