#pragma once
// TNP, the chassis-internal network protocol: the two header forms, the
// address forms, the node's own addresses, the neighbour tables and the
// entry points of output, input, hello, the Ethernet family and mastership.

#include "net/link/if_ether.h"
#include "net/if/if_var.h"
#include "sys/types.h"

struct mbuf;

#define AF_TNP 38
#define TNP_MAX_NEIGHBORS 160
#define TNP_MAX_IFLS 8
#define TNP_BCAST8 255u
#define TNP_BCAST 0xFFFFFFFFu

enum { TNP_PROTO_HELLO = 1, TNP_PROTO_CONTROL = 2, TNP_PROTO_RDP = 3, TNP_PROTO_UDP = 4,
       TNP_PROTO_TTP = 5 };

#define TNP_FRAG_MORE 0x80
#define TNP_FRAG_INDEX 0x7f

// The header: byte 0 version << 4 | protocol, the fragment byte, the
// payload length and sequence, then 8-bit (version 1) or 32-bit addresses.
struct tnp_hdr {
	uint8_t th_vp;
	uint8_t th_frag;
	uint16_t th_len;
	uint16_t th_seq;
	union {
		struct {
			uint8_t dst, src;
		} s;
		struct {
			uint16_t resvd;
			uint32_t dst, src;
		} __attribute__((packed)) l;
	} __attribute__((packed)) th_a;
} __attribute__((packed));
#define TNP_HDR_SHORT 8
#define TNP_HDR_LONG 16
static_assert(sizeof(struct tnp_hdr) == 16);
static_assert(offsetof(struct tnp_hdr, th_len) == 2);
static_assert(offsetof(struct tnp_hdr, th_seq) == 4);
static_assert(offsetof(struct tnp_hdr, th_a.s.dst) == 6);
static_assert(offsetof(struct tnp_hdr, th_a.s.src) == 7);
static_assert(offsetof(struct tnp_hdr, th_a.l.dst) == 8);
static_assert(offsetof(struct tnp_hdr, th_a.l.src) == 12);

static inline int tnp_hdr_version(const uint8_t *h) { return h[0] >> 4; }
static inline int tnp_hdr_proto(const uint8_t *h) { return h[0] & 0xf; }
// The version nibble's two low bits select the form: 2 and 3 are long.
static inline bool tnp_version_long(int v) { return (v & 3) >= 2; }
static inline int tnp_hdrlen(int v) { return tnp_version_long(v) ? TNP_HDR_LONG : TNP_HDR_SHORT; }

// Address fields.
static inline uint32_t tnp_addr_node(uint32_t a) { return a & 0x3f; }
static inline uint32_t tnp_addr_psd(uint32_t a) { return (a >> 8) & 0x1f; }
static inline uint32_t tnp_addr_chassis(uint32_t a) { return (a >> 24) & 0x3f; }

// One neighbour: what output needs and the reassembly queue.
struct tnp_neighbor;
typedef int (*tnp_nb_output_fn)(struct tnp_neighbor *nb, struct mbuf *m);
struct tnp_neighbor {
	uint32_t nb_addr;
	uint8_t nb_version;
	uint8_t nb_hopcount;
	uint16_t nb_mtu;
	ifl_t *nb_ifl;
	tnp_nb_output_fn nb_output;
	uint32_t nb_expire;
	struct ifqueue nb_fragq;
	uint8_t nb_ether[ETHER_HDR_LEN];
	uint8_t nb_local;
	uint8_t nb_refresh;
	uint8_t nb_dup;
};

// The advertisement record add and update take.
struct tnp_nbr_rec {
	uint16_t nr_mtu;      // network order
	uint8_t nr_pad;
	uint8_t nr_hopcount;
	uint32_t nr_addr;     // host order
};
static_assert(sizeof(struct tnp_nbr_rec) == 8);

// The TNP family of a logical unit.
struct tnp_iff {
	iff_t ti_iff;
	uint32_t ti_mtu;
};

// Address request record for the TNP family (the family layer's).
struct tnp_ifa {
	ifa_t ta_ifa;
	uint32_t ta_addr;
};

// Family configuration request.
struct tnp_iff_req {
	struct ether_iff_req tr_base;
	uint32_t tr_mtu;
};

struct tnp_stats_block {
	uint64_t c[20];
};
struct tnpstat_t {
	struct tnp_stats_block in, out;
};
static_assert(sizeof(struct tnpstat_t) == 320);

__BEGIN_DECLS
extern uint32_t tnp_local_addr, fpc_local_addr, tnp_addr_chassis_server;
extern uint32_t tnp_addr_virt_chassis_server, tnp_vc_local_addr, tnp_vc_server_addr;
extern uint8_t tnp_virt_chassis_id;
extern uint16_t tnp_seq;
extern struct tnpstat_t tnpstat;
extern struct ifqueue tnplocalq;
extern int tnp_max_intr_pkts;
extern uint32_t tnp_bogus_packets, tnp_bogus_mask;
extern int tnp_disable_hello, tnp_detect_collisions, tnp_dual_master_errors_logged;
extern int tnp_debug_mode, tnp_skip_local_addr_delete;
extern struct tnp_neighbor tnp_neighbor_table[TNP_MAX_NEIGHBORS];
extern struct tnp_neighbor tnp_backup_neighbor_table[TNP_MAX_NEIGHBORS];
extern uint64_t tnp_neighbor_count[4];
extern ifl_t *tnp_ifls[TNP_MAX_IFLS];
extern uint32_t tnp_re_presence_bitmap, tnp_re_master_bitmap;
extern uint32_t tnp_psd_re_presence_bitmap[2], tnp_psd_re_master_bitmap[2];
extern int sctl_enable_iri_arp, sctl_disable_iri_tnp_arp, sctl_disable_iri_tnp_arp_master;
extern const struct iff_procs tnp_procs;

// Output.
bool tnp_addr_is_ours(uint32_t a);
int tnp_output_internal(struct mbuf *m, uint32_t dst, uint32_t src, uint8_t proto, ifl_t *ifl,
			void *sender, uint8_t version);
struct mbuf *tnp_fragment(struct mbuf *m, int mtu);
int tnp_setsum(int proto, struct mbuf **mp, int len);
int tnp_checksum(struct mbuf *m);
void tnp_dostats(const uint8_t *h, int output);
int tnp_ether_output(struct tnp_neighbor *nb, struct mbuf *m);
void tnp_sys_set_cid(uint8_t cid);
void tnp_sys_set_virt_cid(uint8_t cid);
uint32_t tnp_sys_addr_set_virtual_cid(uint32_t addr);
int tnp_is_vc_global_ifl(ifl_t *ifl);
int tnp_is_vc_virtual_ifl(ifl_t *ifl);
uint32_t tnp_local_addr_to_ipv4(void);
uint32_t tnp_chassis_server_to_ipv4(void);
// A socket control block's bound local address (TNP sockets fill it).
extern uint32_t (*tnp_sender_laddr)(void *sender);

// Input.
void tnp_init(void);
void tnpintr(struct mbuf *m);
void tnp_receive(struct mbuf *m);
int tnp_loopback(void *ifp, struct mbuf *m);
void tnp_input(struct mbuf *m, const uint8_t *eh);
struct mbuf *tnp_reassemble(struct mbuf *m);
void tnp_dropQ(struct ifqueue *q);
void tnp_control_input(struct mbuf *m);
ifl_t *tnp_ifl_by_index(uint32_t index);

// Neighbours.
struct tnp_neighbor *tnp_neighbor_lookup(uint32_t addr, ifl_t *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_selective(uint32_t addr, ifl_t *ifl, int active);
struct tnp_neighbor *tnp_neighbor_lookup_next(uint32_t addr, ifl_t *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_alternate(uint32_t addr, ifl_t *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_free(int active);
int tnp_neighbor_table_walk(int (*fn)(void *, struct tnp_neighbor *), void *arg);
struct tnp_neighbor *tnp_neighbor_add(const struct tnp_nbr_rec *rec, int version,
				      const uint8_t *mac, uint32_t expire, ifl_t *ifl, int local);
int tnp_neighbor_update(struct tnp_neighbor *nb, const struct tnp_nbr_rec *rec, int version,
			const uint8_t *mac, uint32_t expire, ifl_t *ifl);
void tnp_neighbor_delete(struct tnp_neighbor *nb);
void tnp_neighbor_ifrequest(ifl_t *ifl, iff_t *iff, int op, int chassis);
void tnp_expire_timeout(void *arg);
void tnp_set_re_presence(int present, uint32_t addr, const uint8_t *mac);
int get_hopcount_for_psd(ifl_t *ifl, iff_t *iff);
int get_hopcount_for_qx_chassis(ifl_t *ifl);
int tnp_lowest_version(void);
int tnp_is_ifl_present(ifl_t *ifl);
int tnp_local_hopcount(ifl_t *ifl, iff_t *iff);
void tnp_neighbor_reset(void);
const uint8_t *tnp_ifl_mac(ifl_t *ifl);

// Hello.
void tnp_hello_timeout(void *arg);
void tnp_hello_send(ifl_t *ifl, int version);
void tnp_hello_send_synchronous(ifl_t *ifl);
void tnp_hello_input(struct mbuf *m, const uint8_t *eh);
void tnp_hello_arm(int slot);
void tnp_hello_stop(int slot);

// Ethernet family.
int tnp_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra);
int tnp_ifarequest(iff_t *iff, int op, void *args, ifa_t **out);
int tnp_ifchange(iff_t *iff, int flags, uint32_t mask);
uint32_t tnp_ether_get_ifd_mtu(ifl_t *ifl);
int tnp_local_address_ok(uint32_t a, iff_t *iff);
void tnp_set_local_addr(iff_t *iff, uint32_t a);
void tnp_arp_rt_update(uint32_t addr, const uint8_t *mac, ifl_t *ifl);
void tnp_arp_rt_delete(uint32_t addr, ifl_t *ifl);
int tnp_arp_addr_interesting(uint32_t addr, uint32_t out[2], iff_t *iff, ifl_t *ifl);
void tnp_arp_set_local_iri_table_id(int id);
int tnp_global_iri_rt_update(void *rtb, int op, uint32_t ifl_index, uint32_t ipaddr, int plen,
			     const void *lladdr);
uint32_t tnp_iff_mtu(iff_t *iff);

// Mastership.
int set_server_tnp_address(uint32_t addr);
void set_server_tnp_address_from_state(void);
int set_vc_server_tnp_address(uint32_t addr);
int sc_set_tnp_virt_addr(uint32_t addr, struct tnp_neighbor *nb, int flag);
void mastership_refresh(void *arg);
void mastership_refresh_work(int arg);
void mastership_relinquish_work(int reason, int flag);
void boot_mastership_relinquish(void);
void mastership_relinquish_fn(void *arg);
int transition_to_master(int old);
int transition_to_backup(int old);
int transition_to_fpc(int old);
int mastership_set_state(int v);
const char *rlnq_str(int reason);
// Host tests: timers stopped, requests and role back to boot state.
void tnp_mastership_reset(void);
__END_DECLS
