// The disk and device-node classes over a RAM-backed test disk: splitting
// at the driver's limit, deletes, the missing limit, attributes, the disk
// list, registration with a wrong version; the node of each provider, its
// opens and closes, transfers, ioctls and its removal with the disk.

#include "geom_fixture.h"

#include "sys/devicestat.h"
#include "sys/file.h"
#include "sys/kerneldump.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

namespace fake {
// The dump tests empty dumper_set by hand before a request and then read what was installed;
// dumper_calls shows that a refused request did not get as far as setting a dumper.
extern struct dumperinfo dumper_set;
extern int dumper_calls;
}
extern "C" int securelevel;

using namespace gfix;

namespace {

// Tests add their disks after SetUp, so the disk class is already loaded when a disk is created,
// and the test class supplies the consumers that open the providers from above.
class Disk : public Geom {
protected:
	void SetUp() override
	{
		Geom::SetUp();
		load(g_disk_class);
		load(tclass());
	}
	struct g_provider *provider(const char *name) { return g_provider_by_name(name); }
};

// 204800 bytes at a limit of 65536 make three full pieces and a rest of 8192 (3 * 65536 = 196608).
// The caller must still see one request with one completion and the whole length done.
TEST_F(Disk, ALargeReadIsSplitAtTheDriversLimitAndCompletesOnce)
{
	RamDisk *r = add_disk("ad", 0, 1 << 20);
	struct g_provider *pp = provider("ad0");
	ASSERT_NE(pp, nullptr);
	EXPECT_EQ(pp->mediasize, 1 << 20);
	EXPECT_EQ(pp->sectorsize, 512u);
	// The pattern repeats after 256 bytes, and 65536 is a multiple of 256, so the memcmp below
	// cannot tell one full piece from another. The checks of offset and data pointer on each piece
	// are what prove the right sectors went to the right place.
	for (size_t i = 0; i < r->media.size(); i++)
		r->media[i] = (unsigned char)(i * 7);
	struct g_consumer *cp = tconsumer(pp, 1, 0, 0);
	EXPECT_EQ(r->opens, 1);
	EXPECT_TRUE(r->dp->d_flags & DISK_OPEN);
	std::vector<unsigned char> buf(204800);
	off_t done = 0;
	EXPECT_EQ(io(cp, BIO_READ, 4096, 204800, buf.data(), &done), 0);
	EXPECT_EQ(done, 204800);
	ASSERT_EQ(r->reqs.size(), 4u);
	off_t lens[] = {65536, 65536, 65536, 8192};
	off_t off = 4096;
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(r->reqs[i].cmd, BIO_READ);
		EXPECT_EQ(r->reqs[i].offset, off);
		EXPECT_EQ(r->reqs[i].length, lens[i]);
		EXPECT_EQ(r->reqs[i].block, off / 512);
		// Each piece points into the caller's own buffer at its distance from the start of the
		// request, 4096, so nothing is gathered in a second buffer.
		EXPECT_EQ(r->reqs[i].data, (caddr_t)buf.data() + (off - 4096));
		off += lens[i];
	}
	EXPECT_EQ(memcmp(buf.data(), &r->media[4096], buf.size()), 0);
	// The disk's own statistics count the request as it arrived, once with 204800 bytes, and not
	// its four pieces.
	struct devstat *ds = r->dp->d_devstat;
	EXPECT_EQ(ds->start_count, 1u);
	EXPECT_EQ(ds->end_count, 1u);
	EXPECT_EQ(ds->bytes[DEVSTAT_READ], 204800u);
	EXPECT_STREQ(ds->device_name, "ad");

	// Counts are passed as changes, so -1 gives back the read count that tconsumer took. That was
	// the last one, and the driver is closed.
	EXPECT_EQ(access(cp, -1, 0, 0), 0);
	EXPECT_EQ(r->closes, 1);
	EXPECT_FALSE(r->dp->d_flags & DISK_OPEN);
}

// The pieces of a split request complete on their own: the first error
// of any piece is the request's, and each piece counts what it moved.
TEST_F(Disk, APieceThatFailsGivesTheRequestItsErrorAndShortCount)
{
	RamDisk *r = add_disk("ad", 4, 1 << 20);
	// The piece starting at fail_at ends 4096 bytes short with EIO.
	static int fail_at;
	// Static because d_strategy is a plain function pointer: the lambda put there can capture
	// nothing and has to find its setting in static storage.
	fail_at = 65536;
	r->dp->d_strategy = [](struct bio *bp) {
		if (bp->bio_offset != fail_at) {
			ram_strategy(bp);
			return;
		}
		// bio_resid is what was not moved, so the failing piece still counts 65536 - 4096 = 61440
		// bytes. With two whole pieces beside it the request reports 192512.
		bp->bio_resid = 4096;
		bp->bio_error = EIO;
		bp->bio_flags |= BIO_ERROR;
		biodone(bp);
	};
	struct g_consumer *cp = tconsumer(provider("ad4"), 1, 0, 0);
	std::vector<unsigned char> buf(3 * 65536);
	struct {
		int at;
		int error;
		off_t done;
	} rows[] = {
	    {65536, EIO, 3 * 65536 - 4096},   // the middle piece; the last succeeds
	    {0, EIO, 3 * 65536 - 4096},       // the first
	    {-1, 0, 3 * 65536},               // none
	};
	for (auto &row : rows) {
		// No piece starts at offset -1, so the last row lets all three through to ram_strategy. It
		// also shows that an error from the earlier rows does not stick to the disk.
		fail_at = row.at;
		off_t done = -1;
		EXPECT_EQ(io(cp, BIO_READ, 0, (off_t)buf.size(), buf.data(), &done), row.error)
		    << row.at;
		EXPECT_EQ(done, row.done) << row.at;
	}
	EXPECT_EQ(access(cp, -1, 0, 0), 0);
}

TEST_F(Disk, SynchronousReadsAndWritesOfSectors)
{
	RamDisk *r = add_disk("ad", 0, 65536);
	struct g_consumer *cp = tconsumer(provider("ad0"), 1, 1, 0);
	unsigned char out[1024];
	for (int i = 0; i < 1024; i++)
		out[i] = (unsigned char)(255 - i);
	EXPECT_EQ(g_write_data(cp, 2048, out, sizeof(out)), 0);
	EXPECT_EQ(memcmp(&r->media[2048], out, sizeof(out)), 0);
	int error = -1;
	// On success g_read_data returns a buffer that the caller owns and must free with M_GEOM, as
	// done below; on failure it returns null and there is nothing to free.
	auto *in = (unsigned char *)g_read_data(cp, 2048, 1024, &error);
	ASSERT_NE(in, nullptr);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(memcmp(in, out, sizeof(out)), 0);
	free(in, M_GEOM);
	// Past the medium: no buffer, and the error.
	EXPECT_EQ(g_read_data(cp, 65536 + 512, 512, &error), nullptr);
	EXPECT_EQ(error, EIO);
	// Offset 100 is not a multiple of the 512-byte sector, so the write is refused with EINVAL
	// even though it would fit on the medium.
	EXPECT_EQ(g_write_data(cp, 100, out, 512), EINVAL);
}

// Filled in by the driver callbacks, which cannot capture. The start value -1 equals neither 0 nor
// 1, so a callback that did not run fails the comparison instead of passing for "Giant not held".
struct GiantSeen {
	int open = -1, strategy = -1;
};
GiantSeen &giant_seen()
{
	static GiantSeen g;
	return g;
}

TEST_F(Disk, GiantDriversAreCalledWithGiantOthersWithout)
{
	// The flag value serves as the unit number too, which gives the two disks different names. The
	// name buffer holds "gd" and at most five digits; a longer unit would be cut and its provider
	// not found.
	for (u_int flags : {0u, (u_int)DISK_GIANT}) {
		RamDisk *r = add_disk("gd", flags, 65536, 65536, flags);
		giant_seen() = GiantSeen();
		// Replaced before tconsumer opens the provider, since it is that first open that calls
		// d_open.
		r->dp->d_open = [](struct disk *) {
			giant_seen().open = mtx_owned(&Giant);
			return 0;
		};
		r->dp->d_strategy = [](struct bio *bp) {
			giant_seen().strategy = mtx_owned(&Giant);
			ram_strategy(bp);
		};
		char name[8];
		snprintf(name, sizeof(name), "gd%u", flags);
		struct g_consumer *cp = tconsumer(provider(name), 1, 0, 0);
		char buf[512];
		EXPECT_EQ(io(cp, BIO_READ, 0, 512, buf), 0);
		EXPECT_EQ(giant_seen().open, flags != 0);
		EXPECT_EQ(giant_seen().strategy, flags != 0);
	}
}

TEST_F(Disk, StatisticsPerProviderAndPerConsumerAsSelected)
{
	add_disk("ad", 0, 65536);
	struct g_provider *pp = provider("ad0");
	struct g_consumer *cp = tconsumer(pp, 1, 0, 0);
	char buf[512];
	int saved = g_collectstats;
	// Bit 1 selects the provider's statistics and bit 2 the consumer's. Each row gives how far the
	// counters may move for one read, so with 2 the provider stays where it was and the consumer
	// goes up by one.
	struct {
		int flags;
		u_int provider, consumer;
	} cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}};
	for (auto &k : cases) {
		g_collectstats = k.flags;
		u_int p0 = pp->stat->end_count, c0 = cp->stat->end_count;
		u_int ps = pp->stat->start_count, cs = cp->stat->start_count;
		EXPECT_EQ(io(cp, BIO_READ, 0, 512, buf), 0);
		EXPECT_EQ(pp->stat->end_count - p0, k.provider) << k.flags;
		EXPECT_EQ(cp->stat->end_count - c0, k.consumer) << k.flags;
		// Started as selected too, on the way down.
		EXPECT_EQ(pp->stat->start_count - ps, k.provider) << k.flags;
		EXPECT_EQ(cp->stat->start_count - cs, k.consumer) << k.flags;
	}
	// Put back before the sysctl table below is read, because that table expects
	// kern.geom.collectstats to be 1.
	g_collectstats = saved;
	// These plain request counters do not depend on the flags: four rows, four reads, including
	// the one with statistics switched off.
	EXPECT_EQ(pp->requests_started, 4u);
	EXPECT_EQ(cp->requests_ended, 4u);

	// The GEOM structures are compared with sizeof, but bio and devstat with fixed numbers, so a
	// change in the size of either has to be made here as well.
	struct {
		const char *name;
		int size;
	} sizes[] = {{"debug.sizeof.g_class", (int)sizeof(struct g_class)},
		     {"debug.sizeof.g_geom", (int)sizeof(struct g_geom)},
		     {"debug.sizeof.g_provider", (int)sizeof(struct g_provider)},
		     {"debug.sizeof.g_consumer", (int)sizeof(struct g_consumer)},
		     {"debug.sizeof.g_bioq", (int)sizeof(struct g_bioq)},
		     {"debug.sizeof.bio", 132},
		     {"debug.sizeof.devstat", 240},
		     {"kern.geom.collectstats", 1},
		     {"kern.geom.debugflags", 0}};
	for (auto &k : sizes) {
		int v = -1;
		size_t len = sizeof(v);
		EXPECT_EQ(kernel_sysctlbyname(curthread, k.name, &v, &len, nullptr, 0,
					      nullptr, 0),
			  0);
		EXPECT_EQ(v, k.size) << k.name;
	}
}

TEST_F(Disk, DeletesReachOnlyDriversThatAcceptThem)
{
	RamDisk *plain = add_disk("ad", 0, 65536);
	RamDisk *trim = add_disk("ad", 1, 65536, 65536, DISK_CAN_DELETE);
	EXPECT_FALSE(provider("ad0")->flags & G_PF_CANDELETE);
	EXPECT_TRUE(provider("ad1")->flags & G_PF_CANDELETE);
	struct g_consumer *c0 = tconsumer(provider("ad0"), 0, 1, 0);
	struct g_consumer *c1 = tconsumer(provider("ad1"), 0, 1, 0);
	// A delete to a driver without DISK_CAN_DELETE is answered with success, not with an error,
	// and the empty request list shows that the driver was not asked.
	EXPECT_EQ(io(c0, BIO_DELETE, 0, 4096, nullptr), 0);
	EXPECT_TRUE(plain->reqs.empty());
	EXPECT_EQ(io(c1, BIO_DELETE, 0, 4096, nullptr), 0);
	ASSERT_EQ(trim->reqs.size(), 1u);
	EXPECT_EQ(trim->reqs[0].cmd, BIO_DELETE);
}

TEST_F(Disk, AMissingLimitBecomes65536WithOneWarningOnFirstOpen)
{
	// The fourth argument is the driver's transfer limit; 0 stands for a driver that did not fill
	// it in.
	RamDisk *r = add_disk("xd", 3, 1 << 20, 0);
	// Cleared after the disk is made and before the first open, so the exact comparison below
	// covers the opens alone. The second consumer must add neither a warning nor a driver open.
	fake::console.clear();
	struct g_consumer *a = tconsumer(provider("xd3"), 1, 0, 0);
	struct g_consumer *b = tconsumer(provider("xd3"), 1, 0, 0);
	EXPECT_EQ(fake::console, "WARNING: Disk drive xd3 has no d_maxsize\n");
	EXPECT_EQ(r->dp->d_maxsize, 65536u);
	EXPECT_EQ(r->opens, 1);
	std::vector<unsigned char> buf(131072);
	// With the substituted limit 131072 bytes go down as two requests of 65536.
	EXPECT_EQ(io(a, BIO_READ, 0, 131072, buf.data()), 0);
	EXPECT_EQ(r->reqs.size(), 2u);
	// The other consumer still reads, so the provider's count falls from 2 to 1 and the driver
	// stays open until that one leaves too.
	EXPECT_EQ(access(a, -1, 0, 0), 0);
	EXPECT_EQ(r->closes, 0);
	EXPECT_EQ(access(b, -1, 0, 0), 0);
	EXPECT_EQ(r->closes, 1);
}

// The first open takes the medium's size anew (a changed cartridge) even
// when the driver refuses it; a refused open or close counts nothing.
TEST_F(Disk, FirstOpenRereadsTheMediumAndDriverRefusalsAreReported)
{
	RamDisk *r = add_disk("ad", 1, 65536);
	struct g_provider *pp = provider("ad1");
	ASSERT_NE(pp, nullptr);
	// Attached with all counts zero: the driver is not open yet, and the changes to the size below
	// come before the first open.
	struct g_consumer *cp = tconsumer(pp, 0, 0, 0);
	r->dp->d_mediasize = 131072;
	r->dp->d_sectorsize = 2048;
	r->dp->d_open = [](struct disk *) { return EIO; };
	fake::console.clear();
	EXPECT_EQ(access(cp, 1, 0, 0), EIO);
	// The number after the arrow is the driver's error, here EIO (5); the refused close further
	// down prints EBUSY (16).
	EXPECT_EQ(fake::console, "Opened disk ad1 -> 5\n");
	EXPECT_EQ(pp->rcount, 0);
	EXPECT_EQ(cp->rcount, 0);
	EXPECT_EQ(pp->mediasize, 131072);
	EXPECT_EQ(pp->sectorsize, 2048u);

	r->dp->d_open = ram_open;
	r->dp->d_close = [](struct disk *) { return EBUSY; };
	EXPECT_EQ(access(cp, 1, 0, 0), 0);
	EXPECT_TRUE(r->dp->d_flags & DISK_OPEN);
	fake::console.clear();
	EXPECT_EQ(access(cp, -1, 0, 0), EBUSY);
	EXPECT_EQ(fake::console, "Closed disk ad1 -> 16\n");
	// A refused close leaves the two records apart: DISK_OPEN is cleared, yet the provider keeps
	// its read count of 1.
	EXPECT_FALSE(r->dp->d_flags & DISK_OPEN);
	EXPECT_EQ(pp->rcount, 1);
	r->dp->d_close = ram_close;
	// Since the count was kept, the same change can be asked for again, and it reaches the driver
	// a second time. closes is 1 because the refusing lambda did not count itself.
	EXPECT_EQ(access(cp, -1, 0, 0), 0);
	EXPECT_EQ(r->closes, 1);
}

// Every kind of count opens and closes the driver: the first of any of the
// three counts opens it, the last of all three closes it. Once the disk is
// destroyed, anything that asks for more is refused and closes still go
// through without reaching the driver.
TEST_F(Disk, OpenAndCloseFollowAllThreeCounts)
{
	RamDisk *r = add_disk("ad", 2, 65536);
	struct g_provider *pp = provider("ad2");
	ASSERT_NE(pp, nullptr);
	struct g_consumer *a = tconsumer(pp, 0, 0, 0), *b = tconsumer(pp, 0, 0, 0);
	// opens and closes are running totals after the step, not changes. In the first four steps b
	// opens for reading, a adds an exclusive count, b leaves while a's count holds the disk open,
	// and a's leaving closes it. The last step leaves a with one exclusive count, which the rows
	// after the destruction need.
	struct {
		struct g_consumer *cp;
		int dr, dw, de;
		int opens, closes;
	} steps[] = {
	    {b, 1, 0, 0, 1, 0},  {a, 0, 0, 1, 1, 0},   {b, -1, 0, 0, 1, 0},
	    {a, 0, 0, -1, 1, 1}, {a, 0, 1, 0, 2, 1},   {a, 0, -1, 0, 2, 2},
	    {a, 1, 1, 1, 3, 2},  {a, -1, 0, 0, 3, 2},  {a, 0, -1, 0, 3, 2},
	    {a, 0, 0, -1, 3, 3}, {a, 0, 0, 1, 4, 3},
	};
	int i = 0;
	for (auto &s : steps) {
		EXPECT_EQ(access(s.cp, s.dr, s.dw, s.de), 0) << "step " << i;
		EXPECT_EQ(r->opens, s.opens) << "step " << i;
		EXPECT_EQ(r->closes, s.closes) << "step " << i;
		EXPECT_EQ((r->dp->d_flags & DISK_OPEN) != 0,
			  pp->rcount + pp->wcount + pp->ecount > 0) << "step " << i;
		i++;
	}
	// Destroyed, its destruction not yet run: nothing more is granted.
	disk_destroy(r->dp);
	// The last row returns the exclusive count still held by a. It succeeds, but closes stays at 3
	// against 4 opens, because a destroyed disk's driver is no longer called.
	struct {
		int dr, dw, de, error;
	} after[] = {{0, 1, 0, ENXIO}, {1, 0, 0, ENXIO}, {0, 0, 1, ENXIO}, {0, 0, -1, 0}};
	for (auto &s : after)
		EXPECT_EQ(access(a, s.dr, s.dw, s.de), s.error) << s.dr << s.dw << s.de;
	EXPECT_EQ(r->closes, 3);
	// The disk was given up to disk_destroy, so the RamDisk must not go on pointing at it.
	r->dp = nullptr;
	// Consumers are detached and destroyed under the topology lock, and with their counts at zero:
	// b's went in the third step, a's in the last row above.
	g_topology_lock();
	g_detach(a);
	g_destroy_consumer(a);
	g_detach(b);
	g_destroy_consumer(b);
	g_topology_unlock();
	settle();
}

TEST_F(Disk, AttributesOfTheDisk)
{
	add_disk("ad", 0, 1 << 20);
	struct g_consumer *cp = tconsumer(provider("ad0"), 1, 0, 0);
	// g_getattr takes the expected length from the type of the variable, so these types are part
	// of the test: u_int for heads and sectors, off_t for the front offset.
	u_int heads = 0, sectors = 0;
	off_t front = -1;
	EXPECT_EQ(g_getattr("GEOM::fwheads", cp, &heads), 0);
	EXPECT_EQ(heads, 16u);
	EXPECT_EQ(g_getattr("GEOM::fwsectors", cp, &sectors), 0);
	EXPECT_EQ(sectors, 63u);
	EXPECT_EQ(g_getattr("GEOM::frontstuff", cp, &front), 0);
	EXPECT_EQ(front, 0);

	// The disk answers with four bytes and the caller offers two. Such a mismatch is refused with
	// EFAULT, and the value is not cut to fit.
	uint16_t small = 0;
	int len = sizeof(small);
	fake::console.clear();
	EXPECT_EQ(g_io_getattr("GEOM::fwheads", cp, &len, &small), EFAULT);
	EXPECT_EQ(fake::console, "bio_length 2 len 4 -> EFAULT\n");
	len = 4;
	EXPECT_EQ(g_io_getattr("GEOM::nosuch", cp, &len, &heads), ENOIOCTL);
	// No dump routine: no dump device.
	struct g_kerneldump kd = {0, INT64_MAX};
	len = sizeof(kd);
	EXPECT_EQ(g_io_getattr("GEOM::kerneldump", cp, &len, &kd), ENODEV);
}

// The tests use just its address, to recognise the disk's routine in the dumper that was
// installed.
int fake_dump2(void *, void *, vm_offset_t, off_t, size_t) { return 0; }

// The dump area asked for is cut at the end of the medium (1 MiB here).
TEST_F(Disk, TheDumpAreaEndsWithTheMedium)
{
	RamDisk *r = add_disk("ad", 5, 1 << 20);
	r->dp->d_dump = fake_dump2;
	struct g_consumer *cp = tconsumer(provider("ad5"), 1, 0, 0);
	// The second row asks for an end of exactly INT64_MAX, the largest sum that does not overflow,
	// and gets 1048576 - 4096 = 1044480. The third ends exactly at the medium's end and keeps its
	// 512 bytes; the last would end 65536 bytes beyond and is cut to 983040.
	struct {
		off_t offset, length, mediasize;
	} rows[] = {
	    {4096, 8192, 8192},
	    {4096, INT64_MAX - 4096, (1 << 20) - 4096},
	    {(1 << 20) - 512, 512, 512},
	    {65536, 1 << 20, (1 << 20) - 65536},
	};
	for (auto &row : rows) {
		struct g_kerneldump kd = {row.offset, row.length};
		int len = sizeof(kd);
		// Emptied for each row, so that a request that installs nothing cannot pass on the values
		// of the row before.
		fake::dumper_set = {};
		EXPECT_EQ(g_io_getattr("GEOM::kerneldump", cp, &len, &kd), 0) << row.offset;
		EXPECT_EQ(fake::dumper_set.dumper, fake_dump2) << row.offset;
		EXPECT_EQ(fake::dumper_set.mediaoffset, row.offset) << row.offset;
		EXPECT_EQ(fake::dumper_set.mediasize, row.mediasize) << row.offset;
		EXPECT_EQ(fake::dumper_set.blocksize, 512u) << row.offset;
	}
	// The record is shared by the whole program, so the disk's routine is not left in it for later
	// tests.
	fake::dumper_set = {};
	EXPECT_EQ(access(cp, -1, 0, 0), 0);
}

TEST_F(Disk, TheDiskListNamesTheNewestFirst)
{
	char text[64];
	size_t size = sizeof(text), len = 0;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.disks", text, &size, nullptr, 0,
				      &len, 0),
		  0);
	// The length includes the terminating NUL: 1 for an empty list, and 8 for the seven characters
	// of "da0 ad0".
	EXPECT_EQ(len, 1u);
	add_disk("ad", 0, 65536);
	add_disk("da", 0, 65536);
	size = sizeof(text);
	ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.disks", text, &size, nullptr, 0,
				      &len, 0),
		  0);
	EXPECT_EQ(std::string(text, len), std::string("da0 ad0", 8));
}

// The disk's part of the configuration dumps: heads and sectors after the
// provider's line in the text form, as elements of the provider in XML.
TEST_F(Disk, TheDumpsCarryTheFirmwareGeometry)
{
	add_disk("ad", 0, 1 << 20);
	// Both dump functions have the form of a GEOM event handler, with the sbuf as argument and 0
	// as the flag. They walk the class tree, hence the topology lock, and the text is copied into
	// a string before sbuf_delete frees it.
	auto dump = [](void (*fn)(void *, int)) {
		struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
		g_topology_lock();
		fn(sb, 0);
		g_topology_unlock();
		std::string out(sbuf_data(sb));
		sbuf_delete(sb);
		return out;
	};
	std::string txt = dump(g_conftxt);
	EXPECT_NE(txt.find("0 DISK ad0 1048576 512 hd 16 sc 63\n"), std::string::npos) << txt;
	std::string xml = dump(g_confxml);
	size_t prov = xml.find("<name>ad0</name>\n\t  <mediasize>");
	ASSERT_NE(prov, std::string::npos) << xml;
	// The search starts at the provider's name, so the match has to lie after it in the text.
	EXPECT_NE(xml.find("\t    <fwheads>16</fwheads>\n\t    <fwsectors>63</fwsectors>\n", prov),
		  std::string::npos)
	    << xml;
	// Only the provider carries them: the geom's own block does not.
	EXPECT_GT(xml.find("<fwheads>"), prov) << xml;
}

TEST_F(Disk, AWrongInterfaceVersionRegistersNothing)
{
	struct disk *dp = disk_alloc();
	dp->d_name = "ad";
	dp->d_unit = 4;
	dp->d_strategy = ram_strategy;
	fake::console.clear();
	disk_create(dp, 0);
	settle();
	EXPECT_EQ(fake::console,
		  "WARNING: Attempt to add disk ad4  using incompatible ABI version of disk(9)\n"
		  "WARNING: Ignoring disk ad4\n");
	EXPECT_TRUE(LIST_EMPTY(&g_disk_class.geom));
	// The refusal comes before the statistics are allocated and before anything takes the disk
	// over, which is why the test frees it itself and does not call disk_destroy.
	EXPECT_EQ(dp->d_devstat, nullptr);
	free(dp, M_GEOM);
}

// A driver that gives its disk up before GEOM made it (a unit whose
// capacity query fails at attach): the creation is cancelled from the
// driver's thread, with no topology lock, and no geom ever appears.
TEST_F(Disk, ADiskDestroyedBeforeItIsMadeNeverAppears)
{
	struct disk *dp = disk_alloc();
	dp->d_name = "da";
	dp->d_unit = 7;
	dp->d_strategy = ram_strategy;
	dp->d_sectorsize = 512;
	dp->d_mediasize = 65536;
	disk_create(dp, DISK_VERSION_00);
	// The statistics are made within disk_create, while the geom waits for an event. There must be
	// no settle() between here and disk_destroy, or the geom would be made first and this would be
	// another test.
	EXPECT_NE(dp->d_devstat, nullptr);
	EXPECT_NO_THROW(disk_destroy(dp));
	// Running the pending events now must not bring the cancelled creation back. dp is not used
	// after its destruction.
	settle();
	EXPECT_TRUE(LIST_EMPTY(&g_disk_class.geom));
	EXPECT_EQ(provider("da7"), nullptr);
}

TEST_F(Disk, AGoneDiskFailsItsRequestsAndIsDestroyed)
{
	RamDisk *r = add_disk("ad", 0, 65536);
	struct g_consumer *cp = tconsumer(provider("ad0"), 1, 0, 0);
	// disk_gone comes before disk_destroy: the first orphans the provider so that its users learn
	// of the loss, while the struct disk stays valid until the second.
	disk_gone(r->dp);
	settle();
	EXPECT_EQ(tmeth().orphaned, 1);
	char buf[512];
	EXPECT_EQ(io(cp, BIO_READ, 0, 512, buf), ENXIO);
	// New counts are refused but old ones can be given back, so that a consumer can still close
	// and let go of a lost disk.
	EXPECT_EQ(access(cp, 1, 0, 0), ENXIO);
	EXPECT_EQ(access(cp, -1, 0, 0), 0);
	disk_destroy(r->dp);
	r->dp = nullptr;
	settle();
	struct g_provider *pp = provider("ad0");
	ASSERT_NE(pp, nullptr); // until its consumer withdraws
	// The geom outlives the disk for as long as a consumer is attached, so its pointer to the disk
	// has to be cleared.
	EXPECT_EQ(pp->geom->softc, nullptr);
	g_topology_lock();
	g_detach(cp);
	g_destroy_consumer(cp);
	g_topology_unlock();
	settle();
	EXPECT_EQ(provider("ad0"), nullptr);
}

// The device-node class.
class DevNode : public Disk {
protected:
	void SetUp() override
	{
		Disk::SetUp();
		// Loaded before a test adds its disks; each provider that then appears is offered to this
		// class and gets its node.
		load(g_dev_class);
	}
	struct cdev *node(const char *name) { return devfs_find(name); }
};

TEST_F(DevNode, EachProviderGetsOneNodeThatOpensAndClosesItsConsumer)
{
	add_disk("ad", 0, 1 << 20);
	// A second provider stacked on ad0, so that the test covers nodes for disks and for what is
	// built on them alike.
	struct g_geom *sl = tgeom("ad0s1", provider("ad0"));
	settle();
	struct cdev *dev = node("ad0");
	ASSERT_NE(dev, nullptr);
	ASSERT_NE(node("ad0s1"), nullptr);
	EXPECT_EQ(dev->si_uid, 0u);
	EXPECT_EQ(dev->si_gid, 5u);
	EXPECT_EQ(dev->si_mode, 0640);
	EXPECT_EQ(dev->si_iosize_max, 131072);
	EXPECT_EQ(g_dev_getprovider(dev), provider("ad0"));
	EXPECT_EQ(g_dev_getprovider(node("ad0s1")), first_provider(sl));
	fake::console.clear();
	g_dev_print();
	EXPECT_EQ(fake::console, "ad0s1 ad0\n");

	struct cdevsw *csw = dev->si_devsw;
	EXPECT_STREQ(csw->d_name, "g_dev");
	// si_drv2 is the consumer behind the node, and its counts show what each open and close did. A
	// close gives back what its flags name, so it must be called with the flags of the matching
	// open: two reads and one write go up, and the same come down.
	auto *cp = (struct g_consumer *)dev->si_drv2;
	EXPECT_EQ(csw->d_open(dev, FREAD, 0, curthread), 0);
	EXPECT_EQ(csw->d_open(dev, FREAD | FWRITE, 0, curthread), 0);
	EXPECT_EQ(cp->rcount, 2);
	EXPECT_EQ(cp->wcount, 1);
	EXPECT_EQ(csw->d_close(dev, FREAD | FWRITE, 0, curthread), 0);
	EXPECT_EQ(csw->d_close(dev, FREAD, 0, curthread), 0);
	EXPECT_EQ(cp->rcount + cp->wcount + cp->ecount, 0);
	// The last writer's close re-tasted ad0: still one node.
	settle();
	int devs = 0;
	struct g_geom *gp;
	LIST_FOREACH(gp, &g_dev_class.geom, geom)
		devs += strcmp(gp->name, "ad0") == 0;
	EXPECT_EQ(devs, 1);

	// No write opens at security level 2.
	int level = securelevel;
	securelevel = 2;
	EXPECT_EQ(csw->d_open(dev, FREAD | FWRITE, 0, curthread), EPERM);
	securelevel = level;
	EXPECT_EQ(cp->wcount, 0);
}

TEST_F(DevNode, TransfersAndIoctlsThroughTheNode)
{
	RamDisk *r = add_disk("ad", 0, 1 << 20);
	for (size_t i = 0; i < r->media.size(); i++)
		r->media[i] = (unsigned char)(i * 13);
	struct cdev *dev = node("ad0");
	ASSERT_NE(dev, nullptr);
	struct cdevsw *csw = dev->si_devsw;
	ASSERT_EQ(csw->d_open(dev, FREAD, 0, curthread), 0);

	unsigned char buf[1024];
	// The first row is two whole sectors. In the second the length 1000 is not a multiple of 512,
	// in the third the offset 100 is not, and each alone is enough for EINVAL.
	struct {
		off_t off;
		int count;
		int error;
	} cases[] = {{512, 1024, 0}, {512, 1000, EINVAL}, {100, 512, EINVAL}};
	for (auto &k : cases) {
		struct bio *bp = g_alloc_bio();
		bp->bio_cmd = BIO_READ;
		bp->bio_offset = k.off;
		bp->bio_length = k.count;
		bp->bio_bcount = k.count;
		bp->bio_data = (caddr_t)buf;
		// The strategy routine has no other argument, so it finds the node, and through it the
		// provider, from bio_dev.
		bp->bio_dev = dev;
		csw->d_strategy(bp);
		EXPECT_EQ(biowait(bp, "test"), k.error) << k.count;
		if (k.error == 0) {
			EXPECT_EQ(bp->bio_resid, 0);
			EXPECT_EQ(bp->bio_completed, 1024);
			EXPECT_EQ(memcmp(buf, &r->media[512], 1024), 0);
		} else {
			EXPECT_TRUE(bp->bio_flags & BIO_ERROR);
			// A refused transfer moved nothing, so the residue is the whole count.
			EXPECT_EQ(bp->bio_resid, k.count);
		}
		g_destroy_bio(bp);
	}

	u_int u = 0;
	off_t o = 0;
	EXPECT_EQ(csw->d_ioctl(dev, DIOCGSECTORSIZE, (caddr_t)&u, 0, curthread), 0);
	EXPECT_EQ(u, 512u);
	EXPECT_EQ(csw->d_ioctl(dev, DIOCGMEDIASIZE, (caddr_t)&o, 0, curthread), 0);
	EXPECT_EQ(o, 1 << 20);
	EXPECT_EQ(csw->d_ioctl(dev, DIOCGFWHEADS, (caddr_t)&u, 0, curthread), 0);
	EXPECT_EQ(u, 16u);
	EXPECT_EQ(csw->d_ioctl(dev, DIOCGFWSECTORS, (caddr_t)&u, 0, curthread), 0);
	EXPECT_EQ(u, 63u);
	// Set to -1 because the right answer is 0, which a routine that stored nothing would otherwise
	// seem to give.
	o = -1;
	EXPECT_EQ(csw->d_ioctl(dev, DIOCGFRONTSTUFF, (caddr_t)&o, 0, curthread), 0);
	EXPECT_EQ(o, 0);
	// The geometry is read from the disk at each request, so the change takes effect at once, and
	// zero heads count as not known: ENOENT rather than a value of 0.
	r->dp->d_fwheads = 0;
	EXPECT_EQ(csw->d_ioctl(dev, DIOCGFWHEADS, (caddr_t)&u, 0, curthread), ENOENT);
	// The disk has no ioctl routine of its own.
	EXPECT_EQ(csw->d_ioctl(dev, _IOR('d', 200, int), (caddr_t)&u, 0, curthread),
		  ENOIOCTL);
	EXPECT_EQ(csw->d_close(dev, FREAD, 0, curthread), 0);
}

int fake_dump(void *, void *, vm_offset_t, off_t, size_t) { return 0; }

TEST_F(DevNode, OnlyTheSuperuserSetsTheDumpDeviceAndRemovalClearsIt)
{
	RamDisk *r = add_disk("ad", 0, 1 << 20);
	r->dp->d_dump = fake_dump;
	struct cdev *dev = node("ad0");
	ASSERT_NE(dev, nullptr);
	struct cdevsw *csw = dev->si_devsw;
	ASSERT_EQ(csw->d_open(dev, FREAD, 0, curthread), 0);

	// A read-only opener without privilege may not aim the next panic
	// at this disk.
	struct ucred *cr = crget();
	cr->cr_uid = cr->cr_ruid = 1000;
	struct ucred *saved = curthread->td_ucred;
	curthread->td_ucred = cr;
	u_int on = 1;
	fake::dumper_calls = 0;
	EXPECT_EQ(csw->d_ioctl(dev, DIOCSKERNELDUMP, (caddr_t)&on, FREAD, curthread), EPERM);
	u_int off = 0;
	// Switching the dump device off needs the same privilege as setting it.
	EXPECT_EQ(csw->d_ioctl(dev, DIOCSKERNELDUMP, (caddr_t)&off, FREAD, curthread), EPERM);
	EXPECT_EQ(fake::dumper_calls, 0);
	// The thread gets its own credential back before the borrowed one is released, so it does not
	// point at freed memory.
	curthread->td_ucred = saved;
	crfree(cr);

	// Switching off with no device set is accepted and leaves the dumper empty; then the device is
	// set for the whole disk, from offset 0 over its full 1 MiB.
	EXPECT_EQ(csw->d_ioctl(dev, DIOCSKERNELDUMP, (caddr_t)&off, FREAD, curthread), 0);
	EXPECT_EQ(fake::dumper_set.dumper, nullptr);
	EXPECT_EQ(csw->d_ioctl(dev, DIOCSKERNELDUMP, (caddr_t)&on, FREAD, curthread), 0);
	EXPECT_EQ(fake::dumper_set.dumper, fake_dump);
	EXPECT_EQ(fake::dumper_set.priv, r->dp);
	EXPECT_EQ(fake::dumper_set.blocksize, 512u);
	EXPECT_EQ(fake::dumper_set.mediaoffset, 0);
	EXPECT_EQ(fake::dumper_set.mediasize, 1 << 20);
	EXPECT_TRUE(dev->si_flags & SI_DUMPDEV);

	// Removed while open: the node goes at once, the dump device with it,
	// and what still reaches the old node fails.
	dev_ref(dev);
	// The reference just taken keeps dev valid after its node is destroyed, so the fields can
	// still be read; dev_rel at the end returns it.
	remove_disk(r);
	EXPECT_EQ(node("ad0"), nullptr);
	EXPECT_EQ(fake::dumper_set.dumper, nullptr);
	EXPECT_EQ(dev->si_devsw, nullptr);
	// Called through the csw saved earlier, since the device's own pointer is null by now. This
	// stands for a caller that looked the node up before it went.
	EXPECT_EQ(csw->d_open(dev, FREAD, 0, curthread), ENXIO);
	EXPECT_EQ(csw->d_close(dev, FREAD, 0, curthread), ENXIO);
	EXPECT_TRUE(LIST_EMPTY(&g_dev_class.geom));
	dev_rel(dev);
}

} // namespace

namespace {

// Where the start routine leaves the request it received, so that the test can answer it when it
// chooses. Returned by reference so that both sides assign to the same pointer.
struct bio *&held()
{
	static struct bio *b;
	return b;
}

TEST_F(DevNode, TheFinalCloseWaitsForRequestsInFlightThenWarns)
{
	tmeth().start = [](struct bio *bp) { held() = bp; }; // never answered
	tgeom("slow");
	settle();
	static struct cdev *dev;
	dev = node("slow");
	ASSERT_NE(dev, nullptr);
	ASSERT_EQ(dev->si_devsw->d_open(dev, FREAD, 0, curthread), 0);
	static char buf[512];
	static int parent_done;
	// The first round answers the request while the close waits, the second lets the wait run out.
	// Each needs its own open, because the round before ended with the final close.
	for (int round = 0; round < 2; round++) {
		held() = nullptr;
		parent_done = 0;
		if (round == 1) {
			ASSERT_EQ(dev->si_devsw->d_open(dev, FREAD, 0, curthread), 0);
		}
		struct bio *bp = g_alloc_bio();
		bp->bio_cmd = BIO_READ;
		bp->bio_length = bp->bio_bcount = 512;
		bp->bio_data = buf;
		bp->bio_dev = dev;
		// Set when the answer to the held request has travelled back up to bp.
		bp->bio_done = [](struct bio *) { parent_done = 1; };
		dev->si_devsw->d_strategy(bp);
		settle();
		ASSERT_NE(held(), nullptr);
		static int closed;
		closed = -1;
		// The close sleeps while a request is outstanding, so it runs on a thread of its own and
		// the test moves the clock meanwhile.
		fake::KThread *k = fake::spawn("closer", 100, [] {
			closed = dev->si_devsw->d_close(dev, FREAD, 0, curthread);
		});
		fake::console.clear();
		settle();
		EXPECT_FALSE(fake::done(k)); // "gdevwclose"
		if (round == 0) {
			// Answered within the wait: no warning.
			held()->bio_completed = 512;
			g_io_deliver(held(), 0);
			// The waiting close looks again after a tenth of a second, so one such step is enough
			// for it to notice the answer.
			fake::tick(hz / 10);
			settle();
			EXPECT_TRUE(fake::done(k));
			EXPECT_EQ(fake::console, "");
		} else {
			// Never answered: ten seconds, a warning, and the close.
			for (int i = 0; i < 100 && !fake::done(k); i++) {
				// A hundred steps of a tenth of a second are the ten seconds named in the warning;
				// the loop ends sooner if the close has returned.
				fake::tick(hz / 10);
				settle();
			}
			EXPECT_TRUE(fake::done(k));
			EXPECT_EQ(fake::console,
				  "WARNING: Final close of geom_dev(slow) still has outstanding "
				  "I/O after 10 seconds. Completing close anyway, panic may "
				  "happen later.\n");
			// The answer arrives after the close has given up. It must still complete bp, and so
			// bp is destroyed only after this has settled.
			g_io_deliver(held(), 0);
			settle();
		}
		EXPECT_EQ(closed, 0);
		EXPECT_EQ(parent_done, 1);
		g_destroy_bio(bp);
	}
}

} // namespace
