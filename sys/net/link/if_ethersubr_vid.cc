// The VLAN-id tree of a tagged Ethernet device: a bit-indexed tree keyed by
// the 32-bit VLAN key (outer id low, inner id high) whose nodes carry the
// unit's counters and channel; channels of stacked units through the
// device's VLAN hook.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/if/if_stack.h"
#include "net/route/route.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// Keeps a Patricia tree for a device: a node stands for one key and, apart from the first one,
// also tests one key bit. Lookup, add and delete go down by key bits and then compare the full key
// once, since the bits skipped on the way were not looked at. Adding runs the device's hook before
// the node is linked, and deletion runs it after the node is unlinked. The channel calls hand the
// same hook a temporary node and leave the tree alone. The walk keeps its position in file-wide
// variables, so one walk must end before the next starts.
MALLOC_DECLARE(M_RNODE);

// Exclusive bound on the link index whose channel is read from the replayed link records. At or
// above it, run_add_hook uses the single channel word instead.
uint32_t agg_max_links = 8;

namespace {

uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

// A bit number of 32 or more reads as clear, which also keeps the shift in range.
bool key_bit(uint32_t key, uint8_t bit) { return bit < 32 && (key & (1u << bit)) != 0; }

// Returns the link by reference, so a caller can follow it or store through it to relink the tree.
struct vlan_node *&link_for(struct vlan_node *n, uint32_t key)
{
	return key_bit(key, n->vn_bit) ? n->vn_right : n->vn_left;
}

// The descent every lookup shares. *last is the node whose link reached
// the candidate (NULL when the candidate is the root).
struct vlan_node *descend(struct vlan_node *root, uint32_t key, struct vlan_node **last)
{
	struct vlan_node *cur = root, *prev = nullptr;
	uint8_t prevbit = VN_LEAF_BIT;
	// Bits strictly fall on the way down, so the first node whose bit is not lower was reached by
	// an upward or self link and is the one node that can hold the key. A lone root carries
	// VN_LEAF_BIT and stops the loop at once, which leaves *last NULL.
	while (cur != nullptr && cur->vn_bit < prevbit) {
		prevbit = cur->vn_bit;
		prev = cur;
		cur = link_for(cur, key);
	}
	if (last != nullptr)
		*last = prev;
	return cur;
}

uint8_t highest_diff_bit(uint32_t a, uint32_t b)
{
	uint32_t d = a ^ b;
	for (int byte = 3; byte >= 0; byte--) {
		uint8_t v = (uint8_t)(d >> (byte * 8));
		if (v != 0)
			return (uint8_t)(byte * 8 + 7 - prf_highbit[v]);
	}
	// Equal keys give 0, the same answer as a difference in bit 0, so ether_vid_add rejects an
	// equal key before it asks.
	return 0;
}

bool hook_present(ifd_t *ifd)
{
	return ifd->ifd_vlan_hook != nullptr && ifd->ifd_vlan_hook->vh_callback != nullptr;
}

// Links a new node with bit newbit into a non-empty tree; last is the node
// whose link led to the candidate.
void link_node(ifd_t *ifd, struct vlan_node *vn, struct vlan_node *cand,
	       struct vlan_node *last)
{
	struct vlan_node *at = cand, *parent = last;
	// Bits must keep falling along a path, so a new bit above last's bit belongs further up, and
	// the descent restarts from the root. With 0x64 stored first and 0x65 above it on bit 0,
	// adding 0x66 gives bit 1: the loop stops at the root, and 0x66 becomes the new root with 0x65
	// on its left.
	if (last != nullptr && vn->vn_bit > last->vn_bit) {
		parent = nullptr;
		at = ifd->ifd_vid_tree;
		uint8_t prevbit = VN_LEAF_BIT;
		while (at->vn_bit < prevbit && at->vn_bit > vn->vn_bit) {
			prevbit = at->vn_bit;
			parent = at;
			at = link_for(at, vn->vn_vid);
		}
	}
	// One link points back at the node itself, which is how a search ends on its own key. The
	// other takes over whatever hung at this place.
	if (key_bit(vn->vn_vid, vn->vn_bit)) {
		vn->vn_right = vn;
		vn->vn_left = at;
	} else {
		vn->vn_left = vn;
		vn->vn_right = at;
	}
	if (parent == nullptr)
		ifd->ifd_vid_tree = vn;
	else
		link_for(parent, vn->vn_vid) = vn;
}

uint32_t addi_word(const uint8_t *addi, size_t off)
{
	uint32_t v;
	// Copying bytes puts no alignment demand on the offset.
	memcpy(&v, addi + off, sizeof v);
	return v;
}

// The request's additional information when channels are being replayed.
const uint8_t *replay_addi()
{
	// NULL means there is nothing to replay, and the channel setters then store 0.
	if (!IS_REPLICATED())
		return nullptr;
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr || rtcb->rtcb_req_flag == 0)
		return nullptr;
	// A flagged request without its information, or of a type other than 6, panics instead of
	// yielding channel 0.
	if (rtcb->rtcb_addi == nullptr || rtcb->rtcb_type != 6)
		panic("Assertion %s (file %s, line %d) failed!",
		      "addi && current_rtcb->rtcb_type == 6", __FILE__, __LINE__);
	return (const uint8_t *)rtcb->rtcb_addi;
}

void free_tag_copy(ifl_t *owner, struct vlan_node *vn)
{
	// The owner's pointer is cleared only if it refers to this copy. Otherwise it would outlive
	// the memory, or a tag from another node would be lost.
	if (vn->vn_tag != nullptr && owner->ifl_vlan_tag == vn->vn_tag)
		owner->ifl_vlan_tag = nullptr;
	free(vn->vn_tag, M_RNODE);
	vn->vn_tag = nullptr;
}

int run_add_hook(ifd_t *ifd, ifl_t *ifl, struct vlan_node *vn, struct ether_ifl_req *req,
		 uint32_t *chan, uint32_t link_index)
{
	// The hook receives the address of vn_chan, so a channel it stores there lands in the node,
	// and ether_vid_add passes it on to the caller.
	struct ether_vlan_hook_arg arg = {vn->vn_vid, &vn->vn_chan, vn,
					  req != nullptr ? req->er_repl : 0};
	if (IS_REPLICATED()) {
		if (req != nullptr && req->er_has_link_info) {
			if (chan != nullptr && link_index < agg_max_links) {
				ether_set_chan_from_link_info(chan, link_index);
				vn->vn_chan = *chan;
			} else {
				ether_set_vlan_chan_from_info(vn);
			}
		} else if (ifd->ifd_vlan_hook->vh_flags < 0) {
			// A hook with negative vh_flags insists on link information in replicated mode, so the
			// add ends before the callback runs.
			kern_log(LOG_ERR, "%s: VLAN add failed on %s.%d, no replication info..",
				 "ether_vid_add", ifd->ifd_name, (int)ifl->ifl_subunit);
			return EINVAL;
		}
	}
	int error = ifd->ifd_vlan_hook->vh_callback(ifl, 1, 0, &arg);
	if (error == 0 && !IS_REPLICATED())
		ifl->ifl_flags |= 0x4000;
	return error;
}

} // namespace

// A NULL tag maps to ETHER_VID_NONE, so an untagged unit also occupies one key of the tree.
uint32_t ether_vid_key(const struct ether_vlan_tag *tag)
{
	if (tag == nullptr)
		return ETHER_VID_NONE;
	// A stored outer id of 0x6400 becomes 0x64. With a second tag stored as 0xc800, the key is
	// 0x00c80064.
	uint32_t key = be16(tag->vt_outer_vid);
	if (tag->vt_ntags != 0)
		key |= (uint32_t)be16(tag->vt_inner_vid) << 16;
	return key;
}

struct vlan_node *ether_vid_lookup(ifd_t *ifd, uint32_t key)
{
	if (ifd == nullptr || ifd->ifd_vid_tree == nullptr)
		return nullptr;
	struct vlan_node *vn = descend(ifd->ifd_vid_tree, key, nullptr);
	return vn != nullptr && vn->vn_vid == key ? vn : nullptr;
}

int ether_vid_add(ifl_t *ifl, const struct ether_vlan_tag *tag, struct ether_ifl_req *req,
		  uint32_t *chan, uint32_t link_index)
{
	ifd_t *ifd = ifl_get_phy_ifd(ifl);
	if (ifd == nullptr)
		return EFAULT;
	// A stacked unit, if given, owns the node and its tag copy, while the hook still receives ifl.
	// Deletion must name the same owner.
	ifl_t *owner = req != nullptr && req->er_stacked != nullptr ? req->er_stacked : ifl;
	uint32_t key = ether_vid_key(tag);
	struct vlan_node *last = nullptr, *cand = nullptr;
	uint8_t newbit = VN_LEAF_BIT;
	if (ifd->ifd_vid_tree != nullptr) {
		// cand and last are used again by link_node, after an allocation that may sleep and after
		// the hook, so the tree must stay unchanged until then.
		cand = descend(ifd->ifd_vid_tree, key, &last);
		if (cand->vn_vid == key) {
			// One node per key, whoever asks for it again.
			kern_log(LOG_ERR, "%s: Address already in use for VID %d \n", "ether_vid_add",
				 (int)key);
			return EADDRINUSE;
		}
		newbit = highest_diff_bit(key, cand->vn_vid);
	}
	auto *vn = (struct vlan_node *)malloc(sizeof(struct vlan_node), M_RNODE, M_WAITOK | M_ZERO);
	if (vn == nullptr)
		return ENOMEM;
	vn->vn_bit = newbit;
	vn->vn_vid = key;
	if (tag != nullptr) {
		// The copy has room for at least the full structure, and a shorter tag leaves the
		// remaining fields zero.
		size_t len = tag->vt_len < sizeof *tag ? sizeof *tag : tag->vt_len;
		vn->vn_tag = (struct ether_vlan_tag *)malloc(len, M_RNODE, M_NOWAIT | M_ZERO);
		if (vn->vn_tag == nullptr) {
			free(vn, M_RNODE);
			return ENOMEM;
		}
		memcpy(vn->vn_tag, tag, tag->vt_len < sizeof *tag ? tag->vt_len : sizeof *tag);
		// A unit that owns its node switches to the new copy, but a stacked owner keeps a tag it
		// already has.
		if (owner == ifl || owner->ifl_vlan_tag == nullptr)
			owner->ifl_vlan_tag = vn->vn_tag;
	}
	vn->vn_ifl = owner;
	if (hook_present(ifd)) {
		// The node is not linked yet, so freeing the copy and the node is enough to undo the add.
		if (int error = run_add_hook(ifd, ifl, vn, req, chan, link_index)) {
			free_tag_copy(owner, vn);
			free(vn, M_RNODE);
			return error;
		}
	}
	if (ifd->ifd_vid_tree == nullptr)
		ifd->ifd_vid_tree = vn;
	else
		link_node(ifd, vn, cand, last);
	if (owner == ifl) {
		// The unit's counters live in the node, so ifl_stats is not an allocation of its own.
		// Deletion clears the pointer before the node is freed.
		ifl->ifl_stats = vn;
		uint32_t five = 5;
		memcpy(vn->vn_stats + IF_STATS_TYPE_WORD, &five, sizeof five);
	}
	if (chan != nullptr)
		*chan = vn->vn_chan;
	return 0;
}

int ether_vid_delete(ifl_t *ifl, ifl_t *owner, const struct ether_vlan_tag *tag,
		     uint32_t value)
{
	ifd_t *ifd = ifl_get_phy_ifd(ifl);
	if (ifd == nullptr) {
		kern_log(LOG_ERR, "%s: Unknown Device for vid\n", "ether_vid_delete");
		return EINVAL;
	}
	uint32_t key = ether_vid_key(tag);
	if (ether_vid_lookup(ifd, key) == nullptr) {
		kern_log(LOG_NOTICE,
			 "%s: vlan not found/already deleted. link/index: %s/%d child/index: %s/%d\n",
			 "ether_vid_delete", ifd->ifd_name, (int)ifl->ifl_index,
			 owner != nullptr && owner->ifl_dev ? owner->ifl_dev->ifd_name : "",
			 owner != nullptr ? (int)owner->ifl_index : 0);
		return ENOENT;
	}
	struct vlan_node *x = ifd->ifd_vid_tree, *p = nullptr, *g = nullptr, *t = nullptr;
	struct vlan_node *above = nullptr;
	bool inner_found = false;
	uint8_t prevbit = VN_LEAF_BIT;
	// One descent finds x, which holds the key, p, whose link leads to x, and g above p. If x also
	// tests a bit on this path, t is the node above that test, or NULL when x is the root.
	while (x->vn_bit < prevbit) {
		if (x->vn_vid == key && !inner_found) {
			t = above;
			inner_found = true;
		}
		prevbit = x->vn_bit;
		g = p;
		p = x;
		above = x;
		x = link_for(x, key);
	}
	if (x->vn_vid != key || x->vn_ifl != owner)
		panic("assertion \"%s\" failed: file \"%s\", line %d\n",
		      "vn->vn_vid == vid && vn->vn_ifl == vn_ifl", __FILE__, __LINE__);
	if (p == nullptr) {
		ifd->ifd_vid_tree = nullptr;
	} else {
		// Without x, p's bit no longer separates anything, so p's other link takes p's place. This
		// must precede the copying of x's links below, because g may be x itself.
		struct vlan_node *other = key_bit(key, p->vn_bit) ? p->vn_left : p->vn_right;
		if (g == nullptr)
			ifd->ifd_vid_tree = other;
		else
			link_for(g, key) = other;
		if (x->vn_bit == VN_LEAF_BIT) {
			// x was the one node without a bit to test, so p takes over that role. Deleting 0x64
			// from the three-key tree in link_node hangs 0x65 directly under 0x66 and makes it the
			// leaf.
			p->vn_bit = VN_LEAF_BIT;
			p->vn_left = p->vn_right = nullptr;
		} else if (x != p) {
			// p moves into the place where x tested its bit; otherwise the link above would lead
			// to freed memory. When x and p are the same node, the splice has already removed both
			// roles.
			if (t == nullptr)
				ifd->ifd_vid_tree = p;
			else
				link_for(t, key) = p;
			p->vn_bit = x->vn_bit;
			p->vn_left = x->vn_left;
			p->vn_right = x->vn_right;
		}
	}
	if (hook_present(ifd)) {
		// The node has left the tree but is still allocated, so the hook can read its key and
		// channel.
		struct ether_vlan_hook_arg arg = {x->vn_vid, &x->vn_chan, x, value};
		ifd->ifd_vlan_hook->vh_callback(ifl, 2, 0, &arg);
	}
	if (ifl->ifl_stats == x)
		ifl->ifl_stats = nullptr;
	// The tag-record copy belongs to the caller from here on.
	free(x, M_RNODE);
	return 0;
}

// 0xffff stands for not found, and a found channel is cut to its low 16 bits. Unlike
// ether_vid_lookup, this needs a non-NULL device.
uint16_t ether_vid_find(ifd_t *ifd, const struct ether_vlan_tag *tag)
{
	if (ifd->ifd_vid_tree == nullptr) {
		kern_log(LOG_ERR, "%s: %s: vid_tree NULL\n", "ether_vid_find", ifd->ifd_name);
		return 0xffff;
	}
	struct vlan_node *vn = ether_vid_lookup(ifd, ether_vid_key(tag));
	if (vn == nullptr) {
		kern_log(LOG_ERR, "%s: %s: vlan not found\n", "ether_vid_find", ifd->ifd_name);
		return 0xffff;
	}
	return (uint16_t)vn->vn_chan;
}

// An unknown tag gives 0, which looks the same as a node whose number was not set.
uint32_t ether_get_ifl_servno(ifd_t *ifd, const struct ether_vlan_tag *tag)
{
	struct vlan_node *vn = ether_vid_lookup(ifd, ether_vid_key(tag));
	return vn != nullptr ? vn->vn_servno : 0;
}

void ether_ifl_servno_update(ifd_t *ifd, const struct ether_vlan_tag *tag, uint32_t servno)
{
	if (struct vlan_node *vn = ether_vid_lookup(ifd, ether_vid_key(tag)))
		vn->vn_servno = servno;
}

// The channel is the word at offset 8 of a 12-byte record, after one record's length is skipped:
// link 0 reads offset 20 and link 1 reads offset 32. The callers check the index against
// agg_max_links.
void ether_set_chan_from_link_info(uint32_t *chan, uint32_t link_index)
{
	const uint8_t *addi = replay_addi();
	*chan = addi != nullptr ? addi_word(addi, 12 * (link_index + 1) + 8) : 0;
}

void ether_set_vlan_chan_from_info(struct vlan_node *vn)
{
	const uint8_t *addi = replay_addi();
	vn->vn_chan = addi != nullptr ? addi_word(addi, 32) : 0;
}

int ether_chan_add(ifl_t *phy, ifl_t *ifl, int flag, struct ether_ifl_req *req,
		   uint32_t *chan, uint32_t link_index)
{
	ifd_t *ifd = phy != nullptr ? phy->ifl_dev : nullptr;
	if (ifd == nullptr)
		return EFAULT;
	*chan = 0;
	if (!hook_present(ifd))
		return 0;
	// The node exists only for the duration of the call, so the hook must not keep a pointer to
	// it. The channel goes straight to the caller's variable.
	struct vlan_node tmp = {};
	tmp.vn_bit = VN_LEAF_BIT;
	tmp.vn_vid = ETHER_VID_NONE;
	tmp.vn_ifl = ifl;
	struct ether_vlan_hook_arg arg = {tmp.vn_vid, chan, &tmp, req != nullptr ? req->er_repl : 0};
	if (IS_REPLICATED() && link_index < agg_max_links)
		ether_set_chan_from_link_info(chan, link_index);
	return ifd->ifd_vlan_hook->vh_callback(ifl, 1, flag & 1, &arg);
}

void ether_chan_delete(ifl_t *phy, ifl_t *ifl, int flag, uint32_t chan, uint32_t value)
{
	ifd_t *ifd = phy != nullptr ? phy->ifl_dev : nullptr;
	if (ifd == nullptr || !hook_present(ifd))
		return;
	struct vlan_node tmp = {};
	tmp.vn_bit = VN_LEAF_BIT;
	tmp.vn_vid = ETHER_VID_NONE;
	tmp.vn_ifl = ifl;
	// Nothing in the tree records this channel, so the caller has to supply the value it got from
	// ether_chan_add.
	tmp.vn_chan = chan;
	struct ether_vlan_hook_arg arg = {tmp.vn_vid, &tmp.vn_chan, &tmp, value};
	ifd->ifd_vlan_hook->vh_callback(ifl, 2, flag & 1, &arg);
}

// The walk's stack: one walk at a time.
struct vlan_node *vn_stack[31];
int vn_top;
// Bit i is set once the right side of the node at stack level i has been started.
uint32_t vn_state;

namespace {

// A self link or an upward link has a bit that is not lower, so its target is a key to visit and
// not a subtree to enter.
bool is_down(struct vlan_node *from, struct vlan_node *to)
{
	return to != nullptr && to->vn_bit < from->vn_bit;
}

void walk_push(struct vlan_node *n)
{
	if (!(vn_top < 31))
		panic("assertion \"%s\" failed: file \"%s\", line %d\n", "vn_top < 31", __FILE__,
		      __LINE__);
	// Clears what an earlier node at this level left behind; otherwise the right side of this one
	// would be skipped.
	vn_state &= ~(1u << vn_top);
	vn_stack[vn_top++] = n;
}

// Follows left links from n, pushing each inner node, up to the first
// upward link, whose target is visited.
void walk_left(struct vlan_node *n, void (*fn)(struct vlan_node *, void *), void *arg)
{
	for (;;) {
		walk_push(n);
		if (!is_down(n, n->vn_left)) {
			if (n->vn_left != nullptr)
				fn(n->vn_left, arg);
			return;
		}
		n = n->vn_left;
	}
}

} // namespace

// Visits a node when an upward or self link reaches it, which happens once per node and gives
// ascending keys, such as 0x64, 0x65, 0x66. The stack holds plain node pointers, so fn must not
// add or delete nodes.
void ether_vid_walk(ifd_t *ifd, void (*fn)(struct vlan_node *, void *), void *arg)
{
	if (vn_top != 0)
		panic("assertion \"%s\" failed: file \"%s\", line %d\n", "vn_top == 0", __FILE__,
		      __LINE__);
	struct vlan_node *root = ifd->ifd_vid_tree;
	if (root == nullptr)
		return;
	// A lone node has no links to follow and bypasses the stack.
	if (root->vn_bit == VN_LEAF_BIT) {
		fn(root, arg);
		return;
	}
	walk_left(root, fn, arg);
	while (vn_top > 0) {
		int level = vn_top - 1;
		struct vlan_node *n = vn_stack[level];
		if (vn_state & (1u << level)) {
			if (!(vn_top > 0))
				panic("assertion \"%s\" failed: file \"%s\", line %d\n", "vn_top > 0",
				      __FILE__, __LINE__);
			vn_state &= ~(1u << level);
			vn_top--;
			continue;
		}
		// Marked before the right side is entered, since that may push nodes above this level.
		// When this level is on top again, the mark makes the loop pop it.
		vn_state |= 1u << level;
		if (is_down(n, n->vn_right))
			walk_left(n->vn_right, fn, arg);
		else if (n->vn_right != nullptr)
			fn(n->vn_right, arg);
	}
}
