#pragma once
// Expected bytes of the module-owned families' messages from an
// independent encoder (tests/host/modfam_msg_ref.py, Python's struct),
// generated at build time.

#include <cstdint>

struct ModfamRefCase {
	const char *name;
	const uint8_t *bytes;
	uint32_t len;
};

extern const ModfamRefCase modfam_ref_cases[];
extern const unsigned modfam_ref_ncases;
