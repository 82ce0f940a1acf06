// ARP's side of VRRP and of the unit's 802 filter: which MAC answers for
// a VRRP address, and the MACs (published, multicast groups) ARP keeps in
// the filter, with the device told of the entries it must program.

#include "net/if_i802.h"
#include "net/if_stack.h"
#include "net/if_var.h"
#include "netinet/if_arp.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr int MF_ADD = 1, MF_REMOVE = 3;
constexpr uint8_t VRRP_MASTER = 1, VRRP_BACKUP = 2, VRRP_NONE = 4;

// What a device's filter operation reads.
struct arp_mfilter_req {
	uint32_t mr_op;
	int16_t mr_index;
	uint8_t mr_plen;
	uint8_t mr_addr[6];
	void *mr_substruct;
	ifl_t *mr_ifl;
};

// Adds or removes a MAC prefix in the unit's filter; the device hears of
// entries it must program, and a refused add is taken out again.
int filter_change(ifd_t *ifd, ifl_t *ifl, const uint8_t *mac, int plen, bool add,
		  const char *who)
{
	auto *f = (struct i802_filter *)ifd_i802_filter_list(ifd, ifl);
	if (f == nullptr)
		return 0;
	struct arp_mfilter_req r = {};
	memcpy(r.mr_addr, mac, 6);
	r.mr_plen = (uint8_t)plen;
	r.mr_ifl = ifl;
	if (add) {
		int program = 0;
		struct i802_entry *e = nullptr;
		if (int error = i802_filter_add(f, plen, mac, 0, M_NOWAIT, &program, &e, nullptr))
			return error;
		if (!program || ifd->ifd_procs.mfilter == nullptr)
			return 0;
		r.mr_op = MF_ADD;
		r.mr_index = -1;
		r.mr_substruct = e;
		int error = ifd->ifd_procs.mfilter(ifd, &r, mac);
		if (error != 0) {
			char text[18];
			snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
				 mac[2], mac[3], mac[4], mac[5]);
			kern_log(LOG_ERR, "%s: %s ifd_mfilter failed for mac %s error (%d)\n", who,
				 ifd->ifd_name, text, error);
			int hw;
			void *sub;
			i802_filter_remove(f, plen, mac, 0, nullptr, &hw, &sub);
		}
		return error;
	}
	int program = 0, hw = -1;
	void *sub = nullptr;
	if (int error = i802_filter_remove(f, plen, mac, 0, &program, &hw, &sub))
		return error;
	if (!program || ifd->ifd_procs.mfilter == nullptr)
		return 0;
	r.mr_op = MF_REMOVE;
	r.mr_index = (int16_t)hw;
	r.mr_substruct = sub;
	return ifd->ifd_procs.mfilter(ifd, &r, mac);
}

int mac_change(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl, bool add)
{
	if (ifd == nullptr || (ifl != nullptr && !arp_filters_unit(ifl)))
		return 0;
	if (ifl == nullptr && (ifd->ifd_media.ifm_type == 9 || ifd->ifd_media.ifm_type == 24))
		return 0;
	return filter_change(ifd, ifl, mac, 48, add, add ? "arp_add_mac" : "arp_delete_mac");
}

} // namespace

extern "C" {

int arp_add_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl)
{
	return mac_change(ifd, mac, ifl, true);
}

int arp_delete_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl)
{
	return mac_change(ifd, mac, ifl, false);
}

// The group's MAC 01:00:5e + the low 23 bits of the group, as a prefix of
// plen + 16 bits (all 48 for a host group, the 25-bit block for /8 and
// shorter).
int arp_mfilter_mac(int plen, uint32_t group, uint8_t mac[6], int *bits)
{
	uint32_t g = __builtin_bswap32(group);
	if (plen < 4 || plen > 32 || (g >> 28) != 0xe)
		return EINVAL;
	mac[0] = 0x01;
	mac[1] = 0x00;
	mac[2] = 0x5e;
	mac[3] = (uint8_t)(g >> 16 & 0x7f);
	mac[4] = (uint8_t)(g >> 8);
	mac[5] = (uint8_t)g;
	*bits = plen == 32 ? 48 : plen > 8 ? plen + 16 : 25;
	for (int i = 0; i < 6; i++) {
		int keep = *bits - i * 8;
		if (keep <= 0)
			mac[i] = 0;
		else if (keep < 8)
			mac[i] &= (uint8_t)(0xff << (8 - keep));
	}
	return 0;
}

// The family's mfilter procedure: req holds the prefix length and the
// group (network order), two 32-bit words.
int arp_mfilter(iff_t *iff, int op, void *req)
{
	if (iff == nullptr || iff->iff_ifl == nullptr || req == nullptr)
		return EINVAL;
	uint32_t w[2];
	memcpy(w, req, sizeof w);
	uint8_t mac[6];
	int bits;
	if (int e = arp_mfilter_mac((int)w[0], w[1], mac, &bits))
		return e;
	if (op != MF_ADD && op != MF_REMOVE)
		return EINVAL;
	ifl_t *ifl = iff->iff_ifl;
	return filter_change(ifl->ifl_dev, ifl, mac, bits, op == MF_ADD, "arp_mfilter");
}

// Whether to answer for a VRRP address, and with which MAC: the group's
// virtual MAC while master, the unit's own MAC without VRRP, nothing as
// backup.
int serve_vrrp_arp_request(ifa_t *ifa, int *use_vmac, uint8_t *mac)
{
	*use_vmac = 0;
	switch (ifa->ifa_vrrp_state) {
	case VRRP_MASTER: {
		const uint8_t vmac[6] = {0x00, 0x00, 0x5e, 0x00, 0x01, ifa->ifa_vrrp_group};
		memcpy(mac, vmac, 6);
		*use_vmac = 1;
		return 1;
	}
	case VRRP_NONE:
		return 1;
	case VRRP_BACKUP:
		return 0;
	default: {
		const iff_t *iff = ifa->ifa_iff;
		const char *name = iff != nullptr && iff->iff_ifl != nullptr &&
					   iff->iff_ifl->ifl_dev != nullptr
				       ? iff->iff_ifl->ifl_dev->ifd_name
				       : "?";
		kern_log(LOG_ERR, "%s: %s  invalid vrrp mastership state\n", "serve_vrrp_arp_request",
			 name);
		return 0;
	}
	}
}

} // extern "C"
