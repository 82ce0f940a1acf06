// UUIDs: the text form and the little-endian decoding GPT tables use.

#include "sys/uuid.h"

#include "sys/endian.h"
#include "sys/systm.h"

extern "C" int snprintf_uuid(char *buf, size_t sz, const struct uuid *uuid)
{
	const uint8_t *n = uuid->node;
	return snprintf(buf, sz, "%08x-%04x-%04x-%04x-%04x%04x%04x", uuid->time_low,
	    uuid->time_mid, uuid->time_hi_and_version,
	    uuid->clock_seq_hi_and_reserved << 8 | uuid->clock_seq_low, n[0] << 8 | n[1],
	    n[2] << 8 | n[3], n[4] << 8 | n[5]);
}

extern "C" void le_uuid_dec(void const *buf, struct uuid *uuid)
{
	const uint8_t *p = (const uint8_t *)buf;
	uuid->time_low = le32dec(p);
	uuid->time_mid = le16dec(p + 4);
	uuid->time_hi_and_version = le16dec(p + 6);
	uuid->clock_seq_hi_and_reserved = p[8];
	uuid->clock_seq_low = p[9];
	for (int i = 0; i < _UUID_NODE_LEN; i++)
		uuid->node[i] = p[10 + i];
}
