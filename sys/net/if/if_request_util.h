#pragma once
// Helpers the interface request files share.

#include "net/if/if_gen.h"
#include "net/lookup/itable32.h"

namespace ifreq {

// Enters obj under a non-zero SNMP index (replacing another holder), and
// takes it out again while it is the holder.
void snmp_enter(struct itable32 *t, void *obj, uint32_t idx);
void snmp_leave(struct itable32 *t, void *obj, uint32_t idx);

// Hangs an additional-information array (NULL: none) on the request being
// served for the life of the object, unless another is hung there already;
// takes it off again and gives back the addi-present byte it found.
struct hung_addi {
	explicit hung_addi(struct if_addi_entry *a);
	~hung_addi();
	hung_addi(const hung_addi &) = delete;
	hung_addi &operator=(const hung_addi &) = delete;
	struct if_addi_entry *addi;
	uint8_t flag;
};

// The request scope of a family (0 public, 1 private, 2 chassis-local),
// from its own scope byte.
inline uint8_t family_scope(const iff_t *iff)
{
	return (iff->iff_scope & IFF_SCOPE_PRIVATE) ? 1 : (iff->iff_scope & IFF_SCOPE_LOCAL) ? 2 : 0;
}

} // namespace ifreq
