// The RTC write-back the clock setters call: counted, no hardware.

#include "fake_time.h"

namespace fake {
int resettodr_calls;
}

extern "C" void resettodr(void)
{
	fake::resettodr_calls++;
}

// The clock set from a mounted file system's time: recorded.
namespace fake {
int32_t inittodr_base = -1;
}

extern "C" void inittodr(int32_t base)
{
	fake::inittodr_base = base;
}
