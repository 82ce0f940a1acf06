// The kernel's data-structure libraries inside the real kernel: its
// allocator, its mutexes and its clock, with sizes that fit the early
// memory arena.

#include "libibitmap/ibitmap.h"
#include "sys/bit_vector.h"
#include "sys/blist.h"
#include "sys/errno.h"
#include "sys/hbtree.h"
#include "sys/index_bucket.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/ratelimit.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/unr.h"
#include "i386/include/clock.h"
#include "i386/include/md_var.h"
#include "i386/include/specialreg.h"

KTEST(ibitmap_alloc_free_pool)
{
	struct ibitmap *g = ibitmap_create(32768, 10);
	struct ibitmap *m = ibitmap_create(16384, 0);
	KT_REQUIRE(g != nullptr && m != nullptr);
	for (int i = 10; i < 2000; i++)
		KT_CHECK_EQ(ibitmap_alloc_index(g), i);
	KT_CHECK_EQ(ibitmap_free_index(g, 1500), 0);
	KT_CHECK_EQ(ibitmap_alloc_index(g), 1500);
	KT_CHECK_EQ(ibitmap_reserve(g, 16384, 32767), 0);
	int idx = -1;
	KT_CHECK_EQ(ibitmap_alloc_index_from_pool(m, g, 1, &idx), 0);
	KT_CHECK_EQ(idx, 2000);  // pool 1 is full, pool 0 wraps in
	KT_CHECK_EQ(g->count, 1991);
	ibitmap_free(m);
	ibitmap_free(g);
}

namespace {
struct krec {
	struct hbt_node node;
	int key;
};

int kcmp(const void *a, const struct hbt_node *n)
{
	int ka = ((const krec *)a)->key, kn = ((const krec *)n)->key;
	return ka < kn ? -1 : ka > kn;
}
} // namespace

KTEST(hbtree_insert_delete_iterate)
{
	static krec recs[200];
	struct hbt_node *root = nullptr;
	// Keys 0..199 in a scrambled order.
	for (int i = 0; i < 200; i++) {
		recs[i].key = (i * 37) % 200;
		recs[i].node.hbt_left = recs[i].node.hbt_right = 0;
		KT_CHECK_EQ(hbt_insert(&root, &recs[i].node, kcmp), 1);
	}
	KT_CHECK(hbt_validate(root) <= 10);
	for (int i = 0; i < 200; i += 3)
		hbt_delete(&root, &recs[i].node, kcmp);
	int prev = -1, n = 0;
	for (struct hbt_node *p = hbt_iterate_next(root, nullptr); p != nullptr;
	     p = hbt_iterate_next(root, p), n++) {
		KT_CHECK(((krec *)p)->key > prev);
		prev = ((krec *)p)->key;
	}
	KT_CHECK_EQ(n, 200 - 67);
	hbt_validate(root);
}

KTEST(bit_vector_grow_and_scan)
{
	struct bit_vector *bv = bit_vector_init(0);
	for (u_int i = 0; i < 70; i++)
		KT_CHECK_EQ(bit_vector_set(&bv, i), 0);
	KT_CHECK_EQ(bv->length, 12u);
	KT_CHECK_EQ(bit_vector_ffr(bv), 70u);
	bit_vector_reset(&bv, 33);
	KT_CHECK_EQ(bit_vector_ffr(bv), 33u);
	bit_vector_reset_all(&bv);
	KT_CHECK(bit_vector_isclear(bv));
	bit_vector_free(bv);
}

KTEST(blist_alloc_free_resize)
{
	blist_t bl = blist_create(10000);
	KT_REQUIRE(bl != nullptr);
	KT_CHECK_EQ(blist_alloc(bl, 1), SWAPBLK_NONE);
	blist_free(bl, 0, 10000);
	KT_CHECK_EQ(blist_alloc(bl, 32), 0);
	KT_CHECK_EQ(blist_alloc(bl, 5), 32);
	KT_CHECK_EQ(blist_fill(bl, 30, 10), 3);
	blist_resize(&bl, 20000, 1);
	KT_CHECK_EQ(bl->bl_free, 20000 - 40);
	KT_CHECK_EQ(blist_alloc(bl, 2), 40);
	blist_destroy(bl);
}

KTEST(unr_with_the_global_mutex)
{
	KT_REQUIRE(mtx_initialized(&unitmtx));
	KT_CHECK_STREQ(mtx_name(&unitmtx), "unit# allocation");
	struct unrhdr *uh = new_unrhdr(100, 399, nullptr);
	for (int i = 0; i < 300; i++)
		KT_CHECK_EQ(alloc_unr(uh), 100 + i);
	KT_CHECK_EQ(alloc_unr(uh), -1);
	for (u_int u = 100; u < 400; u += 2)
		free_unr(uh, u);
	KT_CHECK(uh->alloc <= 8);
	for (int u = 100; u < 400; u += 2)
		KT_CHECK_EQ(alloc_unr(uh), u);
	for (u_int u = 100; u < 400; u++)
		free_unr(uh, u);
	KT_CHECK_EQ(uh->alloc, 0u);
	KT_CHECK_EQ(uh->last, 300u);
	KT_CHECK(mtx_unowned(&unitmtx));
	delete_unrhdr(uh);
}

KTEST(index_bucket_lowest_free)
{
	struct index_bucket *b = index_bucket_init(1025, 100);
	KT_REQUIRE(b != nullptr);
	for (uint32_t i = 1025; i < 1125; i++)
		KT_CHECK_EQ(index_bucket_get(b), i);
	KT_CHECK_EQ(index_bucket_get(b), 0);
	KT_CHECK_EQ(index_bucket_return(b, 1090), 0);
	KT_CHECK_EQ(index_bucket_return(b, 1090), ENOENT);
	KT_CHECK_EQ(index_bucket_get(b), 1090);
	index_bucket_destroy(b);
}

KTEST(throttle_on_uptime)
{
	static struct qvt_ratelimit_throttle st = QVT_RATELIMIT_THROTTLE_INITIALIZER;
	KT_CHECK_EQ(qvt_ratelimit_throttle_allows(&st), 1);
	KT_CHECK_EQ(qvt_ratelimit_throttle_allows(&st), 0);
	KT_CHECK(st.last.tv_sec >= 1);
}

// The uptime clock against the RTC: monotonic, and one RTC second (from
// one change of its seconds register to the next) reads as about one
// second. Without a TSC the clock loses whole 55 ms periods when the
// emulator stalls for that long, so it may read short there.
KTEST(uptime_follows_the_rtc)
{
	struct timeval a, b = {0, 0};
	microuptime(&a);
	KT_CHECK(a.tv_sec >= 1);
	KT_CHECK(a.tv_usec >= 0 && a.tv_usec < 1000000);

	int sec = rtcin(RTC_SEC);
	u_int spins = 0;
	struct timeval prev = a;
	bool monotonic = true;
	// Wait for a change to line up with a second, then for the next.
	int changes = 0;
	while (changes < 2 && spins++ < 50000000) {
		int s = rtcin(RTC_SEC);
		struct timeval now;
		microuptime(&now);
		if (now.tv_sec < prev.tv_sec ||
		    (now.tv_sec == prev.tv_sec && now.tv_usec < prev.tv_usec))
			monotonic = false;
		prev = now;
		if (s != sec) {
			sec = s;
			if (++changes == 1)
				a = now;
			else
				b = now;
		}
	}
	KT_CHECK(monotonic);
	KT_REQUIRE(changes == 2);
	int64_t us = ((int64_t)b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
	bool tsc = (cpu_feature & CPUID_TSC) != 0;
	// The length holds on instruction-count time (the clock boots); off it
	// a loaded host stretches or squeezes what the guest sees.
	bool exact = ktest_getenv("ktest.icount") != nullptr;
	if (exact && (us < (tsc ? 800000 : 500000) || us > 1250000)) {
		printf("  one RTC second read as %lld us (%s)\n", (long long)us,
		       tsc ? "TSC" : "i8254");
		KT_CHECK(false);
	}
	// The precise form never runs behind an earlier reading (the cheap
	// get* form may, by up to a tick).
	struct timeval c;
	microuptime(&c);
	KT_CHECK(c.tv_sec > b.tv_sec || (c.tv_sec == b.tv_sec && c.tv_usec >= b.tv_usec));
}
