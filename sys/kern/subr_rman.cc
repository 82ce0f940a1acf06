// Resource managers: reserving sub-ranges of a managed space, sharing,
// activation and release with merging, and the hw.bus.rman listing.

#include "sys/rman.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Each manager keeps its space as a list of regions in rising address order, free and allocated
// side by side; reserving may split a free region, and releasing joins it back to free neighbours.
// A manager must pass rman_init, then rman_manage_region to gain space, before a reservation can
// succeed, and rman_fini refuses while something is allocated. The manager's own mutex guards its
// region list and the flags changed on activation, while rman_mtx guards the list of managers that
// the sysctl walks. Sharers of one range hang on a share list, and one of them stands in the
// region list.
MALLOC_DEFINE(M_RMAN, "rman", "Resource manager");

extern "C" {
int rman_debug = 0;
}
SYSCTL_INT(_debug, OID_AUTO, rman_debug, CTLFLAG_RW, &rman_debug, 0,
	   "rman debug");
TUNABLE_INT("debug.rman_debug", &rman_debug);

#define DPRINTF(...)                                                           \
	do {                                                                   \
		if (rman_debug)                                                \
			printf(__VA_ARGS__);                                   \
	} while (0)

static TAILQ_HEAD(, rman) rman_head;
static struct mtx rman_mtx;
static int rman_head_ready;

// These three expect the manager's mutex to be held already, so a reservation can activate, or
// undo itself, without dropping the lock. The public functions of similar name take the lock
// around them.
static int int_rman_activate_resource(struct resource *r, struct resource **whohas);
static int int_rman_deactivate_resource(struct resource *r);
static int int_rman_release_resource(struct rman *rm, struct resource *r);

extern "C" int rman_init(struct rman *rm)
{
	// The first manager to arrive sets up the global list and its mutex. The sysctl reads the same
	// flag to learn whether that mutex exists yet.
	if (!rman_head_ready) {
		rman_head_ready = 1;
		TAILQ_INIT(&rman_head);
		mtx_init(&rman_mtx, "rman head", nullptr, MTX_DEF);
	}
	if (rm->rm_type == RMAN_UNINIT)
		panic("rman_init");
	if (rm->rm_type == RMAN_GAUGE)
		panic("implement RMAN_GAUGE");

	TAILQ_INIT(&rm->rm_list);
	rm->rm_mtx = (struct mtx *)malloc(sizeof(*rm->rm_mtx), M_RMAN,
					  M_NOWAIT | M_ZERO);
	// Failing here happens before the manager is linked into the global list, so nothing has to be
	// undone.
	if (rm->rm_mtx == nullptr)
		return ENOMEM;
	mtx_init(rm->rm_mtx, "rman", nullptr, MTX_DEF);

	mtx_lock(&rman_mtx);
	TAILQ_INSERT_TAIL(&rman_head, rm, rm_link);
	mtx_unlock(&rman_mtx);
	return 0;
}

extern "C" int rman_manage_region(struct rman *rm, u_long start, u_long end)
{
	DPRINTF("rman_manage_region: <%s> request: start %#lx, end %#lx\n",
		rm->rm_descr, start, end);
	struct resource *r = (struct resource *)malloc(sizeof(*r), M_RMAN,
						       M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	r->r_start = start;
	r->r_end = end;
	r->r_rm = rm;

	mtx_lock(rm->rm_mtx);
	struct resource *s;
	// Stops at the first region ending at or after the new start and inserts ahead of it, which
	// keeps the list sorted: with [0, 9] and [30, 39] present, [20, 29] lands between them.
	// Adjacent regions stay separate entries at this point.
	TAILQ_FOREACH(s, &rm->rm_list, r_link) {
		if (s->r_end >= r->r_start)
			break;
	}
	if (s == nullptr)
		TAILQ_INSERT_TAIL(&rm->rm_list, r, r_link);
	else
		TAILQ_INSERT_BEFORE(s, r, r_link);
	mtx_unlock(rm->rm_mtx);
	return 0;
}

extern "C" int rman_fini(struct rman *rm)
{
	struct resource *r;

	mtx_lock(rm->rm_mtx);
	// The whole list is checked before anything is freed, so an EBUSY return leaves the manager
	// intact and usable.
	TAILQ_FOREACH(r, &rm->rm_list, r_link) {
		if (r->r_flags & RF_ALLOCATED) {
			mtx_unlock(rm->rm_mtx);
			return EBUSY;
		}
	}
	while (!TAILQ_EMPTY(&rm->rm_list)) {
		r = TAILQ_FIRST(&rm->rm_list);
		TAILQ_REMOVE(&rm->rm_list, r, r_link);
		free(r, M_RMAN);
	}
	mtx_unlock(rm->rm_mtx);
	mtx_lock(&rman_mtx);
	TAILQ_REMOVE(&rman_head, rm, rm_link);
	mtx_unlock(&rman_mtx);
	mtx_destroy(rm->rm_mtx);
	free(rm->rm_mtx, M_RMAN);
	return 0;
}

// Works in two passes under the lock: first a free region that can hold the range, then, if the
// flags permit sharing, an existing region of exactly that extent. Bounds are inclusive, and a
// nonzero bound must be a power of two for the mask arithmetic to hold. Returns null when nothing
// fits, memory runs out or the requested activation fails.
extern "C" struct resource *rman_reserve_resource_bound(
    struct rman *rm, u_long start, u_long end, u_long count, u_long bound,
    u_int flags, device_t dev)
{
	u_int want_activate;
	struct resource *r, *s, *rv = nullptr;
	u_long rstart, rend, amask, bmask;

	DPRINTF("rman_reserve_resource: <%s> request: [%#lx, %#lx], length "
		"%#lx, flags %u, device %s\n",
		rm->rm_descr, start, end, count, flags,
		dev == nullptr ? "<null>" : device_get_nameunit(dev));
	// RF_ACTIVE is taken out of the flags because activation is a separate step at the end. Left
	// in, it would be stored unchecked and would also make the sharing pass accept only active
	// regions.
	want_activate = flags & RF_ACTIVE;
	flags &= ~RF_ACTIVE;

	mtx_lock(rm->rm_mtx);

	// Regions that end before the window are skipped once; both passes then begin from r.
	for (r = TAILQ_FIRST(&rm->rm_list); r != nullptr && r->r_end < start;
	     r = TAILQ_NEXT(r, r_link))
		;

	if (r == nullptr) {
		DPRINTF("could not find a region\n");
		goto out;
	}

	// The flags carry the alignment as a power of two, so a value of 12 gives the mask 0xfff.
	// bmask keeps the address bits above the boundary, and with no boundary it is 0, so the
	// crossing test below never fires.
	amask = (1ul << RF_ALIGNMENT(flags)) - 1;
	bmask = ~(bound - 1);
	if (bound == 0)
		bmask = 0;

	// First try to find an acceptable totally-unshared region.
	for (s = r; s != nullptr; s = TAILQ_NEXT(s, r_link)) {
		DPRINTF("considering [%#lx, %#lx]\n", s->r_start, s->r_end);
		// The list is sorted, so once a region starts too late to fit before end, all later ones
		// do too.
		if (s->r_start + count - 1 > end) {
			DPRINTF("s->r_start (%#lx) + count - 1> end (%#lx)\n",
				s->r_start, end);
			break;
		}
		if (s->r_flags & RF_ALLOCATED) {
			DPRINTF("region is allocated\n");
			continue;
		}
		rstart = s->r_start > start ? s->r_start : start;
		// Aligned and within the boundary, or out of room.
		do {
			// Rounding up with mask 0xff moves 0x1234 to 0x1300. The next test compares the high
			// bits of the first and last address: with bound 0x1000, a range of 0x100 at 0xf80
			// would end at 0x107f, so it moves to 0x1000. Such a move can break a larger
			// alignment, hence the loop.
			rstart = (rstart + amask) & ~amask;
			if (((rstart ^ (rstart + count - 1)) & bmask) != 0)
				rstart += bound - (rstart & ~bmask);
		} while ((rstart & amask) != 0 && rstart < end &&
			 rstart < s->r_end);
		{
			u_long want_end = rstart + count - 1 > end
					      ? rstart + count - 1
					      : end;
			rend = s->r_end < want_end ? s->r_end : want_end;
		}
		// Alignment or a boundary may push the range past the requested
		// end: it is never granted outside [start, end].
		if (rstart > rend || rstart + count - 1 > end) {
			DPRINTF("adjusted start exceeds end\n");
			continue;
		}
		DPRINTF("truncated region: [%#lx, %#lx]; size %#lx (requested "
			"%#lx)\n",
			rstart, rend, (rend - rstart + 1), count);

		if ((rend - rstart + 1) >= count) {
			DPRINTF("candidate region: [%#lx, %#lx], size %#lx\n",
				rstart, rend, (rend - rstart + 1));
			// The usable part is at least count long, so a region of exactly count must match from
			// end to end. Its own record is handed out and no memory is needed.
			if ((s->r_end - s->r_start + 1) == count) {
				DPRINTF("candidate region is entire chunk\n");
				rv = s;
				rv->r_flags |= RF_ALLOCATED | flags;
				rv->r_dev = dev;
				goto out;
			}

			// The manager's mutex is held, so the allocation must not sleep; it may fail instead,
			// and the region list has not been touched yet.
			rv = (struct resource *)malloc(sizeof(*rv), M_RMAN,
						       M_NOWAIT | M_ZERO);
			if (rv == nullptr)
				goto out;
			rv->r_start = rstart;
			rv->r_end = rstart + count - 1;
			rv->r_flags = flags | RF_ALLOCATED;
			rv->r_dev = dev;
			rv->r_rm = rm;

			// Free space remains on both sides, so a third record is needed. Taking 10 at 20 from
			// a free [0, 99] leaves s as [0, 19], rv as [20, 29] and r as [30, 99].
			if (s->r_start < rv->r_start && s->r_end > rv->r_end) {
				DPRINTF("splitting region in three parts: "
					"[%#lx, %#lx]; [%#lx, %#lx]; [%#lx, "
					"%#lx]\n",
					s->r_start, rv->r_start - 1, rv->r_start,
					rv->r_end, rv->r_end + 1, s->r_end);
				r = (struct resource *)malloc(
				    sizeof(*r), M_RMAN, M_NOWAIT | M_ZERO);
				// Both records are obtained before s is shortened, so this failure leaves the free
				// region as it was.
				if (r == nullptr) {
					free(rv, M_RMAN);
					rv = nullptr;
					goto out;
				}
				r->r_start = rv->r_end + 1;
				r->r_end = s->r_end;
				r->r_flags = s->r_flags;
				r->r_rm = rm;
				s->r_end = rv->r_start - 1;
				TAILQ_INSERT_AFTER(&rm->rm_list, s, rv, r_link);
				TAILQ_INSERT_AFTER(&rm->rm_list, rv, r, r_link);
			} else if (s->r_start == rv->r_start) {
				DPRINTF("allocating from the beginning\n");
				s->r_start = rv->r_end + 1;
				TAILQ_INSERT_BEFORE(s, rv, r_link);
			} else {
				DPRINTF("allocating at the end\n");
				s->r_end = rv->r_start - 1;
				TAILQ_INSERT_AFTER(&rm->rm_list, s, rv, r_link);
			}
			goto out;
		}
	}

	DPRINTF("no unshared regions found\n");
	if ((flags & (RF_SHAREABLE | RF_TIMESHARE)) == 0)
		goto out;

	// Sharing is by whole region: the extent must equal count and lie inside the window. A request
	// for 8 can join an existing [0x60, 0x67] but not half of [0x60, 0x6f].
	for (s = r; s != nullptr; s = TAILQ_NEXT(s, r_link)) {
		if (s->r_start > end)
			break;
		if ((s->r_flags & flags) != flags)
			continue;
		rstart = s->r_start > start ? s->r_start : start;
		rend = s->r_end < end ? s->r_end : end;
		if (s->r_start >= start && s->r_end <= end &&
		    (s->r_end - s->r_start + 1) == count &&
		    (s->r_start & amask) == 0 &&
		    ((s->r_start ^ s->r_end) & bmask) == 0) {
			rv = (struct resource *)malloc(sizeof(*rv), M_RMAN,
						       M_NOWAIT | M_ZERO);
			if (rv == nullptr)
				goto out;
			rv->r_start = s->r_start;
			rv->r_end = s->r_end;
			rv->r_flags = s->r_flags &
				      (RF_ALLOCATED | RF_SHAREABLE | RF_TIMESHARE);
			rv->r_dev = dev;
			rv->r_rm = rm;
			// The first time a region is shared, the share list is created and the present holder
			// is put on it too. RF_FIRSTSHARE marks the one sharer that is linked in rm_list;
			// later sharers are reachable only through the share list.
			if (s->r_sharehead == nullptr) {
				s->r_sharehead = (decltype(s->r_sharehead))malloc(
				    sizeof(*s->r_sharehead), M_RMAN,
				    M_NOWAIT | M_ZERO);
				if (s->r_sharehead == nullptr) {
					free(rv, M_RMAN);
					rv = nullptr;
					goto out;
				}
				LIST_INIT(s->r_sharehead);
				LIST_INSERT_HEAD(s->r_sharehead, s, r_sharelink);
				s->r_flags |= RF_FIRSTSHARE;
			}
			rv->r_sharehead = s->r_sharehead;
			LIST_INSERT_HEAD(s->r_sharehead, rv, r_sharelink);
			goto out;
		}
	}
	(void)rstart;
	(void)rend;

out:
	// Activation happens under the same lock as the reservation. If another sharer is active, the
	// new reservation is released again and the caller sees null, not EBUSY.
	if (rv != nullptr && want_activate) {
		struct resource *whohas;
		if (int_rman_activate_resource(rv, &whohas)) {
			int_rman_release_resource(rm, rv);
			rv = nullptr;
		}
	}
	mtx_unlock(rm->rm_mtx);
	return rv;
}

extern "C" struct resource *rman_reserve_resource(struct rman *rm,
						  u_long start, u_long end,
						  u_long count, u_int flags,
						  device_t dev)
{
	return rman_reserve_resource_bound(rm, start, end, count, 0, flags, dev);
}

// Refuses only a time-shared resource that is inactive itself while another sharer is active.
// whohas is written just in that EBUSY case, so callers must not read it otherwise. Activating an
// already active resource succeeds.
static int int_rman_activate_resource(struct resource *r,
				      struct resource **whohas)
{
	if ((r->r_flags & (RF_ACTIVE | RF_TIMESHARE)) == RF_TIMESHARE &&
	    r->r_sharehead != nullptr) {
		struct resource *s;
		LIST_FOREACH(s, r->r_sharehead, r_sharelink) {
			if (s->r_flags & RF_ACTIVE) {
				*whohas = s;
				return EBUSY;
			}
		}
	}
	r->r_flags |= RF_ACTIVE;
	return 0;
}

extern "C" int rman_activate_resource(struct resource *r)
{
	struct resource *whohas;
	struct rman *rm = r->r_rm;
	mtx_lock(rm->rm_mtx);
	int rv = int_rman_activate_resource(r, &whohas);
	mtx_unlock(rm->rm_mtx);
	return rv;
}

// Sleeps until the resource can be activated. A wakeup is no promise, since another waiter may get
// there first, so activation is tried again on each round. msleep gives up the mutex while asleep
// and holds it again on return, which is why the error path unlocks too.
extern "C" int rman_await_resource(struct resource *r, int pri, int timo)
{
	struct resource *whohas;
	struct rman *rm = r->r_rm;
	mtx_lock(rm->rm_mtx);
	for (;;) {
		int rv = int_rman_activate_resource(r, &whohas);
		if (rv != EBUSY) {
			mtx_unlock(rm->rm_mtx);
			return rv;
		}
		if (r->r_sharehead == nullptr)
			panic("rman_await_resource");
		// The mark goes on the current holder, because its deactivation is what issues the wakeup.
		// Both sides use the share list's address as the sleep channel.
		whohas->r_flags |= RF_WANTED;
		rv = msleep(r->r_sharehead, rm->rm_mtx, pri, "rmwait", timo);
		if (rv) {
			mtx_unlock(rm->rm_mtx);
			return rv;
		}
	}
}

static int int_rman_deactivate_resource(struct resource *r)
{
	r->r_flags &= ~RF_ACTIVE;
	if (r->r_flags & RF_WANTED) {
		r->r_flags &= ~RF_WANTED;
		wakeup(r->r_sharehead);
	}
	return 0;
}

extern "C" int rman_deactivate_resource(struct resource *r)
{
	struct rman *rm = r->r_rm;
	mtx_lock(rm->rm_mtx);
	int_rman_deactivate_resource(r);
	mtx_unlock(rm->rm_mtx);
	return 0;
}

// Either drops one sharer or returns the range to free space. The record r may be freed here, so a
// caller must treat its pointer as dead afterwards. An active resource is deactivated first, which
// also wakes its waiters.
static int int_rman_release_resource(struct rman *rm, struct resource *r)
{
	struct resource *s, *t;

	if (r->r_flags & RF_ACTIVE)
		int_rman_deactivate_resource(r);

	if (r->r_sharehead != nullptr) {
		LIST_REMOVE(r, r_sharelink);
		// A share list holds at least two entries while it exists, so one sharer is left after the
		// removal.
		s = LIST_FIRST(r->r_sharehead);
		// If r was the entry standing in rm_list, the remaining sharer takes over its mark and its
		// exact place, so the range stays covered and sorted.
		if (r->r_flags & RF_FIRSTSHARE) {
			s->r_flags |= RF_FIRSTSHARE;
			TAILQ_INSERT_BEFORE(r, s, r_link);
			TAILQ_REMOVE(&rm->rm_list, r, r_link);
		}
		// With a single holder left, the share list is dissolved and the region becomes an
		// ordinary unshared one.
		if (LIST_NEXT(s, r_sharelink) == nullptr) {
			free(s->r_sharehead, M_RMAN);
			s->r_sharehead = nullptr;
			s->r_flags &= ~RF_FIRSTSHARE;
		}
		free(r, M_RMAN);
		return 0;
	}

	s = TAILQ_PREV(r, resource_head, r_link);
	t = TAILQ_NEXT(r, r_link);
	// A neighbour is joined only if it is free and touches r exactly, as managed regions may have
	// gaps between them. Releasing [10, 19] between free [0, 9] and [20, 29] leaves one region [0,
	// 29].
	bool lower = s != nullptr && (s->r_flags & RF_ALLOCATED) == 0 &&
		     s->r_end + 1 == r->r_start;
	bool upper = t != nullptr && (t->r_flags & RF_ALLOCATED) == 0 &&
		     r->r_end + 1 == t->r_start;
	if (lower && upper) {
		s->r_end = t->r_end;
		TAILQ_REMOVE(&rm->rm_list, r, r_link);
		TAILQ_REMOVE(&rm->rm_list, t, r_link);
		free(t, M_RMAN);
	} else if (lower) {
		s->r_end = r->r_end;
		TAILQ_REMOVE(&rm->rm_list, r, r_link);
	} else if (upper) {
		t->r_start = r->r_start;
		TAILQ_REMOVE(&rm->rm_list, r, r_link);
	} else {
		r->r_flags &= ~RF_ALLOCATED;
		r->r_dev = nullptr; // a free region has no owner
		return 0;
	}
	free(r, M_RMAN);
	return 0;
}

extern "C" int rman_release_resource(struct resource *r)
{
	// The manager is fetched beforehand because r may be gone when the unlock needs it.
	struct rman *rm = r->r_rm;
	mtx_lock(rm->rm_mtx);
	int rv = int_rman_release_resource(rm, r);
	mtx_unlock(rm->rm_mtx);
	return rv;
}

// Finds the smallest i with size <= 2^i, so 4 gives 2, 5 gives 3, and both 0 and 1 give 0.
extern "C" uint32_t rman_make_alignment_flags(uint32_t size)
{
	int i;
	for (i = 0; i < 32 && size > (1u << i); i++)
		;
	return RF_ALIGNMENT_LOG2((uint32_t)i);
}

extern "C" u_long rman_get_start(struct resource *r) { return r->r_start; }
extern "C" u_long rman_get_end(struct resource *r) { return r->r_end; }
extern "C" u_long rman_get_size(struct resource *r)
{
	// Both ends are inclusive: [0x60, 0x67] has size 8.
	return r->r_end - r->r_start + 1;
}
extern "C" u_int rman_get_flags(struct resource *r) { return r->r_flags; }
extern "C" void *rman_get_virtual(struct resource *r) { return r->r_virtual; }
extern "C" void rman_set_virtual(struct resource *r, void *v)
{
	r->r_virtual = v;
}
extern "C" bus_space_tag_t rman_get_bustag(struct resource *r)
{
	return r->r_bustag;
}
extern "C" void rman_set_bustag(struct resource *r, bus_space_tag_t t)
{
	r->r_bustag = t;
}
extern "C" bus_space_handle_t rman_get_bushandle(struct resource *r)
{
	return r->r_bushandle;
}
extern "C" void rman_set_bushandle(struct resource *r, bus_space_handle_t h)
{
	r->r_bushandle = h;
}
extern "C" int rman_get_rid(struct resource *r) { return r->r_rid; }
extern "C" void rman_set_rid(struct resource *r, int rid) { r->r_rid = rid; }
extern "C" device_t rman_get_device(struct resource *r) { return r->r_dev; }
extern "C" void rman_set_device(struct resource *r, device_t dev)
{
	r->r_dev = dev;
}
// This and rman_set_end change the record alone: it is not moved in the region list, and
// neighbours are not adjusted.
extern "C" void rman_set_start(struct resource *r, u_long start)
{
	r->r_start = start;
}
extern "C" void rman_set_end(struct resource *r, u_long end)
{
	r->r_end = end;
}

// hw.bus.rman: generation, manager index, region index or -1.
static int sysctl_rman(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2;
	int rman_idx, res_idx;
	struct rman *rm;
	struct resource *res;
	struct u_rman urm;
	struct u_resource ures;
	int error;

	if (namelen != 3)
		return EINVAL;
	// A caller holding an outdated device tree generation is turned away, since its indices may no
	// longer name the same entries.
	if (bus_data_generation_check(name[0]))
		return EINVAL;
	rman_idx = name[1];
	res_idx = name[2];

	if (!rman_head_ready)
		return ENOENT;
	mtx_lock(&rman_mtx);
	TAILQ_FOREACH(rm, &rman_head, rm_link) {
		if (rman_idx-- == 0)
			break;
	}
	mtx_unlock(&rman_mtx);
	if (rm == nullptr)
		return ENOENT;

	// Index -1 asks for the manager itself; other values count through its regions from 0.
	if (res_idx == -1) {
		// The structure is copied out whole, so it is zeroed first to keep stale kernel memory out
		// of padding and unused text bytes.
		memset(&urm, 0, sizeof(urm));
		urm.rm_handle = (uintptr_t)rm;
		strlcpy(urm.rm_descr, rm->rm_descr != nullptr ? rm->rm_descr : "",
			RM_TEXTLEN);
		urm.rm_start = rm->rm_start;
		urm.rm_size = rm->rm_end - rm->rm_start + 1;
		urm.rm_type = rm->rm_type;
		return SYSCTL_OUT(req, &urm, sizeof(urm));
	}

	mtx_lock(rm->rm_mtx);
	// Only rm_list is walked, so a shared range shows up once, through its first sharer.
	TAILQ_FOREACH(res, &rm->rm_list, r_link) {
		if (res_idx-- == 0) {
			memset(&ures, 0, sizeof(ures));
			ures.r_handle = (uintptr_t)res;
			ures.r_parent = (uintptr_t)res->r_rm;
			ures.r_device = (uintptr_t)res->r_dev;
			if (res->r_dev != nullptr) {
				if (device_get_name(res->r_dev) != nullptr)
					snprintf(ures.r_devname, RM_TEXTLEN,
						 "%s%d",
						 device_get_name(res->r_dev),
						 device_get_unit(res->r_dev));
				else
					strlcpy(ures.r_devname, "nomatch",
						RM_TEXTLEN);
			}
			ures.r_start = res->r_start;
			ures.r_size = res->r_end - res->r_start + 1;
			ures.r_flags = res->r_flags;
			// The entry is already copied into ures, so the mutex can be dropped before the copy
			// to the caller, which may sleep.
			mtx_unlock(rm->rm_mtx);
			error = SYSCTL_OUT(req, &ures, sizeof(ures));
			return error;
		}
	}
	mtx_unlock(rm->rm_mtx);
	return ENOENT;
}

SYSCTL_DECL(_hw_bus);
SYSCTL_NODE(_hw_bus, OID_AUTO, rman, CTLFLAG_RD, sysctl_rman,
	    "kernel resource manager");
