// The POSIX.1e ACL rules file systems use: the validity check, the
// conversions between ACLs and file modes they keep in step, and the ACL
// access check of their access operation.

#include "sys/types.h"
#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

extern "C" {

// Validates ACL entries, converts them to and from the nine permission bits of a mode, and decides
// access requests. The validator establishes what acl_posix1e_acl_to_mode depends on, since that
// conversion panics on an unknown tag or a missing base entry. The two directions of conversion
// rest on perms_of and perm_of, which take the octal bits of one class as arguments.
// vaccess_acl_posix1e lets one class of entry decide, trying owner, named user, groups and then
// other.
int acl_posix1e_check(struct acl *acl)
{
	if (acl->acl_count < 1 || acl->acl_count > ACL_MAX_ENTRIES)
		return EINVAL;
	int user_obj = 0, user = 0, group_obj = 0, group = 0, mask = 0, other = 0;
	for (int i = 0; i < acl->acl_count; i++) {
		struct acl_entry *e = &acl->acl_entry[i];
		switch (e->ae_tag) {
		// Base and mask entries carry no id of their own, so whatever the caller stored is
		// overwritten in place; entries visited before a later EINVAL stay changed.
		case ACL_USER_OBJ: e->ae_id = ACL_UNDEFINED_ID; user_obj++; break;
		case ACL_GROUP_OBJ: e->ae_id = ACL_UNDEFINED_ID; group_obj++; break;
		case ACL_MASK: e->ae_id = ACL_UNDEFINED_ID; mask++; break;
		case ACL_OTHER: e->ae_id = ACL_UNDEFINED_ID; other++; break;
		case ACL_USER:
			if (e->ae_id == ACL_UNDEFINED_ID)
				return EINVAL;
			user++;
			break;
		case ACL_GROUP:
			if (e->ae_id == ACL_UNDEFINED_ID)
				return EINVAL;
			group++;
			break;
		default:
			return EINVAL;
		}
		// ORing with the allowed set changes that set only if ae_perm has a bit outside it, so an
		// empty permission set passes.
		if ((e->ae_perm | ACL_PERM_BITS) != ACL_PERM_BITS)
			return EINVAL;
	}
	if (user_obj != 1 || group_obj != 1 || other != 1 || mask > 1)
		return EINVAL;
	// A named user or group makes the mask mandatory; with just the three base entries it is
	// optional.
	if ((user != 0 || group != 0) && mask != 1)
		return EINVAL;
	return 0;
}

static int perms_of(const struct acl_entry *e, int r, int w, int x)
{
	int m = 0;
	if (e->ae_perm & ACL_READ) m |= r;
	if (e->ae_perm & ACL_WRITE) m |= w;
	if (e->ae_perm & ACL_EXECUTE) m |= x;
	return m;
}

int acl_posix1e_perms_to_mode(struct acl_entry *acl_user_obj_entry,
				 struct acl_entry *acl_group_obj_entry,
				 struct acl_entry *acl_other_entry)
{
	return perms_of(acl_user_obj_entry, 0400, 0200, 0100) |
	       perms_of(acl_group_obj_entry, 040, 020, 010) |
	       perms_of(acl_other_entry, 04, 02, 01);
}

int acl_posix1e_acl_to_mode(struct acl *acl)
{
	struct acl_entry *owner = nullptr, *group = nullptr, *mask = nullptr, *other = nullptr;
	for (int i = 0; i < acl->acl_count; i++) {
		struct acl_entry *e = &acl->acl_entry[i];
		switch (e->ae_tag) {
		case ACL_USER_OBJ: owner = e; break;
		case ACL_GROUP_OBJ: group = e; break;
		case ACL_MASK: mask = e; break;
		case ACL_OTHER: other = e; break;
		case ACL_USER:
		case ACL_GROUP: break;
		default: panic("acl_posix1e_acl_to_mode: bad ae_tag");
		}
	}
	if (owner == nullptr || group == nullptr || other == nullptr)
		panic("acl_posix1e_acl_to_mode: missing base ae_tags");
	// With a mask present, the group bits of the mode show the mask and not the owning group's
	// entry: owner rw-, group r--, mask rwx, other --- gives 0670.
	return acl_posix1e_perms_to_mode(owner, mask != nullptr ? mask : group, other);
}

static acl_perm_t perm_of(int mode, int r, int w, int x)
{
	acl_perm_t p = 0;
	if (mode & r) p |= ACL_READ;
	if (mode & w) p |= ACL_WRITE;
	if (mode & x) p |= ACL_EXECUTE;
	return p;
}

acl_perm_t acl_posix1e_mode_to_perm(acl_tag_t tag, int mode)
{
	switch (tag) {
	case ACL_USER_OBJ: return perm_of(mode, 0400, 0200, 0100);
	case ACL_GROUP_OBJ: return perm_of(mode, 040, 020, 010);
	case ACL_OTHER: return perm_of(mode, 04, 02, 01);
	default:
		printf("acl_posix1e_mode_to_perm: invalid tag (%d)\n", (int)tag);
		return 0;
	}
}

struct acl_entry acl_posix1e_mode_to_entry(acl_tag_t tag, uid_t uid, gid_t gid, int mode)
{
	struct acl_entry e = {};
	e.ae_tag = tag;
	e.ae_perm = acl_posix1e_mode_to_perm(tag, mode);
	switch (tag) {
	case ACL_USER_OBJ: e.ae_id = uid; break;
	case ACL_GROUP_OBJ: e.ae_id = gid; break;
	case ACL_OTHER: e.ae_id = ACL_UNDEFINED_ID; break;
	default:
		printf("acl_posix1e_mode_to_entry: invalid tag (%d)\n", (int)tag);
		e.ae_id = ACL_UNDEFINED_ID;
	}
	return e;
}

int acl_posix1e_newfilemode(int cmode, struct acl *dacl)
{
	// A permission bit must be in both the requested mode and the ACL, while the bits in 0xfe00
	// bypass the ACL: cmode 0666 with an ACL worth 0750 yields 0640.
	return (cmode & 0xfe00) | (cmode & 0777 & acl_posix1e_acl_to_mode(dacl));
}

// What an entry's bits grant in access-mode terms.
static int granted_of(const struct acl_entry *e)
{
	int g = 0;
	if (e->ae_perm & ACL_EXECUTE) g |= VEXEC;
	if (e->ae_perm & ACL_READ) g |= VREAD;
	if (e->ae_perm & ACL_WRITE) g |= VWRITE | VAPPEND;
	return g;
}

// 0 when granted covers the request, 1 when it does with privilege, -1 not.
static int covers(int granted, int priv, int acc_mode)
{
	// Tested without privilege first, so that 1 means privilege was really needed.
	if ((acc_mode & granted) == acc_mode)
		return 0;
	if ((acc_mode & (granted | priv)) == acc_mode)
		return 1;
	return -1;
}

// Sets *privused but does not clear it, so the caller must zero it first. A refused request that
// includes VADMIN yields EPERM, any other EACCES.
static int acl_decide(int c, int acc_mode, int *privused)
{
	if (c == 1 && privused != nullptr)
		*privused = 1;
	if (c >= 0)
		return 0;
	return (acc_mode & VADMIN) ? EPERM : EACCES;
}

static bool group_matches(const struct acl_entry *e, gid_t file_gid, struct ucred *cred)
{
	if (e->ae_tag == ACL_GROUP_OBJ)
		return groupmember(file_gid, cred) != 0;
	if (e->ae_tag == ACL_GROUP)
		return groupmember((gid_t)e->ae_id, cred) != 0;
	return false;
}

int vaccess_acl_posix1e(enum vtype type, uid_t file_uid, gid_t file_gid, struct acl *acl,
			int acc_mode, struct ucred *cred, int *privused)
{
	(void)type;
	if (privused != nullptr)
		*privused = 0;
	const int priv = suser_cred(cred, SUSER_ALLOWJAIL) == 0 ? 0x71c0 : 0;
	struct acl_entry *mask = nullptr, *other = nullptr;
	int n = acl->acl_count < 0 ? 0 : (acl->acl_count > ACL_MAX_ENTRIES ? ACL_MAX_ENTRIES
									      : acl->acl_count);
	for (int i = 0; i < n; i++) {
		struct acl_entry *e = &acl->acl_entry[i];
		// The owner's entry settles the request at once, without the mask, and even a denial is
		// final. VADMIN is added here because no ae_perm bit grants it.
		if (e->ae_tag == ACL_USER_OBJ && file_uid == cred->cr_uid)
			return acl_decide(covers(granted_of(e) | VADMIN, priv, acc_mode), acc_mode,
					  privused);
		if (e->ae_tag == ACL_MASK)
			mask = e;
		else if (e->ae_tag == ACL_OTHER)
			other = e;
	}
	if (other == nullptr) {
		printf("vaccess_acl_posix1e: ACL_OTHER missing\n");
		return EPERM;
	}
	int maskbits = mask != nullptr ? granted_of(mask) : VEXEC | VREAD | VWRITE | VAPPEND;
	for (int i = 0; i < n; i++) {
		struct acl_entry *e = &acl->acl_entry[i];
		if (e->ae_tag == ACL_USER && (uid_t)e->ae_id == cred->cr_uid)
			return acl_decide(covers(granted_of(e) & maskbits, priv, acc_mode), acc_mode,
					  privused);
	}
	// Groups: best match, one entry must cover the whole request.
	bool matched = false;
	for (int i = 0; i < n; i++) {
		struct acl_entry *e = &acl->acl_entry[i];
		if (!group_matches(e, file_gid, cred))
			continue;
		matched = true;
		// Privilege is left out of this pass so that a later group entry that suffices by itself
		// is found first. Bits of two entries are not combined: one granting read and another
		// granting write do not satisfy a request for both.
		if (covers(granted_of(e) & maskbits, 0, acc_mode) == 0)
			return 0;
	}
	if (matched) {
		for (int i = 0; i < n; i++) {
			struct acl_entry *e = &acl->acl_entry[i];
			if (group_matches(e, file_gid, cred) &&
			    covers(granted_of(e) & maskbits, priv, acc_mode) >= 0)
				return acl_decide(1, acc_mode, privused);
		}
		// A matching group that falls short ends the check here, so the ACL_OTHER entry cannot
		// widen access.
		return acl_decide(-1, acc_mode, privused);
	}
	return acl_decide(covers(granted_of(other), priv, acc_mode), acc_mode, privused);
}

} // extern "C"
