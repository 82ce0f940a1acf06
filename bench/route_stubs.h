// What the route benchmarks' kernel objects call that the benchmark does
// not run: one copy for every program that links them (include once, in
// the program's own file).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "net/route.h"

extern "C" {
struct wek_t *wek = nullptr;
void kern_log(int, const char *, ...) {}
[[noreturn]] void k_panic(const char *fmt, ...)
{
	std::fprintf(stderr, "panic: %s\n", fmt);
	std::abort();
}
int rt_clone_change(rtb_t *, rtentry_t *, rnh_t *)
{
	return 0;
}
}
