// Raw character-device transfers: the caller's buffers go straight to the
// node's strategy routine, one physical-I/O buffer's mapping at a time.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm.h"
#include "vm/vm_pager.h"

#define LOG_DEBUG 7
#define DFLTPHYS (64 * 1024)

extern "C" int physio(struct cdev *dev, struct uio *uio, int)
{
	struct proc *p = curthread->td_proc;
	int error = 0;

	// Resident for the whole transfer.
	PROC_LOCK(p);
	p->p_lock++;
	PROC_UNLOCK(p);

	struct buf *bp = getpbuf(nullptr);
	caddr_t sa = bp->b_data;

	if (dev->si_iosize_max < PAGE_SIZE) {
		kern_log(LOG_DEBUG, "%s si_iosize_max=%d, using DFLTPHYS.\n",
		    devtoname(dev), dev->si_iosize_max);
		dev->si_iosize_max = DFLTPHYS;
	}

	for (int i = 0; i < uio->uio_iovcnt; i++) {
		while (uio->uio_iov[i].iov_len) {
			bp->b_flags = 0;
			bp->b_ioflags = 0;
			bp->b_error = 0;
			bp->b_resid = 0;
			bp->b_iocmd = uio->uio_rw == UIO_READ ? BIO_READ : BIO_WRITE;
			bp->b_iodone = bdone;
			bp->b_data = (caddr_t)uio->uio_iov[i].iov_base;
			bp->b_bcount = (long)uio->uio_iov[i].iov_len;
			bp->b_offset = uio->uio_offset;
			bp->b_iooffset = uio->uio_offset;
			bp->b_saveaddr = sa;

			// Within the node's limit and the buffer's mapping.
			if (bp->b_bcount > dev->si_iosize_max)
				bp->b_bcount = dev->si_iosize_max;
			if (bp->b_bcount + (long)((vm_offset_t)bp->b_data & PAGE_MASK) >
			    bp->b_kvasize) {
				bp->b_bcount = bp->b_kvasize;
				if ((vm_offset_t)bp->b_data & PAGE_MASK)
					bp->b_bcount -= PAGE_SIZE;
			}
			bp->b_bufsize = bp->b_bcount;
			bp->b_blkno = bp->b_offset / 512;

			if (uio->uio_segflg == UIO_USERSPACE) {
				if (vmapbuf(bp) < 0) {
					error = EFAULT;
					goto doerror;
				}
			}

			dev_strategy(dev, bp);
			bwait(bp, PRIBIO, bp->b_iocmd == BIO_READ ? "physrd" : "physwr");

			if (uio->uio_segflg == UIO_USERSPACE)
				vunmapbuf(bp);
			long iolen = bp->b_bcount - bp->b_resid;
			if (iolen == 0 && !(bp->b_ioflags & BIO_ERROR))
				goto doerror; // the end of the device
			uio->uio_iov[i].iov_len -= (size_t)iolen;
			uio->uio_iov[i].iov_base = (char *)uio->uio_iov[i].iov_base + iolen;
			uio->uio_resid -= (int)iolen;
			uio->uio_offset += iolen;
			if (bp->b_ioflags & BIO_ERROR) {
				error = bp->b_error;
				goto doerror;
			}
		}
	}
doerror:
	relpbuf(bp, nullptr);
	PROC_LOCK(p);
	p->p_lock--;
	if ((p->p_flag & P_WEXIT) && p->p_lock == 0)
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
	return error;
}
