// Program execution: execve copies the path, arguments and environment
// into a buffer of the exec submap, finds and checks the file, offers it to
// each image activator, lays out the new stack, changes credentials for
// set-id files and starts the new image.

#include "sys/imgact.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "sys/sf_buf.h"


static inline int32_t pages_of(u_long bytes) { return (int32_t)((bytes + PAGE_SIZE - 1) / PAGE_SIZE); }

// Process bits this file changes.
#define PM_SHAREDPAGE2 0x40
#define AFORK 0x1           // accounting: forked, not executed

typedef void (*process_exec_fn)(void *arg, struct proc *p);
EVENTHANDLER_DECLARE(process_exec, process_exec_fn);
EVENTHANDLER_DECLARE(process_exec1, process_exec_fn);

extern "C" {
// Services whose owners arrive separately; each is skipped while absent.
void stopevent(struct proc *p, u_int event, u_int val);
void shmexit(struct vmspace *vm) __attribute__((weak));

u_long ps_arg_cache_limit = 256;
const struct execsw **execsw;
}

SYSCTL_ULONG(_kern, OID_AUTO, ps_arg_cache_limit, CTLFLAG_RW, &ps_arg_cache_limit,
	     0, "");

static int sysctl_kern_ps_strings(SYSCTL_HANDLER_ARGS)
{
	struct proc *p = curthread->td_proc;
	u_long val = p->p_sysent->sv_psstrings;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_kern, KERN_PS_STRINGS, ps_strings, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_ps_strings, "LU", "");

static int sysctl_kern_usrstack(SYSCTL_HANDLER_ARGS)
{
	struct proc *p = curthread->td_proc;
	u_long val = p->p_sysent->sv_usrstack;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_kern, KERN_USRSTACK, usrstack, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_usrstack, "LU", "");

static int sysctl_kern_stackprot(SYSCTL_HANDLER_ARGS)
{
	struct proc *p = curthread->td_proc;
	int val = p->p_sysent->sv_stackprot;
	return sysctl_handle_int(oidp, &val, 0, req);
}
SYSCTL_PROC(_kern, OID_AUTO, stackprot, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_stackprot, "I", "");

// ---- Arguments ---------------------------------------------------------

// Copies one vector of user string pointers to the end of the buffer.
static int copyin_strings(struct image_args *args, char **vec, int *count)
{
	for (;;) {
		long word = fuword(vec++);
		if (word == -1)
			return EFAULT;
		if (word == 0)
			return 0;
		size_t length;
		int error = copyinstr((void *)word, args->endp, (size_t)args->stringspace,
				      &length);
		if (error != 0)
			return error == ENAMETOOLONG ? E2BIG : error;
		args->endp += length;
		args->stringspace -= (int)length;
		(*count)++;
	}
}

extern "C" int exec_copyin_args(struct image_args *args, const char *fname,
				enum uio_seg segflg, char **argv, char **envv)
{
	bzero(args, sizeof(*args));
	if (argv == nullptr)
		return EFAULT;
	args->buf = (char *)kmem_alloc_wait(exec_map, EXEC_ARGBUF_SIZE);
	if (args->buf == nullptr)
		return ENOMEM;
	args->begin_argv = args->buf;
	args->endp = args->begin_argv;
	args->stringspace = ARG_MAX;
	args->fname = args->buf + EXEC_FNAME_OFF;

	size_t length;
	int error = segflg == UIO_SYSSPACE
			    ? copystr(fname, args->fname, MAXPATHLEN, &length)
			    : copyinstr(fname, args->fname, MAXPATHLEN, &length);
	if (error != 0)
		return error;
	error = copyin_strings(args, argv, &args->argc);
	if (error != 0)
		return error;
	args->begin_envv = args->endp;
	if (envv != nullptr)
		error = copyin_strings(args, envv, &args->envc);
	return error;
}

extern "C" void exec_free_args(struct image_args *args)
{
	if (args->buf != nullptr) {
		kmem_free_wakeup(exec_map, (vm_offset_t)args->buf, EXEC_ARGBUF_SIZE);
		args->buf = nullptr;
	}
}

// ---- The executable ----------------------------------------------------

extern "C" int exec_check_permissions(struct image_params *imgp)
{
	struct vnode *vp = imgp->vp;
	struct vattr *attr = imgp->attr;
	struct thread *td = curthread;

	int error = VOP_GETATTR(vp, attr, td->td_ucred, td);
	if (error != 0)
		return error;
	if ((vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_NOEXEC)) ||
	    (attr->va_mode & 0111) == 0 || attr->va_type != VREG)
		return EACCES;
	if (attr->va_size == 0)
		return ENOEXEC;
	error = VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
	if (error != 0)
		return error;
	if (vp->v_writecount != 0)
		return ETXTBSY;
	return VOP_OPEN(vp, FREAD, td->td_ucred, td, -1);
}

// The first page of the image, held in the file's VM object and mapped
// into the kernel: the activators look at its headers. Not yet valid, it
// is read with up to 15 pages after it, which the run-time linker reads
// next.
static constexpr int FIRST_PAGEIN = 16;

// The pages after the first that can go in one pager request: up to the
// first one resident and valid or busy, or one that cannot be allocated.
static int first_pagein_run(vm_object_t object, vm_page_t *ma)
{
	int n = object->size < (vm_pindex_t)FIRST_PAGEIN ? (int)object->size : FIRST_PAGEIN;
	int i;
	for (i = 1; i < n; i++) {
		vm_page_t m = vm_page_lookup(object, (vm_pindex_t)i);
		if (m != nullptr) {
			if (m->valid != 0 || (m->flags & PG_BUSY) || m->busy)
				break;
			mtx_lock(&vm_page_queue_mtx);
			vm_page_busy(m);
			mtx_unlock(&vm_page_queue_mtx);
		} else {
			m = vm_page_alloc(object, (vm_pindex_t)i, VM_ALLOC_NORMAL);
			if (m == nullptr)
				break;
		}
		ma[i] = m;
	}
	return i;
}

extern "C" int exec_map_first_page(struct image_params *imgp)
{
	if (imgp->firstpage != nullptr)
		exec_unmap_first_page(imgp);
	vm_object_t object = imgp->vp->v_object;
	if (object == nullptr)
		return EACCES;
	VM_OBJECT_LOCK(object);
	vm_page_t ma[FIRST_PAGEIN];
	ma[0] = vm_page_grab(object, 0, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	if (ma[0]->valid != VM_PAGE_BITS_ALL) {
		int n = first_pagein_run(object, ma);
		int rv = vm_pager_get_pages(object, ma, n, 0);
		ma[0] = vm_page_lookup(object, 0);
		if (rv != PAGER_OK || ma[0] == nullptr || ma[0]->valid == 0) {
			if (ma[0] != nullptr) {
				mtx_lock(&vm_page_queue_mtx);
				pmap_remove_all(ma[0]);
				vm_page_free(ma[0]);
				mtx_unlock(&vm_page_queue_mtx);
			}
			VM_OBJECT_UNLOCK(object);
			return EIO;
		}
	}
	mtx_lock(&vm_page_queue_mtx);
	vm_page_hold(ma[0]);
	vm_page_wakeup(ma[0]);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(object);
	struct sf_buf *sf = sf_buf_alloc(ma[0], 0);
	imgp->firstpage = sf;
	imgp->image_header = (const char *)sf_buf_kva(sf);
	return 0;
}

extern "C" void exec_unmap_first_page(struct image_params *imgp)
{
	if (imgp->firstpage != nullptr) {
		auto *sf = (struct sf_buf *)imgp->firstpage;
		vm_page_t m = sf->m;
		sf_buf_free(sf);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_unhold(m);
		mtx_unlock(&vm_page_queue_mtx);
		imgp->firstpage = nullptr;
		imgp->image_header = nullptr;
	}
}

// ---- The new address space ---------------------------------------------

extern "C" int exec_new_vmspace(struct image_params *imgp, struct sysentvec *sv)
{
	struct proc *p = imgp->proc;
	struct vmspace *vmspace = p->p_vmspace;

	imgp->vmspace_destroyed = 1;
	EVENTHANDLER_INVOKE(process_exec, p);
	if (sv->sv_fixlimit != nullptr)
		sv->sv_fixlimit(nullptr, -1);

	vm_map_t map = &vmspace->map;
	if (vmspace->refs == 1 && vm_map_min(map) == sv->sv_minuser &&
	    vm_map_max(map) == sv->sv_maxuser) {
		if (shmexit != nullptr)
			shmexit(vmspace);
		vm_map_remove(map, vm_map_min(map), vm_map_max(map));
		// And what no entry covers: the shared page is the new
		// program's only when it asks.
		pmap_remove(vm_map_pmap(map), vm_map_min(map), vm_map_max(map));
	} else {
		vmspace_exec(p, sv->sv_minuser, sv->sv_maxuser);
		vmspace = p->p_vmspace;
		map = &vmspace->map;
	}
	PROC_LOCK(p);
	p->p_mflag &= ~(PM_SHAREDPAGE | PM_SHAREDPAGE2);
	PROC_UNLOCK(p);

	vm_offset_t stack_addr = sv->sv_usrstack - maxssiz;
	int error = vm_map_stack(map, stack_addr, (vm_size_t)maxssiz,
				 (vm_prot_t)sv->sv_stackprot, VM_PROT_ALL,
				 MI_STACK_GROWS_DOWN);
	if (error != 0)
		return error;
	vmspace->stack = pages_of(sgrowsiz);
	vmspace->stack_bottom = stack_addr;
	vmspace->extra_resident = 0;
	return 0;
}

// ---- The stack image ---------------------------------------------------

extern "C" register_t *exec_copyout_strings(struct image_params *imgp)
{
	struct image_args *args = imgp->args;
	struct sysentvec *sv = imgp->proc->p_sysent;
	auto *arginfo = (struct ps_strings *)sv->sv_psstrings;
	int szsigcode = sv->sv_szsigcode != nullptr ? *sv->sv_szsigcode : 0;

	if (szsigcode != 0)
		copyout(sv->sv_sigcode, (char *)arginfo - szsigcode, (size_t)szsigcode);
	int used = ARG_MAX - args->stringspace;
	char *destp = (char *)arginfo - szsigcode - PAGE_SIZE - ((used + 3) & ~3);

	int aux = 0;
	if (imgp->auxargs != nullptr)
		aux = imgp->auxarg_size != 0 ? (int)imgp->auxarg_size
					     : EXEC_AUXARGS_DEFAULT;
	auto *vectp = (char **)(destp - (args->argc + args->envc + 2 + aux) *
					       (int)sizeof(char *));
	register_t *stack_base = (register_t *)vectp;

	copyout(args->begin_argv, destp, (size_t)used);

	char *stringp = args->begin_argv;
	int argc = args->argc, envc = args->envc;
	suword(&arginfo->ps_argvstr, (long)vectp);
	suword(&arginfo->ps_nargvstr, argc);
	for (; argc > 0; --argc) {
		suword(vectp++, (long)destp);
		while (*stringp++ != 0)
			destp++;
		destp++;
	}
	suword(vectp++, 0);
	suword(&arginfo->ps_envstr, (long)vectp);
	suword(&arginfo->ps_nenvstr, envc);
	for (; envc > 0; --envc) {
		suword(vectp++, (long)destp);
		while (*stringp++ != 0)
			destp++;
		destp++;
	}
	suword(vectp, 0);
	return stack_base;
}

// ---- Activators --------------------------------------------------------

extern "C" int exec_register(const struct execsw *execsw_arg)
{
	int count = 2; // the new entry and the null
	if (execsw != nullptr)
		for (const struct execsw **es = execsw; *es != nullptr; es++)
			count++;
	auto **newexecsw = (const struct execsw **)malloc(
	    (size_t)count * sizeof(const struct execsw *), M_TEMP, M_WAITOK);
	if (newexecsw == nullptr)
		return ENOMEM;
	const struct execsw **xs = newexecsw;
	if (execsw != nullptr)
		for (const struct execsw **es = execsw; *es != nullptr; es++)
			*xs++ = *es;
	*xs++ = execsw_arg;
	*xs = nullptr;
	if (execsw != nullptr)
		free(execsw, M_TEMP);
	execsw = newexecsw;
	return 0;
}

extern "C" int exec_unregister(const struct execsw *execsw_arg)
{
	if (execsw == nullptr)
		panic("unregister with no handlers left?\n");
	int count = 1;
	bool found = false;
	for (const struct execsw **es = execsw; *es != nullptr; es++) {
		if (*es == execsw_arg)
			found = true;
		count++;
	}
	if (!found)
		return ENOENT;
	auto **newexecsw = (const struct execsw **)malloc(
	    (size_t)count * sizeof(const struct execsw *), M_TEMP, M_WAITOK);
	if (newexecsw == nullptr)
		return ENOMEM;
	const struct execsw **xs = newexecsw;
	for (const struct execsw **es = execsw; *es != nullptr; es++)
		if (*es != execsw_arg)
			*xs++ = *es;
	*xs = nullptr;
	free(execsw, M_TEMP);
	execsw = newexecsw;
	return 0;
}

// ---- The exec proper ---------------------------------------------------

// What changes hands between the old image and the new one past the
// point of no return, and what is left to release afterwards.
struct exec_swap {
	struct ucred *newcred = nullptr, *oldcred = nullptr;
	struct uidinfo *euip = nullptr;
	struct pargs *oldargs = nullptr, *newargs = nullptr;
	struct sigacts *oldsigacts = nullptr, *newsigacts = nullptr;
	struct vnode *textvp = nullptr;
};

// Offers the image to the ABI's own activator, then to each registered
// one, until one takes it (0) or refuses it with an error; one nobody
// knows is ENOEXEC, its text flag put back as it was.
static int exec_activate(struct proc *p, struct image_params *imgp, bool textset)
{
	int error = -1;

	if (p->p_sysent->sv_imgact_try != nullptr)
		error = p->p_sysent->sv_imgact_try(imgp);
	for (int i = 0; error == -1 && execsw != nullptr && execsw[i] != nullptr; ++i) {
		if (execsw[i]->ex_imgact == nullptr ||
		    execsw[i]->ex_imgact == p->p_sysent->sv_imgact_try)
			continue;
		error = (*execsw[i]->ex_imgact)(imgp);
	}
	if (error == -1) {
		if (!textset)
			imgp->vp->v_vflag &= ~VV_TEXT;
		error = ENOEXEC;
	}
	return error;
}

// A script: lets go of the script's page, vnode and object, and sets the
// lookup up again for its interpreter.
static void exec_to_interpreter(struct thread *td, struct image_params *imgp,
				struct nameidata *nd, bool *vfslocked)
{
	exec_unmap_first_page(imgp);
	imgp->vp->v_vflag &= ~VV_TEXT;
	NDFREE(nd, NDFREE_ONLY_PATHBUF);
	vput(imgp->vp);
	if (imgp->object != nullptr)
		vm_object_deallocate(imgp->object);
	imgp->object = nullptr;
	if (*vfslocked)
		mtx_unlock(&Giant);
	*vfslocked = false;
	NDINIT(nd, NAMEI_LOOKUP, LOCKRESULT | FOLLOWLINK | KEEPNAME | CALLERMPSAFE,
	       UIO_SYSSPACE, imgp->interpreter_name, td);
}

// The new stack: strings, vectors and the argument count, as the ABI
// lays them out.
static register_t *exec_build_stack(struct sysentvec *sv, struct image_params *imgp)
{
	register_t *stack_base = sv->sv_copyout_strings != nullptr
					 ? sv->sv_copyout_strings(imgp)
					 : exec_copyout_strings(imgp);
	if (sv->sv_fixup != nullptr) {
		(*sv->sv_fixup)(&stack_base, imgp);
	} else {
		stack_base--;
		suword(stack_base, imgp->args->argc);
	}
	return stack_base;
}

// What can be had before the process is locked: an unshared descriptor
// table with the close-on-exec ones closed, a spare credential, the
// owner's accounting record, the argument cache and the text reference.
static void exec_prepare_swap(struct thread *td, struct image_params *imgp,
			      struct exec_swap *xs)
{
	struct proc *p = td->td_proc;

	fdunshare(p, td);
	xs->newcred = crget();
	xs->euip = uifind(imgp->attr->va_uid);

	int i = (int)(imgp->args->begin_envv - imgp->args->begin_argv);
	if (ps_arg_cache_limit >= (u_long)i + sizeof(struct pargs)) {
		xs->newargs = pargs_alloc(i);
		bcopy(imgp->args->begin_argv, xs->newargs->ar_args, (size_t)i);
	}

	fdcloseexec(td);
	vref(imgp->vp);
}

// Signal actions of its own, caught signals back to their defaults, the
// new command name, and a vfork parent let go. Called and left with the
// process locked.
static void exec_reset_signals(struct proc *p, struct nameidata *nd,
			       struct exec_swap *xs)
{
	if (sigacts_shared(p->p_sigacts)) {
		xs->oldsigacts = p->p_sigacts;
		PROC_UNLOCK(p);
		xs->newsigacts = sigacts_alloc();
		sigacts_copy(xs->newsigacts, xs->oldsigacts);
		PROC_LOCK(p);
		p->p_sigacts = xs->newsigacts;
	}
	stopprofclock(p);
	execsigs(p);
	// A handler left by longjmp must not keep the depth raised.
	p->p_sigdepth = 0;

	// The command name: the last component of the name looked up.
	const char *name = nd->ni_cnd.cn_nameptr;
	size_t len = (size_t)nd->ni_cnd.cn_namelen;
	if (len > MAXCOMLEN)
		len = MAXCOMLEN;
	bcopy(name, p->p_comm, len);
	p->p_comm[len] = 0;

	EVENTHANDLER_INVOKE(process_exec1, p);

	p->p_flag |= P_EXEC;
	if (p->p_pptr != nullptr && (p->p_flag & P_PPWAIT)) {
		p->p_flag &= ~P_PPWAIT;
		wakeup(p->p_pptr);
	}
}

// Set-user and set-group ids take effect unless the file system forbids
// them or the process is traced; the saved ids follow the effective ones.
// Called with the process locked; on failure (the standard descriptors
// could not be made safe) it is left unlocked and the text reference
// dropped.
static int exec_set_credentials(struct thread *td, struct image_params *imgp,
				struct exec_swap *xs)
{
	struct proc *p = td->td_proc;
	struct vattr *attr = imgp->attr;
	struct ucred *oldcred = xs->oldcred = p->p_ucred, *newcred = xs->newcred;
	bool suid = (attr->va_mode & 04000) != 0, sgid = (attr->va_mode & 02000) != 0;
	bool credential_changing;
	int error;

	if ((imgp->vp->v_mount != nullptr &&
	     (imgp->vp->v_mount->mnt_flag & MF_NOSUID)) ||
	    (p->p_flag & P_TRACED))
		suid = sgid = false;
	credential_changing = (suid && oldcred->cr_uid != attr->va_uid) ||
			      (sgid && oldcred->cr_groups[0] != attr->va_gid);
	if (credential_changing) {
		setsugid(p);
		PROC_UNLOCK(p);
		setugidsafety(td);
		error = fdcheckstd(td);
		if (error != 0) {
			vrele(imgp->vp); // the text reference never taken up
			return error;
		}
		PROC_LOCK(p);
		crcopy(newcred, oldcred);
		if (suid)
			change_euid(newcred, xs->euip);
		if (sgid)
			change_egid(newcred, attr->va_gid);
		change_svuid(newcred, newcred->cr_uid);
		change_svgid(newcred, newcred->cr_groups[0]);
		p->p_ucred = newcred;
		xs->newcred = nullptr;
	} else {
		if (oldcred->cr_uid == oldcred->cr_ruid &&
		    oldcred->cr_groups[0] == oldcred->cr_rgid)
			p->p_flag &= ~P_SUGID;
		if (oldcred->cr_svuid != oldcred->cr_uid ||
		    oldcred->cr_svgid != oldcred->cr_groups[0]) {
			crcopy(newcred, oldcred);
			change_svuid(newcred, newcred->cr_uid);
			change_svgid(newcred, newcred->cr_groups[0]);
			p->p_ucred = newcred;
			xs->newcred = nullptr;
		}
	}
	return 0;
}

// The new image becomes the process's: its text vnode and arguments, the
// exec told to watchers (and a traced process stopped at its first
// instruction). Called with the process locked; unlocks it.
static void exec_commit(struct thread *td, struct image_params *imgp,
			struct exec_swap *xs)
{
	struct proc *p = td->td_proc;

	xs->textvp = p->p_textvp;
	p->p_textvp = imgp->vp;
	KNOTE_LOCKED(&p->p_klist, NOTE_EXEC);
	p->p_flag &= ~P_INEXEC;
	// To the thread that runs the new program: another thread of the
	// old one may not block it, but the exec is about to end it.
	if (p->p_flag & P_TRACED)
		tdsignal(td, SIGTRAP, 1);

	p->p_acflag &= ~AFORK;
	xs->oldargs = p->p_args;
	p->p_args = xs->newargs;
	xs->newargs = nullptr;
	PROC_UNLOCK(p);
}

// Releases what the swap left over: the old text vnode (under Giant where
// its file system needs it), arguments, signal actions and whichever
// credential is no longer used.
static void exec_swap_release(struct exec_swap *xs)
{
	if (xs->euip != nullptr)
		uifree(xs->euip);
	if (xs->textvp != nullptr) {
		bool giant = VFS_NEEDSGIANT(xs->textvp->v_mount);
		if (giant)
			mtx_lock(&Giant);
		vrele(xs->textvp);
		if (giant)
			mtx_unlock(&Giant);
	}
	if (xs->oldargs != nullptr)
		pargs_drop(xs->oldargs);
	if (xs->newargs != nullptr)
		pargs_drop(xs->newargs);
	if (xs->oldsigacts != nullptr)
		sigacts_free(xs->oldsigacts);
	if (xs->newcred != nullptr)
		crfree(xs->newcred);
	else
		crfree(xs->oldcred);
}

static int do_execve(struct thread *td, struct image_args *args)
{
	struct proc *p = td->td_proc;
	struct nameidata nd;
	struct vattr attr;
	struct image_params image_params, *imgp = &image_params;
	struct exec_swap xs;
	int error;
	bool textset = false;
	bool vfslocked = false;  // the lookup left Giant held for the image's file system

	PROC_LOCK(p);
	p->p_flag |= P_INEXEC;
	PROC_UNLOCK(p);

	bzero(imgp, sizeof(*imgp));
	imgp->proc = p;
	imgp->attr = &attr;
	imgp->args = args;
	imgp->interpreter_name = args->buf + EXEC_INTERP_OFF;

	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT | FOLLOWLINK | KEEPNAME | CALLERMPSAFE,
	       UIO_SYSSPACE, args->fname, td);
interpret:
	error = namei(&nd);
	if (error != 0)
		goto exec_fail;
	vfslocked = (nd.ni_cnd.cn_flags & GIANTTAKEN) != 0;
	imgp->vp = nd.ni_vp;

	error = exec_check_permissions(imgp);
	if (error != 0)
		goto exec_fail_dealloc;

	imgp->object = imgp->vp->v_object;
	if (imgp->object != nullptr)
		vm_object_reference(imgp->object);
	textset = (imgp->vp->v_vflag & VV_TEXT) != 0;
	imgp->vp->v_vflag |= VV_TEXT;

	error = exec_map_first_page(imgp);
	if (error != 0)
		goto exec_fail_dealloc;

	error = exec_activate(p, imgp, textset);
	if (error != 0)
		goto exec_fail_dealloc;

	if (imgp->interpreted) {
		exec_to_interpreter(td, imgp, &nd, &vfslocked);
		goto interpret;
	}

	{
		struct sysentvec *sv = p->p_sysent;
		register_t *stack_base = exec_build_stack(sv, imgp);

		exec_prepare_swap(td, imgp, &xs);
		PROC_LOCK(p);
		exec_reset_signals(p, &nd, &xs);
		error = exec_set_credentials(td, imgp, &xs);
		if (error != 0)
			goto done1;
		exec_commit(td, imgp, &xs);

		if (sv->sv_setregs != nullptr)
			sv->sv_setregs(td, imgp->entry_addr, (u_long)stack_base,
				       imgp->ps_strings);
		else
			exec_setregs(td, imgp->entry_addr, (u_long)stack_base,
				     imgp->ps_strings);
		vfs_mark_atime(imgp->vp, td);
	}

done1:
	exec_swap_release(&xs);

exec_fail_dealloc:
	exec_unmap_first_page(imgp);
	if (imgp->vp != nullptr) {
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		vput(imgp->vp);
	}
	if (imgp->object != nullptr)
		vm_object_deallocate(imgp->object);

	if (error == 0) {
		if ((p->p_stops & S_EXEC)) {
			PROC_LOCK(p);
			stopevent(p, S_EXEC, 0);
			PROC_UNLOCK(p);
		}
		if (vfslocked)
			mtx_unlock(&Giant);
		return 0;
	}
	if (vfslocked)
		mtx_unlock(&Giant);

exec_fail:
	PROC_LOCK(p);
	p->p_flag &= ~P_INEXEC;
	PROC_UNLOCK(p);
	if (imgp->vmspace_destroyed) {
		// Too late to go back to the old image.
		exec_free_args(args);
		exit1(td, SIGABRT); // status 6: killed by SIGABRT, no core
	}
	return error;
}

extern "C" int kern_execve(struct thread *td, struct image_args *args)
{
	struct proc *p = td->td_proc;

	if (p->p_flag & P_HADTHREADS) {
		PROC_LOCK(p);
		if (thread_single(SINGLE_BOUNDARY)) {
			PROC_UNLOCK(p);
			return -1;
		}
		PROC_UNLOCK(p);
	}
	int error = do_execve(td, args);
	if (p->p_flag & P_HADTHREADS) {
		PROC_LOCK(p);
		if (error == 0)
			thread_single(SINGLE_EXIT);
		else
			thread_single_end();
		PROC_UNLOCK(p);
	}
	return error;
}

struct execve_args {
	char *fname;
	char **argv;
	char **envv;
};

extern "C" int execve(struct thread *td, void *v)
{
	auto uap = static_cast<struct execve_args *>(v);
	struct image_args args;
	int error = exec_copyin_args(&args, uap->fname, UIO_USERSPACE, uap->argv,
				     uap->envv);
	if (error == 0)
		error = kern_execve(td, &args);
	exec_free_args(&args);
	return error;
}

extern "C" int __mac_execve(struct thread *, void *)
{
	return ENOSYS;
}
