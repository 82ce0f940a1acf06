// Path lookup over in-memory file systems: slashes, "..", the process's
// roots, symbolic links, length limits, mount points and union mounts.
// Rows that mean the same on any POSIX system are also resolved by the
// host on the same tree in a scratch directory.

#include "namei_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

using testfs::node;

struct Namei : NameiFixture {
	std::map<std::string, node *> N;   // nodes by their path label
	std::map<std::string, std::string> links;  // host tree: link -> text
	testfs::fs *B = nullptr, *C = nullptr;

	node *dir(testfs::fs *f, const std::string &parent, const std::string &name)
	{
		return N[parent + "/" + name] = testfs::mkdir(f, N[parent], name.c_str());
	}
	node *file(testfs::fs *f, const std::string &parent, const std::string &name)
	{
		return N[parent + "/" + name] = testfs::mkfile(f, N[parent], name.c_str());
	}
	node *link(testfs::fs *f, const std::string &parent, const std::string &name,
		   const std::string &text)
	{
		if (parent == "A")
			links[name] = text;
		return N[parent + "/" + name] =
			   testfs::mklink(f, N[parent], name.c_str(), text.c_str());
	}

	void SetUp() override
	{
		NameiFixture::SetUp();
		N["A"] = A->root;
		dir(A, "A", "a");
		dir(A, "A/a", "b");
		file(A, "A/a/b", "c");
		file(A, "A/a", "x.y");
		file(A, "A", "f");
		dir(A, "A", "mnt");
		dir(A, "A", "u");
		file(A, "A/u", "under");
		dir(A, "A", "r");       // a chroot
		dir(A, "A/r", "s");
		dir(A, "A", "s");
		link(A, "A/r", "abs", "/s");
		dir(A, "A", "j");       // a jail
		dir(A, "A/j", "k");
		file(A, "A", std::string(255, 'x'));
		// 32 links end at f, 33 one link further.
		for (int i = 1; i <= 33; i++)
			link(A, "A", "l" + std::to_string(i),
			     i == 33 ? "f" : "l" + std::to_string(i + 1));
		link(A, "A", "empty", "");
		link(A, "A", "toa", "a");
		// 999 characters of link text naming a.
		std::string text;
		for (int i = 0; i < 499; i++)
			text += "./";
		link(A, "A", "long", text + "a");

		B = fresh();
		N["B"] = B->root;
		file(B, "B", "x");
		dir(B, "B", "d");
		struct vnode *mnt = vnode_of(A, N["A/mnt"]);
		testfs::mount_fs(B, mnt, 0, "/mnt");
		vrele(mnt);

		C = fresh();
		N["C"] = C->root;
		file(C, "C", "over");
		struct vnode *u = vnode_of(A, N["A/u"]);
		testfs::mount_fs(C, u, MF_UNION, "/u");
		vrele(u);
	}
};

std::string dots(int n) // "./" n times
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += "./";
	return s;
}

TEST_F(Namei, PathsResolveToTheirVnodesOrErrors)
{
	struct Row {
		std::string cwd, rdir, jdir;  // labels; "" none
		std::string path;
		u_long op, flags;
		int error;
		std::string want;             // label of the result; "" none
		bool host;                    // meaningful to the host too
	};
	const u_long L = NAMEI_LOOKUP, CR = NAMEI_CREATE, DEL = NAMEI_DELETE;
	const u_long F = FOLLOWLINK;
	std::vector<Row> rows = {
	    {"A", "A", "", "/", L, 0, 0, "A", true},
	    {"A", "A", "", "/", CR, LOCKDIR, EISDIR, "", false},
	    {"A", "A", "", "a//b", L, F, 0, "A/a/b", true},
	    {"A", "A", "", "//a///b//", L, F, 0, "A/a/b", true},
	    {"A", "A", "", "a/b/c", L, F, 0, "A/a/b/c", true},
	    {"A", "A", "", "a/x.y", L, F, 0, "A/a/x.y", true},  // not ".."
	    {"A", "A", "", "f/", L, F, ENOTDIR, "", true},
	    {"A", "A", "", "f/x", L, F, ENOTDIR, "", true},
	    {"A", "A", "", "nope", L, F, ENOENT, "", true},
	    {"A", "A", "", "nope/x", L, F, ENOENT, "", true},
	    {"A", "A", "", "", L, F, ENOENT, "", true},
	    {"", "A", "", "a", L, F, ENOENT, "", false},  // no current directory
	    {"A", "A", "", "new", CR, LOCKDIR, 0, "", false},
	    {"A", "A", "", "new/", CR, LOCKDIR, ENOENT, "", false},
	    {"A", "A", "", "new/", CR, LOCKDIR | WILLBEDIRECTORY, 0, "", false},
	    {"A", "A", "", "a/..", DEL, LOCKDIR, EINVAL, "", false},
	    {"A", "A", "", "f", DEL, LOCKDIR | READONLYLOOKUP, EROFS, "", false},
	    {"A", "A", "", "new", CR, LOCKDIR | READONLYLOOKUP, EROFS, "", false},
	    // ".." stays at the process root, a jail root and the system root.
	    {"A", "A", "", "/..", L, F, 0, "A", true},
	    {"A", "A", "", "../../a/..", L, F, 0, "A", false},
	    {"A/r/s", "A/r", "", "../../..", L, F, 0, "A/r", false},
	    {"A/r", "A/r", "", "/../s", L, F, 0, "A/r/s", false},
	    {"A/j/k", "A", "A/j", "../..", L, F, 0, "A/j", false},
	    {"A", "A/r", "", "..", L, F, 0, "A", false},
	    // Symbolic links.
	    {"A", "A", "", "l2", L, F, 0, "A/f", true},
	    {"A", "A", "", "l33/", L, F, ENOTDIR, "", true},  // a link to a file, with a slash
	    {"A", "A", "", "l1", L, F, ELOOP, "", false},
	    {"A", "A", "", "l33", L, 0, 0, "A/l33", true},
	    {"A", "A", "", "toa/b", L, 0, 0, "A/a/b", true},
	    {"A", "A", "", "toa/", L, 0, 0, "A/a", true},
	    {"A", "A", "", "empty", L, F, ENOENT, "", true},
	    {"A/r", "A/r", "", "abs", L, F, 0, "A/r/s", false},
	    {"A", "A", "", "long/b", L, F, 0, "A/a/b", true},
	    {"A", "A", "", "long/" + dots(10) + "b", L, F, 0, "A/a/b", true},
	    {"A", "A", "", "long/" + dots(11) + "b", L, F, ENAMETOOLONG, "", false},
	    // Lengths.
	    {"A", "A", "", std::string(255, 'x'), L, F, 0, "A/" + std::string(255, 'x'), true},
	    {"A", "A", "", std::string(256, 'x'), L, F, ENAMETOOLONG, "", true},
	    {"A", "A", "", dots(511) + "f", L, F, 0, "A/f", true},
	    {"A", "A", "", dots(511) + "/f", L, F, ENAMETOOLONG, "", false},
	    // Mount points.
	    {"A", "A", "", "mnt", L, F, 0, "B", false},
	    {"A", "A", "", "mnt/x", L, F, 0, "B/x", false},
	    {"A", "A", "", "mnt/d/../..", L, F, 0, "A", false},
	    {"A", "A", "", "mnt/..", L, F, 0, "A", false},
	    {"A", "A", "", "mnt", L, STAYONMOUNT, 0, "A/mnt", false},
	    {"B", "A", "", "..", L, STAYONMOUNT, 0, "B", false},
	    {"B", "A", "", "../f", L, F, 0, "A/f", false},
	    {"A", "A", "", "u/over", L, F, 0, "C/over", false},
	    {"A", "A", "", "u/under", L, F, 0, "A/u/under", false},
	    {"A", "A", "", "u/neither", L, F, ENOENT, "", false},
	};
	auto vn = [&](const std::string &label) -> struct vnode * {
		if (label.empty())
			return nullptr;
		testfs::fs *f = label[0] == 'A' ? A : label[0] == 'B' ? B : C;
		return vnode_of(f, N.at(label));
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.path.size() > 60 ? r.path.substr(r.path.size() - 60) : r.path);
		struct vnode *c = vn(r.cwd), *rd = vn(r.rdir), *jd = vn(r.jdir);
		rootvnode = rootA;
		set_dirs(c, rd, jd);
		for (struct vnode *vp : {c, rd, jd})
			if (vp != nullptr)
				vrele(vp);
		node *found, *parent;
		EXPECT_EQ(resolve(r.path.c_str(), r.op, r.flags, &found, &parent), r.error);
		EXPECT_EQ(found, r.want.empty() ? nullptr : N.at(r.want));
		if (r.op == NAMEI_CREATE && r.error == 0) {
			EXPECT_EQ(parent, N.at(r.cwd));
		}
	}
	set_dirs(rootA, rootA, nullptr);

	// A process without a root directory starts an absolute path at the
	// system root; with no system root either, there is nowhere to start.
	{
		set_dirs(rootA, nullptr, nullptr);
		node *found;
		EXPECT_EQ(resolve("/a", NAMEI_LOOKUP, FOLLOWLINK, &found), 0);
		EXPECT_EQ(found, N.at("A/a"));
		rootvnode = nullptr;
		EXPECT_EQ(resolve("/a", NAMEI_LOOKUP, FOLLOWLINK, &found), ENOENT);
		EXPECT_EQ(found, nullptr);
		rootvnode = rootA;
		set_dirs(rootA, rootA, nullptr);
	}

	// The path buffer stays with the caller only when asked to.
	for (u_long keep : {0ul, (u_long)KEEPNAME, (u_long)SAVESTART}) {
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | keep, UIO_SYSSPACE, "a/b", td);
		ASSERT_EQ(namei(&nd), 0) << keep;
		if (keep != 0) {
			EXPECT_TRUE(nd.ni_cnd.cn_flags & OWNSBUF) << keep;
			ASSERT_NE(nd.ni_cnd.cn_pnbuf, nullptr);
			EXPECT_STREQ(nd.ni_cnd.cn_pnbuf, "a/b");
		} else {
			EXPECT_FALSE(nd.ni_cnd.cn_flags & OWNSBUF);
			EXPECT_EQ(nd.ni_cnd.cn_pnbuf, nullptr);
		}
		NDFREE(&nd, 0);
		EXPECT_EQ(nd.ni_cnd.cn_pnbuf, nullptr);
	}

	// The same rows on the host, in a tree of the same shape.
	char tmpl[] = "/tmp/nameiXXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string top = tmpl;
	std::vector<std::string> made;
	for (auto &[label, n] : N) {
		if (label.rfind("A/", 0) != 0)
			continue;
		std::string p = top + label.substr(1);
		if (n->type == VDIR) {
			ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
		}
	}
	for (auto &[label, n] : N) {
		if (label.rfind("A/", 0) != 0 || n->type == VDIR)
			continue;
		std::string p = top + label.substr(1);
		if (n->type == VLNK) {
			std::string name = label.substr(2);
			if (links.count(name) && !links[name].empty()) {
				ASSERT_EQ(::symlink(links[name].c_str(), p.c_str()), 0) << p;
			}
		} else {
			FILE *fp = fopen(p.c_str(), "w");
			ASSERT_NE(fp, nullptr) << p;
			fclose(fp);
		}
		made.push_back(p);
	}
	ASSERT_EQ(chdir(top.c_str()), 0);
	for (const Row &r : rows) {
		if (!r.host || r.path.empty() || r.path[0] == '/' || r.path == "empty")
			continue;
		SCOPED_TRACE("host: " + r.path.substr(0, 60));
		struct stat st, want;
		int rc = (r.flags & FOLLOWLINK) ? stat(r.path.c_str(), &st)
						: lstat(r.path.c_str(), &st);
		if (r.error != 0) {
			// The host numbers these two differently (Linux: 36, 40).
			int want_errno = r.error == ENAMETOOLONG ? 36 : r.error == ELOOP ? 40 : r.error;
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(errno, want_errno);
			continue;
		}
		ASSERT_EQ(rc, 0);
		std::string wp = top + r.want.substr(1);
		ASSERT_EQ(lstat(wp.c_str(), &want), 0);
		EXPECT_EQ(st.st_ino, want.st_ino);
		if (r.flags & FOLLOWLINK) {
			char real[4096], wreal[4096];
			ASSERT_NE(realpath(r.path.c_str(), real), nullptr);
			ASSERT_NE(realpath(wp.c_str(), wreal), nullptr);
			EXPECT_STREQ(real, wreal);
		}
	}
	ASSERT_EQ(chdir("/"), 0);
	std::string rm = "rm -rf " + top;
	ASSERT_EQ(system(rm.c_str()), 0);
}

} // namespace

namespace {

extern "C" int lookup_shared;

TEST_F(Namei, LinkRefusalsLockTypesAndDoomedRoots)
{
	rootvnode = rootA;
	node *found;
	// A mount that follows no symbolic links refuses them, last component
	// or not; a link that is not followed is found as itself.
	A->mp->mnt_flag |= MF_NOSYMFOLLOW;
	EXPECT_EQ(resolve("l32", NAMEI_LOOKUP, FOLLOWLINK, &found), EACCES);
	EXPECT_EQ(resolve("toa/b", NAMEI_LOOKUP, 0, &found), EACCES);
	EXPECT_EQ(resolve("l33", NAMEI_LOOKUP, 0, &found), 0);
	EXPECT_EQ(found, N["A/l33"]);
	A->mp->mnt_flag &= ~MF_NOSYMFOLLOW;
	EXPECT_EQ(resolve("l32", NAMEI_LOOKUP, FOLLOWLINK, &found), 0);

	// The lock type the walk asks for: exclusive unless shared lookups are
	// on and the caller accepts a shared result (vnode locks here do not
	// share, so the request is what shows).
	struct Row {
		int shared;
		u_long flags;
		int want;
	} rows[] = {
	    {0, LOCKRESULT | SHAREDOK, LK_EXCLUSIVE},
	    {0, LOCKRESULT, LK_EXCLUSIVE},
	    {1, LOCKRESULT, LK_EXCLUSIVE},
	    {1, LOCKRESULT | SHAREDOK, LK_SHARED},
	    {0, 0, LK_EXCLUSIVE},
	    {1, 0, LK_SHARED},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.shared * 100 + (r.flags & SHAREDOK ? 10 : 0) + (r.flags & LOCKRESULT ? 1 : 0));
		lookup_shared = r.shared;
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, r.flags, UIO_SYSSPACE, "a/b/c", td);
		ASSERT_EQ(namei(&nd), 0);
		EXPECT_EQ(nd.ni_cnd.cn_lkflags, r.want);
		EXPECT_EQ(VOP_ISLOCKED(nd.ni_vp, td), (r.flags & LOCKRESULT) ? LK_EXCLUSIVE : 0);
		EXPECT_EQ((nd.ni_cnd.cn_flags & SHAREDOK) != 0, r.shared && (r.flags & SHAREDOK));
		NDFREE(&nd, 0);
	}
	lookup_shared = 0;

	// ".." out of a file-system root that a forced unmount doomed.
	struct vnode *b = vnode_of(B, B->root);
	set_dirs(b, rootA, nullptr);
	mtx_lock(&b->v_interlock);
	b->v_iflag |= VI_DOOMED;
	mtx_unlock(&b->v_interlock);
	EXPECT_EQ(resolve("../f", NAMEI_LOOKUP, FOLLOWLINK, &found), EBADF);
	mtx_lock(&b->v_interlock);
	b->v_iflag &= ~VI_DOOMED;
	mtx_unlock(&b->v_interlock);
	EXPECT_EQ(resolve("../f", NAMEI_LOOKUP, FOLLOWLINK, &found), 0);
	EXPECT_EQ(found, N["A/f"]);
	set_dirs(rootA, rootA, nullptr);
	vrele(b);
}

TEST_F(Namei, GiantIsHeldForTheCallerOnlyWhenAskedAndNeeded)
{
	struct Row {
		int mpsafe_mount;
		bool held;
	} rows[] = {{0, true}, {MKF_MPSAFE, false}};
	for (const Row &r : rows) {
		A->mp->mnt_kern_flag = (A->mp->mnt_kern_flag & ~MKF_MPSAFE) | r.mpsafe_mount;
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, CALLERMPSAFE, UIO_SYSSPACE, "a", td);
		ASSERT_EQ(namei(&nd), 0);
		EXPECT_EQ((nd.ni_cnd.cn_flags & GIANTTAKEN) != 0, r.held);
		EXPECT_EQ(mtx_owned(&Giant), r.held);
		vrele(nd.ni_vp);
		if (nd.ni_cnd.cn_flags & GIANTTAKEN)
			mtx_unlock(&Giant);
	}
	A->mp->mnt_kern_flag &= ~MKF_MPSAFE;
}

TEST_F(Namei, RelookupRepeatsTheLastStep)
{
	struct vnode *bv = vnode_of(A, N["A/a/b"]);
	char name[] = "c";
	struct componentname cn{};
	cn.cn_nameiop = NAMEI_LOOKUP;
	cn.cn_flags = LOCKRESULT;
	cn.cn_thread = td;
	cn.cn_cred = td->td_ucred;
	cn.cn_nameptr = name;
	cn.cn_namelen = 1;
	struct vnode *vp;
	vref(bv);  // relookup releases the directory it is given
	ASSERT_EQ(relookup(bv, &vp, &cn), 0);
	EXPECT_EQ(vp->v_data, N["A/a/b/c"]);
	EXPECT_EQ(VOP_ISLOCKED(vp, td), LK_EXCLUSIVE);
	vput(vp);
	// A name that may be created: no result, the directory kept locked.
	char fresh[] = "d";
	cn = {};
	cn.cn_nameiop = NAMEI_CREATE;
	cn.cn_flags = LOCKDIR | LASTCOMPONENT;
	cn.cn_thread = td;
	cn.cn_cred = td->td_ucred;
	cn.cn_nameptr = fresh;
	cn.cn_namelen = 1;
	vref(bv);
	ASSERT_EQ(relookup(bv, &vp, &cn), 0);
	EXPECT_EQ(vp, nullptr);
	EXPECT_EQ(VOP_ISLOCKED(bv, td), LK_EXCLUSIVE);
	vput(bv);
	// ".." is never looked up again.
	char dd[] = "..";
	cn.cn_nameptr = dd;
	cn.cn_namelen = 2;
	cn.cn_flags = DOTDOTNAME;
	cn.cn_nameiop = NAMEI_LOOKUP;
	vref(bv);
	try {
		relookup(bv, &vp, &cn);
		ADD_FAILURE();
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "relookup: lookup on dot-dot");
	}
	VOP_UNLOCK(bv, 0, td);
	vrele(bv);
	vrele(bv);
}

TEST_F(Namei, AlternatePathsUnderAPrefix)
{
	struct Row {
		const char *path;
		int create;
		int error;
		const char *buf;
	} rows[] = {
	    {"/s", 0, 0, "/r/s"},
	    {"/nope", 0, ENOENT, "/nope"},
	    {"s", 0, EINVAL, "s"},
	    {"/s/newfile", 1, 0, "/r/s/newfile"},
	    {"/nope/newfile", 1, ENOENT, "/nope/newfile"},
	    {"/", 0, ENOENT, "/"},  // the prefix itself: no alternate
	};
	for (const Row &r : rows) {
		char *buf = nullptr;
		EXPECT_EQ(kern_alternate_path(td, "/r", r.path, UIO_SYSSPACE, &buf, r.create),
			  r.error)
		    << r.path;
		ASSERT_NE(buf, nullptr);
		EXPECT_STREQ(buf, r.buf);
		free(buf, M_TEMP);
		EXPECT_FALSE(mtx_owned(&Giant));
	}
	std::string huge(1100, 'p');
	char *buf = reinterpret_cast<char *>(1);
	EXPECT_EQ(kern_alternate_path(td, huge.c_str(), "/s", UIO_SYSSPACE, &buf, 0), EINVAL);
	EXPECT_EQ(buf, nullptr);
}

} // namespace
