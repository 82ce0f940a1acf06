// Multi-chassis identity: the host capability record with its set-up,
// update and queries; the cluster context and the shared server address;
// the virtual-chassis state and member-traffic hooks; and the fixed
// mapping between TNP addresses and internal routing addresses.

#include "nettnp/tnp_chassis.h"
#include "nettnp/tnp_util.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_local.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/libkern.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {

struct vemor_capabilities *vemor_cap_p;
static struct vemor_capabilities vemor_caps;
int (*vemor_caps_update)(const struct vemor_capabilities *nc);
int (*set_tnp_server_virt_address)(uint32_t addr, struct tnp_neighbor *nb, int flag);

// --- Host capability record --------------------------------------------------------

void vemor_default_capabilities_setup(void)
{
	if (vemor_cap_p != nullptr)
		return;
	memset(&vemor_caps, 0, sizeof vemor_caps);
	vemor_caps.vc_nchassis = 1;
	vemor_caps.vc_fpc_per_chassis = 8;
	vemor_caps.vc_fpc_total = 8;
	uint32_t one = 1;
	memcpy(vemor_caps.vc_data2 + (256 - 240), &one, 4);
	vemor_cap_p = &vemor_caps;
}

void nmchassis_cluster_setup(int index, int cluster_id, int slots)
{
	vemor_default_capabilities_setup();
	if (index > 2 || cluster_id == 15)
		return;
	struct vemor_capabilities *c = vemor_cap_p;
	c->vc_cluster_id = (uint32_t)cluster_id + 1;
	c->vc_local_chassis_id = (uint32_t)index + 1;
	c->vc_fpc_per_chassis = (uint32_t)slots;
	c->vc_nchassis = 2;
	c->vc_fpc_total = 2u * (uint32_t)slots;
	c->vc_presence_lo = 1u << index;
	c->vc_presence_hi = 0;
	c->vc_protocol_group = VEMOR_GROUP_CLUSTER;
	c->vc_chassis_kind = 0;
	c->vc_flags |= 3;
}

void vemor_protocol_group_setup(int group, int kind, int local_id, int slots, int logical,
				int nchassis)
{
	vemor_default_capabilities_setup();
	struct vemor_capabilities *c = vemor_cap_p;
	switch (group) {
	case VEMOR_GROUP_VC:
		c->vc_first_chassis_id = 1;
		c->vc_nchassis = (uint32_t)nchassis;
		c->vc_local_chassis_id = (uint32_t)local_id;
		c->vc_fpc_per_chassis = (uint32_t)slots;
		c->vc_logical_fpc_per_chassis = (uint16_t)logical;
		c->vc_fpc_total = (uint32_t)(logical * nchassis);
		c->vc_presence_lo = local_id < 32 ? 1u << local_id : 0;
		c->vc_presence_hi = local_id >= 32 && local_id < 64 ? 1u << (local_id - 32) : 0;
		c->vc_protocol_group = VEMOR_GROUP_VC;
		c->vc_flags &= ~0xcu;
		if (kind == 1)
			c->vc_flags |= 0x8;
		else if (kind == 2)
			c->vc_flags |= 0x4;
		c->vc_chassis_kind = 3;
		c->vc_flags |= 3;
		break;
	case VEMOR_GROUP_OTHER:
		c->vc_local_chassis_id = (uint32_t)local_id;
		c->vc_protocol_group = VEMOR_GROUP_OTHER;
		c->vc_fpc_per_chassis = c->vc_fpc_total = (uint32_t)slots;
		break;
	case 0:
		c->vc_local_chassis_id = (uint32_t)local_id;
		break;
	}
}

// What an update may change: presence, the protocol mode and the two
// data areas; identity and slot counts stay. With no record yet they stay
// the defaults the queries answered without one (a record of no slots
// would map no slot at all).
static void apply_update(const struct vemor_capabilities *nc)
{
	vemor_default_capabilities_setup();
	struct vemor_capabilities *c = vemor_cap_p;
	c->vc_presence_lo = nc->vc_presence_lo;
	c->vc_presence_hi = nc->vc_presence_hi;
	c->vc_mc_protocol_mode = nc->vc_mc_protocol_mode;
	memcpy(c->vc_data1, nc->vc_data1, sizeof c->vc_data1);
	memcpy(c->vc_data2, nc->vc_data2, sizeof c->vc_data2);
}

int vemor_default_cap_update(const struct vemor_capabilities *nc)
{
	if (nc == nullptr)
		return EINVAL;
	apply_update(nc);
	qvt_update_system_state1("vemor_default_cap_update");
	return 0;
}

// A record is 312 bytes: a write of any other size is refused rather
// than taken in part or ignored.
static int sysctl_vemor_capabilities_update(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr) {
		if (req->newlen != sizeof(struct vemor_capabilities))
			return EINVAL;
		struct vemor_capabilities nc;
		if (int e = SYSCTL_IN(req, &nc, sizeof nc))
			return e;
		return vemor_caps_update != nullptr ? vemor_caps_update(&nc)
						    : vemor_default_cap_update(&nc);
	}
	if (vemor_cap_p == nullptr)
		return VEMOR_ENOREC;
	return SYSCTL_OUT(req, vemor_cap_p, sizeof *vemor_cap_p);
}

// --- Queries -----------------------------------------------------------------------

#define CAP(field, none) (vemor_cap_p != nullptr ? (int)vemor_cap_p->field : (none))

int nmchassis_cluster_is_enabled(void) { return CAP(vc_protocol_group, 0) == VEMOR_GROUP_CLUSTER; }
int nmchassis_is_cluster(void) { return nmchassis_cluster_is_enabled(); }
int nmchassis_is_virtual_chassis(void) { return CAP(vc_protocol_group, 0) == VEMOR_GROUP_VC; }
int nmchassis_is_pindora(void) { return CAP(vc_protocol_group, 0) == VEMOR_GROUP_PINDORA; }
int nmchassis_is_scc(void) { return CAP(vc_chassis_kind, 0) == 1; }
int nmchassis_is_sfc(void) { return CAP(vc_chassis_kind, 0) == 2; }
int nmchassis_is_lcc(void) { return CAP(vc_chassis_kind, 0) == 3; }
int nmchassis_is_switch_chassis(void) { return nmchassis_is_scc() || nmchassis_is_sfc(); }
int nmchassis_get_re_protocol_mode(void) { return CAP(vc_mc_protocol_mode, 0); }
int nmchassis_is_re_protocol_master(void) { return vemor_cap_p && nmchassis_get_re_protocol_mode() == 1; }
int nmchassis_is_re_protocol_backup(void) { return vemor_cap_p && nmchassis_get_re_protocol_mode() == 2; }
int nmchassis_is_re_protocol_lcc(void) { return vemor_cap_p && nmchassis_get_re_protocol_mode() == 3; }
int nmchassis_is_re_protocol_blank(void) { return vemor_cap_p && nmchassis_get_re_protocol_mode() == 0; }
int nmchassis_is_vc_master(void) { return nmchassis_is_virtual_chassis() && nmchassis_is_re_protocol_master(); }
int nmchassis_is_vc_backup(void) { return nmchassis_is_virtual_chassis() && nmchassis_is_re_protocol_backup(); }
int nmchassis_get_max_fpc_slot(void) { return CAP(vc_fpc_per_chassis, 8); }

int nmchassis_get_max_logical_fpc_slots_per_chassis(void)
{
	if (vemor_cap_p == nullptr)
		return 8;
	return vemor_cap_p->vc_logical_fpc_per_chassis != 0 ? vemor_cap_p->vc_logical_fpc_per_chassis
							     : (int)vemor_cap_p->vc_fpc_per_chassis;
}

int nmchassis_get_max_chassis(void) { return CAP(vc_nchassis, 1); }

int nmchassis_get_max_chassis_id(void)
{
	if (vemor_cap_p == nullptr)
		return 0;
	return (int)(vemor_cap_p->vc_nchassis + vemor_cap_p->vc_first_chassis_id) - 1;
}

int nmchassis_get_local_chassis_id(void) { return CAP(vc_local_chassis_id, 0); }

int nmchassis_get_local_chassis_slot_number(void)
{
	int id = nmchassis_get_local_chassis_id();
	return id != 0 ? id - 1 : 0;
}

int nmchassis_get_cluster_id(void) { return CAP(vc_cluster_id, 0) & 0xff; }

uint64_t nmchassis_get_chassis_presence_mask(void)
{
	if (vemor_cap_p == nullptr)
		return 0;
	return (uint64_t)vemor_cap_p->vc_presence_hi << 32 | vemor_cap_p->vc_presence_lo;
}

int nmchassis_get_protocol_group(void) { return CAP(vc_protocol_group, 0); }

int nmchassis_get_protocol_subgroup(void)
{
	int f = CAP(vc_flags, 0);
	return (f & 0x4) ? 2 : (f & 0x8) ? 1 : 0;
}

// Slots per chassis of an installed record; a record claiming none maps
// nothing rather than dividing by zero.
static int per_chassis(void) { return (int)vemor_cap_p->vc_fpc_per_chassis; }

static bool in_range(int g)
{
	return g >= 0 && per_chassis() > 0 && g < (int)vemor_cap_p->vc_fpc_total;
}

int nmchassis_global_fpc_slot_to_chassis_id(int g)
{
	if (vemor_cap_p == nullptr)
		return 0;
	return in_range(g) ? g / per_chassis() + 1 : -1;
}

int nmchassis_global_fpc_slot_to_chassis_slot(int g)
{
	if (vemor_cap_p == nullptr)
		return 0;
	return in_range(g) ? g / per_chassis() : -1;
}

int nmchassis_global_fpc_slot_to_local_fpc_slot(int g)
{
	if (vemor_cap_p == nullptr)
		return g >= 0 && g < 8 ? g : -1;
	return in_range(g) ? g % per_chassis() : -1;
}

int nmchassis_global_fpc_slot_to_chassis_info(int g, int *chassis_slot, int *local_slot)
{
	if (vemor_cap_p == nullptr) {
		*chassis_slot = 0;
		*local_slot = g >= 0 && g <= 7 ? g : -1;
		return 0;
	}
	*chassis_slot = nmchassis_global_fpc_slot_to_chassis_slot(g);
	*local_slot = nmchassis_global_fpc_slot_to_local_fpc_slot(g);
	return 0;
}

int nmchassis_local_fpc_slot_to_global_fpc_slot(int l, int chassis_slot)
{
	if (vemor_cap_p == nullptr)
		return l;
	return l + chassis_slot * per_chassis();
}

int nmchassis_is_local_fpc_slot(int g)
{
	if (vemor_cap_p == nullptr)
		return g >= 0 && g < 8;
	return in_range(g) && g / per_chassis() == nmchassis_get_local_chassis_slot_number();
}

int nmchassis_logical_id_to_chassis_id(int m) { return (m + 1) & 0xff; }
int nmchassis_chassis_id_to_logical_id(int c) { return (c - 1) & 0xff; }

int nmchassis_get_vc_member_id(void)
{
	int id = vemor_cap_p != nullptr ? (int)vemor_cap_p->vc_local_chassis_id : VEMOR_NO_CHASSIS;
	return nmchassis_chassis_id_to_logical_id(id);
}

int nmchassis_is_chassis_slot_number_valid(int s, int n) { return s == 2 && n != 0 ? 0 : 1; }

int nmchassis_chassis_slot_number_to_chassis_id(int s, int n)
{
	return s == 2 && n != 0 ? n + 34 : VEMOR_NO_CHASSIS;
}

uint32_t nmchassis_make_chassis_tnp_addr(int chassis_id, int node)
{
	return ((uint32_t)node & 0x3f) | ((uint32_t)nmchassis_get_cluster_id() & 0xf) << 20 |
	       ((uint32_t)chassis_id & 0x3f) << 24;
}

uint32_t nmchassis_make_local_tnp_addr(int node)
{
	return nmchassis_make_chassis_tnp_addr(nmchassis_get_local_chassis_id(), node);
}

uint32_t nmchassis_make_primary_tnp_addr(int node) { return nmchassis_make_chassis_tnp_addr(15, node); }

// --- Setters -----------------------------------------------------------------------

int nmchassis_set_protocol_group(int g)
{
	if (g >= 0 && g < 7 && vemor_cap_p != nullptr)
		vemor_cap_p->vc_protocol_group = (uint32_t)g;
	return g >= 0 && g < 7;
}

void nmchassis_set_protocol_subgroup(int s)
{
	if (s < 0 || s > 2 || vemor_cap_p == nullptr)
		return;
	vemor_cap_p->vc_flags &= ~0xcu;
	if (s == 1)
		vemor_cap_p->vc_flags |= 0x8;
	else if (s == 2)
		vemor_cap_p->vc_flags |= 0x4;
}

void nmchassis_set_vc_member_id(int m)
{
	int id = nmchassis_logical_id_to_chassis_id(m);
	if (vemor_cap_p != nullptr)
		vemor_cap_p->vc_local_chassis_id = (uint32_t)id;
	tnp_sys_set_cid((uint8_t)id);
}

void nmchassis_set_sd_mode(int mode)
{
	if (vemor_cap_p != nullptr)
		vemor_cap_p->vc_sd_mode = (uint32_t)mode;
}

// --- Cluster -----------------------------------------------------------------------

void mcluster_init(int index, int cluster_id, int slots)
{
	uint8_t *x = qvt_mcluster_context;
	memset(x, 0, sizeof qvt_mcluster_context);
	x[MCL_NNODES] = 1;
	if (index > 2 || cluster_id == 15)
		return;
	x[MCL_CLUSTER] = (uint8_t)(cluster_id + 1);
	x[MCL_NODE] = (uint8_t)(index + 1);
	x[MCL_SLOTS] = (uint8_t)slots;
	x[MCL_NNODES] = 2;
	x[MCL_NODE0 + (index & 1)] = 0;
	uint32_t mask = 1u << index;
	memcpy(x + MCL_PRESENCE, &mask, 4);
}

void qvt_map_nmchassis_cap_to_mcluster_context(void)
{
	const struct vemor_capabilities *c = vemor_cap_p;
	if (c == nullptr)
		return;
	uint8_t *x = qvt_mcluster_context;
	x[MCL_CLUSTER] = (uint8_t)c->vc_cluster_id;
	x[MCL_NODE] = (uint8_t)c->vc_local_chassis_id;
	x[MCL_STATUS] = c->vc_mc_protocol_mode == 1 ? 1 : c->vc_mc_protocol_mode == 2 ? 2 : 0;
	x[MCL_BYTE240] = c->vc_data2[0];
	x[MCL_NNODES] = (uint8_t)c->vc_nchassis;
	x[MCL_SLOTS] = (uint8_t)c->vc_fpc_per_chassis;
	x[MCL_NODE0] = c->vc_data1[28 - 20];
	x[MCL_NODE0 + 1] = c->vc_data1[40 - 20];
	memcpy(x + MCL_PRESENCE, &c->vc_presence_lo, 4);
	x[MCL_BYTE244] = c->vc_data2[244 - 240];
}

uint32_t mcluster_server_addr(void)
{
	return 0x0F000001u | ((uint32_t)qvt_mcluster_context[MCL_CLUSTER] & 0xf) << 20;
}

static struct tnp_neighbor *add_server_entry(ifl_t *ifl, uint32_t addr, int hopcount)
{
	struct tnp_nbr_rec rec = {};
	rec.nr_mtu = tnp_htons(1500);
	rec.nr_hopcount = (uint8_t)hopcount;
	rec.nr_addr = addr;
	const uint8_t *mac = tnp_ifl_mac(ifl);
	return mac != nullptr ? tnp_neighbor_add(&rec, 3, mac, 0, ifl, 1) : nullptr;
}

static void delete_with_alternate(uint32_t addr)
{
	struct tnp_neighbor *nb = tnp_neighbor_lookup(addr, nullptr);
	if (nb == nullptr)
		return;
	struct tnp_neighbor *alt = tnp_neighbor_lookup_alternate(addr, nb->nb_ifl);
	tnp_neighbor_delete(nb);
	if (alt != nullptr && alt != nb)
		tnp_neighbor_delete(alt);
}

static ifl_t *unit0(const char *name)
{
	ifd_t *ifd = name[0] != 0 ? ifd_find(name, (int)strnlen(name, 60)) : nullptr;
	return ifd != nullptr ? ifl_find(ifd, 0) : nullptr;
}

int vord_mcluster_update_virtual_tnp(int master)
{
	ifl_t *pfe = unit0(qvt_re_to_pfe_ifd_name), *ore = unit0(qvt_re_to_ore_ifd_name);
	if (pfe == nullptr || ore == nullptr)
		return -1;
	uint32_t server = mcluster_server_addr();
	delete_with_alternate(server);
	if (!master) {
		tnp_addr_chassis_server = tnp_local_addr;
		return 0;
	}
	(void)add_server_entry(pfe, server, 0);
	(void)add_server_entry(ore, server, 1);
	tnp_addr_chassis_server = server;
	return 0;
}

int dazimor_mcluster_update_virtual_tnp(int master)
{
	ifl_t *ifl = unit0("fxp1");
	if (ifl == nullptr)
		return 2;
	uint32_t server = mcluster_server_addr();
	struct tnp_neighbor *nb = tnp_neighbor_lookup(server, ifl);
	if (master) {
		if (nb != nullptr && nb->nb_hopcount != 0)
			tnp_neighbor_delete(nb);
		(void)add_server_entry(ifl, server, 0);
		tnp_addr_chassis_server = server;
	} else {
		if (nb != nullptr && nb->nb_hopcount == 0)
			tnp_neighbor_delete(nb);
		tnp_addr_chassis_server = tnp_local_addr;
	}
	return 0;
}

static bool one_link_type(int t)
{
	static const uint8_t r[][2] = {{7, 9},   {13, 14}, {17, 18},   {25, 28},  {49, 66},
				       {71, 71}, {101, 105}, {108, 110}, {128, 128}};
	return tnp_in_ranges((uint32_t)t, r, sizeof r / sizeof r[0]);
}

int vemor_mcluster_cap_update(const struct vemor_capabilities *nc)
{
	if (nc == nullptr)
		return EINVAL;
	int old = vemor_cap_p != nullptr ? vemor_cap_p->vc_mc_protocol_mode : 0;
	apply_update(nc);
	qvt_map_nmchassis_cap_to_mcluster_context();
	qvt_update_system_state1("vemor_mcluster_cap_update");
	int now = vemor_cap_p->vc_mc_protocol_mode;
	if (now == old)
		return 0;
	if (old == 2) {
		do_global_chassis_switchover_cleanup();
		rt_cleanup_public_clones();
	}
	if (one_link_type(qvt_re_type)) {
		(void)dazimor_mcluster_update_virtual_tnp(now == 1);
	} else {
		(void)vord_mcluster_update_virtual_tnp(now == 1);
		static const char text[] = "mastership to vemor_capabilities.mc_protocol_mode\n";
		rts_ifstate_log_producer(8, text, "%s", text);
	}
	// The switch-over callback hears a change away from either role: 0
	// leaving master, 1 leaving backup. The server capability is set up
	// after it, and also without one when a role was left: nothing else
	// recomputes that word, which would keep the old role's value.
	if (wuz_switchover_callback != nullptr && (old == 1 || old == 2))
		wuz_switchover_callback(old == 2);
	if (wuz_switchover_callback != nullptr || old == 1 || old == 2)
		qvt_setup_kkcm_server_cap();
	return 0;
}

// --- Virtual chassis ----------------------------------------------------------------

int qvt_vc_enabled, hw_vc_disable_console_redirect, hw_vc_mixed_mode, qvt_vc_xre_nw_modules;
int qvt_vc_chassism_vcp_sync_complete, vc_debug_vcp_trace_level;
u_int qvt_vc_member_id;
uint32_t qvt_vc_member_presence_bitmap, qvt_vc_member_valid_bitmap;
uint32_t qvt_vc_member_fpc_presence_bitmap;
uint32_t qvt_vc_global_fpc_presence_bitmap[MAX_MEMBER_PER_VC];
uint32_t qvt_vc_member_modes[MAX_MEMBER_PER_VC];
int qvt_vc_member_models[MAX_MEMBER_PER_VC];
uint32_t qvt_vc_dev_mode[4];
char qvt_re_virt_bme_ifd_name[60] = "bme0";
static uint32_t vc_global_subunit, vc_local_subunit;
static qvt_vc_ifd_register_fn qvt_vc_ifd_register;
static qvt_vc_rx_pkt_fn qvt_vc_rx_pkt;
static qvt_vc_dereg_fn qvt_vc_dereg;

int qvt_vc_is_enabled(void) { return qvt_vc_enabled; }
void qvt_set_vc_enabled(int v) { qvt_vc_enabled = v; }
u_int qvt_get_vc_member_id(void) { return qvt_vc_member_id; }
int qvt_vc_get_mixed_mode(void) { return hw_vc_mixed_mode; }
void qvt_vc_set_mixed_mode(int v) { hw_vc_mixed_mode = v; }
int qvt_vc_get_xre_nw_modules(void) { return qvt_vc_xre_nw_modules; }
void qvt_vc_set_xre_nw_modules(int v) { qvt_vc_xre_nw_modules = v; }
int qvt_vc_get_debug_vcp_trace_level(void) { return vc_debug_vcp_trace_level; }

static void set_bit(uint32_t *w, int present, int bit)
{
	uint32_t b = 1u << (bit & 31);
	*w = present ? *w | b : *w & ~b;
}

void qvt_vc_set_member_presence(int present, int m) { set_bit(&qvt_vc_member_presence_bitmap, present, m); }
void qvt_vc_set_member_valid(int valid, int m) { set_bit(&qvt_vc_member_valid_bitmap, valid, m); }
int qvt_vc_is_member_valid(int m) { return (qvt_vc_member_valid_bitmap >> (m & 31)) & 1; }

int qvt_vc_is_single_member_valid(void)
{
	uint32_t v = qvt_vc_member_valid_bitmap;
	return v != 0 && (v & (v - 1)) == 0;
}

// Members outside the ten words are refused rather than written past them.
void qvt_vc_set_global_fpc_presence(int present, int m, int fpc)
{
	if (m < 0 || m >= MAX_MEMBER_PER_VC)
		return;
	set_bit(&qvt_vc_global_fpc_presence_bitmap[m], present, fpc);
}

void qvt_vc_set_member_mode(int m, uint32_t mode)
{
	KASSERT(m >= 0 && m < MAX_MEMBER_PER_VC, ("mid < MAX_MEMBER_PER_VC"));
	if (m < 0 || m >= MAX_MEMBER_PER_VC)
		panic("mid < MAX_MEMBER_PER_VC");
	qvt_vc_member_modes[m] = mode;
}

int qvt_vc_get_virtual_interface_info(int global, char *name, uint32_t *unit)
{
	strlcpy(name, qvt_re_virt_bme_ifd_name, sizeof qvt_re_virt_bme_ifd_name);
	*unit = global ? vc_global_subunit : vc_local_subunit;
	return 0;
}

void qvt_vc_set_virtual_interface_info(const char *name, uint32_t global, uint32_t local)
{
	strlcpy(qvt_re_virt_bme_ifd_name, name, sizeof qvt_re_virt_bme_ifd_name);
	vc_global_subunit = global;
	vc_local_subunit = local;
}

int qvt_vc_get_virtual_interface_ifs(int global, char *name, uint32_t *unit, ifl_t **ifl)
{
	(void)qvt_vc_get_virtual_interface_info(global, name, unit);
	ifd_t *ifd = ifd_find(name, (int)strnlen(name, 60));
	*ifl = ifd != nullptr ? ifl_find(ifd, *unit) : nullptr;
	return *ifl != nullptr ? 0 : 2;
}

static void hooks_failed(const char *fn)
{
	kern_log(LOG_ERR, "%s: Filed.. qvt_vc_ifd_register=%p, qvt_vc_rk_pkt=%p\n", fn,
		 (void *)qvt_vc_ifd_register, (void *)qvt_vc_rx_pkt);
}

int qvt_vc_register_bmeb_lib_funcs(qvt_vc_ifd_register_fn reg, qvt_vc_dereg_fn dereg,
				   qvt_vc_rx_pkt_fn rx)
{
	if (qvt_vc_ifd_register != nullptr || qvt_vc_rx_pkt != nullptr) {
		hooks_failed("qvt_vc_register_bmeb_lib_funcs");
		return EINVAL;
	}
	qvt_vc_ifd_register = reg;
	qvt_vc_dereg = dereg;
	qvt_vc_rx_pkt = rx;
	return 0;
}

static int register_with(const char *fn, int kind, void *a, void *b, void *c, void *d, void *e)
{
	if (qvt_vc_ifd_register == nullptr || qvt_vc_rx_pkt == nullptr) {
		hooks_failed(fn);
		return -1;
	}
	return qvt_vc_ifd_register(kind, a, b, c, d, e);
}

int qvt_vc_phys_ifd_register_with_bmeb(void *a, void *b, void *c, void *d, void *e)
{
	return register_with("qvt_vc_phys_ifd_register_with_bmeb", 3, a, b, c, d, e);
}

int qvt_vc_virt_ifd_register_with_bmeb(void *a, void *b, void *c, void *d, void *e)
{
	return register_with("qvt_vc_virt_ifd_register_with_bmeb", 2, a, b, c, d, e);
}

int qvt_vc_bmeb_rx_pkt(struct mbuf *m, int index, void *arg)
{
	if (index >= 0 && qvt_vc_ifd_register != nullptr && qvt_vc_rx_pkt != nullptr)
		return qvt_vc_rx_pkt(m, index, arg);
	m_freem(m);
	return EINVAL;
}

void qvt_vc_bmeb_dereg(void *arg)
{
	if (qvt_vc_dereg != nullptr)
		qvt_vc_dereg(arg);
}

// Host tests: the member-traffic hooks unset again.
void qvt_vc_hooks_reset(void)
{
	qvt_vc_ifd_register = nullptr;
	qvt_vc_rx_pkt = nullptr;
	qvt_vc_dereg = nullptr;
}

// Announce (op 0) or withdraw (op 1) an alias node of the virtual chassis.
void vemor_vc_set_tnp_protocol_address_op(int node, int op)
{
	if (set_tnp_server_virt_address == nullptr || tnp_vc_local_addr == 0)
		return;
	if (node == 0 && op == 1) {
		(void)set_tnp_server_virt_address(0, nullptr, 1);
		return;
	}
	struct tnp_neighbor *nb = tnp_neighbor_lookup(tnp_vc_local_addr, nullptr);
	(void)set_tnp_server_virt_address((uint32_t)node, nb, op);
}

void vemor_vc_set_protocol_address_op(int node, int op)
{
	vemor_vc_set_tnp_protocol_address_op(node, op);
	// The platform's slot takes one argument: the node and the flag.
	struct wek_props_t *p = wek_props_now();
	if (p != nullptr && p->ip_control_plane && p->vc_protocol_address_hook != nullptr) {
		int args[2] = {node, op};
		(void)p->vc_protocol_address_hook(args);
	}
}

static int vc_prev_p = -1, vc_prev_b = -1;

void qvt_vc_set_protocol_address(void)
{
	int p = nmchassis_is_re_protocol_master(), b = nmchassis_is_re_protocol_backup();
	if (p == vc_prev_p && b == vc_prev_b)
		return;
	if (vc_prev_p == 1 && !p)
		vemor_vc_set_protocol_address_op(1, 1);
	if (vc_prev_b == 1 && !b)
		vemor_vc_set_protocol_address_op(6, 1);
	vc_prev_p = p;
	vc_prev_b = b;
	if (!p && !b)
		return;
	if (tnp_neighbor_lookup(tnp_vc_local_addr, nullptr) == nullptr)
		return;
	int node = b ? 6 : 1;
	vemor_vc_set_protocol_address_op(node, 1);
	vemor_vc_set_protocol_address_op(node, 0);
}

void qvt_vc_protocol_address_reset(void) { vc_prev_p = vc_prev_b = -1; }

// Product identity in virtual-chassis mode: TNP ARP routes go to the
// internal routing instance 36735.
void qvt_vc_init(void) { tnp_arp_set_local_iri_table_id(36735); }

// The two virtual-chassis computations of the capability words, in word
// order so later words see earlier ones; words neither computes are kept.
static void vc_update_system_state(const char *caller, bool second)
{
	int32_t prev[QVT_KERNEL_CAPS_WORDS];
	int32_t *c = qvt_kernel_caps;
	memcpy(prev, c, sizeof prev);
	int m = tnp_master_re == 1;
	int p = nmchassis_is_re_protocol_master(), b = nmchassis_is_re_protocol_backup();
	int f = qvt_failover_state == 1 || qvt_failover_state == 3;
	int l = qvt_local_failover_state == 1 || qvt_local_failover_state == 3;
	int s = qvt_multichassis_state > 0;
	int lcc = qvt_is_chassis_lcc() && !qvt_is_chassis_mc_vc();
	c[QVT_CAP_GLOB_CHAS] = second ? (p || b) : (vemor_cap_p != nullptr &&
						    vemor_cap_p->vc_mc_protocol_mode != 0);
	c[QVT_CAP_MC_MEMBER] = 1;
	c[QVT_CAP_GLOB_MASTER] = p;
	c[QVT_CAP_LOCAL_MASTER] = m;
	c[QVT_CAP_MASTER] = m;
	c[QVT_CAP_GRES_BACKUP] = second ? (b && f) : (!m && f);
	if (second)
		c[QVT_CAP_LOCAL_GRES_BACKUP] = !m && l;
	c[QVT_CAP_MC_LOCAL_MASTER] = second ? 0 : (c[QVT_CAP_LOCAL_MASTER] && s);
	c[QVT_CAP_MC_GLOB_MASTER] = second ? 0 : (c[QVT_CAP_GLOB_MASTER] && s);
	c[QVT_CAP_IS_REP0] = second ? (!p && f) : (c[QVT_CAP_GRES_BACKUP] || c[QVT_CAP_MC_LOCAL_MASTER]);
	if (second)
		c[QVT_CAP_IS_REP1] = !m && l;
	c[QVT_CAP_RESERVED12] = 0;
	if (second)
		c[QVT_CAP_RESERVED13] = 0;
	c[QVT_CAP_GLOB_SCOPE] = c[QVT_CAP_GLOB_CHAS];
	c[QVT_CAP_LOCAL_SCOPE] = !c[QVT_CAP_GLOB_CHAS];
	c[QVT_CAP_LOCAL_NON_MASTER] = !m && !c[QVT_CAP_GLOB_CHAS];
	c[QVT_CAP_NOT_GRES_BACKUP] = !c[QVT_CAP_GRES_BACKUP];
	c[QVT_CAP_MC_LOCAL_REPLICA] = c[QVT_CAP_MC_LOCAL_MASTER];
	c[QVT_CAP_MASTER_SCOPE] = m;
	c[QVT_CAP_NOT_LCC_MASTER] = !(m && lcc);
	c[QVT_CAP_P_MASTER] = p;
	c[QVT_CAP_P_BACKUP] = b;
	c[QVT_CAP_PFE_MAST0] = second ? p : m;
	if (second)
		c[QVT_CAP_PFE_MAST1] = m;
	c[QVT_CAP_CTL_MAST0] = second ? p : m;
	if (second)
		c[QVT_CAP_CTL_MAST1] = m;
	c[QVT_CAP_KKCM_SERVER] = p;
	c[QVT_CAP_MC_VC] = 1;
	if (second)
		c[QVT_CAP_MC_VC_IFSTATE] = 1;
	qvt_trace_caps_change(caller, prev);
}

void qvt_qx_mc_vc_update_system_state_default(const char *caller)
{
	vc_update_system_state(caller, false);
}

void qvt_mc_vc_update_system_state_default(const char *caller)
{
	vc_update_system_state(caller, true);
}

// After a change of role: the alias addresses follow it, between the
// mastership clean-ups, once the virtual interface's global ifl exists.
void qvt_vc_do_switchover_tasks(const int32_t *prev)
{
	if (!qvt_kernel_caps[QVT_CAP_MC_VC])
		return;
	char name[60];
	uint32_t unit;
	ifl_t *ifl;
	if (qvt_vc_get_virtual_interface_ifs(1, name, &unit, &ifl) != 0)
		return;
	mastership_pre_change_cleanup(prev);
	qvt_vc_set_protocol_address();
	mastership_post_change_cleanup(prev);
}

// The virtual-chassis capability-update hook: the record's new words
// (vemor_default_cap_update's copy) and one recomputation under this
// name, the switchover callback when the protocol mode changed, then the
// switchover tasks against the words before.
int vemor_mc_vc_cap_update(const struct vemor_capabilities *nc)
{
	if (nc == nullptr)
		return EINVAL;
	int32_t prev[QVT_KERNEL_CAPS_WORDS];
	memcpy(prev, qvt_kernel_caps, sizeof prev);
	int old = vemor_cap_p != nullptr ? vemor_cap_p->vc_mc_protocol_mode : 0;
	apply_update(nc);
	qvt_update_system_state1("vemor_mc_vc_cap_update");
	int now = vemor_cap_p->vc_mc_protocol_mode;
	if (now != old && wuz_switchover_callback != nullptr)
		wuz_switchover_callback(now == 1);
	qvt_vc_do_switchover_tasks(prev);
	return 0;
}

static void qvt_vc_mixed_mode_init(void *)
{
	TUNABLE_INT_FETCH("hw.vc.mixed_mode", &hw_vc_mixed_mode);
}

// --- Internal routing addresses -----------------------------------------------------

static bool domain_chassis(uint32_t c) { return c == 62 || c == 31; }

int iri_ipaddr_from_tnp(uint32_t tnp, int family, void *out)
{
	uint32_t c = tnp_addr_chassis(tnp), p = tnp_addr_psd(tnp), n = tnp_addr_node(tnp);
	if (family == 2) {
		uint8_t *o = (uint8_t *)out;
		if (domain_chassis(c)) {
			o[0] = 62;
			o[2] = (uint8_t)p;
		} else {
			o[0] = 10;
			o[2] = 0;
		}
		o[1] = (uint8_t)c;
		o[3] = (uint8_t)n;
		tnp_put32(o + 4, tnp | 0x80000000u);
		return 1;
	}
	if (family == 28) {
		uint8_t *o = (uint8_t *)out;
		memset(o, 0, 16);
		o[0] = 0xfe;
		o[1] = 0xc0;
		tnp_put16(o + 8, 0xa);
		tnp_put16(o + 10, (uint16_t)c);
		tnp_put16(o + 12, (uint16_t)(domain_chassis(c) ? p : 0));
		tnp_put16(o + 14, (uint16_t)n);
		return 1;
	}
	return 0;
}

int iri_tnp_addr_from_ipaddr(uint32_t ipaddr, int family, uint32_t *tnp)
{
	if (family != 2) {
		kern_log(LOG_ERR, "%s: Unsupported family %d\n", "iri_tnp_addr_from_ipaddr", family);
		return EINVAL;
	}
	uint8_t b[4];
	memcpy(b, &ipaddr, 4);
	uint32_t h = tnp_get32(b), t;
	if (b[0] == 10) {
		t = ((uint32_t)b[1] & 0x3f) << 24 | ((uint32_t)b[3] & 0xf) << 8 |
		    (((uint32_t)(b[3] >> 4) - 1) & 0x3f);
	} else if (b[0] >= 128 && b[0] <= 191) {
		t = h & 0x7fffffffu;
	} else {
		kern_log(LOG_ERR, "%s:Bad IP ADDR 0x%08x version=%d\n", "iri_tnp_addr_from_ipaddr",
			 ipaddr, -1);
		return EINVAL;
	}
	if (t == 0) {
		kern_log(LOG_ERR, "%s:Bad IP ADDR 0x%08x\n", "iri_tnp_addr_from_ipaddr", ipaddr);
		return EINVAL;
	}
	*tnp = t;
	return 0;
}

int iri_arp_addr_is_interesting_for_tnp(uint32_t ipaddr)
{
	uint8_t b[4];
	memcpy(b, &ipaddr, 4);
	return b[0] >= 128 && b[0] <= 191 && (b[1] & 0x1f) == 0;
}

static bool holds_local(iff_t *iff, const uint8_t *a)
{
	for (ifa_t *x = iff->iff_ifas; x != nullptr; x = x->ifa_next) {
		uint8_t l[4];
		if (in_ifa_local(x, l) == 0 && memcmp(l, a, 4) == 0 && x->ifa_local_nh != nullptr &&
		    x->ifa_local_nh->rnh_type == RNH_LOCAL)
			return true;
	}
	return false;
}

int iri_ipv4_addr_op(ifl_t *ifl, int op, uint32_t ipaddr, uint16_t flags)
{
	uint8_t a[4], net[4] = {}, bcast[4];
	memcpy(a, &ipaddr, 4);
	uint16_t plen;
	if (a[0] == 10) {
		net[0] = 10;
		plen = 8;
	} else if (a[0] >= 128 && a[0] <= 191) {
		net[0] = 128;
		plen = 2;
	} else {
		panic("unknown IRS version");
	}
	uint32_t mask = ~0u << (32 - plen);
	tnp_put32(bcast, tnp_get32(net) | ~mask);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, 2) : nullptr;
	if (iff == nullptr)
		return ENOENT;
	rtb_t *rtb = rt_table_get(2, iff->iff_table_id);
	if (rtb == nullptr) {
		kern_log(LOG_ERR, "No RTB for ifl_index %d \n", (int)ifl->ifl_index);
		return ENOENT;
	}
	if (op == IFREQ_ADD) {
		// The 10-net subnet is there already.
		rtentry_t *r = ip_rtmatch(3, a, ifl->ifl_index, rtb);
		if (r != nullptr && r->rt_plen == 8 && r->rt_nh != nullptr &&
		    r->rt_nh->rnh_type == RNH_RESOLVE)
			return 0;
	} else if (!holds_local(iff, a)) {
		// Only an address this ifl holds is deleted: its own addresses
		// have local routes of type 7, so the family's list is asked
		// rather than the table for a type 9 or 12 route.
		return 0;
	}
	struct in_ifa_args args = {};
	args.ia_dst_len = plen;
	args.ia_dst = net;
	args.ia_local_len = 32;
	args.ia_local = a;
	args.ia_bcast_len = 32;
	args.ia_bcast = bcast;
	args.ia_plen = plen;
	args.ia_flags = (uint16_t)(flags | IFA_F_REPLICA_ONLY);
	ifa_t *out = nullptr;
	int e = iff->iff_procs != nullptr && iff->iff_procs->ifarequest != nullptr
		    ? iff->iff_procs->ifarequest(iff, op, &args, &out)
		    : EOPNOTSUPP;
	if (e != 0) {
		char text[16];
		kern_log(LOG_ERR, "%s.%d iff_ifarequest (%s) addr: %s err %d\n",
			 ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE",
			 ifl->ifl_dev != nullptr ? (int)ifl->ifl_subunit : 0,
			 op == IFREQ_ADD ? "ADD" : "DELETE", inet_ntoa_r(ipaddr, text), e);
	}
	return e;
}

} // extern "C"

SYSINIT(qvt_vc_mixed_mode, SI_SUB_DRIVERS, SI_ORDER_ANY, qvt_vc_mixed_mode_init, nullptr);

SYSCTL_DECL(_hw_re);
// The virtual interface as this code keeps it (set by the chassis daemons
// through qvt_vc_set_virtual_interface_info).
SYSCTL_STRING(_hw_re, OID_AUTO, virt_bme_ifd_name, CTLFLAG_RD, qvt_re_virt_bme_ifd_name,
	      sizeof qvt_re_virt_bme_ifd_name, "");
SYSCTL_UINT(_hw_re, OID_AUTO, virt_bme_ifd_local_unit, CTLFLAG_RD, &vc_local_subunit, 0,
	    "local virtual bme unit");
SYSCTL_UINT(_hw_re, OID_AUTO, virt_bme_ifd_global_unit, CTLFLAG_RD, &vc_global_subunit, 0,
	    "global virtual bme unit");
SYSCTL_PROC(_hw_re, OID_AUTO, vemor_capabilities_update, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_vemor_capabilities_update, "S,vemor_capabilities", "Host capability record");

SYSCTL_NODE(_hw, OID_AUTO, vc, CTLFLAG_RW, nullptr, "Config and operation state of virtual-chassis subsystem");
SYSCTL_NODE(_debug, OID_AUTO, vc, CTLFLAG_RW, nullptr, "Debugging knobs for virtual-chassis subsystem");
SYSCTL_INT(_hw_vc, OID_AUTO, enabled, CTLFLAG_RW, &qvt_vc_enabled, 0, "");
SYSCTL_UINT(_hw_vc, OID_AUTO, member_id, CTLFLAG_RW, &qvt_vc_member_id, 0, "");
SYSCTL_UINT(_hw_vc, OID_AUTO, member_presence_bitmap, CTLFLAG_RD, &qvt_vc_member_presence_bitmap,
	    0, "");
SYSCTL_UINT(_hw_vc, OID_AUTO, member_valid_bitmap, CTLFLAG_RD, &qvt_vc_member_valid_bitmap, 0,
	    "");
SYSCTL_UINT(_hw_vc, OID_AUTO, member_fpc_presence_bitmap, CTLFLAG_RW,
	    &qvt_vc_member_fpc_presence_bitmap, 0, "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, global_fpc_presence_bitmap, CTLFLAG_RD,
	      qvt_vc_global_fpc_presence_bitmap, sizeof qvt_vc_global_fpc_presence_bitmap, "IU",
	      "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, member_modes, CTLFLAG_RD, qvt_vc_member_modes,
	      sizeof qvt_vc_member_modes, "IU", "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, member_models, CTLFLAG_RW, qvt_vc_member_models,
	      sizeof qvt_vc_member_models, "I", "");
SYSCTL_OPAQUE(_hw_vc, OID_AUTO, dev_mode, CTLFLAG_RW, qvt_vc_dev_mode, sizeof qvt_vc_dev_mode,
	      "IU", "");
SYSCTL_INT(_hw_vc, OID_AUTO, chassism_vcp_sync_complete, CTLFLAG_RW,
	   &qvt_vc_chassism_vcp_sync_complete, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, disable_console_redirect, CTLFLAG_RW,
	   &hw_vc_disable_console_redirect, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, mixed_mode, CTLFLAG_RW, &hw_vc_mixed_mode, 0, "");
SYSCTL_INT(_hw_vc, OID_AUTO, xre_nw_modules, CTLFLAG_RW, &qvt_vc_xre_nw_modules, 0, "");
SYSCTL_INT(_debug_vc, OID_AUTO, vcp_trace_level, CTLFLAG_RW, &vc_debug_vcp_trace_level, 0, "");
