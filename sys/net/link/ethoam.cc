// Ethernet OAM and DHCP layer-2 paths: CFM (type 0x8902) and LFM (slow
// subtype 3) frames queued for the rawif sockets of the daemons, and the
// output of frames those daemons build, with the flood requests that ask
// the forwarding path to replicate a frame over a bridging domain.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "net/link/if_agg.h"
#include "net/link/if_ether.h"
#include "net/if/if_local.h"
#include "net/lookup/ift.h"
#include "net/link/netisr.h"
#include "net/link/raw_if.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

uint32_t ethoamstat[ETHOAM_NSTATS];
uint64_t dhcpl2_tx_pkt_total, dhcpl2_tx_pkt_drop, dhcpl2_tx_pkt_sent, dhcpl2_pkt_flood_drop,
    dhcpl2_pkt_flood_sent;
int ethoam_max_intr_pkts = 50;
struct ethoam_cfm_system_vars ethoam_cfm_system_vars;

namespace {

ifl_t *ifl_by_index(uint32_t index)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], index) : nullptr;
}

void be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

void be16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

struct m_tag *tag(struct mbuf *m, int type)
{
	return m->m_pkthdr.tags != nullptr ? m_tag_locate(m, 0, type, nullptr) : nullptr;
}

bool add_tag(struct mbuf *m, int type, int len, int how, const void *data)
{
	struct m_tag *t = m_tag_alloc(0, type, len, how);
	if (t == nullptr)
		return false;
	if (len > 0)
		memcpy(m_tag_data(t), data, (size_t)len);
	m_tag_prepend(m, t);
	return true;
}

void delete_tag(struct mbuf *m, int type)
{
	if (struct m_tag *t = tag(m, type))
		m_tag_delete(m, t);
}

void count_out(ifl_t *ifl, int len)
{
	auto *st = (uint8_t *)ifl->ifl_stats;
	*(uint64_t *)(st + 24) += 1;
	*(uint64_t *)(st + 8) += (uint64_t)len;
}

bool flood_feature() { return (wek->wek_props->l2_features[1] & 0x4) != 0; }

// The flood description user space left in tag 41.
struct flood_desc {
	uint16_t type, subtype;
	uint32_t value;       // the three bytes as a 24-bit number, shifted right by 5
	uint16_t tag51;
};

bool read_flood(struct mbuf *m, struct flood_desc *d)
{
	struct m_tag *t41 = tag(m, 41);
	if (t41 == nullptr)
		return false;
	*d = {};
	const auto *p = (const uint8_t *)m_tag_data(t41);
	if (t41->m_tag_len >= 4) {
		memcpy(&d->type, p, 2);
		memcpy(&d->subtype, p + 2, 2);
	}
	if (t41->m_tag_len >= 7)
		d->value = ((uint32_t)p[4] << 16 | (uint32_t)p[5] << 8 | p[6]) >> 5;
	d->tag51 = 0x8000;
	if (struct m_tag *t51 = tag(m, 51); t51 != nullptr && t51->m_tag_len >= 2)
		memcpy(&d->tag51, m_tag_data(t51), 2);
	return true;
}

int tag80_low(struct mbuf *m)
{
	struct m_tag *t = tag(m, 80);
	if (t == nullptr || t->m_tag_len < 2)
		return -1;
	uint16_t v;
	memcpy(&v, m_tag_data(t), 2);
	m_tag_delete(m, t);
	return v & 0xff;
}

// The route table of the unit's family 50 and its chassis-local unit.
int bridge_local(ifl_t *ifl, rtb_t **rtbp, ifl_t **localp, bool log)
{
	iff_t *f = iff_find(ifl, 50);
	if (f == nullptr) {
		if (log)
			kern_log(LOG_ERR, "ERROR : No address family for ifl_index  %d \n",
				 (int)ifl->ifl_index);
		return ENOENT;
	}
	auto *rtb = (rtb_t *)ift_lookup(&rt_table_list[50], f->iff_table_id);
	if (rtb == nullptr) {
		if (log)
			kern_log(LOG_ERR, "ERROR : No RTB for ifl_index  %d \n", (int)ifl->ifl_index);
		return ENOENT;
	}
	ifl_t *local = ifl_find(&ifd_local, rtb->rtb_id);
	if (local == nullptr) {
		if (log)
			kern_log(LOG_ERR, "ERROR : No local IFL \n");
		return ENOENT;
	}
	*rtbp = rtb;
	*localp = local;
	return 0;
}

int flood_key(ifl_t *ifl, uint16_t tag51, uint32_t value, uint8_t *key, bool log)
{
	memset(key, 0, 12);
	rtb_t *rtb;
	ifl_t *local;
	if (int e = bridge_local(ifl, &rtb, &local, log))
		return e;
	be32(key, local->ifl_index);
	be16(key + 4, (uint16_t)value);
	key[6] |= (uint8_t)(((value >> 16) & 0x7) << 5);
	key[8] = 0;
	be16(key + 9, tag51);
	key[11] = 0;
	return 0;
}

bool simulated_or_feature() { return qvt_ulmoret_simulation != 0 || flood_feature(); }

struct mbuf *prefix_cfm(struct mbuf *m, int hdrlen, uint32_t ifl_index)
{
	if (m_writable(m) && m_leadingspace(m) >= 8) {
		m->m_data -= 8;
		m->m_len += 8;
	} else if ((m = m_prepend(m, 8, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	uint32_t w[2] = {(uint32_t)hdrlen, ifl_index};
	memcpy(mtod(m, uint8_t *), w, 8);
	m->m_pkthdr.len += 8;
	return m;
}

} // namespace

int ethoam_cfm_recv_input(struct mbuf **mp, int hdrlen, uint32_t ifl_index)
{
	*mp = prefix_cfm(*mp, hdrlen, ifl_index);
	return *mp == nullptr ? ENOBUFS : 0;
}

int ethoam_cfm_recv_pdu(struct mbuf *m)
{
	ethoamstat[ETHOAM_CFM_RX]++;
	if (ifl_by_index(m->m_pkthdr.rcvif) == nullptr) {
		m_freem(m);
		ethoamstat[ETHOAM_CFM_DROP]++;
		return 1;
	}
	raw_if_input(m, 9);
	ethoamstat[ETHOAM_CFM_DELIVERED]++;
	return 1;
}

int ethoam_lfm_recv_pdu(struct mbuf *m)
{
	ethoamstat[ETHOAM_LFM_RX]++;
	if (ifl_by_index(m->m_pkthdr.rcvif) == nullptr) {
		m_freem(m);
		ethoamstat[ETHOAM_LFM_DROP]++;
		return 1;
	}
	raw_if_input(m, 8);
	ethoamstat[ETHOAM_LFM_DELIVERED]++;
	return 1;
}

namespace {

int lfm_esmc_recv(struct mbuf *m)
{
	int pos = slow_pdu_offset(m);
	uint8_t sub = 0;
	if (m->m_pkthdr.len <= pos || m_copydata_nopanic(m, pos, 1, (caddr_t)&sub) != 0) {
		m_freem(m);
		return 1;
	}
	if (sub == I802_SLOW_SUBTYPE_OAM)
		return ethoam_lfm_recv_pdu(m);
	if (sub == I802_SLOW_SUBTYPE_ESMC) {
		i802_3ad_recv_esmc_pdu(m);
		return 1;
	}
	m_freem(m);
	return 1;
}

} // namespace

void ethoam_cfm_softintr(struct mbuf *m)
{
	slow_drain(&ethoam_cfm_intrq, ethoam_max_intr_pkts, NETISR_ETHOAM_CFM, m,
		   ethoam_cfm_recv_pdu);
}

void ethoam_lfm_esmc_softintr(struct mbuf *m)
{
	slow_drain(&ethoam_lfm_esmc_intrq, ethoam_max_intr_pkts, NETISR_ETHOAM_LFM_ESMC, m,
		   lfm_esmc_recv);
}

int ethoam_cfm_build_flood_key(ifl_t *ifl, uint16_t tag51, uint32_t value, uint8_t *key)
{
	return flood_key(ifl, tag51, value, key, false);
}

int etheroam_cfm_prepare_flood_request(struct mbuf *m, ifl_t *ifl)
{
	struct flood_desc d;
	if (!read_flood(m, &d))
		return EOPNOTSUPP;
	if (d.type == 3 && iff_find(ifl, 40) != nullptr) {
		uint8_t k[8] = {};
		be32(k, ifl->ifl_index);
		delete_tag(m, 41);
		int t80 = tag80_low(m);
		if (t80 >= 0)
			k[4] = (uint8_t)t80;
		if (!add_tag(m, 40, 8, M_NOWAIT, k))
			return ENOBUFS;
		m->m_flags |= 0x80;
		return 0;
	}
	if (d.type != 1 && d.type != 3)
		return EOPNOTSUPP;
	if (!simulated_or_feature() || d.subtype != 7)
		return EOPNOTSUPP;
	delete_tag(m, 41);
	uint8_t key[12];
	int error = ethoam_cfm_build_flood_key(ifl, d.tag51, d.value, key);
	int t80 = tag80_low(m);
	if (t80 >= 0)
		key[7] = (uint8_t)t80;
	if (!add_tag(m, 40, 12, M_NOWAIT, key))
		return ENOBUFS;
	m->m_flags |= 0x80;
	return error;
}

namespace {

ifl_t *out_unit(struct mbuf *m)
{
	ifl_t *ifl = ifl_by_index(m->m_nh_word);
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl : nullptr;
}

// Sends on the unit's device: the device's error, ENETDOWN without an
// output, and whether the counters of the unit could take it.
int send_on(ifl_t *ifl, struct mbuf *m, bool *counted)
{
	ifd_t *ifd = ifl->ifl_dev;
	*counted = false;
	if (ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	int len = m->m_pkthdr.len;
	int error = ifd->ifd_procs.devoutput(ifd, m);
	if (error == 0 && ifl->ifl_stats != nullptr) {
		count_out(ifl, len);
		*counted = true;
	}
	return error;
}

// User space asks for a flood by marking the frame it sends.
bool etheroam_cfm_needs_flooding(const struct mbuf *m) { return (m->m_flags & RAWIF_M_FLOOD) != 0; }
bool dhcpl2_needs_flooding(const struct mbuf *m) { return (m->m_flags & RAWIF_M_FLOOD) != 0; }

int cfm_flood(struct mbuf *m, ifl_t *ifl)
{
	if (iff_find(ifl, 50) != nullptr && !flood_feature()) {
		uint32_t zero = 0;
		if (!add_tag(m, 77, 4, M_WAITOK, &zero) || !add_tag(m, 78, 4, M_WAITOK, &zero))
			return ENOBUFS;
		delete_tag(m, 41);
		return 0;
	}
	if (int e = etheroam_cfm_prepare_flood_request(m, ifl))
		return e;
	if (!add_tag(m, 38, 0, M_NOWAIT, nullptr))
		return ENOBUFS;
	ethoamstat[ETHOAM_CFM_FLOOD]++;
	return 0;
}

} // namespace

int ethoam_cfm_proto_output(struct mbuf *m)
{
	if (m == nullptr)
		return ENOBUFS;
	ethoamstat[ETHOAM_CFM_OUT_TRY]++;
	ifl_t *ifl = out_unit(m);
	if (ifl == nullptr) {
		m_freem(m);
		ethoamstat[ETHOAM_CFM_OUT_FAIL]++;
		return ENOENT;
	}
	m->m_flags |= M_LOCALGEN;
	if (etheroam_cfm_needs_flooding(m)) {
		if (int e = cfm_flood(m, ifl)) {
			ethoamstat[ETHOAM_CFM_FLOOD_FAIL]++;
			m_freem(m);
			return e;
		}
	}
	bool counted;
	int error = send_on(ifl, m, &counted);
	if (error == ENETDOWN && ifl->ifl_dev->ifd_procs.devoutput == nullptr) {
		ethoamstat[ETHOAM_CFM_OUT_FAIL]++;
		return error;
	}
	ethoamstat[counted ? ETHOAM_CFM_SENT : ETHOAM_CFM_OUT_FAIL]++;
	return error;
}

int ethoam_lfm_proto_output(struct mbuf *m)
{
	if (m == nullptr)
		return ENOBUFS;
	ethoamstat[ETHOAM_LFM_OUT_TRY]++;
	ifl_t *ifl = out_unit(m);
	if (ifl == nullptr) {
		m_freem(m);
		ethoamstat[ETHOAM_LFM_OUT_FAIL]++;
		return ENOENT;
	}
	m->m_flags |= M_LOCALGEN;
	(void)add_tag(m, 37, 0, M_NOWAIT, nullptr);
	bool counted;
	int error = send_on(ifl, m, &counted);
	ethoamstat[counted ? ETHOAM_LFM_SENT : ETHOAM_LFM_OUT_FAIL]++;
	return error;
}

int dhcpl2_build_flood_key(ifl_t *ifl, uint16_t tag51, uint32_t value, uint8_t *key)
{
	return flood_key(ifl, tag51, value, key, true);
}

int dhcpl2_build_default_flood_key(ifl_t *ifl, uint16_t type, uint8_t *key)
{
	memset(key, 0, 12);
	rtb_t *rtb;
	ifl_t *local;
	if (int e = bridge_local(ifl, &rtb, &local, true))
		return e;
	be32(key, local->ifl_index);
	if (type == 2)
		be16(key + 4, rtb->rtb_flood_value);
	else
		kern_log(LOG_ERR, "ERROR : invalid flood type %d \n", type);
	return 0;
}

int dhcpl2_prepare_flood_request(struct mbuf *m, ifl_t *ifl)
{
	struct flood_desc d;
	if (!read_flood(m, &d)) {
		kern_log(LOG_ERR, "ERROR : Prep Flood Req Flood Tag is NULL \n");
		return EOPNOTSUPP;
	}
	uint32_t value = 0;
	switch (d.type) {
	case 1:
		if (!simulated_or_feature() || d.subtype != 7)
			return EOPNOTSUPP;
		value = d.value;
		break;
	case 2:
	case 3:
	case 4:
		break;
	default:
		kern_log(LOG_ERR, "ERROR : invalid flood dtype %d \n", d.type);
		return EOPNOTSUPP;
	}
	delete_tag(m, 41);
	m->m_flags |= 0x80;
	uint8_t key[12];
	int error = value != 0 ? dhcpl2_build_flood_key(ifl, d.tag51, value, key)
			       : dhcpl2_build_default_flood_key(ifl, d.type, key);
	if (error != 0)
		return error;
	if (!add_tag(m, 40, 12, M_NOWAIT, key)) {
		kern_log(LOG_ERR, "ERROR : Cannot get Flood Tag \n");
		return ENOBUFS;
	}
	return 0;
}

int dhcpl2_proto_output(struct mbuf *m)
{
	if (m == nullptr)
		return ENOBUFS;
	dhcpl2_tx_pkt_total++;
	ifl_t *ifl = out_unit(m);
	if (ifl == nullptr) {
		m_freem(m);
		dhcpl2_tx_pkt_drop++;
		return ENOENT;
	}
	m->m_flags |= M_LOCALGEN;
	if (dhcpl2_needs_flooding(m)) {
		if (int e = dhcpl2_prepare_flood_request(m, ifl)) {
			dhcpl2_pkt_flood_drop++;
			m_freem(m);
			return e;
		}
		dhcpl2_pkt_flood_sent++;
	}
	bool counted;
	int error = send_on(ifl, m, &counted);
	if (counted)
		dhcpl2_tx_pkt_sent++;
	else
		dhcpl2_tx_pkt_drop++;
	return error;
}

static int ethoam_sysctl_cfm_base_mac_address(SYSCTL_HANDLER_ARGS)
{
	char buf[sizeof(ethoam_cfm_system_vars.cs_mac_str)];
	memcpy(buf, ethoam_cfm_system_vars.cs_mac_str, sizeof(buf));
	buf[sizeof(buf) - 1] = 0;
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	strlcpy(ethoam_cfm_system_vars.cs_mac_str, buf, sizeof(ethoam_cfm_system_vars.cs_mac_str));
	uint8_t *mac = ether_aton(buf);
	if (mac == nullptr) {
		kern_log(LOG_ERR, "%s Invalid CFM base mac address %s",
			 "ethoam_sysctl_cfm_base_mac_address", buf);
		return 0;
	}
	memcpy(ethoam_cfm_system_vars.cs_mac, mac, 6);
	return 0;
}

void ethoam_init(void *)
{
	// Ethernet's start-up may have made them already, with the queues.
	if (!mtx_initialized(&ethoam_cfm_intrq.ifq_mtx))
		mtx_init(&ethoam_cfm_intrq.ifq_mtx, "ethoam_cfm_intrq", nullptr, MTX_DEF);
	if (!mtx_initialized(&ethoam_lfm_esmc_intrq.ifq_mtx))
		mtx_init(&ethoam_lfm_esmc_intrq.ifq_mtx, "ethoam_lfm_esmc_intrq", nullptr, MTX_DEF);
}
SYSINIT(ethoam, (enum sysinit_sub_id)0x8400000, SI_ORDER_THIRD, ethoam_init, nullptr);

SYSCTL_DECL(_net_link_ether);
SYSCTL_PROC(_net_link_ether, OID_AUTO, cfm_base_mac_address, CTLTYPE_STRING | CTLFLAG_RW,
	    nullptr, 0, ethoam_sysctl_cfm_base_mac_address, "A", "CFM base MAC address");
SYSCTL_INT(_net_link_ether, OID_AUTO, ethoam_max_intr_pkts, CTLFLAG_RW, &ethoam_max_intr_pkts, 0,
	   "OAM frames processed in a stretch");
