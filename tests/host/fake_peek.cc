// Guarded reads on the host: the host's own kernel copies the bytes, so
// an address the test process has not mapped fails instead of crashing.

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <unistd.h>

extern "C" int host_peek(uintptr_t addr, void *buf, size_t len)
{
	struct iovec local = {buf, len}, remote = {(void *)addr, len};
	return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)len;
}
