// What the system zlib needs from the kernel it is linked into. Its
// objects are compiled with the stack protector and call malloc and free
// of the C library's signature; the build renames those two references to
// zlib_malloc and zlib_free (the kernel's own malloc and free take a type).

#include "sys/malloc.h"
#include "sys/systm.h"

extern "C" {

void *zlib_malloc(size_t size)
{
	return malloc(size, M_TEMP, M_NOWAIT);
}

void zlib_free(void *ptr)
{
	free(ptr, M_TEMP);
}

// A stack-protector check failed in code built with it.
__attribute__((__visibility__("hidden"))) void __stack_chk_fail_local(void)
{
	panic("stack overflow detected; backtrace may be corrupted");
}

} // extern "C"
