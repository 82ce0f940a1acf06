#pragma once
// EFLAGS bits. The values are spelled as in vm86.h, which defines the same
// names, so that either header may come first.

#define PSL_C 0x00000001       // carry
#define PSL_PF 0x00000004      // parity
#define PSL_AF 0x00000010      // auxiliary carry
#define PSL_Z 0x00000040       // zero
#define PSL_N 0x00000080       // sign
#define PSL_T 0x00000100       // trace
#define PSL_I 0x00000200       // interrupts enabled
#define PSL_D 0x00000400       // string direction
#define PSL_V 0x00000800       // overflow
#define PSL_IOPL 0x00003000    // I/O privilege level
#define PSL_NT 0x00004000      // nested task
#define PSL_RF 0x00010000      // resume
#define PSL_VM 0x00020000      // virtual-8086 mode
#define PSL_AC 0x00040000      // alignment check
#define PSL_VIF 0x00080000     // virtual interrupt flag
#define PSL_VIP 0x00100000     // virtual interrupt pending
#define PSL_ID 0x00200000      // identification instruction available

#define PSL_KERNEL 0x00000002  // the reserved bit that always reads 1
#define PSL_USER (PSL_KERNEL | PSL_I)
// Flags a user program may change through sigreturn and friends.
#define PSL_USERCHANGE                                                         \
	(PSL_C | PSL_PF | PSL_AF | PSL_Z | PSL_N | PSL_T | PSL_D | PSL_V |     \
	 PSL_NT | PSL_RF | PSL_AC | PSL_ID)
