#pragma once
// Generic configuration blobs: opaque daemon configuration kept in the
// kernel by (major, minor, id and/or key), with dependencies on other
// blobs, interfaces and next hops; messages of type 72 and 86 and their
// replication as ifstate type 39.

#include "idl/idl_gen.h"
#include "net/lookup/patricia.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_blobstore.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/types.h"

#define RTS_GENCFG_MSG_TYPE 72
#define RTS_GENCFG_STATS_TYPE 86
#define RTS_GENCFG_VERSION 105
#define RTS_GENCFG_IFSTATE_TYPE 39
#define RTS_GENCFG_LISTENER 32
#define GENCFG_NROWS 51          // major types 0..49, and row 50 for 8192 and up
#define GENCFG_ROW_HIGH 50
#define GENCFG_MAJOR_HIGH 8192
#define GENCFG_PROXY_MAJOR 1
#define GENCFG_RSVD_MAJOR 29
#define GENCFG_MAX_PEERS 255
#define GENCFG_MAX_DEP_TYPE 51
// The key tree holds at most 256 key bytes: major, minor, key, NUL.
#define GENCFG_MAX_KEY (PATRICIA_MAXKEYBYTES - 5)

// Blob flags (message flags where marked).
#define GENCFG_F_ID 0x1
#define GENCFG_F_KEY 0x2
#define GENCFG_F_DEPS 0x4
#define GENCFG_F_NO_TYPE2 0x8          // withheld from client type 2 (and 3 at resync)
#define GENCFG_F_TYPE1 0x10            // replicated to client type 1
#define GENCFG_F_RESOLVED 0x20         // some dependency resolves to a blob
#define GENCFG_F_PENDING 0x40          // deleted, kept for its dependents
#define GENCFG_F_WALK_ALL 0x80         // message: getnext from the first blob
#define GENCFG_F_WALK_MAJOR 0x100      // message: getnext within the major type
#define GENCFG_F_DEPS_ONLY 0x200       // message: change the dependencies only
#define GENCFG_F_PRIVATE 0x400
#define GENCFG_F_DEL_DATA 0x800        // message: delete replaces the data first
#define GENCFG_F_KEEP_REPLICA 0x2000   // replica keeps it until its last dependent
#define GENCFG_F_SKIP_PENDING 0x4000   // message: walk from the first skips pending
#define GENCFG_F_OWNER_DELETED 0x8000  // replica: deleted by its owner
#define GENCFG_F_CHASSIS_LOCAL 0x10000

// Dependency flags.
#define GENCFG_DEP_BY_ID 0x1
#define GENCFG_DEP_BY_KEY 0x2
#define GENCFG_DEP_RESOLVE 0x20
#define GENCFG_DEP_PENDING 0x40

// Dependency target types.
#define GENCFG_DEP_IFD 0
#define GENCFG_DEP_IFL 1
#define GENCFG_DEP_NH 6
#define GENCFG_DEP_BLOB 39

static_assert(sizeof(gencfg_depinfo) == 24);
static_assert(sizeof(gencfg_peerinfo) == 12);
static_assert(sizeof(gencfg_msg) == 96);

struct itable32;

typedef struct gencfg {
	void *gencfg_data;
	struct ifstate *gencfg_ifstate;
	uint32_t gencfg_id;
	uint16_t gencfg_ndeps;
	gencfg_depinfo *gencfg_deps;
	uint32_t gencfg_flags;
	uint32_t gencfg_blob_len;
	uint16_t gencfg_major_type;
	uint16_t gencfg_minor_type;
	struct patnode gencfg_node;
	uint8_t *gencfg_keybuf;       // major, minor, key bytes, NUL
	uint8_t gencfg_npeers;
	uint8_t gencfg_keylen;
	uint16_t gencfg_tag;
	gencfg_peerinfo *gencfg_peers;
	uint32_t gencfg_dependents;
	struct gencfg_stats_block *gencfg_stats;
	struct gencfg_mem_mgr *gencfg_store;
	uint32_t gencfg_spare;
} gencfg_t;
static_assert(sizeof(void *) != 4 || sizeof(gencfg_t) == 72);

struct gencfg_stats_block {
	void *gs_buf1;
	void *gs_buf2;
	uint32_t gs_len1;
	uint32_t gs_len2;
};
static_assert(sizeof(void *) != 4 || sizeof(struct gencfg_stats_block) == 16);

// Per major-type procedures; the describe operation is unset everywhere.
struct gencfg_procs {
	gencfg_t *(*get)(const gencfg_msg *m);
	gencfg_t *(*getnext)(gencfg_t *cur, const gencfg_msg *m);
	int (*add)(gencfg_t *g, const gencfg_msg *m);
	int (*change)(gencfg_t *g, const gencfg_msg *m);
	int (*del)(gencfg_t *g);
	int (*describe)(gencfg_t *g, char *buf, int size);
};

// Per major-type row counters.
struct gencfg_blob_stats {
	uint32_t gbs_adds;
	uint32_t gbs_deletes;
	uint32_t gbs_changes;
	uint32_t gbs_pending;
	uint32_t gbs_data_size;
	uint32_t gbs_total_size;
	uint32_t gbs_ext_size;
};

enum { GENCFG_STAT_ADD = 1, GENCFG_STAT_DELETE, GENCFG_STAT_CHANGE, GENCFG_STAT_PENDING };

// What a deleted blob's record keeps for its delete message.
struct gencfg_del_ident {
	uint16_t gdi_major;
	uint16_t gdi_minor;
	uint32_t gdi_len;
	uint32_t gdi_id;
	uint32_t gdi_flags;
	void *gdi_data;
	uint8_t *gdi_keybuf;
	uint16_t gdi_tag;
	uint8_t gdi_keylen;
	uint8_t gdi_npeers;
	gencfg_peerinfo *gdi_peers;
	struct gencfg_mem_mgr *gdi_store;
};
static_assert(sizeof(void *) != 4 || sizeof(struct gencfg_del_ident) == 36);

struct rts_gencfg_ifstate {
	struct ifstate gi_ifs;
	ifs_client_map gi_map;
	struct gencfg_del_ident *gi_del;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_gencfg_ifstate) == 72);

__BEGIN_DECLS
extern struct gencfg_procs default_gencfg_procs, rdonly_gencfg_procs, rsvd_gencfg_procs;
extern struct gencfg_procs *gencfg_procs_table[GENCFG_NROWS];
extern struct gencfg_blob_stats gencfg_blob_stats[GENCFG_NROWS];
extern struct itable32 *gencfg_id_table;
extern struct patricia_root gencfg_root;
extern u_int nmbgencfgblobs;
extern uint32_t rts_gencfg_listerners;

// Row of a major type, or -1 for 50..8191.
int gencfg_row(uint32_t major);
int rts_gencfg_set_majortype_handler(uint32_t major, struct gencfg_procs *p);
int rts_gencfg_get_scope(uint32_t flags);
const char *rts_gencfg_majortype(uint32_t major);
int rts_capability(int word);

void rts_gencfg_init(const void *);
int rts_gencfgmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int gencfg_request(const gencfg_msg *m, gencfg_t **out);
gencfg_t *gencfg_get(const gencfg_msg *m);
gencfg_t *gencfg_getnext(gencfg_t *cur, const gencfg_msg *m);
int gencfg_add(gencfg_t *g, const gencfg_msg *m);
int gencfg_change(gencfg_t *g, const gencfg_msg *m);
int gencfg_delete(gencfg_t *g);
void gencfg_free(gencfg_t *g);
// Out of the tree and id table, delete reported and queued, freed.
void gencfg_remove(gencfg_t *g);
// Marks g pending once: counted, reported and queued as a change.
void gencfg_mark_pending(gencfg_t *g);
// Gives back every dependency of g that resolved to a blob.
void gencfg_release_deps(gencfg_t *g);
void gencfg_depend_delete(gencfg_t *target);
int gencfg_dependency_change(gencfg_t *g, const gencfg_msg *m);
void gencfg_proxy_mark_delete(int kind, void *obj);
gencfg_t *gencfg_proxy_lookup(gencfg_depinfo *d);
gencfg_t *gencfg_dep_lookup(gencfg_depinfo *d);
gencfg_t *gencfg_find_key(uint16_t major, uint16_t minor, const uint8_t *key, uint32_t len);
gencfg_t *gencfg_find_id(uint32_t id);
uint32_t gencfg_total_size(const gencfg_t *g);
void gencfg_update_stats(gencfg_t *g, int kind, uint32_t oldlen, struct gencfg_mem_mgr *oldstore);
void gencfg_ident_update_stats(const struct gencfg_del_ident *d);
// Moves g's total size from before to what it is now.
void gencfg_adjust_total(gencfg_t *g, uint32_t before);
int gencfg_stats_text(char *buf, int size);
static inline gencfg_t *gencfg_dep_target(const gencfg_depinfo *d)
{
	return (gencfg_t *)(uintptr_t)(uint32_t)d->dep_handle;
}

// Messages.
int rts_gencfgmput(int op, uint32_t seq, const gencfg_t *g, struct mbuf **list);
int rts_gencfg_register(int remove, rts_reporter_fn fn, void *arg);
void rts_gencfg_report(int op, gencfg_t *g);
int rts_gencfg_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
int rts_gencfg_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
uint32_t rts_gencfg_stats_mlen(const gencfg_t *g);

// Replication.
void rts_gencfg_ifstate_init(void);
int rts_gencfg_ifstate_attach(gencfg_t *g);
int rts_gencfg_ifstate_change(gencfg_t *g);
void rts_gencfg_ifstate_detach(gencfg_t *g);
uint32_t rts_gencfg_calcu_peer_mask(const gencfg_t *g);
extern const struct ifstate_methods rts_gencfg_methods;
__END_DECLS
