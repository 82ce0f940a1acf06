#pragma once
// Forwarding state for host tests: interface start-up run and taken down
// per test, IPv4's tables on request, master or replica, and the clean-up
// of whatever tables and parked next hops a test leaves.

#include <vector>

#include "dev/qvthost/qvthost.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "netinet/ip_rttable.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_ntbl.h"


namespace rnhfix {

struct State : ::testing::Test {
	bool replica = false;

	// tweak: platform limits a test sets before start-up.
	void start(bool rep, bool with_ip, void (*tweak)(struct wek_props_t *) = nullptr)
	{
		fake::reset();
		kfix::enter();
		platform_properties_defaults();
		if (tweak != nullptr)
			tweak(wek->wek_props);
		replica = rep;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = rep ? 1 : 0;
		if_generations_reset();
		ASSERT_EQ(ifinit_tables(), 0);
		if (with_ip)
			ip_rttable_init();
	}
	void SetUp() override { start(false, true); }

	static int collect(void *arg, int, rtb_t *rtb)
	{
		((std::vector<rtb_t *> *)arg)->push_back(rtb);
		return 0;
	}
	void TearDown() override
	{
		// The tables' nodes go back to their zones, which need a current
		// thread, whatever a fixture's own tear-down left.
		kfix::enter();
		// Everything goes as on a master: tables first, then what they
		// parked.
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		for (int af = 1; af < RT_AF_MAX; af++) {
			std::vector<rtb_t *> tabs;
			route_table_walk(collect, af, &tabs);
			for (rtb_t *t : tabs) {
				t->rtb_refcnt = 0;
				t->rtb_flags = (uint16_t)((t->rtb_flags | RTBF_DELETING) & ~RTBF_BUSY);
				if (rt_table_ops[af].rto_op != nullptr)
					rt_table_ops[af].rto_op(t, 3, 0, 0);
				rt_table_free(t);
			}
		}
		rnh_noref_cleanup();
		ifinit_fini();
		platform_properties_defaults();
		kfix::leave();
	}

	// Makes the current thread serve a routing-socket request.
	struct Serving {
		routecb_t rtcb{};
		Serving(uint8_t type, uint8_t op, void *addi = nullptr)
		{
			rtcb.rtcb_type = type;
			rtcb.rtm_op = op;
			rtcb.rtcb_addi = addi;
			rtcb.rtcb_req_flag = addi != nullptr;
			current_rtcb = &rtcb;
		}
		~Serving() { current_rtcb = nullptr; }
	};
};

inline struct rt_table_req table_req(int af, uint16_t id, const char *name)
{
	struct rt_table_req r = {};
	r.rtr_af = (uint8_t)af;
	r.rtr_id = id;
	r.rtr_namelen = (uint8_t)strlen(name);
	strlcpy(r.rtr_name, name, sizeof r.rtr_name);
	r.rtr_lr_name = "default";
	r.rtr_lr_namelen = 7;
	return r;
}

// Names logical router id in its name table, as a daemon does before a
// table joins the router; naming it again is harmless. The default router
// 0 has no name: an add of id 0 would take the table's first free id for
// the rest of the program (its record outlives the case).
inline int name_router(uint16_t id)
{
	if (id == 0)
		return 0;
	char name[8];
	snprintf(name, sizeof name, "lr%u", id);
	uint8_t len = (uint8_t)strlen(name);
	const char *n = name;
	int e = ntbl_request(1, NTBL_LR, &id, &len, &n, nullptr, nullptr, nullptr);
	return e == EEXIST ? 0 : e;
}

} // namespace rnhfix
