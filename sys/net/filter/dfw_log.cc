// Firewall log ring and the counter read-out and reset requests behind the
// filter-log and filter-statistics messages.

#include "net/filter/dfw.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"

// Keeps firewall log records in a ring and turns them, or a filter's counters, into mbuf chains
// for a requester. dfw_log fills the ring downwards, so dfw_log_get walks upwards from the newest
// record and can stop at the first one that is too old. Record times are stored as uptime and
// become wall-clock time on read-out. The request functions check the operation and pick the
// filter before they call the read-out or reset code. Both read-outs take space through chain_room
// and finish in chain_done, or in chain_fail when an allocation fails.
struct dfw_log_entry dfw_log_entries[DFW_LOG_ENTRIES];
// Index of the newest record. It starts one past the end because a write decrements it first: the
// first record lands in slot DFW_LOG_ENTRIES - 1, the next one slot below.
uint32_t dfw_log_last_entry = DFW_LOG_ENTRIES;
uint32_t dfw_log_n_entries;

namespace {

// Set just while dfwstats_reset sleeps and cleared before it returns, so a caught signal cannot
// leave later resets stuck at EBUSY.
int dfwstats_reset_busy;
int dfw_clear_chan;

inline uint64_t tv_us(const timeval &tv) { return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec); }

uint64_t uptime_us()
{
	timeval tv;
	microuptime(&tv);
	return tv_us(tv);
}

inline uint32_t rd_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}


// The family code a log record carries for a filter family.
uint8_t dfw_proto_to_proto(int family) { return family == 2 ? 2 : family == 3 ? 6 : 0; }

// The summary part of a record of a family other than 3.
void fill_summary(uint8_t *o, const uint8_t *s, uint32_t slen, int arg)
{
	// The zeroed copy lets a summary shorter than 35 bytes read as zeros beyond its end.
	uint8_t sum[35] = {};
	memcpy(sum, s, slen < sizeof sum ? slen : sizeof sum);
	o[0] = uint8_t(arg);
	o[1] = sum[1];
	uint16_t plen = uint16_t(sum[4] << 8 | sum[5]);
	memcpy(o + 2, &plen, 2);
	o[4] = sum[6];
	o[5] = sum[7];
	memcpy(o + 8, sum + 8, 4);       // network order in the ring
	memcpy(o + 12, sum + 12, 19);    // addresses .. time to live
	memcpy(o + 31, sum + 31, 2);
	o[33] = sum[33];
	uint16_t frag = uint16_t(sum[31] << 8 | sum[32]);
	memcpy(o + 34, &frag, 2);
}

// Every reply is a chain of cluster mbufs; a record never straddles two.
struct chain {
	mbuf *head, *tail;
	uint32_t total;
};

// Hands out need contiguous bytes at the tail and counts them at once in m_len and total, so the
// caller must fill them. A request that does not fit opens a new cluster, which is not measured
// again, so need must not exceed one cluster. Need 0 on an empty chain still allocates the head.
uint8_t *chain_room(chain &c, uint32_t need)
{
	if (c.tail == nullptr || uint32_t(m_trailingspace(c.tail)) < need) {
		mbuf *m = m_getcl(M_NOWAIT, MT_DATA, c.head == nullptr ? M_PKTHDR : 0);
		if (m == nullptr)
			return nullptr;
		m->m_len = 0;
		if (c.head == nullptr)
			c.head = m;
		else
			c.tail->m_next = m;
		c.tail = m;
	}
	uint8_t *p = mtod(c.tail, uint8_t *) + c.tail->m_len;
	c.tail->m_len += int(need);
	c.total += need;
	return p;
}

int chain_fail(chain &c)
{
	if (c.head != nullptr)
		m_freem(c.head);
	c.head = c.tail = nullptr;
	return ENOBUFS;
}

void chain_done(chain &c)
{
	if (c.head != nullptr)
		c.head->m_pkthdr.len = int(c.total);
}

// Packing keeps cr_packets at offset 140; natural alignment would move it to 144 and break the
// layout asserted below.
struct dfw_counter_rec {
	char cr_name[DFW_NAME_LEN];
	uint8_t cr_pad128[4];
	uint16_t cr_type;
	uint8_t cr_name_len;
	uint8_t cr_kind;
	uint8_t cr_pad136[4];
	uint64_t cr_packets;
	uint64_t cr_bytes;
} __attribute__((packed));
static_assert(sizeof(dfw_counter_rec) == 156);
static_assert(offsetof(dfw_counter_rec, cr_type) == 132);
static_assert(offsetof(dfw_counter_rec, cr_packets) == 140);

void put_rec(uint8_t *p, const char *name, uint32_t nlen, uint16_t type, uint8_t kind,
	     uint64_t packets, uint64_t bytes)
{
	dfw_counter_rec r{};
	if (nlen >= DFW_NAME_LEN)
		nlen = DFW_NAME_LEN - 1;
	memcpy(r.cr_name, name, nlen);
	r.cr_name[nlen] = 0;
	// The length counts the terminating NUL, so "web" gives 4. The longest name gives 128, which
	// still fits the byte.
	r.cr_name_len = uint8_t(strnlen(r.cr_name, DFW_NAME_LEN) + 1);
	r.cr_type = type;
	r.cr_kind = kind;
	r.cr_packets = packets;
	r.cr_bytes = bytes;
	memcpy(p, &r, sizeof r);
}

// Returns null when a shared policer's state is not found; put_policer then reports zeros and
// clear_policer does nothing.
const dfw_policer_state *policer_state(dfw_t *f, uint32_t i)
{
	const dfw_policer_entry &pe = dfw_policers(f->dfw_dph)[i];
	if (!(pe.pe_flags & DFW_P_SHARED))
		return dfw_state_of(f, i);
	const dfw_policer_state *ps = dfw_get_shared_policer_state(&pe);
	if (ps == nullptr)
		kern_log(LOG_ERR, "%s: Shared policer %.128s in filter %.128s not found \n", __func__,
			 pe.pe_name, f->dfw_dph->dph_name);
	return ps;
}

// strncmp stops at a NUL, so a stored_len that counts the NUL demands an exact match; a smaller
// one compares just that many leading bytes.
bool name_matches(const char *stored, uint32_t stored_len, const char *name)
{
	if (stored_len > DFW_NAME_LEN)
		stored_len = DFW_NAME_LEN;
	return strncmp(stored, name, stored_len) == 0;
}

int put_policer(chain &c, dfw_t *f, uint32_t i, int all)
{
	const dfw_policer_entry &pe = dfw_policers(f->dfw_dph)[i];
	const dfw_policer_state *ps = policer_state(f, i);
	uint32_t n = all ? 3 : 1;
	uint8_t *p = chain_room(c, n * sizeof(dfw_counter_rec));
	if (p == nullptr)
		return ENOBUFS;
	uint64_t v[3][2] = {};
	if (ps != nullptr) {
		v[0][0] = ps->ps_oop_packets, v[0][1] = ps->ps_oop_bytes;
		v[1][0] = ps->ps_offered_packets, v[1][1] = ps->ps_offered_bytes;
		v[2][0] = ps->ps_went_packets, v[2][1] = ps->ps_went_bytes;
	}
	// k goes out as cr_kind: 0 carries the ps_oop pair, 1 the ps_offered pair, 2 the ps_went pair.
	for (uint32_t k = 0; k < n; k++)
		put_rec(p + k * sizeof(dfw_counter_rec), pe.pe_name, pe.pe_name_len, 1, uint8_t(k),
			v[k][0], v[k][1]);
	return 0;
}

// Leaves ps_tokens and ps_time alone, so clearing the statistics does not refill the bucket.
void clear_policer(dfw_policer_state *ps)
{
	if (ps == nullptr)
		return;
	ps->ps_oop_packets = ps->ps_oop_bytes = 0;
	ps->ps_offered_packets = ps->ps_offered_bytes = 0;
	ps->ps_went_packets = ps->ps_went_bytes = 0;
}

} // namespace

extern "C" {

void dfw_log(uint32_t filter, uint32_t slen, const uint8_t *summary, int family, int action,
	     int arg)
{
	if (dfw_log_last_entry == 0)
		dfw_log_last_entry = DFW_LOG_ENTRIES;
	dfw_log_entry &e = dfw_log_entries[--dfw_log_last_entry];
	if (dfw_log_n_entries < DFW_LOG_ENTRIES)
		dfw_log_n_entries++;
	e.le_family = dfw_proto_to_proto(family);
	e.le_action = uint8_t(action);
	e.le_pad[0] = e.le_pad[1] = 0;
	// Keeps 16 bits of the index with the bytes swapped: 0x0102 is stored as 0x0201, and
	// dfw_log_get swaps it back.
	uint16_t be = uint16_t(filter << 8 | (filter >> 8 & 0xff));
	e.le_filter = be;
	e.le_time = uptime_us();
	if (family == 3) {
		memcpy(e.le_summary, summary, slen < 52 ? slen : 52);
		e.le_summary[0] = uint8_t(arg);
	} else {
		fill_summary(e.le_summary, summary, slen, arg);
	}
}

void dfw_log_clear_all(void)
{
	dfw_log_n_entries = 0;
	dfw_log_last_entry = DFW_LOG_ENTRIES;
}

int dfw_log_get(int since_flag, const struct timeval *since, uint32_t filter, uint32_t ifindex,
		uint32_t *count, struct timeval *boot, struct mbuf **mp)
{
	chain c{};
	uint64_t boot_us = tv_us(boottime);
	// Records carry uptime, so boot time is taken off the bound: boot at 1000 s and since at 1060
	// s give 60000000. A since at or before boot leaves 0, which excludes nothing.
	uint64_t limit = 0;
	if (since_flag && since != nullptr && tv_us(*since) > boot_us)
		limit = tv_us(*since) - boot_us;
	uint32_t n = 0;
	for (uint32_t k = 0, s = dfw_log_last_entry; k < dfw_log_n_entries; k++, s++) {
		if (s >= DFW_LOG_ENTRIES)
			s = 0;
		const dfw_log_entry &e = dfw_log_entries[s];
		if (e.le_time < limit)
			break;
		uint32_t fidx = uint32_t(e.le_filter >> 8 | (e.le_filter & 0xff) << 8);
		uint32_t ii = rd_be32(e.le_summary + 8);
		if ((ifindex != 0 && ii != ifindex) || (filter != 0 && fidx != filter))
			continue;
		uint8_t *p = chain_room(c, sizeof e);
		if (p == nullptr)
			return chain_fail(c);
		dfw_log_entry out = e;
		out.le_filter = fidx;
		memcpy(out.le_summary + 8, &ii, 4);
		out.le_time = e.le_time + boot_us;
		memcpy(p, &out, sizeof out);
		n++;
	}
	chain_done(c);
	*count = n;
	*mp = c.head;
	if (boot != nullptr && n != 0) {
		boot->tv_sec = boottime.tv_sec + boottime.tv_usec / 1000000;
		boot->tv_usec = boottime.tv_usec % 1000000;
	}
	return 0;
}

int dfwlog_request(int op, int kind, int since_flag, const struct timeval *since, int af,
		   uint32_t *filter, uint32_t ifindex, uint32_t *count, struct timeval *boot,
		   struct mbuf **mp)
{
	(void)af;  // normalised by the message layer; not used here
	*mp = nullptr;
	if (op < 4 || op > 6)
		return EOPNOTSUPP;
	if (kind == 2)
		return ENOENT;
	if (kind != 1)
		return EOPNOTSUPP;
	if (op == 6) {
		dfw_log_clear_all();
		return 0;
	}
	if (op == 5) {
		dfw_t *f = dfw_lookup_next(*filter);
		*filter = f != nullptr ? f->dfw_index : 0;
	}
	return dfw_log_get(since_flag, since, *filter, ifindex, count, boot, mp);
}

// Type 0 sends counters and type 1 policers, in the order held in dfw_seq, so start is a position
// in that order and not an entry index.
int dfw_counter_get(dfw_t *f, uint32_t reserve, const char *name, int name_flag, uint32_t start,
		    int type, struct mbuf **mp, int all)
{
	*mp = nullptr;
	const dfw_program_header *h = f->dfw_dph;
	uint32_t nc = dfw_ncounters(h), np = dfw_npolicers(h);
	if ((nc != 0 && f->dfw_seq[0] == nullptr) || (np != 0 && f->dfw_seq[1] == nullptr))
		return 0;
	if (type == 2 || type == 3)
		return 0;
	if (type != 0 && type != 1) {
		kern_log(LOG_ERR, "%s: Unknown counter type. ", __func__);
		return 0;
	}
	chain c{};
	// Runs even for a reserve of 0, so a reply without records is an empty mbuf rather than a null
	// *mp.
	if (chain_room(c, reserve) == nullptr)
		return chain_fail(c);
	bool named = name_flag && name != nullptr;
	uint32_t n = type == 0 ? nc : np, visited = 0;
	// Without a name one call covers at most 10 positions: start 20 reads 20 to 29. A named search
	// runs to the end, since a match may sit anywhere.
	for (uint32_t pos = start; pos < n && (named || visited < 10); pos++, visited++) {
		uint32_t i = f->dfw_seq[type][pos];
		if (type == 0) {
			const dfw_counter_entry &ce = dfw_counters(h)[i];
			if (named && !name_matches(ce.ce_name, ce.ce_name_len, name))
				continue;
			uint8_t *p = chain_room(c, sizeof(dfw_counter_rec));
			if (p == nullptr)
				return chain_fail(c);
			put_rec(p, ce.ce_name, ce.ce_name_len, 0, 0, ce.ce_packets, ce.ce_bytes);
		} else {
			const dfw_policer_entry &pe = dfw_policers(h)[i];
			if (named && !name_matches(pe.pe_name, pe.pe_name_len, name))
				continue;
			if (put_policer(c, f, i, all))
				return chain_fail(c);
		}
	}
	chain_done(c);
	*mp = c.head;
	return 0;
}

int dfwstats_request(int op, int kind, uint32_t start, int type, const char *name, int name_flag,
		     uint32_t *filter, struct mbuf **mp, int all)
{
	*mp = nullptr;
	dfw_t *f;
	if (op == 4) {
		f = *filter != 0 ? dfw_lookup(*filter) : nullptr;
	} else if (op == 5) {
		f = dfw_lookup_next(*filter);
		// Flagged filters are skipped when stepping, yet op 4 still finds them by index.
		while (f != nullptr && (f->dfw_dph->dph_flags & DPH_FLAG_NOLIST))
			f = dfw_lookup_next(f->dfw_index);
	} else {
		return EOPNOTSUPP;
	}
	if (f == nullptr)
		return ENOENT;
	*filter = f->dfw_index;
	if (kind == 2)
		return ENOENT;
	if (kind != 1)
		return EOPNOTSUPP;
	return dfw_counter_get(f, 0, name, name_flag, start, type, mp, all);
}

// A null name or zero len clears everything and succeeds even with no counters. A named reset
// clears the first matching counter and the first matching policer, and gives ENOENT when neither
// matches.
int dfw_local_counter_reset(uint32_t index, const char *name, uint32_t len)
{
	dfw_t *f = dfw_lookup(index);
	if (f == nullptr)
		return ENOENT;
	const dfw_program_header *h = f->dfw_dph;
	dfw_counter_entry *ce = dfw_counters(h);
	bool all = name == nullptr || len == 0, found = false;
	for (uint32_t i = 0; i < dfw_ncounters(h); i++) {
		if (!all && (found || !name_matches(ce[i].ce_name, len, name)))
			continue;
		ce[i].ce_packets = ce[i].ce_bytes = ce[i].ce_w140 = 0;
		found = true;
	}
	bool pfound = false;
	for (uint32_t i = 0; i < dfw_npolicers(h); i++) {
		const dfw_policer_entry &pe = dfw_policers(h)[i];
		if (!all && (pfound || !name_matches(pe.pe_name, len, name)))
			continue;
		clear_policer(const_cast<dfw_policer_state *>(policer_state(f, i)));
		pfound = true;
	}
	return all || found || pfound ? 0 : ENOENT;
}

int dfw_counter_reset(int flags, uint32_t index, const char *name, uint32_t len)
{
	if (index == 0)
		return EOPNOTSUPP;
	if (!(flags & 1))
		return ENOENT;
	return dfw_local_counter_reset(index, name, len);
}

int dfwstats_reset(int flags, uint32_t index, const char *name, uint32_t len)
{
	// A reset while a reset-all sleeps would report a reset it did not do.
	if (dfwstats_reset_busy)
		return EBUSY;
	if (index != 0)
		return dfw_counter_reset(flags, index, name, len);
	uint32_t done = 0;
	for (dfw_t *f = dfw_lookup_next(0); f != nullptr;) {
		// Saved because f may be gone after the sleep; the walk resumes from the index, not the
		// pointer.
		uint32_t at = f->dfw_index;
		int e = dfw_counter_reset(flags, at, nullptr, 0);
		if (e != 0 && e != ENOENT)
			return e;
		if (++done % 256 == 0) {
			dfwstats_reset_busy = 1;
			// The pause is about 50 ms. The floor of one tick matters because a zero timeout would
			// sleep without limit.
			e = tsleep(&dfw_clear_chan, PCATCH, "dfw clear", hz / 20 > 0 ? hz / 20 : 1);
			dfwstats_reset_busy = 0;
			// EWOULDBLOCK is the normal end of the pause. Another error, such as a caught signal,
			// stops the walk with earlier filters already reset.
			if (e != 0 && e != EWOULDBLOCK)
				return e;
		}
		f = dfw_lookup_next(at);
	}
	return 0;
}

} // extern "C"
