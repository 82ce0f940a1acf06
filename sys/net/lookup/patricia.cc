// Patricia trees: both variants from one template over the node type.

#include "net/lookup/patricia.h"

#include "sys/malloc.h"
#include "sys/systm.h"

extern "C" {

const uint8_t bit_hi_bit_table[256] = {
#define B2(x) x, x
#define B4(x) B2(x), B2(x)
#define B8(x) B4(x), B4(x)
#define B16(x) B8(x), B8(x)
#define B32(x) B16(x), B16(x)
#define B64(x) B32(x), B32(x)
#define B128(x) B64(x), B64(x)
	0, 0x01, B2(0x02), B4(0x04), B8(0x08), B16(0x10), B32(0x20), B64(0x40), B128(0x80),
#undef B2
#undef B4
#undef B8
#undef B16
#undef B32
#undef B64
#undef B128
};

const uint8_t patricia_bit_masks[8] = {127, 191, 223, 239, 247, 251, 253, 254};

} // extern "C"

namespace {

template <class N, class F, uint32_t MAXB>
struct Pat {
	static N *top(struct patricia_root *r) { return (N *)r->root; }

	// Encoded length of n bytes; 0 for none and for keys that are too long.
	static F enc(uint32_t n)
	{
		if (n == 0 || n > MAXB)
			return 0;
		return (F)((n - 1) * 256 + 255);
	}
	static uint32_t nbytes(F len) { return len == 0 ? 0 : (uint32_t)(len >> 8) + 1; }

	static const uint8_t *key(const struct patricia_root *r, const N *n)
	{
		const uint8_t *after = (const uint8_t *)(n + 1);
		if (r->key_is_ptr)
			return *(const uint8_t *const *)after + r->key_offset;
		return after + r->key_offset;
	}

	// Bit b of a key of encoded length len; bits outside read as 0.
	static bool test(const uint8_t *k, F len, F b)
	{
		return b < len && (k[b >> 8] & ~b & 0xff) != 0;
	}

	// First differing position of two keys over encoded length m, m when
	// they agree.
	static F diff(const uint8_t *a, const uint8_t *b, F m)
	{
		if (m == 0)
			return 0;
		for (uint32_t i = 0; i <= (uint32_t)(m >> 8); i++) {
			uint8_t x = a[i] ^ b[i];
			if (x != 0)
				return (F)(i * 256 + 255 - bit_hi_bit_table[x]);
		}
		return m;
	}

	// Descends by the key; bits at or past lim count as 0.
	static N *descend(N *n, const uint8_t *k, F lim, N **lt = nullptr, N **rt = nullptr,
			  bool *went_right = nullptr)
	{
		F prev = 0;
		while (n->bit > prev) {
			prev = n->bit;
			if (test(k, lim, n->bit)) {
				if (rt)
					*rt = n;
				if (went_right)
					*went_right = true;
				n = n->right;
			} else {
				if (lt)
					*lt = n;
				n = n->left;
			}
		}
		return n;
	}

	static N *leftmost_from(N *n)
	{
		for (;;) {
			N *nx = n->left;
			if (nx->bit <= n->bit)
				return nx;
			n = nx;
		}
	}
	static N *rightmost_from(N *n)
	{
		for (;;) {
			N *nx = n->right;
			if (nx->bit <= n->bit)
				return nx;
			n = nx;
		}
	}

	// The first node after the subtree left of l.
	static N *succ_through(N *l)
	{
		if (l == nullptr)
			return nullptr;
		N *r = l->right;
		if (r->bit <= l->bit)
			return r;
		return leftmost_from(r);
	}
	static N *pred_through(N *r)
	{
		if (r == nullptr)
			return nullptr;
		N *l = r->left;
		if (l->bit <= r->bit)
			return l;
		return rightmost_from(l);
	}

	static N *first(struct patricia_root *r)
	{
		N *t = top(r);
		if (t == nullptr)
			return nullptr;
		return t->bit == 0 ? t : leftmost_from(t);
	}
	static N *last(struct patricia_root *r)
	{
		N *t = top(r);
		if (t == nullptr)
			return nullptr;
		return t->bit == 0 ? t : rightmost_from(t);
	}

	static struct patricia_root *root_init(struct patricia_root *r, uint8_t is_ptr,
					       uint16_t kb, uint8_t off)
	{
		if (r == nullptr) {
			r = (struct patricia_root *)malloc(sizeof(*r), M_TEMP, M_NOWAIT | M_ZERO);
			if (r == nullptr)
				return nullptr;
		}
		r->root = nullptr;
		r->key_bytes = kb;
		r->key_offset = off;
		r->key_is_ptr = is_ptr != 0;
		return r;
	}

	static void node_init_length(N *n, uint16_t kb)
	{
		n->length = enc(kb);
		n->bit = 0;
		n->left = n->right = nullptr;
	}

	static int add(struct patricia_root *r, N *n)
	{
		if (n->length == 0)
			n->length = enc(r->key_bytes);
		if (n->length == 0)
			return 0;   // no length, or a key too long for the tree
		N *t = top(r);
		if (t == nullptr) {
			n->left = n->right = n;
			n->bit = 0;
			r->root = n;
			return 1;
		}
		const uint8_t *k = key(r, n);
		N *leaf = descend(t, k, n->length);
		F m = n->length < leaf->length ? n->length : leaf->length;
		F d = diff(k, key(r, leaf), m);
		if (d >= m)
			return 0;
		N **link = (N **)&r->root;
		F prev = 0;
		N *c = *link;
		while (c->bit > prev && c->bit < d) {
			prev = c->bit;
			link = test(k, n->length, c->bit) ? &c->right : &c->left;
			c = *link;
		}
		n->bit = d;
		if (test(k, n->length, d)) {
			n->left = c;
			n->right = n;
		} else {
			n->right = c;
			n->left = n;
		}
		*link = n;
		return 1;
	}

	static int del(struct patricia_root *r, N *x)
	{
		N *t = top(r);
		if (t == nullptr || x->length == 0)
			return 0;
		const uint8_t *k = key(r, x);
		N **cur_link = (N **)&r->root, **x_link = nullptr, **last = nullptr,
		  **p_link = nullptr;
		N *cur = t;
		if (cur == x && cur->bit > 0)
			x_link = cur_link;
		F prev = 0;
		while (cur->bit > prev) {
			prev = cur->bit;
			N **nl = test(k, x->length, cur->bit) ? &cur->right : &cur->left;
			N *nx = *nl;
			p_link = cur_link;
			last = nl;
			if (nx == x && nx->bit > prev)
				x_link = nl;
			cur_link = nl;
			cur = nx;
		}
		if (cur != x)
			return 0;
		if (last == nullptr) {
			r->root = nullptr;
		} else {
			N *p = *p_link;
			N *other = last == &p->left ? p->right : p->left;
			*p_link = other;
			if (x_link == nullptr) {
				p->left = p->right = p;
				p->bit = 0;
			} else if (p != x) {
				p->bit = x->bit;
				p->left = x->left;
				p->right = x->right;
				*x_link = p;
			}
		}
		x->left = x->right = nullptr;
		x->bit = 0;
		return 1;
	}

	static N *get(struct patricia_root *r, uint16_t kb, const void *kv)
	{
		N *t = top(r);
		F len = enc(kb != 0 ? kb : r->key_bytes);
		if (t == nullptr || len == 0)
			return nullptr;
		const uint8_t *k = (const uint8_t *)kv;
		N *leaf = descend(t, k, len);
		if (leaf->length != len || memcmp(key(r, leaf), k, nbytes(len)) != 0)
			return nullptr;
		return leaf;
	}

	static N *find_next(struct patricia_root *r, N *n)
	{
		if (top(r) == nullptr)
			return nullptr;
		if (n == nullptr)
			return first(r);
		N *l = nullptr;
		descend(top(r), key(r, n), n->length, &l);
		return succ_through(l);
	}
	static N *find_prev(struct patricia_root *r, N *n)
	{
		if (top(r) == nullptr)
			return nullptr;
		if (n == nullptr)
			return last(r);
		N *rt = nullptr;
		descend(top(r), key(r, n), n->length, nullptr, &rt);
		return pred_through(rt);
	}

	static N *getnext(struct patricia_root *r, uint16_t kb, const void *kv, uint8_t eq)
	{
		N *t = top(r);
		if (t == nullptr)
			return nullptr;
		if (kb > MAXB)
			return nullptr;
		const uint8_t *k = (const uint8_t *)kv;
		F len = enc(kb);
		N *l = nullptr, *rt = nullptr;
		N *leaf = descend(t, k, len, &l, &rt);
		F m = leaf->length < len ? leaf->length : len;
		F d = diff(key(r, leaf), k, m);
		if (d == m) {
			if (leaf->length > len || (leaf->length == len && eq))
				return leaf;
			return succ_through(l);
		}
		if (!test(k, len, d)) {
			if (rt == nullptr || d > rt->bit)
				return leaf;
			// The smallest node of the subtree the key falls before.
			F prev = 0;
			N *c = t;
			while (c->bit > prev) {
				prev = c->bit;
				c = c->bit < d && test(k, len, c->bit) ? c->right : c->left;
			}
			return c;
		}
		if (l == nullptr)
			return nullptr;
		if (d >= l->bit)
			return succ_through(l);
		F prev = 0;
		N *c = t, *lx = nullptr;
		while (c->bit > prev && c->bit < d) {
			prev = c->bit;
			if (test(k, len, c->bit)) {
				c = c->right;
			} else {
				lx = c;
				c = c->left;
			}
		}
		return succ_through(lx);
	}
};

using P16 = Pat<struct patnode, uint16_t, PATRICIA_MAXKEYBYTES>;
using P32 = Pat<struct patnode_ext, uint32_t, PATRICIA_EXT_MAXKEYBYTES>;

uint16_t prefix_bound(uint16_t bits)
{
	uint32_t p = bits & 0x7ff;
	if (p % 8 != 0)
		return (uint16_t)((p / 8) * 256 + patricia_bit_masks[p % 8]);
	return (uint16_t)((p / 8) * 256 - 1);
}

} // namespace

extern "C" {

struct patricia_root *patricia_root_init(struct patricia_root *root, uint8_t is_ptr,
					 uint16_t kb, uint8_t off)
{
	return P16::root_init(root, is_ptr, kb, off);
}

void patricia_root_delete(struct patricia_root *root)
{
	free(root, M_TEMP);
}

void patricia_node_init_length(struct patnode *node, uint16_t kb)
{
	P16::node_init_length(node, kb);
}

int patricia_node_in_tree(const struct patnode *node)
{
	return node->bit != 0 || node->right != nullptr || node->left != nullptr;
}

int patricia_add(struct patricia_root *root, struct patnode *node)
{
	return P16::add(root, node);
}

int patricia_delete(struct patricia_root *root, struct patnode *node)
{
	return P16::del(root, node);
}

struct patnode *patricia_get(struct patricia_root *root, uint16_t kb, const void *key)
{
	return P16::get(root, kb, key);
}

struct patnode *patricia_getnext(struct patricia_root *root, uint16_t kb, const void *key,
				 uint8_t eq)
{
	return P16::getnext(root, kb, key, eq);
}

struct patnode *patricia_find_next(struct patricia_root *root, struct patnode *node)
{
	return P16::find_next(root, node);
}

struct patnode *patricia_find_prev(struct patricia_root *root, struct patnode *node)
{
	return P16::find_prev(root, node);
}

struct patnode *patricia_subtree_match(struct patricia_root *root, uint16_t bits,
				       const void *kv)
{
	struct patnode *t = P16::top(root);
	if (t == nullptr)
		return nullptr;
	uint16_t pb = prefix_bound(bits);
	const uint8_t *k = (const uint8_t *)kv;
	// Bits at or past the bound read as 0: test against the bound.
	struct patnode *leaf = P16::descend(t, k, pb);
	if (leaf->length < pb)
		return nullptr;
	uint16_t d = P16::diff(P16::key(root, leaf), k, pb);
	return d < pb ? nullptr : leaf;
}

struct patnode *patricia_subtree_next(struct patricia_root *root, struct patnode *node,
				      uint16_t bits)
{
	struct patnode *t = P16::top(root);
	if (t == nullptr)
		return nullptr;
	uint16_t pb = prefix_bound(bits);
	struct patnode *l = nullptr;
	P16::descend(t, P16::key(root, node), node->length, &l);
	if (l == nullptr || l->bit < pb)
		return nullptr;
	return P16::succ_through(l);
}

struct patnode *patricia_name_match(struct patricia_root *root, uint16_t len,
				    const char *name)
{
	struct patnode *t = P16::top(root);
	if (t == nullptr || len == 0)
		return nullptr;
	const uint8_t *k = (const uint8_t *)name;
	if (k[len - 1] == 0)
		len--;
	if (len == 0)
		return nullptr;
	if (len > PATRICIA_MAXKEYBYTES)
		len = PATRICIA_MAXKEYBYTES;
	uint16_t lim = P16::enc(len);
	for (;;) {
		bool right = false;
		struct patnode *leaf = P16::descend(t, k, lim, nullptr, nullptr, &right);
		const uint8_t *lk = P16::key(root, leaf);
		uint16_t ll = leaf->length;
		if (ll >= 256 && lk[ll >> 8] == 0)
			ll -= 256;
		uint16_t m = lim < ll ? lim : ll;
		uint16_t d = P16::diff(k, lk, m);
		if (ll <= d)
			return leaf;
		if (!right || (d >> 8) == 0)
			return nullptr;
		lim = (uint16_t)((d >> 8) * 256 - 1);
	}
}

struct patricia_root *patricia_root_init_ext(struct patricia_root *root, uint8_t is_ptr,
					     uint16_t kb, uint8_t off)
{
	return P32::root_init(root, is_ptr, kb, off);
}

void patricia_root_delete_ext(struct patricia_root *root)
{
	free(root, M_TEMP);
}

void patricia_node_init_length_ext(struct patnode_ext *node, uint16_t kb)
{
	P32::node_init_length(node, kb);
}

int patricia_add_ext(struct patricia_root *root, struct patnode_ext *node)
{
	return P32::add(root, node);
}

int patricia_delete_ext(struct patricia_root *root, struct patnode_ext *node)
{
	return P32::del(root, node);
}

struct patnode_ext *patricia_get_ext(struct patricia_root *root, uint16_t kb,
				     const void *key)
{
	return P32::get(root, kb, key);
}

struct patnode_ext *patricia_getnext_ext(struct patricia_root *root, uint16_t kb,
					 const void *key, uint8_t eq)
{
	return P32::getnext(root, kb, key, eq);
}

} // extern "C"
