// Machine hooks on a stopped or traced thread (its general, FPU and debug
// registers, the program counter and single-stepping), the i386 ELF
// relocations the kernel linker applies to modules, and out-of-line port
// I/O for modules.

#include "sys/linker.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"
#include "i386/include/psl.h"
#include "i386/include/reg.h"

// Gives a tracer access to a thread's saved state and applies relocations to loaded modules. The
// register functions work on the trap frame and the pcb, not on the CPU, except that the debug
// register pair uses the CPU itself when the thread is null. Setters check their whole input
// before they store anything, so a refused request changes nothing. Relocation runs through one
// worker in two passes: the local pass handles only base-relative entries, the other pass those
// that need a symbol lookup. A module with both kinds needs both passes.
extern "C" int fill_regs(struct thread *td, struct reg *regs)
{
	struct trapframe *tp = td->td_frame;
	regs->r_fs = tp->tf_fs;
	regs->r_es = tp->tf_es;
	regs->r_ds = tp->tf_ds;
	regs->r_edi = tp->tf_edi;
	regs->r_esi = tp->tf_esi;
	regs->r_ebp = tp->tf_ebp;
	regs->r_isp = tp->tf_isp;
	regs->r_ebx = tp->tf_ebx;
	regs->r_edx = tp->tf_edx;
	regs->r_ecx = tp->tf_ecx;
	regs->r_eax = tp->tf_eax;
	regs->r_trapno = tp->tf_trapno;
	regs->r_err = tp->tf_err;
	regs->r_eip = tp->tf_eip;
	regs->r_cs = tp->tf_cs;
	regs->r_eflags = tp->tf_eflags;
	regs->r_esp = tp->tf_esp;
	regs->r_ss = tp->tf_ss;
	// %gs is kept in the pcb, not in the trap frame; set_regs writes it back to the same place.
	regs->r_gs = td->td_pcb->pcb_gs;
	return 0;
}

// A tracer may not raise privileged EFLAGS bits or leave user mode.
extern "C" int set_regs(struct thread *td, struct reg *regs)
{
	struct trapframe *tp = td->td_frame;
	// The XOR leaves the flag bits that differ, so a privileged bit passes as long as it keeps its
	// present value. The low two bits of %cs are the privilege level, and 3 is user mode.
	if (((regs->r_eflags ^ (u_int)tp->tf_eflags) & ~REG_EFLAGS_USERCHANGE) != 0 ||
	    (regs->r_cs & 3) != 3)
		return EINVAL;
	// r_isp, r_trapno and r_err are reported by fill_regs but not taken back here.
	tp->tf_fs = regs->r_fs;
	tp->tf_es = regs->r_es;
	tp->tf_ds = regs->r_ds;
	tp->tf_edi = regs->r_edi;
	tp->tf_esi = regs->r_esi;
	tp->tf_ebp = regs->r_ebp;
	tp->tf_ebx = regs->r_ebx;
	tp->tf_edx = regs->r_edx;
	tp->tf_ecx = regs->r_ecx;
	tp->tf_eax = regs->r_eax;
	tp->tf_eip = regs->r_eip;
	tp->tf_cs = regs->r_cs;
	tp->tf_eflags = regs->r_eflags;
	tp->tf_esp = regs->r_esp;
	tp->tf_ss = regs->r_ss;
	td->td_pcb->pcb_gs = regs->r_gs;
	return 0;
}

extern "C" int fill_fpregs(struct thread *td, struct fpreg *fpregs)
{
	// Copies the image saved in the pcb; the FPU itself is not read.
	memcpy(fpregs, &td->td_pcb->pcb_save, sizeof(*fpregs));
	return 0;
}

extern "C" int set_fpregs(struct thread *td, struct fpreg *fpregs)
{
	memcpy(&td->td_pcb->pcb_save, fpregs, sizeof(*fpregs));
	return 0;
}

#ifndef HOST_TEST
// The debug register number is part of the instruction and cannot be passed at run time, so each
// register gets its own pair of functions.
#define RDR(n)                                                                 \
	static u_int rdr##n(void)                                              \
	{                                                                      \
		u_int v;                                                       \
		__asm__ __volatile__("movl %%dr" #n ", %0" : "=r"(v));        \
		return v;                                                      \
	}                                                                      \
	static void ldr##n(u_int v)                                            \
	{                                                                      \
		__asm__ __volatile__("movl %0, %%dr" #n : : "r"(v));          \
	}
RDR(0) RDR(1) RDR(2) RDR(3) RDR(4) RDR(5) RDR(6) RDR(7)
#undef RDR
#endif

extern "C" int fill_dbregs(struct thread *td, struct dbreg *dbregs)
{
	// No thread means the registers of the CPU this runs on.
	if (td == nullptr) {
#ifndef HOST_TEST
		dbregs->dr[0] = rdr0();
		dbregs->dr[1] = rdr1();
		dbregs->dr[2] = rdr2();
		dbregs->dr[3] = rdr3();
		dbregs->dr[4] = rdr4();
		dbregs->dr[5] = rdr5();
		dbregs->dr[6] = rdr6();
		dbregs->dr[7] = rdr7();
#endif
		return 0;
	}
	struct pcb *pcb = td->td_pcb;
	dbregs->dr[0] = pcb->pcb_dr0;
	dbregs->dr[1] = pcb->pcb_dr1;
	dbregs->dr[2] = pcb->pcb_dr2;
	dbregs->dr[3] = pcb->pcb_dr3;
	// DR4 and DR5 have no storage of their own on i386, so a thread reports 0 for them, and
	// set_dbregs ignores what is passed.
	dbregs->dr[4] = 0;
	dbregs->dr[5] = 0;
	dbregs->dr[6] = pcb->pcb_dr6;
	dbregs->dr[7] = pcb->pcb_dr7;
	return 0;
}

extern "C" int set_dbregs(struct thread *td, struct dbreg *dbregs)
{
	// The checks below apply to threads only; with no thread the values go straight into the CPU.
	if (td == nullptr) {
#ifndef HOST_TEST
		ldr0(dbregs->dr[0]);
		ldr1(dbregs->dr[1]);
		ldr2(dbregs->dr[2]);
		ldr3(dbregs->dr[3]);
		ldr4(dbregs->dr[4]);
		ldr5(dbregs->dr[5]);
		ldr6(dbregs->dr[6]);
		// DR7 holds the enable bits and goes last, when the address registers already have their
		// new values.
		ldr7(dbregs->dr[7]);
#endif
		return 0;
	}
	// Binary 10 in a length/kind field is an I/O breakpoint or the
	// undefined length: never for a traced thread.
	for (int i = 0; i < 8; i++)
		if (((dbregs->dr[7] >> (16 + i * 2)) & 0x3) == 0x2)
			return EINVAL;
	// No enabled breakpoint on a kernel address.
	for (int i = 0; i < 4; i++)
		if ((dbregs->dr[7] & (0x3u << (i * 2))) != 0 &&
		    dbregs->dr[i] > VM_MAXUSER_ADDRESS_DBREG)
			return EINVAL;
	struct pcb *pcb = td->td_pcb;
	pcb->pcb_dr0 = dbregs->dr[0];
	pcb->pcb_dr1 = dbregs->dr[1];
	pcb->pcb_dr2 = dbregs->dr[2];
	pcb->pcb_dr3 = dbregs->dr[3];
	pcb->pcb_dr6 = dbregs->dr[6];
	pcb->pcb_dr7 = dbregs->dr[7];
	// Marks the pcb as carrying debug registers; genassym.cc exports this flag to the assembly
	// code.
	pcb->pcb_flags |= PCB_DBREGS;
	return 0;
}

extern "C" int ptrace_set_pc(struct thread *td, unsigned long addr)
{
	td->td_frame->tf_eip = (int)addr;
	return 0;
}

extern "C" int ptrace_single_step(struct thread *td)
{
	// With the trap flag set, the CPU raises a debug trap after the next user instruction. The
	// flag stays in the frame until it is cleared.
	td->td_frame->tf_eflags |= PSL_T;
	return 0;
}

extern "C" int ptrace_clear_single_step(struct thread *td)
{
	td->td_frame->tf_eflags &= ~PSL_T;
	return 0;
}

extern "C" int cpu_ptrace(struct thread *td __unused, int req __unused,
			  void *addr __unused, int data __unused)
{
	// There are no machine-specific requests, so all of them are refused.
	return EINVAL;
}

extern "C" void elf32_dump_thread(struct thread *td __unused, void *dst __unused,
				  size_t *off __unused)
{
}

extern "C" int elf_cpu_load_file(linker_file_t lf __unused)
{
	return 0;
}

extern "C" int elf_cpu_unload_file(linker_file_t lf __unused)
{
	return 0;
}

// --- relocation -----------------------------------------------------------

namespace {
constexpr uint32_t R_386_NONE = 0, R_386_32 = 1, R_386_PC32 = 2,
		   R_386_COPY = 5, R_386_GLOB_DAT = 6, R_386_RELATIVE = 8;

// The addend of this form is stored in the word to be relocated; struct rela carries it in the
// entry.
struct rel {
	uint32_t r_offset;
	uint32_t r_info;
};
struct rela {
	uint32_t r_offset;
	uint32_t r_info;
	int32_t r_addend;
};
} // namespace

// Relocation targets in code need not be aligned: words are moved with
// memcpy.
static uint32_t get_word(uintptr_t where)
{
	uint32_t v;
	memcpy(&v, (const void *)where, 4);
	return v;
}

// Only a changed word is written, so relocating a page again leaves it
// clean.
static void put_word(uintptr_t where, uint32_t v)
{
	if (get_word(where) != v)
		memcpy((void *)where, &v, 4);
}

static int elf_reloc_internal(linker_file_t lf, caddr_t relocbase,
			      const void *data, int type, int local,
			      elf_lookup_fn lookup)
{
	uintptr_t where;
	uint32_t addend, addr, rtype, symidx;

	switch (type) {
	// The entries lie in the module's image, aligned or not: copies.
	case ELF_RELOC_REL: {
		struct rel r;
		memcpy(&r, data, sizeof r);
		where = (uintptr_t)relocbase + r.r_offset;
		// The addend has to be read before put_word overwrites the same word.
		addend = get_word(where);
		// The low 8 bits are the type and the rest is the symbol index: 0x502 is type 2,
		// R_386_PC32, against symbol 5.
		rtype = r.r_info & 0xff;
		symidx = r.r_info >> 8;
		break;
	}
	case ELF_RELOC_RELA: {
		struct rela r;
		memcpy(&r, data, sizeof r);
		where = (uintptr_t)relocbase + r.r_offset;
		addend = (uint32_t)r.r_addend;
		rtype = r.r_info & 0xff;
		symidx = r.r_info >> 8;
		break;
	}
	default:
		panic("unknown reloc type %d\n", type);
	}

	// Other types are passed over without an error and left to the second pass. With a base of
	// 0xc1000000 and an addend of 0x1234 the word becomes 0xc1001234.
	if (local) {
		if (rtype == R_386_RELATIVE)
			put_word(where, (uint32_t)(uintptr_t)relocbase + addend);
		return 0;
	}

	switch (rtype) {
	case R_386_NONE:
	// Done in the local pass; adding the base here as well would count it twice.
	case R_386_RELATIVE:
		break;
	case R_386_32:
		addr = (uint32_t)(uintptr_t)lookup(lf, symidx, 1);
		// A lookup result of 0 means that the symbol was not found, so a symbol whose value is 0
		// cannot be used.
		if (addr == 0)
			return -1;
		put_word(where, addr + addend);
		break;
	case R_386_PC32:
		addr = (uint32_t)(uintptr_t)lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		// The result is relative to the word's own address and wraps modulo 2^32. For a symbol at
		// 0xc0100000, a word at 0xc1000010 and an addend of -4 it is 0xff0fffec; added to
		// 0xc1000014, the end of the word, that gives the symbol again.
		put_word(where, addr + addend - (uint32_t)where);
		break;
	case R_386_GLOB_DAT:
		addr = (uint32_t)(uintptr_t)lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		// The slot takes the bare symbol address; the addend is not used.
		put_word(where, addr);
		break;
	case R_386_COPY:
		printf("kldload: unexpected R_COPY relocation\n");
		return -1;
	default:
		printf("kldload: unexpected relocation type %d\n", (int)rtype);
		return -1;
	}
	return 0;
}

extern "C" int elf_reloc(linker_file_t lf, caddr_t relocbase, const void *data,
			 int type, elf_lookup_fn lookup)
{
	return elf_reloc_internal(lf, relocbase, data, type, 0, lookup);
}

extern "C" int elf_reloc_local(linker_file_t lf, caddr_t relocbase,
			       const void *data, int type, elf_lookup_fn lookup)
{
	return elf_reloc_internal(lf, relocbase, data, type, 1, lookup);
}

// --- port I/O for modules ---------------------------------------------------

#ifndef HOST_TEST
extern "C" u_char inb(u_int port)
{
	u_char data;
	// The port is an immediate if it is a constant up to 255 and otherwise sits in %dx; %w1 names
	// the 16-bit register, so only the low half of port counts.
	__asm__ __volatile__("inb %w1, %0" : "=a"(data) : "Nd"(port));
	return data;
}

extern "C" void outb(u_int port, u_char data)
{
	__asm__ __volatile__("outb %0, %w1" : : "a"(data), "Nd"(port));
}
#endif
