// The "smb" node from user space against QEMU's own SMBus host and its
// EEPROMs at 0x50-0x57: byte and word transfers read back, the 512-byte
// cap, an absent device with and without quiet, the command protocol's
// limit, statistics and the client slots.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);
int kldunload(int fileid);

#define SMB_NONBLOCK 0x80047a01
#define SMB_ADDR 0x80017a02
#define SMB_BYTEPROTO 0x80047a03
#define SMB_OFFSET 0x80047a04
#define SMB_STATS 0xc0047a05
#define SMB_GROUP 0x80017a06
#define SMB_QUIET 0x80017a09

struct bus_stats {
	uint32_t busy_timeouts, busy_loops, read_bytes, write_bytes, ack_timeouts, target_timeouts,
		xmit_failures, collisions, clients;
};

static int smb_at(uint8_t addr)
{
	int fd = open("/dev/smb", O_RDWR);
	if (fd < 0) {
		t_fail(__FILE__, __LINE__, "open /dev/smb: %s", strerror(errno));
		return -1;
	}
	if (ioctl(fd, SMB_ADDR, &addr) != 0)
		t_fail(__FILE__, __LINE__, "address: %s", strerror(errno));
	return fd;
}

static struct bus_stats stats(int fd)
{
	struct bus_stats st;
	memset(&st, 0xFF, sizeof(st));
	void *p = &st;
	if (ioctl(fd, SMB_STATS, &p) != 0)
		t_fail(__FILE__, __LINE__, "statistics: %s", strerror(errno));
	return st;
}

// Lines in the kernel's message buffer holding the text; logged lines
// reach it while the log device is open.
static int msgbuf_count(const char *text)
{
	static char buf[65536];
	size_t len = sizeof(buf) - 1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0)
		return -1;
	size_t n = strlen(text);
	int found = 0;
	for (size_t i = 0; i + n <= len; i++)
		if (memcmp(buf + i, text, n) == 0)
			found++;
	return found;
}

// Bytes written at a file offset read back on every EEPROM (the node:
// root, wheel, owner read-write only).
static void case_bytes(void)
{
	struct stat st;
	CHECK_OK(stat("/dev/smb", &st));
	CHECKF(S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0600, "mode 0%o", st.st_mode);
	CHECK(st.st_uid == 0 && st.st_gid == 0);
	for (uint8_t a = 0x50; a <= 0x57; a++) {
		int fd = smb_at(a);
		T_REQUIRE(fd >= 0);
		uint8_t out[4] = {a, 0x5A, 0xA5, (uint8_t)(a ^ 0xFF)}, in[4] = {0};
		struct bus_stats s0 = stats(fd);
		CHECKF(pwrite(fd, out, 4, 0x10) == 4, "write 0x%x: %s", a, strerror(errno));
		CHECKF(pread(fd, in, 4, 0x10) == 4, "read 0x%x: %s", a, strerror(errno));
		// One transaction a byte, each counted once.
		struct bus_stats s1 = stats(fd);
		CHECK_EQ(s1.write_bytes - s0.write_bytes, 4u);
		CHECK_EQ(s1.read_bytes - s0.read_bytes, 4u);
		CHECKF(memcmp(in, out, 4) == 0, "0x%x: %02x %02x %02x %02x", a, in[0], in[1], in[2],
		       in[3]);
		close(fd);
	}
}

// The offset command makes one word transfer of the next call; three
// bytes are refused with 1; the flag lasts one call either way.
static void case_words(void)
{
	int fd = smb_at(0x51);
	T_REQUIRE(fd >= 0);
	int off = 0x40;
	uint8_t w[2] = {0x34, 0x12}, r[3] = {0};
	CHECK_OK(ioctl(fd, SMB_OFFSET, &off));
	CHECK_EQ(write(fd, w, 2), 2);
	CHECK_OK(ioctl(fd, SMB_OFFSET, &off));
	CHECK_EQ(read(fd, r, 2), 2);
	CHECK(r[0] == 0x34 && r[1] == 0x12);
	CHECK_OK(ioctl(fd, SMB_OFFSET, &off));
	CHECK_ERR(read(fd, r, 3), 1);
	// The flag is gone: the file offset (0) is used again, byte by byte.
	uint8_t z[2];
	CHECK_EQ(pread(fd, z, 2, 0x40), 2);
	CHECK(z[0] == 0x34 && z[1] == 0x12);
	close(fd);
}

static void case_caps_and_errors(void)
{
	static uint8_t big[600];
	int fd = smb_at(0x52);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(pread(fd, big, 600, 0), 512);
	struct bus_stats a = stats(fd);
	uint8_t addr = 0x30, b = 0;
	CHECK_OK(ioctl(fd, SMB_ADDR, &addr));
	errno = 0;
	CHECK(pread(fd, &b, 1, 0) < 0 && errno != 0);
	int loud = errno;
	uint8_t on = 1;
	CHECK_OK(ioctl(fd, SMB_QUIET, &on));
	CHECK(pread(fd, &b, 1, 0) < 0);
	CHECKF(errno == loud, "quiet %d, loud %d", errno, loud);
	struct bus_stats s = stats(fd);
	CHECK(s.read_bytes == a.read_bytes);
	CHECK(s.ack_timeouts + s.xmit_failures + s.collisions >=
	      a.ack_timeouts + a.xmit_failures + a.collisions);
	CHECK_EQ(s.clients, 1u);
	uint32_t v = 0;
	CHECK_ERR(ioctl(fd, 0x40047a7f, &v), ENODEV);
	uint8_t grp = 3; // no group hook on this model: nothing to select
	CHECK_OK(ioctl(fd, SMB_GROUP, &grp));
	addr = 0x53;
	CHECK_OK(ioctl(fd, SMB_ADDR, &addr));
	CHECK_EQ(pread(fd, &b, 1, 0), 1);
	// A write whose bytes cannot be fetched: EFAULT, nothing sent, and the
	// bus is free for the next call.
	struct bus_stats w0 = stats(fd);
	CHECK_ERR(pwrite(fd, (void *)8, 2, 0x30), EFAULT);
	CHECK_EQ(stats(fd).write_bytes, w0.write_bytes);
	CHECK_EQ(pread(fd, &b, 1, 0), 1);
	// A process that only inherited the descriptor has no slot.
	pid_t pid = fork();
	if (pid == 0)
		_exit(read(fd, &b, 1) < 0 && errno == EINVAL && ioctl(fd, SMB_ADDR, &addr) < 0 &&
			      errno == EINVAL
			  ? 0
			  : 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
}

// Twenty live owners fill the table: the next open is refused until one
// of them exits; a process opening again keeps its one slot.
static void case_slots(void)
{
	pid_t kids[20];
	int ready[2], go[2];
	T_REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
	int held = 0;
	for (; held < 20; held++) {
		kids[held] = fork();
		if (kids[held] == 0) {
			close(go[1]);
			close(ready[0]);
			int a = open("/dev/smb", O_RDWR), b = open("/dev/smb", O_RDWR);
			char c = a >= 0 && b >= 0 ? 'y' : 'n';
			write(ready[1], &c, 1);
			read(go[0], &c, 1);
			_exit(0);
		}
		char c = 0;
		if (read(ready[0], &c, 1) != 1 || c != 'y') {
			t_fail(__FILE__, __LINE__, "holder %d could not open twice", held);
			held++;
			break;
		}
	}
	if (held == 20) {
		CHECK_ERR(open("/dev/smb", O_RDWR), EAGAIN);
		kill(kids[0], SIGKILL);
		waitpid(kids[0], NULL, 0);
		kids[0] = 0;
		int fd = open("/dev/smb", O_RDWR);
		CHECKF(fd >= 0, "open after an owner exited: %s", strerror(errno));
		if (fd >= 0) {
			CHECK_EQ(stats(fd).clients, 20u);
			close(fd);
		}
	}
	close(go[1]);
	for (int i = 0; i < held; i++)
		if (kids[i] > 0)
			waitpid(kids[i], NULL, 0);
	close(go[0]);
	close(ready[0]);
	close(ready[1]);
}

// The last close gives the slot back: a process that opened and closed
// the node, still alive, holds none.
static void case_close_frees_the_slot(void)
{
	int ready[2], go[2];
	T_REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
	pid_t kid = fork();
	if (kid == 0) {
		int fd = open("/dev/smb", O_RDWR);
		char c = fd >= 0 && close(fd) == 0 ? 'y' : 'n';
		write(ready[1], &c, 1);
		read(go[0], &c, 1);
		_exit(0);
	}
	char c = 0;
	CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
	int fd = open("/dev/smb", O_RDWR);
	CHECKF(fd >= 0, "open: %s", strerror(errno));
	if (fd >= 0) {
		CHECK_EQ(stats(fd).clients, 1u);
		close(fd);
	}
	write(go[1], "x", 1);
	waitpid(kid, NULL, 0);
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	close(go[1]);
}

// The byte protocol reaches the EEPROM as send-byte and receive-byte: a
// send-byte sets its address pointer, receive-bytes read on from there.
static void case_byte_protocol(void)
{
	int fd = smb_at(0x54);
	T_REQUIRE(fd >= 0);
	uint8_t out[4] = {0xC3, 0x3C, 0x96, 0x69}, in[4] = {0};
	CHECK_EQ(pwrite(fd, out, 4, 0x20), 4);
	int on = 1, off = 0;
	CHECK_OK(ioctl(fd, SMB_BYTEPROTO, &on));
	uint8_t ptr = 0x20;
	CHECK_EQ(write(fd, &ptr, 1), 1);
	CHECK_EQ(read(fd, in, 4), 4);
	CHECKF(memcmp(in, out, 4) == 0, "%02x %02x %02x %02x", in[0], in[1], in[2], in[3]);
	// Cleared: byte-data reads at the file offset again.
	CHECK_OK(ioctl(fd, SMB_BYTEPROTO, &off));
	memset(in, 0, sizeof(in));
	CHECK_EQ(pread(fd, in, 2, 0x22), 2);
	CHECK(in[0] == 0x96 && in[1] == 0x69);
	close(fd);
}

// A failed transfer is logged by the node (and the controller's device
// error by the host) unless the slot is quiet; either way the caller
// gets the controller's code.
static void case_failure_messages(void)
{
	int fd = smb_at(0x30);
	T_REQUIRE(fd >= 0);
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECKF(klog >= 0, "open /dev/klog: %s", strerror(errno));
	static const char rd[] = "SMB read failed addr 0x30, off 0x5, group 0x7f, flags 0x1, len 0x1\n";
	static const char wr[] = "SMB write failed addr 0x30, off 0x6, group 0x7f, flags 0x1, len 0x2\n";
	static const char dev[] = "SMB device error (bus_addr 0x30, index 0x5)";
	static const char rdq[] = "SMB read failed addr 0x30, off 0x7";
	static const char devq[] = "SMB device error (bus_addr 0x30, index 0x7)";
	int r0 = msgbuf_count(rd), w0 = msgbuf_count(wr), d0 = msgbuf_count(dev);
	int q0 = msgbuf_count(rdq), dq0 = msgbuf_count(devq);
	uint8_t b[2] = {1, 2};
	errno = 0;
	CHECK(pread(fd, b, 1, 5) < 0 && errno != 0);
	int loud = errno;
	CHECK(pwrite(fd, b, 2, 6) < 0 && errno == loud);
	uint8_t q = 1;
	CHECK_OK(ioctl(fd, SMB_QUIET, &q));
	CHECK(pread(fd, b, 1, 7) < 0 && errno == loud);
	CHECK_EQ(msgbuf_count(rd), r0 + 1);
	CHECK_EQ(msgbuf_count(wr), w0 + 1);
	CHECK_EQ(msgbuf_count(dev), d0 + 1);
	CHECK_EQ(msgbuf_count(rdq), q0);
	CHECK_EQ(msgbuf_count(devq), dq0);
	if (klog >= 0)
		close(klog);
	close(fd);
}

struct smbhook_calls {
	int recoveries, selects, closes, group;
	int addr, off, len, is_read, flags;
};

static struct smbhook_calls hook_calls(void)
{
	struct smbhook_calls c;
	memset(&c, 0xff, sizeof(c));
	size_t len = sizeof(c);
	if (sysctlbyname("debug.smbhook.calls", &c, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "debug.smbhook.calls: %s", strerror(errno));
	return c;
}

static int hook_set(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof(v));
}

static int hook_get(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "%s: %s", name, strerror(errno));
	return v;
}

// The platform's hooks (played by the smbhooks module): the group is
// selected before a transfer unless it is 0x7f, and a failed select
// stops it; a failed transfer gets one recovery attempt, whose 0 makes
// the call succeed with what it redid and whose code becomes the call's;
// the channel-close hook follows every transfer.
static void case_hooks(void)
{
	int id = kldload("/boot/modules/smbhooks.ko");
	T_REQUIRE(id >= 0);
	int fd = smb_at(0x55);
	T_REQUIRE(fd >= 0);
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	uint8_t b[4] = {0};
	CHECK_OK(hook_set("debug.smbhook.group", 0));
	CHECK_OK(hook_set("debug.smbhook.close", 1));
	struct smbhook_calls c0 = hook_calls();
	CHECK_EQ(pread(fd, b, 1, 0), 1);   // group 0x7f: no select
	struct smbhook_calls c = hook_calls();
	CHECK_EQ(c.selects, c0.selects);
	CHECK_EQ(c.closes, c0.closes + 1);
	uint8_t g = 5;
	CHECK_OK(ioctl(fd, SMB_GROUP, &g));
	CHECK_EQ(pwrite(fd, b, 2, 0x10), 2);
	c = hook_calls();
	CHECK_EQ(c.selects, c0.selects + 1);
	CHECK_EQ(c.group, 5);
	CHECK_EQ(c.closes, c0.closes + 2);
	// A select that fails: its code, no transfer, no close.
	struct bus_stats s0 = stats(fd);
	CHECK_OK(hook_set("debug.smbhook.group", 77));
	CHECK_ERR(pread(fd, b, 1, 0), 77);
	CHECK_EQ(stats(fd).read_bytes, s0.read_bytes);
	CHECK_EQ(hook_calls().closes, c0.closes + 2);
	CHECK_OK(hook_set("debug.smbhook.group", -1));

	// Recovery of a read from an absent device: redone, with the message.
	uint8_t addr = 0x30;
	CHECK_OK(ioctl(fd, SMB_ADDR, &addr));
	CHECK_OK(hook_set("debug.smbhook.recovery", 0));
	static const char ok_rd[] = "Successfully completed SMB read after bus recovery";
	static const char ok_wr[] = "Successfully completed SMB write after bus recovery";
	static const char bad_rd[] = "SMB read failed addr 0x30, off 0x9, group 0x5, flags 0x1, len 0x3";
	int r0 = msgbuf_count(ok_rd), w0 = msgbuf_count(ok_wr), f0 = msgbuf_count(bad_rd);
	memset(b, 0, sizeof(b));
	CHECK_EQ(pread(fd, b, 3, 7), 3);
	CHECK(b[0] == 0xA0 && b[1] == 0xA1 && b[2] == 0xA2);
	c = hook_calls();
	CHECK_EQ(c.recoveries, c0.recoveries + 1);
	CHECK(c.addr == 0x30 && c.off == 7 && c.len == 3 && c.is_read == 1);
	CHECK_EQ(pwrite(fd, b, 2, 8), 2);
	c = hook_calls();
	CHECK(c.recoveries == c0.recoveries + 2 && c.off == 8 && c.len == 2 && c.is_read == 0);
	CHECK_EQ(msgbuf_count(ok_rd), r0 + 1);
	CHECK_EQ(msgbuf_count(ok_wr), w0 + 1);
	// Quiet: the same recovery, no message; then a hook that fails: its
	// code, and the failure message.
	uint8_t q = 1;
	CHECK_OK(ioctl(fd, SMB_QUIET, &q));
	CHECK_EQ(pread(fd, b, 1, 7), 1);
	CHECK_EQ(msgbuf_count(ok_rd), r0 + 1);
	q = 0;
	CHECK_OK(ioctl(fd, SMB_QUIET, &q));
	CHECK_OK(hook_set("debug.smbhook.recovery", 61));
	CHECK_ERR(pread(fd, b, 3, 9), 61);
	CHECK_EQ(msgbuf_count(bad_rd), f0 + 1);
	CHECK_EQ(hook_calls().recoveries, c0.recoveries + 4);
	CHECK_OK(hook_set("debug.smbhook.recovery", -1));
	CHECK_OK(hook_set("debug.smbhook.close", 0));

	// The bus taken by kernel code: a non-blocking slot gets EAGAIN at
	// once, a blocking one after its two-second wait (EWOULDBLOCK, the same
	// code); given back, the node works again, and a second give-back is
	// EACCES.
	addr = 0x55;
	CHECK_OK(ioctl(fd, SMB_ADDR, &addr));
	CHECK_OK(hook_set("debug.smbhook.hold", 1));
	CHECK_EQ(hook_get("debug.smbhook.hold"), 0);
	// Kernel code asking again while it holds it waits its two seconds too.
	CHECK_OK(hook_set("debug.smbhook.hold", 1));
	CHECK_EQ(hook_get("debug.smbhook.hold"), EWOULDBLOCK);
	int nb = 1;
	CHECK_OK(ioctl(fd, SMB_NONBLOCK, &nb));
	CHECK_ERR(pread(fd, b, 1, 0), EAGAIN);
	nb = 0;
	CHECK_OK(ioctl(fd, SMB_NONBLOCK, &nb));
	CHECK_ERR(pread(fd, b, 1, 0), EWOULDBLOCK);
	CHECK_OK(hook_set("debug.smbhook.hold", 0));
	CHECK_EQ(hook_get("debug.smbhook.hold"), 0);
	CHECK_EQ(pread(fd, b, 1, 0), 1);
	CHECK_OK(hook_set("debug.smbhook.hold", 0));
	CHECK_EQ(hook_get("debug.smbhook.hold"), EACCES);
	if (klog >= 0)
		close(klog);
	close(fd);
	CHECK_OK(kldunload(id));
}

static const struct t_case cases[] = {
	{"slots", case_slots},
	{"bytes", case_bytes},
	{"words", case_words},
	{"caps_and_errors", case_caps_and_errors},
	{"close_frees_the_slot", case_close_frees_the_slot},
	{"byte_protocol", case_byte_protocol},
	{"failure_messages", case_failure_messages},
	{"hooks", case_hooks},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
