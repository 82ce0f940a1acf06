// Two TCP endpoints in one process joined through output's hand-off, which
// can lose, reorder or duplicate segments: the handshake and close of both
// ends with every state on the way, data both ways with the receiver's
// window, resets and challenge acknowledgements, PAWS, loss recovery,
// answers to segments without a connection, and ICMP errors.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "netinet/in_cksum.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/tcp_var.h"
#include "sys/endian.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/resourcevar.h"
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/md5.h"
#include "sys/socket.h"
#include "sys/protosw.h"
#include "netinet/ip_output.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "vm/uma.h"
#include "vm/uma_int.h"

extern "C" {
void selectinit(void *);
extern struct mtx sellock;
void arc4_init(const void *dummy);
extern struct mtx arc4_mtx;
void syncache_unreach(uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport,
		      uint16_t table, const uint8_t *th);
}

extern "C" int mb_fail_countdown;
extern "C" int configured_log_level;
extern "C" int tcp_do_tcpdrain;

namespace {

uint32_t A(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t x[4] = {a, b, c, d};
	uint32_t v;
	memcpy(&v, x, 4);
	return v;
}

// A callout wheel of this suite's own; its timers only run out when a
// case says so.
void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

// Every zone's allocations so far (mbufs, clusters, malloc's buckets,
// control blocks): what the fast paths must leave unchanged.
uint64_t zone_allocs()
{
	uint64_t sum = 0;
	uma_keg_t k;
	uma_zone_t z;
	mtx_lock(&uma_mtx);
	LIST_FOREACH(k, &uma_kegs, uk_link) {
		LIST_FOREACH(z, &k->uk_zones, uz_link) {
			u_int64_t n = 0;
			uma_zone_sumstat(z, nullptr, &n, nullptr);
			sum += n;
		}
	}
	mtx_unlock(&uma_mtx);
	return sum;
}

const uint32_t HOST_A = A(10, 0, 0, 1), HOST_B = A(10, 0, 0, 2);

// What output handed over, in order.
std::deque<struct mbuf *> wire;
int wire_error;

int to_wire(struct mbuf *m, struct rtb *, struct rtentry *, int, void *)
{
	if (wire_error != 0) {
		m_freem(m);
		return wire_error;
	}
	wire.push_back(m);
	return 0;
}

// A segment's fields as it left.
struct Seg {
	uint32_t src, dst;
	uint16_t sport, dport;
	uint32_t seq, ack;
	uint8_t flags;
	uint16_t win;
	int len;
	int optlen;
};

Seg parse(struct mbuf *m)
{
	uint8_t b[60];
	m_copydata(m, 0, 40, (caddr_t)b);
	Seg s{};
	memcpy(&s.src, b + 12, 4);
	memcpy(&s.dst, b + 16, 4);
	int hl = (b[0] & 0xf) * 4;
	m_copydata(m, hl, 20, (caddr_t)b);
	s.sport = be16dec(b);
	s.dport = be16dec(b + 2);
	s.seq = be32dec(b + 4);
	s.ack = be32dec(b + 8);
	s.flags = b[13];
	s.win = be16dec(b + 14);
	int thl = (b[12] >> 4) * 4;
	s.optlen = thl - 20;
	s.len = m->m_pkthdr.len - hl - thl;
	return s;
}

// What the connection list reads of the protocol.
struct domain inet_domain = [] {
	struct domain d{};
	d.dom_family = AF_INET;
	return d;
}();
struct protosw tcp_proto = [] {
	struct protosw p{};
	p.pr_type = SOCK_STREAM;
	p.pr_domain = &inet_domain;
	p.pr_protocol = IPPROTO_TCP;
	return p;
}();

struct End {
	struct socket *so;
	struct inpcb *inp;
	struct tcpcb *tp;
	uint32_t addr;
	uint16_t port;
};

struct TcpConn : ::testing::Test {
	static inline struct inpcbhead head;
	static inline bool made;
	End a{}, b{};
	std::vector<End *> ends;
	int (*saved_out)(struct mbuf *, struct rtb *, struct rtentry *, int, void *);
	int saved_hz = hz, saved_sack = tcp_do_sack, saved_rst = tcp_rst_syn_ack;
	int saved_newreno = tcp_do_newreno, saved_delack = tcp_delack_enabled;

	static void SetUpTestSuite()
	{
		kfix::enter();
		if (made)
			return;
		FAKE_EVENTHANDLER_SCOPE;
		tcbinfo.ipi_proto = IPPROTO_TCP;
		in_pcbinfo_init(&tcbinfo, "tcp", &head, 16, 16, "tcp_inpcb", tcp_inpcb_init, nullptr,
				0, 16, "tcppcbgroup");
		if (tcpcb_zone == nullptr)
			tcpcb_zone = uma_zcreate("tcpcb", sizeof(struct tcpcb_mem), nullptr, nullptr,
						 nullptr, nullptr, UMA_ALIGN_INT, 0);
		if (sack_hole_zone == nullptr)
			sack_hole_zone = uma_zcreate("sackhole", TCP_SACKHOLE_SIZE,
						     nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
		tcp_reass_init();
		tcp_tw_init();
		// Listeners' SYNs reach the SYN cache in every case of the file.
		if (!(arc4_mtx.lock_object.lo_flags & LO_INITIALIZED))
			arc4_init(nullptr);
		syncache_init();
		made = true;
	}
	void SetUp() override
	{
		kfix::enter();
		fresh_wheel();
		if (!mtx_initialized(&accept_mtx))
			mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
		hz = 100;
		tcp_delacktime = hz / 10;
		tcp_keepidle = 7200 * hz;
		tcp_keepintvl = 75 * hz;
		tcp_rexmit_min = hz;
		tcp_rexmit_slop = hz / 5;
		tcp_msl = 30 * hz;
		tcp_inflight_rttthresh = hz / 100;
		tcp_do_sack = 0;
		saved_out = tcp_ip_output;
		tcp_ip_output = to_wire;
		wire_error = 0;
	}
	void TearDown() override
	{
		flush();
		for (End *e : ends)
			release(e);
		tcp_ip_output = saved_out;
		hz = saved_hz;
		tcp_do_sack = saved_sack;
		tcp_rst_syn_ack = saved_rst;
		tcp_do_newreno = saved_newreno;
		tcp_delack_enabled = saved_delack;
		EXPECT_EQ(tcbinfo.ipi_count, 0u);
	}
	static void flush()
	{
		while (!wire.empty()) {
			m_freem(wire.front());
			wire.pop_front();
		}
	}
	void release(End *e)
	{
		struct inpcb *inp = e->inp;
		INP_WLOCK(inp);
		if (inp->inp_vflag & INP_TIMEWAIT) {
			if (auto *tw = (struct tcptw *)inp->inp_ppcb) {
				tcp_twclose(tw, 0);
				INP_WLOCK(inp);
			}
		} else if (auto *tp = (struct tcpcb *)inp->inp_ppcb) {
			tcp_discardcb(tp);
		}
		SOCKBUF_LOCK(&e->so->so_snd);
		sbflush_locked(&e->so->so_snd);
		SOCKBUF_UNLOCK(&e->so->so_snd);
		SOCKBUF_LOCK(&e->so->so_rcv);
		sbflush_locked(&e->so->so_rcv);
		SOCKBUF_UNLOCK(&e->so->so_rcv);
		in_pcbdetach(inp);
		in_pcbfree(inp);
		mtx_destroy(&e->so->so_snd.sb_mtx);
		mtx_destroy(&e->so->so_rcv.sb_mtx);
		delete e->so;
	}
	void make(End *e, uint32_t laddr, uint16_t lport, uint32_t faddr, uint16_t fport)
	{
		auto *so = new struct socket();
		so->so_type = SOCK_STREAM;
		so->so_lr_id = SO_LR_NONE;
		so->so_proto = &tcp_proto;
		mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
		mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
		so->so_rcv.sb_hiwat = 65536;
		so->so_rcv.sb_mbuf_max = 8 * 65536;
		so->so_snd.sb_hiwat = 32768;
		so->so_snd.sb_mbuf_max = 8 * 32768;
		ASSERT_EQ(in_pcballoc(so, &tcbinfo), 0);
		auto *inp = (struct inpcb *)so->so_pcb;
		inp->inp_laddr = laddr;
		inp->inp_lport = in_htons(lport);
		inp->inp_faddr = faddr;
		inp->inp_fport = in_htons(fport);
		inp->inp_ip_ttl = 64;
		ASSERT_EQ(in_pcbinshash(inp), 0);
		ASSERT_EQ(in_pcbgroup_update(inp), 0);
		e->tp = tcp_newtcpcb(inp);
		ASSERT_NE(e->tp, nullptr);
		while (e->tp->req_rcv_shift < TCP_MAX_WINSHIFT &&
		       (TCP_MAXWIN << e->tp->req_rcv_shift) < (int)so->so_rcv.sb_hiwat)
			e->tp->req_rcv_shift++;
		INP_WUNLOCK(inp);
		e->so = so;
		e->inp = inp;
		e->addr = laddr;
		e->port = lport;
		ends.push_back(e);
	}
	static void out(End *e)
	{
		INP_WLOCK(e->inp);
		tcp_output(e->tp);
		INP_WUNLOCK(e->inp);
	}
	// A opens as connect does.
	void open_a(uint32_t iss = 1000)
	{
		make(&a, HOST_A, 1000, HOST_B, 2000);
		a.tp->iss = iss;
		a.tp->snd_una = a.tp->snd_nxt = a.tp->snd_high = a.tp->snd_up = iss;
		a.tp->state = TCPS_SYN_SENT;
		a.tp->flags |= TF_ACTIVE_OPEN;
		out(&a);
	}
	// B takes A's SYN as a listener's SYN cache would, and answers.
	void accept_b(uint32_t iss = 5000)
	{
		ASSERT_FALSE(wire.empty());
		struct mbuf *m = wire.front();
		wire.pop_front();
		Seg s = parse(m);
		ASSERT_EQ(s.flags, TH_SYN);
		make(&b, HOST_B, 2000, HOST_A, 1000);
		struct tcpcb *tp = b.tp;
		uint8_t opts[40];
		m_copydata(m, 40, s.optlen, (caddr_t)opts);
		struct tcpopt to{};
		tcp_dooptions(&to, opts, s.optlen, 1);
		m_freem(m);
		INP_WLOCK(b.inp);
		tp->irs = s.seq;
		tp->rcv_nxt = tp->rcv_adv = s.seq + 1;
		tp->iss = iss;
		tp->snd_una = tp->snd_nxt = tp->snd_high = tp->snd_up = iss;
		tp->snd_wnd = s.win;
		if (to.to_flags & TOF_SCALE) {
			tp->flags |= TF_RCVD_SCALE;
			tp->peer_wind_shift = to.to_wscale;
		}
		if (to.to_flags & TOF_TS) {
			tp->flags |= TF_RCVD_TSTMP;
			tp->ts_recent = to.to_tsval;
			tp->ts_recent_age = ticks;
		}
		tp->state = TCPS_SYN_RECEIVED;
		tcp_output(tp);
		INP_WUNLOCK(b.inp);
	}
	// Delivers what is on the wire (a filter may drop or keep some),
	// running delayed acknowledgements when it falls quiet.
	template <class F> int pump(F keep, int limit = 10000)
	{
		int n = 0;
		for (; n < limit; n++) {
			if (wire.empty() && !fire_delacks())
				break;
			if (wire.empty())
				continue;
			struct mbuf *m = wire.front();
			wire.pop_front();
			if (!keep(parse(m), n)) {
				m_freem(m);
				continue;
			}
			tcp_input(m, 20);
		}
		return n;
	}
	int pump()
	{
		return pump([](const Seg &, int) { return true; });
	}
	bool fire_delacks()
	{
		bool any = false;
		for (End *e : ends) {
			if (e->inp->inp_ppcb == nullptr ||
			    (e->inp->inp_vflag & (INP_DROPPED | INP_TIMEWAIT)))
				continue;
			struct tcpcb *tp = e->tp;
			if (tcp_timer_active(tp, TT_DELACK)) {
				INP_WLOCK(e->inp);
				tcp_timer_activate(tp, TT_DELACK, 0);
				tp->flags |= TF_ACKNOW;
				tcp_output(tp);
				INP_WUNLOCK(e->inp);
				any = true;
			}
		}
		return any;
	}
	// The clock moves on n ticks and the wheel runs what came due.
	static void advance(int n)
	{
		for (int i = 0; i < n; i++) {
			ticks++;
			softclock(nullptr);
		}
	}
	// The clock moves to the timer's expiry (at most limit ticks on);
	// false when it is not armed that soon.
	static bool run_timer(struct tcpcb *tp, int which, int limit)
	{
		struct callout *t[5] = {tp->timer_rexmt, tp->timer_persist, tp->timer_keep,
					tp->timer_2msl, tp->timer_delack};
		struct callout *c = t[which];
		if (!callout_pending(c) || c->c_time - ticks > limit)
			return false;
		advance(c->c_time - ticks);
		return true;
	}
	void connect()
	{
		open_a();
		accept_b();
		pump();
		ASSERT_EQ(a.tp->state, TCPS_ESTABLISHED);
		ASSERT_EQ(b.tp->state, TCPS_ESTABLISHED);
	}
	static void send(End *e, const std::string &data)
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 0;
		m_append(m, (int)data.size(), data.data());
		SOCKBUF_LOCK(&e->so->so_snd);
		sbappendstream_locked(&e->so->so_snd, m);
		SOCKBUF_UNLOCK(&e->so->so_snd);
		out(e);
	}
	// What the reader takes from a receive buffer; taking it opens the
	// window again as a read would.
	static std::string take(End *e)
	{
		struct sockbuf *sb = &e->so->so_rcv;
		SOCKBUF_LOCK(sb);
		std::string s(sb->sb_bytes, '\0');
		if (sb->sb_bytes != 0)
			m_copydata(sb->sb_chain, 0, (int)sb->sb_bytes, s.data());
		sbdrop_locked(sb, (int)sb->sb_bytes);
		SOCKBUF_UNLOCK(sb);
		if (e->inp->inp_ppcb != nullptr && !(e->inp->inp_vflag & INP_DROPPED))
			out(e);
		return s;
	}
	// The user's close of the sending side, as the user requests make it.
	static void shut(End *e)
	{
		INP_WLOCK(e->inp);
		socantsendmore(e->so);
		struct tcpcb *tp = e->tp;
		if (tp->state == TCPS_ESTABLISHED)
			tp->state = TCPS_FIN_WAIT_1;
		else if (tp->state == TCPS_CLOSE_WAIT)
			tp->state = TCPS_LAST_ACK;
		tcp_output(tp);
		INP_WUNLOCK(e->inp);
	}
	// A crafted segment from B's address to A.
	struct mbuf *segment(End *to, End *from, uint32_t seq, uint32_t ack, uint8_t flags,
			     const std::string &data = "", const std::vector<uint8_t> &opts = {})
	{
		int olen = (int)opts.size();
		int len = 40 + olen + (int)data.size();
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		uint8_t *ip = mtod(m, uint8_t *);
		memset(ip, 0, (size_t)len);
		ip[0] = 0x45;
		be16enc(ip + 2, (uint16_t)len);
		ip[8] = 64;
		ip[9] = 6;
		memcpy(ip + 12, &from->addr, 4);
		memcpy(ip + 16, &to->addr, 4);
		uint8_t *th = ip + 20;
		be16enc(th, from->port);
		be16enc(th + 2, to->port);
		be32enc(th + 4, seq);
		be32enc(th + 8, ack);
		th[12] = (uint8_t)(((20 + olen) / 4) << 4);
		th[13] = flags;
		be16enc(th + 14, 65535);
		memcpy(th + 20, opts.data(), (size_t)olen);
		memcpy(th + 20 + olen, data.data(), data.size());
		m->m_len = m->m_pkthdr.len = len;
		u_short s = in_checksum(m, len - 20, 20, tcp_pseudo_sum(from->addr, to->addr,
								       (uint16_t)(len - 20)));
		memcpy(th + 16, &s, 2);
		return m;
	}
};

TEST_F(TcpConn, HandshakeDataAndCloseThroughEveryState)
{
	open_a();
	EXPECT_EQ(a.tp->state, TCPS_SYN_SENT);
	ASSERT_EQ(wire.size(), 1u);
	Seg syn = parse(wire.front());
	EXPECT_EQ(syn.seq, 1000u);
	// MSS, window scale and timestamps: 4 + 4 + 12.
	EXPECT_EQ(syn.optlen, 20);
	accept_b();
	Seg synack = parse(wire.front());
	EXPECT_EQ(synack.flags, TH_SYN | TH_ACK);
	EXPECT_EQ(synack.ack, 1001u);
	pump();
	EXPECT_EQ(a.tp->state, TCPS_ESTABLISHED);
	EXPECT_EQ(b.tp->state, TCPS_ESTABLISHED);
	EXPECT_EQ(a.tp->snd_wind_shift, b.tp->req_rcv_shift);
	EXPECT_TRUE(a.so->so_state & SS_CONNECTED);
	// The ACK that took B out of SYN_RECEIVED had its window scaled.
	EXPECT_EQ(b.tp->snd_wind_shift, a.tp->req_rcv_shift);
	EXPECT_EQ(b.tp->snd_wnd, a.tp->rcv_adv - a.tp->rcv_nxt);
	EXPECT_GT(b.tp->snd_wnd, (uint32_t)TCP_MAXWIN);

	send(&a, "hello from a");
	send(&b, "and from b");
	pump();
	EXPECT_EQ(take(&b), "hello from a");
	EXPECT_EQ(take(&a), "and from b");

	shut(&a);
	EXPECT_EQ(a.tp->state, TCPS_FIN_WAIT_1);
	pump();
	EXPECT_EQ(a.tp->state, TCPS_FIN_WAIT_2);
	EXPECT_EQ(b.tp->state, TCPS_CLOSE_WAIT);
	EXPECT_TRUE(b.so->so_rcv.sb_state & SBS_CANTRCVMORE);
	shut(&b);
	EXPECT_EQ(b.tp->state, TCPS_LAST_ACK);
	pump();
	// B's last ACK closes it; A leaves FIN_WAIT_2 for a TIME_WAIT record.
	EXPECT_TRUE(b.inp->inp_vflag & INP_DROPPED);
	EXPECT_TRUE(a.inp->inp_vflag & INP_TIMEWAIT);
	EXPECT_FALSE(a.inp->inp_vflag & INP_DROPPED);
}

TEST_F(TcpConn, SimultaneousCloseGoesThroughClosing)
{
	connect();
	shut(&a);
	shut(&b);
	EXPECT_EQ(a.tp->state, TCPS_FIN_WAIT_1);
	// Both FINs cross before either is acknowledged.
	std::deque<struct mbuf *> held;
	held.swap(wire);
	for (struct mbuf *m : held)
		tcp_input(m, 20);
	EXPECT_EQ(a.tp->state, TCPS_CLOSING);
	EXPECT_EQ(b.tp->state, TCPS_CLOSING);
	pump();
	EXPECT_TRUE(a.inp->inp_vflag & INP_TIMEWAIT);
	EXPECT_TRUE(b.inp->inp_vflag & INP_TIMEWAIT);
}

// A's FIN is lost while B keeps sending: every acknowledgement A sends in
// FIN_WAIT_1 carries the FIN again, each at the FIN's own sequence number,
// and the FIN still takes one number of the sequence space.
TEST_F(TcpConn, ResentFinKeepsItsSequenceNumber)
{
	connect();
	b.tp->flags |= TF_NODELAY;  // B's data goes while A's acknowledgements are lost
	uint32_t fin = a.tp->snd_nxt;
	shut(&a);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).flags & TH_FIN, TH_FIN);
	flush();
	for (const char *d : {"one", "two", "three"}) {
		send(&b, d);
		pump([&](const Seg &s, int) {
			if (s.src == HOST_A) {
				EXPECT_EQ(s.flags & TH_FIN, TH_FIN);
				EXPECT_EQ(s.seq, fin) << "after " << d;
				return false;
			}
			return true;
		});
		EXPECT_EQ(a.tp->snd_nxt, fin + 1);
		EXPECT_EQ(a.tp->snd_high, fin + 1);
	}
	EXPECT_EQ(take(&a), "onetwothree");
	// The timer's resend is taken: B acknowledges exactly the FIN.
	flush();
	ASSERT_TRUE(run_timer(a.tp, TT_REXMT, 100 * hz));
	pump();
	EXPECT_EQ(a.tp->state, TCPS_FIN_WAIT_2);
	EXPECT_EQ(b.tp->state, TCPS_CLOSE_WAIT);
	EXPECT_EQ(b.tp->rcv_nxt, fin + 1);
}

// The peer's FIN acknowledges nothing new and repeats the window while our
// FIN is outstanding: it looks like a duplicate acknowledgement, yet it is
// the peer's close and must be taken, not dropped as limited transmit's.
TEST_F(TcpConn, FinThatLooksLikeADuplicateAckIsTaken)
{
	connect();
	shut(&a);
	flush();  // A's FIN is lost: its retransmit timer runs
	ASSERT_TRUE(tcp_timer_active(a.tp, TT_REXMT));
	uint32_t una = a.tp->snd_una;
	// The window B's segment repeats.
	a.tp->snd_wnd = (uint32_t)65535 << a.tp->snd_wind_shift;
	tcp_input(segment(&a, &b, a.tp->rcv_nxt, una, TH_ACK | TH_FIN), 20);
	EXPECT_EQ(a.tp->state, TCPS_CLOSING);
	ASSERT_FALSE(wire.empty());
	Seg s = parse(wire.back());
	EXPECT_EQ(s.ack, b.tp->snd_nxt + 1);
	flush();
}

TEST_F(TcpConn, BulkDataKeepsOrderThroughLossReorderAndDuplicates)
{
	connect();
	std::string data;
	for (int i = 0; i < 60000; i++)
		data.push_back((char)('a' + i % 26));
	std::string got;
	size_t sent = 0;
	int round = 0;
	while (got.size() < data.size() && round++ < 2000) {
		size_t room = a.so->so_snd.sb_hiwat - a.so->so_snd.sb_bytes;
		if (sent < data.size() && room > 0) {
			size_t n = std::min(room, data.size() - sent);
			send(&a, data.substr(sent, n));
			sent += n;
		}
		// Every fifth data segment is held back one place; every seventh
		// arrives twice.
		std::deque<struct mbuf *> batch;
		batch.swap(wire);
		for (size_t i = 0; i < batch.size(); i++) {
			Seg s = parse(batch[i]);
			if (s.len > 0 && s.seq % 5 == 0 && i + 1 < batch.size())
				std::swap(batch[i], batch[i + 1]);
			if (s.len > 0 && s.seq % 7 == 0)
				wire.push_back(m_copypacket(batch[i], M_WAITOK));
			wire.push_back(batch[i]);
		}
		pump();
		got += take(&b);
	}
	EXPECT_EQ(got.size(), data.size());
	EXPECT_TRUE(got == data);
	EXPECT_EQ(a.tp->snd_una, a.tp->snd_high);
}

TEST_F(TcpConn, FastRetransmitAfterThreeDuplicates)
{
	tcp_do_newreno = 1;
	tcp_delack_enabled = 0;
	connect();
	a.tp->cwnd = 20 * a.tp->max_seg;
	uint32_t before = tcpstat.snd_rexmit_pack;
	send(&a, std::string(10 * a.tp->max_seg, 'x'));
	ASSERT_GE(wire.size(), 10u);
	uint32_t lost = parse(wire[1]).seq;
	bool dropped = false;
	pump([&](const Seg &s, int) {
		if (!dropped && s.len > 0 && s.seq == lost) {
			dropped = true;
			return false;
		}
		return true;
	});
	EXPECT_TRUE(dropped);
	EXPECT_GE(tcpstat.snd_rexmit_pack, before + 1);
	EXPECT_EQ(take(&b).size(), 10 * a.tp->max_seg);
	EXPECT_FALSE(a.tp->flags & TF_FASTRECOVERY);
	EXPECT_EQ(a.tp->snd_una, a.tp->snd_high);
}

// Limited transmit: each of the first two duplicate ACKs lets one new
// segment out with cwnd left as it was; the third resends the lost one and
// starts recovery, which the full acknowledgement ends (with NewReno; plain
// Reno keeps no end of recovery).
TEST_F(TcpConn, LimitedTransmitThenFastRetransmit)
{
	tcp_delack_enabled = 0;
	for (int newreno : {0, 1}) {
		SCOPED_TRACE(newreno);
		tcp_do_newreno = newreno;
		connect();
		// A byte first, left unread: B's scaled window replaces its
		// SYN's, and the duplicates below carry the window A knows.
		send(&a, "p");
		pump();
		const uint32_t seg = a.tp->max_seg;
		a.tp->cwnd = 4 * seg;
		send(&a, std::string(10 * seg, 'l'));
		ASSERT_EQ(wire.size(), 4u);
		const uint32_t lost = parse(wire.front()).seq;
		const int full = parse(wire.front()).len;   // timestamps take their room
		m_freem(wire.front());
		wire.pop_front();
		std::deque<struct mbuf *> held;
		held.swap(wire);
		uint32_t next_new = parse(held.back()).seq + (uint32_t)full;
		for (int dup = 1; dup <= 3; dup++) {
			SCOPED_TRACE(dup);
			struct mbuf *m = held.front();
			held.pop_front();
			tcp_input(m, 20);   // out of order at B: a duplicate ACK
			ASSERT_EQ(wire.size(), 1u);
			EXPECT_EQ(parse(wire.front()).ack, lost);
			m = wire.front();
			wire.pop_front();
			tcp_input(m, 20);
			EXPECT_EQ(a.tp->dup_acks, dup);
			ASSERT_FALSE(wire.empty());
			Seg out = parse(wire.front());
			if (dup < 3) {
				EXPECT_EQ(wire.size(), 1u);
				EXPECT_EQ(out.seq, next_new);   // new data
				EXPECT_EQ(out.len, full);
				EXPECT_EQ(a.tp->cwnd, 4 * seg);
				EXPECT_FALSE(a.tp->flags & TF_FASTRECOVERY);
				next_new += (uint32_t)full;
			} else {
				EXPECT_EQ(out.seq, lost);   // the resend
				EXPECT_TRUE(a.tp->flags & TF_FASTRECOVERY);
				EXPECT_EQ(a.tp->ssthresh, 2 * seg);
				EXPECT_EQ(a.tp->recover, next_new);
			}
			while (!wire.empty()) {
				held.push_back(wire.front());
				wire.pop_front();
			}
		}
		for (struct mbuf *m : held)
			wire.push_back(m);
		pump();
		EXPECT_EQ(take(&b), "p" + std::string(10 * seg, 'l'));
		EXPECT_EQ(a.tp->snd_una, a.tp->snd_high);
		if (newreno) {
			EXPECT_FALSE(a.tp->flags & TF_FASTRECOVERY);
		}
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

// Linux grows its window in the very duplicates that report a loss early
// in a connection: with SACK those still count, so the loss is resent at
// once instead of waiting for the retransmit timer (pump runs none).
TEST_F(TcpConn, SackDuplicatesWithAGrowingWindowStartRecovery)
{
	tcp_do_sack = 1;
	tcp_delack_enabled = 0;
	connect();
	for (End *e : {&a, &b}) {
		e->tp->sack_on = 1;
		e->tp->flags |= TF_SACK_PERMIT;
	}
	a.tp->cwnd = 20 * a.tp->max_seg;
	uint32_t recoveries = tcpstat.sack_recovery, rexmits = tcpstat.snd_rexmit_pack;
	send(&a, std::string(10 * a.tp->max_seg, 'g'));
	ASSERT_GE(wire.size(), 10u);
	uint32_t lost = parse(wire[1]).seq;
	bool dropped = false;
	pump([&](const Seg &s, int) {
		if (!dropped && s.len > 0 && s.seq == lost) {
			dropped = true;
			return false;
		}
		if (s.src == HOST_A)
			b.so->so_rcv.sb_hiwat += 8192; // B's answer to it shows a larger window
		return true;
	});
	EXPECT_TRUE(dropped);
	EXPECT_EQ(tcpstat.sack_recovery, recoveries + 1);
	EXPECT_GE(tcpstat.snd_rexmit_pack, rexmits + 1); // the scoreboard's resend counts
	EXPECT_EQ(take(&b).size(), 10 * a.tp->max_seg);
	EXPECT_EQ(a.tp->snd_una, a.tp->snd_high);
}

// A resend lost again is found from the SACK blocks of the data sent after
// it and resent in the same recovery (pump runs no retransmit timer).
TEST_F(TcpConn, ResendLostAgainIsResentWithoutTheTimer)
{
	tcp_do_sack = 1;
	tcp_delack_enabled = 0;
	connect();
	for (End *e : {&a, &b}) {
		e->tp->sack_on = 1;
		e->tp->flags |= TF_SACK_PERMIT;
	}
	a.tp->cwnd = 8 * a.tp->max_seg;
	a.tp->ssthresh = 8 * a.tp->max_seg;
	uint32_t recoveries = tcpstat.sack_recovery, lost_again = tcp_sack_lost_rexmits;
	const size_t total = 40 * a.tp->max_seg;
	send(&a, std::string(total, 'r'));
	ASSERT_GE(wire.size(), 3u);
	uint32_t lost = parse(wire[1]).seq;
	int dropped = 0;
	pump([&](const Seg &s, int) {
		if (dropped < 2 && s.len > 0 && s.seq == lost) {
			dropped++; // the segment and its first resend
			return false;
		}
		return true;
	});
	EXPECT_EQ(dropped, 2);
	EXPECT_EQ(tcpstat.sack_recovery, recoveries + 1);
	EXPECT_EQ(tcp_sack_lost_rexmits, lost_again + 1);
	EXPECT_EQ(take(&b).size(), total);
	EXPECT_EQ(a.tp->snd_una, a.tp->snd_high);
}

// Two segments lost side by side make one hole longer than a segment:
// each resend from it counts at most one segment's worth of bytes, and
// every byte of it is counted once it has all been resent.
TEST_F(TcpConn, SackResendBytesCountAtMostASegmentEach)
{
	tcp_do_sack = 1;
	tcp_delack_enabled = 0;
	connect();
	for (End *e : {&a, &b}) {
		e->tp->sack_on = 1;
		e->tp->flags |= TF_SACK_PERMIT;
	}
	a.tp->cwnd = 20 * a.tp->max_seg;
	const uint32_t mss = a.tp->max_seg;
	uint32_t rexmits = tcpstat.sack_rexmits, bytes = tcpstat.sack_rexmit_bytes;
	send(&a, std::string(10 * mss, 'h'));
	ASSERT_GE(wire.size(), 10u);
	const uint32_t lost1 = parse(wire[1]).seq, lost2 = parse(wire[2]).seq;
	const uint32_t hole = parse(wire[3]).seq - lost1;
	ASSERT_GT(hole, mss);
	bool gone1 = false, gone2 = false;
	uint32_t resent = 0, rexmit_bytes = tcpstat.snd_rexmit_byte;
	pump([&](const Seg &s, int) {
		if (s.src == HOST_A && s.len > 0 && s.seq >= lost1 && s.seq < lost1 + hole &&
		    gone1 && gone2)
			resent += (uint32_t)s.len;
		if (!gone1 && s.len > 0 && s.seq == lost1)
			return !(gone1 = true);
		if (!gone2 && s.len > 0 && s.seq == lost2)
			return !(gone2 = true);
		return true;
	});
	ASSERT_TRUE(gone1 && gone2);
	EXPECT_EQ(take(&b).size(), 10 * mss);
	const uint32_t n = tcpstat.sack_rexmits - rexmits, counted = tcpstat.sack_rexmit_bytes - bytes;
	EXPECT_GE(n, 2u);
	EXPECT_LE(counted, n * mss);
	EXPECT_GE(counted, hole);
	EXPECT_EQ(resent, hole);
	EXPECT_EQ(tcpstat.snd_rexmit_byte - rexmit_bytes, resent);
}

// A loss whose first report comes on an advancing acknowledgement gets
// only two duplicates when nothing more is sent: three segments SACKed
// above it start the recovery. The recovery ends with everything
// acknowledged, and the window after it is two segments, not one (a lone
// segment waits out the peer's delayed acknowledgement).
TEST_F(TcpConn, ThreeSegmentsSackedAboveALossStartRecoveryOnTwoDuplicates)
{
	tcp_do_sack = 1;
	tcp_delack_enabled = 0;
	connect();
	for (End *e : {&a, &b}) {
		e->tp->sack_on = 1;
		e->tp->flags |= TF_SACK_PERMIT;
	}
	a.tp->cwnd = 10 * a.tp->max_seg;
	uint32_t recoveries = tcpstat.sack_recovery, dups = tcpstat.rcv_dup_ack;
	// Five full segments (a data segment carries timestamps).
	const size_t total = 5 * (a.tp->max_seg_opts - 12);
	send(&a, std::string(total, 'd'));
	std::vector<uint32_t> seqs;
	for (struct mbuf *m : wire)
		if (parse(m).len > 0)
			seqs.push_back(parse(m).seq);
	ASSERT_EQ(seqs.size(), 5u);
	uint32_t lost = seqs[1];
	bool data_dropped = false, ack_dropped = false;
	pump([&](const Seg &s, int) {
		if (!data_dropped && s.len > 0 && s.seq == lost)
			return !(data_dropped = true);
		if (!ack_dropped && s.src == HOST_B && s.ack == lost)
			return !(ack_dropped = true); // the next one advances with a block
		return true;
	});
	EXPECT_TRUE(data_dropped && ack_dropped);
	EXPECT_EQ(tcpstat.rcv_dup_ack, dups + 2);
	EXPECT_EQ(tcpstat.sack_recovery, recoveries + 1);
	EXPECT_EQ(take(&b).size(), total);
	EXPECT_EQ(a.tp->snd_una, a.tp->snd_high);
	EXPECT_FALSE(a.tp->flags & TF_FASTRECOVERY);
	EXPECT_EQ(a.tp->cwnd, 2 * a.tp->max_seg);
}

// Segments the full reassembly queue drops are left out of the SACK
// blocks: reported, they were never resent (the sender counts them as
// held) and the connection stalled until the peer's time-out.
TEST_F(TcpConn, SackBlocksNameOnlyWhatTheReassemblyQueueKept)
{
	tcp_do_sack = 1;
	tcp_delack_enabled = 0;
	kfix::sysctl_tree();
	auto maxqlen = [](int v) {
		int old = 0;
		size_t len = sizeof old;
		EXPECT_EQ(kernel_sysctlbyname(&kfix::thread(), "net.inet.tcp.reass.maxqlen", &old, &len,
					      &v, sizeof v, nullptr, 0),
			  0);
		return old;
	};
	int saved = maxqlen(2);
	connect();
	for (End *e : {&a, &b}) {
		e->tp->sack_on = 1;
		e->tp->flags |= TF_SACK_PERMIT;
	}
	a.tp->cwnd = 20 * a.tp->max_seg;
	uint32_t drops = tcpstat.rcv_mem_drop;
	send(&a, std::string(6 * a.tp->max_seg, 'q'));
	ASSERT_GE(wire.size(), 6u);
	std::deque<struct mbuf *> held;
	held.swap(wire);
	std::vector<uint32_t> seqs;
	for (struct mbuf *m : held)
		seqs.push_back(parse(m).seq);
	// B gets segments 1 to 5 only, in order: two are queued, three dropped.
	m_freem(held.front());
	held.pop_front();
	for (struct mbuf *m : held)
		tcp_input(m, 20);
	EXPECT_GE(tcpstat.rcv_mem_drop, drops + 3);
	ASSERT_EQ(b.tp->reass_count, 2);
	ASSERT_EQ(b.tp->rcv_sack_count, 1);
	EXPECT_EQ(b.tp->rcv_sack_blocks[0].start, seqs[1]);
	EXPECT_EQ(b.tp->rcv_sack_blocks[0].end, seqs[3]);
	maxqlen(saved);
	flush();
}

TEST_F(TcpConn, ResetRows)
{
	struct {
		const char *what;
		int state_b;
		int challenge;
		int offset;  // from B's last_ack_sent, or its rcv_nxt after data
		bool closes;
		bool acked;
		const char *data;  // taken by B just before, its ACK still delayed
	} rows[] = {
	    {"exact in ESTABLISHED", TCPS_ESTABLISHED, 0, 0, true, false, ""},
	    {"inexact in ESTABLISHED ignored", TCPS_ESTABLISHED, 0, 10, false, false, ""},
	    {"inexact with challenge ACK", TCPS_ESTABLISHED, 1, 10, false, true, ""},
	    {"inexact in CLOSE_WAIT", TCPS_CLOSE_WAIT, 0, 10, true, false, ""},
	    {"outside the window", TCPS_ESTABLISHED, 0, 100000, false, false, ""},
	    // A peer that writes and aborts: its reset follows the data at
	    // once and sits exactly at rcv_nxt, ahead of last_ack_sent.
	    {"at rcv_nxt with the ACK delayed", TCPS_ESTABLISHED, 0, 0, true, false, "abc"},
	    {"at rcv_nxt with challenge ACKs on", TCPS_ESTABLISHED, 1, 0, true, false, "abc"},
	    {"inside, after data, ignored", TCPS_ESTABLISHED, 0, 10, false, false, "abc"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		connect();
		tcp_rst_syn_ack = r.challenge;
		b.tp->state = r.state_b;
		uint32_t bad = tcpstat.bad_rst;
		uint32_t seq = b.tp->last_ack_sent + (uint32_t)r.offset;
		if (*r.data != 0) {
			send(&a, r.data);
			ASSERT_EQ(wire.size(), 1u);
			struct mbuf *m = wire.front();
			wire.pop_front();
			tcp_input(m, 20);
			ASSERT_TRUE(wire.empty());
			ASSERT_NE(b.tp->last_ack_sent, b.tp->rcv_nxt);
			seq = b.tp->rcv_nxt + (uint32_t)r.offset;
		}
		tcp_input(segment(&b, &a, seq, 0, TH_RST), 20);
		EXPECT_EQ((b.inp->inp_vflag & INP_DROPPED) != 0, r.closes);
		if (r.closes) {
			EXPECT_EQ(b.so->so_error, ECONNRESET);
		}
		if (r.state_b == TCPS_ESTABLISHED && r.offset == 10 && !r.challenge) {
			EXPECT_EQ(tcpstat.bad_rst, bad + 1);
		}
		ASSERT_EQ(wire.size(), r.acked ? 1u : 0u);
		if (r.acked) {
			Seg s = parse(wire.front());
			EXPECT_EQ(s.flags, TH_ACK);
			EXPECT_EQ(s.ack, b.tp->rcv_nxt);
			EXPECT_EQ(s.seq, b.tp->snd_nxt);
		}
		flush();
		tcp_rst_syn_ack = 0;
		release(&a);
		release(&b);
		ends.clear();
	}
}

// The sent-segment counters against the segments seen on the wire: every
// segment counts once in the total, data ones with their bytes, empty ones
// as an acknowledgement, a control segment or a window update; a reset
// for a segment without a connection counts as a reset and a control one.
TEST_F(TcpConn, SentSegmentsAreCountedByKind)
{
	connect();
	flush();
	const struct tcpstat before = tcpstat;
	int total = 0, data = 0, empty = 0, fins = 0;
	uint32_t bytes = 0;
	auto see = [&](const Seg &s, int) {
		total++;
		if (s.len > 0) {
			data++;
			bytes += (uint32_t)s.len;
		} else {
			empty++;
			fins += (s.flags & TH_FIN) != 0;
		}
		EXPECT_FALSE(s.flags & TH_RST);
		return true;
	};
	send(&a, std::string(3 * a.tp->max_seg, 'x'));
	send(&b, "reply");
	pump(see);
	EXPECT_EQ(take(&b).size(), 3 * a.tp->max_seg);
	EXPECT_EQ(take(&a), "reply");
	pump(see);
	shut(&a);
	pump(see);
	shut(&b);
	pump(see);
	ASSERT_TRUE(a.inp->inp_vflag & INP_TIMEWAIT);
	const struct tcpstat &now = tcpstat;
	EXPECT_EQ(now.snd_total - before.snd_total, (uint32_t)total);
	EXPECT_EQ(now.snd_pack - before.snd_pack, (uint32_t)data);
	EXPECT_EQ(now.snd_byte - before.snd_byte, bytes);
	EXPECT_EQ(now.snd_rexmit_pack, before.snd_rexmit_pack);
	EXPECT_EQ((now.snd_acks - before.snd_acks) + (now.snd_ctrl - before.snd_ctrl) +
		      (now.snd_winup - before.snd_winup),
		  (uint32_t)empty);
	EXPECT_GE(now.snd_acks - before.snd_acks, 1u);
	// Here each FIN goes out alone, as a control segment.
	EXPECT_EQ(now.snd_ctrl - before.snd_ctrl, (uint32_t)fins);
	EXPECT_EQ(now.snd_resets, before.snd_resets);

	End x{}, y{};
	x.addr = HOST_A;
	x.port = 3335;
	y.addr = HOST_B;
	y.port = 4445;
	const uint32_t ctrl = tcpstat.snd_ctrl, resets = tcpstat.snd_resets;
	tcp_input(segment(&y, &x, 7000, 9999, TH_ACK), 20);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).flags, TH_RST);
	EXPECT_EQ(tcpstat.snd_resets - resets, 1u);
	EXPECT_EQ(tcpstat.snd_ctrl - ctrl, 1u);
	flush();
}

// Data for a socket the user has closed resets the connection and closes
// it; when the segment came to a link-level group no reset may go out, yet
// the connection still closes.
TEST_F(TcpConn, DataAfterCloseClosesWithOrWithoutTheReset)
{
	constexpr int LINK_GROUP = 0x100;  // the link layer's broadcast/multicast mark
	for (bool group : {false, true}) {
		SCOPED_TRACE(group ? "link-level group" : "unicast");
		connect();
		b.tp->state = TCPS_FIN_WAIT_1;
		b.so->so_state |= SS_NO_FILE_REF;
		uint32_t after = tcpstat.rcv_after_close, bcast = tcpstat.rcv_bcast_drop;
		struct mbuf *m = segment(&b, &a, b.tp->rcv_nxt, b.tp->snd_nxt, TH_ACK, "late");
		if (group)
			m->m_flags |= LINK_GROUP;
		tcp_input(m, 20);
		EXPECT_EQ(tcpstat.rcv_after_close, after + 1);
		EXPECT_TRUE(b.inp->inp_vflag & INP_DROPPED);
		if (group) {
			EXPECT_TRUE(wire.empty());
			EXPECT_EQ(tcpstat.rcv_bcast_drop, bcast + 1);
		} else {
			ASSERT_EQ(wire.size(), 1u);
			EXPECT_EQ(parse(wire.front()).flags & TH_RST, TH_RST);
			EXPECT_EQ(tcpstat.rcv_bcast_drop, bcast);
		}
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

TEST_F(TcpConn, SynInTheWindowDropsOrChallenges)
{
	connect();
	tcp_input(segment(&b, &a, b.tp->rcv_nxt + 5, 0, TH_SYN), 20);
	EXPECT_TRUE(b.inp->inp_vflag & INP_DROPPED);
	EXPECT_EQ(b.so->so_error, ECONNRESET);
	flush();
	release(&a);
	release(&b);
	ends.clear();
	connect();
	tcp_rst_syn_ack = 1;
	uint32_t n = tcpstat.syn_challenge_ack;
	tcp_input(segment(&b, &a, b.tp->rcv_nxt + 5, 0, TH_SYN), 20);
	EXPECT_FALSE(b.inp->inp_vflag & INP_DROPPED);
	EXPECT_EQ(tcpstat.syn_challenge_ack, n + 1);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).flags, TH_ACK);
}

TEST_F(TcpConn, PawsDropsOldTimestampsUnlessTheRecentOneIsStale)
{
	connect();
	int saved_ticks = ticks;
	ticks = 100000;
	b.tp->ts_recent = 5000;
	b.tp->ts_recent_age = ticks;
	std::vector<uint8_t> old = {1, 1, 8, 10, 0, 0, 0x0f, 0xa0, 0, 0, 0, 0};  // tsval 4000
	uint32_t drops = tcpstat.paws_drop;
	uint32_t rcv = b.tp->rcv_nxt;
	tcp_input(segment(&b, &a, rcv, a.tp->rcv_nxt, TH_ACK, "old", old), 20);
	EXPECT_EQ(tcpstat.paws_drop, drops + 1);
	EXPECT_EQ(b.tp->rcv_nxt, rcv);
	// Dropped data is acknowledged.
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).ack, rcv);
	flush();
	// 24 days and more later the recent timestamp is forgotten.
	b.tp->ts_recent_age = ticks - 24 * 86400 * hz - 1;
	tcp_input(segment(&b, &a, rcv, a.tp->rcv_nxt, TH_ACK, "old", old), 20);
	EXPECT_EQ(tcpstat.paws_drop, drops + 1);
	EXPECT_EQ(b.tp->rcv_nxt, rcv + 3);
	ticks = saved_ticks;
}

TEST_F(TcpConn, ResetsForSegmentsWithoutAConnection)
{
	End x{}, y{};
	x.addr = HOST_A;
	x.port = 3333;
	y.addr = HOST_B;
	y.port = 4444;
	tcp_input(segment(&y, &x, 7000, 0, TH_SYN, "0123456789"), 20);
	ASSERT_EQ(wire.size(), 1u);
	Seg s = parse(wire.front());
	EXPECT_EQ(s.flags, TH_RST | TH_ACK);
	EXPECT_EQ(s.seq, 0u);
	EXPECT_EQ(s.ack, 7011u);
	EXPECT_EQ(s.src, HOST_B);
	EXPECT_EQ(s.dport, 3333);
	flush();
	tcp_input(segment(&y, &x, 7000, 9999, TH_ACK), 20);
	ASSERT_EQ(wire.size(), 1u);
	s = parse(wire.front());
	EXPECT_EQ(s.flags, TH_RST);
	EXPECT_EQ(s.seq, 9999u);
	flush();
	tcp_input(segment(&y, &x, 7000, 9999, TH_RST | TH_ACK), 20);
	EXPECT_TRUE(wire.empty());
	int saved = tcp_blackhole;
	tcp_blackhole = 1;
	tcp_input(segment(&y, &x, 7000, 0, TH_SYN), 20);
	EXPECT_TRUE(wire.empty());
	tcp_input(segment(&y, &x, 7000, 9999, TH_ACK), 20);
	EXPECT_EQ(wire.size(), 1u);
	tcp_blackhole = saved;
	// The firewall's answer to a SYN with ten bytes.
	flush();
	tcp_sendreset(segment(&y, &x, 8000, 0, TH_SYN, "0123456789"), 20);
	ASSERT_EQ(wire.size(), 1u);
	s = parse(wire.front());
	EXPECT_EQ(s.flags, TH_RST | TH_ACK);
	EXPECT_EQ(s.ack, 8011u);
}

// A segment to a closed port: logged by log_in_vain (1: SYNs only, 2:
// every segment), then reset or dropped as blackhole says (0 resets all,
// 1 drops SYNs only, any other value drops all).
TEST_F(TcpConn, ClosedPortLoggingAndBlackholeRows)
{
	End x{}, y{};
	x.addr = HOST_A;
	x.port = 3333;
	y.addr = HOST_B;
	y.port = 4445;
	const int saved_vain = tcp_log_in_vain, saved_hole = tcp_blackhole;
	const int saved_level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	struct {
		int vain, hole;
		uint8_t flags;
		bool logged, answered;
	} rows[] = {
	    {0, 0, TH_SYN, false, true}, {1, 0, TH_SYN, true, true},  {1, 0, TH_ACK, false, true},
	    {2, 0, TH_ACK, true, true},  {2, 0, TH_SYN, true, true},  {3, 0, TH_SYN, false, true},
	    {0, 1, TH_SYN, false, false}, {0, 1, TH_ACK, false, true}, {0, 1, TH_FIN | TH_ACK, false, true},
	    {0, 2, TH_SYN, false, false}, {0, 2, TH_ACK, false, false}, {1, 2, TH_SYN, true, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "vain " << r.vain << " hole " << r.hole << " flags "
						<< int(r.flags));
		tcp_log_in_vain = r.vain;
		tcp_blackhole = r.hole;
		fake::console.clear();
		flush();
		tcp_input(segment(&y, &x, 7000, (r.flags & TH_ACK) ? 9999 : 0, r.flags), 20);
		const bool logged = fake::console.find("Connection attempt to TCP") != std::string::npos;
		EXPECT_EQ(logged, r.logged) << fake::console;
		if (r.logged) {
			char want[96];
			snprintf(want, sizeof want,
				 "Connection attempt to TCP 10.0.0.2:4445 from 10.0.0.1:3333 flags:0x%02x\n",
				 r.flags);
			EXPECT_NE(fake::console.find(want), std::string::npos) << fake::console;
		}
		EXPECT_EQ(wire.size(), r.answered ? 1u : 0u);
		if (r.answered && !wire.empty())
			EXPECT_TRUE(parse(wire.front()).flags & TH_RST);
	}
	flush();
	tcp_log_in_vain = saved_vain;
	tcp_blackhole = saved_hole;
	configured_log_level = saved_level;
}

// A SYN to a closed port is answered by a reset built from it, however it
// came: with IP options (gone from the answer), with its headers split
// across buffers, or with TCP options in the second buffer.
TEST_F(TcpConn, ResetsOfOddlyShapedSegments)
{
	End x{}, y{};
	x.addr = HOST_A;
	x.port = 3333;
	y.addr = HOST_B;
	y.port = 4446;
	const std::vector<uint8_t> mss = {2, 4, 0x05, 0xb4};
	struct {
		const char *what;
		int ipopts;  // bytes of NOP options
		int split;   // bytes in the first buffer, 0: one buffer
		bool tcpopts;
	} rows[] = {{"IP options", 4, 0, false},	 {"IP options, 8 bytes", 8, 0, false},
		    {"split in the TCP header", 0, 24, false}, {"options and split", 4, 30, false},
		    {"TCP options in the second buffer", 0, 40, true}, {"plain", 0, 0, true}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		flush();
		struct mbuf *plain = segment(&y, &x, 7000, 0, TH_SYN, "", r.tcpopts ? mss : std::vector<uint8_t>{});
		const int len = plain->m_pkthdr.len;
		uint8_t pkt[128], full[160];
		m_copydata(plain, 0, len, (caddr_t)pkt);
		m_freem(plain);
		memcpy(full, pkt, 20);
		memset(full + 20, 1, (size_t)r.ipopts);   // NOPs
		memcpy(full + 20 + r.ipopts, pkt + 20, (size_t)(len - 20));
		const int total = len + r.ipopts;
		full[0] = (uint8_t)(0x40 | ((20 + r.ipopts) / 4));
		be16enc(full + 2, (uint16_t)total);
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		const int first = r.split != 0 ? r.split : total;
		memcpy(mtod(m, uint8_t *), full, (size_t)first);
		m->m_len = first;
		m->m_pkthdr.len = total;
		if (first < total) {
			struct mbuf *n = m_get(M_WAITOK, MT_DATA);
			memcpy(mtod(n, uint8_t *), full + first, (size_t)(total - first));
			n->m_len = total - first;
			m->m_next = n;
		}
		tcp_input(m, 20 + r.ipopts);
		ASSERT_EQ(wire.size(), 1u);
		struct mbuf *w = wire.front();
		uint8_t ip[40];
		ASSERT_EQ(w->m_pkthdr.len, 40);
		m_copydata(w, 0, 40, (caddr_t)ip);
		EXPECT_EQ(ip[0], 0x45);
		EXPECT_EQ(be16dec(ip + 2), 40);
		Seg sg = parse(w);
		EXPECT_EQ(sg.flags, TH_RST | TH_ACK);
		EXPECT_EQ(sg.src, HOST_B);
		EXPECT_EQ(sg.dst, HOST_A);
		EXPECT_EQ(sg.sport, 4446);
		EXPECT_EQ(sg.dport, 3333);
		EXPECT_EQ(sg.ack, 7001u);
	}
	flush();
}

// The digest a signed response must carry, computed here from the frame:
// pseudo header, the option-less header with a zero checksum, the key.
std::string expected_digest(struct mbuf *m, const char *key)
{
	uint8_t b[60];
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)b);
	int tlen = m->m_pkthdr.len - 20;
	uint8_t ph[12] = {};
	memcpy(ph, b + 12, 8);
	ph[9] = 6;
	be16enc(ph + 10, (uint16_t)tlen);
	uint8_t hdr[20];
	memcpy(hdr, b + 20, 20);
	hdr[16] = hdr[17] = 0;
	MD5_CTX ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, ph, 12);
	MD5Update(&ctx, hdr, 20);
	MD5Update(&ctx, key, (u_int)strlen(key));
	uint8_t d[16];
	MD5Final(d, &ctx);
	return std::string((const char *)d, 16);
}

// A response's signature block as it left, and whether its sum holds.
std::string sent_digest(struct mbuf *m, bool *sum_ok)
{
	uint8_t b[60];
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)b);
	uint32_t src, dst;
	memcpy(&src, b + 12, 4);
	memcpy(&dst, b + 16, 4);
	int tlen = m->m_pkthdr.len - 20;
	*sum_ok = in_checksum(m, tlen, 20, tcp_pseudo_sum(src, dst, (uint16_t)tlen)) == 0 &&
		  be16dec(b + 2) == m->m_pkthdr.len;
	if (tlen != 40 || memcmp(b + 40, "\x01\x01\x13\x12", 4) != 0)
		return "";
	return std::string((const char *)b + 44, 16);
}

// Responses outside the output path on a keyed address pair are signed
// (the peer drops unsigned ones): resets of segments without a connection
// and keepalive probes of a signed one; an unkeyed pair stays bare.
TEST_F(TcpConn, ResponsesOfAKeyedPairAreSigned)
{
	const char *key = "kestova-md5-key";
	ASSERT_EQ(tcp_setkey(0, HOST_B, HOST_A, key, 15), 0);
	ASSERT_EQ(tcp_setkey(0, HOST_A, HOST_B, key, 15), 0);
	End x{}, y{}, z{};
	x.addr = HOST_A;
	x.port = 3333;
	y.addr = HOST_B;
	y.port = 4444;
	z.addr = A(10, 0, 0, 9);
	z.port = 5555;
	bool ok;
	tcp_input(segment(&y, &x, 7000, 0, TH_SYN, "0123456789"), 20);
	tcp_input(segment(&y, &x, 7000, 9999, TH_ACK), 20);
	tcp_sendreset(segment(&y, &x, 8000, 0, TH_SYN), 20);
	ASSERT_EQ(wire.size(), 3u);
	for (struct mbuf *m : wire) {
		EXPECT_EQ(parse(m).optlen, 20);
		EXPECT_EQ(sent_digest(m, &ok), expected_digest(m, key));
		EXPECT_TRUE(ok);
	}
	flush();
	// A late segment of a closed connection on a listening port: the
	// listener's reset is signed too.
	End listener{};
	make(&listener, HOST_B, 4444, 0, 0);
	listener.so->so_options |= SO_ACCEPTCONN;
	listener.tp->state = TCPS_LISTEN;
	tcp_input(segment(&y, &x, 7010, 9999, TH_ACK), 20);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).flags, TH_RST);
	EXPECT_EQ(sent_digest(wire.front(), &ok), expected_digest(wire.front(), key));
	EXPECT_TRUE(ok);
	flush();
	release(&listener);
	std::erase(ends, &listener);
	tcp_input(segment(&y, &z, 7000, 0, TH_SYN), 20);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).optlen, 0);
	EXPECT_EQ(parse(wire.front()).flags, TH_RST | TH_ACK);
	flush();
	connect();
	flush();
	INP_WLOCK(a.inp);
	a.tp->auth_key = tcp_getkey(0, HOST_A, HOST_B);
	a.tp->flags |= TF_MD5_DIGEST;
	struct mbuf *t;
	uint8_t *tmpl = tcpip_maketemplate(a.inp, &t);
	ASSERT_NE(tmpl, nullptr);
	EXPECT_EQ(tcp_respond(a.tp, tmpl, (struct tcphdr *)(tmpl + 20), nullptr, a.tp->rcv_nxt,
			      a.tp->snd_una - 1, 0), 0);
	m_freem(t);
	INP_WUNLOCK(a.inp);
	ASSERT_EQ(wire.size(), 1u);
	Seg s = parse(wire.front());
	EXPECT_EQ(s.flags, TH_ACK);
	EXPECT_EQ(s.seq, a.tp->snd_una - 1);
	EXPECT_EQ(sent_digest(wire.front(), &ok), expected_digest(wire.front(), key));
	EXPECT_TRUE(ok);
	flush();
	tcp_setkey(0, HOST_B, HOST_A, nullptr, 0);
	tcp_setkey(0, HOST_A, HOST_B, nullptr, 0);
}

TEST_F(TcpConn, BadChecksumAndOffsetAreCounted)
{
	End x{}, y{};
	x.addr = HOST_A;
	x.port = 3333;
	y.addr = HOST_B;
	y.port = 4444;
	uint32_t sum = tcpstat.rcv_bad_sum, off = tcpstat.rcv_bad_off;
	struct mbuf *m = segment(&y, &x, 1, 0, TH_SYN);
	mtod(m, uint8_t *)[24] ^= 1;
	tcp_input(m, 20);
	EXPECT_EQ(tcpstat.rcv_bad_sum, sum + 1);
	m = segment(&y, &x, 1, 0, TH_SYN);
	uint8_t *th = mtod(m, uint8_t *) + 20;
	th[12] = 4 << 4;
	th[16] = th[17] = 0;
	u_short s = in_checksum(m, 20, 20, tcp_pseudo_sum(x.addr, y.addr, 20));
	memcpy(th + 16, &s, 2);
	tcp_input(m, 20);
	EXPECT_EQ(tcpstat.rcv_bad_off, off + 1);
	EXPECT_TRUE(wire.empty());
}

// A segment with IP options is checked with them in place, then taken
// without them: its data arrives intact and the connection answers.
TEST_F(TcpConn, IpOptionsAreCheckedThenRemoved)
{
	connect();
	struct mbuf *plain = segment(&b, &a, b.tp->rcv_nxt, a.tp->rcv_nxt, TH_ACK | TH_PUSH, "opts");
	const int len = plain->m_pkthdr.len;
	uint8_t pkt[128];
	m_copydata(plain, 0, len, (caddr_t)pkt);
	m_freem(plain);
	// 24-byte header: three NOPs and the end of the list.
	uint8_t withopt[132];
	memcpy(withopt, pkt, 20);
	const uint8_t opts[4] = {1, 1, 1, 0};
	memcpy(withopt + 20, opts, 4);
	memcpy(withopt + 24, pkt + 20, (size_t)(len - 20));
	withopt[0] = 0x46;
	be16enc(withopt + 2, (uint16_t)(len + 4));
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	memcpy(mtod(m, uint8_t *), withopt, (size_t)(len + 4));
	m->m_len = m->m_pkthdr.len = len + 4;
	tcp_input(m, 24);
	EXPECT_EQ(b.so->so_rcv.sb_bytes, 4u);
	EXPECT_EQ(take(&b), "opts");
	pump();
	EXPECT_EQ(a.tp->snd_una, a.tp->snd_nxt);
}

// The ICMP quote of a segment A sent: its header and first 8 TCP bytes.
struct Quote {
	uint8_t bytes[28];
	struct icmp_ctlarg ctl{};
	Quote(End *from, End *to, uint32_t seq)
	{
		memset(bytes, 0, sizeof bytes);
		bytes[0] = 0x45;
		bytes[9] = 6;
		memcpy(bytes + 12, &from->addr, 4);
		memcpy(bytes + 16, &to->addr, 4);
		be16enc(bytes + 20, from->port);
		be16enc(bytes + 22, to->port);
		be32enc(bytes + 24, seq);
		ctl.ic_ip = bytes;
	}
};

void ctl(int cmd, uint32_t addr, Quote &q)
{
	struct sockaddr_in sin{};
	sin.sin_len = sizeof sin;
	sin.sin_family = AF_INET;
	memcpy(sin.sin_addr, &addr, 4);
	tcp_ctlinput(cmd, (struct sockaddr *)&sin, &q.ctl);
}

TEST_F(TcpConn, PortUnreachableDropsOnlyAnOpeningConnection)
{
	open_a();
	Quote out_of_window(&a, &b, 999);
	b.addr = HOST_B;
	b.port = 2000;
	ctl(PRC_UNREACH_PORT, HOST_B, out_of_window);
	EXPECT_FALSE(a.inp->inp_vflag & INP_DROPPED);
	Quote q(&a, &b, 1000);
	ctl(PRC_UNREACH_PORT, HOST_B, q);
	EXPECT_TRUE(a.inp->inp_vflag & INP_DROPPED);
	EXPECT_EQ(a.so->so_error, ECONNREFUSED);
}

// Before the connection is up a host unreachable is only noted, until
// more than three retransmissions were made with an error already noted:
// then it drops the connection with that errno.
TEST_F(TcpConn, UnreachableDropsAnOpeningConnectionAfterRetransmissions)
{
	struct Row {
		int shift, soft;
		bool dropped;
	} rows[] = {{3, EHOSTUNREACH, false}, {4, 0, false}, {4, EHOSTUNREACH, true}};
	for (const Row &r : rows) {
		open_a();
		b.addr = HOST_B;
		b.port = 2000;
		a.tp->rexmt_shift = r.shift;
		a.tp->soft_error = r.soft;
		Quote q(&a, &b, 1000);
		ctl(PRC_UNREACH_HOST, HOST_B, q);
		EXPECT_EQ((a.inp->inp_vflag & INP_DROPPED) != 0, r.dropped) << r.shift << " " << r.soft;
		if (r.dropped)
			EXPECT_EQ(a.so->so_error, EHOSTUNREACH);
		else
			EXPECT_EQ(a.tp->soft_error, EHOSTUNREACH);
		flush();
		release(&a);
		ends.pop_back();
	}
}

TEST_F(TcpConn, IcmpErrorsLeaveAnEstablishedConnection)
{
	connect();
	Quote q(&a, &b, a.tp->snd_una);
	send(&a, "x");
	flush();
	Quote inwin(&a, &b, a.tp->snd_una);
	ctl(PRC_UNREACH_PORT, HOST_B, inwin);
	EXPECT_FALSE(a.inp->inp_vflag & INP_DROPPED);
	ctl(PRC_UNREACH_HOST, HOST_B, inwin);
	EXPECT_FALSE(a.inp->inp_vflag & INP_DROPPED);
	EXPECT_EQ(a.tp->soft_error, 0);
	// With the reset rule off, the port unreachable is only noted.
	int saved = tcp_icmp_may_rst;
	tcp_icmp_may_rst = 0;
	ctl(PRC_UNREACH_PORT, HOST_B, inwin);
	EXPECT_EQ(a.tp->soft_error, ECONNREFUSED);
	tcp_icmp_may_rst = saved;
}

} // namespace

#include "netinet/in_rmx.h"
#include "rnh_fixture.h"

namespace {

// Route tables under a connection: a /32 clone with metrics to B, the
// route a fragmentation-needed message lowers.
struct TcpConnRoute : TcpConn {
	struct Tables : rnhfix::State {
		void TestBody() override {}
	} tables;
	rtb_t *t0 = nullptr;
	rtentry_t *clone = nullptr;
	struct rmx_rec *rec = nullptr;
	void SetUp() override
	{
		tables.SetUp();
		TcpConn::SetUp();
		in_rmx_init();
		t0 = rt_table_get(2, 0);
		ASSERT_NE(t0, nullptr);
		ASSERT_NE(t0->rtb_reject_nh, nullptr);
	}
	void TearDown() override
	{
		TcpConn::TearDown();
		in_cleanup_rttimo_list();
		tables.TearDown();
	}
	// A holds the clone (its route for the segment size too).
	void route_a(uint32_t mtu)
	{
		clone = in_rtlookup(a.inp, &HOST_B, t0, nullptr);
		ASSERT_NE(clone, nullptr);
		ASSERT_EQ(rt_clone_change(t0, clone, t0->rtb_reject_nh), 0);
		rec = (struct rmx_rec *)clone->rt_data;
		rec->rmx_mtu = mtu;
		rec->rmx_flags = 0;
		rec->rmx_locks = 0;
	}
};

// Only a live connection's quoted data lowers the route (a blind sender
// could otherwise shrink every connection's segments): an unknown
// four-tuple or a quoted sequence outside [snd_una, snd_high) leaves it.
// Within: below 296 locks the MTU, a locked one stays, at or above the
// route's changes nothing, a lower one is taken and logged, and a message
// without an MTU takes the next plateau down.
TEST_F(TcpConnRoute, FragmentationNeededLowersTheRouteOfALiveConnection)
{
	connect();
	route_a(1500);
	send(&a, "xy");
	flush();
	const uint32_t una = a.tp->snd_una, high = a.tp->snd_high;
	ASSERT_EQ(high - una, 2u);
	int level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	struct Row {
		const char *what;
		uint16_t port;   // A's port as quoted
		uint32_t seq;
		uint16_t mtu;
		uint32_t want_mtu;
		uint8_t want_locks, want_flags;
		const char *log;
	} const rows[] = {
	    {"no connection", 1001, una, 1400, 1500, 0, 0, nullptr},
	    {"below snd_una", 1000, una - 1, 1400, 1500, 0, 0, nullptr},
	    {"at snd_high", 1000, high, 1400, 1500, 0, 0, nullptr},
	    {"below 296", 1000, una, 200, 1500, RMX_LOCK_MTU, 0, nullptr},
	    {"296 itself", 1000, una, 296, 296, 0, RMX_MTU_ICMP, "MTU for 10.0.0.2 reduced to 296\n"},
	    {"locked", 1000, una, 1400, 1500, RMX_LOCK_MTU, 0, nullptr},
	    {"the route's own", 1000, high - 1, 1500, 1500, 0, 0, nullptr},
	    {"lower", 1000, high - 1, 1400, 1400, 0, RMX_MTU_ICMP,
	     "MTU for 10.0.0.2 reduced to 1400\n"},
	    {"no MTU given", 1000, una, 0, 1492, 0, RMX_MTU_ICMP,
	     "MTU for 10.0.0.2 reduced to 1492\n"},
	    {"route without a next hop", 1000, una, 1400, 1500, 0, 0, nullptr},
	    {"route to a local next hop", 1000, una, 1400, 1500, 0, 0, nullptr},
	};
	rnh_t *own_nh = clone->rt_nh;
	static rnh_t local_nh{};
	local_nh.rnh_type = RNH_LOCAL;
	for (const Row &r : rows) {
		rec->rmx_mtu = 1500;
		rec->rmx_locks = strcmp(r.what, "locked") == 0 ? RMX_LOCK_MTU : 0;
		rec->rmx_flags = 0;
		fake::console.clear();
		End from = a;
		from.port = r.port;
		Quote q(&from, &b, r.seq);
		q.ctl.ic_rtb = t0;
		q.ctl.ic_mtu = r.mtu;
		if (strstr(r.what, "without a next hop") != nullptr)
			clone->rt_nh = nullptr;
		else if (strstr(r.what, "local next hop") != nullptr)
			clone->rt_nh = &local_nh;
		ctl(PRC_MSGSIZE, HOST_B, q);
		clone->rt_nh = own_nh;
		EXPECT_EQ(rec->rmx_mtu, r.want_mtu) << r.what;
		EXPECT_EQ(rec->rmx_locks, r.want_locks) << r.what;
		EXPECT_EQ(rec->rmx_flags & RMX_MTU_ICMP, r.want_flags) << r.what;
		if (r.log == nullptr)
			EXPECT_EQ(fake::console.find("MTU for"), std::string::npos) << r.what;
		else
			EXPECT_NE(fake::console.find(r.log), std::string::npos) << r.what;
		flush();
	}
	configured_log_level = level;
}

TEST_F(TcpConn, OutputErrorsByState)
{
	make(&a, HOST_A, 1000, HOST_B, 2000);
	a.tp->iss = a.tp->snd_una = a.tp->snd_nxt = a.tp->snd_high = 100;
	a.tp->state = TCPS_SYN_SENT;
	wire_error = 85;
	INP_WLOCK(a.inp);
	EXPECT_EQ(tcp_output(a.tp), 85);
	a.tp->state = TCPS_ESTABLISHED;
	a.tp->flags |= TF_ACKNOW;
	uint32_t n = tcpstat.out_err85;
	EXPECT_EQ(tcp_output(a.tp), 0);
	EXPECT_EQ(tcpstat.out_err85, n + 1);
	wire_error = EHOSTUNREACH;
	a.tp->flags |= TF_ACKNOW;
	EXPECT_EQ(tcp_output(a.tp), 0);
	EXPECT_EQ(a.tp->soft_error, EHOSTUNREACH);
	INP_WUNLOCK(a.inp);
	wire_error = 0;
}

// In-order data and a pure acknowledgement take the predicted paths and
// allocate nothing there: the segment itself is what is queued or freed.
TEST_F(TcpConn, FastPathsAllocateNothing)
{
	connect();
	tcp_delack_enabled = 1;
	// Exchanges the reader keeps up with settle both windows (the third
	// handshake segment's is read unscaled): B reads before it acknowledges.
	for (int i = 0; i < 2; i++) {
		send(&a, "w");
		ASSERT_EQ(wire.size(), 1u);
		struct mbuf *w = wire.front();
		wire.pop_front();
		tcp_input(w, 20);
		ASSERT_EQ(take(&b), "w");
		pump();
	}
	const std::string data(400, 'f'); // one segment at the default MSS
	send(&a, data);
	ASSERT_EQ(wire.size(), 1u);
	struct mbuf *m = wire.front();
	wire.pop_front();
	uint32_t dat = tcpstat.pred_dat, ack = tcpstat.pred_ack;
	uint64_t before = zone_allocs();
	tcp_input(m, 20);
	EXPECT_EQ(zone_allocs(), before);
	EXPECT_EQ(tcpstat.pred_dat, dat + 1);
	EXPECT_TRUE(wire.empty()); // the acknowledgement is delayed
	EXPECT_EQ(take(&b), data);
	if (wire.empty()) {
		ASSERT_TRUE(fire_delacks());
	}
	ASSERT_EQ(wire.size(), 1u);
	m = wire.front();
	wire.pop_front();
	before = zone_allocs();
	tcp_input(m, 20);
	EXPECT_EQ(zone_allocs(), before);
	EXPECT_EQ(tcpstat.pred_ack, ack + 1);
	EXPECT_EQ(a.tp->snd_una, a.tp->snd_nxt);
	EXPECT_TRUE(wire.empty());
}

// A connection that has been idle for an rto starts again from a window
// of slow-start-setting segments: here no interface route leads to the
// peer, so the remote setting; a shorter pause keeps its window.
TEST_F(TcpConn, IdleRestartTakesTheSlowStartSetting)
{
	const int saved_local = tcp_local_ss_fltsz, saved_remote = tcp_ss_fltsz;
	connect();
	const uint32_t seg = a.tp->max_seg;
	struct {
		int local, remote;
		bool idle;
		uint32_t segs;
	} rows[] = {{5, 3, true, 3}, {7, 2, true, 2}, {5, 3, false, 40}};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.local << "/" << r.remote << " idle " << r.idle);
		tcp_local_ss_fltsz = r.local;
		tcp_ss_fltsz = r.remote;
		a.tp->cwnd = 40 * seg;
		advance(r.idle ? a.tp->rto : a.tp->rto - 1);
		send(&a, "after a pause");
		EXPECT_EQ(a.tp->cwnd, r.segs * seg);
		pump();
		take(&b);
	}
	tcp_local_ss_fltsz = saved_local;
	tcp_ss_fltsz = saved_remote;
}

TEST_F(TcpConn, WindowProbeSendsOneByte)
{
	connect();
	a.tp->snd_wnd = 0;
	send(&a, "probe me");
	EXPECT_TRUE(wire.empty());
	EXPECT_TRUE(tcp_timer_active(a.tp, TT_PERSIST));
	uint32_t probes = tcpstat.snd_probe, nxt = a.tp->snd_nxt;
	INP_WLOCK(a.inp);
	a.tp->flags |= TF_FORCEDATA;
	tcp_output(a.tp);
	a.tp->flags &= ~TF_FORCEDATA;
	INP_WUNLOCK(a.inp);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).len, 1);
	EXPECT_EQ(tcpstat.snd_probe, probes + 1);
	EXPECT_EQ(a.tp->snd_nxt, nxt);
	EXPECT_EQ(a.tp->snd_high, nxt + 1);
}

// The gates before a segment reaches its connection: SYN with FIN under
// drop_synfin goes unanswered (without it, a SYN in the window ends the
// connection); a TTL below the socket's minimum is dropped (at the minimum
// it is taken); a packet's flow id is kept once, for the connection's
// own packets.
TEST_F(TcpConn, InputGatesBeforeTheConnection)
{
	int saved_synfin = tcp_drop_synfin;
	struct {
		const char *what;
		int synfin;
		bool dropped;
	} synfin_rows[] = {{"dropped unseen", 1, false}, {"a SYN in the window", 0, true}};
	for (auto &r : synfin_rows) {
		SCOPED_TRACE(r.what);
		connect();
		tcp_drop_synfin = r.synfin;
		tcp_input(segment(&b, &a, b.tp->rcv_nxt, a.tp->rcv_nxt, TH_SYN | TH_FIN | TH_ACK), 20);
		EXPECT_EQ((b.inp->inp_vflag & INP_DROPPED) != 0, r.dropped);
		if (!r.dropped) {
			EXPECT_EQ(b.tp->state, TCPS_ESTABLISHED);
			EXPECT_TRUE(wire.empty());
		}
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
	tcp_drop_synfin = saved_synfin;

	struct {
		int minttl;
		bool taken;
	} ttl_rows[] = {{65, false}, {64, true}, {0, true}};   // the segments' TTL is 64
	for (auto &r : ttl_rows) {
		SCOPED_TRACE(r.minttl);
		connect();
		b.inp->inp_ip_minttl = (uint8_t)r.minttl;
		uint32_t nxt = b.tp->rcv_nxt;
		tcp_input(segment(&b, &a, nxt, a.tp->rcv_nxt, TH_ACK | TH_PUSH, "ttl"), 20);
		EXPECT_EQ(b.tp->rcv_nxt, r.taken ? nxt + 3 : nxt);
		EXPECT_EQ(b.so->so_rcv.sb_bytes, r.taken ? 3u : 0u);
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}

	constexpr uint32_t M_FLOWID = 0x400000, HAS_FLOWID = 0x20000000, OTHER = 0x10000000;
	connect();
	b.inp->inp_flags2 |= OTHER;
	struct mbuf *m = segment(&b, &a, b.tp->rcv_nxt, a.tp->rcv_nxt, TH_ACK, "f1");
	m->m_flags |= M_FLOWID;
	m->m_pkthdr.layer[0] = 0x1234;
	tcp_input(m, 20);
	EXPECT_EQ(b.inp->inp_flags2 & (HAS_FLOWID | OTHER), HAS_FLOWID);
	EXPECT_EQ(b.inp->inp_spare3, 0x1234u);
	m = segment(&b, &a, b.tp->rcv_nxt, a.tp->rcv_nxt, TH_ACK, "f2");
	m->m_flags |= M_FLOWID;
	m->m_pkthdr.layer[0] = 0x5678;
	tcp_input(m, 20);
	EXPECT_EQ(b.inp->inp_spare3, 0x1234u);   // the first one stays
}

// What output puts on a segment's packet besides its headers: the high
// priority mark for precedence 6 and 7 after a retransmit timeout (or
// always, when asked), the outgoing interface asked for (the scope's, else
// the bound one), and during the handshake the forwarding-engine tag.
TEST_F(TcpConn, OutputPacketMarks)
{
	constexpr int M_HIGH_PRIORITY = 0x200;
	int saved_bump = tcp_bump_retrans, saved_always = tcp_always_bump_prec;
	struct {
		uint8_t tos;
		bool timeout;
		int bump, always;
		bool high;
	} rows[] = {
	    {0xc0, true, 1, 0, true},	{0xe0, true, 1, 0, true},   {0xc0, false, 1, 0, false},
	    {0xc0, true, 0, 0, false},	{0xc0, false, 0, 1, true},  {0xa0, true, 1, 1, false},
	};
	connect();
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "tos " << (int)r.tos << " timeout " << r.timeout
						<< " bump " << r.bump << " always " << r.always);
		tcp_bump_retrans = r.bump;
		tcp_always_bump_prec = r.always;
		a.inp->inp_ip_tos = r.tos;
		if (r.timeout)
			a.tp->flags |= TF_REXMT_TIMEOUT;
		send(&a, "m");
		ASSERT_EQ(wire.size(), 1u);
		EXPECT_EQ((wire.front()->m_flags & M_HIGH_PRIORITY) != 0, r.high);
		EXPECT_EQ(mtod(wire.front(), uint8_t *)[1], r.tos);
		EXPECT_FALSE(a.tp->flags & TF_REXMT_TIMEOUT);
		pump();
	}
	tcp_bump_retrans = saved_bump;
	tcp_always_bump_prec = saved_always;

	struct {
		uint8_t set;
		uint32_t scope, bound, out;
	} ifl_rows[] = {{1, 9, 4, 9}, {0, 9, 4, 4}, {1, 0, 4, 4}};
	for (auto &r : ifl_rows) {
		SCOPED_TRACE(r.out);
		a.tp->scope_ifl_set = r.set;
		a.tp->scope_ifl_idx = r.scope;
		a.inp->inp_ifindex = r.bound;
		send(&a, "i");
		ASSERT_EQ(wire.size(), 1u);
		EXPECT_EQ(wire.front()->m_pkthdr.ifl_out, r.out);
		EXPECT_EQ(wire.front()->m_pkthdr.rcvif, 0u);
		pump();
	}
	a.tp->scope_ifl_set = 0;
	a.inp->inp_ifindex = 0;

	// The tag, typed from its layout: kind, no variable part, the bound
	// interface or all ones, all ones, three zero words, the table.
	struct {
		int state;
		uint32_t table, bound;
		bool tagged;
	} tag_rows[] = {{TCPS_SYN_SENT, 5, 7, true},	     {TCPS_SYN_RECEIVED, 5, 0, true},
			{TCPS_SYN_SENT, 0, 7, true},	     {TCPS_SYN_SENT, 0, 0, false},
			{TCPS_ESTABLISHED, 5, 7, false}};
	for (auto &r : tag_rows) {
		SCOPED_TRACE(testing::Message() << r.state << " " << r.table << " " << r.bound);
		int state = a.tp->state;
		a.tp->state = r.state;
		a.inp->inp_rtb_id = r.table;
		a.inp->inp_ifindex = r.bound;
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		tcp_parse_mtag(a.tp, m);
		struct m_tag *t = m_tag_locate(m, 0, 36, nullptr);
		ASSERT_EQ(t != nullptr, r.tagged);
		if (t != nullptr) {
			ASSERT_EQ(t->m_tag_len, 40);
			uint32_t w[10];
			memcpy(w, m_tag_data(t), sizeof w);
			const uint32_t want[10] = {0x09110114, 0, r.bound ? r.bound : 0xffffffffu,
						   0xffffffffu, 0, 0, 0, r.table, 0, 0};
			for (int i = 0; i < 10; i++)
				EXPECT_EQ(w[i], want[i]) << "word at " << 4 * i;
		}
		m_freem(m);
		a.tp->state = state;
	}
	a.inp->inp_rtb_id = 0;
	a.inp->inp_ifindex = 0;
}

// Small writes while data is unacknowledged: Nagle holds them until the
// acknowledgement, TCP_NODELAY sends each at once; more-to-come and
// TCP_NOPUSH hold even an idle connection's partial segment.
TEST_F(TcpConn, SmallWritesByNagleNodelayAndNopush)
{
	struct {
		const char *what;
		uint32_t flags;
		bool in_flight;
		size_t segments;
	} rows[] = {
	    {"Nagle holds the second", 0, true, 1},
	    {"TCP_NODELAY sends it", TF_NODELAY, true, 2},
	    {"idle sends at once", 0, false, 1},
	    {"more to come holds", TF_MORETOCOME, false, 0},
	    {"TCP_NOPUSH holds", TF_NOPUSH, false, 0},
	    {"TCP_NOPUSH holds even with TCP_NODELAY", TF_NOPUSH | TF_NODELAY, false, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		connect();
		a.tp->flags |= r.flags & (TF_NODELAY | TF_NOPUSH);
		if (r.in_flight) {
			send(&a, "first");
			ASSERT_EQ(wire.size(), 1u);   // left undelivered: unacknowledged
		}
		size_t before = wire.size();
		a.tp->flags |= r.flags & TF_MORETOCOME;
		send(&a, "second");
		a.tp->flags &= ~TF_MORETOCOME;
		EXPECT_EQ(wire.size() - before + (r.in_flight ? 1 : 0), r.segments);
		a.tp->flags &= ~TF_NOPUSH;
		pump();
		out(&a);   // what was held goes now
		pump();
		EXPECT_EQ(take(&b), r.in_flight ? "firstsecond" : "second");
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

// A reader that stops: the receiver's window shuts (the last room below
// a segment goes with the persist timer), a probe into it is answered with
// the window still shut, a read of less than a segment (and of a quarter
// of the buffer) keeps it shut, and the read that frees room sends the
// window update at once, without waiting for the next probe.
TEST_F(TcpConn, ReceiverWindowShutsProbeIsAnsweredReadOpensIt)
{
	connect();
	const std::string data(100000, 'r');
	send(&a, data);
	pump();
	if (!(b.tp->flags & TF_RXWIN0SENT)) {
		ASSERT_TRUE(run_timer(a.tp, TT_PERSIST, 60 * hz));
		pump();
	}
	EXPECT_TRUE(b.tp->flags & TF_RXWIN0SENT);
	EXPECT_EQ(b.tp->rcv_adv, b.tp->rcv_nxt);
	EXPECT_EQ(b.so->so_rcv.sb_bytes, b.so->so_rcv.sb_hiwat);
	EXPECT_EQ(a.tp->snd_wnd, 0u);
	EXPECT_TRUE(tcp_timer_active(a.tp, TT_PERSIST));
	const uint32_t held = b.so->so_rcv.sb_bytes;
	uint32_t probes = tcpstat.rcv_win_probe;
	ASSERT_TRUE(run_timer(a.tp, TT_PERSIST, 60 * hz));
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).len, 1);
	struct mbuf *m = wire.front();
	wire.pop_front();
	tcp_input(m, 20);
	ASSERT_EQ(wire.size(), 1u);
	Seg answer = parse(wire.front());
	EXPECT_EQ(answer.win, 0);
	EXPECT_EQ(answer.ack, b.tp->rcv_nxt);
	pump();
	EXPECT_EQ(tcpstat.rcv_win_probe, probes + 1);
	EXPECT_EQ(b.so->so_rcv.sb_bytes, held);
	EXPECT_EQ(a.tp->snd_wnd, 0u);
	size_t delivered = 0;
	auto drop = [&delivered](End *e, int n) {
		SOCKBUF_LOCK(&e->so->so_rcv);
		sbdrop_locked(&e->so->so_rcv, n);
		SOCKBUF_UNLOCK(&e->so->so_rcv);
		delivered += (size_t)n;
		out(e);
	};
	drop(&b, (int)b.tp->max_seg - 1);
	EXPECT_TRUE(wire.empty());
	// The next probe's byte fits; its answer still shows no window.
	ASSERT_TRUE(run_timer(a.tp, TT_PERSIST, 60 * hz));
	ASSERT_EQ(wire.size(), 1u);
	m = wire.front();
	wire.pop_front();
	tcp_input(m, 20);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(parse(wire.front()).win, 0);
	pump();
	drop(&b, 20000);
	ASSERT_EQ(wire.size(), 1u);
	Seg up = parse(wire.front());
	EXPECT_EQ(up.len, 0);
	EXPECT_GT((uint32_t)up.win << b.tp->rcv_wind_shift, 20000u);
	EXPECT_FALSE(b.tp->flags & TF_RXWIN0SENT);
	m = wire.front();
	wire.pop_front();
	tcp_input(m, 20);
	EXPECT_GT(a.tp->snd_wnd, 20000u);
	EXPECT_FALSE(wire.empty());   // and A sends into it
	// The rest flows as the reader takes it.
	for (int i = 0; i < 50 && delivered < data.size(); i++) {
		delivered += take(&b).size();
		pump();
	}
	EXPECT_EQ(delivered, data.size());
}

// A segment whose packet cannot be had is not counted as sent.
TEST_F(TcpConn, FailedAllocationCountsNoSegment)
{
	connect();
	uint32_t packs = tcpstat.snd_pack, total = tcpstat.snd_total;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, 7, "not yet");
	SOCKBUF_LOCK(&a.so->so_snd);
	sbappendstream_locked(&a.so->so_snd, m);
	SOCKBUF_UNLOCK(&a.so->so_snd);
	mb_fail_countdown = 0;   // the segment's packet
	out(&a);
	mb_fail_countdown = -1;
	EXPECT_TRUE(wire.empty());
	EXPECT_EQ(tcpstat.snd_pack, packs);
	EXPECT_EQ(tcpstat.snd_total, total);
	pump();
}

// A window of exactly one segment's data goes at once, timestamps taken
// off (the default size without a route keeps them in): the persist timer
// once held it 5 s. A window a byte short of it still waits.
TEST_F(TcpConn, WindowOfOneSegmentIsSentAtOnce)
{
	connect();
	ASSERT_TRUE(a.tp->flags & TF_RCVD_TSTMP);
	const int full = (int)a.tp->max_seg_opts - 12;
	struct {
		int win;
		bool sent;
	} rows[] = {{full, true}, {full - 1, false}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.win);
		a.tp->snd_wnd = (uint32_t)r.win;
		a.tp->max_snd_wnd = 65535;
		send(&a, std::string(3000, 'w'));
		if (r.sent) {
			ASSERT_EQ(wire.size(), 1u);
			EXPECT_EQ(parse(wire.front()).len, full);
			EXPECT_FALSE(tcp_timer_active(a.tp, TT_PERSIST));
		} else {
			EXPECT_TRUE(wire.empty());
		}
		flush();
		INP_WLOCK(a.inp);
		tcp_timer_activate(a.tp, TT_PERSIST, 0);
		tcp_timer_activate(a.tp, TT_REXMT, 0);
		a.tp->snd_nxt = a.tp->snd_high = a.tp->snd_una;
		SOCKBUF_LOCK(&a.so->so_snd);
		sbflush_locked(&a.so->so_snd);
		SOCKBUF_UNLOCK(&a.so->so_snd);
		INP_WUNLOCK(a.inp);
	}
}

// An urgent byte alone in its segment leaves the stream but not the
// sequence space: it is acknowledged, held as the out-of-band byte, and
// never arrives in band (as once, when its retransmission came in).
TEST_F(TcpConn, UrgentByteIsAcknowledgedAndLeavesTheStream)
{
	if (!mtx_initialized(&sellock)) // urgent data wakes the poll records
		selectinit(nullptr);
	connect();
	send(&a, "ab");
	pump();
	EXPECT_EQ(take(&b), "ab");
	// The user request's out-of-band send: the urgent pointer after it.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, 1, "!");
	SOCKBUF_LOCK(&a.so->so_snd);
	sbappendstream_locked(&a.so->so_snd, m);
	SOCKBUF_UNLOCK(&a.so->so_snd);
	INP_WLOCK(a.inp);
	a.tp->snd_up = a.tp->snd_una + (uint32_t)a.so->so_snd.sb_bytes;
	a.tp->flags |= TF_FORCEDATA;
	tcp_output(a.tp);
	a.tp->flags &= ~TF_FORCEDATA;
	INP_WUNLOCK(a.inp);
	uint32_t rexmits = tcpstat.snd_rexmit_pack;
	pump();
	EXPECT_EQ(b.tp->oob_byte, '!');
	EXPECT_TRUE(b.tp->oob_flags & 0x1);
	EXPECT_EQ(b.tp->rcv_nxt, a.tp->snd_nxt);
	EXPECT_EQ(a.tp->snd_una, a.tp->snd_nxt);
	// Past any retransmission the byte would have drawn.
	for (int i = 0; i < 10 && run_timer(a.tp, TT_REXMT, 64 * hz); i++)
		pump();
	EXPECT_EQ(tcpstat.snd_rexmit_pack, rexmits);
	EXPECT_EQ(take(&b), "");
}

// An urgent pointer that would carry the receive buffer past sb_max is
// no urgent data: the byte stays in the stream and no mark is set.
TEST_F(TcpConn, UrgentPastTheBufferLimitIsOrdinaryData)
{
	if (!mtx_initialized(&sellock))
		selectinit(nullptr);
	u_long saved = sb_max;
	struct {
		u_long limit;
		bool urgent;
	} rows[] = {{saved, true}, {2, false}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.limit);
		connect();
		sb_max = r.limit;
		struct mbuf *m = segment(&b, &a, b.tp->rcv_nxt, a.tp->rcv_nxt, TH_ACK | TH_URG, "abc");
		uint8_t *th = mtod(m, uint8_t *) + 20;
		be16enc(th + 18, 3);
		th[16] = th[17] = 0;
		u_short sum = in_checksum(m, 23, 20, tcp_pseudo_sum(a.addr, b.addr, 23));
		memcpy(th + 16, &sum, 2);
		tcp_input(m, 20);
		sb_max = saved;
		EXPECT_EQ(b.tp->rcv_nxt, a.tp->snd_nxt + 3);
		EXPECT_EQ((b.tp->oob_flags & 0x1) != 0, r.urgent);
		EXPECT_EQ(b.so->so_oobmark, r.urgent ? 2u : 0u);
		EXPECT_EQ(take(&b), r.urgent ? "ab" : "abc");
		if (r.urgent) {
			EXPECT_EQ(b.tp->oob_byte, 'c');
		}
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

// Without route metrics (an on-link peer) the default size stands, but a
// smaller offer in the SYN-ACK still bounds every segment, options
// included; an offer above the default changes nothing.
TEST_F(TcpConn, SegmentsNeverExceedTheOfferWithoutMetrics)
{
	int saved = tcp_mssdflt;
	struct {
		int offer;
		int largest; // data plus options of the biggest segment
	} rows[] = {{300, 300}, {1000, 512}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.offer);
		tcp_mssdflt = 512;
		open_a();
		tcp_mssdflt = r.offer; // what B's SYN-ACK offers
		accept_b();
		tcp_mssdflt = saved;
		pump();
		ASSERT_EQ(a.tp->state, TCPS_ESTABLISHED);
		send(&a, std::string(3000, 'm'));
		int largest = 0;
		pump([&](const Seg &s, int) {
			if (s.src == HOST_A && s.len + s.optlen > largest)
				largest = s.len + s.optlen;
			return true;
		});
		EXPECT_EQ(largest, r.largest);
		EXPECT_EQ(take(&b), std::string(3000, 'm'));
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

} // namespace

namespace {

TEST_F(TcpConn, ConnectionListSizesAndEntries)
{
	kfix::sysctl_tree();
	static struct ucred root{};
	kfix::thread().td_ucred = &root;
	static End e[10];
	for (int i = 0; i < 10; i++) {
		make(&e[i], HOST_A, (uint16_t)(3000 + i), HOST_B, 80);
		e[i].so->so_cred = &root;
	}
	e[3].tp->state = TCPS_ESTABLISHED;
	size_t len = 0, want = 0;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.inet.tcp.pcblist", nullptr, nullptr, nullptr, 0,
				      &want, 0),
		  0);
	EXPECT_EQ(want, 8276u);
	std::vector<uint8_t> buf(want);
	len = want;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.inet.tcp.pcblist", buf.data(), &len, nullptr,
				      0, &len, 0),
		  0);
	ASSERT_EQ(len, 24u + 10 * 748 + 24);
	uint32_t first;
	memcpy(&first, buf.data(), 4);
	EXPECT_EQ(first, 24u);
	int established = 0;
	for (int i = 0; i < 10; i++) {
		const uint8_t *x = buf.data() + 24 + 748 * i;
		uint32_t xlen;
		int32_t state;
		memcpy(&xlen, x, 4);
		memcpy(&state, x + 264 + __builtin_offsetof(struct tcpcb, state), 4);
		EXPECT_EQ(xlen, 748u);
		established += state == TCPS_ESTABLISHED;
	}
	EXPECT_EQ(established, 1);
	for (End &x : e)
		x.so->so_cred = nullptr;
	kfix::thread().td_ucred = nullptr;
}

} // namespace

// Timers, driven through the wheel. The first timeout in ESTABLISHED with
// srtt 0, rttvar 12 hz and a 1 hz floor waits 3 hz × 2 + hz / 5; twelve
// more back off and the 13th drops with ETIMEDOUT, the shift left at 12.
TEST_F(TcpConn, RetransmitBackoffEndsInADrop)
{
	connect();
	struct tcpcb *tp = a.tp;
	tp->srtt = 0;
	tp->rttvar = 12 * hz;
	tp->rto_min = (uint32_t)hz;
	tp->rto = 3 * hz;
	send(&a, "lost");
	flush();
	ASSERT_TRUE(tcp_timer_active(tp, TT_REXMT));
	uint32_t before = tcpstat.rexmt_timeouts;
	ASSERT_TRUE(run_timer(tp, TT_REXMT, 10 * hz));
	EXPECT_EQ(tp->rexmt_shift, 1);
	EXPECT_EQ(tp->rto, 3 * hz * 2 + hz / 5);
	EXPECT_EQ(tp->cwnd, tp->max_seg);
	ASSERT_FALSE(wire.empty());
	EXPECT_EQ(parse(wire.back()).len, 4);
	int timeouts = 1;
	while (!(a.inp->inp_vflag & INP_DROPPED) && timeouts < 20) {
		flush();
		ASSERT_TRUE(run_timer(tp, TT_REXMT, 65 * hz));
		timeouts++;
		if (timeouts == 4) {
			EXPECT_EQ(tp->srtt, 0);   // distrusted from the fourth on
		}
	}
	EXPECT_EQ(timeouts, 13);
	EXPECT_EQ(tp->rexmt_shift, 12);
	EXPECT_EQ(a.so->so_error, ETIMEDOUT);
	EXPECT_EQ(tcpstat.rexmt_timeouts - before, 12u);
	flush();
}

// A SYN_SENT connection backs off on its own table (3 hz + hz / 5 first)
// and its fourth SYN goes without window scale and timestamps.
TEST_F(TcpConn, SynRetransmitsAndTheFourthIsBare)
{
	open_a();
	struct tcpcb *tp = a.tp;
	std::vector<int> optlens;
	optlens.push_back(parse(wire.front()).optlen);
	flush();
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(run_timer(tp, TT_REXMT, 70 * hz));
		if (i == 0) {
			EXPECT_EQ(tp->rto, 3 * hz + hz / 5);
		}
		ASSERT_EQ(wire.size(), 1u);
		Seg s = parse(wire.front());
		EXPECT_EQ(s.flags, TH_SYN);
		EXPECT_EQ(s.seq, 1000u);
		optlens.push_back(s.optlen);
		flush();
	}
	EXPECT_EQ(optlens, (std::vector<int>{20, 20, 20, 4}));
}

// Small keepalive values: probes (sequence snd_una - 1, no data) every
// interval after the idle time, and the drop once idle reaches idle plus
// count × interval.
TEST_F(TcpConn, KeepaliveProbesThenDrops)
{
	connect();
	flush();
	struct tcpcb *tp = a.tp;
	INP_WLOCK(a.inp);
	tp->keep_idle = 10 * hz;
	tp->keep_intvl = 2 * hz;
	tp->keep_count = 3;
	tcp_reset_keepalive_timer(tp);
	INP_WUNLOCK(a.inp);
	EXPECT_EQ(tp->max_idle, 6 * hz);
	tp->last_rcv_ticks = ticks;
	uint32_t probes = tcpstat.keep_probes, drops = tcpstat.keep_drops;
	int sent = 0;
	for (int i = 0; i < 20 * hz && !(a.inp->inp_vflag & INP_DROPPED); i++) {
		advance(1);
		while (!wire.empty()) {
			Seg s = parse(wire.front());
			if (s.src == HOST_A && s.len == 0 && s.seq == tp->snd_una - 1 && s.flags == TH_ACK)
				sent++;
			m_freem(wire.front());
			wire.pop_front();
		}
	}
	EXPECT_EQ(sent, 3);
	EXPECT_EQ(tcpstat.keep_probes - probes, 3u);
	EXPECT_EQ(tcpstat.keep_drops - drops, 1u);
	EXPECT_EQ(a.so->so_error, ETIMEDOUT);
	flush();
}

// A probe the live peer answers keeps an idle connection: it goes to the
// peer's own ports, acknowledges rcv_nxt with sequence snd_una - 1, and
// the peer's acknowledgement restarts the idle time, so nothing is
// dropped long past idle plus count x interval.
TEST_F(TcpConn, AnsweredKeepaliveProbesKeepTheConnection)
{
	connect();
	flush();
	struct tcpcb *tp = a.tp;
	a.so->so_options |= SO_KEEPALIVE;
	INP_WLOCK(a.inp);
	tp->keep_idle = 10 * hz;
	tp->keep_intvl = 2 * hz;
	tp->keep_count = 3;
	tcp_reset_keepalive_timer(tp);
	INP_WUNLOCK(a.inp);
	tp->last_rcv_ticks = ticks;
	uint32_t probes = tcpstat.keep_probes, drops = tcpstat.keep_drops;
	int seen = 0;
	for (int i = 0; i < 40 * hz; i++) {
		advance(1);
		pump([&](const Seg &s, int) {
			if (s.src == HOST_A && s.len == 0 && s.flags == TH_ACK &&
			    s.seq == tp->snd_una - 1) {
				seen++;
				EXPECT_EQ(s.sport, 1000);
				EXPECT_EQ(s.dport, 2000);
				EXPECT_EQ(s.ack, tp->rcv_nxt);
			}
			return true;
		});
	}
	EXPECT_GE(seen, 3);
	EXPECT_EQ(tcpstat.keep_probes - probes, (uint32_t)seen);
	EXPECT_EQ(tcpstat.keep_drops, drops);
	EXPECT_FALSE(a.inp->inp_vflag & INP_DROPPED);
	EXPECT_EQ(a.tp->state, TCPS_ESTABLISHED);
	EXPECT_EQ(a.so->so_error, 0);
	flush();
}

// Every step of both back-off tables, with a base value of one tick so
// that no step is hidden by the 64-second ceiling: rto = base x
// table[shift] + hz / 5. The tables are typed here again from the
// protocol's description, apart from the code's.
TEST_F(TcpConn, RetransmitTimeoutsFollowTheBackoffTables)
{
	static const int syn[13] = {1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64};
	static const int est[13] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512};
	for (bool established : {false, true}) {
		SCOPED_TRACE(established ? "established" : "syn sent");
		if (established) {
			connect();
		} else {
			open_a();
		}
		struct tcpcb *tp = a.tp;
		if (established)
			send(&a, "lost");
		flush();
		tp->srtt = 0;
		tp->rttvar = 4;
		tp->rto_min = 1;
		for (int shift = 1; shift <= 12; shift++) {
			ASSERT_TRUE(run_timer(tp, TT_REXMT, 64 * hz)) << shift;
			ASSERT_EQ(tp->rexmt_shift, shift);
			EXPECT_EQ(tp->rto, (established ? est : syn)[shift] + hz / 5) << shift;
			flush();
		}
		release(&a);
		if (established)
			release(&b);
		ends.clear();
	}
}

// The base of a timeout is ((srtt >> 3) + rttvar) >> 2; the timeout
// stops at 64 seconds; from the fourth timeout on the estimate is
// distrusted (rttvar grows by srtt / 32, srtt becomes 0), not before.
TEST_F(TcpConn, RetransmitTimeoutBaseCeilingAndDistrust)
{
	connect();
	send(&a, "lost");
	flush();
	struct tcpcb *tp = a.tp;
	tp->rto_min = 1;
	tp->srtt = 64;
	tp->rttvar = 0;
	ASSERT_TRUE(run_timer(tp, TT_REXMT, 64 * hz));
	EXPECT_EQ(tp->rto, ((64 >> 3) >> 2) * 2 + hz / 5) << "the base from srtt";
	flush();
	// A base of 16 s and 3 ticks: four times it (and the slop) lies just
	// above the ceiling's 64 s, within 65 s; eight times it far above.
	tp->srtt = 3200;
	const int rttvar = 4 * (16 * hz + 3) - (3200 >> 3);
	tp->rttvar = rttvar;
	for (int shift = 2; shift <= 4; shift++) {
		ASSERT_TRUE(run_timer(tp, TT_REXMT, 64 * hz)) << shift;
		ASSERT_LE(4 * (16 * hz + 3) + hz / 5, 65 * hz);
		EXPECT_EQ(tp->rto, 64 * hz) << "the ceiling";
		if (shift < 4) {
			EXPECT_EQ(tp->srtt, 3200) << shift;
			EXPECT_EQ(tp->rttvar, rttvar) << shift;
		} else {
			EXPECT_EQ(tp->srtt, 0);
			EXPECT_EQ(tp->rttvar, rttvar + 3200 / 32);
		}
		flush();
	}
}

// A timeout whose original segment is acknowledged within srtt / 64
// ticks was needless: the window, threshold and recovery point go back
// to what they were before it. An acknowledgement after that window keeps
// the timeout's response.
TEST_F(TcpConn, NeedlessTimeoutIsUndoneByAnEarlyAck)
{
	for (bool early : {true, false}) {
		SCOPED_TRACE(early ? "early" : "late");
		connect();
		struct tcpcb *tp = a.tp;
		send(&a, "data");
		std::deque<struct mbuf *> held;
		std::swap(held, wire);   // the original, not yet delivered
		tp->srtt = 64 * 40;      // a window of 40 ticks
		tp->cwnd = 10 * tp->max_seg;
		tp->ssthresh = 7 * tp->max_seg;
		tp->flags &= ~TF_FASTRECOVERY;
		uint32_t bad = tcpstat.snd_rexmit_bad;
		ASSERT_TRUE(run_timer(tp, TT_REXMT, 64 * hz));
		ASSERT_EQ(tp->rexmt_shift, 1);
		ASSERT_EQ(tp->cwnd, tp->max_seg);
		flush();
		advance(early ? 30 : 41);
		std::swap(held, wire);
		pump();
		EXPECT_EQ(tcpstat.snd_rexmit_bad - bad, early ? 1u : 0u);
		// The acknowledgement then opens the window as any would.
		if (early) {
			EXPECT_GE(tp->cwnd, 10 * tp->max_seg);
			EXPECT_EQ(tp->ssthresh, 7 * tp->max_seg);
		} else {
			EXPECT_LT(tp->cwnd, 10 * tp->max_seg);
			EXPECT_EQ(tp->ssthresh, 5 * tp->max_seg) << "the timeout's half of cwnd";
		}
		EXPECT_FALSE(tp->flags & TF_FASTRECOVERY);
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

// The delayed-ACK timer itself sends the acknowledgement it held back.
TEST_F(TcpConn, DelayedAckTimerSendsTheAck)
{
	connect();
	flush();
	send(&a, "x");
	ASSERT_EQ(wire.size(), 1u);
	tcp_input(wire.front(), 20);
	wire.pop_front();
	ASSERT_TRUE(tcp_timer_active(b.tp, TT_DELACK));
	ASSERT_TRUE(wire.empty());
	uint32_t delayed = tcpstat.delayed_acks;
	ASSERT_TRUE(run_timer(b.tp, TT_DELACK, hz));
	ASSERT_EQ(wire.size(), 1u);
	Seg s = parse(wire.front());
	EXPECT_EQ(s.src, HOST_B);
	EXPECT_EQ(s.flags, TH_ACK);
	EXPECT_EQ(s.ack, a.tp->snd_nxt);
	EXPECT_EQ(tcpstat.delayed_acks - delayed, 1u);
	flush();
}

// Both timers that end an episode free the SACK scoreboard first.
TEST_F(TcpConn, RetransmitAndFinWait2TimersFreeTheScoreboard)
{
	for (int which : {TT_REXMT, TT_2MSL}) {
		SCOPED_TRACE(which);
		connect();
		send(&a, "lost");
		flush();
		struct tcpcb *tp = a.tp;
		tp->sack_on = 1;
		uint8_t raw[8];
		be32enc(raw, tp->snd_una + 10);
		be32enc(raw + 4, tp->snd_una + 20);
		tp->snd_high = tp->snd_una + 100;
		struct tcpopt to{};
		to.to_sacks = raw;
		to.to_nsacks = 1;
		tcp_sack_doack(tp, &to, tp->snd_una);
		ASSERT_EQ(tp->sack_hole_count, 1);
		if (which == TT_2MSL) {
			tcp_timer_activate(tp, TT_REXMT, 0);
			tp->state = TCPS_FIN_WAIT_2;
			tp->max_idle = 100 * hz;
			tp->keep_intvl = 2 * hz;
			tp->last_rcv_ticks = ticks;
			tcp_timer_activate(tp, TT_2MSL, hz);
		}
		ASSERT_TRUE(run_timer(tp, which, 64 * hz));
		EXPECT_EQ(tp->sack_hole_count, 0);
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

// A keepalive option changed: the probing budget is recomputed, an open
// connection's keepalive timer restarts with the idle time, a FIN_WAIT_2
// one's 2MSL timer with the budget, and other states keep their timers.
TEST_F(TcpConn, KeepaliveOptionChangeRearmsByState)
{
	struct {
		int state;
		int which;   // the timer armed, -1 none
		int after;   // in ticks
	} rows[] = {
	    {TCPS_ESTABLISHED, TT_KEEP, 10 * hz},
	    {TCPS_CLOSE_WAIT, TT_KEEP, 10 * hz},
	    {TCPS_FIN_WAIT_2, TT_2MSL, 6 * hz},
	    {TCPS_FIN_WAIT_1, -1, 0},
	    {TCPS_SYN_RECEIVED, -1, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.state);
		connect();
		flush();
		struct tcpcb *tp = a.tp;
		tcp_timer_activate(tp, TT_KEEP, 0);
		tcp_timer_activate(tp, TT_2MSL, 0);
		tp->state = r.state;
		tp->keep_idle = 10 * hz;
		tp->keep_intvl = 2 * hz;
		tp->keep_count = 3;
		INP_WLOCK(a.inp);
		tcp_reset_keepalive_timer(tp);
		INP_WUNLOCK(a.inp);
		EXPECT_EQ(tp->max_idle, 6 * hz);
		EXPECT_EQ(tcp_timer_active(tp, TT_KEEP) != 0, r.which == TT_KEEP);
		EXPECT_EQ(tcp_timer_active(tp, TT_2MSL) != 0, r.which == TT_2MSL);
		if (r.which == TT_KEEP) {
			EXPECT_EQ(tp->timer_keep->c_time - ticks, r.after);
		}
		if (r.which == TT_2MSL) {
			EXPECT_EQ(tp->timer_2msl->c_time - ticks, r.after);
		}
		tp->state = TCPS_ESTABLISHED;
		release(&a);
		release(&b);
		ends.clear();
	}
}

// The congestion response of a timeout: one segment in flight, and the
// threshold half the smaller of the peer's window and cwnd, in whole
// segments, at least two.
TEST_F(TcpConn, TimeoutHalvesTheWindowIntoTheThreshold)
{
	struct {
		uint32_t snd_wnd_segs, cwnd_segs, ssthresh_segs;
	} rows[] = {
	    {40, 10, 5},  // cwnd the smaller
	    {6, 20, 3},   // the peer's window the smaller
	    {3, 10, 2},   // one and a half segments: at least two
	    {1, 1, 2},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.snd_wnd_segs);
		connect();
		send(&a, "lost");
		flush();
		struct tcpcb *tp = a.tp;
		uint32_t seg = tp->max_seg;
		tp->snd_wnd = r.snd_wnd_segs * seg;
		tp->cwnd = r.cwnd_segs * seg;
		tp->dup_acks = 2;
		ASSERT_TRUE(run_timer(tp, TT_REXMT, 64 * hz));
		EXPECT_EQ(tp->cwnd, seg);
		EXPECT_EQ(tp->ssthresh, r.ssthresh_segs * seg);
		EXPECT_EQ(tp->dup_acks, 0);
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

// An expiry that finds its timer re-armed (pending), stopped (not
// active) or its connection dropped does nothing at all.
TEST_F(TcpConn, StaleTimerExpiriesDoNothing)
{
	struct {
		const char *what;
		bool pending, active, dropped;
	} rows[] = {
	    {"re-armed", true, true, false},
	    {"stopped", false, false, false},
	    {"dropped", false, true, true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		connect();
		send(&a, "lost");
		flush();
		struct tcpcb *tp = a.tp;
		struct callout *c = tp->timer_rexmt;
		int saved = c->c_flags;
		uint32_t timeouts = tcpstat.rexmt_timeouts;
		tcp_timer_activate(tp, TT_REXMT, 0);
		c->c_flags = (c->c_flags & ~(CALLOUT_PENDING | CALLOUT_ACTIVE)) |
			     (r.pending ? CALLOUT_PENDING : 0) | (r.active ? CALLOUT_ACTIVE : 0);
		if (r.dropped)
			a.inp->inp_vflag |= INP_DROPPED;
		tcp_timer_rexmt(tp);
		EXPECT_EQ(tp->rexmt_shift, 0);
		EXPECT_EQ(tcpstat.rexmt_timeouts, timeouts);
		EXPECT_TRUE(wire.empty());
		EXPECT_EQ((c->c_flags & CALLOUT_ACTIVE) != 0, r.active) << "left as it was";
		a.inp->inp_vflag &= ~INP_DROPPED;
		c->c_flags = saved & ~(CALLOUT_PENDING | CALLOUT_ACTIVE);
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
}

// Memory is short: the drain frees every connection's out-of-order
// queue and its SACK report, unless draining is off; TIME_WAIT blocks
// are passed over.
TEST_F(TcpConn, DrainFreesOutOfOrderData)
{
	int saved = tcp_do_tcpdrain;
	for (bool on : {false, true}) {
		SCOPED_TRACE(on);
		tcp_do_sack = 1;
		connect();
		flush();
		b.tp->sack_on = 1;
		uint32_t rcv = b.tp->rcv_nxt;
		tcp_input(segment(&b, &a, rcv + 100, b.tp->snd_nxt, TH_ACK, "later"), 20);
		flush();
		ASSERT_EQ(b.tp->reass_count, 1);
		ASSERT_EQ(b.tp->rcv_sack_count, 1);
		tcp_do_tcpdrain = on;
		// A block in TIME_WAIT holds no connection record: passed over.
		struct inpcb *binp = b.tp->t_inpcb;
		binp->inp_vflag |= INP_TIMEWAIT;
		tcp_drain();
		binp->inp_vflag &= ~INP_TIMEWAIT;
		EXPECT_EQ(b.tp->reass_count, 1);
		tcp_drain();
		EXPECT_EQ(b.tp->reass_count, on ? 0 : 1);
		EXPECT_EQ(b.tp->rcv_sack_count, on ? 0 : 1);
		EXPECT_EQ(b.tp->rcv_nxt, rcv);
		release(&a);
		release(&b);
		ends.clear();
	}
	tcp_do_tcpdrain = saved;
}

// The keepalive timer's other branches: with keepalives off it only
// re-arms with the idle time; before ESTABLISHED it is the connect limit
// and drops; only under the debug mode and only in table 1 a connection
// outlives it, not re-armed and not counted; CLOSING is still probed.
TEST_F(TcpConn, KeepaliveTimerBranches)
{
	struct {
		const char *what;
		bool keepalive, debug;
		int state;
		bool dropped, rearmed;
		uint16_t table = 0;
		bool probe = false;
	} rows[] = {
	    {"keepalives off", false, false, TCPS_ESTABLISHED, false, true},
	    {"connect limit", true, false, TCPS_SYN_SENT, true, false},
	    {"debug mode, table 1", true, true, TCPS_SYN_SENT, false, false, 1},
	    {"table 1 without the debug mode", true, false, TCPS_SYN_SENT, true, false, 1},
	    {"debug mode, another table", true, true, TCPS_SYN_SENT, true, false, 0},
	    {"closing is still probed", true, false, TCPS_CLOSING, false, true, 0, true},
	};
	int saved_always = tcp_always_keepalive, saved_debug = tcp_debug_mode;
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		connect();
		flush();
		struct tcpcb *tp = a.tp;
		tcp_always_keepalive = r.keepalive;
		tcp_debug_mode = r.debug;
		a.inp->inp_rtb_id = r.table;
		tp->state = r.state;
		tp->keep_idle = 10 * hz;
		tcp_timer_activate(tp, TT_KEEP, 3 * hz);
		uint32_t timeouts = tcpstat.keep_timeouts, drops = tcpstat.keep_drops;
		uint32_t probes = tcpstat.keep_probes;
		ASSERT_TRUE(run_timer(tp, TT_KEEP, 3 * hz));
		EXPECT_EQ((a.inp->inp_vflag & INP_DROPPED) != 0, r.dropped);
		EXPECT_EQ(tcpstat.keep_drops - drops, r.dropped ? 1u : 0u);
		EXPECT_EQ(tcpstat.keep_probes - probes, r.probe ? 1u : 0u);
		EXPECT_EQ(tcpstat.keep_timeouts - timeouts, r.debug && r.table == 1 ? 0u : 1u);
		if (r.dropped) {
			EXPECT_EQ(a.so->so_error, ETIMEDOUT);
		} else {
			EXPECT_EQ(tcp_timer_active(tp, TT_KEEP) != 0, r.rearmed);
			if (r.rearmed) {
				EXPECT_EQ(tp->timer_keep->c_time - ticks, r.probe ? tp->keep_intvl : 10 * hz);
			}
		}
		a.inp->inp_rtb_id = 0;
		flush();
		release(&a);
		release(&b);
		ends.clear();
	}
	tcp_always_keepalive = saved_always;
	tcp_debug_mode = saved_debug;
}

// FIN_WAIT_2 without word from the peer: the 2MSL timer rechecks every
// interval while the idle time is within max_idle, then closes.
TEST_F(TcpConn, FinWait2ClosesOnceIdlePastTheLimit)
{
	connect();
	flush();
	struct tcpcb *tp = a.tp;
	tp->state = TCPS_FIN_WAIT_2;
	tp->keep_intvl = 2 * hz;
	tp->max_idle = 6 * hz;
	tp->last_rcv_ticks = ticks;
	tcp_timer_activate(tp, TT_2MSL, tp->max_idle);
	ASSERT_TRUE(run_timer(tp, TT_2MSL, 6 * hz));
	EXPECT_FALSE(a.inp->inp_vflag & INP_DROPPED);
	ASSERT_TRUE(tcp_timer_active(tp, TT_2MSL));
	EXPECT_EQ(tp->timer_2msl->c_time - ticks, 2 * hz);
	ASSERT_TRUE(run_timer(tp, TT_2MSL, 2 * hz));
	EXPECT_TRUE(a.inp->inp_vflag & INP_DROPPED);
	flush();
}

// A persist timer at the last back-off step with the peer silent past the
// give-up time drops the connection; before that it probes again.
TEST_F(TcpConn, PersistGivesUpAfterTheIdleLimit)
{
	connect();
	flush();
	struct tcpcb *tp = a.tp;
	int saved = tcp_maxpersistidle;
	tcp_maxpersistidle = 100 * hz;
	tp->snd_wnd = 0;   // the peer's window is shut
	send(&a, "held");
	ASSERT_TRUE(tcp_timer_active(tp, TT_PERSIST));
	flush();
	tp->rexmt_shift = 12;
	tp->last_rcv_ticks = ticks - 50 * hz;
	uint32_t drops = tcpstat.persist_drops;
	ASSERT_TRUE(run_timer(tp, TT_PERSIST, 60 * hz));
	EXPECT_FALSE(a.inp->inp_vflag & INP_DROPPED);
	EXPECT_EQ(wire.size(), 1u);   // the probe
	EXPECT_TRUE(tcp_timer_active(tp, TT_PERSIST));
	flush();
	tp->rexmt_shift = 12;
	tp->last_rcv_ticks = ticks - 100 * hz;
	ASSERT_TRUE(run_timer(tp, TT_PERSIST, 60 * hz));
	EXPECT_TRUE(a.inp->inp_vflag & INP_DROPPED);
	EXPECT_EQ(tcpstat.persist_drops - drops, 1u);
	EXPECT_EQ(a.so->so_error, ETIMEDOUT);
	tcp_maxpersistidle = saved;
	flush();
}

// TIME_WAIT: a retransmitted FIN restarts the wait and is answered with a
// timestamped ACK; a bare ACK matching both sequences is not answered;
// RST and segments without ACK go silently; the slow timer ends the record
// after 2 MSL; a SYN above the old sequence closes it for a new attempt.
TEST_F(TcpConn, TimeWaitRecordAnswersAndExpires)
{
	advance(1000);   // timestamps are ticks: not 0
	connect();
	shut(&a);
	pump();
	uint32_t b_fin = b.tp->snd_nxt;   // the FIN's own sequence
	shut(&b);
	pump();
	ASSERT_TRUE(a.inp->inp_vflag & INP_TIMEWAIT);
	auto *tw = (struct tcptw *)a.inp->inp_ppcb;
	ASSERT_NE(tw, nullptr);
	EXPECT_EQ(tw->rcv_nxt, b_fin + 1);
	EXPECT_NE(tw->t_recent, 0u);
	uint32_t tsopt_len = 12;
	std::vector<uint8_t> ts = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0};
	int expiry = tw->tw_time;
	advance(100);
	const uint32_t acks = tcpstat.snd_acks, ctrl = tcpstat.snd_ctrl, sent = tcpstat.snd_total;
	tcp_input(segment(&a, &b, b_fin, tw->snd_nxt, TH_FIN | TH_ACK, "", ts), 20);
	ASSERT_EQ(wire.size(), 1u);
	Seg ack = parse(wire.front());
	EXPECT_EQ(ack.flags, TH_ACK);
	// The answer counts as a sent acknowledgement.
	EXPECT_EQ(tcpstat.snd_acks - acks, 1u);
	EXPECT_EQ(tcpstat.snd_ctrl, ctrl);
	EXPECT_EQ(tcpstat.snd_total - sent, 1u);
	EXPECT_EQ(ack.ack, b_fin + 1);
	EXPECT_EQ((uint32_t)ack.optlen, tsopt_len);
	EXPECT_EQ(tw->tw_time - expiry, 100);
	flush();
	tcp_input(segment(&a, &b, b_fin + 1, tw->snd_nxt, TH_ACK, "", ts), 20);
	tcp_input(segment(&a, &b, b_fin + 1, tw->snd_nxt, TH_RST | TH_ACK), 20);
	tcp_input(segment(&a, &b, b_fin + 1, 0, TH_PUSH, "x"), 20);
	EXPECT_TRUE(wire.empty());
	tcp_input(segment(&a, &b, b_fin + 5, tw->snd_nxt, TH_ACK, "late", ts), 20);
	EXPECT_EQ(wire.size(), 1u);
	flush();
	// The slow timer runs every half second; the record goes at 2 MSL.
	uint32_t closed = tcpstat.closed;
	int waited = 0;
	while (a.inp->inp_ppcb != nullptr && waited < 70 * hz) {
		advance(hz / 2);
		waited += hz / 2;
		tcp_slowtimo();
	}
	EXPECT_EQ(a.inp->inp_ppcb, nullptr);
	EXPECT_TRUE(a.inp->inp_vflag & INP_DROPPED);
	EXPECT_EQ(tcpstat.closed - closed, 1u);
	EXPECT_GE(waited, 2 * tcp_msl - hz / 2);
	EXPECT_LE(waited, 2 * tcp_msl + hz / 2);
}

// A keyed connection's TIME_WAIT record checks the signature of a late
// segment whose data lies in a second mbuf (the header length is the
// headers', not the first mbuf's length less the data).
TEST_F(TcpConn, TimeWaitChecksASignedSegmentSplitAcrossMbufs)
{
	const char *key = "kestova-md5-key";
	ASSERT_EQ(tcp_setkey(0, HOST_B, HOST_A, key, 15), 0);
	ASSERT_EQ(tcp_setkey(0, HOST_A, HOST_B, key, 15), 0);
	connect();
	for (End *e : {&a, &b}) {
		e->tp->auth_key = tcp_getkey(0, e == &a ? HOST_A : HOST_B, e == &a ? HOST_B : HOST_A);
		e->tp->flags |= TF_MD5_DIGEST;
	}
	shut(&a);
	pump();
	shut(&b);
	pump();
	ASSERT_TRUE(a.inp->inp_vflag & INP_TIMEWAIT);
	auto *tw = (struct tcptw *)a.inp->inp_ppcb;
	flush();
	const std::string data(100, 'd');
	std::vector<uint8_t> opts(20, 0);
	opts[0] = 19;
	opts[1] = 18;
	opts[18] = opts[19] = 1;
	struct mbuf *m = segment(&a, &b, tw->rcv_nxt + 5, tw->snd_nxt, TH_ACK, data, opts);
	uint8_t *ip = mtod(m, uint8_t *), *th = ip + 20;
	uint8_t ph[12] = {};
	memcpy(ph, ip + 12, 8);
	ph[9] = 6;
	be16enc(ph + 10, (uint16_t)(40 + data.size()));
	uint8_t hdr[20];
	memcpy(hdr, th, 20);
	hdr[16] = hdr[17] = 0;
	MD5_CTX ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, ph, 12);
	MD5Update(&ctx, hdr, 20);
	MD5Update(&ctx, data.data(), (u_int)data.size());
	MD5Update(&ctx, key, (u_int)strlen(key));
	MD5Final(th + 22, &ctx);
	th[16] = th[17] = 0;
	u_short sum = in_checksum(m, m->m_len - 20, 20,
				  tcp_pseudo_sum(b.addr, a.addr, (uint16_t)(m->m_len - 20)));
	memcpy(th + 16, &sum, 2);
	struct mbuf *tail = m_split(m, 60, M_WAITOK);
	ASSERT_NE(tail, nullptr);
	m->m_next = tail;
	m->m_pkthdr.len = 60 + (int)data.size();
	uint32_t drops = tcpstat.auth_drop;
	tcp_input(m, 20);
	EXPECT_EQ(tcpstat.auth_drop, drops);
	EXPECT_EQ(wire.size(), 1u);   // the late data is answered
	flush();
	tcp_setkey(0, HOST_B, HOST_A, nullptr, 0);
	tcp_setkey(0, HOST_A, HOST_B, nullptr, 0);
}

TEST_F(TcpConn, TimeWaitSynAboveTheOldSequenceReopens)
{
	connect();
	shut(&a);
	pump();
	shut(&b);
	pump();
	ASSERT_TRUE(a.inp->inp_vflag & INP_TIMEWAIT);
	auto *tw = (struct tcptw *)a.inp->inp_ppcb;
	uint32_t closed = tcpstat.closed;
	// Nothing listens: after the record goes the SYN is answered with a
	// reset, as for any port without a listener.
	tcp_input(segment(&a, &b, tw->rcv_nxt + 100000, 0, TH_SYN), 20);
	EXPECT_EQ(tcpstat.closed - closed, 1u);
	EXPECT_TRUE(a.inp->inp_vflag & INP_DROPPED);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_TRUE(parse(wire.front()).flags & TH_RST);
	flush();
}

// The automatic record limit: half the ephemeral range, at least 32, at
// most a fifth of the sockets.
TEST(TcpTimeWait, AutomaticLimitRows)
{
	int first = ipport_firstauto, last = ipport_lastauto, socks = maxsockets;
	struct {
		int first, last, maxsockets, want;
	} rows[] = {
	    {49160, 65535, 10000, 2000},
	    {49160, 65535, 100000, 8187},
	    {40000, 40040, 100000, 32},
	    {40000, 40040, 100, 20},
	};
	for (auto &r : rows) {
		ipport_firstauto = r.first;
		ipport_lastauto = r.last;
		maxsockets = r.maxsockets;
		EXPECT_EQ(tcptw_auto_size(), r.want) << r.first << "-" << r.last << " " << r.maxsockets;
	}
	ipport_firstauto = first;
	ipport_lastauto = last;
	maxsockets = socks;
}

// The SYN cache between a listener of B's and segments crafted from A's
// address: SYN-ACKs on the wire, the final ACK's connection on the
// listener's queue, resends and expiry on the fake clock, cookies.
namespace {

struct protosw tcp_listen_proto = [] {
	struct protosw p = tcp_proto;
	p.pr_usrreqs = &tcp_usrreqs;
	return p;
}();

int knob(const char *name, int set = -1)
{
	int v = 0;
	size_t len = sizeof v;
	int e = set < 0 ? kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0)
			: kernel_sysctlbyname(curthread, name, nullptr, nullptr, &set, sizeof set,
					      nullptr, 0);
	EXPECT_EQ(e, 0) << name;
	return v;
}
u_int syncache_count() { return (u_int)knob("net.inet.tcp.syncache.count"); }
void syncache_rexmtlimit(int n) { knob("net.inet.tcp.syncache.rexmtlimit", n); }
void syncookies(bool on) { knob("net.inet.tcp.syncookies", on); }

struct TcpSyncache : TcpConn {
	End l{};
	struct mtx cr_mtx{}, ui_mtx{};
	struct uidinfo ui{};
	struct ucred cred{};
	int saved_mssdflt = tcp_mssdflt, saved_pmtud = path_mtu_discovery;
	struct tcpstat st0{};

	void SetUp() override
	{
		TcpConn::SetUp();
		kfix::sysctl_tree();
		if (socket_zone == nullptr)
			domaininit(nullptr);
		if (!mtx_initialized(&so_global_mtx))
			mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
		mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
		mtx_init(&cr_mtx, "cred", nullptr, MTX_DEF);
		ui.ui_mtxp = &ui_mtx;
		ui.ui_ref = 1;
		cred.cr_ref = 1;
		cred.cr_mtxp = &cr_mtx;
		cred.cr_uidinfo = &ui;
		syncookies(false);
		syncache_rexmtlimit(3);
		make(&l, HOST_B, 2000, 0, 0);
		struct socket *so = l.so;
		so->so_proto = &tcp_listen_proto;
		so->so_options |= SO_ACCEPTCONN;
		so->so_queue_limit = 8;
		TAILQ_INIT(&so->so_pending_q);
		TAILQ_INIT(&so->so_done_q);
		so->so_cred = crhold(&cred);
		knlist_init(&so->so_rcv.sb_sel.si_note, &so->so_rcv.sb_mtx, nullptr, nullptr, nullptr);
		knlist_init(&so->so_snd.sb_sel.si_note, &so->so_snd.sb_mtx, nullptr, nullptr, nullptr);
		l.tp->state = TCPS_LISTEN;
		a.addr = HOST_A;
		st0 = tcpstat;
	}
	void TearDown() override
	{
		// The connections nobody accepted go as a closing listener's do;
		// the listener's own record takes its entries with it.
		struct socket *so = l.so;
		mtx_lock(&accept_mtx);
		while (struct socket *sp = TAILQ_FIRST(&so->so_done_q)) {
			TAILQ_REMOVE(&so->so_done_q, sp, so_list);
			so->so_done_len--;
			sp->so_queue_state &= ~SQ_COMP;
			sp->so_head = nullptr;
			mtx_unlock(&accept_mtx);
			soabort(sp);
			mtx_lock(&accept_mtx);
		}
		mtx_unlock(&accept_mtx);
		knlist_destroy(&so->so_rcv.sb_sel.si_note);
		knlist_destroy(&so->so_snd.sb_sel.si_note);
		crfree(so->so_cred);
		so->so_cred = nullptr;
		TcpConn::TearDown();
		EXPECT_EQ(syncache_count(), 0u);
		EXPECT_EQ(cred.cr_ref, 1);
		syncookies(false);
		tcp_mssdflt = saved_mssdflt;
		path_mtu_discovery = saved_pmtud;
		syncache_rexmtlimit(3);
		mtx_destroy(&cr_mtx);
		mtx_destroy(&ui_mtx);
	}
	// A SYN from A's address and port to the listener.
	void syn(uint16_t port, uint32_t seq, const std::vector<uint8_t> &opts = {})
	{
		a.port = port;
		tcp_input(segment(&l, &a, seq, 0, TH_SYN, "", opts), 20);
	}
	void ack(uint16_t port, uint32_t seq, uint32_t ackno, uint8_t flags = TH_ACK)
	{
		a.port = port;
		tcp_input(segment(&l, &a, seq, ackno, flags), 20);
	}
	// The SYN-ACKs on the wire to a port, taken off it.
	std::vector<Seg> synacks(uint16_t port)
	{
		std::vector<Seg> out;
		for (auto it = wire.begin(); it != wire.end();) {
			Seg s = parse(*it);
			if (s.dport == port && s.flags == (TH_SYN | TH_ACK)) {
				out.push_back(s);
				m_freem(*it);
				it = wire.erase(it);
			} else {
				++it;
			}
		}
		return out;
	}
	struct tcpcb *accepted(int i = 0)
	{
		struct socket *sp = TAILQ_FIRST(&l.so->so_done_q);
		while (sp != nullptr && i-- > 0)
			sp = TAILQ_NEXT(sp, so_list);
		if (sp == nullptr)
			return nullptr;
		return (struct tcpcb *)((struct inpcb *)sp->so_pcb)->inp_ppcb;
	}
	uint32_t delta(uint32_t tcpstat::*f) const { return tcpstat.*f - st0.*f; }
};

const std::vector<uint8_t> MSS1000 = {2, 4, 0x03, 0xe8};

// The TIME_WAIT limit's node reads the automatic size while none is set,
// ignores values below 32 without an error and takes 32.
TEST_F(TcpSyncache, TimeWaitLimitNode)
{
	int saved = maxtcptw;
	maxtcptw = 0;
	EXPECT_EQ(knob("net.inet.tcp.maxtcptw"), tcptw_auto_size());
	knob("net.inet.tcp.maxtcptw", 31);
	EXPECT_EQ(maxtcptw, 0);
	EXPECT_EQ(knob("net.inet.tcp.maxtcptw"), tcptw_auto_size());
	knob("net.inet.tcp.maxtcptw", 32);
	EXPECT_EQ(maxtcptw, 32);
	EXPECT_EQ(knob("net.inet.tcp.maxtcptw"), 32);
	maxtcptw = saved;
	uma_zone_set_max(tcptw_zone, saved != 0 ? saved : tcptw_auto_size());
}

TEST_F(TcpSyncache, RepeatedSynGetsTheSameIssAndTheAckAConnection)
{
	syn(3000, 7000, MSS1000);
	syn(3000, 7000, MSS1000);
	std::vector<Seg> s = synacks(3000);
	ASSERT_EQ(s.size(), 2u);
	EXPECT_EQ(s[0].seq, s[1].seq);
	EXPECT_EQ(s[0].ack, 7001u);
	EXPECT_EQ(syncache_count(), 1u);
	EXPECT_EQ(delta(&tcpstat::sc_dupsyn), 1u);
	EXPECT_EQ(delta(&tcpstat::sc_added), 1u);
	// A wrong acknowledgement is answered with a reset; the entry stays.
	ack(3000, 7001, s[0].seq + 5);
	ASSERT_FALSE(wire.empty());
	EXPECT_TRUE(parse(wire.back()).flags & TH_RST);
	flush();
	EXPECT_EQ(syncache_count(), 1u);
	ack(3000, 7001, s[0].seq + 1);
	EXPECT_EQ(syncache_count(), 0u);
	EXPECT_EQ(l.so->so_done_len, 1);
	struct tcpcb *tp = accepted();
	ASSERT_NE(tp, nullptr);
	EXPECT_EQ(tp->state, TCPS_ESTABLISHED);
	EXPECT_EQ(tp->iss, s[0].seq);
	EXPECT_EQ(tp->irs, 7000u);
	EXPECT_EQ(tp->rcv_nxt, 7001u);
	EXPECT_EQ(tp->snd_nxt, tp->iss + 1) << "past the SYN";
	EXPECT_EQ(tp->snd_high, tp->iss + 1);
	EXPECT_EQ(tp->snd_up, tp->iss) << "the una before this ACK";
	EXPECT_EQ(tp->last_ack_sent, tp->rcv_nxt);
	EXPECT_EQ(tp->peer_mss, 1000u);
	EXPECT_EQ(delta(&tcpstat::sc_completed), 1u);
	flush();
}

// What a listener does with a segment by its flags and source: a SYN goes
// to the cache unless it comes from the listener itself, from a group
// address or with the link-level group mark (counted, unanswered), or the
// completed queue is past its limit (at the limit it is still taken); an
// ACK without an entry, or an ACK with SYN, is reset and counted; a RST
// or a segment without ACK is dropped.
TEST_F(TcpSyncache, ListenerSegmentRows)
{
	constexpr uint32_t M_LINK_GROUP = 0x100;
	const uint32_t MCAST = A(224, 0, 0, 5), BCAST = A(255, 255, 255, 255);
	struct {
		const char *what;
		uint32_t src;
		uint16_t sport;
		uint8_t flags;
		uint32_t mflags;
		int done_len;     // the listener's completed queue
		bool cached, reset;
		uint32_t bcast, bad;
	} rows[] = {
	    {"plain SYN", HOST_A, 3100, TH_SYN, 0, 0, true, false, 0, 0},
	    {"queue at its limit", HOST_A, 3101, TH_SYN, 0, 8, true, false, 0, 0},
	    {"queue past its limit", HOST_A, 3102, TH_SYN, 0, 9, false, false, 0, 0},
	    {"from itself", HOST_B, 2000, TH_SYN, 0, 0, false, false, 1, 0},
	    {"same address, other port", HOST_B, 2001, TH_SYN, 0, 0, true, false, 0, 0},
	    {"link-level group", HOST_A, 3103, TH_SYN, M_LINK_GROUP, 0, false, false, 1, 0},
	    {"multicast source", MCAST, 3104, TH_SYN, 0, 0, false, false, 1, 0},
	    {"broadcast source", BCAST, 3105, TH_SYN, 0, 0, false, false, 1, 0},
	    {"ACK without an entry", HOST_A, 3106, TH_ACK, 0, 0, false, true, 0, 1},
	    {"SYN with ACK", HOST_A, 3107, TH_SYN | TH_ACK, 0, 0, false, true, 0, 1},
	    {"RST", HOST_A, 3108, TH_RST, 0, 0, false, false, 0, 0},
	    {"RST with ACK", HOST_A, 3109, TH_RST | TH_ACK, 0, 0, false, false, 0, 0},
	    {"FIN alone", HOST_A, 3110, TH_FIN, 0, 0, false, false, 0, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		flush();
		st0 = tcpstat;
		const u_int before = syncache_count();
		l.so->so_done_len = r.done_len;
		End from{};
		from.addr = r.src;
		from.port = r.sport;
		struct mbuf *m = segment(&l, &from, 7000, (r.flags & TH_ACK) ? 4242 : 0, r.flags);
		m->m_flags |= r.mflags;
		tcp_input(m, 20);
		l.so->so_done_len = 0;
		EXPECT_EQ(syncache_count(), before + (r.cached ? 1 : 0));
		EXPECT_EQ(delta(&tcpstat::rcv_bcast_drop), r.bcast);
		EXPECT_EQ(delta(&tcpstat::bad_syn), r.bad);
		bool synack = false, reset = false;
		for (struct mbuf *w : wire) {
			Seg sg = parse(w);
			synack |= sg.flags == (TH_SYN | TH_ACK);
			reset |= (sg.flags & TH_RST) != 0;
		}
		EXPECT_EQ(synack, r.cached);
		EXPECT_EQ(reset, r.reset);
	}
	flush();
}

// A SYN whose options sit past the first buffer is read whole: the
// connection takes the MSS it offers.
TEST_F(TcpSyncache, SynOptionsInTheSecondBuffer)
{
	a.port = 3200;
	struct mbuf *m = segment(&l, &a, 9000, 0, TH_SYN, "", MSS1000);
	const int total = m->m_pkthdr.len;
	ASSERT_EQ(total, 44);
	uint8_t full[44];
	m_copydata(m, 0, total, (caddr_t)full);
	m_freem(m);
	m = m_gethdr(M_WAITOK, MT_DATA);
	memcpy(mtod(m, uint8_t *), full, 40);
	m->m_len = 40;
	m->m_pkthdr.len = total;
	struct mbuf *n = m_get(M_WAITOK, MT_DATA);
	memcpy(mtod(n, uint8_t *), full + 40, 4);
	n->m_len = 4;
	m->m_next = n;
	tcp_input(m, 20);
	std::vector<Seg> s = synacks(3200);
	ASSERT_EQ(s.size(), 1u);
	ack(3200, 9001, s[0].seq + 1);
	struct tcpcb *tp = accepted();
	ASSERT_NE(tp, nullptr);
	EXPECT_EQ(tp->peer_mss, 1000u);
	flush();
}

// Data that looks like an option is data: a SYN without options but with
// the bytes of an MSS option as its payload leaves the default MSS.
TEST_F(TcpSyncache, PayloadIsNeverReadAsOptions)
{
	syn(3201, 9100);
	std::vector<Seg> plain = synacks(3201);
	ASSERT_EQ(plain.size(), 1u);
	ack(3201, 9101, plain[0].seq + 1);
	struct tcpcb *ref = accepted();
	ASSERT_NE(ref, nullptr);
	const uint32_t dflt = ref->peer_mss;
	a.port = 3202;
	tcp_input(segment(&l, &a, 9200, 0, TH_SYN, std::string("\x02\x04\x01\x00", 4)), 20);
	std::vector<Seg> s = synacks(3202);
	ASSERT_EQ(s.size(), 1u);
	ack(3202, 9201, s[0].seq + 1);
	struct tcpcb *tp = accepted(1);
	ASSERT_NE(tp, nullptr);
	EXPECT_EQ(tp->peer_mss, dflt);
	EXPECT_NE(tp->peer_mss, 256u);
	flush();
}

// The ACK that completes the handshake carries a scaled window like any
// segment after a SYN: Linux's 502 with shift 7 is 64256 bytes, not 502.
TEST_F(TcpSyncache, FirstAckWindowIsScaled)
{
	syn(3000, 7000, {2, 4, 0x05, 0xb4, 1, 3, 3, 7});
	std::vector<Seg> s = synacks(3000);
	ASSERT_EQ(s.size(), 1u);
	a.port = 3000;
	struct mbuf *m = segment(&l, &a, 7001, s[0].seq + 1, TH_ACK);
	uint8_t *ip = mtod(m, uint8_t *);
	be16enc(ip + 20 + 14, 502);
	ip[20 + 16] = ip[20 + 17] = 0;
	u_short sum = in_checksum(m, 20, 20, tcp_pseudo_sum(a.addr, l.addr, 20));
	memcpy(ip + 20 + 16, &sum, 2);
	tcp_input(m, 20);
	struct tcpcb *tp = accepted();
	ASSERT_NE(tp, nullptr);
	EXPECT_EQ(tp->state, TCPS_ESTABLISHED);
	EXPECT_EQ(tp->snd_wind_shift, 7);
	EXPECT_EQ(tp->snd_wnd, 502u << 7);
	EXPECT_EQ(tp->max_snd_wnd, 502u << 7);
}

// A connection takes its SYN's DSCP as its own: with SO_PCB_DSCP on its
// socket IP output marks its segments with it (the marking is applied
// here to what TCP handed to IP), without it they keep the socket's TOS.
TEST_F(TcpSyncache, ConnectionMarksItsTrafficAsItsSynWasMarked)
{
	for (bool own : {false, true}) {
		SCOPED_TRACE(own);
		uint16_t port = own ? 3011 : 3010;
		a.port = port;
		struct mbuf *m = segment(&l, &a, 7000, 0, TH_SYN, "", MSS1000);
		mtod(m, uint8_t *)[1] = 46 << 2 | 0x1;
		tcp_input(m, 20);
		std::vector<Seg> s = synacks(port);
		ASSERT_EQ(s.size(), 1u);
		ack(port, 7001, s[0].seq + 1);
		struct tcpcb *tp = accepted(own ? 1 : 0);
		ASSERT_NE(tp, nullptr);
		struct inpcb *inp = tp->t_inpcb;
		EXPECT_EQ(inp->inp_dscp, 46);
		if (own)
			inp->inp_socket->so_options |= SO_PCB_DSCP;
		flush();
		INP_WLOCK(inp);
		tp->flags |= TF_ACKNOW;
		tcp_output(tp);
		INP_WUNLOCK(inp);
		ASSERT_FALSE(wire.empty());
		uint8_t *ip = mtod(wire.back(), uint8_t *);
		set_local_traffic_ip4_dscp_bits(wire.back(), ip, inp);
		EXPECT_EQ(ip[1], own ? 46 << 2 : 0);
		flush();
	}
}

// A listener's record, discarded, takes its pending entries with it.
TEST_F(TcpSyncache, DiscardedListenerTakesItsEntries)
{
	syn(3001, 9000);
	syn(3002, 9100);
	ASSERT_EQ(syncache_count(), 2u);
	flush();
	INP_WLOCK(l.inp);
	tcp_discardcb(l.tp);
	INP_WUNLOCK(l.inp);
	l.tp = nullptr;
	EXPECT_EQ(syncache_count(), 0u);
	EXPECT_EQ(delta(&tcpstat::sc_aborted_listen), 2u);
}

// Resends 3, 9 and 21 s after the first SYN-ACK, gone at 45 s; with a
// resend limit of 1 one resend at 3 s and gone at 9 s.
TEST_F(TcpSyncache, ResendTimesAndExpiry)
{
	struct {
		int limit;
		std::vector<int> resends; // seconds after the first
		int gone;
	} rows[] = {{3, {3, 9, 21}, 45}, {1, {3}, 9}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.limit);
		syncache_rexmtlimit(r.limit);
		int t0 = ticks;
		syn(3001, 9000);
		ASSERT_EQ(synacks(3001).size(), 1u);
		std::vector<int> seen;
		int gone = -1;
		for (int s = 1; s <= 50 && gone < 0; s++) {
			advance(hz);
			if (!synacks(3001).empty())
				seen.push_back((ticks - t0) / hz);
			if (syncache_count() == 0)
				gone = (ticks - t0) / hz;
		}
		EXPECT_EQ(seen, r.resends);
		EXPECT_EQ(gone, r.gone);
		flush();
	}
}

// The 31st SYN into one bucket evicts the oldest entry; with cookies on an
// ACK for it still makes a connection, with the cookie's MSS (536 for an
// offer of 1000), while the listener overflowed less than 16 s ago.
TEST_F(TcpSyncache, BucketOverflowAndCookies)
{
	tcp_mssdflt = 1400;
	struct {
		bool cookies;
		int wait; // seconds between the overflow and the ACK
		bool taken;
		int clock; // ticks at the row's start (0: as the last row left it)
	} rows[] = {{true, 0, true, 0},
		    {true, 17, false, 0},
		    {false, 0, false, 0},
		    // Twice the clock no longer fits an int: months of uptime.
		    {true, 0, true, 0x60000000}};
	int saved_ticks = ticks, saved_softticks = softticks;
	uint16_t base = 0x9000;
	for (auto &r : rows) {
		SCOPED_TRACE(r.cookies * 100 + r.wait);
		if (r.clock != 0)
			ticks = softticks = r.clock;
		syncookies(r.cookies);
		st0 = tcpstat;
		// Ports whose network-order values differ only above the hash
		// mask's bits (a row's own: the first row's connection stays).
		base = (uint16_t)(base + 0x100);
		for (int k = 0; k < 31; k++)
			syn((uint16_t)(base + 2 * k), 100000u * (uint32_t)k + 1, MSS1000);
		std::vector<Seg> first = synacks(base);
		ASSERT_EQ(first.size(), 1u);
		EXPECT_EQ(delta(&tcpstat::sc_bucket_overflow), 1u);
		EXPECT_EQ(syncache_count(), 30u);
		flush();
		advance(r.wait * hz);
		int queued = l.so->so_done_len;
		ack(base, 2, first[0].seq + 1);
		EXPECT_EQ(l.so->so_done_len, queued + (r.taken ? 1 : 0));
		if (r.taken) {
			struct tcpcb *tp = accepted(queued);
			ASSERT_NE(tp, nullptr);
			EXPECT_EQ(tp->peer_mss, 536u);
			EXPECT_EQ(tp->max_seg, 536u);
			EXPECT_EQ(delta(&tcpstat::sc_recv_cookie), 1u);
		} else {
			ASSERT_FALSE(wire.empty());
			EXPECT_TRUE(parse(wire.back()).flags & TH_RST);
		}
		flush();
		// The rest of the bucket runs out.
		advance(50 * hz);
		EXPECT_EQ(syncache_count(), 0u);
		flush();
	}
	ticks = saved_ticks;
	softticks = saved_softticks;
}

// A reset inside the entry's window removes it, one outside does not; a
// SYN-ACK to the listener (a bad ACK) removes it too.
TEST_F(TcpSyncache, ResetsAndBadAcks)
{
	syn(3002, 5000);
	flush();
	ack(3002, 5000 + 70000, 0, TH_RST);
	EXPECT_EQ(syncache_count(), 1u);
	ack(3002, 5001, 0, TH_RST);
	EXPECT_EQ(syncache_count(), 0u);
	EXPECT_EQ(delta(&tcpstat::sc_reset), 1u);
	syn(3003, 6000);
	flush();
	ack(3003, 6001, 1, TH_SYN | TH_ACK);
	EXPECT_EQ(syncache_count(), 0u);
	EXPECT_EQ(delta(&tcpstat::sc_bad_ack), 1u);
	flush();
}

// The first port unreachable quoting the ISS stops DF on later SYN-ACKs;
// once three resends went out a second one removes the entry.
TEST_F(TcpSyncache, UnreachablesClearDfThenDrop)
{
	path_mtu_discovery = 1;
	syn(3004, 8000);
	ASSERT_EQ(wire.size(), 1u);
	uint8_t ip0[8];
	m_copydata(wire.front(), 0, 8, (caddr_t)ip0);
	EXPECT_EQ(ip0[6] & 0x40, 0x40); // DF until then
	std::vector<Seg> s = synacks(3004);
	ASSERT_EQ(s.size(), 1u);
	uint8_t quote[20] = {};
	be32enc(quote + 4, s[0].seq + 1); // not the ISS: ignored
	syncache_unreach(HOST_A, in_htons(3004), HOST_B, in_htons(2000), 0xffff, quote);
	syncache_unreach(HOST_A, in_htons(3004), HOST_B, in_htons(2000), 0xffff, quote);
	be32enc(quote + 4, s[0].seq);
	syncache_unreach(HOST_A, in_htons(3004), HOST_B, in_htons(2000), 0xffff, quote);
	EXPECT_EQ(syncache_count(), 1u);
	// Past the third resend (21 s), before the end (45 s).
	int resends = 0;
	for (int i = 0; i < 22; i++) {
		advance(hz);
		uint8_t ip[8];
		for (struct mbuf *m : wire) {
			m_copydata(m, 0, 8, (caddr_t)ip);
			EXPECT_EQ(ip[6] & 0x40, 0); // DF clear after the unreachable
			resends++;
		}
		flush();
	}
	EXPECT_EQ(resends, 3);
	EXPECT_EQ(syncache_count(), 1u);
	syncache_unreach(HOST_A, in_htons(3004), HOST_B, in_htons(2000), 0xffff, quote);
	EXPECT_EQ(syncache_count(), 0u);
	EXPECT_EQ(delta(&tcpstat::sc_unreach), 1u);
}

} // namespace

// The lowest RTT seen decides whether the bandwidth estimate may limit
// what is in flight (not below a tick). A sample under a tick is a real
// lowest: a later delayed acknowledgement must not replace it, or the
// limit switches on for a path that never needed it. Each row gives the
// handshake's delay, then one exchange a delay; each runs with
// timestamps and without (the timed segment), where a sample under a
// tick still counts as one tick in the smoothed RTT.
TEST_F(TcpConn, LowestRttKeepsASampleUnderATick)
{
	tcp_delack_enabled = 0;
	struct {
		const char *what;
		std::vector<int> delays;
		int low;
		bool limited;
	} rows[] = {
	    {"under a tick, then a delayed ack", {0, 4}, 0, false},
	    {"under a tick between longer ones", {4, 0, 4, 6}, 0, false},
	    {"handshake under a tick, then longer only", {0, 3, 5, 2}, 0, false},
	    {"longer only: the least of them", {5, 3, 7}, 3, true},
	    {"one longer sample", {5}, 5, true},
	    {"one sample under a tick", {0}, 0, false},
	};
	struct Restore {
		int v;
		~Restore() { tcp_do_rfc1323 = v; }
	} restore{tcp_do_rfc1323};
	for (int ts : {1, 0})
		for (auto &r : rows) {
			SCOPED_TRACE(r.what);
			SCOPED_TRACE(ts ? "timestamps" : "timed segment");
			tcp_do_rfc1323 = ts;
			advance(10);   // no send at tick 0, which reads as no timestamp
			open_a();
			accept_b();
			advance(r.delays[0]);
			pump();
			ASSERT_EQ(a.tp->state, TCPS_ESTABLISHED);
			for (size_t i = 1; i < r.delays.size(); i++) {
				send(&a, std::string(100, 'r'));
				advance(r.delays[i]);
				pump();
				ASSERT_EQ(a.tp->snd_una, a.tp->snd_nxt);
			}
			EXPECT_EQ(a.tp->rtt_samples, r.delays.size());
			EXPECT_EQ(a.tp->rtt_low, r.low);
			EXPECT_GE(a.tp->srtt, 32) << "a sample counts at least a tick";
			// A first and only sample sets the smoothed RTT (32 a tick):
			// the echo's age and one tick, or the timed segment's, at
			// least one tick.
			if (r.delays.size() == 1)
				EXPECT_EQ(a.tp->srtt, 32 * (ts ? r.delays[0] + 1 : std::max(r.delays[0], 1)));
			EXPECT_EQ(a.tp->inflight_wnd != 0x3fffc000u, r.limited);
			flush();
			release(&a);
			release(&b);
			ends.clear();
		}
}
