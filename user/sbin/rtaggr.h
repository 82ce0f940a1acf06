// Flow aggregator and services-card requests of the routing daemons:
// rtcfg's "aggr" and "asp" lines, and rtmirror's check that an aggregator
// instance reaches a replication client only after what it depends on.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One "aggr" or "asp" line on the routing socket s (w[0] the op, w[1]
// "aggr" or "asp"). 0 when the kernel answered as asked, 1 when a
// request was refused, 2 for a line that cannot be read.
int rc_aggr_line(int s, char **w, int n, int lineno, int quiet);

// Whether rtmirror keeps messages of this type (the collector's set and
// fspec tables, the aggregator's objects).
int rc_aggr_type(int type);
// Mirrors one replicated message; at an instance, asks the kernel (over
// the query socket q) for what the instance depends on and counts an
// order fault for each object whose mirrored state is not the kernel's.
// Returns the faults found.
int rc_aggr_apply(int q, const uint8_t *m, int n, int verbose);
// Objects mirrored, for the closing line.
int rc_aggr_count(void);

#ifdef __cplusplus
}
#endif
