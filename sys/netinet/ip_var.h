#pragma once
// IPv4's shared state: the counters, the software queues, the route key a
// received packet is looked up by, and the receive path's entry points.

#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "sys/mutex.h"
#include "sys/time.h"
#include "sys/types.h"

struct mbuf;
struct iff;
struct rtentry;
struct sysctl_oid;

// The IPv4 counters, exported whole as net.inet.ip.stats.
struct ipstat {
	uint32_t ips_total;          // 0 packets received
	uint32_t ips_badsum;         // 1 bad header checksum
	uint32_t ips_tooshort;       // 2 shorter than the header or total length
	uint32_t ips_toosmall;       // 3 header could not be made contiguous
	uint32_t ips_badhlen;        // 4 header length below 20
	uint32_t ips_badlen;         // 5 total length below the header length
	uint32_t ips_fragments;      // 6
	uint32_t ips_fragdropped;    // 7
	uint32_t ips_fragtimeout;    // 8
	uint32_t ips_forward;        // 9
	uint32_t ips_w10;
	uint32_t ips_redirectsent;   // 11
	uint32_t ips_noproto;        // 12
	uint32_t ips_delivered;      // 13
	uint32_t ips_localout;       // 14
	uint32_t ips_odropped;       // 15
	uint32_t ips_reassembled;    // 16
	uint32_t ips_fragmented;     // 17
	uint32_t ips_w18;
	uint32_t ips_cantfrag;       // 19
	uint32_t ips_badoptions;     // 20
	uint32_t ips_noroute;        // 21 no interface family or no route
	uint32_t ips_badvers;        // 22
	uint32_t ips_rawout;         // 23
	uint32_t ips_w24[4];
	uint32_t ips_opt[8];         // 28-35 option processing
	uint32_t ips_optrate;        // 36
	uint32_t ips_reass;          // 37
	uint32_t ips_deadnh;         // 38
	uint32_t ips_w39;
	uint32_t ips_transport;      // 40
	uint32_t ips_pfe_transit;    // 41
	uint32_t ips_nhstat;         // 42
	uint32_t ips_w43;
	uint32_t ips_ttp[3];         // 44-46
	uint32_t ips_rawin;          // 47
};
static_assert(sizeof(struct ipstat) == 48 * 4);
static_assert(offsetof(struct ipstat, ips_noroute) == 21 * 4);
static_assert(offsetof(struct ipstat, ips_opt) == 28 * 4);
static_assert(offsetof(struct ipstat, ips_deadnh) == 38 * 4);
static_assert(offsetof(struct ipstat, ips_pfe_transit) == 41 * 4);
static_assert(offsetof(struct ipstat, ips_rawin) == 47 * 4);

// A software input queue of IPv4.
struct ip_swqueue {
	struct mbuf *head;
	struct mbuf *tail;
	int bytes;
	int byte_limit;
	uint32_t drops;
	int packets;
	int packet_limit;
	int rate;
	struct mtx mtx;
};

// A per-second allowance, refilled once a full second has passed since
// the last refill (or on first use).
struct ip_rate_bucket {
	struct timeval last;
	int primed;
	int left;
};

// What a received packet is looked up by (multi-byte fields in network
// order). A table's kind byte is the signed distance from rk_dst where
// its key starts.
struct ip_route_key {
	uint8_t rk_zero0;
	uint8_t rk_filter;           // low byte of a kind-7 first filter entry
	uint16_t rk_len;             // total length as in the header
	uint8_t rk_zero4;
	uint8_t rk_zero5;
	uint8_t rk_pad[2];           // not written
	uint32_t rk_ifl;             // receiving unit index, big-endian
	uint8_t rk_dst[4];
	uint8_t rk_src[4];
	uint8_t rk_proto;
	uint8_t rk_ports[4];         // first four bytes after the header
	uint8_t rk_tos;
	uint16_t rk_off;             // fragment offset and flags
	uint8_t rk_tcpflags;         // byte 13 after the header
	uint8_t rk_pad2[3];
} __attribute__((packed));
static_assert(sizeof(struct ip_route_key) == 32);
static_assert(offsetof(struct ip_route_key, rk_ifl) == 8);
static_assert(offsetof(struct ip_route_key, rk_dst) == 12);
static_assert(offsetof(struct ip_route_key, rk_src) == 16);
static_assert(offsetof(struct ip_route_key, rk_proto) == 20);
static_assert(offsetof(struct ip_route_key, rk_ports) == 21);
static_assert(offsetof(struct ip_route_key, rk_tos) == 25);
static_assert(offsetof(struct ip_route_key, rk_off) == 26);
static_assert(offsetof(struct ip_route_key, rk_tcpflags) == 28);

// Option bits found by the receive path's scan (shifted left by
// IP_OPTBITS_SHIFT into the first mbuf's flags).
#define IPOPTB_LSRR 0x01
#define IPOPTB_SSRR 0x02
#define IPOPTB_RR 0x04
#define IPOPTB_TS 0x08
#define IPOPTB_RA 0x10
#define IPOPTB_SEC 0x20
#define IPOPTB_SATID 0x40
#define IP_OPTBITS_SHIFT 11

// Packet tags the receive path reads.
#define PACKET_TAG_LOCAL_DELIVERY 33
#define PACKET_TAG_FROM_PFE 45

// Filter-list entry kinds IPv4 reads: input, the route key's byte,
// output.
#define IN_FILTER_INPUT 1
#define IN_FILTER_KEY 7
#define IN_FILTER_OUTPUT 129
#define IN_FILTER_DIALER 10
#define IN_FILTER_LIST_MAX 32

// Verdicts of a filter run.
#define DFW_ACCEPT 0
#define DFW_DISCARD 1
#define DFW_REJECTED 3     // answered and taken by the filter
#define DFW_INSTANCE 4     // go on in the routing instance it names
#define DFW_POLICED 7
#define DFW_DIR_INPUT 0
#define DFW_DIR_OUTPUT 1

// The routing instance a filter names (verdict 4).
struct dfw_instance {
	uint32_t di_kind;            // 1: di_name names an instance
	char di_name[128];
};

__BEGIN_DECLS
extern struct ipstat ipstat;
extern uint16_t ip_id;
extern int ip_do_randomid;
extern int ip_ttl_zero_reject;
extern int ipnoneighborlearn;
extern uint16_t ip_recv_all[256];
extern uint8_t ip_protox[256];
extern struct ip_swqueue option_Q, mismatch_Q, splfwd_Q, splnet_Q, icmp_Q;
extern int ip_option_rate, ip_mismatch_rate;
extern void *ip_opt_swi, *ip_fwd_swi, *ip_mismatch_swi;
// The platform-dependent hooks ip_init chooses by product type.
extern void *ip_platform_dependent;
// Output tags: made for a packet (packet, table, route, flags, PCB, 2),
// updated once its next hop is known, and put on the first fragment
// (fragment, link-header length, 2, NULL).
typedef struct m_tag *(*ip_output_tag_fn)(struct mbuf *m, void *rtb, void *rt, int flags,
					  void *pcb, int dir);
typedef void (*ip_nh_tag_fn)(void *nh, struct m_tag *tag);
typedef void (*ip_fragment_tag_fn)(struct mbuf *m, int l2len, int dir, void *arg);
extern ip_output_tag_fn ip_output_platform_dependent_pfe_tag_handler;
extern ip_nh_tag_fn ip_output_platform_dependent_route_update_pfe_tag_handler;
extern ip_fragment_tag_fn ip_fragment_platform_dependent_pfe_tag_handler;
extern void *ip_cmsg_platform_dependent_pfe_tag_handler;

// A unit's live counter block: 64-bit bytes in and out, packets in and
// out, from its start.
enum { IFS_IBYTES, IFS_OBYTES, IFS_IPACKETS, IFS_OPACKETS };
static inline void ifs_add(void *block, int word, uint64_t v)
{
	uint64_t n;
	__builtin_memcpy(&n, (uint8_t *)block + 8 * word, 8);
	n += v;
	__builtin_memcpy((uint8_t *)block + 8 * word, &n, 8);
}

// Identifiers.
uint16_t ip_randomid(void);
void ip_initid(void);

// Receive path.
int ip_recv_input(struct mbuf *m);
int ip_input(rnh_t *nh, struct mbuf *m, int flags);
void swi_ipopt(void *arg);
void swi_ipfwd(void *arg);
void ip_recv_input_work(struct mbuf *m, int lookup_only, struct ip_route_key *key_out,
			rnh_t **nh_out, uint32_t *optbits_out);
int ip_check_packet(rtb_t *rtb, struct iff *iff, struct mbuf **mp, struct ip_route_key *key,
		    int *hlen_out);
uint32_t ip_scan_options(const uint8_t *ip, int hlen);
void ip_fill_route_key(struct ip_route_key *key, const uint8_t *ip, int hlen, int avail,
		       struct iff *iff);
void ipintr(struct mbuf *m);
int ip_local_input(struct mbuf *m, rnh_t *nh);
void swi_ipmismatch(void *arg);
int ip_swqueue_enqueue(struct ip_swqueue *q, struct mbuf *m);
struct mbuf *ip_swqueue_dequeue(struct ip_swqueue *q);
void ip_rate_refill(struct ip_rate_bucket *b, int rate);
void ip_swqueue_setup(void);
void ip_choose_platform_hooks(uint32_t product_type);
void ip_fini(void *arg, int howto);
void ip_rttable_init(void);

// Filters: the value of the first entry of kind want in a family's
// filter list, passing over entries of the kinds in skip (any other kind
// ends the search); 0 when there is none. The entry's position goes to
// *at when asked (the list length when the search ran off its end).
uint32_t in_filter_find(const struct iff *iff, uint8_t want, const uint8_t *skip, int nskip,
			int *at);
// The list's entry count, 0 when it has none or a count out of range.
int in_filter_count(const struct iff *iff);
// The value of the entry at a position, and its kind (0 past the end).
uint32_t in_filter_at(const struct iff *iff, int at, uint8_t *kind);
// Runs a filter over a packet for a direction; 0 when it may go on (the
// table may change to a routing instance's when tbl is given), else the
// packet is gone and the verdict is returned.
int in_filter_run(uint32_t filter, struct mbuf *m, struct iff *iff, rtb_t **tbl, int dir);

// Route lookup.
struct iff *ip_ifl_family(uint32_t ifl_index);
// The family a packet delivered to this host was received on.
struct iff *ip_delivered_family(const struct mbuf *m);
struct rtentry *ip_rtkey_match(rtb_t *rtb, int kind, const uint8_t *key, unsigned keybits,
			       uint32_t ifindex);
// The most specific covering route a predicate accepts, every route of
// each prefix tried.
struct rtentry *ip_rtmatch_if(rtb_t *rtb, const uint8_t *dst,
			      int (*pred)(const struct rtentry *, void *), void *arg);
struct rtentry *ip_rtmatch(int kind, const uint8_t *dst, uint32_t ifindex, rtb_t *rtb);
struct rtentry *ip_rtlookup(int kind, const uint8_t *ip, uint32_t ifindex, int have_ports,
			    rtb_t *rtb);
// Its key's bits: destination, source, protocol, the transport's first
// four bytes.
#define IP_RTLOOKUP_KEY_BITS 104
struct rtentry *ip_rtfind(const uint8_t *addr, uint8_t types, uint32_t ifindex, uint16_t q1,
			  uint16_t q2, rtb_t *rtb);
int ip_prefix_extract(int avail, const uint8_t *ip, int bits, uint8_t *out);
int ip_prefix(rtb_t *rtb, struct mbuf *m, int bits, uint8_t *out);
int ip_snoop_prefix(rtb_t *rtb, struct mbuf *m, void *unused, uint8_t *out);
__END_DECLS
