// Replication of blobs (ifstate type 39): the record the store attaches,
// changes and detaches, the deleted-blob snapshot that carries the data,
// key and id until every client has seen the delete, and the nine
// methods (dependencies first, then an earlier delete of the same key).

#include "netrtsock/feature/rtsock_gencfg.h"

#include "dev/qvthost/qvthost.h"
#include "net/lookup/ift.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "vm/uma.h"

// Carries a blob through the replicated-state queue. Attach registers a record whose slot is the
// blob's own ifstate field, so callbacks can step from slot to blob by pointer arithmetic. Detach
// moves the data, key, peers and id into a snapshot on the record and then queues the delete,
// whose message is built from that snapshot. The free callback finally releases what the snapshot
// holds. Reuse of a key is ordered by a flag that attach sets, the parent lookup consults, and the
// free of the older record clears.
extern "C" uma_zone_t gencfg_zone;

#define GENCFG_INFO_FIXED 16

namespace {

// The cast relies on gi_ifs sitting at offset zero, because attach registers &r->gi_ifs and the
// free callback passes the result of this cast to free().
struct rts_gencfg_ifstate *rec_of(struct ifstate *ifs) { return (struct rts_gencfg_ifstate *)ifs; }

// Valid only for a slot that is the gencfg_ifstate field inside a blob. An empty slot gives null,
// which callers take to mean there is no live blob to read.
gencfg_t *blob_of(struct ifstate **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return nullptr;
	return (gencfg_t *)((char *)slot - offsetof(gencfg_t, gencfg_ifstate));
}

bool is_proxy(uint16_t major) { return major == GENCFG_PROXY_MAJOR; }

// Private wins when a blob carries both flags; rts_gencfgmput picks the header flag in the same
// order.
uint16_t scope_flags(const gencfg_t *g)
{
	if (g->gencfg_flags & GENCFG_F_PRIVATE)
		return RTS_IFSTATE_PRIVATE;
	return (g->gencfg_flags & GENCFG_F_CHASSIS_LOCAL) ? RTS_IFSTATE_CHASSIS_LOCAL : 0;
}

// A key buffer holds 4 leading bytes, the key itself and one more byte, so a 16-byte key takes 21.
// The sum is done in 32 bits, so a keylen of 255 gives 260 and does not wrap.
uint32_t keysize(uint8_t keylen) { return keylen + 5u; }

// The platform keeps deleted identities its peer has not consumed yet.
bool keeps_unconsumed()
{
	return wek != nullptr && wek->wek_props != nullptr &&
	       (wek->wek_props->if_flags & WEK_IF_PEER_OBJ) != 0;
}

// The temporary blob a delete message is built from.
gencfg_t *rts_gencfg_ident_cp(const struct gencfg_del_ident *d)
{
	// Zeroing matters: members not copied below, such as the dependency count, stay empty, so a
	// delete message carries no dependencies.
	auto *g = (gencfg_t *)uma_zalloc(gencfg_zone, M_NOWAIT | M_ZERO);
	if (g == nullptr)
		return nullptr;
	g->gencfg_major_type = d->gdi_major;
	g->gencfg_minor_type = d->gdi_minor;
	g->gencfg_blob_len = d->gdi_len;
	// The data handle is borrowed from the snapshot, unlike the peers and key, which are
	// duplicated below.
	g->gencfg_data = d->gdi_data;
	g->gencfg_flags = d->gdi_flags;
	g->gencfg_tag = d->gdi_tag;
	g->gencfg_store = d->gdi_store;
	if (d->gdi_npeers != 0) {
		g->gencfg_peers = (gencfg_peerinfo *)malloc(d->gdi_npeers * 12u, M_GENCFG, M_WAITOK);
		memcpy(g->gencfg_peers, d->gdi_peers, d->gdi_npeers * 12u);
		g->gencfg_npeers = d->gdi_npeers;
	}
	if ((d->gdi_flags & GENCFG_F_KEY) && d->gdi_keybuf != nullptr) {
		g->gencfg_keybuf = (uint8_t *)malloc(keysize(d->gdi_keylen), M_GENCFG, M_WAITOK);
		memcpy(g->gencfg_keybuf, d->gdi_keybuf, keysize(d->gdi_keylen));
		g->gencfg_keylen = d->gdi_keylen;
	}
	if (d->gdi_flags & GENCFG_F_ID)
		g->gencfg_id = d->gdi_id;
	return g;
}

// The deleted blob's snapshot: what its delete message, log line and
// free step still need once the blob itself is gone.
struct gencfg_del_ident *rts_gencfg_ifstate_fill_del_ident(const gencfg_t *g)
{
	auto *d = (struct gencfg_del_ident *)malloc(sizeof(struct gencfg_del_ident), M_IFSTATE,
						     M_WAITOK | M_ZERO);
	d->gdi_major = g->gencfg_major_type;
	d->gdi_minor = g->gencfg_minor_type;
	d->gdi_len = g->gencfg_blob_len;
	d->gdi_flags = g->gencfg_flags;
	if (g->gencfg_flags & GENCFG_F_ID)
		d->gdi_id = g->gencfg_id;
	d->gdi_data = g->gencfg_data;
	// Only the pointer moves, as with the data and peers, so the caller must clear the blob's own
	// pointers or they would have two owners.
	d->gdi_keybuf = g->gencfg_keybuf;
	d->gdi_keylen = g->gencfg_keylen;
	d->gdi_tag = g->gencfg_tag;
	d->gdi_npeers = g->gencfg_npeers;
	d->gdi_peers = g->gencfg_peers;
	d->gdi_store = g->gencfg_store;
	return d;
}

// Frees just the duplicates made by rts_gencfg_ident_cp. The data stays, since the snapshot still
// owns it and other clients may need it for their own delete message.
void ident_copy_free(gencfg_t *g)
{
	free(g->gencfg_keybuf, M_GENCFG);
	free(g->gencfg_peers, M_GENCFG);
	uma_zfree(gencfg_zone, g);
}

// Finds the replication record a dependency refers to, trying the resolved blob target first and
// then a lookup by type. Null means there is nothing to wait for.
struct ifstate *record_of_dep(const gencfg_depinfo &d)
{
	if (const gencfg_t *t = gencfg_dep_target(&d))
		return t->gencfg_ifstate;
	uint32_t idx = 0;
	// A key shorter than 4 bytes fills the first bytes of idx and leaves the rest zero. Blob
	// dependencies skip this, as gencfg_dep_lookup works from the dependency itself.
	if (d.dep_key.data != nullptr && d.dep_type != GENCFG_DEP_BLOB)
		memcpy(&idx, d.dep_key.data, d.dep_key.len < 4 ? d.dep_key.len : 4);
	switch (d.dep_type) {
	case GENCFG_DEP_IFL: {
		auto *ifl = iftable[0] != nullptr ? (struct ifl *)itable32_lookup(iftable[0], idx) : nullptr;
		return ifl != nullptr ? ifl->ifl_ifstate : nullptr;
	}
	case GENCFG_DEP_IFD: {
		auto *ifd = (struct ifd *)ift_lookup(&ifdevtable, (uint16_t)idx);
		return ifd != nullptr ? ifd->ifd_ifstate : nullptr;
	}
	case GENCFG_DEP_NH: {
		struct rnh *nh = nhid_lookup_idx(idx);
		return nh != nullptr ? nh->rnh_ifstate : nullptr;
	}
	case GENCFG_DEP_BLOB: {
		gencfg_t *t = gencfg_dep_lookup(const_cast<gencfg_depinfo *>(&d));
		return t != nullptr ? t->gencfg_ifstate : nullptr;
	}
	default:
		kern_log(LOG_ERR, "%s(): dependency type (%d) is not supported\n",
			 "rts_gencfg_dependency_ifstate", d.dep_type);
		return nullptr;
	}
}

} // namespace

extern "C" {

// Gives 15 with GENCFG_F_TYPE1 and 13 without it; GENCFG_F_NO_TYPE2 then takes 4 off, leaving 11
// or 9. Attach, change and detach all derive the mask here, so they agree as long as the blob's
// flags do.
uint32_t rts_gencfg_calcu_peer_mask(const gencfg_t *g)
{
	uint32_t mask = (g->gencfg_flags & GENCFG_F_TYPE1) ? 15 : 13;
	if (g->gencfg_flags & GENCFG_F_NO_TYPE2)
		mask &= ~4u;
	return mask;
}

int rts_gencfg_ifstate_attach(gencfg_t *g)
{
	// Without a registry the blob simply has no record. Change and detach later see the null
	// gencfg_ifstate and do nothing.
	if (rts_ifstate_registry == nullptr)
		return 0;
	auto *r = (struct rts_gencfg_ifstate *)malloc(sizeof(struct rts_gencfg_ifstate), M_IFSTATE,
						       M_WAITOK | M_ZERO);
	// Types whose client map is inline need no allocation, so ENOMEM can arise here only for the
	// others.
	if (!ifs_type_inline(RTS_GENCFG_IFSTATE_TYPE) &&
	    ifs_map_alloc(&r->gi_map, RTS_GENCFG_IFSTATE_TYPE)) {
		free(r, M_IFSTATE);
		return ENOMEM;
	}
	uint16_t scope = scope_flags(g);
	// The block flag has to be on the record before the add below hands it to the queue.
	if (g->gencfg_major_type == 25) {
		r->gi_ifs.rts_ifs_flags |= RTS_IFSTATE_REPL_BLOCK;
		kern_log(LOG_INFO, "Blocking ifstate repplication");
	}
	rts_ifs_stamp(&r->gi_ifs);
	int e = rts_ifstate_selective_add_with_mode(&r->gi_ifs, RTS_GENCFG_IFSTATE_TYPE,
						    &g->gencfg_ifstate, nullptr,
						    rts_gencfg_calcu_peer_mask(g), 1, scope, 0);
	if (e != 0) {
		ifs_map_free(&r->gi_map, RTS_GENCFG_IFSTATE_TYPE);
		free(r, M_IFSTATE);
		return e;
	}
	// The key may still belong to an earlier blob whose delete is not consumed. The flag makes the
	// parent lookup search for that older record; proxy blobs stay out of this tracking here, in
	// detach and in free.
	if (!is_proxy(g->gencfg_major_type) && g->gencfg_keybuf != nullptr) {
		uint32_t n = keysize(g->gencfg_keylen);
		if (rtsock_peer_unconsumed_obj_update(RTS_GENCFG_IFSTATE_TYPE, (const char *)g->gencfg_keybuf,
						      &n, nullptr, &r->gi_ifs) == 0) {
			r->gi_ifs.rts_ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
			kern_log(LOG_DEBUG,
				 "%s(): Adding RTS_IFSTATE_ID_PENDING_DEL flag to GENCFG Major %d Minor %d\n",
				 "rts_gencfg_ifstate_attach", g->gencfg_major_type, g->gencfg_minor_type);
		}
	}
	rts_ifs_stamp(&r->gi_ifs);
	return 0;
}

int rts_gencfg_ifstate_change(gencfg_t *g)
{
	if (g->gencfg_ifstate == nullptr)
		return 0;
	int e = rts_ifstate_selective_chg(g->gencfg_ifstate, nullptr, rts_gencfg_calcu_peer_mask(g), 0,
					  RTS_GENCFG_IFSTATE_TYPE);
	rts_ifs_stamp(g->gencfg_ifstate);
	return e;
}

// Hands the blob's contents to a snapshot and queues the delete. Afterwards the blob is an empty
// shell with no data, key, peers or id, so its owner must not expect to read or free them.
void rts_gencfg_ifstate_detach(gencfg_t *g)
{
	struct ifstate *ifs = g->gencfg_ifstate;
	if (ifs == nullptr)
		return;
	// The snapshot takes the key buffer: the node must be out of the tree.
	if (g->gencfg_keybuf != nullptr && patricia_node_in_tree(&g->gencfg_node))
		patricia_delete(&gencfg_root, &g->gencfg_node);
	uint32_t n = keysize(g->gencfg_keylen);
	// This has to run before the key pointer is cleared below, as the unconsumed entry is
	// identified by the key.
	if (!rts_capability(QVT_CAP_IS_REP0) && keeps_unconsumed() &&
	    !is_proxy(g->gencfg_major_type) && g->gencfg_keybuf != nullptr)
		rtsock_peer_unconsumed_obj_add(RTS_GENCFG_IFSTATE_TYPE, (const char *)g->gencfg_keybuf, &n,
					       nullptr, 0, ifs);
	rec_of(ifs)->gi_del = rts_gencfg_ifstate_fill_del_ident(g);
	// The snapshot owns these now, the id included.
	g->gencfg_data = nullptr;
	g->gencfg_blob_len = 0;
	g->gencfg_keybuf = nullptr;
	g->gencfg_keylen = 0;
	g->gencfg_npeers = 0;
	g->gencfg_peers = nullptr;
	// The id remains in gencfg_id_table until rts_gencfg_ifstate_free removes it, so it is still
	// taken while the delete is on its way to clients.
	g->gencfg_id = 0;
	rts_ifs_stamp(ifs);
	// Queued last, because the delete message is built from gi_del and fails with EINVAL if that
	// is still null. The mask can still be computed, as the blob's flags were not cleared.
	rts_ifstate_selective_del(ifs, rts_gencfg_calcu_peer_mask(g), 1);
}

// Builds and delivers one message to one client. A delete reads the snapshot, since detach has
// emptied the blob; other operations read the live blob through the slot.
static int rts_gencfgasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	routecb_t *rtcb = rts_ifs_owner_rtcb(owner);
	if (rtcb == nullptr)
		return EINVAL;
	gencfg_t *g = nullptr, *tmp = nullptr;
	if (op == RTM_DELETE) {
		struct gencfg_del_ident *d = rec_of(IFS_FROM_INFO(info))->gi_del;
		if (d == nullptr)
			return EINVAL;
		if ((g = tmp = rts_gencfg_ident_cp(d)) == nullptr) {
			kern_log(LOG_ERR, "%s: gencfg_node alloc failed \n", "rts_gencfgasyncmsg");
			return ENOBUFS;
		}
	} else if ((g = blob_of(slot)) == nullptr) {
		return EINVAL;
	}
	struct mbuf *chain = nullptr;
	int e = rts_gencfgmput(op, 0, g, &chain);
	// A build error is passed in along with the chain, so the outcome is settled in one place.
	e = rts_ifs_deliver(e, chain, info, rtcb);
	// The message holds its own copies of the key, peers and data, so the temporary blob can go
	// once delivery returns.
	if (tmp != nullptr)
		ident_copy_free(tmp);
	return e;
}

// Returns a record that this client must receive before the blob's own, or null if none stands in
// the way. Dependencies are tried in array order and the first interesting one wins.
static struct ifstate *rts_gencfg_ifstate_getparent(struct ifstate_client *cl, struct ifstate **slot)
{
	gencfg_t *g = blob_of(slot);
	if (g == nullptr)
		return nullptr;
	if (g->gencfg_flags & GENCFG_F_DEPS)
		for (uint32_t i = 0; i < g->gencfg_ndeps; i++) {
			struct ifstate *p = record_of_dep(g->gencfg_deps[i]);
			if (p != nullptr)
				if (struct ifstate *r = rts_ifstate_chk_if_interesting(cl, p, 1))
					return r;
		}
	struct ifstate *ifs = *slot;
	// Past this point the key is known to have had an undelivered delete at attach. Without the
	// flag the list search would be wasted work.
	if (!(ifs->rts_ifs_flags & RTS_IFSTATE_ID_PENDING_DEL) || is_proxy(g->gencfg_major_type) ||
	    g->gencfg_keybuf == nullptr)
		return nullptr;
	uint32_t n = keysize(g->gencfg_keylen);
	// Several older records may share the key. One matters only while its delete is still pending
	// for this particular client.
	for (struct peer_unconsumed_node *pn = rtsock_peer_unconsumed_get_node_list(
		 RTS_GENCFG_IFSTATE_TYPE, (const char *)g->gencfg_keybuf, &n, nullptr);
	     pn != nullptr; pn = pn->pn_next)
		if (pn->pn_ifs != nullptr && rts_ifstate_del_pending(pn->pn_ifs, cl))
			return pn->pn_ifs;
	return nullptr;
}

static void rts_gencfg_ifstate_free(struct ifstate *ifs)
{
	struct rts_gencfg_ifstate *r = rec_of(ifs);
	// A record that was never detached has no snapshot, so just its map and memory are released.
	if (struct gencfg_del_ident *d = r->gi_del) {
		if (d->gdi_id != 0)
			itable32_remove(gencfg_id_table, d->gdi_id);
		// The statistics are adjusted while the snapshot is still whole, before its data and key
		// are released.
		gencfg_ident_update_stats(d);
		if (d->gdi_data != nullptr)
			d->gdi_store->del(d->gdi_data, d->gdi_len, M_GENCFG);
		if (d->gdi_keybuf != nullptr) {
			uint32_t n = keysize(d->gdi_keylen);
			// Dropping this record's claim on the key may return a newer record that was waiting
			// for it. Clearing that record's flag ends its search for older deletes.
			if (!is_proxy(d->gdi_major)) {
				auto *again = (struct ifstate *)rtsock_peer_unconsumed_obj_free(
				    RTS_GENCFG_IFSTATE_TYPE, (const char *)d->gdi_keybuf, &n, nullptr, ifs);
				if (again != nullptr) {
					again->rts_ifs_flags &= ~RTS_IFSTATE_ID_PENDING_DEL;
					kern_log(LOG_DEBUG,
						 "%s(): Removing RTS_IFSTATE_ID_PENDING_DEL flag from GENCFG "
						 "Major %d Minor %d\n",
						 "rts_gencfg_ifstate_free", d->gdi_major, d->gdi_minor);
				}
			}
			// The key must outlive the call above, which looks the entry up by it.
			free(d->gdi_keybuf, M_GENCFG);
		}
		free(d->gdi_peers, M_GENCFG);
		free(d, M_IFSTATE);
	}
	ifs_map_free(&r->gi_map, RTS_GENCFG_IFSTATE_TYPE);
	free(r, M_IFSTATE);
}

// Writes a summary of the blob, or of its snapshot once the slot is empty, and returns its size.
// With a null buf it just reports the size: a 10-byte key gives 16 + 10 = 26.
static int rts_gencfg_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	const gencfg_t *g = blob_of(slot);
	const struct gencfg_del_ident *d = rec_of(IFS_FROM_INFO(info))->gi_del;
	uint16_t major = 0, minor = 0;
	uint32_t id = 0, flags = 0;
	uint8_t keylen = 0;
	const uint8_t *key = nullptr;
	if (g != nullptr) {
		major = g->gencfg_major_type, minor = g->gencfg_minor_type, id = g->gencfg_id;
		flags = g->gencfg_flags, keylen = g->gencfg_keylen, key = g->gencfg_keybuf;
	} else if (d != nullptr) {
		major = d->gdi_major, minor = d->gdi_minor, id = d->gdi_id;
		flags = d->gdi_flags, keylen = d->gdi_keylen, key = d->gdi_keybuf;
	}
	if (!(flags & GENCFG_F_KEY) || key == nullptr)
		keylen = 0;
	if (buf != nullptr) {
		auto *b = (uint8_t *)buf;
		// Major, minor, id, flags and key length fill bytes 0 to 12; the memset leaves bytes 13 to
		// 15 zero.
		memset(b, 0, GENCFG_INFO_FIXED);
		memcpy(b, &major, 2);
		memcpy(b + 2, &minor, 2);
		memcpy(b + 4, &id, 4);
		memcpy(b + 8, &flags, 4);
		b[12] = keylen;
		if (keylen != 0)
			memcpy(b + GENCFG_INFO_FIXED, key + 4, keylen);
	}
	return GENCFG_INFO_FIXED + keylen;
}

// Takes back the add for a client whose type the blob excludes: types 2 and 3 under
// GENCFG_F_NO_TYPE2, type 1 unless GENCFG_F_TYPE1 is set. Deletes are left alone.
static void rts_gencfg_retrospect(int op, struct ifstate **slot, void *info,
				  struct ifstate_client *cl)
{
	const gencfg_t *g = blob_of(slot);
	if (op == RTM_DELETE || g == nullptr)
		return;
	struct ifstate *ifs = IFS_FROM_INFO(info);
	uint32_t t = cl->rts_ifcl_type;
	bool withhold = ((t == 2 || t == 3) && (g->gencfg_flags & GENCFG_F_NO_TYPE2)) ||
			(t == 1 && !(g->gencfg_flags & GENCFG_F_TYPE1));
	if (!withhold)
		return;
	// With an inline map, clients numbered 64 and up are skipped.
	if (ifs_type_inline(RTS_GENCFG_IFSTATE_TYPE) && cl->rts_ifcl_num > 63)
		return;
	rts_ifstate_op_clear(ifs, cl, IFS_OP_ADD);
}

static void *rts_gencfg_get_handle(struct ifstate *ifs, int kind)
{
	return kind == IFS_HANDLE_MAP ? &rec_of(ifs)->gi_map : nullptr;
}

static void rts_gencfg_log(struct ifstate *ifs, const char *tag, char *buf, int size, int verbose)
{
	const gencfg_t *g = blob_of(ifs->rts_ifs_ptr);
	const struct gencfg_del_ident *d = rec_of(ifs)->gi_del;
	uint16_t major = g != nullptr ? g->gencfg_major_type : d != nullptr ? d->gdi_major : 0;
	uint16_t minor = g != nullptr ? g->gencfg_minor_type : d != nullptr ? d->gdi_minor : 0;
	uint32_t len = g != nullptr ? g->gencfg_blob_len : d != nullptr ? d->gdi_len : 0;
	int n = snprintf(buf, (size_t)size, "%s GENCFG: major type %s minor type %d bloblen %u\n",
			 tag, rts_gencfg_majortype(major), minor, len);
	int row = gencfg_row(major);
	const struct gencfg_procs *p = row >= 0 ? gencfg_procs_table[row] : nullptr;
	// snprintf returns the length it wanted, so n can reach or pass size when the line was cut;
	// appending then would write outside buf. The handler's text needs a live blob, so deleted
	// ones get the plain line.
	if (verbose && g != nullptr && p != nullptr && p->describe != nullptr && n < size)
		p->describe(const_cast<gencfg_t *>(g), buf + n, size - n);
}

static void *rts_gencfg_filter_object(struct ifstate *ifs, int *kind)
{
	if (kind != nullptr)
		*kind = RTS_GENCFG_LISTENER;
	return blob_of(ifs->rts_ifs_ptr);
}

// The entries are positional and must follow the member order of struct ifstate_methods; a null
// leaves that method out.
const struct ifstate_methods rts_gencfg_methods = {
    rts_gencfgasyncmsg,    rts_gencfg_ifstate_getparent, nullptr,
    rts_gencfg_ifstate_free, rts_gencfg_ifstate_info,    rts_gencfg_retrospect,
    rts_gencfg_get_handle, rts_gencfg_log,               rts_gencfg_filter_object};

void rts_gencfg_ifstate_init(void)
{
	int ret = rts_ifstate_register(RTS_GENCFG_IFSTATE_TYPE, &rts_gencfg_methods, 0);
	if (!(ret == 0))
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", __FILE__, __LINE__);
}

} // extern "C"
