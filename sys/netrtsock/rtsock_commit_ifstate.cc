// Commit proposals: the size of the decoded message and the delete notice
// loadable modules send, appended to a reply list.

#include "netrtsock/rtsock_commit_ifstate.h"

#include "netrtsock/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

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
