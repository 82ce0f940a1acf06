// The ATA disk "ad": sizing from IDENTIFY, feature set-up, the routing
// engine's numbering and boot-list rules, registration with the disk class,
// block requests as ATA requests, and the crash-dump writer.

#include "dev/ata/ata-pci.h"
#include "dev/ata/ata-disk.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "sys/bio.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"

// Presents an ATA device as the disk "ad". Attach picks the disk's number, checks it against the
// boot list, reads the size, sets up features and registers with the disk class; from then on
// ad_strategy turns each block request into an ATA request and ad_done finishes it. The softc
// holds the ata_device, while the disk's own ad_state hangs from the ivars, which are null before
// attach and after detach. A failed request also takes the disk off the boot list. Crash dumps use
// the same request path with a block request built on the stack.
MALLOC_DEFINE(M_AD, "ad_driver", "ATA disk driver");

extern "C" {
void (*ad_set_led)(int unit, int state) = nullptr;
int ad_standby_periodic_disable = 0;
int ad_standby_interval = 0;
}

SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, standby_periodic_disable, CTLFLAG_RW, &ad_standby_periodic_disable,
	   0, "Enable periodic standby to disk");
SYSCTL_INT(_hw_re, OID_AUTO, standby_interval, CTLFLAG_RW, &ad_standby_interval, 0,
	   "Interval at which to issue periodic standby to disk");

namespace {

constexpr uint32_t RE_F_HARD_DISK_ONLY = 0x04u;
constexpr uint32_t RE_F_AD_RENUMBER = 0x40000000u;
constexpr uint32_t RE_ATA_NO_SORT = 0x02; // ATA flag byte

struct ata_device *atadev_of(device_t dev)
{
	return (struct ata_device *)device_get_softc(dev);
}

struct ad_state *adp_of(device_t dev)
{
	return (struct ad_state *)device_get_ivars(dev);
}

const char *model_of(struct ata_device *atadev)
{
	// The cast comes before the addition, so ATA_ID_MODEL counts bytes, not 16-bit words.
	return (const char *)atadev->identify_data + ATA_ID_MODEL;
}

bool model_is(struct ata_device *atadev, const char *name)
{
	// The terminator of a shorter name is compared too, so this is a match of the whole model and
	// not of a prefix.
	return strncmp(model_of(atadev), name, ATA_ID_MODEL_LEN) == 0;
}

bool flush_supported(struct ata_device *atadev)
{
	// Bit 12 of word 83 announces the FLUSH CACHE command; close, shutdown and the end of a dump
	// skip the flush without it.
	return (atadev->identify_data[83] & 0x1000) != 0;
}

// The boot-device identifier of disk `lun`; disks past the model's four
// have none.
bool boot_id(int lun, int *id)
{
	// On false *id is left untouched, so callers test the result before using it.
	if (this_re == nullptr || lun < 0 || lun >= 4)
		return false;
	*id = (int)this_re->ad_boot_unit[lun];
	return true;
}

// Sends SET FEATURES (0xef). A failure does not stop the set-up; it is reported only when a
// message is given.
void set_feature(device_t dev, uint8_t feature, uint16_t count, const char *failure)
{
	if (ata_controlcmd(dev, 0xef, feature, 0, count) && failure != nullptr)
		device_printf(dev, "%s", failure);
}

// Model renumbering rows: {name, name, from unit, to unit}, a zero row last.
int renumbered(device_t dev, int lun)
{
	if (this_re == nullptr || this_re->ad_remap == nullptr)
		return lun;
	for (auto *row = (const uint32_t(*)[4])this_re->ad_remap;
	     (*row)[0] || (*row)[1] || (*row)[2] || (*row)[3]; row++) {
		// Rows are matched on the device's current unit, not on lun, and the first match wins. A
		// row ending in 4, 1 makes unit 4 into unit 1 and returns 1 as the new lun; with no match
		// lun comes back unchanged.
		if ((int)(*row)[2] == device_get_unit(dev)) {
			device_set_unit(dev, (int)(*row)[3]);
			return (int)(*row)[3];
		}
	}
	return lun;
}

bool on_pccard(device_t dev)
{
	device_t bus = device_get_parent(device_get_parent(dev));
	return bus != nullptr && device_get_name(bus) != nullptr &&
	       !strcmp(device_get_name(bus), "pccard");
}

// False when the disk may not attach.
bool boot_list_check(device_t dev, int lun)
{
	int id;
	// Disks without a boot identifier cannot be on the list and may attach.
	if (!boot_id(lun, &id) || vemor_is_in_bootmask(id))
		return true;
	if (use_boot_mask) {
		printf("ad%d: not attached, missing in Boot List\n", lun);
		return false;
	}
	// When the mask is not enforced, a missing disk resets the whole list to its default and
	// attaches anyway.
	printf("ad%d: missing in Boot List, restoring Boot List to default\n", lun);
	qvt_set_bootdevs(0);
	(void)dev;
	return true;
}

void geometry(struct ata_device *atadev, struct ad_state *adp)
{
	int use_chs = 0;
	ad_geometry(atadev->identify_data, &adp->capacity, &adp->heads, &adp->sectors, &use_chs);
	if (use_chs)
		atadev->flags |= ATA_D_USE_CHS;
}

struct ata_pci_controller *controller_of(device_t dev)
{
	device_t ctl = device_get_parent(device_get_parent(dev));
	// Only a parent named "atapci" has this softc layout, so the name is checked before the cast.
	if (ctl == nullptr || device_get_name(ctl) == nullptr || strcmp(device_get_name(ctl), "atapci"))
		return nullptr;
	return (struct ata_pci_controller *)device_get_softc(ctl);
}

void register_disk(device_t dev, struct ata_device *atadev, struct ad_state *adp)
{
	struct ata_channel *ch = (struct ata_channel *)device_get_softc(device_get_parent(dev));
	struct disk *dp = disk_alloc();
	adp->disk = dp;
	dp->d_open = ad_open;
	dp->d_close = ad_close;
	dp->d_strategy = ad_strategy;
	dp->d_ioctl = ad_ioctl;
	dp->d_dump = ad_dump;
	dp->d_name = "ad";
	dp->d_drv1 = dev;
	// A channel without DMA is limited to 64 KB. Without 48-bit support the limit drops to 256
	// sectors of 512 bytes, or 131072 bytes, whatever the DMA engine allows.
	dp->d_maxsize = ch->dma != nullptr ? ch->dma->max_iosize : 65536;
	// 28-bit commands count at most 256 sectors
	if (!(atadev->identify_data[83] & 0x0400) && dp->d_maxsize > 256 * 512)
		dp->d_maxsize = 256 * 512;
	dp->d_sectorsize = 512;
	dp->d_mediasize = (off_t)(adp->capacity * 512);
	dp->d_fwsectors = adp->sectors;
	dp->d_fwheads = adp->heads;
	dp->d_unit = (u_int)device_get_unit(dev);
	// Renumbers only the unit shown to the disk class: 0 becomes 2 and 1 becomes 0. The device
	// keeps its own unit, which the subdisk child below uses.
	if (this_re != nullptr && (this_re->re_flags & RE_F_AD_RENUMBER)) {
		if (dp->d_unit == 0) {
			device_printf(dev, "Re-map ad0 to ad2\n");
			dp->d_unit = 2;
		} else if (dp->d_unit == 1) {
			device_printf(dev, "Re-map ad1 to ad0\n");
			dp->d_unit = 0;
		}
	}
	// The disk can be opened from here on, so all its fields have to be filled in before this
	// call.
	disk_create(dp, DISK_VERSION);
	device_add_child(dev, "subdisk", device_get_unit(dev));
	bus_generic_attach(dev);
}

} // namespace

extern "C" int ad_probe(device_t dev)
{
	uint16_t config = atadev_of(dev)->identify_data[ATA_ID_CONFIG];
	// Bit 15 of the configuration word marks a device that is not a plain ATA disk. The two
	// excepted values have it set but are accepted; 0x848a is the CompactFlash signature.
	if ((config & 0x8000) && config != 0x848a && config != 0x844a)
		return ENXIO;
	return 0;
}

// Programs the drive's transfer mode, caching and multi-sector transfers. Attach passes full as 1;
// ad_reinit passes 0, which leaves out the power management steps.
extern "C" void ad_init(device_t dev, int full)
{
	struct ata_device *atadev = atadev_of(dev);
	const uint16_t *p = atadev->identify_data;
	ATA_SETMODE(device_get_parent(dev), dev);
	// Word 82 tells what the drive supports: bit 6 is read look-ahead, and bit 5, tested below, is
	// the write cache.
	if (p[82] & 0x40)
		set_feature(dev, 0xaa, 0, nullptr);
	if (model_is(atadev, "HTS548020M9AT00")) {
		printf("ad%d: found %.40s, disabling write cache \n", device_get_unit(dev),
		       model_of(atadev));
		// This must come before the write cache step below. ata_wc is shared by all disks, so
		// drives initialised later also have their cache turned off.
		ata_wc = 0;
	}
	if (p[82] & 0x20)
		set_feature(dev, ata_wc ? 0x02 : 0x82, 0, nullptr);
	if (ad_version(p[80])) {
		int secs = p[47] & 0x7fff;
		// The sector count is held between 1 and 16 before SET MULTIPLE MODE (0xc6). Word 47 of
		// 0x8020 gives 32, cut to 16, so max_iosize becomes 8192; 0x8000 gives 0, raised to 1. If
		// the drive refuses, max_iosize keeps its earlier value.
		secs = secs > 16 ? 16 : secs < 1 ? 1 : secs;
		if (ata_controlcmd(dev, 0xc6, 0, 0, (uint16_t)secs) == 0)
			atadev->max_iosize = secs * 512;
	} else {
		atadev->max_iosize = 512;
	}
	if (!full)
		return;
	// The three named models are never sent these commands, even if bit 3 of word 83 claims power
	// management.
	if (!model_is(atadev, "SMART CF") && !model_is(atadev, "HAGIWARA SYS-COM MFD10P-004GSI") &&
	    !model_is(atadev, "UGB30SFA4000T1") && (p[83] & 0x0008)) {
		set_feature(dev, 0x05, 192, "Changing APM level failed\n");
		// The standby timer counts in steps of 5 seconds, so 120 means 10 minutes.
		if (ata_controlcmd(dev, 0xe2, 0, 0, 120))
			device_printf(dev, "Standby command failed\n");
	} else {
		device_printf(dev, "Device does not support APM\n");
	}
}

extern "C" void ad_describe(device_t dev)
{
	struct ata_device *atadev = atadev_of(dev);
	struct ad_state *adp = adp_of(dev);
	device_t chdev = device_get_parent(dev);
	char vendor[64], product[64];
	ad_split_model(model_of(atadev), vendor, sizeof(vendor), product, sizeof(product));
	if ((qvt_re_type == 17 || qvt_re_type == 18) && device_get_unit(chdev) == 1 &&
	    !strcmp(product, "CHH"))
		atadev->flags |= ATA_D_SLOW_PIO_WRITE;
	// 2048 sectors of 512 bytes make 1 MB, so 2097152 sectors print as 1024MB.
	device_printf(dev, "%juMB <%s%s %.8s> at ata%d-%s %s%s\n", (uintmax_t)(adp->capacity / 2048),
		      vendor, product, (const char *)atadev->identify_data + ATA_ID_REVISION,
		      device_get_unit(chdev), atadev->unit == ATA_MASTER ? "master" : "slave",
		      (adp->flags & 0x08) ? "tagged " : "", ata_mode2str(atadev->mode));
	if (bootverbose) {
		uint32_t hs = (uint32_t)adp->heads * adp->sectors;
		// The cylinder count is left at 0 when heads or sectors are 0, to avoid dividing by zero.
		device_printf(dev, "%ju sectors [%juC/%dH/%dS] %d sectors/interrupt %d depth queue\n",
			      (uintmax_t)adp->capacity, (uintmax_t)(hs ? adp->capacity / hs : 0),
			      adp->heads, adp->sectors, atadev->max_iosize / 512, adp->num_tags + 1);
	}
}

extern "C" int ad_attach(device_t dev)
{
	struct ata_device *atadev = atadev_of(dev);
	TUNABLE_INT_FETCH("kern.use_boot_mask", &use_boot_mask);
	// Set ivars mean that the disk is already attached; a second attach would lose the first
	// state.
	if (device_get_ivars(dev) != nullptr)
		return EEXIST;
	auto *adp = (struct ad_state *)malloc(sizeof(struct ad_state), M_AD, M_NOWAIT | M_ZERO);
	if (adp == nullptr) {
		device_printf(dev, "out of memory\n");
		return ENOMEM;
	}
	device_set_ivars(dev, adp);
	device_t chdev = device_get_parent(dev);
	if (this_re != nullptr && this_re->ata_remap != nullptr)
		adp->lun = device_get_unit(dev);
	else
		adp->lun = 2 * device_get_unit(chdev) + (atadev->unit == ATA_SLAVE ? 1 : 0);
	adp->lun = renumbered(dev, adp->lun);
	if (adp->lun >= 0 && adp->lun < ATA_STATS_UNITS)
		ata_stats[adp->lun].present = 1;
	if (on_pccard(dev)) {
		// A disk behind a PC Card bus is number 3 whatever was worked out above, and this has to
		// be settled before the boot list check.
		adp->lun = 3;
		device_set_unit(dev, 3);
	}
	// The setting survives only if the model has the flag and this disk is not number 0; any other
	// attach clears it for the whole system.
	if (this_re == nullptr || !(this_re->re_flags & RE_F_HARD_DISK_ONLY) || adp->lun == 0)
		hard_disk_only_config = 0;
	if (!boot_list_check(dev, adp->lun)) {
		// The ivars are cleared before the state is freed, so that the device does not point at
		// freed memory and can be attached again.
		device_set_ivars(dev, nullptr);
		free(adp, M_AD);
		return ENOMEM;
	}
	geometry(atadev, adp);
	ad_init(dev, 1);
	struct ata_pci_controller *ctlr = controller_of(dev);
	if ((qvt_re_type == 17 || qvt_re_type == 18) && device_get_unit(chdev) == 1 &&
	    ctlr != nullptr && ctlr->setmode != nullptr)
		ctlr->setmode(dev, ATA_PIO4);
	ad_describe(dev);
	register_disk(dev, atadev, adp);
	return 0;
}

extern "C" int ad_detach(device_t dev)
{
	struct ad_state *adp = adp_of(dev);
	if (adp == nullptr)
		return ENXIO;
	// Cleared first, so that ad_done and others looking up the state from now on find null. The
	// local pointer keeps it alive for disk_destroy and is freed last, after the outstanding
	// requests have been failed.
	device_set_ivars(dev, nullptr);
	device_t *children;
	int n;
	if (!device_get_children(dev, &children, &n)) {
		for (int i = 0; i < n; i++)
			device_delete_child(dev, children[i]);
		free(children, M_TEMP);
	}
	disk_destroy(adp->disk);
	ata_fail_requests(dev);
	free(adp, M_AD);
	return 0;
}

extern "C" int ad_shutdown(device_t dev)
{
	if (flush_supported(atadev_of(dev)))
		ata_controlcmd(dev, 0xe7, 0, 0, 0);
	return 0;
}

extern "C" int ad_reinit(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(device_get_parent(dev));
	struct ata_device *atadev = atadev_of(dev);
	// Returns 1 if the channel's latest scan no longer shows a disk in this position; otherwise
	// the drive's settings are programmed again.
	if ((atadev->unit == ATA_MASTER && !(ch->devices & ATA_ATA_MASTER)) ||
	    (atadev->unit == ATA_SLAVE && !(ch->devices & ATA_ATA_SLAVE)))
		return 1;
	ad_init(dev, 0);
	return 0;
}

extern "C" int ad_open(struct disk *dp)
{
	device_t dev = (device_t)dp->d_drv1;
	if (ad_set_led != nullptr)
		ad_set_led(device_get_unit(dev), 1);
	return 0;
}

extern "C" int ad_close(struct disk *dp)
{
	device_t dev = (device_t)dp->d_drv1;
	if (flush_supported(atadev_of(dev)))
		ata_controlcmd(dev, 0xe7, 0, 0, 0);
	if (ad_set_led != nullptr)
		ad_set_led(device_get_unit(dev), 1);
	return 0;
}

extern "C" void ad_done(struct ata_request *request)
{
	struct bio *bp = request->bio;
	struct ad_state *adp = adp_of(request->dev);
	bp->bio_error = request->result;
	if (request->result) {
		ata_dump_stats(nullptr, 0);
		int id;
		// adp is null when detach fails the remaining requests, and the boot list is then left
		// alone.
		if (adp != nullptr && boot_id(adp->lun, &id))
			vemor_remove_from_bootmask(id);
		bp->bio_flags |= BIO_ERROR;
	}
	// The part not transferred: 8192 bytes asked and 4096 done leave 4096.
	bp->bio_resid = bp->bio_bcount - (int32_t)request->donecount;
	// A zombie request is still awaited by its late completion, so the bio is finished but the
	// request is not freed here.
	bool zombie = request->flags & ATA_R_ZOMBIE;
	biodone(bp);
	if (!zombie)
		uma_zfree(ata_request_zone, request);
}

extern "C" void ad_strategy(struct bio *bp)
{
	device_t dev = (device_t)bp->bio_disk->d_drv1;
	struct ata_device *atadev = atadev_of(dev);
	struct ata_stat_rec *st = ata_stats_of(dev);
	// Block requests may not sleep here, so a lack of memory ends the bio with ENOMEM instead of
	// waiting.
	auto *r = (struct ata_request *)uma_zalloc(ata_request_zone, M_NOWAIT | M_ZERO);
	if (r == nullptr) {
		device_printf(dev, "FAILURE - out of memory in start\n");
		biofinish(bp, nullptr, ENOMEM);
		return;
	}
	r->dev = dev;
	r->bio = bp;
	r->callback = ad_done;
	r->bytecount = (uint32_t)bp->bio_bcount;
	r->u.ata.count = (uint16_t)(bp->bio_bcount / 512);
	r->data = bp->bio_data;
	r->u.ata.lba = (uint64_t)bp->bio_block;
	// The transfer size is what moves per interrupt, at most the max_iosize set by ad_init;
	// bytecount holds the full length.
	r->transfersize = (uint32_t)bp->bio_bcount < (uint32_t)atadev->max_iosize
			      ? (uint32_t)bp->bio_bcount
			      : (uint32_t)atadev->max_iosize;
	int secs = r->u.ata.count < 10 ? r->u.ata.count : 10;
	// The time allowed grows with the sector count between 30 and 60 seconds: 1 sector gives 15,
	// raised to 30; 8 give 50; 10 or more give 60.
	r->timeout = 10 + 5 * secs < 30 ? 30 : 10 + 5 * secs;
	r->retries = 3;
	bool dma = atadev->mode > ATA_PIO_MAX;
	switch (bp->bio_cmd) {
	case BIO_READ:
		r->flags = ATA_R_READ;
		if (dma) {
			r->u.ata.command = 0xc8;
			r->flags |= ATA_R_DMA;
			if (st != nullptr)
				st->r_dma_reqs++;
		} else {
			// READ MULTIPLE (0xc4) is for transfers above one sector, relying on the block size
			// set in ad_init; a single sector uses READ SECTORS (0x20). Writes pair 0xc5 and 0x30
			// the same way.
			r->u.ata.command = r->transfersize > 512 ? 0xc4 : 0x20;
		}
		break;
	case BIO_WRITE:
		r->flags = ATA_R_WRITE;
		if (dma) {
			r->u.ata.command = 0xca;
			r->flags |= ATA_R_DMA;
			if (st != nullptr)
				st->w_dma_reqs++;
		} else {
			r->u.ata.command = r->transfersize > 512 ? 0xc5 : 0x30;
		}
		break;
	default:
		device_printf(dev, "FAILURE - unknown BIO operation\n");
		if (st != nullptr)
			st->inv_bio_err++;
		uma_zfree(ata_request_zone, r);
		biofinish(bp, nullptr, EIO);
		return;
	}
	if (this_re == nullptr || !(this_re->storage_flags & RE_ATA_NO_SORT))
		r->flags |= ATA_R_ORDERED;
	ata_queue_request(r);
}

extern "C" int ad_ioctl(struct disk *dp, u_long cmd, void *data, int, struct thread *)
{
	if (cmd == 0xc038616aul)
		return ENOTTY;
	device_t dev = (device_t)dp->d_drv1;
	// Marking the device busy keeps it from being detached while the ioctl runs.
	device_busy(dev);
	int error = ata_device_ioctl(dev, cmd, (caddr_t)data);
	device_unbusy(dev);
	for (device_t d = dev; d != nullptr; d = device_get_parent(d))
		wakeup(d);
	return error;
}

// Polled while the system dumps (the queue drives the interrupt routine);
// at other times the write is waited for like any other.
extern "C" int ad_dump(void *arg, void *virtual_, vm_offset_t, off_t offset, size_t length)
{
	auto *dp = (struct disk *)arg;
	device_t dev = (device_t)dp->d_drv1;
	// A dump call of length 0 carries no data and is used to flush the drive's cache.
	if (length == 0)
		return flush_supported(atadev_of(dev)) ? ata_controlcmd(dev, 0xe7, 0, 0, 0) : 0;
	struct bio bp;
	bzero(&bp, sizeof(bp));
	bp.bio_cmd = BIO_WRITE;
	bp.bio_disk = dp;
	bp.bio_offset = offset;
	// The block number counts 512-byte sectors: offset 1048576 is block 2048.
	bp.bio_block = offset / 512;
	bp.bio_bcount = (int32_t)length;
	bp.bio_length = (off_t)length;
	bp.bio_data = (caddr_t)virtual_;
	ad_strategy(&bp);
	// bp lives on this stack, so the write must be complete before returning: polling has finished
	// it during a dump, and biowait does so otherwise.
	if (!dumping)
		(void)biowait(&bp, "addump");
	return bp.bio_error;
}

namespace {

kobj_method_t ad_methods[] = {
    KOBJMETHOD(device_probe, ad_probe),	  KOBJMETHOD(device_attach, ad_attach),
    KOBJMETHOD(device_detach, ad_detach), KOBJMETHOD(device_shutdown, ad_shutdown),
    KOBJMETHOD(ata_reinit, ad_reinit),	  {nullptr, nullptr}};

// The softc size is 0 because this driver's private state is allocated in ad_attach and kept in
// the ivars.
struct kobj_class ad_driver = {"ad", ad_methods, 0, nullptr, 0, nullptr};
devclass_t ad_devclass;

} // namespace

DRIVER_MODULE(ad, ata, ad_driver, ad_devclass, nullptr, nullptr);
MODULE_DEPEND(ad, ata, 1, 1, 1);
