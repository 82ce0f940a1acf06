#pragma once
// Aggregated Ethernet: the aggregate device's extension with one port
// record per member link, the LACP protocol state of each port, the slow-
// protocol entry points and the bundle tree.

#include "net/if/if_var.h"
#include "net/lookup/patricia.h"
#include "sys/callout.h"
#include "sys/types.h"

struct mbuf;
struct bit_vector;
struct ifqueue;

#define AGG_PORTS_MAX 16            // storage; agg_max_links bounds the use
#define I802_SLOW_SUBTYPE_LACP 1
#define I802_SLOW_SUBTYPE_MARKER 2
#define I802_SLOW_SUBTYPE_OAM 3
#define I802_SLOW_SUBTYPE_ESMC 10
#define LACP_PDU_LEN 110
#define LACP_FRAME_LEN 124

// Aggregation port statistics, in IEEE 802.3ad's order.
enum {
	AGG_ST_LACP_RX,
	AGG_ST_MARKER_RX,
	AGG_ST_MARKER_RESP_RX,
	AGG_ST_UNKNOWN_RX,
	AGG_ST_ILLEGAL_RX,
	AGG_ST_LACP_TX,
	AGG_ST_MARKER_TX,
	AGG_ST_MARKER_RESP_TX,
	AGG_ST_N
};

// State bits.
#define LACP_STATE_ACTIVITY 0x01
#define LACP_STATE_TIMEOUT 0x02
#define LACP_STATE_AGGREGATION 0x04
#define LACP_STATE_SYNC 0x08
#define LACP_STATE_COLLECTING 0x10
#define LACP_STATE_DISTRIBUTING 0x20
#define LACP_STATE_DEFAULTED 0x40
#define LACP_STATE_EXPIRED 0x80

enum { LACP_RX_INITIALIZE, LACP_RX_PORT_DISABLED, LACP_RX_EXPIRED, LACP_RX_LACP_DISABLED,
       LACP_RX_DEFAULTED, LACP_RX_CURRENT };
enum { LACP_MUX_DETACHED, LACP_MUX_WAITING, LACP_MUX_ATTACHED, LACP_MUX_COLL_DIST };
enum { LACP_PER_NO_PERIODIC, LACP_PER_FAST, LACP_PER_SLOW, LACP_PER_TX };
enum { LACP_SELECTED, LACP_UNSELECTED, LACP_STANDBY };
#define LACP_MODE_DISABLED 1
#define LACP_MODE_ACTIVE 2
#define LACP_MODE_PASSIVE 3
#define LACP_RATE_FAST 2
#define LACP_RATE_SLOW 3

struct lacp_peer {
	uint8_t lp_sys[6];
	uint16_t lp_sys_pri;
	uint16_t lp_key;
	uint16_t lp_port;
	uint16_t lp_port_pri;
	uint8_t lp_state;
};

struct agg_port {
	ifd_t *ap_ifd;
	uint32_t ap_stats[AGG_ST_N];
	uint32_t ap_actor_sync_trans;
	uint32_t ap_partner_sync_trans;
	uint32_t ap_sel_changes;
	uint32_t ap_partner_mismatch;
	// protocol block
	uint32_t ap_loopback;
	uint8_t ap_ntt;
	uint16_t ap_actor_admin_key;
	uint8_t ap_actor_admin_state;
	uint16_t ap_actor_port;
	uint16_t ap_actor_port_pri;
	uint16_t ap_actor_oper_key;
	uint8_t ap_actor_oper_state;
	struct lacp_peer ap_partner_admin;
	struct lacp_peer ap_partner_oper;
	uint32_t ap_port_enabled;
	uint8_t ap_begin;
	uint8_t ap_lacp_enabled;
	uint8_t ap_pdu_rx;
	uint8_t ap_ready;
	uint32_t ap_selected;
	uint8_t ap_attached;
	uint8_t ap_periodic_running;
	uint32_t ap_periodic_time;
	char ap_name[IFD_NAMELEN];
	uint32_t ap_cfg_port;           // number low, priority high
	uint16_t ap_admin_key;
	uint16_t ap_partner_sys_cfg;
	uint16_t ap_debug;
	// timers
	struct callout_handle ap_cw_timer;
	struct callout_handle ap_per_timer;
	struct callout_handle ap_ww_timer;
	uint8_t ap_cw_running, ap_per_running, ap_ww_running;
	// events
	uint8_t ap_cw_expired;
	uint8_t ap_per_expired;
	uint8_t ap_ww_expired;
	uint8_t ap_partner_to_long;
	int32_t ap_replay;
	// states
	uint32_t ap_rx_state;
	uint32_t ap_mux_state;
	uint32_t ap_per_state;
	uint8_t ap_active;              // bit 7: active link of a redundant bundle
	struct agg_ext *ap_agg;         // back to the aggregate
};

struct agg_aggregator {
	uint8_t ag_flag;
	uint32_t ag_key1;
	uint32_t ag_key2;
	uint8_t ag_partner_sys[6];
	uint32_t ag_partner_sys_pri;
	uint32_t ag_partner_key;
};

struct agg_ext {
	ifd_t *ae_ifd;
	uint32_t ae_selected;
	struct agg_aggregator ae_aggregator;
	uint16_t ae_mode;
	uint16_t ae_rate;
	uint16_t ae_admin_key;
	uint8_t ae_reth;                // a redundant bundle
	uint8_t ae_reth_state;          // 0 none, 1 chassis 1, 2 chassis 2 active
	uint8_t ae_topo_update;         // its families' topology changes update nodes only
	struct agg_port ae_ports[AGG_PORTS_MAX];
};

// The aggregate's configuration as the events take it.
struct lacp_aggr_cfg {
	uint16_t ac_mode;
	uint16_t ac_rate;
	uint16_t ac_admin_key;
};

// The received or sent LACPDU (110 bytes after the Ethernet header).
struct lacpdu {
	uint8_t lu_subtype;
	uint8_t lu_version;
	uint8_t lu_actor_tlv, lu_actor_len;
	uint8_t lu_actor[18];           // sys pri, sys, key, port pri, port, state, 3 reserved
	uint8_t lu_partner_tlv, lu_partner_len;
	uint8_t lu_partner[18];
	uint8_t lu_coll_tlv, lu_coll_len;
	uint8_t lu_coll_delay[2];
	uint8_t lu_coll_rsvd[12];
	uint8_t lu_term_tlv, lu_term_len;
	uint8_t lu_rsvd[50];
};
static_assert(sizeof(struct lacpdu) == LACP_PDU_LEN);

// The pushed-state record (fields at their given bytes).
struct lacp_state_rec {
	uint8_t sr_pad0[8];
	uint16_t sr_flags;              // 8
	uint16_t sr_mode;               // 10
	uint8_t sr_pad1[16];
	uint32_t sr_partner_sys_pri;    // 28
	uint8_t sr_pad2[4];
	uint8_t sr_partner_sys[6];      // 36
	uint8_t sr_pad3[2];
	uint32_t sr_partner_key;        // 44
	uint8_t sr_pad4[8];
	uint32_t sr_partner_port;       // 56
	uint16_t sr_partner_port_pri;   // 60
	uint8_t sr_pad5;
	uint8_t sr_actor_state;         // 63
	uint8_t sr_pad6;
	uint8_t sr_partner_state;       // 65
	uint8_t sr_pad7[2];
	uint16_t sr_mux_state;          // 68
	uint16_t sr_rx_state;           // 70
	uint16_t sr_per_state;          // 72
	uint8_t sr_pad8[2];
	uint32_t sr_lacp_rx;            // 76
	uint32_t sr_lacp_tx;            // 80
};
static_assert(offsetof(struct lacp_state_rec, sr_flags) == 8);
static_assert(offsetof(struct lacp_state_rec, sr_mode) == 10);
static_assert(offsetof(struct lacp_state_rec, sr_partner_sys_pri) == 28);
static_assert(offsetof(struct lacp_state_rec, sr_partner_sys) == 36);
static_assert(offsetof(struct lacp_state_rec, sr_partner_key) == 44);
static_assert(offsetof(struct lacp_state_rec, sr_partner_port) == 56);
static_assert(offsetof(struct lacp_state_rec, sr_partner_port_pri) == 60);
static_assert(offsetof(struct lacp_state_rec, sr_actor_state) == 63);
static_assert(offsetof(struct lacp_state_rec, sr_partner_state) == 65);
static_assert(offsetof(struct lacp_state_rec, sr_mux_state) == 68);
static_assert(offsetof(struct lacp_state_rec, sr_rx_state) == 70);
static_assert(offsetof(struct lacp_state_rec, sr_per_state) == 72);
static_assert(offsetof(struct lacp_state_rec, sr_lacp_rx) == 76);
static_assert(offsetof(struct lacp_state_rec, sr_lacp_tx) == 80);

struct lacp_system_vars {
	char ls_mac_str[25];
	uint8_t ls_mac[6];
	uint16_t ls_sys_pri;
	uint16_t ls_coll_delay;
};

__BEGIN_DECLS
extern int lacp_in_userspace;
extern int lacp_max_intr_pkts;
extern int lacp_initialized_done;
extern struct lacp_system_vars lacp_system_vars;
extern uint32_t lacp_intrq_drops;
extern const char *const cto_rcv_states[6];
extern const char *const cto_mux_states[4];
extern const char *const cto_xmit_states[4];
extern uint32_t agg_max_links;
extern uint64_t agg_max_bandwidth;
extern uint32_t ae_max_links;

// Aggregates and members (the aggregation module's side, also the stand-in's).
int agg_ext_attach(ifd_t *ae, uint16_t mode, uint16_t rate, uint16_t admin_key);
void agg_ext_detach(ifd_t *ae);
int agg_member_join(ifd_t *ae, ifd_t *member, uint8_t link, uint16_t port_pri);
void agg_member_leave(ifd_t *member);
struct agg_port *agg_port_of(ifd_t *member);

// Slow protocols.
int i802_3_slow_recv_input(struct mbuf *m);
void slow_recv_dispatch(struct mbuf *m);
void i802_3ad_recv_lacp_pdu(struct mbuf *m);
void i802_3ad_recv_marker_pdu(struct mbuf *m);
void i802_3ad_recv_esmc_pdu(struct mbuf *m);
void lacp_softintr(struct mbuf *m);
void lacp_initialize(void);
int lacp_proto_output(struct mbuf *m);
int esmc_proto_output(struct mbuf *m);
// The drain shared by the link-layer handlers: the count handed over.
int slow_drain(struct ifqueue *q, int limit, u_int proto, struct mbuf *arg,
	       int (*recv)(struct mbuf *));
int slow_pdu_offset(struct mbuf *m);

// LACP machines.
void lacp_init(struct agg_port *p);
void lacp_state_init(const char *name, struct agg_ext *agg, struct agg_port *p);
void lacp_cleanup(struct agg_port *p);
void lacp_state_init_userspace(struct agg_port *p);
void lacp_process_lacpdu_receive_event(struct agg_port *p, const struct lacpdu *pdu);
void lacp_process_port_event(struct agg_port *p);
void lacp_process_aggr_event(struct agg_port *p, const struct lacp_aggr_cfg *cfg);
void lacp_state_machines_all(struct agg_port *p, const struct lacpdu *pdu);
void lacp_receive_machine(struct agg_port *p, const struct lacpdu *pdu);
void lacp_selection_logic(struct agg_port *p);
void lacp_mux_machine(struct agg_port *p);
void lacp_periodic_transmission_machine(struct agg_port *p, int xmit);
void lacp_xmit_machine(struct agg_port *p);
void lacp_recv_expired_current_while_timer(void *arg);
void process_timer_expired(void *arg);
void process_wait_while_timer_expired(void *arg);
void lacp_update_slave_state(ifd_t *member, const struct lacp_state_rec *rec);
void lacp_update_state_userspace(struct agg_ext *agg, struct agg_port *p,
				 const struct lacp_state_rec *rec);
int lacp_xmit_pdu(struct agg_port *p);
void dump_lacp_details(struct agg_port *p, const struct lacpdu *pdu);
void lacp_linkstate_ifd_change(ifd_t *ifd);
int check_lacp_packet_validity(const struct lacpdu *pdu);

// Aggregated Ethernet.
int ae_cifd_add_mac(ifd_t *member, ifl_t *ifl, int plen, const uint8_t *addr);
void ae_cifd_delete_mac(ifd_t *member, ifl_t *ifl, int plen, const uint8_t *addr);
int ae_cifd_filters(ifd_t *ae, ifd_t *member, ifl_t *ifl, int op);
int ae_update_cifd_macaddr(ifd_t *ae, ifd_t *member);
int ae_check_if_link_up(ifd_t *member);
int reth_get_fpc(ifd_t *ifd);
int reth_update_child_link_active_state(ifd_t *member);
void agg_ptree_init_root(void);
struct agg_bnode *agg_ptree_create_bnode(const char *name);
void agg_ptree_destroy_bnode(const char *name);
int agg_ptree_bundle(const char *name, int op);
int agg_ptree_link(const char *name, uint32_t link_id, int op);
int agg_ptree_handle_link(const char *name, uint32_t link_id, int op);
void agg_ptree_mark_link_bundled(uint32_t link_id, const char *name, uint32_t value);
void agg_ptree_adjust_state(int listener);
struct agg_bnode *agg_get_bnode_from_name(const char *name);
const char *agg_get_bundle_name_iff(iff_t *iff, uint8_t *byte);
const char *agg_get_bundle_name(ifl_t *ifl, uint8_t *byte);
// Tests: drop the whole tree.
void agg_ptree_reset(void);
__END_DECLS

// The multicast-filter request a member's mfilter slot takes.
struct agg_mfilter_req {
	uint32_t mr_op;                 // 1 add, 3 delete
	int16_t mr_index;               // -1 for an add
	uint8_t mr_plen;
	const uint8_t *mr_addr;
	void *mr_substruct;
	ifl_t *mr_ifl;
};

// A bundle of the bundle tree.
#define AGG_BNAME_MAX 18

// The record (iff_ext) of an aggregate unit's container family (45, 46,
// 52, 59, 62 or 72): the bundle it belongs to and the byte kept with it.
struct agg_family_ext {
	char afe_bundle[AGG_BNAME_MAX + 1];
	uint8_t afe_byte;
};
struct agg_blink {
	uint32_t bl_id;                 // 0: free
	uint32_t bl_bundled;
	struct bit_vector *bl_listeners;
};
struct agg_bnode {
	struct patnode bn_node;
	char bn_name[AGG_BNAME_MAX];
	struct agg_blink bn_links[AGG_PORTS_MAX];
	struct bit_vector *bn_listeners;
};

// Ethernet OAM and the DHCP layer-2 paths.
enum {
	ETHOAM_LFM_RX,
	ETHOAM_LFM_DELIVERED,
	ETHOAM_LFM_DROP,
	ETHOAM_LFM_OUT_TRY,
	ETHOAM_LFM_SENT,
	ETHOAM_LFM_OUT_FAIL,
	ETHOAM_CFM_RX,
	ETHOAM_CFM_DELIVERED,
	ETHOAM_CFM_DROP,
	ETHOAM_CFM_OUT_TRY,
	ETHOAM_CFM_SENT,
	ETHOAM_CFM_OUT_FAIL,
	ETHOAM_CFM_FLOOD,
	ETHOAM_CFM_FLOOD_FAIL,
	ETHOAM_NSTATS
};
struct ethoam_cfm_system_vars {
	char cs_mac_str[19];
	uint8_t cs_mac[6];
};
__BEGIN_DECLS
extern uint32_t ethoamstat[ETHOAM_NSTATS];
extern uint64_t dhcpl2_tx_pkt_total, dhcpl2_tx_pkt_drop, dhcpl2_tx_pkt_sent,
    dhcpl2_pkt_flood_drop, dhcpl2_pkt_flood_sent;
extern int ethoam_max_intr_pkts;
extern struct ethoam_cfm_system_vars ethoam_cfm_system_vars;
int ethoam_cfm_recv_input(struct mbuf **mp, int hdrlen, uint32_t ifl_index);
int ethoam_cfm_recv_pdu(struct mbuf *m);
int ethoam_lfm_recv_pdu(struct mbuf *m);
void ethoam_cfm_softintr(struct mbuf *m);
void ethoam_lfm_esmc_softintr(struct mbuf *m);
int ethoam_cfm_proto_output(struct mbuf *m);
int ethoam_lfm_proto_output(struct mbuf *m);
int dhcpl2_proto_output(struct mbuf *m);
int etheroam_cfm_prepare_flood_request(struct mbuf *m, ifl_t *ifl);
int ethoam_cfm_build_flood_key(ifl_t *ifl, uint16_t tag51, uint32_t value, uint8_t *key);
int dhcpl2_prepare_flood_request(struct mbuf *m, ifl_t *ifl);
int dhcpl2_build_flood_key(ifl_t *ifl, uint16_t tag51, uint32_t value, uint8_t *key);
int dhcpl2_build_default_flood_key(ifl_t *ifl, uint16_t type, uint8_t *key);
void ethoam_init(void *);
__END_DECLS

// The LACP machines' steps, C linkage.
__BEGIN_DECLS
void record_default(struct agg_port *p);
void record_pdu(struct agg_port *p, const struct lacpdu *pdu);
void update_selected(struct agg_port *p, const struct lacpdu *pdu);
void update_default_selected(struct agg_port *p);
void update_ntt(struct agg_port *p, const struct lacpdu *pdu);
int record_pdu_agg(struct agg_port *p);
void record_admin_default(struct agg_port *p);
void record_admin_default_agg(struct agg_ext *agg);
void init_protocol_vars(struct agg_port *p);
void update_operational_mode(struct agg_port *p, uint16_t mode);
bool update_operational_timer(struct agg_port *p, uint16_t rate);
void update_lacp_enabled(struct agg_port *p, uint16_t mode);
void update_port_enabled(struct agg_port *p);
void process_initialize_state(struct agg_port *p);
void process_port_disabled_state(struct agg_port *p);
void process_expired_state(struct agg_port *p);
void process_lacp_disabled_state(struct agg_port *p);
void process_defaulted_state(struct agg_port *p);
void process_current_state(struct agg_port *p, const struct lacpdu *pdu);
void process_recv_states(struct agg_port *p, const struct lacpdu *pdu);
void lacp_recv_state_init(struct agg_port *p);
void disable_collecting_distributing(struct agg_port *p);
void enable_collecting_distributing(struct agg_port *p);
void process_detached_state(struct agg_port *p);
void process_waiting_state(struct agg_port *p);
void process_attached_state(struct agg_port *p);
void process_collecting_distributing_state(struct agg_port *p);
void process_mux_states(struct agg_port *p);
void lacp_mux_state_init(struct agg_port *p);
void process_slow_periodic_state(struct agg_port *p);
void process_periodic_tx_state(struct agg_port *p, int xmit);
void process_periodic_transmission_states(struct agg_port *p, int xmit);
void lacp_xmit_state_init(struct agg_port *p);
void lacp_xmit_cleanup(struct agg_port *p);
void lacp_mux_cleanup(struct agg_port *p);
struct agg_port *get_first_child_port(struct agg_port *p);
bool lacp_mux_can_we_select_port(struct agg_port *p);
__END_DECLS

// Autoconfiguration and PTP input.
#define ETHERTYPE_PTP 0x88f7
#define PTP_COOKIE_LEN 18
#define PTP_COOKIE_TAG 93
__BEGIN_DECLS
extern int autoconf_max_intr_pkts, ptp_max_intr_pkts;
extern uint32_t autoconf_drops, ptp_short_drops;
int autoconf_input(ifd_t *ifd, ifl_t *ifl, struct mbuf *m);
void autoconfintr(struct mbuf *m);
int ptp_input(ifd_t *ifd, struct mbuf *m);
int ptp_input_process(struct mbuf *m);
int ptp_cookie_in_mbuf(struct mbuf *m);
void ptpintr(struct mbuf *m);
int ptp_proto_output(struct mbuf *m);
void autoconf_init(void *);
void ptp_init(void *);
__END_DECLS
