// The framework's vnode operations: visibility, listing order, lookup,
// attributes, and reads and writes through the client's callbacks.

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/dirent.h"
#include "sys/fcntl.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sx.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"

#include "fs/pseudofs/pseudofs.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define PFS_MAXREAD 131072
#define PFS_MAXLINK 1024
// Opens asking for a shared or an exclusive lock.
#define PFS_OPEN_LOCKS 0x30
#define PFS_DT_LNK 10

// A listing record.
struct pfs_dirent {
	uint32_t d_fileno;
	uint16_t d_reclen;
	uint8_t d_type;
	uint8_t d_namlen;
	char d_name[PFS_NAMELEN];
};
static_assert(sizeof(struct pfs_dirent) == 32);

namespace {

struct pfs_vdata *vdata(struct vnode *vp)
{
	return static_cast<struct pfs_vdata *>(vp->v_data);
}

// The process a vnode stands for, held; null for PFS_NO_PID. EIO when it
// is not visible.
int pfs_get_held(struct thread *td, struct pfs_vdata *pvd, struct proc **pp)
{
	*pp = nullptr;
	if (!pfs_visible(td, pvd->pvd_pn, pvd->pvd_pid, pp))
		return EIO;
	if (*pp != nullptr) {
		pfs_hold(*pp);
		PROC_UNLOCK(*pp);
	}
	return 0;
}

void pfs_put_held(struct proc *p)
{
	if (p != nullptr)
		pfs_rele(p);
}

uint32_t pfs_number(const struct pfs_node *pn, pid_t pid)
{
	if (pid != PFS_NO_PID && (pn->pn_flags & PFS_FLAG_PROCDEP))
		return pn->pn_fileno * PFS_NO_PID + (uint32_t)pid;
	return pn->pn_fileno;
}

void pfs_relock(struct vnode *vp, struct thread *td)
{
	while (vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td) != 0)
		;
}

// Decimal process ids of digits only, never above 99999.
bool pfs_parse_pid(const char *name, long len, pid_t *pid)
{
	if (len <= 0)
		return false;
	long v = 0;
	for (long i = 0; i < len; i++) {
		if (name[i] < '0' || name[i] > '9')
			return false;
		v = v * 10 + (name[i] - '0');
		if (v >= PFS_NO_PID)
			return false;
	}
	*pid = (pid_t)v;
	return true;
}

} // namespace

extern "C" {

void pfs_hold(struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_lock++;
	if (!(p->p_sflag & PS_INMEM))
		faultin(p);
}

void pfs_rele(struct proc *p)
{
	PROC_LOCK(p);
	p->p_lock--;
	if ((p->p_flag & P_WEXIT) && p->p_lock == 0)
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
}

int pfs_visible(struct thread *td, struct pfs_node *pn, pid_t pid, struct proc **p)
{
	if (p != nullptr)
		*p = nullptr;
	if (pn->pn_flags & PFS_FLAG_DISABLED)
		return 0;
	if (pid == PFS_NO_PID)
		return 1;
	struct proc *proc = pfind(pid);
	if (proc == nullptr)
		return 0;
	if ((proc->p_flag & P_WEXIT) || p_cansee(td, proc) != 0 ||
	    (pn->pn_vis != nullptr && !pn->pn_vis(td, proc, pn))) {
		PROC_UNLOCK(proc);
		return 0;
	}
	if (p != nullptr)
		*p = proc;
	else
		PROC_UNLOCK(proc);
	return 1;
}

// Steps *pn (and *p inside process directories) to the next visible
// entry of pd; -1 at the end. allproc_lock is held shared.
int pfs_iterate(struct thread *td, pid_t pid, struct pfs_node *pd, struct pfs_node **pn,
		struct proc **p)
{
	for (;;) {
		if (*pn == nullptr) {
			*pn = pd->pn_nodes;
			*p = nullptr;
		} else if ((*pn)->pn_type != PFS_NODE_PROCDIR) {
			*pn = (*pn)->pn_next;
			*p = nullptr;
		}
		if (*pn == nullptr)
			return -1;
		if ((*pn)->pn_type == PFS_NODE_PROCDIR) {
			*p = *p == nullptr ? LIST_FIRST(&allproc) : LIST_NEXT(*p, p_list);
			if (*p == nullptr) {
				// Out of processes: the next node, or the end.
				*pn = (*pn)->pn_next;
				if (*pn == nullptr)
					return -1;
				if ((*pn)->pn_type == PFS_NODE_PROCDIR)
					continue;
				if (pfs_visible(td, *pn, pid, nullptr))
					return 0;
				continue;
			}
			if (pfs_visible(td, *pn, (*p)->p_pid, nullptr))
				return 0;
			continue;
		}
		if (pfs_visible(td, *pn, pid, nullptr))
			return 0;
	}
}

static int pfs_access(struct vop_access_args *va)
{
	struct vattr vattr;
	int error = VOP_GETATTR(va->a_vp, &vattr, va->a_cred, va->a_td);
	if (error != 0)
		return error;
	return vaccess(va->a_vp->v_type, vattr.va_mode, vattr.va_uid, vattr.va_gid,
		       va->a_mode, va->a_cred, nullptr);
}

static int pfs_close(struct vop_close_args *va)
{
	struct vnode *vp = va->a_vp;
	struct pfs_vdata *pvd = vdata(vp);
	struct pfs_node *pn = pvd->pvd_pn;
	if (vrefcnt(vp) > 1 || pn->pn_close == nullptr)
		return 0;
	struct proc *proc = nullptr;
	if (pvd->pvd_pid != PFS_NO_PID) {
		proc = pfind(pvd->pvd_pid);
		if (proc == nullptr)
			return 0; // gone: nothing left to release
	}
	int error = pn->pn_close(va->a_td, proc, pn);
	if (proc != nullptr)
		PROC_UNLOCK(proc);
	return error;
}

static int pfs_getattr(struct vop_getattr_args *va)
{
	struct vnode *vp = va->a_vp;
	struct pfs_vdata *pvd = vdata(vp);
	struct pfs_node *pn = pvd->pvd_pn;
	struct vattr *vap = va->a_vap;
	struct proc *proc;

	if (!pfs_visible(curthread, pn, pvd->pvd_pid, &proc))
		return ENOENT;
	vattr_null(vap);
	vap->va_type = vp->v_type;
	vap->va_fileid = pn->pn_fileno;
	vap->va_flags = 0;
	vap->va_blocksize = 4096;
	vap->va_size = 0;
	vap->va_bytes = 0;
	vap->va_fsid = vp->v_mount->mnt_stat.f_fsid.val[0];
	vap->va_nlink = 1;
	struct timespec now;
	vfs_timestamp(&now);
	vap->va_atime.tv_sec = vap->va_mtime.tv_sec = vap->va_ctime.tv_sec =
	    (int32_t)now.tv_sec;
	vap->va_atime.tv_nsec = vap->va_mtime.tv_nsec = vap->va_ctime.tv_nsec =
	    (int32_t)now.tv_nsec;
	switch (pn->pn_type) {
	case PFS_NODE_ROOT:
	case PFS_NODE_DIR:
	case PFS_NODE_PROCDIR:
	// "." and ".." are found as their directories' own nodes.
	case PFS_NODE_THIS:
	case PFS_NODE_PARENT:
		vap->va_mode = 0555;
		break;
	case PFS_NODE_FILE:
	case PFS_NODE_SYMLINK:
		vap->va_mode = 0444;
		break;
	default:
		printf("shouldn't be here!\n");
		vap->va_mode = 0;
		break;
	}
	int error = 0;
	if (proc != nullptr) {
		vap->va_uid = proc->p_ucred->cr_ruid;
		vap->va_gid = proc->p_ucred->cr_rgid;
		if (pn->pn_attr != nullptr)
			error = pn->pn_attr(curthread, proc, pn, vap);
		PROC_UNLOCK(proc);
	} else {
		vap->va_uid = 0;
		vap->va_gid = 0;
	}
	return error;
}

static int pfs_getextattr(struct vop_getextattr_args *va)
{
	struct pfs_vdata *pvd = vdata(va->a_vp);
	struct pfs_node *pn = pvd->pvd_pn;
	struct proc *proc;
	int error = pfs_get_held(va->a_td, pvd, &proc);
	if (error != 0)
		return error;
	if (pn->pn_getextattr == nullptr)
		error = EOPNOTSUPP;
	else
		error = pn->pn_getextattr(va->a_td, proc, pn, va->a_attrnamespace, va->a_name,
					  va->a_uio, va->a_size, va->a_cred);
	pfs_put_held(proc);
	return error;
}

static int pfs_ioctl(struct vop_ioctl_args *va)
{
	struct vnode *vp = va->a_vp;
	struct pfs_vdata *pvd = vdata(vp);
	struct pfs_node *pn = pvd->pvd_pn;
	if (vp->v_type != VREG)
		return EINVAL;
	if (pn->pn_ioctl == nullptr)
		return ENOTTY;
	struct proc *proc;
	int error = pfs_get_held(va->a_td, pvd, &proc);
	if (error != 0)
		return error;
	error = pn->pn_ioctl(va->a_td, proc, pn, va->a_command, va->a_data);
	pfs_put_held(proc);
	return error;
}

// The directory's vnode stays locked; the result comes back locked.
static int pfs_lookup(struct vop_cachedlookup_args *va)
{
	struct vnode *vn = va->a_dvp;
	struct vnode **vpp = va->a_vpp;
	struct componentname *cnp = va->a_cnp;
	struct thread *td = cnp->cn_thread;

	if (vn->v_type != VDIR)
		return ENOTDIR;
	int error = VOP_ACCESS(vn, VEXEC, cnp->cn_cred, td);
	if (error != 0)
		return error;
	struct pfs_vdata *pvd = vdata(vn);
	struct pfs_node *pd = pvd->pvd_pn;
	pid_t pid = pvd->pvd_pid;

	if ((cnp->cn_flags & LASTCOMPONENT) &&
	    (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME))
		return EOPNOTSUPP;
	const char *pname = cnp->cn_nameptr;
	long namelen = cnp->cn_namelen;
	if (namelen >= PFS_NAMELEN)
		return ENOENT;
	if (!pfs_visible(td, pd, pid, nullptr))
		return ENOENT;

	if (namelen == 1 && pname[0] == '.') {
		vref(vn);
		*vpp = vn;
		return 0;
	}
	struct pfs_node *pn = nullptr;
	bool dotdot = namelen == 2 && pname[0] == '.' && pname[1] == '.';
	if (dotdot) {
		if (pd->pn_type == PFS_NODE_ROOT)
			return EIO;
		pn = pd->pn_parent;
		if (pd->pn_type == PFS_NODE_PROCDIR)
			pid = PFS_NO_PID;
	} else {
		struct pfs_node *procdir = nullptr;
		for (struct pfs_node *c = pd->pn_nodes; c != nullptr; c = c->pn_next) {
			if (c->pn_type == PFS_NODE_PROCDIR)
				procdir = c;
			else if ((long)strlen(c->pn_name) == namelen &&
				 memcmp(c->pn_name, pname, (size_t)namelen) == 0) {
				pn = c;
				break;
			}
		}
		if (pn == nullptr) {
			pid_t want;
			if (procdir == nullptr || !pfs_parse_pid(pname, namelen, &want))
				return ENOENT;
			pn = procdir;
			pid = want;
		}
		if (pn->pn_parent == nullptr)
			pn->pn_parent = pd;
	}
	if (pn == nullptr || !pfs_visible(td, pn, pid, nullptr))
		return ENOENT;
	if (dotdot)
		VOP_UNLOCK(vn, 0, td);
	error = pfs_vncache_alloc(vn->v_mount, vpp, pn, pid);
	if (dotdot)
		pfs_relock(vn, td);
	if (error != 0)
		return error;
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(vn, *vpp, cnp);
	return 0;
}

static int pfs_open(struct vop_open_args *va)
{
	struct pfs_vdata *pvd = vdata(va->a_vp);
	if (!pfs_visible(va->a_td, pvd->pvd_pn, pvd->pvd_pid, nullptr))
		return ENOENT;
	if (va->a_mode & PFS_OPEN_LOCKS)
		return EOPNOTSUPP;
	return 0;
}

// A buffered read or write: offset and count must be sane.
static int pfs_check_span(struct uio *uio)
{
	if (uio->uio_offset < 0 || uio->uio_offset >= ((off_t)1 << 32) || uio->uio_resid < 0)
		return EINVAL;
	if (uio->uio_offset + uio->uio_resid < uio->uio_offset)
		return EINVAL;
	return 0;
}

static int pfs_read_buffered(struct thread *td, struct proc *proc, struct pfs_node *pn,
			     struct uio *uio)
{
	int error = pfs_check_span(uio);
	if (error != 0)
		return error;
	off_t want = uio->uio_offset + uio->uio_resid;
	if (want > PFS_MAXREAD)
		return EIO;
	// One more byte for the terminating NUL, so a full request fits.
	struct sbuf *sb = sbuf_new(nullptr, nullptr, (int)want + 1, SBUF_FIXEDLEN);
	if (sb == nullptr)
		return EIO;
	error = pn->pn_func(td, proc, pn, sb, uio);
	if (error == 0) {
		sbuf_finish(sb);
		int len = sbuf_len(sb);
		if (len > uio->uio_offset)
			error = uiomove(sbuf_data(sb) + uio->uio_offset,
					len - (int)uio->uio_offset, uio);
	}
	sbuf_delete(sb);
	return error;
}

static int pfs_read(struct vop_read_args *va)
{
	struct vnode *vp = va->a_vp;
	struct pfs_vdata *pvd = vdata(vp);
	struct pfs_node *pn = pvd->pvd_pn;
	struct uio *uio = va->a_uio;

	if (vp->v_type != VREG)
		return EINVAL;
	if (!(pn->pn_flags & PFS_FLAG_READ))
		return EBADF;
	if (pn->pn_func == nullptr)
		return EIO;
	struct proc *proc;
	struct thread *td = curthread;
	int error = pfs_get_held(td, pvd, &proc);
	if (error != 0)
		return error;
	if (pn->pn_flags & PFS_FLAG_RAW_READ)
		error = pn->pn_func(td, proc, pn, nullptr, uio);
	else
		error = pfs_read_buffered(td, proc, pn, uio);
	pfs_put_held(proc);
	return error;
}

static int pfs_write(struct vop_write_args *va)
{
	struct vnode *vp = va->a_vp;
	struct pfs_vdata *pvd = vdata(vp);
	struct pfs_node *pn = pvd->pvd_pn;
	struct uio *uio = va->a_uio;

	if (vp->v_type != VREG)
		return EINVAL;
	if (!(pn->pn_flags & PFS_FLAG_WRITE))
		return EBADF;
	if (pn->pn_func == nullptr)
		return EIO;
	struct proc *proc;
	struct thread *td = curthread;
	int error = pfs_get_held(td, pvd, &proc);
	if (error != 0)
		return error;
	if (pn->pn_flags & PFS_FLAG_RAW_WRITE) {
		error = pn->pn_func(td, proc, pn, nullptr, uio);
	} else if (uio->uio_resid > PFS_MAXREAD) {
		// The whole write is copied into the kernel before the client
		// sees it: bounded like a read, so one write cannot make the
		// kernel hold any amount a user names.
		error = EIO;
	} else {
		struct sbuf sbstore;
		struct sbuf *sb = sbuf_uionew(&sbstore, uio, &error);
		if (sb != nullptr) {
			error = pn->pn_func(td, proc, pn, sb, uio);
			sbuf_delete(sb);
		}
	}
	pfs_put_held(proc);
	return error;
}

static int pfs_readdir_record(struct pfs_dirent *ent, struct pfs_node *pd, pid_t pid,
			      struct pfs_node *pn, struct proc *p)
{
	if (pn->pn_parent == nullptr)
		pn->pn_parent = pd;
	if (pn->pn_fileno == 0)
		pfs_fileno_alloc(pd->pn_info, pn);
	ent->d_reclen = sizeof(*ent);
	if (pn->pn_type == PFS_NODE_PROCDIR) {
		ent->d_fileno = pn->pn_fileno * PFS_NO_PID + (uint32_t)p->p_pid;
		ent->d_namlen = (uint8_t)snprintf(ent->d_name, PFS_NAMELEN, "%d", p->p_pid);
		ent->d_type = DT_DIR;
		return 0;
	}
	ent->d_fileno = pfs_number(pn, pid);
	ent->d_namlen = (uint8_t)strlcpy(ent->d_name, pn->pn_name, PFS_NAMELEN);
	switch (pn->pn_type) {
	case PFS_NODE_ROOT:
	case PFS_NODE_DIR:
	case PFS_NODE_THIS:
	case PFS_NODE_PARENT:
		ent->d_type = DT_DIR;
		break;
	case PFS_NODE_FILE:
		ent->d_type = DT_REG;
		break;
	case PFS_NODE_SYMLINK:
		ent->d_type = PFS_DT_LNK;
		break;
	default:
		panic("%s has unexpected node type: %d", pn->pn_name, pn->pn_type);
	}
	return 0;
}

static int pfs_readdir(struct vop_readdir_args *va)
{
	struct vnode *vp = va->a_vp;
	struct pfs_vdata *pvd = vdata(vp);
	struct pfs_node *pd = pvd->pvd_pn;
	pid_t pid = pvd->pvd_pid;
	struct uio *uio = va->a_uio;
	struct thread *td = curthread;

	if (vp->v_type != VDIR)
		return ENOTDIR;
	if (!pfs_visible(td, pd, pid, nullptr))
		return ENOENT;
	off_t offset = uio->uio_offset;
	int resid = uio->uio_resid;
	if (offset < 0 || offset % (off_t)sizeof(struct pfs_dirent) != 0 ||
	    (resid != 0 && resid < (int)sizeof(struct pfs_dirent)))
		return EINVAL;
	if (resid == 0)
		return 0;
	if (va->a_eofflag != nullptr)
		*va->a_eofflag = 0;

	struct pfs_node *pn = nullptr;
	struct proc *p = nullptr;
	sx_slock(&allproc_lock);
	for (off_t skip = offset / (off_t)sizeof(struct pfs_dirent); skip > 0; skip--)
		if (pfs_iterate(td, pid, pd, &pn, &p) == -1) {
			sx_sunlock(&allproc_lock);
			if (va->a_eofflag != nullptr)
				*va->a_eofflag = 1;
			return 0;
		}
	int room = resid - resid % (int)sizeof(struct pfs_dirent);
	auto buf = static_cast<struct pfs_dirent *>(malloc((size_t)room, M_TEMP, M_WAITOK | M_ZERO));
	int n = 0;
	bool end = false;
	while ((n + 1) * (int)sizeof(struct pfs_dirent) <= room) {
		if (pfs_iterate(td, pid, pd, &pn, &p) == -1) {
			end = true;
			break;
		}
		pfs_readdir_record(&buf[n++], pd, pid, pn, p);
	}
	sx_sunlock(&allproc_lock);
	int error = uiomove(buf, n * (int)sizeof(struct pfs_dirent), uio);
	free(buf, M_TEMP);
	if (end && va->a_eofflag != nullptr)
		*va->a_eofflag = 1;
	return error;
}

static int pfs_readlink(struct vop_readlink_args *va)
{
	struct vnode *vp = va->a_vp;
	struct pfs_vdata *pvd = vdata(vp);
	struct pfs_node *pn = pvd->pvd_pn;
	struct thread *td = curthread;

	if (vp->v_type != VLNK)
		return EINVAL;
	if (pn->pn_func == nullptr)
		return EIO;
	struct proc *proc = nullptr;
	if (pvd->pvd_pid != PFS_NO_PID) {
		proc = pfind(pvd->pvd_pid);
		if (proc == nullptr)
			return EIO;
		if (proc->p_flag & P_WEXIT) {
			PROC_UNLOCK(proc);
			return EIO;
		}
		pfs_hold(proc);
		PROC_UNLOCK(proc);
	}
	char *buf = static_cast<char *>(malloc(PFS_MAXLINK, M_TEMP, M_WAITOK));
	struct sbuf sbstore;
	struct sbuf *sb = sbuf_new(&sbstore, buf, PFS_MAXLINK, SBUF_FIXEDLEN);
	int error = pn->pn_func(td, proc, pn, sb, nullptr);
	pfs_put_held(proc);
	if (error == 0) {
		sbuf_finish(sb);
		error = uiomove(sbuf_data(sb), sbuf_len(sb), va->a_uio);
	}
	sbuf_delete(sb);
	free(buf, M_TEMP);
	return error;
}

static int pfs_reclaim(struct vop_reclaim_args *va)
{
	return pfs_vncache_free(va->a_vp);
}

// Rename releases its vnodes whatever it answers.
static int pfs_rename(struct vop_rename_args *va)
{
	if (va->a_tvp != nullptr)
		vput(va->a_tvp);
	if (va->a_tdvp == va->a_tvp)
		vrele(va->a_tdvp);
	else
		vput(va->a_tdvp);
	vrele(va->a_fdvp);
	vrele(va->a_fvp);
	return EOPNOTSUPP;
}

static int pfs_setattr(struct vop_setattr_args *)
{
	return EOPNOTSUPP;
}

struct vop_vector pfs_vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_lookup = vfs_cache_lookup,
	.vop_cachedlookup = pfs_lookup,
	.vop_create = [](struct vop_create_args *a) { return vop_eopnotsupp(&a->a_gen); },
	.vop_mknod = [](struct vop_mknod_args *a) { return vop_eopnotsupp(&a->a_gen); },
	.vop_open = pfs_open,
	.vop_close = pfs_close,
	.vop_access = pfs_access,
	.vop_getattr = pfs_getattr,
	.vop_setattr = pfs_setattr,
	.vop_read = pfs_read,
	.vop_write = pfs_write,
	.vop_ioctl = pfs_ioctl,
	.vop_remove = [](struct vop_remove_args *a) { return vop_eopnotsupp(&a->a_gen); },
	.vop_link = [](struct vop_link_args *a) { return vop_eopnotsupp(&a->a_gen); },
	.vop_rename = pfs_rename,
	.vop_mkdir = [](struct vop_mkdir_args *a) { return vop_eopnotsupp(&a->a_gen); },
	.vop_rmdir = [](struct vop_rmdir_args *a) { return vop_eopnotsupp(&a->a_gen); },
	.vop_symlink = [](struct vop_symlink_args *a) { return vop_eopnotsupp(&a->a_gen); },
	.vop_readdir = pfs_readdir,
	.vop_readlink = pfs_readlink,
	.vop_reclaim = pfs_reclaim,
	.vop_getextattr = pfs_getextattr,
};

} // extern "C"
