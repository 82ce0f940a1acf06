#pragma once
// Name tables: short names bound to small ids that other objects carry in
// place of the name (table 3 names logical routers, table 4 route
// classes), their request and message, and their replication records.

#include "net/lookup/patricia.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/index_bucket.h"
#include "sys/types.h"

#define NTBL_NTABLES 4
#define NTBL_LR 3
#define NTBL_RTCLASS 4
#define NTBL_MSG_TYPE 28
#define NTBL_MSG_VERSION 99
#define NTBL_MSG_LEN 64
#define NTBL_NAME_BLOCK_MAX 254     // the name with its NUL
#define RTS_IFSTATE_NTBL 8

// ntble_flags
#define NTBLEF_LOCK 0x1
#define NTBLEF_DELETE 0x2

// Message flags: the entry waits to be deleted.
#define NTBL_MSGF_DELETING 0x1

struct ntbl_entry {
	struct patnode ntble_name_node;   // key: the name and its NUL, through the pointer
	char *ntble_name;
	struct patnode ntble_id_node;     // key: ntble_idkey
	uint8_t ntble_idkey[2];           // the id, high byte first so the tree walks ids in order
	uint16_t ntble_datalen;
	struct ifstate *ntble_ifstate;
	uint8_t ntble_flags;
	uint8_t ntble_data[];
};
static_assert(sizeof(void *) != 4 || sizeof(struct ntbl_entry) == 40);
static_assert(sizeof(void *) != 4 || offsetof(struct ntbl_entry, ntble_id_node) == 16);

struct ntbl_table {
	struct index_bucket *index_bucket;
	struct patricia_root name_root;
	struct patricia_root id_root;
};
static_assert(sizeof(void *) != 4 || sizeof(struct ntbl_table) == 20);

// The deleted entry as its record keeps it.
struct ntbl_snapshot {
	uint16_t ns_id;
	char ns_name[];
};

struct rts_ntbl_ifstate {
	struct ifstate ni_ifs;
	uint8_t ni_table;
	uint8_t ni_pad[3];
	ifs_client_map ni_ack;
	struct ntbl_snapshot *ni_snap;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_ntbl_ifstate) == 76);

struct mbuf;
typedef struct routecb routecb_t;

__BEGIN_DECLS
extern struct ntbl_table name_tables[NTBL_NTABLES];
extern const struct ifstate_methods rts_ntbl_methods;

int ntbl_request(int op, int table, uint16_t *id, uint8_t *namelen, const char **name,
		 uint16_t *datalen, const void **data, uint8_t *flags);
struct ntbl_entry *ntbl_find(int table, struct ntbl_entry *prev);
uint16_t ntbl_entry_id(const struct ntbl_entry *e);
int ntbl_find_id(int table, uint32_t id);
int ntbl_is_deleting(int table, uint32_t id);
struct ifstate *ntbl_get_ifstate(int table, uint32_t id);
int ntbl_lock(int table, uint32_t id);
int ntbl_unlock(int table, uint32_t id);
void ntbl_bucket_index_return(int table, uint32_t id, const char *name);
void ntbl_attach(int table, struct ntbl_entry *e);
void ntbl_change(int table, struct ntbl_entry *e);
void ntbl_detach(int table, struct ntbl_entry *e);
void ntbl_delete(struct ntbl_table *t, struct ntbl_entry *e);

uint32_t rts_ntblmlen(uint32_t namelen, uint32_t datalen);
uint32_t rts_ntbldelmlen(const struct ntbl_snapshot *snap);
int rts_ntblmput(int op, uint32_t seq, int table, uint16_t id, const char *name,
		 uint16_t datalen, const void *data, uint8_t flags, struct mbuf **chain);
int rts_ntbldelmput(int table, const struct ntbl_snapshot *snap, struct mbuf **chain);
int rts_ntblmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_ntbl_entry_put(int op, int table, const struct ntbl_entry *n, struct mbuf **chain);
int rts_rtclass_report(int event, int table, struct ntbl_entry *e);
int rts_rtclass_reporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t b, uintptr_t c);

int rts_ntbl_ifstate_attach(int table, struct ntbl_entry *e);
int rts_ntbl_ifstate_change(struct ntbl_entry *e);
void rts_ntbl_ifstate_detach(int table, struct ntbl_entry *e);
ifs_client_map *rts_ntbl_get_client_ack_mask(struct ifstate *ifs);
void rts_ntbl_ifstate_init(const void *);
__END_DECLS
