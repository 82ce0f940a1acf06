#pragma once
// The host bridges' chipset identification and the NMI-time ECC checkers
// (pci_bus.cc); isa_nmi calls ecc_mbe_check on a memory-parity NMI.

#include "sys/types.h"

__BEGIN_DECLS
extern void (*ecc_mbe_check)(void);
extern int qvt_re_eccmbecount;
extern int bus_save, slot_save, func_save;
extern u_long legacy_host_mem_start;

const char *legacy_pcib_is_host_bridge(int bus, int slot, int func,
				       uint32_t id, uint8_t cls,
				       uint8_t subclass, uint8_t *busnum);
void intel82443bx_check(void);
void intel82845_check(void);
void intelE7221_check(void);
void serverworksle_check(void);
void intel2541_check(void);
void intel3593_check(void);
__END_DECLS
