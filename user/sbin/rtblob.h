// Generic configuration blobs (routing-socket message 72) in a flat form
// for the routing daemons, coded by the generated message codecs.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RB_TYPE 72
#define RB_KEY_MAX 64
#define RB_DEPS_MAX 4
#define RB_DEP_DATA_MAX 16

struct rb_dep {
	uint8_t flags, type;
	uint16_t major, minor;
	uint8_t len;
	uint8_t data[RB_DEP_DATA_MAX];
};

struct rb_blob {
	uint8_t op, hflags;
	uint32_t seq;
	uint16_t major, minor, tag, store;
	uint32_t flags, id;
	uint32_t keylen;
	uint8_t key[RB_KEY_MAX];
	// Encoding reads datalen bytes at data; decoding copies up to datacap
	// bytes there and sets datalen to the message's length.
	uint8_t *data;
	uint32_t datalen, datacap;
	uint8_t ndeps;
	struct rb_dep deps[RB_DEPS_MAX];
	uint32_t npeers;
};

// The request in the TLV (tlv != 0) or IDR envelope; its length, or 0.
uint32_t rb_encode(const struct rb_blob *b, int tlv, uint8_t *buf, uint32_t len);
// One blob message of either form; 0, -5 for another type, or a negative
// decoder result.
int rb_decode(const uint8_t *buf, uint32_t len, struct rb_blob *b);

#ifdef __cplusplus
}
#endif
