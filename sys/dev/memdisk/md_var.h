#pragma once
// The memory disk's unit record and the pieces its back ends share.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/bio.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"

struct md_indir;
struct vnode;
struct ucred;
struct vm_object;
struct uma_zone;
struct g_geom;
struct g_provider;
struct proc;
struct thread;

#define MD_CHUNK 65536          // uncompressed bytes per compressed chunk

struct vn_blockinfo {
	int64_t offset;         // file offset of the stored data
	uint32_t size;          // stored size; 65536 means stored as is
};

struct vn_cmp_state {
	struct lock lock;       // "vncmplk"
	uint32_t nchunks;
	struct vn_blockinfo *table;
	int cached;             // chunk in cache, -1 for none
	u_char *cache;          // 65536 bytes
	u_char *rbuf;           // 65536 bytes of stored data
	int readers;
};

struct md_s {
	int unit;
	LIST_ENTRY(md_s) list;
	struct bio_queue_head bio_queue;
	struct mtx queue_mtx;
	int type;
	off_t mediasize;
	unsigned sectorsize;
	unsigned opencount;
	int fwheads;
	int fwsectors;
	unsigned flags;
	char name[20];
	struct proc *procp;
	struct g_geom *gp;
	struct g_provider *pp;
	int (*start)(struct md_s *sc, struct bio *bp);

	// malloc
	struct md_indir *indir;
	struct uma_zone *uma;

	// preload
	u_char *pl_ptr;
	size_t pl_len;

	// vnode
	struct vnode *vnode;
	char file[1024];
	struct ucred *cred;
	struct vn_cmp_state *cmp;
	int64_t offset;         // image header's offset in the file

	// swap
	struct vm_object *object;
};
typedef struct md_s md_softc;

MALLOC_DECLARE(M_MD);

__BEGIN_DECLS
extern int md_debug;
// Giant for the backing file's file system, when it needs it and the
// caller holds none; whether it was taken. md_vfs_drop gives it back.
bool md_vfs_giant(struct vnode *vp);
void md_vfs_drop(bool taken);
// One read of the backing file at a 64-bit offset; a short read is EIO.
int vnread_data(struct md_s *sc, void *buf, int64_t off, size_t len);
// As vnread_data, leaving what was past the end of the file in *residp.
int vnread_file(struct md_s *sc, void *buf, int64_t off, size_t len, int *residp);
int vninit_compression(struct md_s *sc);
void vn_read_compressed_block(struct md_s *sc, struct bio *bp);
void vn_free_compression(struct md_s *sc);
__END_DECLS
