// Machine memory sizes and the user-memory checks for host tests: user
// addresses are host memory, except that the first page faults.

#include "fakes.h"

#include "sys/errno.h"
#include "sys/systm.h"

namespace fake {
int vslock_error;
}

extern "C" {
char kernelname[1024] = "/boot/kernel/kernel";
long Maxmem = 16384;   // 64 MB
long physmem = 16000;
long realmem = 16384;

// The vm daemon's swap-out requests: no processes to swap here.
void swapout_procs(int action) { (void)action; }
void kick_proc0(void) {}

int useracc(const void *addr, size_t len, int rw)
{
	(void)rw;
	return len == 0 || (uintptr_t)addr >= 4096;
}

int vslock(void *addr, size_t len)
{
	(void)len;
	if ((uintptr_t)addr < 4096)
		return EINVAL;
	return fake::vslock_error;
}

void vsunlock(void *addr, size_t len)
{
	(void)addr;
	(void)len;
}
}
