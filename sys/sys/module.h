#pragma once
// Modules: named units of kernel code told of load, unload, shutdown and
// quiesce events. A declaration is a moduledata record, a kind-2 metadata
// record in modmetadata_set and a start-up step calling
// module_register_init.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/kernel.h"
#include "sys/linker_set.h"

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

struct module {
	TAILQ_ENTRY(module) link;       // all modules, in registration order
	TAILQ_ENTRY(module) flink;      // the container file's modules
	struct linker_file *file;       // container, or null
	int refs;
	int id;
	char *name;                     // copy stored after the record
	modeventhand_t handler;
	void *arg;
	union {
		int intval;
		u_int uintval;
		long longval;
		u_long ulongval;
	} data;
};

#define MODULE_METADATA(uniq, type, data, cval)                                \
	static struct mod_metadata _mod_metadata##uniq = {                     \
	    MDT_STRUCT_VERSION, type, data, cval};                             \
	DATA_SET(modmetadata_set, _mod_metadata##uniq)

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
__END_DECLS
