// What the loadable aggregation and OAM modules do at load, done here
// while no such module exists: the LACP and OAM soft-interrupt handlers
// are registered with netisr, so frames queued for them are processed.

#include "net/link/if_agg.h"
#include "net/link/netisr.h"
#include "sys/kernel.h"

static void agg_oam_modules_init(void *)
{
	lacp_initialize();
	lacp_nh.nh_handler = lacp_softintr;
	netisr_register(&lacp_nh);
	ethoam_cfm_nh.nh_handler = ethoam_cfm_softintr;
	netisr_register(&ethoam_cfm_nh);
	ethoam_lfm_esmc_nh.nh_handler = ethoam_lfm_esmc_softintr;
	netisr_register(&ethoam_lfm_esmc_nh);
}
SYSINIT(agg_oam_modules, (enum sysinit_sub_id)0x8400000, (enum sysinit_elem_order)3,
	agg_oam_modules_init, nullptr);
