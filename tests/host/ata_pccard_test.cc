// "ata" on the PC Card bus over a card-bus double: which cards it takes
// (a fixed-disk function, or each product entry with its exact strings,
// blanks included), the task-file window of 16 ports with the control
// register inside it or of 8 with a second range, the refusals, and what
// detach gives back.

#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"

#include "dev/ata/ata-all.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/pccardvar.h"
#include "kern/bus_if.h"
#include "sys/errno.h"

extern "C" {
int ata_pccard_probe(device_t dev);
int ata_pccard_attach(device_t dev);
int ata_pccard_detach(device_t dev);
}

namespace {

// The card as the bus describes it, and the I/O ranges it can have.
struct Card {
	int ivar_error = 0;
	uintptr_t function = 6;
	int32_t vendor = 0x1234, product = 0x5678;
	const char *cis[4] = {"ACME", "Card", nullptr, nullptr};
	u_long window = 8;    // size of range 0; 0 none
	bool second = true;   // range 1 can be had
	struct resource res[2] = {};
	int allocated[2] = {}, released[2] = {};
	u_long asked[2] = {}; // the count of each request
};
Card card;

int read_ivar(device_t, device_t, int which, uintptr_t *result)
{
	if (card.ivar_error)
		return card.ivar_error;
	switch (which) {
	case PCCARD_IVAR_FUNCTION:
		*result = card.function;
		return 0;
	case PCCARD_IVAR_VENDOR:
		*result = (uintptr_t)(uint32_t)card.vendor;
		return 0;
	case PCCARD_IVAR_PRODUCT:
		*result = (uintptr_t)(uint32_t)card.product;
		return 0;
	case PCCARD_IVAR_VENDOR_STR:
	case PCCARD_IVAR_PRODUCT_STR:
	case PCCARD_IVAR_CIS3_STR:
	case PCCARD_IVAR_CIS4_STR:
		*result = (uintptr_t)card.cis[which - PCCARD_IVAR_VENDOR_STR];
		return 0;
	default:
		return ENOENT;
	}
}

struct resource *alloc_resource(device_t, device_t, int type, int *rid, u_long, u_long,
				u_long count, u_int)
{
	if (type != SYS_RES_IOPORT || *rid < 0 || *rid > 1)
		return nullptr;
	if (*rid == 0 && card.window == 0)
		return nullptr;
	if (*rid == 1 && !card.second)
		return nullptr;
	card.asked[*rid] = count;
	struct resource *r = &card.res[*rid];
	*r = {};
	r->r_bustag = I386_BUS_SPACE_IO;
	r->r_start = *rid == 0 ? 0x1e8 : 0x3ee;
	r->r_end = r->r_start + (*rid == 0 ? (card.window > count ? card.window : count) : count) - 1;
	r->r_bushandle = r->r_start;
	card.allocated[*rid]++;
	return r;
}

int release_resource(device_t, device_t, int type, int rid, struct resource *r)
{
	EXPECT_EQ(type, SYS_RES_IOPORT);
	EXPECT_EQ(r, &card.res[rid]);
	card.released[rid]++;
	return 0;
}

kobj_method_t bus_methods[] = {KOBJMETHOD(bus_read_ivar, read_ivar),
			       KOBJMETHOD(bus_alloc_resource, alloc_resource),
			       KOBJMETHOD(bus_release_resource, release_resource),
			       KOBJMETHOD(card_do_product_lookup, pccard_do_product_lookup),
			       {nullptr, nullptr}};
struct kobj_class bus_driver = {"pccard", bus_methods, 0, nullptr, 0, nullptr};

class AtaPccard : public ::testing::Test {
protected:
	device_t bus = nullptr, dev = nullptr;
	struct ata_channel *ch = nullptr;
	void SetUp() override
	{
		busfix::enter();
		fake::console.clear();
		card = Card();
		bus = device_add_child(root_bus, "pccard", -1);
		ASSERT_NE(bus, nullptr);
		ASSERT_EQ(device_set_driver(bus, &bus_driver), 0);
		bus->state = DS_ATTACHED;
		dev = device_add_child(bus, nullptr, -1);
		ch = (struct ata_channel *)malloc(sizeof(*ch), M_TEMP, M_WAITOK | M_ZERO);
		device_set_softc(dev, ch);
	}
	void TearDown() override
	{
		device_set_softc(dev, nullptr);
		free(ch, M_TEMP);
		bus->state = DS_NOTPRESENT;
		EXPECT_EQ(device_delete_child(root_bus, bus), 0);
	}
};

TEST_F(AtaPccard, ProbeTakesFixedDisksAndTheProductEntries)
{
	static const struct {
		uintptr_t function;
		int32_t vendor, product;
		const char *cis[4];
		int want;
	} rows[] = {
	    {4, 0x1234, 0x5678, {"ACME", "Anything"}, 0}, // a fixed disk, no entry needed
	    {6, 0x1234, 0x5678, {"FREECOM", "PCCARD-IDE"}, 0},
	    {6, 0x1, 0x2, {"EXP   ", "PnPIDE", "F1"}, 0},
	    {6, 0x1, 0x2, {"EXP", "PnPIDE", "F1"}, ENXIO}, // the blanks count
	    {6, 0x1, 0x2, {"EXP   ", "PnPIDE", "F2"}, ENXIO},
	    {6, 0x1, 0x2, {"IO DATA", "CBIDE2      "}, 0},
	    {6, 0x1, 0x2, {"IO DATA", "CBIDE2"}, ENXIO},
	    {6, 0x1, 0x2, {"PCMCIA", "CD-ROM"}, 0},
	    {6, 0x1, 0x2, {"PCMCIA", "IDE CARD", "extra"}, 0},
	    {6, 0x1, 0x2, {"PCMCIA", "Modem"}, ENXIO},
	    {6, 0x32, 0x2704, {"Whatever", "Card"}, 0},
	    {6, 0x32, 0x2705, {"Whatever", "Card"}, ENXIO},
	    {6, 0x1, 0x2, {"Anyone", "NinjaATA-"}, 0},
	    {6, 0x1, 0x2, {"Anyone", "NinjaATA"}, ENXIO},
	    {2, 0x1234, 0x5678, {"ACME", "Net"}, ENXIO},
	};
	for (const auto &r : rows) {
		card.function = r.function;
		card.vendor = r.vendor;
		card.product = r.product;
		for (int i = 0; i < 4; i++)
			card.cis[i] = r.cis[i];
		EXPECT_EQ(ata_pccard_probe(dev), r.want)
		    << r.function << " " << (r.cis[0] ? r.cis[0] : "") << "/"
		    << (r.cis[1] ? r.cis[1] : "");
	}
	// no entry has a name: a match leaves the description alone
	EXPECT_EQ(device_get_desc(dev), nullptr);
	// the bus cannot say: its error as is
	card.ivar_error = EIO;
	EXPECT_EQ(ata_pccard_probe(dev), EIO);
}

TEST_F(AtaPccard, WindowsOfSixteenAndEightPorts)
{
	static const struct {
		u_long window;
		int ctl_rid; // -1: inside the window
		int ctl_offset;
	} rows[] = {{16, -1, 14}, {8, 1, 0}};
	for (const auto &r : rows) {
		card = Card();
		card.window = r.window;
		*ch = {};
		// the model bus has no interrupt: the channel's attach ends there
		EXPECT_EQ(ata_pccard_attach(dev), ENXIO);
		EXPECT_EQ(card.allocated[0], 1);
		EXPECT_EQ(card.allocated[1], r.ctl_rid == 1 ? 1 : 0);
		for (int i = ATA_DATA; i <= ATA_COMMAND; i++) {
			EXPECT_EQ(ch->regs[i].res, &card.res[0]) << i;
			EXPECT_EQ(ch->regs[i].offset, i) << i;
		}
		EXPECT_EQ(ch->regs[ATA_IDX_ADDR].res, &card.res[0]);
		EXPECT_EQ(ch->regs[ATA_CONTROL].res, &card.res[r.ctl_rid == 1 ? 1 : 0]);
		EXPECT_EQ(ch->regs[ATA_CONTROL].offset, r.ctl_offset);
		// the task file takes 8 ports, the control range 1
		EXPECT_EQ(card.asked[0], 8u);
		EXPECT_EQ(card.asked[1], r.ctl_rid == 1 ? 1u : 0u);
		// the registers read through others: status through command,
		// alternate status through control, error through feature
		EXPECT_EQ(ch->regs[ATA_STATUS].res, &card.res[0]);
		EXPECT_EQ(ch->regs[ATA_STATUS].offset, ATA_COMMAND);
		EXPECT_EQ(ch->regs[ATA_ERROR].offset, ATA_FEATURE);
		EXPECT_EQ(ch->regs[ATA_ALTSTAT].res, ch->regs[ATA_CONTROL].res);
		EXPECT_EQ(ch->regs[ATA_ALTSTAT].offset, r.ctl_offset);
		EXPECT_EQ(ch->flags & (ATA_CH_NO_SLAVE | ATA_CH_PIO16),
			  ATA_CH_NO_SLAVE | ATA_CH_PIO16);
		EXPECT_EQ(ch->unit, 0);
		// detach gives back what attach took, the control range first
		EXPECT_EQ(ata_pccard_detach(dev), 0);
		EXPECT_EQ(card.released[0], 1);
		EXPECT_EQ(card.released[1], r.ctl_rid == 1 ? 1 : 0);
		for (int i = 0; i < ATA_MAX_RES; i++)
			EXPECT_EQ(ch->regs[i].res, nullptr) << i;
		mtx_destroy(&ch->state_lock);
		mtx_destroy(&ch->queue_lock);
	}
}

TEST_F(AtaPccard, AttachRefusals)
{
	// no window at all
	card.window = 0;
	EXPECT_EQ(ata_pccard_attach(dev), ENXIO);
	EXPECT_EQ(card.allocated[1], 0);
	// an 8-port window without the control range: the window goes back
	card = Card();
	card.second = false;
	*ch = {};
	EXPECT_EQ(ata_pccard_attach(dev), ENXIO);
	EXPECT_EQ(card.released[0], 1);
	for (int i = 0; i < ATA_MAX_RES; i++)
		EXPECT_EQ(ch->regs[i].res, nullptr) << i;
}

} // namespace
