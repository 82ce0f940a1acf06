// msdosfs on arbitrary volumes, through the host tests' image harness:
// the input is the medium of /dev/md0 (boot sector, FSInfo, FATs,
// directories with long-name slots). A read-only mount walks every
// directory (names looked up, files read) and unmounts; then a read-write
// mount appends to the first file, truncates it, makes a directory with a
// long name, creates, renames and removes a file in it, and unmounts.
// The harness gives every block read a buffer of exactly its size, so a
// read past a block is seen; its own checks (buffers released, vnodes
// released, consumer closed) abort the run.

#include "fs_image_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/msdosfs/msdosfsmount.h"
#include "sys/dirent.h"

extern "C" struct vfsconf msdosfs_vfsconf;
extern "C" {
int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode);
int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg);
int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg);
int kern_rename(struct thread *td, const char *from, const char *to, enum uio_seg pathseg);
}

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

struct Walker : fsimg::FsImageFixture {
	void TestBody() override {}

	int budget = 0;
	std::string first_file;

	int rw(struct vnode *vp, off_t off, size_t len, enum uio_rw dir, int ioflag)
	{
		static char buf[16384];
		if (dir == UIO_WRITE)
			memset(buf, 'F', sizeof(buf));
		struct iovec iov = {buf, len};
		struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, dir, nullptr};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = dir == UIO_READ ? VOP_READ(vp, &uio, 0, NOCRED)
					: VOP_WRITE(vp, &uio, ioflag, td->td_ucred);
		VOP_UNLOCK(vp, 0, td);
		return e != 0 ? -1 : (int)(len - (size_t)uio.uio_resid);
	}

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
				if (d->d_reclen < 8 || at + d->d_reclen > len ||
				    d->d_name[d->d_namlen] != 0)
					abort();  // the listing itself must be well formed
				std::string n(d->d_name, d->d_namlen);
				if (n != "." && n != ".." && n.find('/') == std::string::npos && !n.empty())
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
			for (off_t off = 0; off < 65536;) {
				int got = rw(vp, off, 16384, UIO_READ, 0);
				if (got <= 0)
					break;
				off += got;
			}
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
		if (mount("msdosfs", {{"win95", nullptr}}) != 0)
			return;
		struct statfs st{};
		(void)mp->mnt_op->vfs_statfs(mp, &st, td);
		budget = 200;
		walk("/mnt", 0);
		if (unmount() != 0)
			abort();
	}

	void read_write()
	{
		if (mount("msdosfs", {{"win95", nullptr}}, 0) != 0)
			return;
		struct vnode *vp;
		if (!first_file.empty() && lookup(first_file, &vp) == 0) {
			if (vp->v_type == VREG) {
				(void)rw(vp, 0, 600, UIO_WRITE, IO_APPEND);
				struct vattr va;
				vattr_null(&va);
				va.va_size = 100;
				vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
				(void)VOP_SETATTR(vp, &va, td->td_ucred, td);
				(void)VOP_FSYNC(vp, MNT_WAIT, td);
				VOP_UNLOCK(vp, 0, td);
			}
			vrele(vp);
		}
		(void)kern_mkdir(td, "/mnt/A Directory With A Long Name", UIO_SYSSPACE, 0755);
		(void)kern_rename(td, first_file.empty() ? "/mnt/x" : first_file.c_str(),
				  "/mnt/A Directory With A Long Name/moved file name", UIO_SYSSPACE);
		(void)kern_unlink(td, "/mnt/A Directory With A Long Name/moved file name",
				  UIO_SYSSPACE);
		(void)kern_rmdir(td, "/mnt/A Directory With A Long Name", UIO_SYSSPACE);
		(void)VFS_SYNC(mp, MNT_WAIT, td);
		if (unmount() != 0)
			abort();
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
	if (vfs_byname("msdosfs") == nullptr)
		vfs_register(&msdosfs_vfsconf);
	fsimg::image().bytes.assign(data, data + size);
	w.read_only();
	w.read_write();
	w.TearDown();
	return 0;
}
