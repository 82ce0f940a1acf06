// Socket buffers: reservation and its limits, room, the append family
// with coalescing, out-of-band insertion, dropping and flushing, control
// messages, the sleep lock and the wake-up of select waiters and knotes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_kmem.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/eventvar.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Sockbuf : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		kfix::enter();
		fake::kmem_boot();
		kfix::sysctl_tree();
		static bool inited;
		if (!inited) {
			if (!eventhandler_lists_initted)
				eventhandler_init(nullptr);
			if (zone_mbuf == nullptr)
				mbuf_init(nullptr);
			inited = true;
		}
		if (!mtx_initialized(&sellock))
			selectinit(nullptr);
		mbufs0 = mbstat.m_mbufs;
		clusts0 = mbstat.m_mclusts;
		bzero(&ui_mtx, sizeof(ui_mtx));
		mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
		ui = {};
		ui.ui_mtxp = &ui_mtx;
		cred = {};
		cred.cr_uidinfo = &ui;
		so = {};
		so.so_cred = &cred;
		mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
		mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
		sb = &so.so_rcv;
		sb->sb_hiwat = 100000;
		sb->sb_mbuf_max = 800000;
	}
	void TearDown() override
	{
		sb->sb_flags = 0;
		sbflush(&so.so_rcv);
		sbflush(&so.so_snd);
		EXPECT_EQ(mbufs0, mbstat.m_mbufs);
		EXPECT_EQ(clusts0, mbstat.m_mclusts);
		kfix::leave();
	}
	int sysctl_ulong(const char *name, u_long v)
	{
		u_long o;
		size_t len = sizeof(o);
		return kernel_sysctlbyname(&kfix::thread(), name, &o, &len, &v, sizeof(v), nullptr,
					   0);
	}
	struct mbuf *data(int len, short type = MT_DATA, int flags = 0, bool cluster = false)
	{
		struct mbuf *m = cluster ? m_getcl(M_WAITOK, type, flags)
					 : mb_alloc_mbuf(M_WAITOK, type, flags);
		for (int i = 0; i < len; i++)
			m->m_data[i] = (char)(next++);
		m->m_len = len;
		if (flags & M_PKTHDR)
			m->m_pkthdr.len = len;
		return m;
	}
	// Every record's bytes, and the accounting redone from the chains.
	std::vector<Bytes> records(u_int *bytes = nullptr, u_int *storage = nullptr)
	{
		std::vector<Bytes> out;
		u_int b = 0, s = 0;
		struct mbuf *last = nullptr, *lastrec = nullptr;
		for (struct mbuf *r = sb->sb_chain; r; r = r->m_nextpkt) {
			Bytes rb;
			lastrec = r;
			for (struct mbuf *m = r; m; m = m->m_next) {
				rb.insert(rb.end(), m->m_data, m->m_data + m->m_len);
				b += m->m_len;
				s += MSIZE + ((m->m_flags & M_EXT) ? m->m_ext.ext_size : 0);
				last = m;
			}
			out.push_back(rb);
		}
		EXPECT_EQ(last, sb->sb_chain_tail);
		EXPECT_EQ(lastrec, sb->sb_lastrecord);
		if (bytes)
			*bytes = b;
		if (storage)
			*storage = s;
		EXPECT_EQ(b, sb->sb_bytes);
		EXPECT_EQ(s, sb->sb_mbuf_bytes);
		return out;
	}
	u_int mbufs0 = 0, clusts0 = 0;
	struct mtx ui_mtx;
	struct uidinfo ui;
	struct ucred cred;
	struct socket so;
	struct sockbuf *sb = nullptr;
	unsigned char next = 1;
};

TEST_F(Sockbuf, MaxsockbufLimitsAndTheLargestReservation)
{
	u_long saved = sb_max, saved_adj = sb_max_adj;
	EXPECT_EQ(14913080ul, sb_max_adj);
	EXPECT_EQ(EINVAL, sysctl_ulong("kern.ipc.maxsockbuf", 2303));
	EXPECT_EQ(saved, sb_max);
	EXPECT_EQ(0, sysctl_ulong("kern.ipc.maxsockbuf", 2304));
	EXPECT_EQ(2048ul, sb_max_adj);
	sb_max = saved;
	sb_max_adj = saved_adj;

	struct sockbuf *s = &so.so_snd;
	s->sb_hiwat = 0;
	SOCKBUF_LOCK(s);
	EXPECT_EQ(1, sbreserve_locked(s, sb_max_adj, &so, nullptr));
	EXPECT_EQ(sb_max_adj, s->sb_hiwat);
	EXPECT_EQ((u_int)sb_max, s->sb_mbuf_max); // 8 x the mark, at most sb_max
	EXPECT_EQ((int64_t)sb_max_adj, ui.ui_sbsize);
	EXPECT_EQ(0, sbreserve_locked(s, sb_max_adj + 1, &so, nullptr));
	EXPECT_EQ(1, sbreserve_locked(s, 1000, &so, nullptr));
	EXPECT_EQ(8000u, s->sb_mbuf_max);
	s->sb_lowat = 5000;
	EXPECT_EQ(1, sbreserve_locked(s, 3000, &so, nullptr));
	EXPECT_EQ(3000, s->sb_lowat); // lowered to the new mark
	sbrelease_locked(s, &so);
	EXPECT_EQ(0, ui.ui_sbsize);
	EXPECT_EQ(0u, s->sb_mbuf_max);
	SOCKBUF_UNLOCK(s);
}

TEST_F(Sockbuf, SoreserveSetsTheLowWaterMarks)
{
	so.so_rcv.sb_hiwat = so.so_snd.sb_hiwat = 0;
	ASSERT_EQ(0, soreserve(&so, 8192, 4096));
	EXPECT_EQ(1, so.so_rcv.sb_lowat);
	EXPECT_EQ(2048, so.so_snd.sb_lowat);
	so.so_snd.sb_lowat = so.so_rcv.sb_lowat = 0;
	ASSERT_EQ(0, soreserve(&so, 1000, 4096));
	EXPECT_EQ(1000, so.so_snd.sb_lowat); // the send mark is smaller
	EXPECT_EQ(ENOBUFS, soreserve(&so, 8192, sb_max_adj + 1));
	EXPECT_EQ(0u, so.so_snd.sb_hiwat); // the send part was returned
	EXPECT_EQ(4096, ui.ui_sbsize);
	sbrelease(&so.so_rcv, &so);
	sbrelease(&so.so_snd, &so);
	EXPECT_EQ(0, ui.ui_sbsize);
	sb->sb_hiwat = 100000;
	sb->sb_mbuf_max = 800000;
}

TEST_F(Sockbuf, RoomIsTheSmallerLimitAndNeverNegative)
{
	struct {
		u_int bytes, hiwat, mb, mbmax, room;
	} cases[] = {
	    {0, 1000, 0, 8000, 1000},    {400, 1000, 256, 8000, 600},
	    {10, 1000, 8000, 8000, 0},   // storage limit reached: no room
	    {10, 1000, 9000, 8000, 0},   {1000, 1000, 0, 8000, 0},
	    {1200, 1000, 0, 8000, 0},    {10, 1000, 7900, 8000, 100},
	};
	for (auto &c : cases) {
		struct sockbuf s{};
		s.sb_bytes = c.bytes;
		s.sb_hiwat = c.hiwat;
		s.sb_mbuf_bytes = c.mb;
		s.sb_mbuf_max = c.mbmax;
		EXPECT_EQ(c.room, sb_room(&s)) << c.bytes << " " << c.mb;
	}
}

TEST_F(Sockbuf, SmallAppendsCoalesceUpToTheLimit)
{
	SOCKBUF_LOCK(sb);
	struct mbuf *big = data(100, MT_DATA, 0, true);
	sbappendstream_locked(sb, big);
	sbappendstream_locked(sb, data(0, MT_DATA, 0, true)); // empty: freed
	struct mbuf *c1024 = m_getcl(M_WAITOK, MT_DATA, 0);
	c1024->m_len = 1024;
	memset(c1024->m_data, 7, 1024);
	sbappendstream_locked(sb, c1024);
	EXPECT_EQ(nullptr, sb->sb_chain->m_next); // copied behind the first
	EXPECT_EQ(1124, sb->sb_chain->m_len);
	struct mbuf *c1025 = m_getcl(M_WAITOK, MT_DATA, 0);
	c1025->m_len = 1025;
	sbappendstream_locked(sb, c1025);
	EXPECT_EQ(c1025, sb->sb_chain->m_next); // linked
	sbappendstream_locked(sb, data(10, MT_OOBDATA));
	EXPECT_NE(nullptr, sb->sb_chain->m_next->m_next); // another type is not merged
	u_int bytes;
	auto r = records(&bytes);
	EXPECT_EQ(1u, r.size());
	EXPECT_EQ(1124u + 1025 + 10, bytes);
	EXPECT_EQ(0u, sb->sb_ctl);
	SOCKBUF_UNLOCK(sb);
}

TEST_F(Sockbuf, RecordsAddressesAndControl)
{
	SOCKBUF_LOCK(sb);
	struct mbuf *r1 = data(5, MT_DATA, M_PKTHDR);
	r1->m_flags |= M_EOR;
	sbappend_locked(sb, r1);
	sbappend_locked(sb, data(3)); // the last record ended: a new record
	sbappendrecord_locked(sb, data(4));
	struct sockaddr sa{};
	sa.sa_len = 16;
	sa.sa_family = AF_INET;
	struct mbuf *ctl = sbcreatecontrol((caddr_t) "abcd", 4, 1, 0xffff);
	ASSERT_NE(nullptr, ctl);
	ASSERT_EQ(1, sbappendaddr_locked(sb, &sa, data(6, MT_DATA, M_PKTHDR), ctl));
	ASSERT_EQ(1, sbappendcontrol_locked(sb, data(2), sbcreatecontrol(nullptr, 0, 2, 3)));
	auto r = records();
	ASSERT_EQ(5u, r.size());
	EXPECT_EQ(5u, r[0].size());
	EXPECT_EQ(3u, r[1].size());
	EXPECT_EQ(4u, r[2].size());
	EXPECT_EQ(16u + 16 + 6, r[3].size());
	EXPECT_EQ(12u + 2, r[4].size());
	EXPECT_EQ(16u + 16 + 12, sb->sb_ctl); // address and control bytes
	EXPECT_EQ(MT_CONTROL, sb->sb_lastrecord->m_type);

	// Out-of-band data goes ahead of ordinary records.
	sbdroprecord_locked(sb);
	struct mbuf *oob = data(1, MT_OOBDATA);
	sbinsertoob_locked(sb, oob);
	EXPECT_EQ(oob, sb->sb_chain);
	struct mbuf *oob2 = data(1, MT_OOBDATA);
	sbinsertoob_locked(sb, oob2);
	EXPECT_EQ(oob2, sb->sb_chain->m_nextpkt); // behind the first out-of-band record
	records();
	// A chain inserted ahead leaves the buffer's tail where it was.
	struct mbuf *tail = sb->sb_chain_tail, *last = sb->sb_lastrecord;
	struct mbuf *oob3 = data(1, MT_OOBDATA);
	oob3->m_next = data(2);
	sbinsertoob_locked(sb, oob3);
	EXPECT_EQ(oob3, sb->sb_chain->m_nextpkt->m_nextpkt);
	EXPECT_EQ(tail, sb->sb_chain_tail);
	EXPECT_EQ(last, sb->sb_lastrecord);
	records();

	// A datagram with too long an address, or too little room, is refused
	// and the caller keeps its chains.
	struct {
		uint8_t alen;
		u_int hiwat;
	} refused[] = {{233, 100000}, {16, 10}};
	for (auto &c : refused) {
		u_int hiwat = sb->sb_hiwat;
		sb->sb_hiwat = c.hiwat == 10 ? sb->sb_bytes + 10 : c.hiwat;
		unsigned char big[256] = {};
		auto a = (struct sockaddr *)big;
		a->sa_len = c.alen;
		struct mbuf *m = data(20, MT_DATA, M_PKTHDR);
		u_int before = sb->sb_bytes;
		EXPECT_EQ(0, sbappendaddr_locked(sb, a, m, nullptr)) << (int)c.alen;
		EXPECT_EQ(before, sb->sb_bytes);
		EXPECT_EQ(nullptr, m->m_next);
		m_freem(m);
		sb->sb_hiwat = hiwat;
	}
	struct mbuf *nohdr = data(1);
	EXPECT_THROW(sbappendaddr_locked(sb, &sa, nohdr, nullptr), fake::Panic);
	m_freem(nohdr);
	SOCKBUF_UNLOCK(sb);
}

// A datagram is taken when its address, data and control fit the room
// exactly, and refused one byte over; the longest address that is taken
// (232 bytes) arrives whole, ahead of the data.
TEST_F(Sockbuf, DatagramAppendAtItsLimits)
{
	SOCKBUF_LOCK(sb);
	struct {
		uint8_t alen;
		int datalen, ctllen;
		int over; // room beyond what the record needs
		int taken;
	} rows[] = {
	    {232, 20, 0, 1000, 1}, {16, 40, 0, 0, 1}, {16, 40, 0, -1, 0},
	    {16, 40, 16, 0, 1},    {16, 40, 16, -1, 0}, {200, 300, 0, -1, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << (int)r.alen << "+" << r.datalen << "+" << r.ctllen
						<< " over " << r.over);
		sbflush_locked(sb);
		sb->sb_hiwat = (u_int)(r.alen + r.datalen + r.ctllen + r.over);
		unsigned char abuf[256];
		for (int i = 0; i < 256; i++)
			abuf[i] = (unsigned char)(0x80 + i);
		auto a = (struct sockaddr *)abuf;
		a->sa_len = r.alen;
		struct mbuf *m = r.datalen > 200 ? data(0, MT_DATA, M_PKTHDR) : data(r.datalen, MT_DATA, M_PKTHDR);
		if (r.datalen > 200) {
			m->m_next = data(r.datalen - 200 > 232 ? 232 : r.datalen - 200);
			m->m_len = 200;
			m->m_pkthdr.len = 200 + m->m_next->m_len;
		}
		int total = m->m_pkthdr.len;
		struct mbuf *ctl = nullptr;
		if (r.ctllen != 0)
			ctl = sbcreatecontrol((caddr_t) "ctl!", r.ctllen - 12, 1, 0xffff);
		int got = sbappendaddr_locked(sb, a, m, ctl);
		EXPECT_EQ(got, r.taken);
		if (!got) {
			m_freem(m);
			m_freem(ctl);
			EXPECT_EQ(sb->sb_bytes, 0u);
			continue;
		}
		auto recs = records();
		ASSERT_EQ(recs.size(), 1u);
		ASSERT_EQ(recs[0].size(), (size_t)(r.alen + r.ctllen + total));
		EXPECT_EQ(0, memcmp(recs[0].data() + 1, abuf + 1, r.alen - 1)) << "the address";
		EXPECT_EQ(recs[0][0], r.alen);
	}
	SOCKBUF_UNLOCK(sb);
}

// An empty mbuf at the head of a new last record is dropped, and the
// record then starts at the mbuf that follows it; an append that fits the
// last mbuf's trailing room exactly is copied into it.
TEST_F(Sockbuf, EmptyHeadAndExactFit)
{
	SOCKBUF_LOCK(sb);
	struct mbuf *empty = data(0);
	empty->m_next = data(5);
	sbappend_locked(sb, empty);
	auto r = records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].size(), 5u);
	sbappendrecord_locked(sb, data(3));
	r = records();
	ASSERT_EQ(r.size(), 2u);
	sbflush_locked(sb);

	struct mbuf *n = data(100);
	int room = (int)m_trailingspace(n);
	sbappendstream_locked(sb, n);
	sbappendstream_locked(sb, data(room));
	EXPECT_EQ(nullptr, sb->sb_chain->m_next) << room << " bytes fill the room";
	EXPECT_EQ(100 + room, sb->sb_chain->m_len);
	sbappendstream_locked(sb, data(1));
	EXPECT_NE(nullptr, sb->sb_chain->m_next) << "no room left";
	records();
	SOCKBUF_UNLOCK(sb);
}

TEST_F(Sockbuf, DropAndFlushKeepTheAccounting)
{
	SOCKBUF_LOCK(sb);
	Bytes all;
	for (int i = 0; i < 4; i++) {
		struct mbuf *m = data(150 + i * 400, MT_DATA, 0, i > 0);
		all.insert(all.end(), m->m_data, m->m_data + m->m_len);
		sbappendstream_locked(sb, m);
	}
	for (int drop : {1, 149, 232, 1001}) {
		sbdrop_locked(sb, drop);
		all.erase(all.begin(), all.begin() + drop);
		auto r = records();
		ASSERT_EQ(1u, r.size());
		EXPECT_EQ(all, r[0]) << drop;
	}
	sbappendrecord_locked(sb, data(10));
	sbdrop_locked(sb, (int)all.size() + 3); // into the second record
	auto r = records();
	ASSERT_EQ(1u, r.size());
	EXPECT_EQ(7u, r[0].size());
	EXPECT_THROW(sbdrop_locked(sb, 100), fake::Panic);
	// The panic stopped the drop half-way: what it freed is gone.
	EXPECT_EQ(0u, sb->sb_bytes);
	EXPECT_EQ(0u, sb->sb_mbuf_bytes);
	sb->sb_chain = sb->sb_chain_tail = sb->sb_lastrecord = nullptr;
	SOCKBUF_UNLOCK(sb);
	sbflush(sb);
	EXPECT_EQ(nullptr, sb->sb_chain);
	EXPECT_EQ(0u, sb->sb_mbuf_bytes);
	sb->sb_flags |= SB_LOCK;
	sbappend(sb, data(3));
	EXPECT_THROW(sbflush(sb), fake::Panic);
	if (mtx_owned(&sb->sb_mtx))
		SOCKBUF_UNLOCK(sb);
	sb->sb_flags = 0;
}

TEST_F(Sockbuf, ControlMessageSizes)
{
	struct {
		int size;
		bool built, cluster;
		int len;
	} cases[] = {{2036, true, true, 2048}, {2037, false, false, 0},
		     {220, true, false, 232},  {221, true, true, 236},
		     {0, true, false, 12}};
	for (auto &c : cases) {
		std::vector<char> d(c.size, 'x');
		struct mbuf *m = sbcreatecontrol(d.data(), c.size, 7, 9);
		EXPECT_EQ(c.built, m != nullptr) << c.size;
		if (!m)
			continue;
		EXPECT_EQ(c.cluster, (m->m_flags & M_EXT) != 0) << c.size;
		EXPECT_EQ(c.len, m->m_len) << c.size;
		EXPECT_EQ(MT_CONTROL, m->m_type);
		auto h = mtod(m, struct cmsghdr *);
		EXPECT_EQ((u_int)c.size + 12, h->cmsg_len);
		EXPECT_EQ(9, h->cmsg_level);
		EXPECT_EQ(7, h->cmsg_type);
		m_freem(m);
	}
}

int ev_calls;
int count_event(struct knote *, long hint)
{
	ev_calls++;
	return hint == 0;
}
struct filterops count_ops = {1, nullptr, nullptr, count_event};
int upcalls;
void upcall(struct socket *, void *, int waitf)
{
	EXPECT_EQ(M_NOWAIT, waitf);
	upcalls++;
}

TEST_F(Sockbuf, WakeupReachesSelectKnotesAndTheUpcall)
{
	struct kqueue kq{};
	mtx_init(&kq.kq_lock, "kqueue", nullptr, MTX_DEF);
	TAILQ_INIT(&kq.kq_head);
	knlist_init(&kq.kq_sel.si_note, &kq.kq_lock, nullptr, nullptr, nullptr);
	knlist_init(&sb->sb_sel.si_note, &sb->sb_mtx, nullptr, nullptr, nullptr);
	struct knote kn{};
	kn.kn_kq = &kq;
	kn.kn_fop = &count_ops;
	kn.kn_status = KN_DETACHED;
	knlist_add(&sb->sb_sel.si_note, &kn, 0);
	EXPECT_FALSE(kn.kn_status & KN_DETACHED);
	ev_calls = upcalls = 0;

	struct thread *td = &kfix::thread();
	selrecord(td, &sb->sb_sel);
	struct thread other{};
	selrecord(&other, &sb->sb_sel); // a second waiter collides
	EXPECT_TRUE(sb->sb_sel.si_flags & SI_COLL);
	u_int coll = nselcoll;
	so.so_upcall = upcall;
	sb->sb_flags |= SB_SEL | SB_WAIT | SB_UPCALL;
	SOCKBUF_LOCK(sb);
	sorwakeup_locked(&so);
	EXPECT_FALSE(mtx_owned(&sb->sb_mtx)); // released
	EXPECT_EQ(nullptr, sb->sb_sel.si_thread);
	EXPECT_EQ(coll + 1, nselcoll);
	EXPECT_EQ(0, sb->sb_flags & (SB_SEL | SB_WAIT));
	EXPECT_EQ(1, ev_calls);
	EXPECT_TRUE(kn.kn_status & KN_QUEUED);
	EXPECT_EQ(1, kq.kq_count);
	EXPECT_EQ(1, upcalls);

	// Without anybody wanting it, only the lock is released.
	sb->sb_flags = 0;
	SOCKBUF_LOCK(sb);
	socantrcvmore_locked(&so);
	EXPECT_TRUE(sb->sb_state & SBS_CANTRCVMORE);
	EXPECT_FALSE(mtx_owned(&sb->sb_mtx));
	EXPECT_EQ(1, ev_calls);
	knote(nullptr, 0, 0); // nothing
	knlist_remove(&sb->sb_sel.si_note, &kn, 0);
	EXPECT_TRUE(kn.kn_status & KN_DETACHED);
	EXPECT_TRUE(knlist_empty(&sb->sb_sel.si_note));

	struct xsockbuf x;
	sb->sb_lowat = 3;
	sbtoxsockbuf(sb, &x);
	EXPECT_EQ(sb->sb_hiwat, x.sb_hiwat);
	EXPECT_EQ(3, x.sb_lowat);
}

// Sleepers on the buffer: woken by the wake-up, timed out by sb_timeo,
// and a second taker of the sleep lock waits for the first.
TEST_F(Sockbuf, WaitersSleepUntilWokenOrTimedOut)
{
	__pcpu[0].pc_curthread = &thread0; // the fake scheduler's own thread
	int r1 = -1, r2 = -1, r3 = -1;
	auto k1 = fake::spawn("w1", 150, [&] {
		SOCKBUF_LOCK(sb);
		r1 = sbwait(sb);
		SOCKBUF_UNLOCK(sb);
	});
	fake::run();
	ASSERT_TRUE(TD_IS_SLEEPING(fake::td(k1)));
	EXPECT_STREQ("sbwait", fake::td(k1)->td_wmesg);
	EXPECT_TRUE(sb->sb_flags & SB_WAIT);
	SOCKBUF_LOCK(sb);
	sorwakeup_locked(&so);
	EXPECT_EQ(0, fake::run());
	EXPECT_EQ(0, r1);

	sb->sb_timeo = 3;
	fake::spawn("w2", 150, [&] {
		SOCKBUF_LOCK(sb);
		r2 = sbwait(sb);
		SOCKBUF_UNLOCK(sb);
	});
	fake::run();
	fake::tick(4);
	EXPECT_EQ(0, fake::run());
	EXPECT_EQ(EWOULDBLOCK, r2);
	sb->sb_timeo = 0;
	sb->sb_flags = 0;

	SOCKBUF_LOCK(sb);
	ASSERT_EQ(0, sb_lock(sb));
	SOCKBUF_UNLOCK(sb);
	auto k3 = fake::spawn("w3", 150, [&] {
		SOCKBUF_LOCK(sb);
		r3 = sb_lock(sb);
		sb_unlock(sb);
		SOCKBUF_UNLOCK(sb);
	});
	fake::run();
	ASSERT_TRUE(TD_IS_SLEEPING(fake::td(k3)));
	EXPECT_STREQ("sblock", fake::td(k3)->td_wmesg);
	EXPECT_TRUE(sb->sb_flags & SB_WANT);
	SOCKBUF_LOCK(sb);
	sb_unlock(sb);
	SOCKBUF_UNLOCK(sb);
	EXPECT_EQ(0, fake::run());
	EXPECT_EQ(0, r3);
	EXPECT_EQ(0, sb->sb_flags & (SB_LOCK | SB_WANT));
	__pcpu[0].pc_curthread = &kfix::thread();
}

TEST_F(Sockbuf, SleepLockIsTakenAndGivenBack)
{
	SOCKBUF_LOCK(sb);
	EXPECT_EQ(0, sb_lock(sb));
	EXPECT_TRUE(sb->sb_flags & SB_LOCK);
	sb->sb_flags |= SB_WANT;
	sb_unlock(sb);
	EXPECT_EQ(0, sb->sb_flags & (SB_LOCK | SB_WANT));
	SOCKBUF_UNLOCK(sb);
}

// Which bytes count as control: addresses and control messages, not the
// data of any kind (a send's own type 24 included), across every way
// bytes come and go.
TEST_F(Sockbuf, ControlCountFollowsTheTypes)
{
	struct {
		short type;
		bool ctl;
	} rows[] = {{MT_DATA, false},   {MT_OOBDATA, false}, {MT_SOSEND, false},
		    {MT_SONAME, true},  {MT_CONTROL, true},  {MT_HEADER, true}};
	SOCKBUF_LOCK(sb);
	for (auto &r : rows) {
		u_int want = r.ctl ? 30 : 0;
		sbappendrecord_locked(sb, data(20, r.type));
		EXPECT_EQ(r.ctl ? 20u : 0u, sb->sb_ctl) << r.type;
		sbappend_locked(sb, data(10, r.type)); // coalesced behind
		EXPECT_EQ(want, sb->sb_ctl) << r.type;
		sbdrop_locked(sb, 5); // the front part of an mbuf
		EXPECT_EQ(r.ctl ? 25u : 0u, sb->sb_ctl) << r.type;
		sbdrop_locked(sb, 25);
		EXPECT_EQ(0u, sb->sb_ctl) << r.type;
		EXPECT_EQ(0u, sb->sb_bytes) << r.type;
		records();
	}
	SOCKBUF_UNLOCK(sb);
}

// The coalescing rules one by one: the size limit with room to spare,
// read-only and shared storage, and the end-of-record mark moving to the
// rest of a record.
TEST_F(Sockbuf, CoalescingNeedsRoomSizeAndWritableStorage)
{
	SOCKBUF_LOCK(sb);
	struct mbuf *first = data(10, MT_DATA, 0, true);
	sbappendstream_locked(sb, first);
	struct mbuf *c1025 = m_getcl(M_WAITOK, MT_DATA, 0);
	c1025->m_len = 1025; // fits the first cluster's room, but is too big to copy
	sbappendstream_locked(sb, c1025);
	EXPECT_EQ(c1025, first->m_next);
	sbflush_locked(sb);

	first = data(10, MT_DATA, 0, true);
	first->m_flags |= M_RDONLY;
	sbappendstream_locked(sb, first);
	struct mbuf *small = data(5);
	sbappendstream_locked(sb, small);
	EXPECT_EQ(small, first->m_next); // read-only storage is not written
	sbflush_locked(sb);

	first = data(10, MT_DATA, M_PKTHDR, true);
	struct mbuf *shared = m_copym(first, 0, M_COPYALL, M_WAITOK);
	ASSERT_NE(nullptr, shared);
	sbappendstream_locked(sb, first);
	small = data(5);
	sbappendstream_locked(sb, small);
	EXPECT_EQ(small, first->m_next); // the cluster has another user
	EXPECT_EQ(10, shared->m_len);
	m_freem(shared);
	sbflush_locked(sb);

	struct mbuf *r = data(4);
	r->m_flags |= M_EOR;
	struct mbuf *tail = data(300, MT_DATA, 0, true);
	r->m_next = tail;
	sbappendrecord_locked(sb, r);
	EXPECT_FALSE(r->m_flags & M_EOR);
	EXPECT_TRUE(tail->m_flags & M_EOR); // the mark ends the record
	sbappend_locked(sb, data(3));
	EXPECT_EQ(2u, records().size()); // so the next append is a new record
	SOCKBUF_UNLOCK(sb);
}

TEST_F(Sockbuf, ControlAppendNeedsRoomForControlAndData)
{
	SOCKBUF_LOCK(sb);
	sb->sb_hiwat = 40;
	struct mbuf *ctl = sbcreatecontrol(nullptr, 8, 1, 0xffff); // 20 bytes
	struct mbuf *m = data(21);
	EXPECT_EQ(0, sbappendcontrol_locked(sb, m, ctl));
	EXPECT_EQ(0u, sb->sb_bytes);
	EXPECT_EQ(nullptr, ctl->m_next); // the chains stay the caller's
	m->m_len = 20;
	EXPECT_EQ(1, sbappendcontrol_locked(sb, m, ctl));
	EXPECT_EQ(40u, sb->sb_bytes);
	EXPECT_EQ(20u, sb->sb_ctl);
	SOCKBUF_UNLOCK(sb);
	sb->sb_hiwat = 100000;
}

} // namespace
