#pragma once
// Vnodes: the in-memory handles of file-system objects, their operation
// vectors (generated from sys/kern/vnode_if.src), attributes and counts.

#include "sys/types.h"
#include "sys/uio.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "sys/lockmgr.h"
#include "sys/selinfo.h"
#include "sys/buf.h"
#include "sys/vnode_if.h"

struct mount;
struct thread;
struct ucred;
struct cdev;
struct namecache;
struct knote;
struct filterops;

// I/O flags of VOP_READ/VOP_WRITE and vn_rdwr; the sequential count of
// the file rides in bits 16 and up.
#define IOF_UNIT 0x0001        // the write is one unit
#define IOF_APPEND 0x0002
#define IOF_NONBLOCK 0x0004
#define IOF_LOCKED 0x0008      // the caller holds the vnode lock and the write registration
#define IOF_SYNC 0x0080
#define IOF_DIRECT 0x0100
#define IOF_SEQ_SHIFT 16
#define IO_UNIT IOF_UNIT
#define IO_APPEND IOF_APPEND
#define IO_NDELAY IOF_NONBLOCK
#define IO_NODELOCKED IOF_LOCKED
#define IO_SYNC IOF_SYNC
#define IO_DIRECT IOF_DIRECT

#define NOCRED ((struct ucred *)0)
#define MAXBSIZE 65536         // largest piece vn_rdwr_inchunks passes on

enum vtype { VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO, VBAD, VMARKER };
static_assert(sizeof(enum vtype) == 4);

// Poll and kqueue state, made on first use.
struct vpollinfo {
	struct mtx vpi_lock;         // guards the event words
	struct selinfo vpi_selinfo;  // recorded waiter and the knote list
	short vpi_events;            // events asked for
	short vpi_revents;           // events seen
};

struct vnode {
	enum vtype v_type;
	const char *v_tag;           // owning file system's name
	struct vop_vector *v_op;
	void *v_data;                // the file system's node
	struct mount *v_mount;
	TAILQ_ENTRY(vnode) v_nmntvnodes; // the mount's vnode list
	union {
		struct mount *vu_mountedhere; // VDIR
		struct cdev *vu_cdev;         // VCHR
		struct fifoinfo *vu_fifoinfo; // VFIFO, while open
		void *vu_other;
	} v_un;
	LIST_ENTRY(vnode) v_hashlist; // vnode hash bucket or side list
	u_int v_hash;
	LIST_HEAD(, namecache) v_cache_src; // entries in this directory
	TAILQ_HEAD(, namecache) v_cache_dst; // entries naming this vnode
	struct vnode *v_dd;          // ".." of this directory, learnt by the name cache
	daddr_t v_runstart;          // first block of the write run being built
	daddr_t v_lastwaddr;         // device block of the last block written
	daddr_t v_lastwrite;         // last block written
	int v_runlen;                // blocks the run may still take (0: none)
	struct lock v_lock;          // the embedded vnode lock
	struct mtx v_interlock;      // counts, flags and buffer lists
	struct lock *v_vnlock;       // the lock in use
	int v_holdcnt;
	int v_usecount;
	u_int v_iflag;               // VI_*, under the interlock
	u_int v_vflag;               // VV_*
	int v_writecount;
	TAILQ_ENTRY(vnode) v_freelist;
	struct bufobj v_bufobj;
	struct vpollinfo *v_pollinfo;
};

#define v_mountedhere v_un.vu_mountedhere
#define v_rdev v_un.vu_cdev
#define v_fifoinfo v_un.vu_fifoinfo
#define v_object v_bufobj.bo_object

#define VI_MOUNTING 0x0020
#define VI_DOOMED 0x0080         // reclaimed or being reclaimed
#define VI_FREE 0x0100           // on the free list
#define VI_DIRTYPAGES 0x0400     // the VM object may hold dirty pages
#define VI_OBJDIRTY VI_DIRTYPAGES
#define VI_INACTIVATING 0x0800   // VOP_INACTIVE is running
#define VI_INACTIVEDUE 0x1000    // inactivation is owed

#define VV_ROOT 0x0001
#define VV_ISTTY 0x0002          // a terminal: its dead vnode reads as end of file
#define VV_NOPAGEFLUSH 0x0004
#define VV_TEXT 0x0020           // mapped as a program's text
#define VV_SNAPSHOT_COW 0x0040   // a disk whose writes pass its snapshots' copy-on-write
#define VV_SYSTEM 0x0080
#define VV_PROCDEP 0x0100        // contents depend on the process reading
#define VV_NOEVENTS 0x0200
#define VV_TRUSTED 0x0800        // a trusted executable

#define V_SAVE 0x0001            // vinvalbuf: write dirty data first

// Lock request bits of vn_lock and vget beyond the lockmgr ones.
#define LK_RETRY 0x00001000      // lock a doomed vnode anyway

// Descriptor of one operation.
#define VDESC_NO_OFFSET (-1)
#define VDESC_MAX_VPS 16
struct vnodeop_desc {
	const char *vdesc_name;
	int vdesc_flags;             // bit i: the operation releases vnode i
	vop_bypass_t *vdesc_call;
	int *vdesc_vp_offsets;       // ended by VDESC_NO_OFFSET
	int vdesc_vpp_offset;
	int vdesc_cred_offset;
	int vdesc_thread_offset;
	int vdesc_componentname_offset;
	void *vdesc_transports;      // always null
};

// File attributes.
struct vattr {
	enum vtype va_type;
	u_short va_mode;
	short va_nlink;
	uid_t va_uid;
	gid_t va_gid;
	uint32_t va_fsid;
	uint32_t va_fileid;
	int64_t va_size;
	uint32_t va_blocksize;
	struct { int32_t tv_sec; int32_t tv_nsec; } va_atime, va_mtime, va_ctime,
	    va_birthtime;
	uint32_t va_gen;
	uint32_t va_flags;
	uint32_t va_rdev;
	uint64_t va_bytes;
	uint64_t va_filerev;
	uint32_t va_vaflags;
	long va_spare;
};
static_assert(sizeof(void *) != 4 || sizeof(struct vattr) == 104);
#define VA_UNSET (-1)
#define VA_NULLTIMES 0x01
#define VA_TOUCHATIME 0x04

// Access bits of VOP_ACCESS and vaccess.
#define VEXEC 0x0040
#define VWRITE 0x0080
#define VREAD 0x0100
#define VADMIN 0x1000
#define VAPPEND 0x4000

// Event hints posted to a vnode's registrations.
#define NOTE_DELETE 0x0001
#define NOTE_WRITE 0x0002
#define NOTE_EXTEND 0x0004
#define NOTE_ATTRIB 0x0008
#define NOTE_LINK 0x0010
#define NOTE_RENAME 0x0020
#define NOTE_REVOKE 0x0040

__BEGIN_DECLS
extern struct vop_vector default_vnodeops;
extern struct vop_vector dead_vnodeops;
extern struct vattr va_null;
extern const char *const typename_[];
void vattr_null(struct vattr *vap);
// The vnode type of a mode's file-type field (mode >> 12), and a vnode
// type's file-type bits.
extern const enum vtype iftovt_tab[16];
extern const int vttoif_tab[10];

// Counts of the vnode core, under vnode_free_list_mtx.
extern struct mtx vnode_free_list_mtx;
extern u_long numvnodes, freevnodes, desiredvnodes, wantfreevnodes;
extern int vnlruproc_sig;
extern int mpsafe_vfs;

void vntblinit(void *dummy);
int getnewvnode(const char *tag, struct mount *mp, struct vop_vector *vops,
		struct vnode **vpp);
int vget(struct vnode *vp, int flags, struct thread *td);
void vref(struct vnode *vp);
int vrefcnt(struct vnode *vp);
void vrele(struct vnode *vp);
void vput(struct vnode *vp);
void vhold(struct vnode *vp);
void vholdl(struct vnode *vp);
void vdrop(struct vnode *vp);
void vdropl(struct vnode *vp);
void vgone(struct vnode *vp);
void vgonel(struct vnode *vp);
int vrecycle(struct vnode *vp, struct thread *td);
void vinactive(struct vnode *vp, struct thread *td);
int insmntque(struct vnode *vp, struct mount *mp);
void delmntque(struct vnode *vp);
void vnlru_free(int count);
int vlrureclaim(struct mount *mp);
int vnlru_flushmem(struct mount *mp);
extern struct proc *vnlruproc, *vnlrumemproc;
void vn_printf(struct vnode *vp, const char *fmt, ...);
int vn_lock(struct vnode *vp, int flags, struct thread *td);
// Writes dirty buffers (flags V_SAVE) and invalidates the rest.
int vinvalbuf(struct vnode *vp, int flags, struct ucred *cred,
	      struct thread *td, int slpflag, int slptimeo);
// Discards the buffers past a new length (writing the indirect ones).
int vtruncbuf(struct vnode *vp, struct ucred *cred, struct thread *td,
	      int64_t length, int blksize);

struct timespec;
int vaccess(enum vtype type, u_short file_mode, uid_t file_uid, gid_t file_gid,
	    int acc_mode, struct ucred *cred, int *privused);
int extattr_check_cred(struct vnode *vp, int attrnamespace, struct ucred *cred,
		       struct thread *td, int access);
int count_dev(struct cdev *dev);
int vcount(struct vnode *vp);
int vn_isdisk(struct vnode *vp, int *errp);
void vfs_timestamp(struct timespec *tsp);
void vfs_mark_atime(struct vnode *vp, struct thread *td);
struct dirent;
int vfs_read_dirent(struct vop_readdir_args *ap, struct dirent *dp, off_t off);
uint64_t init_va_filerev(void);
extern int timestamp_precision;

// Shared operations of vectors.
int vop_eopnotsupp(struct vop_generic_args *ap);
int vop_ebadf(struct vop_generic_args *ap);
int vop_enotty(struct vop_generic_args *ap);
int vop_einval(struct vop_generic_args *ap);
int vop_null(struct vop_generic_args *ap);
int vop_panic(struct vop_generic_args *ap);
int vop_nolookup(struct vop_lookup_args *ap);
int vop_stdlock(struct vop_lock_args *ap);
int vop_stdunlock(struct vop_unlock_args *ap);
int vop_stdislocked(struct vop_islocked_args *ap);
int vop_stdgetwritemount(struct vop_getwritemount_args *ap);
int vop_stdbmap(struct vop_bmap_args *ap);
int vop_nopoll(struct vop_poll_args *ap);
int vop_stdpoll(struct vop_poll_args *ap);
int vop_stdkqfilter(struct vop_kqfilter_args *ap);
int vop_stdgetpages(struct vop_getpages_args *ap);
int vop_stdputpages(struct vop_putpages_args *ap);
int vop_nostrategy(struct vop_strategy_args *ap);
int vop_stdpathconf(struct vop_pathconf_args *ap);
int vop_stdrevoke(struct vop_revoke_args *ap);
int vop_stdfsync(struct vop_fsync_args *ap);

// Reads or writes len bytes at offset. With aresid the bytes not moved are
// stored there; without it a short transfer is EIO.
// Opening and closing by path (the vnode comes back locked and
// referenced in the request).
struct nameidata;
int vn_open(struct nameidata *ndp, int *flagp, int cmode, int fdidx);
int vn_open_cred(struct nameidata *ndp, int *flagp, int cmode,
		 struct ucred *cred, int fdidx);
int vn_close(struct vnode *vp, int flags, struct ucred *file_cred,
	     struct thread *td);
int vn_rdwr(enum uio_rw rw, struct vnode *vp, void *base, int len,
	    off_t offset, enum uio_seg segflg, int ioflg,
	    struct ucred *active_cred, struct ucred *file_cred, int *aresid,
	    struct thread *td);
// The same for large buffers, in pieces of at most MAXBSIZE bytes.
int vn_rdwr_inchunks(enum uio_rw rw, struct vnode *vp, void *base, size_t len,
		     off_t offset, enum uio_seg segflg, int ioflg,
		     struct ucred *active_cred, struct ucred *file_cred,
		     size_t *aresid, struct thread *td);
struct stat;
struct file;
int vn_stat(struct vnode *vp, struct stat *sb, struct ucred *active_cred,
	    struct ucred *file_cred, struct thread *td);
int vn_writechk(struct vnode *vp);
// The I/O flag bits of the sequential heuristic for a transfer of uio on
// fp (updates the file's sequential count).
int sequential_heuristic(struct uio *uio, struct file *fp);
int vn_extattr_get(struct vnode *vp, int ioflg, int attrnamespace,
		   const char *attrname, int *buflen, char *buf, struct thread *td);
int vn_extattr_set(struct vnode *vp, int ioflg, int attrnamespace,
		   const char *attrname, int buflen, char *buf, struct thread *td);
int vn_extattr_rm(struct vnode *vp, int ioflg, int attrnamespace,
		  const char *attrname, struct thread *td);
// The extended-attribute calls' workers: a referenced, unlocked vnode, the
// caller's (user-space) buffer; the byte count in td_retval[0].
int extattr_set_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data,
		   size_t nbytes, struct thread *td);
int extattr_get_vp(struct vnode *vp, int attrnamespace, const char *attrname, void *data,
		   size_t nbytes, struct thread *td);
int extattr_delete_vp(struct vnode *vp, int attrnamespace, const char *attrname,
		      struct thread *td);
int extattr_list_vp(struct vnode *vp, int attrnamespace, void *data, size_t nbytes,
		    struct thread *td);
__END_DECLS

#include "sys/vnode_if_calls.h"
