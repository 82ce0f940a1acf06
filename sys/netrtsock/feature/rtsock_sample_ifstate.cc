// Replication of the sampling module's objects (ifstate type 18): adds and
// changes are taken without a message; a delete goes out as a bare
// type-40 record naming no object.

#include "netrtsock/feature/rtsock_modfam.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"

#include "idl/idl_gen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t SAMPLE_CLEARED_WORD = 88;

// Steps back from the so_ifstate member to its object. Null means that the object is no longer
// attached.
struct rts_sample_obj *obj_of(struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	return (struct rts_sample_obj *)((char *)slot - offsetof(struct rts_sample_obj, so_ifstate));
}

// The cast holds only while the ifstate is the first member of struct rts_sm_ifstate.
struct rts_sm_ifstate *rec_of(struct ifstate *ifs)
{
	return (struct rts_sm_ifstate *)ifs;
}

// Marks the record with the process and routing-socket id behind the current step. Attach, change
// and detach all stamp it, so it shows the latest one.
void stamp(struct ifstate *ifs)
{
	ifs->rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	ifs->rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// The object's bytes as a summary shows them: the word at 88 cleared.
void copy_obj(void *to, const struct rts_sample_obj *o)
{
	memcpy(to, o, RTS_SAMPLE_OBJ_SIZE);
	memset((char *)to + SAMPLE_CLEARED_WORD, 0, 4);
}

// The chain is freed here when it cannot be handed over, also when there is no owner. The saved
// bytes are not used, as the message names no object.
int rts_sample_asyncdelmsg(void *info, void *owner)
{
	struct mbuf *chain = nullptr;
	if (int e = rts_sample_delmput(nullptr, &chain)) {
		kern_log(LOG_ERR, "%s : rts_sample_delmput() returned %d\r\n",
			 "rts_sample_asyncdelmsg", e);
		return e;
	}
	routecb_t *rtcb = rts_ifs_owner_rtcb(owner);
	int e = rtcb != nullptr ? rts_inputifstate_idl(chain, info, rtcb) : EINVAL;
	if (e != 0)
		rtsm_mbuf_free(chain);
	return e;
}

int rts_sample_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	if (op == RTM_DELETE)
		return rts_sample_asyncdelmsg(info, owner);
	// Success without a message, provided the object is still attached.
	return obj_of(slot) != nullptr ? 0 : EINVAL;
}

// Frees the saved bytes that rts_sm_detach() left in the record, then the map, and the record last
// because it holds both pointers.
void rts_sample_ifstate_free(struct ifstate *ifs)
{
	struct rts_sm_ifstate *r = rec_of(ifs);
	free(r->smi_saved, M_IFSTATE);
	rts_feature_sets_free(&r->smi_ack, 1, RTS_SAMPLE_IFSTATE_TYPE);
	free(r, M_IFSTATE);
}

// Returns the size alone when out is null. Otherwise a live object is preferred, then the copy
// saved at detach, and with neither the result is all zeros.
int rts_sample_ifstate_info(struct ifstate **slot, void *info, void *out)
{
	if (out == nullptr)
		return RTS_SAMPLE_OBJ_SIZE;
	memset(out, 0, RTS_SAMPLE_OBJ_SIZE);
	if (const struct rts_sample_obj *o = obj_of(slot))
		copy_obj(out, o);
	else if (const void *saved = rec_of(IFS_FROM_INFO(info))->smi_saved)
		memcpy(out, saved, RTS_SAMPLE_OBJ_SIZE);
	return RTS_SAMPLE_OBJ_SIZE;
}

void *rts_sample_get_handle(struct ifstate *ifs, int kind)
{
	// The acknowledgement map is the one handle offered; other kinds get null.
	return kind == IFS_HANDLE_MAP ? &rec_of(ifs)->smi_ack : nullptr;
}

void rts_sample_log(struct ifstate *, const char *tag, char *buf, int size, int)
{
	snprintf(buf, size, "%s  SAMPLE: \n", tag);
}

} // namespace

extern "C" {

const struct ifstate_methods rts_sample_methods = {
    rts_sample_asyncmsg, nullptr, nullptr, rts_sample_ifstate_free, rts_sample_ifstate_info,
    nullptr, rts_sample_get_handle, rts_sample_log, nullptr};

uint32_t rts_sample_delmlen(void)
{
	return sizeof(sample_msg);
}

// The argument is ignored, which is why the caller can pass null. The list is extended only once
// the message is complete.
int rts_sample_delmput(void *, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *b = (sample_msg *)rtsm_mbuf_alloc(&c, sizeof(sample_msg), 0, 1);
	if (b == nullptr)
		return ENOBUFS;
	memset(b, 0, sizeof(*b));
	b->sm_hdr.rtm_version = RTS_SAMPLE_VERSION;
	b->sm_hdr.rtm_type = RTS_SAMPLE_MSG_TYPE;
	b->sm_hdr.rtm_op = RTM_DELETE;
	b->sm_hdr.rtm_msglen = sizeof(*b);
	b->sm_hdr.rtm_hdrlen = sizeof(*b);
	rtsm_list_append(chain, c);
	return 0;
}

// The record and its map are had (waiting) before the add is queued.
int rts_sm_attach(struct ifstate **slot, int type)
{
	// This call may sleep, so it must not be made where waiting is forbidden. With the memory in
	// hand, only rts_ifstate_new() can still report an error.
	auto *r = (struct rts_sm_ifstate *)malloc(sizeof(struct rts_sm_ifstate), M_IFSTATE,
						  M_WAITOK | M_ZERO);
	rts_feature_sets_alloc(&r->smi_ack, 1, type);
	void *tail = nullptr;
	// On failure the map goes before the record that holds it, and nothing stays behind.
	if (int e = rts_ifstate_new(&r->smi_ifs, type, slot, &tail, 0, 0)) {
		rts_feature_sets_free(&r->smi_ack, 1, type);
		free(r, M_IFSTATE);
		return e;
	}
	// Stamped only after rts_ifstate_new() has succeeded, since a failed record is already freed.
	stamp(&r->smi_ifs);
	return 0;
}

int rts_sm_change(struct ifstate *ifs)
{
	if (ifs == nullptr)
		return ENOENT;
	void *tail = nullptr;
	int e = rts_ifstate_chg(ifs, &tail, 0);
	// The stamp is renewed even when queueing the change failed; the error is still returned.
	stamp(ifs);
	return e;
}

int rts_sm_detach(struct ifstate *ifs, void *saved)
{
	// The record takes ownership of saved, and rts_sample_ifstate_free() releases it. The pointer
	// and the stamp are set before the delete starts, because the record may be gone once it has.
	rec_of(ifs)->smi_saved = saved;
	stamp(ifs);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	return 0;
}

int rts_sample_ifstate_attach(struct rts_sample_obj *o)
{
	return rts_sm_attach(&o->so_ifstate, RTS_SAMPLE_IFSTATE_TYPE);
}

int rts_sample_ifstate_change(struct rts_sample_obj *o)
{
	return rts_sm_change(o->so_ifstate);
}

int rts_sample_ifstate_detach(struct rts_sample_obj *o)
{
	if (o->so_ifstate == nullptr)
		return ENOENT;
	// Checked for an attached record first, so the copy is not allocated for nothing. It is taken
	// while the object can still be read, and copy_obj() clears the word at 88 in it as in a live
	// summary.
	void *saved = malloc(RTS_SAMPLE_OBJ_SIZE, M_IFSTATE, M_WAITOK);
	copy_obj(saved, o);
	return rts_sm_detach(o->so_ifstate, saved);
}

void rts_sample_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_SAMPLE_IFSTATE_TYPE, &rts_sample_methods, 0);
}

} // extern "C"

// Registers the type 18 methods during kernel startup, in the late ifstate step.
SYSINIT(rts_sample_ifstate, RTS_FEATURE_IFSTATE_LATE_STEP, RTS_FEATURE_IFSTATE_LATE_ORDER,
	rts_sample_ifstate_init, nullptr);
