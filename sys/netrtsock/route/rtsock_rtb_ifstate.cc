// Replication records of route tables (ifstate type 4): the record, the
// deleted-table snapshot the delete message, info block and log are built
// from once the table is gone, and the methods the library calls.

#include "netrtsock/core/rtsock.h"

#include "idl/idl_gen.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Ties a route table to a replication record reached from the table's rtb_ifstate field. Attach
// creates the record and change reports it again; while the slot pointer is set, messages, info
// block and log line are read from the table itself. Detach first copies the table into a snapshot
// and then starts the delete, so from then on the record can answer alone. The record is freed
// only once its slot pointer is null, and its snapshot goes with it.
#define RTB_SNAP_NAME 128

// The deleted table; the same layout is the table's info block.
struct rtb_snapshot {
	uint16_t rs_id;
	uint16_t rs_flags;         // the table's 16-bit attribute word
	uint32_t rs_tflags;        // the table's 32-bit attribute word
	uint8_t rs_af;
	uint8_t rs_type;           // the byte after the family
	uint8_t rs_pad[6];
	uint16_t rs_lrid;
	char rs_name[RTB_SNAP_NAME];
	char rs_lrname[RTB_SNAP_NAME];
	uint8_t rs_pad2[2];
};
static_assert(sizeof(struct rtb_snapshot) == 276);
static_assert(offsetof(struct rtb_snapshot, rs_af) == 8);
static_assert(offsetof(struct rtb_snapshot, rs_lrid) == 16);
static_assert(offsetof(struct rtb_snapshot, rs_name) == 18);
static_assert(offsetof(struct rtb_snapshot, rs_lrname) == 146);

struct rts_rtb_ifstate {
	// Has to stay the first member, because rec_of casts an ifstate pointer straight to this type.
	struct ifstate rr_ifs;
	// Owned by the record; null from the zeroed allocation until rts_rtb_del_ident_init fills it.
	struct rtb_snapshot *rr_snap;
	ifs_client_map rr_subs_map;
	void *rr_subs_list[2];
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_rtb_ifstate) == 80);

namespace {

struct rts_rtb_ifstate *rec_of(struct ifstate *ifs)
{
	return (struct rts_rtb_ifstate *)ifs;
}

// Steps back from the address of a table's rtb_ifstate field to the table holding it. A null slot
// means the record has no table left.
rtb_t *table_of_slot(struct ifstate **slot)
{
	return slot != nullptr ? (rtb_t *)((char *)slot - offsetof(rtb_t, rtb_ifstate)) : nullptr;
}

// Names keep 127 characters and their NUL, whatever the table held.
void snap_fill(struct rtb_snapshot *s, const rtb_t *rtb)
{
	// The whole structure is copied out as the info block, so pad bytes and the unused ends of
	// both names must not carry old memory.
	memset(s, 0, sizeof(*s));
	s->rs_id = rtb->rtb_id;
	s->rs_flags = rtb->rtb_flags;
	s->rs_tflags = rtb->rtb_tflags;
	s->rs_af = rtb->rtb_af;
	s->rs_type = (uint8_t)rtb->rtb_dstoff;
	s->rs_lrid = rtb->rtb_lrid;
	strlcpy(s->rs_name, rtb->rtb_name, sizeof s->rs_name);
	if (rtb->rtb_lrid != 0 && rtb->rtb_lr != nullptr)
		strlcpy(s->rs_lrname, rtb->rtb_lr, sizeof s->rs_lrname);
}

idl_bytes put_name(const char *name, struct mbuf **chain)
{
	// The space taken is a multiple of 4, but the returned length counts only the name and its
	// NUL: 5 characters give length 6 in 8 bytes. Clearing supplies the NUL, since n - 1 bytes are
	// copied.
	uint32_t n = (uint32_t)strnlen(name, RTB_SNAP_NAME - 1) + 1;
	auto *p = (uint8_t *)rts_idl_alloc((n + 3) & ~3u, chain);
	if (p == nullptr)
		return {};
	memset(p, 0, (n + 3) & ~3u);
	memcpy(p, name, n - 1);
	return {p, n};
}

} // namespace

extern "C" {

uint32_t rts_rtbdelmlen(const struct rtb_snapshot *s)
{
	// Must agree with what put_name allocates: 5 characters give 4 * (9 / 4) = 8 and 3 give 4. The
	// second name is counted under the same rs_lrid test that adds it to the message.
	uint32_t n = 184 + 4 * (((uint32_t)strlen(s->rs_name) + 4) / 4);
	if (s->rs_lrid != 0)
		n += 4 * (((uint32_t)strlen(s->rs_lrname) + 4) / 4);
	return n;
}

// The delete message of a table, from its snapshot alone.
int rts_rtbdelmput(const struct rtb_snapshot *s, struct mbuf **chain)
{
	// Built on a private chain and joined to the caller's only when complete, so a failure leaves
	// the caller's chain as it was.
	struct mbuf *c = nullptr;
	auto *b = (rtb_msg *)rts_delmsg_alloc(sizeof(rtb_msg), 98, 1, rts_rtbdelmlen(s), &c);
	if (b == nullptr)
		return ENOBUFS;
	b->rtb_table_id = s->rs_id;
	b->rtb_table_af = s->rs_af;
	b->rtb_table_type = s->rs_type;
	b->rtb_table_flags = s->rs_flags;
	b->rtb_param8 = s->rs_tflags;
	b->rtb_lr_index = (uint8_t)s->rs_lrid;
	b->rtb_name = put_name(s->rs_name, &c);
	if (s->rs_lrid != 0)
		b->rtb_lr_name = put_name(s->rs_lrname, &c);
	if (b->rtb_name.data == nullptr || (s->rs_lrid != 0 && b->rtb_lr_name.data == nullptr)) {
		rtsm_mbuf_free(c);
		return ENOMEM;
	}
	rtsm_list_append(chain, c);
	return 0;
}

static int rts_rtbasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	// Both builders answer -1 for a client that lr_rtcb_match turns down. The delete builder reads
	// the snapshot alone; the live one needs the slot.
	const struct rtb_snapshot *s = rec_of(IFS_FROM_INFO(info))->rr_snap;
	auto del = [s](routecb_t *rtcb, struct mbuf **c) {
		if (s == nullptr || !lr_rtcb_match(s->rs_lrid, rtcb))
			return -1;
		return rts_rtbdelmput(s, c);
	};
	auto live = [op, slot](routecb_t *rtcb, struct mbuf **c) {
		rtb_t *rtb = table_of_slot(slot);
		if (rtb == nullptr)
			return EINVAL;
		if (!lr_rtcb_match(rtb->rtb_lrid, rtcb))
			return -1;
		return rts_rtbmput(op, 0, rtb, 0, c, nullptr);
	};
	return rts_ifs_asyncmsg(op, info, owner, del, live);
}

static int rts_rtb_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	if (buf == nullptr)
		return (int)sizeof(struct rtb_snapshot);
	// A live table wins over the snapshot. With neither, the block is all zeros and the length
	// returned is still 276.
	struct rts_rtb_ifstate *r = rec_of(IFS_FROM_INFO(info));
	// The library's info area need not be aligned for the record.
	if (rtb_t *rtb = table_of_slot(slot)) {
		struct rtb_snapshot s;
		snap_fill(&s, rtb);
		memcpy(buf, &s, sizeof s);
	} else if (r->rr_snap != nullptr)
		memcpy(buf, r->rr_snap, sizeof(struct rtb_snapshot));
	else
		memset(buf, 0, sizeof(struct rtb_snapshot));
	return (int)sizeof(struct rtb_snapshot);
}

static void *rts_rtb_get_handle(struct ifstate *ifs, int kind)
{
	struct rts_rtb_ifstate *r = rec_of(ifs);
	return rts_ifs_subs_handle(kind, r->rr_subs_list, &r->rr_subs_map);
}

static void rts_rtb_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	// Going through the info method lets the line be written both before and after the table is
	// gone.
	struct rtb_snapshot s;
	rts_rtb_ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), &s);
	snprintf(buf, (size_t)size, "%s  RTTABLE: id %d af %d name %s lrid %d lrname %s\n", tag,
		 s.rs_id, s.rs_af, s.rs_name, s.rs_lrid, s.rs_lrname);
}

static void *rts_rtb_filter_object(struct ifstate *ifs, int *kind)
{
	*kind = 13;
	return table_of_slot(ifs->rts_ifs_ptr);
}

static void rtb_record_free(struct ifstate *ifs)
{
	struct rts_rtb_ifstate *r = rec_of(ifs);
	free(r->rr_snap, M_IFSTATE);
	ifs_map_free(&r->rr_subs_map, RTS_IFSTATE_RTB);
	free(r, M_IFSTATE);
}

// A record still linked to its table stays with it.
static void rts_rtb_ifstate_free(struct ifstate *ifs)
{
	if (ifs->rts_ifs_ptr == nullptr)
		rtb_record_free(ifs);
}

// The initialisers are positional, so the null entries have to keep their places.
const struct ifstate_methods rts_rtb_methods = {
    rts_rtbasyncmsg, rts_rtb_ifstate_depend, nullptr, rts_rtb_ifstate_free, rts_rtb_ifstate_info,
    nullptr,         rts_rtb_get_handle, rts_rtb_log, rts_rtb_filter_object};

int rts_rtb_ifstate_attach(struct rtb *rtb)
{
	if (rts_ifstate_registry == nullptr)
		return 0;   // the library has not started
	auto *r = (struct rts_rtb_ifstate *)malloc(sizeof(struct rts_rtb_ifstate), M_IFSTATE,
						   M_WAITOK | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	// Done before rts_ifstate_new ties the record to the table, so a failure here has only the
	// record itself to free.
	if (!ifs_type_inline(RTS_IFSTATE_RTB) && ifs_map_alloc(&r->rr_subs_map, RTS_IFSTATE_RTB)) {
		free(r, M_IFSTATE);
		return ENOMEM;
	}
	rts_ifs_stamp(&r->rr_ifs);
	int e = rts_ifstate_new(&r->rr_ifs, RTS_IFSTATE_RTB, &rtb->rtb_ifstate, nullptr, 0, 0);
	if (e != 0)
		rtb_record_free(&r->rr_ifs);
	return e;
}

int rts_rtb_ifstate_change(struct rtb *rtb)
{
	if (rtb->rtb_ifstate == nullptr)
		return ENOENT;
	rts_ifs_stamp(rtb->rtb_ifstate);
	return rts_ifstate_chg(rtb->rtb_ifstate, nullptr, 0);
}

int rts_rtb_ifstate_change_for_type(struct rtb *rtb, int type)
{
	if (rtb->rtb_ifstate == nullptr)
		return ENOENT;
	// The type is a bit number in a 32-bit mask: 3 selects 1u << 3 = 0x8, while a shift by 32
	// would be undefined.
	if (type < 0 || type >= 32)
		return EINVAL;
	return rts_ifstate_selective_chg(rtb->rtb_ifstate, nullptr, 1u << type, 0,
					 RTS_IFSTATE_RTB);
}

// The deleted-table snapshot, of at least the info block's size; taken
// again, it replaces the first.
int rts_rtb_del_ident_init(struct rtb *rtb, uint32_t size)
{
	struct ifstate *ifs = rtb->rtb_ifstate;
	if (ifs == nullptr)
		return ENOENT;
	if (size < sizeof(struct rtb_snapshot))
		return EINVAL;
	auto *s = (struct rtb_snapshot *)malloc(size, M_IFSTATE, M_WAITOK | M_ZERO);
	// Without a snapshot the delete cannot be built; clients skip it.
	if (s != nullptr)
		snap_fill(s, rtb);
	// The old snapshot goes even when the new allocation failed. rr_snap is then null and the
	// delete builder answers -1.
	free(rec_of(ifs)->rr_snap, M_IFSTATE);
	rec_of(ifs)->rr_snap = s;
	rts_ifs_stamp(ifs);
	return s != nullptr ? 0 : ENOMEM;
}

void rts_rtb_ifstate_detach(struct rtb *rtb)
{
	// The snapshot has to come before the delete, while the table can still be read. Its failure
	// is ignored on purpose: the record is deleted all the same.
	struct ifstate *ifs = rtb->rtb_ifstate;
	if (ifs == nullptr)
		return;
	(void)rts_rtb_del_ident_init(rtb, sizeof(struct rtb_snapshot));
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

void rts_rtb_af_ifstate_free(struct rtb *rtb)
{
	rts_rtb_ifstate_detach(rtb);
}

} // extern "C"
