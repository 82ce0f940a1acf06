// Choosing the entropy back-end: the software one, unless the processor
// has an enabled VIA hardware generator.

#include "dev/random/randomdev.h"

#include "dev/random/randomdev_soft.h"
#include "sys/systm.h"
#ifndef HOST_TEST
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#else
// Host tests answer CPUID from a table (tests/host/fake_cpuid.cc).
extern "C" void host_cpuid(u_int leaf, u_int *regs);
extern "C" int host_cpu_class;
#endif

#define VIA_HAS_RNG 0x04     // leaf 0xC0000001 EDX: generator present
#define VIA_RNG_ENABLE 0x08  // and enabled
#define CPUCLASS_586_OR_LATER 3

extern "C" {

int random_hw_rng_usable(int cpuclass, void (*cpuid)(u_int leaf, u_int *regs))
{
	u_int regs[4];
	if (cpuclass < CPUCLASS_586_OR_LATER)
		return 0;
	cpuid(1, regs);
	if ((regs[0] & 0xf) <= 2)
		return 0;
	cpuid(0xc0000000, regs);
	if (regs[0] != 0xc0000001)
		return 0;
	cpuid(0xc0000001, regs);
	return (regs[3] & (VIA_HAS_RNG | VIA_RNG_ENABLE)) ==
	       (VIA_HAS_RNG | VIA_RNG_ENABLE);
}

#ifndef HOST_TEST
static void random_cpuid(u_int leaf, u_int *regs)
{
	do_cpuid(leaf, regs);
}
#endif

void random_ident_hardware(struct random_adaptor *adaptor)
{
	*adaptor = random_yarrow;
#ifndef HOST_TEST
	if (random_hw_rng_usable(cpu_class, random_cpuid))
#else
	if (random_hw_rng_usable(host_cpu_class, host_cpuid))
#endif
		*adaptor = random_nehemiah;
}

} // extern "C"
