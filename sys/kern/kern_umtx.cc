// User-space mutexes and condition variables: the kernel half of a lock
// word that user threads swap themselves while uncontested. A thread
// comes in only to wait (after setting the contested bit, so the owner's
// unlock must come in too) or to wake waiters.
//
// Waiters hang on 128 hashed chains. A chain's mutex guards its list; its
// busy bit holds the chain across user-memory accesses, which may fault
// and sleep, so an unlock can count the waiters, swap the word and wake
// one as a single step against other lockers of the same chain.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/umtx.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"

MALLOC_DEFINE(M_UMTX, "umtx", "UMTX queue memory");

namespace {
constexpr int UCF_BUSY = 0x1;
constexpr int UCF_WANT = 0x2;

struct umtxq_chain {
	struct mtx uc_lock;
	LIST_HEAD(, umtx_q) uc_queue;
	int uc_flags;
};

umtxq_chain umtxq_chains[UMTX_CHAINS];

bool key_match(const struct umtx_key *k1, const struct umtx_key *k2)
{
	return k1->type == k2->type && k1->a == k2->a && k1->b == k2->b;
}

umtxq_chain *chain_of(const struct umtx_key *key)
{
	return &umtxq_chains[umtx_key_chain(key)];
}

void umtxq_lock(const struct umtx_key *key)
{
	mtx_lock(&chain_of(key)->uc_lock);
}

void umtxq_unlock(const struct umtx_key *key)
{
	mtx_unlock(&chain_of(key)->uc_lock);
}

// Chain lock held; it is dropped while waiting for busy to clear.
void umtxq_busy(const struct umtx_key *key)
{
	umtxq_chain *uc = chain_of(key);

	mtx_assert(&uc->uc_lock, MA_OWNED);
	while (uc->uc_flags & UCF_BUSY) {
		uc->uc_flags |= UCF_WANT;
		msleep(uc, &uc->uc_lock, curthread->td_priority, "umtxq_busy", 0);
	}
	uc->uc_flags |= UCF_BUSY;
}

void umtxq_unbusy(const struct umtx_key *key)
{
	umtxq_chain *uc = chain_of(key);

	mtx_assert(&uc->uc_lock, MA_OWNED);
	KASSERT(uc->uc_flags & UCF_BUSY, ("umtxq_unbusy: not busy"));
	uc->uc_flags &= ~UCF_BUSY;
	if (uc->uc_flags & UCF_WANT) {
		uc->uc_flags &= ~UCF_WANT;
		wakeup(uc);
	}
}

// Chain lock held; new waiters go to the head.
void umtxq_insert(struct umtx_q *uq)
{
	umtxq_chain *uc = chain_of(&uq->uq_key);

	LIST_INSERT_HEAD(&uc->uc_queue, uq, uq_next);
	uq->uq_flags |= UQF_QUEUED;
}

void umtxq_remove(struct umtx_q *uq)
{
	if (uq->uq_flags & UQF_QUEUED) {
		LIST_REMOVE(uq, uq_next);
		uq->uq_flags &= ~UQF_QUEUED;
	}
}

// Busy around the list change, as the lock and wait paths hold it.
void umtxq_insert_busy(struct umtx_q *uq)
{
	umtxq_lock(&uq->uq_key);
	umtxq_busy(&uq->uq_key);
	umtxq_insert(uq);
	umtxq_unbusy(&uq->uq_key);
	umtxq_unlock(&uq->uq_key);
}

void umtxq_remove_busy(struct umtx_q *uq)
{
	umtxq_lock(&uq->uq_key);
	umtxq_busy(&uq->uq_key);
	umtxq_remove(uq);
	umtxq_unbusy(&uq->uq_key);
	umtxq_unlock(&uq->uq_key);
}

// Queued entries with the key, counting stops at 2 (chain lock held).
int umtxq_count(const struct umtx_key *key)
{
	struct umtx_q *uq;
	int count = 0;

	LIST_FOREACH(uq, &chain_of(key)->uc_queue, uq_next) {
		if (key_match(&uq->uq_key, key) && ++count > 1)
			break;
	}
	return count;
}

// Dequeue and wake up to n waiters of the key (one when n is 0), in
// queue order; the number woken (chain lock held).
int umtxq_signal(const struct umtx_key *key, int n)
{
	struct umtx_q *uq, *next;
	int woken = 0;

	if (n <= 0)
		n = 1;
	LIST_FOREACH_SAFE(uq, &chain_of(key)->uc_queue, uq_next, next) {
		if (!key_match(&uq->uq_key, key))
			continue;
		umtxq_remove(uq);
		wakeup(uq->uq_thread);
		if (++woken >= n)
			break;
	}
	return woken;
}

// Interruptible sleep of a queued entry; the chain lock is the interlock.
int umtxq_sleep(struct umtx_q *uq, const char *wmesg, int timo)
{
	struct thread *td = uq->uq_thread;
	int error;

	error = msleep(td, &chain_of(&uq->uq_key)->uc_lock,
		       td->td_priority | PCATCH, wmesg, timo);
	return error == EWOULDBLOCK ? ETIMEDOUT : error;
}

int timeout_ticks(const struct timespec *ts)
{
	struct timeval tv;

	tv.tv_sec = ts->tv_sec;
	tv.tv_usec = ts->tv_nsec / 1000;
	return tvtohz(&tv);
}

// Ticks left until the deadline, or 0 once it has passed.
int ticks_left(const struct timespec *deadline)
{
	struct timespec now, left;

	nanouptime(&now);
	if (!timespeclt(&now, deadline))
		return 0;
	left = *deadline;
	timespecsub(&left, &now);
	return timeout_ticks(&left);
}

void deadline_from(struct timespec *deadline, const struct timespec *timeout)
{
	nanouptime(deadline);
	timespecadd(deadline, timeout);
}

int casword(void *umtx, long oldval, long newval)
{
	return (int)casuptr((intptr_t *)umtx, oldval, newval);
}

// One round of locking; timo 0 waits as long as needed.
int _do_lock(struct thread *td, void *umtx, long id, int timo)
{
	struct umtx_q *uq = td->td_umtxq;
	long owner, old;
	int error = 0;

	for (;;) {
		owner = casword(umtx, UMTX_UNOWNED, id);
		if (owner == UMTX_UNOWNED)
			return 0;
		if (owner == -1)
			return EFAULT;
		if (owner == UMTX_CONTESTED) {
			owner = casword(umtx, UMTX_CONTESTED, id | UMTX_CONTESTED);
			if (owner == UMTX_CONTESTED)
				return 0;
			if (owner == -1)
				return EFAULT;
			continue;
		}
		if (error != 0)
			return error;

		if ((error = umtx_key_get(td, umtx, &uq->uq_key)) != 0)
			return error;
		uq->uq_addr = umtx;
		uq->uq_thread = td;
		umtxq_insert_busy(uq);

		// The contested bit makes the owner's unlock come in.
		old = casword(umtx, owner, owner | UMTX_CONTESTED);
		if (old == -1) {
			umtxq_remove_busy(uq);
			umtx_key_release(&uq->uq_key);
			return EFAULT;
		}
		umtxq_lock(&uq->uq_key);
		if (old == owner && (uq->uq_flags & UQF_QUEUED))
			error = umtxq_sleep(uq, "umtx", timo);
		umtxq_busy(&uq->uq_key);
		umtxq_remove(uq);
		umtxq_unbusy(&uq->uq_key);
		umtxq_unlock(&uq->uq_key);
		umtx_key_release(&uq->uq_key);
	}
}

int copyin_timeout(const void *uaddr, struct timespec *ts)
{
	int error = copyin(uaddr, ts, sizeof(*ts));

	if (error != 0)
		return error;
	if (ts->tv_nsec > 999999999 || ts->tv_nsec < 0 || ts->tv_sec < 0)
		return EINVAL;
	return 0;
}

struct umtx_lock_args {
	void *umtx;
};

struct umtx_op_args {
	void *umtx;
	int op;
	long id;
	void *uaddr;
	const struct timespec *timeout;
};
} // namespace

extern "C" {

struct umtx_q *umtxq_alloc(void)
{
	return (struct umtx_q *)malloc(sizeof(struct umtx_q), M_UMTX,
				       M_WAITOK | M_ZERO);
}

void umtxq_free(struct umtx_q *uq)
{
	free(uq, M_UMTX);
}

int umtx_key_chain(const struct umtx_key *key)
{
	return (int)((uint32_t)((key->a + key->b) * 0x9e370001u) >> 25);
}

// The key of a user word: EFAULT unless it is mapped writable. Memory a
// fork shares is keyed by its object, which stays referenced until
// umtx_key_release.
int umtx_key_get(struct thread *td, void *umtx, struct umtx_key *key)
{
	struct vmspace *vm = td->td_proc->p_vmspace;
	vm_map_t map;
	vm_map_entry_t entry;
	vm_object_t object;
	vm_pindex_t pindex;
	vm_prot_t prot;
	int wired;
	auto addr = (vm_offset_t)umtx;

	if (vm == nullptr)
		return EFAULT;
	map = &vm->map;
	if (vm_map_lookup(&map, addr, VM_PROT_WRITE, &entry, &object, &pindex,
			  &prot, &wired) != VMR_SUCCESS)
		return EFAULT;
	if (entry->inheritance == VM_INHERIT_SHARE) {
		key->type = UMTX_KEY_SHARED;
		key->a = (uintptr_t)object;
		key->b = (uintptr_t)(entry->offset + (addr - entry->start));
		vm_object_reference(object);
	} else {
		key->type = UMTX_KEY_PRIVATE;
		key->a = (uintptr_t)umtx;
		key->b = (uintptr_t)td->td_proc->p_pid;
	}
	vm_map_lookup_done(map, entry);
	return 0;
}

void umtx_key_release(struct umtx_key *key)
{
	if (key->type == UMTX_KEY_SHARED)
		vm_object_deallocate((vm_object_t)key->a);
}

int do_lock(struct thread *td, void *umtx, long id, const struct timespec *timeout)
{
	struct timespec deadline;
	int error, timo;

	if (timeout == nullptr) {
		error = _do_lock(td, umtx, id, 0);
	} else {
		deadline_from(&deadline, timeout);
		timo = timeout_ticks(timeout);
		for (;;) {
			error = _do_lock(td, umtx, id, timo);
			if (error != ETIMEDOUT)
				break;
			if ((timo = ticks_left(&deadline)) == 0)
				break;
		}
	}
	return error == ERESTART ? EINTR : error;
}

int do_unlock(struct thread *td, void *umtx, long id)
{
	struct umtx_key key;
	long owner, old;
	int count, error;

	owner = fuword(umtx);
	if (owner == -1)
		return EFAULT;
	if ((owner & ~UMTX_CONTESTED) != id)
		return EPERM;
	// An uncontested unlock is the library's own job.
	if ((owner & UMTX_CONTESTED) == 0)
		return EINVAL;
	if ((error = umtx_key_get(td, umtx, &key)) != 0)
		return error;

	umtxq_lock(&key);
	umtxq_busy(&key);
	count = umtxq_count(&key);
	umtxq_unlock(&key);

	old = casword(umtx, owner, count <= 1 ? UMTX_UNOWNED : UMTX_CONTESTED);

	umtxq_lock(&key);
	umtxq_signal(&key, 0);
	umtxq_unbusy(&key);
	umtxq_unlock(&key);
	umtx_key_release(&key);
	if (old == -1)
		return EFAULT;
	return old != owner ? EINVAL : 0;
}

int do_wait(struct thread *td, void *umtx, long id, const struct timespec *timeout)
{
	struct umtx_q *uq = td->td_umtxq;
	struct timespec deadline;
	int error = 0, timo = 0;

	if ((error = umtx_key_get(td, umtx, &uq->uq_key)) != 0)
		return error;
	uq->uq_addr = umtx;
	uq->uq_thread = td;
	umtxq_insert_busy(uq);
	if (fuword(umtx) != id) {
		umtxq_remove_busy(uq);
		umtx_key_release(&uq->uq_key);
		return 0;
	}
	if (timeout != nullptr) {
		deadline_from(&deadline, timeout);
		timo = timeout_ticks(timeout);
	}
	umtxq_lock(&uq->uq_key);
	for (;;) {
		if (!(uq->uq_flags & UQF_QUEUED)) {
			// Woken: a wake-up that crossed an error passes on.
			if (error != 0 && umtxq_signal(&uq->uq_key, 1) == 0)
				error = 0;
			break;
		}
		if (error != 0)
			break;
		error = umtxq_sleep(uq, timeout == nullptr ? "ucond" : "ucondt", timo);
		// Any early return while still queued sleeps only for what is
		// left: a wake-up on the thread's channel must not restart it.
		if (timeout != nullptr && (uq->uq_flags & UQF_QUEUED) &&
		    (error == 0 || error == ETIMEDOUT))
			error = (timo = ticks_left(&deadline)) != 0 ? 0 : ETIMEDOUT;
	}
	umtxq_busy(&uq->uq_key);
	umtxq_remove(uq);
	umtxq_unbusy(&uq->uq_key);
	umtxq_unlock(&uq->uq_key);
	umtx_key_release(&uq->uq_key);
	return error == ERESTART ? EINTR : error;
}

int kern_umtx_wake(struct thread *td, void *umtx, int n_wake)
{
	struct umtx_key key;
	int error;

	if ((error = umtx_key_get(td, umtx, &key)) != 0)
		return error;
	umtxq_lock(&key);
	umtxq_signal(&key, n_wake);
	umtxq_unlock(&key);
	umtx_key_release(&key);
	return 0;
}

int _umtx_lock(struct thread *td, void *args)
{
	auto uap = static_cast<struct umtx_lock_args *>(args);

	return _do_lock(td, uap->umtx, td->td_tid, 0);
}

int _umtx_unlock(struct thread *td, void *args)
{
	auto uap = static_cast<struct umtx_lock_args *>(args);

	return do_unlock(td, uap->umtx, td->td_tid);
}

int _umtx_op(struct thread *td, void *args)
{
	auto uap = static_cast<struct umtx_op_args *>(args);
	struct timespec ts;
	const struct timespec *tsp = nullptr;
	int error;

	switch (uap->op) {
	case UMTX_OP_LOCK:
	case UMTX_OP_LOCK_TIMED:
	case UMTX_OP_WAIT:
		if (uap->timeout != nullptr) {
			if ((error = copyin_timeout(uap->timeout, &ts)) != 0)
				return error;
			tsp = &ts;
		}
		if (uap->op == UMTX_OP_WAIT)
			return do_wait(td, uap->umtx, uap->id, tsp);
		return do_lock(td, uap->umtx, uap->id, tsp);
	case UMTX_OP_UNLOCK:
		return do_unlock(td, uap->umtx, uap->id);
	case UMTX_OP_WAKE:
		return kern_umtx_wake(td, uap->umtx, (int)uap->id);
	default:
		return EINVAL;
	}
}

void umtxq_init_chains(void *)
{
	for (auto &uc : umtxq_chains) {
		mtx_init(&uc.uc_lock, "umtxq_lock", nullptr, MTX_DEF | MTX_DUPOK);
		LIST_INIT(&uc.uc_queue);
		uc.uc_flags = 0;
	}
	if (thread0.td_umtxq == nullptr)
		thread0.td_umtxq = umtxq_alloc();
	sysent[SYS__umtx_lock] = {SYF_MPSAFE | 1, _umtx_lock, 0, 0, 0, 0};
	sysent[SYS__umtx_unlock] = {SYF_MPSAFE | 1, _umtx_unlock, 0, 0, 0, 0};
	sysent[SYS__umtx_op] = {SYF_MPSAFE | 5, _umtx_op, 0, 0, 0, 0};
}
SYSINIT(umtxq_chains, (uint32_t)SI_SUB_EVENTHANDLER + 1, SI_ORDER_MIDDLE,
	umtxq_init_chains, nullptr);

} // extern "C"
