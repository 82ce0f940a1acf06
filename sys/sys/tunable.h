// The table of boot-time settings and its checked fetches (subr_tunable).
#pragma once

#include "sys/types.h"

enum { TUN_INT, TUN_LONG, TUN_ULONG, TUN_QUAD, TUN_STR };
// Out of range: keep the caller's default, or take the nearest bound.
enum { TUN_KEEP, TUN_CLAMP };

struct tunable_row {
	const char *name;
	int type;
	quad_t dflt;
	quad_t lo, hi;
	int oor;
	// Text rows that name something: null when the value does, else what
	// it should name (the value is then refused).
	const char *(*names)(const char *value);
};

__BEGIN_DECLS
extern const struct tunable_row tunable_table[];
extern const int tunable_table_count;
const struct tunable_row *tunable_lookup(const char *name);
__END_DECLS
