// Flow aggregator replication: one record per histogram, instance, filter,
// fast filter and consolidated configuration under one ifstate type, the
// subtype telling them apart. A delete is written from the identity kept
// at the detach (the static objects may hold the next add by then). An
// instance reaches a client only after what it depends on: the collector's
// parameter set and fspec table 2, its filter, the fast filter, every
// consolidated configuration and the histograms.

#include "netrtsock/feature/rtsock_aggregator.h"

#include "netrtsock/feature/rtsock_collector.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

struct aggr_rec {
	struct rts_feature_ifstate h;
	uint32_t subtype;
};
// attach sets the subtype as the bytes right after the common head.
static_assert(offsetof(aggr_rec, subtype) == sizeof(struct rts_feature_ifstate), "aggr_rec");

aggr_rec *rec_of(const struct ifstate *ifs)
{
	return (aggr_rec *)ifs;
}

const struct aggr_del_ident *ident_of(const struct ifstate *ifs)
{
	return (const struct aggr_del_ident *)rec_of(ifs)->h.fi_del_ident;
}

template <class T> T *obj_of(struct ifstate **slot)
{
	return (T *)((char *)slot - offsetof(T, ifstate));
}

void attach(uint32_t subtype, struct ifstate **slot)
{
	// The subtype is set before the add is queued: the queue's trace log
	// describes the record through it.
	rts_feature_attach_init(slot, RTS_AGGR_IFSTATE_TYPE, sizeof(aggr_rec), 0, &subtype,
				sizeof(subtype), nullptr);
}

void change(struct ifstate **slot)
{
	if (*slot != nullptr)
		rts_feature_change(*slot, 0);
}

void detach(uint32_t subtype, const void *obj, struct ifstate **slot)
{
	if (*slot == nullptr)
		return;
	struct aggr_del_ident id;
	size_t len = rts_aggr_fill_del_ident(subtype, obj, &id);
	rts_feature_detach(*slot, &id, len);
}

uint32_t del_name_len(const struct aggr_del_ident *id)
{
	return (uint32_t)strnlen(id->name, RTS_AGGR_NAMELEN - 1) + 1;
}

// A delete message: the fixed part, then the name with its NUL, unpadded.
uint8_t *del_start(void *buf, uint32_t fixed, uint8_t type, uint32_t len)
{
	memset(buf, 0, fixed);
	auto *h = (struct rts_legacy_hdr *)buf;
	h->rtm_version = RTS_AGGR_VERSION;
	h->rtm_type = type;
	h->rtm_op = RTM_DELETE;
	h->rtm_msglen = len;
	h->rtm_hdrlen = (uint16_t)fixed;
	return (uint8_t *)buf;
}

uint32_t del_name(uint8_t *buf, uint32_t fixed, const struct aggr_del_ident *id)
{
	uint32_t n = del_name_len(id);
	memcpy(buf + fixed, id->name, n - 1);
	buf[fixed + n - 1] = 0;
	return fixed + n;
}

// A message longer than one buffer comes as a chain: written flat and
// copied in.
template <class Write>
int send(void *info, void *owner, uint32_t len, const char *fn, Write write)
{
	struct mbuf *m = rts_getbuf(len, nullptr, M_WAITOK);
	if (m == nullptr)
		return ENOBUFS;
	auto *flat = (uint8_t *)malloc(len, M_AGGREGATOR, M_WAITOK | M_ZERO);
	if (flat == nullptr) {
		m_freem(m);
		return ENOBUFS;
	}
	uint32_t put = write(flat);
	if (put != len)
		panic("%s: length mismatch len=%d:put=%d", fn, (int)len, (int)put);
	m_copyback(m, 0, (int)len, (caddr_t)flat);
	free(flat, M_AGGREGATOR);
	return rts_feature_deliver_fixed(m, info, owner);
}

struct ifstate *interesting(struct ifstate_client *cl, struct ifstate *other)
{
	return other != nullptr ? rts_ifstate_chk_if_interesting(cl, other, 0) : nullptr;
}

// The first entry of a table, in index order over every range, whose
// record the client has still to take. The public-range walk finds none
// in a table without ranges, and what waits on these would overtake them.
template <class T>
struct ifstate *first_pending(struct ifstate_client *cl, struct itable32 *t, uint32_t T::*key_of)
{
	if (t == nullptr)
		return nullptr;
	uint32_t key = 0, at = 0;
	auto *o = (T *)itable32_lookup(t, 0);
	if (o == nullptr)
		o = (T *)itable32_getnext(t, &key, &at, ITABLE_WALK_ALL);
	while (o != nullptr) {
		if (struct ifstate *d = interesting(cl, o->ifstate))
			return d;
		key = o->*key_of;
		o = (T *)itable32_getnext(t, &key, &at, ITABLE_WALK_ALL);
	}
	return nullptr;
}

} // namespace

extern "C" {

size_t rts_aggr_fill_del_ident(uint32_t subtype, const void *obj, struct aggr_del_ident *id)
{
	memset(id, 0, sizeof(*id));
	const char *name = nullptr;
	switch (subtype) {
	case RTS_AGGR_SUB_HIST:
		id->key = ((const struct aggr_hist *)obj)->agh_id;
		name = ((const struct aggr_hist *)obj)->agh_name;
		break;
	case RTS_AGGR_SUB_INST:
		id->key = ((const struct aggr_inst *)obj)->agi_index;
		name = ((const struct aggr_inst *)obj)->agi_name;
		break;
	case RTS_AGGR_SUB_FLT:
		id->key = ((const struct aggr_flt *)obj)->filter_id;
		name = ((const struct aggr_flt *)obj)->filter_name;
		break;
	case RTS_AGGR_SUB_CFG:
		id->key = ((const struct aggr_cfg *)obj)->pic_id;
		name = ((const struct aggr_cfg *)obj)->pic_name;
		break;
	default:
		return RTS_AGGR_IDENT_HEAD;
	}
	strlcpy(id->name, name, sizeof(id->name));
	return RTS_AGGR_IDENT_HEAD + strlen(id->name) + 1;
}

#define AGGR_IFS_OPS(kind, T, sub)                                                     \
	void rts_aggr_##kind##_ifstate_attach(T *o) { attach(sub, &o->ifstate); }      \
	void rts_aggr_##kind##_ifstate_change(T *o) { change(&o->ifstate); }           \
	void rts_aggr_##kind##_ifstate_detach(T *o) { detach(sub, o, &o->ifstate); }
AGGR_IFS_OPS(hist, struct aggr_hist, RTS_AGGR_SUB_HIST)
AGGR_IFS_OPS(inst, struct aggr_inst, RTS_AGGR_SUB_INST)
AGGR_IFS_OPS(flt, struct aggr_flt, RTS_AGGR_SUB_FLT)
AGGR_IFS_OPS(flft, struct aggr_flft, RTS_AGGR_SUB_FLFT)
AGGR_IFS_OPS(cfg, struct aggr_cfg, RTS_AGGR_SUB_CFG)
#undef AGGR_IFS_OPS

// --- Delete messages ------------------------------------------------------------------

uint32_t rts_aggr_hist_ifstate_mlen(const struct aggr_del_ident *id)
{
	return RTS_AGGR_HIST_FIXED + del_name_len(id);
}

uint32_t rts_aggr_inst_ifstate_mlen(const struct aggr_del_ident *id)
{
	return RTS_AGGR_INST_FIXED + del_name_len(id);
}

uint32_t rts_aggr_flt_ifstate_mlen(const struct aggr_del_ident *id)
{
	return RTS_AGGR_FLT_FIXED + del_name_len(id);
}

uint32_t rts_aggr_flft_ifstate_mlen(const struct aggr_del_ident *)
{
	return RTS_AGGR_FLFT_FIXED;
}

uint32_t rts_aggr_cfg_ifstate_mlen(const struct aggr_del_ident *id)
{
	return RTS_AGGR_CFG_FIXED + del_name_len(id);
}

// The histogram, instance and filter deletes carry the key in the header
// word at 16, and in their key field too: delivery to a client writes its
// sender stamp over the word at 16, and two objects may share a name.
uint32_t rts_aggr_hist_ifstate_delmput(const struct aggr_del_ident *id, void *buf)
{
	uint8_t *b = del_start(buf, RTS_AGGR_HIST_FIXED, RTS_AGGR_HIST,
			       rts_aggr_hist_ifstate_mlen(id));
	auto *m = (struct rts_aggr_hist_msg *)b;
	m->hdr.rtm_sender = id->key;
	m->agh_id = id->key;
	m->agh_name_len = (uint8_t)del_name_len(id);
	return del_name(b, RTS_AGGR_HIST_FIXED, id);
}

uint32_t rts_aggr_inst_ifstate_delmput(const struct aggr_del_ident *id, void *buf)
{
	uint8_t *b = del_start(buf, RTS_AGGR_INST_FIXED, RTS_AGGR_INST,
			       rts_aggr_inst_ifstate_mlen(id));
	auto *m = (struct rts_aggr_inst_msg *)b;
	m->hdr.rtm_sender = id->key;
	m->agi_index = id->key;
	m->agi_name_len = del_name_len(id);
	return del_name(b, RTS_AGGR_INST_FIXED, id);
}

uint32_t rts_aggr_flt_ifstate_delmput(const struct aggr_del_ident *id, void *buf)
{
	uint8_t *b = del_start(buf, RTS_AGGR_FLT_FIXED, RTS_AGGR_FLT,
			       rts_aggr_flt_ifstate_mlen(id));
	auto *m = (struct rts_aggr_flt_msg *)b;
	m->hdr.rtm_sender = id->key;
	m->filter_id = id->key;
	m->agf_name_len = del_name_len(id);
	return del_name(b, RTS_AGGR_FLT_FIXED, id);
}

uint32_t rts_aggr_flft_ifstate_delmput(const struct aggr_del_ident *, void *buf)
{
	del_start(buf, RTS_AGGR_FLFT_FIXED, RTS_AGGR_FLFT, RTS_AGGR_FLFT_FIXED);
	return RTS_AGGR_FLFT_FIXED;
}

uint32_t rts_aggr_cfg_ifstate_delmput(const struct aggr_del_ident *id, void *buf)
{
	uint8_t *b = del_start(buf, RTS_AGGR_CFG_FIXED, RTS_AGGR_CFG,
			       rts_aggr_cfg_ifstate_mlen(id));
	auto *m = (struct rts_aggr_cfg_msg *)b;
	m->pic_id = id->key;
	m->agc_name_len = del_name_len(id);
	return del_name(b, RTS_AGGR_CFG_FIXED, id);
}

// --- Methods --------------------------------------------------------------------------

int rts_aggr_cfg_ifstate_asyncdelmsg(int op, void *info, void *owner)
{
	if (op != RTM_DELETE)
		panic("Assertion %s (file %s, line %d) failed!", "op == RTM_DELETE", __FILE__,
		      __LINE__);
	const struct ifstate *ifs = IFS_FROM_INFO(info);
	static const struct aggr_del_ident none{};
	const struct aggr_del_ident *id = ident_of(ifs) != nullptr ? ident_of(ifs) : &none;
	static const struct {
		uint32_t (*mlen)(const struct aggr_del_ident *);
		uint32_t (*put)(const struct aggr_del_ident *, void *);
	} forms[] = {
	    {rts_aggr_hist_ifstate_mlen, rts_aggr_hist_ifstate_delmput},
	    {rts_aggr_inst_ifstate_mlen, rts_aggr_inst_ifstate_delmput},
	    {rts_aggr_flt_ifstate_mlen, rts_aggr_flt_ifstate_delmput},
	    {rts_aggr_flft_ifstate_mlen, rts_aggr_flft_ifstate_delmput},
	    {rts_aggr_cfg_ifstate_mlen, rts_aggr_cfg_ifstate_delmput},
	};
	uint32_t sub = rec_of(ifs)->subtype;
	if (sub >= sizeof(forms) / sizeof(forms[0]))
		return 0;
	return send(info, owner, forms[sub].mlen(id), "rts_aggr_cfg_ifstate_asyncdelmsg",
		    [&](void *b) { return forms[sub].put(id, b); });
}

int rts_aggr_cfg_ifstate_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	if (op == RTM_DELETE)
		return rts_aggr_cfg_ifstate_asyncdelmsg(op, info, owner);
	if (slot == nullptr || *slot == nullptr)
		return EINVAL;
	static const char fn[] = "rts_aggr_cfg_ifstate_asyncmsg";
	switch (rec_of(IFS_FROM_INFO(info))->subtype) {
	case RTS_AGGR_SUB_HIST: {
		auto *o = obj_of<struct aggr_hist>(slot);
		return send(info, owner, rts_aggr_histmlen(o), fn,
			    [&](void *b) { return rts_aggr_histmput(op, 0, o, b); });
	}
	case RTS_AGGR_SUB_INST: {
		auto *o = obj_of<struct aggr_inst>(slot);
		return send(info, owner, rts_aggr_instmlen(o), fn,
			    [&](void *b) { return rts_aggr_instmput(op, 0, o, b); });
	}
	case RTS_AGGR_SUB_FLT: {
		auto *o = obj_of<struct aggr_flt>(slot);
		return send(info, owner, rts_aggr_fltmlen(o), fn,
			    [&](void *b) { return rts_aggr_fltmput(op, 0, o, b); });
	}
	case RTS_AGGR_SUB_FLFT: {
		auto *o = obj_of<struct aggr_flft>(slot);
		return send(info, owner, rts_aggr_flftmlen(o), fn,
			    [&](void *b) { return rts_aggr_flftmput(op, 0, o, b); });
	}
	case RTS_AGGR_SUB_CFG: {
		auto *o = obj_of<struct aggr_cfg>(slot);
		return send(info, owner, rts_aggr_cfgmlen(o), fn,
			    [&](void *b) { return rts_aggr_cfgmput(op, 0, o, b); });
	}
	default:
		return 0;
	}
}

static struct ifstate *depend_cfg(struct ifstate_client *cl)
{
	return first_pending(cl, aggr_cfg_table, &aggr_cfg::pic_id);
}

struct ifstate *rts_aggr_inst_pending(struct ifstate_client *cl)
{
	return first_pending(cl, aggr_inst_table, &aggr_inst::agi_index);
}

struct ifstate *rts_aggr_cfg_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr || rec_of(*slot)->subtype != RTS_AGGR_SUB_INST)
		return nullptr;
	auto *inst = obj_of<struct aggr_inst>(slot);
	struct ifstate *d = nullptr;
	if (aggr_flt_table != nullptr) {
		auto *f = (struct aggr_flt *)itable32_lookup(aggr_flt_table, inst->agi_filter_id);
		if (f != nullptr && (d = interesting(cl, f->ifstate)) != nullptr)
			return d;
	}
	if (aggr_flft_params.present && (d = interesting(cl, aggr_flft_params.ifstate)) != nullptr)
		return d;
	if (cp_params[2].present && (d = interesting(cl, cp_params[2].ifstate)) != nullptr)
		return d;
	if (fspec_params[2].present && (d = interesting(cl, fspec_params[2].ifstate)) != nullptr)
		return d;
	if ((d = depend_cfg(cl)) != nullptr)
		return d;
	for (auto &h : aggr_hist_table)
		if (h.present && (d = interesting(cl, h.ifstate)) != nullptr)
			return d;
	return nullptr;
}

void rts_aggr_cfg_ifstate_free(struct ifstate *ifs)
{
	rts_feature_ifstate_free(ifs);
}

// The information block: the key in a 16-byte head, then the name with
// its NUL (the fast filter: its entry count, no name); a deleted object's
// is its delete identity.
int rts_aggr_cfg_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	if (info == nullptr)
		return 0;
	const struct ifstate *ifs = IFS_FROM_INFO(info);
	uint32_t sub = rec_of(ifs)->subtype;
	struct aggr_del_ident id;
	size_t len;
	if (const struct aggr_del_ident *kept = ident_of(ifs)) {
		len = sub == RTS_AGGR_SUB_FLFT ? RTS_AGGR_IDENT_HEAD
					       : RTS_AGGR_IDENT_HEAD + del_name_len(kept);
		memcpy(&id, kept, len);
	} else if (slot == nullptr || *slot == nullptr) {
		memset(&id, 0, sizeof(id));
		len = RTS_AGGR_IDENT_HEAD;
	} else if (sub == RTS_AGGR_SUB_FLFT) {
		memset(&id, 0, sizeof(id));
		id.key = obj_of<struct aggr_flft>(slot)->agff_count;
		len = RTS_AGGR_IDENT_HEAD;
	} else {
		const void *obj = nullptr;
		switch (sub) {
		case RTS_AGGR_SUB_HIST: obj = obj_of<struct aggr_hist>(slot); break;
		case RTS_AGGR_SUB_INST: obj = obj_of<struct aggr_inst>(slot); break;
		case RTS_AGGR_SUB_FLT: obj = obj_of<struct aggr_flt>(slot); break;
		default: obj = obj_of<struct aggr_cfg>(slot); break;
		}
		len = rts_aggr_fill_del_ident(sub, obj, &id);
	}
	if (buf != nullptr)
		memcpy(buf, &id, len);
	return (int)len;
}

void rts_aggr_cfg_ifstate_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	struct ifstate **slot = ifs->rts_ifs_ptr;
	const struct aggr_del_ident *id = ident_of(ifs);
	bool live = id == nullptr && slot != nullptr && *slot != nullptr;
	static const struct aggr_del_ident none{};
	if (id == nullptr)
		id = &none;
	switch (rec_of(ifs)->subtype) {
	case RTS_AGGR_SUB_HIST:
		snprintf(buf, size, "%s AG_CFG(histogram): iftype (%s) id (%d)\n", tag,
			 "aggr histogram",
			 live ? (int)obj_of<struct aggr_hist>(slot)->agh_id : (int)id->key);
		break;
	case RTS_AGGR_SUB_INST:
		if (live) {
			auto *i = obj_of<struct aggr_inst>(slot);
			snprintf(buf, size,
				 "%s AG_CFG(Instance): iftype (%s) inst (%s:%d) filter (%s:%d) fspec(%s)\n",
				 tag, "aggr instance", i->agi_name, (int)i->agi_index,
				 i->agi_filter_name, (int)i->agi_filter_id, i->agi_fspec_name);
		} else {
			snprintf(buf, size,
				 "%s AG_CFG(Instance): iftype (%s) inst (%s:%d) filter (%s:%d) fspec(%s)\n",
				 tag, "aggr instance", id->name, (int)id->key, "Unkwn", 0, "Unkwn");
		}
		break;
	case RTS_AGGR_SUB_FLT: {
		auto *f = live ? obj_of<struct aggr_flt>(slot) : nullptr;
		snprintf(buf, size, "%s AG_CFG(Filter): iftype (%s) filter_id (%d) filter_name (%s)\n",
			 tag, "aggr filter", f ? (int)f->filter_id : (int)id->key,
			 f ? f->filter_name : id->name);
		break;
	}
	case RTS_AGGR_SUB_FLFT:
		snprintf(buf, size, "%s AG_CFG(Fast filter): iftype (%s)\n", tag, "aggr filter fast");
		break;
	case RTS_AGGR_SUB_CFG: {
		auto *c = live ? obj_of<struct aggr_cfg>(slot) : nullptr;
		snprintf(buf, size, "%s AG_CFG(Cnsld cfg): iftype (%s) pic_id (%d) pic_name (%s)\n",
			 tag, "aggr cfg", c ? (int)c->pic_id : (int)id->key, c ? c->pic_name : id->name);
		break;
	}
	default:
		break;
	}
}

const struct ifstate_methods rts_aggr_config_methods = {
    rts_aggr_cfg_ifstate_asyncmsg, rts_aggr_cfg_ifstate_depend, nullptr,
    rts_aggr_cfg_ifstate_free,     rts_aggr_cfg_ifstate_info,   nullptr,
    nullptr,                       rts_aggr_cfg_ifstate_log,    nullptr};

void rts_aggr_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_AGGR_IFSTATE_TYPE, &rts_aggr_config_methods, 0);
}

} // extern "C"

SYSINIT(rts_aggr_ifstate, RTS_FEATURE_IFSTATE_STEP, SI_ORDER_SECOND, rts_aggr_ifstate_init,
	nullptr);
