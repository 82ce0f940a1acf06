// Character queues for terminals. Blocks come from one global pool sized by
// the queues' reservations, so that the terminal code's interrupt-time
// appends never allocate; a small shared slush lets a queue grow past its
// reservation up to its limit. One processor: callers keep interrupts out.

#include "sys/clist.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "ddb/ddb.h"

MALLOC_DECLARE(M_TTYS);

#define CROUND (CBLOCK - 1)
static_assert((CBLOCK & CROUND) == 0, "blocks are found by masking pointers");

// The block a character pointer lies in (never a pointer just past a block).
static inline struct cblock *cblock_of(const char *cp)
{
	return (struct cblock *)((uintptr_t)cp & ~(uintptr_t)CROUND);
}

static inline bool at_boundary(const char *cp) { return ((uintptr_t)cp & CROUND) == 0; }

static inline bool quoted(const struct cblock *cbp, const char *cp)
{
	int i = (int)(cp - (const char *)cbp->c_info);
	return (cbp->c_quote[i / 8] & (1 << (i % 8))) != 0;
}

static inline int char_at(const char *cp)
{
	int c = (unsigned char)*cp;
	return quoted(cblock_of(cp), cp) ? c | TTY_QUOTE : c;
}

extern "C" {
struct cblock *cfreelist;
int cfreecount;
int cslushcount;
int ctotcount;
}

// Pops a block off the free chain for a queue.
static struct cblock *cblock_alloc(void)
{
	struct cblock *cbp = cfreelist;
	if (cbp == nullptr)
		panic("clist reservation botch");
	cfreelist = cbp->c_next;
	cbp->c_next = nullptr;
	cfreecount -= CBSIZE;
	return cbp;
}

// Pushes a block on the free chain; a free block's quote map is all zero.
static void cblock_free(struct cblock *cbp)
{
	if (cbp->c_quote[CBQSIZE - 1] & CBLOCK_QUOTED)
		memset(cbp->c_quote, 0, sizeof(cbp->c_quote));
	cbp->c_next = cfreelist;
	cfreelist = cbp;
	cfreecount += CBSIZE;
}

// Gives a queue's block back; a block held beyond the reservation came
// from the slush and goes back to it.
static void cblock_release(struct clist *q, struct cblock *cbp)
{
	cblock_free(cbp);
	if (--q->c_cbcount >= q->c_cbreserved)
		++cslushcount;
}

static void cblock_alloc_cblocks(int number)
{
	for (int i = 0; i < number; i++) {
		auto *cbp = (struct cblock *)malloc(sizeof(struct cblock), M_TTYS, M_NOWAIT);
		if (cbp == nullptr) {
			printf("cblock_alloc_cblocks: M_NOWAIT malloc failed, trying M_WAITOK\n");
			cbp = (struct cblock *)malloc(sizeof(struct cblock), M_TTYS, M_WAITOK);
		}
		if (!at_boundary((const char *)cbp))
			panic("cblock_alloc_cblocks: block %p not on a %d-byte boundary", cbp,
			      CBLOCK);
		// Fresh memory: have cblock_free clear the whole map.
		cbp->c_quote[CBQSIZE - 1] |= CBLOCK_QUOTED;
		cblock_free(cbp);
	}
	ctotcount += number;
}

static void cblock_free_cblocks(int number)
{
	for (int i = 0; i < number; i++)
		free(cblock_alloc(), M_TTYS);
	ctotcount -= number;
}

// Blocks needed for n characters; 0 for none.
static int cblocks_for(int n) { return n ? (n + 2 * (CBSIZE - 1)) / CBSIZE : 0; }

void clist_alloc_cblocks(struct clist *q, int ccmax, int ccreserved)
{
	q->c_cbmax = cblocks_for(ccmax);
	int dcbr = cblocks_for(ccreserved);
	if (q->c_cbreserved == dcbr)
		return;
	if (q->c_cbreserved < dcbr) {
		cblock_alloc_cblocks(dcbr - q->c_cbreserved);
		q->c_cbreserved = dcbr;
		return;
	}
	if (dcbr < q->c_cbcount)
		dcbr = q->c_cbcount;
	if (q->c_cbreserved > dcbr) {
		cblock_free_cblocks(q->c_cbreserved - dcbr);
		q->c_cbreserved = dcbr;
	}
}

void clist_free_cblocks(struct clist *q)
{
	if (q->c_cbcount != 0)
		panic("freeing active clist cblocks");
	if (q->c_cbreserved != 0)
		cblock_free_cblocks(q->c_cbreserved);
	q->c_cbmax = 0;
	q->c_cbreserved = 0;
}

// The first block of an empty queue; false when it has no reservation.
static bool clist_start(struct clist *q)
{
	if (q->c_cbreserved < 1)
		return false;
	struct cblock *cbp = cblock_alloc();
	q->c_cbcount = 1;
	q->c_cf = q->c_cl = (char *)cbp->c_info;
	q->c_cc = 0;
	return true;
}

// A new last block when the last one is full; null when the queue may not
// grow (at its reservation with the limit reached or the slush gone).
static struct cblock *clist_extend(struct clist *q)
{
	struct cblock *prev = (struct cblock *)q->c_cl - 1;
	if (q->c_cbcount >= q->c_cbreserved) {
		if (q->c_cbcount >= q->c_cbmax || cslushcount <= 0)
			return nullptr;
		--cslushcount;
	}
	struct cblock *cbp = cblock_alloc();
	q->c_cbcount++;
	prev->c_next = cbp;
	q->c_cl = (char *)cbp->c_info;
	return cbp;
}

// Moves the first pointer past a used-up block (or clears both pointers
// when the queue is empty) and gives the block back.
static void clist_advance(struct clist *q, struct cblock *cbp)
{
	if (q->c_cc > 0)
		q->c_cf = (char *)cbp->c_next->c_info;
	else
		q->c_cf = q->c_cl = nullptr;
	cblock_release(q, cbp);
}

int getc(struct clist *q)
{
	if (q->c_cc <= 0)
		return -1;
	struct cblock *cbp = cblock_of(q->c_cf);
	int chr = char_at(q->c_cf);
	q->c_cf++;
	if (--q->c_cc <= 0 || at_boundary(q->c_cf))
		clist_advance(q, cbp);
	return chr;
}

int putc(int chr, struct clist *q)
{
	struct cblock *cbp;
	if (q->c_cf == nullptr) {
		if (!clist_start(q)) {
			printf("putc to a clist with no reserved cblocks\n");
			return -1;
		}
		cbp = cblock_of(q->c_cl);
	} else if (at_boundary(q->c_cl)) {
		cbp = clist_extend(q);
		if (cbp == nullptr)
			return -1;
	} else {
		cbp = cblock_of(q->c_cl);
	}
	int i = (int)(q->c_cl - (char *)cbp->c_info);
	if (chr & TTY_QUOTE) {
		cbp->c_quote[i / 8] |= (unsigned char)(1 << (i % 8));
		cbp->c_quote[CBQSIZE - 1] |= CBLOCK_QUOTED;
	} else {
		cbp->c_quote[i / 8] &= (unsigned char)~(1 << (i % 8));
	}
	*q->c_cl++ = (char)chr;
	q->c_cc++;
	return 0;
}

int b_to_q(const char *src, int amount, struct clist *q)
{
	if (amount <= 0)
		return amount;
	if (q->c_cf == nullptr && !clist_start(q)) {
		printf("b_to_q to a clist with no reserved cblocks.\n");
		return amount;
	}
	while (amount > 0) {
		struct cblock *cbp;
		if (at_boundary(q->c_cl)) {
			cbp = clist_extend(q);
			if (cbp == nullptr)
				break;
		} else {
			cbp = cblock_of(q->c_cl);
		}
		int room = (int)((char *)(cbp + 1) - q->c_cl);
		int numc = amount < room ? amount : room;
		memcpy(q->c_cl, src, (size_t)numc);
		if (cbp->c_quote[CBQSIZE - 1] & CBLOCK_QUOTED) {
			// Only the positions just written: the bits around them stay.
			int first = (int)(q->c_cl - (char *)cbp->c_info);
			for (int b = first; b < first + numc; b++)
				cbp->c_quote[b / 8] &= (unsigned char)~(1 << (b % 8));
		}
		src += numc;
		amount -= numc;
		q->c_cl += numc;
		q->c_cc += numc;
	}
	return amount;
}

int unputc(struct clist *q)
{
	int chr = -1;
	if (q->c_cc > 0) {
		--q->c_cc;
		--q->c_cl;
		struct cblock *cbp = cblock_of(q->c_cl);
		chr = char_at(q->c_cl);
		if (q->c_cc > 0 && q->c_cl <= (char *)cbp->c_info) {
			// The last block is empty now: cut it off the chain.
			struct cblock *prev = cblock_of(q->c_cf);
			while (prev->c_next != cbp)
				prev = prev->c_next;
			q->c_cl = (char *)(prev + 1);
			cblock_release(q, cbp);
			prev->c_next = nullptr;
		}
	}
	if (q->c_cc == 0 && q->c_cf != nullptr) {
		cblock_release(q, cblock_of(q->c_cf));
		q->c_cf = q->c_cl = nullptr;
	}
	return chr;
}

// Takes up to amount characters off the front, copying them to dest when
// it is given; returns how many.
static int clist_take(struct clist *q, char *dest, int amount)
{
	int moved = 0;
	while (amount > 0 && q->c_cc > 0) {
		struct cblock *cbp = cblock_of(q->c_cf);
		int numc = (int)((char *)(cbp + 1) - q->c_cf);
		if (numc > amount)
			numc = amount;
		if (numc > q->c_cc)
			numc = q->c_cc;
		if (dest != nullptr) {
			memcpy(dest, q->c_cf, (size_t)numc);
			dest += numc;
		}
		amount -= numc;
		moved += numc;
		q->c_cf += numc;
		q->c_cc -= numc;
		if (at_boundary(q->c_cf) || q->c_cc == 0)
			clist_advance(q, cbp);
	}
	return moved;
}

int q_to_b(struct clist *q, char *dest, int amount) { return clist_take(q, dest, amount); }

void ndflush(struct clist *q, int amount) { clist_take(q, nullptr, amount); }

char *nextc(struct clist *q, char *cp, int *dst)
{
	if (q->c_cc == 0 || cp == nullptr || cp == q->c_cl)
		return nullptr;
	++cp;
	if (cp == q->c_cl)
		return nullptr;
	if (at_boundary(cp))
		cp = (char *)((struct cblock *)cp - 1)->c_next->c_info;
	*dst = char_at(cp);
	return cp;
}

static int min_int(int a, int b) { return a < b ? a : b; }

void catq(struct clist *from, struct clist *to)
{
	// An empty destination takes the whole chain when it fits both
	// limits. Blocks count as reserved or slush by the holder's
	// reservation, so the slush moves by the difference; a takeover that
	// would overdraw it goes character by character instead.
	if (to->c_cf == nullptr && from->c_cbcount <= to->c_cbmax &&
	    from->c_cbcount <= from->c_cbmax) {
		int n = from->c_cbcount;
		int slush = cslushcount + min_int(n, to->c_cbreserved) -
			    min_int(n, from->c_cbreserved);
		if (slush >= 0) {
			cslushcount = slush;
			to->c_cf = from->c_cf;
			to->c_cl = from->c_cl;
			to->c_cc = from->c_cc;
			to->c_cbcount = n;
			from->c_cf = from->c_cl = nullptr;
			from->c_cc = 0;
			from->c_cbcount = 0;
			return;
		}
	}
	int chr;
	while ((chr = getc(from)) != -1)
		putc(chr, to);
}

void cbstat(void)
{
	int total = ctotcount * CBSIZE;
	db_printf("tot = %d (active = %d, free = %d (reserved = %d, slush = %d))\n", total,
		  total - cfreecount, cfreecount, cfreecount - cslushcount * CBSIZE,
		  cslushcount * CBSIZE);
}

DB_SHOW_COMMAND(cbstat, db_show_cbstat) { cbstat(); }

void clist_init(void *)
{
	cslushcount = 50;
	cblock_alloc_cblocks(50);
}
SYSINIT(clist, (enum sysinit_sub_id)0x5800000, SI_ORDER_FIRST, clist_init, nullptr);
