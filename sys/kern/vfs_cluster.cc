// Clustered reads and writes, in their first form: the requested block and a
// read-ahead window behind it, each block its own transfer. Joining
// contiguous blocks into one transfer comes with the cluster buffers.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/buf.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "sys/mount.h"

#include "sys/kernel.h"

extern "C" {

// Most read-ahead blocks one call starts.
#define RA_MAX 32

static int read_max = 8;
SYSCTL_INT(_vfs, OID_AUTO, read_max, CTLFLAG_RW, &read_max, 0,
	   "Cluster read-ahead max block count");

int cluster_read(struct vnode *vp, uint64_t filesize, int64_t lblkno, long size,
		 struct ucred *cred, long totread, int seqcount, struct buf **bpp)
{
	if (size <= 0)
		return EINVAL;
	// The read-ahead window, cut to the end of the file.
	u_int window = (u_int)seqcount;
	if (window > (u_int)read_max)
		window = (u_int)read_max;
	if (window > (u_int)nbuf / 8)
		window = (u_int)nbuf / 8;
	if ((uint64_t)(lblkno + 1 + window) * (uint64_t)size > filesize) {
		int64_t last = (int64_t)(filesize / (uint64_t)size) - lblkno;
		window = last > 0 ? (u_int)last : 0;
	}
	// The blocks the caller asked for, up to one transfer's worth, are read
	// ahead too when they lie beyond the window.
	int64_t wanted = 0;
	if (totread > 0 && (uint64_t)lblkno * (uint64_t)size < filesize) {
		uint64_t left = filesize - (uint64_t)lblkno * (uint64_t)size;
		if ((uint64_t)totread > left)
			totread = (long)left;
		wanted = (totread + size - 1) / size;
		int64_t most = vp->v_mount != nullptr && vp->v_mount->mnt_iosize_max > 0
				   ? vp->v_mount->mnt_iosize_max / size : 1;
		if (most < 1)
			most = 1;
		if (wanted > most)
			wanted = most;
	}
	int64_t span = (int64_t)window > wanted ? (int64_t)window : wanted;

	int64_t rablk[RA_MAX];
	int rasize[RA_MAX];
	int n = 0;
	for (int64_t i = 1; i < span && n < RA_MAX; i++, n++) {
		rablk[n] = lblkno + i;
		rasize[n] = (int)size;
	}
	return breadn(vp, lblkno, (int)size, rablk, rasize, n, cred, bpp);
}

// Delayed writes through the cluster layer: until contiguous dirty
// blocks are gathered into one transfer, each buffer is delay-written.
void cluster_write(struct vnode *, struct buf *bp, uint64_t, int)
{
	bdwrite(bp);
}

} // extern "C"
