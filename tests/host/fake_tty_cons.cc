// The console multiplexer's capture calls, which the host build leaves
// out: capture is recorded in constty, and console membership is a name.

#include <cstring>

#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace fake {
// The node name tty_in_console_list answers 1 for.
const char *console_tty_name = "ttyd0";
}

extern "C" void constty_set(struct tty *tp)
{
	constty = tp;
}

extern "C" void constty_clear(void)
{
	constty = nullptr;
}

extern "C" int tty_in_console_list(struct tty *tp)
{
	if (tp == nullptr || tp->t_dev == nullptr)
		return 0;
	return strcmp(devtoname(tp->t_dev), fake::console_tty_name) == 0;
}

// The scheduler's share of a thread, for the status line: none here.
#include "sys/sched.h"
extern "C" fixpt_t sched_pctcpu(struct thread *td __unused)
{
	return 0;
}
