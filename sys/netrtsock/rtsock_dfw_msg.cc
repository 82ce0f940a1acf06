// Firewall filter messages: programs uploaded in chunks (type 14), counter
// reads and resets (type 22), log reads and clears (type 23), and the
// filter bindings an interface keeps (point-change element 245).

#include "net/dfw.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_if.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

#include "idl/idl_gen.h"

#define DFW_MSG_TYPE 14
#define DFW_MSG_VERSION 100
#define DFW_MSG_LEN 68
#define DFWS_HDR_LEN 48
#define DFWL_HDR_LEN 52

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

// Validates a complete program; frees it when refused.
int check_program(uint8_t *prog, uint32_t len)
{
	uint32_t code = rd32(prog + 328);
	if (rd32(prog) == DFW_MAGIC_SWAPPED)
		code = __builtin_bswap32(code);
	if (code / 4 > len / 4) {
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

int dfwmput(int op, uint32_t seq, int af, uint32_t index, uint32_t total,
	    const dfw_program_header *dph, int whole, struct mbuf **replies)
{
	struct mbuf *c = nullptr;
	auto *r = static_cast<dfw_msg *>(rts_idl_alloc(sizeof(dfw_msg), &c));
	if (r == nullptr)
		return ENOBUFS;
	memset(r, 0, sizeof *r);
	r->dfwm_hdr.rtm_version = DFW_MSG_VERSION;
	r->dfwm_hdr.rtm_type = DFW_MSG_TYPE;
	r->dfwm_hdr.rtm_op = uint8_t(op);
	r->dfwm_hdr.rtm_seq = seq;
	r->dfwm_hdr.rtm_hdrlen = DFW_MSG_LEN;
	r->dfwm_af = uint8_t(af);
	r->dfwm_total_len = total;
	r->dfwm_index = index;
	r->dfwm_whole = uint8_t(whole);
	uint32_t dlen = dph == nullptr ? 0 : whole ? total : DFW_HDR_LEN;
	if (dlen != 0) {
		void *p = rts_idl_alloc(dlen, &c);
		if (p == nullptr) {
			m_freem(c);
			return ENOBUFS;
		}
		memcpy(p, dph, dlen);
		r->dfwm_data = {static_cast<uint8_t *>(p), dlen};
	}
	r->dfwm_hdr.rtm_msglen = DFW_MSG_LEN + ((dlen + 3) & ~3u);
	struct mbuf **tail = replies;
	while (*tail != nullptr)
		tail = &(*tail)->m_nextpkt;
	*tail = c;
	return 0;
}

// The fixed-layout header with its data behind it, in one packet; a reply
// larger than a message can carry is refused.
int fixed_reply(const uint8_t *hdr, uint32_t hlen, struct mbuf *data, struct mbuf **reply)
{
	uint32_t dlen = 0;
	for (struct mbuf *x = data; x != nullptr; x = x->m_next)
		dlen += uint32_t(x->m_len);
	if (hlen + dlen > 65535) {
		m_freem(data);
		return ENOBUFS;
	}
	struct mbuf *r = rts_getbuf(hlen + ((dlen + 3) & ~3u), nullptr, M_NOWAIT);
	if (r == nullptr) {
		m_freem(data);
		return ENOBUFS;
	}
	uint8_t *p = mtod(r, uint8_t *);
	memset(p, 0, hlen + ((dlen + 3) & ~3u));
	memcpy(p, hdr, hlen);
	uint32_t at = hlen;
	for (struct mbuf *x = data; x != nullptr; x = x->m_next) {
		memcpy(p + at, mtod(x, uint8_t *), size_t(x->m_len));
		at += uint32_t(x->m_len);
	}
	m_freem(data);
	auto *h = reinterpret_cast<rts_legacy_hdr *>(p);
	h->rtm_msglen = hlen + ((dlen + 3) & ~3u);
	*reply = r;
	return 0;
}

// The fixed-layout checks shared by types 22 and 23.
int fixed_checks(struct mbuf *m, uint8_t *hdr, uint32_t need, uint32_t ver_from, uint32_t *vlen,
		 int nvar, const uint32_t *var_off)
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
	if (h->rtm_hdrlen < 24 || h->rtm_hdrlen < need)
		return EINVAL;
	uint32_t sum = h->rtm_hdrlen;
	for (int i = 0; i < nvar; i++) {
		uint16_t l;
		memcpy(&l, hdr + var_off[i], 2);
		sum += (l + 3u) & ~3u;
	}
	if (h->rtm_msglen < sum)
		return EMSGSIZE;
	*vlen = sum;
	return h->rtm_op == 4 || h->rtm_op == 5 || h->rtm_op == 6 ? 0 : EOPNOTSUPP;
}

struct pfe_sel {
	uint16_t a, b;
	uint32_t type;
};

} // namespace

extern "C" {

void rtcb_dfw_partial_free(routecb_t *rtcb)
{
	upload_free(rtcb);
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
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op;
	rtcb->rtm_type = DFW_MSG_TYPE;
	rtcb->rtm_op = uint8_t(op);
	uint32_t idx = 0, size = 0;
	dfw_program_header *out = nullptr;
	// An add or replace hands the program over whatever the outcome.
	int e = dfw_request(op, m->dfwm_af, m->dfwm_index,
			    reinterpret_cast<dfw_program_header *>(prog), &idx, &size, &out);
	rtcb->rtm_type = st;
	rtcb->rtm_op = so;
	if (e != 0 || (op != 4 && op != 5))
		return e;
	e = dfwmput(op, m->dfwm_hdr.rtm_seq, m->dfwm_af, idx, size, out, m->dfwm_whole, replies);
	return e != 0 ? e : -1;
}

int rts_dfwsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	uint8_t hdr[DFWS_HDR_LEN];
	static const uint32_t vars[] = {30, 40};
	uint32_t vlen;
	if (int e = fixed_checks(m, hdr, DFWS_HDR_LEN, 105, &vlen, 2, vars))
		return e;
	auto *h = reinterpret_cast<rts_legacy_hdr *>(hdr);
	uint8_t kind = hdr[23], ckind = hdr[22];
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
	rtcb->rtcb_pfestati = &sel;
	int e;
	if (h->rtm_op == 6) {
		e = dfwstats_reset(kind, index, nlen ? name : nullptr, uint32_t(strnlen(name, DFW_NAME_LEN)));
	} else {
		struct mbuf *data = nullptr;
		e = dfwstats_request(h->rtm_op, kind, start, ckind, nlen ? name : nullptr, flags & 1,
				     &index, &data, w36 != 0);
		if (e == 0) {
			uint8_t rh[DFWS_HDR_LEN];
			memcpy(rh, hdr, sizeof rh);
			auto *r = reinterpret_cast<rts_legacy_hdr *>(rh);
			r->rtm_version = 101;
			r->rtm_type = 22;
			r->rtm_hdrlen = DFWS_HDR_LEN;
			memcpy(rh + 24, &index, 4);
			uint16_t dl = data != nullptr ? uint16_t(data->m_pkthdr.len) : 0;
			memcpy(rh + 30, &dl, 2);
			rh[28] = 0;
			memset(rh + 40, 0, 2);
			e = fixed_reply(rh, DFWS_HDR_LEN, data, reply);
			if (e == 0)
				e = -1;
		}
	}
	rtcb->rtcb_pfestati = nullptr;
	return e == 35 ? 0 : e;
}

int rts_dfwlmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	uint8_t hdr[DFWL_HDR_LEN];
	static const uint32_t vars[] = {44};
	uint32_t vlen;
	if (int e = fixed_checks(m, hdr, DFWL_HDR_LEN, 100, &vlen, 1, vars))
		return e;
	auto *h = reinterpret_cast<rts_legacy_hdr *>(hdr);
	pfe_sel sel{};
	memcpy(&sel.a, hdr + 48, 2);
	memcpy(&sel.b, hdr + 50, 2);
	sel.type = 23;
	rtcb->rtcb_pfestati = &sel;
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
		uint8_t rh[DFWL_HDR_LEN];
		memcpy(rh, hdr, sizeof rh);
		auto *r = reinterpret_cast<rts_legacy_hdr *>(rh);
		r->rtm_version = 101;
		r->rtm_type = 22;  // the log reply carries the counters' type
		r->rtm_hdrlen = DFWL_HDR_LEN;
		uint16_t c16 = uint16_t(count);
		memcpy(rh + 26, &c16, 2);
		if (count != 0) {
			int32_t b[2] = {int32_t(boot.tv_sec), int32_t(boot.tv_usec)};
			memcpy(rh + 28, b, 8);
		}
		memcpy(rh + 40, &index, 4);
		uint16_t dl = data != nullptr ? uint16_t(data->m_pkthdr.len) : 0;
		memcpy(rh + 44, &dl, 2);
		rh[47] = 0;
		e = fixed_reply(rh, DFWL_HDR_LEN, data, reply);
		if (e == 0)
			e = -1;
	} else if (data != nullptr) {
		m_freem(data);
	}
	rtcb->rtcb_pfestati = nullptr;
	return e == 35 ? 0 : e;
}

// The filter bindings of an interface: {array of 8-byte bindings, count}.
struct dfw_apply_holder {
	dfw_bind *binds;
	uint32_t count;
};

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
