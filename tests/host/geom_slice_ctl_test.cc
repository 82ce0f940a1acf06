// The partitioning classes' control verbs: "write MBR" of "MBR" and the
// label verbs of "BSD", called as the control device's dispatcher calls
// them, with parameters already in kernel memory.

#include "geom_fixture.h"

#include "geom/geom_ctl.h"
#include "geom/geom_slice.h"
#include "sys/diskmbr.h"
#include "sys/disklabel.h"
#include "sys/endian.h"
#include "sys/sbuf.h"

// Each test builds a disk image in memory, lets the classes slice it, then sends verbs to a
// class's ctlreq and compares the error text, the providers and the bytes on the medium. put_dos()
// and label() make the tables, SliceCtl::disk() puts the image under a disk and waits for the
// tasting, and Req gathers the parameters and runs a verb. The medium is checked as well as the
// providers, since an accepted table has to reach both.
extern "C" struct g_class g_mbr_class, g_bsd_class;

using namespace gfix;

namespace {

// A request whose parameters were copied in.
struct Req {
	std::vector<gctl_req_arg> args;
	// names, values and flags share one index per parameter, in the order of the add() calls.
	std::vector<std::string> names;
	std::vector<std::vector<unsigned char>> values;
	struct gctl_req req = {};
	void add(const char *name, const void *v, int len, int flag = GCTL_PARAM_RD)
	{
		names.emplace_back(name);
		flags.push_back(flag);
		values.emplace_back((const unsigned char *)v, (const unsigned char *)v + len);
	}
	void text(const char *name, const char *v)
	{
		add(name, v, (int)strlen(v) + 1, GCTL_PARAM_RD | GCTL_PARAM_ASCII);
	}
	// A zeroed buffer for the verb to fill; the answer is read back from values at the parameter's
	// index.
	void wr(const char *name, int len)
	{
		std::vector<unsigned char> z((size_t)len, 0);
		add(name, z.data(), len);
		flags.back() = GCTL_PARAM_RW;
	}
	std::vector<int> flags;
	std::string run(struct g_class &c, const char *verb)
	{
		// Rebuilt on each run, because the entries point into names and values, whose storage an
		// add() may move.
		args.clear();
		for (size_t i = 0; i < names.size(); i++) {
			gctl_req_arg a = {};
			a.nlen = (u_int)names[i].size() + 1;
			a.name = (char *)names[i].c_str();
			a.flag = flags[i] | GCTL_PARAM_NAMEKERNEL |
			    GCTL_PARAM_VALUEKERNEL;
			a.len = (int)values[i].size();
			a.kvalue = values[i].data();
			args.push_back(a);
		}
		req.narg = (u_int)args.size();
		req.arg = args.data();
		req.serror = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
		g_topology_lock();
		c.ctlreq(&req, &c, verb);
		g_topology_unlock();
		// An sbuf the verb left unfinished counts as success and gives the empty string.
		std::string err = sbuf_done(req.serror) ? sbuf_data(req.serror) : "";
		sbuf_delete(req.serror);
		return err;
	}
};

class SliceCtl : public Geom {
protected:
	void SetUp() override
	{
		Geom::SetUp();
		// The classes go in before any disk exists, so that they are there to taste it.
		load(g_disk_class);
		load(g_mbr_class);
		load(g_bsd_class);
		load(tclass());
	}
	RamDisk *disk(std::vector<unsigned char> img)
	{
		auto *r = new RamDisk;
		disks_.push_back(r);
		// Tasting reads the medium, so the image must be in place before disk_create().
		r->media = std::move(img);
		r->dp = disk_alloc();
		r->dp->d_name = "ad";
		r->dp->d_unit = 0;
		r->dp->d_strategy = ram_strategy;
		r->dp->d_open = ram_open;
		r->dp->d_close = ram_close;
		r->dp->d_sectorsize = 512;
		r->dp->d_mediasize = (off_t)r->media.size();
		r->dp->d_maxsize = 65536;
		r->dp->d_drv1 = r;
		disk_create(r->dp, DISK_VERSION);
		settle();
		return r;
	}
};

// start and size are in sectors; i runs from 0 to 3, as entry 3 ends at byte 510, where the
// signature begins.
void put_dos(unsigned char *s, int i, uint8_t typ, uint32_t start, uint32_t size)
{
	struct dos_partition dp = {0, 0, 1, 0, typ, 0xfe, 0xff, 0xff, start, size};
	dos_partition_enc(s + DOSPARTOFF + 16 * i, &dp);
	s[510] = 0x55;
	s[511] = 0xaa;
}

// Pairs are (offset, size) in sectors, at most 8 of them. Offsets count from the start of the
// disk: in a slice at sector 64, {64, 100} begins at the slice's first byte.
std::vector<unsigned char> label(std::vector<std::pair<uint32_t, uint32_t>> parts)
{
	struct disklabel dl = {};
	dl.d_magic = dl.d_magic2 = DISKMAGIC;
	dl.d_secsize = 512;
	dl.d_npartitions = (uint16_t)parts.size();
	for (size_t i = 0; i < parts.size(); i++) {
		dl.d_partitions[i].p_offset = parts[i].first;
		dl.d_partitions[i].p_size = parts[i].second;
	}
	std::vector<unsigned char> raw(276, 0);
	bsd_disklabel_le_enc(raw.data(), &dl);
	return raw;
}

TEST_F(SliceCtl, WriteMbrChecksItsArgumentsAndRewritesSectorZero)
{
	std::vector<unsigned char> img(4 << 20, 0);
	put_dos(img.data(), 0, 0x83, 64, 64);
	RamDisk *r = disk(img);
	std::vector<unsigned char> sec(1024, 0);
	put_dos(sec.data(), 0, 0x83, 64, 64);
	put_dos(sec.data(), 1, 0x83, 256, 128);
	// Byte 600 lies in the second sector, so only a write of all 1024 bytes carries it to the
	// medium.
	sec[600] = 0x77;

	struct {
		const char *geom;
		const char *verb;
		int len;
		const char *error;
	} cases[] = {
	    {nullptr, "write MBR", 512, "Geom not found"},
	    {"ad0", "read MBR", 512, "Unknown verb"},
	    {"ad0", nullptr, 512, "Unknown verb"},
	    {"ad0", "write MBR", 0, "Missing data argument"},
	    {"ad0", "write MBR", 700, "Wrong request length"},
	    {"ad0", "write MBR", 1024, ""},
	};
	// The refused rows come first; only the last one may create ad0s2, which the image lacks.
	for (auto &k : cases) {
		SCOPED_TRACE(k.error);
		Req q;
		if (k.geom != nullptr)
			q.text("geom", k.geom);
		if (k.len != 0)
			q.add("data", sec.data(), k.len);
		EXPECT_EQ(q.run(g_mbr_class, k.verb), k.error);
	}
	ASSERT_NE(g_provider_by_name("ad0s2"), nullptr);
	EXPECT_EQ(g_provider_by_name("ad0s2")->mediasize, 128 * 512);
	EXPECT_EQ(r->media[600], 0x77) << "the whole image is written";

	// A table moving an open slice is refused and not written.
	struct g_consumer *cp = tconsumer(g_provider_by_name("ad0s1"), 1, 0, 0);
	// Entry 0 would move from sector 64 to 100 while ad0s1 is held open for reading.
	put_dos(sec.data(), 0, 0x83, 100, 64);
	Req q;
	q.text("geom", "ad0");
	q.add("data", sec.data(), 512);
	EXPECT_EQ(q.run(g_mbr_class, "write MBR"), "conflict with open slices");
	EXPECT_EQ(le32dec(&r->media[DOSPARTOFF + 8]), 64u);
	access(cp, -1, 0, 0);
}

TEST_F(SliceCtl, LabelVerbsReadTheSliceOffsetAndWriteLabelAndBootArea)
{
	std::vector<unsigned char> img(4 << 20, 0);
	put_dos(img.data(), 0, DOSPTYP_386BSD, 64, 4096);
	auto raw = label({{64, 100}, {0, 0}, {64, 4096}});
	// The label sits in the slice's second sector, 64 + 1 on the disk.
	memcpy(&img[65 * 512], raw.data(), raw.size());
	RamDisk *r = disk(img);
	ASSERT_NE(g_provider_by_name("ad0s1a"), nullptr);

	Req ro;
	ro.text("geom", "ad0s1");
	ro.wr("mbroffset", 8);
	EXPECT_EQ(ro.run(g_bsd_class, "read mbroffset"), "");
	// Index 1 is "mbroffset", added after "geom"; the answer is in bytes, 64 * 512 = 32768.
	EXPECT_EQ(le64dec(ro.values[1].data()), 64u * 512);

	auto bigger = label({{64, 200}, {0, 0}, {64, 4096}});
	Req wl;
	wl.text("geom", "ad0s1");
	wl.add("label", bigger.data(), 276);
	EXPECT_EQ(wl.run(g_bsd_class, "write label"), "");
	EXPECT_EQ(g_provider_by_name("ad0s1a")->mediasize, 200 * 512);
	EXPECT_EQ(memcmp(&r->media[65 * 512], bigger.data(), 276), 0);

	Req shortl;
	shortl.text("geom", "ad0s1");
	shortl.add("label", bigger.data(), 200);
	EXPECT_EQ(shortl.run(g_bsd_class, "write label"), "Wrong length label argument");

	// The boot area spans the label's place at byte 512 with 0x42, so the label survives only if
	// the verb keeps it; byte 4096 lies past the label and shows that the rest was written.
	std::vector<unsigned char> boot(BBSIZE, 0x42);
	Req wb;
	wb.text("geom", "ad0s1");
	wb.add("bootcode", boot.data(), BBSIZE);
	EXPECT_EQ(wb.run(g_bsd_class, "write bootcode"), "");
	EXPECT_EQ(r->media[64 * 512 + 4096], 0x42);
	EXPECT_EQ(memcmp(&r->media[65 * 512], bigger.data(), 276), 0) << "label kept";

	Req bad;
	bad.text("geom", "ad0s1");
	EXPECT_EQ(bad.run(g_bsd_class, "frobnicate"), "Unknown verb parameter");
}

} // namespace
