// The PCI bus over a configuration-space model: enumeration and records,
// BAR sizing rows, lazy allocation, the legacy interrupt through bridges,
// bridge windows, the capability walk, power states and policy, MSI, the
// vendor descriptions and the chassis operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <map>
#include <sstream>

#include "fake_bios.h"
#include "fake_mmio.h"
#include "pci_model.h"
#include "pir_tables.h"
#include "i386/include/pci_cfgreg.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

using namespace pcimodel;

extern "C" int isab_probe(device_t);
extern "C" int pcibios_pcib_probe(device_t);
extern "C" struct PIR_table *pci_route_table;
extern "C" int pci_route_count;
extern "C" int pir_parsed;
extern "C" int fixup_pci_probe(device_t);
extern "C" int ignore_pci_probe(device_t);
extern "C" int cbb_pci_probe(device_t);
extern "C" device_t bios_dev;
extern void (*dogreset)(int);
// The ISA bus's own file is not in the host build; isab only refers to it.
extern "C" __attribute__((weak)) int isab_attach(device_t)
{
	return ENXIO;
}

namespace {

class Pci : public ::testing::Test {
protected:
	Model m;
	device_t host = nullptr;
	device_t bus0 = nullptr;
	devclass_t dc_m = nullptr, dc_pcib = nullptr, dc_pci = nullptr;

	void SetUp() override
	{
		busfix::enter();
		model = &m;
		init_spaces();
		attach_ports();
		dc_m = devclass_create("pcibm");
		dc_pcib = devclass_create("pcib");
		dc_pci = devclass_create("pci");
		devclass_add_driver(dc_m, &pci_driver);
		devclass_add_driver(dc_pcib, &pci_driver);
		devclass_add_driver(dc_pci, &pcib_driver);
		pci_enable_io_modes = 1;
		pci_do_power_nodriver = 0;
		pci_do_msi = 1;
		fake::console.clear();
	}
	void TearDown() override
	{
		if (bus0 != nullptr) {
			EXPECT_EQ(device_detach(bus0), 0);
		}
		if (host != nullptr)
			device_delete_child(root_bus, host);
		devclass_delete_driver(dc_pci, &pcib_driver);
		devclass_delete_driver(dc_pcib, &pci_driver);
		devclass_delete_driver(dc_m, &pci_driver);
		pci_vendordata = nullptr;
		pci_vendordata_size = 0;
		busfix::drain();
		bootverbose = 0;
		cfgmech = 0;
		kfix::leave();
	}
	// Attaches the model bridge and the bus below it.
	void attach()
	{
		host = device_add_child(root_bus, "pcibm", 0);
		ASSERT_NE(host, nullptr);
		ASSERT_EQ(device_set_driver(host, &m_driver), 0);
		bus0 = device_add_child(host, "pci", -1);
		ASSERT_NE(bus0, nullptr);
		ASSERT_EQ(device_probe_and_attach(bus0), 0);
	}
	struct pci_devinfo *dinfo(int b, int s, int f)
	{
		return pci_find_dinfo((uint8_t)b, (uint8_t)s, (uint8_t)f);
	}
	device_t child(int b, int s, int f)
	{
		return pci_find_bsf((uint8_t)b, (uint8_t)s, (uint8_t)f);
	}
	static struct resource_list_entry *entry(struct pci_devinfo *d, int type,
						 int rid)
	{
		return resource_list_find(&d->resources, type, rid);
	}
};

// ---- enumeration and records ----

TEST_F(Pci, ScanFollowsHeaderTypesAndFillsRecords)
{
	m.add(0, 0, 0, Func(0x8086, 0x1237, 6, 0));
	// Header type 3: the slot is skipped although function 1 answers.
	m.add(0, 1, 0, Func(0x1234, 0x0001, 2, 0, 3));
	m.add(0, 1, 1, Func(0x1234, 0x0002, 2, 0));
	// Not multi-function: function 2 is never read.
	m.add(0, 2, 0, Func(0x1234, 0x0003, 2, 0));
	m.add(0, 2, 2, Func(0x1234, 0x0004, 2, 0));
	// Multi-function: both read.
	m.add(0, 3, 0, Func(0x1234, 0x0005, 2, 0, 0x80));
	m.add(0, 3, 5, Func(0x1234, 0x0006, 2, 0));
	// An old bridge reporting header 0: treated as type 1.
	Func &old = m.add(0, 4, 0, Func(0x1011, 0x0001, 6, 4, 0));
	old.w(PCIR_SUBVEND_1, 0xabcd, 2);
	old.w(PCIR_SUBDEV_1, 0x1111, 2);
	uint32_t gen = pci_generation, n = pci_numdevs;
	attach();
	EXPECT_EQ(pci_numdevs - n, 5u);
	EXPECT_EQ(pci_generation - gen, 5u);
	EXPECT_EQ(child(0, 1, 0), nullptr);
	EXPECT_EQ(child(0, 1, 1), nullptr);
	EXPECT_EQ(child(0, 2, 2), nullptr);
	ASSERT_NE(child(0, 3, 5), nullptr);
	EXPECT_EQ(dinfo(0, 3, 0)->cfg.mfdev, 1);
	struct pci_devinfo *d = dinfo(0, 4, 0);
	EXPECT_EQ(d->cfg.hdrtype, 1);
	EXPECT_EQ(d->cfg.bar_count, 2);
	EXPECT_EQ(d->cfg.subvendor, 0xabcd);
	EXPECT_EQ(d->conf.pc_hdr, 1);
	EXPECT_EQ(d->conf.pc_subdevice, 0x1111);
	EXPECT_EQ(pci_find_device(0x1234, 0x0006), child(0, 3, 5));
}

TEST_F(Pci, InstanceVariables)
{
	Func &f = m.add(0, 5, 0, Func(0x8086, 0x1229, 2, 0));
	f.w(PCIR_SUBVEND_0, 0x8086, 2);
	f.w(PCIR_SUBDEV_0, 0x0001, 2);
	f.w(PCIR_REVID, 8, 1);
	f.w(PCIR_PROGIF, 0, 1);
	attach();
	device_t c = child(0, 5, 0);
	ASSERT_NE(c, nullptr);
	struct {
		int ivar;
		uintptr_t want;
	} rows[] = {{PCI_IVAR_SUBVENDOR, 0x8086}, {PCI_IVAR_SUBDEVICE, 1},
		    {PCI_IVAR_VENDOR, 0x8086},    {PCI_IVAR_DEVICE, 0x1229},
		    {PCI_IVAR_DEVID, 0x12298086}, {PCI_IVAR_CLASS, 2},
		    {PCI_IVAR_REVID, 8},          {PCI_IVAR_SLOT, 5},
		    {PCI_IVAR_IRQ, 255}};
	for (auto &r : rows) {
		uintptr_t v = 1234;
		EXPECT_EQ(BUS_READ_IVAR(bus0, c, r.ivar, &v), 0) << r.ivar;
		EXPECT_EQ(v, r.want) << r.ivar;
	}
	uintptr_t v = 7;
	EXPECT_EQ(BUS_READ_IVAR(bus0, c, PCI_IVAR_ETHADDR, &v), EINVAL);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(BUS_READ_IVAR(bus0, c, 20, &v), ENOENT);
	EXPECT_EQ(BUS_WRITE_IVAR(bus0, c, PCI_IVAR_VENDOR, 1), EINVAL);
	EXPECT_EQ(BUS_WRITE_IVAR(bus0, c, PCI_IVAR_ETHADDR, 1), EINVAL);
	EXPECT_EQ(BUS_WRITE_IVAR(bus0, c, 15, 1), ENOENT);
	// The function number written is the one the bus uses from then on.
	m.add(0, 5, 3, Func(0x8086, 0x7777, 2, 0));
	EXPECT_EQ(BUS_WRITE_IVAR(bus0, c, PCI_IVAR_FUNCTION, 3), 0);
	EXPECT_EQ(pci_read_config(c, PCIR_DEVICE, 2), 0x7777u);
	BUS_WRITE_IVAR(bus0, c, PCI_IVAR_FUNCTION, 0);
	char buf[128];
	BUS_CHILD_PNPINFO_STR(bus0, c, buf, sizeof(buf));
	EXPECT_STREQ(buf, "vendor=0x8086 device=0x1229 subvendor=0x8086 "
			  "subdevice=0x0001 class=0x020000");
	BUS_CHILD_LOCATION_STR(bus0, c, buf, sizeof(buf));
	EXPECT_STREQ(buf, "slot=5 function=0");
}

// ---- the capability walk ----

struct ArrayReader {
	uint8_t cfg[256] = {};
	static uint32_t read(void *arg, int reg, int width)
	{
		auto *a = (ArrayReader *)arg;
		uint32_t v = 0;
		for (int i = 0; i < width; i++)
			v |= (uint32_t)a->cfg[(reg + i) & 0xff] << (8 * i);
		return v;
	}
};

TEST(PciCaps, WalkStopsOnLoopsAndKeepsFirstPowerLastMsi)
{
	ArrayReader a;
	a.cfg[PCIR_CAP_PTR] = 0x40;
	// PM at 0x40 -> PM at 0x50 -> MSI at 0x60 -> MSI at 0x70 -> back to 0x40.
	a.cfg[0x40] = PCIY_PMG; a.cfg[0x41] = 0x50; a.cfg[0x42] = 0x02;
	a.cfg[0x43] = 0x06;
	a.cfg[0x50] = PCIY_PMG; a.cfg[0x51] = 0x60; a.cfg[0x52] = 0x03;
	a.cfg[0x60] = PCIY_MSI; a.cfg[0x61] = 0x70; a.cfg[0x62] = 0x06;
	a.cfg[0x70] = PCIY_MSI; a.cfg[0x71] = 0x40; a.cfg[0x72] = 0x86;
	struct pci_cfgreader rd = {ArrayReader::read, &a};
	struct pci_cfg cfg = {};
	pci_walk_extcap(&rd, &cfg);   // must return
	EXPECT_EQ(cfg.pm_caps, 0x0602);
	EXPECT_EQ(cfg.pm_csr_reg, 0x44);
	EXPECT_EQ(cfg.pm_data_reg, 0x47);   // next capability 16 bytes on
	EXPECT_EQ(cfg.msi_cap_offset, 0x70);
	EXPECT_EQ(cfg.msi_max_messages, 8);
	EXPECT_EQ(cfg.msi_data_value, 12);   // 64-bit address
	// A capability pointing at itself, and one pointing below 0x40.
	for (uint8_t next : {(uint8_t)0x40, (uint8_t)0x10, (uint8_t)0xfe}) {
		ArrayReader b;
		b.cfg[PCIR_CAP_PTR] = 0x40;
		b.cfg[0x40] = 9;
		b.cfg[0x41] = next;
		b.cfg[0xfe] = PCIY_MSI;   // would be taken if the walk went on
		struct pci_cfgreader rb = {ArrayReader::read, &b};
		struct pci_cfg c2 = {};
		pci_walk_extcap(&rb, &c2);
		EXPECT_EQ(c2.msi_cap_offset, 0);
	}
	// A capability whose registers would run past the 256-byte space is
	// not taken (at 0xfc the status register's offset wrapped to 0).
	const struct {
		int at, id, ctrl;
		bool taken;
	} ends[] = {{0xfc, PCIY_PMG, 0, false}, {0xf8, PCIY_PMG, 0, true},
		    {0xf8, PCIY_MSI, 0x80, false}, {0xf0, PCIY_MSI, 0x80, true},
		    {0xf8, PCIY_MSI, 0, false}, {0xf4, PCIY_MSI, 0, true}};
	for (const auto &e : ends) {
		ArrayReader d;
		d.cfg[PCIR_CAP_PTR] = (uint8_t)e.at;
		d.cfg[e.at] = (uint8_t)e.id;
		d.cfg[e.at + 2] = (uint8_t)e.ctrl;
		d.cfg[e.at + 3] = 0x06;
		struct pci_cfgreader rdd = {ArrayReader::read, &d};
		struct pci_cfg c = {};
		pci_walk_extcap(&rdd, &c);
		if (e.id == PCIY_PMG) {
			EXPECT_EQ(c.pm_caps != 0, e.taken) << e.at;
			if (e.taken) {
				EXPECT_EQ(c.pm_csr_reg, e.at + 4);
			}
		} else {
			EXPECT_EQ(c.msi_cap_offset, e.taken ? e.at : 0) << e.at;
		}
	}
	// A CardBus header keeps its pointer at 0x14; type 3 has none.
	ArrayReader c;
	c.cfg[PCIR_CAP_PTR_2] = 0x80;
	c.cfg[0x80] = PCIY_MSI;
	struct pci_cfgreader rc = {ArrayReader::read, &c};
	struct pci_cfg c3 = {};
	c3.hdrtype = 2;
	pci_walk_extcap(&rc, &c3);
	EXPECT_EQ(c3.msi_cap_offset, 0x80);
	struct pci_cfg c4 = {};
	c4.hdrtype = 3;
	pci_walk_extcap(&rc, &c4);
	EXPECT_EQ(c4.msi_cap_offset, 0);
}

// ---- BAR sizing and resources ----

TEST(PciBars, DecodingTables)
{
	const uint8_t types[16] = {1, 4, 1, 0, 1, 4, 0, 0, 3, 4, 3, 0, 3, 4, 0, 0};
	for (uint32_t i = 0; i < 16; i++)
		EXPECT_EQ(pci_maptype(0xfff00000 | i), types[i]) << i;
	EXPECT_EQ(pci_mapbase(0xe001), 0xe000u);
	EXPECT_EQ(pci_mapbase(0xfebf000c), 0xfebf0000u);
	EXPECT_EQ(pci_mapsize(0xffffff01), 8);
	EXPECT_EQ(pci_mapsize(0xfffff000), 12);
	EXPECT_EQ(pci_mapsize(0), 0);
	const int ranges[8] = {32, 32, 20, 0, 64, 32, 0, 0};
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_EQ(pci_maprange(i), ranges[i]) << i;
}

TEST_F(Pci, BarSizingRows)
{
	Func f(0x1af4, 0x1000, 2, 0);
	f.bar(0x10, 0x4000, 0x4, 0xfebf0000);   // 64-bit memory
	f.w(0x18, 0xfe000000, 4);               // does not respond
	f.readonly[0x18] = true;
	f.bar(0x1c, 2, 0x1, 0xc000);            // 2-byte I/O: ignored
	f.bar(0x20, 4, 0x1, 0xc010);            // 4-byte I/O: listed
	f.bar(0x24, 0x1000, 0x0, 0xfffff000);   // base equal to all ones
	m.add(0, 3, 0, f);
	attach();
	struct pci_devinfo *d = dinfo(0, 3, 0);
	ASSERT_NE(d, nullptr);
	int n = 0;
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, &d->resources, link) n++;
	EXPECT_EQ(n, 2);
	EXPECT_EQ(entry(d, SYS_RES_IOPORT, 0x1c), nullptr);
	ASSERT_NE(entry(d, SYS_RES_IOPORT, 0x20), nullptr);
	EXPECT_EQ(entry(d, SYS_RES_IOPORT, 0x20)->start, 0xc010ul);
	rle = entry(d, SYS_RES_MEMORY, 0x10);
	ASSERT_NE(rle, nullptr);
	EXPECT_EQ(rle->start, 0xfebf0000ul);
	EXPECT_EQ(rle->count, 0x4000ul);
	ASSERT_NE(rle->res, nullptr);
	EXPECT_EQ(entry(d, SYS_RES_MEMORY, 0x14), nullptr);
	// A base equal to the all-ones read-back looks unresponsive; forced,
	// it is unassigned and placed anywhere.
	EXPECT_EQ(entry(d, SYS_RES_MEMORY, 0x24), nullptr);
	EXPECT_EQ(pci_add_map(host, bus0, child(0, 3, 0), 0, 3, 0, 0x24,
			      &d->resources, 1, 0),
		  1);
	rle = entry(d, SYS_RES_MEMORY, 0x24);
	ASSERT_NE(rle, nullptr);
	ASSERT_NE(rle->res, nullptr);
	EXPECT_EQ(rle->count, 0x1000ul);
	u_long placed = rman_get_start(rle->res);
	EXPECT_NE(placed, 0xfffff000ul);
	EXPECT_EQ(m.find(0, 3, 0)->r(0x24, 4), (uint32_t)placed);
	EXPECT_TRUE(m.find(0, 3, 0)->r(PCIR_COMMAND, 2) & PCIM_CMD_MEMEN);
}

// The sizing rows at their edges: the smallest memory BAR decoding can
// show (16 bytes) is listed; a BAR whose low bits name no type is
// reported and taken as I/O; a 64-bit BAR the firmware put above 4 GB,
// out of this kernel's reach, is placed anew below it like an unassigned
// one, its upper half cleared.
TEST_F(Pci, BarSizingEdges)
{
	Func f(0x1af4, 0x1001, 2, 0);
	f.bar(0x10, 0x10, 0x0, 0xfebf1000);     // 16-byte memory
	f.bar(0x14, 0x100, 0x4, 0x0);           // 64-bit memory above 4 GB
	f.w(0x18, 1, 4);                        // its upper half
	f.bar(0x1c, 0x100, 0x6, 0xfebf2000);    // low bits 0110: no type
	f.bar(0x20, 0x1000, 0x4, 0xfebf4000);   // 64-bit memory below 4 GB
	m.add(0, 3, 0, f);
	fake::console.clear();
	attach();
	struct pci_devinfo *d = dinfo(0, 3, 0);
	ASSERT_NE(d, nullptr);
	struct resource_list_entry *rle = entry(d, SYS_RES_MEMORY, 0x10);
	ASSERT_NE(rle, nullptr);
	EXPECT_EQ(rle->start, 0xfebf1000ul);
	EXPECT_EQ(rle->count, 0x10ul);

	rle = entry(d, SYS_RES_MEMORY, 0x14);
	ASSERT_NE(rle, nullptr);
	ASSERT_NE(rle->res, nullptr);
	EXPECT_EQ(rle->count, 0x100ul);
	u_long placed = rman_get_start(rle->res);
	EXPECT_NE(placed, 0ul);
	EXPECT_EQ(m.find(0, 3, 0)->r(0x14, 4), (uint32_t)placed | 0x4);
	EXPECT_EQ(m.find(0, 3, 0)->r(0x18, 4), 0u);
	EXPECT_EQ(entry(d, SYS_RES_MEMORY, 0x18), nullptr);
	EXPECT_EQ(entry(d, SYS_RES_IOPORT, 0x18), nullptr);

	EXPECT_NE(fake::console.find("Error at 00.03.00 reg 1c, wrong bar type.  map febf2006, type 0\n"),
		  std::string::npos)
	    << fake::console;
	EXPECT_EQ(entry(d, SYS_RES_MEMORY, 0x1c), nullptr);
	EXPECT_NE(entry(d, SYS_RES_IOPORT, 0x1c), nullptr);

	// Its upper half zero: the firmware's place is kept.
	rle = entry(d, SYS_RES_MEMORY, 0x20);
	ASSERT_NE(rle, nullptr);
	EXPECT_EQ(rle->start, 0xfebf4000ul);
	EXPECT_EQ(rle->count, 0x1000ul);
}

TEST_F(Pci, QuirkRegisterAndAtaLegacyRanges)
{
	m.add(0, 1, 0, Func(0x8086, 0x7113, 6, 0x80, 0x80)).bar(0x90, 0x10, 1, 0x5000);
	Func &ata = m.add(0, 1, 1, Func(0x8086, 0x7111, 1, 1));
	ata.w(PCIR_PROGIF, 0x80, 1);   // bus master, both channels legacy
	ata.bar(0x20, 0x10, 1, 0xc000);
	attach();
	EXPECT_NE(entry(dinfo(0, 1, 0), SYS_RES_IOPORT, 0x90), nullptr);
	struct pci_devinfo *d = dinfo(0, 1, 1);
	struct {
		int rid;
		u_long start, count;
	} rows[] = {{0x10, 0x1f0, 8}, {0x14, 0x3f6, 1}, {0x18, 0x170, 8},
		    {0x1c, 0x376, 1}, {0x20, 0xc000, 0x10}};
	// The model's I/O space starts at 0x1000, so the legacy ranges stay
	// in the list unallocated; their positions are what counts here.
	for (auto &r : rows) {
		struct resource_list_entry *rle = entry(d, SYS_RES_IOPORT, r.rid);
		ASSERT_NE(rle, nullptr) << r.rid;
		EXPECT_EQ(rle->start, r.start) << r.rid;
		EXPECT_EQ(rle->count, r.count) << r.rid;
	}
}

// A bus-master ATA controller with one channel native and the other
// legacy, each way round: a native channel's two BARs are sized like any
// BAR, a legacy one takes the fixed ranges, and BARs 0x20 and 0x24 are
// always sized.
TEST_F(Pci, AtaChannelsNativeAndLegacy)
{
	const struct {
		uint8_t progif;
		bool prim_native, sec_native;
	} rows[] = {{0x81, true, false}, {0x84, false, true}, {0x85, true, true}};
	// One controller per row, in slots 1 to 3, the firmware's ports apart.
	for (int i = 0; i < 3; i++) {
		Func &ata = m.add(0, 1 + i, 0, Func(0x8086, 0x7111, 1, 1));
		ata.w(PCIR_PROGIF, rows[i].progif, 1);
		u_int io = 0xd000 + 0x100 * (u_int)i;
		ata.bar(0x10, 8, 1, io);
		ata.bar(0x14, 4, 1, io + 0x10);
		ata.bar(0x18, 8, 1, io + 0x20);
		ata.bar(0x1c, 4, 1, io + 0x30);
		ata.bar(0x20, 0x10, 1, io + 0x40);
		ata.bar(0x24, 0x400, 0, 0xfebf0000 + 0x1000 * (u_int)i);
	}
	attach();
	for (int i = 0; i < 3; i++) {
		const auto &r = rows[i];
		SCOPED_TRACE(r.progif);
		struct pci_devinfo *d = dinfo(0, 1 + i, 0);
		ASSERT_NE(d, nullptr);
		u_long io = 0xd000 + 0x100 * (u_long)i;
		const struct {
			int rid;
			bool native;
			u_long native_start, native_count, legacy_start, legacy_count;
		} ch[] = {{0x10, r.prim_native, io, 8, 0x1f0, 8},
			  {0x14, r.prim_native, io + 0x10, 4, 0x3f6, 1},
			  {0x18, r.sec_native, io + 0x20, 8, 0x170, 8},
			  {0x1c, r.sec_native, io + 0x30, 4, 0x376, 1}};
		for (const auto &c : ch) {
			struct resource_list_entry *rle = entry(d, SYS_RES_IOPORT, c.rid);
			ASSERT_NE(rle, nullptr) << c.rid;
			EXPECT_EQ(rle->start, c.native ? c.native_start : c.legacy_start) << c.rid;
			EXPECT_EQ(rle->count, c.native ? c.native_count : c.legacy_count) << c.rid;
		}
		ASSERT_NE(entry(d, SYS_RES_IOPORT, 0x20), nullptr);
		EXPECT_EQ(entry(d, SYS_RES_IOPORT, 0x20)->start, io + 0x40);
		ASSERT_NE(entry(d, SYS_RES_MEMORY, 0x24), nullptr);
		EXPECT_EQ(entry(d, SYS_RES_MEMORY, 0x24)->start, 0xfebf0000ul + 0x1000 * (u_long)i);
	}
}

// Only a bus-master IDE function takes the ATA rules: an IDE function
// without the bus-master bit and another storage function with it have
// their BARs sized as any (unassigned ones left out), no legacy ranges.
TEST_F(Pci, AtaRulesOnlyForBusMasterIde)
{
	const struct {
		uint8_t sub, progif;
	} rows[] = {{1, 0x00}, {0, 0x80}, {4, 0x80}};
	for (int i = 0; i < 3; i++) {
		Func &f = m.add(0, 1 + i, 0, Func(0x8086, 0x7111, 1, rows[i].sub));
		f.w(PCIR_PROGIF, rows[i].progif, 1);
		f.bar(0x10, 8, 1, 0);
		f.bar(0x14, 4, 1, 0);
	}
	attach();
	for (int i = 0; i < 3; i++) {
		struct pci_devinfo *d = dinfo(0, 1 + i, 0);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(entry(d, SYS_RES_IOPORT, 0x10), nullptr) << i;
		EXPECT_EQ(entry(d, SYS_RES_IOPORT, 0x14), nullptr) << i;
	}
}

TEST_F(Pci, LazyAllocationTurnsDecodingOn)
{
	Func f(0x1af4, 0x1001, 2, 0);
	f.bar(0x10, 0x100, 0x0, 0);   // memory BAR the firmware left at 0
	f.bar(0x14, 0x20, 0x1, 0);    // I/O BAR likewise
	m.add(0, 4, 0, f);
	attach();
	device_t c = child(0, 4, 0);
	struct pci_devinfo *d = dinfo(0, 4, 0);
	EXPECT_EQ(entry(d, SYS_RES_MEMORY, 0x10), nullptr);
	EXPECT_EQ(m.find(0, 4, 0)->r(PCIR_COMMAND, 2) & PCIM_CMD_MEMEN, 0u);
	int rid = 0x10;
	struct resource *r = bus_alloc_resource(c, SYS_RES_MEMORY, &rid, 0, ~0ul,
						1, RF_ACTIVE);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(rman_get_size(r), 0x100ul);
	EXPECT_EQ(rman_get_start(r) & 0xff, 0ul);   // aligned to its size
	EXPECT_EQ(m.find(0, 4, 0)->r(0x10, 4), (uint32_t)rman_get_start(r));
	EXPECT_TRUE(m.find(0, 4, 0)->r(PCIR_COMMAND, 2) & PCIM_CMD_MEMEN);
	ASSERT_NE(entry(d, SYS_RES_MEMORY, 0x10), nullptr);
	// Asking for the I/O BAR as memory fails and leaves it as it was.
	rid = 0x14;
	EXPECT_EQ(bus_alloc_resource(c, SYS_RES_MEMORY, &rid, 0, ~0ul, 1, 0),
		  nullptr);
	EXPECT_EQ(m.find(0, 4, 0)->r(0x14, 4), 1u);
	EXPECT_EQ(bus_release_resource(c, SYS_RES_MEMORY, 0x10, r), 0);
	// Bus mastering.
	pci_enable_busmaster(c);
	EXPECT_TRUE(m.find(0, 4, 0)->r(PCIR_COMMAND, 2) & PCIM_CMD_BUSMASTEREN);
	pci_disable_busmaster(c);
	EXPECT_FALSE(m.find(0, 4, 0)->r(PCIR_COMMAND, 2) & PCIM_CMD_BUSMASTEREN);
	EXPECT_EQ(pci_enable_io(c, SYS_RES_IRQ), EINVAL);
}

TEST_F(Pci, InterruptTunableRoutingAndFirmware)
{
	kfix::EnvBlock env;
	env.load({"hw.pci0.3.INTA.irq=11", "hw.pci0.4.INTA.irq=255",
		  "hw.pci0.5.INTA.irq=0", "hw.pci0.7.INTA.irq=254", "hw.pci0.8.INTB.irq=1",
		  "hw.pci0.9.INTA.irq=9"});
	for (int s : {3, 4, 5, 6, 7, 8, 9}) {
		Func &f = m.add(0, s, 0, Func(0x1af4, (uint16_t)s, 2, 0));
		f.w(PCIR_INTPIN, 1, 1);
		f.w(PCIR_INTLINE, 10, 1);
	}
	m.find(0, 6, 0)->w(PCIR_INTLINE, 255, 1);   // no firmware line
	m.find(0, 8, 0)->w(PCIR_INTPIN, 2, 1);      // pin B: its own tunable
	m.find(0, 9, 0)->w(PCIR_INTPIN, 0, 1);      // no pin: the tunable is not read
	attach();
	// The range's ends, 254 and 1, are IRQs too; the pin's letter names it.
	EXPECT_EQ(dinfo(0, 7, 0)->cfg.irq, 254);
	EXPECT_EQ(dinfo(0, 8, 0)->cfg.irq, 1);
	EXPECT_EQ(dinfo(0, 9, 0)->cfg.irq, 10);
	EXPECT_EQ(entry(dinfo(0, 9, 0), SYS_RES_IRQ, 0), nullptr);
	// Slot 3: the tunable wins and is written back.
	EXPECT_EQ(dinfo(0, 3, 0)->cfg.irq, 11);
	EXPECT_EQ(m.find(0, 3, 0)->r(PCIR_INTLINE, 1), 11u);
	// Slots 4 and 5: tunables 255 and 0 mean nothing; routing gives 17.
	EXPECT_EQ(dinfo(0, 4, 0)->cfg.irq, 17);
	EXPECT_EQ(dinfo(0, 5, 0)->cfg.irq, 17);
	struct resource_list_entry *rle = entry(dinfo(0, 4, 0), SYS_RES_IRQ, 0);
	ASSERT_NE(rle, nullptr);
	EXPECT_EQ(rle->start, 17ul);
	// Slot 6: no line at enumeration; the driver's request routes it.
	EXPECT_EQ(entry(dinfo(0, 6, 0), SYS_RES_IRQ, 0), nullptr);
	int rid = 0;
	struct resource *r = bus_alloc_resource(child(0, 6, 0), SYS_RES_IRQ,
						&rid, 0, ~0ul, 1, RF_SHAREABLE);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(rman_get_start(r), 17ul);
	bus_release_resource(child(0, 6, 0), SYS_RES_IRQ, 0, r);
}

// ---- bridges ----

// Bus 0: host bridge at 0, bridge A at slot 2 (bus 1); bus 1: bridge B at
// slot 3 (bus 2) and a NIC at slot 1; bus 2: a NIC at slot 0.
void add_bridge(Model &m, int b, int s, int sec, int sub)
{
	Func &br = m.add(b, s, 0, Func(0x1b36, 0x0001, 6, 4, 1));
	br.w(PCIR_COMMAND, PCIM_CMD_PORTEN | PCIM_CMD_MEMEN, 2);
	br.w(PCIR_SECBUS_1, (uint32_t)sec, 1);
	br.w(PCIR_SUBBUS_1, (uint32_t)sub, 1);
	br.w(PCIR_IOBASEL_1, 0xd0, 1);
	br.w(PCIR_IOLIMITL_1, 0xd0, 1);
	br.w(PCIR_MEMBASE_1, 0xfe00, 2);
	br.w(PCIR_MEMLIMIT_1, 0xfe0f, 2);
}

TEST_F(Pci, BridgesSwizzleAndClimb)
{
	m.add(0, 0, 0, Func(0x8086, 0x1237, 6, 0));
	add_bridge(m, 0, 2, 1, 2);
	add_bridge(m, 1, 3, 2, 2);
	Func &nic = m.add(1, 1, 0, Func(0x8086, 0x1229, 2, 0));
	nic.w(PCIR_INTPIN, 1, 1);
	nic.w(PCIR_INTLINE, 10, 1);
	nic.bar(0x10, 0x1000, 0, 0xfe001000);
	Func &nic2 = m.add(2, 0, 0, Func(0x8086, 0x1229, 2, 0));
	nic2.w(PCIR_INTPIN, 2, 1);
	nic2.w(PCIR_INTLINE, 10, 1);
	attach();
	ASSERT_NE(child(1, 1, 0), nullptr);
	ASSERT_NE(child(2, 0, 0), nullptr);
	// Slot 1 pin A reaches the host as pin B of bridge A's slot-2 side.
	device_t bra = child(0, 2, 0);
	std::string bra_name = device_get_nameunit(bra);
	// Slot 1 pin A behind bridge A reaches the host as A's pin B; slot 0
	// pin B behind B is B's pin B, which is A's pin A (B sits in slot 3).
	std::vector<std::pair<std::string, int>> want = {{bra_name, 2},
							 {bra_name, 1}};
	EXPECT_EQ(m.routed, want);
	EXPECT_EQ(dinfo(1, 1, 0)->cfg.irq, 18);
	EXPECT_EQ(dinfo(2, 0, 0)->cfg.irq, 17);
	// The NIC's BAR lies in bridge A's memory window.
	EXPECT_NE(entry(dinfo(1, 1, 0), SYS_RES_MEMORY, 0x10)->res, nullptr);
	// Upstream bridges, nearest first, then the host bridge.
	struct pci_cfg probe = {};
	probe.bus = 2;
	struct pci_cfg *p = pci_devlist_get_parent(&probe);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->bus, 1);
	EXPECT_EQ(p->slot, 3);
	p = pci_devlist_get_parent(p);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->bus, 0);
	EXPECT_EQ(p->slot, 2);
	p = pci_devlist_get_parent(p);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->subclass, PCIS_BRIDGE_HOST);
	probe.bus = 9;
	EXPECT_EQ(pci_devlist_get_parent(&probe), nullptr);
}

// The $PIR bridge driver claims a PCI-PCI bridge only when the parsed
// table has entries for its secondary bus (the table of pir_tables.py
// covers buses 0 and 1).
TEST_F(Pci, PirBridgeProbeRows)
{
	m.add(0, 0, 0, Func(0x8086, 0x1237, 6, 0));
	add_bridge(m, 0, 2, 1, 1);
	add_bridge(m, 0, 3, 2, 2);
	add_bridge(m, 0, 5, 0, 0);
	m.add(0, 4, 0, Func(0x8086, 0x1234, 6, 0)).w(PCIR_SECBUS_1, 1, 1);
	m.add(0, 6, 0, Func(0x8086, 0x1229, 2, 0)).w(PCIR_SECBUS_1, 1, 1);
	attach();
	pci_route_table = (struct PIR_table *)pir_basic.data();
	pci_route_count = (int)(pir_basic.size() - sizeof(struct PIR_header)) / 16;
	struct {
		int slot, parsed, want;
	} rows[] = {
	    {2, 1, -2000},   // bus 1 in the table
	    {3, 1, ENXIO},   // bus 2 is not
	    {5, 1, ENXIO},   // no secondary bus
	    {4, 1, ENXIO},   // a host bridge, whatever its byte 0x19
	    {6, 1, ENXIO},   // no bridge at all
	    {2, 0, ENXIO},   // the table not parsed yet
	};
	for (auto r : rows) {
		SCOPED_TRACE(r.slot);
		pir_parsed = r.parsed;
		EXPECT_EQ(pcibios_pcib_probe(child(0, r.slot, 0)), r.want);
	}
	EXPECT_STREQ(device_get_desc(child(0, 2, 0)), "PCIBIOS PCI-PCI bridge");
	pci_route_table = nullptr;
	pir_parsed = 1;
	EXPECT_EQ(pcibios_pcib_probe(child(0, 2, 0)), ENXIO) << "no table";
	pci_route_count = 0;
	pir_parsed = 0;
}

TEST(PciBridge, SwizzleRows)
{
	// slot, pin -> primary-side pin
	int rows[][3] = {{0, 1, 1}, {1, 1, 2}, {2, 2, 4}, {3, 2, 1}, {3, 4, 3}};
	for (auto &r : rows)
		EXPECT_EQ(pcib_swizzle(r[0], r[1]), r[2]) << r[0] << " " << r[1];
}

class PciWindows : public ::testing::Test {
protected:
	struct pcib_softc sc = {};
	device_t dev = nullptr;
	void SetUp() override
	{
		busfix::enter();
		dev = device_add_child(root_bus, "wintest", -1);
		sc.dev = dev;
		fake::console.clear();
	}
	void TearDown() override
	{
		device_delete_child(root_bus, dev);
		kfix::leave();
	}
};

TEST_F(PciWindows, IoRows)
{
	sc.io_base = 0xd000;
	sc.io_limit = 0xdfff;
	struct {
		uint16_t bctl;
		uint32_t flags;
		u_long start, end;
		int ok;
		u_long want_start, want_end;
	} rows[] = {
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3c0, 0x3df, 1, 0x3c0, 0x3df},
	    {0, 0, 0x3c0, 0x3df, 0, 0xd000, 0x3df},
	    {0, 0, 0xd100, 0xd1ff, 1, 0xd100, 0xd1ff},
	    {0, 0, 0, ~0ul, 1, 0xd000, 0xdfff},
	    {0, PCIB_SUBTRACTIVE, 0x3c0, 0x3df, 1, 0x3c0, 0x3df},
	    {0, PCIB_SUBTRACTIVE, 0, ~0ul, 1, 0xd000, 0xdfff},
	    // The window's own ends are inside it.
	    {0, 0, 0xd000, 0xdfff, 1, 0xd000, 0xdfff},
	    {0, 0, 0xd000, 0xd000, 1, 0xd000, 0xd000},
	    {0, 0, 0xdfff, 0xdfff, 1, 0xdfff, 0xdfff},
	    // Narrowed to one port: refused (start must stay below end).
	    {0, 0, 0xcff0, 0xd000, 0, 0xd000, 0xd000},
	    // The two VGA ranges, ends included, and one port past either end.
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3b0, 0x3bb, 1, 0x3b0, 0x3bb},
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3af, 0x3bb, 0, 0xd000, 0x3bb},
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3b0, 0x3bc, 0, 0xd000, 0x3bc},
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3bf, 0x3df, 0, 0xd000, 0x3df},
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3c0, 0x3e0, 0, 0xd000, 0x3e0},
	    // Across both ranges, or ending in one from below: not VGA.
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3b0, 0x3df, 0, 0xd000, 0x3df},
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3a0, 0x3df, 0, 0xd000, 0x3df},
	    {PCIB_BCR_VGA_ENABLE, 0, 0x3a0, 0x3bb, 0, 0xd000, 0x3bb},
	};
	for (auto &r : rows) {
		sc.bridge_control = r.bctl;
		sc.flags = r.flags;
		u_long s = r.start, e = r.end;
		fake::console.clear();
		EXPECT_EQ(pcib_check_io(&sc, dev, &s, &e), r.ok) << r.start;
		EXPECT_EQ(s, r.want_start) << r.start;
		EXPECT_EQ(e, r.want_end) << r.start;
	}
	// The refused row printed both messages.
	sc.bridge_control = 0;
	sc.flags = 0;
	u_long s = 0x3c0, e = 0x3df;
	fake::console.clear();
	pcib_check_io(&sc, dev, &s, &e);
	EXPECT_NE(fake::console.find("ioport: end (3df) < start (d000)"),
		  std::string::npos);
	EXPECT_NE(fake::console.find("requested unsupported I/O range"),
		  std::string::npos);
	// A range narrowed to start == end is refused without the reversed
	// range line; an accepted one is reported only when booting verbosely.
	s = 0xcff0;
	e = 0xd000;
	fake::console.clear();
	EXPECT_EQ(pcib_check_io(&sc, dev, &s, &e), 0);
	EXPECT_EQ(fake::console.find("ioport: end"), std::string::npos) << fake::console;
	EXPECT_NE(fake::console.find("requested unsupported I/O range 0xd000-0xd000 "
				     "(decoding 0xd000-0xdfff)"),
		  std::string::npos)
	    << fake::console;
	s = 0xd100;
	e = 0xd1ff;
	int verbose = bootverbose;
	bootverbose = 0;
	fake::console.clear();
	EXPECT_EQ(pcib_check_io(&sc, dev, &s, &e), 1);
	EXPECT_EQ(fake::console, "");
	bootverbose = 1;
	EXPECT_EQ(pcib_check_io(&sc, dev, &s, &e), 1);
	bootverbose = verbose;
	EXPECT_NE(fake::console.find("requested I/O range 0xd100-0xd1ff: in range\n"),
		  std::string::npos)
	    << fake::console;
}

TEST_F(PciWindows, MemoryRows)
{
	sc.mem_base = 0xf0000000;
	sc.mem_limit = 0xf00fffff;
	struct {
		uint32_t pf_base, pf_limit;
		uint16_t bctl;
		u_int flags;
		u_long start, end;
		int ok;
		u_long want_start, want_end;
	} rows[] = {
	    {0, 0xfffff, 0, 0, 0, ~0ul, 1, 0xf0000000, 0xf00fffff},
	    {0, 0xfffff, 0, RF_PREFETCHABLE, 0, ~0ul, 0, 0, ~0ul},
	    {0xe0000000, 0xe00fffff, 0, RF_PREFETCHABLE, 0, ~0ul, 1,
	     0xe0000000, 0xe00fffff},
	    {0, 0xfffff, PCIB_BCR_VGA_ENABLE, 0, 0xa0000, 0xbffff, 1, 0xa0000,
	     0xbffff},
	    {0, 0xfffff, 0, 0, 0xf0001000, 0xf0001fff, 1, 0xf0001000,
	     0xf0001fff},
	    // Inside the prefetchable window, asked without the flag: in range.
	    {0xe0000000, 0xe00fffff, 0, 0, 0xe0001000, 0xe0001fff, 1, 0xe0001000,
	     0xe0001fff},
	    // The VGA frame buffer only with the VGA bit, and only inside
	    // 0xa0000-0xbffff: otherwise narrowed to the window, which leaves
	    // the range reversed.
	    {0, 0xfffff, 0, 0, 0xa0000, 0xbffff, 0, 0xf0000000, 0xbffff},
	    {0, 0xfffff, PCIB_BCR_VGA_ENABLE, 0, 0x9ffff, 0xbffff, 0, 0xf0000000,
	     0xbffff},
	    {0, 0xfffff, PCIB_BCR_VGA_ENABLE, 0, 0xa0000, 0xc0000, 0, 0xf0000000,
	     0xc0000},
	    {0, 0xfffff, PCIB_BCR_VGA_ENABLE, 0, 0x90000, 0x9ffff, 0, 0xf0000000,
	     0x9ffff},
	    // Narrowed to one byte: still granted (no start-below-end rule here).
	    {0, 0xfffff, 0, 0, 0xeffff000, 0xf0000000, 1, 0xf0000000, 0xf0000000},
	};
	for (auto &r : rows) {
		sc.pf_base = r.pf_base;
		sc.pf_limit = r.pf_limit;
		sc.bridge_control = r.bctl;
		u_long s = r.start, e = r.end;
		EXPECT_EQ(pcib_check_mem(&sc, dev, &s, &e, r.flags), r.ok)
		    << std::hex << r.start << " " << r.flags;
		EXPECT_EQ(s, r.want_start) << std::hex << r.start;
		EXPECT_EQ(e, r.want_end) << std::hex << r.start;
	}
	// Memory decode off: no windows, a positive-decode bridge refuses.
	struct pcib_softc closed = {};
	closed.dev = dev;
	u_long s = 0xf0000000, e = 0xf0000fff;
	EXPECT_EQ(pcib_check_mem(&closed, dev, &s, &e, 0), 0);
	// Both memory verdicts are said only when booting verbosely.
	int verbose = bootverbose;
	bootverbose = 0;
	fake::console.clear();
	s = 0xf0001000;
	e = 0xf0001fff;
	EXPECT_EQ(pcib_check_mem(&sc, dev, &s, &e, 0), 1);
	s = 0xe0000000;
	e = 0xe0000fff;
	EXPECT_EQ(pcib_check_mem(&closed, dev, &s, &e, 0), 0);
	EXPECT_EQ(fake::console, "");
	bootverbose = 1;
	s = 0xf0001000;
	e = 0xf0001fff;
	EXPECT_EQ(pcib_check_mem(&sc, dev, &s, &e, 0), 1);
	s = 0xe0000000;
	e = 0xe0000fff;
	EXPECT_EQ(pcib_check_mem(&closed, dev, &s, &e, 0), 0);
	bootverbose = verbose;
	EXPECT_NE(fake::console.find("requested memory range 0xf0001000-0xf0001fff: good\n"),
		  std::string::npos)
	    << fake::console;
	EXPECT_NE(fake::console.find("requested unsupported memory range 0xe0000000-0xe0000fff "
				     "(decoding 0x0-0x0, 0x0-0x0)\n"),
		  std::string::npos)
	    << fake::console;

	// A subtractive bridge takes everything; only a request covering a
	// whole window (both ends beyond it) is narrowed, the
	// non-prefetchable one first.
	sc.flags = PCIB_SUBTRACTIVE;
	sc.bridge_control = 0;
	sc.pf_base = 0xe0000000;
	sc.pf_limit = 0xe00fffff;
	struct {
		u_long start, end, want_start, want_end;
	} sub[] = {
	    {0, ~0ul, 0xf0000000, 0xf00fffff},
	    {0x1000, 0x1fff, 0x1000, 0x1fff},
	    {0xf0000000, 0xffffffff, 0xf0000000, 0xffffffff},
	    {0, 0xf00fffff, 0xe0000000, 0xe00fffff},
	    {0xd0000000, 0xe0100000, 0xe0000000, 0xe00fffff},
	    {0xe0000000, 0xe0100000, 0xe0000000, 0xe0100000},
	};
	for (auto &r : sub) {
		u_long ss = r.start, ee = r.end;
		EXPECT_EQ(pcib_check_mem(&sc, dev, &ss, &ee, 0), 1) << std::hex << r.start;
		EXPECT_EQ(ss, r.want_start) << std::hex << r.start;
		EXPECT_EQ(ee, r.want_end) << std::hex << r.start;
	}
}

// What a child asks of a positive-decode bridge goes up only inside its
// windows; interrupts are routed up with the swizzled pin, and said when
// booting verbosely.
TEST_F(Pci, BridgePassesUpOnlyWhatItDecodes)
{
	add_bridge(m, 0, 2, 1, 1);   // I/O 0xd000-0xdfff, memory 0xfe000000-0xfe0fffff
	m.add(1, 1, 0, Func(0x8086, 0x1229, 2, 0));
	attach();
	device_t br = child(0, 2, 0), fn = child(1, 1, 0);
	ASSERT_NE(br, nullptr);
	ASSERT_NE(fn, nullptr);
	struct {
		int type;
		u_long start, end;
		bool granted;
	} rows[] = {
	    {SYS_RES_IOPORT, 0xd200, 0xd23f, true},
	    {SYS_RES_IOPORT, 0x3000, 0x303f, false},
	    {SYS_RES_MEMORY, 0xfe003000, 0xfe003fff, true},
	    {SYS_RES_MEMORY, 0xfd000000, 0xfd000fff, false},   // the host would grant it
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.start);
		int rid = 0x30;
		fake::console.clear();
		struct resource *res = BUS_ALLOC_RESOURCE(br, fn, r.type, &rid, r.start, r.end,
							  r.end - r.start + 1, 0);
		EXPECT_EQ(res != nullptr, r.granted) << fake::console;
		if (res != nullptr) {
			EXPECT_EQ(rman_get_start(res), r.start);
			BUS_RELEASE_RESOURCE(br, fn, r.type, rid, res);
		}
	}

	m.routed.clear();
	int verbose = bootverbose;
	bootverbose = 0;
	fake::console.clear();
	EXPECT_EQ(PCIB_ROUTE_INTERRUPT(br, fn, 1), 18);   // slot 1 pin A: the bridge's pin B
	EXPECT_EQ(fake::console.find("is routed"), std::string::npos);
	bootverbose = 1;
	EXPECT_EQ(PCIB_ROUTE_INTERRUPT(br, fn, 4), 17);   // slot 1 pin D: pin A
	bootverbose = verbose;
	EXPECT_NE(fake::console.find("slot 1 INTD is routed to irq 17\n"), std::string::npos)
	    << fake::console;
	EXPECT_EQ(m.routed.size(), 2u);
}

// The bridge driver bids for class 6 subclass 4 and class 0x0b subclass
// 0x20 and for nothing else.
TEST_F(Pci, BridgeProbeClasses)
{
	struct {
		uint8_t cls, sub;
		bool bridge;
	} rows[] = {
	    {6, 4, true},     {0x0b, 0x20, true}, {0x0b, 0x21, false}, {0x0b, 0x1f, false},
	    {0x0a, 0x20, false}, {0x0c, 0x20, false}, {6, 0x20, false}, {0x0b, 4, false},
	};
	int slot = 1;
	for (auto &r : rows)
		m.add(0, slot++, 0, Func(0x1b36, 0x0001, r.cls, r.sub, 1));
	attach();
	slot = 1;
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << (int)r.cls << "/" << (int)r.sub);
		device_t c = child(0, slot++, 0);
		ASSERT_NE(c, nullptr);
		const char *name = device_get_name(c);
		EXPECT_EQ(name != nullptr && strcmp(name, "pcib") == 0, r.bridge);
		if (r.bridge)
			EXPECT_STREQ(device_get_desc(c), "PCI-PCI bridge");
	}
}

TEST(PciBridge, HostBridgeBusNumbers)
{
	static std::map<int, uint32_t> regs;
	static uint32_t id;
	pci_read_config_fn *rd = [](int, int s, int, int reg, int) -> uint32_t {
		if (reg == 0)
			return id;
		return regs.count(s << 8 | reg) ? regs[s << 8 | reg] : 0;
	};
	uint8_t bus = 0;
	id = 0x00051166;
	regs = {{0x0044, 3}};
	EXPECT_EQ(host_pcib_get_busno(rd, 0, 0, 0, &bus), 1);
	EXPECT_EQ(bus, 3);
	id = 0x84cb8086;
	regs = {{0x10d1, 4}, {0x10d3, 6}};
	EXPECT_EQ(host_pcib_get_busno(rd, 0, 0x13, 0, &bus), 1);
	EXPECT_EQ(bus, 5);
	EXPECT_EQ(host_pcib_get_busno(rd, 0, 0x14, 0, &bus), 1);
	EXPECT_EQ(bus, 6);
	bus = 77;
	EXPECT_EQ(host_pcib_get_busno(rd, 0, 0x16, 0, &bus), 1);
	EXPECT_EQ(bus, 77);
	id = 0xffffffff;
	EXPECT_EQ(host_pcib_get_busno(rd, 0, 0, 0, &bus), 0);
}

// ---- power ----

TEST(PciPower, PolicyRows)
{
	// policy, class -> kept powered
	int rows[][3] = {{0, 2, 1}, {1, 1, 1}, {1, 3, 1}, {1, 5, 1}, {1, 8, 1},
			 {1, 2, 0}, {2, 1, 0}, {2, 3, 1}, {2, 8, 1}, {3, 3, 0},
			 {3, 1, 0}, {7, 5, 0}};
	for (auto &r : rows)
		EXPECT_EQ(pci_power_keeps(r[0], r[1]), r[2]) << r[0] << " " << r[1];
}

TEST_F(Pci, PowerStatesAndNoDriverPolicy)
{
	// D1 supported, D2 not.
	m.add(0, 7, 0, Func(0x1af4, 0x1100, 2, 0)).cap(0x40, PCIY_PMG, 0, 0x0203);
	m.add(0, 8, 0, Func(0x1af4, 0x1101, 1, 0)).cap(0x40, PCIY_PMG, 0, 0x0003);
	m.add(0, 9, 0, Func(0x1af4, 0x1102, 2, 0)).cap(0x40, PCIY_PMG, 0, 0x0603);
	attach();
	// The settle time follows the deeper of the two states.
	const int settle[][3] = {{0, 1, 0}, {1, 2, 200}, {2, 0, 200}, {0, 3, 10000},
				 {3, 0, 10000}, {0, 2, 200}, {2, 1, 200}, {1, 0, 0}};
	for (auto &r : settle) {
		fake::delayed_us = 0;
		EXPECT_EQ(pci_set_powerstate(child(0, 9, 0), r[1]), 0);
		EXPECT_EQ(fake::delayed_us, (uint64_t)r[2]) << "D" << r[0] << " to D" << r[1];
	}
	device_t c = child(0, 7, 0);
	auto state = [&](int s) { return m.find(0, s, 0)->r(0x44, 2) & 3; };
	EXPECT_EQ(pci_get_powerstate(c), 0);
	EXPECT_EQ(pci_set_powerstate(c, 1), 0);
	EXPECT_EQ(state(7), 1u);
	EXPECT_EQ(pci_set_powerstate(c, 2), EOPNOTSUPP);
	EXPECT_EQ(pci_set_powerstate(child(0, 8, 0), 1), EOPNOTSUPP);
	EXPECT_EQ(state(8), 0u);
	EXPECT_EQ(pci_set_powerstate(c, 5), EINVAL);
	EXPECT_EQ(pci_set_powerstate(c, 3), 0);
	EXPECT_EQ(pci_get_powerstate(c), 3);
	EXPECT_EQ(pci_set_powerstate(c, 0), 0);
	// The policy acts when a function is found without a driver.
	for (int policy : {1, 2, 3}) {
		for (int s : {7, 8})
			pci_set_powerstate(child(0, s, 0), 0);
		pci_do_power_nodriver = policy;
		for (int s : {7, 8})
			BUS_PROBE_NOMATCH(bus0, child(0, s, 0));
		EXPECT_EQ(state(7), 3u) << policy;   // network: always down
		EXPECT_EQ(state(8), policy == 1 ? 0u : 3u) << policy;   // storage
	}
	// A function in D1 goes to D0 before D3.
	pci_set_powerstate(c, 0);
	pci_set_powerstate(c, 1);
	bootverbose = 1;
	fake::console.clear();
	pci_cfg_save(c, dinfo(0, 7, 0), 1);
	EXPECT_NE(fake::console.find("Transition from D1 to D0"), std::string::npos);
	EXPECT_NE(fake::console.find("Transition from D0 to D3"), std::string::npos);
	// Restoring brings it back to D0 and rewrites the command register.
	m.find(0, 7, 0)->w(PCIR_COMMAND, 0, 2);
	dinfo(0, 7, 0)->cfg.cmdreg = PCIM_CMD_MEMEN;
	pci_cfg_restore(c, dinfo(0, 7, 0));
	EXPECT_EQ(state(7), 0u);
	EXPECT_EQ(m.find(0, 7, 0)->r(PCIR_COMMAND, 2), (uint32_t)PCIM_CMD_MEMEN);
}

TEST_F(Pci, NoMatchDescriptions)
{
	m.add(0, 1, 0, Func(0x1234, 0x0001, 2, 0));
	m.add(0, 2, 0, Func(0x1234, 0x0002, 0x0a, 0x42));
	attach();
	fake::console.clear();
	BUS_PROBE_NOMATCH(bus0, child(0, 1, 0));
	EXPECT_NE(fake::console.find("<network, ethernet> at device 1.0 (no "
				     "driver attached)\n"),
		  std::string::npos);
	BUS_PROBE_NOMATCH(bus0, child(0, 2, 0));
	EXPECT_NE(fake::console.find("<docking station> at device 2.0"),
		  std::string::npos);
}

TEST(PciVendorData, BoundedByTheSizeAndLastLineRead)
{
	static const char text[] = "8086\tIntel Corporation\n"
				   "\t1229\t82557/8/9 Ethernet\n"
				   "\t7000\tPIIX3 ISA\n"
				   "1af4\tRed Hat, Inc.\n"
				   "\t1000\tVirtio network";
	// Exactly the bytes, no terminator: a read past the end trips ASan.
	std::vector<char> heap(text, text + sizeof(text) - 1);
	char *buf = (char *)malloc(heap.size(), M_TEMP, M_WAITOK);
	memcpy(buf, heap.data(), heap.size());
	pci_vendordata = buf;
	pci_vendordata_size = heap.size();
	struct {
		int v, d;
		const char *want;
	} rows[] = {{0x8086, 0x1229, "Intel Corporation, 82557/8/9 Ethernet"},
		    {0x8086, 0x1111, "Intel Corporation, 0x1111"},
		    {0x1af4, 0x1000, "Red Hat, Inc., Virtio network"},
		    {0x1af4, 0x1041, "Red Hat, Inc., 0x1041"},
		    {0x10ec, 0x8139, nullptr}};
	for (auto &r : rows) {
		char *s = pci_describe_ids(r.v, r.d);
		if (r.want == nullptr) {
			EXPECT_EQ(s, nullptr);
		} else {
			ASSERT_NE(s, nullptr) << r.want;
			EXPECT_STREQ(s, r.want);
			free(s, M_DEVBUF);
		}
	}
	pci_vendordata = nullptr;
	pci_vendordata_size = 0;
	free(buf, M_TEMP);
}

// ---- MSI ----

TEST(PciMsi, RunsOfIrqs)
{
	struct {
		std::vector<int> irqs;
		const char *want;
	} rows[] = {{{48, 49, 50, 53}, "48-50,53"},
		    {{48}, "48"},
		    {{48, 50, 52}, "48,50,52"},
		    {{48, 49, 51, 52}, "48-49,51-52"}};
	for (auto &r : rows) {
		char buf[64];
		pci_msi_format_irqs(buf, sizeof(buf), r.irqs.data(),
				    (int)r.irqs.size());
		EXPECT_STREQ(buf, r.want);
	}
}

TEST_F(Pci, MsiAllocateEnableRelease)
{
	// 8 messages, 64-bit address.
	Func &f = m.add(0, 4, 0, Func(0x1234, 0x11e8, 0xff, 0));
	f.cap(0x40, PCIY_MSI, 0, 0x0086);
	f.w(PCIR_INTPIN, 1, 1);
	f.w(PCIR_INTLINE, 10, 1);
	attach();
	device_t c = child(0, 4, 0);
	EXPECT_EQ(pci_msi_count(c), 8);
	int count = 3;
	EXPECT_EQ(pci_alloc_msi(c, &count), EINVAL);
	// The bridge takes at most 2: 8 and 4 are refused, 2 granted.
	m.msi_limit = 2;
	count = 64;
	bootverbose = 1;
	fake::console.clear();
	ASSERT_EQ(pci_alloc_msi(c, &count), 0);
	bootverbose = 0;
	EXPECT_EQ(count, 2);
	EXPECT_NE(fake::console.find("using IRQs 48-49 for MSI"), std::string::npos);
	EXPECT_EQ((m.find(0, 4, 0)->r(0x42, 2) >> 4) & 7, 1u);
	EXPECT_EQ(pci_alloc_msi(c, &count), ENXIO);
	int rid = 0;
	EXPECT_EQ(bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE),
		  nullptr);
	rid = 1;
	struct resource *irq = bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul,
						  1, RF_ACTIVE);
	ASSERT_NE(irq, nullptr);
	EXPECT_EQ(rman_get_start(irq), 48ul);
	void *cookie;
	ASSERT_EQ(bus_setup_intr(c, irq, 0, [](void *) {}, nullptr, &cookie), 0);
	Func *fn = m.find(0, 4, 0);
	EXPECT_EQ(fn->r(0x44, 4), 0xfee30000u);
	EXPECT_EQ(fn->r(0x4c, 2), 0x4030u);
	EXPECT_TRUE(fn->r(0x42, 2) & PCIM_MSICTRL_MSI_ENABLE);
	EXPECT_TRUE(fn->r(PCIR_COMMAND, 2) & PCIM_CMD_INTxDIS);
	EXPECT_EQ(pci_release_msi(c), EBUSY);
	EXPECT_EQ(bus_teardown_intr(c, irq, cookie), 0);
	EXPECT_FALSE(fn->r(0x42, 2) & PCIM_MSICTRL_MSI_ENABLE);
	EXPECT_EQ(pci_release_msi(c), EBUSY);   // rid 1 still allocated
	bus_release_resource(c, SYS_RES_IRQ, 1, irq);
	ASSERT_EQ(pci_release_msi(c), 0);
	EXPECT_EQ(m.msi_released, (std::vector<int>{48, 49}));
	EXPECT_EQ((fn->r(0x42, 2) >> 4) & 7, 0u);
	EXPECT_EQ(pci_release_msi(c), ENODEV);
	// Holding the legacy interrupt rules MSI out.
	rid = 0;
	irq = bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE);
	ASSERT_NE(irq, nullptr);
	count = 1;
	EXPECT_EQ(pci_alloc_msi(c, &count), ENXIO);
	bus_release_resource(c, SYS_RES_IRQ, 0, irq);
	pci_do_msi = 0;
	EXPECT_EQ(pci_msi_count(c), 0);
	EXPECT_EQ(pci_alloc_msi(c, &count), ENODEV);
}

// An allocated message whose IRQ moved is mapped again and rewritten.
TEST_F(Pci, MsiRemapOfAMovedIrq)
{
	Func &f = m.add(0, 4, 0, Func(0x1234, 0x11e8, 0xff, 0));
	f.cap(0x40, PCIY_MSI, 0, 0x0086);   // 8 messages, 64-bit
	attach();
	device_t c = child(0, 4, 0);
	Func *fn = m.find(0, 4, 0);
	EXPECT_EQ(pci_remap_msi_irq(c, 48), ENOENT);   // nothing allocated
	int count = 2;
	ASSERT_EQ(pci_alloc_msi(c, &count), 0);
	EXPECT_EQ(pci_remap_msi_irq(c, 48), 0);   // no handler: nothing to do
	EXPECT_EQ(fn->r(0x44, 4), 0u);
	int rid = 1;
	struct resource *irq = bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul,
						  1, RF_ACTIVE);
	ASSERT_NE(irq, nullptr);
	void *cookie;
	ASSERT_EQ(bus_setup_intr(c, irq, 0, [](void *) {}, nullptr, &cookie), 0);
	EXPECT_EQ(fn->r(0x44, 4), 0xfee30000u);
	m.msi_cpu = 1;
	EXPECT_EQ(pci_remap_msi_irq(c, 49), ENOENT);   // rid 2 not held
	EXPECT_EQ(pci_remap_msi_irq(c, 77), ENOENT);
	EXPECT_EQ(fn->r(0x44, 4), 0xfee30000u);
	EXPECT_EQ(pci_remap_msi_irq(c, 48), 0);
	EXPECT_EQ(fn->r(0x44, 4), 0xfee30010u);
	EXPECT_EQ(fn->r(0x48, 4), 0u);
	EXPECT_EQ(fn->r(0x4c, 2), 0x4030u);
	EXPECT_TRUE(fn->r(0x42, 2) & PCIM_MSICTRL_MSI_ENABLE);
	EXPECT_EQ(dinfo(0, 4, 0)->cfg.msi_address, 0xfee30010u);
	EXPECT_EQ(bus_teardown_intr(c, irq, cookie), 0);
	bus_release_resource(c, SYS_RES_IRQ, 1, irq);
	EXPECT_EQ(pci_release_msi(c), 0);
	m.msi_cpu = 0;
}

// The messages asked of the bridge: the request capped at what the
// function supports, halved while the bridge refuses, down to 1 whose
// refusal is the answer; what is granted becomes rids 1 to n and the
// control word's enabled count, and a release gives the same IRQs back.
TEST_F(Pci, MsiAllocationHalvesUntilTheBridgeGrants)
{
	const struct {
		uint16_t ctrl;   // messages supported: 8 (3 << 1) or 32 (5 << 1)
		int ask, limit, error, count;
		std::vector<int> asked;
	} rows[] = {
	    {0x0006, 8, 4, 0, 4, {8, 4}},
	    {0x0006, 8, 0, ENXIO, 0, {8, 4, 2, 1}},
	    {0x000a, 64, 32, 0, 8, {32, 16, 8}},
	    {0x0006, 1, 1, 0, 1, {1}},
	    {0x0006, 3, 8, EINVAL, 0, {}},
	    {0x0006, 0, 8, EINVAL, 0, {}},
	};
	for (int i = 0; i < 6; i++)
		m.add(0, 4 + i, 0, Func(0x1234, 0x11e8, 0xff, 0)).cap(0x40, PCIY_MSI, 0, rows[i].ctrl);
	attach();
	for (int i = 0; i < 6; i++) {
		const auto &r = rows[i];
		SCOPED_TRACE(i);
		device_t c = child(0, 4 + i, 0);
		Func *fn = m.find(0, 4 + i, 0);
		m.msi_limit = r.limit;
		m.msi_asked.clear();
		int count = r.ask;
		EXPECT_EQ(pci_alloc_msi(c, &count), r.error);
		EXPECT_EQ(m.msi_asked, r.asked);
		if (r.error != 0) {
			EXPECT_EQ(dinfo(0, 4 + i, 0)->cfg.msi_allocated, 0);
			EXPECT_EQ(pci_release_msi(c), ENODEV);
			continue;
		}
		EXPECT_EQ(count, r.count);
		EXPECT_EQ((int)((fn->r(0x42, 2) >> 4) & 7), __builtin_ctz((unsigned)r.count));
		struct pci_devinfo *d = dinfo(0, 4 + i, 0);
		for (int rid = 1; rid <= r.count; rid++) {
			struct resource_list_entry *e = entry(d, SYS_RES_IRQ, rid);
			ASSERT_NE(e, nullptr) << rid;
			EXPECT_EQ((int)e->start, m.msi_pool[(size_t)rid - 1]) << rid;
			EXPECT_EQ(e->count, 1ul) << rid;
		}
		EXPECT_EQ(entry(d, SYS_RES_IRQ, r.count + 1), nullptr);
		// A handler maps the message; the release forgets the mapping.
		int rid = 1;
		struct resource *irq = bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE);
		ASSERT_NE(irq, nullptr);
		void *cookie;
		ASSERT_EQ(bus_setup_intr(c, irq, 0, [](void *) {}, nullptr, &cookie), 0);
		EXPECT_NE(d->cfg.msi_address, 0u);
		EXPECT_EQ(bus_teardown_intr(c, irq, cookie), 0);
		bus_release_resource(c, SYS_RES_IRQ, 1, irq);
		m.msi_released.clear();
		ASSERT_EQ(pci_release_msi(c), 0);
		EXPECT_EQ(m.msi_released,
			  std::vector<int>(m.msi_pool.begin(), m.msi_pool.begin() + r.count));
		for (int rid = 1; rid <= r.count; rid++)
			EXPECT_EQ(entry(d, SYS_RES_IRQ, rid), nullptr) << rid;
		EXPECT_EQ((fn->r(0x42, 2) >> 4) & 7, 0u);
		EXPECT_EQ(d->cfg.msi_address, 0u);
	}
	m.msi_limit = 32;
}

// A configuration restore (after a reset cleared the function) puts MSI
// back: the message address and data when MSI was enabled, and in every
// case the control word with its message count, for both address widths.
TEST_F(Pci, MsiComesBackWithAConfigurationRestore)
{
	// 8 messages: slot 4 with a 64-bit address, slot 5 with a 32-bit one.
	const uint16_t ctrls[] = {0x0086, 0x0006};
	for (int i = 0; i < 2; i++)
		m.add(0, 4 + i, 0, Func(0x1234, 0x11e8, 0xff, 0)).cap(0x40, PCIY_MSI, 0, ctrls[i]);
	attach();
	for (int i = 0; i < 2; i++) {
		uint16_t ctrl = ctrls[i];
		SCOPED_TRACE(ctrl);
		uint32_t data_at = (ctrl & PCIM_MSICTRL_64BIT) ? 0x4c : 0x48;
		device_t c = child(0, 4 + i, 0);
		Func *fn = m.find(0, 4 + i, 0);
		int count = 2;
		ASSERT_EQ(pci_alloc_msi(c, &count), 0);
		int rid = 1;
		struct resource *irq = bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE);
		ASSERT_NE(irq, nullptr);
		void *cookie;
		ASSERT_EQ(bus_setup_intr(c, irq, 0, [](void *) {}, nullptr, &cookie), 0);
		uint32_t on = fn->r(0x42, 2);
		uint32_t addr = fn->r(0x44, 4), data = fn->r(data_at, 2);
		ASSERT_TRUE(on & PCIM_MSICTRL_MSI_ENABLE);
		ASSERT_NE(addr, 0u);
		ASSERT_NE(data, 0u);
		auto wipe = [&] {
			fn->w(0x42, ctrl, 2);
			for (uint32_t r : {0x44u, 0x48u, 0x4cu})
				fn->w(r, 0, 4);
		};
		wipe();
		pci_cfg_restore(c, dinfo(0, 4 + i, 0));
		EXPECT_EQ(fn->r(0x42, 2), on);
		EXPECT_EQ(fn->r(0x44, 4), addr);
		EXPECT_EQ(fn->r(data_at, 2), data);
		if (data_at == 0x48)
			EXPECT_EQ(fn->r(0x4c, 4), 0u);
		else
			EXPECT_EQ(fn->r(0x48, 4), 0u);   // the high address word
		// Disabled with its last handler, still allocated: the control
		// word alone comes back.
		EXPECT_EQ(bus_teardown_intr(c, irq, cookie), 0);
		wipe();
		pci_cfg_restore(c, dinfo(0, 4 + i, 0));
		EXPECT_EQ(fn->r(0x42, 2), on & ~PCIM_MSICTRL_MSI_ENABLE);
		EXPECT_EQ(fn->r(0x44, 4), 0u);
		EXPECT_EQ(fn->r(data_at, 2), 0u);
		bus_release_resource(c, SYS_RES_IRQ, 1, irq);
		EXPECT_EQ(pci_release_msi(c), 0);
	}
}

// ---- chassis operations ----

TEST_F(Pci, ReinitAfterResetAndDeleteChildren)
{
	Func f(0x8086, 0x1229, 2, 0);
	f.bar(0x10, 0x1000, 0, 0xfe000000);
	f.bar(0x14, 0x40, 1, 0x2000);
	f.w(PCIR_COMMAND, PCIM_CMD_MEMEN | PCIM_CMD_PORTEN, 2);
	f.w(PCIR_CACHELNSZ, 8, 1);
	f.w(PCIR_LATTIMER, 0x40, 1);
	m.add(0, 6, 0, f);
	attach();
	struct pcisel sel = {0, 6, 0};
	EXPECT_EQ(pci_confreinit(&sel), 0);   // decoding on: nothing done
	Func *fn = m.find(0, 6, 0);
	// A reset: BARs, command, cache line and latency lost.
	fn->w(0x10, 0, 4);
	fn->w(0x14, 1, 4);
	fn->w(PCIR_COMMAND, 0, 2);
	fn->w(PCIR_CACHELNSZ, 0, 1);
	fn->w(PCIR_LATTIMER, 0, 1);
	EXPECT_EQ(pci_confreinit(&sel), 0);
	EXPECT_EQ(fn->r(0x10, 4), 0xfe000000u);
	EXPECT_EQ(fn->r(0x14, 4), 0x2001u);
	EXPECT_EQ(fn->r(PCIR_COMMAND, 2),
		  (uint32_t)(PCIM_CMD_MEMEN | PCIM_CMD_PORTEN));
	EXPECT_EQ(fn->r(PCIR_CACHELNSZ, 1), 8u);
	EXPECT_EQ(fn->r(PCIR_LATTIMER, 1), 0x40u);
	struct pcisel none = {0, 9, 0};
	EXPECT_EQ(pci_confreinit(&none), ENODEV);
	EXPECT_EQ(pci_confreinit(nullptr), EINVAL);
	// "show pciregs" line and deletion of every child and record.
	fake::console.clear();
	pci_dump_list(printf, nullptr);
	std::string out = fake::console;
	EXPECT_NE(out.find("none0@pci0:6:0:\tclass=0x020000 card=0x00000000 "
			   "chip=0x12298086 rev=0x00 hdr=0x00\n"),
		  std::string::npos);
	uint32_t gen = pci_generation, n = pci_numdevs;
	EXPECT_EQ(pci_delete_children(bus0), 0);
	EXPECT_EQ(pci_numdevs, n - 1);
	EXPECT_EQ(pci_generation, gen + 1);
	EXPECT_EQ(child(0, 6, 0), nullptr);
}

// What a reset loses beyond the BARs comes back from the record; a
// function that does not answer, or a 64-bit BAR, stops the rewrite
// before the command register turns decoding on again. Functions without
// a driver are listed as "none" with a running number.
TEST_F(Pci, ReinitRestoresIdsAndLineAndStopsOnDeadOrWideBars)
{
	Func plain(0x1af4, 0x1000, 2, 0);
	plain.bar(0x10, 0x100, 1, 0x3000);
	plain.w(PCIR_SUBVEND_0, 0x1af4, 2);
	plain.w(PCIR_SUBDEV_0, 0x0001, 2);
	plain.w(PCIR_INTLINE, 11, 1);
	plain.w(PCIR_COMMAND, PCIM_CMD_PORTEN, 2);
	Func wide(0x8086, 0x10d3, 2, 0);
	wide.bar(0x10, 0x20000, 0x4, 0xfe800000);   // 64-bit memory
	wide.w(PCIR_COMMAND, PCIM_CMD_MEMEN, 2);
	m.add(0, 3, 0, plain);
	m.add(0, 4, 0, plain);
	m.add(0, 5, 0, wide);
	attach();
	struct Row {
		int slot;
		bool dead;   // the BAR reads all ones after the reset
		int want;
	} rows[] = {{3, false, 0}, {4, true, 1}, {5, false, EINVAL}};
	for (const Row &r : rows) {
		Func *fn = m.find(0, r.slot, 0);
		uint32_t line = fn->r(PCIR_INTLINE, 1), cmd = fn->r(PCIR_COMMAND, 2);
		fn->w(PCIR_COMMAND, 0, 2);
		fn->w(PCIR_SUBVEND_0, 0, 2);
		fn->w(PCIR_SUBDEV_0, 0, 2);
		fn->w(PCIR_INTLINE, 0, 1);
		fn->w(0x10, r.dead ? 0xffffffff : (fn->r(0x10, 4) & 0xf), 4);
		struct pcisel sel = {0, (uint8_t)r.slot, 0};
		EXPECT_EQ(pci_confreinit(&sel), r.want) << "slot " << r.slot;
		if (r.want != 0) {
			EXPECT_EQ(fn->r(PCIR_COMMAND, 2), 0u) << "slot " << r.slot;
			continue;
		}
		EXPECT_EQ(fn->r(0x10, 4), 0x3001u) << "slot " << r.slot;
		EXPECT_EQ(fn->r(PCIR_SUBVEND_0, 2), 0x1af4u) << "slot " << r.slot;
		EXPECT_EQ(fn->r(PCIR_SUBDEV_0, 2), 0x0001u) << "slot " << r.slot;
		EXPECT_EQ(fn->r(PCIR_INTLINE, 1), line) << "slot " << r.slot;
		EXPECT_EQ(fn->r(PCIR_COMMAND, 2), cmd) << "slot " << r.slot;
	}
	fake::console.clear();
	pci_dump_list(printf, nullptr);
	std::string out = fake::console;
	size_t a = out.find("none0@pci0:3:0:\tclass=0x020000 card=0x00011af4 "
			    "chip=0x10001af4 rev=0x00 hdr=0x00\n");
	size_t b = out.find("none1@pci0:4:0:");
	size_t c = out.find("none2@pci0:5:0:\tclass=0x020000 card=0x00000000 "
			    "chip=0x10d38086");
	EXPECT_NE(a, std::string::npos) << out;
	EXPECT_NE(b, std::string::npos) << out;
	EXPECT_NE(c, std::string::npos) << out;
	EXPECT_LT(a, b);
	EXPECT_LT(b, c);
}

int rearms;
void count_rearm(int arg)
{
	EXPECT_EQ(arg, -1);
	rearms++;
}

TEST_F(Pci, BridgeAndChipsetProbes)
{
	m.add(0, 1, 0, Func(0x8086, 0x2480, 6, 1));      // ISA bridge, BIOS device
	m.add(0, 2, 0, Func(0x8086, 0x3b14, 6, 0x80));   // BIOS device only
	m.add(0, 3, 0, Func(0x8086, 0x7000, 6, 0x80));   // wrong subclass, listed
	m.add(0, 4, 0, Func(0x1234, 0x5678, 2, 0));
	m.add(0, 5, 0, Func(0x1042, 0x1000, 1, 1));      // to be ignored
	// Register 0x50 with other bits set, and its neighbour 0x52.
	m.add(0, 0, 0, Func(0x8086, 0x1237, 6, 0)).w(0x50, 0x5a0102, 3);
	attach();
	void (*saved)(int) = dogreset;
	dogreset = count_rearm;
	rearms = 0;
	bios_dev = nullptr;
	EXPECT_EQ(isab_probe(child(0, 1, 0)), -10000);
	EXPECT_EQ(bios_dev, child(0, 1, 0));
	EXPECT_EQ(isab_probe(child(0, 1, 0)), -10000);   // again: re-armed again
	EXPECT_EQ(rearms, 2);
	EXPECT_STREQ(device_get_desc(child(0, 1, 0)), "PCI-ISA bridge");
	EXPECT_EQ(isab_probe(child(0, 2, 0)), ENXIO);
	EXPECT_EQ(bios_dev, child(0, 2, 0));
	EXPECT_EQ(rearms, 3);
	bootverbose = 1;
	fake::console.clear();
	EXPECT_EQ(isab_probe(child(0, 3, 0)), -10000);
	EXPECT_NE(fake::console.find("PCI-ISA bridge with incorrect subclass 0x80"),
		  std::string::npos);
	bootverbose = 0;
	EXPECT_EQ(isab_probe(child(0, 4, 0)), ENXIO);
	EXPECT_EQ(bios_dev, child(0, 2, 0));
	EXPECT_EQ(rearms, 3);
	dogreset = saved;
	bios_dev = nullptr;
	// The Natoma correction: written once, while bit 15 is clear.
	fake::console.clear();
	EXPECT_EQ(fixup_pci_probe(child(0, 0, 0)), ENXIO);
	EXPECT_EQ(m.find(0, 0, 0)->r(0x50, 2), 0x8102u);
	EXPECT_EQ(m.find(0, 0, 0)->r(0x52, 1), 0x5au);
	EXPECT_NE(fake::console.find("Correcting Natoma config for non-SMP\n"),
		  std::string::npos);
	fake::console.clear();
	EXPECT_EQ(fixup_pci_probe(child(0, 0, 0)), ENXIO);
	EXPECT_EQ(fake::console.find("Correcting"), std::string::npos);
	EXPECT_EQ(ignore_pci_probe(child(0, 5, 0)), -10000);
	EXPECT_STREQ(device_get_desc(child(0, 5, 0)), "ignored");
	EXPECT_TRUE(device_is_quiet(child(0, 5, 0)));
	EXPECT_EQ(ignore_pci_probe(child(0, 4, 0)), ENXIO);
}

// A driver for vendor 0xabcd that can be told to refuse detaching.
int late_detach_error;
int late_probe(device_t dev)
{
	return pci_get_vendor(dev) == 0xabcd ? 0 : ENXIO;
}
int late_attach(device_t)
{
	return 0;
}
int late_detach(device_t)
{
	return late_detach_error;
}
device_t late_identified;   // the bus the driver's identify ran for
void late_identify(driver_t *, device_t parent)
{
	late_identified = parent;
}
kobj_method_t late_methods[] = {KOBJMETHOD(device_identify, late_identify),
				KOBJMETHOD(device_probe, late_probe),
				KOBJMETHOD(device_attach, late_attach),
				KOBJMETHOD(device_detach, late_detach),
				{nullptr, nullptr}};
struct kobj_class late_driver = {"late", late_methods, 0, nullptr, 0, nullptr};

TEST_F(Pci, DriverAddedReprobesAndDetachKeepsRefusers)
{
	m.add(0, 1, 0, Func(0xabcd, 0x0001, 2, 0)).cap(0x40, PCIY_PMG, 0, 0x0003);
	m.add(0, 2, 0, Func(0x1234, 0x0002, 2, 0)).cap(0x40, PCIY_PMG, 0, 0x0003);
	attach();
	EXPECT_EQ(device_get_state(child(0, 1, 0)), DS_NOTPRESENT);
	// Powered down without a driver, then the driver arrives: the first
	// function is restored to D0 and attached, the second stays down.
	pci_do_power_nodriver = 3;
	for (int s : {1, 2})
		BUS_PROBE_NOMATCH(bus0, child(0, s, 0));
	EXPECT_EQ(m.find(0, 1, 0)->r(0x44, 2) & 3, 3u);
	late_identified = nullptr;
	bootverbose = 1;
	fake::console.clear();
	ASSERT_EQ(devclass_add_driver(dc_pci, &late_driver), 0);
	bootverbose = 0;
	EXPECT_EQ(late_identified, bus0) << "the driver's identify did not run for the bus";
	EXPECT_NE(fake::console.find("pci0: driver added\n"), std::string::npos) << fake::console;
	EXPECT_NE(fake::console.find("pci0:1:0: reprobing on driver added\n"), std::string::npos)
	    << fake::console;
	EXPECT_EQ(device_get_state(child(0, 1, 0)), DS_ATTACHED);
	EXPECT_EQ(m.find(0, 1, 0)->r(0x44, 2) & 3, 0u);
	EXPECT_EQ(m.find(0, 2, 0)->r(0x44, 2) & 3, 3u);
	// A driver that refuses to detach keeps every child and record.
	late_detach_error = EBUSY;
	uint32_t n = pci_numdevs;
	EXPECT_EQ(pci_detach(bus0), EBUSY);
	EXPECT_EQ(pci_numdevs, n);
	EXPECT_NE(child(0, 1, 0), nullptr);
	late_detach_error = 0;
	EXPECT_EQ(devclass_delete_driver(dc_pci, &late_driver), 0);
	pci_do_power_nodriver = 0;
}

// Suspend saves every function's configuration without touching its
// power state (whatever the no-driver policy); resume brings a function
// that lost power back to D0 and writes the configuration back, the
// address registers before the command register turns decoding on.
TEST_F(Pci, SuspendSavesAndResumeRestores)
{
	Func f(0x1af4, 0x1000, 2, 0);
	f.bar(PCIR_BAR(0), 0x20, 0x1, 0xc040);   // I/O
	f.bar(PCIR_BAR(1), 0x1000, 0, 0x80400000);
	f.w(PCIR_BIOS, 0x80500001, 4);
	f.w(PCIR_COMMAND, PCIM_CMD_PORTEN | PCIM_CMD_MEMEN | PCIM_CMD_BUSMASTEREN, 2);
	f.w(PCIR_INTLINE, 11, 1);
	f.w(PCIR_INTPIN, 1, 1);
	f.w(PCIR_MINGNT, 0x20, 1);
	f.w(PCIR_MAXLAT, 0x30, 1);
	f.w(PCIR_CACHELNSZ, 8, 1);
	f.w(PCIR_LATTIMER, 0x40, 1);
	f.w(PCIR_PROGIF, 0x8a, 1);
	f.w(PCIR_REVID, 3, 1);
	m.add(0, 5, 0, f).cap(0x40, PCIY_PMG, 0, 0x0003);
	attach();
	Func *fn = m.find(0, 5, 0);
	// register, width: what resume must put back
	const int regs[][2] = {{PCIR_BAR(0), 4}, {PCIR_BAR(1), 4}, {PCIR_BIOS, 4},
			       {PCIR_COMMAND, 2}, {PCIR_INTLINE, 1}, {PCIR_INTPIN, 1},
			       {PCIR_MINGNT, 1}, {PCIR_MAXLAT, 1}, {PCIR_CACHELNSZ, 1},
			       {PCIR_LATTIMER, 1}, {PCIR_PROGIF, 1}, {PCIR_REVID, 1}};
	std::map<int, uint32_t> want;
	for (auto &r : regs)
		want[r[0]] = fn->r(r[0], r[1]);
	ASSERT_NE(want[PCIR_COMMAND] & PCIM_CMD_MEMEN, 0u);
	// What a driver set after attach comes back too.
	pci_write_config(child(0, 5, 0), PCIR_LATTIMER, 0x60, 1);
	want[PCIR_LATTIMER] = 0x60;
	pci_do_power_nodriver = 3;
	ASSERT_EQ(DEVICE_SUSPEND(bus0), 0);
	EXPECT_EQ(fn->r(0x44, 2) & 3, 0u) << "suspend changed the power state";
	// Power lost: the function wakes in D3 with its registers cleared
	// (a BAR's type bits are wired).
	for (auto &r : regs) {
		bool bar = r[0] >= PCIR_BAR(0) && r[0] <= PCIR_BAR(5);
		uint32_t wired = (want[r[0]] & 1) ? 1 : 0xf;
		fn->w(r[0], bar ? want[r[0]] & wired : 0, r[1]);
	}
	fn->w(0x44, 3, 2);
	m.written.clear();
	ASSERT_EQ(DEVICE_RESUME(bus0), 0);
	EXPECT_EQ(fn->r(0x44, 2) & 3, 0u) << "not back in D0";
	for (auto &r : regs)
		EXPECT_EQ(fn->r(r[0], r[1]), want[r[0]]) << "register 0x" << std::hex << r[0];
	auto at = [&](int reg) {
		auto it = std::find(m.written.begin(), m.written.end(), reg);
		return it - m.written.begin();
	};
	EXPECT_LT(at(0x44), at(PCIR_BAR(0))) << "registers written while powered down";
	for (int reg : {PCIR_BAR(0), PCIR_BAR(1), PCIR_BIOS})
		EXPECT_LT(at(reg), at(PCIR_COMMAND)) << "decoding on before 0x" << std::hex << reg;
}

TEST_F(Pci, KernelListingRefusesBadPatterns)
{
	m.add(0, 0, 0, Func(0x8086, 0x1237, 6, 0));
	m.add(0, 1, 0, Func(0x8086, 0x7000, 6, 1));
	m.add(0, 2, 0, Func(0x1af4, 0x1000, 2, 0));
	attach();
	struct pci_conf out[8];
	struct pci_match_conf pat[2] = {};
	pat[0].pc_vendor = 0x8086;
	pat[0].flags = PCI_GETCONF_MATCH_VENDOR;
	// Past the count given: a pattern that would take the third function.
	pat[1].pc_vendor = 0x1af4;
	pat[1].flags = PCI_GETCONF_MATCH_VENDOR;
	struct pci_conf_io cio = {};
	cio.patterns = pat;
	cio.num_patterns = 1;
	cio.pat_buf_len = sizeof(pat[0]);
	cio.matches = out;
	cio.match_buf_len = sizeof(out);
	ASSERT_EQ(pci_get_bulk_dev_info(&cio), 0);
	EXPECT_EQ(cio.num_matches, 2u);
	EXPECT_EQ(cio.status, (uint32_t)PCI_GETCONF_LAST_DEVICE);
	EXPECT_EQ(out[1].pc_device, 0x7000);
	struct {
		uint32_t len, n;
		const char *msg;
	} rows[] = {{35, 1, "pat_buf_len 35 != num_patterns (1)"},
		    {0, 1, "invalid GETCONF arguments"},
		    {36, 0, "invalid GETCONF arguments"}};
	for (auto &r : rows) {
		fake::console.clear();
		cio = {};
		cio.patterns = pat;
		cio.pat_buf_len = r.len;
		cio.num_patterns = r.n;
		cio.matches = out;
		cio.match_buf_len = sizeof(out);
		EXPECT_EQ(pci_get_bulk_dev_info(&cio), EINVAL) << r.len;
		EXPECT_EQ(cio.status, (uint32_t)PCI_GETCONF_ERROR) << r.len;
		EXPECT_NE(fake::console.find(r.msg), std::string::npos) << r.len;
	}
	EXPECT_EQ(pci_get_bulk_dev_info(nullptr), EINVAL);
}

// ---- tables checked against a second transcription ----

// The class table of functions without a driver, typed again from the
// text as "class/subclass description" lines (-1: the class as a whole).
const char kNoMatchRows[] = R"(0/-1 old
0/0 non-VGA display device
0/1 VGA-compatible display device
1/-1 mass storage
1/0 SCSI
1/1 ATA
1/2 floppy disk
1/3 IPI
1/4 RAID
2/-1 network
2/0 ethernet
2/1 token ring
2/2 fddi
2/3 ATM
2/4 ISDN
3/-1 display
3/0 VGA
3/1 XGA
3/2 3D
4/-1 multimedia
4/0 video
4/1 audio
4/2 telephony
5/-1 memory
5/0 RAM
5/1 flash
6/-1 bridge
6/0 HOST-PCI
6/1 PCI-ISA
6/2 PCI-EISA
6/3 PCI-MCA
6/4 PCI-PCI
6/5 PCI-PCMCIA
6/6 PCI-NuBus
6/7 PCI-CardBus
6/8 PCI-RACEway
7/-1 simple comms
7/0 UART
7/1 parallel port
7/2 multiport serial
7/3 generic modem
8/-1 base peripheral
8/0 interrupt controller
8/1 DMA controller
8/2 timer
8/3 realtime clock
8/4 PCI hot-plug controller
9/-1 input device
9/0 keyboard
9/1 digitizer
9/2 mouse
9/3 scanner
9/4 gameport
10/-1 docking station
11/-1 processor
12/-1 serial bus
12/0 FireWire
12/1 AccessBus
12/2 SSA
12/3 USB
12/4 Fibre Channel
12/5 SMBus
13/-1 wireless controller
13/0 iRDA
13/1 IR
13/16 RF
14/-1 intelligent I/O controller
14/0 I2O
15/-1 satellite communication
15/1 sat TV
15/2 sat audio
15/3 sat voice
15/4 sat data
16/-1 encrypt/decrypt
16/0 network/computer crypto
16/16 entertainment crypto
17/-1 dasp
17/0 DPIO module
)";

TEST_F(Pci, NoMatchClassTableMatchesTheTranscription)
{
	std::map<int, std::string> cls;
	std::map<std::pair<int, int>, std::string> sub;
	std::istringstream in(kNoMatchRows);
	std::string line;
	int rows = 0;
	while (std::getline(in, line)) {
		int c = 0, s = 0, n = 0;
		ASSERT_EQ(sscanf(line.c_str(), "%d/%d %n", &c, &s, &n), 2) << line;
		if (s < 0)
			cls[c] = line.substr((size_t)n);
		else
			sub[{c, s}] = line.substr((size_t)n);
		rows++;
	}
	ASSERT_EQ(rows, 78);
	m.add(0, 1, 0, Func(0x1234, 0x0001, 0, 0));
	attach();
	device_t c = child(0, 1, 0);
	struct pci_cfg *cfg = &dinfo(0, 1, 0)->cfg;
	auto said = [&](int k, int s) {
		cfg->baseclass = (uint8_t)k;
		cfg->subclass = (uint8_t)s;
		fake::console.clear();
		BUS_PROBE_NOMATCH(bus0, c);
		size_t a = fake::console.find('<'), b = fake::console.find('>');
		return a == std::string::npos || b == std::string::npos
			   ? fake::console
			   : fake::console.substr(a, b - a + 1);
	};
	for (auto &[key, text] : sub) {
		std::string ct = cls.count(key.first) ? cls[key.first] : "unknown";
		EXPECT_EQ(said(key.first, key.second), "<" + ct + ", " + text + ">")
		    << key.first << "/" << key.second;
	}
	// A subclass no row names: the class text alone.
	for (auto &[k, text] : cls)
		EXPECT_EQ(said(k, 0x7f), "<" + text + ">") << k;
	EXPECT_EQ(said(0x20, 0), "<unknown>");
	EXPECT_EQ(said(0xff, 0x80), "<unknown>");
}

// The bridge ids of the PCI-ISA probe, typed again by vendor.
TEST_F(Pci, IsaBridgeIdTablesMatchTheTranscription)
{
	struct id {
		uint16_t vendor, device;
	};
	const id wrong_subclass[] = {
	    {0x1078, 0x0000}, {0x1033, 0x0001}, {0x1004, 0x0006},
	    {0x1039, 0x0008}, {0x1033, 0x002c}, {0x1033, 0x003b},
	    {0x1078, 0x0100}, {0x1166, 0x0200}, {0x8086, 0x0484},
	    {0x1106, 0x0586}, {0x1106, 0x0596}, {0x1106, 0x0686},
	    {0x8086, 0x122e}, {0x10b9, 0x1533}, {0x10b9, 0x1543},
	    {0x8086, 0x2410}, {0x8086, 0x2420}, {0x8086, 0x2440},
	    {0x8086, 0x7000}, {0x8086, 0x7110}, {0x8086, 0x7198},
	    {0x1060, 0x886a}, {0x1045, 0xc700}};
	const uint16_t bios_intel[] = {0x2440, 0x2480, 0x24c0, 0x24d0,
				       0x25a1, 0x2640, 0x27b9, 0x2916,
				       0x3b00, 0x3b14, 0x7110};
	// Near misses: neighbours of listed ids and a listed device under
	// another vendor.
	const id neither[] = {{0x8086, 0x7001}, {0x8086, 0x2441},
			      {0x1106, 0x0587}, {0x1033, 0x0002},
			      {0x8087, 0x7000}, {0x104c, 0x2480}};
	m.add(0, 1, 0, Func(0x1234, 0x0001, 2, 0x80));
	attach();
	device_t c = child(0, 1, 0);
	struct pci_cfg *cfg = &dinfo(0, 1, 0)->cfg;
	void (*saved)(int) = dogreset;
	dogreset = count_rearm;
	auto is_bios = [&](const id &d) {
		if (d.vendor != 0x8086)
			return false;
		for (uint16_t b : bios_intel)
			if (b == d.device)
				return true;
		return false;
	};
	auto probe = [&](const id &d, int want, bool bios) {
		cfg->vendor = d.vendor;
		cfg->device = d.device;
		bios_dev = nullptr;
		rearms = 0;
		EXPECT_EQ(isab_probe(c), want) << std::hex << d.vendor << ":" << d.device;
		EXPECT_EQ(bios_dev, bios ? c : nullptr)
		    << std::hex << d.vendor << ":" << d.device;
		EXPECT_EQ(rearms, bios ? 1 : 0) << std::hex << d.device;
	};
	for (const id &d : wrong_subclass)
		probe(d, -10000, is_bios(d));
	for (uint16_t dev : bios_intel) {
		id d = {0x8086, dev};
		bool listed = false;
		for (const id &w : wrong_subclass)
			listed |= w.vendor == d.vendor && w.device == d.device;
		probe(d, listed ? -10000 : ENXIO, true);
	}
	for (const id &d : neither)
		probe(d, ENXIO, false);
	dogreset = saved;
	bios_dev = nullptr;
}

// The chipsets whose host bridge tells the bus number behind it, typed
// again from the text: id, slot, the register that holds the number (or
// -1: the bus argument itself), what is added to it; result 0 rows last.
TEST(PciBridge, HostBridgeChipsetRows)
{
	static std::map<int, uint32_t> regs;   // slot << 8 | reg
	static uint32_t id;
	pci_read_config_fn *rd = [](int, int s, int, int reg, int w) -> uint32_t {
		EXPECT_EQ(w, reg == 0 ? 4 : 1);
		if (reg == 0)
			return id;
		return regs.count(s << 8 | reg) ? regs[s << 8 | reg] : 0x77;
	};
	struct {
		uint16_t vendor, device;
		int slot, regslot, reg, plus;
	} rows[] = {
	    {0x1166, 0x0005, 0, 0, 0x44, 0}, {0x1166, 0x0006, 0, 0, 0x44, 0},
	    {0x1166, 0x0008, 0, 0, 0x44, 0}, {0x1166, 0x0009, 0, 0, 0x44, 0},
	    {0x1166, 0x0010, 0, 0, 0x44, 0}, {0x1166, 0x0011, 0, 0, 0x44, 0},
	    {0x1166, 0x0017, 0, 0, 0x44, 0}, {0x1166, 0x0101, 0, 0, 0x44, 0},
	    {0x1166, 0x0201, 0, 0, 0x44, 0}, {0x1014, 0x010f, 0, 0, 0x44, 0},
	    {0x1014, 0x0302, 0, 0, 0x44, 0}, {0x8086, 0x1225, 3, 0, -1, 0},
	    {0x0e11, 0x6010, 0, 0, 0xc8, 0}, {0x8086, 0x84c4, 0, 0, 0x4a, 0},
	    {0x8086, 0x84cb, 0x12, 0x10, 0xd0, 0},
	    {0x8086, 0x84cb, 0x13, 0x10, 0xd1, 1},
	    {0x8086, 0x84cb, 0x14, 0x10, 0xd3, 0},
	    {0x8086, 0x84cb, 0x15, 0x10, 0xd4, 1},
	};
	for (auto &r : rows) {
		id = (uint32_t)r.device << 16 | r.vendor;
		regs = {{r.regslot << 8 | (r.reg & 0xff), 0x20u + (uint32_t)r.slot}};
		uint8_t bus = 0xee;
		EXPECT_EQ(host_pcib_get_busno(rd, 6, r.slot, 0, &bus), 1)
		    << std::hex << r.vendor << ":" << r.device;
		int want = r.reg < 0 ? 6 : 0x20 + r.slot + r.plus;
		EXPECT_EQ(bus, want) << std::hex << r.vendor << ":" << r.device
				     << " slot " << r.slot;
	}
	// Neighbouring ids and other vendors: not known.
	const uint32_t unknown[] = {0x00071166, 0x02021166, 0x01001014,
				    0x12268086, 0x60110e11, 0x84c58086,
				    0x00051167, 0xffffffff, 0};
	for (uint32_t u : unknown) {
		id = u;
		uint8_t bus = 0xee;
		EXPECT_EQ(host_pcib_get_busno(rd, 6, 0, 0, &bus), 0) << std::hex << u;
		EXPECT_EQ(bus, 0xee) << std::hex << u;
	}
}

// What a PCI-PCI bridge reads at attach: the windows by the decode bits
// and the I/O width, the subtractive chipsets and the bus number of the
// host bridge reached as a PCI-PCI bridge.
TEST_F(Pci, BridgeAttachReadsWindowsAndChipsetRules)
{
	struct {
		const char *what;
		uint16_t vendor, device;
		uint8_t progif;
		uint16_t cmd;
		uint8_t iob, iol;
		uint16_t iobh, iolh;
		uint32_t io_base, io_limit, mem_base, mem_limit, pf_base, pf_limit;
		uint32_t flags;
	} rows[] = {
	    {"32-bit I/O", 0x1011, 0x0001, 0, PCIM_CMD_PORTEN | PCIM_CMD_MEMEN,
	     0x11, 0x21, 0x0002, 0x0002, 0x21000, 0x22fff, 0xfe000000,
	     0xfe1fffff, 0xe0000000, 0xe0ffffff, 0},
	    {"16-bit I/O ignores the upper halves", 0x1011, 0x0001, 0,
	     PCIM_CMD_PORTEN | PCIM_CMD_MEMEN, 0xd0, 0xd0, 0xffff, 0xffff,
	     0xd000, 0xdfff, 0xfe000000, 0xfe1fffff, 0xe0000000, 0xe0ffffff,
	     0},
	    {"decoding off", 0x1011, 0x0001, 0, 0, 0x11, 0x21, 2, 2, 0, 0, 0,
	     0, 0, 0, 0},
	    {"memory only", 0x1011, 0x0001, 0, PCIM_CMD_MEMEN, 0x11, 0x21, 2,
	     2, 0, 0, 0xfe000000, 0xfe1fffff, 0xe0000000, 0xe0ffffff, 0},
	    {"13d7:0605", 0x13d7, 0x0605, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	     PCIB_SUBTRACTIVE},
	    {"8086:124b", 0x8086, 0x124b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	     PCIB_SUBTRACTIVE},
	    {"8086:2448", 0x8086, 0x2448, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	     PCIB_SUBTRACTIVE},
	    {"8086:24ff", 0x8086, 0x24ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	     PCIB_SUBTRACTIVE},
	    {"8086:2500", 0x8086, 0x2500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	     0},
	    {"8087:2448", 0x8087, 0x2448, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	     0},
	    {"programming interface 1", 0x1011, 0x0001, 1, 0, 0, 0, 0, 0, 0, 0,
	     0, 0, 0, 0, PCIB_SUBTRACTIVE},
	};
	int slot = 1;
	for (auto &r : rows) {
		Func &br = m.add(0, slot, 0, Func(r.vendor, r.device, 6, 4, 1));
		br.w(PCIR_PROGIF, r.progif, 1);
		br.w(PCIR_COMMAND, r.cmd, 2);
		br.w(PCIR_IOBASEL_1, r.iob, 1);
		br.w(PCIR_IOLIMITL_1, r.iol, 1);
		br.w(PCIR_IOBASEH_1, r.iobh, 2);
		br.w(PCIR_IOLIMITH_1, r.iolh, 2);
		br.w(PCIR_MEMBASE_1, 0xfe00, 2);
		br.w(PCIR_MEMLIMIT_1, 0xfe10, 2);
		br.w(PCIR_PMBASEL_1, 0xe001, 2);
		br.w(PCIR_PMLIMITL_1, 0xe0f1, 2);
		slot++;
	}
	// The host bridge reached as a PCI-PCI bridge: its bus from 0x41.
	Func &h = m.add(0, slot, 0, Func(0x8086, 0x1225, 6, 4, 1));
	h.w(PCIR_SECBUS_1, 9, 1);
	h.w(PCIR_SUBBUS_1, 9, 1);
	h.w(0x41, 4, 1);
	Func &h2 = m.add(0, slot + 1, 0, Func(0x8086, 0x1225, 6, 4, 1));
	h2.w(PCIR_SECBUS_1, 9, 1);
	h2.w(PCIR_SUBBUS_1, 10, 1);
	h2.w(0x41, 0xff, 1);
	attach();
	slot = 1;
	for (auto &r : rows) {
		device_t br = child(0, slot++, 0);
		ASSERT_NE(br, nullptr) << r.what;
		auto *sc = (struct pcib_softc *)device_get_softc(br);
		ASSERT_NE(sc, nullptr) << r.what;
		EXPECT_EQ(sc->io_base, r.io_base) << r.what;
		EXPECT_EQ(sc->io_limit, r.io_limit) << r.what;
		EXPECT_EQ(sc->mem_base, r.mem_base) << r.what;
		EXPECT_EQ(sc->mem_limit, r.mem_limit) << r.what;
		EXPECT_EQ(sc->pf_base, r.pf_base) << r.what;
		EXPECT_EQ(sc->pf_limit, r.pf_limit) << r.what;
		EXPECT_EQ(sc->flags, r.flags) << r.what;
	}
	auto *hs = (struct pcib_softc *)device_get_softc(child(0, slot, 0));
	EXPECT_EQ(hs->secondary_bus, 5);
	EXPECT_EQ(hs->subordinate_bus, 5);
	auto *hs2 = (struct pcib_softc *)device_get_softc(child(0, slot + 1, 0));
	EXPECT_EQ(hs2->secondary_bus, 9);
	EXPECT_EQ(hs2->subordinate_bus, 10);
}

// The description printed for every function when booting verbosely,
// and the attach and scan lines.
TEST_F(Pci, VerboseDescriptionOfAFunction)
{
	Func &f = m.add(0, 3, 0, Func(0x8086, 0x1229, 2, 0, 0x80));
	f.w(PCIR_REVID, 8, 1);
	f.w(PCIR_PROGIF, 1, 1);
	f.w(PCIR_COMMAND, 0x0107, 2);
	f.w(PCIR_CACHELNSZ, 8, 1);
	f.w(PCIR_LATTIMER, 0x20, 1);
	f.w(PCIR_MINGNT, 2, 1);
	f.w(PCIR_MAXLAT, 0x18, 1);
	f.w(PCIR_INTPIN, 3, 1);
	// PM (D1 and D2, found in D2) then MSI with 4 messages, 64-bit
	// addresses and vector masks.
	f.cap(0x40, PCIY_PMG, 0x50, 0x0602 | 0x0003);
	f.w(0x44, 2, 2);
	f.cap(0x50, PCIY_MSI, 0, 0x0184);
	// Without PM or MSI, and no interrupt pin.
	m.add(0, 4, 0, Func(0x1af4, 0x1000, 2, 0));
	bootverbose = 1;
	fake::console.clear();
	attach();
	bootverbose = 0;
	std::string out = fake::console;
	const char *want[] = {
	    "attaching bus=0x0\n",
	    "pci_read_device: 0.3.0, found device 8086 1229\n",
	    "found->\tvendor=0x8086, dev=0x1229, revid=0x08\n"
	    "\tbus=0, slot=3, func=0\n"
	    "\tclass=02-00-01, hdrtype=0x00, mfdev=1\n",
	    "\tlattimer=0x20 (960 ns), mingnt=0x02 (500 ns), maxlat=0x18 (6000 ns)\n"
	    "\tintpin=c, irq=255\n"
	    "\tpowerspec 3  supports D0 D1 D2 D3  current D0\n"
	    "\tMSI supports 4 messages, 64 bit, vector masks\n",
	    "found->\tvendor=0x1af4, dev=0x1000, revid=0x00\n"
	    "\tbus=0, slot=4, func=0\n"
	    "\tclass=02-00-00, hdrtype=0x00, mfdev=0\n"
	    "\tcmdreg=0x0000, statreg=0x0000, cachelnsz=0 (dwords)\n"
	    "\tlattimer=0x00 (0 ns), mingnt=0x00 (0 ns), maxlat=0x00 (0 ns)\n"
	    "pci_add_map at 00.04.00 reg 10,",
	    // The restore at the child's addition brought the function to D0.
	    "pci0:3:0: Transition from D2 to D0\n",
	};
	for (const char *w : want)
		EXPECT_NE(out.find(w), std::string::npos) << w << "\nin:\n" << out;
	EXPECT_NE(out.find("\tcmdreg=0x0107, statreg=0x0010, cachelnsz=8 (dwords)\n"),
		  std::string::npos)
	    << out;
}

// ---- edges of the main paths ----

// A CardBus bridge header is recorded with its one BAR and the subsystem
// ids of its own header layout.
TEST_F(Pci, CardBusHeaderFunctionIsRecorded)
{
	Func &f = m.add(0, 6, 0, Func(0x104c, 0xac1c, 6, 7, 2));
	f.w(PCIR_SUBVEND_2, 0x1234, 2);
	f.w(PCIR_SUBDEV_2, 0x5678, 2);
	f.w(PCIR_SUBVEND_0, 0xdead, 2);
	attach();
	struct pci_devinfo *d = dinfo(0, 6, 0);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->cfg.hdrtype, 2);
	EXPECT_EQ(d->cfg.bar_count, 1);
	EXPECT_EQ(d->cfg.subvendor, 0x1234);
	EXPECT_EQ(d->cfg.subdevice, 0x5678);
	EXPECT_EQ(d->conf.pc_hdr, 2);
}

TEST_F(Pci, PrintChildListsPortsMemoryInterruptFlagsAndPlace)
{
	Func f(0x8086, 0x1229, 2, 0);
	f.bar(0x10, 0x1000, 0, 0xfe001000);
	f.bar(0x14, 0x40, 1, 0x2000);
	f.w(PCIR_COMMAND, PCIM_CMD_MEMEN | PCIM_CMD_PORTEN, 2);
	f.w(PCIR_INTPIN, 1, 1);
	f.w(PCIR_INTLINE, 10, 1);
	m.add(0, 5, 0, f);
	attach();
	device_t c = child(0, 5, 0);
	device_set_flags(c, 0x20);
	fake::console.clear();
	int n = BUS_PRINT_CHILD(bus0, c);
	std::string out = fake::console;
	EXPECT_EQ(n, (int)out.size());
	size_t port = out.find(" port 0x2000-0x203f"),
	       mem = out.find(" mem 0xfe001000-0xfe001fff"),
	       irq = out.find(" irq 17"), flags = out.find(" flags 0x20"),
	       at = out.find(" at device 5.0");
	ASSERT_NE(port, std::string::npos) << out;
	ASSERT_NE(mem, std::string::npos) << out;
	ASSERT_NE(irq, std::string::npos) << out;
	ASSERT_NE(flags, std::string::npos) << out;
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_TRUE(port < mem && mem < irq && irq < flags && flags < at) << out;
	device_set_flags(c, 0);
	fake::console.clear();
	BUS_PRINT_CHILD(bus0, c);
	EXPECT_EQ(fake::console.find(" flags"), std::string::npos);
}

// A PCI-PCI bridge: its bus number written and read by the bus below,
// no bus below a bridge without a secondary number, MSI refused through
// a bridge flagged so and passed up otherwise.
TEST_F(Pci, BridgeBusNumberSecondaryZeroAndNoMsiFlag)
{
	add_bridge(m, 0, 2, 1, 1);
	m.add(1, 0, 0, Func(0x1234, 0x11e8, 0xff, 0)).cap(0x40, PCIY_MSI, 0, 0x0000);
	add_bridge(m, 0, 3, 0, 0);
	attach();
	device_t br = child(0, 2, 0), fn = child(1, 0, 0);
	ASSERT_NE(br, nullptr);
	ASSERT_NE(fn, nullptr);
	device_t below = device_get_parent(fn);
	EXPECT_EQ(pcib_get_bus(below), 1u);
	EXPECT_EQ(BUS_WRITE_IVAR(br, below, PCIB_IVAR_BUS, 7), ENOENT);
	EXPECT_EQ(pcib_get_bus(below), 7u);
	uintptr_t v = 0;
	EXPECT_EQ(BUS_READ_IVAR(br, below, 1, &v), ENOENT);
	EXPECT_EQ(BUS_WRITE_IVAR(br, below, PCIB_IVAR_BUS, 1), ENOENT);
	// Secondary bus 0: attached, nothing below.
	device_t br0 = child(0, 3, 0);
	ASSERT_NE(br0, nullptr);
	EXPECT_TRUE(device_is_attached(br0));
	device_t *kids;
	int nkids = -1;
	ASSERT_EQ(device_get_children(br0, &kids, &nkids), 0);
	free(kids, M_TEMP);
	EXPECT_EQ(nkids, 0);
	// MSI through the bridge.
	auto *sc = (struct pcib_softc *)device_get_softc(br);
	sc->flags |= PCIB_DISABLE_MSI;
	int count = 1;
	m.msi_asked.clear();
	EXPECT_EQ(pci_alloc_msi(fn, &count), ENXIO);
	EXPECT_TRUE(m.msi_asked.empty());
	sc->flags &= ~PCIB_DISABLE_MSI;
	ASSERT_EQ(pci_alloc_msi(fn, &count), 0);
	EXPECT_EQ(m.msi_asked, (std::vector<int>{1}));
	EXPECT_EQ(pci_release_msi(fn), 0);
	EXPECT_EQ(m.msi_released, (std::vector<int>{48}));
}

// A function without power management is in D0 and cannot change.
TEST_F(Pci, PowerStateWithoutPowerManagement)
{
	m.add(0, 2, 0, Func(0x1af4, 0x1000, 2, 0));
	attach();
	device_t c = child(0, 2, 0);
	EXPECT_EQ(pci_get_powerstate(c), PCI_POWERSTATE_D0);
	EXPECT_EQ(pci_set_powerstate(c, PCI_POWERSTATE_D3), EOPNOTSUPP);
	EXPECT_EQ(pci_set_powerstate(c, PCI_POWERSTATE_D0), EOPNOTSUPP);
}

// One message is enough to refuse the legacy interrupt; a function that
// says it supports 64 messages is asked for at most 32.
TEST_F(Pci, MsiOneMessageAndTheLimitOf32)
{
	Func &f = m.add(0, 4, 0, Func(0x1234, 0x11e8, 0xff, 0));
	f.cap(0x40, PCIY_MSI, 0, 0x000c);   // 64 messages (a reserved code)
	f.w(PCIR_INTPIN, 1, 1);
	f.w(PCIR_INTLINE, 10, 1);
	attach();
	device_t c = child(0, 4, 0);
	EXPECT_EQ(pci_msi_count(c), 64);
	int count = 64;
	m.msi_asked.clear();
	ASSERT_EQ(pci_alloc_msi(c, &count), 0);
	ASSERT_FALSE(m.msi_asked.empty());
	EXPECT_EQ(m.msi_asked.front(), 32);
	EXPECT_EQ(count, 8);   // what the model's pool holds
	ASSERT_EQ(pci_release_msi(c), 0);
	count = 1;
	ASSERT_EQ(pci_alloc_msi(c, &count), 0);
	EXPECT_EQ(count, 1);
	int rid = 0;
	EXPECT_EQ(bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE),
		  nullptr);
	EXPECT_EQ(pci_release_msi(c), 0);
	struct resource *irq =
	    bus_alloc_resource(c, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_ACTIVE);
	ASSERT_NE(irq, nullptr);
	bus_release_resource(c, SYS_RES_IRQ, 0, irq);
}

// Deleting a resource the child still holds active changes nothing;
// once released, the entry goes and the BAR is cleared.
TEST_F(Pci, DeleteResourceKeepsWhatTheChildHolds)
{
	Func f(0x8086, 0x1229, 2, 0);
	f.bar(0x10, 0x1000, 0, 0xfe001000);
	f.w(PCIR_COMMAND, PCIM_CMD_MEMEN, 2);
	m.add(0, 5, 0, f);
	attach();
	device_t c = child(0, 5, 0);
	int rid = 0x10;
	struct resource *r = bus_alloc_resource(c, SYS_RES_MEMORY, &rid, 0, ~0ul,
						1, RF_ACTIVE);
	ASSERT_NE(r, nullptr);
	fake::console.clear();
	bus_delete_resource(c, SYS_RES_MEMORY, 0x10);
	EXPECT_NE(fake::console.find("delete_resource: Resource still owned by "
				     "child, oops. (type=3, rid=16, addr=fe001000)\n"),
		  std::string::npos)
	    << fake::console;
	EXPECT_NE(entry(dinfo(0, 5, 0), SYS_RES_MEMORY, 0x10), nullptr);
	EXPECT_EQ(m.find(0, 5, 0)->r(0x10, 4), 0xfe001000u);
	ASSERT_EQ(bus_release_resource(c, SYS_RES_MEMORY, 0x10, r), 0);
	bus_delete_resource(c, SYS_RES_MEMORY, 0x10);
	EXPECT_EQ(entry(dinfo(0, 5, 0), SYS_RES_MEMORY, 0x10), nullptr);
	EXPECT_EQ(m.find(0, 5, 0)->r(0x10, 4), 0u);
}

// Re-initialising: a function that does not answer gives 1, a 64-bit BAR
// EINVAL.
TEST_F(Pci, ReinitOfAnAbsentFunctionAndA64BitBar)
{
	Func gone(0x8086, 0x1229, 2, 0);
	gone.readonly[0x10] = true;
	gone.w(0x10, 0xffffffff, 4);
	m.add(0, 6, 0, gone);
	Func wide(0x8086, 0x10d3, 2, 0);
	wide.bar(0x10, 0x20000, 0x4, 0xfe000000);   // 64-bit memory
	m.add(0, 7, 0, wide);
	attach();
	struct pcisel a = {0, 6, 0}, b = {0, 7, 0};
	m.find(0, 6, 0)->w(PCIR_COMMAND, 0, 2);
	m.find(0, 7, 0)->w(PCIR_COMMAND, 0, 2);
	EXPECT_EQ(pci_confreinit(&a), 1);
	EXPECT_EQ(pci_confreinit(&b), EINVAL);
	// Neither got its command register back.
	EXPECT_EQ(m.find(0, 6, 0)->r(PCIR_COMMAND, 2), 0u);
	EXPECT_EQ(m.find(0, 7, 0)->r(PCIR_COMMAND, 2), 0u);
}

// The CardBus bridge probe: known chips by the table, others by subclass
// 7 with programming interface 0 whatever the class.
TEST_F(Pci, CardBusBridgeProbe)
{
	struct {
		uint16_t vendor, device;
		uint8_t cls, sub, progif;
		int want;
		const char *desc;
	} rows[] = {
	    {0x104c, 0xac1c, 6, 7, 0, -20, "TI1225 PCI-CardBus Bridge"},
	    {0x1217, 0x7114, 6, 0x80, 0, -20, "O2Micro OZ711M1 PCI-CardBus Bridge"},
	    {0x1234, 0x0001, 6, 7, 0, -20, "PCI-CardBus Bridge"},
	    {0x1234, 0x0002, 0xff, 7, 0, -20, "PCI-CardBus Bridge"},
	    {0x1234, 0x0003, 6, 7, 1, ENXIO, nullptr},
	    {0x1234, 0x0004, 6, 5, 0, ENXIO, nullptr},
	};
	int slot = 1;
	for (auto &r : rows) {
		Func fn(r.vendor, r.device, r.cls, r.sub, 2);
		fn.w(PCIR_PROGIF, r.progif, 1);
		m.add(0, slot++, 0, fn);
	}
	attach();
	slot = 1;
	for (auto &r : rows) {
		device_t c = child(0, slot++, 0);
		ASSERT_NE(c, nullptr);
		device_set_desc(c, nullptr);
		EXPECT_EQ(cbb_pci_probe(c), r.want) << r.device;
		if (r.desc != nullptr) {
			EXPECT_STREQ(device_get_desc(c), r.desc);
		}
	}
}

// The BIOS flash windows over the LPC bridge that bios_dev names: the
// write enables in registers 0x4c, 0x4e and 0xdc, the chipset protection
// bit at (power-management base + 0x30), the top megabyte's mapping, and
// the SPI controller inside the root-complex block.
TEST_F(Pci, FlashWindowsOpenAndClose)
{
	Func &lpc = m.add(0, 31, 0, Func(0x8086, 0x27b8, 6, 1));
	lpc.w(0x40, 0x1001, 4);        // power-management base 0x1000, bit 0 set
	lpc.w(0x4c, 0x10, 4);
	lpc.w(0x4e, 0x2, 2);
	lpc.w(0xdc, 0x8, 2);
	lpc.w(0xf0, 0xfed1c001, 4);    // root-complex block, bit 0 set
	attach();
	device_t saved_dev = bios_dev;
	const re_info_t *saved_re = this_re;
	uint32_t saved_type = qvt_re_type;
	bios_dev = child(0, 31, 0);
	Func &f = *m.find(0, 31, 0);
	fake::mmio_reset();
	// The protection port answers what was last written to it.
	uint32_t protect = 0x10;
	auto config_read = fake::ports.model_read;
	auto config_write = fake::ports.model_write;
	fake::ports.model_read = [&](unsigned port, unsigned w) -> uint32_t {
		return port == 0x1030 ? protect : config_read(port, w);
	};
	fake::ports.model_write = [&](unsigned port, unsigned w, uint32_t v) {
		if (port == 0x1030)
			protect = v;
		else
			config_write(port, w, v);
	};
	auto protect_writes = [] {
		std::vector<uint32_t> v;
		for (auto &op : fake::ports.wlog)
			if (op.write && op.port == 0x1030 && op.width == 4)
				v.push_back(op.value);
		return v;
	};
	// Kind 4 (type 11): the top megabyte mapped, 0x4e bit 0, protection off.
	qvt_re_type = 11;
	this_re = &re_2000_data;
	fake::ports.wlog.clear();
	vm_offset_t map = 0, prev = 0;
	EXPECT_EQ(qvtre_mmopen(&map, &prev), 0);
	EXPECT_EQ(map, (vm_offset_t)fake::mmio_window(0xffb00000u, 0x100000).base());
	EXPECT_EQ(fake::mmio_window(0xffb00000u, 0).mem.size(), 0x100000u / 4) << "one megabyte";
	EXPECT_EQ(f.r(0x4e, 2), 0x3u);
	EXPECT_EQ(protect_writes(), std::vector<uint32_t>{0x10u});
	EXPECT_EQ(qvtre_mmclose(&map), 0);
	EXPECT_EQ(map, 0u);
	EXPECT_EQ(f.r(0x4e, 2), 0x2u);
	EXPECT_EQ(protect_writes(), (std::vector<uint32_t>{0x10u, 0x11u}));
	EXPECT_EQ(fake::mmio_unmapped, std::vector<uint32_t>{0xffb00000u});
	// Kind 2 (type 10): bits 0x00c40000 of 0x4c, nothing mapped.
	qvt_re_type = 10;
	fake::ports.wlog.clear();
	map = 0;
	EXPECT_EQ(qvtre_mmopen(&map, &prev), 0);
	// (0x4e shares the dword: its 0x2 is bit 17 here.)
	EXPECT_EQ(f.r(0x4c, 4), 0x00c60010u);
	EXPECT_EQ(map, 0u);
	EXPECT_EQ(qvtre_mmclose(&map), 0);
	EXPECT_EQ(f.r(0x4c, 4), 0x00020010u);
	EXPECT_TRUE(protect_writes().empty());
	// The re_30 board's hooks do nothing and succeed.
	EXPECT_EQ(re_30_data.mmopen(&map, &prev), 0);
	EXPECT_EQ(re_30_data.mmclose(&map), 0);
	// Kind 0: nothing at all.
	qvt_re_type = 2;
	EXPECT_EQ(qvtre_mmopen(&map, &prev), 0);
	EXPECT_EQ(qvtre_mmclose(&map), 0);
	EXPECT_EQ(f.r(0x4c, 4), 0x00020010u);
	EXPECT_EQ(f.r(0x4e, 2), 0x2u);
	// The qzp boards: register 0xdc bit 0, a megabyte given back.
	fake::mmio_reset();
	fake::ports.wlog.clear();
	this_re = &re_qzp_lcc_data;
	EXPECT_EQ(re_qzp_mmopen(&map, &prev), 0);
	EXPECT_NE(map, 0u);
	EXPECT_EQ(f.r(0xdc, 2), 0x9u);
	EXPECT_EQ(re_qzp_mmclose(&map), 0);
	EXPECT_EQ(map, 0u);
	EXPECT_EQ(f.r(0xdc, 2), 0x8u);
	EXPECT_EQ(fake::mmio_unmapped, std::vector<uint32_t>{0xffb00000u});
	EXPECT_EQ(protect_writes(), (std::vector<uint32_t>{0x10u, 0x11u}));
	// The SPI boards: the root-complex block at (0xf0) & ~0x3fff, the
	// controller 0x3800 into it, the first chip's opcodes while unlocked.
	fake::mmio_reset();
	fake::ports.wlog.clear();
	this_re = &re_q7_data;
	qvt_re_type = 22;
	fake::MmioWindow &rcba = fake::mmio_window(0xfed1c000u, 0x4000);
	rcba.mem.assign(0x4000 / 4, 0);
	spi_flash_device = nullptr;
	EXPECT_EQ(qvtre_spi_mmopen(&map, &prev), 0);
	uint8_t *block = (uint8_t *)rcba.base();
	EXPECT_EQ(map, (vm_offset_t)(block + 0x3800));
	EXPECT_EQ(spibar, map);
	EXPECT_EQ(f.r(0xdc, 2), 0x9u);
	EXPECT_EQ(spi_flash_device, &spi_flashchips[0]);
	EXPECT_EQ(block[0x3800 + 0x98], 0x02);
	EXPECT_EQ(block[0x3800 + 0x9f], 0x60);
	EXPECT_EQ(block[0x3800 + 0x94], 0x06);
	EXPECT_EQ(protect_writes(), std::vector<uint32_t>{0x10u});
	EXPECT_EQ(qvtre_spi_mmclose(&map), 0);
	EXPECT_EQ(protect_writes(), (std::vector<uint32_t>{0x10u, 0x11u}));
	EXPECT_EQ(map, 0u);
	EXPECT_EQ(spibar, 0u);
	EXPECT_EQ(f.r(0xdc, 2), 0x8u);
	EXPECT_EQ(fake::mmio_unmapped, std::vector<uint32_t>{0xfed1c000u});
	// Locked configuration: the opcodes stay.
	fake::mmio_reset();
	fake::MmioWindow &locked = fake::mmio_window(0xfed1c000u, 0x4000);
	locked.mem.assign(0x4000 / 4, 0);
	uint8_t *lb = (uint8_t *)locked.base();
	lb[0x3800 + 4 + 1] = 0x80;     // status bit 15
	lb[0x3800 + 0x98] = 0x55;
	spi_flash_device = nullptr;
	EXPECT_EQ(qvtre_spi_mmopen(&map, &prev), 0);
	EXPECT_EQ(lb[0x3800 + 0x98], 0x55);
	EXPECT_EQ(spi_flash_device, nullptr);
	EXPECT_EQ(qvtre_spi_mmclose(&map), 0);
	fake::mmio_reset();
	spi_flash_device = nullptr;
	fake::ports.model_read = config_read;
	fake::ports.model_write = config_write;
	bios_dev = saved_dev;
	this_re = saved_re;
	qvt_re_type = saved_type;
}

} // namespace
