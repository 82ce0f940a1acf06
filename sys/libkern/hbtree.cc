// Threaded AVL tree with top-down rebalancing: insertion and deletion rotate
// on the way down wherever the change could otherwise unbalance a node, so
// the height changes carried back up the remembered path never rotate.

#include "sys/hbtree.h"
#include "sys/systm.h"

#define HBT_ASSERT(e)                                                          \
	do {                                                                   \
		if (__predict_false(!(e)))                                     \
			panic("Assertion %s (file %s, line %d) failed!", #e,   \
			      __FILE__, __LINE__);                             \
	} while (0)

// Deep enough for more nodes than this kernel can hold (an AVL tree 32
// levels deep has millions), plus a stop mark.
#define HBT_STACK 34

#define FALSE 0

// C linkage throughout, internal to this file.
extern "C" {

struct hbt_step {
	struct hbt_node *node;  // nullptr: stop mark
	int dir;                // the way the path leaves node
};

struct hbt_path {
	struct hbt_step s[HBT_STACK];
	int sp = 0;

	void push(struct hbt_node *node, int dir)
	{
		HBT_ASSERT(sp < HBT_STACK);
		s[sp].node = node;
		s[sp].dir = dir;
		sp++;
	}
	// The remembered parent of the node the walk stands on.
	struct hbt_node *parent() const
	{
		return sp > 0 ? s[sp - 1].node : nullptr;
	}
};

static void set_sign(struct hbt_node *n, int sign)
{
	n->hbt_left = (n->hbt_left & ~(uintptr_t)3) | (uintptr_t)sign;
}

static void set_left(struct hbt_node *n, struct hbt_node *c)
{
	n->hbt_left = (uintptr_t)c | (n->hbt_left & 3);
}

// A right link: the child, or else a thread to the successor (0 for none).
static void set_right(struct hbt_node *n, struct hbt_node *c, struct hbt_node *succ)
{
	if (c != nullptr)
		n->hbt_right = (uintptr_t)c;
	else
		n->hbt_right = succ != nullptr ? ((uintptr_t)succ | 1) : 0;
}

static bool is_leaf(const struct hbt_node *n)
{
	return hbt_left_child(n) == nullptr && hbt_right_child(n) == nullptr;
}

static struct hbt_node *leftmost(struct hbt_node *n)
{
	struct hbt_node *l;
	while ((l = hbt_left_child(n)) != nullptr)
		n = l;
	return n;
}

static struct hbt_node *rightmost(struct hbt_node *n)
{
	struct hbt_node *r;
	while ((r = hbt_right_child(n)) != nullptr)
		n = r;
	return n;
}

static struct hbt_node *hbt_descendent(const struct hbt_node *node, int dir)
{
	if (dir == HBT_PLUS)
		return hbt_right_child(node);
	if (dir == HBT_MINUS)
		return hbt_left_child(node);
	HBT_ASSERT(FALSE);
	return nullptr;
}

static int dir_of(int res) { return res < 0 ? HBT_MINUS : HBT_PLUS; }

// Put repl where desc hung from node (the root when node is null).
static void relink(struct hbt_node **rootp, struct hbt_node *node,
	    struct hbt_node *desc, struct hbt_node *repl)
{
	if (node == nullptr) {
		*rootp = repl;
	} else if (hbt_left_child(node) == desc) {
		set_left(node, repl);
	} else {
		HBT_ASSERT(hbt_descendent(node, HBT_PLUS) == desc);
		node->hbt_right = (uintptr_t)repl;
	}
}

// Heights below a node of height h, from its sign.
static void child_heights(const struct hbt_node *n, int h, int *hl, int *hr)
{
	switch (hbt_sign(n)) {
	case HBT_EQUAL:
		*hl = *hr = h - 1;
		break;
	case HBT_PLUS:
		*hr = h - 1;
		*hl = h - 2;
		break;
	case HBT_MINUS:
		*hl = h - 1;
		*hr = h - 2;
		break;
	default:
		HBT_ASSERT(FALSE);
	}
}

static int sign_of(int hl, int hr)
{
	switch (hr - hl) {
	case 0:
		return HBT_EQUAL;
	case 1:
		return HBT_PLUS;
	case -1:
		return HBT_MINUS;
	}
	HBT_ASSERT(FALSE);
	return HBT_EQUAL;
}

static int height_max(int a, int b) { return a > b ? a : b; }

// Single rotation at n: its child on side dir takes its place and n takes
// over that child's inner subtree. n must be a valid AVL node; the signs
// follow from the heights. Returns the new subtree root.
static struct hbt_node *rotate_single(struct hbt_node *n, int dir)
{
	const int h = 64;
	int hl, hr, hcl, hcr;
	child_heights(n, h, &hl, &hr);
	struct hbt_node *c = hbt_descendent(n, dir);
	if (dir == HBT_PLUS) {
		child_heights(c, hr, &hcl, &hcr);
		struct hbt_node *b = hbt_left_child(c);
		set_right(n, b, c);  // nothing between n and c: thread to c
		set_left(c, n);
		int hn = height_max(hl, hcl) + 1;
		set_sign(n, sign_of(hl, hcl));
		set_sign(c, sign_of(hn, hcr));
	} else {
		child_heights(c, hl, &hcl, &hcr);
		struct hbt_node *b = hbt_right_child(c);
		set_left(n, b);
		c->hbt_right = (uintptr_t)n;
		int hn = height_max(hcr, hr) + 1;
		set_sign(n, sign_of(hcr, hr));
		set_sign(c, sign_of(hcl, hn));
	}
	return c;
}

// Double rotation at n: the grandchild g on side -dir of n's child c on side
// dir moves up with n and c as its children, which take over its subtrees.
static struct hbt_node *rotate_double(struct hbt_node *n, int dir)
{
	const int h = 64;
	int hl, hr, hcl, hcr, hgl, hgr;
	child_heights(n, h, &hl, &hr);
	struct hbt_node *c = hbt_descendent(n, dir);
	struct hbt_node *g = hbt_descendent(c, hbt_sign_inv(dir));
	struct hbt_node *gl = hbt_left_child(g), *gr = hbt_right_child(g);
	if (dir == HBT_PLUS) {
		child_heights(c, hr, &hcl, &hcr);
		child_heights(g, hcl, &hgl, &hgr);
		// n < gl < g < gr < c
		set_right(n, gl, g);
		set_left(c, gr);
		set_left(g, n);
		g->hbt_right = (uintptr_t)c;
		int hn = height_max(hl, hgl) + 1, hc = height_max(hgr, hcr) + 1;
		set_sign(n, sign_of(hl, hgl));
		set_sign(c, sign_of(hgr, hcr));
		set_sign(g, sign_of(hn, hc));
	} else {
		child_heights(c, hl, &hcl, &hcr);
		child_heights(g, hcr, &hgl, &hgr);
		// c < gl < g < gr < n
		set_right(c, gl, g);
		set_left(n, gr);
		set_left(g, c);
		g->hbt_right = (uintptr_t)n;
		int hc = height_max(hcl, hgl) + 1, hn = height_max(hgr, hr) + 1;
		set_sign(c, sign_of(hcl, hgl));
		set_sign(n, sign_of(hgr, hr));
		set_sign(g, sign_of(hc, hn));
	}
	return g;
}

// Hang a fresh node below n on side dir with a thread to succ.
static void attach(struct hbt_node *n, int dir, struct hbt_node *node,
	    struct hbt_node *succ)
{
	node->hbt_left = HBT_EQUAL;
	set_right(node, nullptr, succ);
	if (dir == HBT_MINUS)
		set_left(n, node);
	else
		n->hbt_right = (uintptr_t)node;
}

// The subtree below the path grew by one level: lean each ancestor toward
// it until one becomes balanced.
static void hbt_signal_increase(struct hbt_path *path)
{
	while (path->sp > 0) {
		struct hbt_step *st = &path->s[--path->sp];
		if (st->node == nullptr)
			return;  // stop mark
		int sign = hbt_sign(st->node), dir = st->dir;
		HBT_ASSERT(sign != dir);
		sign = (sign + dir) & 3;
		set_sign(st->node, sign);
		if (sign == HBT_EQUAL)
			return;
	}
}

// The subtree below the path lost a level: lean each ancestor away from it;
// a node that becomes balanced got shorter too, so carry on.
static void hbt_signal_decrease(struct hbt_path *path)
{
	bool first = true;
	while (path->sp > 0) {
		struct hbt_step *st = &path->s[--path->sp];
		int sign = hbt_sign(st->node), dir = st->dir;
		if (first) {
			int invdir = hbt_sign_inv(dir);
			HBT_ASSERT(sign != invdir);
			first = false;
		} else {
			HBT_ASSERT(sign != hbt_sign_inv(dir));
		}
		sign = (sign + hbt_sign_inv(dir)) & 3;
		set_sign(st->node, sign);
		if (sign != HBT_EQUAL)
			return;
	}
}

// Rotate at n (leaning away from dir) so that the side dir can lose a level
// without unbalancing it; the subtree keeps its height. When the heavy
// child's inner grandchild leans outward, that child's subtree is put right
// first and the rotation retried. Returns the node now in n's place.
static struct hbt_node *hbt_delete_balance(struct hbt_node **rootp,
				    struct hbt_node *parent,
				    struct hbt_node *n, int dir)
{
	struct hbt_step chain[HBT_STACK];
	int k = 0;
	chain[0].node = n;
	chain[0].dir = dir;
	for (;;) {
		struct hbt_node *x = chain[k].node;
		int d = chain[k].dir;
		struct hbt_node *up = k > 0 ? chain[k - 1].node : parent;
		struct hbt_node *b = hbt_descendent(x, hbt_sign_inv(d));
		struct hbt_node *top;
		if (hbt_sign(b) != d) {
			top = rotate_single(x, hbt_sign_inv(d));
		} else {
			struct hbt_node *gchild = hbt_descendent(b, d);
			HBT_ASSERT(gchild);
			if (hbt_sign(gchild) != hbt_sign_inv(d)) {
				top = rotate_double(x, hbt_sign_inv(d));
			} else {
				HBT_ASSERT(k + 1 < HBT_STACK);
				k++;
				chain[k].node = b;
				chain[k].dir = hbt_sign_inv(d);
				continue;
			}
		}
		relink(rootp, up, x, top);
		if (k == 0)
			return top;
		k--;
	}
}

// One step of the deletion descent from n toward its child c on side dir:
// when that side is the lighter one and c could get shorter, rebalance n
// first. target is the node whose position will be unlinked.
static void delete_step(struct hbt_node **rootp, struct hbt_path *path,
		 struct hbt_node *n, int dir, struct hbt_node *c,
		 const struct hbt_node *target)
{
	if (dir == hbt_sign_inv(hbt_sign(n)) &&
	    (hbt_sign(c) != HBT_EQUAL || (c == target && is_leaf(c)))) {
		struct hbt_node *top =
		    hbt_delete_balance(rootp, path->parent(), n, dir);
		path->push(top, dir);
	}
	path->push(n, dir);
}

// The replacement takes the deleted node's place, links and sign.
static void hbt_node_replace(struct hbt_node **rootp, struct hbt_node *parent,
		      struct hbt_node *old, struct hbt_node *repl)
{
	repl->hbt_left = old->hbt_left;
	repl->hbt_right = old->hbt_right;
	relink(rootp, parent, old, repl);
}

// The last node before repl in order threads to it.
static void hbt_predecessor_update(struct hbt_node *repl)
{
	struct hbt_node *l = hbt_left_child(repl);
	if (l != nullptr)
		set_right(rightmost(l), nullptr, repl);
}

} // extern "C"

extern "C" struct hbt_node *hbt_lookup(struct hbt_node *root, const void *key,
				       hbt_cmp_t cmp)
{
	struct hbt_node *n = root;
	while (n != nullptr) {
		int res = cmp(key, n);
		if (res == 0)
			return n;
		n = res < 0 ? hbt_left_child(n) : hbt_right_child(n);
	}
	return nullptr;
}

extern "C" struct hbt_node *hbt_getnext_or_equal(struct hbt_node *root,
						 const void *key, hbt_cmp_t cmp)
{
	struct hbt_node *n = root, *cand = nullptr;
	while (n != nullptr) {
		int res = cmp(key, n);
		if (res == 0)
			return n;
		if (res < 0) {
			cand = n;
			n = hbt_left_child(n);
		} else {
			n = hbt_right_child(n);
		}
	}
	return cand;
}

extern "C" struct hbt_node *hbt_getnext(struct hbt_node *root, const void *key,
					hbt_cmp_t cmp)
{
	struct hbt_node *n = root, *cand = nullptr;
	while (n != nullptr) {
		int res = cmp(key, n);
		if (res == 0) {
			struct hbt_node *r = hbt_right_child(n);
			return r != nullptr ? leftmost(r) : cand;
		}
		if (res < 0) {
			cand = n;
			n = hbt_left_child(n);
		} else {
			n = hbt_right_child(n);
		}
	}
	return cand;
}

extern "C" struct hbt_node *hbt_iterate_next(struct hbt_node *root,
					     struct hbt_node *node)
{
	if (node == nullptr)
		return root != nullptr ? leftmost(root) : nullptr;
	if (node->hbt_right == 0)
		return nullptr;
	if (node->hbt_right & 1)
		return (struct hbt_node *)(node->hbt_right & ~(uintptr_t)1);
	return leftmost((struct hbt_node *)node->hbt_right);
}

extern "C" struct hbt_node *hbt_max_element(struct hbt_node *root)
{
	return root != nullptr ? rightmost(root) : nullptr;
}

extern "C" int hbt_insert(struct hbt_node **rootp, struct hbt_node *node,
			  hbt_cmp_t cmp)
{
	if (*rootp == nullptr) {
		node->hbt_left = HBT_EQUAL;
		node->hbt_right = 0;
		*rootp = node;
		return 1;
	}

	struct hbt_path path;
	struct hbt_node *n = *rootp, *succ = nullptr;
	for (;;) {
		int res = cmp(node, n);
		if (res == 0)
			return 0;
		int d = dir_of(res);
		if (d == HBT_MINUS)
			succ = n;
		struct hbt_node *c = hbt_descendent(n, d);
		if (c == nullptr) {
			attach(n, d, node, succ);
			path.push(n, d);
			break;
		}
		if (hbt_sign(n) != d || hbt_sign(c) != HBT_EQUAL) {
			path.push(n, d);
			n = c;
			continue;
		}

		// n already leans toward d and c is balanced: restructure now
		// so that growth below c cannot unbalance n.
		res = cmp(node, c);
		if (res == 0)
			return 0;
		int dc = dir_of(res);
		if (dc == HBT_MINUS)
			succ = c;
		if (dc == d) {
			// Outer: c takes n's place, leaning away from d.
			relink(rootp, path.parent(), n, rotate_single(n, d));
			path.push(c, d);
			struct hbt_node *next = hbt_descendent(c, d);
			if (next == nullptr) {
				attach(c, d, node, succ);
				break;
			}
			n = next;
			continue;
		}

		struct hbt_node *g = hbt_descendent(c, hbt_sign_inv(d));
		if (g == nullptr) {
			// c is a leaf and n has nothing on its other side: the
			// new node goes between them and takes n's place with
			// both as its leaves. The subtree keeps its height, so
			// nothing above changes.
			struct hbt_node *lo = d == HBT_PLUS ? n : c;
			struct hbt_node *hi = d == HBT_PLUS ? c : n;
			node->hbt_left = (uintptr_t)lo;  // balanced
			node->hbt_right = (uintptr_t)hi;
			lo->hbt_left = HBT_EQUAL;
			set_right(lo, nullptr, node);
			hi->hbt_left = HBT_EQUAL;
			relink(rootp, path.parent(), n, node);
			path.push(nullptr, 0);
			break;
		}
		if (hbt_sign(g) != HBT_EQUAL) {
			path.push(n, d);
			path.push(c, hbt_sign_inv(d));
			n = g;
			continue;
		}

		// g balanced: it takes n's place with n and c below it.
		relink(rootp, path.parent(), n, rotate_double(n, d));
		res = cmp(node, g);
		if (res == 0)
			return 0;
		int dg = dir_of(res);
		if (dg == HBT_MINUS)
			succ = g;
		path.push(g, dg);
		n = dg == hbt_sign_inv(d) ? n : c;
	}

	hbt_signal_increase(&path);
	return 1;
}

extern "C" void hbt_delete(struct hbt_node **rootp, struct hbt_node *node,
			   hbt_cmp_t cmp)
{
	struct hbt_path path;
	struct hbt_node *n = *rootp;
	struct hbt_node *desc = n;
	HBT_ASSERT(desc);

	while (n != node) {
		int res = cmp(node, n);
		HBT_ASSERT(res);
		int d = dir_of(res);
		desc = hbt_descendent(n, d);
		HBT_ASSERT(desc);
		delete_step(rootp, &path, n, d, desc, node);
		n = desc;
	}

	if (is_leaf(node)) {
		struct hbt_node *up = path.parent();
		if (up == nullptr)
			*rootp = nullptr;
		else if (path.s[path.sp - 1].dir == HBT_MINUS)
			set_left(up, nullptr);
		else
			up->hbt_right = node->hbt_right;  // its thread passes on
	} else {
		// Replace from the taller side: the successor when leaning
		// right, else the predecessor.
		int side = hbt_sign(node) == HBT_PLUS ? HBT_PLUS : HBT_MINUS;
		int toward = hbt_sign_inv(side);
		int dpos = path.sp;
		struct hbt_node *dparent = path.parent();
		path.push(node, side);
		n = hbt_descendent(node, side);
		struct hbt_node *c;
		while ((c = hbt_descendent(n, toward)) != nullptr) {
			const struct hbt_node *target =
			    hbt_descendent(c, toward) == nullptr ? c : nullptr;
			delete_step(rootp, &path, n, toward, c, target);
			n = c;
		}
		struct hbt_node *repl = n;

		// Unlink the replacement from its position; its one possible
		// child (on side) takes that place.
		struct hbt_node *up = path.parent();
		struct hbt_node *only = hbt_descendent(repl, side);
		if (path.s[path.sp - 1].dir == HBT_MINUS)
			set_left(up, only);
		else if (only != nullptr)
			up->hbt_right = (uintptr_t)only;
		else
			up->hbt_right = repl->hbt_right;

		// The deleted node's links may have changed above; read them
		// only now.
		hbt_node_replace(rootp, dparent, node, repl);
		path.s[dpos].node = repl;
		hbt_predecessor_update(repl);
	}

	node->hbt_left = 0;
	node->hbt_right = 0;
	hbt_signal_decrease(&path);
}

extern "C" int hbt_validate(struct hbt_node *node)
{
	struct hbt_node *l = hbt_left_child(node), *r = hbt_right_child(node);
	int lh = l != nullptr ? hbt_validate(l) : 0;
	int rh = r != nullptr ? hbt_validate(r) : 0;
	if (lh == rh)
		HBT_ASSERT(hbt_sign(node) == HBT_EQUAL);
	else if (lh == rh + 1)
		HBT_ASSERT(hbt_sign(node) == HBT_MINUS);
	else if (rh == lh + 1)
		HBT_ASSERT(hbt_sign(node) == HBT_PLUS);
	else
		HBT_ASSERT(FALSE);
	return (lh > rh ? lh : rh) + 1;
}
