// IP control messages on the host kernel library: the length and value
// rules of what a sender gives as rows, forwarding-engine records both
// ways, the receiver's messages when they outgrow a plain mbuf, and an
// option list laid behind a built header with its source route.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/in_pcb.h"
#include "dev/qvthost/qvthost.h"
#include "netinet/ip_cmsg.h"
#include "netinet/ip_var.h"
#include "netinet/ip_options.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

namespace {

struct Cmsg : ::testing::Test {
	struct ucred cred{};
	struct socket so{};
	struct inpcb inp{};
	void SetUp() override
	{
		kfix::enter();
		kfix::mbufs();
		so.so_cred = &cred;
		so.so_lr_id = SO_LR_NONE;
		inp.inp_socket = &so;
		so.so_pcb = &inp;
	}
	void TearDown() override { kfix::leave(); }

	static void put(std::vector<uint8_t> &b, int level, int type, const void *d, size_t n,
			int len = -1)
	{
		struct cmsghdr h = {(u_int)(len >= 0 ? len : (int)(sizeof h + n)), level, type};
		size_t at = b.size();
		b.resize(at + CMSG_ALIGN(sizeof h + n));
		memcpy(b.data() + at, &h, sizeof h);
		memcpy(b.data() + at + sizeof h, d, n);
	}
	static struct mbuf *control(const std::vector<uint8_t> &b)
	{
		struct mbuf *c = b.size() > MLEN ? m_getcl(M_NOWAIT, MT_CONTROL, 0)
						 : m_get(M_NOWAIT, MT_CONTROL);
		memcpy(mtod(c, uint8_t *), b.data(), b.size());
		c->m_len = (int)b.size();
		return c;
	}
	int parse(const std::vector<uint8_t> &b, unsigned accept, struct ip_ctl *out)
	{
		struct mbuf *c = control(b);
		int e = ip_parsecontrol(c, accept, &inp, out);
		m_freem(c);
		return e;
	}
};

constexpr unsigned ALL = 0xfff;

TEST_F(Cmsg, SenderRecordRows)
{
	struct row {
		const char *what;
		int level, type;
		std::vector<uint8_t> data;
		int len;          // -1: the data's length
		unsigned accept;
		int err;
	};
	auto w = [](int32_t v) {
		std::vector<uint8_t> d(4);
		memcpy(d.data(), &v, 4);
		return d;
	};
	const std::vector<uint8_t> link = {8, 18, 0, 0, 0x80, 0, 0, 0};
	const std::vector<uint8_t> badfam = {8, 17, 0, 0, 0x80, 0, 0, 0};
	const std::vector<row> rows = {
	    {"a record of 8 bytes", 0, 24, {}, 8, ALL, EMSGSIZE},
	    {"a record past the buffer", 0, 24, w(0), 40, ALL, EMSGSIZE},
	    {"table", 0, 109, w(7), -1, ALL, 0},
	    {"negative table", 0, 109, w(-1), -1, ALL, EINVAL},
	    {"table 0", 0, 109, w(0), -1, ALL, 0},
	    {"ttl 0", 0, 116, w(0), -1, ALL, 0},
	    {"no-send word 0", 0, 127, w(0), -1, ALL, 0},
	    {"negative no-send word", 0, 127, w(-2), -1, ALL, EINVAL},
	    {"option list of 2 bytes", 0, 6, {0, 0}, -1, ALL, EINVAL},
	    {"empty option list", 0, 6, {0, 0, 0, 0}, -1, ALL, EINVAL},
	    {"option list longer than its record", 0, 6, {8, 0, 0, 0, 1, 1, 1, 1}, -1, ALL,
	     EINVAL},
	    {"short table", 0, 109, {1, 0}, -1, ALL, EINVAL},
	    {"ttl", 0, 116, w(9), -1, ALL, 0},
	    {"negative ttl", 0, 116, w(-9), -1, ALL, EINVAL},
	    {"outgoing interface", 0, 107, link, -1, ALL, 0},
	    {"link address of another family", 0, 107, badfam, -1, ALL, EINVAL},
	    {"link length byte unlike the record", 0, 106, {9, 18, 0, 0, 1, 0, 0, 0}, -1, ALL,
	     EINVAL},
	    {"link list of one", 0, 112, {0, 1, 0, 0, 1, 2, 3, 4}, -1, ALL, 0},
	    {"link list count 0", 0, 112, {0, 0, 0, 0, 1, 2, 3, 4}, -1, ALL, EINVAL},
	    {"link list count past the record", 0, 112, {0, 2, 0, 0, 1, 2, 3, 4}, -1, ALL,
	     EINVAL},
	    {"refusal mark not taken", 0, 123, w(1), -1, ALL & ~IPCA_REFUSE, EMSGSIZE},
	    {"record 126 of 84 bytes not taken", 0, 126, std::vector<uint8_t>(72), -1,
	     ALL & ~IPCA_REC126, EINVAL},
	    {"record 126 of 80 bytes", 0, 126, std::vector<uint8_t>(68), -1, ALL, EMSGSIZE},
	    {"OAM record of 32 bytes", 0, 29, std::vector<uint8_t>(20), -1, ALL, EMSGSIZE},
	    {"option list of 44 bytes", 0, 6,
	     [] {
		     std::vector<uint8_t> d(48, 1);
		     d[0] = 44;
		     d[1] = d[2] = d[3] = 0;
		     return d;
	     }(),
	     -1, ALL, EINVAL},
	    {"option with length byte 0", 0, 6, {4, 0, 0, 0, 7, 0, 0, 0}, -1, ALL, EMSGSIZE},
	    {"other level skipped", 5, 109, w(-1), -1, ALL, 0},
	    {"unknown type skipped", 0, 250, w(-1), -1, ALL, 0},
	    {"zero source needs nothing", 0, 24, w(0), -1, ALL, 0},
	};
	for (const auto &r : rows) {
		std::vector<uint8_t> b;
		put(b, r.level, r.type, r.data.data(), r.data.size(), r.len);
		struct ip_ctl ctl;
		EXPECT_EQ(parse(b, r.accept, &ctl), r.err) << r.what;
	}
}

// Values come back where the caller takes them, and not otherwise; a
// source needs root, and a block without its socket is no sender.
TEST_F(Cmsg, ValuesAndTheSourceRule)
{
	std::vector<uint8_t> b;
	int32_t table = 0x10007, ttl = 3;
	put(b, 0, 109, &table, 4);
	put(b, 0, 116, &ttl, 4);
	const uint8_t link[8] = {8, 18, 0, 0, 0x81, 0, 0, 0};
	put(b, 0, 106, link, 8);
	struct ip_ctl ctl;
	ASSERT_EQ(parse(b, ALL, &ctl), 0);
	EXPECT_TRUE(ctl.has_table && ctl.table == 7 && ctl.has_ttl && ctl.ttl == 3);
	EXPECT_TRUE(ctl.has_dstifl && ctl.dstifl == 0x81 && !ctl.has_outifl);
	ASSERT_EQ(parse(b, IPCA_TTL, &ctl), 0);
	EXPECT_TRUE(!ctl.has_table && ctl.has_ttl && !ctl.has_dstifl);
	std::vector<uint8_t> s;
	uint32_t src = 0x0909090a;
	put(s, 0, 24, &src, 4);
	cred.cr_uid = 5;
	EXPECT_EQ(parse(s, ALL, &ctl), EPERM);
	cred.cr_uid = 0;
	EXPECT_EQ(parse(s, ALL | IPCA_NOSRCCHECK, &ctl), 0);
	EXPECT_TRUE(ctl.has_src && ctl.src == src);
	struct mbuf *c = control(s);
	EXPECT_EQ(ip_parsecontrol(c, ALL, nullptr, &ctl), EINVAL);
	m_freem(c);
}

// Each value-bearing record is handed back only when the caller takes
// it; otherwise it is checked and left.
TEST_F(Cmsg, RecordsHandedBackOnlyWhenTaken)
{
	auto w = [](int32_t v) {
		std::vector<uint8_t> d(4);
		memcpy(d.data(), &v, 4);
		return d;
	};
	std::vector<uint8_t> oam(24, 0);
	oam[6] = 9; // the table
	struct Row {
		const char *what;
		int type;
		std::vector<uint8_t> data;
		unsigned bit;
		bool (*given)(const struct ip_ctl &);
	} rows[] = {
	    {"option list", 6, {4, 0, 0, 0, 1, 1, 1, 0}, IPCA_OPTS,
	     [](const struct ip_ctl &c) { return c.opts != nullptr; }},
	    {"link list", 112, {0, 1, 0, 0, 1, 2, 3, 4}, IPCA_L2ADDR,
	     [](const struct ip_ctl &c) { return c.l2addr != nullptr; }},
	    {"OAM record", 29, oam, IPCA_L2OAM,
	     [](const struct ip_ctl &c) { return c.has_l2oam && c.has_table && c.table == 9; }},
	    {"next hop", 111, w(0x0102000a), IPCA_NEXTHOP,
	     [](const struct ip_ctl &c) { return c.has_nexthop && c.nexthop == 0x0102000au; }},
	    {"no-send word", 127, w(3), IPCA_NOSEND,
	     [](const struct ip_ctl &c) { return c.has_nosend && c.nosend == 3u; }},
	    {"refusal word", 123, w(4), IPCA_REFUSE,
	     [](const struct ip_ctl &c) { return c.has_refuse && c.refuse == 4u; }},
	    {"record 126", 126, std::vector<uint8_t>(72, 7), IPCA_REC126,
	     [](const struct ip_ctl &c) { return c.rec126 != nullptr; }},
	    {"default source", 24, w(0), IPCA_SRC, [](const struct ip_ctl &c) { return c.has_src != 0; }},
	    {"ttl", 116, w(5), IPCA_TTL, [](const struct ip_ctl &c) { return c.has_ttl && c.ttl == 5; }},
	    {"table", 109, w(6), IPCA_RTBL,
	     [](const struct ip_ctl &c) { return c.has_table && c.table == 6; }},
	};
	for (const Row &r : rows) {
		std::vector<uint8_t> b;
		put(b, 0, r.type, r.data.data(), r.data.size());
		struct ip_ctl ctl;
		ASSERT_EQ(parse(b, ALL, &ctl), 0) << r.what;
		EXPECT_TRUE(r.given(ctl)) << r.what << ", taken";
		int e = parse(b, ALL & ~r.bit, &ctl);
		// The refusal and 126 records must be taken: refused otherwise.
		if (r.type == 123 || r.type == 126)
			EXPECT_NE(e, 0) << r.what;
		else
			EXPECT_EQ(e, 0) << r.what;
		EXPECT_FALSE(r.given(ctl)) << r.what << ", not taken";
	}
	// An OAM record's nonzero source is the source to use; a zero one
	// gives none.
	const uint32_t src = 0x0302000a;
	memcpy(oam.data() + 12, &src, 4);
	std::vector<uint8_t> b;
	put(b, 0, 29, oam.data(), oam.size());
	struct ip_ctl ctl;
	ASSERT_EQ(parse(b, ALL | IPCA_NOSRCCHECK, &ctl), 0);
	EXPECT_TRUE(ctl.has_src && ctl.src == src);
	memset(oam.data() + 12, 0, 4);
	b.clear();
	put(b, 0, 29, oam.data(), oam.size());
	ASSERT_EQ(parse(b, ALL | IPCA_NOSRCCHECK, &ctl), 0);
	EXPECT_FALSE(ctl.has_src);
}

// A source that is none of ours (no table holds it here): type 24 is
// refused, type 7 falls back to the default source, type 25 is taken as
// it is only where the platform allows it; asked not to check, any is.
TEST_F(Cmsg, ForeignSourceByType)
{
	const uint32_t src = 0x0909090a;
	struct Row {
		const char *what;
		int type;
		bool platform_allows;
		unsigned extra;
		int want;
		bool kept;
	} rows[] = {
	    {"type 24", 24, false, 0, EADDRNOTAVAIL, true},
	    {"type 7", 7, false, 0, 0, false},
	    {"type 25", 25, false, 0, EADDRNOTAVAIL, true},
	    {"type 25, the platform allows", 25, true, 0, 0, true},
	    {"type 24, the platform allows type 25 only", 24, true, 0, EADDRNOTAVAIL, true},
	    {"type 24, no check asked", 24, false, IPCA_NOSRCCHECK, 0, true},
	};
	struct wek_props_t props{};
	struct wek_t w{};
	w.wek_props = &props;
	struct wek_t *saved = wek;
	for (const Row &r : rows) {
		props.ip_cmsg_flag = r.platform_allows ? 1 : 0;
		wek = &w;
		std::vector<uint8_t> b;
		put(b, 0, r.type, &src, 4);
		struct ip_ctl ctl;
		EXPECT_EQ(parse(b, ALL | r.extra, &ctl), r.want) << r.what;
		if (r.want == 0) {
			EXPECT_EQ(ctl.has_src != 0, r.kept) << r.what;
			EXPECT_EQ(ctl.src, r.kept ? src : 0u) << r.what;
		}
		wek = saved;
	}
}

struct HandedOn {
	int calls, type, check, flags;
	struct mbuf *control, *m;
} handed;

int record_handler(void *cmsg, struct mbuf *control, struct mbuf *m, int check, int flags)
{
	handed.calls++;
	handed.type = ((struct cmsghdr *)cmsg)->cmsg_type;
	handed.control = control;
	handed.m = m;
	handed.check = check;
	handed.flags = flags;
	return 0;
}

// Records of no kind handled here go to the platform's handler, else to
// the platform slot, with the sender's control-protocol check and output
// flags as given.
TEST_F(Cmsg, OtherRecordsReachThePlatformWithTheSendersWords)
{
	uint32_t ifx = 9;
	uint8_t link[8] = {8, 18, 0, 0};
	memcpy(link + 4, &ifx, 4);
	std::vector<uint8_t> b;
	put(b, 0, 107, link, sizeof link);
	put(b, 0, 109, &ifx, 4);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 20;
	struct mbuf *c = control(b);
	handed = {};
	EXPECT_EQ(parse_cmsg_to_mtag(c, m, 0, 0), 0) << "no handler at all";
	EXPECT_EQ(handed.calls, 0);
	void *was = ip_cmsg_platform_dependent_pfe_tag_handler;
	ip_cmsg_platform_dependent_pfe_tag_handler = (void *)record_handler;
	EXPECT_EQ(parse_cmsg_to_mtag(c, m, 1, 0x30), 0);
	ip_cmsg_platform_dependent_pfe_tag_handler = was;
	EXPECT_EQ(handed.calls, 2);
	EXPECT_EQ(handed.type, 109);
	EXPECT_EQ(handed.check, 1);
	EXPECT_EQ(handed.flags, 0x30);
	EXPECT_EQ(handed.control, c);
	EXPECT_EQ(handed.m, m);
	struct wek_props_t props{};
	props.ip_cmsg_tag_hook = record_handler;
	struct wek_t w{};
	w.wek_props = &props;
	struct wek_t *saved = wek;
	wek = &w;
	handed = {};
	EXPECT_EQ(parse_cmsg_to_mtag(c, m, 0, 0x10), 0);
	wek = saved;
	EXPECT_EQ(handed.calls, 2) << "the platform slot";
	EXPECT_EQ(handed.check, 0);
	EXPECT_EQ(handed.flags, 0x10);
	m_freem(c);
	m_freem(m);
}

// The no-forward and EXP records each put their tag on and end the walk
// (a later record reaches no handler); without memory for the tag the
// send fails with ENOMEM.
TEST_F(Cmsg, MarkerRecordsTagThePacketAndEndTheWalk)
{
	uint32_t ifx = 9;
	uint8_t exp = 5;
	struct Row {
		int level, type, tag, taglen;
	} rows[] = {{0, IPCM_NOFWD_TAG, PACKET_TAG_NOFWD, 0}, {IPCM_LEVEL_EXP, 1, PACKET_TAG_EXP, 1}};
	void *was = ip_cmsg_platform_dependent_pfe_tag_handler;
	ip_cmsg_platform_dependent_pfe_tag_handler = (void *)record_handler;
	for (const Row &r : rows) {
		std::vector<uint8_t> b;
		put(b, r.level, r.type, &exp, r.taglen);
		put(b, 0, 109, &ifx, 4);
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_len = m->m_pkthdr.len = 20;
		struct mbuf *c = control(b);
		handed = {};
		EXPECT_EQ(parse_cmsg_to_mtag(c, m, 0, 0), 0) << r.type;
		EXPECT_EQ(handed.calls, 0) << r.type;
		struct m_tag *t = m_tag_locate(m, 0, r.tag, nullptr);
		ASSERT_NE(t, nullptr) << r.type;
		EXPECT_EQ(t->m_tag_len, r.taglen);
		if (r.taglen == 1) {
			EXPECT_EQ(*(uint8_t *)(t + 1), exp);
		}
		m_tag_delete(m, t);
		fake::malloc_budget = 0;
		int e = parse_cmsg_to_mtag(c, m, 0, 0);
		fake::malloc_budget = -1;
		EXPECT_EQ(e, ENOMEM) << r.type;
		EXPECT_EQ(m_tag_locate(m, 0, r.tag, nullptr), nullptr);
		m_freem(c);
		m_freem(m);
	}
	ip_cmsg_platform_dependent_pfe_tag_handler = was;
}

// A record sent must be of the sending kind; it becomes the packet's tag,
// and a tag of the receiving kind becomes the receiver's message.
TEST_F(Cmsg, ForwardingEngineRecordsBothWays)
{
	uint8_t rec[PFE_TAG_FIXED + 8] = {};
	uint32_t kind = PFE_TAG_KIND_IN;
	uint16_t var = 8;
	memcpy(rec, &kind, 4);
	memcpy(rec + 4, &var, 2);
	std::vector<uint8_t> b;
	put(b, 0, IPCM_PFE_TAG, rec, sizeof rec);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 20;
	struct mbuf *c = control(b);
	EXPECT_EQ(parse_cmsg_to_mtag(c, m, 0, 0), EINVAL);
	m_freem(c);
	kind = PFE_TAG_KIND_OUT;
	memcpy(rec, &kind, 4);
	rec[PFE_TAG_FIXED + 7] = 0xab;
	b.clear();
	put(b, 0, IPCM_PFE_TAG, rec, sizeof rec);
	c = control(b);
	EXPECT_EQ(parse_cmsg_to_mtag(c, m, 0, 0), 0);
	m_freem(c);
	struct m_tag *t = m_tag_locate(m, 0, PACKET_TAG_PFE, nullptr);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(t->m_tag_len, sizeof rec);
	EXPECT_EQ(((uint8_t *)(t + 1))[PFE_TAG_FIXED + 7], 0xab);
	// Turned into the receiving kind, it comes back as a message after
	// the ones already there, in a new mbuf when the first is full.
	kind = PFE_TAG_KIND_IN;
	memcpy(t + 1, &kind, 4);
	struct mbuf *full = m_get(M_NOWAIT, MT_CONTROL);
	full->m_len = MLEN - 8;
	memset(mtod(full, uint8_t *), 0, (size_t)full->m_len);
	struct cmsghdr pad = {(u_int)full->m_len, 0, 250};
	memcpy(mtod(full, uint8_t *), &pad, sizeof pad);
	struct mbuf *out = parse_mtag_to_cmsg(full, m);
	ASSERT_EQ(out, full);
	ASSERT_NE(full->m_next, nullptr);
	struct cmsghdr h;
	memcpy(&h, mtod(full->m_next, uint8_t *), sizeof h);
	EXPECT_EQ(h.cmsg_type, IPCM_PFE_TAG);
	EXPECT_EQ(h.cmsg_len, sizeof rec + 12);
	EXPECT_EQ(m_tag_locate(m, 0, PACKET_TAG_PFE, nullptr), nullptr);
	m_freem(out);
	m_freem(m);
}

// The sender's tag records and their refusals: a record past the buffer,
// a forwarding-engine record too short for its head or its variable part,
// no memory for its tag; the EXP record only at its own level and type,
// carrying its byte.
TEST_F(Cmsg, TagRecordRefusals)
{
	auto pfe = [](uint16_t var, size_t have) {
		std::vector<uint8_t> r(have, 0);
		uint32_t kind = PFE_TAG_KIND_OUT;
		if (have >= 4)
			memcpy(r.data(), &kind, 4);
		if (have >= 6)
			memcpy(r.data() + 4, &var, 2);
		return r;
	};
	struct Row {
		const char *what;
		int level, type;
		std::vector<uint8_t> data;
		int len; // -1: the data's
		int budget;
		int want, tag, taglen;
	} rows[] = {
	    {"a record of 8 bytes", 0, IPCM_PFE_TAG, pfe(0, 40), 8, -1, EMSGSIZE, 0, 0},
	    {"head of 4 bytes", 0, IPCM_PFE_TAG, pfe(0, 4), -1, -1, EMSGSIZE, 0, 0},
	    {"variable part missing", 0, IPCM_PFE_TAG, pfe(8, 44), -1, -1, EMSGSIZE, 0, 0},
	    {"whole", 0, IPCM_PFE_TAG, pfe(8, 48), -1, -1, 0, PACKET_TAG_PFE, 48},
	    {"no memory for the tag", 0, IPCM_PFE_TAG, pfe(8, 48), -1, 0, ENOBUFS, 0, 0},
	    {"EXP byte", IPCM_LEVEL_EXP, 1, {6}, -1, -1, 0, PACKET_TAG_EXP, 1},
	    {"EXP level, another type", IPCM_LEVEL_EXP, 2, {6}, -1, -1, 0, 0, 0},
	    {"type 1 at level 0", 0, 1, {6}, -1, -1, 0, 0, 0},
	};
	for (const Row &r : rows) {
		std::vector<uint8_t> b;
		put(b, r.level, r.type, r.data.data(), r.data.size(), r.len);
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_len = m->m_pkthdr.len = 20;
		struct mbuf *c = control(b);
		fake::malloc_budget = r.budget;
		int e = parse_cmsg_to_mtag(c, m, 0, 0);
		fake::malloc_budget = -1;
		EXPECT_EQ(e, r.want) << r.what;
		struct m_tag *t = m->m_pkthdr.tags;
		EXPECT_EQ(t != nullptr ? (int)t->m_tag_id : 0, r.tag) << r.what;
		if (t != nullptr) {
			EXPECT_EQ((int)t->m_tag_len, r.taglen) << r.what;
			if (r.tag == PACKET_TAG_EXP)
				EXPECT_EQ(*(uint8_t *)(t + 1), 6) << r.what;
		}
		m_freem(c);
		m_freem(m);
	}
}

// A received record joins the messages already in the control mbuf when
// they leave room, else a new mbuf (or the first one); a tag of the
// sending kind, or shorter than its parts, is left on the packet.
TEST_F(Cmsg, ReceivedRecordPlaces)
{
	auto tagged = [](uint32_t kind, uint16_t var, int len) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_len = m->m_pkthdr.len = 20;
		struct m_tag *t = m_tag_alloc(0, PACKET_TAG_PFE, len, M_NOWAIT);
		memset(t + 1, 0, (size_t)len);
		memcpy(t + 1, &kind, 4);
		memcpy((uint8_t *)(t + 1) + 4, &var, 2);
		m_tag_prepend(m, t);
		return m;
	};
	// Into the first mbuf, after a message there.
	struct mbuf *m = tagged(PFE_TAG_KIND_IN, 4, PFE_TAG_FIXED + 4);
	struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
	struct cmsghdr pad = {16, 0, 250};
	memset(mtod(c, uint8_t *), 0, 16);
	memcpy(mtod(c, uint8_t *), &pad, sizeof pad);
	c->m_len = 16;
	ASSERT_EQ(parse_mtag_to_cmsg(c, m), c);
	EXPECT_EQ(c->m_next, nullptr);
	EXPECT_EQ(c->m_len, 16 + 12 + PFE_TAG_FIXED + 4);
	struct cmsghdr h;
	memcpy(&h, mtod(c, uint8_t *) + 16, sizeof h);
	EXPECT_EQ(h.cmsg_type, IPCM_PFE_TAG);
	EXPECT_EQ(h.cmsg_len, 12u + PFE_TAG_FIXED + 4);
	EXPECT_EQ(m->m_pkthdr.tags, nullptr);
	m_freem(c);
	m_freem(m);
	// No control mbuf yet: a new one.
	m = tagged(PFE_TAG_KIND_IN, 0, PFE_TAG_FIXED);
	c = parse_mtag_to_cmsg(nullptr, m);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->m_len, 12 + PFE_TAG_FIXED);
	m_freem(c);
	m_freem(m);
	// Left alone: the sending kind; a tag shorter than its variable part.
	struct Left {
		uint32_t kind;
		uint16_t var;
		int len;
	} left[] = {{PFE_TAG_KIND_OUT, 0, PFE_TAG_FIXED}, {PFE_TAG_KIND_IN, 8, PFE_TAG_FIXED + 4},
		    {PFE_TAG_KIND_IN, 0, PFE_TAG_FIXED - 1}};
	for (const Left &l : left) {
		m = tagged(l.kind, l.var, l.len);
		EXPECT_EQ(parse_mtag_to_cmsg(nullptr, m), nullptr) << l.len;
		EXPECT_NE(m->m_pkthdr.tags, nullptr) << l.len;
		m_freem(m);
	}
}

// Every message asked for on a packet with 40 option bytes and every tag
// is more than a plain mbuf holds: they come in a cluster, whole.
TEST_F(Cmsg, ReceiverMessagesOutgrowingAPlainMbuf)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	uint8_t *ip = mtod(m, uint8_t *);
	memset(ip, 0, 60);
	ip[0] = 0x4f;
	ip[20] = 131;   // loose source route through A, B, C, then padding
	ip[21] = 15;
	ip[22] = 16;
	for (int i = 0; i < 12; i++)
		ip[23 + i] = (uint8_t)(10 + i / 4);
	m->m_len = m->m_pkthdr.len = 60;
	const int tags[3][2] = {{PACKET_TAG_PORT_IFL, 4}, {PACKET_TAG_SRC_MAC, 6},
				{PACKET_TAG_PTP_COOKIE, PTP_COOKIE_LEN}};
	for (const auto &tg : tags) {
		struct m_tag *t = m_tag_alloc(0, tg[0], tg[1], M_NOWAIT);
		memset(t + 1, 0x5a, (size_t)tg[1]);
		m_tag_prepend(m, t);
	}
	inp.inp_flags = INP_CONTROLOPTS;
	inp.inp_flags2 = 0x5;
	so.so_options = SO_RECV_TIMESTAMP;
	struct mbuf *c = ip_savecontrol(&inp, ip, m);
	ASSERT_NE(c, nullptr);
	EXPECT_GT(c->m_len, MLEN);
	EXPECT_TRUE(c->m_flags & M_EXT);
	int off = 0, n = 0;
	bool turned = false;
	while (off < c->m_len) {
		struct cmsghdr h;
		memcpy(&h, mtod(c, uint8_t *) + off, sizeof h);
		ASSERT_GE(h.cmsg_len, sizeof h);
		ASSERT_LE(off + (int)h.cmsg_len, c->m_len);
		if (h.cmsg_level == 0 && h.cmsg_type == IPCM_RETOPTS) {
			// Length 40, the route B, A then C named last.
			const uint8_t *d = mtod(c, uint8_t *) + off + sizeof h;
			EXPECT_EQ(h.cmsg_len, 40u + 16);
			EXPECT_EQ(d[4 + 3], 11);
			EXPECT_EQ(d[4 + 7], 10);
			EXPECT_EQ(d[4 + 11], 12);
			turned = true;
		}
		off += CMSG_ALIGN((int)h.cmsg_len);
		n++;
	}
	EXPECT_EQ(off, c->m_len);
	EXPECT_EQ(n, 10);
	EXPECT_TRUE(turned);
	m_freem(c);
	m_freem(m);
}

// Which messages a receiver gets, each only for what it asked and what
// the packet carries, in the fixed order; asking for nothing gives no
// control mbuf at all.
TEST_F(Cmsg, ReceiverMessagesByWhatIsAsked)
{
	struct Row {
		const char *what;
		uint32_t flags, flags2;
		int so_options;
		bool tags, options;
		std::vector<std::pair<int, int>> want; // (type, length)
	} rows[] = {
	    {"nothing asked", 0, 0, 0, true, true, {}},
	    {"interface", 0x80, 0, 0, false, false, {{20, 20}}},
	    {"port unit without its tag", 0x40000000, 0, 0, false, false, {}},
	    {"port unit", 0x40000000, 0, 0, true, false, {{117, 20}}},
	    {"source MAC without its tag", 0, 0x1, 0, false, false, {}},
	    {"source MAC", 0, 0x1, 0, true, false, {{120, 18}}},
	    {"destination", 0x4, 0, 0, false, false, {{7, 16}}},
	    {"table", 0x1000, 0, 0, false, false, {{109, 16}}},
	    {"type of service", 0x20000000, 0, 0, false, false, {{115, 16}}},
	    {"options, none there", 0x3, 0, 0, false, false, {}},
	    {"options", 0x3, 0, 0, false, true, {{5, 20}, {6, 24}}},
	    {"time stamp", 0, 0, SO_RECV_TIMESTAMP, false, false, {{2, 20}}},
	    {"PTP cookie without its tag", 0, 0x4, 0, false, false, {}},
	    {"PTP cookie", 0, 0x4, 0, true, false, {{124, 30}}},
	    {"interface, destination and stamp in order", 0x84, 0, SO_RECV_TIMESTAMP, true, false,
	     {{20, 20}, {7, 16}, {2, 20}}},
	};
	for (const Row &r : rows) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		uint8_t *ip = mtod(m, uint8_t *);
		memset(ip, 0, 28);
		ip[0] = r.options ? 0x47 : 0x45;
		if (r.options) {
			ip[20] = 7; // a record route with one free slot
			ip[21] = 7;
			ip[22] = 4;
		}
		m->m_len = m->m_pkthdr.len = r.options ? 28 : 20;
		if (r.tags) {
			const int tags[3][2] = {{PACKET_TAG_PORT_IFL, 4}, {PACKET_TAG_SRC_MAC, 6},
						{PACKET_TAG_PTP_COOKIE, PTP_COOKIE_LEN}};
			for (const auto &tg : tags) {
				struct m_tag *t = m_tag_alloc(0, tg[0], tg[1], M_NOWAIT);
				memset(t + 1, 0x5a, (size_t)tg[1]);
				m_tag_prepend(m, t);
			}
		}
		inp.inp_flags = r.flags;
		inp.inp_flags2 = r.flags2;
		so.so_options = (short)r.so_options;
		struct mbuf *c = ip_savecontrol(&inp, ip, m);
		std::vector<std::pair<int, int>> got;
		for (int off = 0; c != nullptr && off + 12 <= c->m_len;) {
			struct cmsghdr h;
			memcpy(&h, mtod(c, uint8_t *) + off, sizeof h);
			got.push_back({h.cmsg_type, (int)h.cmsg_len});
			if (h.cmsg_len < sizeof h)
				break;
			off += CMSG_ALIGN((int)h.cmsg_len);
		}
		EXPECT_EQ(got, r.want) << r.what;
		EXPECT_EQ(c == nullptr, r.want.empty()) << r.what;
		m_freem(c);
		m_freem(m);
	}
	inp.inp_flags = inp.inp_flags2 = 0;
	so.so_options = 0;
}

// Options behind a built header: a loose source route A, B sends to A and
// carries B then the final destination.
TEST_F(Cmsg, SourceRouteTakesTheFirstHop)
{
	struct ip_optlist ol{};
	const uint8_t opts[12] = {1, 131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2};
	ol.ol_len = 12;
	memcpy(ol.ol_opts, opts, 12);
	uint8_t ip[32] = {};
	const uint8_t dst[4] = {192, 0, 2, 9};
	memcpy(ip + 16, dst, 4);
	EXPECT_EQ(ip_opts_apply(ip, &ol), 1);
	const uint8_t hop[4] = {10, 0, 0, 1}, next[4] = {10, 0, 0, 2};
	EXPECT_EQ(0, memcmp(ip + 16, hop, 4));
	EXPECT_EQ(0, memcmp(ip + 20 + 4, next, 4));
	EXPECT_EQ(0, memcmp(ip + 20 + 8, dst, 4));
	const uint8_t rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
	ol.ol_len = 8;
	memcpy(ol.ol_opts, rr, 8);
	memcpy(ip + 16, dst, 4);
	EXPECT_EQ(ip_opts_apply(ip, &ol), 0);
	EXPECT_EQ(0, memcmp(ip + 16, dst, 4));
}

} // namespace
