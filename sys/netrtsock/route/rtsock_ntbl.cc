// Name tables: the four tables and their requests, the name-table message
// (type 28, envelope form) and the entries' replication records (type 8).
// An id goes back to its table only when the record is freed, after every
// client has read the delete of its previous holder.

#include "netrtsock/route/rtsock_ntbl.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "netrtsock/route/rtsock_reqfields.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_NTBL, "ntbl", "name tables");

extern "C" {
struct ntbl_table name_tables[NTBL_NTABLES];
}

#define NTBL_ASSERT(e)                                                         \
	do {                                                                   \
		if (!(e))                                                      \
			panic("Assertion %s (file %s, line %d) failed!", #e,   \
			      __FILE__, __LINE__);                             \
	} while (0)

namespace {

struct ntbl_range {
	uint32_t first, count;
};

ntbl_range range_of(int table)
{
	switch (table) {
	case 1: return {129, 126};
	case 2: return {1, 126};
	case 3: return {1, wek != nullptr && wek->wek_ntbl_bucket_size > 0
				? (uint32_t)wek->wek_ntbl_bucket_size : 0};
	case 4: return {1025, 1024};
	default: return {0, 0};
	}
}

struct ntbl_table *table_of(int table)
{
	if (table < 1 || table > NTBL_NTABLES)
		return nullptr;
	return &name_tables[table - 1];
}

// A table that has had its first add.
struct ntbl_table *ready_table(int table)
{
	struct ntbl_table *t = table_of(table);
	return t != nullptr && t->index_bucket != nullptr ? t : nullptr;
}

void id_key(uint16_t id, uint8_t key[2])
{
	key[0] = (uint8_t)(id >> 8);
	key[1] = (uint8_t)id;
}

struct ntbl_entry *by_name_node(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct ntbl_entry, ntble_name_node, n) : nullptr;
}

struct ntbl_entry *by_id_node(struct patnode *n)
{
	return n != nullptr ? PATNODE_TO_STRUCT(struct ntbl_entry, ntble_id_node, n) : nullptr;
}

struct ntbl_entry *find_name(struct ntbl_table *t, const char *name, uint8_t len)
{
	char key[256];
	memcpy(key, name, len);
	key[len] = 0;
	return by_name_node(patricia_get(&t->name_root, (uint16_t)(len + 1), key));
}

struct ntbl_entry *find_id(struct ntbl_table *t, uint16_t id)
{
	uint8_t key[2];
	id_key(id, key);
	return by_id_node(patricia_get(&t->id_root, 2, key));
}

struct ntbl_entry *entry_of(int table, uint32_t id)
{
	struct ntbl_table *t = ready_table(table);
	if (t == nullptr || id == 0 || id > 0xffff)
		return nullptr;
	return find_id(t, (uint16_t)id);
}

int setup_table(struct ntbl_table *t, int table)
{
	ntbl_range r = range_of(table);
	if (r.count == 0)
		return EOPNOTSUPP;
	t->index_bucket = index_bucket_init(r.first, r.count);
	if (t->index_bucket == nullptr)
		return ENOMEM;
	// Names carry their own length (the NUL included); ids are 2 bytes.
	patricia_root_init(&t->name_root, 1, 0, 0);
	patricia_root_init(&t->id_root, 0, 2, 0);
	return 0;
}

void free_entry(struct ntbl_entry *e)
{
	free(e->ntble_name, M_NTBL);
	free(e, M_NTBL);
}

// Takes the asked id, or the lowest free one for 0.
int take_id(struct ntbl_table *t, uint16_t *id)
{
	if (*id == 0) {
		uint32_t got = index_bucket_get(t->index_bucket);
		if (got == 0)
			return ENOSPC;
		*id = (uint16_t)got;
		return 0;
	}
	return index_bucket_get_specific(t->index_bucket, *id);
}

int add_entry(int table, uint16_t *id, uint8_t namelen, const char *name, uint16_t datalen,
	      const void *data, uint8_t *flags)
{
	if (name == nullptr || namelen == 0)
		return EINVAL;
	if (data == nullptr)
		datalen = 0;
	struct ntbl_table *t = table_of(table);
	if (t->index_bucket == nullptr)
		if (int e = setup_table(t, table))
			return e;
	auto *e = (struct ntbl_entry *)malloc(sizeof(struct ntbl_entry) + datalen, M_NTBL,
					      M_NOWAIT | M_ZERO);
	if (e == nullptr)
		return ENOMEM;
	e->ntble_name = (char *)malloc((size_t)namelen + 1, M_NTBL, M_NOWAIT);
	if (e->ntble_name == nullptr) {
		free(e, M_NTBL);
		return ENOMEM;
	}
	memcpy(e->ntble_name, name, namelen);
	e->ntble_name[namelen] = 0;
	e->ntble_datalen = datalen;
	if (datalen != 0)
		memcpy(e->ntble_data, data, datalen);
	if (flags != nullptr)
		*flags = 0;
	patricia_node_init_length(&e->ntble_name_node, (uint16_t)(namelen + 1));
	if (!patricia_add(&t->name_root, &e->ntble_name_node)) {
		free_entry(e);
		return EEXIST;
	}
	int err = take_id(t, id);
	if (err == 0) {
		id_key(*id, e->ntble_idkey);
		patricia_node_init_length(&e->ntble_id_node, 2);
		if (!patricia_add(&t->id_root, &e->ntble_id_node)) {
			index_bucket_return(t->index_bucket, *id);
			err = EEXIST;
		}
	}
	if (err != 0) {
		patricia_delete(&t->name_root, &e->ntble_name_node);
		free_entry(e);
		return err;
	}
	ntbl_attach(table, e);
	return 0;
}

int delete_entry(int table, struct ntbl_entry *e)
{
	if (e->ntble_flags & NTBLEF_DELETE)
		return ENOENT;
	if (e->ntble_flags & NTBLEF_LOCK) {
		e->ntble_flags |= NTBLEF_DELETE;
		ntbl_change(table, e);
		return EBUSY;
	}
	ntbl_delete(table_of(table), e);
	return 0;
}

// The entry after a get-next's position.
struct ntbl_entry *next_of(struct ntbl_table *t, uint16_t id, uint8_t namelen, const char *name)
{
	if (name == nullptr || namelen == 0) {
		if (id == 0)
			return by_id_node(patricia_find_next(&t->id_root, nullptr));
		uint8_t key[2];
		id_key(id, key);
		return by_id_node(patricia_getnext(&t->id_root, 2, key, 0));
	}
	char key[256];
	memcpy(key, name, namelen);
	key[namelen] = 0;
	return by_name_node(patricia_getnext(&t->name_root, (uint16_t)(namelen + 1), key, 0));
}

void give_out(struct ntbl_entry *e, uint16_t *id, uint8_t *namelen, const char **name,
	      uint16_t *datalen, const void **data, uint8_t *flags)
{
	*id = ntbl_entry_id(e);
	if (namelen != nullptr)
		*namelen = (uint8_t)strlen(e->ntble_name);
	if (name != nullptr)
		*name = e->ntble_name;
	if (flags != nullptr)
		*flags = (e->ntble_flags & NTBLEF_DELETE) ? NTBL_MSGF_DELETING : 0;
	if (datalen != nullptr)
		*datalen = e->ntble_datalen;
	if (data != nullptr)
		*data = e->ntble_datalen != 0 ? e->ntble_data : nullptr;
}

struct rts_ntbl_ifstate *rec_of(struct ifstate *ifs)
{
	return (struct rts_ntbl_ifstate *)ifs;
}

struct ntbl_entry *entry_of_slot(struct ifstate **slot)
{
	if (slot == nullptr)
		return nullptr;
	return (struct ntbl_entry *)((char *)slot - offsetof(struct ntbl_entry, ntble_ifstate));
}

} // namespace

extern "C" {

uint16_t ntbl_entry_id(const struct ntbl_entry *e)
{
	return (uint16_t)(e->ntble_idkey[0] << 8 | e->ntble_idkey[1]);
}

int ntbl_request(int op, int table, uint16_t *id, uint8_t *namelen, const char **name,
		 uint16_t *datalen, const void **data, uint8_t *flags)
{
	struct ntbl_table *t = table_of(table);
	if (t == nullptr)
		return EINVAL;
	uint8_t nlen = namelen != nullptr ? *namelen : 0;
	const char *nm = name != nullptr ? *name : nullptr;
	if (op == RTM_ADD)
		return add_entry(table, id, nlen, nm, datalen != nullptr ? *datalen : 0,
				 data != nullptr ? *data : nullptr, flags);
	if (t->index_bucket == nullptr)
		return ENOENT;
	struct ntbl_entry *e = nullptr;
	if (op == RTM_GETNEXT) {
		e = next_of(t, *id, nlen, nm);
	} else if (*id == 0 && nm != nullptr && nlen != 0) {
		e = find_name(t, nm, nlen);
	} else {
		e = find_id(t, *id);
	}
	if (e == nullptr)
		return ENOENT;
	switch (op) {
	case RTM_CHANGE:
		return IS_REPLICATED() ? 0 : EOPNOTSUPP;
	case RTM_DELETE:
		return delete_entry(table, e);
	case RTM_GET:
	case RTM_GETNEXT:
		give_out(e, id, namelen, name, datalen, data, flags);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

struct ntbl_entry *ntbl_find(int table, struct ntbl_entry *prev)
{
	struct ntbl_table *t = ready_table(table);
	if (t == nullptr)
		return nullptr;
	return by_name_node(
	    patricia_find_next(&t->name_root, prev != nullptr ? &prev->ntble_name_node : nullptr));
}

int ntbl_find_id(int table, uint32_t id)
{
	return entry_of(table, id) != nullptr;
}

int ntbl_is_deleting(int table, uint32_t id)
{
	struct ntbl_entry *e = entry_of(table, id);
	return e != nullptr && (e->ntble_flags & NTBLEF_DELETE) != 0;
}

struct ifstate *ntbl_get_ifstate(int table, uint32_t id)
{
	struct ntbl_entry *e = entry_of(table, id);
	return e != nullptr ? e->ntble_ifstate : nullptr;
}

int ntbl_lock(int table, uint32_t id)
{
	struct ntbl_entry *ntbl_entry = entry_of(table, id);
	if (ntbl_entry == nullptr || (ntbl_entry->ntble_flags & NTBLEF_DELETE))
		return 0;
	NTBL_ASSERT(!(ntbl_entry->ntble_flags & NTBLEF_LOCK));
	ntbl_entry->ntble_flags |= NTBLEF_LOCK;
	return 1;
}

int ntbl_unlock(int table, uint32_t id)
{
	struct ntbl_entry *ntbl_entry = entry_of(table, id);
	if (ntbl_entry == nullptr)
		return ENOENT;
	NTBL_ASSERT(ntbl_entry->ntble_flags & NTBLEF_LOCK);
	ntbl_entry->ntble_flags &= (uint8_t)~NTBLEF_LOCK;
	if (ntbl_entry->ntble_flags & NTBLEF_DELETE)
		ntbl_delete(table_of(table), ntbl_entry);
	return 0;
}

void ntbl_bucket_index_return(int table, uint32_t id, const char *name)
{
	struct ntbl_table *t = table_of(table);
	int e = t != nullptr ? index_bucket_return(t->index_bucket, id) : EINVAL;
	if (e != 0)
		kern_log(3, "name table %d entry for \"%s\" failed index free %d\n", table, name,
			 e);
}

void ntbl_attach(int table, struct ntbl_entry *e)
{
	rts_rtclass_report(1, table, e);
	rts_ntbl_ifstate_attach(table, e);
}

void ntbl_change(int table, struct ntbl_entry *e)
{
	rts_rtclass_report(2, table, e);
	rts_ntbl_ifstate_change(e);
}

void ntbl_detach(int table, struct ntbl_entry *e)
{
	rts_rtclass_report(3, table, e);
	rts_ntbl_ifstate_detach(table, e);
}

void ntbl_delete(struct ntbl_table *t, struct ntbl_entry *e)
{
	int table = (int)(t - name_tables) + 1;
	if (!patricia_delete(&t->name_root, &e->ntble_name_node))
		kern_log(3, "name table %zd entry for \"%s\" not in patricia tree\n",
			 (ssize_t)table, e->ntble_name);
	if (!patricia_delete(&t->id_root, &e->ntble_id_node))
		kern_log(3, "name table %zd entry for \"%s\" not in patricia tree\n",
			 (ssize_t)table, e->ntble_name);
	ntbl_detach(table, e);
	free_entry(e);
}

} // extern "C"

// --- The name-table message ---------------------------------------------------------

namespace {

uint32_t name_block_len(const char *name)
{
	return name != nullptr ? (uint32_t)strnlen(name, NTBL_NAME_BLOCK_MAX - 1) + 1 : 0;
}

// The name as the message carries it: at most 253 characters and the NUL.
idl_bytes put_name(const char *name, struct mbuf **chain)
{
	uint32_t n = name_block_len(name);
	if (n == 0)
		return {};
	auto *p = (uint8_t *)rts_idl_alloc(n, chain);
	if (p == nullptr)
		return {};
	memcpy(p, name, n - 1);
	p[n - 1] = 0;
	return {p, n};
}

idl_bytes put_data(const void *data, uint16_t len, struct mbuf **chain)
{
	if (data == nullptr || len == 0)
		return {};
	auto *p = (uint8_t *)rts_idl_alloc(len, chain);
	if (p == nullptr)
		return {};
	memcpy(p, data, len);
	return {p, len};
}

void append_chain(struct mbuf **list, struct mbuf *c)
{
	while (*list != nullptr)
		list = &(*list)->m_nextpkt;
	*list = c;
}

} // namespace

extern "C" {

uint32_t rts_ntblmlen(uint32_t namelen, uint32_t datalen)
{
	return NTBL_MSG_LEN + 4 * ((namelen + 4) / 4 + (datalen + 3) / 4);
}

uint32_t rts_ntbldelmlen(const struct ntbl_snapshot *snap)
{
	return NTBL_MSG_LEN + ((uint32_t)(strlen(snap->ns_name) + 4) & ~3u);
}

int rts_ntblmput(int op, uint32_t seq, int table, uint16_t id, const char *name,
		 uint16_t datalen, const void *data, uint8_t flags, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	auto *m = (ntbl_msg *)rts_idl_alloc(sizeof(ntbl_msg), &c);
	if (m == nullptr)
		return ENOBUFS;
	memset(m, 0, sizeof(*m));
	rts_hdr &h = m->ntbl_hdr;
	h.rtm_version = NTBL_MSG_VERSION;
	h.rtm_type = NTBL_MSG_TYPE;
	h.rtm_op = (uint8_t)op;
	h.rtm_seq = seq;
	h.rtm_hdrlen = NTBL_MSG_LEN;
	m->ntbl_id = id;
	m->ntbl_table = (uint8_t)table;
	m->ntbl_name = put_name(name, &c);
	m->ntbl_data = put_data(data, datalen, &c);
	m->ntbl_flags = flags;
	// Both size fields give the object size; rts_ntblmlen is the size of
	// the legacy form with its blocks.
	h.rtm_msglen = NTBL_MSG_LEN;
	append_chain(chain, c);
	return 0;
}

int rts_ntbl_entry_put(int op, int table, const struct ntbl_entry *n, struct mbuf **chain)
{
	uint8_t flags = (n->ntble_flags & NTBLEF_DELETE) ? NTBL_MSGF_DELETING : 0;
	return rts_ntblmput(op, 0, table, ntbl_entry_id(n), n->ntble_name, n->ntble_datalen,
			    n->ntble_datalen ? n->ntble_data : nullptr, flags, chain);
}

// Route-class listeners: every socket of the ring hears each entry event.
int rts_rtclass_reporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t, uintptr_t)
{
	auto *ring = (struct rts_ring *)arg;
	auto *n = (const struct ntbl_entry *)obj;
	if (ring == nullptr || n == nullptr || TAILQ_EMPTY(&ring->rr_head))
		return 0;
	struct mbuf *chain = nullptr;
	if (rts_ntbl_entry_put(event, (int)a, n, &chain) != 0) {
		rts_bumpseq(ring, 0, NTBL_MSG_TYPE);
		return ENOBUFS;
	}
	return rts_input_idl(chain, 0, ring, 255, 54, n);
}

int rts_ntbldelmput(int table, const struct ntbl_snapshot *snap, struct mbuf **chain)
{
	struct mbuf *c = nullptr;
	int e = rts_ntblmput(RTM_DELETE, 0, table, snap->ns_id, snap->ns_name, 0, nullptr, 0, &c);
	if (e != 0)
		return e;
	append_chain(chain, c);
	return 0;
}

int rts_ntblmproc(void *body, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = (ntbl_msg *)body;
	const char *name = nullptr;
	uint8_t namelen = 0;
	// A name must hold its NUL within 1 to 254 bytes.
	if (ntbl_msg_name(m, &name, &namelen) != 0 ||
	    (name != nullptr && strnlen(name, namelen) != namelen))
		return EINVAL;
	if (m->ntbl_data.len > 0xffff)
		return EINVAL;
	uint16_t datalen = (uint16_t)m->ntbl_data.len;
	const void *data = datalen != 0 ? m->ntbl_data.data : nullptr;
	uint8_t st = rtcb->rtm_type, so = rtcb->rtm_op, sf = rtcb->rtcb_req_flag;
	rtcb->rtm_type = m->ntbl_hdr.rtm_type;
	rtcb->rtm_op = m->ntbl_hdr.rtm_op;
	rtcb->rtcb_req_flag = 0;
	rtcb->rtcb_client_map = 0;
	int op = m->ntbl_hdr.rtm_op;
	uint16_t id = m->ntbl_id;
	uint8_t flags = 0;
	int error = ntbl_request(op, m->ntbl_table, &id, &namelen, &name, &datalen, &data, &flags);
	if (error == 0 && (op == RTM_GET || op == RTM_GETNEXT)) {
		error = rts_ntblmput(op, m->ntbl_hdr.rtm_seq, m->ntbl_table, id, name, datalen, data,
				     0, replies);
		if (error == 0)
			error = -1;
	}
	rtcb->rtm_type = st;
	rtcb->rtm_op = so;
	rtcb->rtcb_req_flag = sf;
	rtcb->rtcb_addi = nullptr;
	rtcb->rtcb_pfestati = nullptr;
	rtcb->rtcb_client_map = 0;
	return error;
}

// --- Replication (type 8) -----------------------------------------------------------

int rts_ntbl_ifstate_attach(int table, struct ntbl_entry *e)
{
	if (rts_ifstate_registry == nullptr)
		return 0;   // the library has not started: no client to tell
	auto *r = (struct rts_ntbl_ifstate *)malloc(sizeof(struct rts_ntbl_ifstate), M_IFSTATE, M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	if (!ifs_type_inline(RTS_IFSTATE_NTBL) && ifs_map_alloc(&r->ni_ack, RTS_IFSTATE_NTBL)) {
		free(r, M_IFSTATE);
		return ENOMEM;
	}
	rts_ifs_stamp(&r->ni_ifs);
	r->ni_table = (uint8_t)table;
	int err = rts_ifstate_new(&r->ni_ifs, RTS_IFSTATE_NTBL, &e->ntble_ifstate, nullptr, 0, 0);
	if (err != 0) {
		ifs_map_free(&r->ni_ack, RTS_IFSTATE_NTBL);
		free(r, M_IFSTATE);
	}
	return err;
}

int rts_ntbl_ifstate_change(struct ntbl_entry *e)
{
	if (e->ntble_ifstate == nullptr)
		return 0;
	rts_ifs_stamp(e->ntble_ifstate);
	return rts_ifstate_chg(e->ntble_ifstate, nullptr, 0);
}

void rts_ntbl_ifstate_detach(int table, struct ntbl_entry *e)
{
	struct ifstate *ifs = e->ntble_ifstate;
	if (ifs == nullptr) {
		// No record holds the id: it is free now.
		ntbl_bucket_index_return(table, ntbl_entry_id(e), e->ntble_name);
		return;
	}
	size_t n = strlen(e->ntble_name);
	auto *snap = (struct ntbl_snapshot *)malloc(sizeof(struct ntbl_snapshot) + n + 1,
						     M_IFSTATE, M_WAITOK);
	snap->ns_id = ntbl_entry_id(e);
	memcpy(snap->ns_name, e->ntble_name, n + 1);
	rec_of(ifs)->ni_snap = snap;
	rts_ifs_stamp(ifs);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

static int rts_ntblasyncdelmsg(struct rts_ntbl_ifstate *r, struct mbuf **chain)
{
	if (r->ni_snap == nullptr)
		return EINVAL;
	return rts_ntbldelmput(r->ni_table, r->ni_snap, chain);
}

static int rts_ntblasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	struct rts_ntbl_ifstate *r = rec_of(IFS_FROM_INFO(info));
	auto del = [r](routecb_t *, struct mbuf **c) { return rts_ntblasyncdelmsg(r, c); };
	auto live = [op, r, slot](routecb_t *, struct mbuf **c) {
		struct ntbl_entry *n = entry_of_slot(slot);
		return n != nullptr ? rts_ntbl_entry_put(op, r->ni_table, n, c) : EINVAL;
	};
	return rts_ifs_asyncmsg(op, info, owner, del, live);
}

// The entry's id and name: the live entry's, else the snapshot's.
static const char *ident(struct ifstate **slot, void *info, uint16_t *id)
{
	struct rts_ntbl_ifstate *r = rec_of(IFS_FROM_INFO(info));
	if (struct ntbl_entry *n = entry_of_slot(slot)) {
		*id = ntbl_entry_id(n);
		return n->ntble_name;
	}
	if (r->ni_snap != nullptr) {
		*id = r->ni_snap->ns_id;
		return r->ni_snap->ns_name;
	}
	*id = 0;
	return "";
}

static int rts_ntbl_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	uint16_t id;
	const char *name = ident(slot, info, &id);
	size_t n = strlen(name);
	if (buf != nullptr) {
		auto *b = (uint8_t *)buf;
		b[0] = rec_of(IFS_FROM_INFO(info))->ni_table;
		b[1] = 0;
		memcpy(b + 2, &id, 2);
		memcpy(b + 4, name, n + 1);
	}
	return (int)n + 5;
}

ifs_client_map *rts_ntbl_get_client_ack_mask(struct ifstate *ifs)
{
	if (ifs->rts_ifs_type != RTS_IFSTATE_NTBL)
		panic("%s: Unknown ntbl ifs type %d\n", "rts_ntbl_get_client_ack_mask",
		      ifs->rts_ifs_type);
	return &rec_of(ifs)->ni_ack;
}

static void *rts_ntbl_get_handle(struct ifstate *ifs, int kind)
{
	return kind == IFS_HANDLE_MAP ? rts_ntbl_get_client_ack_mask(ifs) : nullptr;
}

static void rts_ntbl_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	uint16_t id;
	const char *name = ident(ifs->rts_ifs_ptr, IFS_INFO(ifs), &id);
	snprintf(buf, (size_t)size, "%s  NTBL: tableid %d idx %d name %s\n", tag,
		 rec_of(ifs)->ni_table, id, name);
}

static void rts_ntbl_ifstate_free(struct ifstate *ifs)
{
	struct rts_ntbl_ifstate *r = rec_of(ifs);
	if (r->ni_snap != nullptr) {
		ntbl_bucket_index_return(r->ni_table, r->ni_snap->ns_id, r->ni_snap->ns_name);
		free(r->ni_snap, M_IFSTATE);
	}
	ifs_map_free(&r->ni_ack, RTS_IFSTATE_NTBL);
	free(r, M_IFSTATE);
}

const struct ifstate_methods rts_ntbl_methods = {
    rts_ntblasyncmsg, nullptr,       nullptr,      rts_ntbl_ifstate_free, rts_ntbl_ifstate_info,
    nullptr,          rts_ntbl_get_handle, rts_ntbl_log, nullptr};

void rts_ntbl_ifstate_init(const void *)
{
	int ret = rts_ifstate_register(RTS_IFSTATE_NTBL, &rts_ntbl_methods, 0);
	NTBL_ASSERT(ret == 0);
}

} // extern "C"

SYSINIT(rts_ntbl_ifstate, (enum sysinit_sub_id)0x3200000, SI_ORDER_SECOND, rts_ntbl_ifstate_init,
	nullptr);
