// The TNP hello protocol: once a second on every TNP interface a
// broadcast listing the addresses this node answers to; receivers learn
// and refresh neighbours from it, notice two engines in one role, and a
// backup adopts the backup alias on hearing the master.

#include "nettnp/tnp.h"
#include "nettnp/tnp_util.h"

#include "dev/qvthost/qvt_product.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/timetc.h"

extern "C" {

int tnp_disable_hello, tnp_detect_collisions, tnp_dual_master_errors_logged;
extern struct callout tnp_hello_thandles[TNP_MAX_IFLS];

#define HELLO_INTERVAL 1000
#define HELLO_HOLD 3000
#define HELLO_MAX_RECORDS 9

void tnp_hello_timeout(void *arg)
{
	auto *ifl = (ifl_t *)arg;
	if (tnp_neighbor_count[1] != 0)
		tnp_hello_send(ifl, 1);
	if (tnp_neighbor_count[2] != 0)
		tnp_hello_send(ifl, 2);
	tnp_hello_send(ifl, 3);
	int slot = tnp_is_ifl_present(ifl);
	if (slot < 0)
		panic("ifl not presernt in the ifl tnp table\n");
	callout_reset(&tnp_hello_thandles[slot], hz, tnp_hello_timeout, ifl);
}

void tnp_hello_arm(int slot)
{
	callout_stop(&tnp_hello_thandles[slot]);
	tnp_hello_timeout(tnp_ifls[slot]);
}

void tnp_hello_stop(int slot) { callout_stop(&tnp_hello_thandles[slot]); }

static uint8_t *put_record(uint8_t *p, int version, uint16_t mtu, uint8_t hc, uint32_t a)
{
	tnp_put16(p, mtu);
	if (!tnp_version_long(version)) {
		p[2] = (uint8_t)a;
		p[3] = hc;
		return p + 4;
	}
	p[2] = 0;
	p[3] = hc;
	tnp_put32(p + 4, a);
	return p + 8;
}

void tnp_hello_send(ifl_t *ifl, int version)
{
	if (tnp_disable_hello)
		return;
	struct tnp_neighbor *own = tnp_neighbor_lookup(tnp_local_addr, ifl);
	if (own == nullptr)
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, 22);
	if (m == nullptr)
		return;
	uint8_t buf[4 + 4 * 8];
	uint8_t *p = buf;
	tnp_put16(p, HELLO_INTERVAL);
	tnp_put16(p + 2, HELLO_HOLD);
	p += 4;
	uint32_t list[4] = {tnp_local_addr, fpc_local_addr, tnp_addr_chassis_server,
			    tnp_props()->vc_global_tnp ? 0 : tnp_addr_virt_chassis_server};
	for (int i = 0; i < 4; i++)
		if (i == 0 || list[i] != 0)
			p = put_record(p, version, own->nb_mtu, own->nb_hopcount, list[i]);
	int len = (int)(p - buf);
	// The payload at the end of the data area leaves room for the headers.
	m->m_data = m_storage_start(m) + MHLEN - len;
	memcpy(mtod(m, uint8_t *), buf, (size_t)len);
	m->m_len = m->m_pkthdr.len = len;
	(void)tnp_output_internal(m, TNP_BCAST, 0, TNP_PROTO_HELLO, ifl, nullptr,
				  (uint8_t)version);
}

void tnp_hello_send_synchronous(ifl_t *ifl)
{
	static const uint8_t none[][2] = {{0x24, 0x2c}, {0x4b, 0x4e}, {0x50, 0x54}, {0x57, 0x57},
					  {0x5b, 0x5b}, {0x5e, 0x5e}, {0x60, 0x60}, {0x64, 0x65},
					  {0x6b, 0x6b}, {0x6d, 0x6d}, {0x70, 0x75}, {0x77, 0x77}};
	if (tnp_in_ranges(qvt_product_type, none, sizeof none / sizeof none[0]))
		return;
	int slot = tnp_is_ifl_present(ifl);
	if (slot < 0) {
		kern_log(LOG_ERR, "%s: tnp not configured on %s", "tnp_hello_send_synchronous",
			 ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "");
		return;
	}
	callout_stop(&tnp_hello_thandles[slot]);
	tnp_hello_timeout(ifl);
}

static void role_aliases(uint32_t *master, uint32_t *backup)
{
	uint32_t base;
	if (tnp_cap(QVT_CAP_MC_VC))
		base = 0;
	else if (tnp_psd_valid())
		base = (62u << 24) | ((uint32_t)sctl_sd_psd_id << 8);
	else
		base = (tnp_chassis_id & 0x3f) << 24;
	*master = base | 1;
	*backup = base | 6;
}

static void dual_role(uint32_t a, uint32_t m, uint32_t b)
{
	bool master = tnp_cap(QVT_CAP_MASTER) != 0;
	const char *fmt = nullptr;
	if (a == m && master)
		fmt = "%s Received TNP server hello when we were master!\n";
	else if (a == b && !master && b == tnp_addr_chassis_server)
		fmt = "%s Received TNP backup hello when we were backup!\n";
	if (fmt != nullptr && tnp_dual_master_errors_logged < 100) {
		tnp_dual_master_errors_logged++;
		kern_log(LOG_ERR, fmt, "tnp_hello_input");
	}
}

// One record; false when a duplicate address ends the hello.
static bool hello_record(const uint8_t *r, int version, const uint8_t *eh, uint32_t expire,
			 ifl_t *ifl, uint32_t m, uint32_t b)
{
	struct tnp_nbr_rec rec = {};
	memcpy(&rec.nr_mtu, r, 2);
	if (tnp_version_long(version)) {
		rec.nr_hopcount = r[3];
		rec.nr_addr = tnp_get32(r + 4);
	} else {
		rec.nr_addr = r[2] == 255 ? TNP_BCAST : r[2];
		rec.nr_hopcount = r[3];
	}
	// An MTU that leaves no room past the header would make every
	// fragment empty.
	if (tnp_get16(r) <= TNP_HDR_LONG)
		return true;
	struct tnp_neighbor *nb = tnp_neighbor_lookup(rec.nr_addr, nullptr);
	dual_role(rec.nr_addr, m, b);
	const uint8_t *src = eh + 6;
	if (nb == nullptr) {
		nb = tnp_neighbor_add(&rec, version, src, expire, ifl, 0);
	} else if (tnp_detect_collisions && nb->nb_ifl != nullptr &&
		   nb->nb_ifl->ifl_index == ifl->ifl_index && memcmp(nb->nb_ether, src, 6) != 0) {
		const uint8_t *e = nb->nb_ether;
		kern_log(LOG_ERR,
			 "Duplicate tnp address %#x receievedon interface %d from mac "
			 "%02x:%02x:%02x:%02x:%02x:%02x nb table mac address "
			 "%02x:%02x:%02x:%02x:%02x:%02x\n",
			 rec.nr_addr, (int)ifl->ifl_index, src[0], src[1], src[2], src[3], src[4],
			 src[5], e[0], e[1], e[2], e[3], e[4], e[5]);
		nb->nb_dup = 1;
		tnpstat.in.c[7]++;
		return false;
	} else {
		(void)tnp_neighbor_update(nb, &rec, version, src, expire, ifl);
	}
	if (!tnp_cap(QVT_CAP_MASTER) && nb != nullptr && tnp_addr_chassis_server == 0 &&
	    rec.nr_addr == m) {
		(void)set_server_tnp_address(b);
		struct wek_props_t *p = tnp_props();
		if (p->ip_control_plane && p->control_plane_hook != nullptr)
			p->control_plane_hook(0, 1, 6);
	}
	return true;
}

void tnp_hello_input(struct mbuf *m, const uint8_t *eh)
{
	ifl_t *ifl = tnp_ifl_by_index(m->m_pkthdr.rcvif);
	if (tnp_disable_hello || ifl == nullptr) {
		m_freem(m);
		return;
	}
	// Entries keep the version's two low bits, the part a receiver reads.
	int version = tnp_hdr_version(mtod(m, uint8_t *)) & 3;
	if (version == 0) {
		m_freem(m);
		return;
	}
	int rs = tnp_version_long(version) ? 8 : 4;
	int hl = tnp_hdrlen(version);
	int len = m->m_pkthdr.len - hl;
	if (len < 4 + rs || len > 4 + HELLO_MAX_RECORDS * rs) {
		m_freem(m);
		return;
	}
	m_adj(m, hl);
	if (m->m_len < len && (m = m_pullup(m, len)) == nullptr)
		return;
	const uint8_t *p = mtod(m, const uint8_t *);
	uint32_t expire = (uint32_t)time_uptime + tnp_get16(p + 2) / 1000u;
	uint32_t ma, ba;
	role_aliases(&ma, &ba);
	for (int off = 4; off + rs <= len; off += rs)
		if (!hello_record(p + off, version, eh, expire, ifl, ma, ba))
			break;
	m_freem(m);
}

} // extern "C"

SYSCTL_DECL(_net_tnp);
SYSCTL_INT(_net_tnp, OID_AUTO, tnp_disable_hello, CTLFLAG_RW, &tnp_disable_hello, 0,
	   "Disable TNP hello");
