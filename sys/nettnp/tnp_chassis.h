#pragma once
// Multi-chassis identity: the host capability record and its queries,
// the cluster context, the virtual-chassis state, and the mapping
// between TNP addresses and internal routing addresses.

#include "nettnp/tnp.h"

struct mbuf;

enum {
	VEMOR_GROUP_PINDORA = 2,
	VEMOR_GROUP_CLUSTER = 3,
	VEMOR_GROUP_VC = 5,
	VEMOR_GROUP_OTHER = 6,
};
#define VEMOR_NO_CHASSIS 63
#define VEMOR_ENOREC 87        // a read before any record is installed
#define MAX_MEMBER_PER_VC 10

struct vemor_capabilities {
	uint32_t vc_protocol_group;
	uint32_t vc_chassis_kind;
	uint32_t vc_cluster_id;
	uint32_t vc_fpc_per_chassis;
	uint32_t vc_fpc_total;
	uint8_t vc_data1[192];         // bytes 20-211, replaced by updates
	uint32_t vc_flags;
	uint8_t vc_mc_protocol_mode;
	uint8_t vc_pad217;
	uint16_t vc_logical_fpc_per_chassis;
	uint32_t vc_presence_lo, vc_presence_hi;
	uint32_t vc_first_chassis_id;
	uint32_t vc_nchassis;
	uint32_t vc_local_chassis_id;
	uint8_t vc_data2[64];          // bytes 240-303, replaced by updates
	uint32_t vc_sd_mode;
	uint32_t vc_pad308;
};
static_assert(sizeof(struct vemor_capabilities) == 312);
static_assert(offsetof(struct vemor_capabilities, vc_data1) == 20);
static_assert(offsetof(struct vemor_capabilities, vc_flags) == 212);
static_assert(offsetof(struct vemor_capabilities, vc_mc_protocol_mode) == 216);
static_assert(offsetof(struct vemor_capabilities, vc_logical_fpc_per_chassis) == 218);
static_assert(offsetof(struct vemor_capabilities, vc_presence_lo) == 220);
static_assert(offsetof(struct vemor_capabilities, vc_first_chassis_id) == 228);
static_assert(offsetof(struct vemor_capabilities, vc_nchassis) == 232);
static_assert(offsetof(struct vemor_capabilities, vc_local_chassis_id) == 236);
static_assert(offsetof(struct vemor_capabilities, vc_data2) == 240);
static_assert(offsetof(struct vemor_capabilities, vc_sd_mode) == 304);

// Offsets in the 14-byte cluster context.
enum {
	MCL_CLUSTER = 0, MCL_NODE = 1, MCL_STATUS = 2, MCL_BYTE240 = 3, MCL_NNODES = 5,
	MCL_SLOTS = 6, MCL_NODE0 = 7, MCL_PRESENCE = 9, MCL_BYTE244 = 13,
};

typedef int (*qvt_vc_ifd_register_fn)(int kind, void *a, void *b, void *c, void *d, void *e);
typedef int (*qvt_vc_rx_pkt_fn)(struct mbuf *m, int index, void *arg);
typedef void (*qvt_vc_dereg_fn)(void *arg);

__BEGIN_DECLS
extern struct vemor_capabilities *vemor_cap_p;
extern int (*vemor_caps_update)(const struct vemor_capabilities *nc);
extern int (*set_tnp_server_virt_address)(uint32_t addr, struct tnp_neighbor *nb, int flag);
extern uint32_t qvt_vc_member_modes[MAX_MEMBER_PER_VC];
extern uint32_t qvt_vc_member_valid_bitmap, qvt_vc_member_presence_bitmap;
extern char qvt_re_virt_bme_ifd_name[60];

void vemor_default_capabilities_setup(void);
void nmchassis_cluster_setup(int index, int cluster_id, int slots);
void vemor_protocol_group_setup(int group, int kind, int local_id, int slots, int logical,
				int nchassis);
int vemor_default_cap_update(const struct vemor_capabilities *nc);
int vemor_mcluster_cap_update(const struct vemor_capabilities *nc);

int nmchassis_cluster_is_enabled(void);
int nmchassis_is_cluster(void);
int nmchassis_is_virtual_chassis(void);
int nmchassis_is_pindora(void);
int nmchassis_is_scc(void);
int nmchassis_is_sfc(void);
int nmchassis_is_lcc(void);
int nmchassis_is_switch_chassis(void);
int nmchassis_get_re_protocol_mode(void);
int nmchassis_is_re_protocol_master(void);
int nmchassis_is_re_protocol_backup(void);
int nmchassis_is_re_protocol_lcc(void);
int nmchassis_is_re_protocol_blank(void);
int nmchassis_is_vc_master(void);
int nmchassis_is_vc_backup(void);
int nmchassis_get_max_fpc_slot(void);
int nmchassis_get_max_logical_fpc_slots_per_chassis(void);
int nmchassis_get_max_chassis(void);
int nmchassis_get_max_chassis_id(void);
int nmchassis_get_local_chassis_id(void);
int nmchassis_get_local_chassis_slot_number(void);
int nmchassis_get_cluster_id(void);
uint64_t nmchassis_get_chassis_presence_mask(void);
int nmchassis_get_protocol_group(void);
int nmchassis_get_protocol_subgroup(void);
int nmchassis_global_fpc_slot_to_chassis_id(int g);
int nmchassis_global_fpc_slot_to_chassis_slot(int g);
int nmchassis_global_fpc_slot_to_local_fpc_slot(int g);
int nmchassis_global_fpc_slot_to_chassis_info(int g, int *chassis_slot, int *local_slot);
int nmchassis_local_fpc_slot_to_global_fpc_slot(int l, int chassis_slot);
int nmchassis_is_local_fpc_slot(int g);
int nmchassis_get_vc_member_id(void);
int nmchassis_logical_id_to_chassis_id(int m);
int nmchassis_chassis_id_to_logical_id(int c);
int nmchassis_is_chassis_slot_number_valid(int s, int n);
int nmchassis_chassis_slot_number_to_chassis_id(int s, int n);
uint32_t nmchassis_make_chassis_tnp_addr(int chassis_id, int node);
uint32_t nmchassis_make_local_tnp_addr(int node);
uint32_t nmchassis_make_primary_tnp_addr(int node);
int nmchassis_set_protocol_group(int g);
void nmchassis_set_protocol_subgroup(int s);
void nmchassis_set_vc_member_id(int m);
void nmchassis_set_sd_mode(int mode);

void mcluster_init(int index, int cluster_id, int slots);
void qvt_map_nmchassis_cap_to_mcluster_context(void);
uint32_t mcluster_server_addr(void);
int vord_mcluster_update_virtual_tnp(int master);
int dazimor_mcluster_update_virtual_tnp(int master);

int qvt_vc_is_enabled(void);
void qvt_set_vc_enabled(int v);
u_int qvt_get_vc_member_id(void);
int qvt_vc_get_mixed_mode(void);
void qvt_vc_set_mixed_mode(int v);
int qvt_vc_get_xre_nw_modules(void);
void qvt_vc_set_xre_nw_modules(int v);
int qvt_vc_get_debug_vcp_trace_level(void);
void qvt_vc_set_member_presence(int present, int m);
void qvt_vc_set_member_valid(int valid, int m);
int qvt_vc_is_member_valid(int m);
int qvt_vc_is_single_member_valid(void);
void qvt_vc_set_global_fpc_presence(int present, int m, int fpc);
void qvt_vc_set_member_mode(int m, uint32_t mode);
int qvt_vc_get_virtual_interface_info(int global, char *name, uint32_t *unit);
void qvt_vc_set_virtual_interface_info(const char *name, uint32_t global, uint32_t local);
int qvt_vc_get_virtual_interface_ifs(int global, char *name, uint32_t *unit, ifl_t **ifl);
int qvt_vc_register_bmeb_lib_funcs(qvt_vc_ifd_register_fn reg, qvt_vc_dereg_fn dereg,
				   qvt_vc_rx_pkt_fn rx);
int qvt_vc_phys_ifd_register_with_bmeb(void *a, void *b, void *c, void *d, void *e);
int qvt_vc_virt_ifd_register_with_bmeb(void *a, void *b, void *c, void *d, void *e);
int qvt_vc_bmeb_rx_pkt(struct mbuf *m, int index, void *arg);
void qvt_vc_bmeb_dereg(void *arg);
void qvt_vc_hooks_reset(void);
void vemor_vc_set_tnp_protocol_address_op(int node, int op);
void vemor_vc_set_protocol_address_op(int node, int op);
void qvt_vc_set_protocol_address(void);
void qvt_vc_init(void);
void qvt_qx_mc_vc_update_system_state_default(const char *caller);
void qvt_mc_vc_update_system_state_default(const char *caller);
void qvt_vc_do_switchover_tasks(const int32_t *prev);
int vemor_mc_vc_cap_update(const struct vemor_capabilities *nc);
// The mastership clean-ups around a change of role, against the
// capability words before it.
void mastership_pre_change_cleanup(const int32_t *prev);
void mastership_post_change_cleanup(const int32_t *prev);
void do_global_chassis_switchover_cleanup(void);
extern void (*wuz_switchover_callback)(int entering);
void qvt_vc_protocol_address_reset(void);

int iri_ipaddr_from_tnp(uint32_t tnp, int family, void *out);
int iri_tnp_addr_from_ipaddr(uint32_t ipaddr, int family, uint32_t *tnp);
int iri_arp_addr_is_interesting_for_tnp(uint32_t ipaddr);
// Adds (op 1) or deletes (op 3) an internal routing address (network
// order) on an ifl's IPv4 family, with its 10/8 or 128/2 subnet: 0 when
// nothing needs doing, else the family's answer.
struct ifl;
int iri_ipv4_addr_op(struct ifl *ifl, int op, uint32_t ipaddr, uint16_t flags);
__END_DECLS
