// The Intel 8255x controllers' nodes from user space (the boot carries two
// i82559er): owner, group and mode, a stranger refused at open; on fxp1,
// which no program enables, every command answers ENXIO (the controller
// was never initialised), from a reader and a writer alike; on fxp0,
// enabled through the routing socket's device message as a daemon does:
// configuration and register reads and writes with their bounds, a reader
// refused everything but the two reads, and the diagnostic modes with
// their refusals, a send to a partner that never answers (the hub has no
// other port) and buffers outside the program. The command words are
// written out here from their group, number and record size, apart from
// the kernel's headers.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ifmsgs.h"
#include "t.h"

#define CMD(dir, num, len) ((dir) | ((uint32_t)(len) << 16) | ('z' << 8) | (num))
#define IN 0x80000000u
#define INOUT 0xc0000000u
#define NONE 0x20000000u

#define CFG_READ CMD(INOUT, 1, 8)
#define CFG_WRITE CMD(IN, 2, 8)
#define REG_READ CMD(INOUT, 3, 8)
#define REG_WRITE CMD(IN, 4, 8)
#define LOOPBACK_MODE CMD(IN, 7, 4)
#define LOOPBACK_SEND CMD(IN, 8, 12)
#define RESET CMD(NONE, 9, 0)
#define EXTERNAL_MODE CMD(IN, 10, 4)
#define EXTERNAL_SEND CMD(IN, 11, 12)
#define SET_DEST CMD(IN, 12, 6)

static const struct {
	const char *name;
	uint32_t cmd;
	int reads;   // open to a reader
} commands[] = {
    {"cfg read", CFG_READ, 1},          {"cfg write", CFG_WRITE, 0},
    {"reg read", REG_READ, 1},          {"reg write", REG_WRITE, 0},
    {"loopback mode", LOOPBACK_MODE, 0}, {"loopback send", LOOPBACK_SEND, 0},
    {"reset", RESET, 0},                {"external mode", EXTERNAL_MODE, 0},
    {"external send", EXTERNAL_SEND, 0}, {"set dest", SET_DEST, 0},
};

static void check_node(const char *node)
{
	struct stat sb;
	T_REQUIRE(stat(node, &sb) == 0);
	CHECKF(S_ISCHR(sb.st_mode), "%s: mode %#o", node, sb.st_mode);
	CHECKF((sb.st_mode & 07777) == 0640, "%s: mode %#o", node, sb.st_mode);
	CHECKF(sb.st_uid == 0 && sb.st_gid == 0, "%s: owner %d:%d", node, sb.st_uid,
	       sb.st_gid);
}

static void case_nodes(void)
{
	check_node("/dev/fxp0");
	check_node("/dev/fxp1");
}

static void case_stranger_refused(void)
{
	T_REQUIRE(setgid(1000) == 0 && setuid(1000) == 0);
	CHECK_ERR(open("/dev/fxp0", O_RDONLY), EACCES);
	CHECK_ERR(open("/dev/fxp1", O_RDWR), EACCES);
}

static void every_command_enxio(int flags)
{
	int fd = open("/dev/fxp1", flags);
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

// One command on a fresh descriptor: 0 or the errno.
static int cmd(int flags, uint32_t c, void *rec)
{
	int fd = open("/dev/fxp0", flags);
	if (fd < 0)
		return -1;
	errno = 0;
	int e = ioctl(fd, c, rec) == 0 ? 0 : errno;
	close(fd);
	return e;
}

static int device_req(const char *name)
{
	int s = route_socket();
	if (s < 0)
		return -1;
	int e = send_req(s, name);
	close(s);
	return e;
}

// The controller enabled by a device change; the node answers once it
// has been initialised.
static void case_enable(void)
{
	CHECK_EQ(device_req("fx_enable"), 0);
	uint32_t rw[2] = {4, 0};
	int e = ENXIO;
	for (int i = 0; i < 50 && (e = cmd(O_RDONLY, REG_READ, rw)) == ENXIO; i++)
		(void)poll(NULL, 0, 100);
	CHECK_EQ(e, 0);
}

static void case_config_space(void)
{
	static const struct {
		uint32_t reg;
		int err;
	} rows[] = {{0, 0}, {0x2c, 0}, {0xfc, 0}, {0x100, EINVAL}, {2, EINVAL}, {0xfd, EINVAL}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		uint32_t rw[2] = {rows[i].reg, 0xdeadbeef};
		int e = cmd(O_RDONLY, CFG_READ, rw);
		CHECKF(e == rows[i].err, "read %#x: %d", rows[i].reg, e);
		if (rows[i].reg == 0)
			CHECKF(rw[1] == 0x12098086, "ids %#x", rw[1]);   // QEMU's i82559er
		// Written back as read where the register is valid.
		e = cmd(O_RDWR, CFG_WRITE, rw);
		CHECKF(e == rows[i].err, "write %#x: %d", rows[i].reg, e);
	}
	// A write lands: the interrupt line register changed and put back.
	uint32_t rw[2] = {0x3c, 0};
	CHECK_EQ(cmd(O_RDONLY, CFG_READ, rw), 0);
	uint32_t old = rw[1];
	rw[1] = old ^ 0x01;
	CHECK_EQ(cmd(O_RDWR, CFG_WRITE, rw), 0);
	rw[1] = 0;
	CHECK_EQ(cmd(O_RDONLY, CFG_READ, rw), 0);
	CHECKF(rw[1] == (old ^ 0x01), "line register %#x, wrote %#x", rw[1], old ^ 0x01);
	rw[1] = old;
	CHECK_EQ(cmd(O_RDWR, CFG_WRITE, rw), 0);
}

static void case_registers(void)
{
	static const struct {
		uint32_t off;
		int err;
	} rows[] = {{4, 0}, {8, 0}, {36, 0}, {0, EINVAL}, {40, EINVAL}, {6, EINVAL}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		uint32_t rw[2] = {rows[i].off, 0};
		int e = cmd(O_RDONLY, REG_READ, rw);
		CHECKF(e == rows[i].err, "read %u: %d", rows[i].off, e);
	}
	uint32_t bad[2] = {40, 0};
	CHECK_EQ(cmd(O_RDWR, REG_WRITE, bad), EINVAL);
	// The general pointer takes what is written (no command follows).
	uint32_t rw[2] = {4, 0};
	CHECK_EQ(cmd(O_RDONLY, REG_READ, rw), 0);
	uint32_t old = rw[1];
	rw[1] = 0x12340000;
	CHECK_EQ(cmd(O_RDWR, REG_WRITE, rw), 0);
	rw[1] = 0;
	CHECK_EQ(cmd(O_RDONLY, REG_READ, rw), 0);
	CHECKF(rw[1] == 0x12340000, "general pointer %#x", rw[1]);
	rw[1] = old;
	CHECK_EQ(cmd(O_RDWR, REG_WRITE, rw), 0);
}

static void case_reader_refused(void)
{
	for (int i = 0; i < T_COUNT(commands); i++) {
		uint32_t rec[4] = {4, 0, 46, 0};
		int e = cmd(O_RDONLY, commands[i].cmd, rec);
		CHECKF(e == (commands[i].reads ? 0 : EPERM), "%s: %d", commands[i].name, e);
	}
}

static unsigned char sendbuf[2000], recvbuf[2000];

static int diag_send(uint32_t c, const void *from, void *to, uint32_t n)
{
	uint32_t rq[3] = {(uint32_t)(uintptr_t)from, (uint32_t)(uintptr_t)to, n};
	return cmd(O_RDWR, c, rq);
}

static void case_diagnostic_modes(void)
{
	uint32_t on = 1, off = 0;
	static const unsigned char nobody[6] = {0x02, 0, 0, 0, 0, 0x77};
	CHECK_EQ(cmd(O_RDWR, SET_DEST, (void *)nobody), 0);
	// Sends outside their mode, a second mode on top of the first.
	CHECK_EQ(diag_send(EXTERNAL_SEND, sendbuf, recvbuf, 100), EINVAL);
	CHECK_EQ(cmd(O_RDWR, EXTERNAL_MODE, &on), 0);
	CHECK_EQ(cmd(O_RDWR, LOOPBACK_MODE, &on), EBUSY);
	CHECK_EQ(cmd(O_RDWR, EXTERNAL_MODE, &on), EBUSY);
	CHECK_EQ(diag_send(LOOPBACK_SEND, sendbuf, recvbuf, 100), EINVAL);
	// Counts outside 46 to 524,288; buffers that are not the program's.
	CHECK_EQ(diag_send(EXTERNAL_SEND, sendbuf, recvbuf, 45), EINVAL);
	CHECK_EQ(diag_send(EXTERNAL_SEND, sendbuf, recvbuf, 524289), EINVAL);
	CHECK_EQ(diag_send(EXTERNAL_SEND, (void *)0xc0100000, recvbuf, 100), EFAULT);
	CHECK_EQ(diag_send(EXTERNAL_SEND, NULL, recvbuf, 100), EFAULT);
	// Nobody answers: the send gives up after five seconds and writes
	// nothing back.
	memset(recvbuf, 0x5a, sizeof(recvbuf));
	CHECK_EQ(diag_send(EXTERNAL_SEND, sendbuf, recvbuf, 1501), EAGAIN);
	int kept = 0;
	for (unsigned i = 0; i < sizeof(recvbuf); i++)
		kept += recvbuf[i] == 0x5a;
	CHECK_EQ(kept, (int)sizeof(recvbuf));
	CHECK_EQ(cmd(O_RDWR, EXTERNAL_MODE, &off), 0);
	CHECK_EQ(cmd(O_RDWR, EXTERNAL_MODE, &off), 0);   // already off
	// The reset leaves either mode.
	CHECK_EQ(cmd(O_RDWR, LOOPBACK_MODE, &on), 0);
	CHECK_EQ(cmd(O_RDWR, RESET, NULL), 0);
	CHECK_EQ(cmd(O_RDWR, EXTERNAL_MODE, &on), 0);
	CHECK_EQ(cmd(O_RDWR, RESET, NULL), 0);
	CHECK_EQ(diag_send(EXTERNAL_SEND, sendbuf, recvbuf, 100), EINVAL);
}

// Internal loopback from a user program. QEMU's 8255x ignores the
// loopback bit, so the train does not come back there: the send then
// gives up after five seconds and writes nothing back (the byte-for-byte
// return is the host register model's case). Either way the mode goes off.
static void case_loopback_train(void)
{
	uint32_t on = 1, off = 0;
	for (unsigned i = 0; i < 1501; i++)
		sendbuf[i] = (unsigned char)(i * 7 + 3);
	memset(recvbuf, 0x5a, sizeof(recvbuf));
	CHECK_EQ(cmd(O_RDWR, LOOPBACK_MODE, &on), 0);
	int e = diag_send(LOOPBACK_SEND, sendbuf, recvbuf, 1501);
	if (e == 0) {
		CHECK_EQ(memcmp(sendbuf, recvbuf, 1501), 0);
	} else {
		CHECK_EQ(e, EAGAIN);
		int kept = 0;
		for (unsigned i = 0; i < sizeof(recvbuf); i++)
			kept += recvbuf[i] == 0x5a;
		CHECK_EQ(kept, (int)sizeof(recvbuf));
	}
	CHECK_EQ(cmd(O_RDWR, LOOPBACK_MODE, &off), 0);
	CHECK_EQ(diag_send(LOOPBACK_SEND, sendbuf, recvbuf, 100), EINVAL);
}

static void case_disable(void) { CHECK_EQ(device_req("fx_disable"), 0); }

static const struct t_case cases[] = {
    {"nodes", case_nodes},
    {"stranger_refused", case_stranger_refused},
    {"never_enabled_reader", case_never_enabled_reader},
    {"never_enabled_writer", case_never_enabled_writer},
    {"enable", case_enable},
    {"config_space", case_config_space},
    {"registers", case_registers},
    {"reader_refused", case_reader_refused},
    {"diagnostic_modes", case_diagnostic_modes},
    {"loopback_train", case_loopback_train},
    {"disable", case_disable},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
