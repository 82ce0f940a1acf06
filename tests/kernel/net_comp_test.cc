// Composite next hops in the running kernel, built as a module builds
// them: a chain over a list of three unicast next hops on an indexed
// device. With "hw.re.token_provider=1" (the sample provider) the
// "delayedexecd" process rebuilds the chain's token list when its count
// changes, and gives the lost leaf's token back.

#include "../host/rnh_comp_builder.h"
#include "dev/qvthost/qvthost.h"
#include "net/nexthop/assoc.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh_comp.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
uint32_t dummy_token_count(const rnh_t *fnh, const uint32_t **tokens);
extern struct proc *delayed_exec_proc;
}

namespace {

bool tokens_config()
{
	char *v = getenv("ktest.tokens");
	bool on = v != nullptr && v[0] == '1';
	freeenv(v);
	return on;
}

ifd_t comp_dev;
ifl_t comp_unit;
iff_t comp_fam;

rnh_t *leaf()
{
	comp_dev.ifd_index = 9;
	comp_unit.ifl_dev = &comp_dev;
	comp_fam.iff_ifl = &comp_unit;
	comp_fam.iff_af = 2;
	rnh_t *m = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	if (m == nullptr)
		return nullptr;
	m->rnh_type = RNH_UNICAST;
	m->rnh_iff = &comp_fam;
	dummy_token_init(m, 0, nullptr);
	return m;
}

rnh_t *comp(uint16_t func, rnh_t *const *members, uint32_t n)
{
	uint32_t ids[4];
	for (uint32_t i = 0; i < n; i++)
		ids[i] = members[i]->rnh_index;
	struct rnh_comp_parms p = {};
	p.func = &func;
	p.nh_ids = ids;
	p.num_nhs = n;
	rnh_t *c = nullptr;
	return rnh_comp_builder_make(&p, &c) == 0 ? c : nullptr;
}

uint32_t list_count(const rnh_t *c)
{
	struct rnh_comp_token_list *l = rnh_comp_get_variable_loc_start(c)->rnh_comp_token_list;
	return l != nullptr ? l->ctl_count : 0;
}

// Waits (generously) for the daemon to give the composite n entries.
bool wait_entries(const rnh_t *c, uint32_t n)
{
	for (int i = 0; i < 1000; i++) {
		if (list_count(c) == n && token_comp_queue.tqh_first == nullptr)
			return true;
		mtx_unlock(&Giant);
		pause("comp", 2);
		mtx_lock(&Giant);
	}
	return false;
}

} // namespace

KTEST(net_comp_daemon_follows_the_platform)
{
	bool on = tokens_config();
	KT_CHECK_EQ(delayed_exec_proc != nullptr ? 1 : 0, on ? 1 : 0);
	if (delayed_exec_proc != nullptr)
		KT_CHECK(strcmp(delayed_exec_proc->p_comm, "delayedexecd") == 0);
}

KTEST(net_comp_chain_over_a_list)
{
	mtx_lock(&Giant);
	rnh_t *m[3] = {leaf(), leaf(), leaf()};
	KT_REQUIRE(m[0] != nullptr && m[1] != nullptr && m[2] != nullptr);
	rnh_t *list = comp(RNH_COMP_FUNC_LIST1, m, 3);
	KT_REQUIRE(list != nullptr);
	rnh_t *chain = comp(RNH_COMP_FUNC_CHAIN, &list, 1);
	KT_REQUIRE(chain != nullptr);
	uint32_t n = 0;
	KT_CHECK_EQ(rnh_token_list_assoc_create(chain, &n), 0);
	bool on = tokens_config();
	KT_CHECK_EQ(n, on ? 3u : 0u);
	if (on) {
		// A change below queues the chain; the daemon builds its list.
		KT_CHECK_EQ(rnh_token_list_callback(list, nullptr, ASSOC_EVENT_TOKEN_LIST, 0), 0);
		KT_CHECK(wait_entries(chain, 3));
		for (rnh_t *x : m)
			KT_CHECK_EQ(dummy_token_count(x, nullptr), 2u);
		// The middle leaf leaves; however many changes come, the chain
		// is queued once and rebuilt with two entries.
		struct rnh_comp_parms p = {};
		uint32_t ids[2] = {m[0]->rnh_index, m[2]->rnh_index};
		p.nh_ids = ids;
		p.num_nhs = 2;
		KT_CHECK_EQ(rnh_comp_setup_parms(nullptr, list, &p), 0);
		for (int i = 0; i < 3; i++)
			(void)rnh_token_list_callback(list, nullptr, ASSOC_EVENT_TOKEN_LIST, 0);
		KT_CHECK(token_comp_queue.tqh_first == nullptr ||
			 rnh_comp_get_variable_loc_start(token_comp_queue.tqh_first)
				     ->rnh_comp_token_q.tqe_next == nullptr);
		KT_CHECK(wait_entries(chain, 2));
		KT_CHECK_EQ(dummy_token_count(m[1], nullptr), 1u);
		KT_CHECK_EQ(dummy_token_count(m[0], nullptr), 2u);
	}
	KT_CHECK(rnh_get_forwarding_nh(chain, 0) == nullptr);   // the last member is a list composite
	rnh_comp_builder_free(chain);
	rnh_comp_builder_free(list);
	for (rnh_t *x : m) {
		dummy_token_destroy(x);
		rnh_free(x);
	}
	mtx_unlock(&Giant);
}
