// The system's virtual-memory statistics record and its sysctl export:
// each counter as a read-only leaf (global word plus this CPU's copy), the
// paging thresholds as read-write words.

#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "vm/vm_page.h"

extern "C" {
struct vmmeter cnt;
}

static_assert(offsetof(struct vmmeter, v_page_size) == 25 * 4);
static_assert(offsetof(struct vmmeter, v_free_count) == 30 * 4);
static_assert(offsetof(struct vmmeter, v_free_severe) == 40 * 4);
static_assert(offsetof(struct vmmeter, v_kthreadpages) == 48 * 4);

// A counter leaf: the global word and the same word of this CPU's record.
extern "C" int vcnt(SYSCTL_HANDLER_ARGS)
{
	size_t word = (u_int *)arg1 - (u_int *)&cnt;
	u_int count = ((u_int *)&cnt)[word] + ((u_int *)PCPU_PTR(cnt))[word];
	return SYSCTL_OUT(req, &count, sizeof(count));
}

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
