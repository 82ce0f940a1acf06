#pragma once
// The kernel session database: client sessions bound to a logical
// interface, each with its service sessions.

#include "sys/types.h"

struct ifstate;
struct itable32;
struct itable64;
struct ksdb_service;

struct ksdb_client {
	uint64_t kc_csid;
	uint32_t kc_ifl_index;
	struct ksdb_service *kc_services;   // newest first
	struct ifstate *kc_ifstate;
	uint8_t kc_msg_byte;
	uint8_t kc_nservices;
	struct ksdb_client *kc_next;        // next session of the same unit
};
static_assert(sizeof(void *) != 4 || sizeof(struct ksdb_client) == 28);

#define KSDB_ATTR1 0x1
#define KSDB_ATTR2 0x2

struct ksdb_service {
	uint64_t ks_id;
	struct ksdb_client *ks_owner;
	struct ksdb_service *ks_next;
	uint32_t ks_attr1[2];
	uint16_t ks_attr2;
	uint8_t ks_present;                 // KSDB_ATTR1, KSDB_ATTR2
};
static_assert(sizeof(void *) != 4 || sizeof(struct ksdb_service) == 28);

// A service element of a request: which attributes it speaks about
// (named) and which of them carry a value (set).
struct ksdb_service_elem {
	uint64_t kse_id;
	uint32_t kse_attr1[2];
	uint16_t kse_attr2;
	uint32_t kse_named;
	uint32_t kse_set;
};
static_assert(sizeof(void *) != 4 || sizeof(struct ksdb_service_elem) == 28);

// A request as the session messages decode it.
struct ksdb_req {
	uint64_t kr_csid;
	uint32_t kr_ifl_index;
	uint32_t kr_rsv[2];
	uint32_t kr_type;
	const struct ksdb_service_elem *kr_elems;
	uint16_t kr_nelems;
};

__BEGIN_DECLS
extern struct itable64 *ksdb_client_session_table;
extern struct itable64 *ksdb_service_session_table;
extern struct itable32 *ksdb_ifl2sid_table;
extern int ksdb_is_populated;

void ksdb_init(void);
void ksdb_fini(void);
int ksdb_add_req(const struct ksdb_req *req, struct ksdb_client **out);
int ksdb_get_req(const struct ksdb_req *req, struct ksdb_client **out);
int ksdb_getnext_req(const struct ksdb_req *req, struct ksdb_client **out);
int ksdb_change_req(const struct ksdb_req *req, struct ksdb_client **out);
int ksdb_delete_req(const struct ksdb_req *req);
int ksdb_client_session_add(uint64_t csid, uint32_t ifl_index, struct ksdb_client **out);
struct ksdb_client *ksdb_client_session_get(uint64_t csid);
struct ksdb_client *ksdb_client_session_get_by_ifl_idx(uint32_t ifl_index);
int ksdb_client_session_delete(uint64_t csid);
int ksdb_client_session_delete_by_ifl_idx(uint32_t ifl_index);
int ksdb_service_session_update(const struct ksdb_service_elem *e, struct ksdb_client *c,
				struct ksdb_service **out);
int ksdb_service_delete(uint64_t id);

// Reports and replication of a session (the session messages).
void rts_ksdb_report(int event, struct ksdb_client *c);
int rts_ksdb_ifstate_attach(struct ksdb_client *c);
int rts_ksdb_ifstate_change(struct ksdb_client *c);
int rts_ksdb_ifstate_detach(struct ksdb_client *c);
__END_DECLS
