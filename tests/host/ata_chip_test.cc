// ATA chip identification over a modelled PCI bus: the tables against
// their rows as written, every routine over its rows, the sibling and
// bridge rules, the shared interrupt and Intel's set-up.

#include "ata_pci_model.h"
// the rows after the tables they check
#include "ata_chips_ref.h"
#include "fake_bios.h"

#include <cstdio>

namespace {

using atamodel::Bus;
using atamodel::Fn;

struct Row {
	uint32_t id;
	unsigned rev;
	int a, b;
	std::string mode, name;
};

Row parse(const char *s)
{
	Row r;
	char mode[16], name[32];
	EXPECT_EQ(sscanf(s, "%x/%x/%d/%d/%15[^/]/\"%31[^\"]\"", &r.id, &r.rev, &r.a, &r.b, mode,
			 name),
		  6)
	    << s;
	r.mode = mode;
	r.name = name;
	return r;
}

TEST(AtaChipTables, EntriesAreTheRowsAsWritten)
{
	for (const auto &t : ata_ref::tables) {
		int i = 0;
		for (; i < t.count; i++) {
			Row r = parse(t.rows[i]);
			const struct ata_chip_id &e = t.table[i];
			ASSERT_NE(e.pci_id, 0u) << t.name << " ends early at " << i;
			EXPECT_EQ(e.pci_id, r.id) << t.name << " " << i;
			EXPECT_EQ(e.min_revision, r.rev) << t.name << " " << i;
			EXPECT_EQ(e.config_a, r.a) << t.name << " " << i;
			EXPECT_EQ(e.config_b, r.b) << t.name << " " << i;
			EXPECT_STREQ(ata_mode2str(e.max_mode), r.mode.c_str()) << t.name << " " << i;
			EXPECT_STREQ(e.chip_name, r.name.c_str()) << t.name << " " << i;
		}
		EXPECT_EQ(t.table[i].pci_id, 0u) << t.name << " has more rows";
	}
}

// The first row for an id whose revision is not above `rev`.
int first_match(const ata_ref::Table &t, uint32_t id, unsigned rev)
{
	for (int i = 0; i < t.count; i++) {
		Row r = parse(t.rows[i]);
		if (r.id == id && r.rev <= rev)
			return i;
	}
	return -1;
}

const ata_ref::Table &table(const char *name)
{
	for (const auto &t : ata_ref::tables)
		if (!strcmp(t.name, name))
			return t;
	throw std::runtime_error(name);
}

std::string fmt2(const char *f, const std::string &a, const std::string &b)
{
	char buf[128];
	snprintf(buf, sizeof(buf), f, a.c_str(), b.c_str());
	return buf;
}

class AtaIdent : public Bus {};

// Each table-driven routine recognises every row of its table on the
// controller itself, with the best entry for the revision.
TEST_F(AtaIdent, EveryTableRoutineOverItsRows)
{
	const struct {
		const char *table;
		int (*ident)(device_t);
		const char *format;
	} routines[] = {
	    {"ata_acard_ids", ata_acard_ident, "Acard %s %s controller"},
	    {"ata_ali_ids", ata_ali_ident, "AcerLabs %s %s controller"},
	    {"ata_amd_ids", ata_amd_ident, "AMD %s %s controller"},
	    {"ata_ati_ids", ata_ati_ident, "ATI %s %s controller"},
	    {"ata_ite_ids", ata_ite_ident, "ITE %s %s controller"},
	    {"ata_jmicron_ids", ata_jmicron_ident, "JMicron %s %s controller"},
	    {"ata_marvell_ids", ata_marvell_ident, "Marvell %s %s controller"},
	    {"ata_nvidia_ids", ata_nvidia_ident, "nVidia %s %s controller"},
	    {"ata_serverworks_ids", ata_serverworks_ident, "ServerWorks %s %s controller"},
	    {"ata_sii_ids", ata_sii_ident, "%s %s controller"},
	    {"ata_intel_ids", ata_intel_ident, "Intel %s %s controller"},
	    {"ata_via_ids", ata_via_ident, "VIA %s %s controller"},
	};
	int slot = 0;
	for (const auto &rt : routines) {
		const ata_ref::Table &t = table(rt.table);
		for (int i = 0; i < t.count; i++) {
			Row r = parse(t.rows[i]);
			Fn &f = ctlr(bus_a, r.id, (uint8_t)(r.rev + 1), slot++ % 32);
			ASSERT_EQ(rt.ident(f.dev), 0) << t.rows[i];
			int want = first_match(t, r.id, r.rev + 1);
			EXPECT_EQ(softc(f)->chip, &t.table[want]) << t.rows[i];
			Row w = parse(t.rows[want]);
			EXPECT_EQ(desc(f), fmt2(rt.format, w.name, w.mode)) << t.rows[i];
		}
		Fn &other = ctlr(bus_a, 0xffff0000 | (t.table[0].pci_id & 0xffff), 0xff, 31);
		EXPECT_EQ(rt.ident(other.dev), ENXIO) << rt.table;
	}
}

TEST_F(AtaIdent, RevisionPicksTheBestEntry)
{
	const struct {
		uint32_t id;
		uint8_t rev;
		const char *want;
	} rows[] = {
	    {0x522910b9, 0xc3, "AcerLabs M5229 UDMA66 controller"},
	    {0x522910b9, 0xc5, "AcerLabs M5229 UDMA133 controller"},
	    {0x522910b9, 0xc4, "AcerLabs M5229 UDMA100 controller"},
	    {0x522910b9, 0x1f, "AcerLabs M5229 WDMA2 controller"},
	    {0x522910b9, 0x20, "AcerLabs M5229 UDMA33 controller"},
	    {0x02121166, 0x92, "ServerWorks CSB5 UDMA100 controller"},
	    {0x02121166, 0x91, "ServerWorks CSB5 UDMA66 controller"},
	    {0x35121095, 0x01, "SiI 3512 SATA150 controller"},
	    {0x06461095, 0x07, "CMD 646U2 UDMA33 controller"},
	    {0x70108086, 0x00, "Intel PIIX3 WDMA2 controller"},
	    {0x29228086, 0x02, "Intel ICH9 SATA300 controller"},
	};
	int (*idents[])(device_t) = {ata_ali_ident, ata_serverworks_ident, ata_sii_ident,
				     ata_intel_ident};
	for (const auto &r : rows) {
		Fn &f = ctlr(bus_a, r.id, r.rev, 1);
		int error = ENXIO;
		for (auto id : idents)
			if (error != 0)
				error = id(f.dev);
		EXPECT_EQ(error, 0) << std::hex << r.id;
		EXPECT_EQ(desc(f), r.want);
	}
}

// A vendor's chip that no row names, or a revision below every row of
// its id, is left to the generic driver.
TEST_F(AtaIdent, UnknownChipsAreNotClaimed)
{
	const struct {
		int (*ident)(device_t);
		uint32_t id;
		uint8_t rev;
	} rows[] = {
	    {ata_highpoint_ident, 0x00011103, 0}, {ata_highpoint_ident, 0x00081103, 6},
	    {ata_promise_ident, 0x0001105a, 0},   {ata_via_ident, 0x00011106, 0},
	    {ata_sii_ident, 0x00011095, 0},	   {ata_intel_ident, 0x00018086, 0},
	};
	int slot = 1;
	for (const auto &r : rows) {
		Fn &fn = ctlr(bus_a, r.id, r.rev, slot++);
		EXPECT_EQ(r.ident(fn.dev), ENXIO) << std::hex << r.id;
		EXPECT_EQ(softc(fn)->chip, nullptr) << std::hex << r.id;
	}
}

TEST_F(AtaIdent, FixedIdsAndGeneric)
{
	Fn &nat = ctlr(bus_a, 0x0502100b, 0, 1);
	EXPECT_EQ(ata_national_ident(nat.dev), 0);
	EXPECT_EQ(desc(nat), "National Geode SC1100 ATA33 controller");
	Fn &cyr = ctlr(bus_a, 0x01021078, 0, 2);
	EXPECT_EQ(ata_cyrix_ident(cyr.dev), 0);
	EXPECT_EQ(desc(cyr), "Cyrix 5530 ATA33 controller");
	EXPECT_EQ(ata_national_ident(cyr.dev), ENXIO);
	// Cypress: only function 1 with the IDE subclass
	Fn &cy0 = ctlr(bus_a, 0xc6931080, 0, 3, 0);
	Fn &cy1 = ctlr(bus_a, 0xc6931080, 0, 3, 1);
	Fn &cy2 = ctlr(bus_a, 0xc6931080, 0, 3, 1);
	cy2.subcls = 0x80;
	EXPECT_EQ(ata_cypress_ident(cy0.dev), ENXIO);
	EXPECT_EQ(ata_cypress_ident(cy2.dev), ENXIO);
	EXPECT_EQ(ata_cypress_ident(cy1.dev), 0);
	EXPECT_EQ(desc(cy1), "Cypress 82C693 ATA controller");
	Fn &gen = ctlr(bus_a, 0x12345678, 0, 4);
	EXPECT_EQ(ata_generic_ident(gen.dev), 0);
	EXPECT_EQ(desc(gen), "GENERIC ATA controller");
	EXPECT_EQ(softc(gen)->chip, nullptr);
}

TEST_F(AtaIdent, ViaByItsSouthBridge)
{
	Fn &ide = ctlr(bus_a, 0x05711106, 0x06, 7, 1);
	EXPECT_EQ(ata_via_ident(ide.dev), ENXIO); // no known bridge: not claimed
	Fn &sb = add(bus_a, 0x06861106, 0x40, 7, 0);
	EXPECT_EQ(ata_via_ident(ide.dev), 0);
	EXPECT_EQ(desc(ide), "VIA 82C686B UDMA100 controller");
	sb.rev = 0x10;
	EXPECT_EQ(ata_via_ident(ide.dev), 0);
	EXPECT_EQ(desc(ide), "VIA 82C686A UDMA66 controller");
	// the table's order decides, not the siblings' order
	add(bus_a, 0x05861106, 0x02, 9, 0);
	EXPECT_EQ(ata_via_ident(ide.dev), 0);
	EXPECT_EQ(desc(ide), "VIA 82C586B UDMA33 controller");
}

TEST_F(AtaIdent, SisByTheHostBridgeAtOrBelowItsSlot)
{
	Fn &ide = ctlr(bus_a, 0x55131039, 0x00, 2, 5);
	add(bus_a, 0x07351039, 0x00, 3); // above the controller's slot: not it
	EXPECT_EQ(ata_sis_ident(ide.dev), 0);
	EXPECT_EQ(desc(ide), "SiS 5513 WDMA2 controller"); // found by its own id
	add(bus_a, 0x06301039, 0x30, 0);
	EXPECT_EQ(ata_sis_ident(ide.dev), 0);
	EXPECT_EQ(desc(ide), "SiS 630S UDMA100 controller");
}

TEST_F(AtaIdent, Sis5513HidesA96x)
{
	struct ata_chip_id saved[2] = {ata_sis_ids[19], ata_sis_ids[20]};
	Fn &ide = ctlr(bus_a, 0x55131039, 0xc2, 2, 5);
	ide.put(0x57, 1, 0x80);
	ide.read_hook = [](Fn &f, int reg, int width) -> int64_t {
		if (reg == 0 && width == 4 && !(f.cfg[0x57] & 0x80))
			return 0x55181039;
		return -1;
	};
	EXPECT_EQ(ata_sis_ident(ide.dev), 0);
	EXPECT_EQ(desc(ide), "SiS 962/963 UDMA133 controller");
	EXPECT_EQ(softc(ide)->chip->config_a, 3);
	EXPECT_EQ(ide.cfg[0x57], 0x80); // put back
	ASSERT_GE(ide.writes.size(), 2u);
	EXPECT_EQ(ide.writes[0].value, 0x00u);
	ata_sis_ids[19] = saved[0];
	ata_sis_ids[20] = saved[1];
}

TEST_F(AtaIdent, Sis5513HidesA961)
{
	struct ata_chip_id saved[2] = {ata_sis_ids[19], ata_sis_ids[20]};
	const struct {
		uint32_t sibling;
		uint8_t rev;
		int a;
		const char *want;
	} rows[] = {{0x00081039, 0x10, 4, "SiS 961 UDMA133 controller"},
		    {0x00081039, 0x0f, 5, "SiS 961 UDMA100 controller"},
		    {0x00091039, 0x10, 5, "SiS 961 UDMA100 controller"}};
	int slot = 1;
	for (const auto &r : rows) {
		Fn &ide = ctlr(bus_a, 0x55131039, 0x00, slot, 1);
		add(bus_a, r.sibling, r.rev, slot, 0);
		slot += 2;
		ide.put(0x4a, 1, 0x01);
		ide.read_hook = [](Fn &f, int reg, int width) -> int64_t {
			if (reg == 0 && width == 4 && (f.cfg[0x4a] & 0x10))
				return 0x55171039;
			return -1;
		};
		EXPECT_EQ(ata_sis_ident(ide.dev), 0);
		EXPECT_EQ(desc(ide), r.want);
		EXPECT_EQ(softc(ide)->chip->config_a, r.a);
		EXPECT_EQ(ide.cfg[0x4a], 0x01);
		ata_sis_ids[19] = saved[0];
		ata_sis_ids[20] = saved[1];
	}
}

TEST_F(AtaIdent, HighPointChannelPairs)
{
	Fn &f0 = ctlr(bus_a, 0x00081103, 0x07, 3, 0);
	Fn &f1 = ctlr(bus_a, 0x00081103, 0x07, 3, 1);
	Fn &other = ctlr(bus_a, 0x00041103, 0x03, 4, 1);
	EXPECT_EQ(ata_highpoint_ident(f0.dev), 0);
	EXPECT_EQ(ata_highpoint_ident(f1.dev), 0);
	EXPECT_EQ(ata_highpoint_ident(other.dev), 0);
	EXPECT_EQ(desc(f0), "HighPoint HPT374 (channel 0+1) UDMA133 controller");
	EXPECT_EQ(desc(f1), "HighPoint HPT374 (channel 2+3) UDMA133 controller");
	EXPECT_EQ(desc(other), "HighPoint HPT370 UDMA100 controller");
}

class AtaPromise : public Bus {};

TEST_F(AtaPromise, IntelligentRaidBridgeKeepsItsChip)
{
	bridge(0x09628086);
	Fn &raid = ctlr(bus_b, 0x5275105a, 0, 1); // config_b 4
	Fn &plain = ctlr(bus_b, 0x4d69105a, 0, 2);
	EXPECT_EQ(ata_promise_ident(raid.dev), ENXIO);
	EXPECT_EQ(ata_promise_ident(plain.dev), 0);
	EXPECT_EQ(desc(plain), "Promise PDC20269 UDMA133 controller");
}

TEST_F(AtaPromise, BridgeOfAnotherKindDoesNotHide)
{
	bridge(0x12345678);
	Fn &f = ctlr(bus_b, 0x5275105a, 0, 1);
	EXPECT_EQ(ata_promise_ident(f.dev), 0);
	EXPECT_EQ(desc(f), "Promise PDC20276 UDMA133 controller");
}

TEST_F(AtaPromise, DualChipCardSharesTheFirstInterrupt)
{
	bridge(0x00221011);
	Fn &first = ctlr(bus_b, 0x4d68105a, 0, 1); // config_b 1
	Fn &second = ctlr(bus_b, 0x4d68105a, 0, 2);
	first.irq_start = 11;
	first.irq_count = 1;
	second.irq_start = 10;
	second.irq_count = 1;
	EXPECT_EQ(ata_promise_ident(first.dev), 0);
	EXPECT_EQ(ata_promise_ident(second.dev), 0);
	EXPECT_EQ(desc(first), "Promise PDC20268 (channel 0+1) UDMA100 controller");
	EXPECT_EQ(desc(second), "Promise PDC20268 (channel 2+3) UDMA100 controller");
	EXPECT_EQ(second.irq_start, 11u);
	// a second card on slot 2 with nothing remembered keeps its own
	Fn &third = ctlr(bus_b, 0x4d68105a, 0, 2);
	third.irq_start = 9;
	third.irq_count = 1;
	EXPECT_EQ(ata_promise_ident(third.dev), 0);
	EXPECT_EQ(desc(third), "Promise PDC20268 UDMA100 controller");
	EXPECT_EQ(third.irq_start, 9u);
}

// The card's other bridge revision: the same sharing.
TEST_F(AtaPromise, DualChipCardBehindTheOtherBridge)
{
	bridge(0x00231011);
	Fn &first = ctlr(bus_b, 0x6268105a, 0, 1); // PDC20270, config_b 1
	Fn &second = ctlr(bus_b, 0x6268105a, 0, 2);
	first.irq_start = 5;
	first.irq_count = 1;
	second.irq_start = 7;
	second.irq_count = 1;
	EXPECT_EQ(ata_promise_ident(first.dev), 0);
	EXPECT_EQ(ata_promise_ident(second.dev), 0);
	EXPECT_EQ(desc(first), "Promise PDC20270 (channel 0+1) UDMA100 controller");
	EXPECT_EQ(desc(second), "Promise PDC20270 (channel 2+3) UDMA100 controller");
	EXPECT_EQ(second.irq_start, 5u);
}

TEST_F(AtaPromise, DualChipRuleNeedsItsBridge)
{
	Fn &first = ctlr(bus_a, 0x4d68105a, 0, 1); // on the top bus: no bridge
	first.irq_start = 11;
	first.irq_count = 1;
	EXPECT_EQ(ata_promise_ident(first.dev), 0);
	EXPECT_EQ(desc(first), "Promise PDC20268 UDMA100 controller");
}

TEST_F(AtaIdent, SharedInterruptCallsEachChannel)
{
	Fn &f = ctlr(bus_a, 0x29228086, 0, 31);
	struct ata_pci_controller *c = softc(f);
	static std::vector<int> called;
	called.clear();
	static int args[3] = {0, 1, 2};
	auto fn = [](void *a) { called.push_back(*(int *)a); };
	c->channels = 3;
	c->interrupt[0] = {fn, &args[0]};
	c->interrupt[2] = {fn, &args[2]};
	c->interrupt[3] = {fn, &args[1]}; // beyond `channels`
	ata_generic_intr(c);
	EXPECT_EQ(called, (std::vector<int>{0, 2}));
}

TEST_F(AtaIdent, InterruptThatCannotBeHadFailsSetUp)
{
	Fn &f = ctlr(bus_a, 0x24cb8086, 0, 31);
	ASSERT_EQ(ata_intel_ident(f.dev), 0);
	softc(f)->legacy = 1;
	EXPECT_EQ(ata_setup_interrupt(f.dev), 0); // legacy: per channel
	softc(f)->legacy = 0;
	EXPECT_EQ(softc(f)->chipinit(f.dev), ENXIO);
	EXPECT_NE(fake::console.find("unable to map interrupt"), std::string::npos);
}

} // namespace

// The channel starts the queue double of the channel-queue cases records.
namespace ata_half {
extern std::vector<device_t> started;
} // namespace ata_half

namespace {

TEST_F(AtaIdent, SerializeTakeReleaseRestart)
{
	Fn &f = ctlr(bus_a, 0x00051191, 0, 6); // ATP850: serialised channels
	struct ata_channel ch[2] = {};
	device_t chdev[2];
	for (int i = 0; i < 2; i++) {
		chdev[i] = device_add_child(f.dev, nullptr, -1);
		ch[i].unit = i;
		ch[i].dev = chdev[i];
		device_set_softc(chdev[i], &ch[i]);
		softc(f)->interrupt[i] = {nullptr, &ch[i]};
	}
	EXPECT_EQ(ata_serialize(chdev[0], ATA_LOCK_QUERY), -1);
	EXPECT_EQ(ata_serialize(chdev[0], ATA_LOCK_TAKE), 0);
	EXPECT_EQ(ata_serialize(chdev[0], ATA_LOCK_TAKE), 0); // again: still its own
	EXPECT_EQ(ata_serialize(chdev[1], ATA_LOCK_TAKE), 0); // refused, remembered
	EXPECT_EQ(ata_serialize(chdev[1], ATA_LOCK_RELEASE), 0); // not the holder's
	EXPECT_EQ(ata_serialize(chdev[1], ATA_LOCK_QUERY), 0);
	ata_half::started.clear();
	EXPECT_EQ(ata_serialize(chdev[0], ATA_LOCK_RELEASE), -1); // the waiter restarted
	EXPECT_EQ(ata_half::started, std::vector<device_t>{chdev[1]});
	EXPECT_EQ(ata_serialize(chdev[0], ATA_LOCK_RELEASE), -1); // free, nobody waits
	EXPECT_EQ(ata_half::started.size(), 1u) << "the waiter was forgotten";
	EXPECT_EQ(ata_serialize(chdev[1], ATA_LOCK_TAKE), 1);
	EXPECT_EQ(ata_serialize(chdev[0], 7), 1); // unknown operations change nothing
	EXPECT_EQ(ata_serialize(chdev[1], ATA_LOCK_RELEASE), -1);
	EXPECT_EQ(ata_half::started.size(), 1u) << "nobody waited";
	ata_half::started.clear();
	// the controller's bus still finds its own record
	EXPECT_EQ(pci_get_devid(f.dev), 0x00051191u);
	EXPECT_EQ(pci_get_slot(f.dev), 6);
}

} // namespace

namespace {

TEST(AtaTiming, ModeIndex)
{
	const struct {
		int mode, idx;
	} rows[] = {{0x08, 0}, {0x09, 1}, {0x0a, 2}, {0x0b, 3}, {0x0c, 4}, {0x20, 5},
		    {0x21, 6}, {0x22, 7}, {0x40, 8}, {0x41, 9}, {0x42, 10}, {0x43, 11},
		    {0x44, 12}, {0x45, 13}, {0x46, 14}};
	for (const auto &r : rows)
		EXPECT_EQ(ata_mode2idx(r.mode), r.idx) << std::hex << r.mode;
}

// The device end of SET FEATURES: the modes it was told, and its answer.
std::vector<int> told_modes;
int device_answer;
int answer_set_features(device_t, int mode)
{
	told_modes.push_back(mode);
	return device_answer;
}

// A controller with one channel and a device on it, as the setmode
// routines see them. Without `answer` no command reaches a device.
class AtaSetmode : public Bus {
protected:
	Fn *f = nullptr;
	struct ata_channel ch = {};
	struct ata_device atadev = {};
	device_t chdev = nullptr, dev = nullptr;
	int (*saved_command)(device_t, int) = ata_setmode_command;
	// The device takes SET FEATURES and answers `result`.
	void answer(int result)
	{
		ata_setmode_command = answer_set_features;
		device_answer = result;
		told_modes.clear();
	}
	int told() const
	{
		return told_modes.empty() ? -1 : told_modes.back();
	}
	void make(uint32_t id, uint8_t rev, int channel, int unit)
	{
		f = &ctlr(bus_a, id, rev, 2);
		chdev = device_add_child(f->dev, nullptr, -1);
		ch.unit = channel;
		ch.dev = chdev;
		device_set_softc(chdev, &ch);
		dev = device_add_child(chdev, nullptr, -1);
		atadev.unit = unit;
		atadev.dev = dev;
		atadev.mode = ATA_PIO_MAX;
		device_set_softc(dev, &atadev);
		// PIO4, WDMA2, UDMA5, an 80-wire cable
		atadev.identify_data[53] = 0x0006;
		atadev.identify_data[63] = 0x0007;
		atadev.identify_data[64] = 0x0003;
		atadev.identify_data[88] = 0x003f;
		atadev.identify_data[93] = 0x2000;
	}
	void TearDown() override
	{
		ata_setmode_command = saved_command;
		told_modes.clear();
		device_set_softc(dev, nullptr);
		device_set_softc(chdev, nullptr);
		Bus::TearDown();
	}
	// A fresh controller of this id with the device at (channel, unit).
	void remake(uint32_t id, uint8_t rev, int channel, int unit)
	{
		fns.clear();
		ctlrs.clear();
		make(id, rev, channel, unit);
		told_modes.clear();
	}
	uint32_t last(int reg) const
	{
		uint32_t v = 0xdeadbeef;
		for (const auto &w : f->writes)
			if (w.reg == reg)
				v = w.value;
		return v;
	}
};

TEST_F(AtaSetmode, CableAndAtapiChecks)
{
	make(0x24cb8086, 0, 0, ATA_MASTER);
	EXPECT_EQ(ata_check_80pin(dev, ATA_UDMA5), ATA_UDMA5);
	atadev.identify_data[93] = 0;
	EXPECT_EQ(ata_check_80pin(dev, ATA_UDMA2), ATA_UDMA2);
	EXPECT_EQ(fake::console.find("non-ATA66"), std::string::npos);
	EXPECT_EQ(ata_check_80pin(dev, ATA_UDMA3), ATA_UDMA2);
	EXPECT_NE(fake::console.find("DMA limited to UDMA33, device found non-ATA66 cable"),
		  std::string::npos);
	const struct {
		int unit, devices, want;
	} rows[] = {{ATA_MASTER, 0x4, 1}, {ATA_MASTER, 0x8, 0}, {ATA_SLAVE, 0x8, 1},
		    {ATA_SLAVE, 0x4, 0}, {ATA_MASTER, 0x1, 0}};
	for (const auto &r : rows) {
		atadev.unit = r.unit;
		ch.devices = r.devices;
		EXPECT_EQ(ata_atapi(dev), r.want) << r.unit << " " << r.devices;
	}
}

TEST_F(AtaSetmode, IntelPioTimings)
{
	const struct {
		int channel, unit, wish;
		uint32_t reg40, reg44, reg48, reg4a, reg54;
	} rows[] = {
	    // 0x40 was 0x12345678: its bytes 0 and 2 give way to 0x77 and 0x40;
	    // a master's half then gets the timing in bits 8-9 and 12-13
	    {0, ATA_MASTER, ATA_PIO4, 0x52776777, 0x00, 0x0e, 0x3330, 0x04f0},
	    {0, ATA_MASTER, ATA_PIO0, 0x52774477, 0x00, 0x0e, 0x3330, 0x04f0},
	    {0, ATA_MASTER, ATA_PIO2, 0x52775477, 0x00, 0x0e, 0x3330, 0x04f0},
	    {0, ATA_MASTER, ATA_PIO1, 0x52774477, 0x00, 0x0e, 0x3330, 0x04f0},
	    // master, channel 1: the upper half
	    {1, ATA_MASTER, ATA_PIO3, 0x61775677, 0x00, 0x0b, 0x3033, 0x04f0},
	    // slaves: their nibble of 0x44
	    {0, ATA_SLAVE, ATA_PIO4, 0x52775677, 0x0b, 0x0d, 0x3303, 0x04f0},
	    {1, ATA_SLAVE, ATA_PIO3, 0x52775677, 0x90, 0x07, 0x0333, 0x04f0},
	};
	for (const auto &r : rows) {
		fns.clear();
		ctlrs.clear();
		make(0x24cb8086, 0, r.channel, r.unit); // ICH4, UDMA100
		f->put(0x40, 4, 0x12345678);
		f->put(0x44, 1, 0x00);
		f->put(0x48, 1, 0x0f);
		f->put(0x4a, 2, 0x3333);
		f->put(0x54, 2, 0x00f0);
		ASSERT_EQ(ata_intel_ident(f->dev), 0);
		ata_intel_new_setmode(dev, r.wish);
		EXPECT_EQ(atadev.mode, r.wish); // PIO needs no SET FEATURES
		EXPECT_EQ(last(0x40), r.reg40) << r.channel << r.unit << std::hex << r.wish;
		EXPECT_EQ(last(0x44), r.reg44) << r.channel << r.unit;
		EXPECT_EQ(last(0x48), r.reg48) << r.channel << r.unit;
		EXPECT_EQ(last(0x4a), r.reg4a) << r.channel << r.unit;
		EXPECT_EQ(last(0x54), r.reg54) << r.channel << r.unit;
	}
}

// Intel DMA modes on an ICH4 (UDMA100): the per-device enable, cycle-time
// and clock bits, the chip's cable bits 4-7 of word 0x54, and the other
// devices' bits left as they were.
TEST_F(AtaSetmode, IntelDmaRegisters)
{
	const struct {
		int channel, unit, wish;
		uint32_t r48_before, r4a_before, r54_before;
		int told;
		uint32_t reg40, reg44, reg48, reg4a, reg54;
	} rows[] = {
	    {0, ATA_MASTER, ATA_UDMA5, 0x00, 0x0000, 0xc0f0, ATA_UDMA5, 0x52776777, 0xa5, 0x01, 0x0001,
	     0xd4f1},
	    // UDMA66 drops the 100 MHz bit of its device only
	    {1, ATA_SLAVE, ATA_UDMA4, 0x00, 0x0000, 0xc0f0, ATA_UDMA4, 0x52775677, 0xb5, 0x08, 0x2000,
	     0x44f8},
	    // no 80-wire cable behind devno 1: UDMA33
	    {0, ATA_SLAVE, ATA_UDMA5, 0x00, 0x0000, 0xc0d0, ATA_UDMA2, 0x52775677, 0xab, 0x02, 0x0020,
	     0xc4d2},
	    // the device's clock bit from an earlier mode says nothing of the cable
	    {0, ATA_SLAVE, ATA_UDMA5, 0x02, 0x0020, 0xc0d2, ATA_UDMA2, 0x52775677, 0xab, 0x02, 0x0020,
	     0xc4d2},
	    // UDMA33 itself needs no 80-wire cable
	    {0, ATA_SLAVE, ATA_UDMA2, 0x00, 0x0000, 0xc0d0, ATA_UDMA2, 0x52775677, 0xab, 0x02, 0x0020,
	     0xc4d2},
	    {1, ATA_MASTER, ATA_UDMA1, 0x00, 0x0000, 0xc0f0, ATA_UDMA1, 0x63775677, 0xa5, 0x04, 0x0100,
	     0x84f0},
	    {0, ATA_SLAVE, ATA_UDMA0, 0x00, 0x0000, 0xc0f0, ATA_UDMA0, 0x52775677, 0xab, 0x02, 0x0020,
	     0xc4f0},
	    // WDMA: Ultra DMA off for the device alone
	    {0, ATA_MASTER, ATA_WDMA2, 0x0f, 0x3333, 0xd0f1, ATA_WDMA2, 0x52776777, 0xa5, 0x0e, 0x3330,
	     0xc4f0},
	    {0, ATA_MASTER, ATA_WDMA1, 0x0f, 0x3333, 0xc0f1, ATA_WDMA1, 0x52776577, 0xa5, 0x0e, 0x3330,
	     0xc4f0},
	    {1, ATA_SLAVE, ATA_WDMA0, 0x0f, 0x3333, 0xf0f8, ATA_WDMA0, 0x52775677, 0x45, 0x07, 0x0333,
	     0x74f0},
	    {0, ATA_SLAVE, ATA_WDMA0, 0x0f, 0x3333, 0xf0f8, ATA_WDMA0, 0x52775677, 0xa4, 0x0d, 0x3303,
	     0xd4f8},
	};
	answer(0);
	for (const auto &r : rows) {
		remake(0x24cb8086, 0, r.channel, r.unit);
		ASSERT_EQ(ata_intel_ident(f->dev), 0);
		f->put(0x40, 4, 0x12345678);
		f->put(0x44, 1, 0xa5);
		f->put(0x45, 1, 0x3c);
		f->put(0x49, 1, 0xc3);
		f->put(0x4c, 1, 0x96);
		f->put(0x56, 1, 0x69);
		f->put(0x48, 1, r.r48_before);
		f->put(0x4a, 2, r.r4a_before);
		f->put(0x54, 2, r.r54_before);
		answer(0);
		fake::console.clear();
		ata_intel_new_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << r.channel << r.unit << " " << std::hex << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(fake::console.find("controller found non-ATA66 cable") != std::string::npos,
			  r.told != r.wish);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(f->get(0x40, 4), r.reg40);
		EXPECT_EQ(f->get(0x44, 1), r.reg44);
		EXPECT_EQ(f->get(0x45, 1), 0x3cu);
		EXPECT_EQ(f->get(0x49, 1), 0xc3u);
		EXPECT_EQ(f->get(0x4c, 1), 0x96u);
		EXPECT_EQ(f->get(0x56, 1), 0x69u);
		EXPECT_EQ(f->get(0x48, 1), r.reg48);
		EXPECT_EQ(f->get(0x4a, 2), r.reg4a);
		EXPECT_EQ(f->get(0x54, 2), r.reg54);
	}
}

TEST_F(AtaSetmode, FailedSetFeaturesLeavesTheOldMode)
{
	make(0x24cb8086, 0, 0, ATA_MASTER);
	ASSERT_EQ(ata_intel_ident(f->dev), 0);
	answer(EIO);
	f->put(0x54, 2, 0x0000); // no 80-wire cable seen by the chip
	atadev.mode = ATA_PIO3;
	ata_intel_new_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA2);
	EXPECT_EQ(atadev.mode, ATA_PIO3);
	EXPECT_TRUE(f->writes.empty());
	EXPECT_NE(fake::console.find("controller found non-ATA66 cable"), std::string::npos);
	// the generic chips: the device's cable, nothing programmed
	ata_generic_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA4); // UDMA66 at most
	EXPECT_EQ(atadev.mode, ATA_PIO3);
}

// Chips without a table entry: UDMA66 at most, the device's own cable
// word, and the mode kept only when the device took it. Word 93 of a real
// device carries its reset-result bits beside the 80-wire bit 13.
TEST_F(AtaSetmode, GenericMemberKeepsWhatTheDeviceTook)
{
	const struct {
		uint16_t word93;
		int wish, answer, told, kept;
	} rows[] = {
	    {0x2000, ATA_UDMA5, 0, ATA_UDMA4, ATA_UDMA4},
	    {0x600b, ATA_UDMA3, 0, ATA_UDMA3, ATA_UDMA3},
	    {0x2000, ATA_WDMA2, 0, ATA_WDMA2, ATA_WDMA2},
	    // 40-wire cable: bit 13 clear, the reset bits set
	    {0x400b, ATA_UDMA4, 0, ATA_UDMA2, ATA_UDMA2},
	    {0x0001, ATA_UDMA5, 0, ATA_UDMA2, ATA_UDMA2},
	    {0x0001, ATA_UDMA1, 0, ATA_UDMA1, ATA_UDMA1},
	    // refused: the old mode stays
	    {0x2000, ATA_UDMA2, EIO, ATA_UDMA2, ATA_PIO3},
	};
	make(0x12345678, 0, 0, ATA_MASTER);
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.word93 << " " << r.wish);
		answer(r.answer);
		atadev.identify_data[93] = r.word93;
		atadev.mode = ATA_PIO3;
		ata_generic_setmode(dev, r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.kept);
		EXPECT_TRUE(f->writes.empty()); // no chip registers to program
	}
}

TEST_F(AtaSetmode, ViaFamilyTimingByte)
{
	const struct {
		uint32_t id;
		uint8_t rev;
		int channel, unit, wish;
		int reg;	 // where the PIO timing byte goes, -1 none
		uint32_t value;
	} rows[] = {
	    {0x74691022, 0, 0, ATA_MASTER, ATA_PIO2, 0x53 - 8, 0x42},   // AMD 8111
	    {0x74691022, 0, 1, ATA_SLAVE, ATA_UDMA5, 0x53 - 3 - 8, 0x20},
	    {0x74111022, 0, 0, ATA_SLAVE, ATA_WDMA1, 0x53 - 1 - 8, 0x22}, // AMD 766
	    {0x74411022, 0, 0, ATA_MASTER, ATA_PIO0, 0x53 - 8, 0xa8},
	    {0x31641106, 0, 0, ATA_MASTER, ATA_PIO4, 0x53 - 8, 0x20},	// VIA 6410
	};
	for (const auto &r : rows) {
		fns.clear();
		ctlrs.clear();
		make(r.id, r.rev, r.channel, r.unit);
		f->put(0x42, 1, 0xff); // the AMD cable bits
		int (*ident)(device_t) = (r.id & 0xffff) == 0x1022 ? ata_amd_ident : ata_via_ident;
		ASSERT_EQ(ident(f->dev), 0);
		ata_via_family_setmode(dev, r.wish);
		EXPECT_EQ(last(r.reg), r.value) << std::hex << r.id << " " << r.wish;
		// SET FEATURES refused (the host stub's default answer): the UDMA
		// register waits for the device.
		EXPECT_EQ(f->writes.size(), 1u);
	}
}

TEST_F(AtaSetmode, ViaFamilyVariants)
{
	// a VIA 133 south bridge never gets the PIO timing byte
	make(0x05711106, 0, 0, ATA_MASTER);
	add(bus_a, 0x31471106, 0, 2, 0); // 8233A: config_a 3
	ASSERT_EQ(ata_via_ident(f->dev), 0);
	ata_via_family_setmode(dev, ATA_PIO4);
	EXPECT_EQ(last(0x53 - 8), 0xdeadbeefu);
	// nVidia parallel functions: 0x10 higher
	fns.clear();
	ctlrs.clear();
	make(0x006510de, 0, 0, ATA_MASTER);
	ASSERT_EQ(ata_nvidia_ident(f->dev), 0);
	ata_via_family_setmode(dev, ATA_PIO1);
	EXPECT_EQ(last(0x63 - 8), 0x65u);
	// AMD 768 without the cable bit: UDMA33 at most, the controller says so
	fns.clear();
	ctlrs.clear();
	make(0x74411022, 0, 0, ATA_SLAVE);
	f->put(0x42, 1, 0xfd); // bit 1 (devno 1) clear
	ASSERT_EQ(ata_amd_ident(f->dev), 0);
	fake::console.clear();
	ata_via_family_setmode(dev, ATA_UDMA5);
	EXPECT_NE(fake::console.find("controller found non-ATA66 cable"), std::string::npos);
}

} // namespace

namespace {

class AtaChipinit : public Bus {
protected:
	// Identifies and sets up a controller in legacy mode (its channels
	// take their own interrupts, so the set-up needs none).
	int init(Fn &f, int (*ident)(device_t))
	{
		if (ident(f.dev) != 0)
			return -1;
		softc(f)->legacy = 1;
		return softc(f)->chipinit(f.dev);
	}
};

TEST_F(AtaChipinit, ConfigurationBitsByFamily)
{
	const struct {
		uint32_t id;
		uint8_t rev;
		int (*ident)(device_t);
		std::vector<std::pair<int, uint8_t>> before, after;
	} rows[] = {
	    {0x74411022, 0, ata_amd_ident, {{0x41, 0xff}}, {{0x41, 0x0f}}}, // AMD 768
	    {0x74111022, 0, ata_amd_ident, {{0x41, 0x0f}}, {{0x41, 0xff}}}, // AMD 766
	    {0x006510de, 0, ata_nvidia_ident, {{0x51, 0xff}}, {{0x51, 0x0f}}},
	    {0x82121283, 0, ata_ite_ident, {{0x50, 0xff}}, {{0x50, 0x7c}, {0x54, 0x31}, {0x56, 0x31}}},
	    {0x00041103, 0x00, ata_highpoint_ident, {{0x51, 0xff}}, {{0x51, 0x7f}}}, // HPT366
	    {0x00041103, 0x05, ata_highpoint_ident, // HPT372
	     {{0x51, 0xff}, {0x55, 0xff}, {0x5a, 0xff}, {0x5b, 0xff}},
	     {{0x51, 0xfc}, {0x55, 0xfc}, {0x5a, 0xef}, {0x5b, 0x22}}},
	    {0x00041103, 0x03, ata_highpoint_ident, {{0x5b, 0xff}}, {{0x5b, 0x21}}}, // HPT370
	    {0x02121166, 0x92, ata_serverworks_ident, {{0x5a, 0x40}}, {{0x5a, 0x03}}},
	    {0x02171166, 0x00, ata_serverworks_ident, {{0x5a, 0xc0}}, {{0x5a, 0x82}}},
	    {0x522910b9, 0xc5, ata_ali_ident, {{0x4a, 0x00}, {0x4b, 0x00}, {0x53, 0x00}},
	     {{0x4a, 0x20}, {0x4b, 0x09}, {0x53, 0x01}}},
	    {0x522910b9, 0x20, ata_ali_ident, {{0x53, 0x00}}, {{0x53, 0x03}}},
	    {0x31641106, 0x00, ata_via_ident, // VIA 6410
	     {{0x43, 0xff}, {0x44, 0x00}, {0x46, 0xff}},
	     {{0x43, 0xba}, {0x44, 0x08}, {0x46, 0xfc}, {0x60, 0x00}, {0x61, 0x02}, {0x68, 0x00},
	      {0x69, 0x02}}},
	};
	int slot = 0;
	for (const auto &r : rows) {
		Fn &f = ctlr(bus_a, r.id, r.rev, slot++);
		for (const auto &b : r.before)
			f.put(b.first, 1, b.second);
		ASSERT_EQ(init(f, r.ident), 0) << std::hex << r.id;
		for (const auto &a : r.after)
			EXPECT_EQ(f.cfg[a.first], a.second) << std::hex << r.id << " reg " << a.first;
	}
}

TEST_F(AtaChipinit, AliOldRevisionsWarnOfFortyEightBitDma)
{
	Fn &c4 = ctlr(bus_a, 0x522910b9, 0xc4, 1);
	ASSERT_EQ(init(c4, ata_ali_ident), 0);
	EXPECT_NE(fake::console.find("using PIO transfers above 137GB"), std::string::npos);
	fake::console.clear();
	Fn &c5 = ctlr(bus_a, 0x522910b9, 0xc5, 2);
	ASSERT_EQ(init(c5, ata_ali_ident), 0);
	EXPECT_EQ(fake::console.find("137GB"), std::string::npos);
}

TEST_F(AtaChipinit, ViaSouthBridgeFixupAndSiblings)
{
	Fn &ide = ctlr(bus_a, 0x05711106, 0x06, 7, 1);
	add(bus_a, 0x06861106, 0x40, 7, 0); // 82C686B: the fix-up and 0x50
	Fn &host = add(bus_a, 0x03051106, 0, 0, 0);
	host.put(0x76, 1, 0x05);
	ASSERT_EQ(init(ide, ata_via_ident), 0);
	EXPECT_EQ(host.cfg[0x75], 0x80);
	EXPECT_EQ(host.cfg[0x76], 0xd5);
	EXPECT_NE(fake::console.find("Correcting VIA config"), std::string::npos);
	fake::console.clear();
	host.writes.clear();
	ASSERT_EQ(init(ide, ata_via_ident), 0); // corrected already: left alone
	EXPECT_TRUE(host.writes.empty());
	EXPECT_EQ(fake::console.find("Correcting"), std::string::npos);
	// a 596B asks for the 0x50 timing word
	device_t bus = add_bus(root_bus);
	Fn &ide2 = ctlr(bus, 0x05711106, 0x06, 9, 1);
	add(bus, 0x05961106, 0x12, 9, 0);
	ASSERT_EQ(init(ide2, ata_via_ident), 0);
	EXPECT_EQ(ide2.get(0x50, 4), 0x030b030bu);
	drop_bus(bus);
}

TEST_F(AtaChipinit, SisTypesAndServerWorksBridge)
{
	Fn &sb = add(bus_a, 0x02001166, 0, 0);
	sb.put(0x64, 4, 0x00002000);
	Fn &rosb4 = ctlr(bus_a, 0x02111166, 0, 1);
	ASSERT_EQ(init(rosb4, ata_serverworks_ident), 0);
	EXPECT_EQ(sb.get(0x64, 4), 0x00004000u);
	const struct {
		uint32_t host;
		int reg;
		uint8_t before, after;
	} rows[] = {{0x09621039, 0x50, 0x00, 0x08}, {0x07351039, 0x49, 0xff, 0xfe},
		    {0x06201039, 0x52, 0xff, 0xfb}};
	for (const auto &r : rows) {
		device_t bus = add_bus(root_bus); // each host bridge on a bus of its own
		add(bus, r.host, 0, 0);
		Fn &ide = ctlr(bus, 0x55131039, 0, 2, 1);
		ide.put(r.reg, 1, r.before);
		ASSERT_EQ(init(ide, ata_sis_ident), 0) << std::hex << r.host;
		EXPECT_EQ(ide.cfg[r.reg], r.after) << std::hex << r.host;
		drop_bus(bus);
	}
}

TEST_F(AtaChipinit, AcardSerialisesTheAtp850)
{
	Fn &a850 = ctlr(bus_a, 0x00051191, 0, 1);
	ASSERT_EQ(init(a850, ata_acard_ident), 0);
	EXPECT_EQ(softc(a850)->locking, ata_serialize);
	Fn &a865 = ctlr(bus_a, 0x00081191, 0, 2);
	ASSERT_EQ(init(a865, ata_acard_ident), 0);
	EXPECT_EQ(softc(a865)->locking, nullptr);
}

} // namespace

namespace {

TEST_F(AtaChipinit, JmicronPortsThenParallelChannels)
{
	Fn &f = ctlr(bus_a, 0x2363197b, 0, 3); // JMB363: two ports, one channel
	f.window = 0xfe000000;
	static std::map<uint32_t, uint32_t> regs;
	regs.clear();
	fake::bus_space.read = [](uint32_t, uint32_t a, int) { return regs[a]; };
	fake::bus_space.write = [](uint32_t, uint32_t a, int, uint32_t v) {
		regs[a] = (a == 0xfe000004 && (v & 1)) ? 0 : v; // the reset finishes at once
	};
	f.put(PCIR_COMMAND, 2, 0x0407);
	ASSERT_EQ(init(f, ata_jmicron_ident), 0);
	struct ata_pci_controller *c = softc(f);
	EXPECT_EQ(f.get(0x40, 4), 0x80c0a131u);
	EXPECT_EQ(f.get(0x80, 4), 0x01200000u);
	EXPECT_EQ(f.get(PCIR_COMMAND, 2), 0x0007u);
	EXPECT_EQ(c->channels, 3);
	EXPECT_EQ(regs[0xfe000004], 0x80000002u);
	// channel 1 is an AHCI port, channel 2 the parallel channel 0
	struct ata_channel ch[3] = {};
	struct ata_dma dma = {};
	alignas(16) static uint8_t work[ATA_DMA_WORK_SIZE];
	dma.work = work;
	dma.work_bus = 0x100000;
	for (int i = 1; i < 3; i++) {
		device_t d = device_add_child(f.dev, nullptr, -1);
		ch[i].unit = i;
		ch[i].dev = d;
		ch[i].dma = &dma;
		device_set_softc(d, &ch[i]);
	}
	EXPECT_EQ(c->allocate(ch[1].dev), 0);
	EXPECT_EQ(ch[1].hw.status, ata_ahci_status);
	EXPECT_EQ(regs[0xfe000000 + 0x180], 0x100000u); // port 1's command list
	if (ata_pci_allocate == nullptr) {
		EXPECT_EQ(c->allocate(ch[2].dev), ENXIO);
	}
	EXPECT_EQ(ch[2].unit, 2); // put back after the call
	EXPECT_EQ(ch[2].hw.status, nullptr);
	fake::bus_space.clear();
}

TEST_F(AtaChipinit, JmicronWithoutWindowStillCountsItsPorts)
{
	Fn &f = ctlr(bus_a, 0x2366197b, 0, 4); // JMB366: two ports, two channels
	ASSERT_EQ(init(f, ata_jmicron_ident), 0);
	EXPECT_EQ(softc(f)->channels, 4);
	struct ata_channel ch = {};
	struct ata_dma dma = {};
	ch.dma = &dma;
	device_t d = device_add_child(f.dev, nullptr, -1);
	device_set_softc(d, &ch);
	EXPECT_EQ(softc(f)->allocate(d), ENXIO); // a port without its window
}

} // namespace

namespace {

TEST_F(AtaChipinit, NvidiaStatusNibbles)
{
	Fn &f = ctlr(bus_a, 0x005410de, 0, 5); // CK804 SATA: status at 0x440
	struct resource win = {};
	win.r_bustag = I386_BUS_SPACE_IO;
	win.r_bushandle = 0xe000;
	ASSERT_EQ(ata_nvidia_ident(f.dev), 0);
	softc(f)->r_res2 = &win;
	static uint8_t status;
	static std::vector<std::pair<uint32_t, uint32_t>> writes;
	writes.clear();
	fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return status; };
	fake::bus_space.write = [](uint32_t, uint32_t a, int, uint32_t v) { writes.push_back({a, v}); };
	struct ata_channel ch = {};
	ch.unit = 1;
	device_t d = device_add_child(f.dev, nullptr, -1);
	device_set_softc(d, &ch);
	ch.dev = d;
	const struct {
		uint8_t status;
		int mine;
	} rows[] = {{0x10, 1}, {0x01, 0}, {0x11, 1}, {0x00, 0}};
	for (const auto &r : rows) {
		status = r.status;
		writes.clear();
		EXPECT_EQ(ata_nvidia_status(d), r.mine) << (int)r.status;
		ASSERT_EQ(writes.size(), 1u);
		EXPECT_EQ(writes[0], std::make_pair(0xe440u, 0xf0u)); // only its own nibble
	}
	fake::bus_space.clear();
}

} // namespace

namespace {

TEST_F(AtaChipinit, Intel31244WindowAndFortyEightBitTaskFile)
{
	Fn &f = ctlr(bus_a, 0x32008086, 0, 6);
	f.subcls = 0x04; // not the IDE-class function: its own window
	ASSERT_EQ(ata_intel_ident(f.dev), 0);
	struct resource win = {};
	win.r_bustag = I386_BUS_SPACE_MEM;
	win.r_bushandle = 0xfd000000;
	softc(f)->r_res2 = &win;
	static std::vector<std::tuple<uint32_t, int, uint32_t>> writes;
	writes.clear();
	fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return 0; };
	fake::bus_space.write = [](uint32_t, uint32_t a, int w, uint32_t v) {
		writes.emplace_back(a - 0xfd000000, w, v);
	};
	struct ata_channel ch = {};
	ch.unit = 1;
	device_t chdev = device_add_child(f.dev, nullptr, -1);
	device_set_softc(chdev, &ch);
	ch.dev = chdev;
	ASSERT_EQ(ata_intel_31244_allocate(chdev), 0);
	EXPECT_EQ(ch.regs[ATA_COMMAND].offset, 0x400 + 29);
	EXPECT_EQ(ch.regs[ATA_SCONTROL].offset, 0x400 + 0x108);
	EXPECT_EQ(ch.regs[ATA_BMDTP_PORT].offset, 0x400 + 0x74);
	EXPECT_TRUE(ch.flags & ATA_CH_NO_SLAVE);
	ASSERT_FALSE(writes.empty());
	EXPECT_EQ(writes.back(), std::make_tuple(4u, 4, 0x100u)); // port 1's interrupt enable
	struct ata_device atadev = {};
	device_t dev = device_add_child(chdev, nullptr, -1);
	device_set_softc(dev, &atadev);
	atadev.unit = ATA_MASTER;
	atadev.flags = ATA_D_48BIT_ACTIVE;
	struct ata_request req = {};
	req.dev = dev;
	req.parent = chdev;
	req.u.ata.command = 0x25;
	req.u.ata.feature = 0x0102;
	req.u.ata.count = 0x0304;
	req.u.ata.lba = 0x665544332211ULL;
	writes.clear();
	EXPECT_EQ(ata_intel_31244_command(&req), 0);
	const std::vector<std::tuple<uint32_t, int, uint32_t>> want = {
	    {0x400 + 24, 1, 0xe0},   {0x400 + 41, 1, 0x08},   {0x400 + 6, 2, 0x0102},
	    {0x400 + 8, 2, 0x0304},  {0x400 + 12, 2, 0x4411}, {0x400 + 16, 2, 0x5522},
	    {0x400 + 20, 2, 0x6633}, {0x400 + 29, 1, 0x25}};
	EXPECT_EQ(writes, want);
	device_set_softc(dev, nullptr);
	fake::bus_space.clear();
}

} // namespace

namespace {

TEST_F(AtaChipinit, AcardStatusTellsItsOwnInterrupt)
{
	Fn &f = ctlr(bus_a, 0x00081191, 0, 7); // ATP865: no turns to take
	ASSERT_EQ(ata_acard_ident(f.dev), 0);
	struct resource io = {};
	io.r_bustag = I386_BUS_SPACE_IO;
	io.r_bushandle = 0xc000;
	struct ata_channel ch = {};
	struct ata_dma dma = {};
	device_t chdev = device_add_child(f.dev, nullptr, -1);
	device_set_softc(chdev, &ch);
	ch.dev = chdev;
	ch.dma = &dma;
	ch.regs[ATA_BMCMD_PORT] = {&io, 0};
	ch.regs[ATA_BMSTAT_PORT] = {&io, 2};
	ch.regs[ATA_ALTSTAT] = {&io, 0x10};
	static std::map<uint32_t, uint8_t> ports;
	static std::vector<std::pair<uint32_t, uint32_t>> writes;
	fake::bus_space.read = [](uint32_t, uint32_t a, int) -> uint32_t { return ports[a]; };
	fake::bus_space.write = [](uint32_t, uint32_t a, int, uint32_t v) {
		writes.emplace_back(a, v);
		ports[a] = (uint8_t)v;
	};
	const struct {
		bool dma_active;
		uint8_t bmstat, altstat;
		int want;
		bool acked;
	} rows[] = {
	    {false, 0x00, 0x50, 1, false}, // PIO, not busy: ours
	    {false, 0x00, 0xd0, 0, false}, // PIO, still busy
	    {true, 0x04, 0x50, 1, true},   // DMA interrupt, engine stopped
	    {true, 0x05, 0x50, 0, false},  // engine still active: not yet
	    {true, 0x00, 0x50, 0, false},  // no interrupt bit: another's
	    {true, 0x06, 0x50, 1, true},   // the error bit is not acknowledged here
	};
	for (const auto &r : rows) {
		ports.clear();
		writes.clear();
		dma.flags = r.dma_active ? 0x4 : 0;
		ports[0xc002] = r.bmstat;
		ports[0xc000] = 0x01;
		ports[0xc010] = r.altstat;
		EXPECT_EQ(ata_acard_status(chdev), r.want) << (int)r.bmstat << " " << (int)r.altstat;
		bool acked = !writes.empty() && writes[0] == std::make_pair(0xc002u, (uint32_t)(r.bmstat & 0x05));
		EXPECT_EQ(acked, r.acked) << (int)r.bmstat;
		if (r.acked) {
			EXPECT_EQ(ports[0xc000], 0x00); // engine stopped
		}
	}
	fake::bus_space.clear();
}

} // namespace

namespace {

// The table row of this id and lowest revision.
const struct ata_chip_id *row_of(const struct ata_chip_id *t, uint32_t id, uint8_t minrev)
{
	for (; t->pci_id != 0; t++)
		if (t->pci_id == id && t->min_revision == minrev)
			return t;
	ADD_FAILURE() << "no row " << std::hex << id;
	return nullptr;
}

class AtaMembers : public AtaSetmode {
protected:
	// A device on (channel, unit) of a controller running this row.
	void on(const struct ata_chip_id *t, uint32_t id, uint8_t minrev, int channel, int unit)
	{
		remake(id, minrev, channel, unit);
		softc(*f)->chip = row_of(t, id, minrev);
		atadev.identify_data[88] = 0x007f; // up to UDMA6
	}
	bool wrote_reg(int reg) const
	{
		for (const auto &w : f->writes)
			if (w.reg == reg)
				return true;
		return false;
	}
};

TEST_F(AtaMembers, ServerWorksAndAtiLanes)
{
	const struct {
		uint32_t id;
		uint8_t rev;
		int channel, unit, wish, told;
		uint32_t r40, r44, r54, r56, r4a; // 0x4a only on ATI
	} rows[] = {
	    // before: 0x40 a1b2c3d4, 0x44 e5f60718, 0x54 5a, 0x56 1234, 0x4a ffff
	    {0x02121166, 0x92, 0, ATA_MASTER, ATA_UDMA5, 0x45, 0xa1b220d4, 0xe5f62018, 0x5b, 0x1235,
	     0xffff},
	    {0x02121166, 0x92, 1, ATA_MASTER, ATA_UDMA4, 0x44, 0x20b2c3d4, 0x20f60718, 0x5e, 0x1434,
	     0xffff},
	    {0x02121166, 0x92, 1, ATA_SLAVE, ATA_WDMA1, 0x21, 0xa122c3d4, 0xe5210718, 0x52, 0x1234,
	     0xffff},
	    {0x02121166, 0x92, 0, ATA_SLAVE, ATA_PIO3, 0x0b, 0xa1b2c322, 0xe5f60718, 0x58, 0x1234,
	     0xffff},
	    {0x02111166, 0x00, 0, ATA_MASTER, ATA_UDMA5, 0x22, 0xa1b220d4, 0xe5f62018, 0x5a, 0x1234,
	     0xffff}, // ROSB4: WDMA2 at most
	    {0x43491002, 0x00, 0, ATA_SLAVE, ATA_PIO2, 0x0a, 0xa1b2c334, 0xe5f60718, 0x58, 0x1234,
	     0xff2f},
	    {0x43491002, 0x00, 1, ATA_SLAVE, ATA_PIO0, 0x08, 0xa15dc3d4, 0xe5f60718, 0x52, 0x1234,
	     0x0fff},
	    {0x43491002, 0x00, 0, ATA_MASTER, ATA_UDMA2, 0x42, 0xa1b220d4, 0xe5f62018, 0x5b, 0x1232,
	     0xffff},
	};
	answer(0);
	for (const auto &r : rows) {
		bool ati = (r.id & 0xffff) == 0x1002;
		on(ati ? ata_ati_ids : ata_serverworks_ids, r.id, r.rev, r.channel, r.unit);
		f->put(0x40, 4, 0xa1b2c3d4);
		f->put(0x44, 4, 0xe5f60718);
		f->put(0x54, 1, 0x5a);
		f->put(0x56, 2, 0x1234);
		f->put(0x4a, 2, 0xffff);
		(ati ? ata_ati_setmode : ata_serverworks_setmode)(dev, r.wish);
		SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << r.channel << r.unit
						<< " " << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(f->get(0x40, 4), r.r40);
		EXPECT_EQ(f->get(0x44, 4), r.r44);
		EXPECT_EQ(f->get(0x54, 1), r.r54);
		EXPECT_EQ(f->get(0x56, 2), r.r56);
		EXPECT_EQ(f->get(0x4a, 2), r.r4a);
	}
	// the device's cable
	on(ata_serverworks_ids, 0x02121166, 0x92, 0, ATA_MASTER);
	atadev.identify_data[93] = 0;
	ata_serverworks_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA2);
	EXPECT_NE(fake::console.find("device found non-ATA66 cable"), std::string::npos);
}

TEST_F(AtaMembers, IteUltraDmaAndSharedPioTiming)
{
	const struct {
		int channel, unit, wish, told;
		uint16_t r40;
		uint8_t r50_before, r50;
		int reg; // the timing byte the mode leaves
		uint8_t before, after;
	} rows[] = {
	    {0, ATA_MASTER, ATA_UDMA5, 0x45, 0x0000, 0xff, 0xf7, 0x56, 0x00, 0xa2},
	    {1, ATA_SLAVE, ATA_UDMA2, 0x42, 0x0000, 0xff, 0xbf, 0x5b, 0x00, 0x31},
	    {0, ATA_SLAVE, ATA_UDMA6, 0x46, 0x0008, 0xff, 0xef, 0x57, 0x00, 0x91},
	    // the chip's cable bit of channel 1
	    {1, ATA_MASTER, ATA_UDMA5, 0x42, 0x0008, 0xff, 0xdf, 0x5a, 0x00, 0x31},
	    // PIO and WDMA: the disable bit set, the shared timing slowed
	    {0, ATA_SLAVE, ATA_PIO3, 0x0b, 0x0000, 0x00, 0x10, 0x54, 0x31, 0x33},
	    {1, ATA_MASTER, ATA_WDMA0, 0x20, 0x0000, 0x00, 0x20, 0x58, 0x31, 0x88},
	    // never made faster than the slower device already needs
	    {0, ATA_MASTER, ATA_PIO4, 0x0c, 0x0000, 0x00, 0x08, 0x54, 0xaa, 0xaa},
	};
	answer(0);
	for (const auto &r : rows) {
		on(ata_ite_ids, 0x82121283, 0, r.channel, r.unit);
		f->put(0x40, 2, r.r40);
		f->put(0x50, 1, r.r50_before);
		f->put(r.reg, 1, r.before);
		ata_ite_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << r.channel << r.unit << " " << std::hex << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(f->cfg[0x50], r.r50);
		EXPECT_EQ(f->cfg[r.reg], r.after);
		if (r.before == r.after) {
			EXPECT_FALSE(wrote_reg(r.reg));
		}
	}
}

TEST_F(AtaMembers, HighPointTimingTable)
{
	const struct {
		uint32_t id;
		uint8_t rev;
		int type, max;
	} chips[] = {{0x00041103, 0, 0, ATA_UDMA4},
		     {0x00041103, 3, 1, ATA_UDMA5},
		     {0x00041103, 5, 2, ATA_UDMA6},
		     {0x00081103, 7, 3, ATA_UDMA6}};
	const int modes[] = {ATA_PIO0, ATA_PIO1, ATA_PIO2,  ATA_PIO3,  ATA_PIO4,
			     ATA_WDMA0, ATA_WDMA1, ATA_WDMA2, ATA_UDMA0, ATA_UDMA1,
			     ATA_UDMA2, ATA_UDMA3, ATA_UDMA4, ATA_UDMA5, ATA_UDMA6};
	answer(0);
	for (const auto &c : chips)
		for (int i = 0; i < 15; i++) {
			if (modes[i] > c.max)
				continue;
			int unit = (i & 1) ? ATA_SLAVE : ATA_MASTER;
			int channel = (i >> 1) & 1;
			on(ata_highpoint_ids, c.id, c.rev, channel, unit);
			ata_highpoint_setmode(dev, modes[i]);
			int devno = channel * 2 + (unit == ATA_SLAVE);
			SCOPED_TRACE(testing::Message() << "type " << c.type << " mode " << std::hex
							<< modes[i]);
			EXPECT_EQ(f->get(0x40 + 4 * devno, 4), ata_ref::hpt_column[c.type][i]);
			EXPECT_EQ(atadev.mode, modes[i]);
			// the device is told UDMA100 at most
			EXPECT_EQ(told(), modes[i] > ATA_UDMA5 ? ATA_UDMA5 : modes[i]);
		}
}

TEST_F(AtaMembers, HighPointCableAtapiAndFailure)
{
	answer(0);
	// HPT374 channel 1: the cable bit reads only with its select bit set
	on(ata_highpoint_ids, 0x00081103, 7, 1, ATA_MASTER);
	f->read_hook = [](Fn &fn, int reg, int) -> int64_t {
		if (reg == 0x5a)
			return (fn.cfg[0x57] & 0x04) ? 0x01 : 0x00;
		return -1;
	};
	f->put(0x57, 1, 0x80);
	ata_highpoint_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA2);
	EXPECT_EQ(f->cfg[0x57], 0x80); // select dropped again
	EXPECT_TRUE(f->wrote(0x57, 0x84));
	EXPECT_NE(fake::console.find("controller found non-ATA66 cable"), std::string::npos);
	// HPT372 has no select: channel 1 reads bit 0 as it is
	on(ata_highpoint_ids, 0x00041103, 5, 1, ATA_MASTER);
	f->read_hook = [](Fn &fn, int reg, int) -> int64_t {
		return reg == 0x5a ? ((fn.cfg[0x57] & 0x04) ? 0x01 : 0x00) : -1;
	};
	ata_highpoint_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA5);
	EXPECT_FALSE(wrote_reg(0x57));
	// channel 0's bit is bit 1
	on(ata_highpoint_ids, 0x00041103, 5, 0, ATA_SLAVE);
	f->put(0x5a, 1, 0x01);
	ata_highpoint_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA5);
	f->put(0x5a, 1, 0x02);
	ata_highpoint_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA2);
	// ATAPI on an HPT366/368: PIO only
	on(ata_highpoint_ids, 0x00041103, 2, 0, ATA_MASTER);
	ch.devices = ATA_ATAPI_MASTER;
	ata_highpoint_setmode(dev, ATA_UDMA4);
	ch.devices = 0;
	EXPECT_EQ(told(), ATA_PIO4);
	EXPECT_EQ(f->get(0x40, 4), ata_ref::hpt_column[0][4]);
	// a refused mode is not kept (the device still runs the old one),
	// the timing left alone
	on(ata_highpoint_ids, 0x00041103, 5, 0, ATA_MASTER);
	answer(EIO);
	atadev.mode = ATA_PIO3;
	f->put(0x40, 4, 0x12345678);
	ata_highpoint_setmode(dev, ATA_UDMA4);
	EXPECT_EQ(told(), ATA_UDMA4);
	EXPECT_EQ(atadev.mode, ATA_PIO3);
	EXPECT_EQ(f->get(0x40, 4), 0x12345678u);
}

TEST_F(AtaMembers, CypressOnlyWdma2)
{
	answer(0);
	const struct {
		int channel, wish, reg;
	} rows[] = {{0, ATA_WDMA2, 0x4c}, {1, ATA_UDMA5, 0x4e}};
	for (const auto &r : rows) {
		remake(0xc6931080, 0, r.channel, ATA_MASTER);
		ata_cypress_setmode(dev, r.wish);
		EXPECT_EQ(told(), ATA_WDMA2);
		EXPECT_EQ(atadev.mode, ATA_WDMA2);
		EXPECT_EQ(f->get(r.reg, 2), 0x2020u);
	}
	remake(0xc6931080, 0, 0, ATA_MASTER);
	atadev.mode = ATA_PIO1;
	ata_cypress_setmode(dev, ATA_PIO4);
	EXPECT_EQ(told(), -1);
	EXPECT_TRUE(f->writes.empty());
	EXPECT_EQ(atadev.mode, ATA_PIO1);
}

TEST_F(AtaMembers, CyrixBusMasterWindow)
{
	static std::map<uint32_t, uint32_t> window;
	window.clear();
	fake::bus_space.write = [](uint32_t, uint32_t a, int w, uint32_t v) {
		EXPECT_EQ(w, 4);
		window[a] = v;
	};
	struct resource bm = {};
	bm.r_bustag = I386_BUS_SPACE_IO;
	bm.r_bushandle = 0xc000;
	struct ata_dma dma = {};
	ch.dma = &dma;
	const struct {
		int channel, unit, wish, told;
		uint32_t off, value;
	} rows[] = {
	    {0, ATA_MASTER, ATA_PIO0, 0x08, 0x20, 0x00009172},
	    {0, ATA_SLAVE, ATA_PIO3, 0x0b, 0x28, 0x00032010},
	    {1, ATA_MASTER, ATA_WDMA1, 0x21, 0x34, 0x00012121},
	    {1, ATA_SLAVE, ATA_UDMA5, 0x42, 0x3c, 0x00911030}, // UDMA33 at most
	    {0, ATA_MASTER, ATA_UDMA0, 0x40, 0x24, 0x00921250},
	};
	answer(0);
	for (const auto &r : rows) {
		remake(0x01021078, 0, r.channel, r.unit);
		softc(*f)->r_res1 = &bm;
		window.clear();
		ata_cyrix_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << r.channel << r.unit << std::hex << " " << r.wish);
		EXPECT_EQ(told(), r.told);
		ASSERT_EQ(window.size(), 1u);
		EXPECT_EQ(window[0xc000 + r.off], r.value);
		EXPECT_EQ(dma.alignment, 16u);
		EXPECT_EQ(dma.max_iosize, 0xfc00u);
	}
	ch.dma = nullptr;
}

TEST_F(AtaMembers, NationalTimingDwords)
{
	struct ata_dma dma = {};
	ch.dma = &dma;
	const struct {
		int channel, unit, wish, told;
		int pio_reg;
		uint32_t pio, dma_before, dma_after;
	} rows[] = {
	    {0, ATA_MASTER, ATA_UDMA1, 0x41, 0x40, 0x00100010, 0x00001234, 0x80911140},
	    {1, ATA_SLAVE, ATA_WDMA0, 0x20, 0x58, 0x00803020, 0x00001234, 0x80077771},
	    {1, ATA_MASTER, ATA_PIO1, 0x09, 0x50, 0x21717121, 0x00001234, 0x80001234},
	    {0, ATA_SLAVE, ATA_UDMA5, 0x42, 0x48, 0x00100010, 0x00001234, 0x80911030},
	};
	answer(0);
	for (const auto &r : rows) {
		remake(0x0502100b, 0, r.channel, r.unit);
		f->put(r.pio_reg + 4, 4, r.dma_before);
		ata_national_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << r.channel << r.unit << std::hex << " " << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(f->get(r.pio_reg, 4), r.pio);
		EXPECT_EQ(f->get(r.pio_reg + 4, 4), r.dma_after);
		EXPECT_EQ(dma.max_iosize, 0xfc00u);
	}
	ch.dma = nullptr;
	// refused: nothing programmed
	remake(0x0502100b, 0, 0, ATA_MASTER);
	answer(EIO);
	ata_national_setmode(dev, ATA_UDMA2);
	EXPECT_TRUE(f->writes.empty());
	EXPECT_EQ(atadev.mode, ATA_PIO_MAX);
}

TEST_F(AtaMembers, AcardFields)
{
	const struct {
		uint32_t id;
		int channel, unit, wish, told;
		int reg, width;
		uint32_t before, after;
	} rows[] = {
	    {0x00051191, 1, ATA_MASTER, ATA_UDMA5, 0x42, 0x54, 1, 0x00, 0x30},
	    {0x00051191, 0, ATA_SLAVE, ATA_UDMA0, 0x40, 0x54, 1, 0xff, 0xf7},
	    {0x00051191, 0, ATA_MASTER, ATA_WDMA2, 0x22, 0x54, 1, 0xff, 0xfc},
	    {0x00081191, 1, ATA_SLAVE, ATA_UDMA5, 0x45, 0x44, 2, 0x0000, 0x6000},
	    {0x00081191, 0, ATA_SLAVE, ATA_WDMA2, 0x22, 0x44, 2, 0xffff, 0xff0f},
	};
	answer(0);
	for (const auto &r : rows) {
		on(ata_acard_ids, r.id, 0, r.channel, r.unit);
		f->put(r.reg, r.width, r.before);
		(r.id == 0x00051191 ? ata_acard_850_setmode : ata_acard_86X_setmode)(dev, r.wish);
		SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(f->get(r.reg, r.width), r.after);
	}
	// the 86X reads the device's cable
	on(ata_acard_ids, 0x00081191, 0, 0, ATA_MASTER);
	atadev.identify_data[93] = 0;
	ata_acard_86X_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(f->get(0x44, 2), 0x0003u);
	// below WDMA2 (and so ATAPI devices) the chip is left alone
	for (int atapi : {0, 1}) {
		on(ata_acard_ids, 0x00051191, 0, 0, ATA_MASTER);
		ch.devices = atapi ? ATA_ATAPI_MASTER : 0;
		ata_acard_850_setmode(dev, atapi ? ATA_UDMA2 : ATA_WDMA1);
		ch.devices = 0;
		EXPECT_EQ(told(), -1);
		EXPECT_TRUE(f->writes.empty());
	}
}

TEST_F(AtaMembers, AliTimingsCableAndAtapiPairs)
{
	const struct {
		int channel, unit, wish, told;
		uint32_t r54, timing;
	} rows[] = {
	    // 0x54 was all ones, except the second row's zeros
	    {0, ATA_MASTER, ATA_UDMA5, 0x45, 0xfffffff5, 0x00310001},
	    {1, ATA_SLAVE, ATA_UDMA2, 0x42, 0xa0005000, 0x00310001},
	    {0, ATA_SLAVE, ATA_PIO3, 0x0b, 0xff7fff0f, 0x00330001},
	    {1, ATA_MASTER, ATA_WDMA0, 0x20, 0xf7fff0ff, 0x00440001},
	    {0, ATA_MASTER, ATA_PIO0, 0x08, 0xfff7fff0, 0x006d0003},
	    {1, ATA_SLAVE, ATA_UDMA6, 0x46, 0xdfff5fff, 0x00310001},
	};
	answer(0);
	for (const auto &r : rows) {
		on(ata_ali_ids, 0x522910b9, 0xc5, r.channel, r.unit);
		f->put(0x54, 4, r.channel == 1 && r.unit == ATA_SLAVE && r.wish == ATA_UDMA2 ? 0 : ~0u);
		ata_ali_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << r.channel << r.unit << std::hex << " " << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(f->get(0x54, 4), r.r54);
		EXPECT_EQ(f->get(0x58 + 4 * r.channel, 4), r.timing);
	}
	// the chip's cable bit per channel
	on(ata_ali_ids, 0x522910b9, 0xc5, 1, ATA_MASTER);
	f->put(0x4a, 1, 0x01);
	ata_ali_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA5);
	f->put(0x4a, 1, 0x02);
	ata_ali_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA2);
	// older revisions: ATAPI DMA reads only, two ATAPI devices no DMA
	on(ata_ali_ids, 0x522910b9, 0x20, 0, ATA_SLAVE);
	ch.devices = ATA_ATAPI_MASTER | ATA_ATAPI_SLAVE;
	ch.flags = 0;
	fake::console.clear();
	ata_ali_setmode(dev, ATA_UDMA2);
	EXPECT_EQ(told(), ATA_PIO4);
	EXPECT_TRUE(ch.flags & ATA_CH_ATAPI_DMA_RO);
	EXPECT_NE(fake::console.find("two atapi devices on this channel, no DMA"),
		  std::string::npos);
	// the pair is told of even when PIO was asked for
	fake::console.clear();
	ata_ali_setmode(dev, ATA_PIO3);
	EXPECT_EQ(told(), ATA_PIO3);
	EXPECT_NE(fake::console.find("two atapi devices on this channel, no DMA"),
		  std::string::npos);
	ch.devices = ATA_ATAPI_SLAVE;
	fake::console.clear();
	ata_ali_setmode(dev, ATA_UDMA2);
	EXPECT_EQ(told(), ATA_UDMA2);
	EXPECT_EQ(fake::console.find("two atapi"), std::string::npos);
	ch.devices = 0;
	ch.flags = 0;
}

// SiI 0680: the chip's own cable bits (config byte 0x79), the device's
// 2-bit kind field of byte 0x80 + 4 x channel and the timing of that kind
// at 0xa4/0xa8/0xac + u. Values worked out from the register description.
TEST_F(AtaMembers, Sii0680ModeFieldsAndTimings)
{
	const struct {
		int channel, unit, wish, told;
		uint8_t r79;
		int reg, width; // the timing register the mode writes
		uint32_t before, after;
		int mreg; // the mode byte
		uint8_t mbefore, mafter;
	} rows[] = {
	    {0, ATA_MASTER, ATA_UDMA6, 0x46, 0x00, 0xac, 1, 0xc0, 0xc1, 0x80, 0x00, 0x03},
	    {1, ATA_SLAVE, ATA_UDMA5, 0x42, 0x02, 0xbe, 1, 0x7f, 0x47, 0x84, 0x01, 0x31},
	    {1, ATA_MASTER, ATA_UDMA5, 0x45, 0x01, 0xbc, 1, 0x00, 0x02, 0x84, 0x00, 0x03},
	    {0, ATA_SLAVE, ATA_WDMA1, 0x21, 0x00, 0xaa, 2, 0x0000, 0x10c2, 0x80, 0x33, 0x23},
	    {0, ATA_MASTER, ATA_PIO3, 0x0b, 0x00, 0xa4, 2, 0x0000, 0x10c3, 0x80, 0x33, 0x31},
	    {1, ATA_SLAVE, ATA_PIO0, 0x08, 0x00, 0xb6, 2, 0xffff, 0x328a, 0x84, 0x00, 0x10},
	};
	answer(0);
	for (const auto &r : rows) {
		on(ata_sii_ids, 0x06801095, 0, r.channel, r.unit);
		f->put(0x79, 1, r.r79);
		f->put(r.reg, r.width, r.before);
		f->put(r.mreg, 1, r.mbefore);
		fake::console.clear();
		ata_sii_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << r.channel << r.unit << " " << std::hex << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(f->get(r.reg, r.width), r.after);
		EXPECT_EQ(f->get(r.mreg, 1), r.mafter);
		EXPECT_EQ(fake::console.find("controller found non-ATA66 cable") != std::string::npos,
			  r.told == ATA_UDMA2);
	}
	// refused: nothing programmed, the old mode kept
	on(ata_sii_ids, 0x06801095, 0, 0, ATA_MASTER);
	answer(EIO);
	atadev.mode = ATA_PIO4;
	ata_sii_setmode(dev, ATA_UDMA6);
	EXPECT_EQ(told(), ATA_UDMA6);
	EXPECT_EQ(atadev.mode, ATA_PIO4);
	EXPECT_FALSE(wrote_reg(0xac));
	EXPECT_FALSE(wrote_reg(0x80));
}

// CMD 646/648/649: the device's timing byte below Ultra DMA (0x5b for the
// last device), and its bits of the channel's Ultra DMA control byte.
TEST_F(AtaMembers, CmdTimingAndUltraDmaBits)
{
	const struct {
		uint32_t id;
		int channel, unit, wish, told;
		int ureg;
		uint8_t ubefore, uafter;
		int treg; // the timing byte written, 0 none
		uint8_t tafter;
	} rows[] = {
	    {0x06491095, 0, ATA_MASTER, ATA_UDMA5, 0x45, 0x73, 0xff, 0xcf, 0, 0},
	    {0x06491095, 1, ATA_SLAVE, ATA_UDMA2, 0x42, 0x7b, 0x00, 0x42, 0, 0},
	    {0x06491095, 0, ATA_SLAVE, ATA_UDMA0, 0x40, 0x73, 0x35, 0xf7, 0, 0},
	    {0x06491095, 1, ATA_MASTER, ATA_WDMA2, 0x22, 0x7b, 0xff, 0xca, 0x58, 0x3f},
	    {0x06491095, 1, ATA_SLAVE, ATA_PIO1, 0x09, 0x7b, 0xff, 0x35, 0x5b, 0x57},
	    {0x06491095, 0, ATA_SLAVE, ATA_PIO3, 0x0b, 0x73, 0x00, 0x00, 0x56, 0x32},
	    {0x06491095, 0, ATA_MASTER, ATA_WDMA0, 0x20, 0x73, 0x00, 0x00, 0x54, 0x87},
	    {0x06461095, 0, ATA_MASTER, ATA_UDMA5, 0x22, 0x73, 0xff, 0xca, 0x54, 0x3f}, // 646: WDMA2
	    {0x06481095, 0, ATA_SLAVE, ATA_UDMA5, 0x44, 0x73, 0x00, 0x4a, 0, 0},	     // 648: UDMA66
	};
	answer(0);
	for (const auto &r : rows) {
		on(ata_sii_ids, r.id, 0, r.channel, r.unit);
		f->put(r.ureg, 1, r.ubefore);
		ata_cmd_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << r.channel << r.unit << " "
						<< r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(f->get(r.ureg, 1), r.uafter);
		for (int reg : {0x54, 0x56, 0x58, 0x5a, 0x5b})
			EXPECT_EQ(wrote_reg(reg), reg == r.treg) << reg;
		if (r.treg != 0) {
			EXPECT_EQ(f->get(r.treg, 1), r.tafter);
		}
	}
	// the device's cable
	on(ata_sii_ids, 0x06491095, 0, 0, ATA_MASTER);
	atadev.identify_data[93] = 0;
	f->put(0x73, 1, 0x00);
	ata_cmd_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA2);
	EXPECT_EQ(f->get(0x73, 1), 0x11u);
	// refused: the old mode and registers stay
	on(ata_sii_ids, 0x06491095, 0, 0, ATA_MASTER);
	answer(EIO);
	atadev.mode = ATA_PIO2;
	ata_cmd_setmode(dev, ATA_UDMA4);
	EXPECT_EQ(atadev.mode, ATA_PIO2);
	EXPECT_FALSE(wrote_reg(0x73));
}

extern "C" void ata_jmicron_setmode(device_t dev, int mode);

// JMicron's parallel channels (numbered after its SATA ports) are capped
// by the cable strap of config byte 0x40 bit 3; its SATA ports take SATA
// modes.
TEST_F(AtaMembers, JmicronParallelCableStrap)
{
	const struct {
		int channel;
		uint8_t r40;
		int wish, told;
		bool stored;
	} rows[] = {
	    {2, 0x08, ATA_UDMA6, ATA_UDMA2, true},
	    {2, 0x00, ATA_UDMA6, ATA_UDMA6, true},
	    {2, 0x00, ATA_UDMA4, ATA_UDMA4, true},
	    {2, 0xf7, ATA_UDMA6, ATA_UDMA6, true}, // other bits do not count
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.channel << " " << std::hex << (int)r.r40);
		on(ata_jmicron_ids, 0x2363197b, 0, r.channel, ATA_MASTER); // 2 ports, 1 channel
		f->put(0x40, 1, r.r40);
		answer(0);
		ata_jmicron_setmode(dev, r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		// refused: kept as it was
		answer(EIO);
		atadev.mode = ATA_PIO4;
		ata_jmicron_setmode(dev, r.wish);
		EXPECT_EQ(atadev.mode, ATA_PIO4);
	}
}

TEST_F(AtaMembers, SisTimingByType)
{
	static const struct ata_chip_id type4 = {0x09991039, 0, 4, 0, ATA_UDMA6, "test"};
	const struct {
		uint32_t id;
		uint8_t rev;
		int channel, unit, wish, told;
		int reg, width;
		uint32_t value;
	} rows[] = {
	    {0x09621039, 0, 1, ATA_MASTER, ATA_UDMA5, 0x45, 0x48, 4, 0x0509322c},
	    {0x09621039, 0, 0, ATA_SLAVE, ATA_PIO0, 0x08, 0x44, 4, 0x28269008},
	    {0x09991039, 0, 0, ATA_MASTER, ATA_UDMA0, 0x40, 0x40, 2, 0x8f31},
	    {0x09991039, 0, 1, ATA_SLAVE, ATA_UDMA6, 0x46, 0x46, 2, 0x8131},
	    {0x07451039, 0, 0, ATA_SLAVE, ATA_UDMA4, 0x44, 0x42, 2, 0x8231},
	    {0x07451039, 0, 0, ATA_MASTER, ATA_UDMA0, 0x40, 0x40, 2, 0x8b31},
	    {0x07301039, 0, 1, ATA_SLAVE, ATA_WDMA2, 0x22, 0x46, 2, 0x0301},
	    {0x06201039, 0, 0, ATA_MASTER, ATA_UDMA4, 0x44, 0x40, 2, 0x9301},
	    {0x55131039, 0xc2, 1, ATA_MASTER, ATA_UDMA5, 0x42, 0x44, 2, 0xb301},
	    {0x55131039, 0xc2, 0, ATA_MASTER, ATA_PIO1, 0x09, 0x40, 2, 0x0607},
	};
	answer(0);
	for (const auto &r : rows) {
		if (r.id == 0x09991039) {
			remake(r.id, 0, r.channel, r.unit);
			softc(*f)->chip = &type4;
			atadev.identify_data[88] = 0x007f;
		} else {
			on(ata_sis_ids, r.id, r.rev, r.channel, r.unit);
		}
		ata_sis_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(f->get(r.reg, r.width), r.value);
		EXPECT_EQ(f->writes.size(), 1u);
	}
	// type 3 timing moved up by config 0x57 bit 6; cable by the sign of 0x50/0x52
	on(ata_sis_ids, 0x09621039, 0, 1, ATA_MASTER);
	f->put(0x57, 1, 0x40);
	f->put(0x52, 2, 0x8000);
	f->put(0x50, 2, 0x0000);
	ata_sis_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA2);
	EXPECT_EQ(f->get(0x78, 4), 0x0509347cu);
	// other types: bit 4 (channel 0) or 5 (channel 1) of 0x48
	on(ata_sis_ids, 0x07451039, 0, 0, ATA_MASTER);
	f->put(0x48, 1, 0x20);
	ata_sis_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA5);
	f->put(0x48, 1, 0x10);
	ata_sis_setmode(dev, ATA_UDMA5);
	EXPECT_EQ(told(), ATA_UDMA2);
	EXPECT_EQ(f->get(0x40, 2), 0x8531u);
}

} // namespace

namespace {

TEST_F(AtaChipinit, SimpleSetUpsChooseTheirMember)
{
	const struct {
		uint32_t id;
		int func;
		int (*ident)(device_t);
		bool window;
		void (*setmode)(device_t, int);
	} rows[] = {
	    {0x43491002, 0, ata_ati_ident, false, ata_ati_setmode},
	    {0x43761002, 0, ata_ati_ident, false, ata_ati_setmode},
	    {0x0502100b, 0, ata_national_ident, false, ata_national_setmode},
	    {0xc6931080, 1, ata_cypress_ident, false, ata_cypress_setmode},
	    {0x01021078, 0, ata_cyrix_ident, true, ata_cyrix_setmode},
	    {0x01021078, 0, ata_cyrix_ident, false, ata_generic_setmode}, // no bus-master window
	};
	struct resource bm = {};
	int slot = 0;
	for (const auto &r : rows) {
		Fn &f = ctlr(bus_a, r.id, 0, slot++, r.func);
		softc(f)->r_res1 = r.window ? &bm : nullptr;
		ASSERT_EQ(init(f, r.ident), 0) << std::hex << r.id;
		EXPECT_EQ(softc(f)->setmode, r.setmode) << std::hex << r.id;
		EXPECT_TRUE(f.writes.empty()) << std::hex << r.id;
	}
	// every set-up needs its interrupt
	Fn &f = ctlr(bus_a, 0x0502100b, 0, slot++);
	ASSERT_EQ(ata_national_ident(f.dev), 0);
	EXPECT_EQ(softc(f)->chipinit(f.dev), ENXIO);
	EXPECT_EQ(softc(f)->setmode, nullptr);
}

TEST_F(AtaChipinit, AliSataPortsTakeTheirWindows)
{
	Fn &f = ctlr(bus_a, 0x528710b9, 0, 4); // M5287: four ports
	f.put(PCIR_COMMAND, 2, 0x0407);
	ASSERT_EQ(init(f, ata_ali_ident), 0);
	struct ata_pci_controller *c = softc(f);
	EXPECT_EQ(c->channels, 4);
	EXPECT_EQ(c->allocate, ata_ali_sata_allocate);
	EXPECT_EQ(c->setmode, ata_sata_setmode);
	EXPECT_EQ(f.get(PCIR_COMMAND, 2), 0x0007u);
	struct resource bm = {};
	c->r_res1 = &bm;
	f.io = {{0x10, 0x1f0}, {0x14, 0x3f4}, {0x18, 0x170}, {0x1c, 0x374}};
	const struct {
		int unit;
		uint32_t task, ctl;
		int first, control, bm;
	} rows[] = {{0, 0x1f0, 0x3f4, 0, 2, 0},
		    {1, 0x170, 0x374, 0, 2, 8},
		    {2, 0x1f0, 0x3f4, 8, 6, 16},
		    {3, 0x170, 0x374, 8, 6, 24}};
	for (const auto &r : rows) {
		struct ata_channel ch = {};
		ch.unit = r.unit;
		device_t chdev = device_add_child(f.dev, nullptr, -1);
		device_set_softc(chdev, &ch);
		ch.dev = chdev;
		ASSERT_EQ(ata_ali_sata_allocate(chdev), 0) << r.unit;
		SCOPED_TRACE(r.unit);
		for (int i = ATA_DATA; i <= ATA_COMMAND; i++) {
			ASSERT_NE(ch.regs[i].res, nullptr);
			EXPECT_EQ(ch.regs[i].res->r_start, r.task);
			EXPECT_EQ(ch.regs[i].offset, r.first + i);
		}
		EXPECT_EQ(ch.regs[ATA_CONTROL].res->r_start, r.ctl);
		EXPECT_EQ(ch.regs[ATA_CONTROL].offset, r.control);
		EXPECT_EQ(ch.regs[ATA_IDX_ADDR].res->r_start, r.task);
		for (int i = ATA_BMCMD_PORT; i <= ATA_BMDTP_PORT; i++) {
			EXPECT_EQ(ch.regs[i].res, &bm);
			EXPECT_EQ(ch.regs[i].offset, r.bm + i - ATA_BMCMD_PORT);
		}
		EXPECT_TRUE(ch.flags & ATA_CH_NO_SLAVE);
		device_set_softc(chdev, nullptr);
		device_delete_child(f.dev, chdev);
	}
	// without its control window: ENXIO, the task file given back
	f.io.erase(0x1c);
	int released = f.io_released;
	struct ata_channel ch = {};
	ch.unit = 1;
	device_t chdev = device_add_child(f.dev, nullptr, -1);
	device_set_softc(chdev, &ch);
	EXPECT_EQ(ata_ali_sata_allocate(chdev), ENXIO);
	EXPECT_EQ(f.io_released, released + 1);
	device_set_softc(chdev, nullptr);
	device_delete_child(f.dev, chdev);
}

} // namespace

namespace {

TEST_F(AtaMembers, SisEveryModeOfEveryType)
{
	static const struct ata_chip_id type4 = {0x09991039, 0, 4, 0, ATA_UDMA6, "test"};
	const struct {
		uint32_t id;
		uint8_t rev;
		int table; // the reference's row: types 6-8 share one
	} chips[] = {{0x09621039, 0, 0}, {0x09991039, 0, 1}, {0x07451039, 0, 2},
		     {0x07301039, 0, 3}, {0x06201039, 0, 3}, {0x55131039, 0xc2, 3}};
	answer(0);
	for (const auto &c : chips) {
		const auto &t = ata_ref::sis_timings[c.table];
		std::vector<std::pair<int, uint32_t>> modes;
		for (int i = 0; i < 5; i++)
			modes.push_back({ATA_PIO0 + i, t.pio[i]});
		for (int i = 0; i < 3; i++)
			modes.push_back({ATA_WDMA0 + i, t.wdma[i]});
		for (int i = 0; i < 7; i++)
			modes.push_back({ATA_UDMA0 + i, t.udma[i]});
		for (const auto &m : modes) {
			for (int devno = 0; devno < 4; devno++) {
				int channel = devno >> 1, unit = (devno & 1) ? ATA_SLAVE : ATA_MASTER;
				if (c.id == 0x09991039) {
					remake(c.id, 0, channel, unit);
					softc(*f)->chip = &type4;
					atadev.identify_data[88] = 0x007f;
				} else {
					on(ata_sis_ids, c.id, c.rev, channel, unit);
				}
				if (m.first > softc(*f)->chip->max_mode)
					break;
				ata_sis_setmode(dev, m.first);
				SCOPED_TRACE(testing::Message() << std::hex << c.id << " mode " << m.first
								<< " devno " << devno);
				ASSERT_EQ(atadev.mode, m.first);
				if (t.type == 3)
					EXPECT_EQ(f->get(0x40 + 4 * devno, 4), m.second);
				else
					EXPECT_EQ(f->get(0x40 + 2 * devno, 2), m.second);
				EXPECT_EQ(f->writes.size(), 1u);
			}
		}
	}
}

} // namespace

namespace {

TEST_F(AtaMembers, ViaFamilyModeRegisterAfterSetFeatures)
{
	const struct {
		const struct ata_chip_id *table;
		uint32_t id;
		int channel, unit, wish;
		int reg;
		uint8_t value;
	} rows[] = {
	    {ata_amd_ids, 0x74691022, 1, ATA_SLAVE, ATA_UDMA5, 0x50, 0xc6},  // 8111
	    {ata_amd_ids, 0x74111022, 0, ATA_SLAVE, ATA_UDMA4, 0x52, 0xc5},  // 766
	    {ata_amd_ids, 0x74111022, 0, ATA_MASTER, ATA_WDMA2, 0x53, 0x8b},
	    {ata_amd_ids, 0x74091022, 1, ATA_MASTER, ATA_UDMA0, 0x51, 0xc2}, // 756
	    {ata_nvidia_ids, 0x006510de, 0, ATA_MASTER, ATA_UDMA6, 0x63, 0xc7},
	};
	answer(0);
	for (const auto &r : rows) {
		on(r.table, r.id, 0, r.channel, r.unit);
		f->put(0x42, 1, 0xff); // the AMD cable bits
		ata_via_family_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << r.wish);
		EXPECT_EQ(told(), r.wish);
		EXPECT_EQ(atadev.mode, r.wish);
		EXPECT_EQ(f->cfg[r.reg], r.value);
	}
}

// The AMD 768 and 8111 read the cable from bit devno of config byte 0x42;
// the other members of the family ask the device. The Ultra DMA byte is
// row 4 of the family's table.
TEST_F(AtaMembers, ViaFamilyCableByChip)
{
	const struct {
		const struct ata_chip_id *table;
		uint32_t id;
		int channel, unit;
		uint8_t r42;
		uint16_t word93;
		int wish, told;
		bool message;
		int reg;
		uint8_t value;
	} rows[] = {
	    {ata_amd_ids, 0x74411022, 0, ATA_SLAVE, 0xfd, 0x2000, ATA_UDMA5, ATA_UDMA2, true, 0x52, 0xc0},
	    {ata_amd_ids, 0x74411022, 0, ATA_SLAVE, 0xfd, 0x2000, ATA_UDMA2, ATA_UDMA2, false, 0x52, 0xc0},
	    {ata_amd_ids, 0x74411022, 0, ATA_SLAVE, 0x02, 0x0000, ATA_UDMA5, ATA_UDMA5, false, 0x52, 0xc6},
	    {ata_amd_ids, 0x74411022, 0, ATA_MASTER, 0x02, 0x2000, ATA_UDMA5, ATA_UDMA2, true, 0x53, 0xc0},
	    {ata_amd_ids, 0x74691022, 1, ATA_SLAVE, 0x08, 0x0000, ATA_UDMA4, ATA_UDMA4, false, 0x50, 0xc5},
	    {ata_amd_ids, 0x74691022, 1, ATA_MASTER, 0x08, 0x2000, ATA_UDMA3, ATA_UDMA2, true, 0x51, 0xc0},
	    // nVidia parallel functions have no such bit: the device's word decides
	    {ata_nvidia_ids, 0x006510de, 0, ATA_MASTER, 0x00, 0x2000, ATA_UDMA5, ATA_UDMA5, false, 0x63, 0xc6},
	    {ata_nvidia_ids, 0x006510de, 0, ATA_MASTER, 0xff, 0x0001, ATA_UDMA5, ATA_UDMA2, true, 0x63, 0xc0},
	};
	answer(0);
	for (const auto &r : rows) {
		on(r.table, r.id, 0, r.channel, r.unit);
		for (int reg = 0x40; reg < 0x70; reg++)
			f->put(reg, 1, 0x5a);
		f->put(0x42, 1, r.r42);
		atadev.identify_data[93] = r.word93;
		fake::console.clear();
		ata_via_family_setmode(dev, r.wish);
		SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << r.channel << r.unit
						<< " " << r.wish);
		EXPECT_EQ(told(), r.told);
		EXPECT_EQ(atadev.mode, r.told);
		EXPECT_EQ(fake::console.find("DMA limited to UDMA33") != std::string::npos, r.message);
		EXPECT_EQ(f->cfg[r.reg], r.value);
		EXPECT_EQ(f->cfg[r.reg - 8], 0x20); // the PIO/WDMA byte of an Ultra DMA mode
		// the other devices' timing bytes stay as they were
		for (int reg = 0x40; reg < 0x70; reg++)
			if (reg != r.reg && reg != r.reg - 8 && reg != 0x42)
				EXPECT_EQ(f->cfg[reg], 0x5a) << std::hex << reg;
	}
}

} // namespace

namespace {

// Every member: a mode the device refuses leaves the old mode and the
// chip as they were.
TEST_F(AtaMembers, RefusedModeLeavesEveryMemberAlone)
{
	static int window_writes;
	window_writes = 0;
	fake::bus_space.write = [](uint32_t, uint32_t, int, uint32_t) { window_writes++; };
	struct resource bm = {};
	const struct {
		const struct ata_chip_id *table;
		uint32_t id;
		uint8_t rev;
		void (*setmode)(device_t, int);
	} rows[] = {
	    {ata_serverworks_ids, 0x02121166, 0x92, ata_serverworks_setmode},
	    {ata_ati_ids, 0x43491002, 0, ata_ati_setmode},
	    {ata_ite_ids, 0x82121283, 0, ata_ite_setmode},
	    {ata_highpoint_ids, 0x00041103, 5, ata_highpoint_setmode},
	    {ata_acard_ids, 0x00051191, 0, ata_acard_850_setmode},
	    {ata_acard_ids, 0x00081191, 0, ata_acard_86X_setmode},
	    {ata_ali_ids, 0x522910b9, 0xc5, ata_ali_setmode},
	    {ata_sis_ids, 0x07451039, 0, ata_sis_setmode},
	    {ata_sis_ids, 0x09621039, 0, ata_sis_setmode},
	    {nullptr, 0xc6931080, 0, ata_cypress_setmode},
	    {nullptr, 0x01021078, 0, ata_cyrix_setmode},
	    {nullptr, 0x0502100b, 0, ata_national_setmode},
	};
	answer(EIO);
	for (const auto &r : rows)
		for (int wish : {ATA_WDMA2, ATA_UDMA2, ATA_PIO4}) {
			if (r.table != nullptr)
				on(r.table, r.id, r.rev, 1, ATA_SLAVE);
			else
				remake(r.id, r.rev, 1, ATA_SLAVE);
			softc(*f)->r_res1 = &bm;
			atadev.mode = ATA_PIO1;
			r.setmode(dev, wish);
			SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << wish);
			EXPECT_EQ(atadev.mode, ATA_PIO1);
			EXPECT_TRUE(f->writes.empty());
			EXPECT_EQ(window_writes, 0);
		}
}

} // namespace

extern "C" {
int ata_nvidia_allocate(device_t dev);
int ata_nvidia_status(device_t dev);
void ata_nvidia_reset(device_t dev);
void ata_intel_reset(device_t dev);
void ata_ali_reset(device_t dev);
int ata_via_allocate(device_t dev);
}

namespace {

// Set-ups, resets and status of the SATA parts of the other vendors, with
// the thread task queue held so hot-plug events can be looked at.
class AtaOtherSata : public AtaChipinit {
protected:
	struct taskqueue held = {};
	struct ata_channel ch = {};
	device_t chdev = nullptr;
	struct resource tf = {}; // the channel's task file, for its status reads
	void SetUp() override
	{
		AtaChipinit::SetUp();
		held.tq_last = &held.tq_first;
		held.tq_name = "thread";
		held.tq_enqueue = [](void *) {};
		mtx_init(&held.tq_mutex, "taskqueue", nullptr, MTX_DEF);
		taskqueue_thread = &held;
		tf.r_bustag = I386_BUS_SPACE_IO;
		tf.r_bushandle = 0x1f0;
	}
	void TearDown() override
	{
		while (held.tq_first != nullptr) {
			struct task *t = held.tq_first;
			held.tq_first = t->ta_link;
			free(t->ta_context, M_ATA);
		}
		taskqueue_thread = nullptr;
		mtx_destroy(&held.tq_mutex);
		if (chdev != nullptr)
			device_set_softc(chdev, nullptr);
		AtaChipinit::TearDown();
	}
	void channel(Fn &f, int unit)
	{
		ch = {};
		ch.unit = unit;
		for (auto &r : ch.regs)
			r = {&tf, 0};
		chdev = device_add_child(f.dev, nullptr, -1);
		ch.dev = chdev;
		device_set_softc(chdev, &ch);
	}
	// The actions (1 connect, 2 disconnect) queued since the last call.
	std::vector<int> events()
	{
		struct view {
			struct task task;
			device_t dev;
			int action;
		};
		std::vector<int> out;
		while (held.tq_first != nullptr) {
			struct task *t = held.tq_first;
			held.tq_first = t->ta_link;
			auto *v = (view *)t->ta_context;
			EXPECT_EQ(v->dev, chdev);
			out.push_back(v->action);
			free(v, M_ATA);
		}
		held.tq_last = &held.tq_first;
		return out;
	}
};

std::vector<std::pair<uint32_t, uint32_t>> bs_writes;
uint32_t bs_status;

// nVidia SATA functions: the window's kind from its BAR, the status and
// enable bytes written at the family's offset, the interrupt enabled; a
// function without its window keeps the generic channel operations.
TEST_F(AtaOtherSata, NvidiaSataSetUp)
{
	const struct {
		uint32_t id;
		bool io;	// the BAR says I/O space
		bool window; // the window can be had
		uint32_t base, status_at;
	} rows[] = {
	    {0x005410de, true, true, 0xe000, 0xe440},	     // CK804: 0x440
	    {0x008e10de, false, true, 0xfe000000, 0xfe000010}, // nForce2 Pro: 0x10
	    {0x003610de, false, false, 0, 0},
	};
	int slot = 1;
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.id);
		Fn &f = ctlr(bus_a, r.id, 0, slot++);
		f.put(0x24, 1, r.io ? 0x01 : 0x00);
		if (r.window && r.io)
			f.io[PCIR_BAR(5)] = r.base;
		if (r.window && !r.io)
			f.window = r.base;
		f.put(PCIR_COMMAND, 2, 0x0407);
		f.put(0x50, 1, 0x00);
		bs_writes.clear();
		fake::bus_space.write = [](uint32_t, uint32_t a, int, uint32_t v) {
			bs_writes.push_back({a, v});
		};
		ASSERT_EQ(init(f, ata_nvidia_ident), 0);
		struct ata_pci_controller *c = softc(f);
		EXPECT_EQ(c->setmode, ata_sata_setmode);
		if (!r.window) {
			EXPECT_NE(c->allocate, ata_nvidia_allocate);
			EXPECT_NE(c->reset, ata_nvidia_reset);
			EXPECT_TRUE(bs_writes.empty());
			EXPECT_EQ(f.get(PCIR_COMMAND, 2), 0x0407u);
			continue;
		}
		EXPECT_EQ(c->allocate, ata_nvidia_allocate);
		EXPECT_EQ(c->reset, ata_nvidia_reset);
		EXPECT_EQ(f.cfg[0x50], 0x04);
		EXPECT_EQ(f.get(PCIR_COMMAND, 2), 0x0007u);
		EXPECT_EQ(bs_writes, (std::vector<std::pair<uint32_t, uint32_t>>{
					 {r.status_at, 0xff}, {r.status_at + 1, 0xdd}}));
	}
	fake::bus_space.clear();
}

// The channel's nibble of the shared status byte: bit 2 alone is a device
// arriving, bit 3 one leaving; the whole nibble is cleared.
TEST_F(AtaOtherSata, NvidiaHotPlugNibble)
{
	Fn &f = ctlr(bus_a, 0x005410de, 0, 5);
	struct resource win = {};
	win.r_bustag = I386_BUS_SPACE_IO;
	win.r_bushandle = 0xe000;
	ASSERT_EQ(ata_nvidia_ident(f.dev), 0);
	softc(f)->r_res2 = &win;
	fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return bs_status; };
	fake::bus_space.write = [](uint32_t, uint32_t a, int, uint32_t v) {
		bs_writes.push_back({a, v});
	};
	channel(f, 1);
	const struct {
		uint8_t status;
		int mine;
		std::vector<int> events;
	} rows[] = {
	    {0x40, 0, {1}}, {0x50, 1, {1}}, {0x80, 0, {2}}, {0xc0, 0, {2}},
	    {0x04, 0, {}},  {0x08, 0, {}},  {0x10, 1, {}},  // channel 0's bits and a plain interrupt
	};
	for (const auto &r : rows) {
		bs_status = r.status;
		bs_writes.clear();
		EXPECT_EQ(ata_nvidia_status(chdev), r.mine) << (int)r.status;
		EXPECT_EQ(events(), r.events) << (int)r.status;
		EXPECT_EQ(bs_writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0xe440u, 0xf0u}}));
	}
	fake::bus_space.clear();
}

// Intel SATA in task-file mode: which ports a channel cycles (both of its
// pair in AHCI-capable parts, by the port map otherwise), the off/on
// cycle of config word 0x92, and the wait for the ports to show present,
// given up after 100 tries.
TEST_F(AtaOtherSata, IntelResetCyclesItsPorts)
{
	const struct {
		uint32_t id;
		uint8_t r90;
		int unit;
		uint16_t r92;	 // enables and present bits before
		uint8_t status; // the channel's status register
		uint32_t mask;
		bool no_slave;
		int waits;
	} rows[] = {
	    {0x26518086, 0x00, 0, 0x00ff, 0x50, 0x5, false, 1},  // ICH6: 5 << channel
	    {0x26518086, 0x00, 1, 0x00ff, 0x50, 0xa, false, 1},
	    {0x24d18086, 0x00, 1, 0x00ff, 0x50, 0x2, true, 1},   // no port map: one port
	    {0x24d18086, 0x04, 1, 0x00ff, 0x50, 0x3, false, 1},  // combined: both
	    {0x24d18086, 0x04, 0, 0x001f, 0x50, 0x3, false, 100}, // never present
	    {0x24d18086, 0x04, 0, 0x00ff, 0xff, 0x3, false, 100}, // status floats
	};
	int slot = 1;
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.id << " " << (int)r.r90 << " "
						<< r.unit << " " << r.r92 << " " << (int)r.status);
		Fn &f = ctlr(bus_a, r.id, 0, slot++);
		ASSERT_EQ(ata_intel_ident(f.dev), 0);
		f.put(0x90, 1, r.r90);
		f.put(0x92, 2, r.r92);
		int reads = 0;
		// The delay met by each read of the port word (its width 2), and
		// the width the port map is read with (1).
		std::vector<long> stamps;
		f.read_hook = [&](Fn &, int reg, int width) -> int64_t {
			if (reg == 0x92) {
				reads++;
				stamps.push_back((long)fake::delayed_us);
				EXPECT_EQ(width, 2);
			}
			if (reg == 0x90)
				EXPECT_EQ(width, 1);
			return -1;
		};
		bs_status = r.status;
		fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t { return bs_status; };
		channel(f, r.unit);
		ch.devices = 0xf;
		ata_intel_reset(chdev);
		std::vector<uint32_t> w92;
		for (const auto &w : f.writes)
			if (w.reg == 0x92)
				w92.push_back(w.value);
		EXPECT_EQ(w92, (std::vector<uint32_t>{r.r92 & ~r.mask, r.r92 | r.mask}));
		for (const auto &w : f.writes)
			if (w.reg == 0x92)
				EXPECT_EQ(w.width, 2);
		// 10 us between off and on, then 10 ms between polls
		ASSERT_EQ(stamps.size(), (size_t)(1 + r.waits));
		EXPECT_EQ(stamps[1] - stamps[0], 10);
		for (size_t k = 2; k < stamps.size(); k++)
			EXPECT_EQ(stamps[k] - stamps[k - 1], 10000) << k;
		EXPECT_EQ((ch.flags & ATA_CH_NO_SLAVE) != 0, r.no_slave);
		EXPECT_EQ(reads, 1 + r.waits);
		EXPECT_EQ(ch.devices, 0); // the task-file reset ran (no device here)
		device_set_softc(chdev, nullptr);
		chdev = nullptr;
	}
	fake::bus_space.clear();
	// the SATA parts turn on every port at set-up
	Fn &f = ctlr(bus_a, 0x24d18086, 0, 20);
	f.put(0x92, 2, 0x0030);
	ASSERT_EQ(init(f, ata_intel_ident), 0);
	EXPECT_EQ(f.get(0x92, 2), 0x003fu);
}

// ALi M5229 revisions 0xc2 and 0xc3 cycle the channel's bit of the south
// bridge's config byte 0x58 after the reset; later ones do not.
TEST_F(AtaOtherSata, AliResetCyclesTheSouthBridgeBit)
{
	const struct {
		uint8_t rev;
		int unit;
		bool cycles;
	} rows[] = {{0xc2, 0, true}, {0xc3, 1, true}, {0xc4, 0, false}, {0xc5, 1, false},
		    {0x20, 0, false}};
	Fn &sb = add(bus_a, 0x153310b9, 0, 7);
	int slot = 8;
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << (int)r.rev << " " << r.unit);
		Fn &f = ctlr(bus_a, 0x522910b9, r.rev, slot++);
		sb.put(0x58, 1, 0xff);
		sb.writes.clear();
		ASSERT_EQ(ata_ali_ident(f.dev), 0);
		channel(f, r.unit);
		ata_ali_reset(chdev);
		uint32_t bit = 4u << r.unit;
		if (r.cycles) {
			ASSERT_EQ(sb.writes.size(), 2u);
			EXPECT_EQ(sb.writes[0].reg, 0x58);
			EXPECT_EQ(sb.writes[0].value, 0xffu & ~bit);
			EXPECT_EQ(sb.writes[1].value, 0xffu);
		} else {
			EXPECT_TRUE(sb.writes.empty());
		}
		device_set_softc(chdev, nullptr);
		chdev = nullptr;
	}
}

// VIA 6421: a task-file window of its own per channel on the controller,
// the device control register at 10, the bus-master registers from the
// controller's window, the SATA registers at channel << config_a.
TEST_F(AtaOtherSata, ViaPerChannelWindows)
{
	Fn &f = ctlr(bus_a, 0x32491106, 0, 3);
	f.io[PCIR_BAR(5)] = 0xd000;
	f.io[PCIR_BAR(0) + 4] = 0xc800; // channel 1's task file
	ASSERT_EQ(init(f, ata_via_ident), 0);
	struct ata_pci_controller *c = softc(f);
	EXPECT_EQ(c->allocate, ata_via_allocate);
	struct resource bm = {};
	bm.r_bustag = I386_BUS_SPACE_IO;
	bm.r_bushandle = 0xb000;
	c->r_res1 = &bm;
	channel(f, 1);
	ASSERT_EQ(ata_via_allocate(chdev), 0);
	auto at = [&](int reg) {
		return rman_get_bushandle(ch.regs[reg].res) + (uint32_t)ch.regs[reg].offset;
	};
	EXPECT_EQ(at(ATA_DATA), 0xc800u);
	EXPECT_EQ(at(ATA_COMMAND), 0xc807u);
	EXPECT_EQ(at(ATA_STATUS), 0xc807u);
	EXPECT_EQ(at(ATA_CONTROL), 0xc80au);
	EXPECT_EQ(at(ATA_ALTSTAT), 0xc80au);
	EXPECT_EQ(at(ATA_BMCMD_PORT), 0xb000u);
	EXPECT_EQ(at(ATA_BMDTP_PORT), 0xb004u);
	EXPECT_EQ(at(ATA_SSTATUS), 0xd000u + (1u << 6));
	EXPECT_EQ(at(ATA_SERROR), 0xd004u + (1u << 6));
	EXPECT_EQ(at(ATA_SCONTROL), 0xd008u + (1u << 6));
	EXPECT_TRUE(ch.flags & ATA_CH_NO_SLAVE);
	// channel 0's window is not there
	device_set_softc(chdev, nullptr);
	channel(f, 0);
	EXPECT_EQ(ata_via_allocate(chdev), ENXIO);
}

} // namespace
