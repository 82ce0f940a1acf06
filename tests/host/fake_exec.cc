// What exec needs of the machine and of subsystems the host tests do not
// build: the exec submap's buffers from the heap, the signal trampoline as
// a recognisable byte pattern, and the register set-up recorded for the
// tests to read.

#include <stdlib.h>
#include <string.h>

static void *heap_alloc(size_t n) { return calloc(1, n); }
static void heap_free(void *p) { free(p); }

#include "sys/types.h"

struct thread;
struct proc;
struct sigacts;
typedef struct vm_map *vm_map_t;

extern "C" {
__attribute__((weak)) vm_map_t exec_map;
__attribute__((weak)) char sigcode[96] = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x7f, // then zeros
};
__attribute__((weak)) int szsigcode = 96;

__attribute__((weak)) vm_offset_t kmem_alloc_wait(vm_map_t, vm_size_t size)
{
	return (vm_offset_t)heap_alloc(size);
}

__attribute__((weak)) void kmem_free_wakeup(vm_map_t, vm_offset_t addr, vm_size_t)
{
	heap_free((void *)addr);
}

u_long fake_setregs_entry, fake_setregs_stack;
__attribute__((weak)) void exec_setregs(struct thread *, u_long entry, u_long stack,
					u_long)
{
	fake_setregs_entry = entry;
	fake_setregs_stack = stack;
}

__attribute__((weak)) long fuword(const void *base)
{
	if ((uintptr_t)base < 4096)
		return -1;
	long word;
	memcpy(&word, base, sizeof(word));
	return word;
}

__attribute__((weak)) int suword(void *base, long word)
{
	if ((uintptr_t)base < 4096)
		return -1;
	memcpy(base, &word, sizeof(word));
	return 0;
}
}

// Signal actions and exit are not built for the host; exec reaches them
// only past the point these tests stop.
extern "C" {
__attribute__((weak, noreturn)) void exit1(struct thread *, int) { abort(); }
__attribute__((weak)) int sigacts_shared(struct sigacts *) { return 0; }
__attribute__((weak)) void sigacts_free(struct sigacts *) {}
}
