// User-memory access checks and wiring, and process 0's last job: the
// swapper. With no processes to swap yet it only idles.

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

// Until processes have address spaces of their own, user memory is the
// range below VM_MAXUSER_ADDRESS and none of it is ever paged out: access
// is a range check and wiring has nothing to hold down.
static bool user_range(const void *addr, size_t len)
{
	uintptr_t a = (uintptr_t)addr;
	return a <= VM_MAXUSER_ADDRESS && len <= VM_MAXUSER_ADDRESS - a;
}

extern "C" int useracc(const void *addr, size_t len, int rw __unused)
{
	return user_range(addr, len);
}

// Whether the kernel map grants rw on the whole range.
extern "C" int kernacc(void *addr, u_int len, int rw)
{
	vm_offset_t saddr = trunc_page((vm_offset_t)addr);
	vm_offset_t eaddr = (vm_offset_t)addr + len;
	if (eaddr < (vm_offset_t)addr || round_page(eaddr) < eaddr)
		return 0;
	eaddr = round_page(eaddr);
	vm_map_lock_read(kernel_map);
	int rv = vm_map_check_protection(kernel_map, saddr, eaddr, (vm_prot_t)rw);
	vm_map_unlock_read(kernel_map);
	return rv;
}

extern "C" int vslock(void *addr, size_t len)
{
	return user_range(addr, len) ? 0 : EINVAL;
}

extern "C" void vsunlock(void *addr __unused, size_t len __unused)
{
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
	u_int pages = cnt.v_free_count > 512 ? cnt.v_free_count : 512;
	lim_cur_set(limp, RLIMIT_RSS, (rlim_t)pages * PAGE_SIZE);
	lim_max_set(limp, RLIMIT_RSS, RLIM_INFINITY);
}
SYSINIT(vm_limits, SI_SUB_VM_CONF, SI_ORDER_FIRST, vm_init_limits, &proc0);

extern "C" void scheduler(void *dummy __unused)
{
	struct thread *td = curthread;

	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	if (bootverbose)
		printf("swapper: nothing to schedule, idling\n");
	// Nothing is ever swapped out yet: thread 0 waits as for an interrupt
	// and gives the processor to the others.
	for (;;) {
		mtx_lock_spin(&sched_lock);
		TD_SET_INHIB(td, TDI_IWAIT);
		mi_switch(SW_VOL, nullptr);
		mtx_unlock_spin(&sched_lock);
	}
}
SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);

// Kernel stacks: the pages of a default object of their own, mapped in
// kernel_map above one unmapped guard page that catches an overflow.
extern "C" void vm_thread_new(struct thread *td, int pages)
{
	if (pages <= 1)
		pages = KSTACK_PAGES;
	vm_object_t ksobj = vm_object_allocate(OBJTYPE_DEFAULT, (vm_pindex_t)pages);
	vm_offset_t ks = kmem_alloc_nofault(kernel_map,
					    (vm_size_t)(pages + 1) * PAGE_SIZE);
	if (ks == 0)
		panic("vm_thread_new: kstack allocation failed");
	ks += PAGE_SIZE; // the guard page stays unmapped
	td->td_kstack_obj = ksobj;
	td->td_kstack = ks;
	td->td_kstack_pages = pages;
	vm_page_t ma[16];
	KASSERT(pages <= 16, ("vm_thread_new: %d pages", pages));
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
	kmem_free(kernel_map, ks - PAGE_SIZE, (vm_size_t)(pages + 1) * PAGE_SIZE);
	td->td_kstack_obj = nullptr;
	td->td_kstack = 0;
	td->td_kstack_pages = 0;
}

extern "C" void vm_thread_new_altkstack(struct thread *td, int pages)
{
	td->td_altkstack = td->td_kstack;
	td->td_altkstack_obj = td->td_kstack_obj;
	td->td_altkstack_pages = td->td_kstack_pages;
	vm_thread_new(td, pages);
}

extern "C" void vm_thread_dispose_altkstack(struct thread *td)
{
	vm_thread_dispose(td);
	td->td_kstack = td->td_altkstack;
	td->td_kstack_obj = td->td_altkstack_obj;
	td->td_kstack_pages = td->td_altkstack_pages;
	td->td_altkstack = 0;
	td->td_altkstack_obj = nullptr;
	td->td_altkstack_pages = 0;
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

	if ((flags & 0x10) == 0) {
		if ((flags & 0x20) == 0 && p1->p_vmspace != nullptr &&
		    p1->p_vmspace->refs > 1)
			vmspace_unshare(p1);
		cpu_fork(td, nullptr, td2, flags);
		return;
	}
	if ((flags & 0x20) != 0 || p1->p_vmspace == nullptr) {
		p2->p_vmspace = p1->p_vmspace;
		if (p1->p_vmspace != nullptr)
			atomic_add_int((volatile u_int *)&p1->p_vmspace->refs, 1);
	} else {
		p2->p_vmspace = vmspace_fork(p1->p_vmspace);
		if (p1->p_vmspace->shm != nullptr && &shmfork != nullptr)
			shmfork(p1, p2);
	}
	while (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe)
		vm_wait();
	cpu_fork(td, p2, td2, flags);
}
