#pragma once
// Route services other subsystems call: ICMP redirects applied as host
// routes of type 3, and route statistics from the route's counters or a
// per-family platform hook.

#include "net/route/route.h"

struct sockaddr;

// redirect_stats words.
enum {
	RDS_RECEIVED,
	RDS_ADDED,
	RDS_REMOVED,
	RDS_CHANGED,
	RDS_UNUSED,
	RDS_NOROUTE,     // no usable route, interface or the wrong one
	RDS_NOTGATEWAY,  // the sender is not the current gateway
	RDS_NONEXTHOP,
	RDS_REDUNDANT,   // the covering route already goes there
	RDS_FAILED,
	RDS_NOTREDIRECT, // the destination's exact route is not a redirect route
	RDS_COUNT
};
#define RTT_REDIRECT 3

// What a statistics request fills in.
struct rt_stats_rec {
	uint64_t rs_bytes;
	uint64_t rs_packets;
	uint32_t rs_words[4]; // the platform hook's
	uint8_t rs_valid;
	uint8_t rs_kind;
	uint16_t rs_word;
};
#if defined(__i386__)
static_assert(offsetof(struct rt_stats_rec, rs_valid) == 32);
static_assert(sizeof(struct rt_stats_rec) == 36);
#endif

// Per-family statistics hooks, kept in rt_table_stats.
typedef int (*rt_table_stats_fn)(rtb_t *rtb, rtentry_t *rt, struct rt_stats_rec *st);

__BEGIN_DECLS
extern uint32_t redirect_stats[RDS_COUNT];

int rt_redirect(rtb_t *rtb, int plen, struct sockaddr *dst, uint32_t ifindex,
		struct sockaddr *gw, struct sockaddr *src);
void rt_table_register_stats(int af, rt_table_stats_fn fn);
int platform_stats_support(void);
int rt_getstats(rtb_t *rtb, int op, int kind, uint16_t plen, const uint8_t *prefix, uint8_t type,
		uint32_t ifindex, uint16_t data_kind, uint16_t data_word, rtentry_t **out,
		struct rt_stats_rec *st);
__END_DECLS
