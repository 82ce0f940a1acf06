#pragma once
// The kernel linker: loaded object files (the kernel, preloaded and
// run-time files), their classes, found modules and symbol queries; and
// the preloaded-file metadata the loader hands over, with its searches.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/kobj.h"
#include "sys/linker_ddb.h"

// Item kinds. Each item: 32-bit kind, 32-bit length, data padded to 4.
#define MODINFO_END 0x0000
#define MODINFO_NAME 0x0001
#define MODINFO_TYPE 0x0002
#define MODINFO_ADDR 0x0003
#define MODINFO_SIZE 0x0004
#define MODINFO_EMPTY 0x0005
#define MODINFO_METADATA 0x8000
#define MODINFOMD_SSYM 0x0003
#define MODINFOMD_ESYM 0x0004
#define MODINFOMD_DYNAMIC 0x0005

__BEGIN_DECLS
extern caddr_t preload_metadata;

caddr_t preload_search_by_name(const char *name);
caddr_t preload_search_by_type(const char *type);
caddr_t preload_search_next_name(caddr_t base);
caddr_t preload_search_info(caddr_t mod, int inf);
int preload_delete_name(const char *name);
void preload_bootstrap_relocate(vm_offset_t offset);
__END_DECLS

typedef struct linker_file *linker_file_t;
typedef struct linker_class *linker_class_t;
typedef c_linker_sym_t linker_sym_t;

struct module;
struct mod_depend;
struct vnode;
struct vattr;

// A common symbol's entry; its zero-filled storage and the name follow it
// in the same allocation.
struct common_symbol {
	STAILQ_ENTRY(common_symbol) link;
	char *name;
	caddr_t address;
};

struct linker_file {
	kobj_ops_t ops;                   // kernel-object header
	int refs;                         // kernel references, from 1
	int userrefs;                     // loads asked for by user space
	int flags;
#define LINKER_FILE_LINKED 0x1            // start-up records run, sysctls in
	TAILQ_ENTRY(linker_file) link;    // linker_files
	char *filename;                   // base name, owned
	char *pathname;                   // owned
	int id;
	caddr_t address;                  // load address and size of the image
	size_t size;
	int ndeps;
	linker_file_t *deps;              // owned, one slot per dependency
	STAILQ_HEAD(, common_symbol) common;
	TAILQ_HEAD(, module) modules;
	TAILQ_ENTRY(linker_file) loaded;  // the boot-time preload's sort
	int loadcnt;
	int nenabled;                     // enabled tracing probes
	int fbt_nentries;                 // type-data words, never set here
	void *ctf_data;
};

// A linker class is a kernel-object class kept on the class list.
struct linker_class {
	struct kobj_class kc;
	TAILQ_ENTRY(linker_class) link;
};

// The type-data record linker_ctf_get fills: 36 bytes.
typedef struct linker_ctf {
	const uint8_t *ctftab;
	const uint8_t *symtab;
	const char *strtab;
	int ctfcnt;
	int nsym;
	int strcnt;
	void *ctfoffp;
	void *typoffp;
	long typlen;
} linker_ctf_t;
static_assert(sizeof(void *) != 4 || sizeof(linker_ctf_t) == 36);

typedef int (*linker_function_name_callback_t)(const char *name, void *arg);
typedef int (*linker_function_nameval_callback_t)(linker_file_t lf, int index,
						  linker_symval_t *val,
						  void *arg);
typedef int (*linker_predicate_t)(linker_file_t lf, void *context);

// The class interface, in method order; every default is
// kobj_error_method (ENXIO).
#define LINKER_IF_METHODS(M, MC)                                               \
	M(int, LINKER_LOOKUP_SYMBOL, linker_lookup_symbol,                     \
	  (linker_file_t file, const char *name, c_linker_sym_t *sym),         \
	  (file, name, sym), kobj_error_method)                                \
	M(int, LINKER_SYMBOL_VALUES, linker_symbol_values,                     \
	  (linker_file_t file, c_linker_sym_t sym, linker_symval_t *val),      \
	  (file, sym, val), kobj_error_method)                                 \
	M(int, LINKER_SEARCH_SYMBOL, linker_search_symbol,                     \
	  (linker_file_t file, caddr_t value, c_linker_sym_t *sym,             \
	   long *diffp),                                                       \
	  (file, value, sym, diffp), kobj_error_method)                        \
	M(int, LINKER_EACH_FUNCTION_NAME, linker_each_function_name,           \
	  (linker_file_t file, linker_function_name_callback_t cb, void *arg), \
	  (file, cb, arg), kobj_error_method)                                  \
	M(int, LINKER_EACH_FUNCTION_NAMEVAL, linker_each_function_nameval,     \
	  (linker_file_t file, linker_function_nameval_callback_t cb,          \
	   void *arg),                                                         \
	  (file, cb, arg), kobj_error_method)                                  \
	M(int, LINKER_LOOKUP_SET, linker_lookup_set,                           \
	  (linker_file_t file, const char *name, void ***start, void ***stop,  \
	   int *count),                                                        \
	  (file, name, start, stop, count), kobj_error_method)                 \
	M(void, LINKER_UNLOAD, linker_unload, (linker_file_t file), (file),    \
	  kobj_error_method)                                                   \
	M(int, LINKER_CTF_GET, linker_ctf_get,                                 \
	  (linker_file_t file, linker_ctf_t *lc), (file, lc),                  \
	  kobj_error_method)                                                   \
	MC(int, LINKER_LOAD_FILE, linker_load_file,                            \
	   (linker_class_t cls, const char *filename, linker_file_t *result),  \
	   (cls, filename, result), kobj_error_method)                         \
	MC(int, LINKER_LINK_PRELOAD, linker_link_preload,                      \
	   (linker_class_t cls, const char *filename, linker_file_t *result),  \
	   (cls, filename, result), kobj_error_method)                         \
	M(int, LINKER_LINK_PRELOAD_FINISH, linker_link_preload_finish,         \
	  (linker_file_t file), (file), kobj_error_method)

LINKER_IF_METHODS(KOBJ_IF_DECL_ONE, KOBJ_IF_DECL_CLASS)

#include "sys/module.h"

// One entry per module interface a loaded file provides.
typedef struct modlist {
	TAILQ_ENTRY(modlist) link;
	linker_file_t container;
	const char *name;
	int version;
} *modlist_t;

// The loader's status records of kldstat (1044 or 2068 bytes).
#define MAXPATHLEN 1024
struct kld_file_stat {
	int version;
	char name[MAXPATHLEN];
	int refs;
	int id;
	caddr_t address;
	size_t size;
	char pathname[MAXPATHLEN];
};
static_assert(sizeof(struct kld_file_stat) == 2068);
static_assert(__builtin_offsetof(struct kld_file_stat, refs) == 1028);
static_assert(__builtin_offsetof(struct kld_file_stat, pathname) == 1044);
#define KLD_FILE_STAT_SHORT 1044

// kldsym's lookup record: 24 bytes.
struct kld_sym_lookup {
	int version;
	char *symname;
	uint32_t unused;
	uint64_t symvalue;
	uint32_t symsize;
} __attribute__((packed));
static_assert(sizeof(struct kld_sym_lookup) == 24);
static_assert(__builtin_offsetof(struct kld_sym_lookup, symvalue) == 12);
#define KLDSYM_LOOKUP 1

#define LINKER_UNLOAD_NORMAL 0
#define LINKER_UNLOAD_FORCE 1

#define LINKER_HINTS_MAX (100 * 1024)

__BEGIN_DECLS
extern linker_file_t linker_kernel_file;
extern int kld_debug;

int linker_add_class(linker_class_t cls);
linker_file_t linker_make_file(const char *pathname, linker_class_t cls);
int linker_load_file(const char *filename, linker_file_t *result);
int linker_load_module(const char *kldname, const char *modname,
		       linker_file_t parent, struct mod_depend *verinfo,
		       linker_file_t *lfpp);
int linker_load_dependencies(linker_file_t lf);
int linker_reference_module(const char *modname, struct mod_depend *verinfo,
			    linker_file_t *result);
int linker_file_unload(linker_file_t file, int flags);
linker_file_t linker_find_file_by_name(const char *filename);
linker_file_t linker_find_file_by_id(int fileid);
int linker_file_foreach(linker_predicate_t predicate, void *context);
int linker_file_add_dependency(linker_file_t file, linker_file_t dep);
caddr_t linker_file_lookup_symbol(linker_file_t file, const char *name,
				  int deps);
int linker_file_lookup_set(linker_file_t file, const char *name, void *start,
			   void *stop, int *count);
int linker_file_function_listall(linker_file_t lf,
				 linker_function_nameval_callback_t cb,
				 void *arg);
int linker_ctf_get(linker_file_t file, linker_ctf_t *lc);
char *linker_strdup(const char *str);
const char *linker_basename(const char *path);
modlist_t modlist_lookup2(const char *name, struct mod_depend *verinfo);

// A file image already in kernel memory, loaded as linker_load_file
// loads a file (used by tests and by callers that fetched the bytes).
int linker_load_image(const char *name, const void *image, size_t len,
		      linker_file_t *result);

// The hints walk over a buffer holding a whole hints file: the file name
// of the best record for the module (not terminated), or null.
const char *linker_hints_find(const u_char *buf, size_t len,
			      const char *modname, struct mod_depend *verinfo,
			      int *namelen);

// Reading files for the linker and the ELF class: opened for reading and
// unlocked; read with the byte count not read in *resid.
int linker_vn_open(const char *path, int oflags, struct vnode **vpp);
int linker_vn_getattr(struct vnode *vp, struct vattr *vap);
int linker_vn_read(struct vnode *vp, void *buf, size_t len, off_t off,
		   int *resid);
void linker_vn_close(struct vnode *vp);

int kern_kldload(struct thread *td, const char *file, int *fileid);
int kern_kldunload(struct thread *td, int fileid, int flags);
int kern_kldstat(struct thread *td, int fileid, struct kld_file_stat *stat);
__END_DECLS

// The ELF class (link_elf.cc) and the machine's relocation routines.
#define ELF_RELOC_REL 1
#define ELF_RELOC_RELA 2
typedef caddr_t (*elf_lookup_fn)(linker_file_t lf, uint32_t symidx, int deps);

__BEGIN_DECLS
int elf_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type,
	      elf_lookup_fn lookup);
int elf_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data,
		    int type, elf_lookup_fn lookup);
int elf_cpu_load_file(linker_file_t lf);
int elf_cpu_unload_file(linker_file_t lf);
caddr_t elf_lookup(linker_file_t lf, uint32_t symidx, int deps);
uint32_t elf_hash(const char *name);
int link_elf_load_image(linker_class_t cls, const char *name,
			const void *image, size_t len, linker_file_t *result);
int early_boot_platform_init_callback(void);
__END_DECLS
