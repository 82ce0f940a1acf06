// Radix tree operation sequences under libFuzzer. Each 4-byte step adds,
// deletes or searches with an entry of a pool of records (prefix and
// instance from the step, keys of 24 bits); allocations fail on request.
// After every change the ordered walk must give the stored entries in
// prefix order, and every search result must be a stored entry covering or
// following the search as its operation says. The tree is emptied and
// released at the end.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Drives the radix tree with a pool of 64 caller-owned records and uses each record's stored flag
// as the reference for what the tree should hold. Four-byte steps toggle a record in or out,
// search by key, or navigate from a stored node, and the whole tree is compared with the flags
// after each step. The kernel-style malloc and free below go through these two pointers, taken
// while the names still mean the C library's functions.
static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "net/lookup/radix.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
struct malloc_type M_RNODE[1];
// Leading zero bits of a byte.
#define HB4(x) x, x, x, x
#define HB8(x) HB4(x), HB4(x)
#define HB16(x) HB8(x), HB8(x)
#define HB32(x) HB16(x), HB16(x)
#define HB64(x) HB32(x), HB32(x)
// Indexed by byte value: 0 gives 8, 1 gives 7, 16 to 31 give 3, and 128 upwards gives 0.
const uint8_t prf_highbit[256] = {8, 7, 6, 6, HB4(5), HB8(4), HB16(3), HB32(2), HB64(1),
				  HB64(0), HB64(0)};
}

namespace {

bool starve;

struct Rec {
	// Must stay the first member: check_result casts a returned node straight back to its Rec.
	radix_node n;
	uint8_t key[4];
	bool stored;
};
Rec pool[64];
radix_root root;

// The first len bits of the key as a number: c0 a8 68 with len 10 gives 0x302. Length 0 gives 0,
// so an empty prefix covers every key.
unsigned bits(const uint8_t *k, unsigned len)
{
	return len ? ((k[0] << 16 | k[1] << 8 | k[2]) >> (24 - len)) : 0;
}
bool covers(const Rec *p, const uint8_t *k, unsigned len)
{
	return p->n.rn_len <= len && bits(p->key, p->n.rn_len) == bits(k, p->n.rn_len);
}
// Compares over the shorter length first, so 10/8 sorts before 10.1/16, and both before 11/8;
// equal prefixes fall back to the instance.
bool before(const Rec *a, const Rec *b)
{
	unsigned m = std::min(a->n.rn_len, b->n.rn_len);
	unsigned x = bits(a->key, m), y = bits(b->key, m);
	if (x != y)
		return x < y;
	if (a->n.rn_len != b->n.rn_len)
		return a->n.rn_len < b->n.rn_len;
	return a->n.rn_instance < b->n.rn_instance;
}

void check_walk()
{
	std::vector<Rec *> want;
	for (Rec &r : pool)
		if (r.stored)
			want.push_back(&r);
	std::sort(want.begin(), want.end(), before);
	radix_node *e = radix_find_next_instance(&root, nullptr);
	for (Rec *r : want) {
		if (e != &r->n)
			abort();
		e = radix_find_next_instance(&root, e);
	}
	if (e || root.rr_entries != want.size())
		abort();
}

void check_result(radix_node *n, const uint8_t *k, unsigned len, bool cover)
{
	if (!n)
		return;
	Rec *r = (Rec *)n;
	// The range test comes first, so stored is read only through a pointer into the pool.
	if (r < pool || r >= pool + 64 || !r->stored)
		abort();
	if (cover && !covers(r, k, len))
		abort();
}

} // namespace

extern "C" {
void *malloc(unsigned long size, struct malloc_type *, int flags)
{
	if (starve)
		return nullptr;
	void *p = libc_malloc(size ? size : 1);
	if (flags & M_ZERO)
		memset(p, 0, size ? size : 1);
	return p;
}
void free(void *p, struct malloc_type *) { libc_free(p); }
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	memset(pool, 0, sizeof(pool));
	radix_init_root(&root, 0, 0);
	for (size_t i = 0; i + 4 <= size; i += 4) {
		const uint8_t *s = data + i;
		Rec *r = &pool[s[0] & 63];
		// Length 0 to 24 and instance 0 to 3 from one byte: 160 gives length 10, instance 2.
		unsigned len = s[1] % 25, inst = s[1] / 25 % 4;
		uint8_t key[4] = {s[2], s[3], (uint8_t)(s[2] ^ s[3]), 0};
		starve = s[0] & 0x40 && s[0] & 0x80;
		switch (s[0] >> 6) {
		case 0:
		case 1:
			if (r->stored) {
				radix_delete(&root, &r->n);
				r->stored = false;
			} else {
				// Prefix and key are rewritten only while the record is out of the tree, whose
				// order depends on them.
				radix_node_init(&r->n, len, inst);
				memcpy(r->key, key, 4);
				int rc = radix_add(&root, &r->n);
				if (rc == 0 || rc == 1)
					r->stored = true;
				else if (rc != EEXIST && !(rc == ENOMEM && starve))
					abort();
			}
			break;
		case 2:
			check_result(radix_lookup(&root, key), key, 24, true);
			check_result(radix_match(&root, len, key), key, len, true);
			check_result(radix_match_instance(&root, len, key, inst), key, len, true);
			check_result(radix_getnext(&root, len, key), key, len, false);
			check_result(radix_getnext_instance(&root, len, key, inst), key, len, false);
			check_result(radix_subtree_match(&root, len, key), key, len, false);
			check_result(radix_get(&root, len, key), key, len, true);
			break;
		default:
			// Navigation starts from a node in the tree, so a record that is not stored skips the
			// step.
			if (!r->stored)
				break;
			check_result(radix_find_next(&root, &r->n), key, 0, false);
			check_result(radix_find_prev(&root, &r->n), key, 0, false);
			check_result(radix_find_prev_instance(&root, &r->n), key, 0, false);
			check_result(radix_find_parent(&root, &r->n), r->key, r->n.rn_len, true);
			check_result(radix_find_parent_instance(&root, &r->n, inst), r->key, r->n.rn_len, true);
			check_result(radix_subtree_first(&root, &r->n), key, 0, false);
			// The modulo keeps the subtree length within the node's own: 20 against a length of 8
			// gives 2.
			check_result(radix_subtree_next(&root, &r->n, len % (r->n.rn_len + 1)), key, 0, false);
			check_result(radix_subtree_prune(&root, &r->n, len % (r->n.rn_len + 1)), key, 0, false);
			if (radix_mem_alloc(&root, M_NOWAIT) && !starve)
				abort();
			break;
		}
		// Cleared here because the flag is global and would otherwise outlast the step.
		starve = false;
		check_walk();
	}
	for (Rec &r : pool)
		if (r.stored)
			radix_delete(&root, &r.n);
	// Checked before radix_mem_free, so the deletes alone must have brought the root and its
	// counts to zero.
	if (root.rr_top || root.rr_inodes || root.rr_anodes || root.rr_entries)
		abort();
	radix_mem_free(&root);
	return 0;
}
}
