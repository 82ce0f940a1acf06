#pragma once
// The platform as the forwarding state sees it: the kernel capability
// words and the platform record with its limits, flags and hooks.

#include "sys/types.h"

struct mbuf;

#define QVT_KERNEL_CAPS_WORDS 34
#define QVT_CAP_MASTER 4        // this routing engine is the master
#define QVT_CAP_IS_REP0 9       // this routing engine follows a master

__BEGIN_DECLS
extern int32_t qvt_kernel_caps[QVT_KERNEL_CAPS_WORDS];
extern int32_t *qvt_cap_p;
extern uint32_t qvt_router_max_fpc_slots;
extern uint32_t qvt_router_max_pfe_per_fpc;
extern uint32_t qvt_product_type;
extern uint32_t qvt_re_type;
extern uint32_t tnp_chassis_id;
// "hw.re.issu_state": 49..191 while an in-service upgrade runs.
extern int sysctl_issu_state;
__END_DECLS

#define IS_REPLICATED() (qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_IS_REP0] != 0)

// The property block: the fields the forwarding state reads.
struct wek_props_t {
	uint8_t pfe_local_idx;        // engine-local logical-interface indexes
	uint8_t nh_index_flag;
	uint8_t ext_resv_priv_range;  // extended table and name index ranges
	uint8_t rtb_id_resvd_n;       // reserved route-table ids in force
	uint8_t token_mode;
	uint8_t nh_index_recycle;     // next-hop index recycling
	uint8_t nh_limited_ext_index; // limited extended next-hop indexes
	uint8_t pad0;
	uint32_t ifl_index_size;
	uint32_t ifl_index_base;
	uint32_t ifd_index_size;
	uint32_t nh_extended_base;    // first extended next-hop index, 0 = none
	uint32_t ifd_index_reserved;
	uint32_t ifl_index_reserved;
	uint32_t rtb_index_reserved;
	uint32_t filter_index_reserved;
	uint32_t nh_index_reserved;   // reserved next-hop indexes
	uint32_t nh_index_private;    // private next-hop indexes
	const int32_t *af_reserved_nh_table;
	uint32_t af_count;            // families with reserved next hops
	// Hooks: filled by platform modules, skipped while NULL.
	int (*ifd_hook)(void *ifd, int event);
	int (*ifl_hook)(void *ifd, void *ifl, int event);
	// Interface sub-record: further optional hooks and platform flags.
	int (*platform_vectors)(void *ifd, int event);
	void (*ifvc_hook)(void *ifvc, int event);
	void (*ifl_private_hook)(void *ifl, void *ifd, int *answer);
	uint8_t if_flags;             // 0x1 peer objects, 0x2 per-unit 802 filters on 116
	uint8_t vc_flag;              // virtual-chassis platform
	uint8_t vc_scope;             // its configured scope
	// Next-hop token slot and the layer-3-domain hook of route tables.
	int (*token_init)(void *nh, uint32_t w1, uint32_t w2, uint32_t *out);
	uint8_t l3domain_flag;
	int (*l3domain_hook)(int op, uint32_t value, uint16_t table_id);
	uint8_t ip_init_flag;         // IPv4 also makes table 36736
	// Route hooks: a non-zero answer refuses an add or change.
	int (*rt_add_hook)(void *rtb, void *rt);
	int (*rt_change_hook)(void *rtb, void *old_rt, void *new_rt);
	int (*rt_delete_hook)(void *rtb, void *rt);
	int (*gw_filter_hook)(uint32_t ifindex);   // true: ignore a request's gateway
	uint8_t clone_rewire_flag;    // a change making a route clonable hands it clones
	uint8_t ifs_flags;            // replication: 0x2 client wakeups by the notify thread
	// Link layer: the net daemon's threshold, the unit-permission hook of
	// untagged units, and the link-layer feature bytes.
	int (*netdaemon_prio_hook)(void);
	int (*ifl_unit_perm_hook)(const char *ifd_name, uint32_t unit);
	uint8_t l2_features[8];       // byte 6 bit 0x10: tag checks on IPv4 and ARP input
	// IPv4: forwarding refuses packets of private tables or of no family;
	// the forwarding hook claims packets it forwards itself (1: TTL kept);
	// the fast path takes received packets to "ipfwd"; the rate limiter
	// marks IPv4's netisr queue as rate-limited.
	uint8_t ip_forward_flag;
	uint8_t ip_input_check;       // the loopback filter runs on local delivery
	int (*ip_forward_hook)(struct mbuf *m);
	int (*fastpath_pkt)(const uint8_t *ip);
	int (*ipv4_ratelimit)(const uint8_t *ip);
	// Indexed next hops: the forwarding classes the platform has, 0 = not given.
	uint16_t idxd_max_fc;
};

#define WEK_IF_PEER_OBJ 0x1
#define WEK_IF_I802_116 0x2
#define WEK_IFS_ASYNC_WAKEUP 0x2

struct wek_t {
	int32_t wek_ntbl_bucket_size;
	void (*wek_product_prop_init)(void);
	struct wek_props_t *wek_props;
	void *wek_ops;
};

__BEGIN_DECLS
extern struct wek_t *wek;
void platform_properties_defaults(void);
// Replication limits: the tunables read before the library starts, and
// the chassis-wide client limit that follows ifs_max_clients.
extern int qvt_max_ifstate_clients;
void wqz_platform_set_re_type(void);
void qvt_update_max_ifstate_clients(void);
__END_DECLS
