// Watchpoints: software ones by write-protecting the pages of a range
// while the kernel runs, hardware ones in the processor's debug registers
// (the machine layer, db_interface.cc).

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm_map.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"
#include "i386/include/pmap_consts.h"
#include "i386/include/psl.h"
#include "i386/include/frame.h"
#include "i386/include/trap.h"

#define NWATCHPOINTS 100
// Page-table entries one arming may change; the rest of a larger set of
// ranges stays writable (the watch command refuses what cannot fit).
#define DB_WATCH_PTES 64

struct db_watchpoint {
	struct vm_map *map;
	db_addr_t loaddr;
	db_addr_t hiaddr;       // exclusive
	struct db_watchpoint *link;
};

static struct db_watchpoint db_watch_table[NWATCHPOINTS];
static struct db_watchpoint *db_next_free_watchpoint = &db_watch_table[0];
static struct db_watchpoint *db_free_watchpoints;
static struct db_watchpoint *db_watchpoint_list;
static bool db_watchpoints_inserted;

// What arming changed, put back when the watchpoints come out: a page
// stays read-only only while the kernel runs with them in.
static pt_entry_t *db_watch_pte[DB_WATCH_PTES];
static pt_entry_t db_watch_saved[DB_WATCH_PTES];
static int db_watch_npte;

static bool db_map_equal(struct vm_map *a, struct vm_map *b)
{
	return a == b || (a == nullptr && b == kernel_map) ||
	       (b == nullptr && a == kernel_map);
}

static struct db_watchpoint *db_watchpoint_alloc(void)
{
	struct db_watchpoint *w = db_free_watchpoints;
	if (w != nullptr) {
		db_free_watchpoints = w->link;
		return w;
	}
	if (db_next_free_watchpoint == &db_watch_table[NWATCHPOINTS]) {
		db_printf("All watchpoints used.\n");
		return nullptr;
	}
	return db_next_free_watchpoint++;
}

// Whether a thread's kernel stack holds the page: the processor pushes
// trap frames there, so a read-only stack page turns the first fault
// into a double fault.
static bool db_watch_on_stack(vm_offset_t va)
{
	for (struct thread *td = kdb_thr_first(); td != nullptr; td = kdb_thr_next(td))
		if (va >= td->td_kstack &&
		    va < td->td_kstack + (vm_offset_t)td->td_kstack_pages * PAGE_SIZE)
			return true;
	return false;
}

// Only pages of 4 KB from ordinary kernel-map entries can be made
// read-only: the boot-time area (the image, its tables, thread 0's
// stack) is a no-fault entry, where a write fault panics, and a large
// page spans 4 MB of what the trap and debugger paths themselves write.
static bool db_watch_page_ok(vm_offset_t va)
{
	vm_map_entry_t entry;
	if (!vm_map_lookup_entry(kernel_map, va, &entry) || (entry->entry_flags & EF_NOFAULT) != 0)
		return false;
	if ((kernel_pmap->pm_pdir[va >> PDRSHIFT] & PG_PS) != 0)
		return false;
	pt_entry_t *pte = pmap_pte(kernel_pmap, va);
	return pte != nullptr && (*pte & PG_V) != 0 && !db_watch_on_stack(va);
}

static int db_watch_pages(db_addr_t lo, db_addr_t hi)
{
	return (int)((round_page(hi) - trunc_page(lo)) / PAGE_SIZE);
}

static bool db_watch_range_ok(db_addr_t lo, db_addr_t hi)
{
	for (vm_offset_t va = trunc_page(lo); va < round_page(hi); va += PAGE_SIZE)
		if (!db_watch_page_ok(va))
			return false;
	int pages = db_watch_pages(lo, hi);
	for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link)
		pages += db_watch_pages(w->loaddr, w->hiaddr);
	return pages <= DB_WATCH_PTES;
}

// 0, or -1 after the message saying why nothing changed.
extern "C" int db_set_watchpoint(struct vm_map *map, db_addr_t addr, vm_size_t size)
{
	if (map == nullptr) {
		db_printf("No map.\n");
		return -1;
	}
	for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link) {
		if (db_map_equal(w->map, map) && w->loaddr == addr &&
		    w->hiaddr == addr + size) {
			db_printf("Already set.\n");
			return -1;
		}
	}
	if (size == 0 || addr + size < addr || !db_watch_range_ok(addr, addr + size)) {
		db_printf("Cannot write-protect that range.\n");
		return -1;
	}
	struct db_watchpoint *w = db_watchpoint_alloc();
	if (w == nullptr) {
		db_printf("Too many watchpoints.\n");
		return -1;
	}
	w->map = map;
	w->loaddr = addr;
	w->hiaddr = addr + size;
	w->link = db_watchpoint_list;
	db_watchpoint_list = w;
	db_watchpoints_inserted = false;
	return 0;
}

extern "C" int db_delete_watchpoint(struct vm_map *map, db_addr_t addr)
{
	struct db_watchpoint **prev;
	for (prev = &db_watchpoint_list; *prev != nullptr; prev = &(*prev)->link) {
		struct db_watchpoint *w = *prev;
		if (db_map_equal(w->map, map) && w->loaddr <= addr && addr < w->hiaddr) {
			*prev = w->link;
			w->link = db_free_watchpoints;
			db_free_watchpoints = w;
			return 0;
		}
	}
	db_printf("Not set.\n");
	return -1;
}

static void db_watch_protect(vm_offset_t va)
{
	pt_entry_t *pte = pmap_pte(kernel_pmap, va);
	for (int i = 0; i < db_watch_npte; i++)
		if (db_watch_pte[i] == pte)
			return;
	if (db_watch_npte == DB_WATCH_PTES || !db_watch_page_ok(va))
		return;
	db_watch_pte[db_watch_npte] = pte;
	db_watch_saved[db_watch_npte++] = *pte;
	*pte &= ~(pt_entry_t)(PG_RW | PG_M);
}

// The page-table entries are changed directly: the pmap's locks may be
// held by the thread the debugger stopped.
extern "C" void db_set_watchpoints(void)
{
	if (db_watchpoints_inserted)
		return;
	for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link)
		for (vm_offset_t va = trunc_page(w->loaddr); va < round_page(w->hiaddr);
		     va += PAGE_SIZE)
			db_watch_protect(va);
	if (db_watch_npte != 0)
		invltlb();
	db_watchpoints_inserted = true;
}

extern "C" void db_clear_watchpoints(void)
{
	for (int i = 0; i < db_watch_npte; i++)
		*db_watch_pte[i] |= db_watch_saved[i] & (PG_RW | PG_M);
	if (db_watch_npte != 0)
		invltlb();
	db_watch_npte = 0;
	db_watchpoints_inserted = false;
}

// Write faults on armed pages. A store inside a watched range stops in
// the debugger before it happens; resuming steps over it with the pages
// writable (db_trap's watchpoint restart). A store elsewhere on an armed
// page is stepped over here with the pages writable and interrupts off,
// and the trace trap that follows re-arms them (and stops after a store
// that began below a range and changed it).
static bool db_watch_hit_pending, db_watch_after_pending;
static bool db_watch_stepping;
static int db_watch_step_if;

static bool db_watch_armed(vm_offset_t va)
{
	if (!db_watchpoints_inserted || db_watch_npte == 0)
		return false;
	pt_entry_t *pte = pmap_pte(kernel_pmap, va);
	for (int i = 0; i < db_watch_npte; i++)
		if (db_watch_pte[i] == pte)
			return true;
	return false;
}

static bool db_watch_in_range(vm_offset_t va)
{
	for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link)
		if (db_map_equal(w->map, kernel_map) && w->loaddr <= va && va < w->hiaddr)
			return true;
	return false;
}

// A store that begins below a range may run into it: the range's first
// bytes within the widest store are kept and compared after the step.
#define DB_WATCH_WIDEST 16
static db_addr_t db_watch_cmp_at;
static int db_watch_cmp_len;
static u_char db_watch_cmp[DB_WATCH_WIDEST];

static void db_watch_snap(vm_offset_t va)
{
	db_watch_cmp_len = 0;
	for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link) {
		if (db_map_equal(w->map, kernel_map) && va < w->loaddr &&
		    w->loaddr - va < DB_WATCH_WIDEST) {
			db_watch_cmp_at = w->loaddr;
			db_watch_cmp_len = (int)min(w->hiaddr - w->loaddr,
						    va + DB_WATCH_WIDEST - w->loaddr);
			memcpy(db_watch_cmp, (void *)w->loaddr, (size_t)db_watch_cmp_len);
			return;
		}
	}
}

static bool db_watch_snap_changed(void)
{
	int len = db_watch_cmp_len;
	db_watch_cmp_len = 0;
	return len != 0 && memcmp(db_watch_cmp, (void *)db_watch_cmp_at, (size_t)len) != 0;
}

static bool db_watch_stop(struct trapframe *frame)
{
	u_int ef = intr_disable();
	db_watch_hit_pending = true;
	int handled = kdb_trap(T_PAGEFLT, 0, frame);
	db_watch_hit_pending = false;
	intr_restore(ef);
	return handled != 0;
}

// Whether the write fault at va was one of the armed pages' (the store
// is then retried); the trap path handles every other fault as before.
extern "C" int db_watch_fault(struct trapframe *frame, vm_offset_t va)
{
	if (db_watch_stepping || !db_watch_armed(va))
		return 0;
	if (db_watch_in_range(va) && db_watch_stop(frame))
		return 1;
	db_watch_snap(va);
	db_clear_watchpoints();
	db_watch_step_if = frame->tf_eflags & PSL_I;
	frame->tf_eflags = (frame->tf_eflags & ~PSL_I) | PSL_T;
	db_watch_stepping = true;
	return 1;
}

// The trace trap after a store stepped over by db_watch_fault.
extern "C" int db_watch_trace(struct trapframe *frame)
{
	if (!db_watch_stepping)
		return 0;
	db_watch_stepping = false;
	frame->tf_eflags = (frame->tf_eflags & ~PSL_T) | db_watch_step_if;
	db_set_watchpoints();
	// It ran into a range: stop after it.
	if (db_watch_snap_changed()) {
		u_int ef = intr_disable();
		db_watch_after_pending = true;
		(void)kdb_trap(T_TRCTRAP, 0, frame);
		db_watch_after_pending = false;
		intr_restore(ef);
	}
	return 1;
}

// Whether this stop is a software watchpoint's (asked once per stop).
extern "C" int db_watch_hit(void)
{
	return db_watch_hit_pending;
}

// Whether this stop comes after a store that ran into a range: the store
// is done, so the resumption has nothing to step over.
extern "C" int db_watch_hit_after(void)
{
	return db_watch_after_pending;
}

extern "C" void db_listwatch_cmd(int addr __unused, int have_addr __unused,
				 int count __unused, const char *modif __unused)
{
	if (db_watchpoint_list == nullptr) {
		db_printf("No watchpoints set\n");
	} else {
		db_printf(" Map        Address  Size\n");
		for (struct db_watchpoint *w = db_watchpoint_list; w != nullptr; w = w->link)
			db_printf("%s%8p  %8lx  %lx\n",
				  db_map_equal(w->map, kernel_map) ? "*" : " ",
				  (void *)w->map, (u_long)w->loaddr,
				  (u_long)(w->hiaddr - w->loaddr));
	}
	db_md_list_watchpoints();
}

DB_SHOW_COMMAND(watches, db_show_watches)
{
	db_listwatch_cmd(addr, have_addr, count, modif);
}

extern "C" void db_watchpoint_cmd(int addr, int have_addr __unused, int count __unused,
				  const char *modif __unused)
{
	db_expr_t size = 4;
	if (!db_expression(&size))
		size = 4;
	db_skip_to_eol();
	db_set_watchpoint(kernel_map, (db_addr_t)addr, (vm_size_t)size);
}

extern "C" void db_deletewatch_cmd(int addr, int have_addr __unused, int count __unused,
				   const char *modif __unused)
{
	db_delete_watchpoint(kernel_map, (db_addr_t)addr);
}

extern "C" void db_hwatchpoint_cmd(int addr, int have_addr __unused, int count,
				   const char *modif __unused)
{
	if (count == -1)
		count = 4;
	if (db_md_set_watchpoint((db_expr_t)addr, (db_expr_t)count) < 0)
		db_printf("hardware watchpoint could not be set\n");
}

extern "C" void db_deletehwatch_cmd(int addr, int have_addr __unused, int count,
				    const char *modif __unused)
{
	if (count == -1)
		count = 4;
	db_md_clr_watchpoint((db_expr_t)addr, (db_expr_t)count);
}
