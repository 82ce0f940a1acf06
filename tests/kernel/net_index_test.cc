// The forwarding-state index structures inside the real kernel: its
// allocator, its sysctl tree and its start-up.

#include "dev/qvthost/qvthost.h"
#include "net/nexthop/assoc.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/nexthop/nhid.h"
#include "net/lookup/patricia.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

KTEST(net_itable32_across_blocks)
{
	struct itable32_params p = {64, 64, 0, 0};
	struct itable32 *t = itable32_create(&p);
	KT_REQUIRE(t != nullptr);
	itable32_set_packed(t, 1);
	uint32_t idx = 0;
	for (uint32_t want = 128; want < 1128; want++) {
		KT_REQUIRE(itable32_alloc(t, (void *)(uintptr_t)(want + 1), &idx, ITABLE_PUBLIC) == 0);
		KT_CHECK_EQ(idx, want);
	}
	KT_CHECK_EQ(itable32_insert(t, (void *)7, 0x30005), 0);
	KT_CHECK_EQ((uintptr_t)itable32_lookup(t, 0x30005), 7);
	itable32_remove(t, 500);
	KT_REQUIRE(itable32_alloc(t, (void *)9, &idx, ITABLE_PUBLIC) == 0);
	KT_CHECK_EQ(idx, 500);
	KT_CHECK_EQ(itable32_destroy(t), 1001);
}

KTEST(net_nhid_dump_and_tracking)
{
	// Interface start-up creates the tables; until it exists the test does.
	bool mine = rnhtable == nullptr;
	if (mine) {
		nhid_init(wek->wek_props->nh_index_private, wek->wek_props->nh_index_reserved);
		nhid_set_maxidx(131070);
	}
	KT_CHECK_EQ(nhid_get_public_base(), 512);
	static struct {
		uint8_t id;
		uint32_t data;
	} owner = {5, 0xabc};
	uint32_t i = 0;
	KT_REQUIRE(nhid_invalid_alloc(&owner, &i, NHID_RANGE_REGULAR) == 0);
	char buf[512];
	size_t len = sizeof buf;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "net.nhid_invalid_table", buf, &len, nullptr, 0,
				       nullptr, 0) == 0);
	KT_CHECK(strstr(buf, "List of all indexes invalidated by application\n") == buf);
	KT_CHECK(strstr(buf, "           5           abc         0\n") != nullptr);
	u_int cap = 3;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "debug.max_nh_idx_tracking_entries", nullptr,
					nullptr, &cap, sizeof cap, nullptr, 0),
		    0);
	KT_CHECK(nhid_invalid_delete(i) == (void *)&owner);
	KT_CHECK(nh_idx_tracking_entries != nullptr);
	KT_CHECK_EQ(nh_idx_tracking_entries[0].op, NHID_TRACK_REMOVE);
	KT_CHECK(nh_idx_tracking_entries[0].stack[0] != 0);
	cap = 0;
	kernel_sysctlbyname(curthread, "debug.max_nh_idx_tracking_entries", nullptr, nullptr, &cap,
			    sizeof cap, nullptr, 0);
	if (mine)
		nhid_fini();
}

KTEST(net_platform_words_and_manager_level)
{
	// Product identity computed the words: a global chassis whose role is
	// not yet decided, so the primary backup, neither master nor replica.
	static const int ones[] = {QVT_CAP_GLOB_CHAS, QVT_CAP_GLOB_SCOPE, QVT_CAP_NOT_GRES_BACKUP,
				   QVT_CAP_NOT_LCC_MASTER, QVT_CAP_P_BACKUP};
	for (int w : ones)
		KT_CHECK_EQ(qvt_cap_p[w], 1);
	KT_CHECK_EQ(qvt_cap_p[QVT_CAP_MASTER], 0);
	KT_CHECK_EQ(qvt_cap_p[QVT_CAP_MASTER_SCOPE], 0);
	KT_CHECK_EQ(qvt_cap_p[QVT_CAP_IS_REP0], 0);
	int level = -1;
	size_t len = sizeof level;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "debug.ifl_idx_mgr_debug", &level, &len, nullptr,
				       0, nullptr, 0) == 0);
	KT_CHECK_EQ(level, 1);
}

KTEST(net_patricia_and_assoc)
{
	struct named {
		struct patnode node;
		const char *name;
	} a = {{}, "ge-0/0/0"}, b = {{}, "ge-0/0/1"};
	struct patricia_root *r = patricia_root_init(nullptr, 1, 0, 0);
	KT_REQUIRE(r != nullptr);
	patricia_node_init_length(&a.node, 9);
	patricia_node_init_length(&b.node, 9);
	KT_CHECK_EQ(patricia_add(r, &a.node), 1);
	KT_CHECK_EQ(patricia_add(r, &b.node), 1);
	KT_CHECK(patricia_get(r, 9, "ge-0/0/1") == &b.node);
	KT_CHECK(patricia_find_next(r, &a.node) == &b.node);
	KT_CHECK_EQ(patricia_delete(r, &a.node), 1);
	KT_CHECK_EQ(patricia_delete(r, &b.node), 1);
	patricia_root_delete(r);
	struct assoc_event_t *head = nullptr;
	int child, parent;
	KT_CHECK_EQ(assoc_attach(&head, &child, 1, &parent, nullptr, nullptr, 0, 0, nullptr,
				 nullptr, 0),
		    0);
	KT_CHECK(assoc_lookup_parent(head, &parent) != nullptr);
	KT_CHECK_EQ(assoc_delete_event_all(&head, 0, 7), 0);
	KT_CHECK(head == nullptr);
}
