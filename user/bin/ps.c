// ps: every process, from the kernel's process table (kern.proc.proc,
// one record per process): pid, parent, group, session, user, state,
// terminal and command name.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>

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

int main(void)
{
	static const char states[] = "?IRSTZWL";
	size_t n = 0;
	struct kinfo_proc *kp = read_table(&n);
	if (kp == NULL) {
		dprintf(2, "ps: kern.proc.proc: %s\n", strerror(errno));
		return 1;
	}
	printf("  PID  PPID  PGID   SID  UID STAT TTY        COMMAND\n");
	for (size_t i = 0; i < n; i++) {
		const struct kinfo_proc *p = &kp[i];
		if (p->kp_structsize != sizeof(*p)) {
			dprintf(2, "ps: a process record of %u bytes, not %u\n",
				(unsigned)p->kp_structsize, (unsigned)sizeof(*p));
			return 1;
		}
		int s = p->kp_stat;
		char tty[16];
		snprintf(tty, sizeof(tty), p->kp_tdev == KI_NODEV ? "-" : "%#x",
			 (unsigned)p->kp_tdev);
		printf("%5d %5d %5d %5d %4u %-4c %-10s %s\n", (int)p->kp_pid,
		       (int)p->kp_ppid, (int)p->kp_pgid, (int)p->kp_sid,
		       (unsigned)p->kp_ruid, s >= 0 && s < 8 ? states[s] : '?', tty,
		       p->kp_comm);
	}
	fflush(stdout);
	return 0;
}
