#pragma once
// IPv4 output, forwarding and fragmentation: what the transport
// protocols, the link procedures and the next-hop outputs call.

#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "net/if/if_var.h"
#include "netinet/in_cksum.h"
#include "sys/mbuf.h"

struct mbuf;

// ip_output flags.
#define IP_RAWOUTPUT 0x2             // the caller's header is kept whole
#define IP_ROUTETOIF 0x10            // directly attached destinations only
#define IP_NOROUTELOOKUP 0x100000    // only the route or family next hop given

// Packet tags output reads.
#define PACKET_TAG_LT_APPLIED 31     // local-traffic features already applied
#define PACKET_TAG_RAW_IFF 46        // send raw through the outgoing family
#define PACKET_TAG_DSCP 63           // a filter's DSCP choice

#define M_L3OUTPUT 0x400             // mbuf flag: layer-3 output requested

// The system-configuration record's part that IPv4 keeps.
struct in_sysconf {
	uint32_t sc_redirect_control;
};

typedef int (*ip_send_fn)(void *arg, struct mbuf *m);

// Header fields output and fragmentation share.
static inline int ip_hlen(const uint8_t *ip)
{
	return (ip[0] & 0xf) * 4;
}
static inline uint16_t ip_get16(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}
static inline void ip_put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}
// The header checksum of the header at off in the first mbuf.
static inline void ip_set_cksum(struct mbuf *m, int off = 0)
{
	uint8_t *ip = mtod(m, uint8_t *) + off;
	ip[10] = ip[11] = 0;
	u_short s = in_checksum(m, ip_hlen(ip), off, 0);
	__builtin_memcpy(ip + 10, &s, 2);
}
// Frees every packet of a list linked through m_nextpkt.
static inline void m_freem_list(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = next;
	}
}

__BEGIN_DECLS
extern uint32_t lt_feature_status;
extern uint32_t lt_dscp;
extern int fragoptlen;
extern int ip_defttl, ip_mcast_ttl, ip_deftos;
extern int ipforwarding;
extern int ipsendredirects;
// The platform's "route tables carry TLVs" property: packets carry their
// table's layer-3 domain.
int ip_rtb_tlv_on(void);
// Packet tag of a route table's layer-3 domain (4 bytes).
#define PACKET_TAG_L3DOMAIN 91
int ip_tag_set_rtb_l3domain(struct mbuf *m, uint32_t l3domain);
void rts_sysconf_ifstate_change(int what);

int ip_output(struct mbuf *m, rtb_t *rtb, rtentry_t *rt, int flags, void *pcb);
int ip_outoptions(rtentry_t **rtp, struct mbuf *m);
void set_local_traffic_ip4_dscp_bits(struct mbuf *m, uint8_t *ip, void *pcb);
int ip_output_features(iff_t *iff, struct mbuf *m, void *unused, uint8_t *result);
int ip_flush(struct mbuf *m, int adj, ip_send_fn send, void *arg);
void ip_check(int flags, uint8_t *ip);
void ip_l3output_required(struct mbuf *m, rnh_t *nh);

int ip_forward(rnh_t *nh, struct mbuf *m);
void ip_forward_redirect(rnh_t *nh, struct mbuf *m);
void in_sysconf_redirect_control_get(struct in_sysconf *rec);
void in_sysconf_redirect_control_set(const struct in_sysconf *rec);

int ip_fragment(struct mbuf *m, int flags, int mtu, uint8_t l2len, const uint8_t *l2,
		struct mbuf **out);
int ip_pullup_fragment(struct mbuf **list);
int ip_optcopy(const uint8_t *src, uint8_t *dst);
__END_DECLS
