// GEOM on the running kernel with a RAM-backed test disk: the disk becomes
// a provider with a device node; raw reads and writes through the node's
// switch go through physio, down "g_down" and back up "g_up"; misaligned
// transfers fail; removing the disk while its node is open destroys the
// node.

#include "geom/geom.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" struct proc *g_up_proc, *g_down_proc;

namespace {

constexpr off_t kSize = 1 << 20;

struct TestDisk {
	struct disk *dp;
	unsigned char *media;
	int requests;
	off_t lengths[8];
	struct proc *strategy_proc;
};

void td_strategy(struct bio *bp)
{
	auto *t = (TestDisk *)bp->bio_disk->d_drv1;
	if (t->requests < 8)
		t->lengths[t->requests] = bp->bio_length;
	t->requests++;
	t->strategy_proc = curthread->td_proc;
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, t->media + bp->bio_offset, (size_t)bp->bio_bcount);
	else if (bp->bio_cmd == BIO_WRITE)
		memcpy(t->media + bp->bio_offset, bp->bio_data, (size_t)bp->bio_bcount);
	bp->bio_resid = 0;
	biodone(bp);
}

void add(TestDisk *t, u_int unit)
{
	memset(t, 0, sizeof(*t));
	t->media = (unsigned char *)malloc(kSize, M_TEMP, M_WAITOK | M_ZERO);
	t->dp = disk_alloc();
	t->dp->d_name = "ktd";
	t->dp->d_unit = unit;
	t->dp->d_strategy = td_strategy;
	t->dp->d_sectorsize = 512;
	t->dp->d_mediasize = kSize;
	t->dp->d_maxsize = 131072;
	t->dp->d_drv1 = t;
	disk_create(t->dp, DISK_VERSION);
	g_waitidle();
}

void remove(TestDisk *t)
{
	disk_gone(t->dp);
	disk_destroy(t->dp);
	g_waitidle();
	// The wither pass runs once the queue is empty.
	tsleep(t, PRIBIO, "ktdgone", hz / 5);
	free(t->media, M_TEMP);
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

} // namespace

KTEST(geom_disk_provider_node_and_raw_io)
{
	static TestDisk t;
	add(&t, 7);
	struct g_provider *pp = g_provider_by_name("ktd7");
	KT_REQUIRE(pp != nullptr);
	KT_CHECK_EQ(pp->mediasize, kSize);
	struct cdev *dev = devfs_find("ktd7");
	KT_REQUIRE(dev != nullptr);
	KT_CHECK(g_dev_getprovider(dev) == pp);
	KT_CHECK_EQ(dev->si_mode, 0640);
	KT_CHECK_EQ(dev->si_gid, 5);

	char names[256];
	size_t size = sizeof(names), len = 0;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.disks", names, &size, nullptr, 0,
					&len, 0),
		    0);
	KT_CHECK(strstr(names, "ktd7") != nullptr);

	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, curthread) == 0);
	auto *buf = (unsigned char *)malloc(204800, M_TEMP, M_WAITOK);
	for (int i = 0; i < 204800; i++)
		buf[i] = (unsigned char)(i * 5 + 1);
	int resid = -1;
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 204800, 8192, &resid), 0);
	KT_CHECK_EQ(resid, 0);
	KT_CHECK_EQ(memcmp(t.media + 8192, buf, 204800), 0);
	// The driver ran in the down thread.
	KT_CHECK(t.strategy_proc == g_down_proc);

	// A raw read in pieces of the node's limit.
	int iosize = dev->si_iosize_max;
	dev->si_iosize_max = 65536;
	t.requests = 0;
	memset(buf, 0, 204800);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 204800, 8192, &resid), 0);
	KT_CHECK_EQ(resid, 0);
	KT_CHECK_EQ(memcmp(t.media + 8192, buf, 204800), 0);
	KT_CHECK_EQ(t.requests, 4);
	KT_CHECK_EQ(t.lengths[0], 65536);
	KT_CHECK_EQ(t.lengths[3], 8192);
	dev->si_iosize_max = iosize;

	// Misaligned: the node refuses it, nothing moves.
	t.requests = 0;
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 1000, 0, &resid), EINVAL);
	KT_CHECK_EQ(resid, 1000);
	KT_CHECK_EQ(t.requests, 0);
	// At the end of the medium: nothing to read, no error.
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 512, kSize, &resid), 0);
	KT_CHECK_EQ(resid, 512);

	// A request straight on the node's consumer: down through "g_down",
	// completed in "g_up".
	static struct proc *done_proc;
	static int done_flag;
	done_proc = nullptr;
	done_flag = 0;
	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_READ;
	bp->bio_length = 512;
	bp->bio_data = (caddr_t)buf;
	bp->bio_done = [](struct bio *) {
		done_proc = curthread->td_proc;
		done_flag = 1;
		wakeup(&done_flag);
	};
	g_io_request(bp, (struct g_consumer *)dev->si_drv2);
	for (int i = 0; i < 50 && !done_flag; i++)
		tsleep(&done_flag, PRIBIO, "ktdone", hz / 10);
	KT_CHECK(done_flag);
	KT_CHECK(done_proc == g_up_proc);
	KT_CHECK(t.strategy_proc == g_down_proc);
	KT_CHECK_EQ(bp->bio_completed, 512);
	g_destroy_bio(bp);

	u_int ss = 0;
	KT_CHECK_EQ(dev->si_devsw->d_ioctl(dev, DIOCGSECTORSIZE, (caddr_t)&ss, FREAD,
					   curthread),
		    0);
	KT_CHECK_EQ(ss, 512);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, curthread), 0);
	free(buf, M_TEMP);
	remove(&t);
	KT_CHECK(g_provider_by_name("ktd7") == nullptr);
	KT_CHECK(devfs_find("ktd7") == nullptr);
}

KTEST(geom_disk_removed_while_its_node_is_open)
{
	static TestDisk t;
	add(&t, 8);
	struct cdev *dev = devfs_find("ktd8");
	KT_REQUIRE(dev != nullptr);
	struct cdevsw *csw = dev->si_devsw;
	KT_REQUIRE(csw->d_open(dev, FREAD, 0, curthread) == 0);
	dev_ref(dev);
	remove(&t);
	KT_CHECK(devfs_find("ktd8") == nullptr);
	KT_CHECK(dev->si_devsw == nullptr);
	KT_CHECK_EQ(csw->d_open(dev, FREAD, 0, curthread), ENXIO);
	KT_CHECK_EQ(csw->d_close(dev, FREAD, 0, curthread), ENXIO);
	KT_CHECK(g_provider_by_name("ktd8") == nullptr);
	dev_rel(dev);
}
