#pragma once
// The Internet one's-complement checksum over mbuf chains.

#include "sys/types.h"

struct mbuf;

__BEGIN_DECLS
// Called when a checksum runs past the end of its chain.
extern void (*tarno_cksum_debug_hook)(struct mbuf *m, int len, int shortfall);
u_short in_checksum(struct mbuf *m, int len, int off, uint32_t sum);
u_short in_cksum_skip(struct mbuf *m, int len, int skip);
__END_DECLS

#define in_cksum(m, len) in_checksum((m), (len), 0, 0)
