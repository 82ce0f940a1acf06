// Generic configuration blobs through their type-72 handler: keys and
// ids, walks, dependencies on blobs and interfaces with pending deletes
// against a model, the store fallback, the replica and peer-count
// refusals, the type-86 statistics request, the statistics report and
// replication order, retrospect and add-time masks by client type.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/route/rtsock.h"
#include "net/lookup/patricia.h"
#include "netrtsock/feature/rtsock_gencfg.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "vm/uma_int.h"

extern "C" uma_zone_t gencfg_zone; // the blobs' zone
#include "vm/redzone.h"

using ifstest::IfsTest;

namespace {

struct Dep {
	uint8_t flags = GENCFG_DEP_BY_KEY | GENCFG_DEP_RESOLVE;
	uint8_t type = GENCFG_DEP_BLOB;
	uint16_t major = 2, minor = 1;
	std::string data;
};

struct Req {
	int op = 1;
	uint16_t major = 2, minor = 1;
	uint32_t flags = GENCFG_F_KEY;
	uint32_t id = 0;
	std::string key, data;
	std::vector<Dep> deps;
	uint16_t store = 0;
	uint16_t tag = 0;
	std::vector<gencfg_peerinfo> peers;
	// An envelope without the peer list: the two legacy peer values.
	bool legacy_peers = false;
	uint16_t peer = 0, peer2 = 0;
	uint8_t peer_flags = 0;
};

struct GenCfg : IfsTest {
	struct mbuf *list = nullptr;
	uint32_t extra = 0; // flags every request carries
	bool no_perms = false; // a socket granted no operation
	void SetUp() override
	{
		IfsTest::SetUp();
		if (gencfg_id_table == nullptr)
			rts_gencfg_init(nullptr);
		memset(gencfg_blob_stats, 0, sizeof(gencfg_blob_stats));
	}
	void TearDown() override
	{
		free_list();
		EXPECT_EQ(gencfg_root.root, nullptr) << "a case left blobs behind";
		IfsTest::TearDown();
	}
	void free_list()
	{
		while (list != nullptr) {
			struct mbuf *n = list->m_nextpkt;
			list->m_nextpkt = nullptr;
			rtsm_mbuf_free(list);
			list = n;
		}
	}
	// A daemon's socket: every operation permitted.
	static routecb_t writer()
	{
		routecb_t cb{};
		cb.rtcb_slave_perms = (decltype(cb.rtcb_slave_perms))~0u;
		cb.rtcb_master_perms = (decltype(cb.rtcb_master_perms))~0u;
		cb.rtcb_local_perms = (decltype(cb.rtcb_local_perms))~0u;
		return cb;
	}
	int send(const Req &r)
	{
		gencfg_msg m = {};
		m.gencfg_hdr.rtm_version = RTS_GENCFG_VERSION;
		m.gencfg_hdr.rtm_type = RTS_GENCFG_MSG_TYPE;
		m.gencfg_hdr.rtm_op = (uint8_t)r.op;
		m.gencfg_hdr.rtm_seq = 7;
		m.gencfg_major_type = r.major;
		m.gencfg_minor_type = r.minor;
		m.gencfg_flags = r.flags | extra | (r.deps.empty() ? 0 : GENCFG_F_DEPS);
		m.gencfg_id = r.id;
		m.gencfg_key = {(uint8_t *)r.key.data(), (uint32_t)r.key.size()};
		m.gencfg_blob = {(uint8_t *)r.data.data(), (uint32_t)r.data.size()};
		m.gencfg_mem_mgr = r.store;
		m.gencfg_stored = r.tag;
		std::vector<gencfg_depinfo> d(r.deps.size());
		for (size_t i = 0; i < d.size(); i++) {
			d[i].dep_flags = r.deps[i].flags;
			d[i].dep_type = r.deps[i].type;
			d[i].dep_major_type = r.deps[i].major;
			d[i].dep_minor_type = r.deps[i].minor;
			d[i].dep_key = {(uint8_t *)r.deps[i].data.data(), (uint32_t)r.deps[i].data.size()};
		}
		m.gencfg_deps = {d.data(), (uint32_t)d.size()};
		m.gencfg_peers = {(gencfg_peerinfo *)r.peers.data(), (uint32_t)r.peers.size()};
		routecb_t cb = writer();
		if (no_perms)
			cb.rtcb_slave_perms = cb.rtcb_master_perms = cb.rtcb_local_perms = 0;
		gencfg_msg_map map = {};
		map.bits3 = 1;   // the store selector is there
		if (r.legacy_peers) {
			m.gencfg_peer_index = r.peer;
			m.gencfg_peer2_index = r.peer2;
			m.gencfg_peer_flags = r.peer_flags;
			cb.rtcb_cur_map = &map;
		}
		free_list();
		return rts_gencfgmproc(&m, &list, &cb);
	}
	int add(const std::string &key, const std::string &data = "d", std::vector<Dep> deps = {})
	{
		Req r;
		r.key = key;
		r.data = data;
		r.deps = std::move(deps);
		return send(r);
	}
	int del(const std::string &key, uint16_t major = 2)
	{
		Req r;
		r.op = 3;
		r.key = key;
		r.major = major;
		return send(r);
	}
	static gencfg_t *find(const std::string &key, uint16_t major = 2, uint16_t minor = 1)
	{
		return gencfg_find_key(major, minor, (const uint8_t *)key.data(), (uint32_t)key.size());
	}
	static Dep on(const std::string &key) { return Dep{.data = key}; }
	const gencfg_msg *reply() const { return list != nullptr ? mtod(list, const gencfg_msg *) : nullptr; }
	static std::string bytes(const idl_bytes &b) { return std::string((const char *)b.data, b.len); }
};

TEST_F(GenCfg, AddGetChangeDeleteByKeyAndId)
{
	Req r;
	r.key = "alpha";
	r.data = "payload";
	r.flags = GENCFG_F_KEY | GENCFG_F_ID;
	r.tag = 0x55;
	r.op = 8; // an add answered as a get
	ASSERT_EQ(send(r), 0);
	ASSERT_NE(reply(), nullptr);
	EXPECT_EQ(reply()->gencfg_hdr.rtm_op, 1);
	EXPECT_EQ(reply()->gencfg_hdr.rtm_seq, 7u);
	EXPECT_EQ(reply()->gencfg_hdr.rtm_version, 105);
	EXPECT_EQ(bytes(reply()->gencfg_blob), "payload");
	EXPECT_EQ(bytes(reply()->gencfg_key), "alpha");
	EXPECT_EQ(reply()->gencfg_stored, 0x55);
	uint32_t id = reply()->gencfg_id;
	EXPECT_NE(id, 0u);
	EXPECT_EQ(send(r), EEXIST);
	// By id alone.
	Req g;
	g.op = 4;
	g.flags = GENCFG_F_ID;
	g.id = id;
	ASSERT_EQ(send(g), 0);
	EXPECT_EQ(bytes(reply()->gencfg_key), "alpha");
	// Change the data; 1, 2 and 3 reply nothing.
	Req c = r;
	c.op = 2;
	c.data = std::string(3000, 'x');
	ASSERT_EQ(send(c), 0);
	EXPECT_EQ(list, nullptr);
	g.flags = GENCFG_F_KEY;
	g.key = "alpha";
	ASSERT_EQ(send(g), 0);
	EXPECT_EQ(bytes(reply()->gencfg_blob), c.data);
	// A change answered as a get (9) replies with operation 2 and the new data.
	Req c9 = r;
	c9.op = 9;
	c9.data = "nine";
	ASSERT_EQ(send(c9), 0);
	ASSERT_NE(reply(), nullptr);
	EXPECT_EQ(reply()->gencfg_hdr.rtm_op, 2);
	EXPECT_EQ(reply()->gencfg_hdr.rtm_seq, 7u);
	EXPECT_EQ(bytes(reply()->gencfg_blob), "nine");
	EXPECT_EQ(send(c9), 0) << "a change of an existing blob, not an add";
	// Operations 0, 6 and 7 do nothing; the handler serves 1 to 5, 8 and 9.
	for (int op : {0, 6, 7}) {
		Req n = r;
		n.op = op;
		EXPECT_EQ(send(n), EOPNOTSUPP);
		gencfg_msg m = {};
		m.gencfg_hdr.rtm_op = (uint8_t)op;
		m.gencfg_major_type = 2;
		gencfg_t *out = nullptr;
		EXPECT_EQ(gencfg_request(&m, &out), 0);
		EXPECT_EQ(out, nullptr);
	}
	ASSERT_EQ(del("alpha"), 0);
	EXPECT_EQ(send(g), ENOENT);
	EXPECT_EQ(del("alpha"), ENOENT);
	EXPECT_EQ(gencfg_find_id(id), nullptr);
}

// The blob limit: a write at or below the default is refused and changes
// nothing; a larger one becomes the zone's item limit.
TEST_F(GenCfg, BlobLimitSettingReachesTheZone)
{
	kfix::sysctl_tree();
	uma_keg_t keg = gencfg_zone->uz_keg;
	auto zone_covers = [&](u_int n) {
		// the fewest slabs that hold n items
		return keg->uk_maxpages * keg->uk_ipers >= n &&
		       (keg->uk_maxpages - 1) * keg->uk_ipers < n;
	};
	const u_int saved = nmbgencfgblobs;
	ASSERT_TRUE(zone_covers(saved));
	struct {
		u_int write;
		int error;
		u_int after;
	} rows[] = {{5, EINVAL, saved},		{0, EINVAL, saved},	  {1000000, EINVAL, saved},
		    {1000001, 0, 1000001},	{4000000, 0, 4000000},	  {1000000, EINVAL, 4000000}};
	for (const auto &r : rows) {
		u_int v = r.write;
		EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.nmbgencfgblobs", nullptr, nullptr, &v,
					      sizeof v, nullptr, 0),
			  r.error)
		    << r.write;
		u_int got = 0;
		size_t len = sizeof got;
		ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.nmbgencfgblobs", &got, &len, nullptr, 0,
					      nullptr, 0),
			  0);
		EXPECT_EQ(got, r.after) << r.write;
		EXPECT_TRUE(zone_covers(r.after)) << r.write;
	}
	nmbgencfgblobs = saved;
	uma_zone_set_max(gencfg_zone, (int)saved);
}

// A delete that first replaces the data counts that as a change, and the
// blob's data leaves the statistics with it.
TEST_F(GenCfg, DeleteReplacingTheDataCountsAChange)
{
	Req r;
	r.key = "d";
	r.data = "twelve bytes";
	ASSERT_EQ(send(r), 0);
	const struct gencfg_blob_stats &st = gencfg_blob_stats[2];
	EXPECT_EQ(st.gbs_data_size, 12u);
	Req d = r;
	d.op = 3;
	d.flags |= GENCFG_F_DEL_DATA;
	d.data = "four";
	ASSERT_EQ(send(d), 0);
	EXPECT_EQ(st.gbs_changes, 1u);
	EXPECT_EQ(st.gbs_deletes, 1u);
	EXPECT_EQ(find("d"), nullptr);
}

TEST_F(GenCfg, MajorTypeRows)
{
	struct {
		uint16_t major;
		int op;
		int want;
	} const cases[] = {
	    {0, 1, EOPNOTSUPP}, {0, 5, ENOENT},  {13, 1, EOPNOTSUPP}, {17, 4, EOPNOTSUPP},
	    {38, 1, EOPNOTSUPP}, {50, 1, EINVAL}, {8191, 4, EINVAL},   {8192, 1, 0},
	    {65535, 1, 0},       {49, 1, 0},
	};
	for (auto &c : cases) {
		Req r;
		r.major = c.major;
		r.op = c.op;
		r.key = "k";
		EXPECT_EQ(send(r), c.want) << c.major << " op " << c.op;
	}
	// 8192 and above share row 50.
	EXPECT_EQ(gencfg_blob_stats[50].gbs_adds, 2u);
	EXPECT_EQ(rts_gencfg_set_majortype_handler(100, &default_gencfg_procs), EINVAL);
	EXPECT_EQ(del("k", 8192), 0);
	EXPECT_EQ(del("k", 65535), 0);
	EXPECT_EQ(del("k", 49), 0);
}

TEST_F(GenCfg, GetNextRanges)
{
	std::vector<std::pair<uint16_t, uint16_t>> types = {{2, 1}, {2, 1}, {2, 2}, {3, 1}};
	int i = 0;
	for (auto [major, minor] : types) {
		Req r;
		r.major = major;
		r.minor = minor;
		r.key = "k" + std::to_string(i++);
		ASSERT_EQ(send(r), 0);
	}
	auto walk = [&](uint32_t flags, uint16_t major, uint16_t minor) {
		std::vector<std::string> seen;
		Req r;
		r.op = 5;
		r.flags = flags;
		r.major = major;
		r.minor = minor;
		while (send(r) == 0) {
			seen.push_back(bytes(reply()->gencfg_key));
			r.key = seen.back();
			r.major = reply()->gencfg_major_type;
			r.minor = reply()->gencfg_minor_type;
			r.flags = flags | GENCFG_F_KEY;
			r.flags &= ~GENCFG_F_WALK_ALL;
			if (flags & GENCFG_F_WALK_ALL)
				r.flags |= GENCFG_F_WALK_ALL;
		}
		return seen;
	};
	EXPECT_EQ(walk(0, 2, 1), (std::vector<std::string>{"k0", "k1"}));
	EXPECT_EQ(walk(GENCFG_F_WALK_MAJOR, 2, 1), (std::vector<std::string>{"k0", "k1", "k2"}));
	EXPECT_EQ(walk(GENCFG_F_WALK_ALL, 0, 0).size(), 4u);
	for (int j = 0; j < 4; j++) {
		Req d;
		d.op = 3;
		d.major = types[j].first;
		d.minor = types[j].second;
		d.key = "k" + std::to_string(j);
		EXPECT_EQ(send(d), 0);
	}
}

// Requests the kernel must refuse rather than trust.
TEST_F(GenCfg, OutsideInputRefusals)
{
	// A key the key tree cannot hold.
	EXPECT_EQ(add(std::string(GENCFG_MAX_KEY + 1, 'k')), EINVAL);
	ASSERT_EQ(add(std::string(GENCFG_MAX_KEY, 'k')), 0);
	EXPECT_EQ(del(std::string(GENCFG_MAX_KEY, 'k')), 0);
	// A blob made to depend on itself.
	ASSERT_EQ(add("self"), 0);
	Req c;
	c.op = 2;
	c.key = "self";
	c.flags = GENCFG_F_KEY | GENCFG_F_DEPS_ONLY;
	c.deps = {on("self")};
	EXPECT_EQ(send(c), ENOENT);
	EXPECT_EQ(find("self")->gencfg_dependents, 0u);
	EXPECT_EQ(del("self"), 0);
	// On a replica a proxy its peer never sent is refused, not fatal.
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	Dep d;
	d.flags = GENCFG_DEP_RESOLVE;
	d.type = GENCFG_DEP_NH;
	d.data = std::string("\x10\x27\0\0", 4);
	EXPECT_EQ(add("needs-proxy", "x", {d}), ENOENT);
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(find("needs-proxy"), nullptr);
}

// No memory for the peer records: the add fails whole and stores nothing.
TEST_F(GenCfg, PeerRecordsWithoutMemoryFailTheAdd)
{
	Req r;
	r.key = "peers";
	r.peers.resize(3);   // 36 bytes of records, a size nothing else here asks for
	for (auto &p : r.peers)
		p.peer_type = 1;
	// The hook is one-shot: it re-arms itself until the records' own
	// allocation, which fails; the next one restores the budget.
	struct Arm {
		static void hook(unsigned long size)
		{
			if (size == 3 * sizeof(gencfg_peerinfo)) {
				fake::malloc_budget = 0;
				fake::malloc_hook = [](unsigned long) { fake::malloc_budget = -1; };
			} else {
				fake::malloc_hook = hook;
			}
		}
	};
	fake::malloc_hook = Arm::hook;
	EXPECT_EQ(send(r), ENOMEM);
	fake::malloc_hook = nullptr;
	fake::malloc_budget = -1;
	EXPECT_EQ(find("peers"), nullptr);
}

TEST_F(GenCfg, UnresolvableDependencyLeavesNothing)
{
	ASSERT_EQ(add("base"), 0);
	struct gencfg_blob_stats before = gencfg_blob_stats[2];
	EXPECT_EQ(add("child", "d", {on("base"), on("missing")}), ENOENT);
	EXPECT_EQ(find("child"), nullptr);
	EXPECT_EQ(find("base")->gencfg_dependents, 0u);
	EXPECT_EQ(memcmp(&before, &gencfg_blob_stats[2], sizeof before), 0);
	Dep bad = on("base");
	bad.type = 52;
	EXPECT_EQ(add("child", "d", {bad}), EINVAL);
	EXPECT_EQ(del("base"), 0);
}

// Random adds, deletes and dependency changes against a model of which
// blobs exist, which are pending and which dependencies hold them.
TEST_F(GenCfg, DependencyAndPendingDeleteSequencesMatchTheModel)
{
	std::mt19937 rng(13);
	const int kKeys = 8;
	struct M {
		bool exists = false, pending = false;
		std::set<int> deps; // what it depends on
	};
	std::vector<M> model(kKeys);
	auto name = [](int k) { return "b" + std::to_string(k); };
	auto dependents = [&](int k) {
		int n = 0;
		for (auto &m : model)
			n += m.exists && m.deps.count(k);
		return n;
	};
	// A pending blob goes once nothing depends on it.
	std::function<void(int)> settle = [&](int k) {
		if (model[k].exists && model[k].pending && dependents(k) == 0) {
			model[k].exists = false;
			std::set<int> d = model[k].deps;
			model[k] = M{};
			for (int t : d)
				settle(t);
		}
	};
	for (int step = 0; step < 400; step++) {
		int k = (int)(rng() % kKeys);
		int what = (int)(rng() % 3);
		if (what == 0) {
			std::vector<Dep> deps;
			std::set<int> ds;
			bool ok = true;
			for (int t = 0; t < kKeys; t++)
				if (t != k && rng() % 4 == 0) {
					deps.push_back(on(name(t)));
					ds.insert(t);
					ok = ok && model[t].exists;
				}
			int want = model[k].exists ? EEXIST : ok ? 0 : ENOENT;
			ASSERT_EQ(add(name(k), "x", deps), want) << step;
			if (want == 0)
				model[k] = M{true, false, ds};
		} else if (what == 1) {
			ASSERT_EQ(del(name(k)), model[k].exists ? 0 : ENOENT) << step;
			if (model[k].exists) {
				// A pending blob deleted again drops nothing more.
				std::set<int> d = model[k].deps;
				model[k].pending = true;
				model[k].deps.clear();
				settle(k);
				for (int t : d)
					settle(t);
			}
		} else if (model[k].exists) {
			// Drop every dependency.
			Req r;
			r.op = 2;
			r.key = name(k);
			r.flags = GENCFG_F_KEY | GENCFG_F_DEPS | GENCFG_F_DEPS_ONLY;
			ASSERT_EQ(send(r), 0);
			std::set<int> d = model[k].deps;
			model[k].deps.clear();
			for (int t : d)
				settle(t);
		}
		for (int t = 0; t < kKeys; t++) {
			gencfg_t *g = find(name(t));
			ASSERT_EQ(g != nullptr, model[t].exists) << "step " << step << " key " << t;
			if (g == nullptr)
				continue;
			EXPECT_EQ((g->gencfg_flags & GENCFG_F_PENDING) != 0, model[t].pending) << step;
			EXPECT_EQ(g->gencfg_dependents, (uint32_t)dependents(t)) << step;
		}
	}
	// Deleting in dependency order empties the store.
	for (int round = 0; round < kKeys; round++)
		for (int t = 0; t < kKeys; t++)
			if (find(name(t)) != nullptr && !(find(name(t))->gencfg_flags & GENCFG_F_PENDING))
				del(name(t));
	uint32_t pending = 0;
	for (auto &s : gencfg_blob_stats)
		pending += s.gbs_pending;
	EXPECT_GT(pending, 0u);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_adds, gencfg_blob_stats[2].gbs_deletes);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_total_size, 0u);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_data_size, 0u);
}

TEST_F(GenCfg, PhysicalStoreFallsBackAndStatisticsFollow)
{
	// A physical-page store without an object takes nothing.
	struct vm_object *saved = phys_mem_allocator.pm_obj;
	phys_mem_allocator.pm_obj = nullptr;
	Req r;
	r.key = "big";
	r.data = std::string(5000, 'q');
	r.store = 1;
	r.op = 8;
	ASSERT_EQ(send(r), 0);
	EXPECT_EQ(reply()->gencfg_mem_mgr, 0);
	EXPECT_EQ(bytes(reply()->gencfg_blob), r.data);
	EXPECT_EQ(find("big")->gencfg_store, &default_mem_mgr);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_data_size, 5000u);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_ext_size, 0u);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_total_size, 5000u + 3 + 5);
	char text[6656];
	int n = gencfg_stats_text(text, sizeof text);
	EXPECT_LT(n, (int)sizeof text);
	EXPECT_NE(strstr(text, "     1       0      0       0      5000       5008         0\n"), nullptr)
	    << text;
	EXPECT_NE(strstr(text, "         --Total--     1       0"), nullptr) << text;
	EXPECT_EQ(del("big"), 0);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_total_size, 0u);
	phys_mem_allocator.pm_obj = saved;
}

TEST_F(GenCfg, ReplicaAndPeerRefusals)
{
	Req r;
	r.key = "rep";
	r.flags = GENCFG_F_KEY | GENCFG_F_ID;
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	r.id = 0;
	EXPECT_EQ(send(r), EINVAL); // a daemon's id 0 on a replica
	r.id = 77;
	EXPECT_EQ(send(r), 0);
	EXPECT_EQ(find("rep")->gencfg_id, 77u);
	Req r2 = r;
	r2.key = "rep2";
	EXPECT_EQ(send(r2), EEXIST); // found by its id
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(del("rep"), 0);
	Req p;
	p.key = "peers";
	p.peers.resize(256);
	EXPECT_EQ(send(p), EINVAL);
	p.peers.resize(255);
	p.op = 8;
	ASSERT_EQ(send(p), 0);
	EXPECT_EQ(reply()->gencfg_peers.count, 255u);
	EXPECT_EQ(del("peers"), 0);
	EXPECT_EQ(find("rep2"), nullptr);
}

// The type-86 request as a daemon writes it: the 64-byte fixed part,
// then the key and the statistics to store.
struct Stats86 : GenCfg {
	static std::vector<uint8_t> msg(int op, const std::string &key, const std::string &stats,
					uint16_t pfe_flags = 0, uint16_t pfe_value = 0)
	{
		std::vector<uint8_t> b(64 + key.size() + stats.size());
		auto w16 = [&](int off, uint16_t v) { memcpy(&b[off], &v, 2); };
		auto w32 = [&](int off, uint32_t v) { memcpy(&b[off], &v, 4); };
		b[4] = 105, b[5] = 86, b[6] = (uint8_t)op;
		w32(8, (uint32_t)b.size());
		w32(12, 44);
		w16(20, 64);
		w16(24, 2), w16(26, 1);
		w16(28, (uint16_t)key.size()), w16(30, 64);
		w16(42, (uint16_t)stats.size()), w16(44, (uint16_t)(64 + key.size()));
		w32(48, GENCFG_F_KEY);
		w16(60, pfe_value), w16(62, pfe_flags);
		memcpy(&b[64], key.data(), key.size());
		memcpy(&b[64 + key.size()], stats.data(), stats.size());
		return b;
	}
	int call(const std::vector<uint8_t> &b, std::vector<uint8_t> *out = nullptr)
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = 0;
		m->m_pkthdr.len = 0;
		m_copyback(m, 0, (int)b.size(), (caddr_t)b.data());
		struct mbuf *rep = nullptr;
		routecb_t cb = writer();
		int e = rts_gencfg_statsmproc(m, &rep, &cb);
		if (rep != nullptr && out != nullptr) {
			out->resize((size_t)rep->m_pkthdr.len);
			m_copydata(rep, 0, (int)out->size(), (caddr_t)out->data());
		}
		if (rep != m)
			m_freem(rep);
		m_freem(m);
		EXPECT_EQ(cb.rtcb_pfestati, nullptr);
		return e;
	}
};

TEST_F(Stats86, StoreAndReadBack)
{
	ASSERT_EQ(add("sk"), 0);
	EXPECT_EQ(call(msg(1, "sk", "STATS1")), 0);
	EXPECT_EQ(call(msg(1, "sk", "STATS2")), 0); // same length: buffer reused
	std::vector<uint8_t> out;
	ASSERT_EQ(call(msg(4, "sk", ""), &out), -1);
	// 64 + key "sk" padded to 4 + "STATS2" padded to 8.
	ASSERT_EQ(out.size(), 64u + 4 + 8);
	auto u16 = [&](int off) {
		uint16_t v;
		memcpy(&v, &out[off], 2);
		return v;
	};
	EXPECT_EQ(u16(28), 2);
	EXPECT_EQ(u16(30), 64);
	EXPECT_EQ(u16(42), 6);
	EXPECT_EQ(u16(44), 68);
	EXPECT_EQ(std::string((char *)&out[68], 6), "STATS2");
	EXPECT_EQ(out[5], 86);
	EXPECT_EQ(call(msg(3, "sk", "")), 0);
	EXPECT_EQ(call(msg(4, "none", "")), ENOENT);
	EXPECT_EQ(call(msg(2, "sk", "")), EOPNOTSUPP);
	EXPECT_EQ(del("sk"), 0);
}

TEST_F(Stats86, SnapshotCountsInTheTotalSize)
{
	ASSERT_EQ(add("sz", ""), 0);
	uint32_t base = gencfg_blob_stats[2].gbs_total_size;
	EXPECT_EQ(base, 2u + 5);
	EXPECT_EQ(call(msg(1, "sz", "0123456789")), 0);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_total_size, base + 10 + 4);
	EXPECT_EQ(call(msg(1, "sz", "abc")), 0);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_total_size, base + 3 + 4);
	EXPECT_EQ(del("sz"), 0);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_total_size, 0u);
}

TEST_F(Stats86, Refusals)
{
	ASSERT_EQ(add("sk"), 0);
	struct {
		std::vector<uint8_t> m;
		int want;
	} cases[] = {
	    {msg(1, "sk", ""), EINVAL},            // nothing to store
	    {msg(4, "sk", "", 1, 5), EINVAL},      // engine flag 0x1 alone
	    {msg(4, "sk", "", 2, 5), EINVAL},      // 0x2 alone
	    {msg(4, "sk", "", 3, 0x400), EINVAL},  // both, engine 0
	    {msg(4, "sk", "", 3, 5), -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(call(c.m), c.want);
	// A key or statistics region past the message's end.
	auto m = msg(1, "sk", "abc");
	uint16_t big = 60;
	memcpy(&m[42], &big, 2);
	EXPECT_EQ(call(m), EINVAL);
	m = msg(4, "sk", "");
	memcpy(&m[28], &big, 2);
	EXPECT_EQ(call(m), EINVAL);
	m = msg(4, "sk", "");
	uint16_t hl = 40;
	memcpy(&m[20], &hl, 2);
	EXPECT_EQ(call(m), EINVAL);
	EXPECT_EQ(del("sk"), 0);
}

// Which client types a blob goes to when added, and which ones a
// resynchronising client is spared, by the blob's flags 0x8 and 0x10.
TEST_F(GenCfg, ClientTypesByFlags)
{
	struct {
		uint32_t flags;
		uint32_t add_mask;          // bit n: client type n
		bool withheld[4];           // at resynchronisation, by client type
	} const table[] = {
	    {0x00, 0b1101, {false, true, false, false}},
	    {0x08, 0b1001, {false, true, true, true}},
	    {0x10, 0b1111, {false, false, false, false}},
	    {0x18, 0b1011, {false, false, true, true}},
	};
	for (auto &row : table) {
		gencfg_t g = {};
		g.gencfg_flags = row.flags;
		EXPECT_EQ(rts_gencfg_calcu_peer_mask(&g), row.add_mask) << row.flags;
		Req r;
		r.key = "ct";
		r.flags = GENCFG_F_KEY | row.flags;
		ASSERT_EQ(send(r), 0);
		gencfg_t *b = find("ct");
		struct ifstate *rec = b->gencfg_ifstate;
		ASSERT_NE(rec, nullptr);
		for (uint32_t type = 0; type < 4; type++) {
			struct ifstate_client cl = {};
			cl.rts_ifcl_type = type;
			cl.rts_ifcl_num = 3;
			rts_ifstate_op_set(rec, &cl, IFS_OP_ADD);
			rts_gencfg_methods.retrospect(1, &b->gencfg_ifstate, IFS_INFO(rec), &cl);
			EXPECT_EQ(rts_ifstate_ops(rec, &cl) & 1, row.withheld[type] ? 0 : 1)
			    << "flags " << row.flags << " client type " << type;
			rts_ifstate_op_clear(rec, &cl, IFS_OP_ADD);
		}
		ASSERT_EQ(del("ct"), 0);
	}
}

// The next-hop index tables for a case that finds none, given back at
// its end (a later start of the interface layer makes its own).
struct NhidTables {
	bool made = rnhtable == nullptr;
	NhidTables()
	{
		if (made)
			nhid_init(wek->wek_props->nh_index_private, wek->wek_props->nh_index_reserved);
	}
	~NhidTables()
	{
		if (made)
			nhid_fini();
	}
};

// A dependency on a next hop stands on a proxy blob (major type 1, minor
// the target type) that lives as long as something depends on it; the
// next hop going away marks it pending.
TEST_F(GenCfg, NextHopDependencyThroughAProxy)
{
	NhidTables tables;
	static struct rnh nh = {};
	nh.rnh_index = 4000;
	ASSERT_EQ(nhid_insert_idx(&nh, nh.rnh_index), 0);
	Dep d;
	d.flags = GENCFG_DEP_RESOLVE;
	d.type = GENCFG_DEP_NH;
	d.data.assign((const char *)&nh.rnh_index, 4);
	Dep gone = d;
	uint32_t none = 4001;
	gone.data.assign((const char *)&none, 4);
	EXPECT_EQ(add("on-missing", "x", {gone}), ENOENT);
	ASSERT_EQ(add("on-nh", "x", {d}), 0);
	ASSERT_EQ(add("on-nh2", "x", {d}), 0);
	std::string key((const char *)&nh.rnh_index, 4);
	gencfg_t *proxy = find(key, GENCFG_PROXY_MAJOR, GENCFG_DEP_NH);
	ASSERT_NE(proxy, nullptr);
	EXPECT_EQ(proxy->gencfg_dependents, 2u);
	EXPECT_EQ(proxy->gencfg_flags, (uint32_t)(GENCFG_F_KEY | GENCFG_F_DEPS | GENCFG_F_TYPE1));
	EXPECT_EQ(gencfg_blob_stats[1].gbs_adds, 1u);
	gencfg_proxy_mark_delete(GENCFG_DEP_NH, &nh);
	EXPECT_NE(proxy->gencfg_flags & GENCFG_F_PENDING, 0u);
	// A message for a dependent marks the pending target in its record.
	Req g;
	g.op = 4;
	g.key = "on-nh";
	ASSERT_EQ(send(g), 0);
	ASSERT_EQ(reply()->gencfg_deps.count, 1u);
	EXPECT_NE(reply()->gencfg_deps.items[0].dep_flags & GENCFG_DEP_PENDING, 0);
	EXPECT_EQ(reply()->gencfg_deps.items[0].dep_handle, 0u);
	EXPECT_EQ(del("on-nh"), 0);
	EXPECT_NE(find(key, GENCFG_PROXY_MAJOR, GENCFG_DEP_NH), nullptr);
	EXPECT_EQ(del("on-nh2"), 0);
	EXPECT_EQ(find(key, GENCFG_PROXY_MAJOR, GENCFG_DEP_NH), nullptr);
	EXPECT_EQ(gencfg_blob_stats[1].gbs_deletes, 1u);
	nhid_remove_idx(nh.rnh_index);
}

// An envelope without the peer list gets records from its two legacy
// peer values: the first of kind 0x10 when the legacy flag says so (else
// 1), the second of kind 1, each only when non-zero.
TEST_F(GenCfg, LegacyPeerValues)
{
	struct Row {
		uint16_t peer, peer2;
		uint8_t flags;
		std::vector<std::pair<uint8_t, uint16_t>> want;   // kind, index
	} const rows[] = {
	    {5, 9, 1, {{0x10, 5}, {1, 9}}},
	    {0x105, 0x209, 0, {{1, 0x105}, {1, 0x209}}},
	    {0, 9, 1, {{1, 9}}},
	    {0, 0, 1, {}},
	};
	for (const Row &row : rows) {
		Req r;
		r.op = 8;
		r.key = "legacy";
		r.legacy_peers = true;
		r.peer = row.peer;
		r.peer2 = row.peer2;
		r.peer_flags = row.flags;
		ASSERT_EQ(send(r), 0);
		ASSERT_EQ(reply()->gencfg_peers.count, row.want.size());
		for (size_t i = 0; i < row.want.size(); i++) {
			const gencfg_peerinfo &p = reply()->gencfg_peers.items[i];
			uint16_t idx;
			memcpy(&idx, p.peer_index_type.body.raw, 2);
			EXPECT_EQ(p.peer_type, row.want[i].first) << i;
			EXPECT_EQ(idx, row.want[i].second) << i;
		}
		EXPECT_EQ(del("legacy"), 0);
	}
}

// A TLV peer list is judged by its first record: when that one carries its
// index element every record stands as sent (a later record without one
// keeps an empty index), else every record gets an index of kind 0 from
// its plain index. The messages are typed here element by element.
TEST_F(GenCfg, TlvPeerListJudgedByItsFirstRecord)
{
	auto le = [](uint32_t v, int n) {
		std::string s;
		for (int i = 0; i < n; i++)
			s += (char)(v >> (8 * i));
		return s;
	};
	auto el = [&](uint32_t tag, const std::string &v) {
		std::string s = le(tag, 4) + le((uint32_t)v.size(), 4) + v;
		return s + std::string((4 - v.size() % 4) % 4, '\0');
	};
	// {u32 0, u32 body length, u32 discriminator}, then the arm's tag 1.
	auto index = [&](uint32_t disc, uint16_t idx) {
		std::string arm = el(1, le(idx, 2));
		return el(3, le(0, 4) + le((uint32_t)arm.size(), 4) + le(disc, 4) + arm);
	};
	auto peer = [&](uint16_t plain, uint8_t type, const std::string &idx) {
		return el(15, el(1, le(plain, 2)) + el(2, le(type, 1)) + idx);
	};
	auto message = [&](const std::string &peers) {
		std::string hdr = el(2, le(105, 1)) + el(3, le(72, 1)) + el(4, le(8, 1));
		return el(1, hdr) + el(3, le(2, 2)) + el(4, le(1, 2)) + el(8, le(GENCFG_F_KEY, 4)) +
		       el(10, "d") + el(11, "pk") + peers;
	};
	struct Want {
		uint8_t type;
		uint32_t disc;
		uint16_t index;
	};
	struct Row {
		std::string wire;
		std::vector<Want> want;
	} const rows[] = {
	    {message(peer(7, 1, index(0, 40)) + peer(22, 1, "")), {{1, 0, 40}, {1, 0, 0}}},
	    {message(peer(0x109, 16, "") + peer(22, 1, index(1, 0x55))), {{16, 0, 0x109}, {1, 0, 22}}},
	};
	for (const Row &row : rows) {
		gencfg_msg m = {};
		gencfg_msg_map map = {};
		ASSERT_EQ(tlv_decode_gencfg_msg_0(&m, &map, (const uint8_t *)row.wire.data(),
						  (uint32_t)row.wire.size(), kernel_idl_alloc, nullptr),
			  (int32_t)row.wire.size());
		ASSERT_EQ(m.gencfg_peers.count, 2u);
		routecb_t cb = writer();
		cb.rtcb_cur_map = &map;
		free_list();
		ASSERT_EQ(rts_gencfgmproc(&m, &list, &cb), 0);
		tlv_release_gencfg_msg_0(&m, &map, kernel_idl_free, nullptr);
		ASSERT_NE(reply(), nullptr);
		ASSERT_EQ(reply()->gencfg_peers.count, row.want.size());
		for (size_t i = 0; i < row.want.size(); i++) {
			const gencfg_peerinfo &p = reply()->gencfg_peers.items[i];
			uint16_t idx;
			memcpy(&idx, p.peer_index_type.body.raw, 2);
			EXPECT_EQ(p.peer_type, row.want[i].type) << i;
			EXPECT_EQ(p.peer_index_type.disc, row.want[i].disc) << i;
			EXPECT_EQ(idx, row.want[i].index) << i;
		}
		EXPECT_EQ(del("pk"), 0);
	}
}

extern "C" void rsvd_gencfg_init(const void *);

// Major type 29: next-hop indexes held while the blob lives.
TEST_F(GenCfg, ReservedIndexRanges)
{
	NhidTables tables;
	rsvd_gencfg_init(nullptr);
	auto record = [](std::vector<uint32_t> ids) {
		rsvd_idx r = {};
		r.ri_range = NHID_RANGE_REGULAR;
		r.ri_nh_ids = {ids.data(), (uint32_t)ids.size()};
		std::string out(256, '\0');
		uint32_t n = tlv_encode_rsvd_idx_0(&r, nullptr, (uint8_t *)out.data(), 256);
		out.resize(n);
		return out;
	};
	auto ids_of = [](const idl_bytes &b) {
		rsvd_idx r = {};
		rsvd_idx_map map = {};
		EXPECT_GE(tlv_decode_rsvd_idx_0(&r, &map, b.data, b.len, kernel_idl_alloc, nullptr), 0);
		std::vector<uint32_t> v(r.ri_nh_ids.items, r.ri_nh_ids.items + r.ri_nh_ids.count);
		tlv_release_rsvd_idx_0(&r, nullptr, kernel_idl_free, nullptr);
		return v;
	};
	auto held = [](uint32_t idx) { return itable32_lookup(rnhtable_invalid, idx) != nullptr; };
	Req r;
	r.major = GENCFG_RSVD_MAJOR;
	r.key = "rs";
	r.minor = 3;
	r.data = record({0, 0, 0});
	EXPECT_EQ(send(r), EOPNOTSUPP);
	// Minor type 2 is served as 1 is.
	Req two = r;
	two.key = "rs2";
	two.minor = 2;
	two.data = record({0});
	ASSERT_EQ(send(two), 0);
	two.op = 3;
	ASSERT_EQ(send(two), 0);
	r.minor = 1;
	r.op = 8;
	ASSERT_EQ(send(r), 0);
	std::vector<uint32_t> got = ids_of(reply()->gencfg_blob);
	ASSERT_EQ(got.size(), 3u);
	for (uint32_t i : got)
		EXPECT_TRUE(i != 0 && held(i)) << i;
	EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), 3u);
	Req c = r;
	c.op = 2;
	EXPECT_EQ(send(c), EOPNOTSUPP);
	Req d = r;
	d.op = 3;
	ASSERT_EQ(send(d), 0);
	for (uint32_t i : got)
		EXPECT_FALSE(held(i)) << i;
	// A standby takes the indexes its peer chose, and refuses a 0.
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	r.data = record({got[0], 0});
	EXPECT_EQ(send(r), EINVAL);
	EXPECT_FALSE(held(got[0]));
	// A reservation failing part way gives back those made before it.
	r.data = record({got[0], got[1], got[1]});
	EXPECT_NE(send(r), 0);
	EXPECT_FALSE(held(got[0]));
	EXPECT_FALSE(held(got[1]));
	// A blob that cannot be stored (its dependency is missing) holds
	// nothing afterwards.
	Req lost = r;
	lost.data = record(got);
	lost.deps = {on("missing")};
	EXPECT_EQ(send(lost), ENOENT);
	for (uint32_t i : got)
		EXPECT_FALSE(held(i)) << i;
	EXPECT_EQ(find("rs"), nullptr);
	r.data = record(got);
	ASSERT_EQ(send(r), 0);
	EXPECT_EQ(ids_of(reply()->gencfg_blob), got);
	for (uint32_t i : got)
		EXPECT_TRUE(held(i));
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
	ASSERT_EQ(send(d), 0);
	for (uint32_t i : got)
		EXPECT_FALSE(held(i));
	rts_gencfg_set_majortype_handler(GENCFG_RSVD_MAJOR, &default_gencfg_procs);
}

struct Repl : GenCfg {
	struct ifstate_client *cl = nullptr;
	void open()
	{
		extra = GENCFG_F_TYPE1;
		void *owner = nullptr;
		ASSERT_EQ(rts_ifstate_client_open(&owner, ifstest::kModelClientType,
						  1ULL << RTS_GENCFG_IFSTATE_TYPE, 0, 0, 0, 0, "g", 0xffff),
			  0);
		cl = (struct ifstate_client *)owner;
	}
	void TearDown() override
	{
		if (cl != nullptr) {
			drain();
			rts_ifstate_client_close(cl);
		}
		GenCfg::TearDown();
	}
	// What the client takes, in order: op letter and key.
	std::vector<std::string> drain()
	{
		std::vector<std::string> seen;
		while (struct ifstate *r = rts_ifstate_get_next(cl)) {
			int ops = rts_ifstate_ops(r, cl);
			uint8_t buf[300] = {};
			int n = rts_gencfg_methods.ifstate_info(r->rts_ifs_ptr, IFS_INFO(r), buf);
			std::string key((char *)buf + 16, (size_t)(n - 16));
			const char *op = (ops & 4) ? "-" : (ops & 1) ? "+" : "~";
			seen.push_back(op + key);
			rts_ifstate_dispose(r, cl);
		}
		return seen;
	}
};

TEST_F(Repl, ParentsFirstAndOldDeleteBeforeNewAdd)
{
	open();
	uint8_t &flags = wek->wek_props->if_flags;
	uint8_t saved = flags;
	flags |= WEK_IF_PEER_OBJ;
	ASSERT_EQ(add("p"), 0);
	ASSERT_EQ(add("c", "d", {on("p")}), 0);
	// The parent changes after its child was queued: the client still
	// takes the parent first.
	Req ch;
	ch.op = 2;
	ch.key = "p";
	ch.data = "new";
	ASSERT_EQ(send(ch), 0);
	EXPECT_EQ(drain(), (std::vector<std::string>{"+p", "+c"}));
	// Added and deleted between two reads: never delivered.
	ASSERT_EQ(add("brief"), 0);
	ASSERT_EQ(del("brief"), 0);
	EXPECT_EQ(drain(), std::vector<std::string>{});
	// A key re-created before the client read its delete: the old delete
	// comes first.
	ASSERT_EQ(del("c"), 0);
	ASSERT_EQ(add("c"), 0);
	EXPECT_NE(find("c")->gencfg_ifstate->rts_ifs_flags & RTS_IFSTATE_ID_PENDING_DEL, 0);
	EXPECT_EQ(drain(), (std::vector<std::string>{"-c", "+c"}));
	EXPECT_EQ(find("c")->gencfg_ifstate->rts_ifs_flags & RTS_IFSTATE_ID_PENDING_DEL, 0);
	ASSERT_EQ(del("c"), 0);
	ASSERT_EQ(del("p"), 0);
	EXPECT_EQ(drain(), (std::vector<std::string>{"-c", "-p"}));
	flags = saved;
}

// A change of a blob reaches the replication client as a change; a
// delete with the replace-data flag still reaches it as a delete.
TEST_F(Repl, ChangesReachTheClient)
{
	open();
	Req r;
	r.key = "c";
	r.data = "one";
	ASSERT_EQ(send(r), 0);
	EXPECT_EQ(drain(), std::vector<std::string>{"+c"});
	Req c = r;
	c.op = 2;
	c.data = "two";
	ASSERT_EQ(send(c), 0);
	EXPECT_EQ(drain(), std::vector<std::string>{"~c"});
	ASSERT_EQ(del("c"), 0);
	EXPECT_EQ(drain(), std::vector<std::string>{"-c"});
}

TEST_F(Repl, IdHeldUntilTheDeleteIsRead)
{
	open();
	Req r;
	r.key = "i";
	r.flags = GENCFG_F_KEY | GENCFG_F_ID;
	ASSERT_EQ(send(r), 0);
	uint32_t id = find("i")->gencfg_id;
	drain();
	ASSERT_EQ(del("i"), 0);
	EXPECT_NE(itable32_lookup_including_invalid(gencfg_id_table, id), nullptr);
	EXPECT_EQ(gencfg_find_id(id), nullptr);
	// A replica told to take that id while it is held refuses it.
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	Req again = r;
	again.key = "i2";
	again.id = id;
	EXPECT_EQ(send(again), EINVAL);
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(drain(), std::vector<std::string>{"-i"});
	EXPECT_EQ(itable32_lookup_including_invalid(gencfg_id_table, id), nullptr);
}

} // namespace

// Who may see a blob follows its scope: private blobs are open to every
// socket, chassis-local ones need the chassis-local mode, the others the
// socket's permissions; a socket refused sees "not found" for every
// request, and a socket with no right to add in a scope adds nothing.
TEST_F(GenCfg, ScopeDecidesWhoSeesABlob)
{
	EXPECT_EQ(rts_gencfg_get_scope(0), 0);
	EXPECT_EQ(rts_gencfg_get_scope(GENCFG_F_PRIVATE), 1);
	EXPECT_EQ(rts_gencfg_get_scope(GENCFG_F_CHASSIS_LOCAL), 2);
	EXPECT_EQ(rts_gencfg_get_scope(GENCFG_F_PRIVATE | GENCFG_F_CHASSIS_LOCAL), 1);
	ASSERT_EQ(qvt_cap_p[30], 0u); // not a virtual chassis: no chassis-local scope
	Req cl;
	cl.key = "local";
	cl.flags = GENCFG_F_KEY | GENCFG_F_CHASSIS_LOCAL;
	EXPECT_EQ(send(cl), ENOENT);
	EXPECT_EQ(find("local"), nullptr);
	ASSERT_EQ(add("plain"), 0);
	Req pr;
	pr.key = "mine";
	pr.flags = GENCFG_F_KEY | GENCFG_F_PRIVATE;
	no_perms = true;
	ASSERT_EQ(send(pr), 0);
	Req g;
	g.op = 4;
	g.key = "mine";
	EXPECT_EQ(send(g), 0);
	struct {
		int op;
		uint32_t flags;
	} const refused[] = {{4, GENCFG_F_KEY}, {2, GENCFG_F_KEY}, {3, GENCFG_F_KEY}};
	for (auto &c : refused) {
		Req r;
		r.op = c.op;
		r.key = "plain";
		r.flags = c.flags;
		EXPECT_EQ(send(r), ENOENT) << "op " << c.op;
	}
	Req w;
	w.op = 5;
	w.key = "mine";
	EXPECT_EQ(send(w), ENOENT) << "a walk reaching a blob the socket may not read";
	no_perms = false;
	EXPECT_NE(find("plain"), nullptr);
	EXPECT_EQ(del("plain"), 0);
	EXPECT_EQ(del("mine"), 0);
}

// A record of procedures without add or delete refuses those requests.
// With memory debugging on, a request ends with the check of the
// requesting thread's guarded blocks, whatever its answer.
TEST_F(GenCfg, EachRequestChecksTheThreadsGuardedBlocks)
{
	alignas(16) static char raw[256];
	char *p = (char *)redzone_setup(raw, 32);
	debug_redzone = 1;
	int saved_panic = redzone_panic;
	redzone_panic = 0;
	redzone_mem_add(p);
	p[32] = 0;
	fake::console.clear();
	EXPECT_EQ(0, add("guarded"));
	EXPECT_NE(std::string::npos, fake::console.find("Buffer overflow detected")) << fake::console;
	fake::console.clear();
	debug_redzone = 0;
	EXPECT_EQ(ENOENT, del("nothing"));
	EXPECT_EQ(std::string::npos, fake::console.find("Buffer overflow detected"));
	p[32] = 0x42;
	redzone_mem_free(p);
	redzone_panic = saved_panic;
	EXPECT_EQ(0, del("guarded"));
}

TEST_F(GenCfg, MissingProceduresRefuse)
{
	Req r;
	r.major = 40;
	r.key = "p";
	ASSERT_EQ(send(r), 0);
	struct gencfg_procs noadd = default_gencfg_procs;
	noadd.add = nullptr;
	noadd.del = nullptr;
	ASSERT_EQ(rts_gencfg_set_majortype_handler(40, &noadd), 0);
	Req a = r;
	a.key = "q";
	EXPECT_EQ(send(a), EOPNOTSUPP);
	Req d = r;
	d.op = 3;
	EXPECT_EQ(send(d), EOPNOTSUPP);
	EXPECT_NE(find("p", 40), nullptr);
	ASSERT_EQ(rts_gencfg_set_majortype_handler(40, &default_gencfg_procs), 0);
	EXPECT_EQ(send(d), 0);
}

namespace {
std::vector<std::pair<int, std::string>> reported;
int record_report(void *, int op, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *g = (gencfg_t *)obj;
	reported.emplace_back(op, g->gencfg_keybuf != nullptr
				      ? std::string((const char *)g->gencfg_keybuf + 4, g->gencfg_keylen)
				      : std::string());
	return 0;
}
} // namespace

// Every request that changes a blob reports it to the listeners: add,
// change, the pending mark of a depended-on blob, the delete; a change
// marked pending only marks, one that touches the dependencies only
// keeps the data and tag, others replace both; the counters follow.
TEST_F(GenCfg, ChangesReportedAndCounted)
{
	reported.clear();
	ASSERT_EQ(rts_gencfg_register(0, record_report, nullptr), 1);
	ASSERT_EQ(add("base", "b0"), 0);
	Req c;
	c.op = 2;
	c.key = "base";
	c.data = "b1";
	c.tag = 9;
	ASSERT_EQ(send(c), 0);
	EXPECT_EQ(find("base")->gencfg_tag, 9);
	c.flags = GENCFG_F_KEY | GENCFG_F_DEPS_ONLY;
	c.data = "b2";
	c.tag = 10;
	ASSERT_EQ(send(c), 0);
	gencfg_t *b = find("base");
	EXPECT_EQ(b->gencfg_tag, 9) << "a dependencies-only change keeps the tag";
	EXPECT_EQ(b->gencfg_blob_len, 2u);
	ASSERT_EQ(add("kid", "k", {on("base")}), 0);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_pending, 0u);
	ASSERT_EQ(del("base"), 0);
	EXPECT_NE(b->gencfg_flags & GENCFG_F_PENDING, 0u);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_pending, 1u);
	// The pending-only change: data and tag stay, one more pending counted.
	Req p;
	p.op = 2;
	p.key = "kid";
	p.flags = GENCFG_F_KEY | GENCFG_F_PENDING;
	p.data = "zz";
	p.tag = 3;
	ASSERT_EQ(send(p), 0);
	gencfg_t *k = find("kid");
	EXPECT_NE(k->gencfg_flags & GENCFG_F_PENDING, 0u);
	EXPECT_EQ(k->gencfg_blob_len, 1u);
	EXPECT_EQ(k->gencfg_tag, 0);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_pending, 2u);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_changes, 3u);
	ASSERT_EQ(del("kid"), 0);
	// An add whose message says pending counts a pending blob.
	Req ap;
	ap.key = "born-pending";
	ap.flags = GENCFG_F_KEY | GENCFG_F_PENDING;
	ASSERT_EQ(send(ap), 0);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_pending, 3u);
	EXPECT_EQ(del("born-pending"), 0);
	ASSERT_EQ(rts_gencfg_register(1, record_report, nullptr), 1);
	std::vector<std::pair<int, std::string>> want = {
	    {1, "base"}, {2, "base"}, {2, "base"}, {1, "kid"}, {2, "base"}, {2, "kid"},
	    {3, "kid"},  {3, "base"}, {1, "born-pending"}, {3, "born-pending"}};
	EXPECT_EQ(reported, want);
}

// Walks: key order when the message names a key (even with an id), the
// first blob skipping pending ones on request, and a major-type walk from
// no key starts at the major type's first blob whatever the minor says.
TEST_F(GenCfg, WalkOrders)
{
	Req r;
	r.flags = GENCFG_F_KEY | GENCFG_F_ID;
	r.key = "b";
	ASSERT_EQ(send(r), 0);
	r.key = "a";
	ASSERT_EQ(send(r), 0);
	ASSERT_LT(find("b")->gencfg_id, find("a")->gencfg_id);
	Req w;
	w.op = 5;
	w.flags = GENCFG_F_KEY | GENCFG_F_ID;
	w.key = "a";
	ASSERT_EQ(send(w), 0);
	EXPECT_EQ(bytes(reply()->gencfg_key), "b");
	// "a" pending: a walk from the first that skips pending starts at "b".
	ASSERT_EQ(add("c", "x", {on("a")}), 0);
	ASSERT_EQ(del("a"), 0);
	Req f;
	f.op = 5;
	f.flags = GENCFG_F_WALK_ALL | GENCFG_F_SKIP_PENDING;
	ASSERT_EQ(send(f), 0);
	EXPECT_EQ(bytes(reply()->gencfg_key), "b");
	f.flags = GENCFG_F_WALK_ALL;
	ASSERT_EQ(send(f), 0);
	EXPECT_EQ(bytes(reply()->gencfg_key), "a");
	Req m7;
	m7.minor = 7;
	m7.key = "y";
	ASSERT_EQ(send(m7), 0);
	Req mw;
	mw.op = 5;
	mw.minor = 5;
	mw.flags = GENCFG_F_WALK_MAJOR;
	ASSERT_EQ(send(mw), 0);
	EXPECT_EQ(reply()->gencfg_minor_type, 1);
	EXPECT_EQ(del("c"), 0);
	EXPECT_EQ(del("b"), 0);
	Req dy = m7;
	dy.op = 3;
	EXPECT_EQ(send(dy), 0);
}

// The total size counts 24 bytes per dependency besides its data and 12
// per peer record; the report has rows 1 to 50 and the total.
TEST_F(GenCfg, TotalSizeAndReportRows)
{
	ASSERT_EQ(add("base", ""), 0);
	uint32_t base = gencfg_blob_stats[2].gbs_total_size;
	Req r;
	r.key = "t";
	r.data = "dd";
	r.deps = {on("base")};
	r.peers.resize(2);
	ASSERT_EQ(send(r), 0);
	EXPECT_EQ(gencfg_blob_stats[2].gbs_total_size - base, 2u + (1 + 5) + (4 + 24) + 2 * 12);
	char text[6656];
	int n = gencfg_stats_text(text, sizeof text);
	EXPECT_EQ(std::count(text, text + n, '\n'), 1 + 1 + 50 + 1) << text;
	EXPECT_EQ(del("t"), 0);
	EXPECT_EQ(del("base"), 0);
}

// A next hop that goes away marks the proxy its dependents stand on.
TEST_F(GenCfg, DeletedNextHopMarksItsProxy)
{
	NhidTables tables;
	static struct rnh nh = {};
	nh.rnh_index = 4100;
	ASSERT_EQ(nhid_insert_idx(&nh, nh.rnh_index), 0);
	Dep d;
	d.flags = GENCFG_DEP_RESOLVE;
	d.type = GENCFG_DEP_NH;
	d.data.assign((const char *)&nh.rnh_index, 4);
	ASSERT_EQ(add("on-nh", "x", {d}), 0);
	std::string key((const char *)&nh.rnh_index, 4);
	gencfg_t *proxy = find(key, GENCFG_PROXY_MAJOR, GENCFG_DEP_NH);
	ASSERT_NE(proxy, nullptr);
	rnh_delete(&nh);
	EXPECT_NE(proxy->gencfg_flags & GENCFG_F_PENDING, 0u);
	EXPECT_EQ(gencfg_blob_stats[1].gbs_pending, 1u);
	EXPECT_EQ(del("on-nh"), 0);
	EXPECT_EQ(find(key, GENCFG_PROXY_MAJOR, GENCFG_DEP_NH), nullptr);
}

// Which blobs go to client type 1, and which dependencies resolve: a
// type-1 blob only on type-1 targets, a private blob on a replica only on
// private targets; a list that fails part way gives back what it took.
TEST_F(GenCfg, DependencyResolutionRules)
{
	struct {
		uint32_t flags;
		uint8_t rep0, rep1, vc;
		bool type1;
	} const marks[] = {
	    {0, 0, 0, 0, false},
	    {0, 1, 0, 0, true},
	    {GENCFG_F_PRIVATE, 1, 1, 0, false},
	    {GENCFG_F_CHASSIS_LOCAL, 0, 1, 1, true},
	    {GENCFG_F_CHASSIS_LOCAL, 1, 0, 1, false},
	};
	for (auto &c : marks) {
		qvt_cap_p[QVT_CAP_IS_REP0] = c.rep0;
		qvt_cap_p[QVT_CAP_IS_REP1] = c.rep1;
		qvt_cap_p[30] = c.vc;
		Req r;
		r.key = "m";
		r.flags = GENCFG_F_KEY | c.flags;
		ASSERT_EQ(send(r), 0) << c.flags;
		EXPECT_EQ((find("m")->gencfg_flags & GENCFG_F_TYPE1) != 0, c.type1)
		    << "flags " << c.flags << " caps " << (int)c.rep0 << (int)c.rep1;
		Req d = r;
		d.op = 3;
		EXPECT_EQ(send(d), 0);
	}
	qvt_cap_p[QVT_CAP_IS_REP0] = qvt_cap_p[QVT_CAP_IS_REP1] = qvt_cap_p[30] = 0;
	struct {
		uint32_t target, dependent;
		uint8_t replica;
		int want;
	} const rules[] = {
	    {0, 0, 0, 0},
	    {0, GENCFG_F_TYPE1, 0, ENOENT},
	    {GENCFG_F_TYPE1, GENCFG_F_TYPE1, 0, 0},
	    {0, GENCFG_F_PRIVATE, 1, ENOENT},
	    {GENCFG_F_PRIVATE, GENCFG_F_PRIVATE, 1, 0},
	    {0, GENCFG_F_PRIVATE, 0, 0},
	};
	for (auto &c : rules) {
		Req t;
		t.key = "target";
		t.flags = GENCFG_F_KEY | c.target;
		ASSERT_EQ(send(t), 0);
		qvt_cap_p[QVT_CAP_IS_REP0] = c.replica;
		Req k;
		k.key = "kid";
		k.flags = GENCFG_F_KEY | c.dependent;
		k.deps = {on("target")};
		EXPECT_EQ(send(k), c.want) << c.target << " <- " << c.dependent << " replica " << (int)c.replica;
		if (c.want == 0) {
			EXPECT_NE(find("kid")->gencfg_flags & GENCFG_F_RESOLVED, 0u);
			EXPECT_EQ(del("kid"), 0);
		}
		qvt_cap_p[QVT_CAP_IS_REP0] = 0;
		EXPECT_EQ(find("target")->gencfg_dependents, 0u);
		EXPECT_EQ(del("target"), 0);
	}
	// The second dependency fails: the first one's target is given back.
	ASSERT_EQ(add("target"), 0);
	EXPECT_EQ(add("kid", "x", {on("target"), on("missing")}), ENOENT);
	EXPECT_EQ(find("target")->gencfg_dependents, 0u);
	// A dependent's message names each target by its data.
	ASSERT_EQ(add("kid", "x", {on("target")}), 0);
	Req g;
	g.op = 4;
	g.key = "kid";
	ASSERT_EQ(send(g), 0);
	ASSERT_EQ(reply()->gencfg_deps.count, 1u);
	EXPECT_EQ(bytes(reply()->gencfg_deps.items[0].dep_key), "target");
	EXPECT_EQ(del("kid"), 0);
	EXPECT_EQ(del("target"), 0);
	// On a replica an id already taken is refused (found by id first).
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	Req a;
	a.key = "r1";
	a.flags = GENCFG_F_KEY | GENCFG_F_ID;
	a.id = 77;
	ASSERT_EQ(send(a), 0);
	a.key = "r2";
	EXPECT_EQ(send(a), EEXIST);
	EXPECT_EQ(find("r2"), nullptr);
	a.key = "r1";
	a.op = 3;
	EXPECT_EQ(send(a), 0);
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
}

// A blob's message carries its scope in the header flags, and its own
// header length.
TEST_F(GenCfg, MessageHeaderCarriesScope)
{
	qvt_cap_p[30] = 1;
	struct {
		uint32_t flags;
		uint8_t want;
	} const rows[] = {{0, 0}, {GENCFG_F_PRIVATE, 0x01}, {GENCFG_F_CHASSIS_LOCAL, 0x04},
			  {GENCFG_F_PRIVATE | GENCFG_F_CHASSIS_LOCAL, 0x01}};
	for (auto &c : rows) {
		Req r;
		r.op = 8;
		r.key = "h";
		r.flags = GENCFG_F_KEY | c.flags;
		ASSERT_EQ(send(r), 0);
		ASSERT_NE(reply(), nullptr);
		EXPECT_EQ(reply()->gencfg_hdr.rtm_flags, c.want) << c.flags;
		EXPECT_EQ(reply()->gencfg_hdr.rtm_hdrlen, 96);
		EXPECT_EQ(reply()->gencfg_hdr.rtm_type, 72);
		EXPECT_EQ(reply()->gencfg_flags, GENCFG_F_KEY | c.flags);
		r.op = 3;
		EXPECT_EQ(send(r), 0);
	}
	qvt_cap_p[30] = 0;
}

// The reply's fixed part, field by field as the layout gives it, and a
// store request naming no offset.
TEST_F(Stats86, ReplyFixedPartIsTheBlobs)
{
	Req r;
	r.key = "pk";
	r.flags = GENCFG_F_KEY | GENCFG_F_ID;
	r.tag = 0x33;
	r.peers.resize(2);
	ASSERT_EQ(send(r), 0);
	gencfg_t *g = find("pk");
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(call(msg(1, "pk", "ABCD")), 0);
	std::vector<uint8_t> none = msg(1, "pk", "ABCD");
	memset(&none[44], 0, 2);
	EXPECT_EQ(call(none), EINVAL);
	std::vector<uint8_t> out;
	ASSERT_EQ(call(msg(4, "pk", ""), &out), -1);
	ASSERT_EQ(out.size(), 64u + 24 + 4 + 4);
	auto u16 = [&](int off) { uint16_t v; memcpy(&v, &out[off], 2); return v; };
	auto u32 = [&](int off) { uint32_t v; memcpy(&v, &out[off], 4); return v; };
	EXPECT_EQ(u32(0), 0u);
	EXPECT_EQ(out[4], 105);
	EXPECT_EQ(out[5], 86);
	EXPECT_EQ(out[6], 4);
	EXPECT_EQ(out[7], 0);
	EXPECT_EQ(u32(8), (uint32_t)out.size());
	EXPECT_EQ(u32(12), 44u);
	EXPECT_EQ(u32(16), 0u);
	EXPECT_EQ(u16(20), 64);
	EXPECT_EQ(u16(24), 2);
	EXPECT_EQ(u16(26), 1);
	EXPECT_EQ(u16(28), 2);
	EXPECT_EQ(u16(30), 64 + 24);
	EXPECT_EQ(u16(32), 0x33);
	EXPECT_EQ(u16(42), 4);
	EXPECT_EQ(u16(44), 64 + 24 + 4);
	EXPECT_EQ(u32(48), g->gencfg_flags);
	EXPECT_EQ(u32(52), g->gencfg_id);
	EXPECT_NE(u32(52), 0u);
	EXPECT_EQ(out[56], 2);
	EXPECT_EQ(u16(58), 64);
	EXPECT_EQ(u16(60), 0);
	EXPECT_EQ(u16(62), 0);
	EXPECT_EQ(std::string((char *)&out[88], 2), "pk");
	EXPECT_EQ(std::string((char *)&out[92], 4), "ABCD");
	EXPECT_EQ(del("pk"), 0);
}

// The statistics request's header and major-type checks at their edges,
// and blobs that are not there: each row is one request as a daemon
// writes it.
TEST_F(Stats86, HeaderLimitsAndMissingBlobs)
{
	Req r;
	r.key = "ik";
	r.flags = GENCFG_F_KEY | GENCFG_F_ID;
	ASSERT_EQ(send(r), 0);
	gencfg_t *g = find("ik");
	ASSERT_NE(g, nullptr);
	const std::string longest(GENCFG_MAX_KEY, 'm');
	ASSERT_EQ(add(longest), 0);
	auto w16 = [](std::vector<uint8_t> &b, int off, uint16_t v) { memcpy(&b[off], &v, 2); };
	auto w32 = [](std::vector<uint8_t> &b, int off, uint32_t v) { memcpy(&b[off], &v, 4); };
	// A read by id alone: 64 bytes, no key.
	auto by_id = [&](uint8_t version, uint32_t msglen, uint16_t major, uint32_t id) {
		std::vector<uint8_t> b = msg(4, "", "");
		b[4] = version;
		w32(b, 8, msglen);
		w16(b, 24, major);
		w32(b, 48, GENCFG_F_ID);
		w32(b, 52, id);
		return b;
	};
	// A read by key under another major type.
	auto by_key = [&](uint16_t major) {
		std::vector<uint8_t> b = msg(4, "ik", "");
		w16(b, 24, major);
		return b;
	};
	const uint32_t id = g->gencfg_id;
	struct {
		const char *what;
		std::vector<uint8_t> m;
		int want;
	} rows[] = {
	    {"current version, total length 63", by_id(105, 63, 2, id), EINVAL},
	    {"current version, total length 64", by_id(105, 64, 2, id), -1},
	    {"version 104 is not held to 64 bytes", by_id(104, 63, 2, id), -1},
	    {"version 106, total length 63", by_id(106, 63, 2, id), EINVAL},
	    {"the key's own major type", by_key(2), -1},
	    {"major 0 is a type", by_key(0), ENOENT},
	    {"major 49 is a type", by_key(49), ENOENT},
	    {"major 50 is not", by_key(50), EINVAL},
	    {"major 8191 is not", by_key(8191), EINVAL},
	    {"major 8192 shares the last row", by_key(8192), ENOENT},
	    {"a major type without procedures", by_id(105, 64, 13, id), ENOENT},
	    {"an id nobody holds", by_id(105, 64, 2, id + 1000), ENOENT},
	    {"operation 6 confirms the blob", msg(6, "ik", ""), 0},
	    {"operation 3 confirms the blob", msg(3, "ik", ""), 0},
	    {"operation 6 without the blob", msg(6, "absent", ""), ENOENT},
	    {"operation 5 is not one", msg(5, "ik", ""), EOPNOTSUPP},
	    {"operation 7 is not one", msg(7, "ik", ""), EOPNOTSUPP},
	    {"a read in more than one buffer", msg(4, longest, ""), EMSGSIZE},
	    {"a key past what was sent, though the header claims more", [&] {
		     auto b = msg(4, "ik", "");
		     w32(b, 8, 400);
		     w16(b, 28, 100);
		     return b;
	     }(), EINVAL},
	    {"shorter than the fixed part", [&] {
		     auto b = msg(4, "", "");
		     b.resize(63);
		     return b;
	     }(), EINVAL},
	    {"storing for a blob that is not there", msg(1, "absent", "S"), ENOENT},
	    {"storing for a major type without procedures", [&] {
		     auto b = msg(1, "ik", "S");
		     w16(b, 24, 17);
		     return b;
	     }(), ENOENT},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		std::vector<uint8_t> out;
		EXPECT_EQ(call(row.m, &out), row.want);
		if (row.want == -1)
			EXPECT_EQ(out.size() >= 64 ? out[5] : 0, 86);
	}
	EXPECT_EQ(g->gencfg_stats, nullptr); // nothing was stored
	// A store may come in several buffers: the longest key finds its blob.
	EXPECT_EQ(call(msg(1, longest, "LONG")), 0);
	ASSERT_NE(find(longest), nullptr);
	ASSERT_NE(find(longest)->gencfg_stats, nullptr);
	EXPECT_EQ(find(longest)->gencfg_stats->gs_len2, 4u);
	EXPECT_EQ(del(longest), 0);
	EXPECT_EQ(del("ik"), 0);
}

// Failing to find memory for a snapshot leaves the blob with the buffer it
// had or none, never a length without a buffer; a longer snapshot gets a
// buffer of its own size; a one-byte snapshot is read back.
TEST_F(Stats86, StoreWithoutMemoryAndBufferSizes)
{
	ASSERT_EQ(add("nm"), 0);
	gencfg_t *g = find("nm");
	ASSERT_NE(g, nullptr);
	// One allocation of the given size fails; others pass.
	static unsigned long fail_size;
	struct Arm {
		static void hook(unsigned long size)
		{
			if (size == fail_size) {
				fake::malloc_budget = 0;
				fake::malloc_hook = [](unsigned long) { fake::malloc_budget = -1; };
			} else {
				fake::malloc_hook = hook;
			}
		}
	};
	auto failing = [&](unsigned long size, const std::vector<uint8_t> &m) {
		fail_size = size;
		fake::malloc_hook = Arm::hook;
		int e = call(m);
		fake::malloc_hook = nullptr;
		fake::malloc_budget = -1;
		return e;
	};
	auto read_back = [&]() {
		std::vector<uint8_t> out;
		EXPECT_EQ(call(msg(4, "nm", ""), &out), -1);
		uint16_t len2 = 0, off2 = 0;
		if (out.size() >= 64) {
			memcpy(&len2, &out[42], 2);
			memcpy(&off2, &out[44], 2);
		}
		if (len2 == 0 || off2 + len2 > out.size())
			return std::string();
		return std::string((const char *)&out[off2], len2);
	};
	// No block at all.
	EXPECT_EQ(failing(sizeof(struct gencfg_stats_block), msg(1, "nm", "ABC")), ENOMEM);
	EXPECT_EQ(g->gencfg_stats, nullptr);
	EXPECT_EQ(read_back(), "");
	// A block, then a new length whose buffer cannot be had.
	ASSERT_EQ(call(msg(1, "nm", "ABC")), 0);
	EXPECT_EQ(failing(37, msg(1, "nm", std::string(37, 'x'))), ENOMEM);
	ASSERT_NE(g->gencfg_stats, nullptr);
	EXPECT_EQ(g->gencfg_stats->gs_buf2, nullptr);
	EXPECT_EQ(g->gencfg_stats->gs_len2, 0u);
	EXPECT_EQ(read_back(), "");
	// Shorter, then longer, then one byte.
	const std::string longer(300, 'L');
	for (const std::string &s : {std::string("ab"), longer, std::string("1")}) {
		SCOPED_TRACE(s.size());
		ASSERT_EQ(call(msg(1, "nm", s)), 0);
		EXPECT_EQ(g->gencfg_stats->gs_len2, s.size());
		EXPECT_EQ(read_back(), s);
	}
	// The reply is built whole first: without room for it, ENOMEM.
	ASSERT_EQ(call(msg(1, "nm", longer)), 0);
	EXPECT_EQ(failing(64 + 4 + longer.size(), msg(4, "nm", "")), ENOMEM);
	EXPECT_EQ(read_back(), longer);
	EXPECT_EQ(del("nm"), 0);
}

// A blob holding both snapshots replies with peers, key, first and second
// snapshot in that order, each padded with zero bytes to 4; offsets and
// lengths typed from the layout, apart from the code.
TEST_F(Stats86, BothSnapshotsInOrderWithZeroPadding)
{
	Req r;
	r.key = "abc";
	r.peers.resize(4);
	for (auto &p : r.peers)
		p.peer_type = 1;
	ASSERT_EQ(send(r), 0);
	gencfg_t *g = find("abc");
	ASSERT_NE(g, nullptr);
	ASSERT_EQ(g->gencfg_npeers, 4);
	// Records whose every byte shows, the last one's last byte too.
	auto *pb = (uint8_t *)g->gencfg_peers;
	for (int i = 0; i < 48; i++)
		pb[i] = (uint8_t)(0x40 + i);
	ASSERT_EQ(call(msg(1, "abc", "XYZWV")), 0);
	ASSERT_NE(g->gencfg_stats, nullptr);
	// No request fills the first snapshot; a module may.
	g->gencfg_stats->gs_buf1 = malloc(6, M_GENCFG, M_WAITOK);
	memcpy(g->gencfg_stats->gs_buf1, "first!", 6);
	g->gencfg_stats->gs_len1 = 6;
	std::vector<uint8_t> out;
	ASSERT_EQ(call(msg(4, "abc", ""), &out), -1);
	// 64 | peers 48 | key 3+1 | first 6+2 | second 5+3
	ASSERT_EQ(out.size(), 132u);
	auto u16 = [&](int off) { uint16_t v; memcpy(&v, &out[off], 2); return v; };
	auto u32 = [&](int off) { uint32_t v; memcpy(&v, &out[off], 4); return v; };
	EXPECT_EQ(u32(8), 132u);
	EXPECT_EQ(out[56], 4);
	EXPECT_EQ(u16(58), 64);
	EXPECT_EQ(u16(28), 3);
	EXPECT_EQ(u16(30), 112);
	EXPECT_EQ(u32(36), 6u);
	EXPECT_EQ(u16(40), 116);
	EXPECT_EQ(u16(42), 5);
	EXPECT_EQ(u16(44), 124);
	for (int i = 0; i < 48; i++)
		EXPECT_EQ(out[64 + i], (uint8_t)(0x40 + i)) << "peer byte " << i;
	EXPECT_EQ(std::string((char *)&out[112], 3), "abc");
	EXPECT_EQ(std::string((char *)&out[116], 6), "first!");
	EXPECT_EQ(std::string((char *)&out[124], 5), "XYZWV");
	for (int pad : {115, 122, 123, 129, 130, 131})
		EXPECT_EQ(out[pad], 0) << "padding at " << pad;
	EXPECT_EQ(del("abc"), 0);
}
