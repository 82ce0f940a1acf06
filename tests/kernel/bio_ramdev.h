#pragma once
// A character device backed by a RAM store for the buffer-cache cases and
// benchmark: its bios complete from a kernel thread of its own, it can
// fail the next writes on demand and hold completions back. Files of the
// test file system reach it through a strategy that maps the block first.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "testfs.h"

extern "C" int vop_stdfsync(struct vop_fsync_args *ap);

namespace biotest {
inline constexpr int BS = 16384;                 // the test mount's block size
inline constexpr size_t STORE = 5u << 20;        // bytes behind the device

struct ramdev {
	struct cdev *dev;
	char *store;
	struct mtx mtx;
	TAILQ_HEAD(, bio) q;
	int fail_writes;       // the next writes fail with EIO
	int held;              // completions wait while set ...
	int allow;             // ... except this many
	int queued;            // bios waiting
	int reads, writes;
	int bogus_seen;        // strategy calls whose page 1 was the bogus page
};
inline ramdev rd;

inline void rd_strategy(struct bio *bp)
{
	mtx_lock(&rd.mtx);
	TAILQ_INSERT_TAIL(&rd.q, bp, bio_queue);
	rd.queued++;
	wakeup(&rd.q);
	mtx_unlock(&rd.mtx);
}

inline void rd_thread(void *)
{
	mtx_lock(&rd.mtx);
	for (;;) {
		struct bio *bp = TAILQ_FIRST(&rd.q);
		if (bp == nullptr || (rd.held && rd.allow == 0)) {
			msleep(&rd.q, &rd.mtx, PRIBIO, "ramio", hz / 20 + 1);
			continue;
		}
		if (rd.held)
			rd.allow--;
		TAILQ_REMOVE(&rd.q, bp, bio_queue);
		rd.queued--;
		int error = 0;
		if (bp->bio_cmd == BIO_WRITE && rd.fail_writes > 0) {
			rd.fail_writes--;
			error = EIO;
		}
		mtx_unlock(&rd.mtx);
		if (error == 0 && (uint64_t)bp->bio_offset + (uint64_t)bp->bio_bcount <= STORE) {
			if (bp->bio_cmd == BIO_READ) {
				bcopy(rd.store + bp->bio_offset, bp->bio_data, (size_t)bp->bio_bcount);
				rd.reads++;
			} else {
				bcopy(bp->bio_data, rd.store + bp->bio_offset, (size_t)bp->bio_bcount);
				rd.writes++;
			}
			bp->bio_resid = 0;
			biodone(bp);
		} else {
			biofinish(bp, nullptr, error ? error : EIO);
		}
		mtx_lock(&rd.mtx);
	}
}

inline struct cdevsw rd_cdevsw;

inline void start_thread(void (*fn)(void *), void *arg, const char *name, struct proc **pp)
{
	struct proc *kp = nullptr;
	if (kthread_create(fn, arg, &kp, RFSTOPPED, 0, "%s", name) != 0)
		panic("vfs_bio test: no thread");
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&kp->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	if (pp != nullptr)
		*pp = kp;
}

inline void rd_init()
{
	if (rd.dev != nullptr)
		return;
	rd.store = (char *)(uintptr_t)kmem_alloc(kernel_map, STORE);
	if (rd.store == nullptr)
		panic("vfs_bio test: no store");
	mtx_init(&rd.mtx, "ramdev", nullptr, MTX_DEF);
	TAILQ_INIT(&rd.q);
	rd_cdevsw.d_version = D_VERSION;
	rd_cdevsw.d_name = "bioram";
	rd_cdevsw.d_strategy = rd_strategy;
	rd.dev = make_dev(&rd_cdevsw, 0, 0, 0, 0600, "bioram0");
	start_thread(rd_thread, nullptr, "ktbioram", nullptr);
}

inline int rd_vop_strategy(struct vop_strategy_args *a)
{
	struct buf *bp = a->a_bp;
	if (bp->b_npages > 1 && bp->b_pages[1] == bogus_page)
		rd.bogus_seen++;
	// The file system maps the block on its first transfer.
	if (bp->b_blkno == bp->b_lblkno) {
		daddr_t bn;
		VOP_BMAP(a->a_vp, bp->b_lblkno, nullptr, &bn, nullptr, nullptr);
		bp->b_blkno = bn;
	}
	bp->b_iooffset = bp->b_blkno * DEV_BSIZE;
	dev_strategy(rd.dev, bp);
	return 0;
}

inline struct vop_vector bio_vnodeops = {
	.vop_default = &testfs::vnodeops,
	.vop_fsync = vop_stdfsync,
	.vop_strategy = rd_vop_strategy,
};

// Waits (bounded) until cond holds.
template <class F> inline bool wait_for(F cond, int seconds = 20)
{
	int deadline = ticks + seconds * hz;
	while (!cond()) {
		if (ticks - deadline >= 0)
			return false;
		tsleep(&rd, 0, "ktbiow", 1);
	}
	return true;
}

// A mounted test file system with one file whose vnode uses the device.
struct File {
	testfs::fs *f;
	struct vnode *vp;
	explicit File(int iosize = BS)
	{
		rd_init();
		f = testfs::newfs();
		struct mount *mp = testfs::mount_fs(f, nullptr, 0, "/biotest");
		mp->mnt_stat.f_iosize = iosize;
		testfs::node *n = testfs::mkfile(f, f->root, "data");
		testfs::vget(mp, n, &vp);
		vp->v_op = &bio_vnodeops;
	}
	~File()
	{
		vinvalbuf(vp, V_SAVE, NOCRED, curthread, 0, 0);
		wait_for([&] { return vp->v_bufobj.bo_numoutput == 0; });
		VOP_UNLOCK(vp, 0, curthread);
		vrele(vp);
		testfs::destroy(f);
	}
	struct bufobj *bo() { return &vp->v_bufobj; }
};

inline void fill(char *p, int len, int seed)
{
	for (int i = 0; i < len; i++)
		p[i] = (char)(i * 13 + seed);
}

inline bool same(const char *p, int len, int seed)
{
	for (int i = 0; i < len; i++)
		if (p[i] != (char)(i * 13 + seed))
			return false;
	return true;
}

} // namespace biotest
