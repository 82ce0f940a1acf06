// The page daemon: it sizes the free-page thresholds once, then sleeps until
// an allocation falls short and scans the inactive queue (freeing, caching
// or laundering pages) and the active queue (ageing pages towards the
// inactive queue). Between shortages it ages active pages slowly. The vm
// daemon enforces resident-set limits and starts whole-process swap-out;
// the uncache daemon turns cached pages into free ones for interrupt-time
// allocations; user space hears of pressure through filter -14 and init
// through a signal.

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/sched.h"
#include "sys/libkern.h"
#include "sys/vnode.h"
#include "vm/swap_pager.h"
#include "vm/uma.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"

static_assert(EVFILT_LOWMEM == -14 && NOTE_MEM_PRESSURE == 1 && NOTE_MEM_SCANDONE == 2);
static_assert(PG_MARKER == 0x1000 && EV_CLEAR == 0x20);

typedef void (*vm_lowmem_handler_t)(void *, int);
EVENTHANDLER_DECLARE(vm_lowmem, vm_lowmem_handler_t);

extern "C" {
struct proc *pageproc;            // the page daemon, once started
[[maybe_unused]] static struct proc *vmproc;
static struct proc *uncacheproc;

int vm_pageout_algorithm;
// Counted in successful laundering calls, not pages, since one call can write a whole cluster. A
// first scan uses at least 1; later passes use 10000 instead.
int vm_max_launder = 32;
int vm_pageout_stats_max;
int vm_pageout_stats_interval;
int vm_pageout_full_stats_interval;
int vm_swap_enabled = 1;
int vm_swap_idle_enabled;
int defer_swap_pageouts;
int disable_swap_pageouts;
int pageout_lock_miss;
int vm_do_kill_bigprocs;
int pageout_hogticks;
int yield_inactive, yield_active, yield_page_stat, yield_pmap;
int pmap_msg_interval = 180;
// Pages per write cluster. vm_pageout_clean starts in the middle of a 32-slot array, so this must
// not exceed 16; small machines get 8.
int vm_pageout_page_count = 16;
int vm_pageout_req_swapout;
int vm_daemon_needed;
int vm_page_max_wired;

int vm_uncache_interval = 1;
int vm_uncache_freepg;
int vm_uncache_needed;
int low_mem_signal_enabled;
int low_mem_sig_interval = 1;
int low_mem_sig_count;
int vm_min_percent_desired = 20;
u_int vm_percent_free;
int vm_mem_pressure;
int vm_pressure_count;
int vm_kmem_memp_begn = 15;
u_int kmem_avail_percent;
int kmem_pressure;
int kmem_pressure_count;
int vm_debug;
struct mtx mtx_vm_mem_queue;
struct knlist vm_mem_queue;
static int cache_last_free;
static int32_t low_mem_last_signal, low_mem_last_log;
static bool low_mem_signalled, low_mem_logged;
}

SYSCTL_INT(_vm, OID_AUTO, pageout_algorithm, CTLFLAG_RW, &vm_pageout_algorithm, 0,
    "LRU page mgmt");
SYSCTL_INT(_vm, OID_AUTO, max_launder, CTLFLAG_RW, &vm_max_launder, 0,
    "Limit dirty flushes in pageout");
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_max, CTLFLAG_RW, &vm_pageout_stats_max, 0,
    "Max pageout stats scan length");
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_interval, CTLFLAG_RW,
    &vm_pageout_stats_interval, 0, "Interval for partial stats scan");
SYSCTL_INT(_vm, OID_AUTO, pageout_full_stats_interval, CTLFLAG_RW,
    &vm_pageout_full_stats_interval, 0, "Interval for full stats scan");
SYSCTL_INT(_vm, OID_AUTO, swap_enabled, CTLFLAG_RW, &vm_swap_enabled, 0,
    "Enable entire process swapout");
SYSCTL_INT(_vm, OID_AUTO, swap_idle_enabled, CTLFLAG_RW, &vm_swap_idle_enabled, 0,
    "Allow swapout on idle criteria");
SYSCTL_INT(_vm, OID_AUTO, defer_swapspace_pageouts, CTLFLAG_RW, &defer_swap_pageouts, 0,
    "Give preference to dirty pages in mem");
SYSCTL_INT(_vm, OID_AUTO, disable_swapspace_pageouts, CTLFLAG_RW,
    &disable_swap_pageouts, 0, "Disallow swapout of dirty pages");
SYSCTL_INT(_vm, OID_AUTO, pageout_lock_miss, CTLFLAG_RD, &pageout_lock_miss, 0,
    "vget() lock misses during pageout");
SYSCTL_INT(_vm, OID_AUTO, vmkill_bigprocs, CTLFLAG_RW, &vm_do_kill_bigprocs, 0, "");
SYSCTL_INT(_vm, OID_AUTO, pageout_hogticks, CTLFLAG_RW, &pageout_hogticks, 0, "");
SYSCTL_INT(_vm, OID_AUTO, yield_inactive, CTLFLAG_RD, &yield_inactive, 0, "");
SYSCTL_INT(_vm, OID_AUTO, yield_active, CTLFLAG_RD, &yield_active, 0, "");
SYSCTL_INT(_vm, OID_AUTO, yield_page_stat, CTLFLAG_RD, &yield_page_stat, 0, "");
SYSCTL_INT(_vm, OID_AUTO, pmap_msg_interval, CTLFLAG_RW, &pmap_msg_interval, 0, "");

SYSCTL_INT(_vm, OID_AUTO, vmuncache_interval, CTLFLAG_RW, &vm_uncache_interval, 0, "");
SYSCTL_INT(_vm, OID_AUTO, vmuncache_freepg, CTLFLAG_RD, &vm_uncache_freepg, 0, "");
SYSCTL_INT(_vm, OID_AUTO, low_mem_sig_enabled, CTLFLAG_RW, &low_mem_signal_enabled, 0, "");
SYSCTL_INT(_vm, OID_AUTO, low_mem_sig_interval, CTLFLAG_RW, &low_mem_sig_interval, 0, "");
SYSCTL_INT(_vm, OID_AUTO, low_mem_sig_count, CTLFLAG_RD, &low_mem_sig_count, 0, "");
SYSCTL_INT(_vm, OID_AUTO, min_percent_alarm, CTLFLAG_RW, &vm_min_percent_desired, 0,
    "Min mem percent alarm");
SYSCTL_INT(_vm, OID_AUTO, mem_pressure, CTLFLAG_RD, &vm_mem_pressure, 0, "Mem pressure");
SYSCTL_INT(_vm, OID_AUTO, pressure_count, CTLFLAG_RW, &vm_pressure_count, 0,
    "Mem pressure count");
SYSCTL_INT(_vm, OID_AUTO, kmem_pressure, CTLFLAG_RD, &kmem_pressure, 0, "Mem pressure");
SYSCTL_INT(_vm, OID_AUTO, kmem_pressure_count, CTLFLAG_RW, &kmem_pressure_count, 0,
    "Mem pressure count");

static inline u_int vm_free_pages() { return cnt.v_free_count + cnt.v_cache_count; }
static inline bool vm_page_count_min() { return vm_free_pages() < cnt.v_free_min; }
static inline bool vm_page_count_severe() { return vm_free_pages() < cnt.v_free_severe; }
static inline bool vm_page_count_target() { return vm_free_pages() < cnt.v_free_target; }
static inline bool vm_paging_needed()
{
	return vm_free_pages() < cnt.v_free_reserved + cnt.v_cache_min;
}
static inline int vm_paging_target()
{
	// Both sides are made signed before subtracting, so a surplus comes out negative instead of
	// wrapping: 400 + 400 wanted with 900 at hand gives -100. Positive means pages are still
	// short.
	return (int)(cnt.v_free_target + cnt.v_cache_min) - (int)vm_free_pages();
}

// Notes go to the memory filter's knotes once its list exists.
static void post_mem_note(long hint)
{
	if (vm_mem_queue.kl_lock != nullptr)
		KNOTE_UNLOCKED(&vm_mem_queue, hint);
}

static bool is_pagedaemon()
{
	return curthread != nullptr && pageproc != nullptr && curthread->td_proc == pageproc;
}

extern "C" void pagedaemon_wakeup(void)
{
	// Just the change from 0 to 1 issues a wakeup, so repeated shortages cost one test while a
	// request stands.
	if (!vm_pages_needed && !is_pagedaemon()) {
		vm_pages_needed = 1;
		wakeup(&vm_pages_needed);
	}
}

extern "C" void vmuncachedaemon_wakeup(void)
{
	if (!vm_uncache_needed &&
	    (curthread == nullptr || uncacheproc == nullptr ||
		curthread->td_proc != uncacheproc)) {
		vm_uncache_needed = 1;
		wakeup(&vm_uncache_needed);
	}
}

// --- Thresholds -----------------------------------------------------------

extern "C" void vm_pageout_set_thresholds(struct vmmeter *c, u_int pages, u_int freep,
					  u_int contig, int ratio, int *page_count,
					  int *max_wired)
{
	// Later thresholds build on earlier ones. With 262144 pages, 250000 free and a cluster of 16:
	// the first v_free_min is 1309, v_free_reserved 423, v_free_severe 1077, the final v_free_min
	// 1732, v_free_target 7351, v_cache_min 7351, v_cache_max 14702 and v_inactive_target 11026.
	c->v_interrupt_free_min = 2;
	if (pages < 2000)
		*page_count = 8;
	c->v_free_min = pages > 1024 ? 4 + (pages - 1024) / 200 : 4;
	c->v_pageout_free_min = 34;
	c->v_free_reserved = (u_int)*page_count + 66 + pages / 768;
	// Uses v_free_min before the reserve is added to it on the next line; swapping the two would
	// count part of the reserve twice.
	c->v_free_severe = c->v_free_min / 2 + c->v_free_reserved;
	c->v_free_min += c->v_free_reserved;
	if (freep > 6144)
		c->v_free_target = 4 * c->v_free_min + c->v_free_reserved;
	else
		c->v_free_target = 2 * c->v_free_min + c->v_free_reserved;
	if (freep > 2048) {
		c->v_cache_min = c->v_free_target;
		c->v_cache_max = 2 * c->v_cache_min;
		c->v_inactive_target = 3 * c->v_free_target / 2;
	} else {
		c->v_cache_min = c->v_cache_max = 0;
		c->v_inactive_target = freep / 4;
	}
	// Matters when little memory is free at start: with 262144 pages but 3000 free, v_free_target
	// is 3887, three halves of it is 5830, and the cap brings the inactive target down to 1000.
	if (c->v_inactive_target > freep / 3)
		c->v_inactive_target = freep / 3;
	// A ratio of 0 or below would divide by zero: the tunable's floor is
	// 1, and anything else falls back to the default 3.
	if (*max_wired == 0)
		*max_wired = (int)((freep + contig) / (u_int)(ratio > 0 ? ratio : 3));
}

// --- Yielding and locking helpers ----------------------------------------

static void marker_init(struct vm_page *marker, int queue)
{
	// The flags and counts make a marker look busy and wired, so code that tests a page before
	// touching it leaves the marker alone; the scans here also check PG_MARKER.
	bzero(marker, sizeof(*marker));
	marker->flags = PG_BUSY | PG_FAKE | PG_MARKER;
	marker->busy = 1;
	marker->queue = (uint16_t)queue;
	marker->wire_count = 1;
}

static inline void marker_insert(vm_page_t m, vm_page_t marker)
{
	// Linking directly leaves lcnt and the global counters untouched, so a marker isn't counted as
	// a page.
	marker->queue = m->queue;
	TAILQ_INSERT_AFTER(&vm_page_queues[m->queue].pl, m, marker, queue_link);
}

static inline void marker_remove(vm_page_t marker)
{
	TAILQ_REMOVE(&vm_page_queues[marker->queue].pl, marker, queue_link);
}

// Gives up the CPU when the thread has run for pageout_hogticks since td_sched_tick. The lock is
// dropped meanwhile, so m may move; the marker keeps the place and *next is read from it
// afterwards. A nonzero result means the caller must leave m and go on from *next. Zero means m
// still stands, whether or not a yield took place.
extern "C" int pageout_yield(struct mtx *lock, vm_page_t m, vm_page_t marker,
			     vm_page_t *next, int *counter)
{
	if (pageout_hogticks < 1)
		pageout_hogticks = hz / 10 > 0 ? hz / 10 : 1;
	struct thread *td = curthread;
	if (td == nullptr || ticks - td->td_sched_tick < pageout_hogticks)
		return 0;
	(*counter)++;
	uint16_t queue = 0;
	vm_object_t object = nullptr;
	if (m != nullptr) {
		if (marker == nullptr || next == nullptr)
			panic("pageout_yield: marker != NULL && next != NULL");
		queue = m->queue;
		object = m->object;
		marker_insert(m, marker);
	}
	if (lock != nullptr)
		mtx_unlock(lock);
	uio_yield();
	if (lock != nullptr)
		mtx_lock(lock);
	if (m == nullptr)
		return 0;
	*next = TAILQ_NEXT(marker, queue_link);
	// Same queue and same object aren't enough: m may have been requeued to the tail and still
	// match both. Sitting right before the marker shows that it kept its place.
	bool follows = TAILQ_PREV(marker, pglist, queue_link) == m;
	marker_remove(marker);
	return !(m->queue == queue && m->object == object && follows);
}

// Object locks come before the page queue lock, and a scan already holds the latter, so it can't
// simply wait for the object. This drops the queue lock, takes both in order and checks that m
// hasn't moved. The object is left locked for either answer, and *next is refreshed.
extern "C" int vm_pageout_fallback_object_lock(vm_page_t m, vm_page_t *next)
{
	struct vm_page marker;
	marker_init(&marker, m->queue);
	uint16_t queue = m->queue;
	vm_object_t object = m->object;
	marker_insert(m, &marker);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_LOCK(object);
	mtx_lock(&vm_page_queue_mtx);
	*next = TAILQ_NEXT(&marker, queue_link);
	bool follows = TAILQ_PREV(&marker, pglist, queue_link) == m;
	marker_remove(&marker);
	return m->queue == queue && m->object == object && follows;
}

// Locks m's object for a scan; false when that failed (the object is then
// unlocked) or m was held meanwhile.
static bool scan_lock_object(vm_page_t m, vm_page_t *next)
{
	vm_object_t object = m->object;
	if (object == nullptr)
		return false;
	if (VM_OBJECT_TRYLOCK(object))
		return true;
	if (vm_pageout_fallback_object_lock(m, next) && m->hold_count == 0)
		return true;
	VM_OBJECT_UNLOCK(object);
	return false;
}

// The steps both active-queue walks take at each page: yield when the
// scan has run long, skip markers, stop when the page left the queue,
// lock its object, and requeue a busy or held page. SCAN_TAKE leaves the
// page's object locked.
enum active_step { SCAN_SKIP, SCAN_STOP, SCAN_TAKE };

static active_step active_scan_step(vm_page_t m, vm_page_t marker, vm_page_t *next,
    int *yields)
{
	if (pageout_yield(&vm_page_queue_mtx, m, marker, next, yields))
		return SCAN_SKIP;
	if (m->flags & PG_MARKER)
		return SCAN_SKIP;
	if (m->queue != PQ_ACTIVE)
		return SCAN_STOP;
	vm_object_t object = m->object;
	if (!scan_lock_object(m, next))
		return SCAN_SKIP;
	if (m->busy || (m->flags & PG_BUSY) || m->hold_count) {
		vm_pageq_requeue(m);
		VM_OBJECT_UNLOCK(object);
		return SCAN_SKIP;
	}
	return SCAN_TAKE;
}

// --- Laundering -----------------------------------------------------------

extern "C" int vm_pageout_flush(vm_page_t *mc, int count, int flags)
{
	// Writes a run of pages of one object and returns how many were written or queued for writing.
	// The object and page queue locks must be held on entry and are held again on return, but the
	// queue lock is released around the pager call, so callers must recheck what they knew about
	// the queues.
	vm_object_t object = mc[0]->object;
	int rtvals[32];
	KASSERT(count <= 32, ("vm_pageout_flush: %d pages", count));
	mtx_assert(&vm_page_queue_mtx, MA_OWNED);
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	for (int i = 0; i < count; i++) {
		rtvals[i] = PAGER_AGAIN;
		// Both steps come before the queue lock is dropped: the I/O count makes other scans pass
		// the page by, and the loss of write access makes a store during the write fault instead
		// of going unnoticed.
		vm_page_io_start(mc[i]);
		pmap_page_protect(mc[i], VM_PROT_READ | VM_PROT_EXECUTE);
	}
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_pip_add(object, (short)count);
	vm_pager_put_pages(object, mc, count,
	    flags | (object == kernel_object ? PAGER_PUT_SYNC : 0), rtvals);
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	mtx_lock(&vm_page_queue_mtx);
	int written = 0;
	for (int i = 0; i < count; i++) {
		vm_page_t m = mc[i];
		switch (rtvals[i]) {
		case PAGER_OK:
		case PAGER_PEND:
			written++;
			break;
		case PAGER_BAD:
			// The backing store refuses it: the data is dropped.
			pmap_clear_modify(m);
			m->dirty = 0;
			break;
		case PAGER_FAIL:
		case PAGER_ERROR:
			vm_page_activate(m);
			break;
		default:
			break;
		}
		// For PAGER_PEND the write is still running, so the object's paging count and the page's
		// I/O count stay raised past this return.
		if (rtvals[i] != PAGER_PEND) {
			vm_object_pip_wakeup(object);
			vm_page_io_finish(m);
			if (vm_page_count_severe())
				vm_page_try_to_cache(m);
		}
	}
	return written;
}

// Decides whether a neighbour may join a write cluster. A null lookup result is refused, which is
// how a hole in the object ends a run. vm_page_test_dirty runs before the dirty field is read
// because a store through a mapping may so far be recorded in the page tables alone.
static bool cluster_ok(vm_page_t p)
{
	if (p == nullptr || VM_PAGE_INQUEUE2(p, PQ_CACHE) ||
	    (p->flags & (PG_BUSY | PG_UNMANAGED)) || p->busy)
		return false;
	vm_page_test_dirty(p);
	return p->dirty != 0 && p->queue == PQ_INACTIVE && p->wire_count == 0 &&
	    p->hold_count == 0;
}

// Grows a run of dirty neighbours round m and flushes it. With a cluster of 16 and m at index 37,
// the backward search takes 36 to 32 and stops at the boundary, then the forward search takes 38
// to 47, so 32 to 47 go out together. If 41 can't join, forward ends at 40 and the backward search
// resumes at 31, filling the run down to 25.
extern "C" int vm_pageout_clean(vm_page_t m)
{
	vm_object_t object = m->object;
	VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
	if (m->hold_count != 0 || m->busy || (m->flags & (PG_BUSY | PG_UNMANAGED)))
		return 0;
	int pc = vm_pageout_page_count;
	vm_page_t mc[2 * 16];
	// Starting mid-array lets the run grow either way without moving entries: with 16 pages, first
	// can fall to 1 and last can reach 32.
	int mid = pc, first = mid, last = mid + 1;   // run is mc[first..last)
	mc[mid] = m;
	vm_pindex_t pindex = m->pindex;
	bool back_blocked = pindex == 0;
	vm_pindex_t bi = pindex;
	// Backward first, up to and including a page on a cluster boundary,
	// then forward; a forward stop lets the backward search go past it.
	auto go_back = [&](bool past_boundary) {
		while (!back_blocked && last - first < pc) {
			if (bi == 0) {
				back_blocked = true;
				break;
			}
			vm_page_t p = vm_page_lookup(object, bi - 1);
			if (!cluster_ok(p)) {
				back_blocked = true;
				break;
			}
			bi--;
			mc[--first] = p;
			if (bi % (vm_pindex_t)pc == 0 && !past_boundary)
				break;
		}
	};
	go_back(false);
	vm_pindex_t fi = pindex + 1;
	bool fwd_early = false;
	while (last - first < pc) {
		if (fi >= object->size) {
			fwd_early = true;
			break;
		}
		vm_page_t p = vm_page_lookup(object, fi);
		if (!cluster_ok(p)) {
			fwd_early = true;
			break;
		}
		mc[last++] = p;
		fi++;
	}
	if (fwd_early)
		go_back(true);
	return vm_pageout_flush(&mc[first], last - first, 0);
}

// --- The scan -------------------------------------------------------------

extern "C" void vm_pageout_pmap_collect(void)
{
	static int calls;
	static int32_t last_msg;
	// Work is done when pmap_pagedaemon_waken has been set. Taking mappings away costs later
	// faults but loses no data; wired, held, busy and unmanaged pages keep theirs.
	if (pmap_pagedaemon_waken == 0)
		return;
	calls++;
	if (pmap_msg_interval < 0)
		pmap_msg_interval = 180;
	if (pmap_msg_interval != 0 &&
	    (calls == 1 || time_second - last_msg >= pmap_msg_interval)) {
		kern_log(LOG_WARNING, "pmap_collect (0x%x): collecting pv entries -- "
		    "suggest increasing vm.pmap.shpgperproc\n", calls);
		last_msg = time_second;
	}
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < vm_page_array_size; i++) {
		vm_page_t m = &vm_page_array[i];
		if (m->wire_count || m->hold_count || m->busy ||
		    (m->flags & (PG_BUSY | PG_UNMANAGED)))
			continue;
		pmap_remove_all(m);
		pageout_yield(&vm_page_queue_mtx, nullptr, nullptr, nullptr, &yield_pmap);
	}
	mtx_unlock(&vm_page_queue_mtx);
	pmap_pagedaemon_waken = 0;
}

// Picks the process with the largest resident plus swapped size and kills it. The candidate's
// process lock is kept while the walk goes on and given up when a larger one turns up, so the
// choice stays locked until killproc has run. Locks are tried, not waited for, so a process locked
// elsewhere is passed over.
static void vm_pageout_kill_bigproc(void)
{
	static int32_t last_report;
	bool report = time_second - last_report > 20;
	if (report) {
		last_report = time_second;
		kern_log(LOG_ERR, "All together now...Somebody please give me some more memory!\n");
		kern_log(LOG_ERR, "List of processes ....\n");
	}
	struct proc *bigproc = nullptr;
	long bigsize = 0;
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		if (!mtx_trylock(&p->p_mtx))
			continue;
		bool skip = (p->p_flag & (P_SYSTEM | P_WEXIT)) || p->p_pid == 1 ||
		    (p->p_flag & P_PROTECTED) || p->p_vmspace == nullptr ||
		    (swap_pager_avail > 0 && p->p_pid < 48);
		if (!skip) {
			mtx_lock_spin(&sched_lock);
			struct thread *td;
			FOREACH_THREAD_IN_PROC(p, td) {
				if (!TD_ON_RUNQ(td) && !TD_IS_RUNNING(td) &&
				    !TD_IS_SLEEPING(td)) {
					skip = true;
					break;
				}
			}
			mtx_unlock_spin(&sched_lock);
		}
		if (skip || !vm_map_trylock_read(&p->p_vmspace->map)) {
			PROC_UNLOCK(p);
			continue;
		}
		long res = vmspace_resident_count(p->p_vmspace);
		long swp = vmspace_swap_count(p->p_vmspace);
		vm_map_unlock_read(&p->p_vmspace->map);
		if (report)
			kern_log(LOG_ERR, "\t%s resident size %jx swap size %jx\n", p->p_comm,
			    (uintmax_t)res, (uintmax_t)swp);
		// The strict test keeps the first of equals and skips a size of 0: sizes 300, 500 and 500
		// choose the second.
		if (res + swp > bigsize) {
			if (bigproc != nullptr)
				PROC_UNLOCK(bigproc);
			bigproc = p;
			bigsize = res + swp;
		} else
			PROC_UNLOCK(p);
	}
	sx_sunlock(&allproc_lock);
	if (bigproc != nullptr) {
		killproc(bigproc, "out of swap space");
		mtx_lock_spin(&sched_lock);
		sched_nice(bigproc, -20);
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(bigproc);
		wakeup(&cnt.v_free_count);
	}
}

// A page on the inactive queue that has been used since goes back to the
// active queue, its activity raised; a page of an object nobody maps
// loses its reference instead. True when the page was moved (its object
// then unlocked).
static bool inactive_reactivate(vm_page_t m, vm_object_t object)
{
	int actcount;

	// With no references to the object left, old reference bits say little about future use;
	// clearing both kinds makes the last test below fail, and the page stays eligible for reclaim.
	if (object->ref_count == 0) {
		vm_page_flag_clear(m, PG_REFERENCED);
		pmap_clear_reference(m);
	} else if ((m->flags & PG_REFERENCED) == 0 &&
		   (actcount = pmap_ts_referenced(m)) > 0) {
		vm_page_activate(m);
		// An act_count of 5 with two mapping references becomes 5 + 2 + 3 = 10; the PG_REFERENCED
		// path adds one more, for 11. The cap of 64 limits how long a once busy page takes to age.
		m->act_count = (uint8_t)imin(m->act_count + actcount + 3, 64);
		VM_OBJECT_UNLOCK(object);
		return true;
	}
	if (m->flags & PG_REFERENCED) {
		vm_page_flag_clear(m, PG_REFERENCED);
		actcount = pmap_ts_referenced(m);
		vm_page_activate(m);
		m->act_count = (uint8_t)imin(m->act_count + actcount + 4, 64);
		VM_OBJECT_UNLOCK(object);
		return true;
	}
	return false;
}

// A vnode's page is written only with the vnode locked and its file
// system open for writing, neither waited for long; the page is looked
// at again once the locks were let go and retaken. False when it is not
// to be written now. What was taken is left in *vpp and *mpp to release.
static bool launder_lock_vnode(vm_page_t m, vm_object_t object,
			       struct vm_page *marker, struct vnode **vpp,
			       struct mount **mpp, int *vnodes_skipped)
{
	struct vnode *vp = static_cast<struct vnode *>(object->handle);

	if (vp->v_type == VREG && vn_start_write(vp, mpp, VW_NOWAIT) != 0) {
		*mpp = nullptr;
		pageout_lock_miss++;
		// The count later makes scan_after hurry the syncer, so it takes in just objects that may
		// have dirty data to write.
		if (object->flags & OBJ_MAYBE_DIRTY)
			(*vnodes_skipped)++;
		return false;
	}
	mtx_unlock(&vm_page_queue_mtx);
	// The interlock is taken before the object is unlocked so the vnode can't be recycled in the
	// gap; LK_INTERLOCK tells vget that it's held and has to be released.
	mtx_lock(&vp->v_interlock);
	VM_OBJECT_UNLOCK(object);
	if (vget(vp, LK_EXCLUSIVE | LK_INTERLOCK | LK_TIMELOCK, curthread) != 0) {
		// Relocking order is object first, then queues. *vpp is still null here, so the caller
		// won't vput a vnode it doesn't own, but it still ends the write begun through *mpp.
		VM_OBJECT_LOCK(object);
		mtx_lock(&vm_page_queue_mtx);
		pageout_lock_miss++;
		if (object->flags & OBJ_MAYBE_DIRTY)
			(*vnodes_skipped)++;
		return false;
	}
	VM_OBJECT_LOCK(object);
	mtx_lock(&vm_page_queue_mtx);
	*vpp = vp;
	// The locks were away, so m may have been freed, moved or given to another object. The marker
	// right behind it shows that it held its place in the queue.
	if (m->queue != PQ_INACTIVE || m->object != object ||
	    object->handle != vp || TAILQ_NEXT(m, queue_link) != marker) {
		if (object->flags & OBJ_MAYBE_DIRTY)
			(*vnodes_skipped)++;
		return false;
	}
	if (m->busy || (m->flags & PG_BUSY))
		return false;
	if (m->hold_count) {
		vm_pageq_requeue(m);
		return false;
	}
	return true;
}

// A dirty page is written out with its neighbours when its object's kind
// may be paged out now; the marker keeps the scan's place while locks are
// let go, and *next is taken from it after. The object is unlocked on
// return. True when the page was written.
static bool inactive_launder(vm_page_t m, vm_object_t object,
			     struct vm_page *marker, vm_page_t *next,
			     int *vnodes_skipped)
{
	bool swap_ok = true;

	// For anonymous memory the two switches combine: with neither set the write is allowed, defer
	// alone allows it when free plus cached pages are below v_free_min, and disable forbids it
	// regardless.
	if (object->type == OBJTYPE_DEFAULT || object->type == OBJTYPE_SWAP)
		swap_ok = (!defer_swap_pageouts && !disable_swap_pageouts) ||
		    (defer_swap_pageouts && !disable_swap_pageouts &&
			vm_page_count_min());
	if (!swap_ok || (object->flags & OBJ_DEAD)) {
		vm_pageq_requeue(m);
		VM_OBJECT_UNLOCK(object);
		return false;
	}
	marker_insert(m, marker);
	struct vnode *vp = nullptr;
	struct mount *mp = nullptr;
	bool go = true;
	if (object->type == OBJTYPE_VNODE)
		go = launder_lock_vnode(m, object, marker, &vp, &mp, vnodes_skipped);
	bool cleaned = go && vm_pageout_clean(m) != 0;
	*next = TAILQ_NEXT(marker, queue_link);
	marker_remove(marker);
	VM_OBJECT_UNLOCK(object);
	if (vp != nullptr) {
		mtx_unlock(&vm_page_queue_mtx);
		vput(vp);
		mtx_lock(&vm_page_queue_mtx);
	}
	if (mp != nullptr) {
		mtx_unlock(&vm_page_queue_mtx);
		vn_finished_write(mp);
		mtx_lock(&vm_page_queue_mtx);
	}
	return cleaned;
}

// Walks the inactive queue until the shortage is met: pages used since go
// back to the active queue, invalid ones are freed, clean ones cached,
// dirty ones get a second pass on the first scan and are then written.
// Pages that could not be looked at add to *addl. Called with the page
// queues locked.
static void scan_inactive(int pass, struct vm_page *marker, int page_shortage,
			  int maxlaunder, int *addl, int *vnodes_skipped)
{
	struct pglist *inactive = &vm_page_queues[PQ_INACTIVE].pl;
	// A snapshot of the length bounds the walk, because requeued pages go to the tail and could
	// otherwise be met again and again.
	int maxscan = (int)cnt.v_inactive_count;
	vm_page_t next;

	for (vm_page_t m = TAILQ_FIRST(inactive); m != nullptr && maxscan-- > 0 &&
	     page_shortage > 0; m = next) {
		cnt.v_pdpages++;
		next = TAILQ_NEXT(m, queue_link);
		if (pageout_yield(&vm_page_queue_mtx, m, marker, &next, &yield_inactive))
			continue;
		if (m->flags & PG_MARKER)
			continue;
		if (m->queue != PQ_INACTIVE)
			break;   // the walk lost its queue: start over next pass
		if (m->hold_count) {
			vm_pageq_requeue(m);
			(*addl)++;
			continue;
		}
		vm_object_t object = m->object;
		if (!scan_lock_object(m, &next)) {
			(*addl)++;
			continue;
		}
		if (m->busy || (m->flags & PG_BUSY)) {
			VM_OBJECT_UNLOCK(object);
			(*addl)++;
			continue;
		}
		if (inactive_reactivate(m, object))
			continue;
		// A clean page that is mapped writable loses its mappings first, so it can't be dirtied
		// between this test and the move to the cache. Otherwise vm_page_dirty makes the dirty
		// field agree with the modified bit.
		if (m->dirty == 0 && !pmap_is_modified(m)) {
			if (m->flags & PG_WRITEABLE)
				pmap_remove_all(m);
		} else
			vm_page_dirty(m);
		if (m->valid == 0) {
			pmap_remove_all(m);
			vm_page_free(m);
			cnt.v_dfree++;
			page_shortage--;
		} else if (m->dirty == 0) {
			vm_page_cache(m);
			page_shortage--;
		} else if ((m->flags & PG_PASSED_ONCE) == 0 && pass == 0) {
			// A dirty page met for the first time on pass 0 is sent round once more, so clean
			// pages get the chance to meet the shortage first. Seen again with the flag set, or on
			// a later pass, it's laundered.
			vm_page_flag_set(m, PG_PASSED_ONCE);
			vm_pageq_requeue(m);
		} else if (maxlaunder > 0) {
			// A successful launder lowers the shortage by one even when a whole cluster was
			// written. The call has already unlocked the object, hence the continue past the
			// unlock below.
			if (inactive_launder(m, object, marker, &next, vnodes_skipped)) {
				--page_shortage;
				--maxlaunder;
			}
			continue;
		}
		VM_OBJECT_UNLOCK(object);
	}
}

// Ages one active page: a used one stays, its activity raised; an idle
// one loses activity and, once none is left (or under the other
// algorithm), goes to the inactive queue or, unmapped and clean, to the
// cache. Leaves the object unlocked.
static void active_age_page(vm_page_t m, vm_object_t object, int *page_shortage)
{
	int actcount = 0;

	if (object->ref_count != 0) {
		actcount = pmap_ts_referenced(m);
		if (m->flags & PG_REFERENCED)
			actcount++;
	}
	vm_page_flag_clear(m, PG_REFERENCED);
	if (actcount > 0 && object->ref_count != 0) {
		m->act_count = (uint8_t)imin(m->act_count + actcount + 3, 64);
		vm_pageq_requeue(m);
	} else {
		// With algorithm 0 and a referenced object, a page at 5 is requeued at 4, 3, 2 and 1 on
		// idle visits and deactivated on the fifth, when it reaches 0. A nonzero
		// vm_pageout_algorithm deactivates it on the first idle visit.
		if (m->act_count > 0)
			m->act_count--;
		if (vm_pageout_algorithm == 0 && object->ref_count != 0 &&
		    m->act_count != 0) {
			vm_pageq_requeue(m);
		} else {
			(*page_shortage)--;
			if (object->ref_count == 0) {
				// Mappings go first so that no store through them can slip in after the dirty
				// test.
				pmap_remove_all(m);
				vm_page_test_dirty(m);
				if (m->dirty == 0)
					vm_page_cache(m);
				else
					vm_page_deactivate(m);
			} else
				vm_page_deactivate(m);
		}
	}
	VM_OBJECT_UNLOCK(object);
}

// Ages the active queue towards the inactive target. Called with the
// page queues locked.
static void scan_active(struct vm_page *marker, int page_shortage)
{
	struct pglist *active = &vm_page_queues[PQ_ACTIVE].pl;
	int pcount = (int)cnt.v_active_count;
	vm_page_t next;

	for (vm_page_t m = TAILQ_FIRST(active); m != nullptr && pcount-- > 0 &&
	     page_shortage > 0; m = next) {
		next = TAILQ_NEXT(m, queue_link);
		active_step step = active_scan_step(m, marker, &next, &yield_active);
		if (step == SCAN_STOP)
			break;
		if (step == SCAN_SKIP)
			continue;
		vm_object_t object = m->object;
		cnt.v_pdpages++;
		active_age_page(m, object, &page_shortage);
	}
}

// After the queues: idle processes swapped out (once a second), and while
// memory is still short the syncer hurried, the pressure told to its
// listeners and the memory daemon asked to swap; with swap nearly gone
// the biggest process is killed.
static void scan_after(int pass, int vnodes_skipped)
{
	static int32_t last_idle_swap;

	if (vm_swap_idle_enabled && time_second != last_idle_swap) {
		last_idle_swap = time_second;
		vm_req_vmdaemon(VM_SWAP_IDLE);
	}

	if (vm_paging_target() > 0) {
		// Vnodes skipped for being busy are written sooner by a hurried
		// syncer.
		if (vnodes_skipped && vm_page_count_min())
			(void)speedup_syncer();
		post_mem_note(NOTE_MEM_PRESSURE);
		if (low_mem_signal_enabled)
			signal_low_mem();
		if (vm_swap_enabled && vm_page_count_target())
			vm_req_vmdaemon(VM_SWAP_NORMAL);
	}

	// Killing waits for a pass other than 0, so a single shortfall doesn't cost a process. It then
	// takes swap nearly used up with free pages below the minimum, or swap full with the target
	// unmet.
	if (pass != 0 && vm_do_kill_bigprocs &&
	    ((swap_pager_avail < 64 && vm_page_count_min()) ||
		(swap_pager_full && vm_paging_target() > 0)))
		vm_pageout_kill_bigproc();
}

// Runs one reclaim round: low-memory handlers and zones give memory back first, then the inactive
// queue is scanned against the free target, then the active queue refills the inactive one. The
// shortage is worked out anew for the second walk because the first has changed the counts. Giant
// is held until both walks and their follow-up are over.
extern "C" void vm_pageout_scan(int pass)
{
	struct vm_page marker;
	int vnodes_skipped = 0;

	mtx_lock(&Giant);
	EVENTHANDLER_INVOKE(vm_lowmem, 0);
	uma_reclaim();
	vm_pageout_pmap_collect();

	// An atomic swap reads and clears the deficit in one step, so an amount added by an allocator
	// at the same moment isn't lost.
	int addl = __atomic_exchange_n(&vm_pageout_deficit, 0, __ATOMIC_SEQ_CST);
	int page_shortage = vm_paging_target() + addl;
	int maxlaunder = pass == 0 ? (vm_max_launder < 1 ? 1 : vm_max_launder) : 10000;

	marker_init(&marker, PQ_INACTIVE);
	mtx_lock(&vm_page_queue_mtx);
	scan_inactive(pass, &marker, page_shortage, maxlaunder, &addl, &vnodes_skipped);

	// With 200 pages short of the free target, an inactive target of 1000, 700 on that queue and
	// 10 added, the active scan tries to move 200 + 1000 - 700 + 10 = 510 pages.
	page_shortage = vm_paging_target() + (int)cnt.v_inactive_target -
	    (int)cnt.v_inactive_count + addl;
	marker.queue = PQ_ACTIVE;
	scan_active(&marker, page_shortage);
	mtx_unlock(&vm_page_queue_mtx);

	scan_after(pass, vnodes_skipped);

	mtx_unlock(&Giant);
	post_mem_note(NOTE_MEM_SCANDONE);
}

extern "C" void vm_pageout_page_stats(void)
{
	static int fullintervalcount;
	struct vm_page marker;
	mtx_assert(&vm_page_queue_mtx, MA_OWNED);
	if (cnt.v_inactive_target + cnt.v_cache_max + cnt.v_free_min <=
	    cnt.v_free_count + cnt.v_inactive_count + cnt.v_cache_count)
		return;
	uint64_t pcount = cnt.v_active_count;
	// Counts seconds by adding the interval on each call. With the defaults of 5 and 20, calls at
	// 5, 10 and 15 scan part of the queue, and the one at 20 may scan it whole and resets the
	// count.
	fullintervalcount += vm_pageout_stats_interval;
	if (fullintervalcount < vm_pageout_full_stats_interval) {
		// Scales the limit by the active share of memory: 7351 * 100000 / 262144 = 2804 pages. The
		// product is formed in 64 bits, and a page count of 0 is taken as 1.
		uint64_t tpcount = (uint64_t)vm_pageout_stats_max * cnt.v_active_count /
		    (cnt.v_page_count ? cnt.v_page_count : 1);
		if (pcount > tpcount)
			pcount = tpcount;
	} else
		fullintervalcount = 0;
	marker_init(&marker, PQ_ACTIVE);
	vm_page_t next;
	for (vm_page_t m = TAILQ_FIRST(&vm_page_queues[PQ_ACTIVE].pl);
	     m != nullptr && pcount-- > 0; m = next) {
		next = TAILQ_NEXT(m, queue_link);
		active_step step = active_scan_step(m, &marker, &next, &yield_page_stat);
		if (step == SCAN_STOP)
			break;
		if (step == SCAN_SKIP)
			continue;
		vm_object_t object = m->object;
		int actcount = pmap_ts_referenced(m);
		if (m->flags & PG_REFERENCED) {
			vm_page_flag_clear(m, PG_REFERENCED);
			actcount++;
		}
		if (actcount > 0) {
			m->act_count = (uint8_t)imin(m->act_count + actcount + 3, 64);
			vm_pageq_requeue(m);
		} else if (m->act_count == 0) {
			// Unlike active_age_page, this path tests the count before lowering it, so a page at 5
			// survives five idle visits and leaves on the sixth.
			pmap_remove_all(m);
			vm_page_deactivate(m);
		} else {
			m->act_count--;
			vm_pageq_requeue(m);
		}
		VM_OBJECT_UNLOCK(object);
	}
}

// --- Per-process deactivation (the vm daemon) -----------------------------

extern "C" void vm_pageout_object_deactivate_pages(pmap_t pmap, vm_object_t first_object,
						   long desired)
{
	if (first_object->type == OBJTYPE_DEVICE || first_object->type == OBJTYPE_PHYS)
		return;
	for (vm_object_t object = first_object; object != nullptr;) {
		if (pmap_resident_count(pmap) <= desired || object->paging_in_progress)
			break;
		mtx_lock(&vm_page_queue_mtx);
		vm_page_t p, pn;
		for (p = TAILQ_FIRST(&object->page_list); p != nullptr; p = pn) {
			pn = TAILQ_NEXT(p, object_link);
			if (pmap_resident_count(pmap) <= desired)
				break;
			cnt.v_pdpages++;
			if (p->wire_count || p->hold_count || p->busy ||
			    (p->flags & (PG_BUSY | PG_UNMANAGED)) ||
			    !pmap_page_exists_quick(pmap, p))
				continue;
			int actcount = pmap_ts_referenced(p);
			// Reading the hardware reference bits also cleared them, so a hit is kept in
			// PG_REFERENCED for the tests below.
			if (actcount)
				vm_page_flag_set(p, PG_REFERENCED);
			else if (p->flags & PG_REFERENCED)
				actcount = 1;
			if (p->queue != PQ_ACTIVE && (p->flags & PG_REFERENCED)) {
				vm_page_activate(p);
				p->act_count = (uint8_t)imin(p->act_count + actcount, 64);
				vm_page_flag_clear(p, PG_REFERENCED);
			} else if (p->queue == PQ_ACTIVE) {
				if ((p->flags & PG_REFERENCED) == 0) {
					if (p->act_count > 0)
						p->act_count--;
					if (object->shadow_count <= 1 &&
					    (vm_pageout_algorithm || p->act_count == 0)) {
						pmap_remove_all(p);
						vm_page_deactivate(p);
					} else
						vm_pageq_requeue(p);
				} else {
					vm_page_activate(p);
					vm_page_flag_clear(p, PG_REFERENCED);
					if (p->act_count < 64 - 3)
						p->act_count += 3;
					vm_pageq_requeue(p);
				}
			} else if (p->queue == PQ_INACTIVE) {
				pmap_remove_all(p);
			}
		}
		mtx_unlock(&vm_page_queue_mtx);
		vm_object_t backing = object->backing_object;
		if (backing == nullptr || !VM_OBJECT_TRYLOCK(backing)) {
			if (object != first_object)
				VM_OBJECT_UNLOCK(object);
			break;
		}
		if (object != first_object)
			VM_OBJECT_UNLOCK(object);
		object = backing;
	}
}

// Trims in two rounds: the largest object that is shadowed at most once goes first, then the
// entries are walked in map order until the resident count is down. A map or object locked by
// someone else is skipped, not waited for.
extern "C" void vm_pageout_map_deactivate_pages(vm_map_t map, long desired)
{
	if (!vm_map_trylock(map))
		return;
	pmap_t pmap = vm_map_pmap(map);
	vm_object_t bigobj = nullptr;
	int bigres = 0;
	bool wired = false;
	for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) {
		if (e->wired_count != 0)
			wired = true;
		if (e->entry_flags & EF_SUBMAP)
			continue;
		vm_object_t obj = e->object.vm_object;
		if (obj != nullptr && VM_OBJECT_TRYLOCK(obj)) {
			if (obj->shadow_count <= 1 &&
			    (bigobj == nullptr || bigres < obj->resident_page_count)) {
				bigobj = obj;
				bigres = obj->resident_page_count;
			}
			VM_OBJECT_UNLOCK(obj);
		}
	}
	if (bigobj != nullptr && VM_OBJECT_TRYLOCK(bigobj)) {
		vm_pageout_object_deactivate_pages(pmap, bigobj, desired);
		VM_OBJECT_UNLOCK(bigobj);
	}
	for (vm_map_entry_t e = map->header.next;
	     e != &map->header && pmap_resident_count(pmap) > desired; e = e->next) {
		if (e->entry_flags & EF_SUBMAP)
			continue;
		vm_object_t obj = e->object.vm_object;
		if (obj != nullptr && VM_OBJECT_TRYLOCK(obj)) {
			vm_pageout_object_deactivate_pages(pmap, obj, desired);
			VM_OBJECT_UNLOCK(obj);
		}
	}
	// A target of 0 asks for everything, so removing the whole range drops leftover mappings too;
	// a wired entry forbids that because its pages must stay mapped.
	if (desired == 0 && !wired)
		pmap_remove(pmap, vm_map_min(map), vm_map_max(map));
	vm_map_unlock(map);
}

extern "C" void vm_req_vmdaemon(int req)
{
	static int lastrun;
	__atomic_fetch_or(&vm_pageout_req_swapout, req, __ATOMIC_SEQ_CST);
	// Wakes the daemon when more than hz ticks, one second, have passed; a request held back here
	// keeps its bit for the next run. The second test covers a tick counter that has wrapped to
	// below lastrun.
	if (ticks - lastrun > hz || ticks < lastrun) {
		wakeup(&vm_daemon_needed);
		lastrun = ticks;
	}
}

extern "C" void swapout_procs(int action);

extern "C" void vm_daemon(void)
{
	mtx_lock(&Giant);
	for (;;) {
		// A timeout of 0 sleeps until woken, so resident limits are enforced when vm_req_vmdaemon
		// asks, not on a timer.
		tsleep(&vm_daemon_needed, 104, "psleep", 0);
		int req = __atomic_exchange_n(&vm_pageout_req_swapout, 0, __ATOMIC_SEQ_CST);
		if (req)
			swapout_procs(req);
		sx_slock(&allproc_lock);
		struct proc *p;
		LIST_FOREACH(p, &allproc, p_list) {
			if (p->p_flag & (P_SYSTEM | P_WEXIT) || p->p_vmspace == nullptr)
				continue;
			bool breakout = false;
			mtx_lock_spin(&sched_lock);
			struct thread *td;
			FOREACH_THREAD_IN_PROC(p, td) {
				if (!TD_ON_RUNQ(td) && !TD_IS_RUNNING(td) &&
				    !TD_IS_SLEEPING(td)) {
					breakout = true;
					break;
				}
			}
			mtx_unlock_spin(&sched_lock);
			if (breakout)
				continue;
			PROC_LOCK(p);
			rlim_t cur = lim_cur(p, RLIMIT_RSS), max = lim_max(p, RLIMIT_RSS);
			PROC_UNLOCK(p);
			rlim_t lim = cur < max ? cur : max;
			// Bytes become pages: a 64 MB limit gives 16384. An unlimited value is capped at
			// 0x7fffffff so that it fits a 32-bit long without turning negative.
			long limit = (long)(lim / PAGE_SIZE > 0x7fffffff ? 0x7fffffff :
									  lim / PAGE_SIZE);
			if ((p->p_sflag & PS_INMEM) == 0)
				limit = 0;
			struct vmspace *vm = p->p_vmspace;
			// The test includes equality so that a limit of 0, given to a swapped-out process,
			// goes through whatever its resident count.
			if (vmspace_resident_count(vm) >= limit)
				vm_pageout_map_deactivate_pages(&vm->map, limit);
		}
		sx_sunlock(&allproc_lock);
	}
}

// --- The daemon's loop ----------------------------------------------------

extern "C" void vm_pageout(void)
{
	vm_pageout_set_thresholds(&cnt, cnt.v_page_count, cnt.v_free_count,
	    vm_phys_contig_count, lockable_mem_ratio, &vm_pageout_page_count,
	    &vm_page_max_wired);
	if (vm_pageout_stats_max == 0)
		vm_pageout_stats_max = (int)cnt.v_free_target;
	if (vm_pageout_stats_interval == 0)
		vm_pageout_stats_interval = 5;
	if (vm_pageout_full_stats_interval == 0)
		vm_pageout_full_stats_interval = vm_pageout_stats_interval * 4;
	if (pageout_hogticks == 0)
		pageout_hogticks = hz / 10 > 0 ? hz / 10 : 1;
	swap_pager_swap_init();

	int pass = 0;
	for (;;) {
		log_vm_page_crunch();
		log_kmem_map_crunch();
		mtx_lock(&vm_page_queue_mtx);
		// Waiters are released as soon as the count reaches v_free_min, but the request stays set
		// until the reserve plus v_cache_min is met too, so the daemon goes on scanning while they
		// run.
		if (vm_pages_needed && !vm_page_count_min()) {
			if (!vm_paging_needed())
				vm_pages_needed = 0;
			wakeup(&cnt.v_free_count);
		}
		int error;
		if (vm_pages_needed) {
			pass++;
			// On pass 1 the scan follows at once; from pass 2 on the daemon first sleeps up to
			// half a second, which gives started writes time to finish.
			if (pass > 1)
				msleep(&vm_pages_needed, &vm_page_queue_mtx, PVM, "psleep",
				       hz / 2);
		} else {
			pass = pass > 1 ? 1 : 0;
			error = msleep(&vm_pages_needed, &vm_page_queue_mtx, PVM, "psleep",
				       vm_pageout_stats_interval * hz);
			// A nonzero result here is the timeout running out with no request: the quiet case,
			// used to age active pages. msleep has retaken the queue lock, which
			// vm_pageout_page_stats needs.
			if (error && !vm_pages_needed) {
				vm_pageout_page_stats();
				mtx_unlock(&vm_page_queue_mtx);
				pass = 0;
				continue;
			}
		}
		if (vm_pages_needed)
			cnt.v_pdwakeups++;
		mtx_unlock(&vm_page_queue_mtx);
		vm_pageout_scan(pass);
	}
}

// --- Uncache daemon -------------------------------------------------------

extern "C" int vm_uncache_one(void)
{
	// Frees cached pages until v_free_count reaches v_free_reserved, taking one page per colour in
	// turn. The step of 5 shares no factor with 32, so it reaches every colour: from 0 it goes 5,
	// 10, 15, 20, 25, 30, 3. Returns the number freed.
	int color = cache_last_free;
	int failed = -1;
	int freed = 0;
	mtx_assert(&vm_page_queue_mtx, MA_OWNED);
	while (cnt.v_free_count < cnt.v_free_reserved) {
		color = (color + 5) & PQ_COLORMASK;
		// failed holds the first colour that gave nothing; coming back to it with no success since
		// means a full round was fruitless.
		if (color == failed)
			break;
		bool got = false;
		vm_page_t m;
		TAILQ_FOREACH(m, &vm_page_queues[PQ_CACHE + color].pl, queue_link) {
			if (m->hold_count)
				continue;
			vm_object_t object = m->object;
			if (object != nullptr && !VM_OBJECT_TRYLOCK(object))
				continue;
			vm_page_free(m);
			if (object != nullptr)
				VM_OBJECT_UNLOCK(object);
			cnt.v_dfree++;
			vm_uncache_freepg++;
			freed++;
			got = true;
			break;
		}
		if (got) {
			cache_last_free = color;
			failed = -1;
		} else if (failed < 0)
			failed = color;
	}
	return freed;
}

extern "C" void vm_uncache(void)
{
	mtx_lock(&Giant);
	for (;;) {
		mtx_lock(&vm_page_queue_mtx);
		vm_uncache_one();
		vm_uncache_needed = 0;
		// The setting is a rate per second: at hz 1000 a value of 4 sleeps 250 ticks. Limiting it
		// to hz keeps the quotient at 1 or more, since a timeout of 0 would sleep until woken.
		if (vm_uncache_interval < 1)
			vm_uncache_interval = 1;
		if (vm_uncache_interval > hz)
			vm_uncache_interval = hz;
		msleep(&vm_uncache_needed, &vm_page_queue_mtx, PVM, "psleep",
		       hz / vm_uncache_interval);
		mtx_unlock(&vm_page_queue_mtx);
	}
}

// --- Pressure events, the low-memory signal and the crunch logs -----------

static int filt_memattach(struct knote *kn)
{
	kn->kn_flags |= EV_CLEAR;
	knlist_add(&vm_mem_queue, kn, 0);
	return 0;
}

static void filt_memdetach(struct knote *kn)
{
	knlist_remove(&vm_mem_queue, kn, 0);
}

static int filt_mem(struct knote *kn, long hint)
{
	// Notes add up until the event is read, so pressure and scan-done can arrive together as 1 | 2
	// = 3.
	kn->kn_fflags |= (u_int)hint;
	return kn->kn_fflags != 0;
}

struct filterops memory_filtops = {0, filt_memattach, filt_memdetach, filt_mem};

// The lock and list are set up before the filter is registered, so an attach can't find them
// missing.
extern "C" void vm_pressure_knote_init(void)
{
	mtx_init(&mtx_vm_mem_queue, "mtx_vm_mem_queue", nullptr, MTX_DEF);
	knlist_init(&vm_mem_queue, &mtx_vm_mem_queue, nullptr, nullptr, nullptr);
	kqueue_add_filteropts(EVFILT_LOWMEM, &memory_filtops);
}

extern "C" void signal_low_mem(void)
{
	if (low_mem_sig_interval == 0)
		low_mem_sig_interval = 1;
	struct timeval tv;
	getmicrotime(&tv);
	if (low_mem_signalled && tv.tv_sec - low_mem_last_signal < low_mem_sig_interval)
		return;
	if (initproc == nullptr)
		return;
	PROC_LOCK(initproc);
	psignal(initproc, SIGURG);
	PROC_UNLOCK(initproc);
	low_mem_signalled = true;
	low_mem_last_signal = tv.tv_sec;
	low_mem_sig_count++;
	if (!low_mem_logged || tv.tv_sec - low_mem_last_log > 179) {
		kern_log(LOG_WARNING, "KERNEL_MEMORY_CRITICAL: System low on free memory, "
		    "notifying init (#%d).\n", low_mem_sig_count);
		low_mem_logged = true;
		low_mem_last_log = tv.tv_sec;
	}
}

extern "C" int vm_page_crunch(void)
{
	u_int pages = cnt.v_page_count ? cnt.v_page_count : 1;
	// Rounds down: 40000 of 262144 pages gives 15, under the default alarm of 20. The global is
	// refreshed here because the caller's log message prints it.
	vm_percent_free = (cnt.v_cache_count + cnt.v_free_count) * 100u / pages;
	if (vm_debug)
		printf("%s: %d percent free memory\n", "vm_page_crunch", (int)vm_percent_free);
	return (int)vm_percent_free < vm_min_percent_desired;
}

extern "C" void log_vm_page_crunch(void)
{
	if (vm_page_crunch()) {
		// Fires on the change into pressure; until the percentage recovers, later calls neither
		// count nor log.
		if (vm_mem_pressure == 0) {
			vm_pressure_count++;
			vm_mem_pressure = 1;
			post_mem_note(NOTE_MEM_PRESSURE);
			kern_log(LOG_WARNING, "Percentage memory available(%d)less than "
			    "threshold(%d %%)- %d\n", (int)vm_percent_free,
			    vm_min_percent_desired, vm_pressure_count);
		}
	} else
		vm_mem_pressure = 0;
}

extern "C" void log_kmem_map_crunch(void)
{
	if (vm_kmem_size == 0)
		return;
	kmem_avail_percent = (u_int)((uint64_t)vm_kmem_map_free * 100 / vm_kmem_size);
	if ((int)kmem_avail_percent > vm_kmem_memp_begn) {
		kmem_pressure = 0;
		return;
	}
	if (kmem_pressure == 0) {
		kmem_pressure = 1;
		kmem_pressure_count++;
		kern_log(LOG_WARNING, "System under low kernel memory \t\t\t    "
		    "(%d %% free of total)\n", (int)kmem_avail_percent);
	}
}

#ifndef HOST_TEST
// kproc_start stores the new process through the last field; is_pagedaemon depends on it.
static struct kproc_desc page_kp = {"pagedaemon", vm_pageout, &pageproc};
SYSINIT(pagedaemon, SI_SUB_KTHREAD_IDLE, SI_ORDER_FIRST, kproc_start, &page_kp);
static struct kproc_desc vm_kp = {"vmdaemon", vm_daemon, &vmproc};
SYSINIT(vmdaemon, SI_SUB_KTHREAD_VM, SI_ORDER_FIRST, kproc_start, &vm_kp);
static struct kproc_desc uncache_kp = {"vmuncachedaemon", vm_uncache, &uncacheproc};
// The uncache daemon starts last among the kernel daemons.
SYSINIT(vmuncachedaemon, (enum sysinit_sub_id)0xed00000, SI_ORDER_ANY, kproc_start, &uncache_kp);
#endif
