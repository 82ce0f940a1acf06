// User memory of the host stand-ins for copyin and copyout.
#pragma once

#include <stddef.h>

// By default every address from 4096 up is user memory. A harness that
// hands out user buffers itself (a fuzzer) turns strict mode on: then only
// the ranges it maps are user memory and every other address faults, as
// an unmapped user address does in the kernel.
extern "C" void fake_user_strict(int on);
extern "C" void fake_user_map(const void *base, size_t len);
extern "C" void fake_user_unmap(const void *base);
