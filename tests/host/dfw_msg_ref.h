#pragma once
// Expected filter reply headers, record summaries and the delete's header
// image from an independent encoder (tests/host/dfw_msg_ref.py, Python's
// struct), generated at build time. Kinds: 0 counters reply header (args:
// op, seq, kind, index, total data, packet number), 1 log reply header
// (op, seq, kind, selector, argument, index, count, data length; cursor
// bytes 1..8), 2 live summary (index, family), 3 summary after the delete
// (index, family, flavor), 4 delete image (index, family; the name is
// dfw_msg_ref_name).

#include <cstdint>

struct DfwMsgRefCase {
	const char *name;
	int kind;
	uint32_t args[8];
	const uint8_t *bytes;
	uint32_t len;
};

extern const char dfw_msg_ref_name[];
extern const DfwMsgRefCase dfw_msg_ref_cases[];
extern const unsigned dfw_msg_ref_ncases;
