// Placeholder until kernel-process creation lands: creation fails with
// ENOSYS and start-up descriptions are reported, not started.

#include "sys/kthread.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" int kthread_create(void (*)(void *), void *, struct proc **newpp,
    int, int, const char *, ...)
{
	if (newpp != nullptr)
		*newpp = nullptr;
	return ENOSYS;
}

extern "C" void kthread_exit(int)
{
	panic("kthread_exit: no kernel processes");
}

extern "C" void kproc_start(const void *udata)
{
	const struct kproc_desc *kp = static_cast<const struct kproc_desc *>(udata);
	printf("kproc_start: %s: not started\n", kp->arg0);
}
