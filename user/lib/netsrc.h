// Where the network tools read the kernel's state: the "net.routetable"
// dumps (devices, units, families, addresses, tables, next hops, routes as
// routing-socket messages) and the unit statistics request.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rtcfg_codec.h"

// Calls fn for each message of the dump named by comp (the components
// after net.routetable: family, operation, mask, arguments), decoded; 0,
// or an errno.
typedef void (*ns_each)(void *arg, const struct rc_obj *o);
int ns_dump(const int *comp, int n, ns_each fn, void *arg);

// The units the kernel has, by logical-interface index (the tools keep
// up to NS_MAX_UNITS of them, and as many IPv4 addresses).
#define NS_MAX_UNITS 4096
struct ns_unit {
	uint32_t ifl_index;
	char name[72];       // "dev.unit"
};
// Up to max units into u; their count, or -errno.
int ns_units(struct ns_unit *u, int max);
// The name of unit index in u (n of them), or NULL.
const char *ns_unit_name(const struct ns_unit *u, int n, uint32_t index);

// The unit whose IPv4 subnet (no longer than plen) holds a, the longest
// such, by name; NULL for none. The neighbour and next-hop dumps do not
// name the unit, so netstat -r and arp find it this way.
const char *ns_unit_for(const uint8_t a[4], int plen);

// A unit's kernel counters (type-16 statistics request): bytes and packets
// in and out. 0, or an errno (ENOENT: the unit keeps none).
struct ns_counters {
	uint64_t ibytes, obytes, ipackets, opackets;
};
int ns_unit_counters(uint32_t ifl_index, struct ns_counters *c);

// A sysctl value read whole into a buffer of the tool's (malloc'ed; the
// caller frees it); its length in *len, or NULL with errno set.
void *ns_sysctl(const char *name, size_t *len);
