#pragma once
// Interface-card (PIC) records: the table the card drivers fill, the
// fields the interface layer and the routing socket read, and the request
// block the routing socket hands to a card's own handlers.

#include "sys/types.h"

struct ifd;
struct ifstate;
struct rts_msg_info;

#define PIC_PER_FPC 4
#define PIC_MIN_SIZE 64          // pic_alloc: the kernel's part of a record
#define PIC_FLAG_IFDS 0x2        // at least one device attached

// A multiservices card's options: two bytes, four 16-bit values, three bytes.
struct pic_msp_options {
	uint8_t pmo_b0, pmo_b1;
	uint16_t pmo_w[4];
	uint8_t pmo_b2, pmo_b3, pmo_b4;
};
static_assert(sizeof(struct pic_msp_options) == 14);

// A request to a card, as the routing socket builds it from a message.
struct pic_request_block {
	uint16_t prb_slot;
	uint16_t prb_pic;
	uint16_t prb_i2c_id;
	uint16_t prb_flags;
	uint8_t prb_kind;
	uint16_t prb_selector;       // bit 0: the alternate change handler
	struct rts_msg_info **prb_info;
	uint8_t prb_ninfo;
};
#define PIC_SEL_ALT_CHANGE 0x1

struct pic_card {
	uint16_t pic_fpc_slot;
	uint16_t pic_num;            // 0..3 on its FPC
	uint16_t pic_flags;          // 0x2: devices attached
	uint16_t pic_ifd_count;
	uint16_t pic_top_ifd_count;  // attached devices without a controller parent
	uint16_t pic_gen;
	uint32_t pic_card_type;
	// The change/delete handler (operation 2 or 3) and the alternate
	// change handler; set by the creating driver, either may be null.
	int (*pic_request)(int type, struct pic_card *pic, void *req);
	int (*pic_change)(struct pic_card *pic, void *req);
	uint16_t pic_i2c_id;
	uint16_t pic_val[3];
	uint8_t pic_kind;            // 4: a multiservices card
	uint8_t pic_other_options;
	struct pic_msp_options *pic_msp;
	struct ifstate *pic_ifstate;
};
static_assert(sizeof(struct pic_card) <= PIC_MIN_SIZE);

__BEGIN_DECLS
extern struct pic_card **pic_table;
extern uint16_t pic_generation;

void pic_table_init(void);
void pic_table_fini(void);
struct pic_card *pic_alloc(uint16_t slot, uint16_t pic, size_t size);
int pic_dealloc(struct pic_card *pic);
struct pic_card *pic_find(int slot, int pic);
void ifd_attach_to_pic(struct pic_card *pic, struct ifd *ifd);
void ifd_detach_from_pic(struct pic_card *pic, int top);

// Replication of a card record (its owner calls them).
void rts_pic_report(int event, struct pic_card *pic);
int rts_pic_ifstate_attach(struct pic_card *pic);
int rts_pic_ifstate_change(struct pic_card *pic);
int rts_pic_ifstate_detach(struct pic_card *pic);
__END_DECLS
