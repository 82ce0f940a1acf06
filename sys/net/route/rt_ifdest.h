#pragma once
// Interface destinations: the routing socket reads a family's addresses by
// their destination route and marks a destination up or down.

#include "net/if/if_var.h"

#define IFDEST_OP_SET 2
#define IFDEST_OP_GET 4
#define IFDEST_OP_GETNEXT 5
#define IFA_F_DEST_DOWN 0x4 // ifa_flags: the address's destination is down

__BEGIN_DECLS
// Serves op 2 (set the state), 4 (get) and 5 (get next) for the family af
// of a unit named by its index or by device (index or name) and unit. A
// zero plen asks for the family's first address (op 5 only). A set hands
// back the destination it changed, for the caller to tell its listeners.
int rt_ifdest_request(int op, uint32_t ifl_index, uint16_t ifd_index, int name_len,
		      const char *name, uint32_t unit, int af, int down, uint16_t plen,
		      const uint8_t *prefix, ifa_t **out);
// The route an address stands for as a destination: its destination's, or
// for a host address its local one; NULL when it has neither.
struct rtentry *rt_ifdest_route(const ifa_t *ifa);
__END_DECLS
