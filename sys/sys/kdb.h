#pragma once
// The debugger framework: back-ends gathered in a linker set,
// the selected one, and the entry points the rest of the kernel calls.

#include "sys/types.h"
#include "sys/linker_set.h"
#include "sys/eventhandler.h"

struct trapframe;

typedef int dbbe_init_f(void);
typedef void dbbe_trace_f(void);
typedef int dbbe_trap_f(int type, int code);
typedef int dbbe_bkpt_f(const char *where, int set);

struct kdb_dbbe {
	const char *dbbe_name;
	dbbe_init_f *dbbe_init;
	dbbe_trace_f *dbbe_trace;
	dbbe_trap_f *dbbe_trap;
	dbbe_bkpt_f *dbbe_bkpt;
	int dbbe_active;   // 0 usable, -1 unusable (set by kdb_init)
};

#define KDB_BACKEND(name, init, trace, trap, bkpt)                             \
	static struct kdb_dbbe name##_dbbe = {#name, init, trace, trap, bkpt,  \
					      0};                              \
	DATA_SET(kdb_dbbe_set, name##_dbbe)

// Announced around every debugger entry (the mastership code listens).
typedef void (*kern_debug_fn)(void *arg);
EVENTHANDLER_DECLARE(kern_debug_start, kern_debug_fn);
EVENTHANDLER_DECLARE(kern_debug_finish, kern_debug_fn);

__BEGIN_DECLS
extern int kdb_active;
extern struct kdb_dbbe *kdb_dbbe;
extern struct trapframe *kdb_frame;
extern vm_offset_t ksym_start, ksym_end; // the loader's symbol table

void kdb_init(void);
void kdb_enter(const char *msg);
int kdb_dbbe_select(const char *name);
__END_DECLS
