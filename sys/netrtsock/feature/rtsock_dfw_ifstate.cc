// Replication of firewall filters (ifstate type 7): the record the filter
// engine attaches, changes and detaches with every add, replace and
// delete, and the methods that give a client a filter's header message,
// its delete, its summary and its trace line.

#include "netrtsock/feature/rtsock_dfw.h"

#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include "idl/idl_gen.h"

namespace {

// Goes back from the address of a filter's dfw_ifstate field to the filter around it. Null comes
// back for a null slot and for one that holds no record; summary() then falls back to the record,
// while rts_dfwasyncmsg() refuses.
dfw_t *filter_of(struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	return reinterpret_cast<dfw_t *>(reinterpret_cast<char *>(slot) -
					 offsetof(dfw_t, dfw_ifstate));
}

// The cast holds only while the ifstate is at the very start of rts_dfw_ifstate, so di_head has to
// stay its first member.
rts_dfw_ifstate *rec_of(void *info)
{
	return reinterpret_cast<rts_dfw_ifstate *>(IFS_FROM_INFO(info));
}

// The owner is the rtcb_ifs_client member inside a socket's control block, not the block itself.
routecb_t *owner_rtcb(void *owner)
{
	return owner != nullptr
		   ? reinterpret_cast<routecb_t *>(static_cast<char *>(owner) -
						   offsetof(routecb_t, rtcb_ifs_client))
		   : nullptr;
}

// Uses up the chain whatever the result: on an error, a null owner (EINVAL) included, it is freed
// here, so callers just return the code.
int hand_over(struct mbuf *chain, void *info, void *owner)
{
	routecb_t *rtcb = owner_rtcb(owner);
	int e = rtcb != nullptr ? rts_inputifstate_idl(chain, info, rtcb) : EINVAL;
	if (e != 0)
		rtsm_mbuf_free(chain);
	return e;
}

void stamp(struct ifstate *ifs)
{
	ifs->rts_ifs_pid = uint32_t(rts_ifstate_sender_pid());
	ifs->rts_ifs_rtsid = uint8_t(rts_ifstate_sender_rtsid());
}

// Index, family and flavor: from the filter while it lives (flavor 0 in
// a summary), from the record after its delete.
struct dfw_summary {
	uint32_t index;
	uint8_t af, flavor;
};

// The record is read only when the slot leads to no filter, because its di_ fields have no values
// until the detach fills them.
dfw_summary summary(struct ifstate **slot, const rts_dfw_ifstate *r, bool live_flavor)
{
	if (const dfw_t *f = filter_of(slot))
		return {f->dfw_index, f->dfw_af,
			uint8_t(live_flavor && f->dfw_dph != nullptr ? f->dfw_dph->dph_flavor : 0)};
	return {r->di_index, r->di_af, r->di_flavor};
}

} // namespace

extern "C" {

void rts_dfw_ifstate_attach(dfw_t *f)
{
	// The size is that of the whole rts_dfw_ifstate, not of a bare ifstate, since the detach later
	// writes index, family, flavor and name into the same allocation. Passing the field's address
	// is what lets filter_of() find the filter again.
	rts_feature_attach(&f->dfw_ifstate, RTS_DFW_IFSTATE_TYPE, sizeof(rts_dfw_ifstate), 1,
			   nullptr);
}

void rts_dfw_ifstate_change(dfw_t *f)
{
	if (f->dfw_ifstate != nullptr)
		rts_feature_change(f->dfw_ifstate, 0);
}

// The record leaves the filter here whatever happens: the engine frees
// the filter next. Without memory for the name the delete goes out with
// an empty one.
void rts_dfw_ifstate_detach(dfw_t *f)
{
	struct ifstate *ifs = f->dfw_ifstate;
	if (ifs == nullptr)
		return;
	auto *r = reinterpret_cast<rts_dfw_ifstate *>(ifs);
	stamp(ifs);
	// Everything a later delete message or summary needs is copied before the delete is queued, as
	// the filter's memory can't be counted on afterwards.
	r->di_index = f->dfw_index;
	r->di_af = f->dfw_af;
	const dfw_program_header *h = f->dfw_dph;
	r->di_flavor = h != nullptr ? h->dph_flavor : 0;
	// The name may fill its field with no terminator, hence the bounded length. The zeroed extra
	// byte ends the copy: "abc" gives n = 3 and a 4-byte allocation. Without a program header n is
	// 0 and the copy is an empty string.
	size_t n = h != nullptr ? strnlen(h->dph_name, DFW_NAME_LEN) : 0;
	auto *name = static_cast<char *>(malloc(n + 1, M_IFSTATE, M_WAITOK | M_ZERO));
	if (name != nullptr)
		memcpy(name, h != nullptr ? h->dph_name : "", n);
	else
		kern_log(LOG_ERR, "Allocation Failed for filter (%.*s)\n", int(n),
			 h != nullptr ? h->dph_name : "");
	r->di_head.fi_del_ident = name;
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

uint32_t rts_dfwdelmlen(void)
{
	return RTS_DFW_MSG_LEN;
}

// The delete: a 68-byte record and a zeroed 344-byte header image that
// carries only the name.
int rts_dfwdelmput(const rts_dfw_ifstate *rec, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = static_cast<dfw_msg *>(rtsm_mbuf_alloc(&c, sizeof(dfw_msg), 0, 1));
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof *b);
	b->dfwm_hdr.rtm_version = RTS_DFW_MSG_VERSION;
	b->dfwm_hdr.rtm_type = RTS_DFW_MSG_TYPE;
	b->dfwm_hdr.rtm_op = RTM_DELETE;
	b->dfwm_hdr.rtm_hdrlen = RTS_DFW_MSG_LEN;
	// 68 + 344 = 412 bytes; 344 is already a multiple of 4, so no padding is added as in
	// rts_dfwmput().
	b->dfwm_hdr.rtm_msglen = RTS_DFW_MSG_LEN + DFW_HDR_LEN;
	b->dfwm_af = rec->di_af;
	b->dfwm_index = rec->di_index;
	auto *img = static_cast<uint8_t *>(rts_idl_alloc(DFW_HDR_LEN, &c));
	if (img == nullptr) {
		rtsm_mbuf_free(c);
		return ENOBUFS;
	}
	memset(img, 0, DFW_HDR_LEN);
	if (const char *name = static_cast<const char *>(rec->di_head.fi_del_ident))
		memcpy(img + offsetof(dfw_program_header, dph_name), name,
		       strnlen(name, DFW_NAME_LEN));
	b->dfwm_data = {img, DFW_HDR_LEN};
	// The chain is appended only when complete, so a failure leaves the caller's list as it was.
	rtsm_list_append(chain, c);
	return 0;
}

static int rts_dfwasyncdelmsg(void *info, void *owner)
{
	struct mbuf *chain = nullptr;
	if (int e = rts_dfwdelmput(rec_of(info), &chain))
		return e;
	return hand_over(chain, info, owner);
}

static int rts_dfwasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	// Deletes branch off before the filter is looked up, because they are built from the record
	// alone.
	if (op == RTM_DELETE)
		return rts_dfwasyncdelmsg(info, owner);
	const dfw_t *f = filter_of(slot);
	if (f == nullptr || f->dfw_dph == nullptr)
		return EINVAL;
	struct mbuf *chain = nullptr;
	uint32_t total = uint32_t(dfw_image_size(f->dfw_dph));
	// With whole at 0 only the 344-byte header is sent and the dlen of 0 is ignored, yet total
	// still tells the client the size of the full program.
	if (rts_dfwmput(op, 0, f->dfw_af, f->dfw_index, total, 0, 0, f->dfw_dph, 0, &chain))
		return ENOBUFS;
	return hand_over(chain, info, owner);
}

static int rts_dfw_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	// A null buffer just asks for the size. Otherwise bytes 0-3 take the index in host order, 4
	// the family, 5 the flavor, and 6-19 stay zero.
	if (buf != nullptr) {
		dfw_summary s = summary(slot, rec_of(info), false);
		auto *p = static_cast<uint8_t *>(buf);
		memset(p, 0, RTS_DFW_INFO_SIZE);
		memcpy(p, &s.index, 4);
		p[4] = s.af;
		p[5] = s.flavor;
	}
	return RTS_DFW_INFO_SIZE;
}

static void rts_dfw_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	dfw_summary s = summary(ifs->rts_ifs_ptr, reinterpret_cast<rts_dfw_ifstate *>(ifs), true);
	snprintf(buf, size, "%s  DFW: af %d fil %d flav %d\n", tag, s.af, int(s.index), s.flavor);
}

static void *rts_dfw_filter_object(struct ifstate *ifs, int *kind)
{
	// The kind is set even when no filter is found and null is returned.
	if (kind != nullptr)
		*kind = RTS_DFW_OBJ_TYPE;
	return filter_of(ifs->rts_ifs_ptr);
}

static void rts_dfw_ifstate_free(struct ifstate *ifs)
{
	rts_feature_ifstate_free(ifs);
}

static void *rts_dfw_get_handle(struct ifstate *ifs, int kind)
{
	return rts_feature_get_handle(ifs, kind);
}

// The entries are matched by position, so the null ones must keep their places.
const struct ifstate_methods rts_dfw_methods = {
    rts_dfwasyncmsg,      nullptr, nullptr, rts_dfw_ifstate_free, rts_dfw_ifstate_info,
    nullptr,              rts_dfw_get_handle, rts_dfw_log, rts_dfw_filter_object};

void rts_dfw_ifstate_init(const void *)
{
	// Binds the table to the same type number that rts_dfw_ifstate_attach() gives its records.
	rts_feature_ifstate_register(RTS_DFW_IFSTATE_TYPE, &rts_dfw_methods, 0);
}

} // extern "C"

SYSINIT(rts_dfw_ifstate, RTS_FEATURE_IFSTATE_STEP, RTS_FEATURE_IFSTATE_ORDER, rts_dfw_ifstate_init,
	nullptr);
