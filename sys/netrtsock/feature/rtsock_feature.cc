// The feature families' shared skeleton and their listener arrays.

#include "netrtsock/feature/rtsock_feature.h"

#include "netrtsock/feature/rtsock_cos.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/libkern.h"

extern "C" {

// The listener arrays of the families whose reports the routing socket
// carries; each family's register call is the one helper over its array.
#define FEATURE_ARRAY(count, pairs, regname, events)                            \
	uint32_t count;                                                         \
	struct rts_feature_pair pairs[RTS_FEATURE_PAIRS];                       \
	static const struct rts_feature_array fa_##count = {#count, &count, pairs, events, 0}; \
	int regname(int flag, rts_reporter_fn fn, void *arg)                    \
	{                                                                       \
		return rts_feature_register(&fa_##count, flag, (rts_feature_cb)fn, arg); \
	}
// Keeps bounded arrays of listener callbacks and supplies the steps shared by request handlers and
// replication records. A handler brackets its work with install and leave, which swap
// current_rtcb; rts_feature_would_receive reads that same global to recognise the writing socket.
// A record is built by attach, restamped by change, and given its delete identity by detach, after
// which the free routine releases everything it owns. The record routines cast between struct
// ifstate and the family record, so fi_ifs must stay the first member.
FEATURE_ARRAY(rts_dfwmlisteners, rts_dfwmreporters, rts_dfwmregister, RTS_FEV_1_TO_3)
FEATURE_ARRAY(rts_pkcsreplylisteners, rts_pkcsreplyreporters, rts_pkcsreplyregister,
	      RTS_FEV_ADD)
FEATURE_ARRAY(rts_samp_listeners, rts_sample_reporters, rts_samp_register, RTS_FEV_ALL)
FEATURE_ARRAY(rts_mon_listeners, rts_monitor_reporters, rts_mon_register, RTS_FEV_ALL)
FEATURE_ARRAY(rts_mon_state_listeners, rts_mon_state_reporters, rts_mon_state_register,
	      RTS_FEV_ALL)
FEATURE_ARRAY(rts_asp_cfglisteners, rts_asp_cfgreporters, rts_asp_cfgregister, RTS_FEV_1_TO_3)
FEATURE_ARRAY(rts_asp_ipseclisteners, rts_asp_ipsecreporters, rts_asp_ipsecregister,
	      RTS_FEV_ADD)
FEATURE_ARRAY(rts_l2tp_listeners, rts_l2tp_reporters, rts_l2tp_register, RTS_FEV_ADD)
FEATURE_ARRAY(rts_pic_listeners, rts_pic_reporters, rts_pic_register, RTS_FEV_1_TO_3)
FEATURE_ARRAY(rts_ksync_listeners, rts_ksync_reporters, rts_ksync_register, RTS_FEV_1_TO_3)
FEATURE_ARRAY(rts_async_opaque_listeners, rts_async_opaque_reporters,
	      rts_async_opaque_register, RTS_FEV_ADD)
FEATURE_ARRAY(rts_ksdblistener_cnt, rts_ksdbreporters, rts_ksdb_register, RTS_FEV_ALL)
#undef FEATURE_ARRAY

const struct rts_feature_array *const rts_feature_arrays[] = {
    &fa_rts_dfwmlisteners,
    &rts_cos_arrays[0], &rts_cos_arrays[1], &rts_cos_arrays[2], &rts_cos_arrays[3],
    &rts_cos_arrays[4], &rts_cos_arrays[5], &rts_cos_arrays[6], &rts_cos_arrays[7],
    &rts_cos_arrays[8], &rts_cos_arrays[9],
    &fa_rts_pkcsreplylisteners,
    &fa_rts_samp_listeners,
    &fa_rts_mon_listeners,
    &fa_rts_mon_state_listeners,
    &fa_rts_asp_cfglisteners,
    &fa_rts_asp_ipseclisteners,
    &fa_rts_l2tp_listeners,
    &fa_rts_pic_listeners,
    &fa_rts_ksync_listeners,
    &fa_rts_async_opaque_listeners,
    &fa_rts_ksdblistener_cnt,
};
// Computed here because the header declares the list without a size. A new FEATURE_ARRAY must also
// be entered in the list by hand to be counted.
const unsigned rts_feature_narrays = sizeof(rts_feature_arrays) / sizeof(rts_feature_arrays[0]);

// Equal pairs are not merged on adding: a pair registered twice takes two slots and needs two
// removals.
int rts_feature_register(const struct rts_feature_array *a, int flag, rts_feature_cb cb,
			 void *arg)
{
	uint32_t &n = *a->fa_count;
	struct rts_feature_pair *p = a->fa_pairs;
	if (flag == 0) {
		if (n >= RTS_FEATURE_PAIRS)
			return 0;
		p[n++] = {cb, arg};
		return 1;
	}
	for (uint32_t i = 0; i < n; i++) {
		if (p[i].callback != cb || p[i].arg != arg)
			continue;
		// Closes the gap while keeping registration order, which is the order reports call in.
		// With n = 4 and i = 1, two pairs move down.
		memmove(&p[i], &p[i + 1], (n - i - 1) * sizeof(p[0]));
		p[--n] = {nullptr, nullptr};
		return 1;
	}
	return 0;
}

// An adds-only array passes event 1 alone; a 1-to-3 array drops 0 and 4.
int rts_feature_event_passes(const struct rts_feature_array *a, int event)
{
	switch (a->fa_events) {
	case RTS_FEV_1_TO_3: return event >= 1 && event <= 3;
	case RTS_FEV_ADD: return event == 1;
	default: return 1;
	}
}

// The request's per-client set: two inline words up to 64 clients, else
// the array the control block points to.
static void client_set_clear(routecb_t *rtcb)
{
	if (rtcb->rtcb_client_bits > 64) {
		auto *bits = (uint8_t *)(uintptr_t)rtcb->rtcb_client_map;
		// Rounds up to whole bytes: 65 clients clear 9 bytes. A null array is left alone.
		if (bits != nullptr)
			memset(bits, 0, (size_t)(rtcb->rtcb_client_bits + 7) / 8);
		return;
	}
	rtcb->rtcb_client_map = 0;
}

// The previous current_rtcb is kept in q, so requests can nest provided each install is matched by
// a leave on the same q, innermost first.
void rts_feature_req_install(struct rts_feature_req *q, routecb_t *rtcb, int type, int op)
{
	q->fq_saved = current_rtcb;
	q->fq_rtcb = rtcb;
	current_rtcb = rtcb;
	rtcb->rtm_type = (uint8_t)type;
	rtcb->rtm_op = (uint8_t)op;
	rtcb->rtcb_req_flag = 0;
	client_set_clear(rtcb);
}

// Clears the client set again so that no bit marked during this request carries into the next, and
// drops the two request pointers before restoring the outer socket.
void rts_feature_req_leave(struct rts_feature_req *q)
{
	routecb_t *rtcb = q->fq_rtcb;
	rtcb->rtm_type = 0;
	rtcb->rtm_op = 0;
	rtcb->rtcb_req_flag = 0;
	rtcb->rtcb_addi = nullptr;
	rtcb->rtcb_pfestati = nullptr;
	client_set_clear(rtcb);
	current_rtcb = q->fq_saved;
}

// Checks run from the general to the version-specific. With fixed = 100 and a current version,
// lengths 80 (message) and 60 (header) give EMSGSIZE, while 120 and 60 give EINVAL, provided 60
// meets the legacy minimum.
int rts_feature_len_check(const struct rts_legacy_hdr *h, uint8_t cur_version, uint32_t fixed)
{
	if (h->rtm_hdrlen < RTS_LEGACY_HDRLEN)
		return EINVAL;
	if (h->rtm_msglen < h->rtm_hdrlen)
		return EMSGSIZE;
	// Older layouts may be shorter than the current fixed part, so they skip the two tests below.
	if (h->rtm_version < cur_version)
		return 0;
	if (h->rtm_msglen < fixed)
		return EMSGSIZE;
	if (h->rtm_hdrlen < fixed)
		return EINVAL;
	return 0;
}

int rts_feature_len_check_whole(const struct rts_legacy_hdr *h, uint8_t cur_version,
				uint32_t fixed)
{
	if (int e = rts_feature_len_check(h, cur_version, fixed))
		return e;
	// Only an older version can fail here, since the first check returned early for it.
	return h->rtm_msglen < fixed ? EMSGSIZE : 0;
}

int rts_feature_would_receive(struct rts_ring *ring, int type)
{
	if (ring == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	routecb_t *writer = current_rtcb;
	struct rts_listener *rl;
	TAILQ_FOREACH(rl, &ring->rr_head, rl_type_link) {
		routecb_t *r = rl->rl_rtcb;
		// With no current request every listener counts. Echo bits are indexed modulo 64, so type
		// 72 uses bit 8 and shares it with type 8.
		if (writer == nullptr || r != writer ||
		    (r->rtcb_echo_types & (1ULL << (type % 64))) ||
		    (r->rtcb_listen_flags & RTS_LISTEN_OWN))
			return 1;
	}
	return 0;
}

static void stamp(struct ifstate *ifs)
{
	ifs->rts_ifs_pid = (uint32_t)rts_ifstate_sender_pid();
	ifs->rts_ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// The acknowledgement bitmap is taken without waiting and kept as it comes:
// without one the library records no acknowledgement for the object (as
// after a change of the client count), but the object still replicates.
int rts_feature_attach(struct ifstate **slot, int type, size_t recsize, int ack,
		       struct rts_feature_ifstate **out)
{
	return rts_feature_attach_init(slot, type, recsize, ack, nullptr, 0, out);
}

int rts_feature_attach_init(struct ifstate **slot, int type, size_t recsize, int ack,
			    const void *init, size_t tail_len, struct rts_feature_ifstate **out)
{
	auto *rec = (struct rts_feature_ifstate *)malloc(recsize, M_IFSTATE, M_WAITOK | M_ZERO);
	if (rec == nullptr)
		return ENOMEM;
	// The extra fields are copied only if they fit behind the common head; otherwise the record
	// keeps its zeroes and the attach still goes on.
	if (init != nullptr && sizeof(*rec) + tail_len <= recsize)
		memcpy(rec + 1, init, tail_len);
	if (ack && !ifs_type_inline(type)) {
		size_t words = (size_t)(ifs_max_clients + 1) / 64;
		rec->fi_ack = (uint64_t *)malloc((words ? words : 1) * sizeof(uint64_t), M_IFSTATE,
						 M_NOWAIT | M_ZERO);
	}
	void *tail = nullptr;
	int e = rts_ifstate_new(&rec->fi_ifs, type, slot, &tail, 0, 0);
	// On failure the bitmap and record are still owned here and are both freed, so the caller has
	// nothing to undo.
	if (e != 0) {
		if (rec->fi_ack != nullptr)
			free(rec->fi_ack, M_IFSTATE);
		free(rec, M_IFSTATE);
		return e;
	}
	stamp(&rec->fi_ifs);
	if (out != nullptr)
		*out = rec;
	return 0;
}

// The sender is stamped even when the change call fails, and that call's error is what the caller
// gets.
int rts_feature_change(struct ifstate *rec, uint32_t kinds)
{
	void *tail = nullptr;
	int e = rts_ifstate_chg(rec, &tail, kinds);
	stamp(rec);
	return e;
}

int rts_feature_detach(struct ifstate *rec, const void *keys, size_t keylen)
{
	// The object is about to go: without memory for its identity the
	// delete still goes out (naming nothing) rather than leaving the
	// record pointing at freed memory.
	auto *r = (struct rts_feature_ifstate *)rec;
	// The keys are copied because the record must name the object after its own memory is gone. A
	// zero length still allocates one byte, so null means only that memory ran out.
	void *id = malloc(keylen ? keylen : 1, M_IFSTATE, M_WAITOK | M_ZERO);
	if (id != nullptr && keylen != 0)
		memcpy(id, keys, keylen);
	r->fi_del_ident = id;
	stamp(rec);
	rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
	// ENOMEM reports a missing identity, not a refused delete: the delete has been issued either
	// way, so the caller must not keep using the record.
	return id != nullptr ? 0 : ENOMEM;
}

void rts_feature_ifstate_free(struct ifstate *ifs)
{
	auto *r = (struct rts_feature_ifstate *)ifs;
	if (r->fi_del_ident != nullptr)
		free(r->fi_del_ident, M_IFSTATE);
	if (r->fi_ack != nullptr)
		free(r->fi_ack, M_IFSTATE);
	free(r, M_IFSTATE);
}

// Returns the address of the bitmap pointer, not the bitmap, so a non-null result can still lead
// to a null bitmap.
void *rts_feature_get_handle(struct ifstate *ifs, int kind)
{
	auto *r = (struct rts_feature_ifstate *)ifs;
	return kind == IFS_HANDLE_MAP ? (void *)&r->fi_ack : nullptr;
}

void rts_feature_ifstate_register(int type, const struct ifstate_methods *m, uint8_t flags)
{
	int ret = rts_ifstate_register(type, m, flags);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", __FILE__, __LINE__);
}

// Takes over m: it is freed on every error, so callers must not touch it after the call. The owner
// points at the client member inside a routecb_t, and subtracting the member's offset recovers the
// socket.
int rts_feature_deliver_fixed(struct mbuf *m, void *info, void *owner)
{
	routecb_t *rtcb = owner != nullptr
			      ? (routecb_t *)((char *)owner - offsetof(routecb_t, rtcb_ifs_client))
			      : nullptr;
	if (rtcb == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	int e = rts_inputifstate(m, info, rtcb);
	if (e != 0)
		m_freem(m);
	return e;
}

} // extern "C"
