#pragma once
// Interface lists: sorted sets of logical-interface indexes, shared by
// content within a list table and named by a 16-bit list index.

#include "net/lookup/ift.h"
#include "net/lookup/patricia.h"
#include "net/nexthop/rnh.h"

struct mbuf;

struct ifle {
	struct patnode_ext ifle_node;    // in its table's tree
	const uint8_t *ifle_key;         // the count and the members, big-endian
	uint32_t *ifle_eligible;         // count, then the members that can forward
	uint32_t ifle_refcnt;
	uint16_t ifle_index;
	uint16_t ifle_count;
	uint16_t ifle_tbl_id;
	uint32_t ifle_ifl_index[1];      // ifle_count of them, ascending
};

#define IFLT_TABLES 6                // shared list tables 0-5
#define IFLT_PRIVATE 6               // a list kept by its caller alone
#define IFLT_RPF 1

// What iflt_find writes: the entry, and a word its routing-socket caller
// fills.
struct iflt_find_rec {
	struct ifle *ir_entry;
	uint32_t ir_flag;
};

MALLOC_DECLARE(M_IFLIST);

__BEGIN_DECLS
extern int iflist_qsort_dup;

// One use more or less of a unit index by a record outside the unit table.
void ifl_index_use_up(uint32_t idx);
void ifl_index_use_down(uint32_t idx);

int iflt_find(struct mbuf *m, const uint32_t *array, uint32_t len, uint32_t off,
	      uint32_t tbl_id, struct iflt_find_rec *out, uint16_t req_index);
int iflt_free(struct ifle *e, uint32_t tbl_id);
void iflt_free_private(struct ifle *e);
int iflt_rpf_ifindex_get(uint32_t ifl_index, uint16_t *list_index, uint32_t *nh_index);
int iflist_ifindex_lookup(uint32_t ifl_index, struct patricia_root *root, struct ifle **out);
void iflist_table_index_free(ift *t, uint16_t index, uint32_t tbl_id);
int iflist_cmp(const void *a, const void *b);
ift *iflt_index_table(uint32_t tbl_id);
struct ifle *iflt_lookup_index(uint32_t tbl_id, uint16_t index);
int ifle_eligible_count(const struct ifle *e);
void iflt_tables_fini(void);

// Interface-list next hops.
struct rnh_iflt {
	rnh_t ri_common;
	struct ifle *rnh_iflist;
};
struct rnh_req;
int rnh_iflt_request(struct rnh_req *req, rnh_t *nh, rnh_t **out);
int iflt_nhrequest(uint32_t nh_index, uint8_t op, struct ifle *list, rnh_t **out,
		   uint8_t lrid);
rnh_t *iflt_getnh(uint16_t list_index, uint16_t tbl_id);
void iflt_nhfree(rnh_t *nh);
void iflt_nh_tables_fini(void);
__END_DECLS
