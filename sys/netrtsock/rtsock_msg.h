#pragma once
// Decoded reply messages of the routing socket: a chain of buffers used as
// an arena, and the list of information records a reply carries.

#include "sys/types.h"

struct mbuf;

#define RTSM_INFO_PER_BLOCK 32
#define RTSM_PKTHDR 0x2          // rtsm_mbuf_alloc: the buffer gets a packet header

struct rtsm_info_blk {
	struct rtsm_info_blk *ib_next;
	uint32_t ib_count;
	void *ib_recs[RTSM_INFO_PER_BLOCK];
};

// The information records of one reply; the blocks live in its chain.
struct rtsm_info {
	struct rtsm_info_blk *ri_first;
	struct rtsm_info_blk *ri_last;
	uint32_t ri_count;
};

// A reply being built: its chain and its records.
struct rtsm_msg {
	struct mbuf *rm_chain;
	struct rtsm_info rm_info;
};

__BEGIN_DECLS
void *rtsm_mbuf_alloc(struct mbuf **chain, uint32_t size, int flags, int nowait);
int rtsm_info_add(struct rtsm_info *info, void *record, struct mbuf **chain);
__END_DECLS
