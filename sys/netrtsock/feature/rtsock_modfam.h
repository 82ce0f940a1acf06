#pragma once
// The small routing-socket families whose objects live outside this
// kernel or are kernel-wide settings: system configuration (type 48,
// ifstate 21), kernel sync (69, ifstate 35), security associations and
// PKCS notices (41, 42, 45, 50, ifstate 23), sampling and monitoring (40,
// 43, 44, ifstates 18, 19), asynchronous opaque messages (79) and the
// services-redundancy stubs (80). Commits are in rtsock_commit_ifstate.h.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/types.h"

struct mbuf;
struct sysctl_req;
struct sysctl_oid;
struct iff;

// --- System configuration -------------------------------------------------------------
#define RTS_SYSCONF_MSG_TYPE 48
#define RTS_SYSCONF_VERSION 99
#define RTS_SYSCONF_IFSTATE_TYPE 21
#define RTS_SYSCONF_SETS 9

// The one global object: its record slot and a word this family leaves.
struct sysconfig_t {
	struct ifstate *sc_ifstate;
	uint32_t sc_unused;
};
static_assert(sizeof(void *) != 4 || sizeof(struct sysconfig_t) == 8);

// Its record: the library's part, then the nine sets behind their u32.
struct rts_sysconf_ifstate {
	struct ifstate sci_ifs;
	uint32_t sci_kinds;             // the flag block: kinds, then the maps
	ifs_client_map sci_maps[RTS_SYSCONF_SETS];
};

// --- Kernel sync -----------------------------------------------------------------------
#define RTS_KSYNC_MSG_TYPE 69
#define RTS_KSYNC_VERSION 100
#define RTS_KSYNC_IFSTATE_TYPE 35
#define RTS_KSYNC_SETS 3
#define RTS_KSYNC_LIST 31
#define KSYNC_PFE_OK_TO_CONNECT 0x1

struct ksync_state_t {
	uint32_t ks_flags;
	uint32_t ks_seqno;
	uint64_t ks_cp_cookie;
	struct ifstate *ks_ifstate;
	uint32_t ks_spare[4];
};
static_assert(offsetof(struct ksync_state_t, ks_cp_cookie) == 8);
static_assert(sizeof(void *) != 4 || offsetof(struct ksync_state_t, ks_ifstate) == 16);

struct rts_ksync_ifstate {
	struct ifstate ksi_ifs;
	uint32_t ksi_kinds;
	ifs_client_map ksi_maps[RTS_KSYNC_SETS];
	struct ifstate_subs_list ksi_subs;
	ifs_client_map ksi_ack;
	uint32_t ksi_ack_word;
};

// --- Security associations and PKCS ---------------------------------------------------
#define RTS_SADB_MSG_TYPE 41
#define RTS_PKCSREQ_MSG_TYPE 42
#define RTS_PKCSREPLY_MSG_TYPE 45
#define RTS_SADBS_MSG_TYPE 50
#define RTS_SADB_VERSION 99
#define RTS_SADB_FIXED 92
#define RTS_PKCS_FIXED 68
#define RTS_PKCS_ELEMENTS 14
#define RTS_SADBS_FIXED 32
#define RTS_SADBS_MAX_COUNT 150
#define RTS_SADB_IFSTATE_TYPE 23
#define RTS_PKCS_LIST 17
#define RTS_SADB_NAME_MAX 32

// The security module's association: the fields this kernel copies. The
// variable parts are the module's; each pointer may be null (absent).
struct rts_sadb_assoc {
	uint16_t sa_idx;
	uint8_t sa_satype;
	uint8_t sa_direction;
	uint32_t sa_w36, sa_w40, sa_w44;
	uint8_t sa_b48, sa_b49, sa_b50, sa_b54;
	uint32_t sa_spi;
	uint32_t sa_w64, sa_w68;
	uint8_t sa_b72;
	const char *sa_name;            // NUL-terminated
	const uint8_t *sa_key1;         // 4-byte head, u16 bits at 2, then the key
	const uint8_t *sa_blob;         // u32 count, then the bytes
	const uint8_t *sa_key2;
	const uint8_t *sa_addr1;        // socket addresses: their own length byte first
	const uint8_t *sa_addr2;
	const char *sa_str1, *sa_str2;
	struct iff *sa_iff;             // the family it is bound to, or null
	struct ifstate *sa_ifstate;
};

// What a delete names once the association is gone.
struct rts_sadb_ident {
	uint32_t si_spi;
	uint32_t si_w64;
	uint16_t si_idx;
	uint8_t si_direction;
	uint8_t si_b72;
	uint8_t si_b54;
	uint8_t si_satype;
	uint16_t si_ifd_index;
	uint8_t si_fpc_slot;
	uint32_t si_ifl_index;
	uint8_t si_addr1[16];
	uint8_t si_addr2[16];
	char si_name[RTS_SADB_NAME_MAX + 1];
};

struct rts_sadb_ifstate {
	struct ifstate sai_ifs;
	uint16_t sai_word;
	uint8_t sai_saved;
	uint8_t sai_dir1;
	uint16_t sai_slots[32];
	uint64_t sai_spare;
	ifs_client_map sai_ack;
	struct rts_sadb_ident *sai_ident;
};

// --- Sampling and monitoring ----------------------------------------------------------
#define RTS_SAMPLE_MSG_TYPE 40
#define RTS_MONITOR_MSG_TYPE 43
#define RTS_MON_STATE_MSG_TYPE 44
#define RTS_SAMPLE_VERSION 99
#define RTS_MONITOR_VERSION 101
#define RTS_MON_STATE_VERSION 99
#define RTS_MONITOR_FIXED 280
#define RTS_MON_STATE_FIXED 44
#define RTS_SAMPLE_IFSTATE_TYPE 18
#define RTS_MONITOR_IFSTATE_TYPE 19
#define RTS_SAMPLE_OBJ_SIZE 168
#define RTS_MON_IDENT_SIZE 356
#define RTS_MON_ENTRIES 8

// The module's sampling object: 168 bytes, the last word its record.
struct rts_sample_obj {
	uint8_t so_bytes[RTS_SAMPLE_OBJ_SIZE - sizeof(void *)];
	struct ifstate *so_ifstate;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rts_sample_obj) == RTS_SAMPLE_OBJ_SIZE);

// The monitoring identity (356 bytes), also the monitor object's head.
struct __attribute__((packed)) rts_mon_ident {
	char mi_ifd_name[60];
	uint16_t mi_unit;
	uint16_t mi_pad62;
	uint32_t mi_ifd, mi_ifl, mi_nic, mi_pic;
	uint8_t mi_b80;
	uint8_t mi_pad81;
	uint16_t mi_ifd_name_len;
	uint32_t mi_w84;
	uint32_t mi_nentries;
	uint8_t mi_entries[RTS_MON_ENTRIES][16];
	uint16_t mi_val1[RTS_MON_ENTRIES];
	uint16_t mi_val2[RTS_MON_ENTRIES];
	uint8_t mi_ebyte[RTS_MON_ENTRIES];
	uint8_t mi_bitmap[16];
	char mi_name2[32];
	uint16_t mi_nbits;
	uint16_t mi_name2_len;
	uint16_t mi_v312, mi_gi, mi_iat, mi_at, mi_tft, mi_aei;
	uint8_t mi_b324, mi_et, mi_eid, mi_b327;
	uint32_t mi_w328;
	uint32_t mi_words[6];
};
static_assert(sizeof(struct rts_mon_ident) == RTS_MON_IDENT_SIZE);
static_assert(offsetof(struct rts_mon_ident, mi_entries) == 92);
static_assert(offsetof(struct rts_mon_ident, mi_bitmap) == 260);
static_assert(offsetof(struct rts_mon_ident, mi_nbits) == 308);
static_assert(offsetof(struct rts_mon_ident, mi_b327) == 327);

struct rts_monitor_obj {
	struct rts_mon_ident mo_id;
	struct ifstate *mo_ifstate;
};

struct rts_mon_state {
	uint32_t ms_flags;
};

// The record of both kinds: the library's part, the saved copy, the map.
struct rts_sm_ifstate {
	struct ifstate smi_ifs;
	void *smi_saved;
	ifs_client_map smi_ack;
};

// --- Asynchronous opaque messages -----------------------------------------------------
#define RTS_AOM_MSG_TYPE 79
#define RTS_AOM_VERSION 98
#define RTS_AOM_HDRLEN 32
#define RTS_AOM_TYPES 20
#define RTS_AOM_LIST 35
#define RTS_AOM_REPLY_DATA 44
#define AOM_FLAG_ACK_REQD 0x01
#define AOM_FLAG_NONBLOCK 0x10

typedef void (*rts_aom_handler)(void *payload);

// A forwarding-engine reply kept on a list until the reply message is built.
struct rts_aom_reply {
	struct rts_aom_reply *ar_next;
	struct mbuf *ar_buf;            // holds the node; its length is the reply's
	uint8_t ar_status;
	uint8_t ar_data[];
};
struct rts_aom_reply_list {
	struct rts_aom_reply *arl_head;
	uint32_t arl_total;             // the padded reply lengths
};

// --- Services redundancy --------------------------------------------------------------
#define RTS_WUZ_MSG_TYPE 80

__BEGIN_DECLS
extern struct sysconfig_t sysconfig;
extern struct ksync_state_t ksync_state;
extern rts_aom_handler async_opaque_kernel_handle[RTS_AOM_TYPES];

// Per-client flag-set storage of a record, allocated waiting (inline
// types keep their bits in place).
int rts_feature_sets_alloc(ifs_client_map *maps, int n, int type);
void rts_feature_sets_free(ifs_client_map *maps, int n, int type);

void rts_sysconf_ifstate_init(const void *);
int rts_sysconf_ifstate_attach(void);
void rts_sysconf_ifstate_change(int bits);
int rts_sysconfmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_sysconf_mput(int op, uint32_t seq, struct mbuf **chain);
void *rts_sysconf_get_handle(struct ifstate *ifs, int kind);

void rts_ksync_init(const void *);
void rts_ksync_ifstate_init(const void *);
int rts_pfe_ok_to_connect(void);
int rts_ksyncmput(int op, uint32_t seq, const struct ksync_state_t *ks, uint16_t client_flags,
		  int clear, struct mbuf **chain);
int rts_ksyncmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_ksync_ifstate_attach(struct ksync_state_t *ks);
int rts_ksync_ifstate_change(struct ksync_state_t *ks);
void rts_ksync_report(int event, uint16_t flags, struct ksync_state_t *ks);
int rts_ksync_reporter(void *arg, int event, void *obj, uintptr_t a, uintptr_t, uintptr_t);
void *rts_ksync_get_handle(struct ifstate *ifs, int kind);
int sysctl_dump_ksync_info(struct sysctl_oid *oidp, void *arg1, int arg2,
			   struct sysctl_req *req);

int rts_sadbmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_pkcsreqmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_sadbsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
uint32_t rts_sadbsmput(int op, uint32_t seq, const uint64_t *counters, const void *req,
		       uint32_t counters_len, void *buf);
uint32_t rts_sadbmlen(const struct rts_sadb_assoc *sa, int extra);
uint32_t rts_sadbmput(int op, uint32_t seq, const struct rts_sadb_assoc *sa, void *buf,
		      int netorder);
uint32_t rts_sadbdelmlen(const struct rts_sadb_ident *id);
uint32_t rts_sadbdelmput(const struct rts_sadb_ident *id, void *buf);
uint32_t rts_pkcsreplymput(int event, uint32_t reqid, void *buf);
void rts_pkcsreplyreport(int event, uint32_t reqid, void *reply);
int rts_pkcsreplyreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
int rts_sadb_ifstate_attach(struct rts_sadb_assoc *sa);
void *rts_sadb_ifstate_change(struct rts_sadb_assoc *sa, uint32_t flags);
int rts_sadb_ifstate_detach(struct rts_sadb_assoc *sa);
struct rts_sadb_ident *rts_sadb_alloc_del_ident(const struct rts_sadb_assoc *sa);
void rts_ipsec_ifstate_init(const void *);

int rts_samplemproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_monitormproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_mon_statemproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
uint32_t mon_state_msg_len(const struct rts_mon_state *st);
void mon_state_set_len(struct mbuf *m, const struct rts_mon_state *st);
uint32_t rts_sample_mlen(void);
void rts_samp_report(uintptr_t a, uintptr_t b);
void rts_mon_report(uintptr_t a, uintptr_t b);
void rts_mon_state_report(uintptr_t a, uintptr_t b);
int rts_samp_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
int rts_mon_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
int rts_mon_state_reporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
uint32_t get_monitor_params_from_ident(void *msg, const struct rts_mon_ident *id);
int rts_sample_delmput(void *unused, struct mbuf **chain);
uint32_t rts_sample_delmlen(void);
uint32_t rts_mon_delmlen(const struct rts_sm_ifstate *rec);
uint32_t rts_mon_delmput(const struct rts_sm_ifstate *rec, void *buf);
int rts_sample_ifstate_attach(struct rts_sample_obj *o);
int rts_sample_ifstate_change(struct rts_sample_obj *o);
int rts_sample_ifstate_detach(struct rts_sample_obj *o);
int rts_monitor_ifstate_attach(struct rts_monitor_obj *o);
int rts_monitor_ifstate_change(struct rts_monitor_obj *o);
int rts_monitor_ifstate_detach(struct rts_monitor_obj *o);
extern const struct ifstate_methods rts_sample_methods, rts_monitor_methods;
void rts_sample_ifstate_init(const void *);
void rts_monitor_ifstate_init(const void *);

int rts_async_opaqueproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_async_opaque_kernel_handler_register(uint32_t type, rts_aom_handler h);
void rts_async_opaque_kernel_handler(uint32_t type, void *payload);
uint32_t rts_async_opaque_mlen(uint32_t len);
uint32_t rts_async_opaque_mput(int op, uint32_t seq, uint32_t type, const void *payload,
			       uint32_t len, void *buf);
void rts_async_opaque_report(int event, uint32_t type, void *payload, uint32_t len);
int rts_async_opaque_reporter(void *arg, int event, void *obj, uintptr_t type, uintptr_t len,
			      uintptr_t);
void rts_async_opaque_pfe_msg_reply(struct rts_aom_reply_list *list, const void *msg,
				    uint32_t len);
uint32_t rts_async_opaque_reply_list_len(const struct rts_aom_reply_list *list);
uint32_t rts_async_opaque_reply_list_mput(int op, uint32_t seq, uint32_t type,
					  const struct rts_aom_reply_list *list, void *buf);
void rts_async_opaque_reply_list_free(struct rts_aom_reply_list *list);

int rts_wuzmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_wuzregister(int flag, rts_reporter_fn fn, void *arg);
int rts_wuzreporter(void *arg, int event, void *obj, uintptr_t, uintptr_t, uintptr_t);
void rts_wuzreport(int event, void *obj);
int rts_wuzsetevents(routecb_t *rtcb, uint64_t subtypes);
__END_DECLS
