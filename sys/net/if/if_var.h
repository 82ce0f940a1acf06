#pragma once
// Interface objects: devices (ifd_t), logical units (ifl_t), families
// (iff_t), addresses (ifa_t), virtual circuits and paths, their operation
// tables and the global tables that own and index them. Everything here
// runs under Giant; the objects carry no locks and no reference counts.

#include "net/lookup/ift.h"
#include "sys/errno.h"
#include "net/lookup/itable32.h"
#include "net/lookup/patricia.h"
#include "sys/malloc.h"
#include "sys/time.h"

struct pic_card;
struct iff;
struct ifa;
struct ifd;
struct ifl;
struct ifvc;
struct ifvp;
struct assoc_event_t;
struct rnh;
struct mbuf;
struct ifstate;
struct rts_opaque_set;
struct sockaddr;
struct vlan_node;
struct ether_vlan_hook;
struct ether_vlan_tag;

#define IFD_NAMELEN 60
#define IFM_SLOT_NONE 255
#define IF_AF_MAX 76           // entries of iftable: families 1..75, 0 = units
#define IFL_FIXED_SIZE 224     // fixed part of ifl_t; the stack area follows

// Device state bits (ifd_devflags).
#define IFD_DEVF_RUNNING 0x0002
#define IFD_DEVF_NOSIMPLEX 0x0004
#define IFD_DEVF_HARDDOWN 0x0008
#define IFD_DEVF_LOOPBACK 0x0100
#define IFD_DEVF_OUTPUT_OFF 0x0200
#define IFD_DEVF_DOWN 0x1000
// Configured device flags (ifd_flags).
#define IFD_F_DOWN_MASK 0xf
#define IFD_F_HARDDOWN 0x1
#define IFD_F_PROMISC 0x100
#define IFD_F_KEEP_DOWN 0xc00  // units of this device keep no low down bits
// Device kernel flags (ifd_kflags).
#define IFD_KF_PRIVATE 0x01
#define IFD_KF_DOWN 0x04
#define IFD_KF_I802_PER_IFL 0x08
#define IFD_KF_AGGREGATE 0x10
#define IFD_KF_CHASSIS_LOCAL 0x20

// Logical-unit kernel flags (ifl_kflags).
#define IFL_KF_PRIVATE 0x001
#define IFL_KF_DOWN 0x002
#define IFL_KF_MCAST_CHANGE 0x004
#define IFL_KF_KERN_STATS 0x040
#define IFL_KF_CHASSIS_LOCAL 0x200
// Configured unit flags (ifl_flags).
#define IFL_F_DOWN_MASK 0xf
#define IFL_F_LNS_DOWN 0x8         // a down reason: the unit's LNS session is absent
#define IFL_F_CHANGE_10 0x4000
#define IFL_F_SUBSET_IIF 0x4000000
#define IFL_TYPE_ETHER_VLAN 13
#define IFL_ENCAPS_STACKED 63
#define IFL_ENCAPS_PPPOE 62

// Family flags (iff_flags) and scope byte (iff_scope).
#define IFF_F_PREFERRED 0x1
#define IFF_F_RPF 0x4000           // reverse-path check of the addresses
#define IFF_F_PRIMARY 0x80
#define IFF_F_UNNUMBERED 0x20000000
#define IFF_F_HI_CONN_PROT 0x800   // in the upper word
#define IFF_SCOPE_PUBLIC 0x10
#define IFF_SCOPE_PRIVATE 0x20
#define IFF_SCOPE_LOCAL 0x40

#define IFA_F_NOREPORT 0x2000

typedef struct ifmedia_desc {
	uint32_t ifm_mtu;
	uint32_t ifm_words[2];
	uint8_t ifm_type;
	uint8_t ifm_link;
	uint8_t ifm_slot;        // FPC slot, 255: none
	uint8_t ifm_pic;
	uint16_t ifm_porttype;
	uint16_t ifm_card_type;
	uint8_t ifm_features;    // 0x20: per-circuit statistics
	uint8_t ifm_direction;   // 1 parent, 2 transmit, 3 receive of a unidirectional link
	uint8_t ifm_hdrlen;      // link header: 14 untagged, 18 one tag, 22 two
	uint8_t ifm_iftype;      // interface type byte: 6 Ethernet, 24 loopback
} ifmedia_t;

// Argument shapes of the operation slots.
typedef int (*ifd_output_fn)(struct ifd *ifd, struct mbuf *m);
typedef int (*ifd_config_fn)(struct ifd *ifd, int op, void *msg);
typedef int (*ifd_pointchange_fn)(struct ifd *ifd, void *msg);
typedef int (*ifl_config_fn)(struct ifd *ifd, struct ifl *ifl, int op, void *msg,
			     struct ifl **out);
typedef int (*ifl_pointchange_fn)(struct ifd *ifd, struct ifl *ifl, void *msg);
typedef int (*ifl_request_fn)(struct ifl *ifl, int op, void *msg);
typedef int (*iff_config_fn)(struct ifl *ifl, struct iff *iff, int op, void *msg,
			     struct iff **out, void *extra);
typedef int (*iff_pointchange_fn)(struct ifl *ifl, struct iff *iff, void *msg);
struct if_addi_entry;
// The family message builder's hook: operation, family, descriptor
// (struct if_info_buf; none asks for the size), the index attachment's
// entries, the dependency list, and a zeroed scratch area of
// IFF_INFO_SCRATCH bytes kept across the three calls of one message.
#define IFF_INFO_SCRATCH 68
typedef int (*iff_info_fn)(int op, struct iff *iff, void *info, struct if_addi_entry *entries,
			   void *deps, void *scratch);
typedef int (*if_generic_fn)(void);

// The per-device operation block: 32 slots; NULL means not supported.
struct ifd_procs {
	ifd_output_fn devoutput;                 // 0
	ifd_config_fn ifdconfig;                 // 1
	ifd_pointchange_fn ifdpointchange;       // 2
	int (*mfilter)(struct ifd *, void *req, const uint8_t *mac); // 3
	int (*stat)(struct ifd *, int op, struct ifl *, int kind, void *reply); // 4
	if_generic_fn getmacstats;               // 5
	if_generic_fn getmacdb;                  // 6
	if_generic_fn clearmacdb;                // 7
	if_generic_fn clearmacstats;             // 8
	int (*ifdinfo)(struct ifd *, void *buf); // 9
	if_generic_fn spare10, spare11, spare12; // 10-12
	int (*input)(struct ifd *, struct mbuf *); // 13
	ifl_config_fn iflconfig;                 // 14
	ifl_pointchange_fn iflpointchange;       // 15
	ifl_request_fn iflrequest;               // 16
	int (*iflinfo)(struct ifl *, void *buf); // 17
	iff_config_fn iffconfig;                 // 18
	iff_pointchange_fn iffpointchange;       // 19
	if_generic_fn spare20, spare21;          // 20, 21
	iff_info_fn iffinfo;                     // 22
	if_generic_fn spare23;                   // 23
	int (*ifvcquery)(struct ifl *, int op, struct ifvc *, int kind); // 24
	int (*ifvcop)(int, int, int, struct ifl *, uint32_t *num, int op, void *data, int); // 25
	if_generic_fn spare26, spare27, spare28; // 26-28
	int (*ifvpop)(struct ifd *, struct ifvp **out, int, void *data, int op, int kind,
		      uint8_t *status, int *error, int); // 29
	// 30: unit, a 100-byte record, the multirt next hop that comes, the one that goes.
	void (*mcastinform)(struct ifl *, void *, struct rnh *, struct rnh *);
	if_generic_fn spare31;                   // 31
};
// The circuit and path message builders ask the device's circuit and path
// operations for the body past the kernel's fields, telling their call
// from a request's by the last word (requests pass 0). The operation
// writes into the message and may reserve more of its chain.
#define IFV_OP_PUT 1
struct ifv_put_desc {
	void *ipd_msg;            // the ifvc_msg or ifvp_msg being built
	struct mbuf **ipd_chain;  // its chain (the circuit's; 0 for a path)
	uint8_t ipd_zero[16];
};
static_assert(sizeof(void *) != 4 || sizeof(struct ifd_procs) == 32 * 4);
static_assert(offsetof(struct ifd_procs, input) == 13 * sizeof(void *));
static_assert(offsetof(struct ifd_procs, iffconfig) == 18 * sizeof(void *));
static_assert(offsetof(struct ifd_procs, ifvpop) == 29 * sizeof(void *));

// The family operation table: 13 slots; link tables add 8 (iff_link_procs).
// A family names only the procedures it has; the rest stay empty.
struct iff_procs {
	// 0: table, resolve next hop, key length, key, out, tag.
	int (*nhresolve)(void *rtb, struct rnh *, uint16_t plen, const uint8_t *key,
			 struct rnh **out, void *tag) = nullptr;
	// 1: table, family, kind, flags, value, gateway, index, unit index,
	// information kind, list context, tag, out.
	int (*nhrequest)(void *rtb, struct iff *, int kind, uint32_t flags, uint32_t value,
			 struct sockaddr *gw, uint32_t index, uint32_t ifl_index, uint8_t info_kind,
			 void *list_ctx, void *tag, struct rnh **out) = nullptr;
	int (*rtrequest)(int op, void *rt) = nullptr;                   // 2
	int (*moutput)(struct iff *, struct mbuf *, struct rnh *) = nullptr; // 3
	int (*rawoutput)(struct iff *, struct mbuf *, int optlen, const void *opts) = nullptr; // 4
	int (*ifarequest)(struct iff *, int op, void *args, struct ifa **out) = nullptr; // 5
	void (*nhfree)(struct rnh *) = nullptr;                         // 6
	int (*getrewrite)(struct rnh *, int code, const uint8_t **out) = nullptr; // 7: the length
	int (*mfilter)(struct iff *, int op, void *) = nullptr;         // 8
	int (*ifchange)(struct iff *, int, uint32_t mask) = nullptr;    // 9
	int (*iffstat)(struct iff *, int op, void *reply) = nullptr;    // 10
	int (*subnhchange)(struct rnh *, const void *tlvs) = nullptr;   // 11: sub next hop
	if_generic_fn spare12 = nullptr;                                // 12
};
struct iff_link_procs {
	struct iff_procs fam;
	int (*output)(struct rnh *, struct mbuf *, int);      // 13
	int (*arpoutput)(struct iff *, struct mbuf *, int hlen, const uint8_t *mac); // 14
	int (*setrewrite)(struct iff *, struct rnh *, const uint8_t *mac, struct ifd *,
			  const void *l2hdr);                 // 15
	void (*setlocal)(struct rnh *, const uint8_t *mac);   // 16
	int (*arpoffset)(struct iff *, struct mbuf *);        // 17
	int (*driver_nh)(int op, struct rnh *);               // 18
	const uint8_t *(*getenaddr)(struct iff *);            // 19
	int (*getl2len)(struct iff *);                        // 20
};
static_assert(sizeof(void *) != 4 || sizeof(struct iff_procs) == 13 * 4);
static_assert(sizeof(void *) != 4 || sizeof(struct iff_link_procs) == 21 * 4);

// The device-type word of a device's counter block A (3 for Ethernet and
// loopback; bit 0x10: no device counters). It sits before the block's last
// two words, which a snapshot overwrites with the time of its clear.
#define IFD_TYPE_WORD 112

typedef struct ifd {
	struct patnode ifd_node;         // in ifd_root, keyed by the name
	char ifd_name[IFD_NAMELEN];
	struct pic_card *ifd_pic;
	uint16_t ifd_index;
	uint16_t ifd_devflags;
	uint32_t ifd_flags;
	struct patricia_root ifd_ifls;   // units by big-endian unit number
	ifmedia_t ifd_media;
	uint8_t ifd_devstats[124];       // block A; device-type word at IFD_TYPE_WORD
	uint8_t ifd_devstats2[96];
	uint8_t ifd_devstats3[24];
	struct sockaddr *ifd_lladdr;
	uint16_t ifd_promisc_count;
	uint32_t ifd_snmp_index;
	void *ifd_attach_ctx;
	struct timeval ifd_change_time;
	void *ifd_stats;                 // 244-byte snapshot (M_IFSTAT)
	uint32_t ifd_gen;
	struct timeval ifd_flap_time;
	uint8_t ifd_level;
	struct ifd *ifd_parent;
	struct patricia_root ifd_children;
	struct patnode ifd_parent_node;  // in the parent's ifd_children; the key follows
	void *ifd_parent_key;            // points at ifd_name
	void *ifd_softc;                 // the driver's own record
	struct ifd_procs ifd_procs;
	struct ifstate *ifd_ifstate;
	uint8_t ifd_kflags;
	uint16_t ifd_flap_count;
	void *ifd_sul;
	void *ifd_apply_info;
	void *ifd_bpf;
	uint32_t ifd_odrops;
	uint16_t ifd_cookie_db;
	uint32_t ifd_agg_flags;
	// Ethernet: the aggregate this device is a member link of, the VLAN-id
	// tree and the device's VLAN hook, the 802 address filter, the two
	// link-level address records and the values units inherit.
	struct ifd *ifd_agg_parent;
	struct vlan_node *ifd_vid_tree;
	struct ether_vlan_hook *ifd_vlan_hook;
	void *ifd_i802_filter;
	struct sockaddr *ifd_lladdr2;
	uint32_t ifd_cfg_word;
	uint64_t ifd_value;
	uint8_t ifd_lladdr_recs[2][20];
	uint32_t ifd_snmp_copy;          // the value a loopback request may set
	uint8_t ifd_trace;
	uint16_t ifd_cos_max_entries;    // entries a COS policy may hold; 0: the driver sets none
	// An aggregate's extension (port records, LACP configuration); a
	// member's link index in its parent; the LACP-up flag the LACP code
	// sets for the member's driver.
	struct agg_ext *ifd_agg_ext;
	uint8_t ifd_agg_link;
	uint8_t ifd_lacp_up;
} ifd_t;
static_assert(offsetof(ifd_t, ifd_ifstate) ==
	      offsetof(ifd_t, ifd_procs) + sizeof(struct ifd_procs));

// Redundancy record of a unit (80 bytes).
struct ifl_redundancy {
	char rd_name[IFD_NAMELEN];
	uint32_t rd_unit;
	uint32_t rd_status;              // working status; 2 = active elsewhere
	uint8_t rd_pad[12];
};
static_assert(sizeof(struct ifl_redundancy) == 80);

// The L2TP LNS session a unit carries (addresses and ports in host order).
struct ifl_lns {
	uint8_t lns_active;
	uint8_t lns_opt;
	uint16_t lns_sess_id;
	uint16_t lns_tun_id;
	uint16_t lns_opt_val;
	uint32_t lns_addr;
	uint32_t lns_addr2;
	uint16_t lns_port;
	uint16_t lns_port2;
};
static_assert(sizeof(struct ifl_lns) == 20);

typedef struct ifl {
	struct patnode ifl_node;         // in the device's ifd_ifls
	uint32_t ifl_key;                // the unit in big-endian order
	uint32_t ifl_subunit;
	uint32_t ifl_index;
	uint32_t ifl_alias_index;
	uint32_t ifl_uifl_index;         // the unit this one is stacked on
	uint32_t ifl_flags;
	uint32_t ifl_mtu;
	uint8_t ifl_type;
	uint8_t ifl_encaps;
	uint16_t ifl_encaps_word;        // the encapsulation record's 16-bit word
	ifd_t *ifl_dev;
	struct iff *ifl_iffs;
	void *ifl_stats;                 // live counters of kind 1
	void *ifl_stats_snap;
	void *ifl_stats2;
	void *ifl_stats3;
	void *ifl_stats2_snap;
	void *ifl_attach_ctx;
	struct timeval ifl_change_time;
	struct timeval ifl_flap_time;
	uint32_t ifl_snmp_index;
	uint16_t ifl_stack_offset;
	uint32_t ifl_gen;
	struct patricia_root ifl_ifvcs;
	uint8_t ifl_lr_id;
	uint8_t ifl_priv_flags;
	uint16_t ifl_subset_iif;
	struct ifstate *ifl_ifstate;
	uint16_t ifl_kflags;
	uint16_t ifl_local_channel;
	uint16_t ifl_flap_count;
	uint16_t ifl_cfg_value;
	void *ifl_i802_filter;
	struct ifl_redundancy *ifl_redundancy;
	void *ifl_polstats;
	void *ifl_polstats_snap;
	void *ifl_sul;
	void *ifl_apply_info;
	void *ifl_bpf;
	struct assoc_event_t *ifl_assoc;
	void *ifl_stats4;
	void *ifl_dialer;                // dialer record of a dialer unit
	struct ether_vlan_tag *ifl_vlan_tag; // private copy of the tag record
	uint32_t ifl_channel;
	uint32_t ifl_word;
	uint64_t ifl_value;
	uint16_t ifl_mcast_users;        // IPv4 multicast joins on this unit
	uint16_t ifl_arp_flags;          // 0x8/0x10 proxy mode, 0x100 off-subnet senders
	struct ifl_lns ifl_lns;
	uint8_t ifl_irb_mac_set;         // an IRB unit's own MAC is configured
	uint8_t ifl_irb_mac[6];
	uint8_t ifl_lr_held;             // the router id this unit holds a reference on
	uint8_t ifl_irb_mcae_status;     // an IRB unit's multichassis status, as modules set it
	uint8_t ifl_spare[3];
} ifl_t;
static_assert(sizeof(void *) != 4 || sizeof(ifl_t) == IFL_FIXED_SIZE);

typedef struct iff {
	struct iff *iff_next;
	ifl_t *iff_ifl;
	struct ifa *iff_ifas;
	struct ifa *iff_primary_ifa;
	const struct iff_procs *iff_procs;
	uint32_t iff_gen;
	uint64_t iff_flags;
	uint8_t iff_af;
	uint8_t iff_scope;
	uint16_t iff_table_id;
	struct ifstate *iff_ifstate;
	void *iff_class_stats;
	void *iff_ext;
	struct rts_opaque_set *iff_opaque;
	void *iff_unnum;
	void *iff_filters;
	uint32_t iff_filter_blob_len;
	void *iff_filter_blob;
	void *iff_rate_stats[2];         // rate statistics (M_IFFRSTAT)
	struct rnh *iff_services_nh;     // set by the services card's module
	struct rnh *iff_session_nh;      // an LNS session's next hop
} iff_t;

// An IPv4 address of a family (its marks are netinet/in_var.h's).
typedef struct ifa {
	struct ifa *ifa_next;
	struct ifa *ifa_run_head;        // first address sharing the destination
	iff_t *ifa_iff;
	struct rnh *ifa_dest_nh;
	struct rnh *ifa_local_nh;
	struct rnh *ifa_bcast_nh;
	struct rnh *ifa_bcast2_nh;
	uint16_t ifa_plen;
	uint16_t ifa_flags;
	uint32_t ifa_gen;                // generation number
	uint16_t ifa_table_id;
	uint8_t ifa_vrrp_state;
	uint8_t ifa_vrrp_group;
	struct ifstate *ifa_ifstate;
	void *ifa_rpf;                   // reverse-path information, or NULL
} ifa_t;
static_assert(sizeof(void *) != 4 || sizeof(ifa_t) == 48);
static_assert(sizeof(void *) != 4 || offsetof(ifa_t, ifa_plen) == 28);
static_assert(sizeof(void *) != 4 || offsetof(ifa_t, ifa_ifstate) == 40);

typedef struct ifvc {
	struct patnode ifvc_node;        // in ifl_ifvcs
	uint32_t ifvc_key;               // the circuit number, big-endian
	ifl_t *ifvc_ifl;
	uint32_t ifvc_num;
	uint32_t ifvc_vcdlci;
	uint32_t ifvc_status;            // 0x2: down
	uint8_t ifvc_state;              // bit 0: derived up state
	uint16_t ifvc_flap_count;
	void *ifvc_stats[2];             // 44 bytes each
	void *ifvc_stats_more[2];
	struct ifstate *ifvc_ifstate;
} ifvc_t;

typedef struct ifvp {
	ifd_t *ifvp_dev;
	uint32_t ifvp_num;
	struct ifstate *ifvp_ifstate;
} ifvp_t;

// An interface timer (the one-second list): the callback gets the device
// found by index when the countdown, in seconds, reaches 0.
struct iftimer {
	struct iftimer *it_next;
	void (*it_fn)(ifd_t *);
	uint16_t it_index;
	uint16_t it_count;
};

MALLOC_DECLARE(M_IFDEVICE);
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_IFADDR);
MALLOC_DECLARE(M_IFSTAT);
MALLOC_DECLARE(M_IFFCLASSSTAT);
MALLOC_DECLARE(M_IFLPOLSTAT);

typedef int (*ifd_walk_fn)(ifd_t *ifd, void *arg);
typedef int (*ifl_walk_fn)(ifl_t *ifl, void *arg);
typedef int (*ifvc_walk_fn)(ifvc_t *ifvc, void *arg);

__BEGIN_DECLS
// Global tables.
extern struct patricia_root ifd_root;
extern ift ifdevtable;
extern struct itable32 *iftable[IF_AF_MAX];
extern struct itable32 *ifd_snmp_table;
extern struct itable32 *ifl_snmp_table;
extern struct itable32 *ifl_uifl_count_table;
extern struct itable16 *iflocal_ch_tbl;
extern uint32_t ifd_count, ifl_count;
extern struct iftimer *iftimer_list;
extern int use_agg_nh;

// Creates the tables the objects live in and the unit index manager, and
// takes them down again (start-up and the tests).
int if_tables_init(void);
void if_tables_fini(void);

// Lookups.
ifd_t *ifd_find(const char *name, int len);
ifd_t *ifd_getnext(const char *name, int len);
ifd_t *ifd_findnext(ifd_t *ifd);
ifd_t *ifd_match(const char *prefix, int len);
ifd_t *ifd_match_next(ifd_t *ifd, int len);
ifl_t *ifl_find(ifd_t *ifd, uint32_t unit);
ifl_t *ifl_getnext(ifd_t *ifd, uint32_t unit);
ifl_t *ifl_findnext(ifd_t *ifd, ifl_t *ifl);
ifl_t *ifunit(const char *fullname, int len);
int if_fullname(const char *str, int len, int *namelen, uint32_t *unit);
iff_t *iff_find(ifl_t *ifl, int af);
iff_t *iff_getnext(ifl_t *ifl, int af);
ifvc_t *ifvc_find(ifl_t *ifl, uint32_t num);
ifvc_t *ifvc_get(ifl_t *ifl, uint32_t num);
ifvc_t *ifvc_getnext(ifl_t *ifl, uint32_t num);
ifvc_t *ifvc_findnext(ifl_t *ifl, ifvc_t *ifvc);

// Walks: the successor is taken before the call, so fn may remove the
// current object. A non-zero result of fn ends the walk and is returned.
int ifd_walk(ifd_walk_fn fn, void *arg);
int ifd_ifh_walk(ifd_t *ifd, ifd_walk_fn fn, void *arg);
int ifl_walk(ifd_t *ifd, ifl_walk_fn fn, void *arg);
int ifvc_walk(ifl_t *ifl, ifvc_walk_fn fn, void *arg);

// Membership.
void ifd_add(ifd_t *ifd);
void ifd_remove(ifd_t *ifd);
void ifl_add(ifd_t *ifd, ifl_t *ifl);
void ifl_remove(ifl_t *ifl);
void iff_add(ifl_t *ifl, iff_t *iff);
void iff_remove(iff_t *iff);
void ifvc_add(ifl_t *ifl, ifvc_t *ifvc, uint32_t num);
void ifvc_remove(ifvc_t *ifvc);
void ifvc_free_stats(ifvc_t *ifvc);
void lr_ifl_ref(ifl_t *ifl);
void lr_ifl_unref(ifl_t *ifl);

ifa_t *iff_primary_addr(iff_t *iff);
int ifget_pkt_counts_from_mbuf(struct mbuf *list, uint64_t *bytes, uint64_t *packets);
int ifoutput_discard(struct rnh *nh, struct mbuf *m, int flags = 0);
void iftimer_add(struct iftimer *t);
void iftimer_remove(struct iftimer *t);
void if_slowtimo(void *arg);
void snmp_ifd_node_delete(uint32_t snmp_index);
void snmp_ifl_node_delete(uint32_t snmp_index);
void snmp_ifl_delete(ifl_t *ifl);
int ifl_alloc_redundancy_state(ifl_t *ifl);
void ifl_free_redundancy_state(ifl_t *ifl);
void ifl_redundancy_start_active_wait_timer(ifl_t *ifl);
void ifl_redundancy_stop_active_wait_timer(ifl_t *ifl);
void ifd_release_ifallstats(void *rec);
void ifl_release_ifallstats(void *rec);
int ifd_tag_iffinfo(ifd_t *ifd, void *info);
uint32_t ifd_canset_flags_get(ifd_t *ifd);
__END_DECLS
