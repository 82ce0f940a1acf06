// cd9660 on arbitrary bytes: the System Use walker on one directory record
// (CD9660_FUZZ_SUSP), directory listings over fuzzed directory blocks
// (CD9660_FUZZ_DIR) and the volume descriptor scan of a mount with options
// the input picks (CD9660_FUZZ_SCAN). Block reads are served from the
// input, each block a heap copy of exactly its size, so that any read past
// a block or a record is seen. The kernel services the cd9660 code calls
// are the small stand-ins below.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "isofs/cd9660/iso.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "sys/conf.h"
#include "sys/sx.h"

extern "C" struct vfsconf cd9660_vfsconf;

#undef malloc
#undef free
#undef printf
#undef panic

namespace {

// The volume the current input describes.
const uint8_t *vol;
size_t vol_blocks, vol_bsize;

} // namespace

extern "C" {
struct pcpu __pcpu[MAXCPU];
char hostname[256] = "fuzzhost";
struct malloc_type M_TEMP[1], M_ISOFSNODE[1];
#ifndef CD9660_FUZZ_SCAN
struct malloc_type M_ISOFSMNT[1];
#endif
struct uma_zone *namei_zone;
struct vop_vector default_vnodeops, fifo_specops;
struct vnodeop_desc vop_readlink_desc;
int nbuf = 64;
// No pages behind the walked vnodes.
int vnode_create_vobject_off(struct vnode *, int64_t, struct thread *) { return 0; }
#ifdef CD9660_FUZZ_SCAN
int vnode_create_vobject(struct vnode *, int64_t, struct thread *) { return 0; }
#endif

void *k_malloc(unsigned long size, struct malloc_type *, int flags)
{
	return (flags & M_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}
void k_free(void *p, struct malloc_type *) { free(p); }
int k_printf(const char *, ...) { return 0; }
void k_panic(const char *, ...) { abort(); }
void malloc_init(void *) {}
void malloc_uninit(void *) {}
void sysinit_add(struct sysinit **, struct sysinit **) {}
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { return 0; }
void *uma_zalloc_arg(uma_zone_t, void *, int) { return malloc(MAXPATHLEN); }
void uma_zfree_arg(uma_zone_t, void *item, void *) { free(item); }

// One block of the input volume, or an error past its end.
static int serve(int64_t blk, int size, struct buf **bpp)
{
	auto *bp = (struct buf *)calloc(1, sizeof(struct buf));
	bp->b_data = (caddr_t)malloc((size_t)size);
	bp->b_bcount = size;
	bp->b_blkno = blk;
	*bpp = bp;
	if (blk < 0 || (size_t)size != vol_bsize || (uint64_t)blk >= vol_blocks)
		return EIO;
	memcpy(bp->b_data, vol + (size_t)blk * vol_bsize, vol_bsize);
	return 0;
}

// Device reads: 512-byte block numbers.
#ifdef CD9660_FUZZ_SCAN
// The volume is 16 blocks of zeros (the system area) and then the input.
int bread(struct vnode *, int64_t blkno, int size, struct ucred *, struct buf **bpp)
{
	auto *bp = (struct buf *)calloc(1, sizeof(struct buf));
	bp->b_data = (caddr_t)calloc(1, (size_t)(size > 0 ? size : 1));
	bp->b_bcount = size;
	bp->b_blkno = blkno;
	*bpp = bp;
	int64_t off = blkno * 512 - 16 * 2048;
	if (blkno < 0 || size <= 0 || off + size > (int64_t)(vol_blocks * vol_bsize))
		return EIO;
	if (off >= 0)
		memcpy(bp->b_data, vol + off, (size_t)size);
	else if (off + size > 0)
		memcpy(bp->b_data - off, vol, (size_t)(off + size));
	return 0;
}
#else
int bread(struct vnode *, int64_t blkno, int size, struct ucred *, struct buf **bpp)
{
	int64_t per = (int64_t)vol_bsize / 512;
	if (blkno % per != 0) {
		serve(-1, size, bpp);
		return EIO;
	}
	return serve(blkno / per, size, bpp);
}
#endif
int breadn(struct vnode *vp, int64_t blkno, int size, int64_t *, int *, int,
	   struct ucred *cred, struct buf **bpp)
{
	return bread(vp, blkno, size, cred, bpp);
}
int cluster_read(struct vnode *vp, uint64_t, int64_t lblkno, long size, struct ucred *cred,
		 long, int, struct buf **bpp)
{
	return bread(vp, lblkno, (int)size, cred, bpp);
}
void brelse(struct buf *bp)
{
	free(bp->b_data);
	free(bp);
}
void vfs_bio_clrbuf(struct buf *) {}
void bufdone(struct buf *) {}

// Directory blocks of the node under test: logical blocks of the input,
// the buffer's device address set as the real routine does.
int cd9660_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp)
{
	struct cd9660_node *ip = VTOCD(vp);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;
	int64_t lbn = offset >> imp->cdm_block_shift;
	struct buf *bp;
	if (serve(lbn, imp->cdm_block_size, &bp) != 0) {
		brelse(bp);
		*bpp = nullptr;
		return EIO;
	}
	bp->b_blkno = (ip->cdn_start_block + lbn) << (imp->cdm_block_shift - 9);
	if (res != nullptr)
		*res = bp->b_data + (offset & imp->cdm_block_mask);
	*bpp = bp;
	return 0;
}

int uiomove(void *cp, int n, struct uio *uio)
{
	while (n > 0 && uio->uio_resid > 0) {
		struct iovec *iov = uio->uio_iov;
		size_t c = iov->iov_len < (size_t)n ? iov->iov_len : (size_t)n;
		if (c == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			continue;
		}
		memcpy(iov->iov_base, cp, c);
		iov->iov_base = (char *)iov->iov_base + c;
		iov->iov_len -= c;
		uio->uio_resid -= (int)c;
		uio->uio_offset += (off_t)c;
		cp = (char *)cp + c;
		n -= (int)c;
	}
	return 0;
}

// The node's own routines the vectors name; never reached here.
int vaccess(enum vtype, u_short, uid_t, gid_t, int, struct ucred *, int *) { return 0; }
int lf_advlock(struct vop_advlock_args *, struct lockf **, u_quad_t) { return 0; }
int vfs_cache_lookup(struct vop_lookup_args *) { return ENOENT; }
int cd9660_lookup(struct vop_cachedlookup_args *) { return ENOENT; }
int cd9660_inactive(struct vop_inactive_args *) { return 0; }
int cd9660_reclaim(struct vop_reclaim_args *) { return 0; }
int VOP_READLINK_APV(struct vop_vector *, struct vop_readlink_args *) { return EINVAL; }

// Plain attributes: what the node routines would set without an extended
// attribute record.
void cd9660_defattr(struct iso_directory_record *isodir, struct cd9660_node *inop,
		    struct buf *)
{
	inop->cdn_mode = (isonum_711(isodir->flags) & ISO_FLAG_DIRECTORY) ? 0x4000 : 0x8000;
	inop->cdn_mode |= 0x16d;
	inop->cdn_links = 1;
}
void cd9660_deftstamp(struct iso_directory_record *isodir, struct cd9660_node *inop,
		      struct buf *)
{
	struct timespec ts;
	cd9660_tstamp_conv7(isodir->date, &ts);
	inop->cdn_mtime.tv_sec = inop->cdn_atime.tv_sec = inop->cdn_ctime.tv_sec = ts.tv_sec;
}
uint32_t isodirino(struct iso_directory_record *isodir, struct cd9660_mount_data *imp)
{
	return (isonum_733(isodir->extent) + isonum_711(isodir->ext_attr_length))
	       << imp->cdm_block_shift;
}
}

namespace {

// Header byte 0: low two bits the block shift (9 + n, at most 11), the
// next bits the mode's own choices; byte 1 the System Use skip.
void setup(struct cd9660_mount_data &imp, struct mount &mnt, const uint8_t *hdr)
{
	memset(&imp, 0, sizeof(imp));
	memset(&mnt, 0, sizeof(mnt));
	strcpy(mnt.mnt_stat.f_mntonname, "/mnt");
	int shift = 9 + (hdr[0] & 3) % 3;
	imp.cdm_mount = &mnt;
	imp.cdm_block_shift = shift;
	imp.cdm_block_size = 1 << shift;
	imp.cdm_block_mask = (1 << shift) - 1;
	imp.cdm_susp_skip = hdr[1] & 31;
	imp.cdm_susp_root_skip = (hdr[1] & 0x80) ? 15 : 0;
	imp.cdm_root_extent = 0;
	vol_bsize = (size_t)imp.cdm_block_size;
}

} // namespace

#ifdef CD9660_FUZZ_SUSP
// After the header: one directory record (its length byte first, cut to
// what the input holds, and at least as long as its name), then the
// volume the continuation areas point into.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 + 34)
		return 0;
	struct cd9660_mount_data imp;
	struct mount mnt;
	setup(imp, mnt, data);
	data += 2;
	size -= 2;
	size_t reclen = data[0];
	if (reclen < 34 || reclen > size || 33 + (size_t)data[32] > reclen)
		return 0;
	auto *r = (uint8_t *)malloc(reclen);
	memcpy(r, data, reclen);
	vol = data + reclen;
	vol_blocks = (size - reclen) / vol_bsize;
	imp.cdm_volume_blocks = (int32_t)vol_blocks;
	imp.cdm_root_extent = (int32_t)isonum_733(r + 2);
	auto *rec = (struct iso_directory_record *)r;

	struct cd9660_node node;
	memset(&node, 0, sizeof(node));
	cd9660_rrip_analyze(rec, &node, &imp);
	char name[RRIP_NAME_MAX + 1];
	u_short len = 0xffff;
	uint32_t ino = 0;
	cd9660_rrip_getname(rec, name, &len, &ino, &imp);
	if (len > RRIP_NAME_MAX)
		abort();
	char *target = (char *)malloc(RRIP_SYMNAME_MAX);
	len = 0xffff;
	if (cd9660_rrip_getsymname(rec, target, &len, &imp) && len > RRIP_SYMNAME_MAX)
		abort();
	free(target);
	int skip = cd9660_rrip_offset(rec, &imp);
	if (skip < -1 || skip > 255)
		abort();
	free(r);
	return 0;
}
#endif

#ifdef CD9660_FUZZ_DIR
// After the header (byte 0 bits 2-4: the mount type, bits 5-6: the Joliet
// level), the directory's blocks; the directory's size is the input's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const int types[] = {CD9660_TYPE_PLAIN, CD9660_TYPE_ISO9660,
				    CD9660_TYPE_ROCKRIDGE, CD9660_TYPE_HIGHSIERRA};
	if (size < 2)
		return 0;
	struct cd9660_mount_data imp;
	struct mount mnt;
	setup(imp, mnt, data);
	imp.cdm_file_type = types[(data[0] >> 2) & 3];
	if (imp.cdm_file_type != CD9660_TYPE_ROCKRIDGE)
		imp.cdm_joliet_level = (data[0] >> 5) & 3;
	if (data[0] & 0x80)
		imp.cdm_flags |= CD9660_MNT_GENS;
	vol = data + 2;
	vol_blocks = (size - 2) / vol_bsize;
	imp.cdm_volume_blocks = (int32_t)vol_blocks;

	struct vnode vn;
	struct cd9660_node node;
	memset(&vn, 0, sizeof(vn));
	memset(&node, 0, sizeof(node));
	vn.v_type = VDIR;
	vn.v_data = &node;
	vn.v_op = &cd9660_vnodeops;
	node.cdn_vnode = &vn;
	node.cdn_mount_data = &imp;
	node.cdn_size = (int32_t)(size - 2);

	// Listings into a small buffer, resumed at the offset each one reports,
	// until the end or no progress.
	char buf[600];
	off_t off = 0;
	for (int round = 0; round < 64; round++) {
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {&iov, 1, off, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, nullptr};
		int eof = 0, ncookies = 0;
		u_long *cookies = nullptr;
		struct vop_readdir_args a = {};
		a.a_vp = &vn;
		a.a_uio = &uio;
		a.a_eofflag = &eof;
		a.a_ncookies = &ncookies;
		a.a_cookies = &cookies;
		int error = cd9660_vnodeops.vop_readdir(&a);
		if (error == 0) {
			// Every delivered entry lies inside what was delivered.
			size_t used = sizeof(buf) - (size_t)uio.uio_resid;
			int n = 0;
			for (size_t p = 0; p < used; n++) {
				auto *dp = (struct dirent *)(buf + p);
				if (dp->d_reclen < 12 || p + dp->d_reclen > used ||
				    dp->d_name[dp->d_namlen] != 0)
					abort();
				p += dp->d_reclen;
			}
			if (n != ncookies)
				abort();
			free(cookies);
		}
		if (error != 0 || eof || uio.uio_offset == off)
			break;
		off = uio.uio_offset;
	}
	return 0;
}
#endif

#ifdef CD9660_FUZZ_SCAN
// The mount's options, picked by the header: byte 0 bits 0-5 the flags
// nojoliet, brokenjoliet, norrip, gens, extatt, ssector present; byte 1
// the session start sector (0-3). The volume (2048-byte blocks) follows.
namespace {
uint8_t optbits, optsector;
const char *const flagnames[] = {"nojoliet", "brokenjoliet", "norrip", "gens", "extatt"};
struct vnode devvn;
struct cdev devcdev;
struct cdevsw devsw;
} // namespace

extern "C" {
struct mtx Giant;
struct sx topology_lock;
struct buf_ops *g_vfs_bufops;
int bootverbose;
uint32_t dev2udev(struct cdev *) { return 0x5a00; }
char *vfs_getopts(struct vfsoptlist *, const char *name, int *error)
{
	*error = 0;
	if (strcmp(name, "from") == 0)
		return const_cast<char *>("/dev/md0");
	*error = ENOENT;
	return nullptr;
}
int vfs_getopt(struct vfsoptlist *, const char *, void **, int *) { return ENOENT; }
int vfs_flagopt(struct vfsoptlist *, const char *name, int *w, int val)
{
	for (int i = 0; i < 5; i++)
		if (strcmp(name, flagnames[i]) == 0 && (optbits & (1 << i))) {
			if (w != nullptr)
				*w |= val;
			return 1;
		}
	if (w != nullptr)
		*w &= ~val;
	return 0;
}
int vfs_scanopt(struct vfsoptlist *, const char *name, const char *fmt, ...)
{
	if (strcmp(name, "ssector") != 0 || !(optbits & 0x20))
		return 0;
	va_list ap;
	va_start(ap, fmt);
	*va_arg(ap, u_int *) = optsector;
	va_end(ap);
	return 1;
}

// The rest of what the mount and unmount call; the old-style entry point
// and the registration are linked but never called.
#define UNUSED(decl)                                                           \
	decl { abort(); }
UNUSED(struct mntarg *mount_arg(struct mntarg *, const char *, const void *, int))
UNUSED(struct mntarg *mount_argb(struct mntarg *, int, const char *))
UNUSED(struct mntarg *mount_argsu(struct mntarg *, const char *, const void *, int))
UNUSED(struct mntarg *mount_argf(struct mntarg *, const char *, const char *, ...))
UNUSED(void free_mntarg(struct mntarg *))
UNUSED(int copyin(const void *, void *, size_t))
UNUSED(int vfs_modevent(void *, int, void *))
UNUSED(int vfs_export(struct mount *, struct export_args *))
UNUSED(int kernel_mount(struct mntarg *, int))
void module_register_init(const void *) {}
void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int) {}
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) {}
int _sx_xlock(struct sx *, int, const char *, int) { return 0; }
void _sx_xunlock(struct sx *, const char *, int) {}
int dev2unit(struct cdev *) { return 0; }
void kern_log(int, const char *, ...) {}
void NDFREE(struct nameidata *, const u_int) {}
int namei(struct nameidata *ndp)
{
	ndp->ni_vp = &devvn;
	return 0;
}
int vn_isdisk(struct vnode *, int *) { return 1; }
int vn_lock(struct vnode *, int, struct thread *) { return 0; }
int VOP_ACCESS_APV(struct vop_vector *, struct vop_access_args *) { return 0; }
int VOP_UNLOCK_APV(struct vop_vector *, struct vop_unlock_args *) { return 0; }
struct vnodeop_desc vop_access_desc, vop_unlock_desc;
int priv_check(struct thread *, int) { return 0; }
void vput(struct vnode *) {}
void vrele(struct vnode *) {}
void vref(struct vnode *) {}
int g_vfs_open(struct vnode *, struct g_consumer **cpp, const char *, int)
{
	static char token;
	*cpp = (struct g_consumer *)&token;
	return 0;
}
void g_vfs_close(struct g_consumer *, struct thread *) {}
void vfs_mountedfrom(struct mount *, const char *) {}
int vflush(struct mount *, int, int, struct thread *) { return 0; }
int cd9660_vget_internal(struct mount *, uint32_t, int, struct vnode **vpp, int,
			 struct iso_directory_record *)
{
	*vpp = nullptr;
	return EIO;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	optbits = data[0];
	optsector = data[1] & 3;
	vol = data + 2;
	vol_bsize = 1;
	vol_blocks = size - 2;
	devsw.d_flags = D_DISK;
	devcdev.si_devsw = &devsw;
	devvn.v_type = VCHR;
	devvn.v_rdev = &devcdev;
	// Giant is free and this thread the current one, so the mount's
	// give-up-Giant loops end.
	static struct thread td;
	__pcpu[0].pc_curthread = &td;
	Giant.mtx_lock = MTX_UNOWNED;
	struct mount mnt;
	memset(&mnt, 0, sizeof(mnt));
	mnt.mnt_flag = MF_RDONLY;
	mnt.mnt_vfc = &cd9660_vfsconf;
	int error = cd9660_vfsconf.vfc_vfsops->vfs_mount(&mnt, &td);
	if (error != 0) {
		if (mnt.mnt_data != nullptr)
			abort();
		return 0;
	}
	auto *imp = VFSTOCD9660(&mnt);
	if (imp->cdm_block_size < 512 || imp->cdm_block_size > 65536 ||
	    (imp->cdm_block_size & imp->cdm_block_mask) != 0 ||
	    (1 << imp->cdm_block_shift) != imp->cdm_block_size)
		abort();
	cd9660_vfsconf.vfc_vfsops->vfs_unmount(&mnt, MF_FORCE, &td);
	return 0;
}
#endif
