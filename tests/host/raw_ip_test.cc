// Raw IP on the host kernel library: which sockets a received packet
// reaches (protocol, bound and connected addresses, protocol 0) with the
// no-protocol count, and the receive-all count that IPv4 input reads,
// kept once per socket however often the option is set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"

extern "C" {
void rip_init(void);
void rip_input(struct mbuf *m, int off);
int rip_ctloutput(struct socket *so, struct sockopt *sopt);
extern struct pr_usrreqs rip_usrreqs;
extern struct inpcbinfo ripcbinfo;
}

namespace {

uint32_t A(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t x[4] = {a, b, c, d};
	uint32_t v;
	memcpy(&v, x, 4);
	return v;
}

struct RawIp : ::testing::Test {
	struct ucred root{};
	struct uidinfo ui{};
	struct mtx ui_mtx{};
	std::vector<struct socket *> socks;

	void SetUp() override
	{
		kfix::enter();
		kfix::mbufs();
		// Buffer reservations are charged to the owner's record.
		mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
		ui.ui_mtxp = &ui_mtx;
		ui.ui_ref = 1;
		root.cr_uidinfo = &ui;
		// Once per program, whoever starts the protocols first.
		if (ripcbinfo.ipi_zone == nullptr)
			rip_init();
	}
	void TearDown() override
	{
		while (!socks.empty())
			drop(socks.back());
		EXPECT_EQ(ripcbinfo.ipi_count, 0u);
		kfix::leave();
	}
	struct socket *raw(int proto)
	{
		auto *so = new struct socket();
		so->so_type = SOCK_RAW;
		so->so_lr_id = SO_LR_NONE;
		so->so_cred = &root;
		mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
		mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
		EXPECT_EQ(rip_usrreqs.pru_attach(so, proto, nullptr), 0);
		so->so_rcv.sb_hiwat = 1 << 16;
		so->so_rcv.sb_mbuf_max = 1 << 20;
		socks.push_back(so);
		return so;
	}
	void drop(struct socket *so)
	{
		if (so->so_pcb != nullptr)
			rip_usrreqs.pru_detach(so);
		SOCKBUF_LOCK(&so->so_rcv);
		sbflush_locked(&so->so_rcv);
		SOCKBUF_UNLOCK(&so->so_rcv);
		socks.erase(std::find(socks.begin(), socks.end(), so));
		delete so;
	}
	static int set(struct socket *so, int name, int v)
	{
		struct sockopt s = {SOPT_SET, 0, name, &v, sizeof v, nullptr};
		return rip_ctloutput(so, &s);
	}
	static struct inpcb *inp(struct socket *so) { return (struct inpcb *)so->so_pcb; }
	// Sends one packet in and answers how many datagrams each socket holds.
	std::vector<int> deliver(uint8_t proto, uint32_t src, uint32_t dst)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		uint8_t *ip = mtod(m, uint8_t *);
		memset(ip, 0, 28);
		ip[0] = 0x45;
		ip[3] = 28;
		ip[8] = 64;
		ip[9] = proto;
		memcpy(ip + 12, &src, 4);
		memcpy(ip + 16, &dst, 4);
		m->m_len = m->m_pkthdr.len = 28;
		rip_input(m, 20);
		std::vector<int> n;
		for (struct socket *so : socks) {
			int k = 0;
			SOCKBUF_LOCK(&so->so_rcv);
			for (struct mbuf *r = so->so_rcv.sb_chain; r != nullptr; r = r->m_nextpkt)
				k++;
			sbflush_locked(&so->so_rcv);
			SOCKBUF_UNLOCK(&so->so_rcv);
			n.push_back(k);
		}
		return n;
	}
};

TEST_F(RawIp, DeliveryByProtocolAndAddresses)
{
	const uint32_t X = A(192, 0, 2, 2), Y = A(192, 0, 2, 1), Z = A(192, 0, 2, 3),
		       W = A(192, 0, 2, 9);
	raw(89);
	inp(raw(89))->inp_laddr = X;
	inp(raw(89))->inp_faddr = W;
	raw(0);
	raw(90);
	memset(&ipstat, 0, sizeof ipstat);
	EXPECT_EQ(deliver(89, Y, X), (std::vector<int>{1, 1, 0, 1, 0}));
	EXPECT_EQ(deliver(89, W, Z), (std::vector<int>{1, 0, 1, 1, 0}));
	EXPECT_EQ(ipstat.ips_noproto, 0u);
	// Only the protocol-0 socket: it takes it, and it counts as unknown.
	EXPECT_EQ(deliver(50, Y, X), (std::vector<int>{0, 0, 0, 1, 0}));
	EXPECT_EQ(ipstat.ips_noproto, 1u);
	// Nobody: counted unknown, and no longer delivered.
	drop(socks[3]);
	ipstat.ips_delivered = 5;
	EXPECT_EQ(deliver(50, Y, X), (std::vector<int>{0, 0, 0, 0}));
	EXPECT_EQ(ipstat.ips_noproto, 2u);
	EXPECT_EQ(ipstat.ips_delivered, 4u);
}

// Disconnect wants a connected socket; abort and close clear the foreign
// address and the connected state without asking.
TEST_F(RawIp, DisconnectAbortAndCloseForgetThePeer)
{
	struct Row {
		const char *what;
		bool connected;
		int expect;   // disconnect's answer; -1 for abort and close
		void (*op)(struct socket *);
	} rows[] = {
	    {"disconnect, connected", true, 0, nullptr},
	    {"disconnect, not connected", false, ENOTCONN, nullptr},
	    {"abort", true, -1, rip_usrreqs.pru_abort},
	    {"close", true, -1, rip_usrreqs.pru_close},
	    {"close, not connected", false, -1, rip_usrreqs.pru_close},
	};
	ASSERT_NE(rip_usrreqs.pru_close, nullptr);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct socket *so = raw(89);
		inp(so)->inp_faddr = A(192, 0, 2, 9);
		if (r.connected)
			so->so_state |= SS_CONNECTED;
		if (r.op != nullptr)
			r.op(so);
		else
			EXPECT_EQ(rip_usrreqs.pru_disconnect(so), r.expect);
		EXPECT_EQ(so->so_state & SS_CONNECTED, 0);
		EXPECT_EQ(inp(so)->inp_faddr, r.expect == ENOTCONN ? A(192, 0, 2, 9) : 0u);
		EXPECT_NE(so->so_pcb, nullptr) << "the block stays until detach";
		drop(so);
	}
}

TEST_F(RawIp, ReceiveAllCountsEachSocketOnce)
{
	struct socket *a = raw(89), *b = raw(89);
	uint16_t before = ip_recv_all[89];
	EXPECT_EQ(set(a, 105, 1), 0);
	EXPECT_EQ(set(a, 105, 1), 0);
	EXPECT_EQ(ip_recv_all[89], before + 1);
	EXPECT_EQ(set(b, 105, 7), 0);
	EXPECT_EQ(ip_recv_all[89], before + 2);
	EXPECT_EQ(set(a, 105, 0), 0);
	EXPECT_EQ(set(a, 105, 0), 0);
	EXPECT_EQ(ip_recv_all[89], before + 1);
	drop(b);
	EXPECT_EQ(ip_recv_all[89], before);
	EXPECT_EQ(set(a, 105, 1), 0);
	drop(a);
	EXPECT_EQ(ip_recv_all[89], before);
}

} // namespace
