// The vnode life cycle: allocation, use references and holds, inactivation,
// reclamation and the free list of unused vnodes.
//
// A use is always also a hold. A vnode with no holds is on the free list,
// unless it is doomed, in which case it is destroyed. Every change of a
// device vnode's use count is mirrored in its device's count.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/fcntl.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "sys/eventhandler.h"
#include "sys/kthread.h"
#include "sys/reboot.h"
#include "sys/sleepqueue.h"
#include "sys/timetc.h"
#include "sys/uio.h"
#include "vm/uma.h"
#include "vm/vm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vnode_pager.h"

#include <stdarg.h>

#define PVFS 80                  // sleep priority of vnode waits
#define FNONBLOCK_CLOSE 0x0004   // file flags of the close made by reclamation

extern "C" {

// Guards the free list, numvnodes, freevnodes and vnlruproc_sig. It is taken while a vnode
// interlock is held (vbusy, vfree, vdestroy), so code that holds it first, as vnlru_free does, may
// only try for an interlock.
struct mtx vnode_free_list_mtx;
static TAILQ_HEAD(freelst, vnode) vnode_free_list;
u_long numvnodes, freevnodes, desiredvnodes, wantfreevnodes;
// Flag and sleep channel in one. The first allocator over the limit sets it and wakes the daemon,
// later ones find it set and just sleep, and vnlru_proc clears it and wakes them on this address.
int vnlruproc_sig;
static uma_zone_t vnode_zone;
uma_zone_t vnodepoll_zone;
struct vattr va_null;

// Indexed by v_type, so the order must follow the vnode type values. VMARKER is the last entry,
// and vn_printf checks against it before indexing.
const char *const typename_[] = {"VNON", "VREG", "VDIR", "VBLK", "VCHR",
				 "VLNK", "VSOCK", "VFIFO", "VBAD", "VMARKER"};

SYSCTL_ULONG(_kern, KERN_MAXVNODES, maxvnodes, CTLFLAG_RW, &desiredvnodes, 0,
	     "Maximum number of vnodes");
SYSCTL_ULONG(_kern, OID_AUTO, minvnodes, CTLFLAG_RW, &wantfreevnodes, 0,
	     "Minimum number of vnodes (legacy)");
SYSCTL_ULONG(_vfs, OID_AUTO, numvnodes, CTLFLAG_RD, &numvnodes, 0, "");
SYSCTL_ULONG(_vfs, OID_AUTO, wantfreevnodes, CTLFLAG_RW, &wantfreevnodes, 0, "");
SYSCTL_ULONG(_vfs, OID_AUTO, freevnodes, CTLFLAG_RD, &freevnodes, 0, "");
// Chosen at boot only: mounts already made decide on Giant by it.
TUNABLE_INT("debug.mpsafevfs", &mpsafe_vfs);
SYSCTL_INT(_debug, OID_AUTO, mpsafevfs, CTLFLAG_RD, &mpsafe_vfs, 0,
	   "MPSAFE VFS");

void vntblinit(void *)
{
	// Two limits compete and the smaller wins: one from kernel memory, one from physical pages.
	// With 131072 pages and a maxproc of 1000, the page limit is 32768 + 1000 = 33768; if that is
	// the smaller, wantfreevnodes becomes 8442. A result over 100000 is cut to 100000.
	u_long kmem = (u_int)(2u * (u_int)vm_kmem_size) / 2000;
	u_long pages = cnt.v_page_count / 4 + maxproc;
	desiredvnodes = kmem < pages ? kmem : pages;
	if (desiredvnodes > 100000) {
		if (bootverbose)
			printf("Reducing kern.maxvnodes %lu -> %d\n", desiredvnodes, 100000);
		desiredvnodes = 100000;
	}
	wantfreevnodes = desiredvnodes / 4;
	mtx_init(&vnode_free_list_mtx, "vnode_free_list", nullptr, MTX_DEF);
	TAILQ_INIT(&vnode_free_list);
	// The free list mutex and queue above must exist before the first getnewvnode, which takes the
	// mutex before it allocates from this zone.
	vnode_zone = uma_zcreate("VNODE", sizeof(struct vnode), nullptr, nullptr,
				 nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_NOFREE);
	vnodepoll_zone = uma_zcreate("VNODEPOLL", sizeof(struct vpollinfo), nullptr,
				     nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
				     UMA_ZONE_NOFREE);
}
SYSINIT(vfs, SI_SUB_VFS, SI_ORDER_FIRST, vntblinit, nullptr);

// Indexed by the file type bits of a mode shifted down by 12. A regular file's 0100000 gives 8,
// which holds VREG; values with no type behind them give VNON.
const enum vtype iftovt_tab[16] = {
    VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON,
    VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD,
};
// The reverse of iftovt_tab, indexed by vnode type: VREG (1) gives 0100000, which leads back to
// VREG there. VNON and VMARKER have no mode bits and give 0.
const int vttoif_tab[10] = {
    0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0010000, 0170000, 0,
};

void vattr_null(struct vattr *vap)
{
	uint64_t filerev = vap->va_filerev;
	long spare = vap->va_spare;
	// Filling with 0xff leaves each integer field at -1, the usual mark for an attribute that is
	// not set. The type and the flag word are reset by hand, since all ones would be no valid type
	// and would switch every flag on. The revision and the spare field keep the values they had on
	// entry.
	memset(vap, 0xff, sizeof(*vap));
	vap->va_type = VNON;
	vap->va_vaflags = 0;
	vap->va_filerev = filerev;
	vap->va_spare = spare;
}

void vn_printf(struct vnode *vp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("%p: ", vp);
	printf("tag %s, type %s\n", vp->v_tag,
	       (u_int)vp->v_type <= VMARKER ? typename_[vp->v_type] : "?");
	printf("    usecount %d, writecount %d, refcount %d mountedhere %p\n", vp->v_usecount,
	       vp->v_writecount, vp->v_holdcnt, (void *)vp->v_mountedhere);
	// The bool tells which flag word the bit is tested in: true for v_iflag, false for v_vflag.
	// Bits not listed here are not printed.
	static const struct { bool iflag; int bit; const char *name; } names[] = {
	    {false, VV_ROOT, "VV_ROOT"},   {false, VV_TEXT, "VV_TEXT"},
	    {false, VV_SYSTEM, "VV_SYSTEM"}, {true, VI_DOOMED, "VI_DOOMED"},
	    {true, VI_FREE, "VI_FREE"},
	};
	printf("    flags (");
	const char *sep = "";
	for (const auto &n : names) {
		if (((n.iflag ? vp->v_iflag : vp->v_vflag) & n.bit) == 0)
			continue;
		printf("%s%s", sep, n.name);
		sep = "|";
	}
	printf(")\n");
	if (mtx_owned(&vp->v_interlock))
		printf(" VI_LOCKed");
	if (vp->v_object != nullptr)
		printf("    v_object %p ref %d pages %d\n", (void *)vp->v_object,
		       vp->v_object->ref_count, vp->v_object->resident_page_count);
	printf("    ");
	lockmgr_printinfo(vp->v_vnlock);
	printf("\n");
	if (vp->v_data != nullptr)
		VOP_PRINT(vp);
}

// ---- Mount membership -----------------------------------------------------

int insmntque(struct vnode *vp, struct mount *mp)
{
	// Each vnode on the list carries one reference on the mount, so the mount structure outlives
	// its vnodes. delmntque gives it back.
	vp->v_mount = mp;
	MNT_ILOCK(mp);
	mp->mnt_ref++;
	TAILQ_INSERT_TAIL(&mp->mnt_nvnodelist, vp, v_nmntvnodes);
	mp->mnt_nvnodelistsize++;
	MNT_IUNLOCK(mp);
	return 0;
}

// Undoes insmntque. A vnode without a mount is left alone, so a vnode created with a null mount
// can go through vgonel too. vfs_rel_locked is entered with the mount interlock held and nothing
// here unlocks it afterwards.
void delmntque(struct vnode *vp)
{
	struct mount *mp = vp->v_mount;
	if (mp == nullptr)
		return;
	MNT_ILOCK(mp);
	vp->v_mount = nullptr;
	TAILQ_REMOVE(&mp->mnt_nvnodelist, vp, v_nmntvnodes);
	mp->mnt_nvnodelistsize--;
	vfs_rel_locked(mp);
}

// ---- Allocation -----------------------------------------------------------

int getnewvnode(const char *tag, struct mount *mp, struct vop_vector *vops,
		struct vnode **vpp)
{
	mtx_lock(&vnode_free_list_mtx);
	// The caller lends its context to keep the free list at its size.
	if (freevnodes > wantfreevnodes)
		vnlru_free(1);
	// A soft limit: the allocator sleeps once, for a second at most, and then goes on whether or
	// not room was made. The sleep gives up vnode_free_list_mtx, so vnlru_proc can take it in the
	// meantime.
	if (numvnodes > desiredvnodes) {
		if (!vnlruproc_sig) {
			vnlruproc_sig = 1;
			if (vnlruproc != nullptr)
				wakeup(vnlruproc);
		}
		// "vnlru" wakes us once below its target; past a second the
		// limit gives way.
		msleep(&vnlruproc_sig, &vnode_free_list_mtx, PVFS, "vlruwk", hz);
	}
	// Counted before the allocation, while the mutex is still held. The allocation itself may
	// sleep and therefore comes after the unlock; with M_WAITOK there is no failure that would
	// have to take the count back.
	numvnodes++;
	mtx_unlock(&vnode_free_list_mtx);

	auto *vp = static_cast<struct vnode *>(uma_zalloc(vnode_zone, M_WAITOK | M_ZERO));
	vp->v_vnlock = &vp->v_lock;
	mtx_init(&vp->v_interlock, "vnode interlock", nullptr, MTX_DEF);
	lockinit(vp->v_vnlock, PVFS, tag, hz / 20 + 1, LK_NOSHARE);
	// The buffer object has no mutex of its own: BO_LOCK on it is the vnode interlock. brelvp
	// depends on this when it takes BO_LOCK and lets vdropl release it, and so does reassignbuf
	// when it changes bo_flag.
	vp->v_bufobj.bo_mtx = &vp->v_interlock;
	bufobj_init(&vp->v_bufobj, vp);
	vp->v_bufobj.bo_vnode = vp;
	LIST_INIT(&vp->v_cache_src);
	TAILQ_INIT(&vp->v_cache_dst);
	vp->v_type = VNON;
	vp->v_tag = tag;
	vp->v_op = vops;
	// A use includes a hold, so both counts start at 1. The new vnode is therefore not on the free
	// list, and a single vrele by the caller gives up both.
	vp->v_usecount = 1;
	vp->v_holdcnt = 1;
	vp->v_data = nullptr;
	if (mp != nullptr) {
		insmntque(vp, mp);
		vp->v_bufobj.bo_bsize = mp->mnt_stat.f_iosize;
		if (mp->mnt_kern_flag & MKF_NOEVENTS)
			vp->v_vflag |= VV_NOEVENTS;
	}
	*vpp = vp;
	return 0;
}

// ---- Counts ---------------------------------------------------------------

// A character device's use count follows its vnodes'.
static void dev_usecount(struct vnode *vp, int delta)
{
	// The device count moves by the same delta as v_usecount, so vcount can answer for a device
	// opened through several vnodes. This holds only if v_rdev and v_type stay the same between
	// the matching increment and decrement.
	if (vp->v_type == VCHR && vp->v_rdev != nullptr) {
		dev_lock();
		vp->v_rdev->si_usecount += delta;
		dev_unlock();
	}
}

// Adds a use together with its hold, interlock held. vholdl also takes the vnode off the free list
// if it was there.
static void v_incr_usecount(struct vnode *vp)
{
	vp->v_usecount++;
	vholdl(vp);
	dev_usecount(vp, 1);
}

// Turns a hold the caller already has into a use, so v_holdcnt does not move. vget needs this
// because it takes its hold before it sleeps for the vnode lock.
static void v_upgrade_usecount(struct vnode *vp)
{
	vp->v_usecount++;
	dev_usecount(vp, 1);
}

// Gives up the use but leaves its hold with the caller. The vnode then can't reach the free list
// or be destroyed while the caller still has to unlock it.
static void v_decr_useonly(struct vnode *vp)
{
	vp->v_usecount--;
	dev_usecount(vp, -1);
}

// Gives up the use and its hold. The interlock is released by vdropl, and the vnode may no longer
// exist on return.
static void v_decr_usecount(struct vnode *vp)
{
	v_decr_useonly(vp);
	vdropl(vp);
}

// Called with the interlock held and VI_FREE set. The flag, the list link and freevnodes change
// together under the mutex.
static void vbusy(struct vnode *vp)
{
	mtx_lock(&vnode_free_list_mtx);
	TAILQ_REMOVE(&vnode_free_list, vp, v_freelist);
	freevnodes--;
	vp->v_iflag &= ~VI_FREE;
	mtx_unlock(&vnode_free_list_mtx);
}

static void vfree(struct vnode *vp)
{
	mtx_lock(&vnode_free_list_mtx);
	// Unused vnodes join at the tail and vnlru_free takes from the head, so the vnode that has
	// been unused longest is reclaimed first.
	TAILQ_INSERT_TAIL(&vnode_free_list, vp, v_freelist);
	freevnodes++;
	vp->v_iflag |= VI_FREE;
	mtx_unlock(&vnode_free_list_mtx);
}

void destroy_vpollinfo(struct vpollinfo *vi);

// Entered with the interlock held, which it releases.
static void vdestroy(struct vnode *vp)
{
	mtx_lock(&vnode_free_list_mtx);
	numvnodes--;
	mtx_unlock(&vnode_free_list_mtx);
	mtx_unlock(&vp->v_interlock);
	if (vp->v_pollinfo != nullptr)
		destroy_vpollinfo(vp->v_pollinfo);
	lockdestroy(vp->v_vnlock);
	mtx_destroy(&vp->v_interlock);
	uma_zfree(vnode_zone, vp);
}

// Interlock held before and after. Raising the count from zero is allowed: that is how an unused
// vnode leaves the free list.
void vholdl(struct vnode *vp)
{
	vp->v_holdcnt++;
	if (vp->v_iflag & VI_FREE)
		vbusy(vp);
}

void vhold(struct vnode *vp)
{
	mtx_lock(&vp->v_interlock);
	vholdl(vp);
	mtx_unlock(&vp->v_interlock);
}

// Entered with the interlock held and releases it on each path. The last hold sends a doomed vnode
// to vdestroy and any other to the free list. The caller must not touch the vnode afterwards
// unless it has another hold.
void vdropl(struct vnode *vp)
{
	if (vp->v_holdcnt <= 0)
		panic("vdrop: holdcnt %d", vp->v_holdcnt);
	if (--vp->v_holdcnt == 0) {
		if (vp->v_iflag & VI_DOOMED) {
			vdestroy(vp);
			return;
		}
		vfree(vp);
	}
	mtx_unlock(&vp->v_interlock);
}

void vdrop(struct vnode *vp)
{
	mtx_lock(&vp->v_interlock);
	vdropl(vp);
}

void vref(struct vnode *vp)
{
	mtx_lock(&vp->v_interlock);
	v_incr_usecount(vp);
	mtx_unlock(&vp->v_interlock);
}

int vrefcnt(struct vnode *vp)
{
	mtx_lock(&vp->v_interlock);
	int n = vp->v_usecount;
	mtx_unlock(&vp->v_interlock);
	return n;
}

// ---- Locking (vn_lock is in vfs_vnops) -----------------------------------

void vinactive(struct vnode *vp, struct thread *td)
{
	// The interlock is dropped around VOP_INACTIVE, so the state is kept in flags. VI_INACTIVEDUE
	// is cleared first so that no one else runs the same inactivation. VI_INACTIVATING tells
	// vrele_last that a use taken and released by the file system inside the call must not start
	// another.
	vp->v_iflag |= VI_INACTIVATING;
	vp->v_iflag &= ~VI_INACTIVEDUE;
	mtx_unlock(&vp->v_interlock);
	VOP_INACTIVE(vp, td);
	mtx_lock(&vp->v_interlock);
	vp->v_iflag &= ~VI_INACTIVATING;
}

// Turns a vnode found through a list or cache into a used and, if asked, locked one. The order is
// hold, lock, use: the hold keeps the memory while vn_lock sleeps, and it becomes part of the use
// at the end. On failure the hold is dropped and no reference or lock remains.
int vget(struct vnode *vp, int flags, struct thread *td)
{
	bool inact = false;
	int want = flags & LK_TYPE_MASK;

	if (!(flags & LK_INTERLOCK))
		mtx_lock(&vp->v_interlock);
	// The last use was released, but its inactivation has not run yet. It needs the exclusive
	// lock, so the lock type is raised and the work is done here before the vnode is used again. A
	// caller that asked for a shared lock gets an exclusive one in this case. A caller that can't
	// wait gets EBUSY.
	if (vp->v_iflag & VI_INACTIVEDUE) {
		if (flags & LK_NOWAIT) {
			mtx_unlock(&vp->v_interlock);
			return EBUSY;
		}
		flags = (flags & ~LK_TYPE_MASK) | LK_EXCLUSIVE;
		inact = true;
	}
	// Lock type 0 asks for a reference only: vn_lock just tests for doom.
	// Taking the lock here would downgrade a caller's own exclusive hold.
	vholdl(vp);
	int error = vn_lock(vp, flags | LK_INTERLOCK, td);
	if (error != 0) {
		vdrop(vp);
		return error;
	}
	mtx_lock(&vp->v_interlock);
	v_upgrade_usecount(vp);
	if ((vp->v_iflag & VI_DOOMED) && !(flags & LK_RETRY))
		panic("vget: vn_lock failed to return ENOENT\n");
	// The flag is tested again because the interlock was given up during vn_lock, and another
	// thread may have run the inactivation meanwhile.
	if (inact && (vp->v_iflag & VI_INACTIVEDUE))
		vinactive(vp, td);
	mtx_unlock(&vp->v_interlock);
	// The caller asked for no lock, and one was taken only for the inactivation, so it is given
	// back.
	if (want == 0 && (flags & LK_TYPE_MASK) != 0)
		VOP_UNLOCK(vp, 0, td);
	return 0;
}

// The release of the last use, shared by vrele and vput.
static void vrele_last(struct vnode *vp, bool locked, const char *who)
{
	// Three cases by use count. Above 1, or at 1 while VI_INACTIVATING is set, it is a plain
	// decrement. Exactly 1 otherwise is the last use and leads to inactivation. Zero or less is a
	// counting error and panics. The interlock is held on entry and released on return, and the
	// vnode lock is given back if the caller had it.
	struct thread *td = curthread;

	if (vp->v_usecount > 1 ||
	    (vp->v_usecount == 1 && (vp->v_iflag & VI_INACTIVATING))) {
		// The test and the decrement under one interlock hold: two
		// releasers must not both see the other's use. The hold stays
		// until the vnode lock is given back.
		if (locked) {
			v_decr_useonly(vp);
			mtx_unlock(&vp->v_interlock);
			VOP_UNLOCK(vp, 0, td);
			vdrop(vp);
		} else {
			v_decr_usecount(vp);
		}
		return;
	}
	if (vp->v_usecount != 1) {
		vn_printf(vp, "%s: negative use count\n", who);
		panic("%s: negative use cnt", who);
	}
	// The use goes first and its hold stays, which keeps the vnode in memory through the lock
	// sleep. VI_INACTIVEDUE records the debt, so a vget or vgonel that gets in first can settle
	// it.
	v_decr_useonly(vp);
	vp->v_iflag |= VI_INACTIVEDUE;
	int error;
	if (!locked) {
		error = vn_lock(vp, LK_EXCLUSIVE | LK_INTERLOCK | LK_RETRY, td);
		// vn_lock took over the interlock and released it, so it is taken again for the flag tests
		// below. The branch with an exclusive lock already held never lets go of it.
		mtx_lock(&vp->v_interlock);
	} else if (VOP_ISLOCKED(vp, td) != LK_EXCLUSIVE) {
		error = VOP_LOCK(vp, LK_EXCLUPGRADE | LK_NOWAIT | LK_INTERLOCK, td);
		mtx_lock(&vp->v_interlock);
	} else
		error = 0;
	// Someone gained a use while the interlock was free, so the vnode is active again and
	// inactivation is no longer due. That user's own last release will start it anew.
	if (vp->v_usecount > 0)
		vp->v_iflag &= ~VI_INACTIVEDUE;
	// Without the lock the inactivation is skipped and VI_INACTIVEDUE stays set. The next vget or
	// vgonel of this vnode then does the work.
	if (error == 0) {
		if (vp->v_iflag & VI_INACTIVEDUE)
			vinactive(vp, td);
		mtx_unlock(&vp->v_interlock);
		VOP_UNLOCK(vp, 0, td);
		mtx_lock(&vp->v_interlock);
	}
	// Ends the hold that belonged to the released use and gives up the interlock. With no other
	// holds, the vnode now goes to the free list or, if doomed, is destroyed.
	vdropl(vp);
}

// Releases a use without holding the vnode lock. For the last use it may sleep for that lock, so
// the caller must not hold mutexes here.
void vrele(struct vnode *vp)
{
	KASSERT(vp != nullptr, ("vrele: null vp"));
	mtx_lock(&vp->v_interlock);
	vrele_last(vp, false, "vrele");
}

// Releases a use and the vnode lock together. The lock must be held by the caller, shared or
// exclusive; a shared one is upgraded without waiting when inactivation is due.
void vput(struct vnode *vp)
{
	KASSERT(vp != nullptr, ("vput: null vp"));
	mtx_lock(&vp->v_interlock);
	vrele_last(vp, true, "vput");
}

// ---- Reclamation ----------------------------------------------------------

// ---- Buffer lists -----------------------------------------------------------
//
// A buffer object keeps its clean and its dirty buffers each in a queue in
// key order and a splay tree over the same buffers. The key is the logical
// block, then the background-copy bit: a copy follows its regular buffer.

int reassignbufcalls;
SYSCTL_INT(_vfs, OID_AUTO, reassignbufcalls, CTLFLAG_RW, &reassignbufcalls, 0, "");

// The syncer's wheel: buffer objects with dirty buffers, by second.
struct mtx sync_mtx;
// Counts the buffer objects on the wheel, syncer vnodes included. It changes under sync_mtx
// together with the list links.
int syncer_worklist_len;
int syncer_maxdelay = 32;
int filedelay = 30, dirdelay = 29, metadelay = 28;
static int syncer_delayno;
static u_long syncer_mask;
LIST_HEAD(synclist, bufobj);
static struct synclist *syncer_workitem_pending;
SYSCTL_INT(_kern, OID_AUTO, filedelay, CTLFLAG_RW, &filedelay, 0, "");
SYSCTL_INT(_kern, OID_AUTO, dirdelay, CTLFLAG_RW, &dirdelay, 0, "");
SYSCTL_INT(_kern, OID_AUTO, metadelay, CTLFLAG_RW, &metadelay, 0, "");

// Sets the wheel up on first need, since a mount can queue its syncer vnode before the daemon has
// started. hashinit makes a power-of-two table, so a slot is found by masking; syncer_maxdelay is
// then set to the real size, 32 slots with mask 31 by default.
static void syncer_wheel_init()
{
	if (syncer_workitem_pending != nullptr)
		return;
	mtx_init(&sync_mtx, "Syncer mtx", nullptr, MTX_DEF);
	syncer_workitem_pending = static_cast<struct synclist *>(
	    hashinit(syncer_maxdelay, M_TEMP, &syncer_mask));
	syncer_maxdelay = (int)syncer_mask + 1;
}

// Queues an object, or moves it if it is already queued. The caller holds the object's lock, which
// protects bo_flag; sync_mtx protects the links and the length. The order is object lock, then
// sync_mtx.
void vn_syncer_add_to_worklist(struct bufobj *bo, int delay)
{
	syncer_wheel_init();
	mtx_lock(&sync_mtx);
	if (bo->bo_flag & BO_ONWORKLST) {
		LIST_REMOVE(bo, bo_synclist);
	} else {
		bo->bo_flag |= BO_ONWORKLST;
		syncer_worklist_len++;
	}
	// A delay of a full turn would land on the slot the hand is on now. With 32 slots the limit is
	// 30: from hand position 10, a delay of 30 gives (10 + 30) & 31 = 8, which the hand reaches 30
	// steps later.
	if (delay > syncer_maxdelay - 2)
		delay = syncer_maxdelay - 2;
	int slot = (syncer_delayno + delay) & (int)syncer_mask;
	LIST_INSERT_HEAD(&syncer_workitem_pending[slot], bo, bo_synclist);
	mtx_unlock(&sync_mtx);
}

// Takes a buffer object off the wheel (its lock held).
void vn_syncer_remove_from_worklist(struct bufobj *bo)
{
	if ((bo->bo_flag & BO_ONWORKLST) == 0)
		return;
	mtx_lock(&sync_mtx);
	LIST_REMOVE(bo, bo_synclist);
	syncer_worklist_len--;
	mtx_unlock(&sync_mtx);
	bo->bo_flag &= ~BO_ONWORKLST;
}

// ---- The syncer --------------------------------------------------------------
// Once a second the "syncer" takes the wheel's next slot and writes what
// waits in it; each writable mount's syncer vnode comes round every
// syncdelay seconds to flush the file system's own metadata and pages.

#define SYNCER_RUNNING 0
// SYNCER_SHUTTING_DOWN runs through the slots that hold work without waiting out their delay.
// SYNCER_FINAL_DELAY adds a few more passes after the wheel has run empty, and goes back to
// shutting down if new work shows up.
#define SYNCER_SHUTTING_DOWN 1
#define SYNCER_FINAL_DELAY 2
#define SYNCER_FINAL_PASSES 4

extern "C" int lbolt; // woken once a second
static int syncdelay = 30;
// Syncer vnodes put themselves back on the wheel each time they run, so the wheel's length does
// not reach zero while file systems are mounted writable. Subtracting this count leaves the vnodes
// that really wait to be written.
static int sync_vnode_count;
static int syncer_state;
// The number of wheel slots the daemon is to process without sleeping in between. speedup_syncer
// raises it, each pass uses up one, and sync_mtx protects it.
static int rushjob;
static int stat_rush_requests;
static int syncer_final_wait; // channel of the final delay's sleeps
struct proc *updateproc;
SYSCTL_INT(_debug, OID_AUTO, rush_requests, CTLFLAG_RW, &stat_rush_requests, 0, "");

static int sysctl_vfs_worklist_len(SYSCTL_HANDLER_ARGS)
{
	mtx_lock(&sync_mtx);
	int len = syncer_worklist_len - sync_vnode_count;
	mtx_unlock(&sync_mtx);
	return sysctl_handle_int(oidp, &len, 0, req);
}
SYSCTL_PROC(_vfs, OID_AUTO, worklist_len, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_vfs_worklist_len, "I", "Syncer thread worklist length");

static struct vnode *bo_vnode(struct bufobj *bo)
{
	// Works only because the buffer objects on the wheel are embedded in vnodes. An object
	// allocated on its own must not be queued there.
	return reinterpret_cast<struct vnode *>(reinterpret_cast<char *>(bo) -
						offsetof(struct vnode, v_bufobj));
}

// Writes one wheel entry, sync_mtx held (dropped meanwhile); 1 when the
// vnode was busy and is to be tried again in a second.
static int sync_vnode(struct bufobj *bo, struct thread *td)
{
	struct vnode *vp = bo_vnode(bo);
	// The usual order is interlock, then sync_mtx. Here sync_mtx is already held, so the interlock
	// may only be tried for; waiting could deadlock with a thread in vn_syncer_add_to_worklist.
	if (VOP_ISLOCKED(vp, nullptr) != 0 || !mtx_trylock(&vp->v_interlock))
		return 1;
	// The hold must be in place before sync_mtx is dropped. Until then the list entry is what ties
	// the object to the wheel, and afterwards it may leave the wheel at any moment.
	vholdl(vp);
	mtx_unlock(&sync_mtx);
	mtx_unlock(&vp->v_interlock);
	struct mount *mp = nullptr;
	if (vn_start_write(vp, &mp, VW_NOWAIT) != 0) {
		vdrop(vp);
		mtx_lock(&sync_mtx);
		return 1;
	}
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	(void)VOP_FSYNC(vp, MNT_LAZY, td);
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	mtx_lock(&vp->v_interlock);
	// Still queued means dirty buffers remain or the entry was put back. Moving it syncdelay ahead
	// takes it out of the current slot, without which the loop in sched_sync would find the same
	// entry again.
	if (bo->bo_flag & BO_ONWORKLST)
		vn_syncer_add_to_worklist(bo, syncdelay);
	vdropl(vp);
	mtx_lock(&sync_mtx);
	return 0;
}

static void syncer_shutdown(void *arg, int howto);

// Picks the slot of this pass; with sync_mtx held. Once shutting down,
// empty slots are passed over, and a whole turn without work starts the
// final delay; with nothing on the wheel at all that turn is over at
// once (passing over its slots a quarter second each took eight seconds
// of every reboot).
static struct synclist *syncer_next_slot(int net, int last_work_seen, int *final_passes,
					 struct synclist **nextp)
{
	struct synclist *slp;
	// Only syncer vnodes at most were left when net is 0; with the length also 0 there is nothing
	// to turn the wheel for.
	if (syncer_state == SYNCER_SHUTTING_DOWN && net == 0 && syncer_worklist_len == 0) {
		syncer_state = SYNCER_FINAL_DELAY;
		*final_passes = SYNCER_FINAL_PASSES;
	}
	do {
		slp = &syncer_workitem_pending[syncer_delayno];
		if (++syncer_delayno == syncer_maxdelay)
			syncer_delayno = 0;
		*nextp = &syncer_workitem_pending[syncer_delayno];
		// syncer_delayno has already moved on here. Meeting last_work_seen again means the hand
		// has gone once round since the last pass that had work.
		if (syncer_state == SYNCER_SHUTTING_DOWN && net == 0 &&
		    last_work_seen == syncer_delayno) {
			syncer_state = SYNCER_FINAL_DELAY;
			*final_passes = SYNCER_FINAL_PASSES;
		}
	} while (syncer_state != SYNCER_RUNNING && LIST_EMPTY(slp) && syncer_worklist_len > 0);
	return slp;
}

// Each pass takes one slot, writes its entries and then sleeps. The state set by syncer_shutdown
// and the rushjob credit decide how long: not at all, a quarter second, or until the next second.
static void sched_sync(void)
{
	struct thread *td = curthread;
	int last_work_seen = 0, final_passes = 0;
	bool first_print = true;
	mtx_lock(&Giant);
	syncer_wheel_init();
	mtx_lock(&sync_mtx);
	syncer_state = SYNCER_RUNNING;
	mtx_unlock(&sync_mtx);
	int32_t last = time_second;
	td->td_pflags |= THREAD_NO_RUNNING_BUF;
	EVENTHANDLER_REGISTER(shutdown_pre_sync, syncer_shutdown, td->td_proc, SHUTDOWN_PRI_LAST);
	for (;;) {
		mtx_lock(&sync_mtx);
		// The daemon answers the suspension request only after the final passes are used up, so
		// kproc_shutdown in syncer_shutdown waits until the wheel has been drained. sync_mtx is
		// released first because the check can sleep.
		if (syncer_state == SYNCER_FINAL_DELAY && final_passes == 0) {
			mtx_unlock(&sync_mtx);
			kthread_suspend_check(td->td_proc);
			mtx_lock(&sync_mtx);
		}
		int net = syncer_worklist_len - sync_vnode_count;
		if (syncer_state != SYNCER_RUNNING && time_second != last) {
			if (first_print) {
				printf("\nSyncing disks, vnodes remaining...");
				first_print = false;
			}
			printf("%d ", net);
		}
		last = time_second;
		struct synclist *next;
		struct synclist *slp = syncer_next_slot(net, last_work_seen, &final_passes, &next);
		if (net > 0 || syncer_state == SYNCER_RUNNING)
			last_work_seen = syncer_delayno;
		// Work arrived during the final delay, for example from a file system's last metadata
		// updates, so the wheel has to be turned again.
		if (net > 0 && syncer_state == SYNCER_FINAL_DELAY)
			syncer_state = SYNCER_SHUTTING_DOWN;
		struct bufobj *bo;
		// The first entry is read anew each time because sync_vnode drops sync_mtx. A written
		// vnode leaves the slot or moves to a later one, and a busy one is moved to the next slot
		// here, so the loop makes progress.
		while ((bo = LIST_FIRST(slp)) != nullptr) {
			if (sync_vnode(bo, td) != 0) {
				LIST_REMOVE(bo, bo_synclist);
				LIST_INSERT_HEAD(next, bo, bo_synclist);
			}
		}
		// Four passes at a quarter second each make the final delay about one second.
		if (syncer_state == SYNCER_FINAL_DELAY && final_passes > 0)
			final_passes--;
		// A rush request skips the sleep: with rushjob at 3, three slots are finished back to
		// back, so work due in the next seconds is written at once.
		if (rushjob > 0) {
			rushjob--;
			mtx_unlock(&sync_mtx);
			continue;
		}
		int state = syncer_state;
		mtx_unlock(&sync_mtx);
		// A normal pass sleeps on lbolt only if it ended in the second it began. When the writes
		// took longer, the next slot is already due and is started directly.
		if (state != SYNCER_RUNNING)
			tsleep(&syncer_final_wait, PPAUSE, "syncfnl", hz / 4);
		else if (time_second == last)
			tsleep(&lbolt, PPAUSE, "syncer", 0);
	}
}

static struct kproc_desc up_kp = {"syncer", sched_sync, &updateproc};
SYSINIT(syncer, (enum sysinit_sub_id)0xec00000, SI_ORDER_FIRST, kproc_start, &up_kp);

// Wakes the syncer from its once-a-second sleep.
static void syncer_wake(void)
{
	if (updateproc == nullptr)
		return;
	struct thread *td = TAILQ_FIRST(&updateproc->p_threads);
	if (td != nullptr)
		sleepq_remove(td, &lbolt);
}

int speedup_syncer(void)
{
	syncer_wake();
	int granted = 0;
	syncer_wheel_init();
	mtx_lock(&sync_mtx);
	// Requests beyond half of syncdelay, 15 by default, are refused with 0, so callers can't run
	// the wheel far ahead of its delays. A return of 1 means one more slot was granted.
	if (rushjob < syncdelay / 2) {
		rushjob++;
		stat_rush_requests++;
		granted = 1;
	}
	mtx_unlock(&sync_mtx);
	return granted;
}

static void syncer_shutdown(void *arg, int howto)
{
	// A shutdown without sync leaves the daemon in its running state and does not wait for it.
	if (howto & HOWTO_NOSYNC)
		return;
	syncer_wake();
	mtx_lock(&sync_mtx);
	syncer_state = SYNCER_SHUTTING_DOWN;
	// Outstanding rush requests would skip the quarter-second sleeps that pace the shutdown
	// passes.
	rushjob = 0;
	mtx_unlock(&sync_mtx);
	kproc_shutdown(arg, howto);
}

// The syncer vnode's operations.
static int sync_fsync(struct vop_fsync_args *ap)
{
	struct vnode *syncvp = ap->a_vp;
	struct mount *mp = syncvp->v_mount;
	struct thread *td = ap->a_td;
	// Acts only for the lazy sync that comes from the wheel; other kinds of fsync on this vnode
	// succeed without doing anything.
	if (ap->a_waitfor != MNT_LAZY)
		return 0;
	mtx_lock(&syncvp->v_interlock);
	// Queued for the next round before anything can fail. The early returns below then merely put
	// the flush off by one round.
	vn_syncer_add_to_worklist(&syncvp->v_bufobj, syncdelay);
	mtx_unlock(&syncvp->v_interlock);
	mtx_lock(&mountlist_mtx);
	// vfs_busy releases mountlist_mtx when it succeeds but keeps it when it fails with LK_NOWAIT,
	// so the unlock belongs to the failure path alone.
	if (vfs_busy(mp, LK_EXCLUSIVE | LK_NOWAIT, &mountlist_mtx, td) != 0) {
		mtx_unlock(&mountlist_mtx);
		return 0;
	}
	struct mount *wmp = mp;
	if (vn_start_write(nullptr, &wmp, VW_NOWAIT) != 0) {
		vfs_unbusy(mp, td);
		return 0;
	}
	MNT_ILOCK(mp);
	// The async flag is taken away for the length of the flush and put back only if it was set
	// before. Both changes are made under the mount interlock, since other flags share the word.
	int asyncflag = mp->mnt_flag & MF_ASYNC;
	mp->mnt_flag &= ~MF_ASYNC;
	MNT_IUNLOCK(mp);
	vfs_msync(mp, MNT_NOWAIT);
	int error = VFS_SYNC(mp, MNT_LAZY, td);
	if (asyncflag) {
		MNT_ILOCK(mp);
		mp->mnt_flag |= MF_ASYNC;
		MNT_IUNLOCK(mp);
	}
	vn_finished_write(wmp);
	vfs_unbusy(mp, td);
	return error;
}

static int sync_inactive(struct vop_inactive_args *ap)
{
	// The vnode has no use after its mount lets go of it, so it is doomed at once. vinactive has
	// already cleared VI_INACTIVEDUE and the use count is 0, so vgonel does not call inactive a
	// second time.
	vgone(ap->a_vp);
	return 0;
}

static int sync_reclaim(struct vop_reclaim_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct bufobj *bo = &vp->v_bufobj;
	mtx_lock(&vp->v_interlock);
	// v_mount is still valid here because vgonel runs reclaim before delmntque.
	vp->v_mount->mnt_syncer = nullptr;
	// Done by hand and not through vn_syncer_remove_from_worklist, so that the length and
	// sync_vnode_count fall under one hold of sync_mtx and their difference stays right for
	// readers.
	if (bo->bo_flag & BO_ONWORKLST) {
		mtx_lock(&sync_mtx);
		LIST_REMOVE(bo, bo_synclist);
		syncer_worklist_len--;
		sync_vnode_count--;
		mtx_unlock(&sync_mtx);
		bo->bo_flag &= ~BO_ONWORKLST;
	}
	mtx_unlock(&vp->v_interlock);
	return 0;
}

static int sync_close(struct vop_close_args *)
{
	return 0;
}

struct vop_vector sync_vnodeops = {
    .vop_bypass = vop_eopnotsupp,
    .vop_islocked = vop_stdislocked,
    .vop_close = sync_close,
    .vop_fsync = sync_fsync,
    .vop_inactive = sync_inactive,
    .vop_reclaim = sync_reclaim,
    .vop_lock = vop_stdlock,
    .vop_unlock = vop_stdunlock,
};

// The next wheel offset for a new syncer vnode: halving steps spread the
// mounts over the wheel (16, 8, 24, 4, 12, ...).
static int syncvnode_slot(void)
{
	static int start, incr, next;
	// With 32 slots the first call sets start 16 and incr 32 and returns 16. The next sum, 48,
	// passes the end, so the steps halve to 8 and 16 and yield 8, then 24; after that come 4, 12,
	// 20 and 28.
	next += incr;
	if (next == 0 || next > syncer_maxdelay) {
		start /= 2;
		incr /= 2;
		if (start == 0) {
			start = syncer_maxdelay / 2;
			incr = syncer_maxdelay;
		}
		next = start;
	}
	return next;
}

// Creates the vnode that brings a mount round on the wheel. Its use from getnewvnode is kept
// through mnt_syncer; when that use is released, sync_inactive dooms the vnode.
int vfs_allocate_syncvnode(struct mount *mp)
{
	struct vnode *vp;
	int error = getnewvnode("syncer", mp, &sync_vnodeops, &vp);
	if (error != 0) {
		mp->mnt_syncer = nullptr;
		return error;
	}
	vp->v_type = VNON;
	syncer_wheel_init();
	int next = syncvnode_slot();
	mtx_lock(&vp->v_interlock);
	vn_syncer_add_to_worklist(&vp->v_bufobj, syncdelay > 0 ? next % syncdelay : 0);
	mtx_lock(&sync_mtx);
	sync_vnode_count++;
	mtx_unlock(&sync_mtx);
	mtx_unlock(&vp->v_interlock);
	mp->mnt_syncer = vp;
	return 0;
}

// Writes back the dirty pages of mp's vnodes; only MNT_WAIT waits for them
// and for vnodes locked by others.
void vfs_msync(struct mount *mp, int flags)
{
	struct thread *td = curthread;
	struct mount *wmp = mp;
	(void)vn_start_write(nullptr, &wmp, VW_WAIT);
	struct vnode *vp, *mvp;
	MNT_ILOCK(mp);
	// The marker mvp keeps the place in the list, which is why the mount interlock can be dropped
	// while a vnode is being cleaned.
	for (vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&vp->v_interlock);
		if (!(vp->v_iflag & VI_DIRTYPAGES) ||
		    (flags != MNT_WAIT && VOP_ISLOCKED(vp, nullptr) != 0)) {
			mtx_unlock(&vp->v_interlock);
			continue;
		}
		MNT_IUNLOCK(mp);
		// vget takes over the interlock and adds a use, so the vnode and its v_object can't be
		// reclaimed during the page writes. vput gives back the use and the lock.
		if (vget(vp, LK_EXCLUSIVE | LK_RETRY | LK_INTERLOCK, td) == 0) {
			if (!(vp->v_vflag & VV_NOPAGEFLUSH) && vp->v_object != nullptr) {
				VM_OBJECT_LOCK(vp->v_object);
				vm_object_page_clean(vp->v_object, 0, 0,
						     flags == MNT_WAIT ? CLEAN_SYNC : CLEAN_NOSYNC);
				VM_OBJECT_UNLOCK(vp->v_object);
			}
			vput(vp);
		}
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	vn_finished_write(wmp);
}

void bufobj_init(struct bufobj *bo, void *priv)
{
	TAILQ_INIT(&bo->bo_clean.bv_hd);
	TAILQ_INIT(&bo->bo_dirty.bv_hd);
	bo->bo_clean.bv_root = bo->bo_dirty.bv_root = nullptr;
	bo->bo_clean.bv_cnt = bo->bo_dirty.bv_cnt = 0;
	bo->bo_ops = &buf_ops_bio;
	bo->bo_private = priv;
}

// Orders by block first and copy bit second: block 5, then the copy of block 5, then block 6.
// key_gt is the mirror image, and when neither is true the keys are equal.
static inline bool key_lt(int64_t blk, uint8_t copy, const struct buf *bp)
{
	uint8_t c = bp->b_listflags & BX_BKGRDMARKER;
	return blk < bp->b_lblkno || (blk == bp->b_lblkno && copy < c);
}

static inline bool key_gt(int64_t blk, uint8_t copy, const struct buf *bp)
{
	uint8_t c = bp->b_listflags & BX_BKGRDMARKER;
	return blk > bp->b_lblkno || (blk == bp->b_lblkno && copy > c);
}

// Top-down splay: brings the buffer with the given key to the root, or a neighbour of the key if
// there is none. The tree is rebuilt on the way, so the caller must store the returned root and
// hold the object's lock even for a lookup. An empty tree returns null.
struct buf *buf_splay(int64_t lblkno, uint8_t xflags, struct buf *root)
{
	struct buf dummy;
	struct buf *lefttreemax, *righttreemin, *y;

	if (root == nullptr)
		return nullptr;
	uint8_t copy = xflags & BX_BKGRDMARKER;
	// Nodes passed on the way down are hung on two side trees, smaller keys on the left and larger
	// on the right. Both begin at dummy with crossed links: dummy.b_right ends up as the left tree
	// and dummy.b_left as the right one.
	lefttreemax = righttreemin = &dummy;
	dummy.b_left = dummy.b_right = nullptr;
	for (;;) {
		if (key_lt(lblkno, copy, root)) {
			if ((y = root->b_left) == nullptr)
				break;
			if (key_lt(lblkno, copy, y)) {
				// Rotate right.
				root->b_left = y->b_right;
				y->b_right = root;
				root = y;
				if ((y = root->b_left) == nullptr)
					break;
			}
			// Link into the new root's right tree.
			righttreemin->b_left = root;
			righttreemin = root;
		} else if (key_gt(lblkno, copy, root)) {
			if ((y = root->b_right) == nullptr)
				break;
			if (key_gt(lblkno, copy, y)) {
				// Rotate left.
				root->b_right = y->b_left;
				y->b_left = root;
				root = y;
				if ((y = root->b_right) == nullptr)
					break;
			}
			lefttreemax->b_right = root;
			lefttreemax = root;
		} else {
			break;
		}
		root = y;
	}
	// Assemble the new root.
	lefttreemax->b_right = root->b_left;
	righttreemin->b_left = root->b_right;
	root->b_left = dummy.b_right;
	root->b_right = dummy.b_left;
	return root;
}

void buf_vlist_add(struct buf *bp, struct bufobj *bo, uint8_t xflags)
{
	struct bufv *bv;
	struct buf *root;

	// The list flag in xflags both marks the buffer and selects the queue, and buf_vlist_remove
	// later finds the queue by the same flag. The two must agree for as long as the buffer is
	// linked.
	bp->b_listflags |= xflags;
	bv = (xflags & BX_VNDIRTY) ? &bo->bo_dirty : &bo->bo_clean;
	// After the splay the root is the direct neighbour of the new key, so the place in the sorted
	// queue is known without a scan. With blocks 3 and 7 present, adding 5 brings up 3 or 7, and
	// the new buffer goes after the one or before the other.
	root = buf_splay(bp->b_lblkno, bp->b_listflags, bv->bv_root);
	if (root == nullptr) {
		bp->b_left = nullptr;
		bp->b_right = nullptr;
		TAILQ_INSERT_TAIL(&bv->bv_hd, bp, b_bolink);
	} else if (!key_lt(bp->b_lblkno, bp->b_listflags & BX_BKGRDMARKER, root)) {
		bp->b_left = root;
		bp->b_right = root->b_right;
		root->b_right = nullptr;
		TAILQ_INSERT_AFTER(&bv->bv_hd, root, bp, b_bolink);
	} else {
		bp->b_right = root;
		bp->b_left = root->b_left;
		root->b_left = nullptr;
		TAILQ_INSERT_BEFORE(root, bp, b_bolink);
	}
	bv->bv_cnt++;
	bv->bv_root = bp;
}

// Object lock held. The buffer is found again by its key, so b_lblkno and the copy bit must not
// change while it is on a list.
void buf_vlist_remove(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	struct bufv *bv;
	struct buf *root;

	KASSERT((bp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN)) != (BX_VNDIRTY | BX_VNCLEAN),
	    ("buf_vlist_remove: Buf %p is on two lists", bp));
	bv = (bp->b_listflags & BX_VNDIRTY) ? &bo->bo_dirty : &bo->bo_clean;
	if (bp != bv->bv_root) {
		root = buf_splay(bp->b_lblkno, bp->b_listflags, bv->bv_root);
		KASSERT(root == bp, ("splay lookup failed in remove"));
	}
	if (bp->b_left == nullptr) {
		root = bp->b_right;
	} else {
		// All keys in the left subtree are smaller than bp's, so splaying it for bp's key raises
		// its largest member. That one has no right child, and bp's right subtree fits there.
		root = buf_splay(bp->b_lblkno, bp->b_listflags, bp->b_left);
		root->b_right = bp->b_right;
	}
	bv->bv_root = root;
	TAILQ_REMOVE(&bv->bv_hd, bp, b_bolink);
	bv->bv_cnt--;
	bp->b_listflags &= ~(BX_VNDIRTY | BX_VNCLEAN);
}

static inline bool regular_of(const struct buf *bp, int64_t lblkno)
{
	return bp != nullptr && bp->b_lblkno == lblkno &&
	    (bp->b_listflags & BX_BKGRDMARKER) == 0;
}

// Finds the regular buffer of a block, on either list; background copies are not returned. The two
// roots are tried first because repeated lookups of one block then need no splay. Since a miss
// reshapes the trees, the object's lock must be held.
struct buf *gbincore(struct bufobj *bo, int64_t lblkno)
{
	struct buf *bp;

	bp = bo->bo_clean.bv_root;
	if (regular_of(bp, lblkno))
		return bp;
	bp = bo->bo_dirty.bv_root;
	if (regular_of(bp, lblkno))
		return bp;
	if ((bp = bo->bo_clean.bv_root) != nullptr) {
		bo->bo_clean.bv_root = bp = buf_splay(lblkno, 0, bp);
		if (regular_of(bp, lblkno))
			return bp;
	}
	if ((bp = bo->bo_dirty.bv_root) != nullptr) {
		bo->bo_dirty.bv_root = bp = buf_splay(lblkno, 0, bp);
		if (regular_of(bp, lblkno))
			return bp;
	}
	return nullptr;
}

void bgetvp(struct vnode *vp, struct buf *bp)
{
	KASSERT(bp->b_vp == nullptr, ("bgetvp: not free"));
	// Each attached buffer keeps a hold on its vnode, so a vnode with cached buffers is not on the
	// free list. The caller has the interlock, which vholdl and the list insertion both need.
	vholdl(vp);
	bp->b_vp = vp;
	bp->b_bufobj = &vp->v_bufobj;
	buf_vlist_add(bp, &vp->v_bufobj, BX_VNCLEAN);
}

void brelvp(struct buf *bp)
{
	struct vnode *vp = bp->b_vp;
	struct bufobj *bo = bp->b_bufobj;

	BO_LOCK(bo);
	if ((bp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN)) == 0)
		panic("brelvp: Buffer %p not on queue.", bp);
	buf_vlist_remove(bp);
	// The last dirty buffer has left, so there is nothing for the syncer to write. The test must
	// follow the removal, as bv_cnt includes this buffer until then.
	if ((bo->bo_flag & BO_ONWORKLST) && bo->bo_dirty.bv_cnt == 0)
		vn_syncer_remove_from_worklist(bo);
	bp->b_vp = nullptr;
	bp->b_bufobj = nullptr;
	// Gives back the hold from bgetvp and releases the interlock, which is the same mutex BO_LOCK
	// took above. The vnode may be gone after this.
	vdropl(vp);
}

// Puts a buffer on the list that matches its B_DELWRI flag, to be called after that flag changed.
// The buffer stays attached to its vnode, so the hold count is not touched.
void reassignbuf(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	struct vnode *vp = bp->b_vp;

	++reassignbufcalls;
	if (bp->b_flags & B_PAGING)
		panic("cannot reassign paging buffer");
	BO_LOCK(bo);
	if ((bp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN)) == 0)
		panic("reassignbuf: Buffer %p not on queue.", bp);
	buf_vlist_remove(bp);
	if (bp->b_flags & B_DELWRI) {
		// The delay is set by the first dirty buffer. Later ones do not move the object, so a file
		// that is written to all the time still comes up for syncing. The defaults put files at
		// 30, directories at 29 and devices at 28 seconds.
		if ((bo->bo_flag & BO_ONWORKLST) == 0) {
			int delay;
			switch (vp->v_type) {
			case VDIR: delay = dirdelay; break;
			case VCHR: delay = metadelay; break;
			default: delay = filedelay; break;
			}
			vn_syncer_add_to_worklist(bo, delay);
		}
		buf_vlist_add(bp, bo, BX_VNDIRTY);
	} else {
		buf_vlist_add(bp, bo, BX_VNCLEAN);
		if ((bo->bo_flag & BO_ONWORKLST) && bo->bo_dirty.bv_cnt == 0)
			vn_syncer_remove_from_worklist(bo);
	}
	BO_UNLOCK(bo);
}

// Flushes one list (buffer-object lock held); EAGAIN asks for a new pass.
static int flushbuflist(struct bufv *bufv, int flags, struct bufobj *bo,
			int slpflag, int slptimeo)
{
	struct buf *bp, *nbp;
	int64_t lblkno = 0;
	uint8_t xflags = 0;
	int error;

	for (bp = TAILQ_FIRST(&bufv->bv_hd); bp != nullptr; bp = nbp) {
		nbp = TAILQ_NEXT(bp, b_bolink);
		// The successor's key and list are noted while the lock is held. Once it has been dropped,
		// they are compared to see whether nbp can still be followed.
		if (nbp != nullptr) {
			lblkno = nbp->b_lblkno;
			xflags = nbp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN);
		}
		if (((flags & VINVAL_NORMAL) && (bp->b_listflags & BX_ALTDATA)) ||
		    ((flags & VINVAL_ALTDATA) && !(bp->b_listflags & BX_ALTDATA)))
			continue;
		struct lock *lk = &bp->b_lock;
		// The wait message, priority and timeout belong to the lock itself and not to the call, so
		// the caller's values are put in for this one request and the defaults are restored right
		// after it.
		mtx_lock(lk->lk_interlock);
		lk->lk_wmesg = "flushbuf";
		lk->lk_prio = (short)(80 | slpflag);
		lk->lk_timo = slptimeo;
		mtx_unlock(lk->lk_interlock);
		error = lockmgr(lk, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK | LK_TIMELOCK,
		    bo->bo_mtx, curthread);
		mtx_lock(lk->lk_interlock);
		lk->lk_wmesg = buf_wmesg;
		lk->lk_prio = 80;
		lk->lk_timo = 0;
		mtx_unlock(lk->lk_interlock);
		// ENOLCK comes from LK_SLEEPFAIL: the lock was waited for and the list may have changed,
		// so the scan starts over. Other errors, such as a signal or timeout allowed by slpflag
		// and slptimeo, go up to the caller.
		if (error) {
			BO_LOCK(bo);
			return error != ENOLCK ? error : EAGAIN;
		}
		if (bp->b_bufobj != bo) {
			BUF_UNLOCK(bp);
			BO_LOCK(bo);
			return EAGAIN;
		}
		// Saving: a delayed write is started asynchronously and a new pass requested. The buffer
		// is discarded in a later pass, when it is no longer dirty.
		if ((flags & VINVAL_SAVE) && (bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI) {
			bremfree(bp);
			bp->b_flags |= B_ASYNC;
			bo->bo_ops->bop_write(bp);
			BO_LOCK(bo);
			return EAGAIN;
		}
		bremfree(bp);
		bp->b_flags |= (B_INVAL | B_NOCACHE | B_RELBUF);
		bp->b_flags &= ~B_ASYNC;
		brelse(bp);
		BO_LOCK(bo);
		// brelse ran without the object's lock. If the successor moved to another object, block or
		// list meanwhile, its link no longer leads through this list.
		if (nbp != nullptr &&
		    (nbp->b_bufobj != bo || nbp->b_lblkno != lblkno ||
		     (nbp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN)) != xflags))
			return EAGAIN;
	}
	return 0;
}

// Empties a buffer object, first writing its dirty data if VINVAL_SAVE is set. Entered and left
// without the object's lock. An error from the write or an interrupted wait returns early, with
// buffers still attached.
int bufobj_invalbuf(struct bufobj *bo, int flags, struct thread *td, int slpflag,
		    int slptimeo)
{
	int error;

	BO_LOCK(bo);
	if (flags & VINVAL_SAVE) {
		error = bufobj_wwait(bo, slpflag, slptimeo);
		if (error) {
			BO_UNLOCK(bo);
			return error;
		}
		if (bo->bo_dirty.bv_cnt > 0) {
			BO_UNLOCK(bo);
			if ((error = bo->bo_ops->bop_sync(bo, 1, td)) != 0)
				return error;
			BO_LOCK(bo);
			// Buffers whose writes failed (a disk that went away, a
			// medium error) stay dirty however often they are
			// written: that is the caller's error to handle (vgone
			// then discards them), not a kernel fault.
			if (bo->bo_numoutput == 0 && bo->bo_dirty.bv_cnt > 0) {
				struct buf *bp;
				TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_bolink)
					if (bp->b_error != 0) {
						error = bp->b_error;
						BO_UNLOCK(bo);
						return error;
					}
			}
			if (bo->bo_numoutput > 0 || bo->bo_dirty.bv_cnt > 0)
				panic("vinvalbuf: dirty bufs");
		}
	}
	// The clean list comes first, and the dirty one is tried only after a full clean pass. Either
	// can answer EAGAIN, upon which both are run again until they go through without a change.
	do {
		error = flushbuflist(&bo->bo_clean, flags, bo, slpflag, slptimeo);
		if (error == 0)
			error = flushbuflist(&bo->bo_dirty, flags, bo, slpflag, slptimeo);
		if (error != 0 && error != EAGAIN) {
			BO_UNLOCK(bo);
			return error;
		}
	} while (error != 0);

	// Output and paging can each start while the other is waited for, because the lock is dropped
	// in between. The loop ends when no output is left after the wait for paging.
	do {
		bufobj_wwait(bo, 0, 0);
		BO_UNLOCK(bo);
		if (bo->bo_object != nullptr) {
			VM_OBJECT_LOCK(bo->bo_object);
			vm_object_pip_wait(bo->bo_object, "bovlbx");
			VM_OBJECT_UNLOCK(bo->bo_object);
		}
		BO_LOCK(bo);
	} while (bo->bo_numoutput > 0);
	BO_UNLOCK(bo);

	if (bo->bo_object != nullptr) {
		VM_OBJECT_LOCK(bo->bo_object);
		// The range 0 to 0 means the whole object. After a save only clean pages are removed, so
		// pages dirtied through a mapping are kept; otherwise dirty ones go as well.
		vm_object_page_remove(bo->bo_object, 0, 0, (flags & VINVAL_SAVE) ? 1 : 0);
		VM_OBJECT_UNLOCK(bo->bo_object);
	}
	return 0;
}

int vinvalbuf(struct vnode *vp, int flags, struct ucred *cred __unused,
	      struct thread *td, int slpflag, int slptimeo)
{
	return bufobj_invalbuf(&vp->v_bufobj, flags, td, slpflag, slptimeo);
}

// Locks bp handing over the interlock, failing after any sleep.
static int trunc_lock(struct buf *bp, struct vnode *vp)
{
	return lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK,
	    &vp->v_interlock, curthread);
}

int vtruncbuf(struct vnode *vp, struct ucred *cred __unused, struct thread *td __unused,
	      int64_t length, int blksize)
{
	struct bufobj *bo = &vp->v_bufobj;
	struct buf *bp, *nbp;
	int anyfreed;
	// The first block wholly past the new end. With length 10000 and blocks of 4096 it is (10000 +
	// 4095) / 4096 = 3, so blocks 0 to 2 stay and block 2 keeps its partial data.
	int64_t trunclbn = (length + blksize - 1) / blksize;

	mtx_lock(&vp->v_interlock);
restart:
	anyfreed = 1;
	for (; anyfreed;) {
		anyfreed = 0;
		for (bp = TAILQ_FIRST(&bo->bo_clean.bv_hd); bp != nullptr; bp = nbp) {
			nbp = TAILQ_NEXT(bp, b_bolink);
			if (bp->b_lblkno < trunclbn)
				continue;
			// trunc_lock gives up the interlock. ENOLCK means it slept, so both bp and nbp are out
			// of date and the scan begins again from the head.
			if (trunc_lock(bp, vp) == ENOLCK) {
				mtx_lock(&vp->v_interlock);
				goto restart;
			}
			bremfree(bp);
			bp->b_flags |= (B_INVAL | B_RELBUF);
			bp->b_flags &= ~B_ASYNC;
			brelse(bp);
			anyfreed = 1;
			// The successor was read before the interlock was dropped. If it has left the clean
			// list or this vnode, or was dirtied, its link can't be followed any more.
			if (nbp != nullptr &&
			    (((nbp->b_listflags & BX_VNCLEAN) == 0) || nbp->b_vp != vp ||
			     (nbp->b_flags & B_DELWRI))) {
				mtx_lock(&vp->v_interlock);
				goto restart;
			}
			mtx_lock(&vp->v_interlock);
		}
		for (bp = TAILQ_FIRST(&bo->bo_dirty.bv_hd); bp != nullptr; bp = nbp) {
			nbp = TAILQ_NEXT(bp, b_bolink);
			if (bp->b_lblkno < trunclbn)
				continue;
			if (trunc_lock(bp, vp) == ENOLCK) {
				mtx_lock(&vp->v_interlock);
				goto restart;
			}
			bremfree(bp);
			bp->b_flags |= (B_INVAL | B_RELBUF);
			bp->b_flags &= ~B_ASYNC;
			brelse(bp);
			anyfreed = 1;
			if (nbp != nullptr &&
			    (((nbp->b_listflags & BX_VNDIRTY) == 0) || nbp->b_vp != vp ||
			     (nbp->b_flags & B_DELWRI) == 0)) {
				mtx_lock(&vp->v_interlock);
				goto restart;
			}
			mtx_lock(&vp->v_interlock);
		}
	}

	// Indirect blocks (0 and below) of a file that keeps data are written.
	if (length > 0) {
	restartsync:
		TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_bolink) {
			if (bp->b_lblkno > 0)
				continue;
			if (trunc_lock(bp, vp) == ENOLCK) {
				mtx_lock(&vp->v_interlock);
				goto restart;
			}
			bremfree(bp);
			if (bp->b_vp == vp)
				bp->b_flags |= B_ASYNC;
			else
				bp->b_flags &= ~B_ASYNC;
			bawrite(bp);
			mtx_lock(&vp->v_interlock);
			// bawrite ran without the interlock and the buffer leaves the dirty list as it is
			// written, so the list is read again from the start.
			goto restartsync;
		}
	}

	// Writes in progress must end before the pager drops the pages beyond the new size, since
	// those writes may still use them.
	bufobj_wwait(bo, 0, 0);
	mtx_unlock(&vp->v_interlock);
	vnode_pager_setsize(vp, length);
	return 0;
}

static void vn_knote(struct vnode *vp, long hint, int locked);

// Dooms a vnode and cuts it off from its file system. Entered with the vnode lock held exclusively
// and the interlock held; the interlock is dropped on the way and held again on return. The memory
// stays until the last hold is dropped, so callers keep a hold of their own.
void vgonel(struct vnode *vp)
{
	struct thread *td = curthread;

	if (vp->v_iflag & VI_DOOMED)
		return;
	// Set before the interlock is dropped, so a second caller returns at once. It also makes
	// vn_lock refuse new users who don't pass LK_RETRY.
	vp->v_iflag |= VI_DOOMED;
	bool active = vp->v_usecount > 0;
	bool oweinact = (vp->v_iflag & VI_INACTIVEDUE) != 0;
	mtx_unlock(&vp->v_interlock);
	// Watchers learn of the end while the vnode is still whole: read and
	// write registrations fire once with end of file, vnode ones get the
	// revoke. The caller's vnode lock is the list lock.
	vn_knote(vp, NOTE_REVOKE, 1);
	// Writing the dirty buffers back is a write a suspension waits for.
	struct mount *mp = nullptr;
	if (vp->v_bufobj.bo_dirty.bv_cnt > 0)
		(void)vn_start_secondary_write(vp, &mp, VW_WAIT);
	// If the data can't be written, it is thrown away by the second call. Reclaim has to go on
	// either way, since the vnode is already marked doomed.
	if (vinvalbuf(vp, V_SAVE, NOCRED, td, 0, 0) != 0)
		vinvalbuf(vp, 0, NOCRED, td, 0, 0);
	if (active)
		VOP_CLOSE(vp, FNONBLOCK_CLOSE, NOCRED, td);
	// A vnode in use has not been inactivated, and one with VI_INACTIVEDUE still owes it. The file
	// system must see inactive before reclaim. VI_INACTIVATING means the call came from within
	// inactive itself.
	if (active || oweinact) {
		mtx_lock(&vp->v_interlock);
		if (!(vp->v_iflag & VI_INACTIVATING))
			vinactive(vp, td);
		mtx_unlock(&vp->v_interlock);
	}
	if (VOP_RECLAIM(vp, td) != 0)
		panic("vgone: cannot reclaim");
	vn_finished_secondary_write(mp);
	// After reclaim, because the file system's reclaim may still need v_mount, as sync_reclaim
	// does.
	delmntque(vp);
	cache_purge(vp);
	mtx_lock(&vp->v_interlock);
	// A file system may have pointed v_vnlock at another lock. From here on the vnode uses its
	// own, which is also the one vdestroy takes down.
	vp->v_vnlock = &vp->v_lock;
	vp->v_op = &dead_vnodeops;
	vp->v_tag = "none";
	vp->v_type = VBAD;
}

void vgone(struct vnode *vp)
{
	mtx_lock(&vp->v_interlock);
	vgonel(vp);
	mtx_unlock(&vp->v_interlock);
}

// Reclaims a vnode early if nobody uses it and returns 1; otherwise it returns 0 and changes
// nothing. The caller holds the vnode lock, as vgonel requires.
int vrecycle(struct vnode *vp, struct thread *)
{
	mtx_lock(&vp->v_interlock);
	if (vp->v_usecount == 0) {
		vgonel(vp);
		mtx_unlock(&vp->v_interlock);
		return 1;
	}
	mtx_unlock(&vp->v_interlock);
	return 0;
}

// Reclaims a vnode taken from the free list, without waiting for anything that others hold. The
// caller has a hold. The use count is tested after the lock is taken, as a vget may have come
// first.
static int vtryrecycle(struct vnode *vp)
{
	struct thread *td = curthread;

	if (VOP_LOCK(vp, LK_EXCLUSIVE | LK_NOWAIT, td) != 0)
		return EWOULDBLOCK;
	// A suspended mount keeps its vnodes: reclaiming one may write.
	struct mount *mp = nullptr;
	if (vn_start_write(vp, &mp, VW_NOWAIT) != 0) {
		VOP_UNLOCK(vp, 0, td);
		return EBUSY;
	}
	mtx_lock(&vp->v_interlock);
	if (vp->v_usecount > 0) {
		mtx_unlock(&vp->v_interlock);
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
		return EBUSY;
	}
	if (!(vp->v_iflag & VI_DOOMED))
		vgonel(vp);
	VOP_UNLOCK(vp, LK_INTERLOCK, td);
	vn_finished_write(mp);
	return 0;
}

// Entered and left with vnode_free_list_mtx held, though it is dropped for each vnode. It makes
// count attempts, and a vnode that is busy uses one up, so fewer vnodes than asked for may go.
void vnlru_free(int count)
{
	for (; count > 0; count--) {
		struct vnode *vp = TAILQ_FIRST(&vnode_free_list);
		if (vp == nullptr)
			break;
		TAILQ_REMOVE(&vnode_free_list, vp, v_freelist);
		// The mutex is held, so waiting for the interlock would reverse the order used by vfree. A
		// vnode whose interlock is taken goes to the tail, which lets the next attempt see another
		// one.
		if (!mtx_trylock(&vp->v_interlock)) {
			TAILQ_INSERT_TAIL(&vnode_free_list, vp, v_freelist);
			continue;
		}
		// What vholdl and vbusy do, written out because vbusy would take the mutex that is already
		// held here.
		freevnodes--;
		vp->v_iflag &= ~VI_FREE;
		vp->v_holdcnt++;
		mtx_unlock(&vnode_free_list_mtx);
		mtx_unlock(&vp->v_interlock);
		bool giant = VFS_NEEDSGIANT(vp->v_mount) && vp->v_mount != nullptr;
		if (giant)
			mtx_lock(&Giant);
		(void)vtryrecycle(vp);
		if (giant)
			mtx_unlock(&Giant);
		// If the vnode was reclaimed, this is its last hold and destroys it; if the attempt
		// failed, it returns to the tail of the free list.
		vdrop(vp);
		mtx_lock(&vnode_free_list_mtx);
	}
}

// ---- Vnode reclaim daemons -------------------------------------------------
// "vnlru" keeps numvnodes under the soft limit by reclaiming unused vnodes
// mount by mount; "vnlru_mem" writes back the dirty pages of unused vnodes
// so memory held by them returns without waiting for the files' close.

// Both sleep on their process, so the shutdown's suspension request
// (which wakes the process) reaches them at once.
struct proc *vnlruproc, *vnlrumemproc;
static int vnlru_nowhere;
SYSCTL_INT(_debug, OID_AUTO, vnlru_nowhere, CTLFLAG_RW, &vnlru_nowhere, 0,
	   "Number of times the vnlru process ran without success");
static int vnlrumemproc_disable;
static int vnlrumemproc_intvl = 15;
static u_long total_pages_cleaned;

static int sysctl_vnlrumemproc(SYSCTL_HANDLER_ARGS)
{
	int v = vnlrumemproc_disable;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Only a real change from 0 to 1 or from 1 to 0 has an effect. Switching on again wakes the
	// daemon, which otherwise sleeps without a timeout while disabled.
	if (v == 1 && vnlrumemproc_disable == 0)
		vnlrumemproc_disable = 1;
	else if (v == 0 && vnlrumemproc_disable == 1) {
		vnlrumemproc_disable = 0;
		if (vnlrumemproc != nullptr)
			wakeup(vnlrumemproc);
	}
	return 0;
}
SYSCTL_PROC(_vfs, OID_AUTO, vnlrumem_disable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_vnlrumemproc, "I", "disable vnlrumem process");
// The interval becomes a tick count: a negative one, or one whose ticks
// overflow, would make the idle sleep the shortest instead of the longest.
static int sysctl_vnlrumem_intvl(SYSCTL_HANDLER_ARGS)
{
	int v = vnlrumemproc_intvl;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// With hz at 1000 the largest interval accepted is 2147483 seconds. Zero is accepted too, and
	// as a tsleep timeout it means no timeout at all.
	if (v < 0 || v > __INT_MAX__ / (hz > 0 ? hz : 1))
		return EINVAL;
	vnlrumemproc_intvl = v;
	return 0;
}
SYSCTL_PROC(_vfs, OID_AUTO, vnlrumem_intvl, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_vnlrumem_intvl, "I", "interval(seconds) between vnlrumem cleanups");

// Takes the mount's first vnode that is no marker and moves it to the
// tail, so successive passes rotate through the list. Mount interlock held.
static struct vnode *mnt_rotate_first(struct mount *mp)
{
	struct vnode *vp;
	TAILQ_FOREACH(vp, &mp->mnt_nvnodelist, v_nmntvnodes) {
		if (vp->v_type != VMARKER)
			break;
	}
	if (vp != nullptr) {
		TAILQ_REMOVE(&mp->mnt_nvnodelist, vp, v_nmntvnodes);
		TAILQ_INSERT_TAIL(&mp->mnt_nvnodelist, vp, v_nmntvnodes);
	}
	return vp;
}

// Whether a vnode is worth keeping: in use, naming cached entries as a
// directory, or caching more pages than trigger. Interlock held.
static bool vlru_keep(struct vnode *vp, u_int trigger)
{
	return vp->v_usecount != 0 || !LIST_EMPTY(&vp->v_cache_src) ||
	       (vp->v_object != nullptr && (u_int)vp->v_object->resident_page_count > trigger);
}

// Tries to reclaim one vnode; the mount interlock is released on return.
static int vlru_try(struct mount *mp, struct vnode *vp, u_int trigger, struct thread *td)
{
	// Entered with the mount interlock and the vnode interlock held, and both are released on
	// return. A vnode that can't be locked at once is given up.
	MNT_IUNLOCK(mp);
	vholdl(vp);
	if (VOP_LOCK(vp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, td) != 0) {
		vdrop(vp);
		return 0;
	}
	mtx_lock(&vp->v_interlock);
	// The interlock was given to VOP_LOCK, so the vnode may have gained a use, names or pages
	// since the caller looked. The decision is made again under the lock.
	if (vlru_keep(vp, trigger)) {
		VOP_UNLOCK(vp, LK_INTERLOCK, td);
		vdrop(vp);
		return 0;
	}
	if (!(vp->v_iflag & VI_DOOMED))
		vgonel(vp);
	VOP_UNLOCK(vp, LK_INTERLOCK, td);
	vdrop(vp);
	return 1;
}

int vlrureclaim(struct mount *mp)
{
	struct thread *td = curthread;
	// Twice the average number of pages per vnode: with 262144 pages and 100000 vnodes it is 5, so
	// a vnode with more than 5 resident pages is kept for its cache.
	u_int trigger = (u_int)cnt.v_page_count * 2 / (u_int)(desiredvnodes > 0 ? desiredvnodes : 1);
	int done = 0;
	struct mount *wmp = mp;
	(void)vn_start_write(nullptr, &wmp, VW_WAIT);
	MNT_ILOCK(mp);
	// A pass looks at about a tenth of the mount: 26 vnodes out of 250. Rotation lets the next
	// pass go on with the following ones, and the + 1 covers mounts with fewer than ten.
	for (int count = mp->mnt_nvnodelistsize / 10 + 1; count > 0; count--) {
		struct vnode *vp = mnt_rotate_first(mp);
		if (vp == nullptr)
			break;
		if (!mtx_trylock(&vp->v_interlock))
			goto next_iter;
		if (vlru_keep(vp, trigger) || (vp->v_iflag & VI_DOOMED)) {
			mtx_unlock(&vp->v_interlock);
			goto next_iter;
		}
		// vlru_try returns without the mount interlock, so this path takes it again itself. The
		// next_iter path still holds it.
		done += vlru_try(mp, vp, trigger, td);
		if (count % 256 == 0)
			uio_yield();
		MNT_ILOCK(mp);
		continue;
	next_iter:
		if (count % 256 == 0) {
			MNT_IUNLOCK(mp);
			uio_yield();
			MNT_ILOCK(mp);
		}
	}
	MNT_IUNLOCK(mp);
	vn_finished_write(wmp);
	return done;
}

// Runs fn over every mount that can be busied without waiting, Giant let
// go for MP-safe ones; the sum of the answers.
static int vnlru_each_mount(int (*fn)(struct mount *))
{
	// Entered and left with Giant held. A mount that can't be busied keeps mountlist_mtx locked,
	// so its successor can be read directly.
	struct thread *td = curthread;
	int done = 0;
	struct mount *mp, *nmp;
	mtx_lock(&mountlist_mtx);
	for (mp = TAILQ_FIRST(&mountlist); mp != nullptr; mp = nmp) {
		if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
			nmp = TAILQ_NEXT(mp, mnt_list);
			continue;
		}
		bool nogiant = mpsafe_vfs && (mp->mnt_kern_flag & MKF_MPSAFE);
		if (nogiant)
			mtx_unlock(&Giant);
		done += fn(mp);
		if (nogiant)
			mtx_lock(&Giant);
		// The successor is read before the mount is unbusied: while busy it can't be unmounted, so
		// its link is still on the list.
		mtx_lock(&mountlist_mtx);
		nmp = TAILQ_NEXT(mp, mnt_list);
		vfs_unbusy(mp, td);
	}
	mtx_unlock(&mountlist_mtx);
	return done;
}

static void vnlru_proc(void)
{
	struct proc *p = curthread->td_proc;
	mtx_lock(&Giant);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, kproc_shutdown, p, SHUTDOWN_PRI_FIRST);
	for (;;) {
		kthread_suspend_check(p);
		mtx_lock(&vnode_free_list_mtx);
		if (freevnodes > wantfreevnodes)
			vnlru_free((int)(freevnodes - wantfreevnodes));
		// The daemon stops at nine tenths of the limit, 90000 for a limit of 100000. The gap lets
		// allocators run for a while before they have to wake it again.
		if (numvnodes <= desiredvnodes * 9 / 10) {
			vnlruproc_sig = 0;
			wakeup(&vnlruproc_sig);
			// PDROP leaves the mutex unlocked after the sleep. The channel is the process, so
			// getnewvnode's wakeup ends the wait before the second is up.
			msleep(p, &vnode_free_list_mtx, PVFS | PDROP, "vlruwt", hz);
			continue;
		}
		mtx_unlock(&vnode_free_list_mtx);
		// A full round over the mounts that frees nothing would most likely fail again at once,
		// hence the three-second pause.
		if (vnlru_each_mount(vlrureclaim) == 0) {
			vnlru_nowhere++;
			tsleep(p, PPAUSE, "vlrup", hz * 3);
		} else
			uio_yield();
	}
}

static struct kproc_desc vnlru_kp = {"vnlru", vnlru_proc, &vnlruproc};
SYSINIT(vnlru, (enum sysinit_sub_id)0xec00000, SI_ORDER_FIRST, kproc_start, &vnlru_kp);

// Starts the write-back of one vnode's dirty pages; the mount interlock is
// released on entry to vget and held again on return. 1 when cleaned.
static int vnlru_flush_one(struct mount *mp, struct vnode *vp, struct thread *td)
{
	MNT_IUNLOCK(mp);
	int cleaned = 0;
	if (vget(vp, LK_EXCLUSIVE | LK_RETRY | LK_INTERLOCK, td) == 0) {
		if (!(vp->v_vflag & VV_NOPAGEFLUSH) && vp->v_object != nullptr) {
			struct vm_object *obj = vp->v_object;
			VM_OBJECT_LOCK(obj);
			// Adds the resident pages of the object before cleaning, so the total also counts
			// pages that were not dirty.
			total_pages_cleaned += (u_long)obj->resident_page_count;
			vm_object_page_clean(obj, 0, 0, CLEAN_NOCLUSTER);
			VM_OBJECT_UNLOCK(obj);
			cleaned = 1;
		}
		vput(vp);
	}
	MNT_ILOCK(mp);
	return cleaned;
}

int vnlru_flushmem(struct mount *mp)
{
	struct thread *td = curthread;
	int done = 0;
	struct mount *wmp = mp;
	(void)vn_start_write(nullptr, &wmp, VW_WAIT);
	MNT_ILOCK(mp);
	for (int count = mp->mnt_nvnodelistsize / 10 + 1; count > 0; count--) {
		// Tested for each vnode, so switching the daemon off takes effect in the middle of a pass.
		if (vnlrumemproc_disable == 1) {
			done = 0;
			break;
		}
		struct vnode *vp = mnt_rotate_first(mp);
		if (vp == nullptr)
			break;
		if (mtx_trylock(&vp->v_interlock)) {
			if (vp->v_usecount != 0 || vp->v_object == nullptr ||
			    !(vp->v_iflag & VI_DIRTYPAGES) || VOP_ISLOCKED(vp, nullptr) != 0)
				mtx_unlock(&vp->v_interlock);
			else
				done += vnlru_flush_one(mp, vp, td);
		}
		if (count % 256 != 0) {
			MNT_IUNLOCK(mp);
			uio_yield();
			MNT_ILOCK(mp);
		}
	}
	MNT_IUNLOCK(mp);
	vn_finished_write(wmp);
	return done;
}

static void vnlrumem_proc(void)
{
	struct proc *p = curthread->td_proc;
	mtx_lock(&Giant);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, kproc_shutdown, p, SHUTDOWN_PRI_FIRST);
	for (;;) {
		kthread_suspend_check(p);
		if (vnlrumemproc_disable == 1) {
			// Woken by the switch or by a suspension request: look
			// at both again first.
			tsleep(p, PPAUSE, "vnlrumemp", 0);
			continue;
		}
		if (vnlru_each_mount(vnlru_flushmem) == 0)
			tsleep(p, PPAUSE, "vnlrumemp", hz * vnlrumemproc_intvl);
		else
			uio_yield();
	}
}

static struct kproc_desc vnlrumem_kp = {"vnlru_mem", vnlrumem_proc, &vnlrumemproc};
SYSINIT(vnlrumem, (enum sysinit_sub_id)0xec00000, SI_ORDER_FIRST, kproc_start, &vnlrumem_kp);

} // extern "C"

// ---- Event hooks of the dispatchers ---------------------------------------

extern "C" {

static void vn_knote(struct vnode *vp, long hint, int locked)
{
	// Runs after many vnode operations, so a vnode that was never polled or watched leaves here
	// without taking a lock. locked tells knote whether the vnode lock, which guards the list, is
	// already held.
	if (vp == nullptr || (vp->v_vflag & VV_NOEVENTS) || vp->v_pollinfo == nullptr)
		return;
	struct knlist *kl = &vp->v_pollinfo->vpi_selinfo.si_note;
	if (!knlist_empty(kl))
		knote(kl, hint, locked);
}

void vop_lookup_pre(void *) {}
void vop_lookup_post(void *, int) {}
void vop_lock_pre(void *) {}
void vop_lock_post(void *, int) {}
void vop_unlock_pre(void *) {}
void vop_unlock_post(void *, int) {}
void vop_strategy_pre(void *) {}

void vop_create_post(void *ap, int rc)
{
	if (rc == 0)
		vn_knote(static_cast<vop_create_args *>(ap)->a_dvp, NOTE_WRITE, 1);
}

void vop_mknod_post(void *ap, int rc)
{
	if (rc == 0)
		vn_knote(static_cast<vop_mknod_args *>(ap)->a_dvp, NOTE_WRITE, 1);
}

void vop_symlink_post(void *ap, int rc)
{
	if (rc == 0)
		vn_knote(static_cast<vop_symlink_args *>(ap)->a_dvp, NOTE_WRITE, 1);
}

void vop_mkdir_post(void *ap, int rc)
{
	// A new directory's ".." is a link to its parent, so the parent's link count changes along
	// with its contents. vop_rmdir_post reports the reverse the same way.
	if (rc == 0)
		vn_knote(static_cast<vop_mkdir_args *>(ap)->a_dvp, NOTE_WRITE | NOTE_LINK, 1);
}

void vop_setattr_post(void *ap, int rc)
{
	if (rc == 0)
		vn_knote(static_cast<vop_setattr_args *>(ap)->a_vp, NOTE_ATTRIB, 1);
}

void vop_remove_post(void *ap, int rc)
{
	auto *a = static_cast<vop_remove_args *>(ap);
	if (rc == 0) {
		vn_knote(a->a_dvp, NOTE_WRITE, 1);
		vn_knote(a->a_vp, NOTE_DELETE, 1);
	}
}

void vop_rmdir_post(void *ap, int rc)
{
	auto *a = static_cast<vop_rmdir_args *>(ap);
	if (rc == 0) {
		vn_knote(a->a_dvp, NOTE_WRITE | NOTE_LINK, 1);
		vn_knote(a->a_vp, NOTE_DELETE, 1);
	}
}

void vop_link_post(void *ap, int rc)
{
	auto *a = static_cast<vop_link_args *>(ap);
	if (rc == 0) {
		vn_knote(a->a_vp, NOTE_LINK, 1);
		vn_knote(a->a_tdvp, NOTE_WRITE, 1);
	}
}

// Rename releases its vnodes; holds keep them until the events are posted.
void vop_rename_pre(void *ap)
{
	auto *a = static_cast<vop_rename_args *>(ap);
	// Where both names refer to the same vnode it is held once, through the target.
	// vop_rename_post must use the same tests, or a hold would be left over or dropped twice.
	if (a->a_fdvp != a->a_tdvp)
		vhold(a->a_fdvp);
	if (a->a_fvp != a->a_tvp)
		vhold(a->a_fvp);
	vhold(a->a_tdvp);
	if (a->a_tvp != nullptr)
		vhold(a->a_tvp);
}

void vop_rename_post(void *ap, int rc)
{
	auto *a = static_cast<vop_rename_args *>(ap);
	if (rc == 0) {
		// Unlike the other hooks this passes 0 for locked: rename has given up its vnode locks, so
		// knote must take the list lock itself.
		vn_knote(a->a_fdvp, NOTE_WRITE, 0);
		vn_knote(a->a_tdvp, NOTE_WRITE, 0);
		vn_knote(a->a_fvp, NOTE_RENAME, 0);
		if (a->a_tvp != nullptr)
			vn_knote(a->a_tvp, NOTE_DELETE, 0);
	}
	if (a->a_fdvp != a->a_tdvp)
		vdrop(a->a_fdvp);
	if (a->a_fvp != a->a_tvp)
		vdrop(a->a_fvp);
	vdrop(a->a_tdvp);
	if (a->a_tvp != nullptr)
		vdrop(a->a_tvp);
}

static bool watched(struct vnode *vp)
{
	return vp->v_pollinfo != nullptr &&
	       !knlist_empty(&vp->v_pollinfo->vpi_selinfo.si_note);
}

// Writes that advance the file post write, and extend when it grew.
int vop_write_events(struct vop_vector *vop, struct vop_write_args *a)
{
	struct vnode *vp = a->a_vp;
	int64_t osize = 0, ooffset = 0;
	// The attributes are fetched only when someone is watching, to spare other writes the cost. If
	// they can't be read, the write is not made and the error is returned.
	if (watched(vp)) {
		struct vattr va;
		int error = VOP_GETATTR(vp, &va, a->a_cred, curthread);
		if (error != 0)
			return error;
		ooffset = a->a_uio->uio_offset;
		osize = va.va_size;
	}
	int rc = vop_write_call(vop, a);
	// A write counts by the offset it moved, even if it ended in an error. For a file of 100
	// bytes, writing 50 at offset 80 ends at 130 and reports an extension; 50 at offset 20 ends at
	// 70 and reports only the write.
	if (a->a_uio->uio_offset > ooffset && watched(vp) && !(vp->v_vflag & VV_NOEVENTS))
		knote(&vp->v_pollinfo->vpi_selinfo.si_note,
		      NOTE_WRITE | (osize < a->a_uio->uio_offset ? NOTE_EXTEND : 0), 1);
	return rc;
}

} // extern "C"

// ---- Access checks and small utilities ------------------------------------

#include "sys/priv.h"
#include "sys/time.h"
#include "sys/ucred.h"

extern "C" {

int timestamp_precision;
SYSCTL_INT(_vfs, OID_AUTO, timestamp_precision, CTLFLAG_RW, &timestamp_precision, 0,
	   "File timestamp precision (0: seconds, 1: ticks, 2: us, 3: ns)");

// Checks the mode bits first and turns to privilege only for what they don't grant. *privused, if
// given, is 1 exactly when access came from privilege. With mode 0640, a group member gets VREAD
// but not VWRITE.
int vaccess(enum vtype type, u_short file_mode, uid_t file_uid, gid_t file_gid,
	    int acc_mode, struct ucred *cred, int *privused)
{
	if (privused != nullptr)
		*privused = 0;
	int granted = 0;
	// One class only: the owner is never judged by the group or other bits.
	if (cred->cr_uid == file_uid) {
		granted |= VADMIN;
		if (file_mode & 0400) granted |= VREAD;
		if (file_mode & 0100) granted |= VEXEC;
		if (file_mode & 0200) granted |= VWRITE | VAPPEND;
	} else if (groupmember(file_gid, cred)) {
		if (file_mode & 040) granted |= VREAD;
		if (file_mode & 010) granted |= VEXEC;
		if (file_mode & 020) granted |= VWRITE | VAPPEND;
	} else {
		if (file_mode & 04) granted |= VREAD;
		if (file_mode & 01) granted |= VEXEC;
		if (file_mode & 02) granted |= VWRITE | VAPPEND;
	}
	if ((acc_mode & granted) == acc_mode)
		return 0;
	if (suser_cred(cred, 1) == 0) {
		if (privused != nullptr)
			*privused = 1;
		return 0;
	}
	// Without superuser rights, each missing kind of access is asked for as a separate privilege.
	// All of them must be covered; a part is not enough.
	int over = 0;
	int missing = acc_mode & ~granted;
	if ((missing & VEXEC) &&
	    priv_check_cred(cred, type == VDIR ? PRIV_VFS_LOOKUP : PRIV_VFS_EXEC, 0) == 0)
		over |= VEXEC;
	if ((missing & VREAD) && priv_check_cred(cred, PRIV_VFS_READ, 0) == 0)
		over |= VREAD;
	if ((missing & (VWRITE | VAPPEND)) && priv_check_cred(cred, PRIV_VFS_WRITE, 0) == 0)
		over |= VWRITE | VAPPEND;
	if ((missing & VADMIN) && priv_check_cred(cred, PRIV_VFS_ADMIN, 0) == 0)
		over |= VADMIN;
	if ((acc_mode & (granted | over)) == acc_mode) {
		if (privused != nullptr)
			*privused = 1;
		return 0;
	}
	// EPERM when ownership was among the rights asked for, EACCES when it was only a matter of
	// mode bits.
	return (acc_mode & VADMIN) ? EPERM : EACCES;
}

int extattr_check_cred(struct vnode *vp, int attrnamespace, struct ucred *cred,
		       struct thread *td, int access)
{
	// NOCRED marks a request by the kernel itself, which is not checked.
	if (cred == NOCRED)
		return 0;
	switch (attrnamespace) {
	case 2: // system
		return suser_cred(cred, 0);
	case 1: // user
		return VOP_ACCESS(vp, access, cred, td);
	default:
		return EPERM;
	}
}

int count_dev(struct cdev *dev)
{
	dev_lock();
	int count = dev->si_usecount;
	dev_unlock();
	return count;
}

// A vnode without a device has no device users.
int vcount(struct vnode *vp)
{
	if (vp->v_type != VCHR || vp->v_rdev == nullptr)
		return 0;
	return count_dev(vp->v_rdev);
}

int vn_isdisk(struct vnode *vp, int *errp)
{
	int error;
	// The device lock covers v_rdev and si_devsw together, so a device that goes away can't do so
	// between the test and the use.
	dev_lock();
	if (vp->v_type != VCHR)
		error = ENOTBLK;
	else if (vp->v_rdev == nullptr || vp->v_rdev->si_devsw == nullptr)
		error = ENXIO;
	else if (!(vp->v_rdev->si_devsw->d_flags & D_DISK))
		error = ENOTBLK;
	else
		error = 0;
	dev_unlock();
	if (errp != nullptr)
		*errp = error;
	return error == 0;
}

void vfs_timestamp(struct timespec *tsp)
{
	struct timeval tv;
	switch (timestamp_precision) {
	case 0:
		getnanotime(tsp);
		tsp->tv_nsec = 0;
		break;
	case 1:
		// getnanotime returns the time stored at the last clock tick, which is cheap. Cases 2 and
		// 3 read the clock hardware, and values outside 0 to 2 are treated as 3.
		getnanotime(tsp);
		break;
	case 2:
		microtime(&tv);
		tsp->tv_sec = tv.tv_sec;
		tsp->tv_nsec = tv.tv_usec * 1000;
		break;
	default:
		nanotime(tsp);
		break;
	}
}

uint64_t init_va_filerev(void)
{
	struct bintime bt;
	getbinuptime(&bt);
	// Seconds of uptime in the upper half and the top 32 bits of the fraction in the lower. An
	// uptime of 10.5 seconds gives (10 << 32) + 0x80000000, so later calls start from higher
	// values.
	return ((uint64_t)(uint32_t)bt.sec << 32) + (bt.frac >> 32);
}

} // extern "C"

// ---- Poll records and the vnode kqueue filters ----------------------------

#include "sys/event.h"
#include "sys/file.h"


extern "C" {

struct knlist fs_knlist;

// The knote list of a vnode is locked by the vnode lock.
static void vfs_knllock(void *arg)
{
	vn_lock(static_cast<struct vnode *>(arg), LK_EXCLUSIVE | LK_RETRY, curthread);
}

static void vfs_knlunlock(void *arg)
{
	VOP_UNLOCK(static_cast<struct vnode *>(arg), 0, curthread);
}

static int vfs_knllocked(void *arg)
{
	return VOP_ISLOCKED(static_cast<struct vnode *>(arg), curthread) == LK_EXCLUSIVE;
}

void v_addpollinfo(struct vnode *vp)
{
	if (vp->v_pollinfo != nullptr)
		return;
	// Allocated before the interlock is taken, because M_WAITOK may sleep. That leaves room for
	// two threads to get here, so v_pollinfo is tested again under the interlock and the loser
	// destroys its own record.
	auto *vi = static_cast<struct vpollinfo *>(uma_zalloc(vnodepoll_zone, M_WAITOK | M_ZERO));
	mtx_init(&vi->vpi_lock, "vnode pollinfo", nullptr, MTX_DEF);
	knlist_init(&vi->vpi_selinfo.si_note, vp, vfs_knllock, vfs_knlunlock, vfs_knllocked);
	mtx_lock(&vp->v_interlock);
	if (vp->v_pollinfo != nullptr) {
		mtx_unlock(&vp->v_interlock);
		destroy_vpollinfo(vi);
		return;
	}
	vp->v_pollinfo = vi;
	mtx_unlock(&vp->v_interlock);
}

void destroy_vpollinfo(struct vpollinfo *vi)
{
	knlist_destroy(&vi->vpi_selinfo.si_note);
	mtx_destroy(&vi->vpi_lock);
	uma_zfree(vnodepoll_zone, vi);
}

int vn_pollrecord(struct vnode *vp, struct thread *td, int events)
{
	v_addpollinfo(vp);
	struct vpollinfo *vi = vp->v_pollinfo;
	mtx_lock(&vi->vpi_lock);
	// Events that already happened are returned and cleared, so each is reported once. Otherwise
	// the wanted events are noted and the thread recorded under the same lock, so an event can't
	// slip in between.
	if (vi->vpi_revents & events) {
		events &= vi->vpi_revents;
		vi->vpi_revents &= ~events;
		mtx_unlock(&vi->vpi_lock);
		return events;
	}
	vi->vpi_events |= events;
	selrecord(td, &vi->vpi_selinfo);
	mtx_unlock(&vi->vpi_lock);
	return 0;
}

static void filt_vfsdetach(struct knote *kn)
{
	auto *vp = static_cast<struct vnode *>(kn->kn_hook);
	knlist_remove(&vp->v_pollinfo->vpi_selinfo.si_note, kn, 0);
}

static int filt_vfsread(struct knote *kn, long hint)
{
	auto *vp = static_cast<struct vnode *>(kn->kn_hook);
	if (hint == NOTE_REVOKE) {
		kn->kn_flags |= EV_EOF | EV_ONESHOT;
		return 1;
	}
	struct vattr va;
	if (VOP_GETATTR(vp, &va, curthread->td_ucred, curthread) != 0)
		return 0;
	// The distance from the file offset to the end: size 100 at offset 40 gives 60, and 0 at the
	// end does not fire. An offset past the end gives a negative number, which does fire.
	kn->kn_data = (intptr_t)(va.va_size - kn->kn_fp->f_offset);
	return kn->kn_data != 0;
}

static int filt_vfswrite(struct knote *kn, long hint)
{
	if (hint == NOTE_REVOKE)
		kn->kn_flags |= EV_EOF | EV_ONESHOT;
	kn->kn_data = 0;
	return 1;
}

static int filt_vfsvnode(struct knote *kn, long hint)
{
	// kn_sfflags holds the events the watcher asked for and kn_fflags those that have occurred. A
	// revoke is reported even if it was not asked for.
	if (kn->kn_sfflags & hint)
		kn->kn_fflags |= hint;
	if (hint == NOTE_REVOKE) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	return kn->kn_fflags != 0;
}

// The first field says that the filter works on a file descriptor. There is no attach function
// because vfs_kqfilter attaches the note; fs_filtops has no descriptor and brings its own.
struct filterops vfsread_filtops = {1, nullptr, filt_vfsdetach, filt_vfsread};
struct filterops vfswrite_filtops = {1, nullptr, filt_vfsdetach, filt_vfswrite};
struct filterops vfsvnode_filtops = {1, nullptr, filt_vfsdetach, filt_vfsvnode};

int vfs_kqfilter(struct vop_kqfilter_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct knote *kn = ap->a_kn;
	switch (kn->kn_filter) {
	case EVFILT_READ: kn->kn_fop = &vfsread_filtops; break;
	case EVFILT_WRITE: kn->kn_fop = &vfswrite_filtops; break;
	case EVFILT_VNODE: kn->kn_fop = &vfsvnode_filtops; break;
	default: return EINVAL;
	}
	// The hook must be set before knlist_add, since the filter functions take the vnode from it as
	// soon as an event comes.
	kn->kn_hook = vp;
	v_addpollinfo(vp);
	if (vp->v_pollinfo == nullptr)
		return ENOMEM;
	knlist_add(&vp->v_pollinfo->vpi_selinfo.si_note, kn, 0);
	return 0;
}

static int filt_fsattach(struct knote *kn)
{
	// EV_CLEAR resets the event flags once they are delivered; filt_fsevent only ever adds to
	// them.
	kn->kn_flags |= EV_CLEAR;
	knlist_add(&fs_knlist, kn, 0);
	return 0;
}

static void filt_fsdetach(struct knote *kn)
{
	knlist_remove(&fs_knlist, kn, 0);
}

static int filt_fsevent(struct knote *kn, long hint)
{
	kn->kn_fflags |= hint;
	return kn->kn_fflags != 0;
}

struct filterops fs_filtops = {0, filt_fsattach, filt_fsdetach, filt_fsevent};

void vfs_event_signal(void *, uint32_t event, intptr_t)
{
	knote(&fs_knlist, event, 0);
}

void vfs_event_init(void *)
{
	// This list belongs to no vnode, so there are no lock functions to pass as v_addpollinfo does.
	knlist_init(&fs_knlist, nullptr, nullptr, nullptr, nullptr);
}
SYSINIT(vfs_knlist, SI_SUB_VFS, SI_ORDER_ANY, vfs_event_init, nullptr);

} // extern "C"

// ---- Mount busying, vnode flush and file-system ids -----------------------

extern "C" {

static int busyprt = 0;
SYSCTL_INT(_debug, OID_AUTO, busyprt, CTLFLAG_RW, &busyprt, 0,
	   "Print out busy vnodes");

struct mtx mntid_mtx;
MTX_SYSINIT(mntid, &mntid_mtx, "mntid", MTX_DEF);
static uint16_t mntid_base;

// A busy attempt that had to wait for an unmount always fails.
int vfs_busy(struct mount *mp, int flags, struct mtx *interlkp, struct thread *td)
{
	// On success mnt_lock is held shared and interlkp has been released; on failure interlkp is
	// held as it was on entry. Callers that pass mountlist_mtx have to follow this difference.
	MNT_ILOCK(mp);
	// Keeps the mount structure while this thread sleeps or waits for the lock. It is given back
	// on each path, as the shared lock is enough once obtained.
	mp->mnt_ref++;
	if (mp->mnt_kern_flag & MKF_UNMOUNTING) {
		if (flags & LK_NOWAIT) {
			vfs_rel_locked(mp);
			return ENOENT;
		}
		if (interlkp != nullptr)
			mtx_unlock(interlkp);
		mp->mnt_kern_flag |= MKF_WAITER;
		// mnt_mtx is retaken after the sleep for vfs_rel_locked, and interlkp only after that, so
		// the two are not taken in reverse order.
		msleep(mp, &mp->mnt_mtx, PVFS, "vfs_busy", 0);
		vfs_rel_locked(mp);
		if (interlkp != nullptr)
			mtx_lock(interlkp);
		return ENOENT;
	}
	if (interlkp != nullptr)
		mtx_unlock(interlkp);
	if (lockmgr(&mp->mnt_lock, LK_SHARED | LK_INTERLOCK, &mp->mnt_mtx, td) != 0)
		panic("vfs_busy: unexpected lock failure");
	vfs_rel(mp);
	return 0;
}

void vfs_unbusy(struct mount *mp, struct thread *td)
{
	lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, td);
}

// Dooms the mount's unused vnodes, and with FLUSH_FORCE the used ones too. rootrefs is the number
// of uses the caller has on the root vnode: they are released on success and stay with the caller
// on an error.
int vflush(struct mount *mp, int rootrefs, int flags, struct thread *td)
{
	struct vnode *vp, *mvp, *rootvp = nullptr;
	struct vattr vattr;
	int busy = 0, error;

	if (rootrefs > 0) {
		if ((error = VFS_ROOT(mp, LK_EXCLUSIVE, &rootvp, td)) != 0)
			return error;
		vput(rootvp);  // the caller's references keep it
	}
	MNT_ILOCK(mp);
loop:
	for (vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&vp->v_interlock);
		vholdl(vp);
		MNT_IUNLOCK(mp);
		// The lock fails for a vnode that was doomed meanwhile and may have left the list. The
		// marker is freed and the walk starts again from the beginning.
		if (vn_lock(vp, LK_INTERLOCK | LK_EXCLUSIVE, td) != 0) {
			vdrop(vp);
			MNT_ILOCK(mp);
			__mnt_vnode_markerfree(&mvp, mp);
			goto loop;
		}
		if ((flags & FLUSH_SKIPSYSTEM) && (vp->v_vflag & VV_SYSTEM)) {
			VOP_UNLOCK(vp, 0, td);
			vdrop(vp);
			MNT_ILOCK(mp);
			continue;
		}
		if (flags & FLUSH_WRITERS) {
			// Only regular files open for writing and unlinked files go.
			error = VOP_GETATTR(vp, &vattr, td->td_ucred, td);
			mtx_lock(&vp->v_interlock);
			if ((vp->v_type == VNON || (error == 0 && vattr.va_nlink > 0)) &&
			    (vp->v_writecount == 0 || vp->v_type != VREG)) {
				VOP_UNLOCK(vp, LK_INTERLOCK, td);
				vdrop(vp);
				MNT_ILOCK(mp);
				continue;
			}
		} else
			mtx_lock(&vp->v_interlock);
		// A forced flush also takes vnodes in use; their users are left with a vnode of type VBAD
		// and the dead operations.
		if (vp->v_usecount == 0 || (flags & FLUSH_FORCE))
			vgonel(vp);
		else {
			busy++;
			if (busyprt)
				vn_printf(vp, "%s\n", "vflush: busy vnode");
		}
		VOP_UNLOCK(vp, LK_INTERLOCK, td);
		vdrop(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	if (rootrefs > 0 && !(flags & FLUSH_FORCE)) {
		// The one busy vnode may be the root, held only by the caller.
		mtx_lock(&rootvp->v_interlock);
		// With rootrefs at 1, a single busy vnode and a root use count of 1 mean that the caller's
		// own use is all that was in the way, so the root is doomed as well.
		if (busy == 1 && rootvp->v_usecount == rootrefs) {
			vn_lock(rootvp, LK_EXCLUSIVE | LK_INTERLOCK, td);
			vgone(rootvp);
			VOP_UNLOCK(rootvp, 0, td);
			busy = 0;
		} else
			mtx_unlock(&rootvp->v_interlock);
	}
	if (busy)
		return EBUSY;
	for (; rootrefs > 0; rootrefs--)
		vrele(rootvp);
	return 0;
}

// Null when no mount matches, because the loop variable is null at the end of the list. The mount
// is returned without a reference or a busy lock.
struct mount *vfs_getvfs(fsid_t *fsid)
{
	struct mount *mp;
	mtx_lock(&mountlist_mtx);
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		if (mp->mnt_stat.f_fsid.val[0] == fsid->val[0] &&
		    mp->mnt_stat.f_fsid.val[1] == fsid->val[1])
			break;
	}
	mtx_unlock(&mountlist_mtx);
	return mp;
}

// A device number with major 255 whose minor carries the type and a counter.
void vfs_getnewfsid(struct mount *mp)
{
	fsid_t tfsid;
	mtx_lock(&mntid_mtx);
	int mtype = mp->mnt_vfc->vfc_typenum;
	tfsid.val[1] = mtype;
	for (;;) {
		// Type 1 with the counter at 0x0102 gives 0x0101ff02: type in the top byte, the counter's
		// high byte next, then the fixed 0xff and its low byte. Values in use are passed over, and
		// mntid_mtx keeps two mounts from choosing the same one.
		tfsid.val[0] = (int32_t)(((uint32_t)mtype << 24) | ((mntid_base & 0xff00u) << 8) |
					 0xff00u | (mntid_base & 0xffu));
		mntid_base++;
		if (vfs_getvfs(&tfsid) == nullptr)
			break;
	}
	mp->mnt_stat.f_fsid = tfsid;
	mtx_unlock(&mntid_mtx);
}

void vfs_unmountall(void)
{
	struct thread *td = curthread;
	for (;;) {
		mtx_lock(&mountlist_mtx);
		// Works from the tail of the list, so a file system mounted on top of another one is
		// unmounted before it. The tail is read anew each time, since dounmount removes what it
		// unmounts.
		struct mount *mp = TAILQ_LAST(&mountlist, mntlist);
		mtx_unlock(&mountlist_mtx);
		if (mp == nullptr)
			break;
		int error = dounmount(mp, MF_FORCE, td);
		if (error == 0)
			continue;
		// Forgotten, so the loop ends.
		mtx_lock(&mountlist_mtx);
		TAILQ_REMOVE(&mountlist, mp, mnt_list);
		mtx_unlock(&mountlist_mtx);
		if (strcmp(mp->mnt_vfc->vfc_name, "devfs") == 0)
			continue;
		printf("unmount of %s failed (", mp->mnt_stat.f_mntonname);
		if (error == EBUSY)
			printf("BUSY)\n");
		else
			printf("%d)\n", error);
	}
}

int vfs_suser(struct mount *mp, struct thread *td)
{
	// The user who made a user mount may administer it; everyone else needs superuser rights.
	if ((mp->mnt_flag & MF_USER_MOUNTED) && mp->mnt_cred != nullptr &&
	    mp->mnt_cred->cr_uid == td->td_ucred->cr_uid)
		return 0;
	return suser(td);
}

void vfs_mark_atime(struct vnode *vp, struct thread *td)
{
	struct mount *mp = vp->v_mount;
	// Nothing to record on a read-only mount or one without access times. A vnode that has lost
	// its mount still goes on to VOP_SETATTR.
	if (mp != nullptr && (mp->mnt_flag & (MF_RDONLY | MF_NOATIME)))
		return;
	struct vattr atimeattr = va_null;
	atimeattr.va_vaflags |= VA_TOUCHATIME;
	VOP_SETATTR(vp, &atimeattr, td->td_ucred, td);
}

// Directory entries built in memory: the record, and its offset as a
// cookie when the reader wants them.
int vfs_read_dirent(struct vop_readdir_args *ap, struct dirent *dp, off_t off)
{
	int error;
	// The record is copied whole or not at all. Too little room in the reader's buffer gives
	// ENAMETOOLONG, and nothing has been copied.
	if (dp->d_reclen > ap->a_uio->uio_resid)
		return ENAMETOOLONG;
	error = uiomove(dp, dp->d_reclen, ap->a_uio);
	if (error != 0) {
		// A reader that gets an error must not also receive cookies, so the array built by earlier
		// calls is freed and both results are cleared.
		if (ap->a_ncookies != nullptr) {
			if (*ap->a_cookies != nullptr)
				free(*ap->a_cookies, M_TEMP);
			*ap->a_cookies = nullptr;
			*ap->a_ncookies = 0;
		}
		return error;
	}
	if (ap->a_ncookies == nullptr)
		return 0;
	*ap->a_cookies = static_cast<u_long *>(realloc(
	    *ap->a_cookies, (*ap->a_ncookies + 1) * sizeof(u_long), M_TEMP, M_WAITOK | M_ZERO));
	(*ap->a_cookies)[*ap->a_ncookies] = (u_long)(uint32_t)off;
	*ap->a_ncookies += 1;
	return 0;
}

} // extern "C"
