#pragma once
// Firewall filter images from an independent encoder (tests/dfw_enc.py and
// tests/host/dfw_ref.py, Python's struct), generated at build time: the
// validator rows and random rule sets with the rules they were made from.

#include <cstdint>

struct DfwCheckCase {
	const char *name;
	const uint8_t *img;
	uint32_t len;
	int ok;
	int stat;      // dfw_stats index the refusal counts; -1 none; -2 refused uncounted
};

struct DfwRefEntry {
	uint8_t action, arg;
	uint32_t flags, counter;
	int next_term;  // term index, -1 none
	int present;
};

struct DfwRefCond {
	uint8_t op, off, mode, inv;
	uint32_t value, mask;
};

struct DfwRefTerm {
	uint8_t ncond;
	DfwRefCond cond[4];
	DfwRefEntry e;
};

struct DfwRefPrefix {
	uint32_t prefix;
	uint8_t len;
	DfwRefEntry e;  // not present: the leaf goes on after the tree
};

struct DfwRefProg {
	const char *name;
	const uint8_t *img;
	uint32_t len;
	const uint8_t *swapped;
	uint32_t swapped_len;
	uint8_t nterms;
	const DfwRefTerm *terms;
	uint8_t has_jtree, jt_off, nprefix;
	const DfwRefPrefix *prefixes;
	DfwRefEntry def;  // not present: the drop terminal
	uint32_t ncounters;
	uint32_t pool[6];
};

extern const DfwCheckCase dfw_check_cases[];
extern const unsigned dfw_check_ncases;
extern const DfwRefProg dfw_ref_progs[];
extern const unsigned dfw_ref_nprogs;
