#pragma once
// The platform as the rest of the kernel sees it: the kernel capability
// words, and the platform record `wek` with its property block, its
// operation slots and the board record of the control board in charge.

#include "sys/types.h"

struct mbuf;
struct m_tag;
struct bintime;
struct proc;

// The capability words, in order.
enum qvt_cap_word {
	QVT_CAP_GLOB_CHAS = 0,
	QVT_CAP_MC_MEMBER = 1,
	QVT_CAP_GLOB_MASTER = 2,
	QVT_CAP_LOCAL_MASTER = 3,
	QVT_CAP_MASTER = 4,             // this routing engine is the master
	QVT_CAP_GRES_BACKUP = 5,
	QVT_CAP_LOCAL_GRES_BACKUP = 6,
	QVT_CAP_MC_LOCAL_MASTER = 7,
	QVT_CAP_MC_GLOB_MASTER = 8,
	QVT_CAP_IS_REP0 = 9,            // this routing engine follows a master
	QVT_CAP_IS_REP1 = 10,
	QVT_CAP_RESERVED11 = 11,
	QVT_CAP_RESERVED12 = 12,
	QVT_CAP_RESERVED13 = 13,
	QVT_CAP_GLOB_SCOPE = 14,
	QVT_CAP_LOCAL_SCOPE = 15,
	QVT_CAP_LOCAL_NON_MASTER = 16,
	QVT_CAP_NOT_GRES_BACKUP = 17,
	QVT_CAP_MC_LOCAL_REPLICA = 18,
	QVT_CAP_MASTER_SCOPE = 19,
	QVT_CAP_NOT_LCC_MASTER = 20,
	QVT_CAP_P_MASTER = 21,
	QVT_CAP_P_BACKUP = 22,
	QVT_CAP_PFE_MAST0 = 23,
	QVT_CAP_PFE_MAST1 = 24,
	QVT_CAP_CTL_MAST0 = 25,
	QVT_CAP_CTL_MAST1 = 26,
	QVT_CAP_KKCM_SERVER = 27,
	QVT_CAP_USERSPACE_STATS = 28,
	QVT_CAP_BLOCK_PRIVATE_IFSTATE = 29,
	QVT_CAP_MC_VC = 30,
	QVT_CAP_MC_VC_IFSTATE = 31,
	QVT_CAP_SLAVE_GRES_R0 = 32,
	QVT_CAP_SLAVE_GRES_R1 = 33,
	QVT_KERNEL_CAPS_WORDS = 34,
};

__BEGIN_DECLS
extern int32_t qvt_kernel_caps[QVT_KERNEL_CAPS_WORDS];
extern int32_t *qvt_cap_p;
extern uint32_t qvt_router_max_fpc_slots;
extern uint32_t qvt_router_max_pfe_per_fpc;
extern uint32_t qvt_product_type;
extern uint32_t qvt_re_type;
// The routing-engine mode word (1 picks product 45's other switch bitmap).
extern uint32_t qvt_re_mode;
extern uint32_t tnp_chassis_id;
// "hw.re.issu_state": 49..191 while an in-service upgrade runs.
extern int sysctl_issu_state;
void qvt_set_userspace_stats(void);
void qvt_set_block_private_ifstate(void);
__END_DECLS

#define IS_REPLICATED() (qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_IS_REP0] != 0)

// The property block. The named fields come first in the order the
// platform lists them; the ones after them are this kernel's own.
struct wek_props_t {
	uint8_t ether_demux_flag : 1;
	uint8_t l2_flood_flag : 1;
	uint8_t ip_input_check : 1;   // the loopback filter runs on local delivery
	uint8_t ip_firewall_check : 1;
	uint8_t dfw_check_flag : 1;
	uint8_t iflm_flag : 1;
	uint8_t ip_control_plane : 1;
	uint8_t tnp_local_addr_flag : 1;
	uint8_t control_plane_active : 1;
	uint8_t arp_ifa_flag : 1;
	uint8_t tnp_nbr_psd : 1;
	uint8_t pfe_local_idx : 1;    // engine-local logical-interface indexes
	uint8_t nh_index_flag : 1;
	uint8_t vc_mode : 1;
	uint8_t tnp_arp_mc : 1;
	uint8_t i802_filter_per_ifl : 1;
	uint8_t ip_init_flag : 1;     // IPv4 also makes table 36736
	uint8_t tnp_ether_flag : 1;
	uint8_t fmbb : 1;
	uint8_t arp_rt_flag : 1;
	uint8_t rn_change_flag : 1;
	uint8_t rtb_tlv_flag : 1;
	uint8_t ether_input_flag : 1;
	uint8_t tnp_nbr_keep : 1;
	uint8_t lacp_flag : 1;
	uint8_t ip_cmsg_flag : 1;
	uint8_t arp_request_bits;
	uint16_t idxd_nh_max_fc;
	uint8_t service_fwd_mark;     // 1: a service next hop's forwarding next hop is marked
	uint32_t ifl_index_size;
	uint32_t ifl_index_base;
	uint32_t ifd_index_size;
	uint32_t nh_extended_base;    // first extended next-hop index, 0 = none
	uint32_t vc_rtb_id;
	uint8_t gsp_cookie_mode;
	uint8_t ifd_scope_mode;
	uint8_t ifd_scope_enable;
	uint32_t ifd_index_reserved;
	uint32_t ifl_index_reserved;
	uint32_t rtb_index_reserved;
	uint32_t filter_index_reserved;
	uint32_t nh_index_reserved;   // reserved next-hop indexes
	uint32_t nh_index_private;    // private next-hop indexes
	const int32_t *af_reserved_nh_table;
	uint32_t af_count;            // families with reserved next hops
	uint8_t ext_resv_priv_range;  // extended table and name index ranges
	uint8_t rtb_id_resvd_n;       // reserved route-table ids in force
	uint8_t ifstate_detach_flag : 1;
	uint8_t ifs_env_flag : 1;
	uint8_t ip_forward_flag : 1;
	// The hook block: called only when set.
	void (*tcp_output_hook)(void *tp, struct mbuf *m);
	// Packet tags of the platform on IPv4 output and fragmentation.
	struct m_tag *(*ip_output_tag_hook)(struct mbuf *m, void *rtb, void *rt, int flags,
					    void *pcb, int dir);
	void (*ip_output_nh_tag_hook)(void *nh, struct m_tag *tag);
	void (*ip_fragment_tag_hook)(struct mbuf *m, int l2len, int dir, void *arg);
	// A control message to a packet tag: (message, control, packet, the
	// control-protocol check, output flags).
	int (*ip_cmsg_tag_hook)(void *cmsg, struct mbuf *control, struct mbuf *m, int check,
				int flags);
	int (*derived_nhs_hook)(void *nh, int op, void *arg);
	int (*rip_input_hook)(struct mbuf *m, void *inp);
	int (*rt_nhfind_params)(void *params);
	int (*ifd_hook)(void *ifd, int event);   // 1 attach, 3 detach
	int (*ifl_hook)(void *ifd, void *ifl, int event);
	// The internal routing addresses of a table (address into out; nonzero: none).
	int (*iri_local_addr_hook)(uint16_t table, void *out);
	int (*iri_chassis_server_hook)(uint16_t table, void *out);
	int (*iri_addr_is_local_hook)(uint32_t addr, struct mbuf *m, uint16_t table);
	int (*ttp_output_hook)(struct mbuf *m, void *arg);
	void (*control_plane_hook)(int a, int b, int c);
	// First look at received ICMP (-1: go on, 0: taken, else drop).
	int (*icmp_input_hook)(struct mbuf *m);
	int (*ip_forward_hook)(struct mbuf *m);  // 1: claimed
	int (*ttp_table_hook)(struct mbuf *m, void *arg);
	int (*ttp_lookup_kind_hook)(struct mbuf *m, void *arg);
	int (*rtb_tlv_hook)(void *rtb, void *arg);
	int (*nhrequest_hook)(void *req, void *arg);
	int (*fastpath_pkt)(const uint8_t *ip);
	int (*ipv4_ratelimit)(const uint8_t *ip);
	int (*arp_ratelimit)(void);
	int (*netdaemon)(void);
	int (*rnh_attach)(void *nh);
	int (*rtb_rt_add)(void *rtb, void *rt);
	int (*rtb_rt_delete)(void *rtb, void *rt);
	int (*rtb_rt_change)(void *rtb, void *rt);
	int (*vc_protocol_address_hook)(void *arg);
	int (*ifl_check_if_private)(void *ifl);
	int (*tnp_hopcount_hook)(void *arg);
	int (*mc_comp_node_insert)(void *nh, void *node);
	int (*mc_comp_node_delete)(void *nh, void *node);
	// Non-zero: the platform claims a new indirect next hop before its
	// family and unit-index fix-up, which then marks no engine on it.
	int (*rnhindr_add)(void *nh);
	// A replica's unicast targets of indirect next hops: non-zero when the
	// platform claims the forwarding type, then its next hop for an index.
	int (*rnhindr_ucst_claim)(uint8_t fwd_type);
	void *(*rnhindr_ucst_lookup)(uint32_t index);
	uint8_t vc_global_tnp : 1;
	void (*reinit_if)(void);
	// The procedure table of a new IPv4 family on Ethernet (ifl, family,
	// route table); NULL leaves the choice to in_ether_iffconfig.
	const void *(*in_ether_iffconfig_hook)(void *ifl, int af, uint16_t table_id);

	// This kernel's own fields.
	uint8_t nh_index_recycle;     // next-hop index recycling
	uint8_t nh_limited_ext_index; // limited extended next-hop indexes
	// Interface sub-record: further optional hooks and platform flags.
	int (*platform_vectors)(void *ifd, int event);
	void (*ifvc_hook)(void *ifvc, int event);
	void (*ifl_private_hook)(void *ifl, void *ifd, int *answer);
	uint8_t if_flags;             // 0x1 peer objects, 0x2 per-unit 802 filters on 116
	uint8_t vc_flag;              // virtual-chassis platform
	uint8_t vc_scope;             // its configured scope
	// Next-hop token slot and the layer-3-domain hook of route tables
	// (called while rtb_tlv_flag is set).
	int (*token_init)(void *nh, uint32_t w1, uint32_t w2, uint32_t *out);
	uint8_t spare_l3domain;
	int (*l3domain_hook)(int op, uint32_t value, uint16_t table_id);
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
	// Forwarding tokens of composite next hops: non-zero when kept (0x2
	// one per container member, 0x10 three-word entries); the allocator
	// (its presence enables token lists) and free routine; the number of
	// derived next hops of a unicast or hold next hop.
	uint8_t token_flags;
	int (*token_alloc)(void *cnh, void *fnh, uint32_t *token, uint32_t *flags);
	int (*token_free)(void *cnh, void *fnh, uint32_t token, uint32_t *flags);
	int (*weknet_rnh_num_derived_nhs)(void *nh, uint32_t *count);
	// A gone next hop's platform token (its word, its index), once every
	// replication client has read the delete; non-zero is a failure.
	int (*token_destroy)(uint32_t *token, uint32_t index);
};

#define WEK_IF_PEER_OBJ 0x1
#define WEK_IF_I802_116 0x2
#define WEK_IFS_ASYNC_WAKEUP 0x2

// One registration of the board's signal list: the process, the event
// bits it wants, its signal.
struct cb_sigp {
	struct proc *proc;
	uint32_t mask;
	uint32_t signo;
	struct cb_sigp *next;
};

// The board record of the control board in charge.
struct wek_cb_ops_t {
	int32_t wek_cb_type;          // 0 none, 1-7 the board families
	void *wek_cb_sigps;           // the head of its struct cb_sigp list
	int (*wek_cb_get_re_id)(void);
	void *(*wek_cb_get_regp)(void);
	void (*wek_cb_avoid_fpga_pci_hang)(void);
	int (*wek_cb_get_type)(void);
};

// The operation slots, in order.
struct wek_ops_t {
	int32_t ksyncd_max_err_restart;
	int32_t ksyncd_num_err_restart;
	int32_t bios_auto_upgrade;
	void (*set_prodinfo)(void);
	int (*is_in_bootmask)(int unit, int *result);
	int (*cookie_read)(int addr, int offset, int flags, int length, uint8_t *buffer);
	void (*set_re_misc_properties)(void);
	void (*mastership_init)(void);
	int (*become_master)(void);
	int (*become_backup)(int old_state);
	void (*sysctl_mastership)(int state);
	void (*master_alive_interval)(int seconds);
	void (*mastership_ore_poll_timeout)(void);
	void (*relinquish_master)(int reason);
	void (*boot_mastership_relinquish)(void);
	void (*mastership_refresh_work)(int now, int last);
	int (*sys_hostname)(char *buffer, size_t size, int chassis, int slot);
	void (*switch_hook)(struct bintime *runtime, struct bintime *now, int from_switch);
	void (*fips_error)(int error);
	struct wek_cb_ops_t *cb;
	// The newer switch chips' node name (device, 64-byte buffer, the chip's
	// table name, buffer length), attach notice (device id, unit) and
	// fabric slot (device, slot word out; nonzero on success).
	int (*dev_file_hook)(void *dev, char *buffer, const char *name, int size);
	void (*switch_chip_attach)(uint32_t devid, int unit);
	int (*switch_chip_fc_config)(void *dev, uint32_t *slot);
	void (*update_system_state)(const char *caller);
};

struct wek_t {
	int32_t wek_ntbl_bucket_size;
	void (*wek_product_prop_init)(void);
	struct wek_props_t *wek_props;
	struct wek_ops_t *wek_ops;
};

__BEGIN_DECLS
extern struct wek_t *wek;
extern struct wek_cb_ops_t cb_default;
void platform_properties_defaults(void);
static inline struct wek_props_t *wek_props_now(void)
{
	return wek != nullptr ? wek->wek_props : nullptr;
}
void platf_prop_init(void);
void wq_platform_prop_init(void);
void wq_product_prop_init(void);
int vord_is_fastpath_pkt(const uint8_t *ip);
int vord_is_ipv4_ratelimit(void);
int vord_is_arp_ratelimit(void);
void dwv_he_re_fips_error(int error);
// The not-defined message of a required slot nobody filled.
void platform_hook_missing(const char *name);
// Replication limits: the tunables read before the library starts, and
// the chassis-wide client limit that follows ifs_max_clients.
extern int qvt_max_ifstate_clients;
void wqz_platform_set_re_type(void);
int qvt_update_max_ifstate_clients(void);
void qvt_read_ifstate_tunables(void);
__END_DECLS

// Calls a slot of the operations block, else prints the not-defined
// message under the slot's global name ("platform_" and the slot). The
// platform module's functions of those names are reached only through
// the slots: with the slot empty no module filled it, and the caller
// goes on without it.
#define WEK_OPS_CALL(slot, ...)                                                        \
	do {                                                                           \
		if (wek != nullptr && wek->wek_ops != nullptr && wek->wek_ops->slot != nullptr) \
			wek->wek_ops->slot(__VA_ARGS__);                               \
		else                                                                   \
			platform_hook_missing("platform_" #slot);                      \
	} while (0)
