// Route requests with list members and class-of-service data, and the
// route replies read back field by field, through the generated codecs
// (tests/system/rtreply.cc) for the route cases of rtroute.c.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RR_MEMBERS 8
#define RR_CODES 16

struct rr_member {
	uint32_t nh_index;
	uint32_t klass;          // indexed members: the forwarding class
	uint16_t weight, weight2;
	uint8_t uflags;
	uint32_t list_index;     // indexed members: the list it came from
	uint16_t size;
};

struct rr_route {
	uint8_t op, af, nh_type;
	uint32_t seq;
	uint16_t table, plen;
	uint8_t addr[4];
	uint32_t nh_index;
	// Members of a list next hop (nh_type 3 or 4).
	uint32_t nmembers;
	struct rr_member members[RR_MEMBERS];
	uint32_t info_kind, info_len;
	// Class-of-service data: version 0 for none.
	uint8_t cos_version;
	uint16_t cos_value, cos_index;
	uint32_t ncos;
	uint16_t cos_row[4];
	uint8_t cos_column[4], cos_rewrite[4];
	// The next hop's request data (attachment 0x2000001 in requests; read
	// back from the reply's field).
	uint32_t nopaque;
	uint8_t opaque[16];
	// Read back: the label records, the attachment codes, the flag.
	uint32_t nlabels, ncodes;
	uint32_t codes[RR_CODES];
	uint8_t has_tlvs;
};

// r as a type-2 request in TLV (tlv != 0) or IDR form; its length, 0
// when buf is too small.
uint32_t rr_encode(const struct rr_route *r, int tlv, uint8_t *buf, uint32_t len);

// A route message (either form) into r; 0, or a negative decoder result.
int rr_decode(const uint8_t *buf, uint32_t len, struct rr_route *r);

#ifdef __cplusplus
}
#endif
