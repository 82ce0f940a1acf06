// The debugger framework: back-end selection at start-up, entry on
// request (kdb_enter executes a breakpoint, whose trap reaches kdb_trap),
// fault recovery inside the debugger, thread iteration for the back-ends,
// the console break sequence and the debug.kdb nodes. Back-ends register
// in the linker set kdb_dbbe_set.

#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pcb.h"

extern "C" {
int kdb_active;                 // non-zero while the debugger runs
struct kdb_dbbe *kdb_dbbe;      // the selected back-end, or none
struct trapframe *kdb_frame;
struct _jmp_buf *kdb_jmpbufp;
struct thread *kdb_thread;
struct pcb *kdb_thrctx;
void (*wuz_kdb_callback)(int entering);
vm_offset_t ksym_start, ksym_end; // the loader's symbol table, if any

// The chassis watchdog hook and the console's polled mode, when present.
extern void (*dogreset)(int) __attribute__((weak));
void cndbctl(int on) __attribute__((weak));
}

static struct pcb kdb_pcb;

SET_DECLARE(kdb_dbbe_set, struct kdb_dbbe);

// The back-end that never debugs: selecting it turns the debugger off.
KDB_BACKEND(null, nullptr, nullptr, nullptr, nullptr);

static inline void kdb_dogreset(int how)
{
	if (&dogreset != nullptr && dogreset != nullptr)
		dogreset(how);
}

extern "C" void kdb_init(void)
{
	struct kdb_dbbe *be, **iter;
	int cur_pri = -1;

	kdb_active = 0;
	kdb_dbbe = nullptr;
	SET_FOREACH(iter, kdb_dbbe_set) {
		be = *iter;
		int pri = (be->dbbe_init != nullptr) ? be->dbbe_init() : -1;
		be->dbbe_active = (pri >= 0) ? 0 : -1;
		if (pri > cur_pri) {
			cur_pri = pri;
			kdb_dbbe = be;
		}
	}
	if (kdb_dbbe != nullptr) {
		printf("KDB: debugger backends:");
		SET_FOREACH(iter, kdb_dbbe_set) {
			be = *iter;
			if (be->dbbe_active == 0)
				printf(" %s", be->dbbe_name);
		}
		printf("\n");
		printf("KDB: current backend: %s\n", kdb_dbbe->dbbe_name);
	}
}

extern "C" int kdb_dbbe_select(const char *name)
{
	struct kdb_dbbe **iter;
	SET_FOREACH(iter, kdb_dbbe_set) {
		struct kdb_dbbe *be = *iter;
		if (be->dbbe_active == 0 && strcmp(be->dbbe_name, name) == 0) {
			kdb_dbbe = be;
			return 0;
		}
	}
	return EINVAL;
}

// Kept whole, so that a stop in it is named after it.
extern "C" __attribute__((optimize("no-partial-inlining"))) void kdb_enter(const char *msg)
{
	if (kdb_dbbe == nullptr || kdb_active)
		return;
	kdb_dogreset(0);
	EVENTHANDLER_INVOKE(kern_debug_start);
	if (msg != nullptr)
		printf("KDB: enter: %s\n", msg);
	breakpoint();
	EVENTHANDLER_INVOKE(kern_debug_finish);
	kdb_dogreset(-1);
}

extern "C" int kdb_trap(int type, int code, struct trapframe *tf)
{
	if (kdb_dbbe == nullptr || kdb_dbbe->dbbe_trap == nullptr || kdb_active)
		return 0;

	kdb_dogreset(0);
	critical_enter();
	if (kdb_active++ == 0) {
		if (cndbctl != nullptr)
			cndbctl(1);
		if (wuz_kdb_callback != nullptr)
			wuz_kdb_callback(1);
	}
	kdb_frame = tf;
	makectx(tf, &kdb_pcb);
	kdb_thr_select(curthread);

	int handled = kdb_dbbe->dbbe_trap(type, code);

	if (--kdb_active == 0) {
		if (cndbctl != nullptr)
			cndbctl(0);
		if (wuz_kdb_callback != nullptr)
			wuz_kdb_callback(0);
	}
	critical_exit();
	return handled;
}

extern "C" void kdb_reenter(void)
{
	if (!kdb_active || kdb_jmpbufp == nullptr)
		return;
	longjmp(kdb_jmpbufp, 1);
}

extern "C" struct _jmp_buf *kdb_jmpbuf(struct _jmp_buf *jb)
{
	struct _jmp_buf *old = kdb_jmpbufp;
	kdb_jmpbufp = jb;
	return old;
}

extern "C" void kdb_backtrace(void)
{
	if (kdb_dbbe != nullptr && kdb_dbbe->dbbe_trace != nullptr) {
		printf("KDB: stack backtrace:\n");
		kdb_dbbe->dbbe_trace();
	}
}

extern "C" int kdb_alt_break(int key, int *state)
{
	bool gdb = kdb_dbbe != nullptr && strcmp(kdb_dbbe->dbbe_name, "gdb") == 0;
	return kdb_alt_break_step(key, state, gdb);
}

// Thread iteration. The debugger runs with the machine stopped, so the
// process list is walked without its lock.

static struct proc *resident_from(struct proc *p)
{
	while (p != nullptr && !(p->p_sflag & PS_INMEM))
		p = LIST_NEXT(p, p_list);
	return p;
}

extern "C" struct thread *kdb_thr_first(void)
{
	for (struct proc *p = resident_from(LIST_FIRST(&allproc)); p != nullptr;
	     p = resident_from(LIST_NEXT(p, p_list))) {
		struct thread *td = TAILQ_FIRST(&p->p_threads);
		if (td != nullptr)
			return td;
	}
	return nullptr;
}

extern "C" struct thread *kdb_thr_next(struct thread *td)
{
	struct thread *next = TAILQ_NEXT(td, td_plist);
	if (next != nullptr)
		return next;
	for (struct proc *p = resident_from(LIST_NEXT(td->td_proc, p_list));
	     p != nullptr; p = resident_from(LIST_NEXT(p, p_list))) {
		next = TAILQ_FIRST(&p->p_threads);
		if (next != nullptr)
			return next;
	}
	return nullptr;
}

extern "C" struct thread *kdb_thr_from_pid(pid_t pid)
{
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		if ((p->p_sflag & PS_INMEM) && p->p_pid == pid)
			return TAILQ_FIRST(&p->p_threads);
	}
	return nullptr;
}

extern "C" struct thread *kdb_thr_lookup(int tid)
{
	for (struct thread *td = kdb_thr_first(); td != nullptr; td = kdb_thr_next(td))
		if (td->td_tid == tid)
			return td;
	return nullptr;
}

extern "C" struct pcb *kdb_thr_ctx(struct thread *td)
{
	if (kdb_active && td == curthread)
		return &kdb_pcb;
	return td->td_pcb;
}

extern "C" int kdb_thr_select(struct thread *td)
{
	if (td == nullptr)
		return EINVAL;
	kdb_thread = td;
	kdb_thrctx = kdb_thr_ctx(td);
	return 0;
}

// debug.kdb: names of the back-ends and four integers that act when
// written.

SYSCTL_NODE(_debug, OID_AUTO, kdb, CTLFLAG_RW, nullptr, "KDB nodes");

static int kdb_sysctl_available(SYSCTL_HANDLER_ARGS)
{
	struct kdb_dbbe **iter;
	size_t sz = 0;

	SET_FOREACH(iter, kdb_dbbe_set) {
		if ((*iter)->dbbe_active == 0)
			sz += strlen((*iter)->dbbe_name) + 1;
	}
	char *avail = (char *)malloc(sz + 1, M_TEMP, M_WAITOK | M_ZERO);
	char *p = avail;
	SET_FOREACH(iter, kdb_dbbe_set) {
		if ((*iter)->dbbe_active == 0) {
			size_t n = strlen((*iter)->dbbe_name);
			memcpy(p, (*iter)->dbbe_name, n);
			p[n] = ' ';
			p += n + 1;
		}
	}
	*p = '\0';
	int error = sysctl_handle_string(oidp, avail, 0, req);
	free(avail, M_TEMP);
	return error;
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, available, CTLTYPE_STRING | CTLFLAG_RD, nullptr,
	    0, kdb_sysctl_available, "A", "list of available KDB backends");

static int kdb_sysctl_current(SYSCTL_HANDLER_ARGS)
{
	char buf[16];

	if (kdb_dbbe != nullptr)
		strlcpy(buf, kdb_dbbe->dbbe_name, sizeof(buf));
	else
		buf[0] = '\0';
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (kdb_active)
		return EBUSY;
	return kdb_dbbe_select(buf);
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, current, CTLTYPE_STRING | CTLFLAG_RW, nullptr,
	    0, kdb_sysctl_current, "A", "currently selected KDB backend");

// The integer a debug.kdb action node reads and is written with.
static int kdb_sysctl_int(struct sysctl_oid *oidp, struct sysctl_req *req, int *val)
{
	int error = sysctl_wire_old_buffer(req, sizeof(int));
	if (error != 0)
		return error;
	*val = 0;
	error = sysctl_handle_int(oidp, val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error != 0 ? error : -1;
	return 0;
}

static int kdb_sysctl_enter(SYSCTL_HANDLER_ARGS)
{
	int i, error = kdb_sysctl_int(oidp, req, &i);
	if (error != 0)
		return error < 0 ? 0 : error;
	if (kdb_active)
		return EBUSY;
	kdb_enter("sysctl debug.kdb.enter");
	return 0;
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, enter, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE,
	    nullptr, 0, kdb_sysctl_enter, "I", "set to enter the debugger");

static int kdb_sysctl_panic(SYSCTL_HANDLER_ARGS)
{
	int i, error = kdb_sysctl_int(oidp, req, &i);
	if (error != 0)
		return error < 0 ? 0 : error;
	if (i == 1)
		panic("kdb_sysctl_panic");
	return 0;
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, panic, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE,
	    nullptr, 0, kdb_sysctl_panic, "I", "set to panic the kernel");

static int kdb_sysctl_trap(SYSCTL_HANDLER_ARGS)
{
	int i, error = kdb_sysctl_int(oidp, req, &i);
	if (error != 0)
		return error < 0 ? 0 : error;
	volatile int *unmapped = (volatile int *)(uintptr_t)0x10;
	__asm__("" : "+r"(unmapped));
	return *unmapped;
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, trap, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE,
	    nullptr, 0, kdb_sysctl_trap, "I", "set to cause a page fault via data access");

static int kdb_sysctl_trap_code(SYSCTL_HANDLER_ARGS)
{
	int i, error = kdb_sysctl_int(oidp, req, &i);
	if (error != 0)
		return error < 0 ? 0 : error;
	auto fp = (void (*)(u_int, u_int, u_int))(uintptr_t)0xdeadc0de;
	fp(0x11111111, 0x22222222, 0x33333333);
	return 0;
}
SYSCTL_PROC(_debug_kdb, OID_AUTO, trap_code,
	    CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE, nullptr, 0,
	    kdb_sysctl_trap_code, "I", "set to cause a page fault via code access");
