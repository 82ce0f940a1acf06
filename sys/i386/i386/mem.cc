// Moving data between a uio and physical pages through temporary
// send-file mappings, for code that holds pages but no mapping of them.

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sf_buf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm.h"
#include "vm/vm_page.h"
#include "i386/include/pmap.h"

extern "C" int uiomove_fromphys(struct vm_page **ma, vm_offset_t offset, int n,
				struct uio *uio)
{
	struct thread *td = curthread;
	int save = td->td_pflags & TDP_DEADLKTREAT;
	int error = 0;

	td->td_pflags |= TDP_DEADLKTREAT;
	while (n > 0 && uio->uio_resid) {
		struct iovec *iov = uio->uio_iov;
		u_int cnt = (u_int)iov->iov_len;
		if (cnt == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			continue;
		}
		if (cnt > (u_int)n)
			cnt = (u_int)n;
		vm_offset_t page_offset = offset & PAGE_MASK;
		if (cnt > PAGE_SIZE - page_offset)
			cnt = PAGE_SIZE - page_offset;
		// One processor: the mapping cannot be used elsewhere meanwhile.
		struct sf_buf *sf = sf_buf_alloc(ma[offset >> PAGE_SHIFT], 0);
		char *cp = (char *)sf_buf_kva(sf) + page_offset;
		switch (uio->uio_segflg) {
		case UIO_USERSPACE:
			if (ticks - PCPU_GET(switchticks) >= hogticks)
				uio_yield();
			if (uio->uio_rw == UIO_READ)
				error = copyout(cp, iov->iov_base, cnt);
			else
				error = copyin(iov->iov_base, cp, cnt);
			break;
		case UIO_SYSSPACE:
			if (uio->uio_rw == UIO_READ)
				bcopy(cp, iov->iov_base, cnt);
			else
				bcopy(iov->iov_base, cp, cnt);
			break;
		case UIO_NOCOPY:
			break;
		}
		sf_buf_free(sf);
		if (error)
			break;
		iov->iov_base = (char *)iov->iov_base + cnt;
		iov->iov_len -= cnt;
		uio->uio_resid -= (int)cnt;
		uio->uio_offset += cnt;
		offset += cnt;
		n -= (int)cnt;
	}
	if (save == 0)
		td->td_pflags &= ~TDP_DEADLKTREAT;
	return error;
}
