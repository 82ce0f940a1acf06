// The dump device named from user space: DIOCSKERNELDUMP on /dev/ad0
// sets it (superuser only), 0 and /dev/null's ioctl clear it. When the
// host left an order in ad0's first sector ("KESTOVA-CRASHDUMP <mode>",
// tests/system/crashdump_check.py), the program instead names ad0, picks
// the dump format and panics the machine; the host reads the dump from
// the image afterwards.

#include <fcntl.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

#define DIOCSKERNELDUMP 0x80046485UL
#define ORDER "KESTOVA-CRASHDUMP "

static void case_set_and_clear(void)
{
	int fd = open("/dev/ad0", O_RDONLY);
	T_REQUIRE(fd >= 0);
	unsigned on = 1, off = 0;
	CHECK_OK(ioctl(fd, DIOCSKERNELDUMP, &on));
	// One dump device at a time: a second one is refused until cleared.
	int fd2 = open("/dev/ad1", O_RDONLY);
	T_REQUIRE(fd2 >= 0);
	CHECK_ERR(ioctl(fd2, DIOCSKERNELDUMP, &on), EBUSY);
	CHECK_OK(ioctl(fd, DIOCSKERNELDUMP, &off));
	CHECK_OK(ioctl(fd2, DIOCSKERNELDUMP, &on));
	// /dev/null clears whatever disk was named.
	int nfd = open("/dev/null", O_RDONLY);
	T_REQUIRE(nfd >= 0);
	CHECK_OK(ioctl(nfd, DIOCSKERNELDUMP, &off));
	CHECK_OK(ioctl(fd, DIOCSKERNELDUMP, &on));
	CHECK_OK(ioctl(fd, DIOCSKERNELDUMP, &off));
	close(nfd);
	close(fd2);
	close(fd);
}

static void case_user_refused(void)
{
	int fd = open("/dev/ad0", O_RDONLY);
	T_REQUIRE(fd >= 0);
	T_REQUIRE(setuid(1000) == 0);
	unsigned on = 1;
	CHECK_ERR(ioctl(fd, DIOCSKERNELDUMP, &on), EPERM);
	close(fd);
}

static void case_do_minidump(void)
{
	int v = -1, old;
	size_t len = sizeof v;
	CHECK_OK(sysctlbyname("machdep.do_minidump", &v, &len, 0, 0));
	CHECK_EQ(v, 1);
	int zero = 0;
	len = sizeof old;
	CHECK_OK(sysctlbyname("machdep.do_minidump", &old, &len, &zero, sizeof zero));
	len = sizeof v;
	CHECK_OK(sysctlbyname("machdep.do_minidump", &v, &len, &old, sizeof old));
	CHECK_EQ(v, 0);
}

static const struct t_case cases[] = {
    {"set_and_clear", case_set_and_clear},
    {"user_refused", case_user_refused},
    {"do_minidump", case_do_minidump},
};

static void say(const char *s)
{
	write(1, s, strlen(s));
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, 0, 0, &v, sizeof v);
}

// Names ad0, chooses the format and panics; returns only on failure.
static int crash(const char *mode)
{
	int fd = open("/dev/ad0", O_RDONLY);
	unsigned on = 1;
	if (fd < 0 || ioctl(fd, DIOCSKERNELDUMP, &on) != 0) {
		say("crashdump: cannot name ad0\n");
		return 1;
	}
	// "mini" and "small" write minidumps; "full", "ctrlc" and "key" full ones.
	int mini = strncmp(mode, "mini", 4) == 0 || strncmp(mode, "small", 5) == 0;
	if (set_int("machdep.do_minidump", mini) != 0 ||
	    set_int("debug.debugger_on_panic", 0) != 0) {
		say("crashdump: sysctl failed\n");
		return 1;
	}
	say("crashdump: panicking\n");
	set_int("debug.kdb.panic", 1);
	say("crashdump: still running\n");
	return 1;
}

int main(int argc, char **argv)
{
	char sector[512];
	int fd = open("/dev/ad0", O_RDONLY);
	if (fd >= 0 && read(fd, sector, sizeof sector) == (ssize_t)sizeof sector &&
	    memcmp(sector, ORDER, strlen(ORDER)) == 0) {
		close(fd);
		sector[sizeof sector - 1] = '\0';
		return crash(sector + strlen(ORDER));
	}
	if (fd >= 0)
		close(fd);
	return t_main(argc, argv, cases, T_COUNT(cases));
}
