// Device, unit and family statistics messages (types 15, 16 and 70,
// legacy form) and what the interface statistics handlers share: request
// checks, the engine instruction, and the writer that lays a reply out in
// one buffer or across a chain. Unit statistics are also pushed to
// listeners of index 41.

#include "netrtsock/if/rtsock_ifsm.h"

#include "net/if/if_local.h"
#include "net/route/ksdb.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Answers statistics requests for devices, units and families and builds the matching messages. A
// handler validates the request through check_with_parts, installs an engine instruction with
// rts_ifsm_enter, fetches a record, lets rts_ifsm_reply build the message if there is something to
// send, and ends with rts_ifsm_leave. The length functions and the build functions must agree to
// the byte, because the first size the buffers that the second fill. A built reply is signalled by
// -1, which rts_iflsmputgeneric turns into 0 for rts_iflsreporter.
#define RTS_OBJ_IFLS 41

namespace {

uint32_t round4(uint32_t n)
{
	return (n + 3u) & ~3u;
}

// Fixed parts after the common header, as the tables lay them out.
struct ifdsm_fixed {
	uint16_t word;
	uint16_t ifd_index;
	uint8_t kind, byte8, byte9, namelen;
	uint8_t len_a, len_b, len_c, len_d, len_e, len_f;
	uint16_t len_g, len_h, len_i, len_j;
	uint16_t engine, eflags;
	uint16_t pad;
};
// The request rules and readers use raw message offsets such as 31, 38, 46 and 48. These asserts
// stop the build if a field moves away from the offset the parser reads; 24 is the size of the
// common header.
static_assert(sizeof(struct rts_legacy_hdr) + sizeof(ifdsm_fixed) == IFDSM_HDRLEN);
static_assert(24 + offsetof(ifdsm_fixed, namelen) == 31);
static_assert(24 + offsetof(ifdsm_fixed, len_g) == 38);
static_assert(24 + offsetof(ifdsm_fixed, len_j) == 44);
static_assert(24 + offsetof(ifdsm_fixed, engine) == 46);
static_assert(24 + offsetof(ifdsm_fixed, eflags) == 48);

struct iflsm_fixed {
	uint16_t word, pad26;
	uint32_t unit, ifl_index;
	uint16_t ifd_index;
	uint8_t kind, byte8, zero, namelen;
	uint8_t len_a, len_b;
	uint16_t len_c, len_d, len_e, len_f, len_g, len_h;
	uint16_t engine, eflags;
	// Keeps csid at offset 64, where unit_id reads it.
	uint32_t pad60;
	uint32_t csid[2];
};
static_assert(sizeof(struct rts_legacy_hdr) + sizeof(iflsm_fixed) == IFLSM_HDRLEN);
static_assert(24 + offsetof(iflsm_fixed, unit) == 28);
static_assert(24 + offsetof(iflsm_fixed, ifd_index) == 36);
static_assert(24 + offsetof(iflsm_fixed, namelen) == 41);
static_assert(24 + offsetof(iflsm_fixed, len_c) == 44);
static_assert(24 + offsetof(iflsm_fixed, len_e) == 48);
static_assert(24 + offsetof(iflsm_fixed, len_h) == 54);
static_assert(24 + offsetof(iflsm_fixed, engine) == 56);
static_assert(24 + offsetof(iflsm_fixed, csid) == 64);

// There is no name in this layout. The unit, both indexes and kind sit at 28, 32, 36 and 38 as in
// iflsm_fixed, which lets unit_id read either request.
struct iffsm_fixed {
	uint16_t word, pad26;
	uint32_t unit, ifl_index;
	uint16_t ifd_index;
	uint8_t kind, zero, len_a, af;
	uint16_t engine, eflags, len_b;
};
static_assert(sizeof(struct rts_legacy_hdr) + sizeof(iffsm_fixed) == IFFSM_HDRLEN);
static_assert(24 + offsetof(iffsm_fixed, len_a) == 40);
static_assert(24 + offsetof(iffsm_fixed, af) == 41);
static_assert(24 + offsetof(iffsm_fixed, engine) == 42);
static_assert(24 + offsetof(iffsm_fixed, len_b) == 46);

// The padding supplies the terminating NUL: an 8-character name has an area of 12, so 8 bytes are
// copied and 4 zeros follow.
void put_name(struct rts_ifsm_writer *w, const char *name)
{
	size_t n = strnlen(name, 60);
	uint32_t area = rts_ifsm_name_area(name);
	rts_ifsm_put(w, name, (uint32_t)n);
	rts_ifsm_pad(w, area - (uint32_t)n);
}

// An absent block writes nothing, not even padding, which matches the 0 in its length field. A
// 6-byte block is followed by 2 zero bytes.
void put_block(struct rts_ifsm_writer *w, const void *p, uint32_t len)
{
	if (p == nullptr || len == 0)
		return;
	rts_ifsm_put(w, p, len);
	rts_ifsm_pad(w, round4(len) - len);
}

// Slots 0 and 1 share sr_vlen1 and slots 2 and 3 share sr_vlen2, so a missing slot shows only in
// its pointer. Sizing and building both go through here and therefore agree on which slots count.
uint16_t var_len(const struct if_stats_reply *r, int i, uint16_t len)
{
	return r->sr_var[i] != nullptr ? len : 0;
}

// --- Device statistics (15) -------------------------------------------------

struct ifdsm_args {
	int op;
	uint32_t seq;
	// Not written to the message: the kind byte of device and unit messages comes from the
	// record's sr_kernel.
	uint8_t kind;
	const ifd_t *ifd;
	uint16_t word;
	const struct if_stats_reply *rec;
};

// Fills the fixed part first, since the lengths stored there also drive the put_block calls. The
// engine fields stay zero in a built message.
uint32_t ifdsm_build(struct rts_ifsm_writer *w, const void *arg)
{
	auto *a = (const ifdsm_args *)arg;
	const struct if_stats_reply *r = a->rec;
	uint32_t len = rts_ifdsmlen(a->ifd, r);
	struct rts_legacy_hdr h;
	rts_ifsm_hdr(&h, IFDSM_VERSION, IFDSM_TYPE, a->op, rts_ifsm_dev_flags(a->ifd), len, a->seq,
		     IFDSM_HDRLEN);
	ifdsm_fixed f = {};
	f.word = a->word;
	f.ifd_index = a->ifd->ifd_index;
	f.kind = r->sr_kernel;
	f.byte8 = r->sr_byte8;
	f.byte9 = r->sr_byte9;
	// Counts the NUL, so a 60-character name gives 61, the largest value rts_ifsm_check accepts.
	f.namelen = (uint8_t)(strnlen(a->ifd->ifd_name, 60) + 1);
	// These six lengths are single bytes and rts_ifdsmlen adds the block constants unrounded. The
	// constants must therefore fit in 255 and be multiples of 4, or the written size departs from
	// the computed one.
	f.len_a = r->sr_a != nullptr ? IFSTATS_A_LEN : 0;
	f.len_b = r->sr_a_snap != nullptr ? IFSTATS_A_LEN : 0;
	f.len_c = r->sr_b != nullptr ? IFSTATS_B_LEN : 0;
	f.len_d = r->sr_b_snap != nullptr ? IFSTATS_B_LEN : 0;
	f.len_e = r->sr_c != nullptr ? IFSTATS_C_LEN : 0;
	f.len_f = r->sr_c_snap != nullptr ? IFSTATS_C_LEN : 0;
	f.len_g = var_len(r, 0, r->sr_vlen1);
	f.len_h = var_len(r, 1, r->sr_vlen1);
	f.len_i = var_len(r, 2, r->sr_vlen2);
	f.len_j = var_len(r, 3, r->sr_vlen2);
	(void)a->kind;
	rts_ifsm_put(w, &h, sizeof h);
	rts_ifsm_put(w, &f, sizeof f);
	put_name(w, a->ifd->ifd_name);
	// The blocks carry no tags, so a reader can find them only by adding up the lengths in field
	// order. Keep this order the same as that of the length fields.
	put_block(w, r->sr_a, f.len_a);
	put_block(w, r->sr_a_snap, f.len_b);
	put_block(w, r->sr_b, f.len_c);
	put_block(w, r->sr_b_snap, f.len_d);
	put_block(w, r->sr_c, f.len_e);
	put_block(w, r->sr_c_snap, f.len_f);
	put_block(w, r->sr_var[0], f.len_g);
	put_block(w, r->sr_var[1], f.len_h);
	put_block(w, r->sr_var[2], f.len_i);
	put_block(w, r->sr_var[3], f.len_j);
	return len;
}

// --- Unit statistics (16) ------------------------------------------------

struct iflsm_args {
	int op;
	uint32_t seq;
	uint8_t kind;
	const ifl_t *ifl;
	uint16_t word;
	const struct if_stats_reply *rec;
};

// A unit without a device gets an empty name, which still takes a 4-byte area and a namelen of 1.
const char *unit_dev_name(const ifl_t *ifl)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

// Works like ifdsm_build, but two of the blocks hang off the unit and not off the record. Those
// pointers must stay the same from the rts_iflsmlen call that sizes the buffer to the end of the
// build.
uint32_t iflsm_build(struct rts_ifsm_writer *w, const void *arg)
{
	auto *a = (const iflsm_args *)arg;
	const struct if_stats_reply *r = a->rec;
	const ifl_t *ifl = a->ifl;
	uint32_t len = rts_iflsmlen(ifl, r);
	struct rts_legacy_hdr h;
	rts_ifsm_hdr(&h, IFLSM_VERSION, IFLSM_TYPE, a->op, rts_ifsm_unit_flags(ifl), len, a->seq,
		     IFLSM_HDRLEN);
	iflsm_fixed f = {};
	f.word = a->word;
	f.unit = ifl->ifl_subunit;
	f.ifl_index = ifl->ifl_index;
	f.ifd_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
	f.kind = r->sr_kernel;
	f.byte8 = r->sr_byte8;
	f.namelen = (uint8_t)(strnlen(unit_dev_name(ifl), 60) + 1);
	f.len_a = r->sr_a != nullptr ? IFSTATS_A_LEN : 0;
	f.len_b = r->sr_a_snap != nullptr ? IFSTATS_A_LEN : 0;
	f.len_c = var_len(r, 0, r->sr_vlen1);
	f.len_d = var_len(r, 1, r->sr_vlen1);
	f.len_e = ifl->ifl_polstats != nullptr ? IFSTATS_POL_LEN : 0;
	f.len_f = ifl->ifl_polstats_snap != nullptr ? IFSTATS_POL_LEN : 0;
	f.len_g = var_len(r, 2, r->sr_vlen2);
	f.len_h = var_len(r, 3, r->sr_vlen2);
	// Without a client session for this index, csid keeps the zeros it was initialized with.
	if (struct ksdb_client *c = ksdb_client_session_get_by_ifl_idx(ifl->ifl_index))
		memcpy(f.csid, &c->kc_csid, sizeof f.csid);
	(void)a->kind;
	rts_ifsm_put(w, &h, sizeof h);
	rts_ifsm_put(w, &f, sizeof f);
	put_name(w, unit_dev_name(ifl));
	put_block(w, r->sr_a, f.len_a);
	put_block(w, r->sr_a_snap, f.len_b);
	put_block(w, r->sr_var[0], f.len_c);
	put_block(w, r->sr_var[1], f.len_d);
	put_block(w, ifl->ifl_polstats, f.len_e);
	put_block(w, ifl->ifl_polstats_snap, f.len_f);
	put_block(w, r->sr_var[2], f.len_g);
	put_block(w, r->sr_var[3], f.len_h);
	return len;
}

// --- Family statistics (70) ----------------------------------------------

struct iffsm_args {
	int op;
	uint32_t seq;
	uint8_t kind;
	const iff_t *iff;
	uint16_t word;
	const struct iff_stats_reply *rec;
};

// Accepts a null record and then writes the 48-byte fixed part alone, as rts_iffsmlen computes. A
// family without a unit leaves the unit number, the indexes and the header flags zero.
uint32_t iffsm_build(struct rts_ifsm_writer *w, const void *arg)
{
	auto *a = (const iffsm_args *)arg;
	const struct iff_stats_reply *r = a->rec;
	const iff_t *iff = a->iff;
	const ifl_t *ifl = iff->iff_ifl;
	uint32_t len = rts_iffsmlen(iff, r);
	struct rts_legacy_hdr h;
	rts_ifsm_hdr(&h, IFFSM_VERSION, IFFSM_TYPE, a->op,
		     ifl != nullptr ? rts_ifsm_unit_flags(ifl) : 0, len, a->seq, IFFSM_HDRLEN);
	iffsm_fixed f = {};
	f.word = a->word;
	if (ifl != nullptr) {
		f.unit = ifl->ifl_subunit;
		f.ifl_index = ifl->ifl_index;
		f.ifd_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
	}
	// Here the caller's kind is used, unlike in the device and unit messages.
	f.kind = a->kind;
	f.af = iff->iff_af;
	if (r != nullptr) {
		f.len_a = IFFSTATS_A_LEN;
		f.len_b = r->fr_b != nullptr ? r->fr_vlen : 0;
	}
	rts_ifsm_put(w, &h, sizeof h);
	rts_ifsm_put(w, &f, sizeof f);
	if (r != nullptr) {
		rts_ifsm_put(w, r->fr_a, IFFSTATS_A_LEN);
		put_block(w, r->fr_b, f.len_b);
	}
	return len;
}

// The unit a type-16 or type-70 request names.
struct ifl_stats_id unit_id(const struct rts_ifsm_req *q)
{
	struct ifl_stats_id id = {};
	id.si_unit = rts_ifsm_u32(q, 28);
	id.si_ifl_index = rts_ifsm_u32(q, 32);
	id.si_ifd_index = rts_ifsm_u16(q, 36);
	// Points into q, so the id must not be used after the request copy is gone.
	id.si_name = q->namelen > 0 ? q->name : nullptr;
	id.si_namelen = q->namelen;
	// A type-70 header ends at 48. At most that much was copied into the zeroed q->fixed, so these
	// bytes read as zero for a family request.
	memcpy(&id.si_csid, q->fixed + 64, sizeof id.si_csid);
	return id;
}

// Rounds each part before adding, because each is padded on its own: lengths 5 and 6 count as 8 +
// 8 = 16, not as 12. The 64-bit sum cannot wrap for these 8-bit and 16-bit fields.
uint64_t announced(const struct rts_ifsm_req *q, const uint16_t *offs8, int n8,
		   const uint16_t *offs16, int n16)
{
	uint64_t v = 0;
	for (int i = 0; i < n8; i++)
		v += round4(q->fixed[offs8[i]]);
	for (int i = 0; i < n16; i++)
		v += round4(rts_ifsm_u16(q, offs16[i]));
	return v;
}

// Reads the fixed part first so the announced lengths can be summed.
int check_with_parts(struct mbuf *m, const struct rts_ifsm_rule *rule, const uint16_t *o8,
		     int n8, const uint16_t *o16, int n16, struct rts_ifsm_req *q)
{
	// The first pass lets operations 0 to 15 through and skips the engine check. An announced
	// length that does not fit is thus reported as EMSGSIZE before an unsupported operation or bad
	// engine flags are.
	struct rts_ifsm_rule probe = *rule;
	probe.ops = 0xffff;
	probe.flags_off = 0;
	if (int e = rts_ifsm_check(m, &probe, 0, q))
		return e;
	// The sum is taken from q before the call, which then clears q and fills it again.
	return rts_ifsm_check(m, rule, announced(q, o8, n8, o16, n16), q);
}

} // namespace

extern "C" {

uint8_t rts_ifsm_dev_flags(const ifd_t *ifd)
{
	return rts_if_scope_flags(ifd->ifd_kflags & IFD_KF_PRIVATE,
				  ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL);
}

uint8_t rts_ifsm_unit_flags(const ifl_t *ifl)
{
	return rts_if_scope_flags(ifl->ifl_kflags & IFL_KF_PRIVATE,
				  ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL);
}

// Must mirror ifdsm_build: a block added to one has to be added to the other, under the same
// condition.
uint32_t rts_ifdsmlen(const ifd_t *ifd, const struct if_stats_reply *r)
{
	uint32_t n = IFDSM_HDRLEN + rts_ifsm_name_area(ifd->ifd_name);
	n += r->sr_a != nullptr ? IFSTATS_A_LEN : 0;
	n += r->sr_a_snap != nullptr ? IFSTATS_A_LEN : 0;
	n += r->sr_b != nullptr ? IFSTATS_B_LEN : 0;
	n += r->sr_b_snap != nullptr ? IFSTATS_B_LEN : 0;
	n += r->sr_c != nullptr ? IFSTATS_C_LEN : 0;
	n += r->sr_c_snap != nullptr ? IFSTATS_C_LEN : 0;
	for (int i = 0; i < 4; i++)
		n += round4(var_len(r, i, i < 2 ? r->sr_vlen1 : r->sr_vlen2));
	return n;
}

// The buffer must hold rts_ifdsmlen bytes, since a flat writer does no bounds check. The result is
// the number of bytes written.
uint32_t rts_ifdsmput(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
		      const struct if_stats_reply *rec, void *buf)
{
	ifdsm_args a = {op, seq, kind, ifd, word, rec};
	struct rts_ifsm_writer w = {(uint8_t *)buf, nullptr, 0, 0, "rts_ifdsmput"};
	uint32_t len = ifdsm_build(&w, &a);
	return w.total == len ? len : w.total;
}

// Returns -1 when the message is built and ENOBUFS without buffers. The value in *chain is handed
// to rts_getbuf, so it must be set before the call.
int rts_ifdsmput_chain(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
		       const struct if_stats_reply *rec, struct mbuf **chain)
{
	ifdsm_args a = {op, seq, kind, ifd, word, rec};
	return rts_ifsm_reply(chain, rts_ifdsmlen(ifd, rec), ifdsm_build, &a,
			      "rts_ifdsmproc length mismatch", "rts_ifdsmput_chain");
}

int rts_ifdsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	// Versions above 98 must bring the full 52-byte header. The mask 0x70 has bits 4, 5 and 6 set,
	// so only these operations pass; the name length is at 31, the engine value at 46 and its
	// flags at 48.
	static const struct rts_ifsm_rule rule = {98, IFDSM_HDRLEN, 31, 0, 0x70, 46, 48};
	static const uint16_t o8[] = {32, 33, 34, 35, 36, 37}, o16[] = {38, 40, 42, 44};
	struct rts_ifsm_req q;
	if (int e = check_with_parts(m, &rule, o8, 6, o16, 4, &q))
		return e;
	uint16_t index = rts_ifsm_u16(&q, 26);
	uint8_t kind = q.fixed[28];
	struct rts_ifsm_ctx c;
	// From here on there must be no return before rts_ifsm_leave, because the control block points
	// at the instruction inside c.
	rts_ifsm_enter(&c, rtcb, IFDSM_TYPE, q.op, rts_ifsm_u16(&q, 48), rts_ifsm_u16(&q, 46));
	struct if_stats_reply rec;
	ifd_t *ifd = nullptr;
	int e = ifd_getstats(q.op, index, q.namelen, q.namelen > 0 ? q.name : nullptr, kind, &rec,
			     &ifd);
	// A clear or a lookup that yields no device sends no reply, and rec is read only after a
	// successful fetch.
	if (e == 0 && q.op != IFSTATS_OP_CLEAR && ifd != nullptr) {
		ifdsm_args a = {q.op, q.seq, kind, ifd, 0, &rec};
		e = rts_ifsm_reply(reply, rts_ifdsmlen(ifd, &rec), ifdsm_build, &a,
				   "rts_ifdsmproc length mismatch", "rts_ifdsmput_chain");
	}
	rts_ifsm_leave(&c);
	// EAGAIN is reported as 0, success without a reply; -1 passes through to say that one was
	// built.
	return e == EAGAIN ? 0 : e;
}

uint32_t rts_iflsmlen(const ifl_t *ifl, const struct if_stats_reply *r)
{
	uint32_t n = IFLSM_HDRLEN + rts_ifsm_name_area(unit_dev_name(ifl));
	n += r->sr_a != nullptr ? IFSTATS_A_LEN : 0;
	n += r->sr_a_snap != nullptr ? IFSTATS_A_LEN : 0;
	n += ifl->ifl_polstats != nullptr ? IFSTATS_POL_LEN : 0;
	n += ifl->ifl_polstats_snap != nullptr ? IFSTATS_POL_LEN : 0;
	for (int i = 0; i < 4; i++)
		n += round4(var_len(r, i, i < 2 ? r->sr_vlen1 : r->sr_vlen2));
	return n;
}

uint32_t rts_iflsmput(int op, uint32_t seq, uint8_t kind, const ifl_t *ifl, uint16_t word,
		      const struct if_stats_reply *rec, void *buf)
{
	iflsm_args a = {op, seq, kind, ifl, word, rec};
	struct rts_ifsm_writer w = {(uint8_t *)buf, nullptr, 0, 0, "rts_iflsmput"};
	uint32_t len = iflsm_build(&w, &a);
	return w.total == len ? len : w.total;
}

int rts_iflsmput_chain(int op, uint32_t seq, uint8_t kind, const ifl_t *ifl, uint16_t word,
		       const struct if_stats_reply *rec, struct mbuf **chain)
{
	iflsm_args a = {op, seq, kind, ifl, word, rec};
	return rts_ifsm_reply(chain, rts_iflsmlen(ifl, rec), iflsm_build, &a,
			      "rts_iflsmproc length mismatch", "rts_iflsmput_chain");
}

// Starts with no buffer to reuse and maps -1 to 0, so its callers can treat any non-zero result as
// an error.
int rts_iflsmputgeneric(int op, uint32_t seq, uint8_t kind, const ifl_t *ifl, uint16_t word,
			const struct if_stats_reply *rec, struct mbuf **chain)
{
	iflsm_args a = {op, seq, kind, ifl, word, rec};
	*chain = nullptr;
	int e = rts_ifsm_reply(chain, rts_iflsmlen(ifl, rec), iflsm_build, &a,
			       "rts_iflsmputgeneric length mismatch", "rts_iflsmput_chain");
	return e == -1 ? 0 : e;
}

int rts_iflsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	static const struct rts_ifsm_rule rule = {99, IFLSM_HDRLEN, 41, 0, 0x70, 56, 58};
	static const uint16_t o8[] = {42, 43}, o16[] = {44, 46, 48, 50, 52, 54};
	struct rts_ifsm_req q;
	if (int e = check_with_parts(m, &rule, o8, 2, o16, 6, &q))
		return e;
	struct ifl_stats_id id = unit_id(&q);
	uint8_t kind = q.fixed[38];
	struct rts_ifsm_ctx c;
	rts_ifsm_enter(&c, rtcb, IFLSM_TYPE, q.op, rts_ifsm_u16(&q, 58), rts_ifsm_u16(&q, 56));
	struct if_stats_reply rec;
	ifl_t *ifl = nullptr;
	int e = ifl_getstats(q.op, &id, kind, &rec, &ifl);
	// No reply is built for a clear, so a -1 seen after one can only come from ifl_getstats.
	if (e == 0 && q.op != IFSTATS_OP_CLEAR && ifl != nullptr) {
		iflsm_args a = {q.op, q.seq, kind, ifl, 0, &rec};
		e = rts_ifsm_reply(reply, rts_iflsmlen(ifl, &rec), iflsm_build, &a,
				   "rts_iflsmproc length mismatch", "rts_iflsmput_chain");
	}
	rts_ifsm_leave(&c);
	// A clear of a kind that has no counters to copy answers nothing.
	if (e == -1 && q.op == IFSTATS_OP_CLEAR)
		return EINVAL;
	return e == EAGAIN ? 0 : e;
}

// Fetches the unit's counters afresh and passes them to the ring. It must not run between another
// rts_ifsm_enter and its leave on the current control block, since enter panics when an
// instruction is already installed.
int rts_iflsreporter(void *arg, int event, void *obj, uintptr_t kind, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *ifl = (ifl_t *)obj;
	if (kind != IFLSM_TYPE || ring == nullptr || ifl == nullptr || ifl->ifl_dev == &ifd_local ||
	    !rts_if_ring_needs(ring, IFLSM_TYPE))
		return 0;
	// Without a current control block there is no request context to set, and the fetch runs
	// without an instruction.
	routecb_t *rtcb = current_rtcb;
	struct rts_ifsm_ctx c = {};
	if (rtcb != nullptr)
		rts_ifsm_enter(&c, rtcb, IFLSM_TYPE, event, 0, 0);
	struct ifl_stats_id id = {};
	id.si_ifl_index = ifl->ifl_index;
	id.si_ifd_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
	id.si_unit = ifl->ifl_subunit;
	struct if_stats_reply rec;
	ifl_t *found = nullptr;
	struct mbuf *chain = nullptr;
	// The fetch always uses the get operation, while the message below carries event as its
	// operation and 0 as its sequence.
	int e = ifl_getstats(IFSTATS_OP_GET, &id, IFSTATS_KIND_IF, &rec, &found);
	if (e == 0 && found != nullptr)
		e = rts_iflsmputgeneric(event, 0, 0, found, 0, &rec, &chain);
	if (rtcb != nullptr)
		rts_ifsm_leave(&c);
	// A fetch that succeeds but finds no unit leaves chain null and ends here too, returning
	// ENOBUFS. The sequence call is made on every failure past the filter above.
	if (e != 0 || chain == nullptr) {
		rts_bumpseq(ring, 0, 9);
		return e != 0 ? e : ENOBUFS;
	}
	return rts_input(chain, 0, ring, 255, RTS_OBJ_IFLS, &rec);
}

uint32_t rts_iffsmlen(const iff_t *iff, const struct iff_stats_reply *r)
{
	(void)iff;
	if (r == nullptr)
		return IFFSM_HDRLEN;
	return IFFSM_HDRLEN + IFFSTATS_A_LEN + round4(r->fr_b != nullptr ? r->fr_vlen : 0);
}

uint32_t rts_iffsmput(int op, uint32_t seq, uint8_t kind, const iff_t *iff, uint16_t word,
		      const struct iff_stats_reply *rec, void *buf)
{
	iffsm_args a = {op, seq, kind, iff, word, rec};
	struct rts_ifsm_writer w = {(uint8_t *)buf, nullptr, 0, 0, "rts_iffsmput"};
	uint32_t len = iffsm_build(&w, &a);
	return w.total == len ? len : w.total;
}

int rts_iffsmput_chain(int op, uint32_t seq, uint8_t kind, const iff_t *iff, uint16_t word,
		       const struct iff_stats_reply *rec, struct mbuf **chain)
{
	iffsm_args a = {op, seq, kind, iff, word, rec};
	return rts_ifsm_reply(chain, rts_iffsmlen(iff, rec), iffsm_build, &a,
			      "rts_iffsmproc length mismatch", "rts_iffsmput_chain");
}

int rts_iffsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	// The zero offsets switch off the name and the engine flag check, and 0x30 admits operations 4
	// and 5. The engine fields at 42 and 44 are still passed to rts_ifsm_enter.
	static const struct rts_ifsm_rule rule = {99, IFFSM_HDRLEN, 0, 0, 0x30, 0, 0};
	static const uint16_t o8[] = {40}, o16[] = {46};
	struct rts_ifsm_req q;
	if (int e = check_with_parts(m, &rule, o8, 1, o16, 1, &q))
		return e;
	struct ifl_stats_id id = unit_id(&q);
	uint8_t kind = q.fixed[38], af = q.fixed[41];
	struct rts_ifsm_ctx c;
	rts_ifsm_enter(&c, rtcb, IFFSM_TYPE, q.op, rts_ifsm_u16(&q, 44), rts_ifsm_u16(&q, 42));
	struct iff_stats_reply rec;
	iff_t *iff = nullptr;
	// Of the id only the unit index is used; the address family picks the entry. Whatever error
	// comes back is returned unchanged, EAGAIN included.
	int e = iff_getstats(q.op, id.si_ifl_index, kind, &rec, af, &iff);
	if (e == 0 && iff != nullptr) {
		iffsm_args a = {q.op, q.seq, kind, iff, 0, &rec};
		e = rts_ifsm_reply(reply, rts_iffsmlen(iff, &rec), iffsm_build, &a,
				   "rts_iffsmproc length mismatch", "rts_iffsmput_chain");
	}
	rts_ifsm_leave(&c);
	return e;
}

} // extern "C"

// --- Shared pieces --------------------------------------------------------

uint32_t rts_ifsm_name_area(const char *name)
{
	size_t n = strnlen(name, 60);
	// Always leaves room for a NUL: 3 characters take 4 bytes, 4 take 8, and 60 take 64.
	return n >= 60 ? 64 : 4 * (uint32_t)((n + 4) / 4);
}

uint16_t rts_ifsm_u16(const struct rts_ifsm_req *q, uint32_t off)
{
	uint16_t v;
	// Copying avoids an unaligned load; off + 2 must stay within fixed.
	memcpy(&v, q->fixed + off, 2);
	return v;
}

uint32_t rts_ifsm_u32(const struct rts_ifsm_req *q, uint32_t off)
{
	uint32_t v;
	memcpy(&v, q->fixed + off, 4);
	return v;
}

// Tests lengths first, then the operation, the engine flags and the name, so the first failure
// decides the errno. After an error q may be only partly filled.
int rts_ifsm_check(const struct mbuf *m, const struct rts_ifsm_rule *rule, uint64_t vlen,
		   struct rts_ifsm_req *q)
{
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	memset(q, 0, sizeof(*q));
	if (len < sizeof(struct rts_legacy_hdr))
		return EMSGSIZE;
	uint32_t take = len < rule->hdrlen ? len : rule->hdrlen;
	m_copydata(m, 0, (int)take, (caddr_t)q->fixed);
	const auto *h = (const struct rts_legacy_hdr *)q->fixed;
	bool newer = h->rtm_version > rule->version_min;
	uint32_t hl = h->rtm_hdrlen;
	if (newer && len < rule->hdrlen)
		return EMSGSIZE;
	if (len < hl)
		return EMSGSIZE;
	// A header length below 24 would not cover the common header itself. Older versions may stop
	// anywhere from 24 on, newer ones must cover the whole fixed part.
	if ((newer && hl < rule->hdrlen) || hl <= 23)
		return EINVAL;
	// Fields past a shorter header read as zero.
	if (hl < rule->hdrlen)
		memset(q->fixed + hl, 0, rule->hdrlen - hl);
	uint32_t nl = 0;
	if (rule->namelen_off != 0)
		nl = rule->namelen_wide ? rts_ifsm_u16(q, rule->namelen_off)
					: q->fixed[rule->namelen_off];
	// With a header of 52, a name length of 9 and 16 announced bytes, the message needs 52 + 12 +
	// 16 = 80. The 64-bit sum keeps a large vlen from wrapping.
	if ((uint64_t)hl + ((nl + 3u) & ~3u) + vlen > len)
		return EMSGSIZE;
	q->op = h->rtm_op;
	q->seq = h->rtm_seq;
	// The range test comes first because shifting by an operation of 32 or more would be
	// undefined.
	if (q->op >= 16 || !(rule->ops & (1u << q->op)))
		return EOPNOTSUPP;
	if (rule->flags_off != 0) {
		// The low two bits must be 0, or 3 together with a non-zero engine value.
		uint16_t fl = rts_ifsm_u16(q, rule->flags_off) & 3;
		uint16_t engine = rts_ifsm_u16(q, rule->engine_off) & RTS_PFE_ENGINE_MASK;
		if (fl == 1 || fl == 2 || (fl == 3 && engine == 0))
			return EINVAL;
	}
	if (nl > 0) {
		if (nl > 61)
			return EINVAL;
		// Reads from the header length the request states, so extra bytes of a longer header are
		// skipped. The last byte is not copied but set to NUL.
		m_copydata(m, (int)hl, (int)nl - 1, q->name);
		q->name[nl - 1] = 0;
		// An embedded NUL shortens the name, and a stated length of 1 gives 0, which the handlers
		// treat as no name.
		q->namelen = (int)strnlen(q->name, nl - 1);
	}
	return 0;
}

// Saves the four request fields before overwriting them. The context must outlive the request
// work, because rtcb_pfestati is left pointing into it.
void rts_ifsm_enter(struct rts_ifsm_ctx *c, routecb_t *rtcb, int type, int op, uint16_t flags,
		    uint16_t engine)
{
	c->rtcb = rtcb;
	c->type = rtcb->rtm_type;
	c->op = rtcb->rtm_op;
	c->flag = rtcb->rtcb_req_flag;
	c->map = rtcb->rtcb_client_map;
	c->instr = {flags, engine, (uint16_t)type};
	rtcb->rtm_type = (uint8_t)type;
	rtcb->rtm_op = (uint8_t)op;
	rtcb->rtcb_req_flag = 0;
	rtcb->rtcb_client_map = 0;
	// Contexts do not nest on one control block: a second enter without a leave stops here.
	if (rtcb->rtcb_pfestati != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_pfestati == NULL",
		      __FILE__, __LINE__);
	rtcb->rtcb_pfestati = &c->instr;
}

// Puts back all four fields, the client map included, and drops the pointer into c so that it
// cannot dangle.
void rts_ifsm_leave(struct rts_ifsm_ctx *c)
{
	routecb_t *rtcb = c->rtcb;
	rtcb->rtcb_pfestati = nullptr;
	rtcb->rtm_type = c->type;
	rtcb->rtm_op = c->op;
	rtcb->rtcb_req_flag = c->flag;
	rtcb->rtcb_client_map = c->map;
}

void rts_ifsm_hdr(struct rts_legacy_hdr *h, int version, int type, int op, uint8_t flags,
		  uint32_t len, uint32_t seq, uint16_t hdrlen)
{
	memset(h, 0, sizeof(*h));
	h->rtm_version = (uint8_t)version;
	h->rtm_type = (uint8_t)type;
	h->rtm_op = (uint8_t)op;
	h->rtm_flags = flags;
	h->rtm_msglen = len;
	h->rtm_seq = seq;
	h->rtm_hdrlen = hdrlen;
}

// In chain mode a null data pointer writes zeros. Each buffer's m_len must already be set, as it
// is taken as the space to fill: 10 bytes with 3 left go out as 3, then 7 in the next buffer.
void rts_ifsm_put(struct rts_ifsm_writer *w, const void *data, uint32_t len)
{
	auto *p = (const uint8_t *)data;
	if (w->flat != nullptr) {
		memcpy(w->flat + w->total, p, len);
		w->total += len;
		return;
	}
	while (len > 0) {
		// Moves on only when more data comes, and skips empty buffers. After the last byte the
		// writer thus still stands on the buffer it filled, which rts_ifsm_done relies on.
		while (w->m != nullptr && w->at == (uint32_t)w->m->m_len) {
			w->m = w->m->m_next;
			w->at = 0;
		}
		if (w->m == nullptr)
			panic(data != nullptr ? "out of mbufs with more data left"
					      : "out of mbufs with more pad left");
		uint32_t room = (uint32_t)w->m->m_len - w->at;
		uint32_t n = len < room ? len : room;
		if (p != nullptr)
			memcpy(mtod(w->m, uint8_t *) + w->at, p, n);
		else
			memset(mtod(w->m, uint8_t *) + w->at, 0, n);
		w->at += n;
		w->total += n;
		len -= n;
		if (p != nullptr)
			p += n;
	}
}

void rts_ifsm_pad(struct rts_ifsm_writer *w, uint32_t len)
{
	// Handled here because the flat branch of rts_ifsm_put would copy from the null pointer.
	if (w->flat != nullptr) {
		memset(w->flat + w->total, 0, len);
		w->total += len;
		return;
	}
	rts_ifsm_put(w, nullptr, len);
}

void rts_ifsm_done(struct rts_ifsm_writer *w)
{
	if (w->flat != nullptr)
		return;
	// The current buffer must be full and any buffer after it must have length 0; otherwise the
	// message was shorter than the chain.
	for (struct mbuf *m = w->m; m != nullptr; m = m->m_next) {
		if (w->at != (uint32_t)m->m_len)
			panic("%s", w->who);
		w->at = 0;
	}
}

int rts_ifsm_reply(struct mbuf **reply, uint32_t len, rts_ifsm_build_fn put, const void *arg,
		   const char *mismatch, const char *chain_who)
{
	// On failure *reply is left as it was.
	struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
	if (r == nullptr)
		return ENOBUFS;
	*reply = r;
	// A flat writer needs contiguous space, so a short message that still came back as several
	// buffers takes the chain path.
	if (len <= RTS_MAX_CONTIG && r->m_next == nullptr) {
		struct rts_ifsm_writer w = {mtod(r, uint8_t *), nullptr, 0, 0, mismatch};
		if (put(&w, arg) != len || w.total != len)
			panic("%s", mismatch);
		return -1;
	}
	// The result of put is not compared here: too much data panics in rts_ifsm_put, too little in
	// rts_ifsm_done.
	struct rts_ifsm_writer w = {nullptr, r, 0, 0, chain_who};
	put(&w, arg);
	rts_ifsm_done(&w);
	return -1;
}
