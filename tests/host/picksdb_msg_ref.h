#pragma once
// Expected decoded card and session messages from an independent encoder
// (tests/host/picksdb_msg_ref.py, Python's struct), generated at build
// time. args are read per kind as the script lays them out; a session
// case's elems are its request elements, six values each.

#include <cstddef>
#include <cstdint>

struct RefAtt {
	uint32_t code;
	const uint8_t *bytes;
	uint32_t len;
};

struct PicKsdbCase {
	const char *name;
	int is_ksdb;
	const uint64_t *args;
	uint32_t nargs;
	const uint64_t *elems;
	uint32_t nelems;
	const uint8_t *msg;
	uint32_t msg_len;
	const RefAtt *atts;
	uint32_t natts;
};

extern const PicKsdbCase picksdb_cases[];
extern const unsigned picksdb_ncases;
