// The ATA driver on QEMU's own controllers ("ktest.ata" names the
// machine): the PIIX3 IDE function of pc and the ICH9 AHCI function of q35
// attach as "atapci" with their channels; the disks become "ad" disks that
// read the host's sector pattern in every size class, by DMA and by PIO,
// and write a pattern the harness finds in the image files afterwards
// (tests/kernel/run.py); the MBR sfdisk wrote is tasted into a slice; the
// CD drive answers INQUIRY through the packet path.

#include "dev/ata/ata-pci.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/re_info.h"
#include "geom/geom.h"
#include "sys/bio.h"
#include "sys/disk.h"
#include "sys/reboot.h"
#include "i386/include/cpufunc.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "i386/include/pmap.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"

namespace {

bool on(const char *machine)
{
	const char *v = ktest_getenv("ktest.ata");
	return v != nullptr && !strcmp(v, machine);
}

device_t find_function(uint32_t devid)
{
	devclass_t dc = devclass_find("pci");
	device_t bus = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	device_t *children;
	int n;
	if (bus == nullptr || device_get_children(bus, &children, &n))
		return nullptr;
	device_t found = nullptr;
	for (int i = 0; i < n && found == nullptr; i++)
		if (pci_get_devid(children[i]) == devid)
			found = children[i];
	free(children, M_TEMP);
	return found;
}

struct ata_pci_controller *attached_controller(device_t dev)
{
	if (dev == nullptr || !device_is_attached(dev) || strcmp(device_get_name(dev), "atapci"))
		return nullptr;
	return (struct ata_pci_controller *)device_get_softc(dev);
}

device_t unit_of(const char *cls, int unit)
{
	devclass_t dc = devclass_find(cls);
	return dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
}

// The sector pattern of tests/kernel/run.py: seed 0 the host's, 1 the
// kernel's.
uint8_t pattern(uint64_t lba, int i, int seed)
{
	if (seed == 0)
		return (uint8_t)(lba + (uint64_t)i * 31 + (lba >> 8));
	return (uint8_t)(lba * 3 + (uint64_t)i * 5 + 0x5a);
}

constexpr uint64_t kWriteLba = 4096;
constexpr int kWriteSectors = 512;

// One raw transfer through the disk driver, waited for.
int transfer(device_t ad, int cmd, uint64_t lba, void *buf, int bytes)
{
	struct disk *dp = ad_get_disk(ad);
	if (dp == nullptr)
		return ENXIO;
	struct bio bp;
	bzero(&bp, sizeof(bp));
	bp.bio_cmd = (uint8_t)cmd;
	bp.bio_disk = dp;
	bp.bio_offset = (off_t)(lba * 512);
	bp.bio_block = (int64_t)lba;
	bp.bio_bcount = bytes;
	bp.bio_length = bytes;
	bp.bio_data = (caddr_t)buf;
	ad_strategy(&bp);
	return biowait(&bp, "atatst");
}

// Sectors [lba, lba + bytes / 512) hold the pattern of `seed`.
bool holds(const uint8_t *buf, uint64_t lba, int bytes, int seed)
{
	for (int off = 0; off < bytes; off++)
		if (buf[off] != pattern(lba + off / 512, off % 512, seed))
			return false;
	return true;
}

// Reads of every size class up to the disk's limit, at odd places.
void check_reads(struct ktest_case *kt__, device_t ad)
{
	struct disk *dp = ad_get_disk(ad);
	KT_REQUIRE(dp != nullptr);
	auto *buf = (uint8_t *)malloc(dp->d_maxsize, M_TEMP, M_WAITOK);
	const struct {
		uint64_t lba;
		int bytes;
	} cases[] = {{64, 512},	  {65, 1024},	{77, 4096},   {300, 8192},
		     {1000, 32768}, {2000, 65536}, {3001, (int)dp->d_maxsize}};
	for (const auto &c : cases) {
		if (c.bytes > (int)dp->d_maxsize)
			continue;
		memset(buf, 0xee, (size_t)c.bytes);
		KT_CHECK_EQ(transfer(ad, BIO_READ, c.lba, buf, c.bytes), 0);
		KT_CHECK(holds(buf, c.lba, c.bytes, 0));
	}
	free(buf, M_TEMP);
}

// The kernel's pattern written in 64 KB pieces, read back by DMA and by
// PIO (the device's mode switched for the read).
void write_and_verify(struct ktest_case *kt__, device_t ad)
{
	KT_REQUIRE(ad != nullptr);
	constexpr int chunk = 65536;
	auto *buf = (uint8_t *)malloc(chunk, M_TEMP, M_WAITOK);
	for (int s = 0; s < kWriteSectors; s += chunk / 512) {
		for (int off = 0; off < chunk; off++)
			buf[off] = pattern(kWriteLba + s + off / 512, off % 512, 1);
		KT_CHECK_EQ(transfer(ad, BIO_WRITE, kWriteLba + s, buf, chunk), 0);
	}
	auto *atadev = (struct ata_device *)device_get_softc(ad);
	int mode = atadev->mode;
	for (int pio = 0; pio < 2; pio++) {
		if (pio)
			atadev->mode = ATA_PIO_MAX;
		for (int s = 0; s < kWriteSectors; s += chunk / 512) {
			memset(buf, 0, chunk);
			KT_CHECK_EQ(transfer(ad, BIO_READ, kWriteLba + s, buf, chunk), 0);
			KT_CHECK(holds(buf, kWriteLba + s, chunk, 1));
		}
	}
	atadev->mode = mode;
	free(buf, M_TEMP);
}

bool provider_exists(const char *name)
{
	g_waitidle();
	g_topology_lock();
	bool found = g_provider_by_name(name) != nullptr;
	g_topology_unlock();
	return found;
}

// The packet device on `channel`: INQUIRY answers with QEMU's vendor.
void check_inquiry(struct ktest_case *kt__, device_t channel)
{
	device_t *children;
	int n;
	KT_REQUIRE(channel != nullptr && device_get_children(channel, &children, &n) == 0);
	device_t cd = nullptr;
	for (int i = 0; i < n; i++) {
		auto *d = (struct ata_device *)device_get_softc(children[i]);
		if (d != nullptr && (d->identify_data[0] & 0x8000))
			cd = children[i];
	}
	free(children, M_TEMP);
	KT_REQUIRE(cd != nullptr);
	uint8_t ccb[16] = {0x12, 0, 0, 0, 36, 0};
	uint8_t data[36] = {};
	KT_CHECK_EQ(ata_atapicmd(cd, ccb, (caddr_t)data, sizeof(data), ATA_R_READ, 10), 0);
	KT_CHECK_EQ(data[0] & 0x1f, 5); // CD/DVD
	KT_CHECK(memcmp(data + 8, "QEMU", 4) == 0);
}

// One request straight to the queue, waited for; its record is copied
// out before it is given back.
int direct(device_t dev, struct ata_request *out, uint8_t cmd, uint32_t flags, uint64_t lba,
	   uint16_t count, void *data, uint32_t bytes, uint32_t per_block)
{
	auto *r = (struct ata_request *)uma_zalloc(ata_request_zone, M_WAITOK | M_ZERO);
	r->dev = dev;
	r->u.ata.command = cmd;
	r->u.ata.lba = lba;
	r->u.ata.count = count;
	r->flags = flags;
	r->data = (caddr_t)data;
	r->bytecount = bytes;
	r->transfersize = per_block;
	r->timeout = 10;
	ata_queue_request(r);
	int error = r->result;
	if (out != nullptr)
		memcpy(out, r, sizeof(*r));
	ata_request_release(r, nullptr, nullptr);
	return error;
}

device_t packet_device(device_t channel)
{
	device_t *children;
	int n;
	if (channel == nullptr || device_get_children(channel, &children, &n) != 0)
		return nullptr;
	device_t cd = nullptr;
	for (int i = 0; i < n; i++) {
		auto *d = (struct ata_device *)device_get_softc(children[i]);
		if (d != nullptr && (d->identify_data[0] & 0x8000))
			cd = children[i];
	}
	free(children, M_TEMP);
	return cd;
}

} // namespace

// The task-file forms against QEMU's IDE disk: cylinder/head/sector
// addresses, the 48-bit register pairs of a long PIO read, the answer of
// a control command read back in both forms, and a PIO write moving one
// block at the start and one per interrupt.
KTEST(ata_pc_task_file_forms)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	device_t ad = unit_of("ad", 1);
	KT_REQUIRE(ad != nullptr);
	auto *atadev = (struct ata_device *)device_get_softc(ad);
	constexpr int big = 300 * 512;
	auto *buf = (uint8_t *)malloc(big, M_TEMP, M_WAITOK);

	// by cylinder, head and sector, single sectors and runs over tracks
	const struct {
		uint64_t lba;
		int sectors;
	} chs[] = {{0, 1}, {62, 2}, {63, 1}, {1007, 1}, {1234, 8}, {16000, 4}};
	int flags = atadev->flags;
	atadev->flags |= ATA_D_USE_CHS;
	// blocks as the disk driver asks for them
	auto block = [&](uint32_t bytes) {
		return bytes < (uint32_t)atadev->max_iosize ? bytes : (uint32_t)atadev->max_iosize;
	};
	for (const auto &c : chs) {
		uint32_t bytes = (uint32_t)c.sectors * 512;
		memset(buf, 0xee, bytes);
		KT_CHECK_EQ(direct(ad, nullptr, block(bytes) > 512 ? 0xc4 : 0x20, ATA_R_READ, c.lba,
				   (uint16_t)c.sectors, buf, bytes, block(bytes)),
			    0);
		KT_CHECK(holds(buf, c.lba, (int)bytes, 0));
	}
	atadev->flags = flags;

	// more than 256 sectors: the read becomes its 48-bit form
	struct ata_request seen;
	memset(buf, 0xee, big);
	bool multi = block(big) > 512;
	KT_CHECK_EQ(direct(ad, &seen, multi ? 0xc4 : 0x20, ATA_R_READ, 5000, 300, buf, big,
			   block(big)),
		    0);
	KT_CHECK_EQ(seen.u.ata.command, multi ? 0x29 : 0x24);
	KT_CHECK_EQ(seen.donecount, (uint32_t)big);
	KT_CHECK(holds(buf, 5000, big, 0));

	// READ NATIVE MAX ADDRESS answers in the task file: the last sector
	const uint64_t last = (8 << 20) / 512 - 1;
	KT_CHECK_EQ(direct(ad, &seen, 0xf8, ATA_R_CONTROL, 0, 0, nullptr, 0, 0), 0);
	KT_CHECK_EQ(seen.u.ata.lba, last);
	KT_CHECK_EQ(direct(ad, &seen, 0xf8, ATA_R_CONTROL, 0, 300, nullptr, 0, 0), 0);
	KT_CHECK_EQ(seen.u.ata.command, 0x27); // the 48-bit form, read back by halves
	KT_CHECK_EQ(seen.u.ata.lba, last);
	KT_CHECK_EQ(seen.u.ata.count, 300);
	free(buf, M_TEMP);

	// two sectors written 512 bytes at a time (the kernel's pattern, where
	// the host expects it)
	device_t ad0 = unit_of("ad", 0);
	KT_REQUIRE(ad0 != nullptr);
	uint8_t two[1024];
	for (int off = 0; off < 1024; off++)
		two[off] = pattern(kWriteLba + 10 + off / 512, off % 512, 1);
	KT_CHECK_EQ(direct(ad0, &seen, 0x30, ATA_R_WRITE, kWriteLba + 10, 2, two, 1024, 512), 0);
	KT_CHECK_EQ(seen.donecount, 1024u);
	memset(two, 0, sizeof(two));
	KT_CHECK_EQ(transfer(ad0, BIO_READ, kWriteLba + 10, two, 1024), 0);
	KT_CHECK(holds(two, kWriteLba + 10, 1024, 1));
}

// The packet device's pseudo-command that polls seek-complete, and DEVICE
// RESET waiting for the device, which then still answers.
KTEST(ata_pc_packet_pseudo_commands)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	device_t cd = packet_device(unit_of("ata", 1));
	KT_REQUIRE(cd != nullptr);
	uint8_t inq[16] = {0x12, 0, 0, 0, 36, 0};
	uint8_t data[36] = {};
	KT_CHECK_EQ(ata_atapicmd(cd, inq, (caddr_t)data, sizeof(data), ATA_R_READ, 10), 0);
	uint8_t dsc[16] = {0xff};
	KT_CHECK_EQ(ata_atapicmd(cd, dsc, nullptr, 0, 0, 10), 0);
	struct ata_request seen;
	KT_CHECK_EQ(direct(cd, &seen, 0x08, ATA_R_CONTROL, 0, 0, nullptr, 0, 0), 0);
	KT_CHECK(!(seen.status & ATA_S_BUSY));
	memset(data, 0, sizeof(data));
	KT_CHECK_EQ(ata_atapicmd(cd, inq, (caddr_t)data, sizeof(data), ATA_R_READ | ATA_R_QUIET, 10),
		    0);
	KT_CHECK(memcmp(data + 8, "QEMU", 4) == 0);
}

KTEST(ata_piix3_attached)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	struct ata_pci_controller *ctlr = attached_controller(find_function(0x70108086));
	KT_REQUIRE(ctlr != nullptr);
	KT_CHECK_STREQ(device_get_desc(ctlr->dev), "Intel PIIX3 WDMA2 controller");
	KT_CHECK(ctlr->chip != nullptr && ctlr->chip->max_mode == ATA_WDMA2);
	KT_CHECK(ctlr->chipinit == ata_intel_chipinit);
	KT_CHECK(ctlr->legacy);
	KT_CHECK(ctlr->r_res1 != nullptr); // the bus-master block
	for (int unit = 0; unit < 2; unit++) {
		device_t ch = unit_of("ata", unit);
		KT_REQUIRE(ch != nullptr && device_is_attached(ch));
		KT_CHECK(device_get_parent(ch) == ctlr->dev);
		KT_CHECK(((struct ata_channel *)device_get_softc(ch))->dma != nullptr);
	}
	KT_CHECK_EQ(((struct ata_channel *)device_get_softc(unit_of("ata", 0)))->devices,
		    ATA_ATA_MASTER | ATA_ATA_SLAVE);
	KT_CHECK_EQ(((struct ata_channel *)device_get_softc(unit_of("ata", 1)))->devices,
		    ATA_ATA_MASTER | ATA_ATAPI_SLAVE);
}

// Master and slave of ata0 and the master of ata1 become ad0, ad1, ad2.
KTEST(ata_pc_disks_numbered)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	const struct {
		int ad, channel, unit;
	} want[] = {{0, 0, ATA_MASTER}, {1, 0, ATA_SLAVE}, {2, 1, ATA_MASTER}};
	for (const auto &w : want) {
		device_t ad = unit_of("ad", w.ad);
		KT_REQUIRE(ad != nullptr && device_is_attached(ad));
		KT_CHECK(device_get_parent(ad) == unit_of("ata", w.channel));
		KT_CHECK_EQ(((struct ata_device *)device_get_softc(ad))->unit, w.unit);
		KT_CHECK_EQ(ata_disk_lun(ad), w.ad);
		KT_CHECK_EQ((int64_t)ad_get_disk(ad)->d_mediasize, (int64_t)(8 << 20));
	}
}

KTEST(ata_pc_disks_read)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	for (int unit = 0; unit < 3; unit++) {
		device_t ad = unit_of("ad", unit);
		KT_REQUIRE(ad != nullptr);
		check_reads(kt__, ad);
	}
}

KTEST(ata_pc_disks_write)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	write_and_verify(kt__, unit_of("ad", 0));
	write_and_verify(kt__, unit_of("ad", 2));
}

KTEST(ata_pc_mbr_slice)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	KT_CHECK(provider_exists("ad0s1"));
	KT_CHECK(!provider_exists("ad1s1"));
}

KTEST(ata_pc_cd_inquiry)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	check_inquiry(kt__, unit_of("ata", 1));
}

KTEST(ata_ich9_ahci_attached)
{
	if (!on("q35"))
		KT_SKIP("q35 only");
	struct ata_pci_controller *ctlr = attached_controller(find_function(0x29228086));
	KT_REQUIRE(ctlr != nullptr);
	KT_CHECK_STREQ(device_get_desc(ctlr->dev), "Intel ICH9 SATA300 controller");
	KT_CHECK_EQ(ctlr->channels, 6); // QEMU's six ports
	KT_CHECK(ctlr->allocate == ata_ahci_allocate);
	KT_CHECK(ctlr->reset == ata_ahci_reset);
	KT_CHECK(ctlr->setmode == ata_sata_setmode);
	// the ports are channels 2 to 7: the first free units after the
	// compatibility pair
	const int want[3] = {ATA_ATA_MASTER, ATA_ATAPI_MASTER, 0};
	for (int i = 0; i < 3; i++) {
		device_t chdev = unit_of("ata", 2 + i);
		KT_REQUIRE(chdev != nullptr && device_get_parent(chdev) == ctlr->dev);
		auto *ch = (struct ata_channel *)device_get_softc(chdev);
		KT_CHECK_EQ(ch->unit, i);
		KT_CHECK_EQ(ch->devices, want[i]);
		KT_CHECK(ch->hw.status == ata_ahci_status);
		KT_CHECK(ch->dma != nullptr && ch->dma->work != nullptr);
	}
}

KTEST(ata_q35_disk_read_write)
{
	if (!on("q35"))
		KT_SKIP("q35 only");
	device_t ad = unit_of("ad", 0);
	KT_REQUIRE(ad != nullptr && device_get_parent(ad) == unit_of("ata", 2));
	check_reads(kt__, ad);
	write_and_verify(kt__, ad);
	KT_CHECK(provider_exists("ad0s1"));
}

KTEST(ata_q35_cd_inquiry)
{
	if (!on("q35"))
		KT_SKIP("q35 only");
	check_inquiry(kt__, unit_of("ata", 3));
}

// The crash-dump writer: polled with interrupts off while the system
// dumps (the queue drives the interrupt routine itself), waited for at
// other times; the flush call of length 0.
KTEST(ata_pc_dump_writes)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	device_t ad = unit_of("ad", 2);
	KT_REQUIRE(ad != nullptr);
	struct disk *dp = ad_get_disk(ad);
	KT_REQUIRE(dp != nullptr && dp->d_dump != nullptr);
	constexpr int bytes = 32768;
	constexpr uint64_t lba = 6000;
	auto *buf = (uint8_t *)malloc(bytes, M_TEMP, M_WAITOK);
	for (int pass = 0; pass < 2; pass++) {
		for (int off = 0; off < bytes; off++)
			buf[off] = (uint8_t)(pattern(lba + off / 512, off % 512, 1) + pass);
		int error;
		if (pass == 0) {
			u_int ef = intr_disable();
			dumping = 1;
			error = dp->d_dump(dp, buf, 0, (off_t)(lba * 512), bytes);
			if (error == 0)
				error = dp->d_dump(dp, nullptr, 0, 0, 0);
			dumping = 0;
			intr_restore(ef);
		} else {
			error = dp->d_dump(dp, buf, 0, (off_t)(lba * 512), bytes);
		}
		KT_CHECK_EQ(error, 0);
		memset(buf, 0, bytes);
		KT_CHECK_EQ(transfer(ad, BIO_READ, lba, buf, bytes), 0);
		bool same = true;
		for (int off = 0; off < bytes && same; off++)
			same = buf[off] == (uint8_t)(pattern(lba + off / 512, off % 512, 1) + pass);
		KT_CHECK(same);
	}
	free(buf, M_TEMP);
}

// QEMU's ISA IDE at 0x1e8 (the "ata-isa" boot, its hints from the
// environment): the ISA front end attaches channel 2 under isa, 16-bit
// PIO only, and its disk reads the host's pattern and keeps what the
// kernel writes (the host checks the image afterwards).
KTEST(ata_isa_channel_reads_and_writes)
{
	if (!on("isa"))
		KT_SKIP("isa only");
	device_t ch = unit_of("ata", 2);
	KT_REQUIRE(ch != nullptr && device_is_attached(ch));
	KT_CHECK_STREQ(device_get_name(device_get_parent(ch)), "isa");
	auto *chs = (struct ata_channel *)device_get_softc(ch);
	KT_CHECK(chs->flags & ATA_CH_PIO16);
	KT_CHECK(chs->dma == nullptr);
	KT_CHECK_EQ(chs->devices & ATA_ATA_MASTER, ATA_ATA_MASTER);
	device_t *children;
	int n;
	KT_REQUIRE(device_get_children(ch, &children, &n) == 0);
	device_t ad = nullptr;
	for (int i = 0; i < n; i++)
		if (!strcmp(device_get_name(children[i]), "ad") && device_is_attached(children[i]))
			ad = children[i];
	free(children, M_TEMP);
	KT_REQUIRE(ad != nullptr);
	KT_CHECK_EQ((int64_t)ad_get_disk(ad)->d_mediasize, (int64_t)(8 << 20));
	check_reads(kt__, ad);
	write_and_verify(kt__, ad);
}

// The model's rule for the primary master: without the flag that allows
// DMA there, the master of ata0 stays at PIO whatever mode is asked; with
// it, and for the slave and the other channel always, the mode asked is
// set (QEMU's disks and the PIIX3 timing take it), and reads still work.
KTEST(ata_pc_primary_master_keeps_pio)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	if (this_re == nullptr)
		KT_SKIP("no routing-engine model");
	const struct re_info_t *model = this_re;
	static struct re_info_t without, with;
	without = *model;
	without.re_flags &= ~RE_F_ATA_MODES;
	with = *model;
	with.re_flags |= RE_F_ATA_MODES;
	const struct {
		int ad;
		const struct re_info_t *m;
		bool dma;
	} cases[] = {{0, &without, false}, {0, &with, true}, {1, &without, true}, {2, &without, true}};
	uint8_t buf[4096];
	for (const auto &c : cases) {
		device_t ad = unit_of("ad", c.ad);
		KT_REQUIRE(ad != nullptr);
		auto *atadev = (struct ata_device *)device_get_softc(ad);
		int saved = atadev->mode;
		this_re = c.m;
		atadev->mode = ATA_WDMA2;
		ATA_SETMODE(device_get_parent(ad), ad);
		this_re = model;
		KT_CHECK_EQ(atadev->mode > ATA_PIO_MAX, c.dma);
		KT_CHECK(atadev->mode >= ATA_PIO0);
		memset(buf, 0, sizeof(buf));
		KT_CHECK_EQ(transfer(ad, BIO_READ, 640, buf, sizeof(buf)), 0);
		KT_CHECK(holds(buf, 640, sizeof(buf), 0));
		this_re = &with;
		atadev->mode = saved;
		ATA_SETMODE(device_get_parent(ad), ad);
		this_re = model;
		KT_CHECK_EQ(atadev->mode, saved);
	}
}

namespace {

// A lost interrupt on a real channel: the status step reports "not ours"
// for every interrupt of the request's first attempt (its retries count
// still whole), so only the attempt timer can end that attempt.
struct ata_channel *lossy_channel;
struct ata_request *lossy_request;
int lossy_retries;
int (*real_status)(device_t);
int lost_interrupts;

int lossy_status(device_t dev)
{
	struct ata_request *r = lossy_channel->running;
	if (r != nullptr && r == lossy_request && r->retries == lossy_retries &&
	    !(r->flags & ATA_R_TIMEOUT)) {
		lost_interrupts++;
		return 0;
	}
	return real_status != nullptr ? real_status(dev) : 1;
}

} // namespace

// A read on ata1 (attached by the channel driver) whose interrupt is
// lost: the attempt times out, the channel is re-initialised through the
// channel's own hook, and the read is retried at the head of the queue
// and reads the host's sectors.
KTEST(ata_pc_timeout_retried_after_channel_reinit)
{
	if (!on("pc"))
		KT_SKIP("pc only");
	device_t ad = unit_of("ad", 2);
	device_t chdev = unit_of("ata", 1);
	KT_REQUIRE(ad != nullptr && chdev != nullptr && device_get_parent(ad) == chdev);
	auto *ch = (struct ata_channel *)device_get_softc(chdev);
	KT_REQUIRE(ch->irq_res != nullptr);
	struct ata_stat_rec *st = ata_stats_of(ad);
	KT_REQUIRE(st != nullptr);
	uint32_t timeouts = st->r_intr_timeout, fails = st->r_fail;
	constexpr uint64_t lba = 1234;
	constexpr int bytes = 4096;
	auto *buf = (uint8_t *)malloc(bytes, M_TEMP, M_WAITOK | M_ZERO);
	auto *r = (struct ata_request *)uma_zalloc(ata_request_zone, M_WAITOK | M_ZERO);
	r->dev = ad;
	r->u.ata.command = 0x20;
	r->u.ata.lba = lba;
	r->u.ata.count = bytes / 512;
	r->flags = ATA_R_READ;
	r->data = (caddr_t)buf;
	r->bytecount = bytes;
	r->transfersize = 512;
	r->timeout = 1;
	r->retries = 1;
	lossy_channel = ch;
	lossy_request = r;
	lossy_retries = r->retries;
	lost_interrupts = 0;
	real_status = ch->hw.status;
	ch->hw.status = lossy_status;
	u_int mark = msgbufp->msg_wseq;
	ata_queue_request(r);
	if (ch->hw.status == lossy_status)
		ch->hw.status = real_status;
	lossy_request = nullptr;
	int error = r->result;
	KT_CHECK_EQ(error, 0);
	KT_CHECK(lost_interrupts >= 1);
	KT_CHECK_EQ(r->retries, 0);
	KT_CHECK(!(r->flags & ATA_R_TIMEOUT));
	KT_CHECK_EQ(r->donecount, (uint32_t)bytes);
	KT_CHECK(holds(buf, lba, bytes, 0));
	KT_CHECK_EQ(st->r_intr_timeout, timeouts + 1);
	KT_CHECK_EQ(st->r_fail, fails);
	// The retry's announcement, and no failure.
	u_int n = MSGBUF_SEQSUB(msgbufp, msgbufp->msg_wseq, mark);
	if (n > msgbufp->msg_size)
		n = msgbufp->msg_size;
	char *log = (char *)malloc(n + 1, M_TEMP, M_WAITOK);
	for (u_int i = 0; i < n; i++)
		log[i] = msgbufp->msg_ptr[MSGBUF_SEQ_TO_POS(msgbufp, mark + i)];
	log[n] = '\0';
	KT_CHECK(strstr(log, "ad2: TIMEOUT - READ retrying (0 retries left) LBA=1234\n") != nullptr);
	KT_CHECK(strstr(log, "timed out") == nullptr);
	free(log, M_TEMP);
	ata_request_release(r, nullptr, nullptr);
	free(buf, M_TEMP);
	// The channel still serves requests as before.
	memset(buf = (uint8_t *)malloc(bytes, M_TEMP, M_WAITOK), 0, bytes);
	KT_CHECK_EQ(transfer(ad, BIO_READ, 640, buf, bytes), 0);
	KT_CHECK(holds(buf, 640, bytes, 0));
	free(buf, M_TEMP);
}
