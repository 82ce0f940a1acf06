// SIGIO ownership records, and the file table as kern.file exports it.

#include "descrip_fixture.h"
#include "kern_fixture.h"

#include "sys/priv.h"
#include "sys/sigio.h"

namespace {

// Drives fsetown, fgetown, funsetown and funsetownlst against two hand-built processes, then reads
// kern.file and compares its records with descriptors opened here. The fixture hashes process and
// group 50, and a second pair numbered 60 in another session, so that an owner can be looked up by
// pid or by negated group id, and refused by session. A record hangs on its target's list and also
// leads back to the caller's pointer, so a case must empty those lists before it ends.
struct pidhashhead pid_tbl[8];
struct pgrphashhead pg_tbl[8];

class Sigio : public DescFixture {
protected:
	struct proc q{};       // process 60, in another session
	struct pgrp qpg{};
	struct session qsess{};

	void SetUp() override
	{
		DescFixture::SetUp();
		// These locks are globals that outlive a case, so they are initialised only by the first
		// case that finds them bare.
		if (!mtx_initialized(&pid_hash_lock))
			mtx_init(&pid_hash_lock, "p_hash", nullptr, MTX_DEF);
		if (!(proctree_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&proctree_lock, "proctree");
		if (!(allproc_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&allproc_lock, "allproc");
		pidhashtbl = pid_tbl;
		// The hash size is stored as a mask: 7 for eight chains, so pid 50 goes to chain 2 and pid
		// 60 to chain 4.
		pidhash = 7;
		pgrphashtbl = pg_tbl;
		pgrphash = 7;
		// The tables are static while q and qpg die with each fixture, so entries left by the
		// previous case would dangle.
		for (auto &h : pid_tbl)
			LIST_INIT(&h);
		for (auto &h : pg_tbl)
			LIST_INIT(&h);
		LIST_INSERT_HEAD(&pid_tbl[50 & 7], p, p_hash);
		LIST_INSERT_HEAD(&pg_tbl[50 & 7], &pg, pg_hash);
		q.p_pid = 60;
		q.p_stat = PRS_NORMAL;
		mtx_init(&q.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		mtx_init(&qpg.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
		qpg.pg_id = 60;
		qpg.pg_session = &qsess;
		q.p_pgrp = &qpg;
		LIST_INSERT_HEAD(&pid_tbl[60 & 7], &q, p_hash);
		LIST_INSERT_HEAD(&pg_tbl[60 & 7], &qpg, pg_hash);
	}
	void TearDown() override
	{
		// A record left behind would still refer to a case's local pointer, which is gone by now.
		EXPECT_EQ(p->p_sigiolst, nullptr);
		EXPECT_EQ(pg.pg_sigiolst, nullptr);
		EXPECT_EQ(q.p_sigiolst, nullptr);
		pidhashtbl = nullptr;
		pgrphashtbl = nullptr;
		DescFixture::TearDown();
	}
};

TEST_F(Sigio, OwnerIsAProcessOrAGroup)
{
	struct sigio *obj = nullptr;
	ASSERT_EQ(fsetown(50, &obj), 0);
	EXPECT_EQ(fgetown(&obj), 50);
	EXPECT_EQ(p->p_sigiolst, obj);
	EXPECT_EQ(obj->sio_proc, p);
	EXPECT_EQ(obj->sio_ucred, td->td_ucred);
	// A new owner replaces the old record.
	ASSERT_EQ(fsetown(-50, &obj), 0);
	EXPECT_EQ(fgetown(&obj), -50);
	EXPECT_EQ(p->p_sigiolst, nullptr);
	EXPECT_EQ(pg.pg_sigiolst, obj);
	ASSERT_EQ(fsetown(0, &obj), 0);
	EXPECT_EQ(obj, nullptr);
	EXPECT_EQ(fgetown(&obj), 0);
	funsetown(&obj); // none: nothing to do
}

// Pid 60 exists but belongs to another session, hence EPERM; 999 hashes to chain 7, which is
// empty, hence ESRCH. These refusals come before the old record is dropped, so obj must still be
// the very same record.
TEST_F(Sigio, RefusalsKeepThePreviousOwner)
{
	struct sigio *obj = nullptr;
	ASSERT_EQ(fsetown(50, &obj), 0);
	struct sigio *was = obj;
	EXPECT_EQ(fsetown(60, &obj), EPERM);   // another session
	EXPECT_EQ(fsetown(-60, &obj), EPERM);
	EXPECT_EQ(fsetown(999, &obj), ESRCH);
	EXPECT_EQ(fsetown(-999, &obj), ESRCH);
	EXPECT_EQ(obj, was);
	EXPECT_EQ(fgetown(&obj), 50);
	// An exiting target: the old owner is already gone by then.
	p->p_flag |= P_WEXIT;
	EXPECT_EQ(fsetown(50, &obj), ESRCH);
	p->p_flag &= ~P_WEXIT;
	EXPECT_EQ(obj, nullptr);
	EXPECT_EQ(p->p_sigiolst, nullptr);
}

TEST_F(Sigio, ExitClearsEveryOwnedObject)
{
	struct sigio *objs[3] = {};
	for (auto &o : objs)
		ASSERT_EQ(fsetown(50, &o), 0);
	struct sigio *grp[2] = {};
	for (auto &o : grp)
		ASSERT_EQ(fsetown(-50, &o), 0);
	// Clearing a target's list also nulls the owners' pointers through the records. The group's
	// list is separate and keeps its two.
	funsetownlst(&p->p_sigiolst);
	for (auto &o : objs) {
		EXPECT_EQ(o, nullptr);
		EXPECT_EQ(fgetown(&o), 0);
	}
	EXPECT_NE(grp[0], nullptr);
	funsetownlst(&pg.pg_sigiolst);
	EXPECT_EQ(grp[0], nullptr);
	EXPECT_EQ(grp[1], nullptr);
	funsetownlst(&p->p_sigiolst); // empty
}

// ---- kern.file -------------------------------------------------------------

TEST_F(Sigio, KernFileExportsEveryDescriptor)
{
	kfix::sysctl_tree();
	FakeObj &o = mk();
	open_fake(&o, FREAD);
	int fd = open_fake(&o, FREAD | FWRITE, DTYPE_KQUEUE);
	slot(fd)->f_offset = 1234;
	// Both descriptors then share one file, which explains the count of 2 and the common offset in
	// the records below.
	struct dup2_args { u_int from, to; } d = {(u_int)fd, 5};
	ASSERT_EQ(call(k_dup2, &d), 0);
	LIST_INSERT_HEAD(&allproc, p, p_list);

	int sum = 0;
	struct file *fp;
	LIST_FOREACH(fp, &filehead, f_list)
		sum += fp->f_count;
	size_t len = 0, got = 0;
	ASSERT_EQ(kernel_sysctlbyname(td, "kern.file", nullptr, &len, nullptr, 0, &got, 0), 0);
	// Without a buffer the call returns an estimate: 16 spare records plus one per file reference.
	// For the three references made here that is (16 + 3) * 52 = 988 bytes, where the real fetch
	// needs 156.
	EXPECT_EQ(got, (size_t)(16 + sum) * 52);

	struct xfile xf[8];
	len = sizeof(xf);
	ASSERT_EQ(kernel_sysctlbyname(td, "kern.file", xf, &len, nullptr, 0, &got, 0), 0);
	ASSERT_EQ(got, 3 * sizeof(struct xfile));
	EXPECT_EQ(xf[0].xf_size, 52u);
	EXPECT_EQ(xf[0].xf_pid, 50);
	EXPECT_EQ(xf[0].xf_uid, 1001u);
	EXPECT_EQ(xf[0].xf_fd, 0);
	EXPECT_EQ(xf[0].xf_flag, (u_int)FREAD);
	EXPECT_EQ(xf[1].xf_type, DTYPE_KQUEUE);
	EXPECT_EQ(xf[1].xf_count, 2);
	EXPECT_EQ(xf[1].xf_offset, 1234);
	EXPECT_EQ(xf[2].xf_fd, 5);
	EXPECT_EQ(xf[2].xf_file, (void *)slot(fd));
	EXPECT_EQ(xf[2].xf_data, (void *)&o);
	EXPECT_STREQ(file_type_to_name(DTYPE_KQUEUE), "unkn");
	EXPECT_STREQ(file_type_to_name(DTYPE_SOCKET), "sock");
	EXPECT_EQ(file_to_first_proc(slot(fd)), p);
	LIST_REMOVE(p, p_list);
	EXPECT_EQ(file_to_first_proc(slot(fd)), nullptr);

	// A process the requester may not see contributes nothing.
	struct ucred *other = crget();
	other->cr_uid = other->cr_ruid = 2002;
	other->cr_ngroups = 1;
	q.p_ucred = other;
	q.p_fd = fdinit(nullptr);
	struct filedesc *mine = p->p_fd;
	// The fake file is opened through p, so p borrows q's table for that one call.
	p->p_fd = q.p_fd;
	FakeObj &qo = mk();
	open_fake(&qo);
	p->p_fd = mine;
	LIST_INSERT_HEAD(&allproc, &q, p_list);
	LIST_INSERT_HEAD(&allproc, p, p_list);
	int saved_see = see_other_uids;
	// With 0, q (uid 2002) is hidden and three records remain; with 1, its single descriptor makes
	// four.
	see_other_uids = 0;
	len = sizeof(xf);
	ASSERT_EQ(kernel_sysctlbyname(td, "kern.file", xf, &len, nullptr, 0, &got, 0), 0);
	EXPECT_EQ(got, 3 * sizeof(struct xfile));
	see_other_uids = 1;
	ASSERT_EQ(kernel_sysctlbyname(td, "kern.file", xf, &len, nullptr, 0, &got, 0), 0);
	EXPECT_EQ(got, 4 * sizeof(struct xfile));
	see_other_uids = saved_see;
	LIST_REMOVE(p, p_list);
	LIST_REMOVE(&q, p_list);
	struct thread qtd{};
	qtd.td_proc = &q;
	// q's table is released through a thread of its own, before the credential goes.
	fdfree(&qtd);
	q.p_ucred = nullptr;
	crfree(other);

	int v = 0;
	len = sizeof(v);
	ASSERT_EQ(kernel_sysctlbyname(td, "kern.openfiles", &v, &len, nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(v, openfiles);
	ASSERT_EQ(kernel_sysctlbyname(td, "kern.maxfilesperproc", &v, &len, nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(v, 3000);
}

} // namespace
