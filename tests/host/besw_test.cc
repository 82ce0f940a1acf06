// The newer switch chips' driver ("besw") over a recording stand-in for
// the vendor kit: port counts, validation and mapping, product bitmaps and
// configuration lists against besw_ref.py; counter maps and the counter
// addresses the collectors read; the LED windows and the node's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "besw_ref.h"
#include "fakes.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/esw/besw.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// The last configuration write (offset -1: none).
static int cfg_written = -1;
static uint32_t cfg_value;

extern "C" {
uint32_t bcm_pci_cfg_read(struct bcm_softc *, int offset) { return offset == 0 ? 0xb68014e4 : 0; }
void bcm_pci_cfg_write(struct bcm_softc *, int offset, uint32_t v)
{
	cfg_written = offset;
	cfg_value = v;
}
void bcm_lag_wait(void) {}
}

namespace {

struct Call { std::string hook; int unit; uint32_t a, b; };
std::vector<Call> calls;
int generic_answer;

void pbmp(uint32_t v) { calls.push_back({"pbmp", 0, v, 0}); }
void pbmp_msb(uint32_t v) { calls.push_back({"msb", 0, v, 0}); }
int handle(uint32_t devid) { return devid == 0xdead ? -1 : bcm_dev_get_index(devid) + 1; }
// Register reads answer the address (and the word count - 1 above it).
int generic(int unit, uint32_t op, void *rec)
{
	uint32_t a = 0;
	if (op == BCM_OP_REG_READ) {
		auto *r = static_cast<bcm_reg_rec *>(rec);
		r->value[0] = r->address;
		r->value[1] = r->count - 1;
		a = r->address;
	} else if (op == BCM_OP_PORT_STATUS && rec != nullptr) {
		// The port asked for at byte 4; link up answered for even ports.
		int32_t port;
		memcpy(&port, static_cast<uint8_t *>(rec) + 4, 4);
		uint32_t link = (port & 1) == 0;
		memcpy(static_cast<uint8_t *>(rec) + 28, &link, 4);
		a = (uint32_t)port;
	} else if (op == BCM_OP_FILTER_ADD || op == BCM_OP_FILTER_REMOVE) {
		auto *f = static_cast<esw_ioctl_mac_filter *>(rec);
		static const uint8_t mac[6] = {2, 0, 0, 0, 0, 0}, mask[6] = {0xff, 0, 0, 0xff, 0, 0};
		a = memcmp(f->mac, mac, 6) == 0 && memcmp(f->mask, mask, 6) == 0 ? f->rows : 0;
	}
	calls.push_back({"generic", unit, op, a});
	return generic_answer;
}

struct Besw : ::testing::Test {
	uint32_t keep_product = qvt_product_type, keep_mode = qvt_re_mode;
	bcm_softc sc{};
	std::vector<uint32_t> window = std::vector<uint32_t>(0x10000 / 4);

	void SetUp() override
	{
		fake::reset();
		calls.clear();
		generic_answer = 0;
		bcm_product_pbmp_set_fptr = pbmp;
		bcm_product_pbmp_msb_set_fptr = pbmp_msb;
		bcm_soc_cm_dev_handle_get_fptr = handle;
		bcm_sdk_generic_fptr = generic;
	}
	void TearDown() override
	{
		bcm_product_pbmp_set_fptr = nullptr;
		bcm_product_pbmp_msb_set_fptr = nullptr;
		bcm_soc_cm_dev_handle_get_fptr = nullptr;
		bcm_sdk_generic_fptr = nullptr;
		bcm_mac_stats_collect_fptr = nullptr;
		qvt_product_type = keep_product;
		qvt_re_mode = keep_mode;
		for (auto &i : bcm_drv_info)
			i = {};
		delete[] sc.ge_stats;
		delete[] sc.xe_stats;
	}
	void chip(uint32_t devid)
	{
		delete[] sc.ge_stats;
		delete[] sc.xe_stats;
		sc = {};
		sc.devid = devid;
		sc.unit = bcm_dev_get_index(devid);
		sc.regs = reinterpret_cast<volatile uint8_t *>(window.data());
		sc.mem_size = 0x10000;
		sc.attached = 1;
		sc.flags = BCM_F_ATTACHED;
		for (int kind = 1; kind <= 2; kind++) {
			int n = bcm_mac_get_num_counters(devid, kind), p = bcm_get_max_ports(devid, kind);
			if (n < 0 || p <= 0)
				continue;
			auto *a = new uint64_t[(size_t)(n * p)]();
			(kind == 1 ? sc.ge_stats : sc.xe_stats) = a;
			(kind == 1 ? sc.ge_bytes : sc.xe_bytes) = (uint32_t)(n * p * 8);
		}
		if (sc.unit >= 0)
			bcm_drv_info[sc.unit] = {devid, 0, sc.regs, &sc};
	}
	std::vector<uint32_t> reads()
	{
		std::vector<uint32_t> v;
		for (const Call &c : calls)
			if (c.hook == "generic" && c.a == BCM_OP_REG_READ)
				v.push_back(c.b);
		return v;
	}
};

TEST_F(Besw, PortCountsValidationAndMapping)
{
	for (int i = 0; i < besw_ref_ncounts; i++) {
		const BeswCount &c = besw_ref_counts[i];
		EXPECT_EQ(bcm_get_max_ports(c.dev, 1), c.ge) << std::hex << c.dev;
		EXPECT_EQ(bcm_get_max_ports(c.dev, 2), c.xe) << std::hex << c.dev;
	}
	for (int i = 0; i < besw_ref_nports; i++) {
		const BeswPortRow &r = besw_ref_ports[i];
		EXPECT_EQ(bcm_validate_port(r.dev, r.kind, r.idx), r.valid)
			<< std::hex << r.dev << std::dec << " " << r.kind << "/" << r.idx;
		EXPECT_EQ(bcm_port_p2d(r.dev, r.idx, r.kind), r.chip)
			<< std::hex << r.dev << std::dec << " " << r.kind << "/" << r.idx;
		EXPECT_EQ(bcm_adjust_port_id(r.dev, r.kind, r.idx), r.adjusted);
	}
	// The device table knows 11 chips; 0xb309 only the port tables do.
	EXPECT_EQ(bcm_dev_get_index(0xb309), -1);
	EXPECT_EQ(bcm_dev_get_index(0xb680), 10);
	EXPECT_STREQ(bcm_find_device(0xc724)->name, "bcm53724");
	EXPECT_STREQ(bcm_find_device(0xb214)->desc, "Broadcom BCM56214 GigE Switch");
}

TEST_F(Besw, ProductBitmapsAndConfigurationLists)
{
	for (int i = 0; i < besw_ref_npbmp; i++) {
		const BeswPbmp &r = besw_ref_pbmp[i];
		calls.clear();
		qvt_product_type = (uint32_t)r.product;
		qvt_re_mode = (uint32_t)r.mode;
		bcm_product_set_pbmp(r.dev);
		ASSERT_EQ((int)calls.size(), r.n) << std::hex << r.dev << std::dec << " " << r.product;
		for (int k = 0; k < r.n; k++) {
			EXPECT_EQ(calls[(size_t)k].hook, r.calls[k][0] ? "msb" : "pbmp");
			EXPECT_EQ(calls[(size_t)k].a, r.calls[k][1]) << std::hex << r.dev;
		}
	}
	// Without the hooks nothing is called.
	bcm_product_pbmp_set_fptr = nullptr;
	calls.clear();
	qvt_product_type = 45;
	bcm_product_set_pbmp(0xb305);
	EXPECT_TRUE(calls.empty());
	for (int i = 0; i < besw_ref_ncfg; i++) {
		const BeswCfgChoice &c = besw_ref_cfg[i];
		qvt_product_type = (uint32_t)c.product;
		const bcm_cfg_pair *got = bcm_product_get_config(c.dev);
		if (c.rows == nullptr) {
			EXPECT_EQ(got, nullptr) << std::hex << c.dev << std::dec << " " << c.product;
			continue;
		}
		ASSERT_NE(got, nullptr) << std::hex << c.dev << std::dec << " " << c.product;
		int k = 0;
		for (; c.rows[k].name != nullptr; k++) {
			ASSERT_NE(got[k].name, nullptr) << c.rows[k].name;
			EXPECT_STREQ(got[k].name, c.rows[k].name) << k;
			EXPECT_STREQ(got[k].value, c.rows[k].value) << c.rows[k].name;
		}
		EXPECT_EQ(got[k].name, nullptr);
	}
}

TEST_F(Besw, CounterMapsAndTheirTellingRows)
{
	const struct { uint32_t dev; int kind, n; uint32_t first, last; const char *lname; } rows[] = {
		{0xb305, 1, 54, 0x0, 0x2a, "GTXPF"},   {0xb214, 1, 54, 0x11, 0x1f, "GTXPF"},
		{0xb680, 1, 54, 0x80, 0xac, "GTXPF"},  {0xb307, 2, 53, 0x26, 0, "ITBYT"},
		{0xb680, 2, 53, 0x2e, 0, "ITBYT"},     {0xb820, 2, 59, 0x2e, 0, "ITUC"},
	};
	for (const auto &r : rows) {
		ASSERT_EQ(bcm_mac_get_num_counters(r.dev, r.kind), r.n) << std::hex << r.dev;
		const bcm_counter *m = bcm_counter_map(r.dev, r.kind);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m[0].reg, r.first) << std::hex << r.dev;
		EXPECT_STREQ(m[r.n - 1].name, r.lname);
		if (r.last != 0) {
			EXPECT_EQ(m[r.n - 1].reg, r.last);
		}
		EXPECT_STREQ(m[0].name, r.kind == 1 ? "GR64" : "IR64");
	}
	const bcm_counter *x = bcm_counter_map(0xb307, 2), *y = bcm_counter_map(0xb680, 2);
	EXPECT_STREQ(x[29].name, "XTPSE");
	EXPECT_EQ(x[29].reg, 0x100u);
	EXPECT_EQ(y[29].reg, 0x824u);
	EXPECT_EQ(x[29].width, 32);
	EXPECT_STREQ(bcm_counter_map(0xb820, 2)[56].name, "ITPOK");
	EXPECT_EQ(bcm_counter_map(0xb820, 2)[56].reg, 0xeu);
	int named = 0;
	for (int i = 0; i < BCM_5682X_COUNTERS; i++)
		named += bcm_5682x_ge_counter_map[i].name != nullptr;
	EXPECT_EQ(named, 33);
	EXPECT_EQ(bcm_mac_get_num_counters(0xb820, 1), -1);
	EXPECT_EQ(bcm_mac_get_num_counters(0xb006, 2), -1);
	EXPECT_EQ(bcm_set_mac_stats_collect(0xb820, 1), -1);
	EXPECT_EQ(bcm_set_mac_stats_collect(0xb820, 2), 0);
	EXPECT_EQ(bcm_mac_stats_collect_fptr, bcm_5682x_xe_mac_stats_collect);
}

TEST_F(Besw, CollectorsReadEachPortsCounterBlock)
{
	// BCM56680 Gigabit index 7: block 3, port 5 in the block.
	chip(0xb680);
	ASSERT_EQ(bcm_ge_mac_stats_collect(&sc, 7), 0);
	std::vector<uint32_t> r = reads();
	ASSERT_EQ(r.size(), 54u);
	EXPECT_EQ(r[0], 0x300000u + 0x5000 + 0x80);
	EXPECT_EQ(r[53], 0x300000u + 0x5000 + 0xac);
	EXPECT_EQ(sc.ge_stats[7 * 54 + 0], 0x305080u);
	// 10-Gigabit index 25: chip port 29, slot row 1, two words each.
	calls.clear();
	ASSERT_EQ(bcm_xe_mac_stats_collect(&sc, 25), 0);
	r = reads();
	ASSERT_EQ(r.size(), 53u);
	EXPECT_EQ(r[0], 11 * 0x100000u + 0x2e);
	EXPECT_EQ(sc.xe_stats[1 * 53 + 0], (1ull << 32) | (11 * 0x100000u + 0x2e));
	EXPECT_EQ(bcm_xe_mac_stats_collect(&sc, 5), -1); // no row below 24
	EXPECT_EQ(bcm_xe_mac_stats_collect(&sc, 28), -1);
	// BCM56214: port 0 has no block; 3 and 8 by the two rules.
	chip(0xb214);
	calls.clear();
	EXPECT_EQ(bcm_ge_mac_stats_collect(&sc, 0), -1);
	EXPECT_TRUE(reads().empty());
	ASSERT_EQ(bcm_ge_mac_stats_collect(&sc, 3), 0);
	EXPECT_EQ(reads()[0], 2 * 0x1000u + 0x100000 + 0x11);
	calls.clear();
	ASSERT_EQ(bcm_ge_mac_stats_collect(&sc, 8), 0);
	EXPECT_EQ(reads()[0], 2 * 0x100000u + 2 * 0x1000 + 0x11);
	calls.clear();
	ASSERT_EQ(bcm_ge_mac_stats_collect(&sc, -1), 0); // ports 1-14
	EXPECT_EQ(reads().size(), 14u * 54);
	// Other chips: the two groups of 12.
	chip(0xb305);
	calls.clear();
	ASSERT_EQ(bcm_ge_mac_stats_collect(&sc, 13), 0);
	EXPECT_EQ(reads()[0], 0x1000u + 0x100000);
	// A clear request empties the slots first; a failing read keeps them.
	sc.ge_stats[13 * 54 + 5] = 77;
	generic_answer = -7;
	EXPECT_EQ(bcm_ge_mac_stats_collect(&sc, 13), -7);
	EXPECT_EQ(sc.ge_stats[13 * 54 + 5], 77u);
	sc.port[13].clear_req = 1;
	EXPECT_EQ(bcm_ge_mac_stats_collect(&sc, 13), -7);
	EXPECT_EQ(sc.ge_stats[13 * 54 + 5], 0u);
	EXPECT_EQ(sc.port[13].clear_req, 0);
}

TEST_F(Besw, Collector5682xByPortKind)
{
	chip(0xb821);
	qvt_product_type = 49;
	ASSERT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, 0), 0); // no kind: skipped
	EXPECT_TRUE(reads().empty());
	ASSERT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, 9), 0); // Gigabit: 33 named rows
	EXPECT_EQ(reads().size(), 33u);
	calls.clear();
	ASSERT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, 4), 0);
	EXPECT_EQ(reads().size(), 59u);
	EXPECT_EQ(reads()[0], 4 * 0x1000u + 0x2e);
	EXPECT_EQ(sc.xe_stats[4 * 59], (1ull << 32) | (4 * 0x1000u + 0x2e));
	EXPECT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, 20), -1); // past the area
	calls.clear();
	ASSERT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, -1), 0);
	EXPECT_EQ(reads().size(), 6u * 59 + 2 * 33);
}

TEST_F(Besw, LedWindowsAndNodeRefusals)
{
	chip(0xb680);
	uint8_t prog[256];
	for (int i = 0; i < 256; i++)
		prog[i] = (uint8_t)(i ^ 0x5a);
	window[0x1e10 / 4] = 9;
	window[0x1e00 / 4] = 9;
	window[0x1ffc / 4] = 9;
	window[0x1bfc / 4] = 9;
	window[0x1c00 / 4] = 0x44; // the data window after the program stays
	window[0x2000 / 4] = 0x45;
	ASSERT_EQ(ledproc_load(&sc, prog, 3), 0);
	EXPECT_EQ(window[0x1800 / 4], 0x5au);
	EXPECT_EQ(window[0x1808 / 4], 0x58u);
	EXPECT_EQ(window[0x180c / 4], 0u);
	EXPECT_EQ(window[0x1bfc / 4], 0u);
	EXPECT_EQ(window[0x1e00 / 4], 0u);
	EXPECT_EQ(window[0x1e10 / 4], 0u);
	EXPECT_EQ(window[0x1ffc / 4], 0u);
	EXPECT_EQ(window[0x1c00 / 4], 0x44u);
	EXPECT_EQ(window[0x2000 / 4], 0x45u);
	EXPECT_EQ(window[0x1000 / 4], 1u);
	EXPECT_EQ(ledproc_load(&sc, prog, 257), EINVAL);
	EXPECT_EQ(ledproc_load(&sc, prog, -1), EINVAL);
	EXPECT_EQ(ledproc_load(&sc, prog, 256), 0);
	EXPECT_EQ(window[0x1bfc / 4], prog[255]);
	// An empty program clears the whole program window and starts.
	window[0x1000 / 4] = 0;
	EXPECT_EQ(ledproc_load(&sc, prog, 0), 0);
	EXPECT_EQ(window[0x1800 / 4], 0u);
	EXPECT_EQ(window[0x1000 / 4], 1u);
	// The node: offsets outside the window or unaligned, LED data index
	// 256, program length 257, unset hooks.
	struct { uint32_t off, unused, value, zero; } r = {0xfffc, 0, 0, 0};
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc0106d0a, &r, 3), 0);
	const uint32_t bad[] = {0x10000, 0xfffe, 2, 0xfffffffc};
	for (uint32_t off : bad) {
		r.off = off;
		EXPECT_EQ(bcm_ioctl_body(&sc, 0xc0106d0a, &r, 3), EINVAL) << off;
		EXPECT_EQ(bcm_ioctl_body(&sc, 0xc0106d0b, &r, 3), EINVAL) << off;
	}
	struct { uint32_t sub, len; uint8_t data[256], rest[16]; int32_t kind, index; } led = {};
	led.sub = 4, led.len = 256;
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc1206d28, &led, 3), EINVAL);
	led.len = 255, led.data[0] = 0x33;
	window[0x1004 / 4] = 0xabc;
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc1206d28, &led, 3), 0);
	EXPECT_EQ(window[(0x1c00 + 4 * 255) / 4], 0x33u);
	EXPECT_EQ(led.len, 0xabcu);
	led.sub = 3, led.len = 257;
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc1206d28, &led, 3), EINVAL);
	struct { int32_t kind, index, mode; } lb = {1, 2, 1};
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc00c6d03, &lb, 3), ENXIO); // loopback hook unset
	EXPECT_EQ(bcm_ioctl_body(&sc, 0x20006d12, &lb, 3), ENXIO);
	bcm_soc_cm_dev_handle_get_fptr = nullptr;
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc0106d0a, &r, 3), ENXIO); // no unit
	EXPECT_NE(fake::console.find("Could not find strata switch unit number"), std::string::npos);
	// Counter snapshots past the areas.
	bcm_soc_cm_dev_handle_get_fptr = handle;
	chip(0xb820);
	std::vector<uint8_t> rec(0x3c0);
	int32_t p[2] = {2, 24};
	memcpy(rec.data(), p, 8);
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc3c06d22, rec.data(), 3), EINVAL);
	p[1] = 23;
	memcpy(rec.data(), p, 8);
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc3c06d22, rec.data(), 3), 0);
	chip(0xb214);
	int32_t g[2] = {1, 0};
	memcpy(rec.data(), g, 8);
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc3c06d22, rec.data(), 3), EINVAL);
}

// The counter read entry: a null record, a device the table does not
// know, a kit without the generic hook or without a unit for the chip.
TEST_F(Besw, RegisterReadRefusals)
{
	bcm_reg_rec r = {0x40, 1, {0, 0}};
	EXPECT_EQ(bcm_cmic_read_reg(0xb680, nullptr), EINVAL);
	EXPECT_TRUE(calls.empty());
	fake::console.clear();
	EXPECT_EQ(bcm_cmic_read_reg(0xb309, &r), ENXIO);
	EXPECT_NE(fake::console.find("\n Invalid Device Id\n"), std::string::npos);
	EXPECT_TRUE(calls.empty());
	ASSERT_EQ(bcm_cmic_read_reg(0xb680, &r), 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].unit, 11); // the kit's unit of the chip, not the driver's
	EXPECT_EQ(calls[0].a, (uint32_t)BCM_OP_REG_READ);
	EXPECT_EQ(r.value[0], 0x40u);
	calls.clear();
	ASSERT_EQ(bcm_cmic_read_reg(0xb305, &r), 0); // the kit's unit 1
	EXPECT_EQ(calls.back().unit, 1);
	calls.clear();
	bcm_sdk_generic_fptr = nullptr;
	EXPECT_EQ(bcm_cmic_read_reg(0xb680, &r), ENXIO);
	bcm_sdk_generic_fptr = generic;
	bcm_soc_cm_dev_handle_get_fptr = [](uint32_t) { return -1; };
	EXPECT_EQ(bcm_cmic_read_reg(0xb680, &r), ENXIO);
	bcm_soc_cm_dev_handle_get_fptr = [](uint32_t) { return 0; };
	EXPECT_EQ(bcm_cmic_read_reg(0xb680, &r), 0); // unit 0 is a unit
	EXPECT_TRUE(!calls.empty() && calls.back().unit == 0);
}

// The BCM56680's clause-45 sequences: read, change bits, write back, on
// the chip's kit unit, and only for the 56680 on the 10-Gigabit products.
std::vector<std::string> c45_log;
std::map<uint32_t, uint32_t> c45_regs; // (device << 16 | register) -> value
int c45_read(int u, int p, uint32_t a, uint32_t *v)
{
	c45_log.push_back("get " + std::to_string(u) + " " + std::to_string(p) + " " +
			  std::to_string(a));
	*v = c45_regs[a];
	return 0;
}
int c45_write(int u, int p, uint32_t a, uint32_t *v)
{
	c45_log.push_back("set " + std::to_string(u) + " " + std::to_string(p) + " " +
			  std::to_string(a));
	c45_regs[a] = *v;
	return 0;
}

TEST_F(Besw, Clause45SequencesOnTheTenGigabitProductsOnly)
{
	for (uint32_t p : {21u, 33u, 48u, 88u, 89u, 120u, 121u, 122u, 123u})
		EXPECT_TRUE(bcm_product_10g_phy(p)) << p;
	for (uint32_t p : {0u, 20u, 22u, 32u, 34u, 47u, 49u, 87u, 90u, 93u, 119u, 124u})
		EXPECT_FALSE(bcm_product_10g_phy(p)) << p;
	bcm_get_mii_clause45_registers_fptr = c45_read;
	bcm_set_mii_clause45_registers_fptr = c45_write;
	c45_log.clear();
	c45_regs.clear();
	const uint32_t c808 = 1 << 16 | 0xc808, c80e = 1 << 16 | 0xc80e;
	// Another chip on a 10-Gigabit product, the 56680 on another product.
	qvt_product_type = 48;
	EXPECT_EQ(bcm_set_gpio_pins(0xb305, 6, 1), 0);
	EXPECT_EQ(bcm_init_xge_port(0xb307, 24), 0);
	EXPECT_EQ(bcm_set_sfp_tw_xfer_rate(0xb008, 28, 10000), 0);
	qvt_product_type = 49;
	EXPECT_EQ(bcm_set_gpio_pins(0xb680, 6, 1), 0);
	EXPECT_TRUE(c45_log.empty());
	// GPIO value 5: clear 0x70 of 1.0xc808, clear 0x13 of 1.0xc80e, then
	// its bits 0-1 into 1.0xc80e.
	qvt_product_type = 48;
	c45_regs[c808] = 0xffff, c45_regs[c80e] = 0xffff;
	ASSERT_EQ(bcm_set_gpio_pins(0xb680, 6, 5), 0);
	EXPECT_EQ(c45_regs[c808], 0xff8fu);
	EXPECT_EQ(c45_regs[c80e], 0xffedu);
	std::vector<std::string> want = {"get 11 6 " + std::to_string(c808), "set 11 6 " + std::to_string(c808),
					 "get 11 6 " + std::to_string(c80e), "set 11 6 " + std::to_string(c80e),
					 "get 11 6 " + std::to_string(c80e), "set 11 6 " + std::to_string(c80e)};
	EXPECT_EQ(c45_log, want);
	// Value 255: 0x10 into 1.0xc80e first, then 0x60 into 1.0xc808.
	c45_log.clear();
	c45_regs[c808] = 0, c45_regs[c80e] = 0;
	ASSERT_EQ(bcm_set_gpio_pins(0xb680, 6, 255), 0);
	EXPECT_EQ(c45_regs[c80e], 0x10u);
	EXPECT_EQ(c45_regs[c808], 0x60u);
	ASSERT_EQ(c45_log.size(), 4u);
	EXPECT_EQ(c45_log[0], "get 11 6 " + std::to_string(c80e));
	// Transfer rate: 0x100 of 1.0x8005 at 10000, written back as read otherwise.
	const uint32_t r8005 = 1 << 16 | 0x8005;
	c45_regs[r8005] = 0x3;
	ASSERT_EQ(bcm_set_sfp_tw_xfer_rate(0xb680, 29, 1000), 0);
	EXPECT_EQ(c45_regs[r8005], 0x3u);
	ASSERT_EQ(bcm_set_sfp_tw_xfer_rate(0xb680, 29, 10000), 0);
	EXPECT_EQ(c45_regs[r8005], 0x103u);
	// A 10-Gigabit port's set-up on its chip port; an index with none.
	c45_log.clear();
	c45_regs.clear();
	ASSERT_EQ(bcm_init_xge_port(0xb680, 25), 0);
	ASSERT_EQ(c45_log.size(), 14u);
	EXPECT_EQ(c45_log[0], "get 11 29 " + std::to_string(1 << 16 | 0xc82b));
	EXPECT_EQ(c45_regs[1 << 16 | 0xc82b], 0x400u);
	EXPECT_EQ(c45_regs[c808], 0x60u);
	EXPECT_EQ(c45_regs[1 << 16 | 0xca23], 0x400u);
	EXPECT_EQ(c45_regs[4 << 16 | 0x8067], 0x7fa4u);
	c45_log.clear();
	EXPECT_EQ(bcm_init_xge_port(0xb680, 4), EINVAL);
	EXPECT_TRUE(c45_log.empty());
	// Either hook missing, or no kit unit: refused, nothing called.
	bcm_set_mii_clause45_registers_fptr = nullptr;
	EXPECT_EQ(bcm_set_gpio_pins(0xb680, 6, 1), ENXIO);
	bcm_set_mii_clause45_registers_fptr = c45_write;
	bcm_get_mii_clause45_registers_fptr = nullptr;
	EXPECT_EQ(bcm_set_sfp_tw_xfer_rate(0xb680, 29, 10000), ENXIO);
	bcm_get_mii_clause45_registers_fptr = c45_read;
	EXPECT_TRUE(c45_log.empty());
	bcm_soc_cm_dev_handle_get_fptr = [](uint32_t) { return -1; };
	EXPECT_EQ(bcm_init_xge_port(0xb680, 25), ENXIO);
	EXPECT_TRUE(c45_log.empty());
	bcm_soc_cm_dev_handle_get_fptr = [](uint32_t) { return 0; };
	EXPECT_EQ(bcm_set_sfp_tw_xfer_rate(0xb680, 29, 10000), 0); // unit 0 is a unit
	EXPECT_EQ(c45_log.size(), 2u);
	bcm_get_mii_clause45_registers_fptr = nullptr;
	bcm_set_mii_clause45_registers_fptr = nullptr;
}

// The counter maps' widths, typed from the map description: byte counters
// 36 bits, error bytes 42, the three transmit-pause counters 32.
TEST_F(Besw, CounterWidths)
{
	for (uint32_t dev : {0xb307u, 0xb680u, 0xb820u}) {
		const bcm_counter *m = bcm_counter_map(dev, 2);
		int n = bcm_mac_get_num_counters(dev, 2);
		ASSERT_NE(m, nullptr);
		int seen = 0;
		for (int i = 0; i < n; i++) {
			std::string name = m[i].name;
			int want = name == "IRBYT" || name == "ITBYT" ? 36
				   : name == "IRERBYT"			 ? 42
				   : name == "XTPSE" || name == "XTHOL" || name == "XTIBP" ? 32
											 : 0;
			if (want != 0) {
				EXPECT_EQ(m[i].width, want) << name;
				seen++;
			} else {
				EXPECT_NE(m[i].width, 36) << name;
			}
		}
		EXPECT_EQ(seen, 6) << std::hex << dev;
	}
	for (int i = 0; i < BCM_GE_COUNTERS; i++)
		EXPECT_EQ(bcm_ge_counter_map_563xx[i].width, 32);
	EXPECT_EQ(bcm_mac_get_num_counters(0x1234, 1), -1);
	EXPECT_EQ(bcm_mac_get_num_counters(0x1234, 2), -1);
	EXPECT_EQ(bcm_counter_map(0x1234, 1), nullptr);
}

// Counter addresses by the rules of each chip family, at the edges of
// their groups; ports with no counter block.
TEST_F(Besw, CounterAddressEdges)
{
	struct Row { uint32_t dev; int port; uint32_t reg; int64_t addr; };
	const Row rows[] = {
		{0xb214, 1, 0x11, 0x100000 + 0x11},
		{0xb214, 5, 0x11, 4 * 0x1000 + 0x100000 + 0x11},
		{0xb214, 6, 0x11, 2 * 0x100000 + 0x11},
		{0xb214, 17, 0x11, 2 * 0x100000 + 11 * 0x1000 + 0x11},
		{0xb214, 18, 0x11, 3 * 0x100000 + 0x11},
		{0xc724, 29, 0x1f, 3 * 0x100000 + 11 * 0x1000 + 0x1f},
		{0xb214, 0, 0x11, -1},
		{0xb305, 0, 0x2a, 0x2a},
		{0xb305, 11, 0x2a, 11 * 0x1000 + 0x2a},
		{0xb305, 12, 0x2a, 0x100000 + 0x2a},
		{0xb305, 23, 0x2a, 11 * 0x1000 + 0x100000 + 0x2a},
		{0xb305, -1, 0x2a, -1},
		{0xb680, 0, 0x81, 2 * 0x100000 + 0x81},
		{0xb680, 23, 0x81, 5 * 0x100000 + 4 * 0x1000 + 0x81},
		{0xb680, 24, 0x81, -1},
	};
	for (const Row &r : rows) {
		uint32_t addr = 0xdeadbeef;
		int rv = bcm_ge_counter_addr(r.dev, r.port, r.reg, &addr);
		if (r.addr < 0) {
			EXPECT_NE(rv, 0) << std::hex << r.dev << std::dec << " " << r.port;
			continue;
		}
		EXPECT_EQ(rv, 0) << std::hex << r.dev << std::dec << " " << r.port;
		EXPECT_EQ(addr, (uint32_t)r.addr) << std::hex << r.dev << std::dec << " " << r.port;
	}
}

// The collectors past their areas, their clear requests, and the result
// of a pass over every port when the reads fail.
TEST_F(Besw, CollectorBoundsClearsAndFailures)
{
	// Gigabit: port 0's clear request, a port past the chip's count, a
	// chip without an area.
	chip(0xb305);
	sc.ge_stats[3] = 5;
	sc.port[0].clear_req = 1;
	generic_answer = -1;
	EXPECT_EQ(bcm_ge_mac_stats_collect(&sc, 0), -1);
	EXPECT_EQ(sc.ge_stats[3], 0u);
	EXPECT_EQ(sc.port[0].clear_req, 0);
	generic_answer = 0;
	calls.clear();
	EXPECT_EQ(bcm_ge_mac_stats_collect(&sc, 24), -1);
	EXPECT_TRUE(reads().empty());
	generic_answer = -7;
	EXPECT_EQ(bcm_ge_mac_stats_collect(&sc, -1), -7);
	EXPECT_EQ(reads().size(), 15u * 54);
	generic_answer = 0;
	calls.clear();
	chip(0xc724);
	ASSERT_EQ(bcm_ge_mac_stats_collect(&sc, -1), 0); // ports 1-14
	EXPECT_EQ(reads().size(), 14u * 54);
	chip(0xb820);
	calls.clear();
	EXPECT_EQ(bcm_ge_mac_stats_collect(&sc, 1), -1);
	EXPECT_TRUE(reads().empty());
	// 10-Gigabit on a 563xx chip: index 25 is block (25 - 22), slot row
	// 1; index 28 is past the four rows.
	chip(0xb307);
	calls.clear();
	ASSERT_EQ(bcm_xe_mac_stats_collect(&sc, 25), 0);
	EXPECT_EQ(reads()[0], 3 * 0x100000u + 0x26);
	EXPECT_EQ(sc.xe_stats[1 * 53], (1ull << 32) | (3 * 0x100000u + 0x26));
	calls.clear();
	EXPECT_EQ(bcm_xe_mac_stats_collect(&sc, 28), -1);
	EXPECT_EQ(bcm_xe_mac_stats_collect(&sc, 23), -1);
	EXPECT_TRUE(reads().empty());
	sc.xe_stats[3 * 53 + 4] = 99;
	sc.port[27].clear_req = 1;
	generic_answer = -3;
	EXPECT_EQ(bcm_xe_mac_stats_collect(&sc, 27), -3);
	EXPECT_EQ(sc.xe_stats[3 * 53 + 4], 0u);
	EXPECT_EQ(sc.port[27].clear_req, 0);
	generic_answer = 0;
	// 5682x on product 93 (ports 1-28 10-Gigabit): every port of the area
	// and no further; a clear request; a failing pass.
	qvt_product_type = 93;
	chip(0xb820);
	calls.clear();
	ASSERT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, -1), 0);
	EXPECT_EQ(reads().size(), 23u * 59);
	EXPECT_EQ(reads().back(), 23 * 0x1000u + bcm_5682x_xe_counter_map[58].reg);
	calls.clear();
	EXPECT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, 24), -1);
	EXPECT_TRUE(reads().empty());
	sc.xe_stats[5 * 59 + 7] = 5;
	sc.port[5].clear_req = 1;
	generic_answer = -2;
	EXPECT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, 5), -2);
	EXPECT_EQ(sc.xe_stats[5 * 59 + 7], 0u);
	EXPECT_EQ(sc.port[5].clear_req, 0);
	EXPECT_EQ(bcm_5682x_xe_mac_stats_collect(&sc, -1), -2);
	generic_answer = 0;
	// Port kinds per product, typed from the tables' description.
	for (int p = 0; p < 30; p++) {
		int pindora = p == 1 || (p >= 4 && p <= 8) ? 2 : p == 9 || p == 17 ? 1 : -1;
		int morelta = p >= 2 && p <= 20 ? 1 : p >= 21 && p <= 25 ? 2 : p == 26 ? 1 : -1;
		int gorvela = p >= 1 && p <= 28 ? 2 : -1;
		EXPECT_EQ(bcm_5682x_port_kind(49, p), p < 24 ? pindora : -1) << p;
		EXPECT_EQ(bcm_5682x_port_kind(85, p), p < 27 ? morelta : -1) << p;
		EXPECT_EQ(bcm_5682x_port_kind(90, p), p < 27 ? morelta : -1) << p;
		EXPECT_EQ(bcm_5682x_port_kind(93, p), gorvela) << p;
		EXPECT_EQ(bcm_5682x_port_kind(7, p), gorvela) << p;
	}
	EXPECT_EQ(bcm_5682x_port_kind(49, -1), -1);
	// The collector hook by device and kind; the 5682x buffer hook.
	EXPECT_EQ(bcm_set_mac_stats_collect(0xb307, 1), 0);
	EXPECT_EQ(bcm_mac_stats_collect_fptr, bcm_ge_mac_stats_collect);
	EXPECT_EQ(bcm_set_mac_stats_collect(0xb307, 2), 0);
	EXPECT_EQ(bcm_mac_stats_collect_fptr, bcm_xe_mac_stats_collect);
	EXPECT_EQ(bcm_set_mac_stats_collect(0xb821, 2), 0);
	EXPECT_EQ(bcm_mac_stats_collect_fptr, bcm_5682x_xe_mac_stats_collect);
	EXPECT_EQ(bcm_set_mac_stats_collect(0xb821, 1), -1);
	EXPECT_EQ(bcm_set_mac_stats_collect(0xb307, 0), -1);
	int (*keep)(uint32_t, struct bcm_softc *) = bcm_alloc_buffer_fptr;
	bcm_set_buf_alloc_fptr(0xb821);
	EXPECT_EQ(bcm_alloc_buffer_fptr, bcm_5682x_alloc_buffer);
	bcm_set_buf_alloc_fptr(0xb820);
	EXPECT_EQ(bcm_alloc_buffer_fptr, bcm_5682x_alloc_buffer);
	bcm_set_buf_alloc_fptr(0xb307);
	EXPECT_EQ(bcm_alloc_buffer_fptr, nullptr);
	bcm_alloc_buffer_fptr = keep;
}

// The kit's generic entry is reached only with the hook and a unit.
TEST_F(Besw, KitOperationsNeedTheHookAndAUnit)
{
	EXPECT_EQ(bcm_linkscan_interval_set(0xb820, 5), 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].unit, 8);
	bcm_sdk_generic_fptr = nullptr;
	EXPECT_EQ(bcm_linkscan_interval_set(0xb820, 5), ENXIO);
	bcm_sdk_generic_fptr = generic;
	bcm_soc_cm_dev_handle_get_fptr = [](uint32_t) { return -1; };
	EXPECT_EQ(bcm_linkscan_interval_set(0xb820, 5), ENXIO);
	bcm_soc_cm_dev_handle_get_fptr = [](uint32_t) { return 0; };
	EXPECT_EQ(bcm_linkscan_interval_set(0xb820, 5), 0);
	EXPECT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls.back().unit, 0);
}

// The fabric table: the callback keeps ports 0-27, the LAG start-up asks
// ports 1-27 (port at byte 4) and keeps each one's link word.
TEST_F(Besw, FabricTableEdges)
{
	qvt_product_type = 93;
	memset(bcm_qwcb_port_tbl, 0, sizeof(bcm_qwcb_port_tbl));
	uint32_t status[60] = {};
	status[3] = 1;
	linkscan_callback_func_qwcb(8, 0, status);
	linkscan_callback_func_qwcb(8, 27, status);
	linkscan_callback_func_qwcb(8, 28, status);
	EXPECT_EQ(bcm_is_qwcb_port_up(0, 0), 1);
	EXPECT_EQ(bcm_is_qwcb_port_up(0, 27), 1);
	EXPECT_EQ(bcm_is_qwcb_port_up(0, 28), -1);
	calls.clear();
	ASSERT_EQ(bcm_init_lag_port_state(0xb820), 0);
	ASSERT_EQ(calls.size(), 27u);
	for (int p = 1; p <= 27; p++) {
		EXPECT_EQ(calls[(size_t)(p - 1)].b, (uint32_t)p);
		EXPECT_EQ(bcm_is_qwcb_port_up(0, p), (p & 1) == 0) << p;
	}
	EXPECT_EQ(bcm_is_qwcb_port_up(0, 0), 1); // port 0 is not asked
}

TEST_F(Besw, LinkScanRegistrationsAndFabricStartUp)
{
	struct Row { uint32_t product, dev; int registered; bool callback; };
	const Row rows[] = {
		{49, 0xb307, 1, true}, {49, 0xb821, 1, true}, {49, 0xb008, 0, false},
		{93, 0xb820, 1, true}, {7, 0xc724, 1, false}, {7, 0xb307, 0, false},
		{8, 0xc724, 0, false},
	};
	uint32_t keep_chassis = tnp_chassis_id;
	tnp_chassis_id = 0; // not a line-card chassis: no callback on product 7
	for (const Row &r : rows) {
		calls.clear();
		qvt_product_type = r.product;
		EXPECT_EQ(bcm_port_monitor_linkscan(r.dev, 1), 0);
		int n = 0;
		for (const Call &c : calls)
			n += c.hook == "generic" && c.a == BCM_OP_LINKSCAN_REGISTER;
		EXPECT_EQ(n, r.registered) << r.product << " " << std::hex << r.dev;
	}
	tnp_chassis_id = keep_chassis;
	// Product 93: the fabric table from the callback and the LAG start-up.
	qvt_product_type = 93;
	memset(bcm_qwcb_port_tbl, 0xff, sizeof(bcm_qwcb_port_tbl));
	ASSERT_EQ(bcm_port_monitor_linkscan(0xb820, 1), 0);
	EXPECT_EQ(bcm_is_qwcb_port_up(0, 5), 0); // cleared by the registration
	uint32_t status[60] = {};
	status[3] = 1;
	linkscan_callback_func_qwcb(8, 5, status);
	EXPECT_EQ(bcm_is_qwcb_port_up(0, 5), 1);
	EXPECT_EQ(bcm_is_qwcb_port_up(0, 28), -1);
	EXPECT_EQ(bcm_is_qwcb_port_up(0, -1), -1);
	calls.clear();
	EXPECT_EQ(bcm_init_lag_config(0xb820), 0);
	EXPECT_EQ(bcm_init_dcf_cb_config(0xb820), 0);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].a, (uint32_t)BCM_OP_LAG_CONFIG);
	EXPECT_EQ(calls[1].a, (uint32_t)BCM_OP_FABRIC_CB);
	calls.clear();
	generic_answer = 0;
	EXPECT_EQ(bcm_init_lag_port_state(0xb820), 0);
	EXPECT_EQ(calls.size(), 27u); // ports 1-27
	EXPECT_EQ(bcm_is_qwcb_port_up(0, 5), 0); // the status record's link word
	generic_answer = -4;
	EXPECT_EQ(bcm_init_lag_port_state(0xb820), -4);
	EXPECT_NE(fake::console.find("bcm_get_port_status for port 27 Failed"), std::string::npos);
	generic_answer = 0;
	// Without the fabric-slot hook the fabric configuration does nothing.
	calls.clear();
	EXPECT_EQ(bcm_init_dcf_fc_config(0xb334), 0);
	EXPECT_TRUE(calls.empty());
	uint32_t us = 0;
	EXPECT_EQ(bcm_linkscan_interval_set(0xb820, 30000), 0);
	us = calls.back().a;
	EXPECT_EQ(us, (uint32_t)BCM_OP_LINKSCAN_INTERVAL);
	// Other products: logged, nothing asked of the kit.
	qvt_product_type = 49;
	calls.clear();
	EXPECT_EQ(bcm_init_lag_config(0xb820), 0);
	EXPECT_EQ(bcm_init_lag_port_state(0xb820), 0);
	EXPECT_TRUE(calls.empty());
}

TEST_F(Besw, PortFilterRecords)
{
	struct Row { uint32_t product, dev, chassis; int op_rows; };
	const Row rows[] = {
		{49, 0xb307, 0, 16}, {49, 0xb821, 0, 5}, {49, 0xb008, 0, -1}, {7, 0xc724, 0, -1},
		{7, 0xc724, 2, 5},   {93, 0xb820, 0, -1},
	};
	uint32_t keep_chassis = tnp_chassis_id, keep_lcc = qvt_router_max_lcc_slots;
	qvt_router_max_lcc_slots = 4;
	for (const Row &r : rows) {
		calls.clear();
		qvt_product_type = r.product;
		tnp_chassis_id = r.chassis;
		EXPECT_EQ(bcm_enable_port_filter(r.dev, 1), 0);
		if (r.op_rows < 0) {
			EXPECT_TRUE(calls.empty()) << r.product << " " << std::hex << r.dev;
			continue;
		}
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].a, (uint32_t)BCM_OP_FILTER_ADD);
		EXPECT_EQ(calls[0].b, (uint32_t)r.op_rows);
	}
	// The 56821's map leaves out this chassis's own row.
	qvt_product_type = 49;
	tnp_chassis_id = 36;
	EXPECT_EQ(bcm_enable_port_filter(0xb821, 0), 0);
	EXPECT_EQ(pindora_56821_port_to_cid_map[2].cid, 0);
	pindora_56821_port_to_cid_map[2].cid = 36;
	tnp_chassis_id = keep_chassis;
	qvt_router_max_lcc_slots = keep_lcc;
	EXPECT_EQ(locate_tnp_cid(3, pindora_53302_port_to_cid_map, 16), 10);
	EXPECT_EQ(locate_tnp_cid(22, haskor_53724_port_to_cid_map, 5), 36);
	EXPECT_EQ(locate_tnp_cid(16, pindora_53302_port_to_cid_map, 16), -1);
}

// Product 93: the 56820's start-up order, and the fabric slot through the
// platform's hook.
uint32_t slot_word;
int slot_answer;
int fc_hook(void *, uint32_t *slot)
{
	*slot = slot_word;
	return slot_answer;
}
int k_init_ok(uint32_t devid)
{
	calls.push_back({"init", 0, devid, 0});
	return 0;
}

TEST_F(Besw, FabricStartUpOrder)
{
	qvt_product_type = 93;
	chip(0xb820);
	bcm_sdk_init_fptr = k_init_ok;
	ASSERT_EQ(bcm_dev_init(), 0);
	std::vector<uint32_t> ops;
	for (const Call &c : calls)
		if (c.hook == "generic")
			ops.push_back(c.a);
		else if (c.hook == "init")
			ops.push_back(1000);
	std::vector<uint32_t> want = {1000, 22, 17, 16, 10, 22};
	want.insert(want.end(), 27, 0);
	want.push_back(22);
	EXPECT_EQ(ops, want);
	// 0xb334's fabric configuration takes the slot the platform gives.
	struct wek_ops_t ops_rec = {};
	struct wek_t w = {};
	w.wek_ops = &ops_rec;
	struct wek_t *keep = wek;
	wek = &w;
	ops_rec.switch_chip_fc_config = fc_hook;
	chip(0xb334);
	slot_word = 7, slot_answer = 1;
	calls.clear();
	EXPECT_EQ(bcm_init_dcf_fc_config(0xb334), 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].a, (uint32_t)BCM_OP_FABRIC_FC);
	slot_answer = 0;
	calls.clear();
	EXPECT_EQ(bcm_init_dcf_fc_config(0xb334), 0);
	EXPECT_TRUE(calls.empty());
	EXPECT_NE(fake::console.find("QW DEV Slot error 0xb334"), std::string::npos);
	wek = keep;
	bcm_sdk_init_fptr = nullptr;
	// Without the init hook nothing starts.
	EXPECT_EQ(bcm_dev_init(), EINVAL);
}

// The start-up of every unit per product type: the kit's init first, a
// failing init stops with EINVAL; product 49 filters and watches the
// links, 7 drops the filter and watches, 93's 56334 and 56321 set their
// fabric between the two link-scan intervals.
TEST_F(Besw, StartUpPerProduct)
{
	bcm_sdk_init_fptr = k_init_ok;
	struct wek_ops_t ops_rec = {};
	struct wek_t w = {};
	w.wek_ops = &ops_rec;
	struct wek_t *keep = wek;
	wek = &w;
	ops_rec.switch_chip_fc_config = fc_hook;
	slot_word = 3, slot_answer = 1;
	uint32_t keep_chassis = tnp_chassis_id, keep_lcc = qvt_router_max_lcc_slots;
	qvt_router_max_lcc_slots = 4;
	tnp_chassis_id = 2;
	auto ops_of = [] {
		std::vector<uint32_t> v;
		for (const Call &c : calls)
			v.push_back(c.hook == "init" ? 1000 : c.hook == "pbmp" ? 2000 : c.a);
		return v;
	};
	struct Row { uint32_t product, dev; std::vector<uint32_t> want; };
	const Row rows[] = {
		{49, 0xb307, {2000, 1000, 4, 10}},
		{7, 0xc724, {2000, 1000, 5, 10}},
		{93, 0xb334, {2000, 1000, 22, 18, 22}},
		{93, 0xb321, {2000, 1000, 22, 18, 22}},
		{8, 0xb307, {1000}},
	};
	for (const Row &r : rows) {
		qvt_product_type = r.product;
		for (auto &i : bcm_drv_info)
			i = {};
		chip(r.dev);
		sc.dev = &sc;
		calls.clear();
		ASSERT_EQ(bcm_dev_init(), 0);
		EXPECT_EQ(ops_of(), r.want) << r.product << " " << std::hex << r.dev;
	}
	// A failing init: EINVAL, nothing further asked.
	qvt_product_type = 49;
	chip(0xb307);
	bcm_sdk_init_fptr = [](uint32_t) { return 1; };
	calls.clear();
	fake::console.clear();
	EXPECT_EQ(bcm_dev_init(), EINVAL);
	EXPECT_NE(fake::console.find("\n SDK init failed"), std::string::npos);
	for (const Call &c : calls)
		EXPECT_NE(c.hook, "generic");
	// The fabric-slot hook is given the chip's device.
	static void *seen_dev;
	ops_rec.switch_chip_fc_config = [](void *dev, uint32_t *slot) {
		seen_dev = dev;
		*slot = 1;
		return 1;
	};
	qvt_product_type = 93;
	chip(0xb334);
	sc.dev = &sc;
	seen_dev = nullptr;
	EXPECT_EQ(bcm_init_dcf_fc_config(0xb334), 0);
	EXPECT_EQ(seen_dev, &sc);
	// A product 49 board with a 53724: no filter.
	calls.clear();
	qvt_product_type = 49;
	EXPECT_EQ(bcm_enable_port_filter(0xc724, 1), 0);
	EXPECT_TRUE(calls.empty());
	wek = keep;
	bcm_sdk_init_fptr = nullptr;
	tnp_chassis_id = keep_chassis;
	qvt_router_max_lcc_slots = keep_lcc;
}

// Port enable (27) names the chip port to the kit and keeps it in the
// enabled-ports bitmap; the statistics clear (2) marks the port and hands
// the chip port on; the 64-bit register read (35) is sign-extended.
uint32_t soc_answer(int, const char *, uint32_t, int) { return 0xfffffff0u; }

TEST_F(Besw, PortCommandsKeepStateAndMapPorts)
{
	chip(0xb680);
	struct { int32_t kind, index; uint8_t enable, pad[3]; } en = {1, 6, 1, {}};
	ASSERT_EQ(bcm_ioctl_body(&sc, 0xc00c6d1b, &en, 3), 0);
	EXPECT_EQ(en.index, 18);                     // Gigabit index 6 is chip port 18
	EXPECT_EQ(sc.enabled_pbm, 1u << 18);
	ASSERT_FALSE(calls.empty());
	EXPECT_EQ(calls.back().a, (uint32_t)BCM_OP_PORT_ENABLE);
	en = {1, 6, 0, {}};
	ASSERT_EQ(bcm_ioctl_body(&sc, 0xc00c6d1b, &en, 3), 0);
	EXPECT_EQ(sc.enabled_pbm, 0u);
	generic_answer = -1;                          // the kit refuses: the bitmap stays
	en = {1, 6, 1, {}};
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc00c6d1b, &en, 3), EINVAL);
	EXPECT_EQ(sc.enabled_pbm, 0u);
	generic_answer = 0;
	struct { int32_t kind, index; } clr = {1, 2};
	ASSERT_EQ(bcm_ioctl_body(&sc, 0xc0086d02, &clr, 3), 0);
	EXPECT_EQ(sc.port[2].clear_req, 1);
	EXPECT_EQ(clr.index, 4);
	EXPECT_EQ(calls.back().a, (uint32_t)BCM_OP_STATS_CLEAR);
	bcm_get_registers_fptr = soc_answer;
	struct { uint32_t address, unused; uint64_t value; } r64 = {0x100, 0, 0};
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc0106d23, &r64, 3), 0);
	EXPECT_EQ(r64.value, 0xfffffffffffffff0ull);
	bcm_get_registers_fptr = nullptr;
}

TEST_F(Besw, PortEnableLogAndProbeFlags)
{
	uint32_t keep = bcm_global_log_flag;
	fake::console.clear();
	bcm_global_log_flag = 0x08200000;
	EXPECT_EQ(bcm_esw_ports_enable_set(0x5, 1), 0);
	EXPECT_EQ(fake::console.find("esw: port"), std::string::npos);
	bcm_global_log_flag |= 0x40000000;
	EXPECT_EQ(bcm_esw_ports_enable_set(0x5, 0), 0);
	EXPECT_NE(fake::console.find("esw: port 0 disabled\nesw: port 2 disabled\n"), std::string::npos);
	bcm_global_log_flag = keep;
	// PHY-probe flags: product 49 only; unknown devices answer 0 and -26.
	qvt_product_type = 8;
	EXPECT_EQ(bcm_validate_phy_probed(0xb307), 1);
	EXPECT_EQ(bcm_update_phy_probed(0x1234, 1), 0);
	qvt_product_type = 49;
	EXPECT_EQ(bcm_validate_phy_probed(0x1234), 0);
	EXPECT_EQ(bcm_update_phy_probed(0x1234, 1), -26);
	int was = bcm_validate_phy_probed(0xb821);
	EXPECT_EQ(bcm_update_phy_probed(0xb821, 1), 0);
	EXPECT_EQ(bcm_validate_phy_probed(0xb821), 1);
	bcm_update_phy_probed(0xb821, was);
}

} // namespace

// The node's command table over a kit stand-in that writes down each
// hook it is called through. Rows typed from the command list: the
// record going in, the hook calls expected, the reply expected.
namespace {
namespace node {

std::vector<std::string> log;
int answer;          // what every hook answers
uint32_t fail_op = ~0u; // a generic operation that answers -5 alone
uint32_t reg_answer; // what the register hook reads

// %d, %u, %x and %s only: the kernel's headers stand in for stdio here.
void put(const char *fmt, ...)
{
	std::string b;
	va_list ap;
	va_start(ap, fmt);
	for (const char *f = fmt; *f != 0; f++) {
		if (*f != '%') {
			b += *f;
			continue;
		}
		char c = *++f;
		if (c == 's') {
			b += va_arg(ap, const char *);
			continue;
		}
		unsigned v = va_arg(ap, unsigned);
		if (c == 'd')
			b += std::to_string((int)v);
		else if (c == 'u')
			b += std::to_string(v);
		else
			for (int sh = 28, lead = 1; sh >= 0; sh -= 4) {
				unsigned d = v >> sh & 0xf;
				if (d == 0 && lead && sh > 0)
					continue;
				lead = 0;
				b += "0123456789abcdef"[d];
			}
	}
	va_end(ap);
	log.push_back(b);
}

int generic(int u, uint32_t op, void *rec)
{
	if (rec != nullptr)
		put("gen %d %x %u", u, op, static_cast<uint32_t *>(rec)[1]);
	else
		put("gen %d %x -", u, op);
	return op == fail_op ? -5 : answer;
}
int lb_set(int u, int p, int m) { put("lbset %d %d %d", u, p, m); return answer; }
int lb_get(int u, int p, int *m) { put("lbget %d %d", u, p); *m = 7; return answer; }
int soc_set(int u, void *rec) { put("socset %d %u", u, *static_cast<uint32_t *>(rec)); return answer; }
int mii_set(int u, int p, uint32_t r, uint16_t v) { put("miiset %d %d %u %u", u, p, r, v); return answer; }
int mii_get(int u, int p, uint32_t r, uint16_t *v)
{
	put("miiget %d %d %u", u, p, r);
	*v = 0xbeef;
	return answer;
}
int memdbg(int u, int on) { put("memdbg %d %d", u, on); return answer; }
int memtab(int u, void *, uint32_t a, uint32_t b) { put("memtab %d %u %u", u, a, b); return answer; }
uint32_t getreg(int u, const char *kind, uint32_t a, int one)
{
	put("getreg %d %s %u %d", u, kind, a, one);
	return reg_answer;
}
int arl_add(int u, void *rec) { put("arladd %d %u", u, static_cast<uint8_t *>(rec)[3]); return answer; }
int arl_del(int u, void *rec) { put("arldel %d %u", u, static_cast<uint8_t *>(rec)[3]); return answer; }
int c45_get(int u, int p, uint32_t a, uint32_t *v) { put("c45get %d %d %u", u, p, a); *v = 0x1234; return answer; }
int c45_set(int u, int p, uint32_t a, uint32_t *v) { put("c45set %d %d %u %u", u, p, a, *v); return answer; }
int phy_get(int u, int p, uint32_t s, uint32_t r, uint32_t *v)
{
	put("phyget %d %d %u %u", u, p, s, r);
	*v = 0x55;
	return answer;
}
int phy_set(int u, int p, uint32_t s, uint32_t r, uint32_t v)
{
	put("physet %d %d %u %u %u", u, p, s, r, v);
	return answer;
}
int x_get(int u, int k, int p, uint32_t a, uint32_t b, uint32_t c, uint32_t *v)
{
	put("xget %d %d %d %u %u %u", u, k, p, a, b, c);
	*v = 0x66;
	return answer;
}
int x_set(int u, int k, int p, uint32_t a, uint32_t b, uint32_t c, uint32_t v)
{
	put("xset %d %d %d %u %u %u %u", u, k, p, a, b, c, v);
	return answer;
}
int steer(int u, int a, int b, int f) { put("steer %d %d %d %d", u, a, b, f); return answer; }
int speed(int u, int p, int s) { put("speed %d %d %d", u, p, s); return answer; }
int drv_init(int u) { put("drvinit %d", u); return answer; }
int clean(int u) { put("clean %d", u); return answer; }
int init(uint32_t d) { put("init %x", d); return answer; }

void install(bool on)
{
	bcm_sdk_generic_fptr = on ? generic : nullptr;
	bcm_port_loopback_set_fptr = on ? lb_set : nullptr;
	bcm_port_loopback_get_fptr = on ? lb_get : nullptr;
	bcm_set_soc_registers_fptr = on ? soc_set : nullptr;
	bcm_set_mii_registers_fptr = on ? mii_set : nullptr;
	bcm_get_mii_registers_fptr = on ? mii_get : nullptr;
	bcm_mem_debug_set_fptr = on ? memdbg : nullptr;
	bcm_get_mem_table_fptr = on ? memtab : nullptr;
	bcm_get_registers_fptr = on ? getreg : nullptr;
	bcm_arl_add_fptr = on ? arl_add : nullptr;
	bcm_arl_delete_fptr = on ? arl_del : nullptr;
	bcm_get_mii_clause45_registers_fptr = on ? c45_get : nullptr;
	bcm_set_mii_clause45_registers_fptr = on ? c45_set : nullptr;
	bcm_get_phy_mii_registers_fptr = on ? phy_get : nullptr;
	bcm_set_phy_mii_registers_fptr = on ? phy_set : nullptr;
	bcm_get_phy_transceiver_fptr = on ? x_get : nullptr;
	bcm_set_phy_transceiver_fptr = on ? x_set : nullptr;
	bcm_port_set_steer_fptr = on ? steer : nullptr;
	bcm_port_speed_set_fptr = on ? speed : nullptr;
	bcm_sdk_driver_init_fptr = on ? drv_init : nullptr;
	bcm_sdk_clean_fptr = on ? clean : nullptr;
	bcm_sdk_init_fptr = on ? init : nullptr;
}

std::string joined()
{
	std::string s;
	for (const std::string &l : log)
		s += (s.empty() ? "" : "; ") + l;
	return s;
}

} // namespace node

struct BeswNode : Besw {
	int u = 0;
	std::vector<uint32_t> rec = std::vector<uint32_t>(1024);
	void SetUp() override
	{
		Besw::SetUp();
		node::install(true);
		node::log.clear();
		node::answer = 0;
		node::fail_op = ~0u;
		node::reg_answer = 0;
		qvt_product_type = 8;
		chip(0xb680);
		u = bcm_sdk_unit(0xb680);
	}
	void TearDown() override
	{
		node::install(false);
		Besw::TearDown();
	}
	// The record's first words, the command, the hook calls made; %u in
	// the expected calls stands for the kit's unit.
	int run(unsigned long cmd, std::initializer_list<uint32_t> words)
	{
		std::fill(rec.begin(), rec.end(), 0u);
		std::copy(words.begin(), words.end(), rec.begin());
		node::log.clear();
		return bcm_ioctl_body(&sc, cmd, rec.data(), 3);
	}
	std::string want(std::string s)
	{
		for (size_t at; (at = s.find("%u")) != std::string::npos;)
			s.replace(at, 2, std::to_string(u));
		return s;
	}
};

// A 10-Gigabit index 1 on the BCM56680 is chip port 29 by its kind and
// chip port 3 raw; a bare port number 1 is chip port 3 and 2 is 4.
TEST_F(BeswNode, EachCommandCallsItsHookWithTheMappedPort)
{
	struct Row {
		unsigned long cmd;
		std::initializer_list<uint32_t> in;
		const char *calls;
		int at;         // a word of the record checked after the call
		uint32_t value; // its value
	} rows[] = {
		{0xc0086d02, {2, 1}, "gen %u 1 29", 1, 29},
		{0xc00c6d03, {2, 1, 5}, "lbset %u 3 5", 2, 5},
		{0xc00c6d04, {2, 1, 0}, "lbget %u 3", 2, 7},
		{0xc0286d06, {2, 1}, "gen %u 0 29", 1, 29},
		{0xc0106d0c, {0x300, 2}, "gen %u 2 2", 0, 0x300},
		{0xc0106d0d, {17}, "socset %u 17", 0, 17},
		{0xc0106d0e, {1, 2, 0x1234}, "miiset %u 3 2 4660", 0, 1},
		{0xc0106d0f, {1, 2, 0}, "miiget %u 3 2", 2, 0xbeef},
		{0xc0146d17, {2, 1, 1, 2, 1}, "steer %u 3 4 1", 0, 2},
		{0xc00c6d1b, {2, 1, 1}, "gen %u 6 29", 1, 29},
		{0xc0786d20, {0, 0, 0, 0, 0, 0, 0, 0, 11, 22}, "memtab %u 11 22", 8, 11},
		{0xc0106d21, {0, 0x40}, "getreg %u PHY 64 1", 1, 0x40},
		{0xc0106d23, {0x44, 0, 9, 9}, "getreg %u SOC 68 1", 2, 0},
		{0xc00c6d24, {0x01020304}, "arladd %u 1", 0, 0x01020304},
		{0xc00c6d25, {0x00020304}, "arldel %u 1", 0, 0x01020304},
		{0xc00c6d28, {1, 0x10005, 0}, "c45get %u 3 65541", 2, 0x1234},
		{0xc0106d29, {1, 2, 0, 3}, "phyget %u 3 3 2", 2, 0x55},
		{0xc0106d2a, {1, 2, 0x1234, 3}, "physet %u 3 3 2 4660", 3, 3},
		{0xc0106d2c, {0, 9}, "gen %u c0106d2c 9", 1, 9},
		{0xc0046d2d, {5}, "gen %u c0046d2d 0; socset %u 5", 0, 5},
		{0xc00c6d2e, {1, 5, 9}, "c45set %u 3 5 9", 2, 9},
		{0xc0186d2f, {2, 1, 4, 5, 6, 0}, "xget %u 2 3 4 5 6", 5, 0x66},
		{0xc0186d30, {2, 1, 4, 5, 6, 7}, "xset %u 2 3 4 5 6 7", 5, 7},
		{0xc0106d34, {0, 1}, "gen %u 9 1", 1, 1},
		{0xc0206d35, {0, 1}, "gen %u b 3", 1, 1},
		{0xc0206d36, {0, 2}, "gen %u c 4", 1, 2},
		{0xc0286d3a, {0, 1}, "gen %u 13 1", 1, 1},
		{0xc00c6d3b, {0, 1}, "gen %u 14 1", 1, 1},
		{0xc00c6d3c, {0, 1}, "gen %u 15 1", 1, 1},
		{0x20006d3d, {}, "drvinit %u", 0, 0},
		{0xc00c6d3e, {2, 1, 1000}, "speed %u 29 1000", 1, 29},
		{0x20006d12, {}, "memdbg %u 1", 0, 0},
		{0x20006d13, {}, "memdbg %u 0", 0, 0},
		{0xc0046dff, {}, "", 0, 0},
	};
	for (const Row &r : rows) {
		int rv = run(r.cmd, r.in);
		EXPECT_EQ(rv, r.cmd == 0xc0046dff ? EINVAL : 0) << std::hex << r.cmd;
		EXPECT_EQ(node::joined(), want(r.calls)) << std::hex << r.cmd;
		EXPECT_EQ(rec[(size_t)r.at], r.value) << std::hex << r.cmd;
	}
	// Side effects kept by the driver: the clear request of the port, the
	// enabled-ports bit of the chip port, the memory-debug flag.
	run(0xc0086d02, {2, 1});
	EXPECT_EQ(sc.port[1].clear_req, 1);
	run(0xc00c6d1b, {2, 1, 1});
	EXPECT_EQ(sc.enabled_pbm, 1u << 29);
	run(0x20006d12, {});
	EXPECT_TRUE(sc.flags & BCM_F_MEM_DEBUG);
	EXPECT_EQ(run(0xc0786d20, {}), EBUSY);
	EXPECT_EQ(node::joined(), "");
	run(0x20006d13, {});
	EXPECT_FALSE(sc.flags & BCM_F_MEM_DEBUG);
	// The 64-bit register read is 0 whatever the register holds.
	node::reg_answer = 0x80000001u;
	EXPECT_EQ(run(0xc0106d23, {0x44}), 0);
	EXPECT_EQ(rec[2], 0x80000001u);
	EXPECT_EQ(rec[3], 0xffffffffu);
	// An invalid (kind, index) reaches no hook.
	for (unsigned long cmd : {0xc0086d02ul, 0xc00c6d03ul, 0xc00c6d04ul, 0xc0286d06ul,
				  0xc0146d17ul, 0xc00c6d1bul, 0xc00c6d3eul}) {
		EXPECT_EQ(run(cmd, {3, 1}), EINVAL) << std::hex << cmd;
		EXPECT_EQ(run(cmd, {2, 28}), EINVAL) << std::hex << cmd;
		EXPECT_EQ(node::joined(), "") << std::hex << cmd;
	}
}

// What each command makes of a kit that answers 1 and one that answers -1:
// EINVAL unless the command says otherwise.
TEST_F(BeswNode, KitRefusalsBecomeEinval)
{
	struct Row {
		unsigned long cmd;
		std::initializer_list<uint32_t> in;
		int plus, minus; // reply to an answer of 1, of -1
	} rows[] = {
		{0xc0086d02, {2, 1}, EINVAL, EINVAL},
		{0xc00c6d03, {2, 1, 5}, 0, EINVAL}, // only a negative answer refuses
		{0xc00c6d04, {2, 1}, EINVAL, EINVAL},
		{0xc0286d06, {2, 1}, EINVAL, EINVAL},
		{0xc0106d0c, {0x300, 1}, EINVAL, EINVAL},
		{0xc0106d0d, {}, EINVAL, EINVAL},
		{0xc0106d0e, {1}, EINVAL, EINVAL},
		{0xc0106d0f, {1}, EINVAL, EINVAL},
		{0xc0146d17, {2, 1, 1, 2}, 1, -1}, // the kit's own answer
		{0xc00c6d1b, {2, 1, 1}, EINVAL, EINVAL},
		{0xc0786d20, {}, EINVAL, EINVAL},
		{0xc00c6d24, {}, EINVAL, EINVAL},
		{0xc00c6d25, {}, EINVAL, EINVAL},
		{0xc00c6d28, {1}, EINVAL, EINVAL},
		{0xc0106d29, {1}, EINVAL, EINVAL},
		{0xc0106d2a, {1}, EINVAL, EINVAL},
		{0xc0106d2c, {}, EINVAL, EINVAL},
		{0xc0046d2d, {}, EINVAL, EINVAL},
		{0xc00c6d2e, {1}, EINVAL, EINVAL},
		{0xc0186d2f, {2, 1}, 0, EINVAL},
		{0xc0186d30, {2, 1}, 0, EINVAL},
		{0xc0106d34, {}, EINVAL, EINVAL},
		{0xc0206d35, {0, 1}, EINVAL, EINVAL},
		{0xc0206d36, {0, 1}, EINVAL, EINVAL},
		{0xc0286d3a, {}, EINVAL, EINVAL},
		{0xc00c6d3b, {}, EINVAL, EINVAL},
		{0xc00c6d3c, {}, EINVAL, EINVAL},
		{0x20006d3d, {}, EINVAL, EINVAL},
		{0xc00c6d3e, {2, 1, 100}, EINVAL, EINVAL},
		{0x20006d12, {}, EINVAL, EINVAL},
	};
	for (int a : {1, -1}) {
		node::answer = a;
		for (const Row &r : rows)
			EXPECT_EQ(run(r.cmd, r.in), a == 1 ? r.plus : r.minus) << std::hex << r.cmd << " " << a;
	}
	// A refused port enable or memory-debug switch changes nothing.
	EXPECT_EQ(sc.enabled_pbm, 0u);
	EXPECT_FALSE(sc.flags & BCM_F_MEM_DEBUG);
	EXPECT_NE(fake::console.find("\n bcm_sdk_driver_init failed"), std::string::npos);
	EXPECT_NE(fake::console.find("\n bcm_sdk_port_speed_set failed"), std::string::npos);
	// The register read through the PHY kind refuses a non-zero answer; the
	// 64-bit one never refuses.
	node::answer = 0;
	node::reg_answer = 5;
	EXPECT_EQ(run(0xc0106d21, {}), EINVAL);
	EXPECT_EQ(run(0xc0106d23, {}), 0);
}

// Reset: port filter and link-scan monitor off, kit clean, product
// bitmaps, kit init, then per product the monitor and filter back on.
TEST_F(BeswNode, ResetOrderAndFailures)
{
	// Product 49 on the BCM56821: filter remove (5) and monitor off (0xa),
	// clean, init, monitor on, filter add (4).
	chip(0xb821);
	u = bcm_sdk_unit(0xb821);
	qvt_product_type = 49;
	EXPECT_EQ(run(0x20006d14, {}), 0);
	std::string s = node::joined();
	EXPECT_EQ(s.substr(0, s.find("; init")), want("gen %u 5 0; gen %u a 0; clean %u"));
	EXPECT_EQ(s.substr(s.find("init")), want("init b821; gen %u a 0; gen %u 4 0"));
	bool bitmap = false;
	for (const Call &c : calls)
		bitmap |= c.hook == "pbmp";
	EXPECT_TRUE(bitmap);
	// A failing filter removal or monitor stop is logged and the reset
	// goes on.
	for (uint32_t op : {BCM_OP_FILTER_REMOVE, BCM_OP_LINKSCAN_REGISTER}) {
		node::fail_op = op;
		fake::console.clear();
		EXPECT_EQ(run(0x20006d14, {}), 0);
		EXPECT_NE(node::joined().find("init b821"), std::string::npos);
		std::string line = op == BCM_OP_FILTER_REMOVE
					   ? "bcm_ioctl_reset %d  Remove mac filter failed :: " + std::to_string(u)
					   : "bcm_ioctl_reset %d Un-register linkscan failed :: " + std::to_string(u);
		size_t at = line.find("%d");
		size_t hit = fake::console.find(line.substr(0, at));
		ASSERT_NE(hit, std::string::npos) << op;
		size_t rest = fake::console.find(line.substr(at + 2) + "\n", hit);
		EXPECT_NE(rest, std::string::npos) << op;
	}
	node::fail_op = ~0u;
	// A product with neither: clean and init only.
	qvt_product_type = 8;
	EXPECT_EQ(run(0x20006d14, {}), 0);
	EXPECT_EQ(node::joined(), want("clean %u; init b821"));
	// A failing clean stops before init; a failing init is printed.
	node::answer = 1;
	fake::console.clear();
	EXPECT_EQ(run(0x20006d14, {}), EINVAL);
	EXPECT_EQ(node::joined(), want("clean %u"));
	EXPECT_NE(fake::console.find("\n SDK init failed\n"), std::string::npos);
	bcm_sdk_clean_fptr = nullptr;
	fake::console.clear();
	EXPECT_EQ(run(0x20006d14, {}), EINVAL);
	EXPECT_EQ(node::joined(), "init b821");
	EXPECT_NE(fake::console.find("sdk init failed\n"), std::string::npos);
	// Product 7 on a line-card chassis's BCM53724: the monitor comes back,
	// the filter stays off.
	node::answer = 0;
	bcm_sdk_clean_fptr = node::clean;
	uint32_t keep_chassis = tnp_chassis_id, keep_lcc = qvt_router_max_lcc_slots;
	qvt_router_max_lcc_slots = 4;
	tnp_chassis_id = 2;
	qvt_product_type = 7;
	chip(0xc724);
	u = bcm_sdk_unit(0xc724);
	EXPECT_EQ(run(0x20006d14, {}), 0);
	EXPECT_EQ(node::joined(), want("gen %u 5 0; gen %u a 0; clean %u; init c724; gen %u a 0; "
				       "gen %u 5 0"));
	tnp_chassis_id = keep_chassis;
	qvt_router_max_lcc_slots = keep_lcc;
	// Without the init hook, or without a device in the unit record.
	node::answer = 0;
	bcm_sdk_init_fptr = nullptr;
	EXPECT_EQ(run(0x20006d14, {}), EINVAL);
	node::install(true);
	bcm_drv_info[sc.unit].device = 0;
	EXPECT_EQ(run(0x20006d14, {}), EINVAL);
	EXPECT_EQ(node::joined(), "");
}

// Configuration space: offsets up to 255 in steps of 4, a read with its
// zero word, a write that reaches the function; the register window's read
// with its zero word; the LED processor started and stopped through 0x1000;
// the diagnostic shell started by the first enable only, also after a
// disable.
TEST_F(BeswNode, ConfigurationLedAndShellCommands)
{
	struct Row {
		uint32_t off;
		int err;
	} rows[] = {{0, 0}, {4, 0}, {252, 0}, {256, EINVAL}, {1, EINVAL},
		    {2, EINVAL}, {3, EINVAL}, {255, EINVAL}};
	for (const Row &r : rows) {
		EXPECT_EQ(run(0xc0106d08, {r.off, 0, 9, 9}), r.err) << r.off;
		if (r.err == 0) {
			EXPECT_EQ(rec[2], r.off == 0 ? 0xb68014e4u : 0u) << r.off;
			EXPECT_EQ(rec[3], 0u) << r.off;
		}
		cfg_written = -1;
		EXPECT_EQ(run(0xc0106d09, {r.off, 0, 0x1234 + r.off}), r.err) << r.off;
		EXPECT_EQ(cfg_written, r.err == 0 ? (int)r.off : -1) << r.off;
		if (r.err == 0)
			EXPECT_EQ(cfg_value, 0x1234 + r.off);
	}
	window[0x10 / 4] = 0xabcd;
	EXPECT_EQ(run(0xc0106d0a, {0x10, 0, 0, 9}), 0);
	EXPECT_EQ(rec[2], 0xabcdu);
	EXPECT_EQ(rec[3], 0u);
	for (uint32_t sub : {1u, 0u}) {
		window[0x1000 / 4] = 7;
		EXPECT_EQ(run(0xc1206d28, {sub}), 0);
		EXPECT_EQ(window[0x1000 / 4], sub);
	}
	uint8_t keep[2] = {bcm_diag_status[0], bcm_diag_status[1]};
	bcm_diag_status[0] = bcm_diag_status[1] = 0;
	EXPECT_EQ(run(0xc0046d37, {1}), 0);
	EXPECT_EQ(node::joined(), want("gen %u d -"));
	EXPECT_EQ(run(0xc0046d37, {0}), 0);
	EXPECT_EQ(run(0xc0046d37, {1}), 0);
	EXPECT_EQ(node::joined(), "");
	EXPECT_EQ(run(0xc1046d38, {0, 5}), 0);
	EXPECT_EQ(node::joined(), want("gen %u e 5"));
	bcm_diag_status[0] = keep[0], bcm_diag_status[1] = keep[1];
}

// The entry checks, and the lines the node logs when it refuses.
TEST_F(BeswNode, EntryChecksAndRefusalLines)
{
	EXPECT_EQ(bcm_ioctl_body(nullptr, 0xc0286d06, rec.data(), 3), ENXIO);
	EXPECT_EQ(bcm_ioctl_body(&sc, 0xc0286d06, nullptr, 3), ENXIO);
	sc.attached = 0;
	fake::console.clear();
	EXPECT_EQ(run(0xc0286d06, {2, 1}), ENXIO);
	EXPECT_EQ(fake::console, "\n Device not attached : 0xb680 \n");
	sc.attached = 1;
	EXPECT_EQ(node::joined(), "");
	// Port enable clears the bit for any value but 1.
	run(0xc00c6d1b, {2, 1, 1});
	run(0xc00c6d1b, {2, 1, 2});
	EXPECT_EQ(sc.enabled_pbm, 0u);
	// Gigabit indexes 13 and 19 are chip ports 32 and 47: the bitmap holds
	// every chip port.
	EXPECT_EQ(run(0xc00c6d1b, {1, 13, 1}), 0);
	EXPECT_EQ(run(0xc00c6d1b, {1, 19, 1}), 0);
	EXPECT_EQ(node::joined(), want("gen %u 6 47"));
	EXPECT_EQ(sc.enabled_pbm, 1ull << 32 | 1ull << 47);
	run(0xc00c6d1b, {1, 13, 0});
	EXPECT_EQ(sc.enabled_pbm, 1ull << 47);
	sc.enabled_pbm = 0;
	// PHY probe on product 49: once, then refused with its line; unprobe
	// likewise.
	qvt_product_type = 49;
	chip(0xb821);
	u = bcm_sdk_unit(0xb821);
	int was = bcm_validate_phy_probed(0xb821);
	bcm_update_phy_probed(0xb821, 0);
	// The probe lines are informational (level 6): kept at LOG_INFO,
	// dropped at LOG_NOTICE; the shell's line is an error (level 3).
	int keep_level = configured_log_level;
	configured_log_level = LOG_INFO;
	fake::console.clear();
	EXPECT_EQ(run(0xc0046d32, {}), 0);
	EXPECT_EQ(node::joined(), want("gen %u 7 0"));
	EXPECT_EQ(run(0xc0046d32, {}), EINVAL);
	EXPECT_EQ(node::joined(), "");
	EXPECT_NE(fake::console.find("bcm_ioctl "), std::string::npos);
	EXPECT_NE(fake::console.find("  Phy is already probed\n"), std::string::npos);
	EXPECT_EQ(run(0xc0046d33, {}), 0);
	EXPECT_EQ(run(0xc0046d33, {}), EINVAL);
	EXPECT_NE(fake::console.find("  Phy is not probed yet\n"), std::string::npos);
	configured_log_level = LOG_NOTICE;
	run(0xc0046d32, {});
	fake::console.clear();
	EXPECT_EQ(run(0xc0046d32, {}), EINVAL);
	EXPECT_EQ(fake::console.find("Phy is already probed"), std::string::npos);
	bcm_update_phy_probed(0xb821, was);
	configured_log_level = LOG_WARNING;
	// The diagnostic shell: refused with its line until enabled, started once.
	uint8_t keep[2] = {bcm_diag_status[0], bcm_diag_status[1]};
	bcm_diag_status[0] = bcm_diag_status[1] = 0;
	fake::console.clear();
	EXPECT_EQ(run(0xc1046d38, {}), EINVAL);
	EXPECT_NE(fake::console.find("  BCM diag shell not enabled :: " + std::to_string(u) + "\n"),
		  std::string::npos);
	EXPECT_EQ(run(0xc0046d37, {1}), 0);
	EXPECT_EQ(node::joined(), want("gen %u d -"));
	EXPECT_EQ(run(0xc0046d37, {1}), 0);
	EXPECT_EQ(node::joined(), "");
	EXPECT_EQ(run(0xc1046d38, {0, 5}), 0);
	EXPECT_EQ(node::joined(), want("gen %u e 5"));
	EXPECT_EQ(run(0xd0006d39, {0, 6}), 0);
	EXPECT_EQ(node::joined(), want("gen %u f 6"));
	EXPECT_EQ(run(0xc0046d37, {0}), 0);
	EXPECT_EQ(run(0xd0006d39, {}), EINVAL);
	EXPECT_EQ(bcm_diag_status[0], 1);
	bcm_diag_status[0] = keep[0], bcm_diag_status[1] = keep[1];
	configured_log_level = LOG_CRIT;
	fake::console.clear();
	EXPECT_EQ(run(0xd0006d39, {}), EINVAL);
	EXPECT_EQ(fake::console.find("BCM diag shell"), std::string::npos);
	// The reset's own informational line names the device.
	configured_log_level = LOG_INFO;
	fake::console.clear();
	qvt_product_type = 8;
	EXPECT_EQ(run(0x20006d14, {}), 0);
	EXPECT_NE(fake::console.find("bcm_ioctl_reset "), std::string::npos);
	EXPECT_NE(fake::console.find("  Going to reset :: 47137\n"), std::string::npos);
	configured_log_level = LOG_NOTICE;
	fake::console.clear();
	EXPECT_EQ(run(0x20006d14, {}), 0);
	EXPECT_EQ(fake::console.find("Going to reset"), std::string::npos);
	configured_log_level = keep_level;
}

} // namespace
