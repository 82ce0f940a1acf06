// The base sysctl entries as a program reads them by number: the values
// the system boots with, the constants, and the secure level's rule that
// it never goes down, and the message buffer's settings. Runs before any
// program raises the level.

#include <errno.h>
#include <string.h>
#include <sys/sysctl.h>

#include "t.h"

static int read_int(const int *mib, u_int n, int *v)
{
	size_t len = sizeof(*v);
	return sysctl(mib, n, v, &len, NULL, 0);
}

static void case_boot_values(void)
{
	static const struct {
		const char *what;
		int mib[2];
		int value;
	} rows[] = {
	    {"kern.securelevel", {1, 9}, -1},
	    {"kern.secureconsole", {1, 39}, 1},
	    {"kern.osrevision", {1, 3}, 199506},
	    {"kern.argmax", {1, 8}, 262144},
	    {"kern.posix1version", {1, 17}, 200112},
	    {"kern.ngroups", {1, 18}, 16},
	    {"kern.job_control", {1, 19}, 1},
	    {"kern.saved_ids", {1, 20}, 0},
	    {"kern.osreldate", {1, 24}, 601000},
	    {"hw.ncpu", {6, 3}, 1},
	    {"hw.byteorder", {6, 4}, 1234},
	    {"hw.pagesize", {6, 7}, 4096},
	    {"user.posix2_version", {8, 10}, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int v = -12345;
		CHECKF(read_int(rows[i].mib, 2, &v) == 0 && v == rows[i].value,
		       "%s: %d (errno %d), want %d", rows[i].what, v, errno, rows[i].value);
	}
	int v = -12345;
	size_t len = sizeof(v);
	CHECK_EQ(sysctlbyname("kern.use_boot_mask", &v, &len, NULL, 0), 0);
	CHECK_EQ(v, 1);

	char s[16];
	len = sizeof(s);
	int ostype[2] = {1, 1};
	CHECK_EQ(sysctl(ostype, 2, s, &len, NULL, 0), 0);
	CHECK_STREQ(s, "TARNO");
	len = sizeof(s);
	int cs_path[2] = {8, 1};
	CHECK_EQ(sysctl(cs_path, 2, s, &len, NULL, 0), 0);
	CHECK_STREQ(s, "");
}

// The message buffer's settings as the system boots.
static void case_message_settings(void)
{
	static const struct {
		const char *name;
		int value;
	} rows[] = {
	    {"kern.log_console_output", 1},
	    {"kern.always_console_output", 0},
	    {"kern.configured_log_level", 3},
	    {"security.bsd.unprivileged_read_msgbuf", 1},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int v = -12345;
		size_t len = sizeof(v);
		CHECKF(sysctlbyname(rows[i].name, &v, &len, NULL, 0) == 0 && v == rows[i].value,
		       "%s: %d (errno %d), want %d", rows[i].name, v, errno, rows[i].value);
	}
}

// Memory in 512-byte units, with no platform value, is the physical
// memory's byte count over 512.
static void case_memory_units(void)
{
	unsigned long physmem = 0;
	size_t len = sizeof(physmem);
	int mib[2] = {6, 5};
	CHECK_EQ(sysctl(mib, 2, &physmem, &len, NULL, 0), 0);
	CHECK(physmem > 0);
	int units = 0;
	len = sizeof(units);
	CHECK_EQ(sysctlbyname("hw.512bmem", &units, &len, NULL, 0), 0);
	CHECK_EQ((unsigned long)units, physmem / 512);
}

// The level may be written again at its value, never lowered; read-only
// entries refuse writes.
static void case_level_never_falls(void)
{
	int mib[2] = {1, 9};
	int level = 0;
	T_REQUIRE(read_int(mib, 2, &level) == 0);
	CHECK_OK(sysctl(mib, 2, NULL, NULL, &level, sizeof(level)));
	int lower = level - 1;
	CHECK_ERR(sysctl(mib, 2, NULL, NULL, &lower, sizeof(lower)), EPERM);
	int now = 12345;
	CHECK_EQ(read_int(mib, 2, &now), 0);
	CHECK_EQ(now, level);

	int osrev[2] = {1, 3}, one = 1;
	CHECK_ERR(sysctl(osrev, 2, NULL, NULL, &one, sizeof(one)), EPERM);
}

static const struct t_case cases[] = {
	{"boot_values", case_boot_values},
	{"message_settings", case_message_settings},
	{"memory_units", case_memory_units},
	{"level_never_falls", case_level_never_falls},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
