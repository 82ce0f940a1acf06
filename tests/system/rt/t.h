// The test-program convention. A program is a table of cases; t_main
// runs each in a child process of its own (so a crash, a changed
// credential or a stray signal stays in that case, and a case that hangs
// is ended by SIGALRM after T_CASE_SECONDS) and prints one line per case:
//   ok <program>.<case>
//   FAIL <program>.<case>: <why>
//   skip <program>.<case>: <why>   (what it needs is absent: t_skip)
// and returns 0 only if every case passed. /sbin/init counts the lines.
//
//	static void case_dup2(void) { CHECK_EQ(dup2(1, 9), 9); ... }
//	static const struct t_case cases[] = {{"dup2", case_dup2}, ...};
//	int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
//
// Checks record the first failure of the case with its file and line and
// go on; T_REQUIRE ends the case there.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <string.h>

#define T_CASE_SECONDS 20

struct t_case {
	const char *name;
	void (*fn)(void);
};

#define T_COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))

int t_main(int argc, char **argv, const struct t_case *cases, int n);
// Marks the running case failed with a message (the first one is shown).
void t_fail(const char *file, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
// Ends the running case now (failed if a check failed).
__attribute__((noreturn)) void t_end(void);
// Has the running case failed so far?
int t_failed(void);
// Ends the running case as skipped, with the reason (what the machine it
// runs on lacks); not counted as passed or failed.
__attribute__((noreturn)) void t_skip(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));

#define CHECK(cond)                                                            \
	do {                                                                   \
		if (!(cond))                                                   \
			t_fail(__FILE__, __LINE__, "%s", #cond);               \
	} while (0)

// A check with its own message, for rows of a table.
#define CHECKF(cond, ...)                                                      \
	do {                                                                   \
		if (!(cond))                                                   \
			t_fail(__FILE__, __LINE__, __VA_ARGS__);               \
	} while (0)

#define CHECK_EQ(a, b)                                                         \
	do {                                                                   \
		long long ta__ = (long long)(a), tb__ = (long long)(b);        \
		if (ta__ != tb__)                                              \
			t_fail(__FILE__, __LINE__, "%s == %s (%lld != %lld, errno %s)", \
			       #a, #b, ta__, tb__, strerror(errno));           \
	} while (0)

#define CHECK_STREQ(a, b)                                                      \
	do {                                                                   \
		const char *ta__ = (a), *tb__ = (b);                           \
		if (ta__ == NULL || tb__ == NULL || strcmp(ta__, tb__) != 0)   \
			t_fail(__FILE__, __LINE__, "%s == %s (\"%s\" != \"%s\")", \
			       #a, #b, ta__ ? ta__ : "(null)",                 \
			       tb__ ? tb__ : "(null)");                        \
	} while (0)

// A call that must succeed (not -1): its errno is shown otherwise.
#define CHECK_OK(expr)                                                         \
	do {                                                                   \
		errno = 0;                                                     \
		long long tr__ = (long long)(expr);                            \
		if (tr__ == -1)                                                \
			t_fail(__FILE__, __LINE__, "%s failed: %s", #expr,      \
			       strerror(errno));                               \
	} while (0)

// A call that must fail with -1 and errno err.
#define CHECK_ERR(expr, err)                                                   \
	do {                                                                   \
		errno = 0;                                                     \
		long long tr__ = (long long)(expr);                            \
		int te__ = errno;                                              \
		if (tr__ != -1 || te__ != (err))                               \
			t_fail(__FILE__, __LINE__, "%s: %lld, %s, not -1, %s", \
			       #expr, tr__, strerror(te__), strerror(err));    \
	} while (0)

#define T_REQUIRE(cond)                                                        \
	do {                                                                   \
		if (!(cond)) {                                                 \
			t_fail(__FILE__, __LINE__, "%s", #cond);               \
			t_end();                                               \
		}                                                              \
	} while (0)
