// Route-class statistics requests (plain-structure type 29): the traffic
// counters of the route classes on one logical interface, with the class
// named in name table 1, 2 or 4. The counter records come from the
// forwarding engines through the control block's statistics request; no
// engine answers in this system, so a reply carries the header, the names
// and the request data without class blocks.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/route/rtsock_ntbl.h"
#include "netrtsock/route/rtsock_rtsm.h"

#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Answers a request for the statistics of a route class on one logical interface. rts_rtcsmproc
// copies the request to a local buffer, checks its lengths and names, marks the control block as
// serving it and lets rtcs_request resolve class and interface. For RTM_GET, rts_rtcsmbuild then
// writes the header, the padded names, the request data and a block for each usable counter record
// it is handed. The control block is restored before returning, as it points at the handler's
// stack meanwhile.
#define RTCS_TYPE 29
#define RTCS_HDRLEN 48
#define RTCS_MAXLEN 2048
#define RTCS_DATA_COPY 28
#define RTCS_REC_LEN 172
#define RTCS_DEVNAME_MAX 63
#define RTCS_CLASSNAME_MAX 60

// The request and the reply's header.
struct rts_rtcs_msg {
	struct rts_legacy_hdr rcs_hdr;
	uint32_t rcs_unit;       // reply: the interface word
	uint16_t rcs_class;
	uint16_t rcs_pad30;
	uint32_t rcs_ifl_index;
	uint8_t rcs_af;
	uint8_t rcs_devlen;      // with the NUL
	uint8_t rcs_classlen;    // with the NUL
	uint8_t rcs_kind;
	uint16_t rcs_datalen;
	uint16_t rcs_pfe_flags;
	uint16_t rcs_pfe_engine;
	uint16_t rcs_pad46;
};
// Requests are copied straight into this structure and replies written through it, so moving a
// field changes the message format.
static_assert(sizeof(struct rts_rtcs_msg) == RTCS_HDRLEN);
static_assert(offsetof(struct rts_rtcs_msg, rcs_unit) == 24);
static_assert(offsetof(struct rts_rtcs_msg, rcs_class) == 28);
static_assert(offsetof(struct rts_rtcs_msg, rcs_ifl_index) == 32);
static_assert(offsetof(struct rts_rtcs_msg, rcs_af) == 36);
static_assert(offsetof(struct rts_rtcs_msg, rcs_devlen) == 37);
static_assert(offsetof(struct rts_rtcs_msg, rcs_classlen) == 38);
static_assert(offsetof(struct rts_rtcs_msg, rcs_kind) == 39);
static_assert(offsetof(struct rts_rtcs_msg, rcs_datalen) == 40);
static_assert(offsetof(struct rts_rtcs_msg, rcs_pfe_flags) == 42);
static_assert(offsetof(struct rts_rtcs_msg, rcs_pfe_engine) == 44);

__BEGIN_DECLS
int rts_rtcsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rtcs_request(int op, int kind, int af, uint16_t *class_id, const char *devname,
		 const char *classname, uint32_t unit, uint32_t ifl_index, uint32_t flags,
		 uint32_t *out_index);
struct ifstate *rtcs_get_ifs_for_stats_request(int kind, uint32_t class_id);
uint32_t rtcs_build_rtclass_stats_block(int table, const uint8_t *rec, uint32_t reclen,
					uint8_t *out, uint32_t room);
int rts_rtcsmbuild(const struct rts_rtcs_msg *req, uint16_t class_id, const char *devname,
		   const char *classname, ifl_t *ifl, const uint8_t *data, const uint8_t *recs,
		   uint32_t recs_len, struct mbuf **reply);
__END_DECLS

namespace {

uint32_t pad4(uint32_t n)
{
	return (n + 3u) & ~3u;
}

// The name table and family flag of a class kind.
int table_of_kind(int kind)
{
	// Kinds other than 1 and 2 fall to table 4. flag_of_kind splits them the same way, so the two
	// must change together.
	return kind == 1 ? 1 : kind == 2 ? 2 : 4;
}

uint64_t flag_of_kind(int kind)
{
	return kind == 1 ? 0x100 : kind == 2 ? 0x2000 : 0x4000;
}

// A name of at most max characters with its NUL inside len bytes, or null.
const char *name_in(const uint8_t *p, uint32_t len, uint32_t max)
{
	// Null stands for an absent name as well as a bad one; the caller tells them apart by testing
	// the length first.
	if (len == 0)
		return nullptr;
	// The order matters: strlen runs only once a NUL is known to lie inside len. Its result also
	// turns down an inner NUL: "ab", NUL, "c", NUL has len 5 but strlen 2 instead of 4.
	if (len > max + 1 || p[len - 1] != 0 || strlen((const char *)p) != len - 1)
		return nullptr;
	return (const char *)p;
}

} // namespace

extern "C" {

struct ifstate *rtcs_get_ifs_for_stats_request(int kind, uint32_t class_id)
{
	// A numbering apart from table_of_kind's: here 9 means table 1 and 10 means table 2.
	if (kind == 9)
		return ntbl_get_ifstate(1, class_id);
	if (kind == 10)
		return ntbl_get_ifstate(2, class_id);
	return nullptr;
}

int rtcs_request(int op, int kind, int af, uint16_t *class_id, const char *devname,
		 const char *classname, uint32_t unit, uint32_t ifl_index, uint32_t flags,
		 uint32_t *out_index)
{
	(void)op;
	(void)flags;
	*out_index = 0;
	// With neither id nor name the class lookup is skipped and only the interface is checked.
	// Otherwise the id found goes back to the caller, who puts it in the reply.
	if (*class_id != 0 || classname != nullptr) {
		uint16_t id = *class_id;
		uint8_t nlen = classname != nullptr ? (uint8_t)strlen(classname) : 0;
		const char *nm = classname;
		if (int e = ntbl_request(RTM_GET, table_of_kind(kind), &id, &nlen, &nm, nullptr,
					 nullptr, nullptr))
			return e;
		*class_id = id;
	}
	if (devname == nullptr && ifl_index == 0)
		return EINVAL;
	ifl_t *ifl = nullptr;
	// An index wins over the device name; the unit matters only when the name is used.
	if (ifl_index != 0) {
		ifl = iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], ifl_index)
					    : nullptr;
	} else {
		ifd_t *ifd = ifd_find(devname, (int)strlen(devname));
		ifl = ifd != nullptr ? ifl_find(ifd, unit) : nullptr;
	}
	if (ifl == nullptr)
		return ENXIO;
	*out_index = ifl->ifl_index;
	// The interface must carry the requested family with the flag of this class kind, 0x2000 for
	// kind 2. *out_index is already set if this fails, so the return value has to be tested first.
	for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
		if (f->iff_af == af && (f->iff_flags & flag_of_kind(kind)))
			return 0;
	return ENOENT;
}

uint32_t rtcs_build_rtclass_stats_block(int table, const uint8_t *rec, uint32_t reclen,
					uint8_t *out, uint32_t room)
{
	// A record: three 64-bit counters, a 32-bit value, the class id.
	if (reclen < 30)
		return 0;
	uint16_t id;
	memcpy(&id, rec + 28, 2);
	uint16_t qid = id;
	uint8_t nlen = 0;
	const char *nm = nullptr;
	if (ntbl_request(RTM_GET, table, &qid, &nlen, &nm, nullptr, nullptr, nullptr) != 0 ||
	    nm == nullptr)
		return 0;   // a class the name table lacks is passed over
	// The name and its NUL from byte 32: (length + 36) rounded down.
	uint32_t blen = ((uint32_t)nlen + 36u) & ~3u;
	// A block that does not fit is left out whole. A 5-character name gives (5 + 36) & ~3 = 40
	// bytes: 32 fixed, 6 for name and NUL, 2 of padding.
	if (blen > room)
		return 0;
	memset(out, 0, blen);
	memcpy(out, rec, 28);
	memcpy(out + 28, &id, 2);
	uint16_t l16 = (uint16_t)blen;
	memcpy(out + 30, &l16, 2);
	// The NUL comes from the clearing above, as nlen does not count it.
	memcpy(out + 32, nm, nlen);
	return blen;
}

int rts_rtcsmbuild(const struct rts_rtcs_msg *req, uint16_t class_id, const char *devname,
		   const char *classname, ifl_t *ifl, const uint8_t *data, const uint8_t *recs,
		   uint32_t recs_len, struct mbuf **reply)
{
	uint32_t dl = devname != nullptr ? (uint32_t)strlen(devname) + 1 : 0;
	uint32_t cl = classname != nullptr ? (uint32_t)strlen(classname) + 1 : 0;
	// An upper bound, cut to the true size at the end: each record, even a partial one, gets room
	// for a 255-character name. Without records, names of 8 and 4 characters plus data take 48 +
	// 12 + 8 + 28 = 96.
	uint32_t len = RTCS_HDRLEN + pad4(dl) + pad4(cl) + (data != nullptr ? RTCS_DATA_COPY : 0);
	uint32_t nrec = recs_len / RTCS_REC_LEN + (recs_len % RTCS_REC_LEN != 0);
	len += nrec * pad4(36u + 255u);
	if (len > MCLBYTES)
		return EMSGSIZE;
	struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
	if (r == nullptr)
		return ENOBUFS;
	uint8_t *b = mtod(r, uint8_t *);
	memset(b, 0, len);
	auto *h = (struct rts_rtcs_msg *)b;
	h->rcs_hdr = req->rcs_hdr;
	h->rcs_hdr.rtm_reserved = 0;
	h->rcs_hdr.rtm_hdrlen = RTCS_HDRLEN;
	h->rcs_unit = ifl->ifl_subunit;
	h->rcs_class = class_id;
	h->rcs_ifl_index = ifl->ifl_index;
	h->rcs_af = req->rcs_af;
	h->rcs_kind = req->rcs_kind;
	h->rcs_devlen = (uint8_t)dl;
	h->rcs_classlen = (uint8_t)cl;
	uint8_t *p = b + RTCS_HDRLEN;
	if (dl != 0)
		memcpy(p, devname, dl);
	p += pad4(dl);
	if (cl != 0)
		memcpy(p, classname, cl);
	p += pad4(cl);
	if (data != nullptr) {
		memcpy(p, data, RTCS_DATA_COPY);
		p += RTCS_DATA_COPY;
		h->rcs_datalen = RTCS_DATA_COPY;
	}
	int table = table_of_kind(req->rcs_kind);
	for (uint32_t off = 0; off < recs_len; off += RTCS_REC_LEN) {
		// A short tail is passed as 22 bytes, under the 30 the block builder needs, so it adds
		// nothing.
		uint32_t rl = recs_len - off < RTCS_REC_LEN ? 22 : RTCS_REC_LEN;
		p += rtcs_build_rtclass_stats_block(table, recs + off, rl, p,
						    (uint32_t)(b + len - p));
	}
	uint32_t used = (uint32_t)(p - b);
	h->rcs_hdr.rtm_msglen = used;
	r->m_len = r->m_pkthdr.len = (int)used;
	*reply = r;
	return 0;
}

int rts_rtcsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	// The upper limit also keeps the copy below inside buf.
	if (len < sizeof(struct rts_legacy_hdr) || len > RTCS_MAXLEN)
		return EMSGSIZE;
	uint8_t buf[RTCS_MAXLEN];
	m_copydata(m, 0, (int)len, (caddr_t)buf);
	struct rts_rtcs_msg h = {};
	memcpy(&h, buf, len < sizeof h ? len : sizeof h);
	uint32_t hl = h.rcs_hdr.rtm_hdrlen;
	if (hl < sizeof(struct rts_legacy_hdr))
		return EINVAL;
	// From here on hl is at most len. A header under 48 bytes fails either way: with EMSGSIZE for
	// versions above 99, with EINVAL just below for older ones.
	if ((h.rcs_hdr.rtm_version > 99 && (len < RTCS_HDRLEN || hl < RTCS_HDRLEN)) || len < hl)
		return EMSGSIZE;
	if (hl < RTCS_HDRLEN)
		return EINVAL;   // the fields the request needs are past a shorter header
	uint32_t dl = h.rcs_devlen, cl = h.rcs_classlen;
	// Names are counted with their padding, the data without. This has to precede name_in, which
	// reads at these offsets.
	uint32_t need = hl + pad4(dl) + pad4(cl) + h.rcs_datalen;
	if (need > len)
		return EMSGSIZE;
	const char *dev = nullptr, *cls = nullptr;
	if (dl != 0 && (dev = name_in(buf + hl, dl, RTCS_DEVNAME_MAX)) == nullptr)
		return EINVAL;
	if (cl != 0 && (cls = name_in(buf + hl + pad4(dl), cl, RTCS_CLASSNAME_MAX)) == nullptr)
		return EINVAL;
	// Shorter data is left out of the reply; of longer data the builder copies the first 28 bytes.
	const uint8_t *data = h.rcs_datalen >= RTCS_DATA_COPY ? buf + hl + pad4(dl) + pad4(cl)
							      : nullptr;
	int op = h.rcs_hdr.rtm_op;
	if (op != RTM_GET && op != 6)
		return EOPNOTSUPP;
	struct rts_pfe_instr instr = {h.rcs_pfe_flags, h.rcs_pfe_engine, RTCS_TYPE};
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op;
	rtcb->rtm_type = RTCS_TYPE;
	rtcb->rtm_op = (uint8_t)op;
	if (rtcb->rtcb_pfestati != nullptr)
		panic("Assertion %s (file %s, line %d) failed!",
		      "current_rtcb->rtcb_pfestati == NULL", __FILE__, __LINE__);
	// instr lives in this stack frame, so a return added before the pointer is cleared would leave
	// it dangling.
	rtcb->rtcb_pfestati = &instr;
	uint16_t id = h.rcs_class;
	uint32_t index = 0;
	int e = rtcs_request(op, h.rcs_kind, h.rcs_af, &id, dev, cls, h.rcs_unit,
			     h.rcs_ifl_index, h.rcs_hdr.rtm_flags, &index);
	// Op 6 ends after the checks and returns 0 without a reply; a reply built for RTM_GET is
	// reported as -1.
	if (e == 0 && op == RTM_GET) {
		ifl_t *ifl = (ifl_t *)itable32_lookup(iftable[0], index);
		// No forwarding engine gives class records here.
		e = ifl == nullptr ? ENXIO
				   : rts_rtcsmbuild(&h, id, dev, cls, ifl, data, nullptr, 0, reply);
		if (e == EWOULDBLOCK)
			e = 0;
		else if (e == 0)
			e = -1;
	}
	rtcb->rtcb_pfestati = nullptr;
	rtcb->rtm_type = st;
	rtcb->rtm_op = so;
	return e;
}

} // extern "C"
