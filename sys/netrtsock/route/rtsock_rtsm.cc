// Route and next-hop statistics requests: the plain-structure route
// request (type 4) asks the route core for one route's counters; the
// envelope next-hop request (type 21) sums the counters of one next hop or
// of a member list. Both may have the engines asked through rtcb_pfestati.

#include "netrtsock/route/rtsock_rtsm.h"

#include "idl/idl_gen.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/rt_redirect.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_label.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

// Serves two statistics requests. rts_rtsmproc reads a plain message in place, has rt_getstats
// find one route and answers through rts_rtsmput. rts_rnhsmproc takes a decoded envelope, turns it
// into a list of next-hop indexes without duplicates, sums their counters and answers through
// rts_rnhsmput. Both work inside a served object, which prepares the control block for the lookups
// and restores it on leaving, and both return -1 when a reply is ready.
static_assert(sizeof(struct rts_rtsm_msg) == RTS_RTSM_HDRLEN);
static_assert(offsetof(struct rts_rtsm_msg, rsm_hdr.rtm_hdrlen) == 20);
static_assert(offsetof(struct rts_rtsm_msg, rsm_hdr.rtm_subtype) == 23);
static_assert(offsetof(struct rts_rtsm_msg, rsm_table_id) == 26);
static_assert(offsetof(struct rts_rtsm_msg, rsm_af) == 28);
static_assert(offsetof(struct rts_rtsm_msg, rsm_rttype) == 29);
static_assert(offsetof(struct rts_rtsm_msg, rsm_key_a) == 30);
static_assert(offsetof(struct rts_rtsm_msg, rsm_key_b) == 32);
static_assert(offsetof(struct rts_rtsm_msg, rsm_plen) == 34);
static_assert(offsetof(struct rts_rtsm_msg, rsm_qual) == 36);
static_assert(offsetof(struct rts_rtsm_msg, rsm_lead_len) == 40);
static_assert(offsetof(struct rts_rtsm_msg, rsm_trail_len) == 41);
static_assert(offsetof(struct rts_rtsm_msg, rsm_engine) == 42);
static_assert(offsetof(struct rts_rtsm_msg, rsm_stflags) == 44);
static_assert(offsetof(struct rts_rtsm_msg, rsm_value) == 46);
static_assert(sizeof(struct rt_stats_rec) == RTS_RTSM_RECLEN);
static_assert(sizeof(struct rts_pfe_instr) == 6);
static_assert(sizeof(rnhs_msg) == RTS_RNHSM_LEN);
static_assert(offsetof(rnhs_msg, rnhs_nh_index) == 32);
static_assert(offsetof(rnhs_msg, rnhs_ifl_index) == 36);
static_assert(offsetof(rnhs_msg, rnhs_stat1) == 40);
static_assert(offsetof(rnhs_msg, rnhs_stat2) == 48);
static_assert(offsetof(rnhs_msg, rnhs_mode) == 58);
static_assert(offsetof(rnhs_msg, rnhs_af) == 59);
static_assert(offsetof(rnhs_msg, rnhs_type) == 60);
static_assert(offsetof(rnhs_msg, rnhs_flags) == 61);
static_assert(offsetof(rnhs_msg, rnhs_gateways) == 64);
static_assert(offsetof(rnhs_msg, rnhs_info) == 72);
static_assert(offsetof(rnhs_msg, rnhs_tagp) == 92);
static_assert(offsetof(rnhs_msg, rnhs_tag) == 168);
static_assert(offsetof(rnhs_msg, rnhs_word16) == 204);
static_assert(offsetof(rnhs_msg, rnhs_half17) == 208);
static_assert(offsetof(rnhs_msg, rnhs_half18) == 210);

extern "C" int nh_idx_dups;

namespace {

void free_temp(void *p)
{
	if (p != nullptr)
		free(p, M_TEMP);
}

// Families above this are refused before a table is looked up.
constexpr int AF_LIMIT = 75;

uint32_t words_of(uint32_t bits)
{
	// Rounds up: 0 bits take no word, 24 take one and 33 take two.
	return (bits + 31u) / 32u;
}

uint32_t round4(uint32_t n)
{
	return (n + 3u) & ~3u;
}

// The request context of a statistics request: its type and operation,
// no request mark, and the engine instruction; all undone on leaving.
struct served {
	routecb_t *rtcb;
	uint8_t type, op, flag;
	uint64_t map;
	// The instruction is held by pointer, so the caller has to declare it before this object:
	// destruction runs in reverse, and the pointer is cleared while its target still exists.
	// Requests cannot nest, since a second one would find rtcb_pfestati set and panic.
	served(routecb_t *cb, int t, int o, struct rts_pfe_instr *instr) : rtcb(cb)
	{
		type = cb->rtm_type;
		op = cb->rtm_op;
		flag = cb->rtcb_req_flag;
		map = cb->rtcb_client_map;
		cb->rtm_type = (uint8_t)t;
		cb->rtm_op = (uint8_t)o;
		cb->rtcb_req_flag = 0;
		cb->rtcb_client_map = 0;
		if (cb->rtcb_pfestati != nullptr)
			panic("Assertion %s (file %s, line %d) failed!",
			      "current_rtcb->rtcb_pfestati == NULL", __FILE__, __LINE__);
		cb->rtcb_pfestati = instr;
	}
	~served()
	{
		rtcb->rtcb_pfestati = nullptr;
		// Not set by the constructor but by rts_rnhsmproc afterwards; it points at that function's
		// stack and must be cleared here too.
		rtcb->rtcb_addi = nullptr;
		rtcb->rtm_type = type;
		rtcb->rtm_op = op;
		rtcb->rtcb_req_flag = flag;
		rtcb->rtcb_client_map = map;
	}
};

// 0 or the errno of a route statistics request's lengths.
int rtsm_lengths(const struct rts_rtsm_msg *h, uint32_t len)
{
	uint32_t hl = h->rsm_hdr.rtm_hdrlen;
	bool v101 = h->rsm_hdr.rtm_version >= RTS_RTSM_VERSION;
	if (hl > len)
		return EMSGSIZE;
	// Versions before RTS_RTSM_VERSION may carry a header as short as the legacy one; later ones
	// need it in full.
	if (hl < sizeof(struct rts_legacy_hdr) || (v101 && hl < RTS_RTSM_HDRLEN))
		return EINVAL;
	if (v101 && len < RTS_RTSM_HDRLEN)
		return EMSGSIZE;
	// The prefix is read too, so it must lie inside the message.
	uint64_t need = (uint64_t)hl + 4u * words_of(h->rsm_plen) + round4(h->rsm_lead_len) +
			round4(h->rsm_trail_len);
	// Summed in 64 bits, so it cannot wrap. With a 24-bit prefix and lead and trail lengths of 5,
	// need is hl + 4 + 8 + 8.
	return need > len ? EMSGSIZE : 0;
}

// The fields sit at their offsets from the message start whatever the
// header length says; past the message's end they read as zero.
void rtsm_fixed(const uint8_t *p, uint32_t hl, struct rts_rtsm_msg *out)
{
	// Clearing makes short messages predictable: in one of 10 bytes the header length, at offset
	// 20, reads as 0 and rtsm_lengths answers EINVAL.
	memset(out, 0, sizeof(*out));
	memcpy(out, p, hl < sizeof(*out) ? hl : sizeof(*out));
}

int rtsm_reply(int op, rtentry_t *rt, const struct rt_stats_rec *st, uint8_t sel, uint8_t af,
	       struct mbuf **reply)
{
	uint32_t len = rts_rtsmlen(rt, 1);
	struct mbuf *r = rts_getbuf(len, *reply, M_NOWAIT);
	if (r == nullptr)
		return ENOBUFS;
	*reply = r;
	// rts_rtsmlen sizes the buffer and rts_rtsmput returns what it wrote; a change to one without
	// the other ends here.
	if (rts_rtsmput(op, rt, st, 1, mtod(r, void *), 0, sel, af) != len)
		panic("rts_rtsmproc length mismatch");
	return -1;
}

const struct sockaddr *gateway_of(const rnhs_msg *m, bool *empty)
{
	*empty = false;
	// Null with *empty false means no gateway was given. *empty true means the first one has no
	// address, which callers answer with EDESTADDRREQ; further gateways are not looked at.
	if (m->rnhs_gateways.count == 0)
		return nullptr;
	const struct sockaddr *sa =
	    m->rnhs_gateways.items != nullptr ? m->rnhs_gateways.items[0].sa : nullptr;
	if (sa == nullptr || sa->sa_len == 0)
		*empty = true;
	return sa;
}

struct rnh_tag *label_of(const rnhs_msg *m)
{
	// The tag becomes the caller's, to be released with free_temp. On failure the result is null,
	// as for no label.
	struct rnh_tag *tag = nullptr;
	if (rnh_desc_tag(&m->rnhs_tagp, &m->rnhs_tag, &tag) != 0)
		return nullptr;
	return tag;
}

// The member list of a discriminator-3 request as its descriptors.
const struct rnh_nh_desc *members_of(const rnhs_msg *m, uint32_t *count)
{
	rnh_info_unilist list;
	// Copied rather than cast, so the raw bytes need not be aligned for the list type. A count
	// without an item array is reported as 0.
	memcpy(&list, m->rnhs_info.rnhi_u.raw, sizeof(list));
	*count = list.rnhiu_members.items != nullptr ? list.rnhiu_members.count : 0;
	return (const struct rnh_nh_desc *)list.rnhiu_members.items;
}

uint32_t member_max(uint8_t type)
{
	switch (type) {
	case RNH_SAMPLE:
		return 16;
	case RNH_COMPOSITE:
		return 255;
	case RNH_UNILIST:
		return 64;
	default:
		// A limit of 0 makes rts_rnh_num_alloc refuse any count, so other types cannot be asked
		// for by members.
		return 0;
	}
}

// Sorted ascending, each index once (lists hold at most 255).
uint32_t unique_sorted(uint32_t *list, uint32_t n)
{
	nh_idx_dups = 0;
	// Insertion sort, then one pass comparing each value with the last one kept, which works only
	// on sorted input. {7, 3, 7} becomes {3, 7}, with 2 returned and nh_idx_dups set to 1.
	for (uint32_t i = 1; i < n; i++) {
		uint32_t v = list[i], j = i;
		for (; j > 0 && list[j - 1] > v; j--)
			list[j] = list[j - 1];
		list[j] = v;
	}
	uint32_t k = 0;
	for (uint32_t i = 0; i < n; i++) {
		if (k != 0 && list[k - 1] == list[i]) {
			nh_idx_dups = 1;
			continue;
		}
		list[k++] = list[i];
	}
	return k;
}

// The two totals over the list; the first next hop keeps the flags byte.
int sum_counters(const uint32_t *list, uint32_t n, uint8_t mode, uint64_t tot[2],
		 rnh_t **first)
{
	tot[0] = tot[1] = 0;
	rnh_t *nh = rnh_lookup_check(list[0]);
	if (nh == nullptr)
		return ENOENT;
	// Stored before the reply is built, because rts_rnhsmput takes the reply's mode byte from this
	// field. It stays set even if a later member is not found.
	nh->rnh_stats_flags = mode;
	*first = nh;
	// Counters are summed only when the low two bits are 1 or 3. With 0 or 2 the totals stay 0 and
	// the request still succeeds.
	if ((mode & 3) != 1 && (mode & 3) != 3)
		return 0;
	for (uint32_t i = 0; i < n; i++) {
		rnh_t *x = i == 0 ? nh : rnh_lookup_check(list[i]);
		if (x == nullptr)
			return ENOENT;
		tot[0] += x->rnh_bytes;
		tot[1] += x->rnh_packets;
	}
	return 0;
}

// Checks before the context is entered; 0 or the errno.
int rnhsm_precheck(const rnhs_msg *m, int op, rtb_t **rtb)
{
	*rtb = m->rnhs_af >= 1 && m->rnhs_af <= AF_LIMIT ? lr_get_default_rtb(0, m->rnhs_af)
							  : nullptr;
	// The order of these tests decides which errno a request with several faults gets: family
	// first, then operation, then gateway.
	if (*rtb == nullptr)
		return ENOPROTOOPT;
	// Op 6 is let through for one case alone, a composite with RNHSM_INDIRECT in its mode.
	bool comp6 = op == 6 && m->rnhs_type == RNH_COMPOSITE && (m->rnhs_mode & RNHSM_INDIRECT);
	if (op != 4 && !comp6)
		return EOPNOTSUPP;
	bool empty;
	(void)gateway_of(m, &empty);
	if (empty)
		return EDESTADDRREQ;
	uint32_t disc = m->rnhs_info.rnhi_type;
	if (disc != 0 && disc != 3 && !(disc == 4 && m->rnhs_type == RNH_INDEXED))
		return EINVAL;
	if (m->rnhs_mode & RNHSM_RESERVED)
		return EINVAL;
	// Requests with a discriminator are checked here against scope 0; the others are checked in
	// rnh_getstats, where a unicast next hop's own scope is known.
	if (disc != 0 && !rts_rtcb_op_ok(current_rtcb, 0, 4))
		return ENOENT;
	if ((m->rnhs_half18 & RTS_PFE_ONE_ENGINE) && (m->rnhs_half17 & RTS_PFE_ENGINE_MASK) == 0)
		return EINVAL;
	return 0;
}

// The list a request names: one next hop, or its members.
int rnhsm_list(const rnhs_msg *m, rtb_t *rtb, struct if_addi_entry *addi, struct rnh_tag *tag,
	       uint32_t **list, uint32_t *n)
{
	uint32_t disc = m->rnhs_info.rnhi_type;
	if (disc == 4)
		return EINVAL;
	if (disc == 0) {
		// Has to be in place before rnh_getstats, since the array already hangs from the control
		// block during the lookup.
		if (m->rnhs_word16 != 0)
			addi[6] = {2, 6, m->rnhs_word16};
		rnh_t *nh = nullptr;
		uint32_t gws = m->rnhs_gateways.count;
		if (int e = rnh_getstats(m, rtb, gws, m->rnhs_nh_index.index, &nh, tag))
			return e;
		*list = (uint32_t *)malloc(sizeof(uint32_t), M_TEMP, M_NOWAIT);
		if (*list == nullptr)
			return ENOMEM;
		(*list)[0] = nh->rnh_index;
		*n = 1;
		return 0;
	}
	uint32_t count;
	(void)members_of(m, &count);
	int error = 0;
	// The list returned belongs to the caller and may still hold duplicates.
	int got = rts_rnh_num_alloc(m, rtb, count, list, member_max(m->rnhs_type), &error,
				    m->rnhs_mode);
	if (got < 0)
		return error;
	if (got == 0) {
		free_temp(*list);
		*list = nullptr;
		return ENOENT;
	}
	*n = (uint32_t)got;
	return 0;
}

bool counts_member(uint8_t kind, const rnhs_msg *m, uint8_t flags)
{
	// Both passes of rts_rnh_num_alloc use this test, so the number counted and the number stored
	// follow one rule. Kind 5 counts only for composites with the indirect flag.
	if (kind == 2)
		return true;
	return kind == 5 && m->rnhs_type == RNH_COMPOSITE && (flags & RNHSM_INDIRECT);
}

} // namespace

extern "C" {

uint32_t rts_rtsmlen(const rtentry_t *rt, uint32_t count)
{
	// A 24-bit prefix with one record takes one word and nine words, 40 bytes after the header.
	return RTS_RTSM_HDRLEN + 4u * (words_of(rt->rt_plen) + 9u * count);
}

uint32_t rts_rtsmput(int op, const rtentry_t *rt, const struct rt_stats_rec *st, uint32_t count,
		     void *buf, uint16_t value, uint8_t selector, uint8_t af)
{
	uint32_t len = rts_rtsmlen(rt, count);
	auto *h = (struct rts_rtsm_msg *)buf;
	// Clearing the header is enough, as prefix words and records overwrite the rest. It also
	// leaves both keys 0 for a route without rt_data.
	memset(h, 0, RTS_RTSM_HDRLEN);
	h->rsm_hdr.rtm_version = RTS_RTSM_VERSION;
	h->rsm_hdr.rtm_type = RTS_RTSM_TYPE;
	h->rsm_hdr.rtm_op = (uint8_t)op;
	h->rsm_hdr.rtm_flags = rt_is_private(rt) ? 1 : 0;
	h->rsm_hdr.rtm_msglen = len;
	h->rsm_hdr.rtm_hdrlen = RTS_RTSM_HDRLEN;
	h->rsm_hdr.rtm_subtype = selector;
	h->rsm_af = af;
	h->rsm_rttype = rt->rt_type;
	if (rt->rt_data != nullptr) {
		h->rsm_key_a = rt->rt_data->rd_kind;
		h->rsm_key_b = rt->rt_data->rd_word;
	}
	h->rsm_plen = rt->rt_plen;
	h->rsm_qual = rt->rt_ifindex;
	h->rsm_lead_len = (uint8_t)(RTS_RTSM_RECLEN * count);
	h->rsm_value = value;
	uint8_t *p = (uint8_t *)buf + RTS_RTSM_HDRLEN;
	uint32_t pw = words_of(rt->rt_plen);
	memcpy(p, rt->rt_prefix, 4u * pw);
	if (rt->rt_plen % 32 != 0) {
		// The last word carries only the prefix's own bits.
		uint32_t keep = (rt->rt_plen % 32 + 7u) / 8u;
		// For 20 bits keep is (20 + 7) / 8 = 3: byte 3 is cleared, and byte 2 is masked with 0xff
		// << 4, which leaves its top four bits.
		memset(p + 4u * (pw - 1) + keep, 0, 4u - keep);
		if (rt->rt_plen % 8)
			p[4u * (pw - 1) + keep - 1] &= (uint8_t)(0xff << (8 - rt->rt_plen % 8));
	}
	p += 4u * pw;
	memcpy(p, st, RTS_RTSM_RECLEN * count);
	return (uint32_t)(p + RTS_RTSM_RECLEN * count - (uint8_t *)buf);
}

int rts_rtsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb)
{
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	// The message is read in place through mtod, so all of it has to lie in the first mbuf.
	if ((uint32_t)m->m_len < len)
		return EMSGSIZE;
	const uint8_t *p = mtod(m, const uint8_t *);
	struct rts_rtsm_msg h;
	rtsm_fixed(p, len, &h);
	if (int e = rtsm_lengths(&h, len))
		return e;
	int op = h.rsm_hdr.rtm_op;
	rtb_t *rtb = h.rsm_af <= AF_LIMIT ? rt_table_get(h.rsm_af, h.rsm_table_id) : nullptr;
	if (rtb == nullptr)
		return ENOPROTOOPT;
	if (op != RTM_GET && op != RTM_GETNEXT)
		return EOPNOTSUPP;
	// Set whatever the sender chose, and before instr takes its copy of the flags.
	h.rsm_stflags |= 0x01;
	if ((h.rsm_stflags & RTS_PFE_ONE_ENGINE) && (h.rsm_engine & RTS_PFE_ENGINE_MASK) == 0)
		return EINVAL;
	struct rts_pfe_instr instr = {h.rsm_stflags, h.rsm_engine, RTS_RTSM_TYPE};
	served ctx(rtcb, RTS_RTSM_TYPE, op, &instr);
	rtentry_t *rt = nullptr;
	struct rt_stats_rec st = {};
	// Placed by the sender's header length, not by the size of the structure, so a longer header
	// is stepped over.
	const uint8_t *prefix = p + h.rsm_hdr.rtm_hdrlen;
	int e = rt_getstats(rtb, op, h.rsm_hdr.rtm_subtype, h.rsm_plen, prefix, h.rsm_rttype,
			    h.rsm_qual, h.rsm_key_a, h.rsm_key_b, &rt, &st);
	// -1: a platform hook filled the record; the reply carries it.
	if (e > 0)
		return e;
	if (rt == nullptr)
		return ENOENT;
	return rtsm_reply(op, rt, &st, h.rsm_hdr.rtm_subtype, (uint8_t)rtb->rtb_af, reply);
}

int rnh_getstats(const rnhs_msg *m, rtb_t *rtb, uint32_t count, uint32_t index, rnh_t **out,
		 struct rnh_tag *label)
{
	*out = nullptr;
	int e;
	rnh_t *nh = nullptr;
	// Up to rnh_unfreeze the branches set e instead of returning; an early return would leave the
	// next hops frozen.
	rnh_freeze();
	if (m->rnhs_type == RNH_UNICAST) {
		bool empty;
		// An index is preferred to the gateway; without an index a gateway is required.
		const struct sockaddr *gw = gateway_of(m, &empty);
		if (empty)
			e = EDESTADDRREQ;
		else if (index != 0)
			e = rnh_lookup_chk_nhtype(index, RNH_UNICAST, &nh);
		else if (count == 0)
			e = EDESTADDRREQ;
		else
			e = rt_nhfind(rtb, m->rnhs_ifl_index.index, (const uint8_t *)gw,
				      m->rnhs_flags, 0, 0, 0, nullptr, &nh, label, m->rnhs_af, 0);
		// A next hop outside the client's scope gets the same answer as one that does not exist.
		if (e == 0 && (nh == nullptr ||
			       !rts_rtcb_op_ok(current_rtcb, (uint8_t)rnh_get_scope(nh), 4)))
			e = ENOENT;
	} else if (m->rnhs_type == RNH_UNILIST) {
		// A list is found by its index; the member form is the caller's.
		if (!rts_rtcb_op_ok(current_rtcb, 0, 4))
			e = ENOENT;
		else if (index == 0)
			e = EINVAL;
		else
			e = rnh_lookup_chk_nhtype(index, RNH_UNILIST, &nh);
	} else {
		e = EINVAL;
	}
	rnh_unfreeze();
	if (e == 0 && nh == nullptr)
		e = ENOENT;
	if (e == 0)
		*out = nh;
	return e;
}

int rts_rnh_num_alloc(const rnhs_msg *m, rtb_t *rtb, uint32_t count, uint32_t **out,
		      uint32_t max, int *error, uint8_t flags)
{
	static const char fn[] = "rts_rnh_num_alloc";
	*out = nullptr;
	if (count == 0 || count > max) {
		kern_log(LOG_ERR, "%s: invalid count of nexthops received%d\n", fn, (int)count);
		*error = count == 0 ? ENOENT : EINVAL;
		return -1;
	}
	uint32_t have;
	const struct rnh_nh_desc *first = members_of(m, &have);
	if (have < count || first == nullptr) {
		*error = EINVAL;
		return -1;
	}
	// The first pass checks the descriptors and counts the wanted ones, the second looks them up.
	// The list is allocated in between, outside the freeze.
	const struct rnh_nh_desc *cur = first;
	uint32_t wanted = 0;
	for (uint32_t i = 0; i < count; i++) {
		uint32_t ifl, nhi, detail;
		const struct sockaddr *gw;
		uint8_t fl, kind;
		struct rnh_tag *tag = nullptr;
		if (rnhlist_get_info_entry(&ifl, &gw, &fl, &nhi, &detail, &tag, &kind, &cur) != 0) {
			*error = EINVAL;
			return -1;
		}
		free_temp(tag);
		if (counts_member(kind, m, flags))
			wanted++;
	}
	if (wanted == 0) {
		*error = ENOENT;
		return -1;
	}
	auto *list = (uint32_t *)malloc(wanted * sizeof(uint32_t), M_TEMP, M_NOWAIT);
	if (list == nullptr) {
		*error = ENOMEM;
		return -1;
	}
	routecb_t *rtcb = current_rtcb;
	// rtcb_addi is read as this array only in a context of type 2, the type rts_rnhsmproc enters.
	auto *addi = rtcb != nullptr && rtcb->rtm_type == 2
			 ? (struct if_addi_entry *)rtcb->rtcb_addi : nullptr;
	uint32_t stored = 0;
	cur = first;
	rnh_freeze();
	for (uint32_t i = 0; i < count && stored < wanted; i++) {
		uint32_t ifl, nhi, detail;
		const struct sockaddr *gw;
		uint8_t fl, kind;
		struct rnh_tag *tag = nullptr;
		(void)rnhlist_get_info_entry(&ifl, &gw, &fl, &nhi, &detail, &tag, &kind, &cur);
		// Unwanted entries still have to be parsed, because that is what moves cur to the next
		// one.
		if (!counts_member(kind, m, flags)) {
			free_temp(tag);
			continue;
		}
		// Rewritten for each member, so that each lookup finds its own detail.
		if (addi != nullptr)
			addi[6] = {2, 6, detail};
		rnh_t *nh = nullptr;
		int e = rt_nhfind(rtb, ifl, (const uint8_t *)gw, fl, 0, nhi, 0, nullptr, &nh, tag,
				  m->rnhs_af, 0);
		free_temp(tag);
		if (e != 0 || nh == nullptr)
			break;
		list[stored++] = nh->rnh_index;
	}
	rnh_unfreeze();
	// All or nothing: one member that cannot be found drops the list with EAGAIN, so totals are
	// not taken over part of it.
	if (stored < wanted) {
		free_temp(list);
		*error = EAGAIN;
		return -1;
	}
	*out = list;
	return (int)stored;
}

int rts_rnhsmput(const rnh_t *nh, const uint64_t counters[2], uint32_t seq, struct mbuf **chain,
		 const void *block, uint32_t blen)
{
	struct mbuf *c = nullptr;
	auto *b = (rnhs_msg *)rts_idl_alloc(sizeof(rnhs_msg), &c);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	rts_hdr &h = b->rnhs_hdr;
	h.rtm_version = RTS_RNHSM_VERSION;
	h.rtm_type = RTS_RNHSM_TYPE;
	h.rtm_op = RTM_GET;
	h.rtm_seq = seq;
	h.rtm_msglen = RTS_RNHSM_LEN;
	h.rtm_hdrlen = RTS_RNHSM_LEN;
	h.rtm_flags = rnh_is_private(nh) ? RTS_FLAG_PRIVATE
		      : rnh_is_chassis_local(nh) ? RTS_FLAG_CHASSIS_LOCAL : 0;
	b->rnhs_nh_index.index = nh->rnh_index;
	b->rnhs_stat1 = counters[0];
	b->rnhs_stat2 = counters[1];
	b->rnhs_mode = nh->rnh_stats_flags;
	b->rnhs_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : nh->rnh_af;
	b->rnhs_type = nh->rnh_type;
	b->rnhs_flags = nh->rnh_flags;
	// The block is optional. It is allocated on the same chain as the message, so freeing c on
	// failure releases both.
	if (block != nullptr && blen != 0) {
		auto *data = (uint8_t *)rts_idl_alloc(blen, &c);
		nh_comp_opaque_data_idl od = {};
		if (data != nullptr) {
			memcpy(data, block, blen);
			od.data = {data, blen};
		}
		if (data == nullptr || rtsm_info_put(&h, RTS_RNHSM_OPAQUE, &od, sizeof od, &c) != 0) {
			rtsm_mbuf_free(c);
			return ENOBUFS;
		}
	}
	// Joins the finished message behind the replies already queued, as a packet of its own, which
	// keeps their order.
	struct mbuf **at = chain;
	while (*at != nullptr)
		at = &(*at)->m_nextpkt;
	*at = c;
	return 0;
}

int rts_rnhsm_reply(routecb_t *rtcb, const rnh_t *nh, const uint64_t counters[2], uint32_t seq,
		    const void *block, uint32_t blen)
{
	if (rtcb == nullptr || rtcb->rtcb_socket == nullptr)
		panic("rts_rnhsm_reply");
	struct mbuf *c = nullptr;
	if (int e = rts_rnhsmput(nh, counters, seq, &c, block, blen))
		return e;
	int e = rts_sockappendmsg(c, 0, rtcb);
	// Freed whether or not the append worked, so callers have nothing to release.
	rtsm_mbuf_free(c);
	if (e != 0)
		kern_log(LOG_ERR, "%s: rts_sockappendmsg failed: %d\n", "rts_rnhsm_reply", e);
	return e;
}

int rts_rnhsmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (rnhs_msg *)body;
	int op = m->rnhs_hdr.rtm_op;
	rtb_t *rtb;
	// Runs before the context is entered, so a refused request leaves the control block untouched.
	if (int e = rnhsm_precheck(m, op, &rtb))
		return e;
	struct rts_pfe_instr instr = {(uint16_t)(m->rnhs_half18 | 0x01), m->rnhs_half17,
				      RTS_RNHSM_TYPE};
	struct if_addi_entry addi[75] = {};
	// The object-index slot is this request's alone, as the engine slot is.
	if (rtcb->rtcb_addi != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_addi == NULL",
		      __FILE__, __LINE__);
	// The context type is 2, which rts_rnh_num_alloc looks for before using rtcb_addi, although
	// the instruction carries RTS_RNHSM_TYPE. instr and addi are declared earlier so that they
	// outlive ctx.
	served ctx(rtcb, 2, op, &instr);
	rtcb->rtcb_addi = addi;
	// Has to follow ctx, whose constructor clears the flag; its destructor puts the old value
	// back.
	rtcb->rtcb_req_flag = 1;
	struct rnh_tag *tag = label_of(m);
	uint32_t *list = nullptr, n = 0;
	int e = rnhsm_list(m, rtb, addi, tag, &list, &n);
	// A next hop named twice is counted once in the totals.
	if (e == 0 && n > 1)
		n = unique_sorted(list, n);
	uint64_t tot[2];
	rnh_t *first = nullptr;
	if (e == 0)
		e = sum_counters(list, n, m->rnhs_mode, tot, &first);
	if (e == 0)
		e = rts_rnhsmput(first, tot, m->rnhs_hdr.rtm_seq, replies, nullptr, 0);
	// Either pointer may be null, which free_temp accepts, so the failure paths after label_of can
	// all pass through here.
	free_temp(list);
	free_temp(tag);
	// -1 marks the reply; the output path answers the write with 0.
	return e == 0 ? -1 : e < 0 ? ENOENT : e;
}

} // extern "C"
