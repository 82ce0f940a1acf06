// POSIX.1e ACLs and extended attributes as a program sees them: the
// 388-byte record (written here from the published layout, apart from the
// kernel's header) and the calls.
#pragma once

#include <sys/mount.h>
#include <sys/types.h>

// The tag says whom an entry applies to. Just ACL_USER and ACL_GROUP need a uid or gid in ae_id;
// the other kinds take their identity from the file or from the tag itself, and carry
// ACL_UNDEFINED_ID.
#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20
#define ACL_UNDEFINED_ID 0xffffffffu
// The permission values match one octal digit of a file mode, so read and execute together are 4 +
// 1 = 5.
#define ACL_EXECUTE 1
#define ACL_WRITE 2
#define ACL_READ 4
#define ACL_TYPE_ACCESS 0
#define ACL_TYPE_DEFAULT 1

struct acl_entry {
	uint32_t ae_tag;
	uint32_t ae_id;
	uint16_t ae_perm;
	// Fills the entry to 12 bytes, which keeps the 32-bit fields of the next array element
	// aligned.
	uint16_t ae_pad;
};
// The array has a fixed size; acl_cnt says how many entries from the start are in use, so it must
// stay within 0 to 32.
struct acl {
	int32_t acl_cnt;
	struct acl_entry acl_entry[32];
};
// The count takes 4 bytes and 32 entries of 12 bytes take 384, which makes 388.
_Static_assert(sizeof(struct acl) == 388, "acl layout");

// The _file calls follow a symbolic link at the end of the path, the _link calls act on the link
// itself, and the _fd calls take an open descriptor.
int __acl_get_file(const char *path, int type, struct acl *acl);
int __acl_set_file(const char *path, int type, struct acl *acl);
int __acl_get_fd(int fd, int type, struct acl *acl);
int __acl_set_fd(int fd, int type, struct acl *acl);
int __acl_delete_file(const char *path, int type);
int __acl_delete_fd(int fd, int type);
// The aclcheck calls test whether an ACL would be valid for the object without setting it.
int __acl_aclcheck_file(const char *path, int type, struct acl *acl);
int __acl_aclcheck_fd(int fd, int type, struct acl *acl);
int __acl_get_link(const char *path, int type, struct acl *acl);
int __acl_set_link(const char *path, int type, struct acl *acl);
int __acl_delete_link(const char *path, int type);
int __acl_aclcheck_link(const char *path, int type, struct acl *acl);

#define EXTATTR_NAMESPACE_USER 1
#define EXTATTR_NAMESPACE_SYSTEM 2
ssize_t extattr_set_file(const char *path, int ns, const char *name, const void *data, size_t n);
ssize_t extattr_get_file(const char *path, int ns, const char *name, void *data, size_t n);
int extattr_delete_file(const char *path, int ns, const char *name);
ssize_t extattr_set_link(const char *path, int ns, const char *name, const void *data, size_t n);
ssize_t extattr_get_link(const char *path, int ns, const char *name, void *data, size_t n);
int extattr_delete_link(const char *path, int ns, const char *name);
ssize_t extattr_set_fd(int fd, int ns, const char *name, const void *data, size_t n);
ssize_t extattr_get_fd(int fd, int ns, const char *name, void *data, size_t n);
int extattr_delete_fd(int fd, int ns, const char *name);
ssize_t extattr_list_file(const char *path, int ns, void *data, size_t n);
ssize_t extattr_list_link(const char *path, int ns, void *data, size_t n);
ssize_t extattr_list_fd(int fd, int ns, void *data, size_t n);
int extattrctl(const char *path, int cmd, const char *filename, int ns, const char *name);

// An 8-byte file-system id followed by a 20-byte file id: 2 + 2 + 16. It names a file without a
// path, so fhopen and fhstat need no lookup by name.
struct fhandle {
	fsid_t fh_fsid;
	struct {
		uint16_t fid_len, fid_reserved;
		char fid_data[16];
	} fh_fid;
};
_Static_assert(sizeof(struct fhandle) == 28, "fhandle layout");
// A forward declaration is enough for the pointer in fhstat's prototype; a caller that reads the
// result must include sys/stat.h.
struct stat;
struct statfs;
int getfh(const char *path, struct fhandle *fh);
int lgetfh(const char *path, struct fhandle *fh);
int fhopen(const struct fhandle *fh, int flags);
int fhstat(const struct fhandle *fh, struct stat *sb);
int fhstatfs(const struct fhandle *fh, struct statfs *sb);
int kestova4_fhstatfs(const struct fhandle *fh, void *osb);
