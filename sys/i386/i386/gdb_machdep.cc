// Registers and stop signals of the stopped i386 machine for the
// remote-debugger stub. Only the thread that stopped has a trap frame;
// every thread has its saved context.

#include "sys/kdb.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "i386/include/frame.h"
#include "i386/include/gdb_machdep.h"
#include "i386/include/pcb.h"
#include "i386/include/psl.h"
#include "sys/systm.h"

#ifdef HOST_TEST
extern "C" int host_peek(uintptr_t addr, void *buf, size_t len);
#endif

static_assert(sizeof(register_t) == GDB_REGSZ);

// Copies len bytes from addr; false when reading faulted.
static bool gdb_cpu_peek(uintptr_t addr, void *buf, size_t len)
{
#ifdef HOST_TEST
	return host_peek(addr, buf, len) != 0;
#else
	struct _jmp_buf jb;
	struct _jmp_buf *prev = kdb_jmpbuf(&jb);
	bool ok = setjmp(&jb) == 0;
	if (ok)
		memcpy(buf, (const void *)addr, len);
	kdb_jmpbuf(prev);
	return ok;
#endif
}

// Whether the stop is at an iret that leaves the kernel: the stopped
// kernel frame's stack holds %eip, %cs and %eflags of a user or vm86
// context. A step there would take the trace flag along and trap in the
// user program, which dies of a SIGTRAP it never asked for.
extern "C" int gdb_cpu_iret_to_user(void)
{
	struct trapframe *tf = kdb_frame;
	if (tf == nullptr || (tf->tf_cs & 3) != 0 || (tf->tf_eflags & PSL_VM))
		return 0;
	uint8_t op;
	uint32_t cs, eflags;
	uintptr_t sp = (uintptr_t)&tf->tf_esp;
	if (!gdb_cpu_peek((uintptr_t)(u_int)tf->tf_eip, &op, 1) || op != 0xcf ||
	    !gdb_cpu_peek(sp + 4, &cs, 4) || !gdb_cpu_peek(sp + 8, &eflags, 4))
		return 0;
	return (cs & 3) != 0 || (eflags & PSL_VM) != 0;
}

extern "C" void *gdb_cpu_getreg(int regnum, size_t *regsz)
{
	*regsz = GDB_REGSZ;
	if (kdb_thread == curthread) {
		switch (regnum) {
		case GDB_REG_EAX: return &kdb_frame->tf_eax;
		case GDB_REG_ECX: return &kdb_frame->tf_ecx;
		case GDB_REG_EDX: return &kdb_frame->tf_edx;
		}
	}
	switch (regnum) {
	case GDB_REG_EBX: return &kdb_thrctx->pcb_ebx;
	case GDB_REG_ESP: return &kdb_thrctx->pcb_esp;
	case GDB_REG_EBP: return &kdb_thrctx->pcb_ebp;
	case GDB_REG_ESI: return &kdb_thrctx->pcb_esi;
	case GDB_REG_EDI: return &kdb_thrctx->pcb_edi;
	case GDB_REG_PC: return &kdb_thrctx->pcb_eip;
	}
	return nullptr;
}

// Only %eip can be set: where the machine resumes.
extern "C" void gdb_cpu_setreg(int regnum, void *val)
{
	if (regnum != GDB_REG_PC)
		return;
	register_t pc = *(register_t *)val;
	kdb_thrctx->pcb_eip = pc;
	if (kdb_thread == curthread)
		kdb_frame->tf_eip = pc;
}

extern "C" int gdb_cpu_signal(int type, int code __unused)
{
	switch (type & ~0x100) {
	case 0:
	case 7:
		return SIGFPE;
	case 1:
	case 3:
	case 10:
		return SIGTRAP;
	case 4:
	case 5:
		return SIGURG;
	case 6:
		return SIGILL;
	case 9:
	case 11:
	case 12:
	case 13:
	case 14:
		return SIGSEGV;
	}
	return SIGEMT;
}
