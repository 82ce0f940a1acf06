// MAC statistics (type 52) and MAC database (type 51) messages, legacy
// form: the device's MAC counters and learned addresses read and cleared
// through its MAC operations, answered to the asking socket only.

#include "netrtsock/if/rtsock_ifsm.h"

#include "net/if/if_stats.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

struct macsm_fixed {
	uint16_t word;
	uint16_t ifd_index;
	uint32_t ifl_index;
	uint32_t req_word;
	uint8_t req_byte, kind, namelen, pad39;
	uint32_t pad40;
	uint8_t block[MACSM_BLOCK_LEN];
	uint16_t engine, eflags;
};
static_assert(sizeof(struct rts_legacy_hdr) + sizeof(macsm_fixed) == MACSM_HDRLEN);
static_assert(24 + offsetof(macsm_fixed, ifl_index) == 28);
static_assert(24 + offsetof(macsm_fixed, req_byte) == 36);
static_assert(24 + offsetof(macsm_fixed, namelen) == 38);
static_assert(24 + offsetof(macsm_fixed, block) == 44);
static_assert(24 + offsetof(macsm_fixed, engine) == 348);

struct macdb_fixed {
	uint16_t word, pad26;
	uint8_t kind, namelen;
	uint16_t rec_word;
	uint16_t ifd_index, pad34;
	uint32_t ifl_index;
	uint16_t count, len_a, len_b;
	uint16_t engine, eflags, pad50;
	uint16_t sel;
	uint8_t sel1, sel2;
	uint8_t key[8];
};
static_assert(sizeof(struct rts_legacy_hdr) + sizeof(macdb_fixed) == MACDB_HDRLEN);
static_assert(24 + offsetof(macdb_fixed, rec_word) == 30);
static_assert(24 + offsetof(macdb_fixed, ifd_index) == 32);
static_assert(24 + offsetof(macdb_fixed, ifl_index) == 36);
static_assert(24 + offsetof(macdb_fixed, count) == 40);
static_assert(24 + offsetof(macdb_fixed, engine) == 46);
static_assert(24 + offsetof(macdb_fixed, sel) == 52);
static_assert(24 + offsetof(macdb_fixed, key) == 56);
static_assert(sizeof(struct ifd_macdb_rec) == 8 + 2 * 12 * 48);

void put_name(struct rts_ifsm_writer *w, const char *name)
{
	size_t n = strnlen(name, 60);
	rts_ifsm_put(w, name, (uint32_t)n);
	rts_ifsm_pad(w, rts_ifsm_name_area(name) - (uint32_t)n);
}

uint32_t entries(const struct ifd_macdb_rec *rec)
{
	return rec->md_count < MACDB_ENTRIES_MAX ? rec->md_count : MACDB_ENTRIES_MAX;
}

struct macdb_args {
	int op;
	uint32_t seq;
	uint8_t kind;
	const ifd_t *ifd;
	uint16_t word;
	const struct ifd_macdb_rec *rec;
};

uint32_t macdb_build(struct rts_ifsm_writer *w, const void *arg)
{
	auto *a = (const macdb_args *)arg;
	uint32_t n = entries(a->rec), len = rts_mac_dbmlen(a->ifd, a->rec);
	struct rts_legacy_hdr h;
	rts_ifsm_hdr(&h, MACDB_VERSION, MACDB_TYPE, a->op, 0, len, a->seq, MACDB_HDRLEN);
	macdb_fixed f = {};
	f.word = a->word;
	f.kind = a->kind;
	f.namelen = (uint8_t)(strnlen(a->ifd->ifd_name, 60) + 1);
	f.rec_word = a->rec->md_word;
	f.ifd_index = a->ifd->ifd_index;
	f.count = (uint16_t)n;
	f.len_a = f.len_b = (uint16_t)(n * MACDB_ENTRY_LEN);
	rts_ifsm_put(w, &h, sizeof h);
	rts_ifsm_put(w, &f, sizeof f);
	put_name(w, a->ifd->ifd_name);
	rts_ifsm_put(w, a->rec->md_a, n * MACDB_ENTRY_LEN);
	rts_ifsm_put(w, a->rec->md_b, n * MACDB_ENTRY_LEN);
	return len;
}

} // namespace

extern "C" {

uint32_t rts_mac_statsmlen(const ifd_t *ifd)
{
	return MACSM_HDRLEN + rts_ifsm_name_area(ifd->ifd_name);
}

uint32_t rts_mac_statsmput(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
			   const void *block, void *buf)
{
	uint32_t len = rts_mac_statsmlen(ifd);
	struct rts_ifsm_writer w = {(uint8_t *)buf, nullptr, 0, 0, "rts_mac_statsmput"};
	struct rts_legacy_hdr h;
	rts_ifsm_hdr(&h, MACSM_VERSION, MACSM_TYPE, op, 0, len, seq, MACSM_HDRLEN);
	macsm_fixed f = {};
	f.word = word;
	f.ifd_index = ifd->ifd_index;
	f.kind = kind;
	f.namelen = (uint8_t)(strnlen(ifd->ifd_name, 60) + 1);
	if (block != nullptr)
		memcpy(f.block, block, sizeof f.block);
	rts_ifsm_put(&w, &h, sizeof h);
	rts_ifsm_put(&w, &f, sizeof f);
	put_name(&w, ifd->ifd_name);
	return w.total;
}

int rts_mac_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	static const struct rts_ifsm_rule rule = {100, MACSM_HDRLEN, 38, 0, 0x50, 348, 350};
	struct rts_ifsm_req q;
	if (int e = rts_ifsm_check(m, &rule, 0, &q))
		return e;
	// A header shorter than the block is refused here: both are fixed.
	if (m->m_pkthdr.len < MACSM_HDRLEN || rts_ifsm_u16(&q, 20) < MACSM_HDRLEN)
		return EMSGSIZE;
	uint8_t kind = q.fixed[37];
	struct rts_ifsm_ctx c;
	rts_ifsm_enter(&c, rtcb, MACSM_TYPE, q.op, rts_ifsm_u16(&q, 350), rts_ifsm_u16(&q, 348));
	const char *name = q.namelen > 0 ? q.name : nullptr;
	int e;
	if (q.op == IFSTATS_OP_CLEAR) {
		e = ifd_clearmacstats(rts_ifsm_u16(&q, 26), rts_ifsm_u32(&q, 28), q.namelen, name,
				      rts_ifsm_u32(&q, 32), q.fixed[36]);
	} else {
		uint8_t block[IFD_MACSTATS_LEN] = {};
		ifd_t *ifd = nullptr;
		e = ifd_getmacstats(q.op, rts_ifsm_u32(&q, 28), q.namelen, name, kind, block, &ifd);
		// A device that does not answer has no counters to give.
		if (e == -1)
			e = EOPNOTSUPP;
		if (e == 0 && ifd != nullptr) {
			uint32_t len = rts_mac_statsmlen(ifd);
			if (len > RTS_MAX_CONTIG)
				panic("rts_mac_statsmproc mbuf chaining not supported");
			struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
			if (r == nullptr) {
				e = ENOBUFS;
			} else {
				*reply = r;
				if (rts_mac_statsmput(4, q.seq, kind, ifd, 0, block, mtod(r, void *)) !=
				    len)
					panic("rts_mac_statsmproc length mismatch");
				e = -1;
			}
		}
	}
	rts_ifsm_leave(&c);
	return e;
}

uint32_t rts_mac_dbmlen(const ifd_t *ifd, const struct ifd_macdb_rec *rec)
{
	return MACDB_HDRLEN + rts_ifsm_name_area(ifd->ifd_name) + 2 * MACDB_ENTRY_LEN * entries(rec);
}

uint32_t rts_mac_dbmput(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
			const struct ifd_macdb_rec *rec, void *buf)
{
	macdb_args a = {op, seq, kind, ifd, word, rec};
	struct rts_ifsm_writer w = {(uint8_t *)buf, nullptr, 0, 0, "rts_mac_dbmput"};
	macdb_build(&w, &a);
	return w.total;
}

int rts_mac_dbmput_chain(int op, uint32_t seq, uint8_t kind, const ifd_t *ifd, uint16_t word,
			 const struct ifd_macdb_rec *rec, struct mbuf **chain)
{
	macdb_args a = {op, seq, kind, ifd, word, rec};
	return rts_ifsm_reply(chain, rts_mac_dbmlen(ifd, rec), macdb_build, &a,
			      "rts_mac_dbmproc length mismatch", "rts_mac_dbmput_chain");
}

int rts_mac_dbmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	static const struct rts_ifsm_rule rule = {100, MACDB_HDRLEN, 29, 0, 0x70, 46, 48};
	struct rts_ifsm_req q;
	struct rts_ifsm_rule probe = rule;
	probe.ops = 0xffff;
	probe.flags_off = 0;
	if (int e = rts_ifsm_check(m, &probe, 0, &q))
		return e;
	uint64_t arrays = (uint64_t)((rts_ifsm_u16(&q, 42) + 3u) & ~3u) +
			  ((rts_ifsm_u16(&q, 44) + 3u) & ~3u);
	if (int e = rts_ifsm_check(m, &rule, arrays, &q))
		return e;
	uint8_t kind = q.fixed[28];
	struct rts_ifsm_ctx c;
	rts_ifsm_enter(&c, rtcb, MACDB_TYPE, q.op, rts_ifsm_u16(&q, 48), rts_ifsm_u16(&q, 46));
	const char *name = q.namelen > 0 ? q.name : nullptr;
	int e;
	if (q.op == IFSTATS_OP_CLEAR) {
		struct ifd_macdb_clear what = {};
		what.mc_sel = rts_ifsm_u16(&q, 52);
		what.mc_sel1 = q.fixed[54];
		what.mc_sel2 = q.fixed[55];
		memcpy(what.mc_key, q.fixed + 56, sizeof what.mc_key);
		e = ifd_clearmacdb(rts_ifsm_u16(&q, 32), rts_ifsm_u32(&q, 36), q.namelen, name, &what);
	} else {
		auto *rec = (struct ifd_macdb_rec *)malloc(sizeof(struct ifd_macdb_rec), M_TEMP,
							  M_WAITOK | M_ZERO);
		rec->md_word = rts_ifsm_u16(&q, 30);
		uint32_t index = (rec->md_word & IFD_MACDB_UNIT) ? rts_ifsm_u32(&q, 36)
								 : rts_ifsm_u16(&q, 32);
		ifd_t *ifd = nullptr;
		e = ifd_getmacdb(q.op, index, q.namelen, name, kind, rec, &ifd);
		if (e == 0 && ifd != nullptr) {
			macdb_args a = {q.op, q.seq, kind, ifd, 0, rec};
			e = rts_ifsm_reply(reply, rts_mac_dbmlen(ifd, rec), macdb_build, &a,
					   "rts_mac_dbmproc length mismatch", "rts_mac_dbmput_chain");
		}
		free(rec, M_TEMP);
	}
	rts_ifsm_leave(&c);
	return e;
}

} // extern "C"
