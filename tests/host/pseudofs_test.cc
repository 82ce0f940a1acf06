// The pseudo-file-system framework's tree, file numbers, visibility and
// listing order over a client of the test's own and a fake process list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/ucred.h"

#include "fs/pseudofs/pseudofs.h"

namespace {

// The eight buckets go with the mask of 7 the fixture stores in pidhash: pid 9 lands in bucket 1,
// pid 4 in bucket 4. Changing the size means changing that mask and the one in mkproc too.
struct pidhashhead pid_tbl[8];

// The tests look at structure and visibility and never read a file, so success with no output is
// enough.
int fill_nothing(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *)
{
	return 0;
}

// Visible for even process ids only.
int even_only(struct thread *, struct proc *p, struct pfs_node *)
{
	return p->p_pid % 2 == 0;
}

// What client_init returns once its tree is complete. A nonzero value makes initialization fail
// late, when there is a whole tree to undo.
int client_error;

// root: a, d/{x}, pid/{f, g (even pids only)}, a again.
int client_init(struct pfs_info *pi, struct vfsconf *)
{
	struct pfs_node *root = pi->pi_root;
	pfs_create_file(root, "a", fill_nothing, nullptr, nullptr, PFS_FLAG_READ);
	struct pfs_node *d = pfs_create_dir(root, "d", nullptr, nullptr, 0);
	pfs_create_file(d, "x", fill_nothing, nullptr, nullptr, PFS_FLAG_READ);
	// Only the directory is given PFS_FLAG_PROCDEP; f and g below are created without it and take
	// it over from their parent.
	struct pfs_node *pd = pfs_create_dir(root, "pid", nullptr, nullptr, PFS_FLAG_PROCDEP);
	pfs_create_file(pd, "f", fill_nothing, nullptr, nullptr, PFS_FLAG_READ);
	pfs_create_file(pd, "g", fill_nothing, nullptr, even_only, PFS_FLAG_READ);
	// A link rather than a second file, so that the two nodes named "a" can be told apart by type.
	pfs_create_link(root, "a", fill_nothing, nullptr, nullptr, 0);
	return client_error;
}

int client_uninit(struct pfs_info *, struct vfsconf *)
{
	return 0;
}

// Process and credential share one allocation, so p_ucred stays valid exactly as long as the
// process does.
struct FakeProc {
	struct proc p{};
	struct ucred cred{};
};

// Each test runs against the tree of client_init and an empty process list. SetUp puts the global
// list and pid hash aside, mkproc fills the replacements, and TearDown empties them before putting
// the originals back.
class Pseudofs : public ::testing::Test {
protected:
	struct pfs_info pi{};
	struct ucred root_cred{};
	// Owns the processes made by mkproc; TearDown unlinks and deletes them.
	std::vector<FakeProc *> procs;
	struct proc *saved_all = nullptr;
	struct pidhashhead *saved_tbl = nullptr;
	u_long saved_hash = 0;

	void SetUp() override
	{
		kfix::enter();
		root_cred.cr_ref = 1;
		root_cred.cr_ngroups = 1;
		curthread->td_ucred = &root_cred;
		// Both locks are global and outlive a test, so they are set up only when found
		// uninitialized, and TearDown leaves them alone.
		if (!mtx_initialized(&pid_hash_lock))
			mtx_init(&pid_hash_lock, "p_hash", nullptr, MTX_DEF);
		if (!(allproc_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&allproc_lock, "allproc");
		saved_tbl = pidhashtbl;
		saved_hash = pidhash;
		pidhashtbl = pid_tbl;
		pidhash = 7;
		for (auto &h : pid_tbl)
			LIST_INIT(&h);
		// Saving the first entry is enough to keep the old list: emptying the head does not touch
		// the links between its entries.
		saved_all = LIST_FIRST(&allproc);
		LIST_INIT(&allproc);
		strlcpy(pi.pi_name, "testfs", sizeof(pi.pi_name));
		pi.pi_init = client_init;
		pi.pi_uninit = client_uninit;
		client_error = 0;
		ASSERT_EQ(pfs_init(&pi, nullptr), 0);
	}

	void TearDown() override
	{
		// The root is null when initialization failed, and then there is no tree to take down.
		if (pi.pi_root != nullptr)
			pfs_uninit(&pi, nullptr);
		for (auto *fp : procs) {
			LIST_REMOVE(&fp->p, p_list);
			LIST_REMOVE(&fp->p, p_hash);
			mtx_destroy(&fp->p.p_mtx);
			delete fp;
		}
		// This has to follow the loop above. Removing the first entry of a list writes its
		// successor into the head, which would overwrite a head restored earlier.
		allproc.lh_first = saved_all;
		// The first entry's back pointer must name the list head, or a later removal of that entry
		// would write elsewhere.
		if (saved_all != nullptr)
			saved_all->p_list.le_prev = &allproc.lh_first;
		pidhashtbl = saved_tbl;
		pidhash = saved_hash;
		kfix::leave();
	}

	// Made in order; the process list has the newest first.
	struct proc *mkproc(pid_t pid, int flags = 0)
	{
		auto *fp = new FakeProc;
		fp->p.p_pid = pid;
		fp->p.p_stat = PRS_NORMAL;
		fp->p.p_flag = flags;
		fp->cred.cr_ref = 1;
		fp->cred.cr_ngroups = 1;
		fp->p.p_ucred = &fp->cred;
		mtx_init(&fp->p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		// The hash chain serves lookup by pid and allproc serves the walk over all processes, so a
		// process has to be on both.
		LIST_INSERT_HEAD(&pid_tbl[pid & 7], &fp->p, p_hash);
		LIST_INSERT_HEAD(&allproc, &fp->p, p_list);
		procs.push_back(fp);
		return &fp->p;
	}

	// Follows the raw sibling links, so disabled nodes show up and a process directory appears
	// once under its own name, unlike in iterate.
	static std::vector<std::string> names(struct pfs_node *dir)
	{
		std::vector<std::string> out;
		for (struct pfs_node *pn = dir->pn_nodes; pn != nullptr; pn = pn->pn_next)
			out.push_back(pn->pn_name);
		return out;
	}

	// A listing as readdir walks it: names, pids inside process dirs.
	std::vector<std::string> iterate(struct pfs_node *dir, pid_t pid)
	{
		std::vector<std::string> out;
		// Node and process together are the cursor. Both start null, and each call advances them
		// from where the last one left them.
		struct pfs_node *pn = nullptr;
		struct proc *p = nullptr;
		// Held over the whole walk, because the cursor keeps a bare pointer into the process list
		// between calls.
		sx_slock(&allproc_lock);
		while (pfs_iterate(curthread, pid, dir, &pn, &p) != -1) {
			// A process directory comes back once for each process it expands to, with the same
			// node and a different p.
			if (pn->pn_type == PFS_NODE_PROCDIR)
				out.push_back(std::to_string(p->p_pid));
			else
				out.push_back(pn->pn_name);
			// A walk that fails to end stops after 65 entries and fails the comparison instead of
			// hanging; the break still reaches the unlock.
			if (out.size() > 64)
				break;
		}
		sx_sunlock(&allproc_lock);
		return out;
	}

	// Resolves a path from the root, one component at a time. For "d/x" the first pass looks up
	// "d" and moves to offset 2, the second looks up "x" and ends the loop. An empty path gives
	// the root, an unknown component null.
	struct pfs_node *node(const char *path)
	{
		struct pfs_node *pn = pi.pi_root;
		std::string s(path);
		size_t at = 0;
		while (pn != nullptr && at < s.size()) {
			size_t slash = s.find('/', at);
			std::string part = s.substr(at, slash == std::string::npos ? slash : slash - at);
			pn = pfs_find_node(pn, part.c_str());
			at = slash == std::string::npos ? s.size() : slash + 1;
		}
		return pn;
	}
};

// Head insertion lists children newest first with ".." and "." last;
// a second node of an existing name is added all the same and the find
// returns the newest.
TEST_F(Pseudofs, TreeOrderTypesAndProcdepInheritance)
{
	struct pfs_node *root = pi.pi_root;
	EXPECT_EQ(root->pn_type, PFS_NODE_ROOT);
	EXPECT_STREQ(root->pn_name, "/");
	EXPECT_EQ(names(root), (std::vector<std::string>{"a", "pid", "d", "a", "..", "."}));
	EXPECT_EQ(names(node("d")), (std::vector<std::string>{"x", "..", "."}));
	EXPECT_EQ(names(node("pid")), (std::vector<std::string>{"g", "f", "..", "."}));

	struct {
		const char *path;
		int type;
		bool procdep;
	} rows[] = {
	    {"a", PFS_NODE_SYMLINK, false}, {"d", PFS_NODE_DIR, false},
	    {"d/x", PFS_NODE_FILE, false},  {"d/.", PFS_NODE_THIS, false},
	    {"d/..", PFS_NODE_PARENT, false}, {"pid", PFS_NODE_PROCDIR, true},
	    {"pid/f", PFS_NODE_FILE, true}, {"pid/.", PFS_NODE_THIS, true},
	    {"pid/..", PFS_NODE_PARENT, true}, {".", PFS_NODE_THIS, false},
	};
	for (const auto &r : rows) {
		struct pfs_node *pn = node(r.path);
		ASSERT_NE(pn, nullptr) << r.path;
		EXPECT_EQ(pn->pn_type, r.type) << r.path;
		EXPECT_EQ((pn->pn_flags & PFS_FLAG_PROCDEP) != 0, r.procdep) << r.path;
		EXPECT_EQ(pn->pn_info, &pi) << r.path;
		EXPECT_EQ(pn->pn_fileno, 0u) << r.path; // numbered lazily
	}
	EXPECT_EQ(node("d/x")->pn_parent, node("d"));
	EXPECT_EQ(pfs_find_node(root, "nosuch"), nullptr);
	EXPECT_EQ(pfs_find_node(root, "pi"), nullptr);
	// A name is at most 23 characters.
	struct pfs_node *longn = pfs_create_file(root, "abcdefghijklmnopqrstuvwxyz", fill_nothing,
						 nullptr, nullptr, 0);
	ASSERT_NE(longn, nullptr);
	// The 26 letters lose x, y and z: a long name is cut, not refused.
	EXPECT_STREQ(longn->pn_name, "abcdefghijklmnopqrstuvw");
	// Only directories take children.
	EXPECT_EQ(pfs_create_file(node("d/x"), "y", fill_nothing, nullptr, nullptr, 0), nullptr);
	EXPECT_EQ(_pfs_add_node(node("d/x"), nullptr), EINVAL);
}

TEST_F(Pseudofs, FileNumbers)
{
	// A node deep down numbers its parents first.
	struct pfs_node *x = node("d/x");
	pfs_fileno_alloc(&pi, x);
	struct pfs_node *d = node("d");
	EXPECT_EQ(pi.pi_root->pn_fileno, 2u);
	// Only the lower bound and the difference are checked, so which of the two gets the smaller
	// number stays open.
	EXPECT_GE(d->pn_fileno, 3u);
	EXPECT_GE(x->pn_fileno, 3u);
	EXPECT_NE(d->pn_fileno, x->pn_fileno);

	struct {
		const char *path;
		const char *same_as; // null: the root's 2
	} dots[] = {{".", nullptr}, {"..", nullptr}, {"d/.", "d"}, {"d/..", nullptr},
		    {"pid/.", "pid"}, {"pid/..", nullptr}};
	for (const auto &r : dots) {
		struct pfs_node *pn = node(r.path);
		// The expected number is read after this call, because "pid" has none until numbering
		// "pid/." has numbered its parent.
		pfs_fileno_alloc(&pi, pn);
		uint32_t want = r.same_as != nullptr ? node(r.same_as)->pn_fileno : 2u;
		EXPECT_EQ(pn->pn_fileno, want) << r.path;
	}
	// Given back, a number is handed out again; the dot entries give
	// nothing back.
	uint32_t xn = x->pn_fileno;
	pfs_fileno_free(&pi, x);
	EXPECT_EQ(x->pn_fileno, 0u);
	// If this released the number of "d", the next allocation could hand it out while "d" still
	// uses it.
	pfs_fileno_free(&pi, node("d/."));
	struct pfs_node *f = node("pid/f");
	pfs_fileno_alloc(&pi, f);
	// With d, x and pid at 3, 4 and 5, for example, f takes the freed 4 and x then has to move on
	// to 6.
	EXPECT_EQ(f->pn_fileno, xn);
	pfs_fileno_alloc(&pi, x);
	EXPECT_NE(x->pn_fileno, xn);
	EXPECT_NE(x->pn_fileno, d->pn_fileno);
}

TEST_F(Pseudofs, VisibilityAndDisable)
{
	struct proc *p4 = mkproc(4);
	mkproc(5);
	mkproc(6, P_WEXIT);
	struct pfs_node *g = node("pid/g"), *f = node("pid/f");
	// Starts as a non-null dummy, so the null found after the first call must have been written by
	// it.
	struct proc *got = reinterpret_cast<struct proc *>(1);

	EXPECT_EQ(pfs_visible(curthread, f, PFS_NO_PID, &got), 1);
	EXPECT_EQ(got, nullptr);
	struct {
		struct pfs_node *pn;
		pid_t pid;
		int visible;
	} rows[] = {
	    {f, 4, 1}, {f, 5, 1}, {f, 6, 0}, // exiting
	    {f, 7, 0},                        // no such process
	    {g, 4, 1}, {g, 5, 0},             // the node's own test
	};
	// With no place to return the process, the call leaves no process lock for the loop to drop.
	for (const auto &r : rows)
		EXPECT_EQ(pfs_visible(curthread, r.pn, r.pid, nullptr), r.visible)
		    << r.pn->pn_name << " " << r.pid;
	// Asked for, the process comes back locked.
	ASSERT_EQ(pfs_visible(curthread, f, 4, &got), 1);
	EXPECT_EQ(got, p4);
	EXPECT_TRUE(mtx_owned(&p4->p_mtx));
	PROC_UNLOCK(p4);
	EXPECT_EQ(pfs_visible(curthread, f, 5, &got), 1);
	PROC_UNLOCK(got);
	EXPECT_FALSE(mtx_owned(&p4->p_mtx));

	// Disabled nodes are invisible even without a process; twice is once.
	EXPECT_EQ(pfs_disable(f), 0);
	EXPECT_EQ(pfs_disable(f), 0);
	EXPECT_TRUE(f->pn_flags & PFS_FLAG_DISABLED);
	EXPECT_EQ(pfs_visible(curthread, f, PFS_NO_PID, nullptr), 0);
	EXPECT_EQ(pfs_visible(curthread, f, 4, nullptr), 0);
	// One enable undoes both disables: the state is a flag, not a count.
	EXPECT_EQ(pfs_enable(f), 0);
	EXPECT_EQ(pfs_visible(curthread, f, 4, nullptr), 1);
}

// Process directories expand to the visible processes, newest first,
// where the node stands; inside one, the entries visible for its process.
TEST_F(Pseudofs, IterationOrder)
{
	mkproc(3);
	mkproc(4);
	mkproc(6, P_WEXIT);
	mkproc(8);
	EXPECT_EQ(iterate(pi.pi_root, PFS_NO_PID),
		  (std::vector<std::string>{"a", "8", "4", "3", "d", "a", "..", "."}));
	EXPECT_EQ(iterate(node("pid"), 8), (std::vector<std::string>{"g", "f", "..", "."}));
	// 3 is odd, so even_only hides g here, while the listing for 8 above has it.
	EXPECT_EQ(iterate(node("pid"), 3), (std::vector<std::string>{"f", "..", "."}));
	EXPECT_EQ(iterate(node("d"), PFS_NO_PID), (std::vector<std::string>{"x", "..", "."}));
	// A disabled node (the newer "a") is skipped.
	pfs_disable(node("a"));
	EXPECT_EQ(iterate(pi.pi_root, PFS_NO_PID),
		  (std::vector<std::string>{"8", "4", "3", "d", "a", "..", "."}));
}

TEST_F(Pseudofs, IterationWithProcessDirectoryLastAndAlone)
{
	struct pfs_node *dir = pfs_create_dir(pi.pi_root, "only", nullptr, nullptr, 0);
	ASSERT_NE(dir, nullptr);
	// Children: procdir first, with "." and ".." after it.
	pfs_create_dir(dir, "p", nullptr, nullptr, PFS_FLAG_PROCDEP);
	// With no processes the directory expands to nothing, and the walk must go on to the entries
	// behind it rather than end there.
	EXPECT_EQ(iterate(dir, PFS_NO_PID), (std::vector<std::string>{"..", "."}));
	mkproc(9);
	mkproc(10);
	EXPECT_EQ(iterate(dir, PFS_NO_PID), (std::vector<std::string>{"10", "9", "..", "."}));
}

TEST_F(Pseudofs, DestroyUnlinksSubtree)
{
	struct pfs_node *root = pi.pi_root;
	EXPECT_EQ(pfs_destroy(node("pid")), 0);
	EXPECT_EQ(names(root), (std::vector<std::string>{"a", "d", "a", "..", "."}));
	EXPECT_EQ(pfs_destroy(node("a")), 0); // the newest of the two
	ASSERT_NE(node("a"), nullptr);
	// With the link gone, the lookup reaches the older file of the same name.
	EXPECT_EQ(node("a")->pn_type, PFS_NODE_FILE);
}

// Does without the fixture, whose SetUp insists that initialization succeeds.
TEST(PseudofsInit, ClientFailureUndoesTheTree)
{
	kfix::enter();
	struct pfs_info pi{};
	strlcpy(pi.pi_name, "failfs", sizeof(pi.pi_name));
	pi.pi_init = client_init;
	pi.pi_uninit = client_uninit;
	client_error = ENXIO;
	EXPECT_EQ(pfs_init(&pi, nullptr), ENXIO);
	EXPECT_EQ(pi.pi_root, nullptr);
	EXPECT_EQ(pi.pi_unrhdr, nullptr);
	// The variable is shared by all tests in the process, so the failure must not stay set.
	client_error = 0;
	kfix::leave();
}

} // namespace
