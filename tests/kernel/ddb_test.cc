// The in-kernel debugger on the serial console, driven by
// tests/kernel/ddb_console.py, which types the command lines of its table
// at each stop and checks what they print. Without that driver the case
// is skipped: nothing would answer the prompt.

#include "ddb/ddb.h"
#include "dev/sio/siovar.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/uio.h"
#include "sys/systm.h"
#include "i386/include/pmap.h"
#include "uexcursion.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

extern "C" {
// What the table examines, searches and writes.
volatile char ddb_ktest_str[8] = "abc\n";
volatile uint8_t ddb_ktest_bytes[32] = {1, 2, 3, 4, 5, 0x90, 7, 0x90};
volatile int ddb_ktest_word = 0x12345678;
volatile int ddb_ktest_calls;
volatile int ddb_ktest_sleeping;

__attribute__((noinline)) int ddb_ktest_target(int x)
{
	__asm__ __volatile__("" : "+r"(x));
	ddb_ktest_calls = ddb_ktest_calls + 1;
	return x * 5 + 2;
}

// Three calls deep for the traces and the steps.
__attribute__((noinline)) int ddb_ktest_middle(int x)
{
	int r = ddb_ktest_target(x + 1);
	__asm__ __volatile__("" : "+r"(r));
	return r + 1;
}

__attribute__((noinline)) int ddb_ktest_outer(int x)
{
	int r = ddb_ktest_middle(x * 2);
	__asm__ __volatile__("" : "+r"(r));
	return r + 1;
}

// The hardware watchpoint's two words, and the store it catches.
volatile int ddb_ktest_hw[2];

__attribute__((noinline)) void ddb_ktest_hwrite(int v)
{
	ddb_ktest_hw[1] = v;
}

// A page of its own for the software watchpoint.
volatile int *ddb_ktest_heap;

// A malloc'ed word watched in a page it shares, and its writer.
volatile int *ddb_ktest_wvar;

__attribute__((noinline)) void ddb_ktest_wstore(volatile int *p, int v)
{
	*p = v;
}

// Never run: the table patches its code.
__attribute__((noinline, used)) int ddb_ktest_patch(int x)
{
	__asm__ __volatile__("nop\n\tnop\n\tnop\n\tnop" : "+r"(x));
	return x + 1;
}
}

// A kernel-mode read of an unmapped user address: the fatal page fault
// stops in the debugger, which resumes past the load.
__asm__(".text\n"
	".globl ddb_ktest_fault\n"
	".type ddb_ktest_fault, @function\n"
	"ddb_ktest_fault:\n"
	"\tpushl %ebp\n"
	"\tmovl %esp, %ebp\n"
	"\tmovl 0x10, %eax\n"
	".globl ddb_ktest_fault_resume\n"
	"ddb_ktest_fault_resume:\n"
	"\tpopl %ebp\n"
	"\tret\n"
	".size ddb_ktest_fault, . - ddb_ktest_fault\n");
extern "C" void ddb_ktest_fault(void);

// A call through a pointer to nowhere: the fault is at an address that
// cannot be read; resuming at the label drops the pushed return address.
__asm__(".text\n"
	".globl ddb_ktest_badcall\n"
	".type ddb_ktest_badcall, @function\n"
	"ddb_ktest_badcall:\n"
	"\tpushl %ebp\n"
	"\tmovl %esp, %ebp\n"
	"\tmovl $0xdeadc0de, %eax\n"
	"\tcall *%eax\n"
	".globl ddb_ktest_badcall_resume\n"
	"ddb_ktest_badcall_resume:\n"
	"\tleave\n"
	"\tret\n"
	".size ddb_ktest_badcall, . - ddb_ktest_badcall\n");
extern "C" void ddb_ktest_badcall(void);

// A user program that makes system call 1 (a tick's sleep) until the
// first word of its data page is set, then ends its excursion.
__asm__(".text\n"
	".globl ddb_ktest_ux_loop, ddb_ktest_ux_loop_end\n"
	"ddb_ktest_ux_loop:\n"
	"1:\tmovl $1, %eax\n"
	"\tint $0x80\n"
	"\tcmpl $0, (%esi)\n"
	"\tje 1b\n"
	"\tmovl $2, %eax\n"
	"\tint $0x80\n"
	"ddb_ktest_ux_loop_end:\n");
extern "C" const char ddb_ktest_ux_loop[], ddb_ktest_ux_loop_end[];

namespace {
int ddb_wchan;
struct sysentvec ddb_ux_sv;

// Starts the program in a process of its own; its thread, or none.
struct thread *start_ux(ux::excursion *x)
{
	u_int eip = ux::load_code(ddb_ktest_ux_loop, ddb_ktest_ux_loop_end, 0xe00);
	memset(ux::data(0), 0, 16);
	ux::prepare(x, 0, eip);
	x->sleep = true;
	ddb_ux_sv = {};
	ddb_ux_sv.sv_size = nitems(ux::table);
	ddb_ux_sv.sv_table = ux::table;
	ddb_ux_sv.sv_name = "ddb ux";
	ktest_trapsignal_hook = ux::on_signal;
	struct proc *p = nullptr;
	if (kthread_create(ux::enter, x, &p, RFSTOPPED, 0, "ddbux") != 0)
		return nullptr;
	p->p_sysent = &ddb_ux_sv;
	x->p = p;
	struct thread *td = TAILQ_FIRST(&p->p_threads);
	mtx_lock_spin(&sched_lock);
	setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
	return td;
}

// Waits (ten seconds at most) for the program to have slept n times.
bool wait_sleeps(ux::excursion *x, int n)
{
	for (int i = 0; i < 10 * hz && x->sleeps < n && !x->finished; i++)
		pause("ddbux", 1);
	return x->sleeps >= n;
}

void sleeper(void *arg __unused)
{
	ddb_ktest_sleeping = 1;
	while (ddb_ktest_sleeping == 1)
		tsleep(&ddb_wchan, PWAIT, "ddbwait", 0);
	ddb_ktest_sleeping = 0;
	wakeup((void *)&ddb_ktest_sleeping);
	kthread_exit(0);
}

int enter_by_sysctl(void)
{
	int one = 1;
	return kernel_sysctlbyname(curthread, "debug.kdb.enter", nullptr, nullptr,
				   &one, sizeof(one), nullptr, 0);
}
// Watchpoints on two words of a malloc'ed block: a store to the block
// outside them goes through without a stop, the store to the first
// stops at the writing instruction and lands on continue, a store that
// begins below the second and runs into it stops after it, and the page
// is armed again after each.
void watch_malloced(struct ktest_case *kt__)
{
	char *mem = (char *)malloc(256, M_TEMP, M_WAITOK | M_ZERO);
	KT_REQUIRE(mem != nullptr);
	ddb_ktest_wvar = (volatile int *)mem;
	printf("ddb-ktest: stop 10 var 0x%x\n", (u_int)mem);
	kdb_enter("ddb swatch");
	KT_CHECK_EQ(*pmap_pte(kernel_pmap, (vm_offset_t)mem) & PG_RW, 0u);
	((volatile char *)mem)[128] = 7;
	ddb_ktest_wstore(ddb_ktest_wvar, 0x1234);
	// Begun two bytes below the second range: stops after it.
	ddb_ktest_wstore((volatile int *)(mem + 62), -1);
	KT_CHECK_EQ(*(volatile int *)(mem + 64), 0xffff);
	KT_CHECK_EQ(*pmap_pte(kernel_pmap, (vm_offset_t)mem) & PG_RW, 0u);
	KT_CHECK_EQ(mem[128], 7);
	KT_CHECK_EQ(*ddb_ktest_wvar, 0x1234);
	kdb_enter("ddb swatch off");
	KT_CHECK((*pmap_pte(kernel_pmap, (vm_offset_t)mem) & PG_RW) != 0);
	ddb_ktest_wvar = nullptr;
	free(mem, M_TEMP);
}
} // namespace

KTEST(ddb_console)
{
	if (ktest_getenv("ktest.ddb") == nullptr) {
		ktest_skip("needs tests/kernel/ddb_console.py at the console");
		return;
	}
	KT_REQUIRE(kdb_dbbe != nullptr);
	KT_CHECK_STREQ(kdb_dbbe->dbbe_name, "ddb");
	// The kernel's own symbols, locals too, are the first table.
	KT_REQUIRE(db_nsymtab == 2);
	KT_CHECK_STREQ(db_symtabs[0].name, "elf");
	KT_CHECK_STREQ(db_symtabs[1].name, "kld");

	struct proc *p;
	KT_REQUIRE(kthread_create(sleeper, nullptr, &p, 0, 0, "ddbsleep") == 0);
	while (ddb_ktest_sleeping == 0)
		tsleep((void *)&ddb_ktest_sleeping, PWAIT, "ddbst", 1);
	tsleep((void *)&ddb_ktest_sleeping, PWAIT, "ddbst", 2);

	// The remote stub gets the second UART, for the host's gdb.
	u_int saved_port = siogdbiobase;
	siogdbiobase = 0x2f8;

	// The first stop: the command table; it ends with "gdb" and a step
	// into the remote stub, where the host's gdb reads the same stop and
	// detaches (the stub then selects ddb again).
	pt_entry_t text_pte = *pmap_pte(kernel_pmap, (vm_offset_t)ddb_ktest_patch);
	u_int seq = msgbufp->msg_wseq;
	printf("ddb-ktest: stop 1 sleeper pid %d\n", (int)p->p_pid);
	KT_CHECK_EQ(enter_by_sysctl(), 0);
	// write/b patched the text, and the page is as it was.
	KT_CHECK_EQ(*(volatile uint8_t *)((uintptr_t)ddb_ktest_patch + 1), 0xcc);
	KT_CHECK_EQ(*pmap_pte(kernel_pmap, (vm_offset_t)ddb_ktest_patch), text_pte);
	KT_CHECK_EQ(ddb_ktest_word, 0x5a5a);
	KT_CHECK_EQ(db_radix, 16);
	KT_CHECK_EQ(ddb_ktest_calls, 1);     // "call" ran it once
	KT_CHECK_STREQ(kdb_dbbe->dbbe_name, "ddb");
	siogdbiobase = saved_port;
	// With debug.ddb_use_printf set the table's x/s reached the message
	// buffer; the rest of its output did not.
	static char logged[16384];
	int n = 0, got;
	while (n < (int)sizeof(logged) - 1 &&
	       (got = msgbuf_peekbytes(msgbufp, logged + n, (int)sizeof(logged) - 1 - n,
				       &seq)) > 0)
		n += got;
	logged[n] = '\0';
	KT_CHECK(strstr(logged, "ddb_ktest_str:") != nullptr);
	KT_CHECK(strstr(logged, "Ambiguous") == nullptr);

	// A breakpoint trap: stops, the driver continues; the function runs.
	KT_CHECK_EQ(kdb_dbbe->dbbe_bkpt("ddb_ktest_target", 1), 0);
	printf("ddb-ktest: stop 2 sleeper tid %d\n", (int)TAILQ_FIRST(&p->p_threads)->td_tid);
	KT_CHECK_EQ(ddb_ktest_target(3), 17);
	KT_CHECK_EQ(ddb_ktest_calls, 2);
	KT_CHECK_EQ(kdb_dbbe->dbbe_bkpt("ddb_ktest_target", 0), 0);

	// Run control: the driver sets a breakpoint with count 3 at this
	// stop; the third call stops, the driver steps, traces, deletes and
	// continues counting until the next stop.
	uint8_t text[32];
	memcpy(text, (const void *)ddb_ktest_target, sizeof(text));
	printf("ddb-ktest: stop 4\n");
	kdb_enter("ddb run control");
	int sum = 0;
	for (int i = 0; i < 3; i++)
		sum += ddb_ktest_outer(i);
	KT_CHECK_EQ(sum, 9 + 19 + 29);
	KT_CHECK_EQ(ddb_ktest_calls, 5);
	// Every resume put the original bytes back.
	KT_CHECK_EQ(memcmp(text, (const void *)ddb_ktest_target, sizeof(text)), 0);
	kdb_enter("ddb hwatch");
	ddb_ktest_hwrite(7);
	KT_CHECK_EQ(ddb_ktest_hw[1], 7);
	ddb_ktest_hwrite(9);     // dhwatch cleared it: no stop
	KT_CHECK_EQ(ddb_ktest_hw[1], 9);
	// A user program's system calls: the driver breaks on the handler
	// with count 3 and traces the third call, then traces the program's
	// thread asleep in the call.
	printf("ddb-ktest: stop 6\n");
	kdb_enter("ddb syscall");
	int cold_was = cold;
	cold = 0;
	static ux::excursion ux_run;
	struct thread *uxtd = start_ux(&ux_run);
	KT_REQUIRE(uxtd != nullptr);
	KT_CHECK(wait_sleeps(&ux_run, 5));
	// Held asleep in the call until woken: a thread that sleeps a tick
	// at a time was, on a loaded machine, never caught asleep within ten
	// seconds. Interrupts stay off from the check to the stop.
	ux_run.hold = 1;
	bool asleep = false;
	for (int i = 0; i < 10 * hz && !asleep; i++) {
		disable_intr();
		asleep = uxtd->td_wchan == &ux::sleep_chan && uxtd->td_wmesg != nullptr &&
			 strcmp(uxtd->td_wmesg, "ktuxsw") == 0;
		if (asleep) {
			printf("ddb-ktest: stop 8 ux pid %d\n", (int)ux_run.p->p_pid);
			kdb_enter("ddb sleeping");
		}
		enable_intr();
		if (!asleep)
			pause("ddbux", 1);
	}
	KT_CHECK(asleep);
	ux_run.hold = 0;
	wakeup(&ux::sleep_chan);
	*(volatile int *)ux::data(0) = 1;
	mtx_lock(&ux::lock);
	for (int i = 0; i < 10 && !ux_run.finished; i++)
		msleep(&ux::lock, &ux::lock, 0, "ddbux", hz);
	mtx_unlock(&ux::lock);
	KT_CHECK(ux_run.finished);
	ux::slots[0] = nullptr;
	cold = cold_was;

	// A software watchpoint: its page is read-only while the kernel
	// runs, writable again from the next stop on.
	vm_offset_t heap = kmem_alloc(kernel_map, PAGE_SIZE);
	KT_REQUIRE(heap != 0);
	ddb_ktest_heap = (volatile int *)heap;
	printf("ddb-ktest: stop 9 heap 0x%x\n", (u_int)heap);
	kdb_enter("ddb watch");
	KT_CHECK_EQ(*pmap_pte(kernel_pmap, heap) & PG_RW, 0u);
	kdb_enter("ddb dwatch");
	KT_CHECK((*pmap_pte(kernel_pmap, heap) & PG_RW) != 0);
	*ddb_ktest_heap = 5;
	KT_CHECK_EQ(*ddb_ktest_heap, 5);
	ddb_ktest_heap = nullptr;
	kmem_free(kernel_map, heap, PAGE_SIZE);
	watch_malloced(kt__);

	printf("ddb-ktest: stop 7\n");
	ddb_ktest_fault();
	printf("ddb-ktest: fault resumed\n");
	printf("ddb-ktest: stop 11\n");
	ddb_ktest_badcall();
	printf("ddb-ktest: bad call resumed\n");

	// At secure level 1 without a secure console: call, set and write
	// are refused.
	int level = securelevel, console = secureconsole;
	securelevel = 1;
	secureconsole = 0;
	printf("ddb-ktest: stop 3\n");
	kdb_enter("ddb secure");
	securelevel = level;
	secureconsole = console;
	KT_CHECK_EQ(ddb_ktest_word, 0x5a5a);
	KT_CHECK_EQ(ddb_ktest_calls, 5);

	// Steps and counted runs arrive at a breakpoint: the driver sets one
	// on ddb_ktest_target here, steps into the first call and counts its
	// way to the second.
	printf("ddb-ktest: stop 12\n");
	kdb_enter("ddb stepping into a breakpoint");
	sum = ddb_ktest_outer(1);
	sum += ddb_ktest_outer(2);
	KT_CHECK_EQ(sum, 19 + 29);
	KT_CHECK_EQ(ddb_ktest_calls, 7);
	KT_CHECK_EQ(memcmp(text, (const void *)ddb_ktest_target, sizeof(text)), 0);

	// A step through the call to nowhere stops at its target.
	printf("ddb-ktest: stop 13\n");
	kdb_enter("ddb stepping into nowhere");
	ddb_ktest_badcall();
	printf("ddb-ktest: bad call stepped\n");

	ddb_ktest_sleeping = 2;
	wakeup(&ddb_wchan);
	while (ddb_ktest_sleeping != 0)
		tsleep((void *)&ddb_ktest_sleeping, PWAIT, "ddbst", 1);
	printf("ddb-ktest: done\n");
}
