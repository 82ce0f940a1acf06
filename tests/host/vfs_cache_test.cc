// The name cache under path lookup: what is entered and answered, negative
// entries and their share, the zones by name length, the switch, purging,
// and the path rebuilds of __getcwd.

#include "namei_fixture.h"

#include "vm/uma_int.h"

extern "C" {
extern u_long numneg, numcache, ncnegfactor, dothits, dotdothits, numposhits;
extern u_long nummiss, nummisszap, numposzaps;
extern int doingcache, disablecwd, disablefullpath;
extern uma_zone_t cache_zone_small, cache_zone_large;
}

namespace {

using testfs::node;

uint64_t allocs(uma_zone_t z)
{
	return z->uz_allocs + z->uz_cpu[0].uc_allocs;
}

uint64_t frees(uma_zone_t z)
{
	return z->uz_frees + z->uz_cpu[0].uc_frees;
}

struct Cache : NameiFixture {
	node *a = nullptr, *b = nullptr, *c = nullptr;

	void SetUp() override
	{
		NameiFixture::SetUp();
		a = testfs::mkdir(A, A->root, "a");
		b = testfs::mkdir(A, a, "b");
		c = testfs::mkfile(A, b, "c");
	}

	int look(const char *path, u_long op = NAMEI_LOOKUP, u_long flags = 0)
	{
		node *found;
		if (op != NAMEI_LOOKUP)
			flags |= LOCKDIR;
		return resolve(path, op, flags, &found);
	}

	std::pair<int, std::string> getcwd(u_int len)
	{
		std::string buf(len, '\0');
		int error = kern___getcwd(td, reinterpret_cast<u_char *>(&buf[0]), UIO_SYSSPACE, len);
		return {error, error == 0 ? std::string(buf.c_str()) : std::string()};
	}
};

TEST_F(Cache, RepeatedLookupsAreAnsweredWithoutTheFileSystem)
{
	ASSERT_EQ(look("a/b/c"), 0);
	int searches = A->lookups;
	u_long hits = numposhits, dd = dotdothits;
	ASSERT_EQ(look("a/b/c"), 0);
	EXPECT_EQ(A->lookups, searches);
	EXPECT_EQ(numposhits, hits + 3);
	// ".." of b was learnt when b was entered.
	node *found;
	ASSERT_EQ(resolve("a/b/..", NAMEI_LOOKUP, 0, &found), 0);
	EXPECT_EQ(found, a);
	EXPECT_EQ(A->lookups, searches);
	EXPECT_EQ(dotdothits, dd + 1);
}

TEST_F(Cache, DotIsNeverEnteredAndComesBackWithAReference)
{
	struct vnode *dvp = vnode_of(A, a);
	u_long entries = numcache, dots = dothits;
	int uses = vrefcnt(dvp);
	struct componentname cn{};
	char name[] = ".";
	cn.cn_nameptr = name;
	cn.cn_namelen = 1;
	cn.cn_thread = td;
	cn.cn_flags = CACHEENTRY;
	cache_enter(dvp, dvp, &cn);
	EXPECT_EQ(numcache, entries);
	struct vnode *vp = nullptr;
	EXPECT_EQ(cache_lookup(dvp, &vp, &cn), -1);
	EXPECT_EQ(vp, dvp);
	EXPECT_EQ(vrefcnt(dvp), uses + 1);
	EXPECT_EQ(dothits, dots + 1);
	vrele(vp);
	vrele(dvp);
}

TEST_F(Cache, NegativeEntriesAnswerLookupsAndGiveWayToCreate)
{
	// Enough positive entries that one negative one is within its share.
	for (int i = 0; i < 20; i++) {
		testfs::mkfile(A, a, ("f" + std::to_string(i)).c_str());
		ASSERT_EQ(look(("a/f" + std::to_string(i)).c_str()), 0);
	}
	u_long neg = numneg;
	EXPECT_EQ(look("a/nope"), ENOENT);
	EXPECT_EQ(numneg, neg + 1);
	int searches = A->lookups;
	EXPECT_EQ(look("a/nope"), ENOENT);
	EXPECT_EQ(A->lookups, searches);  // the negative entry answered
	// A create removes it and asks the file system, which may create.
	EXPECT_EQ(look("a/nope", NAMEI_CREATE), 0);
	EXPECT_EQ(numneg, neg);
	EXPECT_EQ(A->lookups, searches + 1);
}

TEST_F(Cache, ARenameTargetLooksPastANegativeEntry)
{
	for (int i = 0; i < 20; i++) {
		testfs::mkfile(A, a, ("f" + std::to_string(i)).c_str());
		ASSERT_EQ(look(("a/f" + std::to_string(i)).c_str()), 0);
	}
	u_long neg = numneg;
	EXPECT_EQ(look("a/nope"), ENOENT);
	EXPECT_EQ(numneg, neg + 1);
	int searches = A->lookups;
	// The target of a rename (the name is about to change, not cached):
	// the entry goes and the file system answers for the missing name.
	EXPECT_EQ(look("a/nope", NAMEI_RENAME, DONTCACHE | SAVESTART), 0);
	EXPECT_EQ(numneg, neg);
	EXPECT_EQ(A->lookups, searches + 1);
}

TEST_F(Cache, NegativeEntriesStayNearOneSixteenth)
{
	for (int i = 0; i < 64; i++)
		testfs::mkfile(A, a, ("f" + std::to_string(i)).c_str());
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(look(("a/f" + std::to_string(i)).c_str()), 0);
	// A positive count that 15 divides: a negative entry stays while the
	// negative ones times 16 do not exceed all entries, so n of them stay
	// exactly while 15 n <= the positives.
	for (int i = 64; (numcache - numneg) % 15 != 0; i++) {
		testfs::mkfile(A, a, ("f" + std::to_string(i)).c_str());
		ASSERT_EQ(look(("a/f" + std::to_string(i)).c_str()), 0);
	}
	u_long positives = numcache - numneg;
	for (int i = 0; i < 40; i++) {
		EXPECT_EQ(look(("a/missing" + std::to_string(i)).c_str()), ENOENT);
		EXPECT_LE(numneg * ncnegfactor, numcache);
	}
	EXPECT_GE(numneg + 1, numcache / ncnegfactor);
	EXPECT_EQ(numneg, positives / 15) << positives << " positive entries";
	// The youngest negative entries are the ones kept.
	int searches = A->lookups;
	EXPECT_EQ(look("a/missing39"), ENOENT);
	EXPECT_EQ(A->lookups, searches);
	EXPECT_EQ(look("a/missing0"), ENOENT);
	EXPECT_EQ(A->lookups, searches + 1);
}

TEST_F(Cache, NameLengthPicksTheZone)
{
	struct Row {
		size_t len;
		uma_zone_t zone;
	} rows[] = {{32, cache_zone_small}, {33, cache_zone_large}};
	for (const Row &r : rows) {
		std::string name(r.len, 'n');
		testfs::mkfile(A, a, name.c_str());
		uint64_t small = allocs(cache_zone_small), large = allocs(cache_zone_large);
		ASSERT_EQ(look(("a/" + name).c_str()), 0);
		// "a" may be entered too: its name is short.
		if (r.zone == cache_zone_large) {
			EXPECT_EQ(allocs(cache_zone_large), large + 1) << r.len;
		} else {
			EXPECT_GE(allocs(cache_zone_small), small + 1) << r.len;
			EXPECT_EQ(allocs(cache_zone_large), large) << r.len;
		}
		// The entry goes back to the zone it came from.
		small = frees(cache_zone_small);
		large = frees(cache_zone_large);
		struct vnode *av = vnode_of(A, a);
		cache_purge(av);
		vrele(av);
		if (r.zone == cache_zone_large) {
			EXPECT_EQ(frees(cache_zone_large), large + 1) << r.len;
		} else {
			EXPECT_GE(frees(cache_zone_small), small + 1) << r.len;
			EXPECT_EQ(frees(cache_zone_large), large) << r.len;
		}
	}
}

TEST_F(Cache, SwitchedOffEveryLookupMissesAndEntersNothing)
{
	doingcache = 0;
	u_long entries = numcache;
	int searches = A->lookups;
	EXPECT_EQ(look("a/b/c"), 0);
	EXPECT_EQ(look("a/b/c"), 0);
	EXPECT_EQ(look("a/nope"), ENOENT);
	doingcache = 1;
	EXPECT_EQ(numcache, entries);
	EXPECT_EQ(A->lookups, searches + 8);
}

TEST_F(Cache, ReclaimAndUnmountPurgeTheEntries)
{
	ASSERT_EQ(look("a/b/c"), 0);
	u_long entries = numcache;
	struct vnode *bv = vnode_of(A, b);
	vn_lock(bv, LK_EXCLUSIVE | LK_RETRY, td);
	vgone(bv);  // b named by one entry, directory of another
	VOP_UNLOCK(bv, 0, td);
	vrele(bv);
	EXPECT_EQ(numcache, entries - 2);

	// A second instance mounted on a: its entries go with it.
	testfs::fs *B = fresh();
	testfs::mkfile(B, B->root, "x");
	struct vnode *av = vnode_of(A, a);
	testfs::mount_fs(B, av, 0, "/a");
	vrele(av);
	entries = numcache;
	ASSERT_EQ(look("a/x"), 0);
	EXPECT_GT(numcache, entries);
	ASSERT_EQ(dounmount(B->mp, 0, td), 0);
	B->mp = nullptr;
	EXPECT_EQ(numcache, entries);
}

TEST_F(Cache, GetcwdRebuildsThePathOrSaysWhyNot)
{
	ASSERT_EQ(look("a/b"), 0);
	struct vnode *bv = vnode_of(A, b);
	set_dirs(bv, rootA, nullptr);
	vrele(bv);
	EXPECT_EQ(getcwd(64), std::make_pair(0, std::string("/a/b")));
	EXPECT_EQ(getcwd(5).first, 0);             // "/a/b" and its NUL
	EXPECT_EQ(getcwd(4).first, ENOMEM);
	EXPECT_EQ(getcwd(1).first, EINVAL);
	disablecwd = 1;
	EXPECT_EQ(getcwd(64).first, ENODEV);
	disablecwd = 0;

	// At the root: just the slash.
	set_dirs(rootA, rootA, nullptr);
	EXPECT_EQ(getcwd(2), std::make_pair(0, std::string("/")));

	// A directory reached without a lookup has no ".." learnt.
	node *d = testfs::mkdir(A, a, "d");
	struct vnode *dv = vnode_of(A, d);
	set_dirs(dv, rootA, nullptr);
	vrele(dv);
	EXPECT_EQ(getcwd(64).first, ENOTDIR);

	// Across a mount point, up to a chroot.
	testfs::fs *B = fresh();
	node *x = testfs::mkdir(B, B->root, "x");
	struct vnode *av = vnode_of(A, a);
	testfs::mount_fs(B, av, 0, "/a");
	vrele(av);
	set_dirs(rootA, rootA, nullptr);
	ASSERT_EQ(look("a/x"), 0);
	struct vnode *xv = vnode_of(B, x);
	set_dirs(xv, rootA, nullptr);
	EXPECT_EQ(getcwd(64), std::make_pair(0, std::string("/a/x")));
	char *path, *freebuf;
	ASSERT_EQ(vn_fullpath(td, xv, &path, &freebuf), 0);
	EXPECT_STREQ(path, "/a/x");
	free(freebuf, M_TEMP);
	vrele(xv);
	set_dirs(rootA, rootA, nullptr);
}

// The cache's own calls, by hand: what an entry is keyed by, what a hit
// that must not keep it does, the order negative entries are recycled in,
// whiteouts, and the ".." shortcut.
struct CacheCalls : Cache {
	struct componentname cn{};
	std::string name;
	struct componentname *of(const char *n, u_long flags, u_long op = NAMEI_LOOKUP)
	{
		name = n;
		cn = {};
		cn.cn_nameptr = &name[0];
		cn.cn_namelen = (long)name.size();
		cn.cn_thread = td;
		cn.cn_cred = td->td_ucred;
		cn.cn_flags = flags;
		cn.cn_nameiop = op;
		cn.cn_lkflags = LK_EXCLUSIVE;
		return &cn;
	}
	// cache_lookup's answer; a hit's vnode is released again.
	int ask(struct vnode *dvp, const char *n, u_long flags, struct vnode **hit = nullptr,
		u_long op = NAMEI_LOOKUP)
	{
		struct vnode *vp = nullptr;
		int r = cache_lookup(dvp, &vp, of(n, flags, op));
		if (hit != nullptr)
			*hit = vp;
		if (r == -1)
			vput(vp);
		return r;
	}
};

TEST_F(CacheCalls, EntriesAreKeyedByDirectoryAndGoWhenTheNameWillChange)
{
	struct vnode *da = vnode_of(A, a), *db = vnode_of(A, b);
	struct vnode *x = vnode_of(A, testfs::mkfile(A, a, "x"));
	cache_enter(da, x, of("x", CACHEENTRY));
	struct vnode *hit;
	EXPECT_EQ(ask(da, "x", CACHEENTRY, &hit), -1);
	EXPECT_EQ(hit, x);
	u_long miss = nummiss, zap = nummisszap, pz = numposzaps;
	EXPECT_EQ(ask(db, "x", CACHEENTRY), 0);  // the same name elsewhere
	EXPECT_EQ(nummiss, miss + 1);
	EXPECT_EQ(ask(da, "y", 0), 0);
	EXPECT_EQ(nummisszap, zap + 1);
	// A hit without the cache-entry flag removes the entry.
	EXPECT_EQ(ask(da, "x", 0), 0);
	EXPECT_EQ(numposzaps, pz + 1);
	EXPECT_EQ(ask(da, "x", CACHEENTRY), 0);
	// Switched off: a miss, and the caller told to enter nothing.
	doingcache = 0;
	of("x", CACHEENTRY);
	struct vnode *vp = nullptr;
	EXPECT_EQ(cache_lookup(da, &vp, &cn), 0);
	EXPECT_EQ(cn.cn_flags & CACHEENTRY, 0u);
	doingcache = 1;
	vrele(x);
	vrele(db);
	vrele(da);
}

TEST_F(CacheCalls, NegativeHitsAreRecycledLastAndKeepTheirWhiteout)
{
	struct vnode *da = vnode_of(A, a);
	u_long factor = ncnegfactor;
	ncnegfactor = 0;  // no recycling while they are made
	cache_enter(da, nullptr, of("n1", CACHEENTRY));
	cache_enter(da, nullptr, of("n2", CACHEENTRY));
	cache_enter(da, nullptr, of("w", CACHEENTRY | WHITEOUTFOUND));
	EXPECT_EQ(ask(da, "n1", CACHEENTRY), ENOENT);  // n1 is now the youngest
	EXPECT_EQ(cn.cn_flags & WHITEOUTFOUND, 0u);
	EXPECT_EQ(ask(da, "w", CACHEENTRY), ENOENT);
	EXPECT_NE(cn.cn_flags & WHITEOUTFOUND, 0u);
	EXPECT_EQ(ask(da, "n1", CACHEENTRY), ENOENT);
	// Over the limit: the next entry recycles the oldest, n2.
	ncnegfactor = 1ul << 20;
	cache_enter(da, nullptr, of("n3", CACHEENTRY));
	ncnegfactor = factor;
	EXPECT_EQ(ask(da, "n2", CACHEENTRY), 0);
	EXPECT_EQ(ask(da, "n1", CACHEENTRY), ENOENT);
	cache_purge(da);
	vrele(da);
}

TEST_F(CacheCalls, DotDotShortcutOnlyForNamedDirectories)
{
	struct vnode *da = vnode_of(A, a);
	struct vnode *dd = vnode_of(A, testfs::mkdir(A, a, "d"));
	// Nothing names d yet: its ".." is not learnt.
	cache_enter(dd, da, of("..", CACHEENTRY | DOTDOTNAME));
	EXPECT_EQ(dd->v_dd, nullptr);
	EXPECT_EQ(ask(dd, "..", CACHEENTRY), 0);
	// Entered under a, d's shortcut is a; a lookup without the
	// cache-entry flag does not use it.
	cache_enter(da, dd, of("d", CACHEENTRY));
	EXPECT_EQ(dd->v_dd, da);
	struct vnode *hit;
	EXPECT_EQ(ask(dd, "..", CACHEENTRY, &hit), -1);
	EXPECT_EQ(hit, da);
	EXPECT_EQ(ask(dd, "..", 0), 0);
	// Removing the entry that names d forgets it.
	EXPECT_EQ(ask(da, "d", 0), 0);
	EXPECT_EQ(dd->v_dd, nullptr);
	// A file has no shortcut, and a purge clears one.
	struct vnode *f = vnode_of(A, testfs::mkfile(A, a, "f"));
	f->v_dd = da;
	cache_enter(da, f, of("f", CACHEENTRY));
	EXPECT_EQ(f->v_dd, nullptr);
	dd->v_dd = da;
	cache_purge(dd);
	EXPECT_EQ(dd->v_dd, nullptr);
	cache_purge(f);
	vrele(f);
	vrele(dd);
	vrele(da);
}

TEST_F(CacheCalls, CachedLookupRefusalsAndFilePaths)
{
	// Removal on a read-only mount, and search permission, before the
	// cache is asked.
	ASSERT_EQ(look("a/b/c"), 0);
	A->mp->mnt_flag |= MF_RDONLY;
	EXPECT_EQ(look("a/b/c", NAMEI_DELETE), EROFS);
	EXPECT_EQ(look("a/b/c", NAMEI_RENAME), EROFS);
	EXPECT_EQ(look("a/b/c"), 0);
	A->mp->mnt_flag &= ~MF_RDONLY;
	u_short mode = b->mode;
	b->mode = 0600;
	td->td_ucred->cr_uid = 1001;
	EXPECT_EQ(look("a/b/c"), EACCES);
	td->td_ucred->cr_uid = 0;
	b->mode = mode;
	// A file's path comes from the entry that names it.
	struct vnode *cv = vnode_of(A, c);
	char *path, *freebuf;
	ASSERT_EQ(vn_fullpath(td, cv, &path, &freebuf), 0);
	EXPECT_STREQ(path, "/a/b/c");
	free(freebuf, M_TEMP);
	disablefullpath = 1;
	EXPECT_EQ(vn_fullpath(td, cv, &path, &freebuf), ENODEV);
	disablefullpath = 0;
	vrele(cv);
}

} // namespace
