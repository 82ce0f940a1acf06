// The quota library on a makefs UFS2 volume mounted read-write: a quota
// file written here record by record, switched on for users, a file's
// inode charged blocks and inodes against the soft and hard limits, the
// grace time, the superuser and the force flag, the records written back
// at offset 32 * id, and the control calls' privilege rules.

#include "fs_image_fixture.h"

#include <cstring>

#include "i386/include/segments.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/timetc.h"
#include "sys/ucred.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {
__attribute__((weak)) struct segment_descriptor gdt[NGDT];
}

using namespace fsimg;

namespace {

struct ufs_dqblk rec(uint32_t bh, uint32_t bs, uint32_t cb, uint32_t ih, uint32_t is, uint32_t ci,
		     uint32_t bt = 0, uint32_t it = 0)
{
	return {bh, bs, cb, ih, is, ci, bt, it};
}

struct QuotaFixture : FsImageFixture {
	struct vnode *qvp = nullptr, *fvp = nullptr;
	struct ucred *user = nullptr;

	void SetUp() override
	{
		FsImageFixture::SetUp();
		dqinit();
		user = crget();
		user->cr_uid = user->cr_ruid = user->cr_svuid = 1001;
		user->cr_ngroups = 1;
		user->cr_groups[0] = 20;
	}
	void TearDown() override
	{
		if (fvp != nullptr)
			vrele(fvp);
		if (qvp != nullptr)
			vrele(qvp);
		if (mp != nullptr)
			(void)unmount();
		crfree(user);
		dquninit();
		FsImageFixture::TearDown();
	}
	int rw(struct vnode *vp, enum uio_rw dir, off_t off, void *buf, int len)
	{
		struct iovec iov = {buf, (size_t)len};
		struct uio uio = {&iov, 1, off, len, UIO_SYSSPACE, dir, nullptr};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = dir == UIO_WRITE ? VOP_WRITE(vp, &uio, 0, td->td_ucred)
					 : VOP_READ(vp, &uio, 0, td->td_ucred);
		VOP_UNLOCK(vp, 0, td);
		return e != 0 ? -e : len - (int)uio.uio_resid;
	}
	void put(u_long id, struct ufs_dqblk r) { ASSERT_EQ(rw(qvp, UIO_WRITE, (off_t)id * 32, &r, 32), 32); }
	struct ufs_dqblk get(u_long id)
	{
		struct ufs_dqblk r;
		memset(&r, 0xee, sizeof(r));
		EXPECT_EQ(rw(qvp, UIO_READ, (off_t)id * 32, &r, 32), 32);
		return r;
	}
	// The volume mounted read-write with /two_k emptied to be the quota
	// file and /README the charged file, owned by 1001 in group 20.
	bool prepare()
	{
		if (!load("ufs2.img"))
			return false;
		EXPECT_EQ(mount("ufs", {}, 0), 0) << console;
		EXPECT_EQ(lookup("/mnt/two_k", &qvp), 0);
		EXPECT_EQ(lookup("/mnt/README", &fvp), 0);
		struct vattr va = va_null;
		va.va_size = 0;
		vn_lock(qvp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_SETATTR(qvp, &va, td->td_ucred, td), 0);
		VOP_UNLOCK(qvp, 0, td);
		struct ufs_inode *ip = VTOI(fvp);
		ip->i_owner_uid = 1001;
		ip->i_owner_gid = 20;
		return true;
	}
	struct ufs_inode *fip() { return VTOI(fvp); }
	struct ufs_dquot *udq() { return fip()->i_quota_recs[USRQUOTA]; }
};

TEST(UfsQuota, RecordOffsetsIn64Bits)
{
	EXPECT_EQ(dq_offset(0), 0);
	EXPECT_EQ(dq_offset(70000), 2240000);
	EXPECT_EQ(dq_offset(1u << 27), (int64_t)1 << 32);       // past 32 bits
	EXPECT_EQ(dq_offset(0xffffffffu), (int64_t)0xffffffffu * 32);
	EXPECT_STREQ(quotatypes[USRQUOTA], "user");
	EXPECT_STREQ(quotatypes[GRPQUOTA], "group");
}

TEST_F(QuotaFixture, LimitsGraceAndPrivilege)
{
	if (!prepare())
		GTEST_SKIP() << "no makefs image";
	// Id 0 carries the grace periods: one day for blocks, the default for inodes.
	put(0, rec(0, 0, 0, 0, 0, 0, 86400, 0));
	put(1001, rec(20, 10, 0, 3, 2, 0));
	EXPECT_EQ(quotaon(td, mp, USRQUOTA, (void *)"/mnt/two_k"), 0);
	struct ufs_mount *ump = VFSTOUFS(mp);
	EXPECT_EQ(ump->um_quota_btime[USRQUOTA], 86400);
	EXPECT_EQ(ump->um_quota_itime[USRQUOTA], 604800);
	EXPECT_TRUE(mp->mnt_flag & 0x2000);
	EXPECT_EQ(desireddquot, 10u);   // the first lookup on an empty cache grew it
	ASSERT_EQ(getinoquota(fip()), 0);
	ASSERT_NE(udq(), nullptr);
	EXPECT_EQ(fip()->i_quota_recs[GRPQUOTA], nullptr);   // group quotas are off
	struct ufs_dquot *dq = udq();
	EXPECT_EQ(dq->dq_id, 1001u);
	EXPECT_EQ(dq->dq_limits.dqb_block_soft, 10u);
	// Below the soft limit; then reaching it starts the grace time, once.
	EXPECT_EQ(chkdq(fip(), 9, user, 0), 0);
	EXPECT_EQ(chkdq(fip(), 1, user, 0), 0);
	EXPECT_EQ(dq->dq_limits.dqb_cur_blocks, 10u);
	EXPECT_GE((int64_t)dq->dq_limits.dqb_block_time, (int64_t)time_second + 86400 - 1);
	EXPECT_FALSE(dq->dq_flags & DQUOT_BLOCKS_WARNED);
	// Within the grace time more is allowed, up to the hard limit; a charge
	// from the soft limit on does not restart the grace time.
	const uint32_t ends = (uint32_t)(time_second + 50);
	dq->dq_limits.dqb_block_time = ends;
	EXPECT_EQ(chkdq(fip(), 1, user, 0), 0);
	EXPECT_EQ(chkdq(fip(), 1, user, FORCE), 0);
	EXPECT_EQ(dq->dq_limits.dqb_block_time, ends);
	EXPECT_EQ(chkdq(fip(), -2, user, 0), 0);
	EXPECT_EQ(chkdq(fip(), 9, user, 0), 0);
	EXPECT_EQ(chkdq(fip(), 1, user, 0), EDQUOT);   // 20 reaches the hard limit
	EXPECT_TRUE(dq->dq_flags & DQUOT_BLOCKS_WARNED);
	EXPECT_EQ(dq->dq_limits.dqb_cur_blocks, 19u);  // nothing charged
	// After the grace time even one block is refused.
	EXPECT_EQ(chkdq(fip(), -5, user, 0), 0);
	EXPECT_FALSE(dq->dq_flags & DQUOT_BLOCKS_WARNED);   // re-armed
	dq->dq_limits.dqb_block_time = (uint32_t)(time_second - 1);
	EXPECT_EQ(chkdq(fip(), 1, user, 0), EDQUOT);
	EXPECT_TRUE(dq->dq_flags & DQUOT_BLOCKS_WARNED);
	// The superuser and the force flag are charged without checks; a
	// forced charge that reaches the soft limit from below starts the
	// grace time all the same.
	EXPECT_EQ(chkiq(fip(), 1, user, 0), 0);
	dq->dq_limits.dqb_inode_time = 0;
	EXPECT_EQ(chkiq(fip(), 1, user, FORCE), 0);   // 2: the soft limit
	EXPECT_GE((int64_t)dq->dq_limits.dqb_inode_time, (int64_t)time_second + 604800 - 1);
	EXPECT_EQ(chkiq(fip(), -2, user, 0), 0);
	EXPECT_EQ(chkdq(fip(), 100, td->td_ucred, 0), 0);
	EXPECT_EQ(chkdq(fip(), 100, user, FORCE), 0);
	EXPECT_EQ(dq->dq_limits.dqb_cur_blocks, 214u);
	// A larger release than the count leaves 0.
	EXPECT_EQ(chkdq(fip(), -100000, user, 0), 0);
	EXPECT_EQ(dq->dq_limits.dqb_cur_blocks, 0u);
	// Inodes: soft 2, hard 3.
	EXPECT_EQ(chkiq(fip(), 2, user, 0), 0);
	EXPECT_EQ(chkiq(fip(), 1, user, 0), EDQUOT);
	EXPECT_TRUE(dq->dq_flags & DQUOT_INODES_WARNED);
	EXPECT_EQ(chkiq(fip(), -7, user, 0), 0);
	EXPECT_EQ(dq->dq_limits.dqb_cur_inodes, 0u);
	EXPECT_EQ(chkiq(fip(), 1, user, 0), 0);
	EXPECT_EQ(chkdq(fip(), 7, user, 0), 0);
	// Released with quotas off: the record is written back at 32 * 1001.
	struct ufs_dquot *keep = udq();
	fip()->i_quota_recs[USRQUOTA] = nullptr;
	dqrele(fvp, keep);
	EXPECT_EQ(quotaoff(td, mp, USRQUOTA), 0);
	EXPECT_FALSE(mp->mnt_flag & 0x2000);
	struct ufs_dqblk back = get(1001);
	EXPECT_EQ(back.dqb_cur_blocks, 7u);
	EXPECT_EQ(back.dqb_cur_inodes, 1u);
	EXPECT_EQ(back.dqb_block_hard, 20u);
	EXPECT_EQ(get(0).dqb_block_time, 86400u);
}

TEST_F(QuotaFixture, ControlCalls)
{
	if (!prepare())
		GTEST_SKIP() << "no makefs image";
	put(5, rec(50, 40, 45, 0, 0, 0));
	EXPECT_EQ(quotaon(td, mp, USRQUOTA, (void *)"/mnt/dir"), EISDIR);   // the open refuses
	EXPECT_EQ(quotaon(td, mp, USRQUOTA, (void *)"/mnt/two_k"), 0);
	struct ufs_dqblk out;
	// A record past the end of the file reads as zeros, its times from the grace.
	EXPECT_EQ(getquota(td, mp, 70000, USRQUOTA, &out), 0);
	EXPECT_EQ(out.dqb_block_hard, 0u);
	EXPECT_EQ(out.dqb_cur_blocks, 0u);
	EXPECT_GE((int64_t)out.dqb_block_time, (int64_t)time_second + 604800 - 1);
	EXPECT_GE((int64_t)out.dqb_inode_time, (int64_t)time_second + 604800 - 1);
	EXPECT_EQ(getquota(td, mp, 5, USRQUOTA, &out), 0);
	EXPECT_EQ(out.dqb_cur_blocks, 45u);
	// A type outside user and group is refused by every call that names one.
	struct ufs_dqblk any = rec(1, 1, 1, 1, 1, 1);
	for (int type : {2, -1, 1 << 20}) {
		SCOPED_TRACE(type);
		EXPECT_EQ(getquota(td, mp, 5, type, &out), EINVAL);
		EXPECT_EQ(setquota(td, mp, 5, type, &any), EINVAL);
		EXPECT_EQ(setuse(td, mp, 5, type, &any), EINVAL);
		EXPECT_EQ(quotaon(td, mp, type, (void *)"/mnt/two_k"), EINVAL);
		EXPECT_EQ(quotaoff(td, mp, type), EINVAL);
		struct ufs_dquot *dq = nullptr;
		EXPECT_EQ(dqget(nullptr, 5, VFSTOUFS(mp), type, &dq), EINVAL);
		EXPECT_EQ(dq, nullptr);
	}
	EXPECT_NE(VFSTOUFS(mp)->um_quota_vnodes[USRQUOTA], nullptr);   // still on
	EXPECT_EQ(getquota(td, mp, 5, GRPQUOTA, &out), EINVAL);   // group quotas are off
	// An ordinary user reads its own record and its groups', nothing else.
	struct ucred *root = td->td_ucred;
	td->td_ucred = user;
	EXPECT_EQ(getquota(td, mp, 1001, USRQUOTA, &out), 0);
	EXPECT_EQ(getquota(td, mp, 5, USRQUOTA, &out), EPERM);
	unprivileged_get_quota = 1;
	EXPECT_EQ(getquota(td, mp, 5, USRQUOTA, &out), 0);
	unprivileged_get_quota = 0;
	struct ufs_dqblk lim = rec(100, 60, 999, 10, 5, 999);
	EXPECT_EQ(setquota(td, mp, 5, USRQUOTA, &lim), EPERM);
	EXPECT_EQ(setuse(td, mp, 5, USRQUOTA, &lim), EPERM);
	EXPECT_EQ(quotaoff(td, mp, USRQUOTA), EPERM);
	td->td_ucred = root;
	// setquota keeps the counts; setuse takes only the counts.
	EXPECT_EQ(setquota(td, mp, 5, USRQUOTA, &lim), 0);
	EXPECT_EQ(getquota(td, mp, 5, USRQUOTA, &out), 0);
	EXPECT_EQ(out.dqb_block_hard, 100u);
	EXPECT_EQ(out.dqb_cur_blocks, 45u);
	EXPECT_EQ(out.dqb_cur_inodes, 0u);
	struct ufs_dqblk use = rec(1, 1, 70, 1, 1, 6);
	uint32_t before = out.dqb_block_time;
	EXPECT_EQ(setuse(td, mp, 5, USRQUOTA, &use), 0);
	EXPECT_EQ(getquota(td, mp, 5, USRQUOTA, &out), 0);
	EXPECT_EQ(out.dqb_block_hard, 100u);
	EXPECT_EQ(out.dqb_cur_blocks, 70u);
	EXPECT_EQ(out.dqb_cur_inodes, 6u);
	EXPECT_GE(out.dqb_block_time, before);   // the soft limit was reached now
	EXPECT_EQ(qsync(mp), 0);
	EXPECT_EQ(quotaoff(td, mp, USRQUOTA), 0);
	EXPECT_EQ(get(5).dqb_cur_blocks, 70u);
	EXPECT_EQ(get(5).dqb_block_hard, 100u);
	EXPECT_EQ(getquota(td, mp, 5, USRQUOTA, &out), EINVAL);   // off again
}

// The control calls' rules: the grace periods from the record of id 0,
// which setquota stores as given; a soft limit newly reached through
// setquota or setuse starts the grace time, one already reached keeps it;
// a count below its soft limit re-arms the warning; qsync writes back a
// record still held; switching a type on again replaces its file; the
// quota file is a system vnode while on, and the mount keeps its quota
// flag while either type is on.
TEST_F(QuotaFixture, ControlRules)
{
	if (!prepare())
		GTEST_SKIP() << "no makefs image";
	struct vnode *gvp = nullptr;
	ASSERT_EQ(lookup("/mnt/two_k_one", &gvp), 0);
	struct vattr va = va_null;
	va.va_size = 0;
	vn_lock(gvp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_SETATTR(gvp, &va, td->td_ucred, td), 0);
	VOP_UNLOCK(gvp, 0, td);
	put(0, rec(0, 0, 0, 0, 0, 0, 3600, 7200));
	put(7, rec(0, 0, 50, 0, 0, 5, 1000, 1000));
	ASSERT_EQ(quotaon(td, mp, USRQUOTA, (void *)"/mnt/two_k"), 0);
	// On again with its file: switched off first, then on.
	ASSERT_EQ(quotaon(td, mp, USRQUOTA, (void *)"/mnt/two_k"), 0);
	struct ufs_mount *ump = VFSTOUFS(mp);
	EXPECT_EQ(ump->um_quota_btime[USRQUOTA], 3600);
	EXPECT_EQ(ump->um_quota_itime[USRQUOTA], 7200);
	EXPECT_TRUE(qvp->v_vflag & VV_SYSTEM);
	struct ufs_dquot *dq = nullptr;
	ASSERT_EQ(dqget(nullptr, 7, ump, USRQUOTA, &dq), 0);
	EXPECT_EQ(dq->dq_limits.dqb_block_time, 1000u);   // kept: not 0
	const int64_t now = time_second;
	struct ufs_dqblk out;
	// Soft limits 40 blocks and 5 inodes, reached by 50 and 5 where there
	// were none: both grace times start.
	struct ufs_dqblk lim = rec(100, 40, 0, 10, 5, 0, 1, 1);
	EXPECT_EQ(setquota(td, mp, 7, USRQUOTA, &lim), 0);
	EXPECT_GE((int64_t)dq->dq_limits.dqb_block_time, now + 3600);
	EXPECT_LE((int64_t)dq->dq_limits.dqb_block_time, now + 3600 + 5);
	EXPECT_GE((int64_t)dq->dq_limits.dqb_inode_time, now + 7200);
	EXPECT_EQ(dq->dq_limits.dqb_cur_blocks, 50u);
	// Reached already: the grace time stays; 60 is not reached by 50, so
	// the block warning is re-armed, the inode one (5 of 5) is not.
	dq->dq_limits.dqb_block_time = 1234;
	dq->dq_limits.dqb_inode_time = 4321;
	dq->dq_flags |= DQUOT_BLOCKS_WARNED | DQUOT_INODES_WARNED;
	EXPECT_EQ(setquota(td, mp, 7, USRQUOTA, &lim), 0);
	EXPECT_EQ(dq->dq_limits.dqb_block_time, 1234u);
	lim.dqb_block_soft = 60;
	EXPECT_EQ(setquota(td, mp, 7, USRQUOTA, &lim), 0);
	EXPECT_EQ(dq->dq_limits.dqb_block_time, 1234u);
	EXPECT_EQ(dq->dq_limits.dqb_inode_time, 4321u);
	EXPECT_FALSE(dq->dq_flags & DQUOT_BLOCKS_WARNED);
	EXPECT_TRUE(dq->dq_flags & DQUOT_INODES_WARNED);
	// setuse: 30 blocks stay below 60 (no grace), 70 reach it (grace);
	// 4 inodes fall below 5 (warning re-armed), 9 reach it from below.
	struct ufs_dqblk use = rec(0, 0, 30, 0, 0, 4);
	EXPECT_EQ(setuse(td, mp, 7, USRQUOTA, &use), 0);
	EXPECT_EQ(dq->dq_limits.dqb_block_time, 1234u);
	EXPECT_EQ(dq->dq_limits.dqb_inode_time, 4321u);
	EXPECT_FALSE(dq->dq_flags & DQUOT_INODES_WARNED);
	dq->dq_flags |= DQUOT_BLOCKS_WARNED | DQUOT_INODES_WARNED;
	use = rec(0, 0, 70, 0, 0, 9);
	EXPECT_EQ(setuse(td, mp, 7, USRQUOTA, &use), 0);
	EXPECT_GE((int64_t)dq->dq_limits.dqb_block_time, now + 3600);
	EXPECT_GE((int64_t)dq->dq_limits.dqb_inode_time, now + 7200);
	EXPECT_TRUE(dq->dq_flags & DQUOT_BLOCKS_WARNED);
	EXPECT_TRUE(dq->dq_flags & DQUOT_INODES_WARNED);
	EXPECT_EQ(dq->dq_limits.dqb_cur_blocks, 70u);
	EXPECT_EQ(dq->dq_limits.dqb_block_hard, 100u);
	// The boundaries, soft limits 60 blocks and 5 inodes: a count reaching
	// one exactly from below starts its grace time; a count already at it
	// neither restarts the grace nor re-arms the warning.
	struct Step {
		uint32_t blocks, inodes;
		bool bgrace, igrace, bwarned, iwarned;
	} steps[] = {
	    {10, 2, false, false, false, false},
	    {60, 5, true, true, true, true},
	    {61, 6, false, false, true, true},
	    {60, 5, false, false, true, true},
	};
	for (const Step &st : steps) {
		SCOPED_TRACE(st.blocks);
		dq->dq_limits.dqb_block_time = 1234;
		dq->dq_limits.dqb_inode_time = 4321;
		dq->dq_flags |= DQUOT_BLOCKS_WARNED | DQUOT_INODES_WARNED;
		use = rec(0, 0, st.blocks, 0, 0, st.inodes);
		EXPECT_EQ(setuse(td, mp, 7, USRQUOTA, &use), 0);
		EXPECT_EQ(dq->dq_limits.dqb_block_time != 1234u, st.bgrace);
		EXPECT_EQ(dq->dq_limits.dqb_inode_time != 4321u, st.igrace);
		EXPECT_EQ((dq->dq_flags & DQUOT_BLOCKS_WARNED) != 0, st.bwarned);
		EXPECT_EQ((dq->dq_flags & DQUOT_INODES_WARNED) != 0, st.iwarned);
	}
	// Id 0's times are the grace periods and are stored as given.
	struct ufs_dqblk grace = rec(0, 0, 0, 0, 0, 0, 111, 222);
	EXPECT_EQ(setquota(td, mp, 0, USRQUOTA, &grace), 0);
	EXPECT_EQ(getquota(td, mp, 0, USRQUOTA, &out), 0);
	EXPECT_EQ(out.dqb_block_time, 111u);
	EXPECT_EQ(out.dqb_inode_time, 222u);
	// qsync writes a record an inode holds.
	ASSERT_EQ(getinoquota(fip()), 0);
	ASSERT_NE(udq(), nullptr);
	EXPECT_EQ(chkdq(fip(), 3, user, FORCE), 0);
	EXPECT_EQ(qsync(mp), 0);
	EXPECT_EQ(get(1001).dqb_cur_blocks, 3u);
	// Group quotas on as well; user quotas off leaves the mount's flag.
	ASSERT_EQ(quotaon(td, mp, GRPQUOTA, (void *)"/mnt/two_k_one"), 0);
	dqrele(nullptr, dq);
	EXPECT_EQ(quotaoff(td, mp, USRQUOTA), 0);
	EXPECT_FALSE(qvp->v_vflag & VV_SYSTEM);
	EXPECT_TRUE(mp->mnt_flag & 0x2000);
	EXPECT_EQ(get(7).dqb_cur_blocks, 60u);   // written back on its release
	EXPECT_EQ(quotaoff(td, mp, GRPQUOTA), 0);
	EXPECT_FALSE(mp->mnt_flag & 0x2000);
	vrele(gvp);
}

// The record cache: ids whose records share a hash chain are each found
// as themselves; once the cache has grown to its size (by 5 at each
// lookup that finds the free list empty) the oldest free record is reused,
// leaving its chain, and a record read past the end of the file is all
// zeros even in a reused record.
TEST_F(QuotaFixture, CacheChainsAndReuse)
{
	if (!prepare())
		GTEST_SKIP() << "no makefs image";
	ASSERT_LT(desiredvnodes, 1 << 21);   // the chains' mask is below 2^20
	const u_long mate = 5 + (1ul << 20);  // on the chain of id 5
	put(5, rec(50, 40, 1, 0, 0, 0));
	put(mate, rec(77, 66, 2, 0, 0, 0));
	for (u_long id = 100; id < 130; id++)
		put(id, rec((uint32_t)id * 10, 0, (uint32_t)id, 9, 0, 0, 1, 1));
	ASSERT_EQ(quotaon(td, mp, USRQUOTA, (void *)"/mnt/two_k"), 0);
	struct ufs_dqblk out;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(getquota(td, mp, 5, USRQUOTA, &out), 0);
		EXPECT_EQ(out.dqb_block_hard, 50u);
		ASSERT_EQ(getquota(td, mp, mate, USRQUOTA, &out), 0);
		EXPECT_EQ(out.dqb_block_hard, 77u);
		EXPECT_EQ(out.dqb_cur_blocks, 2u);
	}
	// Two held at once are two records; the same id held twice is one.
	struct ufs_dquot *a = nullptr, *b = nullptr, *c = nullptr;
	ASSERT_EQ(dqget(nullptr, 5, VFSTOUFS(mp), USRQUOTA, &a), 0);
	ASSERT_EQ(dqget(nullptr, mate, VFSTOUFS(mp), USRQUOTA, &b), 0);
	ASSERT_EQ(dqget(nullptr, 5, VFSTOUFS(mp), USRQUOTA, &c), 0);
	EXPECT_NE(a, b);
	EXPECT_EQ(a, c);
	EXPECT_EQ(a->dq_refs, 2u);
	dqrele(nullptr, c);
	dqrele(nullptr, b);
	dqrele(nullptr, a);
	for (int round = 0; round < 2; round++) {
		for (u_long id = 100; id < 130; id++) {
			ASSERT_EQ(getquota(td, mp, id, USRQUOTA, &out), 0) << id;
			EXPECT_EQ(out.dqb_block_hard, id * 10) << id;
			EXPECT_EQ(out.dqb_cur_blocks, id) << id;
			EXPECT_EQ(out.dqb_inode_hard, 9u) << id;
		}
		// Past the end of the file, in a reused record.
		ASSERT_EQ(getquota(td, mp, 1u << 22, USRQUOTA, &out), 0);
		EXPECT_EQ(out.dqb_block_hard, 0u);
		EXPECT_EQ(out.dqb_cur_blocks, 0u);
		EXPECT_EQ(out.dqb_inode_hard, 0u);
	}
	// The cache filled to its size and was reused from then on: it did not
	// grow to hold the 30 ids.
	EXPECT_EQ(numdquot, desireddquot);
	EXPECT_LT(desireddquot, 30u);
	ASSERT_EQ(getquota(td, mp, 5, USRQUOTA, &out), 0);
	EXPECT_EQ(out.dqb_block_hard, 50u);
	ASSERT_EQ(getquota(td, mp, mate, USRQUOTA, &out), 0);
	EXPECT_EQ(out.dqb_block_hard, 77u);
	EXPECT_EQ(quotaoff(td, mp, USRQUOTA), 0);
}

} // namespace
