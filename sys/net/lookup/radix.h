#pragma once
// Path-compressed binary prefix tree for keys of any bit length, with several
// entries per prefix told apart by an instance number. The caller owns the
// entries and their keys; the tree allocates only its inner nodes and root
// (M_RNODE). No lock: the caller serialises every operation on one tree.

#include "sys/types.h"
#include "sys/malloc.h"

// One stored entry, embedded in the caller's record; the key storage (the
// key bytes, or a pointer to them) follows the structure.
struct radix_node {
	uint16_t rn_len;               // prefix length in bits
	uint16_t rn_instance;
	struct radix_node *rn_next;    // next instance of the same prefix
	struct radix_inode *rn_holder; // node whose slot leads to the chain
};

// Inner node. The plain kind ends before ri_attached; the attached kind
// carries the chain head of the prefix that ends at ri_bit.
struct radix_inode {
	struct radix_inode *ri_parent;
	void *ri_left;  // followed for bit 0
	void *ri_right; // followed for bit 1
	uint16_t ri_bit;
	uint16_t ri_flags;
	struct radix_node *ri_attached;
};

#define RADIX_ATTACHED 0x01
#define RADIX_LEFT_LEAF 0x02
#define RADIX_LEFT_SELF 0x04
#define RADIX_RIGHT_LEAF 0x08
#define RADIX_RIGHT_SELF 0x10

#define RADIX_INODE_SIZE offsetof(struct radix_inode, ri_attached)
#define RADIX_ANODE_SIZE sizeof(struct radix_inode)

struct radix_root {
	void *rr_top; // top inner node, or the only prefix's chain head
	uint16_t rr_key_is_ptr;
	uint16_t rr_key_offset;
	uint32_t rr_entries;
	uint32_t rr_inodes;   // inner nodes of both kinds
	uint32_t rr_anodes;   // inner nodes holding an attached entry
	struct radix_inode *rr_spare;        // free plain node
	struct radix_inode *rr_spare_attach; // free attached node
};

#if defined(__i386__)
static_assert(sizeof(struct radix_node) == 12);
static_assert(offsetof(struct radix_inode, ri_bit) == 12);
static_assert(offsetof(struct radix_inode, ri_flags) == 14);
static_assert(RADIX_INODE_SIZE == 16 && RADIX_ANODE_SIZE == 20);
static_assert(offsetof(struct radix_root, rr_key_is_ptr) == 4);
static_assert(offsetof(struct radix_root, rr_key_offset) == 6);
static_assert(offsetof(struct radix_root, rr_entries) == 8);
static_assert(offsetof(struct radix_root, rr_spare) == 20);
static_assert(sizeof(struct radix_root) == 28);
#endif

MALLOC_DECLARE(M_RNODE);

__BEGIN_DECLS
extern const uint8_t prf_highbit[256];

struct radix_root *radix_init_root(struct radix_root *root, int key_is_ptr, int key_offset);
void radix_delete_root(struct radix_root *root);
int radix_mem_alloc(struct radix_root *root, int flags);
void radix_mem_free(struct radix_root *root);
struct radix_node *radix_node_init(struct radix_node *n, uint16_t len, uint16_t instance);
struct radix_inode *radix_noattach_get(struct radix_root *root);
struct radix_inode *radix_attach_get(struct radix_root *root);

int radix_add(struct radix_root *root, struct radix_node *n);
void radix_delete(struct radix_root *root, struct radix_node *n);

struct radix_node *radix_get(struct radix_root *root, uint16_t len, const void *key);
struct radix_node *radix_get_instance(struct radix_root *root, uint16_t len, const void *key,
                                      uint16_t instance);
struct radix_node *radix_lookup(struct radix_root *root, const void *key);
struct radix_node *radix_match(struct radix_root *root, uint16_t len, const void *key);
struct radix_node *radix_match_instance(struct radix_root *root, uint16_t len, const void *key,
                                        uint16_t instance);
struct radix_node *radix_getnext(struct radix_root *root, uint16_t len, const void *key);
struct radix_node *radix_getnext_instance(struct radix_root *root, uint16_t len,
                                          const void *key, uint16_t instance);
struct radix_node *radix_find_next(struct radix_root *root, struct radix_node *n);
struct radix_node *radix_find_next_instance(struct radix_root *root, struct radix_node *n);
struct radix_node *radix_find_prev(struct radix_root *root, struct radix_node *n);
struct radix_node *radix_find_prev_instance(struct radix_root *root, struct radix_node *n);
struct radix_node *radix_find_parent(struct radix_root *root, struct radix_node *n);
struct radix_node *radix_find_parent_instance(struct radix_root *root, struct radix_node *n,
                                              uint16_t instance);
struct radix_node *radix_subtree_first(struct radix_root *root, struct radix_node *n);
struct radix_node *radix_subtree_match(struct radix_root *root, uint16_t len, const void *key);
struct radix_node *radix_subtree_next(struct radix_root *root, struct radix_node *n,
                                      uint16_t len);
struct radix_node *radix_subtree_prune(struct radix_root *root, struct radix_node *n,
                                       uint16_t len);
__END_DECLS

// The stored key of an entry, through the root's key settings.
static inline const uint8_t *radix_key(const struct radix_root *root, const struct radix_node *n)
{
	const uint8_t *p = (const uint8_t *)(n + 1);
	if (root->rr_key_is_ptr)
		p = *(const uint8_t *const *)p;
	return p + root->rr_key_offset;
}
