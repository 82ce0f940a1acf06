// 802 address filters. The address bit order puts the group bit first, so
// the one-bit prefix covers every group address.

#include "net/link/if_i802.h"

#include "dev/qvthost/qvthost.h"
#include "net/link/if_ether.h"
#include "net/if/if_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Maintains a sorted linked list of masked address prefixes, each entry held by a reference count,
// by exclusive-use flags, or by both. i802_filter_init must come first, because adding to an empty
// list fails and removing from one panics. Adding and removing look for the exact prefix, adjust
// references or flags, and change the list only when an entry appears or goes. Through program
// they report whether the entry matters to the hardware, and the programming itself is left to the
// caller. The unit functions tie the life of one filter to a logical unit.
MALLOC_DEFINE(M_IFMADDR, "ifmaddr", "802 filter nodes and entries");

namespace {

const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// For position 0, pos_mask computes (0 - 1) & 7 = 7 and picks 0x01. Position 1 picks 0x80, and so
// does position 8, in the next byte.
const uint8_t i802n_bits[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// The mask of position p within its byte: byte 0 holds the group bit
// (0x01) first, then its bits from the top.
uint8_t pos_mask(int p) { return i802n_bits[(p < 8 ? p - 1 : p) & 7]; }

// Bit p of an address in the filter's order.
bool addr_bit(const uint8_t *a, int p) { return (a[p / 8] & pos_mask(p)) != 0; }

// Tells whether every address under the prefix a/plen also falls under e. A longer entry cannot
// cover a shorter prefix, and an entry of length 0 covers everything.
bool covers(const struct i802_entry *e, int plen, const uint8_t *a)
{
	if (e->ie_plen > plen)
		return false;
	for (int p = 0; p < e->ie_plen; p++)
		if (addr_bit(e->ie_addr, p) != addr_bit(a, p))
			return false;
	return true;
}

// Bits past the prefix are left zero, so two spellings of the same prefix compare equal with
// memcmp.
void set_prefix(struct i802_entry *e, int plen, const uint8_t *a)
{
	memset(e->ie_addr, 0, sizeof e->ie_addr);
	for (int p = 0; p < plen; p++) {
		if (!addr_bit(a, p))
			continue;
		e->ie_addr[p / 8] |= pos_mask(p);
	}
	e->ie_plen = (uint8_t)plen;
	e->ie_plen_bytes = (uint8_t)(plen / 8);
	static const uint8_t i802f_masks[8] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe};
	static const uint8_t i802f_masks_first_byte[8] = {0x00, 0x01, 0x81, 0xc1,
							  0xe1, 0xf1, 0xf9, 0xfd};
	// The mask of the last, partly used byte, or 0 when the prefix ends on a byte boundary. Length
	// 12 gives one full byte and 0xf0; length 3 gives no full byte and 0xc1, because the group bit
	// comes first.
	e->ie_pmask = plen % 8 == 0  ? 0
		      : plen < 8 ? i802f_masks_first_byte[plen]
				 : i802f_masks[plen % 8];
}

// Length 0 covers both halves of the address space, so it counts as unicast whatever the address
// says.
bool is_group(int plen, const uint8_t *a) { return plen != 0 && (a[0] & 0x01); }

// On a hit, *linkp is the link that points at the entry, so the caller can unlink it without a
// second search. On a miss it is left untouched.
struct i802_entry *find_exact(struct i802_filter *f, int plen, const uint8_t *a,
			      struct i802_entry ***linkp)
{
	struct i802_entry tmp = {};
	set_prefix(&tmp, plen, a);
	for (struct i802_entry **l = &f->if_root; *l != nullptr; l = &(*l)->ie_next) {
		struct i802_entry *e = *l;
		if (e->ie_plen == plen && memcmp(e->ie_addr, tmp.ie_addr, 6) == 0) {
			if (linkp != nullptr)
				*linkp = l;
			return e;
		}
	}
	return nullptr;
}

// Strictly shorter prefixes are considered, so an entry does not cover itself.
bool covered_by_shorter(struct i802_filter *f, const struct i802_entry *e)
{
	for (struct i802_entry *o = f->if_root; o != nullptr; o = o->ie_next)
		if (o != e && o->ie_plen < e->ie_plen && covers(o, e->ie_plen, e->ie_addr))
			return true;
	return false;
}

void count(struct i802_filter *f, const struct i802_entry *e, int d)
{
	// d is 1 or -1. Cast to 16 bits, -1 becomes 0xffff, and the addition wraps around to a
	// decrement.
	bool group = (e->ie_flags & I802E_GROUP) != 0;
	if (e->ie_plen == I802_MAXLEN)
		(group ? f->if_gcast_count : f->if_ucast_count) += (uint16_t)d;
	else
		(group ? f->if_gprefix_count : f->if_uprefix_count) += (uint16_t)d;
	if (d > 0) {
		if (group && e->ie_plen == 1)
			f->if_mode |= I802M_ALLGROUP;
		if (!group && e->ie_plen == 0)
			f->if_mode |= I802M_ALLUNICAST;
		if (!group && e->ie_plen > 0 && e->ie_plen < I802_MAXLEN)
			f->if_mode |= I802M_UPREFIX;
	} else {
		if (group && e->ie_plen == 1)
			f->if_mode &= ~I802M_ALLGROUP;
		if (!group && e->ie_plen == 0)
			f->if_mode &= ~I802M_ALLUNICAST;
		if (!group && e->ie_plen > 0 && e->ie_plen < I802_MAXLEN)
			f->if_mode &= ~I802M_UPREFIX;
	}
}

// Keeps the list in prefix-length, then address order.
void insert_sorted(struct i802_filter *f, struct i802_entry *e)
{
	struct i802_entry **l = &f->if_root;
	while (*l != nullptr && ((*l)->ie_plen < e->ie_plen ||
				 ((*l)->ie_plen == e->ie_plen &&
				  memcmp((*l)->ie_addr, e->ie_addr, 6) < 0)))
		l = &(*l)->ie_next;
	e->ie_next = *l;
	*l = e;
}

// Without M_WAITOK in how, the allocation may fail and give NULL. The new entry is not linked, has
// no references and holds hardware index -1.
struct i802_entry *new_entry(int plen, const uint8_t *a, uint8_t flags, int how)
{
	auto *e = (struct i802_entry *)malloc(sizeof(struct i802_entry), M_IFMADDR,
					      (how & M_WAITOK ? M_WAITOK : M_NOWAIT) | M_ZERO);
	if (e == nullptr)
		return nullptr;
	set_prefix(e, plen, a);
	e->ie_flags = flags;
	e->ie_hwidx = -1;
	return e;
}

} // namespace

int i802_filter_init(struct i802_filter *f, const uint8_t *devaddr, int how)
{
	*f = {};
	// The filter has been emptied by now, so after a refusal it holds no entries, and a later add
	// reports EADDRNOTAVAIL.
	if (devaddr[0] & 0x01)
		return EINVAL;
	struct i802_entry *dev = new_entry(I802_MAXLEN, devaddr, I802E_DEVADDR, how);
	struct i802_entry *bc = new_entry(I802_MAXLEN, broadcast, I802E_BROADCAST | I802E_GROUP, how);
	if (dev == nullptr || bc == nullptr) {
		free(dev, M_IFMADDR);
		free(bc, M_IFMADDR);
		return ENOMEM;
	}
	insert_sorted(f, dev);
	insert_sorted(f, bc);
	f->if_subs_update = i802_filter_update_substruct;
	// insert_sorted does not count, so the counters are set by hand for the two entries. Both
	// start with no references; their flags mark them instead.
	f->if_ucast_count = 1;
	f->if_gcast_count = 1;
	f->if_devaddr_count = 1;
	return 0;
}

int i802_filter_add(struct i802_filter *f, int plen, const uint8_t *addr, uint8_t excl,
		    int how, int *program, struct i802_entry **out, int *index)
{
	if (plen > I802_MAXLEN)
		plen = I802_MAXLEN;
	if (plen < 0)
		return EINVAL;
	// A device address must be unicast, so neither the empty prefix nor a group prefix can take
	// that flag.
	if ((excl & I802E_DEVADDR) && (plen == 0 || is_group(plen, addr)))
		return EINVAL;
	if (f->if_root == nullptr)
		return EADDRNOTAVAIL;
	if (out != nullptr)
		*out = nullptr;
	if (program != nullptr)
		*program = 0;
	// With replication, *index is an input as well: for an existing entry it is replaced by 1 if
	// it equals the stored hardware index, else by 0.
	bool rep = IS_REPLICATED() && index != nullptr;
	if (struct i802_entry *e = find_exact(f, plen, addr, nullptr)) {
		if (rep)
			*index = e->ie_hwidx == *index;
		if (excl != 0) {
			// An exclusive use can be held once, so asking again for a flag already set fails. A
			// different flag is added to the same entry.
			if (e->ie_flags & excl)
				return EEXIST;
			if ((excl & I802E_DEVADDR) && !(e->ie_flags & I802E_DEVADDR))
				f->if_devaddr_count++;
			e->ie_flags |= excl;
		} else if (!rep) {
			e->ie_refcnt++;
		}
		if (out != nullptr)
			*out = e;
		return 0;
	}
	if (index != nullptr)
		*index = 0;
	uint8_t flags = (uint8_t)((is_group(plen, addr) ? I802E_GROUP : 0) | excl);
	struct i802_entry *e = new_entry(plen, addr, flags, how);
	if (e == nullptr)
		return ENOMEM;
	// An exclusive holder is recorded by its flag and a replayed add takes no reference, so both
	// start at 0.
	e->ie_refcnt = excl != 0 || rep ? 0 : 1;
	insert_sorted(f, e);
	if (excl & I802E_DEVADDR)
		f->if_devaddr_count++;
	count(f, e, 1);
	// With the one-bit group prefix stored, a new 48-bit group address is already covered and
	// gives 0. An add that finds its entry also leaves 0.
	if (program != nullptr)
		*program = !covered_by_shorter(f, e);
	if (out != nullptr)
		*out = e;
	return 0;
}

int i802_filter_remove(struct i802_filter *f, int plen, const uint8_t *addr, uint8_t excl,
		       int *program, int *hwidx, void **substruct)
{
	if (f == nullptr)
		return 0;
	if (hwidx != nullptr)
		*hwidx = -1;
	if (program != nullptr)
		*program = 0;
	if (f->if_root == nullptr)
		panic("i802_filter_remove no root");
	// All bits of I802E_EXCL together mean a forced removal, which ignores references and
	// remaining flags.
	bool force = (excl & 0xe4) == 0xe4;
	if ((excl & I802E_DEVADDR) && f->if_devaddr_count == 1)
		panic("i802_filter_remove removing device address");
	if (plen > I802_MAXLEN)
		plen = I802_MAXLEN;
	struct i802_entry **link = nullptr;
	struct i802_entry *e = find_exact(f, plen, addr, &link);
	if (e == nullptr)
		return ENOENT;
	if (!force) {
		// An exclusive removal drops the flag and a plain one drops a reference. A count going
		// from 2 to 1 ends here, and from 1 to 0 goes on to the flag check.
		if (excl != 0) {
			if (!(e->ie_flags & excl))
				return ENOENT;
			e->ie_flags &= (uint8_t)~excl;
			if ((excl & I802E_DEVADDR))
				f->if_devaddr_count--;
			if (e->ie_refcnt > 0)
				return 0;
		} else if (e->ie_refcnt > 0 && --e->ie_refcnt > 0) {
			return 0;
		}
		// An entry without references still stays while an exclusive flag holds it. In replicated
		// mode it also stays unless it carries I802E_DRIVER.
		if ((e->ie_flags & (I802E_EXCL & ~I802E_DEVADDR)) ||
		    (e->ie_flags & I802E_DEVADDR) ||
		    (IS_REPLICATED() && !(e->ie_flags & I802E_DRIVER)))
			return 0;
	}
	if (e->ie_flags & I802E_BROADCAST)
		panic("i802_filter_remove removing broadcast");
	// The hardware index and the substructure are handed out before the entry is freed, as the
	// caller has no other way to get them.
	if (hwidx != nullptr)
		*hwidx = e->ie_hwidx;
	if (substruct != nullptr)
		*substruct = e->ie_substruct;
	count(f, e, -1);
	// The unforced path has already lowered this count when it cleared the flag.
	if (force && (e->ie_flags & I802E_DEVADDR))
		f->if_devaddr_count--;
	if (program != nullptr)
		*program = !covered_by_shorter(f, e);
	*link = e->ie_next;
	free(e, M_IFMADDR);
	return 0;
}

// Also resets the update hook, so the filter needs i802_filter_init before it can be used again.
// Substructures are not freed here.
void i802_filter_free(struct i802_filter *f)
{
	while (struct i802_entry *e = f->if_root) {
		f->if_root = e->ie_next;
		free(e, M_IFMADDR);
	}
	*f = {};
}

void i802_filter_copy(struct i802_filter *f, const struct i802_entry *e, struct i802_entry *dst)
{
	struct i802_entry *link = dst->ie_next;
	*dst = *e;
	dst->ie_next = link;
	// Runs after the fields are copied, since the hook may clear the old entry's pointer; dst has
	// its own copy by then.
	if (e->ie_substruct != nullptr && f->if_subs_update != nullptr)
		f->if_subs_update((struct i802_entry *)e, dst);
}

// Expects the substructure to begin with a pointer back to its entry. If that pointer names the
// old entry, it moves to the new one, and the old entry lets go of the substructure.
void i802_filter_update_substruct(struct i802_entry *old_e, struct i802_entry *new_e)
{
	auto **back = (struct i802_entry **)old_e->ie_substruct;
	if (back != nullptr && *back == old_e) {
		*back = new_e;
		old_e->ie_substruct = nullptr;
	}
}

// Call it after i802_filter_init, which installs the default. NULL turns the repointing off.
void i802_filter_set_subs_update(struct i802_filter *f,
				 void (*fn)(struct i802_entry *, struct i802_entry *))
{
	f->if_subs_update = fn;
}

int i802_ifl_filter_wanted(const ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_media.ifm_porttype == 80)
		return 0;
	return (ifd->ifd_kflags & IFD_KF_I802_PER_IFL) ||
	       (ifd->ifd_media.ifm_porttype == 116 && wek != nullptr && wek->wek_props != nullptr &&
		(wek->wek_props->if_flags & WEK_IF_I802_116));
}

int i802_ifl_filter_attach(ifd_t *ifd, ifl_t *ifl)
{
	// A unit that already has a filter keeps it, so repeated calls do no harm and return 0.
	if (!i802_ifl_filter_wanted(ifd) || ifl->ifl_i802_filter != nullptr)
		return 0;
	const uint8_t *mac = ifd->ifd_lladdr != nullptr
				 ? ((const struct ether_lladdr_rec *)ifd->ifd_lladdr)->la_addr
				 : nullptr;
	if (mac == nullptr)
		return EINVAL;
	auto *f = (struct i802_filter *)malloc(sizeof(struct i802_filter), M_IFMADDR,
					       M_NOWAIT | M_ZERO);
	if (f == nullptr)
		return ENOMEM;
	// A failed init leaves no entries behind, so freeing the filter structure is enough.
	if (int e = i802_filter_init(f, mac, M_NOWAIT)) {
		free(f, M_IFMADDR);
		return e;
	}
	ifl->ifl_i802_filter = f;
	return 0;
}

void i802_ifl_filter_detach(ifl_t *ifl)
{
	auto *f = (struct i802_filter *)ifl->ifl_i802_filter;
	if (f == nullptr)
		return;
	i802_filter_free(f);
	free(f, M_IFMADDR);
	ifl->ifl_i802_filter = nullptr;
}

int i802_filter_walk(struct i802_filter *f, int (*fn)(struct i802_entry *, void *), void *arg)
{
	for (struct i802_entry *e = f->if_root, *next; e != nullptr; e = next) {
		// Read before the call, so fn may free the entry it is given.
		next = e->ie_next;
		if (int r = fn(e, arg))
			return r;
	}
	return 0;
}

// The list runs from short to long prefixes, so the first hit is the shortest. If the one-bit
// group prefix is stored, it is returned even when the exact group address is stored too.
struct i802_entry *i802_filter_match(struct i802_filter *f, const uint8_t *addr)
{
	for (struct i802_entry *e = f->if_root; e != nullptr; e = e->ie_next)
		if (covers(e, I802_MAXLEN, addr))
			return e;
	return nullptr;
}
