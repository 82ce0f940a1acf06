// The route forwarding index's figures and settings (the index itself
// lives with the lookup structure, which the host programs link alone).

#include "net/route/route.h"
#include "sys/sysctl.h"

extern "C" {

SYSCTL_UINT(_net, OID_AUTO, rn_fwd_bytes, CTLFLAG_RD, &rn_fwd_bytes, 0,
	    "bytes held by the route tables' forwarding indexes");
SYSCTL_UINT(_net, OID_AUTO, rn_fwd_tables, CTLFLAG_RD, &rn_fwd_tables, 0,
	    "route tables answered by a forwarding index");
SYSCTL_UINT(_net, OID_AUTO, rn_fwd_fallbacks, CTLFLAG_RD, &rn_fwd_fallbacks, 0,
	    "forwarding indexes that could not grow and left their table to the tree");
SYSCTL_UINT(_net, OID_AUTO, rn_fwd_min_routes, CTLFLAG_RW, &rn_fwd_min_routes, 0,
	    "routes a table holds before it gets a forwarding index");
SYSCTL_UINT(_net, OID_AUTO, rn_fwd_route_bytes, CTLFLAG_RW, &rn_fwd_route_bytes, 0,
	    "bytes of index blocks a table may hold per route");
SYSCTL_UINT(_net, OID_AUTO, rn_fwd_wide_routes, CTLFLAG_RW, &rn_fwd_wide_routes, 0,
	    "routes from which a table's forwarding index has a 24-bit top level");

} // extern "C"
