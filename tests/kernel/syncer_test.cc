// The syncer and the page flusher on the running kernel, against the
// guest's own clock: dirty vnodes are written back by kind after their
// delays (a file 30 s, a directory 29, a device 28: the case waits that
// long), a vnode locked when its slot comes is tried again the next
// second, new syncer vnodes are spread over the wheel, and "vnlru_mem"
// stays off while switched off and makes a pass as soon as it is switched
// on. The syncer at shutdown has a boot of its own (run.py's
// syncer-shutdown, syncer_shutdown_run).

#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "vm/vm_object.h"
#include "bio_ramdev.h"

extern "C" struct proc *vnlrumemproc;
extern "C" void boot(int howto);

using namespace biotest;

namespace {

// A vnode of the cases and the tick of its first lazy fsync (0: none yet).
struct Watched {
	struct vnode *vp;
	volatile int tick;
};
Watched watched[4];

int watch_fsync(struct vop_fsync_args *a)
{
	if (a->a_waitfor == MNT_LAZY)
		for (Watched &w : watched)
			if (w.vp == a->a_vp && w.tick == 0)
				w.tick = ticks != 0 ? ticks : 1;
	return vop_stdfsync(a);
}

struct vop_vector watch_vnodeops = {
    .vop_default = &bio_vnodeops,
    .vop_fsync = watch_fsync,
};

int sysctl_int(const char *name)
{
	int v = -1;
	size_t len = sizeof v;
	if (kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0) != 0)
		return -1;
	return v;
}

int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

// Leaves one delayed write on vp as a vnode of type t: the buffer object
// goes on the wheel with that type's delay.
void dirty_as(struct vnode *vp, enum vtype t, int seed)
{
	enum vtype was = vp->v_type;
	vp->v_type = t;
	struct buf *bp = getblk(vp, 0, BS, 0, 0, 0);
	fill(bp->b_data, BS, seed);
	vfs_bio_set_validclean(bp, 0, BS);
	bdwrite(bp);
	vp->v_type = was;
}

// The wheel offsets new syncer vnodes take, in turn, as halving steps
// spread them (one full cycle, then it starts again at 16); taken modulo
// the syncer vnode's 30-second period.
const int spread[31] = {16, 8,  24, 4,  12, 20, 28, 2,  6,  10, 14, 18, 22, 26, 30, 1,
			3,  5,  7,  9,  11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31};

// Four mounts given syncer vnodes in one breath, and the tick of each
// one's first lazy sync.
struct SyncerMounts {
	testfs::fs *fs[4];
	int first[4] = {};
	bool async_seen[4] = {};
	SyncerMounts()
	{
		for (int i = 0; i < 4; i++) {
			fs[i] = testfs::newfs();
			testfs::mount_fs(fs[i], nullptr, i == 1 ? MF_ASYNC : 0, "/syncvn");
		}
	}
	int allocate()
	{
		int failed = 0;
		for (testfs::fs *f : fs)
			failed += vfs_allocate_syncvnode(f->mp) != 0;
		return failed;
	}
	bool poll()
	{
		int seen = 0;
		for (int i = 0; i < 4; i++) {
			if (first[i] == 0 && fs[i]->syncs != 0 && fs[i]->sync_wait == MNT_LAZY) {
				first[i] = ticks;
				async_seen[i] = fs[i]->sync_async;
			}
			seen += first[i] != 0;
		}
		return seen == 4;
	}
	~SyncerMounts()
	{
		for (testfs::fs *f : fs)
			testfs::destroy(f);
	}
};

// Whether the delays (ticks after t0) follow four consecutive offsets of
// the spread, each at most 4 s late and (when nothing hurried the syncer)
// less than a second early: t0 may fall after the clock's tick that woke
// the syncer, which then waits for Giant to take the first slot.
bool follows_spread(const int *first, int t0, bool earliest_checked)
{
	for (int w = 0; w < 31; w++) {
		bool fits = true;
		for (int i = 0; i < 4 && fits; i++) {
			int e = spread[(w + i) % 31] % 30, d = first[i] - t0;
			fits = d <= (e + 4) * hz && (!earliest_checked || d > (e - 1) * hz);
		}
		if (fits)
			return true;
	}
	return false;
}

} // namespace

// Three vnodes dirtied in one breath (the syncer cannot take a pass
// meanwhile: it needs Giant) come out device first, then directory, then
// file, each a second apart and after its delay. A fourth, dirtied as a
// file too but held locked by this thread, is passed over in its slot and
// written the next second after it is let go. Meanwhile four mounts given
// syncer vnodes in the same breath are first synced lazily at offsets
// that follow the spread (16, 8, 24, 4, ... seconds), the asynchronous one
// with MF_ASYNC off during the sync and on again after it.
KTEST(syncer_writes_back_by_kind_after_its_delay)
{
	KT_REQUIRE(updateproc != nullptr);
	KT_CHECK_EQ(sysctl_int("kern.filedelay"), 30);
	KT_CHECK_EQ(sysctl_int("kern.dirdelay"), 29);
	KT_CHECK_EQ(sysctl_int("kern.metadelay"), 28);
	File f;
	const char *names[4] = {"file", "dir", "dev", "locked"};
	const enum vtype types[4] = {VREG, VDIR, VCHR, VREG};
	for (int i = 0; i < 4; i++) {
		testfs::node *n = testfs::mkfile(f.f, f.f->root, names[i]);
		KT_REQUIRE(testfs::vget(f.f->mp, n, &watched[i].vp) == 0);
		watched[i].vp->v_op = &watch_vnodeops;
		watched[i].tick = 0;
	}
	SyncerMounts sm;
	int rushed = sysctl_int("debug.rush_requests");
	mtx_lock(&Giant);
	int t0 = ticks;
	for (int i = 0; i < 4; i++)
		dirty_as(watched[i].vp, types[i], 40 + i);
	int unallocated = sm.allocate();
	for (int i = 0; i < 3; i++)
		VOP_UNLOCK(watched[i].vp, 0, curthread);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(unallocated, 0);
	KT_CHECK(wait_for([&] { return sm.poll() & (watched[0].tick != 0); }, 60));
	int released = ticks;
	VOP_UNLOCK(watched[3].vp, 0, curthread);
	KT_CHECK(wait_for([] { return watched[3].tick != 0; }, 10));
	KT_CHECK(wait_for([] { return watched[3].vp->v_bufobj.bo_numoutput == 0; }));
	int dev = watched[2].tick - t0, dir = watched[1].tick - t0, file = watched[0].tick - t0;
	printf("syncer: written after %d, %d, %d ticks (hz %d); the locked one %d after its "
	       "release\n", dev, dir, file, hz, watched[3].tick - released);
	KT_CHECK(watched[2].tick != 0 && watched[1].tick != 0);
	KT_CHECK(dev < dir && dir < file);
	// A loaded host only delays the passes; the first pass may be the one
	// due at the tick before t0 (see follows_spread).
	KT_CHECK(dev <= 33 * hz && dir <= 34 * hz && file <= 35 * hz);
	bool unhurried = sysctl_int("debug.rush_requests") == rushed;
	if (unhurried)
		KT_CHECK(dev > 27 * hz && dir > 28 * hz && file > 29 * hz);
	else
		printf("syncer: hurried meanwhile, earliest times not checked\n");
	printf("syncer: syncer vnodes first synced after %d, %d, %d, %d ticks\n",
	       sm.first[0] - t0, sm.first[1] - t0, sm.first[2] - t0, sm.first[3] - t0);
	KT_CHECK(follows_spread(sm.first, t0, unhurried));
	KT_CHECK(!sm.async_seen[1]);
	KT_CHECK(sm.fs[1]->mp->mnt_flag & MF_ASYNC);
	KT_CHECK(watched[3].tick - released <= 3 * hz);
	// The files share the device's first block: the locked one went last.
	KT_CHECK(same(rd.store, BS, 43));
	for (int i = 0; i < 4; i++) {
		KT_CHECK(!(watched[i].vp->v_bufobj.bo_flag & BO_ONWORKLST));
		KT_CHECK_EQ(watched[i].vp->v_bufobj.bo_dirty.bv_cnt, 0);
		watched[i].vp->v_op = &bio_vnodeops;
		vrele(watched[i].vp);
		watched[i].vp = nullptr;
	}
}

// The page flusher switched off stays asleep when woken and leaves a
// vnode with dirty pages alone; writing 2 changes nothing; writing 0
// wakes it and the vnode is cleaned although its interval is 0 (sleep
// until woken), so only the switch can have woken it.
KTEST(vnlru_mem_switch_stops_and_wakes_the_flusher)
{
	KT_REQUIRE(vnlrumemproc != nullptr);
	struct thread *ftd = TAILQ_FIRST(&vnlrumemproc->p_threads);
	KT_REQUIRE(ftd != nullptr);
	KT_REQUIRE(sysctl_int("vfs.vnlrumem_disable") == 0);
	KT_REQUIRE(set_int("vfs.vnlrumem_intvl", 0) == 0);
	KT_REQUIRE(set_int("vfs.vnlrumem_disable", 1) == 0);
	wakeup(vnlrumemproc);  // out of an interval sleep begun before
	testfs::fs *fs = testfs::newfs();
	fs->paged = true;
	testfs::mount_fs(fs, nullptr, 0, "/vnlrumem");
	testfs::node *n = testfs::mkfile(fs, fs->root, "pages");
	n->size = PAGE_SIZE;
	struct vnode *vp;
	KT_REQUIRE(testfs::vget(fs->mp, n, &vp) == 0);
	KT_REQUIRE(VOP_OPEN(vp, FREAD | FWRITE, NOCRED, curthread, -1) == 0);
	KT_REQUIRE(vp->v_object != nullptr);
	VM_OBJECT_LOCK(vp->v_object);
	vm_object_set_writeable_dirty(vp->v_object);
	VM_OBJECT_UNLOCK(vp->v_object);
	KT_REQUIRE(vp->v_iflag & VI_DIRTYPAGES);
	vhold(vp);  // kept whatever happens to it
	VOP_UNLOCK(vp, 0, curthread);
	vrele(vp);  // unused now: a candidate
	KT_CHECK(wait_for([&] { return ftd->td_wchan == vnlrumemproc; }));
	wakeup(vnlrumemproc);
	tsleep(&rd, 0, "ktvlm", hz);
	KT_CHECK(wait_for([&] { return ftd->td_wchan == vnlrumemproc; }));
	KT_CHECK_STREQ(ftd->td_wmesg, "vnlrumemp");
	KT_CHECK(vp->v_iflag & VI_DIRTYPAGES);
	KT_CHECK_EQ(set_int("vfs.vnlrumem_disable", 2), 0);
	KT_CHECK_EQ(sysctl_int("vfs.vnlrumem_disable"), 1);
	KT_CHECK(vp->v_iflag & VI_DIRTYPAGES);
	KT_CHECK_EQ(set_int("vfs.vnlrumem_disable", 0), 0);
	KT_CHECK(wait_for([&] { return !(vp->v_iflag & VI_DIRTYPAGES); }, 60));
	KT_CHECK_EQ(set_int("vfs.vnlrumem_intvl", 15), 0);
	wakeup(vnlrumemproc);
	vdrop(vp);
	testfs::destroy(fs);
}

// The syncer at shutdown, when run.py boots it alone (ktest.syncer_shutdown
// set; "nosync" asks for a shutdown without syncing): one dirty vnode is
// left behind, and the handler after the sync says how many dirty
// buffers it still has. run.py reads the console.
namespace {
struct vnode *left_vp;

void report_left(void *, int)
{
	printf("ktest: syncer left %d dirty buffers\n", left_vp->v_bufobj.bo_dirty.bv_cnt);
}
} // namespace

KTEST(syncer_shutdown_run)
{
	const char *how = ktest_getenv("ktest.syncer_shutdown");
	if (how == nullptr)
		KT_SKIP("ends the machine: run.py boots it on its own");
	KT_REQUIRE(updateproc != nullptr && vnlrumemproc != nullptr);
	// The daemons have run and registered for the shutdown.
	struct thread *std = TAILQ_FIRST(&updateproc->p_threads);
	struct thread *mtd = TAILQ_FIRST(&vnlrumemproc->p_threads);
	KT_REQUIRE(wait_for([&] { return std->td_wchan != nullptr && mtd->td_wchan != nullptr; }));
	// A file on the RAM device, left mounted: the shutdown unmounts it.
	rd_init();
	testfs::fs *fs = testfs::newfs();
	testfs::mount_fs(fs, nullptr, 0, "/syncdown")->mnt_stat.f_iosize = BS;
	KT_REQUIRE(testfs::vget(fs->mp, testfs::mkfile(fs, fs->root, "left"), &left_vp) == 0);
	left_vp->v_op = &bio_vnodeops;
	dirty_as(left_vp, VREG, 77);
	VOP_UNLOCK(left_vp, 0, curthread);
	EVENTHANDLER_REGISTER(shutdown_post_sync, report_left, nullptr, 0);
	printf("ktest: shutting down (%s)\n", how);
	boot(strcmp(how, "nosync") == 0 ? HOWTO_NOSYNC : 0);
}
