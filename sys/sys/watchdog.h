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

// The pat word of "fido": the timeout code in the low byte (0 switches
// the watchdog off) and one of the two modes.
#define WD_ACTIVE 0x8000000
#define WD_PASSIVE 0x0400000
#define WD_INTERVAL 0x00000ff
#define WD_TO_NEVER 0
#define WDIOCPATPAT 0x8004572a   // pat with a u_int argument

// "watchdog_list": every registered watchdog is offered the pat word; one
// that services it stores 0 (or its error) in *error.
typedef void (*watchdog_fn)(void *arg, u_int cmd, int *error);
EVENTHANDLER_DECLARE(watchdog_list, watchdog_fn);
