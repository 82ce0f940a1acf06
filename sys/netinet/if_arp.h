#pragma once
// ARP next hops: a neighbour is a next hop of its own kind, with its
// expiry-queue node, waiting packets and the rewrite string the link
// output puts in front of each packet.

#include "net/patricia.h"
#include "net/rnh.h"
#include "netinet/in_var.h"

struct mbuf;

struct arpnh {
	rnh_t an_rnh;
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
	uint8_t an_rewrite[];            // getl2len bytes
};

// The end of an address next hop (receive, broadcast): the socket address.
#define ARP_ADDR_NH_SIZE offsetof(struct arpnh, arp_patnode)
#define ARP_QUEUE_NONE 255
#define ARP_NQUEUES 4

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
void arp_nhfree(rnh_t *nh);
// Seams the resolution timers fill.
void arp_retry_timer(void *arg) __attribute__((weak));
void arp_expire_timer(void *arg) __attribute__((weak));
__END_DECLS
