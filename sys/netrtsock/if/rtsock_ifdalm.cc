// Device alarm messages (type 20, legacy form): the builder the device's
// replication and its listeners share.

#include "netrtsock/core/rtsock.h"

#include "net/if/if_var.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/systm.h"

#define IFDALM_MSG_TYPE 20
#define IFDALM_MSG_VERSION 101
#define IFDALM_HDR_LEN 48
#define IFDALM_MEDIA_LEN 124

namespace {

// The alarm header after the common 24 bytes.
struct ifdalm_fixed {
	uint16_t ifdalm_index;
	uint16_t ifdalm_kind;
	uint32_t ifdalm_word1;
	uint32_t ifdalm_word2;
	uint16_t ifdalm_namelen;
	uint16_t ifdalm_medialen;
	uint16_t ifdalm_devflags;
	uint16_t ifdalm_flags;
	uint16_t ifdalm_engine;
	uint16_t ifdalm_engine_flags;
};
static_assert(sizeof(struct rts_legacy_hdr) + sizeof(ifdalm_fixed) == IFDALM_HDR_LEN);
static_assert(sizeof(struct rts_legacy_hdr) + offsetof(ifdalm_fixed, ifdalm_namelen) == 36);
static_assert(sizeof(struct rts_legacy_hdr) + offsetof(ifdalm_fixed, ifdalm_engine_flags) == 46);
static_assert(sizeof(ifmedia_t) <= IFDALM_MEDIA_LEN);

uint32_t name_area(const ifd_t *ifd)
{
	size_t n = strnlen(ifd->ifd_name, IFD_NAMELEN);
	return n >= 60 ? 64 : 4 * (uint32_t)((n + 4) / 4);
}

} // namespace

extern "C" {

uint32_t rts_ifdalmlen(const ifd_t *ifd)
{
	return IFDALM_HDR_LEN + IFDALM_MEDIA_LEN + name_area(ifd);
}

// The message into buf (rts_ifdalmlen bytes); the bytes written.
uint32_t rts_ifdalmput(int op, uint32_t seq, const ifd_t *ifd, uint8_t kind, uint32_t word1,
		       uint32_t word2, void *buf)
{
	uint32_t len = rts_ifdalmlen(ifd);
	auto *b = (uint8_t *)buf;
	memset(b, 0, len);
	auto *h = (struct rts_legacy_hdr *)b;
	h->rtm_version = IFDALM_MSG_VERSION;
	h->rtm_type = IFDALM_MSG_TYPE;
	h->rtm_op = (uint8_t)op;
	h->rtm_flags = (uint8_t)rts_if_scope_flags(ifd->ifd_kflags & IFD_KF_PRIVATE,
						   ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL);
	h->rtm_msglen = len;
	h->rtm_seq = seq;
	h->rtm_hdrlen = IFDALM_HDR_LEN;
	ifdalm_fixed f = {};
	f.ifdalm_index = ifd->ifd_index;
	f.ifdalm_kind = kind;
	f.ifdalm_word1 = word1;
	f.ifdalm_word2 = word2;
	size_t n = strnlen(ifd->ifd_name, 60);
	f.ifdalm_namelen = (uint16_t)(n + 1);
	f.ifdalm_medialen = IFDALM_MEDIA_LEN;
	f.ifdalm_devflags = ifd->ifd_devflags;
	f.ifdalm_flags = (uint16_t)ifd->ifd_flags;
	memcpy(b + sizeof(*h), &f, sizeof f);
	memcpy(b + IFDALM_HDR_LEN, ifd->ifd_name, n);
	memcpy(b + IFDALM_HDR_LEN + name_area(ifd), &ifd->ifd_media, sizeof(ifd->ifd_media));
	return len;
}

} // extern "C"

// --- Requests and listeners ------------------------------------------------

#include "netrtsock/if/rtsock_ifsm.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

#define RTS_OBJ_IFDALM 12

extern "C" {

int rts_ifdalmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	static const struct rts_ifsm_rule rule = {100, IFDALM_HDRLEN, 36, 1, 0x30, 44, 46};
	struct rts_ifsm_req q;
	struct rts_ifsm_rule probe = rule;
	probe.ops = 0xffff;
	probe.flags_off = 0;
	if (int e = rts_ifsm_check(m, &probe, 0, &q))
		return e;
	// The second length counts bits, in whole words.
	uint64_t bits = rts_ifsm_u16(&q, 38);
	if (int e = rts_ifsm_check(m, &rule, (bits + 31) / 32 * 4, &q))
		return e;
	struct rts_ifsm_ctx c;
	rts_ifsm_enter(&c, rtcb, IFDALM_MSG_TYPE, q.op, rts_ifsm_u16(&q, 46), rts_ifsm_u16(&q, 44));
	uint8_t kind = 0;
	uint32_t word = 0;
	ifd_t *ifd = nullptr;
	int e = ifdalarm_request(q.op, rts_ifsm_u16(&q, 24), q.namelen,
				 q.namelen > 0 ? q.name : nullptr, &kind, &word, &ifd);
	if (e == 0 && ifd != nullptr) {
		uint32_t len = rts_ifdalmlen(ifd);
		struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
		if (r == nullptr) {
			e = ENOBUFS;
		} else {
			*reply = r;
			if (rts_ifdalmput(q.op, q.seq, ifd, kind, word, 0, mtod(r, void *)) != len)
				panic("rts_ifdalmproc length mismatch");
			e = -1;
		}
	}
	rts_ifsm_leave(&c);
	return e;
}

int rts_ifdalmreporter(void *arg, int event, void *obj, uintptr_t kind, uintptr_t word1,
		       uintptr_t word2)
{
	auto *ring = (struct rts_ring *)arg;
	auto *ifd = (ifd_t *)obj;
	if (ring == nullptr || ifd == nullptr || !rts_if_ring_needs(ring, IFDALM_MSG_TYPE))
		return 0;
	uint32_t len = rts_ifdalmlen(ifd);
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr) {
		rts_bumpseq(ring, 0, IFDALM_MSG_TYPE);
		return ENOBUFS;
	}
	if (rts_ifdalmput(event, 0, ifd, (uint8_t)kind, (uint32_t)word1, (uint32_t)word2,
			  mtod(m, void *)) != len)
		panic("rts_ifdalmreporter length mismatch");
	return rts_input(m, 0, ring, 255, RTS_OBJ_IFDALM, ifd);
}

} // extern "C"
