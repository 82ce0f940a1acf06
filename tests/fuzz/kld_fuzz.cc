// The ELF class's in-memory loader (KLD_FUZZ_ELF) or the hints walk
// (KLD_FUZZ_HINTS) on arbitrary bytes. Whatever the input, nothing may be
// read or written outside it or the file's own block; a loaded file is
// queried and unloaded again. The kernel services the linker calls are
// the small stand-ins below (no VFS, no registry: modules are not
// registered, only loaded).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// The C library's allocator under its own names from here on.
#undef malloc
#undef free
#undef vsnprintf

extern "C" {
struct pcpu __pcpu[MAXCPU];
struct mtx Giant;
struct sx modules_sx;
struct sysent sysent[SYS_MAXSYSCALL];
int bootverbose, securelevel = -1;
u_long vm_kmem_size = 128u << 20;
struct sysctl_oid_list sysctl__kern_children;
struct malloc_type M_TEMP[1];
struct vnodeop_desc vop_getattr_desc;

// A request the kernel's allocator could never meet fails as it would.
void *k_malloc(unsigned long size, struct malloc_type *, int flags)
{
	if (size > 64u << 20)
		return nullptr;
	return (flags & M_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}
void k_free(void *p, struct malloc_type *) { free(p); }
void malloc_init(void *) {}
void malloc_uninit(void *) {}
int k_printf(const char *, ...) { return 0; }
int k_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}
void k_panic(const char *, ...) { abort(); }
size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t n = strlen(src);
	if (size > 0) {
		size_t c = n < size - 1 ? n : size - 1;
		memcpy(dst, src, c);
		dst[c] = '\0';
	}
	return n;
}
void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int) {}
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) {}
int _sx_slock(struct sx *, int, const char *, int) { return 0; }
int _sx_xlock(struct sx *, int, const char *, int) { return 0; }
void _sx_sunlock(struct sx *, const char *, int) {}
void _sx_xunlock(struct sx *, const char *, int) {}
int copyin(const void *, void *, size_t) { return EFAULT; }
int copyout(const void *, void *, size_t) { return EFAULT; }
int copyinstr(const void *, void *, size_t, size_t *) { return EFAULT; }
int securelevel_gt(struct ucred *, int) { return 0; }
int suser(struct thread *) { return 0; }
void sysinit_add(struct sysinit **, struct sysinit **) {}
void tunable_str_init(void *) {}
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { return 0; }
int sysctl_handle_string(SYSCTL_HANDLER_ARGS) { return 0; }
void sysctl_register_oid(struct sysctl_oid *) {}
void sysctl_unregister_oid(struct sysctl_oid *) {}
int sysctl_wire_old_buffer(struct sysctl_req *, size_t) { return 0; }
int module_register(const struct moduledata *, struct linker_file *) { return 0; }
int module_unload(module_t, int) { return 0; }
void module_release(module_t) {}
int module_getid(module_t) { return 0; }
int vn_rdwr(enum uio_rw, struct vnode *, void *, int, off_t, enum uio_seg, int,
	    struct ucred *, struct ucred *, int *, struct thread *)
{
	return EIO;
}
int VOP_GETATTR_APV(struct vop_vector *, struct vop_getattr_args *) { return EIO; }
struct vnodeop_desc vop_unlock_desc;
int VOP_UNLOCK_APV(struct vop_vector *, struct vop_unlock_args *) { return 0; }
int vn_open(struct nameidata *, int *, int, int) { return ENOENT; }
int vn_close(struct vnode *, int, struct ucred *, struct thread *) { return 0; }
int vn_lock(struct vnode *, int, struct thread *) { return 0; }
void NDFREE(struct nameidata *, const u_int) {}
extern struct linker_class link_elf_class;
}

#ifdef KLD_FUZZ_HINTS
// The first byte picks the module name's length (a prefix of "abcdefgh")
// and whether a version range (the next three bytes) is given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	char name[9] = "abcdefgh";
	name[(data[0] & 7) + 1] = '\0';
	struct mod_depend range = {data[1] & 7, data[2] & 7, data[3] & 7};
	int len = -1;
	// A copy of exactly the input's size, so any overrun is seen.
	auto buf = (u_char *)malloc(size - 4 ? size - 4 : 1);
	memcpy(buf, data + 4, size - 4);
	const char *f = linker_hints_find(buf, size - 4, name,
					  (data[0] & 8) ? &range : nullptr, &len);
	if (f != nullptr &&
	    (len < 0 || f < (const char *)buf || f + len > (const char *)buf + size - 4))
		abort();
	free(buf);
	return 0;
}
#else
static int count_names(const char *, void *arg)
{
	++*(int *)arg;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		linker_add_class(&link_elf_class);
		ready = true;
	}
	auto image = (uint8_t *)malloc(size ? size : 1);
	memcpy(image, data, size);
	linker_file_t lf = nullptr;
	if (link_elf_load_image(&link_elf_class, "fuzz.ko", image, size, &lf) == 0) {
		void **start, **stop;
		int count, names = 0;
		linker_file_lookup_set(lf, "sysinit_set", &start, &stop, &count);
		c_linker_sym_t sym;
		long diff;
		linker_symval_t val;
		if (LINKER_LOOKUP_SYMBOL(lf, "kld_c_fn", &sym) == 0)
			LINKER_SYMBOL_VALUES(lf, sym, &val);
		LINKER_SEARCH_SYMBOL(lf, lf->address + 16, &sym, &diff);
		if (sym != nullptr)
			LINKER_SYMBOL_VALUES(lf, sym, &val);
		LINKER_EACH_FUNCTION_NAME(lf, count_names, &names);
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
	}
	free(image);
	return 0;
}
#endif
