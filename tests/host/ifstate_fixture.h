#pragma once
// The replication library on the host: started once for the whole test
// program (interfaces, tables and next hops get their records from it),
// test types and a kernel client type for the library's own tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_kmem.h"
#include "fakes.h"
#include "sys/eventhandler.h"
#include "kern_fixture.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_aggregator.h"
#include "netrtsock/feature/rtsock_asp.h"
#include "netrtsock/feature/rtsock_collector.h"
#include "netrtsock/feature/rtsock_cos.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/feature/rtsock_modfam.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/route/rtsock_ntbl.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace ifstest {

constexpr int kParentType = 50, kChildType = 51, kModelClientType = 1;

inline void noop_wakeup(void *) {}
inline const struct ifstate_client_methods kernel_client_methods = {noop_wakeup, nullptr,
								    nullptr};

// The start-up steps of the library and the interim object types.
inline void start_library()
{
	if (rts_ifstate_registry != nullptr)
		return;
	kfix::enter();
	fake::kmem_boot();
	if (!eventhandler_lists_initted)
		eventhandler_init(nullptr);
	if (zone_mbuf == nullptr)
		mbuf_init(nullptr);
	rts_ifstate_kern_init(nullptr);
	rts_ifs_interim_init(nullptr);
	rts_ntbl_ifstate_init(nullptr);
	rts_rt_ifstate_init(nullptr);
	rts_cos_ifstate_init(nullptr);
	rts_dfw_ifstate_init(nullptr);
	rts_cp_ifstate_init(nullptr);
	rts_aggr_ifstate_init(nullptr);
	rts_asp_cfg_ifstate_init(nullptr);
	rts_ipsec_ifstate_init(nullptr);
	rts_sample_ifstate_init(nullptr);
	rts_monitor_ifstate_init(nullptr);
	rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
	rts_ifstate_client_type_register(kModelClientType, &kernel_client_methods);
	kfix::leave();
}

// Test types take the methods a test gives them.
inline void register_model_types(const struct ifstate_methods *parent,
				 const struct ifstate_methods *child)
{
	rts_ifstate_registry[kParentType].ire_methods = parent;
	rts_ifstate_registry[kChildType].ire_methods = child;
}

class IfsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		start_library();
		kfix::enter();
		saved_level = configured_log_level;
	}
	void TearDown() override
	{
		configured_log_level = saved_level;
		EXPECT_EQ(nullptr, rts_ifs_client_head) << "a test left a client open";
		kfix::leave();
	}
	int saved_level = 0;
};

} // namespace ifstest
