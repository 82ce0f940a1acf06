// Unit numbers. The set is: `first` allocated units, then the item list,
// then `last` free units. Every change is followed by a tidy-up that keeps
// the list minimal: no empty items, no two neighbouring runs of one kind, no
// allocated run at the head or free run at the tail, full or empty bitmaps
// turned back into runs, and clusters of short items packed into bitmaps.

#include "sys/unr.h"
#include "sys/mutex.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_UNIT, "Unitno", "unit number allocation");

extern "C" {
struct mtx unitmtx;
}
MTX_SYSINIT(unit, &unitmtx, "unit# allocation", MTX_DEF);

// C linkage throughout, internal to this file.
extern "C" {

static bool is_bitmap(const struct unrhdr *uh, const struct unr *up)
{
	return up->ptr != uh && up->ptr != nullptr;
}

static bool bit_test(const struct unrb *ub, u_int k)
{
	return (ub->map[k / 8] >> (k % 8)) & 1;
}

static void bit_set(struct unrb *ub, u_int k) { ub->map[k / 8] |= (u_char)(1u << (k % 8)); }

static void bit_clear(struct unrb *ub, u_int k)
{
	ub->map[k / 8] &= (u_char)~(1u << (k % 8));
}

static void delete_unr(struct unrhdr *uh, void *ptr)
{
	KASSERT(uh->alloc > 0, ("delete_unr: record count underflow"));
	uh->alloc--;
	free(ptr, M_UNIT);
}

// One of the records free_unr allocated before taking the lock.
static struct unr *take_spare(struct unrhdr *uh, struct unr **p1, struct unr **p2)
{
	struct unr **pp = *p1 != nullptr ? p1 : p2;
	struct unr *up = *pp;
	KASSERT(up != nullptr, ("free_unr: out of spare records"));
	*pp = nullptr;
	uh->alloc++;
	return up;
}

// Pack the best cluster of short items into one bitmap when that saves at
// least two records. Returns whether it changed anything.
static bool optimize_unr(struct unrhdr *uh)
{
	struct unr *best = nullptr;
	u_int bestcnt = 0;
	struct unr *us;
	TAILQ_FOREACH(us, &uh->head, list) {
		if (us->len >= UNR_NBITS)
			continue;
		u_int n = 0, l = 0;
		for (struct unr *uf = us; uf != nullptr && l + uf->len <= UNR_NBITS;
		     uf = TAILQ_NEXT(uf, list)) {
			n += is_bitmap(uh, uf) ? 2 : 1;
			l += uf->len;
		}
		if (n > bestcnt) {
			best = us;
			bestcnt = n;
		}
	}
	if (bestcnt < 3)
		return false;

	// Build the bitmap aside: one of the absorbed records becomes its
	// home, so nothing is allocated here.
	struct unrb tmp;
	bzero(&tmp, sizeof(tmp));
	u_int total = 0;
	void *home = nullptr;
	struct unr *uf = best;
	while (uf != nullptr && total + uf->len <= UNR_NBITS) {
		struct unr *next = TAILQ_NEXT(uf, list);
		if (uf->ptr == uh) {
			for (u_int k = 0; k < uf->len; k++)
				bit_set(&tmp, total + k);
		} else if (uf->ptr != nullptr) {
			struct unrb *ub = (struct unrb *)uf->ptr;
			for (u_int k = 0; k < uf->len; k++)
				if (bit_test(ub, k))
					bit_set(&tmp, total + k);
			if (home == nullptr)
				home = ub;
			else
				delete_unr(uh, ub);
		}
		total += uf->len;
		if (uf != best) {
			TAILQ_REMOVE(&uh->head, uf, list);
			if (home == nullptr)
				home = uf;
			else
				delete_unr(uh, uf);
		}
		uf = next;
	}
	for (u_int k = 0; k < total; k++)
		tmp.busy += bit_test(&tmp, k);
	KASSERT(home != nullptr, ("optimize_unr: no record to reuse"));
	bcopy(&tmp, home, sizeof(tmp));
	best->ptr = home;
	best->len = total;
	return true;
}

// Tidy the list after item upp changed.
static void collapse_unr(struct unrhdr *uh, struct unr *upp)
{
	if (is_bitmap(uh, upp)) {
		struct unrb *ub = (struct unrb *)upp->ptr;
		if (ub->busy == upp->len) {
			delete_unr(uh, ub);
			upp->ptr = uh;
		} else if (ub->busy == 0) {
			delete_unr(uh, ub);
			upp->ptr = nullptr;
		}
	}

	if (upp->len == 0) {
		struct unr *up = TAILQ_PREV(upp, unrhd, list);
		if (up == nullptr)
			up = TAILQ_NEXT(upp, list);
		TAILQ_REMOVE(&uh->head, upp, list);
		delete_unr(uh, upp);
		upp = up;
	}

	if (upp != nullptr && !is_bitmap(uh, upp)) {
		struct unr *up = TAILQ_PREV(upp, unrhd, list);
		if (up != nullptr && up->ptr == upp->ptr) {
			up->len += upp->len;
			TAILQ_REMOVE(&uh->head, upp, list);
			delete_unr(uh, upp);
			upp = up;
		}
		up = TAILQ_NEXT(upp, list);
		if (up != nullptr && up->ptr == upp->ptr) {
			upp->len += up->len;
			TAILQ_REMOVE(&uh->head, up, list);
			delete_unr(uh, up);
		}
	}

	struct unr *up = TAILQ_FIRST(&uh->head);
	if (up != nullptr && up->ptr == uh) {
		uh->first += up->len;
		TAILQ_REMOVE(&uh->head, up, list);
		delete_unr(uh, up);
	}
	up = TAILQ_LAST(&uh->head, unrhd);
	if (up != nullptr && up->ptr == nullptr) {
		uh->last += up->len;
		TAILQ_REMOVE(&uh->head, up, list);
		delete_unr(uh, up);
	}

	while (optimize_unr(uh))
		;
}

static void free_unrl(struct unrhdr *uh, u_int item, struct unr **p1, struct unr **p2)
{
	u_int i = item - uh->low;

	if (TAILQ_EMPTY(&uh->head) && i + 1 == uh->first) {
		uh->first--;
		uh->last++;
		uh->busy--;
		return;
	}

	if (i < uh->first) {
		// Split the allocated prefix: i..first-1 becomes a run.
		struct unr *up = take_spare(uh, p1, p2);
		up->len = uh->first - i;
		up->ptr = uh;
		TAILQ_INSERT_HEAD(&uh->head, up, list);
		uh->first = i;
	}

	i -= uh->first;
	struct unr *up;
	TAILQ_FOREACH(up, &uh->head, list) {
		if (i < up->len)
			break;
		i -= up->len;
	}
	// A unit that is already free is a caller bug: stop here rather than
	// corrupt the counts or walk off the list.
	if (up == nullptr || up->ptr == nullptr)
		panic("free_unr: unit %u is not allocated", item);

	if (is_bitmap(uh, up)) {
		struct unrb *ub = (struct unrb *)up->ptr;
		if (!bit_test(ub, i))
			panic("free_unr: unit %u is not allocated", item);
		bit_clear(ub, i);
		ub->busy--;
		uh->busy--;
		collapse_unr(uh, up);
		return;
	}

	uh->busy--;
	if (up->len == 1) {
		up->ptr = nullptr;
		collapse_unr(uh, up);
		return;
	}
	struct unr *prev = TAILQ_PREV(up, unrhd, list);
	struct unr *next = TAILQ_NEXT(up, list);
	if (i == 0 && prev != nullptr && prev->ptr == nullptr) {
		prev->len++;
		up->len--;
		collapse_unr(uh, up);
		return;
	}
	if (i == up->len - 1 && next != nullptr && next->ptr == nullptr) {
		next->len++;
		up->len--;
		collapse_unr(uh, up);
		return;
	}

	struct unr *freed = take_spare(uh, p1, p2);
	freed->len = 1;
	freed->ptr = nullptr;
	if (i == 0) {
		TAILQ_INSERT_BEFORE(up, freed, list);
		up->len--;
	} else if (i == up->len - 1) {
		TAILQ_INSERT_AFTER(&uh->head, up, freed, list);
		up->len--;
	} else {
		struct unr *tail = take_spare(uh, p1, p2);
		tail->len = up->len - i - 1;
		tail->ptr = uh;
		up->len = i;
		TAILQ_INSERT_AFTER(&uh->head, up, freed, list);
		TAILQ_INSERT_AFTER(&uh->head, freed, tail, list);
	}
	collapse_unr(uh, freed);
}

} // extern "C"

extern "C" struct unrhdr *new_unrhdr(int low, int high, struct mtx *mutex)
{
	// Units come back as int with -1 for "none": the range must be
	// non-negative.
	if (low < 0 || high < low)
		panic("new_unrhdr: bad range %d..%d", low, high);
	struct unrhdr *uh = (struct unrhdr *)malloc(sizeof(*uh), M_UNIT,
						    M_WAITOK | M_ZERO);
	TAILQ_INIT(&uh->head);
	uh->mtx = mutex != nullptr ? mutex : &unitmtx;
	uh->low = low;
	uh->high = high;
	uh->first = 0;
	uh->last = (u_int)high - (u_int)low + 1;
	return uh;
}

extern "C" void delete_unrhdr(struct unrhdr *uh)
{
	// Whatever the caller left allocated goes with the header.
	struct unr *up;
	while ((up = TAILQ_FIRST(&uh->head)) != nullptr) {
		TAILQ_REMOVE(&uh->head, up, list);
		if (is_bitmap(uh, up))
			free(up->ptr, M_UNIT);
		free(up, M_UNIT);
	}
	free(uh, M_UNIT);
}

extern "C" int alloc_unrl(struct unrhdr *uh)
{
	mtx_assert(uh->mtx, MA_OWNED);
	u_int x = uh->low + uh->first;
	struct unr *up = TAILQ_FIRST(&uh->head);
	if (up == nullptr) {
		if (uh->last == 0)
			return -1;
		uh->first++;
		uh->last--;
		uh->busy++;
		return (int)x;
	}

	if (is_bitmap(uh, up)) {
		struct unrb *ub = (struct unrb *)up->ptr;
		u_int y = 0;
		while (y < up->len && ub->map[y / 8] == 0xff)
			y += 8;
		while (y < up->len && bit_test(ub, y))
			y++;
		KASSERT(y < up->len, ("alloc_unr: full bitmap at the head"));
		bit_set(ub, y);
		ub->busy++;
		x += y;
	} else {
		KASSERT(up->ptr == nullptr, ("alloc_unr: allocated run at the head"));
		uh->first++;
		up->len--;
	}
	uh->busy++;
	collapse_unr(uh, up);
	return (int)x;
}

extern "C" int alloc_unr(struct unrhdr *uh)
{
	mtx_lock(uh->mtx);
	int i = alloc_unrl(uh);
	mtx_unlock(uh->mtx);
	return i;
}

extern "C" void free_unr(struct unrhdr *uh, u_int item)
{
	if (item < uh->low || item > uh->high)
		panic("free_unr: unit %u outside %u..%u", item, uh->low, uh->high);
	// Allocate before locking: nothing may sleep under the mutex.
	struct unr *p1 = (struct unr *)malloc(sizeof(struct unr), M_UNIT,
					      M_WAITOK | M_ZERO);
	struct unr *p2 = (struct unr *)malloc(sizeof(struct unr), M_UNIT,
					      M_WAITOK | M_ZERO);
	mtx_lock(uh->mtx);
	free_unrl(uh, item, &p1, &p2);
	mtx_unlock(uh->mtx);
	if (p1 != nullptr)
		free(p1, M_UNIT);
	if (p2 != nullptr)
		free(p2, M_UNIT);
}
