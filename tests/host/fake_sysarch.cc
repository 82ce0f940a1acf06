// The host library has no machine layer behind sysarch: its system-call
// slot answers as an unsupported operation.
#include "sys/errno.h"

struct thread;
extern "C" int sysarch(struct thread *, void *) { return EINVAL; }
