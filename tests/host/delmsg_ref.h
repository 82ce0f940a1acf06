#pragma once
// Expected IDR envelopes of route, route-table, next-hop and group delete messages (and
// the composite next hop's plain record) from an
// independent encoder (tests/host/delmsg_ref.py, Python's struct),
// generated at build time.

#include <cstddef>
#include <cstdint>

struct DelRouteCase {
	const char *name;
	uint16_t table;
	uint8_t af, type, nh_type, lrid;
	uint32_t nh_index, word_a, flags;
	uint16_t plen;
	uint8_t prefix[8];
	uint32_t cookie, word;
	const uint8_t *bytes;
	size_t len;
};

struct DelTableCase {
	const char *name;
	uint16_t id;
	uint8_t af, byte9;
	uint16_t attr16;
	uint32_t attr32;
	uint16_t lrid;
	const char *table_name, *lr_name;
	const uint8_t *bytes;
	size_t len;
};

struct DelNhCase {
	const char *name;
	uint32_t type, byte1, af, byte3, nh_index, gen, w16, w20, subtype, flags, w32, w44, target,
	    ifl_index;
	const uint8_t *bytes;
	size_t len;
};

struct DelMgrCase {
	const char *name;
	uint8_t af;
	uint16_t table;
	uint32_t nh_index;
	uint16_t plen;
	uint8_t prefix[8];
	const uint8_t *bytes;
	size_t len;
};

struct DelCompCase {
	const char *name;
	uint32_t flags, w32, nh_index, af, w40, subtype, byte3;
	const uint8_t *bytes;
	size_t len;
};

extern const DelRouteCase del_route_cases[];
extern const size_t del_route_ncases;
extern const DelTableCase del_table_cases[];
extern const size_t del_table_ncases;
extern const DelNhCase del_nh_cases[];
extern const size_t del_nh_ncases;
extern const DelMgrCase del_mgr_cases[];
extern const size_t del_mgr_ncases;
extern const DelCompCase del_comp_cases[];
extern const size_t del_comp_ncases;
