// GEOM control requests: the "geom.ctl" node, copying a request's
// parameters in and out, the first-error-only text, and the dispatch to a
// class's ctlreq method in the event thread.
// Requests whose verb writes ("write ...") need a descriptor opened for
// writing and a security level that still allows raw disk writes, as the
// slice ioctls and write opens do; the parameter array and every value are
// bounded so that no size computation can wrap.

#include "geom/geom_ctl.h"
#include "geom/geom_int.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include <stdarg.h>

static struct cdevsw g_ctl_cdevsw = {
    D_VERSION, D_NEEDGIANT, "g_ctl", nullptr, nullptr, nullptr, nullptr, nullptr,
    g_ctl_ioctl_ctl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, 0, 0, nullptr, {}, {}, 0, nullptr};

extern "C" void g_ctl_init(void)
{
	// Mode 0640 lets the group open the node for reading only, so its members can send queries but
	// fail the FWRITE test for verbs that write.
	make_dev(&g_ctl_cdevsw, 0, 0, 5, 0640, "geom.ctl");
}

// A request carries two kinds of error: text in serror and a number in nerror. The first text
// finishes the sbuf and leaves nerror at 0, so code that must stop on an error has to test
// sbuf_done as well. A later text is dropped and sets nerror to EEXIST unless a number is already
// there.
extern "C" int gctl_error(struct gctl_req *req, const char *fmt, ...)
{
	if (req == nullptr)
		return EINVAL;
	if (sbuf_done(req->serror)) {
		// Only the first text counts.
		if (!req->nerror)
			req->nerror = EEXIST;
		return req->nerror;
	}
	if (req->nerror)
		return req->nerror;
	va_list ap;
	va_start(ap, fmt);
	sbuf_vprintf(req->serror, fmt, ap);
	va_end(ap);
	sbuf_finish(req->serror);
	if (g_debugflags & G_F_CTLDUMP)
		printf("gctl %p error \"%s\"\n", req, sbuf_data(req->serror));
	return 0;
}

// A fault or a problem in one parameter stops the copy; what was copied
// stays marked so that gctl_free releases it.
static void *geom_alloc_copyin(struct gctl_req *req, const void *uaddr, size_t len)
{
	// A length of 0, as with a request without parameters, still gives a real pointer, so null
	// means that copyin failed.
	void *ptr = malloc(len ? len : 1, M_GEOM, M_WAITOK);
	int error = copyin(uaddr, ptr, len);
	if (error != 0) {
		req->nerror = error;
		free(ptr, M_GEOM);
		return nullptr;
	}
	return ptr;
}

extern "C" void gctl_copyin(struct gctl_req *req)
{
	if (req->narg > GCTL_MAX_ARGS) {
		gctl_error(req, "too many params %u", req->narg);
		// arg is still the caller's address here. It has to be cleared, or gctl_free would walk
		// and free it.
		req->arg = nullptr;
		req->narg = 0;
		return;
	}
	size_t alen = (size_t)req->narg * sizeof(struct gctl_req_arg);
	auto *ap = (struct gctl_req_arg *)geom_alloc_copyin(req, req->arg, alen);
	if (ap == nullptr) {
		if (req->nerror == 0)
			req->nerror = ENOMEM;
		req->arg = nullptr;
		req->narg = 0;
		return;
	}
	for (u_int i = 0; i < req->narg; i++) {
		// These flags came from the caller. A kernel flag left set would make gctl_free free a
		// pointer that was never allocated here, and a CHANGED bit would copy out a value that no
		// method has set.
		ap[i].flag &= ~(GCTL_PARAM_NAMEKERNEL | GCTL_PARAM_VALUEKERNEL | GCTL_PARAM_CHANGED);
		ap[i].kvalue = nullptr;
	}
	// From here the request owns the array, so the returns below can leave the release to
	// gctl_free.
	req->arg = ap;
	for (u_int i = 0; i < req->narg; i++) {
		// nlen counts the terminator: "verb" has 5, and the longest name has 62 characters.
		if (ap[i].nlen < 1 || ap[i].nlen > 63) {
			gctl_error(req, "wrong param name length %d: %d", (int)i, (int)ap[i].nlen);
			return;
		}
		auto *p = (char *)geom_alloc_copyin(req, ap[i].name, ap[i].nlen);
		if (p == nullptr)
			return;
		if (p[ap[i].nlen - 1] != '\0') {
			gctl_error(req, "unterminated param name");
			// Not flagged yet, so gctl_free would miss it; the same holds for v below.
			free(p, M_GEOM);
			return;
		}
		ap[i].name = p;
		ap[i].flag |= GCTL_PARAM_NAMEKERNEL;
		// Zero is refused too, so v[len - 1] below is a byte of the value.
		if (ap[i].len <= 0) {
			gctl_error(req, "negative param length");
			return;
		}
		if (ap[i].len > GCTL_MAX_PARAM_LEN) {
			gctl_error(req, "param %s too long", ap[i].name);
			return;
		}
		auto *v = (char *)geom_alloc_copyin(req, ap[i].value, (size_t)ap[i].len);
		if (v == nullptr)
			return;
		if ((ap[i].flag & GCTL_PARAM_ASCII) && v[ap[i].len - 1] != '\0') {
			gctl_error(req, "unterminated param value");
			free(v, M_GEOM);
			return;
		}
		ap[i].kvalue = v;
		ap[i].flag |= GCTL_PARAM_VALUEKERNEL;
	}
}

// Sends back the values that gctl_set_param changed. value is still the caller's address and
// kvalue the kernel copy. Any nerror, even EEXIST from a second text, holds back everything; a
// fault midway leaves the earlier values already copied.
extern "C" void gctl_copyout(struct gctl_req *req)
{
	if (req->nerror)
		return;
	struct gctl_req_arg *ap = req->arg;
	for (u_int i = 0; ap != nullptr && i < req->narg; i++) {
		if (!(ap[i].flag & GCTL_PARAM_CHANGED))
			continue;
		int error = copyout(ap[i].kvalue, ap[i].value, (size_t)ap[i].len);
		if (error != 0) {
			req->nerror = error;
			return;
		}
	}
}

extern "C" void gctl_free(struct gctl_req *req)
{
	if (req->arg != nullptr) {
		for (u_int i = 0; i < req->narg; i++) {
			if (req->arg[i].flag & GCTL_PARAM_NAMEKERNEL)
				free(req->arg[i].name, M_GEOM);
			if ((req->arg[i].flag & GCTL_PARAM_VALUEKERNEL) && req->arg[i].kvalue)
				free(req->arg[i].kvalue, M_GEOM);
		}
		free(req->arg, M_GEOM);
		// The lookup functions test arg along with narg, so a null here ends their loops although
		// narg keeps its value.
		req->arg = nullptr;
	}
	if (req->serror != nullptr) {
		sbuf_delete(req->serror);
		req->serror = nullptr;
	}
}

// Also works on a request whose copy stopped midway: names and values without their kernel flag
// are printed as addresses and not followed.
extern "C" void gctl_dump(struct gctl_req *req)
{
	printf("Dump of gctl request at %p:\n", req);
	if (req->nerror > 0) {
		printf("  nerror:\t%d\n", req->nerror);
		if (sbuf_len(req->serror) > 0)
			printf("  error:\t\"%s\"\n", sbuf_data(req->serror));
	}
	for (u_int i = 0; req->arg != nullptr && i < req->narg; i++) {
		struct gctl_req_arg *ap = &req->arg[i];
		if (ap->flag & GCTL_PARAM_NAMEKERNEL)
			printf("  param:\t\"%s\"", ap->name);
		else
			printf("  param:\t%d@%p", (int)ap->nlen, ap->name);
		printf(" [%s%s%d] = ", (ap->flag & GCTL_PARAM_RD) ? "R" : "",
		       (ap->flag & GCTL_PARAM_WR) ? "W" : "", ap->len);
		if (!(ap->flag & GCTL_PARAM_VALUEKERNEL)) {
			printf(" =@ %p", ap->value);
		} else if (ap->flag & GCTL_PARAM_ASCII) {
			printf("\"%s\"", (char *)ap->kvalue);
		} else if (ap->len <= 0) {
			printf(" = %p", ap->kvalue);
		} else {
			for (int j = 0; j < ap->len && j < 512; j++)
				printf(" %02x", ((u_char *)ap->kvalue)[j]);
		}
		printf("\n");
	}
}

// Changes the kernel copy only; the caller sees it after gctl_copyout. The value may be shorter
// than the parameter: 8 bytes fit in one of 16, but 16 in one of 8 is an error.
extern "C" void gctl_set_param(struct gctl_req *req, const char *param, void const *ptr, int len)
{
	for (u_int i = 0; req->arg != nullptr && i < req->narg; i++) {
		struct gctl_req_arg *ap = &req->arg[i];
		if (!(ap->flag & GCTL_PARAM_NAMEKERNEL) || strcmp(param, ap->name) != 0)
			continue;
		if (!(ap->flag & GCTL_PARAM_WR)) {
			gctl_error(req, "No write access %s argument", param);
			return;
		}
		if (ap->len < len || ap->kvalue == nullptr) {
			gctl_error(req, "Wrong length %s argument", param);
			return;
		}
		memcpy(ap->kvalue, ptr, (size_t)len);
		ap->flag |= GCTL_PARAM_CHANGED;
		return;
	}
	gctl_error(req, "Missing %s argument", param);
}

// The pointer leads into the request and is good until gctl_free. A missing parameter gives null
// without any error text, so callers can treat it as optional.
extern "C" void *gctl_get_param(struct gctl_req *req, const char *param, int *len)
{
	for (u_int i = 0; req->arg != nullptr && i < req->narg; i++) {
		struct gctl_req_arg *ap = &req->arg[i];
		if (!(ap->flag & GCTL_PARAM_NAMEKERNEL) || strcmp(param, ap->name) != 0)
			continue;
		// Passes over a match that is not readable and looks on, where gctl_set_param stops with
		// an error.
		if (!(ap->flag & GCTL_PARAM_RD))
			continue;
		if (len != nullptr)
			*len = ap->len;
		return ap->kvalue;
	}
	return nullptr;
}

extern "C" char const *gctl_get_asciiparam(struct gctl_req *req, const char *param)
{
	int len = 0;
	auto *p = (char *)gctl_get_param(req, param, &len);
	if (p == nullptr)
		return nullptr;
	if (len < 1) {
		gctl_error(req, "No length argument (%s)", param);
		return nullptr;
	}
	// gctl_copyin checks the terminator only for parameters flagged GCTL_PARAM_ASCII, so it is
	// checked here for the rest.
	if (p[len - 1] != '\0') {
		gctl_error(req, "Unterminated argument (%s)", param);
		return nullptr;
	}
	return p;
}

extern "C" void *gctl_get_paraml(struct gctl_req *req, const char *param, int len)
{
	int i;
	void *p = gctl_get_param(req, param, &i);
	if (p == nullptr)
		gctl_error(req, "Missing %s argument", param);
	else if (i != len) {
		p = nullptr;
		gctl_error(req, "Wrong length %s argument", param);
	}
	return p;
}

// Walks g_classes, so the topology lock must be held, as it is in g_ctl_req.
extern "C" struct g_class *gctl_get_class(struct gctl_req *req, char const *arg)
{
	char const *p = gctl_get_asciiparam(req, arg);
	if (p == nullptr)
		return nullptr;
	struct g_class *cp;
	LIST_FOREACH(cp, &g_classes, class_)
		if (strcmp(p, cp->name) == 0)
			return cp;
	gctl_error(req, "Class not found");
	return nullptr;
}

extern "C" struct g_geom *gctl_get_geom(struct gctl_req *req, struct g_class *mpr, char const *arg)
{
	char const *p = gctl_get_asciiparam(req, arg);
	if (p != nullptr) {
		struct g_class *mp;
		LIST_FOREACH(mp, &g_classes, class_) {
			// A null mpr searches every class; otherwise only the given one.
			if (mpr != nullptr && mpr != mp)
				continue;
			struct g_geom *gp;
			LIST_FOREACH(gp, &mp->geom, geom)
				if (strcmp(p, gp->name) == 0)
					return gp;
		}
	}
	// Also reached when the name is missing or malformed. If gctl_get_asciiparam has stored a
	// text, that text stays and nerror becomes EEXIST.
	gctl_error(req, "Geom not found");
	return nullptr;
}

extern "C" struct g_provider *gctl_get_provider(struct gctl_req *req, char const *arg)
{
	char const *p = gctl_get_asciiparam(req, arg);
	if (p == nullptr)
		return nullptr;
	struct g_provider *pp = g_provider_by_name(p);
	if (pp != nullptr)
		return pp;
	gctl_error(req, "Provider not found");
	return nullptr;
}

static void g_ctl_req(void *arg, int)
{
	auto *req = (struct gctl_req *)arg;
	g_topology_assert();
	struct g_class *mp = gctl_get_class(req, "class");
	if (mp == nullptr) {
		// A request without a class parameter has produced no text so far; without this one the
		// ioctl would return 0 and say nothing.
		if (!sbuf_done(req->serror))
			gctl_error(req, "Class not found");
		return;
	}
	// The verb is optional, so ctlreq methods must accept null, as g_bsd_config does.
	char const *verb = gctl_get_param(req, "verb", nullptr) != nullptr
			       ? gctl_get_asciiparam(req, "verb") : nullptr;
	if (mp->ctlreq == nullptr)
		gctl_error(req, "Class takes no requests");
	else
		mp->ctlreq(req, mp, verb);
	g_topology_assert();
}

// A verb that changes the disk: such requests must come through a
// descriptor opened for writing.
static bool gctl_is_write(struct gctl_req *req)
{
	int len = 0;
	auto *v = (const char *)gctl_get_param(req, "verb", &len);
	// Matches the first five letters, so "write label" and "write bootcode" both count. The length
	// test keeps strncmp inside the value.
	return v != nullptr && len >= 6 && strncmp(v, "write", 5) == 0;
}

static int g_ctl_ioctl_ctl_req(struct gctl_req *req, int fflag, struct thread *td)
{
	req->nerror = 0;
	req->serror = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	// Proves first that an error text can be delivered. This path must not call gctl_free, because
	// req->arg is still the caller's address.
	if (req->lerror < 2 || !useracc(req->error, req->lerror, VM_PROT_WRITE)) {
		sbuf_delete(req->serror);
		req->serror = nullptr;
		return EINVAL;
	}
	if (req->version != GCTL_VERSION) {
		gctl_error(req, "kernel and libgeom version mismatch.");
		req->arg = nullptr;
		req->narg = 0;
	} else {
		gctl_copyin(req);
		if (g_debugflags & G_F_CTLDUMP)
			gctl_dump(req);
		// The verb can be read only after the copy, so permission is tested here, before anything
		// reaches a class.
		if (!req->nerror && gctl_is_write(req)) {
			if (!(fflag & FWRITE) || securelevel_gt(td->td_ucred, 1) != 0)
				req->nerror = EPERM;
		}
		// Both tests are needed: a bad parameter may have left a text while nerror is still 0.
		if (!req->nerror && !sbuf_done(req->serror)) {
			// Has to wait for the event, since g_ctl_req works on req and its buffers are freed
			// below.
			g_waitfor_event(g_ctl_req, req, M_WAITOK, nullptr);
			gctl_copyout(req);
		}
	}
	if (sbuf_done(req->serror)) {
		int e = copyout(sbuf_data(req->serror), req->error,
				imin((int)req->lerror, sbuf_len(req->serror) + 1));
		// Once the text has reached the caller nerror is 0 and the ioctl succeeds, so the caller
		// learns of the failure from the text. Only a failed copy gives an error number here.
		req->nerror = e;
	}
	int error = req->nerror;
	gctl_free(req);
	return error;
}

extern "C" int g_ctl_ioctl_ctl(struct cdev *, u_long cmd, caddr_t data, int fflag,
			       struct thread *td)
{
	// Tested before data is read as a request, as other commands carry something else there.
	if (cmd != GEOM_CTL)
		return -3;
	return g_ctl_ioctl_ctl_req((struct gctl_req *)data, fflag, td);
}
