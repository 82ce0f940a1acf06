// Firewall filter messages: programs uploaded in chunks (type 14), counter
// reads and resets (type 22), log reads and clears (type 23), and the
// filter bindings an interface keeps (point-change element 245).

#include "netrtsock/feature/rtsock_dfw.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/feature/rtsock_gencfg.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

#include "idl/idl_gen.h"

#define DFW_MSG_TYPE RTS_DFW_MSG_TYPE
#define DFWS_HDR_LEN RTS_DFWS_HDR_LEN
#define DFWL_HDR_LEN RTS_DFWL_HDR_LEN
#define DFW_GENCFG_MAJOR 15
#define DFW_GENCFG_MINOR_HEAD 21

extern "C" uint32_t rts_dfwmlisteners;
extern "C" struct rts_feature_pair rts_dfwmreporters[];

namespace {

// What a socket has received of a program being uploaded.
struct dfw_upload {
	uint8_t *buf;
	uint32_t expected, received;
};

void upload_free(routecb_t *rtcb)
{
	auto *u = static_cast<dfw_upload *>(rtcb->rtcb_dfw_partial);
	if (u == nullptr)
		return;
	free(u->buf, M_IPFW);
	free(u, M_TEMP);
	rtcb->rtcb_dfw_partial = nullptr;
}

uint32_t rd32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// One chunk of an add or replace; *done gets the whole program.
int upload_chunk(routecb_t *rtcb, const dfw_msg *m, uint8_t **done, uint32_t *len)
{
	*done = nullptr;
	uint32_t clen = m->dfwm_data.len, off = m->dfwm_offset;
	auto *u = static_cast<dfw_upload *>(rtcb->rtcb_dfw_partial);
	if (off == 0) {
		upload_free(rtcb);
		if (m->dfwm_total_len < DFW_HDR_LEN || m->dfwm_total_len < clen)
			return EMSGSIZE;
		u = static_cast<dfw_upload *>(malloc(sizeof *u, M_TEMP, M_WAITOK | M_ZERO));
		uint8_t *b = static_cast<uint8_t *>(malloc(m->dfwm_total_len, M_IPFW, M_WAITOK));
		if (u == nullptr || b == nullptr) {
			free(u, M_TEMP);
			free(b, M_IPFW);
			return ENOMEM;
		}
		*u = {b, m->dfwm_total_len, 0};
		rtcb->rtcb_dfw_partial = u;
	} else if (u == nullptr) {
		return EINVAL;
	} else if (m->dfwm_total_len != u->expected || off != u->received ||
		   clen > u->expected - off) {
		upload_free(rtcb);
		return 52;  // ENETRESET: the upload is dropped
	}
	if (clen != 0)  // an empty chunk decodes without data
		memcpy(u->buf + off, m->dfwm_data.data, clen);
	u->received += clen;
	if (u->received < u->expected)
		return 0;
	*done = u->buf;
	*len = u->received;
	free(u, M_TEMP);
	rtcb->rtcb_dfw_partial = nullptr;
	return 0;
}

// Validates a complete program; frees it when refused. Every program is
// checked, whatever its code length says (an empty marks array then), and
// section lengths past what was received are refused before any
// allocation is sized by them.
int check_program(uint8_t *prog, uint32_t len)
{
	uint32_t pol = rd32(prog + 308), code = rd32(prog + 328);
	if (rd32(prog) == DFW_MAGIC_SWAPPED) {
		pol = __builtin_bswap32(pol);
		code = __builtin_bswap32(code);
	}
	if (pol > len || code > len) {
		free(prog, M_IPFW);
		return EINVAL;
	}
	auto *marks = static_cast<uint16_t *>(malloc(code / 2 + 2, M_IPFW, M_WAITOK));
	if (marks == nullptr) {
		free(prog, M_IPFW);
		return ENOMEM;
	}
	int e = dfw_check_filter(len, reinterpret_cast<dfw_program_header *>(prog), marks);
	free(marks, M_IPFW);
	if (e != 0)
		free(prog, M_IPFW);
	return e;
}

void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

uint32_t chain_len(const struct mbuf *m)
{
	uint32_t n = 0;
	for (; m != nullptr; m = m->m_next)
		n += uint32_t(m->m_len);
	return n;
}

// A fixed-layout reply: the header in a packet-header mbuf with the
// engine's data linked behind it, not copied. Data that does not fit one
// message is cut at buffer boundaries (the engines never let a record
// straddle two) into packets of at most 65535 bytes, each under a copy
// of the header; fix(header, piece length, more) finishes each copy.
// Nothing waits for memory: a shortage frees what was built and the
// rest of the data, and gives 55.
template <class Fix>
int split_reply(const uint8_t *hdr, uint32_t hlen, struct mbuf *data, struct mbuf **first,
		Fix fix)
{
	static const char zeros[4] = {};
	const uint32_t room = RTS_DFW_MAX_PACKET - hlen;
	if (data != nullptr)
		data->m_flags &= ~M_PKTHDR;
	bool split = chain_len(data) > room;
	struct mbuf *list = nullptr, **tail = &list, *rest = data;
	do {
		struct mbuf *piece = rest, *last = nullptr;
		uint32_t plen = 0;
		while (rest != nullptr && plen + uint32_t(rest->m_len) <= room) {
			plen += uint32_t(rest->m_len);
			last = rest;
			rest = rest->m_next;
		}
		if (last != nullptr)
			last->m_next = nullptr;
		else
			piece = nullptr;
		struct mbuf *h = piece != nullptr || rest == nullptr ? m_gethdr(M_NOWAIT, MT_DATA)
								    : nullptr;
		uint32_t pad = (4 - plen % 4) % 4;
		if (h != nullptr) {
			memcpy(mtod(h, uint8_t *), hdr, hlen);
			h->m_len = int(hlen);
			h->m_next = piece;
			piece = nullptr;
			if (pad != 0 && (m_append(h, int(pad), zeros) == 0 ||
					 chain_len(h) != hlen + plen + pad)) {
				m_freem(h);
				h = nullptr;
			}
		}
		if (h == nullptr) {
			m_freem(piece);
			m_freem(rest);
			rts_free_mbuf_pktlist(list);
			return ENOBUFS;
		}
		h->m_pkthdr.len = int(hlen + plen + pad);
		uint8_t *p = mtod(h, uint8_t *);
		reinterpret_cast<rts_legacy_hdr *>(p)->rtm_msglen = hlen + plen + pad;
		fix(p, plen, !split ? 0 : rest != nullptr ? 1 : 2);
		*tail = h;
		tail = &h->m_nextpkt;
	} while (rest != nullptr);
	*first = list;
	return 0;
}

void fixed_hdr(uint8_t *h, uint32_t hlen, int op, uint32_t seq)
{
	memset(h, 0, hlen);
	auto *r = reinterpret_cast<rts_legacy_hdr *>(h);
	r->rtm_version = RTS_DFW_FIXED_VERSION;
	r->rtm_type = 22;  // the log reply carries the counters' type too
	r->rtm_op = uint8_t(op);
	r->rtm_seq = seq;
	r->rtm_hdrlen = uint16_t(hlen);
}

// The fixed-layout checks shared by types 22 and 23: the fixed part is
// copied into a zeroed image of the current size, so an older or shorter
// message reads as zeros past its end.
int fixed_checks(struct mbuf *m, uint8_t *hdr, uint32_t need, uint32_t ver_from, int nvar,
		 const uint32_t *var_off)
{
	uint32_t total = uint32_t(m->m_pkthdr.len);
	if (total < sizeof(rts_legacy_hdr))
		return EMSGSIZE;
	memset(hdr, 0, need);
	m_copydata(m, 0, int(total < need ? total : need), reinterpret_cast<caddr_t>(hdr));
	auto *h = reinterpret_cast<rts_legacy_hdr *>(hdr);
	if (h->rtm_version > ver_from && (h->rtm_msglen < need || total < need))
		return EMSGSIZE;
	if (h->rtm_version > ver_from && h->rtm_hdrlen < need)
		return EINVAL;
	if (h->rtm_msglen < h->rtm_hdrlen || total < h->rtm_msglen)
		return EMSGSIZE;
	if (h->rtm_hdrlen < 24)
		return EINVAL;
	uint32_t sum = h->rtm_hdrlen;
	for (int i = 0; i < nvar; i++) {
		uint16_t l;
		memcpy(&l, hdr + var_off[i], 2);
		sum += (l + 3u) & ~3u;
	}
	if (h->rtm_msglen < sum)
		return EMSGSIZE;
	return h->rtm_op == 4 || h->rtm_op == 5 || h->rtm_op == 6 ? 0 : EOPNOTSUPP;
}

// The forwarding-engine statistics selector of a request.
struct pfe_sel {
	uint16_t a, b;
	uint32_t type;
};

void pfestati_enter(routecb_t *rtcb, pfe_sel *sel)
{
	if (rtcb->rtcb_pfestati != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_pfestati == NULL",
		      __FILE__, __LINE__);
	rtcb->rtcb_pfestati = sel;
}

// Kind 2 (the forwarding engines' filters) is this kernel's own on a
// single routing engine that is not a simulated chassis.
int served_kind(int kind)
{
	if (kind == 2 && qvt_re_type == 0 && tnp_chassis_id != 16 && !qvt_is_tamsi_palomyr())
		return 1;
	return kind;
}

const struct rts_feature_array dfwm_array = {"rts_dfwmlisteners", &rts_dfwmlisteners,
					     rts_dfwmreporters, RTS_FEV_1_TO_3, 0};

gencfg_t *filter_head(uint32_t index, bool next)
{
	int row = gencfg_row(DFW_GENCFG_MAJOR);
	const gencfg_procs *p = row >= 0 ? gencfg_procs_table[row] : nullptr;
	if (p == nullptr || p->get == nullptr || (next && p->getnext == nullptr))
		return nullptr;
	gencfg_msg q;
	memset(&q, 0, sizeof q);
	uint32_t key = __builtin_bswap32(index);
	q.gencfg_major_type = DFW_GENCFG_MAJOR;
	q.gencfg_minor_type = DFW_GENCFG_MINOR_HEAD;
	q.gencfg_flags = GENCFG_F_KEY;
	q.gencfg_key = {reinterpret_cast<uint8_t *>(&key), sizeof key};
	gencfg_t *g = p->get(&q);
	return next ? p->getnext(g, &q) : g;
}

} // namespace

extern "C" {

void rtcb_dfw_partial_free(routecb_t *rtcb)
{
	upload_free(rtcb);
}

uint32_t rts_dfwmlen(int whole, uint32_t dlen)
{
	return RTS_DFW_MSG_LEN + (((whole ? dlen : DFW_HDR_LEN) + 3) & ~3u);
}

// The data is the whole program (dlen bytes) when whole is set, else its
// 344-byte header; no data without a program.
int rts_dfwmput(int op, uint32_t seq, int af, uint32_t index, uint32_t total, uint32_t offset,
		uint32_t dlen, const void *data, int whole, struct mbuf **replies)
{
	struct mbuf *c = nullptr;
	auto *r = static_cast<dfw_msg *>(rtsm_mbuf_alloc(&c, sizeof(dfw_msg), 0, 1));
	if (r == nullptr)
		return ENOBUFS;
	memset(r, 0, sizeof *r);
	r->dfwm_hdr.rtm_version = RTS_DFW_MSG_VERSION;
	r->dfwm_hdr.rtm_type = DFW_MSG_TYPE;
	r->dfwm_hdr.rtm_op = uint8_t(op);
	r->dfwm_hdr.rtm_seq = seq;
	r->dfwm_hdr.rtm_hdrlen = RTS_DFW_MSG_LEN;
	r->dfwm_af = uint8_t(af);
	r->dfwm_total_len = total;
	r->dfwm_offset = offset;
	r->dfwm_index = index;
	r->dfwm_whole = uint8_t(whole);
	uint32_t n = data == nullptr ? 0 : whole ? dlen : DFW_HDR_LEN;
	if (n != 0) {
		void *p = rts_idl_alloc(n, &c);
		if (p == nullptr) {
			rtsm_mbuf_free(c);
			return ENOBUFS;
		}
		memcpy(p, data, n);
		r->dfwm_data = {static_cast<uint8_t *>(p), n};
	}
	r->dfwm_hdr.rtm_msglen = RTS_DFW_MSG_LEN + ((n + 3) & ~3u);
	rtsm_list_append(replies, c);
	return 0;
}

int rts_dfwmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<dfw_msg *>(body);
	int op = m->dfwm_hdr.rtm_op;
	uint8_t *prog = nullptr;
	uint32_t len = 0;
	if (op == 1 || op == 2) {
		if (int e = upload_chunk(rtcb, m, &prog, &len))
			return e;
		if (prog == nullptr)
			return 0;  // more chunks to come
		if (int e = check_program(prog, len))
			return e;
	} else {
		upload_free(rtcb);
		if (m->dfwm_data.len != 0 && m->dfwm_data.len < DFW_HDR_LEN)
			return EINVAL;
	}
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, DFW_MSG_TYPE, op);
	uint32_t idx = 0, size = 0;
	dfw_program_header *out = nullptr;
	// An add or replace hands the program over whatever the outcome.
	int e = dfw_request(op, m->dfwm_af, m->dfwm_index,
			    reinterpret_cast<dfw_program_header *>(prog), &idx, &size, &out);
	rts_feature_req_leave(&q);
	if (e != 0 || (op != 4 && op != 5))
		return e;
	return rts_dfwmput(op, m->dfwm_hdr.rtm_seq, m->dfwm_af, idx, size, 0, size, out,
			   m->dfwm_whole, replies);
}

void rts_dfwmreport(int event, int af, uint32_t index, uint32_t size, void *dph)
{
	rts_feature_report(&dfwm_array, event, [&](const struct rts_feature_pair &lp) {
		return ((rts_reporter_fn)lp.callback)(lp.arg, event, dph, uintptr_t(af),
						      uintptr_t(index), uintptr_t(size));
	});
}

// The listeners get the program header only.
int rts_dfwmreporter(void *arg, int event, void *obj, uintptr_t af, uintptr_t index,
		     uintptr_t size)
{
	auto *ring = static_cast<struct rts_ring *>(arg);
	if (!rts_feature_would_receive(ring, DFW_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_dfwmput(event, 0, int(af), uint32_t(index), uint32_t(size), 0, 0, obj, 0, &chain)) {
		rts_bumpseq(ring, 0, DFW_MSG_TYPE);
		return 0;
	}
	return rts_input_idl(chain, 0, ring, 255, RTS_OBJ_NONE, nullptr);
}

int rts_dfwsmput(int op, uint32_t seq, int kind, uint32_t index, struct mbuf **first,
		 struct mbuf *data)
{
	uint8_t h[DFWS_HDR_LEN];
	fixed_hdr(h, sizeof h, op, seq);
	h[23] = uint8_t(kind);
	put32(h + 24, index);
	return split_reply(h, sizeof h, data, first, [](uint8_t *p, uint32_t plen, int more) {
		p[28] = uint8_t(more);
		put16(p + 30, uint16_t(plen));
	});
}

int rts_dfwlmput(int op, uint32_t seq, int kind, int sel, const uint8_t *cursor, uint32_t index,
		 uint32_t arg, uint32_t count, struct mbuf **first, struct mbuf *data)
{
	uint8_t h[DFWL_HDR_LEN];
	fixed_hdr(h, sizeof h, op, seq);
	h[23] = uint8_t(kind);
	h[24] = uint8_t(sel);
	put16(h + 26, uint16_t(count));
	memcpy(h + 28, cursor, 8);
	put32(h + 36, arg);
	put32(h + 40, index);
	return split_reply(h, sizeof h, data, first, [](uint8_t *p, uint32_t plen, int more) {
		put16(p + 44, uint16_t(plen));
		p[47] = uint8_t(more);
		if (more != 0)
			put16(p + 26, uint16_t(plen / RTS_DFWL_ENTRY_LEN));
	});
}

int rts_dfwsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	uint8_t hdr[DFWS_HDR_LEN];
	static const uint32_t vars[] = {30, 40};
	if (int e = fixed_checks(m, hdr, DFWS_HDR_LEN, 105, 2, vars))
		return e;
	auto *h = reinterpret_cast<rts_legacy_hdr *>(hdr);
	int kind = served_kind(hdr[23]);
	uint8_t ckind = hdr[22];
	uint32_t index = rd32(hdr + 24), start = rd32(hdr + 32), w36 = rd32(hdr + 36);
	uint16_t nlen, flags;
	memcpy(&nlen, hdr + 30, 2);
	memcpy(&flags, hdr + 44, 2);
	char name[DFW_NAME_LEN + 1] = {};
	if (nlen != 0)
		m_copydata(m, h->rtm_hdrlen, nlen < DFW_NAME_LEN ? nlen : DFW_NAME_LEN, name);
	pfe_sel sel{};
	memcpy(&sel.a, hdr + 42, 2);
	memcpy(&sel.b, hdr + 46, 2);
	sel.type = 22;
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, 22, h->rtm_op);
	pfestati_enter(rtcb, &sel);
	int e;
	if (h->rtm_op == 6) {
		e = dfwstats_reset(kind, index, nlen ? name : nullptr,
				   uint32_t(strnlen(name, DFW_NAME_LEN)));
	} else {
		struct mbuf *data = nullptr;
		e = dfwstats_request(h->rtm_op, kind, start, ckind, nlen ? name : nullptr, flags & 1,
				     &index, &data, w36 != 0);
		if (e == 0)
			e = rts_dfwsmput(h->rtm_op, h->rtm_seq, kind, index, reply, data);
		else
			m_freem(data);
		if (e == 0)
			e = -1;
	}
	rts_feature_req_leave(&q);
	return e == 35 ? 0 : e;
}

int rts_dfwlmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	uint8_t hdr[DFWL_HDR_LEN];
	static const uint32_t vars[] = {44};
	if (int e = fixed_checks(m, hdr, DFWL_HDR_LEN, 100, 1, vars))
		return e;
	auto *h = reinterpret_cast<rts_legacy_hdr *>(hdr);
	pfe_sel sel{};
	memcpy(&sel.a, hdr + 48, 2);
	memcpy(&sel.b, hdr + 50, 2);
	sel.type = 23;
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, 23, h->rtm_op);
	pfestati_enter(rtcb, &sel);
	// The cursor is the time the caller has read up to (seconds, microseconds).
	struct timeval since;
	int32_t cur[2];
	memcpy(cur, hdr + 28, 8);
	since.tv_sec = cur[0];
	since.tv_usec = cur[1];
	uint32_t index = rd32(hdr + 40), arg = rd32(hdr + 36), count = 0;
	struct timeval boot{};
	struct mbuf *data = nullptr;
	int e = dfwlog_request(h->rtm_op, hdr[23], hdr[24], &since, hdr[46], &index, arg, &count,
			       &boot, &data);
	if (e == 0 && h->rtm_op != 6) {
		uint8_t c[8];
		memcpy(c, hdr + 28, 8);
		if (count != 0) {
			int32_t b[2] = {int32_t(boot.tv_sec), int32_t(boot.tv_usec)};
			memcpy(c, b, 8);
		}
		e = rts_dfwlmput(h->rtm_op, h->rtm_seq, hdr[23], hdr[24], c, index, arg, count, reply,
				 data);
		if (e == 0)
			e = -1;
	} else {
		m_freem(data);
	}
	rts_feature_req_leave(&q);
	return e == 35 ? 0 : e;
}

// The forwarding engines' own filter messages have no engine behind them
// in this system.
int rts_pfeimproc(struct mbuf *, struct mbuf **, routecb_t *)
{
	return EOPNOTSUPP;
}

int rts_pfesmproc(struct mbuf *, struct mbuf **, routecb_t *)
{
	return EOPNOTSUPP;
}

int rts_pfe_dwn_map_proc(struct mbuf *, struct mbuf **, routecb_t *)
{
	return EOPNOTSUPP;
}

gencfg_t *dfw_get_filter_head(uint32_t index)
{
	return filter_head(index, false);
}

gencfg_t *dfw_get_next_filter_head(uint32_t index)
{
	return filter_head(index, true);
}

void dfw_free_apply_info(void **info)
{
	auto *h = static_cast<dfw_apply_holder *>(*info);
	if (h == nullptr)
		return;
	free(h->binds, M_IPFW);
	free(h, M_IPFW);
	*info = nullptr;
}

int dfw_update_apply_info(void **info, const void *value, uint32_t len)
{
	if (len % sizeof(dfw_bind) != 0)
		return EINVAL;
	uint32_t n = len / sizeof(dfw_bind);
	if (n == 0) {
		dfw_free_apply_info(info);
		return 0;
	}
	auto *h = static_cast<dfw_apply_holder *>(malloc(sizeof(dfw_apply_holder), M_IPFW, M_NOWAIT));
	auto *b = static_cast<dfw_bind *>(malloc(len, M_IPFW, M_NOWAIT));
	if (h == nullptr || b == nullptr) {
		kern_log(LOG_ERR, "No memory to store dfw apply info.\n");
		free(h, M_IPFW);
		free(b, M_IPFW);
		return 0;
	}
	memcpy(b, value, len);
	*h = {b, n};
	dfw_free_apply_info(info);  // the old one goes only once the new is in place
	*info = h;
	return 0;
}

} // extern "C"
