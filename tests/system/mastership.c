// Mastership end to end on a generic PC booted with "model=21" (product
// type 21, whose board is ovb) beside the FPGA model: the machine gets its
// TNP address the way a routing engine does, on the units of its two
// internal Ethernet links, and writing hw.re.mastership then claims the
// role on ovb's registers (configuration 60: request bit 0, granted bit 4;
// strobe 64; alive count 68 with 0x100 set), refreshes strobe every two
// seconds, a revoked grant gives the role up, a board that never grants
// answers 16, and the other engine's poll signals the registrant of
// signal 29. Runs only in the boot tests/system/mastership_boot.py makes
// (it leaves /etc/mastership.boot).

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);
int tcp_rtcfg(const char *script);

#define TNP_NODE 4 // routing engine 0's TNP address

static int set_int(const char *name, int v) { return sysctlbyname(name, NULL, NULL, &v, sizeof(v)); }

static int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (sysctlbyname(name, &v, &len, NULL, 0) != 0)
		t_fail(__FILE__, __LINE__, "%s: %s", name, strerror(errno));
	return v;
}

static int set_mastership(int v)
{
	return sysctlbyname("hw.re.mastership", NULL, NULL, &v, sizeof(v)) == 0 ? 0 : errno;
}

static int booted_for_it(void)
{
	struct stat sb;
	if (stat("/etc/mastership.boot", &sb) == 0)
		return 1;
	printf("mastership: not the model 21 boot, nothing checked\n");
	return 0;
}

static int ovb = -1;

static uint32_t reg(off_t off)
{
	uint32_t v = 0xDEADBEEF;
	if (pread(ovb, &v, 4, off) != 4)
		t_fail(__FILE__, __LINE__, "read 0x%x: %s", (unsigned)off, strerror(errno));
	return v;
}

struct mst_dump {
	uint32_t cfg, count, strobes, grants, expiries;
};

static struct mst_dump mst_ovb(void)
{
	struct mst_dump d[7];
	size_t len = sizeof(d);
	memset(d, 0, sizeof(d));
	if (sysctlbyname("debug.cbfpga.mst", d, &len, NULL, 0) != 0 || len != sizeof(d))
		t_fail(__FILE__, __LINE__, "mst: %s", strerror(errno));
	return d[0];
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

static void pause_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

// Polls (each sysctl a return to user mode) until cond holds, at most 20 s.
#define WAIT_FOR(cond)                                                       \
	do {                                                                 \
		for (int w_ = 0; w_ < 400 && !(cond); w_++)                   \
			pause_ms(50);                                        \
	} while (0)

static volatile int signals29;
static void on_29(int sig) { (void)sig, signals29++; }

// Before any TNP address the simulated product takes the role as written;
// then both internal units get the TNP family and address 4, which
// becomes the local address.
static void case_address(void)
{
	if (!booted_for_it())
		return;
	if (kldload("/boot/modules/cbfpga.ko") < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	ovb = open("/dev/ovb", O_RDWR);
	T_REQUIRE(ovb >= 0);
	(void)open("/dev/klog", O_RDONLY | O_NONBLOCK); // notice lines reach the buffer
	CHECK_EQ(get_int("debug.cbfpga.product_type"), 21);
	CHECK_OK(set_int("debug.cbfpga.in_charge", 0));
	CHECK_OK(set_int("debug.cbfpga.mst_boards", 1 << 0));
	CHECK_OK(set_int("debug.cbfpga.mst_grant_ms", 100));
	CHECK_EQ(get_int("hw.re.mastership"), -1); // no role yet
	// Before any TNP address a simulated product (this boot's "model=")
	// takes the role as written, claiming nothing on the board.
	CHECK_EQ(get_int("hw.product.simulation"), 1);
	CHECK_EQ(set_mastership(1), 0);
	CHECK_EQ(get_int("hw.re.mastership"), 1);
	CHECK_EQ(reg(60) & 0x01, 0);
	CHECK_EQ(set_mastership(0), 0);
	CHECK_EQ(get_int("hw.re.mastership"), 0);
	CHECK_EQ(tcp_rtcfg("change device fxp0 flags 0\n"
			   "change device fxp1 flags 0\n"
			   "add unit fxp0 0\n"
			   "add unit fxp1 0\n"
			   "add family fxp0 0 tnp\n"
			   "add family fxp1 0 tnp\n"
			   "add address fxp0 0 tnp 4\n"
			   "add address fxp1 0 tnp 4\n"),
		 0);
	CHECK_EQ(get_int("net.tnp.tnp_local_addr"), TNP_NODE);
	// A second, different address on a unit is refused.
	CHECK(tcp_rtcfg("add address fxp1 0 tnp 5\n") != 0);
	CHECK_EQ(get_int("net.tnp.tnp_local_addr"), TNP_NODE);
}

// Claimed: the alive count, a strobe and the request, then the grant; the
// refresh callout strobes every two seconds while the grant stands.
static void case_claim_and_refresh(void)
{
	if (ovb < 0)
		return;
	uint32_t args[2] = {1, 29};
	signal(29, on_29);
	CHECK_OK(ioctl(ovb, 0x80086D11, args));
	CHECK_OK(set_int("kern.msgbuf_clear", 1));
	struct mst_dump d0 = mst_ovb();
	CHECK_EQ(set_mastership(1), 0);
	CHECK_EQ(get_int("hw.re.mastership"), 1);
	CHECK_EQ(reg(60) & 0x11, 0x11);
	CHECK_EQ(reg(68), 21 | 0x100);
	struct mst_dump d1 = mst_ovb();
	CHECK_EQ(d1.grants - d0.grants, 1);
	CHECK(d1.strobes - d0.strobes >= 1);
	CHECK_EQ(msgbuf_count("mastership: routing engine 0 became master"), 1);
	CHECK_EQ(msgbuf_count("setting server address to 0x00000001"), 1);
	WAIT_FOR(mst_ovb().strobes - d1.strobes >= 2);
	CHECK(mst_ovb().strobes - d1.strobes >= 2);
	CHECK_EQ(get_int("hw.re.mastership"), 1);
	CHECK_EQ(msgbuf_count("Lost mastership"), 0);
	CHECK_EQ(signals29, 0);
}

// The board takes the grant away: the next refresh finds it lost, the
// role is given up (the request goes) and the other engine's poll
// signals the registrant.
static void case_revoked(void)
{
	if (ovb < 0)
		return;
	int before = signals29;
	CHECK_OK(set_int("debug.cbfpga.mst_revoke", 0));
	WAIT_FOR(get_int("hw.re.mastership") == 0 && (reg(60) & 0x01) == 0);
	CHECK_EQ(get_int("hw.re.mastership"), 0);
	CHECK_EQ(msgbuf_count("Lost mastership"), 1);
	CHECK_EQ(reg(60) & 0x11, 0);
	WAIT_FOR(signals29 > before);
	CHECK_EQ(signals29 - before, 1);
	CHECK_EQ(msgbuf_count("sent other RE mastership loss signal"), 1);
	CHECK_EQ(get_int("net.tnp.tnp_local_addr"), TNP_NODE);
}

// A board that never grants: 16, the role stays backup, the request is
// taken back and the poll signals again.
static void case_never_granted(void)
{
	if (ovb < 0)
		return;
	CHECK_OK(set_int("debug.cbfpga.mst_grant_ms", -1));
	int before = signals29;
	CHECK_EQ(set_mastership(1), 16);
	CHECK_EQ(get_int("hw.re.mastership"), 0);
	CHECK_EQ(reg(60) & 0x11, 0);
	CHECK_EQ(msgbuf_count("mastership: timed out becoming master mstr_conf=1\n"), 1);
	WAIT_FOR(signals29 > before);
	CHECK_EQ(signals29 - before, 1);
	// Granted again, it is claimed again.
	CHECK_OK(set_int("debug.cbfpga.mst_grant_ms", 50));
	CHECK_EQ(set_mastership(1), 0);
	CHECK_EQ(get_int("hw.re.mastership"), 1);
	CHECK_EQ(set_mastership(0), 0);
	CHECK_EQ(get_int("hw.re.mastership"), 0);
	CHECK_OK(set_int("debug.cbfpga.mst_boards", 0));
	signal(29, SIG_DFL);
}

static const struct t_case cases[] = {
	{"address", case_address},
	{"claim_and_refresh", case_claim_and_refresh},
	{"revoked", case_revoked},
	{"never_granted", case_never_granted},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
