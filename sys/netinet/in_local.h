#pragma once
// Local next hops of IPv4 addresses, the outputs of the receive,
// broadcast, reject and multicast-discard next hops, and the address
// requests of the loopback family and of a table's local family.

#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "netinet/in_var.h"
#include "net/lookup/patricia.h"

// One address record sharing a local next hop.
struct in_ifa_entry {
	ifa_t *ie_ifa;
	struct in_ifa_entry *ie_next;
};
static_assert(sizeof(void *) != 4 || sizeof(struct in_ifa_entry) == 8);

// A local next hop: the common part, then its sharing state.
struct in_local_nh {
	rnh_t ln_nh;
	uint32_t ln_use;                 // address records sharing it
	struct patnode ln_node;          // in the table's rtb_local_tree
	struct sockaddr_in ln_sin;       // the key is ln_sin.sin_addr
	struct in_ifa_entry *ln_list;    // newest first
};

// The arguments of an address request, in the order the procs take them.
struct in_ifa_args {
	uint16_t ia_dst_len;
	const uint8_t *ia_dst;
	uint16_t ia_local_len;
	const uint8_t *ia_local;
	uint16_t ia_bcast_len;
	const uint8_t *ia_bcast;
	uint16_t ia_other_len;
	const uint8_t *ia_other;
	uint16_t ia_resvd16;
	uint32_t ia_resvd32;
	uint16_t ia_plen;
	uint16_t ia_flags;
};

typedef int (*in_nh_output_fn)(rnh_t *, struct mbuf *, int);

__BEGIN_DECLS
extern const struct iff_procs in_loop_procs;
int in_nhlocal(const uint8_t *addr, iff_t *iff, rnh_t **out, ifa_t *ifa);
int in_nhlocal_generic(const uint8_t *addr, iff_t *iff, rnh_t **out, ifa_t *ifa,
		       uint32_t rt_ifindex, in_nh_output_fn output, uint8_t flag_byte,
		       uint32_t rt_flags);
int in_nhlocal_getnhidx(const uint8_t *addr, iff_t *iff, uint32_t *index, rtb_t *rtb);
void in_nhfree(rnh_t *nh, iff_t *iff);
int in_local_nhalloc(int must_be_zero, iff_t *iff, const uint8_t *addr, uint32_t index,
		     ifa_t *ifa, rnh_t **out);
int in_loop_ifarequest(iff_t *iff, int op, void *args, ifa_t **out);
int in_ifalrequest(iff_t *iff, int op, void *args, ifa_t **out);
// The replicated next-hop index of the request being applied, or 0; 22
// when a replicated request of another kind is being applied.
int in_replicated_nhidx(uint32_t *index);
__END_DECLS
