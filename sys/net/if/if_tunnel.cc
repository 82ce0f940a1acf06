// Tunnel logical interfaces: cookies from the per-card databases,
// destination records on clone routes, route-change and path-MTU upkeep.

#include "net/if/if_tunnel.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_info.h"
#include "net/nexthop/mnh.h"
#include "net/if/pic.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_mc_comp.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/callout.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/timetc.h"


extern "C" {

// Gives tunnel units their encapsulation and decapsulation cookies and keeps each one's path MTU
// and up, down or looped state in step with the route to its destination. Cookies are built from
// indexes taken from a reference-counted record per card, chosen by slot and PIC. Tunnels to the
// same destination share one iftd, which hangs off a clone route and holds the list of its users.
// Route changes, path-MTU reports and a single ageing timer update that record and then call the
// users' notify hooks. A device must have its card record from if_tunnel_cookie_init before its
// tunnels ask for cookies, and the last user to leave a destination frees the record and the
// clone.
struct ift_pfe_rec ift_pfe_db[IFTUN_PFE_DB_MAX];
// One past the highest record in use so far. It starts at 1 because record 0 is never handed out,
// so a device or tunnel whose database index is 0 has none.
uint16_t ift_pfe_maxused = 1;
int debug_tunnels;
int if_tunnel_pmtu_timeout = IFTUN_PMTU_TIMEOUT;
struct iftd *if_tunnel_to_list;
// Address of the pointer that ends the ageing list: the list head when it is empty, else the last
// record's iftd_to_next. Appending through it needs no special case for an empty list.
static struct iftd **if_tunnel_to_tail = &if_tunnel_to_list;
// Uptime second the timer is set for. 0 means it is not pending, and both if_tunnel_timeout and
// if_tunnel_untimeout rely on that.
uint32_t if_tunnel_nexttime;
static struct callout if_tunnel_thandle;
static int if_tunnel_thandle_ready;

} // extern "C"

extern "C" uint32_t ip_mnh_minmtu(rnh_t *nh);

namespace {

// "Too many references": a cookie space or the database list is full.
constexpr int IFTUN_ETOOMANYREFS = 59;

bool in_list(unsigned v, const uint16_t *l, int n)
{
	for (int i = 0; i < n; i++)
		if (l[i] == v)
			return true;
	return false;
}

// Card types whose tunnels take their indexes through the card's channel
// operation.
bool channel_card(uint16_t ct)
{
	static const uint16_t cards[] = {619, 635, 657, 663, 674, 678, 679, 680, 724, 2571, 2572, 2573};
	return in_list(ct, cards, 12);
}

// Type marks for the top three bits of a cookie; the low 13 bits stay clear for the index. Types
// 51 and 53 get no mark although they are accepted.
uint16_t type_bits(uint8_t type)
{
	switch (type) {
	case 6:
	case 57:
		return 0xa000;
	case 7:
		return 0xe000;
	case 8:
	case 9:
		return 0xc000;
	case 24:
		return 0x6000;
	case 37:
		return 0x2000;
	case 55:
		return 0x4000;
	}
	return 0;
}

// These types take separate indexes for the two directions, so allocation and release must both
// ask this function or an encap index would leak.
bool two_indexes(uint8_t type)
{
	return type == 6 || type == 7 || type == 51 || type == 53 || type == 55 || type == 57;
}

bool shared_index(uint8_t type)
{
	return type == 8 || type == 9 || type == 24 || type == 37;
}

void db_table_init(ift_pfe_rec *r)
{
	// A record freed earlier still holds its old table's memory.
	if (r->ipr_table.maxindex != 0)
		itable16_release(&r->ipr_table);
	// A reused record starts from an empty table, with no index left over from the card that had
	// it before.
	struct ift_sizes s = {0, 0, 0};
	ift_init(&r->ipr_table, &s);
	ift_set_maxindex(&r->ipr_table, IFTUN_PFE_MAXIDX);
	itable16_set_packed(&r->ipr_table, 1);
}

// One index of the card's table for t: at want on a replica, else the
// lowest free one.
int idx_alloc(ift_pfe_rec *r, if_tunnel *t, uint16_t want, uint16_t *out)
{
	// For these cards the channel operation hands out the indexes and the record's own table is
	// not touched. Command 1 allocates, with out carrying the wanted index in and the granted one
	// back; command 2 in idx_release gives it back.
	if (r->ipr_chan_op != nullptr && channel_card(r->ipr_card_type)) {
		*out = want;
		int e = r->ipr_chan_op(1, out);
		if (e == ENOSPC)
			kern_log(LOG_ERR, "number of tunnels reached the limit");
		return e;
	}
	if (IS_REPLICATED()) {
		*out = want;
		// The replica must end up with the index it was told, so it inserts at that place instead
		// of picking a free one. The tunnel pointer is the stored entry, which lets
		// if_tunnel_cookie_free check who holds an index.
		return ift_insert(&r->ipr_table, t, want);
	}
	return ift_alloc(&r->ipr_table, t, nullptr, out, 0);
}

int idx_release(ift_pfe_rec *r, uint16_t idx)
{
	if (r->ipr_chan_op != nullptr && channel_card(r->ipr_card_type))
		return r->ipr_chan_op(2, &idx);
	ift_remove(&r->ipr_table, idx);
	return 0;
}

// An index that fits the cookie's 13 bits, or 59 after giving it back.
int idx_get(ift_pfe_rec *r, if_tunnel *t, uint16_t want, uint16_t *out)
{
	if (int e = idx_alloc(r, t, want, out))
		return e;
	// Index 8192 is 0x2000, which would run into the type bits and read back as index 0. It is
	// released at once, so a failed call holds nothing, though out still carries the number for
	// the caller's log line.
	if (*out > 8191) {
		idx_release(r, *out);
		return IFTUN_ETOOMANYREFS;
	}
	return 0;
}

uint16_t cookie_index(const if_tunnel *t, uint16_t cookie)
{
	// Undoes the packing in if_tunnel_cookie_get: take off the tunnel's base, then mask away the
	// type bits. With base 0, cookie 0xa005 gives index 5. The subtraction has to come first
	// because the base was added last.
	return (uint16_t)((cookie - t->ift_base) & 0x1fff);
}

} // namespace

extern "C" {

int if_is_tunnel_ifl(const ifl_t *ifl)
{
	static const uint16_t encaps[] = {20, 21, 22, 24, 40, 78};
	return ifl->ifl_type == 35 || ifl->ifl_type == 51 || ifl->ifl_type == 53 ||
	       in_list(ifl->ifl_encaps, encaps, 6);
}

static struct if_tunnel_ext *tunnel_ext(ifl_t *ifl)
{
	// The tunnel part lies in the same memory as the unit, right after its fixed portion, so
	// pointers into it live only as long as the unit does.
	return (struct if_tunnel_ext *)((uint8_t *)ifl + IFL_FIXED_SIZE);
}

struct if_tunnel *if_tunnel_ptr_from_ifl_ptr(ifl_t *ifl)
{
	static const uint16_t types[] = {6, 7, 8, 9, 24, 37, 51, 53, 55, 57};
	// Type 35 keeps its record after leading fields of its own, which
	// its module defines; none is built here.
	return in_list(ifl->ifl_type, types, 10) ? &tunnel_ext(ifl)->te_tunnel : nullptr;
}

uint8_t if_tunnel_down_flag_from_ifl_ptr(ifl_t *ifl)
{
	// Only types 6, 7, 8 and 57 report a down flag; other types answer 0 without their extension
	// being read.
	uint8_t t = ifl->ifl_type;
	return t == 6 || t == 57 || t == 7 || t == 8 ? tunnel_ext(ifl)->te_down : 0;
}

int if_tunnel_cookie_init(ifd_t *ifd)
{
	const ifmedia_t &m = ifd->ifd_media;
	// A port type of 0 means no card database. Success is returned with ifd_cookie_db left as it
	// was, and if_tunnel_cookie_get tests the same field before it uses the index.
	if (m.ifm_porttype == 0)
		return 0;
	for (uint16_t i = 1; i < ift_pfe_maxused; i++) {
		ift_pfe_rec *r = &ift_pfe_db[i];
		// The reference count has to be tested too: a released record has slot and PIC reset to 0
		// and would otherwise match a device that really sits at slot 0, PIC 0.
		if (r->ipr_refcnt != 0 && r->ipr_slot == m.ifm_slot && r->ipr_pic == m.ifm_pic) {
			r->ipr_refcnt++;
			ifd->ifd_cookie_db = i;
			return 0;
		}
	}
	uint16_t i = 1;
	// Reuse a released record before growing. With ift_pfe_maxused at 4 and record 2 free, i stops
	// at 2; with none free it stops at 4 and the mark moves to 5.
	while (i < ift_pfe_maxused && ift_pfe_db[i].ipr_refcnt != 0)
		i++;
	if (i >= IFTUN_PFE_DB_MAX)
		return IFTUN_ETOOMANYREFS;
	if (i == ift_pfe_maxused)
		ift_pfe_maxused++;
	ift_pfe_rec *r = &ift_pfe_db[i];
	db_table_init(r);
	r->ipr_refcnt = 1;
	r->ipr_slot = m.ifm_slot;
	r->ipr_pic = m.ifm_pic;
	r->ipr_card_type = m.ifm_card_type;
	struct pic_card *pc = pic_find(m.ifm_slot, m.ifm_pic);
	r->ipr_pic_id = pc != nullptr ? pc->pic_i2c_id : 0;
	r->ipr_chan_op = nullptr;
	ifd->ifd_cookie_db = i;
	return 0;
}

// Drops one device's reference and returns how many remain. The slot and PIC must match the
// record, or the kernel panics. The table's memory stays with the record until db_table_init
// reuses it.
int if_tunnel_cookie_release(uint8_t slot, uint8_t pic, uint16_t idx)
{
	if (idx == 0 || idx >= ift_pfe_maxused)
		panic("if_tunnel_cookie_release database not present");
	ift_pfe_rec *r = &ift_pfe_db[idx];
	if (r->ipr_slot != slot || r->ipr_pic != pic)
		panic("if_tunnel_cookie_release table has invalid values");
	// The count is tested before it is lowered, so a release at 0 cannot wrap it.
	if (r->ipr_refcnt != 0 && --r->ipr_refcnt == 0) {
		r->ipr_slot = 0;
		r->ipr_pic = 0;
		r->ipr_card_type = 0;
	}
	return r->ipr_refcnt;
}

int if_tunnel_cookie_get(struct if_tunnel *t)
{
	if (t->ift_ifl == nullptr)
		panic("%s: ifl not filled in", "if_tunnel_cookie_get");
	// A replica may arrive with a cookie already set, because if_tunnel_set_cookies_from_info puts
	// the values it was sent there and they become the indexes to ask for below.
	if (!IS_REPLICATED() && t->ift_decap_cookie != IFTUN_PFE_NO_COOKIE)
		panic("if_tunnel_cookie_get already has cookie");
	ifl_t *ifl = t->ift_ifl;
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd->ifd_media.ifm_porttype == 0) {
		t->ift_decap_cookie = t->ift_encap_cookie = 0;
		return 0;
	}
	uint16_t db = ifd->ifd_cookie_db;
	if (db == 0 || db >= ift_pfe_maxused)
		panic("if_tunnel_cookie_get no cookie database");
	ift_pfe_rec *r = &ift_pfe_db[db];
	uint8_t type = ifl->ifl_type;
	uint16_t dec = 0, enc = 0;
	if (int e = idx_get(r, t, cookie_index(t, t->ift_decap_cookie), &dec)) {
		kern_log(LOG_ERR, "%s(): Decap idx allocation failed. Decap idx %hu, err %d, ifl_linktype %u\n",
			 "if_tunnel_cookie_get", dec, e, type);
		return e;
	}
	// Both indexes come from the same space, so a type with two uses up two of the card's entries
	// per tunnel.
	if (two_indexes(type)) {
		if (int e = idx_get(r, t, cookie_index(t, t->ift_encap_cookie), &enc)) {
			kern_log(LOG_ERR,
				 "%s(): Encap idx allocation failed. Encap idx %hu, err %d, ifl_linktype %u\n",
				 "if_tunnel_cookie_get", enc, e, type);
			// Give the decap index back so that a failed call leaves nothing allocated and the
			// tunnel's cookies unchanged. If even that fails the index space can no longer be
			// relied on, hence the panic.
			if (int f = idx_release(r, dec))
				panic("%s(): failed to delete Decap idx %hu, err %d, ifl_linktype %u!",
				      "if_tunnel_cookie_get", dec, f, type);
			return e;
		}
	} else if (type == 35) {
		enc = 0;
	} else if (shared_index(type)) {
		enc = dec;
	} else {
		panic("%s: unexpected link type %u", "if_tunnel_cookie_get", type);
	}
	// For type 6 with base 0, decap index 5 and encap index 6, the cookies become 0xa005 and
	// 0xa006. Shared-index types get the same cookie both ways.
	uint16_t bits = type_bits(type);
	t->ift_decap_cookie = (uint16_t)(t->ift_base + (dec | bits));
	t->ift_encap_cookie = (uint16_t)(t->ift_base + (enc | bits));
	// Remember the record, since if_tunnel_cookie_free finds the table through the tunnel and not
	// through the device.
	t->ift_db = db;
	return 0;
}

void if_tunnel_cookie_free(struct if_tunnel *t)
{
	if (t->ift_ifl == nullptr)
		panic("if_tunnel_cookie_free not filled in");
	uint8_t type = t->ift_ifl->ifl_type;
	if (t->ift_decap_cookie == IFTUN_PFE_NO_COOKIE) {
		if (debug_tunnels)
			kern_log(LOG_DEBUG, "%s(): Decap cookie set to IFTUN_PFE_NO_COOKIE, ifl_linktype %u",
				 "if_tunnel_cookie_free", type);
		return;
	}
	// Both indexes are worked out before the cookies are cleared at the end; after that they could
	// not be recovered.
	uint16_t dec = cookie_index(t, t->ift_decap_cookie), enc = cookie_index(t, t->ift_encap_cookie);
	if (debug_tunnels)
		kern_log(LOG_DEBUG, "%s(): Encap idx %hu, Decap idx %hu, ifl_linktype %u\n",
			 "if_tunnel_cookie_free", enc, dec, type);
	// This also catches a tunnel whose ift_db is 0, as record 0 never gains a reference in
	// if_tunnel_cookie_init.
	if (t->ift_db >= IFTUN_PFE_DB_MAX || ift_pfe_db[t->ift_db].ipr_refcnt == 0)
		panic("if_tunnel_cookie_free no database");
	ift_pfe_rec *r = &ift_pfe_db[t->ift_db];
	if (r->ipr_chan_op == nullptr) {
		// Freeing an index that belongs to another tunnel would let it be given out twice, so the
		// table entry must be this very tunnel.
		if (ift_lookup(&r->ipr_table, dec) != t)
			panic("if_tunnel_cookie_free not in table");
		// The indexes go back too, or the card's space would only shrink.
		ift_remove(&r->ipr_table, dec);
		if (two_indexes(type) && ift_lookup(&r->ipr_table, enc) == t)
			ift_remove(&r->ipr_table, enc);
	} else {
		idx_release(r, dec);
		if (two_indexes(type))
			idx_release(r, enc);
	}
	t->ift_decap_cookie = t->ift_encap_cookie = 0;
	t->ift_db = 0;
}

int if_tunnel_set_cookies_from_info(struct if_tunnel *t)
{
	routecb_t *cb = current_rtcb;
	if (IS_REPLICATED() && cb != nullptr && cb->rtcb_addi != nullptr) {
		// Entry 0 is the encap value and entry 1 the decap value, the same order in which
		// if_tunnel_iflinfo writes them.
		auto *a = static_cast<const struct if_addi_entry *>(cb->rtcb_addi);
		t->ift_encap_cookie = (uint16_t)a[0].value;
		t->ift_decap_cookie = (uint16_t)a[1].value;
	} else {
		t->ift_encap_cookie = t->ift_decap_cookie = 0;
	}
	return 0;
}

// Writes the bare 13-bit indexes, without base or type bits, into two entries from pos on and
// returns the next free position. The caller must have room for both.
int if_tunnel_iflinfo(void *, struct if_tunnel *t, struct if_addi_entry *e, int pos)
{
	e[pos] = {4, 0, cookie_index(t, t->ift_encap_cookie)};
	e[pos + 1] = {4, 1, cookie_index(t, t->ift_decap_cookie)};
	return pos + 2;
}

// Writes a header with the encap cookie and the subunit in network byte order and returns its
// length, 12 or 8. The buffer must hold 12 bytes, as the choice depends on mode, card type and
// port type.
int if_tunnel_set_gsp_cookie(struct if_tunnel *t, uint8_t *b)
{
	ifl_t *ifl = t->ift_ifl;
	ifd_t *ifd = ifl->ifl_dev;
	uint16_t c = t->ift_encap_cookie;
	uint32_t u = ifl->ifl_subunit;
	static const uint16_t long_cards[] = {678, 679, 680, 724, 2571, 2572, 2573};
	if (wek->wek_props->gsp_cookie_mode == 1 &&
	    in_list(ifd->ifd_media.ifm_card_type, long_cards, 7) && ifd->ifd_media.ifm_porttype == 13) {
		const uint8_t head[6] = {0x43, 0x83, 0x2c, 0x02, 0x00, 0x10};
		memcpy(b, head, 6);
		b[6] = (uint8_t)(c >> 8);
		b[7] = (uint8_t)c;
		b[8] = (uint8_t)(u >> 24);
		b[9] = (uint8_t)(u >> 16);
		b[10] = (uint8_t)(u >> 8);
		b[11] = (uint8_t)u;
		return 12;
	}
	struct pic_card *pc = ifd->ifd_pic;
	b[0] = 0x43;
	b[1] = pc != nullptr && pc->pic_kind == 3 ? 0xa2 : 0xe2;
	// The short form has room for only the low 16 bits of the subunit, so 0x12345 is sent as
	// 0x2345. The long form carries all 32.
	b[2] = (uint8_t)(u >> 8);
	b[3] = (uint8_t)u;
	b[4] = 0x00;
	b[5] = 0x40;
	b[6] = (uint8_t)(c >> 8);
	b[7] = (uint8_t)c;
	return 8;
}

} // extern "C"

namespace {

// What a destination's route resolves to.
struct dest_view {
	bool usable;
	uint32_t ifindex;
	int32_t mtu;
};

bool mcast_kind(const rnh_t *nh)
{
	// A range test, so it depends on the numeric order of the next-hop kinds.
	return nh != nullptr && nh->rnh_type >= RNH_MULTIRT && nh->rnh_type <= RNH_MDISCARD;
}

bool mcast_comp(const rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_COMPOSITE && rnh_is_composition_mcast(nh);
}

// A route next hop that carries multicast: kinds 10 to 14, an indirect
// next hop over a multirt or a multicast composite, or such a composite.
bool mcast_route_nh(const rnh_t *nh)
{
	return mcast_kind(nh) || mcast_comp(nh) || (nh != nullptr && rnh_is_indr_multirt(nh));
}

// The smallest MTU over a multicast next hop's members (IPv4's answer,
// which covers both kinds); -1 when none.
int32_t mcast_mtu(rnh_t *f)
{
	uint32_t m = ip_mnh_minmtu(f);
	return m != 0 ? (int32_t)m : -1;
}

ifl_t *unit(uint32_t idx)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], idx) : nullptr;
}

} // namespace

extern "C" {

// The logical interface a next hop sends on.
static ifl_t *nh_ifl(const rnh_t *nh)
{
	// The attached interface family wins; the stored interface index is looked up only when there
	// is none. The result may be null, and nh_ifindex turns that into 0.
	if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr)
		return nh->rnh_iff->iff_ifl;
	return unit(nh->rnh_ifl_index);
}

static uint32_t nh_ifindex(const rnh_t *nh)
{
	ifl_t *l = nh_ifl(nh);
	return l != nullptr ? l->ifl_index : 0;
}

} // extern "C"

namespace {

int32_t nh_mtu(rtb_t *rtb, rnh_t *final)
{
	// The MTU is that of the interface behind the member with the smallest one. -1 stands for
	// unknown, both when no interface is found and when its MTU is 0.
	rnh_t *m = rt_get_minmtu_nexthop(nullptr, final, rtb);
	ifl_t *l = m != nullptr ? nh_ifl(m) : nullptr;
	return l != nullptr && l->ifl_mtu != 0 ? (int32_t)l->ifl_mtu : -1;
}

// The forwarding next hop a route's next hop nh comes down to.
rnh_t *final_of(rtb_t *rtb, rtentry_t *rt, rnh_t *nh)
{
	if (nh == nullptr)
		return nullptr;
	// Only unilist and indirect next hops need resolving; other kinds are already what the route
	// forwards on. The result can still be null, so callers check it.
	if (nh->rnh_type == RNH_UNILIST || nh->rnh_type == RNH_INDIRECT)
		return rnh_get_final_nh(rt, nh, 0, rtb, 0);
	return nh;
}

// Usable: a final next hop of kinds 2 to 7 that is not an indirect one
// over multicast, or a composition chain that is not multicast.
dest_view view_of(rtb_t *rtb, rtentry_t *rt, rnh_t *nh)
{
	rnh_t *f = final_of(rtb, rt, nh);
	if (f != nullptr && ((f->rnh_type >= RNH_UNICAST && f->rnh_type <= RNH_RESOLVE &&
			      !rnh_is_indr_multirt(f)) ||
			     (f->rnh_type == RNH_COMPOSITE && !mcast_comp(f))))
		return {true, nh_ifindex(f), nh_mtu(rtb, f)};
	return {false, 0, -1};
}

void users_notify(struct iftd *d, int32_t mtu, int state, uint32_t skip_ifindex)
{
	for (if_tunnel *u = d->iftd_users; u != nullptr; u = u->ift_next)
		if (skip_ifindex == 0 || u->ift_ifl->ifl_index != skip_ifindex)
			u->ift_notify(u, mtu, state);
}

void arm_timer(uint32_t at)
{
	if (!if_tunnel_thandle_ready) {
		callout_init(&if_tunnel_thandle, 0);
		if_tunnel_thandle_ready = 1;
	}
	int32_t now = time_uptime;
	// A time already reached still waits one second, so the delay is never zero or negative. At
	// uptime 100, a target of 700 gives 600 seconds and a target of 90 gives 1.
	int secs = (int32_t)at > now ? (int)((int32_t)at - now) : 1;
	if_tunnel_nexttime = at;
	callout_reset(&if_tunnel_thandle, secs * hz, if_tunnel_do_timeout, nullptr);
}

// Off the ageing list; the timer goes when the list empties.
void if_tunnel_untimeout(struct iftd *d)
{
	// An expiry of 0 means the record is not on the list and its links are not valid, so calling
	// this twice does no harm.
	if (d->iftd_expire == 0)
		return;
	*d->iftd_to_prev = d->iftd_to_next;
	if (d->iftd_to_next != nullptr)
		d->iftd_to_next->iftd_to_prev = d->iftd_to_prev;
	else
		if_tunnel_to_tail = d->iftd_to_prev;
	d->iftd_to_next = nullptr;
	d->iftd_to_prev = nullptr;
	d->iftd_expire = 0;
	// The timer is stopped only when nothing is left. If just the head was removed it may fire
	// early, and if_tunnel_do_timeout then finds nothing due and arms it again for the new head.
	if (if_tunnel_to_list == nullptr && if_tunnel_nexttime != 0) {
		callout_stop(&if_tunnel_thandle);
		if_tunnel_nexttime = 0;
	}
}

void if_tunnel_timeout(struct iftd *d)
{
	// Take it off first, so a record already ageing moves to the tail with a fresh expiry.
	// Appending keeps the list in expiry order while the timeout value stays the same, and the
	// timer handler relies on that order to stop early.
	if_tunnel_untimeout(d);
	d->iftd_expire = (uint32_t)time_uptime + (uint32_t)if_tunnel_pmtu_timeout;
	d->iftd_to_next = nullptr;
	d->iftd_to_prev = if_tunnel_to_tail;
	*if_tunnel_to_tail = d;
	if_tunnel_to_tail = &d->iftd_to_next;
	if (if_tunnel_nexttime == 0)
		arm_timer(d->iftd_expire);
}

int check_ifl(rnh_t *nh, void *arg)
{
	return if_tunnel_check_ifl_index(nh, arg);
}

// The user's tunnel would carry its own traffic: marked looped.
bool if_tunnel_check_loop(uint32_t idx, rnh_t *nh, if_tunnel *u)
{
	uint32_t own = u->ift_ifl->ifl_index;
	// Either the egress interface is the tunnel itself, or some next hop met by the traversal
	// sends on it. if_tunnel_check_ifl_index returns EINVAL to signal such a match.
	bool looped = own == idx || (nh != nullptr && rnh_traverse(nh, &own, check_ifl) == EINVAL);
	if (looped)
		u->ift_notify(u, -1, IFTUN_LOOPED);
	return looped;
}

void user_link(struct iftd *d, if_tunnel *t)
{
	t->ift_next = nullptr;
	// ift_prev holds the address of the pointer that leads to this tunnel, so it can be unlinked
	// without walking the list. The tunnel must not be on another destination's list, since it has
	// one set of links.
	t->ift_prev = d->iftd_users_tail;
	*d->iftd_users_tail = t;
	d->iftd_users_tail = &t->ift_next;
	t->ift_dest = d;
}

void user_unlink(if_tunnel *t)
{
	struct iftd *d = t->ift_dest;
	*t->ift_prev = t->ift_next;
	if (t->ift_next != nullptr)
		t->ift_next->ift_prev = t->ift_prev;
	else
		d->iftd_users_tail = t->ift_prev;
	// Clearing ift_dest matters: if_tunnel_delete and if_tunnel_pmtu panic on a null one, which
	// catches use after removal.
	t->ift_next = nullptr;
	t->ift_prev = nullptr;
	t->ift_dest = nullptr;
}

void check_filled(const if_tunnel *t)
{
	if (t->ift_ifl == nullptr || t->ift_notify == nullptr)
		panic("if_tunnel_add cookie not filled in");
}

// On a replica serving a request whose information says the master saw
// the tunnel looped: discard the clone and report it.
void if_tunnel_looped_rep(if_tunnel *t, int *state)
{
	// current_rtcb belongs to the request being served, so it is not consulted from interrupt
	// context or inside a critical section.
	if (!IS_REPLICATED() || curthread->td_intr_nesting_level != 0 ||
	    curthread->td_critnest != 0)
		return;
	routecb_t *cb = current_rtcb;
	if (cb == nullptr)
		return;
	if (cb->rtcb_addi == nullptr || cb->rtcb_type != 6)
		panic("Assertion %s (file %s, line %d) failed!",
		      "addi && current_rtcb->rtcb_type == 6", __FILE__, __LINE__);
	auto *a = static_cast<const struct if_addi_entry *>(cb->rtcb_addi);
	if (a[6].value != 2)
		return;
	struct iftd *d = t->ift_dest;
	rtentry_t *rt = d->iftd_rd.rd_rt;
	if (rt != nullptr && d->iftd_rtb->rtb_discard_nh != nullptr)
		rt_clone_change_rnh(d->iftd_rtb, rt, d->iftd_rtb->rtb_discard_nh, nullptr, 2);
	*state = IFTUN_LOOPED;
}

// The destination's new view: true when state, MTU or egress changed.
// A route that carries multicast keeps its tunnels up on the final next
// hop's interface with the members' smallest MTU; the final next hop is f.
bool apply_view(struct iftd *d, const dest_view &v, rnh_t *nh, rnh_t *f, uint32_t *old_index)
{
	*old_index = d->iftd_ifindex;
	bool changed = false;
	if (!v.usable) {
		uint32_t index = 0;
		if (mcast_route_nh(nh)) {
			int32_t mtu = mcast_mtu(f);
			index = f != nullptr ? nh_ifindex(f) : 0;
			changed = d->iftd_down || d->iftd_mtu != mtu;
			d->iftd_down = 0;
			d->iftd_mtu = mtu;
		} else {
			changed = !d->iftd_down;
			d->iftd_down = 1;
			d->iftd_mtu = -1;
			if_tunnel_untimeout(d);
		}
		d->iftd_ifindex = index;
		return changed || *old_index != index;
	}
	// Take the route's MTU when it is unknown, not above the stored one, or nothing was stored; a
	// learned value then no longer needs ageing. With 1400 learned, a route MTU of 1300 replaces
	// it, while 1500 leaves 1400 in place until the timer runs out.
	if (d->iftd_mtu == -1 || d->iftd_mtu >= v.mtu || v.mtu == -1) {
		if_tunnel_untimeout(d);
		changed = d->iftd_mtu != v.mtu;
		d->iftd_mtu = v.mtu;
	} else if (d->iftd_expire == 0) {
		changed = true;
		d->iftd_mtu = v.mtu;
	}
	// Test the old down flag before it is cleared on the next line, or coming up with the same MTU
	// would go unnoticed.
	changed = changed || d->iftd_down;
	d->iftd_down = 0;
	d->iftd_ifindex = v.ifindex;
	return changed || *old_index != v.ifindex;
}

} // namespace

extern "C" {

int if_tunnel_check_ifl_index(rnh_t *nh, void *arg)
{
	return nh_ifindex(nh) == *static_cast<const uint32_t *>(arg) ? EINVAL : 0;
}

// Finds or makes the shared record for a destination. A new one has no users yet, so the caller
// has to link a tunnel to it or hand it to if_tunnel_abort. Null means that the memory or the
// clone route could not be had.
struct iftd *if_tunnel_new(rtb_t *rtb, const uint8_t *dst, uint16_t plen)
{
	rtentry_t *rt = rtb_rn_ops(rtb)->rn_find(rtb, plen, dst, RTT_CLONE, 0, IFTD_KIND, 0);
	if (rt != nullptr && rt->rt_data != nullptr && rt->rt_data->rd_kind == IFTD_KIND)
		return (struct iftd *)rt->rt_data;
	auto *d = (struct iftd *)malloc(sizeof(struct iftd), M_RTDATA, M_NOWAIT | M_ZERO);
	if (d == nullptr)
		return nullptr;
	// The record is filled in as down with an unknown MTU before the route is added, because from
	// then on the route refers to it and its change hook.
	d->iftd_rd.rd_hook = if_tunnel_rtchange;
	d->iftd_rd.rd_kind = IFTD_KIND;
	d->iftd_rtb = rtb;
	d->iftd_users_tail = &d->iftd_users;
	d->iftd_down = 1;
	d->iftd_mtu = -1;
	rt = rt_clone_add(rtb, plen, dst, RTT_CLONE, 0, &d->iftd_rd);
	if (rt == nullptr) {
		free(d, M_RTDATA);
		return nullptr;
	}
	d->iftd_rd.rd_rt = rt;
	// A new destination is up only over a usable final next hop; one that
	// carries multicast waits for its route's first change.
	dest_view v = view_of(rtb, rt, rt->rt_nh);
	d->iftd_down = v.usable ? 0 : 1;
	d->iftd_ifindex = v.ifindex;
	d->iftd_mtu = v.mtu;
	return d;
}

int if_tunnel_add(struct if_tunnel *t, rtb_t *rtb, const uint8_t *dst, uint16_t plen,
		  int32_t *mtu, int *state)
{
	check_filled(t);
	struct iftd *d = if_tunnel_new(rtb, dst, plen);
	if (d == nullptr)
		return ENOMEM;
	user_link(d, t);
	*mtu = d->iftd_mtu;
	*state = d->iftd_down ? IFTUN_DOWN : IFTUN_UP;
	// Runs after the link because it works through ift_dest, and after the state is set because it
	// may overwrite it with looped.
	if_tunnel_looped_rep(t, state);
	return 0;
}

void if_tunnel_change(struct if_tunnel *t, struct iftd *to, int32_t *mtu, int *state)
{
	check_filled(t);
	struct iftd *from = t->ift_dest;
	// Moving to the same destination must not unlink: if this were the only user, if_tunnel_abort
	// would free the record that is about to be used again.
	if (from != to) {
		if (from != nullptr) {
			user_unlink(t);
			if_tunnel_abort(from);
		}
		user_link(to, t);
	}
	*mtu = to->iftd_mtu;
	*state = to->iftd_down ? IFTUN_DOWN : IFTUN_UP;
}

void if_tunnel_delete(struct if_tunnel *t)
{
	struct iftd *d = t->ift_dest;
	if (d == nullptr)
		panic("if_tunnel_delete no tunnel");
	user_unlink(t);
	// This may free the destination, so d must not be used after it.
	if_tunnel_abort(d);
}

void if_tunnel_abort(struct iftd *d)
{
	if (d->iftd_users != nullptr)
		return;
	// The record has to leave the ageing list before it is freed, or the timer would walk into
	// released memory.
	if_tunnel_untimeout(d);
	rtentry_t *rt = d->iftd_rd.rd_rt;
	if (rt != nullptr) {
		// Cut the tie before deleting the route. if_tunnel_rtchange returns at once when rt_data
		// is null, so it cannot reach a record that is going away.
		rt->rt_data = nullptr;
		d->iftd_rd.rd_rt = nullptr;
		rt_delete(d->iftd_rtb, rt);
	}
	free(d, M_RTDATA);
}

int if_tunnel_rtchange(rtb_t *rtb, int event, rtentry_t *rt, rnh_t *nh)
{
	auto *d = (struct iftd *)rt->rt_data;
	if (d == nullptr || d->iftd_rd.rd_kind != IFTD_KIND)
		return 0;
	// On event 3 the users of a clone only give up their cookies; they stay linked and get no
	// notification.
	if (event == 3) {
		if (rt->rt_type == RTT_CLONE)
			for (if_tunnel *u = d->iftd_users; u != nullptr; u = u->ift_next)
				if_tunnel_cookie_free(u);
		return 0;
	}
	dest_view v = view_of(rtb, rt, nh);
	rnh_t *f = final_of(rtb, rt, nh);
	if (debug_tunnels && f != nullptr) {
		ifl_t *l = nh_ifl(f);
		kern_log(LOG_DEBUG, "%s: fwd_nh idx %d rnh ifl index %d name %s\n", "if_tunnel_rtchange",
			 (int)f->rnh_index, (int)nh_ifindex(f),
			 l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "none");
		kern_log(LOG_DEBUG, "%s: rnh idx %d old iftd->iftd_ifindex is %d\n", "if_tunnel_rtchange",
			 (int)nh->rnh_index, (int)d->iftd_ifindex);
	}
	// Outside table 0, an indirect or unilist route that ends on something other than a plain
	// unicast next hop is treated as unusable unless all users are type 8. One other user is
	// enough to decide it for the whole destination.
	if (v.usable && rtb->rtb_id != 0 && nh != nullptr &&
	    (nh->rnh_type == RNH_INDIRECT || nh->rnh_type == RNH_UNILIST) && f != nullptr &&
	    f->rnh_type != RNH_UNICAST) {
		for (if_tunnel *u = d->iftd_users; u != nullptr; u = u->ift_next)
			if (u->ift_ifl->ifl_type != 8) {
				kern_log(LOG_WARNING,
					 "%s: Tunnel route in route-table %s resolved through a non-unicast "
					 "next hop (NH-id %d); not bringing up the tunnel.",
					 "if_tunnel_rtchange", rtb->rtb_name, (int)f->rnh_index);
				v = {false, 0, -1};
				break;
			}
	}
	uint32_t old;
	bool changed = apply_view(d, v, nh, f, &old);
	if (debug_tunnels)
		kern_log(LOG_DEBUG, "%s: new ifindex is %d\n", "if_tunnel_rtchange", (int)d->iftd_ifindex);
	// With nothing new for the users, the clone is left alone and 0 is returned; 1 is returned
	// only after the clone has been given its next hop below.
	if (!changed)
		return 0;
	bool looped = false;
	int state = d->iftd_down ? IFTUN_DOWN : IFTUN_UP;
	for (if_tunnel *u = d->iftd_users; u != nullptr; u = u->ift_next) {
		// A looped user has already been told so by the check, and must not then receive the up or
		// down state meant for the others.
		if (if_tunnel_check_loop(d->iftd_ifindex, f, u)) {
			looped = true;
			kern_log(LOG_ERR, "%s tunnel ifl:%d is looped, marked down\n", "if_tunnel_rtchange",
				 (int)u->ift_ifl->ifl_index);
			continue;
		}
		u->ift_notify(u, d->iftd_mtu, state);
		if (debug_tunnels && state == IFTUN_UP)
			kern_log(LOG_DEBUG, "%s: Chg encaps ifl rnh %d\n", "if_tunnel_rtchange",
				 nh != nullptr ? (int)nh->rnh_index : 0);
	}
	rnh_t *to = nh;
	// The clone is shared, so a single looped user sends the whole destination to the discard next
	// hop, provided the table has one.
	if (looped && rtb->rtb_discard_nh != nullptr) {
		kern_log(LOG_ERR, "%s tunnel ifl is looped, discarding the clone\n", "if_tunnel_rtchange");
		to = rtb->rtb_discard_nh;
	}
	rt_clone_change_rnh(rtb, rt, to, nullptr, event == 1 ? 1 : 2);
	return 1;
}

// Takes a path-MTU report, which can only lower a known value. At 1500 a report of 1400 is stored,
// starts the ageing time and reaches the users; a later 1450 is ignored and does not restart the
// time.
void if_tunnel_pmtu(struct if_tunnel *t, int32_t mtu)
{
	struct iftd *d = t->ift_dest;
	if (d == nullptr || d->iftd_rd.rd_kind != IFTD_KIND)
		panic("if_tunnel_pmtu not my route");
	if (d->iftd_down || (d->iftd_mtu != -1 && mtu >= d->iftd_mtu))
		return;
	d->iftd_mtu = mtu;
	if_tunnel_timeout(d);
	// Users whose own interface is the egress are left out.
	users_notify(d, mtu, IFTUN_UP, d->iftd_ifindex);
}

void if_tunnel_do_timeout(void *)
{
	// Mark the timer as not pending first. Emptying the list below then does not try to stop it,
	// and a record added meanwhile can arm it.
	if_tunnel_nexttime = 0;
	uint32_t now = (uint32_t)time_uptime;
	while (struct iftd *d = if_tunnel_to_list) {
		// The oldest expiry is at the head, so the first record not yet due ends the pass.
		if (d->iftd_expire > now)
			break;
		if_tunnel_untimeout(d);
		rtentry_t *rt = d->iftd_rd.rd_rt;
		if (rt == nullptr)
			continue;
		// The route is looked at afresh, which brings back its own MTU once a learned one has
		// aged: 1400 learned over a 1500 route returns to 1500 here.
		dest_view v = view_of(d->iftd_rtb, rt, rt->rt_nh);
		if (!v.usable || d->iftd_down)
			continue;
		if (v.ifindex == d->iftd_ifindex && v.mtu == d->iftd_mtu)
			continue;
		bool moved = v.ifindex != d->iftd_ifindex;
		d->iftd_ifindex = v.ifindex;
		d->iftd_mtu = v.mtu;
		for (if_tunnel *u = d->iftd_users; u != nullptr; u = u->ift_next) {
			// A tunnel that is itself the egress is never told up. It is marked looped only if the
			// egress has just moved to it; otherwise nothing changed for it.
			if (u->ift_ifl->ifl_index != v.ifindex)
				u->ift_notify(u, v.mtu, IFTUN_UP);
			else if (moved)
				u->ift_notify(u, -1, IFTUN_LOOPED);
		}
	}
	if (if_tunnel_to_list != nullptr)
		arm_timer(if_tunnel_to_list->iftd_expire);
}

} // extern "C"

extern "C" {

// The 8-byte element {176, options} goes in the room left in the reply's
// last buffer, else in a buffer of its own.
int if_tunnel_get_tlv_info(struct if_info_buf *msg, struct if_tunnel *t)
{
	if (msg == nullptr || msg->ifi_type != IFINFO_ELEMS || msg->ifi_buf == nullptr)
		return 0;
	auto *r = (struct rtsm_msg *)msg->ifi_buf;
	const int need = 8;
	struct mbuf *last = r->rm_chain;
	while (last != nullptr && last->m_next != nullptr)
		last = last->m_next;
	uint8_t *p = nullptr;
	if (last != nullptr) {
		// Bytes needed to bring the end of the data to a multiple of 4: an address ending in 2
		// needs 2, an aligned one needs 0. The padding counts toward the room required and is
		// added to m_len.
		int pad = (int)((4 - ((uintptr_t)(mtod(last, uint8_t *) + last->m_len) & 3)) & 3);
		if (m_trailingspace(last) >= pad + need) {
			p = mtod(last, uint8_t *) + last->m_len + pad;
			last->m_len += pad + need;
		}
	}
	if (p == nullptr)
		p = (uint8_t *)rtsm_mbuf_alloc(&r->rm_chain, need, 0, 1);
	if (p == nullptr)
		return ENOMEM;
	const uint32_t el[2] = {IFTUN_TLV_OPTIONS, t->ift_options};
	memcpy(p, el, sizeof el);
	return rtsm_info_add(r->rm_hdr, p, &r->rm_chain);
}

// The first element 176 of a request: its bit 0 sets or clears option 1.
int if_tunnel_set_tlv_info(struct if_tunnel *t, const struct rts_hdr *set, int *changed)
{
	const struct rts_msg_info *e = set != nullptr ? rts_if_attachment(set, IFTUN_TLV_OPTIONS)
						      : nullptr;
	if (e == nullptr)
		return 0;
	uint32_t v;
	// Copied out byte by byte in effect, so the attachment need not be aligned for a 32-bit read.
	memcpy(&v, e->body.raw, 4);
	if (v == t->ift_options)
		return 0;
	if (v & IFTUN_OPT_1)
		t->ift_options |= IFTUN_OPT_1;
	else
		t->ift_options &= ~IFTUN_OPT_1;
	if (changed != nullptr)
		(*changed)++;
	return 0;
}

} // extern "C"

extern "C" {
int if_tunnel_set_encap_ifl(struct if_tunnel *, ifl_t *) { return 0; }
int if_tunnel_update_encapifl(struct if_tunnel *) { return 1; }
} // extern "C"

SYSCTL_DECL(_net);
// Can be changed at run time as net.debug_tunnels; any nonzero value turns on the debug log lines
// in the cookie release and route-change paths.
SYSCTL_INT(_net, OID_AUTO, debug_tunnels, CTLFLAG_RW, &debug_tunnels, 0, "");
