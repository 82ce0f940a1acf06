// Management-bus masters behind the control-board windows: GBUS (32-bit
// register bus) and CMB (byte bus), their client slots and the I2C
// steering semaphore.
#pragma once

#include <stdint.h>

#include "sys/cdefs.h"

enum mb_kind { MB_CB_GBUS, MB_MCS_CMB, MB_VUF_CMB, MB_VUF_GBUS, MB_COUNT };

#define MB_SLOTS 20
#define MB_POLLS 4096
#define CMB_XFER_MAX 128

struct mb_slot {
	int32_t owner;   // process id, 0 free
	uint8_t flags;   // MBF_*
	uint32_t target; // cb: window offset of the word; vuf: 13-bit address; CMB: slave
	uint32_t slave;  // GBUS slave or device; CMB register
	uint32_t reg;    // GBUS register index
};
#define MBF_OWNS_BUS 0x1
#define MBF_NONBLOCK 0x2
#define MBF_STEER 0x4

// Counters of one master, in the order of the statistics record.
struct mb_stats {
	uint32_t reads;
	uint32_t writes;
	uint32_t busy_loop_max;
	uint32_t busy_loop_err;
	uint32_t read_par_err;
	uint32_t live_slots;
};
static_assert(sizeof(struct mb_stats) == 24, "six words");

__BEGIN_DECLS
extern uint8_t gbus_init_done, cmb_init_done, vuf_cmb_init_done, vuf_gbus_init_done;
extern uint8_t gbus_bus_busy, cmb_bus_busy, vuf_cmb_bus_busy, vuf_gbus_bus_busy;
extern int32_t cb_iic_steer_sema, iic_steer_sema, vuf_iic_steer_sema;
extern const uint16_t gbus_slave_offsets[60];
extern const uint16_t vuf_gbus_slave_offsets[38];
extern const char *const gbus_err_str[6];

int gbus_read_word(const char *name, volatile void *addr, uint32_t *result);
int gbus_write_word(const char *name, volatile void *addr, uint32_t value);
int vuf_gbus_read_word(const char *name, int device, uint32_t reg, uint32_t *result);
int vuf_gbus_write_word(const char *name, int device, uint32_t reg, uint32_t value);
int rcb_sgbus_read_word(const char *name, int device, uint32_t reg, uint32_t *result);
int rcb_sgbus_write_word(const char *name, int device, uint32_t reg, uint32_t value);
int cmb_read_byte(uint8_t addr, uint8_t reg, uint8_t *result);
int cmb_write_byte(uint8_t addr, uint8_t data, int32_t pid);
int vuf_cmb_read_byte(uint8_t addr, uint8_t reg, uint8_t *result);
int vuf_cmb_write_byte(uint8_t addr, uint8_t data, int32_t pid);
int vuf_get_iic_steer(struct mb_slot *slot, int wait);
int vuf_rel_iic_steer(struct mb_slot *slot);

// Attaches one master over its board's window: 0, ENXIO without a window,
// EEXIST when another board's master already holds the node name.
int mb_attach(enum mb_kind kind, volatile uint8_t *regp);
__END_DECLS
