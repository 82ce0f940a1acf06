// The out-of-order queue on its own: rows of segments against one
// connection, checking what reaches the socket, what stays queued, the
// counters each step names, the two limits and the FIN report; then the
// limits' settings (the boot tunable and the cluster-count event).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern_fixture.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_var.h"
#include "sys/eventhandler.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

extern "C" {
extern int eventhandler_lists_initted;
void eventhandler_init(void *);
void mbuf_init(void *);
void selectinit(void *);
}

namespace {

constexpr uint32_t IRS = 0xffffff00u; // the rows wrap the sequence space

char stream_byte(uint32_t seq) { return (char)('a' + (seq * 7 + (seq >> 5)) % 26); }

int sysctl_int(const char *name, const int *set = nullptr)
{
	int old = 0;
	size_t len = sizeof old;
	EXPECT_EQ(kernel_sysctlbyname(&kfix::thread(), name, &old, &len, (void *)set,
				      set != nullptr ? sizeof *set : 0, nullptr, 0),
		  0)
	    << name;
	return old;
}

struct TcpReass : ::testing::Test {
	struct socket so{};
	struct inpcb inp{};
	struct tcpcb tp{};
	u_long mbufs0 = 0;

	void SetUp() override
	{
		kfix::enter();
		kfix::sysctl_tree();
		static bool made;
		if (!made) {
			if (!eventhandler_lists_initted)
				eventhandler_init(nullptr);
			if (zone_mbuf == nullptr)
				mbuf_init(nullptr);
			if (tcp_reass_zone == nullptr)
				tcp_reass_init();
			made = true;
		}
		if (!mtx_initialized(&sellock))
			selectinit(nullptr);
		so = {};
		inp = {};
		tp = {};
		mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
		so.so_rcv.sb_hiwat = 1 << 20;
		so.so_rcv.sb_mbuf_max = 1 << 24;
		inp.inp_socket = &so;
		tp.t_inpcb = &inp;
		tp.state = TCPS_ESTABLISHED;
		tp.rcv_nxt = IRS;
		mbufs0 = mbstat.m_mbufs;
	}
	void TearDown() override
	{
		// The receive buffer's lock is never left held.
		EXPECT_FALSE(mtx_owned(&so.so_rcv.sb_mtx));
		tcp_reass_flush(&tp);
		SOCKBUF_LOCK(&so.so_rcv);
		sbflush_locked(&so.so_rcv);
		SOCKBUF_UNLOCK(&so.so_rcv);
		mtx_destroy(&so.so_rcv.sb_mtx);
		// Every segment's mbufs went back, whatever path took them.
		EXPECT_EQ(mbstat.m_mbufs, mbufs0);
	}

	// Offers [off, off + len) of the stream (offsets from IRS); returns
	// tcp_reass's answer, the length left in *kept.
	int seg(uint32_t off, int len, bool fin = false, int *kept = nullptr)
	{
		std::string data;
		for (int i = 0; i < len; i++)
			data.push_back(stream_byte(IRS + off + (uint32_t)i));
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		EXPECT_NE(m, nullptr);
		if (len > 0) {
			EXPECT_NE(m_append(m, len, data.data()), 0);
		}
		struct tcphdr th{};
		th.th_seq = IRS + off;
		th.th_flags = fin ? TH_FIN : 0;
		int tlen = len;
		int r = tcp_reass(&tp, &th, &tlen, m);
		if (kept != nullptr)
			*kept = tlen;
		return r;
	}
	// What the socket holds, checked against the stream from IRS.
	uint32_t delivered()
	{
		u_int n = so.so_rcv.sb_bytes;
		std::string out(n, '\0');
		if (n > 0)
			m_copydata(so.so_rcv.sb_chain, 0, (int)n, out.data());
		for (u_int i = 0; i < n; i++)
			EXPECT_EQ(out[i], stream_byte(IRS + i)) << "byte " << i;
		return n;
	}
};

struct Seg {
	uint32_t off;
	int len;
	bool fin;
};

struct Counts {
	uint32_t oo_pack, oo_byte, dup_pack, dup_byte;
};

struct Row {
	const char *name;
	std::vector<Seg> segs;
	uint32_t delivered; // bytes in the socket, and rcv_nxt - IRS
	int queued;	    // entries left
	Counts counts;	    // deltas of the counters
	int last;	    // the last call's answer
};

// Each step of the insertion, the delivery that follows it and what it
// counts, from the two sides of a gap.
TEST_F(TcpReass, SegmentRows)
{
	const Row rows[] = {
	    {"in order alone", {{0, 50, false}}, 50, 0, {1, 50, 0, 0}, 0},
	    {"gap filled last", {{100, 100, false}, {0, 100, false}}, 200, 0, {2, 200, 0, 0}, 0},
	    {"duplicate of a queued one",
	     {{100, 100, false}, {100, 100, false}},
	     0,
	     1,
	     {1, 100, 1, 100},
	     0},
	    {"inside a queued one", {{100, 100, false}, {120, 30, false}}, 0, 1, {1, 100, 1, 30}, 0},
	    {"ends where a queued one ends", {{100, 100, false}, {150, 50, false}}, 0, 1, {1, 100, 1, 50},
	     0},
	    // One byte shared with each neighbour is cut too; the gap's own
	    // segment then delivers the whole run.
	    {"one byte over the predecessor",
	     {{100, 100, false}, {199, 51, false}, {0, 100, false}},
	     250,
	     0,
	     {3, 250, 0, 0},
	     0},
	    {"one byte over the successor",
	     {{100, 100, false}, {50, 51, false}, {0, 50, false}},
	     200,
	     0,
	     {3, 201, 0, 0},
	     0},
	    {"covers a queued one to its last byte", {{100, 50, false}, {90, 60, false}}, 0, 1,
	     {2, 110, 0, 0}, 0},
	    // [150, 350) loses 50 to each neighbour: 150 counted, the next
	    // one starts at 350.
	    {"trimmed on both sides",
	     {{100, 100, false}, {300, 100, false}, {150, 200, false}, {0, 100, false}},
	     400,
	     0,
	     {4, 450, 0, 0},
	     0},
	    {"covers a queued one", {{100, 50, false}, {90, 200, false}}, 0, 1, {2, 250, 0, 0}, 0},
	    {"covers two and cuts a third",
	     {{100, 10, false}, {120, 10, false}, {140, 20, false}, {95, 50, false}},
	     0,
	     2,
	     {4, 90, 0, 0},
	     0},
	    {"delivery stops at the first gap",
	     {{100, 10, false}, {120, 10, false}, {0, 100, false}},
	     110,
	     1,
	     {3, 120, 0, 0},
	     0},
	    {"FIN behind a gap waits", {{100, 10, true}}, 0, 1, {1, 10, 0, 0}, 0},
	    {"FIN reported when delivered", {{100, 10, true}, {0, 100, false}}, 110, 0, {2, 110, 0, 0},
	     TH_FIN},
	    {"FIN of a segment not delivered is not reported",
	     {{120, 10, true}, {100, 10, false}, {0, 100, false}},
	     110,
	     1,
	     {3, 120, 0, 0},
	     0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		TearDown();
		SetUp();
		struct tcpstat before = tcpstat;
		int last = -1;
		for (const Seg &s : r.segs) {
			last = seg(s.off, s.len, s.fin);
			EXPECT_FALSE(mtx_owned(&so.so_rcv.sb_mtx));
		}
		EXPECT_EQ(delivered(), r.delivered);
		EXPECT_EQ(tp.rcv_nxt - IRS, r.delivered);
		EXPECT_EQ(tp.reass_count, r.queued);
		EXPECT_EQ(tcpstat.rcv_oo_pack - before.rcv_oo_pack, r.counts.oo_pack);
		EXPECT_EQ(tcpstat.rcv_oo_byte - before.rcv_oo_byte, r.counts.oo_byte);
		EXPECT_EQ(tcpstat.rcv_dup_pack - before.rcv_dup_pack, r.counts.dup_pack);
		EXPECT_EQ(tcpstat.rcv_dup_byte - before.rcv_dup_byte, r.counts.dup_byte);
		EXPECT_EQ(tcpstat.rcv_mem_drop, before.rcv_mem_drop);
		EXPECT_EQ(last, r.last);
	}
}

// The per-connection limit refuses the next segment past a gap, counted
// both ways, and leaves what is queued; the one that fills the gap is
// always taken. The global count follows entries in and out.
TEST_F(TcpReass, PerConnectionLimit)
{
	int maxqlen = sysctl_int("net.inet.tcp.reass.maxqlen");
	ASSERT_EQ(maxqlen, 48);
	int cur0 = sysctl_int("net.inet.tcp.reass.cursegments");
	int over0 = sysctl_int("net.inet.tcp.reass.overflows");
	uint32_t drop0 = tcpstat.rcv_mem_drop;
	for (int i = 0; i < maxqlen; i++) {
		int kept = -1;
		EXPECT_EQ(seg(100 + 20 * (uint32_t)i, 10, false, &kept), 0);
		EXPECT_EQ(kept, 10);
	}
	EXPECT_EQ(tp.reass_count, maxqlen);
	EXPECT_EQ(sysctl_int("net.inet.tcp.reass.cursegments"), cur0 + maxqlen);
	int kept = -1;
	EXPECT_EQ(seg(100 + 20 * (uint32_t)maxqlen, 10, true, &kept), 0);
	EXPECT_EQ(kept, 0);
	EXPECT_EQ(sysctl_int("net.inet.tcp.reass.overflows"), over0 + 1);
	EXPECT_EQ(tcpstat.rcv_mem_drop, drop0 + 1);
	EXPECT_EQ(tp.reass_count, maxqlen);
	// The segment at rcv_nxt passes the full queue.
	EXPECT_EQ(seg(0, 110, false, &kept), 0);
	EXPECT_EQ(kept, 110);
	EXPECT_EQ(delivered(), 110u);
	EXPECT_EQ(tp.reass_count, maxqlen - 1);
	EXPECT_EQ(sysctl_int("net.inet.tcp.reass.cursegments"), cur0 + maxqlen - 1);
	EXPECT_EQ(tcpstat.rcv_mem_drop, drop0 + 1);
	// A smaller setting takes effect at once.
	int two = 2;
	sysctl_int("net.inet.tcp.reass.maxqlen", &two);
	EXPECT_EQ(seg(2000, 10, false, &kept), 0);
	EXPECT_EQ(kept, 0);
	sysctl_int("net.inet.tcp.reass.maxqlen", &maxqlen);
	tcp_reass_flush(&tp);
	EXPECT_EQ(sysctl_int("net.inet.tcp.reass.cursegments"), cur0);
}

// The system-wide limit: an entry is refused once the entries of all
// queues plus it reach the limit, whatever the connection holds.
TEST_F(TcpReass, SystemLimit)
{
	int saved = tcp_reass_maxseg;
	int cur = sysctl_int("net.inet.tcp.reass.cursegments");
	tcp_reass_maxseg = cur + 3;
	int over0 = sysctl_int("net.inet.tcp.reass.overflows");
	int kept = -1;
	seg(100, 10, false, &kept);
	EXPECT_EQ(kept, 10);
	seg(200, 10, false, &kept);
	EXPECT_EQ(kept, 10);
	seg(300, 10, false, &kept);
	EXPECT_EQ(kept, 0);
	EXPECT_EQ(tp.reass_count, 2);
	EXPECT_EQ(sysctl_int("net.inet.tcp.reass.overflows"), over0 + 1);
	// Still at the limit, the gap's own segment goes in and delivers.
	seg(0, 100, false, &kept);
	EXPECT_EQ(kept, 100);
	EXPECT_EQ(delivered(), 110u);
	tcp_reass_maxseg = saved;
}

// An entry the zone cannot give refuses the segment like a limit, but
// is counted only as a memory drop; a segment at rcv_nxt is no exception.
TEST_F(TcpReass, NoEntryDropsTheSegment)
{
	int saved_max = tcp_reass_maxseg, big = 1 << 20;
	tcp_reass_maxseg = big;
	int saved_qlen = sysctl_int("net.inet.tcp.reass.maxqlen", &big);
	uma_zone_set_max(tcp_reass_zone, 1);   // the pages it already has
	int over0 = sysctl_int("net.inet.tcp.reass.overflows");
	uint32_t drop0 = tcpstat.rcv_mem_drop;
	int kept = 1, queued = 0;
	for (uint32_t i = 0; i < 20000 && kept != 0; i++) {
		EXPECT_EQ(seg(100 + 2 * i, 1, false, &kept), 0);
		queued += kept;
	}
	ASSERT_EQ(kept, 0) << "the zone never ran out";
	EXPECT_EQ(tp.reass_count, queued);
	EXPECT_EQ(tcpstat.rcv_mem_drop, drop0 + 1);
	EXPECT_EQ(sysctl_int("net.inet.tcp.reass.overflows"), over0);
	EXPECT_EQ(seg(0, 100, true, &kept), 0);
	EXPECT_EQ(kept, 0);
	EXPECT_EQ(tcpstat.rcv_mem_drop, drop0 + 2);
	EXPECT_EQ(delivered(), 0u);
	tcp_reass_flush(&tp);
	tcp_reass_maxseg = saved_max;
	sysctl_int("net.inet.tcp.reass.maxqlen", &saved_qlen);
	uma_zone_set_max(tcp_reass_zone, tcp_reass_maxseg);
}

// Before ESTABLISHED nothing is delivered, even in order; the call
// without a segment delivers what is queued once the state allows it.
TEST_F(TcpReass, DeliveryWaitsForTheState)
{
	tp.state = TCPS_SYN_RECEIVED;
	seg(0, 40, false);
	seg(40, 10, true);
	EXPECT_EQ(delivered(), 0u);
	EXPECT_EQ(tp.rcv_nxt, IRS);
	EXPECT_EQ(tcp_reass(&tp, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(delivered(), 0u);
	tp.state = TCPS_ESTABLISHED;
	EXPECT_EQ(tcp_reass(&tp, nullptr, nullptr, nullptr), TH_FIN);
	EXPECT_EQ(delivered(), 50u);
	EXPECT_EQ(tp.reass_count, 0);
}

// A socket that can receive no more takes nothing, but the sequence
// space still moves on and the entries go.
TEST_F(TcpReass, ClosedReceiverFreesTheData)
{
	seg(100, 10, false);
	so.so_rcv.sb_state |= SBS_CANTRCVMORE;
	seg(0, 100, false);
	EXPECT_EQ(tp.rcv_nxt - IRS, 110u);
	EXPECT_EQ(so.so_rcv.sb_bytes, 0u);
	EXPECT_EQ(tp.reass_count, 0);
}

// The system-wide limit comes from the cluster count (a sixteenth), the
// boot tunable overrides it, and a change of the cluster count recomputes
// it.
TEST_F(TcpReass, SystemLimitSettings)
{
	int saved_max = tcp_reass_maxseg, saved_clusters = nmbclusters;
	uma_zone_t saved_zone = tcp_reass_zone;
	{
		kfix::EnvBlock env;
		env.load({"net.inet.tcp.reass.maxsegments=77"});
		tcp_reass_init();
		EXPECT_EQ(sysctl_int("net.inet.tcp.reass.maxsegments"), 77);
		uma_zdestroy(tcp_reass_zone);
		env.load({});
		tcp_reass_init();
		EXPECT_EQ(sysctl_int("net.inet.tcp.reass.maxsegments"), nmbclusters / 16);
		uma_zdestroy(tcp_reass_zone);
	}
	// Each start-up above made a zone of its own; the queue keeps the
	// one the other cases use.
	tcp_reass_zone = saved_zone;
	// A smaller count than any other listener acts on (the fragment
	// queue's limit only ever grows).
	nmbclusters = 16 * 5 + 3;
	EVENTHANDLER_INVOKE(nmbclusters_change);
	EXPECT_EQ(sysctl_int("net.inet.tcp.reass.maxsegments"), 5);
	nmbclusters = saved_clusters;
	tcp_reass_maxseg = saved_max;
	uma_zone_set_max(tcp_reass_zone, tcp_reass_maxseg);
}

} // namespace
