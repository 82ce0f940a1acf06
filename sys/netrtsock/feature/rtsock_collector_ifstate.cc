// Flow collector replication: one record per parameter set, commit marker,
// fspec table and interface map under one ifstate type, the subtype
// telling them apart.
// A delete is written from the identity saved at the detach, as the static
// storage may already hold the next object by the time a client reads it.

#include "netrtsock/feature/rtsock_collector.h"

#include "netrtsock/feature/rtsock_aggregator.h"

#include "net/if/if_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

cp_rec *rec_of(const struct ifstate *ifs)
{
	return (cp_rec *)ifs;
}

const struct cp_del_ident &ident_of(const struct ifstate *ifs)
{
	static const struct cp_del_ident none{};
	auto *id = (const struct cp_del_ident *)rec_of(ifs)->h.fi_del_ident;
	return id != nullptr ? *id : none;
}

template <class T> T *obj_of(struct ifstate **slot)
{
	return (T *)((char *)slot - offsetof(T, ifstate));
}

// A message longer than one buffer comes as a chain: it is written flat
// and copied in, never past the first buffer's end.
template <class Write>
int send(void *info, void *owner, uint32_t len, const char *fn, Write write)
{
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	uint32_t put;
	if (m->m_next == nullptr && (uint32_t)m->m_len >= len) {
		put = write(mtod(m, void *));
	} else {
		auto *flat = (uint8_t *)malloc(len, M_COLLECTOR, M_NOWAIT | M_ZERO);
		if (flat == nullptr) {
			m_freem(m);
			return ENOBUFS;
		}
		put = write(flat);
		m_copyback(m, 0, (int)len, (caddr_t)flat);
		free(flat, M_COLLECTOR);
	}
	if (put != len)
		panic("%s: length mismatch len=%d:put=%d", fn, (int)len, (int)put);
	return rts_feature_deliver_fixed(m, info, owner);
}

} // namespace

extern "C" {

// --- Delete messages ------------------------------------------------------------------

uint32_t rts_cp_cfg_delmlen(uint32_t subtype)
{
	switch (subtype) {
	case RTS_CP_SUB_PARAMS:
	case RTS_CP_SUB_MARKER:
		return sizeof(struct rts_cp_params_msg);
	case RTS_CP_SUB_FSPEC:
		return sizeof(struct rts_cp_fspec_msg);
	case RTS_CP_SUB_IFSMAP:
		return sizeof(struct rts_iif_fspec_map_msg);
	case RTS_CP_SUB_ICPMAP:
		return sizeof(struct rts_iif_cp_map_msg);
	default:
		return 0;
	}
}

// The marker's delete is a parameter-set delete with the marker word set,
// as its add is.
uint32_t rts_cp_cfg_delmput(uint32_t subtype, const struct cp_del_ident *id, void *buf)
{
	uint32_t len = rts_cp_cfg_delmlen(subtype);
	memset(buf, 0, len);
	switch (subtype) {
	case RTS_CP_SUB_PARAMS:
	case RTS_CP_SUB_MARKER: {
		auto *m = (struct rts_cp_params_msg *)rts_cp_msg_start(
		    buf, len, RTS_CP_PARAMS_VERSION, RTS_CP_PARAMS, RTM_DELETE, 0, (uint16_t)len);
		m->cp_index = id->w[0];
		m->cp_marker = subtype == RTS_CP_SUB_MARKER ? 1 : 0;
		return len;
	}
	case RTS_CP_SUB_FSPEC: {
		auto *m = (struct rts_cp_fspec_msg *)rts_cp_msg_start(
		    buf, len, RTS_CP_FSPEC_VERSION, RTS_CP_FSPEC, RTM_DELETE, 0, (uint16_t)len);
		m->fs_index = id->w[0];
		m->fs_len = 0;
		return len;
	}
	case RTS_CP_SUB_IFSMAP: {
		auto *m = (struct rts_iif_fspec_map_msg *)rts_cp_msg_start(
		    buf, len, RTS_CP_MAP_VERSION, RTS_CP_IFSMAP, RTM_DELETE, 0, (uint16_t)len);
		strlcpy(m->cp_name, id->cp_name, sizeof(m->cp_name));
		strlcpy(m->iif_name, id->iif_name, sizeof(m->iif_name));
		strlcpy(m->fspec_name, id->fspec_name, sizeof(m->fspec_name));
		return len;
	}
	case RTS_CP_SUB_ICPMAP: {
		auto *m = (struct rts_iif_cp_map_msg *)rts_cp_msg_start(
		    buf, len, RTS_CP_MAP_VERSION, RTS_CP_ICPMAP, RTM_DELETE, 0, (uint16_t)len);
		strlcpy(m->mo_name, id->cp_name, sizeof(m->mo_name));
		return len;
	}
	default:
		return 0;
	}
}

// --- Methods --------------------------------------------------------------------------

int rts_cp_cfg_ifstate_asyncdelmsg(int op, void *info, void *owner)
{
	if (op != RTM_DELETE)
		panic("Assertion %s (file %s, line %d) failed!", "op == RTM_DELETE", __FILE__,
		      __LINE__);
	const struct ifstate *ifs = IFS_FROM_INFO(info);
	uint32_t sub = rec_of(ifs)->subtype;
	uint32_t len = rts_cp_cfg_delmlen(sub);
	if (len == 0)
		return 0;
	return send(info, owner, len, "rts_cp_cfg_ifstate_asyncdelmsg",
		    [&](void *b) { return rts_cp_cfg_delmput(sub, &ident_of(ifs), b); });
}

int rts_cp_cfg_ifstate_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	if (op == RTM_DELETE)
		return rts_cp_cfg_ifstate_asyncdelmsg(op, info, owner);
	if (slot == nullptr || *slot == nullptr)
		return EINVAL;
	static const char fn[] = "rts_cp_cfg_ifstate_asyncmsg";
	switch (rec_of(IFS_FROM_INFO(info))->subtype) {
	case RTS_CP_SUB_PARAMS: {
		auto *p = obj_of<struct cp_params>(slot);
		return send(info, owner, rts_cp_paramsmlen(), fn, [&](void *b) {
			return rts_cp_paramsmput(op, 0, p, RTS_CP_KIND_PARAMS, b);
		});
	}
	case RTS_CP_SUB_MARKER: {
		auto *mk = obj_of<struct cp_cmt_marker>(slot);
		return send(info, owner, rts_cp_paramsmlen(), fn, [&](void *b) {
			return rts_cp_paramsmput(op, 0, mk, RTS_CP_KIND_MARKER, b);
		});
	}
	case RTS_CP_SUB_FSPEC: {
		auto *t = obj_of<struct fspec_params>(slot);
		return send(info, owner, rts_cp_fspecmlen(t), fn,
			    [&](void *b) { return rts_cp_fspecmput(op, 0, t, b); });
	}
	case RTS_CP_SUB_IFSMAP: {
		auto *t = obj_of<struct iif_fspec_table>(slot);
		return send(info, owner, rts_iif_fspec_mapmlen(), fn,
			    [&](void *b) { return rts_iif_fspec_mapmput(op, 0, t, b); });
	}
	case RTS_CP_SUB_ICPMAP: {
		auto *t = obj_of<struct icpmap_table>(slot);
		return send(info, owner, rts_iif_cp_mapmlen(t->num_entries), fn,
			    [&](void *b) { return rts_iif_cp_mapmput(op, 0, t, b); });
	}
	default:
		return 0;
	}
}

// The marker closes a commit: a client takes the aggregator instances
// still queued for it first.
struct ifstate *rts_cp_cfg_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr || rec_of(*slot)->subtype != RTS_CP_SUB_MARKER)
		return nullptr;
	return rts_aggr_inst_pending(cl);
}

// The names of a record's map: from its delete identity once deleted,
// else from the map; none for the other subtypes.
struct map_names {
	const char *mo_name = "", *cp_name = "", *iif_name = "", *fspec_name = "";
	int num_entries = 0;
};

static map_names names_of(struct ifstate *ifs, struct ifstate **slot)
{
	map_names n;
	uint32_t sub = rec_of(ifs)->subtype;
	const struct cp_del_ident *id = (const struct cp_del_ident *)rec_of(ifs)->h.fi_del_ident;
	bool live = id == nullptr && slot != nullptr && *slot != nullptr;
	if (sub == RTS_CP_SUB_ICPMAP) {
		n.mo_name = live ? obj_of<struct icpmap_table>(slot)->mo_name
			    : id != nullptr ? id->cp_name : "";
		n.num_entries = live ? obj_of<struct icpmap_table>(slot)->num_entries : 0;
	} else if (sub == RTS_CP_SUB_IFSMAP && live) {
		auto *t = obj_of<struct iif_fspec_table>(slot);
		n.cp_name = t->cp_name, n.iif_name = t->iif_name, n.fspec_name = t->fspec_name;
	} else if (sub == RTS_CP_SUB_IFSMAP && id != nullptr) {
		n.cp_name = id->cp_name, n.iif_name = id->iif_name, n.fspec_name = id->fspec_name;
	}
	return n;
}

int rts_cp_cfg_ifstate_info(struct ifstate **slot, void *tail, void *buf)
{
	if (buf == nullptr)
		return RTS_CP_INFO_SIZE;
	auto *b = (char *)buf;
	memset(b, 0, RTS_CP_INFO_SIZE);
	if (tail == nullptr)
		return RTS_CP_INFO_SIZE;
	map_names n = names_of(IFS_FROM_INFO(tail), slot);
	strlcpy(b, n.mo_name, 60);
	strlcpy(b + 60, n.cp_name, 60);
	strlcpy(b + 120, n.iif_name, 60);
	strlcpy(b + 180, n.fspec_name, 256);
	return RTS_CP_INFO_SIZE;
}

void rts_cp_cfg_ifstate_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	struct ifstate **slot = ifs->rts_ifs_ptr;
	map_names n = names_of(ifs, slot);
	switch (rec_of(ifs)->subtype) {
	case RTS_CP_SUB_PARAMS:
		snprintf(buf, size, "%s CP_CFG(params): iftype (%s) ", tag, "params");
		break;
	case RTS_CP_SUB_FSPEC:
		snprintf(buf, size, "%s CP_CFG(fspec): iftype (%s) num_entries (%d)\n", tag, "fspec",
			 slot != nullptr && *slot != nullptr
			     ? (int)obj_of<struct fspec_params>(slot)->num_entries
			     : 0);
		break;
	case RTS_CP_SUB_IFSMAP:
		snprintf(buf, size,
			 "%s CP_CFG(params): iftype (%s) cp_name (%s) iif_name (%s) fspec_name(%s)\n",
			 tag, "iif_fspec_map", n.cp_name, n.iif_name, n.fspec_name);
		break;
	case RTS_CP_SUB_ICPMAP:
		snprintf(buf, size, "%s CP_CFG(params): iftype (%s) mo_name (%s) num_entries(%d)\n",
			 tag, "iif_cp_map", n.mo_name, n.num_entries);
		break;
	default:
		break;
	}
}

const struct ifstate_methods rts_cp_config_methods = {
    rts_cp_cfg_ifstate_asyncmsg, rts_cp_cfg_ifstate_depend, nullptr,
    rts_feature_ifstate_free,    rts_cp_cfg_ifstate_info,   nullptr,
    nullptr,                     rts_cp_cfg_ifstate_log,    nullptr};

void rts_cp_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_CP_IFSTATE_TYPE, &rts_cp_config_methods, 0);
}

} // extern "C"

SYSINIT(rts_cp_ifstate, RTS_FEATURE_IFSTATE_STEP, SI_ORDER_SECOND, rts_cp_ifstate_init, nullptr);
