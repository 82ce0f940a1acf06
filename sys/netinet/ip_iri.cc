// Internal routing addresses and TTP over IP: the IPv4 addresses by
// which this engine and the chassis server are known inside the chassis
// (from the platform's slots, which TNP fills), their sysctls, and IP
// protocol 84 carrying internal transport packets between engines.

#include "netinet/ip_iri.h"

#include "dev/qvthost/qvthost.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "net/nexthop/rnh.h"
#include "netinet/in_cksum.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_cmsg.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int IP_HDRLEN = 20;
constexpr int TTP_TABLE_TAG = 84;
constexpr int TTP_PROTO_TAG = 47;
constexpr int TTP_IN = 0, TTP_OUT = 1, TTP_OUTFAIL = 2;

struct wek_props_t *props() { return wek_props_now(); }

uint32_t iri_addr(int (*hook)(uint16_t, void *), uint32_t (*callback)(void), uint16_t table)
{
	if (hook != nullptr) {
		uint32_t a = 0;
		return hook(table, &a) == 0 ? a : 0;
	}
	return callback != nullptr ? callback() : 0;
}

// A type-84 tag names the table a TTP packet goes out through.
bool tag_table(struct mbuf *m, uint16_t *id)
{
	struct m_tag *t = m_tag_locate(m, 0, TTP_TABLE_TAG, nullptr);
	if (t == nullptr)
		return false;
	const uint8_t *p = (const uint8_t *)(t + 1);
	*id = t->m_tag_len >= 4 ? (uint16_t)le32dec(p) : t->m_tag_len >= 2 ? le16dec(p) : 0;
	m_tag_delete(m, t);
	return true;
}

uint16_t ttp_table(struct mbuf *m, uint16_t given)
{
	struct wek_props_t *p = props();
	if (p != nullptr && p->ttp_table_hook != nullptr)
		return (uint16_t)p->ttp_table_hook(m, nullptr);
	uint16_t id;
	if (tag_table(m, &id))
		return id;
	return given != 0 ? given : 1;
}

struct mbuf *prepend_header(struct mbuf *m)
{
	if (m_writable(m) && m_leadingspace(m) >= IP_HDRLEN) {
		m->m_data -= IP_HDRLEN;
		m->m_len += IP_HDRLEN;
	} else if ((m = m_prepend(m, IP_HDRLEN, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	m->m_pkthdr.len += IP_HDRLEN;
	return m;
}

int fail(struct mbuf *m, int e)
{
	if (m != nullptr)
		m_freem(m);
	ipstat.ips_ttp[TTP_OUTFAIL]++;
	return e;
}

} // namespace

extern "C" {

uint32_t (*tnp_local_addr_to_ipv4_callback)(void);
uint32_t (*tnp_chassis_server_to_ipv4_callback)(void);

uint32_t get_iri_ipv4_local_addr(uint16_t table)
{
	struct wek_props_t *p = props();
	return iri_addr(p != nullptr ? p->iri_local_addr_hook : nullptr,
			tnp_local_addr_to_ipv4_callback, table);
}

uint32_t get_iri_ipv4_chassis_server(uint16_t table)
{
	struct wek_props_t *p = props();
	return iri_addr(p != nullptr ? p->iri_chassis_server_hook : nullptr,
			tnp_chassis_server_to_ipv4_callback, table);
}

int iri_ipv4_addr_is_local_default(uint32_t addr, struct mbuf *, uint16_t table)
{
	return addr == get_iri_ipv4_local_addr(table) || addr == get_iri_ipv4_chassis_server(table);
}

int iri_ipv4_addr_is_local(uint32_t addr, struct mbuf *m, uint16_t table)
{
	struct wek_props_t *p = props();
	if (p != nullptr && p->iri_addr_is_local_hook != nullptr)
		return p->iri_addr_is_local_hook(addr, m, table) != 0;
	return iri_ipv4_addr_is_local_default(addr, m, table);
}

int ip_ttp_output(struct mbuf *m, uint32_t dst, uint16_t table)
{
	uint16_t id = ttp_table(m, table);
	rtb_t *rtb = rt_table_get(2, id);
	if (rtb == nullptr)
		return fail(m, EINVAL);
	int len = m->m_pkthdr.len + IP_HDRLEN;
	if (len > 65535)
		return fail(m, EMSGSIZE);
	if ((m = prepend_header(m)) == nullptr)
		return fail(nullptr, ENOBUFS);
	uint8_t *ip = mtod(m, uint8_t *);
	memset(ip, 0, IP_HDRLEN);
	ip[0] = 0x45;
	ip[1] = (uint8_t)ip_deftos;
	be16enc(ip + 2, (uint16_t)len);
	ip[8] = (uint8_t)ip_defttl;
	ip[9] = IPPROTO_TTP;
	memcpy(ip + 16, &dst, 4);
	struct wek_props_t *p = props();
	int kind = p != nullptr && p->ttp_lookup_kind_hook != nullptr ? p->ttp_lookup_kind_hook(m, nullptr)
								      : 3;
	rtentry_t *rt = in_src_rtlookup(kind, ip + 16, 0, rtb, 1);
	rnh_t *nh = rt != nullptr ? rt_get_final_nexthop(rt, 1, 0, rtb, 0) : nullptr;
	if (nh == nullptr)
		return fail(m, EHOSTUNREACH);
	uint32_t src = in_primary(rtb, nh, 0, 0, 0);
	if (src == 0)
		return fail(m, EADDRNOTAVAIL);
	memcpy(ip + 12, &src, 4);
	be16enc(ip + 4, ip_do_randomid ? ip_randomid() : ip_id++);
	ip[10] = ip[11] = 0;
	u_short sum = in_cksum_skip(m, IP_HDRLEN, 0);
	memcpy(ip + 10, &sum, 2);
	m->m_pkthdr.rcvif = 0;   // unbound: ip_output binds a local delivery itself
	int e;
	if (iri_ipv4_addr_is_local(dst, m, id)) {
		if (p == nullptr || p->ttp_output_hook == nullptr)
			return fail(m, EINVAL);
		e = p->ttp_output_hook(m, nullptr);
	} else {
		e = ip_output(m, rtb, rt, 0, nullptr);
	}
	if (e != 0)
		ipstat.ips_ttp[TTP_OUTFAIL]++;
	else
		ipstat.ips_ttp[TTP_OUT]++;
	return e;
}

// This kernel consumes TTP packets without delivering them.
void ip_ttp_input(struct mbuf *m, int)
{
	if (m->m_pkthdr.len < IP_HDRLEN ||
	    (m->m_len < IP_HDRLEN && (m = m_pullup(m, IP_HDRLEN)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		ipstat.ips_ttp[TTP_IN]++;
		return;
	}
	m_freem(m);
	ipstat.ips_ttp[TTP_IN]++;
}

int yad_add_update_tag_ttp_proto(struct mbuf *m, uint8_t proto)
{
	struct m_tag *t = m_tag_locate(m, 0, TTP_PROTO_TAG, nullptr);
	if (t == nullptr) {
		if ((t = m_tag_alloc(0, TTP_PROTO_TAG, 4, M_NOWAIT)) == nullptr)
			return ENOBUFS;
		memset(t + 1, 0, 4);
		m_tag_prepend(m, t);
	}
	*(uint8_t *)(t + 1) = proto;
	return 0;
}

// --- The services platform's forwarding-engine tag -------------------------------

int yad_parse_cmsg_debug, ip_l3_offset_calc_debug;

} // extern "C"

namespace {

// Offsets in the 40-byte record.
enum { PT_KIND = 0, PT_VLEN = 4, PT_FLAGS = 6, PT_REP = 7, PT_BOUND = 8, PT_OUTIFL = 12,
       PT_W16 = 16, PT_W20 = 20, PT_TABLE = 28, PT_IPLEN = 32 };
constexpr uint8_t PT_F_CONTROL = 0x2, PT_F_BCAST = 0x4;

uint32_t word(const uint8_t *r, int off)
{
	uint32_t v;
	memcpy(&v, r + off, 4);
	return v;
}

void set_word(uint8_t *r, int off, uint32_t v) { memcpy(r + off, &v, 4); }

// A cleared record: the two interface words all ones, the rest 0.
void clear_record(uint8_t *r)
{
	memset(r, 0, PFE_TAG_FIXED);
	set_word(r, PT_BOUND, 0xffffffffu);
	set_word(r, PT_OUTIFL, 0xffffffffu);
	set_word(r, PT_KIND, PFE_TAG_KIND_OUT);
}

struct m_tag *new_record_tag(void)
{
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_PFE, PFE_TAG_FIXED, M_NOWAIT);
	if (t != nullptr)
		clear_record((uint8_t *)m_tag_data(t));
	return t;
}

const char FRAG_FN[] = "yad_add_update_pfe_tag_in_ip_frag";

// The fragment's bytes, 16 to a line, for the debug log.
void dump_mbuf(const struct mbuf *m)
{
	kern_log(LOG_DEBUG, "packet dump for mbuf of length %d \n", m->m_len);
	const uint8_t *p = mtod(m, const uint8_t *);
	for (int i = 0; i < m->m_len; i += 16) {
		char line[16 * 3 + 1] = "";
		for (int j = i; j < m->m_len && j < i + 16; j++)
			snprintf(line + 3 * (j - i), 4, "%02x ", p[j]);
		kern_log(LOG_DEBUG, "%s \n", line);
	}
}

// The IP length of the header at offset off of the chain: IPv4 total
// length, IPv6 payload length + 40; 0 when the header is not whole in one
// mbuf there (said in the debug log when asked).
uint32_t yad_get_ip_length(struct mbuf *m, int off, bool log = false)
{
	struct mbuf *top = m;
	int l2 = off;
	for (; m != nullptr && off >= m->m_len; m = m->m_next)
		off -= m->m_len;
	if (m == nullptr) {
		if (log) {
			kern_log(LOG_DEBUG, "%s: incorrect l2size (%d) or mbuf chain error, bailing out\n",
				 FRAG_FN, l2);
			dump_mbuf(top);
		}
		return 0;
	}
	const uint8_t *p = mtod(m, const uint8_t *) + off;
	int have = m->m_len - off;
	bool v6 = have >= 1 && (p[0] >> 4) == 6;
	if (have < (v6 ? 6 : 4)) {
		if (log) {
			kern_log(LOG_DEBUG, "%s: mbuf doesn't include the IP header, bailing out\n",
				 FRAG_FN);
			dump_mbuf(m);
		}
		return 0;
	}
	return v6 ? (uint32_t)be16dec(p + 4) + 40 : be16dec(p + 2);
}

bool qualifies(const rnh_t *nh)
{
	return nh != nullptr && (nh->rnh_type == 11 ||
				 (nh->rnh_type == 2 && (nh->rnh_kflags & 0xc00000u) != 0));
}

// Output flag 0x10: RSVP, ICMP, or UDP to port 3503 is a control packet.
bool control_packet(struct mbuf *m, int family)
{
	uint8_t h[40];
	int need = family == 28 ? 40 : 20;
	if (m->m_pkthdr.len < need)
		return false;
	m_copydata(m, 0, need, (caddr_t)h);
	int proto = family == 28 ? h[6] : h[9];
	if (proto != 17)
		return ip_pfe_ctl_proto(proto, 0);
	int off = family == 28 ? 40 : (h[0] & 0xf) * 4;
	uint8_t u[4];
	if (m->m_pkthdr.len < off + 4)
		return false;
	m_copydata(m, off, 4, (caddr_t)u);
	return ip_pfe_ctl_proto(17, be16dec(u + 2));
}

} // namespace

extern "C" {

int ip_pfe_ctl_proto(int proto, int dport)
{
	return proto == 46 || proto == 1 || (proto == 17 && dport == 3503);
}

void yad_route_update_pfe_tag(void *nhp, struct m_tag *tag)
{
	auto *nh = (rnh_t *)nhp;
	if (tag == nullptr || nh == nullptr)
		return;
	if (qualifies(nh))
		((uint8_t *)m_tag_data(tag))[PT_FLAGS] |= PT_F_BCAST;
}

struct m_tag *yad_add_update_pfe_tag(struct mbuf *m, void *rtbp, void *rtp, int flags, void *pcb,
				     int family)
{
	if (family != 2 && family != 28)
		return nullptr;
	if (family == 28)
		(void)yad_add_update_tag_ttp_proto(m, 6);
	struct m_tag *t = m_tag_locate(m, 0, PACKET_TAG_PFE, nullptr);
	bool fresh = t == nullptr || t->m_tag_len < PFE_TAG_FIXED;
	uint32_t w16 = 0;
	if (fresh) {
		if ((t = new_record_tag()) == nullptr)
			return nullptr;
	} else {
		uint8_t *r = (uint8_t *)m_tag_data(t);
		w16 = word(r, PT_W16);
		if (word(r, PT_KIND) == PFE_TAG_KIND_IN)
			clear_record(r);
	}
	uint8_t *r = (uint8_t *)m_tag_data(t);
	set_word(r, PT_W20, w16);
	set_word(r, PT_W16, 0);
	set_word(r, PT_IPLEN, yad_get_ip_length(m, 0));
	auto *rtb = (rtb_t *)rtbp;
	if (word(r, PT_TABLE) == 0 && rtb != nullptr)
		set_word(r, PT_TABLE, rtb->rtb_id);
	auto *inp = (struct inpcb *)pcb;
	if (word(r, PT_BOUND) == 0xffffffffu)
		set_word(r, PT_BOUND, inp != nullptr ? inp->inp_ifindex : 0xffffffffu);
	if ((flags & 0x10) && control_packet(m, family))
		r[PT_FLAGS] |= PT_F_CONTROL;
	auto *rt = (rtentry_t *)rtp;
	if (rt != nullptr && qualifies(rt->rt_nh))
		r[PT_FLAGS] |= PT_F_BCAST;
	if (qvt_kernel_caps[QVT_CAP_IS_REP0] != 0 && inp != nullptr && (inp->inp_flags2 & 0x8))
		r[PT_REP] = 4;
	set_word(r, PT_KIND, PFE_TAG_KIND_OUT);
	r[PT_VLEN] = r[PT_VLEN + 1] = 0;
	if (fresh)
		m_tag_prepend(m, t);
	return t;
}

// A control message naming the outgoing interface (level 41 type 19, or
// level 0 type 107) becomes a record with that interface word.
int yad_parse_cmsg_to_pfe_tag(void *cmsg, struct mbuf *, struct mbuf *m, int check, int flags)
{
	auto *c = (const struct cmsghdr *)cmsg;
	const uint8_t *data = (const uint8_t *)cmsg + sizeof(struct cmsghdr);
	int off;
	if (c->cmsg_level == 41 && c->cmsg_type == 19)
		off = 16;
	else if (c->cmsg_level == 0 && c->cmsg_type == IPCM_OUTIFL)
		off = 4;
	else
		return 0;
	if (c->cmsg_len < sizeof(struct cmsghdr) + (size_t)off + 4)
		return EINVAL;
	struct m_tag *t = new_record_tag();
	if (t == nullptr)
		return ENOBUFS;
	uint32_t ifx;
	memcpy(&ifx, data + off, 4);
	set_word((uint8_t *)m_tag_data(t), PT_OUTIFL, ifx);
	if (check && (flags & 0x10))
		((uint8_t *)m_tag_data(t))[PT_FLAGS] |= PT_F_CONTROL;
	if (yad_parse_cmsg_debug)
		kern_log(LOG_DEBUG, "%s: Adding ifl_idx:%u into pfe_tag\n", "yad_parse_cmsg_to_pfe_tag",
			 ifx);
	m_tag_prepend(m, t);
	return 0;
}

// Each fragment of the list carries the first fragment's record with its
// own IP length.
void yad_add_update_pfe_tag_in_ip_frag(struct mbuf *m, int l2len, int family, void *rec)
{
	if (m == nullptr || (family != 2 && family != 28))
		return;
	struct m_tag *first = m_tag_locate(m, 0, PACKET_TAG_PFE, nullptr);
	if (family == 28) {
		if (first == nullptr && rec != nullptr && (first = new_record_tag()) != nullptr) {
			memcpy(m_tag_data(first), rec, PFE_TAG_FIXED);
			m_tag_prepend(m, first);
		}
		(void)yad_add_update_tag_ttp_proto(m, 6);
	}
	if (first == nullptr || first->m_tag_len < PFE_TAG_FIXED)
		return;
	uint8_t copy[PFE_TAG_FIXED];
	memcpy(copy, m_tag_data(first), PFE_TAG_FIXED);
	if (ip_l3_offset_calc_debug)
		kern_log(LOG_DEBUG, "%s: Copied from first frag tag_magic: 0x%x, len:%u, offset:%u\n",
			 "yad_add_update_pfe_tag_in_ip_frag", word(copy, PT_KIND),
			 (unsigned)PFE_TAG_FIXED, (unsigned)l2len);
	int n = 1;
	for (struct mbuf *f = m; f != nullptr; f = f->m_nextpkt, n++) {
		struct m_tag *t = m_tag_locate(f, 0, PACKET_TAG_PFE, nullptr);
		if (t == nullptr || t->m_tag_len < PFE_TAG_FIXED) {
			if (family == 28)
				(void)yad_add_update_tag_ttp_proto(f, 6);
			if ((t = new_record_tag()) == nullptr)
				continue;
			memcpy(m_tag_data(t), copy, PFE_TAG_FIXED);
			m_tag_prepend(f, t);
			if (ip_l3_offset_calc_debug)
				kern_log(LOG_DEBUG, "%s: New tag alloc for frag %d\n",
					 "yad_add_update_pfe_tag_in_ip_frag", n);
		}
		uint32_t len = yad_get_ip_length(f, l2len, ip_l3_offset_calc_debug != 0);
		set_word((uint8_t *)m_tag_data(t), PT_IPLEN, len);
		if (n == 1 && ip_l3_offset_calc_debug)
			kern_log(LOG_DEBUG, "%s: New ip_len for first frag with mbuf:%p, is: %u\n",
				 "yad_add_update_pfe_tag_in_ip_frag", (void *)f, len);
	}
}

} // extern "C"

// The internal routing address of a table: 1 or 36735, chosen by a
// 32-bit table id written with the request.
static int sysctl_iri_ipv4_local_addr(SYSCTL_HANDLER_ARGS)
{
	uint32_t table = 1;
	if (req->newptr != nullptr) {
		if (int e = SYSCTL_IN(req, &table, sizeof table))
			return e;
		if (table != 1 && table != 36735)
			return 0;
	}
	uint32_t a = get_iri_ipv4_local_addr((uint16_t)table);
	return SYSCTL_OUT(req, &a, sizeof a);
}

static int sysctl_ip_control_plane(SYSCTL_HANDLER_ARGS)
{
	struct wek_props_t *p = wek_props_now();
	int v = p != nullptr && p->ip_control_plane ? 1 : 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	return e != 0 || req->newptr == nullptr ? e : EPERM;
}

SYSCTL_DECL(_net_inet);
SYSCTL_PROC(_net_inet, OID_AUTO, iri_ipv4_local_addr, CTLTYPE_UINT | CTLFLAG_RW | CTLFLAG_ANYBODY,
	    nullptr, 0, sysctl_iri_ipv4_local_addr, "IU", "Internal routing IPv4 local address");
SYSCTL_PROC(_net_inet, OID_AUTO, ip_control_plane, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_ip_control_plane, "I", "IP control plane");
SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, yad_parse_cmsg_debug, CTLFLAG_RW, &yad_parse_cmsg_debug, 0,
	   "Log the interfaces control messages put into forwarding-engine tags");
SYSCTL_INT(_net_inet_ip, OID_AUTO, l3_offset_calc_debug, CTLFLAG_RW, &ip_l3_offset_calc_debug, 0,
	   "Log the forwarding-engine tags of fragments");
