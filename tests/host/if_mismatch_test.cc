// The mismatch report of a received packet whose route belongs to another
// receiving interface: what the listeners hear (the unit, a 104-bit
// length and the record with the packet's addresses first), the message
// the routing socket makes of it, and every case that reports nothing.

#include <gtest/gtest.h>

#include "if_mismatch_fixture.h"
#include "net/if/if_request.h"

extern "C" uint32_t rts_ifmmput(int af, uint32_t ifl_index, uint16_t plen, const uint8_t *addr,
				void *buf);

namespace {

using mmfix::heard;

struct IfMismatchNotify : mmfix::Unit {};

std::vector<uint8_t> ipv4(size_t len, uint8_t version = 4)
{
	std::vector<uint8_t> b(len);
	for (size_t i = 0; i < len; i++)
		b[i] = (uint8_t)(0x30 + i);
	if (len > 0)
		b[0] = (uint8_t)(version << 4 | 5);
	const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {239, 1, 2, 3};
	if (len >= 20) {
		memcpy(&b[12], src, 4);
		memcpy(&b[16], dst, 4);
	}
	return b;
}

TEST_F(IfMismatchNotify, RecordCarriesTheAddressesThenThePacket)
{
	for (size_t len : {60u, 200u}) {
		heard().clear();
		std::vector<uint8_t> p = ipv4(len);
		struct mbuf *m = packet(p);
		if_mismatch_notify(2, m);
		m_freem(m);
		ASSERT_EQ(heard().size(), 1u) << len;
		const mmfix::Heard &h = heard()[0];
		EXPECT_EQ(h.af, 2);
		EXPECT_EQ(h.ifl_index, IFX);
		EXPECT_EQ(h.plen, 104u);
		// Typed out: source, destination, then the packet from its start.
		std::vector<uint8_t> want(104, 0);
		const uint8_t addrs[8] = {192, 0, 2, 1, 239, 1, 2, 3};
		memcpy(want.data(), addrs, 8);
		memcpy(want.data() + 8, p.data(), len < 96 ? len : 96);
		EXPECT_EQ(h.rec, want) << len;
	}
	// The routing socket's message of it: a 40-byte head, then the first
	// 13 record bytes in whole words.
	alignas(4) uint8_t msg[128];
	memset(msg, 0xee, sizeof msg);
	EXPECT_EQ(rts_ifmmput(2, IFX, 104, heard()[0].rec.data(), msg), 56u);
	const uint8_t body[16] = {192, 0, 2, 1, 239, 1, 2, 3, 0x45, 0x31, 0x32, 0x33, 0x34, 0, 0, 0};
	EXPECT_EQ(memcmp(msg + 40, body, 16), 0);
	EXPECT_EQ(msg[24], 2);
	EXPECT_EQ(msg[38], 104);
}

TEST_F(IfMismatchNotify, NothingIsReported)
{
	struct Row {
		const char *what;
		int af;
		uint32_t rcvif;
		size_t len;
		uint8_t version;
		bool listening;
		uint8_t fam_af;
		uint16_t table_id;
	} rows[] = {
	    {"no listeners", 2, IFX, 60, 4, false, 2, 0},
	    {"family 0", 0, IFX, 60, 4, true, 2, 0},
	    {"family 76", 76, IFX, 60, 4, true, 2, 0},
	    {"another family", 28, IFX, 60, 4, true, 28, 0},
	    {"unit without the family", 2, IFX, 60, 4, true, 28, 0},
	    {"unknown unit", 2, 99, 60, 4, true, 2, 0},
	    {"no receiving unit", 2, 0, 60, 4, true, 2, 0},
	    {"family's table missing", 2, IFX, 60, 4, true, 2, 77},
	    {"shorter than a header", 2, IFX, 19, 4, true, 2, 0},
	    {"not IPv4", 2, IFX, 60, 6, true, 2, 0},
	};
	for (const Row &r : rows) {
		heard().clear();
		set_listening(r.listening);
		fam.iff_af = r.fam_af;
		fam.iff_table_id = r.table_id;
		struct mbuf *m = packet(ipv4(r.len, r.version), r.rcvif);
		if_mismatch_notify(r.af, m);
		m_freem(m);
		EXPECT_TRUE(heard().empty()) << r.what;
	}
	if_mismatch_notify(2, nullptr);
	EXPECT_TRUE(heard().empty());
}

} // namespace
