// Credentials, identity calls, privilege and visibility checks, limits,
// per-user records, process groups and sessions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cred_oracle.h"
#include "fake_threads.h"
#include "fakes.h"

#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/file.h"
#include "sys/sigio.h"
#include "sys/socketvar.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/tty.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/ipc.h"
#include "i386/include/frame.h"
#include "i386/include/ucontext.h"

MALLOC_DECLARE(M_PGRP);
extern "C" void pgrpdump(int, int, int, const char *);
MALLOC_DECLARE(M_SESSION);

namespace {

constexpr uint32_t N = ~0u; // "-1": leave the id as it is

struct pidhashhead pid_tbl[8];
struct pgrphashhead pg_tbl[8];

// A process of the test: its lock, a credential charged to its real user,
// its group.
struct TProc {
	struct proc p{};
	void init(pid_t pid)
	{
		p.p_pid = pid;
		p.p_stat = PRS_NORMAL;
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		LIST_INIT(&p.p_children);
	}
};

class Prot : public ::testing::Test {
protected:
	struct thread *td = nullptr;
	struct proc *p = nullptr;
	struct pgrp pg0{};
	struct session s0{};
	std::vector<struct ucred *> extra;

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		static bool once;
		if (!once) {
			if (maxproc == 0)
				maxproc = 64;
			uihashinit();
			once = true;
		}
		pidhashtbl = pid_tbl;
		pidhash = 7;
		pgrphashtbl = pg_tbl;
		pgrphash = 7;
		for (auto &h : pid_tbl)
			LIST_INIT(&h);
		for (auto &h : pg_tbl)
			LIST_INIT(&h);
		if (!mtx_initialized(&pid_hash_lock))
			mtx_init(&pid_hash_lock, "p_hash", nullptr, MTX_DEF);
		if (!(proctree_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&proctree_lock, "proctree");
		if (!(allproc_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&allproc_lock, "allproc");
		td = curthread;
		p = td->td_proc;
		p->p_pid = 50;
		p->p_stat = PRS_NORMAL;
		p->p_leader = p;
		mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		LIST_INIT(&p->p_children);
		// Process 50 leads group 50 of session 50.
		mtx_init(&pg0.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
		mtx_init(&s0.s_mtx, "session", nullptr, MTX_DEF);
		s0.s_count = 1;
		s0.s_leader = p;
		s0.s_sid = 50;
		strcpy(s0.s_login, "operator");
		pg0.pg_id = 50;
		pg0.pg_session = &s0;
		LIST_INIT(&pg0.pg_members);
		LIST_INSERT_HEAD(&pg0.pg_members, p, p_pglist);
		LIST_INSERT_HEAD(&pg_tbl[50 & 7], &pg0, pg_hash);
		p->p_pgrp = &pg0;
		proc_hash_insert(p);
		securelevel = -1;
		suser_enabled = see_other_uids = see_other_gids = 1;
		conservative_signals = unprivileged_proc_debug = 1;
	}

	void TearDown() override
	{
		if (p->p_ucred != nullptr)
			uninstall(p);
		for (auto cr : extra)
			crfree(cr);
		EXPECT_EQ(fake::console.find("negative"), std::string::npos)
		    << fake::console;
		EXPECT_EQ(fake::console.find("freeing uidinfo"), std::string::npos)
		    << fake::console;
	}

	static void proc_hash_insert(struct proc *q)
	{
		LIST_INSERT_HEAD(&pid_tbl[q->p_pid & 7], q, p_hash);
	}

	static struct ucred *mkcred(uint32_t r, uint32_t e, uint32_t s,
				    uint32_t rg = 0, uint32_t eg = 0, uint32_t sg = 0)
	{
		struct ucred *cr = crget();
		cr->cr_ruid = r;
		cr->cr_uid = e;
		cr->cr_svuid = s;
		cr->cr_ngroups = 1;
		cr->cr_groups[0] = eg;
		cr->cr_rgid = rg;
		cr->cr_svgid = sg;
		cr->cr_uidinfo = uifind(e);
		cr->cr_ruidinfo = uifind(r);
		return cr;
	}

	// The process takes the credential (and its thread a reference, if
	// it is the test's), charged to its real user.
	void install(struct proc *q, struct ucred *cr)
	{
		q->p_ucred = cr;
		(void)chgproccnt(cr->cr_ruidinfo, 1, 0);
		if (q == p) {
			if (td->td_ucred != nullptr)
				crfree(td->td_ucred);
			td->td_ucred = crhold(cr);
		}
	}

	void uninstall(struct proc *q)
	{
		(void)chgproccnt(q->p_ucred->cr_ruidinfo, -1, 0);
		crfree(q->p_ucred);
		q->p_ucred = nullptr;
		if (q == p && td->td_ucred != nullptr) {
			crfree(td->td_ucred);
			td->td_ucred = nullptr;
		}
	}

	static int32_t proccnt(uid_t uid)
	{
		struct uidinfo *uip = uifind(uid);
		int32_t n = uip->ui_proccnt;
		uifree(uip);
		return n;
	}
};

// ---- Identity calls ------------------------------------------------------

struct IdCase {
	const char *what;
	sy_call_t *fn;
	bool gid;         // the triple is (real, effective, saved) gid
	uint32_t uid;     // the caller's uids for the gid calls
	uint32_t start[3];
	uint32_t args[3];
	int error;
	uint32_t want[3];
	bool sugid;
};

TEST_F(Prot, IdChangingCalls)
{
	const IdCase cases[] = {
	    {"setuid(ruid) by a user", setuid, false, 0, {1001, 1001, 1001}, {1001}, 0, {1001, 1001, 1001}, false},
	    {"setuid(other) by a user", setuid, false, 0, {1001, 1001, 1001}, {1002}, EPERM, {1001, 1001, 1001}, false},
	    {"setuid(ruid) with another euid", setuid, false, 0, {1001, 1002, 1002}, {1001}, 0, {1001, 1001, 1001}, true},
	    {"setuid(euid) keeps nothing else", setuid, false, 0, {1001, 1002, 1003}, {1002}, 0, {1002, 1002, 1002}, true},
	    {"setuid by root", setuid, false, 0, {0, 0, 0}, {1003}, 0, {1003, 1003, 1003}, true},
	    {"seteuid(saved)", seteuid, false, 0, {1001, 1002, 1003}, {1003}, 0, {1001, 1003, 1003}, true},
	    {"seteuid(euid) that is neither real nor saved", seteuid, false, 0, {1001, 1002, 1003}, {1002}, EPERM, {1001, 1002, 1003}, false},
	    {"seteuid by root", seteuid, false, 0, {0, 0, 0}, {1004}, 0, {0, 1004, 0}, true},
	    {"setreuid(-1, -1)", setreuid, false, 0, {1001, 1001, 1003}, {N, N}, 0, {1001, 1001, 1003}, false},
	    {"setreuid(-1, -1) saves a differing euid", setreuid, false, 0, {1001, 1002, 1003}, {N, N}, 0, {1001, 1002, 1002}, true},
	    {"setreuid(-1, e) sets the saved uid", setreuid, false, 0, {0, 0, 0}, {N, 1005}, 0, {0, 1005, 1005}, true},
	    {"setreuid(saved, -1)", setreuid, false, 0, {1001, 1001, 1002}, {1002, N}, 0, {1002, 1001, 1001}, true},
	    {"setreuid(euid, -1) is not allowed", setreuid, false, 0, {1001, 1002, 1003}, {1002, N}, EPERM, {1001, 1002, 1003}, false},
	    {"setreuid(-1, real) keeps saved", setreuid, false, 0, {1001, 1002, 1003}, {N, 1001}, 0, {1001, 1001, 1003}, true},
	    {"setresuid(-1, -1, -1)", setresuid, false, 0, {1001, 1002, 1003}, {N, N, N}, 0, {1001, 1002, 1003}, false},
	    {"setresuid rotates", setresuid, false, 0, {1001, 1002, 1003}, {1003, 1001, 1002}, 0, {1003, 1001, 1002}, true},
	    {"setresuid(new)", setresuid, false, 0, {1001, 1002, 1003}, {N, N, 1004}, EPERM, {1001, 1002, 1003}, false},
	    {"setgid(rgid)", setgid, true, 1001, {10, 11, 12}, {10}, 0, {10, 10, 10}, true},
	    {"setgid(other) by a user", setgid, true, 1001, {10, 11, 12}, {12}, EPERM, {10, 11, 12}, false},
	    {"setgid by root", setgid, true, 0, {10, 11, 12}, {13}, 0, {13, 13, 13}, true},
	    {"setegid(saved)", setegid, true, 1001, {10, 11, 12}, {12}, 0, {10, 12, 12}, true},
	    {"setegid(egid) neither real nor saved", setegid, true, 1001, {10, 11, 12}, {11}, EPERM, {10, 11, 12}, false},
	    {"setregid(-1, -1)", setregid, true, 1001, {10, 10, 12}, {N, N}, 0, {10, 10, 12}, false},
	    {"setregid(saved, -1)", setregid, true, 1001, {10, 10, 12}, {12, N}, 0, {12, 10, 10}, true},
	    {"setresgid(-1, -1, -1)", setresgid, true, 1001, {10, 11, 12}, {N, N, N}, 0, {10, 11, 12}, false},
	    {"setresgid(new) by root", setresgid, true, 0, {10, 11, 12}, {20, 21, 22}, 0, {20, 21, 22}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct ucred *cr = c.gid ? mkcred(c.uid, c.uid, c.uid, c.start[0], c.start[1], c.start[2])
					 : mkcred(c.start[0], c.start[1], c.start[2]);
		install(p, cr);
		p->p_flag &= ~P_SUGID;
		uint32_t args[3] = {c.args[0], c.args[1], c.args[2]};
		EXPECT_EQ(c.fn(td, args), c.error);
		struct ucred *nc = p->p_ucred;
		uint32_t got[3];
		if (c.gid) {
			got[0] = nc->cr_rgid, got[1] = nc->cr_groups[0], got[2] = nc->cr_svgid;
		} else {
			got[0] = nc->cr_ruid, got[1] = nc->cr_uid, got[2] = nc->cr_svuid;
			EXPECT_EQ(nc->cr_ruidinfo->ui_uid, got[0]);
			EXPECT_EQ(nc->cr_uidinfo->ui_uid, got[1]);
		}
		EXPECT_EQ(got[0], c.want[0]);
		EXPECT_EQ(got[1], c.want[1]);
		EXPECT_EQ(got[2], c.want[2]);
		EXPECT_EQ((p->p_flag & P_SUGID) != 0, c.sugid);
		// A refusal leaves the very same record; a success a new one.
		EXPECT_EQ(nc == cr, c.error != 0);
		uninstall(p);
	}
	EXPECT_EQ(proccnt(0), 0);
	EXPECT_EQ(proccnt(1003), 0);
}

TEST_F(Prot, SetuidMovesTheProcessCount)
{
	install(p, mkcred(0, 0, 0));
	EXPECT_EQ(proccnt(0), 1);
	uint32_t a[1] = {1003};
	EXPECT_EQ(setuid(td, a), 0);
	EXPECT_EQ(proccnt(0), 0);
	EXPECT_EQ(proccnt(1003), 1);
	// The thread keeps the old credential until its next entry.
	EXPECT_EQ(td->td_ucred->cr_uid, 0u);
	cred_update_thread(td);
	EXPECT_EQ(td->td_ucred, p->p_ucred);
	EXPECT_EQ(td->td_ucred->cr_uid, 1003u);
}

TEST_F(Prot, SharedCredentialIsReplacedNotChanged)
{
	TProc q;
	q.init(51);
	struct ucred *cr = mkcred(0, 0, 0);
	install(p, cr);
	q.p.p_ucred = crhold(cr);
	EXPECT_TRUE(crshared(cr));
	uint32_t a[1] = {1001};
	EXPECT_EQ(setuid(td, a), 0);
	EXPECT_NE(p->p_ucred, cr);
	EXPECT_EQ(q.p.p_ucred, cr);
	EXPECT_EQ(cr->cr_uid, 0u);
	crfree(q.p.p_ucred);
}

TEST_F(Prot, Groups)
{
	install(p, mkcred(0, 0, 0, 7, 7, 7));
	gid_t list[NGROUPS + 1] = {5, 6, 7};
	struct setgroups_args sg = {17, list};
	EXPECT_EQ(setgroups(td, &sg), EINVAL);
	sg = {3, list};
	EXPECT_EQ(setgroups(td, &sg), 0);
	EXPECT_EQ(p->p_ucred->cr_ngroups, 3);
	EXPECT_EQ(p->p_ucred->cr_groups[0], 5u); // the first becomes the egid
	EXPECT_TRUE(groupmember(6, p->p_ucred));
	EXPECT_FALSE(groupmember(8, p->p_ucred));
	cred_update_thread(td);
	gid_t out[NGROUPS] = {};
	struct getgroups_args gg = {0, out};
	EXPECT_EQ(getgroups(td, &gg), 0);
	EXPECT_EQ(td->td_retval[0], 3);
	EXPECT_EQ(out[0], 0u); // size 0 copies nothing
	gg = {2, out};
	EXPECT_EQ(getgroups(td, &gg), EINVAL);
	gg = {16, out};
	EXPECT_EQ(getgroups(td, &gg), 0);
	EXPECT_EQ(out[2], 7u);
	sg = {0, list};
	EXPECT_EQ(setgroups(td, &sg), 0);
	EXPECT_EQ(p->p_ucred->cr_ngroups, 1);
	EXPECT_EQ(p->p_ucred->cr_groups[0], 5u);
	struct xucred xcr;
	memset(&xcr, 0xa5, sizeof(xcr));
	cru2x(p->p_ucred, &xcr);
	EXPECT_EQ(xcr.cr_version, 0u);
	EXPECT_EQ(xcr.cr_ngroups, 1);
	EXPECT_EQ(xcr.cr_pad0, 0);
	EXPECT_EQ(xcr.cr_pad1, 0u);
	uninstall(p);
	// An unprivileged caller may not set groups at all.
	install(p, mkcred(1001, 1001, 1001));
	sg = {1, list};
	EXPECT_EQ(setgroups(td, &sg), EPERM);
}

TEST_F(Prot, QueriesAndLogin)
{
	install(p, mkcred(1001, 1002, 1003, 10, 11, 12));
	EXPECT_EQ(getuid(td, nullptr), 0);
	EXPECT_EQ(td->td_retval[0], 1001);
	EXPECT_EQ(td->td_retval[1], 1002);
	EXPECT_EQ(getgid(td, nullptr), 0);
	EXPECT_EQ(td->td_retval[0], 10);
	EXPECT_EQ(td->td_retval[1], 11);
	uint32_t r = 0, s = 0;
	struct getresuid_args ra = {&r, nullptr, (uint32_t *)8}; // saved: faults
	EXPECT_EQ(getresuid(td, &ra), EFAULT);
	EXPECT_EQ(r, 1001u); // the others are still copied
	struct getresgid_args ga = {nullptr, nullptr, &s};
	EXPECT_EQ(getresgid(td, &ga), 0);
	EXPECT_EQ(s, 12u);
	EXPECT_EQ(getpgrp(td, nullptr), 0);
	EXPECT_EQ(td->td_retval[0], 50);
	struct getsid_args si = {0};
	EXPECT_EQ(getsid(td, &si), 0);
	EXPECT_EQ(td->td_retval[0], 50);
	struct getpgid_args gp = {777};
	EXPECT_EQ(getpgid(td, &gp), ESRCH);

	char name[80] = {};
	struct getlogin_args gl = {name, 100};
	EXPECT_EQ(getlogin(td, &gl), 0);
	EXPECT_STREQ(name, "operator");
	struct setlogin_args sl = {(char *)"admin"};
	EXPECT_EQ(setlogin(td, &sl), EPERM); // privilege 161
	uninstall(p);
	install(p, mkcred(0, 0, 0));
	EXPECT_EQ(setlogin(td, &sl), 0);
	EXPECT_STREQ(s0.s_login, "admin");
	std::string longname(65, 'x');
	sl = {longname.data()};
	EXPECT_EQ(setlogin(td, &sl), EINVAL);
	std::string fits(64, 'y');
	sl = {fits.data()};
	EXPECT_EQ(setlogin(td, &sl), 0);
	EXPECT_EQ(std::string(s0.s_login), fits);
	// A short name after a long one leaves nothing of the long one behind.
	sl = {(char *)"ab"};
	EXPECT_EQ(setlogin(td, &sl), 0);
	for (size_t i = 2; i < sizeof(s0.s_login); i++)
		EXPECT_EQ(s0.s_login[i], 0) << "byte " << i;
	EXPECT_EQ(__setugid(td, nullptr), ENOSYS);
	EXPECT_EQ(issetugid(td, nullptr), 0);
	EXPECT_EQ(td->td_retval[0], 0);
}

TEST_F(Prot, SetresMatchesTheHost)
{
	if (!oracle::available())
		GTEST_SKIP() << "the host cannot change ids here";
	const uint32_t ids[] = {0, 1001, 1002};
	const uint32_t reqs[] = {N, 0, 1001, 1003};
	int compared = 0;
	for (uint32_t a : ids)
		for (uint32_t b : ids)
			for (uint32_t c : ids) {
				const uint32_t start[3] = {a, b, c};
				for (uint32_t x : reqs)
					for (uint32_t y : reqs)
						for (uint32_t z : reqs) {
							const uint32_t req[3] = {x, y, z};
							oracle::Result host;
							ASSERT_TRUE(oracle::set_uids(start, req, &host));
							install(p, mkcred(a, b, c));
							p->p_flag &= ~P_SUGID;
							uint32_t args[3] = {x, y, z};
							int err = setresuid(td, args);
							struct ucred *nc = p->p_ucred;
							SCOPED_TRACE(testing::Message() << "from " << a << "," << b << "," << c << " ask " << (int)x << "," << (int)y << "," << (int)z);
							EXPECT_EQ(err == 0 ? 0 : (err == EPERM ? 1 : 99), host.error);
							EXPECT_EQ(nc->cr_ruid, host.ids[0]);
							EXPECT_EQ(nc->cr_uid, host.ids[1]);
							EXPECT_EQ(nc->cr_svuid, host.ids[2]);
							bool changed = host.ids[0] != a || host.ids[1] != b || host.ids[2] != c;
							EXPECT_EQ((p->p_flag & P_SUGID) != 0, changed);
							uninstall(p);
							compared++;
						}
			}
	// Groups, as an unprivileged and as a privileged user.
	for (uint32_t uid : {1001u, 0u})
		for (uint32_t a : {10u, 11u})
			for (uint32_t b : {10u, 12u}) {
				const uint32_t start[3] = {a, b, 11};
				for (uint32_t x : {N, 10u, 13u})
					for (uint32_t y : {N, 12u, 13u})
						for (uint32_t z : {N, 11u}) {
							const uint32_t req[3] = {x, y, z};
							oracle::Result host;
							ASSERT_TRUE(oracle::set_gids(start, uid, req, &host));
							install(p, mkcred(uid, uid, uid, a, b, 11));
							uint32_t args[3] = {x, y, z};
							int err = setresgid(td, args);
							struct ucred *nc = p->p_ucred;
							EXPECT_EQ(err == 0 ? 0 : (err == EPERM ? 1 : 99), host.error);
							EXPECT_EQ(nc->cr_rgid, host.ids[0]);
							EXPECT_EQ(nc->cr_groups[0], host.ids[1]);
							EXPECT_EQ(nc->cr_svgid, host.ids[2]);
							uninstall(p);
							compared++;
						}
			}
	EXPECT_EQ(compared, 27 * 64 + 2 * 4 * 18);
}

// ---- Privilege and visibility ------------------------------------------

TEST_F(Prot, PrivilegeByNumber)
{
	struct ucred *root = mkcred(0, 0, 0), *user = mkcred(1001, 1001, 1001);
	struct ucred *ruidroot = mkcred(0, 1001, 1001);
	extra = {root, user, ruidroot};
	EXPECT_EQ(priv_check_cred(root, PRIV_ROOT, 0), 0);
	EXPECT_EQ(priv_check_cred(user, PRIV_CRED_SETUID, PRIV_ALLOWJAIL), EPERM);
	EXPECT_EQ(priv_check_cred(ruidroot, PRIV_ROOT, 0), EPERM);
	EXPECT_EQ(priv_check_cred(ruidroot, PRIV_ROOT, PRIV_RGID), 0);
	// A jailed root keeps setuid's privilege but not the generic one.
	struct prison pr{};
	root->cr_prison = &pr;
	EXPECT_EQ(priv_check_cred(root, PRIV_ROOT, PRIV_ALLOWJAIL), EPERM);
	EXPECT_EQ(suser_cred(root, SUSER_ALLOWJAIL), EPERM);
	EXPECT_EQ(priv_check_cred(root, PRIV_CRED_SETUID, 0), 0);
	EXPECT_EQ(priv_check_cred(root, PRIV_JAIL_ATTACH, 0), EPERM);
	EXPECT_EQ(priv_check_cred(root, PRIV_NETINET_RAW, 0), EPERM);
	EXPECT_EQ(priv_check_cred(root, PRIV_NETINET_RESERVEDPORT, 0), 0);
	root->cr_prison = nullptr;
	suser_enabled = 0;
	EXPECT_EQ(priv_check_cred(root, PRIV_ROOT, 0), EPERM);
	EXPECT_EQ(priv_check_cred(root, PRIV_CRED_SETUID, 0), EPERM);
	suser_enabled = 1;
	EXPECT_EQ(suser_xxx(nullptr, nullptr, 0), EPERM);
	EXPECT_NE(fake::console.find("suser_xxx(): THINK!\n"), std::string::npos);
	fake::console.clear();
	EXPECT_EQ(securelevel_gt(root, 0), 0);
	securelevel = 1;
	EXPECT_EQ(securelevel_gt(root, 0), EPERM);
	EXPECT_EQ(securelevel_ge(root, 1), EPERM);
	EXPECT_EQ(securelevel_ge(root, 2), 0);
	securelevel = -1;   // as the next suite expects
}

TEST_F(Prot, SeeOtherUids)
{
	TProc q;
	q.init(77);
	install(&q.p, mkcred(1002, 1002, 1002, 20, 20, 20));
	q.p.p_pgrp = &pg0;
	proc_hash_insert(&q.p);
	install(p, mkcred(1001, 1001, 1001, 10, 10, 10));
	struct getpgid_args gp = {77};
	EXPECT_EQ(getpgid(td, &gp), 0);
	EXPECT_EQ(td->td_retval[0], 50);
	see_other_uids = 0;
	EXPECT_EQ(getpgid(td, &gp), ESRCH);
	see_other_uids = 1;
	see_other_gids = 0;
	EXPECT_EQ(p_cansee(td, &q.p), ESRCH);
	see_other_gids = 1;
	// A process being built is not found.
	q.p.p_stat = PRS_NEW;
	EXPECT_EQ(getpgid(td, &gp), ESRCH);
	q.p.p_stat = PRS_NORMAL;
	uninstall(&q.p);
	LIST_REMOVE(&q.p, p_hash);
}

// A socket is seen by the process rules, but what is hidden is reported
// as not there (ENOENT), not as no such process.
TEST_F(Prot, SocketVisibility)
{
	struct ucred *owner = mkcred(1002, 1002, 1002, 20, 20, 20);
	struct ucred *user = mkcred(1001, 1001, 1001, 10, 10, 10);
	struct ucred *mate = mkcred(1001, 1001, 1001, 20, 20, 20);
	struct ucred *root = mkcred(0, 0, 0, 30, 30, 30);
	struct ucred *caged = mkcred(1002, 1002, 1002, 20, 20, 20);
	extra = {owner, user, mate, root, caged};
	struct prison pr{};
	caged->cr_prison = &pr;
	struct socket so{};
	so.so_cred = owner;
	struct Row {
		const char *what;
		int uids, gids;    // see_other_uids, see_other_gids
		struct ucred *reader;
		int want;
	} rows[] = {
	    {"other user, open policy", 1, 1, user, 0},
	    {"other user, uids hidden", 0, 1, user, ENOENT},
	    {"no group in common, gids hidden", 1, 0, user, ENOENT},
	    {"a group in common, gids hidden", 1, 0, mate, 0},
	    {"root, both hidden", 0, 0, root, 0},
	    {"jailed reader, outside socket", 1, 1, caged, ENOENT},
	    {"owner itself, both hidden", 0, 0, owner, 0},
	};
	for (const Row &r : rows) {
		see_other_uids = r.uids;
		see_other_gids = r.gids;
		EXPECT_EQ(cr_canseesocket(r.reader, &so), r.want) << r.what;
	}
	see_other_uids = see_other_gids = 1;
	// Inside the same jail the socket of a jailed owner is visible.
	so.so_cred = caged;
	struct ucred *cellmate = mkcred(1002, 1002, 1002, 20, 20, 20);
	extra.push_back(cellmate);
	cellmate->cr_prison = &pr;
	EXPECT_EQ(cr_canseesocket(cellmate, &so), 0);
	caged->cr_prison = cellmate->cr_prison = nullptr;
}

TEST_F(Prot, SignalTable)
{
	// Signals the unprivileged may send a set-id process they may
	// otherwise signal.
	const std::vector<int> sugid_ok = {0, 1, 2, 9, 14, 15, 17, 18, 21, 22, 30, 31};
	struct Rel {
		const char *what;
		uint32_t caller[3];
		uint32_t target[3];
		bool related;   // uids allow it without privilege
		bool root;
	} rels[] = {
	    {"same real uid", {1001, 1001, 1001}, {1001, 1005, 1005}, true, false},
	    {"real uid is the target's saved", {1001, 1001, 1001}, {1005, 1005, 1001}, true, false},
	    {"effective uid is the target's real", {1004, 1002, 1004}, {1002, 1005, 1005}, true, false},
	    {"effective uid is the target's saved", {1004, 1002, 1004}, {1005, 1005, 1002}, true, false},
	    {"only the effective uids match", {1004, 1002, 1004}, {1005, 1002, 1005}, false, false},
	    {"unrelated", {1001, 1001, 1001}, {1002, 1002, 1002}, false, false},
	    {"root", {0, 0, 0}, {1002, 1002, 1002}, true, true},
	};
	struct session s1{};
	struct pgrp pg1{};
	mtx_init(&s1.s_mtx, "session", nullptr, MTX_DEF);
	pg1.pg_session = &s1;
	for (const auto &r : rels) {
		TProc q;
		q.init(60);
		q.p.p_leader = &q.p;
		install(&q.p, mkcred(r.target[0], r.target[1], r.target[2]));
		install(p, mkcred(r.caller[0], r.caller[1], r.caller[2]));
		for (int sugid = 0; sugid < 2; sugid++) {
			q.p.p_flag = sugid ? P_SUGID : 0;
			for (int sig = 0; sig <= 33; sig++) {
				for (int same_session = 0; same_session < 2; same_session++) {
					q.p.p_pgrp = same_session ? &pg0 : &pg1;
					bool listed = std::find(sugid_ok.begin(), sugid_ok.end(), sig) != sugid_ok.end();
					bool ok = r.root || (r.related && (!sugid || listed));
					if (sig == SIGCONT && same_session)
						ok = true;
					EXPECT_EQ(p_cansignal(td, &q.p, sig), ok ? 0 : EPERM)
					    << r.what << " sugid " << sugid << " signal " << sig
					    << " same session " << same_session;
				}
			}
		}
		// Conservative signals off: the set-id flag does not matter.
		conservative_signals = 0;
		q.p.p_flag = P_SUGID;
		q.p.p_pgrp = &pg1;
		EXPECT_EQ(p_cansignal(td, &q.p, SIGBUS), r.related ? 0 : EPERM) << r.what;
		conservative_signals = 1;
		EXPECT_EQ(p_cansignal(td, p, SIGKILL), 0); // itself
		uninstall(p);
		uninstall(&q.p);
	}
	mtx_destroy(&s1.s_mtx);
}

TEST_F(Prot, DebugAndSchedule)
{
	TProc q;
	q.init(1);
	install(&q.p, mkcred(1001, 1001, 1001));
	install(p, mkcred(1001, 1001, 1001));
	initproc = &q.p;
	EXPECT_EQ(p_candebug(td, &q.p), 0);
	securelevel = 1;
	EXPECT_EQ(p_candebug(td, &q.p), EPERM);
	uninstall(p);
	install(p, mkcred(0, 0, 0));
	EXPECT_EQ(p_candebug(td, &q.p), EPERM); // even the super-user
	securelevel = -1;
	EXPECT_EQ(p_candebug(td, &q.p), 0);
	q.p.p_flag = P_INEXEC;
	EXPECT_EQ(p_candebug(td, &q.p), EAGAIN);
	q.p.p_flag = 0;
	initproc = nullptr;
	uninstall(p);
	install(p, mkcred(1001, 1001, 1001));
	q.p.p_flag = P_SUGID;
	EXPECT_EQ(p_candebug(td, &q.p), EPERM);
	q.p.p_flag = 0;
	unprivileged_proc_debug = 0;
	EXPECT_EQ(p_candebug(td, p), EPERM); // not even itself
	unprivileged_proc_debug = 1;
	EXPECT_EQ(p_cansched(td, &q.p), 0);
	uninstall(&q.p);
	install(&q.p, mkcred(1002, 1001, 1002));
	EXPECT_EQ(p_cansched(td, &q.p), EPERM);
	uninstall(&q.p);
}

// Who may debug or reschedule whom, case by case: the group cover (every
// group of the target's list, its real and its saved group among the
// caller's), the three uids, and the scheduling rule's two uid matches.
TEST_F(Prot, DebugCoverAndScheduleRows)
{
	struct Row {
		const char *what;
		uint32_t caller[3], cgroups[2];   // uids; effective and second group
		uint32_t target[3], tgid[3];      // uids; real, effective, saved gid
		int debug, sched;
	} rows[] = {
	    {"same ids", {1001, 1001, 1001}, {20, 20}, {1001, 1001, 1001}, {20, 20, 20}, 0, 0},
	    {"target's real group not the caller's", {1001, 1001, 1001}, {20, 20},
	     {1001, 1001, 1001}, {30, 20, 20}, EPERM, 0},
	    {"target's saved group not the caller's", {1001, 1001, 1001}, {20, 20},
	     {1001, 1001, 1001}, {20, 20, 30}, EPERM, 0},
	    {"target's group not the caller's", {1001, 1001, 1001}, {20, 20},
	     {1001, 1001, 1001}, {20, 30, 20}, EPERM, 0},
	    {"caller's second group covers", {1001, 1001, 1001}, {20, 30},
	     {1001, 1001, 1001}, {30, 30, 20}, 0, 0},
	    {"target's saved uid differs", {1001, 1001, 1001}, {20, 20},
	     {1001, 1001, 1002}, {20, 20, 20}, EPERM, 0},
	    {"target's real uid is the caller's effective", {1002, 1001, 1002}, {20, 20},
	     {1001, 1003, 1003}, {20, 20, 20}, EPERM, 0},
	    {"only the effective uids match", {1002, 1001, 1002}, {20, 20},
	     {1003, 1001, 1003}, {20, 20, 20}, EPERM, EPERM},
	    {"root", {0, 0, 0}, {0, 0}, {1003, 1003, 1003}, {30, 30, 30}, 0, 0},
	};
	for (const auto &r : rows) {
		TProc q;
		q.init(61);
		struct ucred *tc = mkcred(r.target[0], r.target[1], r.target[2], r.tgid[0],
					  r.tgid[1], r.tgid[2]);
		install(&q.p, tc);
		struct ucred *cc = mkcred(r.caller[0], r.caller[1], r.caller[2], r.cgroups[0],
					  r.cgroups[0], r.cgroups[0]);
		cc->cr_ngroups = 2;
		cc->cr_groups[1] = r.cgroups[1];
		install(p, cc);
		EXPECT_EQ(p_candebug(td, &q.p), r.debug) << r.what;
		EXPECT_EQ(p_cansched(td, &q.p), r.sched) << r.what;
		uninstall(p);
		uninstall(&q.p);
	}
}

// Processes sharing an address space (one peer leader) may send each
// other the signals 32 to 35 whatever their ids; 31 and 36 follow the
// ordinary rule, and so does a process with another leader.
TEST_F(Prot, PeerSignals)
{
	TProc q;
	q.init(62);
	install(&q.p, mkcred(1002, 1002, 1002));
	install(p, mkcred(1001, 1001, 1001));
	for (int shared = 0; shared < 2; shared++) {
		q.p.p_leader = shared ? p->p_leader : &q.p;
		for (int sig = 30; sig <= 37; sig++) {
			bool ok = shared && sig >= 32 && sig <= 35;
			EXPECT_EQ(p_cansignal(td, &q.p, sig), ok ? 0 : EPERM)
			    << "signal " << sig << " shared " << shared;
		}
	}
	q.p.p_leader = nullptr;
	p->p_leader = nullptr;
	EXPECT_EQ(p_cansignal(td, &q.p, 33), EPERM); // no leaders: no peers
	p->p_leader = p;
	uninstall(p);
	uninstall(&q.p);
}

// ---- Limits ------------------------------------------------------------

class Limits : public Prot {
protected:
	void SetUp() override
	{
		Prot::SetUp();
		p->p_limit = lim_alloc();
		for (auto &l : p->p_limit->pl_rlimit)
			l = {RLIM_INFINITY, RLIM_INFINITY};
		install(p, mkcred(1001, 1001, 1001));
	}
	void TearDown() override
	{
		lim_free(p->p_limit);
		p->p_limit = nullptr;
		Prot::TearDown();
	}
	int set(u_int which, rlim_t cur, rlim_t max)
	{
		struct rlimit rl = {cur, max};
		struct setrlimit_args a = {which, &rl};
		return setrlimit(td, &a);
	}
};

TEST_F(Limits, SetrlimitRules)
{
	maxprocperuid = 50;
	maxfilesperproc = 100;
	EXPECT_EQ(set(RLIMIT_CORE, -5, RLIM_INFINITY), 0);
	EXPECT_EQ(lim_cur(p, RLIMIT_CORE), RLIM_INFINITY);
	struct orlimit ol;
	struct getrlimit_args ga = {RLIMIT_CORE, &ol};
	EXPECT_EQ(ogetrlimit(td, &ga), 0);
	EXPECT_EQ(ol.rlim_cur, 0x7fffffff);
	EXPECT_EQ(ol.rlim_max, 0x7fffffff);
	struct rlimit rl;
	ga = {RLIMIT_CORE, &rl};
	EXPECT_EQ(getrlimit(td, &ga), 0);
	EXPECT_EQ(rl.rlim_max, RLIM_INFINITY);
	ga = {13, &rl};
	EXPECT_EQ(getrlimit(td, &ga), EINVAL);
	ga = {13, &ol};
	EXPECT_EQ(ogetrlimit(td, &ga), EINVAL);
	// The old record caps from 2^31 up and passes what fits.
	ga = {RLIMIT_CORE, &ol};
	EXPECT_EQ(set(RLIMIT_CORE, 0x80000000, 0x80000000), 0);
	EXPECT_EQ(ogetrlimit(td, &ga), 0);
	EXPECT_EQ(ol.rlim_cur, 0x7fffffff);
	EXPECT_EQ(ol.rlim_max, 0x7fffffff);
	EXPECT_EQ(set(RLIMIT_CORE, 0x7ffffffe, 0x7ffffffe), 0);
	EXPECT_EQ(ogetrlimit(td, &ga), 0);
	EXPECT_EQ(ol.rlim_cur, 0x7ffffffe);
	EXPECT_EQ(ol.rlim_max, 0x7ffffffe);
	EXPECT_EQ(set(13, 1, 1), EINVAL);

	// Lower the hard limit, then try to raise it again.
	EXPECT_EQ(set(RLIMIT_FSIZE, 1000, 2000), 0);
	EXPECT_EQ(set(RLIMIT_FSIZE, 1000, 3000), EPERM);
	EXPECT_EQ(lim_max(p, RLIMIT_FSIZE), 2000);
	EXPECT_EQ(set(RLIMIT_FSIZE, 5000, 2000), EPERM); // soft above hard
	// A soft value above the hard one is stored as the hard one (root).
	uninstall(p);
	install(p, mkcred(0, 0, 0));
	EXPECT_EQ(set(RLIMIT_FSIZE, 5000, 3000), 0);
	EXPECT_EQ(lim_cur(p, RLIMIT_FSIZE), 3000);

	EXPECT_EQ(set(RLIMIT_NPROC, 0, 0), 0);
	EXPECT_EQ(lim_cur(p, RLIMIT_NPROC), 1);
	EXPECT_EQ(lim_max(p, RLIMIT_NPROC), 1);
	EXPECT_EQ(set(RLIMIT_NPROC, 500, 500), 0);
	EXPECT_EQ(lim_max(p, RLIMIT_NPROC), 50);
	EXPECT_EQ(set(RLIMIT_NOFILE, 500, 500), 0);
	EXPECT_EQ(lim_cur(p, RLIMIT_NOFILE), 100);
	EXPECT_EQ(set(RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY), 0);
	EXPECT_EQ(lim_max(p, RLIMIT_DATA), (rlim_t)maxdsiz);
	EXPECT_EQ(set(RLIMIT_CPU, 30, RLIM_INFINITY), 0);
	EXPECT_EQ(p->p_cpulimit, 30);

	const struct {
		rlim_t in, out;
	} tol[] = {{1, 400}, {399, 400}, {400, 400}, {1000, 1000}, {32767, 32767},
		   {100000, 32767}, {0, 0}};
	for (const auto &t : tol) {
		EXPECT_EQ(set(RLIMIT_RUNQ_TOLERANCE, t.in, RLIM_INFINITY), 0);
		EXPECT_EQ(lim_cur(p, RLIMIT_RUNQ_TOLERANCE), t.out) << t.in;
		EXPECT_EQ(p->p_runq_tolerance, t.out);
		EXPECT_EQ(set(RLIMIT_SLEEP_TOLERANCE, t.in, RLIM_INFINITY), 0);
		EXPECT_EQ(p->p_sleep_tolerance, t.out);
	}
	// Only the soft value is clamped.
	EXPECT_EQ(set(RLIMIT_SLEEP_TOLERANCE, 1, 7), 0);
	EXPECT_EQ(lim_cur(p, RLIMIT_SLEEP_TOLERANCE), 400);
	EXPECT_EQ(lim_max(p, RLIMIT_SLEEP_TOLERANCE), 7);
	// The old call sign-extends.
	struct orlimit o = {4096, -1};
	struct setrlimit_args sa = {RLIMIT_RSS, &o};
	EXPECT_EQ(osetrlimit(td, &sa), 0);
	EXPECT_EQ(lim_cur(p, RLIMIT_RSS), 4096);
	EXPECT_EQ(lim_max(p, RLIMIT_RSS), RLIM_INFINITY);
	o = {-1, -1};
	EXPECT_EQ(osetrlimit(td, &sa), 0);
	EXPECT_EQ(lim_cur(p, RLIMIT_RSS), RLIM_INFINITY);
}

// Each ceiling cuts only what is above it, the soft and the hard value
// alike; what is below is stored as given.
TEST_F(Limits, CeilingsCutOnlyWhatIsAbove)
{
	uninstall(p);
	install(p, mkcred(0, 0, 0));
	u_long dsiz = maxdsiz, ssiz = maxssiz;
	int files = maxfilesperproc, procs = maxprocperuid;
	maxdsiz = 1 << 20;
	maxssiz = 2 << 20;
	maxfilesperproc = 300;
	maxprocperuid = 40;
	const struct {
		u_int which;
		rlim_t ceiling;
	} rows[] = {{RLIMIT_DATA, 1 << 20}, {RLIMIT_STACK, 2 << 20}, {RLIMIT_NOFILE, 300},
		    {RLIMIT_NPROC, 40}};
	for (const auto &r : rows) {
		EXPECT_EQ(set(r.which, r.ceiling - 2, r.ceiling - 1), 0);
		EXPECT_EQ(lim_cur(p, r.which), r.ceiling - 2) << r.which;
		EXPECT_EQ(lim_max(p, r.which), r.ceiling - 1) << r.which;
		EXPECT_EQ(set(r.which, r.ceiling + 1, r.ceiling + 5), 0);
		EXPECT_EQ(lim_cur(p, r.which), r.ceiling) << r.which;
		EXPECT_EQ(lim_max(p, r.which), r.ceiling) << r.which;
	}
	maxdsiz = dsiz;
	maxssiz = ssiz;
	maxfilesperproc = files;
	maxprocperuid = procs;
}

TEST_F(Limits, SharedSetIsCopiedOnChange)
{
	struct plimit *shared = lim_hold(p->p_limit);
	EXPECT_EQ(set(RLIMIT_CORE, 10, 20), 0);
	EXPECT_NE(p->p_limit, shared);
	EXPECT_EQ(shared->pl_rlimit[RLIMIT_CORE].rlim_cur, RLIM_INFINITY);
	EXPECT_EQ(shared->pl_refcnt, 1);
	lim_free(shared);
}

// ---- Per-user records --------------------------------------------------

TEST_F(Prot, UifindRace)
{
	struct uidinfo *a = nullptr, *b = nullptr;
	// The first caller's allocation lets the second run: both find the
	// uid missing, both allocate, one record wins.
	fake::KThread *k1 = fake::spawn("ui1", 100, [&] {
		fake::malloc_hook = [](unsigned long) { fake::yield(); };
		a = uifind(4242);
	});
	fake::KThread *k2 = fake::spawn("ui2", 100, [&] { b = uifind(4242); });
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(k1) && fake::done(k2));
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->ui_ref, 2);
	struct uidinfo *c = uifind(4242);
	EXPECT_EQ(c, a);
	uifree(c);
	uifree(a);
	uifree(b);
	// Gone: the next look-up makes a fresh record.
	fake::malloc_calls = 0;
	c = uifind(4242);
	EXPECT_EQ(c->ui_ref, 1);
	EXPECT_EQ(fake::malloc_calls, 1);
	uifree(c);
}

TEST_F(Prot, ProcessAndSocketBufferCounts)
{
	fake::console.clear();
	struct uidinfo *uip = uifind(3000);
	EXPECT_EQ(chgproccnt(uip, 1, 0), 1);
	EXPECT_EQ(chgproccnt(uip, 1, 2), 1);
	EXPECT_EQ(chgproccnt(uip, 1, 2), 0); // would make 3
	EXPECT_EQ(uip->ui_proccnt, 2);
	EXPECT_EQ(chgproccnt(uip, -1, 1), 1); // lowering is never refused
	EXPECT_EQ(chgproccnt(uip, -1, 0), 1);

	u_int hiwat = 0;
	EXPECT_EQ(chgsbsize(uip, &hiwat, 1000, 1500), 1);
	EXPECT_EQ(hiwat, 1000u);
	EXPECT_EQ(chgsbsize(uip, &hiwat, 2000, 1500), 0);
	EXPECT_EQ(hiwat, 1000u);
	EXPECT_EQ(uip->ui_sbsize, 1000);
	u_int other = 0;
	EXPECT_EQ(chgsbsize(uip, &other, 1000, RLIM_INFINITY), 1);
	EXPECT_EQ(chgsbsize(uip, &hiwat, 500, 10), 1); // lowering, above the ceiling
	EXPECT_EQ(uip->ui_sbsize, 1500);
	// Reaching the ceiling exactly is allowed; a mark kept as it is is
	// never refused, even above the ceiling.
	EXPECT_EQ(chgsbsize(uip, &hiwat, 1000, 2000), 1);
	EXPECT_EQ(uip->ui_sbsize, 2000);
	EXPECT_EQ(chgsbsize(uip, &hiwat, 1000, 100), 1);
	EXPECT_EQ(chgsbsize(uip, &hiwat, 0, 0), 1);
	EXPECT_EQ(chgsbsize(uip, &other, 0, 0), 1);
	EXPECT_EQ(uip->ui_sbsize, 0);
	// Only a total below zero is reported.
	EXPECT_EQ(fake::console.find("negative sbsize"), std::string::npos);
	u_int stale = 10;
	EXPECT_EQ(chgsbsize(uip, &stale, 0, 0), 1);
	EXPECT_NE(fake::console.find("negative sbsize for uid = 3000\n"), std::string::npos);
	stale = 0;
	EXPECT_EQ(chgsbsize(uip, &stale, 10, RLIM_INFINITY), 1);
	fake::console.clear();
	uifree(uip);

	// Counts left at the end are reported, not corrected.
	uip = uifind(3001);
	(void)chgproccnt(uip, -1, 0);
	EXPECT_NE(fake::console.find("negative proccnt for uid = 3001\n"), std::string::npos);
	uifree(uip);
	EXPECT_NE(fake::console.find("freeing uidinfo: uid = 3001, proccnt = -1\n"),
		  std::string::npos);
	fake::console.clear();
}

// ---- Groups and sessions -----------------------------------------------

// Session 50 (the test's, group 50 led by the test's process) and a
// second session 90; parents and children across groups.
class Jobs : public Prot {
protected:
	TProc kids[3];
	void SetUp() override
	{
		Prot::SetUp();
		install(p, mkcred(0, 0, 0));
		for (int i = 0; i < 3; i++) {
			kids[i].init(51 + i);
			struct proc *k = &kids[i].p;
			k->p_pptr = p;
			LIST_INSERT_HEAD(&p->p_children, k, p_sibling);
			k->p_pgrp = &pg0;
			LIST_INSERT_HEAD(&pg0.pg_members, k, p_pglist);
			install(k, mkcred(0, 0, 0));
			proc_hash_insert(k);
		}
	}
	void TearDown() override
	{
		sx_xlock(&proctree_lock);
		for (auto &k : kids) {
			if (k.p.p_pgrp != &pg0 && k.p.p_pgrp != nullptr)
				(void)leavepgrp(&k.p);
			else if (k.p.p_pgrp == &pg0)
				LIST_REMOVE(&k.p, p_pglist);
			uninstall(&k.p);
		}
		sx_xunlock(&proctree_lock);
		Prot::TearDown();
	}
	static bool pending(struct proc *q, int sig)
	{
		return SIGISMEMBER(q->p_siglist, sig);
	}
	// The parent leaves its group, as exit has it.
	void parent_leaves()
	{
		sx_xlock(&proctree_lock);
		fixjobc(p, p->p_pgrp, 0);
		sx_xunlock(&proctree_lock);
	}
};

TEST_F(Jobs, StoppedOrphanGetsHangupThenContinue)
{
	struct proc *a = &kids[0].p, *b = &kids[1].p, *z = &kids[2].p;
	// z is a's child, and a zombie: it links no group to another.
	LIST_REMOVE(z, p_sibling);
	z->p_pptr = a;
	LIST_INSERT_HEAD(&a->p_children, z, p_sibling);
	z->p_stat = PRS_ZOMBIE;
	// a and b form job 51 in the parent's session; the parent, in group
	// 50, is its only link outside.
	struct setpgid_args sp = {51, 51};
	EXPECT_EQ(setpgid(td, &sp), 0);
	struct pgrp *job = a->p_pgrp;
	EXPECT_EQ(job->pg_id, 51);
	EXPECT_EQ(job->pg_session, &s0);
	EXPECT_EQ(s0.s_count, 2);
	EXPECT_EQ(job->pg_jobc, 1);
	EXPECT_EQ(pg0.pg_jobc, 0); // the zombie does not count
	sp = {52, 51};
	EXPECT_EQ(setpgid(td, &sp), 0);
	EXPECT_EQ(b->p_pgrp, job);
	EXPECT_EQ(job->pg_jobc, 2);

	b->p_flag |= P_STOPPED_SIG;
	parent_leaves();
	EXPECT_EQ(job->pg_jobc, 0);
	for (struct proc *q : {a, b}) {
		EXPECT_TRUE(pending(q, SIGHUP)) << q->p_pid;
		EXPECT_TRUE(pending(q, SIGCONT)) << q->p_pid;
	}
	EXPECT_FALSE(pending(z, SIGHUP));
	b->p_flag = 0;
	z->p_stat = PRS_NORMAL;
	// A living child in another group does count.
	sx_xlock(&proctree_lock);
	fixjobc(a, job, 1);
	sx_xunlock(&proctree_lock);
	EXPECT_EQ(pg0.pg_jobc, 1);
	EXPECT_EQ(job->pg_jobc, 1); // through a's parent in group 50
	sx_xlock(&proctree_lock);
	fixjobc(a, job, 0);
	sx_xunlock(&proctree_lock);
}

// The kill-all of kill(-1) and of reboot: every process the caller may
// signal, but never init, a system process, the caller itself or one
// still being made; none found is ESRCH. Signal 0 only counts them.
TEST_F(Jobs, KillAllSkipsWhatItMustNot)
{
	TProc init1;
	init1.init(1);
	install(&init1.p, mkcred(0, 0, 0));
	struct proc *plain = &kids[0].p, *made = &kids[1].p, *sys = &kids[2].p;
	made->p_stat = PRS_NEW;
	sys->p_flag |= P_SYSTEM;
	sx_xlock(&allproc_lock);
	for (struct proc *q : {p, &init1.p, made, sys})
		LIST_INSERT_HEAD(&allproc, q, p_list);
	sx_xunlock(&allproc_lock);
	EXPECT_EQ(killpg1(td, 0, 0, 1), ESRCH) << "one that must be skipped was found";
	sx_xlock(&allproc_lock);
	LIST_INSERT_HEAD(&allproc, plain, p_list);
	sx_xunlock(&allproc_lock);
	EXPECT_EQ(killpg1(td, 0, 0, 1), 0);
	// An ordinary caller finds no process it may signal.
	uninstall(p);
	install(p, mkcred(1001, 1001, 1001));
	EXPECT_EQ(killpg1(td, 0, 0, 1), ESRCH);
	sx_xlock(&allproc_lock);
	for (struct proc *q : {p, &init1.p, plain, made, sys})
		LIST_REMOVE(q, p_list);
	sx_xunlock(&allproc_lock);
	made->p_stat = PRS_NORMAL;
	sys->p_flag &= ~P_SYSTEM;
	uninstall(&init1.p);
}

TEST_F(Jobs, RunningOrphanGetsNothing)
{
	struct proc *a = &kids[0].p;
	struct setpgid_args sp = {51, 0};
	EXPECT_EQ(setpgid(td, &sp), 0);
	EXPECT_EQ(a->p_pgrp->pg_jobc, 1);
	parent_leaves();
	EXPECT_EQ(a->p_pgrp->pg_jobc, 0);
	EXPECT_FALSE(pending(a, SIGHUP));
	EXPECT_FALSE(pending(a, SIGCONT));
}

// Orphaned means no link left: a job that loses one of its two links
// to a parent outside it keeps its stopped member stopped, with no
// signal; losing the last one hangs it up and lets it run.
TEST_F(Jobs, AJobWithALinkLeftIsNotOrphaned)
{
	struct proc *a = &kids[0].p, *b = &kids[1].p;
	struct setpgid_args sp = {51, 51};
	ASSERT_EQ(setpgid(td, &sp), 0);
	struct pgrp *job = a->p_pgrp;
	sp = {52, 51};
	ASSERT_EQ(setpgid(td, &sp), 0);
	ASSERT_EQ(job->pg_jobc, 2); // a's and b's parent, in group 50
	a->p_flag |= P_STOPPED_SIG;
	sp = {52, 50}; // b goes back to the shell's group
	ASSERT_EQ(setpgid(td, &sp), 0);
	EXPECT_EQ(b->p_pgrp, &pg0);
	EXPECT_EQ(job->pg_jobc, 1);
	EXPECT_FALSE(pending(a, SIGHUP));
	EXPECT_FALSE(pending(a, SIGCONT));
	parent_leaves();
	EXPECT_EQ(job->pg_jobc, 0);
	EXPECT_TRUE(pending(a, SIGHUP));
	EXPECT_TRUE(pending(a, SIGCONT));
	a->p_flag &= ~P_STOPPED_SIG;
}

// A group that goes away takes its SIGIO ownerships with it: the
// objects it owned name no owner, never the freed group.
TEST_F(Jobs, DeletedGroupDropsItsSignalOwners)
{
	struct proc *a = &kids[0].p;
	if (!mtx_initialized(&sigio_lock))
		mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
	for (bool by_exit : {false, true}) {
		SCOPED_TRACE(by_exit ? "its last member exits" : "moved back into the shell's group");
		struct setpgid_args sp = {51, 51};
		ASSERT_EQ(setpgid(td, &sp), 0);
		struct sigio *objs[2] = {};
		for (auto &o : objs)
			ASSERT_EQ(fsetown(-51, &o), 0);
		EXPECT_EQ(fgetown(&objs[0]), -51);
		if (by_exit) {
			sx_xlock(&proctree_lock);
			EXPECT_EQ(leavepgrp(a), 0);
			a->p_pgrp = &pg0;
			LIST_INSERT_HEAD(&pg0.pg_members, a, p_pglist);
			sx_xunlock(&proctree_lock);
		} else {
			sp = {51, 50};
			ASSERT_EQ(setpgid(td, &sp), 0);
		}
		for (auto &o : objs) {
			EXPECT_EQ(o, nullptr);
			EXPECT_EQ(fgetown(&o), 0);
		}
	}
}

// The last group of a session going frees the session, and with it the
// session's hold on its terminal.
TEST_F(Jobs, FreedSessionReleasesItsTerminal)
{
	struct proc *a = &kids[0].p;
	td->td_proc = a;
	ASSERT_EQ(setsid(td, nullptr), 0);
	td->td_proc = p;
	struct tty *tp = ttyalloc();
	ASSERT_EQ(ttyref(tp), 2); // the session's hold, besides the test's
	a->p_pgrp->pg_session->s_ttyp = tp;
	sx_xlock(&proctree_lock);
	EXPECT_EQ(leavepgrp(a), 0);
	a->p_pgrp = &pg0;
	LIST_INSERT_HEAD(&pg0.pg_members, a, p_pglist);
	sx_xunlock(&proctree_lock);
	EXPECT_EQ(tp->t_refcnt, 1);
	EXPECT_EQ(ttyrel(tp), 0);
}

// The debugger's group dump visits every bucket, the first and the last.
TEST_F(Jobs, PgrpdumpVisitsTheEdgeBuckets)
{
	struct proc *a = &kids[0].p, *b = &kids[1].p;
	sx_xlock(&proctree_lock);
	auto g0 = (struct pgrp *)malloc(sizeof(struct pgrp), M_PGRP, M_WAITOK | M_ZERO);
	auto g7 = (struct pgrp *)malloc(sizeof(struct pgrp), M_PGRP, M_WAITOK | M_ZERO);
	EXPECT_EQ(enterpgrp(a, 56, g0, nullptr), 0); // bucket 56 & 7 = 0
	EXPECT_EQ(enterpgrp(b, 63, g7, nullptr), 0); // bucket 7
	sx_xunlock(&proctree_lock);
	fake::console.clear();
	pgrpdump(0, 0, 0, "");
	const std::string out = fake::console;
	for (const char *want : {"\tindx 0\n\tpgrp ", ", pgid 56, sess ", "\tindx 7\n\tpgrp ",
				 ", pgid 63, sess ", "\t\tpid 51 addr ", "\t\tpid 52 addr "})
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	fake::console.clear();
	sx_xlock(&proctree_lock);
	EXPECT_EQ(enterthispgrp(a, &pg0), 0);
	EXPECT_EQ(enterthispgrp(b, &pg0), 0);
	sx_xunlock(&proctree_lock);
}

TEST_F(Jobs, SessionsAndTheirRules)
{
	struct proc *a = &kids[0].p, *b = &kids[1].p;
	// A group leader cannot start a session.
	EXPECT_EQ(setsid(td, nullptr), EPERM);
	// A child in a new session: id = pid, one reference, no terminal,
	// the caller's login name; it loses its controlling terminal.
	a->p_flag |= P_CONTROLT;
	sx_xlock(&proctree_lock);
	auto pg = (struct pgrp *)malloc(sizeof(struct pgrp), M_PGRP, M_WAITOK | M_ZERO);
	auto ss = (struct session *)malloc(sizeof(struct session), M_SESSION,
					   M_WAITOK | M_ZERO);
	EXPECT_EQ(enterpgrp(a, a->p_pid, pg, ss), 0);
	sx_xunlock(&proctree_lock);
	EXPECT_EQ(ss->s_sid, 51);
	EXPECT_EQ(ss->s_count, 1);
	EXPECT_EQ(ss->s_leader, a);
	EXPECT_EQ(ss->s_ttyp, nullptr);
	EXPECT_STREQ(ss->s_login, "operator");
	EXPECT_EQ(a->p_flag & P_CONTROLT, 0);
	EXPECT_EQ(pg->pg_jobc, 0); // the parent is in another session

	// Into another session's group, or a leader: refused.
	struct setpgid_args sp = {51, 50};
	EXPECT_EQ(setpgid(td, &sp), EPERM);
	sp = {52, 51};
	EXPECT_EQ(setpgid(td, &sp), EPERM);
	sp = {52, -1};
	EXPECT_EQ(setpgid(td, &sp), EINVAL);
	sp = {999, 0};
	EXPECT_EQ(setpgid(td, &sp), ESRCH);
	b->p_flag |= P_EXEC;
	sp = {52, 0};
	EXPECT_EQ(setpgid(td, &sp), EACCES);
	b->p_flag &= ~P_EXEC;
	// Not a descendant.
	b->p_pptr = nullptr;
	EXPECT_EQ(setpgid(td, &sp), ESRCH);
	b->p_pptr = p;
	sx_xlock(&proctree_lock);
	EXPECT_EQ(inferior(b), 1);
	EXPECT_EQ(inferior(p), 1);
	struct proc other{};
	b->p_pptr = &other; // pid 0 ends the walk
	EXPECT_EQ(inferior(b), 0);
	b->p_pptr = p;
	sx_xunlock(&proctree_lock);

	// The last member leaving deletes the group and frees the session.
	fake::free_calls = 0;
	sx_xlock(&proctree_lock);
	EXPECT_EQ(leavepgrp(a), 0);
	sx_xunlock(&proctree_lock);
	EXPECT_EQ(fake::free_calls, 2);
	EXPECT_EQ(a->p_pgrp, nullptr);
}

// A group that goes away stops being its terminal's foreground group: the
// session leader's exit locks that group to hang it up, and a freed one's
// destroyed lock kept the leader (and init after it) asleep for good.
TEST_F(Jobs, DeletedGroupLeavesTheTerminal)
{
	struct tty tty{};
	tty.t_session = &s0;
	s0.s_ttyp = &tty;
	struct proc *a = &kids[0].p;
	const struct {
		const char *how;
		bool in_front; // the job is the terminal's foreground group
		bool by_exit;  // it goes as its last member exits, else by setpgid
	} rows[] = {
	    {"moved back into the shell's group", true, false},
	    {"its last member exits", true, true},
	    {"another group in front", false, true},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.how);
		struct setpgid_args sp = {51, 51};
		ASSERT_EQ(setpgid(td, &sp), 0);
		struct pgrp *job = a->p_pgrp;
		ASSERT_NE(job, &pg0);
		tty.t_pgrp = r.in_front ? job : &pg0;
		if (r.by_exit) {
			sx_xlock(&proctree_lock);
			EXPECT_EQ(leavepgrp(a), 0);
			a->p_pgrp = &pg0;
			LIST_INSERT_HEAD(&pg0.pg_members, a, p_pglist);
			sx_xunlock(&proctree_lock);
		} else {
			sp = {51, 50};
			ASSERT_EQ(setpgid(td, &sp), 0);
		}
		EXPECT_EQ(tty.t_pgrp, r.in_front ? nullptr : &pg0);
	}
	s0.s_ttyp = nullptr;
}

TEST_F(Jobs, SetsidMakesANewSession)
{
	struct proc *a = &kids[0].p;
	td->td_proc = a; // the call is a's
	EXPECT_EQ(setsid(td, nullptr), 0);
	EXPECT_EQ(td->td_retval[0], 51);
	struct session *s = a->p_pgrp->pg_session;
	EXPECT_EQ(a->p_pgrp->pg_id, 51);
	EXPECT_NE(s, &s0);
	EXPECT_EQ(s->s_sid, 51);
	EXPECT_EQ(s->s_leader, a);
	EXPECT_EQ(s->s_count, 1);
	EXPECT_STREQ(s->s_login, "operator");
	EXPECT_EQ(s0.s_count, 1);
	EXPECT_EQ(setsid(td, nullptr), EPERM); // a leads a group now
	td->td_proc = p;
}

TEST_F(Jobs, PgrpdumpAndLookups)
{
	struct setpgid_args sp = {51, 51};
	EXPECT_EQ(setpgid(td, &sp), 0);
	sx_slock(&proctree_lock);
	struct pgrp *pg = pgfind(51);
	ASSERT_NE(pg, nullptr);
	PGRP_UNLOCK(pg);
	EXPECT_EQ(pgfind(77), nullptr);
	sx_sunlock(&proctree_lock);
	struct proc *q = pfind(52);
	ASSERT_EQ(q, &kids[1].p);
	PROC_UNLOCK(q);
	EXPECT_TRUE(pid_exists(53));
	kids[2].p.p_stat = PRS_NEW;
	EXPECT_FALSE(pid_exists(53));
	kids[2].p.p_stat = PRS_NORMAL;
	EXPECT_EQ(zpfind(52), nullptr);
	fake::console.clear();
	pgrpdump(0, 0, 0, "");
	EXPECT_NE(fake::console.find("\tindx 2\n"), std::string::npos) << fake::console;
	EXPECT_NE(fake::console.find(", pgid 51, sess "), std::string::npos);
	EXPECT_NE(fake::console.find("\t\tpid 51 addr "), std::string::npos);
	EXPECT_NE(fake::console.find(", sesscnt 2, mem "), std::string::npos);
	fake::console.clear();
}

// A pid stays taken while a process, a zombie, a group or a session has it.
extern "C" int proc_pid_inuse(pid_t pid);
TEST_F(Prot, PidsInUse)
{
	TProc q, z;
	q.init(92);
	z.init(95);
	struct session s{};
	s.s_sid = 91;
	struct pgrp g{};
	g.pg_id = 93;
	g.pg_session = &s;
	q.p.p_pgrp = &g;
	sx_xlock(&allproc_lock);
	LIST_INSERT_HEAD(&allproc, &q.p, p_list);
	LIST_INSERT_HEAD(&zombproc, &z.p, p_list);
	for (pid_t pid : {91, 92, 93, 95})
		EXPECT_TRUE(proc_pid_inuse(pid)) << pid;
	EXPECT_FALSE(proc_pid_inuse(94));
	LIST_REMOVE(&q.p, p_list);
	LIST_REMOVE(&z.p, p_list);
	sx_xunlock(&allproc_lock);
}

TEST(ProcRecords, ArgumentsAndStatistics)
{
	fake::reset();
	fake::locks_reset();
	if (!mtx_initialized(&pargs_ref_lock))
		mtx_init(&pargs_ref_lock, "struct pargs.ref", nullptr, MTX_DEF);
	pargs_hold(nullptr);
	pargs_drop(nullptr);
	struct pargs *pa = pargs_alloc(20);
	EXPECT_EQ(pa->ar_ref, 1u);
	EXPECT_EQ(pa->ar_length, 20u);
	pargs_hold(pa);
	fake::free_calls = 0;
	pargs_drop(pa);
	EXPECT_EQ(fake::free_calls, 0);
	pargs_drop(pa);
	EXPECT_EQ(fake::free_calls, 1);

	struct pstats *a = pstats_alloc(), *b = pstats_alloc();
	a->p_ru.ru_nvcsw = 5;
	a->p_timer[0].it_value.tv_sec = 3;
	a->p_prof.pr_scale = 0x10000;
	memset(b, 0x5a, sizeof(*b));
	pstats_fork(a, b);
	EXPECT_EQ(b->p_ru.ru_nvcsw, 0);
	EXPECT_EQ(b->p_cru.ru_nivcsw, 0);
	EXPECT_EQ(b->p_timer[0].it_value.tv_sec, 0);
	EXPECT_EQ(b->p_prof.pr_scale, 0x10000u);
	pstats_free(a);
	pstats_free(b);
}

// ---- Priority calls, user contexts, IPC permissions ------------------------

class PrioCalls : public Prot {
protected:
	struct ksegrp kg{}, kg2{};
	struct trapframe frame{};

	void SetUp() override
	{
		Prot::SetUp();
		TAILQ_INIT(&p->p_ksegrps);
		kg.kg_proc = p;
		kg.kg_pri_class = PRI_TIMESHARE;
		kg.kg_user_pri = PUSER;
		TAILQ_INSERT_TAIL(&p->p_ksegrps, &kg, kg_ksegrp);
		td->td_ksegrp = &kg;
		td->td_frame = &frame;
		p->p_nice = 0;
	}
	void TearDown() override
	{
		td->td_ksegrp = nullptr;
		td->td_frame = nullptr;
		p->p_nice = 0;
		Prot::TearDown();
	}
	int call(int (*fn)(struct thread *, void *), std::vector<int> args)
	{
		td->td_retval[0] = -999;
		return fn(td, args.data());
	}
};

TEST_F(PrioCalls, NiceValuesAreClampedAndLoweringNeedsPrivilege)
{
	install(p, mkcred(1000, 1000, 1000));
	p->p_nice = -1;
	EXPECT_EQ(call(getpriority, {0, 0}), 0);
	EXPECT_EQ(td->td_retval[0], -1); // a negative value is a result
	struct Row {
		int which, who, prio, error, nice;
	} rows[] = {
	    {0, 0, 30, 0, 20},          // raised, clamped to 20
	    {0, 0, 5, EACCES, 20},      // lowering without privilege
	    {0, 50, 19, EACCES, 20},    // by pid as well
	    {0, 12345, 1, ESRCH, 20},   // nobody
	    {1, 0, 20, 0, 20},          // the caller's group
	    {1, 999, 1, ESRCH, 20},     // no such group
	    {2, 0, 20, 0, 20},          // the caller's uid
	    {9, 0, 1, EINVAL, 20},
	};
	LIST_INSERT_HEAD(&allproc, p, p_list);
	for (const auto &r : rows) {
		EXPECT_EQ(call(setpriority, {r.which, r.who, r.prio}), r.error)
		    << r.which << " " << r.who << " " << r.prio;
		EXPECT_EQ(p->p_nice, r.nice);
	}
	EXPECT_EQ(call(getpriority, {1, 0}), 0);
	EXPECT_EQ(td->td_retval[0], 20);
	EXPECT_EQ(call(getpriority, {1, 999}), ESRCH);
	EXPECT_EQ(call(getpriority, {2, 1000}), 0);
	EXPECT_EQ(call(getpriority, {2, 4321}), ESRCH);
	EXPECT_EQ(call(getpriority, {5, 0}), EINVAL);
	LIST_REMOVE(p, p_list);
	uninstall(p);
	install(p, mkcred(0, 0, 0));
	EXPECT_EQ(call(setpriority, {0, 0, -30}), 0);
	EXPECT_EQ(p->p_nice, -20);
}

TEST_F(PrioCalls, RealTimePrioritiesAndTheirPrivilege)
{
	struct Rtp {
		u_short type, prio;
	} rtp = {3, 5};
	auto rt = [&](int fn, int pid) {
		std::vector<int> a = {fn, pid, (int)(intptr_t)&rtp};
		return rtprio(td, a.data());
	};
	install(p, mkcred(1000, 1000, 1000));
	// Time-sharing on the caller needs nothing; anything else does.
	EXPECT_EQ(rt(1, 0), 0);
	EXPECT_EQ(kg.kg_user_pri, PRI_MIN_TIMESHARE + 5);
	rtp = {2, 5};
	EXPECT_EQ(rt(1, 0), EPERM);
	rtp = {3, 5};
	EXPECT_EQ(rt(1, 50), EPERM);
	rtp = {0, 0};
	EXPECT_EQ(rt(0, 0), 0);
	EXPECT_EQ(rtp.type, 3);
	EXPECT_EQ(rtp.prio, 5);
	EXPECT_EQ(rt(0, 4242), ESRCH);
	EXPECT_EQ(rt(7, 0), EINVAL);
	uninstall(p);

	install(p, mkcred(0, 0, 0));
	struct Row {
		u_short type, prio;
		int error;
		u_char pri;
	} rows[] = {
	    {2, 31, 0, 128 + 31}, {4, 0, 0, 224}, {3 | 8, 1, 0, 161},
	    {3, 32, EINVAL, 161}, {7, 0, EINVAL, 161},
	};
	for (const auto &r : rows) {
		rtp = {r.type, r.prio};
		EXPECT_EQ(rt(1, 0), r.error) << r.type << " " << r.prio;
		EXPECT_EQ(kg.kg_user_pri, r.pri);
	}
	// A process with two groups reports its most urgent one.
	kg.kg_pri_class = PRI_TIMESHARE;
	kg.kg_user_pri = PRI_MIN_TIMESHARE + 3;
	kg2.kg_proc = p;
	kg2.kg_pri_class = PRI_REALTIME;
	kg2.kg_user_pri = 128 + 9;
	TAILQ_INSERT_TAIL(&p->p_ksegrps, &kg2, kg_ksegrp);
	rtp = {0, 0};
	EXPECT_EQ(rt(0, 50), 0);
	EXPECT_EQ(rtp.type, PRI_REALTIME);
	EXPECT_EQ(rtp.prio, 9);
}

TEST_F(PrioCalls, SetContextNeverBlocksKillOrStop)
{
	install(p, mkcred(1000, 1000, 1000));
	alignas(16) static unsigned char buf[704];
	memset(buf, 0, sizeof(buf));
	frame.tf_eax = 77;
	frame.tf_eip = 0x1234;
	SIGADDSET(td->td_sigmask, 3);
	std::vector<int> a = {(int)(intptr_t)buf};
	EXPECT_EQ(getcontext(td, a.data()), 0);
	auto uc = (struct __ucontext *)buf;
	EXPECT_TRUE(SIGISMEMBER(uc->uc_sigmask, 3));
	EXPECT_EQ(uc->uc_mcontext.mc_eax, 0); // the call's own results cleared
	EXPECT_EQ(uc->uc_mcontext.mc_len, 640);

	for (int i = 0; i < 4; i++)
		uc->uc_sigmask.__bits[i] = 0xffffffffu;
	uc->uc_mcontext.mc_eip = 0x5678;
	EXPECT_EQ(setcontext(td, a.data()), EJUSTRETURN);
	EXPECT_FALSE(SIGISMEMBER(td->td_sigmask, SIGKILL));
	EXPECT_FALSE(SIGISMEMBER(td->td_sigmask, SIGSTOP));
	EXPECT_TRUE(SIGISMEMBER(td->td_sigmask, 3));
	EXPECT_TRUE(SIGISMEMBER(td->td_sigmask, 128));
	for (int sig : {1, 8, 10, 16, 18})   // only 9 and 17 are taken out
		EXPECT_TRUE(SIGISMEMBER(td->td_sigmask, sig)) << sig;
	EXPECT_EQ(frame.tf_eip, 0x5678);

	// A bad length changes nothing.
	uc->uc_mcontext.mc_len = 639;
	uc->uc_sigmask.__bits[0] = 0;
	EXPECT_EQ(setcontext(td, a.data()), EINVAL);
	EXPECT_TRUE(SIGISMEMBER(td->td_sigmask, 3));
	std::vector<int> none = {0}, swap_bad = {(int)(intptr_t)buf, 0};
	EXPECT_EQ(getcontext(td, none.data()), EINVAL);
	EXPECT_EQ(setcontext(td, none.data()), EINVAL);
	EXPECT_EQ(swapcontext(td, swap_bad.data()), EINVAL);
	// A swap saves into the old context, then restores the new one; an
	// old context that faults stops it before anything changes.
	uc->uc_mcontext.mc_len = 640;
	alignas(16) static unsigned char old[704];
	memset(old, 0, sizeof(old));
	td->td_sigmask = {};
	SIGADDSET(td->td_sigmask, 5);
	uc->uc_sigmask = {};
	SIGADDSET(uc->uc_sigmask, 6);
	std::vector<int> swap = {(int)(intptr_t)old, (int)(intptr_t)buf};
	EXPECT_EQ(swapcontext(td, swap.data()), EJUSTRETURN);
	EXPECT_TRUE(SIGISMEMBER(((struct __ucontext *)old)->uc_sigmask, 5));
	EXPECT_TRUE(SIGISMEMBER(td->td_sigmask, 6));
	EXPECT_FALSE(SIGISMEMBER(td->td_sigmask, 5));
	std::vector<int> swap_fault = {64, (int)(intptr_t)buf};
	td->td_sigmask = {};
	EXPECT_EQ(swapcontext(td, swap_fault.data()), EFAULT);
	EXPECT_FALSE(SIGISMEMBER(td->td_sigmask, 6));
	td->td_sigmask = {};
}

extern "C" int ktrace_isroot(void);

// The facilities this kernel leaves out only refuse.
TEST_F(PrioCalls, AbsentFacilitiesRefuse)
{
	int (*calls[])(struct thread *, void *) = {
	    ktrace, utrace, __mac_get_proc, __mac_set_proc, __mac_get_fd, __mac_get_file,
	    __mac_set_fd, __mac_set_file, mac_syscall, __mac_get_pid, __mac_get_link,
	    __mac_set_link,
	};
	int args[8] = {};
	for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); i++)
		EXPECT_EQ(calls[i](td, args), ENOSYS) << i;
	EXPECT_EQ(ktrace_isroot(), 0);
}

TEST_F(PrioCalls, IpcPermissionsByOwnerGroupAndOthers)
{
	struct Row {
		uid_t uid;
		gid_t gid;
		u_short mode;
		int request;
		int want;
	} rows[] = {
	    {2000, 7, 0x24, 0x100, 0},          // in the owner group: 0x20
	    {2000, 7, 0x04, 0x100, EACCES},     // its bit is missing
	    {2000, 99, 0x04, 0x100, 0},         // in neither group: 0x4
	    {1000, 99, 0x000, IPC_M, 0},        // the owner changes anything
	    {1001, 99, 0x000, IPC_M, 0},        // so does the creator
	    {2000, 7, 0x1ff, IPC_M, EPERM},     // anybody else needs root
	    {0, 0, 0x000, IPC_M | 0x100, 0},    // root
	    {0, 0, 0x000, 0x100, 0},
	    {1000, 99, 0x100, 0x180, EACCES},   // owner: all bits needed
	};
	for (const auto &r : rows) {
		struct ucred *cr = mkcred(r.uid, r.uid, r.uid, r.gid, r.gid, r.gid);
		install(p, cr);
		struct ipc_perm perm = {};
		perm.uid = 1000;
		perm.cuid = 1001;
		perm.gid = 7;
		perm.cgid = 8;
		perm.mode = r.mode;
		EXPECT_EQ(ipcperm(td, &perm, r.request), r.want)
		    << r.uid << " " << r.mode << " " << r.request;
		uninstall(p);
	}
}

} // namespace
