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

static_assert(sizeof(register_t) == GDB_REGSZ);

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
