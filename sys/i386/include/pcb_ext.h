#pragma once
// The PCB extension: a private task-state segment with its descriptor, the
// I/O permission bitmap and the vm86 state. The vm86
// BIOS calls use one inside the vm86 region; user extensions (3 pages)
// come with sysarch.

#include "sys/types.h"
#include "i386/include/segments.h"
#include "i386/include/vm86.h"

struct pcb_ext {
	struct segment_descriptor ext_tssd; // descriptor of ext_tss
	struct i386tss ext_tss;             // the private task state
	caddr_t ext_iomap;                  // I/O permission bitmap
	struct vm86_kernel ext_vm86;        // vm86 state
};
static_assert(sizeof(struct pcb_ext) == 0x8c);
static_assert(__builtin_offsetof(struct pcb_ext, ext_tss) == 8);
static_assert(__builtin_offsetof(struct pcb_ext, ext_iomap) == 0x70);
static_assert(__builtin_offsetof(struct pcb_ext, ext_vm86) == 0x74);
