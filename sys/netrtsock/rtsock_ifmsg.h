#pragma once
// Shared pieces of the interface message families: the request context
// each handler sets up, attachment lookup, and the info-TLV descriptor the
// interface hooks fill.

#include "net/if_var.h"
#include "netrtsock/rtsock.h"

struct rts_hdr;
struct rts_msg_info;
struct sockaddr;
struct sockaddr_idl;
struct ifmedia;

// What an info-TLV hook is given: NULL asks for the size; a descriptor
// {data, size, 0} asks for the TLVs and their count; {chain, 4, 3} lets it
// add attachments of its own.
struct if_info_desc {
	void *id_data;
	uint32_t id_size;
	uint32_t id_count;
};

// The request fields of the control block a handler changes, kept to put
// back on every path.
struct rts_if_reqctx {
	uint8_t rc_type, rc_op, rc_flag;
};

__BEGIN_DECLS
void rts_if_req_enter(struct rts_if_reqctx *ctx, routecb_t *rtcb, const struct rts_hdr *h,
		      uint8_t req_flag);
void rts_if_req_leave(const struct rts_if_reqctx *ctx, routecb_t *rtcb);
const struct rts_msg_info *rts_if_attachment(const struct rts_hdr *h, uint32_t code);
int rts_if_ring_needs(const struct rts_ring *ring, int type);
void if_media_to_msg(const ifmedia_t *in, struct ifmedia *m);
int ifd_supports_autoconf(const ifd_t *ifd);
uint32_t rts_ifdmlen(ifd_t *ifd, uint32_t mask);
int rts_ifdmput(int op, uint32_t seq, ifd_t *ifd, uint32_t mask, struct mbuf **chain);
int rts_ifdmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_ifdreporter(void *arg, int event, void *obj, uintptr_t mask, uintptr_t, uintptr_t);
struct ifd_add_entry;
uint32_t rts_ifdamlen(const struct ifd_add_entry *e);
uint32_t rts_ifdamput(int op, uint32_t seq, const struct ifd_add_entry *e, void *buf);
int rts_ifdamproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
__END_DECLS
