// Promise chips against a register model: the older chips' interrupt bits
// and 48-bit DMA length registers, the TX2 index/data status, the MIO
// families' set-up and channel registers, the ATA packet bytes, the MIO
// command packet, and the SX4: DIMM report, DMA packets in the DIMM, the
// host-packet queue (a fixed ring) and the interrupt's bit walk.

#include "ata_pci_model.h"

#include <map>

extern "C" {
int ata_promise_mio_allocate(device_t dev);
int ata_promise_status(device_t dev);
int ata_promise_tx2_status(device_t dev);
int ata_promise_mio_status(device_t dev);
int ata_promise_mio_command(struct ata_request *request);
int ata_promise_sx4_command(struct ata_request *request);
void ata_promise_sx4_intr(void *data);
void ata_promise_mio_intr(void *data);
void ata_promise_mio_reset(device_t dev);
int ata_promise_dmastart(device_t dev);
int ata_promise_dmastop(device_t dev);
int ata_promise_apkt(uint8_t *bytep, struct ata_request *request);
void ata_promise_setmode(device_t dev, int mode);
void ata_promise_next_hpkt(struct ata_pci_controller *ctlr);
}

namespace {

using atamodel::Bus;
using atamodel::Fn;

constexpr uint32_t kRegs = 0xfb000000; // MIO register window; older chips' bus master
constexpr uint32_t kDimm = 0xfc000000;
constexpr uint32_t kWorkBus = 0x00800000, kSgBus = 0x00900000;

struct Regs {
	std::map<uint32_t, uint32_t> regs;
	std::vector<std::pair<uint32_t, uint32_t>> log;
	uint32_t read(uint32_t a, int w)
	{
		uint32_t base = a & ~3u, sh = (a & 3) * 8;
		uint32_t v = regs[base] >> sh;
		return w == 4 ? v : w == 2 ? (v & 0xffff) : (v & 0xff);
	}
	void write(uint32_t a, int w, uint32_t v)
	{
		log.emplace_back(a, v);
		uint32_t base = a & ~3u, sh = (a & 3) * 8;
		uint32_t mask = w == 4 ? 0xffffffffu : w == 2 ? 0xffffu : 0xffu;
		regs[base] = (regs[base] & ~(mask << sh)) | ((v & mask) << sh);
	}
	uint32_t &at(uint32_t off) { return regs[kRegs + off]; }
	bool wrote(uint32_t off, uint32_t v) const
	{
		for (const auto &e : log)
			if (e.first == kRegs + off && e.second == v)
				return true;
		return false;
	}
	std::vector<uint32_t> writes_to(uint32_t off) const
	{
		std::vector<uint32_t> out;
		for (const auto &e : log)
			if (e.first == kRegs + off)
				out.push_back(e.second);
		return out;
	}
};

int handler_calls[4];
void handler(void *arg)
{
	handler_calls[(intptr_t)arg - 1]++;
}

class AtaPromiseChip : public Bus {
protected:
	Regs chip;
	Fn *fn = nullptr;
	struct ata_pci_controller *hc = nullptr;
	struct ata_channel ch[4] = {};
	struct ata_dma dma[4] = {};
	alignas(16) uint8_t work[4][ATA_DMA_WORK_SIZE] = {};
	alignas(16) uint32_t sg[4][32] = {};
	alignas(16) uint8_t dimm[4 * 1024] = {};
	struct resource bm = {};
	device_t chdev[4] = {};
	struct ata_device atadev[4] = {};
	device_t disk[4] = {};

	void SetUp() override
	{
		Bus::SetUp();
		fake::bus_space.read = [this](uint32_t, uint32_t a, int w) { return chip.read(a, w); };
		fake::bus_space.write = [this](uint32_t, uint32_t a, int w, uint32_t v) {
			chip.write(a, w, v);
		};
		memset(handler_calls, 0, sizeof(handler_calls));
	}
	int init(uint32_t devid, int slot = 8)
	{
		fn = &ctlr(bus_a, devid, 0, slot);
		fn->window = kRegs;
		fn->window_rid = PCIR_BAR(3);
		fn->window2 = kDimm;
		fn->window2_rid = PCIR_BAR(4);
		hc = softc(*fn);
		EXPECT_EQ(ata_promise_ident(fn->dev), 0);
		hc->legacy = 1; // the model has no interrupt
		hc->channels = 2;
		if (hc->chip->config_a < 3) { // the bus-master window the PCI attach maps
			bm.r_bustag = I386_BUS_SPACE_MEM;
			bm.r_bushandle = kRegs;
			hc->r_res1 = &bm;
		}
		int error = hc->chipinit(fn->dev);
		if (error == 0 && hc->chip->config_a == 3)
			hc->r_res1->r_virtual = dimm;
		return error;
	}
	void channel(int u, bool allocate = true)
	{
		chdev[u] = device_add_child(fn->dev, nullptr, -1);
		ch[u].unit = u;
		ch[u].dev = chdev[u];
		dma[u].work = work[u];
		dma[u].work_bus = kWorkBus + 0x1000 * (uint32_t)u;
		dma[u].sg = sg[u];
		dma[u].sg_bus = kSgBus + 0x100 * (uint32_t)u;
		ch[u].dma = &dma[u];
		device_set_softc(chdev[u], &ch[u]);
		if (allocate) {
			ASSERT_EQ(hc->allocate(chdev[u]), 0);
		}
		disk[u] = device_add_child(chdev[u], nullptr, -1);
		atadev[u].dev = disk[u];
		device_set_softc(disk[u], &atadev[u]);
		hc->interrupt[u].function = handler;
		hc->interrupt[u].argument = (void *)(intptr_t)(u + 1);
	}
	struct ata_request request(int u, uint8_t cmd, uint64_t lba, uint16_t count)
	{
		struct ata_request r = {};
		r.dev = disk[u];
		r.parent = chdev[u];
		r.u.ata.command = cmd;
		r.u.ata.lba = lba;
		r.u.ata.count = count;
		r.bytecount = count * 512u;
		return r;
	}
};

TEST_F(AtaPromiseChip, OlderChipsInterruptBitsAndDmaLengths)
{
	// byte 0x1f bit 0 on the oldest and the older chips, not on the TX2
	const struct {
		uint32_t id;
		uint32_t b11, b1f;
	} setups[] = {{0x4d33105a, 0x00, 0x01}, {0x4d38105a, 0x0a, 0x01}, {0x4d69105a, 0x00, 0x00}};
	int slot = 10;
	for (const auto &r : setups) {
		chip.regs.clear();
		chip.at(0x1c) = 0x40000000; // other bits of byte 0x1f stay
		ASSERT_EQ(init(r.id, slot++), 0) << std::hex << r.id;
		EXPECT_EQ(chip.at(0x10) >> 8 & 0xff, r.b11) << std::hex << r.id;
		EXPECT_EQ(chip.at(0x1c) >> 24, 0x40u | r.b1f) << std::hex << r.id;
	}
	chip.regs.clear();
	ASSERT_EQ(init(0x4d38105a), 0); // PDC20262
	EXPECT_EQ(chip.at(0x10) >> 8 & 0xff, 0x0au);  // byte 0x11
	EXPECT_NE(hc->dmainit, nullptr);
	channel(0, false);
	channel(1, false);
	for (int u = 0; u < 2; u++) {
		ch[u].regs[ATA_BMCMD_PORT] = {&bm, 0x08 * u};
		ch[u].regs[ATA_BMSTAT_PORT] = {&bm, 0x08 * u + 2};
		ch[u].regs[ATA_BMDTP_PORT] = {&bm, 0x08 * u + 4};
	}
	static const struct {
		uint32_t word;
		int ch0, ch1;
	} rows[] = {{0x400, 1, 0}, {0x4000, 0, 1}, {0x4400, 1, 1}, {0x0200, 0, 0}};
	for (const auto &r : rows) {
		chip.at(0x1c) = r.word;
		EXPECT_EQ(ata_promise_status(chdev[0]), r.ch0) << std::hex << r.word;
		EXPECT_EQ(ata_promise_status(chdev[1]), r.ch1) << std::hex << r.word;
	}
	// a 48-bit read on channel 1: the length register in words, tagged read
	atadev[1].flags |= ATA_D_48BIT_ACTIVE;
	struct ata_request r = request(1, 0x25, 0, 16);
	r.flags = ATA_R_READ | ATA_R_DMA;
	ch[1].running = &r;
	chip.at(0x10) = 0;
	EXPECT_EQ(ata_promise_dmastart(disk[1]), 0); // the request's device
	EXPECT_EQ(chip.at(0x24), 0x05000000u | 4096u);
	EXPECT_EQ(chip.at(0x10) >> 8 & 0x08, 0x08u);
	EXPECT_EQ(chip.at(0x0c), kSgBus + 0x100); // the table address
	EXPECT_TRUE(chip.wrote(0x08, 0x09));	  // started, reading
	EXPECT_NE(dma[1].flags & ATA_DMA_ACTIVE, 0u);
	// interrupt bit and both drives' DMA-capable bits in the status byte
	chip.at(0x08) = 0x09 | (0x64u << 16);
	chip.log.clear();
	EXPECT_EQ(ata_promise_dmastop(disk[1]), 0x04);
	EXPECT_EQ(chip.at(0x24), 0u);
	EXPECT_EQ(chip.at(0x10) >> 8 & 0x08, 0u);
	EXPECT_EQ(dma[1].flags & ATA_DMA_ACTIVE, 0u);
	EXPECT_EQ(chip.writes_to(0x0a), (std::vector<uint32_t>{0x64})); // written back as read
	EXPECT_TRUE(chip.wrote(0x08, 0x08));			       // the engine stopped
}

TEST_F(AtaPromiseChip, Tx2StatusThroughIndexAndData)
{
	ASSERT_EQ(init(0x4d69105a), 0); // PDC20269
	channel(0, false);
	ch[0].regs[ATA_BMDEVSPEC_0] = {&bm, 1};
	ch[0].regs[ATA_BMDEVSPEC_1] = {&bm, 3};
	chip.at(0) = 0x20u << 24;
	EXPECT_EQ(ata_promise_tx2_status(chdev[0]), 1);
	EXPECT_EQ(chip.at(0) >> 8 & 0xff, 0x0bu); // the index written
	chip.at(0) = 0xdfu << 24;
	EXPECT_EQ(ata_promise_tx2_status(chdev[0]), 0);
}

TEST_F(AtaPromiseChip, MioFamiliesChannelsAndInterruptRegisters)
{
	static const struct {
		uint32_t devid;
		uint32_t extra; // window register 0x48
		int channels;
		uint32_t status, enable;
	} rows[] = {{0x3371105a, 0, 3, 0x60, 0x6c}, {0x3571105a, 0, 3, 0x54, 0x60},
		    {0x3318105a, 0, 4, 0x60, 0x6c}, {0x3d18105a, 0, 4, 0x54, 0x60},
		    {0x6617105a, 0, 2, 0x60, 0x6c}, {0x6617105a, 2, 4, 0x60, 0x6c}};
	int slot = 8;
	for (const auto &r : rows) {
		chip = {};
		chip.at(0x48) = r.extra;
		ASSERT_EQ(init(r.devid, slot++), 0);
		EXPECT_EQ(hc->channels, r.channels) << std::hex << r.devid;
		EXPECT_TRUE(chip.wrote(r.status, 0xffffffff)) << std::hex << r.devid;
		EXPECT_TRUE(chip.wrote(r.enable, 0xff)) << std::hex << r.devid;
	}
}

TEST_F(AtaPromiseChip, MioChannelRegisters)
{
	ASSERT_EQ(init(0x3371105a), 0); // combined: ports 0-1 SATA, 2 parallel
	for (int u = 0; u < 3; u++) {
		channel(u);
		for (int i = 0; i <= 7; i++)
			EXPECT_EQ(ch[u].regs[i].offset, 0x200 + 0x80 * u + 4 * i) << u << " " << i;
		EXPECT_EQ(ch[u].regs[ATA_CONTROL].offset, 0x238 + 0x80 * u);
		bool sata = u < 2;
		EXPECT_EQ(ch[u].regs[ATA_SSTATUS].res != nullptr, sata) << u;
		if (sata) {
			EXPECT_EQ(ch[u].regs[ATA_SSTATUS].offset, 0x400 + 0x100 * u);
			EXPECT_EQ(ch[u].regs[ATA_SCONTROL].offset, 0x408 + 0x100 * u);
		}
		EXPECT_EQ((ch[u].flags & ATA_CH_NO_SLAVE) != 0, sata) << u;
		EXPECT_NE(ch[u].flags & ATA_CH_PIO16, 0);
		EXPECT_EQ(ch[u].hw.command, ata_promise_mio_command);
	}
	// status: its done bit answered; only its own event bits written back
	// (here another channel's are pending)
	chip.at(0x60) = 1u << 2; // channel 1 done
	chip.at(0x6c) = 0x11;	 // channel 0's events
	chip.log.clear();
	EXPECT_EQ(ata_promise_mio_status(chdev[1]), 1);
	EXPECT_EQ(chip.writes_to(0x6c), std::vector<uint32_t>{0u});
	chip.at(0x6c) = 0;
	EXPECT_EQ(ata_promise_mio_status(chdev[0]), 0);
	EXPECT_EQ(ata_promise_mio_status(chdev[2]), 0);
}

// The packet pairs, transcribed from the register codes: '!'..'&' the
// 28-bit task file, 'A'..'E' and '&' the 48-bit one, '/' the command.
TEST_F(AtaPromiseChip, AtaPacketBytes)
{
	ASSERT_EQ(init(0x3371105a), 0);
	channel(0);
	atadev[0].unit = ATA_SLAVE;
	struct ata_request r = request(0, 0xc8, 0x0a0b0c0d, 0x20);
	r.u.ata.feature = 0x03;
	uint8_t b[64] = {};
	int n = ata_promise_apkt(b, &r);
	const uint8_t want28[] = {0x36, ATA_SLAVE | 0xe0, 0x2e, 0x08, '!', 0x03, '"', 0x20,
				  '#',	0x0d,		  '$',	0x0c, '%', 0x0b, '&', 0x0a | ATA_SLAVE | 0xe0,
				  '/',	0xc8};
	ASSERT_EQ(n, 12 + (int)sizeof(want28));
	EXPECT_EQ(memcmp(b + 12, want28, sizeof(want28)), 0);
	atadev[0].flags |= ATA_D_USE_CHS;
	ata_promise_apkt(b, &r);
	EXPECT_EQ(b[27], (0x0a | ATA_SLAVE | 0xa0));
	atadev[0].flags = ATA_D_48BIT_ACTIVE;
	r.u.ata.lba = 0x112233445566ull;
	r.u.ata.count = 0x0102;
	r.u.ata.feature = 0x0a0b;
	n = ata_promise_apkt(b, &r);
	const uint8_t want48[] = {0x36, ATA_SLAVE | 0xe0, 0x2e, 0x08, 'A', 0x0a, 0x0b, 'B', 0x01, 0x02,
				  'C',	0x33,		  0x66, 'D',  0x22, 0x55, 'E', 0x11, 0x44,
				  '&',	ATA_SLAVE | 0x40, '/',	0xc8};
	ASSERT_EQ(n, 12 + (int)sizeof(want48));
	EXPECT_EQ(memcmp(b + 12, want48, sizeof(want48)), 0);
}

TEST_F(AtaPromiseChip, MioCommandPacket)
{
	ASSERT_EQ(init(0x3318105a), 0);
	channel(2);
	struct ata_request rd = request(2, 0xc8, 5, 1);
	EXPECT_EQ(ata_promise_mio_command(&rd), 0);
	uint32_t w[3];
	memcpy(w, work[2], 12);
	EXPECT_EQ(w[0], (3u << 16) | 4);
	EXPECT_EQ(w[1], kSgBus + 0x200);
	EXPECT_EQ(w[2], 0u);
	EXPECT_EQ(work[2][12], 0x36);
	EXPECT_TRUE(chip.wrote(4 + 4 * 2, 1));
	EXPECT_EQ(chip.at(0x240 + 0x80 * 2), kWorkBus + 0x2000);
	struct ata_request wr = request(2, 0x35, 5, 1);
	EXPECT_EQ(ata_promise_mio_command(&wr), 0);
	memcpy(w, work[2], 4);
	EXPECT_EQ(w[0], 3u << 16);
}

TEST_F(AtaPromiseChip, Sx4DimmPacketsQueueAndInterruptWalk)
{
	chip.at(0xc0080) = 0x00030000; // rows 0-3: 64 MB at 0
	chip.at(0xc0088) = 1u << 16;
	chip.at(0xc000c) = 0x1234abcd;
	fake::console.clear();
	ASSERT_EQ(init(0x6621105a), 0);
	EXPECT_EQ(hc->channels, 4);
	EXPECT_NE(fake::console.find("DIMM size 64MB @ 0x00000000 ECC enabled"), std::string::npos);
	EXPECT_EQ(chip.at(0xc000c), 0x12340000u);
	for (int u = 0; u < 2; u++)
		channel(u);
	EXPECT_EQ(ch[0].regs[ATA_DATA].offset, 0xc0200);
	EXPECT_EQ(ch[0].hw.command, ata_promise_sx4_command);
	// a write on channel 1: table copied to the area, DIMM descriptors,
	// the host packet posted at once (the queue was idle)
	sg[1][0] = 0x00a00000;
	sg[1][1] = 0x1000;
	sg[1][2] = 0x00a10000;
	sg[1][3] = 0x80000200;
	sg[1][4] = 0xdeadbeef; // past the last: not copied
	struct ata_request wr = request(1, 0xca, 0, 9);
	EXPECT_EQ(ata_promise_sx4_command(&wr), 0);
	const uint8_t *a = dimm + 1024;
	uint32_t v[4];
	memcpy(v, a + 256, 16);
	EXPECT_EQ(v[0], 0x00a00000u);
	EXPECT_EQ(v[3], 0x80000200u);
	memcpy(v, a + 264 + 8, 4);
	EXPECT_EQ(v[0], 0u);
	memcpy(v, a + 192, 8);
	EXPECT_EQ(v[0], 0x500000u);
	EXPECT_EQ(v[1], 4608u | 0x80000000u);
	memcpy(v, a + 64, 16);
	EXPECT_EQ(v[0], 14u << 16);
	EXPECT_EQ(v[1], 1024u + 256);
	EXPECT_EQ(v[2], 1024u + 192);
	memcpy(v, a + 16, 8);
	EXPECT_EQ(v[0], (14u << 24) | (2u << 16) | 0x10);
	EXPECT_EQ(v[1], 1024u + 128);
	EXPECT_EQ(chip.writes_to(0xc0100), std::vector<uint32_t>{1024u + 64});
	// a write on channel 0 while the queue is busy: held, posted next
	struct ata_request w0 = request(0, 0xca, 0, 1);
	sg[0][1] = 0x80000200;
	EXPECT_EQ(ata_promise_sx4_command(&w0), 0);
	EXPECT_EQ(chip.writes_to(0xc0100).size(), 1u);
	ata_promise_next_hpkt(hc);
	EXPECT_EQ(chip.writes_to(0xc0100), (std::vector<uint32_t>{1024u + 64, 64u}));
	ata_promise_next_hpkt(hc); // empty: idle
	// idle again: the next packet goes at once
	chip.log.clear();
	EXPECT_EQ(ata_promise_sx4_command(&w0), 0);
	EXPECT_EQ(chip.writes_to(0xc0100), std::vector<uint32_t>{64u});
	// a read posts its ATA packet
	struct ata_request rd = request(0, 0xc8, 0, 1);
	EXPECT_EQ(ata_promise_sx4_command(&rd), 0);
	EXPECT_TRUE(chip.wrote(0xc0240, 16));
	memcpy(v, dimm + 64, 4);
	EXPECT_EQ(v[0], (5u << 24) | (9u << 16) | 0x14);
	// commands it does not handle
	struct ata_request other = request(0, 0x91, 0, 0);
	EXPECT_EQ(ata_promise_sx4_command(&other), -1);
	// the interrupt: channel 0 disk done (bit 1), channel 1 host part of
	// a read (bit 10) and of a write (bit 14)
	ata_promise_next_hpkt(hc); // the queue idle
	chip.log.clear();
	chip.at(0xc0480) = (1u << 1) | (1u << 10) | (1u << 14);
	ata_promise_sx4_intr(hc);
	EXPECT_EQ(handler_calls[0], 1);
	EXPECT_EQ(handler_calls[1], 1);
	EXPECT_TRUE(chip.wrote(0xc0240 + 0x80, 1024 + 16));
	EXPECT_TRUE(chip.writes_to(0xc0480).empty()); // not written back
	// bit 5: the disk part of a read done, its host packet queued
	chip.log.clear();
	chip.at(0xc0480) = 1u << 5;
	ata_promise_sx4_intr(hc);
	EXPECT_EQ(chip.writes_to(0xc0100), std::vector<uint32_t>{64u});
	// a channel without a handler: nothing but the queue's advance
	hc->interrupt[0].argument = nullptr;
	chip.log.clear();
	chip.at(0xc0480) = (1u << 1) | (1u << 5) | (1u << 13);
	ata_promise_sx4_intr(hc);
	EXPECT_EQ(handler_calls[0], 1);
	EXPECT_TRUE(chip.writes_to(0xc0240).empty());
}

} // namespace

namespace {

int told_mode = -1;
int answer_mode(device_t, int mode)
{
	told_mode = mode;
	return 0;
}

// The older chips' timing dword per mode, typed again from the data
// sheet's columns (oldest / older) rather than taken from the driver.
struct TimingRow {
	int mode;
	uint32_t oldest, older;
};
const TimingRow kTimings[] = {
    {ATA_PIO0, 0x004ff329, 0x004fff2f},	 {ATA_PIO4, 0x004fe421, 0x004fe822},
    {ATA_WDMA0, 0x004567f3, 0x004acef6}, {ATA_WDMA2, 0x004367f3, 0x0046cef6},
    {ATA_UDMA0, 0x004367f3, 0x0046cef6}, {ATA_UDMA2, 0x004127f3, 0x00436ef6},
    {ATA_UDMA4, 0, 0x004127f3}};

TEST_F(AtaPromiseChip, OlderChipTimingsAndTheCableBit)
{
	int (*saved)(device_t, int) = ata_setmode_command;
	ata_setmode_command = answer_mode;
	static const struct {
		uint32_t devid;
		bool older;
	} chips[] = {{0x4d33105a, false}, {0x4d30105a, true}}; // PDC20246, PDC20267
	int slot = 20;
	for (const auto &c : chips) {
		ASSERT_EQ(init(c.devid, slot++), 0);
		channel(1, false);
		atadev[1].unit = ATA_SLAVE; // device number 3: dword 0x6c
		atadev[1].identify_data[53] = 0x0006;
		atadev[1].identify_data[63] = 0x0007;
		atadev[1].identify_data[64] = 0x0003;
		atadev[1].identify_data[88] = 0x003f;
		atadev[1].identify_data[93] = 0x2000;
		for (const auto &t : kTimings) {
			if (t.mode > hc->chip->max_mode)
				continue;
			fn->writes.clear();
			ata_promise_setmode(disk[1], t.mode);
			EXPECT_EQ(told_mode, t.mode);
			EXPECT_EQ(atadev[1].mode, t.mode);
			EXPECT_TRUE(fn->wrote(0x6c, c.older ? t.older : t.oldest))
			    << std::hex << c.devid << " mode " << t.mode;
		}
		// the controller's cable bit for channel 1 (config word 0x50 bit 11)
		if (c.older) {
			fn->put(0x50, 2, 1u << 11);
			ata_promise_setmode(disk[1], ATA_UDMA5);
			EXPECT_EQ(told_mode, ATA_UDMA2);
			fn->put(0x50, 2, 0);
			ata_promise_setmode(disk[1], ATA_UDMA5);
			EXPECT_EQ(told_mode, ATA_UDMA5);
		}
	}
	ata_setmode_command = saved;
}

// MIO resets by family and port: the event mask around the PHY sequence,
// the 0x260 steps (the reset bit written, then dropped with the channel
// number put in), the SATA control bits of the families with them; the
// SX4's own 0x260 and 0x12c steps. Writes to the port's SATA status,
// error and control registers (the PHY sequence) are left out.
TEST_F(AtaPromiseChip, MioResetsByFamily)
{
	using W = std::vector<std::pair<uint32_t, uint32_t>>;
	const struct {
		uint32_t devid;
		int unit;
		W want;
	} rows[] = {
	    // family 32, a SATA port
	    {0x3571105a, 1,
	     {{0x5e8, 15}, {0x60, 0x220000}, {0x2e0, 0x800}, {0x2e0, 2}, {0x514, 1},
	      {0x60, 0x22}, {0x5e8, 0}}},
	    // family 32, its parallel channel
	    {0x3571105a, 2, {{0x360, 0x800}, {0x360, 3}}},
	    // family 128
	    {0x3d18105a, 2,
	     {{0x6e8, 15}, {0x60, 0x440000}, {0x360, 0x800}, {0x360, 3}, {0x614, 1},
	      {0x60, 0x44}, {0x6e8, 0}}},
	    // family 16, a SATA port and its parallel channel
	    {0x3371105a, 0, {{0x6c, 0x110000}, {0x260, 0x800}, {0x260, 1}, {0x6c, 0x11}}},
	    {0x3371105a, 2, {{0x360, 0x800}, {0x360, 3}}},
	    // family 64
	    {0x3318105a, 3, {{0x6c, 0x880000}, {0x3e0, 0x800}, {0x3e0, 4}, {0x6c, 0x88}}},
	    // family 8
	    {0x6617105a, 1, {{0x2e0, 0x800}, {0x2e0, 2}}},
	    // the SX4
	    {0x6621105a, 1, {{0xc02e0, 2}, {0xc02e0, 2}, {0xc012c, 0x800}, {0xc012c, 0}}},
	};
	int slot = 30;
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.devid << " " << r.unit);
		chip = {};
		ASSERT_EQ(init(r.devid, slot++), 0);
		hc->channels = 4;
		channel(r.unit);
		uint32_t phy = 0x400 + 0x100 * (uint32_t)r.unit;
		chip.at(phy) = 0x113; // a device on the link: the wait ends at once
		chip.log.clear();
		ata_promise_mio_reset(chdev[r.unit]);
		W got;
		for (const auto &e : chip.log) {
			uint32_t off = e.first - kRegs;
			bool sata_regs = off >= phy && off < phy + 0xc;
			if (!sata_regs)
				got.push_back({off, e.second});
		}
		EXPECT_EQ(got, r.want);
	}
}

// The MIO interrupt: the vector written back to itself and to the family's
// status register, every channel with a handler called, then the status
// register cleared.
TEST_F(AtaPromiseChip, MioInterruptAcknowledgesAndCallsEachChannel)
{
	const struct {
		uint32_t devid, status;
	} rows[] = {{0x3371105a, 0x60}, {0x3571105a, 0x54}};
	int slot = 40;
	for (const auto &r : rows) {
		chip = {};
		ASSERT_EQ(init(r.devid, slot++), 0);
		hc->channels = 3;
		channel(0);
		channel(2);
		memset(handler_calls, 0, sizeof(handler_calls));
		chip.at(0x40) = 0x0000000a;
		chip.log.clear();
		ata_promise_mio_intr(hc);
		using W = std::vector<std::pair<uint32_t, uint32_t>>;
		EXPECT_EQ(chip.log, (W{{kRegs + 0x40, 0xa}, {kRegs + r.status, 0xa},
				       {kRegs + r.status, 0xffffffff}}))
		    << std::hex << r.devid;
		EXPECT_EQ(handler_calls[0], 1);
		EXPECT_EQ(handler_calls[1], 0); // no handler there
		EXPECT_EQ(handler_calls[2], 1);
	}
}

// SX4 commands that need no DIMM transfer: the control commands post their
// packet after both doorbells, the PIO commands ring one and go through
// the task file, anything else is not handled.
TEST_F(AtaPromiseChip, Sx4ControlAndPioDoorbells)
{
	ASSERT_EQ(init(0x6621105a), 0);
	hc->channels = 4;
	channel(2);
	for (uint8_t cmd : {0xc6, 0xe6, 0xe7, 0xea, 0xef}) {
		struct ata_request r = request(2, cmd, 0, 0);
		chip.log.clear();
		EXPECT_EQ(ata_promise_sx4_command(&r), 0) << (int)cmd;
		using W = std::vector<std::pair<uint32_t, uint32_t>>;
		EXPECT_EQ(chip.log, (W{{kRegs + 0xc0484, 1}, {kRegs + 0xc040c, 1},
				       {kRegs + 0xc0340, 2 * 1024 + 16}}))
		    << (int)cmd;
		uint32_t header;
		memcpy(&header, dimm + 2 * 1024 + 16, 4);
		EXPECT_EQ(header, 0x00010008u + 2 * 0x10000u);
		EXPECT_EQ(dimm[2 * 1024 + 16 + 12], 0x36); // the pairs follow two zero words
	}
	for (uint8_t cmd : {0x20, 0x24, 0x29, 0x30, 0x34, 0x39, 0xc4, 0xc5, 0xec}) {
		struct ata_request r = request(2, cmd, 0, 1);
		chip.log.clear();
		ata_promise_sx4_command(&r);
		ASSERT_FALSE(chip.log.empty()) << (int)cmd;
		EXPECT_EQ(chip.log[0], std::make_pair(kRegs + 0xc040c, 1u)) << (int)cmd;
		EXPECT_FALSE(chip.wrote(0xc0484, 1)) << (int)cmd;
	}
	struct ata_request other = request(2, 0x91, 0, 0);
	chip.log.clear();
	EXPECT_EQ(ata_promise_sx4_command(&other), -1);
	EXPECT_TRUE(chip.log.empty());
}

// Cable limits of the MIO channels (bit 24 of the channel's 0x260
// register) and packet devices on the older chips (PIO only).
TEST_F(AtaPromiseChip, MioCableAndOlderChipPacketDevices)
{
	int (*saved)(device_t, int) = ata_setmode_command;
	ata_setmode_command = answer_mode;
	auto caps = [&](int u) {
		atadev[u].identify_data[53] = 0x0006;
		atadev[u].identify_data[63] = 0x0007;
		atadev[u].identify_data[64] = 0x0003;
		atadev[u].identify_data[88] = 0x007f;
		atadev[u].identify_data[93] = 0x2000;
	};
	ASSERT_EQ(init(0x6617105a, 50), 0); // PDC20617, parallel MIO
	channel(1);
	caps(1);
	chip.at(0x2e0) = 0x01000000;
	ata_promise_setmode(disk[1], ATA_UDMA6);
	EXPECT_EQ(told_mode, ATA_UDMA2);
	chip.at(0x2e0) = 0;
	ata_promise_setmode(disk[1], ATA_UDMA6);
	EXPECT_EQ(told_mode, ATA_UDMA6);
	// an older chip: a packet device gets PIO, a disk its DMA mode
	ASSERT_EQ(init(0x4d30105a, 51), 0); // PDC20267
	channel(0, false);
	caps(0);
	ch[0].devices = ATA_ATAPI_MASTER;
	ata_promise_setmode(disk[0], ATA_UDMA5);
	EXPECT_EQ(told_mode, ATA_PIO4);
	ch[0].devices = ATA_ATA_MASTER;
	ata_promise_setmode(disk[0], ATA_UDMA5);
	EXPECT_EQ(told_mode, ATA_UDMA5);
	ata_setmode_command = saved;
}

} // namespace
