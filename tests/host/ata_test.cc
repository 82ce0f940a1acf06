// The ATA channel framework: mode names and choice from IDENTIFY data,
// string cleaning, 48-bit translation and the interface defaults.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus_fixture.h"

#include "dev/ata/ata-all.h"
#include "dev/ata/ata_if.h"
#include "sys/errno.h"

namespace {

// A channel with one device below the root bus.
class AtaDev : public ::testing::Test {
protected:
	// Each test gets a new fixture object, so both start zeroed. They serve as the softc of the
	// two devices below, so what a test writes here is what the driver code finds through a
	// device_t.
	struct ata_channel ch = {};
	struct ata_device atadev = {};
	device_t chdev = nullptr, dev = nullptr;
	void SetUp() override
	{
		busfix::enter();
		chdev = device_add_child(root_bus, nullptr, -1);
		device_set_softc(chdev, &ch);
		dev = device_add_child(chdev, nullptr, -1);
		device_set_softc(dev, &atadev);
		atadev.dev = dev;
		atadev.mode = ATA_PIO_MAX;
		ch.dev = chdev;
	}
	void TearDown() override
	{
		device_delete_child(root_bus, chdev);
	}
	uint16_t *id()
	{
		return atadev.identify_data;
	}
	// Device capabilities by IDENTIFY words.
	void caps(uint16_t w53, uint16_t w63, uint16_t w64, uint16_t w88, uint16_t w51 = 0)
	{
		// Word 53 says which words are valid: bit 1 for word 64, bit 2 for word 88. Words 51 and
		// 63 are read without it.
		id()[51] = w51;
		id()[53] = w53;
		id()[63] = w63;
		id()[64] = w64;
		id()[88] = w88;
	}
};

TEST(AtaModes, NamesOfEveryMode)
{
	// Codes without a name of their own fall back by bits 4 to 7: 0x10 and 0x1234 have one set and
	// give BIOSDMA, 0x07 and 0x100 have none and give BIOSPIO.
	const struct {
		int mode;
		const char *name;
	} rows[] = {
	    {-1, "UNSUPPORTED"}, {0x08, "PIO0"},    {0x09, "PIO1"},	   {0x0a, "PIO2"},
	    {0x0b, "PIO3"},	 {0x0c, "PIO4"},    {0x20, "WDMA0"},	   {0x21, "WDMA1"},
	    {0x22, "WDMA2"},	 {0x40, "UDMA16"},  {0x41, "UDMA25"},	   {0x42, "UDMA33"},
	    {0x43, "UDMA40"},	 {0x44, "UDMA66"},  {0x45, "UDMA100"},	   {0x46, "UDMA133"},
	    {0x47, "SATA150"},	 {0x48, "SATA300"}, {0x80, "USB"},	   {0x81, "USB1"},
	    {0x82, "USB2"},	 {0x0f, "BIOSPIO"}, {0x4f, "BIOSDMA"},	   {0x00, "BIOSPIO"},
	    {0x07, "BIOSPIO"},	 {0x10, "BIOSDMA"}, {0x1234, "BIOSDMA"}, {0x100, "BIOSPIO"},
	};
	for (const auto &r : rows)
		EXPECT_STREQ(ata_mode2str(r.mode), r.name) << std::hex << r.mode;
}

TEST_F(AtaDev, BestModesFromIdentify)
{
	// PIO comes from word 64 if valid, bit 1 for PIO4 and bit 0 for PIO3; otherwise from word 63,
	// whose bits 2, 1 and 0 imply PIO4, PIO3 and PIO2, or from the high byte of word 51, where 1
	// and 2 count and 3 falls back to PIO0. The DMA modes take the highest known bit: 0x41 in word
	// 88 has bit 6 and gives 0x46, while 0x80 is no known mode and gives -1.
	const struct {
		uint16_t w51, w53, w63, w64, w88;
		int pio, wdma, udma;
	} rows[] = {
	    {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x08, -1, -1},
	    {0x0100, 0x0000, 0x0000, 0x0000, 0x0000, 0x09, -1, -1},
	    {0x0200, 0x0000, 0x0000, 0x0000, 0x0000, 0x0a, -1, -1},
	    {0x0300, 0x0000, 0x0000, 0x0000, 0x0000, 0x08, -1, -1},
	    {0x0000, 0x0002, 0x0000, 0x0003, 0x0000, 0x0c, -1, -1},
	    {0x0000, 0x0002, 0x0000, 0x0001, 0x0000, 0x0b, -1, -1},
	    // word 64 counts only with word 53 bit 1
	    {0x0000, 0x0000, 0x0000, 0x0003, 0x0000, 0x08, -1, -1},
	    {0x0000, 0x0000, 0x0007, 0x0000, 0x0000, 0x0c, 0x22, -1},
	    {0x0000, 0x0000, 0x0003, 0x0000, 0x0000, 0x0b, 0x21, -1},
	    {0x0000, 0x0000, 0x0001, 0x0000, 0x0000, 0x0a, 0x20, -1},
	    // word 88 counts only with word 53 bit 2
	    {0x0000, 0x0000, 0x0000, 0x0000, 0x003f, 0x08, -1, -1},
	    {0x0000, 0x0006, 0x0007, 0x0003, 0x003f, 0x0c, 0x22, 0x45},
	    {0x0000, 0x0004, 0x0000, 0x0000, 0x0041, 0x08, -1, 0x46},
	    {0x0000, 0x0004, 0x0000, 0x0000, 0x0001, 0x08, -1, 0x40},
	    {0x0000, 0x0004, 0x0000, 0x0000, 0x0080, 0x08, -1, -1},
	};
	for (const auto &r : rows) {
		caps(r.w53, r.w63, r.w64, r.w88, r.w51);
		EXPECT_EQ(ata_pmode(id()), r.pio) << r.w53 << "/" << r.w63;
		EXPECT_EQ(ata_wmode(id()), r.wdma) << r.w63;
		EXPECT_EQ(ata_umode(id()), r.udma) << r.w53 << "/" << r.w88;
	}
}

TEST_F(AtaDev, LimitModeClipsToDeviceAndMaximum)
{
	// A maximum of 0 sets no limit. The wish and a non-zero maximum only set the ceiling; the
	// device then gives its best mode at or below it. Asking 0x4f of a UDMA5 device (0x45) with
	// maximum 0x44 gives 0x44; one without UDMA drops to its WDMA2, 0x22; and a maximum of 0x0f
	// forces PIO even on a UDMA device.
	const struct {
		uint16_t w53, w63, w64, w88;
		int mode, max, want;
	} rows[] = {
	    {0x0006, 0x0007, 0x0003, 0x003f, 0x4f, 0x44, 0x44}, // UDMA5 device, UDMA66 chip
	    {0x0006, 0x0007, 0x0003, 0x003f, 0x4f, 0x00, 0x45},
	    {0x0002, 0x0007, 0x0003, 0x0000, 0x4f, 0x44, 0x22}, // WDMA2 only
	    {0x0002, 0x0000, 0x0003, 0x0000, 0x4f, 0x44, 0x0c}, // no DMA: best PIO
	    {0x0000, 0x0000, 0x0000, 0x0000, 0x4f, 0x00, 0x08},
	    {0x0006, 0x0007, 0x0003, 0x003f, 0x0f, 0x00, 0x0c}, // PIO wish
	    {0x0006, 0x0007, 0x0003, 0x003f, 0x22, 0x00, 0x22},
	    {0x0006, 0x0007, 0x0003, 0x003f, 0x21, 0x00, 0x21},
	    {0x0006, 0x0001, 0x0003, 0x003f, 0x22, 0x00, 0x20},
	    {0x0006, 0x0007, 0x0003, 0x003f, 0x4f, 0x0f, 0x0c},
	    {0x0006, 0x0007, 0x0003, 0x003f, 0x09, 0x00, 0x09},
	};
	for (const auto &r : rows) {
		caps(r.w53, r.w63, r.w64, r.w88);
		EXPECT_EQ(ata_limit_mode(dev, r.mode, r.max), r.want)
		    << std::hex << r.mode << " " << r.max << " " << r.w88;
	}
}

TEST_F(AtaDev, FortyEightBitTranslation)
{
	// A 48-bit command is chosen when the count is above 256 or the start address reaches
	// 0x0fffffff, provided the device supports it and the command has a 48-bit form: 257 sectors
	// at address 0 turn 0x20 into 0x24. If the channel cannot do 48-bit DMA, a DMA command becomes
	// a PIO one and loses its DMA flag: 0xc8 becomes 0x24 for 512-byte transfers and 0x29 for
	// 4096.
	const struct {
		uint8_t cmd;
		uint64_t lba;
		uint16_t count;
		uint32_t size;
		bool lba48, nodma48;
		uint8_t want;
		bool active, dma_kept;
	} rows[] = {
	    {0x20, 0, 257, 512, true, false, 0x24, true, true},
	    {0x20, 0x0fffffff, 8, 512, true, false, 0x24, true, true},
	    {0x20, 0x0ffffff0, 8, 512, true, false, 0x20, false, true},
	    {0x20, 0x0ffffffe, 256, 512, true, false, 0x20, false, true},
	    {0x20, 0x10000000, 8, 512, false, false, 0x20, false, true},
	    {0x30, 0x10000000, 8, 512, true, false, 0x34, true, true},
	    {0xc4, 0x10000000, 8, 512, true, false, 0x29, true, true},
	    {0xc5, 0x10000000, 8, 512, true, false, 0x39, true, true},
	    {0xc8, 0x10000000, 8, 4096, true, false, 0x25, true, true},
	    {0xc7, 0x10000000, 8, 4096, true, false, 0x26, true, true},
	    {0xca, 0x10000000, 8, 4096, true, false, 0x35, true, true},
	    {0xcc, 0x10000000, 8, 4096, true, false, 0x36, true, true},
	    {0xe7, 0x10000000, 8, 512, true, false, 0xea, true, true},
	    {0xf8, 0x10000000, 8, 512, true, false, 0x27, true, true},
	    {0xf9, 0x10000000, 8, 512, true, false, 0x37, true, true},
	    {0xc8, 0x10000000, 8, 512, true, true, 0x24, true, false},
	    {0xc8, 0x10000000, 8, 4096, true, true, 0x29, true, false},
	    {0xc7, 0x10000000, 8, 512, true, true, 0x24, true, false},
	    {0xc7, 0x10000000, 8, 4096, true, true, 0x29, true, false},
	    {0xca, 0x10000000, 8, 512, true, true, 0x34, true, false},
	    {0xca, 0x10000000, 8, 4096, true, true, 0x39, true, false},
	    {0xcc, 0x10000000, 8, 4096, true, true, 0x34, true, false},
	    {0x20, 0x10000000, 8, 4096, true, true, 0x24, true, true},
	    {0xef, 0x10000000, 300, 512, true, false, 0xef, false, true}, // not a transfer
	};
	for (const auto &r : rows) {
		id()[83] = r.lba48 ? 0x0400 : 0;
		ch.flags = r.nodma48 ? ATA_CH_NO_48BIT_DMA : 0;
		atadev.flags = ATA_D_48BIT_ACTIVE; // stale from a request before
		struct ata_request req = {};
		req.dev = dev;
		req.parent = chdev;
		req.u.ata.command = r.cmd;
		req.u.ata.lba = r.lba;
		req.u.ata.count = r.count;
		req.transfersize = r.size;
		// Set for every row, PIO commands too, so it is missing afterwards only where the call
		// took it away.
		req.flags = ATA_R_DMA;
		ata_modify_if_48bit(&req);
		EXPECT_EQ(req.u.ata.command, r.want) << std::hex << (int)r.cmd << " " << r.lba;
		EXPECT_EQ((atadev.flags & ATA_D_48BIT_ACTIVE) != 0, r.active) << std::hex << (int)r.cmd;
		EXPECT_EQ((req.flags & ATA_R_DMA) != 0, r.dma_kept) << std::hex << (int)r.cmd;
	}
}

std::string field(const char *buf, int len)
{
	return std::string(buf, strnlen(buf, len));
}

TEST(AtaStrings, TrimAndPack)
{
	// Between them the two calls turn '_' and NUL into blanks, drop blanks at both ends and reduce
	// runs inside to one: "WD800__JB" becomes "WD800 JB", and a field of underscores alone becomes
	// empty.
	const struct {
		const char *in;
		int len;
		const char *want;
	} rows[] = {
	    {"WDC  WD800__JB  ", 16, "WDC WD800 JB"},
	    {"  QEMU HARDDISK  ", 17, "QEMU HARDDISK"},
	    {"ABC\0\0\0\0\0", 8, "ABC"},
	    {"A\0B_C   ", 8, "A B C"},
	    {"________", 8, ""},
	    {"ABCDEFGH", 8, "ABCDEFGH"},
	    {" ABCDEFG", 8, "ABCDEFG"},
	};
	for (const auto &r : rows) {
		char buf[64];
		// Copied by length, as two rows hold NUL bytes inside the field and a string copy would
		// stop there.
		memcpy(buf, r.in, r.len);
		btrim(buf, r.len);
		bpack(buf, r.len);
		EXPECT_EQ(field(buf, r.len), r.want) << r.in;
	}
}

// Puts `s` into an IDENTIFY string field as a device sends it: the two
// bytes of each word exchanged unless `raw`.
void put_string(uint16_t *id, int off, int len, const char *s, bool raw = false)
{
	char *f = (char *)id + off;
	memset(f, ' ', len);
	memcpy(f, s, strnlen(s, len));
	// len must be even, since bytes are exchanged in pairs: "2.5+" is stored as ".2+5".
	if (!raw)
		for (int i = 0; i < len; i += 2)
			std::swap(f[i], f[i + 1]);
}

TEST_F(AtaDev, ParamCleaningSwapsAndPacks)
{
	put_string(id(), ATA_ID_MODEL, 40, "QEMU  HARDDISK");
	put_string(id(), ATA_ID_REVISION, 8, "2.5+");
	put_string(id(), ATA_ID_SERIAL, 20, "  QM00001");
	ASSERT_EQ(ata_param_clean(&atadev), 0);
	EXPECT_EQ(atadev.identified, 1);
	const char *b = (const char *)id();
	EXPECT_EQ(field(b + ATA_ID_MODEL, 40), "QEMU HARDDISK");
	EXPECT_EQ(field(b + ATA_ID_REVISION, 8), "2.5+");
	EXPECT_EQ(field(b + ATA_ID_SERIAL, 20), "QM00001");
}

TEST_F(AtaDev, ParamCleaningKeepsOrderOfSomeVendors)
{
	for (const char *m : {"FX4830T", "NEC CD-ROM", "Pioneer DVD", "SHARP X"}) {
		memset(id(), 0, 512);
		put_string(id(), ATA_ID_MODEL, 40, m, true);
		ASSERT_EQ(ata_param_clean(&atadev), 0) << m;
		EXPECT_EQ(field((const char *)id() + ATA_ID_MODEL, 40), m);
	}
	// "NE" alone is not NEC: swapped like any other
	memset(id(), 0, 512);
	// The third character is a blank, so the NEC prefix does not match; the pair is exchanged and
	// reads "EN".
	put_string(id(), ATA_ID_MODEL, 40, "NE", true);
	ASSERT_EQ(ata_param_clean(&atadev), 0);
	EXPECT_EQ(field((const char *)id() + ATA_ID_MODEL, 40), "EN");
}

TEST_F(AtaDev, ParamCleaningRefusesUnprintableModel)
{
	// Refused only if the first two bytes are both outside blank to '~': 0x1f and 0x7f lie just
	// outside, 0x20 and 0x7e just inside, and one printable byte in either place is enough.
	const struct {
		uint8_t b0, b1;
		int want;
	} rows[] = {{0x00, 0x00, ENXIO}, {0xff, 0x1f, ENXIO}, {0x7f, 0x80, ENXIO},
		    {0x41, 0x00, 0},	 {0x00, 0x7e, 0},     {0x20, 0xff, 0}};
	for (const auto &r : rows) {
		memset(id(), 0, 512);
		atadev.identified = 0;
		((uint8_t *)id())[ATA_ID_MODEL] = r.b0;
		((uint8_t *)id())[ATA_ID_MODEL + 1] = r.b1;
		EXPECT_EQ(ata_param_clean(&atadev), r.want) << (int)r.b0 << " " << (int)r.b1;
		EXPECT_EQ(atadev.identified, r.want == 0 ? 1 : 0);
	}
}

TEST_F(AtaDev, DmaWishByDeviceKind)
{
	struct ata_dma dma = {};
	// Disks, and the two CF codes 0x844a and 0x848a although bit 15 is set in them, follow ata_dma
	// and need some DMA mode, UDMA or WDMA. Packet devices follow atapi_dma and need at least
	// UDMA2, so 0x0007 in word 88 passes and 0x0003 does not; bits 5-6 holding 01 rule DMA out.
	const struct {
		uint16_t config, w53, w63, w88;
		bool has_dma;
		int ata_dma, atapi_dma, want;
	} rows[] = {
	    {0x0040, 0x0006, 0x0007, 0x003f, true, 1, 1, 0x4f},
	    {0x0040, 0x0006, 0x0007, 0x003f, false, 1, 1, 0x0f},
	    {0x0040, 0x0006, 0x0007, 0x003f, true, 0, 1, 0x0f},
	    {0x0040, 0x0002, 0x0004, 0x0000, true, 1, 1, 0x4f}, // WDMA only
	    {0x0040, 0x0002, 0x0000, 0x0000, true, 1, 1, 0x0f}, // PIO only
	    {0x85c0, 0x0006, 0x0007, 0x0007, true, 1, 1, 0x4f}, // ATAPI UDMA2
	    {0x85c0, 0x0006, 0x0007, 0x0003, true, 1, 1, 0x0f}, // ATAPI UDMA1
	    {0x85a0, 0x0006, 0x0007, 0x003f, true, 1, 1, 0x0f}, // bits 5-6 01
	    {0x85c0, 0x0006, 0x0007, 0x003f, true, 1, 0, 0x0f},
	    {0x844a, 0x0002, 0x0004, 0x0000, true, 1, 0, 0x4f}, // CF: ATA rules
	    {0x848a, 0x0002, 0x0004, 0x0000, true, 1, 0, 0x4f},
	};
	// Both switches are globals of the driver; they are put back after the loop, which a failed
	// EXPECT does not leave.
	int saved_ata = ata_dma_enabled, saved_atapi = atapi_dma_enabled;
	for (const auto &r : rows) {
		caps(r.w53, r.w63, 0, r.w88);
		id()[0] = r.config;
		ch.dma = r.has_dma ? &dma : nullptr;
		ata_dma_enabled = r.ata_dma;
		atapi_dma_enabled = r.atapi_dma;
		atadev.mode = ATA_PIO_MAX;
		EXPECT_EQ(ata_dma_wish(&ch, &atadev), r.want) << std::hex << r.config << " " << r.w88;
	}
	ata_dma_enabled = saved_ata;
	atapi_dma_enabled = saved_atapi;
}

TEST_F(AtaDev, InterfaceDefaults)
{
	ch.unit = 3;
	// The device could do UDMA5, but word 64 with bit 0 alone makes PIO3 its best PIO mode, and
	// that is what remains of the DMA wish.
	caps(0x0006, 0x0007, 0x0001, 0x003f);
	atadev.mode = ATA_DMA_MAX;
	ata_null_setmode(chdev, dev);
	EXPECT_EQ(atadev.mode, ATA_PIO3); // clipped to PIO
	EXPECT_EQ(ata_null_locking(chdev, ATA_LOCK_TAKE), 3);
	ch.devices = 0xf;
	if (ata_generic_reset == nullptr) {
		ata_default_reset(chdev);
		EXPECT_EQ(ch.devices, 0);
	}
}

TEST_F(AtaDev, DefaultRegisterAliases)
{
	// Every register gets a distinct address and offset, so a copied entry can be traced to its
	// source. The addresses are made up and only compared.
	for (int i = 0; i < ATA_MAX_RES; i++)
		ch.regs[i] = {(struct resource *)(uintptr_t)(0x1000 + i), 0x10 * i};
	ata_default_registers(chdev);
	const int pairs[][2] = {{ATA_ERROR, ATA_FEATURE},
				{ATA_IREASON, ATA_COUNT},
				{ATA_STATUS, ATA_COMMAND},
				{ATA_ALTSTAT, ATA_CONTROL}};
	for (const auto &p : pairs) {
		EXPECT_EQ(ch.regs[p[0]].res, ch.regs[p[1]].res);
		// 0x10 times the second index proves the copy went from the second register to the first
		// and not the other way.
		EXPECT_EQ(ch.regs[p[0]].offset, 0x10 * p[1]);
	}
	EXPECT_EQ(ch.regs[ATA_DATA].offset, 0);
	EXPECT_EQ(ch.regs[ATA_CYL_LSB].offset, 0x40);
}

} // namespace
