#pragma once
// The system messages of the routing socket: kernel sync (69), the
// session database (91), interface cards (68), multicast group routes
// (13) and what the kernel declares for the fabric multicast groups (93)
// of loadable modules.

#include "idl/idl_gen.h"
#include "sys/malloc.h"

// Fabric multicast group objects belong to loadable modules; the kernel
// only declares their malloc type.
MALLOC_DECLARE(M_FAB_MC_GRP);
// Likewise the DDoS protection state (message 97).
MALLOC_DECLARE(M_DDOS);

__BEGIN_DECLS
// Record sizes of the decoded messages.
uint32_t rts_ksyncmlen(void);
uint32_t rts_ksdbmlen(void);
uint32_t rts_picmlen(void);
uint32_t rts_picdelmlen(void);
__END_DECLS

// The IPv4 group a multicast group request names, in network order: the
// first four bytes of its prefix. A /32 request whose prefix holds fewer
// bytes is refused (22) rather than read past; length 0 names no group
// (*group 0); any other length is refused. Returns 0 or an errno.
int mgr_msg_group4(const mgr_msg *m, uint32_t *group);
