/*
 * Defines the operations table through which a VM object reaches its backing store, and the calls
 * that borrow physical-I/O buffers. An object's type indexes pagertab, and the inline wrappers at
 * the end jump through the matching slot without checking the type or the pointer. Buffers follow
 * a separate path: vm_pager_init, then vm_pager_bufferinit, set up the pool, after which getpbuf
 * or trypbuf takes a buffer and relpbuf returns it. A buffer tied to a vnode or buffer object in
 * between is untied before its return.
 */
#pragma once
// Pagers: the backing store of VM objects, chosen by object type through
// pagertab, and the pool of physical-I/O buffers (pbufs).

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "vm/vm.h"

struct vm_object;
struct vm_page;
struct buf;
struct bufobj;
struct vnode;
typedef uint64_t vm_pindex_t;

typedef void pgo_init_t(void);
typedef struct vm_object *pgo_alloc_t(void *handle, uint64_t size,
				      vm_prot_t prot, uint64_t offset);
typedef void pgo_dealloc_t(struct vm_object *object);
typedef int pgo_getpages_t(struct vm_object *object, struct vm_page **m,
			   int count, int reqpage);
// Returns nothing itself: the outcome of each page goes into rtvals, which needs room for count
// entries.
typedef void pgo_putpages_t(struct vm_object *object, struct vm_page **m,
			    int count, int flags, int *rtvals);
// before and after are optional outputs, so an implementation must accept null for either.
typedef int pgo_haspage_t(struct vm_object *object, vm_pindex_t pindex,
			  int *before, int *after);
typedef void pgo_pageunswapped_t(struct vm_page *m);

// The tables are initialised by position, so reordering these slots means changing each
// initialiser too.
struct pagerops {
	pgo_init_t *pgo_init;
	pgo_alloc_t *pgo_alloc;
	pgo_dealloc_t *pgo_dealloc;
	pgo_getpages_t *pgo_getpages;
	pgo_putpages_t *pgo_putpages;
	pgo_haspage_t *pgo_haspage;
	pgo_pageunswapped_t *pgo_pageunswapped;
};
// Seven pointers of 4 bytes make 28; with wider pointers the check passes without testing the
// size.
static_assert(sizeof(void *) != 4 || sizeof(struct pagerops) == 28);

// Pager results.
#define PAGER_OK 0
#define PAGER_BAD 1
#define PAGER_FAIL 2
#define PAGER_PEND 3
#define PAGER_ERROR 4
#define PAGER_AGAIN 5

// putpages flags.
#define PAGER_PUT_SYNC 0x0001
#define PAGER_PUT_INVAL 0x0002
#define PAGER_CLUSTER_OK 0x0008

// Also the stride between buffer windows, so a change alters how much address space the pool
// reserves.
#define MAXPHYS (128 * 1024)
// Bounds the type check in vm_pager_allocate; raise it together with the table.
#define NPAGERTAB 6

__BEGIN_DECLS
extern struct pagerops defaultpagerops;
extern struct pagerops swappagerops;
extern struct pagerops vnodepagerops;
extern struct pagerops devicepagerops;
extern struct pagerops physpagerops;
extern struct pagerops deadpagerops;
extern struct pagerops *pagertab[NPAGERTAB];

extern int cluster_pbuf_freecnt;
extern int vnode_pbuf_freecnt;
extern vm_offset_t swapbkva;
extern struct mtx pbuf_mtx;

void vm_pager_init(void);
void vm_pager_bufferinit(void);
struct vm_object *vm_pager_allocate(int type, void *handle, uint64_t size,
				    vm_prot_t prot, uint64_t off);
void vm_pager_deallocate(struct vm_object *object);
struct vm_object *vm_pager_object_lookup(void *pg_list, void *handle);

struct buf *getpbuf(int *pfreecnt);
struct buf *trypbuf(int *pfreecnt);
void relpbuf(struct buf *bp, int *pfreecnt);
void pbgetvp(struct vnode *vp, struct buf *bp);
void pbgetbo(struct bufobj *bo, struct buf *bp);
void pbrelvp(struct buf *bp);
void pbrelbo(struct buf *bp);

// The swap pager's start-up; the rest of it arrives with swap space.
void swap_pager_init(void);
__END_DECLS

// Dispatch through the object's pager (the page-unswapped slot may be empty).
#include "vm/vm_object.h"

static inline int vm_pager_get_pages(struct vm_object *object,
				     struct vm_page **m, int count, int reqpage)
{
	// Reads object->type, which is why the full object definition is included just above.
	return (*pagertab[object->type]->pgo_getpages)(object, m, count, reqpage);
}

static inline void vm_pager_put_pages(struct vm_object *object,
				      struct vm_page **m, int count, int flags,
				      int *rtvals)
{
	(*pagertab[object->type]->pgo_putpages)(object, m, count, flags, rtvals);
}

static inline int vm_pager_has_page(struct vm_object *object,
				    vm_pindex_t offset, int *before, int *after)
{
	return (*pagertab[object->type]->pgo_haspage)(object, offset, before,
						       after);
}

static inline void vm_pager_page_unswapped(struct vm_page *m)
{
	// The page must still belong to an object, since the pager is found through it.
	pgo_pageunswapped_t *fn = pagertab[m->object->type]->pgo_pageunswapped;
	if (fn != nullptr)
		(*fn)(m);
}
