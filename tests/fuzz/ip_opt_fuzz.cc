// Received IPv4 options under libFuzzer: arbitrary option bytes (any kind,
// length, pointer and flag byte) go through ip_dooptions toward a next hop
// that forwards or one that delivers here, with the switches of the input
// set, over a small fixed table: 10.x is this host, 0.x has no route,
// everything else forwards. Every packet is consumed exactly once (sent,
// answered with an error or delivered), leaves with a header whose sum is
// zero and the length it came with; the option-list routines run on the
// same bytes and keep their bounds.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "net/if/if_var.h"
#include "net/route/route.h"
#include "netinet/in_var.h"
#include "netinet/ip_options.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

struct ipstat ipstat;
struct sysctl_oid_list sysctl__net_inet_ip_children;
uint16_t ip_recv_all[256];
int ip_option_rate = 10000;
struct ip_swqueue option_Q;

namespace {
int live_mbufs, consumed;
int hlen_in, len_in;

struct mbuf *new_mbuf(bool hdr)
{
	auto *m = (struct mbuf *)libc_calloc(1, sizeof(struct mbuf));
	m->m_flags = hdr ? M_PKTHDR : 0;
	m->m_data = hdr ? m->m_pktdat : m->m_dat;
	live_mbufs++;
	return m;
}

uint16_t sum16(const uint8_t *p, int n)
{
	uint32_t s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)s;
}

// The packet as it leaves: intact header, right length, valid sum.
void leaves(struct mbuf *m)
{
	const uint8_t *ip = mtod(m, const uint8_t *);
	if ((ip[0] & 0xf) * 4 != hlen_in || m->m_pkthdr.len != len_in || m->m_len != len_in ||
	    sum16(ip, hlen_in) != 0xffff)
		abort();
	consumed++;
	m_freem(m);
}

int sent(rnh_t *, struct mbuf *m, int flags)
{
	if (flags != 1)
		abort();
	leaves(m);
	return 0;
}

rnh_t here_nh, fwd_nh, recv_nh;
rtentry_t here_rt, fwd_rt;
rtb_t table;
iff_t fam;
ifl_t unit;
} // namespace

extern "C" {
struct mbuf *mb_alloc_mbuf(int, short, int flags)
{
	return new_mbuf((flags & M_PKTHDR) != 0);
}
void m_freem(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_next;
		libc_free(m);
		live_mbufs--;
		m = n;
	}
}
void icmp_error(struct mbuf *m, int type, int code, uint32_t value, int, const void *, int)
{
	if ((type != 12 && type != 3) || (type == 3 && code != 5 && code != 13) ||
	    (type == 12 && (value < 20 || (int)value > hlen_in)))
		abort();
	leaves(m);
}
int ip_input(rnh_t *nh, struct mbuf *m, int)
{
	if (nh != &recv_nh)
		abort();
	leaves(m);
	return 0;
}
rtentry_t *ip_rtmatch(int, const uint8_t *dst, uint32_t, rtb_t *)
{
	if (dst[0] == 0)
		return nullptr;
	return dst[0] == 10 ? &here_rt : &fwd_rt;
}
rtb_t *rt_table_get(int af, uint16_t id)
{
	return af == 2 && id == 0 ? &table : nullptr;
}
iff_t *ip_ifl_family(uint32_t index)
{
	return index == 5 ? &fam : nullptr;
}
uint32_t in_primary(rtb_t *, rnh_t *, uint32_t, uint32_t, int)
{
	return 0x0100000a;
}
int in_ifa_local(const ifa_t *, uint8_t out[4])
{
	memcpy(out, "\x0a\x00\x00\x02", 4);
	return 0;
}
uint32_t iptime(void)
{
	return 0x01020304;
}
uint32_t ip_scan_options(const uint8_t *, int)
{
	return 0;
}
void ip_rate_refill(struct ip_rate_bucket *b, int rate)
{
	b->left = rate;
}
struct mbuf *ip_swqueue_dequeue(struct ip_swqueue *)
{
	return nullptr;
}
rnh_t *nhid_lookup_idx(uint32_t)
{
	return nullptr;
}
void rnh_firstref(rnh_t *) {}
void rnh_noref(rnh_t *) {}
int sysctl_handle_int(SYSCTL_HANDLER_ARGS)
{
	return 0;
}
}

namespace {

void option_lists(const uint8_t *o, size_t n)
{
	struct ip_optlist l{};
	l.ol_len = (uint16_t)(n < IP_OPTLIST_MAX ? n : IP_OPTLIST_MAX);
	l.ol_srcroute = n > 0 ? o[0] : 0;
	memcpy(l.ol_opts, o, l.ol_len);
	(void)ip_checkopts(&l);
	(void)ip_checkoptions(&l, nullptr);
	if (l.ol_srcroute > l.ol_len)
		l.ol_srcroute = 0;
	struct ip_optlist copy = l;
	ip_invertoptions(&copy, nullptr);
	// Only the pointer of a source route and the order of its
	// addresses may change: the length bytes stay.
	if (copy.ol_len != l.ol_len || copy.ol_srcroute > l.ol_len)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	uint8_t ctl = data[0];
	size_t nopt = size - 1 < 40 ? size - 1 : 40;
	option_lists(data + 1, size - 1);
	here_nh = {};
	here_nh.rnh_type = RNH_LOCAL;
	here_nh.rnh_output = sent;
	fwd_nh = {};
	fwd_nh.rnh_type = RNH_UNICAST;
	fwd_nh.rnh_output = sent;
	fwd_nh.rnh_iff = (ctl & 0x40) ? &fam : nullptr;
	recv_nh = {};
	here_rt.rt_nh = &here_nh;
	fwd_rt.rt_nh = &fwd_nh;
	table.rtb_recv_nh = &recv_nh;
	unit.ifl_index = 5;
	fam.iff_ifl = &unit;
	ip_doopts = (ctl & 3) == 3 ? 1 : ctl & 3;
	ip_dosourceroute = (ctl >> 2) & 1;
	ip_acceptsourceroute = (ctl >> 3) & 1;
	ip_rr = ip_ts = 1;
	ip_recv_all[17] = (ctl >> 4) & 1;

	int hlen = 20 + (int)((nopt + 3) & ~3u);
	std::vector<uint8_t> pkt((size_t)hlen + 8, 0);
	pkt[0] = (uint8_t)(0x40 | hlen / 4);
	pkt[3] = (uint8_t)pkt.size();
	pkt[8] = 64;
	pkt[9] = 17;
	memcpy(&pkt[12], "\xc0\x00\x02\x01", 4);
	memcpy(&pkt[16], (ctl & 0x20) ? "\x0a\x00\x00\x01" : "\xc6\x33\x64\x07", 4);
	memcpy(&pkt[20], data + 1, nopt);
	uint16_t c = (uint16_t)~sum16(pkt.data(), hlen);
	pkt[10] = (uint8_t)(c >> 8);
	pkt[11] = (uint8_t)c;
	hlen_in = hlen;
	len_in = (int)pkt.size();

	struct mbuf *m = new_mbuf(true);
	memcpy(m->m_data, pkt.data(), pkt.size());
	m->m_len = m->m_pkthdr.len = len_in;
	m->m_pkthdr.rcvif = 5;
	consumed = 0;
	ip_dooptions((ctl & 0x20) ? &here_nh : &fwd_nh, m, 1);
	if (consumed != 1 || live_mbufs != 0)
		abort();
	return 0;
}
