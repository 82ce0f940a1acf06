// Aggregated Ethernet: aggregate extensions and member links, the
// aggregate's MAC address and 802 filter copied onto members, the bundle
// tree with its per-listener bit vectors, the link-up test that combines a
// member's flags with LACP, and the active link of redundant bundles.

#include "dev/qvthost/qvthost.h"
#include "net/link/if_agg.h"
#include "net/link/if_ether.h"
#include "net/link/if_i802.h"
#include "net/if/if_stack.h"
#include "net/nexthop/mnh.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "nettnp/tnp_chassis.h"
#include "sys/bit_vector.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_IFDEVICE);

uint64_t agg_max_bandwidth = 159232000000ull;
uint32_t ae_max_links = 8;

// --- aggregates and members ----------------------------------------------------------

int agg_ext_attach(ifd_t *ae, uint16_t mode, uint16_t rate, uint16_t admin_key)
{
	if (ae->ifd_agg_ext != nullptr)
		return EEXIST;
	auto *x = (struct agg_ext *)malloc(sizeof(struct agg_ext), M_IFDEVICE, M_NOWAIT | M_ZERO);
	if (x == nullptr)
		return ENOMEM;
	x->ae_ifd = ae;
	x->ae_mode = mode;
	x->ae_rate = rate;
	x->ae_admin_key = admin_key;
	for (auto &p : x->ae_ports)
		p.ap_agg = x;
	ae->ifd_agg_ext = x;
	return 0;
}

void agg_ext_detach(ifd_t *ae)
{
	struct agg_ext *x = ae->ifd_agg_ext;
	if (x == nullptr)
		return;
	for (auto &p : x->ae_ports)
		if (p.ap_ifd != nullptr)
			agg_member_leave(p.ap_ifd);
	ae->ifd_agg_ext = nullptr;
	free(x, M_IFDEVICE);
}

// A member came or went: every unit of the aggregate tells its next hops,
// and its multirt next hops are rebuilt make-before-break.
static void agg_report_members(ifd_t *ae)
{
	for (ifl_t *ifl = ifl_findnext(ae, nullptr); ifl != nullptr; ifl = ifl_findnext(ae, ifl))
		mnh_report_membership_change(ifl, mnh_ifl_list(ifl, 0), 1, 0);
}

int agg_member_join(ifd_t *ae, ifd_t *member, uint8_t link, uint16_t port_pri)
{
	struct agg_ext *x = ae->ifd_agg_ext;
	if (x == nullptr || link >= agg_max_links || link >= AGG_PORTS_MAX)
		return EINVAL;
	if (member->ifd_agg_parent != nullptr || x->ae_ports[link].ap_ifd != nullptr)
		return EBUSY;
	struct agg_port *p = &x->ae_ports[link];
	*p = {};
	p->ap_agg = x;
	p->ap_ifd = member;
	p->ap_admin_key = x->ae_admin_key;
	p->ap_cfg_port = (uint32_t)(link + 1) | (uint32_t)port_pri << 16;
	// The member must take frames to the slow-protocol group address.
	if (int error = ether_enableoam(member, 1)) {
		*p = {};
		p->ap_agg = x;
		return error;
	}
	member->ifd_agg_parent = ae;
	member->ifd_agg_link = link;
	lacp_init(p);
	if (lacp_in_userspace) {
		strlcpy(p->ap_name, member->ifd_name, sizeof(p->ap_name));
		lacp_state_init_userspace(p);
	} else {
		lacp_state_init(member->ifd_name, x, p);
	}
	agg_report_members(ae);
	return 0;
}

void agg_member_leave(ifd_t *member)
{
	struct agg_port *p = agg_port_of(member);
	if (p == nullptr)
		return;
	lacp_cleanup(p);
	(void)ether_enableoam(member, 0);
	if (p->ap_selected == LACP_SELECTED && p->ap_agg->ae_selected > 0)
		p->ap_agg->ae_selected--;
	struct agg_ext *x = p->ap_agg;
	*p = {};
	p->ap_agg = x;
	member->ifd_agg_parent = nullptr;
	member->ifd_agg_link = 0;
	member->ifd_lacp_up = 0;
	agg_report_members(x->ae_ifd);
}

struct agg_port *agg_port_of(ifd_t *member)
{
	ifd_t *ae = member != nullptr ? member->ifd_agg_parent : nullptr;
	if (ae == nullptr || ae->ifd_agg_ext == nullptr || member->ifd_agg_link >= AGG_PORTS_MAX)
		return nullptr;
	return &ae->ifd_agg_ext->ae_ports[member->ifd_agg_link];
}

// --- the aggregate's address and filter on a member ------------------------------------

namespace {

struct i802_filter *member_filter(ifd_t *member, ifl_t *ifl)
{
	auto *f = (struct i802_filter *)(ifl != nullptr ? ifd_i802_filter_list(member, ifl)
							: nullptr);
	return f != nullptr ? f : (struct i802_filter *)member->ifd_i802_filter;
}

} // namespace

int ae_cifd_add_mac(ifd_t *member, ifl_t *ifl, int plen, const uint8_t *addr)
{
	struct i802_filter *f = member_filter(member, ifl);
	if (f == nullptr)
		return EINVAL;
	int program = 0;
	struct i802_entry *e = nullptr;
	int error = i802_filter_add(f, plen, addr, 0, M_NOWAIT, &program, &e, nullptr);
	// A new entry holds this one reference and no exclusive flag; an entry
	// that held only exclusive flags is already in the hardware.
	bool created = e != nullptr && e->ie_refcnt == 1 && (e->ie_flags & I802E_EXCL) == 0;
	if (error == 0 && created && member->ifd_procs.mfilter != nullptr) {
		struct agg_mfilter_req r = {};
		r.mr_op = 1;
		r.mr_index = -1;
		r.mr_plen = (uint8_t)plen;
		r.mr_addr = addr;
		r.mr_substruct = e;
		r.mr_ifl = ifl;
		error = member->ifd_procs.mfilter(member, &r, addr);
		if (error != 0)
			ae_cifd_delete_mac(member, ifl, plen, addr);
	}
	if (error != 0) {
		char mac[18];
		snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2],
			 addr[3], addr[4], addr[5]);
		kern_log(LOG_WARNING, "ae_cifd_add_mac: %s: err=%d, plen=%d, macaddr=%s\n",
			 member->ifd_name, error, plen, mac);
	}
	return error;
}

void ae_cifd_delete_mac(ifd_t *member, ifl_t *ifl, int plen, const uint8_t *addr)
{
	struct i802_filter *f = member_filter(member, ifl);
	if (f == nullptr)
		return;
	int program = 0, hw = -1;
	void *sub = nullptr;
	if (i802_filter_remove(f, plen, addr, 0, &program, &hw, &sub) != 0)
		return;
	if ((program || hw >= 0) && member->ifd_procs.mfilter != nullptr) {
		struct agg_mfilter_req r = {};
		r.mr_op = 3;
		r.mr_index = (int16_t)hw;
		r.mr_plen = (uint8_t)plen;
		r.mr_addr = addr;
		r.mr_substruct = sub;
		r.mr_ifl = ifl;
		member->ifd_procs.mfilter(member, &r, addr);
	}
}

namespace {

bool copied_entry(const struct i802_entry *e)
{
	return !(e->ie_flags & (I802E_BROADCAST | I802E_SA | I802E_DEVADDR));
}

} // namespace

int ae_cifd_filters(ifd_t *ae, ifd_t *member, ifl_t *ifl, int op)
{
	auto *f = (struct i802_filter *)ae->ifd_i802_filter;
	if (f == nullptr)
		return 0;
	for (struct i802_entry *e = f->if_root; e != nullptr; e = e->ie_next) {
		if (!copied_entry(e))
			continue;
		if (op == 3) {
			ae_cifd_delete_mac(member, ifl, e->ie_plen, e->ie_addr);
			continue;
		}
		if (op != 1)
			continue;
		int error = ae_cifd_add_mac(member, ifl, e->ie_plen, e->ie_addr);
		if (error == 0)
			continue;
		for (struct i802_entry *u = f->if_root; u != e; u = u->ie_next)
			if (copied_entry(u))
				ae_cifd_delete_mac(member, ifl, u->ie_plen, u->ie_addr);
		return error;
	}
	return 0;
}

int ae_update_cifd_macaddr(ifd_t *ae, ifd_t *member)
{
	if (member->ifd_procs.ifdconfig == nullptr)
		return 0;
	struct ether_lladdr_rec rec = {};
	rec.la_len = 18;
	rec.la_family = 18;
	rec.la_type = 6;
	rec.la_alen = ETHER_ADDR_LEN;
	memcpy(rec.la_addr, ((const struct ether_lladdr_rec *)ae->ifd_lladdr_recs[0])->la_addr,
	       ETHER_ADDR_LEN);
	// The device configuration request: media, address record, the
	// configuration word, the reserved pointer and the settable flags.
	struct {
		const void *media;
		const uint8_t *sdl;
		uint32_t cfg_word;
		uint8_t pad0[8];
		void *reserved;
		uint32_t flags;
		uint32_t snmp;
		uint8_t pad1[28];
	} req = {};
	static_assert(sizeof(void *) != 4 || sizeof(req) == 60);
	req.sdl = (const uint8_t *)&rec;
	req.cfg_word = member->ifd_cfg_word;
	uint32_t mask = IS_REPLICATED() ? 0xe683af0fu : 0xe680af06u;
	req.flags = member->ifd_flags & mask;
	return member->ifd_procs.ifdconfig(member, 2, &req);
}

// --- link state -------------------------------------------------------------------------

int ae_check_if_link_up(ifd_t *member)
{
	if (member == nullptr) {
		kern_log(LOG_ERR, "%s: cifd NULL!!\n", "ae_check_if_link_up");
		return 0;
	}
	ifd_t *ae = member->ifd_agg_parent;
	if (ae == nullptr || ae->ifd_agg_ext == nullptr) {
		kern_log(LOG_ERR, "%s: pifd NULL!!\n", "ae_check_if_link_up");
		return 0;
	}
	bool flags_up = (member->ifd_flags & 0xb) == 0;
	if (ae->ifd_agg_ext->ae_mode == LACP_MODE_DISABLED)
		return flags_up;
	struct agg_port *p = agg_port_of(member);
	return p != nullptr && p->ap_ifd != nullptr && flags_up &&
	       p->ap_mux_state == LACP_MUX_COLL_DIST;
}

int reth_get_fpc(ifd_t *ifd)
{
	char buf[IFD_NAMELEN];
	int n = 0;
	int i = 3;
	for (; i < 59 && ifd->ifd_name[i] != 0 && ifd->ifd_name[i] != '/'; i++)
		buf[n++] = ifd->ifd_name[i];
	if (i == 59)
		kern_log(LOG_ERR, "Something wrong with the fpc number in theinterface name %s\n",
			 ifd->ifd_name);
	buf[n] = 0;
	int v = 0;
	for (int k = 0; k < n && buf[k] >= '0' && buf[k] <= '9'; k++)
		v = v * 10 + (buf[k] - '0');
	return v;
}

int reth_update_child_link_active_state(ifd_t *member)
{
	static const char fn[] = "reth_update_child_link_active_state";
	if (member == nullptr) {
		kern_log(LOG_ERR, "%s: ifd NULL\n", fn);
		return -1;
	}
	ifd_t *ae = member->ifd_agg_parent;
	if (ae == nullptr || ae->ifd_agg_ext == nullptr) {
		kern_log(LOG_ERR, "%s: ifd %s is not part of aggr ifd\n", fn, member->ifd_name);
		return -1;
	}
	struct agg_ext *x = ae->ifd_agg_ext;
	if (!x->ae_reth)
		return 0;
	if (member->ifd_agg_link >= 32 || member->ifd_agg_link >= AGG_PORTS_MAX) {
		kern_log(LOG_ERR, "%s: ifd %s has illegal child ifd index#=%d\n", fn, member->ifd_name,
			 member->ifd_agg_link);
		return -1;
	}
	struct agg_port *p = &x->ae_ports[member->ifd_agg_link];
	if (p->ap_ifd == nullptr) {
		kern_log(LOG_ERR, "%s: Error!!, aec_ifd not set!!, ifd %s, aggifd %s\n", fn,
			 member->ifd_name, ae->ifd_name);
		return -1;
	}
	int chassis = nmchassis_global_fpc_slot_to_chassis_id(reth_get_fpc(member));
	if (chassis >= 3 || chassis < 0) {
		kern_log(LOG_ERR, " Wrong chassis %d for interface %s\n", chassis, member->ifd_name);
		return -1;
	}
	bool active = false;
	switch (x->ae_reth_state) {
	case 0:
		break;
	case 1:
	case 2:
		active = chassis == x->ae_reth_state && ae_check_if_link_up(member);
		break;
	default:
		kern_log(LOG_ERR, "%s: %s reth_state is unknown (%d)\n", fn, ae->ifd_name,
			 x->ae_reth_state);
	}
	unsigned old = p->ap_active >> 7;
	p->ap_active = (uint8_t)((p->ap_active & 0x7f) | (active ? 0x80 : 0));
	kern_log(LOG_DEBUG, "---8023ad--%s-:ifd=%s pidf=%s chassis_id=%u aec_active: %u -> %u\n", fn,
		 member->ifd_name, ae->ifd_name, (unsigned)chassis, old, active ? 1u : 0u);
	return 0;
}

// --- the bundle name of a container family -----------------------------------------------

namespace {
bool bundle_family(int af)
{
	return af == 45 || af == 46 || af == 52 || af == 59 || af == 62 || af == 72;
}
} // namespace

const char *agg_get_bundle_name_iff(iff_t *iff, uint8_t *byte)
{
	// The family number says what the record holds: 62 and 72 are the
	// containers of devices that are not aggregates in the device sense.
	if (iff == nullptr || !bundle_family(iff->iff_af) || iff->iff_ext == nullptr)
		return nullptr;
	auto *ext = (const struct agg_family_ext *)iff->iff_ext;
	// A record never filled names no bundle; an unterminated one is not trusted.
	size_t n = strnlen(ext->afe_bundle, sizeof ext->afe_bundle);
	if (n == 0 || n == sizeof ext->afe_bundle)
		return nullptr;
	if (byte != nullptr)
		*byte = ext->afe_byte;
	return ext->afe_bundle;
}

const char *agg_get_bundle_name(ifl_t *ifl, uint8_t *byte)
{
	if (ifl == nullptr)
		return nullptr;
	for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
		if (bundle_family(f->iff_af))
			if (const char *name = agg_get_bundle_name_iff(f, byte))
				return name;
	return nullptr;
}

// --- the bundle tree ----------------------------------------------------------------------

static struct patricia_root agg_ptree_root;
static int agg_ptree_initialized;

namespace {

uint16_t key_len(const char *name)
{
	size_t n = strnlen(name, AGG_BNAME_MAX + 1);
	return (uint16_t)(n < AGG_BNAME_MAX ? n + 1 : AGG_BNAME_MAX);
}

bool name_fits(const char *name) { return strnlen(name, AGG_BNAME_MAX + 1) <= AGG_BNAME_MAX; }

struct agg_blink *find_link(struct agg_bnode *b, uint32_t id)
{
	uint32_t n = agg_max_links < AGG_PORTS_MAX ? agg_max_links : AGG_PORTS_MAX;
	for (uint32_t i = 0; i < n; i++)
		if (b->bn_links[i].bl_id == id)
			return &b->bn_links[i];
	return nullptr;
}

u_int listeners() { return max_peer_listeners > 0 ? (u_int)max_peer_listeners : 0; }

} // namespace

void agg_ptree_init_root(void)
{
	if (agg_ptree_initialized)
		return;
	patricia_root_init(&agg_ptree_root, 0, 0, 0);
	agg_ptree_initialized = 1;
}

struct agg_bnode *agg_get_bnode_from_name(const char *name)
{
	if (!agg_ptree_initialized || name == nullptr || !name_fits(name))
		return nullptr;
	char key[AGG_BNAME_MAX] = {};
	memcpy(key, name, strnlen(name, AGG_BNAME_MAX));
	return (struct agg_bnode *)patricia_get(&agg_ptree_root, key_len(name), key);
}

struct agg_bnode *agg_ptree_create_bnode(const char *name)
{
	if (!name_fits(name))
		return nullptr;
	auto *b = (struct agg_bnode *)malloc(sizeof(struct agg_bnode), M_IFFAMILY,
					     M_NOWAIT | M_ZERO);
	if (b == nullptr)
		return nullptr;
	memcpy(b->bn_name, name, strnlen(name, AGG_BNAME_MAX));
	b->bn_listeners = bit_vector_init(listeners());
	patricia_node_init_length(&b->bn_node, key_len(name));
	if (!patricia_add(&agg_ptree_root, &b->bn_node))
		panic("Insert agg_new_bnode failed %s:%d", name, key_len(name));
	return b;
}

void agg_ptree_destroy_bnode(const char *name)
{
	struct agg_bnode *b = agg_get_bnode_from_name(name);
	if (b == nullptr)
		return;
	if (!patricia_delete(&agg_ptree_root, &b->bn_node))
		panic("agg_ptree_bundle");
	for (auto &l : b->bn_links)
		bit_vector_free(l.bl_listeners);
	bit_vector_free(b->bn_listeners);
	free(b, M_IFFAMILY);
}

int agg_ptree_bundle(const char *name, int op)
{
	switch (op) {
	case 1:
		if (agg_get_bnode_from_name(name) != nullptr)
			return 1;
		return agg_ptree_create_bnode(name) != nullptr;
	case 3:
		agg_ptree_destroy_bnode(name);
		return 1;
	}
	panic("agg_ptree_bundle");
}

int agg_ptree_link(const char *name, uint32_t link_id, int op)
{
	struct agg_bnode *b = agg_get_bnode_from_name(name);
	switch (op) {
	case 1: {
		if (b == nullptr)
			return 0;
		if (find_link(b, link_id) != nullptr)
			return 1;
		struct agg_blink *l = find_link(b, 0);
		if (l == nullptr || link_id == 0)
			return 0;
		l->bl_id = link_id;
		l->bl_bundled = 0;
		l->bl_listeners = bit_vector_init(listeners());
		return 1;
	}
	case 3: {
		struct agg_blink *l = b != nullptr && link_id != 0 ? find_link(b, link_id) : nullptr;
		if (l != nullptr) {
			bit_vector_free(l->bl_listeners);
			*l = {};
		}
		return 1;
	}
	}
	panic("agg_ptree_link");
}

int agg_ptree_handle_link(const char *name, uint32_t link_id, int op)
{
	switch (op) {
	case 1:
		agg_ptree_init_root();
		if (!agg_ptree_bundle(name, 1))
			return 0;
		return agg_ptree_link(name, link_id, 1);
	case 3:
		return agg_ptree_link(name, link_id, 3);
	}
	panic("agg_ptree_handle_link");
}

void agg_ptree_mark_link_bundled(uint32_t link_id, const char *name, uint32_t value)
{
	struct agg_bnode *b = agg_get_bnode_from_name(name);
	struct agg_blink *l = b != nullptr && link_id != 0 ? find_link(b, link_id) : nullptr;
	if (l != nullptr)
		l->bl_bundled = value;
}

void agg_ptree_adjust_state(int listener)
{
	if (!agg_ptree_initialized || listener < 0)
		return;
	for (struct patnode *n = patricia_find_next(&agg_ptree_root, nullptr); n != nullptr;
	     n = patricia_find_next(&agg_ptree_root, n)) {
		auto *b = (struct agg_bnode *)n;
		bit_vector_reset(&b->bn_listeners, (u_int)listener);
		for (auto &l : b->bn_links)
			if (l.bl_id != 0)
				bit_vector_reset(&l.bl_listeners, (u_int)listener);
	}
}

void agg_ptree_reset(void)
{
	if (!agg_ptree_initialized)
		return;
	while (struct patnode *n = patricia_find_next(&agg_ptree_root, nullptr))
		agg_ptree_destroy_bnode(((struct agg_bnode *)n)->bn_name);
	agg_ptree_initialized = 0;
}

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, agg, CTLFLAG_RW, nullptr, "Aggregated links");
SYSCTL_UINT(_net_link_agg, OID_AUTO, agg_max_links, CTLFLAG_RD, &agg_max_links, 0,
	    "Maximum links in an aggregate bundle");
SYSCTL_OPAQUE(_net_link_agg, OID_AUTO, agg_max_bandwidth, CTLFLAG_RD, &agg_max_bandwidth,
	      sizeof(agg_max_bandwidth), "QU", "Maximum bandwidth in an aggregate bundle");
SYSCTL_UINT(_net_link_agg, OID_AUTO, ae_max_links, CTLFLAG_RD, &ae_max_links, 0,
	    "Maximum links in ethernet aggregate bundle");
