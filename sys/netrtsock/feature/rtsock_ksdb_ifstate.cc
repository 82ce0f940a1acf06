// Session-database messages (type 91, decoded form) and their replication
// (ifstate type 48): requests over the database, the message writers, the
// reports to session listeners, and the methods that hand a client a
// session after its unit and hold the unit back until the session's delete
// has gone out.

#include "idl/idl_gen.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/ksdb.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/feature/rtsock_sysmsg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

#define KSDB_MSG_TYPE 91
#define KSDB_MSG_VERSION 98
#define KSDB_IFSTATE_TYPE 48
#define KSDB_FILTER_LIST 46
#define KSDB_SERVICE_TAG 226
#define KSDB_INFO_SIZE 12

static_assert(offsetof(ksdb_msg, ksdb_val4) == 32);
static_assert(offsetof(ksdb_msg, csid) == 40);
static_assert(offsetof(ksdb_msg, iflidx) == 48);
// The request's elements are handed to the database as they were decoded.
static_assert(sizeof(ksdb_service_info) == sizeof(struct ksdb_service_elem));
static_assert(offsetof(ksdb_service_info, svc_grp1_val1) ==
	      offsetof(struct ksdb_service_elem, kse_attr1));
static_assert(offsetof(ksdb_service_info, svc_grp2) ==
	      offsetof(struct ksdb_service_elem, kse_attr2));
static_assert(offsetof(ksdb_service_info, svc_change_mask) ==
	      offsetof(struct ksdb_service_elem, kse_named));
static_assert(offsetof(ksdb_service_info, svc_value_mask) ==
	      offsetof(struct ksdb_service_elem, kse_set));

// What a session's delete names once it is gone, and its unit's record
// (held back until this delete has reached every client).
struct rts_ksdb_del_ident {
	uint64_t kdi_csid;
	uint32_t kdi_ifl_index;
	struct ifstate *kdi_ifl_rec;
};

extern "C" {
extern uint32_t rts_ksdblistener_cnt;
extern struct rts_feature_pair rts_ksdbreporters[];
int rts_ksdbmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_ksdbmput(int op, uint32_t seq, const struct ksdb_client *c, struct mbuf **chain);
int rts_ksdb_delmput(const struct rts_ksdb_del_ident *id, struct mbuf **chain);
int rts_ksdbreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
void rts_ksdb_ifstate_init(const void *);
}

namespace {

ksdb_msg *new_msg(struct mbuf **c, int op, uint32_t seq)
{
	auto *b = (ksdb_msg *)rtsm_mbuf_alloc(c, rts_ksdbmlen(), 0, 1);
	if (b == nullptr)
		return nullptr;
	memset(b, 0, sizeof(*b));
	rts_hdr &h = b->ksdb_hdr;
	h.rtm_version = KSDB_MSG_VERSION;
	h.rtm_type = KSDB_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_msglen = rts_ksdbmlen();
	h.rtm_hdrlen = (uint16_t)rts_ksdbmlen();
	h.rtm_seq = seq;
	return b;
}

// The service sessions as one attachment; at most the session's count of
// elements are filled. Without room the message goes without it.
void put_services(ksdb_msg *b, const struct ksdb_client *c, struct mbuf **chain)
{
	uint32_t n = c->kc_nservices;
	if (n == 0)
		return;
	auto *info = (rts_msg_info *)rts_idl_alloc(sizeof(rts_msg_info), chain);
	auto *el = info != nullptr
		       ? (ksdb_service_info *)rts_idl_alloc(n * sizeof(ksdb_service_info), chain)
		       : nullptr;
	if (el == nullptr)
		return;
	memset(info, 0, sizeof(*info));
	memset(el, 0, n * sizeof(*el));
	uint32_t i = 0;
	for (const struct ksdb_service *s = c->kc_services; s != nullptr && i < n;
	     s = s->ks_next, i++) {
		el[i].svc_session_id = s->ks_id;
		el[i].svc_grp1_val1 = s->ks_attr1[0];
		el[i].svc_grp1_val2 = s->ks_attr1[1];
		el[i].svc_grp2 = s->ks_attr2;
		el[i].svc_change_mask = s->ks_present;
		el[i].svc_value_mask = s->ks_present;
	}
	info->code = KSDB_SERVICE_TAG;
	auto *seq = (ksdb_service_info_seq *)info->body.raw;
	seq->services.items = el;
	seq->services.count = i;
	rtsm_info_add(&b->ksdb_hdr, info, chain);
}

// The request block; EINVAL when the elements do not fit its count.
int build_req(const ksdb_msg *m, struct ksdb_req *r)
{
	memset(r, 0, sizeof(*r));
	r->kr_csid = m->csid;
	r->kr_ifl_index = m->iflidx.iflidx_val;
	r->kr_type = KSDB_MSG_TYPE;
	const auto &info = m->ksdb_hdr.rtm_info;
	for (uint32_t i = 0; info.items != nullptr && i < info.count; i++) {
		const rts_msg_info *a = info.items[i];
		if (a == nullptr || a->code != KSDB_SERVICE_TAG)
			continue;
		const auto *seq = (const ksdb_service_info_seq *)a->body.raw;
		if (seq->services.count > 0xffff)
			return EINVAL;
		r->kr_elems = (const struct ksdb_service_elem *)seq->services.items;
		r->kr_nelems = r->kr_elems != nullptr ? (uint16_t)seq->services.count : 0;
		break;
	}
	return 0;
}

int run(int op, const struct ksdb_req *r, struct ksdb_client **c)
{
	switch (op) {
	case 1: case 8: return ksdb_add_req(r, c);
	case 2: case 9: return ksdb_change_req(r, c);
	case 3: return ksdb_delete_req(r);
	case 4: return ksdb_get_req(r, c);
	case 5: return ksdb_getnext_req(r, c);
	default: return EOPNOTSUPP;
	}
}

bool replies(int op)
{
	return op == 4 || op == 5 || op == 8 || op == 9;
}

struct ksdb_client *client_of(struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	return (struct ksdb_client *)((char *)slot - offsetof(struct ksdb_client, kc_ifstate));
}

const struct rts_ksdb_del_ident *ident_of(const struct ifstate *ifs)
{
	return (const struct rts_ksdb_del_ident *)((const struct rts_feature_ifstate *)ifs)
	    ->fi_del_ident;
}

ifl_t *unit_of(uint32_t ifl_index)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], ifl_index) : nullptr;
}

// csid and unit from the session, or from the identity once it is gone.
void keys(struct ifstate **slot, const struct ifstate *ifs, uint64_t *csid, uint32_t *ifl)
{
	*csid = 0;
	*ifl = 0;
	if (const struct ksdb_client *c = client_of(slot)) {
		*csid = c->kc_csid;
		*ifl = c->kc_ifl_index;
	} else if (const struct rts_ksdb_del_ident *id = ident_of(ifs)) {
		*csid = id->kdi_csid;
		*ifl = id->kdi_ifl_index;
	}
}

int hand_over(struct mbuf *chain, void *info, void *owner)
{
	routecb_t *rtcb = owner != nullptr
			      ? (routecb_t *)((char *)owner - offsetof(routecb_t, rtcb_ifs_client))
			      : nullptr;
	int e = rtcb != nullptr ? rts_inputifstate_idl(chain, info, rtcb) : EINVAL;
	if (e != 0)
		rtsm_mbuf_free(chain);
	return e;
}

} // namespace

extern "C" {

int rts_ksdbmput(int op, uint32_t seq, const struct ksdb_client *c, struct mbuf **chain)
{
	struct mbuf *m = nullptr;
	ksdb_msg *b = new_msg(&m, op, seq);
	if (b == nullptr)
		return ENOBUFS;
	b->csid = c->kc_csid;
	b->iflidx.iflidx_val = c->kc_ifl_index;
	put_services(b, c, &m);
	rtsm_list_append(chain, m);
	return 0;
}

int rts_ksdb_delmput(const struct rts_ksdb_del_ident *id, struct mbuf **chain)
{
	struct mbuf *m = nullptr;
	ksdb_msg *b = new_msg(&m, RTM_DELETE, 0);
	if (b == nullptr) {
		kern_log(LOG_DEBUG, "%s: cannot allocate memory\n", "rts_ksdb_delmput");
		return ENOBUFS;
	}
	if (id != nullptr) {
		b->csid = id->kdi_csid;
		b->iflidx.iflidx_val = id->kdi_ifl_index;
	}
	rtsm_list_append(chain, m);
	return 0;
}

// A read or an add/change-and-get is answered with the session; a reply
// that cannot be written is ENOBUFS (the change itself stands).
int rts_ksdbmproc(void *body, struct mbuf **replies_out, routecb_t *rtcb)
{
	auto *m = (const ksdb_msg *)body;
	int op = m->ksdb_hdr.rtm_op;
	struct ksdb_req r;
	if (int e = build_req(m, &r))
		return e;
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, KSDB_MSG_TYPE, op);
	struct ksdb_client *c = nullptr;
	int error = run(op, &r, &c);
	// A reply that cannot be written is the writer's ENOBUFS (the change
	// stands): success with nothing in the chain would leave the daemon
	// waiting for an answer that never comes.
	if (error == 0 && replies(op) && c != nullptr) {
		error = rts_ksdbmput(op, m->ksdb_hdr.rtm_seq, c, replies_out);
		if (error != 0)
			kern_log(LOG_ERR, "%s : rts_ksdbmput failed err = %d\n", "rts_ksdbmproc", error);
		else
			error = -1;
	}
	rts_feature_req_leave(&q);
	return error;
}

void rts_ksdb_report(int event, struct ksdb_client *c)
{
	static const struct rts_feature_array a = {"rts_ksdblistener_cnt", &rts_ksdblistener_cnt,
						   rts_ksdbreporters, RTS_FEV_ALL, 0};
	rts_feature_report(&a, event, [&](const struct rts_feature_pair &lp) {
		return ((rts_reporter_fn)lp.callback)(lp.arg, event, c, 0, 0, 0);
	});
}

// Filters of list 46 are given the session itself.
int rts_ksdbreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *c = (const struct ksdb_client *)obj;
	if (c == nullptr || !rts_feature_would_receive(ring, KSDB_MSG_TYPE))
		return 0;
	struct mbuf *chain = nullptr;
	if (int e = rts_ksdbmput(event, 0, c, &chain)) {
		rts_bumpseq(ring, 0, KSDB_MSG_TYPE);
		return e;
	}
	return rts_input_idl(chain, 0, ring, 255, KSDB_FILTER_LIST, c);
}

int rts_ksdb_ifstate_attach(struct ksdb_client *c)
{
	int e = rts_feature_attach(&c->kc_ifstate, KSDB_IFSTATE_TYPE,
				   sizeof(struct rts_feature_ifstate), 1, nullptr);
	if (e == ENOMEM)
		kern_log(LOG_DEBUG, "%s: cannot allocate memory\n", "rts_ksdb_ifstate_attach");
	return e;
}

int rts_ksdb_ifstate_change(struct ksdb_client *c)
{
	return c->kc_ifstate != nullptr ? rts_feature_change(c->kc_ifstate, 0) : ENOENT;
}

int rts_ksdb_ifstate_detach(struct ksdb_client *c)
{
	if (c->kc_ifstate == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ksdb_ifstate_p", __FILE__,
		      __LINE__);
	ifl_t *ifl = unit_of(c->kc_ifl_index);
	struct rts_ksdb_del_ident id = {c->kc_csid, c->kc_ifl_index,
					ifl != nullptr ? ifl->ifl_ifstate : nullptr};
	int e = rts_feature_detach(c->kc_ifstate, &id, sizeof id);
	if (e != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ksdb_del_ident_p != NULL",
		      __FILE__, __LINE__);
	return 0;
}

static struct ifstate *rts_ksdb_get_suppress(void *info)
{
	const struct rts_ksdb_del_ident *id = ident_of(IFS_FROM_INFO(info));
	return id != nullptr ? id->kdi_ifl_rec : nullptr;
}

// The unit goes to a client before its sessions.
static struct ifstate *rts_ksdb_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	const struct ksdb_client *c = client_of(slot);
	ifl_t *ifl = c != nullptr ? unit_of(c->kc_ifl_index) : nullptr;
	if (ifl == nullptr || ifl->ifl_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(cl, ifl->ifl_ifstate, 1);
}

static int rts_ksdb_asyncdelmsg(void *info, void *owner)
{
	struct mbuf *chain = nullptr;
	if (int e = rts_ksdb_delmput(ident_of(IFS_FROM_INFO(info)), &chain))
		return e;
	return hand_over(chain, info, owner);
}

static int rts_ksdb_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	if (op == RTM_DELETE)
		return rts_ksdb_asyncdelmsg(info, owner);
	struct mbuf *chain = nullptr;
	const struct ksdb_client *c = client_of(slot);
	if (c == nullptr)
		return EINVAL;
	if (int e = rts_ksdbmput(op, 0, c, &chain))
		return e;
	return hand_over(chain, info, owner);
}

static int rts_ksdb_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	if (buf == nullptr)
		return KSDB_INFO_SIZE;
	uint64_t csid;
	uint32_t ifl;
	keys(slot, IFS_FROM_INFO(info), &csid, &ifl);
	memset(buf, 0, KSDB_INFO_SIZE);
	memcpy(buf, &csid, sizeof csid);
	memcpy((char *)buf + sizeof csid, &ifl, sizeof ifl);
	return KSDB_INFO_SIZE;
}

static void rts_ksdb_log(struct ifstate *ifs, const char *, char *buf, int size, int)
{
	uint64_t csid;
	uint32_t ifl;
	keys(ifs->rts_ifs_ptr, ifs, &csid, &ifl);
	snprintf(buf, size, "csid %llu iflidx %u\n", (unsigned long long)csid, ifl);
}

const struct ifstate_methods rts_ksdb_methods = {
    rts_ksdb_asyncmsg,      rts_ksdb_get_parent,   rts_ksdb_get_suppress,
    rts_feature_ifstate_free, rts_ksdb_ifstate_info, nullptr,
    rts_feature_get_handle, rts_ksdb_log,          nullptr};

void rts_ksdb_ifstate_init(const void *)
{
	rts_feature_ifstate_register(KSDB_IFSTATE_TYPE, &rts_ksdb_methods, 0);
}

} // extern "C"

SYSINIT(rts_ksdb_ifstate, RTS_FEATURE_IFSTATE_STEP, RTS_FEATURE_IFSTATE_ORDER,
	rts_ksdb_ifstate_init, nullptr);
