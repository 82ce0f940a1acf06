// Resolve requests to the socket owning a resolve route: the message laid
// out as a daemon reads it (offsets typed from the message table, not from
// the kernel's structure), lengths by prefix, the refusals and which of
// them count for group destinations.

#include "rtsock_fixture.h"
#include "netrtsock/route/rtsock_resolve.h"
#include "sys/socketvar.h"

namespace {

class RtsResolve : public rtstest::RtsTest {
protected:
	rnh_t nh{};
	std::vector<uint8_t> take(struct socket *so)
	{
		struct mbuf *m = so->so_rcv.sb_chain;
		if (m == nullptr)
			return {};
		std::vector<uint8_t> b((size_t)m->m_len);
		memcpy(b.data(), mtod(m, uint8_t *), b.size());
		return b;
	}
	static uint32_t u32(const std::vector<uint8_t> &b, size_t off)
	{
		return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
		       (uint32_t)b[off + 3] << 24;
	}
	static uint16_t u16(const std::vector<uint8_t> &b, size_t off)
	{
		return (uint16_t)(b[off] | b[off + 1] << 8);
	}
};

TEST_F(RtsResolve, RequestAsTheDaemonReadsIt)
{
	struct socket *so = rts(true, 2);
	ASSERT_NE(so, nullptr);
	routecb_t *rtcb = cb(so);
	rtcb->rtcb_seq = 40;
	nh.rnh_index = 0x1234;
	uint8_t dst[4] = {10, 1, 2, 0xff};
	uint32_t sent = rtr_stats[RTR_ST_RESOLVE_SENT];
	rtentry_t *out = (rtentry_t *)&nh;
	ASSERT_EQ(rts_resolve(rtcb, &nh, 7, 28, dst, &out), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(rtr_stats[RTR_ST_RESOLVE_SENT], sent);   // not a group
	std::vector<uint8_t> b = take(so);
	ASSERT_EQ(b.size(), 44u);
	EXPECT_EQ(u32(b, 0), 0u);
	EXPECT_EQ(b[4], 99);
	EXPECT_EQ(b[5], 11);
	EXPECT_EQ(b[6], 1);
	EXPECT_EQ(b[7], 0);
	EXPECT_EQ(u32(b, 8), 44u);
	EXPECT_EQ(u32(b, 12), 41u);
	EXPECT_EQ(u32(b, 16), 1u);
	EXPECT_EQ(u16(b, 20), 40);
	EXPECT_EQ(b[24], 2);
	EXPECT_EQ(u32(b, 28), 0x1234u);
	EXPECT_EQ(u32(b, 32), 7u);
	EXPECT_EQ(u16(b, 36), 0);
	EXPECT_EQ(u16(b, 38), 28);
	// The last partial byte keeps its top four bits.
	EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.end()),
		  (std::vector<uint8_t>{10, 1, 2, 0xf0}));
}

TEST_F(RtsResolve, LengthsByPrefix)
{
	const struct {
		uint16_t plen;
		uint32_t len;
	} rows[] = {{0, 40}, {1, 44}, {32, 44}, {33, 48}, {128, 56}};
	for (auto r : rows)
		EXPECT_EQ(rts_resolve_msglen(r.plen), r.len) << r.plen;
	struct socket *so = rts(true, 2);
	ASSERT_NE(so, nullptr);
	uint8_t dst[16] = {239, 1, 2, 3};
	uint32_t sent = rtr_stats[RTR_ST_RESOLVE_SENT];
	ASSERT_EQ(rts_resolve(cb(so), &nh, 0, 0, dst, nullptr), 0);
	EXPECT_EQ(take(so).size(), 40u);
	// A /0 destination is no group: not counted.
	EXPECT_EQ(rtr_stats[RTR_ST_RESOLVE_SENT], sent);
}

TEST_F(RtsResolve, RefusalsCountOnlyForGroups)
{
	struct socket *so = rts(true, 2);
	ASSERT_NE(so, nullptr);
	uint8_t group[4] = {239, 1, 2, 3}, host[4] = {10, 1, 2, 3};
	// A full receive buffer.
	u_int hiwat = so->so_rcv.sb_hiwat;
	so->so_rcv.sb_hiwat = 0;
	uint32_t failed = rtr_stats[RTR_ST_RESOLVE_FAILED];
	EXPECT_EQ(rts_resolve(cb(so), &nh, 0, 32, group, nullptr), ENOBUFS);
	EXPECT_EQ(rtr_stats[RTR_ST_RESOLVE_FAILED] - failed, 1u);
	EXPECT_EQ(rts_resolve(cb(so), &nh, 0, 32, host, nullptr), ENOBUFS);
	EXPECT_EQ(rtr_stats[RTR_ST_RESOLVE_FAILED] - failed, 1u);
	// No socket, and a replica.
	routecb_t lone{};
	EXPECT_EQ(rts_resolve(&lone, &nh, 0, 32, group, nullptr), EINVAL);
	EXPECT_EQ(rtr_stats[RTR_ST_RESOLVE_FAILED] - failed, 2u);
	so->so_rcv.sb_hiwat = hiwat;
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	EXPECT_EQ(rts_resolve(cb(so), &nh, 0, 32, group, nullptr), EINVAL);
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(rtr_stats[RTR_ST_RESOLVE_FAILED] - failed, 3u);
	uint32_t sent = rtr_stats[RTR_ST_RESOLVE_SENT];
	EXPECT_EQ(rts_resolve(cb(so), &nh, 0, 32, group, nullptr), 0);
	EXPECT_EQ(rtr_stats[RTR_ST_RESOLVE_SENT] - sent, 1u);
}

// Which destinations the resolve counters count, by first byte: 224 to
// 239 and 255; the other bytes of the address play no part. A prefix
// shorter than a byte fixes no first byte and counts nothing.
TEST_F(RtsResolve, CountedDestinationsByFirstByte)
{
	struct socket *so = rts(true, 2);
	ASSERT_NE(so, nullptr);
	static const struct {
		uint8_t dst[4];
		uint16_t plen;
		bool counted;
	} rows[] = {
	    {{223, 250, 1, 1}, 32, false}, {{224, 250, 1, 1}, 32, true},
	    {{239, 250, 1, 1}, 32, true},  {{240, 250, 1, 1}, 32, false},
	    {{254, 255, 1, 1}, 32, false}, {{255, 250, 1, 1}, 32, true},
	    {{10, 255, 1, 1}, 32, false},  {{10, 239, 1, 1}, 32, false},
	    {{224, 0, 0, 0}, 8, true},     {{224, 0, 0, 0}, 7, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << int(r.dst[0]) << "." << int(r.dst[1]) << "/"
						<< r.plen);
		uint32_t sent = rtr_stats[RTR_ST_RESOLVE_SENT];
		ASSERT_EQ(rts_resolve(cb(so), &nh, 0, r.plen, r.dst, nullptr), 0);
		EXPECT_FALSE(mtx_owned(&so->so_rcv.sb_mtx)) << "no reader waits: the lock is let go";
		EXPECT_EQ(rtr_stats[RTR_ST_RESOLVE_SENT] - sent, r.counted ? 1u : 0u);
		take(so);
	}
}

// The destination's bytes: whole bytes copied, the last partial byte
// keeping the top (length mod 8) bits, the rest of the word zero; a
// reader waiting on the socket is woken, and the buffer's lock is let go.
TEST_F(RtsResolve, DestinationBytesAndTheWakeup)
{
	const uint8_t dst[4] = {10, 1, 0xff, 0xff};
	static const struct {
		uint16_t plen;
		uint8_t want[4];
	} rows[] = {{8, {10, 0, 0, 0}},       {9, {10, 0, 0, 0}},       {18, {10, 1, 0xc0, 0}},
		    {20, {10, 1, 0xf0, 0}},   {25, {10, 1, 0xff, 0x80}}, {27, {10, 1, 0xff, 0xe0}},
		    {32, {10, 1, 0xff, 0xff}}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.plen);
		struct socket *so = rts(true, 2);
		ASSERT_NE(so, nullptr);
		so->so_rcv.sb_flags |= SB_WAIT;   // a reader sleeps on it
		ASSERT_EQ(rts_resolve(cb(so), &nh, 0, r.plen, dst, nullptr), 0);
		EXPECT_FALSE(so->so_rcv.sb_flags & SB_WAIT) << "the reader is woken";
		EXPECT_FALSE(mtx_owned(&so->so_rcv.sb_mtx));
		std::vector<uint8_t> b = take(so);
		ASSERT_EQ(b.size(), 44u);
		EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.end()),
			  std::vector<uint8_t>(r.want, r.want + 4));
		close(so);
	}
}

TEST_F(RtsResolve, GoingRouteLeavesItsSocketsList)
{
	struct socket *so = rts(true, 2);
	ASSERT_NE(so, nullptr);
	rtentry_t rt{};
	rtb_t rtb{};
	nh.rnh_rt = &rt;
	ASSERT_EQ(rtcb_add_route(cb(so), &rt, &rtb), 0);
	EXPECT_EQ(rtcb_add_route(cb(so), &rt, &rtb), EEXIST);
	EXPECT_EQ(rts_resolve(cb(so), &nh, 0, 0, nullptr, nullptr), 0);
	EXPECT_EQ(cb(so)->rtcb_routes, nullptr);
	EXPECT_EQ(so->so_rcv.sb_chain, nullptr);
}

} // namespace
