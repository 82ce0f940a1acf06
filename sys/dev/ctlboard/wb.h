// The Winbond super-I/O hardware monitor ("wb"): fan speeds, fan outputs,
// temperatures and fan divisors.
#pragma once

#include <stdint.h>

#include "sys/cdefs.h"

struct device;

struct wb_softc {
	struct device *dev;
	struct cdev *cdev;
	uint8_t index_port, data_port; // configuration space: 0x2E/0x2F
};

// The ioctl record: byte 0 fan or sensor, byte 1 a value; 16-bit results
// over bytes 0 and 1.
struct wb_req {
	uint8_t index;
	uint8_t value;
	uint8_t pad[2];
};
static_assert(sizeof(struct wb_req) == 4, "index, value");

__BEGIN_DECLS
extern uint16_t g_index_reg, g_data_reg;
// Steps of the attach over a given LPC bridge (the node first): 0 or
// EINVAL when the bridge is not the one whose decode it sets.
int wb_start(struct device *lpc, struct wb_softc *sc);
__END_DECLS
