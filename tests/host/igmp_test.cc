// IGMP input's checks on the host kernel library, as one table over the
// nine counters: total length against the header and the packet, the
// sum over eight bytes or the whole message, a PIM version-1 register's
// header-only sum; whatever passes goes on to a protocol-2 raw socket.
// Sums here are computed independently of the kernel's routine.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/in_mgroup.h"
#include "netinet/in_pcb.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

extern "C" {
void rip_init(void);
extern struct pr_usrreqs rip_usrreqs;
extern struct inpcbinfo ripcbinfo;
}

namespace {

uint16_t sum16(const std::vector<uint8_t> &b, size_t off, size_t n)
{
	uint32_t s = 0;
	for (size_t i = 0; i < n; i += 2)
		s += (uint32_t)(b[off + i] << 8 | (i + 1 < n ? b[off + i + 1] : 0));
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

// An IPv4 header of 20 bytes, then the message; total length as given.
std::vector<uint8_t> packet(uint8_t type, uint8_t code, size_t msglen, int sum_over,
			    int total_delta = 0)
{
	std::vector<uint8_t> b(20 + msglen, 0);
	b[0] = 0x45;
	size_t total = b.size() + total_delta;
	b[2] = (uint8_t)(total >> 8);
	b[3] = (uint8_t)total;
	b[8] = 1;
	b[9] = 2;
	const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {224, 0, 0, 1};
	memcpy(&b[12], src, 4);
	memcpy(&b[16], dst, 4);
	b[20] = type;
	b[21] = code;
	const uint8_t group[4] = {239, 1, 2, 3};
	memcpy(&b[24], group, 4);
	for (size_t i = 28; i < b.size(); i++)
		b[i] = (uint8_t)(i * 37);
	if (sum_over > 0) {
		uint16_t s = sum16(b, 20, (size_t)sum_over);
		b[22] = (uint8_t)(s >> 8);
		b[23] = (uint8_t)s;
	}
	return b;
}

struct Igmp : ::testing::Test {
	struct ucred root{};
	struct uidinfo ui{};
	struct mtx ui_mtx{};
	struct socket *so = nullptr;

	void SetUp() override
	{
		kfix::enter();
		kfix::mbufs();
		mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
		ui.ui_mtxp = &ui_mtx;
		ui.ui_ref = 1;
		root.cr_uidinfo = &ui;
		if (ripcbinfo.ipi_zone == nullptr)
			rip_init();
		igmp_init();
		so = new struct socket();
		so->so_type = SOCK_RAW;
		so->so_lr_id = SO_LR_NONE;
		so->so_cred = &root;
		mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
		mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
		ASSERT_EQ(rip_usrreqs.pru_attach(so, 2, nullptr), 0);
		so->so_rcv.sb_hiwat = 1 << 16;
		so->so_rcv.sb_mbuf_max = 1 << 20;
	}
	void TearDown() override
	{
		rip_usrreqs.pru_detach(so);
		SOCKBUF_LOCK(&so->so_rcv);
		sbflush_locked(&so->so_rcv);
		SOCKBUF_UNLOCK(&so->so_rcv);
		delete so;
		kfix::leave();
	}
	// Feeds one packet; answers the datagrams the raw socket got.
	int feed(const std::vector<uint8_t> &b, size_t pktlen)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		memcpy(mtod(m, uint8_t *), b.data(), pktlen);
		m->m_len = m->m_pkthdr.len = (int)pktlen;
		igmp_input(m, 20);
		int k = 0;
		SOCKBUF_LOCK(&so->so_rcv);
		for (struct mbuf *r = so->so_rcv.sb_chain; r != nullptr; r = r->m_nextpkt)
			k++;
		sbflush_locked(&so->so_rcv);
		SOCKBUF_UNLOCK(&so->so_rcv);
		return k;
	}
};

TEST_F(Igmp, InputChecksAsRows)
{
	enum { TOTAL, SHORT, BADSUM };
	const struct {
		const char *what;
		std::vector<uint8_t> pkt;
		int cut;         // bytes missing from the packet
		int counter;     // -1: none beyond the total
		int delivered;
	} rows[] = {
	    {"v2 report", packet(0x16, 0, 8, 8), 0, -1, 1},
	    {"query", packet(0x11, 100, 8, 8), 0, -1, 1},
	    {"unknown type", packet(0x42, 0, 8, 8), 0, -1, 1},
	    {"total length below header + 8", packet(0x16, 0, 8, 8, -1), 1, SHORT, 0},
	    {"total length past the packet", packet(0x16, 0, 8, 8), 2, SHORT, 0},
	    {"bad sum", packet(0x16, 0, 8, 0), 0, BADSUM, 0},
	    {"long message summed whole", packet(0x16, 0, 16, 16), 0, -1, 1},
	    {"long message summed over 8 only", packet(0x16, 0, 16, 8), 0, BADSUM, 0},
	    {"PIM v1 register, header sum", packet(0x14, 1, 24, 8), 0, -1, 1},
	    {"PIM v1 register, whole sum", packet(0x14, 1, 24, 24), 0, -1, 1},
	    {"PIM other code, header sum", packet(0x14, 2, 24, 8), 0, BADSUM, 0},
	    {"odd long message summed whole", packet(0x16, 0, 13, 13), 0, -1, 1},
	};
	for (const auto &r : rows) {
		struct igmpstat before = igmpstat;
		size_t len = r.pkt.size() - (size_t)r.cut;
		EXPECT_EQ(feed(r.pkt, len), r.delivered) << r.what;
		uint32_t d[9], *a = (uint32_t *)&igmpstat, *b = (uint32_t *)&before;
		for (int i = 0; i < 9; i++)
			d[i] = a[i] - b[i];
		for (int i = 0; i < 9; i++) {
			uint32_t want = i == TOTAL || i == r.counter ? 1 : 0;
			EXPECT_EQ(d[i], want) << r.what << " counter " << i;
		}
	}
}

} // namespace
