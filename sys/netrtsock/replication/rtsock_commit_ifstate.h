#pragma once
// Commit proposals and commits: replication markers (ifstate types 26 and
// 27) of commit objects that loadable modules own, and the commit
// proposal message (type 49).

#include "idl/idl_gen.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_ifstate.h"

#define RTS_COMMIT_MSG_TYPE 49
#define RTS_COMMIT_VERSION 99
#define RTS_COMMIT_OP_DELETE 3
#define RTS_COMMIT_FLAG_NOTIFY 0x08  // in cm_flags of a delete built with flag 0
#define RTS_COMMIT_IFSTATE_TYPE 26
#define RTS_COMMIT_PROPOSAL_IFSTATE_TYPE 27
#define RTS_COMMIT_PEER_PER_CLIENT 7   // peer type whose proposals get per-client storage
#define RTS_COMMIT_STATE_CLEAR 0x0101  // state bits cleared at a queued proposal's delete
#define RTS_COMMIT_CAP_WORD 25         // capability words 25 (vksid 0) and 26 (vksid 1)

// The fields of an owner's commit object that the markers read, and its
// four record slots.
enum { RTS_COMMIT_SLOT_COMMIT, RTS_COMMIT_SLOT_PROPOSAL, RTS_COMMIT_SLOT_SLAVE_ACK,
       RTS_COMMIT_SLOT_SLAVE_ACK_PROPOSAL, RTS_COMMIT_SLOTS };
struct rts_commit_obj {
	uint32_t co_peer_type;
	uint32_t co_peer_idx;
	uint16_t co_vksid;
	struct ifstate *co_slots[RTS_COMMIT_SLOTS];
};
#define RTS_RELAYG_SPLIT_DEST 0x4
struct rts_relay_group {
	uint32_t rg_flags;
	struct ifstate *rg_merged_cp;
};

struct rts_commit_ifstate {
	struct ifstate ci_ifs;
	uint32_t ci_peer_type;
	uint32_t ci_peer_idx;
	uint32_t ci_vksid;
	uint32_t ci_seq;
	uint8_t ci_slave_ack;
};
struct rts_commit_proposal_ifstate {
	struct ifstate cpi_ifs;
	uint32_t cpi_peer_type;
	uint32_t cpi_peer_idx;
	uint32_t cpi_vksid;
	uint8_t cpi_slave_ack;
	uint16_t cpi_state;
	uint32_t cpi_seq;
	uint32_t cpi_unused;
	uint32_t cpi_relay_group;
	ifs_client_map cpi_clients;
	uint32_t cpi_clients_word;
};

__BEGIN_DECLS
// The size of a decoded type-49 message.
uint32_t rts_commit_proposalmlen(void);
// Fills msg (rts_commit_proposalmlen() bytes) with the delete notice of a
// proposal: id1 and id2 name it, seq is the request's sequence.
void rts_commit_proposaldelfill(struct rts_commit_msg *msg, uint32_t id1, uint32_t id2,
    uint32_t seq, uint8_t flag);
// Appends the delete notice to a list of replies (linked through their
// next-packet links): 0, or ENOBUFS when no buffer is left.
struct mbuf;
int rts_commit_proposaldelmput(uint32_t id1, uint32_t id2, uint32_t seq, uint8_t flag,
    struct mbuf **replies);
int rts_commit_proposalmproc(void *body, struct mbuf **replies, routecb_t *rtcb);

int rts_commit_ifstate_attach(struct rts_commit_obj *c);
int rts_slave_ack_ifstate_attach(struct rts_commit_obj *c);
int rts_commit_proposal_ifstate_attach(struct rts_commit_obj *c, uint32_t seq);
int rts_slave_ack_proposal_ifstate_attach(struct rts_commit_obj *c, uint32_t seq);
int rts_relayg_merged_cp_ifstate_attach(struct rts_commit_obj *c, uint32_t seq,
    struct rts_relay_group *rg);
int rts_commit_ifstate_detach(struct rts_commit_obj *c);
int rts_slave_ack_commit_ifstate_detach(struct rts_commit_obj *c);
int rts_commit_proposal_ifstate_detach(struct rts_commit_obj *c);
int rts_slave_ack_proposal_ifstate_detach(struct rts_commit_obj *c);
int rts_relayg_merged_cp_ifstate_detach(struct rts_relay_group *rg);
int rts_relayg_cpflag_split_dest(const struct rts_relay_group *rg);
void rts_commit_ifstate_init(const void *);
extern const struct ifstate_methods rts_commit_methods, rts_commit_proposal_methods;
__END_DECLS
