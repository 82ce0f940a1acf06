// The kernel/user shared page: one page of kernel memory that the
// timekeeping code keeps a copy of its state in, for user programs that
// read the time without a system call. A process asks for it through
// vm.kushmem; the page goes straight into its page tables, read-only and
// with no map entry, so fork, swap-in and mmap enter it again wherever
// the tables may have lost it.

#include "sys/kernel.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/kushmem.h"
#include "vm/kushmem_page.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

static_assert(TC_SHARED_TH_OFF + sizeof(struct timehands) == TC_SHARED_GEN_OFF);
static_assert(TC_SHARED_TC_OFF + sizeof(struct timecounter) <= TC_SHARED_BOOTTIME_OFF);
// The user-visible layout.
static_assert(TC_SHARED_MAGIC == 0x1234 && TC_SHARED_VERSION == 1);
static_assert(TC_SHARED_TC_OFF == 4 && sizeof(struct timecounter) == 52);
static_assert(TC_SHARED_BOOTTIME_OFF == 56 && sizeof(struct timeval) == 8);
static_assert(TC_SHARED_TH_OFF == 64 && sizeof(struct timehands) == 60);
static_assert(TC_SHARED_GEN_OFF == 124);
static_assert(KUSHMEM_TC_OFF == TC_SHARED_TC_OFF && KUSHMEM_BOOTTIME_OFF == TC_SHARED_BOOTTIME_OFF &&
	      KUSHMEM_TH_OFF == TC_SHARED_TH_OFF && KUSHMEM_GEN_OFF == TC_SHARED_GEN_OFF &&
	      KUSHMEM_DATA_LEN == TC_SHARED_GEN_OFF - TC_SHARED_TC_OFF);

extern "C" {
caddr_t ku_shmemp;

void kushmem_time_init(void)
{
	if (ku_shmemp == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ku_shmemp",
		      __FILE__, 123);
	ku_timecounterp = (struct timecounter *)(ku_shmemp + TC_SHARED_TC_OFF);
	ku_boottimep = (struct timeval *)(ku_shmemp + TC_SHARED_BOOTTIME_OFF);
	ku_timehandp = (struct timehands *)(ku_shmemp + TC_SHARED_TH_OFF);
	// The generation first: the time code copies in once it is non-zero.
	*(volatile uint16_t *)ku_shmemp = TC_SHARED_MAGIC;
	*(volatile uint8_t *)(ku_shmemp + 2) = TC_SHARED_VERSION;
	auto *gen = (volatile u_int *)(ku_shmemp + TC_SHARED_GEN_OFF);
	*gen = 1;
	ku_generationp = gen;
}

void kushmem_md_init(void)
{
	kushmem_time_init();
}

void kushmem_init(void)
{
	vm_offset_t page = kmem_alloc(kernel_map, PAGE_SIZE);
	if (page == 0)
		panic("%s: failed to allocate kernel-user shared page", "kushmem_init");
	ku_shmemp = (caddr_t)page;
	bzero(ku_shmemp, PAGE_SIZE);
	kushmem_md_init();
}

void kushmem_attach(struct proc *p, vm_offset_t uaddr)
{
	if (ku_shmemp == nullptr || p->p_vmspace == nullptr || uaddr == 0)
		return;
	// The kernel's translation, whether a 4 MB or a 4 KB mapping.
	vm_paddr_t pa = pmap_kextract((vm_offset_t)ku_shmemp);
	vm_page_t m = PHYS_TO_VM_PAGE(pa);
	pmap_enter(&p->p_vmspace->pmap, uaddr, m, VM_PROT_READ, 0);
	PROC_LOCK(p);
	p->p_mflag |= PM_SHAREDPAGE;
	PROC_UNLOCK(p);
}

void kushmem_fork(struct proc *parent, struct proc *child, vm_offset_t uaddr)
{
	if (parent->p_mflag & PM_SHAREDPAGE)
		kushmem_attach(child, uaddr);
}

void kushmem_reattach(struct proc *p)
{
	if (p->p_mflag & PM_SHAREDPAGE)
		kushmem_attach(p, p->p_sysent->sv_shared_page);
}
}

// Writing 1 maps the page into the caller and answers its address;
// reading answers the address while the caller has the page mapped there.
static int sysctl_ku_shmem(SYSCTL_HANDLER_ARGS)
{
	struct proc *p = req->td->td_proc;
	u_long uaddr = p->p_sysent->sv_shared_page;

	if (req->newptr != nullptr) {
		u_long val;
		int error = SYSCTL_IN(req, &val, sizeof(val));
		if (error != 0)
			return error;
		if (val != 1 || uaddr == 0 || p->p_vmspace == nullptr)
			return EINVAL;
		kushmem_attach(p, uaddr);
		return SYSCTL_OUT(req, &uaddr, sizeof(uaddr));
	}
	u_long ans = 0;
	if (uaddr != 0 && p->p_vmspace != nullptr &&
	    pmap_extract(&p->p_vmspace->pmap, uaddr) != 0)
		ans = uaddr;
	return SYSCTL_OUT(req, &ans, sizeof(ans));
}
SYSCTL_PROC(_vm, OID_AUTO, kushmem, CTLTYPE_ULONG | CTLFLAG_RW | CTLFLAG_ANYBODY,
	    nullptr, 0, sysctl_ku_shmem, "LU", "Map the kernel/user shared page");
