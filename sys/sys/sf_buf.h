#pragma once
// Send-file buffers: a temporary kernel mapping of one physical page,
// kept (with its hash entry) after release so the next request for the
// same page needs no remapping.

#include "sys/types.h"
#include "sys/queue.h"

struct vm_page;

struct sf_buf {
	LIST_ENTRY(sf_buf) list_entry;     // hash chain
	TAILQ_ENTRY(sf_buf) free_entry;    // free list
	struct vm_page *m;                 // mapped page; null while never used
	vm_offset_t kva;                   // one page of kernel space
	int ref_count;
};
static_assert(sizeof(struct sf_buf) == 28);

#define SFB_CATCH 0x1
#define SFB_NOWAIT 0x4

static inline vm_offset_t sf_buf_kva(struct sf_buf *sf) { return sf->kva; }

__BEGIN_DECLS
extern int nsfbufs, nsfbufsused, nsfbufspeak;
void sf_buf_init(void *dummy);
struct sf_buf *sf_buf_alloc(struct vm_page *m, int flags);
void sf_buf_free(struct sf_buf *sf);
__END_DECLS
