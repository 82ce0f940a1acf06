// The name cache: answers of directory lookups, positive (the vnode a
// name leads to) and negative (the name does not exist), and the reverse
// links that rebuild a vnode's path (vn_fullpath, __getcwd).

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "sys/syscall.h"

MALLOC_DEFINE(M_VFSCACHE, "vfscache", "VFS name cache entries");

#define NCF_WHITE 0x01
#define CACHE_PATH_CUTOFF 32     // longest name of the small zone

// One cached answer, linked three ways: by hash for lookups, on its directory's v_cache_src, and
// on either its target's v_cache_dst or ncneg. nc_vp decides which list nc_dst belongs to, so it
// must not change while the entry is linked.
struct namecache {
	LIST_ENTRY(namecache) nc_hash;
	LIST_ENTRY(namecache) nc_src;   // on its directory's list
	TAILQ_ENTRY(namecache) nc_dst;  // on its target's list, or ncneg
	struct vnode *nc_dvp;
	struct vnode *nc_vp;            // none for a negative entry
	u_char nc_flag;
	// A u_char holds lengths up to 255; the length also tells cache_free which zone the entry came
	// from.
	u_char nc_nlen;
	// Not NUL-terminated: just nc_nlen bytes are copied in, so readers must go by the length.
	char nc_name[];
};
// With 4-byte pointers the three links take 8 bytes each and the two vnode pointers 8 more, 32 in
// all; flag and length follow, so the name starts at 34.
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct namecache, nc_name) == 34);

// Counters the file systems' directory searches share with the cache.
struct nchstats {
	uint32_t ncs_goodhits;
	uint32_t ncs_neghits;
	uint32_t ncs_badhits;
	uint32_t ncs_falsehits;
	uint32_t ncs_miss;
	uint32_t ncs_long;
	uint32_t ncs_pass2;
	uint32_t ncs_2passes;
};
// Eight 4-byte counters. The struct is exported whole through sysctl, so a change of layout would
// show to its readers.
static_assert(sizeof(struct nchstats) == 32);

extern "C" {

// Guards the hash chains, ncneg, the counts of entries and the v_cache_src, v_cache_dst and v_dd
// fields of vnodes. It is taken before a vnode's interlock, as in cache_lookup.
struct mtx cache_lock;
MTX_SYSINIT(vfscache, &cache_lock, "Name Cache", MTX_DEF);
#define CACHE_LOCK() mtx_lock(&cache_lock)
#define CACHE_UNLOCK() mtx_unlock(&cache_lock)

static LIST_HEAD(nchashhead, namecache) * nchashtbl;
// Negative entries ordered by use: new and just-hit ones go to the tail, so the head is the one to
// evict.
static TAILQ_HEAD(, namecache) ncneg;
// A mask, not a count: hash & nchash picks the bucket, and the table has nchash + 1 of them.
static u_long nchash;
// cache_enter evicts one negative entry when numneg * ncnegfactor exceeds numcache. With 16, 7
// negatives among 100 entries give 112 > 100, so one goes; 6 among 99 give 96 and stay. In a
// nearly empty cache even a first negative entry goes at once (16 > 1). Zero turns eviction off.
u_long ncnegfactor = 16;
// numcachehv counts directories with at least one entry on v_cache_src, which are the ones the
// cache holds with vhold.
u_long numneg, numcache, numcachehv;
// Clearing this stops lookups and new entries but leaves existing entries in place; the purge
// functions ignore it, so those entries are still dropped when they must be.
int doingcache = 1;
int disablecwd, disablefullpath;
uma_zone_t cache_zone_small, cache_zone_large;
struct nchstats nchstats;

u_long numcalls, dothits, dotdothits, numchecks, nummiss, nummisszap;
u_long numposzaps, numposhits, numnegzaps, numneghits;
static u_int numfullpathcalls, numfullpathfail1, numfullpathfail2, numfullpathfail4,
    numfullpathfound;

static int vnsize = sizeof(struct vnode);
static int ncsize = sizeof(struct namecache);

SYSCTL_ULONG(_debug, OID_AUTO, nchash, CTLFLAG_RD, &nchash, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, ncnegfactor, CTLFLAG_RW, &ncnegfactor, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numneg, CTLFLAG_RD, &numneg, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numcache, CTLFLAG_RD, &numcache, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numcachehv, CTLFLAG_RD, &numcachehv, 0, "");
SYSCTL_INT(_debug, OID_AUTO, vfscache, CTLFLAG_RW, &doingcache, 0, "");
SYSCTL_INT(_debug, OID_AUTO, vnsize, CTLFLAG_RD, &vnsize, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ncsize, CTLFLAG_RD, &ncsize, 0, "");
SYSCTL_INT(_debug, OID_AUTO, disablecwd, CTLFLAG_RW, &disablecwd, 0,
	   "Disable the getcwd syscall");
SYSCTL_INT(_debug, OID_AUTO, disablefullpath, CTLFLAG_RW, &disablefullpath, 0,
	   "Disable the vn_fullpath function");

SYSCTL_NODE(_vfs, OID_AUTO, cache, CTLFLAG_RW, 0, "Name cache statistics");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numneg, CTLFLAG_RD, &numneg, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numcache, CTLFLAG_RD, &numcache, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numcalls, CTLFLAG_RD, &numcalls, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, dothits, CTLFLAG_RD, &dothits, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, dotdothits, CTLFLAG_RD, &dotdothits, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numchecks, CTLFLAG_RD, &numchecks, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, nummiss, CTLFLAG_RD, &nummiss, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, nummisszap, CTLFLAG_RD, &nummisszap, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numposzaps, CTLFLAG_RD, &numposzaps, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numposhits, CTLFLAG_RD, &numposhits, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numnegzaps, CTLFLAG_RD, &numnegzaps, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numneghits, CTLFLAG_RD, &numneghits, 0, "");
SYSCTL_OPAQUE(_vfs_cache, OID_AUTO, nchstats, CTLFLAG_RD, &nchstats, sizeof(nchstats),
	      "LU", "VFS cache effectiveness statistics");
SYSCTL_UINT(_vfs_cache, OID_AUTO, numfullpathcalls, CTLFLAG_RD, &numfullpathcalls, 0, "");
SYSCTL_UINT(_vfs_cache, OID_AUTO, numfullpathfail1, CTLFLAG_RD, &numfullpathfail1, 0, "");
SYSCTL_UINT(_vfs_cache, OID_AUTO, numfullpathfail2, CTLFLAG_RD, &numfullpathfail2, 0, "");
SYSCTL_UINT(_vfs_cache, OID_AUTO, numfullpathfail4, CTLFLAG_RD, &numfullpathfail4, 0, "");
SYSCTL_UINT(_vfs_cache, OID_AUTO, numfullpathfound, CTLFLAG_RD, &numfullpathfound, 0, "");

// The lock covers one chain at a time, so the sysctl handlers can copy out between calls without
// holding it; their totals are therefore no single snapshot of the table.
static int chain_length(u_long i)
{
	int n = 0;
	struct namecache *ncp;
	CACHE_LOCK();
	LIST_FOREACH(ncp, &nchashtbl[i], nc_hash)
		n++;
	CACHE_UNLOCK();
	return n;
}

static int sysctl_debug_hashstat_rawnchash(SYSCTL_HANDLER_ARGS)
{
	// A null oldptr asks just for the size needed: one int per bucket.
	if (req->oldptr == nullptr)
		return SYSCTL_OUT(req, nullptr, (nchash + 1) * sizeof(int));
	for (u_long i = 0; nchashtbl != nullptr && i <= nchash; i++) {
		int count = chain_length(i);
		int error = SYSCTL_OUT(req, &count, sizeof(count));
		if (error != 0)
			return error;
	}
	return 0;
}

static int sysctl_debug_hashstat_nchash(SYSCTL_HANDLER_ARGS)
{
	if (req->oldptr == nullptr)
		return SYSCTL_OUT(req, nullptr, 4 * sizeof(int));
	int n_nchash = (int)nchash + 1, used = 0, maxlength = 0;
	for (u_long i = 0; nchashtbl != nullptr && i <= nchash; i++) {
		int count = chain_length(i);
		if (count != 0)
			used++;
		if (count > maxlength)
			maxlength = count;
	}
	// The last value is the share of used buckets in hundredths of a percent: 300 of 1024 gives
	// 2929, or 29.29%. The 64-bit product matters because used * 10000 would overflow an int above
	// 214748 buckets.
	int out[4] = {n_nchash, used, maxlength, (int)((int64_t)used * 10000 / n_nchash)};
	return SYSCTL_OUT(req, out, sizeof(out));
}

SYSCTL_NODE(_debug, OID_AUTO, hashstat, CTLFLAG_RW, 0, "hash table stats");
SYSCTL_PROC(_debug_hashstat, OID_AUTO, rawnchash, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_debug_hashstat_rawnchash, "S,int", "nchash chain lengths");
SYSCTL_PROC(_debug_hashstat, OID_AUTO, nchash, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_debug_hashstat_nchash, "I", "nchash chain lengths");

// 32-bit FNV-1 over the name, then over the directory's address.
static uint32_t cache_hash(const char *name, long len, struct vnode *dvp)
{
	uint32_t hash = 33554467u;
	for (long i = 0; i < len; i++) {
		hash *= 16777619u;
		hash ^= (u_char)name[i];
	}
	// Mixing in the directory spreads equal names in different directories over the buckets. Just
	// the low 32 bits of the address count, lowest byte first; cache_lookup compares nc_dvp in
	// full.
	uint32_t addr = (uint32_t)(uintptr_t)dvp;
	for (int i = 0; i < 4; i++) {
		hash *= 16777619u;
		hash ^= (addr >> (8 * i)) & 0xff;
	}
	return hash;
}

// May sleep, so it must be called before CACHE_LOCK. A name of 32 bytes comes from the small zone,
// one of 33 from the large.
static struct namecache *cache_alloc(int len)
{
	uma_zone_t zone = len <= CACHE_PATH_CUTOFF ? cache_zone_small : cache_zone_large;
	return static_cast<struct namecache *>(uma_zalloc(zone, M_WAITOK));
}

// Chooses the zone from nc_nlen, which must still be the length given to cache_alloc, or the entry
// would return to the wrong zone.
static void cache_free(struct namecache *ncp)
{
	uma_zfree(ncp->nc_nlen <= CACHE_PATH_CUTOFF ? cache_zone_small : cache_zone_large, ncp);
}

// Under the lock.
static void cache_zap(struct namecache *ncp)
{
	struct vnode *dvp = nullptr;
	LIST_REMOVE(ncp, nc_hash);
	LIST_REMOVE(ncp, nc_src);
	// That was the directory's last entry, so the hold taken in cache_enter is due back. The
	// pointer is saved because ncp is freed before the vdrop.
	if (LIST_EMPTY(&ncp->nc_dvp->v_cache_src)) {
		dvp = ncp->nc_dvp;
		numcachehv--;
	}
	if (ncp->nc_vp != nullptr) {
		TAILQ_REMOVE(&ncp->nc_vp->v_cache_dst, ncp, nc_dst);
		// The vnode loses its parent link together with the name, even if other names still lead
		// to it; vn_fullpath1 and \"..\" lookups then treat the parent as unknown.
		ncp->nc_vp->v_dd = nullptr;
	} else {
		TAILQ_REMOVE(&ncneg, ncp, nc_dst);
		numneg--;
	}
	numcache--;
	cache_free(ncp);
	if (dvp != nullptr)
		vdrop(dvp);
}

// Returns 0 for a miss, -1 for a hit with *vpp referenced, and ENOENT for a negative hit. A miss
// leaves *vpp as the caller set it. Without CACHEENTRY a matching entry is zapped and reported as
// a miss.
int cache_lookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	struct thread *td = cnp->cn_thread;
	struct namecache *ncp;

	if (!doingcache) {
		// With the flag cleared, the search that follows the miss sees no request to cache its
		// result.
		cnp->cn_flags &= ~CACHEENTRY;
		return 0;
	}
retry:
	CACHE_LOCK();
	numcalls++;
	if (cnp->cn_nameptr[0] == '.' && cnp->cn_namelen == 1) {
		*vpp = dvp;
		dothits++;
		goto success;
	}
	// The parent comes from v_dd, not from the hash table; cache_enter makes no entries for \"..\"
	// either.
	if (cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.') {
		dotdothits++;
		if (dvp->v_dd == nullptr || !(cnp->cn_flags & CACHEENTRY)) {
			CACHE_UNLOCK();
			return 0;
		}
		*vpp = dvp->v_dd;
		goto success;
	}
	{
		uint32_t hash = cache_hash(cnp->cn_nameptr, cnp->cn_namelen, dvp);
		LIST_FOREACH(ncp, &nchashtbl[hash & nchash], nc_hash) {
			numchecks++;
			if (ncp->nc_dvp == dvp && ncp->nc_nlen == cnp->cn_namelen &&
			    bcmp(ncp->nc_name, cnp->cn_nameptr, ncp->nc_nlen) == 0)
				break;
		}
	}
	if (ncp == nullptr) {
		if (cnp->cn_flags & CACHEENTRY)
			nummiss++;
		else
			nummisszap++;
		nchstats.ncs_miss++;
		CACHE_UNLOCK();
		return 0;
	}
	if (ncp->nc_vp != nullptr) {
		// The caller is about to change the name: the entry goes.
		if (!(cnp->cn_flags & CACHEENTRY)) {
			numposzaps++;
			nchstats.ncs_badhits++;
			cache_zap(ncp);
			CACHE_UNLOCK();
			return 0;
		}
		numposhits++;
		nchstats.ncs_goodhits++;
		*vpp = ncp->nc_vp;
		goto success;
	}
	// A negative entry; a create must search and make the name, and so
	// must a caller about to change it (a rename's target: answered
	// ENOENT, a rename to a name looked up a moment ago would fail).
	if (cnp->cn_nameiop == NAMEI_CREATE || !(cnp->cn_flags & CACHEENTRY)) {
		numnegzaps++;
		nchstats.ncs_badhits++;
		cache_zap(ncp);
		CACHE_UNLOCK();
		return 0;
	}
	numneghits++;
	nchstats.ncs_neghits++;
	// Moving the entry to the tail marks it as recently used and keeps it from the next eviction.
	TAILQ_REMOVE(&ncneg, ncp, nc_dst);
	TAILQ_INSERT_TAIL(&ncneg, ncp, nc_dst);
	// Gives back the whiteout state that cache_enter saved from the original search.
	if (ncp->nc_flag & NCF_WHITE)
		cnp->cn_flags |= WHITEOUTFOUND;
	CACHE_UNLOCK();
	return ENOENT;

success:
	// The answer is the directory itself, so a reference is enough; going through vget would ask
	// for a lock on the very vnode the caller is working in.
	if (dvp == *vpp) {
		vref(dvp);
		CACHE_UNLOCK();
		return -1;
	}
	{
		struct vnode *vp = *vpp;
		// Parent before child: ".." lets go of the child's lock first.
		if (cnp->cn_flags & DOTDOTNAME)
			VOP_UNLOCK(dvp, 0, td);
		// The interlock is taken before the cache lock is dropped. The cache has no hold on a
		// target, so in a gap between the two the vnode could be purged and reused. vget takes
		// over the interlock through LK_INTERLOCK.
		mtx_lock(&vp->v_interlock);
		CACHE_UNLOCK();
		int error = vget(vp, cnp->cn_lkflags | LK_INTERLOCK, td);
		// The directory is locked again whether or not vget succeeded, so the caller and the retry
		// both find it as it was.
		if (cnp->cn_flags & DOTDOTNAME)
			vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		if (error == 0)
			return -1;
		*vpp = nullptr;
		// The whole search runs again, since the entry may be gone by now; numcalls and the hit
		// counters then count this lookup twice.
		goto retry;  // it was being reclaimed
	}
}

// Records that the name in dvp leads to vp, or does not exist when vp is null. No search for an
// existing entry of that name is made; a newer one sits nearer the head of its chain and is found
// first.
void cache_enter(struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
{
	if (!doingcache)
		return;
	if (cnp->cn_nameptr[0] == '.') {
		if (cnp->cn_namelen == 1)
			return;
		if (cnp->cn_namelen == 2 && cnp->cn_nameptr[1] == '.') {
			CACHE_LOCK();
			// v_dd is set just while some entry names dvp, because zapping such an entry is what
			// clears it. With no entry, a purge of the parent would not reach dvp and the pointer
			// would go stale.
			if (!TAILQ_EMPTY(&dvp->v_cache_dst))
				dvp->v_dd = vp;
			CACHE_UNLOCK();
			return;
		}
	}
	// Allocated before the lock is taken, as the allocation may sleep.
	struct namecache *ncp = cache_alloc((int)cnp->cn_namelen);
	CACHE_LOCK();
	numcache++;
	ncp->nc_flag = 0;
	if (vp == nullptr) {
		numneg++;
		if (cnp->cn_flags & WHITEOUTFOUND)
			ncp->nc_flag = NCF_WHITE;
	} else if (vp->v_type == VDIR)
		vp->v_dd = dvp;
	else
		vp->v_dd = nullptr;
	ncp->nc_vp = vp;
	ncp->nc_dvp = dvp;
	ncp->nc_nlen = (u_char)cnp->cn_namelen;
	bcopy(cnp->cn_nameptr, ncp->nc_name, (size_t)ncp->nc_nlen);
	uint32_t hash = cache_hash(cnp->cn_nameptr, cnp->cn_namelen, dvp);
	LIST_INSERT_HEAD(&nchashtbl[hash & nchash], ncp, nc_hash);
	// One hold per directory, taken with its first entry, however many follow. Targets get none,
	// so a vnode must go through cache_purge before it is reused.
	if (LIST_EMPTY(&dvp->v_cache_src)) {
		numcachehv++;
		vhold(dvp);
	}
	LIST_INSERT_HEAD(&dvp->v_cache_src, ncp, nc_src);
	if (vp != nullptr)
		TAILQ_INSERT_HEAD(&vp->v_cache_dst, ncp, nc_dst);
	else
		TAILQ_INSERT_TAIL(&ncneg, ncp, nc_dst);
	// Negative entries stay near 1/ncnegfactor of all: the oldest goes.
	if (numneg * ncnegfactor > numcache)
		cache_zap(TAILQ_FIRST(&ncneg));
	CACHE_UNLOCK();
}

// The large zone leaves room for NAME_MAX bytes of name. hashinit makes the bucket count a power
// of two and stores the mask in nchash, which hash & nchash relies on.
void nchinit(void *)
{
	TAILQ_INIT(&ncneg);
	cache_zone_small = uma_zcreate("S VFS Cache", sizeof(struct namecache) + CACHE_PATH_CUTOFF,
				       nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
				       UMA_ZONE_ZINIT);
	cache_zone_large = uma_zcreate("L VFS Cache", sizeof(struct namecache) + NAME_MAX,
				       nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
				       UMA_ZONE_ZINIT);
	nchashtbl = static_cast<nchashhead *>(hashinit((int)(desiredvnodes * 2), M_VFSCACHE,
						      &nchash));
}
SYSINIT(vfs_cache, SI_SUB_VFS, SI_ORDER_SECOND, nchinit, nullptr);

// Drops the names inside vp and the names leading to it. Each zap unlinks the head, so the loops
// end. Zapping the last entry of v_cache_src releases the cache's hold on vp, so the caller must
// keep vp alive itself.
void cache_purge(struct vnode *vp)
{
	if (nchashtbl == nullptr)
		return;  // nothing is cached before the cache exists
	CACHE_LOCK();
	while (!LIST_EMPTY(&vp->v_cache_src))
		cache_zap(LIST_FIRST(&vp->v_cache_src));
	while (!TAILQ_EMPTY(&vp->v_cache_dst))
		cache_zap(TAILQ_FIRST(&vp->v_cache_dst));
	vp->v_dd = nullptr;
	CACHE_UNLOCK();
}

// Drops the entries whose directory lies on mp. They are first moved to a private list through
// nc_hash, then zapped; cache_zap can unlink them there because LIST_REMOVE needs no list head.
void cache_purgevfs(struct mount *mp)
{
	struct nchashhead mplist;
	struct namecache *ncp, *nnp;

	LIST_INIT(&mplist);
	CACHE_LOCK();
	// The index is signed so that i >= 0 can fail after bucket 0.
	for (long i = (long)nchash; nchashtbl != nullptr && i >= 0; i--) {
		for (ncp = LIST_FIRST(&nchashtbl[i]); ncp != nullptr; ncp = nnp) {
			// Read before the entry moves, since the insertion into mplist overwrites its nc_hash
			// link.
			nnp = LIST_NEXT(ncp, nc_hash);
			if (ncp->nc_dvp->v_mount == mp) {
				LIST_REMOVE(ncp, nc_hash);
				LIST_INSERT_HEAD(&mplist, ncp, nc_hash);
			}
		}
	}
	while (!LIST_EMPTY(&mplist))
		cache_zap(LIST_FIRST(&mplist));
	CACHE_UNLOCK();
}

// Returns -1 if a subdirectory of vp is cached. Zero says just that none is cached, not that none
// exists.
int cache_leaf_test(struct vnode *vp)
{
	struct namecache *ncp;
	CACHE_LOCK();
	LIST_FOREACH(ncp, &vp->v_cache_src, nc_src) {
		if (ncp->nc_vp != nullptr && ncp->nc_vp->v_type == VDIR) {
			CACHE_UNLOCK();
			return -1;
		}
	}
	CACHE_UNLOCK();
	return 0;
}

int vfs_cache_lookup(struct vop_lookup_args *ap)
{
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;

	*ap->a_vpp = nullptr;
	if (dvp->v_type != VDIR)
		return ENOTDIR;
	if ((cnp->cn_flags & LASTCOMPONENT) && dvp->v_mount != nullptr &&
	    (dvp->v_mount->mnt_flag & MF_RDONLY) &&
	    (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME))
		return EROFS;
	// Search permission is checked before the cache is asked, so a cached name is no way around
	// it.
	int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, cnp->cn_thread);
	if (error != 0)
		return error;
	// Translates the three results: 0 sends the search to the file system, ENOENT passes through,
	// and -1, a hit, becomes 0.
	error = cache_lookup(dvp, ap->a_vpp, cnp);
	if (error == 0)
		return VOP_CACHEDLOOKUP(dvp, ap->a_vpp, cnp);
	if (error == ENOENT)
		return error;
	return 0;
}

// Copies a name in front of bp; false when the buffer start is reached.
static bool prepend_name(char **bpp, char *buf, const struct namecache *ncp)
{
	char *bp = *bpp;
	for (int i = ncp->nc_nlen - 1; i >= 0 && bp > buf; i--)
		*--bp = ncp->nc_name[i];
	*bpp = bp;
	if (bp == buf)
		return false;
	*--bp = '/';
	*bpp = bp;
	return true;
}

// Builds the path of vp backwards from the end of buf, up to rdir.
static int vn_fullpath1(struct thread *, struct vnode *vp, struct vnode *rdir, char *buf,
			char **retbuf, u_int buflen)
{
	char *bp = buf + buflen - 1;
	*bp = '\0';
	bool slash_prefixed = false;
	struct namecache *ncp;

	// Held for the whole climb, so no entry or directory on the way can be zapped. Names come from
	// the cache alone; a missing one ends the climb with an error instead of a disk search.
	CACHE_LOCK();
	numfullpathcalls++;
	if (vp->v_type != VDIR) {
		// A file with several names gets the one entered last, because cache_enter inserts at the
		// head.
		ncp = TAILQ_FIRST(&vp->v_cache_dst);
		if (ncp == nullptr) {
			numfullpathfail2++;
			CACHE_UNLOCK();
			return ENOENT;
		}
		if (!prepend_name(&bp, buf, ncp)) {
			numfullpathfail4++;
			CACHE_UNLOCK();
			return ENOMEM;
		}
		slash_prefixed = true;
		vp = ncp->nc_dvp;
	}
	while (vp != rdir && vp != rootvnode) {
		// The root of a mount has no name of its own; the climb goes on from the directory it
		// covers, whose name then stands in the path.
		if (vp->v_vflag & VV_ROOT) {
			if (vp->v_iflag & VI_DOOMED) {
				CACHE_UNLOCK();
				return EBADF;
			}
			// A root that covers nothing lies outside the process's tree.
			if (vp->v_mount == nullptr || vp->v_mount->mnt_vnodecovered == nullptr) {
				CACHE_UNLOCK();
				return ENOENT;
			}
			vp = vp->v_mount->mnt_vnodecovered;
			continue;
		}
		if (vp->v_dd == nullptr) {
			numfullpathfail1++;
			CACHE_UNLOCK();
			return ENOTDIR;
		}
		ncp = TAILQ_FIRST(&vp->v_cache_dst);
		if (ncp == nullptr) {
			numfullpathfail2++;
			CACHE_UNLOCK();
			return ENOENT;
		}
		if (!prepend_name(&bp, buf, ncp)) {
			numfullpathfail4++;
			CACHE_UNLOCK();
			return ENOMEM;
		}
		slash_prefixed = true;
		vp = ncp->nc_dvp;
	}
	// No name was added, so vp is the root itself and its path is a lone slash.
	if (!slash_prefixed) {
		if (bp == buf) {
			numfullpathfail4++;
			CACHE_UNLOCK();
			return ENOMEM;
		}
		*--bp = '/';
	}
	numfullpathfound++;
	CACHE_UNLOCK();
	*retbuf = bp;
	return 0;
}

// On success *retbuf points somewhere inside the buffer, so the caller must free *freebuf, with
// M_TEMP, and not *retbuf. On failure the buffer is freed here and *freebuf is left alone.
int vn_fullpath(struct thread *td, struct vnode *vn, char **retbuf, char **freebuf)
{
	if (disablefullpath)
		return ENODEV;
	if (vn == nullptr)
		return EINVAL;
	char *buf = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
	struct filedesc *fdp = td->td_proc->p_fd;
	mtx_lock(&Giant);
	// Keeps fd_rdir from changing during the climb. The order is Giant, the descriptor table, then
	// the cache lock.
	FILEDESC_LOCK(fdp);
	int error = vn_fullpath1(td, vn, fdp->fd_rdir, buf, retbuf, MAXPATHLEN);
	FILEDESC_UNLOCK(fdp);
	mtx_unlock(&Giant);
	if (error == 0)
		*freebuf = buf;
	else
		free(buf, M_TEMP);
	return error;
}

int kern___getcwd(struct thread *td, u_char *buf, enum uio_seg bufseg, u_int buflen)
{
	if (disablecwd)
		return ENODEV;
	// The shortest path, \"/\", needs two bytes with its NUL.
	if (buflen < 2)
		return EINVAL;
	if (buflen > MAXPATHLEN)
		buflen = MAXPATHLEN;
	char *tmpbuf = static_cast<char *>(malloc(buflen, M_TEMP, M_WAITOK));
	struct filedesc *fdp = td->td_proc->p_fd;
	char *bp;
	mtx_lock(&Giant);
	FILEDESC_LOCK(fdp);
	int error = vn_fullpath1(td, fdp->fd_cdir, fdp->fd_rdir, tmpbuf, &bp, buflen);
	FILEDESC_UNLOCK(fdp);
	mtx_unlock(&Giant);
	if (error == 0) {
		// The path ends at the last byte of tmpbuf, so len cannot exceed buflen. The copy comes
		// after the locks are dropped, since copyout may fault and sleep.
		size_t len = strlen(bp) + 1;
		if (bufseg == UIO_SYSSPACE)
			bcopy(bp, buf, len);
		else
			error = copyout(bp, buf, len);
	}
	free(tmpbuf, M_TEMP);
	return error;
}

struct __getcwd_args {
	u_char *buf;
	u_int buflen;
};

int __getcwd(struct thread *td, void *v)
{
	auto *uap = static_cast<struct __getcwd_args *>(v);
	return kern___getcwd(td, uap->buf, UIO_USERSPACE, uap->buflen);
}

static void getcwd_sysent(void *)
{
	sysent[SYS___getcwd] = {SYF_MPSAFE | 2, __getcwd, 0, 0, 0, 0};
}
SYSINIT(getcwd_sysent, SI_SUB_VFS, SI_ORDER_ANY, getcwd_sysent, nullptr);

} // extern "C"
