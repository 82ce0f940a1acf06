// Kernel processes for the host tests: each one a cooperative thread of
// the fake-thread harness, at the priority its body then sets itself.

#include "fake_threads.h"
#include "sys/kthread.h"
#include "sys/proc.h"

extern "C" void kproc_start(const void *udata)
{
	auto *kp = (const struct kproc_desc *)udata;
	fake::KThread *k = fake::spawn(kp->arg0, PRIBIO, [kp] { kp->func(); });
	if (kp->global_procpp != nullptr)
		*kp->global_procpp = fake::td(k)->td_proc;
}
