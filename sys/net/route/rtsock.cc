// The routing socket's side of the message codecs: decoded messages live
// in M_IDL_DECODE memory until the request is answered.

#include "net/route/rtsock.h"

MALLOC_DEFINE(M_IDL_DECODE, "idl", "decoded routing-socket messages");

void *kernel_idl_alloc(uint32_t size, void *arg)
{
	(void)arg;
	return malloc(size, M_IDL_DECODE, M_WAITOK);
}

void kernel_idl_free(void *ptr, void *arg)
{
	(void)arg;
	free(ptr, M_IDL_DECODE);
}
