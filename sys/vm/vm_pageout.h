#pragma once
// The page daemon, the vm daemon and the low-memory mechanisms around them.

#include "sys/types.h"
#include "vm/vm.h"
#include "i386/include/pmap.h"

struct vm_page;
struct vm_object;
struct vm_map;
struct vmmeter;
struct mtx;
struct knlist;

// Notes of the memory filter (-14), accumulated in the knote's fflags.
#define NOTE_MEM_PRESSURE 0x1
#define NOTE_MEM_SCANDONE 0x2

// Swap-out requests of the vm daemon (swapout_procs actions).
#define VM_SWAP_NORMAL 0x1
#define VM_SWAP_IDLE 0x2

__BEGIN_DECLS
extern int vm_pageout_algorithm, vm_max_launder, vm_pageout_stats_max;
extern int vm_pageout_stats_interval, vm_pageout_full_stats_interval;
extern int vm_swap_enabled, vm_swap_idle_enabled;
extern int defer_swap_pageouts, disable_swap_pageouts, pageout_lock_miss;
extern int vm_do_kill_bigprocs, pageout_hogticks, pmap_msg_interval;
extern int yield_inactive, yield_active, yield_page_stat, yield_pmap;
extern int vm_pageout_page_count, vm_pageout_req_swapout, vm_daemon_needed;
extern int vm_page_max_wired;
extern int vm_uncache_interval, vm_uncache_freepg, vm_uncache_needed;
extern int low_mem_signal_enabled, low_mem_sig_interval, low_mem_sig_count;
extern int vm_min_percent_desired, vm_mem_pressure, vm_pressure_count;
extern u_int vm_percent_free, kmem_avail_percent;
extern int vm_kmem_memp_begn, kmem_pressure, kmem_pressure_count, vm_debug;
extern struct knlist vm_mem_queue;

// The start thresholds for a machine of `pages` pages with `freep` free
// (and `contig` in the contiguous pool); page_count and max_wired are
// vm_pageout_page_count and vm_page_max_wired.
void vm_pageout_set_thresholds(struct vmmeter *c, u_int pages, u_int freep,
			       u_int contig, int ratio, int *page_count, int *max_wired);
void vm_pageout(void);
void vm_pageout_scan(int pass);
void vm_pageout_page_stats(void);
int vm_pageout_flush(struct vm_page **mc, int count, int flags);
int vm_pageout_clean(struct vm_page *m);
int pageout_yield(struct mtx *lock, struct vm_page *m, struct vm_page *marker,
		  struct vm_page **next, int *counter);
int vm_pageout_fallback_object_lock(struct vm_page *m, struct vm_page **next);
void vm_pageout_object_deactivate_pages(pmap_t pmap, struct vm_object *object,
					long desired);
void vm_pageout_map_deactivate_pages(struct vm_map *map, long desired);
void vm_req_vmdaemon(int req);
void vm_daemon(void);
void vm_pageout_pmap_collect(void);
void vm_uncache(void);
int vm_uncache_one(void);
void signal_low_mem(void);
void log_vm_page_crunch(void);
int vm_page_crunch(void);
void log_kmem_map_crunch(void);
void vm_pressure_knote_init(void);
__END_DECLS
