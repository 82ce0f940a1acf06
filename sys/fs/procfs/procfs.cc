// The file-system type "procfs": its node table, visibility and modes,
// and the simple files (curproc, file, cmdline, etype, rlimit, note).

#include "sys/types.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sbuf.h"
#include "sys/sysent.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#include "fs/procfs/procfs.h"

namespace {

// Builds a tree of per-process nodes and plugs it into the kernel as a mountable file system on
// top of pseudofs. Loading the module hands over the vfsconf record, whose operations pass
// procfs_info to the pseudofs routines; initialization then creates the nodes. On access, a node's
// visibility callback decides whether the process shows it, its attribute callback sets mode and
// owner, and its fill handler produces text in an sbuf or, for raw nodes, works on the uio
// directly. Handlers that read process fields which may change take the process lock and hold a
// reference before dropping it.
int procfs_init(struct pfs_info *pi, struct vfsconf *);
int procfs_uninit(struct pfs_info *, struct vfsconf *)
{
	return 0;
}

} // namespace

extern "C" {

struct pfs_info procfs_info = {"procfs", procfs_init, procfs_uninit, nullptr, {}, nullptr, nullptr};

// Indexed by resource number, so the order must follow the RLIMIT_ constants; a limit added
// without a name here would leave a null pointer for the "%s" in procfs_doprocrlimit.
const char *const rlimit_ident[RLIM_NLIMITS] = {
    "cpu", "fsize", "data", "stack", "core", "rss", "memlock",
    "nproc", "nofile", "sbsize", "vmem", "tarno_rq", "tarno_sq",
};

int procfs_notsystem(struct thread *, struct proc *p, struct pfs_node *)
{
	return !(p->p_flag & P_SYSTEM);
}

// Nonzero means visible, whereas p_candebug returns 0 for permission, hence the comparison.
int procfs_candebug(struct thread *td, struct proc *p, struct pfs_node *)
{
	return !(p->p_flag & P_SYSTEM) && p_candebug(td, p) == 0;
}

// Names outside the table, such as the process directory itself, keep the mode already in vap.
int procfs_attr(struct thread *, struct proc *p, struct pfs_node *pn, struct vattr *vap)
{
	static const struct {
		const char *name;
		u_short mode;
	} modes[] = {
	    {"ctl", 0200}, {"note", 0200}, {"notepg", 0200},  {"mem", 0600},
	    {"regs", 0600}, {"dbregs", 0600}, {"fpregs", 0600},
	};
	for (const auto &m : modes)
		if (strcmp(pn->pn_name, m.name) == 0)
			vap->va_mode = m.mode;
	// Must follow the table lookup so that it overrides it: for a process that changed
	// credentials, "regs" goes from 0600 to 0, while the directory keeps its mode.
	if ((p->p_flag & P_SUGID) && pn->pn_type != PFS_NODE_PROCDIR)
		vap->va_mode = 0;
	vap->va_uid = p->p_ucred->cr_uid;
	vap->va_gid = p->p_ucred->cr_groups[0];
	return 0;
}

PROCFS_FILL(procfs_docurproc)
{
	(void)p, (void)pn, (void)uio;
	// The link target is the pid of the calling thread's process; p is not consulted.
	sbuf_printf(sb, "%ld", (long)td->td_proc->p_pid);
	return 0;
}

PROCFS_FILL(procfs_doprocfile)
{
	(void)pn, (void)uio;
	char *fullpath = nullptr, *freepath = nullptr;
	struct vnode *textvp = p->p_textvp;
	// Stays ENOENT when the process has no text vnode, so the link then reads "unknown" instead of
	// failing.
	int error = ENOENT;
	if (textvp != nullptr) {
		// The hold keeps the vnode from being recycled while vn_lock sleeps, and is dropped only
		// after the unlock.
		vhold(textvp);
		vn_lock(textvp, LK_EXCLUSIVE | LK_RETRY, td);
		error = vn_fullpath(td, textvp, &fullpath, &freepath);
		VOP_UNLOCK(textvp, 0, td);
		vdrop(textvp);
	}
	sbuf_printf(sb, "%s", error == 0 ? fullpath : "unknown");
	// fullpath points into this buffer, so it can be freed only after the print.
	if (freepath != nullptr)
		free(freepath, M_TEMP);
	return 0;
}

PROCFS_FILL(procfs_doproctype)
{
	(void)td, (void)pn, (void)uio;
	const char *name = p->p_sysent != nullptr ? p->p_sysent->sv_name : nullptr;
	sbuf_printf(sb, "%s\n", name != nullptr ? name : "Not Available");
	return 0;
}

PROCFS_FILL(procfs_doprocrlimit)
{
	(void)td, (void)pn, (void)uio;
	PROC_LOCK(p);
	// The reference taken under the lock keeps the limits alive while they are formatted unlocked;
	// lim_free gives it back.
	struct plimit *limp = lim_hold(p->p_limit);
	PROC_UNLOCK(p);
	for (int i = 0; i < RLIM_NLIMITS; i++) {
		sbuf_printf(sb, "%s ", rlimit_ident[i]);
		const struct rlimit *rl = &limp->pl_rlimit[i];
		// Infinity is printed as -1 rather than as a huge number: a soft limit of 1024 with no
		// hard limit gives "nofile 1024 -1".
		if (rl->rlim_cur == RLIM_INFINITY)
			sbuf_printf(sb, "-1 ");
		else
			sbuf_printf(sb, "%llu ", (unsigned long long)rl->rlim_cur);
		if (rl->rlim_max == RLIM_INFINITY)
			sbuf_printf(sb, "-1\n");
		else
			sbuf_printf(sb, "%llu\n", (unsigned long long)rl->rlim_max);
	}
	lim_free(limp);
	return 0;
}

// Notes are not delivered through procfs.
PROCFS_FILL(procfs_doprocnote)
{
	(void)td, (void)p, (void)pn, (void)uio;
	if (sb != nullptr) {
		sbuf_trim(sb);
		sbuf_finish(sb);
	}
	return EOPNOTSUPP;
}

} // extern "C"

namespace {

#define PROCFS_MAXARGV 262144

// The caller's own argument vector, read from its argument-strings
// record in user memory.
int procfs_own_argv(struct proc *p, struct sbuf *sb)
{
	struct ps_strings pss;
	int error = copyin((const void *)p->p_sysent->sv_psstrings, &pss, sizeof(pss));
	if (error != 0)
		return error;
	// Bounds the loop, since the count comes from memory the process can write.
	if (pss.ps_nargvstr < 0 || pss.ps_nargvstr > PROCFS_MAXARGV)
		return E2BIG;
	char arg[256];
	for (uint32_t i = 0; i < (uint32_t)pss.ps_nargvstr; i++) {
		uint32_t ptr;
		// Vector entries are 4-byte user pointers, so entry 3 is read at ps_argvstr + 12.
		error = copyin((const void *)(uintptr_t)(pss.ps_argvstr + i * 4), &ptr, sizeof(ptr));
		if (error != 0)
			return error;
		// A long argument arrives in pieces: copyinstr stops at the size.
		for (uint32_t at = ptr;;) {
			size_t done = 0;
			error = copyinstr((const void *)(uintptr_t)at, arg, sizeof(arg), &done);
			if (error == 0) {
				// done includes the terminating NUL, which therefore separates the arguments in
				// the output.
				sbuf_bcat(sb, arg, done);
				break;
			}
			if (error != ENAMETOOLONG)
				return error;
			// The full buffer holds no NUL yet. A 300-character argument gives 256 bytes here,
			// then 45 with its NUL on the next pass.
			sbuf_bcat(sb, arg, sizeof(arg));
			at += sizeof(arg);
		}
	}
	return 0;
}

} // namespace

// Prefers the saved arguments, falls back to the command name for another process, and reads user
// memory for the caller's own. Each path releases the process lock itself.
extern "C" PROCFS_FILL(procfs_doproccmdline)
{
	(void)pn, (void)uio;
	PROC_LOCK(p);
	struct pargs *pa = p->p_args;
	if (pa != nullptr && p_cansee(td, p) == 0) {
		// Taken before the unlock, so the arguments survive if the process replaces them during
		// the copy.
		pargs_hold(pa);
		PROC_UNLOCK(p);
		sbuf_bcpy(sb, pa->ar_args, pa->ar_length);
		pargs_drop(pa);
		return 0;
	}
	if (p != td->td_proc) {
		sbuf_printf(sb, "%.*s", MAXCOMLEN, p->p_comm);
		PROC_UNLOCK(p);
		return 0;
	}
	// copyin may fault and sleep, so the process mutex cannot be held across the call.
	PROC_UNLOCK(p);
	return procfs_own_argv(p, sb);
}

namespace {

int procfs_init(struct pfs_info *pi, struct vfsconf *)
{
	struct pfs_node *root = pi->pi_root;
	const int raw = PFS_FLAG_READ | PFS_FLAG_WRITE | PFS_FLAG_RAW;
	pfs_create_link(root, "curproc", procfs_docurproc, nullptr, nullptr, 0);
	struct pfs_node *dir = pfs_create_dir(root, "pid", procfs_attr, nullptr, PFS_FLAG_PROCDEP);
	// Checked because the calls below need it as their parent.
	if (dir == nullptr)
		return ENOMEM;
	pfs_create_file(dir, "cmdline", procfs_doproccmdline, nullptr, nullptr, PFS_FLAG_READ);
	// Has no visibility callback; procfs_control and the signal path in procfs_doprocctl check the
	// caller's rights instead.
	pfs_create_file(dir, "ctl", procfs_doprocctl, procfs_attr, nullptr, PFS_FLAG_WRITE);
	pfs_create_file(dir, "dbregs", procfs_doprocdbregs, procfs_attr, procfs_candebug, raw);
	pfs_create_file(dir, "etype", procfs_doproctype, nullptr, nullptr, PFS_FLAG_READ);
	pfs_create_file(dir, "fpregs", procfs_doprocfpregs, procfs_attr, procfs_candebug, raw);
	pfs_create_file(dir, "map", procfs_doprocmap, nullptr, procfs_notsystem, PFS_FLAG_READ);
	struct pfs_node *mem =
	    pfs_create_file(dir, "mem", procfs_doprocmem, procfs_attr, procfs_candebug, raw);
	// Checked because its fields are set next; these hooks give "mem" its stop-event ioctls and
	// the cleanup on close.
	if (mem == nullptr)
		return ENOMEM;
	mem->pn_ioctl = procfs_ioctl;
	mem->pn_close = procfs_close;
	pfs_create_file(dir, "note", procfs_doprocnote, procfs_attr, procfs_candebug,
			PFS_FLAG_WRITE);
	pfs_create_file(dir, "notepg", procfs_doprocnote, procfs_attr, procfs_candebug,
			PFS_FLAG_WRITE);
	pfs_create_file(dir, "regs", procfs_doprocregs, procfs_attr, procfs_candebug, raw);
	pfs_create_file(dir, "rlimit", procfs_doprocrlimit, nullptr, nullptr, PFS_FLAG_READ);
	pfs_create_file(dir, "status", procfs_doprocstatus, nullptr, nullptr, PFS_FLAG_READ);
	pfs_create_link(dir, "file", procfs_doprocfile, nullptr, procfs_notsystem, 0);
	return 0;
}

} // namespace

extern "C" {

// The VFS operation carries no pfs_info argument, so this and the two wrappers below supply
// procfs_info.
static int _procfs_mount(struct mount *mp, struct thread *td)
{
	return pfs_mount(&procfs_info, mp, td);
}

static int _procfs_init(struct vfsconf *vfc)
{
	return pfs_init(&procfs_info, vfc);
}

static int _procfs_uninit(struct vfsconf *vfc)
{
	return pfs_uninit(&procfs_info, vfc);
}

static struct vfsops procfs_vfsops = {
    .vfs_mount = _procfs_mount,
    .vfs_cmount = nullptr,
    .vfs_unmount = pfs_unmount,
    .vfs_root = pfs_root,
    .vfs_quotactl = nullptr,
    .vfs_statfs = pfs_statfs,
    .vfs_sync = nullptr,
    .vfs_vget = nullptr,
    .vfs_fhtovp = nullptr,
    .vfs_checkexp = nullptr,
    .vfs_vptofh = nullptr,
    .vfs_init = _procfs_init,
    .vfs_uninit = _procfs_uninit,
    .vfs_extattrctl = nullptr,
    .vfs_sysctl = nullptr,
};

struct vfsconf procfs_vfsconf = {VFS_VERSION, "procfs", &procfs_vfsops, -1, 0,
				 0x80000, nullptr, {}};

} // extern "C"

static moduledata_t procfs_mod = {"procfs", (modeventhand_t)vfs_modevent, &procfs_vfsconf};
DECLARE_MODULE(procfs, procfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
// The interface versions "procfs" and "pseudofs" 1 are declared with the
// kernel file's own.
MODULE_DEPEND(procfs, pseudofs, 1, 1, 1);
