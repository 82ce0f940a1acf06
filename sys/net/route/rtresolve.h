#pragma once
// Resolve routes and hold routes. A resolve route covers a subnet whose
// hosts its owner resolves one by one; until the owner installs a host's
// real route, packets to the host wait on a hold next hop behind a clone
// route that expires.

#include "net/route/route.h"

struct mbuf;

// The owner's resolver: (user data, resolve next hop, receiving unit,
// prefix length, destination, out route) -> errno. A client's delete of
// the resolve route calls it once with everything zero.
typedef int (*rtr_resolve_fn)(void *arg, rnh_t *rnh, uint32_t rcvif, uint16_t plen,
			      const uint8_t *dst, rtentry_t **out);

// What the creator of a resolve route asks for. The first three fields
// are the routing socket's 4-byte resolve parameter.
struct rtr_param {
	uint16_t rp_plen;       // prefix length of the host routes
	uint8_t rp_qlimit;      // packets kept per host, 0 none
	uint8_t rp_timeout;     // seconds a host waits; 0 means 10
};
static_assert(sizeof(struct rtr_param) == 4);
struct rtr_config {
	struct rtr_param rc_param;
	rtr_resolve_fn rc_resolve;
	void *rc_arg;
};

// Resolve next hop (kind 7).
struct rtr_rnh {
	rnh_t rr_common;
	uint16_t rr_plen;
	uint8_t rr_qlimit;
	uint8_t rr_timeout;
	rtr_resolve_fn rr_resolve;
	void *rr_arg;
	rtb_t *rr_rtb;
};

struct rtr_tlink {
	struct rtr_tlink *tl_next;
	struct rtr_tlink *tl_prev;
};

// Hold next hop (kind 6) of one host's clone route.
struct rtr_hold {
	rnh_t rh_common;
	struct mbuf *rh_head;
	struct mbuf *rh_tail;
	struct rtr_rnh *rh_rnh;     // compared only: it may go first
	rtb_t *rh_rtb;
	uint8_t rh_qlimit;
	uint8_t rh_qlen;
	uint32_t rh_expire;         // uptime seconds
	struct rtr_tlink rh_link;   // in rtr_timeout_list, by expiry
	uint32_t *rh_mcast;         // three receiving units, or NULL
	uint32_t rh_rnh_index;      // the resolve next hop's index, kept
};

#define RTR_STATS_WORDS 11
// Words 2 to 4 are the routing socket's resolve requests: refused for the
// hold next-hop mark, failed otherwise, sent.
#define RTR_ST_RESOLVE_MARKED 2
#define RTR_ST_RESOLVE_FAILED 3
#define RTR_ST_RESOLVE_SENT 4
#define RTR_ST_PLEN 5
#define RTR_ST_NOROUTE 6
#define RTR_ST_NOHOLD 7
#define RTR_ST_NOCLONE 8
#define RTR_ST_CHANGED 9
#define RTR_ST_EXPIRED 10
#define RTR_DEF_TIMEOUT 10
#define RTR_NHREQ_MAKE 2
#define RTR_KEYMAX 32

__BEGIN_DECLS
extern struct rt_data rtr_data;
extern struct rtr_tlink rtr_timeout_list;
extern uint32_t rtr_timeout_time;
extern uint32_t rtr_hold_discard;
extern uint32_t rtr_resolve_cnt;
extern uint32_t rtr_stats[RTR_STATS_WORDS];

rtentry_t *rtr_add(rtb_t *rtb, uint16_t plen, const uint8_t *key, uint8_t type,
		   uint32_t ifl_index, uint8_t flags, void *ll, const struct rtr_config *cfg,
		   rtr_resolve_fn fn, void *arg);
rnh_t *rtr_nhalloc(rtb_t *rtb, struct iff *iff, void *ll, uint32_t index, uint8_t flags,
		   const struct rtr_config *cfg, rtr_resolve_fn fn, void *arg);
int rtr_nhrequest(rtb_t *rtb, uint16_t plen, int op, uint32_t index,
		  const struct rtr_config *cfg, rnh_t **out);
int rtr_output(rnh_t *nh, struct mbuf *m, int flags);
rtentry_t *rtr_resolve(rnh_t *nh, uint16_t plen, uint32_t rcvif, const uint8_t *dst);
int rtr_hold_output(rnh_t *nh, struct mbuf *m, int flags);
int rtr_clone_change(rtb_t *rtb, int kind, rtentry_t *clone, rnh_t *nh);
void rtr_delete(rtb_t *rtb, rtentry_t *rt);
void rtr_delete_before_timeout(rtentry_t *clone);
void rtr_timeout(struct rtr_hold *hold, uint32_t seconds);
void rtr_do_timeout(void *arg);
int rtr_user_delete(rtb_t *rtb, rtentry_t *rt);
void rtr_detach_nh_ident(rtentry_t *rt);
int rtr_is_hold(const rnh_t *nh);
__END_DECLS
