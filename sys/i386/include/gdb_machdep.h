#pragma once
// The i386 half of the remote-debugger stub: the protocol's register
// numbering and access to the stopped machine's registers.

#include "sys/types.h"

// 0 eax, 1 ecx, 2 edx, 3 ebx, 4 esp, 5 ebp, 6 esi, 7 edi, 8 eip,
// 9 eflags, 10 cs, 11 ss, 12 ds, 13 es; four bytes each.
#define GDB_REG_EAX 0
#define GDB_REG_ECX 1
#define GDB_REG_EDX 2
#define GDB_REG_EBX 3
#define GDB_REG_ESP 4
#define GDB_REG_EBP 5
#define GDB_REG_ESI 6
#define GDB_REG_EDI 7
#define GDB_REG_PC 8
#define GDB_NREGS 14
#define GDB_REGSZ 4

__BEGIN_DECLS
void *gdb_cpu_getreg(int regnum, size_t *regsz);
void gdb_cpu_setreg(int regnum, void *val);
int gdb_cpu_signal(int type, int code);
int gdb_cpu_iret_to_user(void);
__END_DECLS
