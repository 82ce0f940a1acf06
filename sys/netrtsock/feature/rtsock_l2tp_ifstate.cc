// Replication of the L2TP global entries (ifstate type 36), tunnel groups
// (32), tunnels (30) and sessions (31): each after its parent; each delete
// keeps the keys and a copy of the delete request's data. A routing socket
// listening to the L2TP family is given each record as the type-56 message
// a read would answer, with the global key at 34 so that every message
// names its whole chain; a delete carries the keys its identity kept.

#include "netrtsock/feature/rtsock_l2tp.h"
#include "netrtsock/feature/rtsock_l2tp_int.h"

#include "netrtsock/feature/rtsock_feature.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

// The delete identities; each ends with the delete data's length and copy.
struct global_ident {
	// The key is held by value because global_delete frees the entry right after the detach, while
	// the delete message is built from this identity and not from the entry.
	uint16_t gi_key;
	// Goes out as the configuration length of the delete message; the bytes themselves are not put
	// into that message.
	uint16_t gi_len;
	// Owned by the identity: an M_L2TP allocation taken over from the l2tp_del_copy and freed by
	// ifstate_free, or null when the delete came with no data.
	void *gi_data;
};

// A group id is looked up inside one global entry's tree, so both keys are needed: group 5 can
// exist under entry 1 and under entry 2 at once.
struct group_ident {
	uint16_t ti_id;
	uint16_t ti_global_key;
	uint16_t ti_len;
	void *ti_data;
};

// A tunnel's address and id name it only within its group's tree, so the group id and the global
// key complete the name. Both are 0 for a tunnel without a group.
struct tunnel_ident {
	uint16_t ui_group;
	uint16_t ui_tun_id;
	// Host order, as in the tunnel's key; put_sa turns it into network order when the delete
	// message is written.
	uint32_t ui_addr;
	uint16_t ui_global_key;
	uint16_t ui_len;
	void *ui_data;
};

// A session id is a key within one tunnel only, so the identity also keeps the tunnel's id and
// address, then the group and global key above it.
struct session_ident {
	uint16_t si_group;
	uint16_t si_sess_id;
	uint16_t si_tun_id;
	uint32_t si_addr;
	uint16_t si_global_key;
	uint16_t si_len;
	void *si_data;
};

// Gets from the address of an object's ifstate pointer back to the object by subtracting that
// field's offset. A null or empty slot gives null, which the message functions turn into EINVAL
// and the parent functions into no parent.
template <class T>
T *object_of(struct ifstate **slot, size_t off)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	// The cast hides mistakes: off has to be the offsetof of the very field the slot points at, in
	// the same type T.
	return (T *)((char *)slot - off);
}

int attach(struct ifstate **slot, int type)
{
	// The record is asked for at the size of rts_feature_ifstate, the type that ifstate_free and
	// rec_ident cast it to in order to reach fi_del_ident.
	return rts_feature_attach(slot, type, sizeof(struct rts_feature_ifstate), 0, nullptr);
}

// The identity, with its data copy, goes with the record.
template <class Ident>
void ifstate_free(struct ifstate *ifs, void *Ident::*data)
{
	// The pointer to member says which field of Ident holds the copy, so one body serves the four
	// identity types. Ident must be the type the matching detach passed in.
	auto *r = (struct rts_feature_ifstate *)ifs;
	auto *id = (Ident *)r->fi_del_ident;
	// There may be no identity on the record, or an identity without data when the delete's length
	// was 0; neither has a copy to free.
	if (id != nullptr && id->*data != nullptr)
		free(id->*data, M_L2TP);
	// This comes last, because the identity and its data pointer are reached through the record.
	rts_feature_ifstate_free(ifs);
}

// --- Messages to routing sockets ------------------------------------------------------

auto *rec_ident(void *info)
{
	// The result is untyped; each caller casts it to the identity of its own record type and has
	// to allow for null.
	return ((struct rts_feature_ifstate *)IFS_FROM_INFO(info))->fi_del_ident;
}

// write(buf) fills a zeroed buffer of len bytes and returns what it wrote.
template <class Write>
int send(void *info, void *owner, uint32_t len, const char *fn, Write write)
{
	if (len == 0)
		return -1;   // nothing a socket can be told: passed over
	// The allocation does not sleep, so it can fail under memory pressure, and the caller then
	// gets ENOBUFS with nothing sent.
	struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	void *b = mtod(m, void *);
	// The writers leave fields unset that do not apply, such as the second address of a deleted
	// tunnel. Zeroing here makes those bytes defined before they reach a socket.
	memset(b, 0, len);
	uint32_t put = write(b);
	// The length is computed by one function and the bytes are written by another, so a
	// disagreement between the two stops the kernel instead of sending a malformed message.
	if (put != len)
		panic("%s: length mismatch len=%d:put=%d", fn, (int)len, (int)put);
	return rts_feature_deliver_fixed(m, info, owner);
}

// Writes the part shared by the four delete messages and returns the typed header, so that tunnels
// and sessions can add their own keys and address.
struct l2tp_msg *del_hdr(void *b, int subtype, uint32_t len, uint16_t global_key,
			 uint16_t group, uint16_t cfg_len)
{
	l2tp::fill_hdr(b, RTM_DELETE, 0, subtype);
	auto *m = (struct l2tp_msg *)b;
	// The length differs by level: 80 bytes for global entries and groups, 112 for tunnels and 96
	// for sessions.
	m->l2tpm_hdr.rtm_msglen = len;
	m->l2tpm_pic = global_key;
	m->l2tpm_tun_grp_id = group;
	m->l2tpm_cfg_len = cfg_len;
	return m;
}

// A delete is written from the identity alone, without touching the slot, since the entry may be
// freed by then. Other operations go through the slot to the live entry and use the same writer as
// a read's reply.
int global_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const char fn[] = "rts_l2tp_global_asyncmsg";
	if (op == RTM_DELETE) {
		auto *id = (const global_ident *)rec_ident(info);
		if (id == nullptr)
			return EINVAL;
		// The lambda captures by reference, which holds because send calls it before returning.
		return send(info, owner, L2TP_HDRLEN, fn, [&](void *b) {
			del_hdr(b, L2TP_SUB_GLOBAL, L2TP_HDRLEN, id->gi_key, 0, id->gi_len);
			return (uint32_t)L2TP_HDRLEN;
		});
	}
	auto *g = object_of<struct l2tp_global>(slot, offsetof(struct l2tp_global,
							       l2tp_global_ifstate));
	if (g == nullptr)
		return EINVAL;
	// The sequence number is 0 because the message answers no request.
	return send(info, owner, l2tp_global_mlen(g), fn,
		    [&](void *b) { return rts_l2tp_globalmput(op, 0, g, b); });
}

// Works as global_asyncmsg does, but the delete header carries the group id beside the global key.
int tun_group_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const char fn[] = "rts_l2tp_tun_group_asyncmsg";
	if (op == RTM_DELETE) {
		auto *id = (const group_ident *)rec_ident(info);
		if (id == nullptr)
			return EINVAL;
		return send(info, owner, L2TP_HDRLEN, fn, [&](void *b) {
			del_hdr(b, L2TP_SUB_TUN_GROUP, L2TP_HDRLEN, id->ti_global_key, id->ti_id,
				id->ti_len);
			return (uint32_t)L2TP_HDRLEN;
		});
	}
	auto *t = object_of<struct l2tp_tun_group>(slot, offsetof(struct l2tp_tun_group,
								  l2tp_tun_group_ifstate));
	if (t == nullptr)
		return EINVAL;
	return send(info, owner, l2tp_tunnel_group_mlen(t), fn,
		    [&](void *b) { return rts_l2tp_tunnel_groupmput(op, 0, t, b); });
}

// Uses the key stored in the group, so the global entry itself is not visited. A tunnel without a
// group gives 0.
uint16_t global_key_of(const struct l2tp_tunnel *t)
{
	return t->l2tp_tun_parent != nullptr ? t->l2tp_tun_parent->l2tp_tun_group_global_key : 0;
}

int tunnel_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const char fn[] = "rts_l2tp_tunnel_asyncmsg";
	if (op == RTM_DELETE) {
		auto *id = (const tunnel_ident *)rec_ident(info);
		if (id == nullptr)
			return EINVAL;
		// 112 bytes are the 80-byte header and two 16-byte addresses. The identity keeps only the
		// first address, so the second stays zero.
		return send(info, owner, L2TP_TUNNEL_MLEN, fn, [&](void *b) {
			auto *m = del_hdr(b, L2TP_SUB_TUNNEL, L2TP_TUNNEL_MLEN, id->ui_global_key,
					  id->ui_group, id->ui_len);
			m->l2tpm_af = L2TP_AF_INET;
			m->l2tpm_tun_id = id->ui_tun_id;
			// The identity keeps no port, so the address goes out with port 0.
			l2tp::put_sa((uint8_t *)b + L2TP_HDRLEN, id->ui_addr, 0);
			return (uint32_t)L2TP_TUNNEL_MLEN;
		});
	}
	auto *t = object_of<struct l2tp_tunnel>(slot, offsetof(struct l2tp_tunnel,
							       l2tp_tun_ifstate));
	if (t == nullptr)
		return EINVAL;
	return send(info, owner, l2tp_tunnel_mlen(t), fn, [&](void *b) {
		// The writer runs first and the global key is stored afterwards, so whatever the writer
		// left in l2tpm_pic is replaced.
		uint32_t n = rts_l2tp_tunnelmput(op, 0, t, b);
		((struct l2tp_msg *)b)->l2tpm_pic = global_key_of(t);
		return n;
	});
}

int session_asyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	static const char fn[] = "rts_l2tp_session_asyncmsg";
	if (op == RTM_DELETE) {
		auto *id = (const session_ident *)rec_ident(info);
		if (id == nullptr)
			return EINVAL;
		// 96 bytes are the 80-byte header and the one 16-byte address of the session's tunnel.
		return send(info, owner, L2TP_SESSION_MLEN, fn, [&](void *b) {
			auto *m = del_hdr(b, L2TP_SUB_SESSION, L2TP_SESSION_MLEN, id->si_global_key,
					  id->si_group, id->si_len);
			m->l2tpm_af = L2TP_AF_INET;
			m->l2tpm_tun_id = id->si_tun_id;
			m->l2tpm_sess_id = id->si_sess_id;
			l2tp::put_sa((uint8_t *)b + L2TP_HDRLEN, id->si_addr, 0);
			return (uint32_t)L2TP_SESSION_MLEN;
		});
	}
	auto *s = object_of<struct l2tp_session>(slot, offsetof(struct l2tp_session,
								l2tp_ses_ifstate));
	// The parent is tested too, because the writer below reads the global key through it.
	if (s == nullptr || s->l2tp_ses_parent == nullptr)
		return EINVAL;
	return send(info, owner, l2tp_session_mlen(s), fn, [&](void *b) {
		uint32_t n = rts_l2tp_sessionmput(op, 0, s, b);
		((struct l2tp_msg *)b)->l2tpm_pic = global_key_of(s->l2tp_ses_parent);
		return n;
	});
}

} // namespace

extern "C" {

// The delete's data from the daemon's memory; a fault leaves length 0.
void l2tp_del_copy_in(const char *fn, uint32_t len, uint32_t addr, struct l2tp_del_copy *c)
{
	c->dc_len = (uint16_t)len;
	// Set before the early return, so that l2tp_del_copy_free can be called on the result
	// whichever way this function ends.
	c->dc_data = nullptr;
	if (len == 0)
		return;
	// This may sleep, so request code calls it before looking up the object to delete.
	c->dc_data = malloc(len, M_L2TP, M_WAITOK);
	if (c->dc_data == nullptr || copyin((const void *)(uintptr_t)addr, c->dc_data, len) != 0) {
		kern_log(LOG_ERR, "%s: Error copying del cfg %p, len %d\n", fn,
			 (void *)(uintptr_t)addr, (int)len);
		// The failure is only logged and the delete goes on with length 0. A buffer that was
		// allocated stays in dc_data and is released by whoever ends up owning the copy.
		c->dc_len = 0;
	}
}

void l2tp_del_copy_free(struct l2tp_del_copy *c)
{
	if (c->dc_data != nullptr)
		free(c->dc_data, M_L2TP);
	// Clearing the pointer makes a second call harmless, which matters because the del_data guard
	// frees again after a detach has already done so.
	c->dc_data = nullptr;
}

int rts_l2tp_global_ifstate_attach(struct l2tp_global *g)
{
	return attach(&g->l2tp_global_ifstate, L2TP_IFS_GLOBAL);
}

int rts_l2tp_global_ifstate_change(struct l2tp_global *g)
{
	// ENOENT means the entry has no record. Otherwise the message is built from the live entry, so
	// callers store the new values before calling this.
	return g->l2tp_global_ifstate != nullptr ? rts_feature_change(g->l2tp_global_ifstate, 0)
						 : ENOENT;
}

int rts_l2tp_global_ifstate_detach_copy(struct l2tp_global *g, struct l2tp_del_copy *c)
{
	// The copy is consumed on both paths: freed here when there is no record, handed to the
	// identity otherwise.
	if (g->l2tp_global_ifstate == nullptr) {
		l2tp_del_copy_free(c);
		return ENOENT;
	}
	struct global_ident id = {g->l2tp_global_key, 0, nullptr};
	id.gi_len = c->dc_len;
	id.gi_data = c->dc_data;
	// Ownership moves to the identity at this point. Without the null, the caller's del_data guard
	// would free the same memory that ifstate_free releases with the record.
	c->dc_data = nullptr;
	return rts_feature_detach(g->l2tp_global_ifstate, &id, sizeof id);
}

int rts_l2tp_global_ifstate_detach(struct l2tp_global *g, uint32_t len, uint32_t addr)
{
	struct l2tp_del_copy c;
	// The copy may sleep while g is already held as a plain pointer; the request path copies first
	// and calls the _copy variant instead.
	l2tp_del_copy_in("rts_l2tp_global_ifstate_detach", len, addr, &c);
	return rts_l2tp_global_ifstate_detach_copy(g, &c);
}

int rts_l2tp_tun_group_ifstate_attach(struct l2tp_tun_group *t)
{
	return attach(&t->l2tp_tun_group_ifstate, L2TP_IFS_TUN_GROUP);
}

int rts_l2tp_tun_group_ifstate_change(struct l2tp_tun_group *t)
{
	return t->l2tp_tun_group_ifstate != nullptr
		   ? rts_feature_change(t->l2tp_tun_group_ifstate, 0)
		   : ENOENT;
}

int rts_l2tp_tun_group_ifstate_detach_copy(struct l2tp_tun_group *t, struct l2tp_del_copy *c)
{
	if (t->l2tp_tun_group_ifstate == nullptr) {
		l2tp_del_copy_free(c);
		return ENOENT;
	}
	// Both keys are taken while the group still exists; group_delete frees it after this call.
	struct group_ident id = {t->l2tp_tun_group_key, t->l2tp_tun_group_global_key, 0, nullptr};
	id.ti_len = c->dc_len;
	id.ti_data = c->dc_data;
	c->dc_data = nullptr;
	return rts_feature_detach(t->l2tp_tun_group_ifstate, &id, sizeof id);
}

int rts_l2tp_tun_group_ifstate_detach(struct l2tp_tun_group *t, uint32_t len, uint32_t addr)
{
	struct l2tp_del_copy c;
	l2tp_del_copy_in("rts_l2tp_tun_group_ifstate_detach", len, addr, &c);
	return rts_l2tp_tun_group_ifstate_detach_copy(t, &c);
}

int rts_l2tp_tunnel_ifstate_attach(struct l2tp_tunnel *t)
{
	return attach(&t->l2tp_tun_ifstate, L2TP_IFS_TUNNEL);
}

int rts_l2tp_tunnel_ifstate_change(struct l2tp_tunnel *t)
{
	return t->l2tp_tun_ifstate != nullptr ? rts_feature_change(t->l2tp_tun_ifstate, 0) : ENOENT;
}

int rts_l2tp_tunnel_ifstate_detach_copy(struct l2tp_tunnel *t, struct l2tp_del_copy *c)
{
	if (t->l2tp_tun_ifstate == nullptr) {
		l2tp_del_copy_free(c);
		return ENOENT;
	}
	// The parent keys come from the group, so this has to run while the tunnel is still linked to
	// it.
	struct l2tp_tun_group *g = t->l2tp_tun_parent;
	struct tunnel_ident id = {g != nullptr ? g->l2tp_tun_group_key : (uint16_t)0,
				  t->l2tp_tun_key.tk_tun_id,
				  t->l2tp_tun_key.tk_addr,
				  g != nullptr ? g->l2tp_tun_group_global_key : (uint16_t)0,
				  0,
				  nullptr};
	id.ui_len = c->dc_len;
	id.ui_data = c->dc_data;
	c->dc_data = nullptr;
	return rts_feature_detach(t->l2tp_tun_ifstate, &id, sizeof id);
}

int rts_l2tp_tunnel_ifstate_detach(struct l2tp_tunnel *t, uint32_t len, uint32_t addr)
{
	struct l2tp_del_copy c;
	l2tp_del_copy_in("rts_l2tp_tunnel_ifstate_detach", len, addr, &c);
	return rts_l2tp_tunnel_ifstate_detach_copy(t, &c);
}

int rts_l2tp_session_ifstate_attach(struct l2tp_session *s)
{
	return attach(&s->l2tp_ses_ifstate, L2TP_IFS_SESSION);
}

int rts_l2tp_session_ifstate_change(struct l2tp_session *s)
{
	return s->l2tp_ses_ifstate != nullptr ? rts_feature_change(s->l2tp_ses_ifstate, 0) : ENOENT;
}

int rts_l2tp_session_ifstate_detach_copy(struct l2tp_session *s, struct l2tp_del_copy *c)
{
	// The tunnel supplies half of the identity, so it must outlive its sessions. The check
	// precedes the one for a record, so an orphan session panics even when it has none.
	struct l2tp_tunnel *t = s->l2tp_ses_parent;
	if (t == nullptr)
		panic("%s: session hanging without a tunnel\n", "rts_l2tp_session_ifstate_detach");
	if (s->l2tp_ses_ifstate == nullptr) {
		l2tp_del_copy_free(c);
		return ENOENT;
	}
	struct l2tp_tun_group *g = t->l2tp_tun_parent;
	struct session_ident id = {g != nullptr ? g->l2tp_tun_group_key : (uint16_t)0,
				   s->l2tp_ses_key,
				   t->l2tp_tun_key.tk_tun_id,
				   t->l2tp_tun_key.tk_addr,
				   g != nullptr ? g->l2tp_tun_group_global_key : (uint16_t)0,
				   0,
				   nullptr};
	id.si_len = c->dc_len;
	id.si_data = c->dc_data;
	c->dc_data = nullptr;
	return rts_feature_detach(s->l2tp_ses_ifstate, &id, sizeof id);
}

int rts_l2tp_session_ifstate_detach(struct l2tp_session *s, uint32_t len, uint32_t addr)
{
	struct l2tp_del_copy c;
	l2tp_del_copy_in("rts_l2tp_session_ifstate_detach", len, addr, &c);
	return rts_l2tp_session_ifstate_detach_copy(s, &c);
}

// A tunnel after its group, a session after its tunnel.
static struct ifstate *rts_l2tp_tunnel_cfg_get_parent(struct ifstate_client *cl,
						      struct ifstate **slot)
{
	auto *t = object_of<struct l2tp_tunnel>(slot, offsetof(struct l2tp_tunnel, l2tp_tun_ifstate));
	struct l2tp_tun_group *g = t != nullptr ? t->l2tp_tun_parent : nullptr;
	// Without a group, or with a group that has no record, there is nothing to order the tunnel
	// after and null is returned.
	if (g == nullptr || g->l2tp_tun_group_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(cl, g->l2tp_tun_group_ifstate, 0);
}

static struct ifstate *rts_l2tp_session_cfg_get_parent(struct ifstate_client *cl,
						       struct ifstate **slot)
{
	auto *s = object_of<struct l2tp_session>(slot,
						 offsetof(struct l2tp_session, l2tp_ses_ifstate));
	struct l2tp_tunnel *t = s != nullptr ? s->l2tp_ses_parent : nullptr;
	if (t == nullptr || t->l2tp_tun_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(cl, t->l2tp_tun_ifstate, 0);
}

// The identity type here must be the one the tunnel's detach fills in, or the data pointer would
// be read from the wrong place.
static void rts_l2tp_tunnel_ifstate_free(struct ifstate *ifs)
{
	ifstate_free<tunnel_ident>(ifs, &tunnel_ident::ui_data);
}

static void rts_l2tp_session_ifstate_free(struct ifstate *ifs)
{
	ifstate_free<session_ident>(ifs, &session_ident::si_data);
}

// A group after its global entry.
static struct ifstate *rts_l2tp_tun_group_cfg_get_parent(struct ifstate_client *cl,
							 struct ifstate **slot)
{
	auto *t = object_of<struct l2tp_tun_group>(slot,
						   offsetof(struct l2tp_tun_group,
							    l2tp_tun_group_ifstate));
	struct l2tp_global *g = t != nullptr ? t->l2tp_tun_group_parent : nullptr;
	if (g == nullptr || g->l2tp_global_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(cl, g->l2tp_global_ifstate, 0);
}

static void rts_l2tp_global_ifstate_free(struct ifstate *ifs)
{
	ifstate_free<global_ident>(ifs, &global_ident::gi_data);
}

static void rts_l2tp_tun_group_ifstate_free(struct ifstate *ifs)
{
	ifstate_free<group_ident>(ifs, &group_ident::ti_data);
}

// The initialisers are positional: message function first, parent second, free function fourth.
// Global entries top the chain and so have no parent function.
const struct ifstate_methods rts_l2tp_global_methods = {
    global_asyncmsg, nullptr, nullptr, rts_l2tp_global_ifstate_free, nullptr, nullptr, nullptr, nullptr,
    nullptr};
const struct ifstate_methods rts_l2tp_tun_group_methods = {
    tun_group_asyncmsg, rts_l2tp_tun_group_cfg_get_parent, nullptr, rts_l2tp_tun_group_ifstate_free,
    nullptr, nullptr, nullptr, nullptr, nullptr};

const struct ifstate_methods rts_l2tp_tunnel_cfg_methods = {
    tunnel_asyncmsg, rts_l2tp_tunnel_cfg_get_parent, nullptr, rts_l2tp_tunnel_ifstate_free,
    nullptr, nullptr, nullptr, nullptr, nullptr};
const struct ifstate_methods rts_l2tp_session_cfg_methods = {
    session_asyncmsg, rts_l2tp_session_cfg_get_parent, nullptr, rts_l2tp_session_ifstate_free,
    nullptr, nullptr, nullptr, nullptr, nullptr};

void rts_l2tp_ifstate_init(const void *)
{
	// Each type number must be paired with the methods of the same level, because these cast the
	// slot and the identity to that level's types without a check.
	rts_feature_ifstate_register(L2TP_IFS_GLOBAL, &rts_l2tp_global_methods, 0);
	rts_feature_ifstate_register(L2TP_IFS_TUN_GROUP, &rts_l2tp_tun_group_methods, 0);
	rts_feature_ifstate_register(L2TP_IFS_TUNNEL, &rts_l2tp_tunnel_cfg_methods, 0);
	rts_feature_ifstate_register(L2TP_IFS_SESSION, &rts_l2tp_session_cfg_methods, 0);
}

} // extern "C"

SYSINIT(rts_l2tp_ifstate, RTS_FEATURE_IFSTATE_STEP, RTS_FEATURE_IFSTATE_ORDER,
	rts_l2tp_ifstate_init, nullptr);
