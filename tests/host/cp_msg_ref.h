#pragma once
// Expected flow collector messages (types 58-61) from an independent
// encoder (tests/host/cp_msg_ref.py, Python's struct), generated at build
// time.

#include <cstddef>
#include <cstdint>

struct CpMsgCase {
	const char *name;
	int kind;               // 2 parameter set, 1 commit marker, 0 fspec table;
	                        // 10 + subtype: a replication delete
	int op;
	uint32_t seq;
	uint32_t idx;
	uint32_t words[7];      // pair words, 5, 6, 8, 9, 10
	const char *texts[8];   // pair texts 1-3 (two each), text 4, name 7
	const uint8_t *ents;    // an fspec table's stored bytes
	uint32_t ents_len;
	const uint8_t *bytes;
	size_t len;
};

extern const CpMsgCase cp_msg_cases[];
extern const unsigned cp_msg_ncases;

// Interface maps (types 59 and 61): names are mo_name and icp_name2, or
// cp_name, iif_name and fspec_name.
struct CpMapCase {
	const char *name;
	int type;
	int op;
	uint32_t seq;
	uint32_t word;
	const char *names[3];
	const uint8_t *ents;
	uint32_t ents_len;
	const uint8_t *bytes;
	size_t len;
};

extern const CpMapCase cp_map_cases[];
extern const unsigned cp_map_ncases;
