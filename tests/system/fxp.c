// The Intel 8255x controller's node "/dev/fxp0" from user space (the boot
// carries an i82559er): owner, group and mode, a stranger refused at open,
// and every diagnostic command answering ENXIO while the controller was
// never initialised (no configuration change has enabled it yet), from a
// reader and from a writer alike. The command words are written out here
// from their group, number and record size, apart from the kernel's
// headers.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "t.h"

#define NODE "/dev/fxp0"

#define CMD(dir, num, len) ((dir) | ((uint32_t)(len) << 16) | ('z' << 8) | (num))
#define IN 0x80000000u
#define INOUT 0xc0000000u
#define NONE 0x20000000u

static const struct {
	const char *name;
	uint32_t cmd;
} commands[] = {
    {"cfg read", CMD(INOUT, 1, 8)},     {"cfg write", CMD(IN, 2, 8)},
    {"reg read", CMD(INOUT, 3, 8)},     {"reg write", CMD(IN, 4, 8)},
    {"loopback mode", CMD(IN, 7, 4)},   {"loopback send", CMD(IN, 8, 12)},
    {"reset", CMD(NONE, 9, 0)},         {"external mode", CMD(IN, 10, 4)},
    {"external send", CMD(IN, 11, 12)}, {"set dest", CMD(IN, 12, 6)},
};

static void case_node(void)
{
	struct stat sb;
	T_REQUIRE(stat(NODE, &sb) == 0);
	CHECK(S_ISCHR(sb.st_mode));
	CHECK_EQ(sb.st_mode & 07777, 0640);
	CHECK_EQ(sb.st_uid, 0);
	CHECK_EQ(sb.st_gid, 0);
}

static void case_stranger_refused(void)
{
	T_REQUIRE(setgid(1000) == 0 && setuid(1000) == 0);
	CHECK_ERR(open(NODE, O_RDONLY), EACCES);
	CHECK_ERR(open(NODE, O_RDWR), EACCES);
}

static void every_command_enxio(int flags)
{
	int fd = open(NODE, flags);
	T_REQUIRE(fd >= 0);
	for (int i = 0; i < T_COUNT(commands); i++) {
		uint32_t rec[4] = {0, 0, 46, 0};
		errno = 0;
		int r = ioctl(fd, commands[i].cmd, rec);
		CHECKF(r == -1 && errno == ENXIO, "%s: %d errno %d", commands[i].name, r,
		       errno);
	}
	CHECK_OK(close(fd));
}

static void case_never_enabled_reader(void) { every_command_enxio(O_RDONLY); }

static void case_never_enabled_writer(void) { every_command_enxio(O_RDWR); }

static const struct t_case cases[] = {
    {"node", case_node},
    {"stranger_refused", case_stranger_refused},
    {"never_enabled_reader", case_never_enabled_reader},
    {"never_enabled_writer", case_never_enabled_writer},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
