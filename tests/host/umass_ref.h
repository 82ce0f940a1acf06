/*
 * Declares the expected device rows, match results and command wrappers as arrays, each with a
 * length beside it because the array sizes are not visible to the tests that walk them.
 */
#pragma once
// The mass-storage tables as tests/host/umass_ref.py transcribes them.

#include <cstdint>

struct umass_ref_row {
	int vid, pid, rid;
	uint16_t proto, quirks;
};

struct umass_ref_probe {
	uint16_t vendor, product, release;
	uint8_t cls, subcls, iproto;
	int matches, priority;
	uint16_t proto, quirks;
};

struct umass_ref_cbw {
	const char *name;
	uint8_t bytes[31];
};

extern const struct umass_ref_row umass_ref_table[];
extern const int umass_ref_table_len;
extern const struct umass_ref_probe umass_ref_probes[];
extern const int umass_ref_probes_len;
extern const struct umass_ref_cbw umass_ref_cbws[];
extern const int umass_ref_cbws_len;
