// Kernel objects: compiling classes into operations tables and resolving
// cache misses. Calls themselves are expanded inline (sys/kobj.h).

#include "sys/kobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_KOBJ, "kobj", "Kernel object structures");

extern "C" {
u_int kobj_next_id = 1;
}

static struct mtx kobj_mtx;

SYSCTL_UINT(_kern, OID_AUTO, kobj_methodcount, CTLFLAG_RD, &kobj_next_id, 0,
	    "");

// Empty slots point here; no descriptor ever equals its null one.
static kobj_method_t null_method = {nullptr, nullptr};

extern "C" void kobj_init_mutex(void *arg __unused)
{
	if (!mtx_initialized(&kobj_mtx))
		mtx_init(&kobj_mtx, "kobj", nullptr, MTX_DEF);
}
SYSINIT(kobj, SI_SUB_LOCK, SI_ORDER_ANY, kobj_init_mutex, nullptr);

extern "C" int kobj_error_method(void)
{
	return ENXIO;
}

static void kobj_register_method(struct kobjop_desc *desc)
{
	if (desc->id == 0)
		desc->id = kobj_next_id++;
}

extern "C" void kobj_unregister_method(struct kobjop_desc *desc __unused)
{
	// Ids are never reclaimed.
}

// Under kobj_mtx.
static void kobj_class_compile_common(kobj_class_t cls, kobj_ops_t ops)
{
	if (cls->ops != nullptr)
		return;
	for (kobj_method_t *m = cls->methods; m != nullptr && m->desc != nullptr;
	     m++)
		kobj_register_method(m->desc);
	for (int i = 0; i < KOBJ_CACHE_SIZE; i++)
		ops->cache[i] = &null_method;
	ops->cls = cls;
	cls->ops = ops;
}

extern "C" void kobj_class_compile(kobj_class_t cls)
{
	// Allocated before the lock: malloc may sleep on its own locks.
	kobj_ops_t ops = (kobj_ops_t)malloc(sizeof(struct kobj_ops), M_KOBJ,
					    M_NOWAIT);
	if (ops == nullptr)
		panic("kobj_compile_methods: out of memory");

	mtx_lock(&kobj_mtx);
	if (cls->ops != nullptr) {
		mtx_unlock(&kobj_mtx);
		free(ops, M_KOBJ);
		return;
	}
	kobj_class_compile_common(cls, ops);
	mtx_unlock(&kobj_mtx);
}

extern "C" void kobj_class_compile_static(kobj_class_t cls, kobj_ops_t ops)
{
	mtx_lock(&kobj_mtx);
	cls->refs++;
	kobj_class_compile_common(cls, ops);
	mtx_unlock(&kobj_mtx);
}

// Depth first: a class, then each base with its own bases, in order.
static kobj_method_t *kobj_lookup_method_class(kobj_class_t cls,
					       kobjop_desc_t desc)
{
	for (kobj_method_t *m = cls->methods; m != nullptr && m->desc != nullptr;
	     m++) {
		if (m->desc == desc)
			return m;
	}
	if (cls->baseclasses != nullptr) {
		for (kobj_class_t *basep = cls->baseclasses; *basep != nullptr;
		     basep++) {
			kobj_method_t *ce = kobj_lookup_method_class(*basep, desc);
			if (ce != nullptr)
				return ce;
		}
	}
	return nullptr;
}

extern "C" kobj_method_t *kobj_lookup_method(kobj_class_t cls,
					     kobj_method_t **cep,
					     kobjop_desc_t desc)
{
	kobj_method_t *ce = kobj_lookup_method_class(cls, desc);
	if (ce == nullptr)
		ce = desc->deflt;
	*cep = ce;
	return ce;
}

extern "C" void kobj_class_free(kobj_class_t cls)
{
	kobj_ops_t ops = nullptr;

	mtx_lock(&kobj_mtx);
	if (cls->refs == 0) {
		ops = cls->ops;
		cls->ops = nullptr;
	}
	mtx_unlock(&kobj_mtx);
	if (ops != nullptr)
		free(ops, M_KOBJ);
}

extern "C" void kobj_init(kobj_t obj, kobj_class_t cls)
{
	mtx_lock(&kobj_mtx);
	while (cls->ops == nullptr) {
		mtx_unlock(&kobj_mtx);
		kobj_class_compile(cls);
		mtx_lock(&kobj_mtx);
	}
	obj->ops = cls->ops;
	cls->refs++;
	mtx_unlock(&kobj_mtx);
}

extern "C" kobj_t kobj_create(kobj_class_t cls, struct malloc_type *mtype,
			      int mflags)
{
	kobj_t obj = (kobj_t)malloc(cls->size, mtype, mflags | M_ZERO);
	if (obj == nullptr)
		return nullptr;
	kobj_init(obj, cls);
	return obj;
}

extern "C" void kobj_delete(kobj_t obj, struct malloc_type *mtype)
{
	kobj_class_t cls = obj->ops->cls;
	int refs;

	mtx_lock(&kobj_mtx);
	cls->refs--;
	refs = (int)cls->refs;
	mtx_unlock(&kobj_mtx);
	if (refs == 0)
		kobj_class_free(cls);
	obj->ops = nullptr;
	if (mtype != nullptr)
		free(obj, mtype);
}
