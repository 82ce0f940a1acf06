#pragma once
// Low-memory images holding MP tables (written by mptable_gen.py).

#include <cstdint>

struct MpChunk {
	uint32_t pa;
	const unsigned char *bytes;
	uint32_t len;
};

struct MpImage {
	const char *name;
	const MpChunk *chunks;
	int nchunks;
};

extern const MpImage mp_images[];
