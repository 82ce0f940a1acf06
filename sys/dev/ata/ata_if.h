#pragma once
// The ATA channel interface: what a controller offers its channels. One
// line per method, in descriptor order.

#include "sys/bus.h"
#include "sys/kobj.h"

__BEGIN_DECLS
int ata_null_locking(device_t dev, int flags);
void ata_null_setmode(device_t dev, device_t child);
void ata_default_reset(device_t dev);
__END_DECLS

#define ATA_IF_METHODS(M)                                                      \
	M(int, ATA_LOCKING, ata_locking, (device_t channel, int flags),        \
	  (channel, flags), ata_null_locking)                                  \
	M(void, ATA_SETMODE, ata_setmode, (device_t channel, device_t dev),    \
	  (channel, dev), ata_null_setmode)                                    \
	M(void, ATA_RESET, ata_reset, (device_t channel), (channel),           \
	  ata_default_reset)                                                   \
	M(int, ATA_REINIT, ata_reinit, (device_t dev), (dev), kobj_error_method)

ATA_IF_METHODS(KOBJ_IF_DECL_ONE)
