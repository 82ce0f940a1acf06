// The owner side of resolve routes added through a routing socket: the
// kernel asks the daemon to resolve a host with a resolve request
// (message type 11) on the socket that added the route.

#include "dev/qvthost/qvthost.h"
#include "net/route/rtresolve.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_resolve.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

static_assert(sizeof(struct rts_resolve_msg) == RTS_RESOLVE_HDRLEN);
static_assert(offsetof(struct rts_resolve_msg, rrm_len) == 8);
static_assert(offsetof(struct rts_resolve_msg, rrm_hdrlen) == 20);
static_assert(offsetof(struct rts_resolve_msg, rrm_af) == 24);
static_assert(offsetof(struct rts_resolve_msg, rrm_nh_index) == 28);
static_assert(offsetof(struct rts_resolve_msg, rrm_value) == 32);
static_assert(offsetof(struct rts_resolve_msg, rrm_plen) == 38);

namespace {

bool group_key(const uint8_t *dst, uint16_t plen)
{
	return plen >= 8 && ((dst[0] >= 224 && dst[0] <= 239) || dst[0] == 255);
}

int refuse(int word, const uint8_t *dst, uint16_t plen, int error)
{
	if (group_key(dst, plen))
		rtr_stats[word]++;
	return error;
}

void fill(struct rts_resolve_msg *h, routecb_t *rtcb, const rnh_t *nh, uint32_t value,
	  uint16_t plen, uint32_t len)
{
	memset(h, 0, sizeof(*h));
	h->rrm_version = RTS_RESOLVE_VERSION;
	h->rrm_type = RTS_RESOLVE_TYPE;
	h->rrm_op = 1;
	h->rrm_len = len;
	h->rrm_seq = ++rtcb->rtcb_seq;
	h->rrm_sender = 1;
	h->rrm_hdrlen = RTS_RESOLVE_HDRLEN;
	h->rrm_af = rtcb->rtcb_proto;
	h->rrm_nh_index = nh != nullptr ? nh->rnh_index : 0;
	h->rrm_value = value;
	h->rrm_plen = plen;
}

} // namespace

extern "C" {

uint32_t rts_resolve_msglen(uint16_t plen)
{
	return RTS_RESOLVE_HDRLEN + 4u * ((plen + 31u) / 32u);
}

int rts_resolve(void *arg, rnh_t *nh, uint32_t value, uint16_t plen, const uint8_t *dst,
		rtentry_t **out)
{
	auto *rtcb = (routecb_t *)arg;
	if (dst == nullptr) {
		// The route is going: its socket forgets it.
		if (rtcb != nullptr && nh != nullptr && nh->rnh_rt != nullptr)
			rtcb_delete_route(rtcb, nh->rnh_rt);
		return 0;
	}
	if (out != nullptr)
		*out = nullptr;
	struct socket *so = rtcb != nullptr ? rtcb->rtcb_socket : nullptr;
	if (IS_REPLICATED() || so == nullptr)
		return refuse(RTR_ST_RESOLVE_FAILED, dst, plen, EINVAL);
	uint32_t len = rts_resolve_msglen(plen);
	if (len > MHLEN)
		return refuse(RTR_ST_RESOLVE_FAILED, dst, plen, EINVAL);
	struct sockbuf *sb = &so->so_rcv;
	if (sb_room(sb) < len)
		return refuse(RTR_ST_RESOLVE_FAILED, dst, plen, ENOBUFS);
	if (rnh_rusage_red_mark(RNH_HOLD))
		return refuse(RTR_ST_RESOLVE_MARKED, dst, plen, ENOMEM);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return refuse(RTR_ST_RESOLVE_FAILED, dst, plen, ENOBUFS);
	uint8_t *p = mtod(m, uint8_t *);
	fill((struct rts_resolve_msg *)p, rtcb, nh, value, plen, len);
	uint8_t *key = p + RTS_RESOLVE_HDRLEN;
	memset(key, 0, len - RTS_RESOLVE_HDRLEN);
	uint32_t bytes = (plen + 7u) / 8u;
	memcpy(key, dst, bytes);
	if (plen % 8)
		key[bytes - 1] &= (uint8_t)(0xff << (8 - plen % 8));
	m->m_len = m->m_pkthdr.len = (int)len;
	SOCKBUF_LOCK(sb);
	sbappendrecord_locked(sb, m);
	if (sb_notify(sb))
		sorwakeup_locked(so);
	else
		SOCKBUF_UNLOCK(sb);
	if (group_key(dst, plen))
		rtr_stats[RTR_ST_RESOLVE_SENT]++;
	return 0;
}

} // extern "C"
