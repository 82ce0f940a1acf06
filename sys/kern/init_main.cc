// The start-up sequencer: every subsystem declares its start-up steps as
// sysinit records; they run here once each, in (subsystem, order) order.

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/filedesc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sysent.h"
#include "sys/errno.h"
#include "sys/sx.h"
#include "sys/pcpu.h"
#include "sys/kthread.h"
#include "vm/vm_map.h"
#include "i386/include/pmap.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/imgact.h"
#include "sys/systm.h"

#include "i386/include/pmap_consts.h"

extern "C" {
int bootverbose;
int cold = 1;

struct sysinit **sysinit, **sysinit_end;
struct sysinit **newsysinit, **newsysinit_end;
}

SET_DECLARE(sysinit_set, struct sysinit);

// The set always holds one record that never runs.
static struct sysinit placeholder_sys_init = {SI_SUB_DUMMY, SI_ORDER_ANY,
					       nullptr, nullptr};
DATA_SET(sysinit_set, placeholder_sys_init);

// Exchange sort, as stable as the walk needs: records with equal keys are
// never exchanged with each other.
extern "C" void sysinit_sort(struct sysinit **begin, struct sysinit **end)
{
	for (struct sysinit **sipp = begin; sipp < end; sipp++) {
		for (struct sysinit **xipp = sipp + 1; xipp < end; xipp++) {
			if ((*sipp)->subsystem < (*xipp)->subsystem ||
			    ((*sipp)->subsystem == (*xipp)->subsystem &&
			     (*sipp)->order <= (*xipp)->order))
				continue;
			struct sysinit *save = *sipp;
			*sipp = *xipp;
			*xipp = save;
		}
	}
}

// Merge a module's steps into the array the sequencer walks; it picks the
// new array up after the step that called this returns.
extern "C" void sysinit_add(struct sysinit **set, struct sysinit **set_end)
{
	struct sysinit **from, **from_end;
	if (newsysinit != nullptr) {
		from = newsysinit;
		from_end = newsysinit_end;
	} else {
		from = sysinit;
		from_end = sysinit_end;
	}
	int count = (set_end - set) + (from_end - from);
	auto newset = (struct sysinit **)malloc(count * sizeof(struct sysinit *), M_TEMP,
						M_NOWAIT);
	if (newset == nullptr)
		panic("cannot malloc for sysinit");
	struct sysinit **xipp = newset;
	for (struct sysinit **sipp = from; sipp < from_end; sipp++)
		*xipp++ = *sipp;
	for (struct sysinit **sipp = set; sipp < set_end; sipp++)
		*xipp++ = *sipp;
	if (newsysinit != nullptr)
		free(newsysinit, M_TEMP);
	newsysinit = newset;
	newsysinit_end = newset + count;
}

extern "C" void mi_startup(void)
{
	if (sysinit == nullptr) {
		sysinit = SET_BEGIN(sysinit_set);
		sysinit_end = SET_LIMIT(sysinit_set);
	}

restart:
	sysinit_sort(sysinit, sysinit_end);
	for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
		struct sysinit *sip = *sipp;
		if (sip->subsystem == SI_SUB_DUMMY || sip->subsystem == SI_SUB_DONE)
			continue;
		sip->func(sip->udata);
		sip->subsystem = SI_SUB_DONE;

		if (newsysinit != nullptr) {
			if (sysinit != SET_BEGIN(sysinit_set))
				free(sysinit, M_TEMP);
			sysinit = newsysinit;
			sysinit_end = newsysinit_end;
			newsysinit = nullptr;
			newsysinit_end = nullptr;
			goto restart;
		}
	}
	panic("Shouldn't get here!");
}

// The banner.
extern "C" void print_caddr_t(void *data)
{
	printf("%s", (char *)data);
}
SYSINIT(announce, SI_SUB_COPYRIGHT, SI_ORDER_FIRST, print_caddr_t, copyright);
SYSINIT(version, SI_SUB_COPYRIGHT, SI_ORDER_SECOND, print_caddr_t, version);

extern "C" void set_boot_verbose(void *data __unused)
{
	if (boothowto & RB_VERBOSE)
		bootverbose++;
}
SYSINIT(boot_verbose, SI_SUB_TUNABLES, SI_ORDER_ANY, set_boot_verbose, nullptr);

// The pieces of start_init that need no process: the next component of
// a colon-separated path list (empty ones skipped; null at the end), and
// one try's argument page written down from top with subyte and suword:
// the flag word ("-" and the letters u, x, s of the boot flags, or "--"),
// the path below it, then the vector [path, flags, null], which is
// returned.
#define BOOT_SINGLE 0x2          // boot flags passed on to init
#define BOOT_INIT_X 0x400000
#define BOOT_INIT_U 0x1000000

extern "C" const char *init_path_next(const char *path, int *len)
{
	while (*path == ':')
		path++;
	if (*path == '\0')
		return nullptr;
	const char *end = path;
	while (*end != '\0' && *end != ':')
		end++;
	*len = (int)(end - path);
	return path;
}

extern "C" char **start_init_args(char *top, const char *path, int len, int howto)
{
	char *ucp = top;
	(void)subyte(--ucp, 0);
	bool options = false;
	if (howto & BOOT_SINGLE) {
		(void)subyte(--ucp, 's');
		options = true;
	}
	if (howto & BOOT_INIT_X) {
		(void)subyte(--ucp, 'x');
		options = true;
	}
	if (howto & BOOT_INIT_U) {
		(void)subyte(--ucp, 'u');
		options = true;
	}
	if (!options)
		(void)subyte(--ucp, '-');
	(void)subyte(--ucp, '-');
	char *flagp = ucp;

	(void)subyte(--ucp, 0);
	for (int i = len - 1; i >= 0; i--)
		(void)subyte(--ucp, path[i]);
	char *pathp = ucp;

	auto **uap = (char **)((uintptr_t)ucp & ~(uintptr_t)3);
	(void)suword(--uap, 0);
	(void)suword(--uap, (long)flagp);
	(void)suword(--uap, (long)pathp);
	return uap;
}

#ifndef HOST_TEST
// Process 0, the swapper: the first process and the parent of every
// kernel process. Descriptor tables and signal actions join with their
// subsystems.
extern "C" void vm_init2(void) __attribute__((weak));
extern "C" void proc_hash_insert(struct proc *p);
extern "C" void cpu_thread0_init(void);

extern "C" {
struct pgrp pgrp0;
struct session session0;
}

extern "C" void proc0_init(void *dummy __unused)
{
	struct proc *p = &proc0;
	struct thread *td = &thread0;
	struct ksegrp *kg = &ksegrp0;

	p->p_magic = (int)0xbeefface;
	procinit();
	threadinit();
	schedinit();
	sleepinit();
	if (vm_init2 != nullptr)
		vm_init2();

	LIST_INSERT_HEAD(&allproc, p, p_list);
	proc_hash_insert(p);

	// Its group and session.
	mtx_init(&pgrp0.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
	LIST_INSERT_HEAD(&pgrphashtbl[0 & pgrphash], &pgrp0, pg_hash);
	LIST_INIT(&pgrp0.pg_members);
	LIST_INSERT_HEAD(&pgrp0.pg_members, p, p_pglist);
	pgrp0.pg_session = &session0;
	mtx_init(&session0.s_mtx, "session", nullptr, MTX_DEF);
	session0.s_count = 1;
	session0.s_leader = p;
	p->p_pgrp = &pgrp0;

	p->p_sysent = &null_sysvec;
	p->p_flag = P_SYSTEM;
	p->p_sflag = PS_INMEM;
	p->p_stat = PRS_NORMAL;
	knlist_init(&p->p_klist, &p->p_mtx, nullptr, nullptr, nullptr);
	p->p_nice = 0;
	td->td_state = TDS_RUNNING;
	td->td_priority = 68;
	td->td_base_pri = PUSER;
	td->td_lastcpu = 255;
	td->td_oncpu = 0;
	td->td_dupfd = -1;
	td->td_openfile = nullptr;
	kg->kg_pri_class = PRI_TIMESHARE;
	kg->kg_user_pri = PUSER;
	p->p_peers = nullptr;
	p->p_leader = p;
	strlcpy(p->p_comm, "swapper", sizeof(p->p_comm));
	callout_init(&p->p_itcallout, 1);

	// uid 0, one group, no jail.
	p->p_ucred = crget();
	p->p_ucred->cr_ngroups = 1;
	p->p_ucred->cr_uidinfo = uifind(0);
	p->p_ucred->cr_ruidinfo = uifind(0);
	p->p_ucred->cr_prison = nullptr;
	td->td_ucred = crhold(p->p_ucred);

	// Limits: infinite but for open files, processes and memory; data
	// and stack are bounded by vm_init_limits before anyone inherits them.
	p->p_limit = lim_alloc();
	for (int i = 0; i < RLIM_NLIMITS; i++)
		p->p_limit->pl_rlimit[i].rlim_cur = p->p_limit->pl_rlimit[i].rlim_max =
		    RLIM_INFINITY;
	p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur =
	    p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_max = maxfiles;
	p->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur =
	    p->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_max = maxproc;
	rlim_t pageablemem = (rlim_t)cnt.v_free_count * PAGE_SIZE;
	p->p_limit->pl_rlimit[RLIMIT_RSS].rlim_max = pageablemem;
	p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_max = pageablemem;
	p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = pageablemem / 3;
	p->p_cpulimit = RLIM_INFINITY;

	p->p_sigacts = sigacts_alloc();
	siginit(p);
	p->p_fd = fdinit(nullptr);
	p->p_fdtol = nullptr;

	p->p_stats = pstats_alloc();
	// Its address space: the kernel's page directory, no user mappings.
	pmap_pinit0(&vmspace0.pmap);
	p->p_vmspace = &vmspace0;
	vmspace0.refs = 1;
	vm_map_init(&vmspace0.map, p->p_sysent->sv_minuser,
		     p->p_sysent->sv_maxuser);
	vmspace0.map.pmap = &vmspace0.pmap;
	cpu_thread0_init();

	(void)chgproccnt(p->p_ucred->cr_ruidinfo, 1, 0);
}
SYSINIT(p0init, SI_SUB_INTRINSIC, SI_ORDER_FIRST, proc0_init, nullptr);

// Start times once the clocks run: whatever was made before counts from
// here.
extern "C" void proc0_post(void *dummy __unused)
{
	struct proc *p;
	struct timespec ts;

	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list) {
		microuptime(&p->p_stats->p_start);
		p->p_rux.rux_runtime.sec = 0;
		p->p_rux.rux_runtime.frac = 0;
	}
	sx_sunlock(&allproc_lock);
	binuptime(PCPU_PTR(switchtime));
	PCPU_SET(switchticks, ticks);
	nanotime(&ts);
	srandom((u_long)(ts.tv_sec ^ ts.tv_nsec));
}
SYSINIT(p0post, SI_SUB_INTRINSIC_POST, SI_ORDER_FIRST, proc0_post, nullptr);

// Process 1 mounts the root file system and executes the first program
// found on init_path, with the boot flags as its argument. When a test
// kernel keeps init for itself, it stays in the kernel and does init's
// other duty: it collects the zombies handed to it.
extern "C" void vfs_mountroot(void);
extern "C" bool ktest_init_stays(void) __attribute__((weak));
extern "C" char init_path[1024];

static void __dead2 init_collect_zombies(struct thread *td)
{
	int status;
	for (;;) {
		int error = kern_wait(td, WAIT_ANY, &status, 0, nullptr);
		if (error == ECHILD)
			tsleep(initproc, PRI_MIN_KERN + 28, "wait", hz);
	}
}

extern "C" void start_init(void *dummy __unused, struct trapframe *frame __unused)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	mtx_lock(&Giant);
	vfs_mountroot();
	if (&ktest_init_stays != nullptr && ktest_init_stays()) {
		mtx_unlock(&Giant);
		init_collect_zombies(td);
	}

	struct vmspace *vm = p->p_vmspace;
	vm_offset_t usrstack = p->p_sysent->sv_usrstack;
	vm_offset_t addr = usrstack - PAGE_SIZE;
	if (vm_map_find(&vm->map, nullptr, 0, &addr, PAGE_SIZE, 0, VM_PROT_ALL,
			VM_PROT_ALL, 0) != 0)
		panic("init: couldn't allocate argument space");
	vm->stack_bottom = addr;
	vm->stack = 1;

	char *var = tunable_getenv("init_path");
	if (var != nullptr) {
		strlcpy(init_path, var, sizeof(init_path));
		freeenv(var);
	}
	if (bootverbose)
		printf("Trying... %s\n", init_path);

	int len;
	for (const char *path = init_path; (path = init_path_next(path, &len)) != nullptr;
	     path += len) {
		if (bootverbose)
			printf("start_init: trying %.*s\n", len, path);
		char **uap = start_init_args((char *)usrstack, path, len, boothowto);
		struct image_args args;
		int error = exec_copyin_args(&args, (const char *)fuword(uap), UIO_USERSPACE,
					     uap, nullptr);
		if (error == 0)
			error = kern_execve(td, &args);
		exec_free_args(&args);
		if (error == 0) {
			mtx_unlock(&Giant);
			return;
		}
		if (error != ENOENT)
			printf("exec %.*s: error %d\n", len, path, error);
	}
	printf("init: not found in path %s\n", init_path);
	panic("no init");
}

extern "C" void create_init(void *dummy __unused)
{
	struct ucred *newcred, *oldcred;
	int error;

	error = fork1(&thread0, RFFDG | RFPROC | RFSTOPPED, 0, &initproc);
	if (error)
		panic("cannot fork init: %d\n", error);
	newcred = crget();
	PROC_LOCK(initproc);
	initproc->p_flag |= P_SYSTEM;
	oldcred = initproc->p_ucred;
	crcopy(newcred, oldcred);
	initproc->p_ucred = newcred;
	PROC_UNLOCK(initproc);
	crfree(oldcred);
	cred_update_thread(TAILQ_FIRST(&initproc->p_threads));
	mtx_lock_spin(&sched_lock);
	initproc->p_sflag |= PS_INMEM;
	mtx_unlock_spin(&sched_lock);
	cpu_set_fork_handler(TAILQ_FIRST(&initproc->p_threads), start_init,
			     nullptr);
}
SYSINIT(init, SI_SUB_CREATE_INIT, SI_ORDER_FIRST, create_init, nullptr);

extern "C" void suppress_cpu_hog_detection(void) __attribute__((weak));

extern "C" void kick_init(void *dummy __unused)
{
	struct thread *td = TAILQ_FIRST(&initproc->p_threads);

	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
	if (&suppress_cpu_hog_detection != nullptr)
		suppress_cpu_hog_detection();
}
SYSINIT(kickinit, SI_SUB_KTHREAD_INIT, SI_ORDER_FIRST, kick_init, nullptr);
#endif

SYSCTL_INT(_debug, OID_AUTO, boothowto, CTLFLAG_RD, &boothowto, 0, nullptr);
SYSCTL_INT(_debug, OID_AUTO, bootverbose, CTLFLAG_RW, &bootverbose, 0, nullptr);

// Settings of the init program. start_init searches init_path; the
// others are for init itself and the kernel does not read them here.
extern "C" {
char init_path[1024] = "/sbin/preinit:/sbin/preinit.bak:/sbin/init:"
		       "/sbin/oinit:/sbin/init.bak:/stand/sysinstall";
char init_chroot_path[1024];
int init_shutdown_timeout = 120;
int init_rc_complete;
}
static_assert(sizeof(init_path) == 1024);

SYSCTL_STRING(_kern, OID_AUTO, init_path, CTLFLAG_RD, init_path, 0,
	      "Path used to search the init process");
SYSCTL_STRING(_kern, OID_AUTO, init_chroot_path, CTLFLAG_RW, init_chroot_path,
	      sizeof(init_chroot_path), "Path chroot by init");
SYSCTL_INT(_kern, OID_AUTO, init_shutdown_timeout, CTLFLAG_RW,
	   &init_shutdown_timeout, 0, nullptr);
SYSCTL_INT(_kern, OID_AUTO, init_rc_complete, CTLFLAG_RW, &init_rc_complete,
	   0, nullptr);
