// Class-of-service requests of the routing daemons: rtcfg's "cos" lines
// read into fixed-layout messages, and the identity of a class-of-service
// message as rtmirror keeps it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message types.
enum {
	RC_COS_FABRIC = 32, RC_COS_CLASS = 34, RC_COS_POLICY = 35, RC_COS_RED = 36,
	RC_COS_REWRT = 37, RC_COS_POLICER = 38, RC_COS_SHAPER = 39, RC_COS_GLOBAL = 55,
	RC_COS_FRAGMAP = 71,
};
#define RC_COS_MAX_ENTRIES 400
#define RC_COS_MAX_PROFILES 8

// One "cos" line: the kind and its numbers. A unit (unit_dev, unit_num)
// is looked up by the caller, which fills iflidx.
struct rc_cos {
	int type;
	uint32_t id;             // table, profile or policy id
	uint16_t table_type, proto;
	uint32_t count;          // entries
	uint32_t bw, burst;      // policer, shaper
	uint8_t plp;             // global
	uint16_t profiles[RC_COS_MAX_PROFILES];
	int nprofiles;           // policy: drop profiles its entries name
	char unit_dev[64];
	uint32_t unit_num;
	int has_unit;
	uint32_t iflidx;
};

// Reads the words after "cos"; 0, or -1 when they are not a cos line.
int rc_cos_parse(char **w, int n, struct rc_cos *c);
// The request for op (1 add ... 5 get-next) in buf; its length, 0 when
// it does not fit.
uint32_t rc_cos_build(const struct rc_cos *c, int op, uint32_t seq, uint8_t *buf, uint32_t size);
// Whether a message of this type is a class-of-service one.
int rc_cos_type(int type);

// What a class-of-service message names, and what it needs mirrored
// before it: the unit (ifl index, 0 none), a table of the same type
// (id, or -1 none) and drop profiles.
struct rc_cos_id {
	uint8_t type, op, table_type, proto;
	uint32_t iflidx, id, extra;
	uint8_t binding;         // a unit's binding, not a table
};
struct rc_cos_needs {
	uint32_t iflidx;
	long table;              // -1: none
	uint16_t profiles[64];
	int nprofiles;
};
// 0, or -1 for a message too short for its type.
int rc_cos_identify(const uint8_t *m, int len, struct rc_cos_id *id, struct rc_cos_needs *nd);

#ifdef __cplusplus
}
#endif
