#pragma once
// Flow collector configuration: parameter sets, the commit marker, fspec
// tables and the two interface maps that collector cards read through the
// routing socket, with their fixed-layout messages (types 58-61).

#include "net/lookup/patricia.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "sys/malloc.h"
#include "sys/types.h"

#define RTS_CP_PARAMS 58
#define RTS_CP_ICPMAP 59
#define RTS_CP_FSPEC 60
#define RTS_CP_IFSMAP 61
#define RTS_CP_MAP_VERSION 100
#define RTS_CP_ICP_ENTRY 128
#define RTS_CP_NAMELEN 60
#define RTS_CP_PARAMS_VERSION 101
#define RTS_CP_FSPEC_VERSION 100
#define RTS_CP_NSETS 3
#define RTS_CP_FSPEC_ENTRY 524
#define RTS_CP_KIND_FSPEC 0
#define RTS_CP_KIND_MARKER 1
#define RTS_CP_KIND_PARAMS 2
#define RTS_CP_KIND_IFSMAP 3
#define RTS_CP_KIND_ICPMAP 4

// Replication: one ifstate type, the record's subtype naming the object.
#define RTS_CP_IFSTATE_TYPE 33
#define RTS_CP_SUB_PARAMS 0
#define RTS_CP_SUB_MARKER 1
#define RTS_CP_SUB_FSPEC 2
#define RTS_CP_SUB_IFSMAP 3
#define RTS_CP_SUB_ICPMAP 4
#define RTS_CP_INFO_SIZE 436

struct cp_params {
	uint32_t cp_pair_word[2];
	char cp_pair_text1[2][256];
	char cp_pair_text2[2][256];
	char cp_pair_text3[2][256];
	char cp_text4[256];
	uint32_t cp_word5, cp_word6;
	char cp_name7[64];
	uint32_t cp_word8, cp_word9, cp_word10;
	uint32_t cp_index;
	uint8_t present;
	struct ifstate *ifstate;
};

struct cp_cmt_marker {
	uint8_t present;
	uint32_t index;          // never set: 0
	struct ifstate *ifstate;
};

struct fspec_params {
	uint32_t fs_index;
	uint32_t num_entries;
	uint8_t *entries;        // the whole byte length received
	uint32_t fs_len;
	uint8_t present;
	struct ifstate *ifstate;
};

// Type 58: parameter set or commit marker (1984 bytes).
struct rts_cp_params_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t cp_index;
	uint32_t cp_pair_word[2];
	char cp_pair_text1[2][256];
	char cp_pair_text2[2][256];
	char cp_pair_text3[2][256];
	uint8_t rsv2[60];
	char cp_text4[256];
	uint32_t cp_word5;
	uint32_t cp_word6;
	char cp_name7[64];
	uint32_t cp_word8;
	uint32_t cp_word9;
	uint32_t cp_word10;
	uint32_t cp_marker;
};
static_assert(sizeof(struct rts_cp_params_msg) == 1984);
static_assert(offsetof(struct rts_cp_params_msg, cp_index) == 32);
static_assert(offsetof(struct rts_cp_params_msg, cp_pair_word) == 36);
static_assert(offsetof(struct rts_cp_params_msg, cp_pair_text1) == 44);
static_assert(offsetof(struct rts_cp_params_msg, cp_pair_text2) == 556);
static_assert(offsetof(struct rts_cp_params_msg, cp_pair_text3) == 1068);
static_assert(offsetof(struct rts_cp_params_msg, rsv2) == 1580);
static_assert(offsetof(struct rts_cp_params_msg, cp_text4) == 1640);
static_assert(offsetof(struct rts_cp_params_msg, cp_word5) == 1896);
static_assert(offsetof(struct rts_cp_params_msg, cp_word6) == 1900);
static_assert(offsetof(struct rts_cp_params_msg, cp_name7) == 1904);
static_assert(offsetof(struct rts_cp_params_msg, cp_word8) == 1968);
static_assert(offsetof(struct rts_cp_params_msg, cp_word9) == 1972);
static_assert(offsetof(struct rts_cp_params_msg, cp_word10) == 1976);
static_assert(offsetof(struct rts_cp_params_msg, cp_marker) == 1980);

// Type 60: an fspec table, its entries after the 40-byte fixed part.
struct rts_cp_fspec_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t fs_index;
	uint32_t fs_len;
};
static_assert(sizeof(struct rts_cp_fspec_msg) == 40);
static_assert(offsetof(struct rts_cp_fspec_msg, fs_index) == 32);
static_assert(offsetof(struct rts_cp_fspec_msg, fs_len) == 36);

// Interface-to-collector map: a unit's opaque 128-byte collector entries,
// keyed by the unit's name.
struct icpmap_table {
	struct patnode icpmap_patnode;
	char mo_name[RTS_CP_NAMELEN];       // the key, right after the node
	uint32_t icp_pic;
	uint32_t icp_slot;
	uint32_t icp_word;
	char icp_name2[RTS_CP_NAMELEN];
	uint16_t num_entries;
	uint8_t *entries;
	struct ifstate *ifstate;
};

// Interface-to-fspec map: the fspec of one input interface on one
// collector device, keyed by the two names printed one after the other.
struct iif_fspec_table {
	struct patnode ifsmap_patnode;
	char ifs_key[2 * RTS_CP_NAMELEN];   // the key, right after the node
	uint32_t ifs_pic;
	uint32_t ifs_slot;
	uint32_t ifs_word;
	char cp_name[RTS_CP_NAMELEN];
	char iif_name[RTS_CP_NAMELEN];
	char fspec_name[256];
	struct ifstate *ifstate;
};

// Type 59: the map's entries after the 164-byte fixed part.
struct rts_iif_cp_map_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t num_entries;
	uint32_t icp_len;
	char mo_name[RTS_CP_NAMELEN];
	char icp_name2[RTS_CP_NAMELEN];
	uint32_t icp_word;
};
static_assert(sizeof(struct rts_iif_cp_map_msg) == 164);
static_assert(offsetof(struct rts_iif_cp_map_msg, num_entries) == 32);
static_assert(offsetof(struct rts_iif_cp_map_msg, icp_len) == 36);
static_assert(offsetof(struct rts_iif_cp_map_msg, mo_name) == 40);
static_assert(offsetof(struct rts_iif_cp_map_msg, icp_name2) == 100);
static_assert(offsetof(struct rts_iif_cp_map_msg, icp_word) == 160);

// Type 61 (412 bytes).
struct rts_iif_fspec_map_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t ifs_word;
	char cp_name[RTS_CP_NAMELEN];
	char iif_name[RTS_CP_NAMELEN];
	char fspec_name[256];
};
static_assert(sizeof(struct rts_iif_fspec_map_msg) == 412);
static_assert(offsetof(struct rts_iif_fspec_map_msg, ifs_word) == 32);
static_assert(offsetof(struct rts_iif_fspec_map_msg, cp_name) == 36);
static_assert(offsetof(struct rts_iif_fspec_map_msg, iif_name) == 96);
static_assert(offsetof(struct rts_iif_fspec_map_msg, fspec_name) == 156);

// What a delete names, kept past the object: the index words (the
// marker's index, then 1; a map's card number, slot, device index and
// word), then the interface maps' names (a collector map's unit name in
// cp_name).
struct cp_del_ident {
	uint32_t w[4];
	char cp_name[60];
	char cp_name2[60];
	char iif_name[60];
	char fspec_name[256];
};
static_assert(sizeof(struct cp_del_ident) == 452);

// A replication record: the common head, then the subtype.
struct cp_rec {
	struct rts_feature_ifstate h;
	uint32_t subtype;
};
// attach sets the subtype as the bytes right after the common head.
static_assert(offsetof(cp_rec, subtype) == sizeof(struct rts_feature_ifstate), "cp_rec");

// Statistics (types 66 and 67): a request names the collector device by
// index or by name; a report or answer carries the card's block.
#define RTS_CP_STATS 66
#define RTS_CP_FILE_STATS 67
#define RTS_CP_STATS_BLOCK 528
#define RTS_CP_FILE_STATS_BLOCK 192
struct rts_cp_stats_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint8_t block[RTS_CP_STATS_BLOCK];
	char cs_name[64];
};
static_assert(sizeof(struct rts_cp_stats_msg) == 624);
static_assert(offsetof(struct rts_cp_stats_msg, block) == 32);
static_assert(offsetof(struct rts_cp_stats_msg, cs_name) == 560);
#define RTS_CP_STATS_INDEX 544    // cs_index, inside the block

struct rts_cp_file_stats_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint8_t block[RTS_CP_FILE_STATS_BLOCK];
	char cfs_name[64];
};
static_assert(sizeof(struct rts_cp_file_stats_msg) == 288);
static_assert(offsetof(struct rts_cp_file_stats_msg, cfs_name) == 224);
#define RTS_CP_FILE_STATS_INDEX 100    // cfs_index, inside the block

// Collector card events as the card's driver hands them in.
struct cp_dst_unavail_event {
	uint32_t du_word0, du_word1, du_word2;
	uint8_t du_flag;
	char du_text[256];
};
struct cp_file_fail_event {
	uint32_t ff_word0, ff_word1, ff_word2, ff_word3;
	char ff_text1[256];
	char ff_text2[116];
	char ff_text3[256];
	char ff_text4[256];
};
struct cp_ovload_event {
	uint32_t ol_word0, ol_word1, ol_word2, ol_word3, ol_word4;
	uint8_t ol_flag;
};
#define RTS_CP_DST_UNAVAIL 62
#define RTS_CP_FILE_FAIL 63
#define RTS_CP_OVLOAD 64
#define RTS_CP_MEM_OVLOAD 65
#define RTS_CP_EVENT_FILTER 54

typedef int (*rts_cp_event_fn)(void *arg, int op, const void *rec);

typedef int (*rts_cp_config_fn)(void *arg, int event, int kind, const void *obj);

__BEGIN_DECLS
MALLOC_DECLARE(M_COLLECTOR);
extern struct cp_params cp_params[RTS_CP_NSETS];
extern struct cp_cmt_marker cmt_marker;
extern struct fspec_params fspec_params[RTS_CP_NSETS];
extern uint8_t state_initialized;
extern struct patricia_root *icpmap_root, *ifsmap_root;
extern uint32_t rts_cp_params_listeners, rts_cp_fspec_listeners, rts_iif_cp_map_listeners,
    rts_iif_fspec_map_listeners;

void rts_cp_init(void);
uint32_t rts_cp_paramsmlen(void);
uint32_t rts_cp_paramsmput(int op, uint32_t seq, const void *obj, int kind, void *buf);
uint32_t rts_cp_fspecmlen(const struct fspec_params *t);
uint32_t rts_cp_fspecmput(int op, uint32_t seq, const struct fspec_params *t, void *buf);
int rts_set_cp_params(const struct rts_cp_params_msg *msg);
void rts_delete_cp_params(uint32_t index);
int rts_cp_create_fspec_table(const struct rts_cp_fspec_msg *msg, const uint8_t *ents);
int rts_cp_change_fspec_table(const struct rts_cp_fspec_msg *msg, const uint8_t *ents);
void rts_cp_delete_fspec_table(uint32_t index);
int rts_cp_config_report(int event, int kind, const void *obj);
int rts_cp_params_attach(const void *obj, int kind);
int rts_cp_params_change(const void *obj, int kind);
int rts_cp_params_detach(const void *obj, int kind);
int rts_cp_fspec_attach(struct fspec_params *t);
int rts_cp_fspec_change(struct fspec_params *t);
int rts_cp_fspec_detach(struct fspec_params *t);
int rts_cp_paramsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
uint32_t rts_iif_cp_mapmlen(uint32_t n);
uint32_t rts_iif_fspec_mapmlen(void);
uint32_t rts_iif_cp_mapmput(int op, uint32_t seq, const struct icpmap_table *t, void *buf);
uint32_t rts_iif_fspec_mapmput(int op, uint32_t seq, const struct iif_fspec_table *t, void *buf);
int rts_create_iif_cp_map_table(const struct rts_iif_cp_map_msg *msg, const uint8_t *ents,
				const struct ifd *ifd, struct icpmap_table **out);
int rts_change_iif_cp_map_table(struct icpmap_table *t, const struct rts_iif_cp_map_msg *msg,
				const uint8_t *ents);
void rts_delete_iif_cp_map_table(struct icpmap_table *t);
int rts_create_iif_fspec_map_table(const struct rts_iif_fspec_map_msg *msg, const char *key,
				   const struct ifd *ifd, struct iif_fspec_table **out);
void rts_change_iif_fspec_map_table(struct iif_fspec_table *t,
				    const struct rts_iif_fspec_map_msg *msg);
void rts_delete_iif_fspec_map_table(struct iif_fspec_table *t);
int rts_iif_cp_map_attach(struct icpmap_table *t);
int rts_iif_cp_map_change(struct icpmap_table *t);
int rts_iif_cp_map_detach(struct icpmap_table *t);
int rts_iif_fspec_map_attach(struct iif_fspec_table *t);
int rts_iif_fspec_map_change(struct iif_fspec_table *t);
int rts_iif_fspec_map_detach(struct iif_fspec_table *t);
int rts_iif_cp_mapmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_iif_fspec_mapmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cp_cmtmarker(const struct rts_cp_params_msg *msg, routecb_t *rtcb);
int rts_cp_fspecmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
struct ifd *rts_get_cp_ifd(const char *name, struct ifd *next);
void *rts_cp_msg_start(void *buf, uint32_t len, uint8_t version, uint8_t type, int op,
		       uint32_t seq, uint16_t fixed);
// The family's replication (type 33, subtypes 0-4).
extern const struct ifstate_methods rts_cp_config_methods;
void rts_cp_config_ifstate_attach(int kind, const void *obj);
void rts_cp_config_ifstate_change(int kind, const void *obj);
void rts_cp_config_ifstate_detach(int kind, const void *obj);
uint32_t rts_cp_cfg_delmlen(uint32_t subtype);
uint32_t rts_cp_cfg_delmput(uint32_t subtype, const struct cp_del_ident *id, void *buf);
int rts_cp_cfg_ifstate_asyncmsg(int op, void *info, void *owner, struct ifstate **slot);
int rts_cp_cfg_ifstate_asyncdelmsg(int op, void *info, void *owner);
struct ifstate *rts_cp_cfg_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot);
int rts_cp_cfg_ifstate_info(struct ifstate **slot, void *info, void *buf);
void rts_cp_cfg_ifstate_log(struct ifstate *ifs, const char *tag, char *buf, int size, int verbose);
void rts_cp_ifstate_init(const void *);
uint32_t rts_cp_statsmlen(void);
uint32_t rts_cp_statsmput(int op, uint32_t seq, const void *block, void *buf);
uint32_t rts_cp_file_statsmput(int op, uint32_t seq, const void *block, void *buf);
uint32_t rts_cp_dst_unavailmput(int op, uint32_t seq, const struct cp_dst_unavail_event *e,
				void *buf);
uint32_t rts_cp_file_failmput(int op, uint32_t seq, const struct cp_file_fail_event *e, void *buf);
uint32_t rts_cp_ovloadmput(int op, uint32_t seq, const struct cp_ovload_event *e, void *buf);
uint32_t rts_cp_mem_ovloadmput(int op, uint32_t seq, const struct cp_ovload_event *e, void *buf);
int rts_cp_dst_unavail_report(int op, const struct cp_dst_unavail_event *e);
int rts_cp_file_fail_report(int op, const struct cp_file_fail_event *e);
int rts_cp_ovload_report(int op, const struct cp_ovload_event *e);
int rts_cp_mem_ovload_report(int op, const struct cp_ovload_event *e);
int rts_cp_stats_report(int op, const void *block);
int rts_cp_file_stats_report(int op, const void *block);
int rts_cp_dst_unavail_reporter(void *list, int op, const void *e);
int rts_cp_file_fail_reporter(void *list, int op, const void *e);
int rts_cp_ovload_reporter(void *list, int op, const void *e);
int rts_cp_mem_ovload_reporter(void *list, int op, const void *e);
int rts_cp_stats_reporter(void *list, int op, const void *block);
int rts_cp_file_stats_reporter(void *list, int op, const void *block);
int rts_cp_pic_register(int remove);
void cp_stats_reply(struct socket *so, struct mbuf *req, const void *block);
int rts_cp_params_reporter(void *list, int op, int kind, const void *obj);
int rts_cp_fspec_reporter(void *list, int op, int kind, const void *obj);
int rts_iif_cp_map_reporter(void *list, int op, int kind, const void *obj);
int rts_iif_fspec_map_reporter(void *list, int op, int kind, const void *obj);
int rts_cp_config_register(int remove);
extern uint32_t rts_cp_dst_unavail_listeners, rts_cp_file_fail_listeners, rts_cp_ovload_listeners,
    rts_cp_mem_ovload_listeners, rts_cp_stats_listeners, rts_cp_file_stats_listeners;
int rts_cp_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_cp_file_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
__END_DECLS
