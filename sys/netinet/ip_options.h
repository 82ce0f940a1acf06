#pragma once
// Header options: processing of received option packets, and the option
// lists that sockets and control messages give.

#include "net/nexthop/rnh.h"
#include "sys/mbuf.h"
#include "sys/types.h"

// An option list as stored in an mbuf: its length, where the source
// route's last address lies (0: none), then the option bytes.
struct ip_optlist {
	uint16_t ol_len;
	uint16_t ol_srcroute;
	uint8_t ol_opts[MLEN - 4];
};
static_assert(__builtin_offsetof(struct ip_optlist, ol_opts) == 4);
#define IP_OPTLIST_MAX (MLEN - 4)

// A protocol's router-alert handler: nonzero asks for local delivery; it
// may take the packet (leaving *mp NULL).
typedef int (*ip_ra_handler)(struct mbuf **mp, int hlen);

__BEGIN_DECLS
extern int ip_doopts, ip_rr, ip_ts, ip_dosourceroute, ip_acceptsourceroute;
extern ip_ra_handler ip_recv_ra_pkt[256];

void ip_dooptions(rnh_t *nh, struct mbuf *m, int flags);
int ip_checkopts(const struct ip_optlist *opts);
int ip_checkoptions(const struct ip_optlist *opts, const uint8_t *bytes);
struct mbuf *ip_saveoptions(const struct ip_optlist *opts, const uint8_t *bytes, struct mbuf *m,
			    int wait, int invert);
void ip_invertoptions(struct ip_optlist *opts, uint8_t *bytes);
__END_DECLS
