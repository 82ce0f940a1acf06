// IGMP versions 1 and 2, host side: reports at join and on queries after
// a random delay, suppressed when another host reports first; a leave
// when we reported last; silent on units in multicast-routing mode.
// Everything valid goes on to raw IP for the routing daemons.

#include "netinet/in_mgroup.h"

#include "net/if/if_var.h"
#include "net/route/rt_table.h"
#include "netinet/in_cksum.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
struct igmpstat igmpstat;
// In tenths of a second of uptime, as igmp_time() counts; 0 means no timeout is armed, and only a
// nonzero value makes igmp_timeout_thandle worth cancelling.
uint32_t igmp_next_time;
struct callout_handle igmp_timeout_thandle;
int igmp_timer_fudge;
// Weak, so its address is null when raw IP is not linked in; igmp_input tests for that.
void rip_input(struct mbuf *m, int off) __attribute__((weak));
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 2, igmp, CTLFLAG_RW, nullptr, "IGMP");
SYSCTL_STRUCT(_net_inet_igmp, 1, stats, CTLFLAG_RD, &igmpstat, igmpstat, "");

namespace {

enum : uint8_t {
	IGMP_QUERY = 0x11,
	IGMP_V1_REPORT = 0x12,
	IGMP_PIM = 0x14,
	IGMP_V2_REPORT = 0x16,
	IGMP_LEAVE = 0x17,
};

constexpr uint32_t ALL_HOSTS = 0x010000e0u;    // 224.0.0.1, network order
constexpr uint32_t ALL_ROUTERS = 0x020000e0u;  // 224.0.0.2
constexpr uint32_t V1_QUERIER_TIME = 5400;     // tenths: 540 s
// Tenths again, so 10 s: the window used for a query whose code is 0.
constexpr uint32_t V1_RESPONSE_TIME = 100;

bool class_d(uint32_t group)
{
	return (__builtin_bswap32(group) >> 28) == 0xe;
}

uint32_t group_of(const struct in_grentry *g)
{
	uint32_t a;
	memcpy(&a, &g->ig_nh->mg_sin.sin_addr, 4);
	return a;
}

bool mrouting(uint32_t ifindex)
{
	iff_t *iff = ip_ifl_family(ifindex);
	return iff != nullptr && iff->iff_ifl->ifl_mcast_users != 0;
}

// Besides answering, this clears a deadline that has passed, so 0 in im_v1_until means no version
// 1 querier is remembered. igmp_timeout calls it for that effect alone.
bool v1_querier(struct in_ifmulti *mif, uint32_t now)
{
	if (mif->im_v1_until != 0 && mif->im_v1_until <= now)
		mif->im_v1_until = 0;
	return mif->im_v1_until != 0;
}

// A report time: never 0, which stands for none.
uint32_t at(uint32_t t)
{
	return t != 0 ? t : 1;
}

// The pending list is kept in report-time order; the idle list unordered.
void g_unlink(struct in_grentry **head, struct in_grentry *g)
{
	// An entry with no predecessor moves the head only if it is the head. The idle count is left
	// to the caller, since this serves both lists.
	if (g->ig_prev != nullptr)
		g->ig_prev->ig_next = g->ig_next;
	else if (*head == g)
		*head = g->ig_next;
	if (g->ig_next != nullptr)
		g->ig_next->ig_prev = g->ig_prev;
	g->ig_prev = g->ig_next = nullptr;
}

// The caller sets ig_rtime first and has g off both lists, because both links are overwritten.
// Equal times go behind those already queued.
void pending_insert(struct in_ifmulti *mif, struct in_grentry *g)
{
	struct in_grentry *prev = nullptr, *x = mif->im_pending;
	for (; x != nullptr && x->ig_rtime <= g->ig_rtime; x = x->ig_next)
		prev = x;
	g->ig_prev = prev;
	g->ig_next = x;
	if (x != nullptr)
		x->ig_prev = g;
	if (prev != nullptr)
		prev->ig_next = g;
	else
		mif->im_pending = g;
}

void idle_push(struct in_ifmulti *mif, struct in_grentry *g)
{
	g->ig_rtime = 0;
	g->ig_prev = nullptr;
	g->ig_next = mif->im_idle;
	if (mif->im_idle != nullptr)
		mif->im_idle->ig_prev = g;
	mif->im_idle = g;
	mif->im_idle_count++;
}

// Off whichever list holds it.
void take_off(struct in_ifmulti *mif, struct in_grentry *g)
{
	// ig_rtime tells which list holds the entry: nonzero on the pending list, 0 on the idle one.
	// It must therefore not change until the entry has been unlinked.
	if (g->ig_rtime != 0) {
		g_unlink(&mif->im_pending, g);
	} else {
		g_unlink(&mif->im_idle, g);
		mif->im_idle_count--;
	}
}

void active_insert(struct in_ifmulti *mif)
{
	struct in_ifmulti *prev = nullptr, *x = in_ifmulti_active;
	for (; x != nullptr && x->im_next_time <= mif->im_next_time; x = x->im_next)
		prev = x;
	mif->im_prev = prev;
	mif->im_next = x;
	if (x != nullptr)
		x->im_prev = mif;
	if (prev != nullptr)
		prev->im_next = mif;
	else
		in_ifmulti_active = mif;
}

void inactive_push(struct in_ifmulti *mif)
{
	// Zero marks the record as having no scheduled time, which reschedule() tests before comparing
	// times.
	mif->im_next_time = 0;
	mif->im_prev = nullptr;
	mif->im_next = in_ifmulti_inactive;
	if (in_ifmulti_inactive != nullptr)
		in_ifmulti_inactive->im_prev = mif;
	in_ifmulti_inactive = mif;
}

void igmp_timer_set(uint32_t t)
{
	uint32_t now = igmp_time();
	// A timeout already due is left to run; igmp_timeout arms the next one itself from the head of
	// the active list.
	if (igmp_next_time != 0 && igmp_next_time <= now)
		return;
	if (igmp_next_time != 0)
		untimeout(igmp_timeout, nullptr, igmp_timeout_thandle);
	igmp_next_time = t;
	int ticks = 1;
	if (t > now) {
		// Tenths to clock ticks, plus a random fudge. With hz at 100, a report 25 tenths away
		// gives 250 ticks, and a fudge of 10 adds 0 to 9 more.
		ticks = (int)((t - now) * (uint32_t)hz / 10);
		if (igmp_timer_fudge > 0)
			ticks += (int)(random() % (u_long)igmp_timer_fudge);
		if (ticks < 1)
			ticks = 1;
	}
	igmp_timeout_thandle = timeout(igmp_timeout, nullptr, ticks);
}

// The record's earliest report may have moved earlier.
void reschedule(struct in_ifmulti *mif)
{
	if (mif->im_pending == nullptr)
		return;
	uint32_t t = mif->im_pending->ig_rtime;
	if (mif->im_next_time == 0 || t < mif->im_next_time) {
		// The active list is sorted by im_next_time, so the record comes off before its key
		// changes and is then filed again.
		in_ifmulti_unlink(mif);
		mif->im_next_time = t;
		active_insert(mif);
	}
	// A gain of two tenths or less does not re-arm the timer: with it set for 1000, a report at
	// 998 waits, while one at 997 moves it.
	if (igmp_next_time == 0 || t + 2 < igmp_next_time)
		igmp_timer_set(t);
}

// The primary address's local next hop gives the source, else the table's default local address.
// rtb must not be null when the family has no such address. The IPv4 address sits 4 bytes into the
// sockaddr.
uint32_t family_source(iff_t *iff, rtb_t *rtb)
{
	ifa_t *ifa = iff->iff_primary_ifa;
	rnh_t *ln = ifa != nullptr ? ifa->ifa_local_nh : nullptr;
	const uint8_t *sa = ln != nullptr && ln->rnh_addr != nullptr
				? (const uint8_t *)ln->rnh_addr
				: rtb->rtb_def_local;
	uint32_t a;
	memcpy(&a, sa + 4, 4);
	return a;
}

void igmp_sendmsg(uint32_t ifindex, uint32_t dst, uint8_t type, uint32_t group)
{
	iff_t *iff = ip_ifl_family(ifindex);
	if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr)
		return;
	// A multicast-routing unit belongs to the routing daemons: a query
	// may still make its memberships pending, but nothing goes out.
	if (iff->iff_ifl->ifl_mcast_users != 0)
		return;
	rtb_t *rtb = rt_table_get(2, iff->iff_table_id);
	if (rtb == nullptr || rtb->rtb_mcast_nh == nullptr)
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	// The 32 bytes, a 24-byte IP header and 8 of IGMP, go at the end of the mbuf's data area,
	// which leaves room in front for a link header.
	m->m_data += MHLEN - 32;
	m->m_len = m->m_pkthdr.len = 32;
	uint8_t *ip = mtod(m, uint8_t *);
	memset(ip, 0, 32);
	uint16_t id = __builtin_bswap16(ip_id++);
	uint32_t src = family_source(iff, rtb);
	// Version 4 with a header of six words, 24 bytes, to hold the router alert option written at
	// offset 20. The TTL of 1 keeps the message on the local network.
	ip[0] = 0x46;
	ip[1] = 0xc0;
	ip[3] = 32;
	memcpy(ip + 4, &id, 2);
	ip[8] = 1;
	ip[9] = 2;  // IGMP
	memcpy(ip + 12, &src, 4);
	memcpy(ip + 16, &dst, 4);
	ip[20] = 148;
	ip[21] = 4;
	set_local_traffic_ip4_dscp_bits(m, ip, nullptr);
	// The header sum comes after the DSCP call, which may alter the header it covers. Both
	// checksum fields are still zero from the memset when their sums are taken.
	uint16_t sum = in_checksum(m, 24, 0, 0);
	memcpy(ip + 10, &sum, 2);
	uint8_t *msg = ip + 24;
	msg[0] = type;
	memcpy(msg + 4, &group, 4);
	sum = in_checksum(m, 8, 24, 0);
	memcpy(msg + 2, &sum, 2);
	m->m_pkthdr.rcvif = 0;
	m->m_pkthdr.ifl_out = ifindex;
	igmpstat.igps_snd_reports++;
	iff->iff_procs->moutput(iff, m, rtb->rtb_mcast_nh);
}

void report(struct in_ifmulti *mif, struct in_grentry *g, uint32_t now)
{
	uint32_t group = group_of(g);
	igmp_sendmsg(mif->im_ifindex, group, v1_querier(mif, now) ? IGMP_V1_REPORT : IGMP_V2_REPORT,
		group);
}

// A query asks for a report within w tenths.
void group_query(struct in_ifmulti *mif, struct in_grentry *g, uint32_t now, uint32_t w)
{
	// A report already due inside the window answers this query too. With now 1000 and w 100, one
	// due at 1050 stays, while one due at 1200 is redrawn between 1001 and 1100. w must not be 0,
	// as it is the divisor below.
	if (g->ig_rtime != 0 && g->ig_rtime <= now + w)
		return;
	take_off(mif, g);
	g->ig_rtime = at(now + (uint32_t)(random() % w) + 1);
	// Our own report is planned again, so an earlier one from another host no longer counts
	// against sending a leave.
	g->ig_other = 0;
	pending_insert(mif, g);
	reschedule(mif);
}

void general_query(struct in_ifmulti *mif, uint32_t now, uint32_t w)
{
	// Entries needing a new time are gathered first, chained through ig_next alone, so the walk
	// over the pending list cannot meet one it has just put back. pending_insert later rewrites
	// both links.
	struct in_grentry *moved = nullptr;
	for (struct in_grentry *g = mif->im_pending, *next; g != nullptr; g = next) {
		// Saved first because g_unlink clears ig_next.
		next = g->ig_next;
		if (g->ig_rtime > now + w) {
			g_unlink(&mif->im_pending, g);
			g->ig_next = moved;
			moved = g;
		}
	}
	while (struct in_grentry *g = mif->im_idle) {
		g_unlink(&mif->im_idle, g);
		g->ig_next = moved;
		moved = g;
	}
	mif->im_idle_count = 0;
	while (struct in_grentry *g = moved) {
		moved = g->ig_next;
		// The random part is 0 to w - 1, so the time falls between now + 1 and now + w.
		g->ig_rtime = at(now + w - (uint32_t)(random() % w));
		g->ig_other = 0;
		pending_insert(mif, g);
	}
	reschedule(mif);
}

// The addresses stay in network order as in the packet, so they compare directly with ALL_HOSTS
// and with stored groups.
struct igmp_msg {
	uint8_t type;
	uint8_t code;
	uint32_t group;
	uint32_t src;
	uint32_t dst;
	uint32_t ifindex;
};

void on_query(struct in_ifmulti *mif, rtb_t *rtb, const igmp_msg &q)
{
	igmpstat.igps_rcv_queries++;
	uint32_t now = igmp_time();
	uint32_t w = q.code;
	uint32_t group = q.group;
	// A code of 0 marks a version 1 query, which must be sent to 224.0.0.1. Each one restarts the
	// 540 s during which we send version 1 reports, and it is handled as a general query whatever
	// its group field holds. This also keeps w nonzero for the random draws.
	if (w == 0) {
		if (q.dst != ALL_HOSTS) {
			igmpstat.igps_rcv_badqueries++;
			return;
		}
		mif->im_v1_until = now + V1_QUERIER_TIME;
		w = V1_RESPONSE_TIME;
		group = 0;
	}
	if (group == 0) {
		general_query(mif, now, w);
		return;
	}
	if (!class_d(group)) {
		igmpstat.igps_rcv_badqueries++;
		return;
	}
	if (struct in_grentry *g = in_grentry_find(rtb, group, q.ifindex))
		group_query(mif, g, now, w);
}

void on_report(struct in_ifmulti *mif, iff_t *iff, rtb_t *rtb, const igmp_msg &r)
{
	igmpstat.igps_rcv_reports++;
	struct in_grentry *g = in_grentry_find(rtb, r.group, r.ifindex);
	if (g == nullptr) {
		if (!class_d(r.group))
			igmpstat.igps_rcv_badreports++;
		return;
	}
	// Our own report heard back must not suppress the group, or we would take ourselves for
	// another member.
	if (r.src == family_source(iff, rtb))
		return;
	igmpstat.igps_rcv_ourreports++;
	g->ig_other = 1;
	// The record keeps its im_next_time even if this was its earliest report. The timer may then
	// fire with nothing due, and igmp_timeout files the record again by what is left.
	if (g->ig_rtime != 0) {
		g_unlink(&mif->im_pending, g);
		idle_push(mif, g);
	}
}

// Reads the first IGMP bytes directly, so they must be contiguous at off; igmp_input arranges that
// before calling.
bool sum_ok(struct mbuf *m, int off, int msglen)
{
	if (msglen <= 8)
		return in_checksum(m, 8, off, 0) == 0;
	const uint8_t *msg = mtod(m, const uint8_t *) + off;
	// A PIM version-1 register sums its header only.
	if (msg[0] == IGMP_PIM && msg[1] == 1 && in_checksum(m, 8, off, 0) == 0)
		return true;
	return in_checksum(m, msglen, off, 0) == 0;
}

// Only looks at the packet and does not free it; igmp_input passes it on afterwards. Other types,
// such as leaves, change no state here.
void handle(struct mbuf *m, int off)
{
	const uint8_t *ip = mtod(m, const uint8_t *);
	igmp_msg msg = {};
	msg.type = ip[off];
	msg.code = ip[off + 1];
	memcpy(&msg.group, ip + off + 4, 4);
	memcpy(&msg.src, ip + 12, 4);
	memcpy(&msg.dst, ip + 16, 4);
	msg.ifindex = m->m_pkthdr.rcvif;
	if (msg.type != IGMP_QUERY && msg.type != IGMP_V1_REPORT && msg.type != IGMP_V2_REPORT)
		return;
	struct in_ifmulti *mif = msg.ifindex != 0 ? in_ifmulti_find(msg.ifindex) : nullptr;
	iff_t *iff = msg.ifindex != 0 ? ip_ifl_family(msg.ifindex) : nullptr;
	if (mif == nullptr || iff == nullptr)
		return;
	rtb_t *rtb = rt_table_get(2, iff->iff_table_id);
	if (msg.type == IGMP_QUERY)
		on_query(mif, rtb, msg);
	else if (rtb != nullptr)
		on_report(mif, iff, rtb, msg);
}

} // namespace

extern "C" {

uint32_t igmp_time(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	uint32_t u = (uint32_t)tv.tv_usec;
	// Divides microseconds by about 100000 without a division: 500000 + 125000 + 31250 = 656250,
	// shifted right by 17, is 5. The last part of a second can give 10, which equals the next
	// second's first value, so the count does not step back.
	return (uint32_t)tv.tv_sec * 10 + ((u + u / 4 + u / 16) >> 17);
}

void igmp_init(void)
{
	igmp_next_time = 0;
	igmp_timer_fudge = hz / 10;
}

// Takes over the mbuf: it is freed here on an error or handed to rip_input. off is where the IGMP
// message starts, and the IP length must count the header as well.
void igmp_input(struct mbuf *m, int off)
{
	igmpstat.igps_rcv_total++;
	const uint8_t *ip = mtod(m, const uint8_t *);
	int iplen = ip[2] << 8 | ip[3];
	if (iplen < off + 8 || iplen > m->m_pkthdr.len) {
		igmpstat.igps_rcv_tooshort++;
		m_freem(m);
		return;
	}
	// m_pullup frees the chain when it fails, so this path only counts. It may also move the data,
	// so ip is not used after this point.
	if (m->m_len < off + 8 && (m = m_pullup(m, off + 8)) == nullptr) {
		igmpstat.igps_rcv_tooshort++;
		return;
	}
	if (!sum_ok(m, off, iplen - off)) {
		igmpstat.igps_rcv_badsum++;
		m_freem(m);
		return;
	}
	handle(m, off);
	if (rip_input != nullptr)
		rip_input(m, off);
	else
		m_freem(m);
}

void igmp_timeout(void *)
{
	uint32_t now = igmp_time();
	// Cleared before anything else: left at its old, now past value, it would make igmp_timer_set
	// return early and no further timeout would be armed.
	igmp_next_time = 0;
	while (struct in_ifmulti *mif = in_ifmulti_active) {
		if (mif->im_next_time > now)
			break;
		in_ifmulti_unlink(mif);
		v1_querier(mif, now);
		while (struct in_grentry *g = mif->im_pending) {
			if (g->ig_rtime > now)
				break;
			g_unlink(&mif->im_pending, g);
			report(mif, g, now);
			idle_push(mif, g);
		}
		if (mif->im_pending != nullptr) {
			// The remaining head is later than now, so filing the record again cannot make the
			// outer loop pick it up a second time.
			mif->im_next_time = mif->im_pending->ig_rtime;
			active_insert(mif);
		} else {
			inactive_push(mif);
		}
	}
	if (in_ifmulti_active != nullptr)
		igmp_timer_set(in_ifmulti_active->im_next_time);
}

// g must be on neither list. Outside multicast routing, a report goes out at once and a second is
// scheduled 0 to 9.9 s later, which a report from another host can cancel.
void igmp_joingroup(struct in_ifmulti *mif, struct in_grentry *g)
{
	if (mrouting(g->ig_ifindex)) {
		idle_push(mif, g);
		return;
	}
	uint32_t now = igmp_time();
	v1_querier(mif, now);
	g->ig_rtime = at(now + (uint32_t)(random() % 100));
	pending_insert(mif, g);
	reschedule(mif);
	report(mif, g, now);
}

void igmp_leavegroup(struct in_ifmulti *mif, struct in_grentry *g)
{
	iff_t *iff = ip_ifl_family(g->ig_ifindex);
	// A leave goes out only if no other host's report was the last one heard and no version 1
	// querier is remembered, as version 1 has no leave message.
	if (iff != nullptr && iff->iff_ifl->ifl_mcast_users == 0 && g->ig_other == 0 &&
	    !v1_querier(mif, igmp_time()))
		igmp_sendmsg(g->ig_ifindex, ALL_ROUTERS, IGMP_LEAVE, group_of(g));
	take_off(mif, g);
}

// Call it after ifl_mcast_users has changed. Entering multicast routing cancels the pending
// reports; otherwise each idle group is reported now and once more within 10 s, while groups
// already pending keep their times.
void igmp_ifchange(iff_t *iff)
{
	struct in_ifmulti *mif = in_ifmulti_find(iff->iff_ifl->ifl_index);
	if (mif == nullptr)
		return;
	if (iff->iff_ifl->ifl_mcast_users != 0) {
		mif->im_v1_until = 0;
		while (struct in_grentry *g = mif->im_pending) {
			g_unlink(&mif->im_pending, g);
			g->ig_other = 0;
			idle_push(mif, g);
		}
		return;
	}
	uint32_t now = igmp_time();
	// Each pass moves one entry to the pending list, so the loop ends when the idle list is empty.
	// One reschedule afterwards is enough, since it looks only at the earliest entry.
	while (struct in_grentry *g = mif->im_idle) {
		g_unlink(&mif->im_idle, g);
		mif->im_idle_count--;
		g->ig_rtime = at(now + (uint32_t)(random() % 100));
		pending_insert(mif, g);
		igmp_sendmsg(mif->im_ifindex, group_of(g), IGMP_V2_REPORT, group_of(g));
	}
	reschedule(mif);
}

} // extern "C"
