// The kernel-dump device as the storage tests see it: set_dumper keeps
// what it is given (weak, so the real one wins where it is linked).

#include "sys/kerneldump.h"

namespace fake {
struct dumperinfo dumper_set;
int dumper_calls;
}

extern "C" __attribute__((weak)) int set_dumper(struct dumperinfo *di)
{
	fake::dumper_calls++;
	if (di == nullptr)
		fake::dumper_set = {};
	else
		fake::dumper_set = *di;
	return 0;
}
