#pragma once
// Shared pieces of the interface message families: the request context
// each handler sets up, attachment lookup, and the info-TLV descriptor the
// interface hooks fill.

#include "net/if/if_var.h"
#include "netrtsock/core/rtsock.h"

struct rts_hdr;
struct rts_msg_info;
struct sockaddr;
struct sockaddr_idl;
struct ifmedia;
struct ifl_msg;

// The request fields of the control block a handler changes, kept to put
// back on every path.
struct rts_if_reqctx {
	uint8_t rc_type, rc_op, rc_flag;
};

// An attachment {code, data pointer, length} and its zeroed data area.
struct rts_if_att {
	struct rts_msg_info *info;
	uint8_t *data;
};

__BEGIN_DECLS
uint8_t rts_if_scope_flags(bool priv, bool local);
struct rts_if_att rts_if_new_attachment(uint32_t code, uint32_t len, struct mbuf **chain);
void rts_if_chain_append(struct mbuf **list, struct mbuf *chain);
// Whether a request's address sequence holds an element of length 0.
int rts_if_empty_sockaddr(struct sockaddr_idl *const *items, uint32_t count);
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

uint32_t rts_iflmlen(int op, ifl_t *ifl, uint32_t mask);
int rts_ifvcmput(int op, uint32_t seq, uint8_t selector, const struct ifvc *vc,
		 struct mbuf **chain);
int rts_ifvcmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_ifvpmput(int op, uint32_t seq, uint8_t selector, const struct ifvp *vp,
		 struct mbuf **chain);
int rts_ifvpmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
uint32_t rts_ifl_pfe_addrlen(const ifl_t *ifl);
void rts_ifl_put_pfe_addr(struct ifl_msg *b, const ifl_t *ifl);
int rts_iflmput(int op, uint32_t seq, ifl_t *ifl, uint32_t mask, struct mbuf **chain,
		void *hook_arg);
int rts_iflmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_iflreporter(void *arg, int event, void *obj, uintptr_t mask, uintptr_t, uintptr_t);

uint32_t rts_ifftlvlen(int op, iff_t *iff, uint32_t mask);
int rts_iffmput(int op, uint32_t seq, iff_t *iff, uint32_t mask, uint32_t ignored,
		struct mbuf **chain, void *deps);
int rts_iffmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_iffreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
int rts_iff_ignore(const iff_t *iff, int for_listener);
uint32_t rts_ifamlen(ifa_t *ifa, uint32_t mask);
// The address message with its prefixes given (a delete's, from the
// record); rts_ifamput takes them from the address's next hops.
struct rts_ifa_prefixes;
void rts_ifa_prefixes_get(const ifa_t *ifa, struct rts_ifa_prefixes *out);
int rts_ifamput_prefixes(int op, uint32_t seq, ifa_t *ifa, uint32_t mask,
			 const struct rts_ifa_prefixes *pfx, struct mbuf **chain, void *deps);
int rts_ifamput(int op, uint32_t seq, ifa_t *ifa, uint32_t mask, struct mbuf **chain,
		void *deps);
int rts_ifamproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_ifareporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
int rt_get_vrrp_state_tlv_from_rtcb(uint8_t *first, uint8_t *second);
__END_DECLS

#ifdef __cplusplus
#include "idl/idl_gen.h"
// The device name as messages carry it: with its NUL, at most 59
// characters; empty without space.
idl_bytes rts_if_put_name(const char *name, struct mbuf **chain);
// An address as a one-element sequence (a copy in the chain), or empty.
idl_seqref<sockaddr_idl> rts_if_put_sockaddr(const struct sockaddr *sa, struct mbuf **chain);
#endif
