#pragma once
// Expected flow aggregator (types 73-78) and services-card (types 53, 54)
// messages from an independent encoder (tests/host/aggr_msg_ref.py,
// Python's struct), generated at build time.

#include <cstddef>
#include <cstdint>

// kind: the message type of a writer; 100 + subtype an aggregator delete;
// 153 a services-card delete. Words by kind:
//   73 present, id, word, buckets; 74 index, short1, short2, byte1, byte2,
//   list count, list values; 75 id; 76 present, count; 77 pic, word1,
//   word2; 53 data length, attr, key1, key2, tag; 100+ key; 153 attr,
//   key1, key2, data length.
// data: buckets, extra+params, entries, the statistics block or notice.
struct AggrMsgCase {
	const char *name;
	int kind;
	int op;
	uint32_t seq;
	uint32_t w[8];
	const char *names[3];
	const uint8_t *data;
	uint32_t data_len;
	const uint8_t *bytes;
	size_t len;
};

extern const AggrMsgCase aggr_msg_cases[];
extern const unsigned aggr_msg_ncases;
