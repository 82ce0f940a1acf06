// GEOM control requests under libFuzzer: the input becomes a request's
// parameter array (name lengths, flags, value lengths and where names and
// values point are all taken from it, counts past the cap included), which
// goes through the "geom.ctl" ioctl to a class that queries and sets
// parameters. The sanitizers catch any read or write outside the copies.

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

#include "geom/geom_ctl.h"
#include "geom/geom_int.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/systm.h"

static void fz_ctlreq(struct gctl_req *req, struct g_class *mp, const char *verb);
static struct g_class fz_class = {
    "F", G_VERSION, nullptr, nullptr, fz_ctlreq, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}};

extern "C" {
struct pcpu __pcpu[MAXCPU];
int hz = 100, bootverbose, rebooting, g_debugflags;
struct class_list_head g_classes;
struct malloc_type M_GEOM[1];
struct sx topology_lock;
void malloc_init(void *) {}
void malloc_uninit(void *) {}
void *k_malloc(unsigned long size, struct malloc_type *, int flags)
{
	void *p = libc_malloc(size ? size : 1);
	if (p != nullptr && (flags & M_ZERO))
		memset(p, 0, size);
	return p;
}
void *k_realloc(void *addr, unsigned long size, struct malloc_type *, int)
{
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
void k_panic(const char *fmt, ...)
{
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
// User space is any address above the first page.
int copyin(const void *u, void *k, size_t len)
{
	if ((uintptr_t)u < 4096)
		return EFAULT;
	memcpy(k, u, len);
	return 0;
}
int copyout(const void *k, void *u, size_t len)
{
	if ((uintptr_t)u < 4096)
		return EFAULT;
	memcpy(u, k, len);
	return 0;
}
int copyinstr(const void *, void *, size_t, size_t *)
{
	abort();
}
int uiomove(void *, int, struct uio *)
{
	abort();
}
int useracc(const void *addr, size_t, int)
{
	return (uintptr_t)addr >= 4096;
}
int securelevel_gt(struct ucred *, int)
{
	return 0;
}
struct cdev *make_dev(struct cdevsw *, int, uid_t, gid_t, int, const char *, ...)
{
	return nullptr;
}
int g_waitfor_event(g_event_t *func, void *arg, int, ...)
{
	func(arg, 0);
	return 0;
}
struct g_provider *g_provider_by_name(char const *)
{
	return nullptr;
}
void _sx_assert(struct sx *, int, const char *, int) {}
}

static void fz_ctlreq(struct gctl_req *req, struct g_class *mp, const char *verb)
{
	int len = 0;
	const char *names[] = {"class", "verb", "a", "b", "geom"};
	for (const char *n : names) {
		auto *v = (unsigned char *)gctl_get_param(req, n, &len);
		if (v != nullptr && len > 0 && (v[0] | v[len - 1]) == 0x100)
			abort();
		gctl_get_asciiparam(req, n);
		gctl_get_paraml(req, n, 8);
		uint64_t x = 0x0102030405060708ull;
		gctl_set_param(req, n, &x, sizeof(x));
	}
	gctl_get_geom(req, mp, "geom");
	gctl_get_provider(req, "geom");
	if (verb != nullptr)
		gctl_error(req, "verb %s", verb);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init;
	if (!init) {
		LIST_INIT(&g_classes);
		LIST_INSERT_HEAD(&g_classes, &fz_class, class_);
		init = true;
	}
	// A copy the request points into: names and values are slices of it.
	std::vector<uint8_t> in(data, data + size);
	in.resize(in.size() + 64, 0);
	size_t pos = 0;
	auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
	u_int narg = byte() % 8;
	if (byte() == 0xff)
		narg = 0x08000000u + byte();  // the count whose size wraps
	std::vector<struct gctl_req_arg> args(narg < 16 ? narg : 1);
	char klass[] = "class", cname[] = "F";
	for (size_t i = 0; i < args.size(); i++) {
		struct gctl_req_arg &a = args[i];
		memset(&a, 0, sizeof(a));
		uint8_t kind = byte();
		if (i == 0 && !(kind & 0x80)) {
			a.nlen = 6, a.name = klass, a.len = 2, a.value = cname;
			a.flag = GCTL_PARAM_RD | GCTL_PARAM_ASCII;
			continue;
		}
		a.nlen = byte() % 70;
		size_t at = byte() % in.size();
		a.name = (char *)&in[at];
		if (a.nlen > in.size() - at)
			a.nlen = (u_int)(in.size() - at);
		a.flag = byte() & 0x3f;
		a.len = (int)(int8_t)byte();
		at = byte() % in.size();
		a.value = &in[at];
		if (a.len > (int)(in.size() - at))
			a.len = (int)(in.size() - at);
		if (kind & 0x40)
			a.kvalue = (void *)0x1234;  // stale kernel bits the copy clears
		if (kind & 0x20)
			a.flag |= GCTL_PARAM_NAMEKERNEL | GCTL_PARAM_VALUEKERNEL;
	}
	char error[32];
	struct gctl_req req;
	memset(&req, 0, sizeof(req));
	req.version = GCTL_VERSION;
	req.narg = narg;
	req.arg = args.data();
	req.lerror = 2 + byte() % 30;
	req.error = error;
	// The ioctl always comes from a thread with credentials (a write verb
	// checks the securelevel through them).
	static struct ucred cred;
	static struct thread td;
	td.td_ucred = &cred;
	g_ctl_ioctl_ctl(nullptr, GEOM_CTL, (caddr_t)&req, FREAD | FWRITE, &td);
	return 0;
}
