// Blob messages: the type-72 message built for one blob (replies,
// listener reports, replication), the listener registry of index 32, and
// the type-86 statistics request that stores and reads a blob's
// statistics snapshot.

#include "netrtsock/feature/rtsock_gencfg.h"

#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// The fixed part of a statistics request and reply.
struct gencfg_stats_msg {
	// The header takes the first 24 bytes, which is why gsm_major is pinned at offset 24 below.
	struct rts_legacy_hdr gsm_hdr;
	uint16_t gsm_major;
	uint16_t gsm_minor;
	uint16_t gsm_keylen;
	// Offsets in this message count from its first byte, header included, so the first region
	// after the fixed part starts at 64.
	uint16_t gsm_keyoff;
	uint16_t gsm_tag;
	uint16_t gsm_spare0;
	// The first statistics region is filled in replies only; a store request supplies just the
	// second, through gsm_len2 and gsm_off2.
	uint32_t gsm_len1;
	uint16_t gsm_off1;
	uint16_t gsm_len2;
	uint16_t gsm_off2;
	uint16_t gsm_spare1;
	uint32_t gsm_flags;
	uint32_t gsm_id;
	uint8_t gsm_npeers;
	uint8_t gsm_spare2;
	uint16_t gsm_peeroff;
	uint16_t gsm_pfe_value;
	uint16_t gsm_pfe_flags;
};
// Requests are copied straight from the mbuf into this struct and replies straight out of it, so a
// shifted member would misread every message. These asserts stop the build if the layout moves.
static_assert(sizeof(struct gencfg_stats_msg) == 64);
static_assert(offsetof(struct gencfg_stats_msg, gsm_major) == 24);
static_assert(offsetof(struct gencfg_stats_msg, gsm_keyoff) == 30);
static_assert(offsetof(struct gencfg_stats_msg, gsm_tag) == 32);
static_assert(offsetof(struct gencfg_stats_msg, gsm_len1) == 36);
static_assert(offsetof(struct gencfg_stats_msg, gsm_off1) == 40);
static_assert(offsetof(struct gencfg_stats_msg, gsm_len2) == 42);
static_assert(offsetof(struct gencfg_stats_msg, gsm_off2) == 44);
static_assert(offsetof(struct gencfg_stats_msg, gsm_flags) == 48);
static_assert(offsetof(struct gencfg_stats_msg, gsm_id) == 52);
static_assert(offsetof(struct gencfg_stats_msg, gsm_npeers) == 56);
static_assert(offsetof(struct gencfg_stats_msg, gsm_peeroff) == 58);
static_assert(offsetof(struct gencfg_stats_msg, gsm_pfe_value) == 60);
static_assert(offsetof(struct gencfg_stats_msg, gsm_pfe_flags) == 62);

// Must equal the struct size asserted above, since it is both the copy length and the start of the
// variable parts.
#define GSM_FIXED 64u
#define GSM_PFE_ENGINE 0x3ff

extern "C" {

uint32_t rts_gencfg_listerners;
struct rts_feature_pair rts_gencfg_reporters[RTS_FEATURE_PAIRS];
static const struct rts_feature_array rts_gencfg_array = {
    "rts_gencfg_listerners", &rts_gencfg_listerners, rts_gencfg_reporters, RTS_FEV_1_TO_3, 0};

} // extern "C"

namespace {

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// Copies bytes into message memory, reserving the rounded size but reporting the true length. Null
// input, zero length and failed allocation all give an empty result, so the field is then simply
// absent.
idl_bytes put_bytes(const void *src, uint32_t len, struct mbuf **chain)
{
	if (src == nullptr || len == 0)
		return {};
	auto *p = (uint8_t *)rts_idl_alloc(round4(len), chain);
	if (p == nullptr)
		return {};
	memcpy(p, src, len);
	return {p, len};
}

// The blob's data read from its store into the message.
idl_bytes rts_gencfg_msg_put_blob(const gencfg_t *g, struct mbuf **chain)
{
	if (g->gencfg_blob_len == 0 || g->gencfg_data == nullptr)
		return {};
	auto *p = (uint8_t *)rts_idl_alloc(round4(g->gencfg_blob_len), chain);
	if (p == nullptr)
		return {};
	void *cookie = g->gencfg_store->read_init(g->gencfg_data);
	// A store that cannot start or finish the read yields an empty blob field, and the rest of the
	// message still goes out.
	if (cookie == nullptr || g->gencfg_store->read(&cookie, p, g->gencfg_blob_len) != 0)
		return {};
	return {p, g->gencfg_blob_len};
}

// Dependency copies with their target data; the kernel's own target
// pointer is not handed out.
void put_deps(const gencfg_t *g, gencfg_msg *b, struct mbuf **chain)
{
	// The pending mark is set on the blob's own entries before they are copied, so the copies
	// below carry it.
	for (uint32_t i = 0; i < g->gencfg_ndeps; i++)
		if (const gencfg_t *t = gencfg_dep_target(&g->gencfg_deps[i]))
			if (t->gencfg_flags & GENCFG_F_PENDING)
				g->gencfg_deps[i].dep_flags |= GENCFG_DEP_PENDING;
	if (!(g->gencfg_flags & GENCFG_F_DEPS) || g->gencfg_ndeps == 0)
		return;
	uint32_t n = g->gencfg_ndeps;
	auto *d = (gencfg_depinfo *)rts_idl_alloc(n * sizeof(gencfg_depinfo), chain);
	if (d == nullptr)
		return;
	for (uint32_t i = 0; i < n; i++) {
		d[i] = g->gencfg_deps[i];
		d[i].dep_handle = 0;
		// The struct copy above brought along a pointer into the blob's memory; this replaces it
		// with one into the message.
		d[i].dep_key = put_bytes(g->gencfg_deps[i].dep_key.data, g->gencfg_deps[i].dep_key.len,
					 chain);
	}
	b->gencfg_deps = {d, n};
}

} // namespace

extern "C" {

// Builds one blob message and appends it to list. ENOBUFS is returned only when the fixed part
// cannot be allocated; a later part that cannot be copied is left empty.
int rts_gencfgmput(int op, uint32_t seq, const gencfg_t *g, struct mbuf **list)
{
	struct mbuf *c = nullptr;
	auto *b = (gencfg_msg *)rtsm_mbuf_alloc(&c, sizeof(gencfg_msg), RTSM_PKTHDR, 1);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	rts_hdr &h = b->gencfg_hdr;
	h.rtm_version = RTS_GENCFG_VERSION;
	h.rtm_type = RTS_GENCFG_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_flags = (g->gencfg_flags & GENCFG_F_PRIVATE)	    ? RTS_FLAG_PRIVATE
		      : (g->gencfg_flags & GENCFG_F_CHASSIS_LOCAL) ? RTS_FLAG_CHASSIS_LOCAL
								   : 0;
	h.rtm_seq = seq;
	h.rtm_hdrlen = sizeof(gencfg_msg);
	b->gencfg_major_type = g->gencfg_major_type;
	b->gencfg_minor_type = g->gencfg_minor_type;
	b->gencfg_stored = g->gencfg_tag;
	b->gencfg_flags = g->gencfg_flags;
	b->gencfg_id = g->gencfg_id;
	if (g->gencfg_npeers != 0) {
		idl_bytes p = put_bytes(g->gencfg_peers, g->gencfg_npeers * 12u, &c);
		// The count drops to zero when the copy failed, so a reader does not walk a missing array.
		b->gencfg_peers = {(gencfg_peerinfo *)p.data, p.data != nullptr ? g->gencfg_npeers : 0u};
	}
	// The key proper starts after the 4 leading bytes of the buffer.
	if ((g->gencfg_flags & GENCFG_F_KEY) && g->gencfg_keybuf != nullptr)
		b->gencfg_key = put_bytes(g->gencfg_keybuf + 4, g->gencfg_keylen, &c);
	put_deps(g, b, &c);
	if (g->gencfg_blob_len != 0 && g->gencfg_data != nullptr) {
		b->gencfg_blob = rts_gencfg_msg_put_blob(g, &c);
		// The message names the store by index, so a blob held by a store with no index cannot be
		// described and stops the kernel.
		int idx = gencfg_mem_mgr_index(g->gencfg_store);
		if (idx < 0)
			panic("%s: Invalid memory manager\n", "gencfg_blob_external_stored");
		b->gencfg_mem_mgr = (uint16_t)idx;
	}
	rtsm_list_append(list, c);
	return 0;
}

// The callback is cast to the generic type for storage, and rts_gencfg_report casts it back to
// rts_reporter_fn before calling it. The two casts must stay matched.
int rts_gencfg_register(int remove, rts_reporter_fn fn, void *arg)
{
	return rts_feature_register(&rts_gencfg_array, remove, (rts_feature_cb)fn, arg);
}

void rts_gencfg_report(int op, gencfg_t *g)
{
	rts_feature_report(&rts_gencfg_array, op, [&](const struct rts_feature_pair &lp) {
		return ((rts_reporter_fn)lp.callback)(lp.arg, op, g, 0, 0, 0);
	});
}

// A listener callback in the form rts_gencfg_report expects, with the receiving ring as its
// argument. A message that cannot be built is noted through rts_bumpseq and still returns 0.
int rts_gencfg_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *g = (const gencfg_t *)obj;
	if (g == nullptr || !rts_feature_would_receive(ring, RTS_GENCFG_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_gencfgmput(event, 0, g, &chain) != 0) {
		rts_bumpseq(ring, 0, RTS_GENCFG_MSG_TYPE);
		return 0;
	}
	return rts_input_idl(chain, 0, ring, 255, RTS_GENCFG_LISTENER, g);
}

} // extern "C"

// --- Statistics requests (type 86) ---------------------------------------------

namespace {

struct pfe_stats_instr {
	uint16_t pi_flags, pi_engine, pi_type;
};

// Checks the fixed part before anything relies on it. Refusing majors without a row here is what
// lets gencfg_stats_get_node index the handler table directly.
int rts_gencfg_stats_validate_msg(const struct gencfg_stats_msg &q, uint32_t len)
{
	// The length field is held to the minimum only for versions above 104.
	if ((q.gsm_hdr.rtm_version > 104 && q.gsm_hdr.rtm_msglen < GSM_FIXED) ||
	    q.gsm_hdr.rtm_hdrlen < GSM_FIXED || gencfg_row(q.gsm_major) < 0)
		return EINVAL;
	// The regions the request names lie inside the message.
	if ((q.gsm_flags & GENCFG_F_KEY) &&
	    (uint32_t)q.gsm_keyoff + q.gsm_keylen > len)
		return EINVAL;
	if (q.gsm_hdr.rtm_op == 1 && (uint32_t)q.gsm_off2 + q.gsm_len2 > len)
		return EINVAL;
	return 0;
}

// The two low flag bits must be both clear or both set. When set, the low ten bits of the value
// must be non-zero, so 0x400 is refused and 0x401 accepted.
bool pfe_flags_ok(const struct gencfg_stats_msg &q)
{
	uint16_t f = q.gsm_pfe_flags & 3;
	return f == 0 || (f == 3 && (q.gsm_pfe_value & GSM_PFE_ENGINE) != 0);
}

// Finds the blob through its major type's own get handler, using a lookup message put together on
// the stack. An oversized key or a missing handler gives null, which callers report as ENOENT.
gencfg_t *gencfg_stats_get_node(const struct gencfg_stats_msg &q, struct mbuf *m)
{
	uint8_t key[GENCFG_MAX_KEY];
	gencfg_msg look = {};
	look.gencfg_major_type = q.gsm_major;
	look.gencfg_minor_type = q.gsm_minor;
	look.gencfg_flags = q.gsm_flags;
	look.gencfg_id = q.gsm_id;
	if (q.gsm_flags & GENCFG_F_KEY) {
		if (q.gsm_keylen > sizeof key)
			return nullptr;
		m_copydata(m, q.gsm_keyoff, q.gsm_keylen, (caddr_t)key);
		// Points at the local array, so look is good only for the duration of the get call below.
		look.gencfg_key = {key, q.gsm_keylen};
	}
	const struct gencfg_procs *p = gencfg_procs_table[gencfg_row(q.gsm_major)];
	return p != nullptr && p->get != nullptr ? p->get(&look) : nullptr;
}

int store_snapshot(gencfg_t *g, const struct gencfg_stats_msg &q, struct mbuf *m);

int store_stats(const struct gencfg_stats_msg &q, struct mbuf *m)
{
	if (q.gsm_len2 == 0 || q.gsm_off2 == 0) {
		kern_log(LOG_ERR, "%s, %d clear stats invalid values: offset %d len %d ",
			 "rts_gencfg_statsmproc", __LINE__, q.gsm_off2, q.gsm_len2);
		return EINVAL;
	}
	gencfg_t *g = gencfg_stats_get_node(q, m);
	if (g == nullptr)
		return ENOENT;
	// The snapshot counts in the blob's total size.
	uint32_t before = gencfg_total_size(g);
	int e = store_snapshot(g, q, m);
	// Runs after a failure too, because store_snapshot may have freed the old buffer before
	// running out of memory.
	gencfg_adjust_total(g, before);
	return e;
}

int store_snapshot(gencfg_t *g, const struct gencfg_stats_msg &q, struct mbuf *m)
{
	if (g->gencfg_stats == nullptr) {
		g->gencfg_stats = (struct gencfg_stats_block *)malloc(sizeof(struct gencfg_stats_block),
								   M_GENCFG, M_NOWAIT | M_ZERO);
		if (g->gencfg_stats == nullptr)
			return ENOMEM;
	}
	struct gencfg_stats_block *s = g->gencfg_stats;
	// A snapshot of the same length is overwritten in place; a different length needs a new
	// buffer.
	if (s->gs_len2 != q.gsm_len2 || s->gs_buf2 == nullptr) {
		free(s->gs_buf2, M_GENCFG);
		// The length is cleared before the allocation so that a failure leaves an empty region and
		// not a stale length beside a null buffer.
		s->gs_len2 = 0;
		s->gs_buf2 = malloc(q.gsm_len2, M_GENCFG, M_NOWAIT);
		if (s->gs_buf2 == nullptr) {
			kern_log(LOG_INFO, "%s: no memory\n", "rts_gencfg_statsmproc");
			return ENOMEM;
		}
	}
	m_copydata(m, q.gsm_off2, q.gsm_len2, (caddr_t)s->gs_buf2);
	s->gs_len2 = q.gsm_len2;
	return 0;
}

// Appends one region with zeroed padding and returns the next free offset: 10 bytes at 88 end at
// 98, and the result is 100. An empty region leaves the offset as it was.
uint32_t put_part(uint8_t *out, uint32_t at, const void *src, uint32_t len)
{
	if (src == nullptr || len == 0)
		return at;
	memcpy(out + at, src, len);
	memset(out + at + len, 0, round4(len) - len);
	return at + round4(len);
}

// Writes the reply into out (rts_gencfg_stats_mlen bytes); returns the
// bytes written.
uint32_t rts_gencfg_stats_mput(const gencfg_t *g, const struct gencfg_stats_msg &q, uint8_t *out,
			       uint32_t total)
{
	struct gencfg_stats_msg r = {};
	r.gsm_hdr.rtm_version = RTS_GENCFG_VERSION;
	r.gsm_hdr.rtm_type = RTS_GENCFG_STATS_TYPE;
	r.gsm_hdr.rtm_op = q.gsm_hdr.rtm_op;
	r.gsm_hdr.rtm_msglen = total;
	r.gsm_hdr.rtm_seq = q.gsm_hdr.rtm_seq;
	r.gsm_hdr.rtm_hdrlen = GSM_FIXED;
	r.gsm_major = g->gencfg_major_type;
	r.gsm_minor = g->gencfg_minor_type;
	r.gsm_tag = g->gencfg_tag;
	r.gsm_flags = g->gencfg_flags;
	r.gsm_id = g->gencfg_id;
	r.gsm_npeers = g->gencfg_npeers;
	r.gsm_peeroff = GSM_FIXED;
	// Peers come first, right after the fixed part. With 2 peers, a 10-byte key and 8 bytes of
	// second statistics, the key lands at 88, the statistics at 100, and the end is 108.
	uint32_t at = put_part(out, GSM_FIXED, g->gencfg_peers, g->gencfg_npeers * 12u);
	if ((g->gencfg_flags & GENCFG_F_KEY) && g->gencfg_keybuf != nullptr) {
		r.gsm_keylen = g->gencfg_keylen;
		r.gsm_keyoff = (uint16_t)at;
		at = put_part(out, at, g->gencfg_keybuf + 4, g->gencfg_keylen);
	}
	if (const struct gencfg_stats_block *s = g->gencfg_stats) {
		if (s->gs_buf1 != nullptr && s->gs_len1 != 0) {
			r.gsm_len1 = s->gs_len1;
			r.gsm_off1 = (uint16_t)at;
			at = put_part(out, at, s->gs_buf1, s->gs_len1);
		}
		if (s->gs_buf2 != nullptr && s->gs_len2 != 0) {
			r.gsm_len2 = (uint16_t)s->gs_len2;
			r.gsm_off2 = (uint16_t)at;
			at = put_part(out, at, s->gs_buf2, s->gs_len2);
		}
	}
	// The fixed part goes in last, since its offsets are known only once the regions have been
	// placed.
	memcpy(out, &r, sizeof r);
	return at;
}

int rts_gencfg_stats_mput_chain(const gencfg_t *g, const struct gencfg_stats_msg &q,
				struct mbuf *req, struct mbuf **reply)
{
	uint32_t len = rts_gencfg_stats_mlen(g);
	auto *flat = (uint8_t *)malloc(len, M_TEMP, M_NOWAIT | M_ZERO);
	if (flat == nullptr)
		return ENOMEM;
	uint32_t put = rts_gencfg_stats_mput(g, q, flat, len);
	// The sizing and writing functions walk the same parts separately. A difference means one was
	// changed without the other, and the reply cannot be trusted.
	if (put != len)
		panic("%s: length mismatch, allocated %d bytes, wrote %d bytes",
		      "rts_gencfg_stats_mput_chain", (int)len, (int)put);
	struct mbuf *m = rts_getbuf(len, req, M_NOWAIT);
	if (m == nullptr) {
		free(flat, M_TEMP);
		return ENOBUFS;
	}
	m_copyback(m, 0, (int)len, (caddr_t)flat);
	free(flat, M_TEMP);
	*reply = m;
	// Minus one, not 0, tells the caller that a reply was produced; failures are positive errno
	// values.
	return -1;
}

// Looks the blob up with the request's statistics instruction attached to the rtcb. From the
// install to the leave, errors travel in e so that the two calls stay paired.
int read_stats(const struct gencfg_stats_msg &q, struct mbuf *m, struct mbuf **reply,
	       routecb_t *rtcb)
{
	struct rts_feature_req fq;
	rts_feature_req_install(&fq, rtcb, RTS_GENCFG_STATS_TYPE, q.gsm_hdr.rtm_op);
	if (rtcb->rtcb_pfestati != nullptr)
		panic("Assertion %s (file %s, line %d) failed!",
		      "current_rtcb->rtcb_pfestati == NULL", __FILE__, __LINE__);
	struct pfe_stats_instr instr = {q.gsm_pfe_flags, q.gsm_pfe_value, RTS_GENCFG_STATS_TYPE};
	// Set before the lookup, so that it is in place while the major type's get handler runs.
	rtcb->rtcb_pfestati = &instr;
	int e = 0;
	gencfg_t *g = gencfg_stats_get_node(q, m);
	if (g == nullptr)
		e = ENOENT;
	else if (q.gsm_hdr.rtm_op == RTM_GET)
		e = rts_gencfg_stats_mput_chain(g, q, m, reply);
	rts_feature_req_leave(&fq);
	return e;
}

} // namespace

extern "C" {

// Must count exactly what rts_gencfg_stats_mput writes, padding included: 2 peers, a 10-byte key
// and 8 bytes of statistics give 64 + 24 + 12 + 8 = 108.
uint32_t rts_gencfg_stats_mlen(const gencfg_t *g)
{
	uint32_t n = GSM_FIXED + 12u * g->gencfg_npeers;
	if ((g->gencfg_flags & GENCFG_F_KEY) && g->gencfg_keybuf != nullptr)
		n += round4(g->gencfg_keylen);
	if (const struct gencfg_stats_block *s = g->gencfg_stats)
		n += (s->gs_buf1 != nullptr ? round4(s->gs_len1) : 0) +
		     (s->gs_buf2 != nullptr ? round4(s->gs_len2) : 0);
	return n;
}

int rts_gencfg_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	uint32_t len = m != nullptr ? (uint32_t)m->m_pkthdr.len : 0;
	if (len < GSM_FIXED || rtcb == nullptr)
		return EINVAL;
	struct gencfg_stats_msg q;
	m_copydata(m, 0, GSM_FIXED, (caddr_t)&q);
	// The smaller of the claimed and actual lengths bounds the regions, so offsets cannot reach
	// past either.
	if (q.gsm_hdr.rtm_msglen < len)
		len = q.gsm_hdr.rtm_msglen;
	if (int e = rts_gencfg_stats_validate_msg(q, len))
		return e;
	int op = q.gsm_hdr.rtm_op;
	if (op != 1 && op != 3 && op != 4 && op != 6)
		return EOPNOTSUPP;
	// Requests other than a store must fit in a single mbuf. A store may span a chain, as its data
	// is gathered with m_copydata.
	if (op != 1 && m->m_next != nullptr) {
		kern_log(LOG_ERR, "%s, %d stats gencfg msg too large, operation: %d size %d \n",
			 "rts_gencfg_statsmproc", __LINE__, op, (int)m->m_pkthdr.len);
		return EMSGSIZE;
	}
	if (!pfe_flags_ok(q))
		return EINVAL;
	if (op == 1)
		return store_stats(q, m);
	return read_stats(q, m, reply, rtcb);
}

} // extern "C"
