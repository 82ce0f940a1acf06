// Statistical profiling. Kernel profiling samples the kernel's program
// counter on every profiling-clock tick into a histogram of 16-bit
// counters over the kernel text (read through kern.prof); its "snap"
// variant also queues the counters it touches so that a snapshot clears
// quickly. Process profiling (profil(2)) adds ticks to a histogram in the
// process's memory on its next return to user mode. There is no call-graph
// recording: the call-site and arc tables stay zero.

#include "sys/errno.h"
#include "sys/gmon.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/syscall.h"

// Runs two independent samplers, one for the kernel and one for user processes. For the kernel,
// kminit plans and installs one zeroed block, kmprof_tick counts into it while the state is
// GMON_PROF_ON, and sysctl handlers start, stop, read and free it. The state in _gmonparam is the
// gate: it is switched on last, after tables and clock are ready, and off before they are taken
// away. For a process, profil stores the histogram's description, addupc_intr notes a tick on the
// thread, and addupc_task performs the update in user memory.
MALLOC_DEFINE(M_GPROF, "gprof", "kernel profiling buffer");

extern "C" {
extern char btext[], etext[];

struct gmonparam _gmonparam = {GMON_PROF_NOBUF, nullptr, 0, nullptr, 0, nullptr,
			       0, 0, 0, 0, 0, 0, 0, {0}, 0};
int cpu_hog_profiling_enable;
int profile_on_boot;
// Holds counter indexes, not addresses; the first snap_prof_kcount_queue_size entries are valid.
uint32_t *snap_prof_kcount_queue;
u_long snap_prof_kcount_queue_size;
uint32_t *snap_prof_froms_queue;
u_long snap_prof_froms_queue_size;
}

// Sizes of one layout of the block: arcs, histogram, call sites, then a
// 32-bit queue entry per counter of each of the two tables.
struct gmon_layout {
	uintptr_t lowpc, highpc;
	u_long textsize, kcountsize, fromssize, tossize;
	long tolimit;
	// Counters take 2 bytes and queue entries 4, so each queue is twice its table: a kcountsize of
	// 1000 means 500 counters and a 2000-byte queue.
	u_long total() const { return tossize + kcountsize + fromssize +
				      2 * kcountsize + 2 * fromssize; }
};

static gmon_layout gmon_plan(uintptr_t lowpc, uintptr_t highpc)
{
	gmon_layout l;
	l.lowpc = lowpc;
	l.highpc = highpc;
	l.textsize = highpc - lowpc;
	l.kcountsize = l.textsize / HISTFRACTION;
	l.fromssize = l.textsize / HASHFRACTION;
	l.tolimit = gmon_tolimit(l.textsize);
	l.tossize = l.tolimit * sizeof(struct tostruct);
	return l;
}

// Points the globals into block but leaves the state, the profile rate and both queue lengths
// alone. kminit resets the lengths itself, while kmupetext relies on their surviving.
static void gmon_install(const gmon_layout &l, char *block)
{
	struct gmonparam *p = &_gmonparam;
	p->lowpc = l.lowpc;
	p->highpc = l.highpc;
	p->textsize = l.textsize;
	p->kcountsize = l.kcountsize;
	p->fromssize = l.fromssize;
	p->hashfraction = HASHFRACTION;
	p->tolimit = l.tolimit;
	p->tossize = l.tossize;
	// The arcs come first, so tos is also the address of the whole block and the pointer to pass
	// to free.
	p->tos = (struct tostruct *)block;
	p->kcount = (uint16_t *)(block + l.tossize);
	p->froms = (uint16_t *)(block + l.tossize + l.kcountsize);
	snap_prof_kcount_queue =
	    (uint32_t *)(block + l.tossize + l.kcountsize + l.fromssize);
	// Pointer arithmetic in 4-byte entries: kcountsize / 2 is the number of counters, so the
	// second queue starts right after the first.
	snap_prof_froms_queue = snap_prof_kcount_queue + l.kcountsize / 2;
	p->histcounter_type = HISTCOUNTER_BYTES * 8;
}

extern "C" int kminit(void)
{
	// Widens the range to 16-byte bounds, start down and end up: an end of 0x1234 becomes 0x1240.
	gmon_layout l = gmon_plan((uintptr_t)btext & ~15u,
				  ((uintptr_t)etext + 15) & ~15u);
	printf("Profiling kernel, textsize=%lu [%jx..%jx]\n", l.textsize,
	       (uintmax_t)l.lowpc, (uintmax_t)l.highpc);
	char *block = (char *)malloc(l.total(), M_GPROF, M_WAITOK | M_ZERO);
	gmon_install(l, block);
	snap_prof_kcount_queue_size = 0;
	snap_prof_froms_queue_size = 0;
	_gmonparam.state = GMON_PROF_OFF;
	return 0;
}

// The caller must have set the state off and stopped the clock, and sets GMON_PROF_NOBUF
// afterwards; the state is not changed here.
extern "C" void kmfree(void)
{
	free(_gmonparam.tos, M_GPROF);
	// No tables, no sizes: kern.prof's table nodes then move no bytes
	// instead of copying to or from the freed block's null pointers.
	_gmonparam.tos = nullptr;
	_gmonparam.tossize = 0;
	_gmonparam.kcount = nullptr;
	_gmonparam.kcountsize = 0;
	_gmonparam.froms = nullptr;
	_gmonparam.fromssize = 0;
	snap_prof_kcount_queue = snap_prof_froms_queue = nullptr;
	snap_prof_kcount_queue_size = snap_prof_froms_queue_size = 0;
}

static void prof_clock_start(void)
{
	PROC_LOCK(&proc0);
	startprofclock(&proc0);
	PROC_UNLOCK(&proc0);
}

static void prof_clock_stop(void)
{
	PROC_LOCK(&proc0);
	stopprofclock(&proc0);
	PROC_UNLOCK(&proc0);
}

static void kmstartup(void *dummy __unused)
{
	if (!profile_on_boot)
		return;
	kminit();
	_gmonparam.profrate = profhz;
	prof_clock_start();
	_gmonparam.state = GMON_PROF_ON;
}
SYSINIT(kmem, 0x9000000, SI_ORDER_FIRST, kmstartup, nullptr);

// Code-coverage hooks; nothing is instrumented.
static void tcov_init(void *dummy __unused) {}
SYSINIT(tcov_init, 0x9000000, SI_ORDER_SECOND, tcov_init, nullptr);
extern "C" void __bb_fork_func(void) {}

extern "C" int kmstart_snap_profiling(void)
{
	// kminit leaves the state at GMON_PROF_OFF, so a first start passes the next test, while a run
	// already in progress gets -1.
	if (_gmonparam.state == GMON_PROF_NOBUF)
		kminit();
	if (_gmonparam.state != GMON_PROF_OFF)
		return -1;
	_gmonparam.profrate = profhz;
	prof_clock_start();
	_gmonparam.state = GMON_PROF_ON;
	return 0;
}

extern "C" void kmstop_snap_profiling(void)
{
	_gmonparam.state = GMON_PROF_OFF;
	prof_clock_stop();
}

extern "C" void kmclear_snap_profiling(void)
{
	struct gmonparam *p = &_gmonparam;
	int state = p->state;

	// With the state off, kmprof_tick returns early and cannot append to a queue while it is being
	// walked. The earlier state is put back at the end.
	p->state = GMON_PROF_OFF;
	if (p->tos != nullptr) {
		for (u_long i = 0; i < snap_prof_kcount_queue_size; i++)
			p->kcount[snap_prof_kcount_queue[i]] = 0;
		p->tos[0].link = 0;
		for (u_long i = 0; i < snap_prof_froms_queue_size; i++)
			p->froms[snap_prof_froms_queue[i]] = 0;
	}
	snap_prof_kcount_queue_size = 0;
	snap_prof_froms_queue_size = 0;
	p->state = state;
}

// One kernel-mode profiling tick (from profclock).
extern "C" void kmprof_tick(uintptr_t pc)
{
	struct gmonparam *g = &_gmonparam;

	if (g->state != GMON_PROF_ON)
		return;
	// For a pc below lowpc this subtraction wraps, but the next test rejects such a pc before off
	// is used.
	uintptr_t off = pc - g->lowpc;
	if (pc < g->lowpc || off >= g->textsize)
		return;
	// Each counter covers HISTFRACTION * 2 bytes of text, which matches the kcountsize / 2
	// counters that gmon_plan provides for.
	u_long i = off / (HISTFRACTION * sizeof(*g->kcount));
	// A counter that wrapped comes back to 0: the queue has one slot per
	// counter and takes no more.
	if (cpu_hog_profiling_enable && g->kcount[i] == 0 &&
	    snap_prof_kcount_queue_size < g->kcountsize / sizeof(*g->kcount))
		snap_prof_kcount_queue[snap_prof_kcount_queue_size++] = i;
	g->kcount[i]++;
}

// Extends the profiled range upwards. The low bound stays fixed, so old counter indexes keep their
// meaning in the larger tables.
extern "C" void kmupetext(uintptr_t nhighpc)
{
	struct gmonparam *p = &_gmonparam;

	if (p->state == GMON_PROF_NOBUF)
		return;
	uintptr_t highpc = (nhighpc + 15) & ~15u;
	if (highpc <= p->highpc)
		return;
	gmon_layout l = gmon_plan(p->lowpc, highpc);
	char *block = (char *)malloc(l.total(), M_GPROF, M_WAITOK | M_ZERO);
	// The allocation may sleep, so the bound is tested again before anything is replaced.
	if (p->highpc >= highpc) {
		// The range grew past us while we slept.
		free(block, M_GPROF);
		return;
	}
	critical_enter();
	char *old = (char *)p->tos;
	struct gmonparam o = *p;
	// gmon_install overwrites both queue pointers, so the old ones are kept for copying the
	// entries afterwards. Being indexes, the entries need no adjustment.
	uint32_t *okq = snap_prof_kcount_queue, *ofq = snap_prof_froms_queue;
	memcpy(block, o.tos, o.tossize);
	// Every table is copied to its own new offset, because the tables before it may have grown.
	// The added tail is already zero from M_ZERO.
	memcpy(block + l.tossize, o.kcount, o.kcountsize);
	memcpy(block + l.tossize + l.kcountsize, o.froms, o.fromssize);
	gmon_install(l, block);
	memcpy(snap_prof_kcount_queue, okq,
	       snap_prof_kcount_queue_size * sizeof(uint32_t));
	memcpy(snap_prof_froms_queue, ofq,
	       snap_prof_froms_queue_size * sizeof(uint32_t));
	critical_exit();
	// Freed only once the globals point into the new block and the critical section is over.
	free(old, M_GPROF);
}

// kern.prof: one numeric component below the node.
static int sysctl_kern_prof(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = arg2;
	struct gmonparam *gp = &_gmonparam;
	int error, state;

	if (namelen != 1)
		return ENOTDIR;
	switch (name[0]) {
	case GPROF_STATE:
		// The request works on a copy, so a new value takes effect only through the transitions
		// below.
		state = gp->state;
		error = sysctl_handle_int(oidp, &state, 0, req);
		if (error != 0 || req->newptr == nullptr)
			return error;
		if (state == GMON_PROF_NOBUF) {
			if (gp->state != GMON_PROF_NOBUF) {
				// The order matters: stop recording, stop the clock, then free the tables that a
				// tick would write to.
				gp->state = GMON_PROF_OFF;
				prof_clock_stop();
				kmfree();
				gp->state = GMON_PROF_NOBUF;
			}
		} else if (state == GMON_PROF_OFF) {
			// Asking for the off state without buffers allocates them, so the tables exist before
			// profiling is started.
			if (gp->state == GMON_PROF_NOBUF && (error = kminit()) != 0)
				return error;
			gp->state = GMON_PROF_OFF;
			prof_clock_stop();
		} else if (state == GMON_PROF_ON) {
			if (gp->state == GMON_PROF_NOBUF && (error = kminit()) != 0)
				return error;
			gp->state = GMON_PROF_OFF;
			gp->profrate = profhz;
			prof_clock_start();
			// Last, so that no tick is recorded before the rate is set.
			gp->state = GMON_PROF_ON;
		} else if (state != gp->state) {
			// Any other value is accepted only when it repeats the current state.
			return EINVAL;
		}
		return 0;
	case GPROF_COUNT:
		// After a write the old queue no longer describes the table. If zeros were written,
		// keeping it would let a counter be queued twice, since kmprof_tick queues a counter it
		// finds at 0.
		error = sysctl_handle_opaque(oidp, gp->kcount, gp->kcountsize, req);
		if (error == 0 && req->newptr != nullptr)
			snap_prof_kcount_queue_size = 0;
		return error;
	case GPROF_FROMS:
		error = sysctl_handle_opaque(oidp, gp->froms, gp->fromssize, req);
		if (error == 0 && req->newptr != nullptr)
			snap_prof_froms_queue_size = 0;
		return error;
	case GPROF_TOS:
		return sysctl_handle_opaque(oidp, gp->tos, gp->tossize, req);
	case GPROF_GMONPARAM:
		return sysctl_handle_opaque(oidp, gp, sizeof(*gp), req);
	default:
		return EOPNOTSUPP;
	}
}
SYSCTL_NODE(_kern, KERN_PROF, prof, CTLFLAG_RW, sysctl_kern_prof, "");

static int sysctl_cpu_hog_profiling_enable(SYSCTL_HANDLER_ARGS)
{
	int val = cpu_hog_profiling_enable;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val == 1 && cpu_hog_profiling_enable == 0) {
		// The flag follows a successful start only, so a run begun through kern.prof is not
		// claimed here and cannot be stopped by a later write of 0.
		if (kmstart_snap_profiling() == 0)
			cpu_hog_profiling_enable = 1;
	} else if (val == 0 && cpu_hog_profiling_enable == 1) {
		kmstop_snap_profiling();
		cpu_hog_profiling_enable = 0;
	}
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, cpu_hog_profiling_enable, CTLTYPE_INT | CTLFLAG_RW,
	    nullptr, 0, sysctl_cpu_hog_profiling_enable, "I",
	    "Enabling profiling of CPU hogs in the kernel");

// Process profiling.

struct profil_args {
	caddr_t samples;
	size_t size;
	size_t offset;
	u_int scale;
};

extern "C" int profil(struct thread *td, void *v)
{
	auto uap = (struct profil_args *)v;
	struct proc *p = td->td_proc;

	// 65536 is the largest scale accepted; 65537 fails with EINVAL.
	if (uap->scale > (1 << 16))
		return EINVAL;
	if (uap->scale == 0) {
		PROC_LOCK(p);
		stopprofclock(p);
		PROC_UNLOCK(p);
		return 0;
	}
	struct uprof *upp = &p->p_stats->p_prof;
	PROC_LOCK(p);
	// addupc_intr reads these four fields under the same lock, so it sees either the old set or
	// the new one, never a mixture.
	mtx_lock_spin(&sched_lock);
	upp->pr_off = uap->offset;
	upp->pr_scale = uap->scale;
	upp->pr_base = uap->samples;
	upp->pr_size = uap->size;
	mtx_unlock_spin(&sched_lock);
	// Started after the fields are filled, so the clock does not run on unset values.
	startprofclock(p);
	PROC_UNLOCK(p);
	return 0;
}

static void profil_sysent(void *dummy __unused)
{
	// The 4 is the argument count, matching the fields of profil_args.
	sysent[SYS_profil] = {4, profil, 0, 0, 0, 0};
}
SYSINIT(profil_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, profil_sysent, nullptr);

// A user-mode tick from the clock interrupt: user memory cannot be touched
// here, so the update is owed until the thread's next return to user mode.
extern "C" void addupc_intr(struct thread *td, uintptr_t pc, u_int ticks)
{
	if (ticks == 0)
		return;
	struct uprof *prof = &td->td_proc->p_stats->p_prof;
	mtx_lock_spin(&sched_lock);
	// A negative offset means the pc has no counter in the histogram, so nothing is owed.
	if (profil_offset(pc, prof->pr_off, prof->pr_scale, prof->pr_size) < 0) {
		mtx_unlock_spin(&sched_lock);
		return;
	}
	td->td_profil_addr = pc;
	td->td_profil_ticks = ticks;
	// The first flag records the debt; the second makes the thread handle it on its way back to
	// user mode.
	td->td_pflags |= TDP_OWEUPC;
	td->td_flags |= TDF_ASTPENDING;
	mtx_unlock_spin(&sched_lock);
}

extern "C" void addupc_task(struct thread *td, uintptr_t pc, u_int ticks)
{
	struct proc *p = td->td_proc;
	struct uprof *prof = &p->p_stats->p_prof;
	uint16_t v;

	if (ticks == 0)
		return;
	PROC_LOCK(p);
	if (!(p->p_flag & P_PROFIL)) {
		PROC_UNLOCK(p);
		return;
	}
	// Counts threads inside an update. The process lock is dropped around copyin and copyout,
	// which may fault and sleep, and this count shows that pr_base is still in use.
	p->p_profthreads++;
	long off = profil_offset(pc, prof->pr_off, prof->pr_scale, prof->pr_size);
	if (off >= 0) {
		caddr_t addr = prof->pr_base + off;
		PROC_UNLOCK(p);
		bool ok = copyin(addr, &v, sizeof(v)) == 0;
		if (ok) {
			// The counter is 16 bits wide and wraps: 65535 plus 1 tick stores 0.
			v = (uint16_t)(v + ticks);
			ok = copyout(&v, addr, sizeof(v)) == 0;
		}
		PROC_LOCK(p);
		if (!ok) {
			if (--p->p_profthreads == 0 && (p->p_flag & P_STOPPROF)) {
				wakeup(&p->p_profthreads);
			} else {
				stopprofclock(p);
			}
			PROC_UNLOCK(p);
			return;
		}
	}
	// Reached also when the pc had no counter. The last thread out wakes whoever set P_STOPPROF
	// and sleeps on the count.
	if (--p->p_profthreads == 0 && (p->p_flag & P_STOPPROF))
		wakeup(&p->p_profthreads);
	PROC_UNLOCK(p);
}
