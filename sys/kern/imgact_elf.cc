// ELF image activation. The activator arrives with exec; the brand it
// falls back to for unbranded images is a boot-time setting already.

#include "sys/kernel.h"

extern "C" {
int elf32_fallback_brand = 9;
}
TUNABLE_INT("kern.elf32.fallback_brand", &elf32_fallback_brand);
