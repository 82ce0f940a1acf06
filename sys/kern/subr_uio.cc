// Moving data between a kernel buffer and the segments of a transfer
// descriptor, copying descriptors in from user space, and the kernel's
// two hash-table constructors.

#include "sys/uio.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IOV, "iov", "large iov's");

SYSCTL_INT(_kern, KERN_IOV_MAX, iov_max, CTLFLAG_RD, nullptr, UIO_MAXIOV,
	   nullptr);

// A long user copy gives the processor up now and then.
static bool uio_hogging(void)
{
	return ticks - PCPU_GET(switchticks) >= hogticks;
}

// Segments are consumed from the front, so the descriptor always points
// at the first segment that may still hold bytes.
extern "C" int uiomove(void *cp, int n, struct uio *uio)
{
	struct thread *td = curthread;
	char *kp = (char *)cp;
	int error = 0;

	KASSERT(uio->uio_rw == UIO_READ || uio->uio_rw == UIO_WRITE,
		("uiomove: mode"));
	// Page faults taken while moving data get the deadlock treatment.
	int save = 0;
	if (td != nullptr) {
		save = td->td_pflags & TDP_DEADLKTREAT;
		td->td_pflags |= TDP_DEADLKTREAT;
	}

	// A residual larger than the segments must not walk off the array.
	while (n > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
		struct iovec *iov = uio->uio_iov;
		size_t cnt = iov->iov_len;
		if (cnt == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			continue;
		}
		if (cnt > (size_t)n)
			cnt = (size_t)n;

		switch (uio->uio_segflg) {
		case UIO_USERSPACE:
			if (td != nullptr && uio_hogging())
				uio_yield();
			if (uio->uio_rw == UIO_READ)
				error = copyout(kp, iov->iov_base, cnt);
			else
				error = copyin(iov->iov_base, kp, cnt);
			break;
		case UIO_SYSSPACE:
			if (uio->uio_rw == UIO_READ)
				memcpy(iov->iov_base, kp, cnt);
			else
				memcpy(kp, iov->iov_base, cnt);
			break;
		case UIO_NOCOPY:
			break;
		}
		if (error != 0)
			break;
		iov->iov_base = (char *)iov->iov_base + cnt;
		iov->iov_len -= cnt;
		uio->uio_resid -= (int)cnt;
		uio->uio_offset += (off_t)cnt;
		kp += cnt;
		n -= (int)cnt;
	}
	if (td != nullptr && save == 0)
		td->td_pflags &= ~TDP_DEADLKTREAT;
	return error;
}

// The part of buf from the descriptor's offset on.
extern "C" int uiomove_frombuf(void *buf, int buflen, struct uio *uio)
{
	if (uio->uio_offset < 0 || uio->uio_resid < 0 ||
	    uio->uio_offset != (off_t)(int)uio->uio_offset)
		return EINVAL;
	int offset = (int)uio->uio_offset;
	if (buflen <= 0 || offset >= buflen)
		return 0;
	return uiomove((char *)buf + offset, buflen - offset, uio);
}

extern "C" int ureadc(int c, struct uio *uio)
{
	struct iovec *iov;

	for (;;) {
		if (uio->uio_iovcnt <= 0 || uio->uio_resid <= 0)
			panic("ureadc");
		iov = uio->uio_iov;
		if (iov->iov_len != 0)
			break;
		uio->uio_iovcnt--;
		uio->uio_iov++;
	}
	switch (uio->uio_segflg) {
	case UIO_USERSPACE: {
		char ch = (char)c;
		if (copyout(&ch, iov->iov_base, 1) != 0)
			return EFAULT;
		break;
	}
	case UIO_SYSSPACE:
		*(char *)iov->iov_base = (char)c;
		break;
	case UIO_NOCOPY:
		break;
	}
	iov->iov_base = (char *)iov->iov_base + 1;
	iov->iov_len--;
	uio->uio_resid--;
	uio->uio_offset++;
	return 0;
}

// Gives up the processor in the middle of a long copy, Giant and all.
extern "C" void uio_yield(void)
{
	struct thread *td = curthread;

	mtx_lock_spin(&sched_lock);
	DROP_GIANT();
	sched_prio(td, td->td_ksegrp->kg_user_pri);
	mi_switch(SW_INVOL, nullptr);
	mtx_unlock_spin(&sched_lock);
	PICKUP_GIANT();
}

extern "C" int copyinfrom(const void *src, void *dst, size_t len, int seg)
{
	switch (seg) {
	case UIO_USERSPACE:
		return copyin(src, dst, len);
	case UIO_SYSSPACE:
		memcpy(dst, src, len);
		return 0;
	default:
		panic("copyinfrom: bad seg %d\n", seg);
	}
}

extern "C" int copyinstrfrom(const void *src, void *dst, size_t len,
			     size_t *copied, int seg)
{
	switch (seg) {
	case UIO_USERSPACE:
		return copyinstr(src, dst, len, copied);
	case UIO_SYSSPACE: {
		// As copyinstr: stop after the NUL, ENAMETOOLONG without one.
		const char *from = (const char *)src;
		char *to = (char *)dst;
		size_t n = 0;
		int error = ENAMETOOLONG;
		while (n < len) {
			to[n] = from[n];
			if (from[n++] == '\0') {
				error = 0;
				break;
			}
		}
		if (copied != nullptr)
			*copied = n;
		return error;
	}
	default:
		panic("copyinstrfrom: bad seg %d\n", seg);
	}
}

extern "C" int copyiniov(struct iovec *iovp, u_int iovcnt, struct iovec **iov,
			 int error)
{
	if (iovcnt > UIO_MAXIOV)
		return error;
	size_t iovlen = iovcnt * sizeof(struct iovec);
	*iov = (struct iovec *)malloc(iovlen, M_IOV, M_WAITOK);
	error = copyin(iovp, *iov, iovlen);
	if (error != 0) {
		free(*iov, M_IOV);
		*iov = nullptr;
	}
	return error;
}

// One block: the descriptor, then the segments copied in from user space.
extern "C" int copyinuio(struct iovec *iovp, u_int iovcnt, struct uio **uiop)
{
	*uiop = nullptr;
	if (iovcnt > UIO_MAXIOV)
		return EINVAL;
	size_t iovlen = iovcnt * sizeof(struct iovec);
	struct uio *uio =
	    (struct uio *)malloc(iovlen + sizeof(*uio), M_IOV, M_WAITOK);
	struct iovec *iov = (struct iovec *)(uio + 1);
	int error = copyin(iovp, iov, iovlen);
	if (error != 0) {
		free(uio, M_IOV);
		return error;
	}
	uio->uio_iov = iov;
	uio->uio_iovcnt = (int)iovcnt;
	uio->uio_segflg = UIO_USERSPACE;
	uio->uio_offset = -1;
	uio->uio_rw = UIO_READ;
	uio->uio_td = curthread;
	uio->uio_resid = 0;
	for (u_int i = 0; i < iovcnt; i++) {
		if (iov[i].iov_len > (size_t)__INT_MAX__ - (size_t)uio->uio_resid) {
			free(uio, M_IOV);
			return EINVAL;
		}
		uio->uio_resid += (int)iov[i].iov_len;
	}
	*uiop = uio;
	return 0;
}

// One block: the descriptor, then its own copy of the segments.
extern "C" struct uio *cloneuio(struct uio *uiop)
{
	int cnt = uiop->uio_iovcnt > 0 ? uiop->uio_iovcnt : 0;
	size_t iovlen = (size_t)cnt * sizeof(struct iovec);
	struct uio *uio =
	    (struct uio *)malloc(sizeof(*uio) + iovlen, M_IOV, M_WAITOK);
	if (uio == nullptr)
		return nullptr;
	*uio = *uiop;
	uio->uio_iov = (struct iovec *)(uio + 1);
	if (iovlen != 0)
		memcpy(uio->uio_iov, uiop->uio_iov, iovlen);
	return uio;
}

// Hash tables: arrays of empty list heads.

LIST_HEAD(generic, generic);

// The largest power of two not above elements.
extern "C" void *hashinit(int elements, struct malloc_type *type,
			  u_long *hashmask)
{
	if (elements <= 0)
		panic("hashinit: bad elements");
	long hashsize = 1;
	while (hashsize <= elements / 2)
		hashsize <<= 1;
	// From 2^30 heads on the table's size in bytes does not fit.
	if ((u_long)hashsize > ~0UL / sizeof(struct generic))
		panic("hashinit: bad elements");
	struct generic *table = (struct generic *)malloc(
	    (u_long)hashsize * sizeof(struct generic), type, M_WAITOK);
	for (long i = 0; i < hashsize; i++)
		LIST_INIT(&table[i]);
	*hashmask = (u_long)hashsize - 1;
	return table;
}

extern "C" void hashdestroy(void *vhashtbl, struct malloc_type *type,
			    u_long hashmask)
{
	auto table = (struct generic *)vhashtbl;
	for (u_long i = 0; i <= hashmask; i++) {
		if (!LIST_EMPTY(&table[i]))
			panic("hashdestroy: hash not empty");
	}
	free(table, type);
}

static const int primes[] = {1,    13,   31,   61,   127,  251,  509,
			     761,  1021, 1531, 2039, 2557, 3067, 3583,
			     4093, 4603, 5119, 5623, 6143, 6653, 7159,
			     7673, 8191, 12281, 16381, 24571, 32749};
static_assert(nitems(primes) == 27);

// The largest listed prime not above elements.
extern "C" void *phashinit(int elements, struct malloc_type *type,
			   u_long *nentries)
{
	if (elements <= 0)
		panic("phashinit: bad elements");
	size_t i = 1;
	while (i < nitems(primes) && primes[i] <= elements)
		i++;
	long hashsize = primes[i - 1];
	struct generic *table = (struct generic *)malloc(
	    (u_long)hashsize * sizeof(struct generic), type, M_WAITOK);
	for (long j = 0; j < hashsize; j++)
		LIST_INIT(&table[j]);
	*nentries = (u_long)hashsize;
	return table;
}
