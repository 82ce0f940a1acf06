#pragma once
// Expected statistics replies (types 4 and 21) from an independent encoder
// (tests/host/rtsm_ref.py, Python's struct), generated at build time.
// Route cases carry the records given by REC in the encoder.

#include <cstddef>
#include <cstdint>

struct RtsmCase {
	const char *name;
	int kind;               // 0 route statistics, 1 next-hop statistics,
	                        // 2 interface mismatch (index: the unit)
	int op = 0, priv = 0;
	uint32_t seq = 0;
	int hflags = 0;         // next hop: 0 regular, 1 private, 4 chassis-local
	int af = 0, type = 0, key_a = 0, key_b = 0, plen = 0;
	const uint8_t *prefix = nullptr;
	uint32_t qual = 0;
	int sel = 0, value = 0;
	uint32_t nrecs = 0;
	int nhflags = 0, mode = 0;
	uint32_t index = 0;
	uint64_t c1 = 0, c2 = 0;
	const uint8_t *bytes = nullptr;
	size_t len = 0;
};

extern const RtsmCase rtsm_cases[];
extern const unsigned rtsm_ncases;
