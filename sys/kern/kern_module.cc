// The module registry: registration by the linker, load events at
// start-up, quiesce and unload, release, shutdown events, the module
// system calls, and system calls registered by modules.

#include "sys/module.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/linker.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/signal.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/syscall.h"

// Modules sit on one list in registration order, guarded by modules_sx, and events reach each one
// through the handler it supplies. module_register adds an entry, module_register_init finds it
// again by name and sends MOD_LOAD, module_unload sends the quiesce and unload events, and
// module_release frees the entry with its last reference. The query system calls walk the same
// list under a shared lock and hand out ids, not pointers. The rest installs entries in sysent for
// modules, saving each old entry so that it can be put back.
MALLOC_DEFINE(M_MODULE, "module", "module data structures");

static TAILQ_HEAD(modulelist, module) modules =
    TAILQ_HEAD_INITIALIZER(modules);
extern "C" {
struct sx modules_sx;
}
// Advanced only under the exclusive lock. An id must not be 0: modnext takes 0 as the start of the
// list and returns 0 for its end.
static int nextid = 1;

// The module interfaces the kernel file itself provides.
MODULE_VERSION(cam, 1);
MODULE_VERSION(ovb, 1);
MODULE_VERSION(ata, 1);
MODULE_VERSION(ad, 1);
MODULE_VERSION(atapci, 1);
MODULE_VERSION(cardbus, 1);
MODULE_VERSION(cbd, 1);
MODULE_VERSION(exca, 1);
MODULE_VERSION(cb, 1);
MODULE_VERSION(ichsmb, 1);
MODULE_VERSION(mcs, 1);
MODULE_VERSION(mem, 1);
MODULE_VERSION(mpt_core, 1);
MODULE_VERSION(mpt_cam, 1);
MODULE_VERSION(mpt, 1);
MODULE_VERSION(mpt_raid, 1);
MODULE_VERSION(null, 1);
MODULE_VERSION(pccard, 1);
MODULE_VERSION(pci, 1);
MODULE_VERSION(random, 1);
MODULE_VERSION(rcb, 1);
MODULE_VERSION(vuf, 1);
MODULE_VERSION(usb, 1);
MODULE_VERSION(msdosfs, 1);
MODULE_VERSION(procfs, 1);
MODULE_VERSION(pseudofs, 1);
MODULE_VERSION(cd9660, 1);
MODULE_VERSION(ether, 1);
MODULE_VERSION(zlib, 1);
MODULE_VERSION(besw, 1);
MODULE_VERSION(io, 1);
MODULE_VERSION(isa, 1);
MODULE_VERSION(piix_smb, 1);

// Used for a module that supplies no handler. EOPNOTSUPP for MOD_QUIESCE lets module_unload go on
// to MOD_UNLOAD, which is then refused with EBUSY.
extern "C" int modevent_nop(module_t mod __unused, int what,
			    void *arg __unused)
{
	switch (what) {
	case MOD_LOAD:
		return 0;
	case MOD_UNLOAD:
		return EBUSY;
	default:
		return EOPNOTSUPP;
	}
}

// Handlers run with modules_sx held shared, so the list stays put during the walk and a handler
// must not take the lock exclusively. Their results are ignored.
extern "C" void module_shutdown(void *arg __unused, int howto)
{
	if (howto & HOWTO_NOSYNC) // the system is going down hard
		return;
	module_t mod;
	sx_slock(&modules_sx);
	TAILQ_FOREACH(mod, &modules, link)
		mod->handler(mod, MOD_SHUTDOWN, mod->arg);
	sx_sunlock(&modules_sx);
}

extern "C" void module_init(void *arg __unused)
{
	// The lock may already be in use by now, and a second sx_init would wipe its state. The test
	// relies on static storage starting as zeroes.
	if (!(modules_sx.lock_object.lo_flags & LO_INITIALIZED))
		sx_init(&modules_sx, "module subsystem sx lock");
	EVENTHANDLER_REGISTER(shutdown_final, module_shutdown, nullptr,
			      SHUTDOWN_PRI_DEFAULT);
}
SYSINIT(module, SI_SUB_KLD, SI_ORDER_FIRST, module_init, nullptr);

// The caller must hold modules_sx, shared or exclusive.
static module_t lookup_locked(const char *name)
{
	module_t mod;
	TAILQ_FOREACH(mod, &modules, link) {
		if (strcmp(mod->name, name) == 0)
			return mod;
	}
	return nullptr;
}

// Lists the module but sends it no event; MOD_LOAD comes from module_register_init. file may be
// null.
extern "C" int module_register(const struct moduledata *data,
			       struct linker_file *file)
{
	sx_slock(&modules_sx);
	module_t mod = lookup_locked(data->name);
	sx_sunlock(&modules_sx);
	if (mod != nullptr) {
		printf("module_register: module %s already exists!\n",
		       data->name);
		return EEXIST;
	}
	// The name lives in the same allocation, right after the structure, so one free releases both.
	// For "pci" namelen is 4, terminator included.
	size_t namelen = strlen(data->name) + 1;
	// Zeroed: a module without a file is on no file's list, and its
	// file link must read as the end of one.
	mod = (module_t)malloc(sizeof(struct module) + namelen, M_MODULE,
			       M_WAITOK | M_ZERO);
	if (mod == nullptr)
		return ENOMEM;
	sx_xlock(&modules_sx);
	// This reference belongs to the registration; module_register_init drops it if the load fails.
	mod->refs = 1;
	mod->id = nextid++;
	mod->name = (char *)(mod + 1);
	memcpy(mod->name, data->name, namelen);
	mod->handler = data->evhand != nullptr ? data->evhand : modevent_nop;
	mod->arg = data->priv;
	mod->data.ulongval = 0;
	mod->file = file;
	TAILQ_INSERT_TAIL(&modules, mod, link);
	if (file != nullptr)
		TAILQ_INSERT_TAIL(&file->modules, mod, flink);
	sx_xunlock(&modules_sx);
	return 0;
}

// The module must have been through module_register, or this panics. MOD_LOAD is sent with
// modules_sx released, so a handler can take the lock itself, as syscall_module_handler does.
extern "C" void module_register_init(const void *arg)
{
	const moduledata_t *data = (const moduledata_t *)arg;

	sx_slock(&modules_sx);
	module_t mod = lookup_locked(data->name);
	sx_sunlock(&modules_sx);
	if (mod == nullptr)
		panic("module_register_init: module named %s not found\n",
		      data->name);
	int error = mod->handler(mod, MOD_LOAD, mod->arg);
	if (error != 0) {
		// The release may free mod, which is why the message below prints from data.
		mod->handler(mod, MOD_UNLOAD, mod->arg);
		sx_xlock(&modules_sx);
		module_release(mod);
		sx_xunlock(&modules_sx);
		printf("module_register_init: MOD_LOAD (%s, %p, %p) error %d\n",
		       data->name, (void *)data->evhand, data->priv, error);
	}
}

// A plain increment, so callers need modules_sx held exclusively to keep the count right.
extern "C" void module_reference(module_t mod)
{
	mod->refs++;
}

// Called with modules_sx held exclusively.
extern "C" void module_release(module_t mod)
{
	if (mod->refs <= 0)
		panic("module_release: bad reference count");
	mod->refs--;
	if (mod->refs == 0) {
		// Off both lists before the lock is dropped, so no lookup can find the entry while it is
		// being freed.
		TAILQ_REMOVE(&modules, mod, link);
		if (mod->file != nullptr)
			TAILQ_REMOVE(&mod->file->modules, mod, flink);
		// The lock is let go around free and retaken because the caller expects to hold it on
		// return. What the caller read from the list earlier may have changed by then.
		sx_xunlock(&modules_sx);
		free(mod, M_MODULE);
		sx_xlock(&modules_sx);
	}
}

// Takes no lock, like module_lookupbyid: the caller holds modules_sx for the search and while it
// uses the result.
extern "C" module_t module_lookupbyname(const char *name)
{
	return lookup_locked(name);
}

extern "C" module_t module_lookupbyid(int modid)
{
	module_t mod;
	TAILQ_FOREACH(mod, &modules, link) {
		if (mod->id == modid)
			return mod;
	}
	return nullptr;
}

extern "C" int module_unload(module_t mod, int flags)
{
	int error = mod->handler(mod, MOD_QUIESCE, mod->arg);
	// EOPNOTSUPP and EINVAL count as consent, so a handler that doesn't know MOD_QUIESCE can still
	// be unloaded. Another error, such as EBUSY, is returned as it is unless flags is nonzero,
	// which sends MOD_UNLOAD regardless. No reference is dropped here.
	if (error == 0 || error == EOPNOTSUPP || error == EINVAL || flags != 0)
		error = mod->handler(mod, MOD_UNLOAD, mod->arg);
	return error;
}

extern "C" int module_getid(module_t mod)
{
	return mod->id;
}

extern "C" module_t module_getfnext(module_t mod)
{
	return TAILQ_NEXT(mod, flink);
}

// data must point to an object of the same type as mod->data; it is copied whole and the pointer
// isn't kept.
extern "C" void module_setspecific(module_t mod, void *data)
{
	mod->data = *(decltype(mod->data) *)data;
}

// --- system calls ---------------------------------------------------------

struct modnext_args {
	int modid;
};

// Iterates by id. With modules 1, 2 and 5 listed, passing 0, 1, 2 and 5 returns 1, 2, 5 and 0. An
// empty list or an unknown id gives ENOENT and leaves td_retval at -1.
static int modnext(struct thread *td, void *v)
{
	auto uap = (struct modnext_args *)v;
	int error = 0;
	td->td_retval[0] = -1;
	sx_slock(&modules_sx);
	if (uap->modid == 0) {
		module_t mod = TAILQ_FIRST(&modules);
		if (mod != nullptr)
			td->td_retval[0] = mod->id;
		else
			error = ENOENT;
	} else {
		module_t mod = module_lookupbyid(uap->modid);
		if (mod == nullptr) {
			error = ENOENT;
		} else {
			mod = TAILQ_NEXT(mod, link);
			td->td_retval[0] = mod != nullptr ? mod->id : 0;
		}
	}
	sx_sunlock(&modules_sx);
	return error;
}

// Steps like modnext, but along the modules of one linker file, and 0 isn't a starting point here:
// it gives ENOENT.
static int modfnext(struct thread *td, void *v)
{
	auto uap = (struct modnext_args *)v;
	int error = 0;
	td->td_retval[0] = -1;
	sx_slock(&modules_sx);
	module_t mod = module_lookupbyid(uap->modid);
	if (mod == nullptr) {
		error = ENOENT;
	} else {
		mod = TAILQ_NEXT(mod, flink);
		td->td_retval[0] = mod != nullptr ? mod->id : 0;
	}
	sx_sunlock(&modules_sx);
	return error;
}

struct modstat_args {
	int modid;
	struct module_stat *stat;
};

// Everything is gathered into locals under the lock and copied out after its release, so a fault
// on user memory can't hold up the registry and the module may go away meanwhile.
static int modstat(struct thread *td, void *v)
{
	auto uap = (struct modstat_args *)v;
	struct module_stat *stat = uap->stat;
	char name[MAXMODNAME];

	sx_slock(&modules_sx);
	module_t mod = module_lookupbyid(uap->modid);
	if (mod == nullptr) {
		sx_sunlock(&modules_sx);
		return ENOENT;
	}
	int id = mod->id, refs = mod->refs;
	auto data = mod->data;
	size_t namelen = strlen(mod->name) + 1;
	if (namelen > MAXMODNAME)
		namelen = MAXMODNAME;
	memcpy(name, mod->name, namelen);
	sx_sunlock(&modules_sx);

	int version;
	// The caller sets version to tell which layout it has. The data field is written only if it
	// equals the size of the present structure; with 44 that field is left alone.
	int error = copyin(&stat->version, &version, sizeof(version));
	if (error != 0)
		return error;
	if (version != 44 && version != (int)sizeof(struct module_stat))
		return EINVAL;
	if ((error = copyout(name, &stat->name[0], namelen)) != 0)
		return error;
	if ((error = copyout(&refs, &stat->refs, sizeof(int))) != 0)
		return error;
	if ((error = copyout(&id, &stat->id, sizeof(int))) != 0)
		return error;
	if (version == (int)sizeof(struct module_stat) &&
	    (error = copyout(&data, &stat->data, sizeof(data))) != 0)
		return error;
	td->td_retval[0] = 0;
	return 0;
}

struct modfind_args {
	const char *name;
};

static int modfind(struct thread *td, void *v)
{
	auto uap = (struct modfind_args *)v;
	char name[MAXMODNAME];
	td->td_retval[0] = -1;
	// Done before taking the lock. A name that doesn't fit in MAXMODNAME bytes with its terminator
	// fails here.
	int error = copyinstr(uap->name, name, sizeof(name), nullptr);
	if (error != 0)
		return error;
	sx_slock(&modules_sx);
	module_t mod = module_lookupbyname(name);
	if (mod == nullptr)
		error = ENOENT;
	else
		td->td_retval[0] = module_getid(mod);
	sx_sunlock(&modules_sx);
	return error;
}

static void module_sysent(void *dummy __unused)
{
	// The first member is the argument count and must match the args structure the handler casts
	// to.
	sysent[SYS_modnext] = {1, modnext, 0, 0, 0, 0};
	sysent[SYS_modstat] = {2, modstat, 0, 0, 0, 0};
	sysent[SYS_modfnext] = {1, modfnext, 0, 0, 0, 0};
	sysent[SYS_modfind] = {1, modfind, 0, 0, 0, 0};
}
SYSINIT(module_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, module_sysent, nullptr);

// --- system calls provided by modules ---------------------------------------

// Both behave as a missing call: SIGSYS and ENOSYS.
extern "C" int lkmnosys(struct thread *td, void *args)
{
	return nosys(td, args);
}

extern "C" int lkmressys(struct thread *td, void *args)
{
	return nosys(td, args);
}

// Reserved slots count as free only when asked for by number; the search in syscall_register
// accepts lkmnosys alone.
static bool slot_free(int i)
{
	return sysent[i].sy_call == (sy_call_t *)lkmnosys ||
	       sysent[i].sy_call == (sy_call_t *)lkmressys;
}

// Saves the replaced entry in old_sysent, which syscall_deregister needs later. With *offset at -1
// the first open slot is taken and its number written back; ENFILE means there is none.
extern "C" int syscall_register(int *offset, struct sysent *new_sysent,
				struct sysent *old_sysent)
{
	if (*offset == -1) {
		int i;
		for (i = 1; i < SYS_MAXSYSCALL; i++)
			if (sysent[i].sy_call == (sy_call_t *)lkmnosys)
				break;
		if (i == SYS_MAXSYSCALL)
			return ENFILE;
		*offset = i;
	} else if ((u_int)*offset >= SYS_MAXSYSCALL) {
		// The unsigned comparison also rejects negative numbers other than -1, which turn into
		// huge values.
		return EINVAL;
	} else if (!slot_free(*offset)) {
		return EEXIST;
	}
	*old_sysent = sysent[*offset];
	sysent[*offset] = *new_sysent;
	return 0;
}

extern "C" int syscall_deregister(int *offset, struct sysent *old_sysent)
{
	// Slot 0 is left alone; the search in syscall_register starts at 1 and doesn't hand it out.
	if (*offset)
		sysent[*offset] = *old_sysent;
	return 0;
}

// On MOD_LOAD the call is installed before the chained handler runs. On MOD_UNLOAD the chained
// handler goes first and can refuse, and then the call stays installed.
extern "C" int syscall_module_handler(module_t mod, int what, void *arg)
{
	auto data = (struct syscall_module_data *)arg;
	int error;

	switch (what) {
	case MOD_LOAD:
		error = syscall_register(data->offset, data->new_sysent,
					 &data->old_sysent);
		if (error != 0)
			return error;
		{
			// Keeps the slot number as the module's specific data, where modstat lets a program
			// read which call to make.
			modspecific_t ms;
			ms.intval = *data->offset;
			sx_xlock(&modules_sx);
			module_setspecific(mod, &ms);
			sx_xunlock(&modules_sx);
		}
		if (data->chainevh != nullptr)
			return data->chainevh(mod, what, data->chainarg);
		return 0;
	case MOD_UNLOAD:
		if (data->chainevh != nullptr) {
			error = data->chainevh(mod, what, data->chainarg);
			if (error != 0)
				return error;
		}
		syscall_deregister(data->offset, &data->old_sysent);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// Stops at the first element with registered at 0, so it undoes just the leading run that was
// installed. The array must therefore start with registered cleared.
extern "C" int syscall_helper_unregister(struct syscall_helper_data *sd)
{
	for (struct syscall_helper_data *sd1 = sd; sd1->registered != 0; sd1++) {
		syscall_deregister(&sd1->syscall_no, &sd1->old_sysent);
		sd1->registered = 0;
	}
	return 0;
}

// All or nothing: if the third element fails, the first two are put back before the error is
// returned. A syscall_no of -1 ends the array, so an element can't ask for an automatic slot.
extern "C" int syscall_helper_register(struct syscall_helper_data *sd)
{
	for (struct syscall_helper_data *sd1 = sd; sd1->syscall_no != -1; sd1++) {
		int error = syscall_register(&sd1->syscall_no, &sd1->new_sysent,
					     &sd1->old_sysent);
		if (error != 0) {
			syscall_helper_unregister(sd);
			return error;
		}
		sd1->registered = 1;
	}
	return 0;
}
