// GEOM topology: classes, geoms, providers and consumers; attachment and
// rank order, access counts with spoiling and re-tasting, orphaning, the
// wither pass and class loading.

#include "geom/geom_int.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

#include <stdarg.h>

// Keeps the graph in which geoms consume the providers of other geoms; changes to it are made
// under the topology lock. A new provider posts an event that offers it to the classes' taste
// methods, which may attach consumers, and g_attach re-ranks the geoms and refuses loops. g_access
// moves the open counts: a first writer spoils the other consumers, and the last writer's close
// brings a new taste. Teardown goes through orphaning and the wither flags, with g_wither_washer
// freeing what is closed and unused. g_modevent adds and removes classes through handlers run from
// the event queue.
MALLOC_DEFINE(M_GEOM, "GEOM", "Geom data structures");

extern "C" {
struct class_list_head g_classes = LIST_HEAD_INITIALIZER(g_classes);
// Held in rank order by redo_rank, which counts on a geom standing behind those it consumes.
struct g_tailq_head geoms = TAILQ_HEAD_INITIALIZER(geoms);
int g_shutdown;
}

// Formats once into a one-byte buffer to learn the length, then again behind the caller's extra
// bytes. The arguments are copied because a va_list cannot be walked twice. *rec gets the start of
// the block, which is the pointer to free.
static char *g_vformat(const char *fmt, va_list ap, size_t extra, void **rec)
{
	va_list aq;
	va_copy(aq, ap);
	char tiny[1];
	int len = vsnprintf(tiny, sizeof(tiny), fmt, aq);
	va_end(aq);
	char *mem = (char *)malloc(extra + (size_t)len + 1, M_GEOM, M_WAITOK | M_ZERO);
	vsnprintf(mem + extra, (size_t)len + 1, fmt, ap);
	*rec = mem;
	return mem + extra;
}

// A new provider, or one whose content may have changed, is offered to
// every class that does not already consume it.
extern "C" void g_new_provider_event(void *arg, int flag)
{
	auto *pp = (struct g_provider *)arg;
	struct g_class *mp;
	struct g_consumer *cp;

	g_topology_assert();
	if (flag == EV_CANCEL || g_shutdown)
		return;
	// Orphaned after the event was posted (a re-taste queued by the last
	// writer's close): a consumer attached now would never be told and
	// would hold the dying provider for ever.
	if (pp->flags & G_PF_ORPHAN)
		return;
	LIST_FOREACH(mp, &g_classes, class_) {
		if (mp->taste == nullptr)
			continue;
		// A class that already has a consumer here is skipped, so a re-taste does not give it a
		// second geom on the same provider.
		bool mine = false;
		LIST_FOREACH(cp, &pp->consumers, consumers)
			if (cp->geom->class_ == mp)
				mine = true;
		if (!mine)
			mp->taste(mp, pp, G_TF_NORMAL);
	}
}

extern "C" struct g_geom *g_new_geomf(struct g_class *mp, const char *fmt, ...)
{
	g_topology_assert();
	struct g_geom *gp = (struct g_geom *)malloc(sizeof(*gp), M_GEOM, M_WAITOK | M_ZERO);
	va_list ap;
	va_start(ap, fmt);
	void *rec;
	gp->name = g_vformat(fmt, ap, 0, &rec);
	va_end(ap);
	gp->class_ = mp;
	gp->rank = 1;
	LIST_INIT(&gp->consumer);
	LIST_INIT(&gp->provider);
	LIST_INSERT_HEAD(&mp->geom, gp, geom);
	TAILQ_INSERT_HEAD(&geoms, gp, geoms);
	gp->start = mp->start;
	gp->spoiled = mp->spoiled;
	gp->dumpconf = mp->dumpconf;
	gp->access = mp->access;
	gp->orphan = mp->orphan;
	gp->ioctl = mp->ioctl;
	return gp;
}

extern "C" void g_destroy_geom(struct g_geom *gp)
{
	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_destroy_geom(%p(%s))", gp, gp->name);
	KASSERT(LIST_EMPTY(&gp->consumer), ("g_destroy_geom: %s still has consumers", gp->name));
	KASSERT(LIST_EMPTY(&gp->provider), ("g_destroy_geom: %s still has providers", gp->name));
	// Events tagged with gp must go before the memory does, or a handler could run on a freed
	// geom.
	g_cancel_event(gp);
	LIST_REMOVE(gp, geom);
	TAILQ_REMOVE(&geoms, gp, geoms);
	free(gp->name, M_GEOM);
	free(gp, M_GEOM);
}

extern "C" struct g_provider *g_new_providerf(struct g_geom *gp, const char *fmt, ...)
{
	g_topology_assert();
	va_list ap;
	va_start(ap, fmt);
	void *rec;
	// Struct and name share one block, so freeing pp in g_destroy_provider releases the name too;
	// it must not be freed by itself.
	char *name = g_vformat(fmt, ap, sizeof(struct g_provider), &rec);
	va_end(ap);
	auto *pp = (struct g_provider *)rec;
	pp->name = name;
	LIST_INIT(&pp->consumers);
	pp->error = ENXIO;
	pp->geom = gp;
	pp->stat = devstat_new_entry(pp, -1, 0, 0, DEVSTAT_TYPE_DIRECT,
	    DEVSTAT_PRIORITY_MAX);
	LIST_INSERT_HEAD(&gp->provider, pp, provider);
	// The handler needs the topology lock, which the caller holds, so the caller can finish
	// filling in pp before any class tastes it. Both pp and gp tag the event, so that destroying
	// either one cancels it.
	g_post_event(g_new_provider_event, pp, M_WAITOK, pp, gp, nullptr);
	return pp;
}

extern "C" void g_error_provider(struct g_provider *pp, int error)
{
	pp->error = error;
}

extern "C" void g_destroy_provider(struct g_provider *pp)
{
	g_topology_assert();
	KASSERT(LIST_EMPTY(&pp->consumers), ("g_destroy_provider: %s still attached", pp->name));
	g_cancel_event(pp);
	LIST_REMOVE(pp, provider);
	struct g_geom *gp = pp->geom;
	devstat_remove_entry(pp->stat);
	free(pp, M_GEOM);
	if (gp->flags & G_GEOM_WITHER)
		g_do_wither();
}

extern "C" struct g_consumer *g_new_consumer(struct g_geom *gp)
{
	g_topology_assert();
	KASSERT(gp->orphan != nullptr, ("g_new_consumer: %s has no orphan method", gp->name));
	struct g_consumer *cp = (struct g_consumer *)malloc(sizeof(*cp), M_GEOM, M_WAITOK | M_ZERO);
	cp->geom = gp;
	cp->stat = devstat_new_entry(cp, -1, 0, 0, DEVSTAT_TYPE_DIRECT,
	    DEVSTAT_PRIORITY_MAX);
	LIST_INSERT_HEAD(&gp->consumer, cp, consumer);
	return cp;
}

extern "C" void g_destroy_consumer(struct g_consumer *cp)
{
	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_destroy_consumer(%p)", cp);
	KASSERT(cp->provider == nullptr, ("g_destroy_consumer: still attached"));
	KASSERT(cp->rcount == 0 && cp->wcount == 0 && cp->ecount == 0,
	    ("g_destroy_consumer: still open"));
	g_cancel_event(cp);
	struct g_geom *gp = cp->geom;
	LIST_REMOVE(cp, consumer);
	devstat_remove_entry(cp->stat);
	free(cp, M_GEOM);
	if (gp->flags & G_GEOM_WITHER)
		g_do_wither();
}

// Keeps geoms behind the geoms they consume, each ranked by its depth.
static int redo_rank(struct g_geom *gp)
{
	struct g_consumer *cp;
	struct g_geom *gp1, *gp2;
	int n, m;

	g_topology_assert();
	gp1 = TAILQ_NEXT(gp, geoms);
	// Whatever followed gp may depend on it, so ranking starts at its old successor, with gp now
	// at the tail and its rank 0, meaning unknown. Geoms ahead of its old place keep their ranks.
	if (gp1 != nullptr) {
		gp->rank = 0;
		TAILQ_REMOVE(&geoms, gp, geoms);
		TAILQ_INSERT_TAIL(&geoms, gp, geoms);
	} else {
		gp1 = gp;
	}
	for (; gp1 != nullptr; gp1 = gp2) {
		gp1->rank = 0;
		m = 1;
		LIST_FOREACH(cp, &gp1->consumer, consumer) {
			if (cp->provider == nullptr)
				continue;
			n = cp->provider->geom->rank;
			if (n == 0) {
				m = 0;
				break;
			}
			// One more than the deepest geom consumed: ranks 1 and 3 below give 4, and a geom with
			// nothing attached stays at 1.
			if (n >= m)
				m = n + 1;
		}
		gp1->rank = m;
		gp2 = TAILQ_NEXT(gp1, geoms);
		// When gp's turn comes, the geoms still unranked are those waiting on it. If gp in turn
		// waits on one of them, the attachments form a loop.
		if (m == 0) {
			// Cannot be ranked yet: it will be met again.
			if (gp1 == gp)
				return ELOOP;
			TAILQ_REMOVE(&geoms, gp1, geoms);
			TAILQ_INSERT_TAIL(&geoms, gp1, geoms);
		}
	}
	return 0;
}

extern "C" int g_attach(struct g_consumer *cp, struct g_provider *pp)
{
	g_topology_assert();
	KASSERT(cp->provider == nullptr, ("g_attach: already attached"));
	cp->provider = pp;
	LIST_INSERT_HEAD(&pp->consumers, cp, consumers);
	// Linked first, because redo_rank finds loops by following cp->provider. On ELOOP the link is
	// taken out again and a second run repairs the ranks left at 0.
	int error = redo_rank(cp->geom);
	if (error) {
		LIST_REMOVE(cp, consumers);
		cp->provider = nullptr;
		redo_rank(cp->geom);
	}
	return error;
}

extern "C" int g_detach(struct g_consumer *cp)
{
	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_detach(%p)", cp);
	struct g_provider *pp = cp->provider;
	KASSERT(pp != nullptr, ("g_detach: not attached"));
	KASSERT(cp->rcount == 0 && cp->wcount == 0 && cp->ecount == 0,
	    ("g_detach: still open"));
	LIST_REMOVE(cp, consumers);
	cp->provider = nullptr;
	if ((pp->geom->flags & G_GEOM_WITHER) || (pp->flags & G_PF_WITHER))
		g_do_wither();
	redo_rank(cp->geom);
	return 0;
}

extern "C" int g_access(struct g_consumer *cp, int dcr, int dcw, int dce)
{
	struct g_provider *pp = cp->provider;
	int pw, pe, error;

	g_topology_assert();
	KASSERT(pp != nullptr, ("g_access: consumer not attached"));
	KASSERT(cp->rcount + dcr >= 0 && cp->wcount + dcw >= 0 && cp->ecount + dce >= 0,
	    ("g_access: negative access count"));
	g_trace(G_T_ACCESS, "g_access(%p(%s), %d, %d, %d)", cp, pp->name, dcr, dcw, dce);

	// g_spoil sets the mark before its event has run. An open granted in between would only have
	// to be undone by the spoiled method; closes still pass.
	if (cp->geom->spoiled != nullptr && cp->spoiled &&
	    (dcr > 0 || dcw > 0 || dce > 0))
		return ENXIO;

	// What the other consumers hold.
	pw = pp->wcount - cp->wcount;
	pe = pp->ecount - cp->ecount;
	g_trace(G_T_ACCESS,
	    "open delta:[r%dw%de%d] old:[r%dw%de%d] provider:[r%dw%de%d] %p(%s)",
	    dcr, dcw, dce, cp->rcount, cp->wcount, cp->ecount, pp->rcount,
	    pp->wcount, pp->ecount, pp, pp->name);

	// This consumer's own counts are left out, so it may hold write and exclusive together. With
	// the debug flag set, a provider of a rank 1 geom skips these tests, the error check included.
	if (!((g_debugflags & G_F_FOOTSHOOTING) && pp->geom->rank == 1)) {
		if (dce > 0 && pw > 0)
			return EPERM;
		if (dcw > 0 && pe > 0)
			return EPERM;
		if ((dcr > 0 || dcw > 0 || dce > 0) && pp->error != 0)
			return pp->error;
	}

	// The provider's geom has the last word and may pass the deltas further down. Counts change
	// only after it agrees, so a refusal leaves nothing to undo here.
	error = pp->geom->access(pp, dcr, dcw, dce);
	if (error != 0)
		return error;

	// Judged on the counts before the change: wcount 0 with dcw 1 is the first writer, wcount 1
	// with dcw -1 the last one leaving. What the other consumers have read may go stale once
	// writing starts, so they are spoiled; after the last close the content is tasted anew.
	if (pp->wcount == 0 && dcw != 0)
		g_spoil(pp, cp);
	else if (pp->wcount != 0 && pp->wcount == -dcw && pp->error == 0 &&
	    !(pp->geom->flags & G_GEOM_WITHER))
		g_post_event(g_new_provider_event, pp, M_WAITOK, pp, nullptr);

	pp->rcount += dcr;
	pp->wcount += dcw;
	pp->ecount += dce;
	cp->rcount += dcr;
	cp->wcount += dcw;
	cp->ecount += dce;
	return 0;
}

extern "C" int g_std_access(struct g_provider *, int, int, int)
{
	return 0;
}

static void g_spoil_event(void *arg, int flag)
{
	auto *pp = (struct g_provider *)arg;
	struct g_consumer *cp, *cp2;

	g_topology_assert();
	if (flag == EV_CANCEL)
		return;
	for (cp = LIST_FIRST(&pp->consumers); cp != nullptr; cp = cp2) {
		cp2 = LIST_NEXT(cp, consumers);
		if (!cp->spoiled)
			continue;
		cp->spoiled = 0;
		if (cp->geom->spoiled != nullptr)
			cp->geom->spoiled(cp);
	}
}

extern "C" void g_spoil(struct g_provider *pp, struct g_consumer *cp)
{
	struct g_consumer *cp2;

	g_topology_assert();
	LIST_FOREACH(cp2, &pp->consumers, consumers) {
		if (cp2 == cp)
			continue;
		cp2->spoiled++;
	}
	g_post_event(g_spoil_event, pp, M_WAITOK, pp, nullptr);
}

extern "C" void g_std_spoiled(struct g_consumer *cp)
{
	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_std_spoiled(%p)", cp);
	struct g_geom *gp = cp->geom;
	g_detach(cp);
	struct g_provider *pp;
	LIST_FOREACH(pp, &gp->provider, provider)
		g_orphan_provider(pp, ENXIO);
	g_destroy_consumer(cp);
	// A geom without providers can go at once. Otherwise its providers may still have consumers,
	// and the flag leaves the rest to the wither pass.
	if (LIST_EMPTY(&gp->provider) && LIST_EMPTY(&gp->consumer))
		g_destroy_geom(gp);
	else
		gp->flags |= G_GEOM_WITHER;
}

extern "C" void g_orphan_register(struct g_provider *pp)
{
	struct g_consumer *cp, *cp2;

	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_orphan_register(%s)", pp->name);
	int wf = pp->flags & G_PF_WITHER;
	// Hidden during the walk: with the flag showing, a wither pass run from an orphan method could
	// free pp in the middle of it. It is put back if consumers remain.
	pp->flags &= ~G_PF_WITHER;
	// The method may destroy the consumer.
	for (cp = LIST_FIRST(&pp->consumers); cp != nullptr; cp = cp2) {
		cp2 = LIST_NEXT(cp, consumers);
		KASSERT(cp->geom->orphan != nullptr, ("g_orphan_register: no orphan method"));
		cp->geom->orphan(cp);
	}
	if (wf && LIST_EMPTY(&pp->consumers))
		g_destroy_provider(pp);
	else
		pp->flags |= wf;
}

extern "C" void g_wither_geom(struct g_geom *gp, int error)
{
	struct g_provider *pp;

	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_wither_geom(%p(%s))", gp, gp->name);
	if (!(gp->flags & G_GEOM_WITHER)) {
		gp->flags |= G_GEOM_WITHER;
		LIST_FOREACH(pp, &gp->provider, provider)
			if (!(pp->flags & G_PF_ORPHAN))
				g_orphan_provider(pp, error);
	}
	g_do_wither();
}

extern "C" void g_wither_geom_close(struct g_geom *gp, int error)
{
	struct g_consumer *cp;

	g_topology_assert();
	g_trace(G_T_TOPOLOGY, "g_wither_geom_close(%p(%s))", gp, gp->name);
	// g_wither_washer passes over open consumers, and they would keep the geom alive, so their
	// counts are given back before withering.
	LIST_FOREACH(cp, &gp->consumer, consumer)
		if (cp->rcount || cp->wcount || cp->ecount)
			g_access(cp, -cp->rcount, -cp->wcount, -cp->ecount);
	g_wither_geom(gp, error);
}

// Returns bits: 1 when something withering still has to wait for consumers or closes, 2 when a
// consumer was destroyed. The latter may have released a provider this pass had already gone by,
// so another pass is worthwhile.
extern "C" int g_wither_washer(void)
{
	struct g_class *mp;
	struct g_geom *gp, *gp2;
	struct g_provider *pp, *pp2;
	struct g_consumer *cp, *cp2;
	int result = 0;

	g_topology_assert();
	LIST_FOREACH(mp, &g_classes, class_) {
		for (gp = LIST_FIRST(&mp->geom); gp != nullptr; gp = gp2) {
			gp2 = LIST_NEXT(gp, geom);
			for (pp = LIST_FIRST(&gp->provider); pp != nullptr; pp = pp2) {
				pp2 = LIST_NEXT(pp, provider);
				if (!(pp->flags & G_PF_WITHER))
					continue;
				if (LIST_EMPTY(&pp->consumers))
					g_destroy_provider(pp);
				else
					result |= 1;
			}
			if (!(gp->flags & G_GEOM_WITHER))
				continue;
			for (pp = LIST_FIRST(&gp->provider); pp != nullptr; pp = pp2) {
				pp2 = LIST_NEXT(pp, provider);
				if (LIST_EMPTY(&pp->consumers))
					g_destroy_provider(pp);
				else
					result |= 1;
			}
			for (cp = LIST_FIRST(&gp->consumer); cp != nullptr; cp = cp2) {
				cp2 = LIST_NEXT(cp, consumer);
				if (cp->rcount || cp->wcount || cp->ecount) {
					result |= 1;
					continue;
				}
				if (cp->provider != nullptr)
					g_detach(cp);
				g_destroy_consumer(cp);
				result |= 2;
			}
			if (LIST_EMPTY(&gp->provider) && LIST_EMPTY(&gp->consumer))
				g_destroy_geom(gp);
			else
				result |= 1;
		}
	}
	return result;
}

extern "C" struct g_provider *g_provider_by_name(char const *arg)
{
	struct g_class *cp;
	struct g_geom *gp;
	struct g_provider *pp;

	LIST_FOREACH(cp, &g_classes, class_)
		LIST_FOREACH(gp, &cp->geom, geom)
			LIST_FOREACH(pp, &gp->provider, provider)
				if (strcmp(arg, pp->name) == 0)
					return pp;
	return nullptr;
}

// Class loading and unloading.

struct g_hh00 {
	struct g_class *mp;
	int error;
	int post;
};

static void g_load_class(void *arg, int flag)
{
	auto *hh = (struct g_hh00 *)arg;
	struct g_class *mp2;
	struct g_geom *gp;
	struct g_provider *pp;

	g_topology_assert();
	if (flag == EV_CANCEL || g_shutdown)
		return;
	struct g_class *mp = hh->mp;
	hh->error = 0;
	// A posted load has nobody waiting for its result, so the handler frees hh itself and a
	// duplicate class is only printed. Otherwise hh stays with g_modevent, which reads the error
	// from it.
	if (hh->post) {
		free(hh, M_GEOM);
		hh = nullptr;
	}
	g_trace(G_T_TOPOLOGY, "g_load_class(%s)", mp->name);
	LIST_FOREACH(mp2, &g_classes, class_) {
		if (mp == mp2) {
			printf("The GEOM class %s is already loaded.\n", mp2->name);
			if (hh != nullptr)
				hh->error = EEXIST;
			return;
		} else if (strcmp(mp2->name, mp->name) == 0) {
			printf("A GEOM class %s is already loaded.\n", mp2->name);
			if (hh != nullptr)
				hh->error = EEXIST;
			return;
		}
	}
	LIST_INIT(&mp->geom);
	LIST_INSERT_HEAD(&g_classes, mp, class_);
	if (mp->init != nullptr)
		mp->init(mp);
	if (mp->taste == nullptr)
		return;
	// Providers that were there before the class had their taste events without it, so they are
	// offered to it here.
	LIST_FOREACH(mp2, &g_classes, class_) {
		if (mp == mp2)
			continue;
		LIST_FOREACH(gp, &mp2->geom, geom)
			LIST_FOREACH(pp, &gp->provider, provider)
				mp->taste(mp, pp, G_TF_NORMAL);
	}
}

static void g_unload_class(void *arg, int flag)
{
	auto *hh = (struct g_hh00 *)arg;
	struct g_class *mp = hh->mp;
	struct g_geom *gp;
	struct g_provider *pp;
	struct g_consumer *cp;

	g_topology_assert();
	if (flag == EV_CANCEL)
		return;
	g_trace(G_T_TOPOLOGY, "g_unload_class(%s)", mp->name);
	if (!LIST_EMPTY(&mp->geom) && mp->destroy_geom == nullptr) {
		hh->error = EOPNOTSUPP;
		return;
	}
	LIST_FOREACH(gp, &mp->geom, geom) {
		LIST_FOREACH(pp, &gp->provider, provider)
			if (pp->rcount || pp->wcount || pp->ecount) {
				hh->error = EBUSY;
				return;
			}
		LIST_FOREACH(cp, &gp->consumer, consumer)
			if (cp->rcount || cp->wcount || cp->ecount) {
				hh->error = EBUSY;
				return;
			}
	}
	// With taste null, g_new_provider_event skips the class, so tasting adds no geom while the
	// loop below empties the list.
	mp->taste = nullptr;
	mp->config = nullptr;
	int error = 0;
	while ((gp = LIST_FIRST(&mp->geom)) != nullptr) {
		error = mp->destroy_geom(nullptr, mp, gp);
		if (error != 0)
			break;
		// A geom left for a later wither pass: let the pass run.
		if (LIST_FIRST(&mp->geom) == gp) {
			int more;
			// Bit 2 says a consumer went and more may follow. Once it is clear another pass would
			// gain nothing, and a geom still at the head is being held by something else.
			do {
				more = g_wither_washer();
			} while (more & 2);
			if (LIST_FIRST(&mp->geom) == gp) {
				error = EBUSY;
				break;
			}
		}
	}
	if (error == 0) {
		if (mp->fini != nullptr)
			mp->fini(mp);
		LIST_REMOVE(mp, class_);
	}
	hh->error = error;
}

static int g_ignition;

extern "C" int g_modevent(module_t, int type, void *data)
{
	auto *mp = (struct g_class *)data;
	int error;

	if (mp->version != G_VERSION) {
		printf("GEOM class %s has Wrong version %x\n", mp->name, mp->version);
		return EINVAL;
	}
	if (!g_ignition) {
		g_ignition++;
		g_init();
	}
	struct g_hh00 *hh = (struct g_hh00 *)malloc(sizeof(*hh), M_GEOM, M_WAITOK | M_ZERO);
	hh->mp = mp;
	switch (type) {
	case MOD_LOAD:
		g_trace(G_T_TOPOLOGY, "g_modevent(%s, LOAD)", mp->name);
		// While cold the caller cannot wait for the event, so the load is only queued and hh
		// passes to the handler.
		if (cold) {
			hh->post = 1;
			error = g_post_event(g_load_class, hh, M_WAITOK, nullptr);
			return error;
		}
		error = g_waitfor_event(g_load_class, hh, M_WAITOK, nullptr);
		break;
	case MOD_UNLOAD:
		g_trace(G_T_TOPOLOGY, "g_modevent(%s, UNLOAD)", mp->name);
		error = g_waitfor_event(g_unload_class, hh, M_WAITOK, nullptr);
		break;
	default:
		free(hh, M_GEOM);
		return EOPNOTSUPP;
	}
	if (error == 0)
		error = hh->error;
	free(hh, M_GEOM);
	return error;
}

#ifdef HOST_TEST
// Forgets the lists without freeing what is on them, and clears g_ignition so that the next
// g_modevent runs g_init again.
extern "C" void g_host_reset_topology(void)
{
	LIST_INIT(&g_classes);
	TAILQ_INIT(&geoms);
	g_shutdown = 0;
	g_ignition = 0;
}
#endif
