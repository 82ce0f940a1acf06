#pragma once
// IPv4 interface addresses: the marks of an address record, the checks of
// an address request, the family's sorted list and its lookups.

#include "net/if/if_var.h"
#include "net/route/rt_table.h"
#include "sys/types.h"

struct socket;
struct thread;

// Address marks (ifa_flags).
#define IFAF_PRIMARY 0x0001
#define IFAF_PREFERRED 0x0002
#define IFAF_NO_SELECT 0x0008
#define IFAF_DEFAULT_LOCAL 0x0020
#define IFAF_CURRENT_PREFERRED 0x0040
#define IFAF_CURRENT_PRIMARY 0x0080
#define IFAF_NO_REPORT 0x2000
#define IFAF_REQUEST_BITS 0x4d03       // what a request sets and changes

// Address classes of in_chkaddrs.
#define IN_IFCLASS_SUBNET 1
#define IN_IFCLASS_P2P 2
#define IN_IFCLASS_HOST 3

// An IPv4 socket address.
struct sockaddr_in {
	uint8_t sin_len;
	uint8_t sin_family;
	uint16_t sin_port;
	uint8_t sin_addr[4];
	uint8_t sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16);

// The address ioctls' request: an interface name and a socket address.
struct in_ifreq {
	char ifr_name[60];
	struct sockaddr_in ifr_addr;
};
static_assert(sizeof(struct in_ifreq) == 76);

#define SIOCGIFADDR_IN 0xc04c6921u
#define SIOCGIFDSTADDR_IN 0xc04c6922u
#define SIOCGIFBRDADDR_IN 0xc04c6923u
#define SIOCGIFNETMASK_IN 0xc04c6925u

__BEGIN_DECLS
extern struct sockaddr_in dum_sin_default_local;

int in_chkaddrs(int ifclass, ifa_t *same_subnet, uint16_t req_plen, uint16_t dst_len,
		const uint8_t *dst, uint16_t local_len, const uint8_t *local, uint16_t bcast_len,
		const uint8_t *bcast, uint8_t *bcast_out, uint8_t *other_out);
void in_socktrim(struct sockaddr_in *sin);
int in_ifa_cmp(const ifa_t *a, const ifa_t *b);
int in_ifa_local(const ifa_t *ifa, uint8_t out[4]);
int in_ifa_dest(const ifa_t *ifa, uint8_t out[4]);
ifa_t *in_ifaadd(iff_t *iff, ifa_t *ifa);
ifa_t *in_ifachangef(iff_t *iff, ifa_t *ifa);
ifa_t *in_ifadelete(iff_t *iff, ifa_t *ifa);
ifa_t *in_ifaget(iff_t *iff, const uint8_t *dst, uint16_t dst_len, const uint8_t *local,
		 uint16_t local_len);
ifa_t *in_ifagetnext(iff_t *iff, const uint8_t *dst, uint16_t dst_len, const uint8_t *local,
		     uint16_t local_len);
int in_unnum_donor_ifa_op(int op, iff_t *iff, ifa_t *ifa);
int in_control(struct socket *so, u_long cmd, caddr_t data, ifl_t *ifl, struct thread *td);

// The address record a next hop names.
static inline ifa_t *in_nh_ifa(const struct rnh *nh)
{
	return nh != nullptr ? (ifa_t *)nh->rnh_ll : nullptr;
}

// Source address and route-table selection.
extern int in_local_address_sel;
uint32_t in_primary(rtb_t *rtb, struct rnh *nh, uint32_t ifl_index, uint32_t ifl_index2,
		    int exact);
rtb_t *in_rtb_lookup(int af, void *pcb, uint32_t ifl_index, uint16_t table_id,
		     uint32_t ifl_index2);
int in_get_local_intf_address(const uint8_t *addr, uint8_t *out, rtb_t *rtb);
struct rtentry *in_src_rtlookup(int kind, const uint8_t *dst, uint32_t ifindex, rtb_t *rtb,
				int follow);
// What interface 0 means for a socket's multicast and broadcast sends.
struct inpcb;
iff_t *in_default_family(const struct inpcb *inp);
__END_DECLS
