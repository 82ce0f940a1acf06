// Console, panic and allocator stand-ins for host tests.

#include "fakes.h"
#include "libc_ref.h"


#include "ddb/ddb.h"
#include "net/route/route.h"
#include "sys/cons.h"
#include "sys/eventhandler.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace fake {
std::string console;
std::string keyboard;
int malloc_budget = -1;
int malloc_calls, free_calls;
const struct malloc_type *last_malloc_type;
int last_malloc_flags;
void (*malloc_hook)(unsigned long size);
const struct malloc_type *kept_types[4];

void reset()
{
	console.clear();
	keyboard.clear();
	malloc_budget = -1;
	rn_node_budget = -1;
	malloc_calls = free_calls = 0;
	malloc_hook = nullptr;
	for (auto &t : kept_types)
		t = nullptr;
	vslock_error = 0;
	panicstr = nullptr;
	// What earlier tests may have left switched on: the log device (which
	// takes kernel messages off the console), the debugger's pager and
	// its quit flag (which would cut the next listing short).
	log_open = 0;
	db_setup_paging(nullptr, nullptr, 0);
	db_pager_quit = 0;
}
} // namespace fake

extern "C" {
const char *panicstr;
int kdb_active;
struct tty *constty;
int boothowto;
int bootdev;
char copyright[] = "host copyright\n";
char version[] = "host version\n";

MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");

void cninit(void) {}
void cnputc(int c) { fake::console.push_back((char)c); }
void cnputs(const char *s)
{
	while (*s)
		cnputc(*s++);
}
int cncheckc(void)
{
	if (fake::keyboard.empty())
		return -1;
	int c = (unsigned char)fake::keyboard.front();
	fake::keyboard.erase(0, 1);
	return c;
}
int cngetc(void)
{
	int c = cncheckc();
	if (c == -1)
		throw fake::Panic("cngetc: keyboard script ran out");
	return c;
}

void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string msg = libc::vformat(fmt, ap);
	va_end(ap);
	panicstr = "host panic";
	throw fake::Panic(msg);
}

void *malloc(unsigned long size, struct malloc_type *type, int flags)
{
	fake::malloc_calls++;
	fake::last_malloc_type = type;
	fake::last_malloc_flags = flags;
	if (fake::malloc_hook != nullptr) {
		void (*hook)(unsigned long) = fake::malloc_hook;
		fake::malloc_hook = nullptr;
		hook(size);
	}
	if (fake::malloc_budget == 0)
		return nullptr;
	if (fake::malloc_budget > 0)
		fake::malloc_budget--;
	void *p;
	bool kept = type == M_EVENTHANDLER;
	for (const struct malloc_type *t : fake::kept_types)
		kept |= t != nullptr && t == type;
	if (kept) {
		// Each case starts over with a fresh list of event-handler
		// lists (and the kept types' records), dropping the last
		// case's on purpose.
		FAKE_EVENTHANDLER_SCOPE;
		p = libc::alloc(size ? size : 1);
	} else if (size == 128) {
		// The kernel's 128-byte size class keeps its items on 128-byte
		// boundaries; the terminal queues' blocks rely on it.
		p = libc::alloc_aligned(128, 128);
	} else {
		p = libc::alloc(size ? size : 1);
	}
	if (p && (flags & M_ZERO))
		memset(p, 0, size);
	return p;
}

void free(void *addr, struct malloc_type *type)
{
	(void)type;
	if (addr)
		fake::free_calls++;
	libc::release(addr);
}

void *realloc(void *addr, unsigned long size, struct malloc_type *type, int flags)
{
	(void)type;
	(void)flags;
	return libc::resize(addr, size);
}
}
