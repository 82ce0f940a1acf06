// RDP records per second beside UDP-over-TNP datagrams per second, 64 and
// 1,024 bytes, between two test kernels (nodes 4 and 5 on fxp0, socket
// netdevs joined by the relay of tests/kernel/tnp_sock_wire.py, which
// bench/tnp_kbench.py runs without faults). Node 4 sends, node 5 receives.
// A pass of each side moves PASS records: RDP through one connection with
// the default send limit (16 outstanding), timed until every record is
// acknowledged; UDP over TNP as fast as fxp0 takes them, timed until node 5
// answers the end marker with the count it received (the rate is of the
// datagrams delivered; the losses are reported). The sides run in
// interleaved rounds; each RDP record is checked at node 5 (size and
// sequence number), the passes' counts at node 4. Linked into the test
// kernel and run only when booted with ktest.bench and ktest.tnpsock;
// ktest.tnpbench=smoke moves 16 records a pass (tnp_bench_smoke in ctest).

#include "sys/ktest.h"

#include "net/if/if_attach.h"
#include "nettnp/tnp_var.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "../tests/kernel/tnp_ktest.h"
#include "kbench.h"

MALLOC_DECLARE(M_SONAME);

namespace {

using tnpk::wait_secs;

constexpr uint16_t RDP_PORT = 110, UDP_PORT = 2010;
int pass_records = 256;

struct socket *mk(int type, int proto)
{
	struct socket *so = nullptr;
	if (socreate(AF_TNP, &so, type, proto, curthread->td_ucred, curthread) != 0)
		return nullptr;
	return so;
}

struct sockaddr *at(struct sockaddr_tnp *a, uint32_t addr, uint16_t port)
{
	*a = {sizeof *a, AF_TNP, (uint16_t)(port >> 8 | port << 8), addr};
	return (struct sockaddr *)a;
}

int io(struct socket *so, void *buf, int len, enum uio_rw rw, struct sockaddr *to = nullptr,
       struct sockaddr **from = nullptr)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = rw;
	u.uio_td = curthread;
	int flags = 0;
	int e = rw == UIO_WRITE ? sosend(so, to, &u, nullptr, nullptr, 0, curthread)
				: soreceive(so, from, &u, nullptr, nullptr, &flags);
	return e != 0 ? -e : len - u.uio_resid;
}

// Records carry their size and a running sequence number in the first 8
// bytes (both little-endian), the rest a pattern of the number.
void fill(uint8_t *buf, int size, uint32_t seq)
{
	memset(buf, (int)(seq & 0xff), (size_t)size);
	le32enc(buf, (uint32_t)size);
	le32enc(buf + 4, seq);
}

// ---- node 5 ----

struct Sink {
	struct socket *so;
	uint32_t next;     // the sequence number expected
	long bad;
	volatile int done;
};

void rdp_sink(void *arg)
{
	auto *s = (Sink *)arg;
	static uint8_t buf[1100];
	for (;;) {
		int n = io(s->so, buf, sizeof buf, UIO_READ);
		if (n <= 0)
			break;
		if (n < 8 || le32dec(buf) != (uint32_t)n || le32dec(buf + 4) != s->next ||
		    buf[n - 1] != (uint8_t)(s->next & 0xff))
			s->bad++;
		s->next++;
	}
	s->done = 1;
	wakeup((void *)&s->done);
	kthread_exit(0);
}

struct socket *accept_one(struct socket *l)
{
	if (!wait_secs(120, [&] { return !TAILQ_EMPTY(&l->so_done_q); }))
		return nullptr;
	mtx_lock(&accept_mtx);
	struct socket *so = TAILQ_FIRST(&l->so_done_q);
	TAILQ_REMOVE(&l->so_done_q, so, so_list);
	l->so_done_len--;
	so->so_queue_state &= ~SQ_COMP;
	so->so_head = nullptr;
	so->so_count++;
	mtx_unlock(&accept_mtx);
	struct sockaddr *nam = nullptr;
	if (soaccept(so, &nam) == 0 && nam != nullptr)
		free(nam, M_SONAME);
	so->so_state &= ~SS_NO_FILE_REF;
	return so;
}

void node5(struct ktest_case *kt__)
{
	struct sockaddr_tnp a;
	struct socket *l = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	struct socket *u = mk(SOCK_DGRAM, 0);
	KT_REQUIRE(l != nullptr && u != nullptr);
	KT_CHECK_EQ(sobind(l, at(&a, 0, RDP_PORT), curthread), 0);
	KT_CHECK_EQ(solisten(l, 1, curthread), 0);
	KT_CHECK_EQ(sobind(u, at(&a, 0, UDP_PORT), curthread), 0);
	KT_CHECK_EQ(soreserve(u, 16 * 1024, 512 * 1024), 0);
	printf("tnp-bench: listening\n");
	static Sink sink;
	sink = {};
	sink.so = accept_one(l);
	KT_REQUIRE(sink.so != nullptr);
	struct proc *p = nullptr;
	int e = kthread_create(rdp_sink, &sink, &p, 0, 0, "tnpbsink");
	KT_REQUIRE(e == 0);
	// Datagrams of a pass counted until its end marker ("E", the pass)
	// is answered with the count; "Q" ends the run.
	static uint8_t buf[1100];
	uint32_t count = 0;
	for (;;) {
		struct sockaddr *from = nullptr;
		int n = io(u, buf, sizeof buf, UIO_READ, nullptr, &from);
		if (n == 5 && (buf[0] == 'E' || buf[0] == 'Q') && from != nullptr) {
			uint8_t ans[8];
			memcpy(ans, buf + 1, 4);
			le32enc(ans + 4, count);
			io(u, ans, sizeof ans, UIO_WRITE, from);
			count = 0;
			if (buf[0] == 'Q') {
				free(from, M_SONAME);
				break;
			}
		} else if (n > 5) {
			count++;
		}
		if (from != nullptr)
			free(from, M_SONAME);
	}
	KT_CHECK(wait_secs(120, [&] { return sink.done != 0; }));
	printf("tnp-bench: records %u, bad %ld; udp in %u, full socket %u\n", sink.next, sink.bad,
	       (unsigned)tudpstat.tudps_ipackets, (unsigned)tudpstat.tudps_fullsock);
	KT_CHECK_EQ(sink.bad, 0);
	soclose(sink.so);
	soclose(u);
	soclose(l);
}

// ---- node 4 ----

struct Source {
	struct socket *rdp, *udp;
	uint32_t seq;          // RDP records sent
	uint32_t pass;         // UDP passes made
	uint32_t delivered;    // of the last UDP pass
	long udp_sent, udp_got, udp_nobufs;
	int size;
	bool rdp_ok, udp_ok;
};

// The end marker of pass `pass` (kind 'E' or 'Q') until node 5's answer.
bool marker(Source *s, uint8_t kind, uint32_t pass, uint32_t *count)
{
	struct sockaddr_tnp a;
	uint8_t m[5] = {kind};
	le32enc(m + 1, pass);
	s->udp->so_rcv.sb_timeo = hz / 50 > 0 ? hz / 50 : 1;   // a lost marker: again in 20 ms
	for (int i = 0; i < 1500; i++) {
		if (io(s->udp, m, sizeof m, UIO_WRITE, at(&a, 5, UDP_PORT)) != (int)sizeof m)
			pause("tnpbm", 1);
		uint8_t ans[8];
		int n;
		while ((n = io(s->udp, ans, sizeof ans, UIO_READ)) == 8)
			if (le32dec(ans) == pass) {
				*count = le32dec(ans + 4);
				return true;
			}
	}
	return false;
}

void rdp_pass(Source *s)
{
	static uint8_t buf[1024];
	s->rdp_ok = true;
	for (int i = 0; i < pass_records; i++) {
		fill(buf, s->size, s->seq);
		if (io(s->rdp, buf, s->size, UIO_WRITE) != s->size) {
			s->rdp_ok = false;
			return;
		}
		s->seq++;
	}
	// Until every record is acknowledged.
	for (int t = 0; s->rdp->so_snd.sb_bytes != 0 && s->rdp->so_error == 0 && t < 60 * hz; t++)
		pause("tnpbr", 1);
	s->rdp_ok = s->rdp->so_snd.sb_bytes == 0 && s->rdp->so_error == 0;
}

void udp_pass(Source *s)
{
	static uint8_t buf[1024];
	struct sockaddr_tnp a;
	s->pass++;
	for (int i = 0; i < pass_records; i++) {
		fill(buf, s->size, (uint32_t)i);
		int r;
		while ((r = io(s->udp, buf, s->size, UIO_WRITE, at(&a, 5, UDP_PORT))) == -ENOBUFS) {
			s->udp_nobufs++;
			pause("tnpbu", 1);
		}
		s->udp_sent++;
	}
	s->delivered = 0;
	s->udp_ok = marker(s, 'E', s->pass, &s->delivered);
	s->udp_got += s->delivered;
}

// Records (or datagrams) a second of count in ns.
long per_sec(long count, int64_t ns)
{
	return ns > 0 ? (long)(count * 1000000000ll / ns) : 0;
}

void node4(struct ktest_case *kt__)
{
	static Source s;
	s = {};
	s.udp = mk(SOCK_DGRAM, 0);
	KT_REQUIRE(s.udp != nullptr);
	struct sockaddr_tnp a;
	KT_CHECK_EQ(sobind(s.udp, at(&a, 0, 0), curthread), 0);
	int e = ECONNREFUSED;
	for (int i = 0; i < 60 && e != 0; i++) {
		if (s.rdp != nullptr) {
			soclose(s.rdp);
			pause("tnpbc", hz);
		}
		s.rdp = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
		KT_REQUIRE(s.rdp != nullptr);
		s.rdp->so_state |= SS_NONBLOCKING;
		e = soconnect(s.rdp, at(&a, 5, RDP_PORT), curthread);
		s.rdp->so_state &= ~SS_NONBLOCKING;
		if (e == 0) {
			wait_secs(60, [&] {
				return (s.rdp->so_state & SS_CONNECTED) || s.rdp->so_error != 0;
			});
			e = s.rdp->so_error != 0 ? s.rdp->so_error
			    : (s.rdp->so_state & SS_CONNECTED) ? 0 : ETIMEDOUT;
		}
	}
	KT_REQUIRE(e == 0);
	s.rdp->so_snd.sb_timeo = 60 * hz;
	printf("tnp-bench: connected\n");
	static const int sizes[] = {64, 1024};
	for (int size : sizes) {
		s.size = size;
		kbench::Figure fr, fu;
		int failures = 0;
		long got0 = s.udp_got, sent0 = s.udp_sent;
		kbench::interleaved([&] { rdp_pass(&s); }, [&] { return s.rdp_ok; },
				    [&] { udp_pass(&s); }, [&] { return s.udp_ok; }, &fr, &fu,
				    &failures);
		KT_CHECK_EQ(failures, 0);
		// The UDP figure is of the datagrams delivered, on average per pass.
		long passes = kbench::ROUNDS + 1;   // with the warm-up
		long got = (s.udp_got - got0) / passes;
		long rr_min = per_sec(pass_records, fr.min), rr_med = per_sec(pass_records, fr.median);
		long ur_min = per_sec(got, fu.min), ur_med = per_sec(got, fu.median);
		long ratio100 = ur_med > 0 ? rr_med * 100 / ur_med : 0;
		long sa = fr.min > 0 ? (fr.median - fr.min) * 100 / fr.min : 0;
		long sb = fu.min > 0 ? (fu.median - fu.min) * 100 / fu.min : 0;
		printf("bench: tnp %d-byte records: RDP %ld/%ld records/s, UDP over TNP %ld/%ld "
		       "datagrams/s delivered (%ld of %ld) (best/median of %d interleaved rounds of "
		       "%d), ratio %ld.%02ld, spread %ld%%\n",
		       size, rr_min, rr_med, ur_min, ur_med, s.udp_got - got0, s.udp_sent - sent0,
		       kbench::ROUNDS, pass_records, ratio100 / 100, ratio100 % 100,
		       sa > sb ? sa : sb);
	}
	uint32_t last = 0;
	KT_CHECK(marker(&s, 'Q', ++s.pass, &last));
	printf("tnp-bench: rdp sent %u, rexmit %u, udp nobufs %ld\n", s.seq,
	       (unsigned)rdpstat.rdps_sndrexmit, s.udp_nobufs);
	soclose(s.rdp);
	soclose(s.udp);
}

} // namespace

KTEST(bench_tnp)
{
	const char *n = ktest_getenv("ktest.tnpsock");
	if (ktest_getenv("ktest.bench") == nullptr || n == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench, by bench/tnp_kbench.py");
	const char *mode = ktest_getenv("ktest.tnpbench");
	pass_records = mode != nullptr && strcmp(mode, "smoke") == 0 ? 16 : 256;
	uint32_t node = (uint32_t)(n[0] - '0'), peer = node == 4 ? 5 : 4;
	ifd_t *ifd0 = ifd_find("fxp0", 4);
	KT_REQUIRE(ifd0 != nullptr);
	KT_REQUIRE(tnpk::tnp_unit(ifd0, node) != nullptr);
	KT_REQUIRE(wait_secs(90, [&] { return tnp_neighbor_lookup(peer, nullptr) != nullptr; }));
	printf("tnp-bench: learned %u\n", peer);
	if (node == 4)
		node4(kt__);
	else
		node5(kt__);
	printf("tnp-bench: done\n");
}
