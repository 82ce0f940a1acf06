// The terminal layer's malloc type: the kernel defines it with the console
// multiplexer, which the host build leaves out.

#include "sys/malloc.h"

MALLOC_DEFINE(M_TTYS, "ttys", "tty data structures");
