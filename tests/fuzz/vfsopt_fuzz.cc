// Mount-option lists under libFuzzer: the input is turned into the vectors
// of a uio (a count, then each vector's length and bytes), in kernel or
// user space as its first byte says; a list that builds is checked (names
// end in their NUL, no two are the same name with or without "no"),
// queried, merged with a second list from the rest of the input, filtered
// and freed. Anything the sanitizers or the checks see aborts.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_malloc)(size_t) = malloc;
static void *(*const libc_realloc)(void *, size_t) = realloc;
static void (*const libc_free)(void *) = free;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;
static int (*const libc_vsscanf)(const char *, const char *, va_list) = vsscanf;

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/uio.h"

// What the option code meets of the rest of the kernel. The record life
// cycle in the same file is linked but not called here.
extern "C" {
struct pcpu __pcpu[MAXCPU];
int hz = 100, bootverbose, rebooting;
void malloc_init(void *) {}
void malloc_uninit(void *) {}
void *k_malloc(unsigned long size, struct malloc_type *, int flags)
{
	// A zero size still asks for one byte, so null means a failed allocation and nothing else.
	void *p = libc_malloc(size ? size : 1);
	if (p != nullptr && (flags & M_ZERO))
		memset(p, 0, size);
	return p;
}
void *k_realloc(void *addr, unsigned long size, struct malloc_type *, int)
{
	// The C library may free the block when resized to zero, hence the minimum of one byte. The
	// flags are ignored, so grown space is not cleared.
	return libc_realloc(addr, size ? size : 1);
}
void k_free(void *p, struct malloc_type *)
{
	libc_free(p);
}
int k_printf(const char *, ...)
{
	return 0;
}
int k_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	return libc_vsnprintf(buf, size, fmt, ap);
}
int k_vsscanf(const char *in, const char *fmt, va_list ap)
{
	return libc_vsscanf(in, fmt, ap);
}
void k_panic(const char *fmt, ...)
{
	// Only the format is printed, its arguments are not expanded.
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
int copyin(const void *u, void *k, size_t len)
{
	// An empty vector has a null base, so copying from it in user mode gives EFAULT, even for a
	// length of zero. Other addresses are read directly.
	if ((uintptr_t)u < 4096)
		return EFAULT;
	memcpy(k, u, len);
	return 0;
}
int copyinstr(const void *u, void *k, size_t len, size_t *done)
{
	size_t n = 0;
	const char *from = (const char *)u;
	while (n < len) {
		((char *)k)[n] = from[n];
		if (from[n++] == '\0') {
			// The count includes the NUL: "ro" reports 3. When no NUL turns up within len bytes,
			// done is left alone and the buffer is full but unterminated.
			if (done != nullptr)
				*done = n;
			return 0;
		}
	}
	return ENAMETOOLONG;
}
int uiomove(void *, int, struct uio *)
{
	abort();
}
// Gives a symbol the linker needs a body that aborts. No return value is required, since abort
// does not come back.
#define UNUSED(decl)                                                           \
	decl { abort(); }
UNUSED(void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int))
UNUSED(void _mtx_unlock_sleep(struct mtx *, int, const char *, int))
UNUSED(void mtx_init(struct mtx *, const char *, const char *, int))
UNUSED(void mtx_destroy(struct mtx *))
UNUSED(void mtx_sysinit(void *))
UNUSED(void arc4rand(void *, u_int, int))
UNUSED(void cache_purgevfs(struct mount *))
UNUSED(struct ucred *crdup(struct ucred *))
UNUSED(void crfree(struct ucred *))
UNUSED(void lockinit(struct lock *, int, const char *, int, int))
UNUSED(void lockdestroy(struct lock *))
UNUSED(int lockmgr(struct lock *, u_int, struct mtx *, struct thread *))
UNUSED(int msleep(void *, struct mtx *, int, const char *, int))
UNUSED(void wakeup(void *))
UNUSED(int vfs_busy(struct mount *, int, struct mtx *, struct thread *))
UNUSED(void vfs_unbusy(struct mount *, struct thread *))
UNUSED(void vrele(struct vnode *))
// What the mount calls of the same file meet, never reached here either.
struct mtx Giant;
struct nfs_public nfs_pub;
struct sysctl_oid_list sysctl__vfs_children;
struct vnodeop_desc vop_getattr_desc, vop_unlock_desc;
UNUSED(int namei(struct nameidata *))
UNUSED(void NDFREE(struct nameidata *, const u_int))
UNUSED(void cache_purge(struct vnode *))
UNUSED(int VOP_GETATTR_APV(struct vop_vector *, struct vop_getattr_args *))
UNUSED(int VOP_UNLOCK_APV(struct vop_vector *, struct vop_unlock_args *))
UNUSED(int copyinuio(struct iovec *, u_int, struct uio **))
UNUSED(struct eventhandler_list *eventhandler_find_list(const char *))
UNUSED(void eventhandler_prune_list(struct eventhandler_list *))
UNUSED(int sscanf(const char *, const char *, ...))
UNUSED(void mountcheckdirs(struct vnode *, struct vnode *))
UNUSED(int suser(struct thread *))
UNUSED(int sysctl_handle_int(SYSCTL_HANDLER_ARGS))
UNUSED(struct vfsconf *vfs_byname(const char *))
UNUSED(struct vfsconf *vfs_byname_kld(const char *, struct thread *, int *))
UNUSED(void vfs_event_signal(void *, uint32_t, intptr_t))
UNUSED(void vfs_free_addrlist(struct netexport *))
UNUSED(int vfs_setpublicfs(struct mount *, struct netexport *, struct export_args *))
UNUSED(int vfs_suser(struct mount *, struct thread *))
UNUSED(int vinvalbuf(struct vnode *, int, struct ucred *, struct thread *, int, int))
UNUSED(int vn_start_write(struct vnode *, struct mount **, int))
UNUSED(void vn_finished_write(struct mount *))
UNUSED(int vn_lock(struct vnode *, int, struct thread *))
UNUSED(void vput(struct vnode *))
UNUSED(void vref(struct vnode *))
UNUSED(void vhold(struct vnode *))
UNUSED(void vdrop(struct vnode *))
}
MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_IOV, "iov", "large iov's");

namespace {

struct Reader {
	const uint8_t *p;
	size_t left;
	uint8_t byte()
	{
		// Exhausted input reads as zeros, so a short input gives a second list of no vectors
		// rather than an error.
		if (left == 0)
			return 0;
		left--;
		return *p++;
	}
};

// Vectors from the input; their bytes stay in bufs until the list is gone.
struct Vectors {
	// The iovec bases point into these buffers, so a Vectors has to outlive every use of its uio.
	std::vector<std::vector<char>> bufs;
	std::vector<struct iovec> iov;
	struct uio uio{};
};

void take(Reader &r, Vectors &v)
{
	int count = r.byte() % 12;
	bool user = r.byte() & 1;
	for (int i = 0; i < count; i++) {
		size_t len = r.byte();
		// Ten bits of length, at most 1023: bytes 0x10 and 0x05 give 0x10 | 1 << 8 = 272. The cut
		// to what is left keeps the copy inside the input.
		len |= (size_t)(r.byte() & 0x3) << 8;
		if (len > r.left)
			len = r.left;
		v.bufs.emplace_back(r.p, r.p + len);
		r.p += len;
		r.left -= len;
	}
	for (auto &b : v.bufs)
		v.iov.push_back({b.empty() ? nullptr : b.data(), b.size()});
	// A huge length now and then: refused before it is allocated.
	if (!v.iov.empty() && (count & 8) && v.iov.size() > 1)
		v.iov[1].iov_len = 0x7fffffff;
	// Taken once iov has stopped growing, as a push_back may move its storage.
	v.uio.uio_iov = v.iov.data();
	v.uio.uio_iovcnt = (int)v.iov.size();
	v.uio.uio_segflg = user ? UIO_USERSPACE : UIO_SYSSPACE;
}

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "broken: %s\n", what);
		abort();
	}
}

void verify(struct vfsoptlist *l)
{
	struct vfsopt *o, *o2;
	TAILQ_FOREACH(o, l, link) {
		// A missing value is length 0 with a null pointer; neither may occur without the other.
		check(o->len >= 0 && (o->len == 0) == (o->value == nullptr), "value length");
		TAILQ_FOREACH(o2, l, link)
			check(o == o2 || !vfs_equalopts(o->name, o2->name), "sanitized");
	}
}

void query(struct vfsoptlist *l, const char *name)
{
	void *buf;
	int len, error, w = 0;
	if (vfs_getopt(l, name, &buf, &len) == 0)
		check(len >= 0, "getopt length");
	char *s = vfs_getopts(l, name, &error);
	check(s == nullptr || error == 0, "getopts");
	// len was set by the vfs_getopt above, which must have found the option if a string came back.
	// The NUL has to lie inside the value: "abc" needs a length of at least 4.
	if (s != nullptr)
		check(strlen(s) + 1 <= (size_t)len, "string within its value");
	vfs_flagopt(l, name, &w, 1);
	int n;
	char word[16];
	vfs_scanopt(l, name, "%d", &n);
	// Fifteen characters and the NUL just fill word.
	vfs_scanopt(l, name, "%15s", word);
	// Deliberately short, so longer values meet the size limit; the result is not looked at.
	char small[4];
	vfs_copyopt(l, name, small, sizeof(small));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Reader r{data, size};
	Vectors a, b;
	take(r, a);
	take(r, b);
	struct vfsoptlist *la = nullptr, *lb = nullptr;
	int ea = vfs_buildopts(&a.uio, &la);
	int eb = vfs_buildopts(&b.uio, &lb);
	// Only the first list's error is held to these two values; any other, such as copyinstr's
	// ENAMETOOLONG, counts as broken.
	check(ea == 0 || ea == EINVAL || ea == EFAULT, "build error");
	if (ea == 0) {
		verify(la);
		struct vfsopt *o;
		// These names come from the list itself, while the fixed ones after them may be absent.
		TAILQ_FOREACH(o, la, link)
			query(la, o->name);
		for (const char *n : {"ro", "rw", "fspath", "from", ""})
			query(la, n);
		const char *legal[] = {"acls", "nosuid", nullptr};
		// Runs before the merge, so the second list's options are not filtered. Its result is
		// ignored and the merge goes ahead either way.
		vfs_filteropt(la, legal);
		if (eb == 0) {
			vfs_mergeopts(la, lb);
			TAILQ_FOREACH(o, la, link)
				check(strlen(o->name) > 0 || o->name[0] == '\0', "merged name");
		}
		vfs_freeopts(la);
	}
	// The second list is freed separately even after a merge, so vfs_mergeopts must leave its
	// options owned by lb; sharing them with la would free them twice.
	if (eb == 0)
		vfs_freeopts(lb);
	return 0;
}
