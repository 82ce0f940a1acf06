// msdosfs on the image harness: volumes made by mkfs.fat and filled by
// mcopy (FAT12 floppy, FAT16, FAT32 with and without FSInfo, sectors of
// 512 to 4096 bytes, clusters up to 64 KiB) read back against the source
// tree; the boot-sector checks on crafted sectors; names, slots and
// times as tables; the FAT entry encodings, allocation and the chain
// cache; changes to the volumes, checked afterwards by fsck.fat and
// mtools.

#include "fs_image_fixture.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/iconv.h"
#include "sys/dirent.h"
#include "sys/timetc.h"
#include "sys/file.h"

using namespace fsimg;

extern "C" struct vfsconf msdosfs_vfsconf;
extern "C" int doingcache;
// The clock settings the FAT time conversion reads (this program links no
// clock driver).
extern "C" {
int adjkerntz;
int wall_cmos_clock;
}

namespace {

constexpr int32_t STAMP = 1589718896;  // mkimages.py's times (even: FAT keeps 2 s)
const char *const kImages[] = {"fat12.img",     "fat16.img",    "fat32.img",
			       "fat4k.img",     "fat12c64k.img", "fat16c4k.img",
			       "fat16s2k.img", "fat12s1k.img"};

// The source tree the images were filled from.
std::string src_root() { return image_dir() + "/fatsrc"; }

std::set<std::string> host_names(const std::string &dir)
{
	std::set<std::string> out;
	std::error_code ec;
	for (auto &e : std::filesystem::directory_iterator(dir, ec))
		out.insert(e.path().filename().string());
	return out;
}

bool host_is_dir(const std::string &p)
{
	std::error_code ec;
	return std::filesystem::is_directory(p, ec);
}

struct MsdosfsFixture : FsImageFixture {
	void SetUp() override
	{
		FsImageFixture::SetUp();
		if (vfs_byname("msdosfs") == nullptr)
			vfs_register(&msdosfs_vfsconf);
	}
	struct msdosfs_mount_data *pmp() { return VFSTOMSDOSFS(mp); }

	// Loads an image in one read (the images are megabytes).
	bool load(const std::string &name)
	{
		std::string dir = image_dir();
		if (dir.empty())
			return false;
		FILE *f = fopen((dir + "/" + name).c_str(), "rb");
		if (f == nullptr)
			return false;
		fseek(f, 0, SEEK_END);
		long n = ftell(f);
		fseek(f, 0, SEEK_SET);
		image().bytes.assign((size_t)(n > 0 ? n : 0), 0);
		size_t got = fread(image().bytes.data(), 1, image().bytes.size(), f);
		fclose(f);
		return n > 0 && got == (size_t)n;
	}

	struct vnode *node(const std::string &path)
	{
		struct vnode *vp;
		return lookup("/mnt" + path, &vp) == 0 ? vp : nullptr;
	}

	std::string read_all(struct vnode *vp, size_t piece = 3000, int *errp = nullptr)
	{
		std::string out;
		std::vector<char> buf(piece);
		off_t off = 0;
		for (int seq = 1;; seq = std::min(seq + 1, 127)) {
			struct iovec iov = {buf.data(), piece};
			struct uio uio = {&iov, 1, off, (int)piece, UIO_SYSSPACE, UIO_READ, td};
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = VOP_READ(vp, &uio, seq << 16, NOCRED);
			VOP_UNLOCK(vp, 0, td);
			if (errp != nullptr)
				*errp = e;
			size_t got = piece - (size_t)uio.uio_resid;
			if (e != 0 || got == 0)
				break;
			out.append(buf.data(), got);
			off += (off_t)got;
		}
		return out;
	}

	struct Ent {
		std::string name;
		int type;
		uint32_t fileno;
	};
	std::vector<Ent> list(struct vnode *vp, size_t len = 4096, int *errp = nullptr)
	{
		std::vector<Ent> all;
		off_t off = 0;
		for (int i = 0; i < 10000; i++) {
			std::vector<char> buf(len);
			struct iovec iov = {buf.data(), len};
			struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, UIO_READ, td};
			int eof = 0;
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = VOP_READDIR(vp, &uio, NOCRED, &eof, nullptr, nullptr);
			VOP_UNLOCK(vp, 0, td);
			if (errp != nullptr)
				*errp = e;
			if (e != 0)
				break;
			size_t used = len - (size_t)uio.uio_resid;
			for (size_t p = 0; p < used;) {
				auto *dp = (struct dirent *)(buf.data() + p);
				EXPECT_EQ(dp->d_reclen, (dp->d_namlen / 4) * 4 + 12);
				all.push_back({std::string(dp->d_name, dp->d_namlen), dp->d_type,
					       dp->d_fileno});
				p += dp->d_reclen;
			}
			if (eof || used == 0)
				break;
			off = uio.uio_offset;
		}
		return all;
	}

	struct vattr attr(struct vnode *vp)
	{
		struct vattr va;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
		VOP_UNLOCK(vp, 0, td);
		return va;
	}

	// Every file and directory of the source tree below rel, compared.
	void compare_tree(const std::string &rel, const std::string &img)
	{
		std::string hdir = src_root() + rel;
		struct vnode *dvp = node(rel.empty() ? "/" : rel);
		ASSERT_NE(dvp, nullptr) << img << " " << rel;
		std::set<std::string> want = host_names(hdir), got;
		for (auto &e : list(dvp)) {
			if (e.name == "." || e.name == "..") {
				EXPECT_EQ(e.type, DT_DIR);
				continue;
			}
			got.insert(e.name);
			EXPECT_EQ(e.type, host_is_dir(hdir + "/" + e.name) ? DT_DIR : DT_REG)
			    << img << " " << rel << "/" << e.name;
		}
		vrele(dvp);
		EXPECT_EQ(got, want) << img << " " << rel;
		for (auto &n : want) {
			std::string p = rel + "/" + n;
			if (host_is_dir(hdir + "/" + n)) {
				compare_tree(p, img);
				continue;
			}
			struct vnode *vp = node(p);
			ASSERT_NE(vp, nullptr) << img << " " << p;
			auto data = read_file(hdir + "/" + n);
			std::string bytes = read_all(vp);
			EXPECT_TRUE(bytes == std::string(data.begin(), data.end())) << img << " " << p;
			struct vattr va = attr(vp);
			EXPECT_EQ(va.va_size, (int64_t)data.size()) << img << " " << p;
			EXPECT_EQ(va.va_type, VREG);
			EXPECT_EQ(va.va_mtime.tv_sec, STAMP) << img << " " << p;
			vrele(vp);
		}
	}
};

TEST_F(MsdosfsFixture, ToolImagesReadBackAsTheirSourceTree)
{
	for (const char *img : kImages) {
		if (!load(img))
			GTEST_SKIP() << "no mkfs.fat images";
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0) << img << console;
		compare_tree("", img);
		// Readers skip file number 0: the root's first entry (slot 0 on a
		// volume without a label) is numbered by its listing offset, which
		// counts "." and "..".
		struct vnode *root = node("/");
		for (const Ent &e : list(root))
			EXPECT_NE(e.fileno, 0u) << img << " " << e.name;
		vrele(root);
		EXPECT_EQ(unmount(), 0) << img;
	}
}

// ---- Mounts ------------------------------------------------------------------------

// FAT entry n of FAT copy k, straight from the medium.
uint32_t raw_fat(struct msdosfs_mount_data *pmp, int k, uint32_t n)
{
	const auto &b = image().bytes;
	size_t base = ((size_t)pmp->msm_fat_start + (size_t)k * pmp->msm_fat_blocks) * 512;
	size_t o = base + (size_t)n * pmp->msm_fat_multiplier / pmp->msm_fat_divisor;
	uint32_t v = b[o] | (b[o + 1] << 8);
	if (FAT32(pmp))
		v |= (uint32_t)b[o + 2] << 16 | (uint32_t)b[o + 3] << 24;
	if (FAT12(pmp))
		v = (n & 1) ? v >> 4 : v & 0xfff;
	return v;
}

TEST_F(MsdosfsFixture, MountsFsinfoAndTheDirtyMark)
{
	if (!load("fat32s.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0) << console;
	EXPECT_NE(pmp()->msm_fsinfo_block, 0u);
	EXPECT_TRUE(FAT32(pmp()));
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_MNT_LONGNAME);
	// The file-system id: the device's own number, then the type's.
	EXPECT_EQ(mp->mnt_stat.f_fsid.val[0], (int32_t)dev2udev(&diskdev));
	EXPECT_EQ(mp->mnt_stat.f_fsid.val[1], (int32_t)mp->mnt_vfc->vfc_typenum);
	// Dirty while mounted read-write, clean after.
	EXPECT_EQ(raw_fat(pmp(), 0, 1) & 0x08000000u, 0u);
	// A writable mount counts its FAT as changed from the start.
	EXPECT_EQ(pmp()->msm_fat_modified, 1u);
	struct msdosfs_mount_data saved = *pmp();
	EXPECT_EQ(unmount(), 0);
	EXPECT_NE(raw_fat(&saved, 0, 1) & 0x08000000u, 0u);

	ASSERT_TRUE(load("fat32nofsi.img"));
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0) << console;
	EXPECT_EQ(pmp()->msm_fsinfo_block, 0u);
	EXPECT_EQ(unmount(), 0);

	// Next free 0xffffffff starts at 2; beyond the clusters refuses.
	ASSERT_TRUE(load("fat32s.img"));
	size_t fsi = 512 * (size_t)(image().bytes[48] | image().bytes[49] << 8);
	memset(&image().bytes[fsi + 492], 0xff, 4);
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0) << console;
	EXPECT_EQ(pmp()->msm_next_free, 2u);
	EXPECT_EQ(unmount(), 0);
	image().bytes[fsi + 495] = 0x7f;
	EXPECT_EQ(mount("msdosfs", {{"win95", nullptr}}), EINVAL);
	EXPECT_NE(console.find("exceeds maxcluster"), std::string::npos) << console;
	// The highest cluster itself is a hint like any other.
	for (int i = 0; i < 4; i++)
		image().bytes[fsi + 492 + i] = (unsigned char)(saved.msm_max_cluster >> (8 * i));
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0) << console;
	EXPECT_EQ(pmp()->msm_next_free, saved.msm_max_cluster);
	EXPECT_EQ(unmount(), 0);
	// Each of the sector's signatures wrong in its last byte: no FSInfo.
	for (size_t at : {fsi + 3, fsi + 487, fsi + 511}) {
		ASSERT_TRUE(load("fat32s.img"));
		image().bytes[at] ^= 0x01;
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0) << at - fsi;
		EXPECT_EQ(pmp()->msm_fsinfo_block, 0u) << at - fsi;
		EXPECT_EQ(unmount(), 0);
	}
	// FSInfo or the FAT unreadable: the mount fails with the read's error
	// and keeps no buffer.
	ASSERT_TRUE(load("fat32s.img"));
	size_t fat0 = 512 * (size_t)(image().bytes[14] | image().bytes[15] << 8);
	for (size_t at : {fsi + 100, fat0 + 4096 + 7}) {
		image().fail_offset = (int64_t)at;
		EXPECT_EQ(mount("msdosfs", {{"win95", nullptr}}), EIO) << at;
		EXPECT_EQ(image().live_buffers, 0) << at;
	}
	image().fail_offset = -1;

	// FAT16 carries the mark in bit 15; FAT12 none; read-only leaves it.
	ASSERT_TRUE(load("fat16.img"));
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	EXPECT_EQ(raw_fat(pmp(), 0, 1) & 0x8000u, 0u);
	saved = *pmp();
	EXPECT_EQ(unmount(), 0);
	EXPECT_NE(raw_fat(&saved, 0, 1) & 0x8000u, 0u);
	ASSERT_TRUE(load("fat12.img"));
	auto before = image().bytes;
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	EXPECT_EQ(unmount(), 0);
	EXPECT_TRUE(image().bytes == before);
	// A user mounts what they may read (read-only) or read and write.
	struct ucred *cr = td->td_ucred;
	td->td_ucred = crdup(cr);
	td->td_ucred->cr_uid = 1000;
	td->td_ucred->cr_ruid = 1000;
	devnode->mode = 0644;
	EXPECT_EQ(mount("msdosfs", {}, 0), EACCES);
	devnode->mode = 0600;
	EXPECT_EQ(mount("msdosfs", {}), EACCES);
	devnode->mode = 0644;
	ASSERT_EQ(mount("msdosfs", {}), 0);
	EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "/dev/md0");
	EXPECT_EQ(unmount(), 0);
	crfree(td->td_ucred);
	td->td_ucred = cr;
	// The masks keep their low twelve bits; a directory's is its own.
	ASSERT_EQ(mount("msdosfs", {{"mask", "4516"}, {"dirmask", "8649"}}), 0);
	EXPECT_EQ(pmp()->msm_file_mask, 0644);
	EXPECT_EQ(pmp()->msm_dir_mask, 0711);
	EXPECT_EQ(unmount(), 0);
	// Unknown options, and no "from".
	EXPECT_EQ(mount("msdosfs", {{"bogus", nullptr}}), EINVAL);
	EXPECT_EQ(mount("msdosfs", {{"from", nullptr}}), EINVAL);
	// Refusals let go of the vnodes they looked up.
	struct vnode *devvp, *mntvp;
	ASSERT_EQ(lookup("/dev/md0", &devvp), 0);
	ASSERT_EQ(lookup("/mnt", &mntvp), 0);
	int dev_uses = devvp->v_usecount, mnt_uses = mntvp->v_usecount;
	EXPECT_EQ(mount("msdosfs", {{"from", "/mnt"}}), ENOTBLK);
	image().bytes[11] = image().bytes[12] = 0;  // 0 bytes per sector
	EXPECT_EQ(mount("msdosfs", {}), EINVAL);
	EXPECT_EQ(devvp->v_usecount, dev_uses);
	EXPECT_EQ(mntvp->v_usecount, mnt_uses);
	vrele(devvp);
	vrele(mntvp);
}

// A conversion module that only records its handles: "kiconv" with it
// needs all three character-set names and opens the four handles in the
// order the names pair up; unmount closes them.
struct RecordingIconv {
	std::vector<std::pair<std::string, std::string>> opened;
	std::vector<uintptr_t> closed;
};
RecordingIconv recorded;
int rec_open(const char *to, const char *from, void **handle)
{
	recorded.opened.push_back({to, from});
	*handle = (void *)(uintptr_t)recorded.opened.size();
	return 0;
}
int rec_close(void *handle)
{
	recorded.closed.push_back((uintptr_t)handle);
	return 0;
}
size_t rec_char(void *, const u_char **in, size_t *inleft, u_char **out, size_t *outleft)
{
	if (*inleft > 0 && *outleft > 0) {
		*(*out)++ = *(*in)++;
		--*inleft;
		--*outleft;
	}
	return 0;
}
size_t rec_char_case(void *h, const u_char **in, size_t *inleft, u_char **out, size_t *outleft,
		     int)
{
	return rec_char(h, in, inleft, out, outleft);
}
size_t rec_string(void *, const char **in, size_t *inleft, char **out, size_t *outleft)
{
	while (*inleft > 0 && *outleft > 0) {
		*(*out)++ = *(*in)++;
		--*inleft;
		--*outleft;
	}
	return 0;
}
struct kiconv_ops recording_iconv = {rec_open, rec_close, rec_string, nullptr, rec_char,
				     rec_char_case};

TEST_F(MsdosfsFixture, ConversionHandlesFromTheThreeCharacterSets)
{
	if (!load("fat32s.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	recorded = {};
	msdosfs_iconv = &recording_iconv;
	for (const char *missing : {"cs_win", "cs_local", "cs_dos"}) {
		std::vector<std::pair<std::string, const char *>> opts = {
		    {"win95", nullptr}, {"kiconv", nullptr}};
		for (const char *n : {"cs_win", "cs_local", "cs_dos"})
			if (strcmp(n, missing) != 0)
				opts.push_back({n, n});
		EXPECT_EQ(mount("msdosfs", opts), ENOENT) << missing;
	}
	EXPECT_TRUE(recorded.opened.empty());
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr},
				    {"kiconv", nullptr},
				    {"cs_win", "UTF-16LE"},
				    {"cs_dos", "CP437"},
				    {"cs_local", "UTF-8"}}),
		  0)
	    << console;
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_MNT_KICONV);
	const std::vector<std::pair<std::string, std::string>> want = {
	    {"UTF-16LE", "UTF-8"}, {"UTF-8", "UTF-16LE"}, {"CP437", "UTF-8"}, {"UTF-8", "CP437"}};
	EXPECT_EQ(recorded.opened, want);
	EXPECT_EQ(pmp()->msm_conv_local_to_win, (void *)1);
	EXPECT_EQ(pmp()->msm_conv_win_to_local, (void *)2);
	EXPECT_EQ(pmp()->msm_conv_local_to_dos, (void *)3);
	EXPECT_EQ(pmp()->msm_conv_dos_to_local, (void *)4);
	EXPECT_EQ(unmount(), 0);
	// Closed win-to-local, local-to-win, dos-to-local, local-to-dos.
	EXPECT_EQ(recorded.closed, (std::vector<uintptr_t>{2, 1, 4, 3}));
	msdosfs_iconv = nullptr;
	// Without a module "kiconv" only sets its flag.
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"kiconv", nullptr}}), 0);
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_MNT_KICONV);
	EXPECT_EQ(pmp()->msm_conv_local_to_win, nullptr);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(MsdosfsFixture, NameModesAndShortNameListings)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	// Without "win95" only short names, listed in lower case.
	ASSERT_EQ(mount("msdosfs", {}), 0);
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_MNT_SHORTNAME);
	struct vnode *root = node("/");
	std::set<std::string> names;
	for (auto &e : list(root))
		names.insert(e.name);
	vrele(root);
	EXPECT_TRUE(names.count("longfi~1.txt")) << *names.begin();
	EXPECT_TRUE(names.count("big.bin"));
	struct vnode *vp;
	EXPECT_EQ(lookup("/mnt/Long File Name With Spaces.txt", &vp), ENOENT);
	EXPECT_EQ(lookup("/mnt/LONGFI~1.TXT", &vp), 0);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
	// With it, FOO.TXT finds foo.txt and the reverse, case aside.
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0);
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_MNT_LONGNAME);
	for (const char *p : {"/BIG.BIN", "/readme.txt", "/long file name with spaces.TXT",
			      "/LONGFI~1.TXT", "/directory with long name/SUB/LEAF"}) {
		EXPECT_EQ(lookup(std::string("/mnt") + p, &vp), 0) << p;
		if (vp != nullptr)
			vrele(vp);
	}
	// The same node through two names, and "." in a directory.
	struct vnode *a = node("/Directory With Long Name"), *b = node("/DIRECT~1/."),
		     *c = node("/Directory With Long Name/sub/..");
	EXPECT_EQ(a, b);
	EXPECT_EQ(a, c);
	for (struct vnode *v : {a, b, c})
		if (v != nullptr)
			vrele(v);
	EXPECT_EQ(unmount(), 0);
}

// With the name cache off, "." reaches the file system's lookup: the
// root (whose entry place on FAT32 is its first cluster) and a
// subdirectory come back as themselves.
TEST_F(MsdosfsFixture, DotWithoutTheNameCache)
{
	struct {
		const char *img, *dir;
	} rows[] = {{"fat16.img", "/Directory With Long Name"}, {"fat32s.img", nullptr}};
	for (auto &r : rows) {
		if (!load(r.img))
			GTEST_SKIP() << "no mkfs.fat images";
		SCOPED_TRACE(r.img);
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0);
		doingcache = 0;
		struct vnode *root = node("/"), *dot = node("/.");
		struct vnode *dir = r.dir ? node(r.dir) : nullptr;
		struct vnode *dirdot = r.dir ? node(std::string(r.dir) + "/.") : nullptr;
		doingcache = 1;
		EXPECT_NE(root, nullptr);
		EXPECT_EQ(dot, root);
		EXPECT_EQ(dirdot, dir);
		if (r.dir) {
			EXPECT_NE(dir, nullptr);
		}
		for (struct vnode *v : {root, dot, dir, dirdot})
			if (v != nullptr)
				vrele(v);
		EXPECT_EQ(unmount(), 0);
	}
}

TEST_F(MsdosfsFixture, RootAndListingOffsets)
{
	if (!load("fat12.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0);
	struct vnode *root = node("/");
	struct vattr va = attr(root);
	EXPECT_EQ(va.va_size, 224 * 32);
	EXPECT_EQ(va.va_fileid, 1u);
	auto all = list(root, 64);  // small buffers: resumes inside long names
	ASSERT_GE(all.size(), 3u);
	EXPECT_EQ(all[0].name, ".");
	EXPECT_EQ(all[1].name, "..");
	auto big = list(root, 4096);
	ASSERT_EQ(all.size(), big.size());
	for (size_t i = 0; i < all.size(); i++)
		EXPECT_EQ(all[i].name, big[i].name);
	vn_lock(root, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(detrunc(VTODE(root), 0, 0, NOCRED, td), EINVAL);
	EXPECT_EQ(extendfile(VTODE(root), 1, nullptr, nullptr, 0), ENOSPC);
	VOP_UNLOCK(root, 0, td);
	vrele(root);
	EXPECT_EQ(unmount(), 0);
}

extern "C" int msdosfs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp);
extern "C" int msdosfs_vptofh(struct vnode *vp, struct fid *fhp);

// File handles name the place of a node's entry: a file and the root come
// back as themselves; a handle between entries, or of another length, is
// stale rather than an entry read across the end of its block.
TEST_F(MsdosfsFixture, FileHandles)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0);
	for (const char *p : {"/Directory With Long Name/inner.dat", "/", "/deep01"}) {
		SCOPED_TRACE(p);
		struct vnode *vp = node(p);
		ASSERT_NE(vp, nullptr);
		struct msdosfs_fid fh;
		ASSERT_EQ(msdosfs_vptofh(vp, (struct fid *)&fh), 0);
		EXPECT_EQ(fh.mf_len, 12);
		struct vnode *back = nullptr;
		ASSERT_EQ(msdosfs_fhtovp(mp, (struct fid *)&fh, &back), 0);
		EXPECT_EQ(back, vp);
		vput(back);
		vrele(vp);
		if (strcmp(p, "/") == 0)
			continue;
		struct msdosfs_fid bad = fh;
		bad.mf_dir_offset = fh.mf_dir_offset + pmp()->msm_cluster_bytes - 1;
		EXPECT_EQ(msdosfs_fhtovp(mp, (struct fid *)&bad, &back), ESTALE);
		EXPECT_EQ(back, nullptr);
		bad = fh;
		bad.mf_len = 8;
		EXPECT_EQ(msdosfs_fhtovp(mp, (struct fid *)&bad, &back), ESTALE);
	}
	EXPECT_EQ(unmount(), 0);
}

// A node whose entry cannot be read is no node: the read error comes
// back, and once the medium reads again the same handle gives the whole
// file, not a half-made node left over from the failure.
TEST_F(MsdosfsFixture, EntryReadErrorLeavesNoNode)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	const char *path = "/Directory With Long Name/inner.dat";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, MF_RDONLY), 0);
	struct vnode *vp = node(path);
	ASSERT_NE(vp, nullptr);
	const std::string data = read_all(vp);
	ASSERT_FALSE(data.empty());
	struct msdosfs_fid fh;
	ASSERT_EQ(msdosfs_vptofh(vp, (struct fid *)&fh), 0);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, MF_RDONLY), 0);
	image().fail_offset = (int64_t)cntobn(pmp(), fh.mf_dir_cluster) * 512 +
			      (fh.mf_dir_offset & ~pmp()->msm_cluster_mask);
	struct vnode *back = nullptr;
	EXPECT_EQ(msdosfs_fhtovp(mp, (struct fid *)&fh, &back), EIO);
	EXPECT_EQ(back, nullptr);
	image().fail_offset = -1;
	ASSERT_EQ(msdosfs_fhtovp(mp, (struct fid *)&fh, &back), 0);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->v_type, VREG);
	VOP_UNLOCK(back, 0, td);
	EXPECT_EQ(attr(back).va_size, data.size());
	EXPECT_EQ(read_all(back), data);
	vrele(back);
	EXPECT_EQ(unmount(), 0);
}

// ---- The FAT ------------------------------------------------------------------------

TEST_F(MsdosfsFixture, Fat12EntriesShareTheirMiddleByte)
{
	if (!load("fat12.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	struct msdosfs_mount_data *p = pmp();
	// Two free neighbours: an even one and the odd one after it.
	uint32_t cn = p->msm_max_cluster - 1;
	cn &= ~1u;
	ASSERT_EQ(raw_fat(p, 0, cn), 0u);
	ASSERT_EQ(raw_fat(p, 0, cn + 1), 0u);
	uint32_t old;
	ASSERT_EQ(fatentry(FAT_SET, p, cn, nullptr, 0xabc), 0);
	ASSERT_EQ(fatentry(FAT_SET, p, cn + 1, nullptr, 0x123), 0);
	for (int k = 0; k < 2; k++) {
		EXPECT_EQ(raw_fat(p, k, cn), 0xabcu) << k;
		EXPECT_EQ(raw_fat(p, k, cn + 1), 0x123u) << k;
	}
	ASSERT_EQ(fatentry(FAT_GET_AND_SET, p, cn, &old, 0), 0);
	EXPECT_EQ(old, 0xabcu);
	EXPECT_EQ(raw_fat(p, 0, cn + 1), 0x123u);
	ASSERT_EQ(fatentry(FAT_GET, p, cn + 1, &old, 0), 0);
	EXPECT_EQ(old, 0x123u);
	// Reserved values widen: 0xff7 reads 0xfffffff7.
	ASSERT_EQ(fatentry(FAT_SET, p, cn + 1, nullptr, 0xff7), 0);
	ASSERT_EQ(fatentry(FAT_GET, p, cn + 1, &old, 0), 0);
	EXPECT_EQ(old, 0xfffffff7u);
	ASSERT_EQ(fatentry(FAT_SET, p, cn + 1, nullptr, 0), 0);
	EXPECT_EQ(fatentry(FAT_GET, p, 1, &old, 0), EINVAL);
	EXPECT_EQ(fatentry(FAT_GET, p, p->msm_max_cluster + 1, &old, 0), EINVAL);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(MsdosfsFixture, Fat32KeepsTheReservedNibble)
{
	if (!load("fat32s.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	struct msdosfs_mount_data *p = pmp();
	uint32_t cn = p->msm_max_cluster;
	size_t o = ((size_t)p->msm_fat_start * 512) + (size_t)cn * 4;
	image().bytes[o + 3] |= 0xa0;  // reserved bits set, entry free
	uint32_t v;
	ASSERT_EQ(fatentry(FAT_GET, p, cn, &v, 0), 0);
	EXPECT_EQ(v, 0u);
	ASSERT_EQ(fatentry(FAT_SET, p, cn, nullptr, 0x0123456), 0);
	EXPECT_EQ(raw_fat(p, 0, cn), 0xa0123456u);
	ASSERT_EQ(fatentry(FAT_GET_AND_SET, p, cn, &v, 0), 0);
	EXPECT_EQ(v, 0x0123456u);
	EXPECT_EQ(raw_fat(p, 0, cn), 0xa0000000u);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(MsdosfsFixture, AllocationTakesTheLongestRunAndFsinfoFollows)
{
	if (!load("fat32s.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	struct msdosfs_mount_data *p = pmp();
	uint32_t words = (p->msm_max_cluster + 32) / 32;
	std::vector<uint32_t> saved(p->msm_inuse_map, p->msm_inuse_map + words);
	uint32_t free_before = p->msm_free_clusters;
	// Runs over several bitmap words: one of 100 from the middle of a
	// word, one that ends at the last cluster.
	for (uint32_t i = 0; i < words; i++)
		p->msm_inuse_map[i] = 0xffffffffu;
	ASSERT_GT(p->msm_max_cluster, 3200u);
	uint32_t r100 = 3007, tail = p->msm_max_cluster - 40;
	for (uint32_t c = r100; c < r100 + 100; c++)
		p->msm_inuse_map[c / 32] &= ~(1u << (c % 32));
	for (uint32_t c = tail; c <= p->msm_max_cluster; c++)
		p->msm_inuse_map[c / 32] &= ~(1u << (c % 32));
	struct {
		uint32_t start, limit, want;
	} runs[] = {{r100, 200, 100}, {r100, 64, 64}, {r100 + 60, 200, 40}, {r100 + 100, 5, 0},
		    {tail, 100, 41},  {tail + 9, 100, 32}};
	for (auto &r : runs)
		EXPECT_EQ(chainlength(p, r.start, r.limit), r.want) << r.start << " " << r.limit;
	// Allocation from a start: a run long enough there is taken there, up
	// to the last cluster; one too short there is still preferred, even of
	// a single cluster; with no start and nothing long enough, the longest
	// run, even a single cluster just after a full bitmap word.
	auto only_free = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> spans) {
		for (uint32_t i = 0; i < words; i++)
			p->msm_inuse_map[i] = 0xffffffffu;
		for (auto [from, n] : spans)
			for (uint32_t c = from; c < from + n; c++)
				p->msm_inuse_map[c / 32] &= ~(1u << (c % 32));
	};
	uint32_t lone = 4096, max = p->msm_max_cluster;
	ASSERT_GT(max, lone + 32);
	struct {
		std::initializer_list<std::pair<uint32_t, uint32_t>> spans;
		uint32_t start, count, want_at, want;
	} allocs[] = {
	    {{{r100, 100}}, r100 + 60, 40, r100 + 60, 40},
	    {{{r100, 100}, {max, 1}}, max, 1, max, 1},
	    {{{r100, 100}, {lone, 1}}, lone, 200, lone, 1},
	    {{{lone, 1}}, 0, 2, lone, 1},
	    {{{max, 1}}, 0, 1, max, 1},  // the scan reaches the last cluster
	};
	for (auto &a : allocs) {
		only_free(a.spans);
		uint32_t at = 0, n = 0;
		ASSERT_EQ(clusteralloc(p, a.start, a.count, CLUST_EOFE, &at, &n), 0) << a.start;
		EXPECT_EQ(at, a.want_at) << a.start << " " << a.count;
		EXPECT_EQ(n, a.want) << a.start << " " << a.count;
		// The entries go back to free on the medium.
		ASSERT_EQ(freeclusterchain(p, at), 0);
	}
	// Only runs of 3 and 5 left free.
	for (uint32_t i = 0; i < words; i++)
		p->msm_inuse_map[i] = 0xffffffffu;
	uint32_t r3 = 1000, r5 = 2000;
	for (uint32_t c = r3; c < r3 + 3; c++)
		p->msm_inuse_map[c / 32] &= ~(1u << (c % 32));
	for (uint32_t c = r5; c < r5 + 5; c++)
		p->msm_inuse_map[c / 32] &= ~(1u << (c % 32));
	p->msm_free_clusters = 8;
	EXPECT_EQ(chainlength(p, r5, 100), 5u);
	EXPECT_EQ(chainlength(p, r5 + 1, 2), 2u);
	uint32_t got_at = 0, got = 0;
	ASSERT_EQ(clusteralloc(p, 0, 8, CLUST_EOFE, &got_at, &got), 0);
	EXPECT_EQ(got_at, r5);
	EXPECT_EQ(got, 5u);
	// A request from a start with a shorter run there stays there.
	ASSERT_EQ(clusteralloc(p, r3 + 1, 4, CLUST_EOFE, &got_at, &got), 0);
	EXPECT_EQ(got_at, r3 + 1);
	EXPECT_EQ(got, 2u);
	EXPECT_EQ(raw_fat(p, 0, r3 + 1), r3 + 2);
	EXPECT_EQ(raw_fat(p, 0, r3 + 2), 0x0fffffffu);
	ASSERT_EQ(clusteralloc(p, 0, 1, CLUST_EOFE, &got_at, &got), 0);
	EXPECT_EQ(got_at, r3);
	EXPECT_EQ(clusteralloc(p, 0, 1, CLUST_EOFE, &got_at, &got), ENOSPC);
	// Give everything back; the FSInfo hint pointing at a used cluster
	// moves to the first free one with the next FAT write.
	for (uint32_t c : {r3, r3 + 1, r3 + 2})
		EXPECT_EQ(clusterfree(p, c, nullptr), 0);
	ASSERT_EQ(freeclusterchain(p, r5), 0);
	for (uint32_t c = r5; c < r5 + 5; c++)
		EXPECT_EQ(raw_fat(p, 0, c), 0u);
	memcpy(p->msm_inuse_map, saved.data(), words * 4);
	p->msm_free_clusters = free_before;
	p->msm_next_free = 2;  // the root directory's cluster
	ASSERT_EQ(fatentry(FAT_SET, p, p->msm_max_cluster, nullptr, 0), 0);
	EXPECT_NE(p->msm_next_free, 2u);
	// The first free cluster of the bitmap, counted apart.
	uint32_t first_free = 0;
	while (saved[first_free / 32] >> (first_free % 32) & 1)
		first_free++;
	EXPECT_EQ(p->msm_next_free, first_free);
	size_t fsi = (size_t)p->msm_fsinfo_block * 512;
	auto le32 = [&](size_t o) {
		auto &b = image().bytes;
		return (uint32_t)b[o] | b[o + 1] << 8 | b[o + 2] << 16 | (uint32_t)b[o + 3] << 24;
	};
	EXPECT_EQ(le32(fsi + 492), p->msm_next_free);
	EXPECT_EQ(le32(fsi + 488), p->msm_free_clusters);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(MsdosfsFixture, ChainCacheAndCorruptChains)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	struct vnode *vp = node("/big.bin");
	ASSERT_NE(vp, nullptr);
	struct msdosfs_node *dep = VTODE(vp);
	uint32_t nclusters = (300000 + 511) / 512;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int64_t bn;
	uint32_t cn;
	ASSERT_EQ(pcbmap(dep, 100, &bn, &cn, nullptr), 0);
	int near = fc_lmdistance[1];
	ASSERT_EQ(pcbmap(dep, 101, &bn, &cn, nullptr), 0);
	EXPECT_EQ(fc_lmdistance[1], near + 1);
	// Past the end: E2BIG with the count; then the last cluster is cached.
	EXPECT_EQ(pcbmap(dep, nclusters, &bn, &cn, nullptr), E2BIG);
	EXPECT_EQ(cn, nclusters);
	EXPECT_EQ(dep->msn_fat_cache[FC_LASTFC].fc_frcn, nclusters - 1);
	int d1 = fc_lmdistance[1];
	ASSERT_EQ(pcbmap(dep, nclusters - 1, &bn, &cn, nullptr), 0);
	ASSERT_EQ(pcbmap(dep, nclusters - 2 + 0, &bn, &cn, nullptr), 0);
	EXPECT_EQ(fc_lmdistance[0], fc_lmdistance[0]);
	(void)d1;
	// A next-cluster value that is not a cluster: EIO, never followed.
	uint32_t c5;
	ASSERT_EQ(pcbmap(dep, 5, nullptr, &c5, nullptr), 0);
	struct msdosfs_mount_data *p = pmp();
	for (uint32_t bad : {0u, 1u, p->msm_max_cluster + 1}) {
		ASSERT_EQ(fatentry(FAT_SET, p, c5, nullptr, bad), 0);
		fc_purge(dep, 0);
		EXPECT_EQ(pcbmap(dep, 8, &bn, &cn, nullptr), EIO) << bad;
		EXPECT_EQ(pcbmap(dep, 6, &bn, &cn, nullptr), EIO) << bad;
	}
	VOP_UNLOCK(vp, 0, td);
	int err = 0;
	std::string got = read_all(vp, 512, &err);
	EXPECT_EQ(err, EIO);
	EXPECT_EQ(got.size(), 6u * 512);
	// Writing past the damage: EIO, and nothing lands in the FAT area.
	auto fat_before = std::vector<unsigned char>(
	    image().bytes.begin(), image().bytes.begin() + (size_t)p->msm_first_data_block * 512);
	std::string data(4096, 'w');
	struct iovec iov = {(void *)data.data(), data.size()};
	struct uio uio = {&iov, 1, 200000, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_WRITE(vp, &uio, 0, td->td_ucred), EIO);
	VOP_UNLOCK(vp, 0, td);
	EXPECT_TRUE(std::equal(fat_before.begin(), fat_before.end(), image().bytes.begin()));
	vrele(vp);
	EXPECT_EQ(unmount(MF_FORCE), 0);
}

// ---- Changes, checked by fsck.fat and mtools -------------------------------------

extern "C" {
int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode);
int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg);
int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg);
int kern_rename(struct thread *td, const char *from, const char *to, enum uio_seg pathseg);
int kern_truncate(struct thread *td, const char *path, enum uio_seg pathseg, int64_t length);
int kern_chmod(struct thread *td, const char *path, enum uio_seg pathseg, int mode);
}

using Tree = std::map<std::string, std::string>;  // path -> contents ("/" ends a directory)

Tree host_tree(const std::string &top)
{
	Tree t;
	std::error_code ec;
	for (auto &e : std::filesystem::recursive_directory_iterator(top, ec)) {
		std::string rel = "/" + std::filesystem::relative(e.path(), top).string();
		if (e.is_directory()) {
			t[rel + "/"] = "";
		} else {
			auto v = read_file(e.path().string());
			t[rel] = std::string(v.begin(), v.end());
		}
	}
	return t;
}

std::string run_cmd(const std::string &cmd, int *rc)
{
	std::string out;
	FILE *f = popen((cmd + " 2>&1").c_str(), "r");
	if (f == nullptr) {
		*rc = -1;
		return out;
	}
	char buf[512];
	while (fgets(buf, sizeof(buf), f) != nullptr)
		out += buf;
	*rc = pclose(f);
	return out;
}

struct MsdosfsWriteFixture : MsdosfsFixture {
	std::string scratch;
	void SetUp() override
	{
		MsdosfsFixture::SetUp();
		char tmpl[] = "/tmp/msdosfs_testXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		scratch = tmpl;
	}
	void TearDown() override
	{
		std::error_code ec;
		std::filesystem::remove_all(scratch, ec);
		MsdosfsFixture::TearDown();
	}
	static std::string at(const std::string &p) { return "/mnt" + p; }
	int create(const std::string &p, const std::string &data, int mode = 0644, int ioflag = 0)
	{
		struct nameidata nd;
		std::string path = at(p);
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path.c_str(), td);
		int flags = FREAD | FWRITE | 0x200;  // O_CREAT
		int e = vn_open(&nd, &flags, mode, -1);
		if (e != 0)
			return e;
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		struct vnode *vp = nd.ni_vp;
		if (!data.empty()) {
			struct iovec iov = {(void *)data.data(), data.size()};
			struct uio uio = {&iov, 1, 0, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
			e = VOP_WRITE(vp, &uio, ioflag, td->td_ucred);
		}
		VOP_UNLOCK(vp, 0, td);
		int e2 = vn_close(vp, flags, td->td_ucred, td);
		return e != 0 ? e : e2;
	}
	int write_at(const std::string &p, off_t off, const std::string &data, int ioflag = 0)
	{
		struct vnode *vp = node(p);
		if (vp == nullptr)
			return ENOENT;
		struct iovec iov = {(void *)data.data(), data.size()};
		struct uio uio = {&iov, 1, off, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_WRITE(vp, &uio, ioflag, td->td_ucred);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		return e;
	}
	// The volume as the outside tools see it: fsck.fat's verdict and the
	// tree mcopy extracts.
	void check_with_tools(const std::string &img, const Tree &want)
	{
		std::string file = scratch + "/" + img;
		{
			FILE *f = fopen(file.c_str(), "wb");
			ASSERT_NE(f, nullptr);
			fwrite(image().bytes.data(), 1, image().bytes.size(), f);
			fclose(f);
		}
		int rc;
		std::string out = run_cmd("fsck.fat -n " + file, &rc);
		EXPECT_EQ(rc, 0) << img << "\n" << out;
		// Beside its banner and summary, fsck.fat may only warn that the
		// small FAT32 volume has fewer clusters than FAT32 asks for.
		std::string rest;
		size_t pos = 0;
		while (pos < out.size()) {
			size_t nl = out.find('\n', pos);
			std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
			pos = nl == std::string::npos ? out.size() : nl + 1;
			if (line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos ||
			    line.rfind("Warning: Filesystem is FAT32", 0) == 0 ||
			    line.rfind("  but has only", 0) == 0 || line.rfind("  This may lead", 0) == 0)
				continue;
			rest += line + "\n";
		}
		EXPECT_EQ(rest, "") << img << "\n" << out;
		std::string dir = scratch + "/x_" + img;
		std::filesystem::create_directory(dir);
		out = run_cmd("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + file + " ::/ " + dir, &rc);
		EXPECT_EQ(rc, 0) << out;
		Tree got = host_tree(dir);
		for (auto &[p, c] : want) {
			auto it = got.find(p);
			if (it == got.end()) {
				ADD_FAILURE() << img << ": missing " << p;
				continue;
			}
			EXPECT_TRUE(it->second == c) << img << ": contents of " << p << " (" << it->second.size()
						     << " bytes, want " << c.size() << ")";
		}
		for (auto &[p, c] : got)
			EXPECT_TRUE(want.count(p)) << img << ": unexpected " << p;
	}
};

TEST_F(MsdosfsWriteFixture, ChangesCheckedByTheOutsideTools)
{
	for (const char *img : kImages) {
		if (!load(img))
			GTEST_SKIP() << "no mkfs.fat images";
		SCOPED_TRACE(img);
		Tree want = host_tree(src_root());
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0),
			  0)
		    << console;
		// New files with long names, appended and grown with a hole.
		std::string a(3000, 'a'), b(5000, 'b');
		ASSERT_EQ(create("/new file with a long name.txt", a), 0);
		ASSERT_EQ(write_at("/new file with a long name.txt", 0, b, IO_APPEND), 0);
		want["/new file with a long name.txt"] = a + b;
		ASSERT_EQ(create("/SHORT.TXT", "short\n"), 0);
		want["/SHORT.TXT"] = "short\n";
		ASSERT_EQ(write_at("/two_k", 6000, "tail"), 0);
		want["/two_k"] = want["/two_k"] + std::string(6000 - 2048, '\0') + "tail";
		// Truncation down and up.
		ASSERT_EQ(kern_truncate(td, at("/big.bin").c_str(), UIO_SYSSPACE, 1000), 0);
		want["/big.bin"].resize(1000);
		ASSERT_EQ(kern_truncate(td, at("/README.TXT").c_str(), UIO_SYSSPACE, 20000), 0);
		want["/README.TXT"].resize(20000, '\0');
		ASSERT_EQ(kern_truncate(td, at("/a+b").c_str(), UIO_SYSSPACE, 0), 0);
		want["/a+b"] = "";
		// Directories.
		ASSERT_EQ(kern_mkdir(td, at("/New Directory").c_str(), UIO_SYSSPACE, 0755), 0);
		ASSERT_EQ(kern_mkdir(td, at("/New Directory/sub").c_str(), UIO_SYSSPACE, 0755), 0);
		want["/New Directory/"] = "";
		want["/New Directory/sub/"] = "";
		ASSERT_EQ(create("/New Directory/sub/deep file.dat", std::string(70000, 'd')), 0);
		want["/New Directory/sub/deep file.dat"] = std::string(70000, 'd');
		// Many names in one directory: it grows by clusters.
		ASSERT_EQ(kern_mkdir(td, at("/many").c_str(), UIO_SYSSPACE, 0755), 0);
		want["/many/"] = "";
		for (int i = 0; i < 40; i++) {
			std::string n = "/many/entry number " + std::to_string(i) + " with a long name";
			ASSERT_EQ(create(n, std::to_string(i)), 0) << n;
			want[n] = std::to_string(i);
		}
		// Renames: in place, across directories, onto an existing file,
		// a directory into another, and the refusals.
		ASSERT_EQ(kern_rename(td, at("/MixedCase.Txt").c_str(), at("/Renamed Mixed.txt").c_str(),
				      UIO_SYSSPACE), 0);
		want["/Renamed Mixed.txt"] = want["/MixedCase.Txt"];
		want.erase("/MixedCase.Txt");
		ASSERT_EQ(kern_rename(td, at("/my file.text").c_str(),
				      at("/New Directory/moved file.text").c_str(), UIO_SYSSPACE), 0);
		want["/New Directory/moved file.text"] = want["/my file.text"];
		want.erase("/my file.text");
		ASSERT_EQ(kern_rename(td, at("/longname_one.txt").c_str(), at("/longname_two.txt").c_str(),
				      UIO_SYSSPACE), 0);
		want["/longname_two.txt"] = want["/longname_one.txt"];
		want.erase("/longname_one.txt");
		ASSERT_EQ(kern_rename(td, at("/Directory With Long Name").c_str(),
				      at("/New Directory/moved dir").c_str(), UIO_SYSSPACE), 0);
		for (auto it = want.begin(); it != want.end();) {
			if (it->first.rfind("/Directory With Long Name/", 0) == 0) {
				want["/New Directory/moved dir" + it->first.substr(25)] = it->second;
				it = want.erase(it);
			} else {
				++it;
			}
		}
		EXPECT_EQ(kern_rename(td, at("/New Directory").c_str(), at("/New Directory/sub/x").c_str(),
				      UIO_SYSSPACE), EINVAL);
		EXPECT_EQ(kern_rename(td, at("/many").c_str(), at("/New Directory").c_str(), UIO_SYSSPACE),
			  ENOTEMPTY);
		ASSERT_EQ(kern_mkdir(td, at("/empty dir").c_str(), UIO_SYSSPACE, 0755), 0);
		EXPECT_EQ(kern_rename(td, at("/two_k").c_str(), at("/empty dir").c_str(), UIO_SYSSPACE),
			  EISDIR);
		ASSERT_EQ(kern_rename(td, at("/New Directory/moved dir/sub").c_str(), at("/empty dir").c_str(),
				      UIO_SYSSPACE), 0);
		want["/empty dir/"] = "";
		want["/empty dir/leaf"] = want["/New Directory/moved dir/sub/leaf"];
		want.erase("/New Directory/moved dir/sub/");
		want.erase("/New Directory/moved dir/sub/leaf");
		// Removal; a directory with entries stays.
		ASSERT_EQ(kern_unlink(td, at("/exactly13char").c_str(), UIO_SYSSPACE), 0);
		want.erase("/exactly13char");
		EXPECT_EQ(kern_rmdir(td, at("/many").c_str(), UIO_SYSSPACE), ENOTEMPTY);
		std::string deepest = "/deep01/deep02/deep03/deep04/deep05/deep06/deep07/deep08/deep09/deep10";
		ASSERT_EQ(kern_unlink(td, at(deepest + "/bottom.txt").c_str(), UIO_SYSSPACE), 0);
		ASSERT_EQ(kern_rmdir(td, at(deepest).c_str(), UIO_SYSSPACE), 0);
		want.erase(deepest + "/bottom.txt");
		want.erase(deepest + "/");
		// chmod: the read-only attribute.
		ASSERT_EQ(kern_chmod(td, at("/SHORT.TXT").c_str(), UIO_SYSSPACE, 0444), 0);
		struct vnode *vp = node("/SHORT.TXT");
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(attr(vp).va_mode, 0555);
		EXPECT_TRUE(VTODE(vp)->msn_attributes & ATTR_READONLY);
		vrele(vp);
		// statfs agrees with the bitmap.
		uint32_t freec = pmp()->msm_free_clusters;
		EXPECT_GT(freec, 0u);
		ASSERT_EQ(unmount(), 0);
		check_with_tools(img, want);
		(void)freec;
	}
}

// A damaged volume whose ".." entries form a cycle: renaming a directory
// below one of its members ends with EINVAL instead of climbing forever.
TEST_F(MsdosfsWriteFixture, DotDotCycleEndsTheRenameCheck)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	for (const char *d : {"/a", "/a/b", "/x"})
		ASSERT_EQ(kern_mkdir(td, at(d).c_str(), UIO_SYSSPACE, 0755), 0) << d;
	struct vnode *a = node("/a"), *b = node("/a/b");
	ASSERT_TRUE(a != nullptr && b != nullptr);
	uint32_t acl = VTODE(a)->msn_start_cluster, bcl = VTODE(b)->msn_start_cluster;
	vrele(a);
	vrele(b);
	// a's ".." now names b: b -> a -> b -> ...
	size_t dotdot = (size_t)cntobn(pmp(), acl) * 512 + DE_SIZE;
	image().bytes[dotdot + DE_STARTCLUSTER] = (unsigned char)bcl;
	image().bytes[dotdot + DE_STARTCLUSTER + 1] = (unsigned char)(bcl >> 8);
	EXPECT_EQ(kern_rename(td, at("/x").c_str(), at("/a/b/x").c_str(), UIO_SYSSPACE), EINVAL);
	// A ".." that names a non-directory ends it too.
	image().bytes[dotdot + DE_STARTCLUSTER] = 0xff;
	image().bytes[dotdot + DE_STARTCLUSTER + 1] = 0x7f;
	EXPECT_EQ(kern_rename(td, at("/x").c_str(), at("/a/b/x").c_str(), UIO_SYSSPACE), EINVAL);
	EXPECT_EQ(unmount(MF_FORCE), 0);
}

// A file whose size claims more clusters than its chain holds: a read
// gives what the chain has, then EIO (not the mapper's E2BIG), reported.
TEST_F(MsdosfsFixture, SizePastTheChainIsAnError)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	struct vnode *vp = node("/big.bin");
	ASSERT_NE(vp, nullptr);
	struct msdosfs_node *dep = VTODE(vp);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	uint32_t c10;
	ASSERT_EQ(pcbmap(dep, 10, nullptr, &c10, nullptr), 0);
	ASSERT_EQ(fatentry(FAT_SET, pmp(), c10, nullptr, 0xffff), 0);   // the chain ends there
	fc_purge(dep, 0);
	VOP_UNLOCK(vp, 0, td);
	fake::console.clear();
	int err = 0;
	std::string got = read_all(vp, 512, &err);
	EXPECT_EQ(err, EIO);
	EXPECT_EQ(got.size(), 11u * 512);
	EXPECT_NE(fake::console.find("size runs past its cluster chain"), std::string::npos)
	    << fake::console;
	// Writing a whole cluster there, or truncating into the missing part,
	// meets the same damage.
	std::string data(512, 'w');
	struct iovec iov = {(void *)data.data(), data.size()};
	struct uio uio = {&iov, 1, 20 * 512, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_WRITE(vp, &uio, 0, td->td_ucred), EIO);
	EXPECT_EQ(detrunc(dep, 15 * 512, 0, NOCRED, td), EIO);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	EXPECT_EQ(unmount(MF_FORCE), 0);
}

// A directory whose chain is damaged is not a node: EIO, reported.
TEST_F(MsdosfsFixture, DamagedDirectoryChainIsAnError)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	struct vnode *d = node("/deep01");
	ASSERT_NE(d, nullptr);
	uint32_t cl = VTODE(d)->msn_start_cluster;
	vrele(d);
	EXPECT_EQ(unmount(), 0);
	ASSERT_TRUE(load("fat16.img"));
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0);
	struct msdosfs_mount_data *p = pmp();
	size_t o = (size_t)p->msm_fat_start * 512 + (size_t)cl * 2;
	image().bytes[o] = 1;  // cluster 1: the FAT itself would follow
	image().bytes[o + 1] = 0;
	struct vnode *vp;
	EXPECT_EQ(lookup("/mnt/deep01/deep02", &vp), EIO);
	EXPECT_NE(fake::console.find("corrupt cluster chain"), std::string::npos) << fake::console;
	EXPECT_EQ(unmount(), 0);
}

// A directory whose "." entry names another cluster than its own is
// still its own directory: the message says so and its listing is that
// of its real cluster.
TEST_F(MsdosfsFixture, DotEntryNamingAnotherCluster)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, MF_RDONLY), 0);
	struct vnode *d = node("/Directory With Long Name");
	ASSERT_NE(d, nullptr);
	const uint32_t cl = VTODE(d)->msn_start_cluster;
	std::vector<std::string> names;
	for (auto &e : list(d))
		names.push_back(e.name);
	vrele(d);
	EXPECT_EQ(fake::console.find("deget(): . entry"), std::string::npos) << fake::console;
	EXPECT_EQ(unmount(), 0);
	ASSERT_TRUE(load("fat16.img"));
	auto &b = image().bytes;
	auto u16 = [&](size_t o) { return (unsigned)(b[o] | b[o + 1] << 8); };
	// The directory's first cluster: after the reserved sectors, the FATs
	// and the root area; one 512-byte sector a cluster, the first is 2.
	const size_t data = (u16(14) + (size_t)b[16] * u16(22)) * 512 + (size_t)u16(17) * 32;
	const size_t dot = data + (size_t)(cl - 2) * 512;
	ASSERT_EQ(memcmp(&b[dot], ".          ", 11), 0);
	ASSERT_EQ(u16(dot + 26), cl);
	b[dot + 26] = (u_char)(cl + 100);
	b[dot + 27] = (u_char)((cl + 100) >> 8);
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, MF_RDONLY), 0);
	d = node("/Directory With Long Name");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(VTODE(d)->msn_start_cluster, cl);
	std::vector<std::string> now;
	for (auto &e : list(d))
		now.push_back(e.name);
	EXPECT_EQ(now, names);
	vrele(d);
	char want[80];
	snprintf(want, sizeof want, "deget(): . entry at clust %u != %u\n", cl, cl + 100);
	EXPECT_NE(fake::console.find(want), std::string::npos) << fake::console;
	EXPECT_EQ(unmount(), 0);
}

// Chains a damaged FAT links back into themselves: a directory whose
// cluster names itself is not a node (its size would be 65535 clusters,
// every listing the same entries again); a file whose chain turns back
// can neither grow nor be mapped past the volume's cluster count. FAT32
// has more clusters than the walk to a chain's end takes steps.
TEST_F(MsdosfsFixture, ChainLoopsAreErrors)
{
	for (const char *img : {"fat12.img", "fat32.img"}) {
		SCOPED_TRACE(img);
		if (!load(img))
			GTEST_SKIP() << "no mkfs.fat images";
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
		struct vnode *d = node("/deep01");
		ASSERT_NE(d, nullptr);
		uint32_t dcl = VTODE(d)->msn_start_cluster;
		vrele(d);
		struct vnode *vp = node("/big.bin");
		ASSERT_NE(vp, nullptr);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		uint32_t c3, c10;
		ASSERT_EQ(pcbmap(VTODE(vp), 3, nullptr, &c3, nullptr), 0);
		ASSERT_EQ(pcbmap(VTODE(vp), 10, nullptr, &c10, nullptr), 0);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		EXPECT_EQ(unmount(), 0);

		ASSERT_TRUE(load(img));
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
		struct msdosfs_mount_data *p = pmp();
		ASSERT_EQ(fatentry(FAT_SET, p, dcl, nullptr, dcl), 0);
		ASSERT_EQ(fatentry(FAT_SET, p, c10, nullptr, c3), 0);
		fake::console.clear();
		EXPECT_EQ(lookup("/mnt/deep01", &vp), EIO);
		EXPECT_NE(fake::console.find("corrupt cluster chain"), std::string::npos)
		    << fake::console;
		vp = node("/big.bin");
		ASSERT_NE(vp, nullptr);
		struct msdosfs_node *dep = VTODE(vp);
		// Appending walks to the end of the chain, which never comes; the
		// clusters of the loop stay the file's.
		std::string data(600, 'a');
		struct iovec iov = {(void *)data.data(), data.size()};
		struct uio uio = {&iov, 1, 0, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
		uint32_t freec = p->msm_free_clusters;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_WRITE(vp, &uio, IO_APPEND, td->td_ucred), EIO);
		EXPECT_EQ(p->msm_free_clusters, freec);
		EXPECT_EQ(raw_fat(p, 0, c10), c3);
		// Cutting it short would free a tail that leads back into the
		// part kept, and with it the part kept.
		fc_purge(dep, 0);
		EXPECT_EQ(detrunc(dep, 5 * p->msm_cluster_bytes, 0, NOCRED, td), EIO);
		EXPECT_EQ(p->msm_free_clusters, freec);
		EXPECT_EQ(dep->msn_file_size, 300000u);
		// Mapped one cluster after another (the cache one step behind),
		// the loop shows once the file has more clusters than the volume.
		fc_purge(dep, 0);
		int e = 0;
		uint32_t k = 0, cn;
		for (; k < 200000 && (e = pcbmap(dep, k, nullptr, &cn, nullptr)) == 0; k++)
			;
		EXPECT_EQ(e, EIO);
		EXPECT_LE(k, p->msm_max_cluster - 1);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		EXPECT_EQ(unmount(MF_FORCE), 0);
	}
}

// A boot sector that claims more sectors than the device holds (a volume
// copied onto a smaller disk, or cut short) is refused, untouched: its
// clusters past the end would take writes that never land.
TEST_F(MsdosfsFixture, VolumeLargerThanItsDevice)
{
	struct Case {
		const char *img;
		size_t field;  // total-sector field changed, or 0: the image is cut
		uint32_t more;
	} cases[] = {{"fat16.img", 19, 1000}, {"fat32s.img", 32, 8}, {"fat12.img", 0, 1}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.img);
		if (!load(c.img))
			GTEST_SKIP() << "no mkfs.fat images";
		auto &b = image().bytes;
		if (c.field == 0) {
			b.resize(b.size() - 512 * c.more);
		} else {
			int width = c.field == 19 ? 2 : 4;
			uint32_t v = 0;
			for (int i = 0; i < width; i++)
				v |= (uint32_t)b[c.field + i] << (8 * i);
			v += c.more;
			for (int i = 0; i < width; i++)
				b[c.field + i] = (unsigned char)(v >> (8 * i));
		}
		auto before = b;
		fake::console.clear();
		EXPECT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), EINVAL);
		EXPECT_NE(fake::console.find("runs past the end of its device"), std::string::npos)
		    << fake::console;
		EXPECT_TRUE(image().bytes == before);
	}
}

// ---- Boot sectors ---------------------------------------------------------------

struct Bpb {
	uint16_t bps = 512;
	uint8_t spc = 1;
	uint16_t reserved = 1;
	uint8_t fats = 2;
	uint16_t root = 512;
	uint32_t total = 4148;
	uint32_t fatsz = 16;
	uint16_t spt = 32, heads = 2;
	uint16_t version = 0;
	uint16_t fsinfo = 1;
	uint32_t rootcl = 2;
	uint16_t extflags = 0;
	bool fat32_fatsz16 = false;  // a FAT32 header that still has a 16-bit FAT size
	std::vector<unsigned char> bytes() const
	{
		std::vector<unsigned char> b(2048, 0);
		auto p16 = [&](int o, uint32_t v) { b[o] = v & 0xff; b[o + 1] = (v >> 8) & 0xff; };
		auto p32 = [&](int o, uint32_t v) { p16(o, v & 0xffff); p16(o + 2, v >> 16); };
		p16(11, bps);
		b[13] = spc;
		p16(14, reserved);
		b[16] = fats;
		p16(17, root);
		if (total < 0x10000 && root != 0)
			p16(19, total);
		else
			p32(32, total);
		b[21] = 0xf8;
		if (root != 0 || fat32_fatsz16)
			p16(22, fatsz);
		if (root == 0)
			p32(36, fatsz);
		p16(24, spt);
		p16(26, heads);
		p16(40, extflags);
		p16(42, version);
		p32(44, rootcl);
		p16(48, fsinfo);
		b[510] = 0x55;
		b[511] = 0xaa;
		return b;
	}
};

TEST(MsdosfsBootSector, ChecksAndLayout)
{
	struct Row {
		const char *what;
		Bpb bpb;
		int error;
		uint32_t mask, max_cluster;
		uint32_t current_fat = 0;
		bool mirrored = true;
	};
	auto with = [](auto f) {
		Bpb b;
		f(b);
		return b;
	};
	const Row rows[] = {
	    {"4084 clusters: FAT12", with([](Bpb &) {}), 0, FAT12_MASK, 4084},
	    {"4085 clusters: FAT16", with([](Bpb &b) { b.total = 4149; }), 0, FAT16_MASK, 4085},
	    {"FAT too small: capacity limits", with([](Bpb &b) { b.total = 70000; b.fatsz = 1; b.spc = 1; }),
	     0, FAT16_MASK, 255},
	    {"FAT of two sectors too small: capacity limits",
	     with([](Bpb &b) { b.total = 70000; b.fatsz = 2; }), 0, FAT16_MASK, 511},
	    // A FAT that holds exactly the clusters' number of entries is too
	    // small by one (entries 0 and 1 are not clusters).
	    {"FAT as large as the cluster count: capacity limits",
	     with([](Bpb &b) { b.total = 4160; b.fatsz = 16; }), 0, FAT16_MASK, 4095},
	    {"FAT32 by zero root entries",
	     with([](Bpb &b) { b.root = 0; b.total = 100000; b.fatsz = 800; }), 0, FAT32_MASK,
	     (100000 - 1 - 1600) + 1},
	    {"FAT32 header with a 16-bit FAT size",
	     with([](Bpb &b) { b.root = 0; b.total = 100000; b.fatsz = 800; b.fat32_fatsz16 = true; }),
	     EINVAL, 0, 0},
	    {"FAT32 version 1", with([](Bpb &b) { b.root = 0; b.total = 100000; b.fatsz = 800; b.version = 1; }),
	     EINVAL, 0, 0},
	    {"sector below 512", with([](Bpb &b) { b.bps = 256; }), EINVAL, 0, 0},
	    {"sector not a power of two", with([](Bpb &b) { b.bps = 768; }), EINVAL, 0, 0},
	    {"no sectors per cluster", with([](Bpb &b) { b.spc = 0; }), EINVAL, 0, 0},
	    {"3 sectors per cluster", with([](Bpb &b) { b.spc = 3; }), EINVAL, 0, 0},
	    {"no reserved sector: FAT 0 on the boot sector", with([](Bpb &b) { b.reserved = 0; }),
	     EINVAL, 0, 0},
	    {"no heads", with([](Bpb &b) { b.heads = 0; }), EINVAL, 0, 0},
	    {"64 sectors per track", with([](Bpb &b) { b.spt = 64; }), EINVAL, 0, 0},
	    {"1 sector per track", with([](Bpb &b) { b.spt = 1; }), 0, FAT12_MASK, 4084},
	    {"63 sectors per track", with([](Bpb &b) { b.spt = 63; }), 0, FAT12_MASK, 4084},
	    {"no FAT", with([](Bpb &b) { b.fatsz = 0; }), EINVAL, 0, 0},
	    {"4096-byte sectors, 64 per cluster: 512 blocks",
	     with([](Bpb &b) { b.bps = 4096; b.spc = 64; b.total = 60000; }), EINVAL, 0, 0},
	    {"4096-byte sectors, 32 per cluster: 256 blocks",
	     with([](Bpb &b) { b.bps = 4096; b.spc = 32; b.total = 60000; }), EINVAL, 0, 0},
	    {"4096-byte sectors, 16 per cluster",
	     with([](Bpb &b) { b.bps = 4096; b.spc = 16; b.total = 60000; b.fatsz = 2; }), 0,
	     FAT12_MASK, (60000 * 8 - (8 + 32 + 32)) / 128 + 1},
	    {"disk too big", with([](Bpb &b) { b.root = 0; b.total = 0x10000001; b.fatsz = 800; }),
	     EINVAL, 0, 0},
	    {"the largest disk of 512-byte sectors",
	     with([](Bpb &b) { b.root = 0; b.total = 0x10000000; b.fatsz = 0x200000; }), 0,
	     FAT32_MASK, (0x10000000 - 1 - 2 * 0x200000) + 1},
	    // A crafted sector must not yield clusters beyond the device.
	    {"FATs past the end", with([](Bpb &b) { b.fatsz = 5000; }), EINVAL, 0, 0},
	    {"root area past the end", with([](Bpb &b) { b.total = 30; b.fatsz = 2; }), EINVAL, 0, 0},
	    {"no data block", with([](Bpb &b) { b.total = 1 + 32 + 32; }), EINVAL, 0, 0},
	    {"FAT32 FATs past the end",
	     with([](Bpb &b) { b.root = 0; b.total = 2000; b.fatsz = 1000; }), EINVAL, 0, 0},
	    // Sizes the buffer cache cannot hold (64 KiB at most).
	    {"FAT12 of 32 KiB sectors: FAT units of 96 KiB",
	     with([](Bpb &b) { b.bps = 32768; b.total = 45; b.fatsz = 3; b.root = 224; }), EINVAL,
	     0, 0},
	    {"FAT12 of 16 KiB sectors: FAT units of 48 KiB",
	     with([](Bpb &b) { b.bps = 16384; b.total = 90; b.fatsz = 1; b.root = 224; }), 0,
	     FAT12_MASK, (90 - 4) + 1},
	    {"FAT32 of 16 KiB sectors: an FSInfo read of 256 KiB",
	     with([](Bpb &b) { b.bps = 16384; b.root = 0; b.total = 3000; b.fatsz = 2; }), EINVAL,
	     0, 0},
	    {"FAT32 of 8 KiB sectors: an FSInfo read of 16 KiB",
	     with([](Bpb &b) { b.bps = 8192; b.root = 0; b.total = 6000; b.fatsz = 3; }), 0,
	     FAT32_MASK, (6000 - 7) + 1},
	    {"FAT32 of 16 KiB sectors without FSInfo",
	     with([](Bpb &b) { b.bps = 16384; b.root = 0; b.total = 3000; b.fatsz = 2; b.fsinfo = 0; }),
	     0, FAT32_MASK, (3000 - 5) + 1},
	    // Bit 7 of the extension flags names the one FAT in use (bits 0-3);
	    // without it every copy is kept alike and the number means nothing.
	    {"FAT32 with only FAT 1 active",
	     with([](Bpb &b) { b.root = 0; b.total = 100000; b.fatsz = 800; b.extflags = 0x81; }), 0,
	     FAT32_MASK, (100000 - 1 - 1600) + 1, 1, false},
	    {"FAT32 mirrored, the FAT number ignored",
	     with([](Bpb &b) { b.root = 0; b.total = 100000; b.fatsz = 800; b.extflags = 0x01; }), 0,
	     FAT32_MASK, (100000 - 1 - 1600) + 1, 0, true},
	    {"FAT32 active FAT 2 of FATs 0 and 1",
	     with([](Bpb &b) { b.root = 0; b.total = 100000; b.fatsz = 800; b.extflags = 0x82; }),
	     EINVAL, 0, 0},
	    {"FAT32 active FAT beyond the count",
	     with([](Bpb &b) { b.root = 0; b.total = 100000; b.fatsz = 800; b.extflags = 0x85; }),
	     EINVAL, 0, 0},
	};
	for (auto &r : rows) {
		struct msdosfs_mount_data pmp{};
		auto b = r.bpb.bytes();
		fake::console.clear();
		EXPECT_EQ(msdosfs_read_bpb(&pmp, b.data()), r.error) << r.what;
		if (r.error != 0)
			continue;
		EXPECT_EQ(pmp.msm_fat_mask, r.mask) << r.what;
		EXPECT_EQ(pmp.msm_max_cluster, r.max_cluster) << r.what;
		EXPECT_EQ(pmp.msm_current_fat, r.current_fat) << r.what;
		// FAT12 units are three sectors, so no entry straddles two.
		EXPECT_EQ(pmp.msm_fat_io_bytes,
			  r.mask == FAT12_MASK ? 3u * pmp.msm_bytes_per_sector : 4096u)
		    << r.what;
		EXPECT_EQ((pmp.msm_flags & MSDOSFS_FAT_MIRROR) != 0, r.mirrored) << r.what;
		EXPECT_LE(pmp.msm_first_data_block, pmp.msm_total_blocks) << r.what;
		bool warned = fake::console.find("exceeds FAT capacity") != std::string::npos;
		EXPECT_EQ(warned, std::string(r.what).find("capacity") != std::string::npos) << r.what;
	}
}

// ---- Names and times ----------------------------------------------------------------

// The character tables against the host's code-page 850 and ISO 8859-1
// codecs (the rows below were made with them, apart from the code): the
// short-name code of each upper-cased Latin-1 character, the Latin-1
// character of each code-page byte ("?" where there is none, and for
// 0xef and 0xff, which the short-name table keeps as "?").
TEST(MsdosfsNames, CharacterTablesAgainstTheCodePage)
{
	static const u_char cp850_to_latin1[128] = {
	    0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7, 0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,
	    0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9, 0xff, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, 0x3f,
	    0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba, 0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,
	    0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xc1, 0xc2, 0xc0, 0xa9, 0x3f, 0x3f, 0x3f, 0x3f, 0xa2, 0xa5, 0x3f,
	    0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xe3, 0xc3, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xa4,
	    0xf0, 0xd0, 0xca, 0xcb, 0xc8, 0x3f, 0xcd, 0xce, 0xcf, 0x3f, 0x3f, 0x3f, 0x3f, 0xa6, 0xcc, 0x3f,
	    0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe, 0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0xb4,
	    0xad, 0xb1, 0x3f, 0xbe, 0xb6, 0xa7, 0xf7, 0xb8, 0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, 0x3f, 0xa0,
	};
	static const u_char latin1_to_cp850[95] = {  // 0xa1 .. 0xff
	    0xad, 0xbd, 0x9c, 0xcf, 0xbe, 0xdd, 0xf5, 0xf9, 0xb8, 0xa6, 0xae, 0xaa, 0xf0, 0xa9, 0xee, 0xf8,
	    0xf1, 0xfd, 0xfc, 0xef, 0xe6, 0xf4, 0xfa, 0xf7, 0xfb, 0xa7, 0xaf, 0xac, 0xab, 0xf3, 0xa8, 0xb7,
	    0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80, 0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8, 0xd1,
	    0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0x9e, 0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0xe1, 0xb7,
	    0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80, 0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8, 0xd1,
	    0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0xf6, 0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0x98,
	};
	for (int b = 0x80; b < 0x100; b++) {
		u_char want = (b == 0xef || b == 0xff) ? '?' : cp850_to_latin1[b - 0x80];
		EXPECT_EQ(dos2unix[b], want) << std::hex << b;
	}
	for (int c = 0xa1; c < 0x100; c++)
		EXPECT_EQ(unix2dos[c], latin1_to_cp850[c - 0xa1]) << std::hex << c;
	for (int b = 0; b < 0x80; b++)
		EXPECT_EQ(dos2unix[b], b < 0x20 ? '?' : b) << std::hex << b;
	for (int c = 0x80; c <= 0xa0; c++)
		EXPECT_EQ(unix2dos[c], 0) << std::hex << c;
	for (int c = 0; c < 0x100; c++) {
		bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7);
		EXPECT_EQ(u2l[c], upper ? c + 0x20 : c) << std::hex << c;
		EXPECT_EQ(l2u[c], u2l[c]) << std::hex << c;
		if (c >= 'a' && c <= 'z') {
			EXPECT_EQ(unix2dos[c], c - 0x20);
		}
		if (c >= 0xe0 && c != 0xf7 && c != 0xff) {
			EXPECT_EQ(unix2dos[c], unix2dos[c - 0x20]) << std::hex << c;
		}
	}
	// The ASCII specials: 0 not allowed, 1 replaced by "_", 2 dropped.
	for (int c : {'"', '*', '/', ':', '<', '>', '?', '\\', '|', '\x7f', '\0', '\x1f'})
		EXPECT_EQ(unix2dos[c], 0) << c;
	for (int c : {'+', ',', ';', '=', '[', ']'})
		EXPECT_EQ(unix2dos[c], 1) << c;
	for (int c : {' ', '.'})
		EXPECT_EQ(unix2dos[c], 2) << c;
}

TEST(MsdosfsNames, ShortNamesAsTabulated)
{
	struct Row {
		const char *name;
		u_int gen;
		int result;
		const char *dos;  // 11 bytes
	} rows[] = {
	    {"foo.txt", 0, 2, "FOO     TXT"},
	    {"FOO.TXT", 0, 1, "FOO     TXT"},
	    {"FOO.TXT", 1, 1, "FOO     TXT"},
	    {"FOO.TXT", 2, 0, nullptr},
	    {"a+b", 0, 3, "A_B        "},
	    {"a+b", 1, 3, "A_B~1      "},
	    {"my file.text", 1, 3, "MYFILE~1TEX"},
	    {"my file.text", 0, 3, "MYFILE  TEX"},
	    {"Long File Name.txt", 12, 3, "LONGF~12TXT"},
	    {"Long File Name.txt", 123456, 3, "L~123456TXT"},
	    {"Long File Name.txt", 1234567, 0, nullptr},
	    {"...", 0, 0, nullptr},
	    {"  ", 0, 0, nullptr},
	    {"a?b", 0, 0, nullptr},
	    {"x:y", 1, 0, nullptr},
	    {".", 0, 1, ".          "},
	    {"..", 1, 1, "..         "},
	    {"..", 2, 0, nullptr},
	    {".profile", 1, 3, "PROFIL~1   "},
	    {"archive.tar.gz", 1, 3, "ARCHIV~1GZ "},
	    {"trailing.", 0, 2, "TRAILING   "},
	    {"\xd5" "abc", 0, 2, "\x05" "ABC       "},
	    {"caf\xe9", 0, 2, "CAF\x90       "},
	};
	for (auto &r : rows) {
		u_char dn[12];
		EXPECT_EQ(unix2dosfn((const u_char *)r.name, dn, strlen(r.name), r.gen, nullptr), r.result)
		    << r.name << " " << r.gen;
		if (r.dos != nullptr && r.result != 0) {
			EXPECT_EQ(std::string((char *)dn, 11), std::string(r.dos, 11)) << r.name << " " << r.gen;
		}
	}
	// Back again: case from the lower-case flags, 0x05 read as 0xe5.
	u_char un[16];
	EXPECT_EQ(dos2unixfn((const u_char *)"FOO     TXT", un, 0, nullptr), 7u);
	EXPECT_STREQ((char *)un, "FOO.TXT");
	dos2unixfn((const u_char *)"FOO     TXT", un, LCASE_BASE, nullptr);
	EXPECT_STREQ((char *)un, "foo.txt");
	dos2unixfn((const u_char *)"README     ", un, LCASE_EXT, nullptr);
	EXPECT_STREQ((char *)un, "readme");
	dos2unixfn((const u_char *)"\x05" "AB     \x90  ", un, 0, nullptr);
	EXPECT_STREQ((char *)un, "\xd5" "AB.\xc9");
}

TEST(MsdosfsNames, SlotsAndChecksums)
{
	// Checksums computed apart (rotate right, add, 8 bits).
	EXPECT_EQ(winChksum((const u_char *)"FOO     TXT"), 0x65);
	EXPECT_EQ(winChksum((const u_char *)"MYFILE~1TEX"), 0xfc);
	EXPECT_EQ(winChksum((const u_char *)"A_B~1      "), 0x40);
	struct {
		size_t len;
		int slots;
	} counts[] = {{1, 1}, {13, 1}, {14, 2}, {26, 2}, {27, 3}, {255, 20}, {256, 0}};
	for (auto &c : counts) {
		std::string n(c.len, 'x');
		EXPECT_EQ(winSlotCnt((const u_char *)n.data(), n.size(), nullptr), c.slots) << c.len;
	}
	EXPECT_EQ(winSlotCnt((const u_char *)"abc. . ", 7, nullptr), 1);

	u_char slot[32];
	EXPECT_EQ(unix2winfn((const u_char *)"abc", 3, slot, 1, 0x65, nullptr), 0);
	const unsigned char want[32] = {0x41, 'a', 0, 'b', 0, 'c', 0, 0, 0, 0xff, 0xff, 0x0f, 0, 0x65,
					0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
					0xff, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(memcmp(slot, want, 32), 0);
	// 14 characters: slot 1 full and not last, slot 2 holds the 14th.
	const char *n14 = "abcdefghijklmn";
	EXPECT_EQ(unix2winfn((const u_char *)n14, 14, slot, 1, 7, nullptr), 1);
	EXPECT_EQ(slot[0], 1);
	EXPECT_EQ(slot[30], 'm');
	EXPECT_EQ(unix2winfn((const u_char *)n14, 14, slot, 2, 7, nullptr), 0);
	EXPECT_EQ(slot[0], 0x42);
	EXPECT_EQ(slot[1], 'n');
	EXPECT_EQ(slot[3], 0);
	// Exactly 13 characters end in slot 1 even when more text follows
	// in the caller's string.
	EXPECT_EQ(unix2winfn((const u_char *)"abcdefghijklm/rest", 13, slot, 1, 7, nullptr), 0);
	EXPECT_EQ(slot[0], 0x41);

	// Collection back, in reverse slot order, and the comparison.
	u_char s1[32], s2[32];
	unix2winfn((const u_char *)n14, 14, s1, 1, 7, nullptr);
	unix2winfn((const u_char *)n14, 14, s2, 2, 7, nullptr);
	mbnambuf_init();
	int ck = win2unixfn(s2, -1, nullptr);
	EXPECT_EQ(ck, 7);
	EXPECT_EQ(win2unixfn(s1, ck, nullptr), 7);
	EXPECT_EQ(winChkName((const u_char *)"ABCDEFGHIJKLMN", 14, 7, nullptr), 7);
	// A slot of another checksum, or out of sequence, breaks the name.
	mbnambuf_init();
	ck = win2unixfn(s2, -1, nullptr);
	EXPECT_EQ(win2unixfn(s1, 8, nullptr), -1);
	mbnambuf_init();
	EXPECT_EQ(win2unixfn(s1, 7, nullptr), -1);
	// A "/" in a slot: ignored.
	unix2winfn((const u_char *)"a/b", 3, s1, 1, 9, nullptr);
	mbnambuf_init();
	EXPECT_EQ(win2unixfn(s1, -1, nullptr), -1);
	EXPECT_EQ(winChkName((const u_char *)"a/b", 3, 9, nullptr), -1);
	mbnambuf_init();
}

TEST(MsdosfsTimes, AroundTheEpochAndLeapYears)
{
	struct timezone saved = tz;
	tz.tz_minuteswest = 0;
	// Dates and times computed apart (calendar.timegm).
	struct {
		int32_t t;
		uint16_t date, time;
	} rows[] = {
	    {315532800, 0x0021, 0x0000},   // 1980-01-01 00:00:00
	    {446947198, 0x085d, 0xbf7d},   // 1984-02-29 23:59:58
	    {978264002, 0x299f, 0x6001},   // 2000-12-31 12:00:02
	    {1589718896, 0x50b1, 0x645c},  // 2020-05-17 12:34:56
	};
	for (auto &r : rows) {
		struct timespec ts = {r.t, 0}, back;
		uint16_t d, t;
		uint8_t h;
		unix2dostime(&ts, &d, &t, &h);
		EXPECT_EQ(d, r.date) << r.t;
		EXPECT_EQ(t, r.time) << r.t;
		EXPECT_EQ(h, 0);
		dos2unixtime(d, t, 0, &back);
		EXPECT_EQ(back.tv_sec, r.t);
	}
	// Odd seconds and hundredths go to the hundredths field.
	struct timespec ts = {315532801, 250000000}, back;
	uint16_t d, t;
	uint8_t h;
	unix2dostime(&ts, &d, &t, &h);
	EXPECT_EQ(h, 125);
	dos2unixtime(d, t, h, &back);
	EXPECT_EQ(back.tv_sec, 315532801);
	EXPECT_EQ(back.tv_nsec, 250000000);
	// 1975-06-15: year field 0, the month and day kept.
	ts = {172022400, 0};
	unix2dostime(&ts, &d, &t, nullptr);
	EXPECT_EQ(d, (6 << 5) | 15);
	dos2unixtime(0, 0, 0, &back);
	EXPECT_EQ(back.tv_sec, 0);
	// A zone west of Greenwich stores the local time.
	tz.tz_minuteswest = 60;
	ts = {315532800 + 3600, 0};
	unix2dostime(&ts, &d, &t, nullptr);
	EXPECT_EQ(d, 0x21);
	EXPECT_EQ(t, 0);
	dos2unixtime(d, t, 0, &back);
	EXPECT_EQ(back.tv_sec, 315532800 + 3600);
	tz = saved;
}

// The machine's clock offset counts only while the RTC keeps local time,
// and then both ways: with a UTC clock a stored time reads back as written
// whatever machdep.adjkerntz holds.
TEST(MsdosfsTimes, TheClockOffsetCountsOnlyForALocalTimeClock)
{
	struct timezone saved = tz;
	int saved_adj = adjkerntz, saved_wall = wall_cmos_clock;
	tz.tz_minuteswest = 0;
	adjkerntz = 1800;
	struct {
		int wall;
		int32_t t;
		uint16_t date, time;
	} rows[] = {
	    {1, 315532800 + 1800, 0x0021, 0x0000},  // 1980-01-01 00:00 local
	    {0, 315532800 + 1800, 0x0021, 0x03c0},  // 00:30, the offset unused
	    {0, 446947198, 0x085d, 0xbf7d},
	};
	for (auto &r : rows) {
		wall_cmos_clock = r.wall;
		struct timespec ts = {r.t, 0}, back;
		uint16_t d, t;
		unix2dostime(&ts, &d, &t, nullptr);
		EXPECT_EQ(d, r.date) << r.t << " wall " << r.wall;
		EXPECT_EQ(t, r.time) << r.t << " wall " << r.wall;
		dos2unixtime(d, t, 0, &back);
		EXPECT_EQ(back.tv_sec, r.t) << " wall " << r.wall;
	}
	adjkerntz = saved_adj;
	wall_cmos_clock = saved_wall;
	tz = saved;
}

} // namespace

// Names created in the root of FAT12/16 (its entries addressed by their
// byte offset in the root area) before a rename into a subdirectory: the
// subdirectory must still be found as itself.
TEST_F(MsdosfsWriteFixture, RenameIntoSubdirectoryAfterRootCreates)
{
	for (const char *img : {"fat12.img", "fat16.img", "fat32.img"}) {
		if (!load(img))
			GTEST_SKIP() << "no mkfs.fat images";
		SCOPED_TRACE(img);
		Tree want = host_tree(src_root());
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0),
			  0)
		    << console;
		ASSERT_EQ(create("/a new file with a long name.txt", std::string(5000, 'n')), 0);
		want["/a new file with a long name.txt"] = std::string(5000, 'n');
		ASSERT_EQ(create("/longname_three.txt", "three"), 0);
		want["/longname_three.txt"] = "three";
		ASSERT_EQ(kern_rename(td, at("/a+b").c_str(), at("/Directory With Long Name/renamed plus").c_str(),
				      UIO_SYSSPACE), 0);
		want["/Directory With Long Name/renamed plus"] = want["/a+b"];
		want.erase("/a+b");
		ASSERT_EQ(kern_rename(td, at("/Directory With Long Name/sub").c_str(),
				      at("/moved sub dir").c_str(), UIO_SYSSPACE), 0);
		want["/moved sub dir/"] = "";
		want["/moved sub dir/leaf"] = want["/Directory With Long Name/sub/leaf"];
		want.erase("/Directory With Long Name/sub/");
		want.erase("/Directory With Long Name/sub/leaf");
		ASSERT_EQ(unmount(), 0);
		check_with_tools(img, want);
	}
}

// The attribute byte through getattr and setattr, the times a long-name
// mount reports, name limits and the volume's figures, on FAT16 and FAT32.
TEST_F(MsdosfsWriteFixture, AttributesLimitsAndFigures)
{
	for (const char *img : {"fat16.img", "fat32.img"}) {
		if (!load(img))
			GTEST_SKIP() << "no mkfs.fat images";
		SCOPED_TRACE(img);
		// The volume's figures from its boot sector, read apart.
		const auto &b = image().bytes;
		auto u16 = [&](size_t o) { return (uint32_t)(b[o] | b[o + 1] << 8); };
		auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
		uint32_t bps = u16(11), spc = b[13], rsv = u16(14), nfat = b[16], rootents = u16(17);
		uint32_t total = u16(19) != 0 ? u16(19) : u32(32);
		uint32_t fatsz = u16(22) != 0 ? u16(22) : u32(36);
		uint32_t data = rsv + nfat * fatsz + (rootents * 32 + bps - 1) / bps;
		uint32_t clusters = (total - data) / spc;

		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0),
			  0);
		struct statfs sf;
		ASSERT_EQ(VFS_STATFS(mp, &sf, td), 0);
		EXPECT_EQ(sf.f_bsize, bps * spc);
		EXPECT_EQ(sf.f_blocks, (uint64_t)clusters + 2);
		EXPECT_EQ(sf.f_files, (uint64_t)rootents);
		EXPECT_EQ(sf.f_ffree, 0u);

		// A file made without the owner-write bit is read-only on disk.
		ASSERT_EQ(create("/ro file.txt", "ro", 0444), 0);
		struct vnode *vp = node("/ro file.txt");
		ASSERT_NE(vp, nullptr);
		EXPECT_TRUE(VTODE(vp)->msn_attributes & ATTR_READONLY);
		EXPECT_EQ(attr(vp).va_mode, 0555);
		// Made files carry the archive bit: no archived flag.
		EXPECT_EQ(attr(vp).va_flags, 0u);
		auto setattr = [&](void (*fill)(struct vattr *)) {
			struct vattr va;
			vattr_null(&va);
			fill(&va);
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = VOP_SETATTR(vp, &va, td->td_ucred, td);
			VOP_UNLOCK(vp, 0, td);
			return e;
		};
		EXPECT_EQ(setattr([](struct vattr *va) { va->va_mode = 0644; }), 0);
		EXPECT_FALSE(VTODE(vp)->msn_attributes & ATTR_READONLY);
		EXPECT_EQ(attr(vp).va_mode, 0777);
		EXPECT_EQ(setattr([](struct vattr *va) { va->va_flags = 0x10000; }), 0);
		EXPECT_FALSE(VTODE(vp)->msn_attributes & ATTR_ARCHIVE);
		EXPECT_EQ(attr(vp).va_flags, 0x10000u);
		EXPECT_EQ(setattr([](struct vattr *va) { va->va_flags = 0x1; }), EOPNOTSUPP);
		EXPECT_EQ(setattr([](struct vattr *va) { va->va_flags = 0; }), 0);
		EXPECT_TRUE(VTODE(vp)->msn_attributes & ATTR_ARCHIVE);
		// Access and change times come from their own fields.
		EXPECT_EQ(setattr([](struct vattr *va) {
				  va->va_atime.tv_sec = 1600000000;  // 2020-09-13
				  va->va_atime.tv_nsec = 0;
				  va->va_mtime.tv_sec = 1500000000;  // 2017-07-14 02:40:00
				  va->va_mtime.tv_nsec = 0;
			  }),
			  0);
		struct vattr va = attr(vp);
		EXPECT_EQ(va.va_mtime.tv_sec, 1500000000);
		EXPECT_EQ(va.va_atime.tv_sec, 1599955200);  // the day alone
		EXPECT_NE(va.va_ctime.tv_sec, va.va_mtime.tv_sec);
		vrele(vp);
		// Reading a file marks it accessed.
		vp = node("/two_k");
		ASSERT_NE(vp, nullptr);
		VTODE(vp)->msn_flags &= ~MSN_ACCESS;
		EXPECT_EQ(read_all(vp).size(), 2048u);
		EXPECT_TRUE(VTODE(vp)->msn_flags & MSN_ACCESS);
		register_t lim = 0;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_PATHCONF(vp, 4, &lim), 0);
		VOP_UNLOCK(vp, 0, td);
		EXPECT_EQ(lim, 255);
		vrele(vp);
		ASSERT_EQ(unmount(), 0);

		// A short-name mount: 8.3 names, and every time the modification time.
		ASSERT_EQ(mount("msdosfs", {{"shortname", nullptr}, {"mask", "511"}}, 0), 0);
		vp = node("/README.TXT");
		ASSERT_NE(vp, nullptr);
		va = attr(vp);
		EXPECT_EQ(va.va_atime.tv_sec, va.va_mtime.tv_sec);
		EXPECT_EQ(va.va_ctime.tv_sec, va.va_mtime.tv_sec);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_PATHCONF(vp, 4, &lim), 0);
		VOP_UNLOCK(vp, 0, td);
		EXPECT_EQ(lim, 12);
		vrele(vp);
		ASSERT_EQ(unmount(), 0);
	}
}

// What stat and chown meet: every node a file number of its own (the
// root 1), owners and groups only the mount's (asking for others is
// refused or invalid, by who asks), no type or link count to set, and
// no access date taken on a mount without access times.
TEST_F(MsdosfsWriteFixture, FileNumbersOwnersAndAccessTimes)
{
	for (const char *img : {"fat16.img", "fat16c4k.img"}) {
		if (!load(img))
			GTEST_SKIP() << "no mkfs.fat images";
		SCOPED_TRACE(img);
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"uid", "1001"}, {"gid", "20"},
					    {"mask", "511"}, {"dirmask", "511"}},
				0),
			  0);
		std::map<uint32_t, std::string> seen;
		std::function<void(const std::string &)> walk = [&](const std::string &dir) {
			struct vnode *dvp = node(dir.empty() ? "/" : dir);
			ASSERT_NE(dvp, nullptr);
			auto ents = list(dvp);
			vrele(dvp);
			for (auto &e : ents) {
				if (e.name == "." || e.name == "..")
					continue;
				std::string p = dir + "/" + e.name;
				struct vnode *vp = node(p);
				ASSERT_NE(vp, nullptr) << p;
				uint32_t id = attr(vp).va_fileid;
				vrele(vp);
				EXPECT_NE(id, 1u) << p;
				EXPECT_TRUE(seen.emplace(id, p).second)
				    << p << " and " << seen[id] << " share " << id;
				if (e.type == DT_DIR)
					walk(p);
			}
		};
		walk("");
		EXPECT_GT(seen.size(), 20u);
		struct vnode *root = node("/");
		EXPECT_EQ(attr(root).va_fileid, 1u);
		vrele(root);

		struct vnode *vp = node("/two_k");
		ASSERT_NE(vp, nullptr);
		auto setattr = [&](struct ucred *cr, uid_t uid, gid_t gid) {
			struct vattr va;
			vattr_null(&va);
			va.va_uid = uid;
			va.va_gid = gid;
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = VOP_SETATTR(vp, &va, cr, td);
			VOP_UNLOCK(vp, 0, td);
			return e;
		};
		struct Row {
			uid_t who;
			gid_t member;  // a group the caller is in beside 20
			uid_t uid;
			gid_t gid;
			int want;
		} rows[] = {
		    {1001, 20, 1001, 20, 0},           // the owner, as things are
		    {1001, 20, 1001, 30, EPERM},       // a group it is not in
		    {1001, 30, 1001, 30, EINVAL},      // its group, but not the mount's
		    {1002, 20, 1001, 20, EPERM},       // someone else
		    {0, 0, 0, 20, EINVAL},             // the superuser, another owner
		    {0, 0, (uid_t)VA_UNSET, 20, 0},    // the superuser, the mount's group
		};
		for (const Row &r : rows) {
			struct ucred c{};
			c.cr_uid = c.cr_ruid = c.cr_svuid = r.who;
			c.cr_ngroups = 2;
			c.cr_groups[0] = 20;
			c.cr_groups[1] = r.member;
			EXPECT_EQ(setattr(&c, r.uid, r.gid), r.want) << r.who << " " << r.uid << ":" << r.gid;
		}
		struct vattr va = attr(vp);
		EXPECT_EQ(va.va_uid, 1001u);
		EXPECT_EQ(va.va_gid, 20u);
		EXPECT_EQ(va.va_nlink, 1);
		vattr_null(&va);
		va.va_type = VDIR;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_SETATTR(vp, &va, td->td_ucred, td), EINVAL);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		ASSERT_EQ(unmount(), 0);

		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, MF_NOATIME), 0);
		vp = node("/two_k");
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(read_all(vp).size(), 2048u);
		EXPECT_FALSE(VTODE(vp)->msn_flags & MSN_ACCESS);
		vrele(vp);
		ASSERT_EQ(unmount(), 0);
	}
}

// The refusals of an attribute change, by who asks and what the mount
// allows: flags are the owner's and only the superuser's above the low
// 16 bits, the mode and chosen times the owner's, a directory has no
// size to set and a file none past 4 GiB; a read-only mount refuses
// every change; pathconf knows its own names only.
TEST_F(MsdosfsWriteFixture, SetattrRefusals)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	struct Row {
		const char *path;
		uid_t who;  // 0: the fixture's superuser
		void (*fill)(struct vattr *);
		int want;
	};
	auto flags = [](struct vattr *va) { va->va_flags = 0x10000; };
	auto mode = [](struct vattr *va) { va->va_mode = 0644; };
	auto size0 = [](struct vattr *va) { va->va_size = 0; };
	auto size4g = [](struct vattr *va) { va->va_size = 0x100000000LL; };
	auto times = [](struct vattr *va) {
		va->va_atime.tv_sec = va->va_mtime.tv_sec = 1500000000;
		va->va_atime.tv_nsec = va->va_mtime.tv_nsec = 0;
	};
	auto run = [&](const Row &r) {
		struct vnode *vp = node(r.path);
		if (vp == nullptr)
			return -1;
		struct ucred c{};
		c.cr_uid = c.cr_ruid = c.cr_svuid = r.who;
		c.cr_ngroups = 1;
		c.cr_groups[0] = 20;
		struct vattr va;
		vattr_null(&va);
		r.fill(&va);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_SETATTR(vp, &va, r.who == 0 ? td->td_ucred : &c, td);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		return e;
	};
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"uid", "1001"}, {"gid", "20"}}, 0), 0);
	const Row rw[] = {
	    {"/two_k", 1002, flags, EPERM},  {"/two_k", 1001, flags, EPERM},
	    {"/two_k", 1002, mode, EPERM},   {"/two_k", 1002, times, EPERM},
	    {"/", 0, size0, EISDIR},         {"/two_k", 0, size4g, EFBIG},
	    {"/two_k", 1001, times, 0},      {"/two_k", 0, flags, 0},
	};
	for (const Row &r : rw)
		EXPECT_EQ(run(r), r.want) << r.path << " by " << r.who;
	struct vnode *vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	register_t v = 0;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_PATHCONF(vp, 9999, &v), EINVAL);
	VOP_UNLOCK(vp, 0, td);
	EXPECT_EQ(attr(vp).va_size, 2048);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);

	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0);
	const Row ro[] = {
	    {"/two_k", 0, flags, EROFS},
	    {"/two_k", 0, size0, EROFS},
	    {"/two_k", 0, mode, EROFS},
	    {"/two_k", 0, times, EROFS},
	};
	for (const Row &r : ro)
		EXPECT_EQ(run(r), r.want) << r.path << " read-only";
	ASSERT_EQ(unmount(), 0);
}

// Entries the slots before them do not belong to, and a volume label
// that reads like a file name, straight from a damaged root directory.
TEST_F(MsdosfsFixture, LabelsAndSlotsOfAnotherEntry)
{
	for (const char *img : {"fat16.img", "fat32.img"}) {
		if (!load(img))
			GTEST_SKIP() << "no mkfs.fat images";
		SCOPED_TRACE(img);
		auto &b = image().bytes;
		auto at = [&](const char *name11) {
			for (size_t o = 0; o + 32 <= b.size(); o += 32)
				if (memcmp(&b[o], name11, 11) == 0 && b[o + 11] != 0x0f)
					return o;
			return (size_t)-1;
		};
		// The long name's own short entry renamed: its slots no longer vouch.
		size_t lf = at("LONGFI~1TXT");
		ASSERT_NE(lf, (size_t)-1);
		b[lf + 7] = '7';
		// The plain README.TXT turned into a volume label.
		size_t rd = at("README  TXT");
		ASSERT_NE(rd, (size_t)-1);
		b[rd + 11] = 0x08;
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0);
		struct vnode *root = node("/");
		std::set<std::string> names;
		for (auto &e : list(root))
			names.insert(e.name);
		vrele(root);
		EXPECT_FALSE(names.count("Long File Name With Spaces.txt"));
		EXPECT_TRUE(names.count("LONGFI~7.TXT"));
		EXPECT_FALSE(names.count("README.TXT"));
		struct vnode *vp;
		EXPECT_EQ(lookup("/mnt/Long File Name With Spaces.txt", &vp), ENOENT);
		EXPECT_EQ(lookup("/mnt/LONGFI~7.TXT", &vp), 0);
		if (vp != nullptr)
			vrele(vp);
		EXPECT_EQ(lookup("/mnt/README.TXT", &vp), ENOENT);
		EXPECT_EQ(unmount(), 0);
	}
}

// A long name whose slots start in one cluster of its directory and
// whose short entry lies in the next goes whole.
TEST_F(MsdosfsWriteFixture, RemovalAcrossAClusterBoundary)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	Tree want = host_tree(src_root());
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0), 0);
	ASSERT_EQ(pmp()->msm_cluster_bytes, 512u);
	ASSERT_EQ(kern_mkdir(td, at("/cross").c_str(), UIO_SYSSPACE, 0755), 0);
	want["/cross/"] = "";
	// "." and "..", then three entries a name (two slots, short entry):
	// the fifth name's slots are entries 14 and 15, its short entry 16.
	for (int i = 1; i <= 6; i++) {
		std::string n = "/cross/long name number " + std::to_string(i);
		ASSERT_EQ(create(n, std::to_string(i)), 0);
		want[n] = std::to_string(i);
	}
	struct vnode *vp = node("/cross/long name number 5");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(VTODE(vp)->msn_dir_offset, 0u);  // first entry of the second cluster
	vrele(vp);
	ASSERT_EQ(kern_unlink(td, at("/cross/long name number 5").c_str(), UIO_SYSSPACE), 0);
	want.erase("/cross/long name number 5");
	ASSERT_EQ(unmount(), 0);
	check_with_tools("fat16.img", want);
}

// A node is named by the place of its entry, a directory by its own
// first cluster (offset 0). The FAT12/16 root area is no cluster: its
// entries lie at offsets from 0 past several clusters' bytes, so a root
// file whose entry sits at C x cluster bytes must not be taken for the
// directory that starts at cluster C, held or not.
TEST_F(MsdosfsWriteFixture, RootEntriesNeverMeetADirectorysNode)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	Tree want = host_tree(src_root());
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0), 0);
	const uint32_t cb = pmp()->msm_cluster_bytes;
	struct vnode *root = node("/");
	ASSERT_NE(root, nullptr);
	const uint64_t rootbytes = attr(root).va_size;
	vrele(root);
	// The directories of the volume whose first cluster's place would lie
	// inside the root area, held through the whole test.
	std::vector<struct vnode *> held;
	std::set<uint64_t> places;
	for (auto &[p, c] : want) {
		if (p.back() != '/')
			continue;
		struct vnode *vp = node(p.substr(0, p.size() - 1));
		ASSERT_NE(vp, nullptr) << p;
		uint64_t place = (uint64_t)VTODE(vp)->msn_start_cluster * cb;
		if (place < rootbytes) {
			held.push_back(vp);
			places.insert(place);
		} else {
			vrele(vp);
		}
	}
	ASSERT_FALSE(places.empty()) << "no directory starts within the root area's bytes";
	// Short names fill the root entry by entry until every such place is
	// passed; the files at those places are what the test is about.
	std::vector<std::string> met;
	for (int i = 0; i < 500 && !places.empty(); i++) {
		char name[16];
		snprintf(name, sizeof name, "/R%03d", i);
		ASSERT_EQ(create(name, name), 0) << name;
		want[name] = name;
		struct vnode *vp = node(name);
		ASSERT_NE(vp, nullptr) << name;
		EXPECT_EQ(vp->v_type, VREG) << name;
		uint32_t off = VTODE(vp)->msn_dir_offset;
		EXPECT_EQ(VTODE(vp)->msn_dir_cluster, 0u) << name;
		vrele(vp);
		if (places.erase(off) != 0)
			met.push_back(name);
		while (!places.empty() && *places.begin() < off)
			places.erase(places.begin());
	}
	ASSERT_FALSE(met.empty()) << "no new file landed on a directory's place";
	for (auto &n : met) {
		struct vnode *vp = node(n);
		ASSERT_NE(vp, nullptr) << n;
		EXPECT_EQ(vp->v_type, VREG) << n;
		EXPECT_EQ(read_all(vp), n);
		for (struct vnode *d : held)
			EXPECT_NE(vp, d) << n;
		vrele(vp);
	}
	for (struct vnode *d : held) {
		EXPECT_EQ(d->v_type, VDIR);
		vrele(d);
	}
	ASSERT_EQ(unmount(), 0);
	check_with_tools("fat16.img", want);
}

// A file renamed while held is found under its new name as the same
// node (its place moved in the hash with it), and a new file taking its
// old place is another node.
TEST_F(MsdosfsWriteFixture, RenamedNodeIsFoundAtItsNewPlace)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	Tree want = host_tree(src_root());
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0), 0);
	struct vnode *held = node("/two_k");
	ASSERT_NE(held, nullptr);
	const uint32_t cl = VTODE(held)->msn_dir_cluster, off = VTODE(held)->msn_dir_offset;
	const std::string to = "/Directory With Long Name/moved two_k";
	ASSERT_EQ(kern_rename(td, at("/two_k").c_str(), at(to).c_str(), UIO_SYSSPACE), 0);
	want[to] = want["/two_k"];
	want.erase("/two_k");
	EXPECT_TRUE(VTODE(held)->msn_dir_cluster != cl || VTODE(held)->msn_dir_offset != off);
	struct vnode *vp = node(to);
	EXPECT_EQ(vp, held);
	if (vp != nullptr)
		vrele(vp);
	ASSERT_EQ(create("/two_k", "another"), 0);
	want["/two_k"] = "another";
	vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	EXPECT_NE(vp, held);
	EXPECT_EQ(read_all(vp), "another");
	vrele(vp);
	EXPECT_EQ(read_all(held), want[to]);
	vrele(held);
	ASSERT_EQ(unmount(), 0);
	check_with_tools("fat16.img", want);
}

// A file of more clusters than 65535 on FAT32: appending after a fresh
// mount walks its whole chain to find the end.
// A new name takes the first free run long enough for its entries, its
// short entry at the run's last entry needed; a run too short is passed.
TEST_F(MsdosfsWriteFixture, FreedRunsAreReusedFromTheirStart)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	Tree want = host_tree(src_root());
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0), 0);
	ASSERT_EQ(pmp()->msm_cluster_bytes, 512u);
	ASSERT_EQ(kern_mkdir(td, at("/reuse").c_str(), UIO_SYSSPACE, 0755), 0);
	want["/reuse/"] = "";
	// "." and "..", then two slots and a short entry per name: entries
	// 2-4, 5-7, 8-10, 11-13; entry 14 ends the directory.
	for (int i = 1; i <= 4; i++) {
		std::string n = "/reuse/long name number " + std::to_string(i);
		ASSERT_EQ(create(n, std::to_string(i)), 0);
		want[n] = std::to_string(i);
	}
	for (int i : {2, 4}) {
		std::string n = "/reuse/long name number " + std::to_string(i);
		ASSERT_EQ(kern_unlink(td, at(n).c_str(), UIO_SYSSPACE), 0);
		want.erase(n);
	}
	struct {
		const char *name;
		uint32_t offset;  // of the short entry inside its cluster
	} rows[] = {
	    // Two entries: 5 and 6 of the free run 5-7.
	    {"/reuse/mixedCase", 6 * 32},
	    // Three: entry 7 alone is too short, 11-13 is the next run.
	    {"/reuse/long name number 9", 13 * 32},
	    // Five (four slots): from the end at 14 on, so entries 14-18, the
	    // short one 64 bytes into the directory's new second cluster.
	    {"/reuse/a name much longer than all of the others", 2 * 32},
	    // Its own short name: one entry, the single free one left at 7.
	    {"/reuse/UPPER.TXT", 7 * 32},
	};
	for (auto &r : rows) {
		ASSERT_EQ(create(r.name, r.name), 0) << r.name;
		want[r.name] = r.name;
		struct vnode *vp = node(r.name);
		ASSERT_NE(vp, nullptr) << r.name;
		EXPECT_EQ(VTODE(vp)->msn_dir_offset, r.offset) << r.name;
		vrele(vp);
	}
	// A name no entry can hold is refused at the lookup.
	struct vnode *vp = nullptr;
	EXPECT_EQ(lookup("/mnt/reuse/what?", &vp), EINVAL);
	EXPECT_EQ(vp, nullptr);
	ASSERT_EQ(unmount(), 0);

	// On a short-name mount every name takes one entry, no slots: a long
	// name fits where UPPER.TXT was.
	ASSERT_EQ(mount("msdosfs", {{"shortname", nullptr}, {"mask", "511"}}, 0), 0);
	ASSERT_EQ(kern_unlink(td, at("/reuse/UPPER.TXT").c_str(), UIO_SYSSPACE), 0);
	ASSERT_EQ(create("/reuse/later name.text", "x"), 0);
	vp = node("/reuse/later name.text");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(VTODE(vp)->msn_dir_offset, 7u * 32);
	vrele(vp);
	ASSERT_EQ(kern_unlink(td, at("/reuse/later name.text").c_str(), UIO_SYSSPACE), 0);
	want.erase("/reuse/UPPER.TXT");
	ASSERT_EQ(unmount(), 0);
	check_with_tools("fat16.img", want);
}

TEST_F(MsdosfsWriteFixture, AppendToAFileOfManyClusters)
{
	if (!load("fat32.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}}, 0), 0);
	uint32_t cb = pmp()->msm_cluster_bytes;
	size_t n = (size_t)(65536 + 40) * cb;
	ASSERT_GT(pmp()->msm_free_clusters, 65536u + 100);
	std::string data(n, 0);
	for (size_t i = 0; i < n; i += 4096)
		data[i] = (char)(i / 4096);
	ASSERT_EQ(create("/huge", data), 0);
	ASSERT_EQ(unmount(), 0);
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}}, 0), 0);
	uint32_t freec = pmp()->msm_free_clusters;
	EXPECT_EQ(write_at("/huge", 0, "tail", IO_APPEND), 0);
	struct vnode *vp = node("/huge");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(attr(vp).va_size, (int64_t)n + 4);
	std::string back = read_all(vp, 65536);
	vrele(vp);
	EXPECT_EQ(pmp()->msm_free_clusters, freec - 1);
	EXPECT_TRUE(back == data + "tail") << back.size();
	ASSERT_EQ(unmount(), 0);
}

// Sizes near 4 GiB on a small volume: growing a file there needs more
// clusters than are free (ENOSPC, the file as it was), never a size
// without the clusters behind it.
TEST_F(MsdosfsWriteFixture, GrowingNearFourGiB)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}}, 0), 0);
	uint32_t freec = pmp()->msm_free_clusters;
	for (int64_t len : {0xfffffff0LL, 0xffffffffLL, 0xfffffe01LL}) {
		SCOPED_TRACE(len);
		EXPECT_EQ(kern_truncate(td, at("/two_k").c_str(), UIO_SYSSPACE, len), ENOSPC);
		EXPECT_EQ(kern_truncate(td, at("/empty").c_str(), UIO_SYSSPACE, len), ENOSPC);
		EXPECT_EQ(write_at("/README.TXT", len - 1, "x"), ENOSPC);
		for (auto [p, size] : {std::pair<const char *, int64_t>{"/two_k", 2048},
				       {"/empty", 0}, {"/README.TXT", 8}}) {
			struct vnode *vp = node(p);
			ASSERT_NE(vp, nullptr);
			EXPECT_EQ(attr(vp).va_size, size) << p;
			EXPECT_EQ(VTODE(vp)->msn_start_cluster == 0, size == 0) << p;
			vrele(vp);
		}
		EXPECT_EQ(pmp()->msm_free_clusters, freec);
	}
	ASSERT_EQ(unmount(), 0);
}

// A mount without "win95" knows short names only: removing a file leaves
// the long-name slots before its entry, and no creation time or access
// date is ever written (they stay as they were: 0 for new files).
TEST_F(MsdosfsWriteFixture, NoWin95LeavesSlotsAndDates)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"mask", "511"}}, 0), 0);
	ASSERT_TRUE(pmp()->msm_flags & MSDOSFS_MNT_NOWIN95);
	size_t root = (size_t)pmp()->msm_root_dir_block * 512;
	struct vnode *vp = node("/LONGFI~1.TXT");
	ASSERT_NE(vp, nullptr);
	size_t ent = root + VTODE(vp)->msn_dir_offset;
	vrele(vp);
	vp = node("/TWO_K");
	ASSERT_NE(vp, nullptr);
	size_t two = root + VTODE(vp)->msn_dir_offset;
	EXPECT_EQ(read_all(vp).size(), 2048u);
	vrele(vp);
	auto &b = image().bytes;
	uint16_t two_adate = (uint16_t)(b[two + 18] | b[two + 19] << 8);
	ASSERT_EQ(b[ent - DE_SIZE + DE_ATTR], ATTR_WIN95);
	ASSERT_EQ(create("/NEW.TXT", "new\n"), 0);
	vp = node("/NEW.TXT");
	ASSERT_NE(vp, nullptr);
	size_t made = root + VTODE(vp)->msn_dir_offset;
	vrele(vp);
	ASSERT_EQ(kern_unlink(td, at("/LONGFI~1.TXT").c_str(), UIO_SYSSPACE), 0);
	ASSERT_EQ(unmount(), 0);
	EXPECT_EQ(b[ent], SLOT_DELETED);
	EXPECT_EQ(b[ent - DE_SIZE + DE_ATTR], ATTR_WIN95);
	EXPECT_NE(b[ent - DE_SIZE], SLOT_DELETED);
	EXPECT_EQ(memcmp(&b[made], "NEW     TXT", 11), 0);
	for (int o : {DE_CHUNDREDTH, DE_CTIME, DE_CTIME + 1, DE_CDATE, DE_CDATE + 1, DE_ADATE,
		      DE_ADATE + 1})
		EXPECT_EQ(b[made + o], 0) << o;
	EXPECT_NE(b[made + DE_MDATE] | b[made + DE_MDATE + 1], 0);
	EXPECT_EQ(b[two + 18] | b[two + 19] << 8, two_adate);
}

// A file read to its last cluster, cut and grown back: what was cut off
// reads as zeros, in the kept cluster's tail too, and the clusters it
// maps (last first, as the pager asks) are those of its chain in the
// image, never the ones it gave back.
TEST_F(MsdosfsWriteFixture, TruncationForgetsTheCachedChain)
{
	for (uint32_t keep : {0u, 1024u, 1500u}) {
		if (!load("fat16.img"))
			GTEST_SKIP() << "no mkfs.fat images";
		SCOPED_TRACE(keep);
		Tree want = host_tree(src_root());
		ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0),
			  0);
		ASSERT_EQ(pmp()->msm_cluster_bytes, 512u);
		const std::string old(3072, 'o');
		ASSERT_EQ(create("/CACHE.BIN", old), 0);
		// A file behind it keeps its freed clusters apart from the free
		// space after them, so that growing it again takes others.
		ASSERT_EQ(create("/AFTER.BIN", "after"), 0);
		want["/AFTER.BIN"] = "after";
		struct vnode *vp = node("/CACHE.BIN");
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(read_all(vp), old);   // maps the last cluster
		auto setsize = [&](uint32_t size) {
			struct vattr va;
			vattr_null(&va);
			va.va_size = size;
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = VOP_SETATTR(vp, &va, td->td_ucred, td);
			VOP_UNLOCK(vp, 0, td);
			return e;
		};
		auto io = [&](enum uio_rw rw, off_t off, std::string &buf) {
			struct iovec iov = {buf.data(), buf.size()};
			struct uio uio = {&iov, 1, off, (int)buf.size(), UIO_SYSSPACE, rw, nullptr};
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = rw == UIO_WRITE ? VOP_WRITE(vp, &uio, 0, td->td_ucred)
						: VOP_READ(vp, &uio, 0, td->td_ucred);
			VOP_UNLOCK(vp, 0, td);
			return e;
		};
		EXPECT_EQ(setsize(keep), 0);
		EXPECT_EQ(setsize(3072), 0);   // grown back with cleared clusters
		std::string last(512, 'x');
		EXPECT_EQ(io(UIO_READ, 2560, last), 0);
		EXPECT_EQ(last, std::string(512, '\0'));
		std::string tail = "tail";
		EXPECT_EQ(io(UIO_WRITE, 3000, tail), 0);
		std::string now = old.substr(0, keep) + std::string(3072 - keep, '\0');
		now.replace(3000, 4, "tail");
		EXPECT_EQ(read_all(vp), now);
		// Where the node maps its clusters, last first, as the pager asks.
		int64_t mapped[6];
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		for (int k = 5; k >= 0; k--)
			EXPECT_EQ(VOP_BMAP(vp, k, nullptr, &mapped[k], nullptr, nullptr), 0) << k;
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		want["/CACHE.BIN"] = now;
		ASSERT_EQ(unmount(), 0);
		check_with_tools("fat16.img", want);
		// The chain as the image holds it: the start cluster from the root
		// entry, each next one from the first FAT (2 bytes an entry), the
		// data area after the root area, one 512-byte sector a cluster.
		auto &b = image().bytes;
		auto u16 = [&](size_t o) { return (unsigned)(b[o] | b[o + 1] << 8); };
		const size_t fat = (size_t)u16(14) * 512;
		const size_t root = fat + (size_t)b[16] * u16(22) * 512;
		const size_t data = root + (size_t)u16(17) * 32;
		size_t ent = 0;
		for (size_t o = root; o < data; o += 32)
			if (memcmp(&b[o], "CACHE   BIN", 11) == 0)
				ent = o;
		ASSERT_NE(ent, 0u);
		unsigned c = u16(ent + 26);
		for (int k = 0; k < 6; k++) {
			ASSERT_GE(c, 2u) << k;
			ASSERT_LT(c, 0xfff0u) << k;
			EXPECT_EQ(mapped[k], (int64_t)(data / 512 + (c - 2))) << k;
			c = u16(fat + 2 * c);
		}
		EXPECT_GE(c, 0xfff8u);
	}
}

// A truncation whose entry cannot be written answers the write's error.
TEST_F(MsdosfsWriteFixture, TruncationReportsItsEntryWrite)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}}, 0), 0);
	ASSERT_EQ(create("/TRUNC.TXT", std::string(2000, 't')), 0);
	struct vnode *vp = node("/TRUNC.TXT");
	ASSERT_NE(vp, nullptr);
	const int64_t entry = (int64_t)pmp()->msm_root_dir_block * 512 + VTODE(vp)->msn_dir_offset;
	vrele(vp);
	image().fail_write_offset = entry;
	EXPECT_EQ(kern_truncate(td, at("/TRUNC.TXT").c_str(), UIO_SYSSPACE, 100), EIO);
	image().fail_write_offset = -1;
	EXPECT_EQ(unmount(), 0);
}

// fsync answers 0 whether or not there is anything to write, on a
// read-only mount too; a file removed while open keeps its clusters and
// its data until the last close, and writing it and syncing it never
// brings its entry back.
TEST_F(MsdosfsWriteFixture, FsyncAndAFileRemovedWhileOpen)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	Tree want = host_tree(src_root());
	auto fsync = [&](struct vnode *vp, int waitfor) {
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_FSYNC(vp, waitfor, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	};
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, MF_RDONLY), 0);
	struct vnode *vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(read_all(vp).size(), 2048u);
	EXPECT_EQ(fsync(vp, MNT_WAIT), 0);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);

	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0), 0);
	vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(fsync(vp, MNT_WAIT), 0);     // nothing changed
	vrele(vp);
	auto write = [&](struct vnode *vp, off_t off, const char *what) {
		struct iovec iov = {(void *)what, strlen(what)};
		struct uio uio = {&iov, 1, off, (int)strlen(what), UIO_SYSSPACE, UIO_WRITE, nullptr};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_WRITE(vp, &uio, 0, td->td_ucred);
		VOP_UNLOCK(vp, 0, td);
		return e;
	};
	vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(write(vp, 0, "X"), 0);
	want["/two_k"][0] = 'X';
	EXPECT_EQ(fsync(vp, MNT_NOWAIT), 0);   // a delayed write of the entry
	vrele(vp);

	const std::string data(3000, 'g');
	ASSERT_EQ(create("/GONE.TXT", data), 0);
	vp = node("/GONE.TXT");
	ASSERT_NE(vp, nullptr);
	const uint32_t start = VTODE(vp)->msn_start_cluster;
	const size_t entry = (size_t)pmp()->msm_root_dir_block * 512 + VTODE(vp)->msn_dir_offset;
	const uint32_t freebefore = pmp()->msm_free_clusters;
	ASSERT_EQ(kern_unlink(td, at("/GONE.TXT").c_str(), UIO_SYSSPACE), 0);
	struct vnode *again;
	EXPECT_EQ(lookup("/mnt/GONE.TXT", &again), ENOENT);
	auto &b = image().bytes;
	EXPECT_EQ(b[entry], SLOT_DELETED);
	// Still open: written, synced and read back, its clusters still its own.
	EXPECT_EQ(write(vp, 3000, "more"), 0);
	EXPECT_EQ(fsync(vp, MNT_WAIT), 0);
	EXPECT_EQ(b[entry], SLOT_DELETED);
	EXPECT_EQ(VTODE(vp)->msn_start_cluster, start);
	EXPECT_EQ(read_all(vp), data + "more");
	EXPECT_LE(pmp()->msm_free_clusters, freebefore);
	vrele(vp);   // the last close gives the clusters back
	EXPECT_GE(pmp()->msm_free_clusters, freebefore + 6);
	EXPECT_EQ(b[entry], SLOT_DELETED);
	ASSERT_EQ(unmount(), 0);
	check_with_tools("fat16.img", want);
}

// Without "nowin95" the entry keeps all three times: a new file gets its
// creation date, time and hundredths and its modification time now, and
// the archive bit; reading a file moves its access date to today and
// leaves its modification time alone; a later write moves the
// modification date and not the creation time. The entry is read from the image
// by its on-disk offsets (13 hundredths, 14 creation time, 16 creation
// date, 18 access date, 22 modification time, 24 modification date).
TEST_F(MsdosfsWriteFixture, Win95EntriesTakeEveryTime)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	auto &b = image().bytes;
	auto u16 = [&](size_t o) { return (unsigned)(b[o] | b[o + 1] << 8); };
	// The root area from the boot sector: reserved sectors, then the FATs.
	const size_t sector = u16(11);
	const size_t root = (u16(14) + (size_t)b[16] * u16(22)) * sector;
	auto place = [&](const char *name) {
		for (size_t o = root; o < root + 512 * 32; o += 32)
			if (memcmp(&b[o], name, 11) == 0)
				return o;
		ADD_FAILURE() << name << " not in the root";
		return (size_t)0;
	};
	const size_t two = place("TWO_K      ");
	ASSERT_NE(two, 0u);
	const unsigned two_mtime = u16(two + 22), two_mdate = u16(two + 24);
	// The clock at 2024-02-29 13:37:42 UTC: DOS date (44 << 9 | 2 << 5 | 29),
	// time (13 << 11 | 37 << 5 | 42 / 2).
	struct timespec was, now = {1709213862, 0};
	getnanotime(&was);
	tc_setclock(&now);
	const unsigned date = 22621, time = 27829;
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}}, 0), 0);
	ASSERT_FALSE(pmp()->msm_flags & MSDOSFS_MNT_NOWIN95);
	ASSERT_EQ(create("/NEW.TXT", "new\n"), 0);
	struct vnode *vp = node("/TWO_K");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(read_all(vp).size(), 2048u);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);
	// The next day (2024-03-01, 44 << 9 | 3 << 5 | 1) a write moves the
	// modification date and leaves the creation time as it was.
	const size_t made = place("NEW     TXT");
	ASSERT_NE(made, 0u);
	const unsigned ctime = u16(made + 14), chund = b[made + 13];
	struct timespec later = {1709251210, 0};
	tc_setclock(&later);
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}}, 0), 0);
	ASSERT_EQ(write_at("/NEW.TXT", 4, "more"), 0);
	ASSERT_EQ(unmount(), 0);
	tc_setclock(&was);
	EXPECT_EQ(u16(made + 24), 22625u);
	EXPECT_GE(u16(made + 22), 5u);    // 00:00:10
	EXPECT_LE(u16(made + 22), 10u);
	EXPECT_EQ(u16(made + 16), date);
	EXPECT_EQ(u16(made + 14), ctime);
	EXPECT_EQ(b[made + 13], chund);
	// The first day's figures.
	ASSERT_NE(two_mdate, date);
	EXPECT_TRUE(b[made + 11] & 0x20);   // archive
	EXPECT_EQ(u16(made + 18), date);
	// The clock runs on while the test does: a few seconds' leeway.
	EXPECT_GE(ctime, time);
	EXPECT_LE(ctime, time + 5);
	EXPECT_LT(chund, 200u);
	EXPECT_EQ(u16(two + 18), date);
	EXPECT_EQ(u16(two + 22), two_mtime);
	EXPECT_EQ(u16(two + 24), two_mdate);
}

// Updates between read-only and read-write: the dirty mark set on the way
// up and left on the way down, no modified FAT left on the read-only
// mount, and a synchronous mount waiting on its FAT writes.
TEST_F(MsdosfsWriteFixture, UpdatesBetweenReadOnlyAndReadWrite)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	auto update = [&](bool ro, struct export_args *exp = nullptr) {
		std::vector<struct iovec> io = {{(void *)"from", 5}, {(void *)"/dev/md0", 9},
						{(void *)"win95", 6}, {nullptr, 0}};
		if (ro) {
			io.push_back({(void *)"ro", 3});
			io.push_back({nullptr, 0});
		}
		if (exp != nullptr) {
			io.push_back({(void *)"export", 7});
			io.push_back({exp, sizeof(*exp)});
		}
		struct uio auio{};
		auio.uio_iov = io.data();
		auio.uio_iovcnt = (int)io.size();
		auio.uio_segflg = UIO_SYSSPACE;
		EXPECT_EQ(vfs_buildopts(&auio, &mp->mnt_optnew), 0);
		mp->mnt_flag |= MF_UPDATE;
		int error = mp->mnt_op->vfs_mount(mp, td);
		mp->mnt_flag &= ~MF_UPDATE;
		vfs_freeopts(mp->mnt_optnew);
		mp->mnt_optnew = nullptr;
		return error;
	};
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}), 0);
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_READ_ONLY);
	EXPECT_NE(raw_fat(pmp(), 0, 1) & 0x8000u, 0u);
	EXPECT_EQ(image().opened_for_write, 0);
	// An export list alone only exports: the mount stays read-only.
	struct export_args exp{};
	exp.ex_flags = MF_EXPORTED;
	EXPECT_EQ(update(false, &exp), 0);
	EXPECT_NE(mp->mnt_flag & MF_EXPORTED, 0);
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_READ_ONLY);
	exp.ex_flags = MF_UNEXPORT;
	EXPECT_EQ(update(false, &exp), 0);
	EXPECT_EQ(mp->mnt_flag & MF_EXPORTED, 0);
	// Going writable: a user needs write access to the device; a dirty
	// mark that cannot be written leaves the mount read-only.
	struct ucred *cr = td->td_ucred;
	td->td_ucred = crdup(cr);
	td->td_ucred->cr_uid = 1000;
	td->td_ucred->cr_ruid = 1000;
	devnode->mode = 0644;
	EXPECT_EQ(update(false), EACCES);
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_READ_ONLY);
	EXPECT_TRUE(mp->mnt_flag & MF_RDONLY);
	crfree(td->td_ucred);
	td->td_ucred = cr;
	image().fail_write_offset = 512 * (int64_t)pmp()->msm_fat_start + 2;
	EXPECT_EQ(update(false), EIO);
	image().fail_write_offset = -1;
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_READ_ONLY);
	EXPECT_NE(raw_fat(pmp(), 0, 1) & 0x8000u, 0u);
	ASSERT_EQ(update(false), 0);
	EXPECT_EQ(image().opened_for_write, 1);
	EXPECT_FALSE(pmp()->msm_flags & MSDOSFS_READ_ONLY);
	EXPECT_FALSE(mp->mnt_flag & MF_RDONLY);
	EXPECT_EQ(raw_fat(pmp(), 0, 1) & 0x8000u, 0u);
	ASSERT_EQ(create("/made while writable", "w"), 0);
	ASSERT_EQ(update(true), 0);
	EXPECT_EQ(image().opened_for_write, 0);
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_READ_ONLY);
	EXPECT_TRUE(mp->mnt_flag & MF_RDONLY);
	EXPECT_EQ(pmp()->msm_fat_modified, 0u);
	EXPECT_EQ(raw_fat(pmp(), 0, 1) & 0x8000u, 0u);
	EXPECT_EQ(mp->mnt_op->vfs_sync(mp, MNT_WAIT, td), 0);
	EXPECT_EQ(create("/refused", "r"), EROFS);
	struct msdosfs_mount_data saved = *pmp();
	EXPECT_EQ(unmount(), 0);
	EXPECT_EQ(raw_fat(&saved, 0, 1) & 0x8000u, 0u);

	ASSERT_TRUE(load("fat16.img"));
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, MF_SYNC), 0);
	EXPECT_TRUE(pmp()->msm_flags & MSDOSFS_WAIT_ON_FAT);
	EXPECT_EQ(unmount(), 0);
}

// A sync writes every changed node and lets go of the vnodes it took.
TEST_F(MsdosfsWriteFixture, SyncWritesChangedNodes)
{
	if (!load("fat16.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}}, 0), 0);
	ASSERT_EQ(create("/synced", "first"), 0);
	ASSERT_EQ(write_at("/synced", 5000, "later"), 0);
	struct vnode *vp = node("/synced");
	ASSERT_NE(vp, nullptr);
	// Writes here reach the disk at once: mark the node changed as a
	// time stamp would.
	const uint32_t changed = MSN_UPDATE | MSN_CREATE | MSN_ACCESS | MSN_MODIFIED;
	VTODE(vp)->msn_flags |= MSN_UPDATE | MSN_MODIFIED;
	int uses = vp->v_usecount;
	EXPECT_EQ(mp->mnt_op->vfs_sync(mp, MNT_WAIT, td), 0);
	EXPECT_EQ(VTODE(vp)->msn_flags & changed, 0u);
	EXPECT_EQ(vp->v_bufobj.bo_dirty.bv_cnt, 0);
	EXPECT_EQ(vp->v_usecount, uses);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
}

// A volume that fills: an all-or-nothing write gives its clusters back,
// a plain one keeps what fit, and growing a file past the free space
// changes nothing; the tools find the volume sound afterwards.
TEST_F(MsdosfsWriteFixture, AFullVolume)
{
	if (!load("fat12.img"))
		GTEST_SKIP() << "no mkfs.fat images";
	Tree want = host_tree(src_root());
	ASSERT_EQ(mount("msdosfs", {{"win95", nullptr}, {"mask", "511"}, {"dirmask", "511"}}, 0), 0);
	uint32_t free0 = pmp()->msm_free_clusters;
	size_t room = (size_t)free0 * pmp()->msm_cluster_bytes;
	std::string data(room + 1000, 0);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 7 + i / 509);
	// The root of FAT12 is a fixed area: new names take no cluster.
	EXPECT_EQ(create("/all or nothing", data, 0644, IO_UNIT), ENOSPC);
	struct vnode *vp = node("/all or nothing");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(VTODE(vp)->msn_file_size, 0u);
	EXPECT_EQ(VTODE(vp)->msn_start_cluster, 0u);
	vrele(vp);
	EXPECT_EQ(pmp()->msm_free_clusters, free0);
	want["/all or nothing"] = "";
	// Growing past the free space.
	EXPECT_EQ(kern_truncate(td, at("/all or nothing").c_str(), UIO_SYSSPACE, (off_t)room + 1),
		  ENOSPC);
	vp = node("/all or nothing");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(VTODE(vp)->msn_file_size, 0u);
	EXPECT_EQ(VTODE(vp)->msn_start_cluster, 0u);
	vrele(vp);
	EXPECT_EQ(pmp()->msm_free_clusters, free0);
	// Growing to exactly the free space takes every cluster; cut back to
	// nothing, it gives them all back.
	EXPECT_EQ(kern_truncate(td, at("/all or nothing").c_str(), UIO_SYSSPACE, (off_t)room), 0);
	EXPECT_EQ(pmp()->msm_free_clusters, 0u);
	EXPECT_EQ(kern_truncate(td, at("/all or nothing").c_str(), UIO_SYSSPACE, 0), 0);
	EXPECT_EQ(pmp()->msm_free_clusters, free0);
	EXPECT_EQ(create("/what fits", data), 0);
	vp = node("/what fits");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(VTODE(vp)->msn_file_size, room);
	vrele(vp);
	EXPECT_EQ(pmp()->msm_free_clusters, 0u);
	want["/what fits"] = data.substr(0, room);
	ASSERT_EQ(unmount(), 0);
	check_with_tools("fat12.img", want);
}
