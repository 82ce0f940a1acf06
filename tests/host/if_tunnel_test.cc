// Tunnel support: cookie databases per card (shared by the devices of one
// card, the 64th card refused), cookies with their type bits and reused
// indexes, the information entries; destination records on clone routes
// shared by the tunnels to one far end, and a learned path MTU that ages
// back to the route's after 300 seconds; a route moved to an indirect next
// hop over a multirt keeps its tunnels up with the members' MTU.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "net/if/if_info.h"
#include "net/if/if_iflist.h"
#include "net/if/if_tunnel.h"
#include "net/if/pic.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh_indr.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netrtsock/core/rtsock_msg.h"
#include "rnh_fixture.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/timetc.h"

extern "C" int ip_multirt_output(rnh_t *nh, struct mbuf *m, int flags);

namespace {

void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

void db_reset()
{
	for (auto &r : ift_pfe_db)
		if (r.ipr_table.maxindex != 0)
			itable16_release(&r.ipr_table);
	memset(ift_pfe_db, 0, sizeof ift_pfe_db);
	ift_pfe_maxused = 1;
}

struct Cookies : ::testing::Test {
	ifd_t dev{}, dev2{}, other{};
	ifl_t unit{};
	if_tunnel t{};
	void SetUp() override
	{
		db_reset();
		for (ifd_t *d : {&dev, &dev2, &other}) {
			d->ifd_media.ifm_porttype = 7;
			d->ifd_media.ifm_slot = 3;
			d->ifd_media.ifm_pic = 1;
			d->ifd_media.ifm_card_type = 100;
		}
		other.ifd_media.ifm_pic = 2;
		unit.ifl_dev = &dev;
		unit.ifl_type = 6;
		unit.ifl_subunit = 0x10203;
		t.ift_ifl = &unit;
	}
	void TearDown() override { db_reset(); }
};

TEST_F(Cookies, OneDatabasePerCard)
{
	ASSERT_EQ(if_tunnel_cookie_init(&dev), 0);
	ASSERT_EQ(if_tunnel_cookie_init(&dev2), 0);
	ASSERT_EQ(if_tunnel_cookie_init(&other), 0);
	EXPECT_EQ(dev.ifd_cookie_db, 1);
	EXPECT_EQ(dev2.ifd_cookie_db, 1);
	EXPECT_EQ(other.ifd_cookie_db, 2);
	EXPECT_EQ(ift_pfe_db[1].ipr_refcnt, 2);
	EXPECT_EQ(if_tunnel_cookie_release(3, 1, 1), 1);
	EXPECT_EQ(if_tunnel_cookie_release(3, 1, 1), 0);
	EXPECT_EQ(ift_pfe_db[1].ipr_slot, 0);
	// The free record is taken again by the next card.
	ifd_t next{};
	next.ifd_media = other.ifd_media;
	next.ifd_media.ifm_pic = 3;
	ASSERT_EQ(if_tunnel_cookie_init(&next), 0);
	EXPECT_EQ(next.ifd_cookie_db, 1);
	ifd_t plain{};
	EXPECT_EQ(if_tunnel_cookie_init(&plain), 0);
	EXPECT_EQ(plain.ifd_cookie_db, 0);
}

TEST_F(Cookies, TheSixtyFourthCardIsRefused)
{
	std::vector<ifd_t> cards(64);
	for (int i = 0; i < 63; i++) {
		cards[i].ifd_media.ifm_porttype = 1;
		cards[i].ifd_media.ifm_slot = (uint8_t)(i / 4);
		cards[i].ifd_media.ifm_pic = (uint8_t)(i % 4);
		ASSERT_EQ(if_tunnel_cookie_init(&cards[i]), 0) << i;
		EXPECT_EQ(cards[i].ifd_cookie_db, i + 1);
	}
	cards[63].ifd_media.ifm_porttype = 1;
	cards[63].ifd_media.ifm_slot = 200;
	EXPECT_EQ(if_tunnel_cookie_init(&cards[63]), 59);
}

TEST_F(Cookies, TypeBitsIndexesAndInfoEntries)
{
	ASSERT_EQ(if_tunnel_cookie_init(&dev), 0);
	ASSERT_EQ(if_tunnel_cookie_get(&t), 0);
	uint16_t dec = t.ift_decap_cookie & 0x1fff, enc = t.ift_encap_cookie & 0x1fff;
	EXPECT_EQ(t.ift_decap_cookie & 0xe000, 0xa000);
	EXPECT_EQ(t.ift_encap_cookie & 0xe000, 0xa000);
	EXPECT_NE(dec, enc);
	EXPECT_EQ(t.ift_db, 1);
	struct if_addi_entry e[4] = {};
	EXPECT_EQ(if_tunnel_iflinfo(nullptr, &t, e, 1), 3);
	EXPECT_EQ(e[1].kind, 4u);
	EXPECT_EQ(e[1].tag, 0u);
	EXPECT_EQ(e[1].value, enc);
	EXPECT_EQ(e[2].tag, 1u);
	EXPECT_EQ(e[2].value, dec);
	// A second tunnel of type 8 uses one index for both cookies.
	ifl_t u8{};
	u8.ifl_dev = &dev;
	u8.ifl_type = 8;
	if_tunnel t8{};
	t8.ift_ifl = &u8;
	ASSERT_EQ(if_tunnel_cookie_get(&t8), 0);
	EXPECT_EQ(t8.ift_decap_cookie, t8.ift_encap_cookie);
	EXPECT_EQ(t8.ift_decap_cookie & 0xe000, 0xc000);
	EXPECT_NE(t8.ift_decap_cookie & 0x1fff, dec);
	// Freed indexes are given out again.
	if_tunnel_cookie_free(&t);
	EXPECT_EQ(t.ift_decap_cookie, 0);
	EXPECT_EQ(t.ift_db, 0);
	if_tunnel t2{};
	t2.ift_ifl = &unit;
	ASSERT_EQ(if_tunnel_cookie_get(&t2), 0);
	EXPECT_EQ(t2.ift_decap_cookie & 0x1fff, dec);
	if_tunnel_cookie_free(&t2);
	if_tunnel_cookie_free(&t8);
	// No card behind the device: no cookies.
	ifd_t plain{};
	ifl_t pu{};
	pu.ifl_dev = &plain;
	pu.ifl_type = 6;
	if_tunnel tp{};
	tp.ift_ifl = &pu;
	EXPECT_EQ(if_tunnel_cookie_get(&tp), 0);
	EXPECT_EQ(tp.ift_decap_cookie, 0);
}

TEST_F(Cookies, GatewayServiceCookie)
{
	t.ift_encap_cookie = 0xa123;
	uint8_t b[12];
	ASSERT_EQ(if_tunnel_set_gsp_cookie(&t, b), 8);
	const uint8_t want8[8] = {0x43, 0xe2, 0x02, 0x03, 0x00, 0x40, 0xa1, 0x23};
	EXPECT_EQ(memcmp(b, want8, 8), 0);
	ifl_t gre{};
	gre.ifl_type = 51;
	EXPECT_TRUE(if_is_tunnel_ifl(&gre));
	ifl_t eth{};
	eth.ifl_encaps = 21;
	EXPECT_TRUE(if_is_tunnel_ifl(&eth));
	eth.ifl_encaps = 1;
	EXPECT_FALSE(if_is_tunnel_ifl(&eth));
}

// The long form only with the platform's setting, one of its cards and
// port type 13; the short form's second byte follows the card's mode.
// Broken invariants of the cookie calls stop the kernel with their names.
TEST_F(Cookies, BrokenInvariantsPanic)
{
	ASSERT_EQ(if_tunnel_cookie_init(&dev), 0);
	ifl_t odd{};
	odd.ifl_dev = &dev;
	odd.ifl_type = 3;
	if_tunnel t_odd{};
	t_odd.ift_ifl = &odd;
	ifd_t nodb{};
	nodb.ifd_media.ifm_porttype = 7;
	ifl_t nodb_unit{};
	nodb_unit.ifl_dev = &nodb;
	nodb_unit.ifl_type = 6;
	if_tunnel t_nodb{};
	t_nodb.ift_ifl = &nodb_unit;
	if_tunnel empty{};
	struct {
		std::function<void()> call;
		const char *msg;
	} rows[] = {
	    {[] { if_tunnel_cookie_release(3, 1, 0); }, "if_tunnel_cookie_release database not present"},
	    {[] { if_tunnel_cookie_release(3, 1, 2); }, "if_tunnel_cookie_release database not present"},
	    {[] { if_tunnel_cookie_release(3, 2, 1); },
	     "if_tunnel_cookie_release table has invalid values"},
	    {[&] { if_tunnel_cookie_get(&empty); }, "if_tunnel_cookie_get: ifl not filled in"},
	    {[&] { if_tunnel_cookie_get(&t_nodb); }, "if_tunnel_cookie_get no cookie database"},
	    {[&] { if_tunnel_cookie_get(&t_odd); }, "if_tunnel_cookie_get: unexpected link type 3"},
	    {[&] { if_tunnel_cookie_free(&empty); }, "if_tunnel_cookie_free not filled in"},
	};
	for (auto &r : rows) {
		try {
			r.call();
			ADD_FAILURE() << "no panic: " << r.msg;
		} catch (const fake::Panic &p) {
			EXPECT_NE(std::string(p.what()).find(r.msg), std::string::npos) << p.what();
		}
	}
	// A second cookie for a record that has one.
	ASSERT_EQ(if_tunnel_cookie_get(&t), 0);
	EXPECT_THROW(if_tunnel_cookie_get(&t), fake::Panic);
	if_tunnel_cookie_free(&t);
}

TEST_F(Cookies, GatewayServiceCookieForms)
{
	t.ift_encap_cookie = 0xa123;
	unit.ifl_subunit = 0x01020304;
	struct pic_card pc{};
	const uint8_t keep = wek->wek_props->gsp_cookie_mode;
	const uint8_t long12[12] = {0x43, 0x83, 0x2c, 0x02, 0x00, 0x10, 0xa1, 0x23, 1, 2, 3, 4};
	const uint8_t short_e2[8] = {0x43, 0xe2, 0x03, 0x04, 0x00, 0x40, 0xa1, 0x23};
	const uint8_t short_a2[8] = {0x43, 0xa2, 0x03, 0x04, 0x00, 0x40, 0xa1, 0x23};
	struct {
		uint8_t mode;
		uint16_t card;
		uint8_t porttype, pic_kind;
		const uint8_t *want;
		int len;
	} rows[] = {
	    {1, 678, 13, 0, long12, 12},   {1, 2573, 13, 3, long12, 12},
	    {1, 678, 12, 0, short_e2, 8},  {0, 678, 13, 0, short_e2, 8},
	    {1, 677, 13, 0, short_e2, 8},  {1, 678, 12, 3, short_a2, 8},
	    {0, 100, 7, 4, short_e2, 8},
	};
	for (auto &r : rows) {
		wek->wek_props->gsp_cookie_mode = r.mode;
		dev.ifd_media.ifm_card_type = r.card;
		dev.ifd_media.ifm_porttype = r.porttype;
		pc.pic_kind = r.pic_kind;
		dev.ifd_pic = &pc;
		uint8_t b[12] = {};
		EXPECT_EQ(if_tunnel_set_gsp_cookie(&t, b), r.len) << r.card << " " << (int)r.porttype;
		EXPECT_EQ(memcmp(b, r.want, (size_t)r.len), 0) << r.card << " " << (int)r.porttype;
	}
	dev.ifd_pic = nullptr;
	wek->wek_props->gsp_cookie_mode = keep;
}

TEST(TunnelExt, RecordAndDownFlagByType)
{
	alignas(8) uint8_t mem[IFL_FIXED_SIZE + sizeof(if_tunnel_ext)] = {};
	auto *ifl = (ifl_t *)mem;
	auto *ext = (if_tunnel_ext *)(mem + IFL_FIXED_SIZE);
	ext->te_down = 1;
	struct {
		uint8_t type;
		bool rec, down;
	} rows[] = {{6, true, true}, {7, true, true}, {8, true, true}, {57, true, true},
		    {9, true, false}, {24, true, false}, {51, true, false}, {13, false, false}};
	for (auto &r : rows) {
		ifl->ifl_type = r.type;
		SCOPED_TRACE(r.type);
		EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(ifl), r.rec ? &ext->te_tunnel : nullptr);
		EXPECT_EQ(if_tunnel_down_flag_from_ifl_ptr(ifl), r.down ? 1 : 0);
	}
}

// The options word out as element 176 of a reply (after an element
// already there, in the same buffer; in a buffer of its own when the last
// one is full), and back in from a request's element: only bit 0 is
// taken, one change counted per differing value.
TEST(TunnelExt, OptionsElementOutAndIn)
{
	kfix::enter();
	kfix::mbufs();
	struct mbuf *chain = nullptr;
	auto *h = (struct rts_hdr *)rtsm_mbuf_alloc(&chain, sizeof(struct rts_hdr), RTSM_PKTHDR, 1);
	ASSERT_NE(h, nullptr);
	memset(h, 0, sizeof *h);
	struct rtsm_msg msg = {chain, h};
	struct if_info_buf buf = {&msg, 0, IFINFO_ELEMS};
	if_tunnel t{};
	t.ift_options = 1;
	ASSERT_EQ(if_tunnel_get_tlv_info(&buf, &t), 0);
	t.ift_options = 0x10;
	ASSERT_EQ(if_tunnel_get_tlv_info(&buf, &t), 0);
	ASSERT_EQ(h->rtm_info.count, 2u);
	uint32_t w[2];
	memcpy(w, h->rtm_info.items[0], 8);
	EXPECT_EQ(w[0], 176u);
	EXPECT_EQ(w[1], 1u);
	memcpy(w, h->rtm_info.items[1], 8);
	EXPECT_EQ(w[1], 0x10u);
	auto count_buffers = [&] {
		int n = 0;
		for (struct mbuf *m = msg.rm_chain; m != nullptr; m = m->m_next)
			n++;
		return n;
	};
	EXPECT_EQ(count_buffers(), 1) << "the elements took buffers of their own";
	// A full last buffer: the element gets one of its own.
	struct mbuf *last = msg.rm_chain;
	while (last->m_next != nullptr)
		last = last->m_next;
	last->m_len += m_trailingspace(last);
	ASSERT_EQ(if_tunnel_get_tlv_info(&buf, &t), 0);
	ASSERT_EQ(h->rtm_info.count, 3u);
	EXPECT_EQ(count_buffers(), 2);
	memcpy(w, h->rtm_info.items[2], 8);
	EXPECT_EQ(w[0], 176u);
	EXPECT_EQ(w[1], 0x10u);
	// Not an element list: nothing added.
	struct if_info_buf tlvs = {&msg, 0, IFINFO_TLVS};
	EXPECT_EQ(if_tunnel_get_tlv_info(&tlvs, &t), 0);
	EXPECT_EQ(h->rtm_info.count, 3u);

	// In: the request's first element 176 wins.
	struct {
		uint32_t opts, value;
		uint32_t want;
		int changes;
	} rows[] = {{0, 1, 1, 1}, {1, 1, 1, 0}, {1, 0, 0, 1}, {1, 0x10, 0, 1}, {0x11, 0x11, 0x11, 0},
		    {0, 0x12, 0, 1}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.value);
		struct mbuf *rc = nullptr;
		auto *q = (struct rts_hdr *)rtsm_mbuf_alloc(&rc, sizeof(struct rts_hdr), RTSM_PKTHDR, 1);
		ASSERT_NE(q, nullptr);
		memset(q, 0, sizeof *q);
		uint32_t other[2] = {175, 1}, el[2] = {176, r.value}, later[2] = {176, r.value ^ 1};
		for (uint32_t *e : {other, el, later})
			ASSERT_EQ(rtsm_info_add(q, e, &rc), 0);
		if_tunnel u{};
		u.ift_options = r.opts;
		int changed = 0;
		EXPECT_EQ(if_tunnel_set_tlv_info(&u, q, &changed), 0);
		EXPECT_EQ(u.ift_options, r.want);
		EXPECT_EQ(changed, r.changes);
		m_freem(rc);
	}
	if_tunnel u{};
	int changed = 0;
	EXPECT_EQ(if_tunnel_set_tlv_info(&u, nullptr, &changed), 0);
	EXPECT_EQ(changed, 0);
	m_freem(msg.rm_chain);
	kfix::leave();
}

constexpr uint32_t IFX = 710;
const uint8_t A1[4] = {192, 0, 2, 2}, N1[4] = {192, 0, 2, 0}, FAR[4] = {192, 0, 2, 77};

int discard(ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

std::vector<std::pair<int32_t, int>> *notes;
void note(if_tunnel *, int32_t mtu, int state)
{
	notes->push_back({mtu, state});
}

struct Dest : rnhfix::State {
	ifd_t dev{};
	ifl_t ifl{}, tu1{}, tu2{};
	if_tunnel t1{}, t2{};
	iff_t *iff = nullptr;
	std::vector<std::pair<int32_t, int>> seen;
	int32_t saved = time_uptime;

	void SetUp() override
	{
		rnhfix::State::SetUp();
		fresh_wheel();
		time_uptime = 5000;
		notes = &seen;
		dev.ifd_media.ifm_mtu = 1514;
		dev.ifd_media.ifm_hdrlen = 14;
		dev.ifd_procs.devoutput = discard;
		strcpy(dev.ifd_name, "fxp0");
		ifl.ifl_dev = &dev;
		ifl.ifl_mtu = 1500;
		ifl.ifl_index = IFX;
		struct in_ether_iff_req req{};
		req.ir_base.fr_af = 2;
		ASSERT_EQ(in_ether_iffconfig(&ifl, nullptr, 1, &req, &iff, nullptr), 0);
		ifl.ifl_iffs = iff;
		ASSERT_EQ(itable32_insert(iftable[0], &ifl, IFX), 0);
		// Attached as the family layer attaches it: resolve routes need it.
		ASSERT_EQ(itable32_insert(iftable[2], iff, IFX), 0);
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = A1;
		a.ia_dst_len = 24;
		a.ia_dst = N1;
		a.ia_plen = 24;
		ifa_t *out = nullptr;
		ASSERT_EQ(arp_ifarequest(iff, 1, &a, &out), 0);
		int i = 0;
		for (auto [u, t] : {std::pair{&tu1, &t1}, std::pair{&tu2, &t2}}) {
			u->ifl_type = 8;
			u->ifl_index = 900 + (uint32_t)i++;
			u->ifl_dev = &dev;
			t->ift_ifl = u;
			t->ift_notify = note;
		}
	}
	void TearDown() override
	{
		for (if_tunnel *t : {&t1, &t2})
			if (t->ift_dest != nullptr)
				if_tunnel_delete(t);
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = A1;
		ifa_t *out = nullptr;
		arp_ifarequest(iff, 3, &a, &out);
		itable32_remove(iftable[2], IFX);
		itable32_remove(iftable[0], IFX);
		ifl.ifl_iffs = nullptr;
		in_ether_iffconfig(&ifl, iff, 3, nullptr, nullptr, nullptr);
		time_uptime = saved;
		notes = nullptr;
		rnhfix::State::TearDown();
	}
	rtb_t *rtb() { return rt_table_get(2, 0); }
	rtentry_t *clone()
	{
		return rtb_rn_ops(rtb())->rn_find(rtb(), 32, FAR, RTT_CLONE, 0, IFTD_KIND, 0);
	}
};

TEST_F(Dest, SharedByTwoTunnelsUntilTheLastGoes)
{
	int32_t mtu = 0;
	int state = -1;
	ASSERT_EQ(if_tunnel_add(&t1, rtb(), FAR, 32, &mtu, &state), 0);
	EXPECT_EQ(state, IFTUN_UP);
	EXPECT_EQ(mtu, 1500);
	rtentry_t *rt = clone();
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(t1.ift_dest->iftd_ifindex, IFX);
	ASSERT_EQ(if_tunnel_add(&t2, rtb(), FAR, 32, &mtu, &state), 0);
	EXPECT_EQ(t2.ift_dest, t1.ift_dest);
	EXPECT_EQ(clone(), rt);
	if_tunnel_delete(&t1);
	EXPECT_EQ(clone(), rt);
	if_tunnel_delete(&t2);
	EXPECT_EQ(clone(), nullptr);
}

TEST_F(Dest, LearnedPathMtuAgesBack)
{
	int32_t mtu = 0;
	int state = -1;
	ASSERT_EQ(if_tunnel_add(&t1, rtb(), FAR, 32, &mtu, &state), 0);
	ASSERT_EQ(if_tunnel_add(&t2, rtb(), FAR, 32, &mtu, &state), 0);
	struct iftd *d = t1.ift_dest;
	if_tunnel_pmtu(&t1, 1400);
	EXPECT_EQ(d->iftd_mtu, 1400);
	EXPECT_EQ(d->iftd_expire, 5300u);
	EXPECT_EQ(if_tunnel_to_list, d);
	EXPECT_NE(if_tunnel_nexttime, 0u);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0], std::make_pair(1400, (int)IFTUN_UP));
	// A larger report changes nothing.
	if_tunnel_pmtu(&t1, 1450);
	EXPECT_EQ(d->iftd_mtu, 1400);
	time_uptime = 5299;
	if_tunnel_do_timeout(nullptr);
	EXPECT_EQ(d->iftd_mtu, 1400);
	time_uptime = 5300;
	if_tunnel_do_timeout(nullptr);
	EXPECT_EQ(d->iftd_mtu, 1500);
	EXPECT_EQ(d->iftd_expire, 0u);
	EXPECT_EQ(if_tunnel_to_list, nullptr);
	EXPECT_EQ(if_tunnel_nexttime, 0u);
	ASSERT_EQ(seen.size(), 4u);
	EXPECT_EQ(seen[3], std::make_pair(1500, (int)IFTUN_UP));
}

// The subnet goes and comes back: the tunnels follow (down, then up); a
// tunnel whose destination resolves through its own unit is looped and the
// clone route discards.
TEST_F(Dest, FollowsRouteChangesAndLoops)
{
	int32_t mtu = 0;
	int state = -1;
	ASSERT_EQ(if_tunnel_add(&t1, rtb(), FAR, 32, &mtu, &state), 0);
	ASSERT_EQ(state, IFTUN_UP);
	struct in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = A1;
	a.ia_dst_len = 24;
	a.ia_dst = N1;
	a.ia_plen = 24;
	ifa_t *out = nullptr;
	ASSERT_EQ(arp_ifarequest(iff, 3, &a, &out), 0);
	ASSERT_FALSE(seen.empty());
	EXPECT_EQ(seen.back().second, (int)IFTUN_DOWN);
	EXPECT_EQ(t1.ift_dest->iftd_down, 1);
	seen.clear();
	ASSERT_EQ(arp_ifarequest(iff, 1, &a, &out), 0);
	ASSERT_FALSE(seen.empty());
	EXPECT_EQ(seen.back(), std::make_pair(1500, (int)IFTUN_UP));
	EXPECT_EQ(t1.ift_dest->iftd_ifindex, IFX);
	// Now the same through the tunnel's own unit.
	ASSERT_EQ(arp_ifarequest(iff, 3, &a, &out), 0);
	tu1.ifl_index = IFX;
	seen.clear();
	ASSERT_EQ(arp_ifarequest(iff, 1, &a, &out), 0);
	ASSERT_FALSE(seen.empty());
	EXPECT_EQ(seen.back(), std::make_pair(-1, (int)IFTUN_LOOPED));
	rtentry_t *rt = clone();
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_nh, rtb()->rtb_discard_nh);
	tu1.ifl_index = 900;
}

// A change of the destination's route: the route's MTU is taken unless a
// learned path MTU below it is still ageing; nothing changed, nothing is
// told; a route that no longer resolves takes the destination down and
// off the ageing list.
TEST_F(Dest, RouteChangesCarryTheMtu)
{
	int32_t mtu = 0;
	int state = -1;
	ASSERT_EQ(if_tunnel_add(&t1, rtb(), FAR, 32, &mtu, &state), 0);
	ASSERT_EQ(mtu, 1500);
	struct iftd *d = t1.ift_dest;
	rtentry_t *rt = clone();
	ASSERT_NE(rt, nullptr);
	rnh_t *nh = rt->rt_nh;
	seen.clear();
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, nh), 0) << "nothing changed";
	EXPECT_TRUE(seen.empty());
	ifl.ifl_mtu = 1400;
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, nh), 1);
	EXPECT_EQ(d->iftd_mtu, 1400);
	ASSERT_FALSE(seen.empty());
	EXPECT_EQ(seen.back(), std::make_pair(1400, (int)IFTUN_UP));
	ifl.ifl_mtu = 1500;
	seen.clear();
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, nh), 1);
	EXPECT_EQ(d->iftd_mtu, 1500) << "a larger route MTU is taken when nothing is ageing";
	EXPECT_EQ(seen.back(), std::make_pair(1500, (int)IFTUN_UP));
	// A learned path MTU keeps its value against a larger route MTU while
	// it ages; a route MTU at or below it replaces it and ends the ageing.
	if_tunnel_pmtu(&t1, 1300);
	ASSERT_EQ(d->iftd_mtu, 1300);
	ASSERT_NE(d->iftd_expire, 0u);
	ifl.ifl_mtu = 1450;
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, nh), 0);
	EXPECT_EQ(d->iftd_mtu, 1300);
	ifl.ifl_mtu = 1200;
	seen.clear();
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, nh), 1);
	EXPECT_EQ(d->iftd_mtu, 1200);
	EXPECT_EQ(d->iftd_expire, 0u) << "off the ageing list";
	EXPECT_EQ(seen.back(), std::make_pair(1200, (int)IFTUN_UP));
	// Learned again, then the route goes to a discard next hop: down, MTU
	// none, off the list.
	if_tunnel_pmtu(&t1, 1100);
	ASSERT_NE(d->iftd_expire, 0u);
	seen.clear();
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, rtb()->rtb_discard_nh), 1);
	EXPECT_EQ(d->iftd_down, 1);
	EXPECT_EQ(d->iftd_mtu, -1);
	EXPECT_EQ(d->iftd_ifindex, 0u);
	EXPECT_EQ(d->iftd_expire, 0u);
	EXPECT_EQ(seen.back(), std::make_pair(-1, (int)IFTUN_DOWN));
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, rtb()->rtb_discard_nh), 0) << "down already";
	seen.clear();
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, nh), 1);
	EXPECT_EQ(d->iftd_down, 0);
	EXPECT_EQ(seen.back(), std::make_pair(1200, (int)IFTUN_UP));
	ifl.ifl_mtu = 1500;
}

TEST_F(Dest, LoopCheckFindsTheOwnUnit)
{
	uint32_t own = 900, other = 901;
	rnh_t nh{};
	nh.rnh_ifl_index = 900; // not in the unit table: no unit
	EXPECT_EQ(if_tunnel_check_ifl_index(&nh, &own), 0);
	ASSERT_EQ(itable32_insert(iftable[0], &tu1, 900), 0);
	EXPECT_EQ(if_tunnel_check_ifl_index(&nh, &own), EINVAL);
	EXPECT_EQ(if_tunnel_check_ifl_index(&nh, &other), 0);
	itable32_remove(iftable[0], 900);
}

// The route of the far end moves to an indirect next hop over a multirt
// of fxp0's unit: the tunnels stay up, with the smallest MTU of the
// multirt's members and its own interface; back on the subnet's next hop
// they follow it again.
TEST_F(Dest, IndirectOverMultirtStaysUpWithTheMembersMtu)
{
	int32_t mtu = 0;
	int state = -1;
	ASSERT_EQ(if_tunnel_add(&t1, rtb(), FAR, 32, &mtu, &state), 0);
	ASSERT_EQ(state, IFTUN_UP);
	rtentry_t *rt = clone();
	ASSERT_NE(rt, nullptr);
	rnh_t *subnet = rt->rt_nh;
	ASSERT_NE(subnet, nullptr);
	rnh_ref(subnet);
	const uint32_t member = IFX;
	struct iflt_find_rec rec = {};
	ASSERT_EQ(iflt_find(nullptr, &member, 1, 0, 0, &rec, 0), 0);
	rnh_t *mrt = nullptr;
	ASSERT_EQ(mnh_mnhrequest(0, 1, &rec, &mrt, 0, ip_multirt_output, 2), 0);
	ASSERT_NE(mrt, nullptr);
	ifl.ifl_mtu = 1400;  // the member's MTU, not the subnet's route
	rnh_t *x = rnh_alloc2(sizeof(struct rnhindr), 0, RNH_SCOPE_REGULAR);
	x->rnh_type = RNH_INDIRECT;
	x->rnh_flags = RNHF_REFCNT;
	x->rnh_free_fn = rnhindr_free;
	rnh_ref(x);
	(void)rnhindr_set_fwdnh(x, mrt);
	ASSERT_TRUE(rnh_is_indr_multirt(x));
	struct iftd *d = t1.ift_dest;
	seen.clear();
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, rt, x), 1);
	EXPECT_EQ(d->iftd_down, 0);
	EXPECT_EQ(d->iftd_mtu, 1400);
	ASSERT_FALSE(seen.empty());
	EXPECT_EQ(seen.back(), std::make_pair(1400, (int)IFTUN_UP));
	// The same again changes nothing.
	seen.clear();
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, clone(), x), 0);
	EXPECT_TRUE(seen.empty());
	// Back on the subnet.
	ifl.ifl_mtu = 1500;
	EXPECT_EQ(if_tunnel_rtchange(rtb(), 2, clone(), subnet), 1);
	EXPECT_EQ(d->iftd_ifindex, IFX);
	EXPECT_EQ(d->iftd_mtu, 1500);
	EXPECT_EQ(seen.back(), std::make_pair(1500, (int)IFTUN_UP));
	if_tunnel_delete(&t1);
	rnh_unref(subnet);
	rnh_unref(x);
	rnh_noref_cleanup();
	(void)iflt_free(rec.ir_entry, 0);
	mnh_tables_fini();
	iflt_tables_fini();
}

} // namespace

namespace {

// A learned path MTU and its ageing tell the tunnels other than the one
// whose own unit is the egress; the egress one hears nothing.
TEST_F(Dest, PathMtuSkipsTheTunnelOnTheEgressUnit)
{
	int32_t mtu = 0;
	int state = -1;
	ASSERT_EQ(if_tunnel_add(&t1, rtb(), FAR, 32, &mtu, &state), 0);
	ASSERT_EQ(if_tunnel_add(&t2, rtb(), FAR, 32, &mtu, &state), 0);
	struct iftd *d = t1.ift_dest;
	ASSERT_EQ(d->iftd_ifindex, IFX);
	tu2.ifl_index = IFX;
	std::vector<if_tunnel *> who;
	static std::vector<if_tunnel *> *whop;
	whop = &who;
	auto rec = [](if_tunnel *t, int32_t, int) { whop->push_back(t); };
	t1.ift_notify = t2.ift_notify = rec;
	if_tunnel_pmtu(&t1, 1400);
	EXPECT_EQ(who, std::vector<if_tunnel *>{&t1});
	who.clear();
	time_uptime = 5300;
	if_tunnel_do_timeout(nullptr);
	EXPECT_EQ(d->iftd_mtu, 1500);
	EXPECT_EQ(who, std::vector<if_tunnel *>{&t1});
	tu2.ifl_index = 901;
}

// A replica adding a tunnel the master saw looped (entry 6 of the
// request's information holds 2) discards the clone and reports looped.
TEST_F(Dest, ReplicaTakesTheMastersLoopDecision)
{
	struct if_addi_entry addi[8] = {};
	routecb_t cb = {};
	cb.rtcb_type = 6;
	cb.rtcb_addi = addi;
	routecb_t *saved = current_rtcb;
	int32_t *caps = qvt_cap_p;
	qvt_cap_p = qvt_kernel_caps;
	for (uint32_t v : {0u, 2u}) {
		SCOPED_TRACE(v);
		addi[6].value = v;
		current_rtcb = &cb;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
		int32_t mtu = 0;
		int state = -1;
		int e = if_tunnel_add(&t1, rtb(), FAR, 32, &mtu, &state);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		current_rtcb = saved;
		ASSERT_EQ(e, 0);
		EXPECT_EQ(state, v == 2 ? (int)IFTUN_LOOPED : (int)IFTUN_UP);
		rtentry_t *rt = clone();
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rt->rt_nh == rtb()->rtb_discard_nh, v == 2);
		if_tunnel_delete(&t1);
	}
	qvt_cap_p = caps;
}

} // namespace
