// ps [-Aajlux] [-p pid] [-t tty]: processes from the kernel's process
// table (kern.proc.proc, one record per process). Without options, the
// user's own processes that have a controlling terminal; -a all users'
// such processes, -x those without a terminal as well, -A every process
// (-ax). -p and -t choose by process id or terminal ("ttyd0", "d0" or
// "/dev/ttyd0"). Columns: pid, parent, group, session, user, state,
// terminal and command; -j adds the job columns, -l the long form
// (priority, nice, sizes, wait channel, time), -u the user's view (sizes,
// state, time). Letters may come without
// the "-" ("ps ax"). Terminals are named from /dev.

#include <dirent.h>
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "sys/user.h"

// The table, read again while processes come and go between the size
// query and the read.
static struct kinfo_proc *read_table(size_t *count)
{
	for (int tries = 0; tries < 10; tries++) {
		size_t len = 0;
		if (sysctlbyname("kern.proc.proc", NULL, &len, NULL, 0) != 0)
			return NULL;
		len += 16 * sizeof(struct kinfo_proc);
		struct kinfo_proc *kp = malloc(len);
		if (kp == NULL)
			return NULL;
		if (sysctlbyname("kern.proc.proc", kp, &len, NULL, 0) == 0) {
			*count = len / sizeof(struct kinfo_proc);
			return kp;
		}
		free(kp);
		if (errno != ENOMEM && errno != EAGAIN)
			return NULL;
	}
	return NULL;
}

// Character nodes of /dev by device number, read once.
#define MAXTTY 512
static struct {
	uint32_t dev;
	char name[24];
} ttys[MAXTTY];
static int nttys = -1;

static void read_ttys(void)
{
	nttys = 0;
	DIR *d = opendir("/dev");
	if (d == NULL)
		return;
	struct dirent *e;
	while ((e = readdir(d)) != NULL && nttys < MAXTTY) {
		if (e->d_name[0] == '.' || strlen(e->d_name) >= sizeof(ttys[0].name))
			continue;
		char path[64];
		snprintf(path, sizeof(path), "/dev/%s", e->d_name);
		// Links (stdin, a console alias) are not a terminal's own name.
		struct stat sb;
		if (lstat(path, &sb) != 0 || !S_ISCHR(sb.st_mode))
			continue;
		ttys[nttys].dev = (uint32_t)sb.st_rdev;
		strcpy(ttys[nttys].name, e->d_name);
		nttys++;
	}
	closedir(d);
}

// "ttyd0" before "console" when both name one device: the console's
// name is an alias of the terminal it runs on.
static const char *tty_name(uint32_t dev)
{
	if (dev == KI_NODEV)
		return "-";
	if (nttys < 0)
		read_ttys();
	const char *best = NULL;
	for (int i = 0; i < nttys; i++)
		if (ttys[i].dev == dev && (best == NULL || strncmp(ttys[i].name, "tty", 3) == 0))
			best = ttys[i].name;
	if (best != NULL)
		return best;
	static char hex[16];
	snprintf(hex, sizeof(hex), "%#x", (unsigned)dev);
	return hex;
}

static void usage(void)
{
	dprintf(2, "usage: ps [-Aajlux] [-p pid] [-t tty]\n");
	exit(1);
}

static void state(const struct kinfo_proc *p, char *s)
{
	static const char states[] = "?IRSTZWL";
	int st = p->kp_stat;
	int n = 0;
	s[n++] = st >= 0 && st < 8 ? states[st] : '?';
	if (p->kp_kiflag & KI_SLEADER)
		s[n++] = 's';
	if (p->kp_tdev != KI_NODEV && p->kp_pgid == p->kp_tpgid)
		s[n++] = '+';
	s[n] = '\0';
}

static void cputime(const struct kinfo_proc *p, char *s, size_t n)
{
	unsigned long long us = p->kp_runtime;
	unsigned long long sec = us / 1000000;
	snprintf(s, n, "%llu:%02llu.%02llu", sec / 60, sec % 60, (us % 1000000) / 10000);
}

int main(int argc, char **argv)
{
	int all_users = 0, no_tty = 0, longform = 0, jobs = 0, user = 0, ch;
	long want_pid = -1;
	int want_tty = 0;
	uint32_t tty_dev = 0;
	// BSD style: "ps ax" is "ps -ax".
	char dashed[32];
	if (argc > 1 && argv[1][0] != '-' && strlen(argv[1]) < sizeof(dashed) - 1) {
		snprintf(dashed, sizeof(dashed), "-%s", argv[1]);
		argv[1] = dashed;
	}
	while ((ch = getopt(argc, argv, "Aajluxp:t:w")) != -1) {
		switch (ch) {
		case 'A':
			all_users = no_tty = 1;
			break;
		case 'a':
			all_users = 1;
			break;
		case 'x':
			no_tty = 1;
			break;
		case 'l':
			longform = 1;
			break;
		case 'j':
			jobs = 1;
			break;
		case 'u':
			user = 1;
			break;
		case 'w':
			break;
		case 'p': {
			char *end;
			want_pid = strtol(optarg, &end, 10);
			if (*optarg == '\0' || *end != '\0' || want_pid < 0)
				errx(1, "%s: not a process id", optarg);
			break;
		}
		case 't': {
			char path[64];
			const char *t = optarg;
			if (strncmp(t, "/dev/", 5) == 0)
				snprintf(path, sizeof(path), "%s", t);
			else
				snprintf(path, sizeof(path), "/dev/%s", t);
			struct stat sb;
			if (stat(path, &sb) != 0) {
				snprintf(path, sizeof(path), "/dev/tty%s", t);
				if (stat(path, &sb) != 0)
					errx(1, "%s: no such terminal", t);
			}
			if (!S_ISCHR(sb.st_mode))
				errx(1, "%s: not a terminal", t);
			want_tty = 1;
			tty_dev = (uint32_t)sb.st_rdev;
			break;
		}
		default:
			usage();
		}
	}
	if (optind != argc)
		usage();
	size_t n = 0;
	struct kinfo_proc *kp = read_table(&n);
	if (kp == NULL)
		err(1, "kern.proc.proc");
	uid_t me = geteuid();
	if (longform)
		printf("  UID   PID  PPID CPU PRI NI    VSZ   RSS WCHAN    STAT TTY          TIME COMMAND\n");
	else if (jobs)
		printf("  UID   PID  PPID  PGID   SID JOBC STAT TTY          TIME COMMAND\n");
	else if (user)
		printf("  UID   PID    VSZ   RSS TTY        STAT    TIME COMMAND\n");
	else
		printf("  PID  PPID  PGID   SID  UID STAT TTY        COMMAND\n");
	for (size_t i = 0; i < n; i++) {
		const struct kinfo_proc *p = &kp[i];
		if (p->kp_structsize != sizeof(*p))
			errx(1, "a process record of %u bytes, not %u", (unsigned)p->kp_structsize,
			     (unsigned)sizeof(*p));
		if (want_pid >= 0) {
			if (p->kp_pid != want_pid)
				continue;
		} else if (want_tty) {
			if (p->kp_tdev != tty_dev)
				continue;
		} else {
			if (!all_users && p->kp_uid != me)
				continue;
			if (!no_tty && p->kp_tdev == KI_NODEV)
				continue;
		}
		char st[8], tm[24];
		state(p, st);
		cputime(p, tm, sizeof(tm));
		const char *tty = tty_name(p->kp_tdev);
		if (longform) {
			printf("%5u %5d %5d %3u %3d %2d %6llu %5llu %-8.8s %-4s %-10s %7s %s\n",
			       (unsigned)p->kp_ruid, (int)p->kp_pid, (int)p->kp_ppid,
			       (unsigned)p->kp_estcpu, (int)p->kp_pri_level, (int)p->kp_nice,
			       (unsigned long long)(p->kp_size / 1024),
			       (unsigned long long)(p->kp_rssize * 4), p->kp_wmesg[0] ? p->kp_wmesg : "-",
			       st, tty, tm, p->kp_comm);
		} else if (user) {
			printf("%5u %5d %6llu %5llu %-10s %-4s %7s %s\n", (unsigned)p->kp_ruid,
			       (int)p->kp_pid, (unsigned long long)(p->kp_size / 1024),
			       (unsigned long long)(p->kp_rssize * 4), tty, st, tm, p->kp_comm);
		} else if (jobs) {
			printf("%5u %5d %5d %5d %5d %4d %-4s %-10s %7s %s\n", (unsigned)p->kp_ruid,
			       (int)p->kp_pid, (int)p->kp_ppid, (int)p->kp_pgid, (int)p->kp_sid,
			       (int)p->kp_jobc, st, tty, tm, p->kp_comm);
		} else {
			printf("%5d %5d %5d %5d %4u %-4s %-10s %s\n", (int)p->kp_pid, (int)p->kp_ppid,
			       (int)p->kp_pgid, (int)p->kp_sid, (unsigned)p->kp_ruid, st, tty,
			       p->kp_comm);
		}
	}
	fflush(stdout);
	return 0;
}
