// Kernel sync (type 69, ifstate 35): the one global state record that
// tells whether forwarding engines may connect, with its sequence number
// and control-plane cookie; replicated with three per-client flag sets and
// an acknowledgement bitmap, reported to listeners, dumped by
// "net.dump_ksync_info". Requests are refused: the state's owner is a
// module outside this kernel.

#include "netrtsock/feature/rtsock_modfam.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"

#include "idl/idl_gen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/feature/rtsock_sysmsg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

static_assert(sizeof(ksync_msg) == 104, "ksync_msg record");
static_assert(offsetof(ksync_msg, ksync_flags) == 32);
static_assert(offsetof(ksync_msg, ksync_seqno) == 36);
static_assert(offsetof(ksync_msg, cp_cookie_id) == 40);
static_assert(offsetof(struct rts_ksync_ifstate, ksi_maps) ==
	      offsetof(struct rts_ksync_ifstate, ksi_kinds) +
		  offsetof(struct ifs_flag_block, ifb_maps));

namespace {

struct rts_ksync_ifstate *rec_of(struct ifstate *ifs)
{
	return (struct rts_ksync_ifstate *)ifs;
}

struct ksync_state_t *state_of(struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	return (struct ksync_state_t *)((char *)slot - offsetof(struct ksync_state_t, ks_ifstate));
}

void stamp(struct ifstate *ifs)
{
	ifs->rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	ifs->rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

} // namespace

extern "C" {

extern uint32_t rts_ksync_listeners;
extern struct rts_feature_pair rts_ksync_reporters[];

struct ksync_state_t ksync_state;

void rts_ksync_init(const void *)
{
	memset(&ksync_state, 0, sizeof ksync_state);
}

int rts_pfe_ok_to_connect(void)
{
	return (ksync_state.ks_flags & KSYNC_PFE_OK_TO_CONNECT) != 0;
}

int rts_ksyncmput(int op, uint32_t seq, const struct ksync_state_t *ks, uint16_t client_flags,
		  int clear, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (ksync_msg *)rtsm_mbuf_alloc(&c, rts_ksyncmlen(), 0, 1);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	b->ksync_hdr.rtm_version = RTS_KSYNC_VERSION;
	b->ksync_hdr.rtm_type = RTS_KSYNC_MSG_TYPE;
	b->ksync_hdr.rtm_op = (uint8_t)op;
	b->ksync_hdr.rtm_msglen = rts_ksyncmlen();
	b->ksync_hdr.rtm_seq = seq;
	uint32_t flags = ks->ks_flags;
	if (clear)
		flags &= ~(uint32_t)KSYNC_PFE_OK_TO_CONNECT;
	b->ksync_flags = (uint16_t)(flags | client_flags);
	b->ksync_seqno = ks->ks_seqno;
	b->cp_cookie_id = ks->ks_cp_cookie;
	rtsm_list_append(chain, c);
	return 0;
}

int rts_ksyncmproc(void *, struct mbuf **, routecb_t *)
{
	return EOPNOTSUPP;
}

int rts_ksync_ifstate_attach(struct ksync_state_t *ks)
{
	auto *r = (struct rts_ksync_ifstate *)malloc(sizeof(struct rts_ksync_ifstate), M_IFSTATE,
						     M_WAITOK | M_ZERO);
	rts_feature_sets_alloc(&r->ksi_ack, 1, RTS_KSYNC_IFSTATE_TYPE);
	rts_feature_sets_alloc(r->ksi_maps, RTS_KSYNC_SETS, RTS_KSYNC_IFSTATE_TYPE);
	void *tail = nullptr;
	int e = rts_ifstate_new(&r->ksi_ifs, RTS_KSYNC_IFSTATE_TYPE, &ks->ks_ifstate, &tail, 0, 0);
	if (e != 0) {
		rts_feature_sets_free(&r->ksi_ack, 1, RTS_KSYNC_IFSTATE_TYPE);
		rts_feature_sets_free(r->ksi_maps, RTS_KSYNC_SETS, RTS_KSYNC_IFSTATE_TYPE);
		free(r, M_IFSTATE);
		return e;
	}
	stamp(&r->ksi_ifs);
	return 0;
}

int rts_ksync_ifstate_change(struct ksync_state_t *ks)
{
	struct ifstate *ifs = ks->ks_ifstate;
	if (ifs == nullptr)
		panic("%s: null ifstate: possible change called before add\n",
		      "rts_ksync_ifstate_change");
	rts_ifstate_selective_flags_unset_interesting(
	    (struct ifs_flag_block *)&rec_of(ifs)->ksi_kinds, RTS_KSYNC_SETS, 0x2,
	    RTS_KSYNC_IFSTATE_TYPE);
	void *tail = nullptr;
	int e = rts_ifstate_chg(ifs, &tail, 0);
	stamp(ifs);
	return e;
}

void *rts_ksync_get_handle(struct ifstate *ifs, int kind)
{
	struct rts_ksync_ifstate *r = rec_of(ifs);
	switch (kind) {
	case IFS_HANDLE_FLAGS: return &r->ksi_kinds;
	case IFS_HANDLE_SUBS: return &r->ksi_subs;
	case IFS_HANDLE_MAP: return &r->ksi_ack;
	default: return nullptr;
	}
}

static int rts_ksyncasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	if (op == RTM_DELETE)
		panic("RTM_DELETE not supported for the ksync state\n");
	const struct ksync_state_t *ks = state_of(slot);
	if (ks == nullptr) {
		kern_log(LOG_ERR, "%s: Parent structure not found\n", "rts_ksyncasyncmsg");
		return EINVAL;
	}
	routecb_t *rtcb = rts_ifs_owner_rtcb(owner);
	if (rtcb == nullptr)
		return EINVAL;
	auto *cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	uint16_t bits = cl != nullptr ? (uint16_t)rts_ifstate_flags_get(cl, IFS_FROM_INFO(info)) : 0;
	struct mbuf *chain = nullptr;
	if (int e = rts_ksyncmput(op, 0, ks, bits, 0, &chain))
		return e;
	int e = rts_inputifstate_idl(chain, info, rtcb);
	if (e != 0)
		rtsm_mbuf_free(chain);
	return e;
}

static int rts_ksync_ifstate_info(struct ifstate **slot, void *, void *out)
{
	if (out == nullptr)
		return 12;
	memset(out, 0, 12);
	const struct ksync_state_t *ks = state_of(slot);
	if (ks == nullptr) {
		kern_log(LOG_ERR, "%s: Parent structure not found\n", "rts_ksync_ifstate_info");
		return 12;
	}
	uint16_t flags = (uint16_t)ks->ks_flags;
	uint32_t cookie = (uint16_t)(ks->ks_cp_cookie >> 32);
	memcpy(out, &flags, 2);
	memcpy((char *)out + 4, &ks->ks_seqno, 4);
	memcpy((char *)out + 8, &cookie, 4);
	return 12;
}

static void rts_ksync_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	const struct ksync_state_t *ks = state_of(ifs->rts_ifs_ptr);
	if (ks == nullptr) {
		kern_log(LOG_ERR, "%s:, Parent structure not found\n", "rts_ksync_log");
		return;
	}
	snprintf(buf, size, "%s  KSYNC: seqno %#x cp cookie id %#llx, flags %d\n", tag,
		 ks->ks_seqno, (unsigned long long)ks->ks_cp_cookie, (int)(uint16_t)ks->ks_flags);
}

static const struct ifstate_methods rts_ksync_methods = {
    rts_ksyncasyncmsg, nullptr, nullptr, nullptr, rts_ksync_ifstate_info, nullptr,
    rts_ksync_get_handle, rts_ksync_log, nullptr};

void rts_ksync_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_KSYNC_IFSTATE_TYPE, &rts_ksync_methods, RTS_KSYNC_SETS);
}

void rts_ksync_report(int event, uint16_t flags, struct ksync_state_t *ks)
{
	static const struct rts_feature_array a = {"rts_ksync_listeners", &rts_ksync_listeners,
						   rts_ksync_reporters, RTS_FEV_1_TO_3, 0};
	rts_feature_report(&a, event, [&](const struct rts_feature_pair &lp) {
		return ((rts_reporter_fn)lp.callback)(lp.arg, event, ks, flags, 0, 0);
	});
}

int rts_ksync_reporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *ks = (const struct ksync_state_t *)obj;
	if (ks == nullptr || !rts_feature_would_receive(ring, RTS_KSYNC_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_ksyncmput(event, 0, ks, (uint16_t)a, 0, &chain) != 0) {
		kern_log(LOG_ERR, "%s: no memory\n", "rts_ksync_reporter");
		rts_bumpseq(ring, 0, RTS_KSYNC_MSG_TYPE);
		return 0;
	}
	return rts_input_idl(chain, 0, ring, 255, 54, nullptr);
}

} // extern "C"

// --- The dump --------------------------------------------------------------------------

namespace {

struct dump_out {
	struct sysctl_req *req;
	int error;
	char line[128];
};

void put(dump_out &d, const char *fmt, ...) __printflike(2, 3);
void put(dump_out &d, const char *fmt, ...)
{
	if (d.error != 0)
		return;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(d.line, sizeof d.line, fmt, ap);
	va_end(ap);
	d.error = SYSCTL_OUT(d.req, d.line, strlen(d.line));
}

// A bitmap's words; inline maps hold clients 0 to 63 only.
uint32_t map_words(void)
{
	return ifs_type_inline(RTS_KSYNC_IFSTATE_TYPE) ? 1 : ifs_map_words();
}
uint64_t map_word(const ifs_client_map *m, uint32_t i)
{
	if (ifs_type_inline(RTS_KSYNC_IFSTATE_TYPE))
		return m->icm_bits;
	return m->icm_words != nullptr ? m->icm_words[i] : 0;
}
int map_bit(const ifs_client_map *m, uint32_t client)
{
	if (client / 64 >= map_words())
		return 0;
	return (int)((map_word(m, client / 64) >> (client % 64)) & 1);
}

void dump_map(dump_out &d, const char *title, const ifs_client_map *m)
{
	put(d, "%s", title);
	for (uint32_t i = 0; i < map_words(); i++)
		put(d, "%#llx ", (unsigned long long)map_word(m, i));
	put(d, "\n");
}

} // namespace

extern "C" int sysctl_dump_ksync_info(SYSCTL_HANDLER_ARGS)
{
	struct ifstate *ifs = ksync_state.ks_ifstate;
	if (ifs == nullptr)
		return 0;
	struct rts_ksync_ifstate *r = rec_of(ifs);
	dump_out d{req, 0, {}};
	const ifs_client_map *chg = &ifs->rts_ifs_ops[IFS_OP_CHG];
	dump_map(d, "KSYNC ifstate change bit ", chg);
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
		if (!map_bit(chg, c->rts_ifcl_num))
			continue;
		put(d, "KSYNC ifstate change not seen by client num %d, name %s ",
		    (int)c->rts_ifcl_num, c->rts_ifcl_name);
		routecb_t *rtcb = c->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON
				      ? rts_ifs_owner_rtcb(c->rts_ifcl_owner)
				      : nullptr;
		if (rtcb != nullptr)
			put(d, "pid %d \n", (int)rtcb->rtcb_pid);
		else
			put(d, "\n");
	}
	dump_map(d, "KSYNC ifstate client ack mask ", &r->ksi_ack);
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next)
		if (map_bit(&r->ksi_ack, c->rts_ifcl_num))
			put(d, "KSYNC ifstate not acked by client num %d, name %s \n",
			    (int)c->rts_ifcl_num, c->rts_ifcl_name);
	put(d, "KSYNC seqno %#x \n", ksync_state.ks_seqno);
	put(d, "KSYNC CP cookie %#llx\n", (unsigned long long)ksync_state.ks_cp_cookie);
	return d.error;
}

SYSCTL_DECL(_net);
SYSCTL_PROC(_net, OID_AUTO, dump_ksync_info, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_dump_ksync_info, "A", "Dump the kernel-sync replication state");

SYSINIT(rts_ksync_ifstate, RTS_FEATURE_IFSTATE_STEP, RTS_FEATURE_IFSTATE_ORDER,
	rts_ksync_ifstate_init, nullptr);
SYSINIT(rts_ksync_init, RTS_FEATURE_IFSTATE_LATE_STEP, SI_ORDER_ANY, rts_ksync_init, nullptr);
