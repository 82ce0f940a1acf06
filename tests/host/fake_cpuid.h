#pragma once
// The host tests' processor (fake_cpuid.cc).

#include <map>

#include "sys/types.h"

namespace fake {
struct CpuidRegs {
	u_int r[4]; // EAX, EBX, ECX, EDX
};
extern std::map<u_int, CpuidRegs> cpuid_table;
extern u_char rng_next;
extern int rng_failures;
} // namespace fake

extern "C" int host_cpu_class;
