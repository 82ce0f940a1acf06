// The guest half of bench/rtsock_ubench.py: the daemon rtcfg adds,
// changes and deletes routes while replication clients (rtmirror -marks
// 0) follow, and the changes per second are printed with 0, 1, 2 and 7
// clients reading:
//   bench: rtsock daemon: N clients: C changes in T us, R changes/s
// Each client must end equal to the kernel's dump (its last comparison
// after the writer is done) and with no order fault. Run only when
// selected (it is a benchmark, not a check of the ordinary boot).

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

#define ROUTES 600
#define MAX_CLIENTS 7

// A client: its pid, the read end of its output and the tail of what it
// printed (the writer's pace must not wait on a full pipe).
struct client {
	pid_t pid;
	int fd, open;
	char out[16384];
	int len, scanned;
	// Verdicts of its comparisons: equal to the dump, or not.
	int matched, differed;
};

static struct client clients[MAX_CLIENTS];
static char script[ROUTES * 3 * 48];

static int64_t now_us(void)
{
	struct timeval tv;
	gettimeofday(&tv, NULL);
	return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

static pid_t start(char *const argv[], int *in_fd, int *out_fd)
{
	int in[2], out[2];
	if ((in_fd != NULL && pipe(in) != 0) || pipe(out) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		if (in_fd != NULL) {
			dup2(in[0], 0);
			close(in[1]);
		}
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(out[0]);
		execv(argv[0], argv);
		_exit(127);
	}
	if (in_fd != NULL) {
		close(in[0]);
		*in_fd = in[1];
	}
	close(out[1]);
	*out_fd = out[0];
	return pid;
}

// Reads what the client printed; the oldest half goes when the tail fills.
static void take(struct client *c)
{
	if ((int)sizeof(c->out) - 1 - c->len < 4096) {
		int keep = c->len / 2;
		memmove(c->out, c->out + c->len - keep, (size_t)keep);
		c->scanned -= c->len - keep;
		c->len = keep;
		if (c->scanned < 0)
			c->scanned = 0;
	}
	ssize_t r = read(c->fd, c->out + c->len, sizeof(c->out) - 1 - (size_t)c->len);
	if (r <= 0) {
		c->open = 0;
		return;
	}
	c->len += (int)r;
	c->out[c->len] = 0;
	// Whole lines only.
	for (char *e; (e = strchr(c->out + c->scanned, '\n')) != NULL; c->scanned = (int)(e + 1 - c->out)) {
		const char *l = c->out + c->scanned;
		c->matched += strncmp(l, "rtmirror: matches net.routetable", 32) == 0;
		c->differed += strncmp(l, "rtmirror: differs from net.routetable", 37) == 0;
	}
}

// Drains the clients' output (and the writer's, w >= 0) for up to ms.
static void pump(int n, int w, char *wout, int *wlen, int wsize, int ms)
{
	struct pollfd p[MAX_CLIENTS + 1];
	int k = 0;
	for (int i = 0; i < n; i++)
		if (clients[i].open)
			p[k++] = (struct pollfd){clients[i].fd, POLLIN, 0};
	if (w >= 0)
		p[k++] = (struct pollfd){w, POLLIN, 0};
	if (poll(p, (unsigned)k, ms) <= 0)
		return;
	for (int j = 0; j < k; j++) {
		if (!(p[j].revents & (POLLIN | POLLHUP)))
			continue;
		if (p[j].fd == w) {
			ssize_t r = read(w, wout + *wlen, (size_t)(wsize - 1 - *wlen));
			if (r > 0)
				*wlen += (int)r;
			wout[*wlen] = 0;
			continue;
		}
		for (int i = 0; i < n; i++)
			if (clients[i].fd == p[j].fd)
				take(&clients[i]);
	}
}

static void bench(int n)
{
	struct itimerval it = {{0, 0}, {300, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	for (int i = 0; i < n; i++) {
		struct client *c = &clients[i];
		memset(c, 0, sizeof(*c));
		char *argv[] = {"/sbin/rtmirror", "-marks", "0", "-quiet", "-idr", NULL};
		c->pid = start(argv, NULL, &c->fd);
		T_REQUIRE(c->pid > 0);
		c->open = 1;
	}
	// Every client has compared once before the writer starts.
	for (int waited = 0; waited < 30000; waited += 100) {
		int ready = 0;
		for (int i = 0; i < n; i++)
			ready += strstr(clients[i].out, "rtmirror: matches net.routetable") != NULL;
		if (ready == n)
			break;
		pump(n, -1, NULL, NULL, 0, 100);
	}
	int len = 0;
	for (int op = 0; op < 3; op++)
		for (int i = 0; i < ROUTES; i++)
			len += snprintf(script + len, sizeof(script) - (size_t)len,
					"%s route inet 10.%d.%d.0/24 %s\n",
					op == 0 ? "add" : op == 1 ? "change" : "delete", 160 + i / 256,
					i % 256, op == 0 ? "discard" : op == 1 ? "reject" : "");
	char *wargv[] = {"/sbin/rtcfg", "-idr", "-q", "-", NULL};
	int win, wout;
	static char wbuf[8192];
	int wlen = 0;
	int64_t t0 = now_us();
	pid_t w = start(wargv, &win, &wout);
	T_REQUIRE(w > 0);
	// The script fits the pipe only in part: written as the writer reads.
	for (int off = 0; off < len;) {
		struct pollfd p = {win, POLLOUT, 0};
		if (poll(&p, 1, 0) == 1) {
			ssize_t r = write(win, script + off, (size_t)(len - off > 4096 ? 4096 : len - off));
			if (r <= 0)
				break;
			off += (int)r;
			continue;
		}
		pump(n, wout, wbuf, &wlen, sizeof(wbuf), 10);
	}
	close(win);
	int status = -1;
	for (;;) {
		pid_t r = waitpid(w, &status, WNOHANG);
		if (r == w)
			break;
		pump(n, wout, wbuf, &wlen, sizeof(wbuf), 10);
	}
	int64_t us = now_us() - t0;
	while (wlen < (int)sizeof(wbuf) - 1) {
		ssize_t r = read(wout, wbuf + wlen, sizeof(wbuf) - 1 - (size_t)wlen);
		if (r <= 0)
			break;
		wlen += (int)r;
	}
	wbuf[wlen] = 0;
	close(wout);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "rtcfg %#x: %.300s", status, wbuf);
	long long changes = 3LL * ROUTES;
	printf("bench: rtsock daemon: %d clients: %lld changes in %lld us, %lld changes/s\n", n,
	       changes, (long long)us, us > 0 ? (long long)(changes * 1000000 / us) : 0LL);
	for (int i = 0; i < n; i++) {
		struct client *c = &clients[i];
		kill(c->pid, SIGUSR1);
		while (c->open)
			pump(n, -1, NULL, NULL, 0, 100);
		close(c->fd);
		int st = -1;
		waitpid(c->pid, &st, 0);
		// The last comparison, made after the writer was done.
		const char *last = NULL;
		for (const char *p = strstr(c->out, "rtmirror: "); p != NULL; p = strstr(p + 1, "rtmirror: "))
			if (strncmp(p, "rtmirror: matches", 17) == 0 ||
			    strncmp(p, "rtmirror: differs from", 22) == 0)
				last = p;
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0 && last != NULL &&
			       strncmp(last, "rtmirror: matches", 17) == 0 &&
			       strstr(c->out, "order:") == NULL,
		       "client %d: status %#x: %.400s", i + 1, st, c->out);
		// Each drain mark is a comparison with the kernel's dump.
		printf("bench: rtsock daemon: %d clients: client %d compared %d times, %d of them "
		       "differing\n", n, i + 1, c->matched + c->differed, c->differed);
	}
}

static void case_alone(void) { bench(0); }
static void case_one(void) { bench(1); }
static void case_two(void) { bench(2); }
static void case_seven(void) { bench(7); }

static const struct t_case cases[] = {
    {"alone", case_alone}, {"one", case_one}, {"two", case_two}, {"seven", case_seven}};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
