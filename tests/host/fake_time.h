#pragma once
// A clock the host tests set by hand: microuptime and getmicrouptime report
// fake::uptime_us.

#include <cstdint>

namespace fake {
extern int64_t uptime_us;  // microseconds of uptime
}

namespace fake {
extern int resettodr_calls; // RTC write-backs asked for
}
