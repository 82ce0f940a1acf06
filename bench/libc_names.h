// Included after the kernel's headers: the kernel's names for C library
// functions go, so that the C library's own headers can follow.
#undef printf
#undef vprintf
#undef sprintf
#undef vsprintf
#undef snprintf
#undef vsnprintf
#undef sscanf
#undef vsscanf
#undef gets
#undef putchar
#undef strtol
#undef strtoul
#undef strtoq
#undef strtouq
#undef malloc
#undef free
#undef realloc
#undef getenv
#undef setenv
#undef unsetenv
#undef index
#undef rindex
#undef pause
#undef random
#undef srandom
#undef panic
