#pragma once
// The "ad" disk's per-device state, kept in the device's instance
// variables: shared by the driver and the accessors of ata-disk-state.cc.

#include "sys/types.h"

struct disk;

struct ad_state {
	uint64_t capacity;
	uint8_t heads;
	uint8_t sectors;
	uint32_t transfersize;
	int num_tags;
	int flags;
	struct disk *disk;
	int lun;
};
