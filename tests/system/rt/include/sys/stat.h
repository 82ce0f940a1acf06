// File status: the kernel's 96-byte record, the node types and the calls.
#pragma once

#include <sys/types.h>
#include <sys/time.h>

// The kernel fills this record directly, so the order and width of its fields are fixed; the spare
// fields hold its size at 96.
struct stat {
	dev_t st_dev;
	ino_t st_ino;
	mode_t st_mode;
	nlink_t st_nlink;
	uid_t st_uid;
	gid_t st_gid;
	dev_t st_rdev;
	struct timespec st_atimespec;
	struct timespec st_mtimespec;
	struct timespec st_ctimespec;
	off_t st_size;
	// Counted in units of 512 bytes, whatever st_blksize says.
	blkcnt_t st_blocks;
	blksize_t st_blksize;
	fflags_t st_flags;
	uint32_t st_gen;
	int32_t st_lspare;
	struct timespec st_birthtimespec;
	uint32_t st_spare[2];
};
_Static_assert(sizeof(struct stat) == 96, "stat layout");
// Six words of ids and modes take 24 bytes and three timespecs another 24, which puts st_size at
// 48.
_Static_assert(offsetof(struct stat, st_size) == 48, "stat layout");

// The type is a number within these four bits, not a set of flags: S_IFSOCK contains the bits of
// both S_IFREG and S_IFDIR. Mask first, then compare for equality, as the S_IS macros do: 0100644
// & 0170000 is 0100000, a regular file.
#define S_IFMT 0170000
#define S_IFIFO 0010000
#define S_IFCHR 0020000
#define S_IFDIR 0040000
#define S_IFBLK 0060000
#define S_IFREG 0100000
#define S_IFLNK 0120000
#define S_IFSOCK 0140000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)

int stat(const char *path, struct stat *sb);
// Reports on a symbolic link itself, where stat reports on its target.
int lstat(const char *path, struct stat *sb);
int fstat(int fd, struct stat *sb);
int mkdir(const char *path, mode_t mode);
int rmdir(const char *path);
int chdir(const char *path);
int fchdir(int fd);
// Returns the previous mask and cannot fail; reading the mask means setting it, then putting the
// old one back.
mode_t umask(mode_t mask);
int chmod(const char *path, mode_t mode);
int lchmod(const char *path, mode_t mode);
int fchmod(int fd, mode_t mode);
int chflags(const char *path, unsigned long flags);
int lchflags(const char *path, unsigned long flags);
int fchflags(int fd, unsigned long flags);
// The UF_ flags sit in the low 16 bits and may be changed by the file's owner; the SF_ flags sit
// above them and are for the superuser.
#define UF_NODUMP 0x00000001
#define UF_IMMUTABLE 0x00000002
#define UF_APPEND 0x00000004
#define UF_OPAQUE 0x00000008
#define UF_NOUNLINK 0x00000010
#define SF_IMMUTABLE 0x00020000
#define SF_APPEND 0x00040000
#define SF_NOUNLINK 0x00100000
