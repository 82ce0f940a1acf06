#pragma once
// Decoder of raw DEFLATE data (RFC 1951) that pulls its input one byte at
// a time and hands its output over in pieces of up to one window.

#include "sys/types.h"
#include "sys/malloc.h"

#define GZ_EOF -1           // what gz_input returns once the data is used up
#define GZ_WSIZE 0x8000     // window: the longest distance a copy reaches

struct huft;

// Owned by the caller; inflate keeps nothing else between calls.
struct inflate {
	void *gz_private;                              // passed to both functions
	int (*gz_input)(void *priv);                   // next byte or GZ_EOF
	int (*gz_output)(void *priv, u_char *buf, u_long len); // 0 to go on
	u_long gz_bb;                 // bit buffer, next bit lowest
	unsigned gz_bk;               // bits held in gz_bb
	unsigned gz_hufts;            // table entries built for this block
	struct huft *gz_fixed_tl;     // fixed literal/length table, once built
	struct huft *gz_fixed_td;     // fixed distance table
	int gz_fixed_bl;              // their lookup bits
	int gz_fixed_bd;
	u_char *gz_slide;             // window; inflate allocates one when null
	unsigned gz_wp;               // write position in the window
};
#if __SIZEOF_POINTER__ == 4   // the kernel's layout
static_assert(offsetof(struct inflate, gz_input) == 4);
static_assert(offsetof(struct inflate, gz_output) == 8);
static_assert(offsetof(struct inflate, gz_bb) == 12);
static_assert(offsetof(struct inflate, gz_bk) == 16);
static_assert(offsetof(struct inflate, gz_hufts) == 20);
static_assert(offsetof(struct inflate, gz_fixed_tl) == 24);
static_assert(offsetof(struct inflate, gz_fixed_td) == 28);
static_assert(offsetof(struct inflate, gz_fixed_bl) == 32);
static_assert(offsetof(struct inflate, gz_fixed_bd) == 36);
static_assert(offsetof(struct inflate, gz_slide) == 40);
static_assert(offsetof(struct inflate, gz_wp) == 44);
static_assert(sizeof(struct inflate) == 48);
#endif

MALLOC_DECLARE(M_GZIP);

__BEGIN_DECLS
// 0 on success; 1 corrupt or truncated data, 2 reserved block type or
// over-subscribed code, 3 no table memory, 12 (ENOMEM) no window memory,
// or the non-zero value gz_output returned.
int inflate(struct inflate *glbl);
__END_DECLS
