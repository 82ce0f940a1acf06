// TNP sockets against a scripted peer, node 5, whose neighbour entry
// hands every packet to the test: control-block refusals and ports, UDP
// over TNP both ways, raw delivery, and RDP's state table row by row
// (handshakes, records, acknowledgements, resets, retries, keepalives,
// the options). Segments are built and read here from the wire layout;
// checksums are checked with a separate one's-complement sum.

#include "socket_fixture.h"

#include <algorithm>
#include <vector>

#include "net/link/netisr.h"
#include "nettnp/tnp_util.h"
#include "nettnp/tnp_var.h"
#include "sys/callout.h"
#include "sys/priv.h"
#include "sys/reboot.h"
#include "sys/timetc.h"

extern "C" {
extern struct domain tnpdomain;
extern int configured_log_level;
extern struct mtx arc4_mtx;
void arc4_init(void *);
}

using namespace sotest;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t ME = 4, PEER = 5;

std::vector<Bytes> sent;
int capture_error; // nonzero: the link refuses the frame (a full queue)

int capture(struct tnp_neighbor *, struct mbuf *m)
{
	if (capture_error != 0) {
		m_freem(m);
		return capture_error;
	}
	Bytes b((size_t)m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)b.data());
	sent.push_back(b);
	m_freem(m);
	return 0;
}

void put16(Bytes &b, uint16_t v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}
void put32(Bytes &b, uint32_t v)
{
	put16(b, (uint16_t)(v >> 16));
	put16(b, (uint16_t)v);
}
uint16_t get16(const Bytes &b, size_t o) { return (uint16_t)(b[o] << 8 | b[o + 1]); }
uint32_t get32(const Bytes &b, size_t o) { return (uint32_t)get16(b, o) << 16 | get16(b, o + 2); }

// Version 3 TNP header: 16 bytes, addresses at 8 and 12.
Bytes tnp(int proto, uint32_t dst, uint32_t src, const Bytes &payload)
{
	Bytes b{(uint8_t)(3 << 4 | proto), 0};
	put16(b, (uint16_t)payload.size());
	put16(b, 9);
	put16(b, 0);
	put32(b, dst);
	put32(b, src);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

// One's-complement sum from the address fields to the end: 0 verifies.
uint16_t sum_from8(const Bytes &b)
{
	uint32_t s = 0;
	for (size_t i = 8; i < b.size(); i += 2)
		s += (uint32_t)(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

struct Seg {
	uint8_t flags;
	uint16_t sport, dport;
	uint32_t seq, ack;
	Bytes data;
	uint16_t max = 16, mss = 1500, opts = 3;
	bool short_syn = false;
};

Bytes rdp(const Seg &s)
{
	bool syn = (s.flags & RDP_F_SYN) && !s.short_syn;
	Bytes b{(uint8_t)(s.flags | 2), (uint8_t)(syn ? 12 : 10)};
	put16(b, s.sport);
	put16(b, s.dport);
	put16(b, (uint16_t)s.data.size());
	put32(b, s.seq);
	put32(b, s.ack);
	put16(b, 0);
	put16(b, syn ? s.max : 0);
	if (syn) {
		put16(b, s.mss);
		put16(b, s.opts);
	}
	b.insert(b.end(), s.data.begin(), s.data.end());
	return b;
}

// A sent RDP segment, read from the wire bytes.
struct Out {
	uint8_t flags, hlen;
	uint16_t sport, dport, dlen;
	uint32_t seq, ack;
	uint16_t max, mss, opts;
	size_t size;
	Bytes data;
};

Out rdp_out(const Bytes &b)
{
	Out o{};
	o.flags = b[16];
	o.hlen = b[17];
	o.sport = get16(b, 18);
	o.dport = get16(b, 20);
	o.dlen = get16(b, 22);
	o.seq = get32(b, 24);
	o.ack = get32(b, 28);
	o.max = get16(b, 34);
	if (o.flags & RDP_F_SYN) {
		o.mss = get16(b, 36);
		o.opts = get16(b, 38);
	}
	o.size = b.size() - 16;
	size_t hl = 16 + (size_t)o.hlen * 2;
	o.data.assign(b.begin() + (long)hl, b.end());
	return o;
}

struct mbuf *to_mbuf(const Bytes &b)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m_copyback(m, 0, (int)b.size(), (caddr_t)b.data());
	return m;
}

struct sockaddr_tnp tnpaddr(uint32_t addr, uint16_t port)
{
	return {sizeof(struct sockaddr_tnp), AF_TNP, tnp_htons(port), addr};
}

// A failed resend is logged at most once every 2 seconds from the last one
// logged, by any case: each case that wants its first one logged starts
// past all of them.
uint32_t past_every_logged_resend_error()
{
	static uint32_t next = 0;
	next += 1000000;
	return next;
}

class TnpSock : public SocketTest {
protected:
	struct ucred root{};
	int saved_level = 0;
	std::vector<struct socket *> open;

	void SetUp() override
	{
		SocketTest::SetUp();
		capture_error = 0;
		// The keepalive timers re-arm themselves on a wheel of the test's.
		static std::vector<char> wheel;
		ncallout = 512;
		wheel.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
		kern_timeout_callwheel_alloc(wheel.data());
		kern_timeout_callwheel_init();
		if (!(arc4_mtx.lock_object.lo_flags & LO_INITIALIZED))
			arc4_init(nullptr);
		saved_level = configured_log_level;
		configured_log_level = LOG_DEBUG;
		root = cred;
		root.cr_uid = 0;
		root.cr_ref = 1;
		sent.clear();
		tnp_sockets_reset();
		tnp_socket_list_init();
		tnpdomain.dom_next = domains;
		domains = &tnpdomain;
		for (struct protosw &p : tnpsw)
			protosw_init(&p);
		tnp_local_addr = ME;
		struct tnp_neighbor *own = &tnp_neighbor_table[0], *peer = &tnp_neighbor_table[1];
		*own = {};
		own->nb_addr = ME;
		own->nb_version = 3;
		own->nb_mtu = 1500;
		own->nb_local = 1;
		own->nb_output = capture;
		*peer = *own;
		peer->nb_addr = PEER;
		peer->nb_local = 0;
		if (!mtx_initialized(&tnplocalq.ifq_mtx))
			ifq_init(&tnplocalq, "tnplocalq", 1250000, 4166);
	}
	void TearDown() override
	{
		for (auto it = open.rbegin(); it != open.rend(); ++it)
			soclose(*it);
		open.clear();
		// Spawned connections nobody accepted went with their listener.
		EXPECT_EQ(tcblist.tcb_next, &tcblist) << "control blocks left";
		ifqflush(&tnplocalq);
		tnp_neighbor_table[0] = {};
		tnp_neighbor_table[1] = {};
		tnp_local_addr = 0;
		replication_sock = nullptr;
		memset(&tnpstat, 0, sizeof tnpstat);
		tnp_sockets_reset();
		configured_log_level = saved_level;
		kfix::thread().td_ucred = nullptr;
		EXPECT_EQ(1, root.cr_ref);
		SocketTest::TearDown();
	}

	struct socket *sock(int type, int proto = 0, bool as_root = true)
	{
		struct socket *so = nullptr;
		int e = socreate(AF_TNP, &so, type, proto, as_root ? &root : &cred, &kfix::thread());
		EXPECT_EQ(0, e);
		if (so != nullptr)
			open.push_back(so);
		return so;
	}
	int bind(struct socket *so, uint32_t addr, uint16_t port)
	{
		struct sockaddr_tnp a = tnpaddr(addr, port);
		return sobind(so, (struct sockaddr *)&a, nullptr);
	}
	int connect(struct socket *so, uint32_t addr, uint16_t port)
	{
		struct sockaddr_tnp a = tnpaddr(addr, port);
		return soconnect(so, (struct sockaddr *)&a, nullptr);
	}
	uint16_t local_port(struct socket *so)
	{
		struct sockaddr *sa = nullptr;
		EXPECT_EQ(0, so->so_proto->pr_usrreqs->pru_sockaddr(so, &sa));
		uint16_t p = sa != nullptr ? tnp_ntohs(((struct sockaddr_tnp *)sa)->stnp_port) : 0;
		free(sa, M_SONAME);
		return p;
	}
	int sendto(struct socket *so, const std::string &data, uint32_t addr, uint16_t port)
	{
		struct sockaddr_tnp a = tnpaddr(addr, port);
		return send(so, data, 0, nullptr, (struct sockaddr *)&a);
	}
	void feed(int proto, const Bytes &payload, uint32_t src = PEER, uint32_t dst = ME)
	{
		tnp_input(to_mbuf(tnp(proto, dst, src, payload)), nullptr);
	}
	void feed_rdp(const Seg &s, uint32_t src = PEER) { feed(TNP_PROTO_RDP, rdp(s), src); }
	int setopt(struct socket *so, int name, int v, struct thread *td = nullptr)
	{
		struct sockopt o{SOPT_SET, 0, name, &v, sizeof v, td};
		return sosetopt(so, &o);
	}
	int getopt(struct socket *so, int name, int *v)
	{
		struct sockopt o{SOPT_GET, 0, name, v, sizeof *v, nullptr};
		return sogetopt(so, &o);
	}
	// accept(2)'s steps, the peer's address checked and freed.
	struct socket *take(struct socket *head)
	{
		mtx_lock(&accept_mtx);
		struct socket *so = TAILQ_FIRST(&head->so_done_q);
		if (so == nullptr) {
			mtx_unlock(&accept_mtx);
			return nullptr;
		}
		TAILQ_REMOVE(&head->so_done_q, so, so_list);
		head->so_done_len--;
		so->so_queue_state &= ~SQ_COMP;
		so->so_head = nullptr;
		so->so_count++;
		mtx_unlock(&accept_mtx);
		struct sockaddr *nam = nullptr;
		EXPECT_EQ(0, soaccept(so, &nam));
		EXPECT_TRUE(nam != nullptr && ((struct sockaddr_tnp *)nam)->stnp_addr == PEER);
		free(nam, M_SONAME);
		return so;
	}
	static struct rdp_conn *conn(struct socket *so) { return sototcb(so)->tcb_conn; }

	// A listener on port 100 and the connection node 5's SYN from port
	// 200 spawns (Syn-Rcvd); the SYN+ACK is taken off the list.
	struct socket *listener(struct socket **spawned, Out *synack, uint32_t irs = 1000,
				uint16_t max = 16)
	{
		struct socket *l = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
		EXPECT_EQ(0, bind(l, 0, 100));
		EXPECT_EQ(0, solisten(l, 5, nullptr));
		sent.clear();
		Seg syn{RDP_F_SYN, 200, 100, irs, 0, {}};
		syn.max = max;
		feed_rdp(syn);
		*spawned = TAILQ_FIRST(&l->so_pending_q);
		EXPECT_EQ(1u, sent.size());
		if (!sent.empty())
			*synack = rdp_out(sent[0]);
		sent.clear();
		return l;
	}
	// An open connection: accepted from the listener after node 5's ACK.
	struct socket *accepted(struct socket **lp, uint32_t *iss, uint16_t max = 16)
	{
		struct socket *c = nullptr;
		Out sa;
		*lp = listener(&c, &sa, 1000, max);
		*iss = sa.seq;
		feed_rdp({RDP_F_ACK, 200, 100, 1001, sa.seq, {}});
		struct socket *a = take(*lp);
		EXPECT_EQ(a, c);
		if (a != nullptr)
			open.push_back(a);
		return a;
	}
	// An active open from port 300 to node 5's port 400, answered.
	struct socket *dialed(uint32_t *iss, uint16_t max = 16, uint16_t opts = 3)
	{
		struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
		EXPECT_EQ(0, bind(so, 0, 300));
		sent.clear();
		so->so_state |= SS_NONBLOCKING;
		EXPECT_EQ(0, connect(so, PEER, 400));
		EXPECT_EQ(1u, sent.size());
		*iss = sent.empty() ? 0 : rdp_out(sent[0]).seq;
		sent.clear();
		Seg sa{RDP_F_SYN | RDP_F_ACK, 400, 300, 5000, *iss, {}};
		sa.max = max;
		sa.opts = opts;
		feed_rdp(sa);
		EXPECT_EQ(RDP_OPEN, conn(so)->rc_state);
		sent.clear();
		return so;
	}
	static struct mbuf *record(const std::string &s)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m_copyback(m, 0, (int)s.size(), (caddr_t)s.data());
		return m;
	}
	int send_record(struct socket *so, const std::string &s)
	{
		return sosend(so, nullptr, nullptr, record(s), nullptr, 0, nullptr);
	}
};

// --- Control blocks, ports, UDP -----------------------------------------------------

TEST_F(TnpSock, FreshPortsAndExhaustion)
{
	struct socket *a = sock(SOCK_DGRAM), *b = sock(SOCK_DGRAM);
	EXPECT_EQ(0, bind(a, 0, 0));
	EXPECT_EQ(0, bind(b, 0, 0));
	EXPECT_EQ(1024, local_port(a));
	EXPECT_EQ(1025, local_port(b));
	// The search goes on from the port after the last one given, not
	// from the bottom: a freed port is not handed out again at once.
	struct socket *gone = sock(SOCK_DGRAM);
	EXPECT_EQ(0, bind(gone, 0, 0));
	EXPECT_EQ(1026, local_port(gone));
	open.erase(std::find(open.begin(), open.end(), gone));
	soclose(gone);
	struct socket *next = sock(SOCK_DGRAM);
	EXPECT_EQ(0, bind(next, 0, 0));
	EXPECT_EQ(1027, local_port(next));
	// An RDP socket listening unbound takes the next one too.
	struct socket *l = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	EXPECT_EQ(0, solisten(l, 1, nullptr));
	EXPECT_EQ(1028, local_port(l));
	// A range of two, both taken by unconnected sockets: the next fails
	// and the others keep their ports.
	tnp_port_ephemeral_lo = tnp_port_ephemeral_last = 1024;
	tnp_port_ephemeral_hi = 1026;
	struct socket *c = sock(SOCK_DGRAM);
	EXPECT_EQ(EADDRNOTAVAIL, bind(c, 0, 0));
	struct sockaddr *sa = nullptr;
	EXPECT_EQ(EINVAL, c->so_proto->pr_usrreqs->pru_sockaddr(c, &sa)) << "nothing bound";
	EXPECT_EQ(EADDRNOTAVAIL, sendto(c, "x", PEER, 7));
	EXPECT_EQ(EADDRNOTAVAIL, connect(c, PEER, 7));
	EXPECT_EQ(1024, local_port(a));
}

TEST_F(TnpSock, BindAndAttachRefusals)
{
	struct socket *a = sock(SOCK_DGRAM), *b = sock(SOCK_DGRAM);
	EXPECT_EQ(EADDRNOTAVAIL, bind(a, 77, 3100));     // not one of ours
	EXPECT_EQ(0, bind(a, ME, 3000));
	EXPECT_EQ(EINVAL, bind(a, ME, 3001));            // bound already
	EXPECT_EQ(3000, local_port(a));
	EXPECT_EQ(EADDRNOTAVAIL, bind(b, 0, 3000));      // in use
	int one = 1;
	EXPECT_EQ(0, so_setsockopt(b, SOL_SOCKET, SO_REUSE_PORT, &one, sizeof one));
	EXPECT_EQ(0, bind(b, TNP_BCAST, 3000));
	struct socket *raw = sock(SOCK_RAW, TNP_PROTO_CONTROL);
	EXPECT_EQ(EINVAL, bind(raw, 0, 5));
	EXPECT_EQ(EINVAL, connect(raw, PEER, 5));
	// Raw sockets need privilege; RDP needs a root credential.
	struct socket *so = nullptr;
	kfix::thread().td_ucred = &cred;
	EXPECT_EQ(EPERM, socreate(AF_TNP, &so, SOCK_RAW, TNP_PROTO_CONTROL, &cred, &kfix::thread()));
	EXPECT_EQ(EACCES, socreate(AF_TNP, &so, SOCK_SEQPACKET, TNP_PROTO_RDP, &cred,
				   &kfix::thread()));
	kfix::thread().td_ucred = nullptr;
}

TEST_F(TnpSock, UdpOutputHeaderAndSendtoRules)
{
	struct socket *so = sock(SOCK_DGRAM);
	EXPECT_EQ(0, sendto(so, std::string(100, 'u'), PEER, 7000));
	EXPECT_EQ(0, sendto(so, "again", PEER, 7001));   // still unconnected
	ASSERT_EQ(2u, sent.size());
	const Bytes &p = sent[0];
	ASSERT_EQ(16u + 8 + 100, p.size());
	EXPECT_EQ(0x34, p[0]);                 // version 3, protocol 4
	EXPECT_EQ(PEER, get32(p, 8));
	EXPECT_EQ(ME, get32(p, 12));
	EXPECT_EQ(1024, get16(p, 16));
	EXPECT_EQ(7000, get16(p, 18));
	EXPECT_EQ(100, get16(p, 20));          // data bytes only
	EXPECT_NE(0, get16(p, 22));
	EXPECT_EQ(0, sum_from8(p));
	EXPECT_EQ(1024, get16(sent[1], 16));
	EXPECT_EQ(2u, tudpstat.tudps_opackets);
	EXPECT_EQ(EDESTADDRREQ, send(so, "x"));   // the socket layer's answer
	EXPECT_EQ(0, connect(so, PEER, 7002));
	EXPECT_EQ(EISCONN, sendto(so, "x", PEER, 7003));
	EXPECT_EQ(0, send(so, "y"));
	EXPECT_EQ(7002, get16(sent.back(), 18));
	EXPECT_EQ(0, sodisconnect(so));
	EXPECT_EQ(0, sendto(so, "z", PEER, 7004));      // usable after a disconnect
}

TEST_F(TnpSock, UdpInputFindsTheSocketOrCounts)
{
	struct socket *any = sock(SOCK_DGRAM), *elsewhere = sock(SOCK_DGRAM);
	ASSERT_EQ(0, bind(any, 0, 2000));
	ASSERT_EQ(0, bind(elsewhere, 0, 2001));
	ASSERT_EQ(0, connect(elsewhere, 6, 3000));
	auto udp = [](uint16_t sport, uint16_t dport, const std::string &d, uint16_t sum = 0) {
		Bytes b;
		put16(b, sport);
		put16(b, dport);
		put16(b, (uint16_t)d.size());
		put16(b, sum);
		b.insert(b.end(), d.begin(), d.end());
		return b;
	};
	feed(TNP_PROTO_UDP, udp(3000, 2000, "hello"));
	struct sockaddr *from = nullptr;
	EXPECT_EQ("hello", recv(any, 64, nullptr, &from));
	ASSERT_NE(nullptr, from);
	struct sockaddr_tnp f;
	memcpy(&f, from, sizeof f);
	free(from, M_SONAME);
	EXPECT_EQ(8, f.stnp_len);
	EXPECT_EQ(AF_TNP, f.stnp_family);
	EXPECT_EQ(3000, tnp_ntohs(f.stnp_port));
	EXPECT_EQ(PEER, f.stnp_addr);
	// The only socket on 2001 is connected to node 6.
	feed(TNP_PROTO_UDP, udp(3000, 2001, "x"));
	EXPECT_EQ(1u, tudpstat.tudps_noport);
	feed(TNP_PROTO_UDP, udp(3000, 2000, "bad", 0x1234));
	EXPECT_EQ(1u, tudpstat.tudps_badsum);
	feed(TNP_PROTO_UDP, Bytes{0, 1, 2});
	EXPECT_EQ(1u, tudpstat.tudps_hdrops);
	EXPECT_EQ(1u, tudpstat.tudps_ipackets);
	EXPECT_EQ(0u, any->so_rcv.sb_bytes);
}

TEST_F(TnpSock, EchoRepliesReachARawSocket)
{
	struct socket *raw = sock(SOCK_RAW, TNP_PROTO_CONTROL);
	Bytes reply{0, 0, 0, 2, 'p', 'i', 'n', 'g'};
	feed(TNP_PROTO_CONTROL, reply);
	struct sockaddr *from = nullptr;
	EXPECT_EQ(std::string("\0\0\0\2ping", 8), recv(raw, 64, nullptr, &from));
	ASSERT_NE(nullptr, from);
	EXPECT_EQ(PEER, ((struct sockaddr_tnp *)from)->stnp_addr);
	free(from, M_SONAME);
	// A raw socket sends to the given node with its own protocol.
	EXPECT_EQ(0, sendto(raw, std::string("\0\0\0\1abcd", 8), PEER, 0));
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(0x32, sent[0][0]);
	EXPECT_EQ(8u + 16, sent[0].size());
}

// --- RDP: passive side ---------------------------------------------------------------

TEST_F(TnpSock, SynToListenerSpawnsSynRcvdWithA24ByteSynAck)
{
	struct socket *c = nullptr;
	Out sa;
	listener(&c, &sa);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ(RDP_SYN_RCVD, conn(c)->rc_state);
	EXPECT_EQ(RDP_F_SYN | RDP_F_ACK | 2, sa.flags);
	EXPECT_EQ(12, sa.hlen);
	EXPECT_EQ(24u, sa.size);
	EXPECT_EQ(100, sa.sport);
	EXPECT_EQ(200, sa.dport);
	EXPECT_EQ(1000u, sa.ack);
	EXPECT_EQ(16, sa.max);
	EXPECT_EQ(1500, sa.mss);
	EXPECT_EQ(3, sa.opts);
	// Syn-Rcvd rows: an out-of-window sequence is answered with an ACK;
	// SYN or EACK with RST (SEG.ACK + 1).
	feed_rdp({RDP_F_ACK, 200, 100, 1000 + 40, sa.seq, {}});
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(RDP_F_ACK | 2, rdp_out(sent[0]).flags);
	EXPECT_EQ(1000u, rdp_out(sent[0]).ack);
	sent.clear();
	feed_rdp({RDP_F_EACK | RDP_F_ACK, 200, 100, 1001, 41, {}});
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(RDP_F_RST | 2, rdp_out(sent[0]).flags);
	EXPECT_EQ(42u, rdp_out(sent[0]).seq);
	EXPECT_EQ(0u, rdp_out(sent[0]).ack);
	EXPECT_EQ(RDP_SYN_RCVD, conn(c)->rc_state);
}

TEST_F(TnpSock, HandshakeRecordsOrderAndAcks)
{
	struct socket *l = nullptr;
	uint32_t iss;
	struct socket *a = accepted(&l, &iss);
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(RDP_OPEN, conn(a)->rc_state);
	EXPECT_EQ(1u, rdpstat.rdps_connects);
	feed_rdp({RDP_F_ACK, 200, 100, 1001, iss, {'o', 'n', 'e'}});
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(1001u, rdp_out(sent[0]).ack);
	EXPECT_EQ(iss + 1, rdp_out(sent[0]).seq);
	sent.clear();
	// RCV.CUR + 2 is held back; the 17th in a row brings an ACK.
	for (int i = 0; i < 16; i++)
		feed_rdp({RDP_F_ACK, 200, 100, 1003, iss, {'x'}});
	EXPECT_TRUE(sent.empty());
	feed_rdp({RDP_F_ACK, 200, 100, 1003, iss, {'x'}});
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(1001u, rdp_out(sent[0]).ack);
	sent.clear();
	// A duplicate is outside the window: ACK.
	feed_rdp({RDP_F_ACK, 200, 100, 1001, iss, {'d'}});
	EXPECT_EQ(1u, rdpstat.rdps_rcvoutwin);
	sent.clear();
	// A NUL in sequence moves RCV.CUR and is acknowledged.
	feed_rdp({RDP_F_NUL, 200, 100, 1002, iss, {}});
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(1002u, rdp_out(sent[0]).ack);
	feed_rdp({RDP_F_ACK, 200, 100, 1003, iss, {'t', 'w', 'o'}});
	EXPECT_EQ("one", recv(a, 64));
	EXPECT_EQ("two", recv(a, 64));
	// A keepalive request is answered.
	sent.clear();
	feed_rdp({RDP_F_ACK | RDP_F_KEEPALIVE, 200, 100, 1004, iss, {}});
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(1u, rdpstat.rdps_kaanswered);
	// RST tears down: Close-Wait, freed five fast runs later.
	feed_rdp({RDP_F_RST, 200, 100, 1004, iss, {}});
	EXPECT_EQ(RDP_CLOSE_WAIT, conn(a)->rc_state);
	for (int i = 0; i < 5; i++)
		rdp_fasttimo();
	EXPECT_EQ(nullptr, sototcb(a));
}

TEST_F(TnpSock, NoConnectionIsAnsweredWithRstAck)
{
	feed_rdp({RDP_F_ACK, 33, 999, 5, 77, {}});
	ASSERT_EQ(1u, sent.size());
	Out o = rdp_out(sent[0]);
	EXPECT_EQ(RDP_F_RST | RDP_F_ACK | 2, o.flags);
	EXPECT_EQ(10, o.hlen);
	EXPECT_EQ(999, o.sport);
	EXPECT_EQ(33, o.dport);
	EXPECT_EQ(0u, o.seq);
	EXPECT_EQ(78u, o.ack);
	EXPECT_EQ(PEER, get32(sent[0], 8));
	EXPECT_EQ(1u, rdpstat.rdps_rcvnoconn);
	sent.clear();
	feed_rdp({RDP_F_RST, 33, 999, 5, 77, {}});
	EXPECT_TRUE(sent.empty());
	// Ports of two bytes each, no data, from the address the segment was
	// sent to; one sent to everyone is answered from our own.
	for (uint32_t dst : {ME, TNP_BCAST}) {
		SCOPED_TRACE(dst);
		sent.clear();
		feed(TNP_PROTO_RDP, rdp({RDP_F_ACK, 0x1234, 0x5678, 5, 77, {}}), PEER, dst);
		ASSERT_EQ(1u, sent.size());
		Out r = rdp_out(sent[0]);
		EXPECT_EQ(20u, r.size);
		EXPECT_EQ(0x5678, r.sport);
		EXPECT_EQ(0x1234, r.dport);
		EXPECT_EQ(0, r.dlen);
		EXPECT_EQ(0, r.max) << "reserved";
		EXPECT_EQ(ME, get32(sent[0], 12));
	}
	// A SYN to a port nobody listens on is refused the same way.
	sent.clear();
	feed_rdp({RDP_F_SYN, 33, 998, 5, 41, {}});
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(RDP_F_RST | RDP_F_ACK | 2, rdp_out(sent[0]).flags);
	EXPECT_EQ(42u, rdp_out(sent[0]).ack);
}

// A SYN whose last four header bytes are missing is dropped, not read past.
TEST_F(TnpSock, ShortSynIsDropped)
{
	struct socket *l = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	ASSERT_EQ(0, bind(l, 0, 100));
	ASSERT_EQ(0, solisten(l, 5, nullptr));
	sent.clear();
	Seg syn{RDP_F_SYN, 200, 100, 1000, 0, {}};
	syn.short_syn = true;
	feed_rdp(syn);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(nullptr, TAILQ_FIRST(&l->so_pending_q));
	EXPECT_EQ(1u, tnpstat.in.c[4]);
	EXPECT_EQ(0u, rdpstat.rdps_rcvtotal);
}

// With the interrupt profile on, each received segment counts once under
// its destination and source port, whether a connection takes it or not;
// a segment too short to read is not counted.
TEST_F(TnpSock, InterruptProfileCountsSegmentsByPort)
{
	rdp_intr_cntr_enable = 1;
	std::vector<uint32_t> to(65536), from(65536);
	to_rdp_port = to.data();
	from_rdp_port = from.data();
	feed_rdp({RDP_F_ACK, 33, 999, 5, 77, {}});
	feed_rdp({RDP_F_RST, 33, 999, 6, 77, {}});
	feed_rdp({RDP_F_ACK, 4000, 33, 7, 77, {}});
	Seg syn{RDP_F_SYN, 200, 100, 1000, 0, {}};
	syn.short_syn = true;
	feed_rdp(syn);
	rdp_intr_cntr_enable = 0;
	feed_rdp({RDP_F_ACK, 33, 999, 8, 77, {}});
	to_rdp_port = from_rdp_port = nullptr;
	EXPECT_EQ(2u, to[999]);
	EXPECT_EQ(2u, from[33]);
	EXPECT_EQ(1u, to[33]);
	EXPECT_EQ(1u, from[4000]);
	EXPECT_EQ(0u, to[100] + from[200]) << "a short SYN was counted";
	uint64_t all = 0;
	for (size_t i = 0; i < to.size(); i++)
		all += to[i] + from[i];
	EXPECT_EQ(6u, all);
}

// The ways a segment arrives: in either header form, split over mbufs,
// with a checksum that verifies or one that does not, or too short to
// hold a header. Each is answered, or dropped and counted, as it must be.
TEST_F(TnpSock, InputFormsAndChecks)
{
	auto short_form = [](const Bytes &payload) {
		Bytes b{(uint8_t)(1 << 4 | TNP_PROTO_RDP), 0};
		put16(b, (uint16_t)payload.size());
		put16(b, 9);
		b.push_back((uint8_t)ME);
		b.push_back((uint8_t)PEER);
		b.insert(b.end(), payload.begin(), payload.end());
		return b;
	};
	Bytes seg = rdp({RDP_F_ACK, 33, 999, 5, 77, {}});
	Bytes good = tnp(TNP_PROTO_RDP, ME, PEER, seg);
	uint16_t sum = sum_from8(good);
	good[32] = (uint8_t)(sum >> 8);
	good[33] = (uint8_t)sum;
	Bytes bad = good;
	bad[33] ^= 1;
	Bytes stub(seg.begin(), seg.begin() + 12);
	struct {
		const char *what;
		Bytes packet;
		size_t split;   // bytes in the first mbuf, 0: one mbuf
		bool answered;
		uint64_t badsum, short_count;
	} rows[] = {
	    {"long form", tnp(TNP_PROTO_RDP, ME, PEER, seg), 0, true, 0, 0},
	    {"short form", short_form(seg), 0, true, 0, 0},
	    {"header over two mbufs", tnp(TNP_PROTO_RDP, ME, PEER, seg), 20, true, 0, 0},
	    {"checksum that verifies", good, 0, true, 0, 0},
	    {"checksum that does not", bad, 0, false, 1, 0},
	    {"12 bytes of header", tnp(TNP_PROTO_RDP, ME, PEER, stub), 0, false, 0, 1},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		sent.clear();
		memset(&rdpstat, 0, sizeof rdpstat);
		memset(&tnpstat, 0, sizeof tnpstat);
		struct mbuf *m;
		if (r.split == 0) {
			m = to_mbuf(r.packet);
		} else {
			m = to_mbuf(Bytes(r.packet.begin(), r.packet.begin() + (long)r.split));
			struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
			n->m_len = (int)(r.packet.size() - r.split);
			memcpy(mtod(n, uint8_t *), r.packet.data() + r.split, (size_t)n->m_len);
			m->m_next = n;
			m->m_pkthdr.len = (int)r.packet.size();
		}
		tnp_input(m, nullptr);
		EXPECT_EQ(r.badsum, rdpstat.rdps_rcvbadsum);
		EXPECT_EQ(r.short_count, tnpstat.in.c[4]);
		if (!r.answered) {
			EXPECT_TRUE(sent.empty());
			continue;
		}
		ASSERT_EQ(1u, sent.size());
		Out o = rdp_out(sent[0]);
		EXPECT_EQ(RDP_F_RST | RDP_F_ACK | 2, o.flags);
		EXPECT_EQ(78u, o.ack);
		EXPECT_EQ(PEER, get32(sent[0], 8)) << "to the sender";
		EXPECT_EQ(ME, get32(sent[0], 12));
	}
	// A listener's spawn takes both addresses from the SYN, in both forms.
	struct socket *l = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	ASSERT_EQ(0, bind(l, 0, 100));
	ASSERT_EQ(0, solisten(l, 5, nullptr));
	uint16_t port = 200;
	for (bool shortf : {false, true}) {
		SCOPED_TRACE(shortf);
		Seg syn{RDP_F_SYN, port, 100, 1000, 0, {}};
		Bytes b = shortf ? short_form(rdp(syn)) : tnp(TNP_PROTO_RDP, ME, PEER, rdp(syn));
		tnp_input(to_mbuf(b), nullptr);
		struct socket *c = nullptr, *q;
		TAILQ_FOREACH(q, &l->so_pending_q, so_list)
			c = q;   // the newest
		ASSERT_NE(nullptr, c);
		EXPECT_EQ(ME, sototcb(c)->tcb_laddr.stnp_addr);
		EXPECT_EQ(PEER, sototcb(c)->tcb_faddr.stnp_addr);
		EXPECT_EQ(port, tnp_ntohs(sototcb(c)->tcb_faddr.stnp_port));
		port++;
	}
}

TEST_F(TnpSock, BadChecksumIsCounted)
{
	Bytes p = rdp({RDP_F_ACK, 33, 999, 5, 77, {}});
	p[16] = 0x12;   // a checksum that does not verify
	feed(TNP_PROTO_RDP, p);
	EXPECT_EQ(1u, rdpstat.rdps_rcvbadsum);
	EXPECT_TRUE(sent.empty());
}

// --- RDP: active side, window, retransmission ----------------------------------------

TEST_F(TnpSock, ActiveOpenSendsA24ByteSynAndChecksums)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 400));
	EXPECT_EQ(EISCONN, connect(so, PEER, 400));
	ASSERT_EQ(1u, sent.size());
	Out o = rdp_out(sent[0]);
	EXPECT_EQ(RDP_F_SYN | 2, o.flags);
	EXPECT_EQ(24u, o.size);
	EXPECT_EQ(0u, o.ack);
	EXPECT_EQ(16, o.max);
	EXPECT_EQ(0, sum_from8(sent[0]));
	EXPECT_EQ(RDP_SYN_SENT, conn(so)->rc_state);
	EXPECT_TRUE(so->so_state & SS_CONNECTING);
}

TEST_F(TnpSock, WindowOfSixteenAndAcknowledgements)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(0, send_record(so, "rec" + std::to_string(i)));
	ASSERT_EQ(16u, sent.size());
	for (size_t i = 0; i < sent.size(); i++) {
		Out o = rdp_out(sent[i]);
		EXPECT_EQ(iss + 1 + i, o.seq);
		EXPECT_EQ("rec" + std::to_string(i), std::string(o.data.begin(), o.data.end()));
		EXPECT_EQ(o.data.size(), o.dlen);
		EXPECT_EQ(0, sum_from8(sent[i]));
	}
	EXPECT_EQ(1, rdp_sb_winfull(so));
	sent.clear();
	// Acknowledging the first frees it and sends the 17th; nothing was
	// lost, so nothing is resent (once the new oldest went again at once,
	// every record twice on a clean path).
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 1, {}});
	EXPECT_EQ(iss + 2, conn(so)->rc_snd_una);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(iss + 17, rdp_out(sent[0]).seq);
	EXPECT_EQ(iss + 18, conn(so)->rc_snd_nxt);
	EXPECT_EQ(0u, rdpstat.rdps_sndrexmit);
	EXPECT_EQ(2, conn(so)->rc_rexmt);
	sent.clear();
	// An ACK for SND.NXT itself does not advance SND.UNA.
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 18, {}});
	EXPECT_EQ(iss + 2, conn(so)->rc_snd_una);
	// Everything acknowledged: the buffer empties and the timer stops.
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 17, {}});
	sent.clear();
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 20, {}});
	EXPECT_EQ(0u, so->so_snd.sb_bytes);
	rdp_fasttimo();
	rdp_fasttimo();
	EXPECT_EQ(0, conn(so)->rc_rexmt);
}

// The link refuses a record's first sending: the record is queued and
// counted as sent, so the timer resends it; the writer is told it went
// (an error would have it written, and delivered, twice).
TEST_F(TnpSock, RefusedFirstSendingIsNoFailedWrite)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	sent.clear();
	capture_error = ENOBUFS;
	EXPECT_EQ(0, send_record(so, "once"));
	capture_error = 0;
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(iss + 2, conn(so)->rc_snd_nxt);
	rdp_fasttimo();
	rdp_fasttimo();
	ASSERT_EQ(1u, sent.size());
	Out o = rdp_out(sent[0]);
	EXPECT_EQ(iss + 1, o.seq);
	EXPECT_EQ("once", std::string(o.data.begin(), o.data.end()));
}

TEST_F(TnpSock, RetransmissionResendsTheOldestEachRun)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	ASSERT_EQ(0, send_record(so, "only"));
	sent.clear();
	rdp_fasttimo();   // 2 -> 1
	EXPECT_TRUE(sent.empty());
	rdp_fasttimo();
	rdp_fasttimo();
	ASSERT_EQ(2u, sent.size());
	for (const Bytes &b : sent) {
		Out o = rdp_out(b);
		EXPECT_EQ(iss + 1, o.seq);
		EXPECT_EQ("only", std::string(o.data.begin(), o.data.end()));
	}
	EXPECT_EQ(2u, rdpstat.rdps_sndrexmit);
}

// A lost record: the timer resends the oldest; when the flow stalls again
// after that resend went through, the receiver dropped the records after
// the hole as out of order and the next run sends the window again from
// the new oldest, each counted as a resend.
TEST_F(TnpSock, LossGoesBackOverTheWindowAfterTheResend)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(0, send_record(so, "r" + std::to_string(i)));
	ASSERT_EQ(5u, sent.size());
	sent.clear();
	rdp_fasttimo();
	rdp_fasttimo();   // record 0 was lost: resent
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(iss + 1, rdp_out(sent[0]).seq);
	EXPECT_EQ(1u, rdpstat.rdps_sndrexmit);
	sent.clear();
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 1, {}});
	EXPECT_TRUE(sent.empty());   // the advance itself resends nothing
	rdp_fasttimo();
	rdp_fasttimo();
	ASSERT_EQ(4u, sent.size());
	for (size_t i = 0; i < sent.size(); i++) {
		Out o = rdp_out(sent[i]);
		EXPECT_EQ(iss + 2 + i, o.seq);
		EXPECT_EQ("r" + std::to_string(i + 1), std::string(o.data.begin(), o.data.end()));
	}
	EXPECT_EQ(iss + 6, conn(so)->rc_snd_nxt);
	EXPECT_EQ(5u, rdpstat.rdps_sndrexmit);
	sent.clear();
	// All through: the next stall is a plain one again.
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 5, {}});
	EXPECT_EQ(0, conn(so)->rc_retries);
	EXPECT_EQ(0, conn(so)->rc_rexmt);
	EXPECT_TRUE(sent.empty());
}

// Acknowledgements late on a loaded peer: the timer resends the oldest
// once, the late advances that follow resend nothing.
TEST_F(TnpSock, LateAcknowledgementsResendOnlyTheOldest)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(0, send_record(so, "l" + std::to_string(i)));
	sent.clear();
	rdp_fasttimo();
	rdp_fasttimo();
	ASSERT_EQ(1u, sent.size());
	sent.clear();
	for (uint32_t k = 1; k <= 4; k++)
		feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + k, {}});
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(1u, rdpstat.rdps_sndrexmit);
	EXPECT_EQ(0, conn(so)->rc_retries);
}

// A stall after an acknowledgement that came without any resend before
// it resends the oldest record alone; the whole window goes again only
// once a resend went through and the flow stalled anew.
TEST_F(TnpSock, StallWithoutAResendBeforeResendsTheOldestAlone)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(0, send_record(so, "s" + std::to_string(i)));
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 1, {}});
	sent.clear();
	rdp_fasttimo();
	rdp_fasttimo();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(iss + 2, rdp_out(sent[0]).seq);
}

// Going back over the window after a resend went through: what it sends
// is counted as resends, and a link that refuses it is logged like any
// failed resend.
TEST_F(TnpSock, GoingBackCountsItsResendsAndLogsARefusal)
{
	for (bool refuse : {false, true}) {
		SCOPED_TRACE(refuse);
		uint32_t iss;
		struct socket *so = dialed(&iss);
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(0, send_record(so, "g" + std::to_string(i)));
		rdp_fasttimo();
		rdp_fasttimo();   // the oldest resent once
		feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 1, {}});
		sent.clear();
		memset(&rdpstat, 0, sizeof rdpstat);
		fake::console.clear();
		uint32_t saved_up = (uint32_t)time_uptime;
		time_uptime = past_every_logged_resend_error();
		capture_error = refuse ? ENOBUFS : 0;
		rdp_fasttimo();
		rdp_fasttimo();
		capture_error = 0;
		time_uptime = saved_up;
		EXPECT_EQ(refuse ? 1u : 2u, rdpstat.rdps_sndrexmit);
		EXPECT_EQ(refuse ? 0u : 2u, sent.size());
		EXPECT_EQ(refuse, fake::console.find("rdp retransmit error") != std::string::npos);
		open.erase(std::find(open.begin(), open.end(), so));
		soclose(so);
	}
}

// A receiver keeps nothing behind a hole, so all that is in flight at a
// loss goes again: each time-out halves what goes out at once, and each
// window's worth of acknowledged records widens it by one, back to the
// peer's limit.
TEST_F(TnpSock, TimeOutsNarrowTheWindowAndAcknowledgementsWidenIt)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	int queued = 0;
	auto top_up = [&] {
		while (queued < (int)(conn(so)->rc_snd_una - iss - 1) + 24)
			ASSERT_EQ(0, send_record(so, "w" + std::to_string(queued++)));
	};
	top_up();
	ASSERT_EQ(16u, sent.size());
	sent.clear();
	rdp_fasttimo();
	rdp_fasttimo();   // record 0 lost: resent alone, the window halved
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(iss + 1, rdp_out(sent[0]).seq);
	sent.clear();
	// Its acknowledgement lets nothing new out: 15 are still in flight
	// (dropped behind the hole), more than the window of 8.
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 1, {}});
	EXPECT_TRUE(sent.empty());
	// The flow stalls again: the window, halved again to 4, goes again
	// from the new oldest.
	rdp_fasttimo();
	rdp_fasttimo();
	ASSERT_EQ(4u, sent.size());
	for (size_t i = 0; i < sent.size(); i++) {
		Out o = rdp_out(sent[i]);
		EXPECT_EQ(iss + 2 + i, o.seq);
		EXPECT_EQ("w" + std::to_string(i + 1), std::string(o.data.begin(), o.data.end()));
	}
	EXPECT_EQ(5u, rdpstat.rdps_sndrexmit);
	// Each round acknowledges all that went: the window grows by one a
	// round, and records sent before the time-out count as resends.
	uint64_t resends = 5;
	uint32_t high = iss + 17;   // the first never sent
	for (uint32_t want = 5; want <= 16; want++) {
		SCOPED_TRACE(want);
		sent.clear();
		feed_rdp({RDP_F_ACK, 400, 300, 5001, conn(so)->rc_snd_nxt - 1, {}});
		top_up();
		ASSERT_EQ(want, sent.size());
		for (const Bytes &b : sent)
			resends += (int32_t)(rdp_out(b).seq - high) < 0;
		EXPECT_EQ(resends, rdpstat.rdps_sndrexmit);
	}
	EXPECT_EQ(0, conn(so)->rc_cwnd);   // the peer's limit again
}

// Time-outs in a row halve the window down to one record; after that
// every acknowledged record counts towards widening it, none twice.
TEST_F(TnpSock, NarrowingStopsAtOneAndEachAcknowledgedRecordCountsOnce)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	for (int i = 0; i < 24; i++)
		ASSERT_EQ(0, send_record(so, "n" + std::to_string(i)));
	sent.clear();
	rdp_fasttimo();
	for (int want : {8, 4, 2, 1, 1}) {
		rdp_fasttimo();
		EXPECT_EQ(want, conn(so)->rc_cwnd);
	}
	ASSERT_EQ(5u, sent.size());
	for (const Bytes &b : sent)
		EXPECT_EQ(iss + 1, rdp_out(b).seq);   // the oldest each time
	sent.clear();
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 1, {}});
	EXPECT_TRUE(sent.empty());   // a window of 2, 15 in flight
	rdp_fasttimo();
	rdp_fasttimo();   // the stall: back to one record, from the oldest
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(iss + 2, rdp_out(sent[0]).seq);
	EXPECT_EQ(2, conn(so)->rc_rexmt);   // what went waits a whole period
	// Record by record: (acknowledged, records that go out on it).
	const std::pair<uint32_t, size_t> steps[] = {
		{iss + 2, 2},   // window 2
		{iss + 3, 1},   // 1 of 2 towards 3
		{iss + 4, 2},   // window 3
		{iss + 5, 1},
		{iss + 6, 1},
		{iss + 7, 2},   // window 4
	};
	for (const auto &[ack, n] : steps) {
		SCOPED_TRACE(ack - iss);
		sent.clear();
		feed_rdp({RDP_F_ACK, 400, 300, 5001, ack, {}});
		EXPECT_EQ(n, sent.size());
	}
}

// Going back over a narrowed window leaves records that went out before
// the time-out past SND.NXT: an acknowledgement of one (they did arrive)
// is taken, not refused while the oldest is resent for ever. One for a
// record never sent still is.
TEST_F(TnpSock, AcknowledgementOfARecordSentBeforeGoingBackIsTaken)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(0, send_record(so, "b" + std::to_string(i)));
	rdp_fasttimo();
	rdp_fasttimo();
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 1, {}});
	rdp_fasttimo();
	rdp_fasttimo();   // back over 4 of the 15
	ASSERT_EQ(iss + 6, conn(so)->rc_snd_nxt);
	sent.clear();
	// Records 16 (within the peer's limit) and 17: never sent.
	for (uint32_t ack : {iss + 17, iss + 18}) {
		feed_rdp({RDP_F_ACK, 400, 300, 5001, ack, {}});
		EXPECT_EQ(iss + 2, conn(so)->rc_snd_una) << ack - iss;
		EXPECT_TRUE(sent.empty());
	}
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 6, {}});   // record 5, at SND.NXT
	EXPECT_EQ(iss + 7, conn(so)->rc_snd_una);
	ASSERT_EQ(iss + 12, conn(so)->rc_snd_nxt);   // 5 more went
	sent.clear();
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 14, {}});   // record 13, past SND.NXT
	EXPECT_EQ(iss + 15, conn(so)->rc_snd_una);
	ASSERT_FALSE(sent.empty());
	EXPECT_EQ(iss + 15, rdp_out(sent[0]).seq);
	sent.clear();
	rdp_fasttimo();
	rdp_fasttimo();
	for (const Bytes &b : sent)
		EXPECT_NE(iss + 2, rdp_out(b).seq);
}

// A peer's limit above what the narrowed window holds (255): a time-out
// halves from 255, and the window widens to 255 then opens to the limit.
TEST_F(TnpSock, WideLimitsNarrowFromTheTopAndOpenAgain)
{
	uint32_t iss;
	struct socket *so = dialed(&iss, 300);
	uint32_t queued = 0;
	auto top_up = [&] {
		while (queued < conn(so)->rc_snd_una - iss - 1 + 310)
			ASSERT_EQ(0, send_record(so, std::to_string(queued++)));
	};
	top_up();
	ASSERT_EQ(300u, sent.size());
	rdp_fasttimo();
	rdp_fasttimo();
	EXPECT_EQ(127, conn(so)->rc_cwnd);
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss + 1, {}});
	sent.clear();
	rdp_fasttimo();
	rdp_fasttimo();
	ASSERT_EQ(63u, sent.size());
	std::vector<size_t> rounds, want;
	for (size_t w = 64; w <= 254; w++)
		want.push_back(w);
	want.push_back(300);
	while (rounds.size() < want.size()) {
		sent.clear();
		feed_rdp({RDP_F_ACK, 400, 300, 5001, conn(so)->rc_snd_nxt - 1, {}});
		top_up();
		rounds.push_back(sent.size());
	}
	EXPECT_EQ(want, rounds);
}

TEST_F(TnpSock, UnansweredSynIsSentTwelveTimesThenRefused)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 400));
	for (int i = 0; i < 100 && sototcb(so) != nullptr; i++)
		rdp_fasttimo();
	EXPECT_EQ(12u, sent.size());
	for (const Bytes &b : sent)
		EXPECT_EQ(RDP_F_SYN | 2, rdp_out(b).flags);
	EXPECT_EQ(ECONNREFUSED, so->so_error);
	EXPECT_EQ(nullptr, sototcb(so));
}

// A spawned connection whose peer never acknowledges: the SYN+ACK is
// resent like an active open's SYN, then the connection, never accepted,
// goes with its socket and the listener stays open for the next SYN.
TEST_F(TnpSock, UnansweredSynAckIsResentThenTheSpawnGoes)
{
	struct socket *c = nullptr;
	Out sa;
	struct socket *l = listener(&c, &sa);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ(1, l->so_pending_len);
	for (int i = 0; i < 100 && !TAILQ_EMPTY(&l->so_pending_q); i++)
		rdp_fasttimo();
	EXPECT_TRUE(TAILQ_EMPTY(&l->so_pending_q));
	EXPECT_EQ(0, l->so_pending_len);
	EXPECT_EQ(11u, sent.size());
	for (const Bytes &b : sent) {
		EXPECT_EQ(RDP_F_SYN | RDP_F_ACK | 2, rdp_out(b).flags);
		EXPECT_EQ(sa.seq, rdp_out(b).seq);
	}
	EXPECT_TRUE(TAILQ_EMPTY(&l->so_done_q));
	sent.clear();
	feed_rdp({RDP_F_SYN, 200, 100, 5000, 0, {}});
	EXPECT_EQ(1, l->so_pending_len);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(RDP_F_SYN | RDP_F_ACK | 2, rdp_out(sent[0]).flags);
}

// Syn-Sent rows, each on a fresh connection: (segment, error, state).
TEST_F(TnpSock, SynSentRows)
{
	struct {
		const char *what;
		uint8_t flags;
		int ack_delta;    // SEG.ACK - ISS
		int error;
		int state;
		uint8_t reply;    // flags of the answer, 0 none
	} rows[] = {
	    {"RST+ACK refuses", RDP_F_RST | RDP_F_ACK, 0, ECONNREFUSED, RDP_CLOSE_WAIT, 0},
	    {"RST alone is dropped", RDP_F_RST, 0, 0, RDP_SYN_SENT, 0},
	    {"SYN alone: SYN+ACK", RDP_F_SYN, 0, 0, RDP_SYN_SENT, RDP_F_SYN | RDP_F_ACK},
	    // The answer to a repeated SYN whose SYN+ACK was lost: dropped.
	    {"ACK of ISS is dropped", RDP_F_ACK, 0, 0, RDP_SYN_SENT, 0},
	    {"stray ACK: RST", RDP_F_ACK, 9, ECONNABORTED, RDP_CLOSE_WAIT, RDP_F_RST},
	    {"SYN+ACK of another: RST", RDP_F_SYN | RDP_F_ACK, 9, ECONNABORTED, RDP_CLOSE_WAIT,
	     RDP_F_RST},
	    {"SYN+ACK opens", RDP_F_SYN | RDP_F_ACK, 0, 0, RDP_OPEN, RDP_F_ACK},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
		so->so_state |= SS_NONBLOCKING;
		ASSERT_EQ(0, connect(so, PEER, 400));
		uint32_t iss = rdp_out(sent.back()).seq;
		sent.clear();
		Seg s{r.flags, 400, local_port(so), 5000, iss + (uint32_t)r.ack_delta, {}};
		feed_rdp(s);
		EXPECT_EQ(r.error, so->so_error);
		EXPECT_EQ(r.state, conn(so)->rc_state);
		if (r.reply == 0) {
			EXPECT_TRUE(sent.empty());
		} else {
			// One answer: a refused handshake sends its reset once.
			ASSERT_EQ(1u, sent.size());
			EXPECT_EQ(r.reply | 2, rdp_out(sent[0]).flags);
			if (r.reply == RDP_F_RST && r.ack_delta != 0) {
				EXPECT_EQ(iss + (uint32_t)r.ack_delta + 1, rdp_out(sent[0]).seq);
				EXPECT_EQ(0u, rdp_out(sent[0]).ack);
			}
		}
		sent.clear();
	}
}

// Node 5's SYN+ACK is lost: our repeated SYN finds it in Syn-Rcvd, which
// answers with an ACK; the handshake still completes on its SYN+ACK retry.
TEST_F(TnpSock, LostSynAckStillOpens)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 400));
	uint32_t iss = rdp_out(sent.back()).seq;
	uint16_t port = local_port(so);
	feed_rdp({RDP_F_ACK, 400, port, 5001, iss, {}});    // Syn-Rcvd's answer
	EXPECT_EQ(RDP_SYN_SENT, conn(so)->rc_state);
	EXPECT_EQ(0, so->so_error);
	feed_rdp({RDP_F_SYN | RDP_F_ACK, 400, port, 5000, iss, {}});
	EXPECT_EQ(RDP_OPEN, conn(so)->rc_state);
}

TEST_F(TnpSock, InitialSequencesAreNotTheClock)
{
	uint32_t a, b;
	dialed(&a);
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 401));
	b = rdp_out(sent.back()).seq;
	EXPECT_NE(a, b);
	EXPECT_NE(a + 1, b);
}

// --- RDP: keepalives and options ------------------------------------------------------

TEST_F(TnpSock, FastKeepaliveSendsThenDrops)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	ASSERT_EQ(0, setopt(so, RDP_OPT_KA_INTERVAL, 300));
	int one = 1;
	ASSERT_EQ(0, so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
	ASSERT_EQ(0, bind(so, 0, 300));
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 400));
	uint32_t iss = rdp_out(sent.back()).seq;
	Seg sa{RDP_F_SYN | RDP_F_ACK, 400, 300, 5000, iss, {}};
	feed_rdp(sa);
	ASSERT_EQ(RDP_OPEN, conn(so)->rc_state);
	sent.clear();
	int runs = 0;
	while (sototcb(so) != nullptr && conn(so)->rc_state == RDP_OPEN && runs < 100) {
		rdp_hpri_fast_timo(nullptr);
		runs++;
		if (runs == 2) {
			EXPECT_TRUE(sent.empty());
		}
		if (runs == 3) {
			EXPECT_EQ(1u, sent.size());
		}
	}
	EXPECT_EQ(51, runs);
	EXPECT_EQ(EHOSTDOWN, so->so_error);
	EXPECT_TRUE(so->so_state & SS_DISCONNECTED);
	EXPECT_EQ(49u, sent.size());
	for (const Bytes &b : sent)
		EXPECT_EQ(RDP_F_ACK | RDP_F_KEEPALIVE | 2, rdp_out(b).flags);
	EXPECT_NE(std::string::npos,
		  fake::console.find("rdp keepalive expired, connection dropped"));
}

// Keepalive expiry on the slow timer, for a connection on the normal
// 500-ms keepalive timer: dropped once the count passes the limit of 50
// (the eleventh run without an answer brings 55), not at 50, and never
// while tnp_debug_mode is set.
TEST_F(TnpSock, SlowTimerDropsAConnectionPastItsKeepaliveLimit)
{
	struct {
		int runs, debug;
		bool dropped;
	} rows[] = {{10, 0, false}, {11, 0, true}, {11, 1, false}};
	uint16_t port = 300;
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.runs << " runs, debug " << r.debug);
		struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
		int one = 1;
		ASSERT_EQ(0, so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
		ASSERT_EQ(0, bind(so, 0, port));
		so->so_state |= SS_NONBLOCKING;
		sent.clear();
		ASSERT_EQ(0, connect(so, PEER, 400));
		Seg sa{RDP_F_SYN | RDP_F_ACK, 400, port, 5000, rdp_out(sent.back()).seq, {}};
		feed_rdp(sa);
		ASSERT_EQ(RDP_OPEN, conn(so)->rc_state);
		fake::console.clear();
		tnp_debug_mode = r.debug;
		for (int i = 0; i < r.runs; i++)
			rdp_hpri_timo(nullptr);
		rdp_slowtimo();
		tnp_debug_mode = 0;
		EXPECT_EQ(r.dropped ? RDP_CLOSE_WAIT : RDP_OPEN, conn(so)->rc_state);
		EXPECT_EQ(r.dropped ? EHOSTDOWN : 0, so->so_error);
		EXPECT_EQ(r.dropped, (so->so_state & SS_DISCONNECTED) != 0);
		EXPECT_EQ(r.dropped,
			  fake::console.find("rdp keepalive expired, connection dropped") !=
			      std::string::npos);
		port++;
	}
}

TEST_F(TnpSock, PeerWithoutKeepaliveIsNeverDropped)
{
	uint32_t iss;
	struct socket *so = dialed(&iss, 16, 1);
	int one = 1;
	ASSERT_EQ(0, so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
	for (int i = 0; i < 200; i++) {
		rdp_hpri_timo(nullptr);
		rdp_slowtimo();
	}
	EXPECT_EQ(RDP_OPEN, conn(so)->rc_state);
	EXPECT_TRUE(sent.empty());
}

TEST_F(TnpSock, OptionTable)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	struct {
		int name, value, error, got;
		bool fast;
	} rows[] = {
	    {RDP_OPT_KA_INTERVAL, 150, EINVAL, 0, false},
	    {RDP_OPT_KA_INTERVAL, 300, 0, 300, true},
	    {RDP_OPT_KA_INTERVAL, 1000, 0, 1000, false},
	    {RDP_OPT_KA_INTERVAL, 0, EINVAL, 1000, false},
	    {RDP_OPT_KA_LIMIT, 5000, 0, 5000, false},
	    {RDP_OPT_KA_LIMIT, 50, EINVAL, 5000, false},
	    {RDP_OPT_WINDOW, 65536, EINVAL, 0, false},
	    {RDP_OPT_WINDOW, 32, 0, 32, false},
	    {9, 1, ENOPROTOOPT, -1, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name * 100000 + r.value);
		EXPECT_EQ(r.error, setopt(so, r.name, r.value));
		int v = -1;
		EXPECT_EQ(r.got == -1 ? ENOPROTOOPT : 0, getopt(so, r.name, &v));
		EXPECT_EQ(r.got, v);
		EXPECT_EQ(r.fast, conn(so)->rc_onfast != 0);
	}
	// The requested window is what the SYN offers.
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 400));
	EXPECT_EQ(32, rdp_out(sent.back()).max);
	EXPECT_EQ(EOPNOTSUPP, setopt(so, RDP_OPT_WINDOW, 8));
	uint32_t iss;
	struct socket *o = dialed(&iss);
	EXPECT_EQ(EOPNOTSUPP, setopt(o, RDP_OPT_KA_INTERVAL, 500));
	EXPECT_EQ(EOPNOTSUPP, setopt(o, RDP_OPT_KA_LIMIT, 500));
}

TEST_F(TnpSock, ReplicationSocketHandOver)
{
	struct socket *a = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	struct socket *b = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	// An unprivileged caller may not take it.
	kfix::thread().td_ucred = &cred;
	EXPECT_EQ(EPERM, setopt(a, RDP_OPT_REPLICATION, 1, &kfix::thread()));
	kfix::thread().td_ucred = nullptr;
	EXPECT_EQ(nullptr, replication_sock);
	ASSERT_EQ(0, setopt(a, RDP_OPT_REPLICATION, 1));
	EXPECT_EQ(a, replication_sock);
	ASSERT_EQ(0, setopt(b, RDP_OPT_REPLICATION, 1));
	EXPECT_EQ(b, replication_sock);
	fake::console.clear();
	ASSERT_EQ(0, setopt(a, RDP_OPT_REPLICATION, 0));
	EXPECT_NE(std::string::npos, fake::console.find("UNREGISTER_REPLICATION_SOCK, out of sync."));
	EXPECT_EQ(b, replication_sock);
	int v = -1;
	EXPECT_EQ(0, getopt(b, RDP_OPT_REPLICATION, &v));
	EXPECT_EQ(1, v);
	EXPECT_EQ(0, getopt(a, RDP_OPT_REPLICATION, &v));
	EXPECT_EQ(0, v);
	EXPECT_EQ(EINVAL, tcb_register_destructor(a, nullptr, nullptr));
	static int destroyed;
	destroyed = 0;
	EXPECT_EQ(0, tcb_register_destructor(b, [](void *p) { *(int *)p += 1; }, &destroyed));
	open.pop_back();
	soclose(b);
	EXPECT_EQ(1, destroyed);
	EXPECT_EQ(nullptr, replication_sock);
}

TEST_F(TnpSock, CloseSendsRstAndStatesPrint)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	char buf[16];
	EXPECT_EQ(1, rdp_conn_sprintf_state(conn(so), buf));
	EXPECT_STREQ("Open", buf);
	EXPECT_EQ(0, rdp_conn_sprintf_state(nullptr, buf));
	EXPECT_EQ(0, sodisconnect(so));
	ASSERT_EQ(1u, sent.size());
	Out o = rdp_out(sent[0]);
	EXPECT_EQ(RDP_F_RST | 2, o.flags);
	EXPECT_EQ(5000u, o.ack);
	EXPECT_NE(0, send_record(so, "late"));
}

// A UDP-over-TNP payload: ports, data length, checksum 0 (none).
Bytes udp_payload(uint16_t sport, uint16_t dport, const std::string &d)
{
	Bytes b;
	put16(b, sport);
	put16(b, dport);
	put16(b, (uint16_t)d.size());
	put16(b, 0);
	b.insert(b.end(), d.begin(), d.end());
	return b;
}

TEST_F(TnpSock, UdpInputCountsLinkBroadcastsApartAndStampsTheTime)
{
	struct socket *so = sock(SOCK_DGRAM);
	ASSERT_EQ(0, bind(so, 0, 2000));
	for (bool bcast : {true, false}) {
		struct mbuf *m = to_mbuf(tnp(TNP_PROTO_UDP, ME, PEER, udp_payload(9, 2999, "x")));
		if (bcast)
			m->m_flags |= M_GROUPADDR;
		tnp_input(m, nullptr);
	}
	EXPECT_EQ(1u, tudpstat.tudps_noportbcast);
	EXPECT_EQ(1u, tudpstat.tudps_noport);
	// With the time-stamp option the data follows the time of day.
	int one = 1;
	ASSERT_EQ(0, so_setsockopt(so, SOL_SOCKET, SO_RECV_TIMESTAMP, &one, sizeof one));
	struct timeval before, after;
	microtime(&before);
	feed(TNP_PROTO_UDP, udp_payload(9, 2000, "stamped"));
	microtime(&after);
	std::string got = recv(so, 64);
	ASSERT_EQ(8u + 7, got.size());
	uint32_t w[2];
	memcpy(w, got.data(), 8);
	EXPECT_GE(w[0], (uint32_t)before.tv_sec);
	EXPECT_LE(w[0], (uint32_t)after.tv_sec);
	EXPECT_LT(w[1], 1000000u);
	EXPECT_EQ("stamped", got.substr(8));
	EXPECT_EQ(1u, tudpstat.tudps_ipackets);
}

TEST_F(TnpSock, RequestsWithoutAPathAnswerAsTheirSlotsSay)
{
	struct socket *so = sock(SOCK_DGRAM);
	const struct pr_usrreqs *u = so->so_proto->pr_usrreqs;
	struct sockaddr *sa = nullptr;
	EXPECT_EQ(EINVAL, u->pru_sockaddr(so, &sa)) << "nothing bound yet";
	EXPECT_EQ(ENOTCONN, u->pru_peeraddr(so, &sa));
	EXPECT_EQ(EOPNOTSUPP, u->pru_listen(so, 1, nullptr));
	EXPECT_EQ(EOPNOTSUPP, u->pru_rcvd(so, 0));
	EXPECT_EQ(EOPNOTSUPP, u->pru_rcvoob(so, nullptr, 0));
	EXPECT_EQ(EOPNOTSUPP, u->pru_control(so, 0, nullptr, nullptr, nullptr));
	EXPECT_EQ(0, u->pru_sense(so, nullptr));
	EXPECT_EQ(ENOTCONN, u->pru_disconnect(so));
	ASSERT_EQ(0, connect(so, PEER, 77));
	ASSERT_EQ(0, u->pru_peeraddr(so, &sa));
	EXPECT_EQ(PEER, ((struct sockaddr_tnp *)sa)->stnp_addr);
	EXPECT_EQ(77, tnp_ntohs(((struct sockaddr_tnp *)sa)->stnp_port));
	free(sa, M_SONAME);
	ASSERT_EQ(0, u->pru_sockaddr(so, &sa));
	EXPECT_EQ(1024, tnp_ntohs(((struct sockaddr_tnp *)sa)->stnp_port)) << "connect took a port";
	free(sa, M_SONAME);
	EXPECT_EQ(0, u->pru_shutdown(so));
	EXPECT_TRUE(so->so_snd.sb_state & SBS_CANTSENDMORE);
	// A raw TTP socket sends to the given node even when connected.
	struct socket *ttp = sock(SOCK_RAW, TNP_PROTO_TTP);
	ASSERT_EQ(0, sototcb(ttp)->tcb_proto == TNP_PROTO_TTP ? 0 : 1);
	struct sockaddr_tnp peer = tnpaddr(PEER, 0);
	ASSERT_EQ(0, tcb_connect(sototcb(ttp), &peer));
	sent.clear();
	EXPECT_EQ(0, sendto(ttp, "ttp!", PEER, 0));
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(0x35, sent[0][0]);
	struct socket *raw = sock(SOCK_RAW, TNP_PROTO_CONTROL);
	ASSERT_EQ(0, tcb_connect(sototcb(raw), &peer));
	EXPECT_EQ(EISCONN, sendto(raw, "ctl!", PEER, 0));
	EXPECT_EQ(0, send(raw, std::string("\0\0\0\1", 4)));
	EXPECT_EQ(0x32, sent.back()[0]);
	// A port a socket of ours is connected to, on one of our addresses,
	// counts as taken.
	struct socket *loop = sock(SOCK_DGRAM), *late = sock(SOCK_DGRAM);
	ASSERT_EQ(0, connect(loop, ME, 4000));
	EXPECT_EQ(EADDRNOTAVAIL, bind(late, 0, 4000));
	EXPECT_EQ(0, bind(late, 0, 4001));
}

// --- RDP: the rows of Closed, Syn-Rcvd and Open no other case reaches ------------------

TEST_F(TnpSock, ClosedConnectionAnswersWithResets)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	conn(so)->rc_state = RDP_CLOSED;
	struct {
		const char *what;
		uint8_t flags;
		uint8_t reply;   // 0: none
		uint32_t seq, ack;
	} rows[] = {{"RST", RDP_F_RST, 0, 0, 0},
		    {"ACK", RDP_F_ACK, RDP_F_RST, 51, 0},
		    {"NUL", RDP_F_NUL, RDP_F_RST, 51, 0},
		    {"SYN+ACK", RDP_F_SYN | RDP_F_ACK, RDP_F_RST, 51, 0},
		    {"EACK alone", RDP_F_EACK, RDP_F_RST | RDP_F_ACK, 0, 7},
		    {"SYN alone", RDP_F_SYN, RDP_F_RST | RDP_F_ACK, 0, 7}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		sent.clear();
		feed_rdp({r.flags, 400, 300, 7, 50, {}});
		if (r.reply == 0) {
			EXPECT_TRUE(sent.empty());
			continue;
		}
		ASSERT_EQ(1u, sent.size());
		Out o = rdp_out(sent[0]);
		EXPECT_EQ(r.reply | 2, o.flags);
		EXPECT_EQ(r.seq, o.seq);
		EXPECT_EQ(r.ack, o.ack);
		EXPECT_EQ(RDP_CLOSED, conn(so)->rc_state);
	}
	conn(so)->rc_state = RDP_OPEN;
}

TEST_F(TnpSock, SynRcvdRefusalsAndData)
{
	struct {
		const char *what;
		uint8_t flags;
		int ack_delta;   // SEG.ACK - ISS
		std::string data;
		int state, error;
		uint8_t reply;
	} rows[] = {
	    {"RST", RDP_F_RST, 0, "", RDP_CLOSE_WAIT, ECONNREFUSED, 0},
	    {"ACK of another", RDP_F_ACK, 3, "", RDP_CLOSE_WAIT, 0, RDP_F_RST},
	    {"data without ACK", 0, 0, "early", RDP_SYN_RCVD, 0, RDP_F_ACK},
	    {"NUL", RDP_F_NUL, 0, "", RDP_SYN_RCVD, 0, RDP_F_ACK},
	    // The version bits are ignored on receipt: still exactly NUL.
	    {"NUL, version bits 3", RDP_F_NUL | 1, 0, "", RDP_SYN_RCVD, 0, RDP_F_ACK},
	    {"one byte without ACK", 0, 0, "1", RDP_SYN_RCVD, 0, RDP_F_ACK},
	    // Neither data nor NUL: nothing is delivered or answered.
	    {"empty, no flags", 0, 0, "", RDP_SYN_RCVD, 0, 0},
	    {"ACK of ISS", RDP_F_ACK, 0, "", RDP_OPEN, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct socket *c = nullptr;
		Out sa;
		struct socket *l = listener(&c, &sa);
		ASSERT_NE(nullptr, c);
		feed_rdp({r.flags, 200, 100, 1001, sa.seq + (uint32_t)r.ack_delta,
			  Bytes(r.data.begin(), r.data.end())});
		EXPECT_EQ(r.state, conn(c)->rc_state);
		EXPECT_EQ(r.error, c->so_error);
		if (r.reply == 0) {
			EXPECT_TRUE(sent.empty());
		} else {
			ASSERT_EQ(1u, sent.size());
			Out o = rdp_out(sent[0]);
			EXPECT_EQ(r.reply | 2, o.flags);
			if (r.reply == RDP_F_RST) {
				EXPECT_EQ(sa.seq + (uint32_t)r.ack_delta + 1, o.seq);
				EXPECT_EQ(0u, o.ack);
			} else {
				EXPECT_EQ(1001u, o.ack) << "RCV.CUR moved";
				EXPECT_EQ(1001u, conn(c)->rc_rcv_cur);
			}
		}
		if (!r.data.empty()) {
			EXPECT_EQ(r.data.size(), c->so_rcv.sb_bytes);
		}
		sent.clear();
		// The listener goes, and with it what it spawned.
		if (r.state == RDP_OPEN) {
			struct socket *a = take(l);
			ASSERT_EQ(a, c);
			open.push_back(a);
		}
		open.erase(std::find(open.begin(), open.end(), l));
		soclose(l);
	}
}

TEST_F(TnpSock, OpenSynLosesTheConnectionAndFullBuffersCount)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	sototcb(so)->tcb_flags |= TCB_F_REPLICATION;
	// No room for the record: counted, not delivered, RCV.CUR stays.
	so->so_rcv.sb_hiwat = 4;
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss, {'t', 'o', 'o', 'l', 'o', 'n', 'g'}});
	EXPECT_EQ(1u, rdpstat.rdps_rcvnospace);
	EXPECT_EQ(1u, rdpstat.rdps_rcvnospace_repl);
	EXPECT_EQ(5000u, conn(so)->rc_rcv_cur);
	EXPECT_EQ(0u, so->so_rcv.sb_bytes);
	sototcb(so)->tcb_flags &= ~TCB_F_REPLICATION;
	so->so_rcv.sb_hiwat = 65536;
	sent.clear();
	fake::console.clear();
	feed_rdp({RDP_F_SYN, 400, 300, 5001, 90, {}});
	ASSERT_EQ(1u, sent.size());
	Out o = rdp_out(sent[0]);
	EXPECT_EQ(RDP_F_RST | 2, o.flags);
	EXPECT_EQ(91u, o.seq);
	EXPECT_EQ(0u, o.ack);
	EXPECT_NE(std::string::npos, fake::console.find("rdp_receive_open(): lost connection"));
	EXPECT_EQ(RDP_CLOSE_WAIT, conn(so)->rc_state);
	EXPECT_FALSE(so->so_state & SS_CONNECTED);
	// Close-Wait drops everything.
	sent.clear();
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss, {'x'}});
	EXPECT_TRUE(sent.empty());
}

TEST_F(TnpSock, LargeLimitsGrowTheSocketBuffersOnOpen)
{
	uint32_t iss;
	struct socket *so = dialed(&iss, 48);
	EXPECT_EQ(3u * 65536, so->so_snd.sb_hiwat) << "send limit 48: three times 64 KB";
	EXPECT_EQ(65536u, so->so_rcv.sb_hiwat) << "our own limit of 16 leaves it";
}

// Closing in each state: the reset it sends (none from Listen or after
// the peer's own reset), the state names on the way, the socket marked
// disconnected at once and the control block gone on the fifth fast-timer
// run of Close-Wait, not before.
TEST_F(TnpSock, CloseInEachStateAndTheCloseWaitTimer)
{
	struct Row {
		const char *state;
		int how;          // 0 sodisconnect, 1 rdp_close, 2 the peer's RST, 3 close(2)
		bool rst;
		bool ack_cur;     // the reset acknowledges RCV.CUR (Open), else 0
	} rows[] = {
	    {"Syn-Sent", 1, true, false},
	    {"Syn-Sent", 3, true, false},
	    {"Open", 0, true, true},
	    {"Syn-Rcvd", 1, true, false},
	    {"Listen", 1, false, false},
	    {"Open", 2, false, false},
	};
	char buf[16];
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.state << " " << r.how);
		struct socket *so = nullptr, *l = nullptr;
		uint32_t iss = 0;
		if (!strcmp(r.state, "Syn-Sent")) {
			so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
			so->so_state |= SS_NONBLOCKING;
			ASSERT_EQ(0, connect(so, PEER, 400));
			iss = rdp_out(sent.back()).seq;
		} else if (!strcmp(r.state, "Open")) {
			so = dialed(&iss);
		} else if (!strcmp(r.state, "Syn-Rcvd")) {
			Out sa;
			l = listener(&so, &sa);
			iss = sa.seq;
		} else {
			so = l = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
			ASSERT_EQ(0, bind(l, 0, 100));
			ASSERT_EQ(0, solisten(l, 5, nullptr));
		}
		ASSERT_NE(nullptr, so);
		struct rdp_conn *rc = conn(so);
		ASSERT_EQ(1, rdp_conn_sprintf_state(rc, buf));
		EXPECT_STREQ(r.state, buf);
		uint32_t nxt = rc->rc_snd_nxt;
		sent.clear();
		if (r.how == 0) {
			EXPECT_EQ(0, sodisconnect(so));
		} else if (r.how == 1) {
			rdp_close(rc);
		} else if (r.how == 3) {
			open.erase(std::find(open.begin(), open.end(), so));
			soclose(so);
		} else {
			feed_rdp({RDP_F_RST, 400, 300, 5001, iss, {}});
			EXPECT_EQ(1u, rdpstat.rdps_rcvrst);
		}
		if (r.rst) {
			ASSERT_EQ(1u, sent.size());
			Out o = rdp_out(sent[0]);
			EXPECT_EQ(RDP_F_RST | 2, o.flags);
			EXPECT_EQ(nxt, o.seq);
			EXPECT_EQ(r.ack_cur ? 5000u : 0u, o.ack);
		} else {
			EXPECT_TRUE(sent.empty());
		}
		sent.clear();
		if (r.how == 3)
			continue;   // the socket went with its block
		EXPECT_EQ(1, rdp_conn_sprintf_state(rc, buf));
		EXPECT_STREQ("Close-Wait", buf);
		EXPECT_TRUE(so->so_state & SS_DISCONNECTED);
		EXPECT_FALSE(so->so_state & SS_CONNECTED);
		if (r.how == 0) {
			// The peer is forgotten, so the socket may connect elsewhere.
			EXPECT_EQ(0u, sototcb(so)->tcb_faddr.stnp_addr);
			EXPECT_EQ(0, sototcb(so)->tcb_faddr.stnp_port);
			EXPECT_EQ(0, rc->rc_fport);
		}
		for (int run = 1; run <= 4; run++)
			rdp_fasttimo();
		ASSERT_NE(nullptr, sototcb(so)) << "freed before the fifth run";
		EXPECT_EQ(rc, conn(so));
		rdp_fasttimo();
		EXPECT_EQ(nullptr, sototcb(so));
		EXPECT_TRUE(sent.empty()) << "Close-Wait sends nothing more";
		memset(&rdpstat, 0, sizeof rdpstat);
		if (l != nullptr && l != so) {
			open.erase(std::find(open.begin(), open.end(), l));
			soclose(l);
		}
	}
}

// The edges of what is taken: a sequence up to twice the receive limit
// past RCV.CUR (Open) or RCV.IRS (Syn-Rcvd) is acceptable, one more is
// answered with an ACK and counted outside the window; a record is
// refused when it is at least as long as the free receive space.
TEST_F(TnpSock, AcceptanceAndRoomEdges)
{
	struct {
		const char *what;
		uint32_t seq_delta;   // past RCV.CUR, limit 16
		bool acceptable;
	} open_rows[] = {{"RCV.CUR itself", 0, false},
			 {"twice the limit", 32, true},
			 {"one past twice the limit", 33, false}};
	uint32_t iss;
	struct socket *so = dialed(&iss);
	for (auto &r : open_rows) {
		SCOPED_TRACE(r.what);
		memset(&rdpstat, 0, sizeof rdpstat);
		sent.clear();
		feed_rdp({RDP_F_ACK, 400, 300, 5000 + r.seq_delta, iss, {'x'}});
		EXPECT_EQ(r.acceptable ? 0u : 1u, rdpstat.rdps_rcvoutwin);
		EXPECT_EQ(r.acceptable, sent.empty()) << "an unacceptable one is answered";
		EXPECT_EQ(5000u, conn(so)->rc_rcv_cur);
	}
	struct {
		const char *what;
		uint32_t seq_delta;   // past RCV.IRS
		bool acceptable;
	} rcvd_rows[] = {{"twice the limit", 32, true}, {"one past", 33, false}};
	for (auto &r : rcvd_rows) {
		SCOPED_TRACE(r.what);
		struct socket *c = nullptr, *l;
		Out sa;
		l = listener(&c, &sa);
		ASSERT_NE(nullptr, c);
		feed_rdp({0, 200, 100, 1000 + r.seq_delta, 0, {'d'}});
		EXPECT_EQ(r.acceptable ? 1u : 0u, c->so_rcv.sb_bytes);
		ASSERT_EQ(1u, sent.size());
		EXPECT_EQ(r.acceptable ? 1000 + r.seq_delta : 1000u, rdp_out(sent[0]).ack);
		sent.clear();
		open.erase(std::find(open.begin(), open.end(), l));
		soclose(l);
	}
	struct {
		u_long hiwat;
		bool delivered;
	} room_rows[] = {{7, false}, {8, true}};
	u_int hiwat = so->so_rcv.sb_hiwat;
	for (auto &r : room_rows) {
		SCOPED_TRACE(r.hiwat);
		memset(&rdpstat, 0, sizeof rdpstat);
		uint32_t cur = conn(so)->rc_rcv_cur;
		so->so_rcv.sb_hiwat = (u_int)r.hiwat;
		feed_rdp({RDP_F_ACK, 400, 300, cur + 1, iss, {'s', 'e', 'v', 'e', 'n', '.', '.'}});
		EXPECT_EQ(r.delivered ? 7u : 0u, so->so_rcv.sb_bytes);
		EXPECT_EQ(r.delivered ? 0u : 1u, rdpstat.rdps_rcvnospace);
		EXPECT_EQ(r.delivered ? cur + 1 : cur, conn(so)->rc_rcv_cur);
	}
	so->so_rcv.sb_hiwat = hiwat;   // the buffer's charge is kept against it
}

// Traffic restarts both counts of an open connection: an in-order record
// clears the out-of-order count (the ACK comes on the 17th out-of-order
// segment after it, not before), and every acceptable segment clears the
// keepalive count (the next keepalive waits a whole interval again).
TEST_F(TnpSock, TrafficRestartsTheOutOfOrderAndKeepaliveCounts)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	ASSERT_EQ(0, setopt(so, RDP_OPT_KA_INTERVAL, 300));
	int one = 1;
	ASSERT_EQ(0, so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
	ASSERT_EQ(0, bind(so, 0, 300));
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 400));
	uint32_t iss = rdp_out(sent.back()).seq;
	feed_rdp({RDP_F_SYN | RDP_F_ACK, 400, 300, 5000, iss, {}});
	ASSERT_EQ(RDP_OPEN, conn(so)->rc_state);
	sent.clear();
	for (int i = 0; i < 10; i++)
		feed_rdp({RDP_F_ACK, 400, 300, 5002, iss, {'x'}});
	feed_rdp({RDP_F_ACK, 400, 300, 5001, iss, {'a'}});
	ASSERT_EQ(1u, sent.size()) << "the record's own ACK";
	sent.clear();
	for (int i = 0; i < 16; i++)
		feed_rdp({RDP_F_ACK, 400, 300, 5003, iss, {'x'}});
	EXPECT_TRUE(sent.empty()) << "16 out of order after a delivered record";
	feed_rdp({RDP_F_ACK, 400, 300, 5003, iss, {'x'}});
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(5001u, rdp_out(sent[0]).ack);
	sent.clear();
	// That ACK starts the count again.
	for (int i = 0; i < 16; i++)
		feed_rdp({RDP_F_ACK, 400, 300, 5003, iss, {'x'}});
	EXPECT_TRUE(sent.empty()) << "16 out of order after the ACK";
	feed_rdp({RDP_F_ACK, 400, 300, 5003, iss, {'x'}});
	EXPECT_EQ(1u, sent.size());
	sent.clear();
	struct {
		int runs;        // fast keepalive runs before the next check
		bool traffic;    // an acceptable empty ACK first
		bool keepalive;  // a keepalive went out on the last run
	} steps[] = {{2, false, false}, {2, true, false}, {1, false, true}};
	for (auto &st : steps) {
		if (st.traffic)
			feed_rdp({RDP_F_ACK, 400, 300, 5002, iss, {}});
		sent.clear();
		for (int i = 0; i < st.runs; i++) {
			sent.clear();
			rdp_hpri_fast_timo(nullptr);
		}
		EXPECT_EQ(st.keepalive, !sent.empty()) << st.runs << " runs, traffic " << st.traffic;
	}
}

// An active open as the peer sees it: every segment from our address,
// the handshake resent every second fast-timer run (not every run, not
// every third), and the keepalive timing a connection gets when none was
// set (1 s interval, 5 s limit), read back through the options.
TEST_F(TnpSock, ActiveOpenTimingAndDefaults)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 400));
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(ME, get32(sent[0], 12));
	uint32_t iss = rdp_out(sent[0]).seq;
	for (int run = 1; run <= 6; run++) {
		sent.clear();
		rdp_fasttimo();
		EXPECT_EQ(run % 2 == 0 ? 1u : 0u, sent.size()) << "run " << run;
		for (const Bytes &b : sent) {
			EXPECT_EQ(RDP_F_SYN | 2, rdp_out(b).flags);
			EXPECT_EQ(iss, rdp_out(b).seq);
			EXPECT_EQ(ME, get32(b, 12));
		}
	}
	int v = 0;
	EXPECT_EQ(0, getopt(so, RDP_OPT_KA_INTERVAL, &v));
	EXPECT_EQ(1000, v);
	EXPECT_EQ(0, getopt(so, RDP_OPT_KA_LIMIT, &v));
	EXPECT_EQ(5000, v);
	sent.clear();
	feed_rdp({RDP_F_SYN | RDP_F_ACK, 400, local_port(so), 5000, iss, {}});
	ASSERT_EQ(RDP_OPEN, conn(so)->rc_state);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(ME, get32(sent[0], 12)) << "the handshake's ACK";
	int one = 1;
	ASSERT_EQ(0, so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
	// Not on the fast list: its runs send nothing; the 500-ms timer sends
	// once its second run reaches the second.
	sent.clear();
	for (int run = 0; run < 20; run++)
		rdp_hpri_fast_timo(nullptr);
	EXPECT_TRUE(sent.empty());
	rdp_hpri_timo(nullptr);
	EXPECT_TRUE(sent.empty());
	rdp_hpri_timo(nullptr);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(RDP_F_ACK | RDP_F_KEEPALIVE | 2, rdp_out(sent[0]).flags);
}

// What a retransmission leaves behind: with rdp_trace set, its line; it
// counts as a retransmission and, sent, as a segment; a failed one is
// logged at most once every 2 seconds (with the block's own local
// address, here the wildcard), and not while rebooting; the
// retried SYN acknowledges nothing.
TEST_F(TnpSock, RetransmissionTraceCountsAndErrorLog)
{
	uint32_t iss;
	struct socket *so = dialed(&iss);
	ASSERT_EQ(0, send_record(so, "r1"));
	sent.clear();
	memset(&rdpstat, 0, sizeof rdpstat);
	fake::console.clear();
	rdp_trace = 1;
	rdp_fasttimo();
	rdp_fasttimo();
	rdp_trace = 0;
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(1u, rdpstat.rdps_sndrexmit);
	EXPECT_EQ(1u, rdpstat.rdps_sndtotal);
	std::string line = "rdp_retransmit: addr 5 port 400 seq " + std::to_string((int)(iss + 1)) +
			   " ack 5000 len 2";
	EXPECT_NE(std::string::npos, fake::console.find(line)) << fake::console;
	fake::console.clear();
	rdp_fasttimo();
	EXPECT_EQ(std::string::npos, fake::console.find("rdp_retransmit:")) << "trace off";
	uint32_t saved_up = (uint32_t)time_uptime;
	uint32_t base = past_every_logged_resend_error();
	struct {
		uint32_t at;
		int reboot;
		bool logged;
	} rows[] = {{0, 0, true}, {0, 0, false}, {1, 0, false},
		    {2, 0, true},  {10, 1, false}, {10, 0, true}};
	capture_error = ENOBUFS;
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "base+" << r.at << " rebooting " << r.reboot);
		time_uptime = base + r.at;
		rebooting = r.reboot;
		fake::console.clear();
		memset(&rdpstat, 0, sizeof rdpstat);
		rdp_fasttimo();
		EXPECT_EQ(1u, rdpstat.rdps_sndrexmit);
		EXPECT_EQ(0u, rdpstat.rdps_sndtotal) << "a failed resend is not a segment sent";
		EXPECT_EQ(r.logged,
			  fake::console.find("rdp retransmit error: No buffer space available (55) "
					     "src 0x00000000:300 dest 0x00000005:400") != std::string::npos)
		    << fake::console;
	}
	capture_error = 0;
	rebooting = 0;
	time_uptime = saved_up;
	// A SYN resent by the timer carries acknowledgement 0, as the first did.
	struct socket *c = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	c->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(c, PEER, 401));
	conn(c)->rc_rcv_cur = 77;
	sent.clear();
	rdp_fasttimo();
	rdp_fasttimo();
	bool syn = false;
	for (const Bytes &b : sent)
		if (rdp_out(b).flags & RDP_F_SYN) {
			syn = true;
			EXPECT_EQ(0u, rdp_out(b).ack);
		}
	EXPECT_TRUE(syn);
}

// The state names, Closed and out-of-range values included.
TEST_F(TnpSock, StateNamesCoverTheRange)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	struct rdp_conn *rc = conn(so);
	int saved = rc->rc_state;
	struct {
		int state;
		const char *name;
	} rows[] = {{0, "Unknown"},      {RDP_CLOSED, "Closed"},         {RDP_LISTEN, "Listen"},
		    {RDP_SYN_SENT, "Syn-Sent"}, {RDP_SYN_RCVD, "Syn-Rcvd"}, {RDP_OPEN, "Open"},
		    {RDP_CLOSE_WAIT, "Close-Wait"}, {7, "Unknown"}, {255, "Unknown"}};
	char buf[16];
	for (auto &r : rows) {
		rc->rc_state = (uint8_t)r.state;
		EXPECT_EQ(1, rdp_conn_sprintf_state(rc, buf));
		EXPECT_STREQ(r.name, buf) << r.state;
	}
	rc->rc_state = saved;
	EXPECT_EQ(RDP_CLOSED, saved) << "a new socket's connection starts Closed";
}

// Both buffers, from both limits: the peer's outstanding-segment field
// sizes the send buffer, our own window the receive buffer, 64 KB per
// 16 segments and only above 16. Small default spaces show a buffer that
// was wrongly left or wrongly set; a size past sb_max is logged.
TEST_F(TnpSock, SegmentLimitsSizeBothBuffersOnOpen)
{
	struct Row {
		uint16_t peer_max, window;
		u_int snd, rcv;   // 0: refused, the default stays and the failure is logged
	} rows[] = {
	    {16, 16, 8192, 8192},
	    {17, 17, 65536, 65536},
	    {60, 33, 3 * 65536, 2 * 65536},
	    {32, 60, 2 * 65536, 3 * 65536},
	    {65535, 16, 0, 8192},
	    {16, 65535, 8192, 0},
	};
	u_long saved_snd = tcb_sendspace, saved_rcv = tcb_recvspace;
	tcb_sendspace = tcb_recvspace = 8192;
	uint16_t port = 300;
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "peer max " << r.peer_max << " window " << r.window);
		fake::console.clear();
		struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
		ASSERT_EQ(0, setopt(so, RDP_OPT_WINDOW, r.window));
		ASSERT_EQ(0, bind(so, 0, port));
		so->so_state |= SS_NONBLOCKING;
		sent.clear();
		ASSERT_EQ(0, connect(so, PEER, 400));
		ASSERT_EQ(1u, sent.size());
		Out syn = rdp_out(sent[0]);
		EXPECT_EQ(r.window, syn.max);
		Seg sa{RDP_F_SYN | RDP_F_ACK, 400, port, 5000, syn.seq, {}};
		sa.max = r.peer_max;
		feed_rdp(sa);
		ASSERT_EQ(RDP_OPEN, conn(so)->rc_state);
		EXPECT_EQ(r.snd != 0 ? r.snd : 8192u, so->so_snd.sb_hiwat);
		EXPECT_EQ(r.rcv != 0 ? r.rcv : 8192u, so->so_rcv.sb_hiwat);
		EXPECT_EQ(r.snd == 0,
			  fake::console.find("err changing sndbuf size") != std::string::npos);
		EXPECT_EQ(r.rcv == 0,
			  fake::console.find("err changing rcvbuf size") != std::string::npos);
		port++;
	}
	tcb_sendspace = saved_snd;
	tcb_recvspace = saved_rcv;
}

// A reset never opens a connection: a SYN that also carries RST leaves
// no spawned socket behind in the listener's queue (nothing would ever
// free it, and each one pushes a real handshake out), and it is not
// answered. A plain SYN after it still spawns.
TEST_F(TnpSock, SynWithRstSpawnsNothing)
{
	struct socket *l = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	ASSERT_EQ(0, bind(l, 0, 100));
	ASSERT_EQ(0, solisten(l, 5, nullptr));
	sent.clear();
	for (uint16_t port = 200; port < 210; port++)
		feed_rdp({RDP_F_SYN | RDP_F_RST, port, 100, 1000, 0, {}});
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(0, l->so_pending_len);
	EXPECT_TRUE(TAILQ_EMPTY(&l->so_pending_q));
	EXPECT_EQ(10u, rdpstat.rdps_rcvnoconn);
	feed_rdp({RDP_F_SYN, 200, 100, 1000, 0, {}});
	EXPECT_EQ(1, l->so_pending_len);
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(RDP_F_SYN | RDP_F_ACK | 2, rdp_out(sent[0]).flags);
}

// A connection spawned from a listener whose keepalive interval is a
// short one joins the fast keepalive list when it opens: nothing else
// puts it there, as the option was set on the listener.
TEST_F(TnpSock, AcceptedConnectionTakesTheListenersFastKeepalive)
{
	// 900 ms is still a fast interval (up to 9 units of 100 ms).
	uint16_t lport = 100;
	for (int ms : {300, 900}) {
		SCOPED_TRACE(ms);
		struct socket *l = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
		ASSERT_EQ(0, setopt(l, RDP_OPT_KA_INTERVAL, ms));
		int one = 1;
		ASSERT_EQ(0, so_setsockopt(l, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
		ASSERT_EQ(0, bind(l, 0, lport));
		ASSERT_EQ(0, solisten(l, 5, nullptr));
		// The listener itself is on the list; only an open connection sends.
		sent.clear();
		feed_rdp({RDP_F_SYN, 200, lport, 1000, 0, {}});
		ASSERT_EQ(1u, sent.size());
		Out sa = rdp_out(sent[0]);
		feed_rdp({RDP_F_ACK, 200, lport, 1001, sa.seq, {}});
		struct socket *a = take(l);
		ASSERT_NE(nullptr, a);
		open.push_back(a);
		ASSERT_EQ(RDP_OPEN, conn(a)->rc_state);
		EXPECT_EQ(ms / 100, conn(a)->rc_ka_interval);
		// Only this connection's segments (the earlier row's keeps sending).
		auto mine = [&] {
			std::vector<Out> v;
			for (const Bytes &b : sent)
				if (rdp_out(b).sport == lport)
					v.push_back(rdp_out(b));
			sent.clear();
			return v;
		};
		sent.clear();
		for (int run = 1; run < ms / 100; run++)
			rdp_hpri_fast_timo(nullptr);
		EXPECT_TRUE(mine().empty()) << "before the interval";
		rdp_hpri_fast_timo(nullptr);
		std::vector<Out> got = mine();
		ASSERT_EQ(1u, got.size()) << "a keepalive once the interval passed without traffic";
		Out ka = got[0];
		EXPECT_EQ(RDP_F_ACK | RDP_F_KEEPALIVE | 2, ka.flags);
		EXPECT_EQ(lport, ka.sport);
		EXPECT_EQ(200, ka.dport);
		EXPECT_EQ(1000u, ka.ack);
		lport++;
	}
}

TEST_F(TnpSock, RdpRequestsWithoutAPeer)
{
	struct socket *so = sock(SOCK_SEQPACKET, TNP_PROTO_RDP);
	const struct pr_usrreqs *u = so->so_proto->pr_usrreqs;
	fake::console.clear();
	EXPECT_EQ(ENOTCONN, u->pru_send(so, 0, record("lost"), nullptr, nullptr, nullptr));
	EXPECT_NE(std::string::npos,
		  fake::console.find("rdp_usr_send(): can't send on disconnected socket"));
	struct mbuf *empty = m_gethdr(M_NOWAIT, MT_DATA);
	EXPECT_EQ(0, u->pru_send(so, 0, empty, nullptr, nullptr, nullptr)) << "an empty record";
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(ENOTCONN, u->pru_disconnect(so));
	EXPECT_EQ(EOPNOTSUPP, u->pru_sense(so, nullptr));
	EXPECT_EQ(EOPNOTSUPP, u->pru_control(so, 0, nullptr, nullptr, nullptr));
	// The options of a socket whose block is gone.
	struct tcb *tp = sototcb(so);
	so->so_pcb = nullptr;
	int v = 0;
	EXPECT_EQ(ECONNRESET, getopt(so, RDP_OPT_WINDOW, &v));
	EXPECT_EQ(ECONNRESET, setopt(so, RDP_OPT_WINDOW, 8));
	so->so_pcb = tp;
	EXPECT_EQ(ENOPROTOOPT, setopt(so, 0, 1));
	// Connected twice.
	so->so_state |= SS_NONBLOCKING;
	ASSERT_EQ(0, connect(so, PEER, 400));
	EXPECT_EQ(EISCONN, connect(so, PEER, 401));
}

TEST(RdpPrint, NamesTheFieldsAndFlags)
{
	const uint8_t h[24] = {RDP_F_SYN | RDP_F_ACK | RDP_F_NUL | 2, 12, 0x01, 0x2c, 0x00, 0x64,
			       0, 5, 0, 0, 0x10, 0, 0, 0, 0, 9};
	fake::console.clear();
	rdp_print((const struct rdp_hdr *)h, "in");
	EXPECT_EQ("\nin: port 300 -> port 100 \nin: seq 4096, ack 9\nin: length 5, flags SYN ACK NULL "
		  "\n",
		  fake::console);
}

} // namespace
