#pragma once
// Ethernet: frame layout, the protocol input queues, the VLAN tag record and
// the VLAN-id tree, the configuration requests Ethernet devices take, and
// the entry points drivers call (ether_ifattach, ether_input).

#include "net/if/if_var.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"

struct mbuf;
struct rts_hdr;

#define ETHER_ADDR_LEN 6
#define ETHER_HDR_LEN 14
#define ETHER_VLAN_HDR_LEN 18
#define ETHER_QINQ_HDR_LEN 22
#define ETHER_MAX_8023_LEN 1500

#define ETHERTYPE_IP 0x0800
#define ETHERTYPE_ARP 0x0806
#define ETHERTYPE_VLAN 0x8100
#define ETHERTYPE_IPV6 0x86dd
#define ETHERTYPE_SLOW 0x8809
#define ETHERTYPE_TNP 0x8850
#define ETHERTYPE_VCCP 0x8851
#define ETHERTYPE_8870 0x8870
#define ETHERTYPE_CFM 0x8902

#define ETHER_VID_NONE 0xfff
#define ETHER_UNIT_SPECIAL 32767    // the unit that takes untagged control frames
#define M_GROUPADDR 0x100           // mbuf flag: group destination address
#define M_LOCALGEN 0x200            // mbuf flag: locally generated
#define M_NOPRIO 0x200000           // mbuf flag: leave the 802.1p priority alone
#define null_nh_idx 0u
// The packet-header word that carries a next-hop index (or, for TNP, the
// link-header length).
#define m_nh_word m_pkthdr.layer[1]

// Device counters Ethernet input raises (the device's counter blocks).
#define IFD_IN_NOPROTO(ifd) (*(uint64_t *)&(ifd)->ifd_devstats[96])
#define IFD_IN_NO_IFL(ifd) (*(uint64_t *)&(ifd)->ifd_devstats2[48])
#define IFD_IN_BAD_TAG(ifd) (*(uint64_t *)&(ifd)->ifd_devstats2[0])
#define IF_STATS_TYPE_WORD IFD_TYPE_WORD   // device-type word in a 124-byte block
#define IF_STATS_LEN 124

// A protocol input queue: byte and packet limits and a mutex of its own.
struct ifqueue {
	struct mbuf *ifq_head;
	struct mbuf *ifq_tail;
	uint32_t ifq_len;
	uint32_t ifq_maxlen;
	int32_t ifq_drops;
	uint32_t ifq_count;
	uint32_t ifq_maxcount;
	struct mtx ifq_mtx;
};

// The VLAN tag record of a configuration request (and its copies kept per
// unit and per VLAN node). 16-bit fields are big-endian.
struct ether_vlan_tag {
	uint8_t vt_len;
	uint8_t vt_pad0[11];
	uint16_t vt_outer_vid;      // 12
	uint16_t vt_inner_vid;      // 14
	uint8_t vt_pad1[2];
	uint16_t vt_native_vid;     // 18
	uint8_t vt_pad2[2];
	uint16_t vt_outer_tpid;     // 22
	uint16_t vt_inner_tpid;     // 24
	uint16_t vt_ntags;          // 26
	uint8_t vt_pad3[8];
	uint8_t vt_op_outer;        // 36: 1 adds a tag, 3 removes one
	uint8_t vt_pad4[15];
	uint8_t vt_op_inner;        // 52
	uint8_t vt_pad5[3];
};
static_assert(sizeof(struct ether_vlan_tag) == 56);
static_assert(offsetof(struct ether_vlan_tag, vt_outer_vid) == 12);
static_assert(offsetof(struct ether_vlan_tag, vt_native_vid) == 18);
static_assert(offsetof(struct ether_vlan_tag, vt_outer_tpid) == 22);
static_assert(offsetof(struct ether_vlan_tag, vt_ntags) == 26);
static_assert(offsetof(struct ether_vlan_tag, vt_op_outer) == 36);
static_assert(offsetof(struct ether_vlan_tag, vt_op_inner) == 52);
#define ETHER_VLAN_TAG_MINLEN 53    // the record must reach its last field

// A node of the VLAN-id tree; its first 124 bytes are the unit's counters.
struct vlan_node {
	uint8_t vn_stats[IF_STATS_LEN];
	uint8_t vn_bit;              // 255: the leaf-only node
	struct vlan_node *vn_left;
	struct vlan_node *vn_right;
	uint32_t vn_vid;             // the key
	uint32_t vn_chan;
	uint32_t vn_servno;
	struct ether_vlan_tag *vn_tag;
	ifl_t *vn_ifl;
};
#define VN_LEAF_BIT 255

// What the device's VLAN hook is handed.
struct ether_vlan_hook_arg {
	uint32_t va_vid;
	uint32_t *va_chan;
	struct vlan_node *va_node;
	uint32_t va_repl;
};
struct ether_vlan_hook {
	int16_t vh_flags;            // negative: needs replication information
	int (*vh_callback)(ifl_t *ifl, int op, int flag, struct ether_vlan_hook_arg *arg);
};

// A unit's encapsulation record inside a configuration request.
struct ether_encaps_rec {
	uint32_t ee_mtu;
	uint8_t ee_type;
	uint8_t ee_encaps;
	uint16_t ee_word;
};

// A unit configuration request (add, change, delete, query).
struct ether_ifl_req {
	uint32_t er_unit;
	uint32_t er_flags;
	uint32_t er_word;
	uint32_t er_index;
	uint8_t er_lr_id;
	uint8_t er_priv_flags;
	uint16_t er_cfg_value;
	uint64_t er_value;
	const struct ether_vlan_tag *er_tag;       // NULL: none
	const struct ether_encaps_rec *er_encaps;  // NULL: none
	ifl_t *er_stacked;                         // the stacked-interface word
	uint32_t er_repl;                          // replication word
	uint8_t er_has_link_info;
	uint32_t er_query;
	uint16_t er_answer;
	const struct rts_hdr *er_hdr;              // the message's attachments, or NULL
};

// A family configuration request.
struct ether_iff_req {
	uint8_t fr_af;
	uint32_t fr_flags;
	uint32_t fr_flags2;
	uint16_t fr_table_id;
	void *fr_filters;
};

// A link-level address record embedded in a device: header, then address.
struct ether_lladdr_rec {
	uint8_t la_len;
	uint8_t la_family;
	uint8_t la_zero;
	uint8_t la_pad;
	uint32_t la_index;
	uint8_t la_type;
	uint8_t la_nlen;
	uint8_t la_alen;
	uint8_t la_slen;
	uint8_t la_addr[ETHER_ADDR_LEN];
	uint8_t la_pad2[2];
};
static_assert(offsetof(struct ether_lladdr_rec, la_addr) == 12);

__BEGIN_DECLS
extern struct ifqueue arpintrq, tnpintrq, ethoam_cfm_intrq, ethoam_lfm_esmc_intrq, lacp_intrq,
    autoconf_intrq, ptp_intrq;
extern struct ifqueue *vccp_intrqp;

void ifq_init(struct ifqueue *ifq, const char *name, uint32_t maxlen, uint32_t maxcount);
int ifq_enqueue(struct ifqueue *ifq, struct mbuf *m);
__END_DECLS

// Appends a packet to the queue under its mutex, whatever its limits
// (callers that keep them check first).
static inline void ifq_append(struct ifqueue *ifq, struct mbuf *m)
{
	mtx_lock(&ifq->ifq_mtx);
	m->m_nextpkt = nullptr;
	if (ifq->ifq_tail != nullptr)
		ifq->ifq_tail->m_nextpkt = m;
	else
		ifq->ifq_head = m;
	ifq->ifq_tail = m;
	ifq->ifq_len += (uint32_t)m->m_pkthdr.len;
	ifq->ifq_count++;
	mtx_unlock(&ifq->ifq_mtx);
}

__BEGIN_DECLS
struct mbuf *ifq_dequeue(struct ifqueue *ifq);
void ifqflush(struct ifqueue *ifq);

// Input.
int ether_input(ifd_t *ifd, struct mbuf *m);
int ether_input_internal(ifd_t *ifd, struct mbuf *m);
ifl_t *ether_get_vtag_ifl(ifd_t *ifd, const uint8_t *eh, int *hdrlen, uint16_t *type);
int ether_pkt_get_hdrlen_for_etype(struct mbuf *m, uint16_t type, int *hdrlen);
int ether_ifd_supports_tag_untag_ifl(ifd_t *ifd);
void ether_tag_src_mac_addr(struct mbuf *m);
int is_packet_stp_bpdu(const uint8_t *eh, uint16_t type);
int is_packet_erp_pdu(const uint8_t *eh, uint16_t type);
int is_packet_l2pt_bpdu(const uint8_t *eh, uint16_t type);
int check_packet_is_bpdu(const uint8_t *eh, uint16_t type);
int ether_vt_lsi_absorb_packet(ifl_t *ifl, struct mbuf *m);

// Configuration.
int ether_ifattach(ifd_t *ifd);
void ether_ifdetach(ifd_t *ifd);
int ether_modevent(void *mod, int event);
int ether_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, void *msg, ifl_t **out);
int ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra);
int msvc_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out,
			 void *extra);
int ether_iflpointchange(ifd_t *ifd, ifl_t *ifl, void *msg);
int ether_iffpointchange(ifl_t *ifl, iff_t *iff, void *msg);
void ether_ifchange(ifd_t *ifd, uint32_t change);
void ether_do_ifchange(ifd_t *ifd, ifl_t *ifl, uint32_t change, uint32_t flags);
void ether_iflchange(ifl_t *ifl, uint32_t mask);
// Field 8 (the MAC address): msg is the link-level address record.
int ether_ifdpointchange_field(ifd_t *ifd, void *msg, int field, uint32_t *changed);
// While a MAC change calls the driver's device hook: the bare address it
// hands over (the hook's other callers pass configuration records).
extern const void *ether_mac_change_addr;
int ether_ifdpointchange_flag(ifd_t *ifd, void *msg, uint32_t flag, int set);
struct mbuf *ether_header_to_ether_vlan_header(uint16_t vid, struct mbuf *m);
struct mbuf *ether_vlan_header_to_ether_header(struct mbuf *m, uint16_t *vid);
struct mbuf *ether_set_vlan_user_prior(ifl_t *ifl, struct mbuf *m);
int ether_get_normalized_num_tags(ifl_t *ifl);
int ether_ifl_is_ccc_tcc_vpls(ifl_t *ifl);
int ether_is_port_based_ccc_tcc_vpls(ifl_t *ifl);
void ether_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, int down);
int ether_add_da_mac_filter(ifd_t *ifd, const uint8_t *addr, ifl_t *ifl, int add);
int ether_enableoam(ifd_t *ifd, int enable);
int ether_iffinfo(int op, iff_t *iff, void *info, struct if_addi_entry *entries, void *deps,
		  void *scratch);
#define IFF_CCCDOWN 0x1000
int iff_get_l3iff_count(ifl_t *ifl);
int ether_iff_hw_token_proc(ifl_t *ifl, int op, int new_count, int old_count);
void iff_ifa_hw_token_change(iff_t *iff, uint32_t old_flags, uint32_t old_flags2);
#define IFF_F2_HW_TOKEN 0x400000   // second flag word: addresses carry tokens
uint8_t *ether_aton(const char *s);
extern uint8_t dscp_to_802_1_map[64];
extern uint32_t lt_feature_status;

// Topology tables of a family.
int iff_topology_do_action(iff_t *iff, void **table, uint16_t tlv_type, const uint8_t *key,
			   int keylen, const uint8_t *data, int datalen, int op, int *changed);
void iff_topo_patricia_tree_delete(void **table);
#define IFF_TOPO_DATA_LEN 32

// The VLAN-id tree.
uint32_t ether_vid_key(const struct ether_vlan_tag *tag);
int ether_vid_add(ifl_t *ifl, const struct ether_vlan_tag *tag, struct ether_ifl_req *req,
		  uint32_t *chan, uint32_t link_index);
int ether_vid_delete(ifl_t *ifl, ifl_t *owner, const struct ether_vlan_tag *tag,
		     uint32_t value);
uint16_t ether_vid_find(ifd_t *ifd, const struct ether_vlan_tag *tag);
struct vlan_node *ether_vid_lookup(ifd_t *ifd, uint32_t key);
uint32_t ether_get_ifl_servno(ifd_t *ifd, const struct ether_vlan_tag *tag);
void ether_ifl_servno_update(ifd_t *ifd, const struct ether_vlan_tag *tag, uint32_t servno);
int ether_chan_add(ifl_t *phy, ifl_t *ifl, int flag, struct ether_ifl_req *req,
		   uint32_t *chan, uint32_t link_index);
void ether_chan_delete(ifl_t *phy, ifl_t *ifl, int flag, uint32_t chan, uint32_t value);
void ether_set_chan_from_link_info(uint32_t *chan, uint32_t link_index);
void ether_set_vlan_chan_from_info(struct vlan_node *vn);
// Visits every node once; the walk is not reentrant.
void ether_vid_walk(ifd_t *ifd, void (*fn)(struct vlan_node *, void *), void *arg);
extern uint32_t agg_max_links;

// Consumers built elsewhere; weak until they exist.
int ip_recv_input(struct mbuf *m) __attribute__((weak));
int in_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra)
    __attribute__((weak));
int tnp_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra)
    __attribute__((weak));
int in_ether_iffinfo(int op, iff_t *iff, void *info, struct if_addi_entry *entries, void *deps,
		     void *scratch) __attribute__((weak));
int arp_ifl_ifinfo_process(ifl_t *ifl, void *info, int flags, int op, int *changed)
    __attribute__((weak));
int autoconf_input(ifd_t *ifd, ifl_t *ifl, struct mbuf *m) __attribute__((weak));
int i802_3_slow_recv_input(struct mbuf *m) __attribute__((weak));
int ethoam_cfm_recv_input(struct mbuf **mp, int hdrlen, uint32_t ifl_index)
    __attribute__((weak));
extern const struct iff_procs msvc_procs __attribute__((weak));
// Packets a missing consumer dropped.
extern uint32_t ether_seam_drops;
__END_DECLS
