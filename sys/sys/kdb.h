#pragma once
// The debugger framework: back-ends gathered in a linker set,
// the selected one, and the entry points the rest of the kernel calls.

#include "sys/types.h"
#include "sys/linker_set.h"
#include "sys/eventhandler.h"

struct trapframe;
struct thread;
struct pcb;
struct _jmp_buf;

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
static_assert(sizeof(void *) != 4 || sizeof(struct kdb_dbbe) == 24);

#define KDB_BACKEND(name, init, trace, trap, bkpt)                             \
	static struct kdb_dbbe name##_dbbe = {#name, init, trace, trap, bkpt,  \
					      0};                              \
	DATA_SET(kdb_dbbe_set, name##_dbbe)

// Announced around every debugger entry (the mastership code listens).
typedef void (*kern_debug_fn)(void *arg);
EVENTHANDLER_DECLARE(kern_debug_start, kern_debug_fn);
EVENTHANDLER_DECLARE(kern_debug_finish, kern_debug_fn);

// kdb_alt_break results.
#define KDB_REQ_DEBUGGER 1

__BEGIN_DECLS
extern int kdb_active;
extern struct kdb_dbbe *kdb_dbbe;
extern struct trapframe *kdb_frame;
extern struct pcb *kdb_thrctx;
extern struct thread *kdb_thread;
extern vm_offset_t ksym_start, ksym_end; // the loader's symbol table
extern void (*wuz_kdb_callback)(int entering);

void kdb_init(void);
void kdb_enter(const char *msg);
int kdb_dbbe_select(const char *name);
int kdb_trap(int type, int code, struct trapframe *tf);
void kdb_reenter(void);
struct _jmp_buf *kdb_jmpbuf(struct _jmp_buf *jb);
void kdb_backtrace(void);
int kdb_alt_break(int key, int *state);
struct thread *kdb_thr_first(void);
struct thread *kdb_thr_next(struct thread *td);
struct thread *kdb_thr_from_pid(pid_t pid);
struct thread *kdb_thr_lookup(int tid);
struct pcb *kdb_thr_ctx(struct thread *td);
int kdb_thr_select(struct thread *td);
void makectx(struct trapframe *tf, struct pcb *pcb);
__END_DECLS

// The recogniser of carriage return, "~", Control-B behind kdb_alt_break;
// Control-C asks for the debugger only when the remote stub is selected.
static inline int kdb_alt_break_step(int key, int *state, bool gdb)
{
	switch (key) {
	case 13:
		*state = '~';
		return 0;
	case '~':
		*state = *state == '~' ? 2 : 0;
		return 0;
	case 2: {
		int brk = *state == 2 ? KDB_REQ_DEBUGGER : 0;
		*state = 0;
		return brk;
	}
	case 3:
		if (gdb) {
			*state = 0;
			return KDB_REQ_DEBUGGER;
		}
		return 0;
	default:
		*state = 0;
		return 0;
	}
}
