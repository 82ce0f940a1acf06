#pragma once
// Kernel objects: classes with method tables and inheritance, objects whose
// first word points at their class's compiled operations table, and the
// 256-slot direct-mapped method cache behind every call.

#include "sys/types.h"
#include "sys/malloc.h"

typedef struct kobj *kobj_t;
typedef struct kobj_class *kobj_class_t;
typedef struct kobj_method kobj_method_t;
typedef int (*kobjop_t)(void);
typedef struct kobj_ops *kobj_ops_t;
typedef struct kobjop_desc *kobjop_desc_t;

struct kobj_method {
	kobjop_desc_t desc;
	kobjop_t func;
};
static_assert(sizeof(void *) != 4 || sizeof(struct kobj_method) == 8);

struct kobj_class {
	const char *name;
	kobj_method_t *methods;   // ended by an entry with a null descriptor
	size_t size;              // bytes of an object (a driver's soft state)
	kobj_class_t *baseclasses; // null-terminated, or null
	u_int refs;               // objects, devclasses and static compiles
	kobj_ops_t ops;           // null until compiled
};
static_assert(sizeof(void *) != 4 || sizeof(struct kobj_class) == 24);

#define KOBJ_CACHE_SIZE 256

struct kobj_ops {
	kobj_method_t *cache[KOBJ_CACHE_SIZE];
	kobj_class_t cls;
};
static_assert(sizeof(void *) != 4 || sizeof(struct kobj_ops) == 1028);

struct kobj {
	kobj_ops_t ops;
};

struct kobjop_desc {
	unsigned int id;          // 0 until a compiled class names it
	kobj_method_t *deflt;     // {this descriptor, default function}
};
static_assert(sizeof(void *) != 4 || sizeof(struct kobjop_desc) == 8);

#define KOBJMETHOD(NAME, FUNC) {&NAME##_desc, (kobjop_t)(void (*)(void))(FUNC)}

#define DEFINE_CLASS_0(name, classvar, methods, size)                         \
	struct kobj_class classvar = {#name, methods, size, nullptr, 0, nullptr}

MALLOC_DECLARE(M_KOBJ);

__BEGIN_DECLS
extern u_int kobj_next_id;

void kobj_class_compile(kobj_class_t cls);
void kobj_class_compile_static(kobj_class_t cls, kobj_ops_t ops);
void kobj_class_free(kobj_class_t cls);
kobj_t kobj_create(kobj_class_t cls, struct malloc_type *mtype, int mflags);
void kobj_init(kobj_t obj, kobj_class_t cls);
void kobj_delete(kobj_t obj, struct malloc_type *mtype);
kobj_method_t *kobj_lookup_method(kobj_class_t cls, kobj_method_t **cep,
				  kobjop_desc_t desc);
void kobj_unregister_method(struct kobjop_desc *desc);
int kobj_error_method(void);
void kobj_init_mutex(void *arg);
__END_DECLS

// The inline half of a call: a hit costs two loads and a compare.
#define KOBJOPLOOKUP(OPS, OP)                                                  \
	do {                                                                   \
		kobjop_desc_t _desc = &OP##_desc;                              \
		kobj_method_t **_cep = &(OPS)->cache[_desc->id & (KOBJ_CACHE_SIZE - 1)]; \
		kobj_method_t *_ce = *_cep;                                    \
		if (_ce->desc != _desc)                                        \
			_ce = kobj_lookup_method((OPS)->cls, _cep, _desc);     \
		_m = _ce->func;                                                \
	} while (0)

// Interfaces are declared with an X-macro list of
//   M(return type, UPPER, lower, (typed parameters), (argument names), default)
// where the first parameter is the object (or, for class methods, the class).
// KOBJ_IF_DECLARE makes each method's descriptor, default entry, type and
// inline caller; KOBJ_IF_DEFINE, in exactly one file, the storage.
#define KOBJ_IF_DECL_ONE(ret, UP, name, params, args, dflt)                   \
	extern "C" struct kobjop_desc name##_desc;                             \
	extern "C" kobj_method_t name##_method_default;                        \
	typedef ret name##_t params;                                           \
	static inline ret UP params                                            \
	{                                                                      \
		kobjop_t _m;                                                   \
		KOBJOPLOOKUP(((kobj_t)(KOBJ_FIRST_ARG args))->ops, name);      \
		return ((name##_t *)(void (*)(void))_m) args;                  \
	}

// Class-level methods dispatch through the class's own table.
#define KOBJ_IF_DECL_CLASS(ret, UP, name, params, args, dflt)                 \
	extern "C" struct kobjop_desc name##_desc;                             \
	extern "C" kobj_method_t name##_method_default;                        \
	typedef ret name##_t params;                                           \
	static inline ret UP params                                            \
	{                                                                      \
		kobjop_t _m;                                                   \
		KOBJOPLOOKUP(((kobj_class_t)(KOBJ_FIRST_ARG args))->ops, name); \
		return ((name##_t *)(void (*)(void))_m) args;                  \
	}

#define KOBJ_IF_DEFINE_ONE(ret, UP, name, params, args, dflt)                 \
	extern "C" {                                                           \
	struct kobjop_desc name##_desc = {0, &name##_method_default};          \
	kobj_method_t name##_method_default = {                                \
	    &name##_desc, (kobjop_t)(void (*)(void))(dflt)};                   \
	}

#define KOBJ_FIRST_ARG(a, ...) a
