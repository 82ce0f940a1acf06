/*
 * Gives the numbers, the delete identity and the calls shared by the card message code and the
 * card replication code. One card index, built by rts_pic_index(), names a card in both.
 */
#pragma once
// Interface-card messages (type 68) and their replication (ifstate 34).

#include "net/if/pic.h"
#include "netrtsock/core/rtsock.h"
#include "sys/mbuf.h"

#define RTS_PIC_MSG_TYPE 68
#define RTS_PIC_MSG_VERSION 99
#define RTS_PIC_IFSTATE_TYPE 34
#define RTS_PIC_FILTER_LIST 54
#define RTS_PIC_INFO_SIZE 6
#define PICTLV_MSP_OPTIONS 0x1000003
#define PICTLV_OTHER_OPTIONS 0x1000005
#define PIC_KIND_MSP 4

// What a card's delete message names once the card is gone.
struct rts_pic_del_ident {
	uint16_t pdi_slot;
	uint16_t pdi_pic;
	uint16_t pdi_i2c_id;
};
static_assert(sizeof(struct rts_pic_del_ident) == 6);

// Slot 2, pic 3 gives (2 << 2) | 3 = 11. Only the low two bits of pic count, and build_block()
// undoes the packing.
static inline uint16_t rts_pic_index(uint16_t slot, uint16_t pic)
{
	return (uint16_t)((slot << 2) | (pic & 3));
}

__BEGIN_DECLS
int rts_picmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int pic_request(int op, const struct pic_request_block *blk, struct pic_card **out);
int rts_picmput(int op, uint32_t seq, const struct pic_card *pic, struct mbuf **chain);
int rts_picdelmput(const struct rts_pic_del_ident *id, struct mbuf **chain);
int rts_pic_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
void pic_dump_picm(void);
void rts_pic_ifstate_init(const void *);
__END_DECLS
