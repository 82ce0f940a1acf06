// cd9660's vnode operations on the image harness: the images of the outside
// tools walked through directory listings and read back (names, types,
// modes, owners, sizes, times, link targets and file contents against the
// tools' own listing and digests); listings with version merging,
// associated files, small buffers and cookies; continuation areas that
// chain, loop, or point outside the volume; and the smaller operations
// (attributes, setattr, access, ioctl, pathconf, bmap, reads at the end).

#include "fs_image_fixture.h"
#include "iso_builder.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "crypto/sha2/sha2.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "isofs/cd9660/iso.h"
#include "sys/dirent.h"
#include "sys/fcntl.h"

using namespace fsimg;
using namespace std::string_literals;
using isob::Rec;

namespace {

// ---- System Use entries -----------------------------------------------------

std::string both32(uint32_t v)
{
	unsigned char b[8];
	isob::both32(b, v);
	return std::string((const char *)b, 8);
}

std::string su(const char *sig, const std::string &payload)
{
	std::string e = {sig[0], sig[1], (char)(4 + payload.size()), 1};
	return e + payload;
}
std::string sp() { return su("SP", "\xbe\xef\0"s); }
std::string er() { return su("ER", std::string("\x0a\0\0\x01", 4) + "RRIP_1991A"); }
std::string px(uint32_t mode) { return su("PX", both32(mode) + both32(1) + both32(0) + both32(0)); }
std::string nm(int flags, const std::string &s) { return su("NM", std::string(1, (char)flags) + s); }
std::string ce(uint32_t blk, uint32_t off, uint32_t len)
{
	return su("CE", both32(blk) + both32(off) + both32(len));
}
std::string sl(const std::string &comps) { return su("SL", std::string(1, '\0') + comps); }
std::string comp(int flags, const std::string &s)
{
	return std::string(1, (char)flags) + std::string(1, (char)s.size()) + s;
}

// ---- Listings ---------------------------------------------------------------

struct Entry {
	std::string name;
	uint32_t fileno;
	u_long cookie;
};

struct Listing {
	std::vector<Entry> entries;
	int error = 0;
	int eof = 0;
	off_t next = 0;  // the offset the listing reports
};

// One directory read of len bytes from off, with cookies.
Listing readdir_once(struct vnode *vp, off_t off, size_t len)
{
	Listing l;
	std::vector<char> buf(len);
	struct iovec iov = {buf.data(), len};
	struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, UIO_READ, curthread};
	int ncookies = 0;
	u_long *cookies = nullptr;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	l.error = VOP_READDIR(vp, &uio, NOCRED, &l.eof, &ncookies, &cookies);
	VOP_UNLOCK(vp, 0, curthread);
	l.next = uio.uio_offset;
	size_t used = len - (size_t)uio.uio_resid;
	int i = 0;
	for (size_t p = 0; p < used; i++) {
		auto *dp = (struct dirent *)(buf.data() + p);
		EXPECT_EQ(dp->d_reclen, (dp->d_namlen / 4) * 4 + 12);
		EXPECT_EQ(dp->d_name[dp->d_namlen], 0);
		EXPECT_EQ(dp->d_type, DT_UNKNOWN);
		l.entries.push_back({std::string(dp->d_name, dp->d_namlen), dp->d_fileno,
				     i < ncookies ? cookies[i] : ~0ul});
		p += dp->d_reclen;
	}
	if (l.error == 0) {
		EXPECT_EQ(ncookies, (int)l.entries.size());
		free(cookies, M_TEMP);
	}
	return l;
}

// The whole directory, resumed at each reported offset.
std::vector<Entry> readdir_all(struct vnode *vp, size_t len = 4096)
{
	std::vector<Entry> all;
	off_t off = 0;
	for (int i = 0; i < 1000; i++) {
		Listing l = readdir_once(vp, off, len);
		EXPECT_EQ(l.error, 0);
		all.insert(all.end(), l.entries.begin(), l.entries.end());
		if (l.error != 0 || l.eof)
			break;
		EXPECT_NE(l.next, off) << "no progress";
		off = l.next;
	}
	return all;
}

std::vector<std::string> names(const std::vector<Entry> &v)
{
	std::vector<std::string> out;
	for (const Entry &e : v)
		out.push_back(e.name);
	return out;
}

std::string readlink_of(struct vnode *vp, int *errp = nullptr, bool kernel = true)
{
	char buf[1100];
	// A buffer smaller than a path gets the target copied out.
	size_t cap = kernel ? sizeof(buf) : 600;
	struct iovec iov = {buf, cap};
	struct uio uio = {&iov, 1, 0, (int)cap, UIO_SYSSPACE, UIO_READ, curthread};
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	int e = VOP_READLINK(vp, &uio, NOCRED);
	VOP_UNLOCK(vp, 0, curthread);
	if (errp != nullptr)
		*errp = e;
	return std::string(buf, cap - (size_t)uio.uio_resid);
}

// Reads the whole file in pieces of `piece` bytes as a sequential reader.
std::string read_all(struct vnode *vp, size_t piece, int *errp = nullptr)
{
	std::string out;
	std::vector<char> buf(piece);
	off_t off = 0;
	for (int seq = 1;; seq = std::min(seq + 1, 127)) {
		struct iovec iov = {buf.data(), piece};
		struct uio uio = {&iov, 1, off, (int)piece, UIO_SYSSPACE, UIO_READ, curthread};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
		int e = VOP_READ(vp, &uio, seq << 16, NOCRED);
		VOP_UNLOCK(vp, 0, curthread);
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

std::string sha256(const std::string &s)
{
	char hex[SHA256_DIGEST_STRING_LENGTH];
	SHA256_Data((const u_int8_t *)s.data(), s.size(), hex);
	return hex;
}

struct Cd9660Vnops : FsImageFixture {
	struct vnode *node(const std::string &path, int *err = nullptr, bool follow = false)
	{
		struct vnode *vp = nullptr;
		int e = lookup("/mnt" + path, &vp, follow);
		if (err != nullptr)
			*err = e;
		return vp;
	}
	bool load(const std::string &name)
	{
		std::string dir = image_dir();
		if (dir.empty())
			return false;
		image().bytes = read_file(dir + "/" + name);
		return !image().bytes.empty();
	}
	struct cd9660_mount_data *imp() { return VFSTOCD9660(mp); }

	// The tree under path, walked through listings: path -> its line.
	void walk(const std::string &path, struct vnode *dvp, std::map<std::string, std::string> &out)
	{
		std::vector<Entry> ents = readdir_all(dvp);
		EXPECT_GE(ents.size(), 2u);
		if (ents.size() >= 2) {
			EXPECT_EQ(ents[0].name, ".");
			EXPECT_EQ(ents[1].name, "..");
		}
		for (size_t i = 2; i < ents.size(); i++) {
			std::string p = (path == "/" ? "" : path) + "/" + ents[i].name;
			struct vnode *vp = node(p);
			EXPECT_NE(vp, nullptr) << p;
			if (vp == nullptr)
				continue;
			// The listing's number is the node's.
			EXPECT_EQ(ents[i].fileno, VTOCD(vp)->cdn_file_number) << p;
			out[p] = line(vp, p);
			if (vp->v_type == VDIR)
				walk(p, vp, out);
			vrele(vp);
		}
	}

	// The listing form, with the link's target as readlink gives it and a
	// device's numbers decoded as the host that wrote the image encodes
	// them (the tools store its device number whole in the PN entry).
	std::string line(struct vnode *vp, const std::string &path)
	{
		std::string target = vp->v_type == VLNK ? readlink_of(vp) : "";
		std::string s = lsdl(vp, path, target);
		if (vp->v_type != VCHR && vp->v_type != VBLK)
			return s;
		struct vattr va;
		VOP_GETATTR(vp, &va, NOCRED, curthread);
		std::istringstream in(s);
		std::string mode, links, uid, gid, size, rest;
		in >> mode >> links >> uid >> gid >> size;
		std::getline(in, rest);
		return mode + " " + links + " " + uid + " " + gid + " " +
		       std::to_string(major(va.va_rdev)) + "," + std::to_string(minor(va.va_rdev)) +
		       rest;
	}

	// Compares the walk with the tools' listing. The tools show a link's
	// size as 0 where getattr reports its target's length, and a link
	// count of 1 where PX holds the file's count (2 for a file with a hard
	// link: checked apart); without times, the date columns are left out
	// on both sides.
	void compare(const std::string &oracle_file, bool times, const std::string &hidden = "")
	{
		std::map<std::string, std::string> oracle = read_oracle(oracle_file);
		for (auto it = oracle.begin(); it != oracle.end();)
			it = !hidden.empty() && it->first.rfind(hidden, 0) == 0 ? oracle.erase(it)
										 : std::next(it);
		ASSERT_FALSE(oracle.empty());
		std::map<std::string, std::string> got;
		struct vnode *root = node("/");
		ASSERT_NE(root, nullptr);
		got["/"] = line(root, "/");
		walk("/", root, got);
		vrele(root);
		auto norm = [&](std::string l, bool link_size, size_t target_len) {
			std::istringstream in(l);
			std::string mode, links, uid, gid, size;
			in >> mode >> links >> uid >> gid >> size;
			std::string rest;
			std::getline(in, rest);
			if (link_size)
				size = std::to_string(target_len);
			if (!times)
				rest = rest.substr(rest.find(" '"));
			return mode + " " + uid + " " + gid + " " + size + rest;
		};
		for (auto &[path, l] : oracle) {
			auto it = got.find(path);
			EXPECT_NE(it, got.end()) << "not listed: " << path;
			if (it == got.end())
				continue;
			size_t arrow = l.find(" -> '");
			size_t tlen = arrow == std::string::npos ? 0 : l.size() - arrow - 6;
			EXPECT_EQ(norm(it->second, false, 0), norm(l, l[0] == 'l', tlen));
		}
		for (auto &[path, l] : got)
			EXPECT_TRUE(oracle.count(path)) << "listed but not by the tools: " << l;
	}

	// Every regular file read back in pieces of several sizes.
	void contents()
	{
		std::ifstream f(image_dir() + "/digests");
		std::string digest, rel;
		int files = 0;
		while (f >> digest >> rel) {
			struct vnode *vp = node("/" + rel);
			EXPECT_NE(vp, nullptr) << rel;
			if (vp == nullptr)
				continue;
			for (size_t piece : {512u, 2048u, 6000u, 65536u}) {
				int e = -1;
				EXPECT_EQ(sha256(read_all(vp, piece, &e)), digest) << rel << " by " << piece;
				EXPECT_EQ(e, 0);
			}
			vrele(vp);
			files++;
		}
		EXPECT_GT(files, 5);
	}
};

#define NEED_IMAGE(name)                                                       \
	do {                                                                   \
		if (!load(name))                                               \
			GTEST_SKIP() << "no " name " (xorriso missing?)";      \
	} while (0)

TEST_F(Cd9660Vnops, XorrisoRockRidgeImageListsAndReadsAsTheToolDoes)
{
	NEED_IMAGE("rrj.iso");
	ASSERT_EQ(mount("cd9660", {}), 0);
	ASSERT_EQ(imp()->cdm_file_type, CD9660_TYPE_ROCKRIDGE);
	compare(image_dir() + "/rrj.iso.lsdl", true);
	contents();
	struct vnode *vp = node("/dir/hardlink");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(VTOCD(vp)->cdn_links, 2);
	vrele(vp);
	// The run after a block of a large file: what is left of the file, at
	// most 64 KiB.
	vp = node("/big");
	ASSERT_NE(vp, nullptr);
	uint32_t blocks = 300000 / 2048;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	for (auto [lbn, want] : {std::pair<int, int>{0, 31}, {(int)blocks - 32, 31},
				 {(int)blocks - 6, 5}, {(int)blocks - 1, 0}}) {
		daddr_t bn = 0;
		int run = -1;
		EXPECT_EQ(VOP_BMAP(vp, lbn, nullptr, &bn, &run, nullptr), 0);
		EXPECT_EQ(bn, (daddr_t)(VTOCD(vp)->cdn_start_block + lbn) * 4);
		EXPECT_EQ(run, want) << lbn;
	}
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
}

TEST_F(Cd9660Vnops, MakefsImageListsAndReadsAsTheToolDoes)
{
	NEED_IMAGE("makefs.iso");
	ASSERT_EQ(mount("cd9660", {}), 0);
	ASSERT_EQ(imp()->cdm_file_type, CD9660_TYPE_ROCKRIDGE);
	// makefs relocates the deep directories: the walk reaches them through
	// their child links, and (as the tool does) in the relocation
	// directory, which makefs does not mark hidden.
	compare(image_dir() + "/makefs.iso.lsdl", false);
	contents();
}

TEST_F(Cd9660Vnops, JolietAndPlainImagesListWhatTheToolsList)
{
	for (const char *img : {"joliet.iso", "plain.iso"}) {
		SCOPED_TRACE(img);
		if (!load(img))
			GTEST_SKIP() << "no images (xorriso missing?)";
		ASSERT_EQ(mount("cd9660", {}), 0);
		std::map<std::string, std::string> oracle =
		    read_oracle(image_dir() + "/" + img + ".lsdl");
		std::map<std::string, std::string> got;
		struct vnode *root = node("/");
		walk("/", root, got);
		vrele(root);
		std::set<std::string> want, have;
		bool plain = std::string(img) == "plain.iso";
		for (auto &[p, l] : oracle) {
			if (p == "/")
				continue;
			std::string q = p;
			if (plain)  // listings fold plain names to lower case
				std::transform(q.begin(), q.end(), q.begin(), ::tolower);
			want.insert(q);
		}
		for (auto &[p, l] : got)
			have.insert(p);
		EXPECT_EQ(have, want);
		if (!plain)  // the digests name the files as the tree does
			contents();
		ASSERT_EQ(unmount(), 0);
	}
}

// ---- Hand-made volumes ------------------------------------------------------

// A plain volume: FOO;1 and FOO;2, an associated FOO;1, BAR;1 and a file
// whose data starts at block 1234.
isob::Image plain_volume()
{
	isob::Image im(2048, 1240 * 2048);
	Rec dot = isob::dir(std::string(1, '\0'), 20, 2048);
	Rec dotdot = isob::dir(std::string(1, '\1'), 20, 2048);
	im.directory(20, {dot, dotdot, isob::file("BAR;1", 30, 3), isob::file("FOO;1", 30, 4, 0x4),
			  isob::file("FOO;1", 30, 1), isob::file("FOO;2", 30, 2),
			  isob::file("LBA.DAT;1", 1234, 6), isob::file("ZED;1", 30, 5)});
	im.data(30, "abcde");
	im.data(1234, "at1234");
	im.descriptor(16, 1, dot, 1240);
	im.terminator(17);
	return im;
}

TEST_F(Cd9660Vnops, VersionsMergeAndAssociatedFilesStayApart)
{
	image().bytes = plain_volume().bytes;
	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *root = node("/");
	std::vector<Entry> all = readdir_all(root);
	EXPECT_EQ(names(all), (std::vector<std::string>{".", "..", "bar", "=foo", "foo", "lba.dat",
							 "zed"}));
	// foo is the later version: its cookie and number are FOO;2's.
	// Records: "." and ".." of 34 bytes, then 38 bytes each.
	uint32_t foo2 = 20 * 2048 + 34 + 34 + 3 * 38;
	EXPECT_EQ(all[4].fileno, foo2);
	EXPECT_EQ(all[4].cookie, (u_long)(34 + 34 + 4 * 38));
	vrele(root);
	ASSERT_EQ(unmount(), 0);

	// With "gens" and "norrip" names are kept as stored.
	ASSERT_EQ(mount("cd9660", {{"gens", nullptr}, {"norrip", nullptr}}), 0);
	EXPECT_EQ(imp()->cdm_file_type, CD9660_TYPE_ISO9660);
	root = node("/");
	EXPECT_EQ(names(readdir_all(root)),
		  (std::vector<std::string>{".", "..", "BAR;1", "=FOO;1", "FOO;1", "FOO;2",
					    "LBA.DAT;1", "ZED;1"}));
	vrele(root);
}

TEST_F(Cd9660Vnops, SmallBuffersResumeWhereTheLastEntryEnded)
{
	image().bytes = plain_volume().bytes;
	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *root = node("/");
	std::vector<Entry> whole = readdir_all(root);
	// Room for two 12-byte entries: ".", ".." and then one or two at a time.
	for (size_t len : {24u, 30u, 40u}) {
		SCOPED_TRACE(len);
		Listing first = readdir_once(root, 0, len);
		EXPECT_EQ(first.error, 0);
		EXPECT_EQ(first.eof, 0);
		ASSERT_FALSE(first.entries.empty());
		EXPECT_EQ(first.next, (off_t)first.entries.back().cookie);
		std::vector<Entry> pieces = readdir_all(root, len);
		EXPECT_EQ(names(pieces), names(whole));
	}
	// A buffer smaller than any entry lists nothing and is refused: 0
	// bytes would read as the end of the directory.
	Listing none = readdir_once(root, 0, 8);
	EXPECT_EQ(none.error, EINVAL);
	EXPECT_EQ(none.eof, 0);
	EXPECT_TRUE(none.entries.empty());
	EXPECT_EQ(none.next, 0);
	vrele(root);
}

TEST_F(Cd9660Vnops, MalformedRecordsFailTheListing)
{
	isob::Image im = plain_volume();
	im.at(20 * 2048 + 34 + 34)[0] = 20;  // BAR;1 claims 20 bytes
	image().bytes = im.bytes;
	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *root = node("/");
	Listing l = readdir_once(root, 0, 4096);
	EXPECT_EQ(l.error, EINVAL);
	vrele(root);
}

TEST_F(Cd9660Vnops, SmallOperations)
{
	image().bytes = plain_volume().bytes;
	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *vp = node("/lba.dat");
	ASSERT_NE(vp, nullptr);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int lba = 0;
	EXPECT_EQ(VOP_IOCTL(vp, 0x40046679, &lba, 0, NOCRED, td), 0);
	EXPECT_EQ(lba, 1234);
	EXPECT_EQ(VOP_IOCTL(vp, 0x40046680, &lba, 0, NOCRED, td), ENOTTY);
	register_t v = 0;
	struct Pc {
		int name;
		int error;
		register_t want;
	} pcs[] = {{1, 0, 1}, {4, 0, 37}, {5, 0, 1024}, {6, 0, 512}, {7, 0, 1}, {8, 0, 1},
		   {2, EINVAL, 0}, {9, EINVAL, 0}};
	for (const Pc &p : pcs) {
		v = 0;
		EXPECT_EQ(VOP_PATHCONF(vp, p.name, &v), p.error) << p.name;
		if (p.error == 0) {
			EXPECT_EQ(v, p.want) << p.name;
		}
	}
	EXPECT_EQ(VOP_ACCESS(vp, VWRITE, td->td_ucred, td), EROFS);
	EXPECT_EQ(VOP_ACCESS(vp, VREAD, td->td_ucred, td), 0);
	struct vattr va;
	vattr_null(&va);
	va.va_size = 0;
	EXPECT_EQ(VOP_SETATTR(vp, &va, NOCRED, td), EROFS);
	vattr_null(&va);
	va.va_mode = 0644;
	EXPECT_EQ(VOP_SETATTR(vp, &va, NOCRED, td), EROFS);
	vattr_null(&va);
	EXPECT_EQ(VOP_SETATTR(vp, &va, NOCRED, td), 0);
	EXPECT_EQ(VOP_GETATTR(vp, &va, NOCRED, td), 0);
	EXPECT_EQ(va.va_size, 6);
	EXPECT_EQ(va.va_blocksize, 2048u);
	EXPECT_EQ(va.va_gen, 1u);
	EXPECT_EQ(va.va_fileid, VTOCD(vp)->cdn_file_number);
	// Block map: the device block in 512-byte units and the run behind it.
	struct bufobj *bo = nullptr;
	daddr_t bn = 0;
	int run = -1, runb = -1;
	EXPECT_EQ(VOP_BMAP(vp, 0, &bo, &bn, &run, &runb), 0);
	EXPECT_EQ(bo, &imp()->cdm_device_vnode->v_bufobj);
	EXPECT_EQ(bn, 1234 * 4);
	EXPECT_EQ(run, 0);
	EXPECT_EQ(runb, 0);
	VOP_UNLOCK(vp, 0, td);

	// Reads: the bytes, nothing at or past the end, EINVAL before 0.
	EXPECT_EQ(read_all(vp, 4), "at1234");
	char buf[8];
	for (off_t off : {(off_t)6, (off_t)100}) {
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {&iov, 1, off, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, td};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_READ(vp, &uio, 0, NOCRED), 0);
		VOP_UNLOCK(vp, 0, td);
		EXPECT_EQ(uio.uio_resid, (int)sizeof(buf));
	}
	struct iovec iov = {buf, sizeof(buf)};
	struct uio uio = {&iov, 1, -1, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, td};
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_READ(vp, &uio, 0, NOCRED), EINVAL);
	// No links without Rock Ridge.
	VOP_UNLOCK(vp, 0, td);
	int e = 0;
	readlink_of(vp, &e);
	EXPECT_EQ(e, EINVAL);
	vrele(vp);

	struct vnode *root = node("/");
	vn_lock(root, LK_EXCLUSIVE | LK_RETRY, td);
	vattr_null(&va);
	va.va_size = 0;
	EXPECT_EQ(VOP_SETATTR(root, &va, NOCRED, td), EISDIR);
	VOP_UNLOCK(root, 0, td);
	vrele(root);
}

// A Rock Ridge volume whose root "." finds its ER in a continuation area,
// with a link, a device, a 300-byte name over two areas, and continuation
// chains that loop, run long or point outside the volume.
isob::Image rr_volume(int long_chain)
{
	isob::Image im(2048, 64 * 2048);
	Rec dot = isob::dir(std::string(1, '\0'), 20, 2048);
	dot.su = sp() + px(040555) + ce(30, 100, (uint32_t)er().size());
	Rec dotdot = isob::dir(std::string(1, '\1'), 20, 2048);
	dotdot.su = px(040555);
	auto f = [](const char *name, const std::string &s, uint32_t extent = 40, uint32_t size = 0) {
		Rec r = isob::file(name, extent, size);
		r.su = s;
		return r;
	};
	std::vector<Rec> recs = {
	    dot, dotdot,
	    f("CHAIN;1", px(0100444) + nm(1, "a") + ce(31, 0, 40)),
	    f("CYCLE;1", px(0100444) + nm(1, "cyc") + ce(32, 0, 28)),
	    f("DATA;1", px(0100444) + nm(0, "data"), 40, 5000),
	    f("FAR;1", px(0100444) + nm(1, "x") + ce(1000, 0, 10)),
	    f("LINK0;1", px(0120777) + nm(0, "link0") + sl(comp(0, "target") + comp(0, "x"))),
	    f("LONG;1", nm(1, std::string(150, 'n')) + ce(33, 0, 155)),
	    f("MANY;1", px(0100444) + ce(34, 0, 34)),
	    f("OFFS;1", px(0100444) + nm(1, "x") + ce(35, 2040, 20)),
	    f("TTY;1", px(020644) + su("PN", both32(0) + both32(0x0305)) + nm(0, "tty")),
	};
	im.directory(20, recs);
	im.data(30, std::string(100, '\0') + er());
	im.data(31, nm(1, "b") + ce(31, 64, 20) + std::string(64 - 6 - 28, '\0') + nm(0, "c"));
	im.data(32, ce(32, 0, 28));  // points to itself
	im.data(33, nm(0, std::string(150, 'm')));
	// MANY: long_chain areas in block 34, 64 bytes apart, each naming a
	// piece and the next, the last naming "end".
	std::string chain;
	for (int i = 0; i < long_chain; i++) {
		std::string area = i + 1 < long_chain ? nm(1, "x") + ce(34, (uint32_t)(i + 1) * 64, 34)
						      : nm(0, "end");
		area.resize(64, '\0');
		chain += area;
	}
	im.data(34, chain);
	std::string data(5000, 0);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 7 + 3);
	im.data(40, data);
	im.descriptor(16, 1, dot, 64);
	im.terminator(17);
	return im;
}

TEST_F(Cd9660Vnops, ContinuationAreasChainLoopAndEnd)
{
	for (int areas : {16, 17}) {
		SCOPED_TRACE(areas);
		image().bytes = rr_volume(areas).bytes;
		ASSERT_EQ(mount("cd9660", {}), 0);
		ASSERT_EQ(imp()->cdm_file_type, CD9660_TYPE_ROCKRIDGE);
		struct vnode *root = node("/");
		std::vector<std::string> want = {".", "..", "abc", "CYCLE;1", "data", "FAR;1",
						 "link0", "LONG;1", "", "OFFS;1", "tty"};
		// Sixteen continuation areas are followed; the seventeenth is not.
		want[8] = areas == 16 ? std::string(15, 'x') + "end" : "MANY;1";
		EXPECT_EQ(names(readdir_all(root)), want);
		vrele(root);
		ASSERT_EQ(unmount(), 0);
	}
}

TEST_F(Cd9660Vnops, RockRidgeNodes)
{
	image().bytes = rr_volume(2).bytes;
	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *lnk = node("/link0");
	ASSERT_NE(lnk, nullptr);
	EXPECT_EQ(lnk->v_type, VLNK);
	EXPECT_EQ(readlink_of(lnk), "target/x");
	EXPECT_EQ(readlink_of(lnk, nullptr, false), "target/x");
	// A link of size 0 reports its target's length.
	struct vattr va;
	vn_lock(lnk, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_GETATTR(lnk, &va, NOCRED, td), 0);
	VOP_UNLOCK(lnk, 0, td);
	EXPECT_EQ(va.va_size, 8);
	vrele(lnk);

	struct vnode *tty = node("/tty");
	ASSERT_NE(tty, nullptr);
	EXPECT_EQ(tty->v_type, VCHR);
	vn_lock(tty, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_GETATTR(tty, &va, NOCRED, td), 0);
	EXPECT_EQ(va.va_rdev, 0x0305u);
	EXPECT_EQ(VOP_ACCESS(tty, VREAD, td->td_ucred, td), EOPNOTSUPP);
	int lba;
	EXPECT_EQ(VOP_IOCTL(tty, 0x40046679, &lba, 0, NOCRED, td), EOPNOTSUPP);
	vattr_null(&va);
	va.va_size = 0;
	EXPECT_EQ(VOP_SETATTR(tty, &va, NOCRED, td), 0);  // nothing to change
	VOP_UNLOCK(tty, 0, td);
	vrele(tty);

	struct vnode *data = node("/data");
	ASSERT_NE(data, nullptr);
	register_t v = 0;
	EXPECT_EQ(VOP_PATHCONF(data, 4, &v), 0);
	EXPECT_EQ(v, 255);
	std::string want(5000, 0);
	for (size_t i = 0; i < want.size(); i++)
		want[i] = (char)(i * 7 + 3);
	for (size_t piece : {1000u, 2048u, 5000u})
		EXPECT_EQ(read_all(data, piece), want) << piece;
	// Three blocks: from block 0 two more follow on the device.
	int run = -1;
	daddr_t bn;
	vn_lock(data, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_BMAP(data, 0, nullptr, &bn, &run, nullptr), 0);
	EXPECT_EQ(bn, 40 * 4);
	EXPECT_EQ(run, 1);
	VOP_UNLOCK(data, 0, td);
	vrele(data);
}

} // namespace
