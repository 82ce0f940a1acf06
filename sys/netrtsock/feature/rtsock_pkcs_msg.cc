// Security-association and PKCS messages: the security module's formats
// are checked and refused (this kernel keeps no association database),
// statistics requests (type 50) are answered from the units' counters,
// PKCS reply notices (type 45) go to listeners, and the association
// message (type 41) is written for replication.

#include "netrtsock/feature/rtsock_modfam.h"

#include "net/if/if_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8. Above 0xfffffffc the sum would
// wrap to 0.
constexpr uint32_t pad4(uint32_t n)
{
	return (n + 3) & ~3u;
}

void put8(uint8_t *b, uint32_t off, uint32_t v)
{
	b[off] = (uint8_t)v;
}
// Keeps the low 16 bits in host byte order. The 16-bit and 32-bit helpers copy through memcpy so
// that an offset need not be aligned.
void put16(uint8_t *b, uint32_t off, uint32_t v)
{
	uint16_t x = (uint16_t)v;
	memcpy(b + off, &x, 2);
}
void put32(uint8_t *b, uint32_t off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}
uint32_t get16(const uint8_t *b, uint32_t off)
{
	uint16_t x;
	memcpy(&x, b + off, 2);
	return x;
}
uint32_t get32(const uint8_t *b, uint32_t off)
{
	uint32_t x;
	memcpy(&x, b + off, 4);
	return x;
}

// Writes only these header fields and leaves the bytes between them alone, so callers clear the
// fixed part first. Offset 8 holds the whole length and offset 20 the fixed length, where the
// variable parts begin.
void hdr(uint8_t *b, int type, int op, uint32_t seq, uint32_t total, uint32_t fixed)
{
	put8(b, 4, RTS_SADB_VERSION);
	put8(b, 5, (uint32_t)type);
	put8(b, 6, (uint32_t)op);
	put32(b, 8, total);
	put32(b, 12, seq);
	put16(b, 20, fixed);
}

// The common checks of a fixed-layout module message: 0, or the errno.
int fixed_check(const struct rts_legacy_hdr *h, uint32_t fixed, uint8_t newer_than)
{
	// Versions above newer_than must carry the whole fixed part. Older ones may be shorter, but
	// not below RTS_LEGACY_HDRLEN. A short message gives EMSGSIZE, a short header EINVAL.
	if (h->rtm_version > newer_than && h->rtm_msglen < fixed)
		return EMSGSIZE;
	if (h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	if (h->rtm_version > newer_than && h->rtm_hdrlen < fixed)
		return EINVAL;
	if (h->rtm_hdrlen < RTS_LEGACY_HDRLEN)
		return EINVAL;
	return 0;
}

// A request that passed its checks still enters and leaves its request.
int refuse(routecb_t *rtcb, const struct rts_legacy_hdr *h)
{
	// Nothing happens between the two calls, and the answer is EINVAL even for a well-formed
	// message.
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, h->rtm_type, h->rtm_op);
	rts_feature_req_leave(&q);
	return EINVAL;
}

// The association message's variable parts, in order, with their
// lengths from the fixed part.
struct sadb_parts {
	uint32_t len[10];
};
// The two tables go together by index: part 0 has a one-byte length at 73, part 1 a 16-bit length
// at 74. An entry changed in one must be changed in the other.
const uint8_t sadb_len_off[10] = {73, 74, 76, 78, 80, 81, 82, 83, 84, 86};
const uint8_t sadb_len_wide[10] = {0, 1, 1, 1, 0, 0, 0, 0, 1, 1};

sadb_parts sadb_lengths(const uint8_t *b)
{
	sadb_parts p;
	for (int i = 0; i < 10; i++)
		p.len[i] = sadb_len_wide[i] ? get16(b, sadb_len_off[i]) : b[sadb_len_off[i]];
	return p;
}

// A key element's head gives its bits; a counted element its count; a
// socket address starts with its own length byte.
int element_ok(int i, const uint8_t *e, uint32_t len)
{
	// An absent part passes before any of its bytes are read.
	if (len == 0)
		return 1;
	switch (i) {
	// The 16-bit value at offset 2 counts bits after a 4-byte head: 160 bits need 160 / 8 + 4 = 24
	// bytes. The test for 4 comes first because the count lies inside the head.
	case 1:
	case 3: return len >= 4 && len >= get16(e, 2) / 8 + 4;
	// The 4 is taken from len instead of being added to the count, since a count near the 32-bit
	// limit would wrap. The test for len >= 4 keeps the subtraction from going below zero.
	case 2: return len >= 4 && len - 4 >= get32(e, 0);
	// The address may be shorter than its part but not longer, and its length byte may not be 0.
	case 4:
	case 5: return e[0] >= 1 && e[0] <= len;
	default: return 1;
	}
}

} // namespace

extern "C" {

extern uint32_t rts_pkcsreplylisteners;
extern struct rts_feature_pair rts_pkcsreplyreporters[];

int rts_sadbmproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	const auto *b = mtod(m, const uint8_t *);
	const auto *h = (const struct rts_legacy_hdr *)b;
	// The limit 98 means that version 99 and later must have the full fixed part.
	if (int e = fixed_check(h, RTS_SADB_FIXED, 98))
		return e;
	if (h->rtm_op == 8 || h->rtm_op == 9)
		return EOPNOTSUPP;
	// fixed_check() lets an older message through with a shorter header, so this must come before
	// sadb_lengths().
	if (h->rtm_hdrlen < RTS_SADB_FIXED)
		return EINVAL;   // the lengths below live in the fixed part
	sadb_parts p = sadb_lengths(b);
	// The sum starts at the sender's own header length, because the parts follow that header and
	// not RTS_SADB_FIXED. Bytes left over after the last part are accepted.
	uint64_t need = h->rtm_hdrlen;
	for (uint32_t l : p.len)
		need += pad4(l);
	if (need > h->rtm_msglen) {
		kern_log(LOG_ERR,
			 "%s(%d): SADB Msg len is not equal to the lengths of the fields combined\n",
			 "rts_sadbmproc", 662);
		return EMSGSIZE;
	}
	// Walks the parts in the order of the sum above. That sum has already shown that each padded
	// part ends within the message length, so element_ok() may read a part's head.
	uint32_t off = h->rtm_hdrlen;
	for (int i = 0; i < 10; i++) {
		if (!element_ok(i, b + off, p.len[i]))
			return EMSGSIZE;
		off += pad4(p.len[i]);
	}
	return refuse(rtcb, h);
}

int rts_pkcsreqmproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	const auto *b = mtod(m, const uint8_t *);
	const auto *h = (const struct rts_legacy_hdr *)b;
	// Logs the three values the checks rest on. The number passed in only tells the call sites
	// apart in the log.
	auto say = [&](int line) {
		kern_log(LOG_ERR, "%s(%d): %d, %d, %d\n", "rts_pkcsreqmproc", line,
			 (int)h->rtm_version, (int)h->rtm_msglen, (int)h->rtm_hdrlen);
	};
	// Same tests as fixed_check() but grouped by errno, so that each group logs its own line:
	// message lengths first, then header lengths.
	if ((h->rtm_version >= 99 && h->rtm_msglen < RTS_PKCS_FIXED) ||
	    h->rtm_msglen < h->rtm_hdrlen) {
		say(1042);
		return EMSGSIZE;
	}
	if ((h->rtm_version >= 99 && h->rtm_hdrlen < RTS_PKCS_FIXED) ||
	    h->rtm_hdrlen < RTS_LEGACY_HDRLEN) {
		say(1050);
		return EINVAL;
	}
	if (h->rtm_op == 8 || h->rtm_op == 9)
		return EOPNOTSUPP;
	// The element lengths live in the fixed part: an older, shorter one
	// names none past its end.
	uint64_t need = h->rtm_hdrlen;
	// Length i sits at 40 + 2 * i and counts only if its two bytes end within the header. A
	// 44-byte header gives two lengths, at 40 and 42, and the third, ending at 46, is skipped.
	for (uint32_t i = 0; i < RTS_PKCS_ELEMENTS; i++)
		if (40 + 2 * i + 2 <= h->rtm_hdrlen)
			need += pad4(get16(b, 40 + 2 * i));
	if (need > h->rtm_msglen) {
		say(1072);
		return EMSGSIZE;
	}
	return refuse(rtcb, h);
}

// Writes the fixed part, the list of indexes copied from the request, then the counters. The
// buffer is cleared before the request is read, so req must not overlap buf, and buf must have
// room for the returned length.
uint32_t rts_sadbsmput(int op, uint32_t seq, const uint64_t *counters, const void *req,
		       uint32_t counters_len, void *buf)
{
	const auto *r = (const uint8_t *)req;
	auto *b = (uint8_t *)buf;
	uint32_t count = get16(r, 24), list_len = get16(r, 26);
	uint32_t total = RTS_SADBS_FIXED + pad4(list_len) + pad4(counters_len);
	memset(b, 0, total);
	hdr(b, RTS_SADBS_MSG_TYPE, op, seq, total, RTS_SADBS_FIXED);
	put16(b, 24, count);
	put16(b, 26, list_len);
	put16(b, 28, counters_len);
	// The list is found through the header length at offset 20 of req, which must therefore match
	// where the list really starts.
	memcpy(b + RTS_SADBS_FIXED, r + get16(r, 20), list_len);
	memcpy(b + RTS_SADBS_FIXED + pad4(list_len), counters, counters_len);
	return total;
}

// The counters of the units named: a count above the list's room or the
// limit is refused before any index is read.
int rts_sadbsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *)
{
	const auto *b = mtod(m, const uint8_t *);
	const auto *h = (const struct rts_legacy_hdr *)b;
	// The count and the list length occupy bytes 24 to 27, so neither is read from a message under
	// 28 bytes. Such a message counts as 0 and gives EMSGSIZE, as an empty request does.
	uint32_t count = h->rtm_msglen >= 28 ? get16(b, 24) : 0;
	if (count == 0)
		return EMSGSIZE;
	if (h->rtm_version > 98 && h->rtm_msglen < RTS_SADBS_FIXED)
		return EMSGSIZE;
	if (h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	if ((h->rtm_version > 98 && h->rtm_hdrlen < RTS_SADBS_FIXED) ||
	    h->rtm_hdrlen < RTS_LEGACY_HDRLEN)
		return EINVAL;
	if (h->rtm_op != RTM_GET)
		return EOPNOTSUPP;
	uint32_t list_len = get16(b, 26);
	// Both terms come from small fields, so the sum cannot wrap. It must hold before the list is
	// read.
	if (h->rtm_hdrlen + pad4(list_len) > h->rtm_msglen) {
		kern_log(LOG_ERR,
			 "%s(%d): SADB Stats Msg len is not equal to the lengths of the fields "
			 "combined\n",
			 "rts_sadbsmproc", 862);
		return EMSGSIZE;
	}
	// Bounds the count before it sizes the allocations and the reply.
	if (count > RTS_SADBS_MAX_COUNT)
		return EINVAL;
	// Each list entry is a 32-bit interface index, so a count of 3 needs a list of at least 12
	// bytes.
	if (count * 4 > list_len)
		return EMSGSIZE;
	// Zeroed, because an index that matches no interface is skipped below and must read as 0 in
	// the reply.
	auto *ctr = (uint64_t *)malloc(count * sizeof(uint64_t), M_TEMP, M_NOWAIT | M_ZERO);
	if (ctr == nullptr)
		return ENOBUFS;
	const uint8_t *list = b + h->rtm_hdrlen;
	// Counter i belongs to list entry i. An unknown index leaves a 0 in its place instead of
	// ending the request, so the two lists stay in step.
	for (uint32_t i = 0; i < count; i++) {
		auto *ifl = iftable[0] != nullptr
				? (ifl_t *)itable32_lookup(iftable[0], get32(list, 4 * i))
				: nullptr;
		if (ifl == nullptr)
			continue;
		if (ifl->ifl_stats != nullptr)
			ctr[i] = *(const uint64_t *)ifl->ifl_stats;
		// The counter is the sum of the first 64-bit value of both statistics blocks. Either block
		// may be missing.
		if (ifl->ifl_stats2 != nullptr)
			ctr[i] += *(const uint64_t *)ifl->ifl_stats2;
	}
	uint32_t len = RTS_SADBS_FIXED + pad4(list_len) + count * 8;
	// The request is read while the reply is written over it: copy what
	// the writer needs first.
	uint8_t head[RTS_SADBS_FIXED];
	memcpy(head, b, sizeof head);
	// The saved copy puts the list right after RTS_SADBS_FIXED bytes, while the request's own
	// header may have another length. The writer follows this field, so it is set to the new
	// place.
	put16(head, 20, RTS_SADBS_FIXED);
	uint8_t *saved = (uint8_t *)malloc(pad4(list_len) + RTS_SADBS_FIXED, M_TEMP, M_NOWAIT);
	if (saved == nullptr) {
		free(ctr, M_TEMP);
		return ENOBUFS;
	}
	memcpy(saved, head, RTS_SADBS_FIXED);
	memcpy(saved + RTS_SADBS_FIXED, list, list_len);
	// Read before rts_getbuf(), which is handed the buffer in *reply.
	uint32_t seq = h->rtm_seq;
	struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
	// Stays -1 when a reply has been put in *reply; the only other result from here on is ENOBUFS.
	int error = -1;
	if (r == nullptr) {
		error = ENOBUFS;   // the request stays in the slot, the caller's to free
	} else {
		// The length reserved and the length written are worked out separately and must agree. For
		// 3 indexes in a 12-byte list both are RTS_SADBS_FIXED + 12 + 24.
		if (rts_sadbsmput(RTM_GET, seq, ctr, saved, count * 8, mtod(r, void *)) != len)
			panic("rts_sadbsmproc length mismatch");
		*reply = r;
	}
	free(saved, M_TEMP);
	free(ctr, M_TEMP);
	return error;
}

uint32_t rts_pkcsreplymput(int event, uint32_t reqid, void *buf)
{
	auto *b = (uint8_t *)buf;
	memset(b, 0, RTS_PKCS_FIXED);
	hdr(b, RTS_PKCSREPLY_MSG_TYPE, event, 0, RTS_PKCS_FIXED, RTS_PKCS_FIXED);
	// Only the low byte of the request id goes out: 0x1234 is sent as 0x34.
	put32(b, 28, reqid & 0xff);
	return RTS_PKCS_FIXED;
}

void rts_pkcsreplyreport(int event, uint32_t reqid, void *reply)
{
	static const struct rts_feature_array a = {"rts_pkcsreplylisteners",
						   &rts_pkcsreplylisteners, rts_pkcsreplyreporters,
						   RTS_FEV_ADD, 0};
	// The reply data goes to the callback as its object and the request id as the first extra
	// argument.
	rts_feature_report(&a, event, [&](const struct rts_feature_pair &lp) {
		return ((rts_reporter_fn)lp.callback)(lp.arg, event, reply, reqid, 0, 0);
	});
}

// Only the request id reaches listeners; the reply data stays with the
// module.
int rts_pkcsreplyreporter(void *arg, int event, void *obj, uintptr_t reqid, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	if (!rts_feature_would_receive(ring, RTS_PKCSREPLY_MSG_TYPE))
		return 0;
	// An event without reply data sends no message, but the ring's sequence still moves on.
	if (obj == nullptr) {
		rts_bumpseq(ring, 0, RTS_PKCSREPLY_MSG_TYPE);
		return 0;
	}
	return rts_feature_fixed_report(ring, RTS_PKCSREPLY_MSG_TYPE, RTS_PKCS_FIXED,
					"rts_pkcsreplymreporter", 54, nullptr, [&](void *buf) {
						return rts_pkcsreplymput(event, (uint32_t)reqid, buf);
					});
}

// --- The association message ---------------------------------------------------------

namespace {

struct sadb_var {
	const void *p;
	uint32_t len;
};

// The same rule as in element_ok(): bits at offset 2, after a 4-byte head. A 128-bit key takes 128
// / 8 + 4 = 20 bytes, and a missing key takes 0.
uint32_t key_len(const uint8_t *k)
{
	return k != nullptr ? get16(k, 2) / 8 + 4 : 0;
}

// Lists the eight parts in message order with pointers into the association, which must stay in
// place while v is used. An empty name still counts 1 byte for its terminator, whereas an empty
// sa_str1 or sa_str2 is left out.
void sadb_vars(const struct rts_sadb_assoc *sa, sadb_var v[8])
{
	auto slen = [](const char *s) { return s != nullptr && *s ? (uint32_t)strlen(s) + 1 : 0; };
	v[0] = {sa->sa_name, sa->sa_name != nullptr ? (uint32_t)strlen(sa->sa_name) + 1 : 0};
	v[1] = {sa->sa_key1, key_len(sa->sa_key1)};
	v[2] = {sa->sa_blob, sa->sa_blob != nullptr ? get32(sa->sa_blob, 0) + 4 : 0};
	v[3] = {sa->sa_key2, key_len(sa->sa_key2)};
	v[4] = {sa->sa_addr1, sa->sa_addr1 != nullptr ? sa->sa_addr1[0] : 0u};
	v[5] = {sa->sa_addr2, sa->sa_addr2 != nullptr ? sa->sa_addr2[0] : 0u};
	v[6] = {sa->sa_str1, slen(sa->sa_str1)};
	v[7] = {sa->sa_str2, slen(sa->sa_str2)};
}

} // namespace

uint32_t rts_sadbmlen(const struct rts_sadb_assoc *sa, int extra)
{
	sadb_var v[8];
	sadb_vars(sa, v);
	uint32_t n = RTS_SADB_FIXED;
	for (auto &x : v)
		n += pad4(x.len);
	// With extra set, 64 bytes are added beyond what rts_sadbmput() writes. That function itself
	// asks without them.
	return extra ? n + 64 : n;
}

// The buffer must hold rts_sadbmlen(sa, 0) bytes, and the association must not change between
// sizing and writing, since the lengths are worked out afresh.
uint32_t rts_sadbmput(int op, uint32_t seq, const struct rts_sadb_assoc *sa, void *buf,
		      int netorder)
{
	auto *b = (uint8_t *)buf;
	uint32_t total = rts_sadbmlen(sa, 0);
	memset(b, 0, RTS_SADB_FIXED);
	hdr(b, RTS_SADB_MSG_TYPE, op, seq, total, RTS_SADB_FIXED);
	put8(b, 7, sa->sa_satype == 4);
	put16(b, 32, sa->sa_idx);
	put32(b, 36, sa->sa_w36);
	put32(b, 40, sa->sa_w40);
	put32(b, 44, sa->sa_w44);
	put8(b, 48, sa->sa_b48);
	put8(b, 49, sa->sa_b49);
	put8(b, 50, sa->sa_b50);
	put16(b, 52, sa->sa_satype);
	put16(b, 54, sa->sa_b54);
	put16(b, 56, sa->sa_direction);
	// netorder swaps only this word and the next. All other fields stay in host order.
	put32(b, 60, netorder ? __builtin_bswap32(sa->sa_spi) : sa->sa_spi);
	put32(b, 64, netorder ? __builtin_bswap32(sa->sa_w64) : sa->sa_w64);
	put32(b, 68, sa->sa_w68);
	put8(b, 72, sa->sa_b72);
	sadb_var v[8];
	sadb_vars(sa, v);
	put8(b, 73, v[0].len);
	put16(b, 74, v[1].len);
	put16(b, 76, v[2].len);
	put16(b, 78, v[3].len);
	put8(b, 80, v[4].len);
	put8(b, 81, v[5].len);
	put8(b, 82, v[6].len);
	put8(b, 83, v[7].len);
	uint32_t off = RTS_SADB_FIXED;
	for (auto &x : v) {
		if (x.len == 0)
			continue;
		// Clears the last word before the copy so that the padding goes out as zeros. For 5 bytes,
		// bytes 4 to 7 are cleared and the copy then fills 0 to 4. The other order would wipe out
		// data.
		memset(b + off + pad4(x.len) - 4, 0, 4);
		memcpy(b + off, x.p, x.len);
		off += pad4(x.len);
	}
	return off;
}

// Equals the length rts_sadbdelmput() writes, terminator included: a name of 3 characters takes 0
// + 4 = 4 bytes, one of 4 takes 4 + 4 = 8.
uint32_t rts_sadbdelmlen(const struct rts_sadb_ident *id)
{
	return RTS_SADB_FIXED + (uint32_t)(strlen(id->si_name) & ~3u) + 4;
}

uint32_t rts_sadbdelmput(const struct rts_sadb_ident *id, void *buf)
{
	auto *b = (uint8_t *)buf;
	uint32_t n = (uint32_t)strlen(id->si_name) + 1;
	uint32_t total = RTS_SADB_FIXED + pad4(n);
	// Clears the variable part too, so the name's padding is already zero.
	memset(b, 0, total);
	hdr(b, RTS_SADB_MSG_TYPE, RTM_DELETE, 0, total, RTS_SADB_FIXED);
	put16(b, 32, id->si_idx);
	put16(b, 56, id->si_direction);
	put32(b, 60, id->si_spi);
	put8(b, 73, n);
	memcpy(b + RTS_SADB_FIXED, id->si_name, n);
	return total;
}

} // extern "C"
