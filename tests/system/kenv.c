// The kernel environment from user space through kenv(2): get copies at
// most the length asked (no NUL when it cuts), set replaces in place,
// unset removes, dump reports the size it needs, and only root changes
// anything.

#include <unistd.h>

#include "t.h"

#define KENV_GET 0
#define KENV_SET 1
#define KENV_UNSET 2
#define KENV_DUMP 3

int kenv(int what, const char *name, char *value, int len);

static char dump[65536];

// The whole environment, as the kernel dumps it; its size with every NUL.
static int dump_all(void)
{
	int need = kenv(KENV_DUMP, NULL, NULL, 0);
	T_REQUIRE(need > 0 && need <= (int)sizeof(dump));
	CHECK_EQ(kenv(KENV_DUMP, NULL, dump, need), 0);
	return need;
}

// Where "name=value" starts in the dump, or -1.
static int dump_find(int size, const char *entry)
{
	for (int at = 0; at < size; at += (int)strlen(dump + at) + 1)
		if (strcmp(dump + at, entry) == 0)
			return at;
	return -1;
}

static void case_get_set_unset(void)
{
	char val[] = "abc", buf[16];
	CHECK_EQ(kenv(KENV_SET, "kt.kenv", val, sizeof(val)), 0);
	memset(buf, '#', sizeof(buf));
	CHECK_EQ(kenv(KENV_GET, "kt.kenv", buf, sizeof(buf)), 4);
	CHECK_EQ(memcmp(buf, "abc\0#", 5), 0);
	memset(buf, '#', sizeof(buf));
	CHECK_EQ(kenv(KENV_GET, "kt.kenv", buf, 1), 1);
	CHECK_EQ(memcmp(buf, "a#", 2), 0);

	// A replaced entry keeps its place; a dump one byte short reports
	// the size and holds everything but the last NUL.
	CHECK_EQ(kenv(KENV_SET, "kt.kenv2", val, sizeof(val)), 0);
	int size = dump_all();
	int at = dump_find(size, "kt.kenv=abc");
	CHECK(at >= 0);
	CHECK(dump_find(size, "kt.kenv2=abc") > at);
	char xy[] = "xy";
	CHECK_EQ(kenv(KENV_SET, "kt.kenv", xy, sizeof(xy)), 0);
	size = dump_all();
	CHECK_EQ(dump_find(size, "kt.kenv=xy"), at);
	memset(dump, '#', sizeof(dump));
	CHECK_EQ(kenv(KENV_DUMP, NULL, dump, size - 1), size);
	CHECK_EQ(dump[size - 2], 'c'); // the end of "kt.kenv2=abc"
	CHECK_EQ(dump[size - 1], '#');

	CHECK_EQ(kenv(KENV_UNSET, "kt.kenv", NULL, 0), 0);
	CHECK_ERR(kenv(KENV_GET, "kt.kenv", buf, sizeof(buf)), ENOENT);
	CHECK_ERR(kenv(KENV_UNSET, "kt.kenv", NULL, 0), ENOENT);
	CHECK_EQ(kenv(KENV_GET, "kt.kenv2", buf, sizeof(buf)), 4);
	CHECK_EQ(kenv(KENV_UNSET, "kt.kenv2", NULL, 0), 0);
}

static void case_refusals(void)
{
	char val[] = "1", buf[8];
	static char longval[200];
	memset(longval, 'x', sizeof(longval) - 1);
	CHECK_ERR(kenv(KENV_SET, "kt.kenv", val, 0), EINVAL);
	CHECK_ERR(kenv(KENV_SET, "kt.kenv", longval, sizeof(longval)), ENAMETOOLONG);
	CHECK_ERR(kenv(KENV_GET, longval, buf, sizeof(buf)), ENAMETOOLONG);
	CHECK_ERR(kenv(KENV_GET, "kt.kenv", buf, sizeof(buf)), ENOENT);
	CHECK_ERR(kenv(99, "kt.kenv", buf, sizeof(buf)), EINVAL);
	CHECK_ERR(kenv(KENV_GET, (const char *)4, buf, sizeof(buf)), EFAULT);
	CHECK_ERR(kenv(KENV_DUMP, NULL, (char *)4, 64), EFAULT);
}

// Anyone reads; only root sets or unsets.
static void case_unprivileged(void)
{
	char val[] = "root", buf[8];
	CHECK_EQ(kenv(KENV_SET, "kt.kenv", val, sizeof(val)), 0);
	CHECK_OK(setuid(5));
	char mine[] = "user";
	CHECK_ERR(kenv(KENV_SET, "kt.kenv", mine, sizeof(mine)), EPERM);
	CHECK_ERR(kenv(KENV_UNSET, "kt.kenv", NULL, 0), EPERM);
	CHECK_EQ(kenv(KENV_GET, "kt.kenv", buf, sizeof(buf)), 5);
	CHECK_STREQ(buf, "root");
	int size = dump_all();
	CHECK(dump_find(size, "kt.kenv=root") >= 0);
}

// Leaves nothing behind, whatever the cases did.
static void case_cleanup(void)
{
	kenv(KENV_UNSET, "kt.kenv", NULL, 0);
	kenv(KENV_UNSET, "kt.kenv2", NULL, 0);
	char buf[8];
	CHECK_ERR(kenv(KENV_GET, "kt.kenv", buf, sizeof(buf)), ENOENT);
}

static const struct t_case cases[] = {{"get_set_unset", case_get_set_unset},
				      {"refusals", case_refusals},
				      {"unprivileged", case_unprivileged},
				      {"cleanup", case_cleanup}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
