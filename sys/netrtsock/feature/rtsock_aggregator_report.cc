// Flow aggregator outward traffic: the listener arrays and reports of the
// five object kinds with their routing-socket reporters, the publication
// steps (report, then replicate), the instance statistics request (type
// 78) and the answer the aggregation driver hands back for one socket.

#include "netrtsock/feature/rtsock_aggregator.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" {

#define AGGR_ARRAY(kind)                                                               \
	uint32_t rts_aggr_##kind##_listeners;                                          \
	static struct rts_feature_pair aggr_##kind##_pairs[RTS_FEATURE_PAIRS];         \
	static const struct rts_feature_array aggr_##kind##_array = {                  \
	    "rts_aggr_" #kind "_listeners", &rts_aggr_##kind##_listeners,              \
	    aggr_##kind##_pairs, RTS_FEV_ALL, 1};
AGGR_ARRAY(hist)
AGGR_ARRAY(inst)
AGGR_ARRAY(flt)
AGGR_ARRAY(flft)
AGGR_ARRAY(cfg)
#undef AGGR_ARRAY

#define AGGR_REPORT(kind, T)                                                           \
	int rts_aggr_##kind##_report(int event, const T *o)                            \
	{                                                                              \
		return rts_feature_report(&aggr_##kind##_array, event,                 \
					  [&](const rts_feature_pair &p) {             \
						  return ((rts_aggr_fn)p.callback)(p.arg, event, o); \
					  });                                          \
	}                                                                              \
	int rts_aggr_##kind##_attach(T *o)                                             \
	{                                                                              \
		int r = rts_aggr_##kind##_report(RTM_ADD, o);                          \
		rts_aggr_##kind##_ifstate_attach(o);                                   \
		return r;                                                              \
	}                                                                              \
	int rts_aggr_##kind##_change(T *o)                                             \
	{                                                                              \
		int r = rts_aggr_##kind##_report(RTM_CHANGE, o);                       \
		rts_aggr_##kind##_ifstate_change(o);                                   \
		return r;                                                              \
	}                                                                              \
	int rts_aggr_##kind##_detach(T *o)                                             \
	{                                                                              \
		int r = rts_aggr_##kind##_report(RTM_DELETE, o);                       \
		rts_aggr_##kind##_ifstate_detach(o);                                   \
		return r;                                                              \
	}
AGGR_REPORT(hist, struct aggr_hist)
AGGR_REPORT(inst, struct aggr_inst)
AGGR_REPORT(flt, struct aggr_flt)
AGGR_REPORT(flft, struct aggr_flft)
AGGR_REPORT(cfg, struct aggr_cfg)
#undef AGGR_REPORT

} // extern "C"

// --- Reporters ------------------------------------------------------------------------

namespace {

// A broadcast written flat and copied into the buffer chain; without a
// buffer the listeners' sequence numbers show the gap.
template <class Write>
int aggr_broadcast(void *list, int type, uint32_t len, const char *name, const char *fmt,
		   int filter, const void *obj, Write write)
{
	auto *ring = (struct rts_ring *)list;
	if (!rts_feature_would_receive(ring, type))
		return 0;
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	auto *flat = m != nullptr ? (uint8_t *)malloc(len, M_AGGREGATOR, M_NOWAIT | M_ZERO)
				  : nullptr;
	if (flat == nullptr) {
		if (m != nullptr)
			m_freem(m);
		rts_bumpseq(ring, 0, type);
		return 0;
	}
	uint32_t put = write(flat);
	if (put != len)
		panic(fmt, name, (int)len, (int)put);
	m_copyback(m, 0, (int)len, (caddr_t)flat);
	free(flat, M_AGGREGATOR);
	return rts_input(m, 0, ring, 255, filter, obj);
}

const char mismatch[] = "%s(): length mismatch len %d retlen %d";

} // namespace

extern "C" {

int rts_aggr_hist_reporter(void *list, int event, const void *obj)
{
	auto *h = (const struct aggr_hist *)obj;
	return aggr_broadcast(list, RTS_AGGR_HIST, rts_aggr_histmlen(h), "rts_aggr_hist_reporter",
			      "%s(): length mismatch, len %d retlen %d", 33, h,
			      [&](void *b) { return rts_aggr_histmput(event, 0, h, b); });
}

int rts_aggr_inst_reporter(void *list, int event, const void *obj)
{
	auto *i = (const struct aggr_inst *)obj;
	return aggr_broadcast(list, RTS_AGGR_INST, rts_aggr_instmlen(i), "rts_aggr_inst_reporter",
			      mismatch, RTS_OBJ_NONE, nullptr,
			      [&](void *b) { return rts_aggr_instmput(event, 0, i, b); });
}

int rts_aggr_flt_reporter(void *list, int event, const void *obj)
{
	auto *f = (const struct aggr_flt *)obj;
	return aggr_broadcast(list, RTS_AGGR_FLT, rts_aggr_fltmlen(f), "rts_aggr_flt_reporter",
			      mismatch, RTS_OBJ_NONE, nullptr,
			      [&](void *b) { return rts_aggr_fltmput(event, 0, f, b); });
}

int rts_aggr_flft_reporter(void *list, int event, const void *obj)
{
	auto *f = (const struct aggr_flft *)obj;
	return aggr_broadcast(list, RTS_AGGR_FLFT, rts_aggr_flftmlen(f), "rts_aggr_flft_reporter",
			      mismatch, RTS_OBJ_NONE, nullptr,
			      [&](void *b) { return rts_aggr_flftmput(event, 0, f, b); });
}

int rts_aggr_cfg_reporter(void *list, int event, const void *obj)
{
	auto *c = (const struct aggr_cfg *)obj;
	return aggr_broadcast(list, RTS_AGGR_CFG, rts_aggr_cfgmlen(c), "rts_aggr_cfg_reporter",
			      mismatch, RTS_OBJ_NONE, nullptr,
			      [&](void *b) { return rts_aggr_cfgmput(event, 0, c, b); });
}

// Enters (remove 0) or removes the five reporters with the aggregator's
// listener list, stopping at the first array that is full or lacks the
// entry (1 on success, 0 otherwise).
int rts_aggr_config_register(int remove)
{
	struct rts_ring *list = &rts_lists[33];
	const struct {
		const struct rts_feature_array *a;
		rts_aggr_fn fn;
	} steps[] = {
	    {&aggr_hist_array, rts_aggr_hist_reporter}, {&aggr_inst_array, rts_aggr_inst_reporter},
	    {&aggr_flt_array, rts_aggr_flt_reporter},   {&aggr_flft_array, rts_aggr_flft_reporter},
	    {&aggr_cfg_array, rts_aggr_cfg_reporter},
	};
	for (auto &st : steps)
		if (!rts_feature_register(st.a, remove, (rts_feature_cb)st.fn, list))
			return 0;
	return 1;
}

// --- Instance statistics --------------------------------------------------------------

// The kernel finds the instance a request names but does not serve the
// query: that is the aggregation service's.
int rts_inst_stats(const struct rts_aggr_stats_msg *req, const char *name, uint32_t name_len)
{
	if (!aggr_state_initialized)
		return EINVAL;
	struct aggr_inst *found = nullptr;
	uint32_t key = req->ags_index, at = 0;
	if (req->hdr.rtm_op == RTM_GETNEXT) {
		found = (struct aggr_inst *)itable32_getnext(aggr_inst_table, &key, &at,
							    ITABLE_WALK_ALL);
	} else if (name_len != 0) {
		char want[RTS_AGGR_NAMELEN];
		size_t n = strnlen(name, name_len < sizeof(want) - 1 ? name_len : sizeof(want) - 1);
		memcpy(want, name, n);
		want[n] = 0;
		// Index 0 is a valid instance too: the walk starts there.
		auto *i0 = (struct aggr_inst *)itable32_lookup(aggr_inst_table, 0);
		if (i0 != nullptr && strcmp(i0->agi_name, want) == 0)
			found = i0;
		key = 0;
		while (found == nullptr) {
			auto *i = (struct aggr_inst *)itable32_getnext(aggr_inst_table, &key, &at,
								      ITABLE_WALK_ALL);
			if (i == nullptr || strcmp(i->agi_name, want) == 0) {
				found = i;
				break;
			}
			key = at;
		}
	} else {
		found = (struct aggr_inst *)itable32_lookup(aggr_inst_table, key);
	}
	if (found == nullptr)
		return EINVAL;
	kern_log(LOG_DEBUG, "%s(): stats query returning error %d\n", "rts_inst_stats", EOPNOTSUPP);
	return EOPNOTSUPP;
}

int rts_aggr_statsmproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	struct rts_aggr_stats_msg msg;
	memset(&msg, 0, sizeof(msg));
	if (m->m_len < (int)sizeof(struct rts_legacy_hdr))
		return EMSGSIZE;
	m_copydata(m, 0, (int)sizeof(struct rts_legacy_hdr), (caddr_t)&msg);
	const struct rts_legacy_hdr &h = msg.hdr;
	if (h.rtm_version >= RTS_AGGR_STATS_VERSION && h.rtm_msglen < RTS_AGGR_STATS_FIXED)
		return EMSGSIZE;
	if (h.rtm_msglen < h.rtm_hdrlen || h.rtm_msglen > (uint32_t)m_length(m, nullptr))
		return EMSGSIZE;
	if ((h.rtm_version >= RTS_AGGR_STATS_VERSION && h.rtm_hdrlen < RTS_AGGR_STATS_FIXED) ||
	    h.rtm_hdrlen < 24)
		return EINVAL;
	uint32_t have = h.rtm_msglen < sizeof(msg) ? h.rtm_msglen : sizeof(msg);
	m_copydata(m, 0, (int)have, (caddr_t)&msg);
	rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_AGGR_STATS, h.rtm_op);
	int r = EOPNOTSUPP;
	if (h.rtm_op == RTM_GET || h.rtm_op == RTM_GETNEXT) {
		r = 0;
		uint32_t nl = msg.ags_name_len;
		if (!(msg.ags_flags & 1)) {
			r = 0;
		} else if (nl > h.rtm_msglen - h.rtm_hdrlen) {
			r = EMSGSIZE;     // a name past the request
		} else {
			char name[RTS_AGGR_NAMELEN] = {};
			uint32_t take = nl < sizeof(name) - 1 ? nl : sizeof(name) - 1;
			m_copydata(m, h.rtm_hdrlen, (int)take, (caddr_t)name);
			r = rts_inst_stats(&msg, name, take);
		}
	}
	rts_feature_req_leave(&q);
	return r;
}

static uint32_t text_len(const void *block, uint32_t at, uint32_t room)
{
	uint32_t n = (uint32_t)strnlen((const char *)block + at, room - 1);
	return n != 0 ? n + 1 : 0;
}

uint32_t rts_aggr_inst_statsmlen(const void *block)
{
	uint32_t a = text_len(block, RTS_AGGR_STATS_NAME, RTS_AGGR_NAMELEN);
	uint32_t b = text_len(block, RTS_AGGR_STATS_IFNAME, RTS_AGGR_STATS_IFNAMELEN);
	return RTS_AGGR_STATS_FIXED + ((a + 3) & ~3u) + ((b + 3) & ~3u) + RTS_AGGR_STATS_BLOCK;
}

uint32_t rts_aggr_inst_statsmput(int op, uint32_t seq, const void *block, void *buf)
{
	uint32_t len = rts_aggr_inst_statsmlen(block);
	memset(buf, 0, RTS_AGGR_STATS_FIXED);
	auto *m = (struct rts_aggr_stats_msg *)buf;
	m->hdr.rtm_version = RTS_AGGR_STATS_VERSION;
	m->hdr.rtm_type = RTS_AGGR_STATS;
	m->hdr.rtm_op = (uint8_t)op;
	m->hdr.rtm_msglen = len;
	m->hdr.rtm_seq = seq;
	m->hdr.rtm_hdrlen = RTS_AGGR_STATS_FIXED;
	m->ags_name_len = text_len(block, RTS_AGGR_STATS_NAME, RTS_AGGR_NAMELEN);
	m->ags_ifname_len = text_len(block, RTS_AGGR_STATS_IFNAME, RTS_AGGR_STATS_IFNAMELEN);
	m->ags_stats_len = RTS_AGGR_STATS_BLOCK;
	auto *p = (uint8_t *)buf + RTS_AGGR_STATS_FIXED;
	const struct {
		uint32_t at, n;
	} texts[] = {{RTS_AGGR_STATS_NAME, m->ags_name_len},
		     {RTS_AGGR_STATS_IFNAME, m->ags_ifname_len}};
	for (auto &t : texts) {
		uint32_t padded = (t.n + 3) & ~3u;
		memset(p, 0, padded);
		if (t.n != 0)
			memcpy(p, (const uint8_t *)block + t.at, t.n - 1);
		p += padded;
	}
	memcpy(p, block, RTS_AGGR_STATS_BLOCK);
	p += RTS_AGGR_STATS_BLOCK;
	return (uint32_t)(p - (uint8_t *)buf);
}

void rts_sock_reply_deliver(struct socket *so, struct mbuf *m)
{
	struct sockbuf *sb = &so->so_rcv;
	if (sb_room(sb) < (u_int)m->m_pkthdr.len) {
		m_freem(m);
		return;
	}
	m->m_flags |= M_EOR;
	SOCKBUF_LOCK(sb);
	sbappendrecord_locked(sb, m);
	if (sb_notify(sb))
		sorwakeup_locked(so);
	else
		SOCKBUF_UNLOCK(sb);
}

// The driver's answer to one statistics request, written over the request
// and appended to the asking socket alone.
void aggr_inst_stats_reply(struct socket *so, struct mbuf *req, const void *block)
{
	if (so == nullptr || req == nullptr)
		return;
	if (block == nullptr) {
		m_freem(req);
		return;
	}
	uint32_t len = rts_aggr_inst_statsmlen(block);
	struct rts_legacy_hdr h;
	memset(&h, 0, sizeof(h));
	int have = req->m_pkthdr.len < (int)sizeof(h) ? req->m_pkthdr.len : (int)sizeof(h);
	m_copydata(req, 0, have, (caddr_t)&h);
	struct mbuf *m = rts_getbuf(len, req, M_WAITOK);
	if (m == nullptr) {
		m_freem(req);
		return;
	}
	auto *flat = (uint8_t *)malloc(len, M_AGGREGATOR, M_WAITOK | M_ZERO);
	if (flat == nullptr) {
		m_freem(m);
		return;
	}
	if (rts_aggr_inst_statsmput(h.rtm_op, h.rtm_seq, block, flat) != len)
		panic("%s(): length mismatch", "aggr_inst_stats_reply");
	m_copyback(m, 0, (int)len, (caddr_t)flat);
	free(flat, M_AGGREGATOR);
	rts_sock_reply_deliver(so, m);
}

} // extern "C"
