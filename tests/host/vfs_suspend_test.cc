// Write suspension on a mount: registration, the waits of writers and of
// the suspender, secondary writes, and the broken counts.

#include "namei_fixture.h"
#include "fake_threads.h"
#include "sys/sleepqueue.h"

namespace {

int syncs, sync_flags, sync_error;
int suspend_sync(struct mount *, int waitfor, struct thread *)
{
	syncs++;
	sync_flags = waitfor;
	return sync_error;
}

struct Suspend : NameiFixture {
	struct mount *mp = nullptr;
	int (*saved_sync)(struct mount *, int, struct thread *) = nullptr;

	void SetUp() override
	{
		NameiFixture::SetUp();
		mp = A->mp;
		saved_sync = mp->mnt_op->vfs_sync;
		mp->mnt_op->vfs_sync = suspend_sync;
		syncs = sync_flags = sync_error = 0;
	}
	void TearDown() override
	{
		mp->mnt_op->vfs_sync = saved_sync;
		NameiFixture::TearDown();
	}
};

TEST_F(Suspend, RegistrationRules)
{
	struct mount *got = nullptr;
	// Through a vnode: its write mount.
	ASSERT_EQ(vn_start_write(rootA, &got, VW_WAIT), 0);
	EXPECT_EQ(got, mp);
	EXPECT_EQ(mp->mnt_writeopcount, 1);
	vn_finished_write(got);
	EXPECT_EQ(mp->mnt_writeopcount, 0);
	// Sleep-only on a running mount registers nothing.
	got = mp;
	EXPECT_EQ(vn_start_write(nullptr, &got, VW_SLEEP_ONLY), 0);
	EXPECT_EQ(mp->mnt_writeopcount, 0);
	// A file system without a write mount: nothing to register.
	static struct vop_vector nowrite = {
	    .vop_default = &test_vnodeops,
	    .vop_getwritemount = [](struct vop_getwritemount_args *) { return EOPNOTSUPP; },
	};
	struct vnode *vp = test_vnode(VREG, &nowrite);
	got = mp;
	EXPECT_EQ(vn_start_write(vp, &got, VW_WAIT), 0);
	EXPECT_EQ(got, nullptr);
	vn_finished_write(nullptr);
	EXPECT_EQ(vn_start_secondary_write(vp, &got, VW_WAIT), 0);
	EXPECT_EQ(got, nullptr);
	vn_finished_secondary_write(nullptr);
	// The wait for a suspension, through a vnode: its write mount, none,
	// or the file system's error.
	static struct vop_vector broken = {
	    .vop_default = &test_vnodeops,
	    .vop_getwritemount = [](struct vop_getwritemount_args *) { return EIO; },
	};
	struct vnode *bad = test_vnode(VREG, &broken);
	mp->mnt_kern_flag |= MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED;
	EXPECT_EQ(vn_write_suspend_wait(rootA, nullptr, VW_NOWAIT), EWOULDBLOCK);
	EXPECT_EQ(vn_write_suspend_wait(vp, mp, VW_NOWAIT), 0);
	EXPECT_EQ(vn_write_suspend_wait(bad, mp, VW_NOWAIT), EIO);
	got = mp;
	EXPECT_EQ(vn_start_write(bad, &got, VW_NOWAIT), EIO);
	EXPECT_EQ(got, nullptr);
	mp->mnt_kern_flag &= ~(MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED);
	EXPECT_EQ(vn_write_suspend_wait(rootA, nullptr, VW_NOWAIT), 0);
	test_vnode_free(bad);
	test_vnode_free(vp);
	EXPECT_EQ(mp->mnt_writeopcount, 0);
	EXPECT_EQ(mp->mnt_secondary_writes, 0);
}

TEST_F(Suspend, SuspenderWaitsForWritersAndWritersForTheResume)
{
	struct mount *got = mp;
	ASSERT_EQ(vn_start_write(nullptr, &got, VW_WAIT), 0);
	int result = -1;
	auto *suspender = fake::spawn("suspender", 100, [&] { result = vfs_write_suspend(mp); });
	EXPECT_EQ(fake::run(), 1);  // waits for the registered writer
	EXPECT_TRUE(mp->mnt_kern_flag & MKF_SUSPEND);
	EXPECT_EQ(syncs, 0);
	// New writers: no-wait fails and registers nothing, secondary ones go on.
	EXPECT_EQ(vn_start_write(nullptr, &got, VW_NOWAIT), EWOULDBLOCK);
	EXPECT_EQ(mp->mnt_writeopcount, 1);
	EXPECT_EQ(vn_start_secondary_write(nullptr, &got, VW_NOWAIT), 0);
	vn_finished_secondary_write(mp);
	vn_finished_write(mp);  // the last writer wakes the suspender
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(suspender));
	EXPECT_EQ(result, 0);
	EXPECT_EQ(syncs, 1);
	EXPECT_EQ(sync_flags, MNT_SUSPEND);
	// A second suspension while one is in progress returns at once.
	EXPECT_EQ(vfs_write_suspend(mp), 0);
	EXPECT_EQ(syncs, 1);

	// The second stage alone already holds secondary writes back; only
	// the suspended state holds back those that wait for the suspension.
	mp->mnt_kern_flag |= MKF_SUSPEND2;
	EXPECT_EQ(vn_start_secondary_write(nullptr, &got, VW_NOWAIT), EWOULDBLOCK);
	EXPECT_EQ(vn_write_suspend_wait(nullptr, mp, VW_NOWAIT), 0);
	// The file system completes the suspension; now secondary writes wait.
	mp->mnt_kern_flag |= MKF_SUSPEND2 | MKF_SUSPENDED;
	EXPECT_EQ(vn_start_secondary_write(nullptr, &got, VW_NOWAIT), EWOULDBLOCK);
	EXPECT_EQ(vn_write_suspend_wait(nullptr, mp, VW_NOWAIT), EWOULDBLOCK);
	int w = -1, sw = -1;
	auto *writer = fake::spawn("writer", 100, [&] {
		struct mount *m = mp;
		w = vn_start_write(nullptr, &m, VW_WAIT);
	});
	auto *second = fake::spawn("second", 100, [&] {
		struct mount *m = mp;
		sw = vn_start_secondary_write(nullptr, &m, VW_WAIT);
	});
	EXPECT_EQ(fake::run(), 2);
	EXPECT_EQ(mp->mnt_writeopcount, 0);
	vfs_write_resume(mp);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(writer) && fake::done(second));
	EXPECT_EQ(w, 0);
	EXPECT_EQ(sw, 0);
	EXPECT_EQ(mp->mnt_writeopcount, 1);
	EXPECT_EQ(mp->mnt_secondary_writes, 1);
	EXPECT_EQ(mp->mnt_secondary_accwrites, 2);
	EXPECT_FALSE(mp->mnt_kern_flag & (MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED));
	vn_finished_write(mp);
	vn_finished_secondary_write(mp);
}

TEST_F(Suspend, AFailedSyncResumesWrites)
{
	sync_error = EIO;
	EXPECT_EQ(vfs_write_suspend(mp), EIO);
	EXPECT_FALSE(mp->mnt_kern_flag & MKF_SUSPEND);
}

// The suspender waits for the last registered writer, not the last but
// one.
TEST_F(Suspend, SuspenderWaitsForEveryWriter)
{
	struct mount *got = mp;
	ASSERT_EQ(vn_start_write(nullptr, &got, VW_WAIT), 0);
	ASSERT_EQ(vn_start_write(nullptr, &got, VW_WAIT), 0);
	int result = -1;
	auto *suspender = fake::spawn("suspender", 100, [&] { result = vfs_write_suspend(mp); });
	EXPECT_EQ(fake::run(), 1);
	vn_finished_write(mp);
	EXPECT_EQ(fake::run(), 1) << "woken with a writer still registered";
	EXPECT_EQ(syncs, 0);
	vn_finished_write(mp);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(suspender));
	EXPECT_EQ(result, 0);
	EXPECT_EQ(syncs, 1);
	vfs_write_resume(mp);
}

// An interruptible wait on a suspended mount ends with the signal's error,
// registers nothing and leaves the mount's interlock free.
TEST_F(Suspend, InterruptedWaitsRegisterNothing)
{
	mp->mnt_kern_flag |= MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED;
	int w = -1, sw = -1, ww = -1;
	auto *writer = fake::spawn("writer", 100, [&] {
		struct mount *m = mp;
		w = vn_start_write(nullptr, &m, VW_WAIT | VW_CATCH);
	});
	auto *second = fake::spawn("second", 100, [&] {
		struct mount *m = mp;
		sw = vn_start_secondary_write(nullptr, &m, VW_WAIT | VW_CATCH);
	});
	auto *waiter = fake::spawn("waiter", 100, [&] {
		ww = vn_write_suspend_wait(nullptr, mp, VW_WAIT | VW_CATCH);
	});
	EXPECT_EQ(fake::run(), 3);
	for (auto *k : {writer, second, waiter}) {
		mtx_lock_spin(&sched_lock);
		sleepq_abort(fake::td(k), EINTR);
		mtx_unlock_spin(&sched_lock);
	}
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(w, EINTR);
	EXPECT_EQ(sw, EINTR);
	EXPECT_EQ(ww, EINTR);
	EXPECT_EQ(mp->mnt_writeopcount, 0);
	EXPECT_EQ(mp->mnt_secondary_writes, 0);
	EXPECT_EQ(mp->mnt_secondary_accwrites, 0);
	ASSERT_TRUE(mtx_trylock(&mp->mnt_mtx)) << "the interlock was left held";
	mtx_unlock(&mp->mnt_mtx);
	vfs_write_resume(mp);
}

TEST_F(Suspend, NegativeCountsPanic)
{
	struct Row {
		void (*finish)(struct mount *);
		const char *message;
	} rows[] = {
	    {vn_finished_write, "vn_finished_write: neg cnt"},
	    {vn_finished_secondary_write, "vn_finished_secondary_write: neg cnt"},
	};
	for (const Row &r : rows) {
		try {
			r.finish(mp);
			ADD_FAILURE() << r.message;
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), r.message);
		}
		mtx_unlock(&mp->mnt_mtx);  // the panic left it held
		mp->mnt_writeopcount = mp->mnt_secondary_writes = 0;
	}
}

} // namespace
