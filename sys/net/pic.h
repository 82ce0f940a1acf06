#pragma once
// Interface-card (PIC) records: the fields the interface layer reads.

#include "sys/types.h"

struct pic_card {
	uint16_t pic_fpc_slot;
	uint16_t pic_num;            // 0..3 on its FPC
	uint16_t pic_flags;          // 0x2: devices attached
	uint16_t pic_ifd_count;
	uint16_t pic_top_ifd_count;  // attached devices without a controller parent
	uint16_t pic_gen;
	uint32_t pic_card_type;
	int (*pic_request)(int type, struct pic_card *pic, void *req);
	int (*pic_change)(struct pic_card *pic, void *req);
};
