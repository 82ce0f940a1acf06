// The "da" disk driver in the running kernel over the software SIM's
// memory disks: attachment through the probe's found-device event, the
// capacity query (also above 2^32 blocks and with a zero block length),
// reads and writes through GEOM compared with the target's bytes and the
// CDB sizes they used, the 6-byte fallback, recovery from injected unit
// attention, NOT READY and queue-full answers, cache flush at close, the
// per-unit sysctl, hint wiring, a lost device, polled dump writes and
// the routing engine's boot-list check at attach.

#include "cam/scsi/scsi_da.h"
#include "cam_softsim.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "msglog.h"
#include "geom/geom.h"
#include "sys/conf.h"
#include "sys/file.h"
#include "sys/uio.h"
#include "sys/bio.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

volatile bool scan_done;

void mark_scan(struct cam_periph *, union ccb *)
{
	scan_done = true;
}

// Completions run in "cambio"; Giant is given up while waiting.
void settle()
{
	for (int i = 0; i < 5000 && xpt_done_pending(); i++)
		pause("datst", 1);
	pause("datst", 2);
}

struct rig {
	softsim::sim_state s;
	path_id_t pid;
};

constexpr uint64_t MEDIA = 256 * 1024;
uint8_t media[MEDIA];

bool rig_up(rig *r, int unit = 20)
{
	bzero(r, sizeof(*r));
	r->s.max_target = 7;
	r->s.max_lun = 0;
	r->s.initiator_id = 7;
	r->s.hba_inquiry = PI_TAG_ABLE;
	r->s.hba_misc = PIM_NOBUSRESET;
	r->s.base_speed = 3300;
	if (softsim::make_sim(&r->s, "softsim", unit) == nullptr)
		return false;
	if (xpt_bus_register(r->s.sim, 0) != 0)
		return false;
	r->pid = cam_sim_path(r->s.sim);
	return true;
}

void rig_down(rig *r)
{
	softsim::give_held(&r->s);
	xpt_bus_deregister(r->pid);
	cam_sim_free(r->s.sim, 1);
	settle();
}

uint32_t scan(rig *r, int t)
{
	struct xpt_path *p;
	if (xpt_create_path(&p, xpt_periph, r->pid, t, 0) != CAM_REQ_CMP)
		return CAM_PATH_INVALID;
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_ONE_LUN_SCAN;
	ccb->ccb_h.cbfcnp = mark_scan;
	scan_done = false;
	xpt_action(ccb);
	for (int i = 0; i < 5000 && !scan_done; i++)
		pause("datst", 1);
	uint32_t st = ccb->ccb_h.status;
	xpt_free_ccb(ccb);
	xpt_free_path(p);
	settle();
	return st;
}

void put(rig *r, int t, const softsim::lun_script &l)
{
	r->s.targets[t].selectable = true;
	r->s.targets[t].luns[0] = l;
}

struct cam_periph *da_at(rig *r, int t)
{
	struct xpt_path *p;
	if (xpt_create_path(&p, nullptr, r->pid, t, 0) != CAM_REQ_CMP)
		return nullptr;
	struct cam_periph *periph = cam_periph_find(p, "da");
	xpt_free_path(p);
	return periph;
}

struct da_unit *unit_at(rig *r, int t)
{
	struct cam_periph *p = da_at(r, t);
	return p != nullptr ? (struct da_unit *)p->softc : nullptr;
}

// A lost unit goes once GEOM has withered its disk and the last
// reference is dropped, on other threads: wait for it, within bounds.
bool unit_gone(rig *r, int t)
{
	for (int i = 0; i < 5000 && unit_at(r, t) != nullptr; i++) {
		g_waitidle();
		pause("datst", 1);
	}
	return unit_at(r, t) == nullptr;
}

// The disk's node, opened for reading and writing.
struct cdev *open_disk(struct da_unit *u, int *error)
{
	char name[16];
	snprintf(name, sizeof(name), "da%u", u->periph->unit_number);
	g_waitidle();
	struct cdev *dev = devfs_find(name);
	*error = ENXIO;
	if (dev == nullptr)
		return nullptr;
	*error = dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, curthread);
	return *error == 0 ? dev : nullptr;
}

void close_disk(struct cdev *dev)
{
	dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, curthread);
}

int raw(struct cdev *dev, enum uio_rw rw, void *buf, size_t len, off_t off, int *resid)
{
	struct iovec iov = {buf, len};
	struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, rw, curthread};
	int error = rw == UIO_READ ? dev->si_devsw->d_read(dev, &uio, 0)
				   : dev->si_devsw->d_write(dev, &uio, 0);
	*resid = uio.uio_resid;
	return error;
}

// Whole transfers only: a short one is an error here.
int disk_io(struct cdev *dev, int cmd, off_t off, void *buf, size_t len)
{
	int resid = 0;
	int error = raw(dev, cmd == BIO_READ ? UIO_READ : UIO_WRITE, buf, len, off, &resid);
	if (error == 0 && resid != 0)
		return -1;
	return error;
}

off_t media_size(struct cdev *dev)
{
	off_t size = 0;
	dev->si_devsw->d_ioctl(dev, DIOCGMEDIASIZE, (caddr_t)&size, FREAD, curthread);
	return size;
}

void fill_media()
{
	for (uint64_t i = 0; i < MEDIA; i++)
		media[i] = (uint8_t)(i * 7 + (i >> 9));
}

int count_cdb(const softsim::sim_state *s, uint8_t op, int len)
{
	int n = 0;
	for (int i = 0; i < s->nlog; i++)
		if (s->log[i].opcode == op && (len < 0 || s->log[i].cdb_len == len))
			n++;
	return n;
}

} // namespace

KTEST(da_attaches_reads_and_writes_through_geom)
{
	static rig r;
	static uint8_t buf[65536];
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	fill_media();
	put(&r, 1, softsim::memdisk("ACME", "KT DISK", media, MEDIA, MEDIA / 512));
	KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
	struct da_unit *u = unit_at(&r, 1);
	KT_REQUIRE(u != nullptr);
	KT_CHECK_EQ(u->state, DA_STATE_NORMAL);
	KT_CHECK_EQ(u->params.secsize, 512u);
	KT_CHECK_EQ(u->params.sectors, MEDIA / 512);
	KT_CHECK_EQ(u->minimum_cmd_size, 6);
	int error;
	struct cdev *cp = open_disk(u, &error);
	KT_REQUIRE(cp != nullptr);
	KT_CHECK_EQ(media_size(cp), (off_t)MEDIA);
	// A 4 KB read at 8 KB: READ(6); a 64 KB one: 128 blocks, still 6.
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 8192, buf, 4096), 0);
	KT_CHECK(memcmp(buf, media + 8192, 4096) == 0);
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 65536, buf, 65536), 0);
	KT_CHECK(memcmp(buf, media + 65536, 65536) == 0);
	KT_CHECK(count_cdb(&r.s, READ_6, 6) >= 2);
	for (int i = 0; i < 4096; i++)
		buf[i] = (uint8_t)(0xa5 ^ i);
	KT_CHECK_EQ(disk_io(cp, BIO_WRITE, 512 * 100, buf, 4096), 0);
	KT_CHECK(memcmp(media + 512 * 100, buf, 4096) == 0);
	KT_CHECK(count_cdb(&r.s, WRITE_6, 6) >= 1);
	// At the end: nothing more to read.
	int resid = 0;
	KT_CHECK_EQ(raw(cp, UIO_READ, buf, 512, (off_t)MEDIA, &resid), 0);
	KT_CHECK_EQ(resid, 512);
	int syncs = r.s.targets[1].luns[0].syncs;
	close_disk(cp);
	settle();
	// The close flushes (GEOM's own tastes open and close it too).
	KT_CHECK(r.s.targets[1].luns[0].syncs > syncs);
	rig_down(&r);
	KT_CHECK(unit_gone(&r, 1));
	mtx_unlock(&Giant);
}

KTEST(da_cdb_size_follows_sim_and_sysctl)
{
	static rig r;
	static uint8_t buf[4096];
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	fill_media();
	softsim::lun_script l = softsim::memdisk("ACME", "KT NO6", media, MEDIA, MEDIA / 512);
	l.refuse6 = true;
	put(&r, 2, l);
	KT_CHECK_EQ(scan(&r, 2), CAM_REQ_CMP);
	struct da_unit *u = unit_at(&r, 2);
	KT_REQUIRE(u != nullptr);
	int error;
	struct cdev *cp = open_disk(u, &error);
	KT_REQUIRE(cp != nullptr);
	// The first READ(6) is refused, rewritten once as READ(10); later
	// commands are 10-byte at once. Block 0x123, 3 blocks: each byte of
	// the address and the count differ. (GEOM's taste at open may have
	// met the refusal already: start again from 6.)
	// The refusal freezes the device's queue as a SIM does; the rewrite
	// must let it go, or the rewritten command never runs.
	u->minimum_cmd_size = 6;
	r.s.nlog = 0;
	r.s.targets[2].luns[0].freeze_on_fault = true;
	static struct bio bp;
	bzero(&bp, sizeof(bp));
	bp.bio_cmd = BIO_READ;
	bp.bio_disk = u->disk;
	bp.bio_offset = 0x123 * 512;
	bp.bio_block = 0x123;
	bp.bio_bcount = 1536;
	bp.bio_data = (caddr_t)buf;
	bp.bio_done = [](struct bio *b) { b->bio_caller1 = b; };
	dastrategy(&bp);
	struct xpt_path *dpath = u->periph->path;
	for (int i = 0; i < 5000 && bp.bio_caller1 == nullptr; i++)
		pause("datst", 1);
	KT_CHECK(bp.bio_caller1 != nullptr);
	KT_CHECK_EQ(dpath->device->qfrozen_cnt, 0u);
	while (dpath->device->qfrozen_cnt > 0)
		xpt_release_devq(dpath, 1, 1);
	for (int i = 0; i < 5000 && bp.bio_caller1 == nullptr; i++)
		pause("datst", 1);
	r.s.targets[2].luns[0].freeze_on_fault = false;
	KT_CHECK_EQ(bp.bio_error, 0);
	KT_CHECK(memcmp(buf, media + 0x123 * 512, 1536) == 0);
	KT_CHECK_EQ(u->minimum_cmd_size, 10);
	KT_CHECK_EQ(count_cdb(&r.s, READ_6, -1), 1);
	int tens = count_cdb(&r.s, READ_10, 10);
	KT_CHECK_EQ(tens, 1);
	// A write meets the refusal the same way.
	u->minimum_cmd_size = 6;
	static uint8_t wbuf[512];
	for (int i = 0; i < 512; i++)
		wbuf[i] = (uint8_t)(0x5a ^ i);
	KT_CHECK_EQ(disk_io(cp, BIO_WRITE, 0x45 * 512, wbuf, 512), 0);
	KT_CHECK(memcmp(media + 0x45 * 512, wbuf, 512) == 0);
	KT_CHECK_EQ(count_cdb(&r.s, WRITE_6, -1), 1);
	KT_CHECK_EQ(count_cdb(&r.s, WRITE_10, 10), 1);
	KT_CHECK_EQ(u->minimum_cmd_size, 10);
	for (int i = 0; i < r.s.nlog; i++) {
		const softsim::log_entry &e = r.s.log[i];
		if (e.opcode != READ_10)
			continue;
		// READ(10): address in bytes 2-5, count in 7-8, control in 9.
		static const uint8_t want[10] = {READ_10, 0, 0, 0, 0x01, 0x23, 0, 0, 3, 0};
		KT_CHECK(memcmp(e.cdb, want, sizeof(want)) == 0);
	}
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 2048, buf, 512), 0);
	KT_CHECK_EQ(count_cdb(&r.s, READ_6, -1), 1);
	KT_CHECK_EQ(count_cdb(&r.s, READ_10, 10), tens + 1);
	// The per-unit sysctl normalises what is written.
	char name[48];
	snprintf(name, sizeof(name), "kern.cam.da.%u.minimum_cmd_size", u->periph->unit_number);
	// The unit's tree is made on the task queue's thread: wait for it.
	int have = 0;
	size_t havelen = sizeof(have);
	for (int i = 0; i < 5000 && kernel_sysctlbyname(curthread, name, &have, &havelen, nullptr,
							0, nullptr, 0) != 0; i++) {
		havelen = sizeof(have);
		pause("datst", 1);
	}
	static const int rows[][2] = {{8, 10}, {11, 12}, {20, 16}, {3, 6}, {12, 12}};
	for (const auto &row : rows) {
		int v = row[0];
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v),
						nullptr, 0),
			    0);
		KT_CHECK_EQ(u->minimum_cmd_size, row[1]);
	}
	u->minimum_cmd_size = 16;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 0, buf, 512), 0);
	KT_CHECK(count_cdb(&r.s, READ_16, 16) >= 1);
	close_disk(cp);
	rig_down(&r);
	mtx_unlock(&Giant);
}

KTEST(da_capacity_above_32_bits_and_zero_block_length)
{
	static rig r;
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	fill_media();
	// 2^33 blocks: READ CAPACITY(10) answers 0xffffffff, (16) the size.
	put(&r, 3, softsim::memdisk("ACME", "KT HUGE", media, MEDIA, 1ull << 33));
	KT_CHECK_EQ(scan(&r, 3), CAM_REQ_CMP);
	struct da_unit *huge = unit_at(&r, 3);
	KT_REQUIRE(huge != nullptr);
	KT_CHECK_EQ(huge->params.sectors, 1ull << 33);
	KT_CHECK(count_cdb(&r.s, SERVICE_ACTION_IN, 16) >= 1);
	// No usable size (a block length of 0 or not a power of two, a media
	// size past 2^63): the disk is there with no sector size, and opening
	// it is refused.
	static const struct {
		int target;
		uint64_t blocks;
		uint32_t block_len;
	} unusable[] = {{4, 1000, 0}, {5, 1000, 520}, {6, 1ull << 33, 0x80000000u}};
	int error;
	struct cdev *cp;
	for (const auto &c : unusable) {
		put(&r, c.target, softsim::memdisk("ACME", "KT ODD", media, MEDIA, c.blocks, c.block_len));
		KT_CHECK_EQ(scan(&r, c.target), CAM_REQ_CMP);
		struct da_unit *u = unit_at(&r, c.target);
		KT_CHECK(u != nullptr);
		if (u == nullptr)
			continue;
		KT_CHECK_EQ(u->params.secsize, 0u);
		KT_CHECK_EQ(u->state, DA_STATE_NORMAL);
		cp = open_disk(u, &error);
		KT_CHECK(cp == nullptr);
		KT_CHECK_EQ(error, ENXIO);
		if (cp != nullptr)
			close_disk(cp);
	}
	cp = open_disk(huge, &error);
	KT_REQUIRE(cp != nullptr);
	KT_CHECK_EQ(media_size(cp), (off_t)(512ull << 33));
	static uint8_t buf[512];
	// A block past 2^32 needs READ(16).
	KT_CHECK_EQ(disk_io(cp, BIO_READ, (off_t)(512ull << 32), buf, 512), 0);
	KT_CHECK(count_cdb(&r.s, READ_16, 16) >= 1);
	close_disk(cp);
	rig_down(&r);
	mtx_unlock(&Giant);
}

// READ CAPACITY failing at attach: with sense that says why, the disk
// attaches without a size (opens are refused); with no sense (a CAM
// failure), or sense saying the lun is not supported, the unit is not
// attached at all.
KTEST(da_capacity_failure_at_attach)
{
	static rig r;
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	static const struct {
		int target;
		uint8_t key, asc;
		uint32_t cam_status; // instead of a check condition
		bool attached;
	} rows[] = {
	    {1, SSD_KEY_NOT_READY, 0x3a, 0, true},	  // medium not present
	    {2, SSD_KEY_MEDIUM_ERROR, 0x11, 0, true},	  // unrecovered read error
	    {3, SSD_KEY_ILLEGAL_REQUEST, 0x25, 0, false}, // lun not supported
	    {4, 0, 0, CAM_REQ_CMP_ERR, false},		  // nothing says why
	};
	for (const auto &c : rows) {
		softsim::lun_script l = softsim::memdisk("ACME", "KT NOCAP", media, MEDIA, MEDIA / 512);
		l.fail_opcode = READ_CAPACITY;
		if (c.cam_status != 0) {
			l.fail_status = c.cam_status;
			l.fail_count = 1000;
		} else {
			l.scsi_status = SCSI_STATUS_CHECK_COND;
			l.sense_key = c.key;
			l.asc = c.asc;
			l.scsi_fail_count = 1000;
		}
		put(&r, c.target, l);
		KT_CHECK_EQ(scan(&r, c.target), CAM_REQ_CMP);
		if (!c.attached) {
			if (!unit_gone(&r, c.target))
				ktest_fail(kt__, __FILE__, __LINE__, "target %d attached", c.target);
			continue;
		}
		struct da_unit *u = unit_at(&r, c.target);
		if (u == nullptr) {
			ktest_fail(kt__, __FILE__, __LINE__, "target %d not attached", c.target);
			continue;
		}
		KT_CHECK_EQ(u->params.secsize, 0u);
		KT_CHECK_EQ(u->state, DA_STATE_NORMAL);
		int error;
		struct cdev *cp = open_disk(u, &error);
		KT_CHECK(cp == nullptr);
		if (cp != nullptr)
			close_disk(cp);
		r.s.targets[c.target].luns[0].scsi_fail_count = 0;
		r.s.targets[c.target].luns[0].fail_count = 0;
	}
	rig_down(&r);
	mtx_unlock(&Giant);
}

KTEST(da_recovers_from_unit_attention_not_ready_and_queue_full)
{
	static rig r;
	static uint8_t buf[512];
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	fill_media();
	put(&r, 1, softsim::memdisk("ACME", "KT RECOVER", media, MEDIA, MEDIA / 512));
	KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
	struct da_unit *u = unit_at(&r, 1);
	KT_REQUIRE(u != nullptr);
	int error;
	struct cdev *cp = open_disk(u, &error);
	KT_REQUIRE(cp != nullptr);
	softsim::lun_script &l = r.s.targets[1].luns[0];
	// A unit attention after a reset (29/00) is retried.
	l.scsi_status = SCSI_STATUS_CHECK_COND;
	l.sense_key = SSD_KEY_UNIT_ATTENTION;
	l.asc = 0x29;
	l.ascq = 0;
	l.scsi_fail_count = 1;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 0, buf, 512), 0);
	KT_CHECK(memcmp(buf, media, 512) == 0);
	// NOT READY 04/01: test unit ready is polled (120 retries) until the
	// unit answers, then the read goes again: the read and two polls fail.
	r.s.nlog = 0;
	l.sense_key = SSD_KEY_NOT_READY;
	l.asc = 0x04;
	l.ascq = 0x01;
	l.scsi_fail_count = 3;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 512, buf, 512), 0);
	KT_CHECK(memcmp(buf, media + 512, 512) == 0);
	int turs = 0;
	for (int i = 0; i < r.s.nlog; i++)
		if (r.s.log[i].opcode == TEST_UNIT_READY) {
			turs++;
			if (turs == 1)
				KT_CHECK_EQ(r.s.log[i].retries, 120u);
		}
	KT_CHECK_EQ(turs, 3);
	// 04/02 asks for START UNIT.
	int starts = l.start_units;
	l.ascq = 0x02;
	l.scsi_fail_count = 1;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 1024, buf, 512), 0);
	KT_CHECK_EQ(l.start_units, starts + 1);
	// Without autosense the sense is fetched with REQUEST SENSE; a medium
	// error is retried.
	r.s.nlog = 0;
	l.no_autosense = true;
	l.sense_key = SSD_KEY_MEDIUM_ERROR;
	l.asc = 0x11;
	l.ascq = 0;
	l.scsi_fail_count = 1;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 1536, buf, 512), 0);
	KT_CHECK_EQ(count_cdb(&r.s, REQUEST_SENSE, 6), 1);
	l.no_autosense = false;
	// A medium error that never ends fails the bio with EIO.
	l.scsi_fail_count = 1000;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 2048, buf, 512), EIO);
	l.scsi_fail_count = 0;
	// Queue full with nothing active is handled as busy and retried.
	l.scsi_status = SCSI_STATUS_QUEUE_FULL;
	l.scsi_fail_count = 1;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 2560, buf, 512), 0);
	// A recovered error (18/00) ends the command as it stands: not sent
	// again, and done since nothing is left over.
	r.s.nlog = 0;
	l.scsi_status = SCSI_STATUS_CHECK_COND;
	l.sense_key = SSD_KEY_RECOVERED_ERROR;
	l.asc = 0x18;
	l.ascq = 0;
	l.scsi_fail_count = 1;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 3072, buf, 512), 0);
	KT_CHECK_EQ(count_cdb(&r.s, READ_6, -1), 1);
	l.scsi_fail_count = 0;
	close_disk(cp);
	rig_down(&r);
	mtx_unlock(&Giant);
}

KTEST(da_lost_device_invalidates_and_fails_io)
{
	static rig r;
	static uint8_t buf[512];
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	fill_media();
	put(&r, 1, softsim::memdisk("ACME", "KT LOST", media, MEDIA, MEDIA / 512));
	KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
	struct da_unit *u = unit_at(&r, 1);
	KT_REQUIRE(u != nullptr);
	int error;
	struct cdev *cp = open_disk(u, &error);
	KT_REQUIRE(cp != nullptr);
	char name[16];
	snprintf(name, sizeof(name), "da%u", u->periph->unit_number);
	// The target stops answering selection: after the retries the lun is
	// lost, the pack invalid, GEOM lets go of the disk and the
	// peripheral goes with its node.
	r.s.targets[1].selectable = false;
	KT_CHECK(disk_io(cp, BIO_READ, 0, buf, 512) != 0);
	settle();
	g_waitidle();
	settle();
	KT_CHECK(da_at(&r, 1) == nullptr);
	KT_CHECK(devfs_find(name) == nullptr);
	rig_down(&r);
	mtx_unlock(&Giant);
}

KTEST(da_hint_wires_unit_zero_to_target_one)
{
	static rig r;
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r, 21));
	fill_media();
	char at[16];
	snprintf(at, sizeof(at), "scbus%d", r.pid);
	// Units taken by disks of other tests' buses move the wired one on.
	KT_REQUIRE(SLIST_EMPTY(&softc_list));
	KT_CHECK_EQ(setenv("hint.da.0.at", at), 0);
	KT_CHECK_EQ(setenv("hint.da.0.target", "1"), 0);
	hintmode = HINTMODE_FALLBACK;
	checkmethod = 1;
	put(&r, 0, softsim::memdisk("ACME", "KT FIRST", media, MEDIA, MEDIA / 512));
	put(&r, 1, softsim::memdisk("ACME", "KT WIRED", media, MEDIA, MEDIA / 512));
	KT_CHECK_EQ(scan(&r, 0), CAM_REQ_CMP);
	KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
	struct cam_periph *first = da_at(&r, 0), *wired = da_at(&r, 1);
	KT_REQUIRE(first != nullptr && wired != nullptr);
	KT_CHECK_EQ(wired->unit_number, 0u);
	KT_CHECK_EQ(first->unit_number, 1u);
	unsetenv("hint.da.0.at");
	unsetenv("hint.da.0.target");
	hintmode = HINTMODE_STATIC;
	checkmethod = 1;
	rig_down(&r);
	mtx_unlock(&Giant);
}

KTEST(da_dump_writes_polled_and_flushes_at_the_end)
{
	static rig r;
	static uint8_t buf[4096];
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	fill_media();
	put(&r, 1, softsim::memdisk("ACME", "KT DUMP", media, MEDIA, MEDIA / 512));
	KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
	struct da_unit *u = unit_at(&r, 1);
	KT_REQUIRE(u != nullptr);
	int error;
	struct cdev *cp = open_disk(u, &error);
	KT_REQUIRE(cp != nullptr);
	for (int i = 0; i < 4096; i++)
		buf[i] = (uint8_t)(i ^ 0x3c);
	int polls = r.s.polls;
	r.s.nlog = 0;
	KT_CHECK_EQ(dadump(u->disk, buf, 0, 8192, 4096), 0);
	KT_CHECK(memcmp(media + 8192, buf, 4096) == 0);
	KT_CHECK(r.s.polls > polls);
	KT_CHECK_EQ(r.s.log[0].tag, MSG_ORDERED_Q_TAG);
	int syncs = r.s.targets[1].luns[0].syncs;
	KT_CHECK_EQ(dadump(u->disk, nullptr, 0, 0, 0), 0);
	KT_CHECK_EQ(r.s.targets[1].luns[0].syncs, syncs + 1);
	// An error ends the dump with EIO.
	r.s.targets[1].luns[0].scsi_status = SCSI_STATUS_CHECK_COND;
	r.s.targets[1].luns[0].sense_key = SSD_KEY_MEDIUM_ERROR;
	r.s.targets[1].luns[0].scsi_fail_count = 1;
	KT_CHECK_EQ(dadump(u->disk, buf, 0, 0, 512), EIO);
	// Shutdown flushes every open unit.
	syncs = r.s.targets[1].luns[0].syncs;
	dashutdown(nullptr, 0);
	KT_CHECK_EQ(r.s.targets[1].luns[0].syncs, syncs + 1);
	close_disk(cp);
	rig_down(&r);
	mtx_unlock(&Giant);
}

KTEST(da_flash_quirk_skips_cache_flush)
{
	static rig r;
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	fill_media();
	softsim::lun_script l =
	    softsim::memdisk("Generic", "USB Flash Disk", media, MEDIA, MEDIA / 512);
	l.removable = true;
	put(&r, 1, l);
	KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
	struct da_unit *u = unit_at(&r, 1);
	KT_REQUIRE(u != nullptr);
	KT_CHECK_EQ(u->quirks, (uint32_t)DA_Q_NO_SYNC_CACHE);
	int error;
	struct cdev *cp = open_disk(u, &error);
	KT_REQUIRE(cp != nullptr);
	// A removable medium is locked in while open.
	KT_CHECK_EQ(r.s.targets[1].luns[0].prevent, PR_PREVENT);
	close_disk(cp);
	settle();
	g_waitidle();
	settle();
	KT_CHECK_EQ(r.s.targets[1].luns[0].prevent, PR_ALLOW);
	KT_CHECK_EQ(r.s.targets[1].luns[0].syncs, 0);
	rig_down(&r);
	mtx_unlock(&Giant);
}

// The cache flush is registered once, first on the final shutdown event.
KTEST(da_shutdown_flush_registered_first_on_shutdown_final)
{
	dainit();
	struct eventhandler_list *list = eventhandler_find_list("shutdown_final");
	KT_REQUIRE(list != nullptr);
	int found = 0, prio = -2;
	struct eventhandler_entry *ep;
	TAILQ_FOREACH(ep, &list->el_entries, ee_link) {
		if (ep->ee_priority == EHE_DEAD_PRIORITY)
			continue;
		auto *g = (struct eventhandler_entry_generic *)ep;
		if (g->func == (void (*)(void))dashutdown) {
			found++;
			prio = ep->ee_priority;
		}
	}
	EHL_UNLOCK(list);
	KT_CHECK_EQ(found, 1);
	KT_CHECK_EQ(prio, 0);
}

// A disk outside the routing engine's boot list still attaches; it is
// reported, and with the boot mask ignored the model's default list is
// put back.
namespace {
int da_bootdevs_set = -1;
int da_bootmask = 0;
int da_get_bootdevs() { return da_bootmask; }
void da_record_bootdevs(int mask) { da_bootdevs_set = mask; }
} // namespace

KTEST(da_boot_list_check_at_attach)
{
	KT_REQUIRE(this_re != nullptr);
	static rig r;
	const struct re_info_t *saved_re = this_re;
	static struct re_info_t model;
	model = *this_re;
	// Every disk this test can get is boot device 3, bit 2 of the mask.
	for (auto &code : model.ad_boot_unit)
		code = 3;
	model.bootunit_bit[3] = 2;
	model.default_bootdevs = 0x05;
	model.get_bootdevs = da_get_bootdevs;
	model.set_bootdevs = da_record_bootdevs;
	uint32_t saved_type = qvt_re_type;
	int saved_use = use_boot_mask, saved_status = qvt_re_bdevstatus;
	qvt_re_type = 0;
	struct {
		uint8_t checks;	 // the model's boot-mask flag byte
		int mask;	 // the boot list the platform holds
		int use_mask;
		const char *line; // printed after "da<unit>: ", or null for none
		int restored;
	} cases[] = {
	    {1, 0x01, 1, "missing in Boot List\n", -1},
	    {1, 0x01, 0, "missing in Boot List, restoringBoot List to default\n", 0x05},
	    {1, 0x04, 0, nullptr, -1},
	    {0, 0x01, 0, nullptr, -1},
	};
	mtx_lock(&Giant);
	this_re = &model;
	fill_media();
	for (auto &k : cases) {
		model.da_quirk = k.checks;
		da_bootmask = k.mask;
		use_boot_mask = k.use_mask;
		da_bootdevs_set = -1;
		KT_REQUIRE(rig_up(&r));
		put(&r, 1, softsim::memdisk("ACME", "KT BOOT", media, MEDIA, MEDIA / 512));
		u_int mark = msglog::mark();
		KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
		struct da_unit *u = unit_at(&r, 1);
		KT_CHECK(u != nullptr);
		if (u != nullptr) {
			int unit = u->periph->unit_number;
			KT_CHECK(unit < 4);
			KT_CHECK_EQ(u->state, DA_STATE_NORMAL);
			char line[96];
			snprintf(line, sizeof(line), "da%d: missing in Boot List", unit);
			bool said = msglog::since(mark, line);
			KT_CHECK_EQ(said, k.line != nullptr);
			if (k.line != nullptr) {
				snprintf(line, sizeof(line), "da%d: %s", unit, k.line);
				KT_CHECK(msglog::since(mark, line));
			}
		}
		KT_CHECK_EQ(da_bootdevs_set, k.restored);
		rig_down(&r);
		KT_CHECK(unit_gone(&r, 1));
	}
	this_re = saved_re;
	mtx_unlock(&Giant);
	qvt_re_type = saved_type;
	use_boot_mask = saved_use;
	qvt_re_bdevstatus = saved_status;
}

// A command that fails for good fails the bios still queued behind it,
// before the disk is asked for them.
namespace {
softsim::lun_script *flush_lun;
int flush_done;

void flush_first_done(struct bio *bp)
{
	// From here on the disk would answer: a queued bio must not get there.
	flush_lun->scsi_fail_count = 0;
	bp->bio_caller1 = bp;
	flush_done++;
}

void flush_rest_done(struct bio *bp)
{
	bp->bio_caller1 = bp;
	flush_done++;
}
} // namespace

KTEST(da_hard_error_fails_the_queued_bios)
{
	static rig r;
	static uint8_t buf[3][512];
	static struct bio bios[3];
	mtx_lock(&Giant);
	KT_REQUIRE(rig_up(&r));
	fill_media();
	// Untagged: one command at a time, the others wait in the bio queue.
	softsim::lun_script l = softsim::memdisk("ACME", "KT ONEATATIME", media, MEDIA, MEDIA / 512);
	l.flags7 = 0;
	put(&r, 1, l);
	KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
	struct da_unit *u = unit_at(&r, 1);
	KT_REQUIRE(u != nullptr);
	int error;
	struct cdev *cp = open_disk(u, &error);
	KT_REQUIRE(cp != nullptr);
	flush_lun = &r.s.targets[1].luns[0];
	flush_lun->scsi_status = SCSI_STATUS_CHECK_COND;
	flush_lun->sense_key = SSD_KEY_MEDIUM_ERROR;
	flush_lun->asc = 0x11;
	flush_lun->ascq = 0;
	flush_lun->scsi_fail_count = 1000;
	flush_done = 0;
	r.s.hold = true;
	for (int i = 0; i < 3; i++) {
		struct bio *bp = &bios[i];
		bzero(bp, sizeof(*bp));
		bp->bio_cmd = BIO_READ;
		bp->bio_disk = u->disk;
		bp->bio_offset = 512 * (i + 1);
		bp->bio_block = i + 1;
		bp->bio_bcount = 512;
		bp->bio_data = (caddr_t)buf[i];
		bp->bio_done = i == 0 ? flush_first_done : flush_rest_done;
		dastrategy(bp);
	}
	settle();
	KT_REQUIRE(r.s.nheld == 1);
	r.s.hold = false;
	softsim::give_held(&r.s);
	for (int i = 0; i < 5000 && flush_done < 3; i++)
		pause("datst", 1);
	KT_CHECK_EQ(flush_done, 3);
	for (auto &bp : bios) {
		KT_CHECK(bp.bio_caller1 == &bp);
		KT_CHECK_EQ(bp.bio_error, EIO);
		KT_CHECK(bp.bio_flags & BIO_ERROR);
	}
	// The failed command moved nothing.
	KT_CHECK_EQ(bios[0].bio_resid, 512);
	// The unit still works once the disk answers.
	flush_lun->scsi_fail_count = 0;
	KT_CHECK_EQ(disk_io(cp, BIO_READ, 4096, buf[0], 512), 0);
	KT_CHECK(memcmp(buf[0], media + 4096, 512) == 0);
	close_disk(cp);
	rig_down(&r);
	mtx_unlock(&Giant);
}

// Direct-access, optical and simplified direct-access devices get a da
// unit; their neighbours in the type numbering do not.
KTEST(da_attaches_by_device_type)
{
	static rig r;
	static const struct {
		uint8_t type;
		bool attaches;
		int min_cdb;
	} cases[] = {
	    {0, true, 6},	{7, true, 6},	{14, true, 10}, {1, false, 0},
	    {6, false, 0},	{8, false, 0},	{13, false, 0}, {15, false, 0},
	};
	mtx_lock(&Giant);
	fill_media();
	for (const auto &k : cases) {
		KT_REQUIRE(rig_up(&r));
		softsim::lun_script l = softsim::memdisk("ACME", "KT TYPED", media, MEDIA, MEDIA / 512);
		l.type = k.type;
		put(&r, 1, l);
		KT_CHECK_EQ(scan(&r, 1), CAM_REQ_CMP);
		struct da_unit *u = unit_at(&r, 1);
		KT_CHECK_EQ(u != nullptr, k.attaches);
		if (u != nullptr)
			KT_CHECK_EQ(u->minimum_cmd_size, k.min_cdb);
		rig_down(&r);
		KT_CHECK(unit_gone(&r, 1));
	}
	mtx_unlock(&Giant);
}
