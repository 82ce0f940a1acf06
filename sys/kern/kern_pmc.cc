// Hardware performance counters are not supported: their lock exists for
// modules that take it, and the processor queries describe the one
// processor as present, active and primary.

#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/posix4.h"
#include "sys/sx.h"

extern "C" {
struct sx pmc_sx;

int pmc_cpu_is_active(int cpu __unused) { return 1; }
int pmc_cpu_is_disabled(int cpu __unused) { return 0; }
int pmc_cpu_is_present(int cpu __unused) { return 1; }
int pmc_cpu_is_primary(int cpu __unused) { return 1; }
int pmc_cpu_max(void) { return 1; }
}

static void pmc_init_sx(void *dummy __unused)
{
	sx_init_flags(&pmc_sx, "pmc-sx", SX_NOWITNESS);
}
SYSINIT(pmcsx, SI_SUB_LOCK, SI_ORDER_MIDDLE, pmc_init_sx, nullptr);
