// Soft-update records: the type table against a second transcription, the
// table sizes, the work lists' order and misuse panics, and the lookups'
// create, find and lost-race paths, each step checked by the record
// invariants.

#include <sanitizer/lsan_interface.h>
#include "softdep_check.h"
#include "fs_image_fixture.h"
#include "ufs_check.h"
#include "fakes.h"
#include "kern_fixture.h"

#include <functional>
#include <string>

#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ffs/fs.h"
#include "sys/proc.h"

namespace {

struct Softdep : ::testing::Test {
	struct mount mp {};
	struct ufs_mount ump {};
	struct ufs_superblock *fs = reinterpret_cast<struct ufs_superblock *>(fs_space);
	alignas(8) char fs_space[sizeof(struct ufs_superblock)] = {};
	struct ufs_inode dir {};
	struct vnode dvp {};
	struct buf bp {};
	u_long saved_vnodes = 0;
	// The tables UFS's registration made, put back after the case.
	struct pagedep_hashhead *saved_pagedeps = nullptr;
	struct inodedep_hashhead *saved_inodedeps = nullptr;
	struct newblk_hashhead *saved_newblks = nullptr;
	u_long saved_masks[3] = {};
	int saved_max = 0;
	struct bio_ops saved_bioops {};  // the hooks the registration set

	void SetUp() override
	{
		saved_bioops = bioops;
		fake::reset();
		kfix::enter();
		if (!mtx_initialized(&lk))
			mtx_init(&lk, "Softdep Lock", nullptr, MTX_DEF);
		saved_vnodes = desiredvnodes;
		saved_pagedeps = pagedep_hashtbl;
		saved_inodedeps = inodedep_hashtbl;
		saved_newblks = newblk_hashtbl;
		saved_masks[0] = pagedep_hash;
		saved_masks[1] = inodedep_hash;
		saved_masks[2] = newblk_hash;
		saved_max = max_softdeps;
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
		bioops = saved_bioops;
		pagedep_hashtbl = saved_pagedeps;
		inodedep_hashtbl = saved_inodedeps;
		newblk_hashtbl = saved_newblks;
		pagedep_hash = saved_masks[0];
		inodedep_hash = saved_masks[1];
		newblk_hash = saved_masks[2];
		max_softdeps = saved_max;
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


// ---- Pointer, name and inode records --------------------------------------------

// A 4096-byte-block volume of 512-byte fragments, a directory and a few
// files; the buffers are plain records standing for cylinder-group, data
// and directory blocks. Every case leaves the tables empty again.
struct SoftdepRecords : Softdep {
	struct buf cgbuf {}, data {}, data2 {}, dirblk {};
	struct ufs1_disk_inode dins[8] {};
	struct ufs_inode inodes[8] {};
	struct vnode vnodes[8] {};

	void SetUp() override
	{
		Softdep::SetUp();
		fs->fs_block_size = 4096;
		fs->fs_frag_size = 512;
		fs->fs_frags_per_block = 8;
		fs->fs_frag_shift = 9;
		fs->fs_inodes_per_block = 32;
		ump.um_fs_kind = UFS_KIND_1;
		for (struct buf *b : {&cgbuf, &data, &data2, &dirblk})
			LIST_INIT(&b->b_dep);
		dir.i_superblock = fs;
		dir.i_mount_rec = &ump;
		dir.i_owner_vnode = &dvp;
		dir.i_file_mode = IFDIR | 0755;
		dir.i_disk_inode.din1 = &dins[0];
	}
	void TearDown() override
	{
		mtx_lock(&lk);
		EXPECT_EQ(ump.um_sd_dep_count, 0u) << "records left";
		mtx_unlock(&lk);
		Softdep::TearDown();
	}
	struct ufs_inode *file(int i, uint32_t ino, uint16_t mode = IFREG | 0644)
	{
		struct ufs_inode *ip = &inodes[i];
		ip->i_inum = ino;
		ip->i_superblock = fs;
		ip->i_mount_rec = &ump;
		ip->i_owner_vnode = &vnodes[i];
		ip->i_file_mode = mode;
		ip->i_disk_inode.din1 = &dins[i];
		vnodes[i].v_data = ip;
		vnodes[i].v_mount = &mp;
		return ip;
	}
	void check_all() { softdep_socheck(); }
	void softdep_socheck() { softdep_check::records(&mp, {&bp, &cgbuf, &data, &data2, &dirblk}); }
	struct inodedep *idep(uint32_t ino)
	{
		struct inodedep *p;
		mtx_lock(&lk);
		inodedep_lookup(&mp, ino, 0, &p);
		mtx_unlock(&lk);
		return p;
	}
	// What the write completion would do for a bitmap buffer: everything
	// waiting on it becomes safe.
	void bitmap_written(struct buf *cg)
	{
		mtx_lock(&lk);
		struct bmsafemap *b = bmsafemap_lookup(&mp, cg);
		struct newblk *n;
		while ((n = LIST_FIRST(&b->bms_newblks)) != nullptr) {
			n->nbk_state = SD_DEPS_DONE;
			n->nbk_bitmap = nullptr;
			LIST_REMOVE(n, nbk_bitmap_link);
		}
		struct inodedep *i;
		while ((i = LIST_FIRST(&b->bms_inodedeps)) != nullptr) {
			i->ind_list.item_state |= SD_DEPS_DONE;
			i->ind_bitmap_buf = nullptr;
			LIST_REMOVE(i, ind_bitmap_link);
		}
		struct allocdirect *a;
		while ((a = LIST_FIRST(&b->bms_allocdirects)) != nullptr) {
			a->adr_list.item_state |= SD_DEPS_DONE;
			a->adr_bitmap_buf = nullptr;
			LIST_REMOVE(a, adr_bitmap_link);
		}
		worklist_remove(&b->bms_list);
		workitem_free(&b->bms_list, D_BMSAFEMAP);
		mtx_unlock(&lk);
	}
	// Takes everything off the pending list (none of it is run here).
	std::vector<std::pair<int, int64_t>> take_pending()
	{
		std::vector<std::pair<int, int64_t>> out;
		mtx_lock(&lk);
		struct worklist *wk;
		while ((wk = LIST_FIRST(&ump.um_sd_pending)) != nullptr) {
			worklist_remove(wk);
			ump.um_sd_pending_count--;
			if (wk->item_type == D_FREEFRAG)
				out.push_back({D_FREEFRAG, ((struct freefrag *)wk)->ffr_blkno});
			else if (wk->item_type == D_DIRREM)
				out.push_back({D_DIRREM, ((struct dirrem *)wk)->drm_old_ino});
			if (wk->item_type == D_DIRREM)
				num_dirrem--;
			workitem_free(wk, wk->item_type);
		}
		mtx_unlock(&lk);
		return out;
	}
	// Frees every pointer record of an inode as completion would, posting
	// their freefrags, then the inodedep itself once it is idle.
	void retire_inode(uint32_t ino)
	{
		mtx_lock(&lk);
		struct inodedep *p;
		if (inodedep_lookup(&mp, ino, 0, &p) == 0) {
			mtx_unlock(&lk);
			return;
		}
		for (struct allocdirectlst *l : {&p->ind_blk_updates, &p->ind_new_blk_updates,
						 &p->ind_ext_updates, &p->ind_new_ext_updates}) {
			struct allocdirect *a;
			while ((a = TAILQ_FIRST(l)) != nullptr)
				free_allocdirect(l, a, 0);
		}
		struct worklist *wk;
		while ((wk = LIST_FIRST(&p->ind_after_buf_write)) != nullptr) {
			EXPECT_EQ(wk->item_type, D_DIRADD);
			free_diradd((struct diradd *)wk);
			if (inodedep_lookup(&mp, ino, 0, &p) == 0)
				break;
		}
		if (inodedep_lookup(&mp, ino, 0, &p) != 0) {
			while ((wk = LIST_FIRST(&p->ind_pending_adds)) != nullptr) {
				free_diradd((struct diradd *)wk);
				if (inodedep_lookup(&mp, ino, 0, &p) == 0)
					break;
			}
		}
		if (inodedep_lookup(&mp, ino, 0, &p) != 0) {
			if (p->ind_bitmap_buf != nullptr) {
				LIST_REMOVE(p, ind_bitmap_link);
				p->ind_bitmap_buf = nullptr;
			}
			p->ind_list.item_state |= SD_ALL_DONE;
			p->ind_link_delta = 0;
			EXPECT_EQ(free_inodedep(p), 1) << ino;
		}
		mtx_unlock(&lk);
	}
	void drop_bitmap(struct buf *cg)
	{
		if (!LIST_EMPTY(buf_deps(cg)))
			bitmap_written(cg);
	}
	void drop_dir_page(int64_t lbn)
	{
		mtx_lock(&lk);
		struct pagedep *p;
		if (pagedep_lookup(&dvp, lbn, 0, &p) != 0) {
			struct dirrem *d;
			while ((d = LIST_FIRST(&p->pgd_removals)) != nullptr) {
				LIST_REMOVE(d, drm_page_link);
				num_dirrem--;
				workitem_free(&d->drm_list, D_DIRREM);
			}
			drop_pagedep(p);
		}
		mtx_unlock(&lk);
	}
};

// Growing a file's last fragment run twice before its inode is written:
// one record remains, pointing back at the run on disk, and the run in
// between is freed at once.
TEST_F(SoftdepRecords, FragmentExtendedTwiceMergesIntoOne)
{
	struct ufs_inode *ip = file(1, 20);
	softdep_setup_blkmapdep(&cgbuf, &mp, 100);
	softdep_setup_allocdirect(ip, 0, 100, 50, 1024, 512, &data);
	check_all();
	struct inodedep *p = idep(20);
	ASSERT_NE(p, nullptr);
	struct allocdirect *first = TAILQ_FIRST(&p->ind_new_blk_updates);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->adr_bitmap_buf, &cgbuf);
	EXPECT_EQ(first->adr_list.item_state, ATTACHED | SD_ON_WORKLIST);
	ASSERT_NE(first->adr_freefrag, nullptr);
	EXPECT_EQ(first->adr_freefrag->ffr_blkno, 50);

	softdep_setup_blkmapdep(&cgbuf, &mp, 200);
	softdep_setup_allocdirect(ip, 0, 200, 100, 2048, 1024, &data);
	check_all();
	struct allocdirect *a = TAILQ_FIRST(&p->ind_new_blk_updates);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(TAILQ_NEXT(a, adr_link), nullptr) << "merged into one record";
	EXPECT_EQ(a->adr_new_blkno, 200);
	EXPECT_EQ(a->adr_old_blkno, 50);
	EXPECT_EQ(a->adr_old_size, 512);
	ASSERT_NE(a->adr_freefrag, nullptr);
	EXPECT_EQ(a->adr_freefrag->ffr_blkno, 50);
	EXPECT_EQ(a->adr_freefrag->ffr_size, 512);
	// The run at 100 never reached the disk as this pointer.
	auto pend = take_pending();
	ASSERT_EQ(pend.size(), 1u);
	EXPECT_EQ(pend[0], std::make_pair((int)D_FREEFRAG, (int64_t)100));
	drop_bitmap(&cgbuf);
	retire_inode(20);
	take_pending();
	check_all();
}

TEST_F(SoftdepRecords, BitmapWaitAndOrderedLists)
{
	struct ufs_inode *ip = file(1, 21);
	// A bitmap already on disk: the pointer is safe at once.
	softdep_setup_blkmapdep(&cgbuf, &mp, 800);
	bitmap_written(&cgbuf);
	softdep_setup_allocdirect(ip, 5, 800, 0, 4096, 0, &data);
	struct inodedep *p = idep(21);
	struct allocdirect *a5 = TAILQ_FIRST(&p->ind_new_blk_updates);
	EXPECT_TRUE(a5->adr_list.item_state & SD_DEPS_DONE);
	EXPECT_EQ(a5->adr_bitmap_buf, nullptr);
	EXPECT_EQ(a5->adr_freefrag, nullptr) << "an empty slot has no freefrag";
	// Out-of-order blocks go in lbn order.
	for (int64_t lbn : {2, 9, 3}) {
		softdep_setup_blkmapdep(&cgbuf, &mp, 1000 + lbn * 8);
		softdep_setup_allocdirect(ip, lbn, 1000 + lbn * 8, 0, 4096, 0, &data2);
		check_all();
	}
	std::vector<int64_t> order;
	struct allocdirect *a;
	TAILQ_FOREACH(a, &p->ind_new_blk_updates, adr_link)
		order.push_back(a->adr_lbn);
	EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 5, 9}));
	// Copying the new list into the inode block's list keeps the order and
	// merges a second record of the same block.
	mtx_lock(&lk);
	merge_inode_lists(&p->ind_new_blk_updates, &p->ind_blk_updates);
	mtx_unlock(&lk);
	softdep_setup_blkmapdep(&cgbuf, &mp, 1100);
	softdep_setup_allocdirect(ip, 3, 1100, 1024, 4096, 4096, &data2);
	softdep_setup_blkmapdep(&cgbuf, &mp, 1200);
	softdep_setup_allocdirect(ip, 4, 1200, 0, 4096, 0, &data2);
	mtx_lock(&lk);
	merge_inode_lists(&p->ind_new_blk_updates, &p->ind_blk_updates);
	mtx_unlock(&lk);
	check_all();
	order.clear();
	TAILQ_FOREACH(a, &p->ind_blk_updates, adr_link)
		order.push_back(a->adr_lbn);
	EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 4, 5, 9}));
	TAILQ_FOREACH(a, &p->ind_blk_updates, adr_link) {
		if (a->adr_lbn == 3) {
			EXPECT_EQ(a->adr_new_blkno, 1100);
			EXPECT_EQ(a->adr_old_blkno, 0) << "the disk's value";
		}
	}
	EXPECT_TRUE(TAILQ_EMPTY(&p->ind_new_blk_updates));
	// The merged-away block 1024 never reached the disk: freed at once.
	auto pend = take_pending();
	ASSERT_EQ(pend.size(), 1u);
	EXPECT_EQ(pend[0], std::make_pair((int)D_FREEFRAG, (int64_t)1024));
	drop_bitmap(&cgbuf);
	retire_inode(21);
	take_pending();
}

// A second record for a block in the middle of the list merges with the
// first in place: one record per block, the list still in order, and the
// run in between (which never reached the disk) freed at once.
TEST_F(SoftdepRecords, SecondRecordOfAMiddleBlockMerges)
{
	struct ufs_inode *ip = file(1, 25);
	for (int64_t lbn : {2, 5}) {
		softdep_setup_blkmapdep(&cgbuf, &mp, 2000 + lbn * 8);
		softdep_setup_allocdirect(ip, lbn, 2000 + lbn * 8, 0, 4096, 0, &data);
	}
	softdep_setup_blkmapdep(&cgbuf, &mp, 3000);
	softdep_setup_allocdirect(ip, 2, 3000, 2016, 4096, 4096, &data2);
	check_all();
	struct inodedep *p = idep(25);
	std::vector<std::pair<int64_t, int64_t>> recs;
	struct allocdirect *a;
	TAILQ_FOREACH(a, &p->ind_new_blk_updates, adr_link)
		recs.push_back({a->adr_lbn, a->adr_new_blkno});
	EXPECT_EQ(recs, (std::vector<std::pair<int64_t, int64_t>>{{2, 3000}, {5, 2040}}));
	a = TAILQ_FIRST(&p->ind_new_blk_updates);
	EXPECT_EQ(a->adr_old_blkno, 0) << "the disk's value";
	auto pend = take_pending();
	ASSERT_EQ(pend.size(), 1u);
	EXPECT_EQ(pend[0], std::make_pair((int)D_FREEFRAG, (int64_t)2016));
	drop_bitmap(&cgbuf);
	retire_inode(25);
	take_pending();
	check_all();
}

TEST_F(SoftdepRecords, AllocationMisusePanics)
{
	struct ufs_inode *ip = file(1, 22);
	EXPECT_EQ(newfreefrag(ip, 0, 1024), nullptr);
	struct Case {
		const char *msg;
		std::function<void()> misuse;
	} cases[] = {
	    {"newfreefrag: frag size", [&] { newfreefrag(ip, 7, 1024); }},
	    {"softdep_setup_blkmapdep: found block",
	     [&] {
		     softdep_setup_blkmapdep(&cgbuf, &mp, 300);
		     softdep_setup_blkmapdep(&cgbuf, &mp, 300);
	     }},
	    {"softdep_setup_allocdirect: lost block",
	     [&] { softdep_setup_allocdirect(ip, 1, 999, 0, 4096, 0, &data); }},
	    // the single indirect root (block 12) never replaces a block
	    {"softdep_setup_allocdirect: non-zero indir",
	     [&] { softdep_setup_allocdirect(ip, 12, 999, 8, 4096, 4096, &data); }},
	};
	for (const Case &c : cases) {
		// What a misuse allocated before its panic is never freed (a
		// panic does not return): not a leak of the code under test.
		__lsan_disable();
		try {
			c.misuse();
			ADD_FAILURE() << "no panic: " << c.msg;
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), c.msg);
		}
		__lsan_enable();
		panicstr = nullptr;
		if (mtx_owned(&lk))
			mtx_unlock(&lk);
	}
	// The lost block's record was counted before the panic.
	mtx_lock(&lk);
	struct worklist *wk;
	while ((wk = LIST_FIRST(buf_deps(&data))) != nullptr)
		worklist_remove(wk);
	mtx_unlock(&lk);
	struct newblk *n;
	mtx_lock(&lk);
	ASSERT_EQ(newblk_lookup(fs, 300, 0, &n), 1);
	LIST_REMOVE(n, nbk_hash_link);
	LIST_REMOVE(n, nbk_bitmap_link);
	free(n, memtype[D_NEWBLK]);
	mtx_unlock(&lk);
	drop_bitmap(&cgbuf);
	ump.um_sd_dep_count = 0; // the panicked allocation is not recoverable
}

// The merge refuses a second record that does not start where the first
// ends.
TEST_F(SoftdepRecords, MergeOfUnrelatedRecordsPanics)
{
	struct Row {
		int64_t oldblk;
		long oldsize;
		const char *msg;
	} rows[] = {
	    {96, 1024, "allocdirect_merge: old blkno 96 != new 100 || old size 1024 != new 1024"},
	    // the right block, but not the size it was given
	    {100, 2048, "allocdirect_merge: old blkno 100 != new 100 || old size 2048 != new 1024"},
	};
	uint32_t ino = 23;
	for (const Row &r : rows) {
		struct ufs_inode *ip = file(1, ino);
		softdep_setup_blkmapdep(&cgbuf, &mp, 100);
		softdep_setup_allocdirect(ip, 0, 100, 0, 1024, 0, &data);
		softdep_setup_blkmapdep(&cgbuf, &mp, 400);
		try {
			softdep_setup_allocdirect(ip, 0, 400, r.oldblk, 4096, r.oldsize, &data);
			ADD_FAILURE() << "no panic";
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), r.msg);
		}
		panicstr = nullptr;
		if (mtx_owned(&lk))
			mtx_unlock(&lk);
		// Undo by hand: both records stay on the list.
		struct inodedep *p = idep(ino);
		mtx_lock(&lk);
		struct allocdirect *a;
		while ((a = TAILQ_FIRST(&p->ind_new_blk_updates)) != nullptr)
			free_allocdirect(&p->ind_new_blk_updates, a, 0);
		mtx_unlock(&lk);
		take_pending();
		drop_bitmap(&cgbuf);
		retire_inode(ino);
		ino++;
	}
}

// Releasing a file with no names left counts its blocks and inode as
// pending once (a second release changes nothing), marks its inodedep so
// the count survives the in-core inode, turns a snapshot into a plain
// file first, and refuses a file that still has a name.
std::vector<struct vnode *> snapremoved;
void note_snapremove(struct vnode *vp)
{
	snapremoved.push_back(vp);
}

TEST_F(SoftdepRecords, ReleaseCountsTheSpaceOnce)
{
	mtx_init(&ump.um_fs_lock, "FFS", nullptr, MTX_DEF);
	ump.um_snapremove = note_snapremove;
	snapremoved.clear();
	struct ufs_inode *ip = file(1, 60);
	dins[1].di_block_count = 64;
	ip->i_eff_links = 0;
	struct inodedep *p;
	mtx_lock(&lk);
	inodedep_lookup(&mp, 60, SD_LOOKUP_CREATE, &p);
	mtx_unlock(&lk);
	for (int round = 0; round < 2; round++) {
		softdep_releasefile(ip);
		EXPECT_EQ(fs->fs_pending_blocks, 64) << round;
		EXPECT_EQ(fs->fs_pending_inodes, 1) << round;
		EXPECT_TRUE(ip->i_state & INODE_SPACE_COUNTED);
		EXPECT_TRUE(p->ind_list.item_state & SD_SPACE_COUNTED);
	}
	EXPECT_TRUE(snapremoved.empty());
	struct ufs_inode *snap = file(2, 61);
	dins[2].di_block_count = 8;
	snap->i_eff_links = 0;
	snap->i_user_flags = FILE_SYS_SNAPSHOT;
	softdep_releasefile(snap);
	EXPECT_EQ(snapremoved, std::vector<struct vnode *>{ITOV(snap)});
	EXPECT_EQ(fs->fs_pending_blocks, 72);
	EXPECT_EQ(fs->fs_pending_inodes, 2);
	struct ufs_inode *named = file(3, 62);
	named->i_eff_links = 1;
	try {
		softdep_releasefile(named);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &e) {
		EXPECT_STREQ(e.what(), "softdep_filerelease: file still referenced");
	}
	panicstr = nullptr;
	retire_inode(60);
	mtx_destroy(&ump.um_fs_lock);
}

// Names: a name created and removed before its block is written cancels,
// a rename over an uncommitted rename rolls back to the inode on disk, a
// directory moved elsewhere leaves the old parent's count alone.
TEST_F(SoftdepRecords, CreateThenRemoveCancels)
{
	struct ufs_inode *ip = file(1, 30);
	softdep_setup_inomapdep(&cgbuf, ip, 30);
	EXPECT_EQ(softdep_setup_directory_add(&dirblk, &dir, 512, 30, nullptr, 0), 0);
	check_all();
	struct inodedep *p = idep(30);
	ASSERT_NE(p, nullptr);
	auto dap = (struct diradd *)LIST_FIRST(&p->ind_after_buf_write);
	ASSERT_NE(dap, nullptr);
	EXPECT_EQ(dap->dad_list.item_state, ATTACHED | SD_DEPS_DONE | SD_ON_WORKLIST);
	EXPECT_EQ(dap->dad_offset, 512u);
	dir.i_dir_off = 512;
	struct dirrem *prev;
	struct dirrem *drm = newdirrem(&dirblk, &dir, ip, 0, &prev);
	EXPECT_EQ(prev, nullptr);
	EXPECT_TRUE(drm->drm_list.item_state & SD_WRITTEN) << "runs at once";
	EXPECT_TRUE(LIST_EMPTY(&p->ind_after_buf_write));
	struct pagedep *pd = (struct pagedep *)drm->drm_page_or_dir_ino;
	for (auto &h : pd->pgd_adds)
		EXPECT_TRUE(LIST_EMPTY(&h)) << "the block carries nothing for the entry";
	EXPECT_TRUE(LIST_EMPTY(&pd->pgd_pending_adds));
	EXPECT_EQ(ump.um_sd_pending_count, 0u);
	num_dirrem--;
	workitem_free(&drm->drm_list, D_DIRREM);
	mtx_unlock(&lk);
	check_all();
	// The never-written inode is freed without waiting.
	mtx_lock(&lk);
	EXPECT_EQ(check_inode_unwritten(p), 1);
	mtx_unlock(&lk);
	EXPECT_EQ(idep(30), nullptr);
	drop_bitmap(&cgbuf);
	drop_dir_page(0);
}

TEST_F(SoftdepRecords, RenameOverUncommittedRenameRollsBackToDisk)
{
	struct ufs_inode *on_disk = file(1, 5), *mid = file(2, 10);
	softdep_setup_inomapdep(&cgbuf, mid, 10);
	softdep_setup_inomapdep(&cgbuf, mid, 11);
	dir.i_dir_off = 1024;
	softdep_setup_directory_change(&dirblk, &dir, on_disk, 10, 0);
	check_all();
	mtx_lock(&lk);
	struct pagedep *pd;
	ASSERT_EQ(pagedep_lookup(&dvp, 0, 0, &pd), 1);
	struct diradd *a10 = LIST_FIRST(&pd->pgd_adds[PGD_ADD_LIST(1024)]);
	mtx_unlock(&lk);
	ASSERT_NE(a10, nullptr);
	EXPECT_TRUE(a10->dad_list.item_state & SD_NAME_CHANGE);
	// The removal of 5 waits inside the entry that replaced it.
	auto d5 = (struct dirrem *)a10->dad_page_or_prev;
	EXPECT_EQ(d5->drm_old_ino, 5u) << "rolls back to 5";
	EXPECT_TRUE(LIST_EMPTY(&pd->pgd_removals));

	softdep_setup_directory_change(&dirblk, &dir, mid, 11, 0);
	check_all();
	struct diradd *a11 = LIST_FIRST(&pd->pgd_adds[PGD_ADD_LIST(1024)]);
	ASSERT_NE(a11, nullptr);
	EXPECT_EQ(a11->dad_new_ino, 11u);
	EXPECT_EQ(LIST_NEXT(a11, dad_page_link), nullptr) << "the middle name is gone";
	EXPECT_EQ(a11->dad_page_or_prev, d5) << "rolls back to the inode on disk, not 0";
	EXPECT_TRUE(a11->dad_list.item_state & SD_NAME_CHANGE);
	// The middle inode's link drop need not wait for any write.
	auto pend = take_pending();
	ASSERT_EQ(pend.size(), 1u);
	EXPECT_EQ(pend[0], std::make_pair((int)D_DIRREM, (int64_t)10));
	// Once the entry goes, the removal of 5 is queued with the directory's
	// number in place of its page.
	retire_inode(11);
	pend = take_pending();
	ASSERT_EQ(pend.size(), 1u);
	EXPECT_EQ(pend[0], std::make_pair((int)D_DIRREM, (int64_t)5));
	retire_inode(10);
	drop_bitmap(&cgbuf);
	drop_dir_page(0);
	take_pending();
}

TEST_F(SoftdepRecords, DirectoryMovedElsewhereKeepsOldParentCount)
{
	struct Row {
		int isrmdir;
		uint16_t want;
	} rows[] = {{0, 0}, {1, SD_REMOVE_DIR}, {77, SD_REMOVE_DIR | SD_NAME_CHANGE}};
	for (const Row &r : rows) {
		struct ufs_inode *ip = file(1, 40, r.isrmdir ? IFDIR | 0755 : IFREG | 0644);
		dir.i_dir_off = 2048;
		softdep_setup_directory_change(&dirblk, &dir, ip, 41, r.isrmdir);
		check_all();
		// Inode 41 had no record: its entry is already safe.
		struct inodedep *p = idep(41);
		ASSERT_NE(p, nullptr);
		auto dap = (struct diradd *)LIST_FIRST(&p->ind_pending_adds);
		ASSERT_NE(dap, nullptr);
		EXPECT_TRUE(dap->dad_list.item_state & SD_WRITTEN);
		auto d = (struct dirrem *)dap->dad_page_or_prev;
		EXPECT_EQ(d->drm_list.item_state, r.want) << r.isrmdir;
		retire_inode(41);
		take_pending();
		drop_dir_page(0);
	}
}

TEST_F(SoftdepRecords, NewDirectoryBlocks)
{
	struct Row {
		int32_t off;
		int ret;
	} rows[] = {{12 * 4096, 1}, {12 * 4096 + 512, 0}, {13 * 4096 + 12, 0}};
	for (const Row &r : rows) {
		EXPECT_EQ(softdep_setup_directory_add(&dirblk, &dir, r.off, 50, nullptr, 1), r.ret)
		    << r.off;
		check_all();
	}
	retire_inode(50);
	drop_dir_page(12);
	drop_dir_page(13);
	// Below block 12 the block counts once the directory inode claims it.
	softdep_setup_blkmapdep(&cgbuf, &mp, 4000);
	softdep_setup_allocdirect(&dir, 1, 4000, 0, 512, 0, &dirblk);
	{
		// A directory's new block gets its pagedep on the block's buffer.
		struct pagedep *pd;
		mtx_lock(&lk);
		EXPECT_EQ(pagedep_lookup(&dvp, 1, 0, &pd), 1);
		bool on_block = false;
		struct worklist *wk;
		LIST_FOREACH(wk, buf_deps(&dirblk), item_link)
			on_block |= wk == &pd->pgd_list;
		EXPECT_TRUE(on_block);
		mtx_unlock(&lk);
	}
	EXPECT_EQ(softdep_setup_directory_add(&dirblk, &dir, 4096, 50, nullptr, 1), 0);
	EXPECT_EQ(softdep_setup_directory_add(&dirblk, &dir, 4096 + 512, 51, nullptr, 1), 0);
	check_all();
	struct inodedep *dp = idep(dir.i_inum);
	struct allocdirect *a = TAILQ_LAST(&dp->ind_new_blk_updates, allocdirectlst);
	auto ndb = (struct newdirblk *)LIST_FIRST(&a->adr_newdirblks);
	ASSERT_NE(ndb, nullptr);
	EXPECT_EQ(LIST_NEXT(&ndb->ndb_list, item_link), nullptr) << "one per block";
	EXPECT_TRUE(ndb->ndb_pagedep->pgd_list.item_state & SD_NEW_DIR_BLOCK);
	// The block's fragment grows before the inode is written: the record
	// that replaces the first takes its new directory block along.
	softdep_setup_blkmapdep(&cgbuf, &mp, 4100);
	softdep_setup_allocdirect(&dir, 1, 4100, 4000, 1024, 512, &dirblk);
	check_all();
	a = TAILQ_LAST(&dp->ind_new_blk_updates, allocdirectlst);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->adr_new_blkno, 4100);
	EXPECT_EQ(LIST_FIRST(&a->adr_newdirblks), &ndb->ndb_list);
	EXPECT_EQ(LIST_NEXT(&ndb->ndb_list, item_link), nullptr);
	drop_bitmap(&cgbuf);
	retire_inode(2);
	retire_inode(50);
	retire_inode(51);
	drop_dir_page(1);
	take_pending();
}

TEST_F(SoftdepRecords, LinkCountsAndEntryMoves)
{
	struct ufs_inode *ip = file(1, 70);
	ip->i_link_count = 3;
	ip->i_eff_links = 1;
	softdep_change_linkcnt(ip);
	struct inodedep *p = idep(70);
	EXPECT_EQ(p->ind_link_delta, 2);
	mtx_lock(&lk);
	EXPECT_EQ(free_inodedep(p), 0) << "a link delta keeps it";
	EXPECT_EQ(check_inode_unwritten(p), 0);
	mtx_unlock(&lk);
	ip->i_eff_links = 3;
	softdep_change_linkcnt(ip);
	ip->i_eff_links = 4;
	try {
		softdep_change_linkcnt(ip);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &e) {
		EXPECT_STREQ(e.what(), "softdep_change_linkcnt: bad delta");
	}
	panicstr = nullptr;
	mtx_unlock(&lk);
	retire_inode(70);

	// Compaction moves an entry: its diradd follows to the new offset's list.
	softdep_setup_inomapdep(&cgbuf, ip, 71);
	softdep_setup_directory_add(&dirblk, &dir, 24, 71, nullptr, 0);
	char block[512] = {};
	memcpy(block + 24, "entry", 6);
	dir.i_dir_off = 0;
	softdep_change_directoryentry_offset(&dir, block, block + 24, block + 48, 6);
	EXPECT_STREQ(block + 48, "entry");
	mtx_lock(&lk);
	struct pagedep *pd;
	ASSERT_EQ(pagedep_lookup(&dvp, 0, 0, &pd), 1);
	EXPECT_TRUE(LIST_EMPTY(&pd->pgd_adds[PGD_ADD_LIST(24)]));
	struct diradd *dap = LIST_FIRST(&pd->pgd_adds[PGD_ADD_LIST(48)]);
	ASSERT_NE(dap, nullptr);
	EXPECT_EQ(dap->dad_offset, 48u);
	// One already on the pending list changes only its offset.
	LIST_REMOVE(dap, dad_page_link);
	LIST_INSERT_HEAD(&pd->pgd_pending_adds, dap, dad_page_link);
	mtx_unlock(&lk);
	softdep_change_directoryentry_offset(&dir, block, block + 48, block + 96, 6);
	EXPECT_EQ(dap->dad_offset, 96u);
	EXPECT_EQ(LIST_FIRST(&pd->pgd_pending_adds), dap);
	check_all();
	retire_inode(71);
	drop_bitmap(&cgbuf);
	drop_dir_page(0);
}

// The flush side's refusals need no device: a thread inside a snapshot
// copy never runs pending work, the flush process never sleeps for a
// cleanup, an idle mount waits for nothing, and the slow-down test follows
// the limits.
TEST_F(SoftdepRecords, PendingWorkRefusalsAndLimits)
{
	struct thread *td = curthread;
	mtx_lock(&lk);
	EXPECT_EQ(process_worklist_item(&mp, 0), -1) << "nothing pending";
	td->td_pflags |= THREAD_COW_IN_PROGRESS;
	struct freefrag *f = item();
	add_to_worklist(&f->ffr_list);
	EXPECT_EQ(process_worklist_item(&mp, 0), -1);
	EXPECT_EQ(ump.um_sd_pending_count, 1u);
	td->td_pflags &= ~THREAD_COW_IN_PROGRESS;
	td->td_pflags |= THREAD_NO_RUNNING_BUF;
	EXPECT_EQ(request_cleanup(&mp, SD_FLUSH_INODES), 0);
	td->td_pflags &= ~THREAD_NO_RUNNING_BUF;
	mtx_unlock(&lk);
	take_pending();
	EXPECT_EQ(softdep_waitidle(&mp), 0);

	struct ufs_inode *ip = file(1, 80);
	int hits = stat_sync_limit_hit;
	max_softdeps = 10; // hard limit 11: dirrems from 5, inodedeps from 11
	EXPECT_EQ(softdep_slowdown(ITOV(ip)), 0);
	num_dirrem = 5;
	EXPECT_EQ(softdep_slowdown(ITOV(ip)), 1);
	EXPECT_EQ(stat_sync_limit_hit, hits + 1);
	num_dirrem = 0;
	long saved = num_inodedep;
	num_inodedep = 11;
	EXPECT_EQ(softdep_slowdown(ITOV(ip)), 1);
	num_inodedep = saved;
	max_softdeps = 400;
}


// The no-wait pass over the pending list passes a removal whose inode's
// vnode is locked elsewhere (asked for without waiting) and runs the next
// item; with only such removals left there is nothing it can run. A
// thread over a tenth of the record limit runs two items at once.
int vget_flags_seen;
int vget_busy(struct mount *, uint32_t, int flags, struct vnode **)
{
	vget_flags_seen = flags;
	return EBUSY;
}
std::vector<int64_t> blocks_freed;
void note_blkfree(struct ufs_mount *, struct ufs_superblock *, struct vnode *, int64_t blkno, long,
		  uint32_t)
{
	blocks_freed.push_back(blkno);
}

TEST_F(SoftdepRecords, NoWaitPassesLockedRemovalsAndLimitRunsTwo)
{
	struct vfsops ops;
	ops.vfs_vget = vget_busy;
	mp.mnt_op = &ops;
	mtx_init(&mp.mnt_mtx, "mount", nullptr, MTX_DEF);
	ump.um_blkfree = note_blkfree;
	blocks_freed.clear();
	auto freefrag = [&](int64_t blkno) {
		struct freefrag *f = item();
		f->ffr_blkno = blkno;
		add_to_worklist(&f->ffr_list);
	};
	auto d = (struct dirrem *)malloc(sizeof(struct dirrem), memtype[D_DIRREM], M_WAITOK | M_ZERO);
	workitem_alloc(&d->drm_list, D_DIRREM, &mp);
	d->drm_old_ino = 55;
	mtx_lock(&lk);
	num_dirrem++;
	add_to_worklist(&d->drm_list);
	freefrag(700);
	EXPECT_EQ(process_worklist_item(&mp, 0x10), 1);
	EXPECT_EQ(vget_flags_seen, 0x12) << "exclusive, without waiting";
	EXPECT_EQ(blocks_freed, std::vector<int64_t>{700});
	EXPECT_EQ(ump.um_sd_pending_count, 1u);
	EXPECT_EQ(ump.um_sd_busy_count, 0u);
	EXPECT_FALSE(d->drm_list.item_state & SD_BUSY);
	EXPECT_EQ(process_worklist_item(&mp, 0x10), -1) << "only the locked removal is left";
	EXPECT_EQ(ump.um_sd_pending_count, 1u);
	EXPECT_EQ(LIST_FIRST(&ump.um_sd_pending), &d->drm_list);

	// 27 / 10 = 2 pending items allowed: a third makes the caller run two.
	max_softdeps = 27;
	freefrag(701);
	freefrag(702);
	ASSERT_EQ(ump.um_sd_pending_count, 3u);
	int pushed = stat_worklist_push;
	EXPECT_EQ(request_cleanup(&mp, SD_FLUSH_INODES), 1);
	EXPECT_EQ(stat_worklist_push, pushed + 2);
	EXPECT_EQ(blocks_freed, (std::vector<int64_t>{700, 701, 702}));
	EXPECT_EQ(ump.um_sd_pending_count, 1u);
	EXPECT_FALSE(curthread->td_pflags & THREAD_SOFTDEP_WORK);
	mtx_unlock(&lk);
	EXPECT_EQ(take_pending(), (std::vector<std::pair<int, int64_t>>{{D_DIRREM, 55}}));
	mp.mnt_op = nullptr;
	mtx_destroy(&mp.mnt_mtx);
}

// ---- Mount-time recount ---------------------------------------------------------

// A soft-update volume left unclean, with totals that no longer match its
// groups: with the recount asked for, the mount counts the groups again
// and the totals written back at unmount agree with the maps as an
// independent reader counts them; without it, or on a clean volume,
// nothing is recounted.
struct SoftdepMount : fsimg::FsImageFixture {
	void TearDown() override
	{
		compute_summary_at_mount = 0;
		fsimg::FsImageFixture::TearDown();
	}
	// Marks the loaded image unclean (or not), soft-updates, with skewed
	// totals; the offsets are the on-disk superblock's.
	void prepare(bool clean)
	{
		auto &b = fsimg::image().bytes;
		size_t sbo = 0;
		for (size_t off : {65536u, 8192u}) {
			uint32_t m;
			memcpy(&m, &b[off + 1372], 4);
			if (m == 0x19540119 || m == 0x011954) {
				sbo = off;
				break;
			}
		}
		ASSERT_NE(sbo, 0u);
		b[sbo + 209] = clean ? 1 : 0;
		int32_t flags;
		memcpy(&flags, &b[sbo + 1312], 4);
		flags |= 0x02;
		memcpy(&b[sbo + 1312], &flags, 4);
		int64_t v;
		for (size_t field : {1008u + 8, 1008u + 24}) {
			memcpy(&v, &b[sbo + field], 8);
			v += 5;
			memcpy(&b[sbo + field], &v, 8);
		}
	}
};

TEST_F(SoftdepMount, UncleanVolumeRecountsItsTotals)
{
	struct Row {
		const char *img;
		int compute;
		bool clean;
		bool recounted;
	} rows[] = {
	    {"ufs1.img", 1, false, true}, {"ufs2.img", 1, false, true},
	    {"ufs1.img", 0, false, false}, {"ufs2.img", 1, true, false},
	};
	for (const Row &r : rows) {
		if (!load(r.img))
			GTEST_SKIP() << "no makefs images";
		prepare(r.clean);
		compute_summary_at_mount = r.compute;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		std::string what = std::string(r.img) + " compute " + std::to_string(r.compute) +
				   (r.clean ? " clean" : " unclean");
		EXPECT_EQ(console.find("/mnt: superblock summary recomputed\n") != std::string::npos,
			  r.recounted)
		    << what << "\n" << console;
		// Soft updates run, never together with asynchronous writes.
		EXPECT_TRUE(mp->mnt_flag & MF_SOFT_UPDATES) << what;
		EXPECT_FALSE(mp->mnt_flag & MF_ASYNC) << what;
		ASSERT_EQ(unmount(), 0);
		ufscheck::Reader rd(fsimg::image().bytes);
		ASSERT_TRUE(rd.ok());
		ufscheck::Report rep = rd.check();
		bool totals_bad = false;
		for (const std::string &p : rep.problems)
			totals_bad |= p == "superblock totals";
		EXPECT_EQ(totals_bad, !r.recounted) << what << "\n" << ufscheck::describe(rep);
	}
}

// An update of a soft-updates mount that asks for asynchronous writes
// keeps them off; a plain volume's update keeps what it asked for.
TEST_F(SoftdepMount, UpdateAskingForAsyncKeepsItOff)
{
	for (bool soft : {true, false}) {
		if (!load("ufs2.img"))
			GTEST_SKIP() << "no makefs images";
		if (soft)
			prepare(true);
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		EXPECT_EQ((mp->mnt_flag & MF_SOFT_UPDATES) != 0, soft);
		struct iovec io[2] = {{(void *)"from", 5}, {(void *)"/dev/md0", 9}};
		struct uio auio{};
		auio.uio_iov = io;
		auio.uio_iovcnt = 2;
		auio.uio_segflg = UIO_SYSSPACE;
		ASSERT_EQ(vfs_buildopts(&auio, &mp->mnt_optnew), 0);
		// What the mount call makes of "-u -o async" before it calls in.
		mp->mnt_flag |= MF_UPDATE | MF_ASYNC;
		EXPECT_EQ(mp->mnt_op->vfs_mount(mp, td), 0);
		mp->mnt_flag &= ~MF_UPDATE;
		vfs_freeopts(mp->mnt_optnew);
		mp->mnt_optnew = nullptr;
		EXPECT_EQ((mp->mnt_flag & MF_ASYNC) != 0, !soft) << (soft ? "soft updates" : "plain");
		mp->mnt_flag &= ~MF_ASYNC;
		ASSERT_EQ(unmount(), 0);
	}
}

} // namespace

namespace {

// Buffer writes through the start and completion hooks: what the disk
// receives, what the buffer holds afterwards, and failed writes.
struct SoftdepWrites : SoftdepRecords {
	struct buf ibuf {}, ind {};
	std::vector<char> iblock = std::vector<char>(4096), dirdata = std::vector<char>(4096),
			  inddata = std::vector<char>(4096);
	struct vnode devvp {};
	int saved_stats[4] = {};
	struct proc writer {};
	bool lent_proc = false;

	void TearDown() override
	{
		if (lent_proc)
			curthread->td_proc = nullptr;
		SoftdepRecords::TearDown();
	}

	void SetUp() override
	{
		SoftdepRecords::SetUp();
		// The hooks hold the writing process; safe copies have buffer locks.
		if (curthread->td_proc == nullptr) {
			curthread->td_proc = &writer;
			lent_proc = true;
		}
		struct proc *p = curthread->td_proc;
		if (!mtx_initialized(&p->p_mtx))
			mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		if (mtxpool_lockbuilder == nullptr)
			mtx_pool_setup_static(nullptr);
		fs->fs_magic_number = UFS1_MAGIC;
		for (struct buf *b : {&ibuf, &ind})
			LIST_INIT(&b->b_dep);
		ibuf.b_data = iblock.data();
		ibuf.b_bcount = 4096;
		dirblk.b_data = dirdata.data();
		dirblk.b_bcount = 4096;
		ind.b_data = inddata.data();
		ind.b_bcount = 4096;
		ind.b_lblkno = -12;
		ind.b_blkno = 640;
		devvp.v_type = VCHR;
		ump.um_dev_vnode = &devvp;
		saved_stats[0] = stat_inode_bitmap;
		saved_stats[1] = stat_dir_entry;
		saved_stats[2] = stat_direct_blk_ptrs;
		saved_stats[3] = stat_indir_blk_ptrs;
	}
	void check_all()
	{
		softdep_check::records(&mp, {&bp, &cgbuf, &data, &data2, &dirblk, &ibuf, &ind});
	}
	// One write of bp: the bytes the disk received (empty without data).
	std::vector<char> write(struct buf *b, bool fail = false)
	{
		b->b_iocmd = BIO_WRITE;
		b->b_flags &= ~B_DELWRI;
		softdep_disk_io_initiation(b);
		std::vector<char> disk;
		if (b->b_data != nullptr)
			disk.assign(b->b_data, b->b_data + b->b_bcount);
		if (fail) {
			b->b_ioflags |= BIO_ERROR;
			b->b_error = EIO;
		}
		softdep_disk_write_complete(b);
		b->b_ioflags = 0;
		b->b_error = 0;
		return disk;
	}
	struct ufs1_disk_inode *slot(std::vector<char> &blk, uint32_t ino)
	{
		return reinterpret_cast<struct ufs1_disk_inode *>(blk.data()) + ino % 32;
	}
	// What ffs_update does: hand the inode to its block, then copy it in.
	void update(struct ufs_inode *ip)
	{
		softdep_update_inodeblock(ip, &ibuf, 0);
		*slot(iblock, ip->i_inum) = *ip->i_disk_inode.din1;
	}
	bool dirty(struct buf *b) { return b->b_flags & B_DELWRI; }
};

// A new inode written before its bitmap goes out free-looking (only its
// generation kept) and the buffer comes back with the real inode; a failed
// write leaves the buffer as it was, and the retry rolls back again
// instead of panicking "already started".
TEST_F(SoftdepWrites, InodeBeforeItsBitmapIsWrittenFree)
{
	struct ufs_inode *ip = file(1, 40);
	softdep_setup_inomapdep(&cgbuf, &dir, 40);
	dins[1].di_file_mode = IFREG | 0644;
	dins[1].di_link_count = 1;
	dins[1].di_generation = 7777;
	dins[1].di_byte_size = 10;
	ip->i_link_count = 1;
	ip->i_eff_links = 1;
	update(ip);
	check_all();
	EXPECT_EQ(softdep_count_dependencies(&ibuf, 1), 1);
	for (bool fail : {true, false}) {
		std::vector<char> disk = write(&ibuf, fail);
		struct ufs1_disk_inode zero {};
		zero.di_generation = 7777;
		EXPECT_EQ(memcmp(slot(disk, 40), &zero, sizeof zero), 0) << "fail " << fail;
		EXPECT_EQ(memcmp(slot(iblock, 40), &dins[1], sizeof dins[1]), 0) << "fail " << fail;
		EXPECT_TRUE(dirty(&ibuf)) << fail;
		struct inodedep *p = idep(40);
		EXPECT_FALSE(p->ind_list.item_state & SD_WRITE_STARTED) << fail;
		EXPECT_EQ(p->ind_saved_inode, nullptr) << fail;
		EXPECT_EQ(LIST_FIRST(buf_deps(&ibuf)), &p->ind_list) << fail;
		check_all();
	}
	EXPECT_EQ(stat_inode_bitmap, saved_stats[0] + 1) << "only the good write costs another";
	write(&cgbuf);
	EXPECT_TRUE(idep(40)->ind_list.item_state & SD_DEPS_DONE);
	std::vector<char> disk = write(&ibuf);
	EXPECT_EQ(memcmp(slot(disk, 40), &dins[1], sizeof dins[1]), 0);
	EXPECT_EQ(idep(40), nullptr) << "nothing left to wait for";
	EXPECT_TRUE(LIST_EMPTY(buf_deps(&ibuf)));
	check_all();
}

// Pointer rollbacks in an inode already on disk: a fragment run grown from
// two to four fragments shows the old run and a size inside it, with every
// later pointer zero; a new last block rolled back to 0 shrinks the size
// to the highest block still set. Completion puts everything back, and the
// replaced run is freed only after the inode with the new pointer is out.
TEST_F(SoftdepWrites, PointerRollbacksAndTheirRelease)
{
	struct Row {
		const char *what;
		int64_t lbn, newblk, oldblk;
		long newsize, oldsize;
		uint64_t size;          // in core
		int32_t direct[3];      // in core
		uint64_t disk_size;     // what the disk may hold
		int32_t disk_direct[3];
		bool freed_run;
	} rows[] = {
	    {"fragment run grown", 0, 200, 100, 2048, 1024, 2000, {200, 0, 0}, 1024, {100, 0, 0}, true},
	    {"new last block", 2, 300, 0, 4096, 0, 3 * 4096, {10, 11, 300}, 2 * 4096, {10, 11, 0},
	     false},
	};
	uint32_t ino = 41;
	for (const Row &r : rows) {
		struct ufs_inode *ip = file(2, ino);
		dins[2] = {};
		dins[2].di_link_count = 0;
		softdep_setup_blkmapdep(&cgbuf, &mp, r.newblk);
		softdep_setup_allocdirect(ip, r.lbn, r.newblk, r.oldblk, r.newsize, r.oldsize, &data);
		dins[2].di_byte_size = r.size;
		for (int i = 0; i < 3; i++)
			dins[2].di_direct[i] = r.direct[i];
		dins[2].di_indirect[0] = 0;
		update(ip);
		check_all();
		std::vector<char> disk = write(&ibuf);
		struct ufs1_disk_inode *d = slot(disk, ino);
		EXPECT_EQ(d->di_byte_size, r.disk_size) << r.what;
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(d->di_direct[i], r.disk_direct[i]) << r.what << " " << i;
		EXPECT_EQ(memcmp(slot(iblock, ino), &dins[2], sizeof dins[2]), 0) << r.what;
		EXPECT_TRUE(dirty(&ibuf)) << r.what;
		EXPECT_EQ(stat_direct_blk_ptrs, ++saved_stats[2]) << r.what;
		// The block's contents and its bitmap reach the disk.
		write(&data);
		write(&cgbuf);
		EXPECT_TRUE(take_pending().empty()) << r.what << ": the old run waits for the inode";
		disk = write(&ibuf);
		EXPECT_EQ(memcmp(slot(disk, ino), &dins[2], sizeof dins[2]), 0) << r.what;
		auto pend = take_pending();
		if (r.freed_run) {
			ASSERT_EQ(pend.size(), 1u) << r.what;
			EXPECT_EQ(pend[0], std::make_pair((int)D_FREEFRAG, r.oldblk));
		} else {
			EXPECT_TRUE(pend.empty()) << r.what;
		}
		EXPECT_EQ(idep(ino), nullptr) << r.what;
		EXPECT_TRUE(LIST_EMPTY(buf_deps(&ibuf))) << r.what;
		check_all();
		ino++;
	}
}

// A block filled in below others the disk already has: only its pointer
// goes back to 0; the size and the pointers past it (a later direct block,
// an indirect block) stay as the disk holds them.
TEST_F(SoftdepWrites, RollbackLeavesWhatLiesPastTheRecord)
{
	struct Row {
		const char *what;
		uint64_t size;
		int32_t direct6, indirect0;
	} rows[] = {
	    {"below an indirect block", 13 * 4096, 16, 777},
	    {"below a last partial block", 6 * 4096 + 100, 16, 0},
	};
	uint32_t ino = 45;
	for (const Row &r : rows) {
		struct ufs_inode *ip = file(2, ino);
		dins[2] = {};
		softdep_setup_blkmapdep(&cgbuf, &mp, 305);
		softdep_setup_allocdirect(ip, 5, 305, 0, 4096, 0, &data);
		dins[2].di_byte_size = r.size;
		for (int i = 0; i < 5; i++)
			dins[2].di_direct[i] = 10 + i;
		dins[2].di_direct[5] = 305;
		dins[2].di_direct[6] = r.direct6;
		dins[2].di_indirect[0] = r.indirect0;
		update(ip);
		std::vector<char> disk = write(&ibuf);
		struct ufs1_disk_inode *d = slot(disk, ino);
		EXPECT_EQ(d->di_direct[5], 0) << r.what;
		EXPECT_EQ(d->di_direct[4], 14) << r.what;
		EXPECT_EQ(d->di_direct[6], r.direct6) << r.what;
		EXPECT_EQ(d->di_indirect[0], r.indirect0) << r.what;
		EXPECT_EQ(d->di_byte_size, r.size) << r.what;
		write(&data);
		write(&cgbuf);
		disk = write(&ibuf);
		EXPECT_EQ(memcmp(slot(disk, ino), &dins[2], sizeof dins[2]), 0) << r.what;
		take_pending();
		EXPECT_EQ(idep(ino), nullptr) << r.what;
		check_all();
		ino++;
	}
}

// Pointer records finish in list order: a new block whose record is done
// waits while an earlier fragment run's extension is not, and a record that
// finishes while its inode was never written sends the run it replaced to
// the pending list at once (nothing on disk names it).
TEST_F(SoftdepWrites, RecordsFinishInOrder)
{
	// The inode is on disk: the grown run's record at block 0 holds back
	// the finished one at block 1.
	struct ufs_inode *ip = file(2, 48);
	dins[2] = {};
	softdep_setup_blkmapdep(&cgbuf, &mp, 200);
	softdep_setup_allocdirect(ip, 0, 200, 96, 2048, 1024, &data);
	softdep_setup_blkmapdep(&cgbuf, &mp, 304);
	softdep_setup_allocdirect(ip, 1, 304, 0, 4096, 0, &data2);
	dins[2].di_byte_size = 4096 + 100;
	dins[2].di_direct[0] = 200;
	dins[2].di_direct[1] = 304;
	update(ip);
	write(&data2);
	write(&cgbuf);
	check_all();
	struct inodedep *p = idep(48);
	ASSERT_NE(p, nullptr);
	std::vector<int64_t> lbns;
	struct allocdirect *a;
	TAILQ_FOREACH(a, &p->ind_blk_updates, adr_link)
		lbns.push_back(a->adr_lbn);
	EXPECT_EQ(lbns, (std::vector<int64_t>{0, 1})) << "block 1 waits for block 0";
	EXPECT_TRUE(take_pending().empty());
	write(&data);
	write(&ibuf);
	write(&ibuf);
	take_pending();
	EXPECT_EQ(idep(48), nullptr);
	check_all();

	// An earlier new block (no run replaced) holds nothing back.
	ip = file(4, 50);
	dins[4] = {};
	softdep_setup_blkmapdep(&cgbuf, &mp, 504);
	softdep_setup_allocdirect(ip, 0, 504, 0, 4096, 0, &data);
	softdep_setup_blkmapdep(&cgbuf, &mp, 512);
	softdep_setup_allocdirect(ip, 1, 512, 0, 4096, 0, &data2);
	dins[4].di_byte_size = 2 * 4096;
	dins[4].di_direct[0] = 504;
	dins[4].di_direct[1] = 512;
	update(ip);
	write(&data2);
	write(&cgbuf);
	p = idep(50);
	ASSERT_NE(p, nullptr);
	lbns.clear();
	TAILQ_FOREACH(a, &p->ind_blk_updates, adr_link)
		lbns.push_back(a->adr_lbn);
	EXPECT_EQ(lbns, (std::vector<int64_t>{0})) << "block 1 is done";
	write(&data);
	write(&ibuf);
	write(&ibuf);
	take_pending();
	EXPECT_EQ(idep(50), nullptr);
	check_all();

	// A never-written inode (its bitmap in another buffer, not on disk).
	ip = file(3, 49);
	dins[3] = {};
	softdep_setup_inomapdep(&bp, ip, 49);
	softdep_setup_blkmapdep(&cgbuf, &mp, 400);
	softdep_setup_allocdirect(ip, 0, 400, 104, 2048, 1024, &data);
	dins[3].di_byte_size = 2000;
	dins[3].di_direct[0] = 400;
	update(ip);
	write(&data);
	write(&cgbuf);
	auto pend = take_pending();
	ASSERT_EQ(pend.size(), 1u);
	EXPECT_EQ(pend[0], std::make_pair((int)D_FREEFRAG, (int64_t)104));
	drop_bitmap(&bp);
	write(&ibuf);
	write(&ibuf);
	take_pending();
	retire_inode(49);
	check_all();
}

// A directory block written before the inode its new entry names holds 0
// there; afterwards the buffer has the entry again and is dirty. A failed
// write does the same without committing anything, and the retry rolls
// back once more (no "already started").
TEST_F(SoftdepWrites, DirectoryEntryWaitsForItsInode)
{
	softdep_setup_inomapdep(&cgbuf, &dir, 60);
	uint32_t *entry = reinterpret_cast<uint32_t *>(dirdata.data() + 24);
	*entry = 60;
	softdep_setup_directory_add(&dirblk, &dir, 24, 60, nullptr, 0);
	check_all();
	EXPECT_EQ(softdep_count_dependencies(&dirblk, 1), 1);
	for (bool fail : {true, false}) {
		std::vector<char> disk = write(&dirblk, fail);
		uint32_t on_disk;
		memcpy(&on_disk, disk.data() + 24, 4);
		EXPECT_EQ(on_disk, 0u) << fail;
		EXPECT_EQ(*entry, 60u) << fail;
		EXPECT_TRUE(dirty(&dirblk)) << fail;
		struct worklist *wk = LIST_FIRST(buf_deps(&dirblk));
		ASSERT_NE(wk, nullptr) << fail;
		EXPECT_EQ(wk->item_type, D_PAGEDEP);
		EXPECT_FALSE(wk->item_state & SD_WRITE_STARTED) << fail;
		check_all();
	}
	EXPECT_EQ(stat_dir_entry, saved_stats[1] + 1);
	// The inode reaches the disk: the entry may follow.
	struct ufs_inode *ip = file(3, 60);
	update(ip);
	write(&cgbuf);
	write(&ibuf);
	std::vector<char> disk = write(&dirblk);
	uint32_t on_disk;
	memcpy(&on_disk, disk.data() + 24, 4);
	EXPECT_EQ(on_disk, 60u);
	EXPECT_TRUE(LIST_EMPTY(buf_deps(&dirblk)));
	EXPECT_EQ(idep(60), nullptr);
	check_all();
}

// An indirect block goes out with its safe copy. A failed write puts the
// newest pointers back (the retry must not save the safe image over them);
// once the new block and its bitmap are on disk the pointer enters the
// safe copy, and a block with no pending pointer leaves its record behind.
TEST_F(SoftdepWrites, IndirectBlockSafeCopy)
{
	struct ufs_inode *ip = file(4, 80);
	softdep_setup_blkmapdep(&cgbuf, &mp, 500);
	reinterpret_cast<int32_t *>(inddata.data())[3] = 500;
	softdep_setup_allocindir_page(ip, 15, &ind, 3, 500, 0, &data);
	softdep_setup_blkmapdep(&cgbuf, &mp, 508);
	reinterpret_cast<int32_t *>(inddata.data())[4] = 508;
	softdep_setup_allocindir_page(ip, 16, &ind, 4, 508, 0, &data2);
	check_all();
	EXPECT_EQ(softdep_count_dependencies(&ind, 1), 2);
	EXPECT_EQ(softdep_count_dependencies(&ind, 0), 1) << "stops at the first";
	auto ptr = [&](std::vector<char> &b, int i) { return reinterpret_cast<int32_t *>(b.data())[i]; };
	for (bool fail : {true, true, false}) {
		std::vector<char> disk = write(&ind, fail);
		EXPECT_EQ(ptr(disk, 3), 0) << fail;
		EXPECT_EQ(ptr(disk, 4), 0) << fail;
		EXPECT_EQ(ptr(inddata, 3), 500) << fail;
		EXPECT_EQ(ptr(inddata, 4), 508) << fail;
		EXPECT_TRUE(dirty(&ind));
		auto idp = (struct indirdep *)LIST_FIRST(buf_deps(&ind));
		ASSERT_NE(idp, nullptr);
		EXPECT_EQ(idp->idp_saved_data, nullptr);
		EXPECT_TRUE(idp->idp_list.item_state & ATTACHED);
		check_all();
	}
	// Block 500 and the bitmap are on disk: its pointer is safe now.
	write(&data);
	write(&cgbuf);
	std::vector<char> disk = write(&ind);
	EXPECT_EQ(ptr(disk, 3), 500);
	EXPECT_EQ(ptr(disk, 4), 0) << "block 508 is not written yet";
	// With the last pointer safe the block goes out as it is, and its
	// record and safe copy go at the start of that write.
	write(&data2);
	long live = fsimg::image().live_buffers;
	disk = write(&ind);
	EXPECT_EQ(ptr(disk, 4), 508);
	EXPECT_EQ(memcmp(disk.data(), inddata.data(), 4096), 0);
	EXPECT_TRUE(LIST_EMPTY(buf_deps(&ind)));
	EXPECT_EQ(fsimg::image().live_buffers, live - 1) << "the safe copy is released";
	retire_inode(80);
	check_all();
}

// A pointer of an indirect block replaced before the block was written:
// the new record keeps the value the disk holds (in the safe copy too) and
// the freeing of that value, the block in between is freed at once and its
// record goes.
TEST_F(SoftdepWrites, IndirectPointerReplacedBeforeItsWrite)
{
	struct ufs_inode *ip = file(4, 81);
	ump.um_blkfree = note_blkfree;
	blocks_freed.clear();
	auto safe_slot = [&](int i) {
		auto idp = (struct indirdep *)LIST_FIRST(buf_deps(&ind));
		return reinterpret_cast<int32_t *>(idp->idp_safe_copy->b_data)[i];
	};
	reinterpret_cast<int32_t *>(inddata.data())[3] = 296;
	softdep_setup_blkmapdep(&cgbuf, &mp, 504);
	reinterpret_cast<int32_t *>(inddata.data())[3] = 504;
	softdep_setup_allocindir_page(ip, 15, &ind, 3, 504, 296, &data);
	EXPECT_EQ(safe_slot(3), 296);
	softdep_setup_blkmapdep(&cgbuf, &mp, 512);
	reinterpret_cast<int32_t *>(inddata.data())[3] = 512;
	softdep_setup_allocindir_page(ip, 15, &ind, 3, 512, 504, &data2);
	check_all();
	EXPECT_EQ(blocks_freed, (std::vector<int64_t>{504}));
	auto idp = (struct indirdep *)LIST_FIRST(buf_deps(&ind));
	ASSERT_NE(idp, nullptr);
	struct allocindir *aip = LIST_FIRST(&idp->idp_allocindirs);
	ASSERT_NE(aip, nullptr);
	EXPECT_EQ(LIST_NEXT(aip, ain_link), nullptr) << "one record for the slot";
	EXPECT_EQ(aip->ain_new_blkno, 512);
	EXPECT_EQ(aip->ain_old_blkno, 296);
	ASSERT_NE(aip->ain_freefrag, nullptr);
	EXPECT_EQ(aip->ain_freefrag->ffr_blkno, 296);
	EXPECT_EQ(safe_slot(3), 296);
	EXPECT_TRUE(LIST_EMPTY(buf_deps(&data))) << "the first record went with its block";
	std::vector<char> disk = write(&ind);
	EXPECT_EQ(reinterpret_cast<int32_t *>(disk.data())[3], 296);
	write(&data2);
	write(&cgbuf);
	disk = write(&ind);
	EXPECT_EQ(reinterpret_cast<int32_t *>(disk.data())[3], 512);
	write(&ind);
	retire_inode(81);
	take_pending();
	check_all();
}

// Moving dependencies keeps their order; a buffer thrown away with
// records panics, with the unrecovered-error text after a failed write.
TEST_F(SoftdepWrites, MoveAndDiscard)
{
	softdep_setup_inomapdep(&cgbuf, &dir, 90);
	reinterpret_cast<uint32_t *>(dirdata.data())[9] = 90;
	softdep_setup_directory_add(&dirblk, &dir, 36, 90, nullptr, 0);
	softdep_setup_blkmapdep(&cgbuf, &mp, 900);
	softdep_setup_allocdirect(file(5, 91), 0, 900, 0, 4096, 0, &dirblk);
	std::vector<int> before, after;
	struct worklist *wk;
	LIST_FOREACH(wk, buf_deps(&dirblk), item_link)
		before.push_back(wk->item_type);
	struct buf copy {};
	LIST_INIT(&copy.b_dep);
	softdep_move_dependencies(&dirblk, &copy);
	LIST_FOREACH(wk, buf_deps(&copy), item_link)
		after.push_back(wk->item_type);
	EXPECT_EQ(before, after);
	EXPECT_TRUE(LIST_EMPTY(buf_deps(&dirblk)));
	try {
		softdep_move_dependencies(&dirblk, &copy);
		softdep_move_dependencies(&copy, &cgbuf);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "softdep_move_dependencies: need merge code");
	}
	panicstr = nullptr;
	softdep_move_dependencies(&copy, &dirblk);
	for (int err : {0, EIO}) {
		dirblk.b_ioflags = err ? BIO_ERROR : 0;
		dirblk.b_error = err;
		try {
			softdep_deallocate_dependencies(&dirblk);
			ADD_FAILURE() << "no panic";
		} catch (const fake::Panic &p) {
			EXPECT_STREQ(p.what(), err ? "softdep_deallocate_dependencies: unrecovered I/O error"
						   : "softdep_deallocate_dependencies: dangling deps");
		}
		panicstr = nullptr;
	}
	dirblk.b_ioflags = 0;
	// Let everything finish the ordinary way.
	write(&cgbuf);
	update(file(6, 90));
	update(file(5, 91));
	write(&dirblk);
	write(&ibuf);
	write(&ibuf);
	write(&dirblk);
	retire_inode(91);
	retire_inode(90);
	drop_dir_page(0);
	take_pending();
	check_all();
}

} // namespace

namespace {

// getdirtybuf hands out only a delayed-write buffer, locked and taken off
// its free queue; anything else comes back unlocked and refused.
TEST_F(SoftdepWrites, GetdirtybufTakesOnlyDelayedWrites)
{
	struct buf b {};
	LIST_INIT(&b.b_dep);
	BUF_LOCKINIT(&b);
	struct Row {
		const char *what;
		int flags, objflags, waitfor;
		bool taken;
	} rows[] = {
	    {"clean", 0, 0, MNT_WAIT, false},
	    {"clean, not waiting", 0, 0, MNT_NOWAIT, false},
	    {"background write running, not waiting", B_DELWRI, BV_BKGRDINPROG, MNT_NOWAIT, false},
	    {"delayed write", B_DELWRI, 0, MNT_WAIT, true},
	    {"delayed write, not waiting", B_DELWRI, 0, MNT_NOWAIT, true},
	};
	mtx_lock(&lk);
	EXPECT_EQ(getdirtybuf(nullptr, &lk, MNT_WAIT), nullptr);
	for (const Row &r : rows) {
		b.b_flags = r.flags;
		b.b_objflags = r.objflags;
		struct buf *got = getdirtybuf(&b, &lk, r.waitfor);
		EXPECT_EQ(got, r.taken ? &b : nullptr) << r.what;
		EXPECT_EQ(BUF_REFCNT(&b), r.taken ? 1 : 0) << r.what;
		EXPECT_EQ((b.b_flags & B_REMFREE) != 0, r.taken) << r.what;
		EXPECT_TRUE(mtx_owned(&lk)) << r.what;
		if (got != nullptr)
			BUF_UNLOCK(&b);
	}
	mtx_unlock(&lk);
}

// flush_deplist over a pointer record whose bitmap is not yet written:
// a clean bitmap buffer is passed over when not waiting, and makes a
// waiting caller start again; once the bitmap is written there is
// nothing to flush.
TEST_F(SoftdepWrites, FlushDeplistWaitsOnlyForUnwrittenBitmaps)
{
	BUF_LOCKINIT(&cgbuf);
	struct ufs_inode *ip = file(2, 45);
	dins[2] = {};
	softdep_setup_blkmapdep(&cgbuf, &mp, 300);
	softdep_setup_allocdirect(ip, 0, 300, 0, 4096, 0, &data);
	struct inodedep *p = idep(45);
	ASSERT_NE(p, nullptr);
	int error = 0;
	mtx_lock(&lk);
	EXPECT_EQ(flush_deplist(&p->ind_new_blk_updates, MNT_NOWAIT, &error), 0);
	EXPECT_EQ(flush_deplist(&p->ind_new_blk_updates, MNT_WAIT, &error), 1);
	EXPECT_EQ(flush_deplist(&p->ind_blk_updates, MNT_WAIT, &error), 0) << "an empty list";
	mtx_unlock(&lk);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(BUF_REFCNT(&cgbuf), 0);
	write(&data);
	write(&cgbuf);
	mtx_lock(&lk);
	EXPECT_EQ(flush_deplist(&p->ind_new_blk_updates, MNT_WAIT, &error), 0);
	mtx_unlock(&lk);
	// Let the record finish the ordinary way.
	dins[2].di_byte_size = 4096;
	dins[2].di_direct[0] = 300;
	update(ip);
	write(&ibuf);
	take_pending();
	EXPECT_EQ(idep(45), nullptr);
	check_all();
}

// A suspension goes ahead only when nothing moved since the counts the
// caller took: each row changes one of them.
TEST_F(SoftdepWrites, CheckSuspendRefusesWhileAnythingMoves)
{
	if (!mtx_initialized(&devvp.v_interlock))
		mtx_init(&devvp.v_interlock, "vnode interlock", nullptr, MTX_DEF);
	if (!mtx_initialized(&mp.mnt_mtx))
		mtx_init(&mp.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	struct Row {
		const char *what;
		int numoutput, dirty, deps, accdeps_off, secondary, secaccwrites_off, dep_count;
		int want;
	} rows[] = {
	    {"quiet", 0, 0, 0, 0, 0, 0, 0, 0},
	    {"a device write running", 1, 0, 0, 0, 0, 0, 0, EAGAIN},
	    {"a dirty device buffer", 0, 1, 0, 0, 0, 0, 0, EAGAIN},
	    {"records counted by the caller", 0, 0, 1, 0, 0, 0, 0, EAGAIN},
	    {"records made since", 0, 0, 0, 1, 0, 0, 0, EAGAIN},
	    {"secondary writes counted by the caller", 0, 0, 0, 0, 1, 0, 0, EAGAIN},
	    {"secondary writes done since", 0, 0, 0, 0, 0, 1, 0, EAGAIN},
	    {"records alive", 0, 0, 0, 0, 0, 0, 1, EAGAIN},
	};
	for (const Row &r : rows) {
		devvp.v_bufobj.bo_numoutput = r.numoutput;
		devvp.v_bufobj.bo_dirty.bv_cnt = r.dirty;
		mtx_lock(&lk);
		uint32_t saved_count = ump.um_sd_dep_count;
		ump.um_sd_dep_count += (uint32_t)r.dep_count;
		int accdeps = (int)ump.um_sd_dep_total - r.accdeps_off;
		mtx_unlock(&lk);
		int accwrites = mp.mnt_secondary_accwrites + r.secaccwrites_off;
		mtx_lock(&devvp.v_interlock);
		int got = softdep_check_suspend(&mp, &devvp, r.deps, accdeps, r.secondary, accwrites);
		EXPECT_EQ(got, r.want) << r.what;
		EXPECT_FALSE(mtx_owned(&lk)) << r.what;
		EXPECT_TRUE(mtx_owned(&mp.mnt_mtx)) << r.what;
		MNT_IUNLOCK(&mp);
		mtx_unlock(&devvp.v_interlock);
		mtx_lock(&lk);
		ump.um_sd_dep_count = saved_count;
		mtx_unlock(&lk);
	}
	devvp.v_bufobj.bo_numoutput = 0;
	devvp.v_bufobj.bo_dirty.bv_cnt = 0;
}

} // namespace
