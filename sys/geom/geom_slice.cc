// The slicer: slots over byte ranges of one consumer's provider, the
// access rules between overlapping slots, hot spots and the shared
// configuration-text lines of the partitioning classes.

#include "geom/geom_slice.h"

#include <stdarg.h>

#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

// Turns byte ranges of one underlying provider into providers of their own. g_slice_new builds the
// geom with its single consumer, then g_slice_config gives a slot its range, creating, resizing or
// retiring the provider that stands for it. Opens on a slot pass through g_slice_access to the
// consumer, and requests through g_slice_start, which tests the hot spots and sends a shifted
// clone down. The slot and hot-spot tables hang off the geom's softc; spoiling or orphaning frees
// them and withers the geom. Configuration, access, spoiling and orphaning need the topology lock.
static g_access_t g_slice_access;
static g_orphan_t g_slice_orphan;
static g_start_t g_slice_start;

static struct g_slicer *g_slice_alloc(u_int nslice, int scsize)
{
	auto *gsp = (struct g_slicer *)malloc(sizeof(struct g_slicer), M_GEOM, M_WAITOK | M_ZERO);
	if (scsize > 0)
		gsp->softc = malloc((size_t)scsize, M_GEOM, M_WAITOK | M_ZERO);
	gsp->slices = (struct g_slice *)malloc(nslice * sizeof(struct g_slice), M_GEOM,
	    M_WAITOK | M_ZERO);
	gsp->nslice = nslice;
	return gsp;
}

static void g_slice_free(struct g_slicer *gsp)
{
	if (gsp == nullptr)
		return;
	free(gsp->slices, M_GEOM);
	if (gsp->hotspot != nullptr)
		free(gsp->hotspot, M_GEOM);
	if (gsp->softc != nullptr)
		free(gsp->softc, M_GEOM);
	free(gsp, M_GEOM);
}

static int ranges_overlap(const struct g_slice *a, const struct g_slice *b)
{
	// Ranges are half open: offset 0 length 100 and offset 100 length 100 only touch, as 100 < 100
	// fails, while a second range starting at 99 overlaps.
	return a->offset < b->offset + b->length && b->offset < a->offset + a->length;
}

static int g_slice_access(struct g_provider *pp, int dr, int dw, int de)
{
	g_topology_assert();
	struct g_geom *gp = pp->geom;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	auto *gsp = (struct g_slicer *)gp->softc;
	// Once the state is gone only closes pass.
	if (gsp == nullptr && (dr > 0 || dw > 0 || de > 0))
		return ENXIO;

	if (dr > 0 || dw > 0 || de > 0) {
		struct g_slice *gsl = &gsp->slices[pp->index];
		for (u_int u = 0; u < gsp->nslice; u++) {
			struct g_slice *other = &gsp->slices[u];
			if (u == pp->index || other->length == 0 || other->provider == nullptr)
				continue;
			if (!ranges_overlap(gsl, other))
				continue;
			struct g_provider *pp2 = other->provider;
			// This loop refuses only a writer against an exclusive holder; two overlapping writers
			// get through. This slot counts with the change applied, the other as it stands.
			if (pp->wcount + dw > 0 && pp2->ecount > 0)
				return EPERM;
			if (pp->ecount + de > 0 && pp2->wcount > 0)
				return EPERM;
		}
	}
	// While any slot is open the whole provider is held exclusively.
	if (cp->rcount == 0 && cp->wcount == 0 && cp->ecount == 0)
		de++;
	// An idle consumer opened with 1,0,0 passes on 1,0,1. The matching close finds only that extra
	// exclusive count left and passes on -1,0,-1, so nothing stays held.
	if (cp->rcount + dr == 0 && cp->wcount + dw == 0 && cp->ecount + de == 1)
		de--;
	return g_access(cp, dr, dw, de);
}

// A request of the slot's own, moved onto the consumer.
static void g_slice_forward(struct bio *bp, struct g_slice *gsl, struct g_consumer *cp)
{
	struct bio *bp2 = g_clone_bio(bp);
	if (bp2 == nullptr) {
		g_io_deliver(bp, ENOMEM);
		return;
	}
	// Cut while the offset is still relative to the slot: with a length of 1000, a request at 900
	// for 200 bytes becomes 100. After the shift below, this comparison would be wrong.
	if (bp2->bio_offset + bp2->bio_length > gsl->length)
		bp2->bio_length = gsl->length - bp2->bio_offset;
	bp2->bio_done = g_std_done;
	bp2->bio_offset += gsl->offset;
	g_io_request(bp2, cp);
}

static void g_slice_start(struct bio *bp)
{
	struct g_provider *pp = bp->bio_to;
	struct g_geom *gp = pp->geom;
	auto *gsp = (struct g_slicer *)gp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	struct g_slice *gsl = &gsp->slices[pp->index];
	int error;

	switch (bp->bio_cmd) {
	case BIO_READ:
	case BIO_WRITE:
	case BIO_DELETE: {
		if (bp->bio_offset > gsl->length) {
			g_io_deliver(bp, EINVAL);
			return;
		}
		off_t t = bp->bio_offset + gsl->offset;
		// Hot spots are compared in the consumer's offsets, hence t. The first overlapping spot
		// not marked ALLOW settles the request and later ones are not looked at, so their order in
		// the table matters.
		for (u_int u = 0; u < gsp->nhotspot; u++) {
			struct g_slice_hot *ghp = &gsp->hotspot[u];
			if (t >= ghp->offset + ghp->length)
				continue;
			if (t + bp->bio_length <= ghp->offset)
				continue;
			int action = bp->bio_cmd == BIO_READ ? ghp->ract
			    : bp->bio_cmd == BIO_WRITE	     ? ghp->wact
							     : ghp->dact;
			switch (action) {
			case G_SLICE_HOT_ALLOW:
				continue;
			case G_SLICE_HOT_DENY:
				g_io_deliver(bp, EROFS);
				return;
			case G_SLICE_HOT_START:
				// 0 leaves the request to go on as usual.
				error = gsp->start != nullptr ? gsp->start(bp) : 0;
				// EJUSTRETURN means the callback has kept the request, so it must be neither
				// delivered nor forwarded here.
				if (error == EJUSTRETURN)
					return;
				if (error) {
					g_io_deliver(bp, error);
					return;
				}
				break;
			case G_SLICE_HOT_CALL:
				// The start path must not sleep, hence M_NOWAIT. Once posted, the request belongs
				// to the hot handler, and g_slice_finish_hot is the way to send it on.
				error = g_post_event(gsp->hot, bp, M_NOWAIT, gp, nullptr);
				if (error)
					g_io_deliver(bp, error);
				return;
			}
			break;
		}
		g_slice_forward(bp, gsl, cp);
		return;
	}
	case BIO_GETATTR: {
		// For attributes any non-zero return, not just EJUSTRETURN, means the callback has dealt
		// with the request.
		if (gsp->start != nullptr && gsp->start(bp))
			return;
		if (!strcmp("GEOM::kerneldump", bp->bio_attribute)) {
			auto *gkd = (struct g_kerneldump *)(void *)bp->bio_data;
			// Nested slicers each add their own offset on the way down, so starting from 0, a slot
			// at 4096 inside one at 1048576 gives 1052672.
			gkd->offset += gsl->offset;
			if (gkd->length > gsl->length)
				gkd->length = gsl->length;
		}
		struct bio *bp2 = g_clone_bio(bp);
		if (bp2 == nullptr) {
			g_io_deliver(bp, ENOMEM);
			return;
		}
		bp2->bio_done = g_std_done;
		g_io_request(bp2, cp);
		return;
	}
	default:
		g_io_deliver(bp, EOPNOTSUPP);
		return;
	}
}

// Forwards without looking at the hot spots again, since a second test would post the same request
// once more.
extern "C" void g_slice_finish_hot(struct bio *bp)
{
	struct g_geom *gp = bp->bio_to->geom;
	auto *gsp = (struct g_slicer *)gp->softc;
	g_slice_forward(bp, &gsp->slices[bp->bio_to->index], LIST_FIRST(&gp->consumer));
}

extern "C" void g_slice_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp,
    struct g_consumer *, struct g_provider *pp)
{
	auto *gsp = (struct g_slicer *)gp->softc;
	if (pp == nullptr || gsp == nullptr)
		return;
	struct g_slice *gsl = &gsp->slices[pp->index];
	if (indent == nullptr) {
		sbuf_printf(sb, " i %u", pp->index);
		sbuf_printf(sb, " o %ju", (uintmax_t)gsl->offset);
		return;
	}
	sbuf_printf(sb, "%s<index>%u</index>\n", indent, pp->index);
	sbuf_printf(sb, "%s<length>%ju</length>\n", indent, (uintmax_t)gsl->length);
	sbuf_printf(sb, "%s<seclength>%ju</seclength>\n", indent,
	    (uintmax_t)gsl->length / 512);
	sbuf_printf(sb, "%s<offset>%ju</offset>\n", indent, (uintmax_t)gsl->offset);
	sbuf_printf(sb, "%s<secoffset>%ju</secoffset>\n", indent,
	    (uintmax_t)gsl->offset / 512);
}

extern "C" int g_slice_config(struct g_geom *gp, u_int idx, int how, off_t offset,
    off_t length, u_int sectorsize, const char *fmt, ...)
{
	g_topology_assert();
	auto *gsp = (struct g_slicer *)gp->softc;
	g_trace(G_T_TOPOLOGY, "g_slice_config(%s, %d, %d)", gp->name, idx, how);
	if (gsp == nullptr || idx >= gsp->nslice)
		return EINVAL;
	// Tables come from the medium: a range that is negative or does
	// not fit in 64 bits cannot be a slot. Length 0 is no range, and
	// an unused entry's offset is whatever it was left holding.
	off_t end;
	if (length < 0 || (length > 0 && (offset < 0 ||
	    __builtin_add_overflow(offset, length, &end))))
		return EINVAL;
	struct g_slice *gsl = &gsp->slices[idx];
	struct g_provider *pp = gsl->provider;
	int acc = pp != nullptr ? pp->rcount + pp->wcount + pp->ecount : 0;
	// An open slot may grow in place but not shrink or move: 1000 bytes at 0 can become 2000 at 0,
	// but not 500, nor 1000 at 64. FORCE skips this.
	if (acc != 0 && how != G_SLICE_CONFIG_FORCE) {
		if (length < gsl->length)
			return EBUSY;
		if (offset != gsl->offset)
			return EBUSY;
	}
	if (how == G_SLICE_CONFIG_CHECK)
		return 0;
	gsl->length = length;
	gsl->offset = offset;
	gsl->sectorsize = sectorsize;
	if (length == 0) {
		if (pp == nullptr)
			return 0;
		if (bootverbose)
			printf("GEOM: Deconfigure %s\n", pp->name);
		// The flag goes on before orphaning so that g_orphan_register can destroy the provider
		// once its consumers have gone. The slot drops its pointer at once, and a later call makes
		// a new provider.
		pp->flags |= G_PF_WITHER;
		g_orphan_provider(pp, ENXIO);
		gsl->provider = nullptr;
		gsp->nprovider--;
		return 0;
	}
	if (pp != nullptr) {
		if (bootverbose)
			printf("GEOM: Reconfigure %s, start %jd length %jd end %jd\n", pp->name,
			    (intmax_t)offset, (intmax_t)length, (intmax_t)(offset + length - 1));
		pp->mediasize = length;
		return 0;
	}
	char name[128];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof name, fmt, ap);
	va_end(ap);
	pp = g_new_providerf(gp, "%s", name);
	struct g_provider *below = LIST_FIRST(&gp->consumer)->provider;
	pp->flags |= below->flags & G_PF_CANDELETE;
	if (below->stripesize > 0) {
		pp->stripesize = below->stripesize;
		// Where the slot starts within a stripe: with 65536-byte stripes and no offset below, a
		// slot at 32256 gives 32256 and one at 1048576 gives 0.
		pp->stripeoffset = (u_int)((below->stripeoffset + offset) % below->stripesize);
	}
	pp->index = idx;
	pp->mediasize = gsl->length;
	pp->sectorsize = gsl->sectorsize;
	gsl->provider = pp;
	gsp->nprovider++;
	// g_new_providerf leaves ENXIO set, which makes g_access refuse opens. It is cleared last,
	// when index, sizes and slot pointer are in place.
	g_error_provider(pp, 0);
	return 0;
}

extern "C" int g_slice_conf_hot(struct g_geom *gp, u_int idx, off_t offset, off_t length,
    int ract, int dact, int wact)
{
	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_slice_conf_hot(%s, idx: %d, off: %jd, len: %jd)", gp->name,
	    idx, (intmax_t)offset, (intmax_t)length);
	auto *gsp = (struct g_slicer *)gp->softc;
	if (idx >= gsp->nhotspot) {
		auto *gsl2 = (struct g_slice_hot *)malloc((idx + 1) * sizeof(struct g_slice_hot), M_GEOM,
		    M_WAITOK | M_ZERO);
		if (gsp->hotspot != nullptr) {
			bcopy(gsp->hotspot, gsl2, gsp->nhotspot * sizeof *gsl2);
			free(gsp->hotspot, M_GEOM);
		}
		gsp->hotspot = gsl2;
		gsp->nhotspot = idx + 1;
	}
	struct g_slice_hot *gsl = &gsp->hotspot[idx];
	gsl->offset = offset;
	gsl->length = length;
	gsl->ract = ract;
	gsl->dact = dact;
	gsl->wact = wact;
	return 0;
}

extern "C" void g_slice_spoiled(struct g_consumer *cp)
{
	g_topology_assert();
	struct g_geom *gp = cp->geom;
	g_trace(G_T_TOPOLOGY, "g_slice_spoiled(%p/%s)", cp, gp->name);
	auto *gsp = (struct g_slicer *)gp->softc;
	// Cleared before withering, since closes may still arrive at g_slice_access, which takes null
	// to mean the state is gone.
	gp->softc = nullptr;
	g_slice_free(gsp);
	g_wither_geom(gp, ENXIO);
}

extern "C" int g_slice_destroy_geom(struct gctl_req *, struct g_class *, struct g_geom *gp)
{
	g_slice_spoiled(LIST_FIRST(&gp->consumer));
	return 0;
}

static void g_slice_orphan(struct g_consumer *cp)
{
	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_slice_orphan(%p/%s)", cp, cp->provider->name);
	struct g_geom *gp = cp->geom;
	auto *gsp = (struct g_slicer *)gp->softc;
	gp->softc = nullptr;
	g_slice_free(gsp);
	g_wither_geom(gp, cp->provider->error);
}

// On success one read count is still held on the consumer, for the caller to read through and give
// back. extrap is really the address of a pointer, which receives the zeroed extra bytes.
extern "C" struct g_geom *g_slice_new(struct g_class *mp, u_int slices,
    struct g_provider *pp, struct g_consumer **cpp, void *extrap, int extra,
    g_slice_start_t *start)
{
	g_topology_assert();
	struct g_geom *gp = g_new_geomf(mp, "%s", pp->name);
	struct g_slicer *gsp = g_slice_alloc(slices, extra);
	gsp->start = start;
	gp->access = g_slice_access;
	gp->orphan = g_slice_orphan;
	gp->softc = gsp;
	gp->start = g_slice_start;
	gp->spoiled = g_slice_spoiled;
	if (gp->dumpconf == nullptr)
		gp->dumpconf = g_slice_dumpconf;
	if (mp->destroy_geom == nullptr)
		mp->destroy_geom = g_slice_destroy_geom;
	struct g_consumer *cp = g_new_consumer(gp);
	int error = g_attach(cp, pp);
	if (error == 0)
		error = g_access(cp, 1, 0, 0);
	if (error) {
		g_wither_geom(gp, ENXIO);
		return nullptr;
	}
	if (extrap != nullptr)
		*(void **)extrap = gsp->softc;
	*cpp = cp;
	return gp;
}
