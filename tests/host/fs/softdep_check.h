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
	for (u_long i = 0; i <= pagedep_hash; i++) {
		struct pagedep *p;
		LIST_FOREACH(p, &pagedep_hashtbl[i], pgd_hash_link) {
			if (p->pgd_list.item_mount == mp) {
				EXPECT_TRUE(live.insert(&p->pgd_list).second);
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
		}
	}
	for (struct worklist *l : listed) {
		if (l->item_mount == mp)
			live.insert(l);
	}
	EXPECT_EQ(live.size(), ump->um_sd_dep_count);
}

} // namespace softdep_check
