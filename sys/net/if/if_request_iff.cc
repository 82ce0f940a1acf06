// Family requests, filter bindings and the family state kept in step with
// the family flags: route-table references, class statistics, opaque TLVs
// and the reverse-path check of the addresses.

#include "net/if/if_request.h"
#include "net/if/if_request_util.h"
#include "net/if/if_info.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_unnum.h"
#include "net/route/rt_table.h"
#include "netinet/in_ether.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Family operations read the record's head as IPv4 over Ethernet lays it out.
static_assert(offsetof(iff_msg_rec, fm_cfg) == offsetof(in_ether_iff_req, ir_base));
static_assert(offsetof(iff_msg_rec, fm_mtu) == offsetof(in_ether_iff_req, ir_mtu));
static_assert(offsetof(iff_msg_rec, fm_arp_info) == offsetof(in_ether_iff_req, ir_arp_info));

MALLOC_DEFINE(M_IFFRSTAT, "iffrstat", "family rate statistics");

// Callees of later subsystems: no reverse-path information while they are
// absent.
extern "C" {
void rt_rpf_info_update(int event, struct rtentry *rt, int af, int flag) __attribute__((weak));
int iflt_rpf_ifindex_get(uint32_t ifl_index, uint16_t *list_index, uint32_t *nh_index)
	__attribute__((weak));
void rt_rpf_get_ifle_nhlist_index(struct rtentry *rt, uint16_t *list_index, uint32_t *nh_index)
	__attribute__((weak));
}

namespace {

#define IFF_F_CLASS_A 0x100
#define IFF_F_CLASS_B 0x2000
#define IFF_F_CLASS_MASK (IFF_F_CLASS_A | IFF_F_CLASS_B | IFF_F_RPF)
#define IFF_F_ADDR_LOCKED 0x1000000
#define IFF_CLASS_STATS_LEN 4048
#define IFF_CLASS_PART 2016
#define IFF_FILTER_SLOTS 26

// A filter-record value: its byte offset, its kind and its presence bit
// (byte, mask; a zero mask: never taken from the record).
struct filter_field {
	uint8_t off, kind, pbyte, pmask;
};
constexpr filter_field fields[] = {
    {4, 7, 0, 0x01},	 {8, 1, 0, 0x02},    {12, 129, 0, 0x04}, {16, 9, 1, 0x40},
    {20, 2, 0, 0x08},	 {24, 130, 0, 0x10}, {28, 6, 0, 0x40},	 {32, 3, 2, 0x02},
    {36, 131, 2, 0x04}, {40, 13, 0, 0x80},  {44, 13, 1, 0x01},	 {48, 13, 1, 0x02},
    {52, 13, 2, 0x20},	 {56, 13, 2, 0x40},  {60, 13, 2, 0x80},	 {64, 12, 1, 0x04},
    {68, 141, 1, 0x08}, {72, 141, 1, 0x10}, {76, 141, 1, 0x20}, {80, 141, 3, 0x01},
    {84, 141, 3, 0x02}, {88, 141, 3, 0x04}, {92, 8, 0, 0x20},	 {96, 10, 0, 0},
    {100, 11, 2, 0x01}, {104, 139, 3, 0x10},
};
static_assert(sizeof(fields) / sizeof(fields[0]) == IFF_FILTER_SLOTS);
#define FILTER_BLOB_OFF 108
#define FILTER_BLOB_LEN_OFF 112
static_assert(offsetof(iffilter, filter_type139) == 104);
static_assert(offsetof(iffilter, filter_blob) == FILTER_BLOB_OFF);

// The order of kinds in a built filter array.
constexpr uint8_t array_order[] = {7,	1,   129, 10, 141, 130, 131, 139, 2,
				   6,	3,   11,  12, 13,  8,	9};

struct filter_slots {
	uint32_t v[IFF_FILTER_SLOTS] = {};
};

// The slot of the n-th value of a kind (n counts within kinds 13 and 141).
int slot_of(uint8_t kind, int n)
{
	for (int i = 0, seen = 0; i < IFF_FILTER_SLOTS; i++)
		if (fields[i].kind == kind && seen++ == n)
			return i;
	return -1;
}

uint32_t word_at(const void *rec, unsigned off)
{
	uint32_t v;
	memcpy(&v, (const uint8_t *)rec + off, sizeof v);
	return v;
}

bool present(const void *rec, const filter_field &f)
{
	return f.pmask != 0 && (word_at(rec, 0) & ((uint32_t)f.pmask << (8 * f.pbyte)));
}

// Places a value of the family's array in the first free slot of its
// kind. The array keeps no slot numbers: values a record names again are
// placed first in the slots that name them, or a record sent twice would
// move list values between slots and bind them twice.
void place(filter_slots &s, bool taken[], uint8_t kind, uint32_t v)
{
	for (int i = 0; i < IFF_FILTER_SLOTS; i++)
		if (fields[i].kind == kind && !taken[i]) {
			s.v[i] = v;
			taken[i] = true;
			return;
		}
	// a list holds six; more were never built
}

int unpack(const iff_t *iff, const void *rec, filter_slots &s)
{
	if (iff->iff_filters == nullptr)
		return 0;
	const uint8_t *a = (const uint8_t *)iff->iff_filters;
	uint16_t count;
	memcpy(&count, a, sizeof count);
	bool taken[IFF_FILTER_SLOTS] = {};
	for (uint16_t i = 0; i < count; i++) {
		const uint8_t *e = a + 4 + 8 * i;
		if (slot_of(e[0], 0) < 0)
			return EOPNOTSUPP;
	}
	// Values the record names again first, so they keep their slots; the
	// rest in array order. No array the layer builds holds more entries
	// than there are slots.
	bool done[2 * IFF_FILTER_SLOTS] = {};
	for (uint16_t i = 0; i < count && i < 2 * IFF_FILTER_SLOTS; i++) {
		const uint8_t *e = a + 4 + 8 * i;
		uint32_t v = word_at(e, 4);
		for (int k = 0; k < IFF_FILTER_SLOTS && !done[i]; k++)
			if (fields[k].kind == e[0] && !taken[k] && v != 0 && present(rec, fields[k]) &&
			    word_at(rec, fields[k].off) == v) {
				s.v[k] = v;
				taken[k] = done[i] = true;
			}
	}
	for (uint16_t i = 0; i < count; i++) {
		const uint8_t *e = a + 4 + 8 * i;
		if (i >= 2 * IFF_FILTER_SLOTS || !done[i])
			place(s, taken, e[0], word_at(e, 4));
	}
	return 0;
}

int build(iff_t *iff, const filter_slots &s)
{
	uint16_t count = 0;
	for (uint32_t v : s.v)
		count = (uint16_t)(count + (v != 0));
	uint8_t *a = nullptr;
	if (count != 0) {
		a = (uint8_t *)malloc(4 + 8u * count, M_IFFAMILY, M_NOWAIT | M_ZERO);
		if (a == nullptr)
			return ENOMEM;
		memcpy(a, &count, sizeof count);
		uint8_t *e = a + 4;
		for (uint8_t kind : array_order)
			for (int i = 0; i < IFF_FILTER_SLOTS; i++)
				if (fields[i].kind == kind && s.v[i] != 0) {
					e[0] = kind;
					memcpy(e + 4, &s.v[i], 4);
					e += 8;
				}
	}
	free(iff->iff_filters, M_IFFAMILY);
	iff->iff_filters = a;
	return 0;
}

int copy_blob(iff_t *iff, const void *rec, bool *changed)
{
	const uint8_t *data;
	memcpy(&data, (const uint8_t *)rec + FILTER_BLOB_OFF, sizeof data);
	uint32_t len = word_at(rec, FILTER_BLOB_LEN_OFF);
	if (data == nullptr)
		len = 0;
	if (len == iff->iff_filter_blob_len &&
	    (len == 0 || memcmp(data, iff->iff_filter_blob, len) == 0))
		return 0;
	void *copy = nullptr;
	if (len != 0) {
		copy = malloc(len, M_IFFAMILY, M_NOWAIT);
		if (copy == nullptr)
			return ENOMEM;
		memcpy(copy, data, len);
	}
	free(iff->iff_filter_blob, M_IFFAMILY);
	iff->iff_filter_blob = copy;
	iff->iff_filter_blob_len = len;
	*changed = true;
	return 0;
}

uint8_t ifl_scope(const ifl_t *ifl)
{
	return (ifl->ifl_kflags & IFL_KF_PRIVATE)	   ? 1
	       : (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL) ? 2
							  : 0;
}

// Tables a family of these numbers may name without the table existing.
bool iff_request_check_other_rtb(int af, uint16_t id)
{
	return (af == 38 && (id == 1 || id == 36735)) || af == 54 || af == 69;
}

struct fam_ctx {
	iff_req *rq;
	int af;
	ifd_t *ifd;
	ifl_t *ifl;
	iff_t *iff;
	bool touched;
};

void find_objects(fam_ctx &c)
{
	iff_req *rq = c.rq;
	if (rq->fq_ifl_index != 0) {
		if (c.af != 0)
			c.iff = (iff_t *)itable32_lookup(iftable[c.af], rq->fq_ifl_index);
		c.ifl = c.iff != nullptr ? c.iff->iff_ifl
					 : (ifl_t *)itable32_lookup(iftable[0], rq->fq_ifl_index);
		c.ifd = c.ifl != nullptr ? c.ifl->ifl_dev : nullptr;
		return;
	}
	if (rq->fq_ifd_index != 0)
		c.ifd = (ifd_t *)ift_lookup(&ifdevtable, rq->fq_ifd_index);
	else if (rq->fq_namelen > 0)
		c.ifd = ifd_find(rq->fq_name, rq->fq_namelen);
	c.ifl = c.ifd != nullptr ? ifl_find(c.ifd, rq->fq_subunit) : nullptr;
	c.iff = c.ifl != nullptr ? iff_find(c.ifl, c.af) : nullptr;
}

uint32_t hdr_gen(const iff_msg *m)
{
	return (uint32_t)m->iff_value64;
}

// The route table of a family's number and table id: 0 with the table (or
// none that is needed), ENOENT when a needed table is missing.
int family_table(int af, uint16_t id, rtb_t **out)
{
	*out = rt_table_get(af, id);
	return *out != nullptr || id == 0 || iff_request_check_other_rtb(af, id) ? 0 : ENOENT;
}

void peer_pending(fam_ctx &c, iff_t *iff)
{
	uint32_t unit = c.ifl->ifl_subunit;
	uint8_t af = (uint8_t)c.af;
	c.touched = rtsock_peer_unconsumed_obj_update(2, c.ifd->ifd_name, &unit, &af,
						      iff->iff_ifstate) == 0;
	if (c.touched && iff->iff_ifstate != nullptr) {
		iff->iff_ifstate->rts_ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
		kern_log(LOG_DEBUG,
			 "%s():RTS_IFSTATE_ID_PENDING_DEL flag set for iff %s.%u.%u with generation "
			 "number = %u\n",
			 "iff_request", c.ifd->ifd_name, unit, (unsigned)af, iff->iff_gen);
	}
}

int fam_add(fam_ctx &c, if_addi_entry *addi, size_t addi_size)
{
	iff_req *rq = c.rq;
	if (c.iff != nullptr)
		return EEXIST;
	if (c.ifl == nullptr)
		return ENOENT;
	auto cfg = c.ifd->ifd_procs.iffconfig;
	if (cfg == nullptr)
		return EOPNOTSUPP;
	rtb_t *rtb;
	if (family_table(c.af, rq->fq_msg->fm_table_id, &rtb) != 0 ||
	    (rtb != nullptr && (rtb->rtb_flags & RTBF_DELETING)))
		return ENOENT;
	if_req_fill_addi(&rq->fq_hdr->iff_hdr, addi, (uint32_t)addi_size);
	(void)iff_set_addi_gen_num(rq->fq_hdr, addi);
	iff_t *iff = nullptr;
	if (int e = cfg(c.ifl, nullptr, IFREQ_ADD, rq->fq_msg, &iff, rq->fq_extra))
		return e;
	*rq->fq_out = iff;
	if (iff == nullptr)
		return 0;
	if (int e = iff_unnum_config(iff, &rq->fq_hdr->iff_hdr)) {
		(void)cfg(c.ifl, iff, IFREQ_DELETE, rq->fq_msg, &iff, rq->fq_extra);
		*rq->fq_out = nullptr;
		return e;
	}
	c.iff = iff;
	if (rtb != nullptr && rtb->rtb_id != 0)
		rtb->rtb_refcnt++;
	peer_pending(c, iff);
	return iff_common_idltlv_change(&rq->fq_hdr->iff_hdr, iff);
}

int fam_change(fam_ctx &c, if_addi_entry *addi, size_t addi_size, uint64_t *old)
{
	iff_req *rq = c.rq;
	iff_t *iff = c.iff;
	if (iff == nullptr)
		return ENOENT;
	auto &pr = c.ifd->ifd_procs;
	if (pr.iffconfig == nullptr)
		return EOPNOTSUPP;
	if_req_fill_addi(&rq->fq_hdr->iff_hdr, addi, (uint32_t)addi_size);
	*old = iff->iff_flags;
	int e;
	if (rq->fq_msg->fm_reqflags & IFF_REQ_POINTCHANGE) {
		if (pr.iffpointchange == nullptr) {
			kern_log(LOG_ERR, "%s: IFF pointchange not supported on %s.%d\n",
				 "iff_request", c.ifd->ifd_name, (int)c.ifl->ifl_subunit);
			return EOPNOTSUPP;
		}
		struct if_pointchange_msg none{};
		e = pr.iffpointchange(c.ifl, iff,
				      rq->fq_msg->fm_pc != nullptr ? rq->fq_msg->fm_pc : &none);
	} else {
		if_change_validate_user("iff_request");
		e = pr.iffconfig(c.ifl, iff, IFREQ_CHANGE, rq->fq_msg, rq->fq_out, rq->fq_extra);
		// An unnumbered family takes the request's answer option.
		if (e == 0 && (iff->iff_flags & IFF_F_UNNUMBERED))
			e = iff_unnum_config(iff, &rq->fq_hdr->iff_hdr);
	}
	if (e != 0)
		return e;
	return iff_common_idltlv_change(&rq->fq_hdr->iff_hdr, iff);
}

void drop(void **p, struct malloc_type *type)
{
	free(*p, type);
	*p = nullptr;
}

int fam_delete(fam_ctx &c)
{
	iff_t *iff = c.iff;
	if (iff == nullptr)
		return ENOENT;
	bool unnum_repl = (iff->iff_flags & IFF_F_UNNUMBERED) &&
			  iff_unnum_has_replication_only_ifas(iff);
	if (iff->iff_ifas != nullptr && !unnum_repl && !(iff->iff_flags & IFF_F_ADDR_LOCKED))
		return EBUSY;
	auto cfg = c.ifd->ifd_procs.iffconfig;
	if (cfg == nullptr)
		return EOPNOTSUPP;
	rtb_t *rtb;
	if (family_table(c.af, iff->iff_table_id, &rtb) != 0)
		kern_log(LOG_ERR, "%s: rtb is NULL\n", "iff_request");
	// Each block goes with its pointer, so a family whose delete fails
	// below keeps no freed block.
	drop(&iff->iff_class_stats, M_IFFCLASSSTAT);
	drop(&iff->iff_rate_stats[0], M_IFFRSTAT);
	drop(&iff->iff_rate_stats[1], M_IFFRSTAT);
	if (iff->iff_opaque != nullptr)
		(void)rts_opaque_info_delete(&iff->iff_opaque);
	iff_unnum_config_release(iff);
	if (int e = cfg(c.ifl, iff, IFREQ_DELETE, c.rq->fq_msg, c.rq->fq_out, c.rq->fq_extra))
		return e;
	*c.rq->fq_out = nullptr;
	c.iff = nullptr;
	if (rtb != nullptr && rtb->rtb_id != 0) {
		if (rtb->rtb_refcnt != 0)
			rtb->rtb_refcnt--;
		if (rtb->rtb_refcnt == 0 && (rtb->rtb_flags & RTBF_DELETING) &&
		    !(rtb->rtb_flags & RTBF_BUSY))
			(void)rt_table_unref(rtb);
	}
	return 0;
}

bool passes(iff_t *iff)
{
	return rts_filter_sync(current_rtcb, iff, 7) != 0;
}

int fam_getnext(fam_ctx &c)
{
	if (c.ifl == nullptr)
		return ENOENT;
	iff_t *f = c.iff != nullptr ? c.iff->iff_next : iff_getnext(c.ifl, c.af);
	for (; f != nullptr; f = f->iff_next)
		if (passes(f)) {
			*c.rq->fq_out = f;
			return 0;
		}
	*c.rq->fq_out = nullptr;
	return ENOENT;
}

int fam_by_op(fam_ctx &c, if_addi_entry *addi, size_t size, uint64_t *old)
{
	switch (c.rq->fq_op) {
	case IFREQ_ADD:
		return fam_add(c, addi, size);
	case IFREQ_CHANGE:
		return fam_change(c, addi, size, old);
	case IFREQ_DELETE:
		return fam_delete(c);
	case IFREQ_GET:
		return c.iff != nullptr && passes(c.iff) ? 0 : ENOENT;
	case IFREQ_GETNEXT:
		return fam_getnext(c);
	default:
		return EINVAL;
	}
}

void class_stats_follow(iff_t *iff, uint64_t old)
{
	uint64_t now = iff->iff_flags;
	if (now == old)
		return;
	if (iff->iff_class_stats == nullptr) {
		if (now & IFF_F_CLASS_MASK)
			iff->iff_class_stats =
			    malloc(IFF_CLASS_STATS_LEN, M_IFFCLASSSTAT, M_NOWAIT | M_ZERO);
		return;
	}
	if (!(now & IFF_F_CLASS_MASK)) {
		drop(&iff->iff_class_stats, M_IFFCLASSSTAT);
		return;
	}
	auto *b = (uint8_t *)iff->iff_class_stats;
	uint64_t off = old & ~now;
	if (off & IFF_F_CLASS_A)
		memset(b, 0, IFF_CLASS_PART);
	if (off & IFF_F_CLASS_B)
		memset(b + IFF_CLASS_PART, 0, IFF_CLASS_PART);
	if (off & IFF_F_RPF)
		memset(b + 2 * IFF_CLASS_PART, 0, IFF_CLASS_STATS_LEN - 2 * IFF_CLASS_PART);
}

// A replica whose unit's reverse-path lists moved under an unchanged flag
// checks its addresses again.
bool rpf_lists_moved(iff_t *iff, ifl_t *ifl)
{
	if (iflt_rpf_ifindex_get == nullptr || rt_rpf_get_ifle_nhlist_index == nullptr)
		return false;
	if (rt_table_get(iff->iff_af, iff->iff_table_id) == nullptr)
		return false;
	uint16_t want_list = 0, list = 0;
	uint32_t want_nh = 0, nh = 0;
	rt_rpf_get_ifle_nhlist_index(nullptr, &want_list, &want_nh);
	iflt_rpf_ifindex_get(ifl->ifl_index, &list, &nh);
	return list != want_list || nh != want_nh;
}

// The route an address's reverse-path data hangs on: its destination's.
struct rtentry *rpf_route(const ifa_t *a)
{
	if (a->ifa_dest_nh != nullptr && a->ifa_dest_nh->rnh_rt != nullptr)
		return a->ifa_dest_nh->rnh_rt;
	return (struct rtentry *)a->ifa_rpf;
}

} // namespace

extern "C" {

void iff_req_fill(struct iff_req *req, struct iff_msg_rec *rec, int op,
		  const struct iff_msg *msg, iff_t **out)
{
	*rec = {};
	rec->fm_addr = msg->iff_addr.count != 0 ? (const void *)msg->iff_addr.items[0] : nullptr;
	// The aging interval comes in the class the family's information
	// reply gives it back in (0x2000002, a 32-bit value); class 0's code 2
	// is an operation list, not a value.
	static const uint32_t arp_codes[] = {0x2000002};
	rec->fm_arp_list = {&rec->fm_arp_entry, 0};
	rec->fm_arp_list.count = if_info_arp_entries(&msg->iff_hdr, arp_codes, 1, 4, &rec->fm_arp_entry);
	if (rec->fm_arp_list.count != 0)
		rec->fm_arp_info = &rec->fm_arp_list;
	rec->fm_word = msg->iff_word;
	rec->fm_word2 = msg->iff_word2;
	rec->fm_value64 = msg->iff_value64;
	rec->fm_flags = msg->iff_value64b;
	rec->fm_table_id = msg->iff_word16;
	rec->fm_af = msg->iff_af;
	rec->fm_hdr = &msg->iff_hdr;
	rec->fm_filters = msg->iff_filter_len >= 1 ? &msg->iff_filters : nullptr;
	rec->fm_reqflags = (uint16_t)msg->iff_aux;
	rec->fm_word3 = msg->iff_word3;
	rec->fm_aux2 = msg->iff_aux2;
	rec->fm_spare2 = msg->iff_spare2;
	// The device types' view: the family flags are the message's flags
	// word and the word after it; filters come as the extra argument.
	rec->fm_cfg.fr_af = msg->iff_af;
	rec->fm_cfg.fr_flags = (uint32_t)msg->iff_value64;
	rec->fm_cfg.fr_flags2 = (uint32_t)(msg->iff_value64 >> 32);
	rec->fm_cfg.fr_table_id = msg->iff_word16;
	*req = {};
	req->fq_op = op;
	req->fq_ifl_index = msg->iff_ifl_index.ifl_index;
	req->fq_ifd_index = msg->iff_dev_index;
	if (if_msg_name(msg->iff_dev_name.data, msg->iff_dev_name.len, &req->fq_name,
			&req->fq_namelen) != 0) {
		// A name that does not end inside its bytes names no device.
		req->fq_name = nullptr;
		req->fq_namelen = -1;
	}
	req->fq_subunit = msg->iff_subunit;
	req->fq_extra = (void *)rec->fm_filters;
	req->fq_msg = rec;
	req->fq_out = out;
	req->fq_hdr = msg;
}

int iff_request(struct iff_req *rq)
{
	*rq->fq_out = nullptr;
	int af = rq->fq_msg->fm_af;
	if (af >= IF_AF_MAX || rq->fq_namelen < 0)
		return EINVAL;
	fam_ctx c{rq, af, nullptr, nullptr, nullptr, false};
	find_objects(c);
	*rq->fq_out = c.iff;
	if (c.ifl != nullptr) {
		if (!rts_rtcb_sync_op_ok(current_rtcb, ifl_scope(c.ifl), (uint8_t)rq->fq_op, c.ifl, 6))
			return ENOENT;
		if ((rq->fq_hdr->iff_hdr.rtm_flags & IFREQ_HDR_CMP_GEN) && c.iff != nullptr &&
		    c.iff->iff_gen != hdr_gen(rq->fq_hdr))
			return ENOENT;
	}
	struct if_addi_entry addi[IFF_ADDI_ENTRIES] = {};
	int op0 = rq->fq_op;
	ifreq::hung_addi hung(op0 == IFREQ_ADD || op0 == IFREQ_CHANGE ? addi : nullptr);
	uint64_t old = 0;
	int e = fam_by_op(c, addi, sizeof addi, &old);
	int op = rq->fq_op;
	if (e == 0 && (op == IFREQ_ADD || op == IFREQ_CHANGE) && c.iff != nullptr)
		iff_config_change(c.iff, op, c.ifl, op == IFREQ_CHANGE ? old : 0);
	if (e != 0 && op == IFREQ_ADD && c.touched) {
		uint32_t unit = c.ifl->ifl_subunit;
		uint8_t a = (uint8_t)af;
		if (rtsock_peer_unconsumed_obj_update(2, c.ifd->ifd_name, &unit, &a, nullptr) != 0)
			kern_log(LOG_ERR,
				 "%s()Unable to NULL the ifstate ptr for failed iff on patricia tree\n",
				 "iff_request");
	}
	return e;
}

int iff_copy_filter(iff_t *iff, void *record, uint32_t *changed)
{
	if (changed != nullptr)
		*changed = 0;
	if (iff == nullptr || record == nullptr)
		return 0;
	filter_slots s;
	if (int e = unpack(iff, record, s))
		return e;
	bool any = false;
	for (int i = 0; i < IFF_FILTER_SLOTS; i++) {
		const filter_field &f = fields[i];
		if (!present(record, f))
			continue;
		uint32_t v = word_at(record, f.off);
		if (v != s.v[i]) {
			s.v[i] = v;
			any = true;
		}
	}
	if (any) {
		if (int e = build(iff, s))
			return e;
	}
	if (int e = copy_blob(iff, record, &any))
		return e;
	if (changed != nullptr)
		*changed = any ? 1 : 0;
	return 0;
}

void iff_free_filter(iff_t *iff)
{
	drop(&iff->iff_filters, M_IFFAMILY);
	drop(&iff->iff_filter_blob, M_IFFAMILY);
	iff->iff_filter_blob_len = 0;
}

void iff_config_change(iff_t *iff, int op, ifl_t *ifl, uint64_t old_flags)
{
	if (op == IFREQ_CHANGE) {
		bool was = old_flags & IFF_F_RPF, on = iff->iff_flags & IFF_F_RPF;
		if (was && !on)
			iff_rpfcheck(3, iff);
		else if (!was && on)
			iff_rpfcheck(1, iff);
		else if (on && IS_REPLICATED() && ifl != nullptr && rpf_lists_moved(iff, ifl)) {
			iff_rpfcheck(3, iff);
			iff_rpfcheck(1, iff);
		}
	}
	class_stats_follow(iff, old_flags);
}

void iff_rpfcheck(int event, iff_t *iff)
{
	if (rt_rpf_info_update == nullptr)
		return;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
		if (struct rtentry *rt = rpf_route(a))
			rt_rpf_info_update(event, rt, iff->iff_af, 1);
}

int iff_common_idltlv_change(const struct rts_hdr *hdr, iff_t *iff)
{
	if (IS_REPLICATED() && iff->iff_opaque != nullptr)
		(void)rts_opaque_info_delete(&iff->iff_opaque);
	if (hdr == nullptr || hdr->rtm_info.items == nullptr)
		return 0;
	for (uint32_t i = 0; i < hdr->rtm_info.count; i++) {
		const rts_msg_info *info = hdr->rtm_info.items[i];
		if (info == nullptr || info->code != IFELEM_OPAQUE)
			continue;
		auto *blk = (const opaquetlv_block *)info->body.raw;
		uint32_t n = blk->opaque_tlvs.count;
		struct rts_opaque_entry *ents = nullptr;
		if (n != 0) {
			ents = (struct rts_opaque_entry *)malloc(n * sizeof(*ents), M_TEMP,
								 M_NOWAIT | M_ZERO);
			if (ents == nullptr)
				return ENOMEM;
		}
		for (uint32_t k = 0; k < n; k++) {
			const ::rts_opaque_info &o = blk->opaque_tlvs.items[k];
			ents[k] = {(uint32_t)o.opaque_type | (uint32_t)o.opaque_subtype << 16,
				   o.opaque_data.data, o.opaque_data.len};
		}
		int e = IS_REPLICATED() ? rts_opaque_info_add(&iff->iff_opaque, ents, n)
					: rts_opaque_info_change(&iff->iff_opaque, ents, n);
		free(ents, M_TEMP);
		if (e != 0)
			return e;
		iff_change(iff);
	}
	return 0;
}

int iff_common_idltlv_delete(iff_t *iff)
{
	if (iff == nullptr)
		return EINVAL;
	if (iff->iff_opaque != nullptr)
		(void)rts_opaque_info_delete(&iff->iff_opaque);
	return 0;
}

} // extern "C"
