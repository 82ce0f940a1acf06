// sysctlbyname for the host builds of the tools: "kern.msgbuf" is the
// environment's KERN_MSGBUF with \0, \n and \\ decoded (the ring image a
// case gives); a write to "kern.msgbuf_clear" is reported on standard
// error; with KERN_PROC set, "kern.proc.proc" is a fixed table of six
// processes (proc_fixture); a name "a.b" is the string SYSCTL_a_b of the
// environment when set; any other name is ENOENT.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <sys/sysctl.h>

#include "sys/user.h"

// init, a daemon and another user's shell belong to someone else; this
// user's shell and ps run on /dev/null's device (the name ps must find),
// ps in the terminal's foreground group; cron has no terminal.
static size_t proc_fixture(struct kinfo_proc *kp)
{
	struct stat sb;
	uint32_t tty = stat("/dev/null", &sb) == 0 ? (uint32_t)sb.st_rdev : 0;
	uint32_t me = (uint32_t)geteuid(), other = me + 1;
	const struct {
		int pid, ppid, pgid, sid, tpgid;
		uint32_t uid, ruid, tdev;
		int stat, leader;
		const char *comm;
	} t[] = {
		{1, 0, 1, 1, 0, other, 0, KI_NODEV, SSLEEP, 1, "init"},
		{20, 1, 20, 20, 30, me, 0, tty, SSLEEP, 1, "sh"},
		{30, 20, 30, 20, 30, me, 0, tty, SRUN, 0, "ps"},
		{40, 1, 40, 40, 0, other, 1, KI_NODEV, SSLEEP, 1, "rtmirror"},
		{50, 1, 50, 50, 50, other, 1, tty, SSLEEP, 1, "sh2"},
		{60, 1, 60, 60, 0, me, 0, KI_NODEV, SSLEEP, 1, "cron"},
	};
	size_t n = sizeof(t) / sizeof(t[0]);
	for (size_t i = 0; kp != NULL && i < n; i++) {
		struct kinfo_proc *p = &kp[i];
		memset(p, 0, sizeof(*p));
		p->kp_structsize = sizeof(*p);
		p->kp_pid = t[i].pid;
		p->kp_ppid = t[i].ppid;
		p->kp_pgid = t[i].pgid;
		p->kp_sid = t[i].sid;
		p->kp_tpgid = t[i].tpgid;
		p->kp_uid = t[i].uid;
		p->kp_ruid = t[i].ruid;
		p->kp_tdev = t[i].tdev;
		p->kp_stat = (char)t[i].stat;
		p->kp_kiflag = t[i].leader ? KI_SLEADER : 0;
		p->kp_runtime = (uint64_t)t[i].pid * 1000003u;
		p->kp_size = 4096 * (uint64_t)t[i].pid;
		p->kp_rssize = (uint64_t)t[i].pid / 10;
		p->kp_jobc = (short)(t[i].pid / 10);
		strcpy(p->kp_wmesg, t[i].stat == SSLEEP ? "wait" : "");
		strcpy(p->kp_comm, t[i].comm);
	}
	return n;
}

int sysctlbyname(const char *name, void *old, size_t *oldlenp, const void *newp, size_t newlen)
{
	if (strcmp(name, "kern.msgbuf_clear") == 0 && newp != NULL) {
		dprintf(2, "(kern.msgbuf_clear written)\n");
		return 0;
	}
	if (strcmp(name, "kern.proc.proc") == 0 && getenv("KERN_PROC") != NULL) {
		size_t n = proc_fixture(NULL), len = n * sizeof(struct kinfo_proc);
		if (old != NULL) {
			if (*oldlenp < len) {
				errno = ENOMEM;
				return -1;
			}
			proc_fixture(old);
		}
		*oldlenp = len;
		return 0;
	}
	char var[128] = "SYSCTL_";
	size_t v = strlen(var);
	for (const char *p = name; *p != '\0' && v + 1 < sizeof(var); p++)
		var[v++] = *p == '.' ? '_' : *p;
	var[v] = '\0';
	const char *ring = strcmp(name, "kern.msgbuf") == 0 ? getenv("KERN_MSGBUF") : getenv(var);
	if (ring == NULL) {
		errno = ENOENT;
		return -1;
	}
	char buf[65536];
	size_t n = 0;
	for (const char *p = ring; *p != '\0' && n < sizeof(buf); p++) {
		char c = *p;
		if (c == '\\' && p[1] != '\0') {
			c = *++p;
			c = c == '0' ? '\0' : c == 'n' ? '\n' : c;
		}
		buf[n++] = c;
	}
	if (old != NULL) {
		if (*oldlenp < n) {
			errno = ENOMEM;
			return -1;
		}
		memcpy(old, buf, n);
	}
	*oldlenp = n;
	return 0;
}
