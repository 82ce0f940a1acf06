// The list the system-call numbers are made from against the table the
// kernel built: after start-up every listed call has its own handler
// (not nosys, nor a slot kept for modules) with the listed argument
// count. A listed call nobody registers, or a registration under another
// number, fails here.

#include "sys/ktest.h"
#include "sys/sysent.h"
#include "sys/module.h"
#include "sys/syscall.h"

namespace {
struct listed_call {
	int number;
	const char *name;
	int narg;
};
constexpr listed_call listed[] = {
#include "syscalls.inc"
};
} // namespace

KTEST(syscall_list_registered)
{
	int prev = 0;
	for (const listed_call &c : listed) {
		KT_CHECK(c.number > prev && c.number < SYS_MAXSYSCALL);
		prev = c.number;
		if (c.number <= 0 || c.number >= SYS_MAXSYSCALL)
			continue;
		const struct sysent &e = sysent[c.number];
		if (e.sy_call == (sy_call_t *)nosys || e.sy_call == (sy_call_t *)lkmnosys ||
		    e.sy_call == (sy_call_t *)lkmressys)
			ktest_fail(kt__, __FILE__, __LINE__, "call %d (%s) has no handler",
				   c.number, c.name);
		else if ((e.sy_narg & SYF_ARGMASK) != c.narg)
			ktest_fail(kt__, __FILE__, __LINE__,
				   "call %d (%s) takes %d words, listed %d", c.number,
				   c.name, e.sy_narg & SYF_ARGMASK, c.narg);
	}
	// Spot checks of the generated numbers themselves.
	KT_CHECK_EQ(SYS_exit, 1);
	KT_CHECK_EQ(SYS_execve, 59);
	KT_CHECK_EQ(SYS_reboot, 55);
	KT_CHECK_EQ(SYS_sigaction, 416);
}
