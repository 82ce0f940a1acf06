// Address routines and the memory-clearing pass of a zeroizing reboot.
// scrub_clears_memory ends the machine and runs only in the "scrub" boot:
// it leaves patterns in free pages and in a tagged page, lists the pages
// the pass must keep and shuts down with the zeroizing flag; the pass
// halts instead of resetting; run.py then
// saves the guest's memory through QEMU's monitor and checks it
// (scrub_check.py).

#include "sys/ktest.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

extern "C" void (*fips_clear_done)(void);

KTEST(scrub_is_physical_memory_rows)
{
	static const struct {
		vm_paddr_t addr;
		int memory;
	} rows[] = {
		{0, 1}, {0x9ffff, 1}, {0xa0000, 0}, {0xb8000, 0},
		{0xfffff, 0}, {0x100000, 1}, {0xfffff000, 1},
	};
	for (const auto &r : rows) {
		KT_CHECK_EQ(is_physical_memory(r.addr), r.memory);
	}
}

KTEST(scrub_kvtop_agrees_with_the_page)
{
	// A page mapped at a known frame, an offset inside it, and the
	// kernel's own text (what the loader placed).
	vm_page_t m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(m != nullptr);
	vm_offset_t va = (vm_offset_t)pmap_kenter_temporary(m->phys_addr, 0);
	KT_CHECK_EQ(kvtop(va), m->phys_addr);
	KT_CHECK_EQ(kvtop(va + 0x123), m->phys_addr + 0x123);
	vm_page_free(m);
	vm_offset_t text = (vm_offset_t)kvtop;
	KT_CHECK_EQ(kvtop(text), pmap_kextract(text));
	KT_CHECK_EQ(kvtop(text), text - KERNBASE);
}

KTEST(scrub_tag_pde_pages)
{
	struct vmspace *vs = vmspace_alloc(0, VM_MAXUSER_ADDRESS);
	KT_REQUIRE(vs != nullptr);
	vm_paddr_t pa = pmap_kextract((vm_offset_t)vs->pmap.pm_pdir);
	vm_page_t pd = PHYS_TO_VM_PAGE(pa);
	KT_CHECK_EQ(pd->flags & PG_SCRUB_KEEP, 0);
	static struct proc p;   // only its address space is read
	pmap_tag_pde_pages(&p, PG_SCRUB_KEEP);   // none: nothing happens
	p.p_vmspace = vs;
	pmap_tag_pde_pages(&p, PG_SCRUB_KEEP);
	KT_CHECK(pd->flags & PG_SCRUB_KEEP);
	pmap_tag_pde_pages(nullptr, PG_SCRUB_KEEP);
	vm_page_flag_clear(pd, PG_SCRUB_KEEP);
	p.p_vmspace = nullptr;
	vmspace_free(vs);
}

namespace {

// After the pass nothing in memory may be relied on but the kernel image:
// the mark goes straight to the UART, and the processor stops.
void scrub_halt(void)
{
	for (const char *s = "scrub: cleared\r\n"; *s != '\0'; s++) {
		while ((inb(0x3fd) & 0x20) == 0)
			;
		outb(0x3f8, (u_char)*s);
	}
	for (;;)
		halt();
}

void fill(vm_page_t m, u_char byte)
{
	memset(pmap_kenter_temporary(m->phys_addr, 0), byte, PAGE_SIZE);
}

// The runs of page numbers the pass keeps: no page record behind them,
// or tagged.
void print_kept(void)
{
	long run = -1;
	for (long pn = first_page; pn <= Maxmem; pn++) {
		bool kept = pn < Maxmem && (pn - first_page >= vm_page_array_size ||
			    vm_page_array[pn - first_page].phys_addr == 0 ||
			    (vm_page_array[pn - first_page].flags & PG_SCRUB_KEEP));
		if (kept && run < 0)
			run = pn;
		if (!kept && run >= 0) {
			printf("scrub-keep %#lx %#lx\n", (u_long)ptoa(run), (u_long)ptoa(pn));
			run = -1;
		}
	}
}

} // namespace

KTEST(scrub_clears_memory)
{
	if (ktest_getenv("ktest.scrub") == nullptr)
		KT_SKIP("ends the machine: run.py boots it on its own");
	// Free pages holding data, and a tagged one that must keep its own.
	enum { NDIRTY = 64 };
	vm_page_t dirty[NDIRTY];
	for (auto &m : dirty) {
		m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
		KT_REQUIRE(m != nullptr);
		fill(m, 0xa5);
	}
	vm_page_t keep = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NO_OBJECT);
	KT_REQUIRE(keep != nullptr);
	fill(keep, 0x5c);
	vm_page_flag_set(keep, PG_SCRUB_KEEP);
	for (auto m : dirty) {
		printf("scrub-dirty %#lx\n", (u_long)m->phys_addr);
		vm_page_free(m);
	}
	printf("scrub-tagged %#lx\n", (u_long)keep->phys_addr);
	printf("scrub-first %#lx end %#lx\n", (u_long)ptoa(first_page), (u_long)ptoa(Maxmem));
	printf("scrub-msgbuf %#lx %#x\n", (u_long)kvtop((vm_offset_t)msgbufp->msg_ptr),
	       msgbufp->msg_size);
	print_kept();
	printf("scrub: clearing\n");
	fips_clear_done = scrub_halt;
	// The whole way down: no init, so the shutdown runs here at once
	// and its last step clears.
	shutdown_nice(HOWTO_SCRUB);
	KT_CHECK(!"shutdown_nice returned");
}
