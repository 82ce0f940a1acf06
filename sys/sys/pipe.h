#pragma once
// Anonymous pipes: two endpoints in one zone item sharing one mutex.
// Data written on one endpoint lands in its peer's buffer, or, for large
// blocking writes, stays in the writer's held pages until the reader
// has copied it (the direct path).

#include "sys/sysproto.h" // the host build renames the call and the record
#include "sys/types.h"
#include "sys/mutex.h"
#include "sys/selinfo.h"
#include "sys/time.h"

#define PIPE_SIZE 16384            // default buffer
#define BIG_PIPE_SIZE 65536        // the largest a buffer grows to
#define SMALL_PIPE_SIZE 4096       // one page
#define PIPE_MINDIRECT 8192        // least segment and buffer for the direct path
#ifdef HOST_TEST
#undef PIPE_BUF // the host tests' C library has its own value; the kernel's holds here
#endif
#define PIPE_BUF 512               // writes up to this size are atomic
#define MINPIPESIZE (PIPE_SIZE / 3) // a read below this wakes a writer
#define PIPENPAGES (BIG_PIPE_SIZE / 4096 + 1)

struct pipebuf {
	u_int cnt;                 // bytes held
	u_int in;                  // next write index
	u_int out;                 // next read index
	u_int size;                // 0: none
	caddr_t buffer;            // in the pipe submap
};

struct pipemapping {
	u_int cnt;                 // bytes of the direct write not yet taken
	u_int pos;                 // from the start of the first held page
	int npages;
	struct vm_page *ms[PIPENPAGES];
};

#define PIPE_ASYNC 0x004
#define PIPE_WANTR 0x008
#define PIPE_WANTW 0x010
#define PIPE_WANT 0x020
#define PIPE_SEL 0x040
#define PIPE_EOF 0x080
#define PIPE_LOCKFL 0x100
#define PIPE_LWANT 0x200
#define PIPE_DIRECTW 0x400

struct pipe_pair;
struct sigio;

struct pipe {
	struct pipebuf pipe_buffer;
	struct pipemapping pipe_map;
	struct selinfo pipe_sel;
	struct timespec pipe_atime;
	struct timespec pipe_mtime;
	struct timespec pipe_ctime;
	struct sigio *pipe_sigio;
	struct pipe *pipe_peer;
	struct pipe_pair *pipe_pair;
	u_int pipe_state;
	int pipe_busy;
	int pipe_present;
};
static_assert(sizeof(struct pipebuf) == 20);
static_assert(offsetof(struct pipe, pipe_map) == 20);
static_assert(sizeof(struct pipemapping) == 12 + 4 * PIPENPAGES);

struct pipe_pair {
	struct pipe pp_rpipe;
	struct pipe pp_wpipe;
	struct mtx pp_mtx;
	void *pp_label;            // reserved; always null
};

#define PIPE_MTX(p) (&(p)->pipe_pair->pp_mtx)
#define PIPE_LOCK(p) mtx_lock(PIPE_MTX(p))
#define PIPE_UNLOCK(p) mtx_unlock(PIPE_MTX(p))

__BEGIN_DECLS
extern int maxpipekva, amountpipes, amountpipekva, pipefragretry, pipeallocfail,
    piperesizefail, piperesizeallowed;
extern struct fileops pipeops;
struct uio;
int pipe_create(struct pipe *pipe, int backing);
int pipespace(struct pipe *cpipe, int size);
int pipespace_new(struct pipe *cpipe, int size);
void pipe_free_kmem(struct pipe *cpipe);
void pipeclose(struct pipe *cpipe);
void pipeinit(void *dummy);
// Moves a buffer's held bytes, wrapped or not, to the start of dst.
void pipe_copy_held(const struct pipebuf *from, caddr_t dst);
// The buffer size a write of n more bytes asks for.
int pipe_write_size(const struct pipe *wpipe, int n);
__END_DECLS
