/*
 * Declares the entry points of the kernel's system calls and the layouts of their arguments. A
 * handler takes a thread and an untyped pointer to argument words, and a record such as wait4_args
 * gives those words their order and types. A second layer of kern_ functions takes the arguments
 * already unpacked, so kernel code can call it without building a record. In the host build,
 * macros first move the clashing handler names to a k_ prefix, and one further group of handlers
 * is not declared at all.
 */
#pragma once
// System-call handlers of the process subsystem: (thread, argument words).
// The host tests link against the C library, whose functions of the same
// names must stay its own.

#include "sys/types.h"

// flock names a record too: the handler's name is switched on its own.
#ifdef HOST_TEST
#define flock_handler k_flock
#else
// A plain macro on flock would also rewrite the tag in struct flock. Definitions and uses of the
// handler therefore go through flock_handler, which leaves the record's name alone in both builds.
#define flock_handler flock
#endif

#ifdef HOST_TEST
// These macros take no arguments, so they replace the bare word wherever it appears later in the
// translation unit, members and locals included. A C library header that declares one of these
// functions has to be read before this point; read afterwards, its getpid(void) would turn into
// k_getpid(void) and clash with the handler's prototype.
#define getpid k_getpid
#define getppid k_getppid
#define getuid k_getuid
#define geteuid k_geteuid
#define getgid k_getgid
#define getegid k_getegid
#define getgroups k_getgroups
#define setgroups k_setgroups
#define getresuid k_getresuid
#define getresgid k_getresgid
#define getpgrp k_getpgrp
#define getpgid k_getpgid
#define getsid k_getsid
#define issetugid k_issetugid
#define getlogin k_getlogin
#define setlogin k_setlogin
#define setsid k_setsid
#define setpgid k_setpgid
#define setuid k_setuid
#define seteuid k_seteuid
#define setgid k_setgid
#define setegid k_setegid
#define setreuid k_setreuid
#define setregid k_setregid
#define setresuid k_setresuid
#define setresgid k_setresgid
#define getrlimit k_getrlimit
#define setrlimit k_setrlimit
#define close k_close
#define dup k_dup
#define dup2 k_dup2
#define fcntl k_fcntl
#define fstat k_fstat
#define nfstat k_nfstat
#define ofstat k_ofstat
#define fpathconf k_fpathconf
#define getdtablesize k_getdtablesize
// Words as common as read, write and close are often member names too. A structure declared before
// this header keeps its member read, while a later use of that member is rewritten to k_read and
// no longer compiles.
#define read k_read
#define write k_write
#define ioctl k_ioctl
#define readv k_readv
#define writev k_writev
#define pread k_pread
#define pwrite k_pwrite
#define preadv k_preadv
#define pwritev k_pwritev
#define fork k_fork
#define vfork k_vfork
#define rfork k_rfork
#define wait4 k_wait4
#define getrusage k_getrusage
#define getpriority k_getpriority
#define setpriority k_setpriority
#define getcontext k_getcontext
#define setcontext k_setcontext
#define swapcontext k_swapcontext
#define utrace k_utrace
#define select k_select
#define poll k_poll
#define pipe k_pipe
#define execve k_execve
#endif

// The file calls of the VFS (vfs_syscalls.cc).
#ifdef HOST_TEST
#define open k_open
// This group serves the second block of prototypes. A handler added there under a name the C
// library also defines needs its line here as well.
#define link k_link
#define unlink k_unlink
#define mknod k_mknod
#define symlink k_symlink
#define readlink k_readlink
#define rename k_rename
#define mkfifo k_mkfifo
#define undelete k_undelete
#define sync k_sync
#endif

// An incomplete type is enough, because the prototypes pass only pointers to it.
struct thread;

// C linkage leaves the argument types out of the symbol name. Different parameters would thus not
// keep a handler close apart from the C library's close at link time; only the k_ prefix does.
__BEGIN_DECLS
int fork(struct thread *td, void *uap);
int execve(struct thread *td, void *uap);
int __mac_execve(struct thread *td, void *uap);
int vfork(struct thread *td, void *uap);
int rfork(struct thread *td, void *uap);
// __dead2 tells the compiler that control does not come back, so code after a call may be dropped
// and the definition must not return. The int result only keeps the common handler signature.
int sys_exit(struct thread *td, void *uap) __dead2;
int wait4(struct thread *td, void *uap);
int owait(struct thread *td, void *uap);
int getrusage(struct thread *td, void *uap);
int getpriority(struct thread *td, void *uap);
int setpriority(struct thread *td, void *uap);
int rtprio(struct thread *td, void *uap);
int getcontext(struct thread *td, void *uap);
int setcontext(struct thread *td, void *uap);
int swapcontext(struct thread *td, void *uap);
int ktrace(struct thread *td, void *uap);
int utrace(struct thread *td, void *uap);
int __mac_get_proc(struct thread *td, void *uap);
int __mac_set_proc(struct thread *td, void *uap);
int __mac_get_fd(struct thread *td, void *uap);
int __mac_get_file(struct thread *td, void *uap);
int __mac_set_fd(struct thread *td, void *uap);
int __mac_set_file(struct thread *td, void *uap);
int mac_syscall(struct thread *td, void *uap);
int __mac_get_pid(struct thread *td, void *uap);
int __mac_get_link(struct thread *td, void *uap);
int __mac_set_link(struct thread *td, void *uap);
int getpid(struct thread *td, void *uap);
int getppid(struct thread *td, void *uap);
int getuid(struct thread *td, void *uap);
int geteuid(struct thread *td, void *uap);
int getgid(struct thread *td, void *uap);
int getegid(struct thread *td, void *uap);
int getgroups(struct thread *td, void *uap);
int setgroups(struct thread *td, void *uap);
int getresuid(struct thread *td, void *uap);
int getresgid(struct thread *td, void *uap);
int getpgrp(struct thread *td, void *uap);
int getpgid(struct thread *td, void *uap);
int getsid(struct thread *td, void *uap);
int issetugid(struct thread *td, void *uap);
int getlogin(struct thread *td, void *uap);
int setlogin(struct thread *td, void *uap);
int setsid(struct thread *td, void *uap);
int setpgid(struct thread *td, void *uap);
int setuid(struct thread *td, void *uap);
int seteuid(struct thread *td, void *uap);
int setgid(struct thread *td, void *uap);
int setegid(struct thread *td, void *uap);
int setreuid(struct thread *td, void *uap);
int setregid(struct thread *td, void *uap);
int setresuid(struct thread *td, void *uap);
int setresgid(struct thread *td, void *uap);
int __setugid(struct thread *td, void *uap);
int getrlimit(struct thread *td, void *uap);
int setrlimit(struct thread *td, void *uap);
int ogetrlimit(struct thread *td, void *uap);
int osetrlimit(struct thread *td, void *uap);
int close(struct thread *td, void *uap);
int dup(struct thread *td, void *uap);
int dup2(struct thread *td, void *uap);
int fcntl(struct thread *td, void *uap);
int flock_handler(struct thread *td, void *uap);
int fstat(struct thread *td, void *uap);
int nfstat(struct thread *td, void *uap);
int ofstat(struct thread *td, void *uap);
int fpathconf(struct thread *td, void *uap);
int getdtablesize(struct thread *td, void *uap);
int read(struct thread *td, void *uap);
int write(struct thread *td, void *uap);
int ioctl(struct thread *td, void *uap);
int readv(struct thread *td, void *uap);
int writev(struct thread *td, void *uap);
int pread(struct thread *td, void *uap);
int pwrite(struct thread *td, void *uap);
int preadv(struct thread *td, void *uap);
int pwritev(struct thread *td, void *uap);
int select(struct thread *td, void *uap);
int poll(struct thread *td, void *uap);
int openbsd_poll(struct thread *td, void *uap);
int kqueue(struct thread *td, void *uap);
int kevent(struct thread *td, void *uap);
int vrdnsys(struct thread *td, void *uap);
int sysarch(struct thread *td, void *uap);
int pipe(struct thread *td, void *uap);
// The block closes before sys/uio.h is included further down, so that header's contents do not
// fall under this C linkage.
__END_DECLS

// Argument records: one 32-bit word per argument.
struct getgroups_args { u_int gidsetsize; gid_t *gidset; };
// gidsetsize counts entries, not bytes: 3 groups of 4 bytes take 12 bytes. It needs a bound before
// it is multiplied, since 0x40000001 entries times 4 wraps to 4 in 32 bits.
struct setgroups_args { u_int gidsetsize; gid_t *gidset; };
// These words are addresses to store the ids at, whereas setresuid_args carries the ids
// themselves.
struct getresuid_args { uid_t *ruid, *euid, *suid; };
struct getresgid_args { gid_t *rgid, *egid, *sgid; };
struct getpgid_args { pid_t pid; };
struct getsid_args { pid_t pid; };
struct getlogin_args { char *namebuf; u_int namelen; };
// No length travels with the name, unlike in getlogin_args. Its end is known only from the
// terminating NUL, so a copy from user memory needs a limit of its own, such as the len of
// copyinstr.
struct setlogin_args { char *namebuf; };
struct setpgid_args { int pid; int pgid; };
struct setuid_args { uid_t uid; };
// The call itself has no arguments; the member keeps the record one word long instead of empty.
struct fork_args { int dummy; };
struct vfork_args { int dummy; };
struct rfork_args { int flags; };
struct sys_exit_args { int rval; };
// Member order is argument order. With 4-byte pointers, pid is at offset 0, status at 4, options
// at 8 and rusage at 12, so inserting or swapping a member shifts what the handler reads.
struct wait4_args { int pid; int *status; int options; struct rusage *rusage; };
struct getrusage_args { int who; struct rusage *rusage; };
struct getpriority_args { int which; int who; };
struct setpriority_args { int which; int who; int prio; };
// The word struct is required in rtp's type, because rtprio alone names the handler declared
// above.
struct rtprio_args { int function; pid_t pid; struct rtprio *rtp; };
struct getcontext_args { struct __ucontext *ucp; };
struct setcontext_args { const struct __ucontext *ucp; };
// The context to save into comes first and the one to resume second; const marks the second as
// read only.
struct swapcontext_args { struct __ucontext *oucp; const struct __ucontext *ucp; };
struct seteuid_args { uid_t euid; };
struct setgid_args { gid_t gid; };
struct setegid_args { gid_t egid; };
// The ids are unsigned, so a caller's -1 arrives as 4294967295. A test for it has to compare with
// (uid_t)-1, as ruid < 0 is never true.
struct setreuid_args { uid_t ruid; uid_t euid; };
struct setregid_args { gid_t rgid; gid_t egid; };
struct setresuid_args { uid_t ruid; uid_t euid; uid_t suid; };
struct setresgid_args { gid_t rgid; gid_t egid; gid_t sgid; };
struct __setugid_args { int flag; };
// rlp is untyped, so the compiler cannot check which limit structure a handler takes it for.
struct getrlimit_args { u_int which; void *rlp; };
struct setrlimit_args { u_int which; void *rlp; };

// The file calls of the VFS and their kernel forms, which take the path's
// segment so kernel callers can pass kernel-space paths.
#include "sys/uio.h"
__BEGIN_DECLS
int open(struct thread *td, void *uap);
int ocreat(struct thread *td, void *uap);
int mknod(struct thread *td, void *uap);
int mkfifo(struct thread *td, void *uap);
int link(struct thread *td, void *uap);
int symlink(struct thread *td, void *uap);
int readlink(struct thread *td, void *uap);
int unlink(struct thread *td, void *uap);
int rename(struct thread *td, void *uap);
int undelete(struct thread *td, void *uap);
int sync(struct thread *td, void *uap);
// enum uio_seg has to be complete here, as a plain enum cannot be declared ahead the way the
// structs are.
int kern_open(struct thread *td, const char *path, enum uio_seg pathseg, int flags,
	      int mode);
int kern_mknod(struct thread *td, const char *path, enum uio_seg pathseg, int mode,
	       int dev);
int kern_mkfifo(struct thread *td, const char *path, enum uio_seg pathseg, int mode);
// One segflg covers both names, so they must lie in the same address space. In the host build the
// parameter link is itself rewritten to k_link, which changes nothing because names in a prototype
// carry no meaning.
int kern_link(struct thread *td, const char *path, const char *link,
	      enum uio_seg segflg);
int kern_symlink(struct thread *td, const char *path, const char *link,
		 enum uio_seg segflg);
// Path and buffer have separate segments, so a kernel-space path can be read into a user buffer.
int kern_readlink(struct thread *td, const char *path, enum uio_seg pathseg,
		  char *buf, enum uio_seg bufseg, int count);
int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg);
// As in kern_link, the single segment applies to both from and to.
int kern_rename(struct thread *td, const char *from, const char *to,
		enum uio_seg pathseg);
struct filedesc;
struct file;
int getvnode(struct filedesc *fdp, int fd, struct file **fpp);
// Status by path, directories, directory entries.
// The handlers are left out of the host build, whose C library has
// functions of their names.
struct stat;
struct vnode;
#ifndef HOST_TEST
// The renaming used above would not work here, since it would also rewrite struct stat and struct
// statfs. Once these functions are declared, the records can only be named with the word struct in
// front.
int stat(struct thread *td, void *uap);
int lstat(struct thread *td, void *uap);
int mkdir(struct thread *td, void *uap);
int rmdir(struct thread *td, void *uap);
int chdir(struct thread *td, void *uap);
int fchdir(struct thread *td, void *uap);
int getdirentries(struct thread *td, void *uap);
int getdents(struct thread *td, void *uap);
int fsync(struct thread *td, void *uap);
int statfs(struct thread *td, void *uap);
int chroot(struct thread *td, void *uap);
int umask(struct thread *td, void *uap);
int ostat(struct thread *td, void *uap);
int olstat(struct thread *td, void *uap);
int nstat(struct thread *td, void *uap);
int nlstat(struct thread *td, void *uap);
int access(struct thread *td, void *uap);
int eaccess(struct thread *td, void *uap);
int pathconf(struct thread *td, void *uap);
int chflags(struct thread *td, void *uap);
int lchflags(struct thread *td, void *uap);
int fchflags(struct thread *td, void *uap);
int chmod(struct thread *td, void *uap);
int lchmod(struct thread *td, void *uap);
int fchmod(struct thread *td, void *uap);
int chown(struct thread *td, void *uap);
int lchown(struct thread *td, void *uap);
int fchown(struct thread *td, void *uap);
int utimes(struct thread *td, void *uap);
int lutimes(struct thread *td, void *uap);
int futimes(struct thread *td, void *uap);
int truncate(struct thread *td, void *uap);
int otruncate(struct thread *td, void *uap);
int ftruncate(struct thread *td, void *uap);
int oftruncate(struct thread *td, void *uap);
int fstatfs(struct thread *td, void *uap);
int getfsstat(struct thread *td, void *uap);
int kestova4_statfs(struct thread *td, void *uap);
int kestova4_fstatfs(struct thread *td, void *uap);
int kestova4_getfsstat(struct thread *td, void *uap);
int quotactl(struct thread *td, void *uap);
int revoke(struct thread *td, void *uap);
int lseek(struct thread *td, void *uap);
int olseek(struct thread *td, void *uap);
int ogetdirentries(struct thread *td, void *uap);
#endif
// Stands outside the guard because the kern_ prototypes below need the record in both builds.
struct statfs;
int kern_fsync(struct thread *td, int fd);
// pathseg describes path only. No segment is passed for buf, in contrast to kern_getfsstat with
// its bufseg.
int kern_statfs(struct thread *td, const char *path, enum uio_seg pathseg, struct statfs *buf);
int kern_stat(struct thread *td, const char *path, enum uio_seg pathseg, struct stat *sbp);
int kern_lstat(struct thread *td, const char *path, enum uio_seg pathseg, struct stat *sbp);
int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode);
int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg);
int kern_chdir(struct thread *td, const char *path, enum uio_seg pathseg);
// Takes a vnode, so any path lookup has to be done before the call.
int change_dir(struct vnode *vp, struct thread *td);
int change_root(struct vnode *vp, struct thread *td);
struct filedesc;
int chroot_refuse_vdir_fds(struct filedesc *fdp);
// Without extern, this line would define the variable in each source file that includes the
// header; the braces of a linkage block do not prevent that.
extern int chroot_allow_open_directories;
struct timeval;
struct timespec;
struct ostatfs;
// cred is passed apart from td, so the check can use other ids than the thread's current ones. The
// standard access call needs this, as it tests the real ids.
int vn_access(struct vnode *vp, int user_flags, struct ucred *cred, struct thread *td);
int kern_access(struct thread *td, const char *path, enum uio_seg pathseg, int flags);
int kern_pathconf(struct thread *td, const char *path, enum uio_seg pathseg, int name);
// From here td comes before the vnode, the reverse of change_dir and vn_access.
int setfflags(struct thread *td, struct vnode *vp, int flags);
int setfmode(struct thread *td, struct vnode *vp, int mode);
int setfown(struct thread *td, struct vnode *vp, uid_t uid, gid_t gid);
int setutimes(struct thread *td, struct vnode *vp, const struct timespec *ts, int numtimes,
	      int nullflag);
// Input is in microseconds and output in nanoseconds, so 250000 in tv_usec corresponds to
// 250000000 in tv_nsec.
int getutimes(const struct timeval *usrtvp, enum uio_seg tvpseg, struct timespec *tsp);
int kern_chmod(struct thread *td, const char *path, enum uio_seg pathseg, int mode);
// The ids are signed here but uid_t and gid_t in setfown, so -1, which in chown means leave
// unchanged, becomes 4294967295 on the way.
int kern_chown(struct thread *td, const char *path, enum uio_seg pathseg, int uid, int gid);
int kern_lchown(struct thread *td, const char *path, enum uio_seg pathseg, int uid, int gid);
// The times have their own segment, so a kernel-space path can go with times still in user memory.
int kern_utimes(struct thread *td, const char *path, enum uio_seg pathseg,
		const struct timeval *tptr, enum uio_seg tptrseg);
int kern_lutimes(struct thread *td, const char *path, enum uio_seg pathseg,
		 const struct timeval *tptr, enum uio_seg tptrseg);
int kern_futimes(struct thread *td, int fd, const struct timeval *tptr, enum uio_seg tptrseg);
// The length needs 64 bits: 5368709120 (5 GiB) has high word 1 and low word 0x40000000, and an int
// would keep only the low 1 GiB.
int kern_truncate(struct thread *td, const char *path, enum uio_seg pathseg, int64_t length);
int kern_ftruncate(struct thread *td, int fd, int64_t length);
// offset is signed because a seek relative to the current position or the end may go backwards.
int kern_lseek(struct thread *td, int fd, int64_t offset, int whence);
int kern_fstatfs(struct thread *td, int fd, struct statfs *buf);
// The double pointer lets the function store a buffer address in the caller's variable.
int kern_getfsstat(struct thread *td, struct statfs **buf, size_t bufsize, enum uio_seg bufseg,
		   int flags);
// Neither pointer is const, so the signature does not show which record is written; the differing
// types do stop a swapped call from compiling.
void cvtstatfs(struct statfs *nsp, struct ostatfs *osp);
// buf is raw bytes because directory entries vary in length; a reader steps by each entry's own
// record length, not by a fixed size.
int kern_getdirentries(struct thread *td, int fd, char *buf, u_int count, long *basep);
__END_DECLS
