#pragma once
// What the host build puts in place of the machine: a console that records
// what it is given, a keyboard fed from a string, panics that throw, and an
// allocator that can be told to fail.

#include <stdexcept>
#include <string>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

struct malloc_type;
struct vnode;

namespace fake {

// Thrown by panic(); what() is the formatted message.
struct Panic : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// Everything written with cnputc since the last reset.
extern std::string console;
// Characters cngetc hands out, front first.
extern std::string keyboard;
// Number of further allocations that succeed; negative means no limit.
extern int malloc_budget;
// Allocations and frees through the kernel allocator.
extern int malloc_calls, free_calls;
// Type and flags of the last kernel allocation asked for (failed ones too).
extern const struct malloc_type *last_malloc_type;
extern int last_malloc_flags;

// Called at the start of every kernel allocation when set (once per
// setting: it is cleared before the call).
extern void (*malloc_hook)(unsigned long size);
// Up to four malloc types whose records the kernel keeps for good (boot
// tables a case drops when it starts over): not reported as leaks.
extern const struct malloc_type *kept_types[4];
// What vslock answers for user addresses (0 or ENOMEM).
extern int vslock_error;
// fdcheckstd's "/dev/null" (vn_open_devnull): negative, there is no VFS
// and the open answers ENXIO; otherwise each open counts here and hands
// out devnull_vnode.
extern int devnull_opens;
extern struct vnode devnull_vnode;

void reset();

} // namespace fake

// Allocations made in this scope are not reported as leaks.
#ifdef __SANITIZE_ADDRESS__
#define FAKE_EVENTHANDLER_SCOPE __lsan::ScopedDisabler fake_lsan_off_
#else
#define FAKE_EVENTHANDLER_SCOPE
#endif
