// UFS directory blocks and group headers from the input, laid over a
// sound makefs volume (ufs_meta_seeds.py writes the volumes and, beside
// each, where its directory block and first group header lie; the
// directory is UFS_META_FUZZ_DIR). The first input byte chooses:
//   bit 0  the UFS2 volume (else UFS1)
//   bit 1  the group header (else the directory block of /d)
//   bit 2  debug.dircheck on
//   bit 3  damage as found: a group header's maps may call free what the
//          volume uses; a directory is changed on a read-write mount too
//   bit 4  repair records instead: the rest is a list of 20-byte records
//          (node number, value, size: the vfs.ffs check-and-repair
//          nodes' actions) applied to the sound volume mounted
//          read-write, then allocated from as below
// and the rest replaces the start of that region.
// A directory is listed (with and without cookies), every listed name
// and some absent ones are looked up (plain, and as a create would: the
// slot search), and the emptiness test runs, on a read-only mount; with
// bit 3 it is then mounted read-write, where names are made and removed
// in it (damage fails them with EIO and marks the volume). A group
// header is allocated from on a read-write mount: a new file grows
// through fragments, whole blocks and an indirect block and is cut back
// and removed, directories and a FIFO are made and removed, and the
// volume is synced and unmounted.

#include "fs_image_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sys/dirent.h"
#include "sys/namei.h"
#include "sys/sysproto.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" int dirchk;

namespace {

struct AbortOnFailure : ::testing::EmptyTestEventListener {
	void OnTestPartResult(const ::testing::TestPartResult &r) override
	{
		if (r.failed()) {
			fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?",
				r.line_number(), r.summary());
			abort();
		}
	}
};

struct Base {
	std::vector<unsigned char> bytes;
	size_t dir_off = 0, dir_len = 0, cg_off = 0, cg_len = 0;
	int64_t fpg = 0, ipg = 0;
	std::vector<int64_t> used_frags, used_inodes;  // group 0's, as makefs left it
};
Base bases[2];

bool bit(const unsigned char *map, int64_t i) { return (map[i / 8] >> (i % 8)) & 1; }

bool load_base(const std::string &dir, const char *name, Base &b)
{
	b.bytes = fsimg::read_file(dir + "/" + name + ".img");
	std::ifstream f(dir + "/" + name + ".regions");
	if (b.bytes.empty() || !(f >> b.dir_off >> b.dir_len >> b.cg_off >> b.cg_len) ||
	    b.dir_off + b.dir_len > b.bytes.size() || b.cg_off + b.cg_len > b.bytes.size() ||
	    b.cg_len < sizeof(struct ufs_cg_header))
		return false;
	for (size_t at : {size_t(SBLOCK_UFS2), size_t(SBLOCK_UFS1)}) {
		if (at + sizeof(struct ufs_superblock) > b.bytes.size())
			continue;
		auto *fs = (struct ufs_superblock *)&b.bytes[at];
		if (fs->fs_magic_number == UFS1_MAGIC || fs->fs_magic_number == UFS2_MAGIC) {
			b.fpg = fs->fs_frags_per_cg;
			b.ipg = fs->fs_inodes_per_cg;
			break;
		}
	}
	auto *cg = (const struct ufs_cg_header *)&b.bytes[b.cg_off];
	const unsigned char *hdr = &b.bytes[b.cg_off];
	if (b.fpg <= 0 || b.ipg <= 0 || cg->cg_free_map_off + (b.fpg + 7) / 8 > (int64_t)b.cg_len ||
	    cg->cg_inode_map_off + (b.ipg + 7) / 8 > (int64_t)b.cg_len)
		return false;
	for (int64_t i = 0; i < b.fpg; i++)
		if (i >= cg->cg_frag_count || !bit(hdr + cg->cg_free_map_off, i))
			b.used_frags.push_back(i);
	for (int64_t i = 0; i < b.ipg; i++)
		if (bit(hdr + cg->cg_inode_map_off, i))
			b.used_inodes.push_back(i);
	return true;
}

// Unless the input asks for damage as found, a fuzzed header's maps
// never call free what the volume uses, so that the allocation paths
// past such a map are reached too. Everything else in the header stays
// as the input made it.
void keep_used(const Base &b, unsigned char *hdr)
{
	auto *cg = (struct ufs_cg_header *)hdr;
	int64_t len = (int64_t)b.cg_len;
	// Read first: a map the input laid over the header changes it.
	int64_t freeoff = cg->cg_free_map_off, inodeoff = cg->cg_inode_map_off;
	if (freeoff >= 0 && freeoff + (b.fpg + 7) / 8 <= len)
		for (int64_t i : b.used_frags)
			hdr[freeoff + i / 8] &= (unsigned char)~(1 << (i % 8));
	if (inodeoff >= 0 && inodeoff + (b.ipg + 7) / 8 <= len)
		for (int64_t i : b.used_inodes)
			hdr[inodeoff + i / 8] |= (unsigned char)(1 << (i % 8));
}

struct Meta : fsimg::FsImageFixture {
	void TestBody() override {}

	std::vector<std::string> list(struct vnode *dvp, bool cookies)
	{
		std::vector<std::string> out;
		static char buf[2048];
		off_t off = 0;
		for (int round = 0; round < 32; round++) {
			struct iovec iov = {buf, sizeof(buf)};
			struct uio uio = {&iov, 1, off, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, td};
			int eof = 0, ncookies = 0;
			u_long *cookiep = nullptr;
			int e = VOP_READDIR(dvp, &uio, NOCRED, &eof, cookies ? &ncookies : nullptr,
					    cookies ? &cookiep : nullptr);
			if (cookiep != nullptr)
				free(cookiep, M_TEMP);
			size_t len = sizeof(buf) - (size_t)uio.uio_resid;
			if (e != 0 || len == 0)
				break;
			for (size_t at = 0; at < len;) {
				auto *d = (struct dirent *)(buf + at);
				if (at + 8 > len || d->d_reclen < 8 || at + d->d_reclen > len ||
				    8u + d->d_namlen + 1 > d->d_reclen || d->d_name[d->d_namlen] != '\0')
					abort();  // the listing itself must be well formed
				out.emplace_back(d->d_name, d->d_namlen);
				at += d->d_reclen;
			}
			off = uio.uio_offset;
			if (eof)
				break;
		}
		return out;
	}

	// One last-component lookup in dvp (locked); the result is dropped.
	void look(struct vnode *dvp, const std::string &name, u_long op)
	{
		if (name.empty() || name.size() > UFS_MAXNAMLEN)
			return;
		std::string nm = name;
		struct componentname cn{};
		cn.cn_nameiop = op;
		cn.cn_flags = LASTCOMPONENT | (name == ".." ? DOTDOTNAME : 0);
		cn.cn_thread = td;
		cn.cn_cred = td->td_ucred;
		cn.cn_lkflags = LK_EXCLUSIVE;
		cn.cn_nameptr = nm.data();
		cn.cn_namelen = (long)nm.size();
		struct vnode *vp = nullptr;
		if (VOP_CACHEDLOOKUP(dvp, &vp, &cn) != 0 || vp == nullptr)
			return;
		if (vp == dvp)
			vrele(vp);
		else
			vput(vp);
	}

	void directory()
	{
		if (mount("ufs", {}) != 0)
			return;
		struct vnode *dvp;
		if (lookup("/mnt/d", &dvp) == 0) {
			vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
			if (dvp->v_type == VDIR) {
				std::vector<std::string> names = list(dvp, false);
				(void)list(dvp, true);
				names.insert(names.end(), {"absent", "..", ".", std::string(200, 'n')});
				for (size_t i = 0; i < names.size() && i < 300; i++) {
					look(dvp, names[i], NAMEI_LOOKUP);
					look(dvp, names[i], NAMEI_LOOKUP);  // from the cached offset
				}
				look(dvp, "new_name", NAMEI_CREATE);
				(void)ufs_dirempty(VTOI(dvp), UFS_ROOTINO, td->td_ucred);
			}
			vput(dvp);
		}
		if (unmount() != 0)
			abort();
	}

	// The damaged directory on a read-write mount: entries made and
	// removed in it, the first listed name removed.
	void directory_writable()
	{
		without_soft_updates();
		if (mount("ufs", {}, 0) != 0)
			return;
		std::string first;
		struct vnode *dvp;
		if (lookup("/mnt/d", &dvp) == 0) {
			vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
			if (dvp->v_type == VDIR) {
				for (const std::string &n : list(dvp, false))
					if (n != "." && n != ".." && n.find('/') == std::string::npos) {
						first = n;
						break;
					}
				look(dvp, "absent", NAMEI_LOOKUP);
			}
			vput(dvp);
		}
		(void)kern_mkdir(td, "/mnt/d/n1", UIO_SYSSPACE, 0755);
		(void)kern_mkfifo(td, "/mnt/d/f", UIO_SYSSPACE, 0644);
		(void)kern_unlink(td, "/mnt/d/f", UIO_SYSSPACE);
		(void)kern_rmdir(td, "/mnt/d/n1", UIO_SYSSPACE);
		if (!first.empty()) {
			std::string path = "/mnt/d/" + first;
			if (kern_unlink(td, path.c_str(), UIO_SYSSPACE) != 0)
				(void)kern_rmdir(td, path.c_str(), UIO_SYSSPACE);
		}
		(void)VFS_SYNC(mp, MNT_WAIT, td);
		if (unmount() != 0)
			abort();
	}

	static void without_soft_updates()
	{
		auto &b = fsimg::image().bytes;
		for (size_t off : {size_t(65536), size_t(8192)}) {
			if (b.size() < off + 1376)
				continue;
			uint32_t magic;
			memcpy(&magic, &b[off + 1372], 4);
			if (magic == 0x19540119 || magic == 0x011954)
				b[off + 1312] &= (unsigned char)~0x02;
		}
	}

	int write_at(struct vnode *vp, off_t off, size_t len)
	{
		static char data[65536];
		memset(data, 'w', sizeof(data));
		struct iovec iov = {data, len};
		struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, UIO_WRITE, nullptr};
		return VOP_WRITE(vp, &uio, 0, td->td_ucred);
	}

	void truncate(struct vnode *vp, off_t len)
	{
		struct vattr va;
		vattr_null(&va);
		va.va_size = len;
		(void)VOP_SETATTR(vp, &va, td->td_ucred, td);
	}

	// A new regular file in the root (locked, referenced) or null.
	struct vnode *create(const char *name)
	{
		struct vnode *root, *vp = nullptr;
		if (lookup("/mnt", &root) != 0)
			return nullptr;
		vn_lock(root, LK_EXCLUSIVE | LK_RETRY, td);
		std::string nm = name;
		struct componentname cn{};
		cn.cn_nameiop = NAMEI_CREATE;
		cn.cn_flags = LASTCOMPONENT;
		cn.cn_thread = td;
		cn.cn_cred = td->td_ucred;
		cn.cn_lkflags = LK_EXCLUSIVE;
		cn.cn_nameptr = nm.data();
		cn.cn_namelen = (long)nm.size();
		struct vnode *found = nullptr;
		if (VOP_CACHEDLOOKUP(root, &found, &cn) == ERR_JUST_RETURN) {
			struct vattr va;
			vattr_null(&va);
			va.va_type = VREG;
			va.va_mode = 0644;
			if (VOP_CREATE(root, &vp, &cn, &va) != 0)
				vp = nullptr;
		} else if (found != nullptr) {
			if (found == root)
				vrele(found);
			else
				vput(found);
		}
		vput(root);
		return vp;
	}

	void allocate(const uint8_t *records = nullptr, size_t len = 0)
	{
		without_soft_updates();
		if (mount("ufs", {}, 0) != 0)
			return;
		for (size_t at = 0; records != nullptr && at + 20 <= len && at < 20 * 64; at += 20) {
			int32_t op;
			int64_t value, size;
			memcpy(&op, records + at, 4);
			memcpy(&value, records + at + 4, 8);
			memcpy(&size, records + at + 12, 8);
			(void)ffs_fsck_record(mp, op, value, size);
		}
		if (struct vnode *vp = create("grown")) {
			int64_t bsize = VFSTOUFS(mp)->um_superblock->fs_block_size;
			// A fragment grown in place or moved, whole blocks, the first
			// indirect block; then cut back to a fragment and to nothing.
			(void)write_at(vp, 0, 100);
			(void)write_at(vp, 100, (size_t)bsize / 2);
			(void)write_at(vp, bsize, (size_t)bsize);
			(void)write_at(vp, 13 * bsize, 64);
			truncate(vp, bsize + 1);
			truncate(vp, 0);
			vput(vp);
			(void)kern_unlink(td, "/mnt/grown", UIO_SYSSPACE);
		}
		(void)kern_mkdir(td, "/mnt/n1", UIO_SYSSPACE, 0755);
		(void)kern_mkdir(td, "/mnt/n1/n2", UIO_SYSSPACE, 0755);
		(void)kern_mkfifo(td, "/mnt/n1/f", UIO_SYSSPACE, 0644);
		(void)kern_unlink(td, "/mnt/n1/f", UIO_SYSSPACE);
		(void)kern_rmdir(td, "/mnt/n1/n2", UIO_SYSSPACE);
		(void)kern_rmdir(td, "/mnt/n1", UIO_SYSSPACE);
		(void)VFS_SYNC(mp, MNT_WAIT, td);
		if (unmount() != 0)
			abort();
	}
};

} // namespace

// The C library's environment, not the kernel's.
#undef getenv

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
	const char *dir = getenv("UFS_META_FUZZ_DIR");
	if (dir == nullptr || !load_base(dir, "ufs1", bases[0]) || !load_base(dir, "ufs2", bases[1])) {
		fprintf(stderr, "UFS_META_FUZZ_DIR must name the volumes of ufs_meta_seeds.py\n");
		exit(2);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const Base &b = bases[data[0] & 1];
	bool header = (data[0] & 2) != 0;
	size_t at = header ? b.cg_off : b.dir_off, room = header ? b.cg_len : b.dir_len;
	Meta m;
	m.SetUp();
	auto &img = fsimg::image().bytes;
	img = b.bytes;
	if (data[0] & 16) {
		m.allocate(data + 1, size - 1);
		m.TearDown();
		return 0;
	}
	memcpy(img.data() + at, data + 1, std::min(size - 1, room));
	bool as_found = (data[0] & 8) != 0;
	if (header && !as_found)
		keep_used(b, img.data() + at);
	dirchk = (data[0] & 4) != 0;
	if (header) {
		m.allocate();
	} else {
		m.directory();
		if (as_found)
			m.directory_writable();
	}
	dirchk = 0;
	m.TearDown();
	return 0;
}
