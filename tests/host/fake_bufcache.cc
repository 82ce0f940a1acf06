// What the buffer cache reaches outside the host build: the buffer submap
// (none; the tests give buffers address space of their own) and the
// daemon's shutdown and suspension hooks.

#include "sys/types.h"
#include "vm/vm.h"

struct vm_map;
struct proc;
extern "C" {
struct vm_map *buffer_map;
void kproc_shutdown(void *, int) {}
void kthread_suspend_check(struct proc *) {}
}
