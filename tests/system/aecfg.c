// Aggregated Ethernet configured by rtcfg: an aggregate of fxp0 and fxp1
// with its LACP options, read back as the aggregate index the members'
// device messages name; the member tables the device type refuses (busy,
// unknown, not aggregatable, a link index out of range, one member twice)
// leaving nothing behind; a shared uplink whose owner and peer sides' units
// take their bindings (the owner's name checked against its field) and
// the side's flag; deletes that let the members go. Under
// lacp_sys_wire.py (/etc/aewire.peer) a user program runs LACP: it reads
// the partner's LACPDUs from a rawif socket of protocol 5.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define AF_RAWIF 41
#define SOCK_RAW 3

static char out_buf[16384];

// rtcfg on a script, its output in out_buf; the exit status.
static int rtcfg(const char *script)
{
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(in[1]);
		close(out[0]);
		char *argv[] = {"/sbin/rtcfg", "-idr", "-", NULL};
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	write(in[1], script, strlen(script));
	close(in[1]);
	int n = 0;
	ssize_t r;
	while ((r = read(out[0], out_buf + n, sizeof(out_buf) - 1 - (size_t)n)) > 0)
		n += (int)r;
	out_buf[n] = 0;
	close(out[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// The line of out_buf that begins with "rtcfg: " what, copied into line;
// 0 when there is none.
static int line_of(const char *what, char *line, size_t size)
{
	char key[128];
	snprintf(key, sizeof key, "rtcfg: %s", what);
	const char *p = strstr(out_buf, key);
	if (p == NULL)
		return 0;
	const char *nl = strchr(p, '\n');
	size_t n = nl != NULL ? (size_t)(nl - p) : strlen(p);
	if (n >= size)
		n = size - 1;
	memcpy(line, p, n);
	line[n] = 0;
	return 1;
}

// The number after word in the line for what, or -1.
static long field(const char *what, const char *word)
{
	char line[256], key[32];
	if (!line_of(what, line, sizeof line))
		return -1;
	snprintf(key, sizeof key, " %s ", word);
	const char *p = strstr(line, key);
	return p != NULL ? strtol(p + strlen(key), NULL, 0) : -1;
}

// The errno the line for what reports: 0 for "ok", -1 without a line.
static int error_of(const char *what)
{
	char line[256];
	if (!line_of(what, line, sizeof line))
		return -1;
	const char *e = strstr(line, ": error ");
	if (e != NULL)
		return atoi(e + 8);
	return strstr(line, ": ok") != NULL ? 0 : -1;
}

static void echo(void)
{
	printf("%s", out_buf);
}

// Under lacp_sys_wire.py the guest has fxp0 alone, on the wire.
static int on_wire(void)
{
	return access("/etc/aewire.peer", F_OK) == 0;
}

// --- the aggregate and its members ---------------------------------------------------

static void case_aggregate(void)
{
	rtcfg("add device ae0 lacp active rate fast key 33 members fxp0:0,fxp1:1:200\n"
	      "get device fxp0\nget device fxp1\nget device ae0\nget device lo0\n");
	long ae = field("add device ae0", "index");
	CHECKF(ae > 0 && error_of("add device ae0") == 0, "ae0 index %ld", ae);
	CHECK_EQ(field("get device ae0", "index"), ae);
	CHECK_EQ(field("get device fxp0", "agg"), ae);
	CHECK_EQ(field("get device fxp1", "agg"), ae);
	CHECK_EQ(field("get device lo0", "agg"), -1);
	// The kernel leaves LACP to user space unless told otherwise.
	int userspace = -1;
	size_t len = sizeof userspace;
	CHECK_OK(sysctlbyname("net.link.ether.lacp.enable_userspace", &userspace, &len, NULL, 0));
	CHECK_EQ(userspace, 1);
	if (t_failed())
		echo();

	// Refused tables create nothing and leave the members where they are.
	static const struct {
		const char *line;
		int error;
	} refused[] = {
	    {"add device ae1 members fxp0:0", 16},        // fxp0 is ae0's
	    {"add device ae1 members fxp9:0", 2},         // no such device
	    {"add device ae1 members lo0:0", 22},         // not aggregatable
	    {"add device ae1 members fxp0:8", 22},        // link index beyond 8 links
	    {"add device ae1 members fxp0:0,fxp0:1", 22}, // one member twice
	    {"add device ae0 members fxp1:0", 17},        // ae0 exists
	};
	for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
		char script[160];
		snprintf(script, sizeof script, "%s\nget device ae1\nget device fxp0\n",
			 refused[i].line);
		rtcfg(script);
		int ae_no = strncmp(refused[i].line + 11, "ae0", 3) == 0;
		CHECKF(error_of(ae_no ? "add device ae0" : "add device ae1") == refused[i].error,
		       "%s: error %d, not %d", refused[i].line,
		       error_of(ae_no ? "add device ae0" : "add device ae1"), refused[i].error);
		CHECKF(error_of("get device ae1") == 2, "%s left ae1", refused[i].line);
		CHECKF(field("get device fxp0", "agg") == ae, "%s moved fxp0", refused[i].line);
	}
	// Deleting the aggregate lets its members go: they join another.
	rtcfg("delete device ae0\nget device fxp0\nget device fxp1\n");
	CHECK_EQ(error_of("delete device ae0"), 0);
	CHECK_EQ(field("get device fxp0", "agg"), -1);
	CHECK_EQ(field("get device fxp1", "agg"), -1);
	rtcfg("add device ae1 members fxp1:0\nget device fxp1\ndelete device ae1\n");
	long ae1 = field("add device ae1", "index");
	CHECKF(ae1 > 0 && field("get device fxp1", "agg") == ae1, "ae1 %ld", ae1);
	CHECK_EQ(error_of("delete device ae1"), 0);
	if (t_failed())
		echo();
}

// A change request applies the LACP options and the member table it
// carries, and the aggregate's device message says both back.
static void case_change(void)
{
	rtcfg("add device ae0 lacp active rate fast key 33 members fxp0:0\nget device ae0\n");
	long ae = field("add device ae0", "index");
	CHECKF(ae > 0 && error_of("add device ae0") == 0, "ae0 index %ld", ae);
	char line[256];
	CHECKF(line_of("get device ae0", line, sizeof line) &&
		   strstr(line, " lacp active rate fast key 33 members fxp0:0:128") != NULL,
	       "added: %s", line);
	rtcfg("change device ae0 lacp passive rate slow key 44 members fxp1:1:200\n"
	      "get device ae0\nget device fxp0\nget device fxp1\n");
	CHECK_EQ(error_of("change device ae0"), 0);
	CHECKF(line_of("get device ae0", line, sizeof line) &&
		   strstr(line, " lacp passive rate slow key 44 members fxp1:1:200") != NULL,
	       "changed: %s", line);
	CHECK_EQ(field("get device fxp0", "agg"), -1);
	CHECK_EQ(field("get device fxp1", "agg"), ae);
	// A refused table changes nothing; both members at once are taken.
	rtcfg("change device ae0 members fxp9:0\nget device ae0\n");
	CHECK_EQ(error_of("change device ae0"), 2);
	CHECKF(line_of("get device ae0", line, sizeof line) &&
		   strstr(line, " members fxp1:1:200") != NULL, "refused: %s", line);
	rtcfg("change device ae0 members fxp0:0,fxp1:1:200\nget device ae0\nget device fxp0\n");
	CHECK_EQ(error_of("change device ae0"), 0);
	CHECK_EQ(field("get device fxp0", "agg"), ae);
	CHECKF(line_of("get device ae0", line, sizeof line) &&
		   strstr(line, " members fxp0:0:128,fxp1:1:200") != NULL, "both: %s", line);
	rtcfg("delete device ae0\n");
	CHECK_EQ(error_of("delete device ae0"), 0);
	if (t_failed())
		echo();
}

// --- a shared uplink -----------------------------------------------------------------

static const char owner59[] = "psd-owner-name-of-fifty-nine-characters-xxxxxxxxxxxxxxxxxxx";
static const char owner60[] = "psd-owner-name-of-sixty-characters-xxxxxxxxxxxxxxxxxxxxxxxxx";

static void case_shared_uplink(void)
{
	CHECK_EQ(strlen(owner59), 59u);
	CHECK_EQ(strlen(owner60), 60u);
	char script[512];
	snprintf(script, sizeof script,
		 "add device ae2 members fxp0:0 sul owner sulvalue 5\n"
		 "add unit ae2 0 sul - 0 owner %s\n"
		 "add device ae3 members fxp1:0 sul peer\n"
		 "add unit ae3 0 sul ae2 0 owner psd2\n"
		 "delete device ae2\n",
		 owner59);
	rtcfg(script);
	CHECK_EQ(error_of("add device ae2"), 0);
	CHECK_EQ(error_of("add device ae3"), 0);
	// The owner side's unit is flagged 0x2, the other side's 0x8.
	CHECK_EQ(error_of("add unit ae2.0"), 0);
	CHECK_EQ(field("add unit ae2.0", "flags") & 0xa, 0x2);
	CHECK_EQ(error_of("add unit ae3.0"), 0);
	CHECK_EQ(field("add unit ae3.0", "flags") & 0xa, 0x8);
	// A device with units stays.
	CHECK_EQ(error_of("delete device ae2"), 16);
	if (t_failed())
		echo();

	// A unit of a shared uplink needs its binding, and an owner's name
	// that fits the binding's 60-byte field; a refused unit is not made.
	rtcfg("delete unit ae2 0\nadd unit ae2 0\nget unit ae2 0\n");
	CHECK_EQ(error_of("delete unit ae2.0"), 0);
	CHECK_EQ(error_of("add unit ae2.0"), 2);
	CHECK_EQ(error_of("get unit ae2.0"), 2);
	if (t_failed())
		echo();
	snprintf(script, sizeof script, "add unit ae2 0 sul - 0 owner %s\nget unit ae2 0\n",
		 owner60);
	rtcfg(script);
	CHECK_EQ(error_of("add unit ae2.0"), 22);
	CHECK_EQ(error_of("get unit ae2.0"), 2);
	if (t_failed())
		echo();

	// A non-owner unit without a peer binds too; then everything goes.
	rtcfg("delete unit ae3 0\nadd unit ae3 0 sul - 0\ndelete unit ae3 0\n"
	      "delete device ae3\ndelete device ae2\nget device fxp0\nget device fxp1\n");
	CHECK_EQ(error_of("add unit ae3.0"), 0);
	CHECK_EQ(error_of("delete device ae3"), 0);
	CHECK_EQ(error_of("delete device ae2"), 0);
	CHECK_EQ(field("get device fxp0", "agg"), -1);
	CHECK_EQ(field("get device fxp1", "agg"), -1);
	if (t_failed())
		echo();
}

// --- LACP in user space against a partner on the wire --------------------------------

// One record: its bytes and the unit its control element names.
static int read_pdu(int s, uint8_t *buf, int len, int seconds, uint32_t *unit)
{
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, seconds * 1000) != 1)
		return -1;
	uint8_t ctl[64];
	struct iovec iov = {buf, (size_t)len};
	struct msghdr mh = {NULL, 0, &iov, 1, ctl, sizeof ctl, 0};
	int n = (int)recvmsg(s, &mh, 0);
	*unit = 0;
	if (n >= 0 && mh.msg_controllen >= 16)
		memcpy(unit, ctl + 12, 4);
	return n;
}

// The program's answer: a LACPDU from fxp0 (the wire's guest address)
// with key 0x77, naming the partner whose actor fields pdu carries, sent
// on the unit through a rawif control element.
static int answer(int s, uint32_t unit, const uint8_t *pdu)
{
	static const uint8_t head[14] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02, 0x52, 0x54,
					 0x00, 0x12, 0xe6, 0x02, 0x88, 0x09};
	static const uint8_t actor[20] = {1,    20,   0x80, 0x00, 0x52, 0x54, 0x00, 0x12, 0xe6, 0x02,
					  0x00, 0x77, 0x00, 0x80, 0x00, 0x01, 0x3d, 0,    0,    0};
	uint8_t f[124];
	memset(f, 0, sizeof f);
	memcpy(f, head, 14);
	f[14] = 1, f[15] = 1;
	memcpy(f + 16, actor, 20);
	f[36] = 2, f[37] = 20;
	memcpy(f + 38, pdu + 4, 15);   // the partner's actor information
	f[56] = 3, f[57] = 16;
	uint32_t el[5] = {20, 0, 20, unit, 0};
	struct iovec iov = {f, sizeof f};
	struct sockaddr to = {2, AF_RAWIF, {0}};
	struct msghdr mh = {&to, 2, &iov, 1, el, sizeof el, 0};
	return sendmsg(s, &mh, 0) == (ssize_t)sizeof f ? 0 : errno;
}

static void case_wire(void)
{
	int s = socket(AF_RAWIF, SOCK_RAW, 5);
	T_REQUIRE(s >= 0);
	int one = 1;
	CHECK_OK(sysctlbyname("net.link.ether.lacp.enable_userspace", NULL, NULL, &one,
			      sizeof one));
	rtcfg("change device fxp0 flags 0\nadd unit fxp0 0\n"
	      "add device ae0 lacp active rate fast key 33 members fxp0:0\n"
	      "get device fxp0\n");
	CHECK_EQ(error_of("add device ae0"), 0);
	CHECKF(field("get device fxp0", "agg") == field("add device ae0", "index"), "fxp0 not in ae0");
	printf("aewire: ready\n");
	// The partner sends fast: three LACPDUs within a few seconds, each
	// without its Ethernet header, the partner's system at byte 6.
	static const uint8_t partner[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};
	int got = 0;
	uint8_t pdu[256];
	uint32_t unit = 0;
	// The link comes up first; the partner sends once a second.
	for (int i = 0; i < 30 && got < 3; i++) {
		int n = read_pdu(s, pdu, sizeof pdu, 1, &unit);
		if (n < 0)
			continue;
		CHECKF(n == 110 && pdu[0] == 1 && pdu[1] == 1 && pdu[2] == 1 &&
			   memcmp(pdu + 6, partner, 6) == 0 && unit != 0,
		       "record of %d bytes, subtype %u, unit %u", n, pdu[0], unit);
		got++;
	}
	printf("aewire: %d lacpdus\n", got);
	CHECK_EQ(got, 3);
	// User space answers on the member's unit.
	if (got > 0) {
		CHECK_EQ(answer(s, unit, pdu), 0);
		printf("aewire: answered\n");
	}
	close(s);
	rtcfg("delete device ae0\n");
	CHECK_EQ(error_of("delete device ae0"), 0);
	if (t_failed())
		echo();
}

static const struct t_case cases[] = {
    {"aggregate", case_aggregate},
    {"change", case_change},
    {"shared_uplink", case_shared_uplink},
};

// On the wire (one NIC, a partner behind it) only the wire case applies,
// and only there.
static const struct t_case wire_cases[] = {
    {"wire", case_wire},
};

int main(int argc, char **argv)
{
	if (on_wire())
		return t_main(argc, argv, wire_cases, T_COUNT(wire_cases));
	return t_main(argc, argv, cases, T_COUNT(cases));
}
