// Processes after start-up: process 0's credential, group and limits,
// what kernel processes inherit, lookups, the identity calls made from
// user mode, and the CPU-hog part of the watchdog report.

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/watchdog.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"

// Reaped: neither alive nor a zombie (init collects kernel processes).
static bool reaped(pid_t pid)
{
	if (pid_exists(pid))
		return false;
	struct proc *z = zpfind(pid);
	if (z != nullptr)
		PROC_UNLOCK(z);
	return z == nullptr;
}

KTEST(proc0_after_start_up)
{
	struct proc *p = &proc0;
	struct ucred *cr = p->p_ucred;
	KT_REQUIRE(cr != nullptr);
	KT_CHECK_EQ(cr->cr_uid, 0);
	KT_CHECK_EQ(cr->cr_ruid, 0);
	KT_CHECK_EQ(cr->cr_ngroups, 1);
	KT_CHECK(cr->cr_prison == nullptr);
	KT_CHECK(cr->cr_uidinfo != nullptr && cr->cr_uidinfo->ui_uid == 0);
	KT_CHECK(cr->cr_ruidinfo == cr->cr_uidinfo);
	KT_CHECK(thread0.td_ucred == cr);
	KT_CHECK(p->p_pgrp == &pgrp0);
	KT_CHECK(pgrp0.pg_session == &session0);
	KT_CHECK_EQ(pgrp0.pg_id, 0);
	KT_CHECK(session0.s_leader == p);
	KT_CHECK(p->p_sysent == &null_sysvec);
	KT_CHECK_STREQ(null_sysvec.sv_name, "null");
	KT_CHECK(p->p_leader == p);

	// Finite data and stack limits, before any process could inherit
	// infinite ones.
	KT_CHECK_EQ(lim_cur(p, RLIMIT_DATA), (rlim_t)dfldsiz);
	KT_CHECK_EQ(lim_max(p, RLIMIT_DATA), (rlim_t)maxdsiz);
	KT_CHECK_EQ(lim_cur(p, RLIMIT_STACK), (rlim_t)dflssiz);
	KT_CHECK_EQ(lim_max(p, RLIMIT_STACK), (rlim_t)maxssiz);
	KT_CHECK(lim_max(p, RLIMIT_STACK) < RLIM_INFINITY);
	KT_CHECK_EQ(lim_cur(p, RLIMIT_NOFILE), maxfiles);
	KT_CHECK_EQ(lim_max(p, RLIMIT_NPROC), maxproc);
	KT_CHECK_EQ(lim_max(p, RLIMIT_RSS), RLIM_INFINITY);
	KT_CHECK(lim_cur(p, RLIMIT_RSS) >= (rlim_t)512 * PAGE_SIZE);
	KT_CHECK_EQ(lim_cur(p, RLIMIT_MEMLOCK), lim_max(p, RLIMIT_MEMLOCK) / 3);
	KT_CHECK_EQ(lim_cur(p, RLIMIT_CORE), RLIM_INFINITY);
	KT_CHECK_EQ(p->p_cpulimit, RLIM_INFINITY);

	// Every process so far is a kernel process of uid 0, charged to it;
	// each shares process 0's credential and limits and sits in its
	// group. (A process on its way out may be between the two counts:
	// look again.)
	for (int tries = 0; tries < 5; tries++) {
		int n = 0;
		bool shared = true;
		sx_slock(&proctree_lock);
		sx_slock(&allproc_lock);
		struct proc *q;
		LIST_FOREACH(q, &allproc, p_list) {
			n++;
			if (q == p || q->p_ucred == nullptr)
				continue;
			if (q->p_ucred->cr_ruid != 0 || q->p_pgrp != &pgrp0 ||
			    q->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur ==
				RLIM_INFINITY)
				shared = false;
		}
		int charged = cr->cr_ruidinfo->ui_proccnt;
		sx_sunlock(&allproc_lock);
		sx_sunlock(&proctree_lock);
		KT_CHECK(shared);
		if (n == charged || tries == 4) {
			KT_CHECK_EQ(charged, n);
			break;
		}
		pause("ktpc", hz / 10);
	}
}

static volatile int kp_go, kp_done;
static void kp_body(void *)
{
	while (!kp_go)
		pause("ktkp", 1);
	kp_done = 1;
	kthread_exit(0);
}

KTEST(proc_kernel_process_records)
{
	struct proc *p = nullptr;
	kp_go = 0; kp_done = 0;
	int cold_was = cold;
	cold = 0;
	KT_REQUIRE(kthread_create(kp_body, nullptr, &p, RFSTOPPED, 0, "ktkp") == 0);
	pid_t pid = p->p_pid;
	KT_CHECK(p->p_pptr == &proc0);
	KT_CHECK(p->p_pgrp == &pgrp0);
	KT_CHECK(p->p_ucred == proc0.p_ucred);
	KT_CHECK(TAILQ_FIRST(&p->p_threads)->td_ucred == p->p_ucred);
	KT_CHECK(p->p_limit == proc0.p_limit);
	KT_CHECK(p->p_sysent == &null_sysvec);
	bool child = false;
	struct proc *q;
	sx_slock(&proctree_lock);
	LIST_FOREACH(q, &proc0.p_children, p_sibling)
		if (q == p)
			child = true;
	sx_sunlock(&proctree_lock);
	KT_CHECK(child);

	// A process being built is not found.
	mtx_lock_spin(&sched_lock);
	p->p_stat = PRS_NEW;
	mtx_unlock_spin(&sched_lock);
	KT_CHECK(pfind(pid) == nullptr);
	KT_CHECK(!pid_exists(pid));
	mtx_lock_spin(&sched_lock);
	p->p_stat = PRS_NORMAL;
	mtx_unlock_spin(&sched_lock);
	q = pfind(pid);
	KT_CHECK(q == p);
	if (q != nullptr)
		PROC_UNLOCK(q);
	KT_CHECK(zpfind(pid) == nullptr);

	int before = proc0.p_ucred->cr_ruidinfo->ui_proccnt;
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	kp_go = 1;
	for (int i = 0; i < 10 * hz && !reaped(pid); i++)
		pause("ktkw", 1);
	KT_CHECK(kp_done);
	KT_CHECK(!pid_exists(pid));
	// Its charge went with it.
	KT_CHECK_EQ(proc0.p_ucred->cr_ruidinfo->ui_proccnt, before - 1);
	cold = cold_was;
}

// ---- Ancestry ---------------------------------------------------------------
//
// inferior() walks parent pointers from the process asked about: process 0
// is everybody's ancestor, and a walk that reaches it without meeting the
// caller answers no.

static volatile int inf_go, inf_done, inf_self, inf_zero;
static void inf_body(void *)
{
	while (!inf_go)
		pause("ktinf", 1);
	sx_slock(&proctree_lock);
	inf_self = inferior(curthread->td_proc);
	inf_zero = inferior(&proc0);
	sx_sunlock(&proctree_lock);
	inf_done = 1;
	kthread_exit(0);
}

KTEST(proc_inferior_walks_to_process_zero)
{
	struct proc *p = nullptr;
	inf_go = 0;
	inf_done = 0;
	inf_self = -1;
	inf_zero = -1;
	int cold_was = cold;
	cold = 0;
	KT_REQUIRE(curthread->td_proc == &proc0);
	KT_REQUIRE(kthread_create(inf_body, nullptr, &p, RFSTOPPED, 0, "ktinf") == 0);
	pid_t pid = p->p_pid;
	// From process 0: itself and its child are both its descendants.
	sx_slock(&proctree_lock);
	KT_CHECK_EQ(inferior(&proc0), 1);
	KT_CHECK_EQ(inferior(p), 1);
	sx_sunlock(&proctree_lock);
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	inf_go = 1;
	for (int i = 0; i < 10 * hz && !reaped(pid); i++)
		pause("ktinw", 1);
	KT_CHECK(inf_done);
	// From the child: itself yes; its parent, process 0, no.
	KT_CHECK_EQ(inf_self, 1);
	KT_CHECK_EQ(inf_zero, 0);
	cold = cold_was;
}

// ---- Lookups and the argument cache --------------------------------------
//
// pfind hands out the live process locked, zpfind only the zombie of that
// pid (a record put on the zombie list stands for one here), pgfind the
// group locked.

MALLOC_DECLARE(M_PARGS);

static volatile int look_go;
static void look_body(void *)
{
	while (!look_go)
		pause("ktlook", 1);
	kthread_exit(0);
}

KTEST(proc_lookups_find_their_own_kind_locked)
{
	look_go = 0;
	int cold_was = cold;
	cold = 0;
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(look_body, nullptr, &p, RFSTOPPED, 0, "ktlook") == 0);
	pid_t pid = p->p_pid;

	struct proc *q = pfind(pid);
	KT_CHECK(q == p);
	if (q != nullptr) {
		KT_CHECK(PROC_LOCKED(q));
		PROC_UNLOCK(q);
	}
	KT_CHECK(zpfind(pid) == nullptr);

	// On the zombie list for a moment (and so, for the lookups, a zombie).
	sx_xlock(&allproc_lock);
	LIST_REMOVE(p, p_list);
	LIST_INSERT_HEAD(&zombproc, p, p_list);
	sx_xunlock(&allproc_lock);
	q = zpfind(pid);
	struct proc *other = zpfind(0);
	KT_CHECK(q == p);
	if (q != nullptr) {
		KT_CHECK(PROC_LOCKED(q));
		PROC_UNLOCK(q);
	}
	KT_CHECK(other == nullptr);   // process 0 is no zombie
	if (other != nullptr)
		PROC_UNLOCK(other);
	sx_xlock(&allproc_lock);
	LIST_REMOVE(p, p_list);
	LIST_INSERT_HEAD(&allproc, p, p_list);
	sx_xunlock(&allproc_lock);

	sx_slock(&proctree_lock);
	struct pgrp *pg = pgfind(0);
	KT_CHECK(pg == &pgrp0);
	if (pg != nullptr) {
		KT_CHECK(mtx_owned(&pg->pg_mtx));
		PGRP_UNLOCK(pg);
	}
	pg = pgfind(pid);   // a kernel process leads no group of its own
	KT_CHECK(pg == nullptr);
	if (pg != nullptr)
		PGRP_UNLOCK(pg);
	sx_sunlock(&proctree_lock);

	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	look_go = 1;
	for (int i = 0; i < 10 * hz && !reaped(pid); i++)
		pause("ktlkw", 1);
	cold = cold_was;
}

// A child's statistics block (kept from the record's last use) loses the
// old usage and timers and takes its parent's profiling state.
KTEST(proc_child_statistics_start_empty)
{
	struct pstats *parent = pstats_alloc(), *child = pstats_alloc();
	KT_CHECK_EQ(child->p_ru.ru_nsignals, 0);   // allocated cleared
	parent->p_ru.ru_nsignals = 5;
	parent->p_prof.pr_scale = 0x8000;
	parent->p_prof.pr_off = 12;
	child->p_ru.ru_nsignals = 777;
	child->p_cru.ru_nvcsw = 778;
	child->p_timer[2].it_value.tv_usec = 9;
	child->p_prof.pr_scale = 1;
	pstats_fork(parent, child);
	KT_CHECK_EQ(child->p_ru.ru_nsignals, 0);
	KT_CHECK_EQ(child->p_cru.ru_nvcsw, 0);
	KT_CHECK_EQ(child->p_timer[2].it_value.tv_usec, 0);
	KT_CHECK_EQ(child->p_prof.pr_scale, 0x8000ul);
	KT_CHECK_EQ(child->p_prof.pr_off, 12ul);
	KT_CHECK_EQ(parent->p_ru.ru_nsignals, 5);
	pstats_free(parent);
	pstats_free(child);
}

// The argument cache lives while it is held; null is accepted.
KTEST(proc_argument_cache_lives_while_held)
{
	auto st = &((struct malloc_type_internal *)M_PARGS->ks_handle)->mti_stats[0];
	uint64_t live = st->mts_numallocs - st->mts_numfrees;
	struct pargs *pa = pargs_alloc(10);
	KT_CHECK_EQ(pa->ar_length, 10u);
	KT_CHECK_EQ(pa->ar_ref, 1u);
	pargs_hold(pa);
	pargs_drop(pa);
	KT_CHECK_EQ(st->mts_numallocs - st->mts_numfrees, live + 1);
	pargs_drop(pa);
	KT_CHECK_EQ(st->mts_numallocs - st->mts_numfrees, live);
	pargs_hold(nullptr);
	pargs_drop(nullptr);
}

// ---- The zone's hooks --------------------------------------------------------
//
// A module's "process_ctor" and "process_dtor" handlers see every process
// record as it is taken from the zone and given back.

typedef void (*kt_proc_event_fn)(void *arg, struct proc *p);
EVENTHANDLER_DECLARE(process_ctor, kt_proc_event_fn);
EVENTHANDLER_DECLARE(process_dtor, kt_proc_event_fn);

static struct proc *volatile hook_ctor_seen, *volatile hook_dtor_seen;
static void hook_ctor(void *, struct proc *p) { hook_ctor_seen = p; }
static void hook_dtor(void *, struct proc *p) { hook_dtor_seen = p; }
static volatile int hook_go;
static void hook_body(void *)
{
	while (!hook_go)
		pause("kthook", 1);
	kthread_exit(0);
}

KTEST(proc_zone_hooks_run_the_module_handlers)
{
	hook_ctor_seen = nullptr;
	hook_dtor_seen = nullptr;
	hook_go = 0;
	eventhandler_tag ct = EVENTHANDLER_REGISTER(process_ctor, hook_ctor, nullptr, 0);
	eventhandler_tag dt = EVENTHANDLER_REGISTER(process_dtor, hook_dtor, nullptr, 0);
	int cold_was = cold;
	cold = 0;
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(hook_body, nullptr, &p, RFSTOPPED, 0, "kthook") == 0);
	pid_t pid = p->p_pid;
	KT_CHECK(hook_ctor_seen == p);
	KT_CHECK(hook_dtor_seen == nullptr);
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	hook_go = 1;
	for (int i = 0; i < 10 * hz && !reaped(pid); i++)
		pause("kthkw", 1);
	KT_CHECK(reaped(pid));
	KT_CHECK(hook_dtor_seen == p);   // the record, given back at reaping
	EVENTHANDLER_DEREGISTER(process_ctor, ct);
	EVENTHANDLER_DEREGISTER(process_dtor, dt);
	cold = cold_was;
}

// ---- Identity calls from user mode ---------------------------------------
//
// A kernel process enters ring 3 on its own frame (as the trap tests do)
// and runs code mapped at UP_CODE, with its data at UP_DATA, making
// identity calls through the native table. The last call ends the
// excursion.

#define UP_CODE 0x30000000u
#define UP_DATA 0x30001000u

static pt_entry_t up_ptable[NPTEPG] __aligned(PAGE_SIZE);
static char up_pages[2][PAGE_SIZE] __aligned(PAGE_SIZE);

static void up_map(void)
{
	static bool mapped;
	if (mapped)
		return;
	PTD_base[UP_CODE >> PDRSHIFT] =
	    ((vm_offset_t)up_ptable - KERNBASE) | PG_V | PG_RW | PG_U;
	up_ptable[(UP_CODE >> PAGE_SHIFT) & (NPTEPG - 1)] =
	    ((vm_offset_t)up_pages[0] - KERNBASE) | PG_V | PG_U;
	up_ptable[(UP_DATA >> PAGE_SHIFT) & (NPTEPG - 1)] =
	    ((vm_offset_t)up_pages[1] - KERNBASE) | PG_V | PG_RW | PG_U;
	invltlb();
	mapped = true;
}

static struct mtx up_mtx;
static volatile int up_finished;
static struct trapframe up_entry;

static void __dead2 up_enter(void *)
{
	struct trapframe *tf = curthread->td_frame;
	*tf = up_entry;
	disable_intr();
	__asm__ __volatile__("movl %0, %%esp\n\tjmp doreti" : : "r"(tf) : "memory");
	__builtin_unreachable();
}

// The end call: the results are in the data page.
static int up_done(struct thread *, void *)
{
	enable_intr();
	mtx_lock(&up_mtx);
	up_finished = 1;
	wakeup((void *)&up_finished);
	mtx_unlock(&up_mtx);
	kthread_exit(0);
}

// Each call's %eax and carry go to the data page, 8 bytes a call:
// getuid, setuid(1001), getuid (the new credential from this entry on),
// geteuid, setuid(0) (refused), getgid, getpid.
__asm__(".text\n"
	"ktest_idcode:\n"
	"	movl $0x30001000, %edi\n"
	"	movl $24, %eax\n"
	"	int $0x80\n"
	"	call 2f\n"
	"	pushl $1001\n"
	"	pushl $0\n"
	"	movl $23, %eax\n"
	"	int $0x80\n"
	"	call 2f\n"           // before the add, which changes the carry
	"	addl $8, %esp\n"
	"	movl $24, %eax\n"
	"	int $0x80\n"
	"	call 2f\n"
	"	movl $25, %eax\n"
	"	int $0x80\n"
	"	call 2f\n"
	"	pushl $0\n"
	"	pushl $0\n"
	"	movl $23, %eax\n"
	"	int $0x80\n"
	"	call 2f\n"           // before the add, which changes the carry
	"	addl $8, %esp\n"
	"	movl $47, %eax\n"
	"	int $0x80\n"
	"	call 2f\n"
	"	movl $20, %eax\n"
	"	int $0x80\n"
	"	call 2f\n"
	"	movl $488, %eax\n"   // the end
	"	int $0x80\n"
	"1:	jmp 1b\n"
	"2:	movl %eax, (%edi)\n"
	"	setc %al\n"
	"	movzbl %al, %eax\n"
	"	movl %eax, 4(%edi)\n"
	"	addl $8, %edi\n"
	"	ret\n"
	"ktest_idcode_end:\n");
extern "C" char ktest_idcode[], ktest_idcode_end[];

static struct sysent up_table[SYS_MAXSYSCALL];

KTEST(proc_identity_calls_from_user_mode)
{
	up_map();
	size_t len = ktest_idcode_end - ktest_idcode;
	KT_REQUIRE(len < PAGE_SIZE);
	memcpy(up_pages[0], ktest_idcode, len);
	memset(up_pages[1], 0xff, 64);
	memcpy(up_table, sysent, sizeof(up_table));
	up_table[488] = {SYF_MPSAFE, up_done, 0, 0, 0, 0};
	static struct sysentvec sv;
	sv = null_sysvec;
	sv.sv_size = SYS_MAXSYSCALL;
	sv.sv_table = up_table;

	struct trapframe f = {};
	f.tf_fs = f.tf_es = f.tf_ds = GSEL(GUDATA_SEL, SEL_UPL);
	f.tf_eip = (int)UP_CODE;
	f.tf_cs = GSEL(GUCODE_SEL, SEL_UPL);
	f.tf_eflags = PSL_KERNEL;
	f.tf_esp = (int)(UP_DATA + PAGE_SIZE - 16);
	f.tf_ss = GSEL(GUDATA_SEL, SEL_UPL);
	up_entry = f;

	int cold_was = cold;
	cold = 0;
	if (!mtx_initialized(&up_mtx))
		mtx_init(&up_mtx, "ktup", nullptr, MTX_DEF);
	up_finished = 0;
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(up_enter, nullptr, &p, RFSTOPPED, 0, "ktid") == 0);
	pid_t pid = p->p_pid;
	p->p_sysent = &sv;
	struct uidinfo *ui = uifind(1001);
	int before = ui->ui_proccnt;
	mtx_lock(&up_mtx);
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	int deadline = ticks + 10 * hz;
	while (!up_finished && ticks - deadline < 0)
		msleep((void *)&up_finished, &up_mtx, 0, "ktid", hz);
	mtx_unlock(&up_mtx);
	KT_REQUIRE(up_finished);
	for (int i = 0; i < 10 * hz && !reaped(pid); i++)
		pause("ktiw", 1);
	cold = cold_was;

	const int *r = (const int *)up_pages[1];
	KT_CHECK_EQ(r[0], 0);      // getuid
	KT_CHECK_EQ(r[1], 0);
	KT_CHECK_EQ(r[2], 0);      // setuid(1001)
	KT_CHECK_EQ(r[3], 0);
	KT_CHECK_EQ(r[4], 1001);   // getuid: the new credential
	KT_CHECK_EQ(r[6], 1001);   // geteuid
	KT_CHECK_EQ(r[8], EPERM);  // setuid(0), refused
	KT_CHECK_EQ(r[9], 1);      // with the carry set
	KT_CHECK_EQ(r[10], 0);     // getgid
	KT_CHECK_EQ(r[12], pid);   // getpid
	KT_CHECK_EQ(r[13], 0);
	// The process was charged to 1001 while it ran, and no longer is.
	KT_CHECK(!pid_exists(pid));
	KT_CHECK_EQ(ui->ui_proccnt, before);
	uifree(ui);
}

// ---- The watchdog report's CPU-hog causes --------------------------------------

extern "C" void pm_watchdog_cpu(void *, struct watchdog_msg *msg);

// The running thread is a hog once it has held the processor more than
// hogticks; with no cause named by anyone the processor is blamed. A
// cause that no longer fits the text is still counted.
KTEST(proc_watchdog_hog_report)
{
	struct thread *td = curthread;
	struct {
		const char *what;
		int since;        // td_sched_tick relative to ticks
		uint32_t len, count; // the report before
		const char *added;
		uint32_t count_after;
	} rows[] = {
	    {"fresh thread, no cause yet", 1000, 0, 0, " CPU", 1},
	    {"hog", -(hogticks + 5), 0, 0, " HOG", 1},
	    {"fresh thread, a cause named", 1000, 0, 1, "", 1},
	    {"hog after another cause", -(hogticks + 5), 0, 1, " HOG", 2},
	    {"hog, no room left", -(hogticks + 5), 252, 0, "", 1},
	};
	for (auto &r : rows) {
		struct watchdog_msg msg;
		memset(&msg, 0, sizeof(msg));
		memset(msg.wd_msg, 'x', r.len);
		msg.wd_len = r.len;
		msg.wd_count = r.count;
		// No switch may reset the stamp between setting it and the report.
		critical_enter();
		int saved = td->td_sched_tick;
		td->td_sched_tick = ticks + r.since;
		pm_watchdog_cpu(nullptr, &msg);
		td->td_sched_tick = saved;
		critical_exit();
		KT_CHECK_EQ(msg.wd_len, r.len + (uint32_t)strlen(r.added));
		KT_CHECK(strcmp(msg.wd_msg + r.len, r.added) == 0);
		KT_CHECK_EQ(msg.wd_count, r.count_after);
		if (msg.wd_count != r.count_after || strcmp(msg.wd_msg + r.len, r.added) != 0)
			printf("  %s: '%s', %u causes\n", r.what, msg.wd_msg + r.len,
			       msg.wd_count);
	}
	// The watchdog reaches it through its event list, after the other
	// reporters (which may add their own causes first).
	struct watchdog_msg msg;
	memset(&msg, 0, sizeof(msg));
	critical_enter();
	int saved = td->td_sched_tick;
	td->td_sched_tick = ticks - (hogticks + 5);
	EVENTHANDLER_INVOKE(watchdog_panic_event, &msg);
	td->td_sched_tick = saved;
	critical_exit();
	KT_REQUIRE(msg.wd_len >= 4 && msg.wd_len < sizeof(msg.wd_msg));
	KT_CHECK(strcmp(msg.wd_msg + msg.wd_len - 4, " HOG") == 0);
}
