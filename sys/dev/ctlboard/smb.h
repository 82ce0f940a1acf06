// The SMBus transfer entry points, their platform hooks and the "smb"
// node's client slots.
#pragma once

#include <stdint.h>

#include "sys/cdefs.h"

// Transfer flags.
#define SMB_F_OWNS_BUS 0x01
#define SMB_F_NONBLOCK 0x02
#define SMB_F_BYTE 0x04
#define SMB_F_CMD 0x08
#define SMB_F_QUIET 0x10

#define SMB_SLOTS 20
#define SMB_XFER_MAX 512
#define SMB_GROUP_NONE 0x7F

struct smb_slot {
	int32_t owner;
	uint8_t addr;
	uint8_t flags;
	uint8_t offset;
	uint8_t group;
};

// The bus statistics record every I2C and SMBus controller fills: words
// 1-8 from the controller, word 9 the live clients.
struct bus_stats {
	uint32_t busy_timeouts, busy_loops, read_bytes, write_bytes, target_ack_timeouts,
		target_timeouts, xmit_failures, collisions, clients;
};
static_assert(sizeof(struct bus_stats) == 36, "nine words");

typedef int smb_xfer_fn(int addr, int offset, int flags, int len, uint8_t *buf);
typedef int smb_stats_fn(struct bus_stats *st);

__BEGIN_DECLS
// The controller in charge; the 82371AB-compatible routines until an ICH
// controller attaches.
extern smb_xfer_fn *smb_ctlr_read_vec, *smb_ctlr_write_vec;
extern smb_stats_fn *smb_ctlr_get_stats_vec;
extern void (*smb_hw_channel_close_vector)(void);
extern int smb_busy;

int smb_ctlr_read(int addr, int offset, int flags, int len, uint8_t *buf);
int smb_ctlr_write(int addr, int offset, int flags, int len, uint8_t *buf);
int smb_ctlr_get_stats(struct bus_stats *st);
void smb_drvinit(void);
int smb_request_bus_kern(void);
int smb_release_bus_kern(void);
struct smb_slot *smb_get_scp(struct proc *p);
int smb_request_bus(struct smb_slot *s);
int smb_release_bus(struct smb_slot *s);

int piix_smb_ctlr_read(int addr, int offset, int flags, int len, uint8_t *buf);
int piix_smb_ctlr_write(int addr, int offset, int flags, int len, uint8_t *buf);
int piix_smb_ctlr_get_stats(struct bus_stats *st);
int fenwald_set_group(int group);
void fenwald_smb_init(void);
void cfg_smb_interface(int enable);
__END_DECLS
