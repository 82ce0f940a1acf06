// The module registry: registration, load events at start-up, unload and
// release. Until the kernel linker exists, module_init registers the
// modules the kernel image itself declares, as linking the kernel file
// will.

#include "sys/module.h"
#include "sys/errno.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/sx.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_MODULE, "module", "module data structures");

static TAILQ_HEAD(modulelist, module) modules =
    TAILQ_HEAD_INITIALIZER(modules);
static struct sx modules_sx;
static int nextid = 1;

SET_DECLARE(modmetadata_set, struct mod_metadata);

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

extern "C" void module_init(void *arg __unused)
{
	if (!(modules_sx.lock_object.lo_flags & LO_INITIALIZED))
		sx_init(&modules_sx, "module subsystem sx lock");
	// The kernel file's own modules, as the linker registers them.
	struct mod_metadata **mdp;
	SET_FOREACH(mdp, modmetadata_set) {
		if ((*mdp)->md_type != MDT_MODULE)
			continue;
		int error = module_register(
		    (const struct moduledata *)(*mdp)->md_data, nullptr);
		if (error != 0)
			printf("Module %s failed to register: %d\n",
			       ((const struct moduledata *)(*mdp)->md_data)->name,
			       error);
	}
}
SYSINIT(module, SI_SUB_KLD, SI_ORDER_FIRST, module_init, nullptr);

static module_t lookup_locked(const char *name)
{
	module_t mod;
	TAILQ_FOREACH(mod, &modules, link) {
		if (strcmp(mod->name, name) == 0)
			return mod;
	}
	return nullptr;
}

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
	size_t namelen = strlen(data->name) + 1;
	mod = (module_t)malloc(sizeof(struct module) + namelen, M_MODULE,
			       M_WAITOK);
	if (mod == nullptr)
		return ENOMEM;
	sx_xlock(&modules_sx);
	mod->refs = 1;
	mod->id = nextid++;
	mod->name = (char *)(mod + 1);
	memcpy(mod->name, data->name, namelen);
	mod->handler = data->evhand != nullptr ? data->evhand : modevent_nop;
	mod->arg = data->priv;
	mod->data.ulongval = 0;
	mod->file = file;
	TAILQ_INSERT_TAIL(&modules, mod, link);
	sx_xunlock(&modules_sx);
	return 0;
}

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
		mod->handler(mod, MOD_UNLOAD, mod->arg);
		sx_xlock(&modules_sx);
		module_release(mod);
		sx_xunlock(&modules_sx);
		printf("module_register_init: MOD_LOAD (%s, %p, %p) error %d\n",
		       data->name, (void *)data->evhand, data->priv, error);
	}
}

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
		TAILQ_REMOVE(&modules, mod, link);
		sx_xunlock(&modules_sx);
		free(mod, M_MODULE);
		sx_xlock(&modules_sx);
	}
}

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
	if (error == 0 || error == EOPNOTSUPP || error == EINVAL || flags != 0)
		error = mod->handler(mod, MOD_UNLOAD, mod->arg);
	return error;
}

extern "C" int module_getid(module_t mod)
{
	return mod->id;
}

extern "C" module_t module_getfnext(module_t mod __unused)
{
	// Modules of the same file are linked once files exist.
	return nullptr;
}

extern "C" void module_setspecific(module_t mod, void *data)
{
	mod->data = *(decltype(mod->data) *)data;
}
