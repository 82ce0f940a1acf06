// POSIX.1e access control lists: the record user space, the kernel and
// file systems exchange (stored by UFS byte for byte), its tags and
// permission bits, and the library the file systems use.
#pragma once

#include "sys/types.h"

#define ACL_MAX_ENTRIES 32

#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20

#define ACL_UNDEFINED_ID ((uid_t)0xffffffff)

#define ACL_EXECUTE 0x1
#define ACL_WRITE 0x2
#define ACL_READ 0x4
#define ACL_PERM_BITS (ACL_EXECUTE | ACL_WRITE | ACL_READ)

// The types UFS offers.
#define ACL_TYPE_ACCESS 0
#define ACL_TYPE_DEFAULT 1

// UFS keeps them as system-namespace attributes.
#define POSIX1E_ACL_ACCESS_EXTATTR_NAMESPACE 2
#define POSIX1E_ACL_ACCESS_EXTATTR_NAME "posix1e.acl_access"
#define POSIX1E_ACL_DEFAULT_EXTATTR_NAMESPACE 2
#define POSIX1E_ACL_DEFAULT_EXTATTR_NAME "posix1e.acl_default"

typedef uint32_t acl_tag_t;
typedef uint16_t acl_perm_t;

struct acl_entry {
	acl_tag_t ae_tag;
	uid_t ae_id;
	acl_perm_t ae_perm;
	uint16_t ae_pad;
};
typedef struct acl_entry *acl_entry_t;

struct acl {
	int32_t acl_count;
	struct acl_entry acl_entry[ACL_MAX_ENTRIES];
};
typedef struct acl *acl_t;

static_assert(sizeof(struct acl_entry) == 12);
static_assert(__builtin_offsetof(struct acl_entry, ae_id) == 4);
static_assert(__builtin_offsetof(struct acl_entry, ae_perm) == 8);
static_assert(__builtin_offsetof(struct acl, acl_entry) == 4);
static_assert(sizeof(struct acl) == 388);

#ifdef __cplusplus
#include "sys/vnode.h"
struct ucred;
struct uma_zone;
extern "C" {
extern struct uma_zone *acl_zone;
void aclinit(void *dummy);
int acl_posix1e_check(struct acl *acl);
int acl_posix1e_acl_to_mode(struct acl *acl);
int acl_posix1e_perms_to_mode(struct acl_entry *acl_user_obj_entry,
				 struct acl_entry *acl_group_obj_entry,
				 struct acl_entry *acl_other_entry);
acl_perm_t acl_posix1e_mode_to_perm(acl_tag_t tag, int mode);
struct acl_entry acl_posix1e_mode_to_entry(acl_tag_t tag, uid_t uid, gid_t gid, int mode);
int acl_posix1e_newfilemode(int cmode, struct acl *dacl);
int vaccess_acl_posix1e(enum vtype type, uid_t file_uid, gid_t file_gid, struct acl *acl,
			int acc_mode, struct ucred *cred, int *privused);
}
#endif
