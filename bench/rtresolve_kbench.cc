// Packets per second into a resolve route for hosts not yet resolved (each
// makes its clone route and hold next hop) beside packets handed to a
// unicast next hop's output, in one boot. Both sides take the same fresh
// packets; the unicast side's output only frees them, so the figure is the
// cost of the hold path over the bare output call. The clones go after
// each pass, outside the timing. RED and the next-hop knobs stay at their
// defaults. Linked into the test kernel and run only when booted with
// ktest.bench (bench/kbench.py).

#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/route/rtresolve.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "kbench.h"

namespace {

constexpr int HOSTS = 1000;

int owner(void *, rnh_t *, uint32_t, uint16_t, const uint8_t *, rtentry_t **out)
{
	if (out != nullptr)
		*out = nullptr;
	return 0;
}

int sent;
int free_output(rnh_t *, struct mbuf *m, int)
{
	sent++;
	m_freem(m);
	return 0;
}

struct mbuf *packet(int host)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	uint8_t *ip = mtod(m, uint8_t *);
	memset(ip, 0, 20);
	ip[0] = 0x45;
	ip[16] = 10, ip[17] = 81, ip[18] = (uint8_t)(host >> 8), ip[19] = (uint8_t)host;
	m->m_len = m->m_pkthdr.len = 20;
	return m;
}

rtentry_t *clone_of(rtb_t *t, int host)
{
	uint8_t key[4] = {10, 81, (uint8_t)(host >> 8), (uint8_t)host};
	return rtb_rn_ops(t)->rn_find(t, 32, key, RTT_CLONE, 0, rtr_data.rd_kind,
				      rtr_data.rd_word);
}

} // namespace

KTEST(bench_rtresolve_hold_path)
{
	if (ktest_getenv("ktest.bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench");
	mtx_lock(&Giant);
	rtb_t *t = rt_table_get(2, 0);
	ifl_t *ifl = local_ifl_find(0);
	KT_REQUIRE(t != nullptr && ifl != nullptr);
	uint8_t key[4] = {10, 81, 0, 0};
	struct rtr_config cfg = {{32, 3, 60}, nullptr, nullptr};
	rtentry_t *rt = rtr_add(t, 16, key, RTT_USER, ifl->ifl_index, 0, nullptr, &cfg, owner,
				nullptr);
	KT_REQUIRE(rt != nullptr);
	rnh_t *uc = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	KT_REQUIRE(uc != nullptr);
	uc->rnh_type = RNH_UNICAST;
	uc->rnh_output = free_output;
	int failures = 0, made = 0;
	auto hold_side = [&] {
		made = 0;
		for (int i = 0; i < HOSTS; i++)
			made += rtr_output(rt->rt_nh, packet(i), 0) == 0;
	};
	auto hold_check = [&] {
		int clones = 0;
		for (int i = 0; i < HOSTS; i++)
			if (rtentry_t *c = clone_of(t, i)) {
				clones++;
				rtr_delete_before_timeout(c);
			}
		return made == HOSTS && clones == HOSTS;
	};
	auto unicast_side = [&] {
		sent = 0;
		for (int i = 0; i < HOSTS; i++)
			uc->rnh_output(uc, packet(i), 0);
	};
	auto unicast_check = [&] { return sent == HOSTS; };
	kbench::Figure fh, fu;
	kbench::interleaved(hold_side, hold_check, unicast_side, unicast_check, &fh, &fu,
			    &failures);
	auto rate = [](int64_t ns) { return ns > 0 ? (long)((int64_t)HOSTS * 1000000000 / ns) : 0L; };
	printf("bench: rtresolve hold path: rtr_output, new host each %ld/%ld packets/s, "
	       "unicast rnh_output %ld/%ld packets/s (best/median of %d interleaved rounds, "
	       "%d hosts)\n",
	       rate(fh.min), rate(fh.median), rate(fu.min), rate(fu.median), kbench::ROUNDS,
	       HOSTS);
	rtr_delete(t, rt);
	rnh_free(uc);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(failures, 0);
}
