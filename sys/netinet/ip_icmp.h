#pragma once
// ICMP for IPv4: the counters, the settings, the entry points the rest of
// the stack calls (errors, the rate limit, the MTU plateaus, the clock of
// the timestamp option) and what the transport protocols' control input
// receives.

#include "net/route/rt_table.h"
#include "sys/types.h"

struct mbuf;
struct rtentry;

// The ICMP counters, exported whole as net.inet.icmp.stats.
struct icmpstat {
	uint32_t icps_error;          // 0 errors generated
	uint32_t icps_w1;             // 1 not written
	uint32_t icps_oldicmp;        // 2 no error about an error
	uint32_t icps_outhist[41];    // 3-43 sent, by type
	uint32_t icps_badcode;        // 44
	uint32_t icps_tooshort;       // 45
	uint32_t icps_checksum;       // 46
	uint32_t icps_badlen;         // 47
	uint32_t icps_reflect;        // 48
	uint32_t icps_inhist[41];     // 49-89 received, by type
	uint32_t icps_bmcastecho;     // 90
	uint32_t icps_bmcasttstamp;   // 91
	uint32_t icps_nolocalif;      // 92
	uint32_t icps_noroute;        // 93
	uint32_t icps_badaddr;        // 94
	uint32_t icps_overrate;       // 95
	uint32_t icps_hookdrop;       // 96
};
static_assert(sizeof(struct icmpstat) == 97 * 4);
static_assert(offsetof(struct icmpstat, icps_outhist) == 3 * 4);
static_assert(offsetof(struct icmpstat, icps_badcode) == 44 * 4);
static_assert(offsetof(struct icmpstat, icps_reflect) == 48 * 4);
static_assert(offsetof(struct icmpstat, icps_inhist) == 49 * 4);
static_assert(offsetof(struct icmpstat, icps_bmcastecho) == 90 * 4);
static_assert(offsetof(struct icmpstat, icps_overrate) == 95 * 4);
static_assert(offsetof(struct icmpstat, icps_hookdrop) == 96 * 4);

#define ICMP_MAXTYPE 40

// Flags of icmp_error.
#define ICMP_ERR_LOCAL_ONLY 0x1   // only about a packet this system sent
#define ICMP_ERR_KEEP 0x2         // the caller keeps the offending packet

// Control codes handed to the protocols' control input.
#define PRC_QUENCH 4
#define PRC_MSGSIZE 5
#define PRC_UNREACH_NET 8
#define PRC_UNREACH_HOST 9
#define PRC_UNREACH_PORT 11
#define PRC_TIMXCEED_INTRANS 18
#define PRC_PARAMPROB 20
#define PRC_UNREACH_ADMIN_PROHIB 21

// What the control input gets besides the code and quoted destination.
struct icmp_ctlarg {
	const uint8_t *ic_ip;     // the quoted IP header (and what follows it)
	rtb_t *ic_rtb;            // the table the message arrived in
	uint32_t ic_mtu;          // next-hop MTU of the ICMP header, host order
};

__BEGIN_DECLS
extern struct icmpstat icmpstat;
extern int icmpmaskrepl, drop_redirect, log_redirect, icmpbmcastecho;
extern int icmpbucketsize, icmptokenrate;
extern uint32_t icmp_tokens;
// The errno each control code gives the sockets it concerns (0: none);
// indexed by code, shared by every protocol's control input.
extern const uint8_t inetctlerrmap[22];

void icmp_input(struct mbuf *m, int off);
void icmp_error(struct mbuf *m, int type, int code, uint32_t value, int flags, const void *ext,
		int extlen);
int icmp_reflect(struct mbuf *m, struct rtentry *rt);
int icmp_overrate(void);
// Forgets the bucket's history: the next message finds it full.
void icmp_bucket_reset(void);
int ip_next_mtu(int mtu, int dir);
uint32_t iptime(void);
__END_DECLS
