#pragma once
// GUID partition tables: the header at the second sector and the entries
// it points to, little-endian on the medium.

#include "sys/types.h"
#include "sys/uuid.h"

#define GPT_HDR_SIG "EFI PART"
#define GPT_HDR_SIZE 92
#define GPT_ENT_SIZE 128
// Header fields by byte offset.
#define GPT_HDR_OFF_SIZE 12
#define GPT_HDR_OFF_CRC 16
#define GPT_HDR_OFF_TABLE 72
#define GPT_HDR_OFF_ENTRIES 80
#define GPT_HDR_OFF_ENTSZ 84
// Entry fields by byte offset.
#define GPT_ENT_OFF_TYPE 0
#define GPT_ENT_OFF_UUID 16
#define GPT_ENT_OFF_START 32
#define GPT_ENT_OFF_END 40
#define GPT_ENT_OFF_ATTR 48
#define GPT_ENT_OFF_NAME 56

// The first 128 bytes of an entry, decoded.
struct gpt_ent {
	struct uuid ent_type;
	struct uuid ent_uuid;
	uint64_t ent_lba_start;
	uint64_t ent_lba_end;
	uint64_t ent_attr;
	uint16_t ent_name[36];
};
static_assert(sizeof(struct gpt_ent) == 128);
static_assert(__builtin_offsetof(struct gpt_ent, ent_lba_start) == 32);
static_assert(__builtin_offsetof(struct gpt_ent, ent_name) == 56);

#define GPT_ENT_TYPE_UNUSED {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}}
// The system's own data partitions.
#define GPT_ENT_TYPE_FREEBSD                                                   \
	{0x516e7cb4, 0x6ecf, 0x11d6, 0x8f, 0xf8, {0x00, 0x02, 0x2d, 0x09, 0x71, 0x2b}}
