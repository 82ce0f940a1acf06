#pragma once
// The scheduler's interface as the lock code uses it. All of
// it expects sched_lock held.

#include "sys/types.h"

struct thread;

__BEGIN_DECLS
void sched_prio(struct thread *td, u_char prio);
void sched_lend_prio(struct thread *td, u_char prio);
void sched_unlend_prio(struct thread *td, u_char prio);
void sched_sleep(struct thread *td);
void sched_wakeup(struct thread *td);
void sched_switch(struct thread *td, struct thread *newtd, int flags);
void sched_add(struct thread *td, int flags);
void sched_rem(struct thread *td);
int sched_load(void);
__END_DECLS
