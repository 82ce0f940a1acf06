// Replication of the monitoring module's objects (ifstate type 19): a
// monitor waits behind the add of the unit it watches; only its delete is
// a message, the type-43 layout built from the identity saved at the
// detach.

#include "netrtsock/feature/rtsock_modfam.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"

#include "net/if/if_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
int rts_sm_attach(struct ifstate **slot, int type);
int rts_sm_change(struct ifstate *ifs);
int rts_sm_detach(struct ifstate *ifs, void *saved);
}

namespace {

constexpr uint32_t pad4(uint32_t n)
{
	return (n + 3) & ~3u;
}

struct rts_monitor_obj *obj_of(struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	return (struct rts_monitor_obj *)((char *)slot -
					  offsetof(struct rts_monitor_obj, mo_ifstate));
}

struct rts_sm_ifstate *rec_of(struct ifstate *ifs)
{
	return (struct rts_sm_ifstate *)ifs;
}

// The identity's stored lengths, kept inside their fields: a module's
// length past a name or bitmap would have the delete read beyond it.
uint32_t name_len(const struct rts_mon_ident *id)
{
	return id->mi_ifd_name_len > 61 ? 61 : id->mi_ifd_name_len;
}
uint32_t name2_len(const struct rts_mon_ident *id)
{
	return id->mi_name2_len > 33 ? 33 : id->mi_name2_len;
}
uint32_t bitmap_bytes(const struct rts_mon_ident *id)
{
	uint32_t bits = id->mi_nbits > 128 ? 128 : id->mi_nbits;
	return (bits + 31) / 32 * 4;
}

void put16(uint8_t *b, uint32_t off, uint32_t v)
{
	uint16_t x = (uint16_t)v;
	memcpy(b + off, &x, 2);
}
void put32(uint8_t *b, uint32_t off, uint32_t v)
{
	memcpy(b + off, &v, 4);
}

// A name of at most n - 1 characters, terminated, in a zeroed area of n
// rounded up to 4.
uint32_t put_name(uint8_t *to, const char *name, uint32_t n, uint32_t cap)
{
	memset(to, 0, pad4(n));
	uint32_t k = (uint32_t)strnlen(name, cap);
	if (k > n - 1)
		k = n - 1;
	memcpy(to, name, k);
	return pad4(n);
}

void copy_ident(struct rts_mon_ident *to, const struct rts_mon_ident *from)
{
	memcpy(to, from, sizeof(*to));
	uint32_t n = from->mi_nentries > RTS_MON_ENTRIES ? RTS_MON_ENTRIES : from->mi_nentries;
	to->mi_nentries = n;
	for (uint32_t i = n; i < RTS_MON_ENTRIES; i++) {
		memset(to->mi_entries[i], 0, sizeof to->mi_entries[i]);
		to->mi_val1[i] = to->mi_val2[i] = 0;
		to->mi_ebyte[i] = 0;
	}
}

const struct rts_mon_ident *ident_of(struct ifstate **slot, void *info)
{
	if (const struct rts_monitor_obj *o = obj_of(slot))
		return &o->mo_id;
	return (const struct rts_mon_ident *)rec_of(IFS_FROM_INFO(info))->smi_saved;
}

// The identity a delete is built from; a record without one names nothing.
const struct rts_mon_ident *saved_ident(const struct rts_sm_ifstate *rec)
{
	static const struct rts_mon_ident none = {};
	const auto *id = (const struct rts_mon_ident *)rec->smi_saved;
	return id != nullptr ? id : &none;
}

int rts_monitor_asyncdelmsg(void *info, void *owner)
{
	const struct rts_sm_ifstate *rec = rec_of(IFS_FROM_INFO(info));
	uint32_t len = rts_mon_delmlen(rec);
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	if (rts_mon_delmput(rec, mtod(m, void *)) != len)
		panic("rts_mon_delmput length mismatch");
	routecb_t *rtcb = rts_ifs_owner_rtcb(owner);
	int e = rtcb != nullptr ? rts_inputifstate(m, info, rtcb) : EINVAL;
	if (e != 0)
		m_freem(m);
	return e;
}

int rts_monitor_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	if (op == RTM_DELETE)
		return rts_monitor_asyncdelmsg(info, owner);
	return obj_of(slot) != nullptr ? 0 : EINVAL;
}

// A monitor reaches a client after the add of the unit it watches.
struct ifstate *rts_monitor_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	const struct rts_monitor_obj *o = obj_of(slot);
	if (o == nullptr || o->mo_id.mi_ifd_name_len == 0)
		return nullptr;
	int n = (int)name_len(&o->mo_id) - 1;
	if (n > (int)strnlen(o->mo_id.mi_ifd_name, sizeof o->mo_id.mi_ifd_name))
		n = (int)strnlen(o->mo_id.mi_ifd_name, sizeof o->mo_id.mi_ifd_name);
	ifd_t *ifd = ifd_find(o->mo_id.mi_ifd_name, n);
	ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, o->mo_id.mi_unit) : nullptr;
	if (ifl == nullptr || ifl->ifl_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(cl, ifl->ifl_ifstate, 1);
}

void rts_monitor_ifstate_free(struct ifstate *ifs)
{
	struct rts_sm_ifstate *r = rec_of(ifs);
	free(r->smi_saved, M_IFSTATE);
	rts_feature_sets_free(&r->smi_ack, 1, RTS_MONITOR_IFSTATE_TYPE);
	free(r, M_IFSTATE);
}

int rts_monitor_ifstate_info(struct ifstate **slot, void *info, void *out)
{
	if (out == nullptr)
		return RTS_MON_IDENT_SIZE;
	memset(out, 0, RTS_MON_IDENT_SIZE);
	if (const struct rts_mon_ident *id = ident_of(slot, info))
		copy_ident((struct rts_mon_ident *)out, id);
	return RTS_MON_IDENT_SIZE;
}

void *rts_monitor_get_handle(struct ifstate *ifs, int kind)
{
	return kind == IFS_HANDLE_MAP ? &rec_of(ifs)->smi_ack : nullptr;
}

void rts_mon_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	const struct rts_mon_ident *id = ident_of(ifs->rts_ifs_ptr, IFS_INFO(ifs));
	if (id == nullptr) {
		snprintf(buf, size, "%s  MON:\n", tag);
		return;
	}
	snprintf(buf, size,
		 "%s  MON: unit %d ifd %d ifl %u nic %d pic %d gi %d at %d iat %d tft %d aei %d et "
		 "%d eid %d\n",
		 tag, id->mi_unit, (int)id->mi_ifd, id->mi_ifl, (int)id->mi_nic, (int)id->mi_pic,
		 id->mi_gi, id->mi_at, id->mi_iat, id->mi_tft, id->mi_aei, id->mi_et, id->mi_eid);
}

} // namespace

extern "C" {

const struct ifstate_methods rts_monitor_methods = {
    rts_monitor_asyncmsg, rts_monitor_get_parent, nullptr, rts_monitor_ifstate_free,
    rts_monitor_ifstate_info, nullptr, rts_monitor_get_handle, rts_mon_log, nullptr};

uint32_t get_monitor_params_from_ident(void *msg, const struct rts_mon_ident *id)
{
	uint32_t n1 = name_len(id), n2 = name2_len(id), bm = bitmap_bytes(id);
	uint32_t len = RTS_MONITOR_FIXED + pad4(n1) + bm + pad4(n2);
	if (msg == nullptr)
		return len;
	auto *b = (uint8_t *)msg;
	memset(b, 0, RTS_MONITOR_FIXED);
	b[4] = RTS_MONITOR_VERSION;
	b[5] = RTS_MONITOR_MSG_TYPE;
	b[6] = RTM_DELETE;
	put32(b, 8, len);
	put16(b, 20, RTS_MONITOR_FIXED);
	b[22] = id->mi_b327;
	put32(b, 32, id->mi_unit);
	put16(b, 36, id->mi_v312);
	put16(b, 38, id->mi_gi);
	put16(b, 40, id->mi_at);
	put16(b, 42, id->mi_iat);
	put16(b, 44, id->mi_tft);
	put16(b, 46, id->mi_aei);
	b[49] = id->mi_b324;
	b[50] = id->mi_et;
	b[51] = id->mi_eid;
	put32(b, 52, id->mi_words[0]);
	put32(b, 56, id->mi_words[1]);
	put32(b, 76, id->mi_w328);
	put16(b, 88, n1);
	put16(b, 276, bm == 0 ? 0 : (id->mi_nbits > 128 ? 128 : id->mi_nbits));
	put16(b, 278, n2);
	uint32_t off = RTS_MONITOR_FIXED;
	if (n1 != 0)
		off += put_name(b + off, id->mi_ifd_name, n1, sizeof id->mi_ifd_name);
	if (bm != 0) {
		memset(b + off + bm - 4, 0, 4);
		memcpy(b + off, id->mi_bitmap, bm);
		off += bm;
	}
	if (n2 != 0)
		off += put_name(b + off, id->mi_name2, n2, sizeof id->mi_name2);
	return off;
}

uint32_t rts_mon_delmlen(const struct rts_sm_ifstate *rec)
{
	return get_monitor_params_from_ident(nullptr, saved_ident(rec));
}

uint32_t rts_mon_delmput(const struct rts_sm_ifstate *rec, void *buf)
{
	return get_monitor_params_from_ident(buf, saved_ident(rec));
}

int rts_monitor_ifstate_attach(struct rts_monitor_obj *o)
{
	return rts_sm_attach(&o->mo_ifstate, RTS_MONITOR_IFSTATE_TYPE);
}

int rts_monitor_ifstate_change(struct rts_monitor_obj *o)
{
	return rts_sm_change(o->mo_ifstate);
}

int rts_monitor_ifstate_detach(struct rts_monitor_obj *o)
{
	if (o->mo_ifstate == nullptr)
		return ENOENT;
	auto *id = (struct rts_mon_ident *)malloc(sizeof(struct rts_mon_ident), M_IFSTATE,
						  M_WAITOK | M_ZERO);
	copy_ident(id, &o->mo_id);
	return rts_sm_detach(o->mo_ifstate, id);
}

void rts_monitor_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_MONITOR_IFSTATE_TYPE, &rts_monitor_methods, 0);
}

} // extern "C"

SYSINIT(rts_monitor_ifstate, RTS_FEATURE_IFSTATE_LATE_STEP, RTS_FEATURE_IFSTATE_LATE_ORDER,
	rts_monitor_ifstate_init, nullptr);
