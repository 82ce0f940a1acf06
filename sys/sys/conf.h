#pragma once
// Character devices: the driver's switch (cdevsw) and the nodes (cdev)
// made from it, with aliases, children, references, clone lists and the
// device-number helpers.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/malloc.h"
#include "sys/signal.h"
#include "sys/eventhandler.h"

// The C library of host tests names a siginfo field so.
#undef si_uid

struct cdev;
struct cdevsw;
struct thread;
struct uio;
struct bio;
struct knote;
struct vnode;
struct ucred;
struct cdev_priv;

typedef int d_open_t(struct cdev *dev, int oflags, int devtype, struct thread *td);
typedef int d_fdopen_t(struct cdev *dev, int oflags, struct thread *td, int fdidx);
typedef int d_close_t(struct cdev *dev, int fflag, int devtype, struct thread *td);
typedef int d_read_t(struct cdev *dev, struct uio *uio, int ioflag);
typedef int d_write_t(struct cdev *dev, struct uio *uio, int ioflag);
typedef int d_ioctl_t(struct cdev *dev, u_long cmd, caddr_t data, int fflag,
		      struct thread *td);
typedef int d_poll_t(struct cdev *dev, int events, struct thread *td);
typedef int d_mmap_t(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr,
		     int nprot);
typedef void d_strategy_t(struct bio *bp);
typedef int dumper_t(void *priv, void *virtual_, vm_offset_t physical,
		     off_t offset, size_t length);
typedef int d_kqfilter_t(struct cdev *dev, struct knote *kn);
typedef void d_purge_t(struct cdev *dev);

#define D_VERSION_01 0x17032005
#define D_VERSION D_VERSION_01

// Switch flags.
#define D_DISK 0x00000002
#define D_TTY 0x00000004
#define D_MEM 0x00000008
#define D_TRACKCLOSE 0x00080000
#define D_MMAP_ANON 0x00100000
#define D_NEEDGIANT 0x00400000
#define D_INIT 0x80000000u

// An ioctl handler's answer for a command it does not know.
#define ENOIOCTL (-3)

// A driver's switch names only the slots it fills; the rest start empty.
struct cdevsw {
	int d_version = 0;
	u_int d_flags = 0;
	const char *d_name = nullptr;
	d_open_t *d_open = nullptr;
	d_fdopen_t *d_fdopen = nullptr;
	d_close_t *d_close = nullptr;
	d_read_t *d_read = nullptr;
	d_write_t *d_write = nullptr;
	d_ioctl_t *d_ioctl = nullptr;
	d_poll_t *d_poll = nullptr;
	d_mmap_t *d_mmap = nullptr;
	d_strategy_t *d_strategy = nullptr;
	dumper_t *d_dump = nullptr;
	d_kqfilter_t *d_kqfilter = nullptr;
	d_purge_t *d_purge = nullptr;
	void *d_spare0 = nullptr;
	uid_t d_uid = 0;
	gid_t d_gid = 0;
	uint16_t d_mode = 0;
	const char *d_kind = nullptr;
	LIST_ENTRY(cdevsw) d_list = {};
	LIST_HEAD(, cdev) d_devs = {};
	int d_spare3 = 0;
	struct cdevsw *d_gianttrick = nullptr;    // the switch as the driver gave it
};

// Node flags.
#define SI_ALIAS 0x0002
#define SI_NAMED 0x0004
#define SI_CHEAPCLONE 0x0008
#define SI_CHILD 0x0010
#define SI_DUMPDEV 0x0080   // the kernel-dump device
#define SI_CANDELETE 0x0100 // accepts delete requests
#define SI_CLONELIST 0x0200

#define SPECNAMELEN 63

struct cdev {
	struct cdev_priv *si_priv;
	u_int si_flags;
	struct timespec si_atime;
	struct timespec si_ctime;
	struct timespec si_mtime;
	uid_t si_uid;
	gid_t si_gid;
	uint16_t si_mode;
	struct ucred *si_cred;
	u_int si_drv0;                  // minor number
	int si_refcount;
	LIST_ENTRY(cdev) si_list;
	LIST_ENTRY(cdev) si_clone;
	LIST_HEAD(, cdev) si_children;
	LIST_ENTRY(cdev) si_siblings;
	struct cdev *si_parent;
	char *si_name;
	void *si_drv1;
	void *si_drv2;
	struct cdevsw *si_devsw;
	int si_iosize_max;
	u_long si_usecount;
	u_long si_threadcount;
	union {
		struct ufs_snap_device *__sid_snapdata;  // a UFS disk's snapshots
		struct tty *__sid_tty;  // the terminal of a terminal node
	} __si_u;
	char __si_namebuf[SPECNAMELEN + 1];
};

#define si_snapdata __si_u.__sid_snapdata
#define cdev_snap_device __si_u.__sid_snapdata
#define si_tty __si_u.__sid_tty

// A clone list: nodes ordered by unit.
struct clonedevs {
	LIST_HEAD(, cdev) head;
};

// Number helpers: bits 8 to 15 of a device number are the major part.
#define CLONE_UNITMASK 0xfffff
#define CLONE_FLAG0 (CLONE_UNITMASK + 1)

MALLOC_DECLARE(M_DEVT);

__BEGIN_DECLS
extern struct cdevsw dead_cdevsw;
extern struct mtx devmtx;

struct cdev *make_dev(struct cdevsw *devsw, int minornr, uid_t uid, gid_t gid,
		      int perms, const char *fmt, ...) __printflike(6, 7);
struct cdev *make_dev_cred(struct cdevsw *devsw, int minornr,
			   struct ucred *cr, uid_t uid, gid_t gid, int perms,
			   const char *fmt, ...) __printflike(7, 8);
struct cdev *make_dev_alias(struct cdev *pdev, const char *fmt, ...)
    __printflike(2, 3);
void destroy_dev(struct cdev *dev);
void dev_depends(struct cdev *pdev, struct cdev *cdev);
void dev_dependsl(struct cdev *pdev, struct cdev *cdev);
void dev_ref(struct cdev *dev);
void dev_refl(struct cdev *dev);
void dev_rel(struct cdev *dev);
struct cdevsw *dev_refthread(struct cdev *dev);
struct cdevsw *devvn_refthread(struct vnode *vp, struct cdev **devp);
void dev_relthread(struct cdev *dev);
void dev_lock(void);
void dev_unlock(void);
int minor(struct cdev *dev);
int dev2unit(struct cdev *dev);
u_int minor2unit(u_int m);
int unit2minor(int unit);
int uminor(uint32_t dev);
int umajor(uint32_t dev);
const char *devtoname(struct cdev *dev);
int dev_stdclone(char *name, char **namep, const char *stem, int *unit);
void clone_setup(struct clonedevs **cdp);
int clone_create(struct clonedevs **cdp, struct cdevsw *csw, int *up,
		 struct cdev **dp, int extra);
void clone_cleanup(struct clonedevs **cdp);

int nullop(void);
int eopnotsupp(void);
int enxio(void);
int enodev(void);
d_poll_t no_poll;
d_strategy_t no_strategy;
d_strategy_t dead_strategy;
__END_DECLS

// The device file system's side of a node: its storage and the registry
// of named nodes (sys/fs/devfs).
__BEGIN_DECLS
struct cdev *devfs_alloc(void);
void devfs_free(struct cdev *dev);
void devfs_create(struct cdev *dev);
void devfs_destroy(struct cdev *dev);
uint32_t dev2udev(struct cdev *dev);
// The live node of that name, or null (devmtx held).
struct cdev *devfs_dev_exists(const char *name);
__END_DECLS
// The same, taking devmtx.
struct cdev *devfs_find(const char *name);

// "dev_clone": asked for a name no device has; a handler that makes the
// device stores it, referenced, in *result and leaves a filled slot alone.
typedef void (*dev_clone_fn)(void *arg, struct ucred *cred, char *name,
			     int namelen, struct cdev **result);
EVENTHANDLER_DECLARE(dev_clone, dev_clone_fn);
