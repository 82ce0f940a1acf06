// IPv4 output over fxp0 to the host's Linux stack (tests/kernel/inet_wire.py):
// unit 0 of fxp0 gets an IPv4 family through in_ether_iffconfig, 192.0.2.2
// its local next hop, and the host 192.0.2.1 an ARP next hop made by hand
// with the host's MAC. ICMP echo requests leave through ip_output and
// in_ether_output; Linux's replies come back through ether_input,
// ip_recv_input and the local next hop to ICMP's input slot; a 4,000-byte
// request leaves in fragments; a VLAN unit's request leaves tagged; the subnet's broadcast and the all-hosts
// group leave through the table's broadcast and multicast next hops. The wire cases run only under inet_wire.py
// (ktest.inetwire, ktest.inetfwd); the forwarding case routes between the
// host's two namespaces through fxp0 and fxp1, then ICMP's errors and
// replies through it. Also the output sysctls.

#include "dev/fxp/if_fxp.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/route/route.h"
#include "netinet/if_arp.h"
#include "netinet/in_cksum.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_reass.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

const uint8_t GUEST[4] = {192, 0, 2, 2};
const uint8_t HOST[4] = {192, 0, 2, 1};
const uint8_t HOST_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};
constexpr uint16_t ECHO_ID = 0x4b37;

volatile int replies;
volatile int reply_seq_sum;
volatile int reply_bad;

void icmp_capture(struct mbuf *m, int off)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	if (m->m_len >= off + 8 && p[off] == 0 && be16dec(p + off + 4) == ECHO_ID) {
		if (in_checksum(m, m->m_pkthdr.len - off, off, 0) != 0)
			reply_bad = reply_bad + 1;
		replies = replies + 1;
		reply_seq_sum = reply_seq_sum + be16dec(p + off + 6);
	}
	m_freem(m);
}

// An ICMP echo request from src (GUEST by default) to dst, with room for
// options.
struct mbuf *echo(const uint8_t *dst, uint16_t seq, const uint8_t *opts, int optlen,
		  const uint8_t *src = GUEST)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_data += 32;
	uint8_t *ip = mtod(m, uint8_t *);
	int hlen = 20 + optlen, len = hlen + 8 + 56;
	memset(ip, 0, len);
	ip[0] = (uint8_t)(0x40 | hlen / 4);
	be16enc(ip + 2, (uint16_t)len);
	ip[8] = 64;
	ip[9] = 1;
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	memcpy(ip + 20, opts, optlen);
	uint8_t *icmp = ip + hlen;
	icmp[0] = 8;
	be16enc(icmp + 4, ECHO_ID);
	be16enc(icmp + 6, seq);
	for (int i = 0; i < 56; i++)
		icmp[8 + i] = (uint8_t)(i + seq);
	m->m_len = m->m_pkthdr.len = len;
	u_short s = in_checksum(m, 64, hlen, 0);
	memcpy(icmp + 2, &s, 2);
	return m;
}

template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 100 && !cond(); i++)
		pause("inetw", hz / 10 > 0 ? hz / 10 : 1);
	return cond();
}

// A host as an ARP next hop, resolved by hand, behind a /32 route.
rnh_t *neighbour(iff_t *iff, rtb_t *rtb, const uint8_t *addr, const uint8_t *mac)
{
	size_t size = sizeof(struct arpnh) + in_ether_getl2len(iff);
	auto *an = (struct arpnh *)arp_nh_alloc(size, 0, 0);
	if (an == nullptr)
		return nullptr;
	rnh_t *nh = &an->an_rnh;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_output = in_ether_output;
	nh->rnh_iff = iff;
	nh->rnh_af = 2;
	nh->rnh_table_id = iff->iff_table_id;
	an->an_sin = {16, 2, 0, {addr[0], addr[1], addr[2], addr[3]}, {}};
	nh->rnh_addr = (struct sockaddr *)&an->an_sin;
	an->an_queue = ARP_QUEUE_NONE;
	nh->rnh_ll = iff->iff_ifas;
	in_ether_setrewrite(iff, nh, mac, nullptr, nullptr);
	rnh_attach(nh);
	nh->rnh_rt = rt_add(rtb, 32, addr, 0, 9, 0, 0, nh, nullptr);
	return nh->rnh_rt != nullptr ? nh : nullptr;
}

// Enables a controller and gives its unit 0 an IPv4 family of the MTU
// (0: the default) and the local address addr.
iff_t *ipv4_unit(ifd_t *ifd, uint32_t mtu, const uint8_t *addr)
{
	struct fxp_ifd_req freq = {};
	if (fxp_ifdconfig(ifd, 2, &freq) != 0)
		return nullptr;
	wait_for([&] { return !(ifd->ifd_devflags & FXP_IFD_LINKDOWN); });
	struct ether_ifl_req lreq = {};
	ifl_t *ifl = nullptr;
	if (ether_iflconfig(ifd, nullptr, 1, &lreq, &ifl) != 0)
		return nullptr;
	struct in_ether_iff_req req = {};
	req.ir_base.fr_af = 2;
	req.ir_mtu = mtu;
	iff_t *iff = nullptr;
	if (ether_iffconfig(ifl, nullptr, 1, &req, &iff, nullptr) != 0)
		return nullptr;
	// The address as a /24 record: the table's default local address and
	// the family's primary, which ICMP's errors take as their source.
	auto *ifa = (ifa_t *)malloc(sizeof(ifa_t), M_TEMP, M_WAITOK | M_ZERO);
	ifa->ifa_plen = 24;
	rnh_t *local = nullptr;
	if (in_nhlocal(addr, iff, &local, ifa) != 0)
		return nullptr;
	ifa->ifa_local_nh = local;
	in_ifaadd(iff, ifa);
	return iff;
}

// A tagged unit of the device with an IPv4 family and the local address.
iff_t *vlan_unit(ifd_t *ifd, uint32_t unit, const struct ether_vlan_tag *tag,
		 const uint8_t *addr)
{
	struct ether_ifl_req lreq = {};
	lreq.er_unit = unit;
	lreq.er_tag = tag;
	ifl_t *ifl = nullptr;
	if (int e = ether_iflconfig(ifd, nullptr, 1, &lreq, &ifl)) {
		printf("inet-wire: vlan unit: %d\n", e);
		return nullptr;
	}
	struct in_ether_iff_req req = {};
	req.ir_base.fr_af = 2;
	iff_t *iff = nullptr;
	if (int e = ether_iffconfig(ifl, nullptr, 1, &req, &iff, nullptr)) {
		printf("inet-wire: vlan family: %d\n", e);
		return nullptr;
	}
	auto *ifa = (ifa_t *)malloc(sizeof(ifa_t), M_TEMP, M_WAITOK | M_ZERO);
	ifa->ifa_plen = 24;
	rnh_t *local = nullptr;
	if (in_nhlocal(addr, iff, &local, ifa) != 0)
		return nullptr;
	ifa->ifa_local_nh = local;
	in_ifaadd(iff, ifa);
	return iff;
}

rnh_t *nh_of(rtb_t *rtb, const uint8_t *addr)
{
	rtentry_t *rt = ip_rtmatch(1, addr, 0, rtb);
	return rt != nullptr ? rt->rt_nh : nullptr;
}

// A packet as if received on the family's unit: 20-byte header, then 8
// bytes whose first is the ICMP type when the protocol is ICMP.
struct mbuf *offending(iff_t *iff, const uint8_t *src, const uint8_t *dst, uint8_t proto,
		       uint16_t off, uint8_t type)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_data += 32;
	uint8_t *ip = mtod(m, uint8_t *);
	memset(ip, 0, 28);
	ip[0] = 0x45;
	be16enc(ip + 2, 28);
	be16enc(ip + 6, off);
	ip[8] = 64;
	ip[9] = proto;
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	ip[20] = type;
	if (proto == 17)
		be16enc(ip + 24, 8);
	m->m_len = m->m_pkthdr.len = 28;
	ip_set_cksum(m);
	m->m_pkthdr.rcvif = iff->iff_ifl->ifl_index;
	return m;
}

// What icmp_error refuses, as a table; every case keeps its packet. The
// parameter problems that are sent go to A (inet_wire.py counts them).
void icmp_error_refusals(struct ktest_case *kt__, iff_t *f0)
{
	const uint8_t A[4] = {192, 0, 2, 1}, B[4] = {198, 51, 100, 1}, ME[4] = {192, 0, 2, 2};
	const uint8_t ALLHOSTS[4] = {224, 0, 0, 1}, BCAST[4] = {255, 255, 255, 255};
	const uint8_t GROUP[4] = {224, 0, 0, 5};
	struct Case {
		const char *what;
		const uint8_t *src, *dst;
		uint8_t proto;
		uint16_t off;
		uint8_t type;
		uint32_t mflags;
		int flags;
		bool sent;
	} cases[] = {
	    {"udp", A, B, 17, 0, 0, 0, 0, true},
	    {"broadcast mark", A, B, 17, 0, 0, 0x100, 0, false},
	    {"to 224.0.0.1", A, ALLHOSTS, 17, 0, 0, 0, 0, false},
	    {"to 255.255.255.255", A, BCAST, 17, 0, 0, 0, 0, false},
	    {"from a group", GROUP, B, 17, 0, 0, 0, 0, false},
	    {"second fragment", A, B, 17, 185, 0, 0, 0, false},
	    {"reserved bit", A, B, 17, 0x8000, 0, 0, 0, false},
	    {"first fragment", A, B, 17, 0x2000, 0, 0, 0, true},
	    {"about an unreachable", A, B, 1, 0, 3, 0, 0, false},
	    {"about an echo request", A, B, 1, 0, 8, 0, 0, true},
	    {"local only, from A", A, B, 17, 0, 0, 0, ICMP_ERR_LOCAL_ONLY, false},
	    {"local only, from us", ME, B, 17, 0, 0, 0, ICMP_ERR_LOCAL_ONLY, true},
	};
	for (const Case &c : cases) {
		struct mbuf *m = offending(f0, c.src, c.dst, c.proto, c.off, c.type);
		m->m_flags |= c.mflags;
		uint32_t errors = icmpstat.icps_error, old = icmpstat.icps_oldicmp;
		uint32_t sent = icmpstat.icps_outhist[12];
		icmp_error(m, 12, 0, 9, c.flags | ICMP_ERR_KEEP, nullptr, 0);
		KT_CHECK_EQ(mtod(m, uint8_t *)[9], c.proto);
		m_freem(m);
		if (icmpstat.icps_error - errors != (c.sent ? 1u : 0u) ||
		    icmpstat.icps_outhist[12] - sent != (c.sent ? 1u : 0u))
			printf("inet-icmp: case \"%s\": errors %u sent %u\n", c.what,
			       icmpstat.icps_error - errors, icmpstat.icps_outhist[12] - sent);
		KT_CHECK_EQ(icmpstat.icps_error - errors, c.sent ? 1u : 0u);
		KT_CHECK_EQ(icmpstat.icps_oldicmp - old, c.proto == 1 && !c.sent ? 1u : 0u);
	}
}

int icmp_sysctl(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

// The token bucket under a flood of echo requests from A, at a rate of
// 20 a second and a depth of 5 seconds: every request received counts as
// a reply made (index 3 counts before the bucket), the bucket refuses
// some, and no more leave than the bucket allows.
void icmp_bucket_on_wire(struct ktest_case *kt__)
{
	KT_CHECK_EQ(icmp_sysctl("net.inet.icmp.tokenrate", 20), 0);
	KT_CHECK_EQ(icmp_sysctl("net.inet.icmp.bucketsize", 5), 0);
	struct icmpstat before = icmpstat;
	int start = ticks;
	printf("inet-bucket: ready\n");
	uint32_t seen = 0;
	for (int quiet = 0, i = 0; i < 1200 && quiet < 30; i++) {
		pause("inetb", hz / 10 > 0 ? hz / 10 : 1);
		uint32_t now = icmpstat.icps_inhist[8] - before.icps_inhist[8];
		quiet = now == seen && now > 0 ? quiet + 1 : 0;
		seen = now;
	}
	uint32_t got = icmpstat.icps_inhist[8] - before.icps_inhist[8];
	uint32_t made = icmpstat.icps_outhist[0] - before.icps_outhist[0];
	uint32_t refused = icmpstat.icps_overrate - before.icps_overrate;
	uint32_t sent = made - refused;
	uint32_t secs = (uint32_t)((ticks - start) / hz) + 1;
	printf("inet-bucket: received %u refused %u sent %u within %u s\n", got, refused, sent,
	       secs);
	KT_CHECK_EQ(made, got);
	KT_CHECK(got >= 200);
	KT_CHECK(refused > 0);
	KT_CHECK(sent >= 100);
	KT_CHECK(sent <= 100 + 20 * secs);
	KT_CHECK_EQ(icmp_sysctl("net.inet.icmp.tokenrate", 1000), 0);
	printf("inet-bucket: done\n");
}

} // namespace

KTEST(inet_wire_echo)
{
	if (ktest_getenv("ktest.inetwire") == nullptr)
		KT_SKIP("run by inet_wire.py");
	ifd_t *ifd = ifd_find("fxp0", 4);
	KT_REQUIRE(ifd != nullptr);
	iff_t *iff = ipv4_unit(ifd, 0, GUEST);
	KT_REQUIRE(iff != nullptr);
	KT_CHECK_EQ(in_ether_iff_mtu(iff), 1500u);
	rtb_t *rtb = rt_table_get(2, iff->iff_table_id);
	KT_REQUIRE(rtb != nullptr);
	rtentry_t *lrt = ip_rtmatch(1, GUEST, 0, rtb);
	KT_REQUIRE(lrt != nullptr && lrt->rt_nh != nullptr);
	KT_CHECK_EQ(lrt->rt_nh->rnh_type, RNH_LOCAL);
	rnh_t *host = neighbour(iff, rtb, HOST, HOST_MAC);
	KT_REQUIRE(host != nullptr);

	struct protosw *pr = &inetsw[ip_protox[1]];
	auto *saved = pr->pr_input;
	pr->pr_input = icmp_capture;
	uint32_t delivered = ipstat.ips_delivered;
	printf("inet-wire: ready\n");

	KT_CHECK_EQ(ip_output(echo(HOST, 1, nullptr, 0), nullptr, nullptr, 0, nullptr), 0);
	KT_CHECK(wait_for([] { return replies >= 1; }));
	// Local traffic marked with DSCP 46 leaves with type of service 184.
	uint32_t saved_lt = lt_feature_status, saved_dscp = lt_dscp;
	lt_feature_status |= 0x1;
	lt_dscp = 46;
	KT_CHECK_EQ(ip_output(echo(HOST, 2, nullptr, 0), nullptr, nullptr, 0, nullptr), 0);
	lt_feature_status = saved_lt;
	lt_dscp = saved_dscp;
	KT_CHECK(wait_for([] { return replies >= 2; }));
	// 4,000 bytes leave as fragments Linux reassembles and answers.
	struct mbuf *big = echo(HOST, 3, nullptr, 0);
	struct mbuf *tail = m_getcl(M_WAITOK, MT_DATA, 0);
	memset(mtod(tail, uint8_t *), 0x5a, 1916);
	tail->m_len = 1916;
	struct mbuf *tail2 = m_getcl(M_WAITOK, MT_DATA, 0);
	memset(mtod(tail2, uint8_t *), 0xa5, 2000);
	tail2->m_len = 2000;
	big->m_next = tail;
	tail->m_next = tail2;
	big->m_pkthdr.len = 4000;
	uint8_t *bip = mtod(big, uint8_t *);
	be16enc(bip + 2, 4000);
	bip[22] = bip[23] = 0;
	u_short s = in_checksum(big, 3980, 20, 0);
	memcpy(bip + 22, &s, 2);
	// Its reply comes back in fragments, reassembled before ICMP sees it.
	KT_CHECK_EQ(ip_output(big, nullptr, nullptr, 0, nullptr), 0);
	KT_CHECK(wait_for([] { return replies >= 3; }));
	printf("inet-wire: replies %d seq-sum %d bad %d delivered %u\n", replies, reply_seq_sum,
	       reply_bad, ipstat.ips_delivered - delivered);
	printf("inet-wire: ip total %u noroute %u noproto %u fragments %u noproto-dev %u no-ifl %u seam %u\n",
	       ipstat.ips_total, ipstat.ips_noroute, ipstat.ips_noproto, ipstat.ips_fragments,
	       (unsigned)IFD_IN_NOPROTO(ifd), (unsigned)IFD_IN_NO_IFL(ifd), ether_seam_drops);
	KT_CHECK_EQ(replies, 3);
	KT_CHECK_EQ(reply_seq_sum, 6);
	KT_CHECK_EQ(reply_bad, 0);
	KT_CHECK_EQ(ipstat.ips_delivered - delivered, 3u);

	// The subnet's broadcast and the all-hosts group through the table's
	// broadcast and multicast next hops, on the unit the sender names:
	// in_bmcast_output and in_ether_moutput frame them for ff:ff:ff:ff:ff:ff
	// and 01:00:5e:00:00:01, and Linux answers both.
	const uint8_t SUBNET_BCAST[4] = {192, 0, 2, 255}, ALL_HOSTS[4] = {224, 0, 0, 1};
	struct {
		const uint8_t *dst;
		rnh_t *nh;
		uint16_t seq;
	} group_sends[] = {{SUBNET_BCAST, rtb->rtb_bcast_nh, 5}, {ALL_HOSTS, rtb->rtb_mcast_nh, 6}};
	for (auto &g : group_sends) {
		KT_REQUIRE(g.nh != nullptr);
		rtentry_t *grt = rt_add(rtb, 32, g.dst, 0, RTT_USER, 0, 0, g.nh, nullptr);
		KT_REQUIRE(grt != nullptr);
		struct mbuf *gm = echo(g.dst, g.seq, nullptr, 0);
		gm->m_pkthdr.ifl_out = iff->iff_ifl->ifl_index;
		KT_CHECK_EQ(ip_output(gm, rtb, grt, 0, nullptr), 0);
		int want = replies + 1;
		KT_CHECK(wait_for([want] { return replies >= want; }));
		rt_delete(rtb, grt);
	}
	// Without a unit to leave by (and no default family), a broadcast has
	// no family to go out of.
	rtentry_t *brt = rt_add(rtb, 32, SUBNET_BCAST, 0, RTT_USER, 0, 0, rtb->rtb_bcast_nh, nullptr);
	KT_REQUIRE(brt != nullptr);
	int err = ip_output(echo(SUBNET_BCAST, 7, nullptr, 0), rtb, brt, 0, nullptr);
	rt_delete(rtb, brt);
	printf("inet-wire: broadcast without a unit: %d\n", err);
	KT_CHECK_EQ(err, EDESTADDRREQ);
	KT_CHECK_EQ(replies, 5);
	KT_CHECK_EQ(reply_seq_sum, 17);
	KT_CHECK_EQ(reply_bad, 0);

	// A VLAN unit (fxp0 unit 100, tag 100) with 203.0.113.2/24: its
	// neighbour's rewrite carries the tag; the harness's responder on the
	// host's tap answers tagged, and the reply comes back through the unit.
	const uint8_t VADDR[4] = {203, 0, 113, 2}, VHOST[4] = {203, 0, 113, 1};
	struct ether_vlan_tag vtag = {};
	vtag.vt_len = sizeof vtag;
	be16enc(&vtag.vt_outer_vid, 100);
	be16enc(&vtag.vt_inner_vid, ETHER_VID_NONE);
	be16enc(&vtag.vt_outer_tpid, 0x8100);
	be16enc(&vtag.vt_inner_tpid, 0x8100);
	be16enc(&vtag.vt_ntags, 1);
	iff_t *viff = vlan_unit(ifd, 100, &vtag, VADDR);
	KT_REQUIRE(viff != nullptr);
	KT_CHECK_EQ(in_ether_getl2len(viff), 18);
	rnh_t *vhost = neighbour(viff, rtb, VHOST, HOST_MAC);
	KT_REQUIRE(vhost != nullptr);
	KT_CHECK_EQ(((struct arpnh *)vhost)->an_rewrite_len, 18);
	KT_CHECK_EQ(ip_output(echo(VHOST, 8, nullptr, 0, VADDR), nullptr, nullptr, 0, nullptr), 0);
	KT_CHECK(wait_for([] { return replies >= 6; }));
	printf("inet-wire: vlan replies %d\n", replies - 5);
	KT_CHECK_EQ(replies, 6);
	KT_CHECK_EQ(reply_seq_sum, 25);

	// A strict source route whose first hop is not attached.
	const uint8_t ssrr[8] = {137, 7, 4, 203, 0, 113, 5, 0};
	KT_CHECK_EQ(ip_output(echo(GUEST, 4, ssrr, 8), nullptr, nullptr, 0, nullptr),
		    EHOSTUNREACH);
	printf("inet-wire: done\n");
	pr->pr_input = saved;
}

// Forwarding between the host's two namespaces: A (192.0.2.1 on fxp0's
// wire) pings B (198.51.100.1 on fxp1's, family MTU 576) through the
// guest; inet_wire.py reads TTLs, checksums and fragments on both wires.
KTEST(inet_wire_forward)
{
	if (ktest_getenv("ktest.inetfwd") == nullptr)
		KT_SKIP("run by inet_wire.py");
	const uint8_t GUEST1[4] = {198, 51, 100, 2}, HOST_B[4] = {198, 51, 100, 1};
	const uint8_t HOST_B_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0xbb, 0x01};
	ifd_t *d0 = ifd_find("fxp0", 4), *d1 = ifd_find("fxp1", 4);
	KT_REQUIRE(d0 != nullptr && d1 != nullptr);
	iff_t *f0 = ipv4_unit(d0, 0, GUEST), *f1 = ipv4_unit(d1, 576, GUEST1);
	KT_REQUIRE(f0 != nullptr && f1 != nullptr);
	KT_CHECK_EQ(in_ether_iff_mtu(f1), 576u);
	rtb_t *rtb = rt_table_get(2, f0->iff_table_id);
	KT_REQUIRE(rtb != nullptr);
	KT_REQUIRE(neighbour(f0, rtb, HOST, HOST_MAC) != nullptr);
	KT_REQUIRE(neighbour(f1, rtb, HOST_B, HOST_B_MAC) != nullptr);
	uint32_t fwd = ipstat.ips_forward, frag = ipstat.ips_fragmented;
	printf("inet-fwd: ready\n");
	// 56 bytes each way, then 4,000 bytes in three fragments each way,
	// then 56 bytes with a record-route option each way (through "ipopt").
	uint32_t opts_done = ipstat.ips_opt[35 - 28], rr_done = ipstat.ips_opt[30 - 28];
	for (int i = 0; i < 300 && ipstat.ips_forward - fwd < 10; i++)
		pause("inetf", hz / 10 > 0 ? hz / 10 : 1);
	pause("inetf", hz > 0 ? hz : 1);
	printf("inet-fwd: forwarded %u fragmented %u\n", ipstat.ips_forward - fwd,
	       ipstat.ips_fragmented - frag);
	KT_CHECK_EQ(ipstat.ips_forward - fwd, 10u);
	KT_CHECK_EQ(ipstat.ips_fragmented - frag, 3u);
	KT_CHECK_EQ(ipstat.ips_opt[35 - 28] - opts_done, 2u);
	KT_CHECK_EQ(ipstat.ips_opt[30 - 28] - rr_done, 2u);
	printf("inet-fwd: done\n");

	// ICMP through the router: A's pings of rejected networks are answered
	// host unreachable (code 1), prohibited (code 13) and, with TTL 1,
	// time exceeded; A's TTL-1 ping gets time exceeded, its
	// don't-fragment ping over fxp1's 576 bytes fragmentation needed, its
	// ping to a network whose gateway is A itself a host redirect (and is
	// still forwarded); A's pings of the guest are answered, also when
	// they come as fragments out of order, repeated and overlapping; 17
	// fragments apart and a datagram over 65535 bytes are given up.
	const uint8_t NET_C[4] = {203, 0, 113, 0};
	rnh_t *a = nh_of(rtb, HOST);
	KT_REQUIRE(a != nullptr);
	KT_REQUIRE(rt_add(rtb, 24, NET_C, 0, RTT_USER, 0, 0, a, nullptr) != nullptr);
	// Rejected networks: host unreachable, administratively prohibited,
	// and time exceeded for a packet that would have died anyway.
	const uint8_t NET_REJ[4] = {203, 0, 114, 0}, NET_PROHIB[4] = {203, 0, 115, 0};
	KT_REQUIRE(rtb->rtb_reject_nh != nullptr && rtb->rtb_prohibit_nh != nullptr);
	KT_REQUIRE(rt_add(rtb, 24, NET_REJ, 0, RTT_USER, 0, 0, rtb->rtb_reject_nh, nullptr) !=
		   nullptr);
	KT_REQUIRE(rt_add(rtb, 24, NET_PROHIB, 0, RTT_USER, 0, 0, rtb->rtb_prohibit_nh,
			  nullptr) != nullptr);
	struct icmpstat before = icmpstat;
	uint32_t reass = ipstat.ips_reassembled, redirects = ipstat.ips_redirectsent;
	uint32_t fragdrops = ipstat.ips_fragdropped, badlen = ipstat.ips_badlen;
	printf("inet-icmp: ready\n");
	for (int i = 0; i < 600 && icmpstat.icps_outhist[0] - before.icps_outhist[0] < 3; i++)
		pause("inetf", hz / 10 > 0 ? hz / 10 : 1);
	pause("inetf", hz > 0 ? hz : 1);
	printf("inet-icmp: sent time-exceeded %u need-frag %u redirect %u echo-reply %u "
	       "errors %u reassembled %u\n",
	       icmpstat.icps_outhist[11] - before.icps_outhist[11],
	       icmpstat.icps_outhist[3] - before.icps_outhist[3],
	       icmpstat.icps_outhist[5] - before.icps_outhist[5],
	       icmpstat.icps_outhist[0] - before.icps_outhist[0],
	       icmpstat.icps_error - before.icps_error, ipstat.ips_reassembled - reass);
	KT_CHECK_EQ(icmpstat.icps_outhist[11] - before.icps_outhist[11], 2u);
	KT_CHECK_EQ(icmpstat.icps_outhist[3] - before.icps_outhist[3], 3u);
	KT_CHECK_EQ(icmpstat.icps_outhist[5] - before.icps_outhist[5], 1u);
	KT_CHECK_EQ(ipstat.ips_redirectsent - redirects, 1u);
	KT_CHECK_EQ(icmpstat.icps_outhist[0] - before.icps_outhist[0], 3u);
	KT_CHECK_EQ(icmpstat.icps_inhist[8] - before.icps_inhist[8], 3u);
	// The 17 runs apart and the repeated fragment; the over-long datagram
	// counts as reassembled and as a bad length.
	printf("inet-icmp: fragments dropped %u bad length %u queues left %d\n",
	       ipstat.ips_fragdropped - fragdrops, ipstat.ips_badlen - badlen, nipq);
	KT_CHECK_EQ(ipstat.ips_reassembled - reass, 3u);
	KT_CHECK_EQ(ipstat.ips_fragdropped - fragdrops, 18u);
	KT_CHECK_EQ(ipstat.ips_badlen - badlen, 1u);
	KT_CHECK_EQ(nipq, 0);
	printf("inet-icmp: done\n");

	icmp_error_refusals(kt__, f0);
	icmp_bucket_on_wire(kt__);
}

// The output, forwarding and ARP nodes as a program reads and writes them.
KTEST(inet_output_sysctls)
{
	struct Node {
		const char *name;
		int want;
	};
	const Node nodes[] = {
	    {"net.inet.ip.forwarding", 1},     {"net.inet.ip.redirect", 1},
	    {"net.inet.ip.fragment_option_length", 0}, {"net.cos.lt_dscp", 0},
	    {"net.link.ether.inet.max_age", 12000}, {"net.link.ether.inet.arp_cache_size", 0},
	    {"net.link.ether.inet.arp_sibling_add_fail", 0},
	};
	for (const Node &n : nodes) {
		int v = -1;
		size_t len = sizeof v;
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, n.name, &v, &len, nullptr, 0, nullptr, 0), 0);
		KT_CHECK_EQ(v, n.want);
	}
	int off = 0, v = -1;
	size_t len = sizeof v;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.inet.ip.redirect", nullptr, nullptr, &off,
					sizeof off, nullptr, 0), 0);
	KT_CHECK_EQ(ipsendredirects, 0);
	int on = 1;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.inet.ip.redirect", nullptr, nullptr, &on,
					sizeof on, nullptr, 0), 0);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.inet.ip.redirect", &v, &len, nullptr, 0,
					nullptr, 0), 0);
	KT_CHECK_EQ(v, 1);
	KT_CHECK(kernel_sysctlbyname(curthread, "net.link.ether.inet.arp_cache_size", nullptr,
				     nullptr, &on, sizeof on, nullptr, 0) != 0);
}
