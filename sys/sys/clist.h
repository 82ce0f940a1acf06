#pragma once
// Character queues for terminals: chains of 128-byte blocks from one global
// pool, each character with a quote bit (0x100 in the values handed in and
// out). Queues reserve their blocks when their limits are set, so adding
// characters at interrupt time never allocates.

#include "sys/types.h"

// Host tests link the C library too, whose stdio has a getc and a putc.
#ifdef HOST_TEST
#undef getc
#undef putc
#define getc k_getc
#define putc k_putc
#endif

#define CBLOCK 128     // size of a block, and its alignment
#define CBQSIZE 16     // quote map bytes: one bit per character
#define CBSIZE 108     // characters in a block
#define CBLOCK_QUOTED 0x80 // last map byte: the map may hold set bits
#define TTY_QUOTE 0x100    // quote bit of a character value

struct cblock {
	struct cblock *c_next;       // next block in the queue
	unsigned char c_quote[CBQSIZE];
	unsigned char c_info[CBSIZE];
};
static_assert(sizeof(struct cblock) == CBLOCK);
static_assert(__builtin_offsetof(struct cblock, c_quote) == 4);
static_assert(__builtin_offsetof(struct cblock, c_info) == 20);

struct clist {
	int c_cc;            // characters in the queue
	int c_cbcount;       // blocks in the chain
	int c_cbmax;         // most blocks the queue may hold
	int c_cbreserved;    // blocks reserved in the pool
	char *c_cf;          // next character to take; null without blocks
	char *c_cl;          // where the next character goes
};
static_assert(sizeof(struct clist) == 24);

__BEGIN_DECLS
extern struct cblock *cfreelist; // free blocks
extern int cfreecount;           // free characters (free blocks * CBSIZE)
extern int cslushcount;          // blocks queues may take past their reservations
extern int ctotcount;            // blocks in existence

void clist_init(void *);
void clist_alloc_cblocks(struct clist *q, int ccmax, int ccres);
void clist_free_cblocks(struct clist *q);
int getc(struct clist *q);
int putc(int c, struct clist *q);
int unputc(struct clist *q);
int b_to_q(const char *src, int amount, struct clist *q);
int q_to_b(struct clist *q, char *dest, int amount);
void ndflush(struct clist *q, int amount);
char *nextc(struct clist *q, char *cp, int *dst);
void catq(struct clist *from, struct clist *to);
void cbstat(void);
__END_DECLS
