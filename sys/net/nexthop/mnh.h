#pragma once
// Multirt next hops (kind 10): one per interface list and list table,
// sending multicast traffic to every logical interface of the list.
// Membership changes replace them make-before-break: a standby is built
// beside the active one, the replication clients acknowledge it, the
// indirect next hop switches to it, the clients acknowledge that, and the
// old one goes.

#include <stddef.h>

#include "net/lookup/ift.h"
#include "net/nexthop/rnh.h"

struct ifle;
struct ifl;
struct iflt_find_rec;
struct mbuf;

#define MNH_MAX_CHILDREN 64

// Make-before-break state (mnh_state; multicast composites share the
// values in their mc_state).
#define MNH_ACTIVE 0x01
#define MNH_CHG_PENDING 0x02
#define MNH_DEACTIVATING 0x04
#define MNH_ACTIVATING 0x08
#define MNH_STANDBY 0x10
#define MNH_ACK_EXPECTED 0x20
#define MNH_L2 0x40
#define MNH_INDR_ACK 0x80

#define MNH_KF_STANDBY 0x80        // rnh_kflags of a standby
#define MNH_UF_L2 0x1              // rnh_uflags of a layer-2 multirt
#define MNH_REQ_L2 0x1             // request flag: a layer-2 list

typedef int (*mnh_output_fn)(rnh_t *nh, struct mbuf *m, int flags);

struct mnh {
	rnh_t mnh_common;
	struct ifle *mnh_iflt;                  // holds one of the entry's references
	rnh_t *mnh_children[MNH_MAX_CHILDREN];
	uint32_t mnh_num_children;
	uint16_t mnh_state;
	rnh_t *mnh_linked;                      // standby of an active one, or the reverse
	rnh_t *mnh_indr_nh;                     // the indirect next hop over this one
	uint32_t mnh_ack_count;
	rnh_t *mnh_comp;                        // multicast composite built from this one
};
static_assert(offsetof(struct mnh, mnh_iflt) == sizeof(rnh_t));
static_assert(offsetof(struct mnh, mnh_children) == sizeof(rnh_t) + sizeof(void *));

// Event counters, shared with multicast composites.
struct mnh_stats_t {
	uint32_t standby_alloc;
	uint32_t change_ack;
	uint32_t indirect_ack;
	uint32_t chg_pending;
	uint32_t chg_deactivating;
	uint32_t chg_activating;
	uint32_t chg_pending_other;
	uint32_t chg_other_activating;
	uint32_t spare8;
	uint32_t activated;
	uint32_t activated_no_indr;
	uint32_t ack0_received;
	uint32_t ack1_received;
	uint32_t restart_at_change_ack;
	uint32_t restart_at_indirect_ack;
	uint32_t flight_done;
	uint32_t flight_enqueued;
	uint32_t flight_dequeued;
	uint32_t flight_sweeps;
	uint32_t attach_replace;
	uint32_t attach_scan;
	uint32_t attach_not_found;
};
static_assert(sizeof(struct mnh_stats_t) == 22 * 4);
static_assert(offsetof(struct mnh_stats_t, activated) == 9 * 4);
static_assert(offsetof(struct mnh_stats_t, attach_not_found) == 21 * 4);

// A logical interface's membership list, kept by the multicast code.
struct mnh_list_node {
	struct mnh_list_node *mln_next;
	struct mnh_list_node **mln_prevp;
	rnh_t *mln_nh;                          // multirt or multicast composite
};
struct mnh_list {
	struct mnh_list_node *ml_first;
	struct mnh_list_node **ml_lastp;        // the last node's next field
	struct ifl *ml_ifl;
};

// Membership changes a replica still has in progress.
struct mnh_flight {
	struct mnh_flight *mf_next;
	struct mnh_flight **mf_prevp;
	struct mnh_list *mf_list;
};

__BEGIN_DECLS
extern struct mnh_stats_t mnh_stats;
extern int platform_has_mcast_ext;
extern ift ip_nhmulti_table;
extern ift ip_nhmulti_l2_table;
extern ift ip6_nhmulti_table;
extern struct mnh_flight *mnh_flight_list;

int mnh_mnhrequest(uint32_t index, int op, const struct iflt_find_rec *rec, rnh_t **out,
		   uint8_t lrid, mnh_output_fn output, uint8_t af);
rnh_t *mnh_nhalloc(uint32_t index, int insert, uint8_t lrid, struct ifle *entry, ift *table,
		   mnh_output_fn output, uint8_t af, uint32_t nchildren);
int mnh_child_alloc(rnh_t *nh, uint8_t af, struct ifle *entry, uint32_t count);
void mnh_child_init(rnh_t *nh, uint8_t af);
void mnh_change(uint32_t index);
void mnh_ifstate_nh_ack(rnh_t *nh, int kind);
void mnh_change_ack(rnh_t *nh);
void mnh_indirect_ack(rnh_t *nh);
void mnh_set_active(rnh_t *nh, rnh_t *indr);
void mnh_inform(rnh_t *nh, rnh_t *other, int del);
void mnh_inform_ifl_subsystem(struct ifl *ifl, rnh_t *nh, rnh_t *other, int del);
void mnh_mnhfree(rnh_t *nh);
void mnh_rnh_free(rnh_t *nh, int announced);
void mnh_rnh_invalidate_free(rnh_t *nh);

void mnh_init(struct mnh_list *list);
void mnh_attach(struct mnh_list *list, struct ifl *ifl, rnh_t *nh_new, rnh_t *nh_old);
void mnh_ifl_cleanup(struct mnh_list *list);
struct mnh_list *mnh_ifl_list(struct ifl *ifl, int create);
void mnh_ifl_gone(struct ifl *ifl);
void mnh_report_membership_change(struct ifl *ifl, struct mnh_list *list, int start,
				  uint32_t options);
void mnh_enqueue_in_flight(struct mnh_list *list);
void mnh_dequeue_in_flight(struct mnh_list *list);
void mnh_in_flight(void);
void mnh_handle_in_flight(void);

rnh_t *mnh_getmnh(uint16_t list_index, uint8_t af, int kind);
rnh_t *mnh_getinh(uint16_t list_index, uint8_t af);
rnh_t *mnh_get_indr_nh(const rnh_t *nh);
struct ifle *mnh_iflist(const rnh_t *nh);
uint32_t mnh_minmtu(const rnh_t *nh);
int mnh_still_pending(const rnh_t *nh);
int mnh_is_mbb_in_progress(const rnh_t *nh);
void set_indr_mnh_ack(rnh_t *nh, int on);
int is_indr_mnh_ack(const rnh_t *nh);
uint16_t mnh_get_flags(const rnh_t *nh);

// Writes a producer line to the ifstate log (formatted into 255 bytes).
void mnh_ifstate_log(const char *fmt, ...) __printflike(1, 2);
// The tables and the in-flight list start over (the tests).
void mnh_tables_fini(void);
__END_DECLS
