// ARP against the host's Linux stack (tests/kernel/arp_wire.py): fxp0's
// unit 0 gets an IPv4 family and 192.0.2.2/24 through the family's address
// request, with no neighbour made by hand. The guest pings 192.0.2.1 (a
// hold entry, one broadcast request, Linux's reply, the held requests
// sent, Linux's echo replies back), sends through a tagged next hop for
// the host (the host's rewrite; echoes to 198.19.0.5 answered), resolves
// the absent 192.0.2.99 (one request and four retries, then the entry
// goes) and holds at most holdpkts packets; then the host's turn: Linux
// ARPs for the guest, scapy
// claims 192.0.2.2 from another MAC and probes for it, and Linux's pings
// of 56 and 4,000 bytes are answered; last, a redirect from the host is
// applied (forwarding off) and followed. Runs only under
// arp_wire.py (ktest.arpwire).

#include "dev/fxp/if_fxp.h"
#include "idl/idl_gen.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/if/if_request.h"
#include "net/route/rt_redirect.h"
#include "netinet/if_arp.h"
#include "netinet/in_cksum.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/in_proto.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

const uint8_t GUEST[4] = {192, 0, 2, 2}, HOST[4] = {192, 0, 2, 1}, NET[4] = {192, 0, 2, 0};
const uint8_t ABSENT[4] = {192, 0, 2, 99}, ABSENT2[4] = {192, 0, 2, 98};
constexpr uint16_t ECHO_ID = 0x4a52;

volatile int replies;

void icmp_capture(struct mbuf *m, int off)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	if (m->m_len >= off + 8 && p[off] == 0 && be16dec(p + off + 4) == ECHO_ID)
		replies = replies + 1;
	m_freem(m);
}

struct mbuf *echo(const uint8_t *dst, uint16_t seq)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_data += 32;
	uint8_t *ip = mtod(m, uint8_t *);
	int len = 20 + 8 + 56;
	memset(ip, 0, len);
	ip[0] = 0x45;
	be16enc(ip + 2, (uint16_t)len);
	ip[8] = 64;
	ip[9] = 1;
	memcpy(ip + 12, GUEST, 4);
	memcpy(ip + 16, dst, 4);
	uint8_t *icmp = ip + 20;
	icmp[0] = 8;
	be16enc(icmp + 4, ECHO_ID);
	be16enc(icmp + 6, seq);
	m->m_len = m->m_pkthdr.len = len;
	u_short s = in_checksum(m, 64, 20, 0);
	memcpy(icmp + 2, &s, 2);
	return m;
}

template <typename F> bool wait_for(F cond, int tenths)
{
	for (int i = 0; i < tenths && !cond(); i++)
		pause("arpw", hz / 10 > 0 ? hz / 10 : 1);
	return cond();
}

struct arpnh *entry(rtb_t *rtb, const uint8_t *addr, uint32_t ifx)
{
	rtentry_t *rt = ip_rtfind(addr, 0xc9, ifx, 0, 0, rtb);
	rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	return nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD)
		       ? (struct arpnh *)nh : nullptr;
}

int sysctl_int(const char *name, int *old, const int *nv)
{
	size_t len = sizeof *old;
	return kernel_sysctlbyname(curthread, name, old, old != nullptr ? &len : nullptr,
				   const_cast<int *>(nv), nv != nullptr ? sizeof *nv : 0, nullptr, 0);
}

void dump()
{
	static char buf[2048];
	if (arp_dump_text(buf, sizeof buf) == 0)
		printf("arp-wire: dump\n%s", buf);
}

} // namespace

// fxp0 up, unit 0 with an IPv4 family and 192.0.2.2/24 through the family's
// address request (also the ping benchmark's set-up).
iff_t *arp_wire_unit(ifd_t *ifd)
{
	struct fxp_ifd_req freq = {};
	if (fxp_ifdconfig(ifd, 2, &freq) != 0)
		return nullptr;
	wait_for([&] { return !(ifd->ifd_devflags & FXP_IFD_LINKDOWN); }, 100);
	struct ether_ifl_req lreq = {};
	ifl_t *ifl = nullptr;
	if (ether_iflconfig(ifd, nullptr, 1, &lreq, &ifl) != 0)
		return nullptr;
	struct in_ether_iff_req req = {};
	req.ir_base.fr_af = 2;
	iff_t *iff = nullptr;
	if (ether_iffconfig(ifl, nullptr, 1, &req, &iff, nullptr) != 0)
		return nullptr;
	struct in_ifa_args a = {};
	a.ia_local_len = 32;
	a.ia_local = GUEST;
	a.ia_dst_len = 24;
	a.ia_dst = NET;
	a.ia_plen = 24;
	ifa_t *ifa = nullptr;
	return iff->iff_procs->ifarequest(iff, 1, &a, &ifa) == 0 ? iff : nullptr;
}

namespace {

// The daemon's address change with flag 0x1000 and the VRRP attachment
// 227, as the routing socket hands it to the family.
int vrrp_request(iff_t *iff, uint8_t state, uint8_t group)
{
	static struct rts_msg_info info;
	static struct rts_msg_info *items[1] = {&info};
	static struct rts_hdr h;
	info.code = 227;
	info.body.raw[0] = state;
	info.body.raw[1] = group;
	h.rtm_info.items = items;
	h.rtm_info.count = 1;
	routecb_t rtcb = {};
	rtcb.rtcb_type = 8;
	rtcb.rtm_op = 2;
	rtcb.rtcb_cur_env = &h;
	routecb_t *saved = current_rtcb;
	current_rtcb = &rtcb;
	struct in_ifa_args a = {};
	a.ia_local_len = 32;
	a.ia_local = GUEST;
	a.ia_flags = 0x1000;
	ifa_t *out = nullptr;
	int e = iff->iff_procs->ifarequest(iff, 2, &a, &out);
	current_rtcb = saved;
	return e;
}

// VRRP group 7 on 192.0.2.2 with the virtual MAC in frames: scapy asks for
// 198.51.100.7 (a prefix proxied through another unit) as the master, the
// backup and without VRRP; the guest pings the host as master and after.
void vrrp_turn(struct ktest_case *kt__, iff_t *iff, rtb_t *rtb)
{
	static const uint8_t FARNET[4] = {198, 51, 100, 0};
	rtentry_t *proxied = rt_add(rtb, 24, FARNET, 0, RTT_USER, 0, 0x200, rtb->rtb_discard_nh,
				    nullptr);
	KT_REQUIRE(proxied != nullptr);
	int on = 1, off = 0;
	KT_CHECK_EQ(sysctl_int("net.link.ether.inet.vrrp_vmac_in_frame", nullptr, &on), 0);
	struct step {
		uint8_t state;
		const char *name;
		int word;    // the counter the answer or the refusal raises
	};
	static const step steps[] = {{1, "master", 7}, {2, "backup", 8}, {4, "none", 7}};
	for (const step &st : steps) {
		KT_CHECK_EQ(vrrp_request(iff, st.state, 7), 0);
		uint32_t before = arp_stats[st.word];
		printf("arp-wire: vrrp %s\n", st.name);
		KT_CHECK(wait_for([&] { return arp_stats[st.word] > before; }, 300));
		if (st.state == 1) {
			// The asker is bound to the group now; the master's next
			// word sends to it from the virtual MAC.
			KT_CHECK_EQ(vrrp_request(iff, 1, 7), 0);
		}
		int got = replies;
		KT_CHECK_EQ(ip_output(echo(HOST, (uint16_t)(40 + st.state)), nullptr, nullptr, 0,
				      nullptr), 0);
		KT_CHECK(wait_for([&] { return replies > got; }, 100));
	}
	KT_CHECK_EQ(sysctl_int("net.link.ether.inet.vrrp_vmac_in_frame", nullptr, &off), 0);
	KT_CHECK_EQ(rt_delete(rtb, proxied), 0);
	printf("arp-wire: vrrp done\n");
}

// A tagged next hop for the host, as a labelled route's gateway asks the
// family for one: it leans on the host's entry and sends with its rewrite
// at once. Echo requests to 198.19.0.5 (an address the host holds) routed
// through it are answered; once the route and the entry are gone the
// host's entry holds what it held before.
void tagged_turn(struct ktest_case *kt__, iff_t *iff, rtb_t *rtb, struct arpnh *host)
{
	static const uint8_t NET3[4] = {198, 19, 0, 0}, FAR3[4] = {198, 19, 0, 5};
	struct rnh_tag tag{};
	tag.rt_words[0] = 0x12345;
	tag.rt_kind = 2;
	uint32_t refs = host->an_rnh.rnh_refcnt;
	rnh_t *t = nullptr;
	KT_REQUIRE(iff->iff_ifas != nullptr && iff->iff_ifas->ifa_dest_nh != nullptr);
	KT_CHECK_EQ(iff->iff_procs->nhresolve(rtb, iff->iff_ifas->ifa_dest_nh, 32, HOST, &t, &tag),
		    0);
	KT_REQUIRE(t != nullptr);
	auto *ta = (struct arpnh *)t;
	KT_CHECK(rnh_has_valid_tag(t));
	KT_CHECK(ta->an_base == host);
	KT_CHECK_EQ(t->rnh_type, RNH_UNICAST);
	KT_CHECK_EQ(ta->an_rewrite_len, host->an_rewrite_len);
	KT_CHECK_EQ(memcmp(ta->an_rewrite, host->an_rewrite, host->an_rewrite_len), 0);
	rtentry_t *via = rt_add(rtb, 16, NET3, 0, RTT_USER, 0, 0, t, nullptr);
	KT_REQUIRE(via != nullptr);
	int before = replies;
	for (uint16_t seq = 70; seq < 73; seq++)
		KT_CHECK_EQ(ip_output(echo(FAR3, seq), nullptr, nullptr, 0, nullptr), 0);
	KT_CHECK(wait_for([&] { return replies >= before + 3; }, 100));
	printf("arp-wire: tagged replies %d\n", replies - before);
	rt_delete(rtb, via);
	arp_free(ta, 1, 1);
	KT_CHECK_EQ(host->an_rnh.rnh_refcnt, refs);
	KT_CHECK(entry(rtb, HOST, iff->iff_ifl->ifl_index) == host);
}

// scapy's redirect from the host about 198.18.0.5 (routed through the
// host): with forwarding off it becomes a host route through 192.0.2.3,
// which the next echo request to 198.18.0.5 resolves.
void redirect_turn(struct ktest_case *kt__, rtb_t *rtb, struct arpnh *host, uint32_t ifx)
{
	static const uint8_t NET2[4] = {198, 18, 0, 0}, FAR[4] = {198, 18, 0, 5},
			     NEWGW[4] = {192, 0, 2, 3};
	rtentry_t *via = rt_add(rtb, 15, NET2, 0, RTT_USER, 0, 0, &host->an_rnh, nullptr);
	KT_REQUIRE(via != nullptr);
	int off = 0, on = 1;
	KT_CHECK_EQ(sysctl_int("net.inet.ip.forwarding", nullptr, &off), 0);
	uint32_t added = redirect_stats[RDS_ADDED];
	printf("arp-wire: redirect\n");
	KT_CHECK(wait_for([&] { return redirect_stats[RDS_ADDED] > added; }, 300));
	rtentry_t *r = rtb_rn_ops(rtb)->rn_match(rtb, 1, 32, FAR, 0);
	KT_REQUIRE(r != nullptr && r->rt_nh != nullptr && r->rt_nh->rnh_addr != nullptr);
	KT_CHECK_EQ(r->rt_plen, 32);
	KT_CHECK_EQ(r->rt_type, RTT_REDIRECT);
	KT_CHECK_EQ(memcmp((const uint8_t *)r->rt_nh->rnh_addr + 4, NEWGW, 4), 0);
	KT_CHECK_EQ(ip_output(echo(FAR, 60), nullptr, nullptr, 0, nullptr), 0);
	KT_CHECK(entry(rtb, NEWGW, ifx) != nullptr);
	printf("arp-wire: redirected received %u added %u\n", redirect_stats[RDS_RECEIVED],
	       redirect_stats[RDS_ADDED]);
	KT_CHECK_EQ(sysctl_int("net.inet.ip.forwarding", nullptr, &on), 0);
}

} // namespace

KTEST(arp_wire)
{
	if (ktest_getenv("ktest.arpwire") == nullptr)
		KT_SKIP("run by arp_wire.py");
	ifd_t *ifd = ifd_find("fxp0", 4);
	KT_REQUIRE(ifd != nullptr);
	iff_t *iff = arp_wire_unit(ifd);
	KT_REQUIRE(iff != nullptr);
	uint32_t ifx = iff->iff_ifl->ifl_index;
	rtb_t *rtb = rt_table_get(2, iff->iff_table_id);
	KT_REQUIRE(rtb != nullptr);
	struct protosw *pr = &inetsw[ip_protox[1]];
	auto *saved = pr->pr_input;
	pr->pr_input = icmp_capture;
	printf("arp-wire: ready\n");
	dump();
	uint32_t sent = arp_stats[24];   // the address's announcement

	// The guest pings the host: one request, held packets sent on the reply.
	for (uint16_t seq = 1; seq <= 3; seq++)
		KT_CHECK_EQ(ip_output(echo(HOST, seq), nullptr, nullptr, 0, nullptr), 0);
	KT_CHECK(wait_for([] { return replies >= 3; }, 100));
	struct arpnh *host = entry(rtb, HOST, ifx);
	KT_REQUIRE(host != nullptr);
	KT_CHECK_EQ(host->an_rnh.rnh_type, RNH_UNICAST);
	KT_CHECK_EQ(host->an_queue, 1);
	KT_CHECK_EQ(arp_stats[23], 3u);
	KT_CHECK_EQ(arp_stats[24] - sent, 1u);
	printf("arp-wire: pinged host replies %d\n", replies);
	dump();
	vrrp_turn(kt__, iff, rtb);
	tagged_turn(kt__, iff, rtb, host);

	// An absent neighbour: a request and four retries, then it goes. The
	// requests' times are taken on the guest's own ticks: a loaded host runs
	// them late, so the capture's clock cannot judge the retry interval.
	int asked[8], nasked = 0;
	uint32_t seen = arp_stats[24];
	KT_CHECK_EQ(ip_output(echo(ABSENT, 10), nullptr, nullptr, 0, nullptr), 0);
	KT_CHECK(entry(rtb, ABSENT, ifx) != nullptr);
	for (int i = 0; i < 20 * hz && entry(rtb, ABSENT, ifx) != nullptr; i++) {
		if (arp_stats[24] != seen && nasked < 8) {
			asked[nasked++] = ticks;
			seen = arp_stats[24];
		}
		pause("arpw", 1);
	}
	KT_CHECK(entry(rtb, ABSENT, ifx) == nullptr);
	KT_CHECK_EQ(arp_stats[24] - sent, 6u);
	printf("arp-wire: absent requests hz %d ticks", hz);
	for (int i = 0; i < nasked; i++)
		printf(" %d", asked[i]);
	printf("\narp-wire: absent gone\n");

	// At most holdpkts packets wait; a write above 254 is refused.
	int five = 5, big = 255, v = 0;
	KT_CHECK_EQ(sysctl_int("net.link.ether.inet.Q_maxlen", &v, nullptr), 0);
	KT_CHECK_EQ(v, 1000);
	KT_CHECK_EQ(sysctl_int("net.link.ether.inet.holdpkts", nullptr, &five), 0);
	KT_CHECK_EQ(sysctl_int("net.link.ether.inet.holdpkts", nullptr, &big), EINVAL);
	KT_CHECK_EQ(sysctl_int("net.link.ether.inet.holdpkts", &v, nullptr), 0);
	KT_CHECK_EQ(v, 5);
	uint32_t dropped = arp_stats[22];
	for (uint16_t seq = 20; seq < 26; seq++)
		ip_output(echo(ABSENT2, seq), nullptr, nullptr, 0, nullptr);
	struct arpnh *held = entry(rtb, ABSENT2, ifx);
	KT_REQUIRE(held != nullptr);
	KT_CHECK_EQ(held->an_hold_count, 5);
	KT_CHECK_EQ(arp_stats[22] - dropped, 1u);
	dump();

	// The host's turn: Linux resolves the guest, scapy claims its address
	// and probes for it.
	// ICMP's own input answers the host's pings.
	pr->pr_input = saved;
	uint32_t answered = arp_stats[1];
	printf("arp-wire: host-turn\n");
	KT_CHECK(wait_for([&] { return arp_stats[19] >= 1 && arp_stats[1] >= answered + 2; }, 300));
	// The pings of 56 and 4,000 bytes, answered by ICMP.
	pause("arpw", 3 * (hz > 0 ? hz : 1));
	pause("arpw", hz > 0 ? hz : 1);
	printf("arp-wire: stats answered %u duplicates %u requests %u replies %u\n", arp_stats[1],
	       arp_stats[19], arp_stats[24], arp_stats[25]);
	KT_CHECK(arp_stats[19] >= 1);
	dump();
	redirect_turn(kt__, rtb, host, ifx);
	printf("arp-wire: done\n");
}
