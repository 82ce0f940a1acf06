// Replication of interface cards (ifstate type 34): the record's steps the
// card owners call, and the methods that give a client a card's message,
// its delete, its summary and its trace line.

#include "netrtsock/feature/rtsock_pic.h"

#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// Steps back from the address of the card's pic_ifstate member to the card, so a non-null slot
// must point into a struct pic_card. Null means that no card is attached any more.
struct pic_card *card_of(struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	return (struct pic_card *)((char *)slot - offsetof(struct pic_card, pic_ifstate));
}

// Goes from the info part back to its record. The result can be null, which both summary() and
// rts_picdelmput() test for.
const struct rts_pic_del_ident *ident_of(void *info)
{
	auto *r = (struct rts_feature_ifstate *)IFS_FROM_INFO(info);
	return (const struct rts_pic_del_ident *)r->fi_del_ident;
}

// The three values a summary and a trace line give: from the card, or
// from the identity once it is gone (flags 0).
void summary(struct ifstate **slot, void *info, uint16_t v[3])
{
	v[0] = v[1] = v[2] = 0;
	if (const struct pic_card *p = card_of(slot)) {
		v[0] = rts_pic_index(p->pic_fpc_slot, p->pic_num);
		v[1] = p->pic_i2c_id;
		v[2] = p->pic_flags;
	} else if (const struct rts_pic_del_ident *id = ident_of(info)) {
		v[0] = rts_pic_index(id->pdi_slot, id->pdi_pic);
		v[1] = id->pdi_i2c_id;
	}
}

// The owner is the address of the rtcb_ifs_client member inside a routecb_t, not the start of the
// routecb_t.
routecb_t *owner_rtcb(void *owner)
{
	return owner != nullptr
		   ? (routecb_t *)((char *)owner - offsetof(routecb_t, rtcb_ifs_client))
		   : nullptr;
}

// Takes over the chain whatever happens: on failure, a null owner included, it is freed here.
// Callers must not touch it after the call.
int hand_over(struct mbuf *chain, void *info, void *owner)
{
	routecb_t *rtcb = owner_rtcb(owner);
	int e = rtcb != nullptr ? rts_inputifstate_idl(chain, info, rtcb) : EINVAL;
	if (e != 0)
		rtsm_mbuf_free(chain);
	return e;
}

} // namespace

extern "C" {

int rts_pic_ifstate_attach(struct pic_card *pic)
{
	return rts_feature_attach(&pic->pic_ifstate, RTS_PIC_IFSTATE_TYPE,
				  sizeof(struct rts_feature_ifstate), 1, nullptr);
}

int rts_pic_ifstate_change(struct pic_card *pic)
{
	return pic->pic_ifstate != nullptr ? rts_feature_change(pic->pic_ifstate, 0) : ENOENT;
}

// The identity is taken from the card before the detach, because the delete message is written
// later from the record, when the card can no longer be read.
int rts_pic_ifstate_detach(struct pic_card *pic)
{
	if (pic->pic_ifstate == nullptr)
		return ENOENT;
	struct rts_pic_del_ident id = {pic->pic_fpc_slot, pic->pic_num, pic->pic_i2c_id};
	return rts_feature_detach(pic->pic_ifstate, &id, sizeof id);
}

static int rts_picasyncdelmsg(void *info, void *owner)
{
	struct mbuf *chain = nullptr;
	if (int e = rts_picdelmput(ident_of(info), &chain)) {
		printf("In rts_picasyncdelmsg, rts_picdelmput returned error code %d", e);
		return e;
	}
	return hand_over(chain, info, owner);
}

// The delete is split off first since it works from the saved identity. Every other op needs the
// live card and gives EINVAL without one.
static int rts_picasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	if (op == RTM_DELETE)
		return rts_picasyncdelmsg(info, owner);
	const struct pic_card *p = card_of(slot);
	if (p == nullptr)
		return EINVAL;
	struct mbuf *chain = nullptr;
	if (int e = rts_picmput(op, 0, p, &chain)) {
		kern_log(LOG_ERR, "%s : rts_picmput returned error code %d\n", "rts_picasyncmsg", e);
		return e;
	}
	return hand_over(chain, info, owner);
}

// A null buf asks for the size alone. The 6 bytes are the three 16-bit values of summary(): index,
// i2c id and flags.
static int rts_pic_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	if (buf != nullptr) {
		uint16_t v[3];
		summary(slot, info, v);
		memcpy(buf, v, RTS_PIC_INFO_SIZE);
	}
	return RTS_PIC_INFO_SIZE;
}

static void rts_pic_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	uint16_t v[3];
	// Goes through the same summary() as the info method, so a removed card still shows its index
	// and i2c id, with flags 0.
	summary(ifs->rts_ifs_ptr, IFS_INFO(ifs), v);
	snprintf(buf, size, "%s  PIC: idx 0x%x i2c id 0x%x flags 0x%x\n", tag, v[0], v[1], v[2]);
}

// The slots are positional, so the order must match struct ifstate_methods.
const struct ifstate_methods rts_pic_methods = {
    rts_picasyncmsg, nullptr, nullptr, rts_feature_ifstate_free, rts_pic_ifstate_info,
    nullptr,         rts_feature_get_handle, rts_pic_log, nullptr};

void rts_pic_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_PIC_IFSTATE_TYPE, &rts_pic_methods, 0);
}

} // extern "C"

// Registers the methods during kernel startup. Type 34 records depend on this table for their
// messages and for being freed.
SYSINIT(rts_pic_ifstate, RTS_FEATURE_IFSTATE_STEP, RTS_FEATURE_IFSTATE_ORDER, rts_pic_ifstate_init,
	nullptr);
