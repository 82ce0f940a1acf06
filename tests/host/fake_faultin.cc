// Swapping in on the host, where nothing is swapped out: the process is
// simply in memory.

#include "sys/proc.h"
#include "vm/vm_extern.h"

extern "C" void faultin(struct proc *p)
{
	p->p_sflag |= PS_INMEM;
}
