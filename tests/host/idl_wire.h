#pragma once
// Expected images of the network-order and compact types, written by
// tools/idlgen/idlwire.py with Python's struct module: per type, a builder
// of one object with distinct values and its TLV and IDR bytes.

#include <cstdint>

struct idl_wire_case {
	const char *type;
	void (*fill)(void *obj);  // into a cleared record
	const uint8_t *tlv;
	uint32_t tlv_len;
	const uint8_t *idr;  // the compact form has none
	uint32_t idr_len;
};

extern const idl_wire_case idl_wire_cases[];
extern const uint32_t idl_wire_ncases;
