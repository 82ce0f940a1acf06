// The routing engine end to end from user space: the daemon rtcfg
// configures devices, units, families, tables, next hops and routes from
// scripts; the replication client rtmirror and the listener rtlisten
// follow, and what they end with is checked against the kernel's dump.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static char out_buf[262144];

// Runs path with argv, input on its standard input, and its standard
// output (and error) into out_buf; the exit status, or -1.
static int run(char *const argv[], const char *input)
{
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(in[1]);
		close(out[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	if (input != NULL)
		write(in[1], input, strlen(input));
	close(in[1]);
	int n = 0;
	for (;;) {
		ssize_t r = read(out[0], out_buf + n, sizeof(out_buf) - 1 - (size_t)n);
		if (r <= 0)
			break;
		n += (int)r;
	}
	out_buf[n] = 0;
	close(out[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

static int rtcfg(const char *form, const char *script)
{
	char *argv[] = {"/sbin/rtcfg", (char *)form, "-", NULL};
	return run(argv, script);
}

// A program running beside the test: its pid, the read end of its output
// and what has been read of it.
struct bg {
	pid_t pid;
	int fd;
	char out[131072];
	int len;
};

static int spawn(struct bg *b, char *const argv[])
{
	int out[2];
	memset(b, 0, sizeof(*b));
	if (pipe(out) != 0)
		return -1;
	b->pid = fork();
	if (b->pid == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(out[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(out[1]);
	b->fd = out[0];
	return b->pid > 0 ? 0 : -1;
}

// Reads b's output until it holds text (counted from the start) n times,
// or ms pass; 1 when it does.
static int wait_for(struct bg *b, const char *text, int n, int ms)
{
	for (int waited = 0;; waited += 100) {
		int seen = 0;
		for (const char *p = strstr(b->out, text); p != NULL; p = strstr(p + 1, text))
			seen++;
		if (seen >= n)
			return 1;
		if (waited >= ms)
			return 0;
		struct pollfd p = {b->fd, POLLIN, 0};
		if (poll(&p, 1, 100) == 1) {
			ssize_t r = read(b->fd, b->out + b->len, sizeof(b->out) - 1 - (size_t)b->len);
			if (r <= 0)
				return 0;
			b->len += (int)r;
			b->out[b->len] = 0;
		}
	}
}

// Signals b (when sig != 0), reads the rest of its output; its exit status.
static int finish(struct bg *b, int sig)
{
	if (sig != 0)
		kill(b->pid, sig);
	for (;;) {
		ssize_t r = read(b->fd, b->out + b->len, sizeof(b->out) - 1 - (size_t)b->len);
		if (r <= 0)
			break;
		b->len += (int)r;
	}
	b->out[b->len] = 0;
	close(b->fd);
	int status = -1;
	waitpid(b->pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (status & 0x7f);
}

// The last line of out that begins with prefix, into line.
static void last_line(const char *out, const char *prefix, char *line, int size)
{
	line[0] = 0;
	for (const char *p = strstr(out, prefix); p != NULL; p = strstr(p + 1, prefix)) {
		if (p != out && p[-1] != '\n')
			continue;
		const char *e = strchr(p, '\n');
		int n = e != NULL ? (int)(e - p) : (int)strlen(p);
		snprintf(line, (size_t)size, "%.*s", n < size - 1 ? n : size - 1, p);
	}
}

static void echo(const char *who, const char *out)
{
	printf("--- %s\n%s", who, out);
}

// The configuration of the full runs: every kind, changes, deletes and a
// re-created device.
static const char config_script[] =
	"add device qvtm0\n"
	"add unit qvtm0 0\n"
	"add unit qvtm0 1 flags 0x10\n"
	"add family qvtm0 0 inet\n"
	"add family qvtm0 1 inet6\n"
	"add device qvtm1\n"
	"add unit qvtm1 5\n"
	"add family qvtm1 5 inet\n"
	"add table mirror-red inet\n"
	"add name 4 0 mirror-blue\n"
	"add route inet 10.61.0.0/16 discard\n"
	"add route inet 10.62.0.0/16 reject\n"
	"change unit qvtm0 1 flags 0\n"
	"change route inet 10.62.0.0/16 discard\n"
	"delete family qvtm1 5 inet\n"
	"delete unit qvtm1 5\n"
	"delete device qvtm1\n"
	"add device qvtm1\n"
	"add unit qvtm1 6\n";

static const char unconfig_script[] =
	"delete route inet 10.61.0.0/16\n"
	"delete route inet 10.62.0.0/16\n"
	"delete name 4 0 mirror-blue\n"
	"delete table mirror-red inet\n"
	"delete unit qvtm1 6\n"
	"delete device qvtm1\n"
	"delete family qvtm0 1 inet6\n"
	"delete family qvtm0 0 inet\n"
	"delete unit qvtm0 1\n"
	"delete unit qvtm0 0\n"
	"delete device qvtm0\n";

// A client opened before the daemon and one opened after it end with
// the same mirror, equal to the dump; the daemon's refusals are none.
static void full_run(const char *form, const char *mirror_form)
{
	struct bg early;
	char *margv[] = {"/sbin/rtmirror", "-marks", "0", "-noroutes", "-v", (char *)mirror_form, NULL};
	T_REQUIRE(spawn(&early, margv) == 0);
	CHECKF(wait_for(&early, "rtmirror: matches net.routetable", 1, 15000),
	       "early client's first mark");
	int r = rtcfg(form, config_script);
	CHECKF(r == 0 && strstr(out_buf, "error") == NULL, "rtcfg %s: %d", form, r);
	if (t_failed())
		echo("rtcfg", out_buf);
	char *lateargv[] = {"/sbin/rtmirror", "-noroutes", (char *)mirror_form, NULL};
	r = run(lateargv, NULL);
	char late_line[256], early_line[256];
	last_line(out_buf, "rtmirror: mirrored", late_line, sizeof(late_line));
	CHECKF(r == 0 && strstr(out_buf, "rtmirror: matches net.routetable") != NULL,
	       "late client %d", r);
	CHECKF(strstr(out_buf, "order:") == NULL, "late client's order");
	if (t_failed())
		echo("late", out_buf);
	r = finish(&early, SIGUSR1);
	last_line(early.out, "rtmirror: mirrored", early_line, sizeof(early_line));
	CHECKF(r == 0, "early client %d", r);
	CHECKF(strstr(early.out, "order:") == NULL, "early client's order");
	CHECKF(strcmp(early_line, late_line) == 0 && early_line[0] != 0,
	       "the early and the late client's mirrors differ");
	if (t_failed()) {
		printf("early: %s\nlate:  %s\n", early_line, late_line);
		echo("early", early.out);
	}
	rtcfg(form, unconfig_script);
	CHECKF(strstr(out_buf, "error") == NULL, "unconfigure: %s", out_buf);
}

static void case_full_idr(void) { full_run("-idr", "-idr"); }
static void case_full_tlv(void) { full_run("-tlv", "-tlv"); }

static void case_smoke(void)
{
	int r = rtcfg("-idr",
		      "add device qvtr0\n"
		      "add unit qvtr0 0\n"
		      "add family qvtr0 0 inet\n"
		      "add table red inet\n"
		      "add name 4 0 blue\n"
		      "add route inet 10.9.0.0/16 discard\n"
		      "get prefix qvt\n"
		      "tlv get device qvtr0\n"
		      "delete route inet 10.9.0.0/16\n"
		      "delete name 4 0 blue\n"
		      "delete table red inet\n"
		      "delete family qvtr0 0 inet\n"
		      "delete unit qvtr0 0\n"
		      "delete device qvtr0\n");
	printf("%s", out_buf);
	CHECK_EQ(r, 0);
}

static const struct t_case cases[] = {
    {"smoke", case_smoke},
    {"full_idr", case_full_idr},
    {"full_tlv", case_full_tlv},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
