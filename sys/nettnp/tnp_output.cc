// TNP output: the node's own addresses, the statistics, the checksum,
// fragmentation, the output routine every TNP packet leaves through and
// the Ethernet encapsulation of neighbour entries.

#include "nettnp/tnp.h"
#include "nettnp/tnp_util.h"

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "net/link/netisr.h"
#include "netinet/in_cksum.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

uint32_t tnp_local_addr, fpc_local_addr, tnp_addr_chassis_server;
uint32_t tnp_addr_virt_chassis_server, tnp_vc_local_addr, tnp_vc_server_addr;
uint8_t tnp_virt_chassis_id;
uint16_t tnp_seq;
struct tnpstat_t tnpstat;
struct ifqueue tnplocalq;
uint32_t (*tnp_sender_laddr)(void *sender);

bool tnp_addr_is_ours(uint32_t a)
{
	if (a == tnp_local_addr || a == tnp_addr_chassis_server)
		return true;
	return a != 0 && (a == tnp_addr_virt_chassis_server || a == tnp_vc_local_addr ||
			  a == tnp_vc_server_addr);
}

void tnp_dostats(const uint8_t *h, int output)
{
	struct tnp_stats_block *b = output ? &tnpstat.out : &tnpstat.in;
	int v = tnp_hdr_version(h);
	uint32_t dst = tnp_version_long(v) ? tnp_get32(h + 8) : h[6];
	// 255 counts as a broadcast in the long form too: a reader of the
	// block sees one broadcast count whatever form the header took.
	bool bcast = dst == TNP_BCAST || dst == TNP_BCAST8;
	b->c[bcast ? 1 : 0]++;
	if (h[1] != 0)
		b->c[3]++;
	int p = tnp_hdr_proto(h);
	b->c[8 + (p > 7 ? 0 : p)]++;
	b->c[16 + (v & 3)]++;
}

uint32_t tnp_local_addr_to_ipv4(void) { return tnp_htonl(tnp_local_addr | 0x80000000u); }
uint32_t tnp_chassis_server_to_ipv4(void)
{
	return tnp_htonl(tnp_addr_chassis_server | 0x80000000u);
}

void tnp_sys_set_cid(uint8_t cid)
{
	tnp_chassis_id = cid;
	if (cid != 0)
		printf("INFO: Forcing the TNP chassis ID to be %d\n", cid);
}

void tnp_sys_set_virt_cid(uint8_t cid)
{
	tnp_virt_chassis_id = cid;
	if (cid != 0)
		printf("INFO: Forcing the TNP virtual chassis ID to be %d\n", cid);
}

uint32_t tnp_sys_addr_set_virtual_cid(uint32_t addr)
{
	return (addr & 0x00ff1f3fu) | ((uint32_t)(tnp_virt_chassis_id & 0x3f) << 24);
}

int tnp_is_vc_global_ifl(ifl_t *ifl)
{
	if (ifl == nullptr || !tnp_is_vc() || ifl->ifl_dev == nullptr)
		return 0;
	char name[IFD_NAMELEN];
	uint32_t unit = 0;
	if (tnp_vc_ifname(1, name, &unit) != 0 || name[0] == 0)
		return 0;
	return strcmp(name, ifl->ifl_dev->ifd_name) == 0 && unit == ifl->ifl_subunit;
}

int tnp_is_vc_virtual_ifl(ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return 0;
	char name[IFD_NAMELEN];
	uint32_t unit = 0;
	if (tnp_vc_ifname(0, name, &unit) != 0 || name[0] == 0)
		return 0;
	return strcmp(name, ifl->ifl_dev->ifd_name) == 0;
}

// Checksum span: from the address fields over the payload.
static int sum_span_start(int v) { return tnp_version_long(v) ? 8 : 6; }

int tnp_setsum(int proto, struct mbuf **mp, int len)
{
	struct mbuf *m = *mp;
	int v = tnp_hdr_version(mtod(m, uint8_t *));
	int hl = tnp_hdrlen(v), at;
	switch (proto) {
	case TNP_PROTO_HELLO:
	case TNP_PROTO_CONTROL:
	case TNP_PROTO_TTP:
		return 0;
	case TNP_PROTO_RDP:
		at = 16;
		if (len < 20 || m->m_pkthdr.len < hl + 20)
			break;
		if (m->m_len < hl + 20 && (m = *mp = m_pullup(m, hl + 20)) == nullptr)
			return ENOBUFS;
		break;
	case TNP_PROTO_UDP:
		at = 6;
		if (len < 8 || m->m_pkthdr.len < hl + 8)
			break;
		if (m->m_len < hl + 8 && (m = *mp = m_pullup(m, hl + 8)) == nullptr)
			return ENOBUFS;
		break;
	default:
		m_freem(m);
		*mp = nullptr;
		return EPROTONOSUPPORT;
	}
	if (m->m_len < hl + at + 2) {
		// A payload too short to hold its checksum field.
		m_freem(m);
		*mp = nullptr;
		return ENOBUFS;
	}
	uint8_t *p = mtod(m, uint8_t *) + hl + at;
	p[0] = p[1] = 0;
	int start = sum_span_start(v);
	u_short s = in_cksum_skip(m, hl + len, start);
	if (s == 0)
		s = 0xffff;
	memcpy(p, &s, 2);
	return 0;
}

int tnp_checksum(struct mbuf *m)
{
	const uint8_t *h = mtod(m, const uint8_t *);
	int v = tnp_hdr_version(h);
	int len = tnp_get16(h + 2);
	int hl = tnp_hdrlen(v);
	if (m->m_pkthdr.len < hl + len)
		return 0xffff;
	return in_cksum_skip(m, hl + len, sum_span_start(v));
}

// Room for a header in front: in place when the storage is ours alone.
struct mbuf *tnp_prepend(struct mbuf *m, int hl)
{
	if (m_leadingspace(m) >= hl && m_writable(m)) {
		m->m_data -= hl;
		m->m_len += hl;
	} else if ((m = m_prepend(m, hl, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	m->m_pkthdr.len += hl;
	return m;
}

static void free_chain(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = n;
	}
}

struct mbuf *tnp_fragment(struct mbuf *m, int mtu)
{
	uint8_t *h = mtod(m, uint8_t *);
	int hl = tnp_hdrlen(tnp_hdr_version(h));
	int p = mtu - hl;
	int total = m->m_pkthdr.len - hl;
	if (total <= p) {
		h[1] = 0;
		return m;
	}
	// A block size of zero or less would never end.
	if (p <= 0) {
		m_freem(m);
		return nullptr;
	}
	struct mbuf *last = m;
	int index = 1;
	for (int off = mtu; off < m->m_pkthdr.len; off += p, index++) {
		int blk = m->m_pkthdr.len - off < p ? m->m_pkthdr.len - off : p;
		struct mbuf *f = m_gethdr(M_NOWAIT, MT_DATA);
		struct mbuf *data = f != nullptr ? m_copym(m, off, blk, M_NOWAIT) : nullptr;
		if (data == nullptr) {
			if (f != nullptr)
				m_freem(f);
			free_chain(m);
			return nullptr;
		}
		f->m_data += 32;
		memcpy(mtod(f, uint8_t *), h, hl);
		f->m_len = hl;
		uint8_t *fh = mtod(f, uint8_t *);
		fh[1] = (uint8_t)(TNP_FRAG_MORE | (index & TNP_FRAG_INDEX));
		tnp_put16(fh + 2, (uint16_t)blk);
		f->m_next = data;
		f->m_pkthdr.len = hl + blk;
		f->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
		last->m_nextpkt = f;
		last = f;
	}
	mtod(last, uint8_t *)[1] &= TNP_FRAG_INDEX;
	m_adj(m, mtu - m->m_pkthdr.len);
	h = mtod(m, uint8_t *);
	h[1] = TNP_FRAG_MORE;
	tnp_put16(h + 2, (uint16_t)p);
	return m;
}

int tnp_ether_output(struct tnp_neighbor *nb, struct mbuf *m)
{
	ifl_t *ifl = nb->nb_ifl;
	ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (ifd->ifd_devflags & IFD_DEVF_OUTPUT_OFF) {
		ifd->ifd_odrops++;
		m_freem(m);
		return ENOBUFS;
	}
	if ((ifd->ifd_flags & IFD_F_DOWN_MASK) || (ifd->ifd_devflags & IFD_DEVF_DOWN) ||
	    (ifd->ifd_kflags & IFD_KF_DOWN)) {
		ifd->ifd_odrops++;
		m_freem(m);
		return ENETDOWN;
	}
	tnp_ifl_count_output(ifl, m->m_pkthdr.len);
	if ((m = tnp_prepend(m, ETHER_HDR_LEN)) == nullptr)
		return ENOBUFS;
	memcpy(mtod(m, uint8_t *), nb->nb_ether, ETHER_HDR_LEN);
	if (int e = tnp_vlan_tag(ifl, &m))
		return e;
	return ifd->ifd_procs.devoutput(ifd, m);
}

} // extern "C"

namespace {

// Step 6: the chassis-server alias is the source on a master.
bool use_server_source()
{
	bool m = tnp_cap(QVT_CAP_P_MASTER) || tnp_cap(QVT_CAP_MC_LOCAL_MASTER) ||
		 (tnp_cap(QVT_CAP_MC_VC) &&
		  (tnp_cap(QVT_CAP_GLOB_MASTER) || tnp_cap(QVT_CAP_LOCAL_MASTER)));
	static const uint8_t no[][2] = {{0x23, 0x2c}, {0x4b, 0x4e}, {0x57, 0x57}, {0x64, 0x65},
					{0x6b, 0x6b}, {0x6d, 0x6d}, {0x70, 0x75}, {0x77, 0x77}};
	return m && !tnp_in_ranges(qvt_product_type, no, sizeof no / sizeof no[0]);
}

uint32_t choose_source(void *sender, uint32_t src)
{
	if (sender != nullptr && tnp_sender_laddr != nullptr) {
		// An unbound socket (address 0) leaves the choice to the rules below.
		uint32_t a = tnp_sender_laddr(sender);
		if (a != 0 && tnp_addr_is_ours(a))
			return a;
	}
	if (src != 0)
		return src;
	return use_server_source() ? tnp_addr_chassis_server : tnp_local_addr;
}

// Step 8: a global destination wants a global source and the reverse.
uint32_t global_rewrite(uint32_t dst, uint32_t src)
{
	struct wek_props_t *pr = wek_props_now();
	if (pr == nullptr || !pr->vc_global_tnp)
		return src;
	bool dg = dst != TNP_BCAST && tnp_addr_chassis(dst) != 0;
	bool sg = tnp_addr_chassis(src) != 0;
	if (dg == sg)
		return src;
	uint32_t c;
	if (dg && tnp_psd_valid())
		c = (src & 0x00ff003fu) | ((uint32_t)(sctl_sd_psd_id & 0x1f) << 8) | (62u << 24);
	else if (dg)
		c = (src & 0x00ff1f3fu) | ((tnp_chassis_id & 0x3f) << 24);
	else
		c = src & 0x3f;
	return tnp_addr_is_ours(c) ? c : src;
}

bool ttp_direct(uint8_t proto)
{
	static const uint8_t t[][2] = {{0x24, 0x2e}, {0x4b, 0x4e}, {0x57, 0x57}, {0x5b, 0x5b},
				       {0x64, 0x65}, {0x6b, 0x6b}, {0x6d, 0x6d}, {0x6f, 0x75},
				       {0x77, 0x77}};
	return proto == TNP_PROTO_TTP && tnp_in_ranges(qvt_product_type, t, sizeof t / sizeof t[0]);
}

int send_one(struct tnp_neighbor *nb, uint32_t lookup, uint8_t proto, struct mbuf *m)
{
	if (!ttp_direct(proto) && tnp_addr_is_ours(lookup)) {
		ifq_append(&tnplocalq, m);
		netisr_dispatch(NETISR_TNP, m);
		return 0;
	}
	return nb->nb_output(nb, m);
}

// Step 3: a copy through every further interface with a broadcast entry.
int broadcast_copies(struct mbuf *m, uint32_t dst, uint8_t proto, void *sender,
		     uint8_t version, struct tnp_neighbor *first)
{
	for (struct tnp_neighbor *nb = first + 1; nb < tnp_neighbor_table + TNP_MAX_NEIGHBORS;
	     nb++) {
		if (nb->nb_addr != TNP_BCAST || nb->nb_ifl == first->nb_ifl)
			continue;
		struct mbuf *c = m_copypacket(m, M_NOWAIT);
		if (c == nullptr) {
			m_freem(m);
			return ENOBUFS;
		}
		(void)tnp_output_internal(c, dst, 0, proto, nb->nb_ifl, sender, version);
	}
	return 0;
}

} // namespace

extern "C" int tnp_output_internal(struct mbuf *m, uint32_t dst, uint32_t src, uint8_t proto,
				   ifl_t *ifl, void *sender, uint8_t version)
{
	uint32_t lookup = dst;
	if (dst == TNP_BCAST8) {
		lookup = TNP_BCAST;
		version = 1;
	}
	struct tnp_neighbor *nb = lookup != 0 ? tnp_neighbor_lookup(lookup, ifl) : nullptr;
	if (nb == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	uint8_t arg_version = version;
	if (version == 0)
		version = nb->nb_version;
	if (lookup == TNP_BCAST && ifl == nullptr)
		if (int e = broadcast_copies(m, dst, proto, sender, arg_version, nb))
			return e;
	int hl = tnp_hdrlen(version);
	int len = m->m_pkthdr.len;
	if ((m = tnp_prepend(m, hl)) == nullptr)
		return ENOBUFS;
	uint8_t *h = mtod(m, uint8_t *);
	memset(h, 0, hl);
	h[0] = (uint8_t)(version << 4 | (proto & 0xf));
	tnp_put16(h + 2, (uint16_t)len);
	tnp_put16(h + 4, tnp_seq++);
	bool wide = tnp_version_long(version);
	if (wide)
		tnp_put32(h + 8, lookup);
	else
		h[6] = (uint8_t)lookup;
	uint32_t s = choose_source(sender, src);
	if (lookup == TNP_BCAST && (tnp_is_vc_virtual_ifl(ifl) || tnp_is_vc_virtual_ifl(nb->nb_ifl))) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	s = global_rewrite(lookup, s);
	if (wide)
		tnp_put32(h + 12, s);
	else
		h[7] = (uint8_t)s;
	if (int e = tnp_setsum(proto, &m, len))
		return e;
	if (len <= nb->nb_mtu - hl)
		mtod(m, uint8_t *)[1] = 0;
	else if ((m = tnp_fragment(m, nb->nb_mtu)) == nullptr)
		return ENOBUFS;
	tnp_dostats(mtod(m, uint8_t *), 1);
	int error = 0;
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		error = send_one(nb, lookup, proto, m);
		m = n;
	}
	return error;
}

// The platform's global virtual-chassis TNP property, read-only.
static int sysctl_get_global_vc_tnp_mode(SYSCTL_HANDLER_ARGS)
{
	int v = tnp_props()->vc_global_tnp ? 1 : 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	return EINVAL;
}

SYSCTL_DECL(_net_tnp);
SYSCTL_UINT(_net_tnp, OID_AUTO, tnp_local_addr, CTLFLAG_RD, &tnp_local_addr, 0,
	    "TNP local address");
SYSCTL_UINT(_net_tnp, OID_AUTO, tnp_vc_local_addr, CTLFLAG_RD, &tnp_vc_local_addr, 0,
	    "TNP VC local address");
SYSCTL_UINT(_net_tnp, OID_AUTO, tnp_chassis_id, CTLFLAG_RW, &tnp_chassis_id, 0,
	    "TNP chassis id");
SYSCTL_PROC(_net_tnp, OID_AUTO, vc_global_tnp_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_get_global_vc_tnp_mode, "I", "VC global tnp enabled");
