// Disk quotas: limits and usage of each user and group per UFS volume,
// kept in a quota file per type (the record of id N at 32 * N) and cached
// in core while in use. Charges warn at the soft limit, refuse at the hard
// limit or after the grace time, and changed records are written back.
// UFS itself calls none of this: its quota control answers EOPNOTSUPP and
// no allocation charges quotas.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufsmount.h"

// Each inode holds at most one referenced record per quota type in i_quota_recs, so a charge works
// on cached records without a lookup. dqget finds or loads a record by quota file, id and type,
// and dqrele returns the reference, writing a changed record before it goes on the free list.
// quotaon opens the file, fills the mount's tables and attaches records to vnodes open for
// writing; quotaoff detaches them, and only then may dqflush unhash that file's records.
// DQUOT_LOCKED covers a record's transfer to or from the file, and chk, setquota and setuse wait
// for it before they change counts.
MALLOC_DEFINE(M_DQUOT, "UFS quota", "UFS quota entries");

extern "C" {

const char *const quotatypes[] = {"user", "group", "undefined"};

int unprivileged_get_quota = 0;
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_get_quota, CTLFLAG_RW, &unprivileged_get_quota,
	   0, "Unprivileged processes may retrieve quotas for other uids and gids");

// A record with no references stays in its hash chain while it is also on the free list, so dqget
// can take it back without reading the file. dqhash is the index mask, hence also the highest
// bucket number.
static LIST_HEAD(dqhashhead, ufs_dquot) *dqhashtbl;
static u_long dqhash;
static TAILQ_HEAD(dqfreehead, ufs_dquot) dqfreelist = TAILQ_HEAD_INITIALIZER(dqfreelist);
// numdquot counts the records allocated so far; desireddquot is the number up to which dqalloc
// allocates before it reuses free ones.
u_long numdquot, desireddquot = 5;

static constexpr int MOUNT_QUOTA = 0x2000;
static constexpr int PINOD = 73;
static constexpr int PINOD_SYNC = 74;

// The per-mount tables hold two types; a type from a caller's request
// outside them would index past them.
static bool dq_type_ok(int type)
{
	return type >= 0 && type < MAXQUOTAS;
}

// The id is widened before the multiplication, so large ids do not wrap at 32 bits: id 134217728
// gives 4294967296.
int64_t dq_offset(u_long id)
{
	return (int64_t)id * (int64_t)sizeof(struct ufs_dqblk);
}

// Adding the id to the shifted vnode address puts consecutive ids of one quota file into
// consecutive buckets. The mask works because hashinit makes the table size a power of two.
static struct dqhashhead *dqbucket(struct vnode *vp, u_long id)
{
	return &dqhashtbl[(((intptr_t)vp >> 8) + id) & dqhash];
}

void dqinit(void)
{
	dqhashtbl = static_cast<struct dqhashhead *>(hashinit((int)desiredvnodes, M_DQUOT, &dqhash));
	TAILQ_INIT(&dqfreelist);
}

// Expects the quota files to be closed already: dqflush has then unhashed their records, which
// wait on the free list without references and are freed here.
void dquninit(void)
{
	hashdestroy(dqhashtbl, M_DQUOT, dqhash);
	dqhashtbl = nullptr;
	struct ufs_dquot *dq;
	while ((dq = TAILQ_FIRST(&dqfreelist)) != nullptr) {
		TAILQ_REMOVE(&dqfreelist, dq, dq_free_link);
		free(dq, M_DQUOT);
	}
	numdquot = 0;
	desireddquot = 5;
}

// Waits for the lock without taking it. The flag is tested again after each wakeup because another
// thread may have locked the record first, and DQUOT_WANTED is set again because the unlock
// cleared it.
static void dqwait(struct ufs_dquot *dq, int pri, const char *msg)
{
	while (dq->dq_flags & DQUOT_LOCKED) {
		dq->dq_flags |= DQUOT_WANTED;
		tsleep(dq, pri, msg, 0);
	}
}

static void dqunlock(struct ufs_dquot *dq)
{
	if (dq->dq_flags & DQUOT_WANTED)
		wakeup(dq);
	dq->dq_flags &= (uint16_t)~(DQUOT_LOCKED | DQUOT_WANTED);
}

// Gives null for a record that belongs to no mount, as after dqflush or a failed load.
static struct vnode *dqfile(struct ufs_dquot *dq)
{
	return dq->dq_mount != nullptr ? dq->dq_mount->um_quota_vnodes[dq->dq_type] : nullptr;
}

// The owner is told on the terminal it writes from.
static void dqwarn(struct ufs_inode *ip, struct ufs_dquot *dq, struct ucred *cred,
		   const char *fmt, const char *what)
{
	if (ip->i_owner_uid != cred->cr_uid)
		return;
	uprintf(fmt, ITOV(ip)->v_mount->mnt_stat.f_mntonname, quotatypes[dq->dq_type], what);
}

// One limit of one record: its hard and soft limits, count, grace end,
// grace period and warned flag.
struct dq_limit {
	// The limits are copies and 0 means no limit. cur and time point into the record, so a store
	// through them changes the cached record itself.
	uint32_t hard, soft, *cur, *time;
	int32_t grace;
	uint16_t warned;
	const char *full, *exceeded, *too_long;
};

// The record must still belong to a mount, as the grace period comes from its table. Each message
// format must take three strings, since dqwarn passes the mount point, the type name and a text
// whatever the format.
static struct dq_limit blocks_of(struct ufs_dquot *dq)
{
	return {dq->dq_limits.dqb_block_hard, dq->dq_limits.dqb_block_soft,
		&dq->dq_limits.dqb_cur_blocks, &dq->dq_limits.dqb_block_time,
		dq->dq_mount->um_quota_btime[dq->dq_type], DQUOT_BLOCKS_WARNED,
		"\n%s: write failed, %s disk limit reached\n%s", "disk quota exceeded",
		"disk quota exceeded for too long"};
}

static struct dq_limit inodes_of(struct ufs_dquot *dq)
{
	return {dq->dq_limits.dqb_inode_hard, dq->dq_limits.dqb_inode_soft,
		&dq->dq_limits.dqb_cur_inodes, &dq->dq_limits.dqb_inode_time,
		dq->dq_mount->um_quota_itime[dq->dq_type], DQUOT_INODES_WARNED,
		"\n%s: write failed, %s inode limit reached\n%s", "inode quota exceeded",
		"inode quota exceeded for too long"};
}

// Tests a charge without applying it; the count itself is changed later by chk. With a hard limit
// of 100 and a count of 95, a change of 4 gives 99 and passes, while 5 gives 100 and is refused,
// so the hard limit itself is never reached by a checked charge.
static int chkchg(struct ufs_inode *ip, struct ufs_dquot *dq, const struct dq_limit &l,
		  int64_t change, struct ucred *cred)
{
	int64_t n = (int64_t)*l.cur + change;
	if (l.hard != 0 && n >= (int64_t)l.hard) {
		// The flag keeps repeated failures from flooding the terminal. It is cleared when usage is
		// released in chk or found under the soft limit by rearm_warnings.
		if (!(dq->dq_flags & l.warned) && ip->i_owner_uid == cred->cr_uid) {
			dqwarn(ip, dq, cred, l.full, "");
			dq->dq_flags |= l.warned;
		}
		return EDQUOT;
	}
	if (l.soft != 0 && n >= (int64_t)l.soft) {
		// Only the charge that crosses the soft limit starts the clock. With a soft limit of 80,
		// going from 79 to 80 sets the end time, warns and passes; later charges find the count at
		// 80 or more and are held against that time.
		if (*l.cur < l.soft) {
			*l.time = (uint32_t)(time_second + l.grace);
			dqwarn(ip, dq, cred, "\n%s: warning, %s %s\n", l.exceeded);
			return 0;
		}
		if (time_second > (int64_t)*l.time) {
			if (!(dq->dq_flags & l.warned) && ip->i_owner_uid == cred->cr_uid) {
				dqwarn(ip, dq, cred, "\n%s: write failed, %s %s\n", l.too_long);
				dq->dq_flags |= l.warned;
			}
			return EDQUOT;
		}
	}
	return 0;
}

// The inode must have a record of this type, as it is used without a null test; chk skips empty
// slots before calling.
int chkdqchg(struct ufs_inode *ip, int64_t change, struct ucred *cred, int type)
{
	struct ufs_dquot *dq = ip->i_quota_recs[type];
	return chkchg(ip, dq, blocks_of(dq), change, cred);
}

int chkiqchg(struct ufs_inode *ip, int change, struct ucred *cred, int type)
{
	struct ufs_dquot *dq = ip->i_quota_recs[type];
	return chkchg(ip, dq, inodes_of(dq), change, cred);
}

// The shared body of chkdq and chkiq.
static int chk(struct ufs_inode *ip, int64_t change, struct ucred *cred, int flags, bool blocks)
{
	if (change == 0)
		return 0;
	const char *msg = blocks ? "chkdq1" : "chkiq1";
	// A release is not refused and cannot take the count below zero: a count of 10 with a change
	// of -15 becomes 0. Clearing the warned flag lets the next excess be reported again.
	if (change < 0) {
		for (int i = 0; i < MAXQUOTAS; i++) {
			struct ufs_dquot *dq = ip->i_quota_recs[i];
			if (dq == nullptr)
				continue;
			// dqsync clears DQUOT_MODIFIED after its write, so a change made during the write
			// would lose its mark and might not reach the file.
			dqwait(dq, PINOD, msg);
			struct dq_limit l = blocks ? blocks_of(dq) : inodes_of(dq);
			int64_t n = (int64_t)*l.cur + change;
			*l.cur = n >= 0 ? (uint32_t)n : 0;
			dq->dq_flags &= (uint16_t)~l.warned;
			dq->dq_flags |= DQUOT_MODIFIED;
		}
		return 0;
	}
	// Both types are checked before either count changes, so a refusal by the group quota leaves
	// the user's count as it was. FORCE and a privileged credential skip the check but are still
	// charged below.
	if (!(flags & FORCE) && suser_cred(cred, 0) != 0) {
		for (int i = 0; i < MAXQUOTAS; i++) {
			struct ufs_dquot *dq = ip->i_quota_recs[i];
			if (dq == nullptr)
				continue;
			int error = blocks ? chkdqchg(ip, change, cred, i) : chkiqchg(ip, (int)change, cred, i);
			if (error != 0)
				return error;
		}
	}
	for (int i = 0; i < MAXQUOTAS; i++) {
		struct ufs_dquot *dq = ip->i_quota_recs[i];
		if (dq == nullptr)
			continue;
		dqwait(dq, PINOD, blocks ? "chkdq2" : "chkiq2");
		struct dq_limit l = blocks ? blocks_of(dq) : inodes_of(dq);
		// The grace time is set here as well because forced and privileged charges did not pass
		// through chkchg. With no soft limit the first test fails, as an unsigned count is never
		// below 0.
		if (*l.cur < l.soft && (int64_t)*l.cur + change >= (int64_t)l.soft)
			*l.time = (uint32_t)(time_second + l.grace);
		*l.cur = (uint32_t)((int64_t)*l.cur + change);
		dq->dq_flags |= DQUOT_MODIFIED;
	}
	return 0;
}

// A positive change charges blocks and a negative one releases them. EDQUOT means that no count
// was changed.
int chkdq(struct ufs_inode *ip, int64_t change, struct ucred *cred, int flags)
{
	return chk(ip, change, cred, flags, true);
}

int chkiq(struct ufs_inode *ip, int change, struct ucred *cred, int flags)
{
	return chk(ip, change, cred, flags, false);
}

// One record's 32 bytes moved to or from the quota file.
static int dqio(struct ufs_dquot *dq, struct vnode *q, enum uio_rw rw, int *moved)
{
	struct iovec iov = {&dq->dq_limits, sizeof(struct ufs_dqblk)};
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = dq_offset(dq->dq_id);
	uio.uio_resid = (int)sizeof(struct ufs_dqblk);
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = rw;
	uio.uio_td = nullptr;
	// Quota file access uses the credential saved by quotaon, not that of the thread whose charge
	// caused it.
	struct ucred *cred = dq->dq_mount->um_quota_creds[dq->dq_type];
	// The quota file must be locked by the caller. A read past its end succeeds with all 32 bytes
	// left in uio_resid, so moved becomes 0.
	int error = rw == UIO_READ ? VOP_READ(q, &uio, 0, cred) : VOP_WRITE(q, &uio, 0, cred);
	*moved = (int)sizeof(struct ufs_dqblk) - (int)uio.uio_resid;
	return error;
}

// A record to use: a cached one, a new one while the cache may grow, or
// the oldest free one.
static int dqalloc(struct ufs_dquot **dqp)
{
	// The target grows only when no record is free. With 5 records allocated and all in use, it
	// goes from 5 to 10 and the next five requests can allocate; after that free records are
	// reused until they run out again.
	if (TAILQ_EMPTY(&dqfreelist) && numdquot < 2 * desiredvnodes)
		desireddquot += 5;
	if (numdquot < desireddquot) {
		*dqp = static_cast<struct ufs_dquot *>(
		    malloc(sizeof(struct ufs_dquot), M_DQUOT, M_WAITOK | M_ZERO));
		numdquot++;
		return 0;
	}
	struct ufs_dquot *dq = TAILQ_FIRST(&dqfreelist);
	if (dq == nullptr) {
		tablefull("dquot");
		*dqp = nullptr;
		return EUSERS;
	}
	// Reusing a record that is referenced or not yet written would corrupt a holder's data or lose
	// usage.
	if (dq->dq_refs != 0 || (dq->dq_flags & DQUOT_MODIFIED))
		panic("dqget: free dquot isn't");
	TAILQ_REMOVE(&dqfreelist, dq, dq_free_link);
	// A record without a mount has already left its hash chain, and removing it twice would
	// corrupt the list.
	if (dq->dq_mount != nullptr)
		LIST_REMOVE(dq, dq_hash_link);
	*dqp = dq;
	return 0;
}

// Returns the record with a reference that the caller must give back through dqrele. vp is the
// vnode the caller has locked, or null; when it is the quota file itself, the file is not locked a
// second time. EINVAL also tells that this quota type is off.
int dqget(struct vnode *vp, u_long id, struct ufs_mount *ump, int type, struct ufs_dquot **dqp)
{
	*dqp = nullptr;
	if (!dq_type_ok(type))
		return EINVAL;
	struct vnode *q = ump->um_quota_vnodes[type];
	// Refusing new references during a close lets quotaoff drain the records before dqflush, which
	// panics on one still referenced.
	if (q == nullptr || (ump->um_quota_flags[type] & QUOTA_CLOSING))
		return EINVAL;
	struct dqhashhead *dqh = dqbucket(q, id);
	struct ufs_dquot *dq;
	LIST_FOREACH(dq, dqh, dq_hash_link) {
		if (dq->dq_id != id || dqfile(dq) != q || dq->dq_type != type)
			continue;
		// An unreferenced record is on the free list and must leave it, or dqalloc could hand it
		// to another id while in use.
		if (dq->dq_refs == 0)
			TAILQ_REMOVE(&dqfreelist, dq, dq_free_link);
		dq->dq_refs++;
		*dqp = dq;
		return 0;
	}
	int error = dqalloc(&dq);
	if (error != 0)
		return error;
	struct thread *td = curthread;
	if (vp != q)
		vn_lock(q, LK_EXCLUSIVE | LK_RETRY, td);
	// The record is hashed and marked locked before the read, which may sleep: a request for the
	// same id then finds this record instead of loading a second copy, and dqwait holds back
	// changes until the limits are in.
	LIST_INSERT_HEAD(dqh, dq, dq_hash_link);
	dq->dq_refs++;
	dq->dq_flags = DQUOT_LOCKED;
	dq->dq_id = (uint32_t)id;
	dq->dq_mount = ump;
	dq->dq_type = (uint16_t)type;
	int moved;
	error = dqio(dq, q, UIO_READ, &moved);
	// The file has no data for an id past its end, so that id starts with no limits and no usage.
	if (error == 0 && moved == 0)
		bzero(&dq->dq_limits, sizeof(dq->dq_limits));
	if (vp != q)
		VOP_UNLOCK(q, 0, td);
	dqunlock(dq);
	dq->dq_flags = 0;
	// Unhashing the record and clearing its mount first means that nobody finds the unread
	// contents, and that dqrele only puts it on the free list.
	if (error != 0) {
		LIST_REMOVE(dq, dq_hash_link);
		dq->dq_mount = nullptr;
		dqrele(vp, dq);
		return error;
	}
	// Record 0 keeps grace periods in its time fields, so they are left alone. For other ids a
	// zero would count as a grace time long past; an id already over its soft limit gets a full
	// period instead.
	if (id != 0) {
		if (dq->dq_limits.dqb_block_time == 0)
			dq->dq_limits.dqb_block_time = (uint32_t)(time_second + ump->um_quota_btime[type]);
		if (dq->dq_limits.dqb_inode_time == 0)
			dq->dq_limits.dqb_inode_time = (uint32_t)(time_second + ump->um_quota_itime[type]);
	}
	*dqp = dq;
	return 0;
}

void dqrele(struct vnode *vp, struct ufs_dquot *dq)
{
	if (dq == nullptr)
		return;
	if (dq->dq_refs > 1) {
		dq->dq_refs--;
		return;
	}
	// The write comes before the last reference is dropped, so the record cannot be reused while
	// the write sleeps.
	if ((dq->dq_flags & DQUOT_MODIFIED) && dq->dq_mount != nullptr)
		(void)dqsync(vp, dq);
	// Another thread may have found the record in the hash during that sleep; it then stays off
	// the free list.
	if (--dq->dq_refs > 0)
		return;
	TAILQ_INSERT_TAIL(&dqfreelist, dq, dq_free_link);
}

// Writes a changed record back and does nothing for an unchanged one. As in dqget, vp tells
// whether the caller already holds the quota file's lock.
int dqsync(struct vnode *vp, struct ufs_dquot *dq)
{
	if (dq == nullptr)
		panic("dqsync: dquot");
	if (!(dq->dq_flags & DQUOT_MODIFIED))
		return 0;
	struct vnode *q = dqfile(dq);
	if (q == nullptr)
		panic("dqsync: file");
	struct thread *td = curthread;
	// Every return below must call vn_finished_secondary_write, and unlock the quota file if it
	// was locked here.
	struct mount *mp;
	(void)vn_start_secondary_write(q, &mp, VW_WAIT);
	if (vp != q)
		vn_lock(q, LK_EXCLUSIVE | LK_RETRY, td);
	while (dq->dq_flags & DQUOT_LOCKED) {
		dq->dq_flags |= DQUOT_WANTED;
		tsleep(dq, PINOD_SYNC, "dqsync", 0);
		// The thread that held the lock may have written this same change already.
		if (!(dq->dq_flags & DQUOT_MODIFIED)) {
			if (vp != q)
				VOP_UNLOCK(q, 0, td);
			vn_finished_secondary_write(mp);
			return 0;
		}
	}
	dq->dq_flags |= DQUOT_LOCKED;
	int moved;
	int error = dqio(dq, q, UIO_WRITE, &moved);
	if (error == 0 && moved != (int)sizeof(struct ufs_dqblk))
		error = EIO;
	if (dq->dq_flags & DQUOT_WANTED)
		wakeup(dq);
	// DQUOT_MODIFIED is cleared even after a failed write, because dqrele frees the record
	// regardless and dqalloc panics on a free record that still has it.
	dq->dq_flags &= (uint16_t)~(DQUOT_MODIFIED | DQUOT_LOCKED | DQUOT_WANTED);
	if (vp != q)
		VOP_UNLOCK(q, 0, td);
	vn_finished_secondary_write(mp);
	return error;
}

// Cuts the tie between a quota file and its cached records, all of which must be unreferenced.
// They stay on the free list without a mount, ready for dqalloc. The mount's table must still name
// the file, as dqfile compares against it.
void dqflush(struct vnode *vp)
{
	for (long i = (long)dqhash; i >= 0; i--) {
		struct ufs_dquot *dq, *next;
		for (dq = LIST_FIRST(&dqhashtbl[i]); dq != nullptr; dq = next) {
			next = LIST_NEXT(dq, dq_hash_link);
			if (dqfile(dq) != vp)
				continue;
			if (dq->dq_refs != 0)
				panic("dqflush: stray dquot");
			LIST_REMOVE(dq, dq_hash_link);
			dq->dq_mount = nullptr;
		}
	}
}

int getinoquota(struct ufs_inode *ip)
{
	struct ufs_mount *ump = ip->i_mount_rec;
	struct vnode *vp = ITOV(ip);
	// Indexed by quota type, in the same order as quotatypes.
	const u_long ids[MAXQUOTAS] = {ip->i_owner_uid, ip->i_owner_gid};
	for (int type = 0; type < MAXQUOTAS; type++) {
		// A filled slot already holds a reference, so repeated calls take no second one.
		if (ip->i_quota_recs[type] != nullptr)
			continue;
		int error = dqget(vp, ids[type], ump, type, &ip->i_quota_recs[type]);
		// EINVAL means that this type is not in use on the mount, which is no failure here; the
		// slot stays null.
		if (error != 0 && error != EINVAL)
			return error;
	}
	return 0;
}

// Runs fn over every vnode of the mount that has a type, locked; a vnode
// that cannot be taken restarts the walk. An error of fn ends it.
static int quota_walk(struct mount *mp, struct thread *td, bool restart_any,
		      int (*fn)(struct vnode *, void *), void *arg)
{
	struct vnode *vp, *mvp;
	int error = 0;
	// The mount lock is held at the top of each round and dropped around vget and fn, which may
	// sleep. The vnode's interlock, taken first and handed to vget, keeps the vnode from going
	// away in between.
	MNT_ILOCK(mp);
again:
	for (vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&vp->v_interlock);
		if (vp->v_type == VNON) {
			mtx_unlock(&vp->v_interlock);
			continue;
		}
		MNT_IUNLOCK(mp);
		int e = vget(vp, LK_EXCLUSIVE | LK_INTERLOCK, td);
		if (e != 0) {
			MNT_ILOCK(mp);
			// quotaon and quotaoff restart on any failure so that no vnode is missed, while qsync
			// skips a busy one and restarts only on ENOENT. A restart visits earlier vnodes again,
			// so fn must tolerate a second call.
			if (restart_any || e == ENOENT) {
				// The walk frees its marker only when it runs to the end, so leaving it early must
				// do so here.
				__mnt_vnode_markerfree(&mvp, mp);
				goto again;
			}
			continue;
		}
		error = fn(vp, arg);
		vput(vp);
		MNT_ILOCK(mp);
		if (error != 0) {
			__mnt_vnode_markerfree(&mvp, mp);
			break;
		}
	}
	MNT_IUNLOCK(mp);
	return error;
}

static int attach_quota(struct vnode *vp, void *)
{
	// Files not open for writing get no records from quotaon.
	if (vp->v_writecount == 0)
		return 0;
	return getinoquota(VTOI(vp));
}

struct detach_arg { int type; };

static int detach_quota(struct vnode *vp, void *arg)
{
	int type = static_cast<struct detach_arg *>(arg)->type;
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_dquot *dq = ip->i_quota_recs[type];
	// The slot is emptied first because dqrele may sleep in a write. It accepts null, so an inode
	// without a record of this type needs no test.
	ip->i_quota_recs[type] = nullptr;
	dqrele(vp, dq);
	return 0;
}

static int sync_quota(struct vnode *vp, void *)
{
	struct ufs_inode *ip = VTOI(vp);
	for (int i = 0; i < MAXQUOTAS; i++) {
		struct ufs_dquot *dq = ip->i_quota_recs[i];
		if (dq != nullptr && (dq->dq_flags & DQUOT_MODIFIED))
			(void)dqsync(vp, dq);
	}
	// Write errors are dropped so that one failing record does not end the walk for the rest.
	return 0;
}

static void set_vsystem(struct vnode *vp, bool on, struct thread *td)
{
	// v_vflag is changed under the exclusive vnode lock, so the caller must not hold that lock
	// already.
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (on)
		vp->v_vflag |= VV_SYSTEM;
	else
		vp->v_vflag &= ~VV_SYSTEM;
	VOP_UNLOCK(vp, 0, td);
}

int quotaon(struct thread *td, struct mount *mp, int type, void *fname)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	int error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
	if (error != 0)
		return error;
	if (!dq_type_ok(type))
		return EINVAL;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_USERSPACE, static_cast<const char *>(fname), td);
	int flags = FREAD | FWRITE;
	if ((error = vn_open(&nd, &flags, 0, -1)) != 0)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *vp = nd.ni_vp;
	// vn_open returns the vnode locked, but set_vsystem and dqget lock it themselves.
	VOP_UNLOCK(vp, 0, td);
	if (vp->v_type != VREG) {
		(void)vn_close(vp, FREAD | FWRITE, td->td_ucred, td);
		return EACCES;
	}
	// Turning quotas on twice replaces the file: the old one is detached and closed first.
	if (ump->um_quota_vnodes[type] != nullptr)
		(void)quotaoff(td, mp, type);
	ump->um_quota_flags[type] |= QUOTA_OPENING;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MOUNT_QUOTA;
	MNT_IUNLOCK(mp);
	set_vsystem(vp, true, td);
	ump->um_quota_vnodes[type] = vp;
	// This reference is held as long as quotas are on and dropped by quotaoff.
	ump->um_quota_creds[type] = crhold(td->td_ucred);
	ump->um_quota_btime[type] = MAX_DQ_TIME;
	ump->um_quota_itime[type] = MAX_IQ_TIME;
	struct ufs_dquot *dq;
	// The time fields of record 0 hold the grace periods for all ids: a block time of 604800 gives
	// seven days. Zero or a value that is negative as a signed number leaves the default in place.
	if (dqget(nullptr, 0, ump, type, &dq) == 0) {
		if ((int32_t)dq->dq_limits.dqb_block_time > 0)
			ump->um_quota_btime[type] = (int32_t)dq->dq_limits.dqb_block_time;
		if ((int32_t)dq->dq_limits.dqb_inode_time > 0)
			ump->um_quota_itime[type] = (int32_t)dq->dq_limits.dqb_inode_time;
		dqrele(nullptr, dq);
	}
	// Files already open for writing need records now. If one cannot be attached, quotaoff undoes
	// the whole start and the walk's error is returned.
	error = quota_walk(mp, td, true, attach_quota, nullptr);
	ump->um_quota_flags[type] &= (uint8_t)~QUOTA_OPENING;
	if (error != 0)
		(void)quotaoff(td, mp, type);
	return error;
}

// Returns 0 if the type is already off. The table entry is cleared only after the walk and
// dqflush, since both reach the quota file through it: the last release of a changed record writes
// to it.
int quotaoff(struct thread *td, struct mount *mp, int type)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	int error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
	if (error != 0)
		return error;
	if (!dq_type_ok(type))
		return EINVAL;
	struct vnode *qvp = ump->um_quota_vnodes[type];
	if (qvp == nullptr)
		return 0;
	ump->um_quota_flags[type] |= QUOTA_CLOSING;
	struct detach_arg arg = {type};
	(void)quota_walk(mp, td, true, detach_quota, &arg);
	dqflush(qvp);
	set_vsystem(qvp, false, td);
	error = vn_close(qvp, FREAD | FWRITE, td->td_ucred, td);
	ump->um_quota_vnodes[type] = nullptr;
	crfree(ump->um_quota_creds[type]);
	ump->um_quota_creds[type] = nullptr;
	ump->um_quota_flags[type] &= (uint8_t)~QUOTA_CLOSING;
	// The mount keeps its quota flag as long as the other type is still on.
	bool any = false;
	for (int i = 0; i < MAXQUOTAS; i++)
		any = any || ump->um_quota_vnodes[i] != nullptr;
	if (!any) {
		MNT_ILOCK(mp);
		mp->mnt_flag &= ~MOUNT_QUOTA;
		MNT_IUNLOCK(mp);
	}
	return error;
}

int getquota(struct thread *td, struct mount *mp, u_long id, int type, void *addr)
{
	struct ucred *cred = td->td_ucred;
	int error;
	switch (type) {
	case USRQUOTA:
		// Users may read their own record and groups they belong to; other ids need the sysctl or
		// privilege.
		if ((u_long)cred->cr_uid != id && !unprivileged_get_quota &&
		    (error = suser_cred(cred, SUSER_ALLOWJAIL)) != 0)
			return error;
		break;
	case GRPQUOTA:
		if (!groupmember((gid_t)id, cred) && !unprivileged_get_quota &&
		    (error = suser_cred(cred, SUSER_ALLOWJAIL)) != 0)
			return error;
		break;
	default:
		return EINVAL;
	}
	struct ufs_dquot *dq;
	if ((error = dqget(nullptr, id, VFSTOUFS(mp), type, &dq)) != 0)
		return error;
	error = copyout(&dq->dq_limits, addr, sizeof(struct ufs_dqblk));
	dqrele(nullptr, dq);
	return error;
}

// A soft limit reached by this change starts its grace time.
static void start_grace(uint32_t soft, uint32_t oldcur, uint32_t oldsoft, uint32_t cur,
			uint32_t *time, int32_t grace)
{
	// Starts the clock only when the new limit puts the id over for the first time. With a count
	// of 60, lowering the soft limit from 100 to 50 starts it; raising it from 40 to 50 does not,
	// as the id was already over and keeps its running time.
	if (soft != 0 && cur >= soft && (oldsoft == 0 || oldcur < oldsoft))
		*time = (uint32_t)(time_second + grace);
}

static void rearm_warnings(struct ufs_dquot *dq)
{
	if (dq->dq_limits.dqb_cur_blocks < dq->dq_limits.dqb_block_soft)
		dq->dq_flags &= (uint16_t)~DQUOT_BLOCKS_WARNED;
	if (dq->dq_limits.dqb_cur_inodes < dq->dq_limits.dqb_inode_soft)
		dq->dq_flags &= (uint16_t)~DQUOT_INODES_WARNED;
	dq->dq_flags |= DQUOT_MODIFIED;
}

// Only limits are taken from the caller. Usage comes from the record, and so do the grace times,
// except for id 0, whose time fields are the configurable periods.
int setquota(struct thread *td, struct mount *mp, u_long id, int type, void *addr)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	int error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
	if (error != 0)
		return error;
	struct ufs_dqblk newlim;
	if ((error = copyin(addr, &newlim, sizeof(newlim))) != 0)
		return error;
	struct ufs_dquot *dq;
	if ((error = dqget(nullptr, id, ump, type, &dq)) != 0)
		return error;
	// Waiting comes before the current values are read, so they are not taken while a load is
	// filling them.
	dqwait(dq, PINOD, "setqta");
	struct ufs_dqblk &cur = dq->dq_limits;
	newlim.dqb_cur_blocks = cur.dqb_cur_blocks;
	newlim.dqb_cur_inodes = cur.dqb_cur_inodes;
	if (id != 0) {
		newlim.dqb_block_time = cur.dqb_block_time;
		newlim.dqb_inode_time = cur.dqb_inode_time;
	}
	start_grace(newlim.dqb_block_soft, cur.dqb_cur_blocks, cur.dqb_block_soft,
		    newlim.dqb_cur_blocks, &newlim.dqb_block_time, ump->um_quota_btime[type]);
	start_grace(newlim.dqb_inode_soft, cur.dqb_cur_inodes, cur.dqb_inode_soft,
		    newlim.dqb_cur_inodes, &newlim.dqb_inode_time, ump->um_quota_itime[type]);
	cur = newlim;
	rearm_warnings(dq);
	// If this was the last reference, the change is written now; otherwise the record stays marked
	// for a later write.
	dqrele(nullptr, dq);
	return 0;
}

// The counterpart of setquota: only the two counts are taken from the caller, and limits stay.
// Raising a count from 40 to 60 over a soft limit of 50 starts the grace time just as a charge
// would.
int setuse(struct thread *td, struct mount *mp, u_long id, int type, void *addr)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	int error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
	if (error != 0)
		return error;
	struct ufs_dqblk usage;
	if ((error = copyin(addr, &usage, sizeof(usage))) != 0)
		return error;
	struct ufs_dquot *dq;
	if ((error = dqget(nullptr, id, ump, type, &dq)) != 0)
		return error;
	dqwait(dq, PINOD, "setuse");
	struct ufs_dqblk &cur = dq->dq_limits;
	if (cur.dqb_block_soft != 0 && cur.dqb_cur_blocks < cur.dqb_block_soft &&
	    usage.dqb_cur_blocks >= cur.dqb_block_soft)
		cur.dqb_block_time = (uint32_t)(time_second + ump->um_quota_btime[type]);
	if (cur.dqb_inode_soft != 0 && cur.dqb_cur_inodes < cur.dqb_inode_soft &&
	    usage.dqb_cur_inodes >= cur.dqb_inode_soft)
		cur.dqb_inode_time = (uint32_t)(time_second + ump->um_quota_itime[type]);
	cur.dqb_cur_blocks = usage.dqb_cur_blocks;
	cur.dqb_cur_inodes = usage.dqb_cur_inodes;
	rearm_warnings(dq);
	dqrele(nullptr, dq);
	return 0;
}

// Writes the changed records attached to inodes. Records without references need no visit, as
// dqrele wrote them when they were let go.
int qsync(struct mount *mp)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	bool any = false;
	for (int i = 0; i < MAXQUOTAS; i++)
		any = any || ump->um_quota_vnodes[i] != nullptr;
	if (!any)
		return 0;
	(void)quota_walk(mp, curthread, false, sync_quota, nullptr);
	return 0;
}

} // extern "C"
