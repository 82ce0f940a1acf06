// Mbuf limits, read from the tunables before the kernel memory map is
// sized from them.

#include "sys/kernel.h"
#include "sys/mbuf.h"

extern "C" {
int nmbclusters;
int nmbufs;
}

extern "C" void tunable_mbinit(void *)
{
	nmbclusters = 1024 + maxusers * 64;
	TUNABLE_INT_FETCH("kern.ipc.nmbclusters", &nmbclusters);
	TUNABLE_INT_FETCH("kern.ipc.nmbufs", &nmbufs);
}
SYSINIT(tunable_mbinit, SI_SUB_TUNABLES, SI_ORDER_ANY, tunable_mbinit, nullptr);
