// Generic configuration blobs: the id table and key tree, the per major
// type procedures, the type-72 request (add, change, delete, get,
// get-next) with its visibility rules, pending deletes, statistics and
// the "kern.gencfg_stats" report.

#include "netrtsock/feature/rtsock_gencfg.h"

#include "dev/qvthost/qvthost.h"
#include "net/lookup/itable32.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"
#include "vm/redzone.h"

extern "C" {

// Serves requests on generic configuration blobs and keeps their storage, lookups and counters in
// step. rts_gencfgmproc installs the socket, gencfg_request picks a procedure set by major type
// and looks up the named blob, and one helper per operation checks visibility, alters the blob,
// then reports, replicates and counts it. The id table, key tree, procedure table and statistics
// rows are shared by all of these, and rts_gencfg_init must have built them first. The helpers
// read the socket and its field-presence map through current_rtcb, so they depend on the install
// step.
struct itable32 *gencfg_id_table;
struct patricia_root gencfg_root;
// Upper limit for the blob zone. The boot tunable can only raise it, and the sysctl refuses values
// of 1000000 or less.
u_int nmbgencfgblobs = 1000000;
// Indexed by gencfg_row. Row 0 also takes blobs whose major type has no row, and the text report
// leaves it out.
struct gencfg_blob_stats gencfg_blob_stats[GENCFG_NROWS];
uma_zone_t gencfg_zone;

struct gencfg_procs default_gencfg_procs = {gencfg_get, gencfg_getnext, gencfg_add,
					    gencfg_change, gencfg_delete, nullptr};
// The null add and delete make req_add and req_delete answer EOPNOTSUPP.
struct gencfg_procs rdonly_gencfg_procs = {gencfg_get, gencfg_getnext, nullptr,
					   nullptr, nullptr, nullptr};
// A null entry turns the whole row off: gencfg_request answers EOPNOTSUPP for it.
struct gencfg_procs *gencfg_procs_table[GENCFG_NROWS];

// Reads as 0 while the capability table is absent. The index is not checked, so it must be a valid
// word.
int rts_capability(int word) { return qvt_cap_p != nullptr ? (int)qvt_cap_p[word] : 0; }

// Low major types have a row each, all those from GENCFG_MAJOR_HIGH up share the last one, and the
// gap between gives -1, which callers must test before indexing.
int gencfg_row(uint32_t major)
{
	if (major < GENCFG_ROW_HIGH)
		return (int)major;
	return major >= GENCFG_MAJOR_HIGH ? GENCFG_ROW_HIGH : -1;
}

// Stores the pointer itself, so the procedure set must outlive its use. For a high major type this
// replaces the set of every major sharing that row, and null disables the row.
int rts_gencfg_set_majortype_handler(uint32_t major, struct gencfg_procs *p)
{
	int row = gencfg_row(major);
	if (row < 0)
		return EINVAL;
	gencfg_procs_table[row] = p;
	return 0;
}

// The private flag wins: a blob with both flags has scope 1, not 2.
int rts_gencfg_get_scope(uint32_t flags)
{
	if (flags & GENCFG_F_PRIVATE)
		return 1;
	return (flags & GENCFG_F_CHASSIS_LOCAL) ? 2 : 0;
}

// Never returns null. A name's position is its row, so inserting an entry would shift every later
// name.
const char *rts_gencfg_majortype(uint32_t major)
{
	static const char *const names[GENCFG_NROWS] = {
	    "Unknown", "Proxy", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "Blocked", nullptr,
	    nullptr, nullptr, "Rsvd-nh-index"};
	int row = gencfg_row(major);
	const char *n = names[row < 0 ? 0 : row];
	return n != nullptr ? n : "Unknown";
}

} // extern "C"

// --- Lookups ----------------------------------------------------------------

namespace {

// Passes null through, so the end of a tree walk or a failed lookup comes out as a null blob.
gencfg_t *of_node(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(gencfg_t, gencfg_node, n) : nullptr;
}

// The search key {major, minor, key bytes, NUL}; returns its length.
uint32_t build_key(uint8_t *k, uint16_t major, uint16_t minor, const uint8_t *key, uint32_t len)
{
	// The types go in as host-order bytes, so on a little-endian machine major 0x0102 is stored as
	// 02 01. Stored keys and search keys must share this layout.
	memcpy(k, &major, 2);
	memcpy(k + 2, &minor, 2);
	if (len != 0)
		memcpy(k + 4, key, len);
	// A 3-byte key puts the NUL at offset 7 and gives length 8: four type bytes, the key and the
	// NUL.
	k[4 + len] = 0;
	return len + 5;
}

// The blob's statistics row.
struct gencfg_blob_stats &row_stats(const gencfg_t *g)
{
	int row = gencfg_row(g->gencfg_major_type);
	return gencfg_blob_stats[row < 0 ? 0 : row];
}

} // namespace

extern "C" {

gencfg_t *gencfg_find_key(uint16_t major, uint16_t minor, const uint8_t *key, uint32_t len)
{
	// The length is bounded before the key is copied into the stack buffer. An empty key is valid
	// and needs no data pointer.
	if (len > GENCFG_MAX_KEY || (len != 0 && key == nullptr))
		return nullptr;
	uint8_t k[PATRICIA_MAXKEYBYTES];
	uint32_t n = build_key(k, major, minor, key, len);
	return of_node(patricia_get(&gencfg_root, (uint16_t)n, k));
}

// Id 0 means no id and is never looked up.
gencfg_t *gencfg_find_id(uint32_t id)
{
	return id != 0 && gencfg_id_table != nullptr
		   ? (gencfg_t *)itable32_lookup(gencfg_id_table, id)
		   : nullptr;
}

gencfg_t *gencfg_get(const gencfg_msg *m)
{
	// A non-zero id decides alone: if it names no blob the key is not tried. With neither an id
	// nor a key the result is null, which req_add takes as free to add.
	if ((m->gencfg_flags & GENCFG_F_ID) && m->gencfg_id != 0)
		return gencfg_find_id(m->gencfg_id);
	if (m->gencfg_flags & GENCFG_F_KEY)
		return gencfg_find_key(m->gencfg_major_type, m->gencfg_minor_type,
				       m->gencfg_key.data, m->gencfg_key.len);
	return nullptr;
}

static gencfg_t *next_by_id(gencfg_t *cur, const gencfg_msg *m)
{
	// Without a current blob the walk goes on from the message's id, so it can start at 0 or at an
	// id that names nothing.
	uint32_t key = cur != nullptr ? cur->gencfg_id : m->gencfg_id, out = 0;
	return (gencfg_t *)itable32_getnext(gencfg_id_table, &key, &out, ITABLE_WALK_ALL);
}

static gencfg_t *first_blob(bool skip_pending)
{
	gencfg_t *g = of_node(patricia_find_next(&gencfg_root, nullptr));
	while (g != nullptr && skip_pending && (g->gencfg_flags & GENCFG_F_PENDING))
		g = of_node(patricia_find_next(&gencfg_root, &g->gencfg_node));
	return g;
}

// Picks the walk from the flags: by id when only the id flag is set, otherwise in key order. The
// result may lie beyond the requested types; req_getnext checks that with in_range.
gencfg_t *gencfg_getnext(gencfg_t *cur, const gencfg_msg *m)
{
	uint32_t f = m->gencfg_flags;
	if ((f & GENCFG_F_ID) && !(f & GENCFG_F_KEY))
		return next_by_id(cur, m);
	if (cur != nullptr)
		return of_node(patricia_find_next(&gencfg_root, &cur->gencfg_node));
	if (f & GENCFG_F_WALK_ALL)
		return first_blob(f & GENCFG_F_SKIP_PENDING);
	uint8_t k[PATRICIA_MAXKEYBYTES];
	uint32_t n;
	if ((f & GENCFG_F_KEY) && m->gencfg_key.len <= GENCFG_MAX_KEY)
		n = build_key(k, m->gencfg_major_type, m->gencfg_minor_type, m->gencfg_key.data,
			      m->gencfg_key.len);
	else {
		build_key(k, m->gencfg_major_type, m->gencfg_minor_type, nullptr, 0);
		// Only a prefix is searched, two bytes for the major type or four for major and minor.
		// Stored keys built by build_key have at least five bytes, so the prefix stands for the
		// start of its group.
		n = (f & GENCFG_F_WALK_MAJOR) ? 2 : 4;
	}
	return of_node(patricia_getnext(&gencfg_root, (uint16_t)n, k, 0));
}

// --- Statistics -------------------------------------------------------------

uint32_t gencfg_total_size(const gencfg_t *g)
{
	// Worked example: one dependency with an 8-byte key gives 32, a 3-byte key 8, data of 100
	// bytes 100, a statistics block with one 10-byte buffer 14 and two peers 24, in all 178.
	uint32_t n = 0;
	for (uint32_t i = 0; i < g->gencfg_ndeps; i++)
		n += g->gencfg_deps[i].dep_key.len + 24;
	if (g->gencfg_keybuf != nullptr)
		n += g->gencfg_keylen + 5u;
	if (g->gencfg_data != nullptr)
		n += g->gencfg_blob_len;
	if (const struct gencfg_stats_block *s = g->gencfg_stats)
		n += (s->gs_buf1 != nullptr ? s->gs_len1 : 0) + (s->gs_buf2 != nullptr ? s->gs_len2 : 0) + 4;
	return n + 12u * g->gencfg_npeers;
}

static void count_size(struct gencfg_blob_stats &s, const gencfg_t *g, uint32_t len,
		       struct gencfg_mem_mgr *store, int sign)
{
	// Missing data matters only when adding. When subtracting, len and store describe the former
	// data, which the blob may no longer hold.
	if (g->gencfg_data == nullptr && sign > 0)
		return;
	// Physical-page data is charged at the size its store reports for len; other stores are
	// charged len itself.
	if (store == &phys_mem_mgr)
		s.gbs_ext_size += (uint32_t)sign * store->size(len);
	else
		s.gbs_data_size += (uint32_t)sign * len;
}

// Must run while the fields it measures are still set: after the key is in place for an add,
// before anything is freed for a delete. A change needs the former length and store, because the
// blob already holds the new ones.
void gencfg_update_stats(gencfg_t *g, int kind, uint32_t oldlen, struct gencfg_mem_mgr *oldstore)
{
	struct gencfg_blob_stats &s = row_stats(g);
	bool pending = (g->gencfg_flags & GENCFG_F_PENDING) != 0;
	switch (kind) {
	case GENCFG_STAT_ADD:
		s.gbs_adds++;
		s.gbs_pending += pending;
		count_size(s, g, g->gencfg_blob_len, g->gencfg_store, 1);
		s.gbs_total_size += gencfg_total_size(g);
		break;
	case GENCFG_STAT_DELETE:
		s.gbs_deletes++;
		if (g->gencfg_data != nullptr)
			count_size(s, g, g->gencfg_blob_len, g->gencfg_store, -1);
		s.gbs_total_size -= gencfg_total_size(g);
		break;
	case GENCFG_STAT_CHANGE:
		s.gbs_changes++;
		s.gbs_pending += pending;
		// Going from 100 to 40 bytes in the default store takes 100 off the data and total sizes,
		// then adds 40 to both. A null old store means there was no data to take off.
		if (oldstore != nullptr && oldlen != 0)
			count_size(s, g, oldlen, oldstore, -1), s.gbs_total_size -= oldlen;
		count_size(s, g, g->gencfg_blob_len, g->gencfg_store, 1);
		if (g->gencfg_data != nullptr)
			s.gbs_total_size += g->gencfg_blob_len;
		break;
	case GENCFG_STAT_PENDING:
		s.gbs_pending++;
		break;
	}
}

// The caller takes gencfg_total_size before altering the blob and passes it as before; only the
// difference is applied, to the row of the blob's major type.
void gencfg_adjust_total(gencfg_t *g, uint32_t before)
{
	row_stats(g).gbs_total_size += gencfg_total_size(g) - before;
}

// Takes off what a delete identity holds, using the same weights as gencfg_total_size: a 3-byte
// key, 100 bytes of data and two peers remove 8 + 100 + 24 = 132 from the total.
void gencfg_ident_update_stats(const struct gencfg_del_ident *d)
{
	int row = gencfg_row(d->gdi_major);
	struct gencfg_blob_stats &s = gencfg_blob_stats[row < 0 ? 0 : row];
	uint32_t total = 12u * d->gdi_npeers;
	if (d->gdi_keybuf != nullptr)
		total += d->gdi_keylen + 5u;
	if (d->gdi_data != nullptr) {
		total += d->gdi_len;
		if (d->gdi_store == &phys_mem_mgr)
			s.gbs_ext_size -= d->gdi_store->size(d->gdi_len);
		else
			s.gbs_data_size -= d->gdi_len;
	}
	s.gbs_total_size -= total;
}

int gencfg_stats_text(char *buf, int size)
{
	int n = snprintf(buf, (size_t)size, "\n              Type     Add Deletes Change Pending "
					   "Data Size Total size Extmem size\n");
	struct gencfg_blob_stats t = {};
	// snprintf returns the length it wanted, not what it wrote, so n can pass size. The loop then
	// stops before size - n turns negative.
	for (int row = 1; row < GENCFG_NROWS && n < size; row++) {
		const struct gencfg_blob_stats &s = gencfg_blob_stats[row];
		// The shared row is turned back into a major type that maps onto it, since the name lookup
		// takes a major type and not a row.
		n += snprintf(buf + n, (size_t)(size - n), "%18s%6u%8u%7u%8u%10lu%11lu%10lu\n",
			      rts_gencfg_majortype(row == GENCFG_ROW_HIGH ? GENCFG_MAJOR_HIGH : row),
			      s.gbs_adds, s.gbs_deletes, s.gbs_changes, s.gbs_pending,
			      (u_long)s.gbs_data_size, (u_long)s.gbs_total_size, (u_long)s.gbs_ext_size);
		t.gbs_adds += s.gbs_adds, t.gbs_deletes += s.gbs_deletes;
		t.gbs_changes += s.gbs_changes, t.gbs_pending += s.gbs_pending;
		t.gbs_data_size += s.gbs_data_size, t.gbs_total_size += s.gbs_total_size;
		t.gbs_ext_size += s.gbs_ext_size;
	}
	if (n < size)
		n += snprintf(buf + n, (size_t)(size - n), "%18s%6u%8u%7u%8u%10lu%11lu%10lu\n",
			      "--Total--", t.gbs_adds, t.gbs_deletes, t.gbs_changes, t.gbs_pending,
			      (u_long)t.gbs_data_size, (u_long)t.gbs_total_size,
			      (u_long)t.gbs_ext_size);
	// A cut-off text reports size - 1, the characters really present before the NUL.
	return n < size ? n : size - 1;
}

} // extern "C"

// --- Blob lifetime ------------------------------------------------------------

namespace {

routecb_t *req_rtcb() { return current_rtcb; }

// Both the socket's filter and its rights for the blob's scope must agree. Callers answer ENOENT
// on false, so a hidden blob looks like an absent one.
bool visible(const gencfg_t *g, int op)
{
	routecb_t *rtcb = req_rtcb();
	return rts_filter_sync(rtcb, g, RTS_GENCFG_MSG_TYPE) &&
	       rts_rtcb_op_ok(rtcb, (uint8_t)rts_gencfg_get_scope(g->gencfg_flags), (uint8_t)op);
}

// The store a message asks for: its selector when present and known.
struct gencfg_mem_mgr *wanted_store(const gencfg_msg *m)
{
	// Without a presence map, fields count as present. An absent or out-of-range selector gives
	// the default store.
	auto *map = req_rtcb() != nullptr ? (const gencfg_msg_map *)req_rtcb()->rtcb_cur_map : nullptr;
	bool present = map == nullptr || (map->bits3 & 1);
	return present && m->gencfg_mem_mgr < GENCFG_MEM_MGRS ? mem_mgr[m->gencfg_mem_mgr]
							       : &default_mem_mgr;
}

// Stores the message's data; a full physical-page store falls back to
// the in-kernel one.
int gencfg_blob_alloc(const gencfg_msg *m, void **handle, struct gencfg_mem_mgr **store)
{
	struct gencfg_mem_mgr *s = wanted_store(m);
	const idl_bytes &b = m->gencfg_blob;
	*store = s;
	*handle = nullptr;
	// No data is a success with a null handle, so an empty blob is legal.
	if (b.data == nullptr || b.len == 0)
		return 0;
	int e = s->write(b.data, handle, b.len, M_GENCFG);
	// Falls back only on EDQUOT with nothing allocated, so no handle from the first store is lost.
	// The store handed back is the one that was tried last, which is the one that must later free
	// the data.
	if (e == EDQUOT && *handle == nullptr && s != &default_mem_mgr) {
		s = &default_mem_mgr;
		e = s->write(b.data, handle, b.len, M_GENCFG);
	}
	// A store that claims success without a handle is turned into ENOMEM, so for a non-empty
	// message success always means there is data.
	if (e == 0 && *handle == nullptr)
		e = ENOMEM;
	*store = s;
	return e;
}

void data_free(gencfg_t *g)
{
	// The data must go back to the store that wrote it, with its stored length, so both fields
	// have to be intact here. Clearing the pointer makes a second call harmless.
	if (g->gencfg_data != nullptr)
		g->gencfg_store->del(g->gencfg_data, g->gencfg_blob_len, M_GENCFG);
	g->gencfg_data = nullptr;
}

// Peer records from the message, or up to two from the legacy values when
// the list is absent. A TLV list whose first record has no index part is
// an older daemon's: every record then gets one from its plain index.
int copy_peers(gencfg_t *g, const gencfg_msg *m)
{
	auto *map = req_rtcb() != nullptr ? (const gencfg_msg_map *)req_rtcb()->rtcb_cur_map : nullptr;
	gencfg_peerinfo legacy[2] = {};
	const gencfg_peerinfo *src = m->gencfg_peers.items;
	uint32_t n = m->gencfg_peers.count;
	// A legacy index of 0 means no peer. If only the second index is set, say to 7, it fills
	// legacy[0] and n becomes 1.
	if (map != nullptr && !(map->bits2 & 1)) {
		n = 0;
		if (m->gencfg_peer_index != 0) {
			legacy[n].peer_type = (m->gencfg_peer_flags & 1) ? 0x10 : 1;
			memcpy(legacy[n++].peer_index_type.body.raw, &m->gencfg_peer_index, 2);
		}
		if (m->gencfg_peer2_index != 0) {
			legacy[n].peer_type = 1;
			memcpy(legacy[n++].peer_index_type.body.raw, &m->gencfg_peer2_index, 2);
		}
		src = legacy;
	}
	// Bounds the count before it sizes the allocation and is narrowed to eight bits.
	if (n > GENCFG_MAX_PEERS)
		return EINVAL;
	if (n == 0 || src == nullptr)
		return 0;
	g->gencfg_peers = (gencfg_peerinfo *)malloc(n * sizeof(gencfg_peerinfo), M_GENCFG, M_NOWAIT);
	if (g->gencfg_peers == nullptr)
		return ENOMEM;
	memcpy(g->gencfg_peers, src, n * sizeof(gencfg_peerinfo));
	g->gencfg_npeers = (uint8_t)n;
	const gencfg_peerinfo_map *pm = map != nullptr ? map->gencfg_peers_items : nullptr;
	// Legacy records already carry the index part, and without a presence map nothing shows it is
	// missing, so both are left as copied.
	if (src == legacy || pm == nullptr || (pm[0].bits0 & 4))
		return 0;
	for (uint32_t i = 0; i < n; i++) {
		gencfg_peerinfo &p = g->gencfg_peers[i];
		memset(&p.peer_index_type, 0, sizeof p.peer_index_type);
		memcpy(p.peer_index_type.body.raw, &p.peer_index, 2);
	}
	return 0;
}

// Leaves the blob with an empty list, so it can run again or after copy_peers failed.
void peers_free(gencfg_t *g)
{
	free(g->gencfg_peers, M_GENCFG);
	g->gencfg_peers = nullptr;
	g->gencfg_npeers = 0;
}

void report(int op, gencfg_t *g)
{
	if (rts_gencfg_listerners != 0)
		rts_gencfg_report(op, g);
}

} // namespace

extern "C" {

// The blob must already be out of the key tree, because its tree node lies inside the memory
// released here.
void gencfg_free(gencfg_t *g)
{
	// Counted first, since the sizes are worked out from the pointers and lengths freed below.
	gencfg_update_stats(g, GENCFG_STAT_DELETE, 0, nullptr);
	if (g->gencfg_stats != nullptr) {
		free(g->gencfg_stats->gs_buf1, M_GENCFG);
		free(g->gencfg_stats->gs_buf2, M_GENCFG);
		free(g->gencfg_stats, M_GENCFG);
	}
	for (uint32_t i = 0; i < g->gencfg_ndeps; i++)
		free(g->gencfg_deps[i].dep_key.data, M_GENCFG);
	free(g->gencfg_deps, M_GENCFG);
	// Without a replication record nothing else holds these.
	data_free(g);
	free(g->gencfg_keybuf, M_GENCFG);
	peers_free(g);
	// An id a deleted blob's record took over goes with that record.
	if (g->gencfg_id != 0)
		itable32_remove(gencfg_id_table, g->gencfg_id);
	uma_zfree(gencfg_zone, g);
}

// A blob without a key, or already out of the tree, skips the tree step, so a repeated call does
// not fail on it. If the tree refuses, the id is left valid.
int gencfg_delete(gencfg_t *g)
{
	if (g->gencfg_keybuf != nullptr && patricia_node_in_tree(&g->gencfg_node) &&
	    !patricia_delete(&gencfg_root, &g->gencfg_node))
		return ENOENT;
	// The id is only invalidated here; its entry is removed later, in gencfg_free or with the
	// replication record that took it over.
	if ((g->gencfg_flags & GENCFG_F_ID) && g->gencfg_id != 0)
		itable32_invalidate(gencfg_id_table, g->gencfg_id);
	return 0;
}

// Accepts every change and does nothing, because req_change replaces the data itself. A type's own
// procedure can refuse by returning an error, before the data is touched.
int gencfg_change(gencfg_t *, const gencfg_msg *) { return 0; }

// The blob leaves the tree and the id table, its delete is reported and
// queued, and it is freed.
void gencfg_remove(gencfg_t *g)
{
	// Unlinking comes first so that lookups no longer find the blob while its delete is reported;
	// freeing comes last because the report and the detach still use it.
	gencfg_delete(g);
	report(RTM_DELETE, g);
	rts_gencfg_ifstate_detach(g);
	gencfg_free(g);
}

void gencfg_mark_pending(gencfg_t *g)
{
	// A blob already pending is not counted, reported or replicated a second time.
	if (g->gencfg_flags & GENCFG_F_PENDING)
		return;
	g->gencfg_flags |= GENCFG_F_PENDING;
	gencfg_update_stats(g, GENCFG_STAT_PENDING, 0, nullptr);
	report(RTM_CHANGE, g);
	rts_gencfg_ifstate_change(g);
}

} // extern "C"

// --- Requests ---------------------------------------------------------------

namespace {

int replace_data(gencfg_t *g, const gencfg_msg *m)
{
	void *h = nullptr;
	struct gencfg_mem_mgr *s = nullptr;
	// The new data is stored before the old is released, so a failed allocation leaves the blob as
	// it was.
	if (int e = gencfg_blob_alloc(m, &h, &s))
		return e;
	// Must come before the length and store are overwritten, since data_free needs the old values.
	data_free(g);
	g->gencfg_data = h;
	g->gencfg_blob_len = h != nullptr ? m->gencfg_blob.len : 0;
	g->gencfg_store = s;
	g->gencfg_tag = m->gencfg_stored;
	return 0;
}

// Counts a change of g whose data was (len, store) before.
struct gencfg_mem_mgr *old_store(const gencfg_t *g)
{
	// Null tells gencfg_update_stats that there is no former data to subtract.
	return g->gencfg_data != nullptr ? g->gencfg_store : nullptr;
}

int req_add(const struct gencfg_procs *p, gencfg_t *cur, const gencfg_msg *m, gencfg_t **out)
{
	if (cur != nullptr)
		return EEXIST;
	if (p->add == nullptr)
		return EOPNOTSUPP;
	// No blob exists yet, so the scope is taken from the message's flags.
	if (!rts_rtcb_op_ok(req_rtcb(), (uint8_t)rts_gencfg_get_scope(m->gencfg_flags), RTM_ADD))
		return ENOENT;
	// Zeroed memory lets the failure path below run whichever step failed, as unset pointers are
	// null.
	auto *g = (gencfg_t *)uma_zalloc(gencfg_zone, M_NOWAIT | M_ZERO);
	if (g == nullptr)
		return ENOMEM;
	g->gencfg_flags = m->gencfg_flags;
	int e = gencfg_blob_alloc(m, &g->gencfg_data, &g->gencfg_store);
	g->gencfg_blob_len = g->gencfg_data != nullptr ? m->gencfg_blob.len : 0;
	if (e == 0)
		e = copy_peers(g, m);
	g->gencfg_major_type = m->gencfg_major_type;
	g->gencfg_minor_type = m->gencfg_minor_type;
	g->gencfg_tag = m->gencfg_stored;
	// The filter judges the blob itself, so its types, data and peers must be filled in first.
	if (e == 0 && !rts_filter_sync(req_rtcb(), g, RTS_GENCFG_MSG_TYPE))
		e = ENOENT;
	// Linking is the last step that can fail. The cleanup below frees only data, peers and the
	// blob, so an add procedure that fails must undo its own links and allocations.
	if (e == 0)
		e = p->add(g, m);
	if (e != 0) {
		data_free(g);
		peers_free(g);
		uma_zfree(gencfg_zone, g);
		return e;
	}
	report(RTM_ADD, g);
	rts_gencfg_ifstate_attach(g);
	// Counted after the add procedure has run, so that the total includes the key.
	gencfg_update_stats(g, GENCFG_STAT_ADD, 0, nullptr);
	*out = g;
	return 0;
}

int req_change(const struct gencfg_procs *p, gencfg_t *g, const gencfg_msg *m, gencfg_t **out)
{
	if (g == nullptr || !visible(g, RTM_CHANGE))
		return ENOENT;
	// Saved now because replace_data overwrites both, and the statistics need the former values.
	uint32_t oldlen = g->gencfg_blob_len;
	struct gencfg_mem_mgr *olds = old_store(g);
	// A change that marks the blob pending touches neither its data nor its dependencies.
	if (m->gencfg_flags & GENCFG_F_PENDING) {
		g->gencfg_flags |= GENCFG_F_PENDING;
	} else {
		if (m->gencfg_flags & GENCFG_F_DEPS)
			if (int e = gencfg_dependency_change(g, m))
				return e;
		if (!(m->gencfg_flags & GENCFG_F_DEPS_ONLY)) {
			// The type's procedure runs before the data is replaced, so a refusal leaves the old
			// data in place.
			if (p->change != nullptr)
				if (int e = p->change(g, m))
					return e;
			if (int e = replace_data(g, m))
				return e;
		}
	}
	report(RTM_CHANGE, g);
	rts_gencfg_ifstate_change(g);
	gencfg_update_stats(g, GENCFG_STAT_CHANGE, oldlen, olds);
	*out = g;
	return 0;
}

int req_delete(const struct gencfg_procs *p, gencfg_t *g, const gencfg_msg *m)
{
	if (g == nullptr || !visible(g, RTM_DELETE))
		return ENOENT;
	if (p->del == nullptr)
		return EOPNOTSUPP;
	// This form first swaps the data for whatever the message carries, possibly nothing, and
	// counts that as a change before the delete goes on.
	if (m->gencfg_flags & GENCFG_F_DEL_DATA) {
		uint32_t oldlen = g->gencfg_blob_len;
		struct gencfg_mem_mgr *olds = old_store(g);
		if (int e = replace_data(g, m))
			return e;
		gencfg_update_stats(g, GENCFG_STAT_CHANGE, oldlen, olds);
	}
	// Blobs that others depend on cannot go yet: they stay linked and are marked pending. The
	// flags are set before the marking so that its report and replication see them.
	if (g->gencfg_dependents != 0) {
		if (rts_capability(QVT_CAP_IS_REP0))
			g->gencfg_flags |= GENCFG_F_OWNER_DELETED |
					   (m->gencfg_flags & GENCFG_F_KEEP_REPLICA);
		gencfg_mark_pending(g);
	} else {
		if (int e = p->del(g))
			return e;
		report(RTM_DELETE, g);
		rts_gencfg_ifstate_detach(g);
	}
	// The blob's own dependencies are given up in both cases, but its memory is freed only when
	// nothing depends on it.
	gencfg_release_deps(g);
	if (g->gencfg_dependents == 0)
		gencfg_free(g);
	return 0;
}

// For a request on major 5, minor 2, a blob of major 5, minor 3 passes only with the walk-major
// flag, and one of major 6 only with walk-all.
bool in_range(const gencfg_t *g, const gencfg_msg *m)
{
	uint32_t f = m->gencfg_flags;
	if (f & GENCFG_F_WALK_ALL)
		return true;
	if (g->gencfg_major_type != m->gencfg_major_type)
		return false;
	return (f & GENCFG_F_WALK_MAJOR) || g->gencfg_minor_type == m->gencfg_minor_type;
}

int req_getnext(const struct gencfg_procs *p, gencfg_t *cur, const gencfg_msg *m, gencfg_t **out)
{
	if (p->getnext == nullptr)
		return EOPNOTSUPP;
	gencfg_t *g = cur;
	// Filtered blobs are stepped over, whereas leaving the range or failing the scope check ends
	// the walk with ENOENT.
	do
		g = p->getnext(g, m);
	while (g != nullptr && !rts_filter_sync(req_rtcb(), g, RTS_GENCFG_MSG_TYPE));
	if (g == nullptr || !in_range(g, m) ||
	    !rts_rtcb_op_ok(req_rtcb(), (uint8_t)rts_gencfg_get_scope(g->gencfg_flags), 5))
		return ENOENT;
	*out = g;
	return 0;
}

} // namespace

extern "C" {

int gencfg_request(const gencfg_msg *m, gencfg_t **out)
{
	if (m == nullptr || out == nullptr)
		return EINVAL;
	*out = nullptr;
	int op = m->gencfg_hdr.rtm_op;
	uint32_t major = m->gencfg_major_type;
	int row = gencfg_row(major);
	if (row < 0)
		return EINVAL;
	const struct gencfg_procs *p = gencfg_procs_table[row];
	// Major 0 is open to get-next alone, since such a walk need not name a type.
	if ((major == 0 && op != 5) || p == nullptr || p->get == nullptr)
		return EOPNOTSUPP;
	// Looked up once for every operation: an add needs it null, get-next uses it as the starting
	// point, and the others need a blob.
	gencfg_t *cur = p->get(m);
	switch (op) {
	case 1:
	case 8:
		return req_add(p, cur, m, out);
	case 2:
	case 9:
		return req_change(p, cur, m, out);
	case 3:
		return req_delete(p, cur, m);
	case 4:
		if (cur == nullptr || !visible(cur, op))
			return ENOENT;
		*out = cur;
		return 0;
	case 5:
		return req_getnext(p, cur, m, out);
	// These operations are accepted without effect, and out stays null.
	case 0:
	case 6:
	case 7:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int rts_gencfgmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (gencfg_msg *)body;
	int op = m->gencfg_hdr.rtm_op;
	// Operations 8 and 9 are an add and a change that also want the blob sent back, so they run
	// and are answered as 1 and 2.
	int rop = op == 8 ? 1 : op == 9 ? 2 : op;
	struct rts_feature_req q;
	rts_feature_req_install(&q, rtcb, RTS_GENCFG_MSG_TYPE, rop);
	int error = EOPNOTSUPP;
	if (rop >= 1 && rop <= 5) {
		gencfg_t *g = nullptr;
		error = gencfg_request(m, &g);
		// Plain add, change and delete get no reply message. If building a reply fails, its error
		// is returned although the add or change has already taken effect.
		if (error == 0 && g != nullptr && (op == 4 || op == 5 || op == 8 || op == 9))
			error = rts_gencfgmput(rop, m->gencfg_hdr.rtm_seq, g, replies);
	}
	// Reached on every path, so the previous socket is restored even for an unsupported operation.
	rts_feature_req_leave(&q);
	// With memory debugging on, the guarded blocks this thread made are
	// checked after each request; the answer stays the request's.
	redzone_mem_check();
	return error;
}

// --- Start-up and knobs ------------------------------------------------------

void rts_gencfg_init(const void *)
{
	struct itable32_params p = {1, 0, 0, 0};
	gencfg_id_table = itable32_create(&p);
	itable32_set_packed(gencfg_id_table, 1);
	patricia_root_init(&gencfg_root, 1, 0, 0);
	gencfg_zone = uma_zcreate("GENCFG", sizeof(gencfg_t), nullptr, nullptr, nullptr, nullptr,
				  UMA_ALIGN_PTR, 0);
	int v = 0;
	// A tunable of 500000 is ignored, while 2000000 becomes the limit.
	if (TUNABLE_INT_FETCH("kern.nmbgencfgblobs", &v) && (u_int)v > nmbgencfgblobs)
		nmbgencfgblobs = (u_int)v;
	uma_zone_set_max(gencfg_zone, (int)nmbgencfgblobs);
	// Fills every row before the exceptions below, so a handler set before this start-up step
	// would be overwritten.
	for (int row = 0; row < GENCFG_NROWS; row++)
		gencfg_procs_table[row] = &default_gencfg_procs;
	gencfg_procs_table[0] = &rdonly_gencfg_procs;
	// These rows answer EOPNOTSUPP until rts_gencfg_set_majortype_handler gives them a procedure
	// set.
	gencfg_procs_table[13] = gencfg_procs_table[17] = gencfg_procs_table[38] = nullptr;
	rts_gencfg_ifstate_init();
}

static int sysctl_nmbgencfgblobs(SYSCTL_HANDLER_ARGS)
{
	// Works on a copy, so a refused value never reaches the limit. A read ends at the null newptr
	// test.
	u_int v = nmbgencfgblobs;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v <= 1000000)
		return EINVAL;
	nmbgencfgblobs = v;
	// Before start-up there is no zone yet; the stored limit is applied when rts_gencfg_init
	// creates it.
	if (gencfg_zone != nullptr)
		uma_zone_set_max(gencfg_zone, (int)v);
	return 0;
}

static int sysctl_gencfg_stats(SYSCTL_HANDLER_ARGS)
{
	const int size = 6656;
	auto *buf = (char *)malloc(size, M_TEMP, M_WAITOK | M_ZERO);
	int n = gencfg_stats_text(buf, size);
	// Sends the NUL as well. The text length is at most size - 1, so n + 1 stays within the
	// buffer.
	int e = SYSCTL_OUT(req, buf, (size_t)n + 1);
	free(buf, M_TEMP);
	return e;
}

} // extern "C"

SYSCTL_DECL(_kern);
SYSCTL_PROC(_kern, OID_AUTO, nmbgencfgblobs, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    sysctl_nmbgencfgblobs, "IU", "Maximum number of gencfg blobs allowed");
SYSCTL_PROC(_kern, OID_AUTO, gencfg_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_gencfg_stats, "A", "Gencfg Stats");
SYSINIT(rts_gencfg, (enum sysinit_sub_id)0x3200000, SI_ORDER_SECOND, rts_gencfg_init, nullptr);
