#pragma once
// Commit proposals on the routing socket (message type 49).

#include "idl/idl_gen.h"

#define RTS_COMMIT_MSG_TYPE 49
#define RTS_COMMIT_VERSION 99
#define RTS_COMMIT_OP_DELETE 3
#define RTS_COMMIT_FLAG_NOTIFY 0x08  // in cm_flags of a delete built with flag 0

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
__END_DECLS
