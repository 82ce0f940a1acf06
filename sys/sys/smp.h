#pragma once
// Processor count and masks.

#include "sys/types.h"

typedef uint32_t cpumask_t;

__BEGIN_DECLS
extern int mp_ncpus;      // processors running: 1
extern int mp_maxid;      // highest processor id
extern cpumask_t all_cpus;

void mp_setvariables_for_up(void *dummy);
// Runs setup, action and teardown (each when not null) with arg.
void smp_rendezvous(void (*setup)(void *), void (*action)(void *),
		    void (*teardown)(void *), void *arg);
void smp_rendezvous_selected(cpumask_t map, void (*setup)(void *),
			     void (*action)(void *), void (*teardown)(void *),
			     void *arg);
void smp_no_rendevous_barrier(void *dummy);
__END_DECLS
