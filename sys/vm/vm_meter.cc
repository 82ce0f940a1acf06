// The system's virtual-memory statistics record and its sysctl export:
// each counter as a read-only leaf (global word plus this CPU's copy), the
// paging thresholds as read-write words.

#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

extern "C" {
// Answers sysctl reads with single counters, the load averages and a system-wide summary. A
// counter leaf hands vcnt the address of a word in cnt, and vcnt adds the matching word of this
// CPU's record. The summary depends on order: vmtotal_fill clears the active marks on objects,
// walks the processes to count threads and mark the objects they map, and vmtotal_objects then
// adds up the object list by those marks. The load averages and the process list are weak symbols,
// so both paths also run without them.
struct vmmeter cnt;
}

static_assert(offsetof(struct vmmeter, v_page_size) == 25 * 4);
static_assert(offsetof(struct vmmeter, v_free_count) == 30 * 4);
static_assert(offsetof(struct vmmeter, v_free_severe) == 40 * 4);
static_assert(offsetof(struct vmmeter, v_kthreadpages) == 48 * 4);

// A counter leaf: the global word and the same word of this CPU's record.
extern "C" int vcnt(SYSCTL_HANDLER_ARGS)
{
	// arg1 points into cnt, so the difference is an index in words: &cnt.v_free_count, at byte
	// 120, gives 30. The per-CPU record must keep the same layout for that index to reach the same
	// counter. The unsigned sum wraps at 2^32.
	size_t word = (u_int *)arg1 - (u_int *)&cnt;
	u_int count = ((u_int *)&cnt)[word] + ((u_int *)PCPU_PTR(cnt))[word];
	return SYSCTL_OUT(req, &count, sizeof(count));
}

// Numbers 3 to 9 are fixed, so lookups by number keep working. These leaves show the global word
// alone, while the leaves of the same names under vm.stats.vm go through vcnt and add this CPU's
// word.
SYSCTL_UINT(_vm, 3, v_free_min, CTLFLAG_RW, &cnt.v_free_min, 0, "");
SYSCTL_UINT(_vm, 4, v_free_target, CTLFLAG_RW, &cnt.v_free_target, 0, "");
SYSCTL_UINT(_vm, 5, v_free_reserved, CTLFLAG_RW, &cnt.v_free_reserved, 0, "");
SYSCTL_UINT(_vm, 6, v_inactive_target, CTLFLAG_RW, &cnt.v_inactive_target, 0, "");
SYSCTL_UINT(_vm, 7, v_cache_min, CTLFLAG_RW, &cnt.v_cache_min, 0, "");
SYSCTL_UINT(_vm, 8, v_cache_max, CTLFLAG_RW, &cnt.v_cache_max, 0, "");
SYSCTL_UINT(_vm, 9, v_pageout_free_min, CTLFLAG_RW, &cnt.v_pageout_free_min, 0, "");
SYSCTL_UINT(_vm, OID_AUTO, v_free_severe, CTLFLAG_RW, &cnt.v_free_severe, 0, "");

SYSCTL_NODE(_vm, OID_AUTO, stats, CTLFLAG_RW, 0, "VM meter stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, sys, CTLFLAG_RW, 0, "VM meter sys stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, vm, CTLFLAG_RW, 0, "VM meter vm stats");
SYSCTL_NODE(_vm_stats, OID_AUTO, misc, CTLFLAG_RW, 0, "VM meter misc stats");

// The word argument is both the leaf's name and the member whose address becomes arg1, so the two
// cannot drift apart. The member must be 4 bytes wide, since vcnt copies out a u_int.
#define VCNT(parent, word, descr)                                              \
	SYSCTL_PROC(parent, OID_AUTO, word, CTLTYPE_UINT | CTLFLAG_RD,         \
		    &cnt.word, 0, vcnt, "IU", descr)

VCNT(_vm_stats_sys, v_swtch, "Context switches");
VCNT(_vm_stats_sys, v_trap, "Traps");
VCNT(_vm_stats_sys, v_syscall, "Syscalls");
VCNT(_vm_stats_sys, v_intr, "Hardware interrupts");
VCNT(_vm_stats_sys, v_soft, "Software interrupts");
VCNT(_vm_stats_vm, v_vm_faults, "VM faults");
VCNT(_vm_stats_vm, v_cow_faults, "COW faults");
VCNT(_vm_stats_vm, v_cow_optim, "Optimized COW faults");
VCNT(_vm_stats_vm, v_zfod, "Zero fill");
VCNT(_vm_stats_vm, v_ozfod, "Optimized zero fill");
VCNT(_vm_stats_vm, v_swapin, "Swapin operations");
VCNT(_vm_stats_vm, v_swapout, "Swapout operations");
VCNT(_vm_stats_vm, v_swappgsin, "Swapin pages");
VCNT(_vm_stats_vm, v_swappgsout, "Swapout pages");
VCNT(_vm_stats_vm, v_vnodein, "Vnodein operations");
VCNT(_vm_stats_vm, v_vnodeout, "Vnodeout operations");
VCNT(_vm_stats_vm, v_vnodepgsin, "Vnodein pages");
VCNT(_vm_stats_vm, v_vnodepgsout, "Vnodeout pages");
VCNT(_vm_stats_vm, v_intrans, "In transit page blocking");
VCNT(_vm_stats_vm, v_reactivated, "Reactivated pages");
VCNT(_vm_stats_vm, v_pdwakeups, "Pagedaemon wakeups");
VCNT(_vm_stats_vm, v_pdpages, "Pagedaemon page scans");
VCNT(_vm_stats_vm, v_dfree, "");
VCNT(_vm_stats_vm, v_pfree, "");
VCNT(_vm_stats_vm, v_tfree, "");
VCNT(_vm_stats_vm, v_page_size, "");
VCNT(_vm_stats_vm, v_page_count, "");
VCNT(_vm_stats_vm, v_free_reserved, "");
VCNT(_vm_stats_vm, v_free_target, "");
VCNT(_vm_stats_vm, v_free_min, "");
VCNT(_vm_stats_vm, v_free_count, "");
VCNT(_vm_stats_vm, v_wire_count, "");
VCNT(_vm_stats_vm, v_active_count, "");
VCNT(_vm_stats_vm, v_inactive_target, "");
VCNT(_vm_stats_vm, v_inactive_count, "");
VCNT(_vm_stats_vm, v_cache_count, "");
VCNT(_vm_stats_vm, v_cache_min, "");
VCNT(_vm_stats_vm, v_cache_max, "");
VCNT(_vm_stats_vm, v_pageout_free_min, "");
VCNT(_vm_stats_vm, v_interrupt_free_min, "");
VCNT(_vm_stats_vm, v_forks, "Number of fork() calls");
VCNT(_vm_stats_vm, v_vforks, "Number of vfork() calls");
VCNT(_vm_stats_vm, v_rforks, "Number of rfork() calls");
VCNT(_vm_stats_vm, v_kthreads, "Number of fork() calls by kernel");
VCNT(_vm_stats_vm, v_forkpages, "VM pages affected by fork()");
VCNT(_vm_stats_vm, v_vforkpages, "VM pages affected by vfork()");
VCNT(_vm_stats_vm, v_rforkpages, "VM pages affected by rfork()");
VCNT(_vm_stats_vm, v_kthreadpages, "VM pages affected by fork() by kernel");

SYSCTL_INT(_vm_stats_misc, OID_AUTO, zero_page_count, CTLFLAG_RD,
	   &vm_page_zero_count, 0, "");

// --- Summaries ------------------------------------------------------------

static_assert(sizeof(struct vmtotal) == 48);
// The summary is copied out whole as raw bytes, so a moved field would change what programs read.
static_assert(offsetof(struct vmtotal, t_sw) == 8);
static_assert(offsetof(struct vmtotal, t_vm) == 12);
static_assert(offsetof(struct vmtotal, t_armshr) == 40);
static_assert(offsetof(struct vmtotal, t_free) == 44);
static_assert(sizeof(struct loadavg) == 16);

// The scheduler keeps the load averages; linked in with it.
extern "C" fixpt_t averunnable_ldavg[3] __attribute__((weak));
extern "C" long averunnable_fscale __attribute__((weak));

// Hides the pointer's origin from the compiler, which could otherwise assume that a declared
// object has a non-null address and drop the callers' null tests.
template <typename T> static T *weak_address(T *p)
{
	__asm__("" : "+r"(p));   // a weak symbol's address may be 0
	return p;
}

extern "C" void vm_loadavg_get(struct loadavg *la)
{
	bzero(la, sizeof(*la));
	fixpt_t *ldavg = weak_address(averunnable_ldavg);
	long *fscale = weak_address(&averunnable_fscale);
	if (ldavg != nullptr)
		for (int i = 0; i < 3; i++)
			la->ldavg[i] = ldavg[i];
	// Readers divide the averages by this scale, so it falls back to FSCALE rather than 0 when no
	// scheduler is linked in.
	la->fscale = fscale != nullptr ? *fscale : FSCALE;
}

extern "C" int sysctl_vm_loadavg(SYSCTL_HANDLER_ARGS)
{
	struct loadavg la;
	vm_loadavg_get(&la);
	return SYSCTL_OUT(req, &la, sizeof(la));
}
SYSCTL_PROC(_vm, 2, loadavg, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_vm_loadavg,
    "S,loadavg", "Machine loadaverage history");

#ifndef HOST_TEST
// Threads of one process into the five state fields.
static void vmtotal_count_thread(struct vmtotal *t, struct thread *td)
{
	if (TD_IS_RUNNING(td) || TD_ON_RUNQ(td)) {
		t->t_rq++;
	} else if (TD_CAN_RUN(td)) {
		t->t_sw++;
	} else if (TD_IS_INHIBITED(td)) {
		// The swapped test is an equality, not a bit test: a thread that is swapped out and also
		// asleep has two inhibitors set and goes on to the sleep test below.
		if (TD_ON_LOCK(td) || (td->td_inhibitors == TDI_SWAPPED))
			t->t_sw++;
		else if (TD_IS_SLEEPING(td) || TD_IS_SUSPENDED(td) ||
		    (td->td_inhibitors & TDI_IWAIT)) {
			// Priority 84 still counts in t_dw; 85 goes to t_sl.
			if (td->td_priority <= 84)
				t->t_dw++;
			else
				t->t_sl++;
		}
	}
}
#endif

// The objects part: the memory fields from the object list.
extern "C" void vmtotal_objects(struct vmtotal *t)
{
	// Fields other than t_free are added to, not set, so the caller must pass a zeroed record.
	mtx_lock(&vm_object_list_mtx);
	vm_object_t object;
	TAILQ_FOREACH(object, &vm_object_list, object_list) {
		if (object->type == OBJTYPE_DEVICE)
			continue;
		bool active = (object->flags & OBJ_ACTIVE) != 0;
		t->t_vm += (int32_t)object->size;
		t->t_rm += object->resident_page_count;
		if (active) {
			t->t_avm += (int32_t)object->size;
			t->t_arm += object->resident_page_count;
		}
		// An object of 10 pages with 4 resident, active and with two shadows, adds 10 to t_vm,
		// t_avm, t_vmshr and t_avmshr, and 4 to the four resident fields. With one shadow it skips
		// the shared ones.
		if (object->shadow_count > 1) {
			t->t_vmshr += (int32_t)object->size;
			t->t_rmshr += object->resident_page_count;
			if (active) {
				t->t_avmshr += (int32_t)object->size;
				t->t_armshr += object->resident_page_count;
			}
		}
	}
	mtx_unlock(&vm_object_list_mtx);
	t->t_free = cnt.v_free_count + cnt.v_cache_count;
}

// The process list, where processes are linked in.
extern "C" struct proclist allproc __attribute__((weak));

extern "C" void vmtotal_fill(struct vmtotal *t)
{
	bzero(t, sizeof(*t));
	// Active marks are recomputed; objects busy elsewhere keep theirs,
	// so the active figures may come out high.
	mtx_lock(&vm_object_list_mtx);
	vm_object_t object;
	TAILQ_FOREACH(object, &vm_object_list, object_list) {
		// Waiting for a busy object here would hold up everyone who needs the list mutex, so it is
		// passed over.
		if (!VM_OBJECT_TRYLOCK(object))
			continue;
		vm_object_clear_flag(object, OBJ_ACTIVE);
		VM_OBJECT_UNLOCK(object);
	}
	mtx_unlock(&vm_object_list_mtx);

#ifndef HOST_TEST   // host tests have no processes
	struct proclist *procs = weak_address(&allproc);
	if (procs != nullptr) {
		sx_slock(&allproc_lock);
		struct proc *p;
		LIST_FOREACH(p, procs, p_list) {
			if (p->p_flag & P_SYSTEM)
				continue;
			// Holds thread states still while they are counted. It is a spin mutex, so it must be
			// released before the map lock below, which may sleep.
			mtx_lock_spin(&sched_lock);
			if (p->p_stat == PRS_NEW) {
				mtx_unlock_spin(&sched_lock);
				continue;
			}
			struct thread *td;
			TAILQ_FOREACH(td, &p->p_threads, td_plist)
				vmtotal_count_thread(t, td);
			mtx_unlock_spin(&sched_lock);

			struct vmspace *vm = p->p_vmspace;
			if (vm == nullptr)
				continue;
			int paging = 0;
			vm_map_t map = &vm->map;
			vm_map_lock_read(map);
			for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) {
				// In a submap entry the union holds a map pointer, which must not be locked as an
				// object.
				if ((e->entry_flags & EF_SUBMAP) || e->object.vm_object == nullptr)
					continue;
				vm_object_t o = e->object.vm_object;
				VM_OBJECT_LOCK(o);
				vm_object_set_flag(o, OBJ_ACTIVE);
				paging |= o->paging_in_progress;
				VM_OBJECT_UNLOCK(o);
			}
			vm_map_unlock_read(map);
			// Counts processes, not objects: one with three objects paging still adds 1.
			if (paging)
				t->t_pw++;
		}
		sx_sunlock(&allproc_lock);
	}
#endif
	vmtotal_objects(t);
}

extern "C" int vmtotal(SYSCTL_HANDLER_ARGS)
{
	// The keyword struct is needed, because the function's own name hides the type's.
	struct vmtotal total;
	vmtotal_fill(&total);
	return SYSCTL_OUT(req, &total, sizeof(total));
}
SYSCTL_PROC(_vm, 1, vmtotal, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, sizeof(struct vmtotal),
    vmtotal, "S,vmtotal", "System virtual memory statistics");
