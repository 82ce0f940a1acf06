// The partitioning classes over RAM disks: images written by sfdisk and
// sgdisk checked against `sfdisk -J`, hand-made tables the tools will not
// write, the slicer's access rules, hot spots and reconfiguration, and
// the tables that once overran or looped.

#include "file_bytes.h"
#include "geom_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "geom/geom_slice.h"
#include "sys/diskmbr.h"
#include "sys/disklabel.h"
#include "sys/endian.h"
#include "sys/file.h"
#include "sys/gpt.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/uuid.h"

extern "C" struct g_class g_mbr_class, g_mbrext_class, g_bsd_class, g_gpt_class;

using namespace gfix;

namespace {

struct Prov {
	std::string cls;
	off_t offset; // on the provider below
	off_t size;
};

class Slice : public Geom {
protected:
	void SetUp() override
	{
		Geom::SetUp();
		load(g_disk_class);
		load(g_mbr_class);
		load(g_mbrext_class);
		load(g_bsd_class);
		load(g_gpt_class);
		load(tclass());
	}
	// A disk whose medium is img from the start.
	RamDisk *disk(std::vector<unsigned char> img, u_int secsize = 512)
	{
		auto *r = new RamDisk;
		disks_.push_back(r);
		r->media = std::move(img);
		r->dp = disk_alloc();
		r->dp->d_name = "ad";
		r->dp->d_unit = 0;
		r->dp->d_strategy = ram_strategy;
		r->dp->d_open = ram_open;
		r->dp->d_close = ram_close;
		r->dp->d_sectorsize = secsize;
		r->dp->d_mediasize = (off_t)r->media.size();
		r->dp->d_maxsize = 65536;
		r->dp->d_drv1 = r;
		disk_create(r->dp, DISK_VERSION);
		settle();
		return r;
	}
	// Every slicer provider by name.
	std::map<std::string, Prov> slices()
	{
		std::map<std::string, Prov> m;
		g_topology_lock();
		struct g_class *mp;
		LIST_FOREACH(mp, &g_classes, class_) {
			if (mp->taste == nullptr || mp == &g_disk_class || mp == &g_dev_class)
				continue;
			struct g_geom *gp;
			LIST_FOREACH(gp, &mp->geom, geom) {
				auto *gsp = (struct g_slicer *)gp->softc;
				if (gsp == nullptr || (gp->flags & G_GEOM_WITHER))
					continue;
				struct g_provider *pp;
				LIST_FOREACH(pp, &gp->provider, provider)
					if (!(pp->flags & G_PF_WITHER))
						m[pp->name] = {mp->name, gsp->slices[pp->index].offset,
						    pp->mediasize};
			}
		}
		g_topology_unlock();
		return m;
	}
	int ngeoms(struct g_class &c)
	{
		int n = 0;
		struct g_geom *gp;
		LIST_FOREACH(gp, &c.geom, geom)
			n += !(gp->flags & G_GEOM_WITHER);
		return n;
	}
	struct g_consumer *open(const char *name, int r, int w, int e, int *error)
	{
		g_topology_lock();
		struct g_geom *gp = g_new_geomf(&tclass(), "c%d", ++nc_);
		struct g_consumer *cp = g_new_consumer(gp);
		EXPECT_EQ(g_attach(cp, g_provider_by_name(name)), 0) << name;
		*error = g_access(cp, r, w, e);
		g_topology_unlock();
		return cp;
	}
	void close(struct g_consumer *cp)
	{
		g_topology_lock();
		g_access(cp, -cp->rcount, -cp->wcount, -cp->ecount);
		g_topology_unlock();
	}
	// Closed and gone, so that a provider withered under it can go too.
	void drop(struct g_consumer *cp)
	{
		close(cp);
		g_topology_lock();
		struct g_geom *gp = cp->geom;
		g_detach(cp);
		g_destroy_consumer(cp);
		g_destroy_geom(gp);
		g_topology_unlock();
	}
};

// ---- tools ----

std::string tmpimg(off_t size)
{
	char path[] = "/tmp/geomsliceXXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(ftruncate(fd, size), 0);
	::close(fd);
	return path;
}
bool have(const char *tool)
{
	std::string c = std::string("command -v ") + tool + " >/dev/null 2>&1";
	return system(c.c_str()) == 0;
}
std::string run(const std::string &cmd)
{
	std::string out;
	FILE *f = popen(cmd.c_str(), "r");
	if (f == nullptr)
		return out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	pclose(f);
	return out;
}
std::vector<unsigned char> slurp(const std::string &path)
{
	return file_bytes(path);
}
// `sfdisk -J` flattened to "number start size type" lines.
struct OraclePart {
	int number;
	off_t start, size;
	std::string type;
};
std::vector<OraclePart> oracle(const std::string &img)
{
	std::string py = "import json,sys,re\n"
			 "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
			 "  n=re.search(r'(\\d+)$',p['node']).group(1)\n"
			 "  print(n,p['start'],p['size'],p['type'].lower())\n";
	std::ofstream("/tmp/geomslice_oracle.py") << py;
	std::istringstream in(run("sfdisk -J " + img + " | python3 /tmp/geomslice_oracle.py"));
	std::vector<OraclePart> v;
	OraclePart p;
	while (in >> p.number >> p.start >> p.size >> p.type)
		v.push_back(p);
	return v;
}

// ---- hand-made tables ----

void put_dos(std::vector<unsigned char> &img, off_t sector, int i, uint8_t flag, uint8_t typ,
    uint32_t start, uint32_t size)
{
	struct dos_partition dp = {flag, 0, 1, 0, typ, 0xfe, 0xff, 0xff, start, size};
	unsigned char *s = &img[(size_t)sector * 512];
	dos_partition_enc(s + DOSPARTOFF + 16 * i, &dp);
	s[510] = 0x55;
	s[511] = 0xaa;
}

struct disklabel mklabel(uint32_t secsize, std::vector<std::pair<uint32_t, uint32_t>> parts)
{
	struct disklabel dl = {};
	dl.d_magic = dl.d_magic2 = DISKMAGIC;
	dl.d_secsize = secsize;
	dl.d_npartitions = (uint16_t)parts.size();
	dl.d_bbsize = BBSIZE;
	for (size_t i = 0; i < parts.size(); i++) {
		dl.d_partitions[i].p_offset = parts[i].first;
		dl.d_partitions[i].p_size = parts[i].second;
		dl.d_partitions[i].p_fstype = 7;
	}
	return dl;
}
void put_label(std::vector<unsigned char> &img, off_t at, struct disklabel dl)
{
	bsd_disklabel_le_enc(&img[(size_t)at], &dl);
}

// A protective MBR and a primary header over entries (type, first, last).
struct GptEnt {
	struct uuid type;
	uint64_t first, last;
};
const struct uuid own_type = GPT_ENT_TYPE_FREEBSD;
const struct uuid linux_type = {0x0fc63daf, 0x8483, 0x4772, 0x8e, 0x79,
    {0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};
void le_uuid_put(unsigned char *p, const struct uuid &u)
{
	le32enc(p, u.time_low);
	le16enc(p + 4, u.time_mid);
	le16enc(p + 6, u.time_hi_and_version);
	p[8] = u.clock_seq_hi_and_reserved;
	p[9] = u.clock_seq_low;
	memcpy(p + 10, u.node, 6);
}
void put_gpt_header(std::vector<unsigned char> &img, off_t hdrlba, uint32_t count,
    uint32_t entsz, uint32_t hdrsize = 92)
{
	unsigned char *h = &img[(size_t)hdrlba * 512];
	memset(h, 0, 512);
	memcpy(h, GPT_HDR_SIG, 8);
	le32enc(h + 8, 0x10000);
	le32enc(h + GPT_HDR_OFF_SIZE, hdrsize);
	le64enc(h + 24, (uint64_t)hdrlba);
	le64enc(h + GPT_HDR_OFF_TABLE, 2);
	le32enc(h + GPT_HDR_OFF_ENTRIES, count);
	le32enc(h + GPT_HDR_OFF_ENTSZ, entsz);
	// A CRC over more than the sector is written over what is there.
	uint32_t n = hdrsize > 512 ? 512 : hdrsize;
	le32enc(h + GPT_HDR_OFF_CRC, crc32_raw(h, n, ~0U) ^ ~0U);
}
std::vector<unsigned char> gpt_image(std::vector<GptEnt> ents, uint32_t count = 128,
    uint32_t entsz = 128, off_t size = 4 << 20)
{
	std::vector<unsigned char> img((size_t)size, 0);
	put_dos(img, 0, 0, 0, DOSPTYP_PMBR, 1, (uint32_t)(size / 512 - 1));
	for (size_t i = 0; i < ents.size(); i++) {
		unsigned char *e = &img[1024 + i * entsz];
		le_uuid_put(e, ents[i].type);
		le64enc(e + GPT_ENT_OFF_START, ents[i].first);
		le64enc(e + GPT_ENT_OFF_END, ents[i].last);
	}
	put_gpt_header(img, 1, count, entsz);
	return img;
}

// ---- tests ----

TEST_F(Slice, SfdiskPrimaryAndLogicalPartitionsMatchItsOwnListing)
{
	if (!have("sfdisk") || !have("python3"))
		GTEST_SKIP() << "sfdisk or python3 missing";
	std::string img = tmpimg(32 << 20);
	std::string script = "label: dos\n"
			     "start=2048, size=4096, type=83\n"
			     "start=8192, size=8192, type=a5, bootable\n"
			     "start=20480, size=40960, type=f\n"
			     "start=22528, size=2048, type=83\n"
			     "start=26624, size=4096, type=7\n"
			     "start=32768, size=2048, type=83\n";
	std::ofstream(img + ".sf") << script;
	ASSERT_EQ(system(("sfdisk -q " + img + " < " + img + ".sf >/dev/null 2>&1").c_str()), 0);
	auto want = oracle(img);
	ASSERT_EQ(want.size(), 6u);
	disk(slurp(img));
	unlink(img.c_str());
	unlink((img + ".sf").c_str());

	auto got = slices();
	off_t ext = 0;
	for (auto &p : want)
		if (p.type == "f")
			ext = p.start * 512;
	for (auto &p : want) {
		std::string name = "ad0s" + std::to_string(p.number);
		ASSERT_TRUE(got.count(name)) << name;
		Prov &g = got[name];
		EXPECT_EQ(g.cls, p.number <= 4 ? "MBR" : "MBREXT") << name;
		// Logical partitions sit on the extended partition's provider.
		EXPECT_EQ(g.offset + (p.number > 4 ? ext : 0), p.start * 512) << name;
		EXPECT_EQ(g.size, p.size * 512) << name;
		int type = 0;
		struct g_consumer *cp;
		int error;
		cp = open(name.c_str(), 1, 0, 0, &error);
		EXPECT_EQ(g_getattr("MBR::type", cp, &type), 0);
		EXPECT_EQ(type, (int)strtol(p.type.c_str(), nullptr, 16)) << name;
	}
	EXPECT_EQ(got.size(), 6u);
}

TEST_F(Slice, SgdiskEntriesBecomeSOrPSlicesAsSfdiskListsThem)
{
	if (!have("sgdisk") || !have("sfdisk") || !have("python3"))
		GTEST_SKIP() << "sgdisk, sfdisk or python3 missing";
	std::string img = tmpimg(16 << 20);
	ASSERT_EQ(system(("sgdisk -n 1:2048:+1M -t 1:a500 -n 2:4096:+2M -t 2:8300 "
			  "-n 4:10240:+1M -t 4:a500 " + img + " >/dev/null 2>&1").c_str()),
	    0);
	auto want = oracle(img);
	ASSERT_EQ(want.size(), 3u);
	disk(slurp(img));
	unlink(img.c_str());

	auto got = slices();
	for (auto &p : want) {
		bool own = p.type == "516e7cb4-6ecf-11d6-8ff8-00022d09712b";
		std::string name = std::string("ad0") + (own ? "s" : "p") + std::to_string(p.number);
		ASSERT_TRUE(got.count(name)) << name;
		EXPECT_EQ(got[name].cls, "GPT");
		EXPECT_EQ(got[name].offset, p.start * 512) << name;
		EXPECT_EQ(got[name].size, p.size * 512) << name;
	}
	EXPECT_TRUE(got.count("ad0s1") && got.count("ad0p2") && got.count("ad0s4"));
	// The protective entry gives no MBR slices.
	EXPECT_EQ(ngeoms(g_mbr_class), 0);
}

TEST_F(Slice, RefusedMbrsLeaveTheDiskToTheLabelAtEitherPlace)
{
	struct {
		uint8_t end_head;
		off_t labelat;
		u_int secsize;
	} cases[] = {{0xff, 64, 512}, {0xfe, 512, 512}, {0xfe, 512, 2048}};
	for (auto &k : cases) {
		SCOPED_TRACE(k.labelat);
		std::vector<unsigned char> img(4 << 20, 0);
		struct dos_partition dp = {0x80, 0, 1, 0, DOSPTYP_386BSD, k.end_head, 0xff, 0xff,
		    0, 50000};
		dos_partition_enc(&img[DOSPARTOFF + 48], &dp);
		img[510] = 0x55;
		img[511] = 0xaa;
		put_label(img, k.labelat, mklabel(k.secsize, {{16, 64}, {0, 0}, {0, 2048}}));
		RamDisk *r = disk(img, k.secsize);
		auto got = slices();
		EXPECT_EQ(ngeoms(g_mbr_class), 0);
		ASSERT_TRUE(got.count("ad0a"));
		EXPECT_EQ(got["ad0a"].offset, 16 * (off_t)k.secsize);
		EXPECT_EQ(got["ad0c"].size, 2048 * (off_t)k.secsize);
		EXPECT_FALSE(got.count("ad0b"));
		remove_disk(r);
	}
}

TEST_F(Slice, MbrEntriesWithBadFlagsOrNoTypeOrProtectiveAreSkipped)
{
	std::vector<unsigned char> img(4 << 20, 0);
	put_dos(img, 0, 0, 0x01, 0x83, 64, 64);   // bad flag
	put_dos(img, 0, 1, 0x00, 0x00, 128, 64);  // no type
	put_dos(img, 0, 2, 0x80, 0x83, 256, 64);  // active, kept
	put_dos(img, 0, 3, 0x00, DOSPTYP_PMBR, 1, 100);
	disk(img);
	auto got = slices();
	EXPECT_EQ(got.size(), 1u);
	ASSERT_TRUE(got.count("ad0s3"));
	EXPECT_EQ(got["ad0s3"].offset, 256 * 512);
	// 0xEE beside an active 0x83: not a GPT disk.
	EXPECT_EQ(ngeoms(g_gpt_class), 0);
}

// Sector 0 must carry both signature bytes: entries without them, or
// with only one of the two, make no slices at all.
TEST_F(Slice, MbrEntriesWithoutBothSignatureBytesAreNoTable)
{
	for (int bad : {510, 511}) {
		SCOPED_TRACE(bad);
		std::vector<unsigned char> img(4 << 20, 0);
		put_dos(img, 0, 0, 0x80, 0x83, 64, 64);
		img[(size_t)bad] = 0;
		RamDisk *r = disk(img);
		EXPECT_EQ(ngeoms(g_mbr_class), 0);
		EXPECT_FALSE(slices().count("ad0s1"));
		remove_disk(r);
	}
}

TEST_F(Slice, LabelInsideASliceCountsFromTheDiskAndIsNotSeenTwice)
{
	std::vector<unsigned char> img(8 << 20, 0);
	put_dos(img, 0, 0, 0x80, DOSPTYP_386BSD, 63, 8000);
	put_label(img, 64 * 512, mklabel(512, {{63, 1000}, {1063, 1000}, {63, 8000}}));
	disk(img);
	auto got = slices();
	ASSERT_TRUE(got.count("ad0s1a"));
	EXPECT_EQ(got["ad0s1a"].offset, 0);
	EXPECT_EQ(got["ad0s1b"].offset, 1000 * 512);
	EXPECT_EQ(got["ad0s1c"].size, 8000 * 512);
	EXPECT_EQ(ngeoms(g_bsd_class), 1);

	// An unused entry keeping an offset below the slice is no range
	// at all: the label stands.
	std::vector<unsigned char> stale = img;
	put_label(stale, 64 * 512,
	    mklabel(512, {{63, 1000}, {1063, 1000}, {63, 8000}, {16, 0}}));
	remove_disk(disks_.back());
	disk(stale);
	got = slices();
	EXPECT_TRUE(got.count("ad0s1a"));
	EXPECT_EQ(got["ad0s1a"].offset, 0) << "the raw offset still counts";
	EXPECT_FALSE(got.count("ad0s1d"));

	// Label sector sizes the disk's 512 does not divide, or smaller: no
	// partitions.
	for (uint32_t secsize : {768u, 256u, 0u}) {
		std::vector<unsigned char> odd(8 << 20, 0);
		put_dos(odd, 0, 0, 0x80, DOSPTYP_386BSD, 63, 8000);
		put_label(odd, 64 * 512, mklabel(secsize, {{0, 100}, {0, 0}, {0, 1000}}));
		remove_disk(disks_.back());
		disk(odd);
		EXPECT_FALSE(slices().count("ad0s1a")) << secsize;
	}

	// A flipped checksum bit hides the label.
	std::vector<unsigned char> bad = img;
	bad[64 * 512 + 136] ^= 1;
	remove_disk(disks_.back());
	disk(bad);
	EXPECT_FALSE(slices().count("ad0s1a"));
	EXPECT_EQ(ngeoms(g_bsd_class), 0);
}

TEST_F(Slice, OverlappingSlotsAndTheDiskBelowFollowTheAccessRules)
{
	std::vector<unsigned char> img(8 << 20, 0);
	put_label(img, 512, mklabel(512, {{16, 2048}, {2048, 2048}, {0, 16384}, {8192, 64}}));
	disk(img);
	int error;
	struct g_consumer *c = open("ad0c", 1, 0, 1, &error);
	ASSERT_EQ(error, 0);
	struct g_consumer *a = open("ad0a", 1, 0, 0, &error);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(access(a, 0, 1, 0), EPERM);
	struct g_consumer *d = open("ad0d", 1, 1, 0, &error);
	EXPECT_EQ(error, EPERM) << "d overlaps c";
	close(c);
	EXPECT_EQ(access(a, 0, 1, 0), 0);
	struct g_consumer *b = open("ad0b", 0, 0, 1, &error);
	EXPECT_EQ(error, EPERM) << "b overlaps a, open for writing";
	// The disk itself is held exclusively while any slot is open.
	struct g_consumer *raw = open("ad0", 0, 1, 0, &error);
	EXPECT_EQ(error, EPERM);
	close(a);
	close(b);
	close(d);
	EXPECT_EQ(access(raw, 0, 1, 0), 0);
	close(raw);
}

// Reading a slot is never refused by what an overlapping slot holds; and
// the first open of any slot, whatever its kind, holds the disk below
// exclusively until the last slot closes, in any order.
TEST_F(Slice, ReadersOfOverlappingSlotsAndTheExclusiveHoldOnTheDisk)
{
	std::vector<unsigned char> img(8 << 20, 0);
	put_label(img, 512, mklabel(512, {{16, 2048}, {2048, 2048}, {0, 16384}, {8192, 64}}));
	disk(img);
	int error;
	struct Counts {
		int r, w, e;
	};
	for (const Counts &h : {Counts{1, 1, 0}, Counts{1, 0, 1}, Counts{0, 1, 1}}) {
		SCOPED_TRACE(::testing::Message() << "a held " << h.r << h.w << h.e);
		struct g_consumer *a = open("ad0a", h.r, h.w, h.e, &error);
		ASSERT_EQ(error, 0);
		struct g_consumer *b = open("ad0b", 1, 0, 0, &error);
		EXPECT_EQ(error, 0) << "b overlaps a, read only";
		drop(b);
		drop(a);
	}
	// The disk's writer spoils the label; its last close tastes it again.
	for (const Counts &h : {Counts{1, 0, 0}, Counts{0, 1, 0}, Counts{0, 0, 1}}) {
		SCOPED_TRACE(::testing::Message() << "d opened " << h.r << h.w << h.e);
		struct g_consumer *d = open("ad0d", h.r, h.w, h.e, &error);
		ASSERT_EQ(error, 0);
		struct g_consumer *raw = open("ad0", 0, 1, 0, &error);
		EXPECT_EQ(error, EPERM);
		drop(d);
		EXPECT_EQ(access(raw, 0, 1, 0), 0);
		settle();
		drop(raw);
		settle();
	}
	struct g_consumer *a = open("ad0a", 1, 0, 0, &error);
	ASSERT_EQ(error, 0);
	struct g_consumer *d = open("ad0d", 1, 0, 0, &error);
	ASSERT_EQ(error, 0);
	drop(a);
	struct g_consumer *raw = open("ad0", 0, 1, 0, &error);
	EXPECT_EQ(error, EPERM) << "d is still open";
	drop(d);
	EXPECT_EQ(access(raw, 0, 1, 0), 0);
	drop(raw);
	settle();
}

// A slicer of its own over a blank disk: one slot 1 MiB in, hot spots
// given in the disk's offsets with each action, the class's start hook
// and hot event, and the dump area the slot hands down.
int hook_answer;
std::vector<int> hook_cmds;
int hook_start(struct bio *bp)
{
	hook_cmds.push_back(bp->bio_cmd);
	if (hook_answer == EJUSTRETURN)
		g_io_deliver(bp, 0); // taken, and finished here
	return hook_answer;
}
std::vector<off_t> hot_seen;
void hot_event(void *arg, int flag)
{
	auto *bp = (struct bio *)arg;
	if (flag == EV_CANCEL)
		return;
	hot_seen.push_back(bp->bio_offset);
	g_slice_finish_hot(bp);
}
struct g_class slt_class = {"SLT", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}};

TEST_F(Slice, HotSpotActionsStartHookAndDumpAreaOfASlot)
{
	RamDisk *r = disk(std::vector<unsigned char>(4 << 20, 0));
	load(slt_class);
	const off_t base = 1 << 20, H = base + 8192;
	g_topology_lock();
	struct g_consumer *below;
	struct g_geom *gp =
	    g_slice_new(&slt_class, 2, g_provider_by_name("ad0"), &below, nullptr, 0, hook_start);
	ASSERT_NE(gp, nullptr);
	((struct g_slicer *)gp->softc)->hot = hot_event;
	EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, base, base, 512, "sl0"), 0);
	EXPECT_EQ(g_slice_config(gp, 2, G_SLICE_CONFIG_SET, 0, 512, 512, "sl2"), EINVAL);
	// Ranges read off a medium that no slot can have; an empty slot set empty.
	EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_SET, 0, -512, 512, "sl1"), EINVAL);
	EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_SET, INT64_MAX - 511, 1024, 512, "sl1"),
	    EINVAL);
	EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_SET, 4096, 0, 512, "sl1"), 0);
	EXPECT_EQ(g_provider_by_name("sl1"), nullptr);
	EXPECT_EQ(g_slice_conf_hot(gp, 0, H, 1024, G_SLICE_HOT_ALLOW, G_SLICE_HOT_DENY,
	    G_SLICE_HOT_START), 0);
	EXPECT_EQ(g_slice_conf_hot(gp, 1, H + 1024, 1024, G_SLICE_HOT_CALL, G_SLICE_HOT_DENY,
	    G_SLICE_HOT_CALL), 0);
	EXPECT_EQ(g_access(below, -1, 0, 0), 0);
	g_topology_unlock();
	settle();
	int error;
	struct g_consumer *c = open("sl0", 1, 1, 0, &error);
	ASSERT_EQ(error, 0);
	std::vector<unsigned char> buf(4096, 0x5a);
	const struct Row {
		int cmd;
		off_t off, len; // on the slot
		int hook;       // the start hook's answer
		int error;
		bool reaches;   // the disk sees it, at base + off
		size_t hooks, hots;
	} rows[] = {
	    {BIO_READ, 8192, 512, 0, 0, true, 0, 0},             // spot 0 allows reads
	    {BIO_DELETE, 8192, 512, 0, EROFS, false, 0, 0},      // and denies deletes
	    {BIO_WRITE, 7680, 512, 0, 0, true, 0, 0},            // ends where spot 0 begins
	    {BIO_WRITE, 7680, 1024, 0, 0, true, 1, 0},           // the hook lets it go on
	    {BIO_WRITE, 8192, 512, EIO, EIO, false, 1, 0},       // the hook's error
	    {BIO_WRITE, 8192, 512, EJUSTRETURN, 0, false, 1, 0}, // the hook took it
	    {BIO_READ, 9216, 512, 0, 0, true, 0, 1},             // spot 1: the hot event
	    {BIO_WRITE, 9216, 1024, 0, 0, true, 0, 1},
	    {BIO_DELETE, 9216, 512, 0, EROFS, false, 0, 0},
	    {BIO_WRITE, 10240, 512, 0, 0, true, 0, 0},           // begins where spot 1 ends
	    {BIO_READ, 8192, 2048, 0, 0, true, 0, 1},            // allowed by 0, then 1's event
	};
	for (const Row &w : rows) {
		SCOPED_TRACE(::testing::Message() << "cmd " << w.cmd << " at " << w.off << " len "
						  << w.len << " hook " << w.hook);
		hook_answer = w.hook;
		hook_cmds.clear();
		hot_seen.clear();
		size_t before = r->reqs.size();
		EXPECT_EQ(io(c, w.cmd, w.off, w.len, w.cmd == BIO_DELETE ? nullptr : buf.data()),
		    w.error);
		ASSERT_EQ(r->reqs.size(), before + (w.reaches ? 1 : 0));
		if (w.reaches) {
			EXPECT_EQ(r->reqs.back().offset, base + w.off);
		}
		EXPECT_EQ(hook_cmds.size(), w.hooks);
		EXPECT_EQ(hot_seen.size(), w.hots);
		if (w.hots != 0) {
			EXPECT_EQ(hot_seen[0], w.off);
		}
	}

	// The dump area: moved by the slot's offset and cut to its length;
	// the hook sees the request first and may take it.
	const struct {
		struct g_kerneldump in, out;
		int hook;
	} dumps[] = {
	    {{0, 8 << 20}, {base, base}, 0},
	    {{4096, 65536}, {base + 4096, 65536}, 0},
	    {{4096, 65536}, {4096, 65536}, EJUSTRETURN},
	};
	for (const auto &d : dumps) {
		struct g_kerneldump gkd = d.in;
		int len = sizeof gkd;
		hook_answer = d.hook;
		hook_cmds.clear();
		(void)g_io_getattr("GEOM::kerneldump", c, &len, &gkd); // the RAM disk dumps nowhere
		EXPECT_EQ(gkd.offset, d.out.offset);
		EXPECT_EQ(gkd.length, d.out.length);
		EXPECT_EQ(hook_cmds, std::vector<int>{BIO_GETATTR});
	}
	hook_answer = 0;
	drop(c);
}

// Whatever counts hold a slot open, it may grow but not shrink or move
// unless forced; check mode never changes it; forced to length 0 its
// provider is orphaned. A new slot's stripe offset counts from the disk's.
TEST_F(Slice, AnySlotHoldRefusesShrinkAndMove)
{
	disk(std::vector<unsigned char>(4 << 20, 0));
	load(slt_class);
	g_topology_lock();
	struct g_provider *disk_pp = g_provider_by_name("ad0");
	disk_pp->stripesize = 3072;
	disk_pp->stripeoffset = 512;
	struct g_consumer *below;
	struct g_geom *gp = g_slice_new(&slt_class, 1, disk_pp, &below, nullptr, 0, nullptr);
	ASSERT_NE(gp, nullptr);
	const off_t base = 1 << 20;
	EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, base, base, 512, "sl0"), 0);
	struct g_provider *slot = g_provider_by_name("sl0");
	EXPECT_EQ(slot->stripesize, 3072u);
	EXPECT_EQ(slot->stripeoffset, (512u + (u_int)(base % 3072)) % 3072);
	EXPECT_EQ(g_access(below, -1, 0, 0), 0);
	g_topology_unlock();
	settle();
	auto *gsp = (struct g_slicer *)gp->softc;
	struct Counts {
		int r, w, e;
	};
	for (const Counts &h : {Counts{1, 0, 0}, Counts{0, 1, 0}, Counts{0, 0, 1}, Counts{1, 1, 0},
		 Counts{0, 1, 1}, Counts{1, 1, 1}}) {
		SCOPED_TRACE(::testing::Message() << "held " << h.r << h.w << h.e);
		int error;
		struct g_consumer *c = open("sl0", h.r, h.w, h.e, &error);
		ASSERT_EQ(error, 0);
		g_topology_lock();
		EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, base, base - 512, 512, "sl0"), EBUSY);
		EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, base + 512, base, 512, "sl0"), EBUSY);
		EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_CHECK, base, base + 512, 512, "sl0"), 0);
		EXPECT_EQ(gsp->slices[0].length, base);
		EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, base, base + 512, 512, "sl0"), 0);
		EXPECT_EQ(c->provider->mediasize, base + 512);
		EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_FORCE, base, base, 512, "sl0"), 0);
		EXPECT_EQ(c->provider->mediasize, base);
		g_topology_unlock();
		drop(c);
	}
	int error;
	struct g_consumer *c = open("sl0", 1, 0, 0, &error);
	ASSERT_EQ(error, 0);
	int orphaned = tmeth().orphaned;
	g_topology_lock();
	EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_FORCE, base, 0, 512, "sl0"), 0);
	g_topology_unlock();
	settle();
	EXPECT_EQ(tmeth().orphaned, orphaned + 1);
	EXPECT_EQ(c->provider->error, ENXIO);
	drop(c);
	settle();
}

TEST_F(Slice, ReadsAreCutAtTheSlotAndWritesOverTheLabelReconfigure)
{
	std::vector<unsigned char> img(8 << 20, 0);
	put_label(img, 512, mklabel(512, {{16, 64}, {0, 0}, {0, 16384}}));
	for (size_t i = 0; i < 64 * 512; i++)
		img[16 * 512 + i] = (unsigned char)i;
	RamDisk *r = disk(img);
	int error;
	struct g_consumer *a = open("ad0a", 1, 0, 0, &error);
	ASSERT_EQ(error, 0);
	std::vector<unsigned char> buf(8192);
	off_t done = 0;
	EXPECT_EQ(io(a, BIO_READ, 64 * 512 - 4096, 8192, buf.data(), &done), 0);
	EXPECT_EQ(done, 4096);
	EXPECT_EQ(buf[0], (unsigned char)(64 * 512 - 4096));
	close(a);

	struct g_consumer *c = open("ad0c", 1, 1, 0, &error);
	ASSERT_EQ(error, 0);
	size_t before = r->reqs.size();
	EXPECT_EQ(io(c, BIO_DELETE, 0, 1024, nullptr), EROFS);
	std::vector<unsigned char> sec(1024, 0);
	EXPECT_EQ(io(c, BIO_WRITE, 0, 1024, sec.data()), EPERM) << "no label in it";
	EXPECT_EQ(r->reqs.size(), before) << "refused writes reach no driver";

	put_label(sec, 512, mklabel(512, {{16, 128}, {0, 0}, {0, 16384}}));
	EXPECT_EQ(io(c, BIO_WRITE, 0, 1024, sec.data()), 0);
	EXPECT_EQ(slices()["ad0a"].size, 128 * 512);
	EXPECT_EQ(r->media[512], sec[512]);
	close(c);
}

TEST_F(Slice, AnOpenSlotCannotShrinkOrMoveButItsUnchangedTableMayBeWritten)
{
	std::vector<unsigned char> img(4 << 20, 0);
	put_dos(img, 0, 0, 0, 0x83, 64, 64);
	put_dos(img, 0, 1, 0, 0x83, 256, 256);
	RamDisk *r = disk(img);
	int error;
	struct g_consumer *s2 = open("ad0s2", 1, 0, 0, &error);
	ASSERT_EQ(error, 0);
	struct g_provider *pp = g_provider_by_name("ad0s1");
	std::vector<unsigned char> sec(img.begin(), img.begin() + 512);
	put_dos(sec, 0, 0, 0, 0x83, 64, 128); // s1 grows
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCSMBR, sec.data(), FREAD, nullptr), EPERM);
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCSMBR, sec.data(), FWRITE, nullptr), 0);
	EXPECT_EQ(slices()["ad0s1"].size, 128 * 512);
	EXPECT_EQ(r->media[DOSPARTOFF + 12], 128);
	EXPECT_EQ(s2->provider->rcount, 1);
	put_dos(sec, 0, 1, 0, 0x83, 300, 256); // s2 moves
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCSMBR, sec.data(), FWRITE, nullptr), EBUSY);
	EXPECT_EQ(slices()["ad0s2"].offset, 256 * 512);
	close(s2);

	// Forced to length 0, the slot's provider goes.
	g_topology_lock();
	EXPECT_EQ(g_slice_config(pp->geom, 0, G_SLICE_CONFIG_FORCE, 0, 0, 512, "x"), 0);
	g_topology_unlock();
	settle();
	EXPECT_FALSE(slices().count("ad0s1"));
}

TEST_F(Slice, ExtendedChainsEndAtALoopOrThirtyTwoPartitions)
{
	struct {
		int records;
		bool loop;
		size_t want;
	} cases[] = {{3, false, 3}, {3, true, 3}, {1, true, 1}, {40, false, 32}};
	for (auto &k : cases) {
		SCOPED_TRACE(k.records);
		std::vector<unsigned char> img(8 << 20, 0);
		const uint32_t ext = 1024;
		put_dos(img, 0, 0, 0, DOSPTYP_EXT, ext, 8192);
		for (int i = 0; i < k.records; i++) {
			off_t rec = ext + 64 * i;
			put_dos(img, rec, 0, 0, 0x83, 8, 16);
			uint32_t next = (uint32_t)(64 * (i + 1));
			if (i == k.records - 1)
				next = k.loop ? 0 : 0xffffffff;
			if (next != 0xffffffff)
				put_dos(img, rec, 1, 0, DOSPTYP_EXT, next, 64);
		}
		RamDisk *r = disk(img);
		auto got = slices();
		size_t n = 0;
		for (auto &[name, p] : got)
			n += p.cls == "MBREXT";
		EXPECT_EQ(n, k.want);
		EXPECT_EQ(got["ad0s5"].offset, 8 * 512);
		remove_disk(r);
	}
}

// The boot flags of an extended record: sfdisk's bootable logical
// partition (0x80 in its record's first entry) is a slice; a first entry
// with another low bit set is passed over and the chain goes on, the
// numbers closing up; a link entry with any flag ends the chain.
TEST_F(Slice, ExtendedRecordFlagsPassAnEntryOrEndTheChain)
{
	if (!have("sfdisk") || !have("python3"))
		GTEST_SKIP() << "sfdisk or python3 missing";
	std::string img = tmpimg(32 << 20);
	std::string script = "label: dos\n"
			     "start=2048, size=2048, type=83\n"
			     "start=8192, size=40960, type=f\n"
			     "start=10240, size=2048, type=83, bootable\n"
			     "start=14336, size=2048, type=83\n"
			     "start=18432, size=2048, type=83\n";
	std::ofstream(img + ".sf") << script;
	ASSERT_EQ(system(("sfdisk -q " + img + " < " + img + ".sf >/dev/null 2>&1").c_str()), 0);
	ASSERT_NE(run("sfdisk -J " + img).find("\"bootable\": true"), std::string::npos);
	auto want = oracle(img);
	ASSERT_EQ(want.size(), 5u);
	std::vector<unsigned char> base = slurp(img);
	unlink(img.c_str());
	unlink((img + ".sf").c_str());
	// The first extended record, found from sector 0's second entry.
	const size_t ext = (size_t)le32dec(&base[DOSPARTOFF + 16 + 8]) * 512;
	ASSERT_EQ(ext, 8192u * 512);
	ASSERT_EQ(base[ext + DOSPARTOFF], 0x80) << "sfdisk's bootable flag";
	auto logical = [&](const std::vector<unsigned char> &m) {
		RamDisk *r = disk(m);
		std::vector<std::pair<std::string, off_t>> v;
		for (auto &[name, p] : slices())
			if (p.cls == "MBREXT")
				v.push_back({name, p.offset + (off_t)ext});
		remove_disk(r);
		return v;
	};
	using L = std::vector<std::pair<std::string, off_t>>;
	L all;
	for (auto &p : want)
		if (p.number > 4)
			all.push_back({"ad0s" + std::to_string(p.number), p.start * 512});
	EXPECT_EQ(logical(base), all);
	std::vector<unsigned char> m = base;
	m[ext + DOSPARTOFF] = 0x01;
	EXPECT_EQ(logical(m), (L{{"ad0s5", all[1].second}, {"ad0s6", all[2].second}}));
	m = base;
	m[ext + DOSPARTOFF + 16] = 0x80;
	EXPECT_EQ(logical(m), (L{all[0]}));
	// A record with one signature byte missing ends the chain before it.
	const size_t second = ext + (size_t)le32dec(&base[ext + DOSPARTOFF + 16 + 8]) * 512;
	for (size_t at : {second + 510, second + 511}) {
		m = base;
		m[at] = 0;
		EXPECT_EQ(logical(m), (L{all[0]})) << at - second;
	}
}

// Sector 0 seen again through a slice: a slice that starts at sector 0
// carries a label whose partition covers it from its start; tasting that
// partition finds the disk's own sector 0, whose digest the slice below
// answers, and makes no slices of it.
TEST_F(Slice, TheSameSectorZeroSeenThroughASliceMakesNoSlices)
{
	std::vector<unsigned char> img(8 << 20, 0);
	put_dos(img, 0, 0, 0x80, DOSPTYP_386BSD, 0, 8000);
	put_label(img, 512, mklabel(512, {{16, 1000}, {0, 0}, {0, 8000}}));
	// Partition a starts with a table of its own: a different sector,
	// answered by no slice below, so it is sliced.
	put_dos(img, 16, 0, 0x00, 0x83, 8, 100);
	disk(img);
	auto got = slices();
	ASSERT_TRUE(got.count("ad0s1")) << got.size();
	ASSERT_TRUE(got.count("ad0s1c"));
	for (auto &[name, p] : got)
		EXPECT_EQ(name.find("ad0s1c"), name == "ad0s1c" ? 0 : std::string::npos) << name;
	ASSERT_TRUE(got.count("ad0s1as1"));
	EXPECT_EQ(got["ad0s1as1"].offset, 8 * 512);
}

TEST_F(Slice, GptHeadersThatWouldOverrunAreRefusedAndBadEntriesSkipped)
{
	std::vector<GptEnt> two = {{own_type, 34, 100}, {linux_type, 200, 299}};
	struct {
		const char *what;
		std::vector<unsigned char> img;
		size_t want;
	} cases[] = {
	    {"good", gpt_image(two), 2},
	    {"entries below 128 bytes", gpt_image(two, 128, 64), 0},
	    {"count times size wraps", gpt_image(two, 0x02000001, 0x80), 0},
	    {"entry table crc ignored", gpt_image(two), 2},
	    {"negative and overflowing ranges",
		gpt_image({{own_type, 50, 40}, {linux_type, 1ULL << 62, (1ULL << 62) + 10},
		    {linux_type, 300, 309}}),
		1},
	};
	// The entry table's CRC field is nonsense in every image; the header
	// CRC is right.
	for (auto &k : cases) {
		SCOPED_TRACE(k.what);
		RamDisk *r = disk(k.img);
		size_t n = 0;
		for (auto &[name, p] : slices())
			n += p.cls == "GPT";
		EXPECT_EQ(n, k.want);
		remove_disk(r);
	}
	// A header covering more than its sector.
	auto img = gpt_image(two);
	put_gpt_header(img, 1, 128, 128, 600);
	RamDisk *r = disk(img);
	EXPECT_EQ(ngeoms(g_gpt_class), 0);
	remove_disk(r);
	// Only the backup header at the end is valid.
	img = gpt_image(two);
	off_t last = (off_t)img.size() / 512 - 1;
	put_gpt_header(img, last, 128, 128);
	memset(&img[512], 0, 512);
	r = disk(img);
	EXPECT_EQ(ngeoms(g_gpt_class), 0);
	remove_disk(r);
}

TEST_F(Slice, GptNamesTypesAndConfigurationText)
{
	disk(gpt_image({{linux_type, 34, 100}, {}, {}, {own_type, 200, 299}}));
	auto got = slices();
	ASSERT_TRUE(got.count("ad0p1"));
	ASSERT_TRUE(got.count("ad0s4"));
	EXPECT_EQ(got["ad0s4"].size, 100 * 512);
	struct g_provider *pp = g_provider_by_name("ad0s4");
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	g_topology_lock();
	pp->geom->dumpconf(sb, nullptr, pp->geom, nullptr, pp);
	pp->geom->dumpconf(sb, "  ", pp->geom, nullptr, pp);
	g_topology_unlock();
	sbuf_finish(sb);
	EXPECT_STREQ(sbuf_data(sb),
	    " i 3 o 102400 ty 516e7cb4-6ecf-11d6-8ff8-00022d09712b"
	    "  <index>3</index>\n  <length>51200</length>\n  <seclength>100</seclength>\n"
	    "  <offset>102400</offset>\n  <secoffset>200</secoffset>\n"
	    "  <type>516e7cb4-6ecf-11d6-8ff8-00022d09712b</type>\n");
	sbuf_delete(sb);
}

TEST_F(Slice, BootAreaOperationsRefuseALabelOutsideTheBootArea)
{
	// With 8192-byte sectors the label sits at 8192.
	std::vector<unsigned char> img(8 << 20, 0);
	put_label(img, 8192, mklabel(8192, {{2, 16}, {0, 0}, {0, 1024}}));
	disk(img, 8192);
	struct g_provider *pp = g_provider_by_name("ad0a");
	ASSERT_NE(pp, nullptr);
	std::vector<unsigned char> boot(BBSIZE, 0);
	void *uaddr = boot.data();
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCBSDBB, &uaddr, FWRITE, nullptr), EINVAL);
	struct disklabel dl;
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCGDINFO, &dl, FREAD, nullptr), 0);
	EXPECT_EQ(dl.d_secsize, 8192u);
	EXPECT_EQ(dl.d_partitions[0].p_offset, 2u);
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCSDINFO, &dl, FREAD, nullptr), EPERM);
}

TEST_F(Slice, LabelAndBootAreaWritesAtTheAlternativePlaceCarryTheirSum)
{
	// A disk labelled directly: the refused sector 0 and the label at 64.
	std::vector<unsigned char> img(4 << 20, 0);
	struct dos_partition bogus = {0x80, 0, 1, 0, DOSPTYP_386BSD, 0xff, 0xff, 0xff, 0, 50000};
	dos_partition_enc(&img[DOSPARTOFF + 48], &bogus);
	img[510] = 0x55;
	img[511] = 0xaa;
	put_label(img, 64, mklabel(512, {{16, 64}, {0, 0}, {0, 8192}}));
	RamDisk *r = disk(img);
	int error;
	struct g_consumer *c = open("ad0c", 1, 1, 0, &error);
	ASSERT_EQ(error, 0);
	struct g_provider *pp = c->provider;
	auto sum_ok = [&] {
		uint64_t sum = 0;
		for (int i = 0; i < 63; i++)
			sum += le64dec(&r->media[8 * i]);
		return sum == le64dec(&r->media[504]);
	};

	struct disklabel dl = mklabel(512, {{16, 128}, {0, 0}, {0, 8192}});
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCSDINFO, &dl, FWRITE, nullptr), 0);
	EXPECT_EQ(slices()["ad0a"].size, 128 * 512);
	EXPECT_EQ(le32dec(&r->media[64 + 148]), 64u) << "set only: nothing written";
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCWDINFO, &dl, FWRITE, nullptr), 0);
	EXPECT_EQ(le32dec(&r->media[64 + 148]), 128u);
	EXPECT_TRUE(sum_ok());
	dl.d_npartitions = 9;
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCSDINFO, &dl, FWRITE, nullptr), EINVAL);
	// A sector count times a sector size that no byte offset holds is
	// refused, in a listed entry and in one beyond the count (which the
	// image carries, and which a boot area brings in).
	struct disklabel huge = mklabel(0xfffffe00u, {{0xffffffffu, 1}, {0, 0}, {0, 8}});
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCSDINFO, &huge, FWRITE, nullptr), EINVAL);
	EXPECT_EQ(slices()["ad0a"].size, 128 * 512);
	std::vector<unsigned char> over(BBSIZE, 0);
	put_label(over, 64, mklabel(0xfffffe00u, {{0, 0}, {0, 0}, {0, 8}}));
	le32enc(&over[64 + 148 + 16 * 5], 1);              // p_size
	le32enc(&over[64 + 148 + 16 * 5 + 4], 0xffffffffu); // p_offset
	void *overp = over.data();
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCBSDBB, &overp, FWRITE, nullptr), EINVAL);
	EXPECT_EQ(slices()["ad0a"].size, 128 * 512);
	EXPECT_EQ(le32dec(&r->media[64 + 148]), 128u) << "nothing written";

	// A boot area whose label moves partition a.
	std::vector<unsigned char> boot(BBSIZE, 0x5a);
	put_label(boot, 64, mklabel(512, {{32, 64}, {0, 0}, {0, 8192}}));
	void *uaddr = boot.data();
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCBSDBB, &uaddr, FREAD, nullptr), EPERM);
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCBSDBB, &uaddr, FWRITE, nullptr), 0);
	EXPECT_EQ(slices()["ad0a"].offset, 32 * 512);
	EXPECT_EQ(r->media[4096], 0x5a);
	EXPECT_TRUE(sum_ok());
	// A boot area without a valid label is refused and not written.
	std::vector<unsigned char> junk(BBSIZE, 0x11);
	uaddr = junk.data();
	EXPECT_EQ(pp->geom->ioctl(pp, DIOCBSDBB, &uaddr, FWRITE, nullptr), EINVAL);
	EXPECT_EQ(r->media[4096], 0x5a);
	close(c);
}

TEST(Uuid, TextFormAndLittleEndianDecoding)
{
	char buf[UUID_TEXT_SIZE];
	struct uuid u = {};
	snprintf_uuid(buf, sizeof buf, &u);
	EXPECT_STREQ(buf, "00000000-0000-0000-0000-000000000000");
	const unsigned char raw[16] = {0xb4, 0x7c, 0x6e, 0x51, 0xcf, 0x6e, 0xd6, 0x11, 0x8f, 0xf8,
	    0x00, 0x02, 0x2d, 0x09, 0x71, 0x2b};
	le_uuid_dec(raw, &u);
	EXPECT_EQ(u.time_low, 0x516e7cb4u);
	snprintf_uuid(buf, sizeof buf, &u);
	EXPECT_STREQ(buf, "516e7cb4-6ecf-11d6-8ff8-00022d09712b");
}

} // namespace
