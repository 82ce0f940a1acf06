#pragma once
// Processor count and masks.

#include "sys/types.h"

typedef uint32_t cpumask_t;

__BEGIN_DECLS
extern int mp_ncpus;      // processors running: 1
extern int mp_maxid;      // highest processor id
extern cpumask_t all_cpus;

void mp_setvariables_for_up(void *dummy);
__END_DECLS
