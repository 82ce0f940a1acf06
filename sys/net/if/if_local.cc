// Interface start-up: the global tables of the interface, route-table and
// next-hop layers, the ".local." pseudo device with one unit per reserved
// route table, the units and families route tables make on it, the later
// widening once the platform knows its limits, and the layer's controls.

#include "net/if/if_local.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "net/if/if_gen.h"
#include "net/if/if_unnum.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Later subsystems' start-up steps join here as they arrive.
void rnh_adders_lookup_init(void) __attribute__((weak));
void rnh_adders_lookup_fini(void) __attribute__((weak));
void ksdb_init(void) __attribute__((weak));
void iff_free_filter(iff_t *iff) __attribute__((weak));
void rts_sysconf_ifstate_change(int item);

ifd_t ifd_local;
const uint32_t reserved_rtb_ifll_index[5] = {0, 1, 2, 3, 4};
// Indexed by place in reserved_route_table_indices: places 0 to 2 are used at start-up, 3 and 4 by
// if_platform_set_ext_ranges.
const uint32_t reserved_ifl_gen_num[5] = {1, 2, 2, 2, 2};
const uint16_t reserved_ifl_channel_num[5] = {1, 0, 2, 3, 4};
// net.transit_re: read by the internal Ethernet driver's receive tagging
// and by IPv4 input.
int rt_pfe_transit_host = 1;
uint8_t bits_set_in_byte[256];
}

// The text of the errnos these paths meet, for their log lines.
static const char *errtext(int e)
{
	switch (e) {
	case ENOENT: return "No such file or directory";
	case ENOMEM: return "Cannot allocate memory";
	case EBUSY: return "Device busy";
	case EEXIST: return "File exists";
	case EINVAL: return "Invalid argument";
	case EISCONN: return "Socket is already connected";
	case EAFNOSUPPORT: return "Address family not supported by protocol family";
	default: return "Unknown error";
	}
}

namespace {

constexpr uint16_t LOCAL_POOL = 0xffff;

void init_bits_set_in_byte_table()
{
	for (int v = 0; v < 256; v++)
		bits_set_in_byte[v] = (uint8_t)__builtin_popcount((unsigned)v);
}

// Clears the whole static record, links included, so it must run before the device enters the
// table and the tree. Index 0 has to agree with the slot at which ifinit_tables inserts it.
void build_ifd_local()
{
	memset(&ifd_local, 0, sizeof ifd_local);
	strlcpy(ifd_local.ifd_name, ".local.", sizeof ifd_local.ifd_name);
	ifd_local.ifd_index = 0;
	ifd_local.ifd_devflags = 0x103;
	ifd_local.ifd_flags = 0x10;
	ifd_local.ifd_media.ifm_mtu = 0xffffffffu;
	ifd_local.ifd_media.ifm_words[0] = ifd_local.ifd_media.ifm_words[1] = 0xffffffffu;
	ifd_local.ifd_media.ifm_type = 1;
	ifd_local.ifd_media.ifm_link = 255;
	ifd_local.ifd_media.ifm_slot = IFM_SLOT_NONE;
	uint32_t devtype = 3;
	memcpy(&ifd_local.ifd_devstats[IFD_TYPE_WORD], &devtype, 4);
	ifd_local.ifd_kflags = IFD_KF_PRIVATE;
	ifd_local.ifd_gen = 1;
}

// Stores the unit's chassis-local record; one that cannot be made is
// skipped.
void ch_record(ifl_t *ifl)
{
	if (iflocal_ch_tbl == nullptr)
		return;
	auto *r = (struct iflocal_ch *)malloc(sizeof(struct iflocal_ch), M_IFDEVICE,
					      M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return;
	r->ic_index = ifl->ifl_index;
	r->ic_channel = ifl->ifl_local_channel;
	uint16_t ch = ifl->ifl_local_channel;
	// A channel another unit holds keeps its record.
	if (itable16_lookup(iflocal_ch_tbl, &ch) != nullptr ||
	    itable16_insert(iflocal_ch_tbl, r, &ch) != 0)
		free(r, M_IFDEVICE);
}

// Removes the record only if it is this unit's own. When units with index 70 and 71 share channel
// 3, ch_record kept only the first, so dropping 71 must leave the record of 70 in place.
void ch_drop(ifl_t *ifl)
{
	if (iflocal_ch_tbl == nullptr)
		return;
	uint16_t ch = ifl->ifl_local_channel;
	auto *r = (struct iflocal_ch *)itable16_lookup(iflocal_ch_tbl, &ch);
	if (r != nullptr && r->ic_index == ifl->ifl_index) {
		itable16_remove(iflocal_ch_tbl, &ch);
		free(r, M_IFDEVICE);
	}
}

ifl_t *new_unit(uint32_t unit, uint8_t lrid)
{
	auto *ifl = (ifl_t *)malloc(IFL_FIXED_SIZE, M_IFLOGICAL, M_NOWAIT | M_ZERO);
	if (ifl == nullptr)
		return nullptr;
	ifl->ifl_subunit = unit;
	// On a little-endian machine this puts the most significant byte first in memory: unit 258
	// (0x102) is held as 00 00 01 02, so a bytewise comparison orders units by number.
	ifl->ifl_key = __builtin_bswap32(unit);
	ifl->ifl_dev = &ifd_local;
	ifl->ifl_lr_id = lrid;
	ifl->ifl_mtu = ifd_local.ifd_media.ifm_mtu;
	ifl->ifl_flags = 0x10;
	return ifl;
}

void iflocal_reserved_ifls_create()
{
	for (int n = 0; n < 3; n++)
		ifll_for_rtb_create((int32_t)get_reserved_rtb_ifll_index(n),
				    reserved_route_table_indices[n], reserved_ifl_gen_num[n]);
}

int free_local_unit(ifl_t *ifl, void *)
{
	// Reads the head again after each pass because op 3 frees the family; the loop ends only if
	// that call also unlinks it from the unit.
	for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = ifl->ifl_iffs)
		(void)local_iffconfig(ifl, f, 3, nullptr, nullptr);
	if (ifl->ifl_index == 0) {
		// Unit 0 was never attached: it leaves as it came.
		ch_drop(ifl);
		rts_ifl_ifstate_detach(ifl, -1, 1);
		if (ifl_idx_mgr != nullptr)
			itable32_remove(ifl_idx_mgr->ifl_store, 0);
		ifl_remove(ifl);
	} else {
		ifl_detach(ifl, -1, 1);
	}
	free(ifl, M_IFLOGICAL);
	return 0;
}

} // namespace

extern "C" {

// The caller must keep n within 0 to 4.
uint32_t get_reserved_rtb_ifll_index(int n)
{
	return reserved_rtb_ifll_index[n];
}

// A .local. unit has its table id as its unit number, so the id is the search key.
ifl_t *local_ifl_find(uint16_t table_id)
{
	return ifl_find(&ifd_local, table_id);
}

void ifll_for_rtb_create(int32_t index, uint16_t table_id, uint32_t gen)
{
	static const char fn[] = "ifll_for_rtb_create";
	int n = rt_table_id_reserved(table_id);
	if (n == 0)
		panic("%s called with non reserved rtb %d", fn, table_id);
	ifl_t *ifl = new_unit(table_id, 0);
	if (ifl == nullptr)
		panic("%s(): No memory for initial .local..%d ifl \n", fn, table_id);
	ifl->ifl_gen = gen;
	ifl->ifl_index = index < 0 ? 0 : (uint32_t)index;
	// Index 0 in a unit request asks for an index to be allocated, so table 0, which must really
	// hold index 0, is entered step by step here instead of through ifl_attach. free_local_unit
	// takes it out by hand as well.
	if (table_id == 0) {
		if (ifl_idx_mgr == nullptr ||
		    ifl_index_insert(ifl_idx_mgr, ifl, LOCAL_POOL, ifl->ifl_index, 1) != 0)
			panic("%s(): Error in inserting initial ifl .local..0 \n", fn);
		ifl_add(&ifd_local, ifl);
		ifl_count++;
		ifl->ifl_local_channel = 1;
		rts_ifl_ifstate_attach(&ifd_local, ifl);
	} else {
		// rt_table_id_reserved returns a place counted from 1: a table for which it gives 3 takes
		// entry 2, channel 2.
		ifl->ifl_local_channel = table_id == 1 ? 0 : reserved_ifl_channel_num[n - 1];
		if (ifl_attach(&ifd_local, ifl, LOCAL_POOL, 1) != 0)
			panic("%s(): Could not attach .local..%d ifl (idx:%d) to .local \n", fn,
			      table_id, (int)ifl->ifl_index);
		// Set again so that the fixed generation holds whatever ifl_attach stored.
		ifl->ifl_gen = gen;
	}
	ch_record(ifl);
}

// On op 1 a message overrides the unit argument and supplies index and generation; without one
// both are 0, which leaves the index to be allocated. On op 3 only ifd and unit count.
int local_iflconfig(ifd_t *ifd, uint32_t unit, int op, const struct local_ifl_msg *msg,
		    ifl_t **out, uint16_t channel)
{
	if (op == 1) {
		ifl_t *ifl = new_unit(msg != nullptr ? msg->lm_unit : unit,
				      msg != nullptr ? msg->lm_lrid : 0);
		if (ifl == nullptr)
			return ENOMEM;
		ifl->ifl_dev = ifd;
		ifl->ifl_mtu = ifd->ifd_media.ifm_mtu;
		ifl->ifl_index = msg != nullptr ? msg->lm_index : 0;
		ifl->ifl_gen = msg != nullptr ? msg->lm_gen : 0;
		// Finds a free channel by inserting a throwaway record and taking the slot it got. If the
		// record cannot be made or placed, the caller's channel stands.
		if (qvt_cap_p[2] != 0 && iflocal_ch_tbl != nullptr) {
			uint16_t ch = 0;
			auto *probe = (struct iflocal_ch *)malloc(sizeof(struct iflocal_ch),
								  M_IFDEVICE, M_NOWAIT | M_ZERO);
			if (probe != nullptr &&
			    itable16_alloc(iflocal_ch_tbl, probe, &ch, ITABLE_PUBLIC) == 0) {
				// The slot must be empty again before ch_record runs, which would otherwise see
				// the channel as taken and store no record for the unit.
				itable16_remove(iflocal_ch_tbl, &ch);
				channel = ch;
			}
			free(probe, M_IFDEVICE);
		}
		ifl->ifl_local_channel = channel;
		if (int e = ifl_attach(ifd, ifl, LOCAL_POOL, 1)) {
			kern_log(LOG_ERR, "%s: error in attaching ifl %u\n", "local_iflconfig",
				 ifl->ifl_subunit);
			free(ifl, M_IFLOGICAL);
			return e;
		}
		// Needs the index settled by ifl_attach, so it cannot move above the attach.
		ch_record(ifl);
		if (out != nullptr)
			*out = ifl;
		return 0;
	}
	if (op == 3) {
		ifl_t *ifl = ifl_find(ifd, unit);
		if (ifl == nullptr)
			return ENOENT;
		if (ifl->ifl_iffs != nullptr)
			return EISCONN;
		ifl_detach(ifl, -1, 1);
		free(ifl, M_IFLOGICAL);
		return 0;
	}
	return EOPNOTSUPP;
}

// Puts the family on the unit of table_id, keyed in the table of its address family by the unit's
// index. The caller keeps ownership on failure.
int iffl_attach(iff_t *iff, uint16_t table_id)
{
	ifl_t *ifl = local_ifl_find(table_id);
	if (ifl == nullptr)
		return ENOENT;
	if (iff->iff_af >= IF_AF_MAX || iftable[iff->iff_af] == nullptr)
		return EAFNOSUPPORT;
	// Done before anything else is changed, so a failed insert leaves nothing to undo.
	if (int e = itable32_insert(iftable[iff->iff_af], iff, ifl->ifl_index))
		return e;
	iff_add(ifl, iff);
	iff->iff_gen = iff_generation++;
	if (ifl->ifl_kflags & IFL_KF_PRIVATE)
		iff->iff_scope |= IFF_SCOPE_PRIVATE;
	else if (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL)
		iff->iff_scope |= IFF_SCOPE_LOCAL;
	else
		iff->iff_scope |= IFF_SCOPE_PUBLIC;
	const struct wek_props_t *p = wek->wek_props;
	if (iff->iff_af == 57 && p->vc_flag) {
		// Assigns rather than adds, so the scope taken from the unit is replaced; vc_scope 1 gives
		// private, 2 local, any other value public.
		iff->iff_scope = p->vc_scope == 1   ? IFF_SCOPE_PRIVATE
				 : p->vc_scope == 2 ? IFF_SCOPE_LOCAL
						    : IFF_SCOPE_PUBLIC;
		kern_log(LOG_DEBUG, "%s: ifd %s iff is marked flags %x\n", "iffl_attach",
			 ifd_local.ifd_name, iff->iff_scope);
	}
	rts_iff_ifstate_attach(ifl, iff);
	if (rts_iffllisteners)
		rts_ifflreport(1, iff);
	return 0;
}

int iffl_detach(iff_t *iff)
{
	// The caller must have removed the addresses first; local_iffconfig frees the family right
	// after this, which would leave them hanging.
	if (iff->iff_ifas != nullptr)
		panic("%s(): addresses still configured on family", "iffl_detach");
	ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr)
		return ENOENT;
	// Listeners are told while the family is still in its table and on its unit.
	if (rts_iffllisteners)
		rts_ifflreport(3, iff);
	if (iff->iff_af < IF_AF_MAX && iftable[iff->iff_af] != nullptr)
		itable32_remove(iftable[iff->iff_af], ifl->ifl_index);
	rts_iff_ifstate_detach(iff);
	return 0;
}

// The unit on op 1 comes from lf_table_id in the message, not from ifl; op 3 uses iff alone.
int local_iffconfig(ifl_t *ifl, iff_t *iff, int op, const struct local_iff_msg *msg,
		    iff_t **out)
{
	(void)ifl;
	if (op == 1) {
		if (msg == nullptr)
			return EINVAL;
		// A fixed allocation size that the assertion below ties to the structure: growing iff_t
		// past 100 bytes fails the build.
		auto *f = (iff_t *)malloc(100, M_IFFAMILY, M_NOWAIT | M_ZERO);
		static_assert(sizeof(iff_t) <= 100);
		// The table's start-up copes with a failure; no need to stop here.
		if (f == nullptr)
			return ENOMEM;
		f->iff_af = msg->lf_af;
		f->iff_table_id = msg->lf_table_id;
		if (int e = iffl_attach(f, msg->lf_table_id)) {
			kern_log(LOG_ERR, "%s()- cannot attach family: %s\n", "local_iffconfig",
				 errtext(e));
			free(f, M_IFFAMILY);
			return e;
		}
		if (out != nullptr)
			*out = f;
		return 0;
	}
	if (op == 3) {
		if (iff == nullptr)
			return EINVAL;
		free(iff->iff_class_stats, M_IFFCLASSSTAT);
		// Cleared so that nothing called during the detach follows the freed statistics.
		iff->iff_class_stats = nullptr;
		(void)iffl_detach(iff);
		if (iff_free_filter != nullptr)
			iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return 0;
	}
	return EOPNOTSUPP;
}

// Order matters: the device enters ifdevtable before units are made on it, and iflocal_ch_tbl must
// exist before the reserved units, or ch_record would store nothing for them. The only value
// returned is 0; the failures tested here panic.
int ifinit_tables(void)
{
	init_bits_set_in_byte_table();
	if_tables_init();
	rtsock_peer_unconsumed_obj_init();
	const struct wek_props_t *p = wek->wek_props;
	if (p->ext_resv_priv_range) {
		struct ift_sizes ext = {64, 64, 0};
		(void)ift_add_range(&ifdevtable, 65407, &ext);
	}
	build_ifd_local();
	if (ift_insert(&ifdevtable, &ifd_local, 0) != 0)
		panic("ifinit ifdevtable");
	ifd_add(&ifd_local);
	ifd_count++;
	rts_ifd_ifstate_attach(&ifd_local);
	rt_table_lists_init();
	for (int af = 0; af < IF_AF_MAX; af++) {
		struct itable32_params none = {0, 0, 0, 0};
		rt_table_if[af] = itable32_create(&none);
		if (rt_table_if[af] == nullptr)
			panic("Could not create rt_table_if");
		itable32_set_packed(rt_table_if[af], 1);
	}
	iff_unnum_init(16382);
	// The platform's computed count sizes the reserved area, which the
	// reserved tables' fixed next-hop indexes fill; its fixed count sizes
	// the private area above it.
	nhid_init(p->nh_index_private, p->nh_index_reserved);
	rnhtable_public_entry_start = nhid_get_public_base();
	nhid_set_maxidx(131070);
	if (rnh_module_init() != 0)
		panic(rnhnoreftable == nullptr ? "Could not create rnhnoreftable"
						: "Could not create container nexthop table");
	if (rnh_adders_lookup_init != nullptr)
		rnh_adders_lookup_init();
	struct itable16_params cp = {0, 0, 0, 1, ITABLE_DEFAULT_MASK};
	iflocal_ch_tbl = itable16_create(&cp);
	if (iflocal_ch_tbl == nullptr)
		panic("Could not create iflocal_ch_tbl");
	itable16_set_packed(iflocal_ch_tbl, 1);
	itable16_set_maxindex(iflocal_ch_tbl, 8192);
	iflocal_reserved_ifls_create();
	if (ksdb_init != nullptr)
		ksdb_init();
	return 0;
}

// Takes start-up back down (the tests start over each time).
void ifinit_fini(void)
{
	// Units go first, because freeing them still uses the device, which is taken apart below.
	ifl_walk(&ifd_local, free_local_unit, nullptr);
	rts_ifd_ifstate_detach(&ifd_local);
	// The count drops only if the device is really in the tree, so a second call does not lower it
	// again.
	if (patricia_node_in_tree(&ifd_local.ifd_node)) {
		ifd_remove(&ifd_local);
		ifd_count--;
	}
	ift_remove(&ifdevtable, 0);
	for (auto *&t : rt_table_if) {
		if (t != nullptr)
			itable32_destroy(t);
		t = nullptr;
	}
	rt_table_lists_fini();
	if (rnh_adders_lookup_fini != nullptr)
		rnh_adders_lookup_fini();
	rnh_module_fini();
	nhid_fini();
	rnhtable_public_entry_start = 0;
	iff_unnum_fini();
	if_tables_fini();
	set_resv_nh_range_start_idx(0, 1);
	// Undoes the move if_platform_set_ext_ranges may have made to range 1.
	set_resv_nh_range_start_idx(1, 129534);
}

void ifinit_post_platform_init(void)
{
	if (ifl_idx_mgr == nullptr)
		return;
	struct wek_props_t *p = wek->wek_props;
	if (p->pfe_local_idx) {
		for (auto *t : iftable)
			if (t != nullptr)
				itable32_set_maxindex(t, p->ifl_index_size);
		iff_unnum_platform_init(p->ifl_index_size);
	}
	int e = ifl_index_mgr_post_init(ifl_idx_mgr, p->ifl_index_size, p->ifl_index_base + 2,
					qvt_router_max_fpc_slots * qvt_router_max_pfe_per_fpc);
	if (e != 0) {
		kern_log(LOG_ERR, "%s: ifl_index_mgr_post_init returned %d\n",
			 "ifinit_post_platform_init", e);
		p->pfe_local_idx = 0;
	}
}

void if_platform_set_ext_ranges(void)
{
	static const char fn[] = "if_platform_set_ext_ranges";
	kern_log(LOG_DEBUG, "%s: initializing extended reserved, private range\n", fn);
	const struct wek_props_t *p = wek->wek_props;
	uint32_t top = iftable[0] != nullptr ? iftable[0]->maxindex : 0;
	for (auto *t : iftable) {
		if (t == nullptr)
			continue;
		// Adds 64 + 64 entries starting 128 below the top: with a top of 10000 the start is 9872.
		// sysctl_ifl_table_indexes caps its answer at 9871, just under it.
		if (itable32_add_range(t, top - 128, 64, 64, 0) != 0)
			kern_log(LOG_ERR, "%s Error adding new reserved range to iftable starting from %d\n",
				 fn, (int)(top - 128));
	}
	// The test keeps the unsigned subtraction from wrapping. The two areas fill the gap exactly
	// (1024 + 512 = 1536): a base of 131070 gives start 129534.
	if (p->nh_extended_base > 1536) {
		uint32_t start = p->nh_extended_base - 1536;
		(void)nhid_add_range(start, 1024, 512, 0);
		set_resv_nh_range_start_idx(1, start);
	}
	for (int n = 3; n < p->rtb_id_resvd_n && n < 5; n++) {
		uint16_t id = reserved_route_table_indices[n];
		// Counts down from the top: id RTB_ID_EXT_MAX gets index top, the id before it top - 1.
		ifll_for_rtb_create((int32_t)(top + id - RTB_ID_EXT_MAX), id, reserved_ifl_gen_num[n]);
	}
}

} // extern "C"

static void ifinit(const void *)
{
	use_agg_nh = 1;
	if (ifinit_tables() != 0)
		panic("ifinit: no memory for the interface tables");
	if_slowtimo(nullptr);
}
SYSINIT(interfaces, SI_SUB_CONFIGURE, SI_ORDER_FIRST, ifinit, nullptr);

static int sysctl_ifdev_table_indexes(SYSCTL_HANDLER_ARGS)
{
	uint32_t w[2] = {ift_get_max_public_entry(&ifdevtable), ift_get_maxindex(&ifdevtable)};
	return SYSCTL_OUT(req, w, sizeof w);
}
SYSCTL_PROC(_net, OID_AUTO, ifdev_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_ifdev_table_indexes, "S", "Return ifdev max indexes");

static int sysctl_rt_table_indexes(SYSCTL_HANDLER_ARGS)
{
	uint32_t w[RT_AF_MAX][2];
	for (int af = 0; af < RT_AF_MAX; af++) {
		w[af][0] = ift_get_max_public_entry(&rt_table_list[af]);
		w[af][1] = ift_get_maxindex(&rt_table_list[af]);
	}
	// Eight bytes per family, so 608 fixes RT_AF_MAX at 76; a change alters the layout that
	// readers of this sysctl get.
	static_assert(sizeof w == 608);
	return SYSCTL_OUT(req, w, sizeof w);
}
SYSCTL_PROC(_net, OID_AUTO, rt_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_rt_table_indexes, "S", "Return route tables max indexes");

static int sysctl_ifl_table_indexes(SYSCTL_HANDLER_ARGS)
{
	// Zeroed because families without a table are skipped and the whole array is copied out.
	uint32_t w[IF_AF_MAX][2] = {};
	for (int af = 0; af < IF_AF_MAX; af++) {
		struct itable32 *t = iftable[af];
		if (t == nullptr)
			continue;
		// A negative result means the table has no used entry and is shown as 0.
		int64_t used = itable32_prev_used(t, t->maxindex);
		uint32_t hi = used < 0 ? 0 : (uint32_t)used;
		// Leaves the top 129 indexes out of the answer: with maxindex 10000 a used index of 9990
		// is shown as 9871. Smaller tables are not capped, which also keeps the subtraction from
		// wrapping.
		if (t->maxindex >= 129 && hi > t->maxindex - 129)
			hi = t->maxindex - 129;
		w[af][0] = hi;
		w[af][1] = t->maxindex;
	}
	return SYSCTL_OUT(req, w, sizeof w);
}
SYSCTL_PROC(_net, OID_AUTO, ifl_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_ifl_table_indexes, "S", "Return ifl max indexes");

static int sysctl_rt_table_id_resvd_n(SYSCTL_HANDLER_ARGS)
{
	int v = wek->wek_props->rtb_id_resvd_n;
	return sysctl_handle_int(oidp, &v, 0, req);
}
SYSCTL_PROC(_net, OID_AUTO, rt_table_id_resvd_n, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_rt_table_id_resvd_n, "I", "Return the current reserved max tables");

static int sysctl_ext_resv_priv_range(SYSCTL_HANDLER_ARGS)
{
	int v = wek->wek_props->ext_resv_priv_range;
	return sysctl_handle_int(oidp, &v, 0, req);
}
SYSCTL_PROC(_net, OID_AUTO, ext_resv_priv_range, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_ext_resv_priv_range, "I",
	    "Return whether the platform has the extende resv/priv range");

static int sctl_rt_pfe_update_routes(SYSCTL_HANDLER_ARGS)
{
	int v = rt_pfe_transit_host;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Any nonzero value counts as 1, so writing 5 over 1 changes nothing and skips the call below.
	v = v != 0;
	if (v != rt_pfe_transit_host) {
		rt_pfe_transit_host = v;
		rts_sysconf_ifstate_change(4);
	}
	return 0;
}
SYSCTL_PROC(_net, OID_AUTO, transit_re, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sctl_rt_pfe_update_routes, "I", "Transit routing engine");

SYSCTL_INT(_net, OID_AUTO, if_pfe_ae_use_agg_nh, CTLFLAG_RW, &use_agg_nh, 0,
	   "Use AE nh code instead of CI nexthop");
