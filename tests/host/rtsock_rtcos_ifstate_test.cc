// Replication of route class-of-service records (type 20): a record per
// data, its info block and log line live and after the delete, and the
// data's index given back only when the last client has read the delete.

#include <gtest/gtest.h>

#include "ifstate_fixture.h"

#include "fakes.h"
#include "idl/idl_gen.h"
#include "net/lookup/ift.h"
#include "net/route/route.h"
#include "net/route/rt_cos.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"

extern "C" {
extern ift rt_cos_data_iftable;
extern const struct ifstate_methods rts_rtcos_methods;
int rts_rtcos_ifstate_attach(struct rt_cos_data *d);
void rts_rtcos_ifstate_detach(struct rt_cos_data *d);
}

namespace {

struct RtCosIfs : ifstest::IfsTest {
	void SetUp() override
	{
		IfsTest::SetUp();
		rt_cos_init();
		ASSERT_EQ(rts_ifstate_registry[20].ire_methods, nullptr);
		ASSERT_EQ(rts_ifstate_register(20, &rts_rtcos_methods, 0), 0);
	}
	void TearDown() override
	{
		rts_ifstate_registry[20].ire_methods = nullptr;
		IfsTest::TearDown();
	}
	static std::string log_of(struct ifstate *ifs)
	{
		char buf[128];
		rts_rtcos_methods.log(ifs, "t", buf, sizeof buf, 0);
		return buf;
	}
	static uint16_t info_index(struct ifstate *ifs)
	{
		uint8_t b[16];
		EXPECT_EQ(rts_ifstate_info(ifs, b), 12);
		uint16_t v;
		memcpy(&v, b, 2);
		return v;
	}
};

TEST_F(RtCosIfs, IndexReturnsOnceTheDeleteIsRead)
{
	void *owner = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&owner, ifstest::kModelClientType, 1ULL << 20, 0, 0, 0, 0,
					  "cos20", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)owner;
	struct rt_cos_data d = {};
	d.rcd_index = 4321;
	ASSERT_EQ(ift_insert(&rt_cos_data_iftable, &d, d.rcd_index), 0);
	ASSERT_EQ(rts_rtcos_ifstate_attach(&d), 0);
	auto *rec = (struct ifstate *)d.rcd_ifstate;
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(rec->rts_ifs_type, 20);
	EXPECT_EQ(info_index(rec), 4321);
	EXPECT_EQ(log_of(rec), "t  RTCOS: index 4321 \n");
	struct ifstate *got = rts_ifstate_get_next(cl);
	EXPECT_EQ(got, rec);
	if (got != nullptr)
		rts_ifstate_dispose(got, cl);
	// The data goes (rt_cos_delete_rtdata's order): the index is held.
	ASSERT_EQ(ift_invalidate(&rt_cos_data_iftable, d.rcd_index), 0);
	rts_rtcos_ifstate_detach(&d);
	EXPECT_EQ(d.rcd_ifstate, nullptr);
	struct rt_cos_data other = {};
	EXPECT_NE(ift_insert(&rt_cos_data_iftable, &other, 4321), 0) << "index reissued early";
	// The deleted record still reports and logs its index.
	EXPECT_EQ(info_index(rec), 4321);
	EXPECT_EQ(log_of(rec), "t  RTCOS: index 4321 \n");
	got = rts_ifstate_get_next(cl);
	EXPECT_EQ(got, rec);
	if (got != nullptr)
		rts_ifstate_dispose(got, cl);
	EXPECT_EQ(ift_insert(&rt_cos_data_iftable, &other, 4321), 0) << "index not returned";
	ift_remove(&rt_cos_data_iftable, 4321);
	rts_ifstate_client_close(cl);
}

// A route's data announces its record when made; naming the same data
// again changes nothing, new data lets the old record go (its delete
// reaches the client), and a record that cannot be had leaves no data.
TEST_F(RtCosIfs, RouteDataAttachesAndReplacesRecords)
{
	void *owner = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&owner, ifstest::kModelClientType, 1ULL << 20, 0, 0, 0, 0,
					  "cos20", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)owner;
	auto info = [](uint16_t value) {
		rt_cos_uinfo u{};
		u.rtcu_version = 1;
		u.rtcu_value1 = value;
		return u;
	};
	rt_cos_uinfo a = info(701), b = info(702), c = info(703);
	const uint8_t key[4] = {10, 7, 0, 0};
	rtentry_t *rt = rt_alloc(16, key, 1, 0, 0, nullptr, nullptr);
	ASSERT_NE(rt, nullptr);
	ASSERT_EQ(rt_cos_add_rtdata(nullptr, rt, &a), 0);
	auto *da = (struct rt_cos_data *)rt->rt_cos;
	ASSERT_NE(da, nullptr);
	auto *rec = (struct ifstate *)da->rcd_ifstate;
	ASSERT_NE(rec, nullptr);
	struct ifstate *got = rts_ifstate_get_next(cl);
	EXPECT_EQ(got, rec);
	if (got != nullptr)
		rts_ifstate_dispose(got, cl);
	EXPECT_EQ(rt_cos_add_rtdata(nullptr, rt, &a), 0);
	EXPECT_EQ(rt->rt_cos, da);
	EXPECT_EQ(da->rcd_refcnt, 1u);
	uint16_t ia = da->rcd_index;
	ASSERT_EQ(rt_cos_add_rtdata(nullptr, rt, &b), 0);
	EXPECT_NE(rt->rt_cos, da);
	EXPECT_EQ(rt_cos_data_find_by_index(ia), nullptr) << "the old record is gone";
	// The client reads the new record's add and the old one's delete.
	int seen_old = 0;
	while ((got = rts_ifstate_get_next(cl)) != nullptr) {
		seen_old += got == rec;
		rts_ifstate_dispose(got, cl);
	}
	EXPECT_EQ(seen_old, 1) << "the old record's delete is announced";
	rt_cos_delete_rtdata(rt);
	EXPECT_EQ(rt->rt_cos, nullptr);
	fake::malloc_budget = 0;
	EXPECT_EQ(rt_cos_add_rtdata(nullptr, rt, &c), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(rt->rt_cos, nullptr);
	rt_free(rt);
	while ((got = rts_ifstate_get_next(cl)) != nullptr)
		rts_ifstate_dispose(got, cl);
	rts_ifstate_client_close(cl);
}

} // namespace
