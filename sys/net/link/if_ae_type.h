#pragma once
// The aggregation module's device type "ae" (built in): aggregates that
// device requests add with their LACP options, member links and shared-
// uplink options, and delete with their members leaving.

#include "net/if/if_var.h"

#define AE_TYPE_PREFIX "ae"
#define AE_ATT_LACP 113      // lacp_aggr_options
#define AE_ATT_MEMBERS 298   // if_ae_intf_options: the member table
#define AE_ATT_SUL 237       // if_pfe_sul_info

__BEGIN_DECLS
int ae_type_add(int zero, int one, int namelen, const char *name, void *msg, ifd_t **out);
int ae_type_ifdconfig(ifd_t *ae, int op, void *msg);
// The aggregate's LACP options and member table on its device message.
struct rts_hdr;
struct mbuf;
int ae_type_msg_put(ifd_t *ae, struct rts_hdr *h, struct mbuf **chain);
void ae_type_register(void);
__END_DECLS
