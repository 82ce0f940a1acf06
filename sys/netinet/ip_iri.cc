// Internal routing addresses and TTP over IP: the IPv4 addresses by
// which this engine and the chassis server are known inside the chassis
// (from the platform's slots, which TNP fills), their sysctls, and IP
// protocol 84 carrying internal transport packets between engines.

#include "netinet/ip_iri.h"

#include "dev/qvthost/qvthost.h"
#include "net/route.h"
#include "net/rt_table.h"
#include "netinet/in_cksum.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr int IP_HDRLEN = 20;
constexpr int TTP_TABLE_TAG = 84;
constexpr int TTP_PROTO_TAG = 47;
constexpr int TTP_IN = 0, TTP_OUT = 1, TTP_OUTFAIL = 2;

struct wek_props_t *props() { return wek_props_now(); }

uint32_t from_hook(int (*hook)(void *out))
{
	uint32_t a = 0;
	if (hook != nullptr && hook(&a) != 0)
		return 0;
	return a;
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

uint32_t get_iri_ipv4_local_addr(uint16_t)
{
	struct wek_props_t *p = props();
	return p != nullptr ? from_hook(p->iri_local_addr_hook) : 0;
}

uint32_t get_iri_ipv4_chassis_server(uint16_t)
{
	struct wek_props_t *p = props();
	return p != nullptr ? from_hook(p->iri_chassis_server_hook) : 0;
}

int iri_ipv4_addr_is_local_default(uint32_t addr, struct mbuf *, uint16_t table)
{
	return addr == get_iri_ipv4_local_addr(table) || addr == get_iri_ipv4_chassis_server(table);
}

int iri_ipv4_addr_is_local(uint32_t addr, struct mbuf *m, uint16_t table)
{
	struct wek_props_t *p = props();
	if (p != nullptr && p->iri_addr_is_local_hook != nullptr)
		return p->iri_addr_is_local_hook(addr) != 0;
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
	m->m_pkthdr.ifl_out = 0;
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
