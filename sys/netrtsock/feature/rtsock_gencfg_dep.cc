// Blob dependencies: the default add procedure (key, dependencies, id),
// dependency resolution to blobs and to proxy blobs standing for
// interfaces and next hops, and the release of dependents that lets a
// pending blob go.

#include "netrtsock/feature/rtsock_gencfg.h"

#include "dev/qvthost/qvthost.h"
#include "net/lookup/ift.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "vm/uma.h"

extern "C" uma_zone_t gencfg_zone;

#define GENCFG_PROXY_FLAGS (GENCFG_F_KEY | GENCFG_F_DEPS | GENCFG_F_TYPE1)
#define PROXY_KEY_MAX 8

namespace {

bool replica() { return rts_capability(QVT_CAP_IS_REP0) != 0; }

bool is_proxy(const gencfg_t *g) { return g->gencfg_major_type == GENCFG_PROXY_MAJOR; }

void set_target(gencfg_depinfo &d, gencfg_t *t) { d.dep_handle = (uint64_t)(uintptr_t)t; }

int set_key(gencfg_t *g, const uint8_t *key, uint32_t len)
{
	if (len > GENCFG_MAX_KEY || (len != 0 && key == nullptr))
		return EINVAL;
	auto *k = (uint8_t *)malloc(len + 5, M_GENCFG, M_NOWAIT);
	if (k == nullptr)
		return ENOMEM;
	memcpy(k, &g->gencfg_major_type, 2);
	memcpy(k + 2, &g->gencfg_minor_type, 2);
	if (len != 0)
		memcpy(k + 4, key, len);
	k[4 + len] = 0;
	g->gencfg_keybuf = k;
	g->gencfg_keylen = (uint8_t)len;
	patricia_node_init_length(&g->gencfg_node, (uint16_t)(len + 5));
	if (!patricia_add(&gencfg_root, &g->gencfg_node)) {
		free(k, M_GENCFG);
		g->gencfg_keybuf = nullptr;
		g->gencfg_keylen = 0;
		return ENOMEM;
	}
	return 0;
}

void drop_key(gencfg_t *g)
{
	if (g->gencfg_keybuf == nullptr)
		return;
	if (patricia_node_in_tree(&g->gencfg_node))
		patricia_delete(&gencfg_root, &g->gencfg_node);
	free(g->gencfg_keybuf, M_GENCFG);
	g->gencfg_keybuf = nullptr;
	g->gencfg_keylen = 0;
}

void deps_free(gencfg_depinfo *d, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		free(d[i].dep_key.data, M_GENCFG);
	free(d, M_GENCFG);
}

// A copy of the message's dependency list with every target cleared.
int copy_deps(const gencfg_msg *m, gencfg_depinfo **out, uint16_t *count)
{
	*out = nullptr;
	*count = 0;
	uint32_t n = m->gencfg_deps.count;
	if (n == 0)
		return 0;
	if (n > 0xffff || m->gencfg_deps.items == nullptr)
		return EINVAL;
	auto *d = (gencfg_depinfo *)malloc(n * sizeof(gencfg_depinfo), M_GENCFG, M_NOWAIT | M_ZERO);
	if (d == nullptr)
		return ENOMEM;
	for (uint32_t i = 0; i < n; i++) {
		const gencfg_depinfo &s = m->gencfg_deps.items[i];
		d[i] = s;
		d[i].dep_handle = 0;
		d[i].dep_key = {nullptr, 0};
		if (s.dep_type > GENCFG_MAX_DEP_TYPE) {
			deps_free(d, n);
			return EINVAL;
		}
		if (s.dep_key.len == 0 || s.dep_key.data == nullptr)
			continue;
		d[i].dep_key.data = (uint8_t *)malloc(s.dep_key.len, M_GENCFG, M_NOWAIT);
		if (d[i].dep_key.data == nullptr) {
			deps_free(d, n);
			return ENOMEM;
		}
		memcpy(d[i].dep_key.data, s.dep_key.data, s.dep_key.len);
		d[i].dep_key.len = s.dep_key.len;
	}
	*out = d;
	*count = (uint16_t)n;
	return 0;
}

// Gives back the targets of a list being dropped: a proxy that loses its
// last dependent goes at once, other targets stay.
void gencfg_proxy_cleanup(gencfg_depinfo *d, uint32_t n)
{
	for (uint32_t j = 0; j < n; j++) {
		gencfg_t *r = gencfg_dep_target(&d[j]);
		if (r == nullptr)
			continue;
		set_target(d[j], nullptr);
		r->gencfg_dependents--;
		if (is_proxy(r) && r->gencfg_dependents == 0 && !(r->gencfg_flags & GENCFG_F_PENDING))
			gencfg_remove(r);
	}
}

bool resolvable(const gencfg_t *g, const gencfg_t *t)
{
	if (t == nullptr || t == g)
		return false;
	if ((g->gencfg_flags & GENCFG_F_TYPE1) && !(t->gencfg_flags & GENCFG_F_TYPE1))
		return false;
	return !replica() || !(g->gencfg_flags & GENCFG_F_PRIVATE) ||
	       (t->gencfg_flags & GENCFG_F_PRIVATE);
}

// A dependency on a proxy names the proxy's full key from now on.
int take_proxy_key(gencfg_depinfo &d, const gencfg_t *t)
{
	auto *k = (uint8_t *)malloc(t->gencfg_keylen + 1u, M_GENCFG, M_NOWAIT);
	if (k == nullptr)
		return ENOMEM;
	memcpy(k, t->gencfg_keybuf + 4, t->gencfg_keylen);
	free(d.dep_key.data, M_GENCFG);
	d.dep_key = {k, t->gencfg_keylen};
	return 0;
}

// Resolves the kernel-resolved dependencies of g's new list; on failure
// those resolved so far are released.
int resolve_deps(gencfg_t *g, gencfg_depinfo *d, uint32_t n, bool *any)
{
	*any = false;
	for (uint32_t i = 0; i < n; i++) {
		if (!(d[i].dep_flags & GENCFG_DEP_RESOLVE))
			continue;
		gencfg_t *t = gencfg_dep_lookup(&d[i]);
		int e = resolvable(g, t) ? 0 : ENOENT;
		if (e == 0 && is_proxy(t))
			e = take_proxy_key(d[i], t);
		if (e != 0) {
			gencfg_proxy_cleanup(d, i);
			return e;
		}
		t->gencfg_dependents++;
		set_target(d[i], t);
		*any = true;
	}
	return 0;
}

int take_id(gencfg_t *g, const gencfg_msg *m)
{
	if (!replica())
		return itable32_alloc(gencfg_id_table, g, &g->gencfg_id, ITABLE_PUBLIC);
	// A replica takes the id its peer chose; a daemon's message with
	// none must not bring the kernel down.
	if (m->gencfg_id == 0) {
		kern_log(LOG_ERR, "gencfg, kernel index zero\n");
		return EINVAL;
	}
	if (itable32_lookup_including_invalid(gencfg_id_table, m->gencfg_id) != nullptr ||
	    itable32_insert(gencfg_id_table, g, m->gencfg_id) != 0)
		return EINVAL;
	g->gencfg_id = m->gencfg_id;
	return 0;
}

// The proxy key of an interface or next hop: its index and, for
// interfaces, the generation that tells a re-created one apart.
uint32_t proxy_key_of(int type, const void *obj, uint8_t *k)
{
	switch (type) {
	case GENCFG_DEP_IFD: {
		auto *ifd = (const struct ifd *)obj;
		memcpy(k, &ifd->ifd_index, 2);
		memcpy(k + 2, &ifd->ifd_gen, 4);
		return 6;
	}
	case GENCFG_DEP_IFL: {
		auto *ifl = (const struct ifl *)obj;
		memcpy(k, &ifl->ifl_index, 4);
		memcpy(k + 4, &ifl->ifl_gen, 4);
		return 8;
	}
	case GENCFG_DEP_NH:
		memcpy(k, &((const struct rnh *)obj)->rnh_index, 4);
		return 4;
	default:
		return 0;
	}
}

const void *dep_object(const gencfg_depinfo *d)
{
	const idl_bytes &b = d->dep_key;
	uint32_t idx = 0;
	if (b.data == nullptr || b.len < (d->dep_type == GENCFG_DEP_IFD ? 2u : 4u))
		return nullptr;
	memcpy(&idx, b.data, d->dep_type == GENCFG_DEP_IFD ? 2 : 4);
	switch (d->dep_type) {
	case GENCFG_DEP_IFD: return ift_lookup(&ifdevtable, (uint16_t)idx);
	case GENCFG_DEP_IFL: return iftable[0] != nullptr ? itable32_lookup(iftable[0], idx) : nullptr;
	case GENCFG_DEP_NH: return nhid_lookup_idx(idx);
	default: return nullptr;
	}
}

gencfg_t *gencfg_proxy_add(const gencfg_depinfo *d, const uint8_t *key, uint32_t klen)
{
	auto *g = (gencfg_t *)uma_zalloc(gencfg_zone, M_NOWAIT | M_ZERO);
	if (g == nullptr)
		return nullptr;
	g->gencfg_flags = GENCFG_PROXY_FLAGS;
	g->gencfg_major_type = GENCFG_PROXY_MAJOR;
	g->gencfg_minor_type = d->dep_type;
	g->gencfg_store = &default_mem_mgr;
	gencfg_msg one = {};
	one.gencfg_deps = {const_cast<gencfg_depinfo *>(d), 1};
	if (copy_deps(&one, &g->gencfg_deps, &g->gencfg_ndeps) != 0 || set_key(g, key, klen) != 0) {
		deps_free(g->gencfg_deps, g->gencfg_ndeps);
		uma_zfree(gencfg_zone, g);
		return nullptr;
	}
	g->gencfg_deps[0].dep_flags &= (uint8_t)~GENCFG_DEP_RESOLVE;
	if (rts_gencfg_listerners != 0)
		rts_gencfg_report(RTM_ADD, g);
	rts_gencfg_ifstate_attach(g);
	gencfg_update_stats(g, GENCFG_STAT_ADD, 0, nullptr);
	return g;
}

} // namespace

extern "C" {

gencfg_t *gencfg_proxy_lookup(gencfg_depinfo *d)
{
	if (replica()) {
		// The peer sends its proxies first; one missing is refused.
		gencfg_t *p = gencfg_find_key(GENCFG_PROXY_MAJOR, d->dep_type, d->dep_key.data,
					      d->dep_key.len);
		if (p == nullptr)
			kern_log(LOG_ERR, "Proxy node not found\n");
		return p;
	}
	const void *obj = dep_object(d);
	if (obj == nullptr)
		return nullptr;
	uint8_t k[PROXY_KEY_MAX];
	uint32_t n = proxy_key_of(d->dep_type, obj, k);
	gencfg_t *p = gencfg_find_key(GENCFG_PROXY_MAJOR, d->dep_type, k, n);
	return p != nullptr ? p : gencfg_proxy_add(d, k, n);
}

gencfg_t *gencfg_dep_lookup(gencfg_depinfo *d)
{
	switch (d->dep_type) {
	case GENCFG_DEP_BLOB:
		if (d->dep_flags & GENCFG_DEP_BY_ID) {
			uint32_t id = 0;
			if (d->dep_key.data == nullptr || d->dep_key.len < 4)
				return nullptr;
			memcpy(&id, d->dep_key.data, 4);
			return gencfg_find_id(id);
		}
		if (d->dep_flags & GENCFG_DEP_BY_KEY)
			return gencfg_find_key(d->dep_major_type, d->dep_minor_type, d->dep_key.data,
					       d->dep_key.len);
		return nullptr;
	case GENCFG_DEP_IFD:
	case GENCFG_DEP_IFL:
	case GENCFG_DEP_NH:
		return gencfg_proxy_lookup(d);
	default:
		return nullptr;
	}
}

int gencfg_add(gencfg_t *g, const gencfg_msg *m)
{
	uint32_t f = g->gencfg_flags;
	if (((f & GENCFG_F_CHASSIS_LOCAL) && rts_capability(QVT_CAP_IS_REP1)) ||
	    (!(f & (GENCFG_F_PRIVATE | GENCFG_F_CHASSIS_LOCAL)) && rts_capability(QVT_CAP_IS_REP0)))
		g->gencfg_flags |= GENCFG_F_TYPE1;
	int e = 0;
	if (f & GENCFG_F_KEY)
		e = set_key(g, m->gencfg_key.data, m->gencfg_key.len);
	if (e == 0 && (f & GENCFG_F_DEPS)) {
		bool any = false;
		e = copy_deps(m, &g->gencfg_deps, &g->gencfg_ndeps);
		if (e == 0 && (e = resolve_deps(g, g->gencfg_deps, g->gencfg_ndeps, &any)) == 0 && any)
			g->gencfg_flags |= GENCFG_F_RESOLVED;
	}
	if (e == 0 && (f & GENCFG_F_ID))
		e = take_id(g, m);
	if (e != 0) {
		gencfg_proxy_cleanup(g->gencfg_deps, g->gencfg_ndeps);
		deps_free(g->gencfg_deps, g->gencfg_ndeps);
		g->gencfg_deps = nullptr;
		g->gencfg_ndeps = 0;
		drop_key(g);
		g->gencfg_id = 0;
	}
	return e;
}

void gencfg_release_deps(gencfg_t *g)
{
	for (uint32_t i = 0; i < g->gencfg_ndeps; i++) {
		gencfg_t *t = gencfg_dep_target(&g->gencfg_deps[i]);
		if (t == nullptr)
			continue;
		set_target(g->gencfg_deps[i], nullptr);
		gencfg_depend_delete(t);
	}
	g->gencfg_flags &= ~GENCFG_F_RESOLVED;
}

void gencfg_depend_delete(gencfg_t *t)
{
	if (t->gencfg_dependents == 0 || --t->gencfg_dependents != 0)
		return;
	uint32_t f = t->gencfg_flags;
	bool keep = replica() && !(f & GENCFG_F_KEEP_REPLICA);
	if (is_proxy(t)) {
		if (!(f & GENCFG_F_OWNER_DELETED)) {
			gencfg_mark_pending(t);
			if (keep)
				return;
		}
		gencfg_remove(t);
	} else if ((f & GENCFG_F_PENDING) && !keep) {
		gencfg_remove(t);
	}
}

int gencfg_dependency_change(gencfg_t *g, const gencfg_msg *m)
{
	gencfg_depinfo *d = nullptr;
	uint16_t n = 0;
	bool any = false;
	if (int e = copy_deps(m, &d, &n))
		return e;
	if (int e = resolve_deps(g, d, n, &any)) {
		deps_free(d, n);
		return e;
	}
	gencfg_release_deps(g);
	// The total size follows the list; the change itself counts data only.
	uint32_t before = gencfg_total_size(g);
	deps_free(g->gencfg_deps, g->gencfg_ndeps);
	g->gencfg_deps = d;
	g->gencfg_ndeps = n;
	gencfg_adjust_total(g, before);
	g->gencfg_flags |= GENCFG_F_DEPS;
	if (any)
		g->gencfg_flags |= GENCFG_F_RESOLVED;
	return 0;
}

void gencfg_proxy_mark_delete(int kind, void *obj)
{
	if (obj == nullptr || gencfg_id_table == nullptr)
		return;
	uint8_t k[PROXY_KEY_MAX];
	uint32_t n = proxy_key_of(kind, obj, k);
	if (n == 0)
		return;
	if (gencfg_t *p = gencfg_find_key(GENCFG_PROXY_MAJOR, (uint16_t)kind, k, n))
		gencfg_mark_pending(p);
}

} // extern "C"
