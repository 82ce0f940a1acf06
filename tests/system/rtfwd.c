// The route forwarding index's sysctls from user space: its settings at
// their defaults, writable by root only and read back as written, and its
// figures consistent with each other.

#include <errno.h>
#include <stdint.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "t.h"

static uint32_t get_u32(const char *name)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname(name, &v, &len, 0, 0));
	CHECK_EQ(len, sizeof(v));
	return v;
}

static int set_u32(const char *name, uint32_t v)
{
	return sysctlbyname(name, 0, 0, &v, sizeof(v));
}

static void case_defaults(void)
{
	CHECK_EQ(get_u32("net.rn_fwd_min_routes"), 1024u);
	CHECK_EQ(get_u32("net.rn_fwd_route_bytes"), 1536u);
	// 2^24 four-byte entries over 192 bytes a route.
	CHECK_EQ(get_u32("net.rn_fwd_wide_routes"), 349525u);
}

// Each table answered by an index holds at least its 256 KB top level.
static void case_figures(void)
{
	uint32_t tables = get_u32("net.rn_fwd_tables"), bytes = get_u32("net.rn_fwd_bytes");
	CHECK(bytes >= tables * 262144u);
	(void)get_u32("net.rn_fwd_fallbacks");
}

static void case_settings_root_only(void)
{
	uint32_t was = get_u32("net.rn_fwd_min_routes");
	CHECK_OK(set_u32("net.rn_fwd_min_routes", 4096));
	CHECK_EQ(get_u32("net.rn_fwd_min_routes"), 4096u);
	CHECK_OK(set_u32("net.rn_fwd_min_routes", was));
	CHECK_EQ(get_u32("net.rn_fwd_min_routes"), was);
	pid_t p = fork();
	if (p == 0) {
		if (setuid(1001) != 0)
			_exit(2);
		_exit(set_u32("net.rn_fwd_route_bytes", 1) == -1 && errno == EPERM ? 0 : 1);
	}
	int st = 0;
	CHECK_EQ(waitpid(p, &st, 0), p);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(get_u32("net.rn_fwd_route_bytes"), 1536u);
	// The figures are read-only.
	CHECK_ERR(set_u32("net.rn_fwd_bytes", 0), EPERM);
}

static const struct t_case cases[] = {
	{"defaults", case_defaults},
	{"figures", case_figures},
	{"settings_root_only", case_settings_root_only},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
