// Path lookup: namei copies a path in, picks the starting directory and
// follows symbolic links; lookup walks the components through the file
// systems, across mount points and never above the process's roots.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "vm/uma.h"

extern "C" {

// Path buffers of MAXPATHLEN bytes. namei takes one, lookup walks the text in it and cuts trailing
// slashes off in place, and a symbolic link makes namei rebuild the text and call lookup again.
// OWNSBUF in the flags says that the buffer outlives namei and that NDFREE has to give it back.
// GIANTTAKEN carries a held level of Giant between namei, lookup and the caller.
uma_zone_t namei_zone;
// At 0 the walk takes exclusive locks, and namei strips SHAREDOK from the requests.
int lookup_shared = 0;
SYSCTL_INT(_vfs, OID_AUTO, lookup_shared, CTLFLAG_RW, &lookup_shared, 0,
	   "Enables/Disables shared locks for path name translation");

void nameiinit(void *)
{
	namei_zone = uma_zcreate("NAMEI", MAXPATHLEN, nullptr, nullptr, nullptr, nullptr,
				 UMA_ALIGN_PTR, 0);
}
SYSINIT(vfs_namei, SI_SUB_VFS, SI_ORDER_SECOND, nameiinit, nullptr);

} // extern "C"

// Giant for the file system of a vnode or a mount; returns whether it was
// taken, so the caller drops only what it took.
static int giant_for(struct vnode *vp)
{
	// Giant may be taken recursively, so a walk can hold one level for a directory and one for its
	// result. Each level needs its own giant_drop.
	if (vp != nullptr && VFS_NEEDSGIANT(vp->v_mount)) {
		mtx_lock(&Giant);
		return 1;
	}
	return 0;
}

static int giant_for_mount(struct mount *mp)
{
	if (VFS_NEEDSGIANT(mp)) {
		mtx_lock(&Giant);
		return 1;
	}
	return 0;
}

static void giant_drop(int taken)
{
	if (taken)
		mtx_unlock(&Giant);
}

static void pathbuf_free(struct componentname *cnp)
{
	if (cnp->cn_pnbuf != nullptr)
		uma_zfree(namei_zone, cnp->cn_pnbuf);
	cnp->cn_pnbuf = nullptr;
	// With the flag gone, a later NDFREE does not free the buffer a second time.
	cnp->cn_flags &= ~OWNSBUF;
}

extern "C" {

int namei(struct nameidata *ndp)
{
	struct componentname *cnp = &ndp->ni_cnd;
	struct thread *td = cnp->cn_thread;
	struct filedesc *fdp = td->td_proc->p_fd;
	int error;

	cnp->cn_cred = td->td_ucred;
	if (!lookup_shared)
		cnp->cn_flags &= ~SHAREDOK;
	// A caller that still owns a buffer from an earlier call has it used again. On failure it is
	// freed here like a new one.
	if (!(cnp->cn_flags & OWNSBUF))
		cnp->cn_pnbuf = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
	size_t len = 0;
	if (ndp->ni_segflg == UIO_SYSSPACE)
		error = copystr(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len);
	else
		error = copyinstr(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len);
	// The length counts the NUL: "a/b" gives 4. Later steps rely on this, and a remaining length
	// of 1 means that no text is left.
	ndp->ni_pathlen = (u_int)len;
	if (error == 0 && *cnp->cn_pnbuf == '\0')
		error = ENOENT;
	if (error != 0) {
		pathbuf_free(cnp);
		ndp->ni_vp = nullptr;
		return error;
	}
	ndp->ni_loopcnt = 0;

	// The lock is held until vref, so that a change of directory in another thread cannot drop the
	// last reference in between.
	FILEDESC_LOCK(fdp);
	ndp->ni_rootdir = fdp->fd_rdir;
	ndp->ni_topdir = fdp->fd_jdir;
	struct vnode *dp = fdp->fd_cdir;
	if (dp == nullptr) {
		FILEDESC_UNLOCK(fdp);
		pathbuf_free(cnp);
		ndp->ni_vp = nullptr;
		return ENOENT;
	}
	int vfslocked = giant_for(dp);
	vref(dp);
	FILEDESC_UNLOCK(fdp);

	for (;;) {
		cnp->cn_nameptr = cnp->cn_pnbuf;
		// This is reached again after each link, so an absolute target gives up the link's
		// directory and starts at the root. For "/usr" the length falls from 5 to 4 with the
		// skipped slash.
		if (*cnp->cn_nameptr == '/') {
			vrele(dp);
			giant_drop(vfslocked);
			while (*cnp->cn_nameptr == '/') {
				cnp->cn_nameptr++;
				ndp->ni_pathlen--;
			}
			// A process without a root directory has nowhere to start.
			dp = ndp->ni_rootdir != nullptr ? ndp->ni_rootdir : rootvnode;
			if (dp == nullptr) {
				pathbuf_free(cnp);
				ndp->ni_vp = nullptr;
				return ENOENT;
			}
			vfslocked = giant_for(dp);
			vref(dp);
		}
		if (vfslocked)
			cnp->cn_flags |= GIANTTAKEN;
		// lookup takes over this reference, and on failure it has released it.
		ndp->ni_startdir = dp;
		error = lookup(ndp);
		if (error != 0) {
			pathbuf_free(cnp);
			return error;
		}
		// The flag is turned back into a local level, because the next round or the return decides
		// anew who drops it.
		vfslocked = (cnp->cn_flags & GIANTTAKEN) != 0;
		cnp->cn_flags &= ~GIANTTAKEN;

		if (!(cnp->cn_flags & LINKFOUND)) {
			if (!(cnp->cn_flags & (KEEPNAME | SAVESTART)))
				pathbuf_free(cnp);
			else
				cnp->cn_flags |= OWNSBUF;
			// A caller that passed CALLERMPSAFE learns from GIANTTAKEN that it must drop Giant;
			// for others it is dropped here.
			if ((cnp->cn_flags & CALLERMPSAFE) && vfslocked)
				cnp->cn_flags |= GIANTTAKEN;
			else
				giant_drop(vfslocked);
			return 0;
		}

		// A symbolic link: splice its text in front of the rest.
		if (ndp->ni_loopcnt++ >= MAXSYMLINKS) {
			error = ELOOP;
			break;
		}
		// The length still counts the NUL, so above 1 there is text after the link. That text sits
		// in the old buffer, so the target is read into a new one; otherwise the old one can be
		// overwritten.
		bool fresh = ndp->ni_pathlen > 1;
		// A link named with a trailing slash (lookup cut it at the end of
		// the name) keeps it on its text, so that the target too must be
		// a directory: "link-to-file/" is ENOTDIR, and never the file,
		// which an unlink would then remove.
		bool slash = !fresh && ndp->ni_next != cnp->cn_nameptr + cnp->cn_namelen &&
			     cnp->cn_nameptr[cnp->cn_namelen] == '\0';
		char *cp = fresh ? static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK))
				 : cnp->cn_pnbuf;
		struct iovec aiov = {cp, MAXPATHLEN};
		struct uio auio = {};
		auio.uio_iov = &aiov;
		auio.uio_iovcnt = 1;
		auio.uio_offset = 0;
		auio.uio_rw = UIO_READ;
		auio.uio_segflg = UIO_SYSSPACE;
		auio.uio_td = td;
		auio.uio_resid = MAXPATHLEN;
		error = VOP_READLINK(ndp->ni_vp, &auio, cnp->cn_cred);
		// VOP_READLINK leaves in uio_resid what it did not fill, and it adds no NUL.
		u_int linklen = MAXPATHLEN - (u_int)auio.uio_resid;
		if (error == 0 && linklen == 0)
			error = ENOENT;
		if (error == 0 && linklen + ndp->ni_pathlen + slash >= MAXPATHLEN)
			error = ENAMETOOLONG;
		if (error != 0) {
			if (fresh)
				uma_zfree(namei_zone, cp);
			break;
		}
		if (fresh) {
			// The rest is copied with its NUL. If l points to "x/y", then "l/b" leaves "/b" with
			// length 3; the buffer becomes "x/y/b" and the length 3 + 3 = 6.
			bcopy(ndp->ni_next, cp + linklen, ndp->ni_pathlen);
			uma_zfree(namei_zone, cnp->cn_pnbuf);
			cnp->cn_pnbuf = cp;
		} else {
			if (slash)
				cnp->cn_pnbuf[linklen++] = '/';
			cnp->cn_pnbuf[linklen] = '\0';
		}
		ndp->ni_pathlen += linklen;
		vput(ndp->ni_vp);
		// lookup left the parent referenced but unlocked, just as a starting directory has to be,
		// so a relative target is followed from the link's own directory.
		dp = ndp->ni_dvp;
	}
	// The breaks above arrive here with the link locked and its parent only referenced, hence vput
	// for one and vrele for the other.
	pathbuf_free(cnp);
	vput(ndp->ni_vp);
	ndp->ni_vp = nullptr;
	vrele(ndp->ni_dvp);
	giant_drop(vfslocked);
	return error;
}

// The next component of the path: its length (at most NAME_MAX), the
// slashes after it when nothing follows them (a trailing slash), and the
// flags that say what it is (the last, "..", to be cached).
static int lookup_component(struct nameidata *ndp, struct componentname *cnp, bool docache,
			    int *trailing_slash)
{
	char *cp = cnp->cn_nameptr;
	while (*cp != '\0' && *cp != '/')
		cp++;
	cnp->cn_namelen = cp - cnp->cn_nameptr;
	if (cnp->cn_namelen > NAME_MAX)
		return ENAMETOOLONG;
	// ni_pathlen is kept equal to the text from ni_next on, NUL included.
	ndp->ni_pathlen -= (u_int)cnp->cn_namelen;
	ndp->ni_next = cp;

	// Slashes up to the end of the path belong to this component.
	*trailing_slash = 0;
	// "a//b" stops with ni_next on the last slash, so the walk goes on. "a//" runs to the NUL, the
	// name is cut to "a" and trailing_slash is set.
	while (*cp == '/' && (cp[1] == '/' || cp[1] == '\0')) {
		cp++;
		ndp->ni_pathlen--;
		if (*cp == '\0') {
			*ndp->ni_next = '\0';
			*trailing_slash = 1;
		}
	}
	ndp->ni_next = cp;
	cnp->cn_flags |= CACHEENTRY;
	// Only the last component is kept out of the name cache by docache; directories on the way are
	// still cached.
	if (*ndp->ni_next == '\0' && !docache)
		cnp->cn_flags &= ~CACHEENTRY;
	if (cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.')
		cnp->cn_flags |= DOTDOTNAME;
	else
		cnp->cn_flags &= ~DOTDOTNAME;
	if (*ndp->ni_next == '\0')
		cnp->cn_flags |= LASTCOMPONENT;
	else
		cnp->cn_flags &= ~LASTCOMPONENT;
	return 0;
}

// One function past 200 lines, on purpose: the directory, its result and
// the Giant levels held for each move between the steps at every label
// (dirloop, unionlookup, nextname, success, bad2, bad); split, each step
// would take and give back all of them by reference.
int lookup(struct nameidata *ndp)
{
	struct componentname *cnp = &ndp->ni_cnd;
	struct thread *td = cnp->cn_thread;
	struct vnode *dp, *tdp;
	struct mount *mp;
	int error = 0;
	// Set when a failed mount crossing has already released dp, so that the error path does not
	// put it twice.
	int dpunlocked = 0;
	int trailing_slash;
	// dvfslocked is the Giant level of the parent ni_dvp, vfslocked that of the current dp.
	int dvfslocked = 0;
	int vfslocked = (cnp->cn_flags & GIANTTAKEN) != 0;
	int tvfslocked;

	cnp->cn_flags &= ~GIANTTAKEN;
	int wantparent = cnp->cn_flags & (LOCKDIR | WANTDIR);
	bool docache = !(cnp->cn_flags & DONTCACHE);
	// A last name about to be deleted or renamed is not entered in the cache, where it would soon
	// be stale.
	if (cnp->cn_nameiop == NAMEI_DELETE ||
	    (wantparent && cnp->cn_nameiop != NAMEI_CREATE && cnp->cn_nameiop != NAMEI_LOOKUP))
		docache = false;
	int rdonly = cnp->cn_flags & READONLYLOOKUP;
	cnp->cn_flags &= ~LINKFOUND;
	ndp->ni_dvp = nullptr;
	cnp->cn_lkflags = lookup_shared ? LK_SHARED : LK_EXCLUSIVE;
	dp = ndp->ni_startdir;
	ndp->ni_startdir = nullptr;
	vn_lock(dp, cnp->cn_lkflags | LK_RETRY, td);

dirloop:
	cnp->cn_consume = 0;
	error = lookup_component(ndp, cnp, docache, &trailing_slash);
	if (error != 0)
		goto bad;

	// "/" alone, or nothing but slashes left.
	if (cnp->cn_nameptr[0] == '\0') {
		if (dp->v_type != VDIR) {
			error = ENOTDIR;
			goto bad;
		}
		if (cnp->cn_nameiop != NAMEI_LOOKUP) {
			error = EISDIR;
			goto bad;
		}
		if (wantparent) {
			// Directory and result are the same vnode here, so it needs a second reference for the
			// caller to drop.
			ndp->ni_dvp = dp;
			vref(dp);
		}
		ndp->ni_vp = dp;
		if (!(cnp->cn_flags & (LOCKRESULT | LOCKDIR)))
			VOP_UNLOCK(dp, 0, td);
		if (cnp->cn_flags & SAVESTART)
			panic("lookup: SAVESTART");
		goto success;
	}

	if (cnp->cn_flags & DOTDOTNAME) {
		if ((cnp->cn_flags & LASTCOMPONENT) &&
		    (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME)) {
			error = EINVAL;
			goto bad;
		}
		for (;;) {
			// ".." at a root stays where it is. The vnode serves as parent and result, so it gets
			// a second reference and a second Giant level, which nextname gives back separately.
			if (dp == ndp->ni_rootdir || dp == ndp->ni_topdir || dp == rootvnode) {
				ndp->ni_dvp = dp;
				ndp->ni_vp = dp;
				dvfslocked = vfslocked;
				vfslocked = giant_for(dp);
				vref(dp);
				goto nextname;
			}
			// A file-system root that covers nothing has no way up.
			if (!(dp->v_vflag & VV_ROOT) || (cnp->cn_flags & STAYONMOUNT) ||
			    dp->v_mount == nullptr || dp->v_mount->mnt_vnodecovered == nullptr)
				break;
			if (dp->v_iflag & VI_DOOMED) {
				error = EBADF;
				goto bad;
			}
			// Steps from the root of a mount to the directory it covers, and repeats because that
			// directory may itself be the root of another mount. The mounted root is put before
			// the covered directory is locked, so both are never locked at once.
			tdp = dp;
			dp = dp->v_mount->mnt_vnodecovered;
			tvfslocked = vfslocked;
			vfslocked = giant_for(dp);
			vref(dp);
			vput(tdp);
			giant_drop(tvfslocked);
			vn_lock(dp, cnp->cn_lkflags | LK_RETRY, td);
		}
	}

unionlookup:
	ndp->ni_dvp = dp;
	ndp->ni_vp = nullptr;
	// A caller that wants the parent locked is likely to change it, so a shared lock is turned
	// into an exclusive one for the last component.
	if (VOP_ISLOCKED(dp, td) == LK_SHARED && (cnp->cn_flags & LASTCOMPONENT) &&
	    (cnp->cn_flags & LOCKDIR))
		vn_lock(dp, LK_UPGRADE | LK_RETRY, td);
	if ((cnp->cn_flags & LASTCOMPONENT) && (cnp->cn_flags & LOCKRESULT) &&
	    !(cnp->cn_flags & SHAREDOK))
		cnp->cn_lkflags = LK_EXCLUSIVE;
	error = VOP_LOOKUP(dp, &ndp->ni_vp, cnp);
	if (error != 0) {
		if (error == ENOENT && (dp->v_vflag & VV_ROOT) && dp->v_mount != nullptr &&
		    (dp->v_mount->mnt_flag & MF_UNION) &&
		    dp->v_mount->mnt_vnodecovered != nullptr) {
			// In a union mount, a name missing from the mounted root is looked for in the covered
			// directory, and so on down the stack.
			tdp = dp;
			dp = dp->v_mount->mnt_vnodecovered;
			tvfslocked = vfslocked;
			vfslocked = giant_for(dp);
			vref(dp);
			vput(tdp);
			giant_drop(tvfslocked);
			vn_lock(dp, cnp->cn_lkflags | LK_RETRY, td);
			goto unionlookup;
		}
		if (error != ERR_JUST_RETURN)
			goto bad;
		// The name may be created.
		if (rdonly) {
			error = EROFS;
			goto bad;
		}
		// "newdir/" may be created only by a caller that is going to make a directory.
		if (trailing_slash && !(cnp->cn_flags & WILLBEDIRECTORY)) {
			error = ENOENT;
			goto bad;
		}
		if (!(cnp->cn_flags & LOCKDIR))
			VOP_UNLOCK(dp, 0, td);
		if (cnp->cn_flags & SAVESTART) {
			ndp->ni_startdir = ndp->ni_dvp;
			vref(ndp->ni_startdir);
		}
		goto success;
	}

	// The file system may use up more of the path than this one component; the walk then skips
	// that text too.
	if (cnp->cn_consume > 0) {
		cnp->cn_nameptr += cnp->cn_consume;
		ndp->ni_next += cnp->cn_consume;
		ndp->ni_pathlen -= (u_int)cnp->cn_consume;
		cnp->cn_consume = 0;
	}
	dp = ndp->ni_vp;
	// The old dp is now the parent, so its Giant level moves along with it.
	dvfslocked = vfslocked;
	vfslocked = giant_for(dp);

	// Down into whatever is mounted here.
	while (dp->v_type == VDIR && (mp = dp->v_mountedhere) != nullptr &&
	       !(cnp->cn_flags & STAYONMOUNT)) {
		// On failure the loop looks at v_mountedhere afresh, since the mount may be gone.
		if (vfs_busy(mp, 0, nullptr, td) != 0)
			continue;
		vput(dp);
		giant_drop(vfslocked);
		vfslocked = giant_for_mount(mp);
		// No directory lock is held while VFS_ROOT locks the new root. For a "." result the vput
		// above has already released the lock that parent and child share.
		if (ndp->ni_dvp != dp)
			VOP_UNLOCK(ndp->ni_dvp, 0, td);
		error = VFS_ROOT(mp, cnp->cn_lkflags, &tdp, td);
		vfs_unbusy(mp, td);
		vn_lock(ndp->ni_dvp, cnp->cn_lkflags | LK_RETRY, td);
		if (error != 0) {
			dpunlocked = 1;
			goto bad2;
		}
		// The new root may be covered as well, so the loop tests it again.
		ndp->ni_vp = dp = tdp;
	}

	if (dp->v_type == VLNK &&
	    ((cnp->cn_flags & FOLLOWLINK) || trailing_slash || *ndp->ni_next == '/')) {
		cnp->cn_flags |= LINKFOUND;
		if (dp->v_iflag & VI_DOOMED) {
			error = EBADF;
			goto bad2;
		}
		if (dp->v_mount != nullptr && (dp->v_mount->mnt_flag & MF_NOSYMFOLLOW)) {
			error = EACCES;
			goto bad2;
		}
		// Only the link stays locked, since namei reads it next; the parent is left referenced.
		if (ndp->ni_dvp != ndp->ni_vp)
			VOP_UNLOCK(ndp->ni_dvp, 0, td);
		goto success;
	}
	if (trailing_slash && dp->v_type != VDIR) {
		error = ENOTDIR;
		goto bad2;
	}

nextname:
	if (*ndp->ni_next == '/') {
		cnp->cn_nameptr = ndp->ni_next;
		while (*cnp->cn_nameptr == '/') {
			cnp->cn_nameptr++;
			ndp->ni_pathlen--;
		}
		// When parent and child are one vnode, there is one lock and two references. vput would
		// unlock the directory the walk is about to search.
		if (ndp->ni_dvp != dp)
			vput(ndp->ni_dvp);
		else
			vrele(ndp->ni_dvp);
		giant_drop(dvfslocked);
		dvfslocked = 0;
		goto dirloop;
	}

	// The last component.
	if (rdonly && (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME)) {
		error = EROFS;
		goto bad2;
	}
	if (cnp->cn_flags & SAVESTART) {
		ndp->ni_startdir = ndp->ni_dvp;
		vref(ndp->ni_startdir);
	}
	if (!wantparent) {
		if (ndp->ni_dvp != dp)
			vput(ndp->ni_dvp);
		else
			vrele(ndp->ni_dvp);
		giant_drop(dvfslocked);
		dvfslocked = 0;
	} else if (!(cnp->cn_flags & LOCKDIR) && ndp->ni_dvp != dp)
		VOP_UNLOCK(ndp->ni_dvp, 0, td);
	if (!(cnp->cn_flags & LOCKRESULT))
		VOP_UNLOCK(dp, 0, td);

success:
	// One Giant level at most stays held.
	if (vfslocked && dvfslocked)
		giant_drop(dvfslocked);
	// The parent's and the child's levels become a single flag, so the caller has at most one
	// level to drop.
	if (vfslocked || dvfslocked)
		cnp->cn_flags |= GIANTTAKEN;
	else
		cnp->cn_flags &= ~GIANTTAKEN;
	return 0;

bad2:
	// A failed crossing has released dp already (a "." result shared the
	// parent's vnode) and locked the parent again: it is put, not released.
	if (ndp->ni_dvp != dp || dpunlocked)
		vput(ndp->ni_dvp);
	else
		vrele(ndp->ni_dvp);
bad:
	if (!dpunlocked)
		vput(dp);
	giant_drop(vfslocked);
	giant_drop(dvfslocked);
	cnp->cn_flags &= ~GIANTTAKEN;
	ndp->ni_vp = nullptr;
	ndp->ni_dvp = nullptr;
	return error;
}

// Looks up the last component again, from a name and parent that an earlier lookup kept. dvp comes
// in referenced and unlocked. Each error return gives up that reference, while success keeps it
// only if the flags ask for the parent.
int relookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	struct thread *td = cnp->cn_thread;
	struct vnode *dp = dvp;
	int error;

	int wantparent = cnp->cn_flags & (LOCKDIR | WANTDIR);
	int rdonly = cnp->cn_flags & READONLYLOOKUP;
	cnp->cn_flags &= ~LINKFOUND;
	cnp->cn_lkflags = LK_EXCLUSIVE;
	vn_lock(dp, LK_EXCLUSIVE | LK_RETRY, td);

	if (cnp->cn_nameptr[0] == '\0') {
		if (cnp->cn_nameiop != NAMEI_LOOKUP || wantparent) {
			error = EISDIR;
			goto bad;
		}
		if (dp->v_type != VDIR) {
			error = ENOTDIR;
			goto bad;
		}
		if (!(cnp->cn_flags & LOCKRESULT))
			VOP_UNLOCK(dp, 0, td);
		*vpp = dp;
		if (cnp->cn_flags & SAVESTART)
			panic("lookup: SAVESTART");
		return 0;
	}
	// The walk up across mounts lives in lookup alone, so ".." cannot be handled here.
	if (cnp->cn_flags & DOTDOTNAME)
		panic("relookup: lookup on dot-dot");

	error = VOP_LOOKUP(dp, vpp, cnp);
	if (error != 0) {
		if (error != ERR_JUST_RETURN)
			goto bad;
		if (rdonly) {
			error = EROFS;
			goto bad;
		}
		if (cnp->cn_flags & SAVESTART)
			vref(dvp);
		if (!(cnp->cn_flags & LOCKDIR))
			VOP_UNLOCK(dp, 0, td);
		return 0;
	}
	// From here the error path puts the result, so the parent has to be released before jumping
	// there.
	dp = *vpp;
	if (rdonly && (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME)) {
		if (dvp == dp)
			vrele(dvp);
		else
			vput(dvp);
		error = EROFS;
		goto bad;
	}
	if (!(cnp->cn_flags & LOCKDIR) && dp != dvp) {
		if (!wantparent)
			vput(dvp);
		else
			VOP_UNLOCK(dvp, 0, td);
	} else if (!wantparent)
		vrele(dvp);
	if (cnp->cn_flags & SAVESTART)
		vref(dvp);
	if (!(cnp->cn_flags & LOCKRESULT))
		VOP_UNLOCK(dp, 0, td);
	return 0;

bad:
	vput(dp);
	*vpp = nullptr;
	return error;
}

// The flags name what to keep; the rest is released as far as the lookup's own flags say it is
// held.
void NDFREE(struct nameidata *ndp, const u_int flags)
{
	struct componentname *cnp = &ndp->ni_cnd;
	struct thread *td = cnp->cn_thread;

	if (!(flags & NDFREE_KEEP_PATHBUF) && (cnp->cn_flags & OWNSBUF)) {
		uma_zfree(namei_zone, cnp->cn_pnbuf);
		cnp->cn_pnbuf = nullptr;
		cnp->cn_flags &= ~OWNSBUF;
	}
	bool unlock_vp = (cnp->cn_flags & LOCKRESULT) && ndp->ni_vp != nullptr &&
			 !(flags & NDFREE_KEEP_RESULT_LOCK);
	// Worked out before ni_vp is cleared below. When both are the same vnode, its one lock goes
	// with the result.
	bool unlock_dvp = (cnp->cn_flags & LOCKDIR) && !(flags & NDFREE_KEEP_DIR_LOCK) &&
			  ndp->ni_dvp != ndp->ni_vp;
	if (!(flags & NDFREE_KEEP_RESULT_REF) && ndp->ni_vp != nullptr) {
		if (unlock_vp)
			vput(ndp->ni_vp);
		else
			vrele(ndp->ni_vp);
		ndp->ni_vp = nullptr;
	} else if (unlock_vp)
		VOP_UNLOCK(ndp->ni_vp, 0, td);
	if (!(flags & NDFREE_KEEP_DIR_REF) && (cnp->cn_flags & (LOCKDIR | WANTDIR))) {
		if (ndp->ni_dvp != nullptr) {
			if (unlock_dvp)
				vput(ndp->ni_dvp);
			else
				vrele(ndp->ni_dvp);
		}
		ndp->ni_dvp = nullptr;
	} else if (unlock_dvp && ndp->ni_dvp != nullptr)
		VOP_UNLOCK(ndp->ni_dvp, 0, td);
	if (!(flags & NDFREE_KEEP_START_REF) && (cnp->cn_flags & SAVESTART) &&
	    ndp->ni_startdir != nullptr) {
		vrele(ndp->ni_startdir);
		ndp->ni_startdir = nullptr;
	}
}

// Tries path below prefix, and returns 0 when that place is to be used. If *pathbuf comes back
// null there is no buffer; otherwise the caller owns it, even on error, and it then holds the path
// as given.
int kern_alternate_path(struct thread *td, const char *prefix, const char *path,
			enum uio_seg pathseg, char **pathbuf, int create)
{
	struct nameidata nd, ndroot;
	size_t len;
	int error;

	char *buf = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
	*pathbuf = buf;
	for (len = 0; len < MAXPATHLEN && prefix[len] != '\0'; len++)
		buf[len] = prefix[len];
	if (len >= MAXPATHLEN) {
		free(buf, M_TEMP);
		*pathbuf = nullptr;
		return EINVAL;
	}
	// The path is copied over the spot where the prefix's NUL would be: after "/emul" it starts at
	// byte 5.
	char *ptr = buf + len;
	size_t sz = MAXPATHLEN - len;
	if (pathseg == UIO_SYSSPACE)
		error = copystr(path, ptr, sz, &len);
	else
		error = copyinstr(path, ptr, sz, &len);
	if (error != 0) {
		free(buf, M_TEMP);
		*pathbuf = nullptr;
		return error;
	}
	if (*ptr != '/') {
		error = EINVAL;
		goto keeporig;
	}
	if (create) {
		// The last name need not exist yet, so only its parent is looked up: "/emul/tmp/x" is cut
		// to "/emul/tmp" for the call. The scan stops at the path's leading slash at the latest.
		char *cp = &ptr[len - 1];
		while (*cp != '/')
			cp--;
		*cp = '\0';
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | CALLERMPSAFE, UIO_SYSSPACE, buf, td);
		error = namei(&nd);
		*cp = '/';
		if (error != 0)
			goto keeporig;
	} else {
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | CALLERMPSAFE, UIO_SYSSPACE, buf, td);
		error = namei(&nd);
		if (error != 0)
			goto keeporig;
		// The prefix itself names the same thing: no alternate exists.
		NDINIT(&ndroot, NAMEI_LOOKUP, FOLLOWLINK | CALLERMPSAFE, UIO_SYSSPACE, prefix, td);
		if (namei(&ndroot) == 0) {
			if (nd.ni_vp == ndroot.ni_vp)
				error = ENOENT;
			NDFREE(&ndroot, NDFREE_ONLY_PATHBUF);
			vrele(ndroot.ni_vp);
			// Giant goes last, because vrele may still call into the file system it protects.
			giant_drop((ndroot.ni_cnd.cn_flags & GIANTTAKEN) != 0);
		}
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	vrele(nd.ni_vp);
	giant_drop((nd.ni_cnd.cn_flags & GIANTTAKEN) != 0);

// len includes the NUL, so the whole string moves to the front, and bcopy copes with overlapping
// ranges.
keeporig:
	// The caller's own path, so the buffer is usable either way.
	if (error != 0)
		bcopy(ptr, buf, len);
	return error;
}

} // extern "C"
