// The ACL operations of UFS: access ACLs and directory default ACLs kept
// as system-namespace extended attributes, and the two helpers that keep
// an access ACL and the inode's permission bits in step. The inode mode
// is the authority for the owner, group-or-mask and other entries.

#include "sys/types.h"
#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// 1 when the trusted-only flag refuses the thread's process.
int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred)
{
	// This test precedes the flag test, so a call without a thread or credential is refused even
	// when the file lacks the flag.
	if (td == nullptr || cred == nullptr)
		return 1;
	if (!(flags & FILE_TRUSTED_ONLY))
		return 0;
	// A superuser credential passes while the securelevel is not above 0; otherwise the flag on
	// the process's executable vnode decides.
	if (securelevel_gt(cred, 0) == 0 && suser_cred(cred, 0) == 0)
		return 0;
	struct proc *p = td->td_proc;
	if (p == nullptr)
		return 1;
	PROC_LOCK(p);
	bool trusted = p->p_textvp != nullptr && (p->p_textvp->v_vflag & 0x800);
	PROC_UNLOCK(p);
	return trusted ? 0 : 1;
}

static constexpr int MOUNT_ACLS = 0x08000000;
static constexpr uint32_t IMMUTABLE_OR_APPEND = 0x60006;

// Overlays the mode's permission bits on a loaded ACL. With mode 0750 the owner entry gets 7 and
// the other entry 0; the 5 goes to the mask if there is one, leaving the group entry as stored, or
// else to the group entry. An unknown tag or a missing group entry panics, so ufs_getacl runs
// acl_posix1e_check on stored records first.
void ufs_sync_acl_from_inode(struct ufs_inode *ip, struct acl *acl)
{
	struct acl_entry *group = nullptr, *mask = nullptr;
	for (int i = 0; i < acl->acl_count; i++) {
		struct acl_entry *e = &acl->acl_entry[i];
		switch (e->ae_tag) {
		case ACL_USER_OBJ:
			e->ae_perm = acl_posix1e_mode_to_perm(ACL_USER_OBJ, ip->i_file_mode);
			e->ae_id = ACL_UNDEFINED_ID;
			break;
		case ACL_GROUP_OBJ:
			group = e;
			e->ae_id = ACL_UNDEFINED_ID;
			break;
		case ACL_OTHER:
			e->ae_perm = acl_posix1e_mode_to_perm(ACL_OTHER, ip->i_file_mode);
			e->ae_id = ACL_UNDEFINED_ID;
			break;
		case ACL_MASK:
			mask = e;
			e->ae_id = ACL_UNDEFINED_ID;
			break;
		// Named users and groups have no bits in the mode, so their stored permissions stand.
		case ACL_USER:
		case ACL_GROUP:
			break;
		default:
			panic("ufs_sync_acl_from_inode(): bad ae_tag");
		}
	}
	if (group == nullptr)
		panic("ufs_sync_acl_from_inode(): no ACL_GROUP_OBJ");
	acl_perm_t g = acl_posix1e_mode_to_perm(ACL_GROUP_OBJ, ip->i_file_mode);
	(mask != nullptr ? mask : group)->ae_perm = g;
}

// Replaces the low nine mode bits and keeps the file type, setuid, setgid and sticky bits: 0104755
// with an ACL worth 0640 becomes 0104640. The in-core field and the disk copy change together; the
// caller marks the inode changed.
void ufs_sync_inode_from_acl(struct acl *acl, struct ufs_inode *ip)
{
	ip->i_file_mode = (uint16_t)((ip->i_file_mode & 0xfe00) | acl_posix1e_acl_to_mode(acl));
	DIP_SET(ip, di_file_mode, ip->i_file_mode);
}

// A stored value is accepted only when it is a whole record with a count
// the walks above can trust; anything else is a corrupt attribute.
static int ufs_read_acl(struct vnode *vp, const char *name, struct acl *acl, struct thread *td)
{
	int len = (int)sizeof(*acl);
	int error = vn_extattr_get(vp, IO_NODELOCKED, POSIX1E_ACL_ACCESS_EXTATTR_NAMESPACE, name,
				   &len, (char *)acl, td);
	if (error != 0)
		return error;
	if (len != (int)sizeof(*acl)) {
		printf("ufs_getacl(): Loaded invalid ACL (%d bytes)\n", len);
		return EPERM;
	}
	// The count bounds the loop in ufs_sync_acl_from_inode, so a value past the array would make
	// it walk beyond the record.
	if (acl->acl_count < 0 || acl->acl_count > ACL_MAX_ENTRIES) {
		printf("ufs_getacl(): Loaded invalid ACL (%d entries)\n", (int)acl->acl_count);
		return EPERM;
	}
	return 0;
}

int ufs_getacl(struct vop_getacl_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	struct acl *acl = ap->a_aclp;
	if (!(vp->v_mount->mnt_flag & MOUNT_ACLS))
		return EOPNOTSUPP;
	bzero(acl, sizeof(*acl));
	int error;
	switch (ap->a_type) {
	case ACL_TYPE_ACCESS:
		error = ufs_read_acl(vp, POSIX1E_ACL_ACCESS_EXTATTR_NAME, acl, ap->a_td);
		// A file without a stored ACL still has one: three entries with empty permissions, which
		// the sync below fills from the mode. Mode 0644 gives 6, 4 and 4.
		if (error == ENOATTR) {
			bzero(acl, sizeof(*acl));
			acl->acl_count = 3;
			acl->acl_entry[0] = {ACL_USER_OBJ, ACL_UNDEFINED_ID, 0, 0};
			acl->acl_entry[1] = {ACL_GROUP_OBJ, ACL_UNDEFINED_ID, 0, 0};
			acl->acl_entry[2] = {ACL_OTHER, ACL_UNDEFINED_ID, 0, 0};
			error = 0;
		} else if (error == 0 && acl_posix1e_check(acl) != 0) {
			// A record the helpers would panic on is reported, not used.
			printf("ufs_getacl(): Loaded invalid ACL (bad entries)\n");
			error = EPERM;
		}
		if (error != 0)
			return error;
		ufs_sync_acl_from_inode(ip, acl);
		return 0;
	case ACL_TYPE_DEFAULT:
		if (vp->v_type != VDIR)
			return EINVAL;
		error = ufs_read_acl(vp, POSIX1E_ACL_DEFAULT_EXTATTR_NAME, acl, ap->a_td);
		if (error == ENOATTR) {
			bzero(acl, sizeof(*acl));
			return 0;
		}
		// An empty default ACL means the directory has none, so a count of 0 skips the check,
		// matching the zeroed result for a missing attribute.
		if (error == 0 && acl->acl_count != 0 && acl_posix1e_check(acl) != 0) {
			printf("ufs_getacl(): Loaded invalid ACL (bad entries)\n");
			error = EPERM;
		}
		return error;
	default:
		return EINVAL;
	}
}

int ufs_aclcheck(struct vop_aclcheck_args *ap)
{
	if (!(ap->a_vp->v_mount->mnt_flag & MOUNT_ACLS))
		return EOPNOTSUPP;
	switch (ap->a_type) {
	case ACL_TYPE_ACCESS:
		break;
	case ACL_TYPE_DEFAULT:
		if (ap->a_vp->v_type != VDIR)
			return EINVAL;
		break;
	default:
		return EINVAL;
	}
	return acl_posix1e_check(ap->a_aclp);
}

static void ufs_acl_knote(struct vnode *vp)
{
	// Without poll state nothing can be registered on the vnode, so there is no list to notify.
	if ((vp->v_vflag & VV_NOEVENTS) || vp->v_pollinfo == nullptr)
		return;
	struct knlist *kl = &vp->v_pollinfo->vpi_selinfo.si_note;
	if (!knlist_empty(kl))
		knote(kl, NOTE_ATTRIB, 1);
}

// A null ACL reaches this only for the default type, because ufs_setacl rejects it for the access
// type. Removing an attribute that is already absent counts as success.
static int ufs_write_acl(struct vnode *vp, int type, struct acl *acl, struct thread *td)
{
	if (type == ACL_TYPE_ACCESS)
		return vn_extattr_set(vp, IO_NODELOCKED, POSIX1E_ACL_ACCESS_EXTATTR_NAMESPACE,
				      POSIX1E_ACL_ACCESS_EXTATTR_NAME, (int)sizeof(*acl),
				      (char *)acl, td);
	if (acl != nullptr)
		return vn_extattr_set(vp, IO_NODELOCKED, POSIX1E_ACL_DEFAULT_EXTATTR_NAMESPACE,
				      POSIX1E_ACL_DEFAULT_EXTATTR_NAME, (int)sizeof(*acl),
				      (char *)acl, td);
	int error = vn_extattr_rm(vp, IO_NODELOCKED, POSIX1E_ACL_DEFAULT_EXTATTR_NAMESPACE,
				  POSIX1E_ACL_DEFAULT_EXTATTR_NAME, td);
	return error == ENOATTR ? 0 : error;
}

// Stores or, for a null ACL on a directory's default type, removes an ACL. The argument,
// read-only, file-flag and ownership checks all come before the attribute is touched.
int ufs_setacl(struct vop_setacl_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	int error;
	if (!(vp->v_mount->mnt_flag & MOUNT_ACLS))
		return EOPNOTSUPP;
	if (ap->a_aclp != nullptr) {
		if ((error = VOP_ACLCHECK(vp, ap->a_type, ap->a_aclp, ap->a_cred, ap->a_td)) != 0)
			return error;
	} else {
		if (ap->a_type != ACL_TYPE_DEFAULT)
			return EINVAL;
		if (vp->v_type != VDIR)
			return ENOTDIR;
	}
	if (vp->v_mount->mnt_flag & MF_RDONLY)
		return EROFS;
	if ((ip->i_user_flags & IMMUTABLE_OR_APPEND) ||
	    ufs_untrusted_immutable_check(ip->i_user_flags, ap->a_td, ap->a_cred) != 0)
		return EPERM;
	if ((error = VOP_ACCESS(vp, VADMIN, ap->a_cred, ap->a_td)) != 0)
		return error;
	if (ap->a_type != ACL_TYPE_ACCESS && ap->a_type != ACL_TYPE_DEFAULT)
		return EINVAL;
	error = ufs_write_acl(vp, ap->a_type, ap->a_aclp, ap->a_td);
	// Removal has already turned ENOATTR into 0, so here it comes from a failed store.
	if (error == ENOATTR)
		return EOPNOTSUPP;
	if (error != 0)
		return error;
	// The mode follows only after the attribute is written, so a failed store leaves the
	// permissions alone. Skipping this step would let the next ufs_getacl overlay the old mode on
	// the new ACL. A default ACL does not affect the directory's own mode.
	if (ap->a_type == ACL_TYPE_ACCESS) {
		ufs_sync_inode_from_acl(ap->a_aclp, ip);
		ip->i_state |= INODE_CHANGED;
	}
	ufs_acl_knote(vp);
	return 0;
}

} // extern "C"
