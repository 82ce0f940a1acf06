// The replication environment: start-up, tunables and sysctl knobs, the
// deferred-wakeup thread, producer and consumer logs, the trace lists,
// the trace (47) and client (85) messages, dump hooks, acknowledgements
// and the exit-point word.

#include "netrtsock/replication/rtsock_ifstate.h"

#include "dev/qvthost/qvthost.h"
#include "netrtsock/core/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DEFINE(M_IFSTATE_TRACEREC, "ifstrace", "replication trace records");

extern "C" {

int rts_ifs_client_async_wakeup;
int rts_ifstate_dump_in_progress;
struct rts_ifsds_stats_t rts_ifsds_stats;
int rts_ifstate_log_level;
int rts_ifstate_log_suppress_type;
int rts_ifstate_log_producer_id = -1;
int rts_ifstate_log_consumer_id = -1;
int rts_ifstate_trace_enable;
int rts_ifstate_tracerec_max = 20000;
int rts_wakeup_delay = 10;
int rts_mbb_ack_disable;
int rts_ifs_dump_wait_time = 50;
int is_lcc_switchover_transition;
int ifs_client_full_tst_enabled;
struct rts_ifstate_tracelist rts_ifstate_tracerec_head;
struct rts_ifstate_tracelist rts_ifstate_tracerec_head_dump;
uint32_t add_to_dump, concat_dump, record_skips, record_drops;
uint32_t rts_ifstate_tracerec_notify_count;
uint32_t rts_ifstate_tracerec_notify_threshold = 100;
int rts_ifs_trec_lock_chain;
struct rts_ifstate_tracerec *rts_ifs_trec_lock_record;
routecb_t *rts_ifstrace_reg;
struct proc *rts_ifstate_notify_proc;
static uint16_t tracerec_seq;
static char rts_ifstate_log_error_buf[201];
static int rts_ifstate_notify_chan;


// --- Start-up -------------------------------------------------------------------------

void rts_ifs_env_init(void)
{
	static const char fn[] = "rts_ifs_env_init";
	size_t n = ifstate_num_types;
	rts_ifs_stats.ifs_live_by_type =
	    (uint32_t *)malloc(n * sizeof(uint32_t), M_IFSTATE, M_NOWAIT | M_ZERO);
	rts_ifs_stats.ifs_gone_by_type =
	    (uint32_t *)malloc(n * sizeof(uint32_t), M_IFSTATE, M_NOWAIT | M_ZERO);
	rts_ifstate_registry = (struct ifs_registry_entry *)malloc(
	    n * sizeof(struct ifs_registry_entry), M_IFSTATE, M_NOWAIT | M_ZERO);
	if (rts_ifs_stats.ifs_live_by_type == nullptr || rts_ifs_stats.ifs_gone_by_type == nullptr ||
	    rts_ifstate_registry == nullptr)
		panic("%s No memory!\n", fn);
	for (size_t t = 0; t < n; t++)
		if (ifs_map_alloc(&rts_ifstate_registry[t].ire_clients, (int)t) != 0)
			panic("%s No memory!\n", fn);
	rts_ifs_stats.ifs_live = rts_ifs_stats.ifs_gone = 0;
	qvt_update_max_ifstate_clients();
	if (wek != nullptr && wek->wek_props != nullptr &&
	    (wek->wek_props->ifs_flags & WEK_IFS_ASYNC_WAKEUP)) {
		if (kthread_create(rts_ifstate_client_notify, nullptr, &rts_ifstate_notify_proc,
				   RFHIGHPID, 0, "ifstate notify") != 0)
			kern_log(LOG_ERR, "%s: fork failed\n", fn);
		else
			rts_ifs_client_async_wakeup = 1;
	}
}

void rts_ifstate_kern_init(const void *)
{
	ifs_max_clients = ifs_max_clients_fix(ifs_max_clients);
	if (ifs_env_alloc_registry != IFS_ALLOC_REGISTRY_DEFAULT)
		rts_ifstate_alloc_registry = ifs_env_alloc_registry;
	rts_ifstate_init(IFSTATE_NUM_TYPES, IFSTATE_MAX_CLIENT_TYPES);
	PCPU_SET(ep_pending, 0);
}

// --- The notify thread ----------------------------------------------------------------

int rts_ifstate_client_notify_pass(void)
{
	int woken = 0;
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
		if (!(c->rts_ifcl_flags & IFCL_FLAG_WAKEUP))
			continue;
		c->rts_ifcl_flags &= ~(uint32_t)IFCL_FLAG_WAKEUP;
		rts_ifstate_client_wakeup(c);
		woken++;
	}
	return woken;
}

void rts_ifstate_client_notify(void *)
{
	mtx_lock(&Giant);
	for (;;) {
		rts_ifstate_client_notify_pass();
		msleep(&rts_ifstate_notify_chan, &Giant, PZERO, "client notify", rts_wakeup_delay);
	}
}

// --- Logs -----------------------------------------------------------------------------

static int type_of(const void *info)
{
	return info != nullptr ? IFS_FROM_INFO(info)->rts_ifs_type : 0;
}

static void append_map(char *line, size_t size, const char *tag, const ifs_client_map *m, int t)
{
	if (!ifs_map_any(m, t))
		return;
	size_t len = strlen(line);
	snprintf(line + len, size - len, "%s", tag);
	if (ifs_type_inline(t)) {
		len = strlen(line);
		snprintf(line + len, size - len, "%#llx ", (unsigned long long)m->icm_bits);
		return;
	}
	for (uint32_t i = 0; i < ifs_map_words(); i++) {
		len = strlen(line);
		snprintf(line + len, size - len, "%#llx ", (unsigned long long)m->icm_words[i]);
	}
}

static void rts_ifstate_log(const char *tag, int id, const void *info, int verbose,
			    const char *fmt, va_list ap)
{
	int t = type_of(info);
	if (rts_ifstate_log_suppress_type & (1 << (t % 32)))
		return;
	char text[100];
	vsnprintf(text, sizeof text, fmt, ap);
	struct ifstate *ifs = info != nullptr ? IFS_FROM_INFO(info) : nullptr;
	if (!verbose || ifs == nullptr) {
		kern_log(LOG_DEBUG, "%s:%d:%s:%p\n", tag, id, text, (void *)ifs);
		return;
	}
	kern_log(LOG_DEBUG, "%s:%d:%s\n", tag, id, text);
	if ((uint32_t)t < ifstate_num_types && rts_ifstate_registry[t].ire_methods != nullptr &&
	    rts_ifstate_registry[t].ire_methods->log != nullptr) {
		char desc[200];
		desc[0] = '\0';
		rts_ifstate_registry[t].ire_methods->log(ifs, tag, desc, sizeof desc, 1);
		desc[sizeof desc - 1] = '\0';
		kern_log(LOG_DEBUG, "%s", desc);
	}
	char line[200];
	snprintf(line, sizeof line, "%s %p ", tag, (void *)ifs);
	append_map(line, sizeof line, "add ", &ifs->rts_ifs_ops[0], t);
	append_map(line, sizeof line, "chg ", &ifs->rts_ifs_ops[1], t);
	append_map(line, sizeof line, "del ", &ifs->rts_ifs_ops[2], t);
	kern_log(LOG_DEBUG, "%.198s\n", line);
}

int rts_ifstate_log_set(int level)
{
	rts_ifstate_log_level = level & 7;
	return rts_ifstate_log_level;
}

void rts_ifstate_log_producer(int kind, const void *info_or_text, const char *fmt, ...)
{
	if (!rts_ifstate_dump_in_progress && !(rts_ifstate_log_level & 5))
		return;
	int pid = rts_ifstate_sender_pid();
	if (rts_ifstate_log_producer_id != -1 && pid != rts_ifstate_log_producer_id)
		return;
	if (rts_ifstate_log_level & 4)
		rts_ifstate_tracerec_add(kind, info_or_text);
	if (kind == 8 || !(rts_ifstate_dump_in_progress || (rts_ifstate_log_level & 1)))
		return;
	va_list ap;
	va_start(ap, fmt);
	rts_ifstate_log("IFS_P", pid, info_or_text, !rts_ifstate_dump_in_progress, fmt, ap);
	va_end(ap);
}

void rts_ifstate_log_consumer(int id, const void *info, const char *fmt, ...)
{
	if (!(rts_ifstate_log_level & 2))
		return;
	if (rts_ifstate_log_consumer_id != -1 && id != rts_ifstate_log_consumer_id)
		return;
	va_list ap;
	va_start(ap, fmt);
	rts_ifstate_log("IFS_C", id, info, 1, fmt, ap);
	va_end(ap);
}

void rts_ifstate_trace_event_cstring(const char *fmt, ...)
{
	char text[300];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	rts_ifstate_log_producer(8, text, "%s", text);
}

// --- Trace records --------------------------------------------------------------------

static void list_append(struct rts_ifstate_tracelist *l, struct rts_ifstate_tracerec *r)
{
	r->tr_next = nullptr;
	*l->tl_last = r;
	l->tl_last = &r->tr_next;
	l->tl_count++;
	rts_ifstate_tracerec_notify_count++;
}

static void concat_dump_list(void)
{
	struct rts_ifstate_tracelist *d = &rts_ifstate_tracerec_head_dump;
	struct rts_ifstate_tracelist *m = &rts_ifstate_tracerec_head;
	*m->tl_last = d->tl_first;
	m->tl_last = d->tl_last;
	m->tl_count += d->tl_count;
	rts_ifstate_tracerec_notify_count += d->tl_count;
	concat_dump++;
	*d = {nullptr, &d->tl_first, 0};
}

// Drop the oldest record of a list, sparing the one being read.
static bool trim_one(struct rts_ifstate_tracelist *l)
{
	struct rts_ifstate_tracerec **pp = &l->tl_first;
	if (*pp == nullptr)
		return false;
	if (*pp == rts_ifs_trec_lock_record) {
		record_skips++;
		pp = &(*pp)->tr_next;
		if (*pp == nullptr)
			return false;
	}
	struct rts_ifstate_tracerec *r = *pp;
	*pp = r->tr_next;
	if (l->tl_last == &r->tr_next)
		l->tl_last = pp;
	l->tl_count--;
	record_drops++;
	free(r, M_IFSTATE_TRACEREC);
	return true;
}

static uint8_t origin(void)
{
	struct thread *td = curthread;
	if (td != nullptr && ((td->td_pflags & TDP_ITHREAD) || td->td_intr_nesting_level > 0))
		return 1;
	routecb_t *rtcb = current_rtcb;
	return rtcb != nullptr && rtcb->rtcb_sender_id != 1 ? 2 : 0;
}

void rts_ifstate_tracerec_add(int kind, const void *info_or_text)
{
	bool text = kind == 8;
	const struct ifstate *ifs = !text && info_or_text ? IFS_FROM_INFO(info_or_text) : nullptr;
	uint32_t len = text ? (uint32_t)strlen((const char *)info_or_text) + 1
			    : (ifs != nullptr ? (uint32_t)rts_ifstate_info((struct ifstate *)ifs,
									    nullptr)
					      : 0);
	auto *r = (struct rts_ifstate_tracerec *)malloc(sizeof(struct rts_ifstate_tracerec) + len, M_IFSTATE_TRACEREC,
							M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return;
	struct timeval tv;
	microtime(&tv);
	r->tr_sec = (uint32_t)tv.tv_sec;
	r->tr_usec = (uint32_t)tv.tv_usec;
	r->tr_seq = tracerec_seq++;
	r->tr_kind = (uint8_t)kind;
	r->tr_len = (uint16_t)len;
	if (text) {
		memcpy(r->tr_info, info_or_text, len);
		r->tr_info[len - 1] = '\0';
	} else {
		bool in_intr = origin() == 1;
		routecb_t *rtcb = current_rtcb;
		r->tr_serial = rts_ifstate_sender_global();
		r->tr_type = ifs != nullptr ? ifs->rts_ifs_type : 0;
		r->tr_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
		r->tr_rtm_type = !in_intr && rtcb ? rtcb->rtm_type : 0;
		r->tr_rtm_op = !in_intr && rtcb ? rtcb->rtm_op : 0;
		r->tr_origin = origin();
		if (ifs != nullptr && len != 0 &&
		    (uint32_t)rts_ifstate_info((struct ifstate *)ifs, r->tr_info) != len)
			panic("%s: info length mismatch\n", "rts_ifstate_tracerec_add");
	}
	struct rts_ifstate_tracelist *l;
	if (rts_ifstate_dump_in_progress || rts_ifs_trec_lock_chain) {
		l = &rts_ifstate_tracerec_head_dump;
		add_to_dump++;
	} else {
		if (rts_ifstate_tracerec_head_dump.tl_first != nullptr)
			concat_dump_list();
		l = &rts_ifstate_tracerec_head;
	}
	list_append(l, r);
	while (rts_ifstate_tracerec_head.tl_count + rts_ifstate_tracerec_head_dump.tl_count >
		   (uint32_t)rts_ifstate_tracerec_max &&
	       l->tl_first != nullptr)
		if (!trim_one(l))
			break;
	if (rts_ifstate_tracerec_notify_count >= rts_ifstate_tracerec_notify_threshold &&
	    !rts_ifs_trec_lock_chain) {
		rts_ifstrace_notify();
		rts_ifstate_tracerec_notify_count = 0;
	}
}

void rts_ifstate_tracerec_lock_chain(int lock)
{
	rts_ifs_trec_lock_chain = lock;
	if (lock)
		rts_ifs_trec_lock_record = nullptr;
}

void rts_ifstate_tracerec_lock_record(struct rts_ifstate_tracerec *rec)
{
	rts_ifs_trec_lock_record = rec;
	if (rec != nullptr)
		rts_ifs_trec_lock_chain = 0;
}

int rts_ifstate_set_ifstate_trace_throttle_lim(uint32_t limit)
{
	if (limit > (uint32_t)rts_ifstate_tracerec_max)
		return EINVAL;
	rts_ifstate_tracerec_notify_threshold = limit;
	return 0;
}

void rts_ifstrace_notify(void)
{
	routecb_t *rtcb = rts_ifstrace_reg;
	if (rtcb == nullptr || !(rtcb->rtcb_trace_flags & 0x1))
		return;
	rtcb->rtcb_trace_flags |= 0x2;
	struct socket *so = rtcb->rtcb_socket;
	if (so == nullptr)
		return;
	SOCKBUF_LOCK(&so->so_rcv);
	if (sb_notify(&so->so_rcv))
		sorwakeup_locked(so);
	else
		SOCKBUF_UNLOCK(&so->so_rcv);
}

int rts_iftrace_register_for_notification(routecb_t *rtcb, int unregister)
{
	if (!unregister && rts_ifstrace_reg != nullptr)
		return EEXIST;
	if (unregister && rts_ifstrace_reg == nullptr)
		return EINVAL;
	rts_ifstrace_reg = unregister ? nullptr : rtcb;
	rts_ifs_trec_lock_chain = 0;
	rts_ifs_trec_lock_record = nullptr;
	return 0;
}

// A socket going away forgets its registration.
int rts_ifstate_trace_unregister(routecb_t *rtcb)
{
	if (rts_ifstrace_reg != rtcb)
		return EINVAL;
	return rts_iftrace_register_for_notification(rtcb, 1);
}

int rts_ifstate_is_trace_notification_enabled(void)
{
	return rts_ifstrace_reg != nullptr;
}

void rts_ifstrace_init(void)
{
	rts_ifstrace_reg = nullptr;
}

// --- Dumps, acknowledgements, exit point ----------------------------------------------

void rts_ifstate_dump_listener(int event, int flags)
{
	static const char fn[] = "rts_ifstate_dump_listener";
	if (!(flags & 1))
		return;
	if (event == 1) {
		kern_log(LOG_DEBUG, "%s: Ifstate sensitive kernel dump starting..\n", fn);
		rts_ifstate_dump_in_progress = 1;
		bzero(&rts_ifsds_stats, sizeof rts_ifsds_stats);
		return;
	}
	kern_log(LOG_DEBUG, "%s: Ifstate sensitive kernel dump ending..\n", fn);
	kern_log(LOG_DEBUG,
		 "%s:during dump open=0x%x, close=0x%x, getnext=0x%x, enq=0x%x, vetoed=0x%x\n", fn,
		 rts_ifsds_stats.open, rts_ifsds_stats.close, rts_ifsds_stats.getnext,
		 rts_ifsds_stats.enq, rts_ifsds_stats.vetoed);
	rts_ifstate_dump_in_progress = 0;
	wakeup(&rts_ifstate_dump_in_progress);
}

void rts_ifstate_wait_dump_end(void)
{
	while (rts_ifstate_dump_in_progress)
		msleep(&rts_ifstate_dump_in_progress, &Giant, PZERO | PCATCH, "ifstate_dump_end",
		       rts_ifs_dump_wait_time);
}

// Next-hop acknowledgements are served by the next-hop replication code.
void rts_rnh_ifstate_process_ack(struct ifstate *ifs) __attribute__((weak));
void rts_rnh_ifstate_nh_ack(struct ifstate *ifs);

void rts_ifstate_ack(struct ifstate *ifs)
{
	if (ifs->rts_ifs_type == 6 && rts_rnh_ifstate_process_ack != nullptr)
		rts_rnh_ifstate_process_ack(ifs);
}

void ifstate_nh_ack_notify(struct ifstate *ifs)
{
	if (rts_mbb_ack_disable || ifs->rts_ifs_type != 6 || ifs->rts_ifs_ptr == nullptr)
		return;
	rts_rnh_ifstate_nh_ack(ifs);
}

int is_lcc_in_switchover_transition(void)
{
	return is_lcc_switchover_transition != 0;
}

void tarno_mark_exit_point_pending_ops(uint32_t bits)
{
	if (bits & 1)
		PCPU_SET(ep_pending, PCPU_GET(ep_pending) | 1);
}

void tarno_unmark_exit_point_pending_ops(uint32_t bits)
{
	if (bits & 1)
		PCPU_SET(ep_pending, PCPU_GET(ep_pending) & ~1u);
}

int tarno_check_exit_point_pending_ops(void)
{
	PCPU_SET(ep_pending, 0);
	return 0;
}

// --- Client listing -------------------------------------------------------------------

int rts_ifstate_client_line(const struct ifstate_client *cl, char *buf, int size)
{
	// The name need not be terminated: print at most its 20 characters.
	return snprintf(buf, (size_t)size,
			"client num %d type %d name %.20s del %d resync %d interests %#llx\n",
			(int)cl->rts_ifcl_num, (int)cl->rts_ifcl_type, cl->rts_ifcl_name,
			cl->rts_ifcl_suppress_del, cl->rts_ifcl_resync,
			(unsigned long long)cl->rts_ifcl_interests);
}

} // extern "C"

// --- sysctl nodes ---------------------------------------------------------------------

static int sysctl_ifstate_clients(SYSCTL_HANDLER_ARGS)
{
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
		char line[128];
		int n = rts_ifstate_client_line(c, line, sizeof line);
		if (n >= (int)sizeof line)
			n = sizeof line - 1;
		if (int e = SYSCTL_OUT(req, line, (size_t)n))
			return e;
	}
	return SYSCTL_OUT(req, "", 1);
}

static int sysctl_wakeup_delay(SYSCTL_HANDLER_ARGS)
{
	int v = rts_wakeup_delay;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	// Zero or less would make the notify thread sleep for good.
	if (v < 1)
		return EINVAL;
	rts_wakeup_delay = v;
	return 0;
}

static int sysctl_tracerec_max(SYSCTL_HANDLER_ARGS)
{
	int v = rts_ifstate_tracerec_max;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	// A negative bound, taken unsigned, would end the trimming.
	if (v < 0)
		return EINVAL;
	rts_ifstate_tracerec_max = v;
	return 0;
}

static int sysctl_log_level(SYSCTL_HANDLER_ARGS)
{
	int v = rts_ifstate_log_level;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e == 0 && req->newptr != nullptr)
		rts_ifstate_log_set(v);
	return e;
}

static int sysctl_log_error(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr == nullptr)
		return 0;
	char buf[201];
	size_t n = req->newlen - req->newidx;
	if (n > 200)
		return EINVAL;
	if (int e = SYSCTL_IN(req, buf, n))
		return e;
	buf[n] = '\0';
	strlcpy(rts_ifstate_log_error_buf, buf, sizeof rts_ifstate_log_error_buf);
	rts_ifstate_log_producer(8, rts_ifstate_log_error_buf, "%s", rts_ifstate_log_error_buf);
	return 0;
}

static int sysctl_full_tst(SYSCTL_HANDLER_ARGS)
{
	int v = ifs_client_full_tst_enabled;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e == 0 && req->newptr != nullptr)
		ifs_client_full_tst_enabled = v != 0;
	return e;
}

SYSCTL_DECL(_net);
SYSCTL_NODE(_debug, OID_AUTO, ifs, CTLFLAG_RW, nullptr, "ifstate");
SYSCTL_INT(_debug_ifs, OID_AUTO, rts_mbb_ack_disable, CTLFLAG_RW, &rts_mbb_ack_disable, 0,
	   "disable ifstate mbb ack processing");
SYSCTL_PROC(_debug_ifs, OID_AUTO, rts_wakeup_delay, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_wakeup_delay, "I", "delay client wakeup");
SYSCTL_PROC(_net, OID_AUTO, ifstate_clients, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_ifstate_clients, "A", "ifstate clients");
SYSCTL_OPAQUE(_net, OID_AUTO, kern_alloc_registry, CTLFLAG_RD, &rts_ifstate_alloc_registry,
	      sizeof(uint64_t), "T,u_char", "Return Kernel alloc registry");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_trace_enable, CTLFLAG_RW, &rts_ifstate_trace_enable, 0,
	   "Enable debug tracing of ifstate");
SYSCTL_PROC(_net, OID_AUTO, rts_ifstate_tracerec_max, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_tracerec_max, "I", "Max ifstate trace records");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_consumer_id, CTLFLAG_RW,
	   &rts_ifstate_log_consumer_id, 0, "ifstate consumer id to log");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_producer_id, CTLFLAG_RW,
	   &rts_ifstate_log_producer_id, 0, "ifstate producer id to log");
SYSCTL_PROC(_net, OID_AUTO, rts_ifstate_log_level, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_log_level, "I", "ifstate logging level");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_suppress_type, CTLFLAG_RW,
	   &rts_ifstate_log_suppress_type, 0, "ifstate logging suppress types");
SYSCTL_INT(_net, OID_AUTO, is_lcc_switchover_transition, CTLFLAG_RW,
	   &is_lcc_switchover_transition, 0, "Set if LCC is in switchover transition");
SYSCTL_INT(_net, OID_AUTO, rts_ifs_dump_wait_time, CTLFLAG_RW, &rts_ifs_dump_wait_time, 0,
	   "Time to poll for dump to finish");
SYSCTL_PROC(_net, OID_AUTO, rts_ifstate_log_error, CTLTYPE_STRING | CTLFLAG_WR, nullptr, 0,
	    sysctl_log_error, "A", "Log error on replication error");
SYSCTL_PROC(_net, OID_AUTO, ifs_client_full_tst_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_full_tst, "I", "Simulate 'out of ifstate client bits' condition");

SYSINIT(rts_ifstate, (enum sysinit_sub_id)0x3200000, SI_ORDER_FIRST, rts_ifstate_kern_init,
	nullptr);
