// System-wide sizes and rates fixed at boot: each has a compiled default
// that a tunable may replace, and some follow the amount of memory.

#include "sys/kernel.h"
#include "i386/include/pmap_consts.h"
#include "sys/systm.h"

#define HZ 1000
#define MAXUSERS 16
#define NBUF 0

extern "C" {
int hz;
int tick;
int maxswzone;
int maxbcache;
u_long maxtsiz;
u_long dfldsiz;
u_long maxdsiz;
u_long dflssiz;
u_long maxssiz;
u_long sgrowsiz;
int maxusers;
int maxproc;
int maxprocperuid;
int maxfiles;
int maxfilesperproc;
int nbuf;
int ncallout;
int lockable_mem_ratio;
int maxpipekva;
}

// Before memory is sized.
extern "C" void init_param1(void)
{
	hz = HZ;
	TUNABLE_INT_FETCH("kern.hz", &hz);
	// Every tick length is derived by dividing by hz, and a tick must
	// last at least a microsecond.
	if (hz <= 0 || hz > 1000000) {
		printf("kern.hz=%d is out of range, using %d\n", hz, HZ);
		hz = HZ;
	}
	tick = 1000000 / hz;

	maxswzone = 32 * 1024 * 1024;
	TUNABLE_INT_FETCH("kern.maxswzone", &maxswzone);
	maxbcache = 70 * 1024 * 1024;
	TUNABLE_INT_FETCH("kern.maxbcache", &maxbcache);

	maxtsiz = 128UL * 1024 * 1024;
	TUNABLE_ULONG_FETCH("kern.maxtsiz", &maxtsiz);
	dfldsiz = 128UL * 1024 * 1024;
	TUNABLE_ULONG_FETCH("kern.dfldsiz", &dfldsiz);
	maxdsiz = 1024UL * 1024 * 1024;
	TUNABLE_ULONG_FETCH("kern.maxdsiz", &maxdsiz);
	dflssiz = 8UL * 1024 * 1024;
	TUNABLE_ULONG_FETCH("kern.dflssiz", &dflssiz);
	maxssiz = 64UL * 1024 * 1024;
	TUNABLE_ULONG_FETCH("kern.maxssiz", &maxssiz);
	sgrowsiz = 128UL * 1024;
	TUNABLE_ULONG_FETCH("kern.sgrowsiz", &sgrowsiz);
}

// Once the number of physical pages is known.
extern "C" void init_param2(long physpages)
{
	maxusers = MAXUSERS;
	TUNABLE_INT_FETCH("kern.maxusers", &maxusers);
	if (maxusers == 0) {
		// One user per 2 MB of memory.
		maxusers = (int)(physpages / 512);
		if (maxusers < 32)
			maxusers = 32;
		if (maxusers > 384)
			maxusers = 384;
	}

	maxproc = 20 + 16 * maxusers;
	TUNABLE_INT_FETCH("kern.maxproc", &maxproc);
	// A tuned value is capped too: each process needs memory.
	if (physpages / 12 < maxproc)
		maxproc = (int)(physpages / 12);
	maxfiles = maxproc * 2;
	TUNABLE_INT_FETCH("kern.maxfiles", &maxfiles);
	maxprocperuid = (maxproc * 9) / 10;
	maxfilesperproc = maxfiles;

	nbuf = NBUF;
	TUNABLE_INT_FETCH("kern.nbuf", &nbuf);

	ncallout = 16 + maxproc + maxfiles;
	TUNABLE_INT_FETCH("kern.ncallout", &ncallout);

	lockable_mem_ratio = 3;
	TUNABLE_INT_FETCH("kern.lockable_mem_ratio", &lockable_mem_ratio);
}

// Once the kernel memory map's size is known.
extern "C" void init_param3(long kmempages)
{
	maxpipekva = (int)((kmempages / 20) * PAGE_SIZE);
	if (maxpipekva < 512 * 1024)
		maxpipekva = 512 * 1024;
	TUNABLE_INT_FETCH("kern.ipc.maxpipekva", &maxpipekva);
}
