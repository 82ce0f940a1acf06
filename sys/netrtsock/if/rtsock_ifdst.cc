// Interface destination messages (type 18, envelope form): requests over
// rt_ifdest_request, the 72-byte builder and the reports to destination
// listeners (index 49). A destination is the head address of a family's
// address group; its prefix is that of the route it stands for.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"

#include "idl/idl_gen.h"
#include "net/if/if_request.h"
#include "net/if/if_var.h"
#include "net/route/route.h"
#include "net/route/rt_ifdest.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#define IFDEST_MSG_TYPE 18
#define IFDEST_MSG_VERSION 99
#define IFDEST_MSG_LEN 72
#define RTS_OBJ_IFDEST 49

static_assert(sizeof(ifdest_msg) == IFDEST_MSG_LEN);
static_assert(offsetof(ifdest_msg, ifdest_aux) == 32);
static_assert(offsetof(ifdest_msg, ifdest_subunit) == 40);
static_assert(offsetof(ifdest_msg, ifdest_ifd_index) == 42);
static_assert(offsetof(ifdest_msg, ifdest_ifl_index) == 44);
static_assert(offsetof(ifdest_msg, ifdest_flag) == 48);
static_assert(offsetof(ifdest_msg, ifdest_af) == 49);
static_assert(offsetof(ifdest_msg, ifdest_ifd_name) == 52);
static_assert(offsetof(ifdest_msg, ifdest_prefix) == 60);

extern "C" {

struct rts_reporter rts_ifdest_reporters[RTS_REPORTERS_MAX];
int rts_ifdest_listeners;

int rts_ifdest_register(int remove, rts_reporter_fn fn, void *arg)
{
	return rts_reporters_reg(rts_ifdest_reporters, &rts_ifdest_listeners, remove, fn, arg);
}

int rts_ifdest_report(int event, ifa_t *ifa)
{
	return rts_reporters_call(rts_ifdest_reporters, rts_ifdest_listeners, event, ifa, 0, 0,
				  0);
}

} // extern "C"

namespace {

const ifl_t *unit_of(const ifa_t *ifa)
{
	return ifa->ifa_iff != nullptr ? ifa->ifa_iff->iff_ifl : nullptr;
}

uint32_t prefix_bytes(const rtentry_t *rt)
{
	return rt != nullptr ? ((uint32_t)rt->rt_plen + 31) / 32 * 4 : 0;
}

void fill_fixed(ifdest_msg *b, int op, uint32_t seq, const ifa_t *ifa)
{
	rts_hdr &h = b->ifdest_hdr;
	h.rtm_version = IFDEST_MSG_VERSION;
	h.rtm_type = IFDEST_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_msglen = IFDEST_MSG_LEN;
	h.rtm_hdrlen = IFDEST_MSG_LEN;
	const ifl_t *ifl = unit_of(ifa);
	if (ifl != nullptr) {
		h.rtm_flags = rts_if_scope_flags(ifl->ifl_kflags & IFL_KF_PRIVATE,
						 ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL);
		b->ifdest_subunit = (uint16_t)ifl->ifl_subunit;
		b->ifdest_ifl_index.ifl_index = ifl->ifl_index;
		if (ifl->ifl_dev != nullptr)
			b->ifdest_ifd_index = ifl->ifl_dev->ifd_index;
	}
	b->ifdest_flag = (ifa->ifa_flags & IFA_F_DEST_DOWN) ? 1 : 0;
	b->ifdest_af = ifa->ifa_iff != nullptr ? ifa->ifa_iff->iff_af : 0;
}

// The prefix of the destination's route, zero-filled to whole words; a
// reservation that fails leaves the prefix empty.
void put_prefix(ifdest_msg *b, const rtentry_t *rt, struct mbuf **chain)
{
	uint32_t n = prefix_bytes(rt);
	if (n == 0)
		return;
	auto *p = (uint8_t *)rts_idl_alloc(n, chain);
	if (p == nullptr)
		return;
	memset(p, 0, n);
	memcpy(p, rt->rt_prefix, ((uint32_t)rt->rt_plen + 7) / 8);
	b->ifdest_prefix.plen = rt->rt_plen;
	b->ifdest_prefix.addr = {p, n};
}

} // namespace

extern "C" {

uint32_t rts_ifdstmlen(const ifa_t *ifa)
{
	const ifl_t *ifl = unit_of(ifa);
	size_t nl = ifl != nullptr && ifl->ifl_dev != nullptr
			? strnlen(ifl->ifl_dev->ifd_name, IFD_NAMELEN)
			: 0;
	uint32_t name_words = nl == 0 ? 0 : nl >= IFD_NAMELEN ? 15 : (uint32_t)(nl + 4) / 4;
	return IFDEST_MSG_LEN + 4 * name_words + prefix_bytes(rt_ifdest_route(ifa));
}

int rts_ifdstmput(int op, uint32_t seq, const ifa_t *ifa, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (ifdest_msg *)rts_idl_alloc(sizeof(ifdest_msg), &c);
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, sizeof(*b));
	fill_fixed(b, op, seq, ifa);
	const ifl_t *ifl = unit_of(ifa);
	if (ifl != nullptr && ifl->ifl_dev != nullptr)
		b->ifdest_ifd_name = rts_if_put_name(ifl->ifl_dev->ifd_name, &c);
	put_prefix(b, rt_ifdest_route(ifa), &c);
	rts_if_chain_append(chain, c);
	return 0;
}

int rts_ifdstmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (ifdest_msg *)body;
	int op = m->ifdest_hdr.rtm_op;
	if (op != IFDEST_OP_SET && op != IFDEST_OP_GET && op != IFDEST_OP_GETNEXT)
		return EOPNOTSUPP;
	const char *name = nullptr;
	int namelen = 0;
	if (m->ifdest_ifd_name.len != 0) {
		if (int e = if_msg_name(m->ifdest_ifd_name.data, m->ifdest_ifd_name.len, &name,
					&namelen))
			return e;
	}
	// The prefix bytes the route layer compares must be in the message.
	const prefix &p = m->ifdest_prefix;
	if (p.plen > 128 || p.addr.len < ((uint32_t)p.plen + 7) / 8)
		return EINVAL;
	struct rts_if_reqctx ctx;
	rts_if_req_enter(&ctx, rtcb, &m->ifdest_hdr, 0);
	ifa_t *dest = nullptr;
	int error = rt_ifdest_request(op, m->ifdest_ifl_index.ifl_index, m->ifdest_ifd_index,
				      namelen, name, m->ifdest_subunit, m->ifdest_af,
				      m->ifdest_flag, p.plen, p.addr.data, &dest);
	if (error == 0 && op != IFDEST_OP_SET && dest != nullptr) {
		error = rts_ifdstmput(op, m->ifdest_hdr.rtm_seq, dest, replies);
		if (error != 0)
			printf("\n In %s, rts_ifdstmput returned error code %d", "rts_ifdstmproc",
			       error);
	}
	rts_if_req_leave(&ctx, rtcb);
	return error;
}

int rts_ifdest_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *ifa = (ifa_t *)obj;
	if (ring == nullptr || ifa == nullptr || !rts_if_ring_needs(ring, IFDEST_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_ifdstmput(event, 0, ifa, &chain) != 0) {
		rts_bumpseq(ring, 0, IFDEST_MSG_TYPE);
		return ENOMEM;
	}
	return rts_input_idl(chain, 0, ring, 255, RTS_OBJ_IFDEST, ifa);
}

} // extern "C"
