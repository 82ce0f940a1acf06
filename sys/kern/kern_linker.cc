// The kernel linker: the list of loaded files (the kernel, preloaded and
// run-time files), loads and unloads through the linker classes, found
// modules with version ranges, dependencies, common symbols, the search
// path and hints files, the boot-time preload, the linker system calls and
// the symbol queries of the debugger and stack traces.

#include "sys/linker.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/file.h"
#include "sys/lockmgr.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/syscall.h"

// Weak, so a kernel linked without a definition still links and the symbol's address is null. That
// is why linker_load_module tests the address of rootvnode before its value.
extern struct vnode *rootvnode __attribute__((weak));

MALLOC_DEFINE(M_LINKER, "linker", "kernel linker");

extern "C" {
linker_file_t linker_kernel_file;
int kld_debug;
}

LINKER_IF_METHODS(KOBJ_IF_DEFINE_ONE, KOBJ_IF_DEFINE_ONE)

static struct mtx kld_mtx;
// Kept in registration order, which matters: linker_load_file tries the classes from the front,
// and linker_load_image uses the first one only.
static TAILQ_HEAD(, linker_class) classes = TAILQ_HEAD_INITIALIZER(classes);
// Kept in creation order. linker_make_file and linker_file_unload change the list under kld_mtx,
// and the lookups by name and id hold the same lock. The debugger queries walk it without taking
// the lock.
static TAILQ_HEAD(linker_file_list, linker_file) linker_files =
    TAILQ_HEAD_INITIALIZER(linker_files);
// One entry per module name and version, pointing at the file that provides it. The name is
// borrowed from that file's metadata, not copied, so an entry must leave the list before the
// file's image is released.
static TAILQ_HEAD(modlist_head, modlist) found_modules =
    TAILQ_HEAD_INITIALIZER(found_modules);
// Ids start at 1, which leaves 0 free for the system calls: kldnext takes it as the start of the
// list and kldsym as a search of every file.
static int next_file_id = 1;
// Counts files made and is not lowered on unload, so two files that get the same id at different
// times still differ in loadcnt.
static int loadcnt;
static int linker_no_more_classes;

static char linker_path[MAXPATHLEN] =
    "/boot/kernel;/boot/modules;/modules;/boot;/";
SYSCTL_STRING(_kern, OID_AUTO, module_path, CTLFLAG_RW, linker_path,
	      sizeof(linker_path), "module load search path");
TUNABLE_STR("module_path", linker_path, sizeof(linker_path));

static const char *const linker_ext_list[] = {"", ".ko", nullptr};
static const char linker_hintfile[] = "linker.hints";

SET_DECLARE(modmetadata_set, struct mod_metadata);

static int linker_file_register_modules(linker_file_t lf);

// --- start-up -------------------------------------------------------------

static void linker_init(void *arg __unused)
{
	mtx_init(&kld_mtx, "kernel linker", nullptr, MTX_DEF);
}
SYSINIT(linker, SI_SUB_KLD, SI_ORDER_FIRST, linker_init, nullptr);

// Closes class registration at the last order of SI_SUB_KLD. The class list is walked without a
// lock afterwards, which works because nothing can be added to it any more.
static void linker_stop_class_add(void *arg __unused)
{
	linker_no_more_classes = 1;
}
SYSINIT(linker_class, SI_SUB_KLD, SI_ORDER_ANY, linker_stop_class_add, nullptr);

extern "C" int linker_add_class(linker_class_t lc)
{
	if (linker_no_more_classes == 1)
		return EPERM;
	kobj_class_compile(&lc->kc);
	// The class's own reference keeps its compiled table when its last
	// file is deleted. Classes are added at start-up only.
	lc->kc.refs++;
	TAILQ_INSERT_TAIL(&classes, lc, link);
	return 0;
}

static void linker_init_kernel_modules(void *arg __unused)
{
	// This runs at a later order than linker_preload, so modules of preloaded files are registered
	// before the kernel's own.
	if (linker_kernel_file != nullptr)
		linker_file_register_modules(linker_kernel_file);
}
SYSINIT(linker_kernel, SI_SUB_KLD, SI_ORDER_ANY, linker_init_kernel_modules,
	nullptr);

// --- small helpers --------------------------------------------------------

extern "C" char *linker_strdup(const char *str)
{
	size_t n = strlen(str) + 1;
	char *p = (char *)malloc(n, M_LINKER, M_WAITOK);
	if (p != nullptr)
		memcpy(p, str, n);
	return p;
}

// Returns a pointer into path, or a constant, so the result must not be freed.
// "/boot/kernel/if_x.ko" gives "if_x.ko", a name without a slash comes back whole, and a path
// ending in a slash gives "/".
extern "C" const char *linker_basename(const char *path)
{
	const char *p = strrchr(path, '/');
	if (p == nullptr)
		return path;
	if (p[1] == '\0')
		return "/";
	return p + 1;
}

// The subsystem decides first, and the order counts only between records of the same subsystem.
static int sysinit_less(const struct sysinit *a, const struct sysinit *b)
{
	if (a->subsystem != b->subsystem)
		return a->subsystem < b->subsystem;
	return a->order < b->order;
}

// Runs a file's start-up (ascending) or teardown (descending) records in
// order, under Giant as the boot-time sequencer runs them.
static void linker_file_run_set(linker_file_t lf, const char *set, bool descending)
{
	struct sysinit **start, **stop;
	if (linker_file_lookup_set(lf, set, &start, &stop, nullptr) != 0)
		return;
	// An exchange sort on the file's own pointer array; the records themselves stay in place.
	// Ascending, subsystems 3, 1, 2 become 1, 3, 2 in the first outer round and 1, 2, 3 in the
	// second. Records with equal keys may end up in either order, so they must not rely on their
	// sequence.
	for (struct sysinit **a = start; a < stop; a++)
		for (struct sysinit **b = a + 1; b < stop; b++)
			if (descending ? sysinit_less(*a, *b) : sysinit_less(*b, *a)) {
				struct sysinit *t = *a;
				*a = *b;
				*b = t;
			}
	mtx_lock(&Giant);
	for (struct sysinit **p = start; p < stop; p++) {
		// Dummy records take part in the sort but have nothing to run.
		if ((*p)->subsystem == SI_SUB_DUMMY)
			continue;
		(*p)->func((*p)->udata);
	}
	mtx_unlock(&Giant);
}

static void linker_file_sysinit(linker_file_t lf)
{
	linker_file_run_set(lf, "sysinit_set", false);
}

// Descending order undoes the start-up in reverse: what was started last is torn down first, while
// the things it builds on are still up.
static void linker_file_sysuninit(linker_file_t lf)
{
	linker_file_run_set(lf, "sysuninit_set", true);
}

static void linker_file_register_sysctls(linker_file_t lf)
{
	struct sysctl_oid **start, **stop;
	if (linker_file_lookup_set(lf, "sysctl_set", &start, &stop, nullptr) != 0)
		return;
	for (struct sysctl_oid **p = start; p < stop; p++)
		sysctl_register_oid(*p);
}

static void linker_file_unregister_sysctls(linker_file_t lf)
{
	struct sysctl_oid **start, **stop;
	if (linker_file_lookup_set(lf, "sysctl_set", &start, &stop, nullptr) != 0)
		return;
	for (struct sysctl_oid **p = start; p < stop; p++)
		sysctl_unregister_oid(*p);
}

// The file's module metadata; the kernel's own set stands in when the
// kernel file's class knows none.
static int metadata_set(linker_file_t lf, struct mod_metadata ***start,
			struct mod_metadata ***stop)
{
	int error = linker_file_lookup_set(lf, "modmetadata_set", start, stop,
					   nullptr);
	if (error != 0 && lf == linker_kernel_file) {
		*start = SET_BEGIN(modmetadata_set);
		*stop = SET_LIMIT(modmetadata_set);
		// A null start means there is no set at all, and it is reported as such so that callers do
		// not walk from a null pointer.
		error = *start != nullptr ? 0 : ENOENT;
	}
	return error;
}

// Whether [p, p + len) lies inside a loaded file's image. The kernel's
// own records are trusted.
static bool in_file(linker_file_t lf, const void *p, size_t len)
{
	if (lf == linker_kernel_file)
		return true;
	// The sums are made in 64 bits, so on a 32-bit machine an end past 4 GB compares as too large
	// instead of wrapping. With an image at 0x1000 of size 0x100, p = 0x10f0 and len = 0x10 end
	// exactly at 0x1100 and pass, while len = 0x11 fails.
	uint64_t lo = (uintptr_t)lf->address, hi = lo + lf->size;
	uint64_t a = (uintptr_t)p;
	return a >= lo && a + len <= hi;
}

// A loaded file's metadata records, their pointers and the data they
// point at need not be aligned: they are read through copies.
static struct mod_metadata md_at(struct mod_metadata *const *mdp)
{
	struct mod_metadata *mp;
	memcpy(&mp, mdp, sizeof mp);
	// The copy is shallow: md_data and md_cval still point into the file, so the result can be
	// used only while the file stays loaded.
	struct mod_metadata md;
	memcpy(&md, mp, sizeof md);
	return md;
}

// The caller must have seen type MDT_VERSION first. For loaded files linker_file_check_metadata
// has already shown that the data lies inside the image.
static int md_version(const struct mod_metadata *mp)
{
	struct mod_version v;
	memcpy(&v, mp->md_data, sizeof v);
	return v.mv_version;
}

static struct mod_depend md_depend(const struct mod_metadata *mp)
{
	struct mod_depend d;
	memcpy(&d, mp->md_data, sizeof d);
	return d;
}

static const char *md_module_name(const struct mod_metadata *mp)
{
	const char *name;
	memcpy(&name, (const char *)mp->md_data + __builtin_offsetof(struct moduledata, name), sizeof name);
	return name;
}

// Whether a NUL lies within the n bytes at p.
static bool ends_within(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] == '\0')
			return true;
	return false;
}

static bool string_in_file(linker_file_t lf, const char *s)
{
	if (lf == linker_kernel_file)
		return true;
	// The first byte must be inside before the distance to the end is computed; otherwise end - s
	// could be negative and turn into a huge size_t. The scan then stops at the image's end, so an
	// unterminated string is refused, not read past.
	if (!in_file(lf, s, 1))
		return false;
	const char *end = lf->address + lf->size;
	return ends_within(s, end - s);
}

// A file's module metadata is read before its code is relocated or run:
// every record, its data and its name must lie inside the file.
static int linker_file_check_metadata(linker_file_t lf)
{
	struct mod_metadata **start, **stop;
	// A file without a metadata set passes, as there is nothing to check.
	if (lf == linker_kernel_file ||
	    linker_file_lookup_set(lf, "modmetadata_set", &start, &stop, nullptr) != 0)
		return 0;
	// The checks go from the outside in, each making the next read possible: the pointer array,
	// then each record it points at, then the record's data and name string.
	if (!in_file(lf, start, (size_t)((char *)stop - (char *)start)))
		goto bad;
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		struct mod_metadata *at;
		memcpy(&at, mdp, sizeof at);
		if (!in_file(lf, at, sizeof(*at)))
			goto bad;
		const struct mod_metadata md = md_at(mdp), *mp = &md;
		// Zero stands for a type not handled here. Such a record only has to lie inside the file
		// itself, and its data and name are not looked at.
		size_t datalen = 0;
		switch (mp->md_type) {
		case MDT_DEPEND: datalen = sizeof(struct mod_depend); break;
		case MDT_VERSION: datalen = sizeof(struct mod_version); break;
		case MDT_MODULE: datalen = sizeof(struct moduledata); break;
		}
		if (datalen != 0 &&
		    (!in_file(lf, mp->md_data, datalen) || !string_in_file(lf, mp->md_cval)))
			goto bad;
		// The name pointer sits inside the moduledata, so it can be read only after the test above
		// has placed that structure in the file.
		if (mp->md_type == MDT_MODULE &&
		    !string_in_file(lf, md_module_name(mp)))
			goto bad;
	}
	return 0;
bad:
	printf("kldload: Module metadata outside the file\n");
	return ENOEXEC;
}

static int linker_file_register_modules(linker_file_t lf)
{
	struct mod_metadata **start, **stop;
	// Relocation may have changed the records since they were checked.
	int error = linker_file_check_metadata(lf);
	if (error != 0)
		return error;
	if (metadata_set(lf, &start, &stop) != 0)
		return 0;
	// One failing module does not keep the others from registering. If three modules return 0,
	// EEXIST and EINVAL, all three are tried and the caller gets EEXIST, the first failure.
	int first_error = 0;
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		const struct mod_metadata md = md_at(mdp);
		if (md.md_type != MDT_MODULE)
			continue;
		auto moddata = (const struct moduledata *)md.md_data;
		error = module_register(moddata, lf);
		if (error != 0) {
			printf("Module %s failed to register: %d\n",
			       moddata->name, error);
			if (first_error == 0)
				first_error = error;
		}
	}
	return first_error;
}

// --- files ----------------------------------------------------------------

extern "C" linker_file_t linker_make_file(const char *pathname,
					  linker_class_t lc)
{
	const char *filename = linker_basename(pathname);
	auto lf = (linker_file_t)kobj_create(&lc->kc, M_LINKER, M_WAITOK);
	if (lf == nullptr)
		return nullptr;
	// This first reference belongs to whoever loads the file. It becomes a dependency's reference
	// when the file is loaded for a parent, and linker_file_unload gives it back.
	lf->refs = 1;
	lf->userrefs = 0;
	lf->flags = 0;
	lf->filename = linker_strdup(filename);
	lf->pathname = linker_strdup(pathname);
	// Either string may be null here; the kernel's free accepts a null pointer, so one path cleans
	// up both cases.
	if (lf->filename == nullptr || lf->pathname == nullptr) {
		free(lf->filename, M_LINKER);
		free(lf->pathname, M_LINKER);
		kobj_delete((kobj_t)lf, M_LINKER);
		return nullptr;
	}
	lf->ndeps = 0;
	lf->deps = nullptr;
	STAILQ_INIT(&lf->common);
	TAILQ_INIT(&lf->modules);
	mtx_lock(&kld_mtx);
	// The lowest free id from next_file_id on; the counter stays on it.
	for (linker_file_t f = TAILQ_FIRST(&linker_files); f != nullptr;) {
		// The list is not sorted by id, so each step of the counter starts the search again. With
		// ids 2, 1 and 4 in use and the counter at 1, it moves to 2, then to 3, and 3 is given
		// out. If file 3 is unloaded before another file is made, the next file gets 3 again.
		if (f->id == next_file_id) {
			next_file_id = f->id + 1;
			f = TAILQ_FIRST(&linker_files);
			continue;
		}
		f = TAILQ_NEXT(f, link);
	}
	lf->id = next_file_id;
	lf->loadcnt = ++loadcnt;
	TAILQ_INSERT_TAIL(&linker_files, lf, link);
	mtx_unlock(&kld_mtx);
	return lf;
}

// Matches the name as given or with ".ko" added: "if_x" finds "if_x" and "if_x.ko", but "if_x.ko"
// does not find "if_x". The comparison is with the base name, so linker_load_module and kldfind
// strip the directory first. Null means not found or no memory for the extended name.
extern "C" linker_file_t linker_find_file_by_name(const char *filename)
{
	size_t n = strlen(filename);
	char *koname = (char *)malloc(n + 4, M_LINKER, M_WAITOK);
	if (koname == nullptr)
		return nullptr;
	snprintf(koname, n + 4, "%s.ko", filename);
	linker_file_t lf;
	mtx_lock(&kld_mtx);
	TAILQ_FOREACH(lf, &linker_files, link) {
		if (strcmp(lf->filename, koname) == 0 ||
		    strcmp(lf->filename, filename) == 0)
			break;
	}
	mtx_unlock(&kld_mtx);
	free(koname, M_LINKER);
	return lf;
}

// No reference is taken for the caller. The system calls below keep Giant held for as long as they
// use the returned file.
extern "C" linker_file_t linker_find_file_by_id(int fileid)
{
	linker_file_t lf;
	mtx_lock(&kld_mtx);
	TAILQ_FOREACH(lf, &linker_files, link)
		if (lf->id == fileid)
			break;
	mtx_unlock(&kld_mtx);
	return lf;
}

// The predicate runs with kld_mtx held, so it must not sleep or call the lookups by name or id,
// which take the same lock. A nonzero result ends the walk and is returned.
extern "C" int linker_file_foreach(linker_predicate_t predicate, void *context)
{
	linker_file_t lf;
	int retval = 0;
	mtx_lock(&kld_mtx);
	TAILQ_FOREACH(lf, &linker_files, link) {
		retval = predicate(lf, context);
		if (retval != 0)
			break;
	}
	mtx_unlock(&kld_mtx);
	return retval;
}

// Takes no reference itself: the caller must already hold one on dep, which then belongs to this
// entry. linker_file_unload drops one reference per entry, so the same file listed twice needs
// two. On ENOMEM the old list is left as it was.
extern "C" int linker_file_add_dependency(linker_file_t file,
					  linker_file_t dep)
{
	auto newdeps = (linker_file_t *)malloc(
	    (file->ndeps + 1) * sizeof(linker_file_t), M_LINKER, M_WAITOK | M_ZERO);
	if (newdeps == nullptr)
		return ENOMEM;
	if (file->deps != nullptr) {
		memcpy(newdeps, file->deps, file->ndeps * sizeof(linker_file_t));
		free(file->deps, M_LINKER);
	}
	file->deps = newdeps;
	file->deps[file->ndeps] = dep;
	file->ndeps++;
	return 0;
}

extern "C" int linker_file_lookup_set(linker_file_t file, const char *name,
				      void *start, void *stop, int *count)
{
	return LINKER_LOOKUP_SET(file, name, (void ***)start, (void ***)stop,
				 count);
}

extern "C" int linker_file_function_listall(linker_file_t lf,
					    linker_function_nameval_callback_t cb,
					    void *arg)
{
	return LINKER_EACH_FUNCTION_NAMEVAL(lf, cb, arg);
}

extern "C" int linker_ctf_get(linker_file_t file, linker_ctf_t *lc)
{
	return LINKER_CTF_GET(file, lc);
}

// Searches the file itself, then its dependencies in list order, and only then creates storage for
// a common symbol. A real definition in a dependency therefore wins over a common symbol in this
// file.
extern "C" caddr_t linker_file_lookup_symbol(linker_file_t file,
					     const char *name, int deps)
{
	c_linker_sym_t sym;
	linker_symval_t symval;
	size_t common_size = 0;

	if (LINKER_LOOKUP_SYMBOL(file, name, &sym) == 0) {
		LINKER_SYMBOL_VALUES(file, sym, &symval);
		if (symval.value != 0)
			return (caddr_t)symval.value;
		// A symbol of value 0 is a common one: only its size is known.
		common_size = symval.size;
	}
	if (deps) {
		// The zero for deps keeps the search one level deep: dependencies of a dependency are not
		// asked. A dependency's own common symbol can still answer, with storage kept on that
		// dependency's list.
		for (int i = 0; i < file->ndeps; i++) {
			caddr_t address =
			    linker_file_lookup_symbol(file->deps[i], name, 0);
			if (address != nullptr)
				return address;
		}
	}
	if (common_size > 0) {
		struct common_symbol *cp;
		// Later lookups in this file must get the storage handed out the first time, or references
		// to one variable would point at different memory.
		STAILQ_FOREACH(cp, &file->common, link)
			if (strcmp(cp->name, name) == 0)
				return cp->address;
		// Entry, storage rounded up to 4, then the name; a size that
		// would wrap the sum is no size at all.
		size_t namelen = strlen(name) + 1;
		if (common_size > (size_t)-1 - sizeof(*cp) - namelen - 3)
			return nullptr;
		// For a size of 10 and the name "foo", (10 + 3) & ~3 gives 12, so the name is placed 12
		// bytes after the entry and takes 4 more with its NUL. Everything is one allocation, which
		// lets linker_file_unload release it with a single free.
		common_size = (common_size + 3) & ~(size_t)3;
		cp = (struct common_symbol *)malloc(
		    sizeof(*cp) + common_size + namelen, M_LINKER,
		    M_WAITOK | M_ZERO);
		if (cp == nullptr)
			return nullptr;
		cp->address = (caddr_t)(cp + 1);
		cp->name = cp->address + common_size;
		memcpy(cp->name, name, namelen);
		STAILQ_INSERT_TAIL(&file->common, cp, link);
		return cp->address;
	}
	return nullptr;
}

// --- found modules ----------------------------------------------------------

static modlist_t modlist_lookup(const char *name, int ver)
{
	modlist_t mod;
	// Version 0 matches any version, so the oldest entry of that name is returned.
	TAILQ_FOREACH(mod, &found_modules, link)
		if (strcmp(mod->name, name) == 0 &&
		    (ver == 0 || mod->version == ver))
			return mod;
	return nullptr;
}

extern "C" modlist_t modlist_lookup2(const char *name,
				     struct mod_depend *verinfo)
{
	if (verinfo == nullptr)
		return modlist_lookup(name, 0);
	modlist_t mod, bestmod = nullptr;
	int ver;
	TAILQ_FOREACH(mod, &found_modules, link) {
		if (strcmp(mod->name, name) != 0)
			continue;
		ver = mod->version;
		// The preferred version wins at once, even outside the range; otherwise the highest
		// version in the range is taken. With preferred 3, range 1 to 5 and versions 2 and 4
		// present, the result is 4. Null verinfo accepts any version.
		if (ver == verinfo->md_ver_preferred)
			return mod;
		if (ver >= verinfo->md_ver_minimum &&
		    ver <= verinfo->md_ver_maximum &&
		    (bestmod == nullptr || ver > bestmod->version))
			bestmod = mod;
	}
	return bestmod;
}

static modlist_t modlist_newmodule(const char *modname, int version,
				   linker_file_t container)
{
	// The allocation may not sleep and so can fail. Callers expect no null result, hence the
	// panic.
	auto mod = (modlist_t)malloc(sizeof(struct modlist), M_LINKER,
				     M_NOWAIT | M_ZERO);
	if (mod == nullptr)
		panic("no memory for module list");
	mod->container = container;
	mod->name = modname;
	mod->version = version;
	TAILQ_INSERT_TAIL(&found_modules, mod, link);
	return mod;
}

static void linker_addmodules(linker_file_t lf, struct mod_metadata **start,
			      struct mod_metadata **stop)
{
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		const struct mod_metadata md = md_at(mdp), *mp = &md;
		if (mp->md_type != MDT_VERSION)
			continue;
		const char *modname = mp->md_cval;
		int ver = md_version(mp);
		// linker_load_dependencies has already refused duplicates, but dependencies it loaded
		// since then may have added the same name and version. The earlier entry is kept.
		if (modlist_lookup(modname, ver) != nullptr) {
			printf("module %s already present!\n", modname);
			continue;
		}
		modlist_newmodule(modname, ver, lf);
	}
}

// Whether the file itself provides the module a kind-1 record names.
static bool provided_by_self(struct mod_metadata **start,
			     struct mod_metadata **stop, const char *modname)
{
	// Only the name is compared. A file that provides the module in whatever version is not sent
	// looking for it elsewhere.
	for (struct mod_metadata **nmdp = start; nmdp < stop; nmdp++)
		if (md_at(nmdp).md_type == MDT_VERSION &&
		    strcmp(md_at(nmdp).md_cval, modname) == 0)
			return true;
	return false;
}

// --- search path and hints ------------------------------------------------

// Opens a candidate for reading: true when it is a regular file; its
// attributes when asked.
static bool linker_candidate(const char *path, struct vattr *vap)
{
	struct vnode *vp;
	struct vattr va;
	if (linker_vn_open(path, 0, &vp) != 0)
		return false;
	// Opening alone is not enough, because a directory with the wanted name can be opened too.
	bool regular = linker_vn_getattr(vp, vap != nullptr ? vap : &va) == 0 &&
		       (vap != nullptr ? vap : &va)->va_type == VREG;
	linker_vn_close(vp);
	return regular;
}

static char *linker_lookup_file(const char *path, int pathlen,
				const char *name, int namelen,
				struct vattr *vap)
{
	// The path element and the name come with explicit lengths because neither needs to end in a
	// NUL: one is a slice of linker_path, the other may point into a hints buffer.
	const char *sep = (pathlen > 0 && path[pathlen - 1] == '/') ? "" : "/";
	size_t extlen = 0;
	for (int i = 0; linker_ext_list[i] != nullptr; i++) {
		size_t len = strlen(linker_ext_list[i]);
		if (len > extlen)
			extlen = len;
	}
	// Sized for the longest extension so one buffer serves each try. "/boot/modules" with "if_x"
	// needs 13 + 1 + 4 + 3 + 1 = 22 bytes. A hit hands the buffer to the caller, who frees it with
	// M_LINKER.
	size_t reclen = pathlen + strlen(sep) + namelen + extlen + 1;
	char *result = (char *)malloc(reclen, M_LINKER, M_WAITOK);
	if (result == nullptr)
		return nullptr;
	for (int i = 0; linker_ext_list[i] != nullptr; i++) {
		snprintf(result, reclen, "%.*s%s%.*s%s", pathlen, path, sep,
			 namelen, name, linker_ext_list[i]);
		if (linker_candidate(result, vap))
			return result;
	}
	free(result, M_LINKER);
	return nullptr;
}

// Built byte by byte, lowest first, so it needs no alignment and gives the same value on any
// machine: the bytes 01 00 00 00 read as 1.
static inline uint32_t hints_word(const u_char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	       (uint32_t)p[3] << 24;
}

// Walks the records after the version word. A record is used only while
// it lies inside the buffer and inside its own length: a record that runs
// past either ends the walk, so a damaged file can neither overrun the
// buffer nor loop.
extern "C" const char *linker_hints_find(const u_char *buf, size_t len,
					 const char *modname,
					 struct mod_depend *verinfo,
					 int *namelenp)
{
	size_t modnamelen = strlen(modname);
	size_t off = 4;
	const char *best = nullptr;
	int bestlen = 0, bestver = 0;

	if (len > LINKER_HINTS_MAX) {
		printf("hints file too large %ld\n", (long)len);
		return nullptr;
	}
	if (len < 4 || hints_word(buf) != 1) {
		printf("hints file version mismatch %d\n",
		       len < 4 ? 0 : (int)hints_word(buf));
		return nullptr;
	}
	// off starts at 4 with len at least 4 and later moves only to record ends inside the buffer,
	// so len - off cannot wrap. The length tests below subtract for the same reason: adding a huge
	// reclen to off could overflow.
	while (len - off >= 4) {
		uint32_t reclen = hints_word(buf + off);
		off += 4;
		if (reclen > len - off)
			break;
		size_t recend = off + reclen;
		if (reclen < 4)
			break;
		uint32_t kind = hints_word(buf + off);
		size_t p = off + 4;
		// Moved on before the record is examined, so that each continue below lands on the next
		// record.
		off = recend;
		if (kind != 3)
			continue;
		// name length, name, padding to 4 from the file's start,
		// version, file-name length, file name
		if (p + 1 > recend)
			break;
		size_t nlen = buf[p++];
		if (nlen > recend - p)
			break;
		const char *name = (const char *)buf + p;
		p += nlen;
		// In the first record the kind is at offset 8 and the name length at 12. A 4-byte name
		// fills 13 to 16, so p is 17 and is rounded up to 20. The version is at 20 to 23, the
		// file-name length at 24 and the file name starts at 25. The 5 below covers the version
		// and that length byte.
		p = (p + 3) & ~(size_t)3;
		if (p > recend || recend - p < 5)
			break;
		int ival = (int)hints_word(buf + p);
		p += 4;
		size_t flen = buf[p++];
		if (flen > recend - p)
			break;
		const char *fname = (const char *)buf + p;
		// The stored name has no NUL, so the lengths must be equal before the bytes are compared.
		// Without that test a name that merely begins the same way would match.
		if (nlen != modnamelen || bcmp(name, modname, nlen) != 0)
			continue;
		// Without version information the first record of that name is taken; with it, the
		// preferred version ends the walk.
		if (verinfo == nullptr || ival == verinfo->md_ver_preferred) {
			*namelenp = (int)flen;
			return fname;
		}
		// Keeps the highest version in the range, and the earlier record when two are equal. As
		// bestver starts at 0, only versions of 1 and up can be chosen this way.
		if (ival >= verinfo->md_ver_minimum &&
		    ival <= verinfo->md_ver_maximum && ival > bestver) {
			best = fname;
			bestlen = (int)flen;
			bestver = ival;
		}
	}
	// The returned name points into buf and is not NUL-terminated. The caller must keep the buffer
	// until it has used the name and must take the length from namelenp, which is set only on
	// success.
	if (best != nullptr)
		*namelenp = bestlen;
	return best;
}

static char *linker_hints_lookup(const char *path, int pathlen,
				 const char *modname, int modnamelen,
				 struct mod_depend *verinfo)
{
	const char *sep = (pathlen > 0 && path[pathlen - 1] == '/') ? "" : "/";
	size_t reclen = pathlen + strlen(sep) + sizeof(linker_hintfile);
	char *pathbuf = (char *)malloc(reclen, M_LINKER, M_WAITOK);
	u_char *hints = nullptr;
	char *result = nullptr;
	struct vattr vattr, mattr;
	struct vnode *vp = nullptr;
	const char *fname = nullptr;
	int flen = 0, resid = 0;

	if (pathbuf == nullptr)
		goto fallback;
	snprintf(pathbuf, reclen, "%.*s%s%s", pathlen, path, sep,
		 linker_hintfile);
	// A failed open sets vp to null, so the cleanup at the end knows there is nothing to close.
	if (linker_vn_open(pathbuf, 0, &vp) != 0)
		goto fallback;
	if (linker_vn_getattr(vp, &vattr) != 0 || vattr.va_type != VREG)
		goto fallback;
	// Tested before the allocation, so the file's size cannot ask for more memory than
	// LINKER_HINTS_MAX.
	if (vattr.va_size > LINKER_HINTS_MAX) {
		printf("hints file too large %ld\n", (long)vattr.va_size);
		goto fallback;
	}
	// An empty file still gets a one-byte buffer; linker_hints_find then refuses it because it is
	// shorter than the version word.
	hints = (u_char *)malloc(vattr.va_size ? vattr.va_size : 1, M_TEMP,
				 M_WAITOK);
	if (hints == nullptr)
		goto fallback;
	if (linker_vn_read(vp, hints, (size_t)vattr.va_size, 0, &resid) != 0)
		goto fallback;
	linker_vn_close(vp);
	// Cleared so that the shared cleanup does not close the vnode a second time.
	vp = nullptr;
	if (resid != 0) {
		printf("can't read %d\n", resid);
		goto fallback;
	}
	fname = linker_hints_find(hints, (size_t)vattr.va_size, modname,
				  verinfo, &flen);
	if (fname != nullptr) {
		result = linker_lookup_file(path, pathlen, fname, flen, &mattr);
		// Only a warning: the file named by the hints is used even if it changed after them.
		// Seconds are compared first, and nanoseconds only when the seconds are equal.
		if (result != nullptr &&
		    (mattr.va_mtime.tv_sec > vattr.va_mtime.tv_sec ||
		     (mattr.va_mtime.tv_sec == vattr.va_mtime.tv_sec &&
		      mattr.va_mtime.tv_nsec > vattr.va_mtime.tv_nsec)))
			printf("warning: KLD '%s' is newer than the "
			       "linker.hints file\n",
			       result);
	}
// Success and failure both come through here. If the hints are missing, damaged or name a file
// that is not in this directory, result is still null and the plain name is tried, so hints are an
// aid and not a requirement.
fallback:
	if (vp != nullptr)
		linker_vn_close(vp);
	free(hints, M_TEMP);
	free(pathbuf, M_LINKER);
	// Nothing from the hints: the module's own name, then with ".ko".
	if (result == nullptr)
		result = linker_lookup_file(path, pathlen, modname, modnamelen,
					    nullptr);
	return result;
}

// Each ';'-separated element of the path in turn, empty ones included.
template <typename F> static char *walk_path(F try_element)
{
	if (linker_path[0] == '\0')
		return nullptr;
	// The end of the string is tested after the element is tried, so the last one is not skipped.
	// "/boot;/" gives elements of length 5 and 1. The first element with a result ends the walk.
	for (const char *cp = linker_path;;) {
		const char *ep = cp;
		while (*ep != '\0' && *ep != ';')
			ep++;
		char *result = try_element(cp, (int)(ep - cp));
		if (result != nullptr)
			return result;
		if (*ep == '\0')
			return nullptr;
		cp = ep + 1;
	}
}

static char *linker_search_module(const char *modname, int modnamelen,
				  struct mod_depend *verinfo)
{
	return walk_path([&](const char *dir, int dirlen) {
		return linker_hints_lookup(dir, dirlen, modname, modnamelen,
					   verinfo);
	});
}

static char *linker_search_kld(const char *name)
{
	// A name with a directory part is used as it stands, without a search. It is copied so that
	// the caller can free the result in both cases.
	if (strchr(name, '/') != nullptr)
		return linker_strdup(name);
	int len = (int)strlen(name);
	return walk_path([&](const char *dir, int dirlen) {
		return linker_lookup_file(dir, dirlen, name, len, nullptr);
	});
}

// --- loading and unloading ------------------------------------------------

// After a class produced the file: its modules, sysctls and start-up
// records; a duplicate module unloads it again.
static int linker_file_link(linker_file_t lf)
{
	int error = linker_file_register_modules(lf);
	// A module that is already registered or bad metadata removes the whole file. Other
	// registration errors have been printed, and the file stays loaded.
	if (error == EEXIST || error == ENOEXEC) {
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
		return error;
	}
	// The sysctls go in before the start-up functions run, so those functions find them in place.
	linker_file_register_sysctls(lf);
	linker_file_sysinit(lf);
	// Set last: it tells linker_file_unload that there are sysctls and teardown records to undo. A
	// file given up before this point skips both.
	lf->flags |= LINKER_FILE_LINKED;
	return 0;
}

extern "C" int linker_load_file(const char *filename, linker_file_t *result)
{
	if (securelevel > 0)
		return EPERM;
	linker_file_t lf = linker_find_file_by_name(filename);
	if (lf != nullptr) {
		*result = lf;
		// Loading a file that is already there only adds a reference, so each successful call
		// needs its own unload.
		lf->refs++;
		return 0;
	}
	if (TAILQ_EMPTY(&classes))
		return ENOENT;
	bool foundfile = false;
	linker_class_t lc;
	TAILQ_FOREACH(lc, &classes, link) {
		lf = nullptr;
		int error = LINKER_LOAD_FILE(lc, filename, &lf);
		// ENOENT from a class means it did not find the file; any other result means the file
		// exists but was not usable for that class. If one class returns ENOENT and another
		// EINVAL, the caller gets ENOEXEC at the end.
		if (error != ENOENT)
			foundfile = true;
		if (lf != nullptr) {
			error = linker_file_link(lf);
			if (error != 0)
				return error;
			*result = lf;
			return 0;
		}
	}
	return foundfile ? ENOEXEC : ENOENT;
}

extern "C" int linker_load_image(const char *name, const void *image,
				 size_t len, linker_file_t *result)
{
	if (securelevel > 0)
		return EPERM;
	linker_file_t lf = linker_find_file_by_name(name);
	if (lf != nullptr) {
		*result = lf;
		lf->refs++;
		return 0;
	}
	linker_class_t lc = TAILQ_FIRST(&classes);
	if (lc == nullptr)
		return ENOENT;
	lf = nullptr;
	int error = link_elf_load_image(lc, name, image, len, &lf);
	// A class may fail to produce a file without giving an error; that becomes ENOEXEC, so the
	// caller never sees success without a file.
	if (lf == nullptr)
		return error == ENOENT ? ENOENT : error != 0 ? error : ENOEXEC;
	error = linker_file_link(lf);
	if (error != 0)
		return error;
	*result = lf;
	return 0;
}

extern "C" int linker_load_module(const char *kldname, const char *modname,
				  linker_file_t parent,
				  struct mod_depend *verinfo,
				  linker_file_t *lfpp)
{
	linker_file_t lfdep;
	char *pathname;
	int error;

	if (modname == nullptr) {
		pathname = linker_search_kld(kldname);
	} else {
		if (modlist_lookup2(modname, verinfo) != nullptr)
			return EEXIST;
		if (kldname != nullptr) {
			pathname = linker_strdup(kldname);
		} else {
			// The search reads directories, so it cannot run before a root file system is mounted.
			if (&rootvnode == nullptr || rootvnode == nullptr)
				return ENOENT;
			pathname = linker_search_module(
			    modname, (int)strlen(modname), verinfo);
		}
	}
	if (pathname == nullptr)
		return ENOENT;
	// linker_load_file would quietly add a reference to a file already loaded. This function
	// reports EEXIST instead, so the test has to come first.
	if (linker_find_file_by_name(linker_basename(pathname)) != nullptr) {
		free(pathname, M_LINKER);
		return EEXIST;
	}
	error = linker_load_file(pathname, &lfdep);
	if (error == 0) {
		// A file found by name or hints need not provide the module in the wanted range. Without
		// this check a parent would be tied to a file that does not satisfy it.
		if (modname != nullptr && verinfo != nullptr &&
		    modlist_lookup2(modname, verinfo) == nullptr) {
			linker_file_unload(lfdep, LINKER_UNLOAD_FORCE);
			error = ENOENT;
		} else if (parent != nullptr) {
			// The reference obtained by the load passes to the parent's dependency list, so no
			// extra one is taken here.
			error = linker_file_add_dependency(parent, lfdep);
			if (error == 0 && lfpp != nullptr)
				*lfpp = lfdep;
		} else if (lfpp != nullptr) {
			*lfpp = lfdep;
		}
	}
	free(pathname, M_LINKER);
	return error;
}

extern "C" int linker_load_dependencies(linker_file_t lf)
{
	int error;

	if (linker_kernel_file != nullptr) {
		// Each file depends on the kernel, placed first in its list, so linker_file_lookup_symbol
		// asks the kernel before any other dependency. The reference is taken first because
		// linker_file_add_dependency takes none.
		linker_kernel_file->refs++;
		error = linker_file_add_dependency(lf, linker_kernel_file);
		if (error != 0)
			return error;
	}
	struct mod_metadata **start, **stop;
	if ((error = linker_file_check_metadata(lf)) != 0)
		return error;
	if (linker_file_lookup_set(lf, "modmetadata_set", &start, &stop,
				   nullptr) != 0)
		return 0;
	// Runs over the provided versions before any dependency is loaded, so a duplicate is refused
	// without having pulled in further files.
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		const struct mod_metadata md = md_at(mdp), *mp = &md;
		if (mp->md_type != MDT_VERSION)
			continue;
		int ver = md_version(mp);
		modlist_t mod = modlist_lookup(mp->md_cval, ver);
		if (mod != nullptr) {
			printf("interface %s.%d already present in the KLD "
			       "'%s'!\n",
			       mp->md_cval, ver, mod->container->filename);
			return EEXIST;
		}
	}
	for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
		const struct mod_metadata md = md_at(mdp), *mp = &md;
		if (mp->md_type != MDT_DEPEND)
			continue;
		const char *modname = mp->md_cval;
		struct mod_depend dep = md_depend(mp), *verinfo = &dep;
		if (provided_by_self(start, stop, modname))
			continue;
		modlist_t mod = modlist_lookup2(modname, verinfo);
		if (mod != nullptr) {
			mod->container->refs++;
			error = linker_file_add_dependency(lf, mod->container);
			if (error != 0)
				return error;
			continue;
		}
		// With lf as the parent, the newly loaded file is recorded as its dependency by
		// linker_load_module.
		error = linker_load_module(nullptr, modname, lf, verinfo,
					   nullptr);
		if (error != 0) {
			printf("KLD %s: depends on %s - not available\n",
			       lf->filename, modname);
			return error;
		}
	}
	// Done last, so other files can find these modules only once the dependencies are in place.
	linker_addmodules(lf, start, stop);
	return 0;
}

extern "C" int linker_reference_module(const char *modname,
				       struct mod_depend *verinfo,
				       linker_file_t *result)
{
	mtx_lock(&Giant);
	modlist_t mod = modlist_lookup2(modname, verinfo);
	int error;
	if (mod != nullptr) {
		// The reference is for the caller, who returns it through linker_file_unload. A file that
		// has to be loaded comes back with a reference as well.
		mod->container->refs++;
		*result = mod->container;
		error = 0;
	} else {
		error = linker_load_module(nullptr, modname, nullptr, verinfo,
					   result);
	}
	mtx_unlock(&Giant);
	return error;
}

extern "C" int linker_file_unload(linker_file_t file, int flags)
{
	if (securelevel > 0)
		return EPERM;
	// Modules are asked only when the last reference is going. With more references left, the call
	// just lowers the count and the file keeps running.
	if (file->refs == 1) {
		// Each module is asked in turn; a refusal stops the unload,
		// and modules already unloaded stay so.
		sx_xlock(&modules_sx);
		module_t mod;
		// The lock is dropped around module_unload, so the list may change meanwhile; the head is
		// read afresh in each round instead of following a saved pointer.
		while ((mod = TAILQ_FIRST(&file->modules)) != nullptr) {
			sx_xunlock(&modules_sx);
			int error = module_unload(mod, flags);
			sx_xlock(&modules_sx);
			if (error != 0) {
				sx_xunlock(&modules_sx);
				return error;
			}
			module_release(mod);
		}
		sx_xunlock(&modules_sx);
	}
	file->refs--;
	if (file->refs > 0)
		return 0;

	// Must come before the image is released, since these entries hold names that point into it.
	for (modlist_t ml = TAILQ_FIRST(&found_modules), next; ml != nullptr;
	     ml = next) {
		next = TAILQ_NEXT(ml, link);
		if (ml->container == file) {
			TAILQ_REMOVE(&found_modules, ml, link);
			free(ml, M_LINKER);
		}
	}
	// Teardown functions are code in this file and may use its dependencies, so they run before
	// the dependencies are dropped and before LINKER_UNLOAD.
	if (file->flags & LINKER_FILE_LINKED) {
		file->flags &= ~LINKER_FILE_LINKED;
		linker_file_sysuninit(file);
		linker_file_unregister_sysctls(file);
	}
	mtx_lock(&kld_mtx);
	TAILQ_REMOVE(&linker_files, file, link);
	mtx_unlock(&kld_mtx);
	if (file->deps != nullptr) {
		// Gives back one reference per entry. A dependency that nothing else uses goes from 1 to 0
		// and is unloaded in turn, along with its own dependencies; one that is shared only loses
		// a count.
		for (int i = 0; i < file->ndeps; i++)
			linker_file_unload(file->deps[i], flags);
		free(file->deps, M_LINKER);
		file->deps = nullptr;
	}
	struct common_symbol *cp;
	while ((cp = STAILQ_FIRST(&file->common)) != nullptr) {
		STAILQ_REMOVE_HEAD(&file->common, link);
		free(cp, M_LINKER);
	}
	LINKER_UNLOAD(file);
	free(file->filename, M_LINKER);
	free(file->pathname, M_LINKER);
	file->filename = file->pathname = nullptr;
	kobj_delete((kobj_t)file, M_LINKER);
	return 0;
}

// --- boot-time preload ----------------------------------------------------

static void linker_preload(void *arg __unused)
{
	// These lists use the separate "loaded" link, so a file can be on one of them and on
	// linker_files at the same time.
	TAILQ_HEAD(, linker_file) loaded_files, depended_files;
	TAILQ_INIT(&loaded_files);
	TAILQ_INIT(&depended_files);

	mtx_lock(&Giant);
	while (!TAILQ_EMPTY(&found_modules)) {
		modlist_t ml = TAILQ_FIRST(&found_modules);
		TAILQ_REMOVE(&found_modules, ml, link);
		free(ml, M_LINKER);
	}
	caddr_t modptr = nullptr;
	while ((modptr = preload_search_next_name(modptr)) != nullptr) {
		// The record is the file's name item; its data is the name.
		auto modname = (const char *)modptr + 8;
		auto modtype = (const char *)preload_search_info(modptr, MODINFO_TYPE);
		if (*modname == '\0') {
			printf("Preloaded module at %p does not have a name!\n",
			       modptr);
			continue;
		}
		if (modtype == nullptr) {
			printf("Preloaded module at %p does not have a type!\n",
			       modptr);
			continue;
		}
		if (bootverbose)
			printf("Preloaded %s \"%s\" at %p.\n", modtype, modname,
			       modptr);
		linker_class_t lc;
		TAILQ_FOREACH(lc, &classes, link) {
			linker_file_t lf = nullptr;
			if (LINKER_LINK_PRELOAD(lc, modname, &lf) == 0) {
				if (lf != nullptr && linker_file_check_metadata(lf) != 0)
					linker_file_unload(lf, LINKER_UNLOAD_FORCE);
				else if (lf != nullptr)
					TAILQ_INSERT_TAIL(&loaded_files, lf, loaded);
				break;
			}
		}
	}

	struct mod_metadata **start, **stop;
	// The kernel's modules must be known before the passes below, or preloaded files that depend
	// on them would count as unresolved.
	if (linker_kernel_file != nullptr &&
	    metadata_set(linker_kernel_file, &start, &stop) == 0)
		linker_addmodules(linker_kernel_file, start, stop);

	// Move every file whose dependencies are met, until none moves.
	linker_file_t lf, nlf;
// Each move starts the scan again, because the file just moved may satisfy an earlier one and its
// link now leads into the other list. If A needs B and the order is A, B, the first pass moves B
// and the next moves A. depended_files thus has dependencies ahead of the files that need them.
restart:
	TAILQ_FOREACH(lf, &loaded_files, loaded) {
		bool resolved = true;
		if (linker_file_lookup_set(lf, "modmetadata_set", &start, &stop,
					   nullptr) == 0) {
			for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
				const struct mod_metadata md = md_at(mdp), *mp = &md;
				if (mp->md_type != MDT_DEPEND)
					continue;
				if (provided_by_self(start, stop, mp->md_cval))
					continue;
				struct mod_depend dep = md_depend(mp);
				if (modlist_lookup2(mp->md_cval, &dep) == nullptr) {
					resolved = false;
					break;
				}
			}
			if (resolved) {
				for (struct mod_metadata **mdp = start; mdp < stop;
				     mdp++) {
					const struct mod_metadata md = md_at(mdp), *mp = &md;
					if (mp->md_type != MDT_VERSION)
						continue;
					int ver = md_version(mp);
					if (modlist_lookup(mp->md_cval, ver) != nullptr) {
						printf("module %s already present!\n",
						       mp->md_cval);
						TAILQ_REMOVE(&loaded_files, lf, loaded);
						// Entries this file added in earlier rounds of the loop go too, as the
						// unload removes each found module whose container is the file.
						linker_file_unload(lf, LINKER_UNLOAD_FORCE);
						goto restart;
					}
					modlist_newmodule(mp->md_cval, ver, lf);
				}
			}
		}
		if (resolved) {
			TAILQ_REMOVE(&loaded_files, lf, loaded);
			TAILQ_INSERT_TAIL(&depended_files, lf, loaded);
			goto restart;
		}
	}
	// What is left lacks a dependency or is part of a circle: two files that need each other are
	// never resolved.
	while ((lf = TAILQ_FIRST(&loaded_files)) != nullptr) {
		TAILQ_REMOVE(&loaded_files, lf, loaded);
		printf("KLD file %s is missing dependencies\n", lf->filename);
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
	}

	TAILQ_FOREACH_SAFE(lf, &depended_files, loaded, nlf) {
		if (linker_kernel_file != nullptr) {
			linker_kernel_file->refs++;
			if (linker_file_add_dependency(lf, linker_kernel_file) != 0)
				panic("cannot add dependency");
		}
		// Counts as a user's load, so that kern_kldunload will accept the file; it refuses one
		// whose userrefs is 0.
		lf->userrefs++;
		if (linker_file_lookup_set(lf, "modmetadata_set", &start, &stop,
					   nullptr) == 0) {
			for (struct mod_metadata **mdp = start; mdp < stop; mdp++) {
				const struct mod_metadata md = md_at(mdp), *mp = &md;
				if (mp->md_type != MDT_DEPEND)
					continue;
				struct mod_depend dep = md_depend(mp);
				modlist_t mod = modlist_lookup2(mp->md_cval, &dep);
				if (mod == nullptr)
					continue; // provided by the file itself
				// A file must not hold a reference on itself, or its count could not reach 0 and
				// it could never be unloaded.
				if (mod->container == lf)
					continue;
				mod->container->refs++;
				if (linker_file_add_dependency(lf, mod->container) != 0)
					panic("cannot add dependency");
			}
		}
		// Comes after the dependency list is complete, because linker_file_lookup_symbol resolves
		// names through that list.
		if (LINKER_LINK_PRELOAD_FINISH(lf) != 0) {
			TAILQ_REMOVE(&depended_files, lf, loaded);
			printf("KLD file %s - could not finalize loading\n",
			       lf->filename);
			linker_file_unload(lf, LINKER_UNLOAD_FORCE);
			continue;
		}
		linker_file_register_modules(lf);
		struct sysinit **si_start, **si_stop;
		// Unlike linker_file_link, the start-up records are not run here but added to the boot
		// sequence, so they run in their place among the kernel's own.
		if (linker_file_lookup_set(lf, "sysinit_set", &si_start,
					   &si_stop, nullptr) == 0)
			sysinit_add(si_start, si_stop);
		linker_file_register_sysctls(lf);
		lf->flags |= LINKER_FILE_LINKED;
	}
	mtx_unlock(&Giant);
}
SYSINIT(preload, SI_SUB_KLD, SI_ORDER_MIDDLE, linker_preload, nullptr);

// --- debugger and stack-trace queries -------------------------------------

namespace {

struct elf_dyn {
	int32_t d_tag;
	uint32_t d_val;
};

struct elf_sym {
	uint32_t st_name;
	uint32_t st_value;
	uint32_t st_size;
	uint8_t st_info;
	uint8_t st_other;
	uint16_t st_shndx;
};
// The symbol table is indexed with this structure, so its size must equal the entry size of a
// 32-bit ELF symbol.
static_assert(sizeof(elf_sym) == 16);

constexpr int DT_NULL = 0, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6;

struct symtab {
	const elf_sym *syms;
	const char *strs;
	uint32_t nsyms;
};

} // namespace

extern "C" char _DYNAMIC[] __attribute__((weak));

// Before the linker has made the kernel's file (early panics and traces),
// the kernel's own dynamic table answers; it is linked at its run-time
// address, so its pointers need no relocation.
static const symtab *early_symtab(void)
{
	static symtab tab;
	static bool looked;
	if (looked)
		return tab.syms != nullptr ? &tab : nullptr;
	// Set before the search, so a failure is remembered too. tab.syms tells the two outcomes apart
	// and is cleared below when any of the three tables is missing.
	looked = true;
	if (_DYNAMIC == nullptr)
		return nullptr;
	const uint32_t *hash = nullptr;
	for (auto d = (const elf_dyn *)(void *)_DYNAMIC; d->d_tag != DT_NULL; d++) {
		switch (d->d_tag) {
		case DT_HASH: hash = (const uint32_t *)d->d_val; break;
		case DT_STRTAB: tab.strs = (const char *)d->d_val; break;
		case DT_SYMTAB: tab.syms = (const elf_sym *)d->d_val; break;
		}
	}
	if (hash == nullptr || tab.strs == nullptr || tab.syms == nullptr) {
		tab.syms = nullptr;
		return nullptr;
	}
	// The second word of an ELF hash table is its chain count, which equals the number of symbols;
	// the dynamic table has no entry for that number.
	tab.nsyms = hash[1];
	return &tab;
}

static bool early_named(const symtab *t, const elf_sym *s)
{
	// Leaves out symbols without a name and undefined ones, whose section index is 0 and whose
	// value is no address in the kernel.
	return s->st_name != 0 && s->st_shndx != 0 && t->strs[s->st_name] != '\0';
}

extern "C" int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym)
{
	linker_file_t lf;
	if (linker_kernel_file == nullptr) {
		const symtab *t = early_symtab();
		// Starts at 1 because entry 0 of an ELF symbol table is reserved. A missing table ends the
		// loop at once and gives ENOENT.
		for (uint32_t i = 1; t != nullptr && i < t->nsyms; i++) {
			const elf_sym *s = &t->syms[i];
			if (early_named(t, s) &&
			    strcmp(t->strs + s->st_name, symstr) == 0) {
				*sym = s;
				return 0;
			}
		}
		return ENOENT;
	}
	TAILQ_FOREACH(lf, &linker_files, link)
		if (LINKER_LOOKUP_SYMBOL(lf, symstr, sym) == 0)
			return 0;
	return ENOENT;
}

extern "C" int linker_ddb_search_symbol(vm_offset_t value, c_linker_sym_t *sym,
					long *diffp)
{
	c_linker_sym_t best = nullptr, es;
	// Starting from the full value means a symbol must be nearer than address 0 to count. For
	// 0x1050 with symbols at 0x1000 and 0x1040 the distance falls from 0x50 to 0x10, and the
	// second is returned with diff 0x10.
	u_long bestdiff = value;
	long diff;
	linker_file_t lf;

	if (linker_kernel_file == nullptr) {
		const symtab *t = early_symtab();
		for (uint32_t i = 1; t != nullptr && i < t->nsyms && bestdiff != 0;
		     i++) {
			const elf_sym *s = &t->syms[i];
			if (!early_named(t, s) || s->st_value > value)
				continue;
			vm_offset_t d = value - s->st_value;
			// At equal distance the later symbol wins, but only once one has been found. Without
			// that condition a symbol of value 0, whose distance equals the starting value, would
			// be accepted.
			if (d < bestdiff || (best != nullptr && d == bestdiff)) {
				best = s;
				bestdiff = d;
			}
		}
	} else {
		TAILQ_FOREACH(lf, &linker_files, link) {
			if (LINKER_SEARCH_SYMBOL(lf, (caddr_t)value, &es, &diff) == 0 &&
			    es != nullptr && (u_long)diff < bestdiff) {
				best = es;
				bestdiff = (u_long)diff;
			}
			if (bestdiff == 0)
				break;
		}
	}
	if (best != nullptr) {
		*sym = best;
		*diffp = (long)bestdiff;
		return 0;
	}
	*sym = nullptr;
	*diffp = (long)value;
	return ENOENT;
}

extern "C" int linker_ddb_symbol_values(c_linker_sym_t sym,
					linker_symval_t *symval)
{
	linker_file_t lf;
	if (linker_kernel_file == nullptr) {
		const symtab *t = early_symtab();
		auto s = (const elf_sym *)sym;
		// The caller's pointer is used only if it lies within the early table; one that came from
		// elsewhere gets ENOENT.
		if (t == nullptr || s < t->syms || s >= t->syms + t->nsyms)
			return ENOENT;
		symval->name = t->strs + s->st_name;
		symval->value = s->st_value;
		symval->size = s->st_size;
		return 0;
	}
	TAILQ_FOREACH(lf, &linker_files, link)
		if (LINKER_SYMBOL_VALUES(lf, sym, symval) == 0)
			return 0;
	return ENOENT;
}

// --- system calls ---------------------------------------------------------

static int kld_privileged(struct thread *td)
{
	int error = securelevel_gt(td->td_ucred, 0);
	if (error != 0)
		return error;
	return suser(td);
}

extern "C" int kern_kldload(struct thread *td, const char *file, int *fileid)
{
	linker_file_t lf;
	int error;

	if ((error = kld_privileged(td)) != 0)
		return error;
	// A name with "/" or "." is a file; any other names a module.
	const char *kldname, *modname;
	if (strchr(file, '/') || strchr(file, '.')) {
		kldname = file;
		modname = nullptr;
	} else {
		kldname = nullptr;
		modname = file;
	}
	mtx_lock(&Giant);
	error = linker_load_module(kldname, modname, nullptr, nullptr, &lf);
	if (error == 0) {
		// userrefs counts loads made by users, apart from refs, which also counts dependencies.
		// kern_kldunload needs it to tell the two kinds apart.
		lf->userrefs++;
		if (fileid != nullptr)
			*fileid = lf->id;
	}
	mtx_unlock(&Giant);
	return error;
}

struct kldload_args {
	const char *file;
};

static int kldload(struct thread *td, void *v)
{
	auto uap = (struct kldload_args *)v;
	td->td_retval[0] = -1;
	// kern_kldload makes the same checks, but here they refuse the caller before any memory is
	// allocated or copied.
	int error = securelevel_gt(td->td_ucred, 0);
	if (error != 0)
		return error;
	if ((error = suser(td)) != 0)
		return error;
	char *pathname = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
	if (pathname == nullptr)
		return ENOMEM;
	error = copyinstr(uap->file, pathname, MAXPATHLEN, nullptr);
	int fileid;
	if (error == 0)
		error = kern_kldload(td, pathname, &fileid);
	if (error == 0)
		td->td_retval[0] = fileid;
	free(pathname, M_TEMP);
	return error;
}

extern "C" int kern_kldunload(struct thread *td, int fileid, int flags)
{
	int error;
	if ((error = kld_privileged(td)) != 0)
		return error;
	mtx_lock(&Giant);
	linker_file_t lf = linker_find_file_by_id(fileid);
	if (lf == nullptr) {
		error = ENOENT;
	} else if (lf->nenabled > 0) {
		printf("kldunload: attempt to unload file that has DTrace "
		       "probes enabled\n");
		error = EBUSY;
	} else if (lf->userrefs == 0) {
		printf("kldunload: attempt to unload file that was loaded by "
		       "the kernel\n");
		error = EBUSY;
	} else {
		// Lowered first because a successful unload may free lf, after which it must not be
		// touched. Only on failure does the file surely still exist, and the count is put back.
		lf->userrefs--;
		error = linker_file_unload(lf, flags);
		if (error != 0)
			lf->userrefs++;
	}
	mtx_unlock(&Giant);
	return error;
}

struct kldunload_args {
	int fileid;
};

static int kldunload(struct thread *td, void *v)
{
	return kern_kldunload(td, ((struct kldunload_args *)v)->fileid,
			      LINKER_UNLOAD_NORMAL);
}

struct kldunloadf_args {
	int fileid;
	int flags;
};

static int kldunloadf(struct thread *td, void *v)
{
	auto uap = (struct kldunloadf_args *)v;
	if (uap->flags != LINKER_UNLOAD_NORMAL && uap->flags != LINKER_UNLOAD_FORCE)
		return EINVAL;
	return kern_kldunload(td, uap->fileid, uap->flags);
}

struct kldfind_args {
	const char *file;
};

static int kldfind(struct thread *td, void *v)
{
	auto uap = (struct kldfind_args *)v;
	td->td_retval[0] = -1;
	char *pathname = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
	if (pathname == nullptr)
		return ENOMEM;
	int error = copyinstr(uap->file, pathname, MAXPATHLEN, nullptr);
	if (error == 0) {
		mtx_lock(&Giant);
		linker_file_t lf =
		    linker_find_file_by_name(linker_basename(pathname));
		if (lf != nullptr)
			td->td_retval[0] = lf->id;
		else
			error = ENOENT;
		mtx_unlock(&Giant);
	}
	free(pathname, M_TEMP);
	return error;
}

struct kldnext_args {
	int fileid;
};

static int kldnext(struct thread *td, void *v)
{
	auto uap = (struct kldnext_args *)v;
	int error = 0;
	mtx_lock(&Giant);
	// Id 0 asks for the first file and a result of 0 marks the end, so a caller can loop from 0 to
	// 0: with files 1, 2 and 5 it sees 1, 2, 5, 0.
	if (uap->fileid == 0) {
		mtx_lock(&kld_mtx);
		linker_file_t lf = TAILQ_FIRST(&linker_files);
		td->td_retval[0] = lf != nullptr ? lf->id : 0;
		mtx_unlock(&kld_mtx);
	} else {
		linker_file_t lf = linker_find_file_by_id(uap->fileid);
		if (lf != nullptr) {
			lf = TAILQ_NEXT(lf, link);
			td->td_retval[0] = lf != nullptr ? lf->id : 0;
		} else {
			error = ENOENT;
		}
	}
	mtx_unlock(&Giant);
	return error;
}

extern "C" int kern_kldstat(struct thread *td, int fileid,
			    struct kld_file_stat *stat)
{
	mtx_lock(&Giant);
	linker_file_t lf = linker_find_file_by_id(fileid);
	if (lf == nullptr) {
		mtx_unlock(&Giant);
		return ENOENT;
	}
	// The version field holds the size of the caller's structure. The short form is filled without
	// pathname, the full size includes it, and any other value is refused.
	int version = stat->version;
	if (version != KLD_FILE_STAT_SHORT && version != (int)sizeof(*stat)) {
		mtx_unlock(&Giant);
		return EINVAL;
	}
	strlcpy(stat->name, lf->filename, sizeof(stat->name));
	stat->refs = lf->refs;
	stat->id = lf->id;
	stat->address = lf->address;
	stat->size = lf->size;
	if (version == (int)sizeof(*stat))
		strlcpy(stat->pathname, lf->pathname, sizeof(stat->pathname));
	mtx_unlock(&Giant);
	td->td_retval[0] = 0;
	return 0;
}

struct kldstat_args {
	int fileid;
	struct kld_file_stat *stat;
};

static int kldstat(struct thread *td, void *v)
{
	auto uap = (struct kldstat_args *)v;
	uint32_t version;
	int error = copyin(&uap->stat->version, &version, sizeof(version));
	if (error != 0)
		return error;
	// The version word is a byte count: taken unsigned, so a negative
	// one cannot slip under the bound and overrun the record.
	size_t len = version > sizeof(struct kld_file_stat)
			 ? sizeof(struct kld_file_stat)
			 : version;
	// Zeroed, so the part beyond the len bytes copied in holds no old kernel memory. Copying back
	// the same len keeps a short caller's structure from being overrun.
	auto stat = (struct kld_file_stat *)malloc(sizeof(struct kld_file_stat), M_TEMP,
						   M_WAITOK | M_ZERO);
	if (stat == nullptr)
		return ENOMEM;
	error = copyin(uap->stat, stat, len);
	if (error == 0)
		error = kern_kldstat(td, uap->fileid, stat);
	if (error == 0)
		error = copyout(stat, uap->stat, len);
	free(stat, M_TEMP);
	return error;
}

struct kldfirstmod_args {
	int fileid;
};

static int kldfirstmod(struct thread *td, void *v)
{
	auto uap = (struct kldfirstmod_args *)v;
	int error = 0;
	mtx_lock(&Giant);
	linker_file_t lf = linker_find_file_by_id(uap->fileid);
	if (lf != nullptr) {
		// A shared lock is enough, as the module list is only read. A file without modules gives
		// 0.
		sx_slock(&modules_sx);
		module_t mp = TAILQ_FIRST(&lf->modules);
		td->td_retval[0] = mp != nullptr ? module_getid(mp) : 0;
		sx_sunlock(&modules_sx);
	} else {
		error = ENOENT;
	}
	mtx_unlock(&Giant);
	return error;
}

struct kldsym_args {
	int fileid;
	int cmd;
	void *data;
};

static int kldsym(struct thread *, void *v)
{
	auto uap = (struct kldsym_args *)v;
	struct kld_sym_lookup lookup;
	int error = copyin(uap->data, &lookup, sizeof(lookup));
	if (error != 0)
		return error;
	if (lookup.version != (int)sizeof(lookup) || uap->cmd != KLDSYM_LOOKUP)
		return EINVAL;
	char *symstr = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
	if (symstr == nullptr)
		return ENOMEM;
	if ((error = copyinstr(lookup.symname, symstr, MAXPATHLEN, nullptr)) != 0) {
		free(symstr, M_TEMP);
		return error;
	}
	mtx_lock(&Giant);
	c_linker_sym_t sym;
	linker_symval_t symval;
	error = ENOENT;
	// A hit needs both the name and its values; a file that knows only one of them is passed over
	// in the search.
	auto found = [&](linker_file_t lf) {
		if (LINKER_LOOKUP_SYMBOL(lf, symstr, &sym) == 0 &&
		    LINKER_SYMBOL_VALUES(lf, sym, &symval) == 0) {
			lookup.symvalue = (uintptr_t)symval.value;
			lookup.symsize = symval.size;
			return true;
		}
		return false;
	};
	if (uap->fileid != 0) {
		linker_file_t lf = linker_find_file_by_id(uap->fileid);
		if (lf != nullptr && found(lf))
			error = copyout(&lookup, uap->data, sizeof(lookup));
	} else {
		linker_file_t lf;
		bool hit = false;
		mtx_lock(&kld_mtx);
		TAILQ_FOREACH(lf, &linker_files, link)
			if ((hit = found(lf)))
				break;
		mtx_unlock(&kld_mtx);
		// The copy waits until kld_mtx is released, because copyout may fault on a user page and
		// sleep, which is not allowed with that mutex held.
		if (hit)
			error = copyout(&lookup, uap->data, sizeof(lookup));
	}
	mtx_unlock(&Giant);
	free(symstr, M_TEMP);
	return error;
}

static int sysctl_kern_function_list_iterate(const char *name, void *opaque)
{
	auto req = (struct sysctl_req *)opaque;
	return SYSCTL_OUT(req, name, strlen(name) + 1);
}

static int sysctl_kern_function_list(SYSCTL_HANDLER_ARGS)
{
	// Wires the user's buffer in advance, so that SYSCTL_OUT does not fault and sleep while
	// kld_mtx is held in the walk below.
	int error = sysctl_wire_old_buffer(req, 0);
	if (error != 0)
		return error;
	linker_file_t lf;
	mtx_lock(&kld_mtx);
	TAILQ_FOREACH(lf, &linker_files, link) {
		error = LINKER_EACH_FUNCTION_NAME(
		    lf, sysctl_kern_function_list_iterate, req);
		if (error != 0) {
			mtx_unlock(&kld_mtx);
			return error;
		}
	}
	mtx_unlock(&kld_mtx);
	return SYSCTL_OUT(req, "", 1);
}
SYSCTL_PROC(_kern, OID_AUTO, function_list, CTLTYPE_OPAQUE | CTLFLAG_RD,
	    nullptr, 0, sysctl_kern_function_list, "", "kernel function list");

static void kld_sysent(void *dummy __unused)
{
	// The first number is the argument count, which must match the fields of the call's argument
	// structure: one for kldload, two for kldstat, three for kldsym.
	sysent[SYS_kldload] = {1, kldload, 0, 0, 0, 0};
	sysent[SYS_kldunload] = {1, kldunload, 0, 0, 0, 0};
	sysent[SYS_kldfind] = {1, kldfind, 0, 0, 0, 0};
	sysent[SYS_kldnext] = {1, kldnext, 0, 0, 0, 0};
	sysent[SYS_kldstat] = {2, kldstat, 0, 0, 0, 0};
	sysent[SYS_kldfirstmod] = {1, kldfirstmod, 0, 0, 0, 0};
	sysent[SYS_kldsym] = {3, kldsym, 0, 0, 0, 0};
	sysent[SYS_kldunloadf] = {2, kldunloadf, 0, 0, 0, 0};
}
SYSINIT(kld_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, kld_sysent, nullptr);

// --- file access ------------------------------------------------------------

// Opened for reading through the VFS, following links; the vnode comes
// back referenced and unlocked.
extern "C" int linker_vn_open(const char *path, int oflags, struct vnode **vpp)
{
	struct thread *td = curthread;
	struct nameidata nd;
	int flags = FREAD | oflags;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, td);
	int error = vn_open(&nd, &flags, 0, -1);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	// Releases only the path buffer that the lookup allocated; the vnode is kept for the caller.
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	*vpp = nd.ni_vp;
	// vn_open returns the vnode locked. It is unlocked here because the helpers below each take
	// the lock for themselves.
	VOP_UNLOCK(nd.ni_vp, 0, td);
	return 0;
}

extern "C" int linker_vn_getattr(struct vnode *vp, struct vattr *vap)
{
	struct thread *td = curthread;
	vn_lock(vp, LK_SHARED | LK_RETRY, td);
	int error = VOP_GETATTR(vp, vap, td->td_ucred, td);
	VOP_UNLOCK(vp, 0, td);
	return error;
}

extern "C" int linker_vn_read(struct vnode *vp, void *buf, size_t len,
			      off_t off, int *resid)
{
	struct thread *td = curthread;
	vn_lock(vp, LK_SHARED | LK_RETRY, td);
	// IO_NODELOCKED says that the vnode is already locked here, so vn_rdwr does not lock it again.
	// The number of bytes not read comes back in resid, which is how callers notice a short read.
	int error = vn_rdwr(UIO_READ, vp, buf, (int)len, off, UIO_SYSSPACE,
			    IO_NODELOCKED, td->td_ucred, NOCRED, resid, td);
	VOP_UNLOCK(vp, 0, td);
	return error;
}

extern "C" void linker_vn_close(struct vnode *vp)
{
	struct thread *td = curthread;
	// Closed with the FREAD that linker_vn_open always sets, so the count of readers taken at the
	// open is given back.
	vn_close(vp, FREAD, td->td_ucred, td);
}
