// The platform record and the routing-engine models: the record's
// defaults and product properties, the model detection over hand-made
// SMBIOS tables and BIOS areas, the records against a second
// transcription (re_models_ref.py), the board watchdogs over a port
// model, and the CMOS routines and model hooks over a CMOS model.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_bios.h"
#include "fake_ports.h"
#include "fakes.h"
#include "qvt_macmaps.h"
#include "kern_fixture.h"
#include "re_models_ref.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_hooks.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/bios.h"
#include "i386/include/clock.h"
#include "i386/include/md_var.h"
#include "net/if/if_var.h"
#include "net/route/rt_table.h"
#include "netinet/ip_output.h"
#include "nettnp/tnp_chassis.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/mbuf.h"
#include "sys/watchdog.h"

namespace fake {
extern std::map<u_int, uint64_t> msr_table;
}

namespace {

// The CMOS behind ports 0x70/0x71, the "force" board registers behind
// 0x100/0x101, and every other port as a latch.
struct Board {
	std::array<uint8_t, 128> cmos{};
	std::array<uint8_t, 256> force{};
	uint8_t cmos_idx = 0, force_idx = 0;
	std::map<unsigned, uint8_t> other;

	void install()
	{
		fake::ports.clear();
		cmos = {};
		force = {};
		other.clear();
		fake::ports.model_read = [this](unsigned port, unsigned) -> uint32_t {
			switch (port) {
			case 0x71: return cmos[cmos_idx & 0x7f];
			case 0x101: return force[force_idx];
			default: return other.count(port) ? other[port] : 0xff;
			}
		};
		fake::ports.model_write = [this](unsigned port, unsigned, uint32_t v) {
			switch (port) {
			case 0x70: cmos_idx = (uint8_t)v; break;
			case 0x71: cmos[cmos_idx & 0x7f] = (uint8_t)v; break;
			case 0x100: force_idx = (uint8_t)v; break;
			case 0x101: force[force_idx] = (uint8_t)v; break;
			default: other[port] = (uint8_t)v;
			}
		};
	}
	uint16_t cksum() const { return (uint16_t)(cmos[0x7d] << 8 | cmos[0x7e]); }
	// The writes to one port, in order.
	std::vector<uint8_t> writes(unsigned port) const
	{
		std::vector<uint8_t> v;
		for (auto &op : fake::ports.log)
			if (op.write && op.port == port)
				v.push_back(op.value);
		return v;
	}
	std::vector<std::pair<int, uint8_t>> force_writes() const
	{
		std::vector<std::pair<int, uint8_t>> v;
		int idx = -1;
		for (auto &op : fake::ports.log) {
			if (op.write && op.port == 0x100)
				idx = op.value;
			else if (op.write && op.port == 0x101)
				v.push_back({idx, op.value});
		}
		return v;
	}
};

class Platform : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	Board board;
	// Globals the product properties change, put back for later suites.
	std::array<int32_t, QVT_KERNEL_CAPS_WORDS> caps{};
	int agg_nh = 0, throttle = 0, saved_stathz = 0;
	Platform()
	{
		memcpy(caps.data(), qvt_kernel_caps, sizeof qvt_kernel_caps);
		agg_nh = use_agg_nh;
		throttle = mbuf_throttle_enable;
		saved_stathz = stathz;
	}
	~Platform() override
	{
		memcpy(qvt_kernel_caps, caps.data(), sizeof qvt_kernel_caps);
		use_agg_nh = agg_nh;
		mbuf_throttle_enable = throttle;
		stathz = saved_stathz;
		qvt_product_type = 0;
		qvt_re_type = 0;
		this_re = nullptr;
		dogreset = no_dogreset;
		platform_properties_defaults();
	}
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		kfix::sysctl_tree();
		if (!(clock_lock.lock_object.lo_flags & LO_INITIALIZED))
			mtx_init(&clock_lock, "clk", nullptr, MTX_SPIN);
		fake::lowmem_reset();
		fake::msr_table.clear();
		env.load({});
		board.install();
		SMBIOStable = nullptr;
		SMBIOSnb_struct = 0;
		this_re = nullptr;
		qvt_re_type = 0;
		qvt_re_xul_blade = 0;
		strcpy(re_biosversion, "default");
		re_biosdate[0] = re_biosid[0] = re_name[0] = 0;
		cpu_procinfo = 0;
		qvt_product_type = 0;
		platform_properties_defaults();
		wdog_countdown = 0;
		lastdogtime = 180;
		dogreset = no_dogreset;
	}
	void TearDown() override
	{
		fake::ports.clear();
		wdog_countdown = 0;
		kfix::leave();
	}
	bool console_has(const char *s) { return fake::console.find(s) != std::string::npos; }
};

// ---- The platform record ----

TEST_F(Platform, DefaultsAndTheEmptyHooks)
{
	const wek_props_t *p = wek->wek_props;
	EXPECT_EQ(wek->wek_ntbl_bucket_size, 15);
	EXPECT_EQ(p->nh_index_reserved, 192u);
	EXPECT_EQ(p->nh_index_private, 320u);
	EXPECT_EQ(p->arp_request_bits, 0x30);
	EXPECT_EQ(p->idxd_nh_max_fc, 4);
	EXPECT_EQ(p->ifd_scope_mode, 1);
	EXPECT_TRUE(p->ip_input_check && p->ip_firewall_check && p->iflm_flag && p->tnp_nbr_keep &&
		    p->ifstate_detach_flag);
	EXPECT_FALSE(p->pfe_local_idx || p->fmbb || p->ether_demux_flag);
	EXPECT_EQ(p->rtb_id_resvd_n, 3);
	// No module: mastership hooks are the empty defaults.
	wek_ops_t *o = wek->wek_ops;
	EXPECT_EQ(o->become_master(), 0);
	EXPECT_EQ(o->become_backup(0), 0);
	o->relinquish_master(0);
	o->mastership_refresh_work(1, 0);
	EXPECT_EQ(o->set_prodinfo, nullptr);
	EXPECT_EQ(o->cb, &cb_default);
	EXPECT_EQ(o->cb->wek_cb_type, 0);
	EXPECT_EQ(o->cb->wek_cb_get_re_id(), -1);
	// A required slot nobody filled: the message under the slot's global
	// name (the module's function of that name is not called), and the
	// caller goes on.
	qvt_product_id = 0x1234;
	uint32_t limits[3] = {qvt_chassis_max_fpc_slots, qvt_router_max_fpc_slots,
			      qvt_router_max_pfe_per_fpc};
	qvt_chassis_max_fpc_slots = qvt_router_max_fpc_slots = qvt_router_max_pfe_per_fpc = 1;
	static bool prop_init_ran;
	prop_init_ran = false;
	wek->wek_product_prop_init = [] { prop_init_ran = true; };
	qvt_set_prodinfo();
	EXPECT_TRUE(prop_init_ran) << "the product properties run last";
	wek->wek_product_prop_init = nullptr;
	EXPECT_EQ(qvt_chassis_max_fpc_slots, 8u);
	EXPECT_EQ(qvt_router_max_fpc_slots, 8u);
	EXPECT_EQ(qvt_router_max_pfe_per_fpc, 2u);
	qvt_chassis_max_fpc_slots = limits[0];
	qvt_router_max_fpc_slots = limits[1];
	qvt_router_max_pfe_per_fpc = limits[2];
	EXPECT_TRUE(console_has("XXXXX: ERROR platform_set_prodinfo not defined:XXXXX"))
		<< fake::console;
	EXPECT_EQ(qvt_product_id, 0x1234) << "the module's identification ran";
	EXPECT_NE(vemor_cap_p, nullptr) << "the default host record after it";
	vemor_cap_p = nullptr;
	qvt_product_id = 0;
	uint8_t cookie[116];
	fake::console.clear();
	EXPECT_EQ(vemor_get_router_model(cookie), -1);
	EXPECT_TRUE(console_has("XXXXX: ERROR platform_cookie_read not defined:XXXXX"))
		<< fake::console;
	EXPECT_EQ(rt_table_af_reserved_nh_offset(2), 0);
	EXPECT_EQ(rt_table_af_reserved_nh_offset(50), 9);
	EXPECT_EQ(rt_table_af_reserved_nh_offset(3), -1);
	// Every family of the reserved list at its place, typed from the list
	// as published; the neighbours of each are not in it.
	const int families[] = {2, 28, 37, 7, 55, 56, 60, 57, 61, 50};
	for (int i = 0; i < 10; i++) {
		SCOPED_TRACE(families[i]);
		EXPECT_EQ(rt_table_af_reserved_nh_offset(families[i]), i);
	}
	for (int af : {1, 6, 8, 27, 29, 36, 38, 54, 58, 59, 62})
		EXPECT_EQ(rt_table_af_reserved_nh_offset(af), -1) << af;
	// The index ranges and scope defaults.
	EXPECT_EQ(p->ifl_index_size, 16382u);
	EXPECT_EQ(p->ifl_index_base, 0u);
	EXPECT_EQ(p->ifd_index_size, 131070u);
	EXPECT_EQ(p->ifd_scope_enable, 1);
	EXPECT_EQ(p->ifd_index_reserved, 64u);
	EXPECT_EQ(p->ifl_index_reserved, 64u);
	EXPECT_EQ(p->rtb_index_reserved, 64u);
	EXPECT_EQ(p->filter_index_reserved, 0u);
	EXPECT_EQ(p->af_count, 10u);
	EXPECT_EQ(p->ext_resv_priv_range, 0);
	EXPECT_EQ(p->gsp_cookie_mode, 0);
}

TEST_F(Platform, ModuleAndProductProperties)
{
	wq_platform_prop_init();
	EXPECT_TRUE(console_has("Initializing W/Q platform properties ..\n"));
	EXPECT_EQ(wek->wek_product_prop_init, wq_product_prop_init);
	EXPECT_EQ(wek->wek_props->ext_resv_priv_range, 1);
	EXPECT_EQ(wek->wek_props->nh_index_reserved, 192u);
	// A blade of bay product type 63: no forwarding, 3072 reserved.
	int fwd = ipforwarding;
	ipforwarding = 1;
	xul_slot_data.product = 63;
	wq_platform_prop_init();
	EXPECT_EQ(ipforwarding, 0);
	EXPECT_EQ(wek->wek_props->nh_index_reserved, 3072u);
	xul_slot_data.product = 0;
	ipforwarding = fwd;
	platform_properties_defaults();
	wq_platform_prop_init();
	struct {
		uint32_t type;
		int bucket, max_fc;
		bool demux, flood, pfe_local, fastpath;
	} rows[] = {
		{0, 15, 4, false, false, false, false},  {21, 15, 8, true, true, true, false},
		{34, 31, 4, true, true, false, true},    {50, 31, 4, false, true, false, false},
		{14, 15, 4, false, false, false, false}, {7, 15, 8, false, false, false, false},
	};
	for (auto &r : rows) {
		platform_properties_defaults();
		qvt_product_type = r.type;
		wek->wek_product_prop_init = wq_product_prop_init;
		platf_prop_init();
		const wek_props_t *p = wek->wek_props;
		SCOPED_TRACE(r.type);
		EXPECT_EQ(wek->wek_ntbl_bucket_size, r.bucket);
		EXPECT_EQ(p->idxd_nh_max_fc, r.max_fc);
		EXPECT_EQ((bool)p->ether_demux_flag, r.demux);
		EXPECT_EQ((bool)p->l2_flood_flag, r.flood);
		EXPECT_EQ((bool)p->pfe_local_idx, r.pfe_local);
		EXPECT_EQ(p->fastpath_pkt != nullptr, r.fastpath);
		EXPECT_EQ(wek->wek_ops->fips_error != nullptr, r.fastpath);
	}
	uint8_t ip[20] = {};
	for (int proto : {250, 254, 6, 0}) {
		ip[9] = (uint8_t)proto;
		EXPECT_EQ(vord_is_fastpath_pkt(ip), proto == 250 || proto == 254) << proto;
	}
	EXPECT_EQ(vord_is_ipv4_ratelimit(), 1);
	EXPECT_EQ(vord_is_arp_ratelimit(), 1);
	// The override leaves group A without engine-local indexes.
	env.load({"debug.pfe_local_idx_override=1"});
	platform_properties_defaults();
	qvt_product_type = 21;
	wq_product_prop_init();
	EXPECT_FALSE(wek->wek_props->pfe_local_idx);
	EXPECT_TRUE(console_has("Overriding pfe local index support to disabled\n"));
}

// Every product type 0 to 130 through the product properties, against
// the type lists as the property table and the steps give them (typed
// here from the text, apart from the code's lists).
TEST_F(Platform, ProductPropertiesOfEveryType)
{
	auto in = [](int t, std::initializer_list<int> l) {
		for (int x : l)
			if (x == t)
				return true;
		return false;
	};
	auto range = [](int t, int a, int b) { return t >= a && t <= b; };
	wq_platform_prop_init();
	for (int t = 0; t <= 130; t++) {
		SCOPED_TRACE(t);
		bool a = in(t, {21, 33, 48, 88, 89, 120, 121, 122, 123});
		bool b = in(t, {34, 47, 50, 51, 86, 97});
		bool vord = t == 34 || t == 47;
		bool no_agg = range(t, 2, 10) || in(t, {12, 14, 15, 20, 21, 33, 34}) ||
			      range(t, 47, 51) || in(t, {85, 86}) || range(t, 88, 90) || t == 97 ||
			      range(t, 120, 123);
		bool block = range(t, 2, 10) || in(t, {12, 14, 15, 20, 21, 33, 48, 49, 85}) ||
			     range(t, 88, 90) || range(t, 120, 123);
		bool fc8 = in(t, {7, 8, 10, 12, 13, 20, 21, 33, 48, 49, 85, 88, 89, 90}) ||
			   range(t, 120, 123);
		platform_properties_defaults();
		wek->wek_product_prop_init = wq_product_prop_init;
		memcpy(qvt_kernel_caps, caps.data(), sizeof qvt_kernel_caps);
		qvt_kernel_caps[QVT_CAP_USERSPACE_STATS] = 0;
		qvt_kernel_caps[QVT_CAP_BLOCK_PRIVATE_IFSTATE] = 0;
		qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
		use_agg_nh = 1;
		qvt_product_type = (uint32_t)t;
		fake::console.clear();
		platf_prop_init();
		const wek_props_t *p = wek->wek_props;
		EXPECT_EQ((bool)p->pfe_local_idx, a);
		EXPECT_EQ((bool)p->nh_index_flag, a);
		EXPECT_EQ((bool)p->vc_global_tnp, a);
		EXPECT_EQ((bool)p->ether_demux_flag, a || vord);
		EXPECT_EQ((bool)p->dfw_check_flag, a || vord);
		EXPECT_EQ((bool)p->l2_flood_flag, a || b);
		EXPECT_EQ(p->fastpath_pkt != nullptr, vord);
		EXPECT_EQ(p->ipv4_ratelimit != nullptr, vord);
		EXPECT_EQ(p->arp_ratelimit != nullptr, vord);
		EXPECT_EQ(wek->wek_ops->fips_error != nullptr, vord);
		EXPECT_EQ(wek->wek_ntbl_bucket_size, b ? 31 : 15);
		EXPECT_EQ(wek->wek_ops->sys_hostname != nullptr, b);
		EXPECT_EQ(use_agg_nh, no_agg ? 0 : 1);
		EXPECT_EQ(qvt_kernel_caps[QVT_CAP_USERSPACE_STATS], a ? 1 : 0);
		bool overridden = block && (t == 14 || t == 3);
		EXPECT_EQ(qvt_kernel_caps[QVT_CAP_BLOCK_PRIVATE_IFSTATE], block && !overridden ? 1 : 0);
		EXPECT_EQ(console_has("Overriding block private ifstate to PFE\n"), overridden);
		EXPECT_EQ(p->idxd_nh_max_fc, fc8 ? 8 : 4);
		EXPECT_FALSE(p->tnp_arp_mc);
		char want[40];
		snprintf(want, sizeof want, "Initializing product: %d ..\n", t);
		EXPECT_TRUE(console_has(want));
	}
	// The override of the private-ifstate block, on a type that takes it.
	env.load({"debug.override_block_private_ifstate=1"});
	platform_properties_defaults();
	qvt_kernel_caps[QVT_CAP_BLOCK_PRIVATE_IFSTATE] = 0;
	qvt_product_type = 7;
	wq_product_prop_init();
	EXPECT_EQ(qvt_kernel_caps[QVT_CAP_BLOCK_PRIVATE_IFSTATE], 0);
	EXPECT_TRUE(console_has("Overriding block private ifstate to PFE\n"));
	// The simulation bit gives the first step's flags to any product, and
	// nothing of the later group-A steps.
	env.load({});
	platform_properties_defaults();
	qvt_kernel_caps[QVT_CAP_USERSPACE_STATS] = 0;
	qvt_product_type = 1;
	qvt_ulmoret_simulation = 1;
	wq_product_prop_init();
	qvt_ulmoret_simulation = 0;
	EXPECT_TRUE(wek->wek_props->pfe_local_idx && wek->wek_props->nh_index_flag &&
		    wek->wek_props->vc_global_tnp && wek->wek_props->ether_demux_flag);
	EXPECT_EQ(qvt_kernel_caps[QVT_CAP_USERSPACE_STATS], 0);
}

// The virtual-chassis step (the mc_vc word), the protected-domain bit of
// multi-chassis members, and the module's mbuf throttle switch.
TEST_F(Platform, VirtualChassisStepPsdAndThrottle)
{
	// (Group A's step also reshapes the replication library's client maps
	// for the whole program, so only other products run it here.)
	struct {
		uint32_t type;
		const char *env;
		bool global_tnp, clients;
	} rows[] = {
		{5, nullptr, true, false},
		{5, "vc_disable_global_tnp=0", true, false},
		{5, "vc_disable_global_tnp=2", false, false},
	};
	int saved_clients = ifs_max_clients, saved_peers = max_peer_listeners;
	uint64_t saved_registry = rts_ifstate_alloc_registry;
	for (auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.type) + " " + (r.env ? r.env : "-"));
		ifs_max_clients = max_peer_listeners = 127;
		env.load(r.env != nullptr ? std::vector<std::string>{r.env} : std::vector<std::string>{});
		platform_properties_defaults();
		qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
		qvt_max_ifstate_clients = -7;
		qvt_product_type = r.type;
		wq_product_prop_init();
		EXPECT_TRUE(wek->wek_props->tnp_arp_mc);
		EXPECT_EQ((bool)wek->wek_props->vc_global_tnp, r.global_tnp);
		// Group A's replication limits: 63 clients, 48 peer listeners.
		EXPECT_EQ(qvt_max_ifstate_clients, r.clients ? 63 : -7);
		EXPECT_EQ(max_peer_listeners, r.clients ? 48 : 127);
	}
	ifs_max_clients = saved_clients;
	max_peer_listeners = saved_peers;
	rts_ifstate_alloc_registry = saved_registry;
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
	env.load({});
	// A switch-card chassis (type 10) takes the bit with domain 0 or above
	// 30; a single chassis never.
	struct {
		uint32_t type;
		uint8_t psd;
		bool bit;
	} psd[] = {{10, 0, true}, {10, 31, true}, {10, 30, false}, {10, 5, false}, {1, 0, false}};
	uint8_t saved_psd = sctl_sd_psd_id;
	for (auto &r : psd) {
		SCOPED_TRACE(std::to_string(r.type) + " psd " + std::to_string(r.psd));
		platform_properties_defaults();
		qvt_product_type = r.type;
		sctl_sd_psd_id = r.psd;
		wq_product_prop_init();
		EXPECT_EQ((bool)wek->wek_props->tnp_nbr_psd, r.bit);
	}
	sctl_sd_psd_id = saved_psd;
	mbuf_throttle_enable = 0;
	wq_platform_prop_init();
	EXPECT_EQ(mbuf_throttle_enable, 1);
	env.load({"kern.ipc.mbuf_throttle_enable=0"});
	wq_platform_prop_init();
	EXPECT_EQ(mbuf_throttle_enable, 0);
}

TEST_F(Platform, FmbbIsSetOnce)
{
	int v = 1;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.fmbb", nullptr, nullptr, &v, sizeof v,
				      nullptr, 0),
		  0);
	v = 0;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.fmbb", nullptr, nullptr, &v, sizeof v,
				      nullptr, 0),
		  0);
	// The record was reset by the fixture: the first write's value stays.
	int got = -1;
	size_t len = sizeof got;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.fmbb", &got, &len, nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(got, 1);
	// Reading took no write's place; the property holds the first write.
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.fmbb", &got, &len, nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(got, 1);
	EXPECT_TRUE(wek->wek_props->fmbb);
}

// ---- Detection ----

struct Smbios {
	std::vector<uint8_t> t;
	int n = 0;
	void add(uint8_t type, std::vector<uint8_t> formatted, std::vector<std::string> strings)
	{
		t.push_back(type);
		t.push_back((uint8_t)(4 + formatted.size()));
		t.push_back((uint8_t)n);
		t.push_back(0);
		t.insert(t.end(), formatted.begin(), formatted.end());
		for (auto &s : strings) {
			t.insert(t.end(), s.begin(), s.end());
			t.push_back(0);
		}
		if (strings.empty())
			t.push_back(0);
		t.push_back(0);
		n++;
	}
	void put(uint32_t at = 0xf1000) const
	{
		fake::lowmem_put(at, t.data(), (uint32_t)t.size());
		std::vector<uint8_t> e(31, 0);
		memcpy(&e[0], "_SM_", 4);
		e[5] = 31;
		e[6] = 2;
		e[7] = 8;
		memcpy(&e[16], "_DMI_", 5);
		uint16_t len = (uint16_t)t.size(), cnt = (uint16_t)n;
		memcpy(&e[22], &len, 2);
		memcpy(&e[24], &at, 4);
		memcpy(&e[28], &cnt, 2);
		uint8_t sum = 0;
		for (uint8_t b : e)
			sum += b;
		e[4] = (uint8_t)-sum;
		fake::lowmem_put(0xf0000, e.data(), 31);
	}
};

// SMBIOS of a board: BIOS version, system product, baseboard maker and
// product, and memory devices in MB.
static Smbios board_smbios(const std::string &bios, const std::string &sysprod,
			   const std::string &maker, const std::string &prod,
			   std::vector<uint16_t> mem = {})
{
	Smbios s;
	s.add(0, {1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"vendor", bios, "01/01/2026"});
	s.add(1, {1, 2, 0, 0}, {"sysmaker", sysprod});
	s.add(2, {1, 2, 0, 0}, {maker, prod});
	for (uint16_t m : mem) {
		std::vector<uint8_t> f(24, 0);
		f[8] = m & 0xff;
		f[9] = m >> 8;
		s.add(17, f, {});
	}
	return s;
}

// A "BCPSYS" block at pa: maker tag, company, board id, version, date.
static void bcpsys(uint32_t pa, const char *company, const char *tag, const char *board,
		   const char *version = "KV9.1", const char *date = "2026-01-01",
		   const char *id = nullptr)
{
	uint8_t b[240] = {};
	memcpy(b, "BCPSYS", 6);
	memcpy(b + 15, date, strlen(date));
	memcpy(b + 129, company, strlen(company));
	memcpy(b + 145, board, strlen(board));
	memcpy(b + 154, version, strlen(version));
	memcpy(b + 163, id != nullptr ? id : tag, strlen(id != nullptr ? id : tag));
	uint32_t n = pa + sizeof b > fake::lowmem_size ? fake::lowmem_size - pa : sizeof b;
	fake::lowmem_put(pa, b, n);
}

TEST_F(Platform, SmbiosRows)
{
	const std::string E = "Emerson Net Pwr EC";
	struct {
		const char *what;
		Smbios s;
		int type, model_id;
		const char *name, *bootdev0, *biosversion;
	} rows[] = {
		{"sfc", board_smbios("EV1", "x", E, "CPCI-8xx    "), 21, 2397, "RE-KSFC", "usb",
		 "default"},
		{"le 8g", board_smbios("EV1", "x", E, "CPCI-8xx LE   ", {4096, 4096}), 20, 2396,
		 "RE-KLCC", "usb", "default"},
		{"le 256m", board_smbios("EV1", "x", E, "CPCI-8xx LE   ", {256}), 129, 2886,
		 "RE-KLCC-16G", "usb", "default"},
		// An unknown product: the generic PC with the qzp table.
		{"unknown", board_smbios("EV1", "x", E, "CPCI-9"), 0, 362, "Tamsi", "usb", "default"},
		{"765", board_smbios("F1", "x", "FORCE COMPUTERS", "CPCI-765"), 3, 335, "",
		 "pcmcia-flash", "F1"},
		{"766", board_smbios("F2", "x", "FORCE COMPUTERS", "CPCI-766"), 4, 374, "",
		 "pcmcia-flash", "F2"},
		{"force other", board_smbios("F3", "x", "FORCE COMPUTERS", "CPCI-700"), 0, 362, "",
		 "pcmcia-flash", "F3"},
		{"hs21", board_smbios("-[LJE7]-", "IBM eServer BladeCenter HS21 x", "IBM", "b"), 19,
		 2376, "RE-KHS21", "usb", "-[LJE7]-"},
		{"ibm other", board_smbios("-[ABC]-", "IBM eServer BladeCenter HS21", "IBM", "b"), 0,
		 362, "", "pcmcia-flash", "-[ABC]-"},
		{"unmatched", board_smbios("K1", "x", "Kestova", "RE-K1"), 0, 362, "", "pcmcia-flash",
		 "default"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		SetUp();
		r.s.put();
		wqz_platform_set_re_type();
		EXPECT_EQ(qvt_re_type, (uint32_t)r.type);
		ASSERT_NE(this_re, nullptr);
		EXPECT_EQ(this_re->model_id, r.model_id);
		EXPECT_STREQ(re_name, r.name);
		EXPECT_STREQ(vemor_bootdevs[0].name, r.bootdev0);
		EXPECT_STREQ(re_biosversion, r.biosversion);
		EXPECT_EQ(qvt_re_xul_blade, r.type == 19);
	}
}

TEST_F(Platform, BiosBlockRows)
{
	// Board ids A-F, none; brand index 0x16 or not; core counts.
	struct {
		const char *board;
		int brand, cores, type, model_id;
		const char *bootdev0;
		int reg, value;   // the CMOS write the detection makes, -1 none
	} rows[] = {
		{"T2494QA", 0, 2, 22, 2494, "usb", 0x5f, 1},
		{"T2495QB", 0, 2, 23, 2495, "usb", 0x5f, 1},
		{"T2495QB", 0, 4, 24, 2496, "usb", 0x5f, 1},
		{"T4740KC", 0x16, 1, 11, 474, "usb", 0x5f, 1},
		{"T4740KC", 0x10, 1, 12, 475, "usb", 0x5f, 1},
		{"T4840KD", 0x16, 1, 15, 484, "usb", 0x5f, 1},
		{"T4840KD", 0x00, 1, 16, 485, "usb", 0x5f, 1},
		{"T4270KE", 0, 1, 10, 427, "pcmcia-flash", 0x4e, 1},
		{"T2875##", 0, 1, 130, 2875, "usb", -1, 0},
		{"T9999ZZ", 0, 1, 5, 375, "pcmcia-flash", 0x4e, 1},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(std::string(r.board) + " cores " + std::to_string(r.cores));
		SetUp();
		cpu_procinfo = (u_int)r.brand;
		fake::msr_table[0x35] = (uint64_t)r.cores << 16;
		bcpsys(0xf8000, "KONTRON", "ZAV", r.board, "KV9.1");
		wqz_platform_set_re_type();
		EXPECT_EQ(qvt_re_type, (uint32_t)r.type);
		EXPECT_EQ(this_re->model_id, r.model_id);
		EXPECT_STREQ(re_model, "");  // filled by the model stage
		EXPECT_STREQ(re_biosversion, "KV9.1");
		EXPECT_STREQ(vemor_bootdevs[0].name, r.bootdev0);
		if (r.reg >= 0) {
			EXPECT_EQ(board.cmos[r.reg], r.value);
		}
		EXPECT_EQ(board.cmos[0x5f] | board.cmos[0x4e], r.reg >= 0 ? 1 : 0);
	}
	// Type 24 has its own record: a later choice of 23 still reports 2495.
	wqz_set_this_re(24);
	EXPECT_EQ(this_re->model_id, 2496);
	wqz_set_this_re(23);
	EXPECT_EQ(this_re->model_id, 2495);
	EXPECT_TRUE(console_has("Warning: set_re called with this_re already set"));
	wqz_set_this_re(77);
	EXPECT_EQ(this_re, &tamsi_data);
	EXPECT_TRUE(console_has("using default, setting this_re to Tamsi"));
}

TEST_F(Platform, BlocksNearTheEndOfLowMemory)
{
	// A block whose fields would run past 1 MB is no block: the search
	// goes on to the signatures and ends at the generic PC.
	bcpsys(fake::lowmem_size - 100, "KONTRON", "ZAV", "T2494QA");
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 0u);
	// One whose last field ends at 1 MB exactly is a block.
	SetUp();
	bcpsys(0x100000 - (163 + 64), "KONTRON", "ZAV", "T2494QA");
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 22u);
	SetUp();
	bcpsys(0x100000 - (163 + 64) + 1, "KONTRON", "ZAV", "T2494QA");
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 0u);
	SetUp();
	board_smbios("v", "x", "Emerson Net Pwr EC", "CPCI-8xx    ").put();
	bcpsys(fake::lowmem_size - 200, "KONTRON", "ZAV", "T2494QA");
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 21u);
	EXPECT_STREQ(re_biosversion, "default");
	// A whole block: 64-byte fields come back terminated.
	SetUp();
	board_smbios("v", "x", "Emerson Net Pwr EC", "CPCI-8xx    ").put();
	std::string longv(70, 'V');
	bcpsys(0xf8000, "x", "y", "z", longv.c_str(), "2026-02-03", "ID-77");
	wqz_platform_set_re_type();
	EXPECT_EQ(strlen(re_biosversion), 63u);
	EXPECT_STREQ(re_biosdate, std::string("2026-02-03").c_str());
	EXPECT_EQ(strncmp(re_biosid, "ID-77", 5), 0);
}

// The blade bay data among the OEM strings, the last valid one first,
// matched against the blade's own bay; the record and the
// protected-domain globals it leads to.
TEST_F(Platform, BladeBayDataFromTheOemStrings)
{
	auto put = [](const char *loc, std::vector<std::string> oem) {
		Smbios s;
		s.add(2, {1, 2, 0, 0, 0, 0, 3}, {"IBM", "b", loc});
		s.add(11, {(uint8_t)oem.size()}, oem);
		s.put();
		smbios_init();
	};
	put("Bay-05", {"junk", "$BDV1-XUL2-SD3-PSD4-REP05-REB06-PRDQ482", "other"});
	memset(&xul_slot_data, 0, sizeof xul_slot_data);
	ASSERT_EQ(xul_get_bbd_data(), 1);
	EXPECT_TRUE(console_has("There are 3 strings\n"));
	EXPECT_TRUE(console_has("XUL CPU blade slot =  5\n"));
	EXPECT_EQ(xul_slot_data.product, 8);
	EXPECT_EQ(xul_slot_data.re_slot, 0);
	EXPECT_EQ(xul_slot_data.this_bay, 5);
	EXPECT_EQ(xul_slot_data.other_bay, 6);
	EXPECT_EQ(xul_slot_data.xul_id, 2);
	EXPECT_EQ(xul_slot_data.psd_id, 4);
	EXPECT_EQ(xul_slot_data.sd_id, 3);
	// Two valid strings: the walk from the last one takes that one; this
	// blade is in the second bay.
	SetUp();
	put("Bay-06", {"$BDV1-XUL2-SD3-PSD4-REP05-REB06-PRDQ482",
		       "$BDV1-XUL1-SD1-PSD9-REP05-REB06-PRDQZP"});
	ASSERT_EQ(xul_get_bbd_data(), 1);
	EXPECT_EQ(xul_slot_data.psd_id, 9);
	EXPECT_EQ(xul_slot_data.re_slot, 1);
	EXPECT_EQ(xul_slot_data.other_bay, 5);
	// A bay the data does not name keeps no data.
	SetUp();
	memset(&xul_slot_data, 0, sizeof xul_slot_data);
	put("Bay-07", {"$BDV1-XUL2-SD3-PSD4-REP05-REB06-PRDQ482"});
	EXPECT_EQ(xul_get_bbd_data(), 0);
	EXPECT_TRUE(console_has("Physical slot 7 does not match slots (5 or 6) in BBD\n"));
	EXPECT_EQ(xul_slot_data.product, 0);
	SetUp();
	put("Bay-05", {"$BDV9"});
	EXPECT_EQ(xul_get_bbd_data(), 0);
	EXPECT_TRUE(console_has("Blade bay data error - Invalid version (v09)\n"));
	// The hexadecimal form's high bits: version 1, system 3, root domain 2.
	xamm_data rec{};
	char err[200] = "";
	ASSERT_EQ(xul_parse_bbd_string("4d070321", &rec, err), 1);
	EXPECT_EQ(rec.version, 1);
	EXPECT_EQ(rec.xul_id, 3);
	EXPECT_EQ(rec.sd_id, 2);
	// The globals: another blade in the pair is marked present.
	int saved_ore = qvt_ore_present;
	uint32_t saved_cid = tnp_chassis_id;
	for (uint32_t other : {6u, 0u}) {
		SCOPED_TRACE(other);
		qvt_ore_present = 0;
		xul_slot_data = {};
		xul_slot_data.psd_id = 4;
		xul_slot_data.other_bay = other;
		initialize_psd_globals();
		EXPECT_EQ(sctl_sd_psd_id, 4);
		EXPECT_EQ(tnp_chassis_id, 62u);
		EXPECT_EQ(qvt_ore_present, other != 0 ? 1 : 0);
	}
	sctl_sd_psd_id = 0;
	sctl_sd_mode = 0;
	tnp_chassis_id = saved_cid;
	qvt_ore_present = saved_ore;
	memset(&xul_slot_data, 0, sizeof xul_slot_data);
}

// An IBM board that is not the blade goes on to the BIOS block, and
// without one to the signatures; its BIOS version is the SMBIOS one until
// a later step writes another.
// The HS21 blade's detection reads its bay data; a second selection
// warns; the display name printed only when booting verbosely, and set
// by name as well.
TEST_F(Platform, BladeDetectionNamesAndReselection)
{
	Smbios s;
	s.add(0, {1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"vendor", "-[LJE7]-", "01/01/2026"});
	s.add(1, {1, 2, 0, 0}, {"sysmaker", "IBM eServer BladeCenter HS21 x"});
	s.add(2, {1, 2, 0, 0, 0, 0, 3}, {"IBM", "b", "Bay-05"});
	s.add(11, {1}, {"$BDV1-XUL2-SD3-PSD4-REP05-REB06-PRDQ482"});
	s.put();
	memset(&xul_slot_data, 0, sizeof xul_slot_data);
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 19u);
	EXPECT_EQ(qvt_re_xul_blade, 1);
	EXPECT_EQ(xul_slot_data.product, 8) << "the bay data read";
	EXPECT_EQ(xul_slot_data.this_bay, 5);
	memset(&xul_slot_data, 0, sizeof xul_slot_data);
	qvt_re_xul_blade = 0;
	// Selecting again warns and selects.
	fake::console.clear();
	this_re = nullptr;
	wqz_set_this_re(3);
	EXPECT_FALSE(console_has("Warning: set_re called with this_re already set"));
	wqz_set_this_re(4);
	EXPECT_TRUE(console_has("Warning: set_re called with this_re already set"));
	EXPECT_EQ(this_re, &re_40_data);
	// The display name: printed when booting verbosely only.
	fake::console.clear();
	int saved = bootverbose;
	bootverbose = 0;
	select_re_name(362);
	EXPECT_STREQ(re_name, "Tamsi");
	EXPECT_FALSE(console_has("RE_NAME:"));
	bootverbose = 1;
	select_re_name(1);
	EXPECT_STREQ(re_name, "unknown");
	EXPECT_TRUE(console_has("RE_NAME: unknown\n"));
	bootverbose = saved;
	qvt_set_re_name("RE-X");
	EXPECT_STREQ(re_name, "RE-X");
}

TEST_F(Platform, IbmOtherThanTheBladeFallsThrough)
{
	board_smbios("-[ABC]-", "IBM eServer BladeCenter HS21", "IBM", "b").put();
	bcpsys(0xf8000, "KONTRON", "ZAV", "T2494QA", "KV9.2");
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 22u);
	EXPECT_STREQ(re_biosversion, "KV9.2");
	EXPECT_EQ(qvt_re_xul_blade, 0);
	SetUp();
	board_smbios("-[LJE1]-", "IBM System x3650", "IBM", "b").put();
	fake::lowmem_put(0xf5000, "Series-773", 10);
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 1u);
	EXPECT_STREQ(re_biosversion, "-[LJE1]-");
}

TEST_F(Platform, SignatureRows)
{
	struct {
		int8_t b14, b15, b16, b17;
		const char *version;
	} teknor[] = {{3, 0, 2, 1, "3.21"}, {3, 0, 2, 0, "3.2"}, {-1, 0, 5, 7, "-1.57"},
		      {1, 1, 0, 0, "65537.0"}};
	for (auto &r : teknor) {
		SetUp();
		uint8_t sig[18] = {'r', 'O', 'n', 'K', 'e', 'T'};
		sig[14] = (uint8_t)r.b14;
		sig[15] = (uint8_t)r.b15;
		sig[16] = (uint8_t)r.b16;
		sig[17] = (uint8_t)r.b17;
		fake::lowmem_put(0xf4321, sig, sizeof sig);
		wqz_platform_set_re_type();
		EXPECT_EQ(qvt_re_type, 2u);
		EXPECT_STREQ(re_biosversion, r.version);
	}
	SetUp();
	env.load({"vfs.root.mountfrom=ufs:/dev/ad2s1a"});
	fake::lowmem_put(0xf5000, "Series-773", 10);
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 1u);
	EXPECT_EQ(re_10_altroot, 1);
	EXPECT_EQ(re_10_set_boot_success(1), 0);
	EXPECT_EQ(re_10_set_boot_success(2), 1);
	EXPECT_EQ(this_re, &re_10_data);
	SetUp();
	wqz_platform_set_re_type();
	EXPECT_EQ(this_re, &tamsi_data);
	EXPECT_TRUE(console_has("Tamsi CPU\n"));
	// Each signature selects its own record, over an earlier one.
	SetUp();
	this_re = &re_30_data;
	uint8_t sig[18] = {'r', 'O', 'n', 'K', 'e', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0};
	fake::lowmem_put(0xf4321, sig, sizeof sig);
	wqz_platform_set_re_type();
	EXPECT_EQ(this_re, &re_20_data);
	// A block with the maker's tag but another company is no Kontron.
	SetUp();
	bcpsys(0xf8000, "KONTROX", "ZAV", "T2494QA", "KV9.1");
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 0u);
	SetUp();
	bcpsys(0xf8000, "KONTRON", "ZAX", "T2494QA", "KV9.1");
	wqz_platform_set_re_type();
	EXPECT_EQ(qvt_re_type, 0u);
	// The replication tunables are read first.
	SetUp();
	int saved_clients = ifs_max_clients;
	uint64_t saved_registry = ifs_env_alloc_registry;
	env.load({"kern.ifs_max_clients=5", "kern.ifs_alloc_registry=7"});
	wqz_platform_set_re_type();
	EXPECT_EQ(ifs_max_clients, 5);
	EXPECT_EQ(ifs_env_alloc_registry, 7u);
	env.load({});
	wqz_platform_set_re_type();
	EXPECT_EQ(ifs_env_alloc_registry, 96u) << "the default when absent";
	ifs_max_clients = saved_clients;
	ifs_env_alloc_registry = saved_registry;
	// The early start-up step: its message, the detection, preemption on.
	SetUp();
	int saved_preempt = kern_sched_preemption;
	kern_sched_preemption = 0;
	platform_early_bootinit();
	EXPECT_TRUE(console_has("platform_early_bootinit: W/Q Series Early Boot Initialization\n"));
	EXPECT_EQ(this_re, &tamsi_data);
	EXPECT_EQ(kern_sched_preemption, 1);
	kern_sched_preemption = saved_preempt;
}

TEST_F(Platform, RecordsAgainstTheSecondTable)
{
	for (int i = 0; i < re_type_refs_count; i++) {
		const re_type_ref &r = re_type_refs[i];
		SCOPED_TRACE(r.type);
		this_re = nullptr;
		wqz_set_this_re(r.type);
		EXPECT_STREQ(this_re->re_model_name, r.maker);
		EXPECT_EQ(this_re->model_id, r.model_id);
		EXPECT_NE(this_re->dog_drvinit, nullptr);
		select_re_name(this_re->model_id);
		EXPECT_STRNE(re_name, "unknown");
	}
	select_re_name(4242);
	EXPECT_STREQ(re_name, "unknown");
	EXPECT_EQ(re_model_names[0].id, 362);
	EXPECT_STREQ(re_model_names[0].name, "Tamsi");
	EXPECT_EQ(re_model_names[re_model_names_count - 1].id, 0);
}

// ---- Watchdog ----

TEST_F(Platform, PeriodTablesAgainstTheSecondTable)
{
	std::map<std::string, const re_dog_period *> tables = {
		{"re_10", re_10_dog_periods},         {"re_20", re_20_dog_periods},
		{"re_30", re_30_dog_periods},         {"kontron", kontron_dog_periods},
		{"kontron524", kontron524_dog_periods}};
	for (int i = 0; i < re_dog_refs_count; i++) {
		const re_dog_ref &r = re_dog_refs[i];
		EXPECT_EQ(re_dog_code(tables.at(r.family), r.seconds), r.code)
		    << r.family << " " << r.seconds;
	}
}

// Each board's timer gets the table's code for the time asked; -1 and 0.
TEST_F(Platform, BoardTimers)
{
	stathz = 128;
	// kontron: the code ORed with 0x80 at 0x196, 2 at 0x197.
	this_re = &re_2000_data;
	re_2000_data.dog_drvinit();
	dogreset(60);
	EXPECT_EQ(board.writes(0x196), std::vector<uint8_t>{0x60 | 0x80});
	EXPECT_EQ(board.writes(0x197), std::vector<uint8_t>{2});
	EXPECT_EQ(wdog_countdown, 60 * 128);
	board.install();
	dogreset(-1);
	EXPECT_EQ(board.writes(0x196), std::vector<uint8_t>{0x60 | 0x80});
	EXPECT_EQ(lastdogtime, 60);
	board.install();
	dogreset(0);
	EXPECT_EQ(board.writes(0x196), std::vector<uint8_t>{0});
	EXPECT_EQ(wdog_countdown, 0);
	// re_q7: bit 3 of port 0x61 cleared first, the 524 table.
	board.install();
	board.other[0x61] = 0xff;
	re_q7_data.dog_drvinit();
	EXPECT_EQ(board.writes(0x61), std::vector<uint8_t>{0xf7});
	dogreset(300);
	EXPECT_EQ(board.writes(0x196), std::vector<uint8_t>{0x70 | 0x80});
	// re_10: reprogrammed only when the time changes.
	board.install();
	wdog_countdown = 0;
	re_10_data.dog_drvinit();
	dogreset(20);
	EXPECT_EQ(board.writes(0x5f), std::vector<uint8_t>{0x06 | 0x18});
	EXPECT_EQ(board.writes(0x5b), std::vector<uint8_t>{0});
	dogreset(20);
	EXPECT_EQ(board.writes(0x5f).size(), 1u);
	EXPECT_EQ(board.writes(0x5b).size(), 2u);
	// teknor: the code with 0x80 at 0x196.
	board.install();
	wdog_countdown = 0;
	re_20_data.dog_drvinit();
	EXPECT_EQ(board.writes(0x192), (std::vector<uint8_t>{0, 1}));
	dogreset(10);
	EXPECT_EQ(board.writes(0x196), std::vector<uint8_t>{0x5f | 0x80});
	// generic PC: nothing answers at 0x245, the soft watchdog alone.
	board.install();
	fake::ports.script[0x245] = {0xff};
	tamsi_data.dog_drvinit();
	EXPECT_EQ(dogreset, soft_dogreset);
	fake::ports.script[0x245] = {0x34};
	tamsi_data.dog_drvinit();
	EXPECT_NE(dogreset, soft_dogreset);
	board.install();
	dogreset(10);
	EXPECT_EQ(board.writes(0x246), (std::vector<uint8_t>{(10 * 20 + 200) & 0xff, 1}));
	EXPECT_EQ(board.writes(0x243), (std::vector<uint8_t>{0, 0x30}));
}

TEST_F(Platform, ForceTimerAndTheDumpRearm)
{
	stathz = 128;
	this_re = &re_30_data;
	re_30_data.dog_drvinit();
	dogreset(60);
	using W = std::vector<std::pair<int, uint8_t>>;
	EXPECT_EQ(board.force_writes(),
		  (W{{4, 0xff}, {6, 0xcf}, {5, 0xff}, {4, 0xff}, {6, 0x0c | 0x30}, {5, 0xff}}));
	// -1: only the pat.
	board.install();
	dogreset(-1);
	EXPECT_EQ(board.force_writes(), (W{{5, 0xff}}));
	// The first -2 reprograms the timer, a second does not.
	board.install();
	dogreset(-2);
	EXPECT_EQ(board.force_writes(),
		  (W{{6, 0xcf}, {5, 0xff}, {4, 0xff}, {6, 0x0c | 0x30}, {5, 0xff}}));
	EXPECT_EQ(lastdogtime, 60);
	board.install();
	dogreset(-2);
	EXPECT_EQ(board.force_writes(), (W{{5, 0xff}}));
	// The NMI: register 4 bit 1 says the watchdog fired.
	int flag = 0;
	board.force[4] = 0;
	EXPECT_EQ(re_30_panic_on_wdog_timeout(&flag), 0);
	EXPECT_EQ(flag, 0);
	EXPECT_EQ(panic_on_watchdog_timeout(), 0);
	board.force[4] = 2;
	EXPECT_THROW(panic_on_watchdog_timeout(), fake::Panic);
	this_re = &tamsi_data;
	EXPECT_EQ(panic_on_watchdog_timeout(), 0);
}

// Start-up arms the model's timer for 180 s, or stops it single-user; a
// teknor board's NMI is the watchdog's only while port 0x61 bit 7 is clear.
TEST_F(Platform, StartUpArmingAndTheTeknorNmi)
{
	int saved = boothowto;
	stathz = 128;
	this_re = &re_10_data;
	for (int howto : {0, RB_SINGLE}) {
		SCOPED_TRACE(howto);
		board.install();
		boothowto = howto;
		wdog_countdown = 0;
		lastdogtime = 180;
		qvt_dog_drvinit();
		if (howto == 0) {
			EXPECT_EQ(wdog_countdown, 180 * stathz);
			EXPECT_EQ(board.writes(0x5f), (std::vector<uint8_t>{0x07 | 0x18}));
		} else {
			EXPECT_EQ(wdog_countdown, 0);
			EXPECT_EQ(board.writes(0x5f), (std::vector<uint8_t>{0}));
		}
	}
	boothowto = saved;
	this_re = nullptr;
	EXPECT_THROW(qvt_dog_drvinit(), fake::Panic);
	this_re = &re_20_data;
	struct {
		uint8_t p197, p61;
		bool fired;
	} rows[] = {{0x01, 0x00, true}, {0x01, 0x80, false}, {0x00, 0x00, false}};
	for (auto &r : rows) {
		board.other[0x197] = r.p197;
		board.other[0x61] = r.p61;
		int flag = 0;
		EXPECT_EQ(re_20_panic_on_wdog_timeout(&flag), 0);
		EXPECT_EQ(flag, r.fired) << (int)r.p197 << "/" << (int)r.p61;
	}
}

// Stopping each family's timer (the debugger's and halt's 0) and the
// teknor re-arm's enable bit; which boards' NMIs are the watchdog's.
TEST_F(Platform, StopWritesAndEachBoardsNmi)
{
	stathz = 128;
	using V = std::vector<uint8_t>;
	// re_10: 3 to 0x5d, 0 to 0x5f, no pat.
	board.install();
	re_10_data.dog_drvinit();
	dogreset(0);
	EXPECT_EQ(board.writes(0x5d), V{3});
	EXPECT_EQ(board.writes(0x5f), V{0});
	EXPECT_EQ(board.writes(0x5b), V{});
	// teknor: enable bit off, 0x7f, 0x197 bit 1 off, enable bit on.
	board.install();
	re_20_data.dog_drvinit();
	board.other[0x192] = 0xff;
	board.other[0x197] = 0xff;
	dogreset(0);
	EXPECT_EQ(board.writes(0x192), (V{0, 1, 0xfb, 0xff}));
	EXPECT_EQ(board.writes(0x196), V{0x7f});
	EXPECT_EQ(board.writes(0x197), V{0xfd});
	EXPECT_EQ(wdog_countdown, 0);
	// Arming it again sets 0x197 bit 1 and clears the enable bit.
	board.install();
	board.other[0x192] = 0x04;
	board.other[0x197] = 0x00;
	dogreset(30);
	EXPECT_EQ(board.writes(0x192), V{0});
	EXPECT_EQ(board.writes(0x197), V{0x02});
	EXPECT_EQ(board.writes(0x196), V{0x6f | 0x80});
	// The generic PC's timer: off, and nothing programmed.
	board.install();
	fake::ports.script[0x245] = {0x34};
	tamsi_data.dog_drvinit();
	board.install();
	dogreset(0);
	EXPECT_EQ(board.writes(0x243), V{0});
	EXPECT_EQ(board.writes(0x246), V{});

	struct {
		const char *name;
		const re_info_t *re;
		unsigned port;
		uint8_t value;
		bool panics;
	} rows[] = {
		{"kontron fired", &re_2000_data, 0x197, 0x01, true},
		{"kontron quiet", &re_2000_data, 0x197, 0xfe, false},
		{"re_50 never", &re_50_data, 0x197, 0xff, false},
		{"re_50plus never", &re_50plus_data, 0x197, 0xff, false},
		{"qzp fired", &re_qzp_lcc_data, 0x13, 0x01, true},
		{"qzp quiet", &re_qzp_lcc_data, 0x13, 0xfe, false},
		{"re_40 fired", &re_40_data, 4, 0x02, true},
		{"generic PC never", &tamsi_data, 0x197, 0xff, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		board.install();
		if (r.port < 0x100)
			board.force[r.port] = r.value;
		board.other[r.port] = r.value;
		this_re = r.re;
		if (r.panics)
			EXPECT_THROW(panic_on_watchdog_timeout(), fake::Panic);
		else
			EXPECT_EQ(panic_on_watchdog_timeout(), 0);
	}
	this_re = nullptr;
}

TEST_F(Platform, BladeWatchdog)
{
	static std::vector<std::array<int, 4>> sets;
	static int resets;
	static ipmi_wdog_ops ops = {
		1,
		[](uint8_t use, uint8_t act, uint8_t pre, uint16_t count) {
			sets.push_back({use, act, pre, count});
			return 0;
		},
		[] {
			resets++;
			return 0;
		},
		[](uint8_t *f) {
			*f = 0x08;
			return 0;
		}};
	sets.clear();
	resets = 0;
	stathz = 128;
	this_re = &re_xulhs21_data;
	re_xulhs21_data.dog_drvinit();
	re_ipmi_wdog = nullptr;
	dogreset(60);
	EXPECT_TRUE(console_has("re_xulhs21_dogreset: IPMI not ready\n"));
	re_ipmi_wdog = &ops;
	dogreset(60);
	dogreset(100000);   // 16-bit count: clamped
	dogreset(0);
	EXPECT_EQ(sets, (std::vector<std::array<int, 4>>{
			    {0x44, 0x21, 4, 600}, {0x44, 0x21, 4, 0xffff}, {0x04, 0, 0, 0}}));
	EXPECT_EQ(resets, 2);
	int flag = 0;
	re_xulhs21_panic_on_wdog_timeout(&flag);
	EXPECT_EQ(flag, 1);
	// -2 stops it for the dump; nothing after that.
	dogreset(-2);
	dogreset(30);
	EXPECT_EQ(sets.size(), 4u);
	re_ipmi_wdog = nullptr;
}

TEST_F(Platform, WatchdogNode)
{
	stathz = 128;
	auto set = [](int v) {
		return kernel_sysctlbyname(curthread, "machdep.watchdog", nullptr, nullptr, &v,
					   sizeof v, nullptr, 0);
	};
	auto get = [] {
		int v = -99;
		size_t len = sizeof v;
		kernel_sysctlbyname(curthread, "machdep.watchdog", &v, &len, nullptr, 0, nullptr, 0);
		return v;
	};
	// Before a model hook was installed.
	EXPECT_EQ(set(60), ENXIO);
	dogreset = soft_dogreset;
	EXPECT_EQ(set(60), 0);
	EXPECT_EQ(wdog_countdown, 60 * 128);
	EXPECT_EQ(set(-1), 0);
	EXPECT_EQ(get(), 60);
	for (int bad : {-3, -100, 0x7fffffff, (0x7fffffff / 128) + 1})
		EXPECT_EQ(set(bad), EINVAL) << bad;
	EXPECT_EQ(get(), 60);
	EXPECT_EQ(set(0), 0);
	EXPECT_EQ(wdog_countdown, 0);
	no_dogreset(5);
	EXPECT_TRUE(console_has("dog: ERROR - reset of uninitialized watchdog\n"));
	EXPECT_EQ(wdog_countdown, 5 * 128);
}

// ---- CMOS and the model hooks ----

TEST_F(Platform, CmosChecksum)
{
	board.cmos[0x7d] = 0x12;
	board.cmos[0x7e] = 0xf0;
	board.cmos[0x40] = 0x0f;
	qvtre_cmos_out(0x40, 0xf0, 0x30, 0x70, 0x71, 0);
	EXPECT_EQ(board.cmos[0x40], 0x3f);
	EXPECT_EQ(board.cksum(), 0x12f0 + 0x30);
	// Unchanged byte, unchanged sum; a drop wraps.
	qvtre_cmos_out(0x40, 0xff, 0x3f, 0x70, 0x71, 0);
	EXPECT_EQ(board.cksum(), 0x12f0 + 0x30);
	board.cmos[0x7d] = board.cmos[0x7e] = 0;
	qvtre_cmos_out(0x40, 0xff, 0x00, 0x70, 0x71, 0);
	EXPECT_EQ(board.cksum(), (uint16_t)(0 - 0x3f));
	// Kind 1 leaves the checksum bytes alone; other kinds do nothing.
	board.install();
	qvtre_cmos_out(0x41, 0xff, 0x99, 0x70, 0x71, 1);
	EXPECT_EQ(board.cmos[0x41], 0x99);
	for (auto &op : fake::ports.log)
		EXPECT_FALSE(op.write && op.port == 0x70 && (op.value == 0x7d || op.value == 0x7e));
	qvtre_cmos_out(0x41, 0xff, 0x11, 0x70, 0x71, 2);
	EXPECT_EQ(board.cmos[0x41], 0x99);
	EXPECT_EQ(qvtre_cmos_in(0x41, 0x70, 0x71), 0x99);
	re_cmos_out(0x42, 0x0f, 0xab);
	EXPECT_EQ(re_cmos_in(0x42), 0x0b);
	// The plain write selects its register before reading the old byte.
	board.cmos[0x42] = 0x50;
	board.cmos[0x43] = 0xf0;
	(void)re_cmos_in(0x43);
	re_cmos_out(0x42, 0x0f, 0xab);
	EXPECT_EQ(board.cmos[0x42], 0x5b);
}

// The waits and the lock of the CMOS routines: 2 us between any two port
// accesses of a kind-0 write (twelve accesses with the checksum's) and
// after the index of a read on port 0x70; none for kind 1, another index
// port or the plain routines; the clock's lock released every time.
TEST_F(Platform, CmosWaitsAndLock)
{
	struct {
		const char *what;
		std::function<void()> call;
		uint64_t us;
	} rows[] = {
		{"read at 0x70", [] { (void)qvtre_cmos_in(0x41, 0x70, 0x71); }, 2},
		{"read elsewhere", [] { (void)qvtre_cmos_in(0x41, 0x72, 0x73); }, 0},
		{"kind 0", [] { qvtre_cmos_out(0x41, 0xff, 0x12, 0x70, 0x71, 0); }, 22},
		{"kind 1", [] { qvtre_cmos_out(0x41, 0xff, 0x13, 0x70, 0x71, 1); }, 0},
		{"kind 2", [] { qvtre_cmos_out(0x41, 0xff, 0x14, 0x70, 0x71, 2); }, 0},
		{"plain", [] { re_cmos_out(0x41, 0xff, re_cmos_in(0x41) + 1); }, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		fake::delayed_us = 0;
		r.call();
		EXPECT_EQ(fake::delayed_us, r.us);
		EXPECT_FALSE(mtx_owned(&clock_lock));
	}
	// Twelve accesses of the kind-0 write: its register and both checksum
	// bytes, each an index write and a data access.
	fake::ports.log.clear();
	qvtre_cmos_out(0x42, 0xff, 0x21, 0x70, 0x71, 0);
	EXPECT_EQ(fake::ports.log.size(), 12u);
}

TEST_F(Platform, BootFieldsOfEachFamily)
{
	struct {
		const re_info_t *rec;
		int reg, mask_bits, mask_shift, next_mask, next_shift, success;
	} rows[] = {
		{&re_20_data, 0x64, 0x78, 3, 0x60, 5, 3}, {&re_30_data, 0x6f, 0x0f, 0, 0x60, 5, 3},
		{&re_40_data, 0x6f, 0x1f, 0, 0xe0, 5, 4}, {&re_1000_data, 0x6f, 0x1f, 0, 0xe0, 5, 3},
		{&re_vostra_data, 0x6f, 0x1d, 0, 0xe0, 5, 4}, {&re_q7_data, 0x6f, 0x1f, 0, 0xe0, 5, 4},
		{&re_qzp_lcc_data, 0x71, 0x1f, 0, 0xe0, 5, 5},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.rec->model_id);
		board.cmos = {};
		r.rec->set_bootdevs(0xff);
		EXPECT_EQ(board.cmos[r.reg], r.mask_bits);
		EXPECT_EQ(r.rec->get_bootdevs(), r.mask_bits >> r.mask_shift);
		r.rec->set_nextboot(2);
		EXPECT_EQ(r.rec->get_nextboot(), 2);
		int mask = 0;
		EXPECT_EQ(r.rec->determine_currbootdev(&mask), 2);
		EXPECT_EQ(mask, r.mask_bits >> r.mask_shift);
		EXPECT_EQ(r.rec->set_boot_success(1), 1);
		EXPECT_EQ(r.rec->get_nextboot(), r.success);
		EXPECT_EQ(board.cmos[r.rec == &re_20_data ? 0x5d : r.reg] & r.next_mask,
			  r.success << r.next_shift);
	}
	// The teknor fields keep the checksum.
	board.cmos = {};
	re_20_data.set_bootdevs(1);
	EXPECT_EQ(board.cksum(), 0x08);
	// The blade: boot number 3 is kept as 2.
	re_xulhs21_data.set_nextboot(3);
	EXPECT_EQ(re_xulhs21_data.get_nextboot(), 2);
	// The generic PC has none.
	EXPECT_EQ(tamsi_data.get_nextboot(), 255);
	int mask = 7;
	EXPECT_EQ(tamsi_data.determine_currbootdev(&mask), 255);
	EXPECT_STREQ(currbootdev, "unknown");
}

// The blade keeps its boot field with plain accesses (no delays); the
// others go through the locked, delayed routine. Only boot number 3 is
// kept as another. The lqs7300 marks a good boot on its own ports unless
// the alternate root is in use.
TEST_F(Platform, BootFieldAccessesAndTheLqs7300Mark)
{
	fake::delayed_us = 0;
	board.cmos[0x50] = 0x25;
	EXPECT_EQ(re_xulhs21_data.get_bootdevs(), 5);
	re_xulhs21_data.set_reboot_reason();
	EXPECT_EQ(fake::delayed_us, 0) << "plain accesses";
	(void)re_qzp_lcc_data.get_bootdevs();
	EXPECT_GT(fake::delayed_us, 0) << "the locked routine waits at port 0x70";
	for (int n : {0, 1, 2}) {
		re_xulhs21_data.set_nextboot(n);
		EXPECT_EQ(re_xulhs21_data.get_nextboot(), n) << n;
	}
	re_qzp_lcc_data.set_nextboot(3);
	EXPECT_EQ(re_qzp_lcc_data.get_nextboot(), 3) << "no remap elsewhere";
	// The lqs7300.
	board.install();
	re_10_altroot = 0;
	EXPECT_EQ(re_10_data.set_boot_success(1), 1);
	EXPECT_EQ(board.writes(0x5d), std::vector<uint8_t>{0x0d});
	EXPECT_EQ(board.writes(0x5f), std::vector<uint8_t>{4});
	board.install();
	re_10_altroot = 1;
	EXPECT_EQ(re_10_data.set_boot_success(1), 0);
	EXPECT_TRUE(board.writes(0x5d).empty());
	EXPECT_EQ(re_10_altroot, 1);
	EXPECT_EQ(re_10_data.set_boot_success(2), 1) << "flag 2 clears the mark first";
	EXPECT_EQ(re_10_altroot, 0);
	EXPECT_EQ(board.writes(0x5f), std::vector<uint8_t>{4});
	// A reason register without the low bits is not written.
	board.install();
	board.cmos[0x70] = 0x04;
	board.cmos[0x6f] = 0x02;
	re_qzp_lcc_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 0x02);
	EXPECT_TRUE(board.writes(0x71).empty());
}

// Each switch on its own bit, the register's other bits kept, read back
// from the register itself (the index freshly selected); the kontron,
// q7 and blade reasons' low bits.
TEST_F(Platform, SwitchBitsAndLowReasonBits)
{
	struct {
		const char *what;
		const re_info_t *rec;
		bool tcc;
		int reg, bit;
	} rows[] = {
		{"re_40 tcc", &re_40_data, true, 0x70, 0x10},
		{"re_1000 tcc", &re_1000_data, true, 0x5f, 0x02},
		{"re_vostra tcc", &re_vostra_data, true, 0x5f, 0x02},
		{"re_q7 tcc", &re_q7_data, true, 0x5f, 0x02},
		{"qzp tcc", &re_qzp_lcc_data, true, 0x6f, 0x10},
		{"re_50 memtest", &re_50_data, false, 0x4e, 0x01},
		{"re_50plus memtest", &re_50plus_data, false, 0x4e, 0x01},
		{"re_2000 memtest", &re_2000_data, false, 0x5f, 0x01},
		{"re_q7 memtest", &re_q7_data, false, 0x5f, 0x01},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		for (uint8_t pre : {0x00, 0xff, 0xa5}) {
			board.cmos = {};
			board.cmos[r.reg] = pre;
			auto set = r.tcc ? r.rec->tcc_set : r.rec->ext_mem_test_set;
			auto get = r.tcc ? r.rec->tcc_get : r.rec->ext_mem_test_get;
			set(1);
			EXPECT_EQ(board.cmos[r.reg], (uint8_t)(pre | r.bit));
			board.cmos_idx = 0;
			EXPECT_EQ(get(), 1);
			set(0);
			EXPECT_EQ(board.cmos[r.reg], (uint8_t)(pre & ~r.bit));
			board.cmos_idx = 0;
			EXPECT_EQ(get(), 0);
		}
	}
	// Low bits: q7's register 0x6d (checksum kept) before its code; the
	// blade's register 0x51 before its code.
	board.cmos = {};
	board.cmos[0x6d] = 0x01;
	board.cmos[0x7e] = 0x09;
	board.cmos[0x6e] = 0x08;
	re_q7_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 0x80);
	EXPECT_EQ(board.cmos[0x6d], 0);
	EXPECT_EQ(board.cmos[0x6e], 0) << "the code register is cleared as well";
	EXPECT_EQ(board.cksum(), 0);
	board.cmos = {};
	board.cmos[0x51] = 0x02;
	board.cmos[0x52] = 0x03;
	re_xulhs21_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 0x100);
	EXPECT_EQ(board.cmos[0x51], 0);
	re_xulhs21_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 0x8) << "then the code";
}

TEST_F(Platform, RebootReasons)
{
	// qzp: bit 0 of 0x70 gives 0x80 and is cleared; then 0x6f's code.
	board.cmos[0x70] = 0x01;
	board.cmos[0x6f] = 0x45;
	re_qzp_lcc_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 0x80);
	EXPECT_EQ(board.cmos[0x70], 0);
	re_qzp_lcc_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 0x05);
	// kontron: 0x6d bit 1, checksum kept; then 0x6e & 0x3f.
	board.cmos = {};
	board.cmos[0x6d] = 0x02;
	board.cmos[0x7e] = 0x02;
	board.cmos[0x6e] = 0xc7;
	re_1000_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 0x100);
	EXPECT_EQ(board.cksum(), 0);
	re_1000_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 0x07);
	// q7: 0x6e's code mapped, then cleared.
	struct {
		int code, reason;
	} q7[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 0x20}, {32, 0x40}, {64, 0x10}, {3, 0}};
	for (auto &r : q7) {
		board.cmos = {};
		board.cmos[0x6e] = (uint8_t)r.code;
		re_q7_data.set_reboot_reason();
		EXPECT_EQ(qvt_reboot_reason, r.reason) << r.code;
		EXPECT_EQ(board.cmos[0x6e], 0);
	}
	// The blade's codes; 2 gives 13.
	struct {
		int code, reason;
	} xul[] = {{0, 0x10}, {1, 0x20}, {2, 13}, {3, 8}, {4, 2}, {5, 0x400}, {7, 1},
		   {8, 0x40}, {10, 0x200}, {99, 13}};
	for (auto &r : xul) {
		board.cmos = {};
		board.cmos[0x52] = (uint8_t)r.code;
		re_xulhs21_data.set_reboot_reason();
		EXPECT_EQ(qvt_reboot_reason, r.reason) << r.code;
	}
	board.cmos = {};
	board.cmos[0x70] = 0xfd;
	re_40_data.set_reboot_reason();
	EXPECT_EQ(qvt_reboot_reason, 5);
	// Written reasons: 1 and 2 only.
	board.cmos = {};
	re_1000_data.write_cmos_reboot_reason(2);
	EXPECT_EQ(board.cmos[0x6d], 2);
	EXPECT_EQ(board.cksum(), 2);
	re_1000_data.write_cmos_reboot_reason(5);
	EXPECT_EQ(board.cmos[0x6d], 2);
	re_xulhs21_data.write_cmos_reboot_reason(1);
	EXPECT_EQ(board.cmos[0x51], 1);
}

TEST_F(Platform, SwitchesAndRemap)
{
	re_40_data.tcc_set(1);
	EXPECT_EQ(board.cmos[0x70], 0x10);
	EXPECT_EQ(re_40_data.tcc_get(), 1);
	re_1000_data.tcc_set(1);
	EXPECT_EQ(board.cmos[0x5f], 0x02);
	re_1000_data.ext_mem_test_set(1);
	EXPECT_EQ(board.cmos[0x5f], 0x03);
	re_qzp_sfc_data.tcc_set(1);
	EXPECT_EQ(board.cmos[0x6f], 0x10);
	re_50_data.ext_mem_test_set(1);
	EXPECT_EQ(board.cmos[0x4e], 1);
	EXPECT_EQ(board.cksum(), 1);
	EXPECT_EQ(re_vostra_data.ext_mem_test_get(), 0);
	struct {
		int flags, unit, out;
	} remap[] = {{1, 0, 1}, {1, 2, 4}, {2, 0, 0}, {2, 3, 7}, {0, 1, -1}};
	for (auto &r : remap)
		EXPECT_EQ(re_vostra_data.ata_remap(r.flags, r.unit), r.out);
	EXPECT_EQ(tamsi_data.ata_remap(1, 1), -1);
}

// The qzp USB lamp is bit 27 of the GPIO level register; "on only while
// enabled" follows the last enable or disable, the register's other bits
// stay, and before the GPIO chip is found nothing is touched.
// The GPIO driver is not linked here: its base register stands alone.
extern "C" uint32_t gpio_iobase[3];
uint32_t gpio_iobase[3];

// The control-board restart pulses (bit, direction, length) and the
// FPGA interrupt routing bits, over the board's ports.
TEST_F(Platform, BoardRestartPulsesAndFpgaInterrupt)
{
	// re_10: bit 6 of index 0x40 behind 0x55/0x56, high for 100 us.
	board.other[0x56] = 0x80;
	fake::delayed_us = 0;
	EXPECT_EQ(re_10_data.scb_restart(), 0);
	EXPECT_EQ(board.writes(0x55), (std::vector<uint8_t>{0x40, 0x40, 0x40}));
	EXPECT_EQ(board.writes(0x56), (std::vector<uint8_t>{0xc0, 0x80}));
	EXPECT_EQ(fake::delayed_us, 100u);
	// re_20: bit 6 of port 0x4036, low for 100 us.
	board.install();
	board.other[0x4036] = 0xc2;
	fake::delayed_us = 0;
	EXPECT_EQ(re_20_data.scb_restart(), 0);
	EXPECT_EQ(board.writes(0x4036), (std::vector<uint8_t>{0x82, 0xc2}));
	EXPECT_EQ(fake::delayed_us, 100u);
	// re_30, re_40 and qzp: bit 5 of register 7 behind 0x100/0x101, low
	// for 200 us.
	for (const re_info_t *rec : {&re_30_data, &re_40_data, &re_qzp_sfc_data}) {
		SCOPED_TRACE(rec->model_id);
		board.install();
		board.force[7] = 0x24;
		fake::delayed_us = 0;
		EXPECT_EQ(rec->scb_restart(), 0);
		EXPECT_EQ(board.force_writes(),
			  (std::vector<std::pair<int, uint8_t>>{{7, 0x04}, {7, 0x24}}));
		EXPECT_EQ(fake::delayed_us, 200u);
	}
	EXPECT_EQ(tamsi_data.scb_restart(), 0);
	// re_30: bit 7 of register 2, cleared to route the interrupt.
	board.install();
	board.force[2] = 0x81;
	int n = 0;
	re_30_data.enable_fpga_int15(&n, 1);
	EXPECT_EQ(board.force[2], 0x01);
	re_30_data.enable_fpga_int15(&n, 0);
	EXPECT_EQ(board.force[2], 0x81);
	EXPECT_EQ(board.force[1] | board.force[3], 0);
	// re_40: the two bits 6 << 3n of register 0x0d.
	for (int k : {0, 1}) {
		SCOPED_TRACE(k);
		board.install();
		board.force[0x0d] = 0x01;
		re_40_data.enable_fpga_int15(&k, 1);
		EXPECT_EQ(board.force[0x0d], (uint8_t)(0x01 | (6 << (3 * k))));
		re_40_data.enable_fpga_int15(&k, 0);
		EXPECT_EQ(board.force[0x0d], 0x01);
	}
	// A single link is location 7, type 6 and plane 2 together.
	fake::console.clear();
	QvtMacMaps maps;
	this_re = &re_10_data;
	re_10_data.set_etherinfo(7, 5, 2, 0);
	EXPECT_TRUE(console_has("Error: RE plugged in an unsupported chassis")) << fake::console;
	fake::console.clear();
	re_10_data.set_etherinfo(7, 6, 1, 0);
	EXPECT_TRUE(console_has("Error: RE plugged in an unsupported chassis")) << fake::console;
	this_re = nullptr;
}

// The em-map boards' connections on a qzp line-card record (its em map:
// location 0 em0, location 1 em1; bcm at 3, 4 and 5): what each accepted
// connection names on the two planes, and which are refused.
TEST_F(Platform, EmDualLinksAndTheirRefusals)
{
	auto names = [] { return std::string(qvt_re_to_pfe_ifd_name) + "/" + qvt_re_to_ore_ifd_name; };
	const char *refused = "Error: RE plugged in an unsupported chassis";
	struct {
		int loc, type, cplane, dual;
		const char *names;
		bool error;
	} rows[] = {
		{7, 6, 2, 0, "em1/", false},
		{3, RE_MAC_BCM, 0, 1, "bcm0/em1", false},
		{3, RE_MAC_BCM, 1, 1, "em1/bcm0", false},
		{1, RE_MAC_EM, 0, 1, "em2/", false},        // the units step first
		{0, RE_MAC_EM, 1, 1, "em1/em0", false},
		{6, RE_MAC_IXGBE, 0, 1, "/em1", false},     // accepted; no ixgbe map here
		{7, RE_MAC_BCM, 0, 1, "/", true},
		{3, 6, 0, 1, "/", true},
		{3, RE_MAC_BCM, 2, 1, "/", true},
		{3, RE_MAC_BCM, 0, 0, "/", true},
		{7, 6, 2, 1, "/", true},
		{7, 6, 1, 0, "/", true},
	};
	this_re = &re_qzp_lcc_data;
	qvt_re_type = 20;
	qvt_product_type = 49;
	for (auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.loc) + "," + std::to_string(r.type) + "," +
			     std::to_string(r.cplane) + "," + std::to_string(r.dual));
		QvtMacMaps maps;
		fake::console.clear();
		qvt_re_set_mgmt_ifd_name("fxp", 0);
		re_qzp_lcc_data.set_etherinfo(r.loc, r.type, r.cplane, r.dual);
		EXPECT_EQ(names(), r.names) << fake::console;
		EXPECT_EQ(console_has(refused), r.error) << fake::console;
		EXPECT_STREQ(qvt_re_get_mgmt_ifd_name(), "em0");
	}
	// The switch-fabric record: (loc, type) on the asked plane, ixgbe
	// entry 1 on the other; only planes 0 and 1; the management em0.
	struct {
		int loc, type, cplane;
		const char *names;
		bool error;
	} sfc[] = {
		{1, RE_MAC_IXGBE, 0, "ixgbe0/ixgbe1", false},
		{1, RE_MAC_IXGBE, 1, "ixgbe1/ixgbe0", false},
		{1, RE_MAC_IXGBE, 2, "/", true},
	};
	this_re = &re_qzp_sfc_data;
	qvt_re_type = 21;
	for (auto &r : sfc) {
		SCOPED_TRACE(r.cplane);
		QvtMacMaps maps;
		qvt_re_set_mgmt_ifd_name("fxp", 0);
		fake::console.clear();
		re_qzp_sfc_data.set_etherinfo(r.loc, r.type, r.cplane, 1);
		EXPECT_EQ(names(), r.names) << fake::console;
		EXPECT_EQ(console_has(refused), r.error) << fake::console;
		EXPECT_STREQ(qvt_re_get_mgmt_ifd_name(), "em0");
	}
	// The fxp boards (re_20: fxp map entries 1 at locations 1 and 2): dual
	// links to plane 0 with fxp entry 1 on plane 1, plane 1 refused with
	// its own message, anything else as the single link.
	const char *pfe_only = "Error: RE only supports re_to_pfe MAC on CB";
	struct {
		int loc, type, cplane, dual;
		const char *names;
		bool error, only_pfe;
	} fxp[] = {
		{2, RE_MAC_FXP, 0, 1, "fxp1/fxp1", false, false},
		{6, RE_MAC_IXGBE, 0, 1, "/fxp1", false, false},
		{7, RE_MAC_IXGBE, 0, 1, "/", true, false},
		{6, 6, 0, 1, "/", true, false},
		{6, RE_MAC_IXGBE, 1, 1, "/", false, true},
		{6, 6, 1, 1, "/", true, false},
		{7, 5, 1, 1, "/", true, false},
		{3, RE_MAC_IXGBE, 1, 0, "/", true, false},
		{7, 6, 2, 0, "fxp1/", false, false},
	};
	this_re = &re_20_data;
	qvt_re_type = 2;
	for (auto &r : fxp) {
		SCOPED_TRACE(std::to_string(r.loc) + "," + std::to_string(r.type) + "," +
			     std::to_string(r.cplane) + "," + std::to_string(r.dual));
		QvtMacMaps maps;
		fake::console.clear();
		re_20_data.set_etherinfo(r.loc, r.type, r.cplane, r.dual);
		EXPECT_EQ(names(), r.names) << fake::console;
		EXPECT_EQ(console_has(refused), r.error) << fake::console;
		EXPECT_EQ(console_has(pfe_only), r.only_pfe) << fake::console;
	}
	// A type-4 engine refused in a product of type 21 or 34 is let in.
	this_re = &re_40_data;
	qvt_re_type = 4;
	for (uint32_t product : {21u, 34u, 33u}) {
		SCOPED_TRACE(product);
		QvtMacMaps maps;
		fake::console.clear();
		qvt_product_type = product;
		re_40_data.set_etherinfo(7, RE_MAC_BCM, 0, 1);
		EXPECT_TRUE(console_has(refused));
		EXPECT_EQ(console_has("Notice: RE allowed in chassis"), product != 33) << fake::console;
		// Then em entry 1 for plane 0 (this record has no em map).
		EXPECT_EQ(console_has("Could not set RE's IFD MAC for cplane 0"), product != 33);
	}
	// The 4-core boards take a dual single link only, em entry 1 on both
	// planes (this record has no em map: said once for each plane).
	this_re = &re_2000_4_data;
	qvt_re_type = 15;
	for (int dual : {1, 0}) {
		SCOPED_TRACE(dual);
		QvtMacMaps maps;
		fake::console.clear();
		re_2000_4_data.set_etherinfo(7, 6, 2, dual);
		size_t n = 0;
		for (size_t at = 0; (at = fake::console.find("MAC map for mac type 2", at)) !=
				    std::string::npos;
		     at++)
			n++;
		EXPECT_EQ(n, dual ? 2u : 0u) << fake::console;
		EXPECT_EQ(console_has(refused), dual == 0);
		EXPECT_EQ(console_has("Could not set RE's IFD MAC for cplane 0"), dual == 1);
		EXPECT_EQ(console_has("Could not set RE's IFD MAC for cplane 1"), dual == 1);
	}
	this_re = nullptr;
	qvt_re_type = 0;
	qvt_product_type = 0;
}

TEST_F(Platform, QzpUsbLamp)
{
	uint32_t saved = gpio_iobase[0];
	gpio_iobase[0] = 0;
	re_qzp_sfc_data.usb_led(0);
	EXPECT_TRUE(fake::ports.log.empty());
	gpio_iobase[0] = 0x480;
	board.other[0x48f] = 0x41;
	struct {
		int op;
		uint8_t top;
	} steps[] = {{1, 0x41}, {2, 0x41}, {0, 0x49}, {3, 0x41}, {2, 0x49}, {1, 0x41}, {2, 0x41}};
	for (auto &st : steps) {
		SCOPED_TRACE(st.op);
		re_qzp_lcc_data.usb_led(st.op);
		EXPECT_EQ(board.other[0x48f], st.top);
	}
	for (unsigned p : {0x48cu, 0x48du, 0x48eu})
		EXPECT_TRUE(board.writes(p).empty());
	// Bit 24 clear beside it stays clear.
	board.other[0x48f] = 0x40;
	re_qzp_lcc_data.usb_led(0);
	EXPECT_EQ(board.other[0x48f], 0x48);
	re_qzp_lcc_data.usb_led(3);
	EXPECT_EQ(board.other[0x48f], 0x40);
	gpio_iobase[0] = saved;
}

// The re_20 reads its id from the 1-wire chip; here the line never answers
// (it reads high throughout), so every try fails its CRC: the alert names
// the slot and what was read, and the id says the read failed.
TEST_F(Platform, Re20SerialIdAfterFailedReads)
{
	int saved_slot = qvt_re_slotid;
	qvt_re_slotid = 1;
	strcpy(re_serialid_str, "stale");
	fake::console.clear();
	re_20_data.init_re_serialid();
	EXPECT_STREQ(re_serialid_str, "CRC Failed");
	EXPECT_NE(fake::console.find("Routing Engine Slot 1 FAILED CRC on Serial ID = "
				     "ffffffffffffffff\n"),
		  std::string::npos)
		<< fake::console;
	// The re_50 boards have no such chip.
	re_50_data.init_re_serialid();
	EXPECT_STREQ(re_serialid_str, "");
	qvt_re_slotid = saved_slot;
}

// The models' link hooks over their own MAC maps: the names the internal
// devices get, and the refusals.
TEST_F(Platform, InternalEthernetNaming)
{
	QvtMacMaps maps;
	auto names = [] { return std::string(qvt_re_to_pfe_ifd_name) + "/" + qvt_re_to_ore_ifd_name; };
	qvt_product_type = 0x21;
	// Single link on re_10: to-PFE is location 1's entry.
	this_re = &re_10_data;
	re_10_data.set_etherinfo(7, 6, 2, 0);
	EXPECT_EQ(names(), "fxp1/");
	re_10_data.set_etherinfo(1, 2, 0, 1);
	EXPECT_TRUE(console_has("Error: RE plugged in an unsupported chassis 0x21, loc=1, type=2, "
				"cplane=0 dual=1 \n"));
	// re_30 refuses the second plane.
	this_re = &re_30_data;
	re_30_data.set_etherinfo(2, 3, 1, 1);
	EXPECT_TRUE(console_has("Error: RE only supports re_to_pfe MAC on CB, loc=2 type=3, "
				"cplane=1 dual=1\n"));
	// re_20 on a dual link at location 1: the units step first, then both
	// planes take location 1, and the second finds its entry used.
	QvtMacMaps again;
	this_re = &re_20_data;
	re_20_data.set_etherinfo(1, RE_MAC_FXP, 0, 1);
	EXPECT_EQ(names(), "fxp2/");
	EXPECT_TRUE(console_has("Error: Could not find entry for MAC loc 1 in fxp map \n"));
	EXPECT_TRUE(console_has("Error: Could not set RE's IFD MAC for cplane 1 \n"));
	// re_40: the bcm device to the other engine, mirrored on em, which
	// this board has no map for.
	QvtMacMaps third;
	this_re = &re_40_data;
	re_40_data.set_etherinfo(3, RE_MAC_BCM, 1, 1);
	EXPECT_EQ(names(), "/bcm0");
	EXPECT_TRUE(console_has("Error: RE does not have MAC map for mac type 2 (em), "));
	// The qzp boards: em and ixgbe maps, and the management device em0.
	this_re = &re_qzp_lcc_data;
	re_qzp_lcc_data.set_etherinfo(7, 6, 2, 0);
	EXPECT_EQ(names(), "em1/bcm0");
	EXPECT_STREQ(qvt_re_get_mgmt_ifd_name(), "em0");
	this_re = &re_qzp_sfc_data;
	re_qzp_sfc_data.set_etherinfo(2, RE_MAC_BCM, 0, 1);
	EXPECT_EQ(names(), "em1/ixgbe0");
	this_re = &re_vostra_data;
	re_vostra_data.set_etherinfo(7, 6, 2, 0);
	EXPECT_STREQ(qvt_re_get_mgmt_ifd_name(), "fxp0");
}

// The board pulses and interrupt routing over the port model, the host
// temperature node, and the chassis kinds a refused re_40 link still
// serves.
TEST_F(Platform, BoardPulsesRoutingAndTemperature)
{
	using W = std::vector<uint8_t>;
	using FW = std::vector<std::pair<int, uint8_t>>;
	board.other[0x56] = 0x01;
	EXPECT_EQ(re_10_data.scb_restart(), 0);
	EXPECT_EQ(board.writes(0x56), (W{0x41, 0x01})) << "bit 6 of index 0x40 up, then down";
	EXPECT_EQ(board.writes(0x55), (W{0x40, 0x40, 0x40}));
	fake::ports.log.clear();
	board.other[0x4036] = 0xff;
	EXPECT_EQ(re_20_data.scb_restart(), 0);
	EXPECT_EQ(board.writes(0x4036), (W{0xbf, 0xff})) << "bit 6 low, then back";
	for (const struct re_info_t *r : {&re_30_data, &re_40_data, &re_qzp_lcc_data}) {
		fake::ports.log.clear();
		board.force[7] = 0x21;
		EXPECT_EQ(r->scb_restart(), 0);
		EXPECT_EQ(board.force_writes(), (FW{{7, 0x01}, {7, 0x21}})) << r->model_id;
	}
	fake::ports.log.clear();
	board.force[2] = 0x80;
	re_30_data.enable_fpga_int15(nullptr, 1);
	board.force[2] = 0x00;
	re_30_data.enable_fpga_int15(nullptr, 0);
	EXPECT_EQ(board.force_writes(), (FW{{2, 0x00}, {2, 0x80}}));
	fake::ports.log.clear();
	int n = 1;
	board.force[0x0d] = 0x01;
	re_40_data.enable_fpga_int15(&n, 1);
	board.force[0x0d] = 0x31;
	re_40_data.enable_fpga_int15(&n, 0);
	EXPECT_EQ(board.force_writes(), (FW{{0x0d, 0x31}, {0x0d, 0x01}})) << "bits 6 << 3n";
	// machdep.hosttemp: the value read last time, then a new reading.
	auto temp = [] {
		int v = -1;
		size_t len = sizeof v;
		EXPECT_EQ(kernel_sysctlbyname(curthread, "machdep.hosttemp", &v, &len, nullptr, 0,
					      nullptr, 0),
			  0);
		return v;
	};
	this_re = &re_10_data;
	board.other[0x56] = 42;
	(void)temp();
	board.other[0x56] = 43;
	EXPECT_EQ(temp(), 42);
	EXPECT_EQ(board.writes(0x55).back(), 0x27);
	this_re = &tamsi_data;
	EXPECT_EQ(temp(), 0);
	// A refused link on an re_40 is still let in on products 21 and 34.
	QvtMacMaps maps;
	this_re = &re_40_data;
	qvt_re_type = 4;
	for (uint32_t product : {21u, 34u, 35u}) {
		SCOPED_TRACE(product);
		fake::console.clear();
		qvt_product_type = product;
		re_40_data.set_etherinfo(9, 1, 0, 1);
		EXPECT_TRUE(console_has("Error: RE plugged in an unsupported chassis"));
		char notice[48];
		snprintf(notice, sizeof notice, "Notice: RE allowed in chassis 0x%x", product);
		EXPECT_EQ(console_has(notice), product != 35);
	}
}

TEST_F(Platform, SpiConfigKeepsOpcodesOfAnUnknownChip)
{
	std::vector<uint8_t> bar(0x4000, 0);
	spibar = (vm_offset_t)bar.data() + 0x3800;
	const uint8_t known[3] = {0x20, 0x71, 0x16}, unknown[3] = {0xef, 0x40, 0x16};
	EXPECT_EQ(qvtre_spi_mmconfig(known), 0);
	EXPECT_EQ(spi_flash_device, &spi_flashchips[3]);
	EXPECT_EQ(bar[0x3800 + 0x98], 0x02);
	EXPECT_EQ(bar[0x3800 + 0x94], 0x06);
	uint16_t optype;
	memcpy(&optype, &bar[0x3800 + 0x96], 2);
	EXPECT_EQ(optype, 0x463b);
	bar[0x3800 + 0x98] = 0x55;
	EXPECT_EQ(qvtre_spi_mmconfig(unknown), 0);
	EXPECT_EQ(bar[0x3800 + 0x98], 0x55);
	EXPECT_EQ(spi_flash_device, &spi_flashchips[3]);
	spibar = 0;
	spi_flash_device = nullptr;
}

// Every chip of the SPI table by its JEDEC id (typed from the table):
// the eight opcodes, the opcode types and both prefixes as programmed.
TEST_F(Platform, SpiChipsByJedecId)
{
	std::vector<uint8_t> bar(0x4000, 0xee);
	spibar = (vm_offset_t)bar.data() + 0x3800;
	const uint8_t ids[5][3] = {{0x1f, 0x47, 0x00}, {0x1f, 0x47, 0x01}, {0x37, 0x30, 0x16},
				   {0x20, 0x71, 0x16}, {0x20, 0x20, 0x17}};
	const uint8_t ops[8] = {0x02, 0x03, 0xd8, 0x05, 0xab, 0x01, 0x9f, 0x60};
	for (int i = 0; i < 5; i++) {
		SCOPED_TRACE(i);
		std::fill(bar.begin(), bar.end(), 0xee);
		spi_flash_device = nullptr;
		EXPECT_EQ(qvtre_spi_mmconfig(ids[i]), 0);
		EXPECT_EQ(spi_flash_device, &spi_flashchips[i]);
		for (int k = 0; k < 8; k++)
			EXPECT_EQ(bar[0x3800 + 0x98 + k], ops[k]) << k;
		EXPECT_EQ(bar[0x3800 + 0x96], 0x3b);
		EXPECT_EQ(bar[0x3800 + 0x97], 0x46);
		EXPECT_EQ(bar[0x3800 + 0x94], 0x06);
		EXPECT_EQ(bar[0x3800 + 0x95], 0x00);
		EXPECT_EQ(bar[0x3800 + 0x93], 0xee);
		EXPECT_EQ(bar[0x3800 + 0xa0], 0xee);
	}
	// A vendor of one row with the device of another is no chip.
	const uint8_t mixed[3] = {0x37, 0x71, 0x16};
	spi_flash_device = nullptr;
	EXPECT_EQ(qvtre_spi_mmconfig(mixed), 0);
	EXPECT_EQ(spi_flash_device, nullptr);
	// Nothing mapped yet: nothing programmed.
	spibar = 0;
	EXPECT_EQ(qvtre_spi_mmconfig(ids[0]), 0);
	EXPECT_EQ(spi_flash_device, nullptr);
}

TEST_F(Platform, FlashWindowKinds)
{
	struct {
		uint32_t type;
		int kind;
	} rows[] = {{7, 4}, {11, 4}, {21, 4}, {128, 4}, {5, 2}, {10, 2}, {0, 0}, {22, 0}, {130, 0}};
	for (auto &r : rows) {
		qvt_re_type = r.type;
		EXPECT_EQ(find_mm_type(), r.kind) << r.type;
	}
	// Every type, against the lists as given.
	for (uint32_t t = 0; t <= 140; t++) {
		bool four = (t >= 7 && t <= 9) || (t >= 11 && t <= 18) || t == 21 || t == 128;
		qvt_re_type = t;
		EXPECT_EQ(find_mm_type(), four ? 4 : (t == 5 || t == 10) ? 2 : 0) << t;
	}
	qvt_re_type = 0;
}

} // namespace

namespace {

TEST_F(Platform, FipsErrorReport)
{
	auto set = [](const char *name, int v) {
		return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr,
					   0);
	};
	auto get = [](const char *name) {
		int v = -1;
		size_t len = sizeof v;
		kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0);
		return v;
	};
	// No daemon registered: the error is kept, and "panic" printed.
	ASSERT_EQ(set("kern.dwv_he_chassisd_pid", 0), 0);
	dwv_he_re_fips_error(7);
	EXPECT_EQ(get("kern.dwv_he_fips_error_pending"), 7);
	EXPECT_TRUE(console_has("panic\n"));
	EXPECT_FALSE(console_has("posting SIGINFO"));
	dwv_he_re_fips_error(9);
	EXPECT_EQ(get("kern.dwv_he_fips_error_pending"), 9);
	// A daemon registered that no longer exists: said so, then "panic".
	struct pidhashhead tbl[8];
	for (auto &h : tbl)
		LIST_INIT(&h);
	struct pidhashhead *saved_tbl = pidhashtbl;
	u_long saved_mask = pidhash;
	pidhashtbl = tbl;
	pidhash = 7;
	if (!mtx_initialized(&pid_hash_lock))
		mtx_init(&pid_hash_lock, "p_hash", nullptr, MTX_DEF);
	fake::console.clear();
	ASSERT_EQ(set("kern.dwv_he_chassisd_pid", 4242), 0);
	dwv_he_re_fips_error(3);
	EXPECT_TRUE(console_has("chassisd process 4242 not found\npanic\n")) << fake::console;
	EXPECT_FALSE(console_has("posting SIGINFO"));
	// The daemon itself reporting seeks nobody.
	if (curthread != nullptr && curthread->td_proc != nullptr) {
		pid_t mine = curthread->td_proc->p_pid;
		curthread->td_proc->p_pid = 4242;
		fake::console.clear();
		dwv_he_re_fips_error(4);
		EXPECT_FALSE(console_has("not found")) << fake::console;
		EXPECT_TRUE(console_has("panic\n"));
		curthread->td_proc->p_pid = mine;
	}
	ASSERT_EQ(set("kern.dwv_he_chassisd_pid", 0), 0);
	pidhashtbl = saved_tbl;
	pidhash = saved_mask;
}

} // namespace
