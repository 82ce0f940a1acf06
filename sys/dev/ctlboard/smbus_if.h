// The generic SMBus method set a host controller offers its children:
// one method per SMBus protocol, 7-bit slave addresses, SMBus error codes.
#pragma once

#include "sys/bus.h"
#include "sys/kobj.h"

// SMBus error codes the methods answer.
#define SMB_ENOERR 0x00
#define SMB_EBUSERR 0x01
#define SMB_EINVAL 0x02
#define SMB_ENOACK 0x04
#define SMB_ECOLLI 0x08
#define SMB_ETIMEOUT 0x10
#define SMB_EBUSY 0x20

// Callback indexes.
#define SMB_REQUEST_BUS 0x01
#define SMB_RELEASE_BUS 0x02

// Quick-command directions.
#define SMB_QWRITE 0
#define SMB_QREAD 1

#define SMBUS_IF_METHODS(M)                                                    \
	M(void, SMBUS_INTR, smbus_intr,                                        \
	  (device_t dev, u_char devaddr, char low, char high, int error),      \
	  (dev, devaddr, low, high, error), kobj_error_method)                 \
	M(int, SMBUS_CALLBACK, smbus_callback, (device_t dev, int index, void *data), \
	  (dev, index, data), kobj_error_method)                               \
	M(int, SMBUS_QUICK, smbus_quick, (device_t dev, u_char slave, int how), \
	  (dev, slave, how), kobj_error_method)                                \
	M(int, SMBUS_SENDB, smbus_sendb, (device_t dev, u_char slave, char byte), \
	  (dev, slave, byte), kobj_error_method)                               \
	M(int, SMBUS_RECVB, smbus_recvb, (device_t dev, u_char slave, char *byte), \
	  (dev, slave, byte), kobj_error_method)                               \
	M(int, SMBUS_WRITEB, smbus_writeb,                                     \
	  (device_t dev, u_char slave, char cmd, char byte), (dev, slave, cmd, byte), \
	  kobj_error_method)                                                   \
	M(int, SMBUS_WRITEW, smbus_writew,                                     \
	  (device_t dev, u_char slave, char cmd, short word), (dev, slave, cmd, word), \
	  kobj_error_method)                                                   \
	M(int, SMBUS_READB, smbus_readb,                                       \
	  (device_t dev, u_char slave, char cmd, char *byte), (dev, slave, cmd, byte), \
	  kobj_error_method)                                                   \
	M(int, SMBUS_READW, smbus_readw,                                       \
	  (device_t dev, u_char slave, char cmd, short *word), (dev, slave, cmd, word), \
	  kobj_error_method)                                                   \
	M(int, SMBUS_PCALL, smbus_pcall,                                       \
	  (device_t dev, u_char slave, char cmd, short sdata, short *rdata),   \
	  (dev, slave, cmd, sdata, rdata), kobj_error_method)                  \
	M(int, SMBUS_BWRITE, smbus_bwrite,                                     \
	  (device_t dev, u_char slave, char cmd, u_char count, char *buf),     \
	  (dev, slave, cmd, count, buf), kobj_error_method)                    \
	M(int, SMBUS_BREAD, smbus_bread,                                       \
	  (device_t dev, u_char slave, char cmd, u_char *count, char *buf),    \
	  (dev, slave, cmd, count, buf), kobj_error_method)

SMBUS_IF_METHODS(KOBJ_IF_DECL_ONE)
