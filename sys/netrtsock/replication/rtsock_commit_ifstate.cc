// Commit proposals and commits: the markers' replication records (commits
// at the head of the queue without waking clients, proposals at the tail),
// the type-49 handler, and the delete notice loadable modules send.

#include "netrtsock/replication/rtsock_commit_ifstate.h"

#include "dev/qvthost/qvthost.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/feature/rtsock_modfam.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

static_assert(sizeof(rts_commit_msg) == 2336, "rts_commit_msg record");

uint32_t rts_commit_proposalmlen(void)
{
	return sizeof(rts_commit_msg);
}

void rts_commit_proposaldelfill(rts_commit_msg *msg, uint32_t id1, uint32_t id2, uint32_t seq,
    uint8_t flag)
{
	__builtin_memset(msg, 0, sizeof(*msg));
	msg->cm_hdr.rtm_version = RTS_COMMIT_VERSION;
	msg->cm_hdr.rtm_type = RTS_COMMIT_MSG_TYPE;
	msg->cm_hdr.rtm_op = RTS_COMMIT_OP_DELETE;
	msg->cm_hdr.rtm_msglen = sizeof(*msg);
	msg->cm_hdr.rtm_hdrlen = sizeof(*msg);
	msg->cm_id1 = id1;
	msg->cm_id2 = id2;
	msg->cm_seq = seq;
	if (flag == 0)
		msg->cm_flags |= RTS_COMMIT_FLAG_NOTIFY;
}

// The delete notice as a reply of its own, linked behind the replies
// already in the list.
int rts_commit_proposaldelmput(uint32_t id1, uint32_t id2, uint32_t seq, uint8_t flag,
    struct mbuf **replies)
{
	struct mbuf *chain = nullptr;
	auto *msg = (rts_commit_msg *)rtsm_mbuf_alloc(&chain, rts_commit_proposalmlen(), 0, 1);
	if (msg == nullptr)
		return ENOBUFS;
	rts_commit_proposaldelfill(msg, id1, id2, seq, flag);
	rtsm_list_append(replies, chain);
	return 0;
}

namespace {

void stamp(struct ifstate *ifs)
{
	ifs->rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	ifs->rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

uint16_t record_flags(const struct rts_commit_obj *c)
{
	return c->co_vksid == 1 ? RTS_IFSTATE_CHASSIS_LOCAL : 0;
}

int rts_commit_ifstate_attach_internal(struct rts_commit_obj *c, struct ifstate **slot,
				       uint8_t kind)
{
	auto *r = (struct rts_commit_ifstate *)malloc(sizeof(struct rts_commit_ifstate),
						      M_IFSTATE, M_WAITOK | M_ZERO);
	r->ci_slave_ack = kind;
	r->ci_peer_type = c->co_peer_type;
	r->ci_peer_idx = c->co_peer_idx;
	r->ci_vksid = c->co_vksid;
	void *tail = nullptr;
	if (int e = rts_ifstate_new(&r->ci_ifs, RTS_COMMIT_IFSTATE_TYPE, slot, &tail,
				    record_flags(c), 1)) {
		free(r, M_IFSTATE);
		return e;
	}
	stamp(&r->ci_ifs);
	return 0;
}

int rts_commit_proposal_ifstate_attach_internal(struct rts_commit_obj *c, struct ifstate **slot,
						uint32_t seq, int kind, uint32_t relay)
{
	auto *r = (struct rts_commit_proposal_ifstate *)malloc(
	    sizeof(struct rts_commit_proposal_ifstate), M_IFSTATE, M_WAITOK | M_ZERO);
	r->cpi_seq = seq;
	r->cpi_slave_ack = (uint8_t)(kind & 1);
	r->cpi_peer_type = c->co_peer_type;
	r->cpi_peer_idx = c->co_peer_idx;
	r->cpi_vksid = c->co_vksid;
	r->cpi_relay_group = relay;
	if (c->co_peer_type == RTS_COMMIT_PEER_PER_CLIENT && (kind & 1) == 0)
		rts_feature_sets_alloc(&r->cpi_clients, 1, RTS_COMMIT_PROPOSAL_IFSTATE_TYPE);
	void *tail = nullptr;
	if (int e = rts_ifstate_new(&r->cpi_ifs, RTS_COMMIT_PROPOSAL_IFSTATE_TYPE, slot, &tail,
				    record_flags(c), 0)) {
		if (c->co_peer_type == RTS_COMMIT_PEER_PER_CLIENT && (kind & 1) == 0)
			rts_feature_sets_free(&r->cpi_clients, 1, RTS_COMMIT_PROPOSAL_IFSTATE_TYPE);
		free(r, M_IFSTATE);
		return e;
	}
	stamp(&r->cpi_ifs);
	return 0;
}

int rts_commit_ifstate_detach_internal(struct ifstate *ifs)
{
	if (ifs == nullptr)
		return ENOENT;
	stamp(ifs);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	return 0;
}

// A proposal that already left the queue goes back to its tail, so its
// delete comes after everything queued before it; with the capability of
// its chassis scope set, a still-queued one also loses its state bits.
int rts_commit_proposal_ifstate_detach_internal(struct ifstate *ifs)
{
	if (ifs == nullptr)
		return ENOENT;
	auto *r = (struct rts_commit_proposal_ifstate *)ifs;
	stamp(ifs);
	int f = (ifs->rts_ifs_flags & RTS_IFSTATE_CHASSIS_LOCAL) != 0;
	int queued = ifs->rts_ifs_prev != nullptr;
	int cap = qvt_cap_p != nullptr && qvt_cap_p[RTS_COMMIT_CAP_WORD + f] != 0;
	if (!queued)
		rts_ifstate_enqueue_at_tail(ifs);
	else if (cap)
		r->cpi_state &= (uint16_t)~RTS_COMMIT_STATE_CLEAR;
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	return 0;
}

// A client that arrives later is never given a commit made before it:
// every retrospective mark but a delete is taken back.
void rts_commit_ifstate_retrospect(int op, struct ifstate **, void *info,
				   struct ifstate_client *cl)
{
	if (op == 3 || cl == nullptr)
		return;
	struct ifstate *ifs = IFS_FROM_INFO(info);
	if (ifs_type_inline(ifs->rts_ifs_type) && cl->rts_ifcl_num >= 64)
		return;
	ifs_map_clear(&ifs->rts_ifs_ops[IFS_OP_ADD], ifs->rts_ifs_type, cl->rts_ifcl_num);
}

void rts_commit_ifstate_free(struct ifstate *ifs)
{
	free(ifs, M_IFSTATE);
}

// The per-client storage goes with the record: nothing else holds it.
void rts_commit_proposal_ifstate_free(struct ifstate *ifs)
{
	auto *r = (struct rts_commit_proposal_ifstate *)ifs;
	if (r->cpi_peer_type == RTS_COMMIT_PEER_PER_CLIENT && (r->cpi_slave_ack & 1) == 0)
		rts_feature_sets_free(&r->cpi_clients, 1, RTS_COMMIT_PROPOSAL_IFSTATE_TYPE);
	free(ifs, M_IFSTATE);
}

int rts_commit_ifstate_info(struct ifstate **, void *info, void *buf)
{
	if (buf != nullptr) {
		auto *r = (const struct rts_commit_ifstate *)IFS_FROM_INFO(info);
		uint32_t v[4] = {r->ci_peer_type, r->ci_peer_idx, r->ci_vksid, r->ci_seq};
		memcpy(buf, v, sizeof v);
	}
	return 16;
}

int rts_commit_proposal_ifstate_info(struct ifstate **, void *info, void *buf)
{
	if (buf != nullptr) {
		auto *r = (const struct rts_commit_proposal_ifstate *)IFS_FROM_INFO(info);
		uint8_t b[20] = {};
		uint32_t v[3] = {r->cpi_peer_type, r->cpi_peer_idx, r->cpi_vksid};
		memcpy(b, v, sizeof v);
		memcpy(b + 12, &r->cpi_state, 2);
		memcpy(b + 16, &r->cpi_seq, 4);
		memcpy(buf, b, sizeof b);
	}
	return 20;
}

void rts_commit_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	auto *r = (const struct rts_commit_ifstate *)ifs;
	snprintf(buf, size, "%s  COMMIT: peer type %d idx %d vksid %d seq no 0x%x\n", tag,
		 (int)r->ci_peer_type, (int)r->ci_peer_idx, (int)r->ci_vksid, r->ci_seq);
}

void rts_commit_proposal_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	auto *r = (const struct rts_commit_proposal_ifstate *)ifs;
	snprintf(buf, size, "%s  PCOMMIT: peer type %d idx %d vksid %d seq no  0x%x\n", tag,
		 (int)r->cpi_peer_type, (int)r->cpi_peer_idx, (int)r->cpi_vksid, r->cpi_seq);
}

void *rts_commit_proposal_get_handle(struct ifstate *, int)
{
	return nullptr;
}

} // namespace

extern "C" {

const struct ifstate_methods rts_commit_methods = {
    nullptr, nullptr, nullptr, rts_commit_ifstate_free, rts_commit_ifstate_info,
    rts_commit_ifstate_retrospect, nullptr, rts_commit_log, nullptr};
const struct ifstate_methods rts_commit_proposal_methods = {
    nullptr, nullptr, nullptr, rts_commit_proposal_ifstate_free,
    rts_commit_proposal_ifstate_info, nullptr, rts_commit_proposal_get_handle,
    rts_commit_proposal_log, nullptr};

int rts_commit_ifstate_attach(struct rts_commit_obj *c)
{
	return rts_commit_ifstate_attach_internal(c, &c->co_slots[RTS_COMMIT_SLOT_COMMIT], 0);
}
int rts_slave_ack_ifstate_attach(struct rts_commit_obj *c)
{
	return rts_commit_ifstate_attach_internal(c, &c->co_slots[RTS_COMMIT_SLOT_SLAVE_ACK], 1);
}
int rts_commit_proposal_ifstate_attach(struct rts_commit_obj *c, uint32_t seq)
{
	return rts_commit_proposal_ifstate_attach_internal(
	    c, &c->co_slots[RTS_COMMIT_SLOT_PROPOSAL], seq, 0, 0);
}
int rts_slave_ack_proposal_ifstate_attach(struct rts_commit_obj *c, uint32_t seq)
{
	return rts_commit_proposal_ifstate_attach_internal(
	    c, &c->co_slots[RTS_COMMIT_SLOT_SLAVE_ACK_PROPOSAL], seq, 1, 0);
}
int rts_relayg_merged_cp_ifstate_attach(struct rts_commit_obj *c, uint32_t seq,
					struct rts_relay_group *rg)
{
	return rts_commit_proposal_ifstate_attach_internal(c, &rg->rg_merged_cp, seq, 2,
							    (uint32_t)(uintptr_t)rg);
}
int rts_commit_ifstate_detach(struct rts_commit_obj *c)
{
	return rts_commit_ifstate_detach_internal(c->co_slots[RTS_COMMIT_SLOT_COMMIT]);
}
int rts_slave_ack_commit_ifstate_detach(struct rts_commit_obj *c)
{
	return rts_commit_ifstate_detach_internal(c->co_slots[RTS_COMMIT_SLOT_SLAVE_ACK]);
}
int rts_commit_proposal_ifstate_detach(struct rts_commit_obj *c)
{
	return rts_commit_proposal_ifstate_detach_internal(c->co_slots[RTS_COMMIT_SLOT_PROPOSAL]);
}
int rts_slave_ack_proposal_ifstate_detach(struct rts_commit_obj *c)
{
	return rts_commit_proposal_ifstate_detach_internal(
	    c->co_slots[RTS_COMMIT_SLOT_SLAVE_ACK_PROPOSAL]);
}
int rts_relayg_merged_cp_ifstate_detach(struct rts_relay_group *rg)
{
	if (rg->rg_merged_cp == nullptr)
		return ENOENT;
	((struct rts_commit_proposal_ifstate *)rg->rg_merged_cp)->cpi_relay_group = 0;
	return rts_commit_proposal_ifstate_detach_internal(rg->rg_merged_cp);
}
int rts_relayg_cpflag_split_dest(const struct rts_relay_group *rg)
{
	return (rg->rg_flags & RTS_RELAYG_SPLIT_DEST) != 0;
}

int rts_commit_proposalmproc(void *body, struct mbuf **, routecb_t *rtcb)
{
	int op = ((const rts_commit_msg *)body)->cm_hdr.rtm_op;
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_COMMIT_MSG_TYPE, op);
	int error = op == RTM_ADD || op == RTM_CHANGE || op == RTM_DELETE || op == 7 ? 0
										    : EOPNOTSUPP;
	rts_feature_req_leave(&q);
	return error;
}

void rts_commit_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_COMMIT_IFSTATE_TYPE, &rts_commit_methods, 0);
	rts_feature_ifstate_register(RTS_COMMIT_PROPOSAL_IFSTATE_TYPE,
				     &rts_commit_proposal_methods, 0);
}

} // extern "C"

SYSINIT(rts_commit_ifstate, RTS_FEATURE_IFSTATE_STEP, RTS_FEATURE_IFSTATE_ORDER,
	rts_commit_ifstate_init, nullptr);
