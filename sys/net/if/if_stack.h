#pragma once
// Unit stacking, the underlying-unit chain, stacked-unit counts and the
// classification predicates over interface objects and next hops.

#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"

#define IFL_STACK_LEVEL_AGG 1       // member of an aggregate bundle
#define IFL_STACK_END 0xffff
#define IFL_STACK_TARGETED_OFF 468  // targeted flag byte in the level-1 data
#define IFL_CHAIN_MAX 16            // underlying units followed at most

struct ifl_stack_hdr {
	uint16_t len;                    // counting this header
	uint16_t pad;
	uint32_t level;
};
static_assert(sizeof(struct ifl_stack_hdr) == 8);

__BEGIN_DECLS
int ifl_stack_init(ifl_t *ifl, uint16_t offset);
void *ifl_get_stack_entry(ifl_t *ifl, uint32_t level);
int ifl_stack_add_entry(ifl_t *ifl, uint32_t level, uint16_t datalen);
int ifl_stack_delete_entry(ifl_t *ifl, uint32_t level);
int ifl_is_stacked(ifl_t *ifl);
int ifl_has_underlying_ifl(ifl_t *ifl);
ifl_t *ifl_get_uifl(ifl_t *ifl);
ifd_t *ifl_get_uifd(ifl_t *ifl);
ifl_t *ifl_get_phy_ifl(ifl_t *ifl);
ifd_t *ifl_get_phy_ifd(ifl_t *ifl);
ifl_t *ifl_get_l2ifl(ifl_t *ifl);
ifl_t *ifl_get_aeifl(ifl_t *ifl);
ifd_t *ifl_get_l2ifd(ifl_t *ifl);
int ifl_get_stack_size(ifl_t *ifl, ifd_t *ifd, uint32_t *size);
// The stacked unit a packet was received on, in a packet tag.
#define IFL_STACK_MTAG 94
int ifl_store_stackifl_in_mbuf(struct mbuf *m, uint32_t index);
ifl_t *ifl_get_stackifl_from_mbuf(struct mbuf *m);
void ifl_increment_uifl_count(ifl_t *ifl);
void ifl_decrement_uifl_count(ifl_t *ifl);
uint32_t ifl_get_uifl_count(ifl_t *ifl);

int is_aggregate_ifd(ifd_t *ifd);
int is_container_ifd(ifd_t *ifd);
int ifd_is_demux(ifd_t *ifd);
int ifd_is_unidirectional_parent(ifd_t *ifd);
int ifd_is_unidirectional_tx(ifd_t *ifd);
int ifd_is_unidirectional_rx(ifd_t *ifd);
int is_internal_link(ifd_t *ifd);
int is_802_filter_attached_to_ifd(ifd_t *ifd);
void *ifd_i802_filter_list(ifd_t *ifd, ifl_t *ifl);
int ifl_is_demux(ifl_t *ifl);
int ifl_is_ether_vlan(ifl_t *ifl);
int ifl_is_stacked_vlan(ifl_t *ifl);
int is_pseudo_ifl(ifl_t *ifl);
int ifl_is_dialer(ifl_t *ifl);
int ifl_has_aggregate_bundle(ifl_t *ifl);
int is_aggregate_ifl(ifl_t *ifl);
int is_aggregate_ether_ifl(ifl_t *ifl);
int is_container_ifl(ifl_t *ifl);
int get_container_ifl_af(ifl_t *ifl);
int iff_af_is_container_link(int af);
int iff_ignore(int af);
int ifl_can_span_fes(ifl_t *ifl);
int is_ifl_supports_local_cont_nhs(ifl_t *ifl);
int is_ether_ifd_from_iff(iff_t *iff);
int is_mt_interface(uint32_t index);
int is_irb_l2_intf_aggregate_ifl(rnh_t *nh);
int is_pime_interface(iff_t *iff);
int ifl_is_targeted(ifl_t *ifl);
int ifl_redundancy_is_active(ifl_t *ifl);
int ifl_redundancy_get_working_status(ifl_t *ifl);
int is_aggregatable_if(const char *name, int len);
int ifl_bypass_userspace_stats(ifl_t *ifl);
int if_nh_is_pfe(rnh_t *nh);
uint8_t rnh_net_get_slot_from_nh(rnh_t *nh);
int rnh_net_is_device_from_nh_pseudo(rnh_t *nh);
int ifd_get_scope_from_name(const char *name);
int ifd_check_if_private(ifd_t *ifd);
int get_is_all_intf_public(void);
int ifl_check_if_private(ifl_t *ifl, ifd_t *ifd);

// Registered name prefixes of devices that can be aggregated.
int if_aggregatable_prefix_add(const char *prefix);
void if_aggregatable_prefix_clear(void);
__END_DECLS
