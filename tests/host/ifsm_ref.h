#pragma once
// Expected interface alarm and statistics messages (types 20, 15, 16, 70)
// from an independent encoder (tests/host/ifsm_ref.py, Python's struct),
// generated at build time. Block k of a case holds ((k + 1) * 37 + j) &
// 0xff at byte j; mask names the blocks present in table order.

#include <cstddef>
#include <cstdint>

struct IfsmCase {
	const char *name;
	int type;
	const char *dev;
	int op;
	uint32_t seq;
	int scope;          // 0 regular, 1 private, 2 chassis-local
	uint32_t index, unit, ifl;
	uint32_t kind, mask, v1, v2, w1, w2;
	const uint8_t *bytes;
	size_t len;
};

extern const IfsmCase ifsm_cases[];
extern const unsigned ifsm_ncases;
