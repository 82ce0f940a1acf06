// The debugger framework: back-end selection at start-up and
// entry on request. Back-ends register in the linker set kdb_dbbe_set;
// kdb_trap, the thread iteration, the sysctl nodes and the backtrace
// helpers arrive with the debugger back-ends.

#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"

extern "C" {
int kdb_active;                 // non-zero while the debugger runs
struct kdb_dbbe *kdb_dbbe;      // the selected back-end, or none
struct trapframe *kdb_frame;
vm_offset_t ksym_start, ksym_end; // the loader's symbol table, if any
}

SET_DECLARE(kdb_dbbe_set, struct kdb_dbbe);

// The chassis watchdog hook, when the platform provides one.
extern "C" void dogreset(int arg) __attribute__((weak));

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

extern "C" void kdb_enter(const char *msg)
{
	if (kdb_dbbe == nullptr || kdb_active)
		return;
	if (dogreset != nullptr)
		dogreset(0);
	EVENTHANDLER_INVOKE(kern_debug_start);
	if (msg != nullptr)
		printf("KDB: enter: %s\n", msg);
	breakpoint();
	EVENTHANDLER_INVOKE(kern_debug_finish);
	if (dogreset != nullptr)
		dogreset(-1);
}
