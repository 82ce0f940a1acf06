// The "DEV" class: one character device node per provider, named like
// it; opens and closes become access counts, raw transfers go down as
// cloned requests, and the disk ioctls are answered here.

#include "geom/geom_int.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/unr.h"

// Gives a provider a character device node and turns what is done to that node into GEOM
// operations. A taste builds a geom with one consumer, attaches it and makes the node, whose
// si_drv1 and si_drv2 then lead later calls back to geom and consumer. Reads and writes pass
// through physio to the strategy routine, which sends a clone down; the original completes when
// the clone comes back. Orphaning takes it all apart in a fixed order: node, unit, requests,
// counts, consumer, geom.
extern "C" int physio(struct cdev *dev, struct uio *uio, int ioflag);

static d_open_t g_dev_open;
static d_close_t g_dev_close;
static d_strategy_t g_dev_strategy;
static d_ioctl_t g_dev_ioctl;

// D_TRACKCLOSE has the close routine run for each close, not just the last, so the negative counts
// g_dev_close passes can balance what each open added.
static struct cdevsw g_dev_cdevsw = {
    D_VERSION, D_DISK | D_TRACKCLOSE, "g_dev", g_dev_open, nullptr, g_dev_close,
    physio, physio, g_dev_ioctl, nullptr, nullptr, g_dev_strategy, nullptr,
    nullptr, nullptr, nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

static g_taste_t g_dev_taste;
static g_orphan_t g_dev_orphan;
static g_init_t g_dev_init;

extern "C" struct g_class g_dev_class;
struct g_class g_dev_class = {
    "DEV", G_VERSION, g_dev_taste, nullptr, nullptr, g_dev_init, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, g_dev_orphan, nullptr, {}, {}};

static struct unrhdr *unithdr;

#define G_DEV_IOSIZE_MAX 131072
#define UID_ROOT 0
#define GID_OPERATOR 5

static void g_dev_init(struct g_class *)
{
	unithdr = new_unrhdr(0, (int)minor2unit(0xffff00ffu), nullptr);
}

DECLARE_GEOM_CLASS(g_dev_class, g_dev);

extern "C" void g_dev_print(void)
{
	struct g_geom *gp;
	const char *sp = "";

	LIST_FOREACH(gp, &g_dev_class.geom, geom) {
		printf("%s%s", sp, gp->name);
		sp = " ";
	}
	printf("\n");
}

extern "C" struct g_provider *g_dev_getprovider(struct cdev *dev)
{
	// The devsw comparison comes before si_drv2 is read, because another driver's node keeps its
	// own data in that field. A node still being made also gives null.
	if (dev == nullptr || dev->si_devsw != &g_dev_cdevsw)
		return nullptr;
	auto *cp = (struct g_consumer *)dev->si_drv2;
	return cp != nullptr ? cp->provider : nullptr;
}

static struct g_geom *g_dev_taste(struct g_class *mp, struct g_provider *pp, int)
{
	struct g_consumer *cp;

	g_trace(G_T_TOPOLOGY, "dev_taste(%s,%s)", mp->name, pp->name);
	g_topology_assert();
	LIST_FOREACH(cp, &pp->consumers, consumers)
		if (cp->geom->class_ == mp)
			return nullptr;
	struct g_geom *gp = g_new_geomf(mp, "%s", pp->name);
	cp = g_new_consumer(gp);
	int error = g_attach(cp, pp);
	KASSERT(error == 0, ("g_dev_taste(%s) failed to g_attach, err=%d", pp->name, error));
	int unit = alloc_unr(unithdr);
	// Making the node needs Giant, which comes before the topology lock.
	g_topology_unlock();
	mtx_lock(&Giant);
	struct cdev *dev = make_dev(&g_dev_cdevsw, unit2minor(unit), UID_ROOT,
	    GID_OPERATOR, 0640, "%s", gp->name);
	if (pp->flags & G_PF_CANDELETE)
		dev->si_flags |= SI_CANDELETE;
	mtx_unlock(&Giant);
	g_topology_lock();
	// Until these fields are set the node exists but is half built, and g_dev_open answers ENXIO
	// for it. si_iosize_max caps the pieces physio cuts a raw transfer into.
	dev->si_iosize_max = G_DEV_IOSIZE_MAX;
	gp->softc = dev;
	dev->si_drv1 = gp;
	dev->si_drv2 = cp;
	return gp;
}

static int g_dev_open(struct cdev *dev, int flags, int fmt, struct thread *td)
{
	auto *gp = (struct g_geom *)dev->si_drv1;
	auto *cp = (struct g_consumer *)dev->si_drv2;

	if (gp == nullptr || cp == nullptr || gp->softc != dev)
		return ENXIO;   // the taste has not finished
	g_trace(G_T_ACCESS, "g_dev_open(%s, %d, %d, %p)", gp->name, flags, fmt, td);
	// These are changes, not totals: FREAD | FWRITE gives r=1 and w=1, while e stays 0, so an open
	// claims no exclusivity. g_dev_close passes the same bits negated.
	int r = flags & FREAD ? 1 : 0;
	int w = flags & FWRITE ? 1 : 0;
	if (w) {
		int error = securelevel_ge(td->td_ucred, 2);
		if (error)
			return error;
	}
	g_topology_lock();
	int error;
	if (dev->si_devsw == nullptr)
		error = ENXIO;  // orphaned
	else
		error = g_access(cp, r, w, 0);
	g_topology_unlock();
	return error;
}

static int g_dev_close(struct cdev *dev, int flags, int fmt, struct thread *td)
{
	auto *gp = (struct g_geom *)dev->si_drv1;
	auto *cp = (struct g_consumer *)dev->si_drv2;

	if (gp == nullptr || cp == nullptr)
		return ENXIO;
	g_trace(G_T_ACCESS, "g_dev_close(%s, %d, %d, %p)", gp->name, flags, fmt, td);
	int r = flags & FREAD ? -1 : 0;
	int w = flags & FWRITE ? -1 : 0;
	g_topology_lock();
	int error;
	if (dev->si_devsw == nullptr)
		error = ENXIO;
	else
		error = g_access(cp, r, w, 0);
	// The last close waits for the requests still in flight.
	int i;
	// Each nap adds hz / 10 to i, so with hz at 1000 there are at most 100 naps of 100 ticks. The
	// wait ends at once if other opens still hold counts, since their requests may rightly be in
	// flight.
	for (i = 0; i < 10 * hz;) {
		if (cp->rcount != 0 || cp->wcount != 0)
			break;
		if (cp->requests_started == cp->requests_ended)
			break;
		tsleep(&i, PRIBIO, "gdevwclose", hz / 10);
		i += hz / 10;
	}
	if (cp->rcount == 0 && cp->wcount == 0 &&
	    cp->requests_started != cp->requests_ended)
		printf("WARNING: Final close of geom_dev(%s) %s %s\n", gp->name,
		    "still has outstanding I/O after 10 seconds.",
		    "Completing close anyway, panic may happen later.");
	g_topology_unlock();
	return error;
}

static int g_dev_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag,
    struct thread *td)
{
	auto *gp = (struct g_geom *)dev->si_drv1;
	auto *cp = (struct g_consumer *)dev->si_drv2;
	int error, i;

	if (gp == nullptr || cp == nullptr || cp->provider == nullptr)
		return ENXIO;
	struct g_provider *pp = cp->provider;
	// The command encodes the size of its argument, so this is the room g_io_getattr has in data.
	i = (int)IOCPARM_LEN(cmd);
	switch (cmd) {
	case DIOCGSECTORSIZE:
		*(u_int *)(void *)data = pp->sectorsize;
		error = pp->sectorsize == 0 ? ENOENT : 0;
		break;
	case DIOCGMEDIASIZE:
		*(off_t *)(void *)data = pp->mediasize;
		error = pp->mediasize == 0 ? ENOENT : 0;
		break;
	case DIOCGFWSECTORS:
		error = g_io_getattr("GEOM::fwsectors", cp, &i, data);
		if (error == 0 && *(u_int *)(void *)data == 0)
			error = ENOENT;
		break;
	case DIOCGFWHEADS:
		error = g_io_getattr("GEOM::fwheads", cp, &i, data);
		if (error == 0 && *(u_int *)(void *)data == 0)
			error = ENOENT;
		break;
	case DIOCGFRONTSTUFF:
		error = g_io_getattr("GEOM::frontstuff", cp, &i, data);
		break;
	case DIOCSKERNELDUMP: {
		// Whoever may point the next panic at this disk may overwrite
		// it: superuser only, whatever the open mode.
		error = suser(td);
		if (error)
			break;
		u_int u = *(u_int *)(void *)data;
		if (u == 0) {
			set_dumper(nullptr);
			error = 0;
			break;
		}
		// Asks for everything from offset 0; g_disk_kerneldump shortens the length to the media
		// size, so INT64_MAX becomes 1 GB on a 1 GB disk.
		struct g_kerneldump kd = {0, INT64_MAX};
		i = sizeof(kd);
		error = g_io_getattr("GEOM::kerneldump", cp, &i, &kd);
		// Remembered so that g_dev_orphan withdraws the dumper when the provider goes away.
		if (error == 0)
			dev->si_flags |= SI_DUMPDEV;
		break;
	}
	default:
		if (pp->geom->ioctl != nullptr)
			error = pp->geom->ioctl(pp, cmd, data, fflag, td);
		else
			error = ENOIOCTL;
		break;
	}
	return error;
}

// Carries the outcome of the clone made in g_dev_strategy to the original: with 8192 bytes asked
// and 4096 completed, bio_resid becomes 4096. The clone's fields are read before it is destroyed,
// and biodone comes last because it hands the original back to its issuer.
static void g_dev_done(struct bio *bp2)
{
	struct bio *bp = bp2->bio_parent;

	bp->bio_error = bp2->bio_error;
	if (bp->bio_error != 0) {
		g_trace(G_T_BIO, "g_dev_done(%p) had error %d", bp2, bp->bio_error);
		bp->bio_flags |= BIO_ERROR;
	} else {
		g_trace(G_T_BIO, "g_dev_done(%p/%p) resid %ld completed %jd", bp2, bp,
		    (long)bp->bio_resid, (intmax_t)bp2->bio_completed);
	}
	bp->bio_resid = (int32_t)(bp->bio_length - bp2->bio_completed);
	bp->bio_completed = bp2->bio_completed;
	g_destroy_bio(bp2);
	biodone(bp);
}

static void g_dev_strategy(struct bio *bp)
{
	struct cdev *dev = bp->bio_dev;
	auto *cp = (struct g_consumer *)dev->si_drv2;
	struct g_provider *pp = cp != nullptr ? cp->provider : nullptr;

	// A refused transfer moved nothing: say so, or the raw-I/O path
	// would count the whole request as done.
	if (pp == nullptr || pp->sectorsize == 0) {
		bp->bio_resid = bp->bio_bcount;
		biofinish(bp, nullptr, ENXIO);
		return;
	}
	// Start and length must both fall on sector boundaries: with 512-byte sectors, 1000 bytes at
	// offset 1024 fail, as 1000 % 512 is 488.
	if ((bp->bio_offset % pp->sectorsize) != 0 ||
	    (bp->bio_bcount % pp->sectorsize) != 0) {
		bp->bio_resid = bp->bio_bcount;
		biofinish(bp, nullptr, EINVAL);
		return;
	}
	struct bio *bp2;
	for (;;) {
		// Retried until the zone gives one.
		bp2 = g_clone_bio(bp);
		if (bp2 != nullptr)
			break;
		tsleep(&bp, PRIBIO, "gdstrat", hz / 10);
	}
	bp2->bio_done = g_dev_done;
	g_trace(G_T_BIO,
	    "g_dev_strategy(%p/%p) offset %jd length %jd data %p cmd %d", bp, bp2,
	    (intmax_t)bp->bio_offset, (intmax_t)bp2->bio_length, bp2->bio_data,
	    bp2->bio_cmd);
	g_io_request(bp2, cp);
}

static void g_dev_orphan(struct g_consumer *cp)
{
	g_topology_assert();
	struct g_geom *gp = cp->geom;
	auto *dev = (struct cdev *)gp->softc;
	g_trace(G_T_TOPOLOGY, "g_dev_orphan(%p(%s))", cp, gp->name);

	if (dev->si_flags & SI_DUMPDEV)
		set_dumper(nullptr);
	// The unit is read before the node goes and given back after it, so that a new taste cannot
	// pick the same minor while the old node exists.
	int unit = dev2unit(dev);
	destroy_dev(dev);
	free_unr(unithdr, (u_int)unit);
	while (cp->requests_started != cp->requests_ended)
		tsleep(&cp, PRIBIO, "gdevorphan", hz / 10);
	// Counts left by opens are cancelled by adding their negatives, r2w1e0 becoming r0w0e0, since
	// a consumer must hold no access when it is detached.
	if (cp->rcount != 0 || cp->wcount != 0 || cp->ecount != 0)
		g_access(cp, -cp->rcount, -cp->wcount, -cp->ecount);
	g_detach(cp);
	g_destroy_consumer(cp);
	g_destroy_geom(gp);
}
