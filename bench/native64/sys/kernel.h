#pragma once
// Start-up hooks, for the native 64-bit benchmark build: nothing runs the
// start-up list there (the zones are made on first use). See sys/types.h.

#define SYSINIT(uniquifier, subsystem, order, func, ident)
