// Routing-socket statistics requests (plain-structure type 26): create,
// read, clear and delete the per-socket message counters the request path
// keeps by class, type and operation, for the writer's own socket or for
// every routing socket of one process.

#include "netrtsock/core/rtsock.h"

#include "net/if/if_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"

#define RTSS_TYPE 26
#define RTSS_VERSION 99
#define RTSS_HDRLEN 32
#define RTSS_DATALEN (RTM_N_OPS * sizeof(struct rts_msg_stat))
#define RTSS_LEN (RTSS_HDRLEN + RTSS_DATALEN)

// The class is the header's byte 22, the type byte 23.
struct rts_rtss_msg {
	struct rts_legacy_hdr rss_hdr;
	uint16_t rss_datalen;
	uint8_t rss_pad26;
	uint8_t rss_pad27;
	uint32_t rss_pid;
};
static_assert(sizeof(struct rts_rtss_msg) == RTSS_HDRLEN);
static_assert(offsetof(struct rts_rtss_msg, rss_hdr.rtm_spare) == 22);
static_assert(offsetof(struct rts_rtss_msg, rss_hdr.rtm_subtype) == 23);
static_assert(offsetof(struct rts_rtss_msg, rss_datalen) == 24);
static_assert(offsetof(struct rts_rtss_msg, rss_pid) == 28);
static_assert(RTSS_LEN == 432);
static_assert(sizeof(rts_msg_stats_t) == 156800);

namespace {

rts_msg_stats_t *stats_of(routecb_t *cb)
{
	return (rts_msg_stats_t *)cb->rtcb_msg_stats;
}

// The sockets a request names: its own, or every one of a process.
template <class Fn>
int each_target(routecb_t *self, uint32_t pid, Fn fn)
{
	if (pid == 0) {
		fn(self);
		return 1;
	}
	int n = 0;
	for (routecb_t *cb = rts_routecb_first(); cb != nullptr; cb = cb->rtcb_next)
		if (cb->rtcb_pid == (int32_t)pid) {
			fn(cb);
			n++;
		}
	return n;
}

int do_create(routecb_t *self, uint32_t pid)
{
	int made = 0;
	int n = each_target(self, pid, [&](routecb_t *cb) {
		if (cb->rtcb_msg_stats != nullptr)
			return;
		cb->rtcb_msg_stats = malloc(sizeof(rts_msg_stats_t), M_IFSTAT, M_WAITOK | M_ZERO);
		made++;
	});
	if (n == 0)
		return ENOENT;
	return made == 0 ? EALREADY : 0;
}

int do_delete(routecb_t *self, uint32_t pid)
{
	int had = 0;
	int n = each_target(self, pid, [&](routecb_t *cb) {
		if (cb->rtcb_msg_stats == nullptr)
			return;
		free(cb->rtcb_msg_stats, M_IFSTAT);
		cb->rtcb_msg_stats = nullptr;
		had++;
	});
	return n == 0 || had == 0 ? ENOENT : 0;
}

int do_clear(routecb_t *self, uint32_t pid)
{
	int had = 0;
	int n = each_target(self, pid, [&](routecb_t *cb) {
		if (cb->rtcb_msg_stats == nullptr)
			return;
		memset(cb->rtcb_msg_stats, 0, sizeof(rts_msg_stats_t));
		had++;
	});
	return n == 0 || had == 0 ? ENOENT : 0;
}

} // namespace

extern "C" {

void add_stats(const struct rts_msg_stat *src, struct rts_msg_stat *dst)
{
	for (int op = 0; op < RTM_N_OPS; op++) {
		const struct rts_msg_stat &s = src[op];
		struct rts_msg_stat &d = dst[op];
		if (s.max_out > d.max_out)
			d.max_out = s.max_out;
		if (s.max_in > d.max_in)
			d.max_in = s.max_in;
		d.out_count += s.out_count;
		d.in_count += s.in_count;
		d.out_bytes += s.out_bytes;
		d.in_bytes += s.in_bytes;
	}
}

uint32_t rts_rtssmput(int op, uint32_t seq, const struct rts_msg_stat *entries, uint8_t cls,
		      uint8_t type, void *buf)
{
	auto *h = (struct rts_rtss_msg *)buf;
	memset(buf, 0, RTSS_LEN);
	h->rss_hdr.rtm_version = RTSS_VERSION;
	h->rss_hdr.rtm_type = RTSS_TYPE;
	h->rss_hdr.rtm_op = (uint8_t)op;
	h->rss_hdr.rtm_msglen = RTSS_LEN;
	h->rss_hdr.rtm_seq = seq;
	h->rss_hdr.rtm_hdrlen = RTSS_HDRLEN;
	h->rss_hdr.rtm_spare = cls;
	h->rss_hdr.rtm_subtype = type;
	if (entries != nullptr) {
		h->rss_datalen = RTSS_DATALEN;
		memcpy((uint8_t *)buf + RTSS_HDRLEN, entries, RTSS_DATALEN);
	}
	return RTSS_LEN;
}

int rts_rtstatsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	struct rts_rtss_msg h = {};
	m_copydata(m, 0, (int)(len < sizeof h ? len : sizeof h), (caddr_t)&h);
	uint32_t hl = h.rss_hdr.rtm_hdrlen;
	if (hl < sizeof(struct rts_legacy_hdr) || (h.rss_hdr.rtm_version > 98 && hl < RTSS_HDRLEN))
		return EINVAL;
	if (len < hl || len < hl + (uint32_t)h.rss_datalen)
		return EMSGSIZE;
	if (hl < RTSS_HDRLEN)
		h.rss_pid = 0;   // an old header has no process field
	if (h.rss_pid != 0 && suser(curthread) != 0)
		return EPERM;
	int op = h.rss_hdr.rtm_op;
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op;
	rtcb->rtm_type = RTSS_TYPE;
	rtcb->rtm_op = (uint8_t)op;
	int e;
	switch (op) {
	case RTM_ADD:
		e = do_create(rtcb, h.rss_pid);
		break;
	case RTM_DELETE:
		e = do_delete(rtcb, h.rss_pid);
		break;
	case 6:
		e = do_clear(rtcb, h.rss_pid);
		break;
	case RTM_GET: {
		// The counters hold classes 0-3 and types 0-97: anything past them
		// would be read outside the allocation.
		uint8_t cls = h.rss_hdr.rtm_spare, type = h.rss_hdr.rtm_subtype;
		if (cls >= RTS_STAT_CLASSES || type >= RTS_NTYPES) {
			e = EINVAL;
			break;
		}
		struct rts_msg_stat sum[RTM_N_OPS] = {};
		int found = 0;
		each_target(rtcb, h.rss_pid, [&](routecb_t *cb) {
			if (rts_msg_stats_t *s = stats_of(cb)) {
				add_stats((*s)[cls][type], sum);
				found++;
			}
		});
		if (found == 0) {
			e = ENOENT;
			break;
		}
		struct mbuf *r = rts_getbuf(RTSS_LEN, *reply, M_NOWAIT);
		if (r == nullptr) {
			e = ENOBUFS;
			break;
		}
		*reply = r;
		if (rts_rtssmput(op, h.rss_hdr.rtm_seq, sum, cls, type, mtod(r, void *)) != RTSS_LEN)
			panic("rts_rtssmput: length mismatch");
		e = -1;
		break;
	}
	default:
		e = EOPNOTSUPP;
	}
	rtcb->rtm_type = st;
	rtcb->rtm_op = so;
	return e;
}

} // extern "C"
