#pragma once
// Expected IDR envelopes of interface device, unit, family and address delete messages from an
// independent encoder (tests/host/ifdel_ref.py, Python's struct),
// generated at build time.

#include <cstddef>
#include <cstdint>

struct IfaDelPrefix {
	uint16_t plen;
	uint8_t addr[20];
};

struct IfdDelCase {
	const char *name;
	const char *dev_name;
	uint16_t dev_index;
	const uint8_t *bytes;
	size_t len;
};

struct IflDelCase {
	const char *name;
	const char *dev_name;
	uint32_t unit;
	uint16_t dev_index;
	uint32_t ifl_index;
	const uint8_t *bytes;
	size_t len;
};

struct IffDelCase {
	const char *name;
	const char *dev_name;
	uint32_t unit;
	uint16_t dev_index;
	uint32_t ifl_index;
	uint8_t af;
	const uint8_t *bytes;
	size_t len;
};

struct IfaDelCase {
	const char *name;
	const char *dev_name;
	uint32_t unit;
	uint16_t dev_index;
	uint32_t ifl_index;
	uint8_t af;
	IfaDelPrefix prefixes[3]; // destination, local, broadcast
	const uint8_t *bytes;
	size_t len;
};

extern const IfaDelCase ifa_del_cases[];
extern const size_t ifa_del_ncases;
extern const IffDelCase iff_del_cases[];
extern const size_t iff_del_ncases;
extern const IflDelCase ifl_del_cases[];
extern const size_t ifl_del_ncases;
extern const IfdDelCase ifd_del_cases[];
extern const size_t ifd_del_ncases;
