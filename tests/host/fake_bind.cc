// Host stand-ins for processor binding: one processor, and a record of
// the binding the thread asked for.

#include "sys/proc.h"
#include "sys/sched.h"

namespace fake {
int bound_cpu = -1;
}

extern "C" {
__attribute__((weak)) void sched_bind(struct thread *, int cpu) { fake::bound_cpu = cpu; }
__attribute__((weak)) void sched_unbind(struct thread *) { fake::bound_cpu = -1; }
__attribute__((weak)) int sched_is_bound(struct thread *) { return fake::bound_cpu >= 0; }
}
