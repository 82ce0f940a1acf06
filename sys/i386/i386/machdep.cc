// Machine initialisation: the descriptor tables, per-CPU data,
// interrupt vectors, console, interrupt controllers, debugger hooks, task
// state, the sized and tested physical memory map, the bootstrapped page
// tables and the message buffer, before the machine-independent start-up
// runs; then the CPU start-up banner, the idle hook and the F00F
// workaround.

#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/buf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "i386/include/bootinfo.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "i386/include/specialreg.h"
#include "i386/include/trap.h"
#include "i386/include/physmap.h"
#include "i386/include/vm86.h"
#include "vm/vm_kern.h"
#include "vm/kushmem.h"
#include "vm/vm_map.h"
#include "vm/vm_pager.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];

// Descriptor tables.
struct segment_descriptor gdt[NGDT];
union descriptor ldt[NLDT];
struct gate_descriptor idt0[NIDT];
struct gate_descriptor *idt = &idt0[0];
struct region_descriptor r_gdt, r_idt;
int _default_ldt;
int _ucodesel, _udatasel;
u_int private_tss;                  // one bit per CPU with a private TSS

// The double-fault task.
struct i386tss dblfault_tss;
char dblfault_stack[PAGE_SIZE] __aligned(16);

// Thread 0's trap frame.
struct trapframe proc0_tf;

// Physical memory.
int basemem;                        // KB below 640 KB
long Maxmem;                        // highest usable page + 1
long physmem;                       // usable pages
long realmem;                       // Maxmem as cpu_startup saw it
vm_paddr_t phys_avail[PHYS_AVAIL_ENTRIES];
vm_paddr_t dump_avail[PHYS_AVAIL_ENTRIES];
vm_paddr_t avail_end;               // physical address of the message buffer

struct mtx icu_lock;                // 8259A, ELCR and I/O APIC sequences

// The idle loop.
int cpu_idle_hlt = 1;
void (*cpu_idle_hook)(void) = cpu_idle_default;
}

// Filled at most to this index; the fifth pair stays the terminator.
#define PHYS_AVAIL_ARRAY_END (PHYS_AVAIL_ENTRIES - 2)
#define DUMP_AVAIL_ARRAY_END (PHYS_AVAIL_ENTRIES - 2)
#define ISA_HOLE_START 0xa0000
#define SMAP_SIG 0x534d4150 // "SMAP"
#define RTC_EXTLO 0x17
#define RTC_EXTHI 0x18

struct bios_smap {
	uint64_t base;
	uint64_t length;
	uint32_t type;
} __packed;
static_assert(sizeof(struct bios_smap) == 20);

#define FLAT_LIMIT 0xfffff

// The 19-slot GDT template: base, limit, type, DPL, present, reserved,
// 32-bit, 4 KB units. Bases that are addresses are set by init386.
extern "C" {
struct soft_segment_descriptor gdt_segs[NGDT] = {
    /* 0 null */ {0, 0, SDT_SYSNULL, SEL_KPL, 0, 0, 0, 0, 0},
    /* 1 per-CPU data (%fs) */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 1, 1},
    /* 2 user %fs */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_UPL, 1, 0, 0, 1, 1},
    /* 3 user %gs */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_UPL, 1, 0, 0, 1, 1},
    /* 4 kernel code */ {0, FLAT_LIMIT, SDT_MEMERA, SEL_KPL, 1, 0, 0, 1, 1},
    /* 5 kernel data */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 1, 1},
    /* 6 user code */ {0, FLAT_LIMIT, SDT_MEMERA, SEL_UPL, 1, 0, 0, 1, 1},
    /* 7 user data */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_UPL, 1, 0, 0, 1, 1},
    /* 8 BIOS low memory */ {0x400, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 1, 1},
    /* 9 common TSS */ {0, 0x67, SDT_SYS386TSS, SEL_KPL, 1, 0, 0, 0, 0},
    /* 10 default LDT */ {0, sizeof(ldt) - 1, SDT_SYSLDT, SEL_UPL, 1, 0, 0, 0, 0},
    /* 11 user LDT */ {0, 0xfff, SDT_SYSLDT, SEL_KPL, 1, 0, 0, 0, 0},
    /* 12 double-fault TSS */ {0, 0x67, SDT_SYS386TSS, SEL_KPL, 1, 0, 0, 0, 0},
    /* 13 BIOS 32-bit code */ {0, FLAT_LIMIT, SDT_MEMERA, SEL_KPL, 1, 0, 0, 0, 1},
    /* 14 BIOS 16-bit code */ {0, FLAT_LIMIT, SDT_MEMERA, SEL_KPL, 1, 0, 0, 0, 1},
    /* 15 BIOS data */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 1, 1},
    /* 16 BIOS utility */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 0, 1},
    /* 17 BIOS arguments */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 0, 1},
    /* 18 spare */ {0, 0, SDT_SYSNULL, SEL_KPL, 0, 0, 0, 0, 0},
};
}

// The 6-slot LDT template; 0 and 4 become call gates at the end of init386.
extern "C" {
struct soft_segment_descriptor ldt_segs[] = {
    /* 0 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 1 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 2 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 3 user code */ {0, FLAT_LIMIT, SDT_MEMERA, SEL_UPL, 1, 0, 0, 1, 1},
    /* 4 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 5 user data */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_UPL, 1, 0, 0, 1, 1},
};
}
static_assert(nitems(ldt_segs) == 6);
static_assert(sizeof(ldt) == 136);
static_assert(sizeof(gdt) == 0x98);
static_assert(sizeof(idt0) == 2048);
static_assert(sizeof(struct soft_segment_descriptor) == 12);

// Load the GDT and reload every segment register from it.
extern "C" void lgdt(struct region_descriptor *rdp)
{
	__asm__ __volatile__(
	    "lgdt (%0)\n\t"
	    "movl $0x28, %%eax\n\t"
	    "movl %%eax, %%ds\n\t"
	    "movl %%eax, %%es\n\t"
	    "movl %%eax, %%gs\n\t"
	    "movl %%eax, %%ss\n\t"
	    "movl $0x08, %%eax\n\t"
	    "movl %%eax, %%fs\n\t"
	    "pushl $0x20\n\t"
	    "pushl $1f\n\t"
	    "lret\n"
	    "1:"
	    :
	    : "r"(rdp)
	    : "eax", "memory");
}

extern "C" void setidt(int idx, void (*func)(void), int typ, int dpl, int selec)
{
	struct gate_descriptor *ip = idt + idx;
	ip->gd_looffset = (u_int)func;
	ip->gd_selector = selec;
	ip->gd_stkcpy = 0;
	ip->gd_xx = 0;
	ip->gd_type = typ;
	ip->gd_dpl = dpl;
	ip->gd_p = 1;
	ip->gd_hioffset = (u_int)func >> 16;
}

extern "C" void cpu_setregs(void)
{
	load_cr0(rcr0() | CR0_MP | CR0_NE | CR0_TS | CR0_WP | CR0_AM);
	load_gs(_udatasel);
}

extern "C" void cpu_pcpu_init(struct pcpu *pcpu, int cpuid __unused,
			      size_t size __unused)
{
	pcpu->pc_acpi_id = 0xffffffff;
}

extern "C" int sched_runnable(void);

extern "C" void cpu_idle_default(void)
{
	// Enable interrupts and halt in one step: a wake-up interrupt cannot
	// fall between the two.
	__asm__ __volatile__("sti; hlt");
}

extern "C" void cpu_idle(void)
{
	if (cpu_idle_hlt) {
		disable_intr();
		if (sched_runnable()) {
			enable_intr();
			return;
		}
		cpu_idle_hook();
	}
}

extern "C" void cpu_halt(void)
{
	for (;;)
		__asm__ __volatile__("hlt");
}

extern "C" void cpu_boot(int howto __unused) {}

// Physical memory: the BIOS map (E820) through vm86, base memory (INT 12h),
// the fallbacks, the memory test and the page tables.
static void basemem_setup(void)
{
	if (basemem > 640) {
		printf("Preposterous BIOS basemem of %uK, truncating to 640K\n",
		       basemem);
		basemem = 640;
	}
	// The hole between base memory and the ISA hole may hold BIOS data:
	// map it writable for the kernel and for vm86 code.
	for (vm_paddr_t pa = trunc_page((vm_paddr_t)basemem * 1024);
	     pa < ISA_HOLE_START; pa += PAGE_SIZE)
		pmap_kenter(KERNBASE + pa, pa);
	pt_entry_t *pte = (pt_entry_t *)vm86paddr;
	for (int i = basemem / 4; i < 160; i++)
		pte[i] = (i << PAGE_SHIFT) | PG_V | PG_RW | PG_U;
}

// What hw.physmem must leave above the kernel's end: room for the message
// buffer and the first kernel memory.
#define PHYSMEM_MIN_ABOVE_KERNEL (1024 * 1024)

// The BIOS memory map (INT 15h E820), 20 bytes at a time into the page
// at buf (vm86 page 1 of the call): the usable regions below 4 GB, joined
// where they touch, in physmap as start/end pairs. Returns the index of
// the last pair.
extern "C" int getmemsize_smap(struct vm86frame *vmf, struct vm86context *vmc,
			       vm_paddr_t *physmap, vm_offset_t buf)
{
	int physmap_idx;

	vmc->npages = 0;
	auto *smap = (struct bios_smap *)vm86_addpage(vmc, 1, buf);
	u_short seg, off;
	vm86_getptr(vmc, (vm_offset_t)smap, &seg, &off);
	vmf->vmf_vm86_es = seg;
	vmf->vmf_di = off;

	physmap_idx = 0;
	vmf->vmf_ebx = 0;
	do {
		vmf->vmf_eax = 0xe820;
		vmf->vmf_edx = SMAP_SIG;
		vmf->vmf_ecx = sizeof(struct bios_smap);
		int i = vm86_datacall(0x15, vmf, vmc);
		if (i != 0 || (u_int)vmf->vmf_eax != SMAP_SIG)
			break;
		if (boothowto & RB_VERBOSE)
			printf("SMAP type=%02x base=%016llx len=%016llx\n", smap->type,
			       (unsigned long long)smap->base,
			       (unsigned long long)smap->length);
		if (physmap_add(physmap, &physmap_idx, smap->base, smap->length,
				smap->type, boothowto & RB_VERBOSE) == PHYSMAP_FULL)
			break;
	} while (vmf->vmf_ebx != 0);
	return physmap_idx;
}

// No usable map: base memory and one extended block from INT 15h E801,
// else from the RTC's CMOS bytes.
extern "C" int getmemsize_fallback(struct vm86frame *vmf, vm_paddr_t *physmap)
{
	int physmap_idx;
	u_int extmem;
	vmf->vmf_eax = 0xe801;
	if (vm86_intcall(0x15, vmf) == 0)
		extmem = (vmf->vmf_cx & 0xffff) + (vmf->vmf_dx & 0xffff) * 64;
	else
		extmem = rtcin(RTC_EXTLO) + (rtcin(RTC_EXTHI) << 8);
	extmem = physmap_extmem(extmem);
	physmap[0] = 0;
	physmap[1] = basemem * 1024;
	physmap_idx = 2;
	physmap[physmap_idx] = 0x100000;
	physmap[physmap_idx + 1] = physmap[physmap_idx] + extmem * 1024;
	return physmap_idx;
}

// Whether the page at pa holds each test pattern, through the test
// window's page-table entry; its contents are put back.
static bool getmemsize_page_ok(pt_entry_t *pte, vm_paddr_t pa)
{
	volatile u_int *ptr = (volatile u_int *)CADDR1;
	bool page_bad = false;

	// Only the test window's entry changed: flushing
	// the whole TLB per page made the scan slow.
	*pte = pa | PG_V | PG_RW | PG_N;
	invlpg((u_int)CADDR1);
	u_int tmp = *ptr;
	static const u_int patterns[] = {0xaaaaaaaa, 0x55555555,
					 0xffffffff, 0};
	for (u_int p : patterns) {
		*ptr = p;
		if (*ptr != p)
			page_bad = true;
	}
	*ptr = tmp;
	return !page_bad;
}

// Each chunk of the map sized and tested a page at a time, up to Maxmem:
// good pages go to phys_avail (the kernel's own and the debug console's
// skipped), every page to dump_avail. Returns phys_avail's last index.
static int getmemsize_scan(const vm_paddr_t *physmap, int physmap_idx, int first)
{
	int pa_indx = 0, da_indx = 1;
	phys_avail[pa_indx++] = physmap[0];
	phys_avail[pa_indx] = physmap[0];
	dump_avail[da_indx] = physmap[0];
	pt_entry_t *pte = CMAP1;

	quad_t dcons_addr, dcons_size;
	if (TUNABLE_QUAD_FETCH("dcons.addr", &dcons_addr) == 0 ||
	    TUNABLE_QUAD_FETCH("dcons.size", &dcons_size) == 0)
		dcons_addr = 0;

	for (int i = 0; i <= physmap_idx; i += 2) {
		vm_paddr_t end = ptoa((vm_paddr_t)Maxmem);
		if (physmap[i + 1] < end)
			end = trunc_page(physmap[i + 1]);
		for (vm_paddr_t pa = round_page(physmap[i]); pa < end; pa += PAGE_SIZE) {
			bool full = false;

			if (pa >= KERNLOAD && pa < (vm_paddr_t)first)
				goto do_dump_avail;
			if (dcons_addr > 0 && pa >= trunc_page((vm_paddr_t)dcons_addr) &&
			    pa < dcons_addr + dcons_size)
				goto do_dump_avail;
			if (!getmemsize_page_ok(pte, pa))
				continue;
			if (phys_avail[pa_indx] == pa) {
				phys_avail[pa_indx] += PAGE_SIZE;
			} else {
				pa_indx++;
				if (pa_indx == PHYS_AVAIL_ARRAY_END) {
					printf("Too many holes in the physical address "
					       "space, giving up\n");
					pa_indx--;
					full = true;
					goto do_dump_avail;
				}
				phys_avail[pa_indx++] = pa;
				phys_avail[pa_indx] = pa + PAGE_SIZE;
			}
			physmem++;
do_dump_avail:
			if (dump_avail[da_indx] == pa) {
				dump_avail[da_indx] += PAGE_SIZE;
			} else {
				da_indx++;
				if (da_indx == DUMP_AVAIL_ARRAY_END) {
					da_indx--;
					goto do_next;
				}
				dump_avail[da_indx++] = pa;
				dump_avail[da_indx] = pa + PAGE_SIZE;
			}
do_next:
			if (full)
				break;
		}
	}
	*pte = 0;
	invltlb();
	return pa_indx;
}

static void getmemsize(int first)
{
	int hasbrokenint12 = 0;
	struct vm86frame vmf;
	struct vm86context vmc;
	vm_paddr_t physmap[PHYSMAP_SIZE];
	int physmap_idx;

	TUNABLE_INT_FETCH("hw.hasbrokenint12", &hasbrokenint12);
	bzero(&vmf, sizeof(vmf));
	bzero(&vmc, sizeof(vmc));
	bzero(physmap, sizeof(physmap));
	basemem = 0;

	if (!hasbrokenint12) {
		vm86_intcall(0x12, &vmf);
		basemem = vmf.vmf_ax & 0xffff;
		basemem_setup();
	}

	// Physical page 1 takes the map's entries.
	pmap_kenter(KERNBASE + (1 << PAGE_SHIFT), 1 << PAGE_SHIFT);
	invlpg(KERNBASE + (1 << PAGE_SHIFT));
	physmap_idx = getmemsize_smap(&vmf, &vmc, physmap, KERNBASE + (1 << PAGE_SHIFT));

	// Base memory from the map when INT 12h was not asked.
	if (basemem == 0) {
		for (int i = 0; i <= physmap_idx; i += 2) {
			if (physmap[i] == 0) {
				basemem = physmap[i + 1] / 1024;
				break;
			}
		}
		if (basemem == 0)
			basemem = 640;
		basemem_setup();
	}

	// No usable map.
	if (physmap_empty(physmap, physmap_idx))
		physmap_idx = getmemsize_fallback(&vmf, physmap);

	Maxmem = atop(physmap[physmap_idx + 1]);

	TUNABLE_INT_FETCH("machdep.panic_on_nmi", &panic_on_nmi);

	// hw.physmem may only lower the top of memory, and not into the
	// kernel: a page above what the BIOS map gives as RAM may be device
	// memory, and the memory test would write into it.
	quad_t physmem_tunable;
	if (tunable_fetch_range("hw.physmem", &physmem_tunable,
				(quad_t)round_page((vm_paddr_t)first) + PHYSMEM_MIN_ABOVE_KERNEL,
				(quad_t)physmap[physmap_idx + 1]))
		Maxmem = (long)atop((vm_paddr_t)physmem_tunable);
	if (atop(physmap[physmap_idx + 1]) != (vm_paddr_t)Maxmem &&
	    (boothowto & RB_VERBOSE))
		printf("Physical memory use set to %ldK\n", Maxmem * 4);
	if (atop(physmap[physmap_idx + 1]) < (vm_paddr_t)Maxmem)
		physmap[physmap_idx + 1] = ptoa((vm_paddr_t)Maxmem);

	pmap_bootstrap(first, 0);

	// Size and test each chunk; page 0 is never used.
	physmap[0] = PAGE_SIZE;
	int pa_indx = getmemsize_scan(physmap, physmap_idx, first);

	// The last chunk must hold a page and the message buffer.
	while (phys_avail[pa_indx - 1] + PAGE_SIZE + round_page(MSGBUF_SIZE) >=
	       phys_avail[pa_indx]) {
		if (pa_indx < 3)
			panic("getmemsize: no memory above the kernel for the "
			      "message buffer (%ldK of memory)", Maxmem * 4);
		physmem -= atop(phys_avail[pa_indx] - phys_avail[pa_indx - 1]);
		phys_avail[pa_indx--] = 0;
		phys_avail[pa_indx--] = 0;
	}
	Maxmem = atop(phys_avail[pa_indx]);
	phys_avail[pa_indx] -= round_page(MSGBUF_SIZE);
	avail_end = phys_avail[pa_indx];
}

extern "C" void init386(int first)
{
	struct pcpu *pc = &__pcpu[0];
	bool metadata_missing = false;

	// 1. Thread 0 on process 0's stack, its PCB at the top.
	thread0.td_kstack = proc0kstack;
	thread0.td_kstack_pages = KSTACK_PAGES;
	thread0.td_pcb =
	    (struct pcb *)(thread0.td_kstack + KSTACK_PAGES * PAGE_SIZE) - 1;
	proc_linkup(&proc0, &ksegrp0, &thread0);

	// 2, 3. The loader's metadata and environment.
	if (bootinfo.bi_modulep != 0) {
		preload_metadata = (caddr_t)(bootinfo.bi_modulep + KERNBASE);
		preload_bootstrap_relocate(KERNBASE);
	} else {
		metadata_missing = true;
	}
	if (envmode == 1)
		kern_envp = static_env;
	else if (bootinfo.bi_envp != 0)
		kern_envp = (char *)(bootinfo.bi_envp + KERNBASE);

	// 4.
	init_param1();

	// 5. The GDT.
	for (int x = GPRIV_SEL; x <= GUDATA_SEL; x++)
		gdt_segs[x].ssd_limit = 0xffffffff;
	gdt_segs[GPRIV_SEL].ssd_base = (u_int)pc;
	gdt_segs[GPROC0_SEL].ssd_base = (u_int)&pc->pc_common_tss;
	gdt_segs[GLDT_SEL].ssd_base = (u_int)ldt;
	gdt_segs[GUSERLDT_SEL].ssd_base = (u_int)ldt;
	gdt_segs[GPANIC_SEL].ssd_base = (u_int)&dblfault_tss;
	for (int x = 0; x < NGDT; x++)
		ssdtosd(&gdt_segs[x], &gdt[x]);
	r_gdt.rd_limit = NGDT * sizeof(gdt[0]) - 1;
	r_gdt.rd_base = (u_int)gdt;
	lgdt(&r_gdt);

	// 6. Per-CPU data.
	pcpu_init(pc, 0, sizeof(struct pcpu));
	pc->pc_prvspace = pc;
	pc->pc_curthread = &thread0;
	pc->pc_curpcb = thread0.td_pcb;

	// 7. Mutexes, and the clock and interrupt-controller spin locks.
	mutex_init();
	mtx_init(&clock_lock, "clk", nullptr, MTX_SPIN | MTX_NOPROFILE);
	mtx_init(&icu_lock, "icu", nullptr, MTX_SPIN | MTX_NOWITNESS);

	// 8. The default LDT.
	ldt_segs[LUCODE_SEL].ssd_limit = 0xffffffff;
	ldt_segs[LUDATA_SEL].ssd_limit = 0xffffffff;
	for (int x = 0; x < (int)nitems(ldt_segs); x++)
		ssdtosd(&ldt_segs[x], &ldt[x].sd);
	_default_ldt = GSEL(GLDT_SEL, SEL_KPL);
	lldt(_default_ldt);
	pc->pc_currentldt = _default_ldt;

	// 9. Exceptions.
	for (int x = 0; x < NIDT; x++)
		setidt(x, Xrsvd, SDT_SYS386TGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
	int kcode = GSEL(GCODE_SEL, SEL_KPL);
	setidt(IDT_DE, Xdiv, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_DB, Xdbg, SDT_SYS386IGT, SEL_KPL, kcode);
	setidt(IDT_NMI, Xnmi, SDT_SYS386IGT, SEL_KPL, kcode);
	setidt(IDT_BP, Xbpt, SDT_SYS386IGT, SEL_UPL, kcode);
	setidt(IDT_OF, Xofl, SDT_SYS386TGT, SEL_UPL, kcode);
	setidt(IDT_BR, Xbnd, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_UD, Xill, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_NM, Xdna, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_DF, nullptr, SDT_SYSTASKGT, SEL_KPL, GSEL(GPANIC_SEL, SEL_KPL));
	setidt(IDT_FPUGP, Xfpusegm, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_TS, Xtss, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_NP, Xmissing, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_SS, Xstk, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_GP, Xprot, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_PF, Xpage, SDT_SYS386IGT, SEL_KPL, kcode);
	setidt(IDT_MF, Xfpu, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_AC, Xalign, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_MC, Xmchk, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_XF, Xxmm, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_SYSCALL, Xint0x80_syscall, SDT_SYS386TGT, SEL_UPL, kcode);
	r_idt.rd_limit = sizeof(idt0) - 1;
	r_idt.rd_base = (u_int)idt;
	lidt(&r_idt);

	// 10-12. The console, the platform's early hook.
	cninit();
	platform_early_bootinit();
	if (metadata_missing)
		printf("WARNING: loader(8) metadata is missing!\n");

	// 13. Interrupt controllers: everything masked, vectors 32-47 set.
	elcr_probe();
	atpic_startup();

	// 14. The debugger.
	ksym_start = bootinfo.bi_symtab;
	ksym_end = bootinfo.bi_esymtab;
	kdb_init();
	if (boothowto & RB_KDB)
		kdb_enter("Boot flags requested debugger");

	// 15. CPU identification may have replaced vectors 6 and 13.
	finishidentcpu();
	setidt(IDT_UD, Xill, SDT_SYS386TGT, SEL_KPL, kcode);
	setidt(IDT_GP, Xprot, SDT_SYS386TGT, SEL_KPL, kcode);
	initializecpu();

	// 16. The common task state.
	pc->pc_common_tss.tss_esp0 = thread0.td_kstack + KSTACK_PAGES * PAGE_SIZE -
				     sizeof(struct pcb) - 16;
	pc->pc_common_tss.tss_ss0 = GSEL(GDATA_SEL, SEL_KPL);
	private_tss = 0;
	pc->pc_tss_gdt = &gdt[GPROC0_SEL];
	pc->pc_common_tssd = *pc->pc_tss_gdt;
	pc->pc_common_tss.tss_ioopt = (sizeof(struct i386tss)) << 16;
	ltr(GSEL(GPROC0_SEL, SEL_KPL));
	pc->pc_fsgs_gdt = &gdt[GUFS_SEL];

	// 17. The double-fault task.
	dblfault_tss.tss_esp = dblfault_tss.tss_esp0 = dblfault_tss.tss_esp1 =
	    dblfault_tss.tss_esp2 = (int)&dblfault_stack[sizeof(dblfault_stack)];
	dblfault_tss.tss_ss = dblfault_tss.tss_ss0 = dblfault_tss.tss_ss1 =
	    dblfault_tss.tss_ss2 = GSEL(GDATA_SEL, SEL_KPL);
	dblfault_tss.tss_cr3 = (int)IdlePTD;
	dblfault_tss.tss_eip = (int)dblfault_handler;
	dblfault_tss.tss_eflags = PSL_KERNEL;
	dblfault_tss.tss_ds = dblfault_tss.tss_es = dblfault_tss.tss_gs =
	    GSEL(GDATA_SEL, SEL_KPL);
	dblfault_tss.tss_fs = GSEL(GPRIV_SEL, SEL_KPL);
	dblfault_tss.tss_cs = GSEL(GCODE_SEL, SEL_KPL);
	dblfault_tss.tss_ldt = GSEL(GLDT_SEL, SEL_KPL);

	// 18-20. vm86, memory sizing and the page tables, the parameters.
	vm86_initialize();
	getmemsize(first);
	init_param2(physmem);

	// 21. The message buffer at the top of memory.
	for (vm_offset_t off = 0; off < round_page(MSGBUF_SIZE); off += PAGE_SIZE)
		pmap_kenter((vm_offset_t)msgbufp + off, avail_end + off);
	invltlb();
	msgbufinit(msgbufp, MSGBUF_SIZE);

	// 22. The LDT call gates of the old system-call entry.
	struct gate_descriptor *gdp = &ldt[LSYS5CALLS_SEL].gd;
	gdp->gd_looffset = (u_int)Xlcall_syscall;
	gdp->gd_selector = GSEL(GCODE_SEL, SEL_KPL);
	gdp->gd_stkcpy = 1;
	gdp->gd_xx = 0;
	gdp->gd_type = SDT_SYS386CGT;
	gdp->gd_dpl = SEL_UPL;
	gdp->gd_p = 1;
	gdp->gd_hioffset = (u_int)Xlcall_syscall >> 16;
	ldt[LSOL26CALLS_SEL] = ldt[LSYS5CALLS_SEL];
	ldt[LBSDICALLS_SEL] = ldt[LSYS5CALLS_SEL];

	// 23, 24.
	_ucodesel = GSEL(GUCODE_SEL, SEL_UPL);
	_udatasel = GSEL(GUDATA_SEL, SEL_UPL);
	thread0.td_pcb->pcb_flags = 0;
	thread0.td_pcb->pcb_cr3 = (int)IdlePTD;
	thread0.td_pcb->pcb_ext = nullptr;
	thread0.td_frame = &proc0_tf;
}

// The CPU start-up step: the clocks first, so that the banner shows the
// measured processor clock, then the memory report around the kernel
// submaps, the shared page and the buffer headers.
static void cpu_startup(void *dummy __unused)
{
	startrtclock();
	printcpuinfo();
	panicifcpuunsupported();
	printf("real memory  = %ju (%ju MB)\n", (uintmax_t)ptoa((uintmax_t)Maxmem),
	       (uintmax_t)ptoa((uintmax_t)Maxmem) >> 20);
	realmem = Maxmem;
	if (bootverbose) {
		printf("Physical memory chunk(s):\n");
		for (int indx = 0; phys_avail[indx + 1] != 0; indx += 2) {
			vm_paddr_t size = phys_avail[indx + 1] - phys_avail[indx];
			printf("0x%016jx - 0x%016jx, %ju bytes (%ju pages)\n",
			       (uintmax_t)phys_avail[indx],
			       (uintmax_t)phys_avail[indx + 1] - 1, (uintmax_t)size,
			       (uintmax_t)size / PAGE_SIZE);
		}
	}
	vm_ksubmap_init(&kmi);
	kushmem_init();
	printf("avail memory = %ju (%ju MB)\n",
	       (uintmax_t)ptoa((uintmax_t)cnt.v_free_count),
	       (uintmax_t)ptoa((uintmax_t)cnt.v_free_count) >> 20);
	bufinit();
	vm_pager_bufferinit();
	cpu_setregs();
}
SYSINIT(cpu, SI_SUB_CPU, SI_ORDER_FIRST, cpu_startup, nullptr);

// The F00F workaround: the IDT moves so that vectors 0-6 lie in a
// read-only page and the erratum's locked descriptor read page-faults.
extern "C" void f00f_hack(void *unused __unused)
{
	if (!has_f00f_bug)
		return;
	printf("Intel Pentium detected, installing workaround for F00F bug\n");
	vm_offset_t tmp = kmem_alloc(kernel_map, 2 * PAGE_SIZE);
	if (tmp == 0)
		panic("kmem_alloc returned 0");

	// Vectors 0-6 in the first page, 7 onward in the second.
	auto *new_idt = (struct gate_descriptor *)(tmp + PAGE_SIZE - 7 * 8);
	bcopy(idt, new_idt, sizeof(idt0));
	r_idt.rd_base = (u_int)new_idt;
	lidt(&r_idt);
	idt = new_idt;
	if (vm_map_protect(kernel_map, tmp, tmp + PAGE_SIZE, VM_PROT_READ, 0) !=
	    KERN_SUCCESS)
		panic("vm_map_protect failed");
}
SYSINIT(f00f, SI_SUB_INTRINSIC, SI_ORDER_FIRST, f00f_hack, nullptr);

// "show idt": every vector whose handler is not Xrsvd, by the handler's
// symbol (the interrupt controllers' stubs too); the double-fault task
// gate by the task's entry point.
DB_SHOW_COMMAND(idt, db_show_idt)
{
	db_setup_paging(db_simple_pager, &db_pager_quit, (int)db_lines_per_page);
	for (int idx = 0; idx < NIDT && !db_pager_quit; idx++) {
		struct gate_descriptor *ip = &idt[idx];
		uintptr_t func = (ip->gd_hioffset << 16) | ip->gd_looffset;
		if (func == (uintptr_t)Xrsvd)
			continue;
		if (ip->gd_type == SDT_SYSTASKGT && ip->gd_selector == GSEL(GPANIC_SEL, SEL_KPL))
			func = (uintptr_t)dblfault_tss.tss_eip;
		db_printf("%3d\t", idx);
		db_printsym((db_expr_t)func, DB_STGY_PROC);
		db_printf("\n");
	}
}

// The machdep sysctl nodes.
SYSCTL_INT(_machdep, OID_AUTO, cpu_idle_hlt, CTLFLAG_RW, &cpu_idle_hlt, 0,
	   "Idle loop HLT enable");

extern "C" int sysctl_machdep_adjkerntz(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, oidp->oid_arg1, oidp->oid_arg2, req);
	if (error == 0 && req->newptr != nullptr)
		resettodr();
	return error;
}

SYSCTL_PROC(_machdep, CPU_ADJKERNTZ, adjkerntz, CTLTYPE_INT | CTLFLAG_RW,
	    &adjkerntz, 0, sysctl_machdep_adjkerntz, "I", "");
SYSCTL_INT(_machdep, CPU_DISRTCSET, disable_rtc_set, CTLFLAG_RW,
	   &disable_rtc_set, 0, "");
SYSCTL_STRUCT(_machdep, CPU_BOOTINFO, bootinfo, CTLFLAG_RD, &bootinfo, bootinfo, "");
SYSCTL_INT(_machdep, CPU_WALLCLOCK, wall_cmos_clock, CTLFLAG_RW,
	   &wall_cmos_clock, 0, "");
SYSCTL_ULONG(_machdep, OID_AUTO, guessed_bootdev, CTLFLAG_RD, &bootdev, 0,
	     "Maybe the Boot device (not in struct cdev *format)");

// A context for the debugger from a trap frame. A kernel-mode frame has no
// saved %esp: the stack pointer at the trap is where that field would be.
extern "C" void makectx(struct trapframe *tf, struct pcb *pcb)
{
	pcb->pcb_edi = tf->tf_edi;
	pcb->pcb_esi = tf->tf_esi;
	pcb->pcb_ebp = tf->tf_ebp;
	pcb->pcb_ebx = tf->tf_ebx;
	pcb->pcb_eip = tf->tf_eip;
	pcb->pcb_esp = (tf->tf_cs & TF_RPL_MASK) != 0 ? tf->tf_esp
						       : (int)(uintptr_t)&tf->tf_esp;
}

// ---- Machine contexts of the context calls ------------------------------

#include "i386/include/ucontext.h"
#include "sys/errno.h"

// The flags a context may change (the resume flag is not among them).
#define MC_EFLAGS_MASK 0x244dd5

extern "C" int npxgetregs(struct thread *td, void *addr) __attribute__((weak));
extern "C" int npxformat(void) __attribute__((weak));
extern "C" void npxsetregs(struct thread *td, void *addr) __attribute__((weak));
extern "C" void npxdrop(void) __attribute__((weak));

// The FPU part of a machine context. The state area is 16-aligned in
// the record, but a record on a user stack or in a frame buffer may not
// be: the FPU code then works on the next 16-byte boundary inside it
// (the 8 spare words after the area leave room).
extern "C" void get_fpcontext(struct thread *td, struct __mcontext *mcp)
{
	if (&npxgetregs == nullptr || &npxformat == nullptr) {
		memset(mcp->mc_fpstate, 0, sizeof(mcp->mc_fpstate));
		mcp->mc_fpformat = _MC_FPFMT_NODEV;
		mcp->mc_ownedfp = _MC_FPOWNED_NONE;
		return;
	}
	char *area = (char *)mcp->mc_fpstate;
	if (PCPU_GET(fpcurthread) == td && ((uintptr_t)area & 0xf) != 0) {
		char *aligned = (char *)(((uintptr_t)area + 0xf) & ~(uintptr_t)0xf);
		mcp->mc_ownedfp = npxgetregs(td, aligned);
		memmove(area, aligned, sizeof(mcp->mc_fpstate));
		memset(mcp->mc_spare2, 0, sizeof(mcp->mc_spare2));
	} else {
		mcp->mc_ownedfp = npxgetregs(td, area);
	}
	mcp->mc_fpformat = npxformat();
}

extern "C" void fpstate_drop(struct thread *td)
{
	register_t s = intr_disable();
	if (PCPU_GET(fpcurthread) == td && &npxdrop != nullptr)
		npxdrop();
	// The next use of the FPU starts from a fresh state.
	td->td_pcb->pcb_flags &= ~PCB_NPXINITDONE;
	intr_restore(s);
}

extern "C" int set_fpcontext(struct thread *td, struct __mcontext *mcp)
{
	if (mcp->mc_fpformat == _MC_FPFMT_NODEV)
		return 0;
	if (mcp->mc_fpformat != _MC_FPFMT_387 && mcp->mc_fpformat != _MC_FPFMT_XMM)
		return EINVAL;
	if (mcp->mc_ownedfp == _MC_FPOWNED_NONE) {
		fpstate_drop(td);
		return 0;
	}
	if (mcp->mc_ownedfp != _MC_FPOWNED_FPU && mcp->mc_ownedfp != _MC_FPOWNED_PCB)
		return EINVAL;
	char *area = (char *)mcp->mc_fpstate;
	if (PCPU_GET(fpcurthread) == td && ((uintptr_t)area & 0xf) != 0) {
		char *aligned = (char *)(((uintptr_t)area + 0xf) & ~(uintptr_t)0xf);
		memmove(aligned, area, sizeof(mcp->mc_fpstate));
		area = aligned;
	}
	if (&npxsetregs != nullptr)
		npxsetregs(td, area);
	return 0;
}

namespace {
bool on_sigstack(struct thread *td, u_int sp)
{
	return (td->td_pflags & TDP_ALTSTACK) != 0 &&
	       sp - (u_int)(uintptr_t)td->td_sigstk.ss_sp < td->td_sigstk.ss_size;
}
} // namespace

extern "C" int get_mcontext(struct thread *td, struct __mcontext *mcp, int flags)
{
	struct trapframe *tp = td->td_frame;

	PROC_LOCK(curthread->td_proc);
	mcp->mc_onstack = on_sigstack(td, (u_int)tp->tf_esp) ? 1 : 0;
	PROC_UNLOCK(curthread->td_proc);
	mcp->mc_gs = td->td_pcb->pcb_gs;
	mcp->mc_fs = tp->tf_fs;
	mcp->mc_es = tp->tf_es;
	mcp->mc_ds = tp->tf_ds;
	mcp->mc_edi = tp->tf_edi;
	mcp->mc_esi = tp->tf_esi;
	mcp->mc_ebp = tp->tf_ebp;
	mcp->mc_isp = tp->tf_isp;
	mcp->mc_eflags = tp->tf_eflags;
	if (flags & GET_MC_CLEAR_RET) {
		mcp->mc_eax = 0;
		mcp->mc_edx = 0;
		mcp->mc_eflags &= ~PSL_C;
	} else {
		mcp->mc_eax = tp->tf_eax;
		mcp->mc_edx = tp->tf_edx;
	}
	mcp->mc_ebx = tp->tf_ebx;
	mcp->mc_ecx = tp->tf_ecx;
	mcp->mc_eip = tp->tf_eip;
	mcp->mc_cs = tp->tf_cs;
	mcp->mc_esp = tp->tf_esp;
	mcp->mc_ss = tp->tf_ss;
	mcp->mc_len = sizeof(*mcp);
	get_fpcontext(td, mcp);
	return 0;
}

// Only the flags a program may change come from the context, and never
// %cs.
extern "C" int set_mcontext(struct thread *td, const struct __mcontext *mcp)
{
	struct trapframe *tp = td->td_frame;
	int error;

	if (mcp->mc_len != sizeof(*mcp))
		return EINVAL;
	if ((error = set_fpcontext(td, const_cast<struct __mcontext *>(mcp))) != 0)
		return error;
	tp->tf_fs = mcp->mc_fs;
	tp->tf_es = mcp->mc_es;
	tp->tf_ds = mcp->mc_ds;
	tp->tf_edi = mcp->mc_edi;
	tp->tf_esi = mcp->mc_esi;
	tp->tf_ebp = mcp->mc_ebp;
	tp->tf_ebx = mcp->mc_ebx;
	tp->tf_edx = mcp->mc_edx;
	tp->tf_ecx = mcp->mc_ecx;
	tp->tf_eax = mcp->mc_eax;
	tp->tf_eip = mcp->mc_eip;
	tp->tf_eflags = (tp->tf_eflags & ~MC_EFLAGS_MASK) |
			(mcp->mc_eflags & MC_EFLAGS_MASK);
	tp->tf_esp = mcp->mc_esp;
	tp->tf_ss = mcp->mc_ss;
	td->td_pcb->pcb_gs = mcp->mc_gs;
	return 0;
}
