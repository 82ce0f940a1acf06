// TNP neighbour tables: the active and backup tables of 160 entries, the
// per-version counts, lookups, creation, refresh from hellos, deletion,
// expiry with backup promotion, the per-interface timer slots, the
// routing-engine presence bitmaps, hop-count rules and the sysctl views.

#include "nettnp/tnp.h"
#include "nettnp/tnp_util.h"

#include "dev/qvthost/qvt_product.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/timetc.h"

typedef void (*tnp_nbr_tbl_change_fn)(void *arg, int op, const uint8_t *mac, uint32_t addr,
				      int ifd_index);
EVENTHANDLER_DECLARE(tnp_nbr_tbl_change, tnp_nbr_tbl_change_fn);

extern "C" {

struct tnp_neighbor tnp_neighbor_table[TNP_MAX_NEIGHBORS];
struct tnp_neighbor tnp_backup_neighbor_table[TNP_MAX_NEIGHBORS];
int tnp_neighbor_max = TNP_MAX_NEIGHBORS;
uint64_t tnp_neighbor_count[4];
ifl_t *tnp_ifls[TNP_MAX_IFLS];
struct callout tnp_hello_thandles[TNP_MAX_IFLS];
struct callout tnp_active_expire_thandles[TNP_MAX_IFLS];
struct callout tnp_backup_expire_thandles[TNP_MAX_IFLS];
struct tnp_expire_arg {
	ifl_t *ifl;
	int active;
};
struct tnp_expire_arg tnp_active_expire_arg[TNP_MAX_IFLS];
struct tnp_expire_arg tnp_backup_expire_arg[TNP_MAX_IFLS];
uint32_t tnp_re_presence_bitmap, tnp_re_master_bitmap;
uint32_t tnp_psd_re_presence_bitmap[2], tnp_psd_re_master_bitmap[2];
int tnp_debug_mode, tnp_skip_local_addr_delete;
static bool callouts_ready;

static struct tnp_neighbor *table(int active)
{
	return active ? tnp_neighbor_table : tnp_backup_neighbor_table;
}

const uint8_t *tnp_ifl_mac(ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return nullptr;
	return ((const struct ether_lladdr_rec *)ifl->ifl_dev->ifd_lladdr_recs[0])->la_addr;
}

static const char *devname(ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : nullptr;
}

int tnp_lowest_version(void)
{
	if (tnp_neighbor_count[1] != 0)
		return 1;
	return tnp_neighbor_count[2] != 0 ? 2 : 3;
}

struct tnp_neighbor *tnp_neighbor_lookup_selective(uint32_t addr, ifl_t *ifl, int active)
{
	if (addr == 0)
		return nullptr;
	struct tnp_neighbor *t = table(active);
	for (int i = 0; i < TNP_MAX_NEIGHBORS; i++)
		if (t[i].nb_addr == addr && (ifl == nullptr || t[i].nb_ifl == ifl))
			return &t[i];
	return nullptr;
}

struct tnp_neighbor *tnp_neighbor_lookup(uint32_t addr, ifl_t *ifl)
{
	return tnp_neighbor_lookup_selective(addr, ifl, 1);
}

struct tnp_neighbor *tnp_neighbor_lookup_next(uint32_t addr, ifl_t *ifl)
{
	struct tnp_neighbor *nb = tnp_neighbor_lookup(addr, ifl);
	if (nb == nullptr)
		return nullptr;
	for (struct tnp_neighbor *n = nb + 1; n < tnp_neighbor_table + TNP_MAX_NEIGHBORS; n++)
		if (n->nb_addr == addr && n->nb_ifl != ifl)
			return n;
	return nullptr;
}

struct tnp_neighbor *tnp_neighbor_lookup_alternate(uint32_t addr, ifl_t *ifl)
{
	if (addr == 0)
		return nullptr;
	for (auto &n : tnp_neighbor_table)
		if (n.nb_addr == addr && n.nb_ifl != ifl)
			return &n;
	return nullptr;
}

struct tnp_neighbor *tnp_neighbor_lookup_free(int active)
{
	struct tnp_neighbor *t = table(active);
	for (int i = 0; i < TNP_MAX_NEIGHBORS; i++)
		if (t[i].nb_addr == 0)
			return &t[i];
	return nullptr;
}

int tnp_neighbor_table_walk(int (*fn)(void *, struct tnp_neighbor *), void *arg)
{
	for (auto &n : tnp_neighbor_table)
		if (n.nb_addr != 0)
			if (int r = fn(arg, &n))
				return r;
	return 0;
}

uint32_t tnp_iff_mtu(iff_t *iff)
{
	return iff != nullptr && iff->iff_af == AF_TNP ? ((struct tnp_iff *)iff)->ti_mtu : 0;
}

static uint16_t lowered_mtu(const struct tnp_nbr_rec *rec, ifl_t *ifl)
{
	uint32_t mtu = tnp_get16((const uint8_t *)&rec->nr_mtu);
	uint32_t fam = tnp_iff_mtu(iff_find(ifl, AF_TNP));
	if (fam != 0 && fam < mtu)
		mtu = fam;
	return (uint16_t)mtu;
}

// Local entries follow the lowest version in use.
static void reset_local_versions(void)
{
	int v = tnp_lowest_version();
	for (auto &n : tnp_neighbor_table) {
		if (n.nb_addr == 0 || !n.nb_local || n.nb_version == v)
			continue;
		kern_log(LOG_INFO, "TNP: version is changed from %d to %d\n", n.nb_version, v);
		n.nb_version = (uint8_t)v;
	}
}

static void fill_ether(struct tnp_neighbor *nb, const uint8_t *mac, ifl_t *ifl)
{
	const uint8_t *own = tnp_ifl_mac(ifl);
	if (mac != nullptr)
		memcpy(nb->nb_ether, mac, 6);
	else
		memset(nb->nb_ether, 0, 6);
	if (own != nullptr)
		memcpy(nb->nb_ether + 6, own, 6);
	else
		memset(nb->nb_ether + 6, 0, 6);
	tnp_put16(nb->nb_ether + 12, ETHERTYPE_TNP);
}

static struct tnp_neighbor *tnp_neighbor_process_new_entry(const struct tnp_nbr_rec *rec,
							   int version, const uint8_t *mac,
							   uint32_t expire, ifl_t *ifl, int local,
							   int active)
{
	struct tnp_neighbor *nb = tnp_neighbor_lookup_free(active);
	if (nb == nullptr) {
		kern_log(LOG_ERR, "TNP: %s neighbor table full, neighbor 0x%08X refused\n",
			 active ? "active" : "backup", rec->nr_addr);
		return nullptr;
	}
	if (version < 1 || version > 3)
		version = tnp_lowest_version();
	nb->nb_ifl = ifl;
	nb->nb_output = tnp_ether_output;
	nb->nb_addr = rec->nr_addr;
	nb->nb_version = (uint8_t)version;
	nb->nb_hopcount = rec->nr_hopcount;
	nb->nb_mtu = lowered_mtu(rec, ifl);
	nb->nb_expire = expire;
	if (!mtx_initialized(&nb->nb_fragq.ifq_mtx))
		ifq_init(&nb->nb_fragq, "nbr_fraq", 75000, 50);
	nb->nb_fragq.ifq_maxlen = 75000;
	nb->nb_fragq.ifq_maxcount = 50;
	nb->nb_local = (uint8_t)(local != 0);
	nb->nb_refresh = 5;
	fill_ether(nb, mac, ifl);
	nb->nb_dup = 0;
	if (!local && active) {
		if (version >= 1 && version <= 3 && ++tnp_neighbor_count[version] == 1)
			reset_local_versions();
		tnp_arp_rt_update(nb->nb_addr, mac, ifl);
	}
	return nb;
}

static bool foreign_psd(uint32_t a)
{
	uint32_t c = tnp_addr_chassis(a), p = tnp_addr_psd(a);
	return tnp_psd_valid() && (c == 62 || c == 31) && p >= 1 && p <= 30 && p != sctl_sd_psd_id;
}

struct tnp_neighbor *tnp_neighbor_add(const struct tnp_nbr_rec *rec, int version,
				      const uint8_t *mac, uint32_t expire, ifl_t *ifl, int local)
{
	if (rec == nullptr || mac == nullptr || ifl == nullptr || rec->nr_addr == 0)
		return nullptr;
	if (foreign_psd(rec->nr_addr))
		return nullptr;
	struct tnp_neighbor *nb =
	    tnp_neighbor_process_new_entry(rec, version, mac, expire, ifl, local, 1);
	if (nb == nullptr)
		return nullptr;
	if (const char *n = devname(ifl)) {
		kern_log(LOG_INFO, "TNPv%d: adding neighbor 0x%08X to interface %s.\n",
			 nb->nb_version, nb->nb_addr, n);
		EVENTHANDLER_INVOKE(tnp_nbr_tbl_change, 1, mac, nb->nb_addr,
				    (int)ifl->ifl_dev->ifd_index);
	} else {
		kern_log(LOG_INFO, "TNP: adding neighbor 0x%08X to interface XXX.\n", nb->nb_addr);
	}
	return nb;
}

static void tnp_neighbor_refresh_entry(struct tnp_neighbor *nb, const struct tnp_nbr_rec *rec,
				       int version, const uint8_t *mac, uint32_t expire, ifl_t *ifl,
				       int active)
{
	ifl_t *old_ifl = nb->nb_ifl;
	uint32_t old_addr = nb->nb_addr;
	bool moves = old_ifl != nullptr && old_ifl != ifl && !nb->nb_local;
	nb->nb_ifl = ifl;
	nb->nb_output = tnp_ether_output;
	nb->nb_addr = rec->nr_addr;
	nb->nb_hopcount = rec->nr_hopcount;
	nb->nb_mtu = lowered_mtu(rec, ifl);
	nb->nb_expire = expire;
	if (version < 1 || version > 3)
		version = nb->nb_version;
	if (version != nb->nb_version) {
		if (active && !nb->nb_local && version >= 1 && version <= 3) {
			bool edge = false;
			if (nb->nb_version >= 1 && nb->nb_version <= 3)
				edge = --tnp_neighbor_count[nb->nb_version] == 0;
			edge = ++tnp_neighbor_count[version] == 1 || edge;
			nb->nb_version = (uint8_t)version;
			if (edge)
				reset_local_versions();
		}
		nb->nb_version = (uint8_t)version;
	}
	fill_ether(nb, mac, ifl);
	if (active && tnp_props()->tnp_nbr_keep)
		tnp_set_re_presence(1, nb->nb_addr, mac);
	if (moves) {
		if (active) {
			tnp_arp_rt_delete(old_addr, old_ifl);
			tnp_arp_rt_update(nb->nb_addr, mac, ifl);
		}
		nb->nb_refresh = 5;
	} else if (!nb->nb_local && --nb->nb_refresh == 0) {
		nb->nb_refresh = 5;
		if (active)
			tnp_arp_rt_update(nb->nb_addr, mac, ifl);
	}
}

static void tnp_process_backup_neighbor_table(const struct tnp_nbr_rec *rec, int version,
					      const uint8_t *mac, uint32_t expire, ifl_t *ifl)
{
	struct tnp_neighbor *b = tnp_neighbor_lookup_selective(rec->nr_addr, ifl, 0);
	if (b != nullptr) {
		tnp_neighbor_refresh_entry(b, rec, version, mac, expire, ifl, 0);
		return;
	}
	if ((b = tnp_neighbor_process_new_entry(rec, version, mac, expire, ifl, 0, 0)) == nullptr)
		return;
	if (const char *n = devname(ifl))
		kern_log(LOG_INFO, "TNPv%d: adding backup neighbor 0x%08X to interface %s.\n",
			 b->nb_version, b->nb_addr, n);
	else
		kern_log(LOG_INFO, "TNP: adding backup neighbor 0x%08X to interface XXX.\n",
			 b->nb_addr);
}

static bool keeps_local(void)
{
	return (qvt_is_chassis_scc() || qvt_is_chassis_sfc() || qvt_is_chassis_lcc() ||
		tnp_psd_valid()) &&
	       tnp_skip_local_addr_delete;
}

static void tnp_neighbor_delete_entry(struct tnp_neighbor *nb, int active)
{
	if (nb->nb_addr == 0)
		return;
	const char *n = devname(nb->nb_ifl);
	if (keeps_local() && nb->nb_local) {
		kern_log(LOG_INFO, "TNP: not deleting neighbor %#x from interface %s.\n", nb->nb_addr,
			 n != nullptr ? n : "");
		return;
	}
	const char *which = active ? "active" : "backup";
	if (n != nullptr)
		kern_log(LOG_INFO, "TNPv%d: deleting %s neighbor entry %#x from interface%s.\n",
			 nb->nb_version, which, nb->nb_addr, n);
	else
		kern_log(LOG_INFO, "TNP: deleting %s neighbor entry %#x from interfaceXXX.\n", which,
			 nb->nb_addr);
	if (active) {
		uint32_t addr = nb->nb_addr;
		if (!nb->nb_local)
			tnp_arp_rt_delete(addr, nb->nb_ifl);
		if (tnp_props()->tnp_nbr_keep)
			tnp_set_re_presence(0, addr, nb->nb_ether);
		nb->nb_addr = 0;
		if (!nb->nb_local && nb->nb_version >= 1 && nb->nb_version <= 3 &&
		    tnp_neighbor_count[nb->nb_version] != 0 &&
		    --tnp_neighbor_count[nb->nb_version] == 0)
			reset_local_versions();
		tnp_dropQ(&nb->nb_fragq);
	}
	nb->nb_addr = 0;
	nb->nb_version = 0;
	nb->nb_local = 0;
	nb->nb_refresh = 0;
	nb->nb_expire = 0;
}

int tnp_neighbor_update(struct tnp_neighbor *nb, const struct tnp_nbr_rec *rec, int version,
			const uint8_t *mac, uint32_t expire, ifl_t *ifl)
{
	if (nb == nullptr || rec == nullptr || mac == nullptr || ifl == nullptr)
		return EINVAL;
	if (rec->nr_hopcount > nb->nb_hopcount) {
		if (ifl != nb->nb_ifl && tnp_props()->tnp_nbr_psd)
			tnp_process_backup_neighbor_table(rec, version, mac, expire, ifl);
		return 0;
	}
	if (nb->nb_expire != 0) {
		if (ifl != nb->nb_ifl)
			if (struct tnp_neighbor *b = tnp_neighbor_lookup_selective(rec->nr_addr, ifl, 0))
				tnp_neighbor_delete_entry(b, 0);
		tnp_neighbor_refresh_entry(nb, rec, version, mac, expire, ifl, 1);
	}
	return 0;
}

void tnp_neighbor_delete(struct tnp_neighbor *nb)
{
	if (nb == nullptr || nb->nb_addr == 0)
		return;
	uint32_t addr = nb->nb_addr;
	tnp_neighbor_delete_entry(nb, 1);
	while (struct tnp_neighbor *b = tnp_neighbor_lookup_selective(addr, nullptr, 0)) {
		tnp_neighbor_delete_entry(b, 0);
		if (b->nb_addr != 0)
			break;
	}
}

static void promote(struct tnp_neighbor *b)
{
	struct tnp_nbr_rec rec = {};
	tnp_put16((uint8_t *)&rec.nr_mtu, b->nb_mtu);
	rec.nr_hopcount = b->nb_hopcount;
	rec.nr_addr = b->nb_addr;
	uint8_t mac[6];
	memcpy(mac, b->nb_ether, 6);
	(void)tnp_neighbor_process_new_entry(&rec, b->nb_version, mac, b->nb_expire, b->nb_ifl,
					     b->nb_local, 1);
	tnp_neighbor_delete_entry(b, 0);
}

static struct callout *expire_handle(int slot, int active)
{
	return active ? &tnp_active_expire_thandles[slot] : &tnp_backup_expire_thandles[slot];
}

static void expire_table(ifl_t *ifl, int active)
{
	if (tnp_debug_mode)
		return;
	uint32_t now = (uint32_t)time_uptime;
	struct tnp_neighbor *t = table(active);
	for (int i = 0; i < TNP_MAX_NEIGHBORS; i++) {
		struct tnp_neighbor *nb = &t[i];
		if (nb->nb_addr == 0 || nb->nb_ifl != ifl || nb->nb_expire == 0 || nb->nb_expire >= now)
			continue;
		if (!active) {
			tnp_neighbor_delete_entry(nb, 0);
			continue;
		}
		uint32_t addr = nb->nb_addr;
		tnp_neighbor_delete_entry(nb, 1);
		if (struct tnp_neighbor *b = tnp_neighbor_lookup_selective(addr, nullptr, 0)) {
			if (b->nb_ifl == ifl)
				panic("Active and backup table neighbor entry for thesame TNP "
				      "destination should not point tosame ifl");
			promote(b);
		}
	}
}

void tnp_expire_timeout(void *arg)
{
	auto *ea = (struct tnp_expire_arg *)arg;
	expire_table(ea->ifl, ea->active);
	int slot = tnp_is_ifl_present(ea->ifl);
	if (slot >= 0)
		callout_reset(expire_handle(slot, ea->active), hz, tnp_expire_timeout, arg);
}

int tnp_is_ifl_present(ifl_t *ifl)
{
	for (int i = 0; i < TNP_MAX_IFLS; i++)
		if (ifl != nullptr && tnp_ifls[i] == ifl)
			return i;
	return -1;
}

static void init_callouts(void)
{
	if (callouts_ready)
		return;
	callouts_ready = true;
	for (int i = 0; i < TNP_MAX_IFLS; i++) {
		callout_init(&tnp_hello_thandles[i], 0);
		callout_init(&tnp_active_expire_thandles[i], 0);
		callout_init(&tnp_backup_expire_thandles[i], 0);
	}
}

static int tnp_new_ifl(ifl_t *ifl)
{
	for (int i = 0; i < TNP_MAX_IFLS; i++)
		if (tnp_ifls[i] == nullptr) {
			tnp_ifls[i] = ifl;
			return i;
		}
	return -1;
}

static int hopcount_hook_or(ifl_t *ifl, int hc)
{
	if (struct wek_props_t *p = wek_props_now(); p != nullptr && p->tnp_hopcount_hook)
		return p->tnp_hopcount_hook(ifl);
	return hc;
}

// 0 for a family whose direct bit is set, else 1.
static int direct_hopcount(const iff_t *iff)
{
	return (iff != nullptr && (iff->iff_flags & 1)) ? 0 : 1;
}

// The line-card address of a unit: only the family's direct bit counts.
static int fpc_hopcount(ifl_t *ifl, iff_t *iff)
{
	return hopcount_hook_or(ifl, direct_hopcount(iff));
}

int tnp_local_hopcount(ifl_t *ifl, iff_t *iff)
{
	int hc = direct_hopcount(iff);
	if (tnp_is_vc_global_ifl(ifl))
		hc = 0;
	else if (tnp_psd_valid())
		hc = get_hopcount_for_psd(ifl, iff);
	return hopcount_hook_or(ifl, hc);
}

static bool no_hello_re_type(void)
{
	static const uint8_t t[][2] = {{0x20, 0x28}, {0x43, 0x46}, {0x48, 0x4d}, {0x53, 0x53},
				       {0x57, 0x57}, {0x71, 0x7b}};
	return tnp_in_ranges(qvt_re_type, t, sizeof t / sizeof t[0]);
}

static void add_local(uint32_t addr, const uint8_t *mac, ifl_t *ifl, uint16_t mtu_net, int hc)
{
	struct tnp_nbr_rec rec = {};
	rec.nr_mtu = mtu_net;
	rec.nr_hopcount = (uint8_t)hc;
	rec.nr_addr = addr;
	(void)tnp_neighbor_add(&rec, 0, mac, 0, ifl, 1);
}

static void start_timers(ifl_t *ifl)
{
	int slot = tnp_is_ifl_present(ifl);
	if (slot < 0 && (slot = tnp_new_ifl(ifl)) < 0) {
		kern_log(LOG_ERR, "TNP: no timer slot for %s.%u: no hello or expiry on it\n",
			 devname(ifl) != nullptr ? devname(ifl) : "", ifl->ifl_subunit);
		return;
	}
	init_callouts();
	tnp_active_expire_arg[slot] = {ifl, 1};
	tnp_backup_expire_arg[slot] = {ifl, 0};
	callout_stop(&tnp_active_expire_thandles[slot]);
	callout_reset(&tnp_active_expire_thandles[slot], 1, tnp_expire_timeout,
		      &tnp_active_expire_arg[slot]);
	if (tnp_props()->tnp_nbr_psd) {
		callout_stop(&tnp_backup_expire_thandles[slot]);
		callout_reset(&tnp_backup_expire_thandles[slot], 1, tnp_expire_timeout,
			      &tnp_backup_expire_arg[slot]);
	}
	tnp_hello_arm(slot);
}

static void stop_timers(ifl_t *ifl)
{
	int slot = tnp_is_ifl_present(ifl);
	if (slot < 0) {
		if (no_hello_re_type() || tnp_is_vc_global_ifl(ifl))
			return;
		// A ninth interface was refused its slot when its address came.
		kern_log(LOG_ERR, "ifl not found in the tnp ifl table\n");
		return;
	}
	tnp_hello_stop(slot);
	callout_stop(&tnp_active_expire_thandles[slot]);
	callout_stop(&tnp_backup_expire_thandles[slot]);
	tnp_ifls[slot] = nullptr;
}

void tnp_neighbor_ifrequest(ifl_t *ifl, iff_t *iff, int op, int chassis)
{
	if (iff == nullptr || iff->iff_af != AF_TNP)
		panic("%s : Address Family on iff is not AF_TNP", "tnp_neighbor_ifrequest");
	if (op == 1) {
		uint16_t mtu_net;
		tnp_put16((uint8_t *)&mtu_net, (uint16_t)tnp_iff_mtu(iff));
		const uint8_t *mac = tnp_ifl_mac(ifl);
		static const uint8_t zero[6] = {};
		if (mac == nullptr)
			mac = zero;
		bool global = tnp_is_vc_global_ifl(ifl);
		int hc = tnp_local_hopcount(ifl, iff);
		add_local(global ? tnp_vc_local_addr : tnp_local_addr, mac, ifl, mtu_net, hc);
		if (fpc_local_addr != 0 && tnp_neighbor_lookup(fpc_local_addr, ifl) == nullptr)
			add_local(fpc_local_addr, mac, ifl, mtu_net, fpc_hopcount(ifl, iff));
		static const uint8_t ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
		add_local(TNP_BCAST, ones, ifl, mtu_net, hc);
		if (!no_hello_re_type() && !global)
			start_timers(ifl);
		return;
	}
	if (op != 3)
		return;
	if (!keeps_local())
		stop_timers(ifl);
	for (auto &n : tnp_neighbor_table)
		if (n.nb_addr != 0 && n.nb_ifl == ifl &&
		    (chassis == 63 || (int)tnp_addr_chassis(n.nb_addr) == chassis))
			tnp_neighbor_delete(&n);
}

// Presence bitmaps.
static void set_bit(uint32_t *w, int bit, int on)
{
	if (on)
		*w |= 1u << bit;
	else
		*w &= ~(1u << bit);
}

void tnp_set_re_presence_in_bitmap(int present, int engine, int bit, int master)
{
	int b = bit + (engine ? 16 : 0);
	if (master) {
		set_bit(&tnp_re_master_bitmap, b, present);
		return;
	}
	set_bit(&tnp_re_presence_bitmap, b, present);
	if (!present)
		set_bit(&tnp_re_master_bitmap, b, 0);
}

void tnp_set_psd_re_presence_in_bitmap(int present, int engine, int bit, int master)
{
	if (master) {
		set_bit(&tnp_psd_re_master_bitmap[engine], bit, present);
		return;
	}
	set_bit(&tnp_psd_re_presence_bitmap[engine], bit, present);
	if (!present)
		set_bit(&tnp_psd_re_master_bitmap[engine], bit, 0);
}

uint32_t tnp_get_tnp_address(const uint8_t *mac)
{
	for (auto &n : tnp_neighbor_table) {
		uint32_t node = tnp_addr_node(n.nb_addr);
		if (n.nb_addr != 0 && n.nb_addr != TNP_BCAST && (node == 4 || node == 5) &&
		    memcmp(n.nb_ether, mac, 6) == 0)
			return n.nb_addr;
	}
	return 0;
}

void tnp_set_re_presence(int present, uint32_t addr, const uint8_t *mac)
{
	uint32_t c = tnp_addr_chassis(addr);
	bool psd = false;
	int bit;
	if (addr == TNP_BCAST)
		return;
	if (c == 62) {
		psd = true;
		bit = (int)tnp_addr_psd(addr);
	} else if (c <= 15) {
		bit = (int)c;
	} else if ((c == 16 || c == 34) && tnp_chassis_id == 62) {
		bit = 0;
	} else {
		return;
	}
	auto setter = psd ? tnp_set_psd_re_presence_in_bitmap : tnp_set_re_presence_in_bitmap;
	uint32_t node = tnp_addr_node(addr);
	if (node == 4 || node == 5) {
		setter(present, node == 5, bit, 0);
		return;
	}
	if (node != 1 || mac == nullptr)
		return;
	uint32_t owner = tnp_get_tnp_address(mac);
	if (owner == 0)
		return;
	int engine = tnp_addr_node(owner) == 5;
	setter(present, engine, bit, 1);
	if (present)
		setter(0, !engine, bit, 1);
}

int get_hopcount_for_psd(ifl_t *ifl, iff_t *iff)
{
	if (!tnp_psd_valid())
		panic("Non PSD RE cannot call this function");
	bool direct = iff != nullptr && (iff->iff_flags & 1);
	uint32_t unit = ifl != nullptr ? ifl->ifl_subunit : 0;
	if (unit == 32763)
		return direct ? 2 : 3;
	if (unit == 32764)
		return direct ? 0 : 1;
	// No rule for other units: the worst of the defined counts.
	return 3;
}

int get_hopcount_for_qx_chassis(ifl_t *ifl)
{
	const char *n = devname(ifl);
	if (n == nullptr)
		n = "";
	if (strcmp(n, "bme0") == 0)
		return 0;
	if (strcmp(n, "bme1") == 0)
		return 1;
	if (qvt_re_type == 41 || qvt_re_type == 42 || qvt_re_type == 90)
		return 2;
	return strcmp(n, "bme2") == 0 ? 2 : 3;
}

// Host tests: every table, count, slot and bitmap back to boot state.
void tnp_neighbor_reset(void)
{
	for (int i = 0; i < TNP_MAX_IFLS; i++)
		if (tnp_ifls[i] != nullptr)
			stop_timers(tnp_ifls[i]);
	for (int a = 0; a < 2; a++)
		for (int i = 0; i < TNP_MAX_NEIGHBORS; i++) {
			struct tnp_neighbor *t = table(a);
			if (t[i].nb_fragq.ifq_head != nullptr)
				tnp_dropQ(&t[i].nb_fragq);
			struct ifqueue q = t[i].nb_fragq;
			memset(&t[i], 0, sizeof t[i]);
			t[i].nb_fragq = q;
		}
	memset(tnp_neighbor_count, 0, sizeof tnp_neighbor_count);
	tnp_re_presence_bitmap = tnp_re_master_bitmap = 0;
	memset(tnp_psd_re_presence_bitmap, 0, sizeof tnp_psd_re_presence_bitmap);
	memset(tnp_psd_re_master_bitmap, 0, sizeof tnp_psd_re_master_bitmap);
	tnp_debug_mode = tnp_skip_local_addr_delete = 0;
	callouts_ready = false;
}

} // extern "C"

// Views.
static int sysctl_tnp_neighbors(SYSCTL_HANDLER_ARGS)
{
	static uint32_t out[TNP_MAX_NEIGHBORS];
	int n = 0;
	memset(out, 0, sizeof out);
	for (auto &nb : tnp_neighbor_table) {
		if (nb.nb_addr == 0)
			continue;
		int i = 0;
		while (i < n && out[i] < nb.nb_addr)
			i++;
		if (i < n && out[i] == nb.nb_addr)
			continue;
		memmove(&out[i + 1], &out[i], (size_t)(n - i) * sizeof out[0]);
		out[i] = nb.nb_addr;
		n++;
	}
	return SYSCTL_OUT(req, out, sizeof out);
}

static uint8_t tnpnb[TNP_MAX_NEIGHBORS * 8];

static int sysctl_tnp_neighbor_entries(SYSCTL_HANDLER_ARGS)
{
	struct tnp_neighbor *t = arg2 == 2 ? tnp_backup_neighbor_table : tnp_neighbor_table;
	memset(tnpnb, 0, sizeof tnpnb);
	uint8_t *p = tnpnb;
	for (int i = 0; i < TNP_MAX_NEIGHBORS; i++) {
		if (t[i].nb_addr == 0)
			continue;
		uint16_t dev = t[i].nb_ifl != nullptr && t[i].nb_ifl->ifl_dev != nullptr
				       ? t[i].nb_ifl->ifl_dev->ifd_index : 0;
		memcpy(p, &t[i].nb_addr, 4);
		memcpy(p + 4, &dev, 2);
		p[6] = t[i].nb_hopcount;
		p += 8;
	}
	return SYSCTL_OUT(req, tnpnb, sizeof tnpnb);
}

SYSCTL_DECL(_net_tnp);
SYSCTL_PROC(_net_tnp, OID_AUTO, neighbors, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_tnp_neighbors, "S", "TNP neighbors");
SYSCTL_PROC(_net_tnp, OID_AUTO, active_neighbor_table, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 1,
	    sysctl_tnp_neighbor_entries, "S", "TNP active neighbor table");
SYSCTL_PROC(_net_tnp, OID_AUTO, backup_neighbor_table, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 2,
	    sysctl_tnp_neighbor_entries, "S", "TNP backup neighbor table");
SYSCTL_UINT(_net_tnp, OID_AUTO, re_presence_bitmap, CTLFLAG_RD, &tnp_re_presence_bitmap, 0,
	    "RE presence bitmap");
SYSCTL_UINT(_net_tnp, OID_AUTO, re_master_bitmap, CTLFLAG_RD, &tnp_re_master_bitmap, 0,
	    "RE master bitmap");
SYSCTL_OPAQUE(_net_tnp, OID_AUTO, psd_re_presence_bitmap, CTLFLAG_RD, tnp_psd_re_presence_bitmap,
	      sizeof tnp_psd_re_presence_bitmap, "Spsd_re_bitmap_t", "PSD RE presence bitmap");
SYSCTL_OPAQUE(_net_tnp, OID_AUTO, psd_re_master_bitmap, CTLFLAG_RD, tnp_psd_re_master_bitmap,
	      sizeof tnp_psd_re_master_bitmap, "Spsd_re_bitmap_t", "PSD RE master bitmap");
SYSCTL_INT(_net_tnp, OID_AUTO, debug_mode, CTLFLAG_RW, &tnp_debug_mode, 0, "TNP debug mode");
