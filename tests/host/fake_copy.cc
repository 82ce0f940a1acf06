// User-memory copies over plain host memory. Addresses in the first page
// stand for unmapped user memory and fault.

#include "sys/errno.h"
#include "sys/systm.h"

static bool
faults(const void *uaddr)
{
	return (uintptr_t)uaddr < 4096;
}

extern "C" {

// Weak so that a fuller host stand-in for the transfer routines can bring
// its own.
__attribute__((weak)) int
copyin(const void *uaddr, void *kaddr, size_t len)
{
	if (len == 0)
		return 0;
	if (faults(uaddr))
		return EFAULT;
	memcpy(kaddr, uaddr, len);
	return 0;
}

int
copyinstr(const void *uaddr, void *kaddr, size_t len, size_t *done)
{
	const char *from = (const char *)uaddr;
	char *to = (char *)kaddr;
	size_t n = 0;
	int error = ENAMETOOLONG;

	if (faults(uaddr)) {
		error = EFAULT;
	} else {
		while (n < len) {
			char c = from[n];
			to[n++] = c;
			if (c == '\0') {
				error = 0;
				break;
			}
		}
	}
	if (done != nullptr)
		*done = n;
	return error;
}

} // extern "C"
