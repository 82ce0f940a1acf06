// System-wide sizes and rates fixed at boot: each has a compiled default
// that a tunable may replace, and some follow the amount of memory.

#include "sys/kernel.h"
#include "i386/include/pmap_consts.h"
#include "sys/callout.h"
#include "sys/queue.h"
#include "sys/systm.h"

#define HZ 1000
#define MAXUSERS 16
#define NBUF 0

// The i8254 divides 1193182 Hz by a 16-bit count, so it cannot tick
// slower than 19 Hz; far above 10 kHz the clock interrupt alone fills the
// CPU (100 kHz never reaches init).
#define HZ_MIN 19
#define HZ_MAX 10000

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

namespace {
void fetch_int(const char *name, int *var, quad_t lo, quad_t hi)
{
	quad_t v;
	if (tunable_fetch_range(name, &v, lo, hi))
		*var = (int)v;
}

void fetch_ulong(const char *name, u_long *var, quad_t lo, quad_t hi)
{
	quad_t v;
	if (tunable_fetch_range(name, &v, lo, hi))
		*var = (u_long)v;
}

constexpr quad_t INT_TOP = 0x7fffffff;
constexpr quad_t ULONG_TOP = 0xffffffffLL;
} // namespace

// Before memory is sized.
extern "C" void init_param1(void)
{
	hz = HZ;
	fetch_int("kern.hz", &hz, HZ_MIN, HZ_MAX);
	tick = 1000000 / hz;

	maxswzone = 32 * 1024 * 1024;
	fetch_int("kern.maxswzone", &maxswzone, 0, INT_TOP);
	maxbcache = 70 * 1024 * 1024;
	fetch_int("kern.maxbcache", &maxbcache, 0, INT_TOP);

	// Segment sizes of 0 would leave no process room to run.
	maxtsiz = 128UL * 1024 * 1024;
	fetch_ulong("kern.maxtsiz", &maxtsiz, PAGE_SIZE, ULONG_TOP);
	dfldsiz = 128UL * 1024 * 1024;
	fetch_ulong("kern.dfldsiz", &dfldsiz, PAGE_SIZE, ULONG_TOP);
	maxdsiz = 1024UL * 1024 * 1024;
	fetch_ulong("kern.maxdsiz", &maxdsiz, PAGE_SIZE, ULONG_TOP);
	dflssiz = 8UL * 1024 * 1024;
	fetch_ulong("kern.dflssiz", &dflssiz, PAGE_SIZE, ULONG_TOP);
	maxssiz = 64UL * 1024 * 1024;
	fetch_ulong("kern.maxssiz", &maxssiz, PAGE_SIZE, ULONG_TOP);
	sgrowsiz = 128UL * 1024;
	fetch_ulong("kern.sgrowsiz", &sgrowsiz, PAGE_SIZE, ULONG_TOP);
}

// Once the number of physical pages is known.
extern "C" void init_param2(long physpages)
{
	maxusers = MAXUSERS;
	fetch_int("kern.maxusers", &maxusers, 0, (INT_TOP - 20) / 16);
	if (maxusers == 0) {
		// One user per 2 MB of memory.
		maxusers = (int)(physpages / 512);
		if (maxusers < 32)
			maxusers = 32;
		if (maxusers > 384)
			maxusers = 384;
	}

	maxproc = 20 + 16 * maxusers;
	fetch_int("kern.maxproc", &maxproc, 1, INT_TOP);
	// A tuned value is capped too: each process needs memory.
	if (physpages / 12 < maxproc)
		maxproc = (int)(physpages / 12);
	maxfiles = maxproc * 2;
	// Tables of map entries and files are sized from it: one per page.
	fetch_int("kern.maxfiles", &maxfiles, 1, physpages);
	maxprocperuid = (maxproc * 9) / 10;
	maxfilesperproc = maxfiles;

	// A buffer takes 16 KB of kernel address space and its header: no
	// more buffers than a quarter of memory in pages.
	nbuf = NBUF;
	fetch_int("kern.nbuf", &nbuf, 0, physpages / 4);

	// The legacy callout table and a wheel of up to twice as many buckets
	// may take at most an eighth of memory.
	quad_t callout_room = (quad_t)physpages * PAGE_SIZE / 8 /
			      (sizeof(struct callout) + 2 * sizeof(struct callout_tailq));
	if (callout_room > (1 << 24))
		callout_room = 1 << 24;
	quad_t calls = 16 + (quad_t)maxproc + maxfiles;
	ncallout = (int)(calls < callout_room ? calls : callout_room);
	fetch_int("kern.ncallout", &ncallout, 1, callout_room);

	// The page daemon divides by it.
	lockable_mem_ratio = 3;
	fetch_int("kern.lockable_mem_ratio", &lockable_mem_ratio, 1, INT_TOP);
}

// Once the kernel memory map's size is known.
extern "C" void init_param3(long kmempages)
{
	maxpipekva = (int)((kmempages / 20) * PAGE_SIZE);
	if (maxpipekva < 512 * 1024)
		maxpipekva = 512 * 1024;
	// The pipe map is carved from the kernel map: at most half of it.
	fetch_int("kern.ipc.maxpipekva", &maxpipekva, PAGE_SIZE,
		  (quad_t)kmempages * PAGE_SIZE / 2);
}
