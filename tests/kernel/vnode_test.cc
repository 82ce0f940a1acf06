// The vnode life cycle on the running kernel, over the in-memory test
// file system: vnodes go to the free list, are recycled from its head and
// are destroyed after reclamation, with exact counts.

#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/sysctl.h"
#include "vm/vm_object.h"
#include "testfs.h"
#include "bio_ramdev.h"

KTEST(vnode_free_list_and_recycling)
{
	struct mount mp;
	testfs::mount(&mp);
	struct thread *td = curthread;
	testfs::node *a = testfs::mknode(2, VREG), *b = testfs::mknode(3, VREG);
	u_long nv = numvnodes, nf = freevnodes;
	struct vnode *va, *vb;
	KT_CHECK_EQ(testfs::vget(&mp, a, &va), 0);
	KT_CHECK_EQ(testfs::vget(&mp, b, &vb), 0);
	KT_CHECK_EQ(numvnodes, nv + 2);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 2);
	KT_CHECK_STREQ(va->v_tag, "testfs");
	KT_CHECK_EQ(va->v_bufobj.bo_bsize, 4096);

	// Write and read back through the generated dispatch.
	char buf[8] = "vnodes";
	int resid;
	KT_CHECK_EQ(vn_rdwr(UIO_WRITE, va, buf, 6, 0, UIO_SYSSPACE, IO_NODELOCKED, NOCRED,
			    NOCRED, &resid, td), 0);
	char back[8] = {};
	KT_CHECK_EQ(vn_rdwr(UIO_READ, va, back, 8, 0, UIO_SYSSPACE, IO_NODELOCKED, NOCRED,
			    NOCRED, &resid, td), 0);
	KT_CHECK_EQ(resid, 2);
	KT_CHECK_STREQ(back, "vnodes");

	// Released: both on the free list, a first.
	vput(va);
	vput(vb);
	KT_CHECK_EQ(freevnodes, nf + 2);
	KT_CHECK(va->v_iflag & VI_FREE);
	// Found again through the hash: off the list, same vnode.
	struct vnode *again;
	KT_CHECK_EQ(testfs::vget(&mp, a, &again), 0);
	KT_CHECK(again == va);
	KT_CHECK(!(va->v_iflag & VI_FREE));
	KT_CHECK_EQ(freevnodes, nf + 1);
	vput(va);  // now behind b

	// Recycling takes the oldest first: everything ahead of a goes, a
	// (released last, at the tail) stays.
	int reclaims = testfs::reclaims;
	mtx_lock(&vnode_free_list_mtx);
	while (freevnodes > 1)
		vnlru_free(1);
	mtx_unlock(&vnode_free_list_mtx);
	nf = 0;
	KT_CHECK_EQ(testfs::reclaims, reclaims + 1);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 1);
	KT_CHECK(TAILQ_FIRST(&mp.mnt_nvnodelist) == va);
	u_long left = numvnodes;

	// A node whose last link went is reclaimed and destroyed at release.
	KT_CHECK_EQ(testfs::vget(&mp, a, &again), 0);
	a->nlink = 0;
	vput(again);
	KT_CHECK_EQ(numvnodes, left - 1);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 0);
	KT_CHECK_EQ(mp.mnt_ref, 0);
	KT_CHECK_EQ(freevnodes, nf);
	free(b, M_TEMP);
	testfs::unmount(&mp);
}

KTEST(vnode_allocation_past_the_limit)
{
	// One vnode of our own, so that the count is above the limit set
	// below even when nothing else is in use.
	struct vnode *first;
	KT_CHECK_EQ(getnewvnode("testfs", nullptr, &testfs::vnodeops, &first), 0);
	u_long saved = desiredvnodes, savedfree = wantfreevnodes;
	// No free vnode is recycled on the way, which would bring the count
	// back to the limit before it is tested.
	wantfreevnodes = ~0ul;
	desiredvnodes = numvnodes - 1;
	struct vnode *vp;
	// Whether or not "vnlru" finds vnodes to reclaim, after its one wait
	// the allocation goes ahead; the wait is a sleep of this thread's own.
	long switches = curthread->td_proc->p_stats->p_ru.ru_nvcsw;
	KT_CHECK_EQ(getnewvnode("testfs", nullptr, &testfs::vnodeops, &vp), 0);
	desiredvnodes = saved;
	wantfreevnodes = savedfree;
	KT_CHECK(curthread->td_proc->p_stats->p_ru.ru_nvcsw > switches);
	KT_CHECK_EQ(vp->v_usecount, 1);
	KT_CHECK_EQ(vp->v_holdcnt, 1);
	struct vnode *mine[] = {vp, first};
	for (struct vnode *v : mine) {
		vn_lock(v, LK_EXCLUSIVE | LK_RETRY, curthread);
		vgone(v);
		VOP_UNLOCK(v, 0, curthread);
		vrele(v);
	}
}

KTEST(vnode_types_registered)
{
	struct mount mp;
	testfs::mount(&mp);
	KT_CHECK(vfs_byname("testfs") == &testfs::conf);
	KT_CHECK(testfs::conf.vfc_typenum >= 1);
	KT_CHECK(desiredvnodes > 0 && desiredvnodes <= 100000);
	KT_CHECK_EQ(wantfreevnodes, desiredvnodes / 4);
	testfs::unmount(&mp);
}

// A free vnode of a mount being suspended is not recycled (its reclaim
// could write); once the suspension ends it is.
KTEST(vnode_recycling_spares_a_suspended_mount)
{
	struct mount mp;
	testfs::mount(&mp);
	testfs::node *n[2] = {testfs::mknode(2, VREG), testfs::mknode(3, VREG)};
	for (testfs::node *x : n) {
		struct vnode *vp;
		KT_REQUIRE(testfs::vget(&mp, x, &vp) == 0);
		vput(vp);
	}
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 2);
	int reclaims = testfs::reclaims;
	for (int suspended = 1; suspended >= 0; suspended--) {
		MNT_ILOCK(&mp);
		if (suspended)
			mp.mnt_kern_flag |= MKF_SUSPEND;
		else
			mp.mnt_kern_flag &= ~MKF_SUSPEND;
		MNT_IUNLOCK(&mp);
		// Every free vnode once: the spared ones go back to the tail.
		mtx_lock(&vnode_free_list_mtx);
		vnlru_free((int)freevnodes);
		mtx_unlock(&vnode_free_list_mtx);
		KT_CHECK_EQ(mp.mnt_nvnodelistsize, suspended ? 2 : 0);
		KT_CHECK_EQ(mp.mnt_writeopcount, 0);
	}
	KT_CHECK(testfs::reclaims >= reclaims + 2);
	free(n[0], M_TEMP);
	free(n[1], M_TEMP);
	testfs::unmount(&mp);
}

// Reclaiming a vnode with dirty buffers counts as a secondary write of its
// mount from before they are written until the reclaim is done.
namespace {
int secondary_at_reclaim = -1;
int reclaim_watching(struct vop_reclaim_args *a)
{
	secondary_at_reclaim = a->a_vp->v_mount->mnt_secondary_writes;
	return testfs::reclaim(a);
}
struct vop_vector watched_ops = {
    .vop_default = &biotest::bio_vnodeops,
    .vop_reclaim = reclaim_watching,
};
} // namespace

KTEST(vnode_reclaim_with_dirty_buffers_is_a_secondary_write)
{
	biotest::File file;
	struct mount *mp = file.f->mp;
	struct buf *bp = getblk(file.vp, 2, biotest::BS, 0, 0, 0);
	KT_REQUIRE(bp != nullptr);
	biotest::fill(bp->b_data, biotest::BS, 9);
	bdwrite(bp);
	KT_REQUIRE(file.bo()->bo_dirty.bv_cnt == 1);
	int acc = mp->mnt_secondary_accwrites, w = biotest::rd.writes;
	file.vp->v_op = &watched_ops;
	vgone(file.vp);
	KT_CHECK_EQ(secondary_at_reclaim, 1);
	KT_CHECK_EQ(mp->mnt_secondary_writes, 0);
	KT_CHECK_EQ(mp->mnt_secondary_accwrites, acc + 1);
	KT_CHECK_EQ(biotest::rd.writes, w + 1);  // the data went out first
	KT_CHECK(biotest::same(biotest::rd.store + 2 * biotest::BS, biotest::BS, 9));
	// Without dirty buffers no secondary write is started.
	struct vnode *vp;
	testfs::node *x = testfs::mkfile(file.f, file.f->root, "clean");
	KT_REQUIRE(testfs::vget(mp, x, &vp) == 0);
	vp->v_op = &watched_ops;
	acc = mp->mnt_secondary_accwrites;
	vgone(vp);
	KT_CHECK_EQ(secondary_at_reclaim, 0);
	KT_CHECK_EQ(mp->mnt_secondary_accwrites, acc);
	vput(vp);
}

// Two threads take and release one vnode, locked and unlocked, many times
// while the test holds a use of its own: the use count never goes wrong
// (the release tests and decrements under one interlock hold) and the
// vnode is never inactivated while used.
namespace {
struct vnode *race_vp;
volatile int race_done;

void race_releaser(void *arg)
{
	struct thread *td = curthread;
	bool locked = arg != nullptr;
	for (int i = 0; i < 20000; i++) {
		if (locked) {
			vget(race_vp, LK_EXCLUSIVE, td);
			vput(race_vp);
		} else {
			vref(race_vp);
			vrele(race_vp);
		}
		if (i % 64 == 0)
			tsleep((void *)&race_done, PWAIT, "vrace", 1); // mix the two
	}
	atomic_add_int((volatile u_int *)&race_done, 1);
	wakeup((void *)&race_done);
	kthread_exit(0);
}
// Drops the last use while the test holds the vnode lock: the release
// waits for the lock.
void last_releaser(void *)
{
	vrele(race_vp);
	atomic_add_int((volatile u_int *)&race_done, 1);
	wakeup((void *)&race_done);
	kthread_exit(0);
}
// Holds a use, waits for the vnode lock, then releases both.
void lock_waiter(void *)
{
	vn_lock(race_vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	vput(race_vp);
	atomic_add_int((volatile u_int *)&race_done, 1);
	wakeup((void *)&race_done);
	kthread_exit(0);
}
} // namespace

KTEST(vnode_two_releasers)
{
	struct mount mp;
	testfs::mount(&mp);
	testfs::node *n = testfs::mknode(7, VREG);
	KT_REQUIRE(testfs::vget(&mp, n, &race_vp) == 0);
	VOP_UNLOCK(race_vp, 0, curthread);
	int inactives = testfs::inactives;
	race_done = 0;
	struct proc *p1, *p2;
	KT_REQUIRE(kthread_create(race_releaser, (void *)1, &p1, 0, 0, "vrace1") == 0);
	KT_REQUIRE(kthread_create(race_releaser, nullptr, &p2, 0, 0, "vrace2") == 0);
	for (int i = 0; i < 6000 && race_done < 2; i++)
		tsleep((void *)&race_done, PWAIT, "vracew", hz / 10);
	KT_CHECK_EQ(race_done, 2);
	KT_CHECK_EQ(race_vp->v_usecount, 1);
	KT_CHECK_EQ(race_vp->v_holdcnt, 1);
	KT_CHECK_EQ(testfs::inactives, inactives);

	// The releaser's unlock wakes a thread waiting for the lock, which
	// releases the other use at once: whichever goes last inactivates.
	vref(race_vp);
	vn_lock(race_vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	race_done = 0;
	KT_REQUIRE(kthread_create(lock_waiter, nullptr, &p1, 0, 0, "vracel") == 0);
	for (int i = 0; i < 50 && race_vp->v_vnlock->lk_waitcount == 0; i++)
		tsleep((void *)&race_done, PWAIT, "vracew", 1);
	vput(race_vp);
	for (int i = 0; i < 600 && race_done < 1; i++)
		tsleep((void *)&race_done, PWAIT, "vracew", hz / 10);
	KT_CHECK_EQ(race_done, 1);
	KT_CHECK_EQ(race_vp->v_usecount, 0);
	KT_CHECK_EQ(testfs::inactives, inactives + 1);
	inactives = testfs::inactives;
	KT_REQUIRE(testfs::vget(&mp, n, &race_vp) == 0);
	VOP_UNLOCK(race_vp, 0, curthread);

	// The last release inactivates it, and (no links left) destroys it.
	int reclaims = testfs::reclaims;
	n->nlink = 0;
	vrele(race_vp);
	KT_CHECK_EQ(testfs::inactives, inactives + 1);
	KT_CHECK_EQ(testfs::reclaims, reclaims + 1); // the node went with it
	testfs::unmount(&mp);
}

// A last release that has to wait for the vnode lock finds a new user
// when it gets it: no inactivation is owed any more and none runs.
KTEST(vnode_release_spares_a_vnode_that_gained_a_user)
{
	struct mount mp;
	testfs::mount(&mp);
	testfs::node *n = testfs::mknode(8, VREG);
	// Locked with one use, which the releaser drops.
	KT_REQUIRE(testfs::vget(&mp, n, &race_vp) == 0);
	int inactives = testfs::inactives;
	race_done = 0;
	struct proc *p;
	KT_REQUIRE(kthread_create(last_releaser, nullptr, &p, 0, 0, "vrlast") == 0);
	// Until the releaser waits for the lock (bounded only against a hang).
	for (int i = 0; i < 6000 && race_vp->v_vnlock->lk_waitcount == 0; i++)
		tsleep((void *)&race_done, PWAIT, "vrlastw", 1);
	KT_CHECK(race_vp->v_vnlock->lk_waitcount > 0);
	KT_CHECK(race_vp->v_iflag & VI_INACTIVEDUE);
	vref(race_vp);  // a new user, while the releaser waits for the lock
	VOP_UNLOCK(race_vp, 0, curthread);
	for (int i = 0; i < 600 && race_done < 1; i++)
		tsleep((void *)&race_done, PWAIT, "vrlastw", hz / 10);
	KT_CHECK_EQ(race_done, 1);
	KT_CHECK_EQ(testfs::inactives, inactives);
	KT_CHECK(!(race_vp->v_iflag & VI_INACTIVEDUE));
	KT_CHECK_EQ(race_vp->v_usecount, 1);
	KT_CHECK_EQ(race_vp->v_holdcnt, 1);
	n->nlink = 0;
	vrele(race_vp);  // the last use now: inactivated and destroyed
	KT_CHECK_EQ(testfs::inactives, inactives + 1);
	testfs::unmount(&mp);
}

// "vnlru" reclaims a tenth of a mount's vnodes (plus one) per pass, from
// the head of the mount's list, moving each vnode it looks at to the tail:
// the used one at the head is passed over, keeps its hold and ends up
// last, and repeated passes reach every unused vnode.
KTEST(vnlru_reclaim_pass_rotates_and_spares_used_vnodes)
{
	struct mount mp;
	testfs::mount(&mp);
	enum { N = 30 };
	testfs::node *nodes[N];
	struct vnode *held = nullptr;
	for (int i = 0; i < N; i++) {
		nodes[i] = testfs::mknode((uint32_t)(100 + i), VREG);
		struct vnode *vp;
		KT_REQUIRE(testfs::vget(&mp, nodes[i], &vp) == 0);
		if (i == 0) {
			held = vp;
			VOP_UNLOCK(vp, 0, curthread);
		} else
			vput(vp);
	}
	int holds = held->v_holdcnt, reclaims = testfs::reclaims;
	KT_CHECK_EQ(vlrureclaim(&mp), N / 10);  // 4 looked at, the used one kept
	KT_CHECK_EQ(testfs::reclaims, reclaims + N / 10);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, N - N / 10);
	KT_CHECK_EQ(held->v_holdcnt, holds);
	KT_CHECK(!(held->v_iflag & VI_DOOMED));
	KT_CHECK(TAILQ_LAST(&mp.mnt_nvnodelist, vnodelst) == held);
	for (int pass = 0; pass < N && mp.mnt_nvnodelistsize > 1; pass++)
		(void)vlrureclaim(&mp);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 1);
	KT_CHECK(TAILQ_FIRST(&mp.mnt_nvnodelist) == held);
	KT_CHECK_EQ(testfs::reclaims, reclaims + N - 1);
	// A pass over nothing but a used vnode reclaims nothing.
	KT_CHECK_EQ(vlrureclaim(&mp), 0);
	vn_lock(held, LK_EXCLUSIVE | LK_RETRY, curthread);
	vgone(held);
	VOP_UNLOCK(held, 0, curthread);
	vrele(held);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 0);
	for (testfs::node *n : nodes)
		free(n, M_TEMP);
	testfs::unmount(&mp);
}

namespace {
// A lock operation that hands the vnode a new user just before "vnlru"
// locks it, as a vget between its first look and its lock would.
struct vnode *gains_user;
int lock_gaining_a_user(struct vop_lock_args *ap)
{
	if (ap->a_vp == gains_user && (ap->a_flags & LK_NOWAIT)) {
		gains_user = nullptr;
		ap->a_vp->v_usecount++;  // the interlock is held: what vref does
		ap->a_vp->v_holdcnt++;
	}
	return vop_stdlock(ap);
}
struct vop_vector gaining_vnodeops = {
    .vop_default = &testfs::vnodeops,
    .vop_lock = lock_gaining_a_user,
};
} // namespace

// A vnode that gains a user between the reclaimer's first look and its
// lock is left alone: unlocked, not reclaimed, and its hold count is what
// it was plus the new user's.
KTEST(vnlru_leaves_a_vnode_that_gains_a_user)
{
	struct mount mp;
	testfs::mount(&mp);
	testfs::node *n = testfs::mknode(400, VREG);
	struct vnode *vp;
	KT_REQUIRE(testfs::vget(&mp, n, &vp) == 0);
	vp->v_op = &gaining_vnodeops;
	vhold(vp);  // off the free list, which the daemon trims meanwhile
	vput(vp);   // unused: a candidate
	int holds = vp->v_holdcnt, reclaims = testfs::reclaims;
	KT_REQUIRE(vp->v_usecount == 0);
	gains_user = vp;
	KT_CHECK_EQ(vlrureclaim(&mp), 0);
	KT_CHECK(gains_user == nullptr);  // it got as far as the lock
	KT_CHECK_EQ(testfs::reclaims, reclaims);
	KT_CHECK(!(vp->v_iflag & VI_DOOMED));
	KT_CHECK_EQ(vp->v_usecount, 1);
	KT_CHECK_EQ(vp->v_holdcnt, holds + 1);
	KT_CHECK_EQ(VOP_ISLOCKED(vp, nullptr), 0);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	vgone(vp);
	VOP_UNLOCK(vp, 0, curthread);
	vrele(vp);
	vdrop(vp);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 0);
	free(n, M_TEMP);
	testfs::unmount(&mp);
}

// Both daemons run. Above 90 % of the limit "vnlru" reclaims unused
// vnodes of the mounted file systems until the count is back under 90 %,
// then clears the allocators' request; in-use vnodes stay, and a pass
// over nothing but them counts in debug.vnlru_nowhere.
KTEST(vnlru_works_above_ninety_percent)
{
	KT_REQUIRE(vnlruproc != nullptr && vnlrumemproc != nullptr);
	KT_CHECK_STREQ(vnlruproc->p_comm, "vnlru");
	KT_CHECK_STREQ(vnlrumemproc->p_comm, "vnlru_mem");
	struct mount mp;
	testfs::mount(&mp);
	lockinit(&mp.mnt_lock, 80, "vfslock", 0, 0);
	enum { N = 40, USED = 4 };
	testfs::node *nodes[N];
	struct vnode *used[USED];
	for (int i = 0; i < N; i++) {
		nodes[i] = testfs::mknode((uint32_t)(200 + i), VREG);
		struct vnode *vp;
		KT_REQUIRE(testfs::vget(&mp, nodes[i], &vp) == 0);
		VOP_UNLOCK(vp, 0, curthread);
		if (i < USED)
			used[i] = vp;
		else
			vrele(vp);
	}
	u_long saved = desiredvnodes, savedfree = wantfreevnodes, base = numvnodes - N;
	int reclaims = testfs::reclaims;
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, &mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	// The limit is N/2 vnodes above the others: the target is 90 % of it.
	mtx_lock(&vnode_free_list_mtx);
	wantfreevnodes = numvnodes;  // no trimming of the free list here
	desiredvnodes = base + N / 2;
	vnlruproc_sig = 1;
	wakeup(vnlruproc);
	mtx_unlock(&vnode_free_list_mtx);
	KT_CHECK(biotest::wait_for([] { return vnlruproc_sig == 0; }));
	KT_CHECK(numvnodes <= desiredvnodes * 9 / 10);
	KT_CHECK(testfs::reclaims - reclaims >= (int)(base + N - desiredvnodes * 9 / 10));
	// Only used vnodes left on the mount and still above the target: a
	// pass finds nothing, counts it and pauses.
	for (int pass = 0; pass < N && mp.mnt_nvnodelistsize > USED; pass++)
		(void)vlrureclaim(&mp);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, USED);
	int nowhere = 0;
	size_t len = sizeof nowhere;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "debug.vnlru_nowhere", &nowhere, &len, nullptr,
				       0, nullptr, 0) == 0);
	reclaims = testfs::reclaims;
	mtx_lock(&vnode_free_list_mtx);
	desiredvnodes = numvnodes > 1 ? numvnodes - 1 : 1;
	vnlruproc_sig = 1;
	wakeup(vnlruproc);
	mtx_unlock(&vnode_free_list_mtx);
	KT_CHECK(biotest::wait_for([&] {
		int now = 0;
		size_t l = sizeof now;
		kernel_sysctlbyname(curthread, "debug.vnlru_nowhere", &now, &l, nullptr, 0, nullptr,
				    0);
		return now > nowhere;
	}));
	KT_CHECK_EQ(testfs::reclaims, reclaims);
	KT_CHECK_EQ(vnlruproc_sig, 1);  // the allocators' request stands
	mtx_lock(&vnode_free_list_mtx);
	desiredvnodes = saved;
	wantfreevnodes = savedfree;
	wakeup(vnlruproc);
	mtx_unlock(&vnode_free_list_mtx);
	KT_CHECK(biotest::wait_for([] { return vnlruproc_sig == 0; }));
	mtx_lock(&mountlist_mtx);
	TAILQ_REMOVE(&mountlist, &mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	for (struct vnode *vp : used)
		KT_CHECK(!(vp->v_iflag & VI_DOOMED));
	for (struct vnode *vp : used) {
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
		vgone(vp);
		VOP_UNLOCK(vp, 0, curthread);
		vrele(vp);
	}
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 0);
	for (testfs::node *n : nodes)
		free(n, M_TEMP);
	lockdestroy(&mp.mnt_lock);
	testfs::unmount(&mp);
}

// "vnlru_mem" cleans only unused, unlocked vnodes that have a VM object
// and dirty pages; switched off it stops at once and reports nothing.
KTEST(vnlru_flushmem_picks_unused_vnodes_with_dirty_pages)
{
	struct mount mp;
	testfs::mount(&mp);
	enum { N = 7 };
	testfs::node *nodes[N];
	struct vnode *vps[N];
	vm_object_t objs[N] = {};
	for (int i = 0; i < N; i++) {
		nodes[i] = testfs::mknode((uint32_t)(300 + i), VREG);
		KT_REQUIRE(testfs::vget(&mp, nodes[i], &vps[i]) == 0);
		VOP_UNLOCK(vps[i], 0, curthread);
	}
	// 0: a candidate; 1: in use; 2: no object; 3: no dirty pages; 4: locked;
	// 5: a candidate; 6: one whose pages are not to be flushed.
	static const int with_object[] = {0, 1, 3, 4, 5, 6}, dirty[] = {0, 1, 2, 4, 5, 6},
			 unused[] = {0, 2, 3, 4, 5, 6};
	vps[6]->v_vflag |= VV_NOPAGEFLUSH;
	for (int i : with_object) {
		objs[i] = vm_object_allocate(OBJTYPE_DEFAULT, 1);
		vps[i]->v_object = objs[i];
	}
	for (int i : dirty) {
		mtx_lock(&vps[i]->v_interlock);
		vps[i]->v_iflag |= VI_DIRTYPAGES;
		mtx_unlock(&vps[i]->v_interlock);
	}
	for (int i : unused)
		vrele(vps[i]);
	vn_lock(vps[4], LK_EXCLUSIVE | LK_RETRY, curthread);
	// With seven vnodes a pass looks at one, rotating it to the tail:
	// seven passes see each once.
	int cleaned = 0;
	for (int i = 0; i < N; i++)
		cleaned += vnlru_flushmem(&mp);
	KT_CHECK_EQ(cleaned, 2);
	int off = 1;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.vnlrumem_disable", nullptr, nullptr, &off,
				       sizeof off, nullptr, 0) == 0);
	KT_CHECK_EQ(vnlru_flushmem(&mp), 0);
	off = 0;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vfs.vnlrumem_disable", nullptr, nullptr, &off,
				       sizeof off, nullptr, 0) == 0);
	VOP_UNLOCK(vps[4], 0, curthread);
	for (int i = 0; i < N; i++) {
		if (i != 1)
			vref(vps[i]);
		vn_lock(vps[i], LK_EXCLUSIVE | LK_RETRY, curthread);
		vps[i]->v_object = nullptr;
		vgone(vps[i]);
		VOP_UNLOCK(vps[i], 0, curthread);
		vrele(vps[i]);
		if (objs[i] != nullptr)
			vm_object_deallocate(objs[i]);
		free(nodes[i], M_TEMP);
	}
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 0);
	testfs::unmount(&mp);
}
