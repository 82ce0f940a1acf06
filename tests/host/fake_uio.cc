// User-memory copies for host tests: user addresses are ordinary host
// memory, except that the first page faults as it does in the kernel, or
// in strict mode only what the harness mapped.

#include "fake_uio.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

struct user_range {
	uintptr_t base, len;
};
bool strict;
user_range ranges[16];

bool user_fault(const void *uaddr, size_t len)
{
	auto a = (uintptr_t)uaddr;
	if (!strict)
		return a < 4096;
	for (const user_range &r : ranges)
		if (r.len != 0 && a >= r.base && a - r.base <= r.len && len <= r.len - (a - r.base))
			return false;
	return true;
}

} // namespace

extern "C" void fake_user_strict(int on)
{
	strict = on != 0;
}

extern "C" void fake_user_map(const void *base, size_t len)
{
	for (user_range &r : ranges)
		if (r.len == 0) {
			r = {(uintptr_t)base, len};
			return;
		}
	panic("fake_user_map: no free range");
}

extern "C" void fake_user_unmap(const void *base)
{
	for (user_range &r : ranges)
		if (r.len != 0 && r.base == (uintptr_t)base)
			r = {0, 0};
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
	if (user_fault(uaddr, len))
		return EFAULT;
	memcpy(kaddr, uaddr, len);
	return 0;
}

extern "C" int copyout(const void *kaddr, void *uaddr, size_t len)
{
	if (len == 0)
		return 0;
	if (user_fault(uaddr, len))
		return EFAULT;
	memcpy(uaddr, kaddr, len);
	return 0;
}
