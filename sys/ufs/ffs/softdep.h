/*
 * Ties each delayed change to an inode, directory block, indirect block or bitmap to the writes it
 * has to wait for. The setup calls create records and hang them on buffers and on one another, and
 * pagedep, inodedep and newblk records are found again through three hash tables. When a buffer is
 * written, softdep_disk_io_initiation hides changes that are not yet allowed on disk, and
 * softdep_disk_write_complete puts them back and advances the records that were waiting. Work that
 * frees blocks or inodes or drops link counts is queued, and softdep_process_worklist carries it
 * out later.
 */
#pragma once
// Soft-update dependency records: what must reach the disk before a
// delayed metadata write may. Every record but newblk starts with a
// worklist header, so a record pointer is a header pointer.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"

struct mount;
struct buf;
struct vnode;
struct ucred;
struct ufs_superblock;
struct ufs_dinode_saved;
struct malloc_type;
struct proc;

// Must stay the first member of the records that embed it, since pointers are converted both ways.
// There is one item_link, so a record can be on only one workhead at a time and has to be removed
// before it is inserted elsewhere.
struct worklist {
	struct mount *item_mount;
	LIST_ENTRY(worklist) item_link;
	uint16_t item_type;
	uint16_t item_state;
};
LIST_HEAD(workhead, worklist);

// Record types (item_type).
#define D_PAGEDEP 0
#define D_INODEDEP 1
#define D_NEWBLK 2
#define D_BMSAFEMAP 3
#define D_ALLOCDIRECT 4
#define D_INDIRDEP 5
#define D_ALLOCINDIR 6
#define D_FREEFRAG 7
#define D_FREEBLKS 8
#define D_FREEFILE 9
#define D_DIRADD 10
#define D_MKDIR 11
#define D_DIRREM 12
#define D_NEWDIRBLK 13
// The type numbers size and index memtype, so they must stay dense. A new type goes after the last
// one, moves D_LAST, and needs its own memtype entry.
#define D_LAST D_NEWDIRBLK

// item_state bits.
#define ATTACHED 0x1
#define SD_ROLLED_BACK 0x2
#define SD_WRITTEN 0x4
#define SD_DEPS_DONE 0x8
// A record is finished only when all three bits are set, so mask the state and compare it with the
// whole value: 0x5 is attached and written but still waits for its dependencies. SD_ROLLED_BACK
// (0x2) is not part of the set.
#define SD_ALL_DONE (ATTACHED | SD_WRITTEN | SD_DEPS_DONE)
// A new directory waits for two separate writes, its first block and its parent's link count. One
// bit for each lets them finish in either order; handle_written_mkdir is told which one through
// its bit argument.
#define MKDIR_PARENT 0x10
#define MKDIR_BODY 0x20
#define SD_REMOVE_DIR 0x40
#define SD_NAME_CHANGE 0x80
#define SD_GOING_AWAY 0x100
#define SD_WRITE_STARTED 0x200
#define SD_SPACE_COUNTED 0x400
#define SD_NEW_DIR_BLOCK 0x800
#define SD_BUSY 0x1000
#define SD_UFS1_FORMAT 0x2000
#define SD_EXT_DATA 0x4000
// Takes the last of the sixteen bits in item_state; another flag would need a wider field.
#define SD_ON_WORKLIST 0x8000
static_assert(SD_ALL_DONE == 0xd);

// Lookup flags.
#define SD_LOOKUP_CREATE 0x1
#define SD_LOOKUP_NO_DELAY 0x2

// Waiting allocations that may draw on the reserve; the zero-filled form.
#define SD_ALLOC_FLAGS 0x402
// The flags above plus 0x100 for the zero fill (0x402 | 0x100 = 0x502), so a change to one belongs
// in both.
#define SD_ALLOC_ZERO_FLAGS 0x502

// Cleanup requests.
#define SD_FLUSH_INODES 1
#define SD_FLUSH_REMOVALS 2
#define SD_FLUSH_REMOVALS_WAIT 3

#define PGD_ADD_LISTS 5
// Directory entries start on 4-byte boundaries, so the two low bits are dropped before the modulo:
// offset 24 gives 6 % 5 = list 1, offset 12 gives list 3. An entry moved within its block must be
// relinked under its new offset or a later search will miss it.
#define PGD_ADD_LIST(off) (((off) >> 2) % PGD_ADD_LISTS)

struct diradd;
struct dirrem;
struct allocdirect;
struct allocindir;
struct inodedep;
struct newblk;
struct mkdir;
LIST_HEAD(diraddhd, diradd);
LIST_HEAD(dirremhd, dirrem);
LIST_HEAD(allocindirhd, allocindir);
LIST_HEAD(allocdirecthd, allocdirect);
LIST_HEAD(inodedephd, inodedep);
LIST_HEAD(newblkhd, newblk);
// The one tail queue among these heads: block updates are kept in order, which needs insertion at
// the end as well as in the middle.
TAILQ_HEAD(allocdirectlst, allocdirect);
LIST_HEAD(mkdirlist, mkdir);

// Stands for one directory block, keyed by mount, directory inode and logical block. It gathers
// the entries added to and removed from that block so that a single write can settle them
// together.
struct pagedep {
	struct worklist pgd_list;
	LIST_ENTRY(pagedep) pgd_hash_link;
	uint32_t pgd_dir_ino;
	int64_t pgd_lbn;
	struct dirremhd pgd_removals;
	// Split by PGD_ADD_LIST of the entry's offset to keep searches short; a walk over all
	// additions must visit every list.
	struct diraddhd pgd_adds[PGD_ADD_LISTS];
	struct diraddhd pgd_pending_adds;
};

// Collects all that one inode's disk copy waits for and all that waits for it. Inode numbers
// repeat from volume to volume, so the superblock pointer is part of the key.
struct inodedep {
	struct worklist ind_list;
	LIST_ENTRY(inodedep) ind_hash_link;
	struct ufs_superblock *ind_superblock;
	uint32_t ind_ino;
	uint16_t ind_link_delta;
	// Puts the record on bms_inodedeps while the bitmap that marks the inode as allocated is still
	// unwritten.
	LIST_ENTRY(inodedep) ind_bitmap_link;
	struct buf *ind_bitmap_buf;
	int32_t ind_saved_ext_size;
	// The real size, kept while a rollback has a smaller one in the buffer, so that it can be
	// restored after the write.
	int64_t ind_saved_size;
	struct workhead ind_pending_adds;
	struct workhead ind_after_buf_write;
	struct workhead ind_after_inode_write;
	struct allocdirectlst ind_blk_updates;
	// Updates start on the "new" list and join the one above through merge_inode_lists once the
	// inode's buffer carries them. The attribute area has its own pair, since its block numbers
	// would clash with those of the file data.
	struct allocdirectlst ind_new_blk_updates;
	struct allocdirectlst ind_ext_updates;
	struct allocdirectlst ind_new_ext_updates;
	// Untyped because it may hold either on-disk inode form, which differ in size (128 and 256
	// bytes).
	void *ind_saved_inode;
};

struct bmsafemap;
// Remembers a freshly allocated block between the bitmap update and the call that stores its
// address in an inode or indirect block. It has a type number but no worklist header, so it must
// never be passed as a worklist item; its state is in nbk_state.
struct newblk {
	LIST_ENTRY(newblk) nbk_hash_link;
	struct ufs_superblock *nbk_superblock;
	uint32_t nbk_state;
	int64_t nbk_blkno;
	LIST_ENTRY(newblk) nbk_bitmap_link;
	struct bmsafemap *nbk_bitmap;
};

// Stands for one bitmap buffer. Its lists hold what may not reach disk before that bitmap, since a
// pointer to a block or inode still marked free could lead to a second allocation.
struct bmsafemap {
	struct worklist bms_list;
	struct buf *bms_buf;
	struct allocdirecthd bms_allocdirects;
	struct allocindirhd bms_allocindirs;
	struct inodedephd bms_inodedeps;
	struct newblkhd bms_newblks;
};

struct freefrag;
// One changed block pointer in an inode. It keeps both old and new address and size, so that a
// write which comes too early can carry the old pair instead.
struct allocdirect {
	struct worklist adr_list;
	TAILQ_ENTRY(allocdirect) adr_link;
	int64_t adr_lbn;
	int64_t adr_new_blkno;
	int64_t adr_old_blkno;
	int32_t adr_new_size;
	int32_t adr_old_size;
	LIST_ENTRY(allocdirect) adr_bitmap_link;
	struct buf *adr_bitmap_buf;
	struct inodedep *adr_inodedep;
	// The replaced run. It may be freed only after the new pointer is on disk; until then the
	// disk's inode still refers to it.
	struct freefrag *adr_freefrag;
	struct workhead adr_newdirblks;
};

// Lets an indirect block be written while some of its new pointers are not yet safe: the safe copy
// holds only pointers whose blocks are ready, and the saved data keeps the full contents during
// the write.
struct indirdep {
	struct worklist idp_list;
	void *idp_saved_data;
	struct buf *idp_safe_copy;
	struct allocindirhd idp_done;
	struct allocindirhd idp_allocindirs;
	// Runs replaced by pointers now in the safe copy: freed once the
	// block has gone out with them.
	struct workhead idp_write_wait;
};

// The indirect-block form of allocdirect. It has no sizes, because indirect blocks point only to
// full-size blocks.
struct allocindir {
	struct worklist ain_list;
	LIST_ENTRY(allocindir) ain_link;
	int32_t ain_slot;
	int64_t ain_new_blkno;
	int64_t ain_old_blkno;
	struct freefrag *ain_freefrag;
	struct indirdep *ain_indirdep;
	LIST_ENTRY(allocindir) ain_bitmap_link;
	struct buf *ain_bitmap_buf;
};

// Holds all that is needed to free the run later, as the inode may have changed or gone by then.
struct freefrag {
	struct worklist ffr_list;
	int64_t ffr_blkno;
	int32_t ffr_size;
	uint32_t ffr_ino;
};

// A copy of the inode's block pointers and sizes taken at truncation. The inode can then be
// cleared and written first, and the blocks are released from this copy, so the disk never shows
// an inode that points to reused blocks.
struct freeblks {
	struct worklist fbk_list;
	uint32_t fbk_ino;
	uint32_t fbk_uid;
	struct vnode *fbk_dev_vnode;
	int32_t fbk_old_ext_size;
	int64_t fbk_old_size;
	int64_t fbk_block_count;
	int64_t fbk_direct[12];
	int64_t fbk_indirect[3];
	int64_t fbk_ext[2];
};

// Delays marking an inode free until its cleared form is on disk. The mode is kept here because
// the inode no longer has it by then.
struct freefile {
	struct worklist ffi_list;
	uint16_t ffi_mode;
	uint32_t ffi_ino;
	struct vnode *ffi_dev_vnode;
};

// An added name may not reach disk before the inode it refers to is initialized there; until then
// the write carries the entry without the new number.
struct diradd {
	struct worklist dad_list;
	LIST_ENTRY(diradd) dad_page_link;
	uint32_t dad_offset;
	uint32_t dad_new_ino;
	void *dad_page_or_prev; // pagedep, or with SD_NAME_CHANGE the dirrem
};

// Extra condition on the diradd of a new directory. Records are also linked on the global
// mkdirlisthd through mkd_list_link.
struct mkdir {
	struct worklist mkd_list;
	struct diradd *mkd_diradd;
	struct buf *mkd_buf;
	LIST_ENTRY(mkdir) mkd_list_link;
};

// A removed name. The old inode's link count drops only after the block without the name is on
// disk, so the count there is never too low.
struct dirrem {
	struct worklist drm_list;
	LIST_ENTRY(dirrem) drm_page_link;
	uint32_t drm_old_ino;
	// A pointer at first and an inode number later, so check how far the record has come before
	// using it as either.
	uintptr_t drm_page_or_dir_ino; // pagedep until the block is written
};

// Keeps entries in a newly added directory block waiting until the block's own pointer is on disk,
// since until then nobody could reach them after a crash.
struct newdirblk {
	struct worklist ndb_list;
	struct pagedep *ndb_pagedep;
};

#include "sys/malloc.h"
MALLOC_DECLARE(M_PAGEDEP);
MALLOC_DECLARE(M_INODEDEP);
MALLOC_DECLARE(M_NEWBLK);
MALLOC_DECLARE(M_BMSAFEMAP);
MALLOC_DECLARE(M_ALLOCDIRECT);
MALLOC_DECLARE(M_INDIRDEP);
MALLOC_DECLARE(M_ALLOCINDIR);
MALLOC_DECLARE(M_FREEFRAG);
MALLOC_DECLARE(M_FREEBLKS);
MALLOC_DECLARE(M_FREEFILE);
MALLOC_DECLARE(M_DIRADD);
MALLOC_DECLARE(M_MKDIR);
MALLOC_DECLARE(M_DIRREM);
MALLOC_DECLARE(M_NEWDIRBLK);
// For the inode copy in ind_saved_inode, which is not a record and so has no D_ number and no slot
// in memtype.
MALLOC_DECLARE(M_SAVEDINO);

__BEGIN_DECLS
extern struct mtx lk;
extern struct malloc_type *memtype[D_LAST + 1];
extern struct mkdirlist mkdirlisthd;
extern LIST_HEAD(pagedep_hashhead, pagedep) * pagedep_hashtbl;
extern LIST_HEAD(inodedep_hashhead, inodedep) * inodedep_hashtbl;
extern LIST_HEAD(newblk_hashhead, newblk) * newblk_hashtbl;
extern u_long pagedep_hash, inodedep_hash, newblk_hash;
extern long num_inodedep, num_dirrem;
extern int max_softdeps;

const char *softdep_type_name(int type);
void workitem_alloc(struct worklist *item, int type, struct mount *mp);
void workitem_free(struct worklist *item, int type);
void add_to_worklist(struct worklist *item);
void worklist_insert(struct workhead *head, struct worklist *item);
void worklist_remove(struct worklist *item);
struct workhead *buf_deps(struct buf *bp);
// The three _find calls search a hash chain the caller has already picked. They take no flags, so
// creating a missing record is left to the _lookup calls with SD_LOOKUP_CREATE.
int pagedep_find(struct pagedep_hashhead *head, uint32_t ino, int64_t lbn, struct mount *mp,
		 struct pagedep **pp);
int inodedep_find(struct inodedep_hashhead *head, struct ufs_superblock *fs, uint32_t ino,
		  struct inodedep **ip);
int newblk_find(struct newblk_hashhead *head, struct ufs_superblock *fs, int64_t blkno,
		struct newblk **np);
int pagedep_lookup(struct vnode *dvp, int64_t lbn, int flags, struct pagedep **pp);
int inodedep_lookup(struct mount *mp, uint32_t ino, int flags, struct inodedep **ip);
int newblk_lookup(struct ufs_superblock *fs, int64_t blkno, int flags, struct newblk **np);
struct bmsafemap *bmsafemap_lookup(struct mount *mp, struct buf *bp);
void softdep_initialize(void);
void softdep_uninitialize(void);
void softdep_error(const char *func, int error);
int softdep_mount(struct vnode *devvp, struct mount *mp, struct ufs_superblock *fs,
		  struct ucred *cred);
extern int compute_summary_at_mount;

// Block allocation.
struct ufs_inode;
// Comes before the allocdirect and allocindir setup calls for the same newblkno, as they pick up
// the newblk made here to learn which bitmap to wait for.
void softdep_setup_blkmapdep(struct buf *bp, struct mount *mp, int64_t newblkno);
void softdep_setup_inomapdep(struct buf *bp, struct ufs_inode *ip, uint32_t newinum);
void softdep_setup_allocdirect(struct ufs_inode *ip, int64_t lbn, int64_t newblkno,
			       int64_t oldblkno, long newsize, long oldsize, struct buf *bp);
void softdep_setup_allocext(struct ufs_inode *ip, int64_t lbn, int64_t newblkno,
			    int64_t oldblkno, long newsize, long oldsize, struct buf *bp);
void softdep_setup_allocindir_page(struct ufs_inode *ip, int64_t lbn, struct buf *bp, int slot,
				   int64_t newblkno, int64_t oldblkno, struct buf *nbp);
// Takes no old address, unlike the page form: a block of pointers is allocated once for its slot
// and never replaced by a moved copy.
void softdep_setup_allocindir_meta(struct buf *nbp, struct ufs_inode *ip, struct buf *bp,
				   int slot, int64_t newblkno);
struct freefrag *newfreefrag(struct ufs_inode *ip, int64_t blkno, long size);
void setup_allocindir_phase2(struct buf *bp, struct ufs_inode *ip, struct allocindir *aip);
// Folds two pending changes of one pointer into newadp. If the disk has A and the changes are A to
// B and B to C, the result is A to C, so a rollback still restores what the disk holds.
void allocdirect_merge(struct allocdirectlst *list, struct allocdirect *newadp,
		       struct allocdirect *oldadp);
void merge_inode_lists(struct allocdirectlst *newlisthead, struct allocdirectlst *oldlisthead);
void free_allocdirect(struct allocdirectlst *adphead, struct allocdirect *adp, int delay);
void free_allocindir(struct allocindir *aip, struct inodedep *idp);
void handle_workitem_freefrag(struct freefrag *f);

// Directory entries, link counts and inode freeing.
int softdep_setup_directory_add(struct buf *bp, struct ufs_inode *dp, int32_t diroffset,
				uint32_t newinum, struct buf *newdirbp, int isnewblk);
void softdep_change_directoryentry_offset(struct ufs_inode *dp, caddr_t base, caddr_t oldloc,
					  caddr_t newloc, int entrysize);
struct dirrem *newdirrem(struct buf *bp, struct ufs_inode *dp, struct ufs_inode *ip,
			 int isrmdir, struct dirrem **prevdirremp);
void softdep_setup_remove(struct buf *bp, struct ufs_inode *dp, struct ufs_inode *ip,
			  int isrmdir);
void softdep_setup_directory_change(struct buf *bp, struct ufs_inode *dp, struct ufs_inode *ip,
				    uint32_t newinum, int isrmdir);
void softdep_change_linkcnt(struct ufs_inode *ip);
void handle_workitem_remove(struct dirrem *dirrem, struct vnode *xp);
void softdep_freefile(struct vnode *pvp, uint32_t ino, int mode);
void handle_workitem_freefile(struct freefile *freefile);
void softdep_releasefile(struct ufs_inode *ip);
void free_diradd(struct diradd *dap);
void free_newdirblk(struct newdirblk *newdirblk);
int free_inodedep(struct inodedep *inodedep);
int check_inode_unwritten(struct inodedep *inodedep);
void diradd_inode_written(struct diradd *dap, struct inodedep *inodedep);

// The flush process, pending work and throttling.
extern int tickdelay, maxindirdeps;
extern int stat_worklist_push, stat_blk_limit_push, stat_ino_limit_push, stat_blk_limit_hit,
    stat_ino_limit_hit, stat_sync_limit_hit, stat_indir_blk_ptrs, stat_inode_bitmap,
    stat_direct_blk_ptrs, stat_dir_entry;
extern struct proc *softdepproc;
void softdep_flush(void);
int softdep_process_worklist(struct mount *mp, int full);
int process_worklist_item(struct mount *mp, int flags);
int softdep_speedup(void);
// The resource argument is one of the SD_FLUSH_ values; clear_inodedeps and clear_remove do the
// matching flushing.
int request_cleanup(struct mount *mp, int resource);
void pause_timer(void *arg);
int softdep_slowdown(struct vnode *vp);
int softdep_request_cleanup(struct ufs_superblock *fs, struct vnode *vp);
int softdep_waitidle(struct mount *mp);
void clear_remove(void);
void clear_inodedeps(void);
struct pagedep *diradd_pagedep(struct diradd *dap);

// Buffer writes: rollback at the start, restore and release at completion.
struct mkdir;
// Paired with softdep_disk_write_complete: what is rolled back here stays hidden in the buffer
// until that call restores it.
void softdep_disk_io_initiation(struct buf *bp);
void softdep_disk_write_complete(struct buf *bp);
int softdep_count_dependencies(struct buf *bp, int wantcount);
void softdep_deallocate_dependencies(struct buf *bp);
void softdep_move_dependencies(struct buf *oldbp, struct buf *newbp);
void softdep_return_dependencies(struct buf *copy, struct buf *bp);
void softdep_load_inodeblock(struct ufs_inode *ip);
void softdep_update_inodeblock(struct ufs_inode *ip, struct buf *bp, int waitfor);
void initiate_write_filepage(struct pagedep *pd, struct buf *bp);
// Separate versions for the two inode layouts, whose block pointers differ in width; only the UFS2
// form has an attribute area to roll back.
void initiate_write_inodeblock_ufs1(struct inodedep *idp, struct buf *bp);
void initiate_write_inodeblock_ufs2(struct inodedep *idp, struct buf *bp);
// Where changes were rolled back, the restored buffer is newer than the disk and has to be written
// again.
int handle_written_filepage(struct pagedep *pd, struct buf *bp);
int handle_written_inodeblock(struct inodedep *idp, struct buf *bp);
void handle_written_mkdir(struct mkdir *m, int bit);
void handle_allocdirect_partdone(struct allocdirect *adp);
void handle_allocindir_partdone(struct allocindir *aip);

// Syncs, the unmount flush and the suspension test.
struct thread;
struct buf *getdirtybuf(struct buf *bp, struct mtx *mtx, int waitfor);
void drain_output(struct vnode *vp);
int flush_deplist(struct allocdirectlst *listhead, int waitfor, int *errorp);
int flush_inodedep_deps(struct mount *mp, uint32_t ino);
int flush_pagedep_deps(struct vnode *pvp, struct mount *mp, struct diraddhd *diraddhdp);
int softdep_sync_metadata(struct vnode *vp);
int softdep_fsync(struct vnode *vp);
int softdep_flushworklist(struct mount *mp, int *countp, struct thread *td);
// Flushing files can queue more work, and doing that work can dirty files again, so one pass over
// either may not be enough.
int softdep_flushfiles(struct mount *mp, int flags, struct thread *td);
void softdep_get_depcounts(struct mount *mp, int *depcountp, int *deptotalp);
// Takes the counts sampled earlier with softdep_get_depcounts, so activity since then can be
// noticed.
int softdep_check_suspend(struct mount *mp, struct vnode *devvp, int softdep_deps,
			  int softdep_accdeps, int secondary_writes, int secondary_accwrites);
void softdep_fsync_mountdev(struct vnode *vp);

// Truncation to zero and the freeing of the blocks.
struct freeblks;
void softdep_setup_freeblocks(struct ufs_inode *ip, int64_t length, int flags);
void softdep_truncate_indir(struct buf *bp, int first);
void deallocate_dependencies(struct buf *bp, struct inodedep *inodedep);
void handle_workitem_freeblocks(struct freeblks *fb, int flags);
// Works down the levels of an indirect block, with lbn telling which part of the file it covers,
// and adds what it frees to the count behind countp.
int indir_trunc(struct freeblks *fb, int64_t dbn, int level, int64_t lbn, int64_t *countp);
__END_DECLS
