// TNP sockets between two guests (tests/kernel/tnp_sock_wire.py), nodes
// 4 and 5 on fxp0, through the driver's relay. UDP over TNP both ways:
// node 4's fresh socket (port 1024) sends 100 bytes to node 5's port
// 2000 until node 5 answers with 100 of its own. RDP: node 4 connects to
// node 5's listener on port 100 and sends 300 records of sizes 1 to 1000,
// node 5 checks each arrives once, whole and in order, and sends 300
// back; the relay drops, duplicates and reorders RDP frames meanwhile.
// A connect to node 5's port 101, where nothing listens, fails with
// ECONNREFUSED; node 4 closes and node 5 sees the connection end. Then
// keepalives: node 5 falls silent on a connection with keepalives agreed
// and node 4's fails with EHOSTDOWN; node 4 connects again once node 5
// speaks. A connect to port 103, whose segments the relay drops, gives up
// with ECONNREFUSED. Before its listener on port 100, node 5 listens on
// port 102 for the relay's own segments (as node 4, ports 3000 and up);
// the relay's last connection brings the record "crafted".

#include "net/if/if_attach.h"
#include "net/link/netisr.h"
#include "nettnp/tnp_var.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "tnp_ktest.h"

MALLOC_DECLARE(M_SONAME);

namespace {

using tnpk::wait_secs;

constexpr int RECORDS = 300;

struct socket *mk(int type, int proto)
{
	struct socket *so = nullptr;
	struct thread *td = curthread;
	if (socreate(AF_TNP, &so, type, proto, td->td_ucred, td) != 0)
		return nullptr;
	so->so_rcv.sb_timeo = 60 * hz;
	so->so_snd.sb_timeo = 60 * hz;
	return so;
}

struct sockaddr *at(struct sockaddr_tnp *a, uint32_t addr, uint16_t port)
{
	*a = {sizeof *a, AF_TNP, (uint16_t)(port >> 8 | port << 8), addr};
	return (struct sockaddr *)a;
}

int io(struct socket *so, char *buf, int len, enum uio_rw rw, struct sockaddr *to = nullptr,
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

// Record i: i % 1000 + 1 bytes, each (i + offset) & 0xff.
int fill(char *buf, int i)
{
	int n = i % 1000 + 1;
	for (int k = 0; k < n; k++)
		buf[k] = (char)((i + k) & 0xff);
	return n;
}

bool same(const char *buf, int n, int i)
{
	char want[1024];
	return n == fill(want, i) && memcmp(buf, want, (size_t)n) == 0;
}

void udp_node4(struct ktest_case *kt__)
{
	struct socket *so = mk(SOCK_DGRAM, 0);
	KT_REQUIRE(so != nullptr);
	struct sockaddr_tnp a;
	KT_CHECK_EQ(sobind(so, at(&a, 0, 0), curthread), 0);
	so->so_rcv.sb_timeo = hz;
	char buf[128];
	int got = -1;
	for (int i = 0; i < 60 && got < 0; i++) {
		memset(buf, '4', 100);
		KT_CHECK_EQ(io(so, buf, 100, UIO_WRITE, at(&a, 5, 2000)), 100);
		got = io(so, buf, sizeof buf, UIO_READ);
	}
	KT_CHECK_EQ(got, 100);
	KT_CHECK(got == 100 && buf[0] == '5' && buf[99] == '5');
	printf("tnp-sock: udp ok %d\n", got);
	soclose(so);
}

void udp_node5(struct ktest_case *kt__)
{
	struct socket *so = mk(SOCK_DGRAM, 0);
	KT_REQUIRE(so != nullptr);
	struct sockaddr_tnp a;
	KT_CHECK_EQ(sobind(so, at(&a, 0, 2000), curthread), 0);
	char buf[128];
	// A starved node 4 may miss its hellos and drop out of the neighbour
	// table between its datagram and the answer (EHOSTUNREACH); it sends
	// again once a second, so answer the next one.
	int sent = -1;
	for (int i = 0; i < 60 && sent != 100; i++) {
		struct sockaddr *from = nullptr;
		int got = io(so, buf, sizeof buf, UIO_READ, nullptr, &from);
		KT_CHECK_EQ(got, 100);
		KT_REQUIRE(from != nullptr);
		auto *f = (struct sockaddr_tnp *)from;
		if (i == 0)
			printf("tnp-sock: udp from %u port %u len %d\n", f->stnp_addr,
			       (unsigned)(f->stnp_port >> 8 | (f->stnp_port & 0xff) << 8), got);
		KT_CHECK_EQ(f->stnp_addr, 4u);
		memset(buf, '5', 100);
		sent = io(so, buf, 100, UIO_WRITE, from);
		free(from, M_SONAME);
		if (sent != 100)
			printf("tnp-sock: udp answer %d, again\n", sent);
	}
	KT_CHECK_EQ(sent, 100);
	soclose(so);
}

bool connected(struct socket *so)
{
	return (so->so_state & SS_CONNECTED) || so->so_error != 0 || sototcb(so) == nullptr;
}

// A blocking-style connect: the handshake's outcome, 0 or the errno.
int dial(struct socket *so, uint16_t port)
{
	struct sockaddr_tnp a;
	so->so_state |= SS_NONBLOCKING;
	int e = soconnect(so, at(&a, 5, port), curthread);
	so->so_state &= ~SS_NONBLOCKING;
	if (e != 0)
		return e;
	wait_secs(60, [&] { return connected(so); });
	return so->so_error != 0 ? so->so_error : (so->so_state & SS_CONNECTED) ? 0 : ETIMEDOUT;
}

int send_all(struct socket *so)
{
	char buf[1024];
	for (int i = 0; i < RECORDS; i++) {
		int n = fill(buf, i);
		if (int r = io(so, buf, n, UIO_WRITE); r != n)
			return r < 0 ? -r : EIO;
	}
	return 0;
}

// The records in order, each whole; the index of the first that is not.
int receive_all(struct socket *so)
{
	char buf[1024];
	for (int i = 0; i < RECORDS; i++) {
		int n = io(so, buf, sizeof buf, UIO_READ);
		if (!same(buf, n, i)) {
			printf("tnp-sock: record %d: got %d bytes\n", i, n);
			return i;
		}
	}
	return RECORDS;
}


struct socket *accept_one(struct socket *l);

int set_opt(struct socket *so, int name, int v)
{
	struct sockopt o{SOPT_SET, 3, name, &v, sizeof v, nullptr};
	return sosetopt(so, &o);
}

// Keepalives agreed (300 ms, limit 1 s): node 5 falls silent and the
// connection fails with EHOSTDOWN; once node 5 speaks again a new
// connection is made.
void keepalive_node4(struct ktest_case *kt__)
{
	struct socket *so = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_REQUIRE(so != nullptr);
	KT_CHECK_EQ(set_opt(so, RDP_OPT_KA_INTERVAL, 300), 0);
	KT_CHECK_EQ(set_opt(so, RDP_OPT_KA_LIMIT, 1000), 0);
	int one = 1;
	KT_CHECK_EQ(so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
	KT_CHECK_EQ(dial(so, 100), 0);
	printf("tnp-sock: keepalive connected\n");
	KT_CHECK(wait_secs(60, [&] { return so->so_error != 0; }));
	printf("tnp-sock: keepalive error %d\n", so->so_error);
	KT_CHECK_EQ(so->so_error, EHOSTDOWN);
	soclose(so);
	so = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_REQUIRE(so != nullptr);
	int e = dial(so, 100);
	printf("tnp-sock: reconnect %d\n", e);
	KT_CHECK_EQ(e, 0);
	char buf[16] = "again";
	KT_CHECK_EQ(io(so, buf, 5, UIO_WRITE), 5);
	KT_CHECK(wait_secs(60, [&] { return so->so_snd.sb_bytes == 0; }));
	soclose(so);
}

// Node 5's side: the keepalive connection accepted, then its output cut
// until node 4's next SYN arrives; that connection's record is read.
void keepalive_node5(struct ktest_case *kt__, struct socket *l, ifd_t *ifd)
{
	struct socket *so = accept_one(l);
	KT_REQUIRE(so != nullptr);
	ifd->ifd_devflags |= IFD_DEVF_OUTPUT_OFF;
	printf("tnp-sock: silent\n");
	KT_CHECK(wait_secs(120, [&] { return !TAILQ_EMPTY(&l->so_pending_q); }));
	ifd->ifd_devflags &= ~IFD_DEVF_OUTPUT_OFF;
	printf("tnp-sock: speaking again\n");
	struct socket *again = accept_one(l);
	KT_REQUIRE(again != nullptr);
	char buf[16];
	KT_CHECK_EQ(io(again, buf, sizeof buf, UIO_READ), 5);
	KT_CHECK(wait_secs(120, [&] { return !(again->so_state & SS_CONNECTED); }));
	soclose(again);
	soclose(so);
}

void rdp_node4(struct ktest_case *kt__)
{
	struct socket *so = nullptr;
	int e = ECONNREFUSED;
	// Node 5's listener may not be up yet: a refused connect is retried.
	// (It listens after the relay's crafted connections, some 30 s.)
	for (int i = 0; i < 150 && e == ECONNREFUSED; i++) {
		if (so != nullptr) {
			soclose(so);
			pause("tnps", hz);
		}
		so = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
		KT_REQUIRE(so != nullptr);
		e = dial(so, 100);
	}
	KT_CHECK_EQ(e, 0);
	printf("tnp-sock: rdp start\n");
	KT_CHECK_EQ(send_all(so), 0);
	KT_CHECK_EQ(receive_all(so), RECORDS);
	printf("tnp-sock: rdp records ok\n");
	KT_CHECK(wait_secs(120, [&] { return so->so_snd.sb_bytes == 0; }));
	printf("tnp-sock: rdp done rexmit %u\n", (unsigned)rdpstat.rdps_sndrexmit);
	// Node 5 waits for this connection's end, so it still answers here.
	struct socket *c = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_REQUIRE(c != nullptr);
	int r = dial(c, 101);
	printf("tnp-sock: closed port %d\n", r);
	KT_CHECK_EQ(r, ECONNREFUSED);
	soclose(c);
	c = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_REQUIRE(c != nullptr);
	// A SYN refused on the way out (the neighbour aged out while the host
	// starved the peer) still counts as a try but never reaches the wire.
	uint32_t unsent = rdp_syn_unsent;
	r = dial(c, 103);
	printf("tnp-sock: unanswered %d unsent %u\n", r, (unsigned)(rdp_syn_unsent - unsent));
	KT_CHECK_EQ(r, ECONNREFUSED);
	soclose(c);
	soclose(so);
	keepalive_node4(kt__);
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
	so->so_rcv.sb_timeo = 60 * hz;
	so->so_snd.sb_timeo = 60 * hz;
	return so;
}

// The relay's connection to port 102 that completed its handshake and
// sent one record; connections it reset after opening them may come
// first, and read nothing.
void crafted_node5(struct ktest_case *kt__, struct socket *l)
{
	char buf[64];
	int n = -1;
	for (int i = 0; i < 4 && n <= 0; i++) {
		struct socket *so = accept_one(l);
		KT_REQUIRE(so != nullptr);
		n = (so->so_state & SS_CONNECTED) ? io(so, buf, sizeof buf - 1, UIO_READ) : 0;
		soclose(so);
	}
	KT_CHECK_EQ(n, 7);
	if (n > 0) {
		buf[n] = 0;
		printf("tnp-sock: crafted record %s\n", buf);
	}
	KT_CHECK(n == 7 && memcmp(buf, "crafted", 7) == 0);
}

void rdp_node5(struct ktest_case *kt__, ifd_t *ifd)
{
	struct socket *l = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_REQUIRE(l != nullptr);
	struct socket *l102 = mk(SOCK_SEQPACKET, TNP_PROTO_RDP);
	KT_REQUIRE(l102 != nullptr);
	struct sockaddr_tnp a;
	KT_CHECK_EQ(sobind(l102, at(&a, 0, 102), curthread), 0);
	KT_CHECK_EQ(solisten(l102, 4, curthread), 0);
	// The interrupt profile counts the relay's segments by port.
	int on = 1, off = 0;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.isr.rdp_intr_profile", nullptr, nullptr, &on,
					sizeof on, nullptr, 0),
		    0);
	printf("tnp-sock: crafted listening\n");
	crafted_node5(kt__, l102);
	KT_CHECK(to_rdp_port != nullptr && from_rdp_port != nullptr);
	if (to_rdp_port != nullptr && from_rdp_port != nullptr)
		printf("tnp-sock: profile to 102 %u from 3003 %u\n", (unsigned)to_rdp_port[102],
		       (unsigned)from_rdp_port[3003]);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.isr.rdp_intr_profile", nullptr, nullptr, &off,
					sizeof off, nullptr, 0),
		    0);
	KT_CHECK_EQ(sobind(l, at(&a, 0, 100), curthread), 0);
	KT_CHECK_EQ(solisten(l, 4, curthread), 0);
	printf("tnp-sock: listening\n");
	struct socket *so = accept_one(l);
	KT_REQUIRE(so != nullptr);
	KT_CHECK_EQ(receive_all(so), RECORDS);
	KT_CHECK_EQ(send_all(so), 0);
	printf("tnp-sock: rdp records ok\n");
	// Node 4's close: its RST ends the connection.
	KT_CHECK(wait_secs(180, [&] { return !(so->so_state & SS_CONNECTED); }));
	printf("tnp-sock: peer closed\n");
	soclose(so);
	keepalive_node5(kt__, l, ifd);
	soclose(l);
	soclose(l102);
}

} // namespace

KTEST(tnp_sock_wire)
{
	const char *n = ktest_getenv("ktest.tnpsock");
	if (n == nullptr)
		KT_SKIP("run by tnp_sock_wire.py");
	uint32_t node = (uint32_t)(n[0] - '0'), peer = node == 4 ? 5 : 4;
	ifd_t *ifd0 = ifd_find("fxp0", 4);
	KT_REQUIRE(ifd0 != nullptr);
	KT_REQUIRE(tnpk::tnp_unit(ifd0, node) != nullptr);
	printf("tnp-sock: up %u\n", node);
	KT_REQUIRE(wait_secs(90, [&] { return tnp_neighbor_lookup(peer, nullptr) != nullptr; }));
	printf("tnp-sock: learned %u\n", peer);
	if (node == 4) {
		udp_node4(kt__);
		rdp_node4(kt__);
	} else {
		udp_node5(kt__);
		rdp_node5(kt__, ifd0);
	}
	printf("tnp-sock: done\n");
}
