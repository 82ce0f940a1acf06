// Product identity over a scripted chassis management bus, the capability
// words against an independent model (qvt_caps_ref.py), the change trace
// and the history ring, host names and internal MAC addresses, blade bay
// data, boot devices over a model's CMOS fields, the BIOS OEM block, and
// the mastership hooks over register-window models of each board and of
// the chassis SMB devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_bios.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "qvt_caps_ref.h"
#include "qvt_macmaps.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_hooks.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/bios.h"
#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "net/nexthop/rnh.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_chassis.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/sysctl.h"

extern "C" uint16_t tnp_arp_local_iri_id;
extern "C" struct callout mastership_poll_handle;

namespace {

// The chassis management bus: bytes by (address, command); a missing
// key or an address in `fail` answers EIO. Every transfer is logged.
struct Bus {
	std::map<std::pair<int, int>, std::vector<uint8_t>> mem;
	std::map<int, int> fail;   // address -> errno
	struct Op {
		bool write;
		int addr, cmd, flags;
		std::vector<uint8_t> data;
		int len = 0;
	};
	std::vector<Op> log;
	// Called after each write (a device reacting to it).
	std::function<void(const Op &)> on_write;

	static Bus *cur;
	static int rd(int addr, int cmd, int flags, int len, uint8_t *buf)
	{
		Bus &b = *cur;
		b.log.push_back({false, addr, cmd, flags, {}, len});
		if (b.fail.count(addr))
			return b.fail[addr];
		auto it = b.mem.find({addr, cmd});
		if (it == b.mem.end())
			return EIO;
		for (int i = 0; i < len; i++)
			buf[i] = i < (int)it->second.size() ? it->second[i] : 0;
		return 0;
	}
	static int wr(int addr, int cmd, int flags, int len, uint8_t *buf)
	{
		Bus &b = *cur;
		Op op{true, addr, cmd, flags, std::vector<uint8_t>(buf, buf + len), len};
		b.log.push_back(op);
		if (b.fail.count(addr))
			return b.fail[addr];
		b.mem[{addr, cmd}] = op.data;
		if (b.on_write)
			b.on_write(op);
		return 0;
	}
	void byte(int addr, uint8_t v) { mem[{addr, -1}] = {v}; }
	void reg16(int reg, uint16_t v) { mem[{0x58, reg}] = {(uint8_t)v, (uint8_t)(v >> 8)}; }
	uint16_t reg16(int reg) const
	{
		auto &v = mem.at({0x58, reg});
		return (uint16_t)(v[0] | v[1] << 8);
	}
	std::vector<uint16_t> writes16(int reg) const
	{
		std::vector<uint16_t> w;
		for (auto &o : log)
			if (o.write && o.addr == 0x58 && o.cmd == reg)
				w.push_back((uint16_t)(o.data[0] | o.data[1] << 8));
		return w;
	}
	void eeprom(int id)
	{
		std::vector<uint8_t> c(116, 0);
		c[4] = (uint8_t)(id >> 8);
		c[5] = (uint8_t)id;
		mem[{0x57, 0}] = c;
	}
};
Bus *Bus::cur;

// The control board: kind, slot, register window. Every register access
// of the mastership code asks for the window, so `on_regp` sees each
// poll (a board that grants after N looks).
struct Board {
	static Board *cur;
	wek_cb_ops_t ops{};
	int re_id = 0, type = 0;
	std::vector<uint8_t> win = std::vector<uint8_t>(512, 0);
	std::function<void(Board &)> on_regp;
	int hang_calls = 0;
	struct cb_sigp *sigps = nullptr;
	void install(int kind)
	{
		cur = this;
		hang_calls = 0;
		ops = {};
		ops.wek_cb_type = kind;
		ops.wek_cb_get_re_id = [] { return cur->re_id; };
		ops.wek_cb_get_type = [] { return cur->type; };
		ops.wek_cb_get_regp = []() -> void * {
			if (cur->on_regp)
				cur->on_regp(*cur);
			return cur->win.data();
		};
		ops.wek_cb_avoid_fpga_pci_hang = [] { cur->hang_calls++; };
		ops.wek_cb_sigps = &sigps;
		wek->wek_ops->cb = &ops;
	}
	uint32_t r32(int off) const
	{
		uint32_t v;
		memcpy(&v, &win[off], 4);
		return v;
	}
	void w32(int off, uint32_t v) { memcpy(&win[off], &v, 4); }
};
Board *Board::cur;

// A callout wheel of the suite's own: the poll and the delayed disk
// request are armed on it and run as the cases tick.
void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

class QvtProduct : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	Bus bus;
	Board board;
	QvtMacMaps maps;
	std::array<int32_t, QVT_KERNEL_CAPS_WORDS> caps{};
	qvt_smb_ops saved_smb = qvt_smb;
	int saved_log_level = configured_log_level, saved_hz = hz;
	int saved_tracerec_max = rts_ifstate_tracerec_max;

	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		kfix::sysctl_tree();
		stop_poll();
		fresh_wheel();
		env.load({});
		memcpy(caps.data(), qvt_kernel_caps, sizeof qvt_kernel_caps);
		Bus::cur = &bus;
		qvt_smb = {Bus::rd, Bus::wr};
		platform_properties_defaults();
		wq_platform_prop_init();
		saved_limits = {qvt_chassis_max_fpc_slots, qvt_router_max_fpc_slots,
				qvt_router_max_pfe_per_fpc, qvt_router_max_lcc_slots};
		this_re = &tamsi_data;
		vemor_bootdevs = vemor_bootdevs_standard;
		reset_identity();
		chsmb_reset_cache();
		qvt_bootdev_reset();
		cold = 1;
		configured_log_level = LOG_DEBUG;
		hz = 100;
	}
	// The other engine's poll outlives a case otherwise (its callout is
	// on the case's wheel).
	static void stop_poll()
	{
		mastership_keepalive = 3;
		mastership_ore_poll_timeout();
		mastership_keepalive = 2;
	}
	void TearDown() override
	{
		stop_poll();
		cold = 0;
		// The multi-chassis products turn the replication log on and
		// widen its trace; later suites count their allocations.
		rts_ifstate_log_set(0);
		rts_ifstate_tracerec_max = saved_tracerec_max;
		configured_log_level = saved_log_level;
		hz = saved_hz;
		qvt_smb = saved_smb;
		memcpy(qvt_kernel_caps, caps.data(), sizeof qvt_kernel_caps);
		reset_identity();
		this_re = nullptr;
		vemor_bootdevs = vemor_bootdevs_standard;
		platform_properties_defaults();
		// The size limits the identifications set, for later suites.
		qvt_chassis_max_fpc_slots = saved_limits[0];
		qvt_router_max_fpc_slots = saved_limits[1];
		qvt_router_max_pfe_per_fpc = saved_limits[2];
		qvt_router_max_lcc_slots = saved_limits[3];
		kfix::leave();
	}
	std::array<uint32_t, 4> saved_limits{};
	static void reset_identity()
	{
		qvt_product_type = 0;
		qvt_re_type = 0;
		qvt_re_slotid = 0;
		qvt_re_xul_blade = 0;
		tnp_chassis_id = 0;
		tnp_master_re = -1;
		qvt_failover_state = qvt_local_failover_state = qvt_multichassis_state = 0;
		memset(qvt_mcluster_context, 0, sizeof qvt_mcluster_context);
		sctl_sd_psd_id = 0;
		sctl_sd_mode = 0;
		qvt_router_max_lcc_slots = 0;
		qvt_product_simulation = 0;
		qvt_ore_present = 0;
		qvt_ore_slotid = 0;
		mastership_keepalive = 2;
		not_master = 0;
		qvt_timo_master_relinquish = qvt_timo_master_relinquish_reason = 0;
		memset(&xul_slot_data, 0, sizeof xul_slot_data);
		strcpy(qvt_hostname, "unknown");
		// What the multi-chassis identities install.
		vemor_cap_p = nullptr;
		vemor_caps_update = nullptr;
		set_tnp_server_virt_address = nullptr;
		tnp_virt_chassis_id = 0;
		qvt_vc_member_presence_bitmap = 0;
		sysctl_issu_state = 0;
		wek->wek_props->reinit_if = nullptr;
	}
	bool console_has(const std::string &s) { return fake::console.find(s) != std::string::npos; }
	static void initial_caps()
	{
		memset(qvt_kernel_caps, 0, sizeof qvt_kernel_caps);
		for (int w : {0, 14, 17, 19, 20})
			qvt_kernel_caps[w] = 1;
	}
};

// ---- Product identity ----

TEST_F(QvtProduct, ProductIdTable)
{
	struct Row {
		const char *what;
		int kind, eeprom;       // eeprom -1: the read fails
		int b26, b27;           // expander bytes, -1: none
		int re_id, cb_type;
		uint32_t type;
		const char *model;
		int slot;
		uint32_t chassis;       // TNP chassis id afterwards
		const char *console;
	} rows[] = {
		{"w52", 0, 0x502, -1, -1, 1, 0, 5, "w52", 0, 0, nullptr},
		{"w26", 0, 0x505, -1, -1, 0, 0, 3, "w26", 0, 0, nullptr},
		{"w8", 0, 0x506, -1, -1, 0, 0, 2, "w8", 0, 0, nullptr},
		{"mcs, no EEPROM", 2, -1, -1, -1, 1, 0, 6, "w385", 1, 0,
		 "\nError: Corvane Product ID read failed, setting based on hardware type\n\n"},
		{"mcs, W52-E", 2, 0x504, -1, -1, 0, 1, 9, "w52e", 0, 0, nullptr},
		{"cb with another board's id", 4, 0x512, -1, 0x48, 1, 0, 7, "q917", 1, 0,
		 "\nError: Invalid Corvane Product ID (0x512), setting based on hardware type\n\n"},
		{"q482", 4, 0x507, -1, 0x08, 0, 0, 8, "q482", 0, 0, nullptr},
		{"qz7", 4, 0x508, -1, 0x40, 1, 0, 0, "unknown", 0, 0,
		 "\nError: Unrecognized Corvane Product ID (0x508)\n\n"},
		{"qz7", 4, 0x507, -1, 0x40, 1, 0, 10, "qz7", 1, 16,
		 "INFO: Forcing the TNP chassis ID to be 16\n"},
		{"cb, no expander value", 4, 0x507, -1, 0x00, 0, 0, 0, "unknown", 0, 0,
		 "ERROR: Q482/Q917/QZ_Matrix chassis identification failed\n"},
		{"cb FPGA not configured", 4, 0x507, -1, 0x08, -1, 0, 0, "unknown", 0, 0,
		 "ERROR: CB FPGA not configured\n"},
		{"kovit", 3, 0x50a, -1, 0x08, 0, 0, 13, "kovit", 0, 0, nullptr},
		{"w714", 3, 0x50a, -1, 0x04, 1, 0, 12, "w714", 1, 0, nullptr},
		{"vuf, bad expander", 3, 0x50a, -1, 0x00, 0, 0, 0, "unknown", 0, 0,
		 "ERROR:Tessaru vs Kovit chassis identification failed\n"},
		{"w309", 5, 0x511, -1, -1, 1, 0, 20, "w309", 1, 0, nullptr},
		{"cb with id 0", 4, 0x000, -1, 0x48, 1, 0, 7, "q917", 1, 0,
		 "\nError: Invalid Corvane Product ID (0x0), setting based on hardware type\n\n"},
		{"ovb, no EEPROM", 1, -1, -1, 0x01, 0, 0, 21, "qy845", 0, 0,
		 "\nError: Corvane Product ID read failed, setting based on hardware type\n\n"},
		{"ovb with a cb's id", 1, 0x507, -1, 0x01, 0, 0, 21, "qy845", 0, 0,
		 "\nError: Invalid Corvane Product ID (0x507), setting based on hardware type\n\n"},
		{"ovb with a dwv id", 1, 0x51a, -1, 0x02, 0, 0, 47, "dwv2700", 0, 0, nullptr},
		{"qy845", 1, 0x512, -1, 0x01, 0, 0, 21, "qy845", 0, 0, "virtual chassis mode      = 0\n"},
		{"qy722", 1, 0x512, -1, 0x02, 1, 0, 33, "qy722", 1, 0, nullptr},
		{"qy361", 1, 0x512, -1, 0x04, 0, 0, 48, "qy361", 0, 0, nullptr},
		{"ovb, bad id", 1, 0x512, -1, 0x03, 0, 0, 0, "unknown", 0, 0,
		 "WARNING: Unexpected value 0x3 in reading SMB I/O expander\n"},
		{"dwv2900", 1, 0x51a, -1, 0x01, 1, 0, 34, "dwv2900", 1, 0, nullptr},
		{"dwv2700", 1, 0x51a, -1, 0x02, 0, 0, 47, "dwv2700", 0, 0, nullptr},
		{"qzp, config 3 falls back", 6, 0x52c, 0xfc, -1, 0, 0, 49, "qzp", 0, 34,
		 "Deaulting to A4 configuration with cid 0\n"},
		{"qzp, config 2 chassis 2", 6, 0x52c, 0xed, -1, 1, 0, 49, "qzp", 1, 36,
		 "platform_set_prodinfo: SFC CID 2  SFC CFG 2\n"},
		{"vwo4100", 7, 0x53d, -1, 0x01, 0, 0, 85, "vwo4100", 0, 0, nullptr},
		{"vwo6100", 7, -1, -1, 0x02, 1, 0, 90, "vwo6100", 1, 0, nullptr},
		{"vltcb FPGA", 7, 0x53d, -1, 0x01, -1, 0, 0, "unknown", 0, 0,
		 "ERROR: VLTCB FPGA not configured\n"},
		{"unknown id", 0, 0x5ff, -1, -1, 0, 0, 0, "unknown", 0, 0,
		 "\nError: Unrecognized Corvane Product ID (0x5ff)\n\n"},
		{"no board, no EEPROM", 0, -1, -1, 0x20, 0, 0, 5, "w52", 0, 0, nullptr},
	};
	qvt_re_type = 5;   // not the generic PC
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		fake::console.clear();
		bus.mem.clear();
		reset_identity();
		qvt_re_type = 5;
		board.install(r.kind);
		board.re_id = r.re_id;
		board.type = r.cb_type;
		if (r.eeprom >= 0)
			bus.eeprom(r.eeprom);
		if (r.b26 >= 0)
			bus.byte(0x26, (uint8_t)r.b26);
		if (r.b27 >= 0)
			bus.byte(0x27, (uint8_t)r.b27);
		platform_set_prodinfo();
		EXPECT_EQ(qvt_product_type, r.type);
		EXPECT_STREQ(product_model, r.model);
		EXPECT_EQ(qvt_re_slotid, r.slot);
		EXPECT_EQ(tnp_chassis_id, r.chassis);
		if (r.console != nullptr) {
			EXPECT_TRUE(console_has(r.console)) << fake::console;
		}
	}
	// The EEPROM is read at 0x57 with flags 0x10, 116 bytes.
	EXPECT_EQ(bus.log.front().addr, 0x57);
	EXPECT_EQ(bus.log.front().cmd, 0);
	EXPECT_EQ(bus.log.front().flags, 0x10);
	EXPECT_EQ(bus.log.front().len, 116);
}

// The multi-chassis identities: a qy-series virtual-chassis member and a
// dwv cluster node from their EEPROM bytes, and the virtual chassis ids
// (with the mastership's virtual-alias hook) of the qz7, qzp and blades.
TEST_F(QvtProduct, VirtualChassisMembersClusterNodesAndVirtualIds)
{
	qvt_re_type = 5;
	auto run = [&](int kind, int id, int b26, int b27, std::map<int, uint8_t> bytes) {
		fake::console.clear();
		bus.mem.clear();
		reset_identity();
		qvt_re_type = 5;
		board.install(kind);
		board.re_id = 1;
		board.type = 0;
		bus.eeprom(id);
		for (auto &b : bytes)
			bus.mem[{0x57, 0}][(size_t)b.first] = b.second;
		if (b26 >= 0)
			bus.byte(0x26, (uint8_t)b26);
		if (b27 >= 0)
			bus.byte(0x27, (uint8_t)b27);
		platform_set_prodinfo();
	};
	// qy845, member 2 of a virtual chassis.
	tnp_arp_local_iri_id = 0;
	rts_ifstate_log_set(0);
	run(1, 0x512, -1, 0x01, {{53, 175}, {54, 1}, {55, 2}});
	EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 1ull << 3) << "chassis id 3 present";
	EXPECT_EQ(nmchassis_get_protocol_subgroup(), 2);
	EXPECT_EQ(wek->wek_props->vc_mode, 1);
	EXPECT_EQ(wek->wek_props->ifd_scope_mode, 2);
	EXPECT_EQ(wek->wek_props->rtb_id_resvd_n, 4);
	EXPECT_EQ(rts_ifstate_log_level, 4);
	EXPECT_EQ(tnp_arp_local_iri_id, 36735) << "the virtual-chassis code started";
	EXPECT_TRUE(console_has("virtual chassis member-id = 2\nvirtual chassis mode      = 1\n"));
	EXPECT_EQ(nmchassis_is_virtual_chassis(), 1);
	EXPECT_EQ(nmchassis_get_local_chassis_id(), 3);
	EXPECT_EQ(nmchassis_get_vc_member_id(), 2);
	EXPECT_EQ(tnp_chassis_id, 3u);
	EXPECT_EQ(tnp_virt_chassis_id, 33);
	EXPECT_EQ(set_tnp_server_virt_address, sc_set_tnp_virt_addr);
	EXPECT_EQ(qvt_vc_member_presence_bitmap, 1u << 2);
	EXPECT_EQ(vemor_caps_update, vemor_mc_vc_cap_update);
	EXPECT_EQ(qvt_chassis_max_fpc_slots, 12u);
	EXPECT_EQ(qvt_router_max_fpc_slots, 36u) << "twelve slots of each of three";
	EXPECT_NE(wek->wek_props->reinit_if, nullptr);
	EXPECT_EQ(wek->wek_props->vc_rtb_id, 36735);
	EXPECT_EQ(qvt_product_type, 21u);
	EXPECT_EQ(qvt_re_slotid, 1);
	EXPECT_EQ(qvt_ore_slotid, 0) << "the other engine in the other slot";
	board.re_id = 0;
	platform_set_prodinfo();
	EXPECT_EQ(qvt_re_slotid, 0);
	EXPECT_EQ(qvt_ore_slotid, 1);
	// Member id 255: a plain chassis (the other engine's slot is not ours
	// to set).
	run(1, 0x512, -1, 0x01, {{53, 175}, {54, 1}, {55, 255}});
	board.re_id = 0;
	platform_set_prodinfo();
	EXPECT_EQ(qvt_ore_slotid, 0);
	EXPECT_TRUE(console_has("virtual chassis member-id = 255\nvirtual chassis mode      = 0\n"));
	EXPECT_EQ(nmchassis_is_virtual_chassis(), 0);
	EXPECT_EQ(nmchassis_get_local_chassis_id(), 0);
	EXPECT_EQ(set_tnp_server_virt_address, nullptr);
	EXPECT_EQ(vemor_caps_update, nullptr);
	EXPECT_EQ(qvt_router_max_fpc_slots, 12u);
	// dwv2900, node 1 of cluster 3, with an upgrade mark.
	rts_ifstate_tracerec_max = 7;
	rts_ifstate_log_set(0);
	run(1, 0x51a, -1, 0x01, {{62, 174}, {63, 1}, {64, 0x31}, {66, 5}});
	EXPECT_EQ(rts_ifstate_tracerec_max, 100000);
	EXPECT_EQ(rts_ifstate_log_level, 4);
	EXPECT_EQ(nmchassis_cluster_is_enabled(), 1);
	EXPECT_EQ(nmchassis_get_cluster_id(), 4);
	EXPECT_EQ(nmchassis_get_local_chassis_id(), 2);
	EXPECT_EQ(qvt_mcluster_context[MCL_NNODES], 2);
	EXPECT_EQ(qvt_mcluster_context[MCL_CLUSTER], 4);
	EXPECT_EQ(vemor_caps_update, vemor_mcluster_cap_update);
	EXPECT_EQ(qvt_router_max_fpc_slots, 24u);
	EXPECT_EQ(qvt_router_max_lcc_slots, 96u) << "48 line-card chassis for each of two nodes";
	EXPECT_EQ(sysctl_issu_state, 64);
	// Node 0 of cluster 2 without an upgrade mark.
	sysctl_issu_state = 0;
	run(1, 0x51a, -1, 0x01, {{62, 174}, {63, 1}, {64, 0x20}, {66, 255}});
	EXPECT_EQ(nmchassis_get_cluster_id(), 3);
	EXPECT_EQ(nmchassis_get_local_chassis_id(), 1);
	EXPECT_EQ(sysctl_issu_state, 0);
	// Either mark byte wrong: no cluster.
	for (auto bytes : {std::map<int, uint8_t>{{62, 174}, {63, 0}, {64, 0x31}},
			   std::map<int, uint8_t>{{62, 173}, {63, 1}, {64, 0x31}}}) {
		run(1, 0x51a, -1, 0x01, bytes);
		EXPECT_EQ(nmchassis_cluster_is_enabled(), 0);
	}
	// An unread configuration is an unsupported one.
	run(6, 0x52c, -1, -1, {});
	EXPECT_TRUE(console_has("platform_set_prodinfo: SFC CID 0  SFC CFG 0\n")) << fake::console;
	EXPECT_TRUE(console_has("Error: Unsupported SFC CFG - cfg 0 cid 0\n"));
	EXPECT_EQ(tnp_chassis_id, 34u);
	// Cluster bytes absent: cluster id 15, a single node.
	run(1, 0x51a, -1, 0x01, {});
	EXPECT_EQ(nmchassis_cluster_is_enabled(), 0);
	EXPECT_EQ(qvt_mcluster_context[MCL_NNODES], 1);
	EXPECT_EQ(qvt_router_max_lcc_slots, 48u);
	EXPECT_EQ(sysctl_issu_state, 0);
	// The virtual chassis ids of the other multi-chassis products.
	run(4, 0x507, -1, 0x40, {});
	EXPECT_EQ(qvt_product_type, 10u);
	EXPECT_EQ(tnp_virt_chassis_id, 33);
	EXPECT_EQ(set_tnp_server_virt_address, sc_set_tnp_virt_addr);
	run(6, 0x52c, 0xed, -1, {});
	EXPECT_EQ(tnp_chassis_id, 36u);
	EXPECT_EQ(tnp_virt_chassis_id, 35);
	for (uint8_t product : {10, 49}) {
		SCOPED_TRACE(product);
		reset_identity();
		qvt_re_xul_blade = 1;
		qvt_re_type = 19;
		xul_slot_data = {0, product, 0, 1, 2, 1, 0, 1, 0};
		platform_set_prodinfo();
		EXPECT_EQ(qvt_product_type, product);
		EXPECT_EQ(tnp_virt_chassis_id, 31);
		EXPECT_EQ(set_tnp_server_virt_address, sc_set_tnp_virt_addr);
	}
	reset_identity();
}

// The host capability record of the multi-chassis products: a q917
// line-card chassis, a qz7 switch-card chassis, a qzp switch-fabric
// chassis in both configurations, and a protected-domain blade. The
// values are typed from the product descriptions, not the code.
TEST_F(QvtProduct, MultiChassisRecordsOfSwitchAndLineCardChassis)
{
	auto run = [&](int kind, int id, int b26, int b27) {
		fake::console.clear();
		bus.mem.clear();
		reset_identity();
		qvt_re_type = 5;
		board.install(kind);
		board.re_id = 0;
		board.type = 0;
		bus.eeprom(id);
		if (b26 >= 0)
			bus.byte(0x26, (uint8_t)b26);
		if (b27 >= 0)
			bus.byte(0x27, (uint8_t)b27);
		platform_set_prodinfo();
	};
	struct Want {
		const char *what;
		int lcc, scc, sfc, mode, per_chassis, nchassis;
		int last_global;          // the last global slot that maps
		int local_slot;           // the local chassis slot
	};
	auto check = [&](const Want &w) {
		SCOPED_TRACE(w.what);
		ASSERT_NE(vemor_cap_p, nullptr);
		EXPECT_EQ(nmchassis_is_lcc(), w.lcc);
		EXPECT_EQ(nmchassis_is_scc(), w.scc);
		EXPECT_EQ(nmchassis_is_sfc(), w.sfc);
		EXPECT_EQ(nmchassis_is_switch_chassis(), w.scc | w.sfc);
		EXPECT_EQ(nmchassis_get_re_protocol_mode(), w.mode);
		EXPECT_EQ(nmchassis_get_max_fpc_slot(), w.per_chassis);
		EXPECT_EQ(nmchassis_get_max_chassis(), w.nchassis);
		EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(w.last_global),
			  w.last_global / w.per_chassis);
		EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(w.last_global + 1), -1);
		EXPECT_EQ(nmchassis_get_local_chassis_slot_number(), w.local_slot);
		EXPECT_EQ(nmchassis_get_protocol_group(), 0) << "the kind, not a protocol group";
	};

	// q917, line-card chassis 3 of four (chassis number 2 counted from 0).
	env.load({"cid=3"});
	run(4, 0x507, -1, 0x48);
	EXPECT_EQ(qvt_product_type, 7u);
	EXPECT_EQ(tnp_chassis_id, 3u);
	EXPECT_TRUE(console_has("INFO: Forcing the TNP chassis ID to be 3\n")) << fake::console;
	check({"lcc", 1, 0, 0, 3, 8, 4, 31, 2});
	EXPECT_EQ(nmchassis_is_re_protocol_lcc(), 1);
	EXPECT_EQ(nmchassis_is_local_fpc_slot(16), 1);
	EXPECT_EQ(nmchassis_is_local_fpc_slot(15), 0);
	EXPECT_EQ(vemor_caps_update, mchassis_lcc_caps_update);
	// Updates reach the record only while it stays a line-card chassis.
	auto update = [](uint8_t mode, uint32_t presence) {
		vemor_capabilities nc{};
		nc.vc_mc_protocol_mode = mode;
		nc.vc_presence_lo = presence;
		nc.vc_fpc_per_chassis = 99;
		return kernel_sysctlbyname(curthread, "hw.re.vemor_capabilities_update", nullptr,
					   nullptr, &nc, sizeof nc, nullptr, 0);
	};
	EXPECT_EQ(mchassis_lcc_caps_update(nullptr), EINVAL) << "no record offered";
	EXPECT_EQ(update(3, 0xf), 0);
	EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 0xfu);
	EXPECT_EQ(nmchassis_get_max_fpc_slot(), 8) << "slot counts stay";
	EXPECT_EQ(update(1, 0x1), EINVAL);
	EXPECT_EQ(nmchassis_get_re_protocol_mode(), 3);
	EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 0xfu);
	vemor_cap_p->vc_mc_protocol_mode = 1;
	EXPECT_EQ(update(3, 0x3), EINVAL) << "no longer a line-card chassis";
	EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 0xfu);
	EXPECT_EQ(mchassis_lcc_caps_update(nullptr), EINVAL);
	// The first line-card chassis is chassis slot 0.
	env.load({"cid=1"});
	run(4, 0x507, -1, 0x48);
	EXPECT_EQ(nmchassis_get_local_chassis_slot_number(), 0);
	EXPECT_EQ(nmchassis_is_local_fpc_slot(7), 1);
	EXPECT_EQ(nmchassis_is_local_fpc_slot(8), 0);
	// A fifth line-card chassis is out of range: unknown, no record.
	env.load({"cid=6"});
	run(4, 0x507, -1, 0x48);
	EXPECT_TRUE(console_has("\nERROR: LCC number 5 beyond range 0..3\n")) << fake::console;
	EXPECT_EQ(qvt_product_type, 0u);
	EXPECT_EQ(tnp_chassis_id, 0u);
	EXPECT_EQ(vemor_cap_p, nullptr);
	// A q917 of no multi-chassis system keeps the plain record.
	env.load({});
	run(4, 0x507, -1, 0x48);
	EXPECT_EQ(vemor_cap_p, nullptr);
	EXPECT_EQ(vemor_caps_update, nullptr);

	// qz7: the switch-card chassis, master of the protocol.
	run(4, 0x507, -1, 0x40);
	EXPECT_EQ(qvt_product_type, 10u);
	check({"scc", 0, 1, 0, 1, 32, 4, 31, 0});
	EXPECT_EQ(nmchassis_is_re_protocol_master(), 1);
	EXPECT_EQ(vemor_caps_update, nullptr);

	// qzp: configuration 2 (16 chassis, 128 slots), chassis 2.
	run(6, 0x52c, 0xed, -1);
	EXPECT_EQ(qvt_product_type, 49u);
	check({"sfc cfg 2", 0, 0, 1, 2, 8, 16, 127, 0});
	EXPECT_EQ(nmchassis_is_re_protocol_backup(), 1);
	// Configuration 3 falls back to configuration 1: 4 chassis, 32 slots.
	run(6, 0x52c, 0xfc, -1);
	check({"sfc cfg 1", 0, 0, 1, 2, 8, 4, 31, 0});
	// Called with a configuration it does not know: the message, the
	// role, no chassis counts.
	reset_identity();
	fake::console.clear();
	mchassis_sfc_setup(3, 0);
	EXPECT_TRUE(console_has("ERROR!!! Unknown chassis config 3\n")) << fake::console;
	EXPECT_EQ(nmchassis_is_sfc(), 1);
	EXPECT_EQ(nmchassis_get_max_chassis(), 1);

	// A blade of a protected domain: the record carries the domain mode.
	for (uint8_t psd : {3, 0}) {
		SCOPED_TRACE(psd);
		reset_identity();
		qvt_re_xul_blade = 1;
		qvt_re_type = 19;
		xul_slot_data = {0, 8, 0, 1, 2, 1, psd, 1, 0};
		platform_set_prodinfo();
		ASSERT_NE(vemor_cap_p, nullptr);
		EXPECT_EQ(vemor_cap_p->vc_sd_mode, psd != 0 ? 1u : 0u);
		EXPECT_EQ(nmchassis_get_max_chassis(), 1);
	}
	reset_identity();
}

// The small chassis without a board: the chassis SMB's expander, only on
// a model that has it.
// The cb board's products by chassis id: q917 line-card chassis 1 to 4
// (5 beyond), a plain q917 and a q482 with or without an id, the qz7's
// limits; each leaves the replication log at level 4, and a failure
// leaves nothing of what came before.
TEST_F(QvtProduct, CbProductsByChassisId)
{
	struct {
		const char *what;
		int b27, cid;
		uint32_t type, tnp, chassis_slots, router_slots, per_fpc, lcc;
		bool record, mc_error;
	} rows[] = {
		{"q917 alone", 0x48, 0, 7, 0, 1, 1, 1, 0, false, false},
		{"q917 lcc 1", 0x48, 1, 7, 1, 8, 32, 2, 4, true, false},
		{"q917 lcc 4", 0x48, 4, 7, 4, 8, 32, 2, 4, true, false},
		{"q917 lcc 5", 0x48, 5, 0, 0, 1, 1, 1, 0, false, false},
		{"q482 alone", 0x08, 0, 8, 9, 1, 1, 1, 0, false, false},
		{"q482 with an id", 0x08, 2, 8, 9, 1, 1, 1, 0, false, true},
		{"qz7", 0x40, 0, 10, 16, 32, 32, 2, 4, true, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		fake::console.clear();
		bus.mem.clear();
		reset_identity();
		vemor_cap_p = nullptr;
		qvt_re_type = 5;
		board.install(4);
		board.re_id = 1;
		board.type = 0;
		bus.eeprom(0x507);
		bus.byte(0x27, (uint8_t)r.b27);
		env.load(r.cid != 0 ? std::vector<std::string>{"cid=" + std::to_string(r.cid)}
				    : std::vector<std::string>{});
		// What a failure must not leave standing.
		qvt_product_type = 77;
		tnp_chassis_id = 9;
		qvt_chassis_max_fpc_slots = qvt_router_max_fpc_slots = qvt_router_max_pfe_per_fpc = 1;
		qvt_router_max_lcc_slots = 0;
		rts_ifstate_log_set(0);
		platform_set_prodinfo();
		EXPECT_EQ(qvt_product_type, r.type);
		EXPECT_EQ(tnp_chassis_id, r.tnp);
		EXPECT_EQ(qvt_chassis_max_fpc_slots, r.chassis_slots);
		EXPECT_EQ(qvt_router_max_fpc_slots, r.router_slots);
		EXPECT_EQ(qvt_router_max_pfe_per_fpc, r.per_fpc);
		EXPECT_EQ(qvt_router_max_lcc_slots, r.lcc);
		EXPECT_EQ(vemor_cap_p != nullptr, r.record);
		if (r.type == 7 && r.record)
			EXPECT_EQ(nmchassis_get_local_chassis_id(), r.cid);
		EXPECT_EQ(console_has("ERROR: chassis id"), r.mc_error) << fake::console;
		if (r.type == 0)
			EXPECT_TRUE(console_has("\nERROR: LCC number 4 beyond range 0..3\n")) << fake::console;
		else if (r.type != 8)
			EXPECT_EQ(rts_ifstate_log_level, 4);
	}
	vemor_cap_p = nullptr;
	vemor_caps_update = nullptr;
	set_tnp_server_virt_address = nullptr;
	tnp_virt_chassis_id = 0;
	env.load({});
	// Failed identifications of the mcs and cb boards reset what was there.
	struct {
		int kind, id, b27, cb_type;
		const char *console;
	} fails[] = {
		{2, 0x504, -1, -1, "ERROR:W385 vs W52-E chassis identification failed\n"},
		{4, 0x507, -1, 0, "ERROR: Q482/Q917/QZ_Matrix chassis identification failed\n"},
		{3, 0x50a, 0x00, 0, "ERROR:Tessaru vs Kovit chassis identification failed\n"},
		{1, 0x512, 0x03, 0, "WARNING: Unexpected value 0x3 in reading SMB I/O expander\n"},
		{1, 0x51a, 0x03, 0, "WARNING: Unexpected value 0x3 in reading SMB I/O expander\n"},
		{7, 0x53d, 0x03, 0, nullptr},
		{0, 0x5ff, -1, 0, "\nError: Unrecognized Corvane Product ID (0x5ff)\n\n"},
	};
	for (auto &r : fails) {
		SCOPED_TRACE(r.console);
		fake::console.clear();
		bus.mem.clear();
		reset_identity();
		qvt_re_type = 5;
		board.install(r.kind);
		board.re_id = 1;
		board.type = r.cb_type;
		bus.eeprom(r.id);
		if (r.b27 >= 0)
			bus.byte(0x27, (uint8_t)r.b27);
		qvt_product_type = 77;
		strcpy(product_model, "stale");
		qvt_re_slotid = 1;
		platform_set_prodinfo();
		EXPECT_EQ(qvt_product_type, 0u);
		EXPECT_STREQ(product_model, "unknown");
		EXPECT_EQ(qvt_re_slotid, 0);
		if (r.console != nullptr)
			EXPECT_TRUE(console_has(r.console)) << fake::console;
	}
}

// The size limits each product sets (chassis slots, router slots,
// engines per slot, line-card chassis), typed from the product steps.
TEST_F(QvtProduct, LimitsOfEachProduct)
{
	struct {
		const char *what;
		int kind, id, b26, b27;
		uint32_t chassis, router, per_fpc, lcc;
	} rows[] = {
		{"qy845", 1, 0x512, -1, 0x01, 12, 12, 4, 0},
		{"qy722", 1, 0x512, -1, 0x02, 6, 6, 4, 0},
		{"qy361", 1, 0x512, -1, 0x04, 3, 3, 4, 0},
		{"dwv2900", 1, 0x51a, -1, 0x01, 12, 12, 4, 48},
		{"dwv2700", 1, 0x51a, -1, 0x02, 6, 6, 4, 24},
		{"w309", 5, 0x511, -1, -1, 6, 6, 1, 0},
		{"vwo4100", 7, 0x53d, -1, 0x01, 8, 8, 4, 0},
		{"vwo6100", 7, 0x53d, -1, 0x02, 16, 16, 4, 0},
		{"qzp config 1", 6, 0x52c, 0xfe, -1, 8, 32, 2, 4},
		{"qzp config 2", 6, 0x52c, 0xed, -1, 1, 128, 2, 16},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		fake::console.clear();
		bus.mem.clear();
		reset_identity();
		vemor_cap_p = nullptr;
		qvt_re_type = 5;
		board.install(r.kind);
		board.re_id = 1;
		board.type = 0;
		bus.eeprom(r.id);
		if (r.b26 >= 0)
			bus.byte(0x26, (uint8_t)r.b26);
		if (r.b27 >= 0)
			bus.byte(0x27, (uint8_t)r.b27);
		qvt_chassis_max_fpc_slots = qvt_router_max_fpc_slots = qvt_router_max_pfe_per_fpc = 1;
		qvt_router_max_lcc_slots = 0;
		platform_set_prodinfo();
		EXPECT_EQ(qvt_chassis_max_fpc_slots, r.chassis);
		EXPECT_EQ(qvt_router_max_fpc_slots, r.router);
		EXPECT_EQ(qvt_router_max_pfe_per_fpc, r.per_fpc);
		EXPECT_EQ(qvt_router_max_lcc_slots, r.lcc);
	}
	vemor_cap_p = nullptr;
	vemor_caps_update = nullptr;
	set_tnp_server_virt_address = nullptr;
	tnp_virt_chassis_id = 0;
	// w309's limits come with its slot: none when the board gives none.
	fake::console.clear();
	bus.mem.clear();
	reset_identity();
	qvt_re_type = 5;
	board.install(5);
	board.re_id = -1;
	bus.eeprom(0x511);
	qvt_chassis_max_fpc_slots = qvt_router_max_fpc_slots = qvt_router_max_pfe_per_fpc = 1;
	platform_set_prodinfo();
	EXPECT_EQ(qvt_router_max_fpc_slots, 1u);
	EXPECT_TRUE(console_has("ERROR: RCB FPGA not configured\n"));
}

// The boot-time relinquish on "shutdown_pre_sync": always for the ids
// 0x503, 0x504, 0x507, 0x50a and 0x50d (also the expander's w26i), for
// 0x511 to 0x53d only with the slot known, never for the others. The
// chassis-bus ids also start the chassis SMB code (its online LED).
TEST_F(QvtProduct, BootRelinquishByProductId)
{
	auto entries = [] {
		std::vector<struct eventhandler_entry *> v;
		struct eventhandler_list *l = eventhandler_find_list("shutdown_pre_sync");
		if (l == nullptr)
			return v;
		struct eventhandler_entry *e;
		TAILQ_FOREACH(e, &l->el_entries, ee_link)
			if (e->ee_priority != EHE_DEAD_PRIORITY)
				v.push_back(e);
		EHL_UNLOCK(l);
		return v;
	};
	struct {
		const char *what;
		int kind, id, b27, re_id;
		bool registered;
		uint32_t type;
		int slot;
	} rows[] = {
		{"w52", 0, 0x502, -1, 1, false, 5, 0},
		{"w8", 0, 0x506, -1, 1, false, 2, 1},
		{"w26", 0, 0x505, -1, 1, false, 3, 1},
		{"w47", 0, 0x503, -1, 1, true, 0, 0},
		{"w385", 2, 0x504, -1, 1, true, 6, 1},
		{"q917", 4, 0x507, 0x48, 1, true, 7, 1},
		{"kovit", 3, 0x50a, 0x08, 1, true, 13, 1},
		{"w3i", 0, 0x50c, -1, 1, false, 14, 0},
		{"w26i", 0, 0x50d, -1, 1, true, 15, 1},
		{"OKT", 0, 0x510, -1, 1, false, 19, 0},
		{"w309", 5, 0x511, -1, 1, true, 20, 1},
		{"w309 no slot", 5, 0x511, -1, -1, false, 0, 0},
		{"qy845", 1, 0x512, 0x01, 0, true, 21, 0},
		{"dwv2700", 1, 0x51a, 0x02, 1, true, 47, 1},
		{"qzp", 6, 0x52c, -1, 1, true, 49, 1},
		{"vwo4100", 7, 0x53d, 0x01, 1, true, 85, 1},
		{"vwo, bad id", 7, 0x53d, 0x03, 1, false, 0, 0},
		{"w26i by the expander", 0, -1, 0xa0, 1, true, 15, 0},
	};
	re_info_t model = re_20_data;
	model.re_flags |= 1u << 7;
	std::vector<struct eventhandler_entry *> added;
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		fake::console.clear();
		bus.mem.clear();
		reset_identity();
		this_re = &model;
		qvt_re_type = 5;
		board.install(r.kind);
		board.re_id = r.re_id;
		board.type = 0;
		if (r.id >= 0)
			bus.eeprom(r.id);
		if (r.b27 >= 0)
			bus.byte(0x27, (uint8_t)r.b27);
		if (r.id == 0x52c)
			bus.byte(0x26, 0xfe);
		qvt_re_slotid = 1;
		auto before = entries();
		platform_set_prodinfo();
		auto after = entries();
		EXPECT_EQ(after.size() - before.size(), r.registered ? 1u : 0u);
		for (auto *e : after)
			if (std::find(before.begin(), before.end(), e) == before.end())
				added.push_back(e);
		EXPECT_EQ(qvt_product_type, r.type);
		EXPECT_EQ(qvt_re_slotid, r.slot);
		if (r.id == 0x50c || r.id == 0x50d || r.id == 0x510) {
			EXPECT_EQ(bus.reg16(36), 4) << "the chassis SMB code's online LED";
		}
	}
	struct eventhandler_list *l = eventhandler_find_list("shutdown_pre_sync");
	if (l != nullptr) {
		EHL_UNLOCK(l);
		for (auto *e : added)
			eventhandler_deregister(l, e);
	}
	vemor_cap_p = nullptr;
	vemor_caps_update = nullptr;
	set_tnp_server_virt_address = nullptr;
	tnp_virt_chassis_id = 0;
}

TEST_F(QvtProduct, ChassisSmbProductsAndTheW47Slot)
{
	re_info_t model = re_20_data;
	model.re_flags |= 1u << 7;
	this_re = &model;
	qvt_re_type = 2;
	struct {
		uint8_t b27;
		uint32_t type;
	} rows[] = {{0x20, 14}, {0xa0, 15}, {0x65, 19}, {0x7f, 19}, {0x80, 5}, {0x40, 5}};
	for (auto &r : rows) {
		bus.mem.clear();
		bus.log.clear();
		bus.byte(0x27, r.b27);
		platform_set_prodinfo();
		EXPECT_EQ(qvt_product_type, r.type) << (int)r.b27;
		if (r.b27 == 0xa0)
			EXPECT_EQ(qvt_product_id, 0x50d) << "the w26i's id, for its boot devices";
		bool read = false;
		for (auto &op : bus.log)
			if (!op.write && op.addr == 0x27) {
				read = true;
				EXPECT_EQ(op.cmd, -1);
				EXPECT_EQ(op.flags, 4);
				EXPECT_EQ(op.len, 1);
			}
		EXPECT_TRUE(read);
	}
	// The online LED went on with the chassis SMB code.
	EXPECT_EQ(bus.reg16(36), 4);
	// A model without the bit asks nothing of the chassis bus: w52.
	model.re_flags &= ~(1u << 7);
	bus.mem.clear();
	bus.byte(0x27, 0x20);
	platform_set_prodinfo();
	EXPECT_EQ(qvt_product_type, 5u);
	model.re_flags |= 1u << 7;
	// w47: the slot from register 0 of 0x21, the other engine's presence.
	bus.mem.clear();
	bus.eeprom(0x503);
	bus.mem[{0x21, 0}] = {0x02};
	platform_set_prodinfo();
	EXPECT_EQ(qvt_product_type, 4u);
	EXPECT_EQ(qvt_re_slotid, 1);
	EXPECT_EQ(qvt_ore_present, 1);
	// Slot 0 is a slot.
	bus.mem[{0x21, 0}] = {0x00};
	qvt_re_slotid = 1;
	platform_set_prodinfo();
	EXPECT_EQ(qvt_product_type, 4u);
	EXPECT_EQ(qvt_re_slotid, 0);
	bus.mem.erase({0x21, 0});
	platform_set_prodinfo();
	EXPECT_EQ(qvt_product_type, 0u);
	EXPECT_EQ(qvt_ore_present, -1);
	EXPECT_TRUE(console_has("WARNING: routing engine slot identification failed\n"));
}

TEST_F(QvtProduct, ChassisKindReaders)
{
	struct {
		int b26;
		int want;
		const char *console;
	} ids[] = {{0x0e, 2, nullptr}, {0x0f, 1, nullptr}, {0x1f, 0, nullptr},
		   {0x1e, 0, "\nERROR: CB Chassis number 1 is invalid.\n\n"},
		   {-1, 0, "ERROR: error 5 in reading the SMB Chassis ID\n"}};
	for (auto &r : ids) {
		bus.mem.clear();
		fake::console.clear();
		if (r.b26 >= 0)
			bus.byte(0x26, (uint8_t)r.b26);
		EXPECT_EQ(qvt_get_chassis_id_from_cb(), r.want) << r.b26;
		if (r.console) {
			EXPECT_TRUE(console_has(r.console));
		}
	}
	// The refusals of the CB expander by board kind.
	board.install(2);
	bus.byte(0x27, 0x48);
	EXPECT_EQ(cb_hsk_chassis_type(), -1);
	EXPECT_TRUE(console_has("ERROR: CB-QZ for SCC cannot be used in Q917 chassis\n"));
	board.install(1);
	bus.byte(0x27, 0x40);
	EXPECT_EQ(cb_hsk_chassis_type(), -1);
	EXPECT_TRUE(console_has("ERROR: CB-Q for LCC cannot be used in SCC\n"));
	board.install(4);
	EXPECT_EQ(cb_hsk_chassis_type(), 0x40);
	bus.byte(0x27, 0x0c);
	EXPECT_EQ(vuf_chassis_type(), 12);
	EXPECT_EQ(qvt_morelta_get_chassis_id(), -1);
	bus.mem.clear();
	EXPECT_EQ(qvt_qyseries_get_chassis_id(), -1);
	EXPECT_TRUE(console_has("ERROR: error 5 in reading the SMB I2C I/O expander\n"));
	// A "cid" boot argument wins over the board on kinds 1 and 2.
	board.install(1);
	bus.byte(0x26, 0x0d);
	EXPECT_EQ(qvt_haskor_get_chassis_id(), 3);
	env.load({"cid=4"});
	EXPECT_EQ(qvt_haskor_get_chassis_id(), 4);
	EXPECT_EQ(mchassis_validate_sfc_info(1, 0), 0);
	EXPECT_EQ(mchassis_validate_sfc_info(1, 1), -1);
	EXPECT_EQ(mchassis_validate_sfc_info(2, 4), 0);
	EXPECT_EQ(mchassis_validate_sfc_info(2, 5), -1);
	EXPECT_EQ(mchassis_validate_sfc_info(3, 0), -1);
	// Only kinds 1 and 2 ask the board for the chassis id.
	env.load({});
	struct {
		int kind, want;
	} haskor[] = {{1, 3}, {2, 3}, {3, 0}, {4, 0}, {0, 0}};
	for (auto &r : haskor) {
		board.install(r.kind);
		bus.byte(0x26, 0x0d);
		EXPECT_EQ(qvt_haskor_get_chassis_id(), r.want) << r.kind;
	}
	// The CB expander by board kind and value (mask 0x48).
	struct {
		int kind, b27, want;
		const char *console;
	} cb[] = {
		{2, 0x08, -1, "ERROR: CB-QZ for SCC cannot be used in Q482 chassis\n"},
		{2, 0x4f, -1, "ERROR: CB-QZ for SCC cannot be used in Q917 chassis\n"},
		{2, 0x40, 0x40, nullptr},
		{1, 0x08, 0x08, nullptr},
		{4, 0x49, 0x48, nullptr},
		{4, 0x09, 0x08, nullptr},
		{4, 0x01, -1, "WARNING: Unexpected value 0x0 in reading SMB I/O expander\n"},
		{4, -1, -1, "ERROR: error 5 in reading the SMB I2C I/O expander\n"},
	};
	for (auto &r : cb) {
		SCOPED_TRACE(std::to_string(r.kind) + " " + std::to_string(r.b27));
		board.install(r.kind);
		bus.mem.clear();
		fake::console.clear();
		if (r.b27 >= 0)
			bus.byte(0x27, (uint8_t)r.b27);
		EXPECT_EQ(cb_hsk_chassis_type(), r.want);
		if (r.console != nullptr) {
			EXPECT_TRUE(console_has(r.console)) << fake::console;
		} else {
			EXPECT_EQ(fake::console, "");
		}
	}
	// The switch-fabric configuration byte, complemented; -1 unread.
	bus.mem.clear();
	EXPECT_EQ(qvt_qzp_get_sfc_cfg(), -1);
	bus.byte(0x26, 0xed);
	EXPECT_EQ(qvt_qzp_get_sfc_cfg(), 0x12);
	// Every chassis-id and expander read is one byte, command -1, flags 4.
	for (auto &op : bus.log)
		if (!op.write && (op.addr == 0x26 || op.addr == 0x27)) {
			EXPECT_EQ(op.cmd, -1);
			EXPECT_EQ(op.flags, 4);
			EXPECT_EQ(op.len, 1);
		}
}

static std::vector<std::string> state_callers;
static void record_state(const char *caller) { state_callers.push_back(caller); }

TEST_F(QvtProduct, GenericPcAndItsBootArguments)
{
	qvt_re_type = 0;
	qvt_product_id = 0x507;   // from no earlier identification
	state_callers.clear();
	auto *saved_hook = wek->wek_ops->update_system_state;
	wek->wek_ops->update_system_state = record_state;
	platform_set_prodinfo();
	wek->wek_ops->update_system_state = saved_hook;
	EXPECT_EQ(qvt_product_id, 0);
	EXPECT_EQ(state_callers, std::vector<std::string>{"platform_set_prodinfo"});
	EXPECT_EQ(qvt_product_type, 1u);
	EXPECT_STREQ(product_model, "tamsi");
	EXPECT_EQ(qvt_product_simulation, 0);
	EXPECT_TRUE(bus.log.empty()) << "the generic PC reads no EEPROM";
	env.load({"cid=17", "model=49"});
	platform_set_prodinfo();
	EXPECT_TRUE(console_has("Illegal chassis ID 17 in boot arg, using default 0\n"));
	EXPECT_EQ(tnp_chassis_id, 0u);
	EXPECT_EQ(qvt_product_type, 49u);
	EXPECT_STREQ(product_model, "qzp");
	EXPECT_EQ(qvt_product_simulation, 1);
	qvt_product_simulation = 0;
	env.load({"cid=16", "model=99"});
	platform_set_prodinfo();
	EXPECT_TRUE(console_has("INFO: Got chassis ID 16 from boot arg\n"));
	EXPECT_EQ(tnp_chassis_id, 16u);
	EXPECT_TRUE(console_has("INFO: Forcing the TNP chassis ID to be 16\n")) << fake::console;
	EXPECT_EQ(qvt_chassis_max_fpc_slots, 32u);
	EXPECT_EQ(qvt_router_max_lcc_slots, 4u);
	EXPECT_EQ(qvt_product_type, 1u);
	EXPECT_EQ(qvt_product_simulation, 1) << "a chassis id makes a simulation";
	EXPECT_EQ(vemor_cap_p, nullptr) << "no member id: no virtual chassis";
	// Chassis id 0 is a legal one.
	env.load({"cid=0"});
	int id = 9;
	EXPECT_EQ(qvt_get_chassis_id_from_boot_arg(&id), 1);
	EXPECT_EQ(id, 0);
	EXPECT_TRUE(console_has("INFO: Got chassis ID 0 from boot arg\n"));
	// A member id from the loader makes a simulated virtual-chassis
	// member: its record and the limits it gives.
	env.load({});
	qvt_mc_vc_mid = 4;
	platform_set_prodinfo();
	qvt_mc_vc_mid = -1;
	ASSERT_NE(vemor_cap_p, nullptr);
	EXPECT_EQ(nmchassis_is_virtual_chassis(), 1);
	EXPECT_EQ(nmchassis_get_local_chassis_id(), 5);
	EXPECT_EQ(nmchassis_get_vc_member_id(), 4);
	EXPECT_EQ(qvt_chassis_max_fpc_slots, 12u);
	EXPECT_EQ(qvt_router_max_fpc_slots, 36u);
	EXPECT_EQ(qvt_product_type, 1u);
	vemor_cap_p = nullptr;
}

// ---- The capability words ----

TEST_F(QvtProduct, CapabilityWordsAgainstTheModel)
{
	for (int i = 0; i < qvt_caps_cases_count; i++) {
		const qvt_caps_case &c = qvt_caps_cases[i];
		SCOPED_TRACE(i);
		initial_caps();
		tnp_master_re = c.in[0];
		qvt_failover_state = c.in[1];
		qvt_local_failover_state = c.in[2];
		qvt_multichassis_state = c.in[3];
		qvt_product_type = (uint32_t)c.in[4];
		tnp_chassis_id = (uint32_t)c.in[5];
		sctl_sd_psd_id = (uint8_t)c.in[6];
		qvt_router_max_lcc_slots = (uint32_t)c.in[7];
		qvt_mcluster_context[0] = (uint8_t)c.in[8];
		qvt_mcluster_context[2] = (uint8_t)c.in[9];
		qvt_update_system_state1("test");
		for (int w = 0; w < QVT_KERNEL_CAPS_WORDS; w++)
			EXPECT_EQ(qvt_kernel_caps[w], c.words[w]) << "word " << w;
	}
	EXPECT_TRUE(console_has("qvt_update_system_state_mcluster: Incorrect cluster state 7.\n"));
	// During a panic nothing changes.
	initial_caps();
	tnp_master_re = 1;
	panicstr = "test";
	qvt_update_system_state1("test");
	panicstr = nullptr;
	EXPECT_EQ(qvt_kernel_caps[QVT_CAP_MASTER], 0);
	EXPECT_TRUE(console_has("qvt_update_system_state1: Called with panic str set to"));
}

TEST_F(QvtProduct, ChangeTraceItemsInOrder)
{
	initial_caps();
	tnp_master_re = 0;
	qvt_update_system_state1("x");
	int32_t prev[QVT_KERNEL_CAPS_WORDS];
	memcpy(prev, qvt_kernel_caps, sizeof prev);
	tnp_master_re = 1;
	qvt_update_system_state_default("tnp_set_master_re");
	char line[500];
	qvt_format_caps_change(line, sizeof line, "tnp_set_master_re", prev);
	EXPECT_STREQ(line, "QvtUpdSysState(tnp_set_master_re): Master(0,1) PMaster(0,1) "
			   "PBackup(1,0) PfeMast[0](0,1)\n");
	// Nothing changed: the header and the newline.
	qvt_format_caps_change(line, sizeof line, "same", qvt_kernel_caps);
	EXPECT_STREQ(line, "QvtUpdSysState(same):\n");
	// A caller name that fills the line: cut, still terminated.
	std::string big(600, 'n');
	int n = qvt_format_caps_change(line, sizeof line, big.c_str(), prev);
	EXPECT_EQ(n, 499);
	EXPECT_EQ(strlen(line), 499u);
}

TEST_F(QvtProduct, HistoryRingAndFailoverNodes)
{
	gres_history.next = 0;
	for (int i = 0; i < 1025; i++)
		debug_update_gres_state_var_history(1 + i % 4, i);
	ASSERT_NE(gres_history.entries, nullptr);
	EXPECT_EQ(gres_history.count, 1024u);
	EXPECT_EQ(gres_history.next, 1u);
	// The 1025th entry overwrote the first.
	EXPECT_EQ(gres_history.entries[0].value, (uint8_t)1024);
	EXPECT_EQ(gres_history.entries[0].kind, 1);
	EXPECT_EQ(gres_history.entries[1].value, 1);
	// hw.re.failover 1 on a backup: a replica, and the history has it.
	tnp_master_re = 0;
	int v = 1;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.failover", nullptr, nullptr, &v, sizeof v,
				      nullptr, 0),
		  0);
	EXPECT_EQ(qvt_kernel_caps[QVT_CAP_IS_REP0], 1);
	EXPECT_EQ(gres_history.entries[1].kind, 1);
	EXPECT_EQ(gres_history.entries[1].value, 1);
	v = 2;
	kernel_sysctlbyname(curthread, "hw.re.failover", nullptr, nullptr, &v, sizeof v, nullptr,
			    0);
	EXPECT_EQ(qvt_kernel_caps[QVT_CAP_IS_REP0], 0);
	qvt_failover_state = 0;
}

// The recomputation itself hands its change line to the replication log:
// the words before it against the words after, in both computations.
TEST_F(QvtProduct, RecomputationLogsItsChangeLine)
{
	auto last_line = []() -> std::string {
		struct rts_ifstate_tracerec *last = nullptr;
		for (auto *r = rts_ifstate_tracerec_head.tl_first; r != nullptr; r = r->tr_next)
			last = r;
		if (last == nullptr)
			return "";
		return std::string((const char *)last->tr_info,
				   strnlen((const char *)last->tr_info, last->tr_len));
	};
	rts_ifstate_log_set(4);
	initial_caps();
	tnp_master_re = 0;
	qvt_update_system_state1("x");
	tnp_master_re = 1;
	qvt_update_system_state1("tnp_set_master_re");
	EXPECT_EQ(last_line(), "QvtUpdSysState(tnp_set_master_re): Master(0,1) PMaster(0,1) "
			       "PBackup(1,0) PfeMast[0](0,1)\n");
	qvt_update_system_state1("again");
	EXPECT_EQ(last_line(), "QvtUpdSysState(again):\n");
	// A cluster secondary after the master above.
	qvt_mcluster_context[0] = 1;
	qvt_mcluster_context[2] = 2;
	tnp_master_re = 0;
	qvt_update_system_state1("vemor_mcluster_cap_update");
	EXPECT_EQ(last_line(), "QvtUpdSysState(vemor_mcluster_cap_update): Master(1,0) "
			       "PMaster(1,0) PBackup(0,1) IsRep[0](0,1) PfeMast[0](1,0)\n");
	// And the cluster's own next change, against its own words.
	qvt_mcluster_context[2] = 1;
	tnp_master_re = 1;
	qvt_update_system_state1("vemor_mcluster_cap_update");
	EXPECT_EQ(last_line(), "QvtUpdSysState(vemor_mcluster_cap_update): Master(0,1) "
			       "PMaster(0,1) PBackup(1,0) IsRep[0](1,0) PfeMast[0](0,1)\n");
	// A status the cluster code does not know is logged; status 0 is
	// none, not an error.
	fake::console.clear();
	qvt_mcluster_context[2] = 0;
	qvt_update_system_state1("x");
	EXPECT_FALSE(console_has("Incorrect cluster state"));
	qvt_mcluster_context[2] = 3;
	qvt_update_system_state1("x");
	EXPECT_TRUE(console_has("qvt_update_system_state_mcluster: Incorrect cluster state 3.\n"));
	rts_ifstate_log_set(0);
}

// A line longer than its 500 bytes is cut there: whatever the caller's
// name leaves room for, the line is the start of the whole line, ends
// inside the buffer and writes nothing past it.
TEST_F(QvtProduct, ChangeTraceCutAtItsBuffer)
{
	initial_caps();
	tnp_master_re = 0;
	qvt_update_system_state1("x");
	int32_t prev[QVT_KERNEL_CAPS_WORDS];
	memcpy(prev, qvt_kernel_caps, sizeof prev);
	tnp_master_re = 1;
	qvt_update_system_state1("x");
	for (size_t len = 400; len <= 500; len++) {
		SCOPED_TRACE(len);
		std::string caller(len, 'c');
		std::vector<char> whole(2000);
		qvt_format_caps_change(whole.data(), whole.size(), caller.c_str(), prev);
		std::string full(whole.data());
		ASSERT_GT(full.size(), len + 60);
		std::vector<char> buf(600, '#');
		int n = qvt_format_caps_change(buf.data(), 500, caller.c_str(), prev);
		std::string got(buf.data());
		EXPECT_EQ(got, full.substr(0, 499));
		EXPECT_EQ(n, (int)got.size());
		for (size_t i = 500; i < buf.size(); i++)
			ASSERT_EQ(buf[i], '#') << i;
	}
}

// Each entry names its writer: the process's id and command, or zeros
// where there is no process; its time is the uptime of the change.
TEST_F(QvtProduct, HistoryEntryNamesItsWriter)
{
	struct proc p {};
	p.p_pid = 4321;
	strcpy(p.p_comm, "chassisd-with-a-long-name");
	struct thread *td = curthread;
	struct proc *saved = td->td_proc;
	td->td_proc = &p;
	struct bintime before, after;
	binuptime(&before);
	debug_update_gres_state_var_history(3, 0x1ff);
	binuptime(&after);
	uint32_t at = (gres_history.next + gres_history.count - 1) % gres_history.count;
	struct gres_state_var_entry e = gres_history.entries[at];
	EXPECT_EQ(e.value, 0xff);
	EXPECT_EQ(e.kind, 3);
	EXPECT_EQ(e.pid, 4321);
	EXPECT_EQ(std::string(e.comm, strnlen(e.comm, sizeof e.comm)), "chassisd-with-a-lon");
	auto le = [](int64_t s1, uint64_t f1, int64_t s2, uint64_t f2) {
		return s1 < s2 || (s1 == s2 && f1 <= f2);
	};
	EXPECT_TRUE(le(before.sec, before.frac, e.time.sec, e.time.frac));
	EXPECT_TRUE(le(e.time.sec, e.time.frac, after.sec, after.frac));
	EXPECT_TRUE(e.time.sec != 0 || e.time.frac != 0);
	// Without a process: the same slot taken again after a full ring.
	td->td_proc = nullptr;
	for (uint32_t i = 0; i < gres_history.count; i++)
		debug_update_gres_state_var_history(1, 1);
	e = gres_history.entries[at];
	EXPECT_EQ(e.pid, 0);
	for (char ch : e.comm)
		EXPECT_EQ(ch, 0);
	td->td_proc = saved;
}

// The failover node releases the fabric tokens when switchover is turned
// off on a backup, and only then; the release names itself when the engine
// is still a replica (a cluster secondary here), which shows it ran.
TEST_F(QvtProduct, FailoverOffOnABackupReleasesTheTokens)
{
	struct {
		int role, from, to;
		bool released;
	} rows[] = {{0, 1, 0, true}, {0, 3, 0, true}, {0, 0, 0, false},
		    {0, 1, 2, false}, {1, 1, 0, false}};
	qvt_mcluster_context[0] = 1;
	qvt_mcluster_context[2] = 2;
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.role << " " << r.from << "->" << r.to);
		tnp_master_re = r.role;
		qvt_failover_state = r.from;
		fake::console.clear();
		int v = r.to;
		ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.failover", nullptr, nullptr, &v,
					      sizeof v, nullptr, 0),
			  0);
		EXPECT_EQ(qvt_failover_state, r.to);
		EXPECT_EQ(console_has("fib_loc_remove_tokens: called while RE is"), r.released)
		    << fake::console;
	}
	qvt_failover_state = 0;
}

// hw.re.sd_psd_version: the low half an index 1..12, the high half a signed
// version; the old version goes out and the new one is kept. The list
// shows every version with a space on each side.
TEST_F(QvtProduct, ProtectedDomainVersionsExchange)
{
	memset(sctl_psd_versions, 0, sizeof sctl_psd_versions);
	auto xchg = [](int idx, int version, int *out) {
		int v = (int)((uint32_t)(uint16_t)version << 16 | (uint16_t)idx);
		size_t len = sizeof *out;
		return kernel_sysctlbyname(curthread, "hw.re.sd_psd_version", out, &len, &v,
					   sizeof v, nullptr, 0);
	};
	int out = -1;
	EXPECT_EQ(xchg(3, 7, &out), 0);
	EXPECT_EQ(out, 0);
	EXPECT_EQ(sctl_psd_versions[3], 7);
	EXPECT_EQ(xchg(3, 9, &out), 0);
	EXPECT_EQ(out, 7);
	EXPECT_EQ(xchg(1, -2, &out), 0);
	EXPECT_EQ(xchg(12, 300, &out), 0);
	for (int bad : {0, 13, 0xffff})
		EXPECT_EQ(xchg(bad, 5, &out), ENOENT) << bad;
	// A read alone changes nothing.
	size_t len = sizeof out;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.sd_psd_version", &out, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	std::string want;
	for (int i = 0; i < 33; i++) {
		int v = i == 1 ? -2 : i == 3 ? 9 : i == 12 ? 300 : 0;
		want += " " + std::to_string(v) + " ";
	}
	char buf[300] = {};
	len = sizeof buf;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.sd_psd_versions", buf, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(std::string(buf), want);
	memset(sctl_psd_versions, 0, sizeof sctl_psd_versions);
}

// hw.re.sd_mode hands out the mode as stored, a new one included, and
// passes it on to the multi-chassis identity at every access.
TEST_F(QvtProduct, SystemDomainModeStoredAndPassedOn)
{
	vemor_default_capabilities_setup();
	int in = 3, out = -1;
	size_t len = sizeof out;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.sd_mode", &out, &len, &in, sizeof in,
				      nullptr, 0),
		  0);
	EXPECT_EQ(out, 3);
	EXPECT_EQ(sctl_sd_mode, 3);
	EXPECT_EQ(vemor_cap_p->vc_sd_mode, 3u);
	vemor_cap_p->vc_sd_mode = 0;
	out = -1;
	len = sizeof out;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.sd_mode", &out, &len, nullptr, 0, nullptr,
				      0),
		  0);
	EXPECT_EQ(out, 3);
	EXPECT_EQ(vemor_cap_p->vc_sd_mode, 3u);
}

TEST_F(QvtProduct, ReasonTextsNamesAndServerAddress)
{
	struct {
		int reason;
		const char *text;
	} reasons[] = {{0x6, "0x6:watchdog"},
		       {0x1, "0x1:power cycle/failure"},
		       {0x1000, "0x1000:reboot due to panic"},
		       {0x2000, "0x2000:Unknown reboot_reason value"},
		       {0, "0x0:Unknown reboot_reason value"}};
	for (auto &r : reasons) {
		qvt_reboot_reason = r.reason;
		qvt_set_reboot_reason_string();
		EXPECT_STREQ(reboot_reason_string, r.text);
	}
	qvt_reboot_reason = 0;
	EXPECT_EQ(qvt_re_set_mgmt_ifd_name("em", 256), 0);
	EXPECT_STREQ(qvt_re_get_mgmt_ifd_name(), "em0");
	std::string long_name(59, 'x');
	EXPECT_EQ(qvt_re_set_mgmt_ctrlr_nameunit(long_name.c_str(), 1), -1);
	EXPECT_EQ(qvt_re_set_mgmt_ctrlr_nameunit("mpt", 1), 0);
	EXPECT_STREQ(qvt_re_get_mgmt_ctrlr_nameunit(), "mpt1");
	auto dotted = [](uint32_t n) {
		const uint8_t *b = (const uint8_t *)&n;
		return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
		       std::to_string(b[2]) + "." + std::to_string(b[3]);
	};
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(0)), "10.0.0.5");
	tnp_chassis_id = 3;
	qvt_re_slotid = 1;
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(1)), "131.0.0.4");
	sctl_sd_psd_id = 7;
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(0)), "190.0.7.4");
	// With virtual chassis on, the server is node 1; the cluster id
	// comes from the host capability record.
	qvt_set_vc_enabled(1);
	sctl_sd_psd_id = 5;
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(0)), "190.0.5.1");
	sctl_sd_psd_id = 0;
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(0)), "10.3.0.1");
	qvt_set_vc_enabled(0);
	auto *saved_caps = vemor_cap_p;
	vemor_default_capabilities_setup();
	uint32_t cluster = vemor_cap_p->vc_cluster_id;
	vemor_cap_p->vc_cluster_id = 2;
	qvt_re_slotid = 0;
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(1)), "131.32.0.5");
	vemor_cap_p->vc_cluster_id = 17;   // four bits of it
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(1)), "131.16.0.5");
	// In cluster mode the primary's address, kept in host order.
	qvt_mcluster_context[0] = 1;
	qvt_mcl_primary_nsr_ipv4addr = 0x0a0b0c0d;
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(0)), "10.11.12.13");
	// A multi-chassis virtual chassis: its one server, before the cluster.
	uint32_t group = vemor_cap_p->vc_protocol_group;
	vemor_cap_p->vc_protocol_group = 5;
	EXPECT_EQ(dotted(qvt_get_wuz_server_ipv4addr(0)), "161.0.0.1");
	vemor_cap_p->vc_protocol_group = group;
	qvt_mcluster_context[0] = 0;
	qvt_mcl_primary_nsr_ipv4addr = 0;
	vemor_cap_p->vc_cluster_id = cluster;
	// Later suites of the program see no capability record, as before.
	vemor_cap_p = saved_caps;
	qvt_re_slotid = 1;
	sctl_sd_psd_id = 7;
	EXPECT_EQ(qvt_ifd_max_mtu_multi_stream(), 9192);
	// hw.re.disk_no_standby takes writes unless the model's storage flags
	// fix it; the virtual interface nodes show the virtual-chassis code's.
	auto rw = [](const char *name, int *in) {
		int out = -1;
		size_t len = sizeof out;
		EXPECT_EQ(kernel_sysctlbyname(curthread, name, &out, &len, in,
					      in != nullptr ? sizeof *in : 0, nullptr, 0),
			  0)
		    << name;
		return out;
	};
	const struct re_info_t *saved = this_re;
	this_re = nullptr;
	int one = 1, zero = 0;
	rw("hw.re.disk_no_standby", &one);
	EXPECT_EQ(rw("hw.re.disk_no_standby", nullptr), 1);
	rw("hw.re.disk_no_standby", &zero);
	EXPECT_EQ(rw("hw.re.disk_no_standby", nullptr), 0);
	struct re_info_t fixed = {};
	fixed.storage_flags = 1;
	this_re = &fixed;
	rw("hw.re.disk_no_standby", &one);
	EXPECT_EQ(rw("hw.re.disk_no_standby", nullptr), 0);
	this_re = saved;
	qvt_vc_set_virtual_interface_info("vcp9", 7, 3);
	EXPECT_EQ(rw("hw.re.virt_bme_ifd_global_unit", nullptr), 7);
	EXPECT_EQ(rw("hw.re.virt_bme_ifd_local_unit", nullptr), 3);
	EXPECT_EQ(qvt_is_a_virt_cplane_interface("vcp9"), 1);
	EXPECT_EQ(qvt_is_a_virt_cplane_interface("bme0"), 0);
	qvt_vc_set_virtual_interface_info("bme0", 0, 0);
	qvt_product_type = 21;
	EXPECT_EQ(qvt_lcs_per_nic(), 4);
	EXPECT_EQ(qvt_ports_per_lc(), 10);
	EXPECT_EQ(qvt_product_has_lc(), 1);
	qvt_product_type = 6;
	EXPECT_EQ(qvt_ifd_max_mtu_multi_stream(), 4500);
	EXPECT_EQ(qvt_product_has_lc(), 0);
}

// The handlers hand the copy's error back: a too-small buffer is no
// success.
TEST_F(QvtProduct, PropertyHandlersReportTheCopyError)
{
	this_re = &re_40_data;   // thermal-control circuit
	char small[2];
	size_t len = sizeof small;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.sd_psd_versions", small, &len, nullptr, 0,
				      nullptr, 0),
		  ENOMEM);
	uint8_t one = 0;
	len = 1;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.thermal_control_circuit", &one, &len,
				      nullptr, 0, nullptr, 0),
		  ENOMEM);
	this_re = &re_50_data;   // extended memory test
	len = 1;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.extended_mem_test", &one, &len, nullptr, 0,
				      nullptr, 0),
		  ENOMEM);
	// A model without the switch hands out nothing, successfully.
	this_re = &tamsi_data;
	int v = 5;
	len = sizeof v;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.thermal_control_circuit", &v, &len, nullptr,
				      0, nullptr, 0),
		  0);
	EXPECT_EQ(v, 5);
}

// ---- The BIOS OEM block ----

TEST_F(QvtProduct, OemBlockEntriesInsideTheBiosArea)
{
	fake::lowmem_reset();
	auto block = [](uint32_t pa, std::vector<uint32_t> entries, int count) {
		uint8_t b[16 + 4 * 8] = {};
		memcpy(b, "$BOI", 4);
		b[15] = (uint8_t)count;
		for (size_t i = 0; i < entries.size(); i++)
			memcpy(b + 16 + 4 * i, &entries[i], 4);
		fake::lowmem_put(pa, b, 16 + 4 * (uint32_t)entries.size());
	};
	auto entry = [](uint32_t pa, uint8_t kind, uint8_t offset) {
		uint8_t e[8] = {kind, 0x13, 0x71, 0, 0x70, 0, offset, 0};
		fake::lowmem_put(pa, e, 8);
	};
	entry(0x9000, 0, 0x40);
	entry(0x9010, 7, 0x41);      // another kind: ignored
	// Entries far outside mapped memory are skipped, not read.
	block(0xf2000, {0x9000, 0x9010, 0x7ffffff0u, 0xfffffffcu}, 4);
	qvt_bios_ctrl[0] = qvt_bios_ctrl[1] = nullptr;
	EXPECT_EQ(platform_parse_oem_info(), 1);
	ASSERT_NE(qvt_bios_ctrl[0], nullptr);
	EXPECT_EQ(qvt_bios_ctrl[0]->offset, 0x40);
	// No kind-1 entry: the derived one, its offset raised by 1.
	ASSERT_NE(qvt_bios_ctrl[1], nullptr);
	EXPECT_EQ(qvt_bios_ctrl[1]->offset, 0x41);
	EXPECT_EQ(qvt_bios_ctrl[1]->data_port, 0x71);
	// A count of 255 near the end of the area reads no address past it.
	fake::lowmem_reset();
	entry(0x9020, 1, 0x50);
	block(0xfffe0, {0x9020}, 255);
	qvt_bios_ctrl[0] = qvt_bios_ctrl[1] = nullptr;
	EXPECT_EQ(platform_parse_oem_info(), 1);
	ASSERT_NE(qvt_bios_ctrl[1], nullptr);
	EXPECT_EQ(qvt_bios_ctrl[1]->offset, 0x50);
	// A signature in the area's last 16 bytes: its count and addresses
	// would lie past the end, so there are none (nothing read past it).
	for (uint32_t pa : {0xffff0u, 0xffff4u, 0xffffcu}) {
		fake::lowmem_reset();
		uint8_t tail[16];
		memset(tail, 0xff, sizeof tail);
		memcpy(tail, "$BOI", 4);
		fake::lowmem_put(pa, tail, 0x100000 - pa);
		qvt_bios_ctrl[0] = qvt_bios_ctrl[1] = nullptr;
		EXPECT_EQ(platform_parse_oem_info(), 1) << std::hex << pa;
		EXPECT_EQ(qvt_bios_ctrl[0], nullptr);
		EXPECT_EQ(qvt_bios_ctrl[1], nullptr);
	}
	fake::lowmem_reset();
	EXPECT_EQ(platform_parse_oem_info(), 0);
}

// ---- Host names and MAC addresses ----

TEST_F(QvtProduct, HostNameTable)
{
	struct {
		uint32_t product;
		int chassis, slot, psd;
		uint32_t lcc;
		size_t size;
		int result;
		const char *name;
	} rows[] = {
		{7, 0, 1, 0, 0, 256, 0, "re1"},        {7, 0, 2, 0, 0, 256, EINVAL, nullptr},
		{7, 0, 1, 0, 0, 3, ENOMEM, nullptr},   {94, 0, 3, 0, 0, 256, 0, "re1"},
		{7, 3, 0, 0, 4, 256, 0, "lcc2-re0"},   {7, 5, 0, 0, 4, 256, EINVAL, nullptr},
		{10, 16, 1, 0, 0, 256, 0, "scc-re1"},  {49, 35, 0, 0, 0, 256, 0, "sfc1-re0"},
		{1, 62, 1, 5, 0, 256, 0, "psd5-re1"},  {1, 62, 1, 0, 0, 256, EINVAL, nullptr},
		{1, 16, 1, 0, 0, 256, EINVAL, nullptr}, {41, 0, 7, 0, 0, 256, 0, "fpc7"},
		{1, 0x100, 0, 0, 0, 256, 0, "re0"},    // the chassis's low 8 bits
	};
	for (auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.product) + "/" + std::to_string(r.chassis));
		qvt_product_type = r.product;
		sctl_sd_psd_id = (uint8_t)r.psd;
		qvt_router_max_lcc_slots = r.lcc;
		char buf[256] = "old";
		EXPECT_EQ(vemor_sys_hostname_form(buf, r.size, r.chassis, r.slot), r.result);
		EXPECT_STREQ(buf, r.name != nullptr ? r.name : "old");
	}
	EXPECT_EQ(vemor_sys_hostname_form(nullptr, 10, 0, 0), EINVAL);
	// Group B's hook: the slot outside a cluster; other chassis refused.
	qvt_product_type = 34;
	wq_product_prop_init();
	char buf[32];
	EXPECT_EQ(vemor_sys_hostname_form(buf, sizeof buf, 0, 1), 0);
	EXPECT_STREQ(buf, "re1");
	// A cluster node by the host record's local chassis id (2: node1),
	// whatever the TNP chassis id.
	nmchassis_cluster_setup(1, 3, 12);
	tnp_chassis_id = 7;
	EXPECT_EQ(platform_get_sys_hostname(buf, sizeof buf, 0, 0), 0);
	EXPECT_STREQ(buf, "node1");
	EXPECT_EQ(platform_get_sys_hostname(buf, sizeof buf, 3, 0), EINVAL);
	vemor_cap_p = nullptr;
	// A virtual-chassis member by the member id of the host record.
	platform_properties_defaults();
	qvt_product_type = 21;
	vemor_protocol_group_setup(VEMOR_GROUP_VC, 2, 5, 12, 12, 3);
	nmchassis_set_vc_member_id(4);
	qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
	qvt_mc_vc_mid = -1;
	EXPECT_EQ(vemor_sys_hostname_form(buf, sizeof buf, 5, 1), 0);
	EXPECT_STREQ(buf, "member4-re1");
	nmchassis_set_vc_member_id(5);
	EXPECT_EQ(vemor_sys_hostname_form(buf, sizeof buf, 5, 1), 0);
	EXPECT_STREQ(buf, "member5-re1");
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
	vemor_cap_p = nullptr;
	// Start-up: the name is formed from the TNP chassis and the slot.
	platform_properties_defaults();
	qvt_product_type = 1;
	tnp_chassis_id = 62;
	sctl_sd_psd_id = 4;
	qvt_re_slotid = 1;
	platform_set_re_misc_properties();
	EXPECT_STREQ(qvt_hostname, "psd4-re1");
	EXPECT_STREQ(qvt_re_to_pfe_ifd_name, "fxp0");
	EXPECT_STREQ(qvt_re_to_ore_ifd_name, "fxp1");
	sctl_sd_psd_id = 0;
	platform_set_re_misc_properties();
	EXPECT_STREQ(qvt_hostname, "psd4-re1") << "a failed name keeps the old one";
	EXPECT_TRUE(console_has("Unable to set TARNO hostname for chassis 62, RE 1\n"));
}

// Every model record's MAC maps against the table typed again from the
// text: location, used flag and unit of each entry in order, by MAC kind
// (fxp, bcm, em, ixgbe); records of one row share one map.
// The slot check and the "fpc" names of chassis 0 over every product and
// routing-engine type, against the lists typed again from the text.
TEST_F(QvtProduct, HostNameListsOverEveryType)
{
	auto in = [](int v, std::initializer_list<std::pair<int, int>> ranges) {
		for (auto &r : ranges)
			if (v >= r.first && v <= r.second)
				return true;
		return false;
	};
	auto any_slot_product = [&](int t) {
		return in(t, {{40, 44}, {80, 81}, {83, 83}, {87, 87}, {91, 91}, {94, 94}, {100, 101},
			      {112, 117}});
	};
	auto any_slot_re = [&](int r) {
		return in(r, {{43, 45}, {75, 75}, {84, 85}, {91, 100}, {106, 107}, {111, 112}});
	};
	auto fpc_product = [&](int t) {
		return in(t, {{40, 44}, {80, 83}, {87, 87}, {91, 91}, {96, 96}, {100, 101},
			      {112, 117}});
	};
	auto expect = [&](int t, int re, int slot) -> std::string {
		if (!any_slot_product(t) && !any_slot_re(re) && slot > 1)
			return "";
		if (fpc_product(t) || any_slot_re(re))
			return "fpc" + std::to_string(slot);
		if (t == 94)
			return "re" + std::to_string(slot & 1);
		return "re" + std::to_string(slot);
	};
	auto saved_hook = wek->wek_ops->sys_hostname;
	wek->wek_ops->sys_hostname = nullptr;
	for (int t = 0; t <= 130; t++)
		for (int re : {0, t})
			for (int slot : {1, 3}) {
				SCOPED_TRACE(testing::Message() << "product " << (re == t ? 1 : t) << " re "
								<< re << " slot " << slot);
				int product = re == t && re != 0 ? 1 : t;
				qvt_product_type = (uint32_t)product;
				qvt_re_type = (uint32_t)re;
				char buf[32] = "old";
				std::string want = expect(product, re, slot);
				int r = vemor_sys_hostname_form(buf, sizeof buf, 0, slot);
				EXPECT_EQ(r, want.empty() ? EINVAL : 0);
				EXPECT_EQ(std::string(buf), want.empty() ? "old" : want);
			}
	wek->wek_ops->sys_hostname = saved_hook;
	qvt_re_type = 0;
}

// The chassis forms at their edges: switch-fabric chassis 34 to 38 on
// product 49 only, protected domains 1 to 30 on chassis 62.
TEST_F(QvtProduct, HostNameChassisEdges)
{
	auto saved_hook = wek->wek_ops->sys_hostname;
	wek->wek_ops->sys_hostname = nullptr;
	struct {
		uint32_t product;
		int chassis, psd;
		const char *name;   // nullptr: 22
	} rows[] = {
	    {49, 34, 0, "sfc0-re1"}, {49, 38, 0, "sfc4-re1"}, {49, 33, 0, nullptr},
	    {49, 39, 0, nullptr},    {1, 34, 0, nullptr},     {10, 35, 0, nullptr},
	    {1, 62, 1, "psd1-re1"},  {1, 62, 30, "psd30-re1"}, {1, 62, 31, nullptr},
	    {10, 15, 0, nullptr},    {10, 17, 0, nullptr},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.product << "/" << r.chassis << "/" << r.psd);
		qvt_product_type = r.product;
		sctl_sd_psd_id = (uint8_t)r.psd;
		char buf[32] = "old";
		EXPECT_EQ(vemor_sys_hostname_form(buf, sizeof buf, r.chassis, 1),
			  r.name != nullptr ? 0 : EINVAL);
		EXPECT_STREQ(buf, r.name != nullptr ? r.name : "old");
	}
	sctl_sd_psd_id = 0;
	wek->wek_ops->sys_hostname = saved_hook;
}

// The platform's host-name hook answers first; only its 22 lets the
// kernel's own name be formed, and that 22 is still the answer. A buffer
// of one byte holds no name.
TEST_F(QvtProduct, HostNameHookAndBounds)
{
	static int answer;
	auto saved_hook = wek->wek_ops->sys_hostname;
	wek->wek_ops->sys_hostname = [](char *buf, size_t size, int, int) {
		if (answer != EINVAL)
			strlcpy(buf, "hooked", size);
		return answer;
	};
	qvt_product_type = 7;
	for (int a : {0, 5, EINVAL}) {
		SCOPED_TRACE(a);
		answer = a;
		char buf[32] = "old";
		EXPECT_EQ(vemor_sys_hostname_form(buf, sizeof buf, 0, 1), a);
		EXPECT_STREQ(buf, a == EINVAL ? "re1" : "hooked");
	}
	wek->wek_ops->sys_hostname = nullptr;
	char one[1] = {'x'};
	EXPECT_EQ(vemor_sys_hostname_form(one, sizeof one, 0, 1), ENOMEM);
	EXPECT_EQ(one[0], 'x');
	// The last line-card chassis, and an odd member id.
	qvt_router_max_lcc_slots = 4;
	char buf[32];
	EXPECT_EQ(vemor_sys_hostname_form(buf, sizeof buf, 4, 0), 0);
	EXPECT_STREQ(buf, "lcc3-re0");
	wek->wek_ops->sys_hostname = saved_hook;
}

// The start-up properties by product type, against the lists typed again:
// the control-board products check a board of record type 4 for a type
// above 2, a quiet list does nothing, every other type is named as unknown.
TEST_F(QvtProduct, MiscPropertiesByProductType)
{
	auto in = [](int v, std::initializer_list<std::pair<int, int>> ranges) {
		for (auto &r : ranges)
			if (v >= r.first && v <= r.second)
				return true;
		return false;
	};
	auto board_product = [&](int t) {
		return in(t, {{6, 10}, {12, 12}, {20, 21}, {33, 34}, {47, 49}, {85, 85}, {90, 90}});
	};
	auto quiet_product = [&](int t) {
		return in(t, {{1, 5}, {14, 19}, {22, 32}, {52, 70}, {72, 74}, {79, 79}, {92, 92},
			      {102, 106}, {110, 110}, {118, 118}, {124, 125}});
	};
	board.install(4);
	for (int t = 0; t <= 130; t++) {
		for (int cbtype : {2, 3}) {
			SCOPED_TRACE(testing::Message() << t << " board type " << cbtype);
			qvt_product_type = (uint32_t)t;
			board.type = cbtype;
			fake::console.clear();
			platform_set_re_misc_properties();
			EXPECT_EQ(console_has("Invalid CB Type"), board_product(t) && cbtype == 3);
			if (board_product(t) && cbtype == 3) {
				EXPECT_TRUE(console_has("Invalid CB Type: 3 on Product: "));
			}
			EXPECT_EQ(console_has("Could not determine TARNO product type for setting local "
					      "ifd names\n"),
				  !board_product(t) && !quiet_product(t));
		}
	}
	// A board of another record type is not asked.
	qvt_product_type = 21;
	board.install(1);
	board.type = 3;
	fake::console.clear();
	platform_set_re_misc_properties();
	EXPECT_FALSE(console_has("Invalid CB Type"));
}

// The start-up step names the internal devices fxp0/fxp1 only with a
// protected domain of 1 to 30, and runs the model's extra step.
TEST_F(QvtProduct, MiscPropertiesDomainNamesAndTheModelStep)
{
	static int extra;
	extra = 0;
	struct re_info_t model = {};
	model.misc_properties = [] { extra++; };
	this_re = &model;
	qvt_product_type = 1;
	for (int psd : {0, 1, 30, 31}) {
		SCOPED_TRACE(psd);
		sctl_sd_psd_id = (uint8_t)psd;
		qvt_re_to_pfe_ifd_name[0] = qvt_re_to_ore_ifd_name[0] = '\0';
		platform_set_re_misc_properties();
		bool named = psd >= 1 && psd <= 30;
		EXPECT_STREQ(qvt_re_to_pfe_ifd_name, named ? "fxp0" : "");
		EXPECT_STREQ(qvt_re_to_ore_ifd_name, named ? "fxp1" : "");
	}
	EXPECT_EQ(extra, 4);
	sctl_sd_psd_id = 0;
	this_re = &tamsi_data;
	// The MAC-map operations' arguments: locations 0 to 6, kinds 0 to 5,
	// planes 0 and 1; anything else breaks the callers' contract.
	this_re = &re_20_data;
	for (auto a : std::vector<std::array<int, 3>>{{0, 0, 0}, {6, 0, 1}, {1, 5, 0}})
		EXPECT_NO_THROW(qvt_re_set_ifd_mac(a[0], a[1], a[2])) << a[0] << a[1] << a[2];
	for (auto a : std::vector<std::array<int, 3>>{{-1, 0, 0}, {7, 0, 0}, {1, -1, 0},
						      {1, 6, 0}, {1, 0, -1}, {1, 0, 2}})
		EXPECT_ANY_THROW(qvt_re_set_ifd_mac(a[0], a[1], a[2])) << a[0] << a[1] << a[2];
	EXPECT_NO_THROW(qvt_re_mac_lun_incr(6, 5));
	for (auto a : std::vector<std::array<int, 2>>{{-1, 0}, {7, 0}, {0, -1}, {0, 6}})
		EXPECT_ANY_THROW(qvt_re_mac_lun_incr(a[0], a[1])) << a[0] << a[1];
	EXPECT_ANY_THROW(qvt_form_re_mac_name("fxp", 0, 2));
	this_re = &tamsi_data;
}

// hw.chassis.serialid keeps a write only from a superuser process whose
// command begins with "chassisd"; the routing engine's serial id and UUID
// hand out nothing while empty.
TEST_F(QvtProduct, SerialIdNodes)
{
	if (mtxpool_sleep == nullptr)
		mtx_pool_setup_dynamic(nullptr);
	struct thread *td = curthread;
	struct proc p {};
	struct proc *saved_proc = td->td_proc;
	struct ucred *root = crget(), *user = crget();
	user->cr_uid = user->cr_ruid = 1001;
	td->td_proc = &p;
	auto write = [](const char *v) {
		return kernel_sysctlbyname(curthread, "hw.chassis.serialid", nullptr, nullptr, v,
					   strlen(v) + 1, nullptr, 0);
	};
	struct {
		const char *comm;
		bool superuser, process;
		int result;
	} rows[] = {{"chassisd", true, true, 0},   {"chassisd-x", true, true, 0},
		    {"chassis", true, true, EPERM},  {"xchassisd", true, true, EPERM},
		    {"chassisd", false, true, EPERM}, {"chassisd", true, false, EPERM}};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.comm << " " << r.superuser << r.process);
		strlcpy(p.p_comm, r.comm, sizeof p.p_comm);
		td->td_ucred = r.superuser ? root : user;
		td->td_proc = r.process ? &p : nullptr;
		strlcpy(chassis_serialid, "OLD", sizeof chassis_serialid);
		EXPECT_EQ(write("NEW1"), r.result);
		EXPECT_STREQ(chassis_serialid, r.result == 0 ? "NEW1" : "OLD");
	}
	char got[64] = "";
	size_t len = sizeof got;
	strlcpy(chassis_serialid, "CHS9", sizeof chassis_serialid);
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.chassis.serialid", got, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_STREQ(got, "CHS9");
	chassis_serialid[0] = '\0';
	td->td_ucred = nullptr;
	td->td_proc = saved_proc;
	crfree(root);
	crfree(user);
	// The routing engine's serial id: nothing while empty, else the text.
	for (const char *node : {"hw.re.serialid", "hw.re.uuid"}) {
		SCOPED_TRACE(node);
		len = sizeof got;
		size_t out = 99;
		memset(got, 0, sizeof got);
		ASSERT_EQ(kernel_sysctlbyname(curthread, node, got, &len, nullptr, 0, &out, 0), 0);
		EXPECT_EQ(out, 0u);
	}
	strlcpy(re_serialid_str, "RE12345", sizeof re_serialid_str);
	len = sizeof got;
	size_t out = 0;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.serialid", got, &len, nullptr, 0, &out, 0),
		  0);
	EXPECT_EQ(std::string(got, out), "RE12345");
	re_serialid_str[0] = '\0';
	// Slot 0's internal addresses end in 4; bad arguments break the
	// drivers' contract.
	qvt_form_re_mac_name("fxp", 0, 0);
	qvt_re_slotid = 0;
	tnp_chassis_id = 3;
	uint8_t mac[6] = {};
	EXPECT_EQ(qvt_form_re_mac_addr("fxp0", mac), 1);
	EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6),
		  (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x03, 0x00, 0x04}));
	EXPECT_ANY_THROW(qvt_form_re_mac_addr(nullptr, mac));
	EXPECT_ANY_THROW(qvt_form_re_mac_addr("", mac));
	EXPECT_ANY_THROW(qvt_form_re_mac_addr("fxp0", nullptr));
}

TEST_F(QvtProduct, MacMapsByModelRecord)
{
	using E = std::vector<std::array<int, 3>>;   // location, used, unit
	struct Row {
		std::vector<const re_info_t *> records;
		E fxp, bcm, em, ix;
	};
	const std::vector<Row> rows = {
	    {{&re_10_data, &re_50_data, &re_50plus_data}, {{0, 1, 0}, {1, 0, 1}}, {}, {}, {}},
	    {{&re_20_data}, {{0, 1, 0}, {1, 0, 1}, {2, 0, 1}}, {}, {}, {}},
	    {{&re_30_data}, {{0, 1, 0}, {1, 0, 1}, {2, 0, 1}, {4, 0, 1}}, {{3, 0, 0}, {5, 0, 0}}, {}, {}},
	    {{&re_40_data, &re_1000_data, &re_2000_data},
	     {{0, 1, 0}, {2, 0, 1}, {4, 0, 1}},
	     {{5, 0, 0}, {3, 0, 0}},
	     {},
	     {}},
	    {{&re_1300_4_data, &re_2000_4_data}, {{0, 1, 0}}, {}, {}, {}},
	    {{&re_vostra_data, &re_q7_data}, {}, {{3, 0, 0}}, {}, {}},
	    {{&re_qzp_sfc_data}, {}, {}, {}, {{1, 0, 0}, {1, 0, 1}}},
	    {{&re_qzp_lcc_data, &re_qzp_lcc_16g_data},
	     {},
	     {{4, 0, 0}, {5, 0, 0}, {3, 0, 0}},
	     {{0, 0, 0}, {1, 0, 1}},
	     {}},
	    {{&tamsi_data, &re_xulhs21_data, &re_q7_4_data}, {}, {}, {}, {}},
	};
	for (size_t ri = 0; ri < rows.size(); ri++) {
		const Row &row = rows[ri];
		const E *want[6] = {&row.fxp, &row.bcm, &row.em, nullptr, nullptr, &row.ix};
		for (const re_info_t *rec : row.records) {
			for (int kind = 0; kind < 6; kind++) {
				SCOPED_TRACE(testing::Message() << "row " << ri << " kind " << kind);
				qvt_mac_map_entry *m = qvt_re_mac_map(rec, kind);
				if (want[kind] == nullptr || want[kind]->empty()) {
					EXPECT_EQ(m, nullptr);
					continue;
				}
				ASSERT_NE(m, nullptr);
				E got;
				for (; m->location != 255; m++)
					got.push_back({(int)m->location, m->used, m->unit});
				EXPECT_EQ(got, *want[kind]);
				EXPECT_EQ(qvt_re_mac_map(rec, kind), qvt_re_mac_map(row.records[0], kind))
				    << "a row shares one map";
			}
		}
	}
}

TEST_F(QvtProduct, MacMapsAndInternalAddresses)
{
	this_re = &re_20_data;
	qvt_re_set_ifd_mac(1, RE_MAC_FXP, 0);
	EXPECT_STREQ(qvt_re_to_pfe_ifd_name, "fxp1");
	EXPECT_EQ(qvt_mac_map_re20[1].used, 1);
	qvt_re_set_ifd_mac(1, RE_MAC_FXP, 0);
	EXPECT_TRUE(console_has("Error: Could not find entry for MAC loc 1 in fxp map \n"));
	EXPECT_TRUE(console_has("Error: Could not set RE's IFD MAC for cplane 0 \n"));
	qvt_re_mac_lun_incr(1, RE_MAC_FXP);
	EXPECT_EQ(qvt_mac_map_re20[1].unit, 2);
	qvt_re_mac_lun_incr(1, RE_MAC_BCM);
	EXPECT_TRUE(console_has("Error: RE does not have MAC map for mac type 1 (bcm)\n"));
	// The to-ORE device on slot 1 of chassis 3.
	qvt_re_to_pfe_ifd_name[0] = '\0';
	qvt_form_re_mac_name("fxp", 1, 1);
	qvt_re_slotid = 1;
	tnp_chassis_id = 3;
	uint8_t mac[6] = {};
	EXPECT_EQ(qvt_form_re_mac_addr("fxp1", mac), 1);
	EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6),
		  (std::vector<uint8_t>{0x02, 0x01, 0x01, 0x03, 0x00, 0x05}));
	// Whole names only: fxp10 is not fxp1, and gets no address.
	uint8_t other[6] = {9, 9, 9, 9, 9, 9};
	EXPECT_EQ(qvt_form_re_mac_addr("fxp10", other), 0);
	EXPECT_EQ(other[0], 9);
	// With to-PFE fxp1 and to-ORE fxp10, each device gets its own address.
	qvt_form_re_mac_name("fxp", 1, 0);
	qvt_form_re_mac_name("fxp", 10, 1);
	EXPECT_EQ(qvt_form_re_mac_addr("fxp1", mac), 1);
	EXPECT_EQ(mac[2], 0);
	EXPECT_EQ(qvt_form_re_mac_addr("fxp10", mac), 1);
	EXPECT_EQ(mac[2], 1);
	EXPECT_EQ(qvt_form_re_mac_addr("em0", mac), 0);
	// A cluster node's addresses carry its local chassis id.
	nmchassis_cluster_setup(1, 3, 12);
	EXPECT_EQ(qvt_form_re_mac_addr("fxp10", mac), 1);
	EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6),
		  (std::vector<uint8_t>{0x02, 0x01, 0x01, 0x02, 0x00, 0x05}));
	vemor_cap_p = nullptr;
	// The same name for both devices breaks the callers' contract.
	qvt_form_re_mac_name("fxp", 1, 1);
	EXPECT_ANY_THROW(qvt_form_re_mac_addr("fxp1", mac));
}

// ---- Blade bay data ----

TEST_F(QvtProduct, BladeBayStrings)
{
	struct {
		const char *text;   // after "$BD"
		int result;
		const char *error;
		int product = 0, psd = 0, re0 = 0, re1 = 0, large = 0; // rows that fail leave them out
	} rows[] = {
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDQ917", 1, nullptr, 7, 3, 1, 2, 0},
		{"25070321", 1, nullptr, 7, 3, 1, 2, 0},
		{"v1-xul4-sd3-psd30-rep12-reb00-prdq3800  ", 1, nullptr, 7, 30, 12, 0, 1},
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDIBO", 1, nullptr, 63, 3, 1, 2, 0},
		{"", 0, nullptr, 0, 0, 0, 0, 0},
		{"V2-XUL1-SD1-PSD3-REP01-REB02-PRDQ917", -1, "Invalid version (v02)"},
		{"V1-XUL5-SD1-PSD3-REP01-REB02-PRDQ917", -1, "Invalid control system id (xul5)"},
		{"V1-XUL1-SD4-PSD3-REP01-REB02-PRDQ917", -1, "Invalid root system domain id (sd4)"},
		{"V1-XUL1-SD1-PSD31-REP01-REB02-PRDQ917", -1,
		 "Invalid protected system domain id (psd31)"},
		{"V1-XUL1-SD1-PSD3-REP13-REB02-PRDQ917", -1, "Invalid RE0 slot (rep13)"},
		{"V1-XUL1-SD1-PSD3-REP01-REB13-PRDQ917", -1, "Invalid RE1 slot (reb13)"},
		{"V1-XUL1-SD1-PSD3-REP04-REB04-PRDQ917", -1,
		 "Identical RE0 & RE1 slot (rep04-reb04)"},
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDQ999", -1, "Invalid product type (prdQ999)"},
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDQ917-FOO7", -1, "Failed to parse (FOO7)"},
		{"V1-XUL1-SD1", -1, "Invalid protected system domain id (psd0)"},
		{"ffffffff", -1, "HEX value out of range"},
		{"26070321", -1, "Invalid version (2)"},
		{"250703ff", -1, "Invalid RE0 slot (15)"},
		{"25070311", -1, "Identical RE0 & RE1 slot (1)"},
		{"25090321", -1, "Invalid product type (9)"},
		{"zz", -1, "Invalid version (0)"},
		// Every product name, in any case, with a trailing blank.
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDQ482", 1, nullptr, 8, 3, 1, 2, 0},
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDqz7", 1, nullptr, 10, 3, 1, 2, 0},
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDQZP", 1, nullptr, 49, 3, 1, 2, 0},
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDQ917 ", 1, nullptr, 7, 3, 1, 2, 0},
		{"V1-XUL1-SD1-PSD29-REP09-REB10-PRDQZP", 1, nullptr, 49, 29, 9, 10, 0},
		// A token left out is a value of 0.
		{"V-XUL1-SD1-PSD3-REP01-REB02-PRDQ917", -1, "Invalid version (v-1)"},
		{"V1-XUL1a-SD1-PSD3-REP01-REB02-PRDQ917", -1, "Invalid control system id (xul-1)"},
		{"V1-SD1-PSD3-REP01-REB02-PRDQ917", -1, "Invalid control system id (xul0)"},
		{"V1-XUL1-PSD3-REP01-REB02-PRDQ917", -1, "Invalid root system domain id (sd0)"},
		{"V1-XUL1-SD1-REP01-REB02-PRDQ917", -1,
		 "Invalid protected system domain id (psd0)"},
		{"V1-XUL1-SD1-PSD3-REB02-PRDQ917", -1, "Invalid RE0 slot (rep00)"},
		{"V1-XUL1-SD1-PSD3-REP01-PRDQ917", 1, nullptr, 7, 3, 1, 0, 0},
		{"V1-XUL1-SD1-PSD3-REP01-REB02", -1, "Invalid product type (prd)"},
		// The first keyword nothing matches is the one named.
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDQ917-X-BAR8", -1, "Failed to parse (X)"},
		{"V1-XUL1-SD1-PSD3-REP01-REB02-PRDQ917-"
		 "Z123456789012345678901234567890123456789012345678901234567890123456789",
		 -1, "Failed to parse (Z12345678901234567890123456789012345678901234567890123456789012)"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.text);
		xamm_data rec{};
		char err[200] = "";
		EXPECT_EQ(xul_parse_bbd_string(r.text, &rec, err), r.result);
		if (r.error != nullptr) {
			EXPECT_STREQ(err, r.error);
		}
		if (r.result == 1) {
			EXPECT_EQ(rec.product, r.product);
			EXPECT_EQ(rec.psd_id, r.psd);
			EXPECT_EQ(rec.re0_bay, r.re0);
			EXPECT_EQ(rec.re1_bay, r.re1);
			EXPECT_EQ(rec.large_chassis, r.large);
		}
	}
}

// The hexadecimal form through an encoder typed from the bit layout, and
// the record check at every edge of every field.
TEST_F(QvtProduct, BladeBayHexFormEdges)
{
	struct F {
		int re0, re1, psd, prod, ver, xul, sd;
	};
	auto hex = [](const F &f) {
		uint32_t v = (uint32_t)f.re0 | (uint32_t)f.re1 << 4 | (uint32_t)f.psd << 8 |
			     (uint32_t)f.prod << 16 | (uint32_t)f.ver << 24 | (uint32_t)f.xul << 26 |
			     (uint32_t)f.sd << 29;
		char b[16];
		snprintf(b, sizeof b, "%08x", v);
		return std::string(b);
	};
	const F base = {1, 2, 3, 7, 1, 2, 2};
	struct {
		F f;
		const char *error;   // nullptr: valid
	} rows[] = {
	    {base, nullptr},
	    {{1, 2, 3, 7, 1, 0, 2}, "Invalid control system id (0)"},
	    {{1, 2, 3, 7, 1, 4, 2}, nullptr},
	    {{1, 2, 3, 7, 1, 5, 2}, "Invalid control system id (5)"},
	    {{1, 2, 3, 7, 1, 1, 0}, "Invalid root system domain id (0)"},
	    {{1, 2, 3, 7, 1, 1, 3}, nullptr},
	    {{1, 2, 3, 7, 1, 1, 4}, "Invalid root system domain id (4)"},
	    {{1, 2, 0, 7, 1, 1, 1}, "Invalid protected system domain id (0)"},
	    {{1, 2, 1, 7, 1, 1, 1}, nullptr},
	    {{1, 2, 30, 7, 1, 1, 1}, nullptr},
	    {{1, 2, 31, 7, 1, 1, 1}, "Invalid protected system domain id (31)"},
	    {{0, 2, 3, 7, 1, 1, 1}, "Invalid RE0 slot (0)"},
	    {{12, 2, 3, 7, 1, 1, 1}, nullptr},
	    {{13, 2, 3, 7, 1, 1, 1}, "Invalid RE0 slot (13)"},
	    {{1, 0, 3, 7, 1, 1, 1}, nullptr},
	    {{1, 12, 3, 7, 1, 1, 1}, nullptr},
	    {{1, 13, 3, 7, 1, 1, 1}, "Invalid RE1 slot (13)"},
	    {{1, 2, 3, 7, 0, 1, 1}, "Invalid version (0)"},
	    {{1, 2, 3, 7, 3, 1, 1}, "Invalid version (3)"},
	    {{1, 2, 3, 8, 1, 1, 1}, nullptr},   {{1, 2, 3, 10, 1, 1, 1}, nullptr},
	    {{1, 2, 3, 49, 1, 1, 1}, nullptr},  {{1, 2, 3, 63, 1, 1, 1}, nullptr},
	    {{1, 2, 3, 9, 1, 1, 1}, "Invalid product type (9)"},
	    {{1, 2, 3, 11, 1, 1, 1}, "Invalid product type (11)"},
	    {{1, 2, 3, 48, 1, 1, 1}, "Invalid product type (48)"},
	    {{1, 2, 3, 50, 1, 1, 1}, "Invalid product type (50)"},
	    {{1, 2, 3, 62, 1, 1, 1}, "Invalid product type (62)"},
	    {{1, 2, 3, 64, 1, 1, 1}, "Invalid product type (64)"},
	};
	for (auto &r : rows) {
		std::string text = hex(r.f);
		SCOPED_TRACE(text);
		xamm_data rec{};
		char err[200] = "";
		int got = xul_parse_bbd_string(text.c_str(), &rec, err);
		if (r.error != nullptr) {
			EXPECT_EQ(got, -1);
			EXPECT_STREQ(err, r.error);
			continue;
		}
		ASSERT_EQ(got, 1) << err;
		EXPECT_EQ(rec.re0_bay, r.f.re0);
		EXPECT_EQ(rec.re1_bay, r.f.re1);
		EXPECT_EQ(rec.psd_id, r.f.psd);
		EXPECT_EQ(rec.product, r.f.prod);
		EXPECT_EQ(rec.version, r.f.ver);
		EXPECT_EQ(rec.xul_id, r.f.xul);
		EXPECT_EQ(rec.sd_id, r.f.sd);
	}
	// The token form at its lower and upper edges.
	for (const char *t : {"V1-XUL1-SD1-PSD1-REP01-REB12-PRDQ917",
			      "V1-XUL4-SD3-PSD30-REP12-REB11-PRDQ482"}) {
		xamm_data rec{};
		char err[200] = "";
		EXPECT_EQ(xul_parse_bbd_string(t, &rec, err), 1) << t << ": " << err;
	}
}

// The blade's bay data from the firmware's tables, laid out as published
// for SMBIOS: OEM strings (type 11) walked from the last, the baseboard's
// location in chassis (type 2, string at offset 0x0A) giving the bay.
namespace smb {
// `count` strings are announced (default: as many as given).
void put_tables(const std::vector<std::string> &oem, const std::string &location,
		int count_announced = -1)
{
	std::vector<uint8_t> t;
	uint16_t handle = 0;
	auto header = [&](uint8_t type, uint8_t len) {
		t.push_back(type);
		t.push_back(len);
		t.push_back((uint8_t)handle);
		t.push_back((uint8_t)(handle++ >> 8));
	};
	auto strings = [&](const std::vector<std::string> &ss) {
		for (auto &x : ss) {
			t.insert(t.end(), x.begin(), x.end());
			t.push_back(0);
		}
		if (ss.empty())
			t.push_back(0);
		t.push_back(0);
	};
	header(2, 0x0f);
	std::vector<uint8_t> bb(11, 0);
	bb[0x0a - 4] = 1;   // location in chassis: string 1
	t.insert(t.end(), bb.begin(), bb.end());
	strings({location});
	header(11, 5);
	t.push_back((uint8_t)(count_announced < 0 ? (int)oem.size() : count_announced));
	strings(oem);
	uint32_t at = 0x90000;
	fake::lowmem_put(at, t.data(), (uint32_t)t.size());
	std::vector<uint8_t> e(31, 0);
	memcpy(&e[0], "_SM_", 4);
	e[5] = 31;
	e[6] = 2;
	e[7] = 8;
	memcpy(&e[16], "_DMI_", 5);
	uint16_t len = (uint16_t)t.size(), count = 2;
	memcpy(&e[22], &len, 2);
	memcpy(&e[24], &at, 4);
	memcpy(&e[28], &count, 2);
	uint8_t sum = 0;
	for (uint8_t b : e)
		sum += b;
	e[4] = (uint8_t)-sum;
	uint8_t dsum = 0;
	for (int i = 16; i < 31; i++)
		dsum += e[i];
	e[21] = (uint8_t)-dsum;
	sum = 0;
	for (uint8_t b : e)
		sum += b;
	e[4] = (uint8_t)(e[4] - sum);
	fake::lowmem_put(0xf0000, e.data(), (uint32_t)e.size());
	smbios_init();
}
} // namespace smb

TEST_F(QvtProduct, BladeBayDataFromTheFirmware)
{
	fake::lowmem_reset();
	const std::string good = "$BDV1-XUL1-SD2-PSD3-REP01-REB02-PRDQ917";
	// The bay of routing engine 1: this blade is slot 1, the other bay 1.
	// Four announced, three there: the missing last one is skipped.
	smb::put_tables({"vendor x", good, "junk"}, "Bay 02", 4);
	ASSERT_EQ(smbios_oemstring_count(), 4);
	xul_slot_data = {};
	fake::console.clear();
	EXPECT_EQ(xul_get_bbd_data(), 1) << fake::console;
	EXPECT_TRUE(console_has("There are 4 strings\n"));
	EXPECT_LT(fake::console.find("string 3 - junk\n"), fake::console.find("string 2 - $BD"))
	    << fake::console;
	EXPECT_FALSE(console_has("string 4 - "));
	EXPECT_FALSE(console_has("string 1 - ")) << "the walk ends at the data";
	EXPECT_TRUE(console_has("Chassis loc- Bay 02\n"));
	EXPECT_TRUE(console_has("XUL CPU blade slot =  2\n"));
	EXPECT_EQ(xul_slot_data.product, 7);
	EXPECT_EQ(xul_slot_data.re_slot, 1);
	EXPECT_EQ(xul_slot_data.this_bay, 2);
	EXPECT_EQ(xul_slot_data.other_bay, 1);
	EXPECT_EQ(xul_slot_data.xul_id, 1);
	EXPECT_EQ(xul_slot_data.psd_id, 3);
	EXPECT_EQ(xul_slot_data.sd_id, 2);
	// The bay of routing engine 0.
	smb::put_tables({good}, "Bay 01");
	EXPECT_EQ(xul_get_bbd_data(), 1);
	EXPECT_EQ(xul_slot_data.re_slot, 0);
	EXPECT_EQ(xul_slot_data.other_bay, 2);
	// Another bay: named, and no data kept.
	xul_slot_data = {};
	fake::console.clear();
	smb::put_tables({good}, "Bay 05");
	EXPECT_EQ(xul_get_bbd_data(), 0);
	EXPECT_TRUE(console_has("Physical slot 5 does not match slots (1 or 2) in BBD\n"));
	EXPECT_EQ(xul_slot_data.product, 0);
	// The last bay data string decides, a bad one included.
	fake::console.clear();
	smb::put_tables({good, "$BDV2-XUL1-SD1-PSD3-REP01-REB02-PRDQ917"}, "Bay 01");
	EXPECT_EQ(xul_get_bbd_data(), 0);
	EXPECT_TRUE(console_has("Blade bay data error - Invalid version (v02)\n"));
	// None at all, or no strings.
	for (auto oem : {std::vector<std::string>{"vendor", "$XY"}, std::vector<std::string>{}}) {
		fake::console.clear();
		smb::put_tables(oem, "Bay 01");
		EXPECT_EQ(xul_get_bbd_data(), 0);
		EXPECT_TRUE(console_has("Blade bay data not found\n"));
	}
	// A location too short to hold a bay number.
	smb::put_tables({good}, "Bay");
	EXPECT_EQ(xul_get_re_blade_slot(), 0);
	fake::lowmem_reset();
	smbios_init();
	xul_slot_data = {};
}

// The protected-domain globals: the loader's values replace the bay
// data's only when positive (the id also at 0); ids 1 and 30 are domains.
TEST_F(QvtProduct, ProtectedDomainGlobalsEdges)
{
	struct {
		std::vector<std::string> env;
		int psd_in, slot, product, psd;
	} rows[] = {
	    {{}, 1, 1, 7, 1},
	    {{}, 30, 1, 7, 30},
	    {{}, 31, 1, 7, 0},
	    {{"psdre=0", "psdmodel=0"}, 5, 1, 7, 5},
	    {{"psdre=2", "psdmodel=8"}, 5, 2, 8, 5},
	    {{"psdid=0"}, 5, 1, 7, 0},
	    {{"psdid=1"}, 5, 1, 7, 1},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.psd_in << " " << r.env.size());
		reset_identity();
		env.load(std::vector<std::string>(r.env.begin(), r.env.end()));
		xul_slot_data = {0, 7, 1, 2, 0, 1, r.psd_in, 1, 0};
		qvt_re_xul_ore_present = 0;
		initialize_psd_globals();
		EXPECT_EQ(xul_slot_data.re_slot, r.slot);
		EXPECT_EQ(xul_slot_data.product, r.product);
		EXPECT_EQ(sctl_sd_psd_id, r.psd);
		EXPECT_EQ(tnp_chassis_id, r.psd != 0 ? 62u : 0u);
		EXPECT_EQ(sctl_sd_mode, r.psd != 0 ? 1 : 0);
		EXPECT_EQ(qvt_re_xul_ore_present, 0) << "the other bay is 0";
	}
	reset_identity();
	env.load({});
	xul_slot_data = {0, 7, 1, 2, 1, 1, 5, 1, 0};
	initialize_psd_globals();
	EXPECT_EQ(qvt_re_xul_ore_present, 1);
	EXPECT_EQ(qvt_ore_present, 1);
	qvt_re_xul_ore_present = 0;
	xul_slot_data = {};
}

TEST_F(QvtProduct, BladeProductFromTheBayRecord)
{
	qvt_re_xul_blade = 1;
	qvt_re_type = 19;
	xul_slot_data = {0, 8, 1, 2, 1, 1, 5, 1, 0};
	platform_set_prodinfo();
	EXPECT_EQ(qvt_product_type, 8u);
	EXPECT_STREQ(product_model, "q482");
	EXPECT_EQ(qvt_re_slotid, 1);
	EXPECT_EQ(sctl_sd_psd_id, 5);
	EXPECT_EQ(tnp_chassis_id, 62u);
	EXPECT_EQ(sctl_sd_mode, 1);
	EXPECT_EQ(qvt_ore_present, 1);
	EXPECT_TRUE(console_has("platform_set_prodinfo deteced PSD CPU blade.. initializing psd "
				"globals\n"));
	EXPECT_TRUE(console_has("Initializing XUL RE blade with psd id 5\n"));
	// The boot loader's overrides, and an id outside 1..30.
	reset_identity();
	qvt_re_xul_blade = 1;
	xul_slot_data = {0, 7, 0, 1, 2, 1, 5, 1, 1};
	env.load({"psdid=40", "psdmodel=49", "psdre=1"});
	platform_set_prodinfo();
	EXPECT_TRUE(console_has("Got PSD ID 8 from file /boot/loader.conf\n"));
	EXPECT_TRUE(console_has("Read Invalid PSD ID 40. Intializing XUL RE blade in non-PSD "
				"mode.\n"));
	EXPECT_EQ(sctl_sd_psd_id, 0);
	EXPECT_EQ(qvt_product_type, 49u);
	EXPECT_EQ(qvt_re_slotid, 1);
	EXPECT_EQ(qvt_router_max_fpc_slots, 32u);
	reset_identity();
	env.load({});
	qvt_re_xul_blade = 1;
	xul_slot_data = {0, 7, 0, 1, 2, 1, 5, 1, 1};
	platform_set_prodinfo();
	EXPECT_STREQ(product_model, "q3800");
	EXPECT_TRUE(console_has("XUL blade: Setting model type to Q3800\n"));
}

// ---- Boot devices ----

namespace bootcmos {
int mask = 0, next = 255;
std::vector<int> set_masks;
}

static re_info_t boot_model(void)
{
	re_info_t r = re_30_data;
	r.get_bootdevs = [] { return bootcmos::mask; };
	r.set_bootdevs = [](int m) {
		bootcmos::mask = m;
		bootcmos::set_masks.push_back(m);
	};
	r.get_nextboot = [] { return bootcmos::next; };
	r.set_nextboot = [](int n) { bootcmos::next = n; };
	r.determine_currbootdev = [](int *m) {
		*m = bootcmos::mask;
		return bootcmos::next;
	};
	return r;
}

// Each bay product of a blade: type, name, message, limits, the virtual
// chassis id, and the slot from the bay data; the replication log level.
TEST_F(QvtProduct, BladeProductsOfEachBayKind)
{
	struct {
		int product, large;
		uint32_t type;
		const char *model, *console;
		uint32_t router_slots;
		int vcid;
	} rows[] = {
		{7, 0, 7, "q917", "XUL blade: Setting model type to Q917\n", 8, 0},
		{7, 1, 7, "q3800", "XUL blade: Setting model type to Q3800\n", 8, 0},
		{8, 0, 8, "q482", "XUL blade: Setting model type to Q482\n", 8, 0},
		{10, 0, 10, "qz7", "XUL blade: Setting model type to Qz\n", 32, 31},
		{49, 0, 49, "qzp", "XUL blade: Setting model type to Qzp\n", 32, 31},
		{63, 0, 63, "ibo", "XUL blade: Setting model type to IBO\n", 8, 0},
		{5, 0, 1, "tamsi", "XUL blade: Setting model type to Tamsi \n", 8, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.model);
		reset_identity();
		fake::console.clear();
		tnp_virt_chassis_id = 0;
		set_tnp_server_virt_address = nullptr;
		qvt_router_max_fpc_slots = 8;
		qvt_router_max_lcc_slots = 0;
		rts_ifstate_log_set(0);
		qvt_re_xul_blade = 1;
		qvt_re_type = 19;
		xul_slot_data = {0, r.product, 1, 2, 1, 1, 5, 1, r.large};
		platform_set_prodinfo();
		EXPECT_EQ(qvt_product_type, r.type);
		EXPECT_STREQ(product_model, r.model);
		EXPECT_TRUE(console_has(r.console)) << fake::console;
		EXPECT_EQ(qvt_re_slotid, 1);
		EXPECT_EQ(qvt_router_max_fpc_slots, r.router_slots);
		EXPECT_EQ(qvt_router_max_lcc_slots, r.vcid != 0 ? 4u : 0u);
		EXPECT_EQ(tnp_virt_chassis_id, r.vcid);
		EXPECT_EQ(set_tnp_server_virt_address != nullptr, r.vcid != 0);
		EXPECT_EQ(rts_ifstate_log_level, 4);
	}
	set_tnp_server_virt_address = nullptr;
	tnp_virt_chassis_id = 0;
	qvt_re_xul_blade = 0;
	vemor_cap_p = nullptr;
}

// The limits of the two products with switch chassis, and nothing but a
// message elsewhere.
TEST_F(QvtProduct, MaxFpcCountOfTheSwitchChassisProducts)
{
	for (uint32_t t : {10u, 49u, 9u, 11u, 48u, 50u, 0u}) {
		SCOPED_TRACE(t);
		fake::console.clear();
		qvt_product_type = t;
		qvt_chassis_max_fpc_slots = qvt_router_max_fpc_slots = 8;
		qvt_router_max_pfe_per_fpc = 1;
		qvt_router_max_lcc_slots = 0;
		platform_set_max_fpc_count();
		bool big = t == 10 || t == 49;
		EXPECT_EQ(qvt_chassis_max_fpc_slots, big ? 32u : 8u);
		EXPECT_EQ(qvt_router_max_fpc_slots, big ? 32u : 8u);
		EXPECT_EQ(qvt_router_max_pfe_per_fpc, big ? 2u : 1u);
		EXPECT_EQ(qvt_router_max_lcc_slots, big ? 4u : 0u);
		EXPECT_EQ(console_has("model type Tamsi \n"), !big);
	}
}

// A simulation's "model" argument: the seven products it may name, each
// on slot 0; any other leaves the generic PC. A chassis id other than 16
// gives 8 chassis slots, and private next hops are allowed.
TEST_F(QvtProduct, SimulatedModelsAndLimits)
{
	qvt_re_type = 0;
	for (int m : {20, 21, 33, 34, 47, 48, 49, 19, 22, 32, 35, 46, 50, 1}) {
		SCOPED_TRACE(m);
		bool named = m == 20 || m == 21 || m == 33 || m == 34 || m == 47 || m == 48 || m == 49;
		env.load({"model=" + std::to_string(m)});
		qvt_re_slotid = 1;
		qvt_product_simulation = 0;
		route_private_rnh = 0;
		platform_set_prodinfo();
		EXPECT_EQ(qvt_product_type, named ? (uint32_t)m : 1u);
		EXPECT_EQ(qvt_re_slotid, named ? 0 : 1);
		EXPECT_EQ(qvt_product_simulation, named ? 1 : 0);
		EXPECT_EQ(route_private_rnh, 1);
	}
	env.load({"cid=4"});
	qvt_chassis_max_fpc_slots = qvt_router_max_fpc_slots = qvt_router_max_pfe_per_fpc = 0;
	qvt_router_max_lcc_slots = 0;
	platform_set_prodinfo();
	EXPECT_EQ(qvt_chassis_max_fpc_slots, 8u);
	EXPECT_EQ(qvt_router_max_fpc_slots, 32u);
	EXPECT_EQ(qvt_router_max_pfe_per_fpc, 2u);
	EXPECT_EQ(qvt_router_max_lcc_slots, 4u);
	EXPECT_EQ(tnp_chassis_id, 4u);
	// Member 0 is a member; its subgroup that of a qy member (2).
	env.load({});
	qvt_mc_vc_mid = 0;
	platform_set_prodinfo();
	qvt_mc_vc_mid = -1;
	ASSERT_NE(vemor_cap_p, nullptr);
	EXPECT_EQ(nmchassis_get_local_chassis_id(), 1);
	EXPECT_EQ(nmchassis_get_protocol_subgroup(), 2);
	vemor_cap_p = nullptr;
	// Not a generic PC: unknown, and the EEPROM path follows.
	qvt_product_type = 21;
	strcpy(product_model, "qy845");
	qvt_re_type = 5;
	EXPECT_EQ(qvt_product_tamsi_or_simulation(), 0);
	EXPECT_EQ(qvt_product_type, 0u);
	EXPECT_STREQ(product_model, "unknown");
}

TEST_F(QvtProduct, BootDeviceNamesAndMasks)
{
	EXPECT_EQ(vemor_num_bootdevs(), 4);
	EXPECT_STREQ(vemor_bootnum_to_str(1), "disk");
	EXPECT_STREQ(vemor_bootnum_to_str(9), "unknown");
	EXPECT_STREQ(vemor_bootmask_to_str(0x3), "disk,lan");
	EXPECT_STREQ(vemor_bootmask_to_str(0xf), "pcmcia-flash,compact-flash,disk,lan");
	EXPECT_EQ(vemor_bootstr_to_mask("disk,lan"), 0x3);
	EXPECT_EQ(vemor_bootstr_to_mask("disk,nosuch,,compact-flash"), 0x6);
	EXPECT_EQ(vemor_bootname_to_ent("disks", -1), nullptr);
	EXPECT_EQ(vemor_bootname_to_ent("disks", 4)->bootnum, 1);
	vemor_bootdevs = vemor_bootdevs_re_vostra;
	EXPECT_EQ(vemor_num_bootdevs(), 4);
	vemor_bootdevs = vemor_bootdevs_standard;
	re_info_t m = boot_model();
	this_re = &m;
	bootcmos::set_masks.clear();
	qvt_set_bootdevs(0);
	EXPECT_EQ(bootcmos::set_masks, std::vector<int>{0x0f});
	m.default_bootdevs = 0;
	qvt_set_bootdevs(0x100);
	EXPECT_EQ(bootcmos::set_masks.size(), 1u);
	EXPECT_TRUE(console_has("qvt_set_bootdevs: bootdevs mask is 0, CMOS boot device mask not "
				"updated"));
	vemor_set_nextboot("lan   ", 64);
	EXPECT_EQ(bootcmos::next, 0);
	vemor_set_nextboot("nosuch", 64);
	EXPECT_EQ(bootcmos::next, 2);
	// The medium booted from: the row before the next-boot row whose bit
	// is in the mask, walking up and wrapping to the last row.
	struct {
		int mask, next;
		const char *dev;
	} cur[] = {{0x6, 1, "compact-flash"}, {0x1, 3, "lan"}, {0x8, 0, "pcmcia-flash"},
		   {0x2, 1, "disk"}, {0x0, 9, "invalid-dev-9"}, {0x0, 2, "compact-flash"}};
	for (auto &c : cur) {
		bootcmos::mask = c.mask;
		bootcmos::next = c.next;
		vemor_determine_currbootdev();
		EXPECT_STREQ(currbootdev, c.dev) << c.mask << "/" << c.next;
	}
	bootcmos::next = 255;
	strcpy(currbootdev, "kept");
	vemor_determine_currbootdev();
	EXPECT_STREQ(currbootdev, "kept");
}

// The boot-device tables against a transcription typed apart from them:
// "name mask bootnum disk" rows; "-" is the nameless row before the end.
TEST(BootDeviceTables, MatchTheirTranscription)
{
	struct {
		const char *what;
		const struct vemor_bootdev *table;
		const char *rows;
	} tables[] = {
		{"standard", vemor_bootdevs_standard,
		 "pcmcia-flash 8 3 0;compact-flash 4 2 1;disk 2 1 2;lan 1 0 0"},
		{"w52", vemor_bootdevs_w52, "floppy 8 3 0;compact-flash 4 2 1;disk 2 1 3;lan 1 0 0"},
		{"re4", vemor_bootdevs_re4,
		 "pcmcia-flash 16 4 0;pcmcia-flash-1 8 3 0;compact-flash 4 2 1;disk 2 1 2;lan 1 0 0"},
		{"re4_w52", vemor_bootdevs_re4_w52,
		 "floppy 8 3 0;compact-flash 4 2 1;disk 2 1 3;lan 1 0 0"},
		{"re_2000", vemor_bootdevs_re_2000, "usb 8 3 0;compact-flash 4 2 1;disk 2 1 3;lan 1 0 0"},
		{"re_vostra", vemor_bootdevs_re_vostra,
		 "usb 16 4 0;compact-flash 8 3 1;disk1 4 2 3;lan 1 0 0;- 0 0 0"},
		{"xulhs21", vemor_bootdevs_xulhs21, "usb 8 3 0;compact-flash 4 2 0;disk 2 1 0;lan 1 0 0"},
		{"qzp", vemor_bootdevs_qzp,
		 "usb 16 5 0;compact-flash 8 4 1;disk1 4 3 2;disk2 2 2 3;lan 1 1 0"},
		{"re_q7", vemor_bootdevs_re_q7,
		 "usb 16 4 0;compact-flash 8 3 1;disk1 4 2 3;disk2 2 1 0;lan 1 0 0"},
	};
	for (auto &t : tables) {
		SCOPED_TRACE(t.what);
		std::string rows = t.rows;
		size_t i = 0, at = 0;
		while (at <= rows.size()) {
			size_t end = rows.find(';', at);
			if (end == std::string::npos)
				end = rows.size();
			char name[32];
			unsigned mask, disk;
			int num;
			ASSERT_EQ(sscanf(rows.substr(at, end - at).c_str(), "%31s %u %d %u", name, &mask,
					 &num, &disk),
				  4);
			const struct vemor_bootdev &d = t.table[i];
			if (strcmp(name, "-") == 0)
				EXPECT_EQ(d.name, nullptr) << "row " << i;
			else {
				ASSERT_NE(d.name, nullptr) << "row " << i;
				EXPECT_STREQ(d.name, name) << "row " << i;
			}
			EXPECT_EQ(d.mask, mask) << name;
			EXPECT_EQ(d.bootnum, num) << name;
			EXPECT_EQ(d.disk, disk) << name;
			i++;
			at = end + 1;
		}
		EXPECT_EQ(t.table[i].name, nullptr) << "the end row follows";
		EXPECT_EQ(t.table[i].bootnum, -1);
	}
}

// The kernel server follows the protocol master in a cluster, on a
// multi-chassis virtual chassis and with virtual chassis switched on;
// otherwise it is slot 0.
TEST_F(QvtProduct, KernelServerCapability)
{
	struct {
		bool vc_enabled;
		int slot, p_master, want;
	} rows[] = {{false, 0, 0, 1}, {false, 1, 1, 0}, {true, 0, 0, 0}, {true, 1, 1, 1}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.vc_enabled * 100 + r.slot * 10 + r.p_master);
		qvt_set_vc_enabled(r.vc_enabled);
		qvt_re_slotid = r.slot;
		qvt_kernel_caps[QVT_CAP_P_MASTER] = r.p_master;
		qvt_setup_kkcm_server_cap();
		EXPECT_EQ(qvt_kernel_caps[QVT_CAP_KKCM_SERVER], r.want);
	}
	qvt_set_vc_enabled(0);
	qvt_re_slotid = 0;
}

// The words as the program found them, before any case ran.
const std::vector<int32_t> caps_at_start_v(qvt_kernel_caps, qvt_kernel_caps + QVT_KERNEL_CAPS_WORDS);

// The record's start: words 0, 14, 17, 19 and 20 at 1, the rest 0 (a fresh
// engine is a non-replica backup); and the replication limit's copy.
TEST_F(QvtProduct, RecordStartsAsANonReplicaBackup)
{
	static const int32_t boot[QVT_KERNEL_CAPS_WORDS] = {
	    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
	    1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(caps_at_start_v, std::vector<int32_t>(boot, boot + QVT_KERNEL_CAPS_WORDS));
	EXPECT_EQ(qvt_cap_p, qvt_kernel_caps);
	int saved = ifs_max_clients;
	ifs_max_clients = 77;
	EXPECT_EQ(qvt_update_max_ifstate_clients(), 77);
	int v = -1;
	size_t len = sizeof v;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.product.ifs_max_clients", &v, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(v, 77);
	ifs_max_clients = saved;
	qvt_update_max_ifstate_clients();
}

// The string and int nodes over the model's hooks, on the qzp table whose
// compact-flash is not boot number 2; the w52 table of product 0x502; the
// next boot following the current device on models that ask for it.
TEST_F(QvtProduct, BootNodesOverTheModel)
{
	re_info_t m = boot_model();
	m.max_boot_disks = 2;
	this_re = &m;
	vemor_bootdevs = vemor_bootdevs_qzp;
	auto write = [](const char *name, const char *text) {
		return kernel_sysctlbyname(curthread, name, nullptr, nullptr, text, strlen(text),
					   nullptr, 0);
	};
	auto read = [](const char *name) {
		char buf[128] = {};
		size_t len = sizeof buf;
		EXPECT_EQ(kernel_sysctlbyname(curthread, name, buf, &len, nullptr, 0, nullptr, 0), 0);
		return std::string(buf, len > 0 ? strnlen(buf, len) : 0);
	};
	struct {
		const char *text;
		int next;
	} rows[] = {{"disk", 3}, {"disk2  ", 2}, {"lan", 1}, {"nosuch", 4}, {"usb", 5}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.text);
		ASSERT_EQ(write("machdep.nextbootdev", r.text), 0);
		EXPECT_EQ(bootcmos::next, r.next);
	}
	EXPECT_EQ(read("machdep.nextbootdev"), "usb");
	bootcmos::next = 255;
	EXPECT_EQ(read("machdep.nextbootdev"), "");
	ASSERT_EQ(write("machdep.bootdevs", "usb,disk2 "), 0);
	EXPECT_EQ(bootcmos::mask, 0x12);
	EXPECT_EQ(read("machdep.bootdevs"), "usb,disk2");
	EXPECT_EQ(write("machdep.bootdevs", std::string(128, 'x').c_str()), EINVAL);
	// The boot-success write keeps what the model answers.
	static int asked;
	m.set_boot_success = [](int v) {
		asked = v;
		return 7;
	};
	int two = 2, got = -1;
	size_t len = sizeof got;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "machdep.bootsuccess", nullptr, nullptr, &two,
				      sizeof two, nullptr, 0),
		  0);
	EXPECT_EQ(asked, 2);
	ASSERT_EQ(kernel_sysctlbyname(curthread, "machdep.bootsuccess", &got, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(got, 7);
	// Product 0x502 boots from the w52 table.
	vemor_bootdevs = vemor_bootdevs_standard;
	int saved_id = qvt_product_id;
	qvt_product_id = 0x502;
	bootcmos::mask = 0x8;
	bootcmos::next = 0;
	vemor_determine_currbootdev();
	EXPECT_STREQ(currbootdev, "floppy");
	EXPECT_EQ(vemor_bootdevs, vemor_bootdevs_w52);
	qvt_product_id = saved_id;
	// The next boot follows the current device only with bit 6.
	bootcmos::next = 9;
	m.re_flags &= ~RE_F_NEXTBOOT_CUR;
	vemor_nextboot_current();
	EXPECT_EQ(bootcmos::next, 9);
	m.re_flags |= RE_F_NEXTBOOT_CUR;
	vemor_nextboot_current();
	EXPECT_EQ(bootcmos::next, 3) << "floppy's boot number";
	vemor_bootdevs = vemor_bootdevs_standard;
}

// Written names lose trailing blanks before they are looked up; "disk"
// means "disk1" only on models with two boot disks; an empty mask takes
// the default up to type 130; reads write nothing back; a model without
// the mask hook shows nothing.
TEST_F(QvtProduct, BootNodesEdges)
{
	re_info_t m = boot_model();
	this_re = &m;
	auto write = [](const char *name, const char *text) {
		return kernel_sysctlbyname(curthread, name, nullptr, nullptr, text, strlen(text) + 1,
					   nullptr, 0);
	};
	struct {
		const char *what;
		const struct vemor_bootdev *table;
		int disks;
		const char *text;
		int next;
	} nexts[] = {
		{"two disks, blanks after disk", vemor_bootdevs_qzp, 2, "disk \t", 3},
		{"one disk", vemor_bootdevs_standard, 1, "disk", 1},
		{"tab and newline", vemor_bootdevs_standard, 1, "lan\t\n", 0},
	};
	for (auto &r : nexts) {
		SCOPED_TRACE(r.what);
		vemor_bootdevs = r.table;
		m.max_boot_disks = (uint8_t)r.disks;
		bootcmos::next = 9;
		ASSERT_EQ(write("machdep.nextbootdev", r.text), 0);
		EXPECT_EQ(bootcmos::next, r.next);
	}
	vemor_bootdevs = vemor_bootdevs_standard;
	m.max_boot_disks = 1;
	struct {
		const char *what;
		uint32_t re_type;
		const char *text;
		std::vector<int> written;
	} masks[] = {
		{"blanks only: the default", 0, " \t", {0x0f}},
		{"empty at type 130: the default", 130, "", {0x0f}},
		{"empty above type 130: nothing", 131, "", {}},
		{"names with a tab after them", 0, "disk,lan\t", {0x3}},
	};
	for (auto &r : masks) {
		SCOPED_TRACE(r.what);
		qvt_re_type = r.re_type;
		bootcmos::set_masks.clear();
		ASSERT_EQ(write("machdep.bootdevs", r.text), 0);
		EXPECT_EQ(bootcmos::set_masks, r.written);
	}
	qvt_re_type = 0;
	// Reading either node or the boot-success node writes nothing.
	static int asked;
	asked = -1;
	m.set_boot_success = [](int v) {
		asked = v;
		return v;
	};
	bootcmos::set_masks.clear();
	bootcmos::next = 1;
	for (const char *name : {"machdep.bootdevs", "machdep.nextbootdev", "machdep.bootsuccess"}) {
		SCOPED_TRACE(name);
		char buf[128];
		size_t len = sizeof buf;
		ASSERT_EQ(kernel_sysctlbyname(curthread, name, buf, &len, nullptr, 0, nullptr, 0), 0);
	}
	EXPECT_TRUE(bootcmos::set_masks.empty());
	EXPECT_EQ(bootcmos::next, 1);
	EXPECT_EQ(asked, -1);
	// Without the model's mask hook the node hands out nothing.
	m.get_bootdevs = unsupported_get_bootdevs;
	char buf[16];
	size_t len = sizeof buf, got = 99;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "machdep.bootdevs", buf, &len, nullptr, 0, &got,
				      0),
		  0);
	EXPECT_EQ(got, 0u);
}

// The root goes on the disk the system booted from, slice 1 partition a;
// every slice 1-4 and partition a-h of that disk that exists gets a "bo0"
// alias. Only models that ask for it, only rows with a disk.
TEST_F(QvtProduct, RootOnTheBootDevice)
{
	static const struct vemor_bootdev da_table[] = {
		{"usb", 0x2, 1, 5}, {"usb-1", 0x4, 2, 6}, {"lan", 0x1, 0, 0}, {nullptr, 0, -1, 0}};
	if (!mtx_initialized(&devmtx))
		mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
	re_info_t m = boot_model();
	this_re = &m;
	struct {
		const char *what;
		const struct vemor_bootdev *table;
		bool flag;
		int mask, next;
		const char *disk, *root;
	} rows[] = {
		{"compact-flash is ad0", vemor_bootdevs_standard, true, 0x6, 1, "ad0",
		 "ufs:/dev/ad0s1a"},
		{"disk is ad1", vemor_bootdevs_standard, true, 0x2, 0, "ad1", "ufs:/dev/ad1s1a"},
		{"the w52 disk is ad2", vemor_bootdevs_w52, true, 0x2, 0, "ad2", "ufs:/dev/ad2s1a"},
		{"index 5 is da0", da_table, true, 0x2, 0, "da0", "ufs:/dev/da0s1a"},
		{"index 6 is da1", da_table, true, 0x4, 1, "da1", "ufs:/dev/da1s1a"},
		{"lan has no disk", vemor_bootdevs_standard, true, 0x1, 1, "ad0", nullptr},
		{"model without the flag", vemor_bootdevs_standard, false, 0x6, 1, "ad0", nullptr},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		vemor_bootdevs = r.table;
		m.re_flags = r.flag ? m.re_flags | 0x10000000u : m.re_flags & ~0x10000000u;
		bootcmos::mask = r.mask;
		bootcmos::next = r.next;
		vemor_determine_currbootdev();
		// Slices 1 and 4, partitions a and h exist; 2b does not.
		struct cdevsw sw{};
		sw.d_version = D_VERSION;
		sw.d_name = "disk";
		std::vector<struct cdev *> made;
		for (const char *part : {"s1a", "s4h"})
			made.push_back(make_dev(&sw, (int)made.size(), 0, 0, 0640, "%s%s", r.disk, part));
		char buf[64] = "untouched";
		int got = vemor_set_rootdev_to_bootdev(buf, sizeof buf);
		if (r.root == nullptr) {
			EXPECT_EQ(got, 0);
			EXPECT_STREQ(buf, "untouched");
			EXPECT_EQ(devfs_find("bo0s1a"), nullptr);
		} else {
			EXPECT_EQ(got, 1);
			EXPECT_STREQ(buf, r.root);
			for (size_t i = 0; i < made.size(); i++) {
				struct cdev *a = devfs_find(i == 0 ? "bo0s1a" : "bo0s4h");
				ASSERT_NE(a, nullptr) << i;
				EXPECT_EQ(a->si_parent, made[i]) << i;
			}
			EXPECT_EQ(devfs_find("bo0s2b"), nullptr);
		}
		for (struct cdev *d : made)
			destroy_dev(d);
		ASSERT_EQ(devfs_find("bo0s1a"), nullptr) << "the aliases go with their devices";
	}
}

TEST_F(QvtProduct, FailedDiskLeavesTheBootList)
{
	re_info_t m = boot_model();
	this_re = &m;
	hard_disk_only_config = 0;
	bootcmos::mask = 0x6;
	bootcmos::set_masks.clear();
	// ad1 is boot unit 10, bit 1 (disk): compact-flash stays.
	vemor_remove_from_bootmask(10);
	EXPECT_EQ(bootcmos::set_masks, std::vector<int>{0x4});
	EXPECT_TRUE(console_has("ad1 removed from the boot list\n"));
	EXPECT_EQ(qvt_re_bdevstatus, 1 << 10);
	// A second report of the same disk changes nothing.
	vemor_remove_from_bootmask(10);
	EXPECT_EQ(bootcmos::set_masks.size(), 1u);
	// The last boot device stays.
	vemor_remove_from_bootmask(6);
	EXPECT_TRUE(console_has("ad0 not removed from the boot list as there will be no boot "
				"device for the next boot\n"));
	EXPECT_EQ(bootcmos::set_masks.size(), 1u);
	// In the boot mask: a unit's bit; outside it its status bit is set.
	bootcmos::mask = 0x4;
	EXPECT_NE(vemor_is_in_bootmask(6), 0);
	EXPECT_EQ(vemor_is_in_bootmask(10), 0);
	EXPECT_NE(qvt_re_bdevstatus & ((1 << 10) << 8), 0);
	bootcmos::mask = 0;
	EXPECT_EQ(vemor_is_in_bootmask(10), 1);
	hard_disk_only_config = 1;
}

// A failed unit leaves the mask when compact-flash or a hard disk stays:
// unit 10 counts on one-disk models, units 11 and 12 on two-disk ones;
// models without the removal flag keep the mask as it is.
TEST_F(QvtProduct, FailedUnitLeavesWhileABootDiskStays)
{
	struct {
		const char *what;
		bool two_disks, flag;
		int mask, unit;
		std::vector<int> written;
	} rows[] = {
		{"one disk: compact-flash goes, the disk stays", false, true, 0x6, 6, {0x2}},
		{"one disk: without the removal flag", false, false, 0x6, 6, {}},
		{"two disks: disk1 goes, disk2 stays", true, true, 0x6, 11, {0x2}},
		{"two disks: disk2 goes, compact-flash stays", true, true, 0xa, 12, {0x8}},
		{"two disks: the last one stays", true, true, 0x4, 11, {}},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		re_info_t m = boot_model();
		if (r.two_disks) {
			m.max_boot_disks = 2;
			m.bootunit_bit[6] = 3;
			m.bootunit_bit[10] = 0xff;
			m.bootunit_bit[11] = 2;
			m.bootunit_bit[12] = 1;
		}
		m.re_flags = r.flag ? m.re_flags | 0x00100000u : m.re_flags & ~0x00100000u;
		this_re = &m;
		qvt_bootdev_reset();
		hard_disk_only_config = 0;
		bootcmos::mask = r.mask;
		bootcmos::set_masks.clear();
		vemor_remove_from_bootmask(r.unit);
		EXPECT_EQ(bootcmos::set_masks, r.written);
		EXPECT_EQ(qvt_re_bdevstatus, r.flag ? 1 << r.unit : 0);
	}
	hard_disk_only_config = 1;
	qvt_bootdev_reset();
	this_re = nullptr;
}

// Who asks for what when disks fail: a switchover only from a master with
// failover on, a reboot or halt when asked for (60 s later after a
// switchover), each once however many disks fail.
TEST_F(QvtProduct, DiskFailureRequestsByRole)
{
	re_info_t m = boot_model();
	this_re = &m;
	auto times = [](const char *text) {
		int n = 0;
		for (size_t at = fake::console.find(text); at != std::string::npos;
		     at = fake::console.find(text, at + 1))
			n++;
		return n;
	};
	struct {
		const char *what;
		int master, failover, reboot;
		bool switchover;
		int now, later;
		const char *line;
	} rows[] = {
		{"master, failover off", 1, 0, 1, false, 1, 1, "Reboot requested due to disk failure\n"},
		{"backup, failover on", 0, 1, 2, false, 2, 2, "Halt requested due to disk failure\n"},
		{"master, failover, no reboot", 1, 1, 0, true, 0, 0, nullptr},
		{"master, failover, halt", 1, 1, 2, true, 0, 2,
		 "Delayed Halt requested due to disk failure\n"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		qvt_bootdev_reset();
		fake::console.clear();
		qvt_timo_master_relinquish = 0;
		qvt_switchover_on_failure = 0;
		qvt_kernel_caps[QVT_CAP_MASTER] = r.master;
		failover_on_diskfail = r.failover;
		reboot_on_diskfail = r.reboot;
		bootcmos::mask = 0x6;
		vemor_remove_from_bootmask(10);
		vemor_remove_from_bootmask(6);
		EXPECT_EQ(qvt_timo_master_relinquish, r.switchover ? 1 : 0);
		EXPECT_EQ(qvt_switchover_on_failure, r.switchover ? 1 : 0);
		EXPECT_EQ(times("Switchover requested due to disk failure\n"), r.switchover ? 1 : 0);
		EXPECT_EQ(qvt_reboot_on_disk_failure, r.now);
		fake::tick(61 * hz);
		EXPECT_EQ(qvt_reboot_on_disk_failure, r.later);
		if (r.line != nullptr)
			EXPECT_EQ(times(r.line), 1);
		EXPECT_EQ(times("requested due to disk failure\n"),
			  (r.switchover ? 1 : 0) + (r.line != nullptr ? 1 : 0));
	}
	qvt_kernel_caps[QVT_CAP_MASTER] = 0;
	reboot_on_diskfail = failover_on_diskfail = 0;
	qvt_timo_master_relinquish = qvt_switchover_on_failure = 0;
	qvt_bootdev_reset();
	// A unit without a bit is outside the mask; a platform slot that
	// answers non-zero puts any unit in it.
	bootcmos::mask = 0x6;
	EXPECT_EQ(vemor_is_in_bootmask(11), 0);
	EXPECT_NE(qvt_re_bdevstatus & ((1 << 11) << 8), 0);
	auto *slot = wek->wek_ops->is_in_bootmask;
	wek->wek_ops->is_in_bootmask = [](int, int *) { return 1; };
	EXPECT_EQ(vemor_is_in_bootmask(11), 1);
	wek->wek_ops->is_in_bootmask = slot;
	qvt_bootdev_reset();
}

TEST_F(QvtProduct, DiskFailureRequestsKeepTheFirst)
{
	re_info_t m = boot_model();
	this_re = &m;
	bootcmos::mask = 0x6;
	reboot_on_diskfail = 2;
	vemor_remove_from_bootmask(10);
	EXPECT_EQ(qvt_reboot_on_disk_failure, 2);
	EXPECT_TRUE(console_has("Halt requested due to disk failure\n"));
	// A master with failover on: the switchover first, the reboot 60 s
	// later; a request already made is kept and logged, not a panic.
	qvt_bootdev_reset();
	qvt_kernel_caps[QVT_CAP_MASTER] = 1;
	failover_on_diskfail = 1;
	reboot_on_diskfail = 1;
	vemor_remove_from_bootmask(6);
	EXPECT_TRUE(console_has("Switchover requested due to disk failure\n"));
	EXPECT_EQ(qvt_timo_master_relinquish, 1);
	EXPECT_EQ(qvt_switchover_on_failure, 1);
	EXPECT_EQ(qvt_reboot_on_disk_failure, 0);
	qvt_reboot_on_disk_failure = 2;
	fake::tick(61 * hz);
	EXPECT_TRUE(console_has("delayed_reboot_or_halt_on_diskfail: A halt request was already "
				"made ?\n"));
	EXPECT_EQ(qvt_reboot_on_disk_failure, 2);
	reboot_on_diskfail = failover_on_diskfail = 0;
	qvt_switchover_on_failure = 0;
	qvt_bootdev_reset();
}

// ---- Mastership over the boards' register windows ----

TEST_F(QvtProduct, BoardsBecomeMasterOrTimeOut)
{
	struct {
		uint32_t product;
		int kind;
		int cfg, count, presence, bit;
		bool wide;
		uint32_t count_or;
		const char *timeout;
	} rows[] = {
		{6, 2, 0, 112, 32, 4, false, 0, "mastership: timed out becoming master\n"},
		{7, 4, 144, 152, 32, 4, false, 0, "mastership: timed out becoming master 1\n"},
		{12, 3, 384, 408, 200, 5, true, 0x100,
		 "mastership: timeout becoming master mstr_conf=1\n"},
		{20, 5, 60, 68, 20, 29, true, 0, "mastership: timeout becoming master mstr_conf=1\n"},
		{21, 1, 60, 68, 20, 29, true, 0x100,
		 "mastership: timed out becoming master mstr_conf=1\n"},
		{85, 7, 60, 68, 20, 26, true, 0x100,
		 "mastership: timed out becoming master mstr_conf=1\n"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.product);
		qvt_product_type = r.product;
		board.install(r.kind);
		board.win.assign(512, 0);
		refresh_timeout = 21;
		// Granted on the third look at the window after the request.
		int looks = 0;
		board.on_regp = [&](Board &b) {
			if ((b.win[r.cfg] & 1) && ++looks == 3)
				b.win[r.cfg] |= 0x10;
		};
		tnp_master_re = 1;
		EXPECT_EQ(platform_become_master(), 0);
		uint32_t count = r.wide ? board.r32(r.count) : board.win[r.count];
		EXPECT_EQ(count, 21u | r.count_or);
		// Never granted: 16, the role 0, the request bit cleared.
		board.win.assign(512, 0);
		board.on_regp = nullptr;
		fake::console.clear();
		EXPECT_EQ(platform_become_master(), EBUSY);
		EXPECT_EQ(tnp_master_re, 0);
		EXPECT_EQ(board.win[r.cfg] & 1, 0);
		EXPECT_TRUE(console_has(r.timeout)) << fake::console;
		// The presence bit refreshes the other engine's presence.
		if (r.wide)
			board.w32(r.presence, 1u << r.bit);
		else
			board.win[r.presence] = (uint8_t)(1u << r.bit);
		platform_mastership_init();
		EXPECT_EQ(qvt_ore_present, 1);
		platform_master_alive_interval(300);
		count = r.wide ? board.r32(r.count) : board.win[r.count];
		EXPECT_EQ(count, 255u | r.count_or);
	}
	// The boards whose writes need the hang avoidance.
	qvt_product_type = 20;
	board.install(5);
	platform_master_alive_interval(10);
	EXPECT_EQ(board.hang_calls, 1);
	qvt_product_type = 85;
	board.install(7);
	platform_master_alive_interval(10);
	EXPECT_EQ(board.hang_calls, 0);
	EXPECT_TRUE(console_has("mastership: setting vltcb_mstr_alive_cnt to 0x0000010a\n"));
	// A blade claims nothing on the board.
	qvt_product_type = 7;
	qvt_re_xul_blade = 1;
	board.install(4);
	board.win.assign(512, 0);
	EXPECT_EQ(platform_become_master(), 0);
	EXPECT_EQ(board.win[144], 0);
}

// The mastership registers of every board, typed again from the board
// table: the claim writes the alive count (ORed where the table says), the
// strobe and the request, at the register's width and nothing beside it;
// the refresh strobes; the boards that need it get the hang avoidance
// after every write.
TEST_F(QvtProduct, BoardRegistersByTheTable)
{
	struct {
		uint32_t product;
		int cfg, strobe, count, presence, bit;
		bool wide;
		uint32_t count_or;
		bool hang;
	} rows[] = {
		{6, 0, 108, 112, 32, 4, false, 0, false},
		{9, 0, 108, 112, 32, 4, false, 0, false},
		{8, 144, 148, 152, 32, 4, false, 0, false},
		{10, 144, 148, 152, 32, 4, false, 0, false},
		{13, 384, 400, 408, 200, 5, true, 0x100, false},
		{20, 60, 64, 68, 20, 29, true, 0, true},
		{33, 60, 64, 68, 20, 29, true, 0x100, true},
		{48, 60, 64, 68, 20, 29, true, 0x100, true},
		{49, 60, 64, 68, 20, 29, true, 0x100, false},
		{90, 60, 64, 68, 20, 26, true, 0x100, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.product);
		qvt_product_type = r.product;
		board.install(1);
		board.win.assign(512, 0xaa);
		for (int off : {r.cfg, r.strobe, r.count})
			for (int i = 0; i < (r.wide ? 4 : 1); i++)
				board.win[off + i] = 0;
		board.on_regp = [&](Board &b) {
			if (b.win[r.cfg] & 1)
				b.win[r.cfg] |= 0x10;
		};
		refresh_timeout = 20;
		tnp_master_re = 1;
		EXPECT_EQ(platform_become_master(), 0);
		auto reg = [&](int off) { return r.wide ? board.r32(off) : board.win[off]; };
		EXPECT_EQ(reg(r.count), 20u | r.count_or);
		EXPECT_EQ(reg(r.strobe), 1u);
		EXPECT_EQ(reg(r.cfg) & 0x11, 0x11u);
		if (r.cfg != 0) {   // the "mcs" board keeps the rest of its byte
			EXPECT_EQ(reg(r.cfg), 0x11u);
		}
		int beside = r.wide ? 4 : 1;
		for (int off : {r.cfg, r.strobe, r.count}) {
			int next = off + beside;
			if (next != r.cfg && next != r.strobe && next != r.count)
				EXPECT_EQ(board.win[next], 0xaa) << "written past register " << off;
		}
		EXPECT_EQ(board.hang_calls > 0, r.hang);
		// The refresh strobes again.
		if (r.wide)
			board.w32(r.strobe, 0);
		else
			board.win[r.strobe] = 0;
		int hangs = board.hang_calls;
		platform_mastership_refresh_work(10, 8);
		EXPECT_EQ(reg(r.strobe), 1u);
		EXPECT_EQ(board.hang_calls > hangs, r.hang);
		EXPECT_EQ(qvt_timo_master_relinquish, 0);
		// The alive interval, capped at 255 and not below 0.
		fake::console.clear();
		platform_master_alive_interval(200);
		EXPECT_EQ(reg(r.count), 200u | r.count_or);
		EXPECT_EQ(console_has("mastership: setting sfccb_mstr_alive_cnt to 0x000001c8\n"),
			  r.product == 49);
		platform_master_alive_interval(256);
		EXPECT_EQ(reg(r.count), 255u | r.count_or);
		platform_master_alive_interval(-5);
		EXPECT_EQ(reg(r.count), 0u | r.count_or);
		// The presence bit, and only that bit, on every refresh.
		uint32_t pres = 1u << r.bit;
		if (r.wide)
			board.w32(r.presence, ~pres);
		else
			board.win[r.presence] = (uint8_t)~pres;
		qvt_ore_present = 1;
		platform_mastership_refresh_work(12, 10);
		EXPECT_EQ(qvt_ore_present, 0);
		if (r.wide)
			board.w32(r.presence, pres);
		else
			board.win[r.presence] = (uint8_t)pres;
		platform_mastership_refresh_work(14, 12);
		EXPECT_EQ(qvt_ore_present, 1);
		board.on_regp = nullptr;
	}
}

// The keepalive node starts the other engine's poll on the listed
// products while backup and stops it above 2 seconds; the poll runs every
// hz/20 ticks (at least one).
TEST_F(QvtProduct, KeepaliveNodeAndThePollInterval)
{
	auto keepalive = [](int v) {
		kernel_sysctlbyname(curthread, "hw.re.mastership_keepalive", nullptr, nullptr, &v,
				    sizeof v, nullptr, 0);
	};
	struct {
		uint32_t product;
		int blade, polls;
	} rows[] = {{6, 0, 1},  {9, 0, 1},  {12, 0, 1}, {20, 0, 1}, {21, 0, 1}, {33, 0, 1},
		    {48, 0, 1}, {85, 0, 1}, {90, 0, 1}, {7, 0, 1},  {8, 0, 1},  {10, 0, 1},
		    {49, 0, 1}, {7, 1, 0},  {49, 1, 0}, {13, 0, 0}, {34, 0, 0}, {47, 0, 0},
		    {5, 0, 0},  {11, 0, 0}, {19, 0, 0}, {22, 0, 0}, {32, 0, 0}, {50, 0, 0},
		    {84, 0, 0}, {86, 0, 0}, {89, 0, 0}, {91, 0, 0}};
	board.install(1);
	board.win.assign(512, 0xff);   // the other engine master on every board
	tnp_master_re = 0;
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.product << " blade " << r.blade);
		qvt_product_type = r.product;
		qvt_re_xul_blade = r.blade;
		keepalive(2);
		EXPECT_EQ(mastership_ore_poll_queued(), r.polls);
		keepalive(3);
		EXPECT_EQ(mastership_ore_poll_queued(), 0);
	}
	qvt_re_xul_blade = 0;
	// While master the node stops the poll.
	qvt_product_type = 21;
	keepalive(2);
	ASSERT_EQ(mastership_ore_poll_queued(), 1);
	tnp_master_re = 1;
	keepalive(2);
	EXPECT_EQ(mastership_ore_poll_queued(), 0);
	tnp_master_re = 0;
	// Other boards count as master where there is none, and on a blade.
	qvt_product_type = 4;
	EXPECT_EQ(mastership_ore_master(), 1);
	qvt_product_type = 7;
	qvt_re_xul_blade = 1;
	EXPECT_EQ(mastership_ore_master(), 1);
	qvt_re_xul_blade = 0;
	board.win[144] = 0;
	EXPECT_EQ(mastership_ore_master(), 0);
	// The interval.
	for (int h : {1000, 10}) {
		SCOPED_TRACE(h);
		hz = h;
		qvt_product_type = 21;
		keepalive(3);
		keepalive(2);
		ASSERT_EQ(mastership_ore_poll_queued(), 1);
		EXPECT_EQ(mastership_poll_handle.c_time - ticks, h == 1000 ? 50 : 1);
		keepalive(3);
	}
	hz = 100;
}

// A claim looks at the granted bit after each of its 20 waits (the last
// look after the last wait included) and no more.
TEST_F(QvtProduct, ClaimLooksTwentyTimes)
{
	refresh_timeout = 21;
	qvt_product_type = 21;
	board.install(1);
	for (int grant_at : {1, 21, 22}) {
		SCOPED_TRACE(grant_at);
		board.win.assign(512, 0);
		int looks = 0;
		board.on_regp = [&](Board &b) {
			if ((b.win[60] & 1) && ++looks == grant_at)
				b.win[60] |= 0x10;
		};
		tnp_master_re = 1;
		EXPECT_EQ(platform_become_master(), grant_at <= 21 ? 0 : EBUSY);
		board.on_regp = nullptr;
	}
	// With the debug level set, the registers before and after the
	// request; the "vltcb" board shows them in any case.
	mastership_debug = 1;
	fake::console.clear();
	board.win.assign(512, 0);
	board.win[60] = 0x10;
	tnp_master_re = 1;
	platform_become_master();
	mastership_debug = 0;
	size_t at = fake::console.find("platform_become_master: mstr_alive_cnt 0x0 mstr_alive 0x0 "
				       "mstr_config  0x10\n");
	ASSERT_NE(at, std::string::npos) << fake::console;
	EXPECT_NE(fake::console.find("platform_become_master: mstr_alive_cnt 0x115 mstr_alive 0x1 "
				     "mstr_config  0x1",
				     at),
		  std::string::npos)
	    << fake::console;
	qvt_product_type = 21;
	fake::console.clear();
	platform_become_master();
	EXPECT_EQ(fake::console.find("mstr_alive_cnt"), std::string::npos);
	qvt_product_type = 85;
	platform_become_master();
	EXPECT_NE(fake::console.find("mstr_alive_cnt"), std::string::npos);
}

// Initialisation: the request bit is cleared on every board but "mcs",
// with the registers logged ("mcs" shows byte 96; "sfccb" and "vltcb" name
// themselves first); type 4 has nothing to set up; a type without a board
// is named.
TEST_F(QvtProduct, MastershipInitByBoard)
{
	struct {
		uint32_t product;
		int cfg;
		const char *first;
		const char *line;
	} rows[] = {
	    {6, 0, nullptr, "mastership: initial master_config 0x7 ch_prs 0x0\n"},
	    {7, 144, nullptr, "mastership: initial master_config 0x0 ch_prs 0x0\n"},
	    {21, 60, nullptr, "mastership: initial master_config 0x0 ch_prs 0x0\n"},
	    {49, 60, "mastership: mastership_sfccb_init\n",
	     "mastership: initial master_config 0x0 ch_prs 0x0\n"},
	    {85, 60, "mastership: mastership_vltcb_init\n",
	     "mastership: initial master_config 0x0 ch_prs 0x0\n"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.product);
		qvt_product_type = r.product;
		board.install(1);
		board.win.assign(512, 0);
		board.win[r.cfg] = 0x1;
		board.win[96] = 0x7;
		fake::console.clear();
		platform_mastership_init();
		EXPECT_EQ(board.win[r.cfg] & 1, r.product == 6 ? 1 : 0);
		EXPECT_TRUE(console_has(r.line)) << fake::console;
		if (r.first != nullptr) {
			EXPECT_TRUE(console_has(r.first));
		}
		EXPECT_EQ(console_has("mastership_sfccb_init") || console_has("mastership_vltcb_init"),
			  r.first != nullptr);
	}
	for (uint32_t t : {3u, 4u, 5u}) {
		SCOPED_TRACE(t);
		qvt_product_type = t;
		fake::console.clear();
		platform_mastership_init();
		EXPECT_EQ(console_has("platform_mastership_init: Unknown product_type"), t != 4);
	}
}

// After a claim: granted, the notice (not on "vltcb") and the poll stopped;
// refused, the poll started (not on "vltcb").
TEST_F(QvtProduct, ClaimOutcomeAndThePoll)
{
	refresh_timeout = 21;
	tnp_master_re = 0;
	for (uint32_t t : {21u, 85u}) {
		SCOPED_TRACE(t);
		qvt_product_type = t;
		board.install(1);
		board.win.assign(512, 0);
		platform_become_backup(0);
		ASSERT_EQ(mastership_ore_poll_queued(), 1);
		board.on_regp = [](Board &b) {
			if (b.win[60] & 1)
				b.win[60] |= 0x10;
		};
		fake::console.clear();
		tnp_master_re = 1;
		EXPECT_EQ(platform_become_master(), 0);
		EXPECT_EQ(mastership_ore_poll_queued(), 0);
		EXPECT_EQ(console_has("mastership: routing engine 0 became master\n"), t == 21);
		board.on_regp = nullptr;
		board.win.assign(512, 0);
		EXPECT_EQ(platform_become_master(), EBUSY);
		EXPECT_EQ(mastership_ore_poll_queued(), t == 21 ? 1 : 0);
		platform_become_master();   // a poll already queued stays one
		board.win[60] = 0x40;
		int keep = 3;
		kernel_sysctlbyname(curthread, "hw.re.mastership_keepalive", nullptr, nullptr, &keep,
				    sizeof keep, nullptr, 0);
		keep = 2;
		kernel_sysctlbyname(curthread, "hw.re.mastership_keepalive", nullptr, nullptr, &keep,
				    sizeof keep, nullptr, 0);
		tnp_master_re = 0;
	}
}

// The "mcs" board's claim sets bit 0 and clears bit 1 of its byte, keeping
// the rest.
TEST_F(QvtProduct, McsClaimKeepsTheRestOfItsByte)
{
	refresh_timeout = 21;
	qvt_product_type = 6;
	board.install(2);
	board.win.assign(512, 0);
	board.win[0] = 0x86;
	board.on_regp = [](Board &b) {
		if (b.win[0] & 1)
			b.win[0] |= 0x10;
	};
	tnp_master_re = 1;
	EXPECT_EQ(platform_become_master(), 0);
	EXPECT_EQ(board.win[0], 0x95);
	board.on_regp = nullptr;
}

// Giving up on the "mcs" board: the request bit cleared, the rest of the
// byte kept, and bit 1 set when the board still shows this engine master.
// On type 15 the chassis SMB's register is cleared instead.
TEST_F(QvtProduct, RelinquishOnTheMcsBoardAndTheChassisSmb)
{
	qvt_product_type = 6;
	board.install(2);
	for (bool keeps : {true, false}) {
		for (int reason : {1, 2}) {
			SCOPED_TRACE(testing::Message() << keeps << " " << reason);
			board.win.assign(512, 0);
			board.win[0] = 0x91;
			board.on_regp = [keeps](Board &b) {
				if (!keeps && !(b.win[0] & 1))
					b.win[0] &= (uint8_t)~0x10;
			};
			platform_relinquish_master(reason);
			EXPECT_EQ(board.win[0], keeps ? 0x92 : 0x80);
			board.on_regp = nullptr;
		}
	}
	EXPECT_EQ(mastership_ore_poll_queued(), 1) << "the mcs board's backup polls";
	stop_poll();
	qvt_product_type = 15;
	bus.reg16(96, 0x15);
	bus.log.clear();
	platform_relinquish_master(1);
	EXPECT_EQ(bus.writes16(96), std::vector<uint16_t>{0x14});
	EXPECT_EQ(mastership_ore_poll_queued(), 0);
	qvt_product_type = 21;
	board.install(1);
	bus.log.clear();
	platform_relinquish_master(1);
	EXPECT_TRUE(bus.log.empty());
	// The other boards clear the request bit; the poll follows except on
	// types 34 and 47.
	struct {
		uint32_t product;
		int cfg, polls;
	} rows[] = {{21, 60, 1}, {33, 60, 1}, {34, 60, 0}, {47, 60, 0},
		    {48, 60, 1}, {7, 144, 1}, {12, 384, 1}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.product);
		stop_poll();
		qvt_product_type = r.product;
		board.win.assign(512, 0);
		board.win[r.cfg] = 0x11;
		platform_relinquish_master(1);
		EXPECT_EQ(board.win[r.cfg], 0x10);
		EXPECT_EQ(mastership_ore_poll_queued(), r.polls);
	}
}

TEST_F(QvtProduct, RefreshToleranceAndTheOtherEnginePoll)
{
	qvt_product_type = 7;
	board.install(4);
	board.win[144] = 0x10;
	platform_mastership_refresh_work(10, 8);
	EXPECT_EQ(board.win[148], 1);
	EXPECT_EQ(qvt_timo_master_relinquish, 0);
	// Two refreshes without the granted bit are tolerated, the third
	// gives mastership up with reason 1.
	board.win[144] = 0;
	platform_mastership_refresh_work(12, 10);
	platform_mastership_refresh_work(14, 12);
	EXPECT_EQ(qvt_timo_master_relinquish, 0);
	platform_mastership_refresh_work(16, 14);
	EXPECT_EQ(qvt_timo_master_relinquish, 1);
	EXPECT_EQ(qvt_timo_master_relinquish_reason, 1);
	EXPECT_TRUE(console_has("mastership: Lost mastership, time since last refresh: 2\n"));
	// A grant in between starts the count again; "mcs" counts too.
	for (uint32_t t : {7u, 6u}) {
		SCOPED_TRACE(t);
		qvt_product_type = t;
		int cfg = t == 7 ? 144 : 0;
		not_master = 0;
		qvt_timo_master_relinquish = 0;
		board.win[cfg] = 0;
		platform_mastership_refresh_work(20, 18);
		platform_mastership_refresh_work(22, 20);
		board.win[cfg] = 0x10;
		platform_mastership_refresh_work(24, 22);
		board.win[cfg] = 0;
		platform_mastership_refresh_work(26, 24);
		platform_mastership_refresh_work(28, 26);
		EXPECT_EQ(qvt_timo_master_relinquish, 0);
		platform_mastership_refresh_work(30, 28);
		EXPECT_EQ(qvt_timo_master_relinquish, 1);
	}
	// Other boards give up at once.
	qvt_timo_master_relinquish = 0;
	not_master = 0;
	qvt_product_type = 21;
	board.install(1);
	platform_mastership_refresh_work(20, 18);
	EXPECT_EQ(qvt_timo_master_relinquish, 1);
	// A backup polls the other engine; keepalive 5 stops the poll.
	qvt_product_type = 7;
	board.install(4);
	tnp_master_re = 0;
	EXPECT_EQ(platform_become_backup(0), 0);
	EXPECT_EQ(mastership_ore_poll_queued(), 1);
	int v = 5;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.mastership_keepalive", nullptr, nullptr, &v,
				      sizeof v, nullptr, 0),
		  0);
	EXPECT_EQ(mastership_ore_poll_queued(), 0);
	platform_become_backup(0);
	EXPECT_EQ(mastership_ore_poll_queued(), 0);
	v = 2;
	kernel_sysctlbyname(curthread, "hw.re.mastership_keepalive", nullptr, nullptr, &v, sizeof v,
			    nullptr, 0);
	EXPECT_EQ(mastership_ore_poll_queued(), 1);
	// Still master over there: the poll goes on; then it is not.
	board.win[144] = 0x40;
	fake::tick(hz);
	EXPECT_EQ(mastership_ore_poll_queued(), 1);
	board.win[144] = 0;
	fake::tick(hz);
	EXPECT_EQ(mastership_ore_poll_queued(), 0);
	EXPECT_TRUE(console_has("mastership: sent other RE mastership loss signal\n"));
	// After being master, becoming backup starts no poll.
	platform_become_backup(1);
	EXPECT_EQ(mastership_ore_poll_queued(), 0);
	// Every board that shows the other engine is watched by a backup,
	// also those a relinquish or the keepalive node leave alone.
	struct {
		uint32_t product;
		int kind;
		int polls;
	} rows[] = {{13, 3, 1}, {34, 1, 1}, {47, 1, 1}, {4, 0, 0}, {15, 0, 0}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.product);
		qvt_product_type = r.product;
		board.install(r.kind);
		board.win.assign(512, 0);
		board.win[r.kind == 3 ? 384 : 60] = 0x40;   // the other one is master
		EXPECT_EQ(platform_become_backup(0), 0);
		EXPECT_EQ(mastership_ore_poll_queued(), r.polls);
		fake::tick(hz);
		EXPECT_EQ(mastership_ore_poll_queued(), r.polls);
		int keep = 5;
		kernel_sysctlbyname(curthread, "hw.re.mastership_keepalive", nullptr, nullptr, &keep,
				    sizeof keep, nullptr, 0);
		mastership_ore_poll_timeout();
		EXPECT_EQ(mastership_ore_poll_queued(), 0);
		keep = 2;
		kernel_sysctlbyname(curthread, "hw.re.mastership_keepalive", nullptr, nullptr, &keep,
				    sizeof keep, nullptr, 0);
	}
}

// ---- Chassis SMB ----

TEST_F(QvtProduct, ChassisSmbMastership)
{
	qvt_product_type = 15;
	bus.reg16(16, 0x8);
	bus.reg16(96, 0x4 | 0x1);
	platform_mastership_init();
	EXPECT_EQ(qvt_re_slotid, 1);
	EXPECT_EQ(bus.reg16(96), 0x4);
	EXPECT_EQ(qvt_ore_present, 1);
	// Granted: the device sets bit 4 once the request is written.
	bus.on_write = [&](const Bus::Op &op) {
		if (op.addr == 0x58 && op.cmd == 96 && (op.data[0] & 1))
			bus.reg16(96, 0x11);
	};
	refresh_timeout = 9;
	EXPECT_EQ(platform_become_master(), 0);
	EXPECT_EQ(bus.writes16(100), std::vector<uint16_t>{9});
	EXPECT_EQ(bus.writes16(98), std::vector<uint16_t>{1});
	// Never granted: 16, role 0, the request cleared.
	bus.on_write = [&](const Bus::Op &op) {
		if (op.cmd == 96)
			bus.reg16(96, 0x0001 & op.data[0]);
	};
	EXPECT_EQ(platform_become_master(), EBUSY);
	EXPECT_EQ(tnp_master_re, 0);
	EXPECT_EQ(bus.reg16(96) & 1, 0);
	bus.on_write = nullptr;
	// Refresh: granted strobes; lost relinquishes and answers 0.
	bus.log.clear();
	bus.reg16(96, 0x10);
	EXPECT_EQ(chsmb_refresh_mastership(), 0);
	EXPECT_EQ(bus.writes16(98), std::vector<uint16_t>{1});
	bus.reg16(96, 0x00);
	EXPECT_EQ(chsmb_refresh_mastership(), 0);
	EXPECT_EQ(qvt_timo_master_relinquish, 1);
	EXPECT_TRUE(console_has("Mastership lost 0x0"));
	// Failed reads count; the fifth logs and starts again.
	bus.fail[0x58] = EIO;
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(chsmb_refresh_mastership(), EIO);
	EXPECT_TRUE(console_has("Failed too many times to access the mastership registers\n"));
	EXPECT_EQ(num_fails, 0);
	// Through the refresh slot a failed access is logged and tolerated:
	// mastership is not given up for it.
	qvt_timo_master_relinquish = qvt_timo_master_relinquish_reason = 0;
	fake::console.clear();
	platform_mastership_refresh_work(30, 28);
	EXPECT_TRUE(console_has("mastership: Lost mastership, time since last refresh: 2\n"));
	EXPECT_EQ(qvt_timo_master_relinquish, 0);
	bus.fail.clear();
	bus.reg16(96, 0x10);
	fake::console.clear();
	platform_mastership_refresh_work(32, 30);
	EXPECT_FALSE(console_has("Lost mastership")) << fake::console;
	// At shutdown type 4 puts the chassis SMB's defaults back.
	for (uint32_t t : {4u, 5u}) {
		qvt_product_type = t;
		bus.log.clear();
		platform_boot_mastership_relinquish();
		bool wrote = false;
		for (auto &o : bus.log)
			if (o.write && o.addr == 0x20 && o.data == std::vector<uint8_t>{0xff})
				wrote = true;
		EXPECT_EQ(wrote, t == 4) << t;
	}
	qvt_product_type = 15;
	platform_master_alive_interval(400);
	EXPECT_EQ(bus.reg16(100), 255);
}

// The chassis SMB devices at the transfer level: word registers as SMBus
// word data (flags 8, two bytes, low byte first), the expander and the
// "w47" registers as bytes (flags 4, one byte); the online LED; the model's
// hooks handed to the SMBus driver; the failures each access names.
TEST_F(QvtProduct, ChassisSmbTransfers)
{
	struct re_info_t model = {};
	model.set_group = chsmb_set_group;
	model.smb_error_recovery = chsmb_error_recovery;
	this_re = &model;
	auto saved_group = smb_hw_group_select_vector;
	auto saved_recovery = smb_hw_error_recovery_vector;
	smb_hw_group_select_vector = nullptr;
	smb_hw_error_recovery_vector = nullptr;
	chsmb_init();
	EXPECT_EQ(smb_hw_group_select_vector, chsmb_set_group);
	EXPECT_EQ(smb_hw_error_recovery_vector, chsmb_error_recovery);
	smb_hw_group_select_vector = saved_group;
	smb_hw_error_recovery_vector = saved_recovery;
	this_re = &tamsi_data;
	EXPECT_EQ(bus.writes16(36), std::vector<uint16_t>{4});
	chsmb_online_led(0);
	EXPECT_EQ(bus.writes16(36), (std::vector<uint16_t>{4, 0}));
	EXPECT_FALSE(console_has("failed to set online LED"));
	// Accesses that work log nothing.
	fake::console.clear();
	bus.reg16(96, 0x0005);
	EXPECT_EQ(chsmb_relinquish_master(), 0);
	bus.on_write = [&](const Bus::Op &op) {
		if (op.addr == 0x58 && op.cmd == 96 && (op.data[0] & 1))
			bus.reg16(96, 0x11);
	};
	EXPECT_EQ(chsmb_become_master(), 0);
	bus.on_write = nullptr;
	bus.reg16(96, 0x0);
	EXPECT_EQ(chsmb_become_master(), EBUSY);   // never granted: the write-back works
	bus.mem[{0x20, -1}] = {0xff};
	smb_w47_set_online_default();
	bus.log.clear();
	smb_w47_set_default();
	ASSERT_EQ(bus.log.size(), 1u);
	EXPECT_EQ(bus.log[0].cmd, -1) << "the default register takes no command byte";
	for (const char *m : {"failed to initialize", "Failed to write", "Failed to read",
			      "Cannot write", "Cannot read"})
		EXPECT_FALSE(console_has(m)) << m << "\n" << fake::console;
	// Relinquish keeps the high byte and names the slot from bit 2.
	bus.reg16(96, 0x0305);
	EXPECT_EQ(chsmb_relinquish_master(), 0);
	EXPECT_EQ(bus.reg16(96), 0x0304);
	EXPECT_EQ(qvt_re_slotid, 1);
	bus.reg16(96, 0x0300);
	fake::console.clear();
	EXPECT_EQ(chsmb_refresh_mastership(), 0);
	EXPECT_TRUE(console_has("Mastership lost 0x300")) << fake::console;
	bus.reg16(16, 0x0008);
	EXPECT_EQ(chsmb_is_nre_present(), 1);
	bus.reg16(16, 0x0100);
	EXPECT_EQ(chsmb_is_nre_present(), 0);
	smb_w47_set_default();
	bus.mem[{0x21, 0}] = {0x02};
	EXPECT_EQ(smb_w47_get_re_id(), 1);
	EXPECT_EQ(qvt_ore_present, 1);
	bus.mem[{0x21, 0}] = {0x04};
	EXPECT_EQ(smb_w47_get_re_id(), 0);
	EXPECT_EQ(qvt_ore_present, 0);
	for (auto &o : bus.log) {
		SCOPED_TRACE(testing::Message() << std::hex << o.addr << " " << o.cmd);
		if (o.addr == 0x58) {
			EXPECT_EQ(o.flags, 8);
			if (o.write) {
				EXPECT_EQ(o.data.size(), 2u);
			}
		} else {
			EXPECT_EQ(o.flags, 4);
			if (o.write) {
				EXPECT_EQ(o.data.size(), 1u);
			}
		}
	}
	// Every device failing: each access says what failed.
	bus.fail[0x58] = EIO;
	bus.fail[0x20] = EIO;
	bus.fail[0x21] = EIO;
	fake::console.clear();
	chsmb_online_led(1);
	chsmb_online_led(0);
	EXPECT_TRUE(console_has("failed to set online LED to ON\n"));
	EXPECT_TRUE(console_has("failed to set online LED to OFF\n"));
	EXPECT_EQ(chsmb_is_nre_present(), 255);
	EXPECT_EQ(chsmb_relinquish_master(), EIO);
	EXPECT_TRUE(console_has("failed to read mastership register\n"));
	EXPECT_EQ(chsmb_become_master(), EIO);
	EXPECT_TRUE(console_has("Failed to write to master alive cnt register\n"));
	chsmb_update_master_alive_interval(9);
	EXPECT_EQ(smb_w47_get_re_id(), -1);
	EXPECT_EQ(qvt_ore_present, -1);
	smb_w47_set_online_default();
	EXPECT_TRUE(console_has("Cannot read from SMB, addr 0x20\n"));
	smb_w47_set_default();
	EXPECT_TRUE(console_has("Cannot write to SMB, addr 0x20 cmd 0xff\n"));
	bus.fail.clear();
	// The alive count: failures named, successes quiet, bounds 0 and 255.
	fake::console.clear();
	chsmb_update_master_alive_interval(256);
	EXPECT_EQ(bus.reg16(100), 255);
	chsmb_update_master_alive_interval(-3);
	EXPECT_EQ(bus.reg16(100), 0);
	EXPECT_FALSE(console_has("Failed to write"));
	bus.fail[0x58] = EIO;
	chsmb_update_master_alive_interval(9);
	EXPECT_TRUE(console_has("Failed to write to master alive cnt register\n"));
	// Failed refreshes: four are counted quietly, the fifth is named.
	num_fails = 0;
	fake::console.clear();
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(chsmb_refresh_mastership(), EIO);
	EXPECT_FALSE(console_has("Failed too many times"));
	EXPECT_EQ(chsmb_refresh_mastership(), EIO);
	EXPECT_TRUE(console_has("Failed too many times"));
	bus.fail.clear();
	// Only bit 4 is the grant: the request bit alone is a lost mastership,
	// given up with reason 1.
	qvt_timo_master_relinquish = qvt_timo_master_relinquish_reason = 0;
	bus.reg16(96, 0x01);
	EXPECT_EQ(chsmb_refresh_mastership(), 0);
	EXPECT_EQ(qvt_timo_master_relinquish, 1);
	EXPECT_EQ(qvt_timo_master_relinquish_reason, 1);
	qvt_timo_master_relinquish = qvt_timo_master_relinquish_reason = 0;
	// A claim reads the register up to 20 times: a device that grants on
	// the 20th read is master, one that would on the 21st is not.
	static int reads, grant_at;
	auto saved_read = qvt_smb.read;
	qvt_smb.read = [](int addr, int cmd, int flags, int len, uint8_t *buf) {
		if (addr == 0x58 && cmd == 96 && ++reads == grant_at)
			Bus::cur->reg16(96, 0x11);
		return Bus::rd(addr, cmd, flags, len, buf);
	};
	for (int at : {20, 21}) {
		SCOPED_TRACE(at);
		grant_at = at;
		reads = 0;
		bus.reg16(96, 0);
		EXPECT_EQ(chsmb_become_master(), at <= 20 ? 0 : EBUSY);
		EXPECT_EQ(reads, at <= 20 ? at : 20);
	}
	qvt_smb.read = saved_read;
	// The online default clears bits 5 and 6 only.
	bus.mem[{0x20, -1}] = {0xff};
	smb_w47_set_online_default();
	EXPECT_EQ(bus.mem[std::make_pair(0x20, -1)][0], 0x9f);
	qvt_ore_present = 0;
}

TEST_F(QvtProduct, BusGroupSelectAndHangRecovery)
{
	EXPECT_EQ(chsmb_set_group(16), EINVAL);
	EXPECT_TRUE(bus.log.empty());
	bus.byte(0x27, 0xa3);
	EXPECT_EQ(chsmb_set_group(3), 0);
	EXPECT_EQ(bus.log.size(), 1u);
	EXPECT_EQ(chsmb_set_group(5), 0);
	EXPECT_EQ(bus.mem[std::make_pair(0x27, -1)][0], 0xa5);
	// The expander was read once: later selections do not read it first.
	bus.log.clear();
	EXPECT_EQ(chsmb_set_group(5), 0);
	EXPECT_TRUE(bus.log.empty());
	// A device that does not take the group: four read-backs, then 0.
	bus.on_write = [&](const Bus::Op &) { bus.byte(0x27, 0xa0); };
	EXPECT_EQ(chsmb_set_group(7), 0);
	EXPECT_TRUE(console_has("SET_GRP failed group 7, value a0\n"));
	bus.on_write = nullptr;
	bus.fail[0x27] = EIO;
	EXPECT_EQ(chsmb_set_group(9), EIO);
	EXPECT_TRUE(console_has("IOX set group failed 0x5"));
	bus.fail.clear();
	// Recovery: bus enabled again, the transfer repeated.
	qvt_smb_bus target{0x50, 0x4};
	bus.reg16(30, 0x0);
	bus.mem[{0x50, 7}] = {0x42};
	uint8_t data = 0;
	EXPECT_EQ(chsmb_error_recovery(&target, 7, 1, &data, 1), 0);
	EXPECT_EQ(data, 0x42);
	EXPECT_EQ(bus.reg16(30) & 0x4, 0x4);
	EXPECT_TRUE(console_has("SMB bus hang was detected."));
	// Already enabled: the device is missing; a quiet bus logs nothing.
	fake::console.clear();
	qvt_smb_bus quiet{0x50, QVT_SMB_QUIET};
	EXPECT_EQ(chsmb_error_recovery(&quiet, 7, 1, &data, 1), EIO);
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(chsmb_error_recovery(&target, 7, 1, &data, 1), EIO);
	EXPECT_TRUE(console_has("SMB device not present?\n"));
	bus.fail[0x58] = EIO;
	EXPECT_EQ(chsmb_error_recovery(&target, 7, 1, &data, 1), EIO);
	EXPECT_TRUE(console_has("SMB bus in an unstable condition."));
}

// The group selector's edges: 0 and 15 are groups; the high nibble is
// kept; a device that never takes the group is read back four times and
// named five. The hang recovery tests bit 2 alone and sets it alone.
TEST_F(QvtProduct, GroupSelectEdgesAndRecoveryBits)
{
	bus.byte(0x27, 0xa3);
	EXPECT_EQ(chsmb_set_group(15), 0);
	EXPECT_EQ(bus.mem[std::make_pair(0x27, -1)][0], 0xaf);
	EXPECT_EQ(chsmb_set_group(0), 0);
	EXPECT_EQ(bus.mem[std::make_pair(0x27, -1)][0], 0xa0);
	bus.byte(0x27, 0xa1);
	chsmb_reset_cache();
	EXPECT_EQ(chsmb_set_group(4), 0);
	EXPECT_EQ(bus.mem[std::make_pair(0x27, -1)][0], 0xa4);
	EXPECT_EQ(chsmb_set_group(-1), EINVAL);
	bus.on_write = [&](const Bus::Op &) { bus.byte(0x27, 0xa0); };
	bus.log.clear();
	fake::console.clear();
	EXPECT_EQ(chsmb_set_group(6), 0);
	bus.on_write = nullptr;
	int reads = 0;
	for (auto &o : bus.log)
		reads += !o.write;
	EXPECT_EQ(reads, 4);
	size_t lines = 0;
	for (size_t at = 0; (at = fake::console.find("SET_GRP failed group 6, value a0\n", at)) !=
			    std::string::npos;
	     at++)
		lines++;
	EXPECT_EQ(lines, 5u);
	// Recovery over a bus-control register with other bits set.
	qvt_smb_bus target{0x50, 0x4};
	bus.mem[{0x50, 7}] = {0x42};
	uint8_t data = 0;
	bus.reg16(30, 0x0001);
	EXPECT_EQ(chsmb_error_recovery(&target, 7, 1, &data, 1), 0);
	EXPECT_EQ(bus.reg16(30), 0x0005);
	bus.reg16(30, 0x0000);
	EXPECT_EQ(chsmb_error_recovery(&target, 7, 1, &data, 1), 0);
	EXPECT_EQ(bus.reg16(30), 0x0004);
	// The "w47" slot register: bit 2 alone says the other engine is absent.
	bus.mem[{0x21, 0}] = {0x03};
	EXPECT_EQ(smb_w47_get_re_id(), 1);
	EXPECT_EQ(qvt_ore_present, 1);
	qvt_ore_present = 0;
}

// The management module's address: the first host route of type 9 or 12
// through an IPv4 family of unit 32766 in table 1 that is no routing
// engine's own address, over a table whose walk is a list.
namespace ammtab {
std::vector<rtentry_t *> routes;
rtentry_t *getnext(rtb_t *, rtentry_t *rt, int)
{
	if (rt == nullptr)
		return routes.empty() ? nullptr : routes[0];
	for (size_t i = 0; i + 1 < routes.size(); i++)
		if (routes[i] == rt)
			return routes[i + 1];
	return nullptr;
}
}

TEST_F(QvtProduct, ManagementModuleAddress)
{
	uint32_t a = 0;
	EXPECT_EQ(re_xulhs21_get_amm_inet_addr(&a), EINVAL) << "no protected domain";
	sctl_sd_psd_id = 5;
	rt_table_lists_init();
	EXPECT_EQ(re_xulhs21_get_amm_inet_addr(&a), ENOENT);
	EXPECT_TRUE(console_has("re_xulhs21_get_amm_inet_addr: failed to lookup RTB: "
				"__corvane_private1__"));
	rn_table_ops_t ops{};
	ops.rn_getnext = ammtab::getnext;
	rtb_t t1{};
	t1.rtb_ops = &ops;
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t1, 1), 0);
	ammtab::routes.clear();
	EXPECT_EQ(re_xulhs21_get_amm_inet_addr(&a), ENOENT);
	EXPECT_TRUE(console_has("found no routes in RTB"));
	ifl_t unit{}, other{};
	unit.ifl_subunit = 32766;
	other.ifl_subunit = 0;
	iff_t inet{}, inet_other{};
	inet.iff_af = 2;
	inet.iff_ifl = &unit;
	inet_other.iff_af = 2;
	inet_other.iff_ifl = &other;
	rnh_t nh{}, nh_other{}, nh_none{};
	nh.rnh_iff = &inet;
	nh_other.rnh_iff = &inet_other;
	auto route = [](rnh_t *n, int plen, int type, std::array<uint8_t, 4> addr) {
		auto *r = new rtentry_t{};
		r->rt_nh = n;
		r->rt_plen = (uint16_t)plen;
		r->rt_type = (uint8_t)type;
		memcpy(r->rt_prefix, addr.data(), 4);
		return r;
	};
	ammtab::routes = {route(&nh, 24, 9, {10, 0, 0, 0}),         // not a host route
			  route(&nh, 32, 7, {10, 0, 0, 9}),          // another type
			  route(&nh_other, 32, 9, {10, 0, 0, 8}),    // another unit
			  route(&nh_none, 32, 12, {10, 0, 0, 7}),    // no unit at all
			  route(&nh, 32, 12, {190, 0, 0, 3}),        // an engine's own
			  route(&nh, 32, 12, {192, 0, 2, 40}),
			  route(&nh, 32, 9, {192, 0, 2, 41})};
	EXPECT_EQ(re_xulhs21_get_amm_inet_addr(&a), 0);
	const uint8_t *b = (const uint8_t *)&a;
	EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{192, 0, 2, 40}));
	EXPECT_TRUE(console_has("re_xulhs21_get_amm_inet_addr unable to find IFL for route entry"));
	for (auto *r : ammtab::routes)
		delete r;
	ammtab::routes.clear();
	rt_table_lists_fini();
}

// The address at its edges: 190.0.0.1 to 190.0.0.16 are the engines' own,
// their neighbours are not; both route types; the domain ids 1 and 30; the
// node hands the address out.
TEST_F(QvtProduct, ManagementModuleAddressEdges)
{
	rt_table_lists_init();
	rn_table_ops_t ops{};
	ops.rn_getnext = ammtab::getnext;
	rtb_t t1{};
	t1.rtb_ops = &ops;
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t1, 1), 0);
	ifl_t unit{};
	unit.ifl_subunit = 32766;
	iff_t inet{};
	inet.iff_af = 2;
	inet.iff_ifl = &unit;
	rnh_t nh{};
	nh.rnh_iff = &inet;
	struct {
		std::array<uint8_t, 4> addr;
		int type;
		bool found;
	} rows[] = {{{190, 0, 0, 1}, 9, false},  {{190, 0, 0, 16}, 12, false},
		    {{190, 0, 0, 0}, 9, true},   {{190, 0, 0, 17}, 9, true},
		    {{190, 0, 1, 1}, 9, true},   {{190, 1, 0, 1}, 9, true},
		    {{191, 0, 0, 1}, 12, true},  {{192, 0, 2, 9}, 8, false},
		    {{192, 0, 2, 9}, 10, false}, {{192, 0, 2, 9}, 11, false}};
	for (int psd : {1, 30}) {
		sctl_sd_psd_id = (uint8_t)psd;
		for (auto &r : rows) {
			SCOPED_TRACE(testing::Message() << psd << " " << (int)r.addr[0] << "."
							<< (int)r.addr[1] << "." << (int)r.addr[2] << "."
							<< (int)r.addr[3] << " type " << r.type);
			rtentry_t rt{};
			rt.rt_nh = &nh;
			rt.rt_plen = 32;
			rt.rt_type = (uint8_t)r.type;
			memcpy(rt.rt_prefix, r.addr.data(), 4);
			ammtab::routes = {&rt};
			uint32_t a = 0;
			EXPECT_EQ(re_xulhs21_get_amm_inet_addr(&a), r.found ? 0 : EINVAL);
			if (r.found) {
				EXPECT_EQ(memcmp(&a, r.addr.data(), 4), 0);
				uint32_t v = 0;
				size_t len = sizeof v;
				EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.xul_amm_ipaddr", &v, &len,
							      nullptr, 0, nullptr, 0),
					  0);
				EXPECT_EQ(v, a);
			}
		}
	}
	sctl_sd_psd_id = 31;
	uint32_t a = 0;
	EXPECT_EQ(re_xulhs21_get_amm_inet_addr(&a), EINVAL);
	size_t len = sizeof a;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.xul_amm_ipaddr", &a, &len, nullptr, 0, nullptr,
				      0),
		  EINVAL);
	sctl_sd_psd_id = 0;
	ammtab::routes.clear();
	rt_table_lists_fini();
}

} // namespace
