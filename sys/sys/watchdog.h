#pragma once
// The "watchdog_panic_event" list: every watchdog that fires passes its
// message record (sys/malloc.h) to the handlers, which append their
// reasons; the text becomes the panic message.

#include "sys/types.h"
#include "sys/eventhandler.h"
#include "sys/malloc.h"

EVENTHANDLER_DECLARE(watchdog_panic_event, watchdog_panic_fn);

__BEGIN_DECLS
extern int wdog_countdown;    // soft watchdog: statistics ticks left, 0 off
__END_DECLS
