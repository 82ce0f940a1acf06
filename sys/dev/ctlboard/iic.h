// The single I2C master of a control board: the controller-operations and
// hardware-access vectors, bus ownership, the "iic" node's client slots and
// the PCF8584 engine behind the default operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ctlboard/smb.h"
#include "sys/cdefs.h"

// Slot flags; 0x20 and 0x40 are also the transfer flags.
#define IIC_F_OWNS_BUS 0x01
// iic_request_bus returns EAGAIN instead of sleeping when the bus is taken.
#define IIC_F_NONBLOCK 0x02
// Stops the file offset from being sent as a register pointer.
#define IIC_F_RAW 0x04
// An offset is pending; the next read or write uses it and clears the bit.
#define IIC_F_OFFSET 0x08
// Lasts for one read; in raw mode it has the pointer written first.
#define IIC_F_RSTART 0x20
#define IIC_F_SLOW 0x40

#define IIC_SLOTS 20
// Includes the register byte, so a write with one carries at most 511 bytes of data.
#define IIC_XFER_MAX 512

// One process's settings on the node, looked up by pid; owner 0 marks a free slot.
struct iic_slot {
	int32_t owner;
	uint8_t group;
	uint8_t device;
	uint8_t offset;
	uint32_t flags;
};

struct cdev;
struct thread;
struct proc;

// Zero is success; other results are passed up unchanged by the node and the iic_sys calls.
typedef int iic_xfer_fn(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags);
typedef int iic_ext_fn(struct cdev *dev, unsigned long cmd, char *arg, int fflag, struct thread *td);

__BEGIN_DECLS
extern void (*iic_ctlr_init)(void);
extern void (*iicbus_reset)(void);
extern iic_xfer_fn *iicbus_read, *iicbus_write;

extern uint8_t (*iic_hw_read_vect)(int reg);
extern void (*iic_hw_write_vect)(int reg, uint8_t val);
extern void (*iic_hw_group_select_vect)(int group);
extern int32_t iic_hw_delay_usec;

extern int32_t iic_busy;
extern uint8_t current_group;
extern struct bus_stats iic_stats;
// Optional ioctl handlers; while one is null, its commands return 0.
extern iic_ext_fn *iic_ds2502_vect, *iic_ds2432_vect;

int iic_attach(void);
struct iic_slot *iic_get_scp(struct proc *p);
int iic_request_bus(struct iic_slot *s);
int iic_release_bus(struct iic_slot *s);
// buf needs room for count + 1 bytes, and byte 0 is overwritten with offset.
int iic_sys_write(unsigned group, unsigned device, uint8_t offset, size_t count, uint8_t *buf);
int iic_sys_read(unsigned group, unsigned device, uint8_t offset, size_t count, uint8_t *buf);

void pcf8584_ctlr_init(void);
void pcf8584_ctlr_reset(void);
int pcf8584bus_read(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags);
int pcf8584bus_write(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags);

int pca9665_ctlr_probe(void);
void pca9665_ctlr_init(void);
void pca9665_ctlr_reset(void);
int pca9665bus_read(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags);
int pca9665bus_write(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags);
__END_DECLS
