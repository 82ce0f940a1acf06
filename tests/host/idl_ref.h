#pragma once
// A slow reference codec: one interpreter for every message type, driven
// by the data table tools/idlgen/idltable.py writes from the same
// definitions the generated codecs come from. The tests hold the
// generated codecs against it; it shares no code with them.

#include <cstdint>
#include <vector>

#include "idl/idl_runtime.h"

enum idl_ref_kind : uint8_t {
	IDL_REF_SCALAR,
	IDL_REF_FLEX,
	IDL_REF_ARRAY,
	IDL_REF_BYTES,
	IDL_REF_NESTED,    // record, union or hand-written type, inline
	IDL_REF_RECARRAY,
	IDL_REF_SEQ,
	IDL_REF_SEQREF,
	IDL_REF_PACKED,
	IDL_REF_OPT,
	IDL_REF_BYTES16,  // byte list with a 16-bit count
	IDL_REF_EMPTY,    // zero-length trailing member: no record bytes
	IDL_REF_BITS,     // bit-field: n bits from bit shift of the unit at off
	IDL_REF_OPTSCALAR,  // optional scalar held by pointer, width bytes
};

enum idl_ref_form : uint8_t {
	IDL_REF_HOST,     // little-endian, 32-bit headers
	IDL_REF_NETWORK,  // big-endian, 32-bit headers
	IDL_REF_COMPACT,  // big-endian, 16-bit headers, no IDR form
};

enum idl_ref_tkind : uint8_t {
	IDL_REF_T_RECORD,
	IDL_REF_T_UNION,
	IDL_REF_T_ENVELOPE,  // a union whose header carries magic words
	IDL_REF_T_EXTERN,    // hand-written codecs: the reference calls them
};

struct idl_ref_field {
	uint32_t elem;
	idl_ref_kind kind;
	uint32_t width;     // scalar, array item or packed item width
	uint32_t n;         // fixed array length
	int32_t type;       // index of the nested or item type, or -1
	uint32_t off;       // memory offset in the record
	uint32_t bit_word;  // map offset of the word holding the field's bit
	uint32_t bit;
	uint32_t map_off;   // map offset of the nested map, map array or item-map pointer
	const char *name;
	uint32_t shift;     // bit-field: first bit within the little-endian unit
};

struct idl_ref_arm {
	uint32_t code;
	int32_t type;  // -1: no definition yet
	bool ref;
};

struct idl_ref_extern {
	uint32_t (*tlv_encode)(const void *obj, const void *map, uint8_t *buf, uint32_t buflen);
	int32_t (*tlv_decode)(void *obj, void *map, const uint8_t *buf, uint32_t len,
	    idl_alloc_fn alloc, void *arg);
	void (*tlv_release)(void *obj, void *map, idl_free_fn fr, void *arg);
	uint32_t (*idr_encode)(const void *obj, uint8_t *buf, uint32_t buflen);
	int32_t (*idr_decode)(void *obj, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc,
	    void *arg);
	void (*idr_release)(void *obj, idl_free_fn fr, void *arg);
	uint32_t image;  // smallest image an item takes
	bool allocates;
};

struct idl_ref_type {
	const char *name;
	idl_ref_tkind tkind;
	uint32_t size, map_size;
	const idl_ref_field *fields;
	uint32_t nfields;
	const idl_ref_arm *arms;
	uint32_t narms;
	uint32_t tag, idrtag;
	const idl_ref_extern *ext;
	idl_ref_form form;  // records only; unions are host-order
	bool ipc;           // a union with the IPC rules
};

extern const idl_ref_type idl_ref_types[];
extern const uint32_t idl_ref_ntypes;

const idl_ref_type *idl_ref_find(const char *name);

// The whole encoding (no short-buffer forms: the reference always builds
// the complete byte string).
std::vector<uint8_t> idl_ref_tlv_encode(const idl_ref_type *t, const void *obj, const void *map);
std::vector<uint8_t> idl_ref_idr_encode(const idl_ref_type *t, const void *obj);

int32_t idl_ref_tlv_decode(const idl_ref_type *t, void *obj, void *map, const uint8_t *buf,
    uint32_t len, idl_alloc_fn alloc, void *arg);
int32_t idl_ref_idr_decode(const idl_ref_type *t, void *obj, const uint8_t *buf, uint32_t len,
    idl_alloc_fn alloc, void *arg);
void idl_ref_tlv_release(const idl_ref_type *t, void *obj, void *map, idl_free_fn fr, void *arg);
void idl_ref_idr_release(const idl_ref_type *t, void *obj, idl_free_fn fr, void *arg);

// Do two presence maps of decoded objects say the same (bits, and the
// maps of nested, union and item values, followed through pointers)?
// obj is one of the decoded objects; its unions tell which arm each map
// belongs to.
bool idl_ref_map_equal(const idl_ref_type *t, const void *obj, const void *a, const void *b);

// Clears each presence bit of a decoded object's map with probability
// 1/3 (rnd gives the random words), through nested and item maps.
void idl_ref_map_thin(const idl_ref_type *t, const void *obj, void *map, uint32_t (*rnd)(void *),
    void *rarg);
