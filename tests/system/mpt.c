// The Fusion-MPT controller's sysctls from a user program: with QEMU's
// mptsas1068 (tests/system/mpt_boots.py writes /etc/mpt.mode "sas")
// dev.mpt.0 describes the controller, "role" reads initiator and refuses
// writes, "debug" reads and takes a new level from root; without the
// controller (no mode file) there is no dev.mpt.0.

#include <fcntl.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static char mode[16];

static void load_mode(void)
{
	int fd = open("/etc/mpt.mode", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, mode, sizeof(mode) - 1);
	mode[n > 0 ? n : 0] = 0;
	char *nl = strchr(mode, '\n');
	if (nl != NULL)
		*nl = 0;
	close(fd);
}

static int get_int(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return sysctlbyname(name, v, &len, NULL, 0);
}

static void case_absent(void)
{
	if (mode[0] != 0)
		return;
	int v;
	CHECK_ERR(get_int("dev.mpt.0.role", &v), ENOENT);
}

static void case_describes(void)
{
	if (mode[0] == 0)
		return;
	char desc[64] = {0};
	size_t len = sizeof(desc) - 1;
	CHECK_OK(sysctlbyname("dev.mpt.0.%desc", desc, &len, NULL, 0));
	CHECK_STREQ(desc, "LSILogic SAS/SATA Adapter");
	memset(desc, 0, sizeof(desc));
	len = sizeof(desc) - 1;
	CHECK_OK(sysctlbyname("dev.mpt.0.%driver", desc, &len, NULL, 0));
	CHECK_STREQ(desc, "mpt");
}

static void case_role(void)
{
	if (mode[0] == 0)
		return;
	int v = -1;
	CHECK_OK(get_int("dev.mpt.0.role", &v));
	CHECK_EQ(v, 1);
	int two = 2;
	CHECK(sysctlbyname("dev.mpt.0.role", NULL, NULL, &two, sizeof(two)) != 0);
	CHECK_OK(get_int("dev.mpt.0.role", &v));
	CHECK_EQ(v, 1);
}

static void case_debug(void)
{
	if (mode[0] == 0)
		return;
	int v = -1, old;
	CHECK_OK(get_int("dev.mpt.0.debug", &old));
	CHECK(old >= 3);
	int nv = 7;
	CHECK_OK(sysctlbyname("dev.mpt.0.debug", NULL, NULL, &nv, sizeof(nv)));
	CHECK_OK(get_int("dev.mpt.0.debug", &v));
	CHECK_EQ(v, 7);
	CHECK_OK(sysctlbyname("dev.mpt.0.debug", NULL, NULL, &old, sizeof(old)));
	// Not root: the level stays.
	if (fork() == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		int x = 9;
		_exit(sysctlbyname("dev.mpt.0.debug", NULL, NULL, &x, sizeof(x)) == 0 ? 1 : 0);
	}
	int st;
	CHECK(wait(&st) > 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_OK(get_int("dev.mpt.0.debug", &v));
	CHECK_EQ(v, old);
}

static const struct t_case cases[] = {
    {"absent", case_absent},
    {"describes", case_describes},
    {"role", case_role},
    {"debug", case_debug},
};

int main(int argc, char **argv)
{
	load_mode();
	return t_main(argc, argv, cases, T_COUNT(cases));
}
