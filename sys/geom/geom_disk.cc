// The "DISK" class: a block driver's disk record becomes a geom with one
// provider; first open and last close reach the driver, large requests
// are split at the driver's maximum transfer, geometry and kernel-dump
// attributes are answered here.

#include "geom/geom_int.h"
#include "sys/devicestat.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Connects block drivers to GEOM: a driver fills in a disk record, and the event thread turns it
// into a geom with a provider. Transfers enter at g_disk_start, which clones them into pieces for
// the driver's strategy routine; g_disk_done gathers the pieces and delivers the parent, with this
// mutex guarding the totals. The geom's softc points to the record and is checked on entry, so
// clearing it cuts the driver off. Creation and destruction are posted as events, and the destroy
// event frees the record.
static struct mtx g_disk_done_mtx;

static g_access_t g_disk_access;
static g_init_t g_disk_init;
static g_fini_t g_disk_fini;
static g_start_t g_disk_start;
static g_ioctl_t g_disk_ioctl;
static g_dumpconf_t g_disk_dumpconf;

extern "C" struct g_class g_disk_class;
struct g_class g_disk_class = {
    "DISK", G_VERSION, nullptr, nullptr, nullptr, g_disk_init, g_disk_fini, nullptr,
    g_disk_start, nullptr, g_disk_dumpconf, g_disk_access, nullptr, g_disk_ioctl,
    {}, {}};

static void g_disk_init(struct g_class *)
{
	mtx_init(&g_disk_done_mtx, "g_disk_done", nullptr, MTX_DEF);
}

static void g_disk_fini(struct g_class *)
{
	mtx_destroy(&g_disk_done_mtx);
}

DECLARE_GEOM_CLASS(g_disk_class, g_disk);

static void g_disk_lock_giant(struct disk *dp)
{
	if (dp->d_flags & DISK_GIANT)
		mtx_lock(&Giant);
}

static void g_disk_unlock_giant(struct disk *dp)
{
	if (dp->d_flags & DISK_GIANT)
		mtx_unlock(&Giant);
}

static int g_disk_access(struct g_provider *pp, int r, int w, int e)
{
	int error = 0;

	g_trace(G_T_ACCESS, "g_disk_access(%s, %d, %d, %d)", pp->name, r, w, e);
	g_topology_assert();
	auto *dp = (struct disk *)pp->geom->softc;
	if (dp == nullptr || dp->d_destroyed) {
		// Closes are still accepted.
		if (r <= 0 && w <= 0 && e <= 0)
			return 0;
		return ENXIO;
	}
	// The arguments are changes; adding the current counts gives the totals that would result.
	// From r0w0e0, r=1 gives 1 and opens the driver. A second reader moves 1 to 2 and the driver
	// hears nothing; it is closed when the total returns to 0.
	r += pp->rcount;
	w += pp->wcount;
	e += pp->ecount;
	if ((pp->rcount + pp->wcount + pp->ecount) == 0 && (r + w + e) > 0) {
		if (dp->d_open != nullptr) {
			g_disk_lock_giant(dp);
			error = dp->d_open(dp);
			if (error != 0)
				printf("Opened disk %s -> %d\n", pp->name, error);
			g_disk_unlock_giant(dp);
		}
		pp->mediasize = dp->d_mediasize;
		pp->sectorsize = dp->d_sectorsize;
		dp->d_flags |= DISK_OPEN;
		if (dp->d_maxsize == 0) {
			printf("WARNING: Disk drive %s%d has no d_maxsize\n", dp->d_name,
			    dp->d_unit);
			// g_disk_start cuts requests at d_maxsize; with 0 it would cut pieces of no length and
			// never advance.
			dp->d_maxsize = 65536;
		}
	} else if ((pp->rcount + pp->wcount + pp->ecount) > 0 && (r + w + e) == 0) {
		if (dp->d_close != nullptr) {
			g_disk_lock_giant(dp);
			error = dp->d_close(dp);
			if (error != 0)
				printf("Closed disk %s -> %d\n", pp->name, error);
			g_disk_unlock_giant(dp);
		}
		dp->d_flags &= ~DISK_OPEN;
	}
	return error;
}

static void g_disk_kerneldump(struct bio *bp, struct disk *dp)
{
	auto *gkd = (struct g_kerneldump *)bp->bio_data;
	struct g_geom *gp = bp->bio_to->geom;

	g_trace(G_T_TOPOLOGY, "g_disk_kernedump(%s, %jd, %jd)", gp->name,
	    (intmax_t)gkd->offset, (intmax_t)gkd->length);
	if (dp->d_dump == nullptr) {
		g_io_deliver(bp, ENODEV);
		return;
	}
	struct dumperinfo di = {};
	di.dumper = dp->d_dump;
	di.priv = dp;
	di.blocksize = dp->d_sectorsize;
	di.mediaoffset = gkd->offset;
	// A range that runs past the end is cut to what remains after the offset: offset 0 with
	// INT64_MAX, as g_dev_ioctl sends, becomes the media size.
	if ((gkd->offset + gkd->length) > dp->d_mediasize)
		gkd->length = dp->d_mediasize - gkd->offset;
	di.mediasize = gkd->length;
	g_io_deliver(bp, set_dumper(&di));
}

static void g_disk_done(struct bio *bp)
{
	struct bio *bp2 = bp->bio_parent;

	// Pieces may finish at the same time on different threads, so the parent's totals and the
	// count that decides which piece is last change under one mutex.
	mtx_lock(&g_disk_done_mtx);
	bp->bio_completed = bp->bio_length - bp->bio_resid;
	if (bp2->bio_error == 0)
		bp2->bio_error = bp->bio_error;
	bp2->bio_completed += bp->bio_completed;
	g_destroy_bio(bp);
	bp2->bio_children_done++;
	if (bp2->bio_children == bp2->bio_children_done) {
		bp2->bio_resid = (int32_t)(bp2->bio_bcount - bp2->bio_completed);
		auto *dp = (struct disk *)bp2->bio_to->geom->softc;
		if (dp != nullptr)
			devstat_end_transaction_bio(dp->d_devstat, bp2);
		// Released before delivery, so the parent's completion code does not run under the mutex.
		mtx_unlock(&g_disk_done_mtx);
		g_io_deliver(bp2, bp2->bio_error);
		return;
	}
	mtx_unlock(&g_disk_done_mtx);
}

static int g_disk_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag,
    struct thread *td)
{
	auto *dp = (struct disk *)pp->geom->softc;
	if (dp == nullptr)
		return ENXIO;
	if (dp->d_ioctl == nullptr)
		return ENOIOCTL;
	g_disk_lock_giant(dp);
	int error = dp->d_ioctl(dp, cmd, data, fflag, td);
	g_disk_unlock_giant(dp);
	return error;
}

static void g_disk_start(struct bio *bp)
{
	struct bio *bp2, *bp3;
	int error;
	off_t off;

	auto *dp = (struct disk *)bp->bio_to->geom->softc;
	if (dp == nullptr || dp->d_destroyed) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	error = EJUSTRETURN;
	switch (bp->bio_cmd) {
	case BIO_DELETE:
		// Without delete support the request completes with error 0 and the driver is not called.
		if (!(dp->d_flags & DISK_CAN_DELETE)) {
			error = 0;
			break;
		}
		[[fallthrough]];
	case BIO_READ:
	case BIO_WRITE:
		off = 0;
		bp3 = nullptr;
		bp2 = g_clone_bio(bp);
		if (bp2 == nullptr) {
			error = ENOMEM;
			break;
		}
		devstat_start_transaction_bio(dp->d_devstat, bp);
		do {
			// Each clone starts with the parent's full range, so off is the total already handed
			// out. A 160 KB request with a 64 KB limit goes out as 64 KB at 0, 64 KB at 64 KB and
			// 32 KB at 128 KB.
			bp2->bio_offset += off;
			bp2->bio_length -= off;
			if (bp2->bio_data != nullptr) // deletes carry no data
				bp2->bio_data += off;
			if (bp2->bio_length > dp->d_maxsize) {
				// Cloned before this one reaches the driver,
				// which may complete it at once.
				bp2->bio_length = dp->d_maxsize;
				off += dp->d_maxsize;
				// Cloning raises the parent's child count. Made after d_strategy, it would let a
				// fast first piece find one child and one done in g_disk_done and deliver the
				// parent early. If the clone fails, the loop ends after this piece and the parent
				// carries ENOMEM.
				bp3 = g_clone_bio(bp);
				if (bp3 == nullptr)
					bp->bio_error = ENOMEM;
			}
			bp2->bio_done = g_disk_done;
			bp2->bio_block = bp2->bio_offset / dp->d_sectorsize;
			bp2->bio_bcount = (int32_t)bp2->bio_length;
			bp2->bio_disk = dp;
			g_disk_lock_giant(dp);
			dp->d_strategy(bp2);
			g_disk_unlock_giant(dp);
			bp2 = bp3;
			bp3 = nullptr;
		} while (bp2 != nullptr);
		break;
	case BIO_GETATTR:
		// A helper that recognises the attribute answers the request itself and returns nonzero,
		// and g_disk_kerneldump delivers too. error then stays EJUSTRETURN, which keeps the
		// request from being delivered twice.
		if (g_handleattr_int(bp, "GEOM::fwsectors", (int)dp->d_fwsectors))
			break;
		else if (g_handleattr_int(bp, "GEOM::fwheads", (int)dp->d_fwheads))
			break;
		else if (g_handleattr_off_t(bp, "GEOM::frontstuff", 0))
			break;
		else if (!strcmp(bp->bio_attribute, "GEOM::kerneldump"))
			g_disk_kerneldump(bp, dp);
		else
			error = ENOIOCTL;
		break;
	default:
		error = EOPNOTSUPP;
		break;
	}
	if (error != EJUSTRETURN)
		g_io_deliver(bp, error);
}

static void g_disk_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp,
    struct g_consumer *, struct g_provider *pp)
{
	auto *dp = (struct disk *)gp->softc;
	if (dp == nullptr)
		return;
	if (indent == nullptr) {
		sbuf_printf(sb, " hd %u", dp->d_fwheads);
		sbuf_printf(sb, " sc %u", dp->d_fwsectors);
		return;
	}
	if (pp != nullptr) {
		sbuf_printf(sb, "%s<fwheads>%u</fwheads>\n", indent, dp->d_fwheads);
		sbuf_printf(sb, "%s<fwsectors>%u</fwsectors>\n", indent, dp->d_fwsectors);
	}
}

static void g_disk_create(void *arg, int flag)
{
	// Cancelled by disk_destroy, from the driver's thread: no topology
	// lock is held then, and nothing is to be done.
	if (flag == EV_CANCEL)
		return;
	g_topology_assert();
	auto *dp = (struct disk *)arg;
	struct g_geom *gp = g_new_geomf(&g_disk_class, "%s%d", dp->d_name, dp->d_unit);
	gp->softc = dp;
	struct g_provider *pp = g_new_providerf(gp, "%s", gp->name);
	pp->mediasize = dp->d_mediasize;
	pp->sectorsize = dp->d_sectorsize;
	if (dp->d_flags & DISK_CAN_DELETE)
		pp->flags |= G_PF_CANDELETE;
	pp->stripeoffset = dp->d_stripeoffset;
	pp->stripesize = dp->d_stripesize;
	if (bootverbose)
		printf("GEOM: new disk %s\n", gp->name);
	dp->d_geom = gp;
	// The error is cleared last, once sizes and flags are in place, because that opens the
	// provider to use by other classes.
	g_error_provider(pp, 0);
}

static void g_disk_destroy(void *ptr, int flag)
{
	if (flag == EV_CANCEL)
		return;
	g_topology_assert();
	auto *dp = (struct disk *)ptr;
	struct g_geom *gp = dp->d_geom;
	if (gp != nullptr) {
		// Cleared before the record is freed, since the geom may outlive this event while it
		// withers; later opens and requests then find a null softc and stop. d_geom is null when
		// creation was cancelled before it ran.
		gp->softc = nullptr;
		g_wither_geom(gp, ENXIO);
	}
	free(dp, M_GEOM);
}

extern "C" struct disk *disk_alloc(void)
{
	return (struct disk *)malloc(sizeof(struct disk), M_GEOM, M_WAITOK | M_ZERO);
}

extern "C" void disk_create(struct disk *dp, int version)
{
	if (version != DISK_VERSION_00) {
		printf("WARNING: Attempt to add disk %s%d %s", dp->d_name, dp->d_unit,
		    " using incompatible ABI version of disk(9)\n");
		printf("WARNING: Ignoring disk %s%d\n", dp->d_name, dp->d_unit);
		return;
	}
	KASSERT(dp->d_strategy != nullptr, ("disk_create need d_strategy"));
	KASSERT(dp->d_name != nullptr, ("disk_create need d_name"));
	KASSERT(*dp->d_name != 0, ("disk_create need d_name"));
	if (dp->d_devstat == nullptr)
		dp->d_devstat = devstat_new_entry(dp->d_name, (int)dp->d_unit,
		    dp->d_sectorsize, 0, DEVSTAT_TYPE_DIRECT, DEVSTAT_PRIORITY_MAX);
	dp->d_geom = nullptr;
	// The record is also the event's reference, by which disk_destroy can find and cancel a
	// creation that has not run.
	g_post_event(g_disk_create, dp, M_WAITOK, dp, nullptr);
}

extern "C" void disk_destroy(struct disk *dp)
{
	g_cancel_event(dp);
	dp->d_destroyed = 1;
	if (dp->d_devstat != nullptr) {
		devstat_remove_entry(dp->d_devstat);
		dp->d_devstat = nullptr;
	}
	// Posted without references, so g_cancel_event cannot match it and drop the free. The caller
	// must not touch the record after this, as the event may already have run.
	g_post_event(g_disk_destroy, dp, M_WAITOK, nullptr);
}

extern "C" void disk_gone(struct disk *dp)
{
	struct g_geom *gp = dp->d_geom;
	if (gp != nullptr) {
		struct g_provider *pp;
		LIST_FOREACH(pp, &gp->provider, provider)
			g_orphan_provider(pp, ENXIO);
	}
}

static void g_kern_disks(void *p, int flag)
{
	if (flag == EV_CANCEL)
		return;
	auto *sb = (struct sbuf *)p;
	struct g_geom *gp;
	const char *sp = "";

	g_topology_assert();
	LIST_FOREACH(gp, &g_disk_class.geom, geom) {
		sbuf_printf(sb, "%s%s", sp, gp->name);
		sp = " ";
	}
	sbuf_finish(sb);
}

static int sysctl_disks(SYSCTL_HANDLER_ARGS)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	sbuf_clear(sb);
	// Waiting on the event thread means the list is walked under the topology lock. The length
	// sent includes the closing NUL: "ad0 ad1" is 7 characters and 8 bytes.
	int error = g_waitfor_event(g_kern_disks, sb, M_WAITOK, nullptr);
	if (error == 0)
		error = SYSCTL_OUT(req, sbuf_data(sb), sbuf_len(sb) + 1);
	sbuf_delete(sb);
	return error;
}

SYSCTL_PROC(_kern, OID_AUTO, disks, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_disks, "A", "names of available disks");
