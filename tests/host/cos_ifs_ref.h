#pragma once
// Expected class-of-service replication deletes and record summaries from
// an independent encoder (tests/host/cos_ifs_ref.py, Python's struct),
// generated at build time; args are read per kind as the script lays them.

#include <cstddef>
#include <cstdint>

enum CosIfsKind {
	CI_FABRIC, CI_RED, CI_POLICY, CI_REWRT_TABLE, CI_CLASS_TABLE, CI_FRAGMAP_TABLE,
	CI_REWRT_IFLMAP, CI_CLASS_IFLMAP, CI_FRAGMAP_IFLMAP, CI_POLICER, CI_SHAPER, CI_GLOBAL,
};

struct CosIfsDevice {
	uint16_t ifd_index;
	uint8_t slot, pic;
};

struct CosIfsCase {
	const char *name;
	int kind;
	uint64_t args[16];
	const uint8_t *del;
	uint32_t del_len;     // 0: the kind has no delete of its own
	const uint8_t *live;
	uint32_t live_len;
	const uint8_t *gone;
	uint32_t gone_len;
};

extern const CosIfsDevice cos_ifs_device;
extern const CosIfsCase cos_ifs_cases[];
extern const unsigned cos_ifs_ncases;
