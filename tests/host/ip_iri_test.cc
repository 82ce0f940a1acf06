// Internal routing addresses and TTP over IP on the host tests' route
// tables: the addresses without platform slots, TTP output's table
// choice and refusals (each counted as a failure), TTP input consuming
// what it is given, and the payload-protocol tag.

#include <gtest/gtest.h>

#include <vector>

#include "rnh_fixture.h"
#include "net/rt_table.h"
#include "netinet/ip_iri.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

struct IpIri : rnhfix::State {
	struct ipstat saved{};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		saved = ipstat;
		memset(&ipstat, 0, sizeof ipstat);
	}
	void TearDown() override
	{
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

} // namespace
