#pragma once
// i386 segment descriptors and the task-state segment (hardware formats).

#include "sys/types.h"

// Hardware segment descriptor.
struct segment_descriptor {
	unsigned sd_lolimit : 16;
	unsigned sd_lobase : 24;
	unsigned sd_type : 5;
	unsigned sd_dpl : 2;
	unsigned sd_p : 1;
	unsigned sd_hilimit : 4;
	unsigned sd_xx : 2;
	unsigned sd_def32 : 1;
	unsigned sd_gran : 1;
	unsigned sd_hibase : 8;
} __packed;
static_assert(sizeof(struct segment_descriptor) == 8);

// Soft descriptor: the template form converted by ssdtosd.
struct soft_segment_descriptor {
	u_int ssd_base;
	u_int ssd_limit;
	unsigned ssd_type : 5;
	unsigned ssd_dpl : 2;
	unsigned ssd_p : 1;
	unsigned ssd_xx : 4;
	unsigned ssd_xx1 : 2;
	unsigned ssd_def32 : 1;
	unsigned ssd_gran : 1;
};

struct region_descriptor {
	uint16_t rd_limit;
	uint32_t rd_base;
} __packed;
static_assert(sizeof(struct region_descriptor) == 6);

struct i386tss {
	int tss_link;
	int tss_esp0;
	int tss_ss0;
	int tss_esp1;
	int tss_ss1;
	int tss_esp2;
	int tss_ss2;
	int tss_cr3;
	int tss_eip;
	int tss_eflags;
	int tss_eax, tss_ecx, tss_edx, tss_ebx;
	int tss_esp;
	int tss_ebp;
	int tss_esi, tss_edi;
	int tss_es, tss_cs, tss_ss, tss_ds, tss_fs, tss_gs;
	int tss_ldt;
	int tss_ioopt;  // trap flag in bit 0, I/O map base in the high 16 bits
};
static_assert(sizeof(struct i386tss) == 104);
static_assert(__builtin_offsetof(struct i386tss, tss_esp0) == 4);
static_assert(__builtin_offsetof(struct i386tss, tss_ss0) == 8);
static_assert(__builtin_offsetof(struct i386tss, tss_eip) == 32);
static_assert(__builtin_offsetof(struct i386tss, tss_esp) == 56);
static_assert(__builtin_offsetof(struct i386tss, tss_ebp) == 60);

// Segment types.
#define SDT_SYSNULL 0
#define SDT_SYSLDT 2
#define SDT_SYS386TSS 9
#define SDT_SYS386CGT 12
#define SDT_SYSTASKGT 5
#define SDT_SYS386IGT 14
#define SDT_SYS386TGT 15
#define SDT_MEMRWA 0x13
#define SDT_MEMERA 0x1b

#define SEL_KPL 0
#define SEL_UPL 3
#define GSEL(s, r) (((s) << 3) | (r))

// GDT slots.
#define GNULL_SEL 0
#define GPRIV_SEL 1
#define GUFS_SEL 2
#define GUGS_SEL 3
#define GCODE_SEL 4
#define GDATA_SEL 5
#define GUCODE_SEL 6
#define GUDATA_SEL 7
#define GBIOSLOWMEM_SEL 8
#define GPROC0_SEL 9
#define GLDT_SEL 10
#define GUSERLDT_SEL 11
#define GPANIC_SEL 12
#define GBIOSCODE32_SEL 13
#define GBIOSCODE16_SEL 14
#define GBIOSDATA_SEL 15
#define GBIOSUTIL_SEL 16
#define GBIOSARGS_SEL 17
#define GNDIS_SEL 18
#define NGDT 19

// Gate descriptor (interrupt, trap, task and call gates).
struct gate_descriptor {
	unsigned gd_looffset : 16;
	unsigned gd_selector : 16;
	unsigned gd_stkcpy : 5;   // parameter words copied (call gates)
	unsigned gd_xx : 3;
	unsigned gd_type : 5;
	unsigned gd_dpl : 2;
	unsigned gd_p : 1;
	unsigned gd_hioffset : 16;
} __packed;
static_assert(sizeof(struct gate_descriptor) == 8);

// Either form, as the LDT holds both.
union descriptor {
	struct segment_descriptor sd;
	struct gate_descriptor gd;
};
static_assert(sizeof(union descriptor) == 8);

// LDT slots of the default table.
#define LSYS5CALLS_SEL 0   // call gate
#define LSYS5SIGR_SEL 1
#define L43BSDCALLS_SEL 2
#define LUCODE_SEL 3       // user code
#define LSOL26CALLS_SEL 4  // call gate
#define LUDATA_SEL 5       // user data
#define LBSDICALLS_SEL 16  // call gate
#define NLDT (LBSDICALLS_SEL + 1)
#define LSEL(s, r) (((s) << 3) | 0x4 | (r))

// Interrupt vectors.
#define NIDT 256
#define NRSVIDT 32
#define IDT_DE 0   // divide error
#define IDT_DB 1   // debug
#define IDT_NMI 2
#define IDT_BP 3   // breakpoint
#define IDT_OF 4   // overflow
#define IDT_BR 5   // bound range
#define IDT_UD 6   // invalid opcode
#define IDT_NM 7   // device not available
#define IDT_DF 8   // double fault
#define IDT_FPUGP 9  // coprocessor segment overrun
#define IDT_TS 10  // invalid TSS
#define IDT_NP 11  // segment not present
#define IDT_SS 12  // stack fault
#define IDT_GP 13  // general protection
#define IDT_PF 14  // page fault
#define IDT_MF 16  // FPU error
#define IDT_AC 17  // alignment check
#define IDT_MC 18  // machine check
#define IDT_XF 19  // SIMD floating point
#define IDT_IO_INTS NRSVIDT
#define IDT_SYSCALL 0x80

__BEGIN_DECLS
extern struct segment_descriptor gdt[NGDT];
extern union descriptor ldt[NLDT];
extern struct gate_descriptor idt0[NIDT];
extern struct gate_descriptor *idt;
extern struct region_descriptor r_gdt, r_idt;
extern struct soft_segment_descriptor gdt_segs[NGDT];
extern struct soft_segment_descriptor ldt_segs[];
extern int _default_ldt;
extern int _ucodesel, _udatasel;

void lgdt(struct region_descriptor *rdp);
void setidt(int idx, void (*func)(void), int typ, int dpl, int selec);
void ssdtosd(const struct soft_segment_descriptor *ssd,
	     struct segment_descriptor *sd);
void sdtossd(const struct segment_descriptor *sd,
	     struct soft_segment_descriptor *ssd);
__END_DECLS
