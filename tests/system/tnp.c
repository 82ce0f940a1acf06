// The TNP and mastership nodes from user space on a system without a TNP
// family: the neighbour views at their fixed sizes and empty, the bitmaps,
// the writable knobs (and their restoration), the alive interval's 0
// meaning the default, and the read-only nodes refusing writes.

#include <stdint.h>
#include <sys/sysctl.h>

#include "t.h"

static int all_zero(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != 0)
			return 0;
	return 1;
}

static void case_views(void)
{
	static unsigned char buf[2048];
	size_t len = sizeof buf;
	CHECK_OK(sysctlbyname("net.tnp.neighbors", buf, &len, NULL, 0));
	CHECK_EQ(len, 640);
	CHECK(all_zero(buf, len));
	len = sizeof buf;
	CHECK_OK(sysctlbyname("net.tnp.active_neighbor_table", buf, &len, NULL, 0));
	CHECK_EQ(len, 1280);
	CHECK(all_zero(buf, len));
	len = sizeof buf;
	CHECK_OK(sysctlbyname("net.tnp.backup_neighbor_table", buf, &len, NULL, 0));
	CHECK_EQ(len, 1280);
	len = sizeof buf;
	CHECK_OK(sysctlbyname("net.tnp.psd_re_presence_bitmap", buf, &len, NULL, 0));
	CHECK_EQ(len, 8);
	uint32_t w = 1;
	size_t wl = sizeof w;
	CHECK_OK(sysctlbyname("net.tnp.re_presence_bitmap", &w, &wl, NULL, 0));
	CHECK_EQ(w, 0);
	CHECK_ERR(sysctlbyname("net.tnp.re_presence_bitmap", NULL, NULL, &w, sizeof w), EPERM);
}

static void case_addresses(void)
{
	uint32_t a = 7;
	size_t al = sizeof a;
	CHECK_OK(sysctlbyname("net.tnp.tnp_local_addr", &a, &al, NULL, 0));
	CHECK_EQ(a, 0);
	CHECK_ERR(sysctlbyname("net.tnp.tnp_local_addr", NULL, NULL, &a, sizeof a), EPERM);
	al = sizeof a;
	CHECK_OK(sysctlbyname("net.tnp.tnp_vc_local_addr", &a, &al, NULL, 0));
	CHECK_EQ(a, 0);
	int v = 5;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("net.tnp.vc_global_tnp_enabled", &v, &vl, NULL, 0));
	CHECK(v == 0 || v == 1);
	CHECK_ERR(sysctlbyname("net.tnp.vc_global_tnp_enabled", NULL, NULL, &v, sizeof v), EINVAL);
	uint32_t cid, n = 3;
	size_t cl = sizeof cid;
	CHECK_OK(sysctlbyname("net.tnp.tnp_chassis_id", &cid, &cl, NULL, 0));
	CHECK_OK(sysctlbyname("net.tnp.tnp_chassis_id", NULL, NULL, &n, sizeof n));
	uint32_t back = 0;
	cl = sizeof back;
	CHECK_OK(sysctlbyname("net.tnp.tnp_chassis_id", &back, &cl, NULL, 0));
	CHECK_EQ(back, 3);
	CHECK_OK(sysctlbyname("net.tnp.tnp_chassis_id", NULL, NULL, &cid, sizeof cid));
}

static void case_knobs(void)
{
	const char *names[] = {"net.tnp.tnp_max_intr_pkts", "net.tnp.tnp_disable_hello",
			       "net.tnp.debug_mode", "debug.disable_iri_tnp_arp_master"};
	const int defaults[] = {50, 0, 0, 1};
	for (int i = 0; i < 4; i++) {
		int v = -1, n = 7;
		size_t vl = sizeof v;
		CHECK_OK(sysctlbyname(names[i], &v, &vl, NULL, 0));
		CHECK_EQ(v, defaults[i]);
		CHECK_OK(sysctlbyname(names[i], NULL, NULL, &n, sizeof n));
		vl = sizeof v;
		CHECK_OK(sysctlbyname(names[i], &v, &vl, NULL, 0));
		CHECK_EQ(v, 7);
		CHECK_OK(sysctlbyname(names[i], NULL, NULL, &defaults[i], sizeof defaults[i]));
	}
}

static void case_alive_interval(void)
{
	int v = 0, n;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", &v, &vl, NULL, 0));
	CHECK_EQ(v, 21);
	n = 25;
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", NULL, NULL, &n, sizeof n));
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", &v, &vl, NULL, 0));
	CHECK_EQ(v, 25);
	n = 0;   // 0 is the default, 21
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", NULL, NULL, &n, sizeof n));
	CHECK_OK(sysctlbyname("hw.re.master_alive_interval", &v, &vl, NULL, 0));
	CHECK_EQ(v, 21);
}

static void case_mastership_read(void)
{
	int v = 9;
	size_t vl = sizeof v;
	CHECK_OK(sysctlbyname("hw.re.mastership", &v, &vl, NULL, 0));
	CHECK(v >= -1 && v <= 2);
	char ts[64];
	size_t tl = sizeof ts;
	CHECK_OK(sysctlbyname("hw.re.mtoggle_timestamp", ts, &tl, NULL, 0));
	CHECK(tl <= 26);
}

static const struct t_case cases[] = {
    {"views", case_views},
    {"addresses", case_addresses},
    {"knobs", case_knobs},
    {"alive_interval", case_alive_interval},
    {"mastership_read", case_mastership_read},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
