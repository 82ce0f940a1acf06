#pragma once
// Height-balanced (AVL) threaded tree. The caller embeds a struct hbt_node
// at the start of its record, supplies the comparison and keeps the root.
// No parent pointers, no allocation; right links without a right child hold
// a thread to the in-order successor, so iteration needs no stack.

#include "sys/types.h"

struct hbt_node {
	uintptr_t hbt_left;   // left child, balance sign in the low 2 bits
	uintptr_t hbt_right;  // right child; successor | 1 (thread); 0 at the end
};
static_assert(sizeof(struct hbt_node) == 2 * sizeof(uintptr_t));
static_assert(sizeof(void *) != 4 || sizeof(struct hbt_node) == 8);

// Balance signs, also directions: HBT_PLUS is right, HBT_MINUS is left.
#define HBT_EQUAL 0
#define HBT_PLUS 1
#define HBT_MINUS 3

// Negative when a sorts before node, 0 when equal, positive after. Lookups
// pass the caller's key as a; insertion and deletion pass the node itself.
typedef int (*hbt_cmp_t)(const void *a, const struct hbt_node *node);

static inline int hbt_sign(const struct hbt_node *node)
{
	return (int)(node->hbt_left & 3);
}

static inline int hbt_sign_inv(int dir) { return (4 - dir) & 3; }

static inline struct hbt_node *hbt_left_child(const struct hbt_node *node)
{
	return (struct hbt_node *)(node->hbt_left & ~(uintptr_t)3);
}

static inline struct hbt_node *hbt_right_child(const struct hbt_node *node)
{
	return (node->hbt_right & 1) ? nullptr : (struct hbt_node *)node->hbt_right;
}

__BEGIN_DECLS
struct hbt_node *hbt_lookup(struct hbt_node *root, const void *key, hbt_cmp_t cmp);
struct hbt_node *hbt_getnext_or_equal(struct hbt_node *root, const void *key,
				      hbt_cmp_t cmp);
struct hbt_node *hbt_getnext(struct hbt_node *root, const void *key, hbt_cmp_t cmp);
struct hbt_node *hbt_iterate_next(struct hbt_node *root, struct hbt_node *node);
struct hbt_node *hbt_max_element(struct hbt_node *root);
int hbt_insert(struct hbt_node **rootp, struct hbt_node *node, hbt_cmp_t cmp);
void hbt_delete(struct hbt_node **rootp, struct hbt_node *node, hbt_cmp_t cmp);
int hbt_validate(struct hbt_node *node);
__END_DECLS
