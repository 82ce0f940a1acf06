#pragma once
// Mirror next hops (kinds 28, 29 and 30): objects routes and forwarding
// engines name by index that carry a delivery target; the kernel
// forwards nothing through them.

#include "net/nexthop/rnh.h"

#define RNH_LI 28
#define RNH_LIMD 29
#define RNH_LI2 30
#define RNH_LI_NO_IFF_AF 51
#define RNH_LI_ADDR_MAX 16

struct rnh_li {
	rnh_t rli_common;
	struct rnh_iff_link rli_link;
};

// Kind 29 also carries its mirror destination.
struct rnh_limd {
	struct rnh_li rlm_li;
	uint8_t rlm_byte_a;
	uint8_t rlm_af;
	uint16_t rlm_val1;
	uint16_t rlm_val2;
	uint8_t rlm_octets[8];
	uint8_t rlm_byte_c;
	uint8_t rlm_addr1[RNH_LI_ADDR_MAX];   // length-prefixed
	uint8_t rlm_addr2[RNH_LI_ADDR_MAX];
};

struct rnh_req;

__BEGIN_DECLS
int rnh_li_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
void rnh_li_nh_free(rnh_t *nh);
void rnh_li_iff_nhdelete(rnh_t *nh);
__END_DECLS
