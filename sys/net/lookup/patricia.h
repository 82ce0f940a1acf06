#pragma once
// Patricia (crit-bit) trees over byte-string keys whose nodes are embedded
// in the keyed objects; nothing is allocated. The standard variant keeps
// 16-bit node fields and keys of at most 256 bytes, the extended one 32-bit
// fields and keys of at most 1024 bytes.

#include "sys/types.h"

// Key bit positions and lengths: byte index * 256 + (255 - bit mask).
struct patnode {
	uint16_t length;     // encoded key length, 0 while unset
	uint16_t bit;        // encoded position tested as an inner node
	struct patnode *left;
	struct patnode *right;
	// the key, or a pointer to it, follows
};
static_assert(sizeof(void *) != 4 || offsetof(struct patnode, left) == 4);
static_assert(sizeof(void *) != 4 || sizeof(struct patnode) == 12);

struct patnode_ext {
	uint32_t length;
	uint32_t bit;
	struct patnode_ext *left;
	struct patnode_ext *right;
};
static_assert(sizeof(void *) != 4 || sizeof(struct patnode_ext) == 16);

struct patricia_root {
	void *root;           // the top node (patnode or patnode_ext)
	uint16_t key_bytes;   // key length nodes inherit; 0: each node sets its own
	uint8_t key_offset;   // where the key starts after the node (or the pointer)
	uint8_t key_is_ptr;   // 1: the word after the node points to the key
};
static_assert(offsetof(struct patricia_root, key_bytes) == sizeof(void *));

#define PATRICIA_MAXKEYBYTES 256
#define PATRICIA_EXT_MAXKEYBYTES 1024

__BEGIN_DECLS
extern const uint8_t bit_hi_bit_table[256];
extern const uint8_t patricia_bit_masks[8];

struct patricia_root *patricia_root_init(struct patricia_root *root, uint8_t key_is_ptr,
					 uint16_t key_bytes, uint8_t key_offset);
void patricia_root_delete(struct patricia_root *root);
void patricia_node_init_length(struct patnode *node, uint16_t key_bytes);
int patricia_node_in_tree(const struct patnode *node);
int patricia_add(struct patricia_root *root, struct patnode *node);
int patricia_delete(struct patricia_root *root, struct patnode *node);
struct patnode *patricia_get(struct patricia_root *root, uint16_t key_bytes, const void *key);
struct patnode *patricia_getnext(struct patricia_root *root, uint16_t key_bytes,
				 const void *key, uint8_t eq);
struct patnode *patricia_find_next(struct patricia_root *root, struct patnode *node);
struct patnode *patricia_find_prev(struct patricia_root *root, struct patnode *node);
struct patnode *patricia_subtree_match(struct patricia_root *root, uint16_t prefix_bits,
				       const void *key);
struct patnode *patricia_subtree_next(struct patricia_root *root, struct patnode *node,
				      uint16_t prefix_bits);
struct patnode *patricia_name_match(struct patricia_root *root, uint16_t len,
				    const char *name);

struct patricia_root *patricia_root_init_ext(struct patricia_root *root, uint8_t key_is_ptr,
					     uint16_t key_bytes, uint8_t key_offset);
void patricia_root_delete_ext(struct patricia_root *root);
void patricia_node_init_length_ext(struct patnode_ext *node, uint16_t key_bytes);
int patricia_add_ext(struct patricia_root *root, struct patnode_ext *node);
int patricia_delete_ext(struct patricia_root *root, struct patnode_ext *node);
struct patnode_ext *patricia_get_ext(struct patricia_root *root, uint16_t key_bytes,
				     const void *key);
struct patnode_ext *patricia_getnext_ext(struct patricia_root *root, uint16_t key_bytes,
					 const void *key, uint8_t eq);
__END_DECLS

// The object that embeds a node, from the node.
#define PATNODE_TO_STRUCT(type, field, node)                                   \
	((type *)((char *)(node) - offsetof(type, field)))
