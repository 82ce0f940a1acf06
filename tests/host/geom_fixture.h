#pragma once
// GEOM on the fake-thread harness: "g_event", "g_up" and "g_down" run as
// cooperative threads; the test body is thread 0 and lets them work by
// blocking (waiting for an event or a request) or by settle(). A test
// class "T" with programmable methods, and a RAM-backed test disk.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "geom/geom_int.h"
#include "kern_fixture.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" struct mtx bdonelock, unitmtx;
extern "C" struct g_class g_disk_class, g_dev_class;

namespace gfix {

// The methods of the test class's geoms, per test.
struct TMethods {
	std::function<void(struct bio *)> start;
	std::function<int(struct g_provider *, int, int, int)> access;
	std::function<struct g_geom *(struct g_provider *)> taste;
	int spoiled = 0;
	std::vector<struct g_consumer *> spoiled_seen;
	int orphaned = 0;
};
inline TMethods &tmeth()
{
	static TMethods m;
	return m;
}

inline void t_start(struct bio *bp)
{
	if (tmeth().start)
		tmeth().start(bp);
	else
		g_io_deliver(bp, EOPNOTSUPP);
}
inline int t_access(struct g_provider *pp, int r, int w, int e)
{
	return tmeth().access ? tmeth().access(pp, r, w, e) : 0;
}
inline void t_spoiled(struct g_consumer *cp)
{
	tmeth().spoiled++;
	tmeth().spoiled_seen.push_back(cp);
}
inline void t_orphan(struct g_consumer *) { tmeth().orphaned++; }
inline struct g_geom *t_taste(struct g_class *, struct g_provider *pp, int)
{
	return tmeth().taste ? tmeth().taste(pp) : nullptr;
}

inline struct g_class &tclass()
{
	static struct g_class c = {
	    "T", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    t_start, t_spoiled, nullptr, t_access, t_orphan, nullptr, {}, {}};
	return c;
}
// A second class that only tastes (counts the providers offered).
inline std::vector<std::string> &tasted()
{
	static std::vector<std::string> v;
	return v;
}
inline struct g_geom *u_taste(struct g_class *, struct g_provider *pp, int)
{
	tasted().push_back(pp->name);
	return nullptr;
}
inline struct g_class &uclass()
{
	static struct g_class c = {
	    "U", G_VERSION, u_taste, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, nullptr, t_orphan, nullptr, {}, {}};
	return c;
}

// Lets the GEOM threads run until all of them wait.
inline void settle() { fake::run(); }

// A disk whose medium is a host buffer; the strategy routine records
// each request and completes it at once.
struct RamDisk {
	struct disk *dp = nullptr;
	std::vector<unsigned char> media;
	struct Req {
		int cmd;
		off_t offset;
		off_t length;
		int64_t block;
		caddr_t data;
	};
	std::vector<Req> reqs;
	int opens = 0, closes = 0;
};
inline RamDisk *&current_ram()
{
	static RamDisk *r;
	return r;
}
inline void ram_strategy(struct bio *bp)
{
	RamDisk *r = (RamDisk *)bp->bio_disk->d_drv1;
	r->reqs.push_back({bp->bio_cmd, bp->bio_offset, bp->bio_length, bp->bio_block,
			   bp->bio_data});
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, &r->media[(size_t)bp->bio_offset], (size_t)bp->bio_bcount);
	else if (bp->bio_cmd == BIO_WRITE)
		memcpy(&r->media[(size_t)bp->bio_offset], bp->bio_data, (size_t)bp->bio_bcount);
	bp->bio_resid = 0;
	biodone(bp);
}
inline int ram_open(struct disk *dp)
{
	((RamDisk *)dp->d_drv1)->opens++;
	return 0;
}
inline int ram_close(struct disk *dp)
{
	((RamDisk *)dp->d_drv1)->closes++;
	return 0;
}

class Geom : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		kfix::sysctl_tree();
		if (!mtx_initialized(&devmtx))
			mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
		mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
		if (!mtx_initialized(&unitmtx))
			mtx_init(&unitmtx, "unit# allocation", nullptr, MTX_DEF);
		if (!eventhandler_lists_initted)
			eventhandler_init(nullptr);
		g_host_reset();
		tmeth() = TMethods();
		tasted().clear();
	}
	void TearDown() override
	{
		for (RamDisk *r : disks_)
			if (r->dp != nullptr)
				disk_destroy(r->dp);
		settle();
		g_topology_lock();
		struct g_class *mp;
		LIST_FOREACH(mp, &g_classes, class_) {
			if (mp == &g_disk_class || mp == &g_dev_class)
				continue;
			struct g_geom *gp;
			LIST_FOREACH(gp, &mp->geom, geom)
				g_wither_geom_close(gp, ENXIO);
		}
		g_topology_unlock();
		for (int i = 0; i < 4; i++) {
			g_do_wither();
			settle();
		}
		LIST_FOREACH(mp, &g_classes, class_)
			EXPECT_TRUE(LIST_EMPTY(&mp->geom)) << mp->name << " left geoms";
		for (RamDisk *r : disks_)
			delete r;
		fake::locks_reset();
		mtx_unlock(&Giant);
	}

	void load(struct g_class &c)
	{
		// The start-up's shutdown hook stays registered.
		FAKE_EVENTHANDLER_SCOPE;
		ASSERT_EQ(g_modevent(nullptr, MOD_LOAD, &c), 0);
	}

	RamDisk *add_disk(const char *name, u_int unit, off_t size, u_int maxsize = 65536,
			  u_int flags = 0)
	{
		auto *r = new RamDisk;
		disks_.push_back(r);
		r->media.assign((size_t)size, 0);
		r->dp = disk_alloc();
		r->dp->d_name = name;
		r->dp->d_unit = unit;
		r->dp->d_strategy = ram_strategy;
		r->dp->d_open = ram_open;
		r->dp->d_close = ram_close;
		r->dp->d_sectorsize = 512;
		r->dp->d_mediasize = size;
		r->dp->d_maxsize = maxsize;
		r->dp->d_flags = flags;
		r->dp->d_fwheads = 16;
		r->dp->d_fwsectors = 63;
		r->dp->d_drv1 = r;
		disk_create(r->dp, DISK_VERSION);
		settle();
		return r;
	}
	void remove_disk(RamDisk *r)
	{
		disk_gone(r->dp);
		disk_destroy(r->dp);
		r->dp = nullptr;
		settle();
	}

	// A geom of class T with one provider and, when given, one consumer
	// attached to it.
	struct g_geom *tgeom(const char *name, struct g_provider *below = nullptr,
			     off_t mediasize = 1 << 20)
	{
		g_topology_lock();
		struct g_geom *gp = g_new_geomf(&tclass(), "%s", name);
		if (below != nullptr) {
			struct g_consumer *cp = g_new_consumer(gp);
			EXPECT_EQ(g_attach(cp, below), 0);
		}
		struct g_provider *pp = g_new_providerf(gp, "%s", name);
		pp->mediasize = mediasize;
		pp->sectorsize = 512;
		g_error_provider(pp, 0);
		g_topology_unlock();
		return gp;
	}

	// A consumer of class T attached to pp, opened with the counts.
	struct g_consumer *tconsumer(struct g_provider *pp, int r, int w, int e)
	{
		g_topology_lock();
		struct g_geom *gp = g_new_geomf(&tclass(), "c%d", ++nc_);
		struct g_consumer *cp = g_new_consumer(gp);
		EXPECT_EQ(g_attach(cp, pp), 0);
		EXPECT_EQ(g_access(cp, r, w, e), 0);
		g_topology_unlock();
		return cp;
	}

	int access(struct g_consumer *cp, int r, int w, int e)
	{
		g_topology_lock();
		int error = g_access(cp, r, w, e);
		g_topology_unlock();
		return error;
	}

	// One synchronous request through cp.
	int io(struct g_consumer *cp, int cmd, off_t off, off_t len, void *data,
	       off_t *completed = nullptr)
	{
		struct bio *bp = g_alloc_bio();
		bp->bio_cmd = (uint8_t)cmd;
		bp->bio_offset = off;
		bp->bio_length = len;
		bp->bio_data = (caddr_t)data;
		g_io_request(bp, cp);
		int error = biowait(bp, "test");
		if (completed != nullptr)
			*completed = bp->bio_completed;
		g_destroy_bio(bp);
		return error;
	}

	std::vector<RamDisk *> disks_;
	int nc_ = 0;
};

inline struct g_provider *first_provider(struct g_geom *gp)
{
	return LIST_FIRST(&gp->provider);
}

} // namespace gfix
