// Route CoS records: the 10-byte key from the request, records shared by
// routes through route requests on IPv4's default table, their indexes and
// the filled-in information; the local traffic tag and queue choice.

#include <gtest/gtest.h>

#include <vector>

#include "idl/idl_gen.h"
#include "net/route/route.h"
#include "net/lookup/ift.h"
#include "net/route/rt_cos.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "rnh_fixture.h"

extern "C" uint32_t lt_feature_status;

extern "C" ift rt_cos_data_iftable;

namespace {

struct Cos {
	std::vector<rt_cos_uinfo_rewrites> rw;
	rt_cos_uinfo u{};
	Cos(uint16_t value, uint16_t index, std::vector<rt_cos_uinfo_rewrites> w) : rw(std::move(w))
	{
		u.rtcu_version = 1;
		u.rtcu_value1 = value;
		u.rtcu_value2 = index;
		u.rtcu_rewrites.items = rw.data();
		u.rtcu_rewrites.count = (uint32_t)rw.size();
	}
};

TEST(RtCos, KeysFromRequests)
{
	struct Row {
		const char *what;
		std::vector<rt_cos_uinfo_rewrites> rw;
		int err;
		uint8_t table[8]; // [slot * 2 + position], typed independently
	} rows[] = {
	    {"no rewrites", {}, 0, {255, 255, 255, 255, 255, 255, 255, 255}},
	    {"(0,0) and (3,1)", {{0, 0, 7}, {3, 1, 9}}, 0, {7, 255, 255, 255, 255, 255, 255, 9}},
	    {"(1,1) and (2,0)", {{1, 1, 0}, {2, 0, 200}}, 0, {255, 255, 255, 0, 200, 255, 255, 255}},
	    {"slot 4", {{4, 0, 1}}, EINVAL, {}},
	    {"position 2", {{0, 2, 1}}, EINVAL, {}},
	};
	for (const Row &r : rows) {
		Cos c(0x1234, 0, r.rw);
		uint8_t key[10];
		ASSERT_EQ(rt_cos_fillin_kdata(&c.u, key), r.err) << r.what;
		if (r.err)
			continue;
		uint16_t v;
		memcpy(&v, key, 2);
		EXPECT_EQ(v, 0x1234) << r.what;
		EXPECT_EQ(memcmp(key + 2, r.table, 8), 0) << r.what;
	}
}

TEST(RtCos, FilledInInformation)
{
	struct rt_cos_data d{};
	uint16_t v = 77;
	memcpy(d.rcd_key, &v, 2);
	memset(d.rcd_key + 2, 255, 8);
	d.rcd_key[2] = 7;  // (0,0)
	d.rcd_key[9] = 9;  // (3,1)
	d.rcd_index = 12;
	struct rt_cos_cinfo out;
	memset(&out, 0xee, sizeof(out));
	EXPECT_EQ(rt_cos_fillin_cinfo(&d, nullptr), 24);
	EXPECT_EQ(rt_cos_fillin_cinfo(&d, &out), 24);
	EXPECT_EQ(out.rcci_version, 1);
	EXPECT_EQ(out.rcci_value, 77);
	EXPECT_EQ(out.rcci_index, 12);
	ASSERT_EQ(out.rcci_count, 2u);
	EXPECT_EQ(out.rcci_entries[0].rcce_slot, 0);
	EXPECT_EQ(out.rcci_entries[0].rcce_position, 0);
	EXPECT_EQ(out.rcci_entries[0].rcce_value, 7);
	EXPECT_EQ(out.rcci_entries[1].rcce_slot, 3);
	EXPECT_EQ(out.rcci_entries[1].rcce_position, 1);
	EXPECT_EQ(out.rcci_entries[1].rcce_value, 9);
}

// The value is the key's whole first 16-bit word.
TEST(RtCos, FilledInValueIsTheWholeWord)
{
	struct rt_cos_data d{};
	uint16_t v = 0x1234;
	memcpy(d.rcd_key, &v, 2);
	memset(d.rcd_key + 2, 255, 8);
	struct rt_cos_cinfo out;
	memset(&out, 0xee, sizeof(out));
	EXPECT_EQ(rt_cos_fillin_cinfo(&d, &out), 16);
	EXPECT_EQ(out.rcci_value, 0x1234);
	EXPECT_EQ(out.rcci_count, 0u);
	// Rewrites at (1,0) and (2,1): table bytes 2 and 5.
	d.rcd_key[2 + 2] = 30;
	d.rcd_key[2 + 5] = 31;
	EXPECT_EQ(rt_cos_fillin_cinfo(&d, &out), 24);
	ASSERT_EQ(out.rcci_count, 2u);
	EXPECT_EQ(out.rcci_entries[0].rcce_slot, 1);
	EXPECT_EQ(out.rcci_entries[0].rcce_position, 0);
	EXPECT_EQ(out.rcci_entries[0].rcce_value, 30);
	EXPECT_EQ(out.rcci_entries[1].rcce_slot, 2);
	EXPECT_EQ(out.rcci_entries[1].rcce_position, 1);
	EXPECT_EQ(out.rcci_entries[1].rcce_value, 31);
}

struct RtCosRoutes : rnhfix::State {
	rtb_t *t = nullptr;
	uint8_t key[4] = {10, 0, 0, 0};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		t = rt_table_get(2, 0);
		ASSERT_NE(t, nullptr);
	}
	int add(uint16_t plen, const Cos &c, rtentry_t **out)
	{
		struct rt_req r = {};
		r.rq_plen = plen;
		r.rq_prefix = key;
		r.rq_type = 1;
		r.rq_nh_type = RNH_DISCARD;
		r.rq_cos = &c.u;
		*out = nullptr;
		return rt_request(t, 1, &r, nullptr, out, nullptr, nullptr, nullptr);
	}
	int del(uint16_t plen)
	{
		struct rt_req r = {};
		r.rq_plen = plen;
		r.rq_prefix = key;
		r.rq_type = 1;
		rtentry_t *got = nullptr;
		return rt_request(t, 3, &r, nullptr, &got, nullptr, nullptr, nullptr);
	}
};

TEST_F(RtCosRoutes, SameDataSharesOneRecordAndIndex)
{
	Cos a(501, 0, {{0, 0, 7}, {3, 1, 9}}), a2(501, 4000, {{3, 1, 9}, {0, 0, 7}});
	rtentry_t *r8, *r16;
	ASSERT_EQ(add(8, a, &r8), 0);
	ASSERT_EQ(add(16, a2, &r16), 0) << "the second request's index is ignored";
	auto *d = (struct rt_cos_data *)r8->rt_cos;
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(r16->rt_cos, d);
	EXPECT_EQ(d->rcd_refcnt, 2u);
	EXPECT_NE(d->rcd_index, 4000);
	EXPECT_EQ(rt_cos_data_find_by_index(d->rcd_index), d);
	uint16_t idx = d->rcd_index;
	// the index walk passes this record
	bool seen = false;
	for (uint16_t i = rt_cos_data_getnext_index(0); i; i = rt_cos_data_getnext_index(i))
		seen |= i == idx;
	EXPECT_TRUE(seen);
	ASSERT_EQ(del(16), 0);
	EXPECT_EQ(rt_cos_data_find_by_index(idx), d);
	EXPECT_EQ(d->rcd_refcnt, 1u);
	ASSERT_EQ(del(8), 0);
	EXPECT_EQ(rt_cos_data_find_by_index(idx), nullptr) << "gone, its index invalid";
	// the invalidated index stays taken
	Cos b(502, idx, {});
	rtentry_t *rb;
	EXPECT_EQ(add(8, b, &rb), EEXIST);
	EXPECT_EQ(add(8, Cos(502, 0, {}), &rb), 0);
	EXPECT_NE(((struct rt_cos_data *)rb->rt_cos)->rcd_index, idx);
	EXPECT_EQ(del(8), 0);
}

TEST_F(RtCosRoutes, RequestedIndexInUseOrBadRewrite)
{
	Cos a(601, 4100, {});
	rtentry_t *ra, *rb;
	ASSERT_EQ(add(8, a, &ra), 0);
	auto *d = (struct rt_cos_data *)ra->rt_cos;
	EXPECT_EQ(d->rcd_index, 4100) << "a free requested index is taken";
	uint32_t routes = t->rtb_counts.rc_routes;
	EXPECT_EQ(add(16, Cos(602, 4100, {}), &rb), EEXIST);
	EXPECT_EQ(add(16, Cos(602, 0, {{4, 0, 1}}), &rb), EINVAL);
	fake::malloc_budget = 0;
	EXPECT_EQ(add(16, Cos(603, 0, {}), &rb), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(t->rtb_counts.rc_routes, routes) << "refused routes keep nothing";
	EXPECT_EQ(d->rcd_refcnt, 1u);
	// replacing the route's data drops its old record
	rtentry_t *again;
	ASSERT_EQ(add(8, Cos(604, 0, {}), &again), 0);
	EXPECT_EQ(rt_cos_data_find_by_index(4100), nullptr);
	EXPECT_EQ(del(8), 0);
	// The replication layer, absent here, gives the index back.
	ift_remove(&rt_cos_data_iftable, 4100);
}

TEST_F(RtCosRoutes, LocalTrafficQueue)
{
	uint32_t saved = lt_feature_status, savedq = lt_output_queue;
	lt_feature_status = 2;
	lt_output_queue = 5;
	rnh_t remote{}, local{};
	remote.rnh_type = RNH_UNICAST;
	local.rnh_type = RNH_LOCAL;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(rt_cos_get_local_output_traffic_queue(m), 5);
	local_traffic_output_features(m, &local);
	EXPECT_EQ(rt_cos_get_local_output_traffic_queue(m), 5) << "local next hops are not tagged";
	local_traffic_output_features(m, &remote);
	ASSERT_NE(m->m_pkthdr.tags, nullptr);
	EXPECT_EQ(m->m_pkthdr.tags->m_tag_id, MTAG_LOCAL_TRAFFIC);
	EXPECT_EQ(m->m_pkthdr.tags->m_tag_len, 0) << "the tag carries no data";
	EXPECT_EQ(m->m_pkthdr.tags->m_tag_cookie, 0u);
	EXPECT_EQ(rt_cos_get_local_output_traffic_queue(m), -1);
	m_freem(m);
	m = m_gethdr(M_NOWAIT, MT_DATA);
	lt_feature_status = 1;
	EXPECT_EQ(rt_cos_get_local_output_traffic_queue(m), -1) << "queue choice off";
	lt_feature_status = 0;
	local_traffic_output_features(m, &remote);
	EXPECT_EQ(m->m_pkthdr.tags, nullptr);
	m_freem(m);
	lt_feature_status = saved;
	lt_output_queue = savedq;
}

} // namespace
