// Sequential reads through UFS on the running kernel, in one run beside
// their baselines: the 4 MiB file kbench.py puts on a UFS1 volume (md1), a
// UFS2 volume (md2) and the cd9660 image (md0), each read in 64 KiB pieces
// through the read operation, and a raw read of as many bytes from the
// start of md1 by g_read_data on the UFS1 mount's consumer. The four sides
// run in interleaved rounds; each is reported against the raw read.
// Beside it, sequential writes: the file on md1 and md2 is cut to nothing
// and written again in 64 KiB pieces (every block newly allocated), with
// a raw side writing the same bytes by g_write_data to the blocks the
// UFS1 file occupies; the file keeps its bytes for the reads.
// After them, name-space operations per second (bench_ufs_namespace).
// Linked into the test kernel and run only when booted with ktest.bench
// and ktest.ufs_bench set (bench/kbench.py).

#include "geom/geom.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/iso.h"
#include "sys/devicestat.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/sysproto.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "vm/vm.h"
#include "vm/vm_object.h"
#include "../tests/kernel/cd9660_fixture.h"
#include "kbench.h"
#include "kbench_vfs.h"

namespace {

constexpr int FILE_BYTES = 4 << 20;
constexpr int PIECE = 65536;
constexpr int SIDES = 4;
constexpr int WRITE_SIDES = 3;

// The file's byte at offset i, as kbench.py writes it.
inline u_char file_byte(int i) { return (u_char)(i * 131 + (i >> 11)); }

u_char out[PIECE];
uint32_t seen;
int errors;

void read_file(struct vnode *vp)
{
	seen = 0;
	for (off_t off = 0; off < FILE_BYTES; off += PIECE) {
		int resid;
		if (cdfix::read(vp, out, PIECE, off, &resid, 127) != 0 || resid != 0)
			errors++;
		seen = seen * 31 + out[0];
	}
}

void read_raw(struct g_consumer *cp)
{
	seen = 0;
	for (off_t off = 0; off < FILE_BYTES; off += PIECE) {
		int e = 0;
		void *p = g_read_data(cp, off, PIECE, &e);
		if (p == nullptr || e != 0) {
			errors++;
			continue;
		}
		bcopy(p, out, PIECE);
		free(p, M_GEOM);
		seen = seen * 31 + out[0];
	}
}

// The first byte of every piece as it went by, and the last piece whole.
bool file_read_right()
{
	uint32_t want = 0;
	for (int off = 0; off < FILE_BYTES; off += PIECE)
		want = want * 31 + file_byte(off);
	bool ok = seen == want;
	for (int i = 0; i < PIECE && ok; i++)
		ok = out[i] == file_byte(FILE_BYTES - PIECE + i);
	memset(out, 0, sizeof(out));
	return ok;
}

// Taken when the benchmark runs: a static array would cost every test
// boot its size in memory.
u_char *data;

void write_file(struct vnode *vp)
{
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	struct vattr va;
	vattr_null(&va);
	va.va_size = 0;
	if (VOP_SETATTR(vp, &va, td->td_ucred, td) != 0)
		errors++;
	for (off_t off = 0; off < FILE_BYTES; off += PIECE) {
		struct iovec iov = {data + off, PIECE};
		struct uio uio = {&iov, 1, off, PIECE, UIO_SYSSPACE, UIO_WRITE, td};
		if (VOP_WRITE(vp, &uio, 127 << 16, td->td_ucred) != 0 || uio.uio_resid != 0)
			errors++;
	}
	if (VOP_FSYNC(vp, MNT_WAIT, td) != 0)
		errors++;
	VOP_UNLOCK(vp, 0, td);
}

// The same bytes onto the blocks the file has now.
void write_raw(struct vnode *vp, struct g_consumer *cp)
{
	int64_t bsize = VTOI(vp)->i_superblock->fs_block_size;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	for (int64_t lbn = 0; lbn * bsize < FILE_BYTES; lbn++) {
		int64_t blkno = -1;
		if (ufs_bmaparray(vp, lbn, &blkno, nullptr, nullptr, nullptr) != 0 || blkno < 0 ||
		    g_write_data(cp, blkno * 512, data + lbn * bsize, bsize) != 0)
			errors++;
	}
	VOP_UNLOCK(vp, 0, curthread);
}

// Reads the device took so far (operations, bytes), from its statistics.
void device_reads(struct g_consumer *cp, uint64_t *ops, uint64_t *bytes)
{
	struct g_provider *pp = cp->provider;
	bool have = pp != nullptr && pp->stat != nullptr;
	*ops = have ? pp->stat->operations[DEVSTAT_READ] : 0;
	*bytes = have ? pp->stat->bytes[DEVSTAT_READ] : 0;
}

} // namespace

KTEST(bench_ufs_sequential_read)
{
	const char *name = ktest_getenv("ktest.ufs_bench");
	if (ktest_getenv("ktest.bench") == nullptr || name == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the images");
	// Each mount makes its volume the current directory: look the file up
	// right after it.
	cdfix::Mounted m[3];
	struct vnode *vp[3] = {};
	const char *units[3] = {"md0", "md1", "md2"};
	const char *types[3] = {"cd9660", "ufs", "ufs"};
	int error = 0;
	for (int i = 0; i < 3; i++) {
		m[i] = cdfix::mount_md(units[i], nullptr, 0, types[i]);
		KT_REQUIRE(m[i].error == 0);
		vp[i] = cdfix::lookup(name, &error);
		KT_REQUIRE(vp[i] != nullptr);
		// Opened as a reader's open(2) would: the file's pages come with it.
		vn_lock(vp[i], LK_EXCLUSIVE | LK_RETRY, curthread);
		error = VOP_OPEN(vp[i], FREAD, curthread->td_ucred, curthread, -1);
		VOP_UNLOCK(vp[i], 0, curthread);
		KT_REQUIRE(error == 0);
	}
	KT_REQUIRE(VTOI(vp[1])->i_size == FILE_BYTES && VTOI(vp[2])->i_size == FILE_BYTES);
	struct g_consumer *raw = VFSTOUFS(m[1].mp)->um_geom_consumer;
	struct g_consumer *dev[SIDES] = {VTOCD(vp[0])->cdn_mount_data->cdm_consumer, raw,
					 VFSTOUFS(m[2].mp)->um_geom_consumer, raw};
	// cd9660, UFS1, UFS2, raw; the raw side reads the volume's own bytes.
	auto run = [&](int side) {
		if (side < 3)
			read_file(vp[side]);
		else
			read_raw(raw);
	};
	const char *side_name[SIDES] = {"cd9660", "ufs1", "ufs2", "md raw"};
	// Cold: every pass starts with the file's buffers and pages dropped
	// (outside the timing), so it reads the device through clustering and
	// read-ahead. Warm: the pages a reader's earlier pass left.
	for (int cold = 1; cold >= 0; cold--) {
		int64_t t[SIDES][kbench::ROUNDS];
		uint64_t ops[SIDES] = {}, bytes[SIDES] = {};
		int failures = 0;
		for (int side = 0; side < SIDES; side++)
			run(side);  // warm-up
		for (int r = 0; r < kbench::ROUNDS; r++)
			for (int side = 0; side < SIDES; side++) {
				if (cold && side < 3 && kbench::drop_cache(vp[side]) != 0)
					errors++;
				uint64_t o0, b0, o1, b1;
				device_reads(dev[side], &o0, &b0);
				int64_t t0 = kbench::now_ns();
				run(side);
				t[side][r] = kbench::now_ns() - t0;
				device_reads(dev[side], &o1, &b1);
				ops[side] += o1 - o0;
				bytes[side] += b1 - b0;
				if (side < 3 && !file_read_right())
					failures++;
			}
		KT_CHECK_EQ(errors, 0);
		KT_CHECK_EQ(failures, 0);
		kbench::Figure f[SIDES];
		for (int side = 0; side < SIDES; side++)
			f[side] = kbench::figure(t[side]);
		const char *what[3] = {"cd9660 4 MiB sequential read", "UFS1 4 MiB sequential read",
				       "UFS2 4 MiB sequential read"};
		const char *how = cold ? ", cold" : ", warm";
		static const int order[3] = {1, 2, 0};
		for (int side : order) {
			char title[64];
			snprintf(title, sizeof(title), "%s%s", what[side], how);
			kbench::report(title, side_name[side], "md raw", FILE_BYTES, f[side], f[3]);
		}
		for (int side = 0; side < SIDES; side++)
			printf("bench: 4 MiB sequential read%s: %s %d device reads of %d KiB per pass\n",
			       how, side_name[side], (int)(ops[side] / kbench::ROUNDS),
			       (int)(bytes[side] / kbench::ROUNDS >> 10));
	}
	for (int i = 2; i >= 0; i--) {
		vn_lock(vp[i], LK_EXCLUSIVE | LK_RETRY, curthread);
		VOP_CLOSE(vp[i], FREAD, curthread->td_ucred, curthread);
		VOP_UNLOCK(vp[i], 0, curthread);
		vrele(vp[i]);
		cdfix::unmount(m[i]);
	}
}

KTEST(bench_ufs_sequential_write)
{
	const char *name = ktest_getenv("ktest.ufs_bench");
	if (ktest_getenv("ktest.bench") == nullptr || name == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the images");
	if (data == nullptr)
		data = (u_char *)malloc(FILE_BYTES, M_TEMP, M_WAITOK);
	for (int i = 0; i < FILE_BYTES; i++)
		data[i] = file_byte(i);
	cdfix::Mounted m[2];
	struct vnode *vp[2] = {};
	const char *units[2] = {"md1", "md2"};
	int error = 0;
	for (int i = 0; i < 2; i++) {
		m[i] = cdfix::mount_md(units[i], nullptr, 0, "ufs", true);
		KT_REQUIRE(m[i].error == 0);
		vp[i] = cdfix::lookup(name, &error);
		KT_REQUIRE(vp[i] != nullptr);
	}
	struct g_consumer *raw = VFSTOUFS(m[0].mp)->um_geom_consumer;
	auto run = [&](int side) {
		if (side < 2)
			write_file(vp[side]);
		else
			write_raw(vp[0], raw);
	};
	int64_t t[WRITE_SIDES][kbench::ROUNDS];
	for (int side = 0; side < WRITE_SIDES; side++)
		run(side);  // warm-up
	for (int r = 0; r < kbench::ROUNDS; r++)
		for (int side = 0; side < WRITE_SIDES; side++) {
			int64_t t0 = kbench::now_ns();
			run(side);
			t[side][r] = kbench::now_ns() - t0;
		}
	KT_CHECK_EQ(errors, 0);
	KT_CHECK_EQ(VTOI(vp[0])->i_size, (uint64_t)FILE_BYTES);
	KT_CHECK_EQ(VTOI(vp[1])->i_size, (uint64_t)FILE_BYTES);
	kbench::Figure f[WRITE_SIDES];
	for (int side = 0; side < WRITE_SIDES; side++)
		f[side] = kbench::figure(t[side]);
	kbench::report("UFS1 4 MiB sequential write", "ufs1", "md raw", FILE_BYTES, f[0], f[2]);
	kbench::report("UFS2 4 MiB sequential write", "ufs2", "md raw", FILE_BYTES, f[1], f[2]);
	for (int i = 1; i >= 0; i--) {
		vrele(vp[i]);
		cdfix::unmount(m[i]);
	}
}

// Name-space operations per second: NAMES files created, stat'ed and
// unlinked in one directory of the UFS1 and UFS2 volumes, beside stats
// of the same names on the cd9660 image (kbench.py puts them in names/),
// in interleaved rounds; with the device writes each operation costs.
namespace {

constexpr int NAMES = 100;

int first_error;

// A regular file made through the create operation, as open(O_CREAT) does.
int create_file(struct thread *td, const char *path)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME, UIO_SYSSPACE, path, td);
	int e = namei(&nd);
	if (e != 0)
		return e;
	if (nd.ni_vp != nullptr) {
		e = EEXIST;
		vrele(nd.ni_vp);
	} else {
		struct vattr va;
		vattr_null(&va);
		va.va_type = VREG;
		va.va_mode = 0644;
		e = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
		if (e == 0)
			vput(nd.ni_vp);
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	if (nd.ni_dvp == nd.ni_vp)
		vrele(nd.ni_dvp);
	else
		vput(nd.ni_dvp);
	return e;
}

void name_of(char *buf, size_t n, const char *dir, int i)
{
	snprintf(buf, n, "%s/f%03d", dir, i);
}

// One pass on the volume whose root is the current directory.
void namespace_pass(bool writable)
{
	struct thread *td = curthread;
	char path[64];
	struct stat sb;
	for (int i = 0; i < NAMES && writable; i++) {
		name_of(path, sizeof(path), "ns", i);
		int e = create_file(td, path);
		if (e != 0 && first_error == 0)
			first_error = e;
		errors += e != 0;
	}
	for (int i = 0; i < NAMES; i++) {
		name_of(path, sizeof(path), writable ? "ns" : "names", i);
		int e = kern_stat(td, path, UIO_SYSSPACE, &sb);
		if (e != 0 && first_error == 0)
			first_error = e;
		errors += e != 0;
	}
	for (int i = 0; i < NAMES && writable; i++) {
		name_of(path, sizeof(path), "ns", i);
		if (kern_unlink(td, path, UIO_SYSSPACE) != 0)
			errors++;
	}
}

uint64_t device_writes(struct mount *mp)
{
	// The provider's statistics (kept by default, the consumer's are not).
	struct g_provider *pp = VFSTOUFS(mp)->um_geom_consumer->provider;
	return pp != nullptr && pp->stat != nullptr ? pp->stat->operations[DEVSTAT_WRITE] : 0;
}

} // namespace

KTEST(bench_ufs_namespace)
{
	if (ktest_getenv("ktest.bench") == nullptr || ktest_getenv("ktest.ufs_bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the images");
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	cdfix::Mounted m[3];
	const char *units[3] = {"md1", "md2", "md0"};
	for (int i = 0; i < 3; i++) {
		m[i] = cdfix::mount_md(units[i], nullptr, 0, i < 2 ? "ufs" : "cd9660", i < 2);
		KT_REQUIRE(m[i].error == 0);
	}
	struct vnode *cwd = fdp->fd_cdir;
	for (int i = 0; i < 2; i++) {
		fdp->fd_cdir = m[i].root;
		KT_REQUIRE(kern_mkdir(td, "ns", UIO_SYSSPACE, 0755) == 0);
	}
	int64_t t[3][kbench::ROUNDS];
	uint64_t writes[2] = {};
	errors = 0;
	for (int r = -1; r < kbench::ROUNDS; r++)
		for (int side = 0; side < 3; side++) {
			fdp->fd_cdir = m[side].root;
			uint64_t w0 = side < 2 ? device_writes(m[side].mp) : 0;
			int64_t t0 = kbench::now_ns();
			namespace_pass(side < 2);
			if (side < 2)
				sync(td, nullptr);   // the operations' writes reach the device
			if (r >= 0) {
				t[side][r] = kbench::now_ns() - t0;
				if (side < 2)
					writes[side] += device_writes(m[side].mp) - w0;
			}
		}
	fdp->fd_cdir = cwd;
	KT_CHECK_EQ(first_error, 0);
	KT_CHECK_EQ(errors, 0);
	static const char *names[3] = {"UFS1", "UFS2", "cd9660"};
	int64_t cd = kbench::figure(t[2]).median;
	for (int side = 0; side < 3; side++) {
		kbench::Figure f = kbench::figure(t[side]);
		int ops = side < 2 ? 3 * NAMES : NAMES;
		int64_t per_sec_best = f.min > 0 ? (int64_t)ops * 1000000000 / f.min : 0;
		int64_t per_sec_med = f.median > 0 ? (int64_t)ops * 1000000000 / f.median : 0;
		int64_t wpo100 = side < 2 ? (int64_t)writes[side] * 100 / (ops * kbench::ROUNDS) : 0;
		printf("bench: %s %d %s in one directory: %lld/%lld ops/s "
		       "(best/median of %d rounds), %lld.%02lld device writes per operation, "
		       "pass time over the cd9660 stats %lld%%\n",
		       names[side], NAMES, side < 2 ? "creates, stats and unlinks" : "stats",
		       (long long)per_sec_best, (long long)per_sec_med,
		       kbench::ROUNDS, (long long)(wpo100 / 100), (long long)(wpo100 % 100),
		       cd > 0 ? (long long)(f.median * 100 / cd) : 0LL);
	}
	for (int i = 2; i >= 0; i--)
		cdfix::unmount(m[i]);
}
