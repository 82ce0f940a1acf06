#pragma once
// Pieces of next-hop reports that route and next-hop messages share: the
// member entries of list next hops, an address element, a label record
// and a next hop's request data, each carved from the message's chain.

#include "idl/idl_gen.h"
#include "sys/mbuf.h"

struct rnh;
struct sockaddr;

int rts_nhinfo_members(struct rnh_info *info, uint32_t *info_len, const struct rnh *rnh, int op,
		       struct mbuf **chain);
idl_seq<sockaddr_idl> rts_nhmsg_addr(const struct sockaddr *addr, struct mbuf **chain);
void rts_nhmsg_label(msg_tagp *out, const struct rnh *nh, struct mbuf **chain);
idl_bytes rts_nhmsg_opaque(const struct rnh *nh, struct mbuf **chain);
// The address of a next hop's address record (its interface address):
// its byte count (0 without one) and the bytes in out.
uint32_t rts_nh_ifaddr(const struct rnh *nh, uint8_t out[16]);
