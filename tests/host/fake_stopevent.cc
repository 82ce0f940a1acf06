// Stop points for programs that link the signal and exec paths without
// the tracing code: nothing stops (the trap tests bring their own).
#include "sys/types.h"

struct proc;
extern "C" void stopevent(struct proc *, u_int, u_int) {}
