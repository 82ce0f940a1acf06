// Internal routing addresses and TTP over IP on the host tests' route
// tables: the addresses without platform slots, TTP output's table
// choice and refusals (each counted as a failure), TTP input consuming
// what it is given, and the payload-protocol tag.

#include <gtest/gtest.h>

#include <vector>

#include "fakes.h"
#include "dev/qvthost/qvthost.h"
#include "rnh_fixture.h"
#include "net/link/if_ether.h"
#include "net/if/if_request.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/in_pcb.h"
#include "sys/socket.h"
#include "nettnp/tnp_chassis.h"
#include "sys/syslog.h"
#include "netinet/ip_iri.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" int configured_log_level;

namespace {

struct IpIri : rnhfix::State {
	struct ipstat saved{};
	uint32_t (*saved_local)(void) = nullptr;
	uint32_t (*saved_server)(void) = nullptr;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		saved = ipstat;
		memset(&ipstat, 0, sizeof ipstat);
		saved_local = tnp_local_addr_to_ipv4_callback;
		saved_server = tnp_chassis_server_to_ipv4_callback;
		tnp_local_addr_to_ipv4_callback = nullptr;
		tnp_chassis_server_to_ipv4_callback = nullptr;
	}
	void TearDown() override
	{
		tnp_local_addr_to_ipv4_callback = saved_local;
		tnp_chassis_server_to_ipv4_callback = saved_server;
		ipstat = saved;
		rnhfix::State::TearDown();
	}
	static struct mbuf *payload(int len)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		std::vector<uint8_t> b((size_t)len, 0x5a);
		m_copyback(m, 0, len, (caddr_t)b.data());
		return m;
	}
};

TEST_F(IpIri, AddressesWithoutSlots)
{
	EXPECT_EQ(0u, get_iri_ipv4_local_addr(1));
	EXPECT_EQ(0u, get_iri_ipv4_chassis_server(36735));
	// Every address equal to 0 counts as local then.
	EXPECT_EQ(1, iri_ipv4_addr_is_local(0, nullptr, 1));
	EXPECT_EQ(0, iri_ipv4_addr_is_local(0x0100000a, nullptr, 1));
}

// The platform's hooks answer first, with the table asked about; TNP's
// callbacks only when the platform has none; then 0. TNP's start-up
// installs its callbacks and leaves the platform's slots alone.
namespace iri {
uint16_t asked;
int hook_local(uint16_t table, void *out)
{
	asked = table;
	*(uint32_t *)out = 0x0a000001u + table;
	return 0;
}
int hook_refuses(uint16_t, void *out)
{
	*(uint32_t *)out = 0x0a0000ffu;
	return 1;
}
uint32_t cb_local() { return 0x80000011u; }
uint32_t cb_server() { return 0x80000022u; }
struct mbuf *seen_m;
int hook_is_local(uint32_t addr, struct mbuf *m, uint16_t table)
{
	asked = table;
	seen_m = m;
	return addr == 7;
}
} // namespace iri

TEST_F(IpIri, PlatformHooksFirstThenTnpCallbacks)
{
	struct wek_props_t *p = wek_props_now();
	ASSERT_NE(p, nullptr);
	auto *hl = p->iri_local_addr_hook;
	auto *hs = p->iri_chassis_server_hook;
	auto *hi = p->iri_addr_is_local_hook;
	struct Row {
		const char *what;
		int (*hook)(uint16_t, void *);
		bool callbacks;
		uint32_t local, server;
	} rows[] = {
	    {"nothing set", nullptr, false, 0, 0},
	    {"TNP only", nullptr, true, 0x80000011u, 0x80000022u},
	    {"the platform's hook wins", iri::hook_local, true, 0x0a000001u + 36735, 0x0a000001u + 36735},
	    {"a hook that finds none answers 0", iri::hook_refuses, true, 0, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		p->iri_local_addr_hook = p->iri_chassis_server_hook = r.hook;
		tnp_local_addr_to_ipv4_callback = r.callbacks ? iri::cb_local : nullptr;
		tnp_chassis_server_to_ipv4_callback = r.callbacks ? iri::cb_server : nullptr;
		iri::asked = 0;
		EXPECT_EQ(get_iri_ipv4_local_addr(36735), r.local);
		if (r.hook == iri::hook_local) {
			EXPECT_EQ(iri::asked, 36735);
		}
		EXPECT_EQ(get_iri_ipv4_chassis_server(36735), r.server);
		// The default test: either address of the table is local.
		EXPECT_EQ(iri_ipv4_addr_is_local(r.local, nullptr, 36735), 1);
		EXPECT_EQ(iri_ipv4_addr_is_local(r.server, nullptr, 36735), 1);
		EXPECT_EQ(iri_ipv4_addr_is_local(0x0b000001u, nullptr, 36735), 0);
	}
	p->iri_local_addr_hook = p->iri_chassis_server_hook = nullptr;
	// The platform's own test gets the address, the packet and the table.
	p->iri_addr_is_local_hook = iri::hook_is_local;
	struct mbuf *m = payload(4);
	EXPECT_EQ(iri_ipv4_addr_is_local(7, m, 1), 1);
	EXPECT_EQ(iri::asked, 1);
	EXPECT_EQ(iri::seen_m, m);
	EXPECT_EQ(iri_ipv4_addr_is_local(0, m, 1), 0);
	m_freem(m);
	p->iri_local_addr_hook = hl;
	p->iri_chassis_server_hook = hs;
	p->iri_addr_is_local_hook = hi;
}

TEST_F(IpIri, TtpOutputRefusals)
{
	ASSERT_NE(nullptr, rt_table_get(2, 1));
	ASSERT_EQ(nullptr, rt_table_get(2, 77));
	struct {
		const char *what;
		int len;
		uint16_t table;
		int tag_table;      // -1 none
		int error;
	} rows[] = {
	    {"65520 bytes through table 1 (0 given)", 65520, 0, -1, EMSGSIZE},
	    {"65515 bytes: the largest that fits, no route", 65515, 1, -1, EHOSTUNREACH},
	    {"65516 bytes: one too many", 65516, 1, -1, EMSGSIZE},
	    {"no such table", 10, 77, -1, EINVAL},
	    {"the tag's table wins", 10, 1, 77, EINVAL},
	    {"no route in table 1", 10, 1, -1, EHOSTUNREACH},
	};
	uint32_t fails = 0;
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct mbuf *m = payload(r.len);
		if (r.tag_table >= 0) {
			struct m_tag *t = m_tag_alloc(0, 84, 4, M_NOWAIT);
			uint32_t v = (uint32_t)r.tag_table;
			memcpy(t + 1, &v, 4);
			m_tag_prepend(m, t);
		}
		EXPECT_EQ(r.error, ip_ttp_output(m, 0x0200000a, r.table));
		EXPECT_EQ(++fails, ipstat.ips_ttp[2]);
		EXPECT_EQ(0u, ipstat.ips_ttp[1]);
	}
}

TEST_F(IpIri, TtpInputConsumes)
{
	ip_ttp_input(payload(40), 0);
	ip_ttp_input(payload(8), 0);   // shorter than a header
	EXPECT_EQ(2u, ipstat.ips_ttp[0]);
}

TEST_F(IpIri, PayloadProtocolTag)
{
	struct mbuf *m = payload(4);
	EXPECT_EQ(0, yad_add_update_tag_ttp_proto(m, 6));
	EXPECT_EQ(0, yad_add_update_tag_ttp_proto(m, 17));
	struct m_tag *t = m_tag_locate(m, 0, 47, nullptr);
	ASSERT_NE(nullptr, t);
	EXPECT_EQ(17, *(uint8_t *)(t + 1));
	EXPECT_EQ(nullptr, m_tag_locate(m, 0, 47, t));   // one tag, updated
	m_freem(m);
}

// Internal routing addresses on an Ethernet unit's IPv4 family: a 10-net
// address brings its 10/8 subnet, a second one in that subnet is not
// added again, a 128-net address brings 128/2; a delete removes only an
// address the unit holds; a failure is logged with the unit.
int discard(ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

struct IriAddr : rnhfix::State {
	static constexpr uint32_t IFX = 711;
	ifd_t dev{};
	ifl_t ifl{};
	iff_t *iff = nullptr;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		configured_log_level = LOG_DEBUG;
		dev.ifd_media.ifm_mtu = 1514;
		dev.ifd_media.ifm_hdrlen = 14;
		dev.ifd_procs.devoutput = discard;
		strcpy(dev.ifd_name, "fxp1");
		ifl.ifl_dev = &dev;
		ifl.ifl_mtu = 1514;
		ifl.ifl_index = IFX;
		ifl.ifl_subunit = 0;
		struct in_ether_iff_req req{};
		req.ir_base.fr_af = 2;
		ASSERT_EQ(in_ether_iffconfig(&ifl, nullptr, 1, &req, &iff, nullptr), 0);
		ifl.ifl_iffs = iff;
		ASSERT_EQ(itable32_insert(iftable[0], &ifl, IFX), 0);
		// Attached as the family layer attaches it: resolve routes need it.
		ASSERT_EQ(itable32_insert(iftable[2], iff, IFX), 0);
		fake::console.clear();
	}
	void TearDown() override
	{
		if (iff != nullptr) {
			while (iff->iff_ifas != nullptr) {
				uint8_t l[4];
				in_ifa_local(iff->iff_ifas, l);
				struct in_ifa_args a{};
				a.ia_local_len = 32;
				a.ia_local = l;
				ifa_t *out = nullptr;
				arp_ifarequest(iff, 3, &a, &out);
			}
			itable32_remove(iftable[2], IFX);
			itable32_remove(iftable[0], IFX);
			ifl.ifl_iffs = nullptr;
			in_ether_iffconfig(&ifl, iff, 3, nullptr, nullptr, nullptr);
		}
		configured_log_level = LOG_ERR;
		rnhfix::State::TearDown();
	}
	static uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
	{
		uint8_t x[4] = {a, b, c, d};
		uint32_t v;
		memcpy(&v, x, 4);
		return v;
	}
	int count()
	{
		int n = 0;
		for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
			n++;
		return n;
	}
	bool holds(uint32_t addr)
	{
		for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
			uint32_t l;
			if (in_ifa_local(a, (uint8_t *)&l) == 0 && l == addr)
				return true;
		}
		return false;
	}
	rtentry_t *route(const uint8_t *key, uint16_t plen)
	{
		return ip_rtkey_match(rt_table_get(2, 0), 3, key, plen, IFX);
	}
};

TEST_F(IriAddr, AddsAndDeletes)
{
	const uint32_t a = ip(10, 1, 0, 0x43), b = ip(10, 2, 0, 0x53), c = ip(129, 0, 0, 4);
	ASSERT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_ADD, a, 0), 0);
	EXPECT_TRUE(holds(a));
	const uint8_t ten[4] = {10, 0, 0, 0}, k128[4] = {128, 0, 0, 0};
	rtentry_t *sub = route(ten, 8);
	ASSERT_NE(sub, nullptr);
	EXPECT_EQ(sub->rt_plen, 8);
	ASSERT_NE(sub->rt_nh, nullptr);
	EXPECT_EQ(sub->rt_nh->rnh_type, RNH_RESOLVE);
	// The 10/8 subnet is there: the second 10-net address is not added.
	EXPECT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_ADD, b, 0), 0);
	EXPECT_FALSE(holds(b));
	EXPECT_EQ(count(), 1);
	ASSERT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_ADD, c, 0), 0);
	EXPECT_TRUE(holds(c));
	rtentry_t *sub128 = route(k128, 2);
	ASSERT_NE(sub128, nullptr);
	EXPECT_EQ(sub128->rt_plen, 2);
	// Deleting an address the unit lacks does nothing.
	EXPECT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_DELETE, b, 0), 0);
	EXPECT_EQ(count(), 2);
	EXPECT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_DELETE, a, 0), 0);
	EXPECT_FALSE(holds(a));
	EXPECT_TRUE(holds(c));
	EXPECT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_DELETE, c, 0), 0);
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(fake::console.find("iff_ifarequest"), std::string::npos);
}

// A TTP packet to an internal address: the platform chooses table 0 and
// calls the destination local, so the packet, its header complete, goes to
// the platform's output unbound, and counts as sent; without that output
// it is refused and counted as a failure.
namespace ttp {
std::vector<uint8_t> header;
uint32_t rcvif, len;
int kind_calls;
int table0(struct mbuf *, void *) { return 0; }
int kind3(struct mbuf *m, void *)
{
	kind_calls += m != nullptr;
	return 3;
}
int local(uint32_t, struct mbuf *, uint16_t) { return 1; }
int capture(struct mbuf *m, void *)
{
	header.assign(28, 0);
	m_copydata(m, 0, 28, (caddr_t)header.data());
	rcvif = m->m_pkthdr.rcvif;
	len = (uint32_t)m->m_pkthdr.len;
	m_freem(m);
	return 0;
}
} // namespace ttp

TEST_F(IriAddr, TtpOutputThroughThePlatform)
{
	ASSERT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_ADD, ip(10, 1, 0, 0x43), 0), 0);
	struct wek_props_t *p = wek_props_now();
	ASSERT_NE(p, nullptr);
	auto saved = *p;
	p->ttp_table_hook = ttp::table0;
	p->iri_addr_is_local_hook = ttp::local;
	p->ttp_output_hook = ttp::capture;
	int tos = ip_deftos, random_id = ip_do_randomid;
	ip_deftos = 0x10;
	ip_do_randomid = 0;
	ip_id = 0x1234;
	const uint16_t id = ip_id;
	struct ipstat was = ipstat;
	ttp::header.clear();
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	m_copyback(m, 0, 8, (caddr_t)payload);
	m->m_pkthdr.rcvif = IFX;   // left from an earlier life
	const uint32_t dst = ip(10, 1, 0, 9);
	EXPECT_EQ(ip_ttp_output(m, dst, 1), 0);
	ASSERT_EQ(ttp::header.size(), 28u);
	const std::vector<uint8_t> &h = ttp::header;
	EXPECT_EQ(h[0], 0x45);
	EXPECT_EQ(h[1], (uint8_t)ip_deftos);
	EXPECT_EQ(h[2] << 8 | h[3], 28);
	EXPECT_EQ(ttp::len, 28u);
	EXPECT_EQ(h[4] << 8 | h[5], id) << "the sequential identifier";
	EXPECT_EQ(ip_id, (uint16_t)(id + 1));
	EXPECT_EQ(h[6] << 8 | h[7], 0) << "fragment offset";
	EXPECT_EQ(h[8], (uint8_t)ip_defttl);
	EXPECT_EQ(h[9], 84);
	uint32_t src, d;
	memcpy(&src, &h[12], 4);
	memcpy(&d, &h[16], 4);
	EXPECT_EQ(src, ip(10, 1, 0, 0x43)) << "the source is the unit's address";
	EXPECT_EQ(d, dst);
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)(h[(size_t)i] << 8 | h[(size_t)i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	EXPECT_EQ(sum, 0xffffu) << "header checksum";
	EXPECT_EQ(ttp::rcvif, 0u) << "the packet kept its old binding";
	EXPECT_EQ(std::vector<uint8_t>(h.begin() + 20, h.end()),
		  std::vector<uint8_t>(payload, payload + 8))
	    << "the payload behind the header";
	EXPECT_EQ(ipstat.ips_ttp[1], was.ips_ttp[1] + 1);
	EXPECT_EQ(ipstat.ips_ttp[2], was.ips_ttp[2]);
	p->ttp_output_hook = nullptr;
	m = m_gethdr(M_NOWAIT, MT_DATA);
	m_copyback(m, 0, 8, (caddr_t)payload);
	EXPECT_EQ(ip_ttp_output(m, dst, 1), EINVAL);
	EXPECT_EQ(ipstat.ips_ttp[1], was.ips_ttp[1] + 1);
	EXPECT_EQ(ipstat.ips_ttp[2], was.ips_ttp[2] + 1);
	// The platform's lookup kind is asked for, with the packet.
	p->ttp_output_hook = ttp::capture;
	p->ttp_lookup_kind_hook = ttp::kind3;
	ttp::kind_calls = 0;
	m = m_gethdr(M_NOWAIT, MT_DATA);
	m_copyback(m, 0, 8, (caddr_t)payload);
	EXPECT_EQ(ip_ttp_output(m, dst, 1), 0);
	EXPECT_EQ(ttp::kind_calls, 1);
	ip_deftos = tos;
	ip_do_randomid = random_id;
	*p = saved;
}

TEST_F(IriAddr, RefusalsAndTheLog)
{
	const uint32_t c = ip(129, 0, 0, 4);
	ASSERT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_ADD, c, 0), 0);
	// 128/2 has no subnet pre-check: a second add reaches the family and
	// its refusal is logged with the unit and returned.
	int e = iri_ipv4_addr_op(&ifl, IFREQ_ADD, c, 0);
	EXPECT_NE(e, 0);
	char want[80];
	snprintf(want, sizeof want, "fxp1.0 iff_ifarequest (ADD) addr: 129.0.0.4 err %d\n", e);
	EXPECT_NE(fake::console.find(want), std::string::npos) << fake::console;
	// No IPv4 family, or no unit: 2.
	ifl_t bare{};
	bare.ifl_dev = &dev;
	EXPECT_EQ(iri_ipv4_addr_op(&bare, IFREQ_ADD, c, 0), ENOENT);
	EXPECT_EQ(iri_ipv4_addr_op(nullptr, IFREQ_ADD, c, 0), ENOENT);
	// A table the family names that does not exist.
	uint16_t saved = iff->iff_table_id;
	iff->iff_table_id = 4000;
	EXPECT_EQ(iri_ipv4_addr_op(&ifl, IFREQ_ADD, ip(10, 1, 0, 0x43), 0), ENOENT);
	EXPECT_NE(fake::console.find("No RTB for ifl_index 711 \n"), std::string::npos);
	iff->iff_table_id = saved;
}

// The forwarding-engine tag handlers, their records read back by byte
// offset (kind 0, flags 6, replica byte 7, bound interface 8, outgoing
// interface 12, words 16 and 20, table 28, IP length 32).
struct PfeTag : rnhfix::State {
	void TearDown() override
	{
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		rnhfix::State::TearDown();
	}
	static struct mbuf *packet(std::vector<uint8_t> b)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m_copyback(m, 0, (int)b.size(), (caddr_t)b.data());
		return m;
	}
	// IPv4 with protocol p, total length n, UDP destination port dport.
	static std::vector<uint8_t> ipv4(uint8_t p, uint16_t n, uint16_t dport = 0)
	{
		std::vector<uint8_t> b(n, 0);
		b[0] = 0x45;
		b[2] = (uint8_t)(n >> 8), b[3] = (uint8_t)n;
		b[9] = p;
		b[22] = (uint8_t)(dport >> 8), b[23] = (uint8_t)dport;
		return b;
	}
	static uint32_t w(struct m_tag *t, int off)
	{
		uint32_t v;
		memcpy(&v, (uint8_t *)(t + 1) + off, 4);
		return v;
	}
	static uint8_t b(struct m_tag *t, int off) { return ((uint8_t *)(t + 1))[off]; }
	static struct m_tag *pfe(struct mbuf *m) { return m_tag_locate(m, 0, 36, nullptr); }
	static int proto_tag(struct mbuf *m)
	{
		struct m_tag *t = m_tag_locate(m, 0, 47, nullptr);
		return t != nullptr ? ((uint8_t *)(t + 1))[0] : -1;
	}
};

TEST_F(PfeTag, NewRecordForAnIpv4Packet)
{
	rtb_t rtb{};
	rtb.rtb_id = 5;
	struct inpcb inp{};
	inp.inp_ifindex = 77;
	struct mbuf *m = packet(ipv4(17, 60, 3503));
	EXPECT_EQ(yad_add_update_pfe_tag(m, &rtb, nullptr, 0x10, &inp, 24), nullptr);
	struct m_tag *t = yad_add_update_pfe_tag(m, &rtb, nullptr, 0x10, &inp, 2);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t, pfe(m));
	EXPECT_EQ(t->m_tag_len, 40);
	EXPECT_EQ(w(t, 0), 0x09110114u);
	EXPECT_EQ(b(t, 4) | b(t, 5), 0);
	EXPECT_EQ(b(t, 6), 0x2);
	EXPECT_EQ(b(t, 7), 0);
	EXPECT_EQ(w(t, 8), 77u);
	EXPECT_EQ(w(t, 12), 0xffffffffu);
	EXPECT_EQ(w(t, 16) | w(t, 20) | w(t, 24), 0u);
	EXPECT_EQ(w(t, 28), 5u);
	EXPECT_EQ(w(t, 32), 60u);
	m_freem(m);
	// Without output flag 0x10, or to another port: not a control packet;
	// without a PCB the bound interface is all ones.
	struct Row {
		uint8_t proto;
		uint16_t port;
		int flags;
		uint8_t want;
	} rows[] = {{17, 3503, 0, 0},         {17, 3503, 0x1, 0},      {17, 3504, 0x10, 0},
		    {1, 0, 0x10, 0x2},        {46, 0, 0x10, 0x2},      {6, 3503, 0x10, 0}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.proto);
		m = packet(ipv4(r.proto, 48, r.port));
		t = yad_add_update_pfe_tag(m, &rtb, nullptr, r.flags, nullptr, 2);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(b(t, 6), r.want);
		EXPECT_EQ(w(t, 8), 0xffffffffu);
		m_freem(m);
	}
}

TEST_F(PfeTag, ReceivedRecordIsReusedAndNextHopsQualify)
{
	rtb_t rtb{};
	rtb.rtb_id = 9;
	struct mbuf *m = packet(ipv4(6, 40));
	struct m_tag *in = m_tag_alloc(0, 36, 40, M_NOWAIT);
	ASSERT_NE(in, nullptr);
	uint32_t rec[10] = {0x09110115u, 0x00aa0000u, 1, 2, 0x1234, 3, 4, 5, 6, 7};
	memcpy(in + 1, rec, 40);
	m_tag_prepend(m, in);
	rnh_t bc{};
	bc.rnh_type = 11;
	rtentry_t rt{};
	rt.rt_nh = &bc;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	struct inpcb inp{};
	inp.inp_ifindex = 3;
	inp.inp_flags2 = 0x8;
	struct m_tag *t = yad_add_update_pfe_tag(m, &rtb, &rt, 0, &inp, 2);
	EXPECT_EQ(t, in);
	EXPECT_EQ(w(t, 0), 0x09110114u);
	EXPECT_EQ(b(t, 6), 0x4);
	EXPECT_EQ(b(t, 7), 4);
	EXPECT_EQ(w(t, 8), 3u);
	EXPECT_EQ(w(t, 12), 0xffffffffu);
	EXPECT_EQ(w(t, 16), 0u);
	EXPECT_EQ(w(t, 20), 0x1234u);
	EXPECT_EQ(w(t, 24), 0u);
	EXPECT_EQ(w(t, 28), 9u);
	EXPECT_EQ(w(t, 32), 40u);
	m_freem(m);
	// The next-hop update: unicast with kernel flag 0x400000 or 0x800000.
	struct Row {
		uint8_t type;
		uint32_t kflags;
		uint8_t want;
	} rows[] = {{11, 0, 0x4}, {2, 0x400000, 0x4}, {2, 0x800000, 0x4}, {2, 0, 0}, {7, 0xc00000, 0},
		    {2, 0x1, 0}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.type);
		m = packet(ipv4(6, 40));
		t = yad_add_update_pfe_tag(m, &rtb, nullptr, 0, nullptr, 2);
		rnh_t nh{};
		nh.rnh_type = r.type;
		nh.rnh_kflags = r.kflags;
		yad_route_update_pfe_tag(&nh, t);
		EXPECT_EQ(b(t, 6), r.want);
		yad_route_update_pfe_tag(nullptr, t);
		yad_route_update_pfe_tag(&nh, nullptr);
		m_freem(m);
	}
}

// A record this host made (or of any kind but the received one) is
// reused as it is: its kind becomes this host's, its variable length 0,
// its word at 16 moves to 20 and 16 is cleared; the table and bound
// interface words it holds stay. Byte 7 marks a replica's packet of a PCB
// with second-word flag 0x8, and nothing else.
TEST_F(PfeTag, OwnRecordIsReusedAsItIs)
{
	rtb_t rtb{};
	rtb.rtb_id = 9;
	for (uint32_t kind : {0x09110114u, 0x12345678u}) {
		SCOPED_TRACE(kind);
		struct mbuf *m = packet(ipv4(6, 40));
		struct m_tag *own = m_tag_alloc(0, 36, 40, M_NOWAIT);
		ASSERT_NE(own, nullptr);
		uint32_t rec[10] = {kind, 0x0000bbaau, 7, 8, 0x55, 0, 0, 12, 0, 0};
		memcpy(own + 1, rec, 40);
		m_tag_prepend(m, own);
		struct m_tag *t = yad_add_update_pfe_tag(m, &rtb, nullptr, 0, nullptr, 2);
		EXPECT_EQ(t, own);
		EXPECT_EQ(w(t, 0), 0x09110114u);
		EXPECT_EQ(b(t, 4), 0);
		EXPECT_EQ(b(t, 5), 0);
		EXPECT_EQ(w(t, 8), 7u);
		EXPECT_EQ(w(t, 12), 8u);
		EXPECT_EQ(w(t, 16), 0u);
		EXPECT_EQ(w(t, 20), 0x55u);
		EXPECT_EQ(w(t, 28), 12u);
		m_freem(m);
	}
	struct Row {
		bool replica;
		uint32_t flags2;
		uint8_t want;
	} rows[] = {{true, 0x8, 4}, {false, 0x8, 0}, {true, 0x1, 0}, {true, 0, 0}};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.replica << " " << r.flags2);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		struct inpcb inp{};
		inp.inp_flags2 = r.flags2;
		struct mbuf *m = packet(ipv4(6, 40));
		struct m_tag *t = yad_add_update_pfe_tag(m, &rtb, nullptr, 0, &inp, 2);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(b(t, 7), r.want);
		m_freem(m);
	}
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
}

TEST_F(PfeTag, Ipv6LengthAndProtocolTag)
{
	std::vector<uint8_t> h(40 + 24, 0);
	h[0] = 0x60;
	h[5] = 24;
	h[6] = 17;
	struct mbuf *m = packet(h);
	struct m_tag *t = yad_add_update_pfe_tag(m, nullptr, nullptr, 0, nullptr, 28);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(w(t, 32), 64u);
	EXPECT_EQ(w(t, 28), 0u);
	EXPECT_EQ(proto_tag(m), 6);
	m_freem(m);
}

TEST_F(PfeTag, FragmentsCarryTheFirstRecordWithTheirOwnLength)
{
	rtb_t rtb{};
	rtb.rtb_id = 4;
	std::vector<uint8_t> l2(14, 0xee);
	auto frame = [&](uint16_t n) {
		std::vector<uint8_t> f = l2, ip = ipv4(17, n);
		f.insert(f.end(), ip.begin(), ip.end());
		return f;
	};
	struct mbuf *first = packet(frame(1500)), *second = packet(frame(548)),
		    *third = packet(frame(28));
	first->m_nextpkt = second;
	second->m_nextpkt = third;
	// Untagged: nothing is done.
	yad_add_update_pfe_tag_in_ip_frag(first, 14, 2, nullptr);
	EXPECT_EQ(pfe(second), nullptr);
	struct m_tag *t = m_tag_alloc(0, 36, 40, M_NOWAIT);
	uint32_t rec[10] = {0x09110114u, 0, 8, 0xffffffffu, 0, 0, 0, 4, 1500 + 14, 0};
	memcpy(t + 1, rec, 40);
	m_tag_prepend(first, t);
	yad_add_update_pfe_tag_in_ip_frag(first, 14, 2, nullptr);
	const uint32_t lens[3] = {1500, 548, 28};
	struct mbuf *f = first;
	for (int i = 0; i < 3; i++, f = f->m_nextpkt) {
		SCOPED_TRACE(i);
		struct m_tag *ft = pfe(f);
		ASSERT_NE(ft, nullptr);
		EXPECT_EQ(w(ft, 0), 0x09110114u);
		EXPECT_EQ(w(ft, 8), 8u);
		EXPECT_EQ(w(ft, 28), 4u);
		EXPECT_EQ(w(ft, 32), lens[i]);
	}
	// A link-header length past the chain, or a header cut by the end of
	// its mbuf, gives length 0; with the debug switch on the log says
	// why and shows the fragment.
	int level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	ip_l3_offset_calc_debug = 1;
	fake::console.clear();
	yad_add_update_pfe_tag_in_ip_frag(first, 4000, 2, nullptr);
	EXPECT_EQ(w(pfe(third), 32), 0u);
	const std::string &c = fake::console;
	EXPECT_NE(c.find("yad_add_update_pfe_tag_in_ip_frag: incorrect l2size (4000) or mbuf chain "
			 "error, bailing out\n"),
		  std::string::npos)
	    << c;
	EXPECT_NE(c.find("packet dump for mbuf of length 42 \n"), std::string::npos) << c;
	EXPECT_NE(c.find("ee ee ee ee ee ee ee ee ee ee ee ee ee ee 45 00  \n"), std::string::npos)
	    << c;
	fake::console.clear();
	yad_add_update_pfe_tag_in_ip_frag(first, 40, 2, nullptr);
	EXPECT_EQ(w(pfe(third), 32), 0u);
	EXPECT_NE(c.find("yad_add_update_pfe_tag_in_ip_frag: mbuf doesn't include the IP header, "
			 "bailing out\n"),
		  std::string::npos)
	    << c;
	ip_l3_offset_calc_debug = 0;
	fake::console.clear();
	yad_add_update_pfe_tag_in_ip_frag(first, 4000, 2, nullptr);
	EXPECT_EQ(c.find("bailing out"), std::string::npos) << "logged with the switch off";
	configured_log_level = level;
	m_freem(third);
	m_freem(second);
	m_freem(first);
	(void)rtb;
}

// The sender's interface goes into the record; flag 0x2 only for a
// control-protocol packet sent with output flag 0x10.
TEST_F(PfeTag, ControlMessageNamesTheOutgoingInterface)
{
	struct Msg {
		struct cmsghdr h;
		uint8_t data[20];
	};
	struct Row {
		int level, type, off;
		bool tagged;
		int check, flags;
		uint8_t tflags;
	} rows[] = {{0, 107, 4, true, 0, 0, 0},        {41, 19, 16, true, 0, 0x10, 0},
		    {0, 107, 4, true, 1, 0x10, 0x2},     {41, 19, 16, true, 1, 0x30, 0x2},
		    {0, 107, 4, true, 1, 0x20, 0},       {0, 109, 4, false, 1, 0x10, 0},
		    {41, 20, 16, false, 1, 0x10, 0}};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.type << " check " << r.check << " flags "
						<< r.flags);
		Msg msg{};
		msg.h.cmsg_len = sizeof msg;
		msg.h.cmsg_level = r.level;
		msg.h.cmsg_type = r.type;
		uint32_t ifx = 0x1234;
		memcpy(msg.data + r.off, &ifx, 4);
		struct mbuf *m = packet(ipv4(17, 28));
		EXPECT_EQ(yad_parse_cmsg_to_pfe_tag(&msg, nullptr, m, r.check, r.flags), 0);
		struct m_tag *t = pfe(m);
		if (r.tagged) {
			ASSERT_NE(t, nullptr);
			EXPECT_EQ(w(t, 0), 0x09110114u);
			EXPECT_EQ(w(t, 12), 0x1234u);
			EXPECT_EQ(w(t, 8), 0xffffffffu);
			EXPECT_EQ(b(t, 6), r.tflags);
		} else {
			EXPECT_EQ(t, nullptr);
		}
		m_freem(m);
	}
}

// Which packets count as control protocol for the tag: RSVP, ICMP, UDP to
// 3503, nothing else.
TEST_F(PfeTag, ControlProtocolRows)
{
	const struct {
		int proto, dport, want;
	} rows[] = {{46, 0, 1}, {1, 0, 1}, {17, 3503, 1}, {17, 3502, 0}, {17, 0, 0},
		    {6, 3503, 0}, {89, 0, 0}, {2, 0, 0}};
	for (const auto &r : rows)
		EXPECT_EQ(ip_pfe_ctl_proto(r.proto, r.dport), r.want) << r.proto << "/" << r.dport;
}

} // namespace
