// Ethernet configuration: what a new Ethernet device gets, the unit and
// family operations of its device type, device changes walking the units,
// the MAC-address and flag point changes, 802.1Q tag insertion and
// removal, the 802.1p priority of sent frames and family topology tables.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "net/if/if_info.h"
#include "net/link/if_agg.h"
#include "net/link/if_ether.h"
#include "net/link/if_i802.h"
#include "net/if/if_stack.h"
#include "net/if/if_sul.h"
#include "net/nexthop/rnh_request.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/systm.h"

extern "C" {
int iff_copy_filter(iff_t *iff, void *filters, uint32_t *mask) __attribute__((weak));
void iff_free_filter(iff_t *iff) __attribute__((weak));
void arp_iffdetach(iff_t *iff) __attribute__((weak));
}

MALLOC_DECLARE(M_IFMADDR);
MALLOC_DECLARE(M_RNODE);

uint8_t dscp_to_802_1_map[64];
uint32_t lt_feature_status;

namespace {

uint32_t cfg_mask() { return IS_REPLICATED() ? 0xf9ffbddfu : 0xf99fadd6u; }
uint8_t priv_mask() { return IS_REPLICATED() ? 0xdf : 0x8f; }
uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

void init_lladdr(uint8_t *rec, const uint8_t *mac)
{
	auto *la = (struct ether_lladdr_rec *)rec;
	*la = {};
	la->la_len = 18;
	la->la_family = 18;
	la->la_index = null_ifl_idx;
	la->la_type = 6;
	la->la_alen = ETHER_ADDR_LEN;
	if (mac != nullptr)
		memcpy(la->la_addr, mac, ETHER_ADDR_LEN);
}

const uint8_t *dev_mac(ifd_t *ifd)
{
	return ((struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0])->la_addr;
}

// A tag record must reach its last field before anything reads it.
bool tag_ok(const struct ether_vlan_tag *tag)
{
	return tag == nullptr || tag->vt_len >= ETHER_VLAN_TAG_MINLEN;
}

bool tagged(const struct ether_vlan_tag *tag)
{
	return tag != nullptr && be16(tag->vt_outer_vid) != ETHER_VID_NONE;
}

bool name_prefix_ok(const char *n)
{
	return strncmp(n, "bme", 3) == 0 || strncmp(n, "me", 2) == 0 ||
	       strncmp(n, "fte", 3) == 0 || strncmp(n, "bfte", 4) == 0;
}

struct ether_vlan_tag *copy_tag(const struct ether_vlan_tag *tag)
{
	auto *c = (struct ether_vlan_tag *)malloc(sizeof(struct ether_vlan_tag), M_RNODE,
						  M_NOWAIT | M_ZERO);
	if (c != nullptr)
		memcpy(c, tag, tag->vt_len < sizeof *c ? tag->vt_len : sizeof *c);
	return c;
}

int check_tags(ifd_t *ifd, const struct ether_ifl_req *req)
{
	const struct ether_vlan_tag *tag = req->er_tag;
	uint16_t outer = be16(tag->vt_outer_vid), ntags = be16(tag->vt_ntags);
	if (outer > 0xffe && !((req->er_flags & cfg_mask()) & (0x800000 | 0x20000)))
		return EINVAL;
	if (ntags > 2)
		return EINVAL;
	if (ntags == 2) {
		kern_log(LOG_WARNING,
			 "%s:%s (porttype %d) does not support vlan-tags outer <vlan-id> inner "
			 "<vlan-id> option\n",
			 "ether_iflconfig", ifd->ifd_name, ifd->ifd_media.ifm_porttype);
		return EOPNOTSUPP;
	}
	if (tag->vt_native_vid != 0) {
		kern_log(LOG_WARNING, "%s:%s (porttype %d) does not support native-vlan-id option\n",
			 "ether_iflconfig", ifd->ifd_name, ifd->ifd_media.ifm_porttype);
		return EOPNOTSUPP;
	}
	if (req->er_unit != ETHER_UNIT_SPECIAL)
		ifd->ifd_media.ifm_hdrlen =
		    (uint8_t)(14 + 4 * ((ifd->ifd_media.ifm_features & 0x08) ? 2 : ntags));
	return 0;
}

int check_untagged(ifd_t *ifd, const struct ether_ifl_req *req)
{
	if (!ether_ifd_supports_tag_untag_ifl(ifd) && ifl_findnext(ifd, nullptr) != nullptr)
		return EEXIST;
	if (req->er_unit != 0) {
		auto hook = wek->wek_props->ifl_unit_perm_hook;
		if (!(hook != nullptr && hook(ifd->ifd_name, req->er_unit)) &&
		    !name_prefix_ok(ifd->ifd_name))
			return EINVAL;
	}
	ifd->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
	return 0;
}

void fill_new_unit(ifd_t *ifd, ifl_t *ifl, const struct ether_ifl_req *req, bool stacked)
{
	ifl->ifl_lr_id = req->er_lr_id;
	if (const struct ether_encaps_rec *e = req->er_encaps) {
		ifl->ifl_mtu = e->ee_mtu != 0 ? e->ee_mtu : ifd->ifd_media.ifm_mtu;
		ifl->ifl_type = e->ee_type != 0 ? e->ee_type : 3;
		ifl->ifl_encaps = e->ee_encaps != 0 ? e->ee_encaps : 14;
		ifl->ifl_encaps_word = e->ee_word;
	} else {
		ifl->ifl_mtu = ifd->ifd_media.ifm_mtu;
		ifl->ifl_type = 3;
		ifl->ifl_encaps = 14;
	}
	if (!stacked) {
		ifl->ifl_word = req->er_word;
		ifl->ifl_index = req->er_index;
		ifl->ifl_priv_flags = (uint8_t)(req->er_priv_flags & priv_mask());
	}
	ifl->ifl_value = req->er_value != 0 ? req->er_value : ifd->ifd_value;
}

// The unit's ARP options as the request carries them: the proxy mode
// (269) and the answer to off-subnet senders (301).
struct unit_arp_info {
	struct arp_info_tlv e[2];
	struct arp_info_list l;
};
struct arp_info_list *unit_arp_info_of(const struct ether_ifl_req *req, unit_arp_info *u)
{
	static const uint32_t codes[] = {269, 301};
	u->l.tlvs = u->e;
	u->l.count = if_info_arp_entries(req->er_hdr, codes, 2, 1, u->e);
	return &u->l;
}

// A unit of a shared uplink takes its binding from the message.
int sul_unit(ifd_t *ifd, ifl_t *ifl, const struct ether_ifl_req *req)
{
	if (ifd->ifd_sul == nullptr || req->er_unit == ETHER_UNIT_SPECIAL)
		return 0;
	struct sul_elems el;
	sul_elems_from_hdr(req->er_hdr, &el);
	if (int error = sul_ifl_init(ifl, &el)) {
		kern_log(LOG_ERR, "%s: ifd %s ifl_idx %u ifl_sul_com %p sul IFL init fail\n",
			 "ether_iflconfig", ifd->ifd_name, ifl->ifl_index, ifl->ifl_sul);
		return error;
	}
	kern_log(LOG_DEBUG, "%s: ifd %s ifl_idx %u ifl_sul_com %p sul IFL is created\n",
		 "ether_iflconfig", ifd->ifd_name, ifl->ifl_index, ifl->ifl_sul);
	if (!IS_REPLICATED())
		ifl->ifl_flags |= sul_is_ifl_owner(ifl) ? 0x8 : 0x2;
	return 0;
}

void undo_add(ifl_t *ifl, bool attached, bool mine)
{
	if (attached)
		ifl_detach(ifl, 0, 0);
	sul_rx_tunnel_token_free(ifl);
	sul_ifl_free(ifl);
	if (ifl->ifl_vlan_tag != nullptr && ifl->ifl_stats == nullptr)
		free(ifl->ifl_vlan_tag, M_RNODE);
	ifl->ifl_vlan_tag = nullptr;
	if (mine)
		free(ifl, M_IFLOGICAL);
}

int ifl_add(ifd_t *ifd, ifl_t *ifl, struct ether_ifl_req *req, ifl_t **out)
{
	bool stacked = ifl != nullptr && ifl_is_stacked(ifl);
	if (!tag_ok(req->er_tag))
		return EINVAL;
	int error = tagged(req->er_tag) ? check_tags(ifd, req)
					: (stacked ? 0 : check_untagged(ifd, req));
	if (error != 0)
		return error;
	bool mine = ifl == nullptr;
	if (mine) {
		ifl = (ifl_t *)malloc(IFL_FIXED_SIZE, M_IFLOGICAL, M_NOWAIT | M_ZERO);
		if (ifl == nullptr)
			return ENOMEM;
		ifl->ifl_dev = ifd;
		ifl->ifl_subunit = req->er_unit;
		ifl->ifl_flags = req->er_flags & cfg_mask();
	}
	req->er_stacked = ifl;
	if ((error = sul_unit(ifd, ifl, req)) != 0) {
		undo_add(ifl, false, mine);
		return error;
	}
	if (ifl->ifl_encaps == 0)
		fill_new_unit(ifd, ifl, req, stacked);
	if (arp_ifl_ifinfo_process != nullptr) {
		unit_arp_info u;
		arp_ifl_ifinfo_process(ifl, unit_arp_info_of(req, &u), (int)(req->er_flags & cfg_mask()),
				       1, nullptr);
	}
	bool attached = false;
	if (!stacked) {
		if ((error = ifl_attach(ifd, ifl, 0xffff, 1)) != 0) {
			undo_add(ifl, false, mine);
			return error;
		}
		attached = true;
	}
	ifl_t *phy = ifl_get_phy_ifl(ifl);
	if (phy == nullptr) {
		undo_add(ifl, attached, mine);
		return ENOENT;
	}
	if (req->er_tag != nullptr) {
		if (!tagged(req->er_tag)) {
			if ((ifl->ifl_vlan_tag = copy_tag(req->er_tag)) == nullptr)
				error = ENOMEM;
		} else if ((error = ether_vid_add(ifl, req->er_tag, req, &ifl->ifl_channel, 0)) == 0) {
			ifl->ifl_type = IFL_TYPE_ETHER_VLAN;
		}
	} else if (stacked) {
		uint32_t chan = 0;
		error = ether_chan_add(phy, ifl, 0, req, &chan, agg_max_links);
		if (error != 0)
			kern_log(LOG_ERR, "%s: ether_ifl_add() failed with error %d for ifl %s.%d on ifd %s\n",
				 "ether_iflconfig", error, ifd->ifd_name, (int)ifl->ifl_subunit,
				 ifd->ifd_name);
		else
			ifl->ifl_channel = chan;
	}
	if (error != 0) {
		undo_add(ifl, attached, mine);
		return error;
	}
	if (ifd->ifd_media.ifm_link == 64)
		ifl->ifl_type = 48;
	else if (ifd->ifd_media.ifm_link == 89)
		ifl->ifl_type = 59;
	if (ifl->ifl_stats == nullptr &&
	    (ifl->ifl_stats = malloc(IF_STATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr) {
		undo_add(ifl, attached, mine);
		return ENOMEM;
	}
	if ((error = i802_ifl_filter_attach(ifd, ifl)) != 0) {
		undo_add(ifl, attached, mine);
		return error;
	}
	*out = ifl;
	return 0;
}

int ifl_retag(ifd_t *ifd, ifl_t *ifl, struct ether_ifl_req *req, uint32_t *chg)
{
	const struct ether_vlan_tag *tag = req->er_tag, *old = ifl->ifl_vlan_tag;
	if (old != nullptr && old->vt_ntags == tag->vt_ntags &&
	    old->vt_outer_vid == tag->vt_outer_vid && old->vt_inner_vid == tag->vt_inner_vid)
		return 0;
	if (ifl->ifl_iffs != nullptr)
		return EINVAL;
	struct ether_vlan_tag *old_copy = ifl->ifl_vlan_tag;
	ifl->ifl_vlan_tag = nullptr;
	void *stats = ifl->ifl_stats;
	if (old_copy != nullptr && tagged(old_copy))
		ifl->ifl_stats = nullptr;
	if (int error = ether_vid_add(ifl, tag, req, &ifl->ifl_channel, 0)) {
		ifl->ifl_vlan_tag = old_copy;
		ifl->ifl_stats = stats;
		return error;
	}
	if (old_copy != nullptr && tagged(old_copy)) {
		void *fresh = ifl->ifl_stats;
		ifl->ifl_stats = stats;
		ether_vid_delete(ifl, ifl, old_copy, 0);
		ifl->ifl_stats = fresh;
	}
	free(old_copy, M_RNODE);
	(void)ifd;
	ifl->ifl_type = IFL_TYPE_ETHER_VLAN;
	*chg |= 0x2;
	return 0;
}

int ifl_modify(ifd_t *ifd, ifl_t *ifl, struct ether_ifl_req *req)
{
	if (ifl == nullptr || ifl_get_phy_ifl(ifl) == nullptr)
		return ENOENT;
	if (!tag_ok(req->er_tag))
		return EINVAL;
	uint32_t chg = 0;
	if (tagged(req->er_tag))
		if (int error = ifl_retag(ifd, ifl, req, &chg))
			return error;
	uint8_t priv = (uint8_t)(req->er_priv_flags & priv_mask());
	if (priv != ifl->ifl_priv_flags) {
		ifl->ifl_priv_flags = priv;
		chg |= 0x4000;
	}
	if (req->er_cfg_value != ifl->ifl_cfg_value) {
		ifl->ifl_cfg_value = req->er_cfg_value;
		chg |= 0x10000;
	}
	if (req->er_word != 0 && req->er_word != ifl->ifl_word) {
		ifl->ifl_word = req->er_word;
		chg |= 0x20;
	}
	uint64_t value = req->er_value != 0 ? req->er_value : ifd->ifd_value;
	if (value != ifl->ifl_value) {
		ifl->ifl_value = value;
		chg |= 0x40;
	}
	if (arp_ifl_ifinfo_process != nullptr) {
		unit_arp_info u;
		int arp_chg = 0;
		arp_ifl_ifinfo_process(ifl, unit_arp_info_of(req, &u), (int)(req->er_flags & cfg_mask()),
				       2, &arp_chg);
		chg |= (uint32_t)arp_chg;
	}
	uint32_t m = cfg_mask(), flags = (ifl->ifl_flags & ~m) | (req->er_flags & m);
	// The side of a shared uplink that does not own the unit keeps the
	// flags the owner's side gave it.
	if (ifd->ifd_sul != nullptr && !sul_is_ifl_owner(ifl) && !IS_REPLICATED())
		flags = ifl->ifl_flags;
	uint32_t was = ifl->ifl_flags;
	// A cross-connect's loss-of-signal mark goes through its own change,
	// which tells the device's VLAN hook.
	bool ccc = IS_REPLICATED() && ether_ifl_is_ccc_tcc_vpls(ifl);
	uint32_t cccdown = flags & IFF_CCCDOWN;
	if (ccc)
		flags = (flags & ~(uint32_t)IFF_CCCDOWN) | (was & IFF_CCCDOWN);
	if (flags != ifl->ifl_flags) {
		ifl->ifl_flags = flags;
		chg |= 0x1;
	}
	if (ccc)
		ether_ifl_ccc_status_change(ifd, ifl, cccdown != 0);
	if (chg != 0) {
		if ((was & 0xf) && !(flags & 0xf))
			if (iff_t *f6 = iff_find(ifl, 28); f6 && f6->iff_procs && f6->iff_procs->ifchange)
				f6->iff_procs->ifchange(f6, 0, chg);
		ifl_change(ifl, chg);
	}
	return 0;
}

int ifl_remove_unit(ifl_t *ifl)
{
	if (ifl == nullptr)
		return ENOENT;
	if (ifl->ifl_iffs != nullptr)
		return EISCONN;   // 56: the unit still carries families
	ifl_t *phy = ifl_get_phy_ifl(ifl);
	if (phy == nullptr)
		return ENOENT;
	bool stacked = ifl_is_stacked(ifl);
	bool vlan = tagged(ifl->ifl_vlan_tag);
	if (vlan)
		ether_vid_delete(ifl, ifl, ifl->ifl_vlan_tag, 0);
	else if (stacked)
		ether_chan_delete(phy, ifl, 0, ifl->ifl_channel, 0);
	if (!stacked) {
		ifl_detach(ifl, 0xffff, 1);
		sul_ifl_free(ifl);
	}
	i802_ifl_filter_detach(ifl);
	free(ifl->ifl_vlan_tag, M_RNODE);
	ifl->ifl_vlan_tag = nullptr;
	if (!vlan)
		free(ifl->ifl_stats, M_IFSTAT);
	ifl->ifl_stats = nullptr;
	if (!stacked)
		free(ifl, M_IFLOGICAL);
	return 0;
}

// The slot's contract has the family attached on add and detached before
// it is freed. IPv4's ARP attach and detach do that; until ARP is built in,
// this does it around IPv4's own operation.
bool attached(const ifl_t *ifl, const iff_t *iff)
{
	return iff->iff_af < IF_AF_MAX && iftable[iff->iff_af] != nullptr &&
	       itable32_lookup(iftable[iff->iff_af], ifl->ifl_index) == iff;
}

int inet_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra)
{
	if (op == 3 && iff != nullptr && arp_iffdetach == nullptr && attached(ifl, iff))
		iff_detach(iff);
	int error = in_ether_iffconfig(ifl, iff, op, msg, out, extra);
	if (op != 1 || error != 0 || attached(ifl, *out))
		return error;
	if ((error = iff_attach(ifl, *out)) != 0) {
		(void)in_ether_iffconfig(ifl, *out, 3, msg, out, extra);
		*out = nullptr;
	}
	return error;
}

} // namespace

int ether_ifattach(ifd_t *ifd)
{
	ifd->ifd_media.ifm_type = 3;
	ifd->ifd_media.ifm_link = 1;
	ifd->ifd_media.ifm_iftype = 6;
	ifd->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
	ifd->ifd_media.ifm_mtu = 1514;
	ifd->ifd_procs.input = ether_input;
	ifd->ifd_procs.iflconfig = ether_iflconfig;
	ifd->ifd_procs.iflpointchange = ether_iflpointchange;
	ifd->ifd_procs.iffconfig = ether_iffconfig;
	ifd->ifd_procs.iffpointchange = ether_iffpointchange;
	ifd->ifd_procs.iffinfo = ether_iffinfo;
	// The driver leaves the station address in the first record.
	uint8_t mac[ETHER_ADDR_LEN];
	memcpy(mac, dev_mac(ifd), sizeof mac);
	init_lladdr(ifd->ifd_lladdr_recs[0], mac);
	init_lladdr(ifd->ifd_lladdr_recs[1], mac);
	ifd->ifd_lladdr = (struct sockaddr *)ifd->ifd_lladdr_recs[0];
	ifd->ifd_lladdr2 = (struct sockaddr *)ifd->ifd_lladdr_recs[1];
	ifd->ifd_cfg_word = 0;
	ifd->ifd_value = 0;
	auto *f = (struct i802_filter *)malloc(sizeof(struct i802_filter), M_IFMADDR,
					       M_NOWAIT | M_ZERO);
	if (f == nullptr || i802_filter_init(f, mac, M_NOWAIT) != 0)
		panic("ether_attach filter init");
	ifd->ifd_i802_filter = f;
	uint32_t three = 3;
	memcpy(ifd->ifd_devstats + IF_STATS_TYPE_WORD, &three, sizeof three);
	return ifd_attach(ifd);
}

void ether_ifdetach(ifd_t *) {}

int ether_modevent(void *, int event)
{
	return event == 0 || event == 1 ? 0 : EOPNOTSUPP;
}

int ether_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, void *msg, ifl_t **out)
{
	auto *req = (struct ether_ifl_req *)msg;
	ifl_t *saved = req->er_stacked;
	req->er_stacked = ifl;
	int error;
	switch (op) {
	case 1:
		error = ifl_add(ifd, ifl, req, out);
		break;
	case 2:
		error = ifl_modify(ifd, ifl, req);
		break;
	case 3:
		error = ifl_remove_unit(ifl);
		break;
	case 4:
		error = req->er_query == 1 ? (req->er_answer = 0, 0) : EOPNOTSUPP;
		break;
	default:
		error = EOPNOTSUPP;
	}
	req->er_stacked = saved;
	return error;
}

int iff_get_l3iff_count(ifl_t *ifl)
{
	int n = 0;
	for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
		n += f->iff_af == 2 || f->iff_af == 28 || f->iff_af == 37 || f->iff_af == 40;
	return n;
}

namespace {

bool l3_family(int af) { return af == 2 || af == 28 || af == 37 || af == 40; }

int ether_iff_dispatch(int af, ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out,
		       void *extra)
{
	switch (af) {
	case 38:
		return tnp_ether_iffconfig != nullptr
			   ? tnp_ether_iffconfig(ifl, iff, op, msg, out, extra) : EPFNOSUPPORT;
	case 54:
		return msvc_ether_iffconfig(ifl, iff, op, msg, out, extra);
	case 2:
		return in_ether_iffconfig != nullptr ? inet_iffconfig(ifl, iff, op, msg, out, extra)
						     : EPFNOSUPPORT;
	default:
		return EPFNOSUPPORT;
	}
}

} // namespace

int ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra)
{
	auto *req = (struct ether_iff_req *)msg;
	// The owner side of a shared uplink keeps the families; the other
	// side's units take the message without building any.
	if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_sul != nullptr &&
	    !sul_is_ifl_owner(ifl)) {
		if (out != nullptr)
			*out = iff;
		return 0;
	}
	int af = iff != nullptr ? iff->iff_af : req->fr_af;
	int before = ifl != nullptr ? iff_get_l3iff_count(ifl) : 0;
	// The unit's token comes with its first layer-3 family.
	bool took = false;
	if (op == 1 && l3_family(af) && before == 0 && hw_token_procs != nullptr) {
		if (int e = ether_iff_hw_token_proc(ifl, 1, 1, 0))
			return e;
		took = true;
	}
	uint64_t old_flags = iff != nullptr ? iff->iff_flags : 0;
	int error = ether_iff_dispatch(af, ifl, iff, op, msg, out, extra);
	if (error != 0) {
		if (took)
			ether_iff_hw_token_proc(ifl, 3, 0, 1);
		return error;
	}
	if (op == 3 && hw_token_procs != nullptr)
		return ether_iff_hw_token_proc(ifl, 3, iff_get_l3iff_count(ifl), before);
	if ((af == 2 || af == 28) && iff != nullptr && hw_token_procs != nullptr)
		iff_ifa_hw_token_change(iff, (uint32_t)old_flags, (uint32_t)(old_flags >> 32));
	return 0;
}

int ether_iff_hw_token_proc(ifl_t *ifl, int op, int new_count, int old_count)
{
	struct hw_token_procs *t = hw_token_procs;
	if (t == nullptr || ifl == nullptr)
		return 0;
	if (t->ifl_skip != nullptr && t->ifl_skip(ifl) != 0)
		return 0;
	if (op == 1 && old_count == 0 && new_count == 1) {
		if (t->ifl_alloc == nullptr)
			return 0;
		uint32_t token = 0;
		int error = t->ifl_alloc(ifl, &token);
		// A replica's token arrives with the master's request.
		if (IS_REPLICATED() || error != 0)
			return error;
		ifl->ifl_channel = token;
	} else if (op == 3 && old_count == 1 && new_count == 0) {
		if (t->ifl_release == nullptr)
			return 0;
		if (int error = t->ifl_release(ifl, ifl->ifl_channel))
			return error;
		ifl->ifl_channel = 0xffffffffu;
	} else {
		return 0;
	}
	ifl_change(ifl, 0x400);
	return 0;
}

void iff_ifa_hw_token_change(iff_t *iff, uint32_t, uint32_t old_flags2)
{
	struct hw_token_procs *t = hw_token_procs;
	if (t == nullptr || iff == nullptr)
		return;
	bool was = (old_flags2 & IFF_F2_HW_TOKEN) != 0;
	bool now = ((iff->iff_flags >> 32) & IFF_F2_HW_TOKEN) != 0;
	if (was == now)
		return;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		rnh_t *nh = a->ifa_dest_nh;
		if (nh == nullptr)
			continue;
		if (now) {
			if (t->ifa_alloc == nullptr)
				continue;
			uint32_t token = nh->rnh_hw_id;
			if (t->ifa_alloc(a, nh, &token) != 0)
				continue;
			nh->rnh_hw_id = token;
		} else {
			if (t->ifa_release == nullptr)
				continue;
			t->ifa_release(a, nh, 2);
		}
		ifa_changed(a);
		rnh_change(nh);
	}
}

int msvc_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *)
{
	auto *req = (struct ether_iff_req *)msg;
	uint32_t mask = 0;
	switch (op) {
	case 1: {
		auto *f = (iff_t *)malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO);
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &msvc_procs != nullptr ? &msvc_procs : nullptr;
		f->iff_flags = (uint64_t)req->fr_flags2 << 32 | req->fr_flags;
		f->iff_af = 54;
		f->iff_table_id = req->fr_table_id;
		int error = iff_copy_filter != nullptr ? iff_copy_filter(f, req->fr_filters, &mask) : 0;
		if (error == 0)
			error = iff_attach(ifl, f);
		if (error != 0) {
			if (iff_free_filter != nullptr)
				iff_free_filter(f);
			free(f, M_IFFAMILY);
			return error;
		}
		*out = f;
		return 0;
	}
	case 2: {
		uint64_t flags = (uint64_t)req->fr_flags2 << 32 | req->fr_flags;
		bool changed = flags != iff->iff_flags;
		iff->iff_flags = flags;
		int error = iff_copy_filter != nullptr ? iff_copy_filter(iff, req->fr_filters, &mask) : 0;
		if (error == 0 && (changed || mask != 0))
			iff_change(iff);
		return error;
	}
	case 3:
		iff_detach(iff);
		if (iff_free_filter != nullptr)
			iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int ether_iflpointchange(ifd_t *, ifl_t *, void *) { return EOPNOTSUPP; }
int ether_iffpointchange(ifl_t *, iff_t *, void *) { return EOPNOTSUPP; }

void ether_do_ifchange(ifd_t *ifd, ifl_t *ifl, uint32_t change, uint32_t flags)
{
	if (ifd->ifd_media.ifm_mtu != ifl->ifl_mtu) {
		ifl->ifl_mtu = ifd->ifd_media.ifm_mtu;
		ifl_change(ifl, 8);
		flags |= 8;
	}
	for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
		if (f->iff_procs != nullptr && f->iff_procs->ifchange != nullptr)
			f->iff_procs->ifchange(f, (int)change, flags);
	if (flags & 1) {
		if (ifl->ifl_flags & 0xf)
			ifl->ifl_kflags &= ~0x020;
		else
			ifl->ifl_kflags |= 0x020;
	}
}

static void ifchange_node(struct vlan_node *vn, void *arg)
{
	auto *a = (uint32_t *)arg;
	if (vn->vn_ifl != nullptr)
		ether_do_ifchange(vn->vn_ifl->ifl_dev, vn->vn_ifl, a[0], 0);
}

void ether_ifchange(ifd_t *ifd, uint32_t change)
{
	if (!(change & 0xe))
		return;
	if (ifd->ifd_vid_tree != nullptr) {
		uint32_t arg[1] = {change};
		ether_vid_walk(ifd, ifchange_node, arg);
	} else if (ifl_t *root = ifl_findnext(ifd, nullptr)) {
		ether_do_ifchange(ifd, root, change, 0);
	}
	if (change & 0x2) {
		if ((ifd->ifd_flags & 0xf) || (ifd->ifd_devflags & 0x1008))
			ifd->ifd_kflags &= ~0x02;
		else
			ifd->ifd_kflags |= 0x02;
	}
}

void ether_iflchange(ifl_t *ifl, uint32_t mask)
{
	for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
		if (f->iff_procs != nullptr && f->iff_procs->ifchange != nullptr)
			f->iff_procs->ifchange(f, 0, mask);
}

const void *ether_mac_change_addr;

int ether_ifdpointchange_field(ifd_t *ifd, void *msg, int field, uint32_t *changed)
{
	if (field != 8)
		return ifd_ifd_pointchange_field(ifd, (const struct if_pointchange_msg *)msg,
						 (uint32_t)field, changed);
	const auto *rec = (const uint8_t *)msg;
	// The record must hold its header, its name and the whole address.
	if (rec == nullptr || rec[0] < 18 || rec[1] != 18 || rec[10] != ETHER_ADDR_LEN ||
	    rec[0] < 18 + rec[9]) {
		kern_log(LOG_ERR, "invalid sdl info\n");
		return EINVAL;
	}
	const uint8_t *mac = rec + 12 + rec[9];
	auto *la = (struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0];
	if (memcmp(la->la_addr, mac, ETHER_ADDR_LEN) == 0)
		return 0;
	*changed |= 8;
	if (ifd->ifd_trace)
		kern_log(LOG_DEBUG, "%s: Updating mac address\n", ifd->ifd_name);
	if (ifd->ifd_procs.ifdconfig != nullptr) {
		ether_mac_change_addr = mac;
		ifd->ifd_procs.ifdconfig(ifd, 2, (void *)mac);
		ether_mac_change_addr = nullptr;
	}
	memcpy(la->la_addr, mac, ETHER_ADDR_LEN);
	ether_ifchange(ifd, *changed);
	return 0;
}

int ether_ifdpointchange_flag(ifd_t *ifd, void *msg, uint32_t flag, int set)
{
	if (flag == 0x4000000)
		if (int error = ether_enableoam(ifd, set))
			return error;
	if (flag == 0x8 || flag == 0x2000000 || flag == 0x4000000) {
		if (set)
			ifd->ifd_flags |= flag;
		else
			ifd->ifd_flags &= ~flag;
		ifd_change(ifd, 2);
		return 0;
	}
	(void)msg;
	uint32_t mask = 0;
	return ifd_ifd_pointchange_flag(ifd, flag, &mask);
}

struct mbuf *ether_header_to_ether_vlan_header(uint16_t vid, struct mbuf *m)
{
	if (!(m->m_flags & M_EXT) && m->m_data - 4 >= m->m_pktdat) {
		m->m_data -= 4;
		m->m_len += 4;
	} else if ((m = m_prepend(m, 4, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	m->m_pkthdr.len += 4;
	if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr)
		return nullptr;
	uint8_t *p = mtod(m, uint8_t *);
	memmove(p, p + 4, 12);
	p[12] = 0x81;
	p[13] = 0x00;
	p[14] = (uint8_t)(vid >> 8);
	p[15] = (uint8_t)vid;
	return m;
}

struct mbuf *ether_vlan_header_to_ether_header(struct mbuf *m, uint16_t *vid)
{
	if (m->m_pkthdr.len < ETHER_VLAN_HDR_LEN) {
		m_freem(m);
		return nullptr;
	}
	if (m->m_len < ETHER_VLAN_HDR_LEN && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr)
		return nullptr;
	uint8_t *p = mtod(m, uint8_t *);
	*vid = (uint16_t)((p[14] << 8 | p[15]) & 0xfff);
	if ((p[12] << 8 | p[13]) != ETHERTYPE_VLAN) {
		m_freem(m);
		return nullptr;
	}
	p[12] = p[16];
	p[13] = p[17];
	memmove(p + 4, p, 14);
	m_adj(m, 4);
	return m;
}

struct mbuf *ether_set_vlan_user_prior(ifl_t *ifl, struct mbuf *m)
{
	if ((m->m_flags & M_NOPRIO) || ifl->ifl_subunit == ETHER_UNIT_SPECIAL ||
	    m->m_pkthdr.len <= 17)
		return m;
	int want = m->m_pkthdr.len < 38 ? m->m_pkthdr.len : 38;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr)
		return nullptr;
	uint8_t *p = mtod(m, uint8_t *);
	uint16_t outer = (uint16_t)(p[12] << 8 | p[13]), inner = (uint16_t)(p[16] << 8 | p[17]);
	if (outer == ETHERTYPE_SLOW || (p[14] & 0xe0) || inner == ETHERTYPE_CFM)
		return m;
	bool ipv4 = inner == ETHERTYPE_IP && m->m_pkthdr.len >= 38 && (p[18] >> 4) == 4;
	uint8_t tos = m->m_pkthdr.len >= 38 ? p[19] : 0, entry = dscp_to_802_1_map[tos / 4];
	bool dscp = (lt_feature_status & 0x4) != 0 && entry >= 16;
	int prio = 0;
	if (m->m_flags & M_LOCALGEN) {
		if (inner == ETHERTYPE_IP && (lt_feature_status & 0x4))
			prio = !ipv4 ? -1 : dscp ? entry & 0xf : 6;
		else
			prio = 6;
	} else if (inner < ETHER_MAX_8023_LEN || inner == ETHERTYPE_8870) {
		return m;
	} else if (inner == ETHERTYPE_IP) {
		prio = !ipv4 ? -1 : dscp ? entry & 0xf : tos >> 5;
	}
	if (prio > 0)
		p[14] |= (uint8_t)(prio << 5);
	return m;
}

// The multicast-filter request a device's mfilter slot takes.
struct ether_mfilter_req {
	uint32_t mr_op;
	int16_t mr_index;
	uint8_t mr_plen;
	uint8_t mr_addr[ETHER_ADDR_LEN];
	void *mr_substruct;
	ifl_t *mr_ifl;
};

int ether_add_da_mac_filter(ifd_t *ifd, const uint8_t *addr, ifl_t *ifl, int add)
{
	auto *f = (struct i802_filter *)(ifl != nullptr ? ifd_i802_filter_list(ifd, ifl)
							: ifd->ifd_i802_filter);
	if (f == nullptr)
		f = (struct i802_filter *)ifd->ifd_i802_filter;
	if (f == nullptr)
		return EINVAL;
	struct ether_mfilter_req r = {};
	memcpy(r.mr_addr, addr, ETHER_ADDR_LEN);
	r.mr_plen = 48;
	r.mr_ifl = ifl;
	if (add) {
		int program = 0;
		struct i802_entry *e = nullptr;
		if (int error = i802_filter_add(f, 48, addr, 0, M_NOWAIT, &program, &e, nullptr))
			return error;
		if (e == nullptr || e->ie_refcnt != 1 || ifd->ifd_procs.mfilter == nullptr)
			return 0;
		r.mr_op = 1;
		r.mr_index = -1;
		r.mr_substruct = e;
		int error = ifd->ifd_procs.mfilter(ifd, &r, addr);
		if (error != 0) {
			kern_log(LOG_ERR, "%s %d: Failed to add 802.3ah multicast filter on %s\n",
				 "ether_add_da_mac_filter", 4144, ifd->ifd_name);
			int hw;
			void *sub;
			i802_filter_remove(f, 48, addr, 0, nullptr, &hw, &sub);
		}
		return error;
	}
	int program = 0, hw = -1;
	void *sub = nullptr;
	if (int error = i802_filter_remove(f, 48, addr, 0, &program, &hw, &sub))
		return error;
	if (!program || hw < 0 || ifd->ifd_procs.mfilter == nullptr)
		return 0;
	r.mr_op = 3;
	r.mr_index = (int16_t)hw;
	r.mr_substruct = sub;
	return ifd->ifd_procs.mfilter(ifd, &r, addr);
}

int ether_enableoam(ifd_t *ifd, int enable)
{
	static const uint8_t slow_addr[ETHER_ADDR_LEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
	return ether_add_da_mac_filter(ifd, slow_addr, nullptr, enable);
}

int ether_iffinfo(int op, iff_t *iff, void *info, struct if_addi_entry *entries, void *deps,
		  void *scratch)
{
	return iff->iff_af == 2 && in_ether_iffinfo != nullptr
		       ? in_ether_iffinfo(op, iff, info, entries, deps, scratch)
		       : 0;
}

int ether_is_port_based_ccc_tcc_vpls(ifl_t *ifl)
{
	uint8_t e = ifl->ifl_encaps;
	return e == 27 || e == 39 || e == 45 || e == 49;
}

void ether_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, int down)
{
	if (down) {
		if (ifl->ifl_flags & IFF_CCCDOWN)
			return;
		ifl->ifl_flags |= IFF_CCCDOWN;
		if (ifl->ifl_iffs != nullptr && (ifl->ifl_iffs->iff_flags & 0x80000)) {
			ifl_change(ifl, 1);
			return;
		}
	} else {
		if (!(ifl->ifl_flags & IFF_CCCDOWN))
			return;
		ifl->ifl_flags &= ~IFF_CCCDOWN;
	}
	if (ether_is_port_based_ccc_tcc_vpls(ifl) && ifd->ifd_vlan_hook != nullptr &&
	    ifd->ifd_vlan_hook->vh_callback != nullptr) {
		kern_log(LOG_DEBUG,
			 "%s %d: Change in IFF_CCCDOWN on IFL - GE LOS alarm being %s - sending async "
			 "notification\n",
			 "ether_ifl_ccc_status_change", 3284, down ? "set" : "reset");
		ifd->ifd_vlan_hook->vh_callback(ifl, 32, 0x2000, (struct ether_vlan_hook_arg *)(uintptr_t)(down != 0));
	}
	ifl_change(ifl, 1);
}

int ether_get_normalized_num_tags(ifl_t *ifl)
{
	const struct ether_vlan_tag *t = ifl->ifl_vlan_tag;
	if (t == nullptr)
		return 0;
	int n = be16(t->vt_ntags);
	n += (t->vt_op_outer == 1) - (t->vt_op_outer == 3);
	n += (t->vt_op_inner == 1) - (t->vt_op_inner == 3);
	return n < 0 ? 0 : n;
}

int ether_ifl_is_ccc_tcc_vpls(ifl_t *ifl)
{
	switch (ifl->ifl_encaps) {
	case 14: case 27: case 39: case 42: case 45: case 46: case 47: case 49: case 50:
	case 51: case 72:
		return 1;
	default:
		return 0;
	}
}

uint8_t *ether_aton(const char *s)
{
	static uint8_t ea[ETHER_ADDR_LEN];
	unsigned v[6];
	if (sscanf(s, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
		return nullptr;
	for (int i = 0; i < 6; i++)
		ea[i] = (uint8_t)v[i];
	return ea;
}

// Topology tables.

namespace {

struct topo_hdr {
	struct patricia_root th_root;
	uint32_t topo_node_count;
	uint16_t topo_type;
};
struct topo_node {
	struct patnode tn_node;
	uint8_t tn_data[IFF_TOPO_DATA_LEN];
};

struct topo_node *topo_get(struct topo_hdr *h, const uint8_t *key, int keylen)
{
	struct patnode *n = patricia_get(&h->th_root, (uint16_t)keylen, key);
	return n != nullptr ? PATNODE_TO_STRUCT(struct topo_node, tn_node, n) : nullptr;
}

int topo_delete(void **table, const uint8_t *key, int keylen)
{
	auto *h = (struct topo_hdr *)*table;
	if (h == nullptr || h->topo_node_count == 0)
		return EINVAL;
	struct topo_node *tn = topo_get(h, key, keylen);
	if (tn == nullptr)
		return ENOENT;
	if (!patricia_delete(&h->th_root, &tn->tn_node))
		kern_log(LOG_ERR, "%s: tlv type %d del failed, rc = %d\n", "iff_topology_do_action",
			 h->topo_type, 0);
	free(tn, M_IFFAMILY);
	if (--h->topo_node_count == 0) {
		free(h, M_IFFAMILY);
		*table = nullptr;
	}
	return 0;
}

} // namespace

int iff_topology_do_action(iff_t *iff, void **table, uint16_t tlv_type, const uint8_t *key,
			   int keylen, const uint8_t *data, int datalen, int op, int *changed)
{
	if (op == 1)
		return topo_delete(table, key, keylen);
	if (op != 0 && op != 2)
		return EOPNOTSUPP;
	// The data, key included, must fit the node's area.
	if (datalen > IFF_TOPO_DATA_LEN || keylen > datalen || keylen <= 0)
		return EINVAL;
	auto *h = (struct topo_hdr *)*table;
	// An aggregate that keeps its topology up to date itself takes status
	// updates of the nodes it has, and no new ones.
	ifd_t *d = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	if (op == 2 && d != nullptr && d->ifd_media.ifm_porttype == 29 &&
	    d->ifd_agg_ext != nullptr && d->ifd_agg_ext->ae_topo_update && !IS_REPLICATED()) {
		if (h == nullptr || h->topo_node_count == 0) {
			kern_log(LOG_WARNING, "%s: there is no node to update status\n",
				 "iff_topology_do_action");
			return 0;
		}
		struct topo_node *tn = topo_get(h, key, keylen);
		if (tn == nullptr) {
			kern_log(LOG_WARNING, "%s: node does not exist\n", "iff_topology_do_action");
			return 0;
		}
		memset(tn->tn_data, 0, sizeof tn->tn_data);
		memcpy(tn->tn_data, data, (size_t)datalen);
		*changed = 1;
		return 0;
	}
	if (h == nullptr) {
		h = (struct topo_hdr *)malloc(sizeof *h, M_IFFAMILY, M_NOWAIT | M_ZERO);
		if (h == nullptr) {
			kern_log(LOG_ERR, "malloc to topology header failed\n");
			return ENOMEM;
		}
		*table = h;
	}
	if (h->topo_node_count != 0 && h->topo_type != tlv_type)
		panic("Assertion %s (file %s, line %d) failed!", "iff_topo_hdr->topo_type == tlv_type",
		      __FILE__, __LINE__);
	if (h->topo_node_count == 0) {
		patricia_root_init(&h->th_root, 0, (uint16_t)keylen, 0);
		h->topo_type = tlv_type;
	}
	if (struct topo_node *tn = topo_get(h, key, keylen)) {
		if (op == 0) {
			kern_log(LOG_WARNING, "%s: node aleady exists\n", "iff_topology_do_action");
			return 0;
		}
		memset(tn->tn_data, 0, sizeof tn->tn_data);
		memcpy(tn->tn_data, data, (size_t)datalen);
		*changed = 1;
		return 0;
	}
	auto *tn = (struct topo_node *)malloc(sizeof(struct topo_node), M_IFFAMILY,
					      M_NOWAIT | M_ZERO);
	if (tn == nullptr) {
		kern_log(LOG_ERR, "malloc to the new node failed\n");
		return ENOMEM;
	}
	memcpy(tn->tn_data, data, (size_t)datalen);
	patricia_node_init_length(&tn->tn_node, (uint16_t)keylen);
	if (!patricia_add(&h->th_root, &tn->tn_node)) {
		kern_log(LOG_ERR, "%s: tlv type %d add failed, rc = %d\n", "iff_topology_do_action",
			 tlv_type, 0);
		free(tn, M_IFFAMILY);
		return EINVAL;
	}
	h->topo_node_count++;
	*changed = 1;
	return 0;
}

void iff_topo_patricia_tree_delete(void **table)
{
	auto *h = (struct topo_hdr *)*table;
	if (h == nullptr)
		return;
	while (struct patnode *n = patricia_find_next(&h->th_root, nullptr)) {
		patricia_delete(&h->th_root, n);
		free(PATNODE_TO_STRUCT(struct topo_node, tn_node, n), M_IFFAMILY);
		h->topo_node_count--;
	}
	if (h->topo_node_count != 0)
		panic("Assertion %s (file %s, line %d) failed!", "iff_topo_hdr->topo_node_count == 0",
		      __FILE__, __LINE__);
	free(h, M_IFFAMILY);
	*table = nullptr;
}

// The "ether" module and its queues' mutexes, before any device attaches.
static void ether_init(void *)
{
	static const struct {
		struct ifqueue *q;
		const char *name;
	} queues[] = {{&arpintrq, "arp_intrq"},  // the name ARP gives it
		      {&tnpintrq, "tnpintrq"},
		      {&ethoam_cfm_intrq, "ethoam_cfm_intrq"},
		      {&ethoam_lfm_esmc_intrq, "ethoam_lfm_esmc_intrq"},
		      {&lacp_intrq, "lacp_intrq"},
		      {&autoconf_intrq, "autoconf_intrq"},
		      {&ptp_intrq, "ptp_inq"}};
	for (const auto &e : queues)
		ifq_init(e.q, e.name, 65000, 500);
}
SYSINIT(ether, (enum sysinit_sub_id)0x3000000, SI_ORDER_FIRST, ether_init, nullptr);
