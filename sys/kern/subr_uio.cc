// Moving data between a kernel buffer and the segments of a transfer
// descriptor.

#include "sys/uio.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IOV, "iov", "large iov's");

// Segments are consumed from the front, so the descriptor always points
// at the first segment that may still hold bytes.
extern "C" int uiomove(void *cp, int n, struct uio *uio)
{
	char *kp = (char *)cp;
	int error = 0;

	KASSERT(uio->uio_rw == UIO_READ || uio->uio_rw == UIO_WRITE,
		("uiomove: mode"));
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
			// Long copies are to yield the processor every
			// hogticks; that needs the thread records to come.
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
	return error;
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
