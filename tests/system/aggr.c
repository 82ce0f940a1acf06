// Flow aggregator and services-card configuration from user space: a
// daemon's requests of types 73-78 and 53 with their errnos (the limits
// the kernel holds requests to among them), an ordinary user's writes
// refused, a blob whose address faults stored nowhere; rtcfg's aggr and
// asp lines over histograms, a filter, an instance naming them, the fast
// filter, a configuration and a 100 KB blob read back byte for byte; a
// replication client that hears the blobs (type 28); a module's IPsec
// notices heard by a listener; and rtmirror,
// joining late, hearing every instance after what it depends on although
// those objects changed after the instance was added.

#include <poll.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);
int kldunload(int fileid);

static unsigned char buf[8192];
static char out_buf[65536];

static void put32(unsigned char *b, int off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}
static uint32_t get32(const unsigned char *b, int off)
{
	uint32_t x;
	memcpy(&x, b + off, 4);
	return x;
}

// A request's header over a zeroed buffer; names and data are added
// with name() and the length set by done().
static int at;
static void hdr(int ver, int type, int op, int fixed)
{
	memset(buf, 0, sizeof(buf));
	buf[4] = (unsigned char)ver;
	buf[5] = (unsigned char)type;
	buf[6] = (unsigned char)op;
	put32(buf, 12, 0x3131);
	buf[20] = (unsigned char)(fixed & 0xff);
	buf[21] = (unsigned char)(fixed >> 8);
	at = fixed;
}
static void name(const char *s)
{
	size_t n = strlen(s) + 1;
	memcpy(buf + at, s, n);
	at += (int)((n + 3) & ~(size_t)3);
}
static void done(void)
{
	put32(buf, 8, (uint32_t)at);
}

static int send_msg(int s)
{
	uint32_t len = get32(buf, 8);
	errno = 0;
	return write(s, buf, len) == (ssize_t)len ? 0 : errno;
}

static int next_msg(int s, int ms)
{
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, ms) != 1)
		return -1;
	return (int)read(s, buf, sizeof(buf));
}

static void inst(int op, uint32_t index, uint32_t list_count, const char *nm)
{
	hdr(101, 74, op, 848);
	put32(buf, 32, index);
	put32(buf, 828, list_count);
	put32(buf, 836, (uint32_t)strlen(nm) + 1);
	put32(buf, 840, 3);
	put32(buf, 844, 3);
	name(nm);
	name("fs");
	name("fl");
	done();
}

static void fast(int op, uint32_t count, uint32_t carried)
{
	hdr(101, 76, op, 36);
	memset(buf + 36, 0x42, 16 * carried);
	at += 16 * (int)carried;
	put32(buf, 32, count);
	done();
}

static void asp(int op, int k1, int k2, uint32_t len, uint32_t addr)
{
	hdr(102, 53, op, 44);
	put32(buf, 24, len);
	put32(buf, 28, addr);
	buf[38] = (unsigned char)k1;
	buf[40] = (unsigned char)k2;
	done();
}

static unsigned char blob[80000];
#define BLOB ((uint32_t)(uintptr_t)blob)

// Row i of the request table built in buf; its errno, -1 past the last.
static int row(int i, const char **what)
{
	switch (i) {
	case 0: *what = "fast filter of 33 entries"; fast(1, 33, 33); return 22;
	case 1: *what = "fast filter entries past the message"; fast(1, 4, 1); return 40;
	case 2: *what = "instance with three list values"; inst(1, 0, 3, "i"); return 22;
	case 3: *what = "instance add naming an index"; inst(1, 5, 1, "i"); return 22;
	case 4:
		*what = "histogram 2";
		hdr(101, 73, 1, 44), put32(buf, 32, 2), buf[40] = 2, name("h"), done();
		return 22;
	case 5:
		*what = "histogram name past the message";
		hdr(101, 73, 1, 44), buf[40] = 200, name("h"), done();
		return 40;
	case 6:
		*what = "read-next after histogram 1";
		hdr(101, 73, 5, 44), put32(buf, 32, 1), buf[40] = 2, name("h"), done();
		return 22;
	case 7:
		*what = "configuration beyond the largest index";
		hdr(101, 77, 1, 48), put32(buf, 32, 0xffffffffu), put32(buf, 44, 2), name("p");
		done();
		return 22;
	case 8:
		*what = "statistics for a name no instance has";
		hdr(99, 78, 4, 44), put32(buf, 24, 1), put32(buf, 32, 7), name("nobody"), done();
		return 22;
	case 9: *what = "statistics with bit 0 clear"; hdr(99, 78, 4, 44), done(); return 0;
	case 10: *what = "blob of 512001 bytes"; asp(1, 1, 1, 512001, BLOB); return 7;
	case 11: *what = "blob from a faulting address"; asp(1, 1, 2, 100, 16); return 14;
	case 12: *what = "the faulted blob is stored nowhere"; asp(4, 1, 2, 100, BLOB); return 2;
	case 13: *what = "blob of 100 bytes"; asp(1, 1, 3, 100, BLOB); return 0;
	case 14: *what = "read into 99 bytes"; asp(4, 1, 3, 99, BLOB); return 7;
	case 15: *what = "delete with 70000 bytes of data"; asp(3, 1, 3, 70000, BLOB); return 7;
	case 16: *what = "delete data from a faulting address"; asp(3, 1, 3, 8, 16); return 14;
	case 17: *what = "still there"; asp(4, 1, 3, 100, BLOB); return 0;
	case 18: *what = "delete with 65535 bytes of data"; asp(3, 1, 3, 65535, BLOB); return 0;
	case 19: *what = "blob op 6"; asp(6, 1, 3, 0, 0); return 45;
	default: return -1;
	}
}

// The Parts' limits as rows: what a request gives and its errno.
static void case_requests(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(s >= 0);
	const char *what = "";
	int want;
	for (int i = 0; (want = row(i, &what)) >= 0; i++) {
		int r = send_msg(s);
		CHECKF(r == want, "%s: errno %d, not %d", what, r, want);
		while (next_msg(s, 0) > 0)   // a read's answer
			;
	}
	close(s);
}

static int user_writes(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0), bad = 0;
	if (s < 0)
		return 99;
	static unsigned char ublob[16];
	hdr(101, 73, 1, 44);
	buf[40] = 2;
	name("h");
	done();
	bad |= send_msg(s) != EPERM;
	inst(8, 0, 1, "u");
	bad |= (send_msg(s) != EPERM) << 1;
	fast(1, 1, 1);
	bad |= (send_msg(s) != EPERM) << 2;
	asp(1, 9, 9, 16, (uint32_t)(uintptr_t)ublob);
	bad |= (send_msg(s) != EPERM) << 3;
	asp(4, 9, 9, 16, (uint32_t)(uintptr_t)ublob);
	bad |= (send_msg(s) != ENOENT) << 4;   // reads are the user's: nothing there
	return bad;
}

static void case_user(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(100);
		_exit(user_writes());
	}
	int status = -1;
	T_REQUIRE(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

// A program with script on its standard input, its output in out_buf;
// its exit status.
static int run(char *const argv[], const char *script)
{
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[1]);
		close(out[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	if (script != NULL)
		write(in[1], script, strlen(script));
	close(in[1]);
	int n = 0;
	for (ssize_t r; (r = read(out[0], out_buf + n, sizeof(out_buf) - 1 - (size_t)n)) > 0;)
		n += (int)r;
	out_buf[n] = 0;
	close(out[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

static int rtcfg(const char *script)
{
	char *argv[] = {"/sbin/rtcfg", "-", NULL};
	return run(argv, script);
}

#define HAS(text) CHECKF(strstr(out_buf, text) != NULL, "no \"%s\" in:\n%s", text, out_buf)

// The objects through rtcfg's lines; each get checks what it reads back.
static void case_rtcfg(void)
{
	CHECK_EQ(rtcfg("add aggr hist 0 hist-zero buckets 3\n"
		       "add aggr hist 1 hist-one\n"
		       "add aggr filter 0 flt-a\n"
		       "add aggr inst 0 inst-a fspec-2 flt-a\n"
		       "add aggr fast 32\n"
		       "add aggr cfg 5 pic-5\n"
		       "get aggr hist 0 hist-zero\n"
		       "get aggr hist 1 hist-one\n"
		       "get aggr inst 0 inst-a fs fl\n"
		       "get aggr filter 0 flt-a\n"
		       "get aggr fast 0\n"
		       "get aggr cfg 5 pic-5\n"
		       "get aggr stats inst-a\n"
		       "get aggr stats nobody\n"),
		 0);
	HAS("add aggr inst: ok (index 0)");
	HAS("add aggr filter: ok (index 0)");
	HAS("get aggr hist: ok (80 bytes, index 0, name hist-zero)");
	HAS("get aggr hist: ok (56 bytes, index 1, name hist-one)");
	HAS("get aggr inst: ok (872 bytes, index 0, name inst-a)");
	HAS("get aggr fast: ok (548 bytes, 32 entries)");
	HAS("get aggr cfg: ok (56 bytes, index 5, name pic-5)");
	HAS("get aggr stats inst-a: error 45");
	HAS("get aggr stats nobody: error 22");
	CHECKF(strstr(out_buf, "differs") == NULL, "%s", out_buf);
	// A second instance takes the next index; a change answers with it.
	CHECK_EQ(rtcfg("add aggr inst 0 inst-b fspec-2 flt-a\nchange aggr inst 1 inst-b2 fs fl 1\n"
		       "get aggr inst 1 inst-b2 fs fl\n"),
		 0);
	HAS("add aggr inst: ok (index 1)");
	HAS("change aggr inst: ok (index 1)");
	HAS("get aggr inst: ok (864 bytes, index 1, name inst-b2)");
	CHECK_EQ(rtcfg("add aggr cfg 5 pic-5\n"), 1);
	CHECK_EQ(rtcfg("add aggr fast 33\n"), 1);
	CHECK_EQ(rtcfg("get aggr hist 0\nget aggr nothing\n"), 2);
	// The 100 KB blob, read back byte for byte; a smaller buffer gives 7.
	CHECK_EQ(rtcfg("add asp 3 4 blob 102400\nget asp 3 4 blob 102400\n"
		       "next asp 0 0 buffer 102400\n"),
		 0);
	HAS("get asp 3 4: ok (key 3 4, blob 102400 bytes, same)");
	HAS("next asp 0 0: ok (key 3 4, blob 102400 bytes, same)");
	CHECK_EQ(rtcfg("get asp 3 4 blob 102400 buffer 102399\n"), 1);
	HAS("get asp 3 4: error 7");
	CHECK_EQ(rtcfg("change asp 3 4 blob 9\nget asp 3 4 blob 9 buffer 100\n"), 0);
	HAS("get asp 3 4: ok (key 3 4, blob 9 bytes, same)");
	CHECK_EQ(rtcfg("add asp 3 5 blob 10 fault\n"), 1);
	HAS("add asp 3 5: error 14");
	CHECK_EQ(rtcfg("get asp 3 5 blob 10\n"), 1);
	HAS("get asp 3 5: error 2");
	CHECK_EQ(rtcfg("delete asp 3 4 blob 70000\n"), 1);
	HAS("delete asp 3 4: error 7");
	CHECK_EQ(rtcfg("delete asp 3 4 blob 100\n"
		       "delete aggr inst 1 x fs fl\ndelete aggr inst 0 x fs fl\n"
		       "delete aggr filter 0 x\ndelete aggr fast 0\ndelete aggr cfg 5 x\n"
		       "delete aggr hist 0 x\ndelete aggr hist 1 x\n"),
		 0);
	CHECK_EQ(rtcfg("get aggr inst 0 x fs fl\n"), 1);
}

// A replication client of the services cards (listener 34, type 28)
// hears a blob's add and its delete with the delete data's length.
static void case_replication(void)
{
	int c = socket(AF_ROUTE, SOCK_SEQPACKET, 0), s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(c >= 0 && s >= 0);
	uint64_t listen = 1ull << 34;
	CHECK_OK(setsockopt(c, AF_ROUTE, 1, &listen, sizeof(listen)));
	uint32_t mode = 1;
	CHECK_OK(setsockopt(c, AF_ROUTE, 7, &mode, sizeof(mode)));
	static unsigned char blob[300];
	asp(1, 6, 7, 300, (uint32_t)(uintptr_t)blob);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(c, 3000), 44);
	CHECK(buf[5] == 53 && buf[6] == 1 && get32(buf, 24) == 300 && buf[38] == 6 && buf[40] == 7);
	asp(3, 6, 7, 12, (uint32_t)(uintptr_t)blob);
	CHECK_EQ(send_msg(s), 0);
	CHECK_EQ(next_msg(c, 3000), 44);
	CHECK(buf[5] == 53 && buf[6] == 3 && get32(buf, 24) == 12 && buf[38] == 6);
	close(c);
	close(s);
}

// A module outside the kernel reports IPsec notices (ipsecnote.ko): a
// listener on list 25 hears each as a type-54 message padded to 4 with
// zeros.
static void case_ipsec(void)
{
	int l = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	T_REQUIRE(l >= 0);
	int mod = kldload("/boot/modules/ipsecnote.ko");
	CHECKF(mod >= 0, "kldload: %s", strerror(errno));
	uint64_t listen = 1ull << 25;
	CHECK_OK(setsockopt(l, AF_ROUTE, 1, &listen, sizeof(listen)));
	static const int lens[] = {1, 4, 5, 0};
	for (size_t i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
		unsigned char data[8] = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78};
		int sent = 0;
		size_t sl = sizeof(sent);
		CHECK_OK(sysctlbyname("debug.ipsecnote", &sent, &sl, data, (size_t)lens[i]));
		int want = 28 + (lens[i] + 3) / 4 * 4;
		CHECK_EQ(next_msg(l, 3000), want);
		CHECK(buf[4] == 99 && buf[5] == 54 && buf[6] == 1 && get32(buf, 8) == (uint32_t)want);
		CHECK(get32(buf, 24) == (uint32_t)lens[i] && buf[20] == 28);
		CHECKF(memcmp(buf + 28, data, (size_t)lens[i]) == 0, "notice of %d bytes", lens[i]);
		for (int k = 28 + lens[i]; k < want; k++)
			CHECKF(buf[k] == 0, "padding byte %d of a %d-byte notice", k, lens[i]);
	}
	close(l);
	if (mod >= 0)
		CHECK_OK(kldunload(mod));
}

// Objects the instance depends on change after it: their records go
// behind the instance's, yet a client that joins now hears every one of
// them before the instance (rtmirror checks each against the kernel).
static void case_order(void)
{
	CHECK_EQ(rtcfg("add collector params 2\n"
		       "add collector fspec 2 1\n"
		       "add aggr hist 0 h0\n"
		       "add aggr filter 0 flt-a\n"
		       "add aggr cfg 9 pic-9\n"
		       "add aggr fast 2\n"
		       "add aggr inst 0 inst-a fspec-2 flt-a\n"
		       "change collector params 2\n"
		       "change collector fspec 2 2\n"
		       "change aggr cfg 9 pic-9b\n"
		       "change aggr hist 0 h0b\n"
		       "change aggr fast 3\n"
		       "change aggr filter 0 flt-a\n"
		       "add aggr hist 1 h1\n"
		       "add aggr inst 0 inst-b fspec-2 flt-a\n"),
		 0);
	char *argv[] = {"/sbin/rtmirror", "-aggr", "-v", NULL};
	int r = run(argv, NULL);
	const char *fault = strstr(out_buf, "rtmirror: order:");
	CHECKF(strstr(out_buf, "rtmirror: 0 order faults") != NULL && fault == NULL,
	       "rtmirror %d: %.200s", r, fault != NULL ? fault : out_buf);
	HAS("aggr type 74 key 0");
	HAS("aggr type 74 key 1");
	CHECK_EQ(rtcfg("delete aggr inst 0 x fs fl\ndelete aggr inst 1 x fs fl\n"
		       "delete aggr filter 0 x\ndelete aggr fast 0\ndelete aggr cfg 9 x\n"
		       "delete aggr hist 0 x\ndelete aggr hist 1 x\n"
		       "delete collector fspec 2 0\ndelete collector params 2\n"),
		 0);
}

static const struct t_case cases[] = {
    {"requests", case_requests},
    {"user", case_user},
    {"rtcfg", case_rtcfg},
    {"replication", case_replication},
    {"ipsec", case_ipsec},
    {"order", case_order},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
