#pragma once
// Device hints: "hint.<name>.<unit>.<resource>=<value>" strings that tell
// the device framework about devices it cannot discover. Unit -1 stands
// for every unit.

#include "sys/types.h"

#define HINTMODE_KENV 0    // the kernel environment only
#define HINTMODE_STATIC 1  // the compiled-in block only
#define HINTMODE_FALLBACK 2 // the environment if it holds hints, else the block

__BEGIN_DECLS
extern char static_hints[];
extern int hintmode;
extern int checkmethod;     // 1 until the source is chosen for good

int resource_int_value(const char *name, int unit, const char *resname,
		       int *result);
int resource_long_value(const char *name, int unit, const char *resname,
			long *result);
int resource_string_value(const char *name, int unit, const char *resname,
			  const char **result);
int resource_disabled(const char *name, int unit);
int resource_find_match(int *anchor, const char **name, int *unit,
			const char *resname, const char *value);
int resource_find_dev(int *anchor, const char *name, int *unit,
		      const char *resname, const char *value);
const char *resource_string_copy(const char *s, int len);
__END_DECLS
