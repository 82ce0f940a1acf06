// The one road by which the kernel stops: reboot(2), shutdown_nice, panic
// and halt all end in boot, which runs the shutdown lists, syncs the disks
// once, writes a dump or the normal-shutdown record and resets the machine
// from the last "shutdown_final" handler. Also the dump device and the
// kernel dump header.
//
// Services of later subsystems are weak references: without
// kthread_suspend a kernel process counts as stopped.

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/buf.h"
#include "sys/cons.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "kern/netdump_if.h"
#include "ddb/ddb.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#include "sys/syscall.h"

extern "C" {
// Carries a shutdown from its request to the machine reset. boot is the meeting point: callers
// hand it a howto word, it ORs in shutdown_howto, and the same word travels to the
// shutdown_pre_sync, shutdown_post_sync and shutdown_final handlers, several of which test its
// bits. A panic can strike during a shutdown or inside another panic, so progress is kept in plain
// globals: panicstr, waittime, shutdown_pre_sync_done and dumping keep finished stages from
// running twice. The dump side holds one registered dumper, saves registers in dumppcb and the
// thread in dumptid, then calls dumpsys.
const char *panicstr;
int rebooting;
int shutdown_howto;
int dumping;
int dodump = 1;
int sync_on_panic;
int debugger_on_panic = 1;
int trace_on_panic = 1;
int poweroff_delay = 5000;
int kproc_shutdown_wait = 60;
int kproc_coredump_wait = 300;
int qvt_reboot_reason, qvt_reboot_reason_set;
struct dumperinfo dumper;
struct pcb dumppcb;
int dumptid;

// Later subsystems (see the top of the file).
extern void (*dogreset)(int) __attribute__((weak));
extern struct buf *buf; // the buffer headers (none until the cache is sized)
void vfs_unmountall(void) __attribute__((weak));
int kthread_suspend(struct proc *p, int timo) __attribute__((weak));
void suppress_cpu_hog_detection(int on) __attribute__((weak));
void set_cpu_hog_panic(int on) __attribute__((weak));
int db_log_stack_trace_cmd(char *msg) __attribute__((weak));
void savectx(struct pcb *pcb);
void makectx(struct trapframe *tf, struct pcb *pcb);

// The address of an absent weak function is null, so this pointer starts null when no logger is
// linked in, and panic tests it before calling.
int (*do_db_log_stack_trace_cmd)(char *msg) = db_log_stack_trace_cmd;
}

static int shutdown_pre_sync_done;
// Negative until boot starts its disk sync; a panic that re-enters boot after that finds 0 and
// skips the sync.
static int waittime = -1;
static int first_buf_printf = 1;
static int in_debugger;
static char panic_buf[256];

SYSCTL_NODE(_kern, OID_AUTO, shutdown, CTLFLAG_RW, nullptr, "Shutdown environment");
SYSCTL_INT(_kern_shutdown, OID_AUTO, poweroff_delay, CTLFLAG_RW, &poweroff_delay,
	   0, "");
SYSCTL_INT(_kern_shutdown, OID_AUTO, kproc_shutdown_wait, CTLFLAG_RW,
	   &kproc_shutdown_wait, 0, "");
SYSCTL_INT(_kern_shutdown, OID_AUTO, kproc_coredump_wait, CTLFLAG_RW,
	   &kproc_coredump_wait, 0, "");
SYSCTL_INT(_kern, OID_AUTO, sync_on_panic, CTLFLAG_RW, &sync_on_panic, 0,
	   "Do a sync before rebooting from a panic");
SYSCTL_INT(_machdep, OID_AUTO, do_dump, CTLFLAG_RW, &dodump, 0,
	   "Try to perform coredump on kernel panic");
SYSCTL_INT(_debug, OID_AUTO, debugger_on_panic, CTLFLAG_RW | CTLFLAG_SECURE,
	   &debugger_on_panic, 0, "Run debugger on kernel panic");
TUNABLE_INT("debug.debugger_on_panic", &debugger_on_panic);
SYSCTL_INT(_debug, OID_AUTO, trace_on_panic, CTLFLAG_RW | CTLFLAG_SECURE,
	   &trace_on_panic, 0, "Print stack trace on kernel panic");
TUNABLE_INT("debug.trace_on_panic", &trace_on_panic);

static inline void pet_watchdog(int how)
{
	// The first test asks whether the weak variable exists at all, the second whether it has been
	// filled in; reading the variable without the first would touch address zero.
	if (&dogreset != nullptr && dogreset != nullptr)
		dogreset(how);
}

static void run_pre_sync(int howto)
{
	if (!shutdown_pre_sync_done) {
		EVENTHANDLER_INVOKE(shutdown_pre_sync, howto);
		shutdown_pre_sync_done = 1;
	}
}

// Flags 0x2000 (invalid) and 0x100 exclude a buffer; otherwise a held
// buffer (every one while panicking) is busy, and so is a dirty one.
static bool isbufbusy(struct buf *bp)
{
	if ((bp->b_flags & (0x2000 | 0x100)) == 0 &&
	    (panicstr != nullptr || lockcount(&bp->b_lock) > 0))
		return true;
	return (bp->b_flags & (0x2000 | 0x80)) == 0x80;
}

static int count_busy_buffers(void)
{
	int n = 0;
	if (buf == nullptr)
		return 0;
	for (int i = 0; i < nbuf; i++)
		if (isbufbusy(&buf[i]))
			n++;
	return n;
}

static void do_sync(void)
{
	struct thread *td = curthread != nullptr ? curthread : &thread0;
	sync(td, nullptr);
}

// Waits while letting other threads run, so that they can finish the buffer writes being waited
// for. Giant is released as often as it was held and taken back the same number of times; keeping
// it would block threads that need it to make progress.
extern "C" void delay_with_yield(int usec)
{
	int giant = 0;
	while (mtx_owned(&Giant)) {
		mtx_unlock(&Giant);
		giant++;
	}
	if (kern_sched_preemption) {
		DELAY(usec);
	} else {
		// The body runs at least once, so a delay of 0 still gives up the processor. With 2500 the
		// passes wait 1000, 1000 and 500 microseconds.
		do {
			mtx_lock_spin(&sched_lock);
			mi_switch(SW_VOL, nullptr);
			mtx_unlock_spin(&sched_lock);
			DELAY(usec < 1000 ? usec : 1000);
			usec -= 1000;
		} while (usec > 0);
	}
	while (giant-- > 0)
		mtx_lock(&Giant);
}

// Starts a sync, then counts busy buffers again and again until none are left or progress stalls.
// A falling count sets iter back to 1; any other count waits 50000 * iter microseconds. From the
// start, a count that never falls gives 20 passes with waits of 0, 50, 100 and so on up to 950 ms,
// 9.5 seconds in all, before giving up.
static void boot_sync_disk(int howto)
{
	int iter = 0, nbusy, pbusy = 0;

	run_pre_sync(howto);
	printf("\nsyncing disks... ");
	do_sync();
	for (;;) {
		nbusy = count_busy_buffers();
		if (nbusy == 0) {
			if (first_buf_printf)
				printf("All buffers synced.");
			break;
		}
		if (first_buf_printf) {
			printf("Syncing disks, buffers remaining... ");
			first_buf_printf = 0;
		}
		printf("%d ", nbusy);
		if (nbusy < pbusy) {
			do_sync();
			delay_with_yield(0);
			iter = 1;
		} else {
			do_sync();
			delay_with_yield(50000 * iter);
			if (++iter > 19)
				break;
		}
		pbusy = nbusy;
	}
	printf("\n");
	nbusy = count_busy_buffers();
	if (nbusy != 0) {
		printf("Giving up on %d buffers\n", nbusy);
		delay_with_yield(5000000);
	} else {
		if (!first_buf_printf)
			printf("Final sync complete\n");
		// Unmounting is skipped while buffers remain busy, and also after a panic, when the
		// kernel's own structures may be damaged.
		if (panicstr == nullptr && vfs_unmountall != nullptr)
			vfs_unmountall();
	}
	delay_with_yield(100000);
}

extern "C" void print_uptime(void)
{
	struct timespec ts;
	char text[64];

	getnanouptime(&ts);
	uptime_format(text, sizeof(text), (long)ts.tv_sec);
	printf("Uptime: %s", text);
}

extern "C" void boot(int howto)
{
	rebooting = 1;
	if (suppress_cpu_hog_detection != nullptr)
		suppress_cpu_hog_detection(1);
	// shutdown_nice cannot hand its flags through init, so they wait in shutdown_howto:
	// shutdown_nice(HOWTO_HALT) followed by init's reboot(0) still arrives here as HOWTO_HALT.
	howto |= shutdown_howto;
	kdb_active = 0;

	run_pre_sync(howto);
	pet_watchdog(-1);
	if (!cold && (howto & HOWTO_NOSYNC) == 0 && waittime < 0) {
		waittime = 0;
		boot_sync_disk(howto);
	}
	pet_watchdog(-1);
	print_uptime();
	EVENTHANDLER_INVOKE(shutdown_post_sync, howto);

	// A halt request suppresses the dump, and a nonzero dumping means one was already started, by
	// hand from the debugger or by a dump that itself panicked.
	if ((howto & (HOWTO_HALT | HOWTO_DUMP)) == HOWTO_DUMP && !cold && dumping == 0)
		doadump(&dumper, 0);
	if ((howto & HOWTO_DUMP) == 0)
		mark_shutdown(&dumper);

	EVENTHANDLER_INVOKE(shutdown_final, howto);
	for (;;)
		;
}

struct reboot_args {
	int opt;
};

// Needs superuser rights. On success it does not return: Giant is taken for the shutdown and never
// released, because boot ends in the reset.
extern "C" int reboot(struct thread *td, void *v)
{
	auto uap = (struct reboot_args *)v;
	int error = suser(td);
	if (error != 0)
		return error;
	if (uap->opt & HOWTO_KILLALL) {
		if (initproc != nullptr) {
			PROC_LOCK(initproc);
			psignal(initproc, SIGTERM);
			PROC_UNLOCK(initproc);
		}
		// kill(-1, SIGKILL): every process the caller may signal but
		// the system ones, init, itself and those still being made.
		(void)killpg1(td, SIGKILL, 0, 1);
	}
	mtx_lock(&Giant);
	boot(uap->opt);
}

static void reboot_sysent(void *dummy __unused)
{
	sysent[SYS_reboot] = {1, reboot, 0, 0, 0, 0};
}
SYSINIT(reboot_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, reboot_sysent, nullptr);

// Only the program called init is known to answer SIGINT by shutting the
// system down through reboot(2); with any other process 1 (or none yet)
// nobody would, and the system goes down at once.
extern "C" void shutdown_nice(int howto)
{
	// Stored before the signal goes out, since init may call reboot as soon as it runs. The
	// fallback below also depends on it, because boot there receives only HOWTO_NOSYNC.
	shutdown_howto = howto;
	if (initproc != nullptr && strcmp(initproc->p_comm, "init") == 0) {
		rebooting = 1;
		PROC_LOCK(initproc);
		psignal(initproc, SIGINT);
		PROC_UNLOCK(initproc);
		return;
	}
	boot(HOWTO_NOSYNC);
}

// Formats the message, logs a trace, may enter the debugger and ends in boot. It can be entered
// again from a later step, and panicstr tells the two cases apart: the first panic may still sync,
// a nested one adds HOWTO_NOSYNC so that it cannot hang in the sync that failed before.
extern "C" void panic(const char *fmt, ...)
{
	struct thread *td = curthread;
	va_list ap;
	int howto;

	if (td != nullptr && set_cpu_hog_panic != nullptr)
		set_cpu_hog_panic(0);
	if (suppress_cpu_hog_detection != nullptr)
		suppress_cpu_hog_detection(1);
	EVENTHANDLER_INVOKE(kern_panic, "kernel panic");
	pet_watchdog(-2);

	bool first = panicstr == nullptr;
	va_start(ap, fmt);
	if (first) {
		// Set before formatting so that a panic inside vsnprintf counts as nested. It then moves
		// to panic_buf, which holds the message with its arguments filled in and is what
		// mkdumpheader records.
		panicstr = fmt;
		vsnprintf(panic_buf, sizeof(panic_buf), fmt, ap);
		panicstr = panic_buf;
		printf("panic: %s\n", panic_buf);
		howto = HOWTO_DUMP;
	} else {
		printf("panic: ");
		vprintf(fmt, ap);
		printf("\n");
		howto = HOWTO_DUMP | HOWTO_NOSYNC;
	}
	va_end(ap);

	if (do_db_log_stack_trace_cmd != nullptr && !in_debugger) {
		u_int ef = read_eflags();
		enable_intr();
		int logged = do_db_log_stack_trace_cmd(panic_buf);
		write_eflags(ef);
		// When the trace was logged, the disks are synced before the debugger can stop the
		// machine, so the logged trace can reach disk; HOWTO_NOSYNC then keeps boot from syncing a
		// second time.
		if (logged && debugger_on_panic && (howto & HOWTO_NOSYNC) == 0) {
			pet_watchdog(-1);
			boot_sync_disk(howto);
			pet_watchdog(-1);
			howto |= HOWTO_NOSYNC;
		}
	} else if (first && trace_on_panic) {
		kdb_backtrace();
	}

	if (debugger_on_panic && (boothowto & 0x1000000) == 0) {
		in_debugger = 1;
		kdb_enter("panic");
	}
	if (td != nullptr) {
		mtx_lock_spin(&sched_lock);
		td->td_flags |= TDF_INPANIC;
		mtx_unlock_spin(&sched_lock);
	}
	if (!sync_on_panic)
		howto |= HOWTO_NOSYNC;
	boot(howto);
}

extern "C" void kproc_shutdown(void *arg, int howto __unused)
{
	auto p = (struct proc *)arg;
	char busy = 0;

	if (panicstr != nullptr)
		return;
	// A core dump in progress extends the wait. The longer value overwrites the global, so with
	// the default settings this and later processes get 300 seconds instead of 60.
	EVENTHANDLER_INVOKE(app_coredump_status, 0, &busy);
	if (busy)
		kproc_shutdown_wait = kproc_coredump_wait;
	printf("Waiting (max %d seconds) for system process `%.19s' to stop...",
	       kproc_shutdown_wait, p->p_comm);
	int error = kthread_suspend != nullptr
			? kthread_suspend(p, kproc_shutdown_wait * hz)
			: 0;
	printf(error == EWOULDBLOCK ? "timed out\n" : "done\n");
}

// The first reason stays. shutdown_panic runs before shutdown_reset, so a panic is recorded as
// such and the later reset reason is ignored.
static void set_reboot_reason(int reason)
{
	if (!qvt_reboot_reason_set) {
		qvt_reboot_reason = reason;
		qvt_reboot_reason_set = 1;
	}
}

static void poweroff_wait(void *arg __unused, int howto)
{
	// The setting is in milliseconds and DELAY takes microseconds: 5000 gives five seconds.
	if ((howto & HOWTO_POWEROFF) && poweroff_delay > 0)
		DELAY(poweroff_delay * 1000);
}

static void shutdown_halt(void *arg __unused, int howto)
{
	if (howto & HOWTO_HALT) {
		pet_watchdog(0);
		printf("\n");
		printf("The operating system has halted.\n");
		printf("Please press any key to reboot.\n\n");
		// A console that returns -1 supplied no key, so the processor is stopped here; a real key
		// lets the remaining final handlers go on to the reset.
		if (cngetc() == -1)
			cpu_halt();
	}
}

static void shutdown_panic(void *arg __unused, int howto)
{
	if ((howto & HOWTO_DUMP) == 0)
		return;
	set_reboot_reason(QVT_REBOOT_REASON_PANIC);
	printf("Automatic reboot in %d seconds - press a key on the console to abort\n",
	       15);
	// 150 polls of 100000 microseconds make the 15 seconds announced. A key ends the countdown,
	// and the reset then waits for another one.
	for (int loop = 150; loop > 0; loop--) {
		DELAY(100000);
		if (cncheckc() != -1) {
			printf("--> Press a key on the console to reboot,\n");
			printf("--> or switch off the system now.\n");
			cngetc();
			break;
		}
	}
}

extern "C" void vemor_nextboot_current(void) __attribute__((weak));
extern "C" void fips_clear_memory(void) __dead2;

static void shutdown_reset(void *arg __unused, int howto)
{
	set_reboot_reason(QVT_REBOOT_REASON_RESET);
	if (howto & HOWTO_SCRUB) {
		if (vemor_nextboot_current != nullptr)
			vemor_nextboot_current();
		printf("Rebooting after scrubbing memory ...\n");
		DELAY(1000000);
		disable_intr();
		pet_watchdog(-1);
		fips_clear_memory(); // switches stacks and resets itself
	} else {
		printf("Rebooting...\n");
		DELAY(1000000);
	}
	cpu_reset();
}

// Lower priorities run first: the power-off delay, then halt and panic handling, then the reset,
// which must come last because nothing after it runs.
static void shutdown_conf(void *unused __unused)
{
	EVENTHANDLER_REGISTER(shutdown_final, poweroff_wait, nullptr,
			      SHUTDOWN_PRI_FIRST);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_halt, nullptr,
			      SHUTDOWN_PRI_LAST + 100);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_panic, nullptr,
			      SHUTDOWN_PRI_LAST + 100);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_reset, nullptr,
			      SHUTDOWN_PRI_LAST + 200);
}
SYSINIT(shutdown_conf, SI_SUB_INTRINSIC, SI_ORDER_ANY, shutdown_conf, nullptr);

// Keeps a copy of the caller's description. A null argument clears the slot; while a dumper is
// registered another gets EBUSY, so a change takes a clear first.
extern "C" int set_dumper(struct dumperinfo *di)
{
	if (di == nullptr) {
		bzero(&dumper, sizeof(dumper));
		return 0;
	}
	if (dumper.dumper != nullptr)
		return EBUSY;
	dumper = *di;
	return 0;
}

extern "C" struct dumperinfo *get_dumper(void)
{
	return &dumper;
}

extern "C" int pre_dump_checks(void)
{
	return dumper.dumper != nullptr;
}

// Dumps to di after saving this thread's registers in dumppcb. With dodump off it returns 0
// without writing. A live dump leaves dumping alone, so a later panic can still write its own.
extern "C" int doadump(struct dumperinfo *di, int live)
{
	if (di->dumper == nullptr) {
		printf("Cannot dump. No dump device defined.\n");
		return 0;
	}
	savectx(&dumppcb);
	if (!dodump)
		return 0;
	if (!live)
		dumping++;
	dumptid = curthread != nullptr ? curthread->td_tid : 0;
	return dumpsys(di, live);
}

// Header numbers are stored big-endian; on the little-endian i386 a 1 becomes 0x01000000.
static inline uint32_t be32(uint32_t v)
{
	return __builtin_bswap32(v);
}

static inline uint64_t be64(uint64_t v)
{
	return __builtin_bswap64(v);
}

// Clearing the header first and copying one byte less than each array keeps the strings
// NUL-terminated, cutting long ones short.
extern "C" void mkdumpheader(struct kerneldumpheader *kdh, uint32_t archver,
			     uint64_t dumplen, uint32_t blksz, const char *magic,
			     int live)
{
	bzero(kdh, sizeof(*kdh));
	strncpy(kdh->magic, magic, sizeof(kdh->magic) - 1);
	strncpy(kdh->architecture, "i386", sizeof(kdh->architecture) - 1);
	kdh->version = be32(KERNELDUMP_VERSION);
	kdh->architectureversion = be32(archver);
	kdh->dumplength = be64(dumplen);
	kdh->dumptime = be64((uint64_t)(int64_t)time_second);
	kdh->blocksize = be32(blksz);
	strncpy(kdh->hostname, hostname, sizeof(kdh->hostname) - 1);
	strncpy(kdh->versionstring, version, sizeof(kdh->versionstring) - 1);
	const char *ps = panicstr != nullptr ? panicstr
			 : live		     ? KERNELDUMP_LIVE_STRING
					     : KERNELDUMP_SHUTDOWN_STRING;
	strncpy(kdh->panicstring, ps, sizeof(kdh->panicstring) - 1);
	// Computed last, because it covers the fields above; a later change to the header would make
	// it wrong.
	kdh->parity = kerneldump_parity(kdh);
}

DB_COMMAND(dumpsys, db_dumpsys)
{
	// An explicit request overrides the do_dump setting. doadump raises dumping, so boot will not
	// dump again afterwards.
	dodump = 1;
	doadump(&dumper, 0);
}

DB_COMMAND(ddbdumpsys, db_ddbdumpsys)
{
	if (dumper.dumper == nullptr) {
		db_printf("Cannot dump. No dump device defined.\n");
		return;
	}
	if (!kdb_active || kdb_frame == nullptr) {
		db_printf("Cannot dump. Not in kernel debugger\n");
		return;
	}
	// Registers come from the trap frame that entered the debugger, so the dump shows the
	// interrupted code instead of this command.
	makectx(kdb_frame, &dumppcb);
	dumping++;
	dumptid = curthread != nullptr ? curthread->td_tid : 0;
	dumpsys(&dumper, 0);
}

// Network dumps: the interface only; a loadable driver implements it.
extern "C" int default_send(kobj_t obj __unused, const void *data __unused,
			    size_t len __unused)
{
	return ENXIO;
}

extern "C" int default_recv(kobj_t obj __unused, void *data __unused,
			    size_t len __unused)
{
	return ENXIO;
}

NETDUMP_IF_METHODS(KOBJ_IF_DEFINE_ONE)
