// Restricted time-sharing from user space: a daemon names a process by
// name and pid and gives it a priority group through a write-only string
// node; the read-only listing node shows the capped ksegrps; both stay out
// of sysctl listings. The cycle settings refuse values out of range and
// change nothing then; only root writes.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define SET_NODE "kern.restricted_timeshare_set_pid_pri_group"
#define SHOW_NODE "kern.restricted_timeshare_show_pid_pri_group"

static const char *progname = "rtshare";

static int write_string(const char *name, const char *value)
{
	return sysctlbyname(name, NULL, NULL, value, strlen(value) + 1);
}

// The listing's line for pid: its group's priority cap (kgprimax) and the
// ksegrp's class, or 0 when the pid is not listed. cnt gets ksegrpcnt.
static int shown_cap(int pid, int *class_out, int *cnt)
{
	static char buf[11110 + 1];
	size_t len = sizeof(buf) - 1;
	*class_out = -1;
	*cnt = -1;
	if (sysctlbyname(SHOW_NODE, buf, &len, NULL, 0) != 0)
		return -1;
	buf[len] = '\0';
	static const char head[] = "\nrestricted-currently-allowed=";
	if (strncmp(buf, head, sizeof(head) - 1) != 0)
		return -2;
	char *p = buf + sizeof(head) - 1, *end;
	long allowed = strtol(p, &end, 10);
	if (end == p || (allowed != 0 && allowed != 1) || strncmp(end, " ksegrpcnt=", 11) != 0)
		return -2;
	*cnt = (int)strtol(end + 11, &end, 10);
	// Each line: the name, then seven numbers.
	for (char *line = strchr(end, '\n'); line != NULL && *++line != '\0';
	     line = strchr(line, '\n')) {
		size_t nl = strlen(progname);
		if (strncmp(line, progname, nl) != 0 || line[nl] != ' ')
			continue;
		long f[7];
		p = line + nl;
		int k;
		for (k = 0; k < 7; k++, p = end) {
			f[k] = strtol(p, &end, 10);
			if (end == p)
				break;
		}
		if (k == 7 && f[0] == pid) {
			*class_out = (int)f[2];
			return (int)f[4];
		}
	}
	return 0;
}

// The named behaviours of the write, in one table: the group's cap is
// 183 + 4 x (10 - group); group 0 lifts it; a wrong name, pid or group,
// or a string that does not parse, is refused and changes nothing.
static void case_groups(void)
{
	int me = getpid(), cls, cnt, cnt0;
	char s[100];
	T_REQUIRE(shown_cap(me, &cls, &cnt0) == 0);
	static const struct {
		const char *fmt; // %s the name, %d the pid
		int err;
		int cap; // the cap shown afterwards, 0 none
	} rows[] = {
	    {"%s:%d:10", 0, 183},
	    {"%s:%d:1", 0, 219},
	    {"%s:%d:7", 0, 195},
	    {"%sx:%d:5", EINVAL, 195},       // another name
	    {"%.3s:%d:5", EINVAL, 195},      // a prefix of the name
	    {"%s:%d:11", EINVAL, 195},
	    {"%s:%d00000:5", EINVAL, 195},   // past 99999
	    {"%s:%d", EINVAL, 195},          // no group
	    {"%s:%d:x", EINVAL, 195},
	    {"%s:0:5", EINVAL, 195},
	    {"%s:100000:5", EINVAL, 195},
	    {"%s:%d:7", 0, 195},             // a refresh
	    {"%s:%d:0", 0, 0},
	    {"%s:%d:0", 0, 0},               // nothing to lift
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		if (strstr(rows[i].fmt, "%d") != NULL)
			snprintf(s, sizeof(s), rows[i].fmt, progname, me);
		else
			snprintf(s, sizeof(s), rows[i].fmt, progname);
		errno = 0;
		int rc = write_string(SET_NODE, s);
		CHECKF(rows[i].err ? rc == -1 && errno == rows[i].err : rc == 0,
		       "\"%s\": %d errno %d", s, rc, errno);
		int cap = shown_cap(me, &cls, &cnt);
		CHECKF(cap == rows[i].cap, "after \"%s\": cap %d", s, cap);
		if (cap > 0) {
			CHECKF(cls == 3, "after \"%s\": class %d", s, cls);
			CHECKF(cnt == cnt0 + 1, "after \"%s\": %d entries", s, cnt);
		} else {
			CHECKF(cnt == cnt0, "after \"%s\": %d entries", s, cnt);
		}
	}
	// An empty string and one past 80 bytes.
	CHECK(write_string(SET_NODE, "") == -1 && errno == EINVAL);
	char longer[120];
	snprintf(longer, sizeof(longer), "%s:%d:5%70s", progname, me, "");
	CHECK(write_string(SET_NODE, longer) == -1 && errno == EINVAL);
	CHECK_EQ(shown_cap(me, &cls, &cnt), 0);
}

// A user may neither set a group (even for itself) nor change a setting.
static void case_root_only(void)
{
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(2);
		char s[64];
		snprintf(s, sizeof(s), "%s:%d:10", progname, getpid());
		errno = 0;
		if (write_string(SET_NODE, s) != -1 || errno != EPERM)
			_exit(3);
		u_int v = 2000;
		errno = 0;
		if (sysctlbyname("kern.restricted_timeshare_cycle_msec", NULL, NULL, &v,
				 sizeof(v)) != -1 ||
		    errno != EPERM)
			_exit(4);
		int cls, cnt;
		_exit(shown_cap(getpid(), &cls, &cnt) == 0 ? 0 : 5);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a user's writes: %#x", status);
}

static int get_uint(const char *name, u_int *v)
{
	size_t len = sizeof(*v);
	return sysctlbyname(name, v, &len, NULL, 0);
}

// Out-of-range settings are refused and leave the value; accepted ones
// are read back.
static void case_settings(void)
{
	static const struct {
		const char *name;
		u_int value;
		int err;
	} rows[] = {
	    {"kern.restricted_timeshare_cycle_msec", 99, EINVAL},
	    {"kern.restricted_timeshare_cycle_msec", 100, 0},
	    {"kern.restricted_timeshare_cycle_msec", 10000, 0}, // watchdog 10 s
	    {"kern.restricted_timeshare_cycle_msec", 10001, EINVAL},
	    {"kern.restricted_timeshare_not_allow_pct", 9, EINVAL},
	    {"kern.restricted_timeshare_not_allow_pct", 10, 0},
	    {"kern.restricted_timeshare_not_allow_pct", 101, EINVAL},
	    {"kern.restricted_timeshare_watchdog_secs", 0, EINVAL},
	    {"kern.restricted_timeshare_watchdog_secs", 60, 0},
	    {"kern.restricted_timeshare_watchdog_secs", 61, EINVAL},
	    {"kern.restricted_timeshare_watchdog_timeouts", 5, EPERM}, // read-only
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		u_int before = 0, after = 0, v = rows[i].value;
		T_REQUIRE(get_uint(rows[i].name, &before) == 0);
		errno = 0;
		int rc = sysctlbyname(rows[i].name, NULL, NULL, &v, sizeof(v));
		CHECKF(rows[i].err ? rc == -1 && errno == rows[i].err : rc == 0,
		       "%s = %u: %d errno %d", rows[i].name, v, rc, errno);
		CHECK_EQ(get_uint(rows[i].name, &after), 0);
		CHECKF(after == (rows[i].err ? before : v), "%s = %u: reads %u (was %u)",
		       rows[i].name, v, after, before);
		if (rows[i].err == 0) // put the setting back
			CHECK_EQ(sysctlbyname(rows[i].name, NULL, NULL, &before, sizeof(before)), 0);
	}
}

// Walking the whole tree never meets the two string nodes, which still
// answer by name; their neighbours are listed.
static void case_hidden(void)
{
	int mib[CTL_MAXNAME + 2] = {0, 2, CTL_KERN};
	u_int n = 3;
	int seen_cycle = 0, steps = 0;
	for (;;) {
		int next[CTL_MAXNAME];
		size_t len = sizeof(next);
		if (sysctl(mib, n, next, &len, NULL, 0) != 0)
			break;
		u_int nlen = (u_int)(len / sizeof(int));
		if (nlen == 0 || next[0] != CTL_KERN || ++steps > 100000)
			break;
		int q[CTL_MAXNAME + 2] = {0, 1};
		memcpy(q + 2, next, len);
		char name[256];
		size_t nl = sizeof(name) - 1;
		if (sysctl(q, nlen + 2, name, &nl, NULL, 0) == 0) {
			name[nl] = '\0';
			CHECKF(strcmp(name, SET_NODE) != 0 && strcmp(name, SHOW_NODE) != 0,
			       "%s is listed", name);
			if (strcmp(name, "kern.restricted_timeshare_cycle_msec") == 0)
				seen_cycle = 1;
		}
		memcpy(mib + 2, next, len);
		n = nlen + 2;
	}
	CHECK(seen_cycle);
	int m[CTL_MAXNAME];
	size_t ml = CTL_MAXNAME;
	CHECK_EQ(sysctlnametomib(SHOW_NODE, m, &ml), 0);
	ml = CTL_MAXNAME;
	CHECK_EQ(sysctlnametomib(SET_NODE, m, &ml), 0);
}

static const struct t_case cases[] = {
    {"groups", case_groups},
    {"root_only", case_root_only},
    {"settings", case_settings},
    {"hidden", case_hidden},
};

int main(int argc, char **argv)
{
	if (argc > 0 && argv[0] != NULL) {
		const char *slash = strrchr(argv[0], '/');
		progname = slash != NULL ? slash + 1 : argv[0];
	}
	return t_main(argc, argv, cases, T_COUNT(cases));
}
