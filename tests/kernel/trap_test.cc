// Traps, system calls and user-memory access on the machine, and the spin
// and critical sections.
//
// No process has a user address space yet, so the copy tests map three
// pages of their own just below the user limit, through the recursive
// page-directory entry: 0xbfbfd000 and 0xbfbff000 mapped (the second the
// last user page), 0xbfbfe000 left unmapped between them, and 0xbfbfc000
// mapped read-only. Faults inside the routines then come from real page
// faults that trap() sends to their recovery labels.
//
// trap_fatal is the one case that panics: it does nothing unless
// "ktest.trap" names a trap to raise in kernel mode (run.py boots one
// configuration per trap and expects the fatal-trap report).

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/kdb.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "i386/include/specialreg.h"
#include "i386/include/trap.h"

#define UPAGE_RO 0xbfbfc000u   // read-only
#define UPAGE_A 0xbfbfd000u    // read-write
#define UPAGE_HOLE 0xbfbfe000u // not mapped
#define UPAGE_B 0xbfbff000u    // read-write, the last user page
#define ULIMIT 0xbfc00000u

static pt_entry_t test_ptable[NPTEPG] __aligned(PAGE_SIZE);
static char test_pages[3][PAGE_SIZE] __aligned(PAGE_SIZE);
static bool test_mapped;

static vm_paddr_t kvtop_image(const void *va)
{
	return (vm_paddr_t)((vm_offset_t)va - KERNBASE);
}

// Map the test pages (once). The directory entry covers 0xbf800000 to
// 0xbfc00000, which no one else uses before processes exist.
static void map_test_pages(void)
{
	if (test_mapped)
		return;
	pd_entry_t *pde = &PTD_base[UPAGE_B >> PDRSHIFT];
	*pde = kvtop_image(test_ptable) | PG_V | PG_RW | PG_U;
	invltlb();
	test_ptable[(UPAGE_RO >> PAGE_SHIFT) & (NPTEPG - 1)] =
	    kvtop_image(test_pages[0]) | PG_V | PG_U;
	test_ptable[(UPAGE_A >> PAGE_SHIFT) & (NPTEPG - 1)] =
	    kvtop_image(test_pages[1]) | PG_V | PG_RW | PG_U;
	test_ptable[(UPAGE_B >> PAGE_SHIFT) & (NPTEPG - 1)] =
	    kvtop_image(test_pages[2]) | PG_V | PG_RW | PG_U;
	invltlb();
	test_mapped = true;
}

static bool onfault_clear(void)
{
	return PCPU_GET(curpcb)->pcb_onfault == nullptr;
}

KTEST(trap_layouts)
{
	KT_CHECK_EQ(sizeof(struct trapframe), 72);
	KT_CHECK_EQ(sizeof(struct pcb), 624);
	KT_CHECK_EQ(sizeof(struct sysent), 24);
	KT_CHECK_EQ(nitems(sysent), 489);
	KT_CHECK(sysent[0].sy_call == nosys);
	KT_CHECK(sysent[11].sy_call == nosys); // a slot no call fills
	// Thread 0 runs on the pcb at the top of its stack, as btext left it.
	KT_REQUIRE(curthread != nullptr);
	KT_CHECK(PCPU_GET(curpcb) == curthread->td_pcb);
	KT_CHECK_EQ((vm_offset_t)curthread->td_pcb,
		    proc0kstack + KSTACK_PAGES * PAGE_SIZE - PCB_SIZE);
	KT_CHECK_EQ((uint32_t)curthread->td_pcb->pcb_cr3, IdlePTD);
}

// The IDT gates point at the stubs (init386 installs them).
extern "C" void Xdiv(void), Xpage(void), Xprot(void), Xrsvd(void),
    Xint0x80_syscall(void);
static vm_offset_t gate_target(int vec)
{
	struct gate_descriptor *gd = &idt[vec];
	return gd->gd_looffset | (gd->gd_hioffset << 16);
}
KTEST(trap_idt)
{
	KT_REQUIRE(idt != nullptr);
	KT_CHECK_EQ(gate_target(0), (vm_offset_t)Xdiv);
	KT_CHECK_EQ(gate_target(13), (vm_offset_t)Xprot);
	KT_CHECK_EQ(gate_target(14), (vm_offset_t)Xpage);
	KT_CHECK_EQ(gate_target(15), (vm_offset_t)Xrsvd);
	KT_CHECK_EQ(gate_target(0x80), (vm_offset_t)Xint0x80_syscall);
	KT_CHECK_EQ(idt[0x80].gd_dpl, SEL_UPL);
}

KTEST(trap_copyin_copyout)
{
	char buf[64];
	map_test_pages();

	// A range ending exactly at the user limit works; one byte further
	// fails without touching memory.
	memset(test_pages[2] + PAGE_SIZE - 16, 'x', 16);
	memset(buf, 0, sizeof(buf));
	KT_CHECK_EQ(copyin((void *)(ULIMIT - 16), buf, 16), 0);
	KT_CHECK_EQ(buf[0], 'x');
	KT_CHECK_EQ(buf[15], 'x');
	memset(buf, 0, sizeof(buf));
	KT_CHECK_EQ(copyin((void *)(ULIMIT - 16), buf, 17), EFAULT);
	KT_CHECK_EQ(buf[0], 0);
	KT_CHECK(onfault_clear());
	// Ranges that wrap around 4 GB or lie in the kernel: refused before
	// a byte is read.
	memset(buf, 0x55, sizeof(buf));
	KT_CHECK_EQ(copyin((void *)0xfffffff0u, buf, 0x20), EFAULT);
	KT_CHECK_EQ(copyin((void *)KERNBASE, buf, 4), EFAULT);
	KT_CHECK_EQ((u_char)buf[0], 0x55);
	KT_CHECK_EQ(copyout(buf, (void *)(ULIMIT - 3), 4), EFAULT);

	// Faults inside the copy: the page fault resumes at the recovery
	// label, the bytes already copied stay copied.
	for (int i = 0; i < 32; i++)
		test_pages[1][PAGE_SIZE - 32 + i] = (char)i;
	memset(buf, 0x55, sizeof(buf));
	KT_CHECK_EQ(copyin((void *)(UPAGE_HOLE - 32), buf, 48), EFAULT);
	KT_CHECK(onfault_clear());
	KT_CHECK_EQ(buf[0], 0);
	KT_CHECK_EQ(buf[31], 31);
	KT_CHECK_EQ((u_char)buf[32], 0x55);
	KT_CHECK_EQ(copyin((void *)UPAGE_HOLE, buf, 1), EFAULT);
	KT_CHECK_EQ(copyout(buf, (void *)(UPAGE_HOLE + 100), 8), EFAULT);
	KT_CHECK(onfault_clear());

	// Round trip, with lengths that are not multiples of 4.
	const char msg[] = "routing engine";
	KT_CHECK_EQ(copyout(msg, (void *)(UPAGE_A + 1), sizeof(msg)), 0);
	KT_CHECK(onfault_clear());
	memset(buf, 0, sizeof(buf));
	KT_CHECK_EQ(copyin((void *)(UPAGE_A + 1), buf, sizeof(msg)), 0);
	KT_CHECK(onfault_clear());
	KT_CHECK_STREQ(buf, msg);
	// A copy out ending exactly at the user limit works; one byte
	// further, or wrapping around 4 GB, fails without writing.
	memset(test_pages[2] + PAGE_SIZE - 8, 0, 8);
	KT_CHECK_EQ(copyout("wxyz", (void *)(ULIMIT - 4), 4), 0);
	KT_CHECK_EQ(memcmp(test_pages[2] + PAGE_SIZE - 4, "wxyz", 4), 0);
	KT_CHECK_EQ(copyout("abcdefgh", (void *)(ULIMIT - 7), 8), EFAULT);
	KT_CHECK_EQ(test_pages[2][PAGE_SIZE - 7], 0);
	KT_CHECK_EQ(copyout(msg, (void *)0xfffffff0u, 0x20), EFAULT);
	KT_CHECK(onfault_clear());
	// Nothing to copy: success at once, before any range check.
	KT_CHECK_EQ(copyout(msg, (void *)ULIMIT, 0), 0);
	KT_CHECK_EQ(copyout(msg, (void *)KERNBASE, 0), 0);
	KT_CHECK_EQ(copyout(msg, (void *)0xffffffffu, 0), 0);

	// CR0.WP: a kernel write to a read-only user page faults too.
	KT_CHECK(rcr0() & CR0_WP);
	KT_CHECK_EQ(copyout(msg, (void *)UPAGE_RO, 4), EFAULT);
	KT_CHECK_EQ(copyin((void *)UPAGE_RO, buf, 4), 0);
	KT_CHECK(onfault_clear());
}

KTEST(trap_fetch_store)
{
	map_test_pages();
	*(uint32_t *)(test_pages[2] + PAGE_SIZE - 4) = 0xa1b2c3d4;
	KT_CHECK_EQ((uint32_t)fuword((void *)(ULIMIT - 4)), 0xa1b2c3d4u);
	KT_CHECK_EQ(fuword((void *)(ULIMIT - 3)), -1); // 0xbfbffffd
	KT_CHECK_EQ(fuword32((void *)(ULIMIT - 4)), (int32_t)0xa1b2c3d4);
	KT_CHECK_EQ(fuword16((void *)(ULIMIT - 2)), 0xa1b2);
	KT_CHECK_EQ(fuword16((void *)(ULIMIT - 1)), -1);
	KT_CHECK_EQ(fubyte((void *)(ULIMIT - 1)), 0xa1); // the last user byte
	KT_CHECK_EQ(fubyte((void *)ULIMIT), -1);
	KT_CHECK_EQ(fubyte((void *)UPAGE_HOLE), -1);   // a page fault
	KT_CHECK_EQ(fuword((void *)(UPAGE_HOLE + 8)), -1);
	KT_CHECK(onfault_clear());

	KT_CHECK_EQ(suword((void *)UPAGE_A, 0x01020304), 0);
	KT_CHECK_EQ(*(uint32_t *)test_pages[1], 0x01020304u);
	KT_CHECK_EQ(suword16((void *)(UPAGE_A + 4), 0xbeef), 0);
	KT_CHECK_EQ(*(uint16_t *)(test_pages[1] + 4), 0xbeef);
	KT_CHECK_EQ(subyte((void *)(ULIMIT - 1), 0x7e), 0);
	KT_CHECK_EQ((u_char)test_pages[2][PAGE_SIZE - 1], 0x7e);
	KT_CHECK_EQ(subyte((void *)ULIMIT, 1), -1);
	KT_CHECK_EQ(suword((void *)(ULIMIT - 3), 1), -1);
	KT_CHECK_EQ(suword32((void *)UPAGE_HOLE, 1), -1);
	KT_CHECK_EQ(suword((void *)UPAGE_RO, 1), -1); // read-only
	KT_CHECK_EQ(fuswintr((void *)UPAGE_A), -1);
	KT_CHECK_EQ(suswintr((void *)UPAGE_A, 1), -1);

	// Compare-and-swap: the word found is returned.
	*(uint32_t *)(test_pages[1] + 8) = 5;
	KT_CHECK_EQ(casuptr((intptr_t *)(UPAGE_A + 8), 5, 9), 5);
	KT_CHECK_EQ(*(uint32_t *)(test_pages[1] + 8), 9u);
	KT_CHECK_EQ(casuptr((intptr_t *)(UPAGE_A + 8), 5, 11), 9);
	KT_CHECK_EQ(*(uint32_t *)(test_pages[1] + 8), 9u);
	KT_CHECK_EQ(casuptr((intptr_t *)UPAGE_HOLE, 0, 1), -1);
	KT_CHECK(onfault_clear());

	// Each routine disarms its fault exit on success as well: a later
	// kernel fault must not resume inside it.
	const struct {
		const char *what;
		long got, want;
	} rows[] = {
	    {"fuword", (fuword((void *)UPAGE_A), onfault_clear()), 1},
	    {"fuword16", (fuword16((void *)UPAGE_A), onfault_clear()), 1},
	    {"fubyte", (fubyte((void *)UPAGE_A), onfault_clear()), 1},
	    {"suword", (suword((void *)UPAGE_A, 1), onfault_clear()), 1},
	    {"suword16", (suword16((void *)UPAGE_A, 1), onfault_clear()), 1},
	    {"subyte", (subyte((void *)UPAGE_A, 1), onfault_clear()), 1},
	    {"casuptr", (casuptr((intptr_t *)UPAGE_A, 0, 0), onfault_clear()), 1},
	};
	for (const auto &r : rows)
		if (r.got != r.want)
			ktest_fail(kt__, __FILE__, __LINE__, "%s leaves its fault exit armed",
				   r.what);
}

KTEST(trap_copyinstr)
{
	char buf[128];
	size_t done = 0;
	map_test_pages();

	strcpy(test_pages[1], "abc");
	KT_CHECK_EQ(copyinstr((void *)UPAGE_A, buf, sizeof(buf), &done), 0);
	KT_CHECK_EQ(done, 4);
	KT_CHECK_STREQ(buf, "abc");
	KT_CHECK_EQ(copyinstr((void *)UPAGE_A, buf, 3, &done), ENAMETOOLONG);
	KT_CHECK_EQ(done, 3);
	KT_CHECK_EQ(copyinstr((void *)UPAGE_A, buf, 4, nullptr), 0);

	// 10 bytes below the limit, no NUL in them: EFAULT with 10 copied.
	memset(test_pages[2] + PAGE_SIZE - 10, 'z', 10);
	KT_CHECK_EQ(copyinstr((void *)(ULIMIT - 10), buf, 100, &done), EFAULT);
	KT_CHECK_EQ(done, 10);
	KT_CHECK_EQ(buf[9], 'z');
	KT_CHECK_EQ(copyinstr((void *)ULIMIT, buf, 100, &done), EFAULT);
	KT_CHECK_EQ(done, 0);

	// A string running into the unmapped page: a fault, the bytes
	// before it copied.
	memset(test_pages[1] + PAGE_SIZE - 5, 'q', 5);
	KT_CHECK_EQ(copyinstr((void *)(UPAGE_HOLE - 5), buf, 100, &done), EFAULT);
	KT_CHECK_EQ(done, 5);
	KT_CHECK(onfault_clear());

	KT_CHECK_EQ(copystr("kernel", buf, sizeof(buf), &done), 0);
	KT_CHECK_EQ(done, 7);
	KT_CHECK_EQ(copystr("kernel", buf, 6, &done), ENAMETOOLONG);
	KT_CHECK_EQ(done, 6);
}

// A general-protection fault in the kernel with a recovery address set
// resumes there: load a selector past the GDT's end into %es.
static int gp_with_recovery(void)
{
	int recovered;
	struct pcb *pcb = PCPU_GET(curpcb);
	__asm__ __volatile__(
	    "movl $1f, %c[onf](%[pcb])\n\t"
	    "movl $0, %[r]\n\t"
	    "movl $0xfff8, %%eax\n\t"
	    "movl %%eax, %%es\n\t" // faults
	    "jmp 2f\n"
	    "1:\tmovl $1, %[r]\n"
	    "2:\tmovl $0, %c[onf](%[pcb])\n\t"
	    "movl %%ds, %%eax\n\t"
	    "movl %%eax, %%es\n\t"
	    : [r] "=&m"(recovered)
	    : [pcb] "r"(pcb), [onf] "i"(__builtin_offsetof(struct pcb, pcb_onfault))
	    : "eax", "memory");
	return recovered;
}

KTEST(trap_gp_recovery)
{
	KT_CHECK_EQ(gp_with_recovery(), 1);
	KT_CHECK(onfault_clear());
}

// An NMI in the kernel that the decoder finds nothing in is not fatal:
// the kernel goes on.
KTEST(trap_nmi_kernel)
{
	u_int traps = PCPU_GET(cnt).v_trap;
	int saved = kdb_on_nmi;
	kdb_on_nmi = 0; // a debugger built in later must not stop the run
	__asm__ __volatile__("int $2" : : : "memory");
	kdb_on_nmi = saved;
	KT_CHECK_EQ(PCPU_GET(cnt).v_trap, traps + 1);
}

// A value kept in %ebx across setjmp comes back after longjmp, though
// %ebx was changed in between.
static u_int setjmp_keeps_ebx(struct _jmp_buf *jb)
{
	u_int after;
	__asm__ __volatile__(
	    "movl $0x1234abcd, %%ebx\n\t"
	    "pushl %[jb]\n\t"
	    "call setjmp\n\t"
	    "addl $4, %%esp\n\t"
	    "testl %%eax, %%eax\n\t"
	    "jnz 1f\n\t"
	    "xorl %%ebx, %%ebx\n\t"
	    "pushl $1\n\t"
	    "pushl %[jb]\n\t"
	    "call longjmp\n"
	    "1:\tmovl %%ebx, %[after]\n\t"
	    : [after] "=m"(after)
	    : [jb] "S"(jb)
	    : "eax", "ebx", "ecx", "edx", "memory", "cc");
	return after;
}

// The support routines that touch no user memory.
KTEST(trap_support_misc)
{
	static char page[PAGE_SIZE] __aligned(PAGE_SIZE);
	memset(page, 0, sizeof(page));
	i686_pagezero(page);
	page[100] = 1;
	page[PAGE_SIZE - 1] = 2;
	i686_pagezero(page);
	bool zero = true;
	for (char c : page)
		zero = zero && c == 0;
	KT_CHECK(zero);

	static struct _jmp_buf jb;
	static volatile int passes;
	passes = 0;
	if (setjmp(&jb) == 0) {
		passes = passes + 1;
		longjmp(&jb, 1);
	}
	passes = passes + 1;
	KT_CHECK_EQ(passes, 2);
	KT_CHECK_EQ(setjmp_keeps_ebx(&jb), 0x1234abcdu);

	// Debug registers loaded with addresses, conditions and hit bits,
	// but no breakpoint enabled, all come back cleared.
	u_int dr[8];
	__asm__ __volatile__("movl %0, %%dr0; movl %1, %%dr1; movl %2, %%dr2; movl %3, %%dr3"
			     : : "r"(0x1000u), "r"(0x2000u), "r"(0x3000u), "r"(0x4000u));
	__asm__ __volatile__("movl %0, %%dr6; movl %1, %%dr7" : : "r"(0xfu), "r"(0xffff0300u));
	reset_dbregs();
	__asm__ __volatile__("movl %%dr0, %0; movl %%dr1, %1; movl %%dr2, %2; movl %%dr3, %3"
			     : "=r"(dr[0]), "=r"(dr[1]), "=r"(dr[2]), "=r"(dr[3]));
	__asm__ __volatile__("movl %%dr6, %0; movl %%dr7, %1" : "=r"(dr[6]), "=r"(dr[7]));
	KT_CHECK(dr[0] == 0 && dr[1] == 0 && dr[2] == 0 && dr[3] == 0);
	KT_CHECK_EQ(dr[6] & 0xf, 0);          // no hit bits
	KT_CHECK_EQ(dr[7] & 0xffff03ffu, 0); // nothing enabled, no conditions

	KT_CHECK(get_current_fp() != 0);
}

// The out-of-line forms of support.S, under names of their own here:
// atomic.h has inline forms of some of these names.
extern "C" {
void ool_set_char(volatile u_char *p, u_char v) __asm__("atomic_set_char");
void ool_clear_short(volatile u_short *p, u_short v) __asm__("atomic_clear_short");
void ool_add_long(volatile u_long *p, u_long v) __asm__("atomic_add_long");
void ool_subtract_int(volatile u_int *p, u_int v) __asm__("atomic_subtract_int");
u_short ool_load_acq_short(volatile u_short *p) __asm__("atomic_load_acq_short");
void ool_store_rel_int(volatile u_int *p, u_int v) __asm__("atomic_store_rel_int");
int ool_cmpset_int(volatile u_int *dst, u_int expect, u_int src)
    __asm__("atomic_cmpset_int");
u_int ool_fetchadd_int(volatile u_int *p, u_int v) __asm__("atomic_fetchadd_int");
}
KTEST(trap_atomics)
{
	volatile u_char c = 0x10;
	volatile u_short s = 0xffff;
	volatile u_long l = 40;
	volatile u_int i = 10;
	ool_set_char(&c, 0x01);
	KT_CHECK_EQ(c, 0x11);
	ool_clear_short(&s, 0x00f0);
	KT_CHECK_EQ(s, 0xff0f);
	ool_add_long(&l, 2);
	KT_CHECK_EQ(l, 42);
	ool_subtract_int(&i, 3);
	KT_CHECK_EQ(i, 7);
	KT_CHECK_EQ(ool_cmpset_int(&i, 7, 12), 1);
	KT_CHECK_EQ(ool_cmpset_int(&i, 7, 13), 0);
	KT_CHECK_EQ(i, 12);
	KT_CHECK_EQ(ool_fetchadd_int(&i, 3), 12);
	KT_CHECK_EQ(i, 15);
	KT_CHECK_EQ(ool_load_acq_short(&s), 0xff0f);
	ool_store_rel_int(&i, 7);
	KT_CHECK_EQ(i, 7);
}

// Every out-of-line operation of each width on a word between two
// guards: the result, and nothing written beside it.
extern "C" {
void oolt_set_char(volatile u_char *p, u_char v) __asm__("atomic_set_char");
void oolt_clear_char(volatile u_char *p, u_char v) __asm__("atomic_clear_char");
void oolt_add_char(volatile u_char *p, u_char v) __asm__("atomic_add_char");
void oolt_subtract_char(volatile u_char *p, u_char v) __asm__("atomic_subtract_char");
u_char oolt_load_acq_char(volatile u_char *p) __asm__("atomic_load_acq_char");
void oolt_store_rel_char(volatile u_char *p, u_char v) __asm__("atomic_store_rel_char");
void oolt_set_short(volatile u_short *p, u_short v) __asm__("atomic_set_short");
void oolt_clear_short(volatile u_short *p, u_short v) __asm__("atomic_clear_short");
void oolt_add_short(volatile u_short *p, u_short v) __asm__("atomic_add_short");
void oolt_subtract_short(volatile u_short *p, u_short v) __asm__("atomic_subtract_short");
u_short oolt_load_acq_short(volatile u_short *p) __asm__("atomic_load_acq_short");
void oolt_store_rel_short(volatile u_short *p, u_short v) __asm__("atomic_store_rel_short");
void oolt_set_int(volatile u_int *p, u_int v) __asm__("atomic_set_int");
void oolt_clear_int(volatile u_int *p, u_int v) __asm__("atomic_clear_int");
void oolt_add_int(volatile u_int *p, u_int v) __asm__("atomic_add_int");
void oolt_subtract_int(volatile u_int *p, u_int v) __asm__("atomic_subtract_int");
u_int oolt_load_acq_int(volatile u_int *p) __asm__("atomic_load_acq_int");
void oolt_store_rel_int(volatile u_int *p, u_int v) __asm__("atomic_store_rel_int");
void oolt_set_long(volatile u_long *p, u_long v) __asm__("atomic_set_long");
void oolt_clear_long(volatile u_long *p, u_long v) __asm__("atomic_clear_long");
void oolt_add_long(volatile u_long *p, u_long v) __asm__("atomic_add_long");
void oolt_subtract_long(volatile u_long *p, u_long v) __asm__("atomic_subtract_long");
u_long oolt_load_acq_long(volatile u_long *p) __asm__("atomic_load_acq_long");
void oolt_store_rel_long(volatile u_long *p, u_long v) __asm__("atomic_store_rel_long");
}
template <typename T> struct ool_row {
	const char *name;
	void (*op)(volatile T *, T);
	T start, arg, want;
};
template <typename T>
static void check_ool(struct ktest_case *kt__, const ool_row<T> *rows, int n,
		      T (*load)(volatile T *), void (*store)(volatile T *, T))
{
	for (int i = 0; i < n; i++) {
		volatile struct {
			T before, v, after;
		} w = {(T)0x5a5a5a5a, rows[i].start, (T)0xa5a5a5a5};
		rows[i].op(&w.v, rows[i].arg);
		if (w.v != rows[i].want || w.before != (T)0x5a5a5a5a || w.after != (T)0xa5a5a5a5)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: 0x%x, want 0x%x", rows[i].name,
				   (u_int)w.v, (u_int)rows[i].want);
	}
	volatile struct {
		T before, v, after;
	} w = {(T)0x5a5a5a5a, (T)0x81, (T)0xa5a5a5a5};
	KT_CHECK_EQ((u_int)load(&w.v), 0x81u);
	store(&w.v, (T)0x7e);
	KT_CHECK_EQ((u_int)w.v, 0x7eu);
	KT_CHECK(w.before == (T)0x5a5a5a5a && w.after == (T)0xa5a5a5a5);
}
#define OOL_ROWS(T, w)                                                                 \
	static const ool_row<T> rows_##w[] = {                                         \
	    {"atomic_set_" #w, oolt_set_##w, (T)0x10, (T)0x03, (T)0x13},               \
	    {"atomic_clear_" #w, oolt_clear_##w, (T)0x37, (T)0x05, (T)0x32},           \
	    {"atomic_add_" #w, oolt_add_##w, (T)-2, (T)5, (T)3},                       \
	    {"atomic_subtract_" #w, oolt_subtract_##w, (T)3, (T)5, (T)-2},             \
	};                                                                             \
	check_ool<T>(kt__, rows_##w, 4, oolt_load_acq_##w, oolt_store_rel_##w)

KTEST(trap_atomics_every_width)
{
	OOL_ROWS(u_char, char);
	OOL_ROWS(u_short, short);
	OOL_ROWS(u_int, int);
	OOL_ROWS(u_long, long);
}

// Spin sections keep interrupts off from the outermost entry to the
// matching exit and restore only the interrupt flag.
KTEST(trap_spinlock_sections)
{
	struct thread *td = curthread;
	u_int ef = intr_disable();
	int crit = td->td_critnest;

	enable_intr();
	spinlock_enter();
	KT_CHECK_EQ(read_eflags() & PSL_I, 0);
	spinlock_enter();
	KT_CHECK_EQ(td->td_md.md_spinlock_count, 2);
	KT_CHECK_EQ(td->td_critnest, crit + 2);
	spinlock_exit();
	KT_CHECK_EQ(read_eflags() & PSL_I, 0); // still inside
	spinlock_exit();
	KT_CHECK(read_eflags() & PSL_I);
	KT_CHECK_EQ(td->td_md.md_spinlock_count, 0);
	KT_CHECK_EQ(td->td_critnest, crit);

	disable_intr();
	spinlock_enter();
	spinlock_exit();
	KT_CHECK_EQ(read_eflags() & PSL_I, 0); // was off, stays off
	intr_restore(ef);
}

// A preemption wanted inside a critical section is performed when the
// outermost section ends (with preemption on), and not before.
KTEST(trap_critical_sections)
{
	struct thread *td = curthread;
	int preempt = kern_sched_preemption;

	kern_sched_preemption = 1;
	critical_enter();
	critical_enter();
	td->td_owepreempt = 1;
	critical_exit();
	KT_CHECK_EQ(td->td_owepreempt, 1); // not yet: still nested
	critical_exit();
	KT_CHECK_EQ(td->td_owepreempt, 0);  // the switch cleared it
	KT_CHECK_EQ(td->td_critnest, 0);
	KT_CHECK_EQ(td->td_md.md_spinlock_count, 0);
	KT_CHECK(TD_IS_RUNNING(td));
	kern_sched_preemption = preempt;
}

// System calls through a table of the test's own.
static int sc_calls[8];
static int sc_args[8];
static int sc_restarts;

static int sc_sum(struct thread *td, void *a)
{
	int *args = (int *)a;
	sc_calls[1]++;
	memcpy(sc_args, args, 3 * sizeof(int));
	td->td_retval[0] = args[0] + args[1] + args[2];
	td->td_retval[1] = 0x5a5a;
	return 0;
}
static int sc_eight(struct thread *td, void *a)
{
	sc_calls[2]++;
	memcpy(sc_args, a, sizeof(sc_args));
	td->td_retval[0] = sc_args[7];
	return 0;
}
static int sc_oversized(struct thread *, void *)
{
	sc_calls[3]++;
	return 0;
}
static int sc_restart(struct thread *td, void *)
{
	sc_calls[4]++;
	if (sc_restarts-- > 0)
		return ERESTART;
	td->td_retval[0] = 44;
	return 0;
}
static u_int sc_giant_recurse;
static int sc_giant(struct thread *td, void *)
{
	sc_calls[5]++;
	td->td_retval[0] = mtx_owned(&Giant);
	sc_giant_recurse = Giant.mtx_recurse;
	return 0;
}
static int sc_entry0(struct thread *, void *)
{
	sc_calls[0]++;
	return ENOSYS;
}
static int sc_error(struct thread *, void *)
{
	sc_calls[6]++;
	return EPERM;
}

static struct sysent sc_table[] = {
    {SYF_MPSAFE | 0, sc_entry0, 0, 0, 0, 0},
    {SYF_MPSAFE | 3, sc_sum, 0, 0, 0, 0},
    {SYF_MPSAFE | 8, sc_eight, 0, 0, 0, 0},
    {SYF_MPSAFE | 9, sc_oversized, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_restart, 0, 0, 0, 0},
    {0, sc_giant, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_error, 0, 0, 0, 0},
};
static struct sysentvec sc_sv;

// The user stack for the calls: the return address, then the arguments,
// in the last user page.
#define USTACK (ULIMIT - 64)

static void sc_setup(struct proc *p, const int *words, int n)
{
	map_test_pages();
	sc_sv = {};
	sc_sv.sv_size = nitems(sc_table);
	sc_sv.sv_table = sc_table;
	p->p_sysent = &sc_sv;
	memset(sc_calls, 0, sizeof(sc_calls));
	int *stack = (int *)(test_pages[2] + PAGE_SIZE - 64);
	memset(stack, 0, 64);
	for (int i = 0; i < n; i++)
		stack[1 + i] = words[i];
}

static struct trapframe sc_frame(u_int code)
{
	struct trapframe f = {};
	f.tf_eax = (int)code;
	f.tf_edx = 0x77;
	f.tf_err = SYSCALL_LEN_INT80;
	f.tf_eip = 0x1000;
	f.tf_cs = GSEL(GUCODE_SEL, SEL_UPL);
	f.tf_eflags = PSL_USER;
	f.tf_esp = USTACK;
	f.tf_ss = GSEL(GUDATA_SEL, SEL_UPL);
	return f;
}

KTEST(trap_syscall_frames)
{
	struct proc *p = curthread->td_proc;
	KT_REQUIRE(p != nullptr);
	struct sysentvec *saved = p->p_sysent;
	struct trapframe *saved_frame = curthread->td_frame;
	static const int words[] = {0, 10, 20, 30, 40, 50, 60, 70, 80};

	struct {
		u_int code;
		int handler; // -1: none
		int eax;
		bool carry;
	} rows[] = {
	    {1, 1, 0 + 10 + 20, false},
	    {2, 2, 70, false},
	    {0, 0, ENOSYS, true},          // indirect: the number 0 is read
	    {7, 0, ENOSYS, true},          // the table's size
	    {489, 0, ENOSYS, true},
	    {0xffffffffu, 0, ENOSYS, true}, // negative: unsigned bound
	    {3, -1, ENOSYS, true},         // nine words: refused
	    {6, 6, EPERM, true},
	};
	for (auto &r : rows) {
		sc_setup(p, words, nitems(words));
		struct trapframe f = sc_frame(r.code);
		syscall(&f);
		for (int h = 0; h < 7; h++)
			KT_CHECK_EQ(sc_calls[h], h == r.handler ? 1 : 0);
		KT_CHECK_EQ(f.tf_eax, r.eax);
		KT_CHECK_EQ((f.tf_eflags & PSL_C) != 0, r.carry);
		KT_CHECK_EQ(f.tf_eip, 0x1000);
		KT_CHECK(curthread->td_frame == &f);
	}
	// The copied arguments and the second result word.
	sc_setup(p, words, nitems(words));
	struct trapframe f = sc_frame(1);
	syscall(&f);
	KT_CHECK_EQ(sc_args[0], 0);
	KT_CHECK_EQ(sc_args[2], 20);
	KT_CHECK_EQ(f.tf_edx, 0x5a5a);

	// Indirect call 0 with number 1: the arguments move on by a word.
	static const int indirect[] = {1, 5, 6, 7};
	sc_setup(p, indirect, nitems(indirect));
	f = sc_frame(SYS_syscall);
	syscall(&f);
	KT_CHECK_EQ(f.tf_eax, 18);

	// Arguments in the unmapped page: EFAULT with the carry set.
	sc_setup(p, words, 0);
	f = sc_frame(1);
	f.tf_esp = UPAGE_HOLE + 16;
	syscall(&f);
	KT_CHECK_EQ(sc_calls[1], 0);
	KT_CHECK_EQ(f.tf_eax, EFAULT);
	KT_CHECK(f.tf_eflags & PSL_C);

	// ERESTART backs up over the instruction.
	sc_setup(p, words, 0);
	sc_restarts = 1;
	f = sc_frame(4);
	f.tf_err = SYSCALL_LEN_LCALL;
	syscall(&f);
	KT_CHECK_EQ(f.tf_eip, 0x1000 - 7);

	// Giant is held across calls that are not MP-safe (the boot thread
	// may hold it already: then once more) and released after.
	bool owned = mtx_owned(&Giant);
	u_int recurse = Giant.mtx_recurse;
	sc_setup(p, words, 0);
	f = sc_frame(5);
	syscall(&f);
	KT_CHECK_EQ(f.tf_eax, 1);
	KT_CHECK_EQ(sc_giant_recurse, owned ? recurse + 1 : 0);
	KT_CHECK_EQ(mtx_owned(&Giant), owned);
	KT_CHECK_EQ(Giant.mtx_recurse, recurse);

	// The native table: every unused slot answers ENOSYS.
	sc_sv.sv_size = SYS_MAXSYSCALL;
	sc_sv.sv_table = sysent;
	static const u_int native[] = {11, 223, 488};
	for (u_int code : native) {
		f = sc_frame(code);
		syscall(&f);
		KT_CHECK_EQ(f.tf_eax, ENOSYS);
		KT_CHECK(f.tf_eflags & PSL_C);
	}
	p->p_sysent = saved;
	curthread->td_frame = saved_frame; // not left at a dead stack frame
}

// Both system-call stubs, end to end from kernel mode: no privilege
// change, so the caller pushes the words the processor would have pushed
// from user mode (%ss and %esp, and for the call gate the parameter
// word); doreti returns to the kernel with the carry flag as syscall left
// it. An ERESTART through vector 0x80 runs the instruction again.
static int int80(u_int code, u_int *edx, int *carry)
{
	int eax, cf;
	u_int dx;
	__asm__ __volatile__(
	    "pushl $0x28\n\t"
	    "pushl %[usp]\n\t"
	    "int $0x80\n\t"
	    "setc %b[cf]\n\t"
	    "addl $8, %%esp\n\t"
	    : "=a"(eax), "=d"(dx), [cf] "=&q"(cf)
	    : "a"(code), "d"(0x77), [usp] "i"(USTACK)
	    : "ecx", "memory", "cc");
	*edx = dx;
	*carry = cf & 1;
	return eax;
}

static int lcall7(u_int code, int *carry)
{
	int eax, cf;
	__asm__ __volatile__(
	    "pushl $0x28\n\t"
	    "pushl %[usp]\n\t"
	    "pushl $0\n\t" // the parameter word: EFLAGS goes here
	    "lcall $7, $0\n\t"
	    "setc %b[cf]\n\t"
	    "addl $8, %%esp\n\t"
	    : "=a"(eax), [cf] "=&q"(cf)
	    : "a"(code), [usp] "i"(USTACK)
	    : "ecx", "edx", "memory", "cc");
	*carry = cf & 1;
	return eax;
}

KTEST(trap_syscall_stubs)
{
	struct proc *p = curthread->td_proc;
	KT_REQUIRE(p != nullptr);
	struct sysentvec *saved = p->p_sysent;
	struct trapframe *saved_frame = curthread->td_frame;
	static const int words[] = {1, 2, 3};
	u_int edx;
	int carry;

	sc_setup(p, words, nitems(words));
	KT_CHECK_EQ(int80(1, &edx, &carry), 6);
	KT_CHECK_EQ(carry, 0);
	KT_CHECK_EQ(edx, 0x5a5a);
	KT_CHECK_EQ(sc_args[1], 2);
	KT_CHECK_EQ(int80(6, &edx, &carry), EPERM);
	KT_CHECK_EQ(carry, 1);
	KT_CHECK_EQ(int80(3, &edx, &carry), ENOSYS); // oversized: refused
	KT_CHECK_EQ(carry, 1);
	KT_CHECK_EQ(sc_calls[3], 0);
	KT_CHECK_EQ(int80(0xfffffff0u, &edx, &carry), ENOSYS);
	KT_CHECK_EQ(sc_calls[0], 1);

	sc_restarts = 2;
	sc_calls[4] = 0;
	KT_CHECK_EQ(int80(4, &edx, &carry), 44);
	KT_CHECK_EQ(sc_calls[4], 3); // two restarts, then the answer

	KT_CHECK_EQ(lcall7(1, &carry), 6);
	KT_CHECK_EQ(carry, 0);
	KT_CHECK_EQ(lcall7(6, &carry), EPERM);
	KT_CHECK_EQ(carry, 1);
	// (No ERESTART through the call gate from the kernel: the return to
	// the same privilege level drops the parameter word, so the stack
	// the call would run again on is not the one it first had.
	// trap_syscall_frames checks the 7-byte back-up.)
	p->p_sysent = saved;
	curthread->td_frame = saved_frame; // not left at a dead stack frame
}

// User-mode excursions run in a kernel process of their own. doreti
// enters ring 3 on that thread's frame at the top of its kernel stack,
// and every entry from ring 3 lands there again: the ring-0 stack of the
// task state is the one cpu_switch installs for the thread, so the
// excursion may be switched away from and back at any point (the tests
// sleep inside system calls to make sure it is). The last kernel entry of
// an excursion hands its results over and ends the process; the test
// sleeps until then.
static struct mtx um_mtx;
static volatile int um_finished;
static struct proc *um_proc;     // the excursion's process
static struct trapframe um_entry; // what it enters ring 3 with
static u_int um_traps_start;

// The thread's own frame slot, just below its pcb and the vm86 room.
static bool um_on_own_frame(struct thread *td)
{
	return (char *)(td->td_frame + 1) + 16 == (char *)td->td_pcb;
}

// With interrupts off from here to user mode, takes a reschedule already
// asked for (a thread woken by an interrupt, or the request a switch
// hands on to the thread it switches to) in the kernel, so that doreti
// runs no ast() for it: the excursion's trap count is then its own.
// False when requests kept coming.
static bool um_settle(struct thread *td)
{
	disable_intr();
	for (int i = 0; i < 1000; i++) {
		if ((td->td_flags & TDF_NEEDRESCHED) == 0)
			return true;
		mtx_lock_spin(&sched_lock);
		mi_switch(SW_INVOL, nullptr);
		mtx_unlock_spin(&sched_lock);
	}
	return false;
}

static bool um_settled_at_start;

static void __dead2 um_enter(void *)
{
	struct trapframe *tf = curthread->td_frame;
	*tf = um_entry;
	um_settled_at_start = um_settle(curthread);
	um_traps_start = PCPU_GET(cnt).v_trap;
	__asm__ __volatile__("movl %0, %%esp\n\tjmp doreti"
			     : : "r"(tf) : "memory");
	__builtin_unreachable();
}

// The excursion is over: wake the test and end the process. The user
// code ran with interrupts off, so its last entry may still have them
// off; no spin lock is held.
static void __dead2 um_finish(void)
{
	enable_intr();
	mtx_lock(&um_mtx);
	um_finished = 1;
	wakeup((void *)&um_finished);
	mtx_unlock(&um_mtx);
	kthread_exit(0);
}

// A user frame for code at eip with the stack at esp; interrupts stay
// off in ring 3, so nothing but the code's own calls enters the kernel.
static struct trapframe um_frame(u_int eip, u_int esp)
{
	struct trapframe f = {};
	f.tf_fs = f.tf_es = f.tf_ds = GSEL(GUDATA_SEL, SEL_UPL);
	f.tf_eip = (int)eip;
	f.tf_cs = GSEL(GUCODE_SEL, SEL_UPL);
	f.tf_eflags = PSL_KERNEL;
	f.tf_esp = (int)esp;
	f.tf_ss = GSEL(GUDATA_SEL, SEL_UPL);
	return f;
}

// Runs one excursion from frame f with system calls through sv; false
// when it could not be started or did not finish in ten seconds.
static bool um_run(struct sysentvec *sv, const struct trapframe &f)
{
	int cold_was = cold;
	cold = 0; // the test sleeps, and so do the excursion's calls
	if (!mtx_initialized(&um_mtx))
		mtx_init(&um_mtx, "ktuser", nullptr, MTX_DEF);
	um_entry = f;
	um_finished = 0;
	struct proc *p = nullptr;
	if (kthread_create(um_enter, nullptr, &p, RFSTOPPED, 0, "ktuser") != 0) {
		cold = cold_was;
		return false;
	}
	p->p_sysent = sv;
	um_proc = p;
	mtx_lock(&um_mtx);
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	int deadline = ticks + 10 * hz;
	while (!um_finished && ticks - deadline < 0)
		msleep((void *)&um_finished, &um_mtx, 0, "ktuser", hz);
	bool finished = um_finished;
	mtx_unlock(&um_mtx);
	if (finished)
		um_proc = nullptr;
	cold = cold_was;
	return finished;
}

// A switch away and back inside a system call; EWOULDBLOCK shows the
// thread really slept.
static int um_sleep_tick(void)
{
	static int chan;
	return tsleep(&chan, 0, "ktusw", 1);
}

// A round trip through user mode: the user code makes a system call
// through vector 0x80 (whose handler posts an AST: doreti runs ast() on
// the way back), one through the LDT call gate with three arguments on
// the user stack (whose handler sleeps a tick), and a last one that ends
// the excursion.
__asm__(".text\n"
	"ktest_ucode:\n"
	"	movl $1, %eax\n"       // post an AST
	"	int $0x80\n"
	"	pushl $5\n"
	"	pushl $4\n"
	"	pushl $3\n"
	"	pushl $0\n"            // the return-address slot
	"	movl $2, %eax\n"       // the sum, through the call gate
	"	lcall $7, $0\n"
	"	addl $16, %esp\n"
	"	movl %eax, %ebx\n"
	"	setc %cl\n"
	"	movl $3, %eax\n"       // the end
	"	int $0x80\n"
	"1:	jmp 1b\n"
	"ktest_ucode_end:\n");
extern "C" char ktest_ucode[], ktest_ucode_end[];

static struct trapframe um_last;
static u_int um_traps_at_post, um_traps_at_sum, um_traps_at_done;
static u_int um_traps_after_sleep;
static bool um_settled_after_sleep;
static int um_sleep_error;
static int um_flags_at_sum, um_flags_at_done;
static bool um_own_frame_at_sum, um_own_frame_at_done;

static int um_ast_posted(struct thread *td, void *)
{
	td->td_flags |= TDF_ASTPENDING;
	um_traps_at_post = PCPU_GET(cnt).v_trap;
	return 0;
}
static int um_sum(struct thread *td, void *a)
{
	int *args = (int *)a;
	um_traps_at_sum = PCPU_GET(cnt).v_trap;
	um_flags_at_sum = td->td_flags;
	um_own_frame_at_sum = um_on_own_frame(td);
	um_sleep_error = um_sleep_tick();
	// While it slept, other threads ran on this processor and their
	// traps went to its count (and the thread may have woken on another
	// one, or with a reschedule handed on): count from here on.
	um_settled_after_sleep = um_settle(td);
	um_traps_after_sleep = PCPU_GET(cnt).v_trap;
	td->td_retval[0] = args[0] + args[1] + args[2];
	return 0;
}
static int um_done(struct thread *td, void *)
{
	um_traps_at_done = PCPU_GET(cnt).v_trap;
	um_own_frame_at_done = um_on_own_frame(td);
	um_flags_at_done = td->td_flags;
	um_last = *td->td_frame;
	um_finish();
}
static struct sysent um_table[] = {
    {SYF_MPSAFE | 0, sc_entry0, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, um_ast_posted, 0, 0, 0, 0},
    {SYF_MPSAFE | 3, um_sum, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, um_done, 0, 0, 0, 0},
};

KTEST(trap_user_round_trip)
{
	map_test_pages();
	static struct sysentvec sv;
	sv = {};
	sv.sv_size = nitems(um_table);
	sv.sv_table = um_table;
	size_t len = ktest_ucode_end - ktest_ucode;
	KT_REQUIRE(len < 256);
	memcpy(test_pages[1] + 0x800, ktest_ucode, len);

	um_traps_at_post = um_traps_at_sum = um_traps_at_done = um_traps_after_sleep = 0;
	um_sleep_error = -1;
	um_own_frame_at_sum = um_own_frame_at_done = false;
	um_settled_at_start = um_settled_after_sleep = false;
	KT_REQUIRE(um_run(&sv, um_frame(UPAGE_A + 0x800, UPAGE_B + 0x800)));

	// The last call's frame is a user frame.
	KT_CHECK_EQ(um_last.tf_cs, GSEL(GUCODE_SEL, SEL_UPL));
	KT_CHECK_EQ(um_last.tf_ss & 0xffff, GSEL(GUDATA_SEL, SEL_UPL));
	KT_CHECK_EQ(um_last.tf_err, SYSCALL_LEN_INT80);
	KT_CHECK_EQ(um_last.tf_trapno, 0);
	KT_CHECK_EQ((u_int)um_last.tf_esp, UPAGE_B + 0x800);
	KT_CHECK_EQ((u_int)um_last.tf_eip, UPAGE_A + 0x800 + len - 2);
	KT_CHECK_EQ(um_last.tf_ebx, 12);        // the call gate's sum
	KT_CHECK_EQ(um_last.tf_ecx & 0xff, 0);  // with the carry clear
	// Every entry from ring 3 landed on the thread's own stack, the last
	// one after the thread had slept.
	KT_CHECK(um_own_frame_at_sum);
	KT_CHECK_EQ(um_sleep_error, EWOULDBLOCK);
	KT_CHECK(um_own_frame_at_done);
	// ast() ran on the way back from the first call and took the
	// request (a clock tick while it runs with interrupts on may bring it
	// back once more for a reschedule). After the sleep no trap came:
	// the rest runs with interrupts off.
	KT_CHECK(um_settled_at_start && um_settled_after_sleep);
	KT_CHECK_EQ(um_traps_at_post, um_traps_start);
	KT_CHECK(um_traps_at_sum > um_traps_at_post);
	KT_CHECK_EQ(um_flags_at_sum & TDF_ASTPENDING, 0);
	KT_CHECK_EQ(um_traps_at_done, um_traps_after_sleep);
	KT_CHECK_EQ(um_flags_at_done & TDF_ASTPENDING, 0);
}

// No asynchronous trap on the way out of an NMI: a system call whose frame
// reads as an NMI's (trap number 19) and which posts an AST returns to
// user mode with the AST still pending; the next call sees it.
__asm__(".text\n"
	"ktest_ucode3:\n"
	"	movl $1, %eax\n"
	"	int $0x80\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"1:	jmp 1b\n"
	"ktest_ucode3_end:\n");
extern "C" char ktest_ucode3[], ktest_ucode3_end[];

static int um_nmi_trapno;
static int um_nmi_ast(struct thread *td, void *)
{
	td->td_flags |= TDF_ASTPENDING;
	td->td_frame->tf_trapno = um_nmi_trapno;
	return 0;
}
static int um_nmi_done(struct thread *td, void *)
{
	um_flags_at_done = td->td_flags;
	um_finish();
}
static struct sysent um_table3[] = {
    {SYF_MPSAFE | 0, sc_entry0, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, um_nmi_ast, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, um_nmi_done, 0, 0, 0, 0},
};

KTEST(trap_doreti_nmi_runs_no_ast)
{
	map_test_pages();
	static struct sysentvec sv;
	sv = {};
	sv.sv_size = nitems(um_table3);
	sv.sv_table = um_table3;
	size_t len = ktest_ucode3_end - ktest_ucode3;
	memcpy(test_pages[1] + 0xa00, ktest_ucode3, len);
	// As an NMI's exit: the AST waits; as a call's own: ast() takes it.
	static const struct {
		int trapno;
		int pending;
	} rows[] = {{T_NMI, TDF_ASTPENDING}, {0, 0}};
	for (auto &r : rows) {
		um_nmi_trapno = r.trapno;
		um_flags_at_done = -1;
		KT_REQUIRE(um_run(&sv, um_frame(UPAGE_A + 0xa00, UPAGE_B + 0x800)));
		KT_CHECK_EQ(um_flags_at_done & TDF_ASTPENDING, r.pending);
	}
}

// Faults of doreti's own return to user mode: a system call leaves a bad
// %ds, %es or %fs selector, or a bad %cs for the iret, in its frame. The
// pop or the iret faults in the kernel; trap() moves it to the matching
// fault label, which rebuilds the frame and delivers a general-protection
// trap of the user thread: SIGBUS with code 30, no panic. The signal
// delivery does not exist yet: this file stands in for it (a weak
// definition, which the real one replaces) and ends the excursion.
__asm__(".text\n"
	"ktest_ucode2:\n"
	"	movl $4, %eax\n"
	"	int $0x80\n"
	"1:	jmp 1b\n"
	"ktest_ucode2_end:\n");
extern "C" char ktest_ucode2[], ktest_ucode2_end[];

static int um_bad_field;   // offset in the frame of the selector to spoil
static int um_signo;
static u_long um_code;
static bool um_own_frame_at_signal;
static int um_bad_return(struct thread *td, void *)
{
	um_sleep_error = um_sleep_tick();
	*(int *)((char *)td->td_frame + um_bad_field) = 0xfff8 | SEL_UPL;
	return EJUSTRETURN;
}

// Other files' excursions take their own signals through this hook. The
// test kernel is linked with trapsignal wrapped: the excursions' trap
// signals end them here, every other one goes on to delivery.
extern "C" {
bool (*ktest_trapsignal_hook)(struct thread *td, int sig, u_long code);
void __real_trapsignal(struct thread *td, int sig, u_long code);
}

extern "C" void __wrap_trapsignal(struct thread *td, int sig, u_long code)
{
	if (ktest_trapsignal_hook != nullptr && ktest_trapsignal_hook(td, sig, code))
		return;
	if (um_proc == nullptr || td->td_proc != um_proc) {
		__real_trapsignal(td, sig, code);
		return;
	}
	um_signo = sig;
	um_code = code;
	um_own_frame_at_signal = um_on_own_frame(td);
	um_last = *td->td_frame;
	um_finish();
}

static struct sysent um_table2[] = {
    {SYF_MPSAFE | 0, sc_entry0, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_entry0, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_entry0, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, sc_entry0, 0, 0, 0, 0},
    {SYF_MPSAFE | 0, um_bad_return, 0, 0, 0, 0},
};

KTEST(trap_doreti_faults)
{
	map_test_pages();
	size_t len = ktest_ucode2_end - ktest_ucode2;
	memcpy(test_pages[1] + 0x900, ktest_ucode2, len);

	static struct sysentvec sv;
	sv = {};
	sv.sv_size = nitems(um_table2);
	sv.sv_table = um_table2;

	static const int fields[] = {
	    __builtin_offsetof(struct trapframe, tf_ds),
	    __builtin_offsetof(struct trapframe, tf_es),
	    __builtin_offsetof(struct trapframe, tf_fs),
	    __builtin_offsetof(struct trapframe, tf_cs),
	};
	for (int field : fields) {
		um_bad_field = field;
		um_signo = 0;
		um_code = 0;
		um_sleep_error = -1;
		um_own_frame_at_signal = false;
		KT_REQUIRE(um_run(&sv, um_frame(UPAGE_A + 0x900, UPAGE_B + 0x800)));
		KT_CHECK_EQ(um_sleep_error, EWOULDBLOCK);
		// The frame the thread tried to return to, as a GP trap, on
		// the thread's own stack.
		KT_CHECK(um_own_frame_at_signal);
		KT_CHECK_EQ(um_signo, SIGBUS);
		KT_CHECK_EQ(um_code, 30);
		KT_CHECK_EQ(um_last.tf_trapno, T_PROTFLT);
		KT_CHECK_EQ(um_last.tf_err, 0);
		KT_CHECK_EQ(*(int *)((char *)&um_last + field) & 0xffff,
			    0xfff8 | SEL_UPL);
		KT_CHECK_EQ((u_int)um_last.tf_eip, UPAGE_A + 0x900 + len - 2);
		KT_CHECK_EQ((u_int)um_last.tf_esp, UPAGE_B + 0x800);
		KT_CHECK_EQ(um_last.tf_eax, 4);
	}
}

// One kernel-mode trap, named by "ktest.trap"; each ends in the fatal-trap
// report and a panic, which run.py expects.
KTEST(trap_fatal)
{
	const char *which = ktest_getenv("ktest.trap");
	if (which == nullptr)
		KT_SKIP("runs only in the trap configurations (ktest.trap)");
	printf("trap_fatal: raising %s\n", which);
	if (strcmp(which, "div") == 0) {
		__asm__ __volatile__("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\t"
				     "xorl %%edx, %%edx\n\tdivl %%ecx"
				     : : : "eax", "ecx", "edx", "cc");
	} else if (strcmp(which, "bpt") == 0) {
		kdb_dbbe = nullptr; // without a debugger a breakpoint is fatal
		breakpoint();
	} else if (strcmp(which, "ud2") == 0) {
		__asm__ __volatile__("ud2");
	} else if (strcmp(which, "ofl") == 0) {
		__asm__ __volatile__("movb $0x7f, %%al\n\taddb $1, %%al\n\tinto"
				     : : : "eax", "cc");
	} else if (strcmp(which, "page") == 0) {
		(void)*(volatile int *)0xbf000010;
	} else if (strcmp(which, "prot") == 0) {
		__asm__ __volatile__("movl $0xfff8, %%eax\n\tmovl %%eax, %%es"
				     : : : "eax");
	} else if (strcmp(which, "rsvd") == 0) {
		__asm__ __volatile__("int $0x60");
	} else if (strcmp(which, "dblfault") == 0) {
		__asm__ __volatile__("int $8");
	}
	KT_CHECK(!"the trap returned");
}
