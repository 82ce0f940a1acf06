// Soft-update records: the type table against a second transcription, the
// table sizes, the work lists' order and misuse panics, and the lookups'
// create, find and lost-race paths, each step checked by the record
// invariants.

#include "softdep_check.h"
#include "fakes.h"
#include "kern_fixture.h"

#include <string>

#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"

namespace {

struct Softdep : ::testing::Test {
	struct mount mp {};
	struct ufs_mount ump {};
	struct ufs_superblock *fs = reinterpret_cast<struct ufs_superblock *>(fs_space);
	alignas(8) char fs_space[64] = {};
	struct ufs_inode dir {};
	struct vnode dvp {};
	struct buf bp {};
	u_long saved_vnodes = 0;

	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		if (!mtx_initialized(&lk))
			mtx_init(&lk, "Softdep Lock", nullptr, MTX_DEF);
		saved_vnodes = desiredvnodes;
		desiredvnodes = 100;
		softdep_initialize();
		mp.mnt_data = &ump;
		ump.um_superblock = fs;
		LIST_INIT(&ump.um_sd_pending);
		dir.i_inum = 2;
		dvp.v_data = &dir;
		dvp.v_mount = &mp;
		LIST_INIT(&bp.b_dep);
	}
	void TearDown() override
	{
		if (mtx_owned(&lk))
			mtx_unlock(&lk);
		panicstr = nullptr;
		softdep_uninitialize(); // panics unless every chain is empty again
		desiredvnodes = saved_vnodes;
		kfix::leave();
	}
	void check(std::vector<struct worklist *> extra = {})
	{
		softdep_check::records(&mp, {&bp}, extra);
	}
	struct freefrag *item()
	{
		auto f = (struct freefrag *)malloc(sizeof(struct freefrag), memtype[D_FREEFRAG], M_WAITOK | M_ZERO);
		workitem_alloc(&f->ffr_list, D_FREEFRAG, &mp);
		return f;
	}
	void drop_pagedep(struct pagedep *p)
	{
		if (p->pgd_list.item_state & SD_ON_WORKLIST)
			worklist_remove(&p->pgd_list);
		LIST_REMOVE(p, pgd_hash_link);
		workitem_free(&p->pgd_list, D_PAGEDEP);
	}
	void drop_inodedep(struct inodedep *p)
	{
		LIST_REMOVE(p, ind_hash_link);
		num_inodedep--;
		workitem_free(&p->ind_list, D_INODEDEP);
	}
};

u_long largest_pow2_at_most(u_long n)
{
	u_long p = 1;
	while (p * 2 <= n)
		p *= 2;
	return p;
}

TEST_F(Softdep, TypeNamesAndTableSizes)
{
	// Typed apart from the allocator table it checks.
	const char *names[] = {"pagedep",   "inodedep", "newblk", "bmsafemap", "allocdirect",
			       "indirdep",  "allocindir", "freefrag", "freeblks", "freefile",
			       "diradd",    "mkdir",     "dirrem", "newdirblk"};
	for (int t = 0; t <= D_LAST; t++)
		EXPECT_STREQ(softdep_type_name(t), names[t]) << t;
	EXPECT_STREQ(softdep_type_name(14), "???");
	EXPECT_STREQ(softdep_type_name(-1), "???");
	EXPECT_EQ(pagedep_hash + 1, largest_pow2_at_most(100 / 5));
	EXPECT_EQ(inodedep_hash + 1, largest_pow2_at_most(100));
	EXPECT_EQ(newblk_hash + 1, 64u);
	EXPECT_EQ(max_softdeps, 400);
}

TEST_F(Softdep, PendingListIsFifoAndCountsRecords)
{
	struct freefrag *a = item(), *b = item(), *c = item();
	EXPECT_EQ(ump.um_sd_dep_count, 3u);
	EXPECT_EQ(ump.um_sd_dep_total, 3u);
	mtx_lock(&lk);
	add_to_worklist(&a->ffr_list);
	check({&b->ffr_list, &c->ffr_list});
	add_to_worklist(&b->ffr_list);
	check({&c->ffr_list});
	add_to_worklist(&c->ffr_list);
	check();
	struct worklist *wk = LIST_FIRST(&ump.um_sd_pending);
	for (struct freefrag *f : {a, b, c}) {
		EXPECT_EQ(wk, &f->ffr_list);
		wk = LIST_NEXT(wk, item_link);
	}
	// The consumer of the pending list keeps its count and tail itself.
	for (struct freefrag *f : {a, b, c}) {
		worklist_remove(&f->ffr_list);
		ump.um_sd_pending_count--;
		workitem_free(&f->ffr_list, D_FREEFRAG);
	}
	EXPECT_EQ(ump.um_sd_dep_count, 0u);
	EXPECT_EQ(ump.um_sd_dep_total, 3u);
	check();
	mtx_unlock(&lk);
}

TEST_F(Softdep, MisusePanics)
{
	struct freefrag *f = item();
	struct workhead other;
	LIST_INIT(&other);
	struct Case {
		const char *msg;
		void (*setup)(struct worklist *, struct workhead *);
		void (*misuse)(struct worklist *, struct workhead *);
	} cases[] = {
	    {"add_to_worklist: already on list", [](auto wk, auto h) { worklist_insert(h, wk); },
	     [](auto wk, auto) { add_to_worklist(wk); }},
	    {"worklist_insert: already on list", [](auto wk, auto h) { worklist_insert(h, wk); },
	     [](auto wk, auto h) { worklist_insert(h, wk); }},
	    {"worklist_remove: not on list", nullptr, [](auto wk, auto) { worklist_remove(wk); }},
	    {"workitem_free: still on list", [](auto wk, auto h) { worklist_insert(h, wk); },
	     [](auto wk, auto) { workitem_free(wk, D_FREEFRAG); }},
	    {"workitem_free: type mismatch", nullptr,
	     [](auto wk, auto) { workitem_free(wk, D_FREEFILE); }},
	};
	mtx_lock(&lk);
	for (const Case &c : cases) {
		if (c.setup)
			c.setup(&f->ffr_list, &other);
		try {
			c.misuse(&f->ffr_list, &other);
			ADD_FAILURE() << "no panic: " << c.msg;
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), c.msg);
		}
		panicstr = nullptr;
		if (f->ffr_list.item_state & SD_ON_WORKLIST)
			worklist_remove(&f->ffr_list);
		EXPECT_TRUE(LIST_EMPTY(&other)) << c.msg;
		EXPECT_EQ(ump.um_sd_dep_count, 1u) << c.msg;
	}
	workitem_free(&f->ffr_list, D_FREEFRAG);
	mtx_unlock(&lk);
}

TEST_F(Softdep, PagedepCreateFindAndAttach)
{
	mtx_lock(&lk);
	struct pagedep *p, *q;
	EXPECT_EQ(pagedep_lookup(&dvp, 3, 0, &p), 0);
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(pagedep_lookup(&dvp, 3, SD_LOOKUP_CREATE, &p), 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->pgd_dir_ino, 2u);
	EXPECT_EQ(p->pgd_lbn, 3);
	check();
	// Found but on no buffer: the caller is told to attach it.
	EXPECT_EQ(pagedep_lookup(&dvp, 3, SD_LOOKUP_CREATE, &q), 0);
	EXPECT_EQ(q, p);
	EXPECT_EQ(pagedep_lookup(&dvp, 3, 0, &q), 1);
	worklist_insert(buf_deps(&bp), &p->pgd_list);
	EXPECT_EQ(pagedep_lookup(&dvp, 3, SD_LOOKUP_CREATE, &q), 1);
	EXPECT_EQ(q, p);
	// Another block, and the same block of another directory, differ.
	struct pagedep *r, *s;
	EXPECT_EQ(pagedep_lookup(&dvp, 3 + (1LL << 32), SD_LOOKUP_CREATE, &r), 0);
	dir.i_inum = 3;
	EXPECT_EQ(pagedep_lookup(&dvp, 3, SD_LOOKUP_CREATE, &s), 0);
	EXPECT_NE(r, p);
	EXPECT_NE(s, p);
	EXPECT_NE(s, r);
	check();
	EXPECT_EQ(ump.um_sd_dep_count, 3u);
	for (struct pagedep *x : {p, r, s})
		drop_pagedep(x);
	check();
	mtx_unlock(&lk);
}

TEST_F(Softdep, NewInodedepNeedsNoRollback)
{
	mtx_lock(&lk);
	struct inodedep *p, *q;
	long before = num_inodedep;
	EXPECT_EQ(inodedep_lookup(&mp, 7, 0, &p), 0);
	EXPECT_EQ(inodedep_lookup(&mp, 7, SD_LOOKUP_CREATE, &p), 0);
	EXPECT_EQ(p->ind_list.item_state, SD_ALL_DONE);
	EXPECT_EQ(p->ind_saved_size, -1);
	EXPECT_EQ(p->ind_saved_ext_size, -1);
	EXPECT_EQ(p->ind_saved_inode, nullptr);
	EXPECT_EQ(p->ind_bitmap_buf, nullptr);
	EXPECT_EQ(p->ind_link_delta, 0);
	EXPECT_TRUE(TAILQ_EMPTY(&p->ind_new_blk_updates));
	EXPECT_EQ(num_inodedep, before + 1);
	EXPECT_EQ(inodedep_lookup(&mp, 7, SD_LOOKUP_CREATE, &q), 1);
	EXPECT_EQ(q, p);
	check();
	drop_inodedep(p);
	mtx_unlock(&lk);
}

TEST_F(Softdep, NewblkHasNoHeaderCount)
{
	mtx_lock(&lk);
	struct newblk *n, *m;
	EXPECT_EQ(newblk_lookup(fs, 96, 0, &n), 0);
	EXPECT_EQ(newblk_lookup(fs, 96, SD_LOOKUP_CREATE, &n), 0);
	EXPECT_EQ(n->nbk_state, 0u);
	EXPECT_EQ(n->nbk_blkno, 96);
	EXPECT_EQ(newblk_lookup(fs, 96, SD_LOOKUP_CREATE, &m), 1);
	EXPECT_EQ(m, n);
	EXPECT_EQ(ump.um_sd_dep_count, 0u);
	LIST_REMOVE(n, nbk_hash_link);
	free(n, memtype[D_NEWBLK]);
	mtx_unlock(&lk);
}

// The record appears while the creator has lk dropped for its allocation:
// the creator frees its own and hands back the winner's.
Softdep *racer;
TEST_F(Softdep, LostCreateRaceLeavesOneRecord)
{
	racer = this;
	struct Case {
		const char *what;
		void (*win)();    // run inside the loser's allocation
		int (*lose)();    // the loser's lookup, answers its return
		uint32_t counted; // records the mount counts afterwards
	};
	static void *winner;
	Case cases[] = {
	    {"pagedep",
	     [] {
		     mtx_lock(&lk);
		     pagedep_lookup(&racer->dvp, 0, SD_LOOKUP_CREATE, (struct pagedep **)&winner);
		     worklist_insert(buf_deps(&racer->bp), &((struct pagedep *)winner)->pgd_list);
		     mtx_unlock(&lk);
	     },
	     [] {
		     struct pagedep *p;
		     int r = pagedep_lookup(&racer->dvp, 0, SD_LOOKUP_CREATE, &p);
		     EXPECT_EQ(p, winner);
		     return r;
	     },
	     1},
	    {"inodedep",
	     [] {
		     mtx_lock(&lk);
		     inodedep_lookup(&racer->mp, 9, SD_LOOKUP_CREATE, (struct inodedep **)&winner);
		     mtx_unlock(&lk);
	     },
	     [] {
		     struct inodedep *p;
		     int r = inodedep_lookup(&racer->mp, 9, SD_LOOKUP_CREATE, &p);
		     EXPECT_EQ(p, winner);
		     return r;
	     },
	     2},
	    {"newblk",
	     [] {
		     mtx_lock(&lk);
		     newblk_lookup(racer->fs, 40, SD_LOOKUP_CREATE, (struct newblk **)&winner);
		     mtx_unlock(&lk);
	     },
	     [] {
		     struct newblk *p;
		     int r = newblk_lookup(racer->fs, 40, SD_LOOKUP_CREATE, &p);
		     EXPECT_EQ(p, winner);
		     return r;
	     },
	     2},
	};
	static void (*win)();
	for (const Case &c : cases) {
		win = c.win;
		fake::malloc_hook = [](unsigned long) { win(); };
		int frees = fake::free_calls;
		mtx_lock(&lk);
		EXPECT_EQ(c.lose(), 1) << c.what;
		EXPECT_EQ(fake::free_calls, frees + 1) << c.what;
		EXPECT_EQ(ump.um_sd_dep_count, c.counted) << c.what;
		check();
		mtx_unlock(&lk);
	}
	mtx_lock(&lk);
	struct pagedep *p;
	struct inodedep *i;
	struct newblk *n;
	ASSERT_EQ(pagedep_lookup(&dvp, 0, 0, &p), 1);
	drop_pagedep(p);
	ASSERT_EQ(inodedep_lookup(&mp, 9, 0, &i), 1);
	drop_inodedep(i);
	ASSERT_EQ(newblk_lookup(fs, 40, 0, &n), 1);
	LIST_REMOVE(n, nbk_hash_link);
	free(n, memtype[D_NEWBLK]);
	mtx_unlock(&lk);
}

TEST_F(Softdep, BmsafemapOnePerBuffer)
{
	mtx_lock(&lk);
	struct freefrag *f = item();
	worklist_insert(buf_deps(&bp), &f->ffr_list);
	struct bmsafemap *b = bmsafemap_lookup(&mp, &bp);
	EXPECT_EQ(b->bms_buf, &bp);
	EXPECT_EQ(LIST_FIRST(buf_deps(&bp)), &b->bms_list);
	EXPECT_EQ(bmsafemap_lookup(&mp, &bp), b);
	check();
	EXPECT_EQ(ump.um_sd_dep_count, 2u);
	worklist_remove(&b->bms_list);
	workitem_free(&b->bms_list, D_BMSAFEMAP);
	worklist_remove(&f->ffr_list);
	workitem_free(&f->ffr_list, D_FREEFRAG);
	mtx_unlock(&lk);
}

TEST_F(Softdep, ErrorIsReportedAndIgnored)
{
	softdep_error("handle_workitem_freefrag", 5);
	EXPECT_NE(fake::console.find("handle_workitem_freefrag: got error 5 while accessing filesystem\n"),
		  std::string::npos);
}

} // namespace
