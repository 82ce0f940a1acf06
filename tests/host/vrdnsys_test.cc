// The platform control call: watchdog marks over a process tree, the
// FIPS level, processor binding with Giant given back, unknown
// sub-operations.

#include "descrip_fixture.h"

#include "sys/smp.h"
#include "sys/sx.h"

namespace fake {
extern int bound_cpu;
}
extern "C" int fips_level;

namespace {
struct vargs {
	int op;
	void *arg;
};
} // namespace

class Vrdn : public DescFixture {
protected:
	cpumask_t saved_cpus = 0;
	int saved_maxid = 0;
	void SetUp() override
	{
		DescFixture::SetUp();
		if (!(proctree_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&proctree_lock, "proctree");
		saved_cpus = all_cpus;
		saved_maxid = mp_maxid;
		all_cpus = 1;
		mp_maxid = 0;
		fake::bound_cpu = -1;
		LIST_INIT(&p->p_children);
	}
	void TearDown() override
	{
		all_cpus = saved_cpus;
		mp_maxid = saved_maxid;
		fake::bound_cpu = -1;
		DescFixture::TearDown();
	}
	int op(int n, void *arg = nullptr)
	{
		vargs a = {n, arg};
		return call(vrdnsys, &a);
	}
};

// Sub-operation 5 clears the caller and every marked descendant, however
// deep; an unmarked child shields its subtree.
TEST_F(Vrdn, WatchdogMarksClearThroughMarkedDescendants)
{
	const int N = 2000; // a chain far deeper than any recursion could go
	std::vector<struct proc> kids(N + 3);
	auto link = [&](struct proc *parent, struct proc *c, bool marked) {
		memset(&c->p_mtx, 0, sizeof(c->p_mtx));
		mtx_init(&c->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		LIST_INIT(&c->p_children);
		c->p_pptr = parent;
		c->p_mflag = marked ? PM_WDOG_PET : 0;
		LIST_INSERT_HEAD(&parent->p_children, c, p_sibling);
	};
	struct proc *prev = p;
	for (int i = 0; i < N; i++) {
		link(prev, &kids[i], true);
		prev = &kids[i];
	}
	struct proc *shield = &kids[N], *hidden = &kids[N + 1], *sib = &kids[N + 2];
	link(p, shield, false);
	link(shield, hidden, true);
	link(p, sib, true);

	td->td_ucred->cr_uid = 0;
	EXPECT_EQ(op(4), 0);
	EXPECT_TRUE(p->p_mflag & PM_WDOG_PET);
	EXPECT_EQ(op(5), 0);
	EXPECT_FALSE(p->p_mflag & PM_WDOG_PET);
	for (int i = 0; i < N; i++)
		EXPECT_FALSE(kids[i].p_mflag & PM_WDOG_PET) << i;
	EXPECT_FALSE(sib->p_mflag & PM_WDOG_PET);
	EXPECT_TRUE(hidden->p_mflag & PM_WDOG_PET);
	for (auto &k : kids)
		mtx_destroy(&k.p_mtx);
	LIST_INIT(&p->p_children);
}

// The mark keeps the watchdog armed by a process's calls alone, so only
// the superuser may set it; anyone may take it off their own process.
TEST_F(Vrdn, WatchdogMarkNeedsTheSuperuser)
{
	td->td_ucred->cr_uid = td->td_ucred->cr_ruid = 1001;
	EXPECT_EQ(op(4), EPERM);
	EXPECT_FALSE(p->p_mflag & PM_WDOG_PET);
	EXPECT_EQ(op(5), 0);
	td->td_ucred->cr_uid = 0;
	EXPECT_EQ(op(4), 0);
	EXPECT_TRUE(p->p_mflag & PM_WDOG_PET);
	EXPECT_EQ(op(5), 0);
	EXPECT_FALSE(p->p_mflag & PM_WDOG_PET);
}

TEST_F(Vrdn, FipsLevelAndUnknownOps)
{
	for (int n : {3, 13, -1, 0})
		EXPECT_EQ(op(n), ENOENT) << n;
	EXPECT_EQ(op(9), 0);
	td->td_retval[0] = 12345;
	EXPECT_EQ(op(8), 0);
	EXPECT_EQ(td->td_retval[0], -1);
	// The level is the variable's, whatever set it.
	fips_level = 3;
	td->td_retval[0] = 12345;
	EXPECT_EQ(op(8), 0);
	EXPECT_EQ(td->td_retval[0], 3);
	// Sub-operation 7 checks the real user id, not the effective one.
	td->td_ucred->cr_uid = 0;
	td->td_ucred->cr_ruid = 100;
	EXPECT_EQ(op(7), EPERM);
	td->td_ucred->cr_ruid = 0;
	td->td_retval[0] = 12345;
	EXPECT_EQ(op(7), 0);
	EXPECT_EQ(td->td_retval[0], 3);
	fips_level = -1;
	// Registration on every process needs the superuser.
	td->td_ucred->cr_uid = td->td_ucred->cr_ruid = 1001;
	int rec[3] = {0, 0, 0};
	EXPECT_EQ(op(10, rec), EPERM);
}

// FIPS error reports, from a kernel process (a user process would be
// ended with SIGABRT): the message is cut at 255 bytes, an empty one and
// unreadable ones are replaced, and an unreadable report is reported too.
TEST_F(Vrdn, FipsErrorReports)
{
	int saved_flag = p->p_flag;
	p->p_flag |= P_KTHREAD;
	strlcpy(p->p_comm, "fipsd", sizeof(p->p_comm));
	std::string longmsg(1000, 'm');
	static const char forged[] = "x\n<0>panic: y\\\x1b[2J\xff";
	static_assert(sizeof(forged) == 20);
	static const char edges[] = "\x1f ~\x7f\x80";
	std::string ctl(255, '\x01'), ctl_escaped;
	for (int i = 0; i < 255; i++)
		ctl_escaped += "\\x01";
	struct Rep {
		int32_t code, len;
		uint32_t msg;
	};
	struct {
		Rep rep;
		bool bad_record;
		std::string want;
	} rows[] = {
	    {{7, 1000, (uint32_t)(uintptr_t)longmsg.data()}, false,
	     "FIPS error 7: " + std::string(255, 'm')},
	    {{8, 0, 0}, false, "FIPS error 8: unknown error=0"},
	    {{9, 5, 16}, false, "FIPS error 9: unknown error=14"},
	    {{0, 0, 0}, true, "FIPS error -1: botched call: error=14"},
	    // A user's text cannot end the line or start one of its own.
	    {{10, 19, (uint32_t)(uintptr_t)forged}, false,
	     "FIPS error 10: x\\x0a<0>panic: y\\\\\\x1b[2J\\xff"},
	    // The printable range's ends, and a message every byte of which
	    // takes four.
	    {{11, 5, (uint32_t)(uintptr_t)edges}, false, "FIPS error 11: \\x1f ~\\x7f\\x80"},
	    {{12, 255, (uint32_t)(uintptr_t)ctl.data()}, false, "FIPS error 12: " + ctl_escaped},
	    {{14, 1, (uint32_t)(uintptr_t)"Zq"}, false, "FIPS error 14: Z"},
	    {{15, 256, (uint32_t)(uintptr_t)longmsg.data()}, false,
	     "FIPS error 15: " + std::string(255, 'm')},
	};
	if (sizeof(void *) != 4)
		GTEST_SKIP() << "the report holds a 32-bit pointer";
	for (auto &r : rows) {
		fake::console.clear();
		EXPECT_EQ(op(6, r.bad_record ? (void *)16 : (void *)&r.rep), 1) << r.want;
		std::string line = "kthread " + std::to_string(p->p_pid) + " (fipsd), " + r.want;
		// One whole line.
		EXPECT_NE(fake::console.find(line + "\n"), std::string::npos) << fake::console;
		EXPECT_EQ(fake::console.find(line + "m"), std::string::npos);
	}
	// The prefix stops at 63 characters, however long the escaped
	// command name makes it.
	memset(p->p_comm, 0x02, MAXCOMLEN);
	p->p_comm[MAXCOMLEN] = '\0';
	fake::console.clear();
	Rep rep = {13, 0, 0};
	EXPECT_EQ(op(6, &rep), 1);
	std::string prefix = "kthread " + std::to_string(p->p_pid) + " (";
	for (int i = 0; i < MAXCOMLEN; i++)
		prefix += "\\x02";
	prefix.resize(63);
	EXPECT_NE(fake::console.find(prefix + "FIPS error 13: unknown error=0\n"), std::string::npos)
	    << fake::console;
	p->p_flag = saved_flag;
}

// Only a present processor binds; Giant comes back at its old depth on
// every path.
TEST_F(Vrdn, BindChecksTheProcessorAndRestoresGiant)
{
	struct {
		int cpu;
		int error;
	} rows[] = {{0, 0}, {1, EPERM}, {-1, EPERM}, {32, EPERM}, {-32, EPERM}, {64, EPERM}};
	for (auto r : rows) {
		mtx_lock(&Giant);
		mtx_lock(&Giant);
		fake::bound_cpu = -1;
		int cpu = r.cpu;
		EXPECT_EQ(op(11, &cpu), r.error) << r.cpu;
		EXPECT_EQ(fake::bound_cpu, r.error ? -1 : r.cpu);
		EXPECT_TRUE(mtx_owned(&Giant));
		EXPECT_EQ(Giant.mtx_recurse, 1u);
		EXPECT_EQ(op(11, nullptr), EFAULT); // copy error, Giant still back
		EXPECT_EQ(Giant.mtx_recurse, 1u);
		mtx_unlock(&Giant);
		mtx_unlock(&Giant);
	}
	int cpu = 0;
	EXPECT_EQ(op(11, &cpu), 0);
	mtx_lock(&Giant);
	mtx_lock(&Giant);
	EXPECT_EQ(op(12), 0);
	EXPECT_EQ(fake::bound_cpu, -1);
	EXPECT_TRUE(mtx_owned(&Giant));
	EXPECT_EQ(Giant.mtx_recurse, 1u) << "unbinding gives Giant back at its depth";
	mtx_unlock(&Giant);
	mtx_unlock(&Giant);
}
