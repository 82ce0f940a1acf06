// Multi-chassis identity: the fixed mapping between TNP addresses and
// internal routing addresses (forward and the reverse rows, which are not
// each other's inverse for the 10-net form), the interest test, the host
// capability record's defaults, set-ups, update and slot arithmetic, the
// cluster context, and the virtual-chassis state, hooks and alias moves.
// Expected addresses are written out here as bytes, not computed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "netinet/in_rmx.h"
#include "nettnp/tnp_chassis.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

extern "C" {
extern int configured_log_level;
extern int hw_vc_mixed_mode;
extern uint16_t tnp_arp_local_iri_id;
extern int tnp_master_re;
}

namespace {

// The product's capability words and the chassis states a case may move.
struct VcState {
	int32_t caps[QVT_KERNEL_CAPS_WORDS];
	int master_re, fo, lfo, mc;
	VcState()
	{
		memcpy(caps, qvt_kernel_caps, sizeof caps);
		master_re = tnp_master_re;
		fo = qvt_failover_state;
		lfo = qvt_local_failover_state;
		mc = qvt_multichassis_state;
	}
	~VcState()
	{
		memcpy(qvt_kernel_caps, caps, sizeof caps);
		tnp_master_re = master_re;
		qvt_failover_state = fo;
		qvt_local_failover_state = lfo;
		qvt_multichassis_state = mc;
	}
};

class TnpChassis : public ::testing::Test {
protected:
	// Every case gives the product's words back (the virtual-chassis set-up
	// moves them, and later interface requests of the program read them).
	VcState keep_;
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		// No capability record from a suite that ran before in the program.
		vemor_cap_p = nullptr;
		vemor_caps_update = nullptr;
		configured_log_level = LOG_DEBUG;
		fake::console.clear();
		// A cluster switch-over cleans the public clones under the route
		// metrics' lock, which the internet domain's start sets up (a
		// program may run this suite without one).
		if (!mtx_initialized(&rmx_mtx))
			mtx_init(&rmx_mtx, "route metrics", nullptr, MTX_DEF | MTX_RECURSE);
	}
	void TearDown() override
	{
		vemor_cap_p = nullptr;
		vemor_caps_update = nullptr;
		set_tnp_server_virt_address = nullptr;
		wuz_switchover_callback = nullptr;
		memset(qvt_mcluster_context, 0, sizeof qvt_mcluster_context);
		memset(qvt_vc_member_modes, 0, sizeof(uint32_t) * MAX_MEMBER_PER_VC);
		qvt_vc_member_valid_bitmap = qvt_vc_member_presence_bitmap = 0;
		qvt_vc_hooks_reset();
		qvt_vc_protocol_address_reset();
		qvt_vc_set_virtual_interface_info("bme0", 0, 0);
		tnp_vc_local_addr = 0;
		tnp_chassis_id = 0;
		configured_log_level = LOG_ERR;
		fake::reset();
		kfix::leave();
	}
};

std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof b, "%02x", p[i]);
		s += b;
	}
	return s;
}

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint32_t v;
	uint8_t x[4] = {a, b, c, d};
	memcpy(&v, x, 4);
	return v;
}

TEST_F(TnpChassis, TnpToInternalAddresses)
{
	struct {
		uint32_t tnp;
		const char *v4;   // 10-net (or 62-net) form, then 128-net form
		const char *v6;
	} rows[] = {
	    // chassis 1, node 4
	    {0x01000004, "0a010004" "81000004", "fec0" "000000000000" "000a" "0001" "0000" "0004"},
	    // chassis 62, protected domain 3, node 1
	    {0x3e000301, "3e3e0301" "be000301", "fec0" "000000000000" "000a" "003e" "0003" "0001"},
	    // chassis 5 with a domain field that only chassis 62 and 31 carry
	    {0x05000702, "0a050002" "85000702", "fec0" "000000000000" "000a" "0005" "0000" "0002"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.tnp);
		uint8_t v4[8] = {}, v6[16] = {};
		EXPECT_EQ(1, iri_ipaddr_from_tnp(r.tnp, 2, v4));
		EXPECT_EQ(r.v4, hex(v4, 8));
		EXPECT_EQ(1, iri_ipaddr_from_tnp(r.tnp, 28, v6));
		EXPECT_EQ(r.v6, hex(v6, 16));
		EXPECT_EQ(0, iri_ipaddr_from_tnp(r.tnp, 7, v4));
	}
}

TEST_F(TnpChassis, InternalAddressesToTnp)
{
	struct {
		uint32_t addr;
		int error;
		uint32_t tnp;
		const char *log;
	} rows[] = {
	    {ip(10, 2, 0, 0x53), 0, 0x02000304, nullptr},
	    {ip(10, 1, 0, 4), 0, 0x0100043f, nullptr},      // not node 4: not the inverse
	    {ip(129, 0, 0, 4), 0, 0x01000004, nullptr},
	    {ip(128, 0, 0, 0), EINVAL, 0, "Bad IP ADDR"},
	    {ip(10, 0, 0, 16), EINVAL, 0, "Bad IP ADDR"},
	    {ip(192, 168, 0, 1), EINVAL, 0, "version=-1"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.addr);
		fake::console.clear();
		uint32_t t = 0;
		EXPECT_EQ(r.error, iri_tnp_addr_from_ipaddr(r.addr, 2, &t));
		EXPECT_EQ(r.tnp, t);
		if (r.log != nullptr) {
			EXPECT_NE(std::string::npos, fake::console.find(r.log));
		}
	}
	uint32_t t = 0;
	EXPECT_EQ(EINVAL, iri_tnp_addr_from_ipaddr(ip(129, 0, 0, 4), 28, &t));
	EXPECT_NE(std::string::npos, fake::console.find("Unsupported family 28"));
	// Only 128/2 addresses whose second octet has no chassis bits matter.
	EXPECT_EQ(1, iri_arp_addr_is_interesting_for_tnp(ip(128, 0, 0, 5)));
	EXPECT_EQ(1, iri_arp_addr_is_interesting_for_tnp(ip(128, 32, 0, 5)));
	EXPECT_EQ(0, iri_arp_addr_is_interesting_for_tnp(ip(128, 1, 0, 5)));
	EXPECT_EQ(0, iri_arp_addr_is_interesting_for_tnp(ip(10, 0, 0, 5)));
	EXPECT_EQ(0, iri_arp_addr_is_interesting_for_tnp(ip(192, 0, 0, 5)));
}

TEST_F(TnpChassis, QueriesWithoutARecord)
{
	EXPECT_EQ(0, nmchassis_cluster_is_enabled());
	EXPECT_EQ(8, nmchassis_get_max_fpc_slot());
	EXPECT_EQ(8, nmchassis_get_max_logical_fpc_slots_per_chassis());
	EXPECT_EQ(1, nmchassis_get_max_chassis());
	EXPECT_EQ(0, nmchassis_get_max_chassis_id());
	EXPECT_EQ(7, nmchassis_global_fpc_slot_to_local_fpc_slot(7));
	EXPECT_EQ(-1, nmchassis_global_fpc_slot_to_local_fpc_slot(8));
	int cs = 9, ls = 9;
	EXPECT_EQ(0, nmchassis_global_fpc_slot_to_chassis_info(8, &cs, &ls));
	EXPECT_EQ(0, cs);
	EXPECT_EQ(-1, ls);
	EXPECT_EQ(62, nmchassis_get_vc_member_id());
	EXPECT_EQ(0x3f000005u, nmchassis_make_chassis_tnp_addr(63, 5));
	EXPECT_EQ(0x0f000001u, nmchassis_make_primary_tnp_addr(1));
	EXPECT_EQ(36, nmchassis_chassis_slot_number_to_chassis_id(2, 2));
	EXPECT_EQ(63, nmchassis_chassis_slot_number_to_chassis_id(1, 2));
	EXPECT_EQ(0, nmchassis_is_chassis_slot_number_valid(2, 1));
	EXPECT_EQ(0, nmchassis_set_protocol_group(7));
	EXPECT_EQ(1, nmchassis_set_protocol_group(3));
	EXPECT_EQ(0, nmchassis_get_protocol_group());    // no record to hold it
}

TEST_F(TnpChassis, ClusterSetUpAndContext)
{
	nmchassis_cluster_setup(1, 15, 10);   // cluster id 15: defaults only
	ASSERT_NE(nullptr, vemor_cap_p);
	EXPECT_EQ(0, nmchassis_cluster_is_enabled());
	EXPECT_EQ(8, nmchassis_get_max_fpc_slot());
	vemor_cap_p = nullptr;
	nmchassis_cluster_setup(1, 3, 10);
	EXPECT_EQ(1, nmchassis_cluster_is_enabled());
	EXPECT_EQ(1, nmchassis_is_cluster());
	EXPECT_EQ(4, nmchassis_get_cluster_id());
	EXPECT_EQ(2, nmchassis_get_local_chassis_id());
	EXPECT_EQ(20, (int)vemor_cap_p->vc_fpc_total);
	EXPECT_EQ(2u, nmchassis_get_chassis_presence_mask());
	EXPECT_EQ(0x02400007u, nmchassis_make_local_tnp_addr(7));
	int cs = -5, ls = -5;
	EXPECT_EQ(0, nmchassis_global_fpc_slot_to_chassis_info(13, &cs, &ls));
	EXPECT_EQ(1, cs);
	EXPECT_EQ(3, ls);
	mcluster_init(1, 15, 10);
	EXPECT_EQ(1, qvt_mcluster_context[MCL_NNODES]);
	EXPECT_EQ(0, qvt_mcluster_context[MCL_STATUS]);
	EXPECT_EQ(0, qvt_mcluster_context[MCL_CLUSTER]);
	mcluster_init(1, 3, 10);
	EXPECT_EQ("0402000000020a00000200000000", hex(qvt_mcluster_context, 14));
	vemor_cap_p->vc_mc_protocol_mode = 2;
	vemor_cap_p->vc_data1[8] = 0x11;     // byte 28
	vemor_cap_p->vc_data2[4] = 0x22;     // byte 244
	qvt_map_nmchassis_cap_to_mcluster_context();
	EXPECT_EQ(2, qvt_mcluster_context[MCL_STATUS]);
	EXPECT_EQ(0x11, qvt_mcluster_context[MCL_NODE0]);
	EXPECT_EQ(0x22, qvt_mcluster_context[MCL_BYTE244]);
	EXPECT_EQ(0x0f400001u, mcluster_server_addr());
}

TEST_F(TnpChassis, VirtualChassisSlotsAndUpdate)
{
	vemor_protocol_group_setup(VEMOR_GROUP_VC, 2, 3, 12, 12, 4);
	EXPECT_EQ(1, nmchassis_is_virtual_chassis());
	EXPECT_EQ(1, nmchassis_is_lcc());
	EXPECT_EQ(2, nmchassis_get_protocol_subgroup());
	EXPECT_EQ(48, (int)vemor_cap_p->vc_fpc_total);
	EXPECT_EQ(3, nmchassis_global_fpc_slot_to_chassis_id(30));
	EXPECT_EQ(2, nmchassis_global_fpc_slot_to_chassis_slot(30));
	EXPECT_EQ(6, nmchassis_global_fpc_slot_to_local_fpc_slot(30));
	EXPECT_EQ(-1, nmchassis_global_fpc_slot_to_chassis_id(48));
	EXPECT_EQ(1, nmchassis_is_local_fpc_slot(30));    // local chassis id 3: slot 2
	EXPECT_EQ(0, nmchassis_is_local_fpc_slot(12));
	EXPECT_EQ(4, nmchassis_get_max_chassis_id());
	EXPECT_EQ(30, nmchassis_local_fpc_slot_to_global_fpc_slot(6, 2));
	// An update changes presence, mode and the data areas only.
	struct vemor_capabilities nc;
	memset(&nc, 0x5a, sizeof nc);
	nc.vc_mc_protocol_mode = 1;
	ASSERT_EQ(0, vemor_default_cap_update(&nc));
	EXPECT_EQ(VEMOR_GROUP_VC, nmchassis_get_protocol_group());
	EXPECT_EQ(48, (int)vemor_cap_p->vc_fpc_total);
	EXPECT_EQ(12, nmchassis_get_max_fpc_slot());
	EXPECT_EQ(1, nmchassis_is_vc_master());
	EXPECT_EQ(0x5a5a5a5a5a5a5a5aull, nmchassis_get_chassis_presence_mask());
	EXPECT_EQ(0x5a, vemor_cap_p->vc_data1[0]);
	EXPECT_EQ(EINVAL, vemor_default_cap_update(nullptr));
	nmchassis_set_vc_member_id(4);
	EXPECT_EQ(5, nmchassis_get_local_chassis_id());
	EXPECT_EQ(5, tnp_chassis_id);
	EXPECT_EQ(4, nmchassis_get_vc_member_id());
}

// An update that finds no record installs one that still keeps its own
// identity and slot counts: those of the defaults, not the update's.
TEST_F(TnpChassis, UpdateWithoutARecordKeepsTheDefaults)
{
	struct vemor_capabilities nc;
	memset(&nc, 0, sizeof nc);
	nc.vc_protocol_group = VEMOR_GROUP_VC;
	nc.vc_chassis_kind = 3;
	nc.vc_cluster_id = 4;
	nc.vc_fpc_per_chassis = 99;
	nc.vc_fpc_total = 99;
	nc.vc_nchassis = 5;
	nc.vc_local_chassis_id = 2;
	nc.vc_mc_protocol_mode = 2;
	nc.vc_presence_lo = 6;
	nc.vc_data1[3] = 0x33;
	ASSERT_EQ(0, vemor_default_cap_update(&nc));
	ASSERT_NE(nullptr, vemor_cap_p);
	EXPECT_EQ(0, nmchassis_get_protocol_group());
	EXPECT_EQ(0, nmchassis_is_lcc());
	EXPECT_EQ(0, nmchassis_get_cluster_id());
	EXPECT_EQ(8, nmchassis_get_max_fpc_slot());
	EXPECT_EQ(8, (int)vemor_cap_p->vc_fpc_total);
	EXPECT_EQ(1, nmchassis_get_max_chassis());
	EXPECT_EQ(0, nmchassis_get_local_chassis_id());
	EXPECT_EQ(7, nmchassis_global_fpc_slot_to_local_fpc_slot(7));
	EXPECT_EQ(-1, nmchassis_global_fpc_slot_to_local_fpc_slot(8));
	// What an update does carry arrives.
	EXPECT_EQ(2, nmchassis_get_re_protocol_mode());
	EXPECT_EQ(6u, nmchassis_get_chassis_presence_mask());
	EXPECT_EQ(0x33, vemor_cap_p->vc_data1[3]);
}

// The slot arithmetic at its edges, without a record and with one of
// 12 slots per chassis, 3 chassis (36 slots) and local chassis id 2.
TEST_F(TnpChassis, SlotMapsAtTheEdges)
{
	struct Row {
		int g, chassis_id, chassis_slot, local, is_local;
	};
	const Row none[] = {
		{0, 0, 0, 0, 1}, {7, 0, 0, 7, 1}, {8, 0, 0, -1, 0}, {-1, 0, 0, -1, 0},
	};
	for (const Row &r : none) {
		SCOPED_TRACE(r.g);
		EXPECT_EQ(r.chassis_id, nmchassis_global_fpc_slot_to_chassis_id(r.g));
		EXPECT_EQ(r.chassis_slot, nmchassis_global_fpc_slot_to_chassis_slot(r.g));
		EXPECT_EQ(r.local, nmchassis_global_fpc_slot_to_local_fpc_slot(r.g));
		EXPECT_EQ(r.is_local, nmchassis_is_local_fpc_slot(r.g));
		int cs = 9, ls = 9;
		EXPECT_EQ(0, nmchassis_global_fpc_slot_to_chassis_info(r.g, &cs, &ls));
		EXPECT_EQ(0, cs);
		EXPECT_EQ(r.local, ls);
	}
	EXPECT_EQ(0u, nmchassis_get_chassis_presence_mask());
	EXPECT_EQ(0, nmchassis_get_protocol_subgroup());
	nmchassis_set_protocol_subgroup(1);    // nothing to hold it, nothing broken
	EXPECT_EQ(0, nmchassis_get_protocol_subgroup());

	vemor_protocol_group_setup(VEMOR_GROUP_VC, 2, 2, 12, 12, 3);
	const Row rec[] = {
		{0, 1, 0, 0, 0},   {11, 1, 0, 11, 0}, {12, 2, 1, 0, 1},  {23, 2, 1, 11, 1},
		{24, 3, 2, 0, 0},  {35, 3, 2, 11, 0}, {36, -1, -1, -1, 0}, {-1, -1, -1, -1, 0},
	};
	for (const Row &r : rec) {
		SCOPED_TRACE(r.g);
		EXPECT_EQ(r.chassis_id, nmchassis_global_fpc_slot_to_chassis_id(r.g));
		EXPECT_EQ(r.chassis_slot, nmchassis_global_fpc_slot_to_chassis_slot(r.g));
		EXPECT_EQ(r.local, nmchassis_global_fpc_slot_to_local_fpc_slot(r.g));
		EXPECT_EQ(r.is_local, nmchassis_is_local_fpc_slot(r.g));
		int cs = 9, ls = 9;
		EXPECT_EQ(0, nmchassis_global_fpc_slot_to_chassis_info(r.g, &cs, &ls));
		EXPECT_EQ(r.chassis_slot, cs);
		EXPECT_EQ(r.local, ls);
	}
	// One slot a chassis still maps; none maps nothing rather than dividing.
	vemor_cap_p->vc_fpc_per_chassis = 1;
	EXPECT_EQ(3, nmchassis_global_fpc_slot_to_chassis_id(2));
	EXPECT_EQ(0, nmchassis_global_fpc_slot_to_local_fpc_slot(2));
	vemor_cap_p->vc_fpc_per_chassis = 0;
	EXPECT_EQ(-1, nmchassis_global_fpc_slot_to_chassis_id(2));
	EXPECT_EQ(-1, nmchassis_global_fpc_slot_to_local_fpc_slot(2));
	EXPECT_EQ(0, nmchassis_is_local_fpc_slot(2));
}

// The set-ups' flag word and presence mask as the record carries them
// (they cross to user space whole), and the cluster set-up's index limit.
TEST_F(TnpChassis, SetUpFlagsPresenceAndLimits)
{
	struct {
		int local_id;
		uint64_t presence;
	} ids[] = {{1, 2}, {31, 1ull << 31}, {32, 1ull << 32}, {33, 1ull << 33},
		   {63, 1ull << 63}, {64, 0}};
	for (auto &r : ids) {
		SCOPED_TRACE(r.local_id);
		vemor_cap_p = nullptr;
		vemor_protocol_group_setup(VEMOR_GROUP_VC, 2, r.local_id, 12, 12, 3);
		EXPECT_EQ(r.presence, nmchassis_get_chassis_presence_mask());
	}
	// Flags: bits 0-1 and the subgroup of the kind, replacing one before.
	vemor_cap_p = nullptr;
	vemor_protocol_group_setup(VEMOR_GROUP_VC, 2, 1, 12, 12, 3);
	EXPECT_EQ(0x7u, vemor_cap_p->vc_flags);
	vemor_protocol_group_setup(VEMOR_GROUP_VC, 1, 1, 12, 12, 3);
	EXPECT_EQ(0xbu, vemor_cap_p->vc_flags);
	EXPECT_EQ(1, nmchassis_get_protocol_subgroup());
	vemor_protocol_group_setup(VEMOR_GROUP_VC, 0, 1, 12, 12, 3);
	EXPECT_EQ(0x3u, vemor_cap_p->vc_flags);
	EXPECT_EQ(0, nmchassis_get_protocol_subgroup());
	// The setter touches only the subgroup bits; 3 and above change nothing.
	vemor_cap_p->vc_flags = 0;
	nmchassis_set_protocol_subgroup(1);
	EXPECT_EQ(0x8u, vemor_cap_p->vc_flags);
	EXPECT_EQ(1, nmchassis_get_protocol_subgroup());
	nmchassis_set_protocol_subgroup(2);
	EXPECT_EQ(0x4u, vemor_cap_p->vc_flags);
	vemor_cap_p->vc_flags = 0x7;
	nmchassis_set_protocol_subgroup(1);
	EXPECT_EQ(0xbu, vemor_cap_p->vc_flags);
	nmchassis_set_protocol_subgroup(3);
	EXPECT_EQ(0xbu, vemor_cap_p->vc_flags);
	nmchassis_set_protocol_subgroup(-1);
	EXPECT_EQ(0xbu, vemor_cap_p->vc_flags);
	// The group setter: 0 to 6 stored, 7 refused.
	struct {
		int g, ok, stored;
	} groups[] = {{0, 1, 0}, {6, 1, 6}, {7, 0, 6}, {-1, 0, 6}};
	vemor_cap_p->vc_protocol_group = 5;
	for (auto &r : groups) {
		SCOPED_TRACE(r.g);
		EXPECT_EQ(r.ok, nmchassis_set_protocol_group(r.g));
		EXPECT_EQ(r.stored, nmchassis_get_protocol_group());
	}

	// Cluster: nodes 0 to 2 set up, 3 takes the defaults only.
	vemor_cap_p = nullptr;
	nmchassis_cluster_setup(2, 2, 10);
	EXPECT_EQ(1, nmchassis_cluster_is_enabled());
	EXPECT_EQ(3, nmchassis_get_local_chassis_id());
	EXPECT_EQ(4u, nmchassis_get_chassis_presence_mask());
	EXPECT_EQ(0x3u, vemor_cap_p->vc_flags);
	EXPECT_EQ(0, nmchassis_is_switch_chassis());
	EXPECT_EQ(0, nmchassis_is_lcc());
	EXPECT_EQ(10, nmchassis_get_max_logical_fpc_slots_per_chassis()) << "no logical count";
	// Cluster id 3 (an odd one): its four bits in the TNP address.
	EXPECT_EQ(0x03300005u, nmchassis_make_local_tnp_addr(5));
	vemor_cap_p = nullptr;
	nmchassis_cluster_setup(3, 2, 10);
	EXPECT_EQ(0, nmchassis_cluster_is_enabled());
	EXPECT_EQ(0, nmchassis_get_local_chassis_id());
	EXPECT_EQ(8, nmchassis_get_max_fpc_slot());
	EXPECT_EQ(35, nmchassis_chassis_slot_number_to_chassis_id(2, 1));
	EXPECT_EQ(63, nmchassis_chassis_slot_number_to_chassis_id(2, 0));
}

std::vector<std::string> state_callers;
void record_state(const char *caller) { state_callers.push_back(caller); }

// The update copies both data areas and recomputes the system state under
// its own name (the platform's state hook hears it); the sysctl takes and
// gives whole records only.
TEST_F(TnpChassis, UpdateDataAreasStateAndSysctl)
{
	kfix::sysctl_tree();
	auto *saved_hook = wek->wek_ops->update_system_state;
	state_callers.clear();
	wek->wek_ops->update_system_state = record_state;
	struct vemor_capabilities nc{}, back{};
	size_t len = sizeof back;
	EXPECT_EQ(VEMOR_ENOREC, kernel_sysctlbyname(curthread, "hw.re.vemor_capabilities_update",
						    &back, &len, nullptr, 0, nullptr, 0));
	vemor_default_capabilities_setup();
	nc = *vemor_cap_p;
	nc.vc_data1[191] = 0x11;   // byte 211
	nc.vc_data2[0] = 0x22;     // byte 240
	nc.vc_data2[63] = 0x33;    // byte 303
	nc.vc_sd_mode = 9;         // not an update's
	EXPECT_EQ(EINVAL, kernel_sysctlbyname(curthread, "hw.re.vemor_capabilities_update", nullptr,
					      nullptr, &nc, sizeof nc - 1, nullptr, 0));
	EXPECT_EQ(0, vemor_cap_p->vc_data1[191]) << "a short record is refused whole";
	EXPECT_TRUE(state_callers.empty());
	EXPECT_EQ(0, kernel_sysctlbyname(curthread, "hw.re.vemor_capabilities_update", nullptr,
					 nullptr, &nc, sizeof nc, nullptr, 0));
	EXPECT_EQ((std::vector<std::string>{"vemor_default_cap_update"}), state_callers);
	len = sizeof back;
	EXPECT_EQ(0, kernel_sysctlbyname(curthread, "hw.re.vemor_capabilities_update", &back, &len,
					 nullptr, 0, nullptr, 0));
	EXPECT_EQ(sizeof back, len);
	EXPECT_EQ(0x11, back.vc_data1[191]);
	EXPECT_EQ(0x22, back.vc_data2[0]);
	EXPECT_EQ(0x33, back.vc_data2[63]);
	EXPECT_EQ(0u, back.vc_sd_mode);
	wek->wek_ops->update_system_state = saved_hook;
}

TEST_F(TnpChassis, MemberState)
{
	qvt_vc_set_member_mode(9, 0x77);
	EXPECT_EQ(0x77u, qvt_vc_member_modes[9]);
	qvt_vc_member_valid_bitmap = 0x10;
	EXPECT_EQ(1, qvt_vc_is_single_member_valid());
	qvt_vc_member_valid_bitmap = 0x11;
	EXPECT_EQ(0, qvt_vc_is_single_member_valid());
	qvt_vc_member_valid_bitmap = 0;
	EXPECT_EQ(0, qvt_vc_is_single_member_valid());
	qvt_vc_set_member_valid(1, 35);       // bit 35 mod 32
	EXPECT_EQ(8u, qvt_vc_member_valid_bitmap);
	EXPECT_EQ(1, qvt_vc_is_member_valid(3));
	char name[60];
	uint32_t unit = 9;
	qvt_vc_set_virtual_interface_info("vcp9", 7, 2);
	EXPECT_EQ(0, qvt_vc_get_virtual_interface_info(1, name, &unit));
	EXPECT_STREQ("vcp9", name);
	EXPECT_EQ(7u, unit);
	EXPECT_EQ(0, qvt_vc_get_virtual_interface_info(0, name, &unit));
	EXPECT_EQ(2u, unit);
}

int reg_calls, rx_calls;
int reg(int kind, void *, void *, void *, void *, void *) { return reg_calls += kind; }
int rx(struct mbuf *m, int, void *)
{
	rx_calls++;
	m_freem(m);
	return 0;
}
int reg2(int, void *, void *, void *, void *, void *) { return -7; }

TEST_F(TnpChassis, MemberTrafficHooks)
{
	reg_calls = rx_calls = 0;
	EXPECT_EQ(-1, qvt_vc_phys_ifd_register_with_bmeb(nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_NE(std::string::npos, fake::console.find("qvt_vc_phys_ifd_register_with_bmeb: Filed.."));
	ASSERT_EQ(0, qvt_vc_register_bmeb_lib_funcs(reg, nullptr, rx));
	EXPECT_EQ(EINVAL, qvt_vc_register_bmeb_lib_funcs(reg2, nullptr, rx));
	EXPECT_EQ(3, qvt_vc_phys_ifd_register_with_bmeb(nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(5, qvt_vc_virt_ifd_register_with_bmeb(nullptr, nullptr, nullptr, nullptr, nullptr));
	qvt_vc_bmeb_dereg(nullptr);   // no deregister hook: nothing
}

std::vector<std::string> alias_ops;
int record_alias(uint32_t addr, struct tnp_neighbor *, int flag)
{
	alias_ops.push_back((flag ? "withdraw " : "add ") + std::to_string(addr));
	return 0;
}

// Role changes move the aliases: master to backup withdraws node 1, then
// withdraws and announces node 6; the same role again does nothing.
TEST_F(TnpChassis, AliasAddressesFollowTheRole)
{
	alias_ops.clear();
	set_tnp_server_virt_address = record_alias;
	tnp_vc_local_addr = 0x01000004;
	struct tnp_neighbor *own = &tnp_neighbor_table[0];
	*own = {};
	own->nb_addr = tnp_vc_local_addr;
	own->nb_version = 3;
	vemor_default_capabilities_setup();
	vemor_cap_p->vc_mc_protocol_mode = 1;
	qvt_vc_set_protocol_address();
	EXPECT_EQ((std::vector<std::string>{"withdraw 1", "add 1"}), alias_ops);
	alias_ops.clear();
	qvt_vc_set_protocol_address();
	EXPECT_TRUE(alias_ops.empty());
	vemor_cap_p->vc_mc_protocol_mode = 2;
	qvt_vc_set_protocol_address();
	EXPECT_EQ((std::vector<std::string>{"withdraw 1", "withdraw 6", "add 6"}), alias_ops);
	*own = {};
}

// Product identity in virtual-chassis mode selects instance 36735 for
// TNP ARP routes.
TEST_F(TnpChassis, VcInitSelectsTheIriInstance)
{
	uint16_t saved = tnp_arp_local_iri_id;
	qvt_vc_init();
	EXPECT_EQ(tnp_arp_local_iri_id, 36735);
	tnp_arp_set_local_iri_table_id(saved);
}

// The two virtual-chassis computations, every word written out from Part
// 12.111's table for two roles; 7 marks a word the computation keeps.

TEST_F(TnpChassis, VirtualChassisSystemState)
{
	VcState keep;
	struct Row {
		const char *what;
		int master_re, mode, fo, lfo, mc;
		bool second;
		int32_t want[QVT_KERNEL_CAPS_WORDS];
	} rows[] = {
	    {"first, master RE, protocol master", 1, 1, 1, 0, 1, false,
	     {1, 1, 1, 1, 1, 0, 7, 1, 1, 1, 7, 7, 0, 7, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1, 7, 1, 7, 1, 7, 7,
	      1, 7, 7, 7}},
	    {"second, master RE, protocol master", 1, 1, 1, 0, 1, true,
	     {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 7, 7,
	      1, 1, 7, 7}},
	    {"first, backup RE, protocol backup", 2, 2, 1, 1, 0, false,
	     {1, 1, 0, 0, 0, 1, 7, 0, 0, 1, 7, 7, 0, 7, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 7, 0, 7, 0, 7, 7,
	      1, 7, 7, 7}},
	    {"second, backup RE, protocol backup", 2, 2, 1, 1, 0, true,
	     {1, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 7, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 7, 7,
	      1, 1, 7, 7}},
	    // The master RE as protocol backup: word 5 is "not M and F" in the
	    // first variant and "B and F" in the second.
	    {"first, master RE, protocol backup", 1, 2, 1, 1, 0, false,
	     {1, 1, 0, 1, 1, 0, 7, 0, 0, 0, 7, 7, 0, 7, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 7, 1, 7, 0, 7, 7,
	      1, 7, 7, 7}},
	    {"second, master RE, protocol backup", 1, 2, 1, 1, 0, true,
	     {1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 7, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 7, 7,
	      1, 1, 7, 7}},
	    {"first, protocol mode blank", 2, 0, 0, 0, 0, false,
	     {0, 1, 0, 0, 0, 0, 7, 0, 0, 0, 7, 7, 0, 7, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0, 7, 0, 7, 0, 7, 7,
	      1, 7, 7, 7}},
	};
	vemor_default_capabilities_setup();
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		for (int &w : qvt_kernel_caps)
			w = 7;
		tnp_master_re = r.master_re;
		vemor_cap_p->vc_mc_protocol_mode = (uint8_t)r.mode;
		qvt_failover_state = r.fo;
		qvt_local_failover_state = r.lfo;
		qvt_multichassis_state = r.mc;
		if (r.second)
			qvt_mc_vc_update_system_state_default("test");
		else
			qvt_qx_mc_vc_update_system_state_default("test");
		for (int i = 0; i < QVT_KERNEL_CAPS_WORDS; i++)
			EXPECT_EQ(qvt_kernel_caps[i], r.want[i]) << "word " << i;
	}
	// The master of a line-card chassis (product 7, chassis 1) outside a
	// multi-chassis virtual chassis clears word 20 in both variants.
	uint32_t saved_product = qvt_product_type, saved_slots = qvt_router_max_lcc_slots;
	qvt_product_type = 7;
	qvt_router_max_lcc_slots = 4;
	tnp_chassis_id = 1;
	tnp_master_re = 1;
	ASSERT_TRUE(qvt_is_chassis_lcc());
	ASSERT_FALSE(qvt_is_chassis_mc_vc());
	for (auto fn : {qvt_qx_mc_vc_update_system_state_default, qvt_mc_vc_update_system_state_default}) {
		qvt_kernel_caps[QVT_CAP_NOT_LCC_MASTER] = 7;
		fn("test");
		EXPECT_EQ(qvt_kernel_caps[QVT_CAP_NOT_LCC_MASTER], 0);
	}
	// A line-card chassis inside a multi-chassis virtual chassis keeps it.
	vemor_protocol_group_setup(5, 2, 1, 12, 12, 2);
	ASSERT_TRUE(qvt_is_chassis_mc_vc());
	ASSERT_TRUE(qvt_is_chassis_lcc());
	qvt_kernel_caps[QVT_CAP_NOT_LCC_MASTER] = 7;
	qvt_mc_vc_update_system_state_default("test");
	EXPECT_EQ(qvt_kernel_caps[QVT_CAP_NOT_LCC_MASTER], 1);
	vemor_cap_p = nullptr;
	vemor_protocol_group_setup(0, 0, 1, 12, 12, 1);
	qvt_product_type = saved_product;
	qvt_router_max_lcc_slots = saved_slots;
}

// The system-state entry takes the virtual-chassis computation the
// protocol subgroup names, and the default one outside a virtual chassis.
TEST_F(TnpChassis, SystemStateFollowsTheProtocolGroup)
{
	VcState keep;
	auto run = [](void (*fn)(const char *)) {
		for (int &w : qvt_kernel_caps)
			w = 7;
		fn("test");
		return std::vector<int32_t>(qvt_kernel_caps, qvt_kernel_caps + QVT_KERNEL_CAPS_WORDS);
	};
	tnp_master_re = 1;
	qvt_failover_state = 1;
	qvt_multichassis_state = 1;
	struct {
		int kind;
		void (*want)(const char *);
		int qx, qy;
	} rows[] = {{1, qvt_qx_mc_vc_update_system_state_default, 1, 0},
		    {2, qvt_mc_vc_update_system_state_default, 0, 1}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.kind);
		vemor_protocol_group_setup(5, r.kind, 1, 12, 12, 2);
		vemor_cap_p->vc_mc_protocol_mode = 1;
		EXPECT_TRUE(qvt_is_chassis_mc_vc());
		EXPECT_EQ(qvt_is_chassis_qx_mc_vc(), r.qx);
		EXPECT_EQ(qvt_is_chassis_qy_mc_vc(), r.qy);
		EXPECT_EQ(run(qvt_update_system_state1), run(r.want));
	}
	// A virtual chassis whose local chassis is a line-card chassis.
	EXPECT_TRUE(qvt_is_chassis_lcc());
	vemor_cap_p = nullptr;               // the set-up fills only a new record
	vemor_protocol_group_setup(0, 0, 1, 12, 12, 1);
	EXPECT_FALSE(qvt_is_chassis_mc_vc());
	EXPECT_FALSE(qvt_is_chassis_qy_mc_vc());
	EXPECT_EQ(run(qvt_update_system_state1), run(qvt_update_system_state_default));
}

std::vector<int> switchovers;
void record_switchover(int entering) { switchovers.push_back(entering); }

// The virtual-chassis capability update: no record refused; the
// switchover callback only when the protocol mode changes, with whether it
// is now master; the switchover tasks do nothing without the virtual
// interface's global ifl.
TEST_F(TnpChassis, VirtualChassisCapabilityUpdate)
{
	VcState keep;
	EXPECT_EQ(vemor_mc_vc_cap_update(nullptr), EINVAL);
	switchovers.clear();
	wuz_switchover_callback = record_switchover;
	alias_ops.clear();
	set_tnp_server_virt_address = record_alias;
	tnp_vc_local_addr = 0x01000004;
	qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
	vemor_default_capabilities_setup();
	struct vemor_capabilities nc = *vemor_cap_p;
	nc.vc_mc_protocol_mode = 1;
	EXPECT_EQ(vemor_mc_vc_cap_update(&nc), 0);
	EXPECT_EQ(vemor_cap_p->vc_mc_protocol_mode, 1);
	EXPECT_EQ(vemor_mc_vc_cap_update(&nc), 0);
	nc.vc_mc_protocol_mode = 2;
	EXPECT_EQ(vemor_mc_vc_cap_update(&nc), 0);
	EXPECT_EQ((std::vector<int>{1, 0}), switchovers);
	EXPECT_TRUE(alias_ops.empty());
	wuz_switchover_callback = nullptr;
}

// The cluster update: a change away from backup runs the clean-ups and
// moves the server address (no fxp1 here, so nothing to move); the context
// follows the new mode.
TEST_F(TnpChassis, ClusterCapabilityUpdate)
{
	VcState keep;
	EXPECT_EQ(vemor_mcluster_cap_update(nullptr), EINVAL);
	nmchassis_cluster_setup(1, 3, 10);
	struct vemor_capabilities nc = *vemor_cap_p;
	nc.vc_mc_protocol_mode = 2;
	EXPECT_EQ(vemor_mcluster_cap_update(&nc), 0);
	EXPECT_EQ(2, qvt_mcluster_context[MCL_STATUS]);
	nc.vc_mc_protocol_mode = 1;
	qvt_kernel_caps[QVT_CAP_KKCM_SERVER] = 7;
	EXPECT_EQ(vemor_mcluster_cap_update(&nc), 0);
	EXPECT_EQ(1, qvt_mcluster_context[MCL_STATUS]);
	EXPECT_EQ(1, nmchassis_is_re_protocol_master());
	// Without a switch-over callback the server capability still follows
	// the role (nothing else recomputes it).
	EXPECT_EQ(1, qvt_kernel_caps[QVT_CAP_KKCM_SERVER]);
	nc.vc_mc_protocol_mode = 2;
	EXPECT_EQ(vemor_mcluster_cap_update(&nc), 0);
	EXPECT_EQ(0, qvt_kernel_caps[QVT_CAP_KKCM_SERVER]);
	// With one, it hears the role left (1: backup) and the capability is
	// set up also after a change from neither role.
	switchovers.clear();
	wuz_switchover_callback = record_switchover;
	nc.vc_mc_protocol_mode = 1;
	EXPECT_EQ(vemor_mcluster_cap_update(&nc), 0);
	nc.vc_mc_protocol_mode = 0;
	EXPECT_EQ(vemor_mcluster_cap_update(&nc), 0);
	nc.vc_mc_protocol_mode = 1;
	qvt_kernel_caps[QVT_CAP_KKCM_SERVER] = 7;
	EXPECT_EQ(vemor_mcluster_cap_update(&nc), 0);
	EXPECT_EQ((std::vector<int>{1, 0}), switchovers);
	EXPECT_EQ(1, qvt_kernel_caps[QVT_CAP_KKCM_SERVER]);
	wuz_switchover_callback = nullptr;
}

} // namespace

namespace {

TEST_F(TnpChassis, GroupSetUpsKindsAndModes)
{
	// Another single-chassis group: its slots, nothing of a member's.
	vemor_protocol_group_setup(VEMOR_GROUP_OTHER, 1, 4, 10, 20, 3);
	EXPECT_EQ(VEMOR_GROUP_OTHER, nmchassis_get_protocol_group());
	EXPECT_EQ(4, nmchassis_get_local_chassis_id());
	EXPECT_EQ(10, nmchassis_get_max_fpc_slot());
	EXPECT_EQ(10, (int)vemor_cap_p->vc_fpc_total);
	EXPECT_EQ(1, nmchassis_get_max_chassis());
	EXPECT_EQ(0, nmchassis_get_protocol_subgroup());
	EXPECT_EQ(0u, nmchassis_get_chassis_presence_mask());
	vemor_cap_p = nullptr;
	vemor_protocol_group_setup(0, 1, 6, 10, 20, 3);
	EXPECT_EQ(0, nmchassis_get_protocol_group());
	EXPECT_EQ(6, nmchassis_get_local_chassis_id());
	EXPECT_EQ(5, nmchassis_get_local_chassis_slot_number());
	EXPECT_EQ(8, nmchassis_get_max_fpc_slot());
	uint32_t one;
	memcpy(&one, vemor_cap_p->vc_data2 + 16, 4);
	EXPECT_EQ(1u, one) << "the word at byte 256";
	// A switch-card member: subgroup 1; its logical slots count.
	vemor_cap_p = nullptr;
	vemor_protocol_group_setup(VEMOR_GROUP_VC, 1, 2, 12, 10, 3);
	EXPECT_EQ(1, nmchassis_get_protocol_subgroup());
	EXPECT_EQ(10, nmchassis_get_max_logical_fpc_slots_per_chassis());
	EXPECT_EQ(30, (int)vemor_cap_p->vc_fpc_total);
	EXPECT_EQ(4u, nmchassis_get_chassis_presence_mask());
	nmchassis_set_protocol_subgroup(2);
	EXPECT_EQ(2, nmchassis_get_protocol_subgroup());
	nmchassis_set_protocol_subgroup(0);
	EXPECT_EQ(0, nmchassis_get_protocol_subgroup());
	nmchassis_set_protocol_subgroup(3);
	EXPECT_EQ(0, nmchassis_get_protocol_subgroup());
	nmchassis_set_sd_mode(5);
	EXPECT_EQ(5u, vemor_cap_p->vc_sd_mode);
	struct {
		uint32_t kind;
		int scc, sfc, lcc, sw;
	} kinds[] = {{0, 0, 0, 0, 0}, {1, 1, 0, 0, 1}, {2, 0, 1, 0, 1}, {3, 0, 0, 1, 0}};
	for (auto &k : kinds) {
		SCOPED_TRACE(k.kind);
		vemor_cap_p->vc_chassis_kind = k.kind;
		EXPECT_EQ(k.scc, nmchassis_is_scc());
		EXPECT_EQ(k.sfc, nmchassis_is_sfc());
		EXPECT_EQ(k.lcc, nmchassis_is_lcc());
		EXPECT_EQ(k.sw, nmchassis_is_switch_chassis());
	}
	struct {
		uint8_t mode;
		int master, backup, lcc, blank;
	} modes[] = {{0, 0, 0, 0, 1}, {1, 1, 0, 0, 0}, {2, 0, 1, 0, 0}, {3, 0, 0, 1, 0}};
	for (auto &m : modes) {
		SCOPED_TRACE(m.mode);
		vemor_cap_p->vc_mc_protocol_mode = m.mode;
		EXPECT_EQ(m.mode, nmchassis_get_re_protocol_mode());
		EXPECT_EQ(m.master, nmchassis_is_re_protocol_master());
		EXPECT_EQ(m.backup, nmchassis_is_re_protocol_backup());
		EXPECT_EQ(m.lcc, nmchassis_is_re_protocol_lcc());
		EXPECT_EQ(m.blank, nmchassis_is_re_protocol_blank());
		EXPECT_EQ(m.master, nmchassis_is_vc_master());
		EXPECT_EQ(m.backup, nmchassis_is_vc_backup());
	}
	vemor_cap_p->vc_protocol_group = 2;
	EXPECT_EQ(1, nmchassis_is_pindora());
	EXPECT_EQ(0, nmchassis_is_vc_master());
	vemor_cap_p = nullptr;
	EXPECT_EQ(0, nmchassis_is_re_protocol_blank()) << "no record: no mode at all";
	EXPECT_EQ(1, nmchassis_is_local_fpc_slot(7));
	EXPECT_EQ(0, nmchassis_is_local_fpc_slot(8));
	EXPECT_EQ(12, nmchassis_local_fpc_slot_to_global_fpc_slot(12, 3));
}

// Each alias move also reaches the platform's protocol-address slot, with
// the node and the withdraw flag, while the control-plane property is on.
TEST_F(TnpChassis, AliasMovesReachThePlatformSlot)
{
	static std::vector<std::string> platform;
	platform.clear();
	alias_ops.clear();
	set_tnp_server_virt_address = record_alias;
	struct wek_props_t *p = wek_props_now();
	ASSERT_NE(nullptr, p);
	auto *saved = p->vc_protocol_address_hook;
	p->vc_protocol_address_hook = [](void *arg) {
		const int *a = (const int *)arg;
		platform.push_back(std::to_string(a[0]) + "/" + std::to_string(a[1]));
		return 0;
	};
	tnp_vc_local_addr = 0x01000004;
	p->ip_control_plane = 0;
	vemor_vc_set_protocol_address_op(6, 0);
	EXPECT_TRUE(platform.empty()) << "property off";
	EXPECT_EQ((std::vector<std::string>{"add 6"}), alias_ops);
	p->ip_control_plane = 1;
	vemor_vc_set_protocol_address_op(1, 1);
	vemor_vc_set_protocol_address_op(0, 1);
	EXPECT_EQ((std::vector<std::string>{"1/1", "0/1"}), platform);
	EXPECT_EQ((std::vector<std::string>{"add 6", "withdraw 1", "withdraw 0"}), alias_ops);
	// Without our own address the TNP part is skipped, the platform's not.
	tnp_vc_local_addr = 0;
	alias_ops.clear();
	vemor_vc_set_protocol_address_op(6, 0);
	EXPECT_TRUE(alias_ops.empty());
	EXPECT_EQ(3u, platform.size());
	p->ip_control_plane = 0;
	p->vc_protocol_address_hook = saved;
}

// The cluster update tells the switch-over callback which role was left
// (0 master, 1 backup; nothing from blank) and sets the server capability.
TEST_F(TnpChassis, ClusterUpdateTellsTheSwitchoverCallback)
{
	VcState keep;
	switchovers.clear();
	wuz_switchover_callback = record_switchover;
	nmchassis_cluster_setup(1, 3, 10);
	struct vemor_capabilities nc = *vemor_cap_p;
	for (uint8_t mode : {2, 1, 2, 0, 1}) {
		nc.vc_mc_protocol_mode = mode;
		ASSERT_EQ(vemor_mcluster_cap_update(&nc), 0);
		EXPECT_EQ(qvt_kernel_caps[QVT_CAP_KKCM_SERVER], qvt_kernel_caps[QVT_CAP_P_MASTER])
		    << (int)mode;
	}
	EXPECT_EQ((std::vector<int>{1, 0, 1}), switchovers) << "from 0: none; from 2: 1; from 1: 0";
	wuz_switchover_callback = nullptr;
}

} // namespace
