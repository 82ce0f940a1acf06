#pragma once
// Checks the soft-update records of one mount against each other: every
// record reachable from the hash tables or a work list is counted once, no
// header sits on two work lists, and the mount's live-record count equals
// the records found.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "sys/buf.h"
#include "sys/mount.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/ufsmount.h"

namespace softdep_check {

// Adds every header on the list to seen; a header met twice is a fault.
inline void walk(struct workhead *head, std::set<struct worklist *> &seen, const char *where)
{
	struct worklist *wk;
	LIST_FOREACH(wk, head, item_link) {
		EXPECT_TRUE(wk->item_state & SD_ON_WORKLIST) << where << ": type " << wk->item_type;
		EXPECT_TRUE(seen.insert(wk).second) << where << ": header on two lists";
	}
}

// Headers are the records of mp reachable from its hash chains, its
// pending list and the given buffers; extra holds records a case keeps
// off every list.
inline void records(struct mount *mp, const std::vector<struct buf *> &bufs,
		    const std::vector<struct worklist *> &extra = {})
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	std::set<struct worklist *> listed, live(extra.begin(), extra.end());
	walk(&ump->um_sd_pending, listed, "pending");
	struct worklist *last = nullptr, *wk;
	uint32_t n = 0;
	LIST_FOREACH(wk, &ump->um_sd_pending, item_link) {
		last = wk;
		n++;
	}
	EXPECT_EQ(n, ump->um_sd_pending_count);
	if (n != 0) {
		EXPECT_EQ(last, ump->um_sd_pending_tail);
	}
	for (struct buf *bp : bufs)
		walk(buf_deps(bp), listed, "buffer");
	// What hangs from records on the buffers: an indirect pointer's
	// replaced run, and the runs an indirect block frees after its write.
	for (struct worklist *b : std::vector<struct worklist *>(listed.begin(), listed.end())) {
		if (b->item_type == D_ALLOCINDIR) {
			struct freefrag *f = ((struct allocindir *)b)->ain_freefrag;
			if (f != nullptr) {
				EXPECT_FALSE(f->ffr_list.item_state & SD_ON_WORKLIST);
				EXPECT_TRUE(live.insert(&f->ffr_list).second);
			}
		} else if (b->item_type == D_INDIRDEP) {
			walk(&((struct indirdep *)b)->idp_write_wait, listed, "idp_write_wait");
		}
	}
	for (u_long i = 0; i <= pagedep_hash; i++) {
		struct pagedep *p;
		LIST_FOREACH(p, &pagedep_hashtbl[i], pgd_hash_link) {
			if (p->pgd_list.item_mount != mp)
				continue;
			EXPECT_TRUE(live.insert(&p->pgd_list).second);
			// Removals wait on the page through their own links only.
			struct dirrem *d;
			LIST_FOREACH(d, &p->pgd_removals, drm_page_link) {
				EXPECT_FALSE(d->drm_list.item_state & SD_ON_WORKLIST);
				EXPECT_TRUE(live.insert(&d->drm_list).second) << "dirrem twice";
			}
			// A replacing entry holds the removal of the name it replaced.
			std::vector<struct diraddhd *> heads = {&p->pgd_pending_adds};
			for (auto &h : p->pgd_adds)
				heads.push_back(&h);
			for (struct diraddhd *h : heads) {
				struct diradd *a;
				LIST_FOREACH(a, h, dad_page_link) {
					if (!(a->dad_list.item_state & SD_NAME_CHANGE))
						continue;
					auto prev = (struct dirrem *)a->dad_page_or_prev;
					EXPECT_FALSE(prev->drm_list.item_state & SD_ON_WORKLIST);
					EXPECT_EQ((struct pagedep *)prev->drm_page_or_dir_ino, p);
					EXPECT_TRUE(live.insert(&prev->drm_list).second) << "dirrem twice";
				}
			}
		}
	}
	for (u_long i = 0; i <= inodedep_hash; i++) {
		struct inodedep *p;
		LIST_FOREACH(p, &inodedep_hashtbl[i], ind_hash_link) {
			if (p->ind_superblock != ump->um_superblock)
				continue;
			EXPECT_TRUE(live.insert(&p->ind_list).second);
			walk(&p->ind_pending_adds, listed, "ind_pending_adds");
			walk(&p->ind_after_buf_write, listed, "ind_after_buf_write");
			walk(&p->ind_after_inode_write, listed, "ind_after_inode_write");
			// Pointer records: ordered lists by lbn, newdirblks below them.
			for (struct allocdirectlst *l : {&p->ind_blk_updates, &p->ind_new_blk_updates,
							 &p->ind_ext_updates, &p->ind_new_ext_updates}) {
				struct allocdirect *a;
				int64_t prev = -1;
				TAILQ_FOREACH(a, l, adr_link) {
					EXPECT_LT(prev, a->adr_lbn) << "allocdirect list order";
					prev = a->adr_lbn;
					EXPECT_EQ(a->adr_inodedep, p);
					live.insert(&a->adr_list);
					if (a->adr_freefrag != nullptr) {
						EXPECT_FALSE(a->adr_freefrag->ffr_list.item_state & SD_ON_WORKLIST);
						EXPECT_TRUE(live.insert(&a->adr_freefrag->ffr_list).second);
					}
					// Waiting on a bitmap exactly when not yet safe.
					EXPECT_EQ(a->adr_bitmap_buf == nullptr,
						  (a->adr_list.item_state & SD_DEPS_DONE) != 0);
					walk(&a->adr_newdirblks, listed, "adr_newdirblks");
				}
			}
		}
	}
	for (struct worklist *l : listed) {
		if (l->item_mount == mp)
			live.insert(l);
	}
	EXPECT_EQ(live.size(), ump->um_sd_dep_count);
}

} // namespace softdep_check
