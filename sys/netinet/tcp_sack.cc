// Selective acknowledgements: the blocks a receiver reports, and the
// sender's scoreboard of holes (ranges below the highest SACKed byte the
// peer has not acknowledged) that fast recovery resends from.

#include "netinet/tcp_var.h"
#include "sys/endian.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"

namespace {

// Keeps both sides of selective acknowledgement. For the receiver, tcp_update_sack_list merges
// each arrived range into the list of blocks to report. For the sender, tcp_sack_doack turns an
// acknowledgement into sorted blocks, appends a hole below the highest one and sweeps blocks and
// holes downwards together, cutting, splitting or removing holes. tcp_sack_output then picks the
// hole to resend from. sack_rexmit_bytes, sack_next_hole and sack_fack are cached beside the hole
// list and have to change along with it.
constexpr int MAX_BLOCKS = 6;
// TCP options take at most 40 bytes, which fits four blocks of 8; the fifth entry is for the range
// the cumulative acknowledgement covers.
constexpr int MAX_DOACK = 5;
constexpr int LOG_ERR_PRI = 3;

// The first four words are what output reads and advances; rxmit_high
// is snd_high when the hole was last resent from.
struct sackhole {
	// The part from start up to rxmit has been resent; sack_rexmit_bytes is the running sum of
	// these parts over the holes.
	uint32_t start, end, rxmit, rxmit_high;
	TAILQ_ENTRY(sackhole) scblink;
};
TAILQ_HEAD(sackhole_head, sackhole);
// The record and the zone know holes only as raw storage of these sizes, so a change to the struct
// has to be matched in the header.
static_assert(sizeof(sackhole) == TCP_SACKHOLE_SIZE);
static_assert(sizeof(sackhole_head) == sizeof(((struct tcpcb *)nullptr)->sack_holes));

int tcp_sack_maxholes = 128, tcp_sack_globalmaxholes = 65536, tcp_sack_globalholes;

sackhole_head *holes(struct tcpcb *tp)
{
	auto *h = (sackhole_head *)(void *)tp->sack_holes;
	// An initialised empty list has a non-null tqh_last, so null marks a zero-filled record whose
	// list was never set up.
	if (h->tqh_last == nullptr)
		TAILQ_INIT(h);
	return h;
}

sackhole *tcp_sackhole_alloc(struct tcpcb *tp, uint32_t start, uint32_t end)
{
	if (tp->sack_hole_count >= tcp_sack_maxholes ||
	    tcp_sack_globalholes >= tcp_sack_globalmaxholes) {
		tcpstat.sack_sb_overflow++;
		return nullptr;
	}
	auto *h = (sackhole *)uma_zalloc(sack_hole_zone, M_NOWAIT);
	if (h == nullptr)
		return nullptr;
	h->start = h->rxmit = h->rxmit_high = start;
	h->end = end;
	tp->sack_hole_count++;
	tcp_sack_globalholes++;
	return h;
}

void tcp_sackhole_free(struct tcpcb *tp, sackhole *h)
{
	uma_zfree(sack_hole_zone, h);
	tp->sack_hole_count--;
	tcp_sack_globalholes--;
}

sackhole *tcp_sackhole_insert(struct tcpcb *tp, uint32_t start, uint32_t end, sackhole *after)
{
	sackhole *h = tcp_sackhole_alloc(tp, start, end);
	if (h == nullptr)
		return nullptr;
	if (after != nullptr)
		TAILQ_INSERT_AFTER(holes(tp), after, h, scblink);
	else
		TAILQ_INSERT_TAIL(holes(tp), h, scblink);
	if (tp->sack_next_hole == nullptr)
		tp->sack_next_hole = h;
	return h;
}

void tcp_sackhole_remove(struct tcpcb *tp, sackhole *h)
{
	// The hint must move on before the hole is freed, or it would point at released memory.
	if (tp->sack_next_hole == h)
		tp->sack_next_hole = TAILQ_NEXT(h, scblink);
	TAILQ_REMOVE(holes(tp), h, scblink);
	tcp_sackhole_free(tp, h);
}

uint32_t seq_max(uint32_t a, uint32_t b)
{
	return SEQ_GT(a, b) ? a : b;
}

uint32_t seq_min(uint32_t a, uint32_t b)
{
	return SEQ_LT(a, b) ? a : b;
}

int collect_blocks(struct tcpcb *tp, struct tcpopt *to, uint32_t ack, tcp_sack_block *b)
{
	int n = 0;
	// The cumulative acknowledgement is treated as one more block so that the sweep trims holes
	// below it. This needs snd_una from before the acknowledgement is applied.
	if (SEQ_LT(tp->snd_una, ack) && !TAILQ_EMPTY(holes(tp)))
		b[n++] = {tp->snd_una, ack};
	for (int i = 0; i < to->to_nsacks && n < MAX_DOACK; i++) {
		tcp_sack_block s = {be32dec(to->to_sacks + 8 * i), be32dec(to->to_sacks + 8 * i + 4)};
		// Blocks at or below the acknowledgement, empty ones and ones beyond what was sent are
		// ignored.
		if (SEQ_GT(s.end, s.start) && SEQ_GT(s.start, tp->snd_una) && SEQ_GT(s.start, ack) &&
		    SEQ_LT(s.start, tp->snd_high) && SEQ_GT(s.end, tp->snd_una) &&
		    SEQ_LEQ(s.end, tp->snd_high))
			b[n++] = s;
	}
	// Insertion sort by end, ascending, because the sweep starts from the last block.
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && SEQ_LT(b[j].end, b[j - 1].end); j--) {
			tcp_sack_block t = b[j];
			b[j] = b[j - 1];
			b[j - 1] = t;
		}
	return n;
}

// Appends the hole below the highest block; returns the index of the
// highest block still to sweep with.
int extend_fack(struct tcpcb *tp, tcp_sack_block *b, int n)
{
	int cur = n - 1;
	if (SEQ_LT(tp->sack_fack, b[cur].start)) {
		// Only the highest block makes a hole here; lower ones split it later. With sack_fack at
		// 1000 and blocks 1500-2000 and 3000-4000, the hole 1000-3000 is appended and the sweep
		// cuts it into 1000-1500 and 2000-3000.
		if (tcp_sackhole_insert(tp, tp->sack_fack, b[cur].start, nullptr) != nullptr) {
			tp->sack_fack = b[cur].end;
			return cur - 1;
		}
		// No hole could be allocated, so blocks starting above sack_fack are passed over: raising
		// it past an unrecorded gap would count missing data as received.
		while (cur >= 0 && SEQ_GT(b[cur].start, tp->sack_fack))
			cur--;
		if (cur >= 0 && SEQ_GT(b[cur].end, tp->sack_fack))
			tp->sack_fack = b[cur].end;
		return cur;
	}
	if (SEQ_GT(b[cur].end, tp->sack_fack))
		tp->sack_fack = b[cur].end;
	return cur;
}

// Applies one block to one hole; returns the hole the sweep goes on with.
sackhole *apply_block(struct tcpcb *tp, sackhole *h, const tcp_sack_block &blk, bool *prev)
{
	// The hole's resent bytes are taken out first and added back at the end from its new bounds.
	tp->sack_rexmit_bytes -= (int32_t)(h->rxmit - h->start);
	sackhole *before = TAILQ_PREV(h, sackhole_head, scblink);
	if (SEQ_LEQ(blk.start, h->start) && SEQ_GEQ(blk.end, h->end)) {
		tcp_sackhole_remove(tp, h);
		*prev = true;
		return before;
	}
	// The block covers the front. A hole 1000-3000 with rxmit 1500 and a block ending at 2000
	// becomes 2000-3000 with rxmit 2000, so nothing of it counts as resent.
	if (SEQ_LEQ(blk.start, h->start)) {
		h->start = blk.end;
		h->rxmit = seq_max(h->rxmit, h->start);
	} else if (SEQ_GEQ(blk.end, h->end)) {
		h->end = blk.start;
		h->rxmit = seq_min(h->rxmit, h->end);
	} else if (sackhole *above = tcp_sackhole_insert(tp, blk.end, h->end, h)) {
		// Resending had passed the block, so the upper part inherits the progress. If the
		// insertion above fails, the hole stays whole and SACKed bytes may be resent.
		if (SEQ_GT(h->rxmit, above->start)) {
			above->rxmit = h->rxmit;
			above->rxmit_high = h->rxmit_high;
			tp->sack_rexmit_bytes += (int32_t)(above->rxmit - above->start);
		}
		h->end = blk.start;
		h->rxmit = seq_min(h->rxmit, h->end);
	}
	tp->sack_rexmit_bytes += (int32_t)(h->rxmit - h->start);
	*prev = SEQ_LEQ(blk.start, h->start);
	return h;
}

// A resent range still unacknowledged when data sent after the resend
// has been SACKed was lost again: it goes back to be resent. Without
// this only the retransmit timer recovers it (a second or more at the
// timer's minimum against a sub-millisecond path).
void lost_rexmits(struct tcpcb *tp)
{
	sackhole *h, *first = nullptr;
	bool any = false;
	TAILQ_FOREACH (h, holes(tp), scblink) {
		if (SEQ_GT(h->rxmit, h->start) && SEQ_GT(tp->sack_fack, h->rxmit_high)) {
			tp->sack_rexmit_bytes -= (int32_t)(h->rxmit - h->start);
			h->rxmit = h->start;
			tcp_sack_lost_rexmits++;
			any = true;
		}
		if (first == nullptr && SEQ_LT(h->rxmit, h->end))
			first = h;
	}
	if (any)
		tp->sack_next_hole = first;
}

} // namespace

int tcp_sack_lost_rexmits;

extern "C" {

void tcp_update_sack_list(struct tcpcb *tp, uint32_t start, uint32_t end)
{
	tcp_sack_block head = {start, end}, saved[MAX_BLOCKS];
	int n = 0;
	for (int i = 0; i < tp->rcv_sack_count; i++) {
		tcp_sack_block b = tp->rcv_sack_blocks[i];
		if (!SEQ_LT(b.start, b.end) || !SEQ_GT(b.start, tp->rcv_nxt))
			continue;
		// Ranges that merely touch are merged too: 200-300 arriving between 100-200 and 300-400
		// gives one block, 100-400.
		if (SEQ_GT(head.start, b.end) || SEQ_LT(head.end, b.start)) {
			if (n < MAX_BLOCKS)
				saved[n++] = b;
		} else {
			head.start = seq_min(head.start, b.start);
			head.end = seq_max(head.end, b.end);
		}
	}
	int k = 0;
	// The block holding the newest segment goes first. It is left out when rcv_nxt has already
	// reached its start.
	if (SEQ_GT(head.start, tp->rcv_nxt)) {
		tp->rcv_sack_blocks[k++] = head;
		if (n >= MAX_BLOCKS)
			n = MAX_BLOCKS - 1;
	}
	for (int i = 0; i < n; i++)
		tp->rcv_sack_blocks[k++] = saved[i];
	tp->rcv_sack_count = k;
}

void tcp_clean_sackreport(struct tcpcb *tp)
{
	tp->rcv_sack_count = 0;
	for (struct tcp_sack_block &b : tp->rcv_sack_blocks)
		b.start = b.end = 0;
}

void tcp_free_sackholes(struct tcpcb *tp)
{
	sackhole *h;
	while ((h = TAILQ_FIRST(holes(tp))) != nullptr)
		tcp_sackhole_remove(tp, h);
	tp->sack_next_hole = nullptr;
	tp->sack_rexmit_bytes = 0;
}

void tcp_sack_doack(struct tcpcb *tp, struct tcpopt *to, uint32_t ack)
{
	tcp_sack_block b[MAX_DOACK + 1];
	int n = collect_blocks(tp, to, ack, b);
	if (n == 0)
		return;
	if (TAILQ_EMPTY(holes(tp)))
		tp->sack_fack = seq_max(tp->snd_una, ack);
	int cur = extend_fack(tp, b, n);
	sackhole *h = TAILQ_LAST(holes(tp), sackhole_head);
	// Both lists are walked from the top. A block above the hole is finished with, and a hole
	// above the block is left as it is.
	while (cur >= 0 && h != nullptr) {
		if (SEQ_GEQ(b[cur].start, h->end)) {
			cur--;
			continue;
		}
		if (SEQ_LEQ(b[cur].end, h->start)) {
			h = TAILQ_PREV(h, sackhole_head, scblink);
			continue;
		}
		bool prev = false;
		sackhole *next = apply_block(tp, h, b[cur], &prev);
		if (next != h) {
			h = next;
			continue;
		}
		if (prev)
			h = TAILQ_PREV(h, sackhole_head, scblink);
		else
			cur--;
	}
	lost_rexmits(tp);
}

void *tcp_sack_output(struct tcpcb *tp, int *bytes)
{
	sackhole *found = nullptr, *h;
	int count = 0;
	TAILQ_FOREACH (h, holes(tp), scblink) {
		if (SEQ_GEQ(h->rxmit, h->end)) {
			count += (int)(h->rxmit - h->start);
			continue;
		}
		if (SEQ_LT(h->rxmit, tp->snd_una))
			continue;
		count += (int)(h->rxmit - h->start);
		found = h;
		break;
	}
	auto *hint = (sackhole *)tp->sack_next_hole;
	while (hint != nullptr && SEQ_GEQ(hint->rxmit, hint->end))
		hint = TAILQ_NEXT(hint, scblink);
	tp->sack_next_hole = hint;
	// A disagreement is only logged; the result of the walk is what gets returned, and the hint is
	// not used for it.
	if (hint != found)
		kern_log(LOG_ERR_PRI, "%s: Computed sack hole not the same as cached value\n",
			 "tcp_sack_output");
	if (count != tp->sack_rexmit_bytes)
		kern_log(LOG_ERR_PRI,
			 "%s: Computed sack_bytes_retransmitted (%d) not the same as cached value "
			 "(%d)\n",
			 "tcp_sack_output", count, tp->sack_rexmit_bytes);
	*bytes = count;
	return found;
}

void tcp_sack_adjust(struct tcpcb *tp)
{
	sackhole *h = TAILQ_FIRST(holes(tp));
	if (h == nullptr || SEQ_GEQ(tp->snd_nxt, tp->sack_fack))
		return;
	for (; h != nullptr; h = TAILQ_NEXT(h, scblink)) {
		if (SEQ_LT(tp->snd_nxt, h->end))
			return;
		sackhole *next = TAILQ_NEXT(h, scblink);
		// Skips data the peer already holds. With holes 1000-2000 and 3000-4000 and sack_fack
		// 5000, snd_nxt 2500 moves to 3000 and 4200 moves to 5000.
		if (next != nullptr && SEQ_GT(next->start, tp->snd_nxt)) {
			tp->snd_nxt = next->start;
			return;
		}
	}
	tp->snd_nxt = tp->sack_fack;
}

int tcp_sack_una_lost(struct tcpcb *tp)
{
	sackhole *h = TAILQ_FIRST(holes(tp));
	if (h == nullptr || h->start != tp->snd_una)
		return 0;
	uint32_t missing = 0;
	TAILQ_FOREACH (h, holes(tp), scblink)
		missing += h->end - h->start;
	// What lies below sack_fack and in no hole was received. With snd_una 1000, one hole
	// 1000-2460, sack_fack 6840 and 1460-byte segments, that is 4380 bytes, more than two
	// segments, so the first hole is judged lost.
	uint32_t sacked = (tp->sack_fack - tp->snd_una) - missing;
	return sacked > 2 * tp->max_seg;
}

void tcp_sack_partialack(struct tcpcb *tp, uint32_t ack)
{
	tcp_timer_activate(tp, TT_REXMT, 0);
	tp->rtt_start_ticks = 0;
	uint32_t seg = tp->max_seg;
	// Also needs the old snd_una: with 1460-byte segments, 5840 newly acknowledged bytes allow two
	// more segments, 2920 only one.
	int n = seg != 0 && (ack - tp->snd_una) / seg > 2 ? 2 : 1;
	uint32_t w = (uint32_t)tp->sack_rexmit_bytes + (tp->snd_nxt - tp->sack_new_data) + n * seg;
	tp->cwnd = w < tp->ssthresh ? w : tp->ssthresh;
	tp->flags |= TF_ACKNOW;
	tcp_output(tp);
}

} // extern "C"

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, sack, CTLFLAG_RW, nullptr, "TCP SACK");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, enable, CTLFLAG_RW, &tcp_do_sack, 0, "");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, maxholes, CTLFLAG_RW, &tcp_sack_maxholes, 0, "");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, globalmaxholes, CTLFLAG_RW, &tcp_sack_globalmaxholes, 0,
	   "");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, globalholes, CTLFLAG_RD, &tcp_sack_globalholes, 0, "");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, lostrexmits, CTLFLAG_RD, &tcp_sack_lost_rexmits, 0,
	   "resends found lost again from SACK blocks");
