// The RTC write-back the clock setters call: counted, no hardware.

#include "fake_time.h"

namespace fake {
int resettodr_calls;
}

extern "C" void resettodr(void)
{
	fake::resettodr_calls++;
}
