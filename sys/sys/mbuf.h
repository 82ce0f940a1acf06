#pragma once
// Mbufs. For now only the limits the kernel memory start-up sizes itself by.

#include "sys/types.h"

__BEGIN_DECLS
extern int nmbclusters;   // most mbuf clusters
extern int nmbufs;        // most mbufs; 0 means 4 x nmbclusters
void tunable_mbinit(void *dummy);
__END_DECLS
