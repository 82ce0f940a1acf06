// The time counter settings from user space: the list of registered
// counters (name(quality), newest first, one blank between, no NUL), the
// counter in use chosen by name (root only; an unknown name refused, the
// clock going on across the change), the wind-up period and the boot
// time, which with the uptime gives the wall clock.

#include <stdio.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static int read_string(const char *name, char *buf, size_t size, size_t *got)
{
	size_t len = size - 1;
	if (sysctlbyname(name, buf, &len, NULL, 0) != 0)
		return -1;
	buf[len] = '\0';
	if (got != NULL)
		*got = len;
	return 0;
}

static int write_string(const char *name, const char *value)
{
	return sysctlbyname(name, NULL, NULL, value, strlen(value) + 1);
}

static void case_choice(void)
{
	char list[256], cur[64];
	size_t len;
	T_REQUIRE(read_string("kern.timecounter.choice", list, sizeof(list), &len) == 0);
	CHECKF(len == strlen(list), "a NUL inside the %zu bytes of \"%s\"", len, list);
	// The boot's counters, newest first: the dummy one came first of all.
	const char *tail = " i8254(0) dummy(-1000000)";
	size_t tl = strlen(tail);
	CHECKF(len >= tl && strcmp(list + len - tl, tail) == 0, "choice \"%s\"", list);
	// Every entry is name(number), one blank apart.
	int entries = 0;
	for (char *p = list; *p != '\0'; entries++) {
		char *open = strchr(p, '('), *close = open ? strchr(open, ')') : NULL;
		CHECKF(open != NULL && close != NULL && open > p, "entry at \"%s\"", p);
		if (close == NULL)
			break;
		for (char *q = open + 1; q < close; q++)
			CHECKF((*q >= '0' && *q <= '9') || (*q == '-' && q == open + 1),
			       "quality in \"%s\"", p);
		p = close + 1;
		if (*p == ' ')
			p++;
		CHECKF(*p != ' ', "two blanks in \"%s\"", list);
	}
	CHECK(entries >= 2);
	// The counter in use is one of them, by its name.
	T_REQUIRE(read_string("kern.timecounter.hardware", cur, sizeof(cur), NULL) == 0);
	char want[80];
	snprintf(want, sizeof want, "%s(", cur);
	CHECKF(strncmp(list, want, strlen(want)) == 0 || strstr(list, want) != NULL,
	       "\"%s\" not in \"%s\"", cur, list);
}

static long long now_us(int id)
{
	struct timespec ts;
	if (clock_gettime(id, &ts) != 0)
		return -1;
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// root changes the counter by name and back; the uptime never goes back;
// an unknown name is refused and changes nothing; a user may not write.
static void case_hardware(void)
{
	char orig[64], cur[64];
	T_REQUIRE(read_string("kern.timecounter.hardware", orig, sizeof(orig), NULL) == 0);
	static const struct {
		const char *name;
		int err;         // 0: accepted
		const char *now; // the counter in use afterwards
	} rows[] = {
	    {"i8254", 0, "i8254"},
	    {"i8254", 0, "i8254"},      // the current name: nothing changes
	    {"no such counter", EINVAL, "i8254"},
	};
	long long last = now_us(CLOCK_MONOTONIC);
	for (size_t i = 0; i < T_COUNT(rows); i++) {
		errno = 0;
		int rc = write_string("kern.timecounter.hardware", rows[i].name);
		CHECKF(rows[i].err ? rc == -1 && errno == rows[i].err : rc == 0,
		       "%s: %d errno %d", rows[i].name, rc, errno);
		// The change is made at the next wind-up: give it a tick.
		struct timespec pause = {0, 20000000};
		nanosleep(&pause, NULL);
		CHECK_EQ(read_string("kern.timecounter.hardware", cur, sizeof(cur), NULL), 0);
		CHECKF(strcmp(cur, rows[i].now) == 0, "after \"%s\": \"%s\"", rows[i].name, cur);
		long long t = now_us(CLOCK_MONOTONIC);
		CHECKF(t >= last, "uptime went back by %lld us", last - t);
		last = t;
	}
	CHECK_EQ(write_string("kern.timecounter.hardware", orig), 0);

	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(2);
		errno = 0;
		int rc = write_string("kern.timecounter.hardware", "i8254");
		_exit(rc == -1 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a user's write: %#x", status);
	CHECK_EQ(read_string("kern.timecounter.hardware", cur, sizeof(cur), NULL), 0);
	CHECK_STREQ(cur, orig);
}

// The wind-up period follows hz; the boot time plus the uptime is the
// wall clock (both come from the same last wind-up, a tick apart at most).
static void case_tick_and_boottime(void)
{
	int ci[5] = {0}; // kern.clockrate: hz first
	size_t len = sizeof(ci);
	T_REQUIRE(sysctlbyname("kern.clockrate", ci, &len, NULL, 0) == 0);
	int hz = ci[0], tick = 0;
	len = sizeof(tick);
	CHECK_EQ(sysctlbyname("kern.timecounter.tick", &tick, &len, NULL, 0), 0);
	CHECK_EQ(tick, hz > 1000 ? (hz + 500) / 1000 : 1);

	struct timeval bt = {0, 0};
	len = sizeof(bt);
	CHECK_EQ(sysctlbyname("kern.boottime", &bt, &len, NULL, 0), 0);
	CHECK_EQ((long)len, 8L);
	long long up = now_us(CLOCK_MONOTONIC), wall = now_us(CLOCK_REALTIME);
	long long boot = (long long)bt.tv_sec * 1000000 + bt.tv_usec;
	long long skew = wall - (boot + up);
	CHECKF(skew > -1000000 && skew < 1000000, "boot %lld + up %lld vs wall %lld", boot, up,
	       wall);
	CHECK(bt.tv_usec >= 0 && bt.tv_usec < 1000000);
}

static const struct t_case cases[] = {
    {"choice", case_choice},
    {"hardware", case_hardware},
    {"tick_and_boottime", case_tick_and_boottime},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
