#pragma once
// IPv4 over Ethernet: the procedure tables, the frame outputs, the
// next-hop watchers and the family configuration request.

#include "dev/qvthost/qvthost.h"
#include "net/link/if_ether.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"

#define IFFP_GETREPLICATION 3

// The family's own record (iff_ext).
struct in_ether_ext {
	uint32_t ie_mtu;
	uint32_t ie_donor_ifl;
	uint8_t ie_donor_addr[4];
	uint32_t ie_arp_age;             // timeout-queue interval, tenths (0: max_age)
	uint32_t ie_host_addrs;          // /32 addresses (host-address families)
	uint64_t ie_arp_flags;           // the flags ARP last saw
	struct rnh *ie_token_nh;         // the extended-token next hop
	uint32_t ie_vrrp;                // VRRP word: bit 31 master, bit 30 virtual MAC, group
};

// A family request: the Ethernet layer's part, then IPv4's.
struct in_ether_iff_req {
	struct ether_iff_req ir_base;
	uint32_t ir_mtu;                 // 0: the device's less its header
	const struct arp_info_list *ir_arp_info; // the family's information entries
};

typedef void (*in_nh_watcher_fn)(int op, rnh_t *nh);

__BEGIN_DECLS
extern const struct iff_link_procs in_ether_linkprocs;
extern const struct iff_link_procs in_ether_p2p_procs;
uint32_t in_ether_iff_mtu(const iff_t *iff);
int in_ether_getl2len(iff_t *iff);
int in_ether_arpoffset(iff_t *iff, struct mbuf *m);
const uint8_t *in_ether_getenaddr(iff_t *iff);
void in_ether_setlocal(rnh_t *nh, const uint8_t *mac);
int in_ether_setrewrite(iff_t *iff, rnh_t *nh, const uint8_t *mac, ifd_t *ifd,
			const void *l2hdr);
int in_ether_getrewrite(rnh_t *nh, int code, const uint8_t **out);
// The ARP entry's own answer (the replication image is the family's).
int arp_getrewrite(rnh_t *nh, int code, const uint8_t **out);
int in_ether_p2p_getrewrite(rnh_t *nh, int code, const uint8_t **out);
int in_ether_replication_image(rnh_t *nh, const uint8_t **out);
int in_ether_output(rnh_t *nh, struct mbuf *m, int flags);
int in_ether_arpoutput(iff_t *iff, struct mbuf *m, int hlen, const uint8_t *mac);
int in_ether_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in_ether_rawoutput(iff_t *iff, struct mbuf *m, int optlen, const void *opts);
int in_ether_driver_nh(int op, rnh_t *nh);
int in_ether_nh_watcher_register(in_nh_watcher_fn fn);
int in_ether_nh_watcher_unregister(in_nh_watcher_fn fn);
int in_ether_ifchange(iff_t *iff, int change, uint32_t ifl_change);
__END_DECLS
