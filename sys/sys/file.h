#pragma once
// Open files: one record per open instance, shared by every descriptor
// (in any process) that refers to it, with the operations of the object
// behind it.

#include "sys/types.h"
#include "sys/queue.h"

struct file;
struct knote;
struct mtx;
struct socket;
struct stat;
struct thread;
struct ucred;
struct uio;
struct vnode;

typedef int fo_rdwr_t(struct file *fp, struct uio *uio, struct ucred *active_cred,
		      int flags, struct thread *td);
typedef int fo_ioctl_t(struct file *fp, u_long com, void *data,
		       struct ucred *active_cred, struct thread *td);
typedef int fo_poll_t(struct file *fp, int events, struct ucred *active_cred,
		      struct thread *td);
typedef int fo_kqfilter_t(struct file *fp, struct knote *kn);
typedef int fo_stat_t(struct file *fp, struct stat *sb, struct ucred *active_cred,
		      struct thread *td);
typedef int fo_close_t(struct file *fp, struct thread *td);

struct fileops {
	fo_rdwr_t *fo_read;
	fo_rdwr_t *fo_write;
	fo_ioctl_t *fo_ioctl;
	fo_poll_t *fo_poll;
	fo_kqfilter_t *fo_kqfilter;
	fo_stat_t *fo_stat;
	fo_close_t *fo_close;
	int fo_flags;
};
static_assert(sizeof(struct fileops) == 32);

#define DFLAG_PASSABLE 0x01    // may be passed over a local-domain socket
#define DFLAG_SEEKABLE 0x02    // has an offset

// f_type.
#define DTYPE_NONE 0           // not yet typed
#define DTYPE_VNODE 1
#define DTYPE_SOCKET 2
#define DTYPE_PIPE 3
#define DTYPE_FIFO 4
#define DTYPE_KQUEUE 5
#define DTYPE_CRYPTO 6

// f_flag: the open flags plus one, and the state bits.
#define FREAD 0x0001
#define FWRITE 0x0002
#define FNONBLOCK 0x0004
#define FAPPEND 0x0008
#define FASYNC 0x0040
#define FFSYNC 0x0080
#define FNOTRUNC_0100 0x0100
#define FHASLOCK 0x4000        // holds a whole-file (flock) lock
#define FDIRECT 0x10000
#define FCNTLFLAGS (FNONBLOCK | FAPPEND | FASYNC | FFSYNC | FNOTRUNC_0100 | FDIRECT)
static_assert(FCNTLFLAGS == 0x101cc);
#define FFLAGS(oflags) ((oflags) + 1)
#define OFLAGS(fflags) ((fflags) - 1)

// f_gcflag (the local-domain collector's).
#define FMARK 0x1
#define FDEFER 0x2
#define FWAIT 0x4              // the collector is scanning the socket buffer

struct file {
	LIST_ENTRY(file) f_list;   // filehead
	short f_type;              // DTYPE_*
	void *f_data;              // the object behind the file
	u_int f_flag;              // F* bits
	struct mtx *f_mtxp;        // pool mutex: count, flags, GC flags
	struct fileops *f_ops;     // badfileops until the opener installs its own
	struct ucred *f_cred;      // the opener's credential
	int f_count;               // references
	struct vnode *f_vnode;     // vnode, FIFO and device files
	off_t f_offset;
	short f_gcflag;            // F{MARK,DEFER,WAIT}
	int f_msgcount;            // references in local-domain messages
	// The vnode read and write operations' sequential-access state.
	int f_seqcount;
	off_t f_nextoff;
};
static_assert(offsetof(struct file, f_type) == 8);
static_assert(offsetof(struct file, f_offset) == 40);
static_assert(offsetof(struct file, f_msgcount) == 52);

#define FILE_LOCK(f) mtx_lock((f)->f_mtxp)
#define FILE_UNLOCK(f) mtx_unlock((f)->f_mtxp)
#define FILE_LOCKED(f) mtx_owned((f)->f_mtxp)

// One record of kern.file: 52 bytes.
struct xfile {
	size_t xf_size;            // 52
	pid_t xf_pid;              // holding process
	uid_t xf_uid;              // its effective user id
	int xf_fd;                 // descriptor
	void *xf_file;             // kernel address of the record
	short xf_type;
	short xf_pad;
	int xf_count;
	int xf_msgcount;
	off_t xf_offset;
	void *xf_data;
	void *xf_vnode;
	u_int xf_flag;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct xfile) == 52);
static_assert(offsetof(struct xfile, xf_type) == 20);
static_assert(offsetof(struct xfile, xf_offset) == 32);
static_assert(offsetof(struct xfile, xf_flag) == 48);

LIST_HEAD(filelist, file);

__BEGIN_DECLS
extern struct fileops badfileops;
extern struct fileops vnops __attribute__((weak));
extern struct filelist filehead;
extern int openfiles;
extern struct sx filelist_lock;
extern struct mtx sigio_lock;

int falloc(struct thread *td, struct file **resultfp, int *resultfd);
int fdrop(struct file *fp, struct thread *td);
int fdrop_locked(struct file *fp, struct thread *td);
int closef(struct file *fp, struct thread *td);
int fget(struct thread *td, int fd, struct file **fpp);
int fget_read(struct thread *td, int fd, struct file **fpp);
int fget_write(struct thread *td, int fd, struct file **fpp);
int fgetvp(struct thread *td, int fd, struct vnode **vpp);
int fgetvp_read(struct thread *td, int fd, struct vnode **vpp);
int fgetsock(struct thread *td, int fd, struct socket **spp, u_int *fflagp);
void fputsock(struct socket *sp);
const char *file_type_to_name(short type);
struct proc *file_to_first_proc(struct file *fp);
void filelistinit(void *dummy);
__END_DECLS

// Takes one more reference (the file's mutex held or not).
#define fhold_locked(fp) ((fp)->f_count++)
#define fhold(fp)                                                              \
	do {                                                                   \
		FILE_LOCK(fp);                                                 \
		(fp)->f_count++;                                               \
		FILE_UNLOCK(fp);                                               \
	} while (0)

static inline int fo_read(struct file *fp, struct uio *uio, struct ucred *cred,
			  int flags, struct thread *td)
{
	return fp->f_ops->fo_read(fp, uio, cred, flags, td);
}
static inline int fo_write(struct file *fp, struct uio *uio, struct ucred *cred,
			   int flags, struct thread *td)
{
	return fp->f_ops->fo_write(fp, uio, cred, flags, td);
}
static inline int fo_ioctl(struct file *fp, u_long com, void *data,
			   struct ucred *cred, struct thread *td)
{
	return fp->f_ops->fo_ioctl(fp, com, data, cred, td);
}
static inline int fo_stat(struct file *fp, struct stat *sb, struct ucred *cred,
			  struct thread *td)
{
	return fp->f_ops->fo_stat(fp, sb, cred, td);
}
static inline int fo_close(struct file *fp, struct thread *td)
{
	return fp->f_ops->fo_close(fp, td);
}
