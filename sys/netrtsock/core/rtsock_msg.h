#pragma once
// Decoded reply messages of the routing socket: a chain of buffers used as
// an arena, and the list of information records a reply carries.

#include "sys/types.h"
#include "sys/mbuf.h"

struct rts_hdr;

#define RTSM_INFO_MAX 32         // attachments a header holds
#define RTSM_PKTHDR 0x2          // rtsm_mbuf_alloc: the buffer gets a packet header

// A reply being built: its chain and the header its attachments go on.
struct rtsm_msg {
	struct mbuf *rm_chain;
	struct rts_hdr *rm_hdr;
};

__BEGIN_DECLS
void *rtsm_mbuf_alloc(struct mbuf **chain, uint32_t size, int flags, int nowait);
// Adds an attachment to a header: an array of 32 pointers carved from the
// chain at the first add; ENOMEM without room, a panic past 32.
int rtsm_info_add(struct rts_hdr *hdr, void *attachment, struct mbuf **chain);
// An attachment of an inline value (len bytes) added to a header; ENOBUFS
// without room.
int rtsm_info_put(struct rts_hdr *hdr, uint32_t code, const void *value, uint32_t len,
		  struct mbuf **chain);
__END_DECLS

// Puts a built message at the end of a list of replies (m_nextpkt).
static inline void rtsm_list_append(struct mbuf **list, struct mbuf *m)
{
	while (*list != nullptr)
		list = &(*list)->m_nextpkt;
	*list = m;
}
