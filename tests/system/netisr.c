// The network soft-interrupt and net daemon nodes from user space: the
// protocol, workstream and work records decoded record by record, the
// thread count's refusals, the daemon's statistics text, debug.mpsafenet
// and net.link.generic.ifdata.

#include <stdint.h>
#include <sys/sysctl.h>

#include "t.h"

// Reads the network soft-interrupt and daemon nodes through sysctlbyname and checks the raw bytes
// at fixed offsets, so a record whose layout moves fails its case. u32 builds each little-endian
// field byte by byte, which works at any alignment, and all_zero checks ranges expected to hold
// nothing. The cases share no state: each fetches its own data, and the work case reads the
// protocol list again to match the two.
static uint32_t u32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int all_zero(const unsigned char *p, int n)
{
	for (int i = 0; i < n; i++)
		if (p[i] != 0)
			return 0;
	return 1;
}

static void case_proto_records(void)
{
	static unsigned char buf[80 * 32];
	size_t len = sizeof buf;
	CHECK_OK(sysctlbyname("net.isr.proto", buf, &len, NULL, 0));
	CHECK_EQ(len % 80, 0);
	uint32_t last = 0;
	for (size_t off = 0; off < len; off += 80) {
		const unsigned char *r = buf + off;
		CHECK_EQ(u32(r), 80);
		// A NUL must fall within the 32 bytes at offset 4, so they can be read as a string.
		CHECK(memchr(r + 4, 0, 32) != NULL);
		uint32_t proto = u32(r + 36);
		CHECK(proto < 32);
		// Strictly rising numbers rule out duplicates; the first record is exempt because last
		// starts at 0, which protocol 0 would not exceed.
		CHECK(off == 0 || proto > last);
		last = proto;
		CHECK(u32(r + 44) >= 1 && u32(r + 44) <= 4);
		CHECK(all_zero(r + 52, 28));
	}
	CHECK_ERR(sysctlbyname("net.isr.proto", NULL, NULL, buf, 80), EINVAL);
}

static void case_workstream_record(void)
{
	// Room for two records, so a second one would show in the length.
	unsigned char buf[64 * 2];
	size_t len = sizeof buf;
	CHECK_OK(sysctlbyname("net.isr.workstream", buf, &len, NULL, 0));
	CHECK_EQ(len, 64);
	CHECK_EQ(u32(buf), 64);
	CHECK_EQ(u32(buf + 4), 1);
	CHECK_EQ(u32(buf + 8), 0);
	CHECK_EQ(u32(buf + 12), 0);
	CHECK(all_zero(buf + 16, 48));
}

static void case_work_records(void)
{
	static unsigned char buf[128 * 32], pbuf[80 * 32];
	size_t len = sizeof buf, plen = sizeof pbuf;
	CHECK_OK(sysctlbyname("net.isr.work", buf, &len, NULL, 0));
	CHECK_OK(sysctlbyname("net.isr.proto", pbuf, &plen, NULL, 0));
	CHECK_EQ(len % 128, 0);
	// One work record per protocol: three protocols give 384 and 240 bytes, and both divide to 3.
	CHECK_EQ(len / 128, plen / 80);
	for (size_t i = 0; i < len / 128; i++) {
		const unsigned char *r = buf + i * 128;
		CHECK_EQ(u32(r), 128);
		CHECK_EQ(u32(r + 4), 0);
		// Both lists keep the same order, so record i here carries the number at offset 36 of
		// protocol record i.
		CHECK_EQ(u32(r + 8), u32(pbuf + i * 80 + 36));
		CHECK(u32(r + 16) >= u32(r + 12));
		CHECK(all_zero(r + 20, 12));
		CHECK(all_zero(r + 72, 56));
	}
}

static void case_numthreads(void)
{
	int n = 0;
	size_t len = sizeof n;
	CHECK_OK(sysctlbyname("net.isr.numthreads", &n, &len, NULL, 0));
	CHECK_EQ(n, 1);
	int zero = 0, two = 2, one = 1;
	// Only the value already in force is accepted, so this case leaves the setting unchanged.
	CHECK_ERR(sysctlbyname("net.isr.numthreads", NULL, NULL, &zero, sizeof zero), EINVAL);
	CHECK_ERR(sysctlbyname("net.isr.numthreads", NULL, NULL, &two, sizeof two), EINVAL);
	CHECK_OK(sysctlbyname("net.isr.numthreads", NULL, NULL, &one, sizeof one));
	int v = -1;
	len = sizeof v;
	CHECK_OK(sysctlbyname("net.isr.maxprot", &v, &len, NULL, 0));
	CHECK_EQ(v, 32);
	CHECK_OK(sysctlbyname("net.isr.maxqlimit", &v, &len, NULL, 0));
	CHECK_EQ(v, 10240);
	CHECK_OK(sysctlbyname("net.isr.defaultqlimit", &v, &len, NULL, 0));
	CHECK_EQ(v, 256);
	CHECK_OK(sysctlbyname("debug.mpsafenet", &v, &len, NULL, 0));
	CHECK_EQ(v, 0);
	CHECK_OK(sysctlbyname("net.isr.count", &v, &len, NULL, 0));
	CHECK_EQ(v, 0);
}

static void case_netdaemon_stats(void)
{
	static char buf[4096];
	// The last byte is held back for the terminator written at buf[len].
	size_t len = sizeof buf - 1;
	CHECK_OK(sysctlbyname("net.netdaemon_stats", buf, &len, NULL, 0));
	buf[len] = 0;
	CHECK(strncmp(buf, "\nRate limited\t", 14) == 0);
	CHECK(strstr(buf, "Netisr hptimer handler\t") != NULL);
	CHECK(strstr(buf, "Netisr ip handler\t") != NULL);
	CHECK(strstr(buf, "Netisr bridge handler\t") != NULL);
	int lines = 0;
	for (char *p = buf; *p; p++)
		lines += *p == '\n';
	// The newline that opens the text counts as one of the 34.
	CHECK_EQ(lines, 34);
	int v = 0;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("net.netdaemon_enabled", &v, &vl, NULL, 0));
	CHECK_EQ(v, 1);
	CHECK_OK(sysctlbyname("net.netdaemon_maxrun", &v, &vl, NULL, 0));
	CHECK_EQ(v, 100);
}

static void case_ifdata(void)
{
	int mib[8];
	size_t n = 8;
	CHECK_OK(sysctlnametomib("net.link.generic.ifdata", mib, &n));
	// The two components below go straight after the four of the name, making six.
	T_REQUIRE(n == 4);
	mib[4] = 1;
	mib[5] = 1;
	size_t len = 0;
	// A null buffer asks only for the size.
	CHECK_OK(sysctl(mib, 6, NULL, &len, NULL, 0));
	CHECK_EQ(len, 0);
	// One component short of the full name is refused.
	CHECK_ERR(sysctl(mib, 5, NULL, &len, NULL, 0), EINVAL);
}

static const struct t_case cases[] = {
    {"proto_records", case_proto_records},
    {"workstream_record", case_workstream_record},
    {"work_records", case_work_records},
    {"numthreads", case_numthreads},
    {"netdaemon_stats", case_netdaemon_stats},
    {"ifdata", case_ifdata},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
