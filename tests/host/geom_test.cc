// GEOM on the fake-thread harness: rank order and loops, the access
// rules, spoiling and re-tasting, events with their references and
// cancellation, idle waits, the I/O path's checks, shortening, children,
// the ENOMEM retry, attributes, and class loading.

#include "geom_fixture.h"

#include "sys/devicestat.h"
#include "sys/eventhandler.h"
#include "sys/reboot.h"
#include <algorithm>
#include "sys/sysctl.h"

using namespace gfix;

namespace {

TEST_F(Geom, RanksFollowDepthAndALoopIsRefusedLeavingRanksAsTheyWere)
{
	load(tclass());
	struct g_geom *a = tgeom("a");
	struct g_geom *b = tgeom("b", first_provider(a));
	struct g_geom *c = tgeom("c", first_provider(b));
	struct g_geom *d = tgeom("d");
	EXPECT_EQ(a->rank, 1);
	EXPECT_EQ(b->rank, 2);
	EXPECT_EQ(c->rank, 3);
	EXPECT_EQ(d->rank, 1);

	struct {
		struct g_geom *from;
		struct g_geom *to;
		int error;
	} cases[] = {
	    {a, c, ELOOP}, // through b
	    {a, b, ELOOP}, // directly
	    {b, b, ELOOP}, // onto itself
	    {a, d, 0},     // no loop: a moves below d
	};
	for (auto &k : cases) {
		g_topology_lock();
		int before[4] = {a->rank, b->rank, c->rank, d->rank};
		struct g_consumer *cp = g_new_consumer(k.from);
		int error = g_attach(cp, first_provider(k.to));
		EXPECT_EQ(error, k.error) << k.from->name << "->" << k.to->name;
		if (error != 0) {
			EXPECT_EQ(cp->provider, nullptr);
			EXPECT_EQ(a->rank, before[0]);
			EXPECT_EQ(b->rank, before[1]);
			EXPECT_EQ(c->rank, before[2]);
			EXPECT_EQ(d->rank, before[3]);
			g_destroy_consumer(cp);
		}
		g_topology_unlock();
	}
	EXPECT_EQ(d->rank, 1);
	EXPECT_EQ(a->rank, 2);
	EXPECT_EQ(b->rank, 3);
	EXPECT_EQ(c->rank, 4);
	// The list keeps every geom behind those it consumes.
	int seen_d = 0, seen_a = 0;
	struct g_geom *gp;
	TAILQ_FOREACH(gp, &geoms, geoms) {
		if (gp == d)
			seen_d = 1;
		if (gp == a) {
			EXPECT_TRUE(seen_d);
			seen_a = 1;
		}
		if (gp == c) {
			EXPECT_TRUE(seen_a);
		}
	}
}

TEST_F(Geom, AccessRulesExclusiveAgainstWritersAndTheOtherWay)
{
	load(tclass());
	struct g_geom *disk = tgeom("disk");
	struct g_geom *slice = tgeom("slice", first_provider(disk));
	struct {
		int rank;         // provider's geom rank
		int other[3];     // what another consumer holds
		int delta[3];
		int debugflags;
		int error;
	} cases[] = {
	    {1, {0, 1, 0}, {1, 0, 1}, 0, EPERM},      // exclusive while written
	    {1, {1, 0, 1}, {0, 1, 0}, 0, EPERM},      // write while exclusive
	    {1, {1, 0, 1}, {1, 0, 0}, 0, 0},          // reading is fine
	    {1, {0, 1, 0}, {1, 1, 0}, 0, 0},          // two writers are fine
	    {1, {0, 1, 0}, {1, 0, 1}, 0x10, 0},       // foot-shooting on rank 1
	    {1, {1, 0, 1}, {0, 1, 0}, 0x10, 0},
	    {2, {0, 1, 0}, {1, 0, 1}, 0x10, EPERM},   // not on rank 2
	    {2, {1, 0, 1}, {0, 1, 0}, 0x10, EPERM},
	};
	for (auto &k : cases) {
		struct g_provider *pp = first_provider(k.rank == 1 ? disk : slice);
		ASSERT_EQ(pp->geom->rank, k.rank);
		struct g_consumer *other = tconsumer(pp, k.other[0], k.other[1], k.other[2]);
		g_debugflags = k.debugflags;
		struct g_consumer *cp = tconsumer(pp, 0, 0, 0);
		int pr = pp->rcount, pw = pp->wcount, pe = pp->ecount;
		EXPECT_EQ(access(cp, k.delta[0], k.delta[1], k.delta[2]), k.error)
		    << "rank " << k.rank << " flags " << k.debugflags;
		if (k.error != 0) {
			EXPECT_EQ(pp->rcount, pr);
			EXPECT_EQ(pp->wcount, pw);
			EXPECT_EQ(pp->ecount, pe);
			EXPECT_EQ(cp->rcount + cp->wcount + cp->ecount, 0);
		} else {
			// the provider's counts are the sums of its consumers'
			EXPECT_EQ(pp->rcount, pr + k.delta[0]);
			EXPECT_EQ(pp->wcount, pw + k.delta[1]);
			EXPECT_EQ(pp->ecount, pe + k.delta[2]);
			EXPECT_EQ(access(cp, -k.delta[0], -k.delta[1], -k.delta[2]), 0);
		}
		g_debugflags = 0;
		EXPECT_EQ(access(other, -k.other[0], -k.other[1], -k.other[2]), 0);
		EXPECT_EQ(pp->rcount + pp->wcount + pp->ecount, 0);
		settle();
	}

	// A failed provider refuses opens, never closes; nor does a spoiled
	// consumer refuse its closes.
	struct g_provider *pp = first_provider(disk);
	struct g_consumer *cp = tconsumer(pp, 1, 1, 1);
	g_error_provider(pp, EIO);
	EXPECT_EQ(access(cp, 1, 0, 0), EIO);
	EXPECT_EQ(access(cp, 0, 1, 0), EIO);
	EXPECT_EQ(access(cp, 0, 0, 1), EIO);
	cp->spoiled = 1;
	EXPECT_EQ(access(cp, 1, 0, 0), ENXIO);
	EXPECT_EQ(access(cp, 0, 1, 0), ENXIO);
	EXPECT_EQ(access(cp, 0, 0, 1), ENXIO);
	EXPECT_EQ(access(cp, -1, 0, 0), 0);
	EXPECT_EQ(access(cp, 0, -1, -1), 0);
	cp->spoiled = 0;
	EXPECT_EQ(pp->rcount + pp->wcount + pp->ecount, 0);
	g_error_provider(pp, 0);

	// A consumer's own counts are no other's: the one that writes may take
	// the provider exclusively, and the exclusive one may start writing
	// (a read-only mount made read-write).
	cp = tconsumer(pp, 1, 1, 0);
	EXPECT_EQ(access(cp, 0, 0, 1), 0);
	EXPECT_EQ(access(cp, -1, -1, -1), 0);
	cp = tconsumer(pp, 1, 0, 1);
	EXPECT_EQ(access(cp, 0, 1, 0), 0);
	EXPECT_EQ(access(cp, -1, -1, -1), 0);
	EXPECT_EQ(pp->rcount + pp->wcount + pp->ecount, 0);
	settle();

	// Only the geom's own method can refuse a close.
	cp = tconsumer(pp, 1, 0, 0);
	tmeth().access = [](struct g_provider *, int, int, int) { return EBUSY; };
	EXPECT_EQ(access(cp, -1, 0, 0), EBUSY);
	EXPECT_EQ(cp->rcount, 1);
	tmeth().access = nullptr;
	EXPECT_EQ(access(cp, -1, 0, 0), 0);
}

TEST_F(Geom, FirstWriterSpoilsTheOthersAndTheLastWriterRetastes)
{
	load(tclass());
	load(uclass());
	struct g_geom *disk = tgeom("disk");
	settle();
	struct g_provider *pp = first_provider(disk);
	ASSERT_EQ(tasted(), std::vector<std::string>{"disk"});
	struct g_consumer *a = tconsumer(pp, 1, 0, 0);
	struct g_consumer *b = tconsumer(pp, 1, 0, 0);
	struct g_consumer *w = tconsumer(pp, 0, 0, 0);

	EXPECT_EQ(access(w, 0, 1, 0), 0);
	EXPECT_EQ(a->spoiled, 1);
	EXPECT_EQ(w->spoiled, 0);
	EXPECT_EQ(tmeth().spoiled, 0); // not before the event thread runs
	settle();
	EXPECT_EQ(tmeth().spoiled, 2);
	EXPECT_EQ(a->spoiled + b->spoiled, 0);
	std::vector<struct g_consumer *> want = {b, a};
	std::vector<struct g_consumer *> got = tmeth().spoiled_seen;
	std::sort(got.begin(), got.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);

	// A second writer spoils nobody.
	EXPECT_EQ(access(a, 0, 1, 0), 0);
	settle();
	EXPECT_EQ(tmeth().spoiled, 2);
	// Closing one of two writers does not re-taste; the last one does.
	EXPECT_EQ(access(a, 0, -1, 0), 0);
	settle();
	EXPECT_EQ(tasted().size(), 1u);
	EXPECT_EQ(access(w, 0, -1, 0), 0);
	settle();
	EXPECT_EQ(tasted(), (std::vector<std::string>{"disk", "disk"}));

	// Not on a failed provider, nor on a withering geom.
	EXPECT_EQ(access(w, 0, 1, 0), 0);
	g_error_provider(pp, EIO);
	EXPECT_EQ(access(w, 0, -1, 0), 0);
	settle();
	EXPECT_EQ(tasted().size(), 2u);
	g_error_provider(pp, 0);
	EXPECT_EQ(access(w, 0, 1, 0), 0);
	disk->flags |= G_GEOM_WITHER;
	EXPECT_EQ(access(w, 0, -1, 0), 0);
	settle();
	disk->flags &= ~G_GEOM_WITHER;
	EXPECT_EQ(tasted().size(), 2u);

	// Nor on a provider orphaned before the queued re-taste runs.
	EXPECT_EQ(access(w, 0, 1, 0), 0);
	EXPECT_EQ(access(w, 0, -1, 0), 0);
	g_topology_lock();
	g_orphan_provider(pp, ENXIO);
	g_topology_unlock();
	settle();
	EXPECT_EQ(tasted().size(), 2u);
}

TEST_F(Geom, TheStandardSpoiledMethodDismantlesTheGeom)
{
	load(tclass());
	struct g_geom *a = tgeom("a");
	struct g_geom *b = tgeom("b", first_provider(a));
	struct g_geom *c = tgeom("c", first_provider(b));
	settle();
	g_topology_lock();
	g_std_spoiled(LIST_FIRST(&b->consumer));
	EXPECT_TRUE(LIST_EMPTY(&b->consumer));
	EXPECT_TRUE(LIST_EMPTY(&first_provider(a)->consumers));
	EXPECT_TRUE(first_provider(b)->flags & G_PF_ORPHAN);
	EXPECT_EQ(first_provider(b)->error, ENXIO);
	EXPECT_TRUE(b->flags & G_GEOM_WITHER); // its provider is still consumed
	g_topology_unlock();
	settle();
	EXPECT_EQ(tmeth().orphaned, 1); // c was told
	// Gone once c lets go.
	g_topology_lock();
	g_wither_geom_close(c, ENXIO);
	g_topology_unlock();
	settle();
	EXPECT_EQ(g_provider_by_name("b"), nullptr);
	EXPECT_EQ(g_provider_by_name("c"), nullptr);
	EXPECT_NE(g_provider_by_name("a"), nullptr);
}

// A withering geom whose consumer is still open stays, and the event
// thread goes back to its work rather than washing again and again; the
// close lets it go.
TEST_F(Geom, WitherPassLeavesAnOpenConsumerAndGoesOn)
{
	load(tclass());
	struct g_geom *a = tgeom("a");
	struct g_geom *b = tgeom("b", first_provider(a));
	settle();
	g_topology_lock();
	struct g_consumer *cp = LIST_FIRST(&b->consumer);
	ASSERT_NE(cp, nullptr);
	ASSERT_EQ(g_access(cp, 1, 0, 0), 0);
	g_wither_geom(b, ENXIO);
	g_topology_unlock();
	settle();
	EXPECT_EQ(LIST_FIRST(&b->consumer), cp);
	EXPECT_EQ(LIST_FIRST(&first_provider(a)->consumers), cp);
	static int ran;
	ran = 0;
	EXPECT_EQ(g_waitfor_event([](void *, int flag) { ran += flag == 0; }, nullptr, M_WAITOK,
				  nullptr),
		  0);
	EXPECT_EQ(ran, 1);
	// The close itself wakes no one: the work left over is taken up again
	// when the event thread next wakes by itself.
	g_topology_lock();
	EXPECT_EQ(g_access(cp, -1, 0, 0), 0);
	g_topology_unlock();
	settle();
	fake::tick(hz / 10);
	settle();
	EXPECT_TRUE(LIST_EMPTY(&first_provider(a)->consumers));
	EXPECT_EQ(g_provider_by_name("b"), nullptr);
}

// Events.
struct Calls {
	std::vector<int> flags;
};
void record_event(void *arg, int flag) { ((Calls *)arg)->flags.push_back(flag); }

TEST_F(Geom, EventsRecordTwentyReferencesAndCancelByAnyOfThem)
{
	load(tclass());
	int r[21];
	Calls c1, c2;
	// Queued but not run: thread 0 does not give the processor up.
	ASSERT_EQ(g_post_event(record_event, &c1, M_WAITOK, &r[0], &r[1], &r[2], &r[3],
			       &r[4], &r[5], &r[6], &r[7], &r[8], &r[9], &r[10], &r[11],
			       &r[12], &r[13], &r[14], &r[15], &r[16], &r[17], &r[18],
			       &r[19], &r[20], nullptr),
		  0);
	ASSERT_EQ(g_post_event(record_event, &c2, M_WAITOK, &r[0], &r[1], &r[2], &r[3],
			       &r[4], &r[5], &r[6], &r[7], &r[8], &r[9], &r[10], &r[11],
			       &r[12], &r[13], &r[14], &r[15], &r[16], &r[17], &r[18],
			       &r[19], &r[20], nullptr),
		  0);
	EXPECT_TRUE(curthread->td_pflags & TDP_GEOM);
	g_cancel_event(&r[20]); // not recorded: nothing happens
	EXPECT_TRUE(c1.flags.empty());
	g_cancel_event(&r[19]); // the last one recorded: both go
	EXPECT_EQ(c1.flags, std::vector<int>{EV_CANCEL});
	EXPECT_EQ(c2.flags, std::vector<int>{EV_CANCEL});
	settle();
	EXPECT_EQ(c1.flags.size(), 1u);

	Calls c3;
	ASSERT_EQ(g_post_event(record_event, &c3, M_WAITOK, &r[0], nullptr), 0);
	g_cancel_event(&r[20]);
	settle();
	EXPECT_EQ(c3.flags, std::vector<int>{0});
	g_waitidle();
	EXPECT_FALSE(curthread->td_pflags & TDP_GEOM);
}

TEST_F(Geom, AWaitedEventCancelledBeforeItRunsGivesEagain)
{
	load(tclass());
	static int ref;
	static Calls c;
	c = Calls();
	static int result = -1;
	// Holding the topology lock keeps the event thread from running it.
	g_topology_lock();
	fake::KThread *k = fake::spawn("waiter", 100, [] {
		result = g_waitfor_event(record_event, &c, M_WAITOK, &ref, nullptr);
	});
	settle();
	EXPECT_FALSE(fake::done(k));
	g_cancel_event(&ref);
	g_topology_unlock();
	settle();
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(result, EAGAIN);
	EXPECT_EQ(c.flags, std::vector<int>{EV_CANCEL});
}

TEST_F(Geom, WaitidleWaitsForTheLastEventsFunctionToReturn)
{
	load(tclass());
	static int chan, fn_done, idle_returned;
	fn_done = idle_returned = 0;
	g_post_event(
	    [](void *, int flag) {
		    if (flag == EV_CANCEL)
			    return;
		    // Sleeps with the event still queued.
		    tsleep(&chan, PRIBIO, "evsleep", 0);
		    fn_done = 1;
	    },
	    nullptr, M_WAITOK, nullptr);
	fake::KThread *k = fake::spawn("idle", 100, [] {
		g_waitidle();
		idle_returned = 1;
	});
	settle();
	EXPECT_FALSE(fake::done(k));
	EXPECT_EQ(idle_returned, 0);
	wakeup(&chan);
	settle();
	EXPECT_EQ(fn_done, 1);
	EXPECT_EQ(idle_returned, 1);
	EXPECT_TRUE(fake::done(k));
}

// Cancelling by a provider also takes its orphan notice off the queue, so
// that a provider destroyed meanwhile is never told to its consumers.
TEST_F(Geom, CancelTakesTheProvidersOrphanNoticeBack)
{
	load(tclass());
	struct g_geom *a = tgeom("a");
	struct g_geom *b = tgeom("b");
	tgeom("c", first_provider(a));
	tgeom("d", first_provider(b));
	settle();
	tmeth().orphaned = 0;
	g_topology_lock();
	g_orphan_provider(first_provider(a), ENXIO);
	g_orphan_provider(first_provider(b), ENXIO);
	g_cancel_event(first_provider(a));
	g_topology_unlock();
	settle();
	EXPECT_EQ(tmeth().orphaned, 1); // d only
}

// The cancel that empties the queue lets g_waitidle return at once, not
// at its next time-out.
TEST_F(Geom, CancellingTheLastEventReleasesTheIdleWait)
{
	load(tclass());
	settle();
	static int ref, idle_returned;
	idle_returned = 0;
	Calls c;
	// Holding the topology lock keeps the event thread from running it.
	g_topology_lock();
	ASSERT_EQ(g_post_event(record_event, &c, M_WAITOK, &ref, nullptr), 0);
	fake::KThread *k = fake::spawn("idle", 100, [] {
		g_waitidle();
		idle_returned = 1;
	});
	settle();
	EXPECT_EQ(idle_returned, 0);
	g_cancel_event(&ref);
	settle();
	EXPECT_EQ(idle_returned, 1);
	EXPECT_TRUE(fake::done(k));
	g_topology_unlock();
	EXPECT_EQ(c.flags, std::vector<int>{EV_CANCEL});
}

TEST_F(Geom, ClassLoadingChecksVersionAndDuplicates)
{
	struct g_class bad = tclass();
	bad.version = 0x19950323;
	fake::console.clear();
	EXPECT_EQ(g_modevent(nullptr, MOD_LOAD, &bad), EINVAL);
	EXPECT_EQ(fake::console, "GEOM class T has Wrong version 19950323\n");
	EXPECT_TRUE(LIST_EMPTY(&g_classes));

	load(tclass());
	fake::console.clear();
	EXPECT_EQ(g_modevent(nullptr, MOD_LOAD, &tclass()), EEXIST);
	struct g_class twin = tclass();
	EXPECT_EQ(g_modevent(nullptr, MOD_LOAD, &twin), EEXIST);
	EXPECT_EQ(fake::console, "The GEOM class T is already loaded.\n"
				 "A GEOM class T is already loaded.\n");
	EXPECT_EQ(g_modevent(nullptr, 7, &tclass()), EOPNOTSUPP);

	// A tasting class loaded later is offered the providers there are;
	// it unloads, a class with open geoms does not.
	struct g_geom *gp = tgeom("p");
	load(uclass());
	EXPECT_EQ(tasted(), std::vector<std::string>{"p"});
	EXPECT_EQ(g_modevent(nullptr, MOD_UNLOAD, &uclass()), 0);
	EXPECT_EQ(g_provider_by_name("p"), first_provider(gp));
	EXPECT_EQ(g_provider_by_name("q"), nullptr);
	EXPECT_EQ(g_modevent(nullptr, MOD_UNLOAD, &tclass()), EOPNOTSUPP);
	uclass().taste = u_taste;
}

TEST_F(Geom, ShutdownStopsTasting)
{
	load(uclass());
	load(tclass());
	EVENTHANDLER_INVOKE(shutdown_pre_sync, 0);
	tgeom("late");
	settle();
	EXPECT_TRUE(tasted().empty());
}

// The I/O path.
TEST_F(Geom, RequestChecksRefuseBeforeTheGeomSeesThem)
{
	load(tclass());
	struct g_geom *gp = tgeom("disk", nullptr, 1 << 20);
	struct g_provider *pp = first_provider(gp);
	static int starts;
	starts = 0;
	tmeth().start = [](struct bio *bp) {
		starts++;
		bp->bio_completed = bp->bio_length;
		g_io_deliver(bp, 0);
	};
	struct g_consumer *ro = tconsumer(pp, 1, 0, 0);
	struct g_consumer *wo = tconsumer(pp, 0, 1, 0);
	char buf[1024];
	struct {
		struct g_consumer *cp;
		int cmd;
		off_t off, len;
		u_int sectorsize;
		int error;
		int started;
	} cases[] = {
	    {ro, BIO_WRITE, 0, 512, 512, EPERM, 0},
	    {ro, BIO_DELETE, 0, 512, 512, EPERM, 0},
	    {wo, BIO_READ, 0, 512, 512, EPERM, 0},
	    {wo, BIO_GETATTR, 0, 0, 512, EPERM, 0},
	    {ro, 0x10, 0, 512, 512, EPERM, 0},
	    {ro, BIO_READ, 0, 512, 0, ENXIO, 0},
	    {ro, BIO_READ, 100, 512, 512, EINVAL, 0},
	    {ro, BIO_READ, 0, 100, 512, EINVAL, 0},
	    {ro, BIO_READ, -512, 512, 512, EIO, 0},
	    {ro, BIO_READ, (1 << 20) + 512, 512, 512, EIO, 0},
	    {ro, BIO_READ, 1 << 20, 512, 512, 0, 0}, // at the end: nothing to do
	    {ro, BIO_READ, 0, 1024, 512, 0, 1},
	    {wo, BIO_WRITE, 512, 512, 512, 0, 1},
	};
	for (auto &k : cases) {
		pp->sectorsize = k.sectorsize;
		starts = 0;
		off_t done = -1;
		EXPECT_EQ(io(k.cp, k.cmd, k.off, k.len, buf, &done), k.error)
		    << "cmd " << k.cmd << " off " << k.off << " len " << k.len;
		EXPECT_EQ(starts, k.started);
		if (k.error == 0 && !k.started) {
			EXPECT_EQ(done, 0);
		}
	}
	pp->sectorsize = 512;
	g_error_provider(pp, ENXIO);
	EXPECT_EQ(io(ro, BIO_READ, 0, 512, buf), ENXIO);
	g_error_provider(pp, 0);
	EXPECT_EQ(pp->requests_started, pp->requests_ended);
	EXPECT_EQ(ro->requests_started, ro->requests_ended);
}

TEST_F(Geom, ARequestPastTheEndIsShortened)
{
	load(tclass());
	struct g_geom *gp = tgeom("disk", nullptr, 65536);
	static off_t seen;
	tmeth().start = [](struct bio *bp) {
		seen = bp->bio_length;
		bp->bio_completed = bp->bio_length;
		g_io_deliver(bp, 0);
	};
	struct g_consumer *cp = tconsumer(first_provider(gp), 1, 0, 0);
	std::vector<char> buf(8192);
	off_t done = 0;
	EXPECT_EQ(io(cp, BIO_READ, 65536 - 4096, 8192, buf.data(), &done), 0);
	EXPECT_EQ(seen, 4096);
	EXPECT_EQ(done, 4096);
}

TEST_F(Geom, TheFirstChildErrorWinsAndCompletedBytesAddUp)
{
	load(tclass());
	struct g_geom *gp = tgeom("disk");
	// Three children completed out of order: EIO first, then ENXIO.
	static struct bio *kids[3];
	static int early; // the parent delivered before its last child
	early = 0;
	tmeth().start = [](struct bio *bp) {
		for (auto &k : kids) {
			k = g_clone_bio(bp);
			k->bio_done = g_std_done;
		}
		kids[1]->bio_completed = 512;
		kids[1]->bio_error = EIO;
		g_std_done(kids[1]);
		early += (bp->bio_flags & BIO_ONQUEUE) != 0;
		kids[2]->bio_completed = 1024;
		kids[2]->bio_error = ENXIO;
		g_std_done(kids[2]);
		early += (bp->bio_flags & BIO_ONQUEUE) != 0;
		kids[0]->bio_completed = 2048;
		g_std_done(kids[0]);
	};
	struct g_consumer *cp = tconsumer(first_provider(gp), 1, 0, 0);
	char buf[4096];
	off_t done = 0;
	EXPECT_EQ(io(cp, BIO_READ, 0, 4096, buf, &done), EIO);
	EXPECT_EQ(done, 512 + 1024 + 2048);
	EXPECT_EQ(early, 0);
}

TEST_F(Geom, EnomemComesBackAfterThePause)
{
	load(tclass());
	struct g_geom *gp = tgeom("disk");
	static int starts;
	starts = 0;
	static uint32_t children_seen[2];
	tmeth().start = [](struct bio *bp) {
		if (++starts == 1) {
			// Children counted before the shortage: they start afresh.
			bp->bio_children = 2;
			bp->bio_children_done = 1;
			g_io_deliver(bp, ENOMEM);
			return;
		}
		children_seen[0] = bp->bio_children;
		children_seen[1] = bp->bio_children_done;
		bp->bio_completed = bp->bio_length / 2;
		g_io_deliver(bp, 0);
	};
	struct g_consumer *cp = tconsumer(first_provider(gp), 1, 0, 0);
	char buf[1024];
	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_READ;
	bp->bio_length = 1024;
	bp->bio_data = buf;
	g_io_request(bp, cp);
	settle();
	// Queued again, the down thread pausing before it looks.
	EXPECT_EQ(starts, 1);
	EXPECT_FALSE(bp->bio_flags & BIO_DONE);
	fake::tick(hz / 10);
	settle();
	EXPECT_EQ(starts, 2);
	EXPECT_TRUE(bp->bio_flags & BIO_DONE);
	EXPECT_EQ(bp->bio_error, 0);
	EXPECT_EQ(bp->bio_completed, 512);
	EXPECT_EQ(children_seen[0], 0u);
	EXPECT_EQ(children_seen[1], 0u);
	// The driver's count and what was not transferred.
	EXPECT_EQ(bp->bio_bcount, 1024);
	EXPECT_EQ(bp->bio_resid, 512);
	EXPECT_EQ(g_pace, 0);
	g_destroy_bio(bp);
}

TEST_F(Geom, DeliveryWithoutAConsumerAndUpThreadTasks)
{
	load(tclass());
	static std::vector<std::string> order;
	order.clear();
	struct bio *a = g_alloc_bio(), *b = g_alloc_bio();
	a->bio_done = [](struct bio *) { order.push_back("done"); };
	// Delivered without a consumer: its completion runs at once.
	g_io_deliver(a, 0);
	EXPECT_EQ(order, std::vector<std::string>{"done"});
	bio_taskqueue(b, [](void *) { order.push_back("task"); }, nullptr);
	settle();
	EXPECT_EQ(order, (std::vector<std::string>{"done", "task"}));
	g_destroy_bio(a);
	g_destroy_bio(b);
}

// The synchronous attribute read of a fixed size: the handler's error
// comes back as it is; a success that answers another size than asked is
// EINVAL; a matching one fills the value.
TEST_F(Geom, FixedSizeAttributeReads)
{
	load(tclass());
	struct g_geom *gp = tgeom("p");
	struct g_consumer *cp = tconsumer(first_provider(gp), 1, 0, 0);
	static int answer;
	tmeth().start = [](struct bio *bp) {
		if (bp->bio_cmd != BIO_GETATTR) {
			g_io_deliver(bp, EOPNOTSUPP);
			return;
		}
		if (answer < 0) {
			g_io_deliver(bp, -answer);
			return;
		}
		memset(bp->bio_data, 0x5a, (size_t)answer);
		bp->bio_completed = answer;
		g_io_deliver(bp, 0);
	};
	const struct {
		int answer, error;
	} rows[] = {{-ENXIO, ENXIO}, {-EIO, EIO}, {2, EINVAL}, {4, 0}};
	for (const auto &r : rows) {
		answer = r.answer;
		int v = 0;
		EXPECT_EQ(g_getattr("T::value", cp, &v), r.error) << r.answer;
		if (r.error == 0) {
			EXPECT_EQ(v, 0x5a5a5a5a);
		}
	}
	tmeth().start = nullptr;
}

TEST_F(Geom, PrintedRequests)
{
	load(tclass());  // GEOM started, as the teardown expects
	struct bio bp = {};
	struct {
		int cmd;
		const char *want;
	} cases[] = {
	    {BIO_READ, "[unknown][READ(offset=1024, length=512)]"},
	    {BIO_WRITE, "[unknown][WRITE(offset=1024, length=512)]"},
	    {BIO_DELETE, "[unknown][DELETE(offset=1024, length=512)]"},
	    {BIO_GETATTR, "[unknown][GETATTR(attr=GEOM::fwheads)]"},
	    {0x20, "[unknown][UNKNOWN()]"},
	};
	for (auto &k : cases) {
		bp.bio_cmd = (uint8_t)k.cmd;
		bp.bio_offset = 1024;
		bp.bio_length = 512;
		bp.bio_attribute = "GEOM::fwheads";
		fake::console.clear();
		g_print_bio(&bp);
		EXPECT_EQ(fake::console, k.want);
	}
}

} // namespace
