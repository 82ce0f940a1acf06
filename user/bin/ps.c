// ps: every process, from the kernel's process table (kern.proc.all):
// pid, parent, group, state and command name.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>

// The fields of the kernel's 1096-byte process record used here.
#define KP_SIZE 1096
#define KP_PID 80
#define KP_PPID 84
#define KP_PGID 88
#define KP_SID 96
#define KP_TDEV 108
#define KP_RUID 180
#define KP_STAT 396
#define KP_COMM 455
#define KP_COMMLEN 20

static int field(const unsigned char *kp, int off)
{
	int v;
	memcpy(&v, kp + off, sizeof(v));
	return v;
}

int main(void)
{
	static const char states[] = "?NRSTZWL";
	size_t len = 0;
	if (sysctlbyname("kern.proc.all", NULL, &len, NULL, 0) != 0) {
		dprintf(2, "ps: kern.proc.all: %s\n", strerror(errno));
		return 1;
	}
	len += 16 * KP_SIZE; // room for processes started meanwhile
	unsigned char *buf = malloc(len);
	if (buf == NULL || sysctlbyname("kern.proc.all", buf, &len, NULL, 0) != 0) {
		dprintf(2, "ps: kern.proc.all: %s\n", strerror(errno));
		return 1;
	}
	printf("  PID  PPID  PGID   SID  UID STAT TTY        COMMAND\n");
	for (size_t off = 0; off + KP_SIZE <= len; off += KP_SIZE) {
		const unsigned char *kp = buf + off;
		if (field(kp, 0) != KP_SIZE) {
			dprintf(2, "ps: a process record of %d bytes, not %d\n", field(kp, 0),
				KP_SIZE);
			return 1;
		}
		char comm[KP_COMMLEN + 1];
		memcpy(comm, kp + KP_COMM, KP_COMMLEN);
		comm[KP_COMMLEN] = '\0';
		int s = kp[KP_STAT];
		unsigned tdev = (unsigned)field(kp, KP_TDEV);
		char tty[16];
		snprintf(tty, sizeof(tty), tdev == 0xffffffffu ? "-" : "%#x", tdev);
		printf("%5d %5d %5d %5d %4d %-4c %-10s %s\n", field(kp, KP_PID),
		       field(kp, KP_PPID), field(kp, KP_PGID), field(kp, KP_SID),
		       field(kp, KP_RUID), s >= 0 && s < 8 ? states[s] : '?', tty, comm);
	}
	fflush(stdout);
	return 0;
}
