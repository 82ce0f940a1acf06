#pragma once
// L2TP configuration (type 56, fixed layout): the request message, the
// four levels of objects (global entries, tunnel groups, tunnels,
// sessions) with their blobs, the tunnels' routes, their replication
// (ifstate types 36, 32, 30, 31) and the asynchronous report (type 57).

#include "net/lookup/patricia.h"
#include "netrtsock/core/rtsock.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

#define L2TP_MSG_TYPE 56
#define L2TP_MSG_VERSION 105
#define L2TP_HDRLEN 80
#define L2TP_ASYNC_TYPE 57
#define L2TP_ASYNC_VERSION 100
#define L2TP_ASYNC_HDRLEN 28
#define L2TP_CFG_MAX 512000
#define L2TP_CFG16_MAX 65535      // blobs whose length is kept in 16 bits
#define L2TP_AF_INET 2

enum l2tp_subtype {
	L2TP_SUB_TUNNEL = 1,
	L2TP_SUB_SESSION = 2,
	L2TP_SUB_TUN_GROUP = 3,
	L2TP_SUB_GLOBAL = 4,
	L2TP_SUB_LAC = 5,
	L2TP_SUB_LNS = 6,
};

#define L2TP_IFS_GLOBAL 36
#define L2TP_IFS_TUN_GROUP 32
#define L2TP_IFS_TUNNEL 30
#define L2TP_IFS_SESSION 31
#define L2TP_TUNNEL_MLEN 112
#define L2TP_SESSION_MLEN 96
#define L2TP_IFNAME_MAX 64       // the services device's name with its NUL

struct l2tp_msg {
	struct rts_legacy_hdr l2tpm_hdr;    // byte 23: the subtype
	uint8_t l2tpm_rsv0[8];
	uint8_t l2tpm_af;
	uint8_t l2tpm_rsv1;
	uint16_t l2tpm_pic;
	uint8_t l2tpm_ifname_present;
	uint8_t l2tpm_rsv2;
	uint16_t l2tpm_tun_grp_id;
	uint16_t l2tpm_tun_id;
	uint16_t l2tpm_sess_id;
	uint32_t l2tpm_cfg_len;
	uint32_t l2tpm_cfg_ptr;             // the daemon's address
	uint8_t l2tpm_rsv3[16];
	uint32_t l2tpm_ifl_idx;
	uint16_t l2tpm_tun_id2;
	uint16_t l2tpm_sess_id2;
	uint8_t l2tpm_opt_flag;
	uint8_t l2tpm_rsv4;
	uint16_t l2tpm_opt_val;
};
static_assert(sizeof(struct l2tp_msg) == L2TP_HDRLEN);
static_assert(offsetof(struct l2tp_msg, l2tpm_af) == 32);
static_assert(offsetof(struct l2tp_msg, l2tpm_pic) == 34);
static_assert(offsetof(struct l2tp_msg, l2tpm_ifname_present) == 36);
static_assert(offsetof(struct l2tp_msg, l2tpm_tun_grp_id) == 38);
static_assert(offsetof(struct l2tp_msg, l2tpm_tun_id) == 40);
static_assert(offsetof(struct l2tp_msg, l2tpm_sess_id) == 42);
static_assert(offsetof(struct l2tp_msg, l2tpm_cfg_len) == 44);
static_assert(offsetof(struct l2tp_msg, l2tpm_cfg_ptr) == 48);
static_assert(offsetof(struct l2tp_msg, l2tpm_ifl_idx) == 68);
static_assert(offsetof(struct l2tp_msg, l2tpm_tun_id2) == 72);
static_assert(offsetof(struct l2tp_msg, l2tpm_sess_id2) == 74);
static_assert(offsetof(struct l2tp_msg, l2tpm_opt_flag) == 76);
static_assert(offsetof(struct l2tp_msg, l2tpm_opt_val) == 78);

struct l2tp_global {
	struct patnode l2tp_global_node;
	uint16_t l2tp_global_key;           // follows the node: the tree's key
	struct patricia_root *l2tp_global_tun_group_cfg_root;
	uint16_t l2tp_global_ngroups;
	uint16_t l2tp_global_cfg_len;
	void *l2tp_global_cfg;
	struct ifstate *l2tp_global_ifstate;
};

struct l2tp_tun_group {
	struct patnode l2tp_tun_group_node;
	uint16_t l2tp_tun_group_key;        // follows the node
	uint16_t l2tp_tun_group_global_key;
	struct patricia_root *l2tp_tun_cfg_root;
	uint16_t l2tp_tun_group_ntunnels;
	uint16_t l2tp_tun_group_cfg_len;
	void *l2tp_tun_group_cfg;
	struct ifstate *l2tp_tun_group_ifstate;
	struct l2tp_global *l2tp_tun_group_parent;
};

// A tunnel's key: its first address as it lies in memory (host order),
// its id, two zero bytes.
struct l2tp_tun_key {
	uint32_t tk_addr;
	uint16_t tk_tun_id;
	uint16_t tk_zero;
};
static_assert(sizeof(struct l2tp_tun_key) == 8);

struct rtentry;
struct l2tp_tunnel {
	struct patnode l2tp_tun_node;
	struct l2tp_tun_key l2tp_tun_key;   // follows the node
	uint16_t l2tp_tun_port;             // host order, as the addresses
	uint32_t l2tp_tun_addr2;
	uint16_t l2tp_tun_port2;
	struct rtentry *l2tp_tun_rt;
	uint32_t l2tp_tun_cfg_len;
	void *l2tp_tun_cfg;
	struct patricia_root l2tp_tun_session_root;
	uint16_t l2tp_tun_nsessions;
	uint8_t l2tp_tun_af;
	struct ifstate *l2tp_tun_ifstate;
	struct l2tp_tun_group *l2tp_tun_parent;
};

struct l2tp_session {
	struct patnode l2tp_ses_node;
	uint16_t l2tp_ses_key;              // follows the node
	uint32_t l2tp_ses_cfg_len;
	void *l2tp_ses_cfg;
	struct ifstate *l2tp_ses_ifstate;
	struct l2tp_tunnel *l2tp_ses_parent;
};

// A tunnel route's data: what a route keeps as its route data, with the
// number of tunnels sharing the route.
struct l2tp_rt_priv {
	struct rtentry *lp_rt;
	uint32_t lp_zero;
	uint16_t lp_tag;                    // 8
	uint16_t lp_zero2;
	uint16_t lp_refcnt;
	uint16_t lp_pad;
};
static_assert(sizeof(struct l2tp_rt_priv) == 16);
static_assert(offsetof(struct l2tp_rt_priv, lp_tag) == 8);
static_assert(offsetof(struct l2tp_rt_priv, lp_refcnt) == 12);
#define L2TP_RT_TAG 8
#define L2TP_TUN_KEY_BYTES 11
#define L2TP_TUN_KEY_BITS 88

// An IPv4 socket address as the messages carry it (port and address in
// network order on the wire, host order once read).
struct l2tp_sa {
	uint8_t sa_len, sa_family;
	uint16_t sa_port;
	uint32_t sa_addr;
	uint8_t sa_zero[8];
};
static_assert(sizeof(struct l2tp_sa) == 16);

// What the channel hook is given for a LAC session.
struct l2tp_lac_block {
	struct l2tp_sa lb_first;
	uint16_t lb_tun_id, lb_sess_id;
	struct l2tp_sa lb_second;
	uint16_t lb_tun_id2, lb_sess_id2;
};
static_assert(sizeof(struct l2tp_lac_block) == 40);

#define L2TP_LONG_KEY_BYTES 17
#define L2TP_LONG_KEY_BITS 136

struct ifl;
struct iff;
typedef int (*pppoe_chan_update_tunnel_fn)(struct ifl *ifl, int op, struct l2tp_lac_block *blk);
typedef int (*pppoe_update_lac_route_fn)(const uint8_t *key, int plen, struct ifl *ifl, int af,
					 int op, uint32_t *ack_index);

// A delete request's data, copied from the daemon's memory for its
// delete identity.
struct l2tp_del_copy {
	uint16_t dc_len;
	void *dc_data;
};

MALLOC_DECLARE(M_L2TP);

__BEGIN_DECLS
extern struct patricia_root *l2tp_global_root;
// Set by the PPPoE/L2TP module; null until then.
extern pppoe_chan_update_tunnel_fn pppoe_chan_update_tunnel_func;
extern pppoe_update_lac_route_fn pppoe_update_lac_route_func;
void l2tp_build_l2tp_long_route_prefix(const struct l2tp_sa *first, const struct l2tp_sa *second,
				       uint16_t tun_id, uint16_t sess_id, uint8_t *key,
				       uint16_t *plen);
int l2tp_lac_session_request(struct l2tp_msg *msg, const struct l2tp_sa addrs[2]);
int l2tp_lns_session_request(struct l2tp_msg *msg, const struct l2tp_sa addrs[2]);
// Set by the services card's module: a session's unit goes up (1) or down (0).
extern int (*services_set_l2tp_session_state_func)(struct ifl *ifl, int state);
int l2tp_tunnel_request(struct l2tp_msg *msg, struct l2tp_sa addrs[2], const char *ifname,
			struct l2tp_tunnel **out);
int l2tp_session_request(struct l2tp_msg *msg, struct l2tp_sa *addr, struct l2tp_session **out);
struct l2tp_tunnel *l2tp_get_tunnel_node_from_key(struct patricia_root *tree, uint16_t tun_id,
						   uint32_t addr);
int l2tp_check_ifl_from_pic(const char *ifname, struct ifl **out);
int l2tp_tun_add_routes(struct l2tp_tunnel *tun, struct ifl *ifl);
int l2tp_tun_delete_routes(struct l2tp_tunnel *tun);
void l2tp_build_tun_rt_prefix(const struct l2tp_tunnel *tun, uint8_t *key, uint16_t *plen);
uint32_t l2tp_tunnel_mlen(const struct l2tp_tunnel *t);
uint32_t l2tp_session_mlen(const struct l2tp_session *s);
uint32_t rts_l2tp_tunnelmput(int op, uint32_t seq, const struct l2tp_tunnel *t, void *buf);
uint32_t rts_l2tp_sessionmput(int op, uint32_t seq, const struct l2tp_session *s, void *buf);
void l2tp_del_copy_in(const char *fn, uint32_t len, uint32_t addr, struct l2tp_del_copy *c);
void l2tp_del_copy_free(struct l2tp_del_copy *c);
// The detaches with the delete data already copied: they take it over.
int rts_l2tp_global_ifstate_detach_copy(struct l2tp_global *g, struct l2tp_del_copy *c);
int rts_l2tp_tun_group_ifstate_detach_copy(struct l2tp_tun_group *t, struct l2tp_del_copy *c);
int rts_l2tp_tunnel_ifstate_detach_copy(struct l2tp_tunnel *t, struct l2tp_del_copy *c);
int rts_l2tp_session_ifstate_detach_copy(struct l2tp_session *s, struct l2tp_del_copy *c);
int rts_l2tp_tunnel_ifstate_attach(struct l2tp_tunnel *t);
int rts_l2tp_tunnel_ifstate_change(struct l2tp_tunnel *t);
int rts_l2tp_tunnel_ifstate_detach(struct l2tp_tunnel *t, uint32_t len, uint32_t addr);
int rts_l2tp_session_ifstate_attach(struct l2tp_session *s);
int rts_l2tp_session_ifstate_change(struct l2tp_session *s);
int rts_l2tp_session_ifstate_detach(struct l2tp_session *s, uint32_t len, uint32_t addr);
int rts_l2tpmproc(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb);
int rts_l2tp_tunnelmproc(struct l2tp_msg *m, struct l2tp_sa addrs[2], const char *ifname,
			 struct mbuf **reply);
int rts_l2tp_sessionmproc(struct l2tp_msg *m, struct l2tp_sa *addr, struct mbuf **reply);
void l2tp_clear_tunnels(struct patricia_root *tunnels);
int l2tp_global_request(struct l2tp_msg *msg, struct l2tp_global **out);
int l2tp_tunnel_group_request(struct l2tp_msg *msg, struct l2tp_tun_group **out);
struct l2tp_global *l2tp_get_global_node_from_idx(uint16_t key);
struct l2tp_tun_group *l2tp_get_tunnel_group_node_from_idx(uint16_t global_key, uint16_t id);
uint32_t rts_l2tp_globalmput(int op, uint32_t seq, const struct l2tp_global *g, void *buf);
uint32_t rts_l2tp_tunnel_groupmput(int op, uint32_t seq, const struct l2tp_tun_group *t,
				   void *buf);
uint32_t l2tp_global_mlen(const struct l2tp_global *g);
uint32_t l2tp_tunnel_group_mlen(const struct l2tp_tun_group *t);
void l2tp_dump_l2tpm(const struct l2tp_msg *msg);
void l2tp_clear(void);

void rts_l2tp_report(int event, const void *data, uint32_t len);
int rts_l2tp_reporter(void *list, int event, const void *data, uint32_t len);
uint32_t rts_l2tp_async_mlen(uint32_t len);
uint32_t rts_l2tp_async_mput(int op, uint32_t seq, const void *data, uint32_t len, void *buf);

int rts_l2tp_global_ifstate_attach(struct l2tp_global *g);
int rts_l2tp_global_ifstate_change(struct l2tp_global *g);
int rts_l2tp_global_ifstate_detach(struct l2tp_global *g, uint32_t len, uint32_t addr);
int rts_l2tp_tun_group_ifstate_attach(struct l2tp_tun_group *t);
int rts_l2tp_tun_group_ifstate_change(struct l2tp_tun_group *t);
int rts_l2tp_tun_group_ifstate_detach(struct l2tp_tun_group *t, uint32_t len, uint32_t addr);
void rts_l2tp_ifstate_init(const void *);
__END_DECLS
