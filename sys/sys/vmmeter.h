#pragma once
// VM event counters; the global record and each CPU's copy share this layout.

#include "sys/types.h"

struct vmmeter {
	u_int v_swtch, v_trap, v_syscall, v_intr, v_soft;
	u_int v_vm_faults, v_cow_faults, v_cow_optim, v_zfod, v_ozfod;
	u_int v_swapin, v_swapout, v_swappgsin, v_swappgsout;
	u_int v_vnodein, v_vnodeout, v_vnodepgsin, v_vnodepgsout;
	u_int v_intrans, v_reactivated, v_pdwakeups, v_pdpages;
	u_int v_dfree, v_pfree, v_tfree;
	u_int v_page_size, v_page_count, v_free_reserved, v_free_target;
	u_int v_free_min, v_free_count, v_wire_count, v_active_count;
	u_int v_inactive_target, v_inactive_count, v_cache_count;
	u_int v_cache_min, v_cache_max, v_pageout_free_min;
	u_int v_interrupt_free_min, v_free_severe;
	u_int v_forks, v_vforks, v_rforks, v_kthreads;
	u_int v_forkpages, v_vforkpages, v_rforkpages, v_kthreadpages;
};
static_assert(sizeof(struct vmmeter) == 49 * 4);

// "vm.vmtotal": processes by state and memory by use, in pages.
struct vmtotal {
	int16_t t_rq;      // on the run queue or running
	int16_t t_dw;      // short-term (disk) wait
	int16_t t_pw;      // paging in progress on a mapped object
	int16_t t_sl;      // sleeping long
	int16_t t_sw;      // runnable but swapped, on a lock or not queued
	uint16_t t_pad;
	int32_t t_vm;      // virtual pages
	int32_t t_avm;     // active virtual pages
	int32_t t_rm;      // resident pages
	int32_t t_arm;     // active resident pages
	int32_t t_vmshr;   // shared virtual pages
	int32_t t_avmshr;  // active shared virtual pages
	int32_t t_rmshr;   // shared resident pages
	int32_t t_armshr;  // active shared resident pages
	int32_t t_free;    // free and cached pages
};

// "vm.loadavg": the scheduler's load averages in fixed point.
struct loadavg {
	uint32_t ldavg[3];
	long fscale;
};

__BEGIN_DECLS
extern struct vmmeter cnt; // the system's record
void vmtotal_fill(struct vmtotal *t);
void vmtotal_objects(struct vmtotal *t);
void vm_loadavg_get(struct loadavg *la);
__END_DECLS
