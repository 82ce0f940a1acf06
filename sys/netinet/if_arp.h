#pragma once
// ARP next hops: a neighbour is a next hop of its own kind, with its
// expiry-queue node, waiting packets and the rewrite string the link
// output puts in front of each packet.

#include "net/if/if_info.h"
#include "net/lookup/patricia.h"
#include "net/nexthop/rnh.h"
#include "netinet/in_var.h"
#include "net/link/netisr.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "dev/qvthost/qvthost.h"
#include "netinet/in_ether.h"
#include "sys/callout.h"

struct mbuf;

// The next-hop layer reads a tagged next hop's tag block right after the
// common part, so every entry keeps that slot there (zero and unused when
// untagged) and its socket address behind it; a tag's variable data sit
// after the rewrite area.
struct arpnh {
	rnh_t an_rnh;
	struct rnh_tag an_tag;           // tagged entries only
	struct sockaddr_in an_sin;       // an_rnh.rnh_addr points here
	struct patnode arp_patnode;      // expiry-queue node
	uint32_t an_key;                 // the node's key: an_expire, big-endian
	uint32_t an_expire;              // tenths of a second of uptime
	struct arpnh *an_next_same;
	struct arpnh *an_prev_same;      // NULL for the entry in the tree
	struct mbuf *an_hold_head;
	struct mbuf *an_hold_tail;
	struct arpnh *an_base;
	uint16_t an_retries;
	uint8_t an_vrrp_resolved;
	uint8_t an_vrrp_group;
	uint8_t an_queue;                // 0-3, ARP_QUEUE_NONE when on none
	uint8_t an_hold_count;
	uint8_t an_rewrite_len;
	uint8_t an_mac_offset;
	uint8_t an_rewrite[];            // getl2len bytes, then a tag's data
};
static_assert(offsetof(struct arpnh, an_tag) == offsetof(struct rnh_tagged, rnh_tag));
static_assert(offsetof(struct arpnh, an_sin) >= sizeof(struct rnh_tagged));

static inline bool arp_tagged(const struct arpnh *an)
{
	return (an->an_rnh.rnh_kflags & RNHKF_IS_TAG) != 0;
}

// Marks on the host routes of an entry. A route's flag bits are read per
// family: on these routes (whose next hop is never a list) 0x10 is not
// the hashing flag of list routes, and 0x80 is also the bit that makes
// replication replay the route to late clients, as a published MAC of
// our own needs. ARP itself keeps the 802 filter by the entry's type.
#define RTF_ARP_MAC_FILTERED 0x10   // the entry's MAC went into the 802 filter
#define RTF_ARP_DISCARD 0x80        // a published MAC of our own (discard entry)

// A tagged entry's host route carries a data record of this kind, in the
// entry behind the tag's data; its qualifiers (this kind, the tag's kind
// and byte) sort it after the untagged entry's route of the address, and
// lookups of a neighbour's entry pass it by.
#define RTD_ARP_TAG 12
static inline bool arp_tagged_route(const rtentry_t *rt)
{
	return rt != nullptr && rt->rt_data != nullptr && rt->rt_data->rd_kind == RTD_ARP_TAG;
}
static inline uint16_t arp_tag_qualifier(const struct rnh_tag *tag)
{
	return (uint16_t)(tag->rt_kind << 8 | tag->rt_byte);
}

// The end of an address next hop (receive, broadcast): the socket address.
#define ARP_ADDR_NH_SIZE offsetof(struct arpnh, arp_patnode)
#define ARP_QUEUE_NONE 255
#define ARP_NQUEUES 4
#define IFF2_ARP 0x800   // second flag word: an IPv4-over-Ethernet family

// A replica sends, resolves and ages only for private families; its
// ARP input also serves chassis-local ones.
static inline bool arp_private_iff(const iff_t *iff)
{
	return iff != nullptr && (iff->iff_scope & IFF_SCOPE_PRIVATE);
}
static inline bool arp_active(const iff_t *iff)
{
	return !IS_REPLICATED() || arp_private_iff(iff);
}
static inline bool arp_served(const iff_t *iff)
{
	return !IS_REPLICATED() ||
	       (iff != nullptr && (iff->iff_scope & (IFF_SCOPE_PRIVATE | IFF_SCOPE_LOCAL)));
}

__BEGIN_DECLS
extern struct patricia_root arpnh_roots[ARP_NQUEUES];
extern uint32_t arpt_timeouts[ARP_NQUEUES];
extern uint32_t arp_cache_size, arp_cache_qsize[ARP_NQUEUES], arp_same_expire;
extern uint32_t arp_bad_remove, arp_sibling_remove_fail, arp_sibling_add_fail;
extern uint32_t arp_cache_size_threshold;

rnh_t *arp_nh_alloc(size_t size, uint32_t index, int scope);
void arp_nh_free(rnh_t *nh);
rnh_t *arp_nhalloc(int type, iff_t *iff, const uint8_t *addr, int scope);
void arp_node_insert(struct patricia_root *root, struct arpnh *an);
void arp_node_remove(struct patricia_root *root, struct arpnh *an);
struct arpnh *arp_node_get_next_expiry_node(struct patricia_root *root, struct arpnh *an);
uint32_t arp_now(void);
uint32_t arp_get_timeout(struct arpnh *an, int q);
uint32_t arp_jitter(uint32_t t, uint32_t rnd);
void arp_expire(struct arpnh *an, int q);
// Puts an entry on a queue without touching the timers; the delay.
uint32_t arp_schedule(struct arpnh *an, int q, uint32_t now);
// Arms a queue timer for when unless it is armed for that time or sooner.
void arp_arm(struct callout_handle *h, uint32_t *armed, timeout_t *fn, uint32_t when,
	     uint32_t delay);
void arp_nhfree(rnh_t *nh);
void arp_retry_timer(void *arg);
void arp_expire_timer(void *arg);

// The cache's life: freeing, dropping, purging, unnumbered callbacks.
rnh_t *arp_targetedbcast_nhalloc(int type, iff_t *iff, const uint8_t *addr, int scope);
int arp_mark(struct arpnh *an);
int arp_free(struct arpnh *an, int delete_route, int notify);
void arp_drop(struct arpnh *an, int reason, int notify);
void arp_nhunref(rnh_t *nh);
void arp_release_base(struct arpnh *an);
// A tagged entry's route data record; NULL for an untagged entry.
struct rt_data *arp_tag_rd(struct arpnh *an);
// The untagged entry of a neighbour on the family, if any.
struct arpnh *arp_untagged_entry(rtb_t *rtb, const uint8_t *addr, const iff_t *iff);
// A tagged entry takes its resolved base's rewrite and unicast output;
// false when nothing changed.
bool arp_tagged_sync(struct arpnh *t);
// The tagged entries of base's neighbour lean on base (those without a
// base take it) and follow its resolution: announced, held packets sent.
void arp_tagged_follow(struct arpnh *base);
// base is going: its tagged entries let go of it (a later untagged entry
// of the neighbour becomes their base).
void arp_tagged_unlean(struct arpnh *base);
// The untagged entry's host route of addr: ip_rtfind's rules, tagged
// entries' routes left out.
struct rtentry *arp_host_rt(const uint8_t *addr, uint8_t types, uint32_t ifx, rtb_t *rtb);
// ip_rtmatch kind 3, tagged entries' routes left out.
struct rtentry *arp_ifroute_match(const uint8_t *addr, uint32_t ifx, rtb_t *rtb);
// The /32 host route at addr on a unit (type 9, or 12 while down): a
// neighbour, a published entry or one of the unit's own addresses.
struct rtentry *arp_unit_host_route(rtb_t *rtb, const uint8_t *addr, uint32_t ifl_index);
// The same on a donor's unit, where an address of the donor's is found.
struct rtentry *arp_donor_route(rtb_t *rtb, const uint8_t *addr, uint32_t donor_ifx);
void arp_purge(iff_t *iff);
int arp_purge_one(iff_t *iff, struct rtentry *rt);
void arp_purge_oldest(void);
void arp_rnh_cleanup(rnh_t *nh);
void arp_change_state(int state, struct rtentry *rt);
struct iff_donor;
int arp_unnum_create_donor_ifa_dependents_table(struct iff_donor *donor);
int arp_donor_ifa_dependent_table_insert(struct iff_donor *donor, iff_t *iff, int *recorded);
void arp_donor_ifa_dependent_table_remove(struct iff_donor *donor, iff_t *iff);
// Gives the unnumbered layer ARP's hooks for IPv4 borrowers.
void arp_unnum_register(void);
int arp_rtdelete(void *ignored, struct rtentry *rt);
void arp_dequeue(struct arpnh *an);
void arp_unresolve(struct arpnh *an);
extern struct callout_handle arpt_expire_handle, arpt_retry_handle;
extern uint32_t arpt_expire_time, arpt_retry_time;

// Input.
#define ARP_NSTATS 37
extern uint32_t arp_stats[ARP_NSTATS];
extern struct netisr_handler arp_nh;
extern int arp_max_intr_pkts, arp_intr_sched_slot_percent, arp_max_intr_usecs;
extern int arp_passive_learning, arp_proxyall, arp_proxy_arp_reply_for_default;
extern int arp_no_proxy_arp_overwrite, ipnoneighborlearn;
void arpinit(void);
void arpintr(struct mbuf *m);
void in_arpinput(iff_t *iff, struct mbuf *m, const void *l2hdr);
int arp_reply(iff_t *iff, const uint8_t *dst_mac, struct mbuf *m, const uint8_t *addr,
	      const uint8_t *mac);

// Resolution, requests, retries and expiry; gratuitous requests.
extern int arp_maxtries, arp_holdpkts, arp_request_bump_priority;
extern int grat_arp_delay, grat_arp_on_ifup, grat_arp_count;
extern int grat_arp_delay_ticks, grat_arp_delay_adjusted;
extern struct itable32 *grat_arp_table;
int arp_nhresolve(void *rtb, rnh_t *nh, uint16_t plen, const uint8_t *key, rnh_t **out,
		  void *tag);
int arp_resolve(void *ignored, rnh_t *nh, void *ignored2, uint16_t plen, const uint8_t *addr,
		struct rtentry **out);
int arp_resolve_output(rnh_t *nh, struct mbuf *m, int flags);
void arprequest(rnh_t *nh, iff_t *iff);
int arp_wait_output(rnh_t *nh, struct mbuf *m, int flags);
void arp_flush(struct arpnh *an, int drop);
void arp_grat_request(rnh_t *local, iff_t *iff);
void arp_grat_cancel(uint32_t index);
int grat_arp_table_create(void);
void grat_arp_timer(void *arg);
void arp_newaddr(iff_t *iff, struct rtentry *rt);
void arp_announce(iff_t *iff);
void arp_stop_announce(iff_t *iff);
void arp_ifaddrchange(iff_t *iff);

// Entries from routes and requests; addresses and families. index: on a
// replica the master's index of the entry (read nowhere else).
int arp_rtclone(rnh_t *scope_src, iff_t *iff, ifa_t *src, const uint8_t *addr, uint8_t flags,
		const uint8_t *mac, const void *l2hdr, void *tag, int discard, int addroute,
		int index, int rttype, struct rtentry **out_rt, rnh_t **out_nh);
int arp_rtrequest(int op, void *req);   // a struct rt_iff_req
int arp_nhrequest(void *rtb, iff_t *iff, int kind, uint32_t flags, uint32_t value,
		  struct sockaddr *gw, uint32_t index, uint32_t ifl_index, uint8_t info_kind,
		  void *list_ctx, void *tag, rnh_t **out);
int arp_ifarequest(iff_t *iff, int op, void *args, ifa_t **out);
int arp_iffattach(iff_t *iff);
void arp_iffdetach(iff_t *iff);
int arp_iffchange(iff_t *iff, uint32_t mtu, uint64_t flags);
int arp_rtchange(void *ignored, struct rtentry *rt);
// Walks the /32 host routes of a subnet on one unit.
void arp_subnet_walk(rtb_t *rtb, struct rtentry *subnet, uint32_t ifl_index,
		     int (*fn)(void *, struct rtentry *), void *arg);
// The same over the subnet of every address that heads its run.
void arp_subnets_walk(iff_t *iff, int (*fn)(void *, struct rtentry *), void *arg);
// Families without subnets of their own: unnumbered ones and those of
// host addresses. Their walk covers the routes under each address and
// those the unnumbered layer keeps for them.
int arp_non_subnetted(iff_t *iff);
void arp_non_subnetted_walk(iff_t *iff, int (*fn)(void *, struct rtentry *), void *arg);

// Addresses configured with a MAC of their own: one record (kind 7) per
// family on the address's local next hop.
#define ARP_RD_OWN_MAC 7
struct arp_mac_rec {
	struct arp_mac_rec *am_next;
	const rnh_t *am_local;            // the address's local next hop
	const iff_t *am_iff;
	uint16_t am_kind;                 // ARP_RD_OWN_MAC
	uint16_t am_bits;                 // 48
	uint8_t am_mac[6];
};
// The MAC of the address behind a local next hop, configured for iff or
// for iff's donor, or NULL.
const uint8_t *arp_own_mac(const rnh_t *local, const iff_t *iff);
// The donor family of an unnumbered family (itself for host addresses),
// or NULL.
iff_t *arp_donor_of(const iff_t *iff);

// Configuration, interface information and the dump.
extern int arp_purging, arp_vrrp_aware;
int arp_get_vrrp_aware(void);
int arp_set_underlying_iflindex(ifl_t *ifl, uint32_t underlying);
void arp_reset_underlying_iflindex(ifl_t *ifl);
int arp_ifl_ifinfo_process(ifl_t *ifl, void *info, int flags, int op, int *changed);
int arp_iflinfo(int op, ifl_t *ifl, void *reply);
int arp_iffinfo(int op, iff_t *iff, void *reply);
int arp_iff_tlv_config(iff_t *iff, int op, void *req);
int arp_dump_text(char *buf, size_t len);
// Whether ARP keeps the unit's 802 filter (not on media types 9 and 24,
// demux units other than VLANs, or type-41 units of devices with feature
// 0x10).
int arp_filters_unit(ifl_t *ifl);
// A 64-byte unit (type 41) on a point-to-point device (device flag 0x10).
static inline bool arp_p2p_unit41(const ifl_t *ifl)
{
	return ifl->ifl_type == 41 && ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_flags & 0x10);
}
int arp_add_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl);
int arp_delete_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl);
int serve_vrrp_arp_request(ifa_t *ifa, int *use_vmac, uint8_t *mac);

// VRRP: an address's state and group, the entries bound to its group and
// the family's VRRP word.
#define IFF_VRRP_MASTER 0x80000000u
#define IFF_VRRP_VMAC 0x40000000u
#define ARP_VRRP_MASTER 1
#define ARP_VRRP_BACKUP 2
#define ARP_VRRP_NONE 4
int ifa_pointchange_vrrp_state(ifa_t *ifa);
void arp_flush_vrrp_nexthops(ifa_t *ifa, uint8_t group, uint8_t state);
void arp_update_iff_vrrp(iff_t *iff, uint8_t group, int master);
uint32_t arp_iff_vrrp_word(const iff_t *iff);
void arp_vrrp_change_nexthops(void);
// The group's virtual MAC 00:00:5e:00:01:<group>.
void arp_vrrp_vmac(uint8_t group, uint8_t mac[6]);
// A request's sender MAC for an entry behind a bridge port of an IRB unit:
// 1 the VRRP virtual MAC of its source address's group, 0 the unit's
// configured MAC; -1 when neither applies (the family's own MAC is used).
int arp_irb_request_mac(const rnh_t *nh, uint8_t mac[6]);

// IRB operations for the bridge module.
void arp_irb_pmac_update_ifl(ifl_t *ifl);
int arp_check_irb_mac_move(struct arpnh *an, uint32_t l2ifl_index);
int arp_process_mac_move(struct arpnh *an);
int arp_process_l2ifl_down(struct arpnh *an);
int arp_process_l2ifl_up(struct arpnh *an);
void arp_l2ifl_down_post_process(void);
int arp_is_irb_over_lt(const struct arpnh *an);
void irb_delete_l2ifl_from_mbuf(struct mbuf *m);
__END_DECLS

// The gateway of a static-entry request: a link-level socket address.
struct arp_sdl {
	uint8_t sdl_len;
	uint8_t sdl_family;
	uint16_t sdl_index;
	uint8_t sdl_type;
	uint8_t sdl_nlen;
	uint8_t sdl_alen;
	uint8_t sdl_slen;
	uint8_t sdl_data[12];
};
static_assert(offsetof(struct arp_sdl, sdl_data) == 8);

// Interface-information entries (struct arp_info_tlv, arp_info_list) are
// in net/if/if_info.h: the interface layer builds them from requests.

#define ARPF_PUBLISH 0x20
#define ARPF_PERMANENT 0x40
#define ARPF_CLONE 0x01
