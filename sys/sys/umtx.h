#pragma once
// User-space mutexes: the lock-word protocol shared with the threading
// library, and the kernel's wait queues keyed by the word's identity.

#include "sys/types.h"

#define UMTX_UNOWNED 0x0
#define UMTX_CONTESTED ((long)0x80000000)

// _umtx_op operations.
#define UMTX_OP_LOCK 0
#define UMTX_OP_UNLOCK 1
#define UMTX_OP_WAIT 2
#define UMTX_OP_WAKE 3
#define UMTX_OP_LOCK_TIMED 4

#if defined(_KERNEL) || defined(HOST_TEST)
#include "sys/queue.h"

// A word's identity: its process and address, or for memory inherited
// shared the backing object and the word's place in it.
#define UMTX_KEY_PRIVATE 0
#define UMTX_KEY_SHARED 1
struct umtx_key {
	int type;
	uintptr_t a; // address, or the object (referenced while the key lives)
	uintptr_t b; // process id, or the offset in the object
};
#ifdef __cplusplus
static_assert(sizeof(struct umtx_key) == 12);
#endif

// One per thread, allocated and freed with it.
struct umtx_q {
	LIST_ENTRY(umtx_q) uq_next;
	struct umtx_key uq_key;
	int uq_flags;            // UQF_*
	struct thread *uq_thread;
	int uq_spare[2];
	void *uq_addr;           // the user word
};
#ifdef __cplusplus
static_assert(sizeof(struct umtx_q) == 40);
#endif
#define UQF_QUEUED 0x1

#define UMTX_CHAINS 128

struct thread;
struct timespec;
__BEGIN_DECLS
struct umtx_q *umtxq_alloc(void);
void umtxq_free(struct umtx_q *uq);
int umtx_key_get(struct thread *td, void *umtx, struct umtx_key *key);
void umtx_key_release(struct umtx_key *key);
int umtx_key_chain(const struct umtx_key *key);
int kern_umtx_wake(struct thread *td, void *umtx, int n_wake);
int do_lock(struct thread *td, void *umtx, long id, const struct timespec *timeout);
int do_unlock(struct thread *td, void *umtx, long id);
int do_wait(struct thread *td, void *umtx, long id, const struct timespec *timeout);
void umtxq_init_chains(void *arg);
int _umtx_lock(struct thread *td, void *args);
int _umtx_unlock(struct thread *td, void *args);
int _umtx_op(struct thread *td, void *args);
__END_DECLS
#endif
