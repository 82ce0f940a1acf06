// The processor as the entropy back-end's probe sees it in host tests:
// CPUID answered from a table, a processor class, and stand-ins for the
// VIA generator's store (bytes 0, 1, 2, ... in turn) and its AES unit
// (each block XORed with the key), so what the hardware back-end delivers
// is known exactly.

#include <cstring>
#include <map>

#include "fake_cpuid.h"

#include "sys/types.h"

namespace fake {
std::map<u_int, CpuidRegs> cpuid_table;
u_char rng_next;
int rng_failures; // stores that report nothing before the next success
} // namespace fake

extern "C" {

int host_cpu_class;

void host_cpuid(u_int leaf, u_int *regs)
{
	auto it = fake::cpuid_table.find(leaf);
	if (it == fake::cpuid_table.end()) {
		regs[0] = regs[1] = regs[2] = regs[3] = 0;
		return;
	}
	memcpy(regs, it->second.r, sizeof(it->second.r));
}

u_int host_via_rng_store(void *buf)
{
	if (fake::rng_failures > 0) {
		fake::rng_failures--;
		return 0;
	}
	u_char *p = (u_char *)buf;
	for (int i = 0; i < 8; i++)
		p[i] = fake::rng_next++;
	return 8;
}

void host_via_ace_ecb(void *in, void *out, u_int count, void *key, u_int32_t)
{
	const u_char *i = (const u_char *)in, *k = (const u_char *)key;
	u_char *o = (u_char *)out;
	for (u_int n = 0; n < count * 16; n++)
		o[n] = i[n] ^ k[n % 16];
}

} // extern "C"
