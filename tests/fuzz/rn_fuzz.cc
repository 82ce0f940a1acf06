// The route lookup structure under libFuzzer: the input is a sequence of
// adds, deletes, retypes and lookups on an IPv4 table (cache and
// forwarding index on or off by the first byte); every lookup (the index's
// and the tree's descent), exact find and full walk is compared with a
// brute-force model, and any difference aborts.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "net/route/route.h"
#include "sys/systm.h"
#include "vm/uma.h"

extern "C" {
struct wek_t *wek = nullptr;
void malloc_init(void *) {}
void malloc_uninit(void *) {}
// Large blocks (the first-byte cache, the forwarding index's top level)
// are kept for the next input, one of each size: under the emulator each
// fresh mapping of a block that large takes address space that is not
// given back, and a few thousand inputs ran out of it.
struct large_block {
	void *p;
	unsigned long size;
	bool spare;
};
static large_block large[4];
void *malloc(unsigned long size, struct malloc_type *, int)
{
	if (size < 65536)
		return libc_calloc(1, size ? size : 1);
	for (large_block &b : large)
		if (b.p != nullptr && b.spare && b.size == size) {
			b.spare = false;
			memset(b.p, 0, size);
			return b.p;
		}
	void *p = libc_calloc(1, size);
	for (large_block &b : large)
		if (b.p == nullptr) {
			b = {p, size, false};
			break;
		}
	return p;
}
void free(void *p, struct malloc_type *)
{
	for (large_block &b : large)
		if (p != nullptr && b.p == p) {
			b.spare = true;
			return;
		}
	libc_free(p);
}
// The node zones, an item a C library block, so that the sanitizer sees
// every node's bounds and lifetime.
struct uma_zone {
	size_t size;
};
uma_zone_t uma_zcreate(const char *, size_t size, uma_ctor, uma_dtor, uma_init, uma_fini, int,
		       u_int32_t)
{
	return new uma_zone{size};
}
void *uma_zalloc_arg(uma_zone_t z, void *, int)
{
	return libc_calloc(1, z->size);
}
void uma_zfree_arg(uma_zone_t, void *item, void *)
{
	libc_free(item);
}
void kern_log(int, const char *, ...) {}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
int rt_clone_change(rtb_t *, rtentry_t *, rnh_t *)
{
	return 0;
}
}

namespace {

uint32_t addr_of(const rtentry_t *rt)
{
	const auto *p = (const uint8_t *)rt->rt_prefix;
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint32_t mask(unsigned plen)
{
	return plen == 0 ? 0 : ~0u << (32 - plen);
}
rtentry_t *make(uint32_t a, uint8_t plen, uint8_t type)
{
	auto *rt = (rtentry_t *)libc_calloc(1, sizeof(rtentry_t));
	rt->rt_plen = plen;
	rt->rt_type = type;
	a &= mask(plen);
	auto *k = (uint8_t *)rt->rt_prefix;
	for (int i = 0; i < 4; i++)
		k[i] = (uint8_t)(a >> (24 - 8 * i));
	return rt;
}
void key_bytes(uint32_t a, uint8_t k[4])
{
	for (int i = 0; i < 4; i++)
		k[i] = (uint8_t)(a >> (24 - 8 * i));
}
void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "mismatch: %s\n", what);
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	rtb_t rtb{};
	struct route_procs procs{};
	procs.rp_addrbits = 32;
	rtb.rtb_procs = &procs;
	rtentry_t *root = make(0, 0, RTT_PERM);
	// Bits 1 and 2 both set: the table answers through its forwarding
	// index from the start (a quarter of the inputs: each makes its 256 KB
	// top level).
	rn_fwd_min_routes = (data[0] & 6) == 6 ? 1 : 1024;
	if (rn_init(&rtb, (data[0] & 1) ? RN_INIT_CACHE : 0, root) != 0)
		return 0;
	std::vector<rtentry_t *> routes{root};
	static const uint8_t types[8] = {1, 1, 2, 3, 7, 9, 10, 12};
	size_t i = 1;
	while (i + 6 <= size && routes.size() < 400) {
		uint8_t op = data[i] % 4;
		uint32_t a = (uint32_t)data[i + 1] << 24 | (uint32_t)data[i + 2] << 16 |
			     (uint32_t)data[i + 3] << 8 | data[i + 4];
		uint8_t x = data[i + 5];
		i += 6;
		if (op == 0 || op == 3) {
			rtentry_t *rt = make(a, (uint8_t)(x % 33), types[x >> 5]);
			check(rtb_rn_ops(&rtb)->rn_add(&rtb, rt) == 0, "add");
			routes.push_back(rt);
		} else if (op == 1 && routes.size() > 1) {
			size_t k = 1 + a % (routes.size() - 1);
			rtb_rn_ops(&rtb)->rn_delete(&rtb, routes[k]);
			libc_free(routes[k]);
			routes.erase(routes.begin() + (long)k);
		} else if (op == 2 && routes.size() > 1) {
			rtentry_t *rt = routes[1 + a % (routes.size() - 1)];
			if (rt->rt_type >= 7 && rt->rt_type <= 12)
				rtb_rn_ops(&rtb)->rn_retype(&rtb, rt, (uint8_t)(7 + x % 6));
		}
		// A forwarding lookup: the longest list whose head is odd.
		uint8_t k[4];
		key_bytes(a ^ ((uint32_t)x << 3), k);
		uint32_t key = a ^ ((uint32_t)x << 3);
		rtentry_t *want = nullptr;
		for (rtentry_t *r : routes) {
			if (((key ^ addr_of(r)) & mask(r->rt_plen)) != 0 || rt_first(r) != r ||
			    !(r->rt_type & 1))
				continue;
			if (want == nullptr || r->rt_plen > want->rt_plen)
				want = r;
		}
		check(rtb_rn_ops(&rtb)->rn_lookup(&rtb, k) == want, "lookup");
		check(rn_lookup_descent(&rtb, k) == want, "descent");
		// Every route is found in its list, and a walk meets each once.
		size_t walked = 0;
		rtb_rn_ops(&rtb)->rn_walk(
			&rtb, nullptr, 4, 0, 0,
			[](void *arg, rtentry_t *) {
				++*(size_t *)arg;
				return 0;
			},
			&walked, 0);
		check(walked == routes.size(), "walk");
		for (rtentry_t *r : routes) {
			uint8_t rk[4];
			key_bytes(addr_of(r), rk);
			rtentry_t *h = rtb_rn_ops(&rtb)->rn_find(&rtb, r->rt_plen, rk, 0, 0, 0, 0);
			check(h != nullptr && rt_first(r) == h, "find");
		}
	}
	rtb_rn_ops(&rtb)->rn_free(&rtb, [](void *, rtentry_t *rt) { libc_free(rt); }, nullptr);
	return 0;
}
