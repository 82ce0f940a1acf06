// Radix tree: a path-compressed binary trie whose inner nodes test one key
// bit each; a prefix ending exactly at a node's bit hangs there as its
// attached chain, every other chain is a leaf in a left or right slot.

#include "net/lookup/radix.h"

#include "sys/errno.h"
#include "sys/systm.h"

// M_RNODE and prf_highbit are shared with the route lookup structure.

namespace {

typedef struct radix_root Root;
typedef struct radix_node Node;
typedef struct radix_inode Inode;

constexpr uint16_t leaf_flag(int s) { return s ? RADIX_RIGHT_LEAF : RADIX_LEFT_LEAF; }
constexpr uint16_t self_flag(int s) { return s ? RADIX_RIGHT_SELF : RADIX_LEFT_SELF; }
constexpr uint16_t side_flags(int s) { return leaf_flag(s) | self_flag(s); }

int key_bit(const uint8_t *k, unsigned n) { return (k[n >> 3] >> (7 - (n & 7))) & 1; }

// Leading equal bits of two keys, at most lim.
unsigned agree(const uint8_t *a, const uint8_t *b, unsigned lim)
{
	unsigned n = 0;
	for (unsigned i = 0; n < lim; i++, n += 8) {
		if (a[i] != b[i]) {
			n += prf_highbit[a[i] ^ b[i]];
			break;
		}
	}
	return n < lim ? n : lim;
}

const uint8_t *key_of(Root *r, Node *n) { return radix_key(r, n); }
int bit_of(Root *r, Node *n, unsigned b) { return key_bit(key_of(r, n), b); }

void **slot(Inode *p, int s) { return s ? &p->ri_right : &p->ri_left; }
bool is_attached(Inode *p) { return p->ri_flags & RADIX_ATTACHED; }
bool side_is_entry(Inode *p, int s) { return p->ri_flags & side_flags(s); }
bool side_is_real(Inode *p, int s) { return !(p->ri_flags & self_flag(s)); }
Inode *side_inode(Inode *p, int s) { return side_is_entry(p, s) ? nullptr : (Inode *)*slot(p, s); }

// Whether a chain head held by p is p's attached entry.
bool attached_at(Inode *p, Node *h) { return is_attached(p) && h->rn_len == p->ri_bit; }

// Side of p that holds inner node c.
int side_of_child(Inode *p, Inode *c) { return side_inode(p, 1) == c; }

Node *first_in(Inode *x)
{
	for (;;) {
		if (is_attached(x))
			return x->ri_attached;
		if (x->ri_flags & RADIX_LEFT_LEAF)
			return (Node *)x->ri_left;
		x = (Inode *)x->ri_left;
	}
}

Node *last_in(Inode *x)
{
	for (;;) {
		if (side_is_real(x, 1)) {
			if (x->ri_flags & RADIX_RIGHT_LEAF)
				return (Node *)x->ri_right;
			x = (Inode *)x->ri_right;
			continue;
		}
		if (x->ri_flags & RADIX_LEFT_LEAF)
			return (Node *)x->ri_left;
		x = (Inode *)x->ri_left;
	}
}

// First entry on a real side.
Node *first_of_side(Inode *p, int s)
{
	if (side_is_entry(p, s))
		return (Node *)*slot(p, s);
	return first_in((Inode *)*slot(p, s));
}

// The entry sorting last before p's right side.
Node *last_before_right(Inode *p)
{
	if (p->ri_flags & side_flags(0))
		return (Node *)p->ri_left;
	return last_in((Inode *)p->ri_left);
}

// The first entry after c's whole subtree, not leaving nodes of bit >= floor.
Node *after_subtree(Inode *c, unsigned floor)
{
	for (Inode *par = c->ri_parent; par; c = par, par = c->ri_parent) {
		if (par->ri_bit < floor)
			return nullptr;
		if (side_inode(par, 0) == c && side_is_real(par, 1))
			return first_of_side(par, 1);
	}
	return nullptr;
}

Node *before_subtree(Inode *c)
{
	for (Inode *par = c->ri_parent; par; c = par, par = c->ri_parent) {
		if (side_inode(par, 1) == c)
			return last_before_right(par);
		if (is_attached(par))
			return par->ri_attached;
	}
	return nullptr;
}

// Where a stored chain head hangs at its holder: -1 attached, else the side.
int where(Root *r, Node *h)
{
	Inode *p = h->rn_holder;
	return attached_at(p, h) ? -1 : bit_of(r, h, p->ri_bit);
}

void **chain_slot(Root *r, Node *n)
{
	Inode *p = n->rn_holder;
	if (!p)
		return &r->rr_top;
	if (n->rn_len == p->ri_bit)
		return (void **)&p->ri_attached;
	return slot(p, bit_of(r, n, p->ri_bit));
}

Node *head_of(Root *r, Node *n) { return (Node *)*chain_slot(r, n); }

// A new head for old's chain, in every slot that held old.
void set_head(Root *r, Node *old, Node *nw)
{
	void **sl = chain_slot(r, old);
	*sl = nw;
	Inode *p = old->rn_holder;
	if (p && sl == (void **)&p->ri_attached)
		for (int s = 0; s < 2; s++)
			if (!side_is_real(p, s))
				*slot(p, s) = nw;
}

void set_holder(Node *h, Inode *p)
{
	for (; h; h = h->rn_next)
		h->rn_holder = p;
}

// Something in a slot now belongs to p: a chain or an inner node.
void adopt(Inode *p, void *x, bool entry)
{
	if (entry)
		set_holder((Node *)x, p);
	else
		((Inode *)x)->ri_parent = p;
}

// Puts n where c was: under c's parent or as the top.
void replace_inode(Root *r, Inode *c, Inode *n)
{
	Inode *par = c->ri_parent;
	n->ri_parent = par;
	if (!par)
		r->rr_top = n;
	else
		*slot(par, side_of_child(par, c)) = n;
}

// Points both sides' contents at their new owner.
void adopt_sides(Inode *n)
{
	for (int s = 0; s < 2; s++)
		if (side_is_real(n, s))
			adopt(n, *slot(n, s), n->ri_flags & leaf_flag(s));
}

Inode *take(struct radix_inode **spare, unsigned long size)
{
	Inode *n = *spare;
	if (n)
		*spare = nullptr;
	else
		n = (Inode *)malloc(size, M_RNODE, M_NOWAIT);
	return n;
}

// Descent of an add or an exact search: the candidate chain, the last node
// and where in it the candidate hangs (-1 attached, -2 top, or the side).
struct Found {
	Node *cand;
	Inode *last;
	int at;
};

Found descend(Root *r, unsigned len, const uint8_t *key)
{
	if (r->rr_inodes == 0)
		return {(Node *)r->rr_top, nullptr, -2};
	Inode *x = (Inode *)r->rr_top;
	for (;;) {
		if (x->ri_bit < len) {
			int s = key_bit(key, x->ri_bit);
			if (side_is_entry(x, s))
				return {(Node *)*slot(x, s), x, (x->ri_flags & self_flag(s)) ? -1 : s};
			x = (Inode *)*slot(x, s);
			continue;
		}
		if (x->ri_flags & RADIX_ATTACHED)
			return {x->ri_attached, x, -1};
		if (x->ri_flags & RADIX_RIGHT_LEAF)
			return {(Node *)x->ri_right, x, 1};
		if (x->ri_flags & RADIX_LEFT_LEAF)
			return {(Node *)x->ri_left, x, 0};
		x = (Inode *)x->ri_left;
	}
}

// Puts inner node n in the candidate's slot.
void take_cand_slot(Root *r, const Found &f, Inode *n)
{
	n->ri_parent = f.last;
	if (!f.last) {
		r->rr_top = n;
		return;
	}
	*slot(f.last, f.at) = n;
	f.last->ri_flags &= ~leaf_flag(f.at);
}

// The two parts separate at bit f before either ends.
int add_split(Root *r, Node *e, const Found &fd, unsigned f)
{
	Inode *n = radix_noattach_get(r);
	if (!n)
		return ENOMEM;
	int s = bit_of(r, e, f);
	n->ri_bit = f;
	*slot(n, s) = e;
	e->rn_holder = n;
	Inode *x = fd.last;
	if (x && x->ri_bit >= f) {
		while (x->ri_parent && x->ri_parent->ri_bit > f)
			x = x->ri_parent;
		replace_inode(r, x, n);
		*slot(n, !s) = x;
		x->ri_parent = n;
		n->ri_flags = leaf_flag(s);
	} else {
		take_cand_slot(r, fd, n);
		*slot(n, !s) = fd.cand;
		set_holder(fd.cand, n);
		n->ri_flags = RADIX_LEFT_LEAF | RADIX_RIGHT_LEAF;
	}
	r->rr_inodes++;
	return 0;
}

// Another instance of a stored prefix: the chain stays sorted by instance.
int add_instance(Root *r, Node *e, const Found &fd)
{
	Node *h = fd.cand;
	for (Node *c = h; c && c->rn_instance <= e->rn_instance; c = c->rn_next)
		if (c->rn_instance == e->rn_instance)
			return EEXIST;
	e->rn_holder = h->rn_holder;
	if (e->rn_instance < h->rn_instance) {
		e->rn_next = h;
		set_head(r, h, e);
		return 0;
	}
	Node *prev = h;
	while (prev->rn_next && prev->rn_next->rn_instance < e->rn_instance)
		prev = prev->rn_next;
	e->rn_next = prev->rn_next;
	prev->rn_next = e;
	return 0;
}

// A new attached node of bit b carrying chain a, with `other` on side s
// and the attached chain again on the empty side.
void fill_attached(Inode *n, unsigned b, Node *a, void *other, int s, bool other_entry)
{
	n->ri_bit = b;
	n->ri_attached = a;
	*slot(n, s) = other;
	*slot(n, !s) = a;
	n->ri_flags = RADIX_ATTACHED | self_flag(!s) | (other_entry ? leaf_flag(s) : 0);
	set_holder(a, n);
}

// The candidate's prefix covers the entry's.
int add_below(Root *r, Node *e, const Found &fd)
{
	Inode *x = fd.last;
	if (x && fd.at == -1) {
		int s = bit_of(r, e, x->ri_bit);
		*slot(x, s) = e;
		x->ri_flags = (x->ri_flags & ~self_flag(s)) | leaf_flag(s);
		e->rn_holder = x;
		return 0;
	}
	Inode *n = radix_attach_get(r);
	if (!n)
		return ENOMEM;
	take_cand_slot(r, fd, n);
	unsigned b = fd.cand->rn_len;
	fill_attached(n, b, fd.cand, e, bit_of(r, e, b), true);
	e->rn_holder = n;
	r->rr_inodes++;
	r->rr_anodes++;
	return 0;
}

// The entry's prefix covers the candidate's.
int add_above(Root *r, Node *e, const Found &fd)
{
	Inode *n = radix_attach_get(r);
	if (!n)
		return ENOMEM;
	unsigned len = e->rn_len;
	int s = bit_of(r, fd.cand, len);
	Inode *x = fd.last;
	if (x && x->ri_bit >= len) {
		while (x->ri_parent && x->ri_parent->ri_bit >= len)
			x = x->ri_parent;
		replace_inode(r, x, n);
		if (x->ri_bit == len) {
			n->ri_bit = len;
			n->ri_left = x->ri_left;
			n->ri_right = x->ri_right;
			n->ri_flags = x->ri_flags | RADIX_ATTACHED;
			n->ri_attached = e;
			adopt_sides(n);
			free(x, M_RNODE);
		} else {
			fill_attached(n, len, e, x, s, false);
			x->ri_parent = n;
			r->rr_inodes++;
		}
	} else {
		take_cand_slot(r, fd, n);
		fill_attached(n, len, e, fd.cand, s, true);
		set_holder(fd.cand, n);
		r->rr_inodes++;
	}
	e->rn_holder = n;
	r->rr_anodes++;
	return 0;
}

// Turns attached p into a plain node after its attached prefix left.
void drop_attached(Root *r, Inode *p)
{
	r->rr_anodes--;
	Inode *n = radix_noattach_get(r);
	if (!n) {
		p->ri_flags &= ~RADIX_ATTACHED;
		return;
	}
	n->ri_bit = p->ri_bit;
	n->ri_flags = p->ri_flags & ~RADIX_ATTACHED;
	n->ri_left = p->ri_left;
	n->ri_right = p->ri_right;
	replace_inode(r, p, n);
	adopt_sides(n);
	free(p, M_RNODE);
}

// p goes away and what is left of it (side s of p, or its attached chain
// for s == -1) takes its place.
void collapse(Root *r, Inode *p, int s)
{
	void *x = s < 0 ? (void *)p->ri_attached : *slot(p, s);
	bool entry = s < 0 || (p->ri_flags & leaf_flag(s));
	Inode *par = p->ri_parent;
	if (!par) {
		r->rr_top = x;
	} else {
		int ps = side_of_child(par, p);
		*slot(par, ps) = x;
		if (entry)
			par->ri_flags |= leaf_flag(ps);
	}
	if (entry)
		set_holder((Node *)x, par);
	else
		((Inode *)x)->ri_parent = par;
	r->rr_inodes--;
	if (is_attached(p))
		r->rr_anodes--;
	free(p, M_RNODE);
}

void remove_prefix(Root *r, Node *e)
{
	Inode *p = e->rn_holder;
	if (!p) {
		r->rr_top = nullptr;
		return;
	}
	bool att = attached_at(p, e);
	if ((p->ri_flags & (RADIX_ATTACHED | RADIX_LEFT_SELF | RADIX_RIGHT_SELF)) == RADIX_ATTACHED) {
		if (att) {
			drop_attached(r, p);
			return;
		}
		int s = bit_of(r, e, p->ri_bit);
		*slot(p, s) = p->ri_attached;
		p->ri_flags = (p->ri_flags & ~leaf_flag(s)) | self_flag(s);
		return;
	}
	if (att)
		collapse(r, p, side_is_real(p, 0) ? 0 : 1);
	else if (is_attached(p))
		collapse(r, p, -1);
	else
		collapse(r, p, !bit_of(r, e, p->ri_bit));
}

void unlink_instance(Root *r, Node *e)
{
	void **sl = chain_slot(r, e);
	Node *h = (Node *)*sl;
	if (h != e) {
		while (h->rn_next != e)
			h = h->rn_next;
		h->rn_next = e->rn_next;
		return;
	}
	set_head(r, e, e->rn_next);
}

// Climbs from node x (its parent when skip) to the first attached node of
// bit at most lim.
Node *covering(Inode *x, unsigned lim)
{
	for (; x; x = x->ri_parent)
		if (is_attached(x) && x->ri_bit <= lim)
			return x->ri_attached;
	return nullptr;
}

// The attached node above a chain head: its holder, or the holder's parent
// when the head is attached there.
Inode *above(Node *h)
{
	Inode *p = h->rn_holder;
	if (p && attached_at(p, h))
		p = p->ri_parent;
	return p;
}

Node *find_instance(Node *h, uint16_t inst)
{
	for (; h && h->rn_instance <= inst; h = h->rn_next)
		if (h->rn_instance == inst)
			return h;
	return nullptr;
}

// Next prefix after n's, not leaving nodes of bit >= floor.
Node *next_prefix(Root *r, Node *n, unsigned floor, bool prune)
{
	Inode *p = n->rn_holder;
	if (!p)
		return nullptr;
	int w = where(r, head_of(r, n));
	if (w == -1 && prune)
		return after_subtree(p, floor);
	if (w == -1)
		return first_of_side(p, side_is_real(p, 0) ? 0 : 1);
	if (w == 0 && side_is_real(p, 1))
		return first_of_side(p, 1);
	return after_subtree(p, floor);
}

Node *last_of_chain(Node *h)
{
	while (h && h->rn_next)
		h = h->rn_next;
	return h;
}

// Descent of a search bounded by len; at a node of bit >= len the first
// entry below it.
Found descend_first(Root *r, unsigned len, const uint8_t *key)
{
	if (r->rr_inodes == 0)
		return {(Node *)r->rr_top, nullptr, -2};
	Inode *x = (Inode *)r->rr_top;
	while (x->ri_bit < len) {
		int s = key_bit(key, x->ri_bit);
		if (side_is_entry(x, s))
			return {(Node *)*slot(x, s), x, (x->ri_flags & self_flag(s)) ? -1 : s};
		x = (Inode *)*slot(x, s);
	}
	Node *c = first_in(x);
	return {c, x, c->rn_holder == x && attached_at(x, c) ? -1 : -3};
}

} // namespace

extern "C" {

struct radix_root *radix_init_root(struct radix_root *root, int key_is_ptr, int key_offset)
{
	if (!root) {
		root = (Root *)malloc(sizeof(*root), M_RNODE, M_NOWAIT | M_ZERO);
		if (!root)
			return nullptr;
	}
	*root = Root{};
	root->rr_key_is_ptr = key_is_ptr;
	root->rr_key_offset = key_offset;
	return root;
}

void radix_delete_root(struct radix_root *root)
{
	if (!root)
		return;
	if (root->rr_top)
		panic("radix_delete_root not free");
	radix_mem_free(root);
	free(root, M_RNODE);
}

int radix_mem_alloc(struct radix_root *root, int flags)
{
	if (!root->rr_spare) {
		root->rr_spare = (Inode *)malloc(RADIX_INODE_SIZE, M_RNODE, flags);
		if (!root->rr_spare)
			return ENOMEM;
	}
	if (!root->rr_spare_attach) {
		root->rr_spare_attach = (Inode *)malloc(RADIX_ANODE_SIZE, M_RNODE, flags);
		if (!root->rr_spare_attach)
			return ENOMEM;
	}
	return 0;
}

void radix_mem_free(struct radix_root *root)
{
	if (root->rr_spare)
		free(root->rr_spare, M_RNODE);
	if (root->rr_spare_attach)
		free(root->rr_spare_attach, M_RNODE);
	root->rr_spare = root->rr_spare_attach = nullptr;
}

struct radix_inode *radix_noattach_get(struct radix_root *root)
{
	return take(&root->rr_spare, RADIX_INODE_SIZE);
}

struct radix_inode *radix_attach_get(struct radix_root *root)
{
	return take(&root->rr_spare_attach, RADIX_ANODE_SIZE);
}

struct radix_node *radix_node_init(struct radix_node *n, uint16_t len, uint16_t instance)
{
	n->rn_len = len;
	n->rn_instance = instance;
	n->rn_next = nullptr;
	n->rn_holder = nullptr;
	return n;
}

int radix_add(struct radix_root *r, struct radix_node *e)
{
	e->rn_next = nullptr;
	if (!r->rr_top) {
		r->rr_top = e;
		e->rn_holder = nullptr;
		r->rr_entries = 1;
		return 1;
	}
	const uint8_t *k = key_of(r, e);
	Found fd = descend(r, e->rn_len, k);
	unsigned cl = fd.cand->rn_len;
	unsigned m = cl < e->rn_len ? cl : e->rn_len;
	unsigned f = agree(k, key_of(r, fd.cand), m);
	int err;
	if (f < m)
		err = add_split(r, e, fd, f);
	else if (cl == e->rn_len)
		err = add_instance(r, e, fd);
	else if (cl < e->rn_len)
		err = add_below(r, e, fd);
	else
		err = add_above(r, e, fd);
	if (err)
		return err;
	r->rr_entries++;
	return 0;
}

void radix_delete(struct radix_root *r, struct radix_node *e)
{
	Node *h = head_of(r, e);
	if (h != e || e->rn_next)
		unlink_instance(r, e);
	else
		remove_prefix(r, e);
	r->rr_entries--;
	e->rn_holder = nullptr;
	e->rn_next = nullptr;
}

struct radix_node *radix_get(struct radix_root *r, uint16_t len, const void *key)
{
	if (!r->rr_top)
		return nullptr;
	const uint8_t *k = (const uint8_t *)key;
	Found fd = descend(r, len, k);
	Node *c = fd.cand;
	if (fd.last && fd.last->ri_bit >= len && fd.at != -1)
		return nullptr;
	if (c->rn_len != len || agree(k, key_of(r, c), len) != len)
		return nullptr;
	return c;
}

struct radix_node *radix_get_instance(struct radix_root *r, uint16_t len, const void *key,
                                      uint16_t instance)
{
	return find_instance(radix_get(r, len, key), instance);
}

struct radix_node *radix_lookup(struct radix_root *r, const void *key)
{
	if (!r->rr_top)
		return nullptr;
	const uint8_t *k = (const uint8_t *)key;
	if (r->rr_inodes == 0) {
		Node *c = (Node *)r->rr_top;
		return agree(k, key_of(r, c), c->rn_len) == c->rn_len ? c : nullptr;
	}
	Inode *x = (Inode *)r->rr_top;
	void *next;
	for (;;) {
		int s = key_bit(k, x->ri_bit);
		next = *slot(x, s);
		if (side_is_entry(x, s))
			break;
		x = (Inode *)next;
	}
	Node *c = (Node *)next;
	unsigned g = agree(k, key_of(r, c), c->rn_len);
	if (g == c->rn_len)
		return c;
	return covering(x, g);
}

struct radix_node *radix_match(struct radix_root *r, uint16_t len, const void *key)
{
	if (!r->rr_top)
		return nullptr;
	const uint8_t *k = (const uint8_t *)key;
	Found fd = descend_first(r, len, k);
	Node *c = fd.cand;
	unsigned lim = c->rn_len < len ? c->rn_len : len;
	unsigned g = agree(k, key_of(r, c), lim);
	if (g == c->rn_len)
		return c;
	if (!fd.last)
		return nullptr;
	return covering(fd.at == -1 ? fd.last->ri_parent : fd.last, g);
}

struct radix_node *radix_match_instance(struct radix_root *r, uint16_t len, const void *key,
                                        uint16_t instance)
{
	for (Node *h = radix_match(r, len, key); h;) {
		Node *e = find_instance(h, instance);
		if (e)
			return e;
		Inode *p = above(h);
		h = p ? covering(p, p->ri_bit) : nullptr;
	}
	return nullptr;
}

struct radix_node *radix_getnext(struct radix_root *r, uint16_t len, const void *key)
{
	if (!r->rr_top)
		return nullptr;
	const uint8_t *k = (const uint8_t *)key;
	Found fd = descend_first(r, len, k);
	Node *c = fd.cand;
	Inode *x = fd.last;
	unsigned m = c->rn_len < len ? c->rn_len : len;
	unsigned g = agree(k, key_of(r, c), m);
	if (g == len)
		return c->rn_len > len ? c : next_prefix(r, c, 0, false);
	if (g == c->rn_len) {
		// c is a proper prefix of the key
		if (fd.at != -1)
			return next_prefix(r, c, 0, false);
		// the key's side at c's node is empty
		if (key_bit(k, x->ri_bit) == 0)
			return first_of_side(x, 1);
		return after_subtree(x, 0);
	}
	// the key and c part at bit g: find the subtree of c's side of it
	bool leaf = !x || (fd.at >= 0 && x->ri_bit < g);
	if (!leaf)
		while (x->ri_parent && x->ri_parent->ri_bit > g)
			x = x->ri_parent;
	if (key_bit(k, g) == 0)
		return leaf ? c : first_in(x);
	return leaf ? next_prefix(r, c, 0, false) : after_subtree(x, 0);
}

struct radix_node *radix_getnext_instance(struct radix_root *r, uint16_t len, const void *key,
                                          uint16_t instance)
{
	Node *h = radix_get(r, len, key);
	if (!h)
		return radix_getnext(r, len, key);
	for (Node *e = h; e; e = e->rn_next)
		if (e->rn_instance > instance)
			return e;
	return next_prefix(r, h, 0, false);
}

struct radix_node *radix_find_next(struct radix_root *r, struct radix_node *n)
{
	if (!n) {
		if (!r->rr_top)
			return nullptr;
		return r->rr_inodes ? first_in((Inode *)r->rr_top) : (Node *)r->rr_top;
	}
	return next_prefix(r, n, 0, false);
}

struct radix_node *radix_find_next_instance(struct radix_root *r, struct radix_node *n)
{
	if (n && n->rn_next)
		return n->rn_next;
	return radix_find_next(r, n);
}

struct radix_node *radix_find_prev(struct radix_root *r, struct radix_node *n)
{
	if (!n) {
		if (!r->rr_top)
			return nullptr;
		return r->rr_inodes ? last_in((Inode *)r->rr_top) : (Node *)r->rr_top;
	}
	Inode *p = n->rn_holder;
	if (!p)
		return nullptr;
	int w = where(r, head_of(r, n));
	if (w == 1)
		return last_before_right(p);
	if (w == 0 && is_attached(p))
		return p->ri_attached;
	return before_subtree(p);
}

struct radix_node *radix_find_prev_instance(struct radix_root *r, struct radix_node *n)
{
	if (n) {
		Node *h = head_of(r, n);
		if (h != n) {
			while (h->rn_next != n)
				h = h->rn_next;
			return h;
		}
	}
	return last_of_chain(radix_find_prev(r, n));
}

struct radix_node *radix_find_parent(struct radix_root *r, struct radix_node *n)
{
	if (!n)
		return nullptr;
	Node *h = head_of(r, n);
	if (h != n)
		return h;
	Inode *p = above(h);
	return p ? covering(p, p->ri_bit) : nullptr;
}

struct radix_node *radix_find_parent_instance(struct radix_root *r, struct radix_node *n,
                                              uint16_t instance)
{
	if (!n)
		return nullptr;
	Node *h = head_of(r, n);
	if (instance != n->rn_instance) {
		Node *e = find_instance(h, instance);
		if (e)
			return e;
	}
	for (Inode *p = above(h); p; p = p->ri_parent) {
		if (!is_attached(p))
			continue;
		Node *e = find_instance(p->ri_attached, instance);
		if (e)
			return e;
	}
	return nullptr;
}

struct radix_node *radix_subtree_first(struct radix_root *r, struct radix_node *n)
{
	Inode *p = n->rn_holder;
	if (!p || !attached_at(p, head_of(r, n)))
		return nullptr;
	return first_of_side(p, side_is_real(p, 0) ? 0 : 1);
}

struct radix_node *radix_subtree_match(struct radix_root *r, uint16_t len, const void *key)
{
	if (!r->rr_top)
		return nullptr;
	const uint8_t *k = (const uint8_t *)key;
	Found fd = descend_first(r, len, k);
	Node *c = fd.cand;
	Inode *x = fd.last;
	if (x && x->ri_bit == len && fd.at == -1 && c == x->ri_attached)
		c = first_of_side(x, side_is_real(x, 0) ? 0 : 1);
	if (c->rn_len > len && agree(k, key_of(r, c), len) == len)
		return c;
	return nullptr;
}

struct radix_node *radix_subtree_next(struct radix_root *r, struct radix_node *n, uint16_t len)
{
	Inode *p = n->rn_holder;
	if (!p || p->ri_bit < len)
		return nullptr;
	return next_prefix(r, n, len, false);
}

struct radix_node *radix_subtree_prune(struct radix_root *r, struct radix_node *n, uint16_t len)
{
	Inode *p = n->rn_holder;
	if (!p || p->ri_bit < len)
		return nullptr;
	return next_prefix(r, n, len, true);
}

} // extern "C"
