// Red zones around malloc blocks. A block is laid out as
//   [unused][stack record][size][16 x 'B'] user bytes [16 x 'B']
// with the user address at a power-of-two offset into the raw block.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/proc.h"
#include "sys/stack.h"
#include "sys/sysctl.h"
#include "vm/redzone.h"

extern "C" {
int redzone_panic = 1;
u_long redzone_extra_mem;
struct mtx redzone_mem_history_lock;
}
TUNABLE_INT("vm.redzone.panic", &redzone_panic);

SYSCTL_NODE(_vm, OID_AUTO, redzone, CTLFLAG_RW, nullptr, "RedZone data");
SYSCTL_INT(_vm_redzone, OID_AUTO, panic, CTLFLAG_RW, &redzone_panic, 0,
	   "Panic when buffer corruption is detected");
SYSCTL_ULONG(_vm_redzone, OID_AUTO, extra_mem, CTLFLAG_RD, &redzone_extra_mem, 0,
	     "Extra memory allocated by redzone");

namespace {

// Counting down from the user address: 16 guard bytes, 4 bytes of size (hence 20), then 76 bytes
// of stack record (hence 96).
constexpr int STACK_OFF = 96;   // stack record below the user address
constexpr int SIZE_OFF = 20;    // stored size
static_assert(STACK_OFF - SIZE_OFF == sizeof(struct stack));

struct history {
	struct thread *td;
	void *addr;
} redzone_mem_history[REDZONE_HISTORY];
// The slot the next redzone_mem_add fills. It may rest at REDZONE_HISTORY and is wrapped just
// before use.
int redzone_mem_index;

// Gives the distance from the raw block to the user address. The minimum of 128 leaves room for
// the 96 bytes of records below that address, and anything above 2048 gets 4096.
u_long redzone_roundup(u_long n)
{
	if (n <= 128)
		return 128;
	if (n <= 256)
		return 256;
	if (n <= 512)
		return 512;
	if (n <= 1024)
		return 1024;
	if (n <= 2048)
		return 2048;
	return 4096;
}

struct stack *stack_of(void *naddr)
{
	return (struct stack *)((char *)naddr - STACK_OFF);
}

// Reports corrupted guards; counts the block off the extra memory only
// when it is being freed.
void check(void *naddr, bool freeing)
{
	struct stack ast, fst;
	stack_copy(stack_of(naddr), &ast);
	u_long nsize = redzone_get_size(naddr);
	// Takes back exactly what redzone_setup added, which works because both derive it from the
	// same requested size.
	if (freeing)
		redzone_extra_mem -= redzone_size_ntor(nsize) - nsize;

	const u_char *p = (const u_char *)naddr - REDZONE_CHSIZE;
	u_int ncorruptions = 0;
	for (int i = 0; i < REDZONE_CHSIZE; i++, p++)
		if (*p != 0x42)
			ncorruptions++;
	if (ncorruptions > 0) {
		printf("REDZONE: Buffer underflow detected. %u byte%s corrupted before %p "
		       "(%lu bytes allocated).\n",
		       ncorruptions, ncorruptions == 1 ? "" : "s", naddr, nsize);
		printf("Allocation backtrace:\n");
		stack_print(&ast);
		printf("Free backtrace:\n");
		// Taken at this point, so it shows the path that led to this check.
		stack_save(&fst);
		stack_print(&fst);
		if (redzone_panic)
			panic("Stopping here.");
	}
	ncorruptions = 0;
	// The rear guard starts right after the requested size, not at a rounded one, so even a
	// one-byte overrun lands in it.
	p = (const u_char *)naddr + nsize;
	for (int i = 0; i < REDZONE_CFSIZE; i++, p++)
		if (*p != 0x42)
			ncorruptions++;
	if (ncorruptions > 0) {
		printf("REDZONE: Buffer overflow detected. %u byte%s corrupted after %p "
		       "(%lu bytes allocated).\n",
		       ncorruptions, ncorruptions == 1 ? "" : "s",
		       (void *)((char *)naddr + nsize), nsize);
		printf("Allocation backtrace:\n");
		stack_print(&ast);
		printf("Free backtrace:\n");
		stack_save(&fst);
		stack_print(&fst);
		if (redzone_panic)
			panic("Stopping here.");
	}
}

} // namespace

extern "C" u_long redzone_get_size(void *naddr)
{
	return *(uint32_t *)((char *)naddr - SIZE_OFF);
}

// 0 when the enlarged size does not fit in an unsigned long.
extern "C" u_long redzone_size_ntor(u_long nsize)
{
	u_long h = redzone_roundup(nsize);
	if (nsize > ~0ul - h - REDZONE_CFSIZE)
		return 0;
	// For 100 bytes: 128 + 100 + 16 = 244, rounded to 256. For 3000 bytes: 4096 + 3000 + 16 =
	// 7112, which is past 4096 and stays as it is.
	u_long r = h + nsize + REDZONE_CFSIZE;
	return r <= 4096 ? redzone_roundup(r) : r;
}

extern "C" void *redzone_addr_ntor(void *naddr)
{
	// Recovers the raw address from the stored size, so the size field must still be intact when a
	// block is freed.
	return (char *)naddr - redzone_roundup(redzone_get_size(naddr));
}

// The raw block must have at least redzone_size_ntor(nsize) bytes. The stored size written here is
// what the other functions find the guards and the raw address by.
extern "C" void *redzone_setup(void *raddr, u_long nsize)
{
	char *naddr = (char *)raddr + redzone_roundup(nsize);
	redzone_extra_mem += redzone_size_ntor(nsize) - nsize;
	stack_save(stack_of(naddr));
	*(uint32_t *)(naddr - SIZE_OFF) = (uint32_t)nsize;
	memset(naddr - REDZONE_CHSIZE, 0x42, REDZONE_CHSIZE);
	memset(naddr + nsize, 0x42, REDZONE_CFSIZE);
	return naddr;
}

extern "C" void redzone_check(void *naddr)
{
	check(naddr, true);
}

extern "C" void redzone_mem_add(void *naddr)
{
	struct thread *td = curthread;
	if (td == nullptr)
		return;
	mtx_lock_spin(&redzone_mem_history_lock);
	// The history is a ring: once its 50 slots are used, the oldest entry is overwritten.
	if (redzone_mem_index >= REDZONE_HISTORY)
		redzone_mem_index = 0;
	redzone_mem_history[redzone_mem_index].td = td;
	redzone_mem_history[redzone_mem_index].addr = naddr;
	// Reads the guards, so redzone_setup must have run on the block first.
	check(naddr, false);
	redzone_mem_index++;
	mtx_unlock_spin(&redzone_mem_history_lock);
}

// Has to run before the block's memory is reused, or redzone_mem_check would read guards that are
// no longer there. The scan goes on after a match, so repeated entries for one address are cleared
// too.
extern "C" void redzone_mem_free(void *naddr)
{
	mtx_lock_spin(&redzone_mem_history_lock);
	for (auto &h : redzone_mem_history) {
		if (h.addr == naddr) {
			h.td = nullptr;
			h.addr = nullptr;
		}
	}
	mtx_unlock_spin(&redzone_mem_history_lock);
}

extern "C" void redzone_mem_check(void)
{
	extern int debug_redzone;
	struct thread *td = curthread;
	if (!debug_redzone || td == nullptr)
		return;
	mtx_lock_spin(&redzone_mem_history_lock);
	int checks = 0;
	for (auto &h : redzone_mem_history) {
		if (checks >= REDZONE_HISTORY)
			break;
		// Looks at the blocks the running thread itself added; other threads' entries are passed
		// over.
		if (h.td == td && h.addr != nullptr) {
			check(h.addr, false);
			checks++;
		}
	}
	mtx_unlock_spin(&redzone_mem_history_lock);
}
