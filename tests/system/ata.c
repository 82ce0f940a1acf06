// The ATA control node "ata" from user space: root's and operator's, mode
// 0600 and refused to others; the channel count, channel numbers outside
// the count refused, each channel's device list, the select delay's
// setting, the CPLD pair and unknown requests.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define IOCATAGMAXCHANNEL 0x40046101UL
#define IOCATAREINIT 0x80046102UL
#define IOCATAATTACH 0x80046103UL
#define IOCATADETACH 0x80046104UL
#define IOCATADEVICES 0xc4446105UL
#define IOCATACPLDREAD 0xc00c6168UL
#define IOCATACPLDWRITE 0xc00c6169UL

struct ata_devices_rec {
	int channel;
	char name[2][32];
	unsigned char params[2][512];
};
_Static_assert(sizeof(struct ata_devices_rec) == 1092, "device list");

static void case_node(void)
{
	struct stat st;
	CHECK_OK(stat("/dev/ata", &st));
	CHECK_EQ(st.st_mode & 07777, 0600);
	CHECK(S_ISCHR(st.st_mode));
	CHECK_EQ(st.st_uid, 0);
	CHECK_EQ(st.st_gid, 5);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(98);
		int fd = open("/dev/ata", O_RDWR);
		_exit(fd < 0 && errno == EACCES ? 0 : 99);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_channels(void)
{
	int fd = open("/dev/ata", O_RDWR);
	T_REQUIRE(fd >= 0);
	int max = -1;
	CHECK_OK(ioctl(fd, IOCATAGMAXCHANNEL, &max));
	CHECK(max >= 0);
	unsigned long cmds[] = {IOCATAREINIT, IOCATAATTACH, IOCATADETACH};
	int bad[] = {max + 1, max + 50, -1};
	for (int i = 0; i < T_COUNT(cmds); i++)
		for (int j = 0; j < T_COUNT(bad); j++) {
			int c = bad[j];
			errno = 0;
			CHECKF(ioctl(fd, cmds[i], &c) == -1 && errno == ENXIO,
			       "%lx channel %d: errno %d", cmds[i], c, errno);
		}
	struct ata_devices_rec list;
	list.channel = max + 1;
	CHECK_ERR(ioctl(fd, IOCATADEVICES, &list), ENXIO);
	CHECK_OK(close(fd));
}

// The device list of every channel: a slot holds a child's name and the
// IDENTIFY data it attached with (QEMU's drives name themselves "QEMU
// ..."), an empty slot nothing at all.
static void case_devices(void)
{
	int fd = open("/dev/ata", O_RDWR);
	T_REQUIRE(fd >= 0);
	int max = -1;
	CHECK_OK(ioctl(fd, IOCATAGMAXCHANNEL, &max));
	int found = 0;
	static struct ata_devices_rec list;
	static const unsigned char zero[512];
	for (int c = 0; c < max; c++) {
		memset(&list, 0x5a, sizeof(list));
		list.channel = c;
		if (ioctl(fd, IOCATADEVICES, &list) != 0) {
			CHECKF(errno == ENXIO, "channel %d: errno %d", c, errno);
			continue;
		}
		for (int s = 0; s < 2; s++) {
			if (list.name[s][0] == 0) {
				CHECKF(memcmp(list.name[s], zero, 32) == 0, "channel %d slot %d", c, s);
				CHECKF(memcmp(list.params[s], zero, 512) == 0, "channel %d slot %d", c, s);
				continue;
			}
			found++;
			CHECKF(memchr(list.name[s], 0, 32) != NULL, "channel %d slot %d", c, s);
			CHECKF(strncmp((const char *)list.params[s] + 54, "QEMU", 4) == 0,
			       "channel %d slot %d (%s): model %.40s", c, s, list.name[s],
			       (const char *)list.params[s] + 54);
		}
	}
	CHECK(found > 0);
	CHECK_OK(close(fd));
}

// The select delay: 0 microseconds without a ServerWorks controller,
// and root's to change.
static void case_delay_select(void)
{
	int v = -1;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("hw.re.ata_delay_select", &v, &len, NULL, 0));
	CHECK_EQ(len, sizeof(v));
	CHECK_EQ(v, 0);
	int set = 3;
	CHECK_OK(sysctlbyname("hw.re.ata_delay_select", NULL, NULL, &set, sizeof(set)));
	v = -1;
	CHECK_OK(sysctlbyname("hw.re.ata_delay_select", &v, &len, NULL, 0));
	CHECK_EQ(v, 3);
	set = 0;
	CHECK_OK(sysctlbyname("hw.re.ata_delay_select", NULL, NULL, &set, sizeof(set)));
}

static void case_other_requests(void)
{
	int fd = open("/dev/ata", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct {
		int channel;
		unsigned char b[8];
	} cpld = {0, {0}};
	// the CPLD pair: only on models that have it, and its hooks are unset
	errno = 0;
	CHECK(ioctl(fd, IOCATACPLDREAD, &cpld) == -1 && (errno == ENOTTY || errno == ENXIO));
	errno = 0;
	CHECK(ioctl(fd, IOCATACPLDWRITE, &cpld) == -1 && (errno == ENOTTY || errno == ENXIO));
	int x = 0;
	CHECK_ERR(ioctl(fd, 0x2000617fUL, &x), ENOTTY);
	CHECK_OK(close(fd));
}

static const struct t_case cases[] = {
    {"node", case_node},		 {"channels", case_channels},
    {"devices", case_devices},		 {"delay_select", case_delay_select},
    {"other_requests", case_other_requests}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
