#pragma once
// Shutdown flags passed to boot, reboot and the shutdown handlers, and the
// shutdown state other subsystems read.

#include "sys/types.h"
#include "sys/eventhandler.h"

#define HOWTO_NOSYNC 0x4         // do not sync disks
#define HOWTO_HALT 0x8           // halt instead of rebooting
#define HOWTO_DUMP 0x100         // write a crash dump (panic)
#define HOWTO_KILLALL 0x400      // reboot(2): signal every process first
#define HOWTO_POWEROFF 0x4000    // power off after poweroff_delay
#define HOWTO_SCRUB 0x800000     // clear memory before the reset

// Reboot reasons the final handlers record for the platform.
#define QVT_REBOOT_REASON_RESET 0x200
#define QVT_REBOOT_REASON_PANIC 0x1000

// The three shutdown lists and the panic and core-dump announcements.
typedef void (*shutdown_fn)(void *arg, int howto);
EVENTHANDLER_DECLARE(shutdown_pre_sync, shutdown_fn);
EVENTHANDLER_DECLARE(shutdown_post_sync, shutdown_fn);
EVENTHANDLER_DECLARE(shutdown_final, shutdown_fn);
typedef void (*kern_panic_fn)(void *arg, const char *what);
EVENTHANDLER_DECLARE(kern_panic, kern_panic_fn);
typedef void (*app_coredump_status_fn)(void *arg, int unused, char *busy);
EVENTHANDLER_DECLARE(app_coredump_status, app_coredump_status_fn);

#define SHUTDOWN_PRI_FIRST EVENTHANDLER_PRI_FIRST
#define SHUTDOWN_PRI_DEFAULT EVENTHANDLER_PRI_ANY
#define SHUTDOWN_PRI_LAST EVENTHANDLER_PRI_LAST

struct proc;

__BEGIN_DECLS
extern int rebooting;
extern int shutdown_howto;
extern int dumping;
extern int qvt_reboot_reason, qvt_reboot_reason_set;
extern void (*dogreset)(int);

void boot(int howto) __dead2;
void shutdown_nice(int howto);
void kproc_shutdown(void *arg, int howto);
void print_uptime(void);
void delay_with_yield(int usec);
void cpu_reset(void) __dead2;
__END_DECLS

// "Uptime: " and then days, hours, minutes and seconds, each unit from the
// first non-zero one on: 90061 s gives "1d1h1m1s", 59 s "59s".
static inline int uptime_format(char *buf, size_t len, long s)
{
	int n = 0, f = 0;
	if (s >= 86400) {
		n += snprintf(buf + n, len - n, "%ldd", s / 86400);
		s %= 86400;
		f = 1;
	}
	if (f || s >= 3600) {
		n += snprintf(buf + n, len - n, "%ldh", s / 3600);
		s %= 3600;
		f = 1;
	}
	if (f || s >= 60) {
		n += snprintf(buf + n, len - n, "%ldm", s / 60);
		s %= 60;
	}
	n += snprintf(buf + n, len - n, "%lds\n", s);
	return n;
}
