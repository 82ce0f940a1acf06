#pragma once
// Resolve requests: the message the kernel sends the owner of a resolve
// route for a host it must resolve, and the callback that sends it.

#include "net/route/rtresolve.h"

#define RTS_RESOLVE_VERSION 99
#define RTS_RESOLVE_TYPE 11
#define RTS_RESOLVE_HDRLEN 40

// Followed by the destination: whole bytes of the prefix, zero-padded to
// whole words.
struct rts_resolve_msg {
	uint32_t rrm_zero;
	uint8_t rrm_version;
	uint8_t rrm_type;
	uint8_t rrm_op;
	uint8_t rrm_flags;
	uint32_t rrm_len;
	uint32_t rrm_seq;
	uint32_t rrm_sender;
	uint16_t rrm_hdrlen;
	uint8_t rrm_pad22[2];
	uint8_t rrm_af;
	uint8_t rrm_pad25[3];
	uint32_t rrm_nh_index;
	uint32_t rrm_value;         // the receiving unit the packet came on
	uint16_t rrm_zero36;
	uint16_t rrm_plen;
};

__BEGIN_DECLS
uint32_t rts_resolve_msglen(uint16_t plen);
int rts_resolve(void *rtcb, rnh_t *nh, uint32_t value, uint16_t plen, const uint8_t *dst,
		rtentry_t **out);
__END_DECLS
