// Directories: the lookup of one name (with the slot search for a new
// entry), writing, removing and re-pointing entries, the emptiness and
// ancestry tests of rmdir and rename, and the checks of entries read
// from the disk.
//
// An entry whose record cannot hold the name it claims is mangled
// whatever debug.dircheck says: comparing its name would read past the
// chunk and the buffer. So is one whose record length is not a multiple
// of 4 (the entries behind it would lie unaligned).

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ufs/dir.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

// The name cache's counters; the directory search counts its passes.
struct ufs_nchstats {
	uint32_t ncs_goodhits, ncs_neghits, ncs_badhits, ncs_falsehits, ncs_miss, ncs_long;
	uint32_t ncs_pass2;    // found in the first pass of two
	uint32_t ncs_2passes;  // searches made in two passes
};
extern "C" struct ufs_nchstats nchstats;

extern "C" {

int dirchk = 0;
SYSCTL_INT(_debug, OID_AUTO, dircheck, CTLFLAG_RW, &dirchk, 0, "");

static bool ufs_newfmt(struct mount *mp)
{
	return mp->mnt_maxsymlinklen > 0;
}

// The name length of an entry, by the mount's entry format.
int ufs_dent_namlen(struct mount *mp, const struct ufs_dir_entry *ep)
{
	return ufs_newfmt(mp) ? ep->dent_namlen : ep->dent_type;
}

int ufs_dent_ok(struct mount *mp, const struct ufs_dir_entry *ep, int64_t chunk_left)
{
	// Less than the smallest entry left in the chunk: the header itself
	// would be read from past the chunk (and past the buffer at its end).
	if (chunk_left < UFS_DIRSIZ(0))
		return 0;
	int namlen = ufs_dent_namlen(mp, ep);
	return ep->dent_reclen >= 8 && ep->dent_reclen <= chunk_left && (ep->dent_reclen & 3) == 0 &&
	       UFS_DIRSIZ(namlen) <= ep->dent_reclen;
}

// A directory's contents are the medium's: on a writable volume the
// damage is reported, the volume marked as needing a check and the
// caller fails with EIO instead of stopping the machine.
void ufs_dirbad(struct ufs_inode *ip, int64_t offset, const char *how)
{
	struct mount *mp = ITOV(ip)->v_mount;
	if (!(mp->mnt_flag & MF_RDONLY)) {
		printf("ufs_dirbad: %s: bad dir ino %lu at offset %ld: %s\n",
		       mp->mnt_stat.f_mntonname, (unsigned long)ip->i_inum, (long)offset, how);
		ffs_fs_damaged(ip->i_mount_rec, ip->i_inum, "ufs_dirbad: bad directory");
		return;
	}
	printf("%s: bad dir ino %lu at offset %ld: %s\n", mp->mnt_stat.f_mntonname,
	       (unsigned long)ip->i_inum, (long)offset, how);
}

int ufs_dirbadentry(struct vnode *dp, struct ufs_dir_entry *ep, int entryoffsetinblock)
{
	int namlen = ufs_dent_namlen(dp->v_mount, ep);
	if ((ep->dent_reclen & 0x3) != 0 ||
	    ep->dent_reclen > DIRBLKSIZ - (entryoffsetinblock & (DIRBLKSIZ - 1)) ||
	    ep->dent_reclen < UFS_DIRSIZ(namlen)) {
		printf("First bad\n");
		return 1;
	}
	if (ep->dent_ino == 0)
		return 0;
	for (int i = 0; i < namlen; i++)
		if (ep->dent_name[i] == '\0') {
			printf("Second bad\n");
			return 1;
		}
	return ep->dent_name[namlen] != '\0';
}

void ufs_makedirentry(struct ufs_inode *ip, struct componentname *cnp, struct ufs_dir_entry *newdirp)
{
	newdirp->dent_ino = ip->i_inum;
	newdirp->dent_namlen = (uint8_t)cnp->cn_namelen;
	bcopy(cnp->cn_nameptr, newdirp->dent_name, (size_t)cnp->cn_namelen);
	newdirp->dent_name[cnp->cn_namelen] = '\0';
	if (ufs_newfmt(ITOV(ip)->v_mount)) {
		newdirp->dent_type = (uint8_t)(ip->i_file_mode >> 12);
	} else {
		newdirp->dent_type = (uint8_t)cnp->cn_namelen;
		newdirp->dent_namlen = 0;
	}
}

enum slot_state { SLOT_NONE, SLOT_COMPACT, SLOT_FOUND };

// The search state of one lookup.
struct ufs_search {
	enum slot_state status;
	int64_t slotoffset = -1, slotsize = 0, slotfreespc = 0, slotneeded = 0;
	int64_t prevoff = 0, enduseful = 0;
};

static int64_t ufs_roundup512(int64_t v)
{
	return (v + DIRBLKSIZ - 1) & ~(int64_t)(DIRBLKSIZ - 1);
}

// The slot search over one entry.
static void ufs_slot_step(struct ufs_search &s, struct mount *mp, const struct ufs_dir_entry *ep,
			  int64_t off)
{
	if (s.status == SLOT_FOUND)
		return;
	int64_t size = ep->dent_reclen;
	if (ep->dent_ino != 0)
		size -= UFS_DIRSIZ(ufs_dent_namlen(mp, ep));
	if (size <= 0)
		return;
	if (size >= s.slotneeded) {
		s.status = SLOT_FOUND;
		s.slotoffset = off;
		s.slotsize = ep->dent_reclen;
	} else if (s.status == SLOT_NONE) {
		s.slotfreespc += size;
		if (s.slotoffset == -1)
			s.slotoffset = off;
		if (s.slotfreespc >= s.slotneeded) {
			s.status = SLOT_COMPACT;
			s.slotsize = off + ep->dent_reclen - s.slotoffset;
		}
	}
}

// 1 found (i_dir_off at it), 2 a whiteout of the name, 0 not in this
// stretch, or an error (negative, as -errno).
static int ufs_search_pass(struct vnode *vdp, struct componentname *cnp, struct ufs_search &s,
			   int64_t endsearch, struct buf **bpp)
{
	struct ufs_inode *dp = VTOI(vdp);
	struct mount *mp = vdp->v_mount;
	int64_t bmask = vdp->v_bufobj.bo_bsize - 1;
	while (dp->i_dir_off < endsearch) {
		int64_t off = dp->i_dir_off;
		if ((off & bmask) == 0 || *bpp == nullptr) {
			if (*bpp != nullptr)
				brelse(*bpp);
			*bpp = nullptr;
			int error = dp->i_mount_rec->um_blkatoff(vdp, off, nullptr, bpp);
			if (error != 0)
				return -error;
		}
		int64_t inblock = off & bmask;
		if (s.status == SLOT_NONE && (inblock & (DIRBLKSIZ - 1)) == 0) {
			s.slotoffset = -1;
			s.slotfreespc = 0;
		}
		auto *ep = (struct ufs_dir_entry *)((*bpp)->b_data + inblock);
		int64_t chunk_left = DIRBLKSIZ - (inblock & (DIRBLKSIZ - 1));
		int namlen = chunk_left >= UFS_DIRSIZ(0) ? ufs_dent_namlen(mp, ep) : 0;
		if (chunk_left < UFS_DIRSIZ(0) || ep->dent_reclen == 0 || (ep->dent_reclen & 3) != 0 ||
		    ep->dent_reclen > chunk_left ||
		    UFS_DIRSIZ(namlen) > ep->dent_reclen ||
		    (dirchk && ufs_dirbadentry(vdp, ep, (int)inblock))) {
			ufs_dirbad(dp, off, "mangled entry");
			// A writable directory is not searched past damage: a
			// removal or creation would build on the mangled chunk.
			if (!(mp->mnt_flag & MF_RDONLY))
				return -EIO;
			dp->i_dir_off += chunk_left;
			continue;
		}
		ufs_slot_step(s, mp, ep, off);
		if (ep->dent_ino != 0 && namlen == cnp->cn_namelen &&
		    cnp->cn_nameptr[0] == ep->dent_name[0] &&
		    bcmp(cnp->cn_nameptr, ep->dent_name, (size_t)namlen) == 0) {
			if (ufs_newfmt(mp) && ep->dent_type == DT_WHT) {
				s.status = SLOT_FOUND;
				s.slotoffset = off;
				s.slotsize = ep->dent_reclen;
				dp->i_dir_reclen = ep->dent_reclen;
				s.enduseful = (int64_t)dp->i_size;
				cnp->cn_flags |= WHITEOUTFOUND;
				return 2;
			}
			dp->i_dir_ino = ep->dent_ino;
			dp->i_dir_reclen = ep->dent_reclen;
			return 1;
		}
		s.prevoff = off;
		dp->i_dir_off += ep->dent_reclen;
		if (ep->dent_ino != 0)
			s.enduseful = dp->i_dir_off;
	}
	return 0;
}

// The name is absent: the create's slot, or ENOENT.
static int ufs_lookup_absent(struct vnode *vdp, struct componentname *cnp, struct ufs_search &s)
{
	struct ufs_inode *dp = VTOI(vdp);
	u_long nameiop = cnp->cn_nameiop, flags = cnp->cn_flags;
	if ((nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME ||
	     (nameiop == NAMEI_DELETE && (flags & WHITEOUTFOUND) && (flags & FINDWHITEOUT))) &&
	    (flags & LASTCOMPONENT) && dp->i_eff_links != 0) {
		int error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, cnp->cn_thread);
		if (error != 0)
			return error;
		if (s.status == SLOT_NONE) {
			dp->i_dir_off = (int32_t)ufs_roundup512((int64_t)dp->i_size);
			dp->i_dir_count = 0;
			s.enduseful = dp->i_dir_off;
		} else if (nameiop == NAMEI_DELETE) {
			dp->i_dir_off = (int32_t)s.slotoffset;
			dp->i_dir_count = (dp->i_dir_off & (DIRBLKSIZ - 1)) == 0
					      ? 0
					      : (int32_t)(dp->i_dir_off - s.prevoff);
		} else {
			dp->i_dir_off = (int32_t)s.slotoffset;
			dp->i_dir_count = (int32_t)s.slotsize;
			if (s.enduseful < s.slotoffset + s.slotsize)
				s.enduseful = s.slotoffset + s.slotsize;
		}
		dp->i_dir_end = (int32_t)ufs_roundup512(s.enduseful);
		cnp->cn_flags |= KEEPNAME;
		return ERR_JUST_RETURN;
	}
	if ((flags & CACHEENTRY) && nameiop != NAMEI_CREATE)
		cache_enter(vdp, nullptr, cnp);
	return ENOENT;
}

static int ufs_vget(struct vnode *vdp, uint32_t ino, int lkflags, struct vnode **vpp)
{
	return vdp->v_mount->mnt_op->vfs_vget(vdp->v_mount, ino, lkflags, vpp);
}

// The name is present at i_dir_off: the vnode the operation wants.
static int ufs_lookup_found(struct vnode *vdp, struct vnode **vpp, struct componentname *cnp,
			    struct ufs_search &s)
{
	struct ufs_inode *dp = VTOI(vdp);
	struct thread *td = cnp->cn_thread;
	u_long nameiop = cnp->cn_nameiop, flags = cnp->cn_flags;
	int lkflags = cnp->cn_lkflags != 0 ? cnp->cn_lkflags : LK_EXCLUSIVE;
	struct vnode *tdp;
	int error;
	if ((flags & LASTCOMPONENT) && nameiop == NAMEI_DELETE) {
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		dp->i_dir_count = (dp->i_dir_off & (DIRBLKSIZ - 1)) == 0
				      ? 0
				      : (int32_t)(dp->i_dir_off - s.prevoff);
		if (dp->i_inum == dp->i_dir_ino) {
			vref(vdp);
			*vpp = vdp;
			return 0;
		}
		if ((error = ufs_vget(vdp, dp->i_dir_ino, LK_EXCLUSIVE, &tdp)) != 0)
			return error;
		if ((dp->i_file_mode & ISVTX) && VOP_ACCESS(vdp, VADMIN, cnp->cn_cred, td) != 0 &&
		    VOP_ACCESS(tdp, VADMIN, cnp->cn_cred, td) != 0) {
			vput(tdp);
			return EPERM;
		}
		*vpp = tdp;
		return 0;
	}
	if ((flags & LASTCOMPONENT) && nameiop == NAMEI_RENAME) {
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		if (dp->i_inum == dp->i_dir_ino)
			return EISDIR;
		if ((error = ufs_vget(vdp, dp->i_dir_ino, LK_EXCLUSIVE, &tdp)) != 0)
			return error;
		*vpp = tdp;
		cnp->cn_flags |= KEEPNAME;
		return 0;
	}
	if (flags & DOTDOTNAME) {
		VOP_UNLOCK(vdp, 0, td);
		error = ufs_vget(vdp, dp->i_dir_ino, lkflags, &tdp);
		vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, td);
		if (error != 0)
			return error;
	} else if (dp->i_inum == dp->i_dir_ino) {
		vref(vdp);
		tdp = vdp;
	} else if ((error = ufs_vget(vdp, dp->i_dir_ino, lkflags, &tdp)) != 0) {
		return error;
	}
	*vpp = tdp;
	if (flags & CACHEENTRY)
		cache_enter(vdp, tdp, cnp);
	return 0;
}

int ufs_lookup(struct vop_cachedlookup_args *ap)
{
	struct vnode *vdp = ap->a_dvp;
	struct ufs_inode *dp = VTOI(vdp);
	struct componentname *cnp = ap->a_cnp;
	struct mount *mp = vdp->v_mount;
	u_long nameiop = cnp->cn_nameiop;
	*ap->a_vpp = nullptr;
	struct ufs_search s;
	if ((nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME) && (cnp->cn_flags & LASTCOMPONENT)) {
		s.status = SLOT_NONE;
		s.slotneeded = UFS_DIRSIZ(cnp->cn_namelen);
	} else {
		s.status = SLOT_FOUND;
	}
	struct buf *bp = nullptr;
	int passes = 1;
	int64_t bmask = vdp->v_bufobj.bo_bsize - 1;
	if (nameiop == NAMEI_LOOKUP && dp->i_dir_cache_off != 0 &&
	    (uint64_t)dp->i_dir_cache_off < dp->i_size) {
		dp->i_dir_off = dp->i_dir_cache_off;
		passes = 2;
		nchstats.ncs_2passes++;
		if ((dp->i_dir_off & bmask) != 0) {
			int error = dp->i_mount_rec->um_blkatoff(vdp, dp->i_dir_off, nullptr, &bp);
			if (error != 0)
				return error;
		}
	} else {
		dp->i_dir_off = 0;
	}
	s.prevoff = dp->i_dir_off;
	int64_t endsearch = ufs_roundup512((int64_t)dp->i_size);
	int r;
	for (;;) {
		r = ufs_search_pass(vdp, cnp, s, endsearch, &bp);
		if (r != 0 || passes == 1)
			break;
		passes = 1;
		dp->i_dir_off = 0;
		endsearch = dp->i_dir_cache_off;
	}
	if (r < 0) {
		if (bp != nullptr)
			brelse(bp);
		return -r;
	}
	if (r != 1) {
		if (bp != nullptr)
			brelse(bp);
		return ufs_lookup_absent(vdp, cnp, s);
	}
	if (passes == 2)
		nchstats.ncs_pass2++;
	auto *ep = (struct ufs_dir_entry *)(bp->b_data + (dp->i_dir_off & bmask));
	int64_t need = dp->i_dir_off + UFS_DIRSIZ(ufs_dent_namlen(mp, ep));
	if ((uint64_t)need > dp->i_size) {
		ufs_dirbad(dp, dp->i_dir_off, "i_size too small");
		dp->i_size = (uint64_t)need;
		DIP_SET(dp, di_byte_size, dp->i_size);
		dp->i_state |= INODE_CHANGED | INODE_UPDATED;
	}
	brelse(bp);
	if ((cnp->cn_flags & LASTCOMPONENT) && nameiop == NAMEI_LOOKUP)
		dp->i_dir_cache_off = dp->i_dir_off & ~(DIRBLKSIZ - 1);
	return ufs_lookup_found(vdp, ap->a_vpp, cnp, s);
}

// ---- Writing entries ---------------------------------------------------------------

static bool ufs_async(struct vnode *dvp)
{
	return (dvp->v_mount->mnt_flag & MF_ASYNC) != 0;
}

// With soft updates the new chunk's entry is recorded, not written now.
// The rest of the block becomes empty chunks first.
static int ufs_direnter_newchunk_softdep(struct vnode *dvp, struct vnode *tvp,
					 struct ufs_dir_entry *dirp, struct buf *bp,
					 int64_t blkoffset, struct buf *newdirbp)
{
	struct ufs_inode *dp = VTOI(dvp);
	for (int64_t off = blkoffset + DIRBLKSIZ; off < bp->b_bcount; off += DIRBLKSIZ)
		((struct ufs_dir_entry *)(bp->b_data + off))->dent_reclen = DIRBLKSIZ;
	if (softdep_setup_directory_add(bp, dp, dp->i_dir_off, dirp->dent_ino, newdirbp, 1) == 0) {
		bdwrite(bp);
		return dp->i_mount_rec->um_update(dvp, 0);
	}
	// Past the direct blocks: the block and the directory go out now.
	int error = bwrite(bp);
	if (error != 0)
		return error;
	struct thread *td = curthread;
	if (tvp != nullptr)
		VOP_UNLOCK(tvp, 0, td);
	error = VOP_FSYNC(dvp, MNT_WAIT, td);
	if (tvp != nullptr)
		vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY, td);
	return error;
}

// A new 512-byte chunk at i_dir_off holding only the entry.
static int ufs_direnter_newchunk(struct vnode *dvp, struct vnode *tvp, struct ufs_dir_entry *dirp,
				 struct componentname *cnp, struct buf *newdirbp)
{
	struct ufs_inode *dp = VTOI(dvp);
	if ((dp->i_dir_off & (DIRBLKSIZ - 1)) != 0)
		panic("ufs_direnter: newblk");
	bool softdep = DOINGSOFTDEP(dvp);
	int flags = BA_CLRBUF | (ufs_async(dvp) || softdep ? 0 : BA_SYNC);
	struct buf *bp;
	int error = dp->i_mount_rec->um_balloc(dvp, dp->i_dir_off, DIRBLKSIZ, cnp->cn_cred, flags, &bp);
	if (error != 0) {
		if (softdep && newdirbp != nullptr)
			bdwrite(newdirbp);
		return error;
	}
	dp->i_size = (uint64_t)dp->i_dir_off + DIRBLKSIZ;
	DIP_SET(dp, di_byte_size, dp->i_size);
	dp->i_state |= INODE_CHANGED | INODE_UPDATED;
	vnode_pager_setsize(dvp, (int64_t)dp->i_size);
	dirp->dent_reclen = DIRBLKSIZ;
	int64_t blkoffset = dp->i_dir_off & (dvp->v_bufobj.bo_bsize - 1);
	bcopy(dirp, bp->b_data + blkoffset, (size_t)UFS_DIRSIZ(ufs_dent_namlen(dvp->v_mount, dirp)));
	if (softdep)
		return ufs_direnter_newchunk_softdep(dvp, tvp, dirp, bp, blkoffset, newdirbp);
	if (ufs_async(dvp)) {
		bdwrite(bp);
		return dp->i_mount_rec->um_update(dvp, 0);
	}
	error = bwrite(bp);
	int uerror = dp->i_mount_rec->um_update(dvp, 1);
	return error != 0 ? error : uerror;
}

// The stretch the search chose for a new entry, read again: on a damaged
// volume (a block two owners claim) it may no longer be what the search
// saw. It must still be whole entries inside one chunk of the buffer
// with room for the new one, as the packing below would leave it.
static bool ufs_slot_still_fits(struct mount *mp, const struct buf *bp, const char *dirbuf,
				int64_t off, int64_t count, const struct ufs_dir_entry *dirp,
				int newentrysize)
{
	int64_t in_buf = dirbuf - (const char *)bp->b_data;
	if (count <= 0 || in_buf < 0 || in_buf + count > bp->b_bcount ||
	    (off & (DIRBLKSIZ - 1)) + count > DIRBLKSIZ)
		return false;
	auto *last = (const struct ufs_dir_entry *)dirbuf;
	if (!ufs_dent_ok(mp, last, count))
		return false;
	int dsize = last->dent_ino != 0 ? UFS_DIRSIZ(ufs_dent_namlen(mp, last)) : 0;
	int64_t spacefree = last->dent_reclen - dsize;
	for (int64_t loc = last->dent_reclen; loc < count;) {
		auto *nep = (const struct ufs_dir_entry *)(dirbuf + loc);
		if (!ufs_dent_ok(mp, nep, count - loc))
			return false;
		loc += nep->dent_reclen;
		last = nep;
		dsize = nep->dent_ino != 0 ? UFS_DIRSIZ(ufs_dent_namlen(mp, nep)) : 0;
		spacefree += nep->dent_reclen - dsize;
	}
	bool reuse = last->dent_ino == 0 ||
		     (last->dent_ino == UFS_WHITEOUT_INO &&
		      bcmp(last->dent_name, dirp->dent_name, (size_t)ufs_dent_namlen(mp, dirp)) == 0);
	return (reuse ? spacefree + dsize : spacefree) >= newentrysize;
}

int ufs_direnter(struct vnode *dvp, struct vnode *tvp, struct ufs_dir_entry *dirp,
		 struct componentname *cnp, struct buf *newdirbp)
{
	struct ufs_inode *dp = VTOI(dvp);
	struct mount *mp = dvp->v_mount;
	struct thread *td = curthread;
	bool softdep = DOINGSOFTDEP(dvp);
	int newentrysize = UFS_DIRSIZ(ufs_dent_namlen(mp, dirp));
	if (dp->i_dir_count == 0)
		return ufs_direnter_newchunk(dvp, tvp, dirp, cnp, newdirbp);
	if ((uint64_t)dp->i_dir_off + (uint64_t)dp->i_dir_count > dp->i_size) {
		dp->i_size = (uint64_t)dp->i_dir_off + (uint64_t)dp->i_dir_count;
		DIP_SET(dp, di_byte_size, dp->i_size);
	}
	char *dirbuf;
	struct buf *bp;
	int error = dp->i_mount_rec->um_blkatoff(dvp, dp->i_dir_off, &dirbuf, &bp);
	if (error == 0 && !ufs_slot_still_fits(mp, bp, dirbuf, dp->i_dir_off, dp->i_dir_count,
					       dirp, newentrysize)) {
		brelse(bp);
		ufs_dirbad(dp, dp->i_dir_off, "mangled entry");
		error = EIO;
	}
	if (error != 0) {
		if (softdep && newdirbp != nullptr)
			bdwrite(newdirbp);
		return error;
	}
	// Pack the region's entries towards its start, gathering its free space.
	auto *ep = (struct ufs_dir_entry *)dirbuf;
	int dsize = ep->dent_ino != 0 ? UFS_DIRSIZ(ufs_dent_namlen(mp, ep)) : 0;
	int spacefree = ep->dent_reclen - dsize;
	for (int loc = ep->dent_reclen; loc < dp->i_dir_count;) {
		auto *nep = (struct ufs_dir_entry *)(dirbuf + loc);
		ep->dent_reclen = (uint16_t)dsize;
		ep = (struct ufs_dir_entry *)((char *)ep + dsize);
		loc += nep->dent_reclen;
		if (nep->dent_ino == 0) {
			spacefree += nep->dent_reclen;
			ep->dent_ino = 0;
			dsize = 0;
			continue;
		}
		dsize = UFS_DIRSIZ(ufs_dent_namlen(mp, nep));
		spacefree += nep->dent_reclen - dsize;
		// A moved entry takes its records with it.
		if (softdep)
			softdep_change_directoryentry_offset(dp, dirbuf, (caddr_t)nep, (caddr_t)ep,
							     dsize);
		else
			bcopy(nep, ep, (size_t)dsize);
	}
	// The new entry over a free or whiteout slot of its name, else behind the last.
	if (ep->dent_ino == 0 ||
	    (ep->dent_ino == UFS_WHITEOUT_INO &&
	     bcmp(ep->dent_name, dirp->dent_name, (size_t)ufs_dent_namlen(mp, dirp)) == 0)) {
		if (spacefree + dsize < newentrysize)
			panic("ufs_direnter: compact1");
		dirp->dent_reclen = (uint16_t)(spacefree + dsize);
	} else {
		if (spacefree < newentrysize)
			panic("ufs_direnter: compact2");
		dirp->dent_reclen = (uint16_t)spacefree;
		ep->dent_reclen = (uint16_t)dsize;
		ep = (struct ufs_dir_entry *)((char *)ep + dsize);
	}
	bcopy(dirp, ep, (size_t)newentrysize);
	if (softdep) {
		int32_t off = dp->i_dir_off + (int32_t)((char *)ep - dirbuf);
		(void)softdep_setup_directory_add(bp, dp, off, dirp->dent_ino, newdirbp, 0);
		bdwrite(bp);
		error = 0;
	} else if (ufs_async(dvp)) {
		bdwrite(bp);
		error = 0;
	} else {
		error = bwrite(bp);
	}
	dp->i_state |= INODE_CHANGED | INODE_UPDATED;
	if (error == 0 && dp->i_dir_end != 0 && (uint64_t)dp->i_dir_end < dp->i_size) {
		if (tvp != nullptr)
			VOP_UNLOCK(tvp, 0, td);
		(void)dp->i_mount_rec->um_truncate(dvp, dp->i_dir_end, IO_NORMAL_DATA | IO_SYNC,
						   cnp->cn_cred, td);
		if (tvp != nullptr)
			vn_lock(tvp, LK_EXCLUSIVE | LK_RETRY, td);
	}
	return error;
}

// The link count of an inode losing an entry, in core and on disk.
// A snapshot whose last name went is forgotten by its disk.
static void ufs_snap_lastname(struct ufs_inode *ip)
{
	if (ip != nullptr && (ip->i_user_flags & FILE_SYS_SNAPSHOT) && ip->i_eff_links == 0)
		ffs_snapgone(ip);
}

static void ufs_droplink(struct ufs_inode *ip)
{
	ip->i_eff_links--;
	ip->i_link_count--;
	DIP_SET(ip, di_link_count, ip->i_link_count);
	ip->i_state |= INODE_CHANGED;
}

// A changed directory block with soft updates: written now only when the
// records are piling up.
static int ufs_dir_softdep_write(struct vnode *dvp, struct buf *bp)
{
	if (softdep_slowdown(dvp))
		return bwrite(bp);
	bdwrite(bp);
	return 0;
}

int ufs_dirremove(struct vnode *dvp, struct ufs_inode *ip, int flags, int isrmdir)
{
	struct ufs_inode *dp = VTOI(dvp);
	struct ufs_dir_entry *ep;
	struct buf *bp;
	int error;
	if (flags & FINDWHITEOUT) {
		if ((error = dp->i_mount_rec->um_blkatoff(dvp, dp->i_dir_off, (char **)&ep, &bp)) != 0)
			return error;
		ep->dent_ino = UFS_WHITEOUT_INO;
		ep->dent_type = DT_WHT;
		error = bwrite(bp);
		dp->i_state |= INODE_CHANGED | INODE_UPDATED;
		return error;
	}
	if ((error = dp->i_mount_rec->um_blkatoff(dvp, dp->i_dir_off - dp->i_dir_count, (char **)&ep,
						  &bp)) != 0)
		return error;
	if (dp->i_dir_count == 0)
		ep->dent_ino = 0;
	else
		ep->dent_reclen = (uint16_t)(ep->dent_reclen + dp->i_dir_reclen);
	if (DOINGSOFTDEP(dvp)) {
		// The link count drops once the entry is gone from the disk.
		if (ip != nullptr) {
			ip->i_eff_links--;
			softdep_change_linkcnt(ip);
			softdep_setup_remove(bp, dp, ip, isrmdir);
		}
		error = ufs_dir_softdep_write(dvp, bp);
	} else {
		if (ip != nullptr)
			ufs_droplink(ip);
		if (ufs_async(dvp) && dp->i_dir_count != 0) {
			bdwrite(bp);
			error = 0;
		} else {
			error = bwrite(bp);
		}
	}
	dp->i_state |= INODE_CHANGED | INODE_UPDATED;
	ufs_snap_lastname(ip);
	return error;
}

int ufs_dirrewrite(struct ufs_inode *dp, struct ufs_inode *oip, uint32_t newinum, int newtype,
		   int isrmdir)
{
	struct vnode *vdp = ITOV(dp);
	struct ufs_dir_entry *ep;
	struct buf *bp;
	int error = dp->i_mount_rec->um_blkatoff(vdp, dp->i_dir_off, (char **)&ep, &bp);
	if (error != 0)
		return error;
	ep->dent_ino = newinum;
	if (ufs_newfmt(vdp->v_mount))
		ep->dent_type = (uint8_t)newtype;
	if (DOINGSOFTDEP(vdp)) {
		oip->i_eff_links--;
		softdep_change_linkcnt(oip);
		softdep_setup_directory_change(bp, dp, oip, newinum, isrmdir);
		bdwrite(bp);
		error = 0;
	} else {
		ufs_droplink(oip);
		if (ufs_async(vdp)) {
			bdwrite(bp);
			error = 0;
		} else {
			error = bwrite(bp);
		}
	}
	dp->i_state |= INODE_CHANGED | INODE_UPDATED;
	ufs_snap_lastname(oip);
	return error;
}

// ---- Emptiness and ancestry -------------------------------------------------------

int ufs_dirempty(struct ufs_inode *ip, uint32_t parentino, struct ucred *cred)
{
	struct vnode *vp = ITOV(ip);
	struct mount *mp = vp->v_mount;
	struct ufs_dir_entry dbuf;
	const int minsize = 12;
	for (int64_t off = 0; (uint64_t)off < ip->i_size; off += dbuf.dent_reclen) {
		int count;
		int error = vn_rdwr(UIO_READ, vp, &dbuf, minsize, off, UIO_SYSSPACE,
				    IO_NODELOCKED, cred, NOCRED, &count, nullptr);
		if (error != 0 || count != 0 || dbuf.dent_reclen == 0)
			return 0;
		if (dbuf.dent_ino == 0 || dbuf.dent_ino == UFS_WHITEOUT_INO)
			continue;
		int namlen = ufs_dent_namlen(mp, &dbuf);
		if (namlen > 2 || dbuf.dent_name[0] != '.')
			return 0;
		if (namlen == 1 && dbuf.dent_ino == ip->i_inum)
			continue;
		if (dbuf.dent_name[1] == '.' && dbuf.dent_ino == parentino)
			continue;
		return 0;
	}
	return 1;
}

int ufs_checkpath(struct ufs_inode *source, struct ufs_inode *target, struct ucred *cred)
{
	struct vnode *vp = ITOV(target);
	int error = 0;
	if (target->i_inum == source->i_inum) {
		error = EEXIST;
		goto out;
	}
	if (target->i_inum == UFS_ROOTINO)
		goto out;
	for (;;) {
		if (vp->v_type != VDIR) {
			error = ENOTDIR;
			break;
		}
		struct ufs_dir_template tmpl;
		error = vn_rdwr(UIO_READ, vp, &tmpl, sizeof(tmpl), 0, UIO_SYSSPACE,
				IO_NODELOCKED, cred, NOCRED, nullptr, nullptr);
		if (error != 0)
			break;
		int namlen = ufs_newfmt(vp->v_mount) ? tmpl.dotdot_namlen : tmpl.dotdot_type;
		if (namlen != 2 || tmpl.dotdot_name[0] != '.' || tmpl.dotdot_name[1] != '.') {
			error = ENOTDIR;
			break;
		}
		if (tmpl.dotdot_ino == source->i_inum) {
			error = EINVAL;
			break;
		}
		if (tmpl.dotdot_ino == UFS_ROOTINO)
			break;
		vput(vp);
		error = ufs_vget(ITOV(source), tmpl.dotdot_ino, LK_EXCLUSIVE, &vp);
		if (error != 0) {
			vp = nullptr;
			break;
		}
	}
	if (error == ENOTDIR)
		printf("checkpath: .. not a directory\n");
out:
	if (vp != nullptr)
		vput(vp);
	return error;
}

} // extern "C"
