#pragma once
// IPv4's side of route tables: its table operations, permanent and table
// next hops, and the procs of a table's ".local." family.

#include "net/if/if_var.h"
#include "net/route/rt_table.h"

__BEGIN_DECLS
extern const struct iff_procs ipnull_procs;
extern const struct route_procs ip_route_procs;
void ip_rttable_init(void);
int ip_rttable_op(rtb_t *rtb, int op, uint8_t flags, uint8_t def_nh_type);
int ip_add_all_perm_nh(rtb_t *rtb, iff_t *iff);
int ip_getnh(rtb_t *rtb, uint8_t type, uint32_t index, uint16_t id, rnh_t **out);
void ip_nhfree(rnh_t *nh);
int ip_ifmulticast(rtb_t *rtb, iff_t *iff, int op);

// What a family's multicast filter is asked to pass: a prefix, as two
// 32-bit words (length, address in network order), the form the ARP
// filter reads.
struct in_mfilter_req {
	uint32_t mr_plen;
	uint8_t mr_prefix[4];
};
static_assert(sizeof(struct in_mfilter_req) == 8, "mfilter request is two words");
int in_nhrequest(void *rtb, iff_t *iff, int kind, uint32_t flags, uint32_t value,
		 struct sockaddr *gw, uint32_t index, uint32_t ifl_index, uint8_t info_kind,
		 void *list_ctx, void *tag, rnh_t **out);
int in_bmcast_output(rnh_t *nh, struct mbuf *m, int flags);
int in_recv_output(rnh_t *nh, struct mbuf *m, int flags);
int in_mdiscard_output(rnh_t *nh, struct mbuf *m, int flags);
int in_reject_output(rnh_t *nh, struct mbuf *m, int flags);
int ip_input(rnh_t *nh, struct mbuf *m, int flags);
__END_DECLS
