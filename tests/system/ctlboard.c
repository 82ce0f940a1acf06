// The control-board nodes from user space, against the FPGA model module
// (tests/system/modules/cbfpga.cc), which stands one simulated PCI function
// per board member and attaches them: window bounds per member, misaligned
// word writes (their message is checked by the host tests: it reaches the
// console only), signal registration and delivery of a raised source until it
// is acknowledged, unknown commands, the reset pulses each attach gave and
// the registers it left set.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);

enum { OVB, SFCCB, VLTCB, CB, MCS, RCB, VUF };
static const char *const nodes[] = {"/dev/ovb", "/dev/sfccb", "/dev/vltcb", "/dev/cb",
				    "/dev/mcs", "/dev/rcb", "/dev/vuf"};

static void model_loaded(void)
{
	static int done;
	if (done)
		return;
	int r = kldload("/boot/modules/cbfpga.ko");
	if (r < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	done = 1;
}

static int open_node(int m)
{
	model_loaded();
	int fd = open(nodes[m], O_RDWR);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "open %s: %s", nodes[m], strerror(errno));
	return fd;
}

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

// Every attach pulsed its reset bits in the order of the board's table.
static void case_attach_resets(void)
{
	for (int m = 0; m < T_COUNT(nodes); m++) {
		int fd = open_node(m);
		CHECKF(fd >= 0, "%s", nodes[m]);
		if (fd >= 0)
			close(fd);
	}
	char pulses[1024] = {0};
	size_t len = sizeof(pulses) - 1;
	CHECK_OK(sysctlbyname("debug.cbfpga.pulses", pulses, &len, NULL, 0));
	static const char *const want[] = {
		"0: 2 4 8 10 20 40 1 80\n", // ovb, variant 1
		"1: 2 4 8 10 20 40 1 80\n", // sfccb
		"2: 1000000\n",             // vltcb
		"3: 10\n",                  // cb, multichassis (no 0x80 pulse)
		"4: 10 80\n",               // mcs
		"5: 1 10\n",                // rcb
		"6:\n",                     // vuf has none
	};
	for (int i = 0; i < T_COUNT(want); i++)
		CHECKF(strstr(pulses, want[i]) != NULL, "want %s in %s", want[i], pulses);
}

// What each attach left, as the model saw it right after that attach:
// the sources it enables cleared of stale bits and unmasked (cb, mcs and
// vuf with bits 6-7 of the first mask byte, mcs's third mask byte zeroed),
// the 8354 PHY set-up bits in ovb's and sfccb's 0xC0, its own board record
// in charge answering the model's slot, its I2C port (and SPI port, where
// it has one) taking the vectors; on ovb (variant 1, FPGA 2.3) no flushes,
// the customer id 0x2A read and 0x88 untouched; and each description.
struct attach_view {
	uint32_t status, mask, c0, kind;
	int32_t re_id;
	uint32_t iic, spi, ovb_fix, ovb_customer_id, ovb_88;
};

static void case_attach_settings(void)
{
	model_loaded();
	struct attach_view got[7];
	size_t len = sizeof(got);
	CHECK_OK(sysctlbyname("debug.cbfpga.attached", got, &len, NULL, 0));
	T_REQUIRE(len == sizeof(got));
	static const struct {
		uint32_t cleared, mask, kind;
		int re_id, spi;
	} want[] = {
		[OVB] = {0x10000, 0x10000, 1, 1, 0},   [SFCCB] = {0x10000, 0x10000, 6, 1, 1},
		[VLTCB] = {0x10000, 0x10000, 7, 1, 1}, [CB] = {0x10000, 0x10080, 4, 1, 1},
		[MCS] = {0x100, 0x1C0, 2, 0, 0},       [RCB] = {0x70000, 0x70000, 5, 0, 1},
		[VUF] = {0x100, 0x1C0, 3, 0, 0},
	};
	for (int m = 0; m < T_COUNT(want); m++) {
		const struct attach_view *a = &got[m];
		CHECKF((a->status & want[m].cleared) == 0, "%s: status 0x%x", nodes[m], a->status);
		CHECKF(a->mask == want[m].mask, "%s: mask 0x%x", nodes[m], a->mask);
		CHECKF(a->kind == want[m].kind && a->re_id == want[m].re_id,
		       "%s: record kind %u, slot %d", nodes[m], a->kind, a->re_id);
		CHECKF(a->iic == 1 && a->spi == (uint32_t)want[m].spi, "%s: iic %u spi %u",
		       nodes[m], a->iic, a->spi);
	}
	CHECKF(((got[OVB].c0 >> 8) & 0xFF) == 0x1C, "ovb 0xC0 0x%x", got[OVB].c0);
	CHECKF((got[SFCCB].c0 >> 8) == 0x0C, "sfccb 0xC0 0x%x", got[SFCCB].c0);
	CHECKF(got[OVB].ovb_fix == 1 && got[OVB].ovb_customer_id == 0x2A && got[OVB].ovb_88 == 0,
	       "ovb: fix %u, customer id 0x%x, 0x88 0x%x", got[OVB].ovb_fix,
	       got[OVB].ovb_customer_id, got[OVB].ovb_88);
	static const char *const desc[][2] = {
		{"dev.ovb.0.%desc", "Olvex Control Subsystem"},
		{"dev.sfccb.0.%desc", "Pindora Control Subsystem"},
		{"dev.vltcb.0.%desc", "Morelta Control Subsystem"},
		{"dev.cb.0.%desc", "Corvane Multichassis Capable Control Board"},
		{"dev.mcs.0.%desc", "Corvane Miscellaneous Control Subsystem"},
		{"dev.rcb.0.%desc", "W309 Control Subsystem"},
		{"dev.vuf.0.%desc", "Tessaru Control Subsystem"},
	};
	for (int i = 0; i < T_COUNT(desc); i++) {
		char buf[80] = {0};
		len = sizeof(buf) - 1;
		CHECKF(sysctlbyname(desc[i][0], buf, &len, NULL, 0) == 0 &&
			       strcmp(buf, desc[i][1]) == 0,
		       "%s: \"%s\"", desc[i][0], buf);
	}
}

// The upstream bridges, as the model keeps them: vltcb's bridge had
// neither parity response, SERR# forwarding nor SERR# enable and got all
// three in two writes that kept its other bits; rcb's had them and was
// not written; sfccb's lacked only the parity response and got one write.
// Each board flushes its writes through its own bridge: vltcb each word
// of a node write (not its commands), rcb each register write but its
// five-word record's.
struct sim_bridge {
	uint8_t slot, secbus;
	int member;
	uint32_t ctl;
	uint16_t command;
	uint32_t writes, reads_3c;
};

static void get_bridges(struct sim_bridge b[3])
{
	size_t len = 3 * sizeof(*b);
	CHECK_OK(sysctlbyname("debug.cbfpga.bridges", b, &len, NULL, 0));
}

static void case_attach_bridges(void)
{
	model_loaded();
	struct sim_bridge b[3], after[3];
	get_bridges(b);
	CHECKF(b[0].ctl == 0x000300FF && b[0].command == 0x0106 && b[0].writes == 2,
	       "vltcb's bridge: control 0x%x, command 0x%x, %u writes", b[0].ctl, b[0].command,
	       b[0].writes);
	CHECKF(b[1].ctl == 0x000300FF && b[1].command == 0x0106 && b[1].writes == 0,
	       "rcb's bridge: control 0x%x, command 0x%x, %u writes", b[1].ctl, b[1].command,
	       b[1].writes);
	CHECKF(b[2].ctl == 0x000300FF && b[2].command == 0x0106 && b[2].writes == 1,
	       "sfccb's bridge: control 0x%x, command 0x%x, %u writes", b[2].ctl, b[2].command,
	       b[2].writes);
	int fd = open_node(VLTCB);
	uint32_t w[2] = {0, 0};
	CHECK_EQ(pwrite(fd, w, 8, 0x20), 8);
	close(fd);
	get_bridges(after);
	CHECK_EQ(after[0].reads_3c - b[0].reads_3c, 2);
	CHECK_EQ(after[1].reads_3c, b[1].reads_3c);
	// vltcb's own commands do not flush.
	fd = open_node(VLTCB);
	CHECK_OK(ioctl(fd, 0x80046D07, &w[0])); // register 0x30
	close(fd);
	get_bridges(b);
	CHECK_EQ(b[0].reads_3c, after[0].reads_3c);
	// rcb: a register command, the acknowledge (status, then mask) and
	// each written word of the node flush; the five-word record does not.
	static const struct {
		unsigned long cmd; // 0: an 8-byte node write at 0x20
		int flushes;
	} rcb_rows[] = {
		{0x80046D07, 1}, {0x80046D0F, 2}, {0, 2}, {0x80146D03, 0},
	};
	fd = open_node(RCB);
	for (int i = 0; i < T_COUNT(rcb_rows); i++) {
		uint32_t five[5] = {0, 0, 0, 0, 0};
		get_bridges(b);
		if (rcb_rows[i].cmd == 0)
			CHECK_EQ(pwrite(fd, w, 8, 0x20), 8);
		else
			CHECK_OK(ioctl(fd, rcb_rows[i].cmd, five));
		get_bridges(after);
		CHECKF(after[1].reads_3c - b[1].reads_3c == (uint32_t)rcb_rows[i].flushes,
		       "rcb %#lx: %u flushes", rcb_rows[i].cmd, after[1].reads_3c - b[1].reads_3c);
		CHECK_EQ(after[0].reads_3c, b[0].reads_3c);
	}
	close(fd);
}

// The halt register after the shutdown handlers the boards registered at
// attach: 0 from attach on, then 3 for a power-off, 1 for any other
// shutdown. cb (multichassis, not device 0x34) and mcs and vuf have none.
static void case_halt_codes(void)
{
	static const int with[] = {OVB, SFCCB, VLTCB, RCB};
	uint32_t v;
	for (int i = 0; i < T_COUNT(with); i++) {
		int fd = open_node(with[i]);
		T_REQUIRE(fd >= 0);
		v = 0xFFFFFFFF;
		CHECKF(pread(fd, &v, 4, 0xCC) == 4 && v == 0, "%s: 0x%x at attach", nodes[with[i]], v);
		close(fd);
	}
	static const struct {
		int howto;
		uint32_t code;
	} rows[] = {{0x4000, 3}, {0x8, 1}, {0x4008, 3}, {0, 1}};
	for (int r = 0; r < T_COUNT(rows); r++) {
		int v2 = rows[r].howto;
		CHECK_OK(sysctlbyname("debug.cbfpga.halt", NULL, NULL, &v2, sizeof(v2)));
		int ran = -1;
		size_t len = sizeof(ran);
		CHECK_OK(sysctlbyname("debug.cbfpga.halt", &ran, &len, NULL, 0));
		CHECKF(ran == T_COUNT(with), "howto %#x: %d handlers ran", rows[r].howto, ran);
		for (int i = 0; i < T_COUNT(with); i++) {
			int fd = open_node(with[i]);
			T_REQUIRE(fd >= 0);
			v = 0;
			CHECK_EQ(pread(fd, &v, 4, 0xCC), 4);
			// rcb's halt register is a byte.
			CHECKF((with[i] == RCB ? (v & 0xFF) : v) == rows[r].code, "%s, howto %#x: %#x",
			       nodes[with[i]], rows[r].howto, v);
			close(fd);
		}
	}
	// Back to the attach state for the cases after.
	for (int i = 0; i < T_COUNT(with); i++) {
		int fd = open_node(with[i]);
		T_REQUIRE(fd >= 0);
		v = 0;
		CHECK_EQ(pread(fd, &v, 4, 0xCC), 4);
		v = with[i] == RCB ? v & ~0xFFu : 0;
		CHECK_EQ(pwrite(fd, &v, 4, 0xCC), 4);
		close(fd);
	}
}

struct xfer {
	int m;
	int write;
	off_t off;
	size_t len;
	int err; // 0: the whole length moves
};

// Accepted and refused (offset, length) pairs of each member's window.
static void case_window_bounds(void)
{
	static const struct xfer rows[] = {
		{SFCCB, 0, 0, 4, 0},       {SFCCB, 0, 480, 4, 0},   {SFCCB, 0, 481, 4, EIO},
		{SFCCB, 0, 0, 2, EIO},     {SFCCB, 1, 100, 3, 0},   {OVB, 0, 0, 256, 0},
		{OVB, 0, 256, 1, EIO},     {OVB, 0, 255, 1, 0},     {OVB, 1, 8, 6, EIO},
		{OVB, 1, 6, 4, EIO},       {OVB, 1, 0x20, 8, 0},    {VLTCB, 0, 512, 4, 0},
		{VLTCB, 0, 513, 4, EIO},   {VLTCB, 0, 0, 3, EIO},   {VLTCB, 1, 4, 2, EIO},
		{VLTCB, 1, 0x20, 4, 0},    {CB, 0, 59392, 4, 0},    {CB, 0, 59393, 4, EIO},
		{CB, 1, 0x100, 4, 0},      {CB, 1, 0x101, 4, EIO},  {MCS, 0, 2, 4, EIO},
		{MCS, 0, 328, 4, 0},       {MCS, 0, 328, 5, EIO},   {MCS, 1, 0x40, 3, 0},
		{RCB, 0, 272, 4, 0},       {RCB, 0, 272, 8, EIO},   {RCB, 0, 0, 2, EIO},
		{VUF, 0, 848, 4, 0},       {VUF, 0, 849, 4, EIO},   {VUF, 1, 0x40, 4, 0},
		{VUF, 0, 0, 852, 0},       {VUF, 0, 0, 853, EIO},
	};
	static unsigned char buf[1024];
	for (int i = 0; i < T_COUNT(rows); i++) {
		const struct xfer *r = &rows[i];
		int fd = open_node(r->m);
		T_REQUIRE(fd >= 0);
		memset(buf, 0x5A, sizeof(buf));
		ssize_t n = r->write ? pwrite(fd, buf, r->len, r->off) : pread(fd, buf, r->len, r->off);
		if (r->err == 0)
			CHECKF(n == (ssize_t)r->len, "row %d: %s %zu at %ld: %zd (%s)", i,
			       r->write ? "write" : "read", r->len, (long)r->off, n, strerror(errno));
		else
			CHECKF(n < 0 && errno == r->err, "row %d: %s %zu at %ld: %zd (%s)", i,
			       r->write ? "write" : "read", r->len, (long)r->off, n, strerror(errno));
		close(fd);
	}
}

// A misaligned word write moves nothing and says why; an aligned one
// lands where asked; rcb starts at the word holding the offset.
static void case_word_writes(void)
{
	int fd = open_node(OVB);
	T_REQUIRE(fd >= 0);
	unsigned char before[8], after[8];
	CHECK_EQ(pread(fd, before, 8, 0x28), 8);
	unsigned char pat[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	CHECK_ERR(pwrite(fd, pat, 6, 0x28), EIO);
	CHECK_EQ(pread(fd, after, 8, 0x28), 8);
	CHECK(memcmp(before, after, 8) == 0);
	CHECK_EQ(pwrite(fd, pat, 8, 0x28), 8);
	CHECK_EQ(pread(fd, after, 8, 0x28), 8);
	CHECK(memcmp(pat, after, 8) == 0);
	close(fd);

	fd = open_node(RCB);
	T_REQUIRE(fd >= 0);
	uint32_t w = 0x11223344, r = 0;
	CHECK_EQ(pwrite(fd, &w, 4, 0x46), 4);
	CHECK_EQ(pread(fd, &r, 4, 0x44), 4);
	CHECK_EQ(r, 0x11223344u);
	close(fd);
}

struct board_cmds {
	int m;
	uint32_t bit; // a source attach left enabled
	unsigned long sigp, ack, status;
};

static const struct board_cmds boards[] = {
	{OVB, 0x10000, 0x80086D11, 0x80046D13, 0x40046D12},
	{SFCCB, 0x10000, 0x80086D0C, 0x80046D0E, 0x40046D0D},
	{VLTCB, 0x10000, 0x80086D0C, 0x80046D0E, 0x40046D10},
	{CB, 0x10000, 0x80086D0D, 0x80046D11, 0x40046D10},
	{MCS, 0x100, 0x80086D0D, 0x80046D0F, 0x40046D0E},
	{VUF, 0x100, 0x80086D0D, 0x80046D0F, 0x40046D0E},
};

static volatile int got;
static void on_usr1(int sig) { got++; }

static int raise_src(int m, uint32_t bits)
{
	int v = (m << 24) | (int)bits;
	return sysctlbyname("debug.cbfpga.raise", NULL, NULL, &v, sizeof(v));
}

static int wait_got(int n)
{
	for (int i = 0; i < 200 && got < n; i++)
		pause_ms(20);
	return got;
}

// A raised source signals its registrant once, stays masked until
// acknowledged, then signals again.
static void case_signal_until_ack(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	for (int i = 0; i < T_COUNT(boards); i++) {
		const struct board_cmds *b = &boards[i];
		int fd = open_node(b->m);
		T_REQUIRE(fd >= 0);
		got = 0;
		uint32_t reg[2] = {b->bit, SIGUSR1};
		CHECK_OK(ioctl(fd, b->sigp, reg));
		CHECK_OK(raise_src(b->m, b->bit));
		CHECKF(wait_got(1) == 1, "%s: first signal (%d)", nodes[b->m], got);
		uint32_t st = 0;
		CHECK_OK(ioctl(fd, b->status, &st));
		CHECKF((st & b->bit) != 0, "%s status %#x", nodes[b->m], st);
		CHECK_OK(raise_src(b->m, b->bit));
		pause_ms(300);
		CHECKF(got == 1, "%s: masked source signalled (%d)", nodes[b->m], got);
		uint32_t ack = b->bit;
		CHECK_OK(ioctl(fd, b->ack, &ack));
		CHECK_OK(ioctl(fd, b->status, &st));
		CHECKF((st & b->bit) == 0, "%s status after ack %#x", nodes[b->m], st);
		CHECK_OK(raise_src(b->m, b->bit));
		CHECKF(wait_got(2) == 2, "%s: signal after ack (%d)", nodes[b->m], got);
		CHECK_OK(ioctl(fd, b->ack, &ack));
		close(fd);
	}
}

// Registration: signal numbers outside 1..31 are refused and keep the old
// registration; a second registration replaces the first; an exited
// registrant is forgotten.
static void case_registration(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	int fd = open_node(OVB);
	T_REQUIRE(fd >= 0);
	uint32_t bad[][2] = {{0x10000, 0}, {0x10000, 32}, {0x10000, 0xFFFFFFFFu}};
	uint32_t first[2] = {0x10000, SIGUSR1};
	CHECK_OK(ioctl(fd, 0x80086D11, first));
	for (int i = 0; i < T_COUNT(bad); i++)
		CHECK_ERR(ioctl(fd, 0x80086D11, bad[i]), EINVAL);
	got = 0;
	CHECK_OK(raise_src(OVB, 0x10000));
	CHECK_EQ(wait_got(1), 1);
	uint32_t ack = 0x10000;
	CHECK_OK(ioctl(fd, 0x80046D13, &ack));
	// The second registration wants another source only.
	uint32_t second[2] = {0x1, SIGUSR1};
	CHECK_OK(ioctl(fd, 0x80086D11, second));
	uint32_t mask = 0;
	CHECK_OK(ioctl(fd, 0x40046D14, &mask));
	uint32_t en = mask | 0x1;
	CHECK_OK(ioctl(fd, 0x80046D25, &en));
	got = 0;
	CHECK_OK(raise_src(OVB, 0x10000));
	pause_ms(300);
	CHECKF(got == 0, "old mask still registered (%d)", got);
	CHECK_OK(ioctl(fd, 0x80046D13, &ack));
	CHECK_OK(raise_src(OVB, 0x1));
	CHECK_EQ(wait_got(1), 1);
	ack = 0x1;
	CHECK_OK(ioctl(fd, 0x80046D13, &ack));

	// A child registers and exits; the source then fires with nobody left.
	pid_t pid = fork();
	if (pid == 0) {
		int cfd = open(nodes[OVB], O_RDWR);
		uint32_t r[2] = {0x10000, SIGUSR2};
		_exit(cfd >= 0 && ioctl(cfd, 0x80086D11, r) == 0 ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_OK(raise_src(OVB, 0x10000));
	pause_ms(300);
	ack = 0x10000;
	CHECK_OK(ioctl(fd, 0x80046D13, &ack));
	CHECK_OK(ioctl(fd, 0x40046D14, &mask));
	CHECK((mask & 0x10000) != 0);
	close(fd);
}

// Commands a member does not define: ENODEV, EINVAL on cb and mcs.
static void case_unknown_commands(void)
{
	static const struct {
		int m;
		int err;
	} rows[] = {{OVB, ENODEV}, {SFCCB, ENODEV}, {VLTCB, ENODEV}, {CB, EINVAL},
		    {MCS, EINVAL}, {RCB, ENODEV}, {VUF, ENODEV}};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int fd = open_node(rows[i].m);
		T_REQUIRE(fd >= 0);
		uint32_t v = 0;
		CHECKF(ioctl(fd, 0x40046D7F, &v) < 0 && errno == rows[i].err, "%s: %s",
		       nodes[rows[i].m], strerror(errno));
		close(fd);
	}
}


// ---- Management buses: the model's vuf board holds "gbus" and "cmb".

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof(v));
}

static int bus_open(const char *path)
{
	model_loaded();
	int fd = open(path, O_RDWR);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "open %s: %s", path, strerror(errno));
	return fd;
}

struct mb_stats {
	uint32_t reads, writes, busy_max, busy_err, par_err, live;
};

static struct mb_stats stats_of(int fd, unsigned long cmd)
{
	struct mb_stats st;
	memset(&st, 0xFF, sizeof(st));
	void *p = &st;
	if (ioctl(fd, cmd, &p) != 0)
		t_fail(__FILE__, __LINE__, "statistics: %s", strerror(errno));
	return st;
}

// GBUS: exactly 4 bytes per transfer, the set commands' ranges, readback
// through the register table, an error reply and a master that never
// goes idle.
static void case_gbus(void)
{
	int fd = bus_open("/dev/gbus");
	T_REQUIRE(fd >= 0);
	static const struct {
		unsigned long cmd;
		uint32_t v;
		int err;
	} sets[] = {
		{0x80047a04, 0x2000, EINVAL}, {0x80047a04, 0x1FFF, 0}, {0x80047a03, 5, EINVAL},
		{0x80047a03, 4, 0},           {0x80047a02, 38, EINVAL}, {0x80047a02, 37, 0},
		{0x40047a7f, 0, ENODEV},
	};
	for (int i = 0; i < T_COUNT(sets); i++) {
		uint32_t v = sets[i].v;
		int r = ioctl(fd, sets[i].cmd, &v);
		CHECKF(sets[i].err ? r < 0 && errno == sets[i].err : r == 0, "row %d: %s", i,
		       strerror(errno));
	}
	uint32_t t = (1 << 11) | 0x20, w = 0xDEADBEEF, r = 0;
	CHECK_OK(ioctl(fd, 0x80047a04, &t));
	CHECK_EQ(write(fd, &w, 4), 4);
	CHECK_EQ(read(fd, &r, 4), 4);
	CHECK_EQ(r, 0xDEADBEEFu);
	CHECK_ERR(read(fd, &r, 3), EINVAL);
	CHECK_ERR(write(fd, &w, 8), EINVAL);
	// Device 1, register index 1 is slave offset 32 = 0x20.
	uint32_t dev = 1, idx = 1;
	CHECK_OK(ioctl(fd, 0x80047a03, &dev));
	CHECK_OK(ioctl(fd, 0xc0047a05, &idx));
	CHECK_EQ(idx, 0xDEADBEEFu);
	idx = 38;
	CHECK_ERR(ioctl(fd, 0xc0047a05, &idx), EINVAL);

	struct mb_stats a = stats_of(fd, 0xc0047a08);
	CHECK_OK(set_int("debug.cbfpga.gbus_err", 0x8));
	CHECK_ERR(read(fd, &r, 4), EIO);
	CHECK_EQ(read(fd, &r, 4), 4); // the error bits were cleared
	CHECK_OK(set_int("debug.cbfpga.busy_polls", -1));
	CHECK_ERR(read(fd, &r, 4), EIO);
	CHECK_OK(set_int("debug.cbfpga.busy_polls", 2));
	struct mb_stats b = stats_of(fd, 0xc0047a08);
	CHECK_EQ(b.reads, a.reads + 1);
	CHECK_EQ(b.busy_err, a.busy_err + 1);
	CHECK_EQ(b.busy_max, 4095u);
	CHECK_EQ(b.par_err, 0u);
	CHECK_EQ(b.live, 1u);

	// A process that only inherited the descriptor has no slot.
	pid_t pid = fork();
	if (pid == 0)
		_exit(read(fd, &r, 4) < 0 && errno == EINVAL ? 0 : 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
}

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

static void cmb_slave(int fd, uint8_t a)
{
	CHECK_OK(ioctl(fd, 0x80017a02, &a));
}

// CMB: 128 bytes at most per call, a failing byte returns no data,
// broadcast writes nobody acknowledges succeed, absent slaves fail.
static void case_cmb_transfers(void)
{
	int fd = bus_open("/dev/cmb");
	T_REQUIRE(fd >= 0);
	static uint8_t out[300], in[300];
	for (int i = 0; i < 300; i++)
		out[i] = (uint8_t)(i * 7 + 1);
	cmb_slave(fd, 0x10);
	CHECK_EQ(write(fd, out, 300), 128);
	memset(in, 0, sizeof(in));
	CHECK_EQ(read(fd, in, 300), 128);
	CHECK(memcmp(in, out, 128) == 0);

	cmb_slave(fd, 0x11);
	CHECK_EQ(write(fd, out, 10), 10);
	CHECK_OK(set_int("debug.cbfpga.cmb_fail_at", 5));
	memset(in, 0xEE, sizeof(in));
	CHECK_ERR(read(fd, in, 10), EIO);
	CHECK(in[0] == 0xEE && in[3] == 0xEE);
	CHECK_OK(set_int("debug.cbfpga.cmb_fail_at", 0));

	uint8_t one = 0x01;
	cmb_slave(fd, 0xFF);
	CHECK_EQ(write(fd, &one, 1), 1);
	cmb_slave(fd, 0x35);
	CHECK_ERR(write(fd, &one, 1), EIO);
	CHECK_ERR(read(fd, in, 1), EIO);
	// Register writes 0xE0 and up to the register slaves are refused.
	uint8_t reg = 0xE0;
	cmb_slave(fd, 0xE5);
	CHECK_ERR(write(fd, &reg, 1), EINVAL);
	// A register read of such a slave starts with its readback request,
	// whose time-out names that request.
	// (The log reaches the message buffer while someone reads it.)
	int klog = open("/dev/klog", O_RDONLY | O_NONBLOCK);
	CHECK(klog >= 0);
	CHECK_OK(ioctl(fd, 0x80017a03, &reg));
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	CHECK_OK(set_int("debug.cbfpga.busy_polls", -1));
	CHECK_ERR(read(fd, in, 1), EIO);
	CHECK_OK(set_int("debug.cbfpga.busy_polls", 2));
	CHECK_EQ(msgbuf_count("CMB(READBACK REQUEST) busy timeout\n"), 1);
	close(klog);

	struct mb_stats st = stats_of(fd, 0xc0047a04);
	CHECK(st.reads >= 128 && st.writes >= 138);
	CHECK_EQ(st.live, 1u);
	uint32_t v = 0;
	CHECK_ERR(ioctl(fd, 0x40047a7f, &v), ENODEV);
	int on = 1;
	CHECK_OK(ioctl(fd, 0x80047a65, &on));
	int bit = -1;
	CHECK_OK(ioctl(fd, 0xc0047a64, &bit));
	CHECK_EQ(bit, 1);
	close(fd);
}

static int steer_try(int wait)
{
	int fd = open("/dev/cmb", O_RDWR);
	if (fd < 0)
		return errno;
	int r = ioctl(fd, 0x80047a05, &wait);
	return r == 0 ? 0 : errno;
}

// The steering semaphore: steering values need it; a live owner refuses
// others; an owner that exited is taken over, also by a waiter.
static void case_cmb_steering(void)
{
	int fd = bus_open("/dev/cmb");
	T_REQUIRE(fd >= 0);
	cmb_slave(fd, 0xE5);
	uint8_t steer = 0x60;
	CHECK_ERR(write(fd, &steer, 1), EACCES);
	CHECK_ERR(ioctl(fd, 0x20007a06), EACCES);
	int nowait = 0;
	CHECK_OK(ioctl(fd, 0x80047a05, &nowait));
	CHECK_EQ(write(fd, &steer, 1), 1);

	pid_t pid = fork();
	if (pid == 0)
		_exit(steer_try(0) == EAGAIN ? 0 : 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "live owner not refused");
	CHECK_OK(ioctl(fd, 0x20007a06));

	// A child takes it and exits holding it: the next taker gets it.
	pid = fork();
	if (pid == 0)
		_exit(steer_try(0));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_OK(ioctl(fd, 0x80047a05, &nowait));
	CHECK_OK(ioctl(fd, 0x20007a06));

	// A waiter gets it once the owner exits without releasing.
	pid = fork();
	if (pid == 0) {
		int e = steer_try(0);
		pause_ms(500);
		_exit(e);
	}
	pause_ms(200);
	int wait = 1;
	CHECK_OK(ioctl(fd, 0x80047a05, &wait));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_OK(ioctl(fd, 0x20007a06));
	close(fd);
}

// Twenty live clients fill the table; a slot of an exited one is reused.
static void case_cmb_slots(void)
{
	int fd = bus_open("/dev/cmb");
	T_REQUIRE(fd >= 0);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t kids[19];
	for (int i = 0; i < 19; i++) {
		kids[i] = fork();
		if (kids[i] == 0) {
			int cfd = open("/dev/cmb", O_RDWR);
			char c;
			(void)read(p[0], &c, 1);
			_exit(cfd >= 0 ? 0 : 1);
		}
	}
	// Each child opened before it blocks; give them time.
	struct mb_stats st;
	for (int i = 0; i < 100; i++) {
		st = stats_of(fd, 0xc0047a04);
		if (st.live == 20)
			break;
		pause_ms(20);
	}
	CHECK_EQ(st.live, 20u);
	pid_t extra = fork();
	if (extra == 0)
		_exit(open("/dev/cmb", O_RDWR) < 0 && errno == EAGAIN ? 0 : 1);
	int status = -1;
	CHECK_EQ(waitpid(extra, &status, 0), extra);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "21st open not refused");
	kill(kids[0], SIGKILL);
	CHECK_EQ(waitpid(kids[0], &status, 0), kids[0]);
	extra = fork();
	if (extra == 0)
		_exit(open("/dev/cmb", O_RDWR) >= 0 ? 0 : 1);
	CHECK_EQ(waitpid(extra, &status, 0), extra);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "slot of an exited client not reused");
	char go[19] = {0};
	CHECK_EQ(write(p[1], go, sizeof(go)), (ssize_t)sizeof(go));
	for (int i = 1; i < 19; i++)
		waitpid(kids[i], &status, 0);
	close(fd);
}

// ---- The craft panel on the vuf board (GBUS device 4 of the model).

struct lcd_dump {
	uint8_t ddram[128];
	uint8_t cgram[64];
	uint8_t led[16];
	uint32_t data_bytes;
	uint32_t power;
};

static struct lcd_dump lcd_now(void)
{
	struct lcd_dump d;
	size_t len = sizeof(d);
	memset(&d, 0, sizeof(d));
	if (sysctlbyname("debug.cbfpga.lcd", &d, &len, NULL, 0) != 0 || len != sizeof(d))
		t_fail(__FILE__, __LINE__, "debug.cbfpga.lcd: %s", strerror(errno));
	return d;
}

static int craft_cmd(int fd, unsigned long cmd, uint8_t v) { return ioctl(fd, cmd, &v); }

static int craft_get(int fd, unsigned long cmd, uint8_t *out)
{
	void *p = out;
	return ioctl(fd, cmd, &p);
}

// The eight custom characters, row by row (g, j, p, y with descenders at
// codes 4-7 after four triangles).
static const uint8_t glyphs[8][8] = {
	{0x00, 0x00, 0x00, 0x1F, 0x1F, 0x0E, 0x04, 0x00}, {0x00, 0x04, 0x0E, 0x1F, 0x1F, 0x00, 0x00, 0x00},
	{0x00, 0x0C, 0x0E, 0x0F, 0x0E, 0x0C, 0x00, 0x00}, {0x00, 0x06, 0x0E, 0x1E, 0x0E, 0x06, 0x00, 0x00},
	{0x00, 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E}, {0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x12, 0x0C},
	{0x00, 0x00, 0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10}, {0x00, 0x00, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x0E},
};

// Text lands by the line map, identical text sends nothing, the custom
// characters stand in for g, j, p, y, and the last position is 79.
static void case_craft_text(void)
{
	int fd = bus_open("/dev/craft");
	T_REQUIRE(fd >= 0);
	uint16_t geo[2] = {0, 0};
	void *gp = geo;
	CHECK_OK(ioctl(fd, 0xc0047a02, &gp));
	CHECK(geo[0] == 20 && geo[1] == 4);
	CHECK_OK(craft_cmd(fd, 0x80017a03, 4));
	struct lcd_dump d = lcd_now();
	CHECK(memcmp(d.cgram, glyphs, 64) == 0);
	CHECK_EQ(pwrite(fd, "ABC", 3, 20), 3);
	d = lcd_now();
	CHECK(memcmp(d.ddram + 0x40, "ABC", 3) == 0);
	uint32_t sent = d.data_bytes;
	CHECK_EQ(pwrite(fd, "ABC", 3, 20), 3);
	CHECK_EQ(lcd_now().data_bytes, sent);

	CHECK_EQ(pwrite(fd, "jump", 4, 40), 4);
	d = lcd_now();
	CHECK(d.ddram[0x14] == 5 && d.ddram[0x15] == 'u' && d.ddram[0x16] == 'm' && d.ddram[0x17] == 6);
	char back[5] = {0};
	CHECK_EQ(pread(fd, back, 4, 40), 4);
	CHECK_STREQ(back, "jump");

	CHECK_ERR(pwrite(fd, "WXYZ", 4, 78), EIO);
	d = lcd_now();
	CHECK(d.ddram[0x66] == 'W' && d.ddram[0x67] == 'X');

	// In character-generator mode every byte goes out, at CG addresses.
	CHECK_OK(craft_cmd(fd, 0x80017a03, 2));
	sent = lcd_now().data_bytes;
	uint8_t row[2] = {0x15, 0x0A};
	CHECK_EQ(pwrite(fd, row, 2, 62), 2);
	CHECK_EQ(pwrite(fd, row, 2, 62), 2);
	d = lcd_now();
	CHECK_EQ(d.data_bytes, sent + 4);
	CHECK(d.cgram[62] == 0x15 && d.cgram[63] == 0x0A);
	CHECK_ERR(pwrite(fd, row, 2, 63), EIO);
	CHECK_OK(craft_cmd(fd, 0x80017a03, 1));
	uint32_t v = 0;
	CHECK_ERR(ioctl(fd, 0x40047a7f, &v), ENODEV);
	close(fd);
}

// LEDs through their commands, the system LED bit command, buttons
// through the map.
static void case_craft_leds_buttons(void)
{
	int fd = bus_open("/dev/craft");
	T_REQUIRE(fd >= 0);
	CHECK_OK(craft_cmd(fd, 0x80017a04, 0x05));
	CHECK_OK(craft_cmd(fd, 0x80017a06, 0x00));
	CHECK_OK(craft_cmd(fd, 0x80017a0c, 1));  // bit 0 on
	CHECK_OK(craft_cmd(fd, 0x80017a0c, 7));  // bit 3 on
	CHECK_OK(craft_cmd(fd, 0x80017a0c, 2));  // bit 0 off
	CHECK_ERR(craft_cmd(fd, 0x80017a0c, 0), EINVAL);
	CHECK_ERR(craft_cmd(fd, 0x80017a0c, 17), EINVAL);
	CHECK_OK(craft_cmd(fd, 0x80017a0d, 0xFF)); // SIB red: low 4 bits on vuf
	CHECK_OK(craft_cmd(fd, 0x80017a13, 0x3C)); // power-supply green
	uint8_t r = 0;
	CHECK_OK(craft_get(fd, 0xc0047a09, &r));
	CHECK_EQ(r, 0x05);
	CHECK_OK(craft_get(fd, 0xc0047a0b, &r));
	CHECK_EQ(r, 0x08);
	CHECK_OK(craft_get(fd, 0xc0047a0e, &r));
	CHECK_EQ(r, 0x0F);
	CHECK_OK(craft_get(fd, 0xc0047a14, &r));
	CHECK_EQ(r, 0x0C);
	static const uint8_t map[16] = {7, 8, 9, 10, 14, 13, 12, 11, 5, 6, 3, 0xFF, 1, 2, 4, 0};
	for (int raw = 0; raw < 16; raw++) {
		CHECK_OK(set_int("debug.cbfpga.buttons", raw));
		CHECK_OK(craft_get(fd, 0xc0047a07, &r));
		CHECKF(r == map[raw], "raw %d gave %d", raw, r);
	}
	close(fd);
}

// A panel pulled and put back is initialised again on the next
// operation: power, custom characters, LEDs and the text it showed.
static void case_craft_reinsert(void)
{
	int fd = bus_open("/dev/craft");
	T_REQUIRE(fd >= 0);
	CHECK_OK(craft_cmd(fd, 0x80017a03, 4));
	CHECK_EQ(pwrite(fd, "HELLO", 5, 0), 5);
	CHECK_OK(craft_cmd(fd, 0x80017a04, 0x06));
	CHECK_OK(craft_cmd(fd, 0x80017a05, 0x02));
	CHECK_OK(set_int("debug.cbfpga.panel", 0));
	struct lcd_dump d = lcd_now();
	CHECK(d.power == 0 && d.ddram[0] == ' ');
	CHECK_ERR(pwrite(fd, "X", 1, 10), EAGAIN);
	CHECK_ERR(craft_cmd(fd, 0x80017a04, 1), ENXIO);
	// Every command of the vuf panel, also those that reach no register.
	uint16_t geo[2];
	void *gp = geo;
	CHECK_ERR(ioctl(fd, 0xc0047a02, &gp), ENXIO);
	CHECK_ERR(craft_cmd(fd, 0x80017a03, 2), ENXIO);
	int one = 1;
	CHECK_ERR(ioctl(fd, 0x80047a01, &one), ENXIO);
	CHECK_OK(set_int("debug.cbfpga.panel", 1));
	CHECK_EQ(pwrite(fd, "!", 1, 10), 1);
	d = lcd_now();
	CHECK_EQ(d.power, 0x11u);
	CHECK(memcmp(d.cgram, glyphs, 64) == 0);
	CHECK(memcmp(d.ddram, "HELLO", 5) == 0);
	CHECK_EQ(d.ddram[10], '!');
	// The red LED set while the panel was out went to the shadow first.
	CHECKF(d.led[6] == 0x01 && d.led[8] == 0x02, "red %#x green %#x system %#x", d.led[6], d.led[8],
	       d.led[10]);
	uint32_t st[8];
	memset(st, 0, sizeof(st));
	void *p = st;
	CHECK_OK(ioctl(fd, 0xc0047a08, &p));
	CHECK(st[3] == 1 && st[4] >= 2 && st[6] == 1);
	close(fd);
}

// Every LED of the vuf panel through its set and read commands: the value
// lands in the panel register the board's map names, cut to the LED's
// width, and the read command brings the register back.
static void case_craft_led_registers(void)
{
	static const struct {
		unsigned long set, get;
		uint8_t val, want;
		int reg; // panel register >> 4
	} rows[] = {
	    {0x80017a04, 0xc0047a09, 0xA5, 0xA5, 0x6}, // red
	    {0x80017a05, 0xc0047a0a, 0x5A, 0x5A, 0x8}, // green
	    {0x80017a06, 0xc0047a0b, 0xC3, 0xC3, 0xA}, // system
	    {0x80017a0d, 0xc0047a0e, 0xF3, 0x03, 0xC}, // SIB red, 4 bits
	    {0x80017a0f, 0xc0047a10, 0xEC, 0x0C, 0xD}, // SIB green, 4 bits
	    {0x80017a11, 0xc0047a12, 0x96, 0x06, 0xE}, // power-supply red
	    {0x80017a13, 0xc0047a14, 0x69, 0x09, 0xF}, // power-supply green
	};
	int fd = bus_open("/dev/craft");
	T_REQUIRE(fd >= 0);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		CHECK_OK(craft_cmd(fd, rows[i].set, rows[i].val));
		uint8_t r = 0;
		CHECK_OK(craft_get(fd, rows[i].get, &r));
		struct lcd_dump d = lcd_now();
		CHECKF(d.led[rows[i].reg] == rows[i].want && r == rows[i].want,
		       "set %#lx %#x: register %#x, read %#x, want %#x", rows[i].set, rows[i].val,
		       d.led[rows[i].reg], r, rows[i].want);
	}
	// The system LED bit command, down to bit 7, on the shadow it keeps.
	static const struct {
		uint8_t cmd, sys;
	} bits[] = {{1, 0x01}, {15, 0x81}, {4, 0x81}, {3, 0x83}, {16, 0x03}, {2, 0x02}};
	CHECK_OK(craft_cmd(fd, 0x80017a06, 0));
	for (size_t i = 0; i < sizeof(bits) / sizeof(bits[0]); i++) {
		CHECK_OK(craft_cmd(fd, 0x80017a0c, bits[i].cmd));
		uint8_t got = lcd_now().led[0xA];
		CHECKF(got == bits[i].sys, "bit command %d: system LED %#x, want %#x", bits[i].cmd,
		       got, bits[i].sys);
	}
	close(fd);
}

// Clearing the display forgets the text it showed, so the same text
// written again goes out to the LCD; the statistics count what was sent.
static void case_craft_clear_and_counts(void)
{
	int fd = bus_open("/dev/craft");
	T_REQUIRE(fd >= 0);
	CHECK_EQ(pwrite(fd, "ABC", 3, 20), 3);
	CHECK_OK(craft_cmd(fd, 0x80017a03, 4));
	struct lcd_dump d = lcd_now();
	CHECK(d.ddram[0x40] == ' ');
	uint32_t before[8], after[8];
	void *p = before;
	CHECK_OK(ioctl(fd, 0xc0047a08, &p));
	uint32_t sent = d.data_bytes;
	CHECK_EQ(pwrite(fd, "ABC", 3, 20), 3);
	d = lcd_now();
	CHECK_EQ(d.data_bytes, sent + 3);
	CHECK(memcmp(d.ddram + 0x40, "ABC", 3) == 0);
	// Other text written in between: the read must come from the panel.
	CHECK_EQ(pwrite(fd, "ZZZ", 3, 60), 3);
	char back[4] = {0};
	CHECK_EQ(pread(fd, back, 3, 20), 3);
	CHECK_STREQ(back, "ABC");
	p = after;
	CHECK_OK(ioctl(fd, 0xc0047a08, &p));
	CHECKF(after[0] == before[0] + 3 && after[1] == before[1] + 6,
	       "reads %u -> %u, writes %u -> %u", before[0], after[0], before[1], after[1]);
	CHECK(after[3] == 1 && after[7] == 0);
	close(fd);
}

// The driver polls the busy flag before each LCD write, up to five reads:
// a panel busy for four reads still takes the text, one busy for five
// refuses it with EBUSY and counts the busy error.
static void case_craft_busy_wait(void)
{
	int fd = bus_open("/dev/craft");
	T_REQUIRE(fd >= 0);
	CHECK_OK(craft_cmd(fd, 0x80017a03, 4));
	static const struct {
		int busy, err;
		const char *text;
	} rows[] = {{1, 0, "OK1"}, {4, 0, "OK4"}, {5, EBUSY, "NO5"}, {1, 0, "OK6"}};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		CHECK_OK(set_int("debug.cbfpga.lcd_busy", rows[i].busy));
		uint32_t before[8], after[8];
		void *p = before;
		CHECK_OK(ioctl(fd, 0xc0047a08, &p));
		errno = 0;
		ssize_t n = pwrite(fd, rows[i].text, 3, 20);
		int err = n < 0 ? errno : 0;
		p = after;
		CHECK_OK(ioctl(fd, 0xc0047a08, &p));
		struct lcd_dump d = lcd_now();
		CHECKF(err == rows[i].err, "busy %d: error %d, want %d", rows[i].busy, err,
		       rows[i].err);
		if (rows[i].err == 0)
			CHECKF(n == 3 && memcmp(d.ddram + 0x40, rows[i].text, 3) == 0,
			       "busy %d: wrote %zd, shows %.3s", rows[i].busy, n, d.ddram + 0x40);
		else
			CHECKF(after[2] > before[2], "busy %d: busy errors %u -> %u", rows[i].busy,
			       before[2], after[2]);
	}
	// A panel put back that stays busy fails its initialisation: the
	// write is refused as with no panel and the failure counted; the next
	// operation tries again.
	uint32_t st[8];
	void *p = st;
	CHECK_OK(ioctl(fd, 0xc0047a08, &p));
	uint32_t failed = st[5], inits = st[4];
	CHECK_OK(set_int("debug.cbfpga.panel", 0));
	CHECK_OK(set_int("debug.cbfpga.panel", 1));
	CHECK_OK(set_int("debug.cbfpga.lcd_busy", 5));
	CHECK_ERR(pwrite(fd, "XY", 2, 0), EAGAIN);
	CHECK_OK(set_int("debug.cbfpga.lcd_busy", 1));
	CHECK_EQ(pwrite(fd, "XY", 2, 0), 2);
	CHECK(memcmp(lcd_now().ddram, "XY", 2) == 0);
	CHECK_OK(ioctl(fd, 0xc0047a08, &p));
	CHECKF(st[5] == failed + 1 && st[4] == inits + 1 && st[3] == 1,
	       "failed inits %u -> %u, inits %u -> %u", failed, st[5], inits, st[4]);
	close(fd);
}

// Ten clients hold the node at once; the eleventh is turned away until
// one of them has gone; a process without a slot is refused.
static void case_craft_slots(void)
{
	int fds[10];
	for (int i = 0; i < 10; i++) {
		fds[i] = bus_open("/dev/craft");
		T_REQUIRE(fds[i] >= 0);
	}
	CHECK_ERR(open("/dev/craft", O_RDWR), EAGAIN);
	uint32_t st[8];
	void *p = st;
	CHECK_OK(ioctl(fds[9], 0xc0047a08, &p));
	CHECK_EQ(st[6], 10u); // every slot has a live owner
	// A child that inherited a descriptor but never opened the node has
	// no slot: every entry refuses it.
	pid_t pid = fork();
	if (pid == 0) {
		uint8_t v = 1;
		char c;
		int bad = 0;
		bad |= pwrite(fds[0], "Q", 1, 0) != -1 || errno != EINVAL;
		bad |= (pread(fds[0], &c, 1, 0) != -1 || errno != EINVAL) << 1;
		bad |= (ioctl(fds[0], 0x80017a04, &v) != -1 || errno != EINVAL) << 2;
		_exit(bad);
	}
	int status = 0;
	T_REQUIRE(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child without a slot: status %#x",
	       status);
	for (int i = 0; i < 10; i++)
		close(fds[i]);
	int fd = bus_open("/dev/craft");
	CHECK(fd >= 0);
	close(fd);
}


// cb's poll process waits for the node's first open: a button latched on
// CB0 before it stays latched through passes that never come, and is
// taken back unsignalled when the process, once the node is open, arms the
// sources; a press after that reaches the registrant of mask bit 0 as
// event 0x001 and its signal. (Only in a boot where nothing opened cb
// before: the model counts the opens.)
static volatile int early_signals;
static void on_early(int sig) { early_signals++; }

static uint32_t cb0_latched(void)
{
	uint32_t d[13 * 4 + 13 * 2]; // the model's cb_slaves: regs[13][4], cycles, fail_left
	size_t len = sizeof(d);
	memset(d, 0, sizeof(d));
	if (sysctlbyname("debug.cbfpga.cb_slaves", d, &len, NULL, 0) != 0 || len != sizeof(d))
		t_fail(__FILE__, __LINE__, "cb_slaves: %s", strerror(errno));
	return d[8 * 4 + 0];
}

static int cb_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "%s: %s", name, strerror(errno));
	return v;
}

static void case_cb_poll_not_before_open(void)
{
	model_loaded();
	int opened = cb_int("debug.cbfpga.cb_opened");
	if (opened != 0) {
		printf("ctlboard: cb_poll_not_before_open: cb opened %d times already, not checked\n",
		       opened);
		return;
	}
	int passes = cb_int("debug.cbfpga.cb_passes");
	CHECK_OK(set_int("debug.cbfpga.cb_latch", 8 << 8 | 0x08));
	pause_ms(2500);
	CHECK_EQ(cb_int("debug.cbfpga.cb_passes"), passes);
	CHECK_EQ(cb0_latched(), 0x08u);
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGUSR2, on_early);
		int fd = open(nodes[CB], O_RDWR);
		if (fd < 0)
			_exit(2);
		uint32_t args[2] = {1, SIGUSR2};
		if (ioctl(fd, 0x80086D0D, args) != 0)
			_exit(3);
		uint32_t slot = 0, grant = 0x10; // CB0 is this board; the poll is on
		if (pwrite(fd, &slot, 4, 0x20) != 4 || pwrite(fd, &grant, 4, 0x90) != 4)
			_exit(4);
		int start = cb_int("debug.cbfpga.cb_passes");
		for (int i = 0; i < 80 && cb_int("debug.cbfpga.cb_passes") < start + 2; i++)
			pause_ms(100);
		if (cb_int("debug.cbfpga.cb_passes") < start + 2)
			_exit(5);
		uint16_t ev = 0;
		if (cb0_latched() != 0 || early_signals != 0 || ioctl(fd, 0x40026D0C, &ev) != 0 ||
		    ev != 0)
			_exit(6);
		if (set_int("debug.cbfpga.cb_latch", 8 << 8 | 0x08) != 0)
			_exit(7);
		for (int i = 0; i < 80 && early_signals == 0; i++)
			pause_ms(100);
		if (early_signals == 0)
			_exit(8);
		if (ioctl(fd, 0x40026D0C, &ev) != 0 || ev != 0x001 || cb0_latched() != 0)
			_exit(9);
		uint32_t all = 0xF80001, zero = 0, four = 0x04;
		ioctl(fd, 0x80046D0F, &all);
		pwrite(fd, &zero, 4, 0x90);
		pwrite(fd, &four, 4, 0x20);
		_exit(0);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the opener's step %d failed",
	       WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	CHECK(cb_int("debug.cbfpga.cb_passes") > passes);
	CHECK_EQ(cb0_latched(), 0u);
}

// The masters are devices of their boards: each named and described as
// the board family names its bus, with its board as parent.
static void case_masters_are_board_children(void)
{
	model_loaded();
	static const struct {
		const char *name, *desc, *parent;
	} want[] = {
	    {"gbus", "Corvane GBUS", "cb0"},
	    {"cmb", "Corvane Chassis Management Bus", "mcs0"},
	    {"cmb", "Corvane Chassis Management Bus", "vuf0"},
	    {"gbus", "Corvane Generic Bus", "vuf0"},
	};
	int found[4] = {0, 0, 0, 0};
	for (int n = 0; n < 2; n++) {
		for (int unit = 0; unit < 4; unit++) {
			char oid[64], desc[96] = "", parent[32] = "";
			size_t len = sizeof(desc);
			snprintf(oid, sizeof(oid), "dev.%s.%d.%%desc", n ? "cmb" : "gbus", unit);
			if (sysctlbyname(oid, desc, &len, NULL, 0) != 0)
				continue;
			snprintf(oid, sizeof(oid), "dev.%s.%d.%%parent", n ? "cmb" : "gbus", unit);
			len = sizeof(parent);
			CHECK_OK(sysctlbyname(oid, parent, &len, NULL, 0));
			int hit = 0;
			for (int i = 0; i < 4; i++)
				if (strcmp(want[i].name, n ? "cmb" : "gbus") == 0 &&
				    strcmp(want[i].desc, desc) == 0 && strcmp(want[i].parent, parent) == 0) {
					found[i]++;
					hit = 1;
				}
			CHECKF(hit, "%s%d: \"%s\" on %s", n ? "cmb" : "gbus", unit, desc, parent);
		}
	}
	for (int i = 0; i < 4; i++)
		CHECKF(found[i] == 1, "%s \"%s\" on %s: seen %d times", want[i].name, want[i].desc,
		       want[i].parent, found[i]);
}

static const struct t_case cases[] = {
	{"cb_poll_not_before_open", case_cb_poll_not_before_open},
	{"attach_resets", case_attach_resets},
	{"attach_settings", case_attach_settings},
	{"attach_bridges", case_attach_bridges},
	{"halt_codes", case_halt_codes},
	{"window_bounds", case_window_bounds},
	{"word_writes", case_word_writes},
	{"signal_until_ack", case_signal_until_ack},
	{"registration", case_registration},
	{"unknown_commands", case_unknown_commands},
	{"gbus", case_gbus},
	{"masters_are_board_children", case_masters_are_board_children},
	{"cmb_transfers", case_cmb_transfers},
	{"cmb_steering", case_cmb_steering},
	{"cmb_slots", case_cmb_slots},
	{"craft_text", case_craft_text},
	{"craft_leds_buttons", case_craft_leds_buttons},
	{"craft_reinsert", case_craft_reinsert},
	{"craft_led_registers", case_craft_led_registers},
	{"craft_clear_and_counts", case_craft_clear_and_counts},
	{"craft_busy_wait", case_craft_busy_wait},
	{"craft_slots", case_craft_slots},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
