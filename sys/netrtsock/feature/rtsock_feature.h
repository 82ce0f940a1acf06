#pragma once
// The shape every feature family shares: listener arrays with their
// register and report rules, the routing socket's reporter skeleton, the
// request install/leave pair, the fixed-layout length check, and the
// attach/change/detach/client-message steps of a family's replication
// record. A family adds only its layouts, writers and objects.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/types.h"

#define RTS_FEATURE_PAIRS 8

// The start-up steps that register the families' replication types (with
// rts_feature_ifstate_register): most at 0x3200000 order 1; class of
// service, sampling and monitoring at 0x3800000 order 0.
#define RTS_FEATURE_IFSTATE_STEP ((enum sysinit_sub_id)0x3200000)
#define RTS_FEATURE_IFSTATE_ORDER 1
#define RTS_FEATURE_IFSTATE_LATE_STEP ((enum sysinit_sub_id)0x3800000)
#define RTS_FEATURE_IFSTATE_LATE_ORDER 0

// A listener's callback is stored untyped; each family's report calls it
// with the family's own argument list.
typedef void (*rts_feature_cb)(void);
struct rts_feature_pair {
	rts_feature_cb callback;
	void *arg;
};

// Which events an array passes on.
#define RTS_FEV_ALL 0       // every event
#define RTS_FEV_1_TO_3 1    // add, change, delete
#define RTS_FEV_ADD 2       // adds only

// One listener array: its count and pairs, and the family's rules.
struct rts_feature_array {
	const char *fa_name;             // the count's symbol
	uint32_t *fa_count;
	struct rts_feature_pair *fa_pairs;
	uint8_t fa_events;
	uint8_t fa_first_error;          // a non-zero result stops the walk
};

// The request being served by a family handler: what install saved.
struct rts_feature_req {
	routecb_t *fq_saved;
	routecb_t *fq_rtcb;
};

// The common head of a family's replication record: the library's part,
// the delete identity and (families that hand it out) the client
// acknowledgement bitmap with its second word.
struct rts_feature_ifstate {
	struct ifstate fi_ifs;
	void *fi_del_ident;
	uint64_t *fi_ack;
	uint32_t fi_ack_word;
};

__BEGIN_DECLS
extern const struct rts_feature_array *const rts_feature_arrays[];
extern const unsigned rts_feature_narrays;

// flag 0 adds (1, or 0 when full); otherwise removes the first equal pair
// (1, or 0 when absent).
int rts_feature_register(const struct rts_feature_array *a, int flag, rts_feature_cb cb,
			 void *arg);
int rts_feature_event_passes(const struct rts_feature_array *a, int event);

void rts_feature_req_install(struct rts_feature_req *q, routecb_t *rtcb, int type, int op);
void rts_feature_req_leave(struct rts_feature_req *q);

// The fixed-layout header checks: 0, EINVAL or EMSGSIZE.
int rts_feature_len_check(const struct rts_legacy_hdr *h, uint8_t cur_version,
			  uint32_t fixed);
// The same for families whose fixed part carries addresses in the
// writer's memory: a message of any version must hold the whole fixed
// part (else EMSGSIZE), since an address cut short names memory the
// writer never gave. Older versions keep the shorter header length.
int rts_feature_len_check_whole(const struct rts_legacy_hdr *h, uint8_t cur_version,
				uint32_t fixed);

// Whether some socket on the ring would receive a message of this type
// (the writing socket only when it asked for its own messages).
int rts_feature_would_receive(struct rts_ring *ring, int type);

// Replication steps. attach allocates a zeroed record of recsize bytes
// (and the acknowledgement bitmap when ack is set), queues the add and
// stamps the sender; ENOMEM leaves nothing behind.
int rts_feature_attach(struct ifstate **slot, int type, size_t recsize, int ack,
		       struct rts_feature_ifstate **out);
// The same with the record's own fields after the common head set from
// init (tail_len bytes) before the add is queued: the queue may describe
// the record (its trace log does) before attach returns.
int rts_feature_attach_init(struct ifstate **slot, int type, size_t recsize, int ack,
			    const void *init, size_t tail_len, struct rts_feature_ifstate **out);
int rts_feature_change(struct ifstate *rec, uint32_t kinds);
int rts_feature_detach(struct ifstate *rec, const void *keys, size_t keylen);
void rts_feature_ifstate_free(struct ifstate *ifs);
void *rts_feature_get_handle(struct ifstate *ifs, int kind);
void rts_feature_ifstate_register(int type, const struct ifstate_methods *m, uint8_t flags);
int rts_feature_deliver_fixed(struct mbuf *m, void *info, void *owner);
__END_DECLS

// Calls the array's listeners in order; call(pair) makes one call with
// the family's arguments. Events the array does not pass are dropped.
template <class Call>
static inline int rts_feature_report(const struct rts_feature_array *a, int event, Call call)
{
	if (!rts_feature_event_passes(a, event))
		return 0;
	for (uint32_t i = 0; i < *a->fa_count; i++) {
		int r = call(a->fa_pairs[i]);
		if (r != 0 && a->fa_first_error)
			return r;
	}
	return 0;
}

// The reporter skeleton of a fixed-layout family: builds the message only
// when a listener will receive it; no buffer is logged and turns into a
// sequence gap; a writer whose length differs from the family's is a
// broken invariant, panicking with mismatch (name, length, written).
// write(buf) fills the buffer and returns the length written.
template <class Write>
static inline int rts_feature_fixed_report_fmt(struct rts_ring *ring, int type, uint32_t len,
					       const char *name, int filter, const void *obj,
					       const char *mismatch, Write write)
{
	if (!rts_feature_would_receive(ring, type))
		return 0;
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr) {
		kern_log(LOG_ERR, "%s: no memory\n", name);
		rts_bumpseq(ring, 0, type);
		return 0;
	}
	uint32_t put = write(mtod(m, void *));
	if (put != len)
		panic(mismatch, name, (int)len, (int)put);
	rts_input(m, 0, ring, 255, filter, obj);
	return 0;
}

template <class Write>
static inline int rts_feature_fixed_report(struct rts_ring *ring, int type, uint32_t len,
					   const char *name, int filter, const void *obj,
					   Write write)
{
	return rts_feature_fixed_report_fmt(ring, type, len, name, filter, obj,
					    "%s length mismatch", write);
}

// One client's fixed-layout message about a record: the delete from the
// kept identity, or the live object's message (EINVAL once it is gone). A
// writer that disagrees with its length panics naming it (delname for
// the delete, livename for the live message).
template <class Del, class Live>
static inline int rts_feature_asyncmsg_fixed(int op, void *info, void *owner,
					     struct ifstate **slot, uint32_t (*dellen)(void),
					     Del del, uint32_t livelen, Live live,
					     const char *delname, const char *livename)
{
	if (op != RTM_DELETE && (slot == nullptr || *slot == nullptr))
		return EINVAL;
	uint32_t len = op == RTM_DELETE ? dellen() : livelen;
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	auto *rec = (struct rts_feature_ifstate *)IFS_FROM_INFO(info);
	uint32_t got = op == RTM_DELETE ? del(rec->fi_del_ident, mtod(m, void *))
					: live(op, slot, mtod(m, void *));
	if (got != len)
		panic("%s length mismatch", op == RTM_DELETE ? delname : livename);
	return rts_feature_deliver_fixed(m, info, owner);
}
