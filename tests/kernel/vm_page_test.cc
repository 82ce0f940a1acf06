// The page array and free queues as the VM start-up left them, against
// the memory init386 found, and a page taken and given back on the machine.

#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "vm/vm_page.h"

extern "C" {
extern int idlezero_enable, idlezero_enable_default, zero_state;
extern struct proc *pagezero_proc;
}

// The idle zeroing holds the page it clears off every queue: turned
// off, its thread finishes that page and sleeps, and the counts add up.
static int quiesce_pagezero(void)
{
	int was = idlezero_enable;
	idlezero_enable = 0;
	struct thread *td = pagezero_proc != nullptr ? TAILQ_FIRST(&pagezero_proc->p_threads) : nullptr;
	for (int i = 0; td != nullptr && td->td_wchan != &zero_state && i < 10 * hz; i++)
		pause("vmzq", 1);
	return was;
}

KTEST(vm_page_counts_after_boot)
{
	int zeroing = quiesce_pagezero();
	KT_CHECK_EQ(cnt.v_page_size, (u_int)PAGE_SIZE);
	long avail = 0;
	vm_paddr_t end = 0;
	for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
		avail += atop(phys_avail[i + 1] - phys_avail[i]);
		end = phys_avail[i + 1];
	}
	// No blacklist is given: every available page has a record on a queue.
	KT_CHECK_EQ((long)cnt.v_page_count, avail);
	KT_CHECK_EQ(cnt.v_free_count + cnt.v_wire_count + cnt.v_active_count +
			cnt.v_inactive_count + cnt.v_cache_count,
		    cnt.v_page_count);
	u_int queued = 0;
	for (int c = 0; c < PQ_NUMCOLORS; c++)
		queued += vm_page_queues[PQ_FREE + c].lcnt;
	KT_CHECK_EQ(queued, cnt.v_free_count);

	// What init386 counted, less what the start-up carved for itself.
	long array_pages = atop(round_page(vm_page_array_size * sizeof(struct vm_page)));
	KT_CHECK_EQ(physmem - atop(round_page(MSGBUF_SIZE)) - array_pages - boot_pages -
			atop(vm_page_dump_size),
		    (long)cnt.v_page_count);
	KT_CHECK_EQ(first_page, (long)atop(phys_avail[0]));
	KT_CHECK(vm_page_array_size >= (int)(atop(end) - first_page));
	KT_CHECK(vm_page_dump_size * 8 >= (int)atop(end));
	idlezero_enable = zeroing;
}

KTEST(vm_page_alloc_free_machine)
{
	u_int before = cnt.v_free_count;
	vm_page_t m = vm_page_alloc(nullptr, 7, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(m != nullptr);
	KT_CHECK_EQ(cnt.v_free_count, before - 1);
	KT_CHECK_EQ(m->queue, PQ_NONE);
	KT_CHECK_EQ(PHYS_TO_VM_PAGE(VM_PAGE_TO_PHYS(m)), m);
	bool inside = false;
	for (int i = 0; phys_avail[i + 1] != 0; i += 2)
		if (m->phys_addr >= phys_avail[i] && m->phys_addr < phys_avail[i + 1])
			inside = true;
	KT_CHECK(inside);
	KT_CHECK_EQ(m->color, 7);   // colour 7 had free pages

	// Zero part of the frame through the page window; read it back.
	u_char *p = (u_char *)pmap_kenter_temporary(m->phys_addr, 0);
	memset(p, 0xa5, PAGE_SIZE);
	pmap_zero_page_area(m, 512, 1024);
	p = (u_char *)pmap_kenter_temporary(m->phys_addr, 0);
	KT_CHECK_EQ(p[511], 0xa5);
	KT_CHECK_EQ(p[512], 0);
	KT_CHECK_EQ(p[1535], 0);
	KT_CHECK_EQ(p[1536], 0xa5);

	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
	KT_CHECK_EQ(cnt.v_free_count, before);
	KT_CHECK_EQ(m->queue, PQ_FREE + m->color);
}

// The zeroing process as start-up leaves it, and its settings by name:
// out of the load average, in the idle class, zeroing on by default.
KTEST(vm_pagezero_process_and_its_settings)
{
	KT_REQUIRE(pagezero_proc != nullptr);
	KT_CHECK_STREQ(pagezero_proc->p_comm, "pagezero");
	KT_CHECK(pagezero_proc->p_flag & P_NOLOAD);
	struct thread *td = TAILQ_FIRST(&pagezero_proc->p_threads);
	KT_REQUIRE(td != nullptr);
	KT_CHECK_EQ(td->td_ksegrp->kg_pri_class, PRI_IDLE);
	// The thread takes vm.idlezero_enable from the boot default when it
	// first runs, which as an idle thread may be after these cases.
	KT_CHECK_EQ(idlezero_enable_default, 1);
	struct {
		const char *name;
		int want;   // -1: any value
	} rows[] = {
	    {"vm.idlezero_maxrun", 16},
	    {"vm.stats.misc.cnt_prezero", -1},
	    {"vm.stats.misc.zero_page_count", -1},
	};
	for (auto &r : rows) {
		int v = -2;
		size_t len = sizeof(v);
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, r.name, &v, &len, nullptr, 0, nullptr, 0), 0);
		if (r.want >= 0)
			KT_CHECK_EQ(v, r.want);
		else
			KT_CHECK(v >= 0);
	}
}
