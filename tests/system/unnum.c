// The unnumbered donor table's dump from user space: the sysctl reads as
// an integer, a write of 0 (the whole table) or of one donor's index is
// taken from root, refused from another user and refused when shorter
// than an integer; a dump of a table without donors logs no donor.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define DUMP "net.inet.dump_unnum_table"

static int msgbuf_has(const char *text)
{
	size_t len = 0;
	if (sysctlbyname("kern.msgbuf", NULL, &len, NULL, 0) != 0)
		return -1;
	char *buf = malloc(len + 1);
	if (buf == NULL)
		return -1;
	if (sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0) {
		free(buf);
		return -1;
	}
	buf[len] = 0;
	int found = strstr(buf, text) != NULL;
	free(buf);
	return found;
}

static void case_dump(void)
{
	int v = -1;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname(DUMP, &v, &len, NULL, 0));
	CHECK_EQ(len, sizeof(int));
	CHECK_EQ(v, 0);
	struct {
		int value;
		size_t size;
		int err;
	} rows[] = {
	    {0, sizeof(int), 0}, {70, sizeof(int), 0}, {16382, sizeof(int), 0},
	    {0, 2, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long long buf[2] = {rows[i].value, 0};
		errno = 0;
		int r = sysctlbyname(DUMP, NULL, NULL, buf, rows[i].size);
		CHECKF(rows[i].err == 0 ? r == 0 : r == -1 && errno == rows[i].err,
		       "write %d in %zu bytes: %d, %s", rows[i].value, rows[i].size, r,
		       strerror(errno));
	}
	CHECK_EQ(msgbuf_has("Donor index"), 0);
	// Another user may read it, not start a dump.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		int w = 0, rv = -1;
		size_t rl = sizeof(rv);
		if (sysctlbyname(DUMP, &rv, &rl, NULL, 0) != 0 || rv != 0)
			_exit(3);
		_exit(sysctlbyname(DUMP, NULL, NULL, &w, sizeof(w)) == -1 && errno == EPERM ? 0 : 1);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user child: status %#x", st);
}

static const struct t_case cases[] = {
	{"dump", case_dump},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
