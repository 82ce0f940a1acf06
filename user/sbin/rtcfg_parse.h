// rtcfg's script lines: words to a request, without the socket, so the
// reader can be exercised on its own.
#pragma once

#include <stdint.h>

#include "rtcfg_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RC_OP_ADD 1
#define RC_OP_CHANGE 2
#define RC_OP_DELETE 3
#define RC_OP_GET 4

// One line read. A "unit DEV UNIT" option names a unit whose index the
// caller looks up (unit_dev, unit_num) before sending obj.
struct rc_line {
	int tlv;                 // -1: the run's own form
	int op;                  // RC_OP_*
	int kind;                // RC_* of the object, RC_BINDING or RC_PREFIXES
	struct rc_obj obj;       // object kinds
	char unit_dev[64];       // the unit option's device, "" when none
	uint32_t unit_num;
	uint16_t bind_table;     // binding: the table
	char prefix[60];         // prefix: the name asked for
	char table_name[64];     // a route's "table NAME", "" when by id
	char why[200];           // a refused line: the word and the reason
};

// What rc_parse_line found (a refusal says why in why).
enum { RC_LINE_OK = 0, RC_LINE_EMPTY, RC_LINE_BAD_OP, RC_LINE_BAD_ARGS };

// Splits s in place into at most max words (a "#" ends the line); the count.
int rc_split(char *s, char **w, int max);
// Reads the words of one line into l.
int rc_parse_line(char **w, int n, struct rc_line *l);

#ifdef __cplusplus
}
#endif
