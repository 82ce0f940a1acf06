// The logical-interface index manager: plain mode, engine-local windows,
// shared low bits, the reserve, engine set-up, the engine of a unit, and
// random operations over several engines keeping the per-engine low-bit
// invariant.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "dev/qvthost/qvthost.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "net/if/if_local.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/if/pic.h"
#include "net/route/route.h"

namespace {

constexpr uint32_t W = 16384, MAXI = 65536;
constexpr uint16_t PFE_A = 0x100, PFE_B = 0x200, PFE_C = 0x300;

struct Mgr : ::testing::Test {
	struct itable32 *store = nullptr, *refs = nullptr;
	struct ifl_idx_mgr *m = nullptr;
	ifd_t dev{};
	std::vector<std::unique_ptr<ifl_t>> units;

	void SetUp() override
	{
		fake::reset();
		platform_properties_defaults();
		gi_bias = 0;
		ifl_idx_mgr_debug_level = 1;
		strcpy(dev.ifd_name, "ge-0/0/0");
		dev.ifd_media.ifm_slot = IFM_SLOT_NONE;
	}
	void make(bool engine_local, uint32_t nres = 8, uint32_t npriv = 8)
	{
		wek->wek_props->pfe_local_idx = engine_local;
		struct itable32_params p = {nres, npriv, 0, 0};
		store = itable32_create(&p);
		struct itable32_params q = {0, 0, 0, 0};
		refs = itable32_create(&q);
		itable32_set_maxindex(store, MAXI - 1);
		m = ifl_index_mgr_init(MAXI, W, store, refs, 8);
		ASSERT_NE(m, nullptr);
		ifl_idx_mgr = m;
	}
	void TearDown() override
	{
		ifl_index_mgr_destroy(m);
		ifl_idx_mgr = nullptr;
		itable32_destroy(store);
		itable32_destroy(refs);
		wek->wek_props->pfe_local_idx = 0;
	}
	ifl_t *unit(uint16_t kflags = 0)
	{
		units.push_back(std::make_unique<ifl_t>());
		ifl_t *u = units.back().get();
		u->ifl_dev = &dev;
		u->ifl_subunit = (uint32_t)units.size();
		u->ifl_kflags = kflags;
		return u;
	}
	uint32_t alloc(uint16_t pfe, bool global, int want_err = 0, uint16_t kflags = 0)
	{
		uint32_t idx = 0;
		EXPECT_EQ(ifl_index_alloc(m, unit(kflags), pfe, &idx, global), want_err);
		return idx;
	}
};

TEST_F(Mgr, PlainModeIsTheUnitTable)
{
	make(false);
	EXPECT_EQ(alloc(0, true), 16u);
	EXPECT_EQ(alloc(0, false, 0, IFL_KF_PRIVATE), 8u);
	ASSERT_EQ(itable32_reference_dep(refs, 17), 0);
	EXPECT_EQ(alloc(0, true), 18u) << "a referenced index is skipped";
	EXPECT_EQ(m->global_count, 3u);
	EXPECT_EQ(ifl_index_pfe_init(m, PFE_A, W), 0) << "nothing without engine-local support";
	EXPECT_EQ(m->pfe_list, nullptr);
}

TEST_F(Mgr, EngineLocalWindowsRotateAndGlobalStartsAtZero)
{
	make(true);
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_A, W), 0);
	std::vector<uint32_t> windows;
	for (int i = 0; i < 5; i++)
		windows.push_back(alloc(PFE_A, false) / W);
	EXPECT_EQ(windows, (std::vector<uint32_t>{0, 1, 2, 3, 0}));
	// Global: window 0, past the global map's reserved 0..15, the reserve
	// of low values 16..271 and the local low values 272 and 273.
	EXPECT_EQ(m->reserved_base, 16u);
	EXPECT_EQ(alloc(PFE_A, true), 274u);
	EXPECT_EQ(m->local_count, 5u);
	EXPECT_EQ(m->global_count, 1u);
}

TEST_F(Mgr, TwoEnginesShareALowBitValue)
{
	make(true);
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_A, W), 0);
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_B, W), 0);
	uint32_t x = 1000;
	ASSERT_EQ(ifl_index_insert(m, unit(), PFE_A, x, 0), 0);
	ASSERT_EQ(ifl_index_insert(m, unit(), PFE_B, x + W, 0), 0);
	EXPECT_EQ((uintptr_t)itable32_lookup(m->local_refs, x), 2u);
	EXPECT_EQ(ifl_index_insert(m, unit(), PFE_A, x, 0), 17);
	// A global unit cannot take value x until both are gone.
	ASSERT_EQ(ifl_index_free(m, PFE_A, x, 0), 0);
	EXPECT_EQ((uintptr_t)itable32_lookup(m->local_refs, x), 1u);
	EXPECT_TRUE(ibitmap_free_index(m->all_pfe_map, (int)x) == 0 &&
		    ibitmap_set(m->all_pfe_map, (int)x) == 0)
		<< "still taken for every engine";
	ASSERT_EQ(ifl_index_free(m, PFE_B, x + W, 0), 0);
	EXPECT_EQ(itable32_lookup(m->local_refs, x), nullptr);
	EXPECT_EQ(ibitmap_set(m->all_pfe_map, (int)x), 0) << "free for a global unit again";
}

// The reserved route tables' units (private, so outside the walk of the
// public ones) keep their low-bit values out of every engine's pool: an
// engine's map starts as a copy of the all-engine map.
TEST_F(Mgr, SyncTakesTheReservedRouteTablesIndexes)
{
	make(true);
	ASSERT_EQ(m->reserved_base, 16u);  // low values 0..15 outside the reserve
	for (int n = 0; n < 3; n++) {
		uint32_t idx = get_reserved_rtb_ifll_index(n);
		EXPECT_EQ(idx, (uint32_t)n);
		EXPECT_EQ(ibitmap_set(m->global_map, (int)idx), -1) << "table " << n;
		EXPECT_EQ(ibitmap_set(m->all_pfe_map, (int)(idx % W)), -1) << "table " << n;
	}
	// The unit index 3 (no reserved table here) stays free.
	EXPECT_EQ(ibitmap_set(m->all_pfe_map, 3), 0);
	ASSERT_EQ(ibitmap_free_index(m->all_pfe_map, 3), 0);
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_A, W), 0);
	std::set<uint32_t> low;
	for (int i = 0; i < 8; i++)
		low.insert(alloc(PFE_A, false) % W);
	for (uint32_t v = 0; v < 3; v++)
		EXPECT_EQ(low.count(v), 0u) << "low value " << v << " handed to an engine";
}

TEST_F(Mgr, ReferencedIndexStaysTaken)
{
	make(true);
	uint32_t i = alloc(0, true);
	ASSERT_EQ(itable32_reference_dep(refs, i), 0);
	ASSERT_EQ(ifl_index_free(m, 0, i, 1), 0);
	EXPECT_EQ(ibitmap_set(m->global_map, (int)i), -1) << "kept in the global map";
	EXPECT_NE(alloc(0, true), i);
}

TEST_F(Mgr, PrivateUnitsGetPrivateIndexes)
{
	make(true);
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_A, W), 0);
	EXPECT_EQ(alloc(PFE_A, false, 0, IFL_KF_PRIVATE), 8u);
	EXPECT_EQ(m->local_count, 0u);
}

TEST_F(Mgr, EngineSetUpWidths)
{
	make(true);
	ASSERT_EQ(ifl_index_adj_all_pfe_map(m, 2 * W), 0);
	EXPECT_EQ(m->all_pfe_map->size, (int)(2 * W));
	EXPECT_EQ(ifl_index_pfe_init(m, PFE_A, W), -1) << "narrower than the all-engine map";
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_A, 2 * W), 0);
	uint32_t i = alloc(PFE_A, false);
	EXPECT_EQ(ifl_index_pfe_init(m, PFE_A, 2 * W), 0);
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_A, 4 * W), 0);
	struct pfe_map_t *pm = m->pfe_list;
	EXPECT_EQ(pm->pm_map->size, (int)(4 * W));
	EXPECT_EQ(ibitmap_set(pm->pm_map, (int)(i % (2 * W))), -1) << "the grown map keeps its bits";
	EXPECT_EQ(ifl_index_pfe_init(m, PFE_A, 2 * W), 22);
	EXPECT_EQ(ifl_index_pfe_delete(m, PFE_B), 2);
	EXPECT_EQ(ifl_index_pfe_delete(m, PFE_A), 0);
	EXPECT_EQ(m->pfe_list, nullptr);
	EXPECT_EQ(m->pfe_slots[0], 1) << "slot 0 stays set";
	// Narrowing the all-engine map is refused only on a master.
	EXPECT_EQ(ifl_index_adj_all_pfe_map(m, W), 0);
	qvt_cap_p[QVT_CAP_MASTER] = 1;
	EXPECT_EQ(ifl_index_adj_all_pfe_map(m, W), 22);
	qvt_cap_p[QVT_CAP_MASTER] = 0;
}

TEST_F(Mgr, FullAllEngineMapUsesTheReserve)
{
	make(true);
	std::vector<uint32_t> got;
	// Every low value but the reserve's 256 and the reserved route
	// tables' 3.
	for (uint32_t n = 0; n < W - 256 - 3; n++)
		got.push_back(alloc(0, true));
	uint32_t r = alloc(0, true);
	EXPECT_EQ(r % W, m->reserved_base) << "the first reserved value";
	EXPECT_EQ(m->reserved_used[0] & 1, 1);
	ASSERT_EQ(ifl_index_free(m, 0, r, 1), 0);
	EXPECT_EQ(m->reserved_used[0] & 1, 0) << "back to the reserve";
	EXPECT_EQ(ibitmap_set(m->all_pfe_map, (int)m->reserved_base), -1) << "held again";
}

// The reserve is taken one value at a time from its first, and a value
// freed goes back to it; past the whole reserve a global allocation fails.
TEST_F(Mgr, ReserveIsTakenInOrderUntilItIsGone)
{
	make(true);
	for (uint32_t n = 0; n < W - 256 - 3; n++)
		alloc(0, true);
	std::vector<uint32_t> res;
	for (uint32_t k = 0; k < 256; k++) {
		uint32_t r = alloc(0, true);
		ASSERT_EQ(r, m->reserved_base + k) << k << ": window 0, the reserve's next value";
		res.push_back(r);
	}
	for (uint32_t b = 0; b < 32; b++)
		EXPECT_EQ(m->reserved_used[b], 0xff) << "byte " << b;
	ifl_idx_mgr_debug_level = 1;
	fake::console.clear();
	alloc(0, true, ENOMEM);
	EXPECT_NE(fake::console.find("Even global reserved pool is also full"), std::string::npos);
	for (uint32_t k : {9u, 15u, 17u})
		ASSERT_EQ(ifl_index_free(m, 0, res[k], 1), 0);
	EXPECT_EQ(m->reserved_used[1], 0x7d) << "values 9 and 15 back in the reserve";
	EXPECT_EQ(m->reserved_used[2], 0xfd) << "value 17 back in the reserve";
	for (uint32_t k : {9u, 15u, 17u})
		EXPECT_EQ(alloc(0, true) % W, m->reserved_base + k);
}

// An engine-local allocation asked to find the engine itself uses the
// unit's engine; a unit without one is given a global index.
TEST_F(Mgr, DerivedEngineOrGlobal)
{
	make(true);
	ASSERT_EQ(ifl_index_pfe_init(m, 0x500, W), 0);
	dev.ifd_media.ifm_slot = 5;
	alloc(IFL_PFE_ID_DERIVE, false);
	EXPECT_EQ(m->local_count, 1u);
	EXPECT_EQ(m->global_count, 0u);
	dev.ifd_media.ifm_slot = IFM_SLOT_NONE;
	alloc(IFL_PFE_ID_DERIVE, false);
	EXPECT_EQ(m->local_count, 1u);
	EXPECT_EQ(m->global_count, 1u);
}

// Every message is an error-priority line shown only above a debug level:
// warnings above 1, entry traces above 4, success traces above 5.
TEST_F(Mgr, DebugLevelsGateTheMessages)
{
	make(true);
	struct Row {
		int level;
		bool warn, entry, done;
	} rows[] = {{0, false, false, false}, {1, false, false, false}, {2, true, false, false},
		    {4, true, false, false},  {5, true, true, false},   {6, true, true, true}};
	for (const Row &r : rows) {
		ifl_idx_mgr_debug_level = r.level;
		fake::console.clear();
		alloc(PFE_C, false);   // no record for the engine: a global index
		EXPECT_EQ(fake::console.find("no pfe entry for pfe_id") != std::string::npos, r.warn)
		    << r.level;
		EXPECT_EQ(fake::console.find("ifl_index_alloc entry") != std::string::npos, r.entry)
		    << r.level;
		EXPECT_EQ(fake::console.find("returning err 0") != std::string::npos, r.done)
		    << r.level;
	}
	ifl_idx_mgr_debug_level = 1;
}

// Without engine-local support a successful allocation is traced from
// level 5 on.
TEST_F(Mgr, PlainAllocationTraceFromLevelFive)
{
	make(false);
	for (int level : {4, 5}) {
		ifl_idx_mgr_debug_level = level;
		fake::console.clear();
		alloc(0, true);
		EXPECT_EQ(fake::console.find("returning idx") != std::string::npos, level == 5)
		    << level;
	}
	ifl_idx_mgr_debug_level = 1;
}

// Freeing gives the low values back: an engine-local index on its engine
// (and for every engine once no local use is left), a global one on every
// engine; a private index below the reserve only leaves the unit table.
TEST_F(Mgr, FreeGivesLowValuesBack)
{
	make(true);
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_A, W), 0);
	ASSERT_EQ(ifl_index_pfe_init(m, PFE_B, W), 0);
	auto engine = [&](uint16_t id) {
		for (struct pfe_map_t *pm = m->pfe_list; pm != nullptr; pm = pm->pm_next)
			if (pm->pm_pfe_id == id)
				return pm->pm_map;
		ADD_FAILURE() << "no engine " << id;
		return (struct ibitmap *)nullptr;
	};
	auto taken = [](struct ibitmap *b, uint32_t i) {
		return (b->leaf[i / 32] >> (i % 32)) & 1;
	};
	uint32_t i = alloc(PFE_A, false);
	uint32_t low = i % W;
	ASSERT_TRUE(taken(engine(PFE_A), low));
	ASSERT_TRUE(taken(m->all_pfe_map, low));
	ASSERT_EQ(ifl_index_free(m, PFE_A, i, 0), 0);
	EXPECT_FALSE(taken(engine(PFE_A), low));
	EXPECT_FALSE(taken(m->all_pfe_map, low)) << "no local use of the value is left";
	EXPECT_FALSE(taken(m->global_map, i));
	EXPECT_EQ(m->local_count, 0u);

	uint32_t g = alloc(0, true);
	uint32_t gl = g % W;
	ASSERT_TRUE(taken(engine(PFE_A), gl) && taken(engine(PFE_B), gl));
	ASSERT_EQ(ifl_index_free(m, 0, g, 1), 0);
	EXPECT_FALSE(taken(engine(PFE_A), gl));
	EXPECT_FALSE(taken(engine(PFE_B), gl));
	EXPECT_FALSE(taken(m->all_pfe_map, gl));
	EXPECT_EQ(m->global_count, 0u);

	// A local free naming an engine without record frees as global.
	uint32_t j = alloc(PFE_B, false);
	ifl_idx_mgr_debug_level = 4;
	fake::console.clear();
	ASSERT_EQ(ifl_index_free(m, PFE_C, j, 0), 0);
	EXPECT_NE(fake::console.find("ifl_index_free lookup failed"), std::string::npos);
	EXPECT_FALSE(taken(engine(PFE_B), j % W));
	ifl_idx_mgr_debug_level = 1;

	uint32_t p = alloc(PFE_A, false, 0, IFL_KF_PRIVATE);
	ASSERT_LT(p, m->reserved_base);
	uint32_t before = m->global_count;
	ASSERT_EQ(ifl_index_free(m, PFE_A, p, 0), 0);
	EXPECT_EQ(m->global_count, before - 1);
	EXPECT_TRUE(taken(m->global_map, p)) << "the private area stays out of the pools";
}

TEST_F(Mgr, EngineOfAUnit)
{
	make(false);
	struct pic_card pic{};
	pic.pic_fpc_slot = 3;
	ifl_t *u = unit();
	uint16_t id = 0;
	dev.ifd_pic = &pic;
	EXPECT_EQ(get_pfe_id_from_ifl(u, &id), 0);
	EXPECT_EQ(id, 0x300);
	dev.ifd_pic = nullptr;
	dev.ifd_media.ifm_slot = 5;
	EXPECT_EQ(get_pfe_id_from_ifl(u, &id), 0);
	EXPECT_EQ(id, 0x500);
	// A pseudo device's unit takes its underlying unit's engine.
	ifd_t pseudo{};
	pseudo.ifd_media.ifm_slot = IFM_SLOT_NONE;
	pseudo.ifd_media.ifm_porttype = 67;
	ifl_t *v = unit();
	v->ifl_dev = &pseudo;
	ASSERT_EQ(itable32_insert(store, u, 40), 0);
	v->ifl_index = 41;
	v->ifl_uifl_index = 40;
	EXPECT_EQ(get_pfe_id_from_ifl(v, &id), 0);
	EXPECT_EQ(id, 0x500);
	// Two stacked units naming each other: a bounded answer, not a crash.
	ifl_t *w = unit();
	w->ifl_dev = &pseudo;
	w->ifl_index = 40;
	w->ifl_uifl_index = 41;
	itable32_remove(store, 40);
	ASSERT_EQ(itable32_insert(store, w, 40), 0);
	ASSERT_EQ(itable32_insert(store, v, 41), 0);
	EXPECT_EQ(get_pfe_id_from_ifl(v, &id), -1);
	ifl_t orphan{};
	EXPECT_EQ(get_pfe_id_from_ifl(&orphan, &id), -1);
}

bool in_global_map(const struct ifl_idx_mgr *m, uint32_t i)
{
	return (m->global_map->leaf[i / 32] >> (i % 32)) & 1;
}

// Routes' references on unit indexes: counted while the unit lives, the
// last one returning an index whose unit is gone (and not merely
// invalidated) to the bitmap when indexes are recycled.
TEST_F(Mgr, RouteReferencesKeepAnIndexUntilTheLastGoes)
{
	struct Row {
		const char *what;
		bool recycle;
		int unit_after;   // 0 freed, 1 kept, 2 invalidated
		bool taken_after;
	} rows[] = {
	    {"recycled once the unit is gone", true, 0, false},
	    {"kept while the unit lives", true, 1, true},
	    {"kept while the unit is only invalidated", true, 2, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		make(true);
		struct itable32 *saved = iftable[0];
		iftable[0] = store;
		wek->wek_props->pfe_local_idx = r.recycle;
		uint32_t idx = alloc(0, true);
		ASSERT_TRUE(in_global_map(m, idx));
		EXPECT_EQ(rt_prefix_ifl_index_ref(nullptr, 0, 24, 1), 0);
		EXPECT_EQ(rt_prefix_ifl_index_ref(nullptr, 0xffffffffu, 24, 1), 0);
		EXPECT_EQ(rt_prefix_ifl_index_ref(nullptr, idx + 1, 24, 1), 0);
		EXPECT_EQ(ifl_index_ref_get(m, idx + 1), 0u) << "no unit, no count";
		ASSERT_EQ(rt_prefix_ifl_index_ref(nullptr, idx, 24, 1), 0);
		ASSERT_EQ(rt_prefix_ifl_index_ref(nullptr, idx, 32, 1), 0);
		EXPECT_EQ(ifl_index_ref_get(m, idx), 2u);
		EXPECT_EQ(rt_prefix_ifl_index_ref(nullptr, idx, 24, 0), 0);
		EXPECT_EQ(ifl_index_ref_get(m, idx), 1u);
		if (r.unit_after == 0)
			ASSERT_EQ(ifl_index_free(m, 0, idx, 1), 0);
		else if (r.unit_after == 2) {
			ASSERT_EQ(itable32_invalidate(store, idx), 0);
		}
		EXPECT_TRUE(in_global_map(m, idx)) << "a counted index stays taken";
		EXPECT_EQ(rt_prefix_ifl_index_ref(nullptr, idx, 32, 0), 0);
		EXPECT_EQ(ifl_index_ref_get(m, idx), 0u);
		EXPECT_EQ(itable32_lookup(refs, idx), nullptr) << "the count entry goes";
		EXPECT_EQ(in_global_map(m, idx), r.taken_after);
		EXPECT_EQ(rt_prefix_ifl_index_ref(nullptr, idx, 32, 0), 0) << "no count: nothing";
		iftable[0] = saved;
		TearDown();
		m = nullptr;
		store = refs = nullptr;
	}
}

TEST_F(Mgr, DebugLevelFromTheEnvironment)
{
	kfix::EnvBlock env;
	env.load({"debug.ifl_idx_mgr_debug=6"});
	make(false);
	EXPECT_EQ(ifl_idx_mgr_debug_level, 6);
	fake::console.clear();
	alloc(0, true);
	EXPECT_NE(fake::console.find("returning idx 16 (range 8) for ifl ge-0/0/0\n"),
		  std::string::npos);
}

TEST_F(Mgr, RandomOperationsKeepLowBitsUniquePerEngine)
{
	make(true);
	const uint16_t engines[] = {PFE_A, PFE_B, PFE_C};
	for (uint16_t e : engines)
		ASSERT_EQ(ifl_index_pfe_init(m, e, W), 0);
	struct Live {
		uint16_t pfe;   // 0: global
		uint32_t idx;
	};
	std::vector<Live> live;
	std::mt19937 rng(7);
	auto check = [&]() {
		for (uint16_t e : engines) {
			std::set<uint32_t> lows;
			for (const Live &l : live)
				if (l.pfe == 0 || l.pfe == e)
					if (!lows.insert(l.idx % W).second)
						return ::testing::AssertionFailure()
						       << "engine " << e << " low bits " << l.idx % W;
		}
		return ::testing::AssertionSuccess();
	};
	for (int step = 0; step < 3000; step++) {
		if (live.size() < 200 || rng() % 3 != 0) {
			bool global = rng() % 4 == 0;
			uint16_t e = global ? 0 : engines[rng() % 3];
			uint32_t idx = 0;
			int err = ifl_index_alloc(m, unit(), e, &idx, global);
			if (err == 0)
				live.push_back({e, idx});
		} else {
			size_t k = rng() % live.size();
			ASSERT_EQ(ifl_index_free(m, live[k].pfe, live[k].idx, live[k].pfe == 0), 0);
			live.erase(live.begin() + (long)k);
		}
		ASSERT_TRUE(check()) << "step " << step;
	}
	EXPECT_EQ(m->global_count + m->local_count, live.size());
}

} // namespace
