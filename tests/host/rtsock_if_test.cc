// Interface messages as their builders make them: header words of each
// family, the family's filter slots from its binding array (list kinds in
// order, six at most), and the prefix message's length and padding.

#include <gtest/gtest.h>

#include "rtsock_fixture.h"

#include "net/if_request.h"
#include "netrtsock/rtsock_ifmsg.h"

namespace {

using rtstest::RtsTest;

struct RtsIfPut : RtsTest {
	ifd_t d{};
	ifl_t l{};
	iff_t f{};
	ifa_t a{};
	struct mbuf *list = nullptr;
	uint8_t binds[4 + 8 * 16] = {};
	void SetUp() override
	{
		RtsTest::SetUp();
		strcpy(d.ifd_name, "qvth0");
		d.ifd_index = 9;
		l.ifl_dev = &d;
		l.ifl_index = 70;
		l.ifl_subunit = 3;
		f.iff_ifl = &l;
		f.iff_af = 2;
		a.ifa_iff = &f;
	}
	void TearDown() override
	{
		while (list != nullptr) {
			struct mbuf *n = list->m_nextpkt;
			list->m_nextpkt = nullptr;
			rtsm_mbuf_free(list);
			list = n;
		}
		RtsTest::TearDown();
	}
	template <typename T> const T &last()
	{
		struct mbuf *m = list;
		while (m->m_nextpkt != nullptr)
			m = m->m_nextpkt;
		return *mtod(m, const T *);
	}
	// A binding array: u16 count, then {kind, 3 pad, value} entries.
	void bind(std::initializer_list<std::pair<uint8_t, uint32_t>> b)
	{
		uint8_t *p = binds;
		uint16_t n = (uint16_t)b.size();
		memcpy(p, &n, 2);
		int i = 0;
		for (auto [k, v] : b) {
			p[4 + 8 * i] = k;
			memcpy(p + 8 + 8 * i, &v, 4);
			i++;
		}
		f.iff_filters = p;
	}
};

TEST_F(RtsIfPut, HeaderWordsOfEachFamily)
{
	struct row {
		int type, version;
		uint32_t len;
		const rts_hdr *h;
	};
	ASSERT_EQ(rts_ifdmput(4, 5, &d, 0, &list), 0);
	const rts_hdr *hd = &last<ifdev_msg>().ifd_hdr;
	ASSERT_EQ(rts_iflmput(4, 5, &l, 0, &list, nullptr), 0);
	const rts_hdr *hl = &last<ifl_msg>().ifl_hdr;
	ASSERT_EQ(rts_iffmput(4, 5, &f, 0, 0, &list, nullptr), 0);
	const rts_hdr *hf = &last<iff_msg>().iff_hdr;
	ASSERT_EQ(rts_ifamput(4, 5, &a, 0, &list, nullptr), 0);
	const rts_hdr *ha = &last<ifa_msg>().ifa_hdr;
	for (const row &r : {row{5, 106, 148, hd}, row{6, 107, 184, hl}, row{7, 102, 252, hf},
			     row{8, 101, 144, ha}}) {
		EXPECT_EQ(r.h->rtm_type, r.type);
		EXPECT_EQ(r.h->rtm_version, r.version);
		EXPECT_EQ(r.h->rtm_msglen, r.len);
		EXPECT_EQ(r.h->rtm_hdrlen, r.len);
		EXPECT_EQ(r.h->rtm_seq, 5u);
	}
	EXPECT_EQ(last<ifa_msg>().ifa_ifl_index.ifl_index, 70u);
	EXPECT_STREQ((const char *)last<ifa_msg>().ifa_ifd_name.data, "qvth0");
}

TEST_F(RtsIfPut, FilterSlotsFromTheBindings)
{
	// Kind 1 and kind 13 twice: elements 3, 11 and 12.
	bind({{1, 0x11}, {13, 0x21}, {13, 0x22}});
	ASSERT_EQ(rts_iffmput(4, 0, &f, 1, 0, &list, nullptr), 0);
	const iff_msg &m = last<iff_msg>();
	EXPECT_EQ(m.iff_filter_len, 116);
	EXPECT_EQ(m.iff_filters.filter_type1, 0x11u);
	EXPECT_EQ(m.iff_filters.filter_list13_1, 0x21u);
	EXPECT_EQ(m.iff_filters.filter_list13_2, 0x22u);
	EXPECT_EQ(m.iff_filters.filter_list13_3, 0u);
	EXPECT_EQ(m.iff_filters.filter_mask, 0x1FE7FFFFu);
}

TEST_F(RtsIfPut, SeventhListBindingIsDropped)
{
	bind({{13, 1}, {13, 2}, {13, 3}, {13, 4}, {13, 5}, {13, 6}, {13, 7}, {7, 9}});
	ASSERT_EQ(rts_iffmput(4, 0, &f, 0, 0, &list, nullptr), 0);
	const iffilter &x = last<iff_msg>().iff_filters;
	const uint32_t got[6] = {x.filter_list13_1, x.filter_list13_2, x.filter_list13_3,
				 x.filter_list13_4, x.filter_list13_5, x.filter_list13_6};
	for (uint32_t i = 0; i < 6; i++)
		EXPECT_EQ(got[i], i + 1);
	EXPECT_EQ(x.filter_type7, 9u) << "bindings after the dropped one still count";
	EXPECT_EQ(x.filter_mask, 0u) << "no mask without bit 0";
}

TEST_F(RtsIfPut, FamilyWithoutUnitIsRefused)
{
	iff_t lone{};
	EXPECT_EQ(rts_iffmput(4, 0, &lone, 0, 0, &list, nullptr), EINVAL);
	EXPECT_EQ(rts_iffmput(4, 0, nullptr, 0, 0, &list, nullptr), EINVAL);
	EXPECT_EQ(list, nullptr);
}

TEST_F(RtsIfPut, PrefixMessageLengths)
{
	// 24 header bytes, then the prefix with its NUL padded to 4.
	struct { const char *p; uint32_t len; } rows[] = {{"ae", 28}, {"qvt", 28}, {"reth", 32},
							   {"fab01", 32}};
	for (auto &r : rows) {
		struct ifd_add_entry e{};
		strcpy(e.ia_prefix, r.p);
		uint8_t buf[64];
		memset(buf, 0xee, sizeof buf);
		EXPECT_EQ(rts_ifdamlen(&e), r.len) << r.p;
		ASSERT_EQ(rts_ifdamput(5, 77, &e, buf), r.len) << r.p;
		EXPECT_EQ(buf[4], 99);
		EXPECT_EQ(buf[5], 17);
		EXPECT_EQ(buf[6], 5);
		EXPECT_EQ(buf[23], strlen(r.p) + 1);
		EXPECT_STREQ((const char *)buf + 24, r.p);
		for (uint32_t i = 24 + (uint32_t)strlen(r.p); i < r.len; i++)
			EXPECT_EQ(buf[i], 0) << r.p << " byte " << i;
		EXPECT_EQ(buf[r.len], 0xee) << "nothing past the length";
	}
}

TEST(RtsIfAutoconf, NamePrefixes)
{
	ifd_t d{};
	for (const char *n : {"ae0", "ge-0/0/0", "et-1", "reth3", "fab0", "xe-2"}) {
		strcpy(d.ifd_name, n);
		EXPECT_TRUE(ifd_supports_autoconf(&d)) << n;
	}
	for (const char *n : {"qvt0", "lo0", "e", "fa"}) {
		strcpy(d.ifd_name, n);
		EXPECT_FALSE(ifd_supports_autoconf(&d)) << n;
	}
}

} // namespace
