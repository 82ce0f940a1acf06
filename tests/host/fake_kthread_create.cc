// Kernel threads made with kthread_create are recorded, not run: host
// tests drive their work themselves. Weak, so a fuller stand-in wins.

#include "sys/kthread.h"

extern "C" __attribute__((weak)) int kthread_create(void (*)(void *), void *,
						    struct proc **newpp, int, int,
						    const char *, ...)
{
	if (newpp != nullptr)
		*newpp = nullptr;
	return 0;
}
