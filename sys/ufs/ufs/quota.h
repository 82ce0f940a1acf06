// Disk quotas: the 32-byte record of the quota file, the in-core record
// and the library over them. UFS does not call the library (its quota
// control answers EOPNOTSUPP); it is there for code loaded later.
#pragma once

#include "sys/types.h"
#include "sys/queue.h"

#define MAXQUOTAS 2
#define USRQUOTA 0
#define GRPQUOTA 1

#define MAX_DQ_TIME (7 * 24 * 60 * 60)
#define MAX_IQ_TIME (7 * 24 * 60 * 60)

// The record of id N at 32 * N in the quota file, little-endian.
struct ufs_dqblk {
	uint32_t dqb_block_hard;
	uint32_t dqb_block_soft;
	uint32_t dqb_cur_blocks;
	uint32_t dqb_inode_hard;
	uint32_t dqb_inode_soft;
	uint32_t dqb_cur_inodes;
	uint32_t dqb_block_time;
	uint32_t dqb_inode_time;
};
static_assert(sizeof(struct ufs_dqblk) == 32);
static_assert(__builtin_offsetof(struct ufs_dqblk, dqb_cur_inodes) == 20);
static_assert(__builtin_offsetof(struct ufs_dqblk, dqb_inode_time) == 28);

#define DQUOT_LOCKED 0x01
#define DQUOT_WANTED 0x02
#define DQUOT_MODIFIED 0x04
#define DQUOT_BLOCKS_WARNED 0x10
#define DQUOT_INODES_WARNED 0x20

#define QUOTA_OPENING 0x01
#define QUOTA_CLOSING 0x02

// chkdq and chkiq: charge without the limit checks.
#define FORCE 0x01

#ifndef EUSERS
#define EUSERS 68
#endif

struct ufs_mount;
struct ufs_dquot {
	LIST_ENTRY(ufs_dquot) dq_hash_link;
	TAILQ_ENTRY(ufs_dquot) dq_free_link;
	uint16_t dq_flags;
	uint16_t dq_type;
	uint32_t dq_refs;
	uint32_t dq_id;
	struct ufs_mount *dq_mount;
	struct ufs_dqblk dq_limits;
};

struct mount;
struct thread;
struct ucred;
struct vnode;
struct ufs_inode;
__BEGIN_DECLS
extern const char *const quotatypes[];
extern int unprivileged_get_quota;
extern u_long numdquot, desireddquot;
void dqinit(void);
void dquninit(void);
int getinoquota(struct ufs_inode *ip);
int chkdq(struct ufs_inode *ip, int64_t change, struct ucred *cred, int flags);
int chkiq(struct ufs_inode *ip, int change, struct ucred *cred, int flags);
int quotaon(struct thread *td, struct mount *mp, int type, void *fname);
int quotaoff(struct thread *td, struct mount *mp, int type);
int getquota(struct thread *td, struct mount *mp, u_long id, int type, void *addr);
int setquota(struct thread *td, struct mount *mp, u_long id, int type, void *addr);
int setuse(struct thread *td, struct mount *mp, u_long id, int type, void *addr);
int qsync(struct mount *mp);
int dqget(struct vnode *vp, u_long id, struct ufs_mount *ump, int type, struct ufs_dquot **dqp);
void dqrele(struct vnode *vp, struct ufs_dquot *dq);
int dqsync(struct vnode *vp, struct ufs_dquot *dq);
void dqflush(struct vnode *vp);
// The byte offset of an id's record: 64-bit, ids reach past 2^27.
int64_t dq_offset(u_long id);
__END_DECLS
