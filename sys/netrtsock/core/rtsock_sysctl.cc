// The routing socket's sysctl nodes: the "net.routetable" dumps of routes
// and tables as IDR messages, the listing of classic listening sockets and
// two knobs; and the policy and acknowledgement hooks, which have fixed
// answers in this system.

#include "netrtsock/core/rtsock.h"

#include "idl/idl_gen.h"
#include "net/if/if_var.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

extern int rts_rtcb_filter_fail_log;

int sysctl_dumpnh_by_adder(struct rts_walkarg *w);

} // extern "C"

namespace {

// Encodes one built message and hands it to the request; the count
// advances only when there is a buffer (a size query learns the length
// alone).
int dump_out(struct rts_walkarg *w, struct mbuf *chain)
{
	uint32_t n = sysctl_rts_msg_encode_idl(chain, w);
	rtsm_mbuf_free(chain);
	if (n == 0)
		return w->w_error != 0 ? w->w_error : w->w_error = ENOBUFS;
	int e = SYSCTL_OUT(w->w_req, w->w_buf, n);
	if (e != 0)
		return w->w_error = e;
	if (w->w_req->oldptr != nullptr)
		w->w_count++;
	return 0;
}

bool lr_passes(const struct rts_walkarg *w, uint8_t lr)
{
	return w->w_lr == 255 || w->w_lr == lr;
}

// The selection bit of a route: 0x100 type 9, 0x400 a next hop of type
// 13, 0x80 other types below 13, 0x200 types 13 and above.
uint64_t route_bit(const rtentry_t *rt)
{
	if (rt->rt_type == 9)
		return 0x100;
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == 13)
		return 0x400;
	return rt->rt_type < 13 ? 0x80 : 0x200;
}

} // namespace

extern "C" {

// A route and the routes chained behind it.
int sysctl_dumpentry(void *arg, rtentry_t *head)
{
	auto *w = (struct rts_walkarg *)arg;
	for (rtentry_t *rt = head; rt != nullptr && w->w_error == 0; rt = rt->rt_next) {
		if (!lr_passes(w, rt->rt_lrid))
			break;
		if (!(w->w_mask & route_bit(rt)))
			continue;
		struct mbuf *chain = nullptr;
		if (int e = rts_rtmput(RTM_GET, w->w_count + 1, w->w_family, (uint16_t)w->w_arg, rt,
				       nullptr, 0, &chain)) {
			rtsm_mbuf_free(chain);
			return w->w_error = e;
		}
		dump_out(w, chain);
	}
	return w->w_error;
}

// One next hop of the adder dump: skipped unless the adder filter (when
// set) names one of its adders and the logical-router filter lets it in.
static int dumpnh_one(void *arg, rnh_t *nh)
{
	auto *w = (struct rts_walkarg *)arg;
	if (w->w_error != 0)
		return w->w_error;
	if (w->w_arg != 0 && !is_nh_adder(nh, w->w_arg))
		return 0;
	// The logical-router byte the next hop's message carries (taken
	// from its request).
	if (!lr_passes(w, nh->rnh_req_kind))
		return 0;
	struct mbuf *chain = nullptr;
	if (int e = rts_rnhmput(RTM_GET, w->w_count, nh, 0, &chain)) {
		rtsm_mbuf_free(chain);
		return w->w_error = e;
	}
	return dump_out(w, chain);
}

// Every next hop of any type, in index order.
int sysctl_dumpnh_by_adder(struct rts_walkarg *w)
{
	rnh_walk(dumpnh_one, NHID_RANGE_ANY, w);
	return w->w_error;
}

// A table (bit 0x2000) and its routes (0x80; a table being deleted only
// with 0x40).
int sysctl_dumprtb(void *arg, int, rtb_t *rtb)
{
	auto *w = (struct rts_walkarg *)arg;
	if (w->w_error != 0)
		return w->w_error;
	if (!lr_passes(w, rtb->rtb_lrid))
		return 0;
	if (w->w_mask & 0x2000) {
		struct mbuf *chain = nullptr;
		if (int e = rts_rtbmput(RTM_GET, w->w_count + 1, rtb, 0, &chain, nullptr)) {
			rtsm_mbuf_free(chain);
			return w->w_error = e;
		}
		if (dump_out(w, chain) != 0)
			return w->w_error;
	}
	w->w_arg = rtb->rtb_id;
	if ((w->w_mask & 0x80) && (!(rtb->rtb_flags & RTBF_DELETING) || (w->w_mask & 0x40)))
		rtb_rn_ops(rtb)->rn_walk(rtb, nullptr, 0, 0, 0, sysctl_dumpentry, w, 0);
	return w->w_error;
}

} // extern "C"

namespace {

int dump_routes(struct rts_walkarg *w, const int *name, int namelen)
{
	if (namelen > 6)
		return EINVAL;
	if (name[1] < 1 || name[1] > 75)
		return ENOPROTOOPT;
	w->w_mask = (uint32_t)name[3] & 0xf80;
	if (w->w_mask == 0)
		w->w_mask = 0xf80;
	if (namelen > 4 && (name[4] < 0 || name[4] > 65534))
		return EINVAL;
	if (namelen > 5 && (name[5] < 0 || name[5] > 254))
		return EINVAL;
	w->w_arg = namelen > 4 ? (uint32_t)name[4] : 0;
	if (namelen > 5)
		w->w_lr = (uint8_t)name[5];
	rtb_t *rtb = rt_table_get(w->w_family, (uint16_t)w->w_arg);
	if (rtb == nullptr)
		return ENOENT;
	rtb_rn_ops(rtb)->rn_walk(rtb, nullptr, 0, 0, 0, sysctl_dumpentry, w, 0);
	return w->w_error;
}

int dump_tables(struct rts_walkarg *w, const int *name, int namelen)
{
	if (namelen > 5)
		return EINVAL;
	if (name[1] < 1 || name[1] > 75)
		return ENOPROTOOPT;
	w->w_mask = (uint32_t)name[3] & 0x6fc0;
	if (w->w_mask == 0)
		w->w_mask = 0x6000;
	if (namelen > 4 && (name[4] < 0 || name[4] > 254))
		return EINVAL;
	if (namelen > 4)
		w->w_lr = (uint8_t)name[4];
	int r = route_table_walk(sysctl_dumprtb, w->w_family, w);
	return w->w_error != 0 ? w->w_error : r;
}

int dump_devices(struct rts_walkarg *w, const int *name, int namelen)
{
	if (namelen > 5)
		return EINVAL;
	w->w_mask = (uint32_t)name[3] & 0x4003f;
	if (w->w_mask == 0)
		w->w_mask = 0xf;
	if (namelen > 4 && (name[4] < 0 || name[4] > 254))
		return EINVAL;
	if (namelen > 4)
		w->w_lr = (uint8_t)name[4];
	int r = ifd_walk(sysctl_dumpifd, w);
	return w->w_error != 0 ? w->w_error : r;
}

int dump_nexthops(struct rts_walkarg *w, const int *name, int namelen)
{
	if (namelen != 6)
		return EINVAL;
	w->w_mask = (uint64_t)(int64_t)name[3];
	if (name[4] < 0 || name[4] > 112)
		return EINVAL;
	w->w_arg = (uint32_t)name[4];
	w->w_lr = (uint8_t)name[5];
	int r = sysctl_dumpnh_by_adder(w);
	return w->w_error != 0 ? w->w_error : r;
}

} // namespace

extern "C" {

// name: {protocol, family, operation, selection mask, argument 1, argument 2}.
int sysctl_rtsock(SYSCTL_HANDLER_ARGS)
{
	const int *name = (const int *)arg1;
	int namelen = arg2;
	if (req->newptr != nullptr)
		return EPERM;
	if (namelen < 4)
		return EINVAL;
	struct rts_walkarg w = {};
	w.w_buf = (uint8_t *)malloc(RTS_WALK_BUF, M_SYSCTL, M_WAITOK);
	if (w.w_buf == nullptr)
		return ENOMEM;
	w.w_size = RTS_WALK_BUF;
	w.w_lr = 255;
	w.w_family = (uint8_t)name[1];
	w.w_req = req;
	int error;
	switch (name[2]) {
	case 1: error = dump_routes(&w, name, namelen); break;
	case 3: error = dump_devices(&w, name, namelen); break;
	case 5: error = dump_tables(&w, name, namelen); break;
	case 6: error = dump_nexthops(&w, name, namelen); break;
	default: error = EOPNOTSUPP; break;
	}
	free(w.w_buf, M_SYSCTL);
	return error;
}

int sysctl_rts_get_sync_socket_info(SYSCTL_HANDLER_ARGS)
{
	int error = SYSCTL_OUT(req, "\n", 1);
	int n = 0;
	for (routecb_t *rtcb = rts_routecb_first(); error == 0 && rtcb != nullptr;
	     rtcb = rtcb->rtcb_next) {
		if (rtcb->rtcb_async_mode & RTS_ASYNC_IFSTATE)
			continue;
		char comm[20] = "";
		if (struct proc *p = pfind(rtcb->rtcb_pid)) {
			strlcpy(comm, p->p_comm, sizeof(comm));
			PROC_UNLOCK(p);
		}
		uint64_t bits = 0;
		for (int i = 0; i < RTS_NLISTENERS; i++)
			if (rts_listener_of(rtcb, i) != nullptr)
				bits |= 1ULL << i;
		char line[256];
		int len = snprintf(line, sizeof(line),
				   "%d>\t process ID: %d\t process name:%s\tcontrol block: %p\tlisten "
				   "bits:%#llx\n",
				   ++n, (int)rtcb->rtcb_pid, comm, (void *)rtcb, (unsigned long long)bits);
		if (len >= (int)sizeof(line))
			len = (int)sizeof(line) - 1;
		error = SYSCTL_OUT(req, line, (size_t)len);
		if (error != 0)
			kern_log(LOG_ERR,
				 "%s: sysctl returned error while copyingdata to output, len = %d \n",
				 "sysctl_rts_get_sync_socket_info", len);
	}
	if (error == 0)
		error = SYSCTL_OUT(req, "", 1);
	return error;
}

// Policy objects: none in this system.
int rts_policy_attach(routecb_t *rtcb, struct thread *)
{
	rtcb->rts_stats = nullptr;
	return 0;
}
void rts_policy_detach(routecb_t *rtcb)
{
	rtcb->rts_stats = nullptr;
}

// Kernel acknowledgement memory: no process needs acknowledgements.
void kuackmem_init(void) {}
int kuackmem_ackentry_alloc_check(void) { return 0; }
int proc_needs_ack(void) { return 0; }
int ifstate_ack_index_get(void) { return 0; }
void clean_ack_mem(void) {}
int set_ack_expected(void) { return 0; }

} // extern "C"

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, AF_ROUTE_RTS, routetable, CTLFLAG_RD, sysctl_rtsock, "");
SYSCTL_PROC(_net, OID_AUTO, sync_sock_entries, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_rts_get_sync_socket_info, "A", "classic listening routing sockets");
SYSCTL_INT(_net, OID_AUTO, last_filter_install_duration, CTLFLAG_RD,
	   &last_filter_install_duration, 0, "Duration for installing last filter.");
SYSCTL_INT(_net, OID_AUTO, rts_rtcb_filter_fail_log, CTLFLAG_RW, &rts_rtcb_filter_fail_log, 0,
	   "Log rtsocket filter failures");
