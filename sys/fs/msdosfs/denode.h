/*
 * Ties three views of one file together: the vnode, the node that VTODE and DETOV link to it, and
 * the 32-byte entry on disk, which is addressed by byte offsets rather than through a struct.
 * Start clusters go through de_entry_cluster and de_set_entry_cluster, because the entry keeps
 * them in two 16-bit halves. A long name lies in slots of the same size, 13 characters to a slot,
 * made by unix2winfn and read back by win2unixfn. Reading collects the pieces in one static buffer
 * shared by the mbnambuf functions, so one name has to be finished before another is begun.
 */
#pragma once
// The in-memory node of a msdosfs file or directory, the on-disk
// directory entry, and the entry points the FAT, name, directory, node
// and vnode-operation files share.

#include "sys/types.h"
#include "fs/msdosfs/msdosfsmount.h"

struct vnode;
struct buf;
struct ucred;
struct thread;
struct componentname;
struct lockf;
struct timespec;
struct dirent;

struct fatcache {
	// Cluster 0 is a valid file position, so an unused pair needs a value outside the range, and
	// zeroed memory does not count as empty.
	uint32_t fc_frcn;  // file cluster number, FCE_EMPTY when unused
	uint32_t fc_fsrcn; // disk cluster number
};
#define FC_SIZE 2
#define FC_LASTMAP 0   // fat_cache_last_map
#define FC_LASTFC 1    // fat_cache_last_cluster
#define FCE_EMPTY 0xffffffffu

// The fields from msn_name to msn_file_size have the widths of the entry's fields, except that the
// start cluster is held whole in 32 bits, the form in which de_entry_cluster returns it.
struct msdosfs_node {
	struct vnode *msn_vnode;
	uint32_t msn_flags;
	void *msn_device;
	uint32_t msn_dir_cluster;
	uint32_t msn_dir_offset;
	uint32_t msn_found_offset;
	int32_t msn_found_count;
	int32_t msn_refcount;
	struct msdosfs_mount_data *msn_mount_data;
	// Blank-padded like the entry's name field and exactly as wide, so there is no room for a
	// terminator and string functions must not be used on it.
	u_char msn_name[11];
	uint8_t msn_attributes;
	uint8_t msn_lower_case;
	uint8_t msn_create_hundredths;
	uint16_t msn_create_time;
	uint16_t msn_create_date;
	uint16_t msn_access_date;
	uint16_t msn_mod_time;
	uint16_t msn_mod_date;
	uint32_t msn_start_cluster;
	uint32_t msn_file_size;
	// Indexed by FC_LASTMAP and FC_LASTFC; FC_SIZE has to grow with any further index.
	struct fatcache msn_fat_cache[FC_SIZE];
	uint64_t msn_mod_revision;
	struct lockf *msn_lock_list;
	uint64_t msn_inode_key;
};

#define MSN_UPDATE 0x4
#define MSN_CREATE 0x8
#define MSN_ACCESS 0x10
#define MSN_MODIFIED 0x20
#define MSN_RENAME 0x40

#define MSDOSFSROOT 0u
// Not a multiple of DE_SIZE, so it cannot equal the offset of a real entry in a directory.
#define MSDOSFSROOT_OFS 0x1fffffffu

// An unchecked cast: the vnode must belong to this file system and have its node attached.
#define VTODE(vp) ((struct msdosfs_node *)(vp)->v_data)
#define DETOV(de) ((de)->msn_vnode)

// The 32-byte directory entry.
#define DE_SIZE 32
// Byte offsets from the start of the entry. The name takes bytes 0 to 10, and the four-byte file
// size at 28 ends the entry at 32.
#define DE_NAME 0
#define DE_ATTR 11
#define DE_LCASE 12
#define DE_CHUNDREDTH 13
#define DE_CTIME 14
#define DE_CDATE 16
#define DE_ADATE 18
#define DE_HIGHCLUST 20
#define DE_MTIME 22
#define DE_MDATE 24
#define DE_STARTCLUSTER 26
#define DE_FILESIZE 28

#define SLOT_EMPTY 0x00
// 0xe5 in the first name byte marks a deleted entry, so a name that really begins with 0xe5 is
// stored with 0x05 instead. unix2dosfn and dos2unixfn make the exchange in their two directions.
#define SLOT_E5 0x05
#define SLOT_DELETED 0xe5

#define ATTR_NORMAL 0x00
#define ATTR_READONLY 0x01
#define ATTR_HIDDEN 0x02
#define ATTR_SYSTEM 0x04
#define ATTR_VOLUME 0x08
#define ATTR_DIRECTORY 0x10
#define ATTR_ARCHIVE 0x20
// The read-only, hidden, system and volume bits together. A long-name slot therefore also passes a
// plain test for ATTR_VOLUME, and has to be recognised by comparing with the full value first.
#define ATTR_WIN95 0x0f

#define LCASE_BASE 0x08
#define LCASE_EXT 0x10

// Long-name slot.
#define WIN_LAST 0x40
// Slot numbers count from 1 and share their byte with WIN_LAST. A name of 30 characters takes
// three slots, whose first bytes are 0x43, 0x02 and 0x01 in the order they are read.
#define WIN_CNT 0x3f
#define WIN_CHARS 13
// 19 slots hold 247 characters and 20 hold 260, so the longest name needs the full WIN_MAXSUBDIR
// slots.
#define WIN_MAXLEN 255
#define WIN_MAXSUBDIR 20  // most slots one name takes

// Root detection on FAT32: the root cluster number stands for the root.
static inline bool de_is_root_cluster(const struct msdosfs_mount_data *pmp, uint32_t cn)
{
	// Cluster 0 means the root on every FAT type, and FAT32 has a real cluster number for it as
	// well, so both spellings must be accepted.
	return cn == MSDOSFSROOT || (FAT32(pmp) && cn == pmp->msm_root_dir_block);
}
// The start cluster of an entry (high half on FAT32).
static inline uint32_t de_entry_cluster(const struct msdosfs_mount_data *pmp, const u_char *ep)
{
	uint32_t cn = getushort(ep + DE_STARTCLUSTER);
	// Without FAT32 the high half is not part of the cluster number and is ignored. On FAT32 a low
	// half of 0x0005 and a high half of 0x0001 give 0x10005.
	if (FAT32(pmp))
		cn |= (uint32_t)getushort(ep + DE_HIGHCLUST) << 16;
	return cn;
}
static inline void de_set_entry_cluster(const struct msdosfs_mount_data *pmp, u_char *ep,
					uint32_t cn)
{
	putushort(ep + DE_STARTCLUSTER, cn);
	// Written on every FAT type, so that no old high half stays behind in a reused entry.
	putushort(ep + DE_HIGHCLUST, FAT32(pmp) ? cn >> 16 : 0);
}

// pcbmap's cluster number to reach the end of a directory's chain.
#define MSDOSFS_EOF_WALK 0xffffu
// ... and of any chain: past every file cluster a volume can hold.
#define MSDOSFS_CHAIN_END 0xffffffffu

// fatentry functions.
#define FAT_GET 0x0001
#define FAT_SET 0x0002
// The two bits combine, so one fatentry call can ask for the old contents and store the new.
#define FAT_GET_AND_SET (FAT_GET | FAT_SET)

// extendfile flags.
#define DE_CLEAR 1

// Statistics of the chain walks.
#define LMMAX 20
__BEGIN_DECLS
extern int fc_fileextends, fc_lfcempty, fc_bmapcalls, fc_largedistance;
extern int fc_lmdistance[LMMAX];
extern struct vop_vector msdosfs_vnodeops;
extern int prtactive;

// FAT (msdosfs_fat).
int pcbmap(struct msdosfs_node *dep, uint32_t findcn, int64_t *bnp, uint32_t *cnp,
	   int *sp);
void fc_lookup(struct msdosfs_node *dep, uint32_t findcn, uint32_t *frcnp,
	       uint32_t *fsrcnp);
void fc_purge(struct msdosfs_node *dep, u_int frcn);
int fatentry(int function, struct msdosfs_mount_data *pmp, uint32_t cn, uint32_t *oldcontents,
	     uint32_t newcontents);
// Whether the chain from start comes to cluster target (met).
int fat_chain_meets(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t target, bool *met);
int fatchain(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t count, uint32_t fillwith);
uint32_t chainlength(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t count);
int chainalloc(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t count,
	       uint32_t fillwith, uint32_t *retcluster, uint32_t *got);
int clusteralloc(struct msdosfs_mount_data *pmp, uint32_t start, uint32_t count,
		 uint32_t fillwith, uint32_t *retcluster, uint32_t *got);
int clusterfree(struct msdosfs_mount_data *pmp, uint32_t cluster, uint32_t *oldcnp);
int freeclusterchain(struct msdosfs_mount_data *pmp, uint32_t startcluster);
int fillinusemap(struct msdosfs_mount_data *pmp);
int extendfile(struct msdosfs_node *dep, uint32_t count, struct buf **bpp, uint32_t *ncp,
	       int flags);
void updatefats(struct msdosfs_mount_data *pmp, struct buf *bp, int64_t fatbn);
void fatblock(struct msdosfs_mount_data *pmp, uint32_t ofs, int64_t *bnp, uint32_t *sizep,
	      uint32_t *bop);

// Names and times (msdosfs_conv).
extern const u_char u2l[256], l2u[256], unix2dos[256], dos2unix[256];
int unix2dosfn(const u_char *un, u_char dn[12], size_t unlen, u_int gen,
	       struct msdosfs_mount_data *pmp);
size_t dos2unixfn(const u_char dn[11], u_char *un, int lower, struct msdosfs_mount_data *pmp);
int unix2winfn(const u_char *un, size_t unlen, u_char *wep, int cnt, int chksum,
	       struct msdosfs_mount_data *pmp);
// Slots are handed over from the highest number down to 1, and the result of one call is the
// chksum argument of the next. winChkName then compares the collected name.
int win2unixfn(const u_char *wep, int chksum, struct msdosfs_mount_data *pmp);
int winChkName(const u_char *un, size_t unlen, int chksum, struct msdosfs_mount_data *pmp);
int winSlotCnt(const u_char *un, size_t unlen, struct msdosfs_mount_data *pmp);
size_t winLenFixup(const u_char *un, size_t unlen);
uint8_t winChksum(const u_char *name);
void mbnambuf_init(void);
void mbnambuf_write(const char *name, int id);
char *mbnambuf_flush(struct dirent *dp);
// The time and hundredths pointers may be null; the date is stored unconditionally.
void unix2dostime(const struct timespec *tsp, uint16_t *ddp, uint16_t *dtp, uint8_t *dhp);
void dos2unixtime(u_int dd, u_int dt, u_int dh, struct timespec *tsp);
// The character functions advance the cursor and reduce the length themselves, since one character
// may take more than one input byte. A result with a non-zero high byte stands for two output
// bytes, high byte first.
uint16_t dos2unixchr(const u_char **instr, size_t *ilen, int lower,
		     struct msdosfs_mount_data *pmp);
uint16_t unix2doschr(const u_char **instr, size_t *ilen, struct msdosfs_mount_data *pmp);
uint16_t win2unixchr(uint16_t wc, struct msdosfs_mount_data *pmp);
uint16_t unix2winchr(const u_char **instr, size_t *ilen, int lower,
		     struct msdosfs_mount_data *pmp);

// Directories (msdosfs_lookup).
int createde(struct msdosfs_node *dep, struct msdosfs_node *ddep, struct msdosfs_node **depp,
	     struct componentname *cnp);
int removede(struct msdosfs_node *pdep, struct msdosfs_node *dep);
int readep(struct msdosfs_mount_data *pmp, uint32_t dirclust, uint32_t diroffset,
	   struct buf **bpp, u_char **epp);
int readde(struct msdosfs_node *dep, struct buf **bpp, u_char **epp);
int uniqdosname(struct msdosfs_node *dep, struct componentname *cnp, u_char *cp);
int dosdirempty(struct msdosfs_node *dep);
int doscheckpath(struct msdosfs_node *source, struct msdosfs_node *target);
int findwin95(struct msdosfs_node *dep);
struct vop_cachedlookup_args;
int msdosfs_lookup(struct vop_cachedlookup_args *ap);

// Nodes (msdosfs_denode).
int deget(struct msdosfs_mount_data *pmp, uint32_t dirclust, uint32_t diroffset,
	  struct msdosfs_node **depp);
int de_vncmpf(struct vnode *vp, void *arg);
void reinsert(struct msdosfs_node *dep);
int deupdat(struct msdosfs_node *dep, int waitfor);
int detrunc(struct msdosfs_node *dep, uint32_t length, int flags, struct ucred *cred,
	    struct thread *td);
int deextend(struct msdosfs_node *dep, uint32_t length, struct ucred *cred);
// The pending time flags turned into entry fields (no write).
void msdosfs_times(struct msdosfs_node *dep);
struct vop_inactive_args;
struct vop_reclaim_args;
int msdosfs_inactive(struct vop_inactive_args *ap);
int msdosfs_reclaim(struct vop_reclaim_args *ap);
__END_DECLS
