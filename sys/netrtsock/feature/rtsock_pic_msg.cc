// Interface-card messages (type 68, decoded form): reads and walks of the
// card table, change and delete requests forwarded to the cards' own
// handlers, the message writers and the reports to card listeners.

#include "netrtsock/feature/rtsock_pic.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/feature/rtsock_sysmsg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// The message layout is fixed by these offsets. The size check holds the attachment to the size of
// the card's own option block.
static_assert(offsetof(pic_msg, pic_idx) == 32);
static_assert(offsetof(pic_msg, pic_kind) == 65);
static_assert(offsetof(pic_msg, pictlv_present) == 66);
static_assert(offsetof(pic_msg, pic_val15) == 68);
static_assert(sizeof(pictlv_msp_options) == sizeof(struct pic_msp_options));

namespace {

// Sequence 0 is used for messages that answer no request, while replies carry the sequence of the
// request.
void fill_hdr(rts_hdr &h, int op, uint32_t seq)
{
	h.rtm_version = RTS_PIC_MSG_VERSION;
	h.rtm_type = RTS_PIC_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_flags = 0;
	h.rtm_msglen = rts_picmlen();
	h.rtm_hdrlen = (uint16_t)rts_picmlen();
	h.rtm_seq = seq;
	h.rtm_sender = 0;
}

// Splits the index again: 11 gives slot 11 >> 2 = 2 and pic 11 & 3 = 3. The block starts cleared,
// so fields not set here reach the handlers as zero.
void build_block(const pic_msg *m, struct pic_request_block *b)
{
	memset(b, 0, sizeof(*b));
	b->prb_slot = (uint16_t)(m->pic_idx >> 2);
	b->prb_pic = (uint16_t)(m->pic_idx & 3);
	b->prb_i2c_id = m->i2c_id;
	b->prb_flags = m->pic_flags;
	b->prb_kind = m->pic_kind;
	b->prb_selector = (uint16_t)m->pic_val15;
	// The attachments are borrowed from the message, not copied, so the block must not outlive it.
	// Without them prb_info stays null and the count 0.
	if (m->pictlv_present == 1) {
		b->prb_info = m->pic_hdr.rtm_info.items;
		b->prb_ninfo = (uint8_t)m->pic_hdr.rtm_info.count;
	}
}

// The card after (slot, pic) in table order, or null past the last slot.
struct pic_card *pic_next(uint32_t slot, uint32_t pic)
{
	// Steps before it looks, so the card at the starting position is never returned. From the last
	// pic of slot 1 the search goes on at slot 2, pic 0, and empty positions are passed over.
	for (;;) {
		if (++pic >= PIC_PER_FPC) {
			pic = 0;
			slot++;
		}
		if (slot >= qvt_router_max_fpc_slots)
			return nullptr;
		if (struct pic_card *p = pic_find((int)slot, (int)pic))
			return p;
	}
}

// A card without a handler accepts the request: the result is 0 and nothing is done.
int call_request(int op, struct pic_card *p, const struct pic_request_block *blk)
{
	return p->pic_request != nullptr ? p->pic_request(op, p, (void *)blk) : 0;
}

// The whole message and its attachments go on a chain of their own, which
// joins the list only when complete.
int put_attachments(pic_msg *b, const struct pic_card *pic, struct mbuf **c)
{
	uint8_t opt = pic->pic_other_options;
	if (int e = rtsm_info_put(&b->pic_hdr, PICTLV_OTHER_OPTIONS, &opt, sizeof opt, c))
		return e;
	// Only a card of kind 4 that has an option block gets the second attachment. Any other card is
	// complete with the first.
	if (pic->pic_kind != PIC_KIND_MSP || pic->pic_msp == nullptr)
		return 0;
	// Its pad byte goes out with it: zeroed, not what the stack held.
	pictlv_msp_options o;
	memset(&o, 0, sizeof o);
	const struct pic_msp_options *s = pic->pic_msp;
	o.msp_val1 = s->pmo_b0;
	o.msp_val2 = s->pmo_b1;
	o.msp_val3 = s->pmo_w[0];
	o.msp_val4 = s->pmo_w[1];
	o.msp_val5 = s->pmo_w[2];
	o.msp_val6 = s->pmo_w[3];
	// The last three bytes do not follow the numbering: pmo_b2 goes to msp_val9, pmo_b3 to
	// msp_val7 and pmo_b4 to msp_val8.
	o.msp_val9 = s->pmo_b2;
	o.msp_val7 = s->pmo_b3;
	o.msp_val8 = s->pmo_b4;
	return rtsm_info_put(&b->pic_hdr, PICTLV_MSP_OPTIONS, &o, sizeof o, c);
}

} // namespace

extern "C" {

extern uint32_t rts_pic_listeners;
extern struct rts_feature_pair rts_pic_reporters[];

// Finds the card and dispatches on op. *out is cleared first and set only by the two get ops, so a
// caller can tell from it whether there is a card to report.
int pic_request(int op, const struct pic_request_block *blk, struct pic_card **out)
{
	if (blk == nullptr || out == nullptr)
		return EINVAL;
	*out = nullptr;
	struct pic_card *p = pic_find(blk->prb_slot, blk->prb_pic);
	switch (op) {
	case 0:
		return 0;
	// An add creates nothing here. It only tells whether the position is taken, with EEXIST, or
	// free, with 0.
	case RTM_ADD:
		return p != nullptr ? EEXIST : 0;
	case RTM_CHANGE:
		if (p == nullptr)
			return ENOENT;
		// The selector bit sends the change to pic_change instead of pic_request. As in
		// call_request(), a missing handler counts as success.
		if (blk->prb_selector & PIC_SEL_ALT_CHANGE)
			return p->pic_change != nullptr ? p->pic_change(p, (void *)blk) : 0;
		return call_request(RTM_CHANGE, p, blk);
	case RTM_DELETE:
		return p != nullptr ? call_request(RTM_DELETE, p, blk) : ENOENT;
	case RTM_GET:
		*out = p;
		return p != nullptr ? 0 : ENOENT;
	// Get-next: the block names the position to start after, which need not hold a card. ENOENT
	// marks the end of a walk.
	case RTM_GET + 1:
		*out = pic_next(blk->prb_slot, blk->prb_pic);
		return *out != nullptr ? 0 : ENOENT;
	default:
		return EOPNOTSUPP;
	}
}

int rts_picmput(int op, uint32_t seq, const struct pic_card *pic, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (pic_msg *)rtsm_mbuf_alloc(&c, rts_picmlen(), 0, 1);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	fill_hdr(b->pic_hdr, op, seq);
	b->pic_idx = rts_pic_index(pic->pic_fpc_slot, pic->pic_num);
	b->i2c_id = pic->pic_i2c_id;
	b->pic_val4 = pic->pic_val[0];
	b->pic_val5 = pic->pic_val[1];
	b->pic_val6 = pic->pic_val[2];
	b->pic_flags = pic->pic_flags;
	b->pic_kind = pic->pic_kind;
	b->pictlv_present = 1;
	// Any attachment error is reported as ENOBUFS. The half-built chain is freed and the caller's
	// list is left as it was.
	if (put_attachments(b, pic, &c) != 0) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	rtsm_list_append(chain, c);
	return 0;
}

int rts_picdelmput(const struct rts_pic_del_ident *id, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (pic_msg *)rtsm_mbuf_alloc(&c, rts_picdelmlen(), 0, 1);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	fill_hdr(b->pic_hdr, RTM_DELETE, 0);
	// Without an identity the delete still goes out, with index 0 and i2c id 0 from the cleared
	// buffer.
	if (id != nullptr) {
		b->pic_idx = rts_pic_index(id->pdi_slot, id->pdi_pic);
		b->i2c_id = id->pdi_i2c_id;
	}
	rtsm_list_append(chain, c);
	return 0;
}

// Handles one request: the message becomes a block, pic_request() does the work, and a found card
// is written as the reply. Add, change and delete answer with the errno alone.
int rts_picmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (const pic_msg *)body;
	int op = m->pic_hdr.rtm_op;
	struct pic_request_block blk;
	build_block(m, &blk);
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_PIC_MSG_TYPE, op);
	int error = EOPNOTSUPP;
	// Op 0, which pic_request() would accept, is kept out here and gives EOPNOTSUPP like any op
	// past get-next.
	if (op >= RTM_ADD && op <= RTM_GET + 1) {
		struct pic_card *p = nullptr;
		error = pic_request(op, &blk, &p);
		if (error == 0 && op >= RTM_GET && p != nullptr)
			error = rts_picmput(op, m->pic_hdr.rtm_seq, p, replies);
	}
	// Every path comes through here, so each install is matched by one leave. A return added above
	// would break that pairing.
	rts_feature_req_leave(&q);
	return error;
}

// Calls each listener's callback with its own arg, the event and the card. The callback's result
// goes back to rts_feature_report().
void rts_pic_report(int event, struct pic_card *pic)
{
	static const struct rts_feature_array a = {"rts_pic_listeners", &rts_pic_listeners,
						   rts_pic_reporters, RTS_FEV_1_TO_3, 0};
	rts_feature_report(&a, event, [&](const struct rts_feature_pair &lp) {
		return ((rts_reporter_fn)lp.callback)(lp.arg, event, pic, 0, 0, 0);
	});
}

int rts_pic_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *pic = (const struct pic_card *)obj;
	// The ring is asked first, so no message is built for a client that would not receive it.
	if (pic == nullptr || !rts_feature_would_receive(ring, RTS_PIC_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (int e = rts_picmput(event, 0, pic, &chain)) {
		printf("In %s,  rts_picmput returned error code %d", "rts_pic_reporter", e);
		// The ring gets no message for this event, so its sequence for type 68 is bumped instead.
		rts_bumpseq(ring, 0, RTS_PIC_MSG_TYPE);
		return e;
	}
	return rts_input_idl(chain, 0, ring, 255, RTS_PIC_FILTER_LIST, nullptr);
}

// The card table is printed by nothing in this system.
void pic_dump_picm(void) {}

} // extern "C"
