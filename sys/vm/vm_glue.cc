// The VM side of processes: user and kernel access checks, wiring of user
// buffers, the swapper (process 0's last job) with process swap-out and
// swap-in, kernel stacks and their swapping, fork and reaping, and the
// pages the image activators read.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"
#include "sys/errno.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "i386/include/atomic.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/vmmeter.h"
#include "vm/vm_kern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "i386/include/pmap_consts.h"
#include "sys/eventhandler.h"
#include "sys/malloc.h"
#include "sys/sched.h"
#include "sys/sf_buf.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/watchdog.h"
#include "vm/kushmem.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"
#include "vm/vm_swapout.h"

// Memory is taken from whole processes and given back here, and the steps around that share one
// set of state bits. swapout_procs picks idle processes and swapout releases their kernel stacks;
// faultin brings them back, called by the endless scheduler loop when memory allows. PS_INMEM,
// PS_SWAPPINGOUT and PS_SWAPPINGIN in p_sflag say which stage a process is in and keep the two
// directions apart. The same stack routines serve thread creation and disposal. Access checks,
// buffer wiring, fork and the image page helpers work on the current process's map or on a given
// object.
extern "C" void vm_thread_swapin(struct thread *td);
extern "C" void vm_thread_swapout(struct thread *td);
extern "C" void vm_watchdog_swapcnt(void *arg, struct watchdog_msg *msg);

// The state bits are tested and changed together as masks in p_sflag, so a changed value in the
// header has to stop the build.
static_assert(PS_INMEM == 0x1 && PS_SWAPINREQ == 0x100 && PS_SWAPPINGOUT == 0x200 &&
	      PS_SWAPPINGIN == 0x4000);
// Raw td_inhibitors values and priorities are handed to the swap policy helpers, which have their
// own VM_SW_ names for them; both sets must agree or the helpers would misread a thread's state.
static_assert(TDI_SUSPENDED == VM_SW_TDI_SUSPENDED && TDI_SLEEPING == VM_SW_TDI_SLEEPING &&
	      TDI_SWAPPED == 0x4 && TDI_IWAIT == 0x10);
static_assert(PRI_REALTIME == VM_SW_PRI_REALTIME);
static_assert(VM_SWAP_NORMAL == 0x1 && VM_SWAP_IDLE == 0x2);

extern "C" {
// Set by a platform module; a non-zero answer allows the access outright.
int (*platform_useracc)(const void *addr, size_t len, int prot);
int vm_swap_proc_count;       // swap-outs since boot
int vm_swapout_count;         // processes swapped out now
// Set by kick_proc0 when the swapper is not idle, so that a request arriving during its scan leads
// to another scan instead of being lost. Guarded by sched_lock.
static int proc0_rescan;
static int swap_idle_threshold1 = 2;
static int swap_idle_threshold2 = 10;
}
SYSCTL_INT(_vm, OID_AUTO, swap_idle_threshold1, CTLFLAG_RW, &swap_idle_threshold1, 0,
    "Guaranteed swapped in time for a process");
SYSCTL_INT(_vm, OID_AUTO, swap_idle_threshold2, CTLFLAG_RW, &swap_idle_threshold2, 0,
    "Time before a process will be swapped out");
SYSCTL_INT(_vm, OID_AUTO, swap_proc_count, CTLFLAG_RD, &vm_swap_proc_count, 0, "");
SYSCTL_INT(_vm, OID_AUTO, swapout_count, CTLFLAG_RD, &vm_swapout_count, 0, "");

// Checks the whole pages that cover the range, since protection is kept per page. The answer holds
// only while the map lock is held; the mapping may change once this returns.
static int map_allows(vm_map_t map, vm_offset_t addr, size_t len, int prot)
{
	vm_offset_t end = addr + len;
	// The first test catches a sum that wraps: with 32-bit addresses, 0xfffff000 plus 0x2000 gives
	// 0x1000, below the start. The last one catches an end so close to the top that rounding it up
	// wraps to 0.
	if (end < addr || end > vm_map_max(map) || round_page(end) < end)
		return 0;
	vm_map_lock_read(map);
	int rv = vm_map_check_protection(map, trunc_page(addr), round_page(end),
	    (vm_prot_t)prot);
	vm_map_unlock_read(map);
	return rv;
}

// A zero answer from the platform hook is not a refusal; the check then falls through to the
// current process's map. Without a thread or an address space the answer is no.
extern "C" int useracc(const void *addr, size_t len, int rw)
{
	if (platform_useracc != nullptr && platform_useracc(addr, len, rw))
		return 1;
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	if (p == nullptr || p->p_vmspace == nullptr)
		return 0;
	return map_allows(&p->p_vmspace->map, (vm_offset_t)addr, len, rw);
}

extern "C" int kernacc(void *addr, u_int len, int rw)
{
	return map_allows(kernel_map, (vm_offset_t)addr, len, rw);
}

// Wires the pages under a user buffer so they stay resident until vsunlock. Returns 0 or an errno;
// on success the caller owes one vsunlock with the same address and length.
extern "C" int vslock(void *addr, size_t len)
{
	struct proc *p = curthread->td_proc;
	u_int npages = 0;
	// The process lock covers reading the limit and checking it, and is dropped before wiring,
	// which can sleep while it faults pages in.
	PROC_LOCK(p);
	uint64_t limit = (uint64_t)lim_cur(p, RLIMIT_MEMLOCK);
	u_int wired = p->p_vmspace != nullptr ?
	    (u_int)pmap_wired_count(&p->p_vmspace->pmap) : 0;
	int error = vm_vslock_check((uintptr_t)addr, len, (u_int)vm_page_max_wired,
	    wired, limit, &npages);
	PROC_UNLOCK(p);
	if (error != 0)
		return error;
	if (p->p_vmspace == nullptr)
		return EFAULT;
	// Wiring works on whole pages: with 4096-byte pages, 8 bytes at 0x1ffc cover 0x1000 to 0x3000,
	// two pages. NOHOLES makes an unmapped gap in the range an error.
	if (vm_map_wire(&p->p_vmspace->map, trunc_page((vm_offset_t)addr),
		round_page((vm_offset_t)addr + len),
		VM_MAP_WIRE_SYSTEM | VM_MAP_WIRE_NOHOLES) != VMR_SUCCESS)
		return EFAULT;
	return 0;
}

// Rounds exactly as vslock does, so the same address and length undo the same pages.
extern "C" void vsunlock(void *addr, size_t len)
{
	struct proc *p = curthread->td_proc;
	if (p->p_vmspace == nullptr)
		return;
	(void)vm_map_unwire(&p->p_vmspace->map, trunc_page((vm_offset_t)addr),
	    round_page((vm_offset_t)addr + len),
	    VM_MAP_WIRE_SYSTEM | VM_MAP_WIRE_NOHOLES);
}

// Process 0's data and stack limits, before any process inherits them:
// the defaults and maxima of the tunables (an infinite soft stack or data
// limit wraps the arithmetic of the stack and loader code). The resident
// set may use at least 512 pages.
extern "C" void vm_init_limits(void *udata)
{
	auto p = static_cast<struct proc *>(udata);
	struct plimit *limp = p->p_limit;

	lim_cur_set(limp, RLIMIT_STACK, (rlim_t)dflssiz);
	lim_max_set(limp, RLIMIT_STACK, (rlim_t)maxssiz);
	lim_cur_set(limp, RLIMIT_DATA, (rlim_t)dfldsiz);
	lim_max_set(limp, RLIMIT_DATA, (rlim_t)maxdsiz);
	// With 300 pages free the floor applies: 512 pages of 4096 bytes give a soft limit of 2097152
	// bytes. The cast below widens the count before the multiplication, so a large count cannot
	// wrap 32 bits.
	u_int pages = cnt.v_free_count > 512 ? cnt.v_free_count : 512;
	lim_cur_set(limp, RLIMIT_RSS, (rlim_t)pages * PAGE_SIZE);
	lim_max_set(limp, RLIMIT_RSS, RLIM_INFINITY);
	EVENTHANDLER_REGISTER(watchdog_panic_event, vm_watchdog_swapcnt, nullptr, 10000);
}
SYSINIT(vm_limits, SI_SUB_VM_CONF, SI_ORDER_FIRST, vm_init_limits, &proc0);

// The watchdog's panic report names swapping while a process is out.
extern "C" void vm_watchdog_swapcnt(void *arg __unused, struct watchdog_msg *msg)
{
	if (vm_swapout_count > 0)
		printf("WATCHDOG_TIMER : %s\n", " SWAP");
	vm_watchdog_swap_note(msg, vm_swapout_count);
}

// --- The swapper ------------------------------------------------------------

extern "C" void kick_proc0(void)
{
	struct thread *td = &thread0;
	mtx_assert(&sched_lock, MA_OWNED);
	if (td->td_inhibitors & TDI_IWAIT) {
		TD_CLR_INHIB(td, TDI_IWAIT);
		if (TD_CAN_RUN(td))
			setrunqueue(td, SRQ_INTR);
	} else
		proc0_rescan = 1;
}

// Brings a process's kernel stacks back and makes its threads runnable. Entered and left with the
// process lock held, but the lock is dropped in between, so callers must recheck what they learned
// before the call. The raised p_lock keeps swapout_procs away meanwhile, as that takes only
// processes whose p_lock is 0.
extern "C" void faultin(struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	// Another thread is already bringing this process in; wait for its wakeup on p_sflag rather
	// than read the stacks twice. msleep gives up the process lock while asleep, so the flag is
	// tested again each time.
	if (p->p_sflag & PS_SWAPPINGIN) {
		while (p->p_sflag & PS_SWAPPINGIN)
			msleep(&p->p_sflag, &p->p_mtx, PVM, "faultin", 0);
		return;
	}
	if (p->p_sflag & PS_INMEM)
		return;
	// Counted once per process brought back, so the count stays the
	// number of processes out of memory.
	++p->p_lock;
	mtx_lock_spin(&sched_lock);
	// Marked before the process lock goes, so that a second caller waits above and the swapper's
	// scan passes over this process.
	p->p_sflag |= PS_SWAPPINGIN;
	mtx_unlock_spin(&sched_lock);
	// Reading stack pages back may sleep on the pager, which is not allowed with this mutex held.
	PROC_UNLOCK(p);
	struct thread *td;
	FOREACH_THREAD_IN_PROC(p, td)
		vm_thread_swapin(td);
	kushmem_reattach(p);
	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	// Both bits change under one hold of sched_lock, so no one holding it sees a process that is
	// neither in memory nor on its way in.
	p->p_sflag &= ~PS_SWAPPINGIN;
	p->p_sflag |= PS_INMEM;
	FOREACH_THREAD_IN_PROC(p, td) {
		// Cleared only now that the stacks are mapped; a thread run earlier would touch an
		// unmapped stack. A thread with another inhibitor, such as a sleep, stays off the run
		// queue until that is gone too.
		TD_CLR_INHIB(td, TDI_SWAPPED);
		if (TD_CAN_RUN(td))
			setrunnable(td);
	}
	mtx_unlock_spin(&sched_lock);
	vm_swapout_count--;
	wakeup(&p->p_sflag);
	--p->p_lock;
}

// The swapper brings nothing in below this mark, since each stack read back would take pages from
// a system already short of them.
static inline bool vm_swapper_free_short()
{
	return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_min;
}

// Process 0 ends up here and never returns. Each round waits for memory, picks the swapped-out
// process with the highest priority and brings it in; with no candidate it parks until kick_proc0.
// Every path that clears proc0_rescan goes on to a new scan, so clearing it drops no request.
extern "C" void scheduler(void *dummy __unused)
{
	struct thread *td0 = curthread;

	// Giant may be held recursively, so it is released until no hold is left; keeping it would
	// block others for as long as this loop runs.
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	for (;;) {
		if (vm_swapper_free_short()) {
			vm_wait();
			mtx_lock_spin(&sched_lock);
			proc0_rescan = 0;
			mtx_unlock_spin(&sched_lock);
			continue;
		}
		struct proc *pp = nullptr;
		// The lowest int value, so the first candidate is taken whatever its priority, even a
		// negative one. The strict comparison below keeps the earlier process on a tie.
		int ppri = -0x7fffffff - 1;
		sx_slock(&allproc_lock);
		struct proc *p;
		LIST_FOREACH(p, &allproc, p_list) {
			if (p->p_sflag & (PS_INMEM | PS_SWAPPINGOUT | PS_SWAPPINGIN))
				continue;
			mtx_lock_spin(&sched_lock);
			struct thread *td;
			FOREACH_THREAD_IN_PROC(p, td) {
				// Only a thread whose sole inhibitor is the swap-out counts. One that also sleeps
				// could not run after a swap-in, so it gives no reason to spend memory.
				if (td->td_inhibitors != TDI_SWAPPED)
					continue;
				int pri = vm_swapin_priority(p->p_swtime,
				    td->td_ksegrp->kg_slptime, p->p_nice,
				    (p->p_sflag & PS_SWAPINREQ) != 0);
				if (pri > ppri) {
					pp = p;
					ppri = pri;
				}
			}
			mtx_unlock_spin(&sched_lock);
		}
		sx_sunlock(&allproc_lock);

		if (pp == nullptr) {
			mtx_lock_spin(&sched_lock);
			// The flag test and the parking happen under the same hold of sched_lock, so a
			// kick_proc0 either comes first and is seen here or comes later and finds TDI_IWAIT
			// set.
			if (!proc0_rescan) {
				TD_SET_INHIB(td0, TDI_IWAIT);
				mi_switch(SW_VOL, nullptr);
			}
			proc0_rescan = 0;
			mtx_unlock_spin(&sched_lock);
			continue;
		}
		p = pp;
		PROC_LOCK(p);
		// The scan's locks were dropped, so the process may have been brought in or begun to move
		// since; then the choice is void and a new scan starts.
		if (p->p_sflag & (PS_INMEM | PS_SWAPPINGOUT | PS_SWAPPINGIN)) {
			PROC_UNLOCK(p);
			mtx_lock_spin(&sched_lock);
			proc0_rescan = 0;
			mtx_unlock_spin(&sched_lock);
			continue;
		}
		mtx_lock_spin(&sched_lock);
		// The request is being served, so it is taken back first; left set, it would raise this
		// process's priority again after a later swap-out.
		p->p_sflag &= ~PS_SWAPINREQ;
		mtx_unlock_spin(&sched_lock);
		faultin(p);
		PROC_UNLOCK(p);
		mtx_lock_spin(&sched_lock);
		// Residence time counts from zero again, as swapout does for time spent out.
		p->p_swtime = 0;
		proc0_rescan = 0;
		mtx_unlock_spin(&sched_lock);
	}
}
SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);

// Process and scheduler locks held; the scheduler lock is dropped around
// the stacks.
static void swapout(struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_assert(&sched_lock, MA_OWNED | MA_NOTRECURSED);
	vm_swap_proc_count++;
	vm_swapout_count++;
	p->p_stats->p_ru.ru_nswap++;
	// Taken while the process still counts as resident, as a record of its size at swap-out.
	p->p_vmspace->swrss = (int32_t)vmspace_resident_count(p->p_vmspace);
	// The state and the inhibitors are set before sched_lock is released, so no thread can be
	// chosen to run while its stack is being unmapped.
	p->p_sflag &= ~PS_INMEM;
	p->p_sflag |= PS_SWAPPINGOUT;
	struct thread *td;
	FOREACH_THREAD_IN_PROC(p, td)
		TD_SET_INHIB(td, TDI_SWAPPED);
	mtx_unlock_spin(&sched_lock);
	// Logged here, not under the scheduler's spin lock.
	kern_log(LOG_CRIT, "swapping out %s[%d] target: %d free: %d\n", p->p_comm,
	    p->p_pid, cnt.v_free_target, cnt.v_free_count + cnt.v_cache_count);
	FOREACH_THREAD_IN_PROC(p, td)
		vm_thread_swapout(td);
	mtx_lock_spin(&sched_lock);
	p->p_sflag &= ~PS_SWAPPINGOUT;
	p->p_swtime = 0;
	// Woken while its stacks went out: the swapper skipped it then, so
	// it is told again now.
	if (p->p_sflag & PS_SWAPINREQ)
		kick_proc0();
}

// Goes over all processes and swaps out those the policy helpers agree to for this action,
// VM_SWAP_NORMAL or VM_SWAP_IDLE. Locks are taken in the order allproc_lock, map, process,
// sched_lock.
extern "C" void swapout_procs(int action)
{
	int didswap = 0;
retry:
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		if (p->p_stat == PRS_NEW || (p->p_flag & (P_SYSTEM | P_KTHREAD)))
			continue;
		struct vmspace *vm = p->p_vmspace;
		if (vm == nullptr)
			continue;
		// The extra reference keeps the address space alive until the vmspace_free at the end of
		// the round, even if the process exits meanwhile.
		atomic_add_int((volatile u_int *)&vm->refs, 1);
		// Only a try: a busy map means the process is skipped, rather than sleeping here with
		// allproc_lock held.
		if (!vm_map_trylock(&vm->map)) {
			vmspace_free(vm);
			continue;
		}
		bool doswap = false;
		PROC_LOCK(p);
		// A non-zero p_lock means someone, faultin for one, needs the process in memory. Stopped,
		// traced and exiting processes are left alone too.
		if (p->p_lock == 0 &&
		    (p->p_flag & (P_STOPPED_SINGLE | P_TRACED | P_SYSTEM | P_WEXIT)) == 0 &&
		    p->p_stat == PRS_NORMAL) {
			mtx_lock_spin(&sched_lock);
			// In memory and not moving in either direction: the two transit bits must be clear and
			// PS_INMEM set.
			bool ok = (p->p_sflag & (PS_INMEM | PS_SWAPPINGOUT | PS_SWAPPINGIN)) ==
			    PS_INMEM;
			u_int minslp = 100000;
			struct ksegrp *kg;
			if (ok) {
				FOREACH_KSEGRP_IN_PROC(p, kg) {
					bool pinned = false;
					struct thread *td;
					FOREACH_THREAD_IN_PROC(p, td) {
						if (td->td_ksegrp == kg &&
						    vm_swapout_thread_pins(td->td_priority,
							td->td_inhibitors))
							pinned = true;
					}
					// One refusing group keeps the whole process in. minslp is passed along
					// through all the groups and then feeds the decision below.
					if (!vm_swapout_group_allows(kg->kg_pri_class,
						kg->kg_slptime, pinned, action,
						(u_int)swap_idle_threshold1,
						(u_int)swap_idle_threshold2, &minslp)) {
						ok = false;
						break;
					}
				}
			}
			if (ok && vm_swapout_decide(action, minslp,
				(u_int)swap_idle_threshold2)) {
				swapout(p);
				didswap++;
				doswap = true;
			}
			mtx_unlock_spin(&sched_lock);
		}
		PROC_UNLOCK(p);
		vm_map_unlock(&vm->map);
		vmspace_free(vm);
		// The list may have changed once its lock is dropped, so the walk starts over. A process
		// just put out fails the PS_INMEM test and is passed over.
		if (doswap) {
			sx_sunlock(&allproc_lock);
			goto retry;
		}
	}
	sx_sunlock(&allproc_lock);
	if (didswap)
		wakeup(&proc0);
}

// --- Kernel stacks ------------------------------------------------------------

// Kernel stacks: the pages of a default object of their own, mapped in
// kernel_map above one unmapped guard page that catches an overflow.
extern "C" void vm_thread_new(struct thread *td, int pages)
{
	pages = vm_kstack_pages(pages);
	vm_object_t ksobj = vm_object_allocate(OBJTYPE_DEFAULT, (vm_pindex_t)pages);
	// One page more than the stack needs: for 2 pages, 3 are reserved, the lowest stays unmapped
	// and td_kstack points at the second. Stacks grow down, so an overflow runs into the lowest
	// page.
	vm_offset_t ks = kmem_alloc_nofault(kernel_map,
					    (vm_size_t)(pages + 1) * PAGE_SIZE);
	if (ks == 0)
		panic("vm_thread_new: kstack allocation failed");
	ks += PAGE_SIZE; // the guard page stays unmapped
	td->td_kstack_obj = ksobj;
	td->td_kstack = ks;
	td->td_kstack_pages = pages;
	// Sized for the largest stack, so the count from vm_kstack_pages must not go above
	// VM_KSTACK_MAX_PAGES.
	vm_page_t ma[VM_KSTACK_MAX_PAGES];
	VM_OBJECT_LOCK(ksobj);
	for (int i = 0; i < pages; i++) {
		vm_page_t m = vm_page_grab(ksobj, (vm_pindex_t)i,
		    VM_ALLOC_NORMAL | VM_ALLOC_RETRY | VM_ALLOC_WIRED |
		    VM_ALLOC_NO_BUSY);
		m->valid = VM_PAGE_BITS_ALL;
		ma[i] = m;
	}
	VM_OBJECT_UNLOCK(ksobj);
	pmap_qenter(ks, ma, pages);
}

// Undoes vm_thread_new in reverse: mapping, pages, object, then addresses. Must not run on the
// stack it frees.
extern "C" void vm_thread_dispose(struct thread *td)
{
	vm_object_t ksobj = td->td_kstack_obj;
	vm_offset_t ks = td->td_kstack;
	int pages = td->td_kstack_pages;

	pmap_qremove(ks, pages);
	VM_OBJECT_LOCK(ksobj);
	for (int i = 0; i < pages; i++) {
		vm_page_t m = vm_page_lookup(ksobj, (vm_pindex_t)i);
		if (m == nullptr)
			panic("vm_thread_dispose: kstack already missing?");
		mtx_lock(&vm_page_queue_mtx);
		vm_page_unwire(m, 0);
		vm_page_free(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(ksobj);
	vm_object_deallocate(ksobj);
	// td_kstack points above the guard page, so the range given back starts one page lower and is
	// one page longer.
	kmem_free(kernel_map, ks - PAGE_SIZE, (vm_size_t)(pages + 1) * PAGE_SIZE);
	td->td_kstack_obj = nullptr;
	td->td_kstack = 0;
	td->td_kstack_pages = 0;
}

// The stack's pages become dirty inactive pages the page daemon may write
// to swap; they stay in their object.
extern "C" void vm_thread_swapout(struct thread *td)
{
	vm_object_t ksobj = td->td_kstack_obj;
	int pages = td->td_kstack_pages;

	cpu_thread_swapout(td);
	pmap_qremove(td->td_kstack, pages);
	VM_OBJECT_LOCK(ksobj);
	for (int i = 0; i < pages; i++) {
		vm_page_t m = vm_page_lookup(ksobj, (vm_pindex_t)i);
		if (m == nullptr)
			panic("vm_thread_swapout: kstack already missing?");
		mtx_lock(&vm_page_queue_mtx);
		// Dirtied before it is unwired, since the page daemon may drop a clean page without
		// writing it, and the stack's contents would be lost.
		vm_page_dirty(m);
		vm_page_unwire(m, 0);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(ksobj);
}

// Reverses vm_thread_swapout: finds or reads each page, wires it and maps the stack at its old
// address, so pointers into the stack stay good.
extern "C" void vm_thread_swapin(struct thread *td)
{
	vm_object_t ksobj = td->td_kstack_obj;
	int pages = td->td_kstack_pages;
	vm_page_t ma[VM_KSTACK_MAX_PAGES];

	VM_OBJECT_LOCK(ksobj);
	for (int i = 0; i < pages; i++) {
		// The page comes back busy, which keeps others off it during the read; vm_page_wakeup
		// below ends that. A page that never left memory is still fully valid and needs no read.
		vm_page_t m = vm_page_grab(ksobj, (vm_pindex_t)i,
		    VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
		if (m->valid != VM_PAGE_BITS_ALL) {
			int rv = vm_pager_get_pages(ksobj, &m, 1, 0);
			if (rv != PAGER_OK)
				panic("vm_thread_swapin: cannot get kstack for proc: %d",
				    td->td_proc->p_pid);
			// Looked up again because the pager may have put another page in this place.
			m = vm_page_lookup(ksobj, (vm_pindex_t)i);
			if (m->valid != VM_PAGE_BITS_ALL)
				vm_page_zero_invalid(m, 1);
			m->valid = VM_PAGE_BITS_ALL;
		}
		ma[i] = m;
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wire(m);
		vm_page_wakeup(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(ksobj);
	pmap_qenter(td->td_kstack, ma, pages);
	cpu_thread_swapin(td);
}

// Sets the current stack aside and gives the thread a new one. There is one place to save to, so a
// second call before the dispose would overwrite the first stack's record.
extern "C" void vm_thread_new_altkstack(struct thread *td, int pages)
{
	td->td_altkstack = td->td_kstack;
	td->td_altkstack_obj = td->td_kstack_obj;
	td->td_altkstack_pages = td->td_kstack_pages;
	vm_thread_new(td, pages);
}

extern "C" void vm_thread_dispose_altkstack(struct thread *td)
{
	// Must come first: it frees whatever the td_kstack fields name, which is still the newer stack
	// until the lines below restore the saved one.
	vm_thread_dispose(td);
	td->td_kstack = td->td_altkstack;
	td->td_kstack_obj = td->td_altkstack_obj;
	td->td_kstack_pages = td->td_altkstack_pages;
	td->td_altkstack = 0;
	td->td_altkstack_obj = nullptr;
	td->td_altkstack_pages = 0;
}

// --- Pages for the image activators -------------------------------------------

extern "C" vm_page_t vm_imgact_hold_page(vm_object_t object, vm_ooffset_t offset)
{
	vm_pindex_t pindex = (vm_pindex_t)(offset >> PAGE_SHIFT);
	VM_OBJECT_LOCK(object);
	vm_page_t m = vm_page_grab(object, pindex, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	if (m->valid != VM_PAGE_BITS_ALL) {
		vm_page_t ma[1] = {m};
		int rv = vm_pager_get_pages(object, ma, 1, 0);
		m = vm_page_lookup(object, pindex);
		if (m == nullptr) {
			VM_OBJECT_UNLOCK(object);
			return nullptr;
		}
		// Nothing usable was read, so the page is freed; left in the object it would stay busy and
		// block the next grab.
		if (rv != PAGER_OK || m->valid == 0) {
			mtx_lock(&vm_page_queue_mtx);
			vm_page_free(m);
			mtx_unlock(&vm_page_queue_mtx);
			VM_OBJECT_UNLOCK(object);
			return nullptr;
		}
		// A file's last page may be read only in part; the rest must read as zeros, not as old
		// memory.
		if (m->valid != VM_PAGE_BITS_ALL)
			vm_page_zero_invalid(m, 1);
	}
	// Held before it is released from busy, so there is no moment when it could be freed.
	mtx_lock(&vm_page_queue_mtx);
	vm_page_hold(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(object);
	return m;
}

// One processor: a plain sf_buf is private to it already.
extern "C" struct sf_buf *vm_imgact_map_page(vm_object_t object, vm_ooffset_t offset)
{
	vm_page_t m = vm_imgact_hold_page(object, offset);
	if (m == nullptr)
		return nullptr;
	return sf_buf_alloc(m, 0);
}

extern "C" void vm_imgact_unmap_page(struct sf_buf *sf)
{
	// Read before sf_buf_free, after which the buffer may be reused for another page.
	vm_page_t m = sf->m;
	sf_buf_free(sf);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unhold(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// A reaped process lets go of its address space.
extern "C" void vm_waitproc(struct proc *p)
{
	if (p->p_vmspace != nullptr)
		vmspace_exitfree(p);
}

// The address-space side of fork: a child shares the parent's space with
// RFMEM and gets a copy-on-write copy otherwise; without RFPROC the caller
// gives up a shared space for a private copy.
extern "C" void shmfork(struct proc *p1, struct proc *p2) __attribute__((weak));
extern "C" void vm_forkproc(struct thread *td, struct proc *p2,
			    struct thread *td2, int flags)
{
	struct proc *p1 = td->td_proc;

	// No child is made: the thread keeps its process, and a space with more than one reference is
	// replaced by a private copy unless 0x20 asks to go on sharing.
	if ((flags & 0x10) == 0) {
		if ((flags & 0x20) == 0 && p1->p_vmspace != nullptr &&
		    p1->p_vmspace->refs > 1)
			vmspace_unshare(p1);
		cpu_fork(td, nullptr, td2, flags);
		return;
	}
	bool share = (flags & 0x20) != 0 || p1->p_vmspace == nullptr;
	if (share) {
		// The child's pointer is matched by a reference of its own, so either process can exit
		// first without freeing the space under the other.
		p2->p_vmspace = p1->p_vmspace;
		if (p1->p_vmspace != nullptr)
			atomic_add_int((volatile u_int *)&p1->p_vmspace->refs, 1);
	}
	// Short of memory, the copy of the space waits until pages come back.
	while (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe)
		vm_wait();
	if (!share) {
		p2->p_vmspace = vmspace_fork(p1->p_vmspace);
		// Only a copied space needs its shared memory segments recorded anew. shmfork is a weak
		// symbol, so its address is null when nothing defines it.
		if (p1->p_vmspace->shm != nullptr && &shmfork != nullptr)
			shmfork(p1, p2);
	}
	cpu_fork(td, p2, td2, flags);
}
