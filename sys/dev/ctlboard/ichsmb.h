// The ICH SMBus host's soft state and its status handler.
#pragma once

#include <stdint.h>

#include "i386/include/bus.h"
#include "sys/bus.h"
#include "sys/lock.h"
#include "sys/mutex.h"

struct ichsmb_softc {
	device_t dev;
	struct resource *io_res;
	int io_rid;
	bus_space_tag_t st;
	bus_space_handle_t sh;
	struct resource *irq_res;
	int irq_rid;
	void *irq_handle;
	int ich_cmd;
	int smb_error;
	int block_count, block_index;
	uint8_t block_write;
	uint8_t block_data[32];
	struct mtx mutex;
	bool polled;           // the polled variant
};

// One variant's counters, initialised flag and SMBALERT# budget.
struct ich_variant {
	int initialized;
	device_t dev;
	uint32_t read_bytes, write_bytes, collisions, busy_loops, busy_timeouts, target_timeouts,
		target_ack_timeouts, xmit_failures;
	int alert_budget;
};

__BEGIN_DECLS
extern struct ich_variant ich_int, ich_poll;
// Runs the status handler once (up to 16 passes) for the current command.
void ichsmb_status(struct ichsmb_softc *sc);
__END_DECLS
