// Interface objects: the global tables, lookups, walks and membership.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/if/if_purge.h"
#include "net/if/if_sul.h"
#include "net/if/if_unnum.h"
#include "net/lookup/ift.h"
#include "net/route/rt_table.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Devices live in one tree keyed by name, and a device with a parent is also in that parent's
// child tree. Units hang off a device, and ifvc records off a unit, in trees keyed by number;
// families sit on a unit in a list ordered by af. The find calls go by key, the findnext calls
// step from a record still in its tree, and the walks read the next record before calling back.
// The add and remove calls link and unlink records their callers provide, and panic if the links
// do not fit. if_tables_init must run before devices are added.
MALLOC_DEFINE(M_IFDEVICE, "ifdevice", "interface devices");
MALLOC_DEFINE(M_IFLOGICAL, "iflogical", "logical interfaces");
MALLOC_DEFINE(M_IFFAMILY, "iffamily", "interface families");
MALLOC_DEFINE(M_IFADDR, "ifaddr", "interface addresses");
MALLOC_DEFINE(M_IFSTAT, "ifstat", "interface statistics");
MALLOC_DEFINE(M_IFFCLASSSTAT, "iffclassstat", "family class statistics");
MALLOC_DEFINE(M_IFLPOLSTAT, "ifpolstats", "unit policer statistics");
// Registered for the memory reports; the features using them are not
// part of this router.
MALLOC_DEFINE(M_IP6OPT, "ip6opt", "IPv6 options");
MALLOC_DEFINE(M_IP6NDP, "ip6ndp", "IPv6 neighbour discovery");
MALLOC_DEFINE(M_IN6IFMULTI, "in6ifmulti", "IPv6 multicast memberships");
MALLOC_DEFINE(M_IN6GRENTRY, "in6grentry", "IPv6 multicast groups");
MALLOC_DEFINE(M_IFTABLE, "iftable", "interface tables");
MALLOC_DEFINE(M_TAGNH, "tagnh", "tag next hops");
MALLOC_DEFINE(M_KTRACER, "ktracer", "kernel tracer");
MALLOC_DEFINE(M_RXLABEL, "rxlabel", "receive labels");
MALLOC_DEFINE(M_SECA, "mkey", "security associations");
MALLOC_DEFINE(M_PFEIPC, "pfe_ipc", "forwarding-engine IPC");
MALLOC_DEFINE(M_AUX, "maux", "auxiliary data");
MALLOC_DEFINE(M_IFSERVICE, "ifservice", "interface services");
MALLOC_DEFINE(M_PFESTAT, "pfestat", "forwarding-engine statistics");
MALLOC_DEFINE(M_DESTPROF, "destprof", "destination profiles");
MALLOC_DEFINE(M_IPPOOL, "ippool", "address pools");
MALLOC_DEFINE(M_DIALERFLTLIST, "dialerFltList", "dialer filter lists");
MALLOC_DEFINE(M_ISONH, "iso_ether_nh", "ISO Ethernet next hops");
MALLOC_DEFINE(M_ND6INTFNH, "nd6intfnh", "IPv6 interface next hops");
MALLOC_DEFINE(M_WUZ, "wuz", "wuz");
MALLOC_DEFINE(M_VLAN, "vlan", "VLANs");
MALLOC_DEFINE(M_FDBNH, "fdbnh", "forwarding-database next hops");
MALLOC_DEFINE(M_IFBD, "InterFaceBridgeDomain", "bridge domains");
MALLOC_DEFINE(M_MESH_GROUP, "mesh-group", "mesh groups");
MALLOC_DEFINE(M_ANALYZER, "analyzer", "port analyzers");
MALLOC_DEFINE(M_IFL_QSTAT, "ifl_qstats", "unit queue statistics");
MALLOC_DEFINE(M_IFL_ST_CTL, "ifl_st_ctl", "unit statistics control");
MALLOC_DEFINE(M_IFL_ETH_LFM, "ifl_oam_lfm_flags", "unit link fault management flags");
MALLOC_DEFINE(M_IFL_TLV_INFO, "ifl_tlv_info", "unit TLV information");
MALLOC_DEFINE(M_COMP_MRT, "comp-mrt", "composite multicast routes");
MALLOC_DEFINE(M_SAMPLE, "sample", "sampling");
MALLOC_DEFINE(M_DEVRT, "devrt", "device routes");
MALLOC_DEFINE(M_FC_FABRIC, "fc_fabric", "Fibre Channel fabrics");
MALLOC_DEFINE(M_VPLS_LC_INSTANCE, "vpls_lc_instance", "VPLS line-card instances");
MALLOC_DEFINE(M_CONT_NH_TRACKING_TABLE, "cnt", "contained next-hop tracking");

extern "C" {

struct patricia_root ifd_root;
ift ifdevtable;
// One table per af, mapping an index to its family record, as iff_primary_addr uses it. Entry 0 is
// the one handed to the unit index manager.
struct itable32 *iftable[IF_AF_MAX];
static struct itable32 *iftable_refs;
struct itable32 *ifd_snmp_table;
struct itable32 *ifl_snmp_table;
// if_tables_init leaves this null; if_tables_fini destroys it if it has been set.
struct itable32 *ifl_uifl_count_table;
struct itable16 *iflocal_ch_tbl;
uint32_t ifd_count, ifl_count;
struct iftimer *iftimer_list;
int use_agg_nh;

} // extern "C"

namespace {

constexpr uint32_t IFL_INDEX_PRIVATE = 64;   // private unit indexes per family table
constexpr uint16_t IFD_INDEX_PRIVATE = 64;   // private device indexes

// The trees compare keys from the first byte on, so numbers are stored high byte first to make
// tree order equal numeric order. On a little-endian host 1 would be 01 00 00 00 and 256 would be
// 00 01 00 00, which would put 256 ahead of 1.
uint32_t be32(uint32_t v)
{
	return __builtin_bswap32(v);
}

// Key length of a device name: the string and its NUL, or all 60 bytes.
uint16_t name_key_len(const char *name)
{
	// Counting the NUL keeps a name from being a mere prefix of another: "em1" has a 4-byte key
	// and "em10" a 5-byte one, and they already differ in the fourth byte.
	uint16_t n = 0;
	while (n < IFD_NAMELEN && name[n] != '\0')
		n++;
	return n < IFD_NAMELEN ? (uint16_t)(n + 1) : IFD_NAMELEN;
}

// The null test matters in these helpers: the node sits inside the record, and converting a null
// node by its offset could yield a pointer that is not null.
ifd_t *node_ifd(struct patnode *n)
{
	return n == nullptr ? nullptr : PATNODE_TO_STRUCT(ifd_t, ifd_node, n);
}
// A device carries two nodes. Results from a parent's ifd_children tree must be converted here,
// and those from ifd_root with node_ifd; mixing them gives a wrong address.
ifd_t *child_ifd(struct patnode *n)
{
	return n == nullptr ? nullptr : PATNODE_TO_STRUCT(ifd_t, ifd_parent_node, n);
}
ifl_t *node_ifl(struct patnode *n)
{
	return n == nullptr ? nullptr : PATNODE_TO_STRUCT(ifl_t, ifl_node, n);
}
ifvc_t *node_ifvc(struct patnode *n)
{
	return n == nullptr ? nullptr : PATNODE_TO_STRUCT(ifvc_t, ifvc_node, n);
}

// Next top-level device of ifd_root after n (n NULL: the first).
ifd_t *next_top(ifd_t *after)
{
	// ifd_root holds child devices as well, so those with a parent are stepped over.
	struct patnode *n = patricia_find_next(&ifd_root, after ? &after->ifd_node : nullptr);
	while (n != nullptr && node_ifd(n)->ifd_parent != nullptr)
		n = patricia_find_next(&ifd_root, n);
	return node_ifd(n);
}

} // namespace

extern "C" {

// Start-up cannot go on without these tables: a failure takes back what
// was made and panics, naming the table.
static void if_tables_fail(const char *msg)
{
	if_tables_fini();
	panic("%s", msg);
}

// Tables start as null pointers, which is how if_tables_fini can clean up after a failure at any
// step. wek and its wek_props must be set before this runs, since the reserved index counts are
// read from them.
int if_tables_init(void)
{
	patricia_root_init(&ifd_root, 0, 0, 0);
	struct itable32_params none = {0, 0, 0, 0};
	if ((ifd_snmp_table = itable32_create(&none)) == nullptr)
		if_tables_fail("Unable to allocate memory for ifd SNMP tree itable.\n");
	if ((ifl_snmp_table = itable32_create(&none)) == nullptr)
		if_tables_fail("Unable to allocate memory for ifl SNMP tree itable.\n");
	struct wek_props_t *p = wek->wek_props;
	struct ift_sizes s = {(uint16_t)p->ifd_index_reserved, IFD_INDEX_PRIVATE, 0};
	ift_init(&ifdevtable, &s);
	struct itable32_params tp = {p->ifl_index_reserved, IFL_INDEX_PRIVATE, 0, 0};
	for (int af = 0; af < IF_AF_MAX; af++) {
		if ((iftable[af] = itable32_create(&tp)) == nullptr)
			if_tables_fail("Could not create iftable");
		// Unit indexes are held to 16 bits in each family table.
		itable32_set_packed(iftable[af], 1);
		itable32_set_maxindex(iftable[af], 0xffff);
	}
	if ((rnh_cont_pend_table = itable32_create(&none)) == nullptr)
		if_tables_fail("Could not create pending container nexthop table");
	if ((iftable_refs = itable32_create(&none)) == nullptr)
		if_tables_fail("Could not create iftable_refs");
	// Comes last because the manager is given iftable[0] and iftable_refs, which must exist by
	// now.
	ifl_idx_mgr = ifl_index_mgr_init(0x10000, 0x4000, iftable[0], iftable_refs,
					 qvt_router_max_fpc_slots * qvt_router_max_pfe_per_fpc);
	if (ifl_idx_mgr == nullptr)
		if_tables_fail("Count not create ifl_idx_mgr");
	return 0;
}

void if_tables_fini(void)
{
	// The manager goes before the tables it was given. Each pointer is cleared once its table is
	// destroyed, so a second call finds nothing left to do.
	if (ifl_idx_mgr != nullptr)
		ifl_index_mgr_destroy(ifl_idx_mgr);
	ifl_idx_mgr = nullptr;
	for (auto *&t : iftable) {
		if (t != nullptr)
			itable32_destroy(t);
		t = nullptr;
	}
	struct itable32 **tabs[] = {&iftable_refs, &ifd_snmp_table, &ifl_snmp_table,
				    &ifl_uifl_count_table, &rnh_cont_pend_table};
	for (auto **t : tabs) {
		if (*t != nullptr)
			itable32_destroy(*t);
		*t = nullptr;
	}
	if (iflocal_ch_tbl != nullptr)
		itable16_destroy(iflocal_ch_tbl);
	iflocal_ch_tbl = nullptr;
	// The device table is embedded: free its levels, not the table.
	for (uint32_t **&l2 : ifdevtable.level1) {
		if (l2 == nullptr)
			continue;
		// Each used level1 slot points to an array of ITABLE16_L2 block pointers: the blocks are
		// freed first, then the array that leads to them.
		for (int b = 0; b < ITABLE16_L2; b++)
			free(l2[b], M_ITABLE16);
		free(l2, M_ITABLE16);
		l2 = nullptr;
	}
	// Forgets the devices without freeing them; their records belong to whoever added them.
	memset(&ifdevtable, 0, sizeof(ifdevtable));
	memset(&ifd_root, 0, sizeof(ifd_root));
	ifd_count = ifl_count = 0;
	iftimer_list = nullptr;
}

// len counts the name without its NUL. "em0" with length 3 is looked up as a 4-byte key, matching
// name_key_len; a name of the full IFD_NAMELEN gets no NUL.
ifd_t *ifd_find(const char *name, int len)
{
	if (name == nullptr || len < 1 || len > IFD_NAMELEN)
		return nullptr;
	char key[IFD_NAMELEN];
	memcpy(key, name, (size_t)len);
	uint16_t kl = (uint16_t)len;
	if (len < IFD_NAMELEN)
		key[kl++] = '\0';
	return node_ifd(patricia_get(&ifd_root, kl, key));
}

// Steps through the device forest parent first: with A holding A1 and A2, and B after A, the order
// is A, A1, A2, B. The device passed in must still be linked, since the step starts from its
// nodes.
ifd_t *ifd_findnext(ifd_t *ifd)
{
	if (ifd == nullptr)
		return next_top(nullptr);
	// Down before across: the first child follows its parent directly.
	if (ifd->ifd_children.root != nullptr) {
		ifd_t *nifd = child_ifd(patricia_find_next(&ifd->ifd_children, nullptr));
		if (nifd == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "nifd != NULL", __FILE__,
			      __LINE__);
		return nifd;
	}
	// No child, so take the next sibling, or failing that the next sibling of the nearest ancestor
	// that has one. At the top level the search goes on in ifd_root.
	for (ifd_t *d = ifd; d != nullptr; d = d->ifd_parent) {
		if (d->ifd_parent == nullptr)
			return next_top(d);
		ifd_t *sib = child_ifd(
		    patricia_find_next(&d->ifd_parent->ifd_children, &d->ifd_parent_node));
		if (sib != nullptr)
			return sib;
	}
	return nullptr;
}

// Length 0 asks for the first device and is tested before the name, which may then be null. A name
// that is not found also starts again from the first device, so a caller stepping by name must be
// ready to see devices twice.
ifd_t *ifd_getnext(const char *name, int len)
{
	if (len == 0)
		return ifd_findnext(nullptr);
	if (name == nullptr || len < 0 || len > IFD_NAMELEN)
		return nullptr;
	int l = len;
	// A caller may pass a whole name field with its full size as the length; it is cut at the NUL,
	// because ifd_find takes len as the exact length.
	if (len == IFD_NAMELEN && strnlen(name, IFD_NAMELEN) < IFD_NAMELEN)
		l = (int)strlen(name);
	ifd_t *ifd = ifd_find(name, l);
	if (ifd == nullptr)
		return ifd_findnext(nullptr);
	return ifd_findnext(ifd);
}

// len is in bytes and the tree wants bits: "em0" with 3 is a 24-bit prefix. The largest length, 60
// bytes, gives 480, well within 16 bits.
ifd_t *ifd_match(const char *prefix, int len)
{
	if (prefix == nullptr || len < 0 || len > IFD_NAMELEN)
		return nullptr;
	return node_ifd(patricia_subtree_match(&ifd_root, (uint16_t)(len * 8), prefix));
}

// Pass the same len as to ifd_match, and a device that is still in the tree.
ifd_t *ifd_match_next(ifd_t *ifd, int len)
{
	if (ifd == nullptr || len < 0 || len > IFD_NAMELEN)
		return nullptr;
	return node_ifd(patricia_subtree_next(&ifd_root, &ifd->ifd_node, (uint16_t)(len * 8)));
}

ifl_t *ifl_find(ifd_t *ifd, uint32_t unit)
{
	if (ifd == nullptr)
		return nullptr;
	uint32_t k = be32(unit);
	return node_ifl(patricia_get(&ifd->ifd_ifls, 4, &k));
}

// Starts from a number and not from a record, so a listing can go on after the unit it last saw
// has been removed. ifl_findnext needs the record itself, still linked.
ifl_t *ifl_getnext(ifd_t *ifd, uint32_t unit)
{
	if (ifd == nullptr)
		return nullptr;
	uint32_t k = be32(unit);
	return node_ifl(patricia_getnext(&ifd->ifd_ifls, 4, &k, 0));
}

ifl_t *ifl_findnext(ifd_t *ifd, ifl_t *ifl)
{
	if (ifd == nullptr)
		return nullptr;
	return node_ifl(patricia_find_next(&ifd->ifd_ifls, ifl ? &ifl->ifl_node : nullptr));
}

ifl_t *ifunit(const char *fullname, int len)
{
	int nl;
	uint32_t unit;
	// if_fullname reports how many leading bytes are the device name, so ifd_find can work on the
	// caller's string in place. An unknown device comes back null and ifl_find passes that on.
	if (fullname == nullptr || if_fullname(fullname, len, &nl, &unit) != 0)
		return nullptr;
	return ifl_find(ifd_find(fullname, nl), unit);
}

iff_t *iff_find(ifl_t *ifl, int af)
{
	for (iff_t *f = ifl ? ifl->ifl_iffs : nullptr; f != nullptr; f = f->iff_next) {
		if (f->iff_af == af)
			return f;
		// iff_add keeps the list in rising af order, so a larger value ends the search: looking
		// for 4 among 2 and 6 stops at 6.
		if (f->iff_af > af)
			break;
	}
	return nullptr;
}

// Returns the first family above af, which itself need not be present; the rising order of the
// list makes that the nearest one.
iff_t *iff_getnext(ifl_t *ifl, int af)
{
	for (iff_t *f = ifl ? ifl->ifl_iffs : nullptr; f != nullptr; f = f->iff_next)
		if (f->iff_af > af)
			return f;
	return nullptr;
}

ifvc_t *ifvc_find(ifl_t *ifl, uint32_t num)
{
	if (ifl == nullptr)
		return nullptr;
	uint32_t k = be32(num);
	return node_ifvc(patricia_get(&ifl->ifl_ifvcs, 4, &k));
}

ifvc_t *ifvc_get(ifl_t *ifl, uint32_t num)
{
	return ifvc_find(ifl, num);
}

ifvc_t *ifvc_getnext(ifl_t *ifl, uint32_t num)
{
	if (ifl == nullptr)
		return nullptr;
	uint32_t k = be32(num);
	return node_ifvc(patricia_getnext(&ifl->ifl_ifvcs, 4, &k, 0));
}

ifvc_t *ifvc_findnext(ifl_t *ifl, ifvc_t *ifvc)
{
	if (ifl == nullptr)
		return nullptr;
	return node_ifvc(patricia_find_next(&ifl->ifl_ifvcs, ifvc ? &ifvc->ifvc_node : nullptr));
}

// The callback may remove the device it is given but not the one that follows, which can be its
// own child. A nonzero return stops the walk and becomes the result.
int ifd_walk(ifd_walk_fn fn, void *arg)
{
	for (ifd_t *d = ifd_findnext(nullptr), *next; d != nullptr; d = next) {
		next = ifd_findnext(d);
		if (int r = fn(d, arg))
			return r;
	}
	return 0;
}

// Visits everything below ifd but not ifd itself. Parent-first order keeps a subtree together, so
// the walk ends at the first device whose level is not deeper: starting at level 0, levels 1, 2, 1
// are visited and the next 0 stops it. This relies on ifd_level being greater in a child than in
// its parent.
int ifd_ifh_walk(ifd_t *ifd, ifd_walk_fn fn, void *arg)
{
	if (ifd == nullptr)
		return 0;
	uint8_t level = ifd->ifd_level;
	ifd_t *d = ifd_findnext(ifd);
	while (d != nullptr && d->ifd_level > level) {
		ifd_t *next = ifd_findnext(d);
		if (int r = fn(d, arg))
			return r;
		d = next;
	}
	return 0;
}

// The callback may remove the unit it is given, but not the next one, which has already been read.
// A null device has no units and gives 0.
int ifl_walk(ifd_t *ifd, ifl_walk_fn fn, void *arg)
{
	for (ifl_t *l = ifl_findnext(ifd, nullptr), *next; l != nullptr; l = next) {
		next = ifl_findnext(ifd, l);
		if (int r = fn(l, arg))
			return r;
	}
	return 0;
}

int ifvc_walk(ifl_t *ifl, ifvc_walk_fn fn, void *arg)
{
	for (ifvc_t *v = ifvc_findnext(ifl, nullptr), *next; v != nullptr; v = next) {
		next = ifvc_findnext(ifl, v);
		if (int r = fn(v, arg))
			return r;
	}
	return 0;
}

// ifd_name and ifd_parent must be final before this call, and the parent must have been added
// first so that its child tree is set up. The name is the key in both trees and must not change
// while the device is linked. The device's own unit and child trees start out empty here.
void ifd_add(ifd_t *ifd)
{
	patricia_node_init_length(&ifd->ifd_node, name_key_len(ifd->ifd_name));
	patricia_root_init(&ifd->ifd_ifls, 0, 4, 0);
	patricia_root_init(&ifd->ifd_children, 1, 0, 0);
	if (!patricia_add(&ifd_root, &ifd->ifd_node))
		panic("ifd_add already added");
	if (ifd->ifd_parent != nullptr) {
		// The child tree reads its key through a pointer, unlike ifd_root, so the pointer to the
		// name must be set before the node is added.
		ifd->ifd_parent_key = ifd->ifd_name;
		patricia_node_init_length(&ifd->ifd_parent_node, name_key_len(ifd->ifd_name));
		if (!patricia_add(&ifd->ifd_parent->ifd_children, &ifd->ifd_parent_node))
			panic("%s: ifd already added", ifd->ifd_name);
	}
}

// ifd_parent must still be the device it was added under, as it says which child tree to take it
// out of.
void ifd_remove(ifd_t *ifd)
{
	if (!patricia_delete(&ifd_root, &ifd->ifd_node))
		panic("ifd_remove not in tree");
	if (ifd->ifd_parent != nullptr &&
	    !patricia_delete(&ifd->ifd_parent->ifd_children, &ifd->ifd_parent_node))
		panic("%s: ifd not in controller uptree", ifd->ifd_name);
}

// ifl_subunit must be set by the caller; the key is made from it here and must not change while
// the unit is linked. The router reference is taken only once the unit is in the tree.
void ifl_add(ifd_t *ifd, ifl_t *ifl)
{
	ifl->ifl_dev = ifd;
	ifl->ifl_key = be32(ifl->ifl_subunit);
	patricia_node_init_length(&ifl->ifl_node, 4);
	if (!patricia_add(&ifd->ifd_ifls, &ifl->ifl_node))
		panic("ifl_add already added");
	lr_ifl_ref(ifl);
}

void ifl_remove(ifl_t *ifl)
{
	// ifl_dev doubles as the mark of being linked: it is cleared at the end, so removing the same
	// unit again ends in the panic.
	if (ifl->ifl_dev == nullptr || !patricia_delete(&ifl->ifl_dev->ifd_ifls, &ifl->ifl_node))
		panic("ifl_remove already removed");
	lr_ifl_unref(ifl);
	ifl->ifl_dev = nullptr;
}

void iff_add(ifl_t *ifl, iff_t *iff)
{
	// pp points at the link to be changed, so the head needs no case of its own. Adding 4 to a
	// list of 2 and 6 stops at the next field of 2. A unit has at most one family per af.
	iff_t **pp = &ifl->ifl_iffs;
	while (*pp != nullptr && (*pp)->iff_af < iff->iff_af)
		pp = &(*pp)->iff_next;
	if (*pp != nullptr && (*pp)->iff_af == iff->iff_af)
		panic("iff_add already added af");
	iff->iff_next = *pp;
	iff->iff_ifl = ifl;
	*pp = iff;
}

// Clears iff_ifl at the end, so a family that is not on a unit is caught by the panic.
void iff_remove(iff_t *iff)
{
	ifl_t *ifl = iff->iff_ifl;
	iff_t **pp = ifl ? &ifl->ifl_iffs : nullptr;
	while (pp != nullptr && *pp != nullptr && *pp != iff)
		pp = &(*pp)->iff_next;
	if (pp == nullptr || *pp == nullptr)
		panic("iff_remove not present");
	*pp = iff->iff_next;
	iff->iff_next = nullptr;
	iff->iff_ifl = nullptr;
}

void ifvc_add(ifl_t *ifl, ifvc_t *ifvc, uint32_t num)
{
	// The tree is set up with the first record; a key size of zero means that has not happened
	// yet. Later adds must not set it up again, which would lose the records in it.
	if (ifl->ifl_ifvcs.key_bytes == 0)
		patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
	ifvc->ifvc_num = num;
	ifvc->ifvc_key = be32(num);
	patricia_node_init_length(&ifvc->ifvc_node, 4);
	if (!patricia_add(&ifl->ifl_ifvcs, &ifvc->ifvc_node))
		panic("ifvc_add already added");
	ifvc->ifvc_ifl = ifl;
	// Statistics are optional. The blocks come from M_NOWAIT and may fail, in which case the
	// record stays linked without them: either both pointers are set or both are null, and readers
	// have to allow for null.
	if ((ifl->ifl_flags & 0x10) == 0 && ifl->ifl_dev != nullptr &&
	    (ifl->ifl_dev->ifd_media.ifm_features & 0x20) != 0) {
		ifvc->ifvc_stats[0] = malloc(44, M_IFSTAT, M_NOWAIT | M_ZERO);
		ifvc->ifvc_stats[1] = malloc(44, M_IFSTAT, M_NOWAIT | M_ZERO);
		if (ifvc->ifvc_stats[0] == nullptr || ifvc->ifvc_stats[1] == nullptr) {
			free(ifvc->ifvc_stats[0], M_IFSTAT);
			free(ifvc->ifvc_stats[1], M_IFSTAT);
			ifvc->ifvc_stats[0] = ifvc->ifvc_stats[1] = nullptr;
		}
	}
}

// ifvc_remove does not free the statistics, so this is a separate step before the record is
// released. Clearing the pointers lets it be called again.
void ifvc_free_stats(ifvc_t *ifvc)
{
	for (void *&p : ifvc->ifvc_stats) {
		free(p, M_IFSTAT);
		p = nullptr;
	}
	for (void *&p : ifvc->ifvc_stats_more) {
		free(p, M_IFSTAT);
		p = nullptr;
	}
}

void ifvc_remove(ifvc_t *ifvc)
{
	ifl_t *ifl = ifvc->ifvc_ifl;
	if (ifl == nullptr || !patricia_delete(&ifl->ifl_ifvcs, &ifvc->ifvc_node))
		panic("ifvc_remove already removed");
	kern_log(LOG_DEBUG, "%s: removing ifvc=%p num=%d vcdlci=%x\n", "ifvc_remove",
		 (void *)ifvc, (int)ifvc->ifvc_num, ifvc->ifvc_vcdlci);
	ifvc->ifvc_ifl = nullptr;
}

// A unit holds a reference on its logical router. The id referenced is
// kept apart from ifl_lr_id so a later change of the unit's router, or a
// router made after the miss, never drops a reference not taken.
void lr_ifl_ref(ifl_t *ifl)
{
	// Ids 0 and 255 take no reference, and a unit that already holds one takes no second. If the
	// lookup fails ifl_lr_held stays 0, so the later unref does nothing.
	uint8_t id = ifl->ifl_lr_id;
	if (id == 0 || id == 255 || ifl->ifl_lr_held != 0)
		return;
	lr_t *lr = lr_find(id);
	if (lr == nullptr) {
		kern_log(LOG_ERR, "%s: could not find logical router id %d for ifl index %d\n",
			 "lr_ifl_ref", id, (int)ifl->ifl_index);
		return;
	}
	lr->lr_references++;
	ifl->ifl_lr_held = id;
}

void lr_ifl_unref(ifl_t *ifl)
{
	// Works from the held id alone: a unit that took its reference on id 3 and was then moved to 5
	// drops 3.
	uint8_t id = ifl->ifl_lr_held;
	if (id == 0)
		return;
	ifl->ifl_lr_held = 0;
	lr_t *lr = lr_find(id);
	if (lr == nullptr)
		return;
	// Tested before the decrement, which would otherwise wrap a zero count to a huge one.
	if (lr->lr_references == 0)
		panic("Assertion %s (file %s, line %d) failed!", "lr->lr_references > 0", __FILE__,
		      __LINE__);
	if (--lr->lr_references != 0)
		return;
	// The last reference is gone: take the entry out of the table first, so lr_find cannot return
	// it, and free it last.
	ift_remove(&lrtable, id);
	lr_unlock(id);
	kern_log(LOG_INFO, "%s: Freeing logical router id %d\n", "lr_ifl_unref", id);
	free(lr, M_LOGICALROUTER);
}

ifa_t *iff_primary_addr(iff_t *iff)
{
	if (iff == nullptr)
		return nullptr;
	// An unnumbered family borrows: its cached donor address, else the
	// donor family's primary.
	if ((iff->iff_flags & IFF_F_UNNUMBERED) && iff->iff_unnum != nullptr) {
		auto *un = (const struct iff_unnum *)iff->iff_unnum;
		if (un->iff_un_donor_ifa != nullptr)
			return un->iff_un_donor_ifa;
		// The af indexes iftable, so its range is checked before use.
		if (iff->iff_af < 1 || iff->iff_af >= IF_AF_MAX || iftable[iff->iff_af] == nullptr)
			return nullptr;
		auto *d = (iff_t *)itable32_lookup(iftable[iff->iff_af], un->iff_un_donor_idx);
		// Reads the donor's own primary and does not call this function again, so families that
		// borrow from each other cannot loop. A family naming itself as donor gets null.
		return d != nullptr && d != iff ? d->iff_primary_ifa : nullptr;
	}
	return iff->iff_primary_ifa;
}

int ifget_pkt_counts_from_mbuf(struct mbuf *list, uint64_t *bytes, uint64_t *packets)
{
	uint64_t b = 0, n = 0;
	for (struct mbuf *m = list; m != nullptr; m = m->m_nextpkt) {
		// A packet header already holds the length of the whole chain; without one the chain is
		// added up. Packets are linked by m_nextpkt, so two packets of 100 and 60 bytes give 160
		// bytes and 2 packets, and an empty list gives 0 and 0.
		b += (m->m_flags & M_PKTHDR) ? (uint64_t)m->m_pkthdr.len : m_length(m, nullptr);
		n++;
	}
	*bytes = b;
	*packets = n;
	return 0;
}

// Consumes the packet even though it returns an error, so the caller must not use or free m
// afterwards.
int ifoutput_discard(struct rnh *nh, struct mbuf *m, int)
{
	(void)nh;
	m_freem(m);
	return EHOSTUNREACH;
}

// The record is linked, not copied: it must stay allocated until iftimer_remove and must not be
// added twice, which would break the list.
void iftimer_add(struct iftimer *t)
{
	t->it_next = iftimer_list;
	iftimer_list = t;
}

// Once a second from the callout thread; a callback may remove its own
// record, so the next one is read first.
void if_slowtimo(void *)
{
	for (struct iftimer *t = iftimer_list, *next; t != nullptr; t = next) {
		next = t->it_next;
		// it_count is the number of seconds left and 0 means idle. Set to 3, it goes to 2, then 1,
		// and fires on the third pass; it then stays at 0 until someone sets it again.
		if (t->it_count == 0 || --t->it_count != 0 || t->it_fn == nullptr)
			continue;
		// The device is looked up by index when the timer fires, so one that has gone is skipped
		// and no stale pointer is kept.
		if (auto *ifd = (ifd_t *)ift_lookup(&ifdevtable, t->it_index))
			t->it_fn(ifd);
	}
	// Each run schedules the next one, so this must be started only once; a second start would
	// count every timer down twice a second.
	timeout(if_slowtimo, nullptr, hz);
}

void snmp_ifd_node_delete(uint32_t snmp_index)
{
	// Index 0 stands for no index given, and the table may be absent before start-up or after
	// if_tables_fini.
	if (snmp_index != 0 && ifd_snmp_table != nullptr)
		itable32_remove(ifd_snmp_table, snmp_index);
}

void snmp_ifl_node_delete(uint32_t snmp_index)
{
	if (snmp_index != 0 && ifl_snmp_table != nullptr)
		itable32_remove(ifl_snmp_table, snmp_index);
}

void snmp_ifl_delete(ifl_t *ifl)
{
	snmp_ifl_node_delete(ifl->ifl_snmp_index);
}

int ifl_alloc_redundancy_state(ifl_t *ifl)
{
	// A second call keeps the existing state and succeeds, so callers need not test for it. The
	// allocation does not wait, so ENOMEM has to be handled.
	if (ifl->ifl_redundancy != nullptr)
		return 0;
	ifl->ifl_redundancy = (struct ifl_redundancy *)malloc(sizeof(struct ifl_redundancy),
							      M_IFLOGICAL, M_NOWAIT | M_ZERO);
	return ifl->ifl_redundancy != nullptr ? 0 : ENOMEM;
}

void ifl_free_redundancy_state(ifl_t *ifl)
{
	free(ifl->ifl_redundancy, M_IFLOGICAL);
	ifl->ifl_redundancy = nullptr;
}

// This system runs no redundancy timers and keeps no all-statistics
// records or family tags.
void ifl_redundancy_start_active_wait_timer(ifl_t *) {}
void ifl_redundancy_stop_active_wait_timer(ifl_t *) {}
void ifd_release_ifallstats(void *) {}
void ifl_release_ifallstats(void *) {}
int ifd_tag_iffinfo(ifd_t *, void *) { return 0; }

void iftimer_remove(struct iftimer *t)
{
	struct iftimer **pp = &iftimer_list;
	while (*pp != nullptr && *pp != t)
		pp = &(*pp)->it_next;
	// Only for records now on the list; an idle timer with count 0 is still on it and can be
	// removed.
	if (*pp == nullptr)
		panic("iftimer_remove not on list");
	*pp = t->it_next;
	t->it_next = nullptr;
	// Disarms the record, so adding it back later does not fire on an old count.
	t->it_count = 0;
}

uint32_t ifd_canset_flags_get(ifd_t *ifd)
{
	// A device without a shared uplink, one whose chassis member this
	// engine follows (the member's replication word), or the uplink's
	// owner, takes the narrower mask unless this engine is a replica.
	int member_word = (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL) ? QVT_CAP_IS_REP1 : QVT_CAP_IS_REP0;
	// With no capability words the member counts as not set, and the choice rests on the uplink
	// tests alone.
	bool member_set = qvt_cap_p != nullptr && qvt_cap_p[member_word] != 0;
	// The two masks differ in the bits 0x00030009, which only the wider one has. A replicated
	// engine gets the wider mask whatever the other tests say; otherwise a null ifd_sul is enough
	// for the narrower one, and the owner test is reached only with an uplink present.
	if ((ifd->ifd_sul == nullptr || member_set || sul_is_ifd_owner(ifd)) && !IS_REPLICATED())
		return 0xe680af06;
	return 0xe683af0f;
}

} // extern "C"
