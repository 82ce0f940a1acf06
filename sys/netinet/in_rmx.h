#pragma once
// Route clones of control blocks and their metrics records.

#include "sys/types.h"
#include "sys/queue.h"
#include "net/route/route.h"

struct inpcb;
struct mtx;

#define RMX_KIND 11
#define RMX_MTU_ICMP 0x2             // rmx_flags: the MTU was lowered by ICMP

// A clone's metrics record; its head is the route's data record.
struct rmx_rec {
	struct rt_data rmx_rd;            // route, change callback, kind 11
	TAILQ_ENTRY(rmx_rec) rmx_link;    // live or expiry list
	TAILQ_HEAD(, inpcb) rmx_pcbs;     // the blocks holding the clone
	uint32_t rmx_users;
	uint32_t rmx_mtu;
	uint32_t rmx_initmtu;
	uint32_t rmx_lastuse;             // uptime seconds
	uint32_t rmx_expire;              // uptime seconds; 0 while in use
	uint8_t rmx_family;
	uint8_t rmx_flags;
	uint16_t rmx_pad0;
	// What TCP keeps for the next connection to the peer.
	uint32_t rmx_locks;               // RMX_LOCK_* below: values not to change
	uint32_t rmx_rtt;                 // microseconds
	uint32_t rmx_rttvar;              // microseconds
	uint32_t rmx_ssthresh;            // bytes
	uint32_t rmx_sendpipe;            // bytes
	uint32_t rmx_recvpipe;            // bytes
	uint32_t rmx_mss;                 // the peer's last offer
	uint8_t rmx_pad[104 - 84];
};
#define RMX_LOCK_MTU 0x1
#define RMX_LOCK_SSTHRESH 0x20
#define RMX_LOCK_RTT 0x40
#define RMX_LOCK_RTTVAR 0x80
static_assert(sizeof(void *) != 4 || sizeof(struct rmx_rec) == 104);
TAILQ_HEAD(rmx_head, rmx_rec);

__BEGIN_DECLS
extern struct mtx rmx_mtx;
extern struct rmx_head rmx_livelist, rmx_timolist;
void in_rmx_init(void);
struct rtentry *in_rtlookup(struct inpcb *inp, const uint32_t *dst, struct rtb *rtb,
			    struct iff *iff);
void in_rtfree(struct inpcb *inp, int delete_now);
void in_rttimo(void *arg);
void in_cleanup_rttimo_list(void);
int proto_clone_change(struct rtb *rtb, int event, struct rtentry *rt, rnh_t *nh);
void in_rmx_rtdelete(struct rtb *rtb, struct rtentry *rt);
__END_DECLS
