// Copies between kernel and user memory. No process has a user address
// space yet and page faults are not handled; these check the range and
// copy. Fault recovery arrives with the trap handlers.

#include "sys/errno.h"
#include "sys/systm.h"

#define VM_MAXUSER_ADDRESS 0xbfc00000u

static bool user_range_ok(const void *uaddr, size_t len)
{
	uintptr_t a = (uintptr_t)uaddr;
	return a < VM_MAXUSER_ADDRESS && len <= VM_MAXUSER_ADDRESS - a;
}

extern "C" int copyin(const void *uaddr, void *kaddr, size_t len)
{
	if (!user_range_ok(uaddr, len))
		return EFAULT;
	bcopy(uaddr, kaddr, len);
	return 0;
}

extern "C" int copyout(const void *kaddr, void *uaddr, size_t len)
{
	if (!user_range_ok(uaddr, len))
		return EFAULT;
	bcopy(kaddr, uaddr, len);
	return 0;
}

extern "C" int copyinstr(const void *uaddr, void *kaddr, size_t len, size_t *done)
{
	const char *from = (const char *)uaddr;
	char *to = (char *)kaddr;
	size_t n = 0;
	int error = ENAMETOOLONG;
	while (n < len) {
		if ((uintptr_t)(from + n) >= VM_MAXUSER_ADDRESS) {
			error = EFAULT;
			break;
		}
		to[n] = from[n];
		if (from[n++] == '\0') {
			error = 0;
			break;
		}
	}
	if (done != nullptr)
		*done = n;
	return error;
}
