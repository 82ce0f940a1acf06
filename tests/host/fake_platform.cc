// The processor's model-specific registers for the host tests (the
// routing-engine detection reads the core count), and the clock code's
// port lock where the clock code itself is not linked.

#include <cstdint>
#include <map>

#include "sys/types.h"
#include "sys/lock.h"
#include "sys/mutex.h"

namespace fake {
std::map<u_int, uint64_t> msr_table;
}

extern "C" uint64_t host_rdmsr(u_int msr)
{
	auto it = fake::msr_table.find(msr);
	return it == fake::msr_table.end() ? 0 : it->second;
}

extern "C" void host_wrmsr(u_int msr, uint64_t v)
{
	fake::msr_table[msr] = v;
}

// And the words of the shutdown and processor-identification code.
extern "C" {
__attribute__((weak)) struct mtx clock_lock;
__attribute__((weak)) int qvt_reboot_reason;
__attribute__((weak)) u_int cpu_procinfo;
}
