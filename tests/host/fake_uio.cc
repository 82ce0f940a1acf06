// User-memory copies for host tests: user addresses are ordinary host
// memory, except that the first page faults as it does in the kernel.

#include "sys/errno.h"
#include "sys/systm.h"

static bool user_fault(const void *uaddr)
{
	return (uintptr_t)uaddr < 4096;
}

// A test may run something once "while the copy sleeps" (before it).
extern "C" void (*fake_copyin_hook)(const void *uaddr, size_t len);
void (*fake_copyin_hook)(const void *, size_t);

extern "C" int copyin(const void *uaddr, void *kaddr, size_t len)
{
	if (len == 0)
		return 0;
	if (auto *hook = fake_copyin_hook) {
		fake_copyin_hook = nullptr;
		hook(uaddr, len);
	}
	if (user_fault(uaddr))
		return EFAULT;
	memcpy(kaddr, uaddr, len);
	return 0;
}

extern "C" int copyout(const void *kaddr, void *uaddr, size_t len)
{
	if (len == 0)
		return 0;
	if (user_fault(uaddr))
		return EFAULT;
	memcpy(uaddr, kaddr, len);
	return 0;
}
