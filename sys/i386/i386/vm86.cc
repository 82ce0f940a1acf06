// Virtual-8086 mode: the kernel's real-mode BIOS calls, run
// through a private page table, PCB and task state, and the monitor that
// emulates the privileged instructions vm86 code executes.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/npx.h"
#include "i386/include/pcb.h"
#include "i386/include/pcb_ext.h"
#include "i386/include/pmap.h"
#include "i386/include/segments.h"
#include "i386/include/specialreg.h"
#include "i386/include/sysarch.h"
#include "i386/include/vm86.h"

// The entry code's view of the per-CPU record and the PCB.
static_assert(__builtin_offsetof(struct pcpu, pc_curpcb) == PC_CURPCB);
static_assert(__builtin_offsetof(struct pcpu, pc_tss_gdt) == PC_TSS_GDT);
static_assert(__builtin_offsetof(struct pcb, pcb_esi) == VM86_PCB_SCR_NEWPTD);
static_assert(__builtin_offsetof(struct pcb, pcb_ebp) == VM86_PCB_SCR_VMFRAME);
static_assert(__builtin_offsetof(struct pcb, pcb_esp) == VM86_PCB_SCR_STACK);
static_assert(__builtin_offsetof(struct pcb, pcb_ebx) == VM86_PCB_SCR_PGTABLE);
static_assert(__builtin_offsetof(struct pcb, pcb_eip) == VM86_PCB_SCR_ARGFRAME);
static_assert(__builtin_offsetof(struct pcb, pcb_flags) == VM86_PCB_FLAGS);
static_assert(__builtin_offsetof(struct pcb, pcb_ext) == VM86_PCB_EXT);
static_assert(__builtin_offsetof(struct pcb, pcb_vm86) == VM86_PCB_TSS0);
static_assert(sizeof(struct pcb) == VM86_PCB_SIZE);
static_assert(__builtin_offsetof(struct vm86frame, vmf_trapno) == VMF_TRAPNO);

// The three pages at vm86paddr.
struct vm86_layout {
	pt_entry_t vml_pgtbl[272];      // 1 MB + 64 KB of vm86 space
	struct pcb vml_pcb;
	struct pcb_ext vml_ext;
	u_char vml_intmap[32];          // interrupt redirection map
	u_char vml_iomap[8192];         // I/O permission bitmap
	u_char vml_iomap_trailer;
};
static_assert(__builtin_offsetof(struct vm86_layout, vml_pcb) == VM86_PCB_OFF);
static_assert(__builtin_offsetof(struct vm86_layout, vml_ext) == VM86_EXT_OFF);
static_assert(__builtin_offsetof(struct vm86_layout, vml_intmap) == VM86_INTMAP_OFF);
static_assert(__builtin_offsetof(struct vm86_layout, vml_iomap) == VM86_IOMAP_OFF);
static_assert(__builtin_offsetof(struct vm86_layout, vml_iomap_trailer) ==
	      VM86_IOMAP_END);
static_assert(sizeof(struct vm86_layout) <= 3 * PAGE_SIZE);

extern "C" {
struct pcb *vm86pcb;
int in_vm86call;
}

static struct mtx vm86_lock;  // serialises the BIOS calls

// Instructions the monitor knows.
#define HLT 0xf4
#define CLI 0xfa
#define STI 0xfb
#define PUSHF 0x9c
#define POPF 0x9d
#define INTn 0xcd
#define IRET 0xcf
#define OPERAND_SIZE_PREFIX 0x66
#define ADDRESS_SIZE_PREFIX 0x67
#define PUSH_MASK ~(PSL_VM | PSL_RF | PSL_I)
#define POP_MASK ~(PSL_VIP | PSL_VIF | PSL_VM | PSL_RF | PSL_IOPL)

#define SIGTRAP 5
#define SIGKILL 9
#define SIGBUS 10

static inline struct pcb *curpcb_get(void) { return PCPU_GET(curpcb); }

static inline vm_offset_t MAKE_ADDR(u_short sel, u_short off)
{
	return ((vm_offset_t)sel << 4) + off;
}

// vm86 memory is reached at its linear address with the user-access
// routines: the vm86 page table maps it during a kernel BIOS
// call, the process's own map for a user vm86 process.
static inline u_char vm86_fubyte(vm_offset_t a) { return fubyte((const void *)a); }
static inline u_short vm86_fuword16(vm_offset_t a) { return fuword16((void *)a); }
static inline u_int vm86_fuword(vm_offset_t a) { return fuword((const void *)a); }
static inline void vm86_suword16(vm_offset_t a, u_short v) { suword16((void *)a, v); }
static inline void vm86_suword(vm_offset_t a, u_int v) { suword((void *)a, v); }

static inline void PUSH(u_short x, struct vm86frame *vmf)
{
	vmf->vmf_sp = (vmf->vmf_sp & ~0xffff) | ((vmf->vmf_sp - 2) & 0xffff);
	vm86_suword16(MAKE_ADDR(vmf->vmf_ss, vmf->vmf_sp), x);
}

static inline void PUSHL(u_int x, struct vm86frame *vmf)
{
	vmf->vmf_sp = (vmf->vmf_sp & ~0xffff) | ((vmf->vmf_sp - 4) & 0xffff);
	vm86_suword(MAKE_ADDR(vmf->vmf_ss, vmf->vmf_sp), x);
}

static inline u_short POP(struct vm86frame *vmf)
{
	u_short x = vm86_fuword16(MAKE_ADDR(vmf->vmf_ss, vmf->vmf_sp));
	vmf->vmf_sp = (vmf->vmf_sp & ~0xffff) | ((vmf->vmf_sp + 2) & 0xffff);
	return x;
}

static inline u_int POPL(struct vm86frame *vmf)
{
	u_int x = vm86_fuword(MAKE_ADDR(vmf->vmf_ss, vmf->vmf_sp));
	vmf->vmf_sp = (vmf->vmf_sp & ~0xffff) | ((vmf->vmf_sp + 4) & 0xffff);
	return x;
}

static inline void advance_ip(struct vm86frame *vmf, int n)
{
	vmf->vmf_ip = (vmf->vmf_ip & ~0xffff) | ((vmf->vmf_ip + n) & 0xffff);
}

// The flags a popped word gives: I/O privilege, vm86, resume and the
// virtual flags stay; the interrupt flag is forced on (the real one must
// stay on in vm86 mode).
static inline u_int popped_flags(struct vm86frame *vmf, u_int popped)
{
	return (vmf->vmf_eflags & ~POP_MASK) | (popped & POP_MASK) | PSL_VM | PSL_I;
}

// A 16-bit pop replaces only the low word: the upper flags (alignment
// check, identification, the virtual and vm86 bits) stay as they were.
static inline u_int popped_flags16(struct vm86frame *vmf, u_short popped)
{
	return (vmf->vmf_eflags & ~(u_int)0xffff) | (vmf->vmf_eflags & PSL_IOPL) |
	       (popped & ~PSL_IOPL & 0xffff) | PSL_I;
}

extern "C" int vm86_emulate(struct vm86frame *vmf)
{
	struct pcb *pcb = curpcb_get();
	if (pcb == nullptr || pcb->pcb_ext == nullptr)
		return SIGBUS;
	struct vm86_kernel *vm86 = &pcb->pcb_ext->ext_vm86;

	int retcode = (vmf->vmf_eflags & PSL_T) ? SIGTRAP : 0;
	int inc_ip = 1;
	vm_offset_t addr = MAKE_ADDR(vmf->vmf_cs, vmf->vmf_ip);
	u_char i_byte = vm86_fubyte(addr);
	if (i_byte == ADDRESS_SIZE_PREFIX) {
		i_byte = vm86_fubyte(++addr);
		inc_ip++;
	}

	if (vm86->vm86_has_vme) {
		u_int temp_flags;
		switch (i_byte) {
		case OPERAND_SIZE_PREFIX:
			i_byte = vm86_fubyte(++addr);
			inc_ip++;
			switch (i_byte) {
			case PUSHF:
				PUSHL((vmf->vmf_eflags & PUSH_MASK) | PSL_IOPL |
					  ((vmf->vmf_eflags & PSL_VIF) ? PSL_I : 0),
				      vmf);
				advance_ip(vmf, inc_ip);
				return 0;
			case POPF:
				temp_flags = POPL(vmf);
				vmf->vmf_eflags = popped_flags(vmf, temp_flags);
				advance_ip(vmf, inc_ip);
				if (temp_flags & PSL_I) {
					vmf->vmf_eflags |= PSL_VIF;
					if (vmf->vmf_eflags & PSL_VIP)
						return SIGBUS;
				} else {
					vmf->vmf_eflags &= ~PSL_VIF;
				}
				return 0;
			}
			return SIGBUS;
		case STI:
			// VME traps STI only while an interrupt is pending.
			vmf->vmf_eflags |= PSL_VIF;
			advance_ip(vmf, inc_ip);
			if (vmf->vmf_eflags & PSL_VIP)
				return SIGBUS;
			uprintf("fatal sti\n");
			return SIGKILL;
		case POPF:
			temp_flags = POP(vmf);
			vmf->vmf_eflags = popped_flags16(vmf, (u_short)temp_flags);
			advance_ip(vmf, inc_ip);
			if (temp_flags & PSL_I) {
				vmf->vmf_eflags |= PSL_VIF;
				if (vmf->vmf_eflags & PSL_VIP)
					return SIGBUS;
			} else {
				vmf->vmf_eflags &= ~PSL_VIF;
			}
			return retcode;
		case IRET:
			vmf->vmf_ip = POP(vmf);
			vmf->vmf_cs = POP(vmf);
			temp_flags = POP(vmf);
			vmf->vmf_eflags = popped_flags16(vmf, (u_short)temp_flags);
			if (temp_flags & PSL_I) {
				vmf->vmf_eflags |= PSL_VIF;
				if (vmf->vmf_eflags & PSL_VIP)
					return SIGBUS;
			} else {
				vmf->vmf_eflags &= ~PSL_VIF;
			}
			return retcode;
		}
		return SIGBUS;
	}

	// Without extensions the vm86 state keeps the virtual flags.
	u_int temp_flags;
	switch (i_byte) {
	case OPERAND_SIZE_PREFIX:
		i_byte = vm86_fubyte(++addr);
		inc_ip++;
		switch (i_byte) {
		case PUSHF:
			PUSHL((vmf->vmf_eflags & PUSH_MASK) | PSL_IOPL |
				  ((vm86->vm86_eflags & PSL_VIF) ? PSL_I : 0),
			      vmf);
			advance_ip(vmf, inc_ip);
			return retcode;
		case POPF:
			temp_flags = POPL(vmf);
			vmf->vmf_eflags = popped_flags(vmf, temp_flags);
			advance_ip(vmf, inc_ip);
			if (temp_flags & PSL_I) {
				vm86->vm86_eflags |= PSL_VIF;
				if (vm86->vm86_eflags & PSL_VIP)
					return SIGBUS;
			} else {
				vm86->vm86_eflags &= ~PSL_VIF;
			}
			return retcode;
		}
		return SIGBUS;
	case CLI:
		vm86->vm86_eflags &= ~PSL_VIF;
		advance_ip(vmf, inc_ip);
		return retcode;
	case STI:
		vm86->vm86_eflags |= PSL_VIF;
		advance_ip(vmf, inc_ip);
		if (vm86->vm86_eflags & PSL_VIP)
			return SIGBUS;
		return retcode;
	case PUSHF:
		PUSH((vmf->vmf_eflags & PUSH_MASK) | PSL_IOPL |
			 ((vm86->vm86_eflags & PSL_VIF) ? PSL_I : 0),
		     vmf);
		advance_ip(vmf, inc_ip);
		return retcode;
	case INTn: {
		u_char n = vm86_fubyte(addr + 1);
		if (vm86->vm86_intmap[n >> 3] & (1 << (n & 7)))
			return SIGBUS;
		PUSH((vmf->vmf_eflags & PUSH_MASK) | PSL_IOPL |
			 ((vm86->vm86_eflags & PSL_VIF) ? PSL_I : 0),
		     vmf);
		PUSH(vmf->vmf_cs, vmf);
		PUSH(vmf->vmf_ip + inc_ip + 1, vmf);
		u_int vec = vm86_fuword((vm_offset_t)n * 4);
		vmf->vmf_cs = vec >> 16;
		vmf->vmf_ip = vec & 0xffff;
		vmf->vmf_eflags &= ~PSL_T;
		vm86->vm86_eflags &= ~PSL_VIF;
		return retcode;
	}
	case IRET:
		vmf->vmf_ip = POP(vmf);
		vmf->vmf_cs = POP(vmf);
		temp_flags = POP(vmf);
		vmf->vmf_eflags = popped_flags16(vmf, (u_short)temp_flags);
		if (temp_flags & PSL_I) {
			vm86->vm86_eflags |= PSL_VIF;
			if (vm86->vm86_eflags & PSL_VIP)
				return SIGBUS;
		} else {
			vm86->vm86_eflags &= ~PSL_VIF;
		}
		return retcode;
	case POPF:
		temp_flags = POP(vmf);
		vmf->vmf_eflags = popped_flags16(vmf, (u_short)temp_flags);
		advance_ip(vmf, inc_ip);
		if (temp_flags & PSL_I) {
			vm86->vm86_eflags |= PSL_VIF;
			if (vm86->vm86_eflags & PSL_VIP)
				return SIGBUS;
		} else {
			vm86->vm86_eflags &= ~PSL_VIF;
		}
		return retcode;
	}
	return SIGBUS;
}

extern "C" void vm86_initialize(void)
{
	auto *vml = (struct vm86_layout *)vm86paddr;
	struct pcb *pcb = &vml->vml_pcb;
	struct pcb_ext *ext = &vml->vml_ext;

	// The entry code maps only the vm86 stack page; the three pages of
	// the region are entered here, before their first use.
	for (int i = 0; i < 3; i++) {
		pmap_kenter(vm86paddr + i * PAGE_SIZE, vm86pa + i * PAGE_SIZE);
		invlpg(vm86paddr + i * PAGE_SIZE);
	}

	mtx_init(&vm86_lock, "vm86 lock", nullptr, MTX_DEF);

	// The PCB doubles as the call's scratch area.
	bzero(pcb, sizeof(*pcb));
	pcb->pcb_esi = vm86pa | PG_V | PG_RW | PG_U;          // new PDE 0
	pcb->pcb_ebp = vm86paddr - sizeof(struct vm86frame);  // frame on vm86 stack
	pcb->pcb_ebx = vm86paddr;                             // vm86 page table
	pcb->pcb_flags = PCB_VM86CALL;
	pcb->pcb_ext = ext;

	bzero(ext, sizeof(*ext));
	ext->ext_tss.tss_esp0 = vm86paddr;
	ext->ext_tss.tss_ss0 = GSEL(GDATA_SEL, SEL_KPL);
	ext->ext_tss.tss_ioopt = ((u_int)vml->vml_iomap - (u_int)&ext->ext_tss) << 16;
	ext->ext_iomap = (caddr_t)vml->vml_iomap;
	ext->ext_vm86.vm86_intmap = (caddr_t)vml->vml_intmap;
	if (cpu_feature & CPUID_VME)
		ext->ext_vm86.vm86_has_vme = (rcr4() & CR4_VME) ? 1 : 0;

	bzero(vml->vml_intmap, sizeof(vml->vml_intmap));
	bzero(vml->vml_iomap, sizeof(vml->vml_iomap));
	vml->vml_iomap_trailer = 0xff;

	struct soft_segment_descriptor ssd = {};
	ssd.ssd_base = (u_int)&ext->ext_tss;
	ssd.ssd_limit = (u_int)&vml->vml_iomap_trailer - (u_int)&ext->ext_tss;
	ssd.ssd_type = SDT_SYS386TSS;
	ssd.ssd_dpl = SEL_KPL;
	ssd.ssd_p = 1;
	ssdtosd(&ssd, &ext->ext_tssd);

	vm86pcb = pcb;
}

// Called on the vm86 stack just before vm86 mode is entered: the stub
// "cli; int n; sti; hlt" at 0:0a00 and a stack below 0:1000.
extern "C" void vm86_prepcall(struct vm86frame *vmf)
{
	if ((vmf->vmf_trapno & PAGE_MASK) <= 0xff) {
		// vm86 address 0:0a00, mapped by the vm86 page table now.
		volatile u_char *code;
		__asm__("" : "=r"(code) : "0"(0xa00));
		code[0] = CLI;
		code[1] = INTn;
		code[2] = vmf->vmf_trapno & 0xff;
		code[3] = STI;
		code[4] = HLT;
		vmf->vmf_ip = 0xa00;
		vmf->vmf_cs = 0;
	}
	vmf->vmf_sp = 0x1000 - 2;
	vmf->vmf_ss = 0;
	vmf->vmf_fs = vmf->vmf_es = vmf->vmf_ds = 0;
	vmf->vmf_eflags = PSL_VIF | PSL_VM | PSL_USER;

	struct vm86_kernel *vm86 = &curpcb_get()->pcb_ext->ext_vm86;
	if (!vm86->vm86_has_vme)
		vm86->vm86_eflags = vmf->vmf_eflags;
}

extern "C" void vm86_trap(struct vm86frame *vmf)
{
	if ((vmf->vmf_eflags & PSL_VM) == 0)
		panic("vm86_trap called, but not in vm86 mode");
	if (vm86_fubyte(MAKE_ADDR(vmf->vmf_cs, vmf->vmf_ip)) == HLT)
		vmf->vmf_trapno = vmf->vmf_eflags & PSL_C;
	else
		vmf->vmf_trapno = vmf->vmf_trapno << 16;
	vm86_biosret(vmf);
}

// One call under the lock, in a critical section: the vm86 page table
// and task state must not be switched away from.
static int vm86_call(struct vm86frame *vmf)
{
	critical_enter();
	// The BIOS may use the FPU: the owner's state goes to its pcb first.
	u_int ef = intr_disable();
	struct thread *owner = PCPU_GET(fpcurthread);
	if (owner != nullptr)
		npxsave(&owner->td_pcb->pcb_save);
	intr_restore(ef);
	int retval = vm86_bioscall(vmf);
	critical_exit();
	return retval;
}

extern "C" int vm86_intcall(int intnum, struct vm86frame *vmf)
{
	if (intnum < 0 || intnum > 0xff)
		return EINVAL;
	vmf->vmf_trapno = intnum;
	mtx_lock(&vm86_lock);
	int retval = vm86_call(vmf);
	mtx_unlock(&vm86_lock);
	return retval;
}

// The physical page behind a kernel address, honouring 4 MB mappings.
static vm_paddr_t vm86_kva_to_pa(vm_offset_t kva)
{
	return pmap_kextract(kva) & PG_FRAME;
}

extern "C" int vm86_datacall(int intnum, struct vm86frame *vmf,
			     struct vm86context *vmc)
{
	pt_entry_t *pte = (pt_entry_t *)vm86paddr;
	mtx_lock(&vm86_lock);
	for (int i = 0; i < vmc->npages; i++) {
		vm_paddr_t page = vm86_kva_to_pa(vmc->pmap[i].kva);
		int entry = vmc->pmap[i].pte_num;
		vmc->pmap[i].pte = pte[entry];
		pte[entry] = page | PG_V | PG_RW | PG_U;
		invlpg(vmc->pmap[i].kva);
	}
	vmf->vmf_trapno = intnum;
	int retval = vm86_call(vmf);
	for (int i = 0; i < vmc->npages; i++) {
		int entry = vmc->pmap[i].pte_num;
		pte[entry] = vmc->pmap[i].pte;
		invlpg(vmc->pmap[i].kva);
	}
	mtx_unlock(&vm86_lock);
	return retval;
}

extern "C" vm_offset_t vm86_addpage(struct vm86context *vmc, int pagenum,
				    vm_offset_t kva)
{
	int flags = 0;
	for (int i = 0; i < vmc->npages; i++)
		if (vmc->pmap[i].pte_num == pagenum)
			panic("vm86_addpage: overlap");
	if (vmc->npages == VM86_PMAPSIZE)
		panic("vm86_addpage: not enough room");
	if (kva == 0) {
		// The allocator hands out page-sized items page-aligned; the
		// early arena (before the zone allocator) does not.
		kva = (vm_offset_t)malloc(PAGE_SIZE, M_TEMP, M_WAITOK);
		KASSERT((kva & PAGE_MASK) == 0,
			("vm86_addpage: malloc returned an unaligned page %#x", kva));
		flags = VMAP_MALLOC;
	}
	int i = vmc->npages++;
	vmc->pmap[i].flags = flags;
	vmc->pmap[i].kva = kva;
	vmc->pmap[i].pte_num = pagenum;
	return kva;
}

extern "C" vm_offset_t vm86_getpage(struct vm86context *vmc, int pagenum)
{
	for (int i = 0; i < vmc->npages; i++)
		if (vmc->pmap[i].pte_num == pagenum)
			return vmc->pmap[i].kva;
	return 0;
}

extern "C" vm_offset_t vm86_getaddr(struct vm86context *vmc, u_short sel,
				    u_short off)
{
	vm_offset_t addr = MAKE_ADDR(sel, off);
	int page = addr >> PAGE_SHIFT;
	for (int i = 0; i < vmc->npages; i++)
		if (page == vmc->pmap[i].pte_num)
			return vmc->pmap[i].kva + (addr & PAGE_MASK);
	return 0;
}

extern "C" int vm86_getptr(struct vm86context *vmc, vm_offset_t kva,
			   u_short *sel, u_short *off)
{
	for (int i = 0; i < vmc->npages; i++)
		if (kva >= vmc->pmap[i].kva && kva < vmc->pmap[i].kva + PAGE_SIZE) {
			*off = kva - vmc->pmap[i].kva;
			*sel = vmc->pmap[i].pte_num << 8;
			return 1;
		}
	return 0;
}

// sysarch's vm86 operations: {operation, its argument record}.
extern "C" int vm86_sysarch(struct thread *td, char *args)
{
	struct i386_vm86_args ua;
	int error;

	if ((error = copyin(args, &ua, sizeof(ua))) != 0)
		return error;
	if (td->td_pcb->pcb_ext == nullptr &&
	    (error = i386_extend_pcb(td)) != 0)
		return error;
	struct vm86_kernel *vm86 = &td->td_pcb->pcb_ext->ext_vm86;

	switch (ua.sub_op) {
	case VM86_INIT: {
		struct vm86_init_args sa;
		if ((error = copyin(ua.sub_args, &sa, sizeof(sa))) != 0)
			return error;
		vm86->vm86_has_vme = 0;
		if (cpu_feature & CPUID_VME)
			vm86->vm86_has_vme = (rcr4() & CR4_VME) ? 1 : 0;
		vm86->vm86_inited = 1;
		vm86->vm86_debug = sa.debug;
		memcpy(vm86->vm86_intmap, sa.int_map, sizeof(sa.int_map));
		return 0;
	}
	case VM86_GET_VME: {
		int state = (rcr4() & CR4_VME) ? 1 : 0;
		return copyout(&state, ua.sub_args, sizeof(state));
	}
	case VM86_INTCALL: {
		struct vm86_intcall_args sa;
		if ((error = suser(td)) != 0)
			return error;
		if ((error = copyin(ua.sub_args, &sa, sizeof(sa))) != 0)
			return error;
		if ((error = vm86_intcall(sa.intnum, &sa.vmf)) != 0)
			return error;
		return copyout(&sa, ua.sub_args, sizeof(sa));
	}
	default:
		return EINVAL;
	}
}
