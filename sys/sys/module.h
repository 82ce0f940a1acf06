#pragma once
// Modules: named units of kernel code told of load, unload, shutdown and
// quiesce events. A declaration is a moduledata record, a kind-2 metadata
// record in modmetadata_set and a start-up step calling
// module_register_init.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/kernel.h"
#include "sys/linker_set.h"
#include "sys/sysent.h"

typedef enum modeventtype {
	MOD_LOAD = 0,
	MOD_UNLOAD = 1,
	MOD_SHUTDOWN = 2,
	MOD_QUIESCE = 3,
} modeventtype_t;

typedef struct module *module_t;
typedef int (*modeventhand_t)(module_t mod, int what, void *arg);

typedef struct moduledata {
	const char *name;
	modeventhand_t evhand;
	void *priv;
} moduledata_t;
static_assert(sizeof(void *) != 4 || sizeof(moduledata_t) == 12);

#define MDT_DEPEND 1
#define MDT_MODULE 2
#define MDT_VERSION 3

#define MDT_STRUCT_VERSION 1

struct mod_metadata {
	int md_version;
	int md_type;
	const void *md_data;
	const char *md_cval;
};
static_assert(sizeof(void *) != 4 || sizeof(struct mod_metadata) == 16);

struct linker_file;

typedef union modspecific {
	int intval;
	u_int uintval;
	long longval;
	u_long ulongval;
} modspecific_t;

struct mod_depend {
	int md_ver_minimum;
	int md_ver_preferred;
	int md_ver_maximum;
};
static_assert(sizeof(struct mod_depend) == 12);

struct mod_version {
	int mv_version;
};

// modstat's record: 44 bytes, or 48 with the data word.
#define MAXMODNAME 32
struct module_stat {
	int version;
	char name[MAXMODNAME];
	int refs;
	int id;
	modspecific_t data;
};
static_assert(sizeof(struct module_stat) == 48);
static_assert(__builtin_offsetof(struct module_stat, refs) == 36);

struct module {
	TAILQ_ENTRY(module) link;       // all modules, in registration order
	TAILQ_ENTRY(module) flink;      // the container file's modules
	struct linker_file *file;       // container, or null
	int refs;
	int id;
	char *name;                     // copy stored after the record
	modeventhand_t handler;
	void *arg;
	modspecific_t data;
};

#define MODULE_METADATA(uniq, type, data, cval)                                \
	static struct mod_metadata _mod_metadata##uniq = {                     \
	    MDT_STRUCT_VERSION, type, data, cval};                             \
	DATA_SET(modmetadata_set, _mod_metadata##uniq)

// Version and dependency records: the file provides the module interface
// at a version, or needs it within a range.
#define MODULE_VERSION(module, version)                                        \
	static struct mod_version _##module##_version = {version};            \
	MODULE_METADATA(_##module##_version, MDT_VERSION,                      \
			&_##module##_version, #module)

#define MODULE_DEPEND(module, mdepend, vmin, vpref, vmax)                      \
	static struct mod_depend _##module##_depend_on_##mdepend = {          \
	    vmin, vpref, vmax};                                                \
	MODULE_METADATA(_md_##module##_on_##mdepend, MDT_DEPEND,               \
			&_##module##_depend_on_##mdepend, #mdepend)

#define DECLARE_MODULE(name, data, sub, order)                                 \
	MODULE_METADATA(_md_##name, MDT_MODULE, &data, #name);                 \
	SYSINIT(name##module, sub, order, module_register_init, &data)

__BEGIN_DECLS
void module_register_init(const void *data);
int module_register(const struct moduledata *data, struct linker_file *file);
module_t module_lookupbyname(const char *name);
module_t module_lookupbyid(int modid);
void module_reference(module_t mod);
void module_release(module_t mod);
int module_unload(module_t mod, int flags);
int module_getid(module_t mod);
module_t module_getfnext(module_t mod);
void module_setspecific(module_t mod, void *data);
int modevent_nop(module_t mod, int what, void *arg);
void module_init(void *arg);
void module_shutdown(void *arg, int howto);
extern struct sx modules_sx;
__END_DECLS

// Modules that provide system calls.
struct syscall_module_data {
	modeventhand_t chainevh;  // chained handler, or null
	void *chainarg;
	int *offset;              // slot number; -1 asks for any free one
	struct sysent *new_sysent;
	struct sysent old_sysent;
};

struct syscall_helper_data {
	struct sysent new_sysent;
	struct sysent old_sysent;
	int syscall_no;           // -1 ends an array
	int registered;
};
static_assert(sizeof(struct syscall_helper_data) == 56);

__BEGIN_DECLS
int syscall_register(int *offset, struct sysent *new_sysent,
		     struct sysent *old_sysent);
int syscall_deregister(int *offset, struct sysent *old_sysent);
int syscall_module_handler(module_t mod, int what, void *arg);
int syscall_helper_register(struct syscall_helper_data *sd);
int syscall_helper_unregister(struct syscall_helper_data *sd);
int lkmnosys(struct thread *td, void *args);
int lkmressys(struct thread *td, void *args);
__END_DECLS
