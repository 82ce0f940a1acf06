// TNP on Ethernet units: the family of address family 38 (configuration,
// its one address with the local next hop and the neighbour entries that
// come with it), the unit's output counters and tag, and the host routes
// with ARP next hops that bridge routing-engine neighbours to IPv4.

#include "nettnp/tnp.h"
#include "nettnp/tnp_util.h"

#include "dev/qvthost/qvt_product.h"
#include "net/if/if_attach.h"
#include "net/if/if_dl.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/if_arp.h"
#include "netinet/in_local.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {

int sctl_enable_iri_arp, sctl_disable_iri_tnp_arp, sctl_disable_iri_tnp_arp_master = 1;
uint16_t tnp_arp_local_iri_id = 1;
const char *tnp_arp_local_iri_name = "__corvane_private1__";
int iri_arp_addr_is_interesting_for_tnp(uint32_t ipaddr) __attribute__((weak));
int iri_tnp_addr_from_ipaddr(uint32_t ipaddr, int family, uint32_t *tnp) __attribute__((weak));
const char *strerror_k(int error) __attribute__((weak));

const struct iff_procs tnp_procs = {
    nullptr, nullptr, nullptr, nullptr, nullptr, tnp_ifarequest, nullptr,
    nullptr, nullptr, tnp_ifchange, nullptr, nullptr, nullptr,
};

// The local next hop carries its socket address in its own tail.
#define TNP_LOCAL_NH_SIZE 200
static_assert(sizeof(rnh_t) + 8 <= TNP_LOCAL_NH_SIZE);

void tnp_ifl_count_output(ifl_t *ifl, int len)
{
	if (ifl->ifl_stats == nullptr)
		return;
	auto *st = (uint64_t *)ifl->ifl_stats;
	st[1] += (uint64_t)len;
	st[3] += 1;
}

static bool tagged(ifl_t *ifl)
{
	return ifl->ifl_vlan_tag != nullptr &&
	       __builtin_bswap16(ifl->ifl_vlan_tag->vt_outer_tpid) == 0x8100;
}

static struct mbuf *tnp_ether_header_to_ether_vlan_header(ifl_t *ifl, struct mbuf *m)
{
	return ether_header_to_ether_vlan_header(__builtin_bswap16(ifl->ifl_vlan_tag->vt_outer_vid),
						 m);
}

int tnp_vlan_tag(ifl_t *ifl, struct mbuf **mp)
{
	struct wek_props_t *p = tnp_props();
	if (!(tnp_psd_valid() || p->vc_global_tnp || p->tnp_ether_flag) ||
	    ifl->ifl_vlan_tag == nullptr || !tagged(ifl))
		return 0;
	if (__builtin_bswap16(ifl->ifl_vlan_tag->vt_ntags) != 1) {
		m_freem(*mp);
		*mp = nullptr;
		return ENOBUFS;
	}
	if ((*mp = tnp_ether_header_to_ether_vlan_header(ifl, *mp)) == nullptr)
		return ENOBUFS;
	return 0;
}

uint32_t tnp_ether_get_ifd_mtu(ifl_t *ifl)
{
	uint32_t mtu = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	uint32_t less = tagged(ifl) ? 18 : 14;
	return mtu > less ? mtu - less : 0;
}

static int check_request(ifl_t *ifl, const struct tnp_iff_req *r, int op)
{
	uint32_t bad1 = tnp_cap(QVT_CAP_IS_REP0) ? 0xD60006C0u : 0xD60006C4u;
	if (r == nullptr || (r->tr_mtu >= 1 && r->tr_mtu <= 63) ||
	    (r->tr_base.fr_flags & bad1) || (r->tr_base.fr_flags2 & 0x2E81BE01u) ||
	    (op == 1 && (ifl == nullptr || ifl->ifl_index == 0)))
		return EINVAL;
	return 0;
}

static uint32_t effective_mtu(ifl_t *ifl, uint32_t req)
{
	uint32_t dev = tnp_ether_get_ifd_mtu(ifl);
	return req != 0 && req < dev ? req : dev;
}

int tnp_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra)
{
	auto *r = (const struct tnp_iff_req *)msg;
	if (op == 1 || op == 2)
		if (int e = check_request(ifl, r, op))
			return e;
	void *filters = extra != nullptr ? extra : r != nullptr ? r->tr_base.fr_filters : nullptr;
	switch (op) {
	case 1: {
		auto *t = (struct tnp_iff *)malloc(sizeof(struct tnp_iff), M_IFFAMILY,
						   M_NOWAIT | M_ZERO);
		if (t == nullptr)
			return ENOMEM;
		iff_t *f = &t->ti_iff;
		f->iff_procs = &tnp_procs;
		f->iff_ifl = ifl;
		t->ti_mtu = effective_mtu(ifl, r->tr_mtu);
		f->iff_flags = (uint64_t)r->tr_base.fr_flags2 << 32 | r->tr_base.fr_flags;
		f->iff_af = AF_TNP;
		f->iff_table_id = r->tr_base.fr_table_id;
		uint32_t changed;
		int e = iff_copy_filter(f, filters, &changed);
		if (e == 0)
			e = iff_attach(ifl, f);
		if (e != 0) {
			iff_free_filter(f);
			free(t, M_IFFAMILY);
			return e;
		}
		*out = f;
		return 0;
	}
	case 2: {
		uint32_t mtu = effective_mtu(ifl, r->tr_mtu), changed = 0;
		if (int e = iff_copy_filter(iff, filters, &changed))
			return e;
		if (changed != 0 || mtu != tnp_iff_mtu(iff))
			tnp_neighbor_ifrequest(ifl, iff, 2, 63);
		return 0;
	}
	case 3: {
		iff_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

int tnp_ifchange(iff_t *iff, int flags, uint32_t)
{
	ifl_t *ifl = iff->iff_ifl;
	if ((flags & (4 | 8)) && ((flags & 8) || tnp_ether_get_ifd_mtu(ifl) < tnp_iff_mtu(iff)))
		tnp_neighbor_ifrequest(ifl, iff, 2, 63);
	return 0;
}

// The global form of our address on a virtual chassis.
static uint32_t global_form(uint32_t a)
{
	if (tnp_psd_valid())
		return (a & 0x00ff003fu) | ((uint32_t)(sctl_sd_psd_id & 0x1f) << 8) | (62u << 24);
	return (a & 0x00ff1f3fu) | ((tnp_chassis_id & 0x3f) << 24);
}

int tnp_local_address_ok(uint32_t a, iff_t *iff)
{
	if (tnp_is_vc_global_ifl(iff->iff_ifl))
		return tnp_vc_local_addr == 0 || a == tnp_vc_local_addr;
	if (tnp_local_addr == 0)
		return 1;
	if (a != tnp_local_addr)
		return 0;
	if (tnp_vc_local_addr != 0 && tnp_is_vc())
		return global_form(tnp_local_addr) == tnp_vc_local_addr;
	return 1;
}

void tnp_set_local_addr(iff_t *iff, uint32_t a)
{
	if (tnp_is_vc_global_ifl(iff->iff_ifl)) {
		if (tnp_vc_local_addr == 0) {
			tnp_vc_local_addr = a;
			(void)set_vc_server_tnp_address(tnp_addr_chassis_server);
		}
		return;
	}
	if (tnp_local_addr == 0)
		tnp_local_addr = a;
	if (tnp_props()->tnp_local_addr_flag)
		fpc_local_addr = tnp_local_addr + 16;
}

static const char *ifname(iff_t *iff)
{
	ifl_t *l = iff->iff_ifl;
	return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "";
}
static int ifunit_of(iff_t *iff) { return iff->iff_ifl != nullptr ? (int)iff->iff_ifl->ifl_subunit : 0; }

static bool clears_local_on_delete(void)
{
	static const uint8_t t[][2] = {{0x24, 0x2c}, {0x4b, 0x4e}, {0x50, 0x54}, {0x57, 0x57},
				       {0x5b, 0x5b}, {0x5e, 0x5e}, {0x60, 0x60}, {0x64, 0x65},
				       {0x6b, 0x6b}, {0x6d, 0x6d}, {0x70, 0x75}, {0x77, 0x77}};
	return tnp_in_ranges(qvt_product_type, t, sizeof t / sizeof t[0]);
}

static int ifa_add(iff_t *iff, const struct in_ifa_args *a, ifa_t **out)
{
	if (a->ia_local_len != 32 || a->ia_local == nullptr) {
		kern_log(LOG_ERR, "tnp_ifareq: add failed for %s.%d: llen = %d\n", ifname(iff),
			 ifunit_of(iff), a->ia_local_len);
		return EINVAL;
	}
	if (iff->iff_table_id != 0 && iff->iff_table_id != 1 && iff->iff_table_id != 36735) {
		kern_log(LOG_ERR, "tnp_ifareq: add failed for %s.%d: invalid rtb = %d\n",
			 ifname(iff), ifunit_of(iff), iff->iff_table_id);
		return EINVAL;
	}
	uint32_t addr = tnp_get32(a->ia_local);
	if (!tnp_local_address_ok(addr, iff))
		return EINVAL;
	if (iff->iff_ifas != nullptr)
		return EPERM;
	auto *ta = (struct tnp_ifa *)malloc(sizeof(struct tnp_ifa), M_IFADDR, M_NOWAIT | M_ZERO);
	rnh_t *nh = rnh_alloc(TNP_LOCAL_NH_SIZE);
	if (ta == nullptr || nh == nullptr) {
		free(ta, M_IFADDR);
		if (nh != nullptr)
			rnh_free(nh);
		return ENOMEM;
	}
	ta->ta_ifa.ifa_flags = (uint16_t)(a->ia_flags & 0x4D03);
	ta->ta_ifa.ifa_iff = iff;
	ta->ta_ifa.ifa_plen = 32;
	ta->ta_addr = addr;
	uint8_t *sa = (uint8_t *)nh + TNP_LOCAL_NH_SIZE - 8;
	sa[0] = 8;
	sa[1] = AF_TNP;
	memcpy(sa + 4, a->ia_local, 4);
	nh->rnh_type = RNH_LOCAL;
	nh->rnh_table_id = iff->iff_table_id;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_addr = (struct sockaddr *)sa;
	nh->rnh_iff = iff;
	nh->rnh_af = AF_TNP;
	ta->ta_ifa.ifa_local_nh = nh;
	iff->iff_ifas = &ta->ta_ifa;
	iff->iff_primary_ifa = &ta->ta_ifa;
	(void)rnh_attach(nh);
	tnp_set_local_addr(iff, addr);
	tnp_neighbor_ifrequest(iff->iff_ifl, iff, 1, 63);
	struct wek_props_t *p = tnp_props();
	if (p->ip_control_plane && tnp_addr_chassis_server != 0 && p->control_plane_hook)
		p->control_plane_hook((int)(uintptr_t)iff->iff_ifl, 1,
				      (int)tnp_addr_node(tnp_addr_chassis_server));
	ifa_attached(&ta->ta_ifa);
	if (out != nullptr)
		*out = &ta->ta_ifa;
	return 0;
}

static int ifa_delete(iff_t *iff, const struct in_ifa_args *a)
{
	auto *ta = (struct tnp_ifa *)iff->iff_ifas;
	if (a->ia_local_len != 32 || a->ia_local == nullptr || ta == nullptr) {
		kern_log(LOG_ERR, "tnp_ifareq: delete failed for %s.%d: llen = 0x%x\n", ifname(iff),
			 ifunit_of(iff), a->ia_local_len);
		return ENOENT;
	}
	uint32_t addr = tnp_get32(a->ia_local);
	if (addr != ta->ta_addr) {
		kern_log(LOG_ERR, "tnp_ifareq: delete failed for %s.%d: addr = %d\n", ifname(iff),
			 ifunit_of(iff), (int)addr);
		return ENOENT;
	}
	tnp_neighbor_ifrequest(iff->iff_ifl, iff, 3, 63);
	ifa_detaching(&ta->ta_ifa);
	iff->iff_ifas = nullptr;
	iff->iff_primary_ifa = nullptr;
	if (clears_local_on_delete())
		tnp_local_addr = 0;
	if (tnp_is_vc_global_ifl(iff->iff_ifl))
		tnp_vc_local_addr = 0;
	rnh_detach(ta->ta_ifa.ifa_local_nh);
	free(ta, M_IFADDR);
	return 0;
}

int tnp_ifarequest(iff_t *iff, int op, void *args, ifa_t **out)
{
	auto *a = (const struct in_ifa_args *)args;
	if (a->ia_resvd16 != 0 || a->ia_resvd32 != 0)
		return EINVAL;
	auto *ta = (struct tnp_ifa *)iff->iff_ifas;
	switch (op) {
	case 1:
		return ifa_add(iff, a, out);
	case 2:
		tnp_neighbor_ifrequest(iff->iff_ifl, iff, 2, 63);
		if (out != nullptr)
			*out = iff->iff_ifas;
		return 0;
	case 3:
		return ifa_delete(iff, a);
	case 4:
		if (ta != nullptr && a->ia_local_len == 32 && a->ia_local != nullptr &&
		    tnp_get32(a->ia_local) == ta->ta_addr) {
			*out = &ta->ta_ifa;
			return 0;
		}
		*out = nullptr;
		return ENOENT;
	case 5:
		if (ta != nullptr && a->ia_local_len == 0) {
			*out = &ta->ta_ifa;
			return 0;
		}
		*out = nullptr;
		return ENOENT;
	default:
		return EOPNOTSUPP;
	}
}

// Internal ARP routes.

int tnp_arp_addr_interesting(uint32_t addr, uint32_t out[2], iff_t *, ifl_t *ifl)
{
	struct wek_props_t *p = tnp_props();
	uint32_t node = tnp_addr_node(addr), c = tnp_addr_chassis(addr), psd = tnp_addr_psd(addr);
	bool yes;
	if (p->tnp_arp_mc)
		yes = psd == 0;
	else if (node == 4 || node == 5)
		yes = true;
	else if (node == 1)
		yes = sctl_disable_iri_tnp_arp_master == 0 ||
		      ((c == 62 || c == 31) && psd >= 1 && psd <= 30);
	else
		yes = false;
	if (!yes || addr == TNP_BCAST || (p->vc_global_tnp && tnp_is_vc_global_ifl(ifl)))
		return 0;
	out[0] = out[1] = 0;
	if (iri_ipaddr_from_tnp != nullptr) {
		// The mapping gives both forms in network order.
		uint8_t b[8];
		if (iri_ipaddr_from_tnp(addr, 2, b) != 1)
			return 0;
		out[0] = tnp_get32(b);
		out[1] = tnp_get32(b + 4);
		return 1;
	}
	// Without the internal routing instance only the 128-net form is known.
	out[1] = addr | 0x80000000u;
	return 1;
}

static bool arp_gated(void)
{
	if (tnp_psd_valid() && sctl_disable_iri_tnp_arp == 0)
		return false;
	return sctl_enable_iri_arp || sctl_disable_iri_tnp_arp;
}

static rtb_t *family_table(iff_t *inet)
{
	return (rtb_t *)ift_lookup(&rt_table_list[2], inet->iff_table_id);
}

// A link-level gateway in the kernel's sockaddr_dl layout, as ARP reads it.
static void lladdr(struct sockaddr_dl *g, const uint8_t *mac)
{
	memset(g, 0, sizeof(*g));
	g->sdl_len = SDL_HDR_LEN + 6;
	g->sdl_family = 18;
	g->sdl_type = IFT_ETHER;
	g->sdl_alen = 6;
	memcpy(g->sdl_data, mac, 6);
}

static int host_request(int op, rtb_t *rtb, const uint8_t key[4], ifl_t *ifl, const uint8_t *mac)
{
	struct sockaddr_dl g;
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = key;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = ifl->ifl_index;
	rq.rq_nh_type = RNH_UNICAST;
	if (mac != nullptr) {
		lladdr(&g, mac);
		rq.rq_gw = (const uint8_t *)&g;
	}
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb, op, &rq, &out};
	return arp_rtrequest(op, &ir);
}

// The host route of the address, by exact match.
static rtentry_t *tnp_arp_rt_match(const uint8_t key[4], ifl_t *ifl, rtb_t *rtb)
{
	return ip_rtfind(key, 0xc9, ifl->ifl_index, 0, 0, rtb);
}

static void update_form(uint32_t ip, const uint8_t *mac, ifl_t *ifl, iff_t *inet, rtb_t *rtb)
{
	uint8_t key[4];
	tnp_put32(key, ip);
	rtentry_t *rt = tnp_arp_rt_match(key, ifl, rtb);
	if (rt == nullptr) {
		if (sctl_disable_iri_tnp_arp == 0 && ifl->ifl_index > 5)
			(void)host_request(1, rtb, key, ifl, mac);
		return;
	}
	rnh_t *nh = rt->rt_nh;
	if (nh == nullptr) {
		kern_log(LOG_ERR, "%s: Error: Found no next hop against route entry for %d.%d.%d.%d in %d\n",
			 "tnp_arp_rt_update", key[0], key[1], key[2], key[3], inet->iff_table_id);
		return;
	}
	if ((rt->rt_type == 9 || rt->rt_type == 12) && nh->rnh_type == RNH_UNICAST) {
		if (nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl != ifl)
			panic("%s: Error : Ifls do not match : %p : %p \n", "tnp_arp_rt_update",
			      (void *)(nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr),
			      (void *)ifl);
		auto *lp = (const struct iff_link_procs *)inet->iff_procs;
		if (lp->setrewrite != nullptr)
			(void)lp->setrewrite(inet, nh, mac, ifl->ifl_dev, nullptr);
		return;
	}
	if (nh->rnh_type == RNH_LOCAL)
		return;
	rtentry_t *ort = nullptr;
	rnh_t *onh = nullptr;
	if (int e = arp_rtclone(nullptr, inet, nullptr, key, 0, mac, nullptr, nullptr, 0, 1, 0, 9,
				&ort, &onh))
		kern_log(LOG_ERR, "%s: Failed to add unicast nh for %d.%d.%d.%d in %d Error = %d\n",
			 "tnp_arp_rt_update", key[0], key[1], key[2], key[3], inet->iff_table_id, e);
}

void tnp_arp_rt_update(uint32_t addr, const uint8_t *mac, ifl_t *ifl)
{
	if (arp_gated())
		return;
	if (mac == nullptr || ifl == nullptr)
		panic("%s: Invalid arguments\n", "tnp_arp_rt_update");
	iff_t *inet = iff_find(ifl, 2);
	uint32_t ip[2];
	if (inet == nullptr || !tnp_arp_addr_interesting(addr, ip, inet, ifl))
		return;
	rtb_t *rtb = family_table(inet);
	if (rtb == nullptr)
		return;
	uint32_t node = tnp_addr_node(addr);
	for (int i = 0; i < 2; i++)
		if (ip[i] != 0 && (i == 1 || node == 4 || node == 5))
			update_form(ip[i], mac, ifl, inet, rtb);
}

void tnp_arp_rt_delete(uint32_t addr, ifl_t *ifl)
{
	if (arp_gated())
		return;
	if (ifl == nullptr)
		panic("%s: Invalid arguments\n", "tnp_arp_rt_delete");
	iff_t *inet = iff_find(ifl, 2);
	uint32_t ip[2];
	if (inet == nullptr || !tnp_arp_addr_interesting(addr, ip, inet, ifl))
		return;
	rtb_t *rtb = family_table(inet);
	if (rtb == nullptr)
		return;
	uint32_t node = tnp_addr_node(addr);
	for (int i = 0; i < 2; i++) {
		if (ip[i] == 0 || (i == 0 && node != 4 && node != 5))
			continue;
		uint8_t key[4];
		tnp_put32(key, ip[i]);
		if (tnp_arp_rt_match(key, ifl, rtb) == nullptr)
			continue;
		int e = host_request(3, rtb, key, ifl, nullptr);
		if (e == EADDRNOTAVAIL)
			kern_log(LOG_DEBUG, "%s: Could not find route entry for %d.%d.%d.%d in %s\n",
				 "tnp_arp_rt_delete", key[0], key[1], key[2], key[3],
				 tnp_arp_local_iri_name);
		else if (e != 0)
			kern_log(LOG_ERR, "%s: Could not delete nh route entry for %d.%d.%d.%d in %s: %s\n",
				 "tnp_arp_rt_delete", key[0], key[1], key[2], key[3],
				 tnp_arp_local_iri_name, strerror_k != nullptr ? strerror_k(e) : "error");
	}
}

void tnp_arp_set_local_iri_table_id(int id)
{
	switch (id) {
	case 1:
		tnp_arp_local_iri_name = "__corvane_private1__";
		break;
	case 2:
		tnp_arp_local_iri_name = "__corvane_private2__";
		break;
	case 36735:
		tnp_arp_local_iri_name = "__corvane_private3__";
		break;
	default:
		panic("Unkwown local IRI id %d\n", id);
	}
	tnp_arp_local_iri_id = (uint16_t)id;
}

int tnp_global_iri_rt_update(void *rtb, int op, uint32_t ifl_index, uint32_t ipaddr, int plen,
			     const void *lladdr_p)
{
	auto *t = (rtb_t *)rtb;
	if (!tnp_props()->vc_global_tnp || t == nullptr || t->rtb_af != 2 || plen != 32)
		return 0;
	if (op == 1 && lladdr_p == nullptr)
		return EDESTADDRREQ;
	ifl_t *ifl = tnp_ifl_by_index(ifl_index);
	iff_t *tf = ifl != nullptr ? iff_find(ifl, AF_TNP) : nullptr;
	if (ifl == nullptr || iff_find(ifl, 2) == nullptr || tf == nullptr)
		return EINVAL;
	if (iri_arp_addr_is_interesting_for_tnp == nullptr ||
	    !iri_arp_addr_is_interesting_for_tnp(ipaddr) || iri_tnp_addr_from_ipaddr == nullptr)
		return 0;
	uint32_t tnp;
	if (int e = iri_tnp_addr_from_ipaddr(ipaddr, 2, &tnp))
		return e;
	if (tnp_addr_is_ours(tnp) || tnp_addr_chassis(tnp) == 0)
		return 0;
	struct tnp_neighbor *nb = tnp_neighbor_lookup(tnp, ifl);
	const char *dn = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
	if (op == 3) {
		if (nb == nullptr) {
			kern_log(LOG_DEBUG, "%s: Trying to delete entry but non-existing tnp_entry 0x%08x ip = 0x%08x\n",
				 "tnp_global_iri_rt_update", tnp, ipaddr);
			return 0;
		}
		tnp_neighbor_delete(nb);
		kern_log(LOG_DEBUG, "%s: Deleted neighbor 0x%08x over ifl %s.%d\n",
			 "tnp_global_iri_rt_update", tnp, dn, (int)ifl->ifl_subunit);
		return 0;
	}
	auto *ll = (const uint8_t *)lladdr_p;
	if (ll[1] != 18 || ll[4] != 6)
		return EADDRNOTAVAIL;
	if (ll[0] < 18 || ll[6] != 6)
		return EINVAL;
	if (nb != nullptr) {
		kern_log(LOG_DEBUG, "%s: Trying to add entry for existing tnp_entry 0x%08x ip = 0x%08x, nb=%p\n",
			 "tnp_global_iri_rt_update", tnp, ipaddr, (void *)nb);
		return 0;
	}
	struct tnp_nbr_rec rec = {};
	tnp_put16((uint8_t *)&rec.nr_mtu, (uint16_t)tnp_iff_mtu(tf));
	rec.nr_addr = tnp;
	if (tnp_neighbor_add(&rec, 3, ll + 8 + ll[5], 0, ifl, 0) == nullptr)
		return EINVAL;
	kern_log(LOG_DEBUG, "%s: Successfully added neighbor 0x%08x over ifl %s.%d\n",
		 "tnp_global_iri_rt_update", tnp, dn, (int)ifl->ifl_subunit);
	return 0;
}

} // extern "C"

SYSCTL_DECL(_debug);
SYSCTL_INT(_debug, OID_AUTO, enable_iri_arp, CTLFLAG_RW, &sctl_enable_iri_arp, 0,
	   "Enable ARP on IRI");
SYSCTL_INT(_debug, OID_AUTO, disable_iri_tnp_arp, CTLFLAG_RW, &sctl_disable_iri_tnp_arp, 0,
	   "Enable TNP Upcall ARP on IRI");
SYSCTL_INT(_debug, OID_AUTO, disable_iri_tnp_arp_master, CTLFLAG_RW,
	   &sctl_disable_iri_tnp_arp_master, 0, "Disable TNP Upcall ARP on IRI for Master addresses");
