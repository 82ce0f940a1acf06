// Unit stacking and interface classification.

#include "net/if/if_stack.h"
#include "net/if/if_request.h"

#include "dev/qvthost/qvthost.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps a short list of tagged entries inside a unit, follows units down to the ones they are
// stacked on, and sorts devices, units and next hops into kinds. The entries lie in the unit's own
// memory behind ifl_stack_offset, so ifl_stack_init has to run before entries can be added or
// found. Chains are followed by index through iftable[0], with a step limit against loops. Many of
// the unit tests first resolve the physical device with ifl_get_phy_ifd and then compare its port
// type, media type or flags. The table of stacking counts is shared with the unit delete request,
// which refuses while a count is non-zero.
extern "C" int rnh_is_indr_multirt(const rnh_t *nh) __attribute__((weak));

namespace {

// The offset counts from the start of the stack, not from the start of the unit.
struct ifl_stack_hdr *stack_at(ifl_t *ifl, uint32_t off)
{
	return (struct ifl_stack_hdr *)((char *)ifl + ifl->ifl_stack_offset + off);
}

// Offset of the entry of level (or of the terminator for IFL_STACK_END);
// -1 when absent. Five entries are examined; a sixth position is corrupt.
long stack_find(ifl_t *ifl, uint32_t level)
{
	uint32_t off = 0;
	for (int i = 0;; i++) {
		// The terminator takes one of the five positions, so at most four entries may stand before
		// it.
		if (i >= 5)
			panic("ifl stack corrupted");
		struct ifl_stack_hdr *h = stack_at(ifl, off);
		if (h->len == 0 && h->level == IFL_STACK_END)
			return level == IFL_STACK_END ? (long)off : -1;
		if (h->level == level)
			return (long)off;
		// The length includes the 8-byte header. Entries with 4 and 12 bytes of data have lengths
		// 12 and 20, so they lie at 0 and 12 and the terminator at 32.
		off += h->len;
	}
}

// The array size is deduced, so callers can pass a braced list of port types. A NULL device
// belongs to no set, which spares callers their own test.
template <size_t N>
bool port_in(const ifd_t *ifd, const uint16_t (&set)[N])
{
	if (ifd == nullptr)
		return false;
	for (uint16_t p : set)
		if (ifd->ifd_media.ifm_porttype == p)
			return true;
	return false;
}

bool name_is(const char *name, const char *s)
{
	return strncmp(name, s, IFD_NAMELEN) == 0;
}
// Compares only the length of the prefix, so "gr" also matches "gre".
bool name_starts(const char *name, const char *p)
{
	return strncmp(name, p, strlen(p)) == 0;
}

ifl_t *ifl_by_index(uint32_t idx)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], idx) : nullptr;
}

// Either a stack area or the stacked encapsulation makes a unit the start of a chain; a non-zero
// underlying index alone does not.
bool chain_start(ifl_t *ifl)
{
	return ifl_is_stacked(ifl) || ifl->ifl_encaps == IFL_ENCAPS_STACKED;
}

// One step down: the underlying unit, or NULL at the chain's end.
ifl_t *chain_next(ifl_t *ifl)
{
	// An index of zero or the unit's own index ends the chain. An index whose unit is gone gives
	// NULL as well, so callers of this helper cannot tell a broken link from a proper end.
	if (ifl->ifl_uifl_index == 0 || ifl->ifl_uifl_index == ifl->ifl_index)
		return nullptr;
	return ifl_by_index(ifl->ifl_uifl_index);
}

// A chain of more than IFL_CHAIN_MAX units is a loop: stop and say so.
bool chain_too_long(int steps, ifl_t *ifl, const char *fn)
{
	if (steps < IFL_CHAIN_MAX)
		return false;
	kern_log(LOG_ERR, "%s: underlying chain of ifl index %u too long\n", fn,
		 (unsigned)ifl->ifl_index);
	return true;
}

constexpr int AGG_PREFIX_MAX = 16;
// One byte more than IFD_NAMELEN, so a prefix of full length still has room for its terminating
// NUL.
char agg_prefixes[AGG_PREFIX_MAX][IFD_NAMELEN + 1];
int agg_prefix_count;

} // namespace

extern "C" {

// Writes a lone terminator, so calling it again empties the stack. An offset inside the fixed part
// of the unit would overwrite its fields, hence the panic.
int ifl_stack_init(ifl_t *ifl, uint16_t offset)
{
	if (ifl == nullptr)
		return EINVAL;
	if (offset < IFL_FIXED_SIZE)
		panic("Invalid value for offset");
	ifl->ifl_stack_offset = offset;
	*stack_at(ifl, 0) = {0, 0, IFL_STACK_END};
	return 0;
}

int ifl_is_stacked(ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_stack_offset != 0;
}

// Returns the data behind the 8-byte header. The pointer leads into the unit itself, and deleting
// an entry that lies before it shifts the data away from under it.
void *ifl_get_stack_entry(ifl_t *ifl, uint32_t level)
{
	if (!ifl_is_stacked(ifl))
		return nullptr;
	long off = stack_find(ifl, level);
	return off < 0 ? nullptr : (char *)stack_at(ifl, (uint32_t)off) + 8;
}

// Puts the entry where the terminator was and writes a new terminator behind it. With 12 data
// bytes on an empty stack, the entry has length 20 and the terminator moves to 20. Room is not
// checked, so the unit must have been allocated large enough, and the data bytes are left for the
// caller to fill.
int ifl_stack_add_entry(ifl_t *ifl, uint32_t level, uint16_t datalen)
{
	if (!ifl_is_stacked(ifl))
		return EINVAL;
	if (stack_find(ifl, level) >= 0)
		return EEXIST;
	uint32_t end = (uint32_t)stack_find(ifl, IFL_STACK_END);
	*stack_at(ifl, end) = {(uint16_t)(datalen + 8), 0, level};
	*stack_at(ifl, end + datalen + 8) = {0, 0, IFL_STACK_END};
	return 0;
}

// Closes the gap by moving the later entries down. With entries of length 12 and 20, deleting the
// first gives a tail of 32 - 0 - 12 = 20 bytes, which moves to offset 0, and the new terminator
// goes to 20.
int ifl_stack_delete_entry(ifl_t *ifl, uint32_t level)
{
	if (!ifl_is_stacked(ifl))
		return EINVAL;
	long off = stack_find(ifl, level);
	if (off < 0)
		return ENOENT;
	uint32_t end = (uint32_t)stack_find(ifl, IFL_STACK_END);
	uint32_t len = stack_at(ifl, (uint32_t)off)->len;
	uint32_t tail = end - (uint32_t)off - len;
	// The detour through a buffer is needed because source and target may overlap, which memcpy
	// does not allow. The extra byte keeps the size above zero when the last entry goes. On ENOMEM
	// the stack is still unchanged.
	void *tmp = malloc(tail + 1, M_TEMP, M_NOWAIT);
	if (tmp == nullptr)
		return ENOMEM;
	memcpy(tmp, stack_at(ifl, (uint32_t)off + len), tail);
	memcpy(stack_at(ifl, (uint32_t)off), tmp, tail);
	free(tmp, M_TEMP);
	*stack_at(ifl, (uint32_t)off + tail) = {0, 0, IFL_STACK_END};
	return 0;
}

int ifl_has_underlying_ifl(ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_uifl_index != 0;
}

// Goes down one step only. A unit with nothing below it is its own answer, while an index that
// finds no unit gives NULL.
ifl_t *ifl_get_uifl(ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_uifl_index == 0)
		return ifl;
	return ifl_by_index(ifl->ifl_uifl_index);
}

ifd_t *ifl_get_uifd(ifl_t *ifl)
{
	ifl_t *u = ifl_get_uifl(ifl);
	return u != nullptr ? u->ifl_dev : nullptr;
}

// Follows the chain to its last unit. A unit that does not start a chain is returned as it is, and
// a chain over the limit yields the unit reached so far.
ifl_t *ifl_get_phy_ifl(ifl_t *ifl)
{
	if (ifl == nullptr || !chain_start(ifl))
		return ifl;
	ifl_t *cur = ifl;
	for (int steps = 0;; steps++) {
		if (chain_too_long(steps, ifl, __func__))
			return cur;
		// Spelled out instead of using chain_next, because here a proper end returns the unit
		// while a broken link must return NULL.
		if (cur->ifl_uifl_index == 0 || cur->ifl_uifl_index == cur->ifl_index)
			return cur;
		ifl_t *next = ifl_by_index(cur->ifl_uifl_index);
		if (next == nullptr)
			return nullptr;
		cur = next;
	}
}

ifd_t *ifl_get_phy_ifd(ifl_t *ifl)
{
	if (ifl == nullptr)
		return nullptr;
	ifl_t *p = ifl_get_phy_ifl(ifl);
	// Falls back to the unit's own device when the chain is broken.
	return p != nullptr ? p->ifl_dev : ifl->ifl_dev;
}

// Stops at the first VLAN unit, which may be the starting one. If there is none it returns the
// last unit it could reach, so unlike ifl_get_phy_ifl a broken link does not lead to NULL.
ifl_t *ifl_get_l2ifl(ifl_t *ifl)
{
	if (ifl == nullptr || !chain_start(ifl))
		return ifl;
	ifl_t *cur = ifl;
	for (int steps = 0;; steps++) {
		if (cur->ifl_type == IFL_TYPE_ETHER_VLAN)
			return cur;
		if (chain_too_long(steps, ifl, __func__))
			return cur;
		ifl_t *next = chain_next(cur);
		if (next == nullptr)
			return cur;
		cur = next;
	}
}

// Looks for the nearest unit, itself included, that carries an aggregate stack entry. A chain that
// is too long counts as not found.
ifl_t *ifl_get_aeifl(ifl_t *ifl)
{
	ifl_t *cur = ifl;
	for (int steps = 0; cur != nullptr; steps++) {
		if (ifl_get_stack_entry(cur, IFL_STACK_LEVEL_AGG) != nullptr)
			return cur;
		if (chain_too_long(steps, ifl, __func__))
			return nullptr;
		cur = chain_next(cur);
	}
	return nullptr;
}

ifd_t *ifl_get_l2ifd(ifl_t *ifl)
{
	if (ifl == nullptr)
		return nullptr;
	ifd_t *ifd = ifl->ifl_dev;
	// For this port type the device comes from the unit directly below, not from the end of the
	// chain. If that unit is missing, the pseudo device itself is returned and the event logged.
	if (ifd != nullptr && ifd->ifd_media.ifm_porttype == 67) {
		ifl_t *u = ifl->ifl_uifl_index != 0 ? ifl_by_index(ifl->ifl_uifl_index) : nullptr;
		if (u == nullptr) {
			kern_log(LOG_ERR, "%s: ifl %s.%d uintf not present\n", __func__,
				 ifd->ifd_name, (int)ifl->ifl_subunit);
			return ifd;
		}
		return u->ifl_dev;
	}
	return ifl_get_phy_ifd(ifl);
}

// Adds up the stack space a unit needs by asking each device along the chain. Products outside the
// list get size 0 and success, and an error from a device also leaves the size at 0.
int ifl_get_stack_size(ifl_t *ifl, ifd_t *ifd, uint32_t *size)
{
	*size = 0;
	uint32_t pt = qvt_product_type;
	if (!(pt == 21 || pt == 33 || pt == 48 || pt == 88 || pt == 89 ||
	      (pt >= 120 && pt <= 123)))
		return 0;
	// Starts with one header for the terminator; each layer that reports a size adds that size
	// plus its own header. Layers of 12 and 20 bytes give 8 + 20 + 28 = 56, and a layer reporting
	// 0 adds nothing.
	uint32_t total = 8;
	ifl_t *cur = ifl;
	ifd_t *dev = ifd;
	for (int steps = 0; cur != nullptr; steps++) {
		if (chain_too_long(steps, ifl, __func__))
			break;
		if (dev == nullptr)
			dev = cur->ifl_dev;
		if (dev != nullptr && dev->ifd_procs.iflconfig != nullptr) {
			uint32_t hdr = 0;
			int error = dev->ifd_procs.iflconfig(dev, cur, 4, &hdr, nullptr);
			if (error != 0)
				return error;
			if (hdr != 0)
				total += hdr + 8;
		}
		cur = chain_next(cur);
		// The device passed in applies to the first unit only; each later one is asked through its
		// own device.
		dev = nullptr;
	}
	*size = total;
	return 0;
}

// Stores the unit's index rather than a pointer, so the reader looks the unit up anew and gets
// NULL if the index is no longer in use. An existing tag is overwritten, not joined by a second
// one.
int ifl_store_stackifl_in_mbuf(struct mbuf *m, uint32_t index)
{
	struct m_tag *t = m_tag_locate(m, 0, IFL_STACK_MTAG, nullptr);
	if (t == nullptr) {
		t = m_tag_alloc(0, IFL_STACK_MTAG, sizeof(uint32_t), M_NOWAIT);
		if (t == nullptr)
			return ENOMEM;
		m_tag_prepend(m, t);
	}
	memcpy(m_tag_data(t), &index, sizeof(index));
	return 0;
}

ifl_t *ifl_get_stackifl_from_mbuf(struct mbuf *m)
{
	struct m_tag *t = m_tag_locate(m, 0, IFL_STACK_MTAG, nullptr);
	if (t == nullptr)
		return nullptr;
	uint32_t index;
	memcpy(&index, m_tag_data(t), sizeof(index));
	return ifl_by_index(index);
}

void ifl_increment_uifl_count(ifl_t *ifl)
{
	if (ifl_uifl_count_table == nullptr) {
		struct itable32_params p = {0, 0, 0, 0};
		ifl_uifl_count_table = itable32_create(&p);
		if (ifl_uifl_count_table == nullptr)
			panic("Could not create ifl_uifl_count_table");
		itable32_set_packed(ifl_uifl_count_table, 1);
	}
	// The count itself is kept in the pointer slot, with no memory behind it. Raising it from 2
	// means removing the entry and inserting 3; a unit that is not in the table starts at 1.
	uintptr_t n = (uintptr_t)itable32_lookup(ifl_uifl_count_table, ifl->ifl_index);
	if (n != 0)
		itable32_remove(ifl_uifl_count_table, ifl->ifl_index);
	int error = itable32_insert(ifl_uifl_count_table, (void *)(n + 1), ifl->ifl_index);
	if (error != 0)
		kern_log(LOG_ERR, "%s(): Itable32 insert failed with error %d for ifl %s.%d\n",
			 __func__, error, ifl->ifl_dev ? ifl->ifl_dev->ifd_name : "NONE",
			 (int)ifl->ifl_subunit);
}

void ifl_decrement_uifl_count(ifl_t *ifl)
{
	if (ifl_uifl_count_table == nullptr)
		return;
	uintptr_t n = (uintptr_t)itable32_lookup(ifl_uifl_count_table, ifl->ifl_index);
	if (n == 0)
		return;
	itable32_remove(ifl_uifl_count_table, ifl->ifl_index);
	// A count that falls from 1 to 0 is not put back, so the table holds no zero entries.
	if (n > 1) {
		int error = itable32_insert(ifl_uifl_count_table, (void *)(n - 1), ifl->ifl_index);
		if (error != 0)
			kern_log(LOG_ERR,
				 "%s(): Itable32 insert failed with error %d for ifl %s.%d\n",
				 __func__, error, ifl->ifl_dev ? ifl->ifl_dev->ifd_name : "NONE",
				 (int)ifl->ifl_subunit);
	}
}

uint32_t ifl_get_uifl_count(ifl_t *ifl)
{
	if (ifl_uifl_count_table == nullptr || ifl == nullptr)
		return 0;
	return (uint32_t)(uintptr_t)itable32_lookup(ifl_uifl_count_table, ifl->ifl_index);
}

int is_aggregate_ifd(ifd_t *ifd)
{
	return ifd != nullptr &&
	       ((ifd->ifd_kflags & IFD_KF_AGGREGATE) || port_in(ifd, {29, 79, 104, 162}));
}

// Narrower than is_aggregate_ifd: port type 79 is left out, and the port types count only while
// use_agg_nh is 0. The aggregate flag is enough in both.
int is_container_ifd(ifd_t *ifd)
{
	return ifd != nullptr && ((ifd->ifd_kflags & IFD_KF_AGGREGATE) ||
				  (port_in(ifd, {29, 104, 162}) && use_agg_nh == 0));
}

int ifd_is_demux(ifd_t *ifd)
{
	return port_in(ifd, {107});
}
int ifd_is_unidirectional_parent(ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_direction == 1;
}
int ifd_is_unidirectional_tx(ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_direction == 2;
}
int ifd_is_unidirectional_rx(ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_direction == 3;
}
int is_internal_link(ifd_t *ifd)
{
	return ifd != nullptr && (ifd->ifd_index == 2 || ifd->ifd_index == 3 ||
				  ifd->ifd_index == 7 || ifd->ifd_index == 8);
}
int is_802_filter_attached_to_ifd(ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_porttype != 80 &&
	       (ifd->ifd_kflags & IFD_KF_I802_PER_IFL) == 0;
}

// Chooses between the device's list and the unit's. Where filters are kept per unit, a missing
// unit gives NULL and not the device's list.
void *ifd_i802_filter_list(ifd_t *ifd, ifl_t *ifl)
{
	if (ifd == nullptr)
		return nullptr;
	if (ifd->ifd_media.ifm_porttype == 80)
		return ifl != nullptr ? ifl->ifl_i802_filter : nullptr;
	// Port type 116 keeps its filters per unit only if the platform flag is set as well.
	bool per_ifl = (ifd->ifd_kflags & IFD_KF_I802_PER_IFL) ||
		       (ifd->ifd_media.ifm_porttype == 116 &&
			(wek->wek_props->if_flags & WEK_IF_I802_116));
	if (!per_ifl)
		return ifd->ifd_i802_filter;
	return ifl != nullptr ? ifl->ifl_i802_filter : nullptr;
}

int ifl_is_demux(ifl_t *ifl)
{
	return ifl != nullptr && ifd_is_demux(ifl->ifl_dev);
}
int ifl_is_ether_vlan(ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_type == IFL_TYPE_ETHER_VLAN;
}
int ifl_is_stacked_vlan(ifl_t *ifl)
{
	return ifl_is_stacked(ifl) && ifl_is_ether_vlan(ifl);
}
int is_pseudo_ifl(ifl_t *ifl)
{
	return ifl != nullptr && port_in(ifl->ifl_dev, {67, 68});
}
int ifl_is_dialer(ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return 0;
	uint8_t t = ifl->ifl_dev->ifd_media.ifm_type;
	// Type 27 is enough by itself, while type 20 needs a dialer record on the unit.
	return t == 27 || (t == 20 && ifl->ifl_dialer != nullptr);
}

// Three signs are tried in turn: an aggregate entry in the unit's own stack, its own device, and
// the physical device at the end of its chain.
int ifl_has_aggregate_bundle(ifl_t *ifl)
{
	if (ifl == nullptr)
		return 0;
	if (ifl_is_stacked(ifl) && ifl_get_stack_entry(ifl, IFL_STACK_LEVEL_AGG) != nullptr)
		return 1;
	return is_aggregate_ifd(ifl->ifl_dev) || is_aggregate_ifd(ifl_get_phy_ifd(ifl));
}
int is_aggregate_ifl(ifl_t *ifl)
{
	return ifl_has_aggregate_bundle(ifl);
}
int is_container_ifl(ifl_t *ifl)
{
	if (ifl == nullptr)
		return 0;
	ifd_t *phy = ifl_get_phy_ifd(ifl);
	return port_in(phy, {129, 132, 153}) || is_container_ifd(phy);
}
int is_aggregate_ether_ifl(ifl_t *ifl)
{
	if (ifl == nullptr)
		return 0;
	return port_in(ifl_get_phy_ifd(ifl), {29, 104, 162}) || is_container_ifl(ifl);
}

// The order of tests decides. On an aggregate device the first flag bit beats the second, and both
// beat the port type. Everything else, a missing device included, gets 59. The five possible
// results are all accepted by iff_af_is_container_link.
int get_container_ifl_af(ifl_t *ifl)
{
	ifd_t *ifd = ifl != nullptr ? ifl_get_phy_ifd(ifl) : nullptr;
	if (ifd == nullptr)
		return 59;
	if (is_aggregate_ifd(ifd) && (ifd->ifd_agg_flags & 0x1))
		return 46;
	if (is_aggregate_ifd(ifd) && (ifd->ifd_agg_flags & 0x2))
		return 52;
	if (port_in(ifd, {129, 132}))
		return 62;
	if (port_in(ifd, {153}))
		return 72;
	return 59;
}

int iff_af_is_container_link(int af)
{
	return af == 59 || af == 46 || af == 52 || af == 62 || af == 72 ||
	       (af == 45 && use_agg_nh != 1);
}

// Covers all families that iff_af_is_container_link can accept and also 43, 44 and 49. Family 45
// is ignored here whatever use_agg_nh says.
int iff_ignore(int af)
{
	switch (af) {
	case 43: case 44: case 45: case 46: case 49: case 52: case 59: case 62: case 72:
		return 1;
	}
	return 0;
}

int ifl_can_span_fes(ifl_t *ifl)
{
	return ifl != nullptr && port_in(ifl_get_phy_ifd(ifl), {29, 37, 80, 104, 162});
}
int is_ifl_supports_local_cont_nhs(ifl_t *ifl)
{
	return ifl != nullptr && port_in(ifl_get_phy_ifd(ifl), {129});
}
int is_ether_ifd_from_iff(iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return 0;
	ifd_t *ifd = ifl_get_phy_ifd(iff->iff_ifl);
	if (ifd == nullptr)
		return 0;
	uint8_t t = ifd->ifd_media.ifm_type;
	return t == 3 || t == 24 || t == 33;
}
int is_mt_interface(uint32_t index)
{
	ifl_t *ifl = ifl_by_index(index);
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_type == 18;
}

// Two units matter: the next hop's own must sit on a device of port type 80, and the one named by
// rnh_ifl_index is then tested for being aggregated Ethernet.
int is_irb_l2_intf_aggregate_ifl(rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr)
		return 0;
	ifd_t *ifd = nh->rnh_iff->iff_ifl->ifl_dev;
	if (!port_in(ifd, {80}))
		return 0;
	ifl_t *l2 = ifl_by_index(nh->rnh_ifl_index);
	return l2 != nullptr && is_aggregate_ether_ifl(l2);
}

int is_pime_interface(iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr &&
	       name_starts(iff->iff_ifl->ifl_dev->ifd_name, "pime");
}

// Returns the raw byte from the aggregate entry, so test it for non-zero rather than for 1.
int ifl_is_targeted(ifl_t *ifl)
{
	if (!ifl_is_stacked(ifl))
		return 0;
	uint8_t *d = (uint8_t *)ifl_get_stack_entry(ifl, IFL_STACK_LEVEL_AGG);
	return d != nullptr ? d[IFL_STACK_TARGETED_OFF] : 0;
}

// Only status 2 counts as inactive; a missing unit or a unit without a redundancy record is
// active.
int ifl_redundancy_is_active(ifl_t *ifl)
{
	return ifl == nullptr || ifl->ifl_redundancy == nullptr ||
	       ifl->ifl_redundancy->rd_status != 2;
}

// An active peer makes the answer 2, whatever this unit's own record says. Only without one is the
// stored status returned.
int ifl_redundancy_get_working_status(ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_redundancy == nullptr)
		return 0;
	struct ifl_redundancy *r = ifl->ifl_redundancy;
	// The length is bounded because the name may fill its field without a NUL.
	ifl_t *peer = ifl_find(ifd_find(r->rd_name, (int)strnlen(r->rd_name, IFD_NAMELEN)),
			       r->rd_unit);
	if (peer != nullptr && ifl_redundancy_is_active(peer))
		return 2;
	return (int)r->rd_status;
}

int if_aggregatable_prefix_add(const char *prefix)
{
	// A full table and a prefix that is too long both give ENOSPC. The length test also keeps the
	// copy below from cutting a prefix short.
	if (agg_prefix_count >= AGG_PREFIX_MAX || strlen(prefix) > IFD_NAMELEN)
		return ENOSPC;
	strlcpy(agg_prefixes[agg_prefix_count++], prefix, IFD_NAMELEN + 1);
	return 0;
}
void if_aggregatable_prefix_clear(void)
{
	agg_prefix_count = 0;
}
int is_aggregatable_if(const char *name, int len)
{
	for (int i = 0; i < agg_prefix_count; i++) {
		int pl = (int)strlen(agg_prefixes[i]);
		// The prefix must fit within len, so the comparison does not read past the given length
		// and the name needs no NUL.
		if (pl <= len && strncmp(name, agg_prefixes[i], (size_t)pl) == 0)
			return 1;
	}
	// Prefixes that device types registered.
	return len > 0 && name != nullptr &&
	       patricia_name_match(&aggregatable_if_prefix_addroot, (uint16_t)len, name) != nullptr;
}

// Whether the card type matters depends on the product: card 577 gives 0 on product 7 but 1 on
// product 21. Products in neither group always get 1 once the unit has a device.
int ifl_bypass_userspace_stats(ifl_t *ifl)
{
	ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return 0;
	uint16_t card = ifd->ifd_media.ifm_card_type;
	uint16_t port = ifd->ifd_media.ifm_porttype;
	if (card == 0 && (port == 79 || port == 30))
		return 1;
	auto in = [card]<size_t N>(const uint16_t (&s)[N]) {
		for (uint16_t c : s)
			if (c == card)
				return 1;
		return 0;
	};
	uint32_t pt = qvt_product_type;
	if (pt == 7 || pt == 8 || pt == 10 || pt == 49)
		return in({629, 630, 642, 679, 680});
	if (pt == 21 || pt == 33 || pt == 48 || pt == 88 || pt == 89 || (pt >= 120 && pt <= 123))
		return in({577, 608, 629, 630, 632, 636, 642, 679, 680, 682, 683, 684, 685, 718,
			   719, 724, 756});
	return 1;
}

// 255 means no slot. A resolving next hop on unit index 0 is the exception that gets slot 0 before
// its device is looked at.
uint8_t rnh_net_get_slot_from_nh(rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr)
		return 255;
	ifl_t *ifl = nh->rnh_iff->iff_ifl;
	if (nh->rnh_type == RNH_RESOLVE && ifl->ifl_index == 0)
		return 0;
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd->ifd_media.ifm_porttype == 0)
		return 255;
	return ifd->ifd_media.ifm_slot;
}

int rnh_net_is_device_from_nh_pseudo(rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr)
		return 0;
	ifd_t *ifd = nh->rnh_iff->iff_ifl->ifl_dev;
	if (ifd == nullptr)
		return 0;
	if (port_in(ifd, {29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141,
			  142, 153, 160, 162}))
		return 1;
	// Port type 13 alone does not settle it, so the device name decides.
	if (ifd->ifd_media.ifm_porttype == 13)
		return name_starts(ifd->ifd_name, "gr") || name_starts(ifd->ifd_name, "ip") ||
		       name_starts(ifd->ifd_name, "lt");
	return 0;
}

// An indirect next hop over a multiple-route one is not the engine's; the
// test belongs to the indirect kind, which not every build carries.
int if_nh_is_pfe(rnh_t *nh)
{
	if (nh == nullptr)
		return 0;
	// These types are ruled out before the device is looked at, so even one with a valid slot gets
	// 0.
	if (nh->rnh_type >= 8 && nh->rnh_type <= 14)
		return 0;
	if (rnh_is_indr_multirt != nullptr && rnh_is_indr_multirt(nh))
		return 0;
	return rnh_net_get_slot_from_nh(nh) != 255 || rnh_net_is_device_from_nh_pseudo(nh);
}

int ifd_get_scope_from_name(const char *name)
{
	// The chassis-link name is special only while vc_flag is set, and its scope then comes from
	// the platform properties.
	if (wek->wek_props->vc_flag && name_starts(name, "vcp"))
		return wek->wek_props->vc_scope;
	if (name_starts(name, "bme") || name_starts(name, "fxp") || name_starts(name, "em") ||
	    name_starts(name, "vme"))
		return 1;
	return 0;
}

// Reads the setting only on the listed products. An error from the sysctl counts as not set.
int get_is_all_intf_public(void)
{
	uint32_t pt = qvt_product_type;
	if (!((pt >= 80 && pt <= 84) || (pt >= 93 && pt <= 96) || pt == 108))
		return 0;
	int v = 0;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(nullptr, "net.is_all_intf_public", &v, &len, nullptr, 0,
				nullptr, 0) != 0)
		return 0;
	return v;
}

// Works by exclusion and returns the scope numbers 0, 1 and 2. A device that has no slot and
// matches none of the port types or names below ends up private, for example "fxp0".
int ifd_check_if_private(ifd_t *ifd)
{
	// Comes before the flag test, so on such a system even a chassis-local device is reported as
	// public. A non-zero chassis id switches this shortcut off.
	if ((qvt_re_type == 0 || get_is_all_intf_public()) && tnp_chassis_id == 0)
		return 0;
	if (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL)
		return 2;
	if (ifd->ifd_media.ifm_slot != IFM_SLOT_NONE || is_aggregate_ifd(ifd) || ifd_is_demux(ifd) ||
	    port_in(ifd, {29, 79, 37, 67, 68, 80, 97, 104, 106, 116, 126, 141, 142, 160, 162}))
		return 0;
	// These names must match in full, whereas the later list matches beginnings, so a device
	// numbered after "lt" or "ip" is covered too.
	static const char *const names[] = {"lo0", "dsc", "gre", "pime", "pimd",
					    "ipip", "dcfabric", "tap"};
	for (const char *n : names)
		if (name_is(ifd->ifd_name, n))
			return 0;
	static const char *const prefixes[] = {"ppe", "ppd", "lt", "ip", "gr"};
	for (const char *p : prefixes)
		if (name_starts(ifd->ifd_name, p))
			return 0;
	return 1;
}

int ifl_check_if_private(ifl_t *ifl, ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_index == 0 || ifd->ifd_media.ifm_porttype == 37)
		return 0;
	// The platform hook can only make a unit private. Any answer other than 1 leaves the decision
	// to the device's private flag.
	if (wek->wek_props->ifl_private_hook != nullptr) {
		int answer = 0;
		wek->wek_props->ifl_private_hook(ifl, ifd, &answer);
		if (answer == 1)
			return 1;
	}
	return (ifd->ifd_kflags & IFD_KF_PRIVATE) != 0;
}

} // extern "C"
