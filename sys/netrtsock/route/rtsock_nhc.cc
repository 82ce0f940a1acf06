// Composite next-hop messages (type 83): the 80-byte form in which
// replication clients hear of composite next hops. Requests of the type
// are refused; composites are made inside the kernel only.

#include "netrtsock/core/rtsock.h"

#include "idl/idl_gen.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

#define NHC_TYPE 83
#define NHC_VERSION 99
#define NHC_OBJ_KIND 39

static_assert(sizeof(rnhc_msg) == 80);
static_assert(offsetof(rnhc_msg, rnhc_byte3) == 40);
static_assert(offsetof(rnhc_msg, rnhc_index6) == 52);
static_assert(offsetof(rnhc_msg, rnhc_byte7) == 56);
static_assert(offsetof(rnhc_msg, rnhc_ack_index) == 74);
static_assert(offsetof(rnhc_msg, rnhc_byte14) == 76);

extern "C" {

// The next-hop core has no preparation step for the body (it answers
// EOPNOTSUPP), so the body carries only the identity the delete form
// carries too (rts_rnh_comp_delmput): a client can pair the two. No
// process here asks for acknowledgements, so offset 74 stays 0.
int rts_nhc_mput(int op, uint32_t seq, uint32_t sender, const rnh_t *nh, void *, struct mbuf **list)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	struct mbuf *c = nullptr;
	auto *b = (rnhc_msg *)rts_idl_alloc(sizeof(rnhc_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	rts_hdr &h = b->rnhc_hdr;
	h.rtm_version = NHC_VERSION;
	h.rtm_type = NHC_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_flags = rnh_is_private(nh) ? RTS_FLAG_PRIVATE
		      : rnh_is_chassis_local(nh) ? RTS_FLAG_CHASSIS_LOCAL : 0;
	h.rtm_msglen = sizeof(rnhc_msg);
	h.rtm_hdrlen = sizeof(rnhc_msg);
	h.rtm_seq = seq;
	h.rtm_sender = sender;
	b->rnhc_byte3 = nh->rnh_flags;
	b->rnhc_word4 = nh->rnh_kflags;
	b->rnhc_index6.index = nh->rnh_index;
	b->rnhc_byte7 = nh->rnh_af;
	b->rnhc_word11 = nh->rnh_val1;
	b->rnhc_byte14 = nh->rnh_pfe;
	rtsm_list_append(list, c);
	return 0;
}

int rts_nh_composite_mproc(void *, struct mbuf **, routecb_t *)
{
	return EOPNOTSUPP;
}

// Composite next hops go to their own listeners (index 39, on the next-hop
// ring): the next-hop reporter cannot build them.
struct rts_reporter rts_nh_comp_reporters[RTS_REPORTERS_MAX];
int rts_nh_comp_listeners;

int rts_nh_comp_register(int remove, rts_reporter_fn fn, void *arg)
{
	return rts_reporters_reg(rts_nh_comp_reporters, &rts_nh_comp_listeners, remove, fn, arg);
}

int rts_nh_comp_report(int event, rnh_t *nh)
{
	return rts_reporters_call(rts_nh_comp_reporters, rts_nh_comp_listeners, event, nh, 0, 0, 0);
}

int rts_nh_comp_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *nh = (rnh_t *)obj;
	if (ring == nullptr || nh == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	if (nh->rnh_type != RNH_COMPOSITE)
		panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_type == RNH_COMPOSITE",
		      "netrtsock/rtsock_rt_msg", __LINE__);
	int af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : nh->rnh_af;
	struct mbuf *chain = nullptr;
	if (rts_nhc_mput(event, 0, 0, nh, nullptr, &chain) != 0) {
		rtsm_mbuf_free(chain);
		rts_bumpseq(ring, af, NHC_TYPE);
		return ENOBUFS;
	}
	return rts_input_idl(chain, af, ring, 255, NHC_OBJ_KIND, nh);
}

} // extern "C"
