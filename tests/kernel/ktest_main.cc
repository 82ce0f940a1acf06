// Runs the kernel test cases late in start-up, prints how many the kernel
// holds and how many this configuration selects, one line per case ("ok",
// "FAIL" or "skipped") and a summary, and ends QEMU through its debug-exit
// port: status 1 when no case failed, 3 otherwise. run.py checks that the
// lines account for every selected case.

#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "sys/reboot.h"
#include "i386/include/cpufunc.h"

SET_DECLARE(ktest_set, struct ktest_case);

#define DEBUG_EXIT_PORT 0xf4

extern "C" void ktest_fail(struct ktest_case *kt, const char *file, int line,
			   const char *fmt, ...)
{
	va_list ap;
	char msg[256];
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	const char *base = strrchr(file, '/');
	printf("  %s:%d: %s\n", base ? base + 1 : file, line, msg);
	kt->kt_failed++;
}

static struct ktest_case *ktest_current;
static char ktest_skip_reason[128];

extern "C" void ktest_skip(const char *reason)
{
	if (ktest_current == nullptr)
		return;
	ktest_current->kt_skipped = 1;
	strlcpy(ktest_skip_reason, reason, sizeof(ktest_skip_reason));
}

extern "C" const char *ktest_getenv(const char *name)
{
	return getenv(name);
}

// The cases that can see which processor, memory size or boot words the
// machine has: identification and start-up, the descriptor tables, the
// pmap, traps, the FPU and signal frames, vm86 and the BIOS, clocks and
// interrupts, the environment and memory sizing. A boot on another CPU
// model runs these ("ktest.select=@machine"); the rest run on two.
static const char machine_cases[] =
    "boot_,bootstrap_,bootparam_,cpu_,f00f_,gdt_,idt_,ldt_,task_,machdep_,phys_,"
    "per_,pmap_,thread0_,proc0_,vm86_,trap_,npx_,sig,sysarch_,syscall_,fork_,"
    "exit_,kdb_,ddb_,gdb_,clock_,intr_,atpic_,memrange_,bios_,smbios_,env_,"
    "hints_,sysctl_,eventhandler_,malloc_,uio_,kmem_,vm_,memory_,pageout_,"
    "banner_,cpufreq_,random_,uptime_,busdma_,swap_";

// "ktest.select" is a comma-separated list of name prefixes, or
// "@machine" for the list above; without it every case runs.
static bool selected(const char *name, const char *select)
{
	if (select == nullptr || *select == '\0')
		return true;
	if (strcmp(select, "@machine") == 0)
		select = machine_cases;
	const char *p = select;
	while (*p != '\0') {
		const char *q = p;
		while (*q != '\0' && *q != ',')
			q++;
		size_t n = q - p;
		if (n > 0 && strncmp(name, p, n) == 0)
			return true;
		p = *q ? q + 1 : q;
	}
	return false;
}

static void ktest_run(void *arg __unused)
{
	const char *select = getenv("ktest.select");
	int passed = 0, failed = 0, skipped = 0, total = 0, chosen = 0;
	struct ktest_case **ktp;

	// No watchdog daemon runs here: the cases may outlast its 180 s.
	dogreset(0);
	SET_FOREACH(ktp, ktest_set) {
		total++;
		if (selected((*ktp)->kt_name, select))
			chosen++;
	}
	printf("ktest: start, %d of %d cases\n", chosen, total);
	SET_FOREACH(ktp, ktest_set) {
		struct ktest_case *kt = *ktp;
		if (!selected(kt->kt_name, select))
			continue;
		kt->kt_failed = 0;
		kt->kt_skipped = 0;
		// A case that attaches devices arms the watchdog again
		// (bus_generic_attach pets it with its last time).
		dogreset(0);
		ktest_current = kt;
		kt->kt_func(kt);
		ktest_current = nullptr;
		if (kt->kt_failed) {
			printf("FAIL %s\n", kt->kt_name);
			failed++;
		} else if (kt->kt_skipped) {
			printf("skipped %s: %s\n", kt->kt_name, ktest_skip_reason);
			skipped++;
		} else {
			printf("ok %s\n", kt->kt_name);
			passed++;
		}
	}
	printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
	outb(DEBUG_EXIT_PORT, failed ? 1 : 0);
	for (;;)
		halt();
}
SYSINIT(ktest, SI_SUB_KTEST, SI_ORDER_MIDDLE, ktest_run, nullptr);

// The test kernel's init does not mount the root: the cases that need one
// call vfs_mountroot themselves. It only collects the zombies handed to it.
#include "sys/proc.h"
#include "sys/errno.h"

static void ktest_init(void *dummy __unused, struct trapframe *frame __unused)
{
	struct thread *td = curthread;
	int status;

	for (;;) {
		if (kern_wait(td, WAIT_ANY, &status, 0, nullptr) == ECHILD)
			tsleep(initproc, PRI_MIN_KERN + 28, "wait", hz);
	}
}

static void ktest_own_init(void *dummy __unused)
{
	cpu_set_fork_handler(TAILQ_FIRST(&initproc->p_threads), ktest_init, nullptr);
}
SYSINIT(ktest_init, SI_SUB_CREATE_INIT, SI_ORDER_SECOND, ktest_own_init, nullptr);
