// The "ipmi0" node against QEMU's simulated BMC (KCS over ISA, found from
// the SMBIOS type-38 description): Get Device ID sent and received with
// the fields the simulator was given, message ids, the receive errors
// and truncation, one opener, hw.ipmi.on, poll readiness, a close with a
// request in flight, and the BMC watchdog driven through "fido".
// /etc/ipmi.mode says what the boot has: absent, no BMC (the node must
// not exist); "bmc" the simulator; "dog" the simulator, and the case
// that stops patting expects the BMC to reset the machine.

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

struct ipmi_msg {
	unsigned char netfn, cmd;
	unsigned short data_len;
	unsigned char *data;
};
struct ipmi_req {
	unsigned char *addr;
	unsigned addr_len;
	long msgid;
	struct ipmi_msg msg;
};
struct ipmi_recv {
	int recv_type;
	unsigned char *addr;
	unsigned addr_len;
	long msgid;
	struct ipmi_msg msg;
};
struct ipmi_addr {
	int addr_type;
	short channel;
	unsigned char data[34];
};

#define IPMICTL_SEND_COMMAND 0x8014690dUL
#define IPMICTL_RECEIVE_MSG_TRUNC 0xc018690bUL
#define IPMICTL_RECEIVE_MSG 0xc018690cUL
#define IPMICTL_REGISTER_FOR_CMD 0x8002690eUL
#define IPMICTL_SET_GETS_EVENTS_CMD 0x80046910UL
#define IPMICTL_SET_MY_ADDRESS_CMD 0x80046911UL
#define IPMICTL_GET_MY_ADDRESS_CMD 0x40046912UL
#define IPMICTL_SET_MY_LUN_CMD 0x80046913UL
#define IPMICTL_GET_MY_LUN_CMD 0x40046914UL
#define WDIOCPATPAT 0x8004572aUL
#define WD_ACTIVE 0x8000000

// What tests/system/ipmi_boots.py gives QEMU's simulator.
#define SIM_DEVICE_ID 0x20   // the simulator's own: it ignores device_id
#define SIM_DEVICE_REV 3
#define SIM_FWREV1 5
#define SIM_FWREV2 0x17
#define SIM_MFG 0x012345
#define SIM_PRODUCT 0x6789

static char mode[16];

static void load_mode(void)
{
	int fd = open("/etc/ipmi.mode", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, mode, sizeof(mode) - 1);
	mode[n > 0 ? n : 0] = 0;
	char *nl = strchr(mode, '\n');
	if (nl)
		*nl = 0;
	close(fd);
}

static int open_ipmi(void)
{
	int fd = open("/dev/ipmi0", O_RDWR);
	if (fd < 0) {
		t_fail(__FILE__, __LINE__, "open /dev/ipmi0: %s", strerror(errno));
		t_end();
	}
	return fd;
}

static struct ipmi_addr bmc_addr;

static int send_cmd(int fd, unsigned char netfn, unsigned char cmd, unsigned char *data,
		    unsigned short len, long msgid)
{
	struct ipmi_req r = {(unsigned char *)&bmc_addr, sizeof(bmc_addr), msgid,
			     {netfn, cmd, len, data}};
	return ioctl(fd, IPMICTL_SEND_COMMAND, &r);
}

// Waits (poll, generous) for a completed reply.
static void wait_reply(int fd)
{
	struct pollfd p = {fd, POLLIN | POLLRDNORM, 0};
	CHECK_EQ(poll(&p, 1, 15000), 1);
	CHECK(p.revents & POLLIN);
}

static int recv_msg(int fd, unsigned long how, struct ipmi_recv *r, unsigned char *buf,
		    unsigned short len, struct ipmi_addr *a)
{
	memset(a, 0, sizeof(*a));
	memset(r, 0, sizeof(*r));
	r->addr = (unsigned char *)a;
	r->addr_len = sizeof(*a);
	r->msg.data = buf;
	r->msg.data_len = len;
	return ioctl(fd, how, r);
}

static void case_absent(void)
{
	if (mode[0] != 0)
		return;
	CHECK_ERR(open("/dev/ipmi0", O_RDWR), ENOENT);
}

static void case_device_id(void)
{
	if (mode[0] == 0)
		return;
	int fd = open_ipmi();
	CHECK_OK(send_cmd(fd, 6, 0x01, NULL, 0, 0x1234567));
	wait_reply(fd);
	struct ipmi_recv r;
	struct ipmi_addr a;
	unsigned char b[64];
	memset(b, 0xee, sizeof(b));
	CHECK_OK(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, b, sizeof(b), &a));
	CHECK_EQ(r.recv_type, 1);
	CHECK_EQ(r.msgid, 0x1234567);
	CHECK_EQ(r.msg.netfn, 7);
	CHECK_EQ(r.msg.cmd, 0x01);
	CHECK_EQ(a.channel, 15);
	CHECK_EQ(r.msg.data_len, 12);   // completion code + 11 (no auxiliary revision)
	CHECK_EQ(b[0], 0);
	CHECK_EQ(b[1], SIM_DEVICE_ID);
	CHECK_EQ(b[2] & 0x0f, SIM_DEVICE_REV);
	CHECK_EQ(b[3] & 0x7f, SIM_FWREV1);
	CHECK_EQ(b[4], SIM_FWREV2);
	CHECK_EQ(b[5], 0x02);
	CHECK_EQ(b[7] | b[8] << 8 | b[9] << 16, SIM_MFG);
	CHECK_EQ(b[10] | b[11] << 8, SIM_PRODUCT);
	CHECK_EQ(b[12], 0xee);
	// Nothing more completed.
	CHECK_ERR(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, b, sizeof(b), &a), EAGAIN);
	CHECK_OK(close(fd));
}

// A 12-byte answer into short buffers: refused whole by the plain form
// (and kept), cut by the truncating one; a zero-length buffer gets nothing.
static void case_short_buffer(void)
{
	if (mode[0] == 0)
		return;
	int fd = open_ipmi();
	struct ipmi_recv r;
	struct ipmi_addr a;
	unsigned char b[8];
	CHECK_OK(send_cmd(fd, 6, 0x01, NULL, 0, 10));
	wait_reply(fd);
	CHECK_ERR(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, b, 4, &a), EMSGSIZE);
	memset(b, 0xee, sizeof(b));
	CHECK_OK(recv_msg(fd, IPMICTL_RECEIVE_MSG_TRUNC, &r, b, 4, &a));
	CHECK_EQ(r.msgid, 10);
	CHECK_EQ(r.msg.data_len, 4);
	CHECK_EQ(b[0], 0);
	CHECK_EQ(b[1], SIM_DEVICE_ID);
	CHECK_EQ(b[4], 0xee);
	// Exactly the reply's 12 bytes: the plain form takes it.
	unsigned char exact[12];
	CHECK_OK(send_cmd(fd, 6, 0x01, NULL, 0, 12));
	wait_reply(fd);
	CHECK_OK(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, exact, sizeof(exact), &a));
	CHECK_EQ(r.msgid, 12);
	CHECK_EQ(r.msg.data_len, 12);
	CHECK_OK(send_cmd(fd, 6, 0x01, NULL, 0, 11));
	wait_reply(fd);
	memset(b, 0xee, sizeof(b));
	CHECK_OK(recv_msg(fd, IPMICTL_RECEIVE_MSG_TRUNC, &r, b, 0, &a));
	CHECK_EQ(r.msgid, 11);
	CHECK_EQ(r.msg.data_len, 0);
	CHECK_EQ(b[0], 0xee);
	CHECK_OK(close(fd));
}

// A command the BMC does not know comes back with its completion code
// alone; a request with data reaches it (Get Channel Info of channel 0).
static void case_codes(void)
{
	if (mode[0] == 0)
		return;
	int fd = open_ipmi();
	struct ipmi_recv r;
	struct ipmi_addr a;
	unsigned char b[32];
	CHECK_OK(send_cmd(fd, 6, 0x7e, NULL, 0, 1));
	wait_reply(fd);
	CHECK_OK(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, b, sizeof(b), &a));
	CHECK_EQ(r.msg.data_len, 1);
	CHECK(b[0] != 0);
	unsigned char wd[6] = {0x04, 0, 0, 0, 0x10, 0};   // Set Watchdog Timer, stopped
	CHECK_OK(send_cmd(fd, 6, 0x24, wd, sizeof(wd), 2));
	wait_reply(fd);
	CHECK_OK(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, b, sizeof(b), &a));
	CHECK_EQ(r.msgid, 2);
	CHECK_EQ(r.msg.cmd, 0x24);
	CHECK_EQ(r.msg.data_len, 1);
	CHECK_EQ(b[0], 0);
	CHECK_OK(send_cmd(fd, 6, 0x25, NULL, 0, 3));   // Get Watchdog Timer: what was set
	wait_reply(fd);
	CHECK_OK(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, b, sizeof(b), &a));
	CHECK_EQ(r.msg.data_len, 9);
	CHECK_EQ(b[0], 0);
	CHECK_EQ(b[1] & 0x47, 0x04);
	CHECK_EQ(b[5] | b[6] << 8, 0x10);
	CHECK_OK(close(fd));
}

static void case_ioctls(void)
{
	if (mode[0] == 0)
		return;
	int fd = open_ipmi();
	unsigned v = 0;
	CHECK_OK(ioctl(fd, IPMICTL_GET_MY_ADDRESS_CMD, &v));
	CHECK_EQ(v, 0x20);
	CHECK_OK(ioctl(fd, IPMICTL_GET_MY_LUN_CMD, &v));
	CHECK_EQ(v, 2);
	v = 0x1234;
	CHECK_OK(ioctl(fd, IPMICTL_SET_MY_ADDRESS_CMD, &v));
	CHECK_OK(ioctl(fd, IPMICTL_GET_MY_ADDRESS_CMD, &v));
	CHECK_EQ(v, 0x34);
	v = 7;
	CHECK_OK(ioctl(fd, IPMICTL_SET_MY_LUN_CMD, &v));
	CHECK_OK(ioctl(fd, IPMICTL_GET_MY_LUN_CMD, &v));
	CHECK_EQ(v, 3);
	int on = 1;
	CHECK_OK(ioctl(fd, IPMICTL_SET_GETS_EVENTS_CMD, &on));
	unsigned short cmd = 0x0601;
	CHECK_ERR(ioctl(fd, IPMICTL_REGISTER_FOR_CMD, &cmd), EOPNOTSUPP);
	CHECK_ERR(ioctl(fd, 0x40046999UL, &v), ENOTTY);
	CHECK_OK(close(fd));
}

static int get_on(void)
{
	int v = -1;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("hw.ipmi.on", &v, &len, NULL, 0));
	return v;
}

static void case_open(void)
{
	if (mode[0] == 0)
		return;
	// root, group operator (5), read-write for both.
	struct stat st;
	CHECK_OK(stat("/dev/ipmi0", &st));
	CHECKF(S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0660, "mode 0%o", st.st_mode);
	CHECK_EQ(st.st_uid, 0);
	CHECK_EQ(st.st_gid, 5);
	int fd = open_ipmi();
	CHECK_ERR(open("/dev/ipmi0", O_RDWR), EBUSY);
	CHECK_OK(close(fd));
	CHECK_EQ(get_on(), 1);
	int off = 0, one = 1;
	CHECK_OK(sysctlbyname("hw.ipmi.on", NULL, NULL, &off, sizeof(off)));
	CHECK_ERR(open("/dev/ipmi0", O_RDWR), ENOENT);
	CHECK_OK(sysctlbyname("hw.ipmi.on", NULL, NULL, &one, sizeof(one)));
	fd = open_ipmi();
	CHECK_OK(close(fd));
}

// Nothing outstanding: POLLERR; a reply waiting: readable. A close with
// requests in flight drains them: the next opener finds nothing.
static void case_poll_and_close(void)
{
	if (mode[0] == 0)
		return;
	int fd = open_ipmi();
	struct pollfd p = {fd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK(p.revents & POLLERR);
	for (int i = 0; i < 4; i++)
		CHECK_OK(send_cmd(fd, 6, 0x01, NULL, 0, i));
	CHECK_OK(close(fd));
	fd = open_ipmi();
	struct ipmi_recv r;
	struct ipmi_addr a;
	unsigned char b[32];
	CHECK_ERR(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, b, sizeof(b), &a), EAGAIN);
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK(p.revents & POLLERR);
	CHECK_OK(close(fd));
}

static int pat(unsigned n)
{
	int fd = open("/dev/fido", O_RDWR);
	if (fd < 0)
		return -1;
	unsigned u = WD_ACTIVE | n;
	int e = ioctl(fd, WDIOCPATPAT, &u);
	close(fd);
	return e;
}

// Get Watchdog Timer's reply into b (completion code first).
static void get_watchdog(unsigned char *b, unsigned short len)
{
	int fd = open_ipmi();
	struct ipmi_recv r;
	struct ipmi_addr a;
	memset(b, 0xee, len);
	CHECK_OK(send_cmd(fd, 6, 0x25, NULL, 0, 1));
	wait_reply(fd);
	CHECK_OK(recv_msg(fd, IPMICTL_RECEIVE_MSG, &r, b, len, &a));
	CHECK_EQ(r.msg.data_len, 9);
	CHECK_EQ(b[0], 0);
	CHECK_OK(close(fd));
}

// n = 34 (2^34 ns, 9 whole seconds) arms the BMC for an SMS/OS hard reset
// after 90 tenths, running; n = 30 is under a second: the timer stops and
// the pat still succeeds; n = 0 stops it too. Disarmed, the BMC leaves the
// machine alone past the time it was armed for.
static void case_watchdog_disarm(void)
{
	if (strcmp(mode, "bmc") != 0)
		return;
	unsigned char b[32];
	CHECK_OK(pat(34));
	get_watchdog(b, sizeof(b));
	CHECKF(b[1] == 0x44, "timer use 0x%02x", b[1]);   // SMS/OS, running
	CHECKF((b[2] & 0x07) == 0x01, "actions 0x%02x", b[2]);   // hard reset
	CHECK_EQ(b[3], 0);
	CHECK_EQ(b[5] | b[6] << 8, 90);
	CHECK_OK(pat(30));
	get_watchdog(b, sizeof(b));
	CHECKF((b[1] & 0x40) == 0, "timer use 0x%02x after a pat of 0 s", b[1]);
	CHECK_EQ(b[5] | b[6] << 8, 0);
	CHECK_OK(pat(34));
	errno = 0;
	pat(0);
	sleep(12);
	// Still here; Get Watchdog Timer says it is stopped.
	get_watchdog(b, sizeof(b));
	CHECK_EQ(b[1] & 0x40, 0);
}

// Armed for 9 s and left: the BMC resets the machine (the boot script
// sees QEMU end under -no-reboot before this case could report).
static void case_watchdog_fires(void)
{
	if (strcmp(mode, "dog") != 0)
		return;
	CHECK_OK(pat(34));
	printf("ipmi: watchdog armed, no more pats\n");
	sleep(18);
	t_fail(__FILE__, __LINE__, "still running 18 s after a 9 s arm");
}

static const struct t_case cases[] = {
	{"absent", case_absent},     {"device_id", case_device_id},
	{"short_buffer", case_short_buffer}, {"codes", case_codes},
	{"ioctls", case_ioctls},     {"open", case_open},
	{"poll_and_close", case_poll_and_close}, {"watchdog_disarm", case_watchdog_disarm},
	{"watchdog_fires", case_watchdog_fires},
};

int main(int argc, char **argv)
{
	load_mode();
	return t_main(argc, argv, cases, T_COUNT(cases));
}
