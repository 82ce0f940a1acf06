#pragma once
// UUIDs: the in-memory record and its text and little-endian forms.

#include "sys/types.h"

#define _UUID_NODE_LEN 6

struct uuid {
	uint32_t time_low;
	uint16_t time_mid;
	uint16_t time_hi_and_version;
	uint8_t clock_seq_hi_and_reserved;
	uint8_t clock_seq_low;
	uint8_t node[_UUID_NODE_LEN];
};
static_assert(sizeof(struct uuid) == 16);

// Bytes of the text form with its NUL.
#define UUID_TEXT_SIZE 37

__BEGIN_DECLS
int snprintf_uuid(char *buf, size_t sz, const struct uuid *uuid);
void le_uuid_dec(void const *buf, struct uuid *uuid);
__END_DECLS
