#pragma once
// Flow aggregator configuration: two histograms, instances, filters, the
// fast filter and per-card consolidated configurations, their fixed-layout
// messages (types 73-77), the instance statistics request (type 78) and
// their replication (ifstate type 40).

#include "net/lookup/itable32.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "sys/malloc.h"
#include "sys/types.h"

#define RTS_AGGR_VERSION 101
#define RTS_AGGR_HIST 73
#define RTS_AGGR_INST 74
#define RTS_AGGR_FLT 75
#define RTS_AGGR_FLFT 76
#define RTS_AGGR_CFG 77
#define RTS_AGGR_STATS 78
#define RTS_AGGR_STATS_VERSION 99
#define RTS_AGGR_OP_ADD_RET 8
#define RTS_AGGR_OP_CHG_RET 9

#define RTS_AGGR_NHIST 2
#define RTS_AGGR_NAMELEN 256
#define RTS_AGGR_FLT_NAMELEN 64
#define RTS_AGGR_NBKT 256
#define RTS_AGGR_BKT 8
#define RTS_AGGR_LIST 2
#define RTS_AGGR_PARAMS 768
#define RTS_AGGR_EXTRA 12
#define RTS_AGGR_FLFT_MAX 32
#define RTS_AGGR_FLFT_ENTRY 16
#define RTS_AGGR_STATS_BLOCK 800
#define RTS_AGGR_STATS_NAME 484      // instance name inside the block
#define RTS_AGGR_STATS_IFNAME 740    // interface name inside the block
#define RTS_AGGR_STATS_IFNAMELEN 60

// Fixed parts of the five configuration messages and of type 78.
#define RTS_AGGR_HIST_FIXED 44
#define RTS_AGGR_INST_FIXED 848
#define RTS_AGGR_FLT_FIXED 44
#define RTS_AGGR_FLFT_FIXED 36
#define RTS_AGGR_CFG_FIXED 48
#define RTS_AGGR_STATS_FIXED 44

// Replication: one ifstate type, the record's subtype naming the object.
#define RTS_AGGR_IFSTATE_TYPE 40
#define RTS_AGGR_SUB_HIST 0
#define RTS_AGGR_SUB_INST 1
#define RTS_AGGR_SUB_FLT 2
#define RTS_AGGR_SUB_FLFT 3
#define RTS_AGGR_SUB_CFG 4
#define RTS_AGGR_IDENT_HEAD 16

struct aggr_hist {
	uint32_t agh_op;
	uint32_t agh_id;
	uint32_t agh_word;
	uint32_t agh_nbkt;
	char agh_name[RTS_AGGR_NAMELEN];
	uint8_t agh_bkts[RTS_AGGR_NBKT * RTS_AGGR_BKT];
	uint8_t present;
	struct ifstate *ifstate;
};

struct aggr_inst {
	uint32_t agi_op;
	uint32_t agi_list_count;
	uint32_t agi_index;
	uint32_t agi_filter_id;
	uint16_t agi_short1, agi_short2;
	uint8_t agi_byte1, agi_byte2;
	uint32_t agi_list[RTS_AGGR_LIST];
	char agi_name[RTS_AGGR_NAMELEN];
	char agi_fspec_name[RTS_AGGR_NAMELEN];
	char agi_filter_name[RTS_AGGR_FLT_NAMELEN];
	uint8_t agi_params[RTS_AGGR_PARAMS];
	uint8_t agi_extra[RTS_AGGR_EXTRA];
	struct ifstate *ifstate;
};

struct aggr_flt {
	uint32_t flt_word0;
	uint32_t filter_id;
	uint32_t flt_word2;
	char filter_name[RTS_AGGR_NAMELEN];
	struct ifstate *ifstate;
};

struct aggr_flft {
	uint32_t agff_op;
	uint32_t agff_count;
	uint8_t agff_entries[RTS_AGGR_FLFT_MAX][RTS_AGGR_FLFT_ENTRY];
	uint8_t present;
	struct ifstate *ifstate;
};

struct aggr_cfg {
	uint32_t cfg_word0;
	uint32_t pic_id;
	uint32_t agc_word1;
	uint32_t agc_word2;
	char pic_name[RTS_AGGR_NAMELEN];
	struct ifstate *ifstate;
};

// Type 73.
struct rts_aggr_hist_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t agh_id;
	uint32_t agh_word;
	uint8_t agh_name_len;
	uint8_t agh_bkt_len;
	uint8_t pad[2];
};
static_assert(sizeof(struct rts_aggr_hist_msg) == RTS_AGGR_HIST_FIXED);
static_assert(offsetof(struct rts_aggr_hist_msg, agh_id) == 32);
static_assert(offsetof(struct rts_aggr_hist_msg, agh_word) == 36);
static_assert(offsetof(struct rts_aggr_hist_msg, agh_name_len) == 40);
static_assert(offsetof(struct rts_aggr_hist_msg, agh_bkt_len) == 41);

// Type 74.
struct rts_aggr_inst_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t agi_index;
	uint32_t zero;
	uint16_t agi_short1;
	uint16_t agi_short2;
	uint8_t agi_byte1;
	uint8_t agi_byte2;
	uint8_t pad[2];
	uint8_t agi_extra[RTS_AGGR_EXTRA];
	uint8_t agi_params[RTS_AGGR_PARAMS];
	uint32_t agi_list_count;
	uint8_t agi_list[4];
	uint32_t agi_name_len;
	uint32_t agi_fspec_len;
	uint32_t agi_filter_len;
};
static_assert(sizeof(struct rts_aggr_inst_msg) == RTS_AGGR_INST_FIXED);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_index) == 32);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_short1) == 40);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_short2) == 42);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_byte1) == 44);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_byte2) == 45);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_extra) == 48);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_params) == 60);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_list_count) == 828);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_list) == 832);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_name_len) == 836);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_fspec_len) == 840);
static_assert(offsetof(struct rts_aggr_inst_msg, agi_filter_len) == 844);

// Type 75.
struct rts_aggr_flt_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t filter_id;
	uint32_t agf_name_len;
	uint32_t agf_data_len;
};
static_assert(sizeof(struct rts_aggr_flt_msg) == RTS_AGGR_FLT_FIXED);
static_assert(offsetof(struct rts_aggr_flt_msg, filter_id) == 32);
static_assert(offsetof(struct rts_aggr_flt_msg, agf_name_len) == 36);
static_assert(offsetof(struct rts_aggr_flt_msg, agf_data_len) == 40);

// Type 76.
struct rts_aggr_flft_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t agff_count;
};
static_assert(sizeof(struct rts_aggr_flft_msg) == RTS_AGGR_FLFT_FIXED);
static_assert(offsetof(struct rts_aggr_flft_msg, agff_count) == 32);

// Type 77.
struct rts_aggr_cfg_msg {
	struct rts_legacy_hdr hdr;
	uint8_t rsv[8];
	uint32_t pic_id;
	uint32_t agc_word1;
	uint32_t agc_word2;
	uint32_t agc_name_len;
};
static_assert(sizeof(struct rts_aggr_cfg_msg) == RTS_AGGR_CFG_FIXED);
static_assert(offsetof(struct rts_aggr_cfg_msg, pic_id) == 32);
static_assert(offsetof(struct rts_aggr_cfg_msg, agc_word1) == 36);
static_assert(offsetof(struct rts_aggr_cfg_msg, agc_word2) == 40);
static_assert(offsetof(struct rts_aggr_cfg_msg, agc_name_len) == 44);

// Type 78.
struct rts_aggr_stats_msg {
	struct rts_legacy_hdr hdr;
	uint32_t ags_flags;
	uint32_t ags_index;
	uint32_t ags_name_len;
	uint32_t ags_ifname_len;
	uint32_t ags_stats_len;
};
static_assert(sizeof(struct rts_aggr_stats_msg) == RTS_AGGR_STATS_FIXED);
static_assert(offsetof(struct rts_aggr_stats_msg, ags_flags) == 24);
static_assert(offsetof(struct rts_aggr_stats_msg, ags_index) == 28);
static_assert(offsetof(struct rts_aggr_stats_msg, ags_name_len) == 32);
static_assert(offsetof(struct rts_aggr_stats_msg, ags_ifname_len) == 36);
static_assert(offsetof(struct rts_aggr_stats_msg, ags_stats_len) == 40);

// What a delete names, kept past the object: the key in the first word
// of a zero head, then the name with its NUL (none for the fast filter).
struct aggr_del_ident {
	uint32_t key;
	uint32_t zero[3];
	char name[RTS_AGGR_NAMELEN];
};
static_assert(offsetof(struct aggr_del_ident, name) == RTS_AGGR_IDENT_HEAD);

typedef int (*rts_aggr_fn)(void *arg, int event, const void *obj);

__BEGIN_DECLS
MALLOC_DECLARE(M_AGGREGATOR);
extern struct aggr_hist aggr_hist_table[RTS_AGGR_NHIST];
extern struct aggr_flft aggr_flft_params;
extern struct itable32 *aggr_inst_table, *aggr_flt_table, *aggr_cfg_table;
extern uint8_t aggr_state_initialized;
extern uint32_t rts_aggr_hist_listeners, rts_aggr_inst_listeners, rts_aggr_flt_listeners,
    rts_aggr_flft_listeners, rts_aggr_cfg_listeners;

void rts_aggr_init(void);
// Padded length of a name with its NUL (an empty name still takes 4).
uint32_t rts_aggr_namelen(const char *name);

uint32_t rts_aggr_histmlen(const struct aggr_hist *h);
uint32_t rts_aggr_instmlen(const struct aggr_inst *i);
uint32_t rts_aggr_fltmlen(const struct aggr_flt *f);
uint32_t rts_aggr_flftmlen(const struct aggr_flft *f);
uint32_t rts_aggr_cfgmlen(const struct aggr_cfg *c);
// A histogram or fast filter that is not present writes its fixed part only.
uint32_t rts_aggr_histmput(int op, uint32_t seq, const struct aggr_hist *h, void *buf);
uint32_t rts_aggr_instmput(int op, uint32_t seq, const struct aggr_inst *i, void *buf);
uint32_t rts_aggr_fltmput(int op, uint32_t seq, const struct aggr_flt *f, void *buf);
uint32_t rts_aggr_flftmput(int op, uint32_t seq, const struct aggr_flft *f, void *buf);
uint32_t rts_aggr_cfgmput(int op, uint32_t seq, const struct aggr_cfg *c, void *buf);

int rts_aggr_histmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_aggr_instmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_aggr_fltmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_aggr_flftmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_aggr_cfgmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_aggr_statsmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);

int rts_aggr_hist_attach(struct aggr_hist *h);
int rts_aggr_hist_change(struct aggr_hist *h);
int rts_aggr_hist_detach(struct aggr_hist *h);
int rts_aggr_inst_attach(struct aggr_inst *i);
int rts_aggr_inst_change(struct aggr_inst *i);
int rts_aggr_inst_detach(struct aggr_inst *i);
int rts_aggr_flt_attach(struct aggr_flt *f);
int rts_aggr_flt_change(struct aggr_flt *f);
int rts_aggr_flt_detach(struct aggr_flt *f);
int rts_aggr_flft_attach(struct aggr_flft *f);
int rts_aggr_flft_change(struct aggr_flft *f);
int rts_aggr_flft_detach(struct aggr_flft *f);
int rts_aggr_cfg_attach(struct aggr_cfg *c);
int rts_aggr_cfg_change(struct aggr_cfg *c);
int rts_aggr_cfg_detach(struct aggr_cfg *c);
void rts_clear_hist_def(struct aggr_hist *h);
void rts_clear_inst_def(struct aggr_inst *i);
void rts_clear_flt_def(struct aggr_flt *f);
void rts_clear_flft_def(struct aggr_flft *f);
void rts_clear_cfg_def(struct aggr_cfg *c);

int rts_aggr_hist_report(int event, const struct aggr_hist *h);
int rts_aggr_inst_report(int event, const struct aggr_inst *i);
int rts_aggr_flt_report(int event, const struct aggr_flt *f);
int rts_aggr_flft_report(int event, const struct aggr_flft *f);
int rts_aggr_cfg_report(int event, const struct aggr_cfg *c);
int rts_aggr_hist_reporter(void *list, int event, const void *obj);
int rts_aggr_inst_reporter(void *list, int event, const void *obj);
int rts_aggr_flt_reporter(void *list, int event, const void *obj);
int rts_aggr_flft_reporter(void *list, int event, const void *obj);
int rts_aggr_cfg_reporter(void *list, int event, const void *obj);
int rts_aggr_config_register(int remove);

int rts_inst_stats(const struct rts_aggr_stats_msg *req, const char *name, uint32_t name_len);
uint32_t rts_aggr_inst_statsmlen(const void *block);
uint32_t rts_aggr_inst_statsmput(int op, uint32_t seq, const void *block, void *buf);
void aggr_inst_stats_reply(struct socket *so, struct mbuf *req, const void *block);
// A reply that belongs to one socket: dropped when the socket lacks room.
void rts_sock_reply_deliver(struct socket *so, struct mbuf *m);

// Replication (type 40).
extern const struct ifstate_methods rts_aggr_config_methods;
#define RTS_AGGR_IFS_OPS(kind, T)                                                \
	void rts_aggr_##kind##_ifstate_attach(T *o);                             \
	void rts_aggr_##kind##_ifstate_change(T *o);                             \
	void rts_aggr_##kind##_ifstate_detach(T *o);
RTS_AGGR_IFS_OPS(hist, struct aggr_hist)
RTS_AGGR_IFS_OPS(inst, struct aggr_inst)
RTS_AGGR_IFS_OPS(flt, struct aggr_flt)
RTS_AGGR_IFS_OPS(flft, struct aggr_flft)
RTS_AGGR_IFS_OPS(cfg, struct aggr_cfg)
#undef RTS_AGGR_IFS_OPS
// The delete identity of a live object, and its length.
size_t rts_aggr_fill_del_ident(uint32_t subtype, const void *obj, struct aggr_del_ident *id);
uint32_t rts_aggr_hist_ifstate_mlen(const struct aggr_del_ident *id);
uint32_t rts_aggr_inst_ifstate_mlen(const struct aggr_del_ident *id);
uint32_t rts_aggr_flt_ifstate_mlen(const struct aggr_del_ident *id);
uint32_t rts_aggr_flft_ifstate_mlen(const struct aggr_del_ident *id);
uint32_t rts_aggr_cfg_ifstate_mlen(const struct aggr_del_ident *id);
uint32_t rts_aggr_hist_ifstate_delmput(const struct aggr_del_ident *id, void *buf);
uint32_t rts_aggr_inst_ifstate_delmput(const struct aggr_del_ident *id, void *buf);
uint32_t rts_aggr_flt_ifstate_delmput(const struct aggr_del_ident *id, void *buf);
uint32_t rts_aggr_flft_ifstate_delmput(const struct aggr_del_ident *id, void *buf);
uint32_t rts_aggr_cfg_ifstate_delmput(const struct aggr_del_ident *id, void *buf);
int rts_aggr_cfg_ifstate_asyncmsg(int op, void *info, void *owner, struct ifstate **slot);
int rts_aggr_cfg_ifstate_asyncdelmsg(int op, void *info, void *owner);
struct ifstate *rts_aggr_cfg_ifstate_depend(struct ifstate_client *cl, struct ifstate **slot);
// The first instance still to reach the client, for what must follow them.
struct ifstate *rts_aggr_inst_pending(struct ifstate_client *cl);
void rts_aggr_cfg_ifstate_free(struct ifstate *ifs);
int rts_aggr_cfg_ifstate_info(struct ifstate **slot, void *info, void *buf);
void rts_aggr_cfg_ifstate_log(struct ifstate *ifs, const char *tag, char *buf, int size,
			      int verbose);
void rts_aggr_ifstate_init(const void *);
__END_DECLS
