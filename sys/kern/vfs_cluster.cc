// Clustered reads and writes: runs of blocks contiguous on the device go
// out as one transfer through a physical buffer whose pages are the
// component buffers' pages; a sequential reader keeps a read-ahead window
// and a sequential writer's run is written behind it when it ends.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/vm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vm_extern.h"

extern "C" {

// Backs the cluster_save header and the buffer array that follows it in the same allocation, so
// the one free in cluster_realloc_run releases both.
MALLOC_DEFINE(M_SEGMENT, "cluster_save buffer", "cluster_save buffer");

static int read_max = 8;
SYSCTL_INT(_vfs, OID_AUTO, read_max, CTLFLAG_RW, &read_max, 0,
	   "Cluster read-ahead max block count");
static int write_behind = 1;
SYSCTL_INT(_vfs, OID_AUTO, write_behind, CTLFLAG_RW, &write_behind, 0,
	   "Cluster write-behind; 0: disable, 1: enable, 2: backed off");

// Weak, so the address is null when nothing linked in defines it; cluster_wbuild tests the address
// before calling.
struct ucred *crhold(struct ucred *cr) __attribute__((weak));
void cluster_callback(struct buf *bp);

// Number of slots in a buffer's b_pages array, the hard limit on pages in one cluster. The null
// pointer is never dereferenced, as sizeof does not evaluate its operand.
#define CLUSTER_MAXPAGES ((int)(sizeof(((struct buf *)nullptr)->b_pages) / sizeof(void *)))

// Largest transfer in bytes; MAXPHYS stands in when the vnode has no mount or the mount gives no
// positive limit.
static int iosize_max(struct vnode *vp)
{
	return vp->v_mount != nullptr && vp->v_mount->mnt_iosize_max > 0
		   ? vp->v_mount->mnt_iosize_max : MAXPHYS;
}

// Starts a read: the pages of a plain buffer are busied here, a cluster's
// were as it was built.
static void cluster_start_read(struct buf *bp)
{
	if (!(bp->b_flags & B_CLUSTER))
		vfs_busy_pages(bp, 0);
	bp->b_flags &= ~B_INVAL;
	bp->b_ioflags &= ~BIO_ERROR;
	// An asynchronous buffer is released by whatever context completes it, so lock ownership
	// leaves this thread before the I/O starts.
	if ((bp->b_flags & B_ASYNC) || bp->b_iodone != nullptr)
		BUF_KERNPROC(bp);
	bp->b_iooffset = bp->b_blkno * DEV_BSIZE;
	bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
	struct thread *td = curthread;
	if (td != nullptr && td->td_proc != nullptr && td->td_proc->p_stats != nullptr)
		td->td_proc->p_stats->p_ru.ru_inblock++;
}

// A fresh cluster buffer standing for the run that starts with tbp.
static void cluster_setup(struct buf *bp, struct vnode *vp, struct buf *tbp, uint32_t flags)
{
	// The cluster's data must begin at the same offset within its first page as the first block's
	// does, because both use that page. A block starting 0x200 into its page gives a cluster
	// starting at 0x200.
	bp->b_data = (caddr_t)((vm_offset_t)bp->b_data | ((vm_offset_t)tbp->b_data & PAGE_MASK));
	bp->b_flags |= flags;
	bp->b_iodone = cluster_callback;
	bp->b_blkno = tbp->b_blkno;
	bp->b_lblkno = tbp->b_lblkno;
	bp->b_offset = tbp->b_offset;
	pbgetvp(vp, bp);
	TAILQ_INIT(&bp->b_cluster.cluster_head);
	bp->b_bcount = 0;
	bp->b_bufsize = 0;
	bp->b_npages = 0;
}

// Starts page I/O on the component's pages and appends them to the
// cluster's array; a page shared with the previous component once. With
// bogus, all-valid pages of the component give way to bogus_page.
static void cluster_add_pages(struct buf *bp, struct buf *tbp, bool bogus)
{
	vm_object_t obj = tbp->b_bufobj->bo_object;
	VM_OBJECT_LOCK(obj);
	for (int j = 0; j < tbp->b_npages; j++) {
		vm_page_t m = tbp->b_pages[j];
		vm_page_io_start(m);
		vm_object_pip_add(obj, 1);
		// Blocks smaller than a page can share one, and such neighbours show up as the last page
		// added. The busy and paging counts above are still taken once per component, since each
		// component finishes its own I/O in bufdone.
		if (bp->b_npages == 0 || bp->b_pages[bp->b_npages - 1] != m)
			bp->b_pages[bp->b_npages++] = m;
		if (bogus && m->valid == VM_PAGE_BITS_ALL)
			tbp->b_pages[j] = bogus_page;
	}
	VM_OBJECT_UNLOCK(obj);
}

// Maps the cluster's pages once it is complete; where is the caller's
// name for the size panic.
static void cluster_finish(struct buf *bp, const char *where)
{
	// Checked before pmap_qenter, which would otherwise map pages beyond the address range this
	// buffer owns.
	if (bp->b_bufsize > bp->b_kvasize)
		panic("%s: b_bufsize(%ld) > b_kvasize(%d)\n", where, bp->b_bufsize, bp->b_kvasize);
	bp->b_kvasize = (int)bp->b_bufsize;
	pmap_qenter(trunc_page((vm_offset_t)bp->b_data), bp->b_pages, bp->b_npages);
}

static bool pages_have_valid(struct buf *tbp)
{
	for (int j = 0; j < tbp->b_npages; j++)
		if (tbp->b_pages[j]->valid)
			return true;
	return false;
}

// The next block of a read cluster, or null where the run ends.
static struct buf *cluster_rbuild_next(struct vnode *vp, struct buf *bp, int64_t lbn, int64_t bn,
				       long size, bool mark)
{
	// With 4096-byte pages, 16384-byte blocks and a 131072-byte limit, a cluster holding 28 pages
	// takes one more block (28 * 4096 + 16384 = 131072) and one holding 32 does not. The second
	// test keeps a spare slot in b_pages.
	if (bp->b_npages * PAGE_SIZE + round_page(size) > (u_long)iosize_max(vp) ||
	    bp->b_npages + (int)(round_page(size) / PAGE_SIZE) + 1 > CLUSTER_MAXPAGES)
		return nullptr;
	// The cluster already holds locks on its earlier blocks, so sleeping here for another buffer
	// lock could deadlock.
	struct buf *tbp = getblk(vp, lbn, (int)size, 0, 0, GB_LOCK_NOWAIT);
	if (tbp == nullptr)
		return nullptr;
	mtx_lock(&vp->v_interlock);
	bool unfit = (tbp->b_objflags & BV_BKGRDINPROG) || (tbp->b_flags & B_CACHE) ||
		     !(tbp->b_flags & B_VMIO);
	mtx_unlock(&vp->v_interlock);
	// A block with any valid page data, even part of a page, is left out, since reading it from
	// the device could overwrite newer contents.
	if (unfit || pages_have_valid(tbp) || !LIST_EMPTY(&tbp->b_dep)) {
		bqrelse(tbp);
		return nullptr;
	}
	if (mark)
		tbp->b_flags |= B_RAM;
	tbp->b_flags |= B_ASYNC;
	tbp->b_iocmd = BIO_READ;
	// Equal logical and device numbers mark a buffer not yet mapped, which takes the address
	// expected for its place in the run. One already mapped elsewhere ends the run.
	if (tbp->b_blkno == tbp->b_lblkno)
		tbp->b_blkno = bn;
	else if (tbp->b_blkno != bn) {
		brelse(tbp);
		return nullptr;
	}
	return tbp;
}

// Returns either a cluster buffer or the plain first buffer when no cluster can be made; callers
// start whichever they get. With fbp null the first block is fetched here, and the result may be
// null or already cached, which the caller has to check.
struct buf *cluster_rbuild(struct vnode *vp, uint64_t filesize, int64_t lbn, int64_t blkno,
			   long size, int run, struct buf *fbp)
{
	// Keeps only blocks lying wholly inside the file. With size 8192, lbn 10, run 4 and filesize
	// 100000, the ends 114688 and 106496 are too far and 98304 fits, so run becomes 2.
	while (run > 0 && (uint64_t)size * (uint64_t)(lbn + run) > filesize)
		--run;
	struct buf *tbp = fbp;
	if (tbp == nullptr) {
		tbp = getblk(vp, lbn, (int)size, 0, 0, 0);
		if (tbp == nullptr || (tbp->b_flags & B_CACHE))
			return tbp;
		tbp->b_flags |= B_ASYNC | B_RAM;
	}
	tbp->b_iocmd = BIO_READ;
	tbp->b_blkno = blkno;
	if ((tbp->b_flags & B_MALLOC) || !(tbp->b_flags & B_VMIO) || run <= 1 ||
	    !LIST_EMPTY(&tbp->b_dep))
		return tbp;
	// Read clustering is optional, so a shortage of physical buffers falls back to a single-block
	// read instead of sleeping.
	struct buf *bp = trypbuf(&cluster_pbuf_freecnt);
	if (bp == nullptr)
		return tbp;
	cluster_setup(bp, vp, tbp, B_ASYNC | B_VMIO | B_CLUSTER);
	bp->b_iocmd = BIO_READ;
	int64_t inc = size / DEV_BSIZE, bn = blkno;
	for (int i = 0; i < run; i++, bn += inc) {
		if (i != 0) {
			// B_RAM marks the block whose later cache hit triggers more read-ahead. When a caller
			// is waiting for the first block, the second is marked too, so the next sequential
			// read already extends the window.
			tbp = cluster_rbuild_next(vp, bp, lbn + i, bn,
						  size, (fbp != nullptr && i == 1) || i == run - 1);
			if (tbp == nullptr)
				break;
		}
		BUF_KERNPROC(tbp);
		TAILQ_INSERT_TAIL(&bp->b_cluster.cluster_head, tbp, b_cluster.cluster_entry);
		cluster_add_pages(bp, tbp, true);
		if (tbp->b_bcount != size)
			printf("warning: tbp->b_bcount wrong %ld vs %ld\n", tbp->b_bcount, size);
		if (tbp->b_bufsize != size)
			printf("warning: tbp->b_bufsize wrong %ld vs %ld\n", tbp->b_bufsize, size);
		bp->b_bcount += size;
		bp->b_bufsize += size;
	}
	// Fully valid pages are swapped for bogus_page so the transfer does not overwrite them. This
	// waits until all components are in, because cluster_add_pages spots shared pages by comparing
	// against the real last entry.
	vm_object_t obj = bp->b_bufobj->bo_object;
	VM_OBJECT_LOCK(obj);
	for (int j = 0; j < bp->b_npages; j++)
		if (bp->b_pages[j]->valid == VM_PAGE_BITS_ALL)
			bp->b_pages[j] = bogus_page;
	VM_OBJECT_UNLOCK(obj);
	cluster_finish(bp, "cluster_rbuild");
	return bp;
}

// Read-ahead from *lblkno up to end; the last mapping error.
static int cluster_readahead(struct vnode *vp, uint64_t filesize, int64_t *lblkno, int64_t end,
			     long size, int maxclen)
{
	int error = 0;
	while (*lblkno < end) {
		int64_t blkno;
		int ncontig = 0;
		// A block number of -1 is a hole with nothing to read, and ends the read-ahead. ncontig
		// counts the blocks that follow this one contiguously, hence the + 1 below.
		error = VOP_BMAP(vp, *lblkno, nullptr, &blkno, &ncontig, nullptr);
		if (error != 0 || blkno == -1)
			break;
		struct buf *rbp;
		if (ncontig != 0) {
			ncontig = ncontig + 1 < maxclen ? ncontig + 1 : maxclen;
			rbp = cluster_rbuild(vp, filesize, *lblkno, blkno, size, ncontig, nullptr);
			if (rbp == nullptr)
				break;
			*lblkno += rbp->b_bufsize / size > 0 ? rbp->b_bufsize / size : 1;
			// A dirty buffer holds data newer than the device's, so it is released unread; lblkno
			// has already moved past it and the loop still advances.
			if (rbp->b_flags & B_DELWRI) {
				bqrelse(rbp);
				continue;
			}
		} else {
			rbp = getblk(vp, *lblkno, (int)size, 0, 0, 0);
			if (rbp == nullptr)
				break;
			*lblkno += 1;
			if (rbp->b_flags & B_DELWRI) {
				bqrelse(rbp);
				continue;
			}
			rbp->b_flags |= B_ASYNC | B_RAM;
			rbp->b_iocmd = BIO_READ;
			rbp->b_blkno = blkno;
		}
		if (rbp->b_flags & B_CACHE) {
			// The buffer is already cached and no I/O will complete it, so the asynchronous mark
			// is taken off before it is released here.
			rbp->b_flags &= ~B_ASYNC;
			bqrelse(rbp);
			continue;
		}
		cluster_start_read(rbp);
	}
	return error;
}

// A cached block met by a sequential reader: marks the window's buffers
// for the next read-ahead; the first block of the window not cached, or
// -1 when all of it is.
static int64_t cluster_walk_window(struct vnode *vp, int64_t lblkno, int64_t maxra, int maxclen)
{
	int64_t i;
	mtx_lock(&vp->v_interlock);
	for (i = 1; i < maxra; i++) {
		struct buf *tbp = gbincore(&vp->v_bufobj, lblkno + i);
		if (tbp == nullptr || (tbp->b_flags & B_INVAL))
			break;
		// Marks the last block of each cluster-sized stretch and the last of the window: with
		// maxclen 4 and maxra 8, blocks 3 and 7 after lblkno. The mark is only a hint, so a buffer
		// locked by someone else is skipped.
		if ((i % maxclen) == maxclen - 1 || i == maxra - 1) {
			if (lockmgr(&tbp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, curthread) == 0) {
				tbp->b_flags |= B_RAM;
				BUF_UNLOCK(tbp);
			}
		}
	}
	mtx_unlock(&vp->v_interlock);
	return i >= maxra ? -1 : lblkno + i;
}

// On a miss, starts the requested block, clustered if possible, then read-ahead, and waits for the
// requested block alone. On a hit it returns at once unless the block carries B_RAM. The buffer
// handed back in *bpp is the requested block, never the cluster.
int cluster_read(struct vnode *vp, uint64_t filesize, int64_t lblkno, long size,
		 struct ucred *cred, long totread, int seqcount, struct buf **bpp)
{
	(void)cred;
	if (size <= 0)
		return EINVAL;
	int maxclen = iosize_max(vp) / (int)size;
	if (maxclen < 1)
		maxclen = 1;
	// The window is the smallest of seqcount, read_max and an eighth of the buffers. The unsigned
	// comparison turns a negative value into a huge one, leaving the other limits to apply.
	int64_t maxra = (u_int)seqcount < (u_int)read_max ? (u_int)seqcount : (u_int)read_max;
	if ((u_int)maxra > (u_int)nbuf / 8)
		maxra = (u_int)nbuf / 8;
	// Leaves a partial last block out of the read-ahead. With lblkno 10, size 8192 and filesize
	// 100000, maxra becomes 12 - 10 = 2, so read-ahead stops before block 12.
	if ((uint64_t)(lblkno + 1 + maxra) * (uint64_t)size > filesize)
		maxra = (int64_t)(filesize / (uint64_t)size) - lblkno;
	int64_t origblkno = lblkno;

	struct buf *bp = getblk(vp, lblkno, (int)size, 0, 0, 0);
	*bpp = bp;
	if (bp == nullptr)
		return EINVAL;  // a size no buffer can hold
	struct buf *reqbp = nullptr;
	int error = 0;
	if (bp->b_flags & B_CACHE) {
		if (seqcount == 0 || !(bp->b_flags & B_RAM))
			return 0;
		bp->b_flags &= ~B_RAM;
		lblkno = cluster_walk_window(vp, lblkno, maxra, maxclen);
		if (lblkno < 0)
			return 0;
	} else {
		uint64_t firstread = (uint64_t)bp->b_offset;
		if (firstread + (uint64_t)totread > filesize)
			totread = filesize > firstread ? (long)(filesize - firstread) : 0;
		// Rounds the request up to whole blocks: 20000 bytes in 8192-byte blocks makes 3.
		long nblks = (totread + size - 1) / size;
		if (nblks > maxclen)
			nblks = maxclen;
		bool clustered = false;
		if (nblks > 1) {
			int64_t blkno;
			int ncontig = 0;
			error = VOP_BMAP(vp, lblkno, nullptr, &blkno, &ncontig, nullptr);
			if (error == 0 && blkno != -1 && ncontig != 0) {
				if (ncontig + 1 < nblks)
					nblks = ncontig + 1;
				bp = cluster_rbuild(vp, filesize, lblkno, blkno, size, (int)nblks, bp);
				// Moves past every block the cluster took, or one block if a plain buffer came
				// back, so read-ahead starts right behind this read.
				lblkno += bp->b_bufsize / size > 0 ? bp->b_bufsize / size : 1;
				clustered = true;
			}
		}
		if (!clustered) {
			bp->b_flags |= B_RAM;
			bp->b_iocmd = BIO_READ;
			lblkno += 1;
		}
		cluster_start_read(bp);
		// bp may now be a cluster that cluster_callback frees on completion, so the wait must be
		// on the component buffer.
		reqbp = *bpp;
	}
	int raerror = cluster_readahead(vp, filesize, &lblkno, origblkno + maxra, size, maxclen);
	if (reqbp != nullptr)
		return bufwait(reqbp);
	return error != 0 ? error : raerror;
}

// Completion of a cluster, read or write: passes the result to every component, completes each
// with bufdone, and then gives the physical buffer back. An error without a code is reported as
// EIO.
void cluster_callback(struct buf *bp)
{
	int error = 0;
	if (bp->b_ioflags & BIO_ERROR)
		error = bp->b_error != 0 ? bp->b_error : EIO;
	pmap_qremove(trunc_page((vm_offset_t)bp->b_data), bp->b_npages);
	struct buf *nbp;
	for (struct buf *tbp = TAILQ_FIRST(&bp->b_cluster.cluster_head); tbp != nullptr; tbp = nbp) {
		// Fetched before bufdone, after which the component may be released and reused.
		nbp = TAILQ_NEXT(tbp, b_cluster.cluster_entry);
		if (error != 0) {
			tbp->b_ioflags |= BIO_ERROR;
			tbp->b_error = error;
		} else {
			tbp->b_dirtyoff = tbp->b_dirtyend = 0;
			tbp->b_flags &= ~B_INVAL;
			tbp->b_ioflags &= ~BIO_ERROR;
			tbp->b_resid = 0;
			if (tbp->b_flags & B_DIRECT)
				tbp->b_flags |= B_RELBUF;
		}
		bufdone(tbp);
	}
	pbrelvp(bp);
	relpbuf(bp, &cluster_pbuf_freecnt);
}

// Locks the dirty buffer of lbn without waiting; null when absent, in a
// background write or busy.
static struct buf *cluster_wlock(struct vnode *vp, int64_t lbn)
{
	mtx_lock(&vp->v_interlock);
	struct buf *tbp = gbincore(&vp->v_bufobj, lbn);
	if (tbp == nullptr || (tbp->b_objflags & BV_BKGRDINPROG)) {
		mtx_unlock(&vp->v_interlock);
		return nullptr;
	}
	// LK_INTERLOCK makes lockmgr drop v_interlock whether or not it gets the lock, so neither path
	// below unlocks it.
	if (lockmgr(&tbp->b_lock, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, &vp->v_interlock,
		    curthread) != 0)
		return nullptr;
	return tbp;
}

// Whether a later block may join the write cluster bp at position i.
static bool cluster_wfits(struct vnode *vp, struct buf *bp, struct buf *tbp, long size, int i)
{
	// The masked flags must match exactly: dirty, clusterable, not B_INVAL, and the same B_VMIO
	// and B_NEEDCOMMIT state as the cluster.
	uint32_t want = B_DELWRI | B_CLUSTEROK | (bp->b_flags & (B_VMIO | B_NEEDCOMMIT));
	if ((tbp->b_flags & (B_VMIO | B_CLUSTEROK | B_INVAL | B_DELWRI | B_NEEDCOMMIT)) != want ||
	    tbp->b_wcred != bp->b_wcred || !LIST_EMPTY(&tbp->b_dep))
		return false;
	// The block must lie exactly i blocks behind the cluster's start on the device. With 8192-byte
	// blocks, a 512-byte DEV_BSIZE and a start of 1000, position 3 must be at 1048.
	return tbp->b_bcount == size && bp->b_blkno + (size / DEV_BSIZE) * i == tbp->b_blkno &&
	       tbp->b_npages + bp->b_npages <= iosize_max(vp) / PAGE_SIZE &&
	       tbp->b_npages + bp->b_npages <= CLUSTER_MAXPAGES;
}

static bool pages_busy(struct buf *tbp)
{
	for (int j = 0; j < tbp->b_npages; j++)
		if (tbp->b_pages[j]->flags & PG_BUSY)
			return true;
	return false;
}

// Gathers blocks start_lbn.. into the cluster bp; the number taken.
static int cluster_wgather(struct vnode *vp, struct buf *bp, struct buf *tbp, long size,
			   int64_t start_lbn, int len)
{
	int i;
	for (i = 0; i < len; i++) {
		if (i != 0) {
			tbp = cluster_wlock(vp, start_lbn + i);
			if (tbp == nullptr)
				break;
			if (!cluster_wfits(vp, bp, tbp, size, i)) {
				BUF_UNLOCK(tbp);
				break;
			}
			bremfree(tbp);
			tbp->b_flags &= ~B_DONE;
		}
		if (tbp->b_flags & B_VMIO) {
			// The first block, already locked and off its free queue, is taken without this check.
			// The count returned is therefore at least 1, and the loop in cluster_wbuild advances.
			if (i != 0) {
				VM_OBJECT_LOCK(tbp->b_bufobj->bo_object);
				bool busy = pages_busy(tbp);
				VM_OBJECT_UNLOCK(tbp->b_bufobj->bo_object);
				if (busy) {
					bqrelse(tbp);
					break;
				}
			}
			cluster_add_pages(bp, tbp, false);
		}
		bp->b_bcount += size;
		bp->b_bufsize += size;
		// The dirty mark has to go before reassignbuf, which files the buffer as clean or dirty by
		// it. The write reference that follows is dropped when the component's write completes.
		bundirty(tbp);
		tbp->b_flags &= ~B_DONE;
		tbp->b_ioflags &= ~BIO_ERROR;
		tbp->b_flags |= B_ASYNC;
		tbp->b_iocmd = BIO_WRITE;
		reassignbuf(tbp);
		bufobj_wref(tbp->b_bufobj);
		BUF_KERNPROC(tbp);
		TAILQ_INSERT_TAIL(&bp->b_cluster.cluster_head, tbp, b_cluster.cluster_entry);
	}
	return i;
}

// Writes the dirty blocks among the len blocks from start_lbn and returns the bytes started, not
// completed. Blocks that are absent, busy or clean are stepped over, so one range may go out as
// several clusters and single writes.
int cluster_wbuild(struct vnode *vp, long size, int64_t start_lbn, int len)
{
	int totalwritten = 0;
	while (len > 0) {
		struct buf *tbp = cluster_wlock(vp, start_lbn);
		if (tbp == nullptr) {
			start_lbn++, len--;
			continue;
		}
		if ((tbp->b_flags & (B_INVAL | B_DELWRI)) != B_DELWRI) {
			BUF_UNLOCK(tbp);
			start_lbn++, len--;
			continue;
		}
		bremfree(tbp);
		tbp->b_flags &= ~B_DONE;
		struct buf *bp = nullptr;
		// getpbuf comes last in the condition, so a physical buffer is taken only once every other
		// test allows a cluster. Unlike the read side, this call may sleep until one is free.
		if ((tbp->b_flags & (B_CLUSTEROK | B_MALLOC | B_VMIO)) != (B_CLUSTEROK | B_VMIO) ||
		    tbp->b_bcount != tbp->b_bufsize || tbp->b_bcount != size || len == 1 ||
		    !LIST_EMPTY(&tbp->b_dep) || (bp = getpbuf(&cluster_pbuf_freecnt)) == nullptr) {
			totalwritten += (int)tbp->b_bufsize;
			bawrite(tbp);
			start_lbn++, len--;
			continue;
		}
		if (tbp->b_wcred != NOCRED && &crhold != nullptr)
			bp->b_wcred = crhold(tbp->b_wcred);
		cluster_setup(bp, vp, tbp, B_CLUSTER | (tbp->b_flags & (B_VMIO | B_NEEDCOMMIT)));
		int taken = cluster_wgather(vp, bp, tbp, size, start_lbn, len);
		cluster_finish(bp, "cluster_wbuild");
		totalwritten += (int)bp->b_bufsize;
		bp->b_dirtyoff = 0;
		bp->b_dirtyend = (int)bp->b_bufsize;
		bawrite(bp);
		// The gathering may stop short of len; the next pass starts with the block that ended it.
		start_lbn += taken;
		len -= taken;
	}
	return totalwritten;
}

// Returns the blocks of the open run, held, followed by last_bp. With v_runstart 20 and
// v_lastwrite 23, four blocks are read and bs_nchildren is 5. The caller has to dispose of the
// buffers and free the list.
struct cluster_save *cluster_collectbufs(struct vnode *vp, struct buf *last_bp)
{
	int len = (int)(vp->v_lastwrite - vp->v_runstart + 1);
	auto *buflist = static_cast<struct cluster_save *>(
	    malloc(sizeof(struct cluster_save) + (size_t)(len + 1) * sizeof(struct buf *), M_SEGMENT,
		   M_WAITOK | M_ZERO));
	buflist->bs_nchildren = 0;
	buflist->bs_children = reinterpret_cast<struct buf **>(buflist + 1);
	for (int64_t lbn = vp->v_runstart, i = 0; i < len; lbn++, i++) {
		struct buf *bp;
		(void)bread(vp, lbn, (int)last_bp->b_bcount, NOCRED, &bp);
		buflist->bs_children[i] = bp;
		// An unmapped buffer gets its device address now, so VOP_REALLOCBLKS is handed current
		// locations.
		if (bp->b_blkno == bp->b_lblkno)
			VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr);
	}
	buflist->bs_children[len] = last_bp;
	if (last_bp->b_blkno == last_bp->b_lblkno)
		VOP_BMAP(vp, last_bp->b_lblkno, nullptr, &last_bp->b_blkno, nullptr, nullptr);
	buflist->bs_nchildren = len + 1;
	return buflist;
}

// Pushes a finished run as write_behind says.
static int cluster_wbuild_wb(struct vnode *vp, long size, int64_t start_lbn, int len)
{
	switch (write_behind) {
	case 2:
		// Backed off means writing the run before this one: start 16 and length 8 push blocks 8 to
		// 15. A start below the length has no full run before it, and nothing is written.
		if (start_lbn < len)
			return 0;
		start_lbn -= len;
		[[fallthrough]];
	case 1:
		return cluster_wbuild(vp, size, start_lbn, len);
	default:
		return 0;
	}
}

// The writer appends right behind an open run with room: asks the file
// system to make the run contiguous. True when the run was rewritten.
static bool cluster_realloc_run(struct vnode *vp, struct buf *bp, long lblocksize, int seqcount)
{
	struct cluster_save *buflist = cluster_collectbufs(vp, bp);
	int n = buflist->bs_nchildren - 1;
	if (VOP_REALLOCBLKS(vp, buflist) == 0) {
		// The new position is recorded while bp is still held, as bdwrite gives it up. v_runstart
		// and v_runlen stay as they are, so the run remains open.
		vp->v_lastwrite = bp->b_lblkno;
		vp->v_lastwaddr = bp->b_blkno;
		for (int i = 0; i <= n; i++)
			bdwrite(buflist->bs_children[i]);
		free(buflist, M_SEGMENT);
		return true;
	}
	// Only the first n buffers are released. The last is bp, which cluster_restart still has to
	// write.
	for (int i = 0; i < n; i++)
		brelse(buflist->bs_children[i]);
	free(buflist, M_SEGMENT);
	if (seqcount > 1)
		cluster_wbuild_wb(vp, lblocksize, vp->v_runstart, (int)(vp->v_lastwrite - vp->v_runstart + 1));
	return false;
}

// The sequence broke at bp: the old run is pushed or reallocated and a
// new one opened. True when bp has been disposed of for good.
static bool cluster_restart(struct vnode *vp, struct buf *bp, uint64_t filesize, int seqcount,
			    long lblocksize, bool async, int64_t *blknop)
{
	int64_t lbn = bp->b_lblkno;
	// Counts the blocks that may follow the first: a 131072-byte limit and 16384-byte blocks give
	// 7. A successful VOP_BMAP below replaces it with the contiguous count found.
	int maxclen = iosize_max(vp) / (int)lblocksize - 1;
	if (vp->v_runlen != 0) {
		int cursize = (int)(vp->v_lastwrite - vp->v_runstart + 1);
		// Reallocation is tried only if bp ends the file, directly follows the run logically and
		// the run has room. With v_runstart 20, v_lastwrite 23 and v_runlen 7, that is block 24 at
		// the end of the file. Otherwise the old run is pushed, except on an async mount or when
		// seqcount is 0.
		if ((uint64_t)bp->b_offset + (uint64_t)lblocksize != filesize ||
		    lbn != vp->v_lastwrite + 1 || vp->v_runlen <= cursize) {
			if (!async && seqcount > 0)
				cluster_wbuild_wb(vp, lblocksize, vp->v_runstart, cursize);
		} else if (cluster_realloc_run(vp, bp, lblocksize, seqcount))
			return true;
	}
	if (vp->v_type == VREG && (uint64_t)bp->b_offset + (uint64_t)lblocksize != filesize &&
	    bp->b_blkno == bp->b_lblkno &&
	    (VOP_BMAP(vp, lbn, nullptr, &bp->b_blkno, &maxclen, nullptr) != 0 || bp->b_blkno == -1)) {
		// No device address could be found, so the block is written alone and no run is open; the
		// next write comes back through cluster_restart.
		vp->v_runlen = 0;
		vp->v_lastwaddr = bp->b_blkno;
		vp->v_runstart = lbn + 1;
		vp->v_lastwrite = lbn;
		bawrite(bp);
		return true;
	}
	vp->v_runlen = maxclen;
	*blknop = bp->b_blkno;
	// With no contiguous block to follow, delaying gains nothing and the block goes out now. On an
	// async mount it is delayed all the same.
	if (!async && maxclen == 0) {
		vp->v_runstart = lbn + 1;
		bawrite(bp);
	} else {
		vp->v_runstart = lbn;
		bdwrite(bp);
	}
	return false;
}

void cluster_write(struct vnode *vp, struct buf *bp, uint64_t filesize, int seqcount)
{
	bool async;
	long lblocksize;
	if (vp->v_type == VREG) {
		async = vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_ASYNC);
		lblocksize = vp->v_mount != nullptr ? (long)vp->v_mount->mnt_stat.f_iosize : bp->b_bufsize;
	} else {
		async = false;
		lblocksize = bp->b_bufsize;
	}
	if (lblocksize <= 0)
		lblocksize = bp->b_bufsize > 0 ? bp->b_bufsize : DEV_BSIZE;
	// Writing block 0 restarts the sequence tracking from scratch.
	int64_t lbn = bp->b_lblkno;
	if (lbn == 0)
		vp->v_lastwaddr = vp->v_runstart = vp->v_lastwrite = vp->v_runlen = 0;

	// The buffer may be gone once written: its device block is kept.
	int64_t blkno = bp->b_blkno;
	// The run continues only if one is open and the block follows the last write both in the file
	// and on the device.
	if (vp->v_runlen == 0 || lbn != vp->v_lastwrite + 1 ||
	    bp->b_blkno != vp->v_lastwaddr + lblocksize / DEV_BSIZE) {
		if (cluster_restart(vp, bp, filesize, seqcount, lblocksize, async, &blkno))
			return;
	} else if (lbn == vp->v_runstart + vp->v_runlen) {
		// The run is full: with v_runstart 16 and v_runlen 7, block 23 completes eight blocks.
		// bdwrite comes first because cluster_wbuild takes only dirty buffers it can lock without
		// waiting.
		bdwrite(bp);
		if (seqcount > 1)
			cluster_wbuild_wb(vp, lblocksize, vp->v_runstart, vp->v_runlen + 1);
		vp->v_runlen = 0;
		vp->v_runstart = lbn + 1;
	} else if (cnt.v_free_severe > cnt.v_free_count + cnt.v_cache_count) {
		// Short of pages: no waiting for the rest of the run.
		bawrite(bp);
	} else {
		// Mid-run blocks are just left dirty, to go out with the rest of the run.
		bdwrite(bp);
	}
	vp->v_lastwrite = lbn;
	vp->v_lastwaddr = blkno;
}

} // extern "C"
