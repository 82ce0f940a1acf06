// The file-system consumer class on the harness: a geom named after the
// file system and the provider, exclusive opens that refuse a second mount
// and wither what they made, buffer I/O through the consumer, the error
// report once a second, and the close that withers the geom.

#include "geom_fixture.h"
#include "geom/geom_vfs.h"
#include "sys/buf.h"
#include "sys/timetc.h"
#include "sys/vnode.h"
#include "fake_time.h"

extern "C" struct g_class g_vfs_class;

using namespace gfix;

namespace {

class GeomVfs : public Geom {
protected:
	void SetUp() override
	{
		Geom::SetUp();
		load(g_disk_class);
		load(g_dev_class);
		load(g_vfs_class);
		disk = add_disk("ad", 0, 1 << 20);
		for (size_t i = 0; i < disk->media.size(); i++)
			disk->media[i] = (unsigned char)(i * 3);
		memset(&vn, 0, sizeof(vn));
		mtx_init(&vn.v_interlock, "vnode interlock", nullptr, MTX_DEF);
		bufobj_init(&vn.v_bufobj, &vn);
		vn.v_bufobj.bo_mtx = &vn.v_interlock;
		vn.v_rdev = devfs_find("ad0");
		ASSERT_NE(vn.v_rdev, nullptr);
	}
	int open(struct g_consumer **cp, const char *fs, int wr, struct vnode *vp = nullptr)
	{
		g_topology_lock();
		int e = g_vfs_open(vp ? vp : &vn, cp, fs, wr);
		g_topology_unlock();
		settle();
		return e;
	}
	void close(struct g_consumer *cp)
	{
		g_topology_lock();
		g_vfs_close(cp, curthread);
		g_topology_unlock();
		for (int i = 0; i < 3; i++) {
			g_do_wither();
			settle();
		}
	}
	// One buffer's I/O through the buffer object; returns its error.
	int io(int cmd, off_t off, void *data, long len, long *resid = nullptr)
	{
		static int done;
		struct buf b;
		memset(&b, 0, sizeof(b));
		LIST_INIT(&b.b_dep);
		b.b_iocmd = (uint8_t)cmd;
		b.b_iooffset = off;
		b.b_data = (caddr_t)data;
		b.b_bcount = len;
		b.b_iodone = [](struct buf *) {
			done = 1;
			giant_at_done() = mtx_owned(&Giant);
		};
		done = 0;
		vn.v_bufobj.bo_ops->bop_strategy(&vn.v_bufobj, &b);
		settle();
		EXPECT_EQ(done, 1);
		if (resid)
			*resid = b.b_resid;
		return (b.b_ioflags & BIO_ERROR) ? b.b_error : 0;
	}
	int vfs_geoms()
	{
		int n = 0;
		struct g_geom *gp;
		LIST_FOREACH(gp, &g_vfs_class.geom, geom)
			n++;
		return n;
	}
	static int &giant_at_done()
	{
		static int g;
		return g;
	}
	RamDisk *disk;
	struct vnode vn;
};

TEST_F(GeomVfs, MountsOnceReadsAndWritesThroughTheBufferObject)
{
	struct g_consumer *cp = nullptr;
	ASSERT_EQ(open(&cp, "ufs", 1), 0);
	ASSERT_NE(cp, nullptr);
	EXPECT_STREQ(cp->geom->name, "ufs.ad0");
	EXPECT_EQ(cp->geom->softc, &vn.v_bufobj);
	EXPECT_EQ(vn.v_bufobj.bo_ops, g_vfs_bufops);
	EXPECT_EQ(vn.v_bufobj.bo_private, cp);
	EXPECT_EQ(vn.v_bufobj.bo_bsize, 512);
	EXPECT_EQ(cp->rcount, 1);
	EXPECT_EQ(cp->wcount, 1);
	EXPECT_EQ(cp->ecount, 1);

	// A second mount of the same provider fails and leaves no geom.
	struct vnode other;
	memset(&other, 0, sizeof(other));
	other.v_rdev = vn.v_rdev;
	struct g_consumer *cp2 = (struct g_consumer *)1;
	EXPECT_EQ(open(&cp2, "cd9660", 0, &other), EPERM);
	EXPECT_EQ(cp2, nullptr);
	g_do_wither();
	settle();
	EXPECT_EQ(vfs_geoms(), 1);

	std::vector<unsigned char> buf(4096);
	long resid = -1;
	EXPECT_EQ(io(BIO_READ, 8192, buf.data(), 4096, &resid), 0);
	EXPECT_EQ(resid, 0);
	EXPECT_EQ(memcmp(buf.data(), &disk->media[8192], 4096), 0);
	memset(buf.data(), 0xee, 4096);
	EXPECT_EQ(io(BIO_WRITE, 0, buf.data(), 4096), 0);
	EXPECT_EQ(disk->media[0], 0xee);
	EXPECT_EQ(disk->media[4095], 0xee);

	// Failures reach the buffer; the report comes once a second.
	fake::uptime_us += 10000000; // a second and more since any earlier report
	fake::console.clear();
	EXPECT_EQ(io(BIO_READ, 1000, buf.data(), 512), EINVAL);  // misaligned
	EXPECT_EQ(io(BIO_READ, 1000, buf.data(), 512), EINVAL);
	size_t first = fake::console.find("g_vfs_done():");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(fake::console.find("g_vfs_done():", first + 1), std::string::npos);
	// The request as it reached the disk's provider, then its error.
	EXPECT_NE(fake::console.find("g_vfs_done():ad0[READ(offset=1000, length=512)]error = 22\n"),
	    std::string::npos)
	    << fake::console;

	close(cp);
	EXPECT_EQ(vfs_geoms(), 0);
	// The provider is free again.
	ASSERT_EQ(open(&cp, "ufs", 0), 0);
	EXPECT_EQ(cp->wcount, 0);
	close(cp);
}

// A burst of failures reports once a second by the uptime clock, whatever
// second boundary it crosses.
TEST_F(GeomVfs, FailureReportsAreASecondApart)
{
	struct g_consumer *cp = nullptr;
	ASSERT_EQ(open(&cp, "ufs", 0), 0);
	std::vector<unsigned char> buf(512);
	// The clock only moves on, past any report an earlier case made.
	const int64_t base = (fake::uptime_us / 1000000 + 100) * 1000000;
	time_t saved_up = time_uptime;
	const struct {
		int64_t us;     // the uptime clock, after base
		time_t seconds; // time_uptime, a second counter of its own
		bool reported;
	} rows[] = {
	    {900000, 50, true},   {1100000, 51, false}, {1800000, 51, false},
	    {1900000, 51, true},  {2000000, 52, false}, {3500000, 53, true},
	};
	for (const auto &r : rows) {
		fake::uptime_us = base + r.us;
		time_uptime = r.seconds;
		fake::console.clear();
		EXPECT_EQ(io(BIO_READ, 1000, buf.data(), 512), EINVAL);
		EXPECT_EQ(fake::console.find("g_vfs_done():") != std::string::npos, r.reported)
		    << "at " << r.us << " us";
	}
	fake::uptime_us = base + 10000000;
	time_uptime = saved_up;
	close(cp);
}

// Completions reach the buffer under Giant only while the file systems
// run under it.
TEST_F(GeomVfs, BuffersCompleteUnderGiantOnlyWithoutMpsafeFileSystems)
{
	int saved = mpsafe_vfs;
	struct g_consumer *cp = nullptr;
	ASSERT_EQ(open(&cp, "ufs", 0), 0);
	std::vector<unsigned char> buf(512);
	for (int mpsafe : {1, 0}) {
		mpsafe_vfs = mpsafe;
		giant_at_done() = -1;
		EXPECT_EQ(io(BIO_READ, 0, buf.data(), 512), 0);
		EXPECT_EQ(giant_at_done(), mpsafe ? 0 : 1) << "mpsafe_vfs " << mpsafe;
		EXPECT_TRUE(mtx_unowned(&Giant)) << "let go by the completing thread too";
	}
	mpsafe_vfs = saved;
	close(cp);
}

TEST_F(GeomVfs, NodeWithoutAProviderIsENOENT)
{
	struct cdev *node = vn.v_rdev;
	struct cdevsw sw = *node->si_devsw;
	struct cdev fake_node = *node;
	fake_node.si_devsw = &sw;  // some other switch: not a GEOM node
	vn.v_rdev = &fake_node;
	struct g_consumer *cp = (struct g_consumer *)1;
	EXPECT_EQ(open(&cp, "ufs", 0), ENOENT);
	EXPECT_EQ(cp, nullptr);
	EXPECT_EQ(vfs_geoms(), 0);
}

} // namespace
