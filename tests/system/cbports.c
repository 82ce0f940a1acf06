// The control boards' I2C and SPI ports from user space, through "iic" and
// "spi", on the FPGA model (tests/system/modules/cbfpga.cc): a PCF8584 or
// PCA9665 behind each board's port with a 24Cxx-type EEPROM at 0x50
// every other address NAKing, and SPI
// targets behind the simple, chip-select and paged protocols.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kinfo_layout.h"
#include "t.h"

int kldload(const char *file);

enum { OVB, SFCCB, VLTCB, CB, MCS, RCB, VUF };

#define IIC_NONBLOCK 0x80047a01
#define IIC_DEVICE 0x80017a02
#define IIC_RAW 0x80047a03
#define IIC_OFFSET 0x80047a04
#define IIC_STATS 0xc0047a05
#define IIC_GROUP 0x80017a06
#define IIC_RESET 0xc0047a0c
#define IIC_RSTART 0xc0047a0d

#define SPI_NONBLOCK 0x80047a01
#define SPI_TARGET 0x80047a02
#define SPI_STATS 0xc0047a03
#define SPI_MULTI 0x80047a04
#define SPI_MULTI_REL 0x20007a05
#define SPI_RAW_WR 0x80047a06
#define SPI_RAW_RD 0xc0027a07

struct bus_stats {
	uint32_t busy_timeouts, busy_loops, read_bytes, write_bytes, target_ack_timeouts,
		target_timeouts, xmit_failures, collisions, clients;
};

struct spi_stats {
	uint32_t reads, writes, busy_loop_max, busy_loop_err, ack_poll_max, ack_poll_timeouts,
		clients;
};

static int set_int(const char *name, int v) { return sysctlbyname(name, NULL, NULL, &v, sizeof(v)); }

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "%s: %s", name, strerror(errno));
	return v;
}

static void model_loaded(void)
{
	static int done;
	if (done)
		return;
	if (kldload("/boot/modules/cbfpga.ko") < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	done = 1;
}

// The kernel's message buffer holds the text (printf and error-level logs).
// Logged lines reach it while the log device is open (klog_open).
static int msgbuf_count(const char *text)
{
	static char buf[65536];
	size_t len = sizeof(buf) - 1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0)
		return 0;
	size_t n = strlen(text);
	int found = 0;
	for (size_t i = 0; i + n <= len; i++)
		if (memcmp(buf + i, text, n) == 0)
			found++;
	return found;
}

static int msgbuf_has(const char *text) { return msgbuf_count(text) > 0; }

static int klog_open(void)
{
	int fd = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "open /dev/klog: %s", strerror(errno));
	return fd;
}

static int msgbuf_clear(void) { return set_int("kern.msgbuf_clear", 1); }

static int iic_on(int board, int group)
{
	model_loaded();
	if (set_int("debug.cbfpga.iic_board", board) != 0)
		t_fail(__FILE__, __LINE__, "iic_board %d: %s", board, strerror(errno));
	int fd = open("/dev/iic", O_RDWR);
	if (fd < 0) {
		t_fail(__FILE__, __LINE__, "open /dev/iic: %s", strerror(errno));
		t_end();
	}
	uint8_t g = (uint8_t)group, d = 0x50;
	CHECK_OK(ioctl(fd, IIC_GROUP, &g));
	CHECK_OK(ioctl(fd, IIC_DEVICE, &d));
	return fd;
}

static struct bus_stats iic_stats(int fd)
{
	struct bus_stats st;
	memset(&st, 0, sizeof(st));
	void *p = &st;
	CHECK_OK(ioctl(fd, IIC_STATS, &p));
	return st;
}

// Every board's port reaches the chip: a write and read-back through the
// EEPROM, the group landing in the board's group register.
static void case_iic_every_board(void)
{
	static const struct {
		int board, chip;
		const char *name;
	} rows[] = {{OVB, 0, "ovb slow"},   {RCB, 0, "rcb slow"},  {SFCCB, 0, "cbd PCF8584"},
		    {VLTCB, 1, "cbd PCA9665"}, {VUF, 0, "vuf slow"}, {CB, 0, "cb direct"},
		    {MCS, 0, "mcs direct"}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		model_loaded();
		CHECK_OK(set_int("debug.cbfpga.iic_chip", rows[i].chip));
		CHECK_OK(msgbuf_clear());
		int fd = iic_on(rows[i].board, 3 + i);
		uint8_t out[2] = {(uint8_t)(0xA0 + i), (uint8_t)(0xB0 + i)}, in[2] = {0, 0};
		CHECKF(pwrite(fd, out, 2, 0x20 + 2 * i) == 2, "%s: write %s", rows[i].name,
		       strerror(errno));
		CHECKF(pread(fd, in, 2, 0x20 + 2 * i) == 2 && memcmp(in, out, 2) == 0,
		       "%s: read %s %02x %02x", rows[i].name, strerror(errno), in[0], in[1]);
		CHECKF(get_int("debug.cbfpga.iic_group") == 3 + i, "%s: group %d", rows[i].name,
		       get_int("debug.cbfpga.iic_group"));
		if (rows[i].board == SFCCB || rows[i].board == VLTCB) {
			CHECKF(msgbuf_has(rows[i].chip ? "cbd_iic_attach: PCA9665 I2C Controller found."
						       : "cbd_iic_attach: PCF8584 I2C Controller found."),
			       "%s: probe message", rows[i].name);
			CHECK(msgbuf_has("cbd_iic_attach invoked .... "));
		}
		close(fd);
	}
	CHECK_OK(set_int("debug.cbfpga.iic_chip", 0));
}

// The transfer shapes of the node as one table, on a direct port.
static void case_iic_edges(void)
{
	int fd = iic_on(CB, 1);
	static uint8_t big[600], back[600];
	for (int i = 0; i < 600; i++)
		big[i] = (uint8_t)(i ^ 0x5A);
	struct bus_stats s0 = iic_stats(fd);
	// 511 bytes after the pointer byte; the EEPROM's pointer wraps at 256.
	CHECK_EQ(pwrite(fd, big, 600, 0), 511);
	CHECK_EQ(pread(fd, back, 600, 0), 512);
	for (int i = 0; i < 256; i++)
		CHECKF(back[i] == big[(i + 256) < 511 ? i + 256 : i], "byte %d: %02x", i, back[i]);
	struct bus_stats s1 = iic_stats(fd);
	CHECK_EQ(s1.read_bytes - s0.read_bytes, 512);
	CHECK_EQ(s1.clients, 1);

	// Only the low byte of the file offset is the pointer.
	uint8_t b = 0x77;
	CHECK_EQ(pwrite(fd, &b, 1, 0x1234), 1);
	b = 0;
	CHECK_EQ(pread(fd, &b, 1, 0x34), 1);
	CHECK_EQ(b, 0x77);

	// A one-shot offset overrides the file offset for one transfer.
	int off = 0x40;
	CHECK_OK(ioctl(fd, IIC_OFFSET, &off));
	b = 0x41;
	CHECK_EQ(pwrite(fd, &b, 1, 0x10), 1);
	b = 0x42;
	CHECK_EQ(pwrite(fd, &b, 1, 0x11), 1);
	uint8_t two[2];
	CHECK_EQ(pread(fd, two, 2, 0x10), 2);
	CHECK_EQ(two[1], 0x42);
	CHECK_EQ(pread(fd, &b, 1, 0x40), 1);
	CHECK_EQ(b, 0x41);

	// Raw: the caller's first byte is the pointer; a repeated start reads
	// from the pointer it names.
	int on = 1;
	CHECK_OK(ioctl(fd, IIC_RAW, &on));
	uint8_t raw[2] = {0x60, 0x99};
	CHECK_EQ(write(fd, raw, 2), 2);
	off = 0x60;
	CHECK_OK(ioctl(fd, IIC_RSTART, &off));
	b = 0;
	CHECK_EQ(read(fd, &b, 1), 1);
	CHECK_EQ(b, 0x99);
	on = 0;
	CHECK_OK(ioctl(fd, IIC_RAW, &on));
	CHECK_EQ(pread(fd, &b, 1, 0x61), 1);
	CHECK_EQ(b, big[0x61 + 256]);
	int dummy = 0;
	CHECK_OK(ioctl(fd, IIC_RESET, &dummy));
	CHECK_ERR(ioctl(fd, 0xc0047a3f, &dummy), ENODEV);
	close(fd);
}

// Children holding slots: the open after them is refused, and the slot
// of one that exits is taken again.
static pid_t holders[24];

static void release_slots(int go, int n)
{
	close(go);
	for (int i = 0; i < n; i++)
		if (holders[i] > 0)
			waitpid(holders[i], NULL, 0);
}

static int hold_slots(const char *node, int n)
{
	int ready[2], go[2];
	if (pipe(ready) != 0 || pipe(go) != 0)
		return -1;
	for (int i = 0; i < n; i++) {
		holders[i] = fork();
		if (holders[i] == 0) {
			close(go[1]);
			close(ready[0]);
			int fd = open(node, O_RDWR);
			char c = fd >= 0 ? 'y' : 'n';
			write(ready[1], &c, 1);
			read(go[0], &c, 1);
			_exit(0);
		}
		char c = 0;
		read(ready[0], &c, 1);
		if (c != 'y') {
			release_slots(go[1], i + 1);
			n = -1;
			break;
		}
	}
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	return n < 0 ? -1 : go[1];
}

static void slot_limit(const char *node, int slots)
{
	int go = hold_slots(node, slots);
	T_REQUIRE(go >= 0);
	CHECK_ERR(open(node, O_RDWR), EAGAIN);
	kill(holders[0], SIGKILL);
	waitpid(holders[0], NULL, 0);
	holders[0] = 0;
	int fd = open(node, O_RDWR);
	CHECKF(fd >= 0, "%s: open after an owner exited: %s", node, strerror(errno));
	if (fd >= 0)
		close(fd);
	release_slots(go, slots);
}

static void case_iic_slots(void)
{
	int fd = iic_on(CB, 0);
	close(fd);
	slot_limit("/dev/iic", 20);
}

// A bus held busy: three resets, then EBUSY with the time-out counted;
// the bus works again once released.
static void case_iic_busy_bus(void)
{
	int fd = iic_on(CB, 0);
	struct bus_stats s0 = iic_stats(fd);
	CHECK_OK(set_int("debug.cbfpga.iic_resets", 0));
	int klog = klog_open();
	CHECK_OK(msgbuf_clear());
	CHECK_OK(set_int("debug.cbfpga.iic_fault", 1));
	uint8_t b = 1;
	CHECK_ERR(pwrite(fd, &b, 1, 0), EBUSY);
	CHECK_OK(set_int("debug.cbfpga.iic_fault", 0));
	CHECK_EQ(get_int("debug.cbfpga.iic_resets"), 3);
	CHECK_EQ(msgbuf_count("PCF8584(WR): busy at start, attempting to clear"), 3);
	CHECK_EQ(msgbuf_count("PCF8584(WR): busy timeout at start"), 1);
	close(klog);
	CHECK_EQ(iic_stats(fd).busy_timeouts - s0.busy_timeouts, 1);
	CHECK_EQ(pwrite(fd, &b, 1, 0), 1);
	close(fd);
}

// No acknowledge: EIO, and the STOP sent frees the bus for the next one;
// a stuck data line fails the transfer without wedging the bus.
static void case_iic_nak_and_stuck(void)
{
	for (int board = 0; board < 2; board++) {
		CHECK_OK(set_int("debug.cbfpga.iic_chip", board));
		int fd = iic_on(board ? SFCCB : CB, 0);
		uint8_t d = 0x30, b = 5;
		CHECK_OK(ioctl(fd, IIC_DEVICE, &d));
		CHECK_ERR(pwrite(fd, &b, 1, 0), EIO);
		CHECK_ERR(pread(fd, &b, 1, 0), EIO);
		d = 0x50;
		CHECK_OK(ioctl(fd, IIC_DEVICE, &d));
		CHECKF(pwrite(fd, &b, 1, 0) == 1, "board %d after NAK: %s", board, strerror(errno));
		CHECK_OK(set_int("debug.cbfpga.iic_fault", 2));
		CHECKF(pwrite(fd, &b, 1, 0) == -1, "board %d: stuck line succeeded", board);
		CHECK_OK(set_int("debug.cbfpga.iic_fault", 0));
		CHECKF(pwrite(fd, &b, 1, 0) == 1, "board %d after stuck: %s", board, strerror(errno));
		close(fd);
	}
	CHECK_OK(set_int("debug.cbfpga.iic_chip", 0));
}

// PCA9665: a one-byte read, a repeated start, arbitration loss.
static void case_pca9665(void)
{
	CHECK_OK(set_int("debug.cbfpga.iic_chip", 1));
	int fd = iic_on(SFCCB, 2);
	uint8_t b = 0, three[3] = {0x11, 0x22, 0x33};
	CHECK_EQ(pwrite(fd, three, 3, 0x90), 3);
	CHECK_EQ(pread(fd, &b, 1, 0x90), 1);
	CHECK_EQ(b, 0x11);
	int on = 1, off = 0x91;
	CHECK_OK(ioctl(fd, IIC_RAW, &on));
	CHECK_OK(ioctl(fd, IIC_RSTART, &off));
	uint8_t two[2];
	CHECK_EQ(read(fd, two, 2), 2);
	CHECK(two[0] == 0x22 && two[1] == 0x33);
	on = 0;
	CHECK_OK(ioctl(fd, IIC_RAW, &on));
	int klog = klog_open();
	CHECK_OK(msgbuf_clear());
	CHECK_OK(set_int("debug.cbfpga.iic_resets", 0));
	CHECK_OK(set_int("debug.cbfpga.pca_start", 0x38));
	CHECK_ERR(pwrite(fd, &b, 1, 0), EIO);
	CHECK_OK(set_int("debug.cbfpga.pca_start", -1));
	CHECK(msgbuf_has("PCA9665: Arbitration lost"));
	close(klog);
	CHECK(get_int("debug.cbfpga.iic_resets") >= 1);
	CHECK_EQ(pread(fd, &b, 1, 0x90), 1);
	close(fd);
	CHECK_OK(set_int("debug.cbfpga.iic_chip", 0));
}

// A slow port that never idles answers 0xFF after its bounded wait.
// A slow-bus port that never idles, or whose cycle never ends, answers
// 0xFF to a register read and names the board and the wait in the
// message; a register write (the controller set-up at attach) names its
// idle wait. The cbd boards' port says nothing.
static void case_slow_bus_timeout(void)
{
	static const struct {
		int board, mode;
		const char *read_msg, *write_msg;
	} rows[] = {
		{OVB, 1, "ovb_iic_ctlr_reg_read timed out waiting for idle\n",
		 "ovb_iic_ctlr_reg_write timed out waiting for idle\n"},
		{OVB, 2, "ovb_iic_ctlr_reg_read timed out waiting for data\n", NULL},
		{RCB, 1, "rcb_iic_ctlr_reg_read timed out waiting for idle\n",
		 "rcb_iic_ctlr_reg_write timed out waiting for idle\n"},
		{RCB, 2, "rcb_iic_ctlr_reg_read timed out waiting for data\n", NULL},
		{VUF, 1, "vuf_iic_ctlr_reg_read timed out waiting for idle\n",
		 "vuf_iic_ctlr_reg_write timed out waiting for idle\n"},
		{VUF, 2, "vuf_iic_ctlr_reg_read timed out waiting for data\n", NULL},
		{SFCCB, 1, NULL, NULL},
		{SFCCB, 2, NULL, NULL},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int fd = iic_on(rows[i].board, 0);
		close(fd);
		CHECK_OK(msgbuf_clear());
		CHECK_OK(set_int("debug.cbfpga.slow_busy", rows[i].mode));
		CHECKF(get_int("debug.cbfpga.iic_peek") == 0xFF, "row %d: not 0xFF", i);
		if (rows[i].mode == 1) // attach programs the controller
			CHECK_OK(set_int("debug.cbfpga.iic_board", rows[i].board));
		CHECK_OK(set_int("debug.cbfpga.slow_busy", 0));
		if (rows[i].read_msg != NULL)
			CHECKF(msgbuf_has(rows[i].read_msg), "row %d: %s", i, rows[i].read_msg);
		else
			CHECKF(!msgbuf_has("_iic_ctlr_reg_"), "row %d: the cbd port spoke", i);
		if (rows[i].write_msg != NULL)
			CHECKF(msgbuf_has(rows[i].write_msg), "row %d: %s", i, rows[i].write_msg);
		if (rows[i].mode == 2)
			CHECKF(!msgbuf_has("waiting for idle"), "row %d: the port was idle", i);
		CHECK(get_int("debug.cbfpga.iic_peek") != 0xFF);
	}
}

static int spi_on(int board, int chip, int page, int reg)
{
	model_loaded();
	if (set_int("debug.cbfpga.spi_board", board) != 0)
		t_fail(__FILE__, __LINE__, "spi_board %d: %s", board, strerror(errno));
	int fd = open("/dev/spi", O_RDWR);
	if (fd < 0) {
		t_fail(__FILE__, __LINE__, "open /dev/spi: %s", strerror(errno));
		t_end();
	}
	uint32_t t = (uint32_t)chip << 16 | (uint32_t)page << 8 | (uint32_t)reg;
	CHECK_OK(ioctl(fd, SPI_TARGET, &t));
	return fd;
}

static const char *spi_log(void)
{
	static char buf[512];
	size_t len = sizeof(buf) - 1;
	buf[0] = 0;
	if (sysctlbyname("debug.cbfpga.spi_log", buf, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "spi_log: %s", strerror(errno));
	return buf;
}

static struct spi_stats spi_stats(int fd)
{
	struct spi_stats st;
	memset(&st, 0, sizeof(st));
	void *p = &st;
	CHECK_OK(ioctl(fd, SPI_STATS, &p));
	return st;
}

// What each protocol puts on the wire, as the targets saw it: chip,
// register, then the bytes in staging order.
static void case_spi_protocols(void)
{
	static const struct {
		int board, chip, page, reg;
		const char *data, *wire;
		int back;
	} rows[] = {
		{CB, 1, 2, 0x10, "ABC", " W1.ff:02 W1.10:43,42,41", 3},
		{CB, 5, 1, 0x40, "ABCDEFGH", " W5.ff:01 W5.40:48,47,46,45,44,43,42,41", 8},
		{RCB, 2, 0, 0x05, "\x01\x02\x03\x04", " W2.05:01 W2.05:02 W2.05:03 W2.05:04", 0},
		{OVB, 3, 0, 0x90, "xy", " W3.10:78 W3.11:79", 2},
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int fd = spi_on(rows[i].board, rows[i].chip, rows[i].page, rows[i].reg);
		spi_log();
		size_t n = strlen(rows[i].data);
		CHECKF(write(fd, rows[i].data, n) == (ssize_t)n, "row %d: write %s", i, strerror(errno));
		CHECK_STREQ(spi_log(), rows[i].wire);
		char in[8] = {0};
		if (rows[i].back > 0) {
			CHECK_EQ(read(fd, in, rows[i].back), rows[i].back);
			CHECKF(memcmp(in, rows[i].data, rows[i].back) == 0, "row %d: read %02x %02x", i,
			       in[0], in[1]);
		} else { // the same register read twice
			CHECK_EQ(read(fd, in, 2), 2);
			CHECK(in[0] == 4 && in[1] == 4);
		}
		close(fd);
	}
	// The chip-select protocol addresses every byte to its own chip: a
	// read of chip 6 after a write to chip 2 reads chip 6.
	int fd = spi_on(RCB, 2, 0, 0x07);
	CHECK_EQ(write(fd, "Q", 1), 1);
	uint32_t t = 6u << 16 | 0x07;
	CHECK_OK(ioctl(fd, SPI_TARGET, &t));
	char c = 0;
	CHECK_EQ(read(fd, &c, 1), 1);
	CHECK_EQ(c, 0);
	t = 2u << 16 | 0x07;
	CHECK_OK(ioctl(fd, SPI_TARGET, &t));
	CHECK_EQ(read(fd, &c, 1), 1);
	CHECK_EQ(c, 'Q');
	close(fd);
}

static void case_spi_errors(void)
{
	int fd = spi_on(CB, 1, 0, 0x20);
	spi_log();
	char nine[9] = "ABCDEFGH";
	CHECK_ERR(write(fd, nine, 9), EINVAL);
	CHECK_STREQ(spi_log(), "");
	struct spi_stats s0 = spi_stats(fd);
	CHECK_EQ(s0.clients, 1);
	CHECK_OK(set_int("debug.cbfpga.spi_tgt_busy", 1));
	CHECK_ERR(write(fd, "A", 1), EBUSY);
	CHECK_OK(set_int("debug.cbfpga.spi_tgt_busy", 0));
	CHECK_OK(set_int("debug.cbfpga.spi_ack_polls", -1));
	char b[2];
	CHECK_ERR(read(fd, b, 2), EIO);
	CHECK_OK(set_int("debug.cbfpga.spi_ack_polls", 3));
	CHECK_EQ(read(fd, b, 2), 2);
	CHECK_OK(set_int("debug.cbfpga.spi_ack_polls", 0));
	CHECK_OK(set_int("debug.cbfpga.spi_busy", 1));
	CHECK_ERR(write(fd, "A", 1), EIO);
	CHECK_OK(set_int("debug.cbfpga.spi_busy", 0));
	struct spi_stats s1 = spi_stats(fd);
	CHECK_EQ(s1.ack_poll_timeouts - s0.ack_poll_timeouts, 1);
	CHECK(s1.ack_poll_max >= 3);
	CHECK(s1.busy_loop_err > s0.busy_loop_err);
	CHECK_EQ(s1.busy_loop_max, 999);
	uint32_t raw = 0x12345678;
	uint16_t raw16 = 0x10;
	CHECK_ERR(ioctl(fd, SPI_RAW_WR, &raw), ENXIO);
	CHECK_ERR(ioctl(fd, SPI_RAW_RD, &raw16), ENXIO);
	CHECK_ERR(ioctl(fd, 0x80047a3f, &raw), ENODEV);
	close(fd);
	// A master that never finishes fails the byte routines of the simple
	// and chip-select protocols with EIO and their messages.
	static const struct {
		int board, chip;
		const char *wmsg, *rmsg;
	} stuck[] = {
		{OVB, 3, "ovb_spi_write_byte spi_write_byte failed (target chip_id 0x3)\n",
		 "ovb_spi_read_byte spi_read_byte failed (target chip_id 0x3)\n"},
		{RCB, 2, "spi_write_byte spi_write_byte failed (target chip_id 0x2)\n",
		 "spi_read_byte spi_read_byte failed (target chip_id 0x2)\n"},
	};
	int klog = klog_open();
	for (int i = 0; i < T_COUNT(stuck); i++) {
		fd = spi_on(stuck[i].board, stuck[i].chip, 0, 0x05);
		CHECK_OK(msgbuf_clear());
		CHECK_OK(set_int("debug.cbfpga.spi_busy", 1));
		CHECKF(write(fd, "A", 1) < 0 && errno == EIO, "row %d: write", i);
		CHECKF(read(fd, b, 1) < 0 && errno == EIO, "row %d: read", i);
		CHECK_OK(set_int("debug.cbfpga.spi_busy", 0));
		CHECKF(msgbuf_has(stuck[i].wmsg), "row %d: %s", i, stuck[i].wmsg);
		CHECKF(msgbuf_has(stuck[i].rmsg), "row %d: %s", i, stuck[i].rmsg);
		close(fd);
	}
	close(klog);
	// Pindora and Morelta have no transfer routines.
	fd = spi_on(SFCCB, 0, 0, 0);
	CHECK_ERR(write(fd, "A", 1), ENXIO);
	CHECK_ERR(read(fd, b, 1), ENXIO);
	close(fd);
}

// A process holding no slot (here one that inherited the descriptor) is
// refused every entry, and the bus is not touched for it.
static void case_spi_no_slot(void)
{
	int fd = spi_on(RCB, 2, 0, 5);
	spi_log();
	pid_t kid = fork();
	if (kid == 0) {
		char b[2] = {'N', 'N'};
		uint32_t t = 2 << 16 | 5;
		char r[3];
		r[0] = read(fd, b, 2) == -1 && errno == EINVAL ? 'o' : 'x';
		r[1] = write(fd, b, 2) == -1 && errno == EINVAL ? 'o' : 'x';
		r[2] = ioctl(fd, SPI_TARGET, &t) == -1 && errno == EINVAL ? 'o' : 'x';
		_exit(memcmp(r, "ooo", 3) == 0 ? 0 : 1 + (r[0] == 'x') + 2 * (r[1] == 'x') + 4 * (r[2] == 'x'));
	}
	int status = -1;
	CHECK_EQ(waitpid(kid, &status, 0), kid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child status %#x", status);
	CHECK_STREQ(spi_log(), "");
	close(fd);
}

// Each transfer gives the bus back: after one process's read or write,
// another's non-blocking transfer does not find the bus taken.
static void case_spi_bus_released(void)
{
	int fd = spi_on(RCB, 3, 0, 7);
	for (int op = 0; op < 2; op++) {
		char b[2] = {'P', 'Q'};
		if (op == 0)
			CHECK_EQ(read(fd, b, 2), 2);
		else
			CHECK_EQ(write(fd, b, 2), 2);
		pid_t kid = fork();
		if (kid == 0) {
			int f = open("/dev/spi", O_RDWR);
			uint32_t z = 0, t = 3 << 16 | 7;
			_exit(f >= 0 && ioctl(f, SPI_TARGET, &t) == 0 && ioctl(f, SPI_NONBLOCK, &z) == 0 &&
				      write(f, "C", 1) == 1
				  ? 0
				  : 1);
		}
		int status = -1;
		CHECK_EQ(waitpid(kid, &status, 0), kid);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "after %s: child status %#x",
		       op == 0 ? "read" : "write", status);
	}
	close(fd);
}

static void case_spi_slots(void)
{
	int fd = spi_on(RCB, 0, 0, 0);
	close(fd);
	slot_limit("/dev/spi", 8);
}

// Multi-access: while one process holds it, another's transfer and take
// are refused without blocking and go through after the release.
static void case_spi_multi_access(void)
{
	int fd = spi_on(RCB, 4, 0, 1);
	uint32_t wait = 0;
	CHECK_OK(ioctl(fd, SPI_MULTI, &wait));
	CHECK_OK(ioctl(fd, SPI_MULTI, &wait));
	CHECK_EQ(write(fd, "M", 1), 1);
	int up[2], down[2];
	T_REQUIRE(pipe(up) == 0 && pipe(down) == 0);
	pid_t kid = fork();
	if (kid == 0) {
		int f = open("/dev/spi", O_RDWR);
		uint32_t z = 0, t = 4 << 16 | 1;
		char r[4] = {'o', 'o', 'o', 'o'};
		if (f < 0 || ioctl(f, SPI_TARGET, &t) != 0 || ioctl(f, SPI_NONBLOCK, &z) != 0)
			r[0] = 'x';
		else {
			r[0] = write(f, "K", 1) == -1 && errno == EAGAIN ? 'o' : 'x';
			r[1] = ioctl(f, SPI_MULTI, &z) == -1 && errno == EAGAIN ? 'o' : 'x';
			r[2] = ioctl(f, SPI_MULTI_REL, NULL) == -1 && errno == EACCES ? 'o' : 'x';
		}
		write(up[1], r, 3);
		char c;
		read(down[0], &c, 1); // the parent has released
		r[3] = write(f, "K", 1) == 1 ? 'o' : 'x';
		write(up[1], r + 3, 1);
		_exit(0);
	}
	char r[4] = {0};
	CHECK_EQ(read(up[0], r, 3), 3);
	CHECK_OK(ioctl(fd, SPI_MULTI_REL, NULL));
	CHECK_ERR(ioctl(fd, SPI_MULTI_REL, NULL), EACCES);
	write(down[1], "g", 1);
	CHECK_EQ(read(up[0], r + 3, 1), 1);
	waitpid(kid, NULL, 0);
	CHECKF(memcmp(r, "oooo", 4) == 0, "child: %.4s (write, take, release, write after)", r);
	// A holder that exits without releasing is dropped at the next request.
	kid = fork();
	if (kid == 0) {
		int f = open("/dev/spi", O_RDWR);
		uint32_t z = 0;
		_exit(f >= 0 && ioctl(f, SPI_MULTI, &z) == 0 ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(kid, &status, 0), kid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	uint32_t z = 0;
	CHECK_OK(ioctl(fd, SPI_NONBLOCK, &z));
	CHECK_EQ(write(fd, "D", 1), 1);
	CHECK_OK(ioctl(fd, SPI_MULTI, &z));
	CHECK_OK(ioctl(fd, SPI_MULTI_REL, NULL));
	close(fd);
}

int __sys_nanosleep(const void *req, void *rem);

// Until pid sleeps with the wait message (its kern.proc.pid record).
static void await_sleep(pid_t pid, const char *wmesg)
{
	int mib[4] = {1, 14, 1, pid};
	static unsigned char kp[KIL_SIZE];
	for (;;) {
		size_t len = sizeof(kp);
		if (sysctl(mib, 4, kp, &len, NULL, 0) == 0 && len == KIL_SIZE &&
		    strcmp((const char *)kp + KIL_wmesg, wmesg) == 0)
			return;
		struct {
			long sec, nsec;
		} ts = {0, 20000000};
		__sys_nanosleep(&ts, NULL);
	}
}

// A blocking take and a blocking transfer sleep while another process
// holds multi-access and go through once it releases.
static void case_spi_multi_waiters(void)
{
	static const struct {
		const char *wmesg;
		int take;
	} rows[] = {
		{"spireq", 0},
		{"spimas", 1},
	};
	int fd = spi_on(RCB, 4, 0, 1);
	for (int i = 0; i < T_COUNT(rows); i++) {
		uint32_t z = 0;
		CHECK_OK(ioctl(fd, SPI_MULTI, &z));
		pid_t kid = fork();
		if (kid == 0) {
			int f = open("/dev/spi", O_RDWR);
			uint32_t t = 4 << 16 | 1, one = 1;
			if (f < 0 || ioctl(f, SPI_TARGET, &t) != 0)
				_exit(2);
			if (rows[i].take && ioctl(f, SPI_MULTI, &one) != 0)
				_exit(3);
			// A transfer's sleep ends in a time-out; after one the hold
			// may have gone already.
			ssize_t w;
			while ((w = write(f, "W", 1)) == -1 && errno == EAGAIN && !rows[i].take)
				;
			if (w != 1)
				_exit(4);
			_exit(rows[i].take && ioctl(f, SPI_MULTI_REL, NULL) != 0 ? 5 : 0);
		}
		await_sleep(kid, rows[i].wmesg);
		CHECK_OK(ioctl(fd, SPI_MULTI_REL, NULL));
		int status = -1;
		CHECK_EQ(waitpid(kid, &status, 0), kid);
		CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "row %d: child status %#x", i,
		       status);
		T_REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	// A hold that stays: the blocking transfer's sleep ends in its time-out,
	// which the write answers.
	uint32_t z = 0;
	CHECK_OK(ioctl(fd, SPI_MULTI, &z));
	pid_t kid = fork();
	if (kid == 0) {
		int f = open("/dev/spi", O_RDWR);
		_exit(f >= 0 && write(f, "T", 1) == -1 && errno == EAGAIN ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(kid, &status, 0), kid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "held: child status %#x", status);
	CHECK_OK(ioctl(fd, SPI_MULTI_REL, NULL));
	close(fd);
}

// ovb reads its OEM customer id from the midplane EEPROM (group 1, 0x51,
// offset 0x33) at attach; with bit 29 of 0x14 set it tries five times.
static void case_oem_customer_id(void)
{
	model_loaded();
	CHECK_EQ(get_int("debug.cbfpga.customer_id"), 0x2A);
	int ovb = open("/dev/ovb", O_RDWR);
	T_REQUIRE(ovb >= 0);
	int fd = iic_on(OVB, 0);
	close(fd);
	int klog = klog_open();
	static const struct {
		uint32_t r14;
		int present, retries, id;
	} rows[] = {
		{0, 0, 0, 7},                         // one read, failed: unchanged
		{1u << 29, 0, 5, 7},                  // five tries, slot 1 backing off
		{1u << 29 | 1u << 27, 0, 5, 7},       // five tries from slot 0
		{1u << 29, 1, 0, 0x2A},               // first try reads it
		{0, 1, 0, 0x2A},
	};
	int inits[T_COUNT(rows)];
	for (int i = 0; i < T_COUNT(rows); i++) {
		CHECK_EQ(pwrite(ovb, &rows[i].r14, 4, 0x14), 4);
		CHECK_OK(set_int("debug.cbfpga.midplane", rows[i].present));
		CHECK_OK(msgbuf_clear());
		CHECK_OK(set_int("debug.cbfpga.iic_inits", 0));
		CHECK_OK(set_int("debug.cbfpga.customer_id", 7));
		inits[i] = get_int("debug.cbfpga.iic_inits");
		CHECKF(get_int("debug.cbfpga.customer_id") == rows[i].id, "row %d: id %#x", i,
		       get_int("debug.cbfpga.customer_id"));
		CHECKF(msgbuf_count("ovb_init_oem_customer_id: failed to read customer_id from ideeprom, retry") ==
			       rows[i].retries,
		       "row %d: retries", i);
		if (rows[i].retries > 0)
			CHECK(msgbuf_has("from ideeprom, retry 5"));
		CHECKF(msgbuf_has("ovb_init_oem_customer_id: failed to read customer_id from midplane ideeprom") ==
			       (rows[i].id == 7),
		       "row %d: final message", i);
		if (rows[i].id == 0x2A)
			CHECK(msgbuf_has("customer_id = 0x2a"));
	}
	// Each failed try of the retrying read re-initialises the controller.
	for (int i = 0; i < T_COUNT(rows); i++)
		CHECKF(inits[i] == rows[i].retries, "row %d: %d controller initialisations", i,
		       inits[i]);
	uint32_t zero = 0;
	CHECK_EQ(pwrite(ovb, &zero, 4, 0x14), 4);
	close(klog);
	close(ovb);
}

// The enhanced ovb's ZL30143 set-up over SPI chip 0: reset pulse, the
// ready bit of register 0, then its register writes in order.
static void case_zl30143(void)
{
	static const char setup[] =
		" W0.01:00 W0.24:ff W0.25:ff W0.26:ff W0.27:ff W0.64:08 W0.68:00"
		" W0.64:00 W0.50:00 W0.60:a0 W0.1f:02 W0.36:85 W0.48:81 W0.38:7e"
		" W0.39:09 W0.4a:7e W0.4b:09 W0.3e:05 W0.3f:00 W0.37:05 W0.49:01";
	int klog = klog_open();
	int fd = spi_on(OVB, 0, 0, 0);
	spi_log();
	CHECK_OK(msgbuf_clear());
	CHECK_OK(set_int("debug.cbfpga.zl_init", 1));
	CHECK_EQ(get_int("debug.cbfpga.zl_init"), 0);
	CHECK_EQ(get_int("debug.cbfpga.zl_pulsed"), 1);
	CHECK_STREQ(spi_log(), setup);
	CHECK(msgbuf_has("spi: zl30143 clock initialized to 19.44 MHz"));
	CHECK(!msgbuf_has("failed to initialize zl30143 device"));
	// Not ready: nothing written.
	CHECK_EQ(write(fd, "\0", 1), 1);
	spi_log();
	CHECK_OK(set_int("debug.cbfpga.zl_init", 1));
	CHECK_EQ(get_int("debug.cbfpga.zl_init"), -1);
	CHECK_STREQ(spi_log(), "");
	CHECK(msgbuf_has("ovb_spi_zl30143_init: zl30143 dev not ready"));
	// The attach reports the failure and goes on.
	CHECK(msgbuf_has("ovb_attach: failed to initialize zl30143 device\n"));
	CHECK_EQ(write(fd, "\x80", 1), 1);
	// The master never idles: the first read fails.
	CHECK_OK(set_int("debug.cbfpga.spi_busy", 1));
	CHECK_OK(set_int("debug.cbfpga.zl_init", 1));
	CHECK_OK(set_int("debug.cbfpga.spi_busy", 0));
	CHECK_EQ(get_int("debug.cbfpga.zl_init"), -1);
	// The fourth set-up write never ends: the set-up stops there.
	spi_log();
	CHECK_OK(set_int("debug.cbfpga.spi_busy_at", 5));
	CHECK_OK(set_int("debug.cbfpga.zl_init", 1));
	CHECK_EQ(get_int("debug.cbfpga.zl_init"), -1);
	CHECK_STREQ(spi_log(), " W0.01:00 W0.24:ff W0.25:ff W0.26:ff");
	CHECK_OK(set_int("debug.cbfpga.spi_busy_at", 0));
	close(fd);
	// Another board's SPI port is not ovb's.
	fd = spi_on(RCB, 0, 0, 0);
	close(fd);
	CHECK_OK(set_int("debug.cbfpga.zl_init", 1));
	CHECK_EQ(get_int("debug.cbfpga.zl_init"), -1);
	CHECK(msgbuf_has("ovb_spi_zl30143_init: spi dev is not initialized"));
	close(klog);
}

// The 1-wire CRC-8 as the data sheets give it: shift right, 0x8C.
static uint8_t crc8(const uint8_t *b, int n)
{
	uint8_t c = 0;
	for (int i = 0; i < n; i++)
		for (int k = 0; k < 8; k++) {
			int mix = (c ^ (b[i] >> k)) & 1;
			c >>= 1;
			if (mix)
				c ^= 0x8C;
		}
	return c;
}

struct ds2432_req {
	uint32_t unused0, unused1, addr, bus, unused2;
	uint8_t rom[8];
};

static void expected_rom(uint8_t family, uint8_t rom[8])
{
	static const uint8_t serial[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
	rom[0] = family;
	memcpy(rom + 1, serial, 6);
	rom[7] = crc8(rom, 7);
}

static int ds2432_read(int fd, uint32_t bus, uint8_t rom[8])
{
	struct ds2432_req r = {0, 0, 0x18, bus, 0, {0}};
	int rc = ioctl(fd, 0xC01C7A08, &r);
	memcpy(rom, r.rom, 8);
	return rc;
}

// The DS2432's ROM id through the bridge, over I2C and SMBus: the id, a
// corrupted CRC (EIO), no device or a bridge that stays busy (ENXIO), the
// SMBus group selected unless it is 127.
static void case_onewire_ds2432(void)
{
	uint8_t want[8], rom[8];
	static const uint8_t published[8] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2};
	CHECK_EQ(crc8(published, 7), published[7]); // the reference CRC itself
	expected_rom(0xB3, want);
	int fd = iic_on(RCB, 0);
	CHECK_OK(set_int("debug.cbfpga.ow_slave", 1));
	CHECK_OK(ds2432_read(fd, 1, rom));
	CHECK(memcmp(rom, want, 8) == 0);
	CHECK_OK(set_int("debug.cbfpga.ow_corrupt", 1));
	CHECK_ERR(ds2432_read(fd, 1, rom), EIO);
	CHECK_OK(set_int("debug.cbfpga.ow_corrupt", 0));
	CHECK_OK(set_int("debug.cbfpga.ow_slave", 0));
	CHECK_ERR(ds2432_read(fd, 1, rom), ENXIO);
	CHECK_OK(set_int("debug.cbfpga.ow_slave", 1));
	CHECK_OK(set_int("debug.cbfpga.ow_busy", 1));
	CHECK_ERR(ds2432_read(fd, 1, rom), ENXIO);
	CHECK_OK(set_int("debug.cbfpga.ow_busy", 0));
	close(fd);
	int sfd = open("/dev/smb", O_RDWR);
	T_REQUIRE(sfd >= 0);
	int selects = get_int("debug.cbfpga.ow_group_selects");
	memset(rom, 0, 8);
	CHECK_OK(ds2432_read(sfd, 127, rom));
	CHECK(memcmp(rom, want, 8) == 0);
	CHECK_EQ(get_int("debug.cbfpga.ow_group_selects"), selects);
	memset(rom, 0, 8);
	CHECK_OK(ds2432_read(sfd, 2, rom));
	CHECK(memcmp(rom, want, 8) == 0);
	CHECK(get_int("debug.cbfpga.ow_group_selects") > selects);
	CHECK_EQ(get_int("debug.cbfpga.ow_last_group"), 2);
	close(sfd);
	set_int("debug.cbfpga.ow_slave", 0);
}

// The DS2502 over I2C: only on its products with the mastership word set;
// a failed read is retried by the next call; once read it is cached.
static void case_onewire_ds2502(void)
{
	uint8_t want[8], rom[8], mem[128];
	expected_rom(0x09, want);
	int keep_type = get_int("debug.cbfpga.product_type"), keep_cap = get_int("debug.cbfpga.master_cap");
	CHECK_OK(set_int("debug.cbfpga.ds2502_platform", 20));
	int fd = iic_on(RCB, 1);
	uint32_t rec = (uint32_t)(uintptr_t)rom;
	CHECK_OK(set_int("debug.cbfpga.ow_slave", 2));
	CHECK_OK(set_int("debug.cbfpga.product_type", 3));
	int resets = get_int("debug.cbfpga.ow_resets");
	memset(rom, 0xEE, 8);
	CHECK_OK(ioctl(fd, 0xC0047A08, &rec));
	CHECK_EQ(get_int("debug.cbfpga.ow_resets"), resets); // not this product: nothing read
	CHECK_OK(set_int("debug.cbfpga.product_type", 21));
	CHECK_OK(set_int("debug.cbfpga.master_cap", 1));
	CHECK_OK(set_int("debug.cbfpga.ow_slave", 0));
	CHECK_ERR(ioctl(fd, 0xC0047A08, &rec), 1);
	// With no device on the bridge, a read that is tried fails: the
	// products that carry the memory try, the others and a backup
	// routing engine answer 0 at once.
	static const struct {
		int type, master, err;
	} products[] = {
	    {20, 1, 1},  {21, 1, 1},  {33, 1, 1},  {48, 1, 1},  {88, 1, 1},  {89, 1, 1},
	    {120, 1, 1}, {121, 1, 1}, {122, 1, 1}, {123, 1, 1}, {19, 1, 0},  {22, 1, 0},
	    {32, 1, 0},  {34, 1, 0},  {47, 1, 0},  {49, 1, 0},  {87, 1, 0},  {90, 1, 0},
	    {119, 1, 0}, {124, 1, 0}, {21, 0, 0},  {120, 0, 0},
	};
	for (size_t i = 0; i < sizeof(products) / sizeof(products[0]); i++) {
		CHECK_OK(set_int("debug.cbfpga.product_type", products[i].type));
		CHECK_OK(set_int("debug.cbfpga.master_cap", products[i].master));
		errno = 0;
		int rc = ioctl(fd, 0xC0047A08, &rec);
		int err = rc < 0 ? errno : 0;
		CHECKF(err == products[i].err, "product %d master %d: error %d, want %d",
		       products[i].type, products[i].master, err, products[i].err);
	}
	CHECK_OK(set_int("debug.cbfpga.product_type", 21));
	CHECK_OK(set_int("debug.cbfpga.master_cap", 1));
	CHECK_OK(set_int("debug.cbfpga.ow_slave", 2));
	// A memory whose Read Memory command comes back with a wrong CRC is
	// refused, and nothing is kept: the next read goes to the device.
	CHECK_OK(set_int("debug.cbfpga.ow_corrupt", 2));
	CHECK_ERR(ioctl(fd, 0xC0047A08, &rec), 1);
	CHECK_OK(set_int("debug.cbfpga.ow_corrupt", 0));
	CHECK_OK(ioctl(fd, 0xC0047A08, &rec));
	CHECK(memcmp(rom, want, 8) == 0);
	resets = get_int("debug.cbfpga.ow_resets");
	rec = (uint32_t)(uintptr_t)mem;
	CHECK_OK(ioctl(fd, 0xC0047A07, &rec));
	int same = 1;
	for (int i = 0; i < 128; i++)
		same &= mem[i] == (uint8_t)(0xA0 ^ i);
	CHECK(same);
	CHECK_EQ(get_int("debug.cbfpga.ow_resets"), resets); // the cached image
	close(fd);
	set_int("debug.cbfpga.ow_slave", 0);
	set_int("debug.cbfpga.master_cap", keep_cap);
	set_int("debug.cbfpga.product_type", keep_type);
}

static const struct t_case cases[] = {
	{"onewire_ds2432", case_onewire_ds2432},
	{"onewire_ds2502", case_onewire_ds2502},
	{"zl30143", case_zl30143},
	{"oem_customer_id", case_oem_customer_id},
	{"iic_every_board", case_iic_every_board},
	{"iic_edges", case_iic_edges},
	{"iic_slots", case_iic_slots},
	{"iic_busy_bus", case_iic_busy_bus},
	{"iic_nak_and_stuck", case_iic_nak_and_stuck},
	{"pca9665", case_pca9665},
	{"slow_bus_timeout", case_slow_bus_timeout},
	{"spi_protocols", case_spi_protocols},
	{"spi_errors", case_spi_errors},
	{"spi_no_slot", case_spi_no_slot},
	{"spi_bus_released", case_spi_bus_released},
	{"spi_slots", case_spi_slots},
	{"spi_multi_access", case_spi_multi_access},
	{"spi_multi_waiters", case_spi_multi_waiters},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
