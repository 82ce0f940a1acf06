#pragma once
// Next hops: the common part every kind begins with. The kinds, their
// life cycle and requests build on it.

#include "sys/malloc.h"
#include "sys/types.h"

struct rtentry;
struct iff;
struct mbuf;
struct sockaddr;
struct rts_ifstate;
struct assoc_event_t;

enum {
	RNH_DISCARD = 0,
	RNH_REJECT = 1,
	RNH_UNICAST = 2,
	RNH_UNILIST = 3,
	RNH_INDEXED = 4,
	RNH_INDIRECT = 5,
	RNH_HOLD = 6,
	RNH_RESOLVE = 7,
	RNH_LOCAL = 8,
	RNH_RECEIVE = 9,
	RNH_MULTIRT = 10,
	RNH_BCAST = 11,
	RNH_MCAST = 12,
	RNH_MGROUP = 13,
	RNH_MDISCARD = 14,
	RNH_TABLE = 15,
	RNH_PROHIBIT = 16,
	RNH_IFLIST = 19,
	RNH_SAMPLE = 20,
	RNH_FLOOD = 21,
	RNH_SERVICE = 22,
	RNH_MCHILD = 23,
	RNH_COMPOSITE = 24,
};

typedef struct rnh {
	struct rtentry *rnh_rt;
	int (*rnh_output)(struct rnh *nh, struct mbuf *m, int flags);
	void (*rnh_free_fn)(struct rnh *nh);
	struct rnh *(*rnh_minmtu)(struct rnh *nh, uint32_t *mtu);
	struct iff *rnh_iff;
	struct sockaddr *rnh_addr;
	void *rnh_ll;
	uint32_t rnh_refcnt;
	uint32_t rnh_index;
	uint32_t rnh_gen;
	uint8_t rnh_type;
	uint8_t rnh_rptd_type;
	uint8_t rnh_flags;
	uint8_t rnh_af;
	uint8_t rnh_fam_byte;
	uint8_t rnh_pfe;
	uint8_t rnh_req_kind;
	struct rts_ifstate *rnh_ifstate;
	uint32_t rnh_kind_words[3];
	uint16_t rnh_table_id;
	uint16_t rnh_adders_idx;
	uint32_t rnh_fam_flags;
	uint32_t rnh_kflags;
	uint32_t rnh_val1;
	uint32_t rnh_subnh_index;
	uint32_t rnh_val2;
	uint32_t rnh_dc_val;
	uint32_t rnh_ifl_index;
	uint32_t rnh_val3;
	uint32_t rnh_hw_id;
	uint32_t rnh_uflags;
	void *rnh_opaque;
	struct assoc_event_t *rnh_assoc;
	uint32_t rnh_fam_word;
} rnh_t;

// Kinds that must hear when their family goes carry this link first in
// their own fields, right after the common part.
struct rnh_iff_link {
	void (*ril_notify)(rnh_t *nh);
	rnh_t *ril_next;
	rnh_t **ril_prevp;
};
struct rnh_iff_nh {
	rnh_t common;
	struct rnh_iff_link link;
};

MALLOC_DECLARE(M_RNH_IFF_LIST);

__BEGIN_DECLS
int rnh_iff_add_nh(rnh_t *nh);
void rnh_iff_delete_nh(rnh_t *nh);
void rnh_iff_delete_notify(struct iff *iff);
struct rnh_iff_list *rnh_iff_find_list(uint32_t ifl_index, uint8_t af);
void rnh_iff_patroot_init(void);
__END_DECLS
