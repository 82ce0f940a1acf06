// UFS on arbitrary volumes, through the host tests' image harness: the
// input is the medium of /dev/md0. A read-only mount walks every
// directory (names looked up, files read, links read), reloads and
// unmounts; then a read-write mount overwrites the first file's first
// bytes, writes far out through new indirect blocks (allocation over the
// volume's group headers), truncates the file, syncs and unmounts. The harness gives every block read a heap
// buffer of exactly its size, so a read past a block is seen; its own
// checks (buffers released, vnodes released, consumer closed) abort the
// run.

#include "fs_image_fixture.h"
#include "fakes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/dirent.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {
int ffs_reload(struct mount *mp, struct thread *td);
int ffs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
}

namespace {

// A failed harness check is a finding.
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

struct Walker : fsimg::FsImageFixture {
	void TestBody() override {}

	int budget = 0;  // vnodes still to visit
	std::string first_file;

	void read_some(struct vnode *vp, size_t limit)
	{
		static char buf[16384];
		off_t off = 0;
		while ((size_t)off < limit) {
			struct iovec iov = {buf, sizeof(buf)};
			struct uio uio = {&iov, 1, off, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, td};
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = VOP_READ(vp, &uio, 0, NOCRED);
			VOP_UNLOCK(vp, 0, td);
			size_t got = sizeof(buf) - (size_t)uio.uio_resid;
			if (e != 0 || got == 0)
				break;
			off += (off_t)got;
		}
	}

	void read_link(struct vnode *vp)
	{
		static char buf[1024];
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {&iov, 1, 0, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, td};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		(void)VOP_READLINK(vp, &uio, NOCRED);
		VOP_UNLOCK(vp, 0, td);
	}

	// The names of one directory, a listing at a time.
	std::vector<std::string> names(struct vnode *dvp)
	{
		std::vector<std::string> out;
		static char buf[4096];
		off_t off = 0;
		for (int round = 0; round < 16; round++) {
			struct iovec iov = {buf, sizeof(buf)};
			struct uio uio = {&iov, 1, off, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, td};
			int eof = 0;
			vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = VOP_READDIR(dvp, &uio, NOCRED, &eof, nullptr, nullptr);
			VOP_UNLOCK(dvp, 0, td);
			size_t len = sizeof(buf) - (size_t)uio.uio_resid;
			if (e != 0 || len == 0)
				break;
			for (size_t at = 0; at + 8 <= len;) {
				auto *d = (struct dirent *)(buf + at);
				if (d->d_reclen < 8 || at + d->d_reclen > len)
					abort();  // the listing itself must be well formed
				std::string n(d->d_name, d->d_namlen);
				if (n != "." && n != ".." && n.find('/') == std::string::npos &&
				    n.find('\0') == std::string::npos && !n.empty())
					out.push_back(n);
				at += d->d_reclen;
			}
			off = uio.uio_offset;
			if (eof)
				break;
		}
		return out;
	}

	void walk(const std::string &path, int depth)
	{
		struct vnode *vp;
		if (budget-- <= 0 || lookup(path, &vp, false) != 0)
			return;
		enum vtype type = vp->v_type;
		if (type == VREG) {
			if (first_file.empty())
				first_file = path;
			read_some(vp, 256 * 1024);
		} else if (type == VLNK) {
			read_link(vp);
		}
		std::vector<std::string> list;
		if (type == VDIR && depth < 8)
			list = names(vp);
		vrele(vp);
		for (auto &n : list)
			walk(path + "/" + n, depth + 1);
	}

	void read_only()
	{
		if (mount("ufs", {}) != 0)
			return;
		struct statfs st{};
		(void)ffs_statfs(mp, &st, td);
		budget = 200;
		walk("/mnt", 0);
		if (ffs_reload(mp, td) == 0) {
			budget = 20;
			walk("/mnt", 0);
		}
		if (unmount() != 0)
			abort();
	}

	// Soft-update records live on cached buffers and the harness keeps
	// none: the read-write pass runs the ordered writes instead. The bit
	// goes from both flag fields: a volume whose flags were never moved
	// to the word has them taken from the old byte at mount.
	static void without_soft_updates()
	{
		auto &b = fsimg::image().bytes;
		for (size_t off : {size_t(65536), size_t(8192)}) {
			if (b.size() < off + 1376)
				continue;
			uint32_t magic;
			memcpy(&magic, &b[off + 1372], 4);
			if (magic == 0x19540119 || magic == 0x011954) {
				b[off + 211] &= (unsigned char)~0x02;
				b[off + 1312] &= (unsigned char)~0x02;
			}
		}
	}

	void read_write()
	{
		without_soft_updates();
		if (mount("ufs", {}, 0) != 0)
			return;
		struct vnode *vp;
		if (!first_file.empty() && lookup(first_file, &vp) == 0) {
			static char data[600];
			memset(data, 'F', sizeof(data));
			struct iovec iov = {data, sizeof(data)};
			struct uio uio = {&iov, 1, 0, (int)sizeof(data), UIO_SYSSPACE, UIO_WRITE, nullptr};
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			if (vp->v_type == VREG) {
				(void)VOP_WRITE(vp, &uio, 0, td->td_ucred);
				// Far out: new indirect blocks from the fuzzed groups.
				struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
				off_t far = (off_t)(12 + fs->fs_ptrs_per_indir + 1) * fs->fs_block_size;
				iov = {data, 10};
				uio = {&iov, 1, far, 10, UIO_SYSSPACE, UIO_WRITE, nullptr};
				(void)VOP_WRITE(vp, &uio, 0, td->td_ucred);
				struct vattr va;
				vattr_null(&va);
				va.va_size = 100;
				(void)VOP_SETATTR(vp, &va, td->td_ucred, td);
				(void)VOP_FSYNC(vp, MNT_WAIT, td);
			}
			VOP_UNLOCK(vp, 0, td);
			vrele(vp);
		}
		(void)VFS_SYNC(mp, MNT_WAIT, td);
		if (int e = unmount(); e != 0) {
			fprintf(stderr, "read-write unmount: error %d\n", e);
			abort();
		}
	}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Walker w;
	w.SetUp();
	fsimg::image().bytes.assign(data, data + size);
	// A volume larger than its medium is legitimate; its superblock and
	// summary writes must not keep the mount from going.
	fsimg::image().absorb_writes_past_end = true;
	fake::console.clear();
	w.read_only();
	// A damaged directory stops a writable mount by design (ufs_dirbad).
	if (fake::console.find("bad dir ino") == std::string::npos)
		w.read_write();
	w.TearDown();
	return 0;
}
