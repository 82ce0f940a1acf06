// Machine start-up: descriptor tables, per-CPU data, console and the
// loader's hand-off, before the machine-independent start-up runs.
//
// Traps, interrupt controllers, memory sizing and the physical map come
// with the rest of the machine layer; until then the message buffer is a
// static area inside the kernel.

#include "sys/cons.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/msgbuf.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "i386/include/bootinfo.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap_consts.h"
#include "i386/include/segments.h"

extern "C" {
extern char *kern_envp;

struct pcpu __pcpu[MAXCPU];
struct segment_descriptor gdt[NGDT];
struct region_descriptor r_gdt;
int _ucodesel, _udatasel;
}

// Until memory is sized, the message buffer lives here.
static char early_msgbuf[MSGBUF_SIZE] __aligned(PAGE_SIZE);

#define FLAT_LIMIT 0xfffff

// The 19-slot template: base, limit, type, DPL, present, 32-bit, 4 KB units.
static struct soft_segment_descriptor gdt_segs[NGDT] = {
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
    /* 10 default LDT */ {0, 0x87, SDT_SYSLDT, SEL_UPL, 1, 0, 0, 0, 0},
    /* 11 user LDT */ {0, 0xfff, SDT_SYSLDT, SEL_KPL, 1, 0, 0, 0, 0},
    /* 12 double-fault TSS */ {0, 0x67, SDT_SYS386TSS, SEL_KPL, 1, 0, 0, 0, 0},
    /* 13 BIOS 32-bit code */ {0, FLAT_LIMIT, SDT_MEMERA, SEL_KPL, 1, 0, 0, 0, 1},
    /* 14 BIOS 16-bit code */ {0, FLAT_LIMIT, SDT_MEMERA, SEL_KPL, 1, 0, 0, 0, 1},
    /* 15 BIOS data */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 1, 1},
    /* 16 BIOS utility */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 0, 1},
    /* 17 BIOS arguments */ {0, FLAT_LIMIT, SDT_MEMRWA, SEL_KPL, 1, 0, 0, 0, 1},
    /* 18 spare */ {0, 0, SDT_SYSNULL, SEL_KPL, 0, 0, 0, 0, 0},
};

extern "C" void ssdtosd(const struct soft_segment_descriptor *ssd,
			struct segment_descriptor *sd)
{
	sd->sd_lobase = ssd->ssd_base & 0xffffff;
	sd->sd_hibase = (ssd->ssd_base >> 24) & 0xff;
	sd->sd_lolimit = ssd->ssd_limit & 0xffff;
	sd->sd_hilimit = (ssd->ssd_limit >> 16) & 0xf;
	sd->sd_type = ssd->ssd_type;
	sd->sd_dpl = ssd->ssd_dpl;
	sd->sd_p = ssd->ssd_p;
	sd->sd_xx = 0;
	sd->sd_def32 = ssd->ssd_def32;
	sd->sd_gran = ssd->ssd_gran;
}

extern "C" void sdtossd(const struct segment_descriptor *sd,
			struct soft_segment_descriptor *ssd)
{
	ssd->ssd_base = (sd->sd_hibase << 24) | sd->sd_lobase;
	ssd->ssd_limit = (sd->sd_hilimit << 16) | sd->sd_lolimit;
	ssd->ssd_type = sd->sd_type;
	ssd->ssd_dpl = sd->sd_dpl;
	ssd->ssd_p = sd->sd_p;
	ssd->ssd_def32 = sd->sd_def32;
	ssd->ssd_gran = sd->sd_gran;
}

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

extern "C" void cpu_pcpu_init(struct pcpu *pcpu, int cpuid __unused,
			      size_t size __unused)
{
	pcpu->pc_acpi_id = 0xffffffff;
}

extern "C" void init386(int first __unused)
{
	struct pcpu *pc = &__pcpu[0];
	bool metadata_missing = false;

	if (bootinfo.bi_modulep != 0) {
		preload_metadata = (caddr_t)(bootinfo.bi_modulep + KERNBASE);
		preload_bootstrap_relocate(KERNBASE);
	} else {
		metadata_missing = true;
	}
	if (bootinfo.bi_envp != 0)
		kern_envp = (char *)(bootinfo.bi_envp + KERNBASE);

	for (int x = GPRIV_SEL; x <= GUDATA_SEL; x++)
		gdt_segs[x].ssd_limit = 0xffffffff;
	gdt_segs[GPRIV_SEL].ssd_base = (u_int)pc;
	gdt_segs[GPROC0_SEL].ssd_base = (u_int)&pc->pc_common_tss;
	for (int x = 0; x < NGDT; x++)
		ssdtosd(&gdt_segs[x], &gdt[x]);
	r_gdt.rd_limit = NGDT * sizeof(gdt[0]) - 1;
	r_gdt.rd_base = (u_int)gdt;
	lgdt(&r_gdt);

	pcpu_init(pc, 0, sizeof(struct pcpu));
	pc->pc_prvspace = pc;
	pc->pc_tss_gdt = &gdt[GPROC0_SEL];
	pc->pc_fsgs_gdt = &gdt[GUFS_SEL];

	cninit();
	if (platform_early_bootinit != nullptr)
		platform_early_bootinit();
	if (metadata_missing)
		printf("WARNING: loader(8) metadata is missing!\n");

	msgbufinit(early_msgbuf, sizeof(early_msgbuf));

	_ucodesel = GSEL(GUCODE_SEL, SEL_UPL);
	_udatasel = GSEL(GUDATA_SEL, SEL_UPL);
}
