#pragma once
// Expected bytes of the class-of-service messages from an independent
// encoder (tests/host/cos_msg_ref.py, Python's struct), generated at build
// time. args and pents are read per kind as the script lays them out.

#include <cstddef>
#include <cstdint>

enum CosMsgKind {
	CK_INFO, CK_FABRIC, CK_CLASS, CK_REWRT, CK_FRAGMAP, CK_RED, CK_POLICER, CK_SHAPER,
	CK_GLOBAL, CK_GLOBALDEL, CK_POLICY,
};

struct CosMsgCase {
	const char *name;
	int kind;
	int op;
	uint32_t seq;
	uint64_t args[24];
	const uint8_t *ents;      // entries in their memory (= wire) form
	uint32_t ents_len;
	const uint64_t *pents;    // policy entries, 20 values each
	uint32_t npents;
	const uint8_t *bytes;
	size_t len;
};

extern const CosMsgCase cos_msg_cases[];
extern const unsigned cos_msg_ncases;
