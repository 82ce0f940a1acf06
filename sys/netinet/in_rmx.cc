// Route clones of connecting sockets: a /32 clone per peer and table that
// counts the control blocks using it and carries the path MTU. When the
// last one lets go the clone is deleted at once or waits 120 seconds on
// the expiry list, where a new connection to the peer revives it.

#include "netinet/in_rmx.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_ether.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/timetc.h"

MALLOC_DEFINE(M_METRICS, "metrics", "route metrics");

namespace {

constexpr uint32_t RMX_EXPIRE = 120;
constexpr int LOG_DEBUG_PRI = 7;

struct callout rttimo_callout;

void assert_fail(const char *what, int line)
{
	panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, line);
}

uint32_t family_mtu(iff_t *iff)
{
	return iff != nullptr ? in_ether_iff_mtu(iff) : 0;
}

// The record's route leaves its table; the record goes with it.
void delete_clone(struct rmx_rec *rec)
{
	rtentry_t *rt = rec->rmx_rd.rd_rt;
	if (rt != nullptr) {
		rtb_t *rtb = rt_table_get(rec->rmx_family, rt->rt_table_id);
		if (rtb == nullptr || rt->rt_table_id != rtb->rtb_id)
			assert_fail("rt->rt_table_id == rtb->rtb_id", __LINE__);
		rt->rt_data = nullptr;
		rec->rmx_rd.rd_rt = nullptr;
		rt_delete(rtb, rt);
	}
	free(rec, M_METRICS);
}

void use(struct rmx_rec *rec)
{
	rec->rmx_flags &= ~RMX_MTU_ICMP;
	rec->rmx_lastuse = (uint32_t)time_uptime;
}

void hold(struct rmx_rec *rec, struct inpcb *inp, rtentry_t *rt)
{
	if (inp == nullptr)
		return;
	TAILQ_INSERT_TAIL(&rec->rmx_pcbs, inp, inp_rmxlink);
	inp->inp_route = rt;
}

struct rmx_rec *rec_of(const rtentry_t *rt)
{
	struct rt_data *rd = rt != nullptr ? rt->rt_data : nullptr;
	return rd != nullptr && rd->rd_kind == RMX_KIND ? (struct rmx_rec *)rd : nullptr;
}

} // namespace

extern "C" {

struct mtx rmx_mtx;
struct rmx_head rmx_livelist = TAILQ_HEAD_INITIALIZER(rmx_livelist);
struct rmx_head rmx_timolist = TAILQ_HEAD_INITIALIZER(rmx_timolist);

void in_rmx_init(void)
{
	if (!mtx_initialized(&rmx_mtx))
		mtx_init(&rmx_mtx, "route metrics", nullptr, MTX_DEF | MTX_RECURSE);
	callout_init(&rttimo_callout, 0);
	in_rttimo(nullptr);
}

rtentry_t *in_rtlookup(struct inpcb *inp, const uint32_t *dst, rtb_t *rtb, iff_t *iff)
{
	if (inp != nullptr && inp->inp_route != nullptr)
		return inp->inp_route;
	if (rtb == nullptr || dst == nullptr || *dst == 0)
		return inp != nullptr ? inp->inp_route : nullptr;
	struct socket *so = inp != nullptr ? inp->inp_socket : nullptr;
	bool dontroute = so != nullptr && (so->so_options & SO_DONTROUTE);
	uint32_t ifx = 0;
	if (dontroute) {
		ifx = inp->inp_ifindex;
		if (ifx == 0) {
			rtentry_t *ifrt = ip_rtmatch(3, (const uint8_t *)dst, 0, rtb);
			if (ifrt == nullptr)
				return nullptr;
			ifx = ifrt->rt_ifindex;
		}
	}
	uint8_t type = dontroute ? RTT_IFCLONE : RTT_CLONE;
	mtx_lock(&rmx_mtx);
	rtentry_t *rt =
	    rtb_rn_ops(rtb)->rn_find(rtb, 32, (const uint8_t *)dst, type, ifx, RMX_KIND, 0);
	if (rt != nullptr) {
		struct rmx_rec *rec = rec_of(rt);
		if (rec == nullptr) {
			mtx_unlock(&rmx_mtx);
			return nullptr;
		}
		rec->rmx_users++;
		if (rec->rmx_expire != 0) {
			TAILQ_REMOVE(&rmx_timolist, rec, rmx_link);
			rec->rmx_expire = 0;
			rec->rmx_mtu = rec->rmx_initmtu;
			use(rec);
			TAILQ_INSERT_TAIL(&rmx_livelist, rec, rmx_link);
		}
		hold(rec, inp, rt);
		mtx_unlock(&rmx_mtx);
		return rt;
	}
	auto *rec = (struct rmx_rec *)malloc(sizeof(struct rmx_rec), M_METRICS, M_NOWAIT | M_ZERO);
	if (rec == nullptr) {
		mtx_unlock(&rmx_mtx);
		return nullptr;
	}
	rec->rmx_users = 1;
	rec->rmx_rd.rd_kind = RMX_KIND;
	rec->rmx_rd.rd_hook = proto_clone_change;
	rec->rmx_family = (uint8_t)rtb->rtb_af;
	use(rec);
	rec->rmx_initmtu = rec->rmx_mtu =
	    iff != nullptr ? family_mtu(iff) : ifx != 0 ? family_mtu(ip_ifl_family(ifx)) : 0;
	TAILQ_INIT(&rec->rmx_pcbs);
	rt = rt_clone_add(rtb, 32, (const uint8_t *)dst, type, ifx, &rec->rmx_rd);
	if (rt == nullptr) {
		free(rec, M_METRICS);
		mtx_unlock(&rmx_mtx);
		return nullptr;
	}
	rec->rmx_rd.rd_rt = rt;
	TAILQ_INSERT_TAIL(&rmx_livelist, rec, rmx_link);
	hold(rec, inp, rt);
	mtx_unlock(&rmx_mtx);
	return rt;
}

void in_rtfree(struct inpcb *inp, int delete_now)
{
	rtentry_t *rt = inp->inp_route;
	if (rt == nullptr)
		return;
	mtx_lock(&rmx_mtx);
	struct rmx_rec *rec = rec_of(rt);
	if (rec != nullptr && rec->rmx_users > 0) {
		TAILQ_REMOVE(&rec->rmx_pcbs, inp, inp_rmxlink);
		if (--rec->rmx_users == 0) {
			TAILQ_REMOVE(&rmx_livelist, rec, rmx_link);
			rec->rmx_expire = (uint32_t)time_uptime + RMX_EXPIRE;
			if (rec->rmx_rd.rd_rt != rt)
				assert_fail("rt == rmx_route", __LINE__);
			if (delete_now)
				delete_clone(rec);
			else
				TAILQ_INSERT_TAIL(&rmx_timolist, rec, rmx_link);
		}
	}
	inp->inp_route = nullptr;
	mtx_unlock(&rmx_mtx);
}

void in_rttimo(void *)
{
	mtx_lock(&rmx_mtx);
	uint32_t now = (uint32_t)time_uptime;
	struct rmx_rec *rec;
	while ((rec = TAILQ_FIRST(&rmx_timolist)) != nullptr && rec->rmx_expire <= now) {
		TAILQ_REMOVE(&rmx_timolist, rec, rmx_link);
		delete_clone(rec);
	}
	uint32_t next = rec != nullptr ? rec->rmx_expire - now : RMX_EXPIRE;
	mtx_unlock(&rmx_mtx);
	callout_reset(&rttimo_callout, (int)next * hz, in_rttimo, nullptr);
}

void in_cleanup_rttimo_list(void)
{
	mtx_lock(&rmx_mtx);
	struct rmx_rec *rec, *next;
	for (rec = TAILQ_FIRST(&rmx_timolist); rec != nullptr; rec = next) {
		next = TAILQ_NEXT(rec, rmx_link);
		rtentry_t *rt = rec->rmx_rd.rd_rt;
		if (rt == nullptr) {
			kern_log(LOG_DEBUG_PRI, "%s: rmx has no route\n", "in_cleanup_rttimo_list");
			continue;
		}
		if (rt->rt_table_id == 1 || (rt->rt_nh != nullptr && rnh_is_private(rt->rt_nh)))
			continue;
		TAILQ_REMOVE(&rmx_timolist, rec, rmx_link);
		delete_clone(rec);
	}
	mtx_unlock(&rmx_mtx);
}

// A replica sends nothing of its own: its public clones lead nowhere.
static int replica_reject(rtb_t *rtb, int event, rtentry_t *rt, rnh_t *nh)
{
	if (!IS_REPLICATED() || rtb->rtb_id == 1 || (nh != nullptr && rnh_is_private(nh)) ||
	    rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_getnh == nullptr)
		return 0;
	rnh_t *reject = nullptr;
	if (rtb->rtb_procs->rp_getnh(rtb, RNH_REJECT, 0, rtb->rtb_id, &reject) != 0 ||
	    reject == nullptr)
		return 0;
	rt_clone_change_rnh(rtb, rt, reject, nullptr, event);
	return 1;
}

int proto_clone_change(rtb_t *rtb, int event, rtentry_t *rt, rnh_t *nh)
{
	if (event == 1 || event == 2)
		return replica_reject(rtb, event, rt, nh);
	if (event != 3)
		return 0;
	mtx_lock(&rmx_mtx);
	struct rmx_rec *rec = rec_of(rt);
	if (rec == nullptr) {
		mtx_unlock(&rmx_mtx);
		return 0;
	}
	if (rec->rmx_users == 0 && !TAILQ_EMPTY(&rec->rmx_pcbs))
		panic("%s(): Got an inp %p when on rmx with zero refcnt\n", "proto_clone_change",
		      (void *)TAILQ_FIRST(&rec->rmx_pcbs));
	while (struct inpcb *inp = TAILQ_FIRST(&rec->rmx_pcbs)) {
		if (inp->inp_route != rt)
			panic("%s: route on inpcb is different from that on rmx\n",
			      "proto_clone_change");
		TAILQ_REMOVE(&rec->rmx_pcbs, inp, inp_rmxlink);
		inp->inp_route = nullptr;
	}
	TAILQ_REMOVE(rec->rmx_users > 0 ? &rmx_livelist : &rmx_timolist, rec, rmx_link);
	rt->rt_data = nullptr;
	free(rec, M_METRICS);
	mtx_unlock(&rmx_mtx);
	return 0;
}

// The table's delete of a clone, by whatever path: its holders let go.
void in_rmx_rtdelete(rtb_t *rtb, rtentry_t *rt)
{
	if (rec_of(rt) != nullptr)
		proto_clone_change(rtb, 3, rt, nullptr);
}

} // extern "C"
