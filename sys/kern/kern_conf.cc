// Character devices: preparing switches, making, naming, aliasing,
// referencing and destroying nodes, clone lists and device numbers.

#include "sys/conf.h"
#include "sys/bio.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

#include <stdarg.h>

// Manages character device nodes and the driver switches behind them. prep_cdevsw readies a switch
// on first use: it fills empty operations and, for drivers that need Giant, puts locking wrappers
// in front of a saved copy, which fini_cdevsw restores once the last node is gone. make_dev_credv
// and clone_create both go through newdev, which reuses a node of the same switch and minor.
// Threads enter a driver between dev_refthread and dev_relthread, and destroy_devl waits for them
// to leave. devmtx guards the lists and the counts.
MALLOC_DEFINE(M_DEVT, "cdev", "cdev storage");

// devmtx ("cdev") is set up with the other early mutexes.

SYSCTL_INT(_debug_sizeof, OID_AUTO, cdev, CTLFLAG_RD, nullptr,
	   sizeof(struct cdev), "sizeof(struct cdev)");

struct devstat;
extern "C" void biofinish(struct bio *bp, struct devstat *stat, int error)
    __attribute__((weak));

extern "C" void dev_lock(void)
{
	mtx_lock(&devmtx);
}

extern "C" void dev_unlock(void)
{
	mtx_unlock(&devmtx);
}

extern "C" int nullop(void)
{
	return 0;
}

extern "C" int eopnotsupp(void)
{
	return EOPNOTSUPP;
}

extern "C" int enxio(void)
{
	return ENXIO;
}

extern "C" int enodev(void)
{
	return ENODEV;
}

// One bit outside 0x1ff makes the whole request invalid; otherwise the requested bits that lie in
// 0x45 come back at once. Events 0x3 give 0x1, and 0x200 gives 0x20.
extern "C" int no_poll(struct cdev *, int events, struct thread *)
{
	if (events & ~0x1ff)
		return 0x20; // POLLNVAL
	return events & 0x45; // readable and writable, always
}

extern "C" void no_strategy(struct bio *bp)
{
	// biofinish is a weak symbol, so its address is null in a program linked without it.
	if (biofinish != nullptr)
		biofinish(bp, nullptr, ENODEV);
}

extern "C" void dead_strategy(struct bio *bp)
{
	if (biofinish != nullptr)
		biofinish(bp, nullptr, ENXIO);
}

// The double cast lets one function without parameters fill slots of different signatures; the
// arguments passed to it are ignored.
#define dead_open (d_open_t *)(void (*)(void))enxio
#define dead_close (d_close_t *)(void (*)(void))enxio
#define dead_read (d_read_t *)(void (*)(void))enxio
#define dead_write (d_write_t *)(void (*)(void))enxio
#define dead_ioctl (d_ioctl_t *)(void (*)(void))enxio
#define dead_poll (d_poll_t *)(void (*)(void))enodev
#define dead_mmap (d_mmap_t *)(void (*)(void))enodev
#define dead_dump (dumper_t *)(void (*)(void))enxio
#define dead_kqfilter (d_kqfilter_t *)(void (*)(void))enxio

extern "C" {
// Its d_devs list also holds destroyed nodes that are still referenced: destroy_devl puts them
// there and dev_rel takes them off.
struct cdevsw dead_cdevsw = {
    D_VERSION, D_NEEDGIANT, "dead", dead_open, nullptr, dead_close,
    dead_read, dead_write, dead_ioctl, dead_poll, dead_mmap, dead_strategy,
    dead_dump, dead_kqfilter, nullptr, nullptr, 0, 0, 0, nullptr, {},
    {}, 0, nullptr};
}

// Giant wrappers: the saved copy holds the driver's own operations.
#define GIANT_CALL(dev, op, fail, ...)                                         \
	do {                                                                   \
		mtx_lock(&Giant);                                              \
		int r_ = (fail);                                               \
		if ((dev)->si_devsw != nullptr)                                \
			r_ = (dev)->si_devsw->d_gianttrick->op(__VA_ARGS__);   \
		mtx_unlock(&Giant);                                            \
		return r_;                                                     \
	} while (0)

// GIANT_CALL reads si_devsw only once Giant is held, since the node may be destroyed during the
// wait; the call then fails with ENXIO. It goes through d_gianttrick because the switch's own slot
// now holds the wrapper, which would call itself without end.
static int giant_open(struct cdev *dev, int oflags, int devtype,
		      struct thread *td)
{
	GIANT_CALL(dev, d_open, ENXIO, dev, oflags, devtype, td);
}

static int giant_fdopen(struct cdev *dev, int oflags, struct thread *td,
			int fdidx)
{
	GIANT_CALL(dev, d_fdopen, ENXIO, dev, oflags, td, fdidx);
}

static int giant_close(struct cdev *dev, int fflag, int devtype,
		       struct thread *td)
{
	GIANT_CALL(dev, d_close, ENXIO, dev, fflag, devtype, td);
}

static int giant_read(struct cdev *dev, struct uio *uio, int ioflag)
{
	GIANT_CALL(dev, d_read, ENXIO, dev, uio, ioflag);
}

static int giant_write(struct cdev *dev, struct uio *uio, int ioflag)
{
	GIANT_CALL(dev, d_write, ENXIO, dev, uio, ioflag);
}

static int giant_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag,
		       struct thread *td)
{
	GIANT_CALL(dev, d_ioctl, ENXIO, dev, cmd, data, fflag, td);
}

static int giant_poll(struct cdev *dev, int events, struct thread *td)
{
	GIANT_CALL(dev, d_poll, ENXIO, dev, events, td);
}

static int giant_mmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr,
		      int nprot)
{
	GIANT_CALL(dev, d_mmap, ENXIO, dev, offset, paddr, nprot);
}

static int giant_kqfilter(struct cdev *dev, struct knote *kn)
{
	GIANT_CALL(dev, d_kqfilter, ENXIO, dev, kn);
}

// The request names its node; a node destroyed meanwhile fails it.
static void giant_strategy(struct bio *bp)
{
	struct cdev *dev = bp->bio_dev;
	mtx_lock(&Giant);
	if (dev != nullptr && dev->si_devsw != nullptr)
		dev->si_devsw->d_gianttrick->d_strategy(bp);
	else
		dead_strategy(bp);
	mtx_unlock(&Giant);
}

// Terminal operations come from the line discipline once terminals exist.
extern "C" d_ioctl_t ttyioctl __attribute__((weak));
extern "C" d_read_t ttyread __attribute__((weak));
extern "C" d_write_t ttywrite __attribute__((weak));
extern "C" d_kqfilter_t ttykqfilter __attribute__((weak));
extern "C" d_poll_t ttypoll __attribute__((weak));

static void prep_cdevsw(struct cdevsw *devsw)
{
	struct cdevsw *dsw2 = nullptr;

	// Allocated before devmtx is taken, because M_WAITOK may sleep.
	if (devsw->d_flags & D_NEEDGIANT)
		dsw2 = (struct cdevsw *)malloc(sizeof(*dsw2), M_DEVT, M_WAITOK);
	dev_lock();
	// Tested again under the lock: another thread may have prepared the switch during the
	// allocation. Carrying on would reinitialise d_devs and lose the nodes already on it.
	if (devsw->d_flags & D_INIT) {
		dev_unlock();
		if (dsw2 != nullptr)
			free(dsw2, M_DEVT);
		return;
	}

	// Done before the Giant copy is taken, so the copy holds the dead operations too.
	if (devsw->d_version != D_VERSION_01) {
		printf("WARNING: Device driver \"%s\" has wrong version %s\n",
		       devsw->d_name == nullptr ? "???" : devsw->d_name,
		       "and is disabled.  Recompile KLD module.");
		devsw->d_open = dead_open;
		devsw->d_close = dead_close;
		devsw->d_read = dead_read;
		devsw->d_write = dead_write;
		devsw->d_ioctl = dead_ioctl;
		devsw->d_poll = dead_poll;
		devsw->d_mmap = dead_mmap;
		devsw->d_strategy = dead_strategy;
		devsw->d_dump = dead_dump;
		devsw->d_kqfilter = dead_kqfilter;
	}

	if (devsw->d_flags & D_TTY) {
		if (devsw->d_ioctl == nullptr && ttyioctl != nullptr)
			devsw->d_ioctl = ttyioctl;
		if (devsw->d_read == nullptr && ttyread != nullptr)
			devsw->d_read = ttyread;
		if (devsw->d_write == nullptr && ttywrite != nullptr)
			devsw->d_write = ttywrite;
		if (devsw->d_kqfilter == nullptr && ttykqfilter != nullptr)
			devsw->d_kqfilter = ttykqfilter;
		if (devsw->d_poll == nullptr && ttypoll != nullptr)
			devsw->d_poll = ttypoll;
	}

	if (devsw->d_flags & D_NEEDGIANT) {
		if (devsw->d_gianttrick == nullptr) {
			// Saved after the terminal operations are filled in but before the defaults and
			// wrappers, so the copy holds what the wrappers must call, with null where there is no
			// operation.
			memcpy(dsw2, devsw, sizeof(*dsw2));
			devsw->d_gianttrick = dsw2;
		} else {
			free(dsw2, M_DEVT); // under devmtx: never sleeps
		}
	}

	// An empty slot gets a default that needs no lock, and only a filled one is wrapped. A wrapper
	// therefore does not meet a null operation in the saved copy.
	bool giant = (devsw->d_flags & D_NEEDGIANT) != 0;
#define FIXUP(member, noop, wrapper)                                           \
	do {                                                                   \
		if (devsw->member == nullptr)                                  \
			devsw->member = (noop);                                \
		else if (giant)                                                \
			devsw->member = (wrapper);                             \
	} while (0)
	FIXUP(d_open, (d_open_t *)(void (*)(void))nullop, giant_open);
	// No default here: a null d_fdopen stays null.
	if (devsw->d_fdopen != nullptr && giant)
		devsw->d_fdopen = giant_fdopen;
	FIXUP(d_close, (d_close_t *)(void (*)(void))nullop, giant_close);
	FIXUP(d_read, (d_read_t *)(void (*)(void))enodev, giant_read);
	FIXUP(d_write, (d_write_t *)(void (*)(void))enodev, giant_write);
	FIXUP(d_ioctl, (d_ioctl_t *)(void (*)(void))enodev, giant_ioctl);
	FIXUP(d_poll, no_poll, giant_poll);
	FIXUP(d_mmap, (d_mmap_t *)(void (*)(void))enodev, giant_mmap);
	FIXUP(d_strategy, no_strategy, giant_strategy);
	FIXUP(d_kqfilter, (d_kqfilter_t *)(void (*)(void))enodev,
	      giant_kqfilter);
#undef FIXUP
	// d_dump gets a default but no Giant wrapper.
	if (devsw->d_dump == nullptr)
		devsw->d_dump = (dumper_t *)(void (*)(void))enodev;

	LIST_INIT(&devsw->d_devs);
	devsw->d_flags |= D_INIT;
	dev_unlock();
}

// devmtx held.
static void fini_cdevsw(struct cdevsw *devsw)
{
	struct cdevsw *gt = devsw->d_gianttrick;
	if (gt != nullptr) {
		// Brings back the slots as they were before defaults and wrappers, nulls included, so that
		// a later prep_cdevsw starts afresh. The list head is overwritten too, which is why d_devs
		// must be empty by now.
		memcpy(devsw, gt, sizeof(*devsw));
		free(gt, M_DEVT);
		devsw->d_gianttrick = nullptr;
	}
	devsw->d_flags &= ~D_INIT;
}

// devmtx held. The existing node of this switch and minor, or the new one.
static struct cdev *newdev(struct cdevsw *csw, int y, struct cdev *si)
{
	struct cdev *si2;
	// If the minor is already listed, si is freed, so the caller must go on with the returned node
	// only. This is also how make_dev comes to name a node that clone_create listed earlier.
	LIST_FOREACH(si2, &csw->d_devs, si_list) {
		if (si2->si_drv0 == (u_int)y) {
			devfs_free(si);
			return si2;
		}
	}
	si->si_drv0 = (u_int)y;
	si->si_devsw = csw;
	LIST_INSERT_HEAD(&csw->d_devs, si, si_list);
	return si;
}

static void set_name(struct cdev *dev, int radix, const char *fmt, va_list ap)
{
	int i = vsnrprintf(dev->__si_namebuf, sizeof(dev->__si_namebuf), radix,
			   fmt, ap);
	// vsnrprintf returns the length the full name needs, so a larger value means the end was cut
	// off. The shortened name is used all the same.
	if (i > (int)sizeof(dev->__si_namebuf) - 1)
		printf("WARNING: Device name truncated! (%s)\n",
		       dev->__si_namebuf);
	dev->si_name = dev->__si_namebuf;
}

static struct cdev *make_dev_credv(struct cdevsw *devsw, int minornr,
				   struct ucred *cr, uid_t uid, gid_t gid,
				   int mode, const char *fmt, va_list ap)
{
	if (!(devsw->d_flags & D_INIT))
		prep_cdevsw(devsw);
	struct cdev *fresh = devfs_alloc();
	dev_lock();
	struct cdev *dev = newdev(devsw, minornr, fresh);
	// A cheap clone that already has a name is returned as it stands; the name, owner and mode
	// passed in are ignored.
	if ((dev->si_flags & SI_CHEAPCLONE) && (dev->si_flags & SI_NAMED)) {
		dev_unlock();
		return dev;
	}
	if (dev->si_flags & SI_NAMED) {
		// A second name for a named node would leave the first
		// dangling; the caller gets nothing.
		printf("make_dev: device %s already exists\n", dev->si_name);
		dev_unlock();
		return nullptr;
	}
	set_name(dev, 32, fmt, ap);
	struct cdev *other = devfs_dev_exists(dev->si_name);
	if (other != nullptr && other != dev) {
		printf("make_dev: device %s already exists\n", dev->si_name);
		dev->si_name[0] = '\0';
		// Only a node added by this call is taken apart. One that was there before, such as a node
		// from clone_create, stays on the switch's list with an empty name.
		if (dev == fresh) {
			LIST_REMOVE(dev, si_list);
			if (LIST_EMPTY(&devsw->d_devs))
				fini_cdevsw(devsw);
			devfs_free(dev);
		}
		dev_unlock();
		return nullptr;
	}
	dev->si_flags |= SI_NAMED;
	if (cr != nullptr)
		cr->cr_ref++; // the node's reference
	dev->si_cred = cr;
	dev->si_uid = uid;
	dev->si_gid = gid;
	dev->si_mode = (uint16_t)mode;
	// Comes after the name, owner and mode are set, so devfs is given a complete node.
	devfs_create(dev);
	dev_unlock();
	return dev;
}

extern "C" struct cdev *make_dev(struct cdevsw *devsw, int minornr, uid_t uid,
				 gid_t gid, int mode, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct cdev *dev = make_dev_credv(devsw, minornr, nullptr, uid, gid,
					  mode, fmt, ap);
	va_end(ap);
	return dev;
}

extern "C" struct cdev *make_dev_cred(struct cdevsw *devsw, int minornr,
				      struct ucred *cr, uid_t uid, gid_t gid,
				      int mode, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct cdev *dev = make_dev_credv(devsw, minornr, cr, uid, gid, mode,
					  fmt, ap);
	va_end(ap);
	return dev;
}

// devmtx held. Ties the lifetime of cdev to pdev: destroy_devl destroys the children along with
// their parent.
extern "C" void dev_dependsl(struct cdev *pdev, struct cdev *cdev)
{
	cdev->si_parent = pdev;
	cdev->si_flags |= SI_CHILD;
	LIST_INSERT_HEAD(&pdev->si_children, cdev, si_siblings);
}

extern "C" void dev_depends(struct cdev *pdev, struct cdev *cdev)
{
	dev_lock();
	dev_dependsl(pdev, cdev);
	dev_unlock();
}

extern "C" struct cdev *make_dev_alias(struct cdev *pdev, const char *fmt,
				       ...)
{
	struct cdev *dev = devfs_alloc();
	dev_lock();
	dev->si_flags |= SI_ALIAS | SI_NAMED;
	va_list ap;
	va_start(ap, fmt);
	set_name(dev, 32, fmt, ap);
	va_end(ap);
	if (devfs_dev_exists(dev->si_name) != nullptr) {
		printf("make_dev_alias: device %s already exists\n",
		       dev->si_name);
		dev_unlock();
		devfs_free(dev);
		return nullptr;
	}
	// Linked to its node before it is listed: a mount may populate the
	// alias at once and needs the name it points to.
	dev_dependsl(pdev, dev);
	devfs_create(dev);
	dev_unlock();
	return dev;
}

// For callers that already hold devmtx; dev_ref takes it itself.
extern "C" void dev_refl(struct cdev *dev)
{
	dev->si_refcount++;
}

extern "C" void dev_ref(struct cdev *dev)
{
	dev_lock();
	dev->si_refcount++;
	dev_unlock();
}

extern "C" void dev_rel(struct cdev *dev)
{
	bool flag = false;
	dev_lock();
	dev->si_refcount--;
	if (dev->si_refcount < 0)
		panic("dev_rel: negative reference count on %s", dev->si_name);
	// A node that still has its switch survives a count of zero. A destroyed one, parked on
	// dead_cdevsw's list, goes with its last reference.
	if (dev->si_devsw == nullptr && dev->si_refcount == 0) {
		LIST_REMOVE(dev, si_list);
		flag = true;
	}
	dev_unlock();
	if (flag)
		devfs_free(dev);
}

// A null return means no thread reference was taken, so dev_relthread must follow only a non-null
// one. Until that call, destroy_devl keeps waiting and the switch stays prepared.
extern "C" struct cdevsw *dev_refthread(struct cdev *dev)
{
	dev_lock();
	struct cdevsw *csw = dev->si_devsw;
	if (csw != nullptr)
		dev->si_threadcount++;
	dev_unlock();
	return csw;
}

// Through a device vnode: its node, and the switch with a thread
// reference unless the node is being destroyed.
extern "C" struct cdevsw *devvn_refthread(struct vnode *vp,
					  struct cdev **devp)
{
	struct cdevsw *csw = nullptr;
	dev_lock();
	struct cdev *dev = vp->v_rdev;
	*devp = dev;
	if (dev != nullptr) {
		csw = dev->si_devsw;
		if (csw != nullptr)
			dev->si_threadcount++;
	}
	dev_unlock();
	return csw;
}

// Wakes nobody: destroy_devl polls the count, sleeping at most hz / 10 ticks at a time, which is
// 100 ticks at hz 1000.
extern "C" void dev_relthread(struct cdev *dev)
{
	dev_lock();
	dev->si_threadcount--;
	dev_unlock();
}

// Takes a node and its dependents out of service. It may sleep, and msleep releases devmtx
// meanwhile, so a caller must not trust list positions it read before the call.
static void destroy_devl(struct cdev *dev)
{
	mtx_assert(&devmtx, MA_OWNED);

	devfs_destroy(dev);
	dev->si_flags &= ~SI_NAMED;

	if (dev->si_flags & SI_CHILD) {
		LIST_REMOVE(dev, si_siblings);
		dev->si_flags &= ~SI_CHILD;
	}
	// A child unlinks itself near the start of its own destruction, so taking the first one each
	// time comes to an end and holds no stale pointer across a sleep.
	while (!LIST_EMPTY(&dev->si_children))
		destroy_devl(LIST_FIRST(&dev->si_children));

	if (dev->si_flags & SI_CLONELIST) {
		LIST_REMOVE(dev, si_clone);
		dev->si_flags &= ~SI_CLONELIST;
	}

	dev->si_refcount++; // a racing dev_rel must not free it
	struct cdevsw *csw = dev->si_devsw;
	// Cleared before the wait, so dev_refthread admits no new threads and the count can only fall.
	dev->si_devsw = nullptr;
	if (csw == nullptr) {
		// An alias: no switch, no threads inside.
	} else if (csw->d_purge != nullptr) {
		while (dev->si_threadcount != 0) {
			printf("Purging %lu threads from %s\n",
			       dev->si_threadcount, dev->si_name);
			csw->d_purge(dev);
			msleep(csw, &devmtx, PRIBIO, "devprg", hz / 10);
		}
		printf("All threads purged from %s\n", dev->si_name);
	} else {
		while (dev->si_threadcount != 0)
			msleep(csw, &devmtx, PRIBIO, "devdrn", hz / 10);
	}

	// Left in place until the threads are out, since driver code may still be using them.
	dev->si_drv1 = nullptr;
	dev->si_drv2 = nullptr;
	dev->si_snapdata = nullptr;

	if (!(dev->si_flags & SI_ALIAS) && csw != nullptr) {
		LIST_REMOVE(dev, si_list);
		if (LIST_EMPTY(&csw->d_devs))
			fini_cdevsw(csw);
	}
	dev->si_flags &= ~SI_ALIAS;
	dev->si_refcount--;
	// A node someone still references cannot be freed yet. It moves to the dead list, from which
	// dev_rel unlinks it later.
	if (dev->si_refcount > 0) {
		LIST_INSERT_HEAD(&dead_cdevsw.d_devs, dev, si_list);
	} else {
		devfs_free(dev); // releases the credentials too
	}
}

extern "C" void destroy_dev(struct cdev *dev)
{
	dev_lock();
	destroy_devl(dev);
	dev_unlock();
}

extern "C" int minor(struct cdev *x)
{
	if (x == nullptr)
		return -1;
	// Bits 8 to 15 are masked out because umajor reads the major number there.
	return (int)(x->si_drv0 & 0xffff00ff);
}

extern "C" u_int minor2unit(u_int m)
{
	// Closes the gap at bits 8 to 15: minor 0x10002 gives 0x02 | 0x100, which is unit 0x102.
	return (m & 0xff) | ((m >> 8) & 0xffff00);
}

extern "C" int dev2unit(struct cdev *x)
{
	if (x == nullptr)
		return -1;
	return (int)minor2unit((u_int)minor(x));
}

extern "C" int unit2minor(int unit)
{
	// Opens the gap again: unit 0x102 gives 0x02 | 0x10000, which is minor 0x10002. Unit bits
	// above 23 are shifted out.
	return (int)(((u_int)unit & 0xff) | (((u_int)unit >> 8) << 16));
}

extern "C" int uminor(uint32_t dev)
{
	return (int)(dev & 0xffff00ff);
}

extern "C" int umajor(uint32_t dev)
{
	// For 0x30412 this gives 4, while uminor gives 0x30012.
	return (int)((dev >> 8) & 0xff);
}

extern "C" const char *devtoname(struct cdev *dev)
{
	// A missing name, or one starting with '#', is replaced in the node's own buffer, so later
	// calls return the made-up name. With d_name "foo", minor 5 becomes "(foo)/5" and minor
	// 0x10002 becomes "(foo)/0x10002"; a node without a switch gets just "/5".
	if (dev->si_name[0] == '#' || dev->si_name[0] == '\0') {
		char *p = dev->si_name;
		size_t left = sizeof(dev->__si_namebuf);
		struct cdevsw *csw = dev_refthread(dev);
		if (csw != nullptr) {
			int n = snprintf(p, left, "(%s)", csw->d_name);
			dev_relthread(dev);
			// If the driver name does not fit, p stays at the start and the minor number
			// overwrites it.
			if (n > 0 && (size_t)n < left) {
				p += n;
				left -= (size_t)n;
			}
		}
		int mynor = minor(dev);
		if (mynor < 0 || mynor > 255)
			snprintf(p, left, "/%#x", (u_int)mynor);
		else
			snprintf(p, left, "/%d", mynor);
	}
	return dev->si_name;
}

// Returns 0 for no match, 1 when the name ends after the unit and 2 when text follows. With stem
// "tun", "tun12" gives 1 and unit 12, "tun12a" gives 2 with *namep at "a", and "tun012" gives 0.
// On 0 neither unit nor namep is written.
extern "C" int dev_stdclone(char *name, char **namep, const char *stem,
			    int *unit)
{
	size_t l = strlen(stem);
	if (strncmp(name, stem, l) != 0)
		return 0;
	name += l;
	if (*name < '0' || *name > '9')
		return 0;
	if (name[0] == '0' && name[1] >= '0' && name[1] <= '9')
		return 0; // no leading zeros
	int u = 0;
	while (*name >= '0' && *name <= '9') {
		u = u * 10 + (*name - '0');
		// Tested after each digit, so u is at most 0xffffff before the next multiplication and
		// cannot overflow an int.
		if (u > 0xffffff)
			return 0;
		name++;
	}
	*unit = u;
	if (namep != nullptr)
		*namep = name;
	if (*name == '\0')
		return 1;
	return 2;
}

extern "C" void clone_setup(struct clonedevs **cdp)
{
	*cdp = (struct clonedevs *)malloc(sizeof(**cdp), M_DEVBUF,
					  M_WAITOK | M_ZERO);
	LIST_INIT(&(*cdp)->head);
}

// Returns 0 with the existing node in *dp, or 1 with a node newly put on the clone list, which has
// yet to be named if newdev created it. *up is the wanted unit, or -1 to have one picked and
// written back.
extern "C" int clone_create(struct clonedevs **cdp, struct cdevsw *csw,
			    int *up, struct cdev **dp, int extra)
{
	struct clonedevs *cd = *cdp;
	struct cdev *dev, *ndev, *dl, *de;
	int unit, low, u;

	if (!(csw->d_flags & D_INIT))
		prep_cdevsw(csw);
	ndev = devfs_alloc();
	dev_lock();
	low = extra;
	de = dl = nullptr;
	LIST_FOREACH(dev, &cd->head, si_clone) {
		u = dev2unit(dev);
		if (u == (*up | extra)) {
			*dp = dev;
			dev_unlock();
			devfs_free(ndev);
			return 0;
		}
		// With *up at -1, low moves past each unit in use. For units 0, 1 and 3 with extra 0 it
		// goes from 0 to 2; unit 3 then ends the scan as dl, and the new node takes unit 2 in
		// front of it.
		if (*up == -1 && u == low) {
			low++;
			de = dev;
			continue;
		} else if (u < (*up | extra)) {
			de = dev;
			continue;
		} else if (u > (*up | extra)) {
			dl = dev;
			break;
		}
	}
	// The extra bits are stripped from the unit reported to the caller and put back when the minor
	// is formed.
	if (*up == -1)
		*up = low & CLONE_UNITMASK;
	unit = *up;
	dev = newdev(csw, unit2minor(unit | extra), ndev);
	if (dev->si_flags & SI_CLONELIST) {
		printf("dev %p (%s) is on clonelist\n", (void *)dev,
		       dev->si_name);
		printf("unit=%d, low=%d, extra=0x%x\n", unit, low, extra);
		LIST_FOREACH(dev, &cd->head, si_clone)
			printf("\t%p %s\n", (void *)dev, dev->si_name);
		panic("foo");
	}
	// dl is the node to insert before and de the last one passed, which keeps the list in the unit
	// order the scan relies on.
	if (dl != nullptr)
		LIST_INSERT_BEFORE(dl, dev, si_clone);
	else if (de != nullptr)
		LIST_INSERT_AFTER(de, dev, si_clone);
	else
		LIST_INSERT_HEAD(&cd->head, dev, si_clone);
	dev->si_flags |= SI_CLONELIST;
	*up = unit;
	dev_unlock();
	*dp = dev;
	return 1;
}

extern "C" void clone_cleanup(struct clonedevs **cdp)
{
	struct clonedevs *cd = *cdp;
	if (cd == nullptr)
		return;
	dev_lock();
	// The list is read afresh each time round because destroy_devl may sleep without devmtx. The
	// node is unlinked and its flag cleared first, so destroy_devl does not remove it a second
	// time.
	while (!LIST_EMPTY(&cd->head)) {
		struct cdev *dev = LIST_FIRST(&cd->head);
		LIST_REMOVE(dev, si_clone);
		dev->si_flags &= ~SI_CLONELIST;
		destroy_devl(dev);
	}
	dev_unlock();
	free(cd, M_DEVBUF);
	*cdp = nullptr;
}
