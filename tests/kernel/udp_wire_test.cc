// UDP sockets against the host's Linux stack (tests/kernel/udp_wire.py):
// fxp0's unit 0 gets 192.0.2.2/24, the host 192.0.2.1 runs a Python echo
// server on port 7777. The guest's client sends datagrams of 1, 1472,
// 1473 (fragmented) and 65507 bytes on a connected socket and reads each
// echo back; 65508 bytes are refused; a datagram whose checksum sums to
// zero goes out as 0xffff; a connected socket to the host's closed port
// 7778 learns ECONNREFUSED from Linux's port unreachable, and the errors
// of the unreachables Linux's filter sends for 7779 to 7781. Then the guest
// serves echoes on port 7 for the host's client (the script checks them
// and its own ECONNREFUSED from the guest's closed port 9), and counts
// what crafted frames from scapy do (crafted()). Runs only under
// udp_wire.py (ktest.udpwire).

#include "dev/fxp/if_fxp.h"
#include "dev/qvthost/qvthost.h"
#include "netinet/in_pcb.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/if/if_request.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/udp_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

MALLOC_DECLARE(M_SONAME);

namespace {

const uint8_t GUEST[4] = {192, 0, 2, 2}, HOST[4] = {192, 0, 2, 1}, NET[4] = {192, 0, 2, 0};
constexpr int BIG = 65507;

template <typename F> bool wait_for(F cond, int tenths)
{
	for (int i = 0; i < tenths && !cond(); i++)
		pause("udpw", hz / 10 > 0 ? hz / 10 : 1);
	return cond();
}

} // namespace

// fxp0's unit 0 with 192.0.2.2/24 (the TCP wire case shares it).
iff_t *wire_unit(ifd_t *ifd)
{
	struct fxp_ifd_req freq = {};
	if (fxp_ifdconfig(ifd, 2, &freq) != 0)
		return nullptr;
	wait_for([&] { return !(ifd->ifd_devflags & FXP_IFD_LINKDOWN); }, 100);
	struct ether_ifl_req lreq = {};
	ifl_t *ifl = nullptr;
	if (ether_iflconfig(ifd, nullptr, 1, &lreq, &ifl) != 0)
		return nullptr;
	struct in_ether_iff_req req = {};
	req.ir_base.fr_af = 2;
	iff_t *iff = nullptr;
	if (ether_iffconfig(ifl, nullptr, 1, &req, &iff, nullptr) != 0)
		return nullptr;
	struct in_ifa_args a = {};
	a.ia_local_len = 32;
	a.ia_local = GUEST;
	a.ia_dst_len = 24;
	a.ia_dst = NET;
	a.ia_plen = 24;
	ifa_t *ifa = nullptr;
	return iff->iff_procs->ifarequest(iff, 1, &a, &ifa) == 0 ? iff : nullptr;
}

namespace {

struct sockaddr_in sin_of(const uint8_t *a, uint16_t port)
{
	struct sockaddr_in s = {sizeof s, AF_INET, in_htons(port), {a[0], a[1], a[2], a[3]}, {}};
	return s;
}

int setint(struct socket *so, int level, int name, int v)
{
	struct sockopt s{};
	s.sopt_dir = SOPT_SET;
	s.sopt_level = level;
	s.sopt_name = name;
	s.sopt_val = &v;
	s.sopt_valsize = sizeof v;
	return sosetopt(so, &s);
}

struct socket *udp_socket()
{
	struct socket *so = nullptr;
	if (socreate(AF_INET, &so, SOCK_DGRAM, IPPROTO_UDP, curthread->td_ucred, curthread) != 0)
		return nullptr;
	setint(so, 0xffff, SO_SNDBUF, 200000);
	setint(so, 0xffff, SO_RCVBUF, 300000);
	return so;
}

int send_buf(struct socket *so, const uint8_t *buf, int len, const struct sockaddr_in *to)
{
	struct iovec iov = {const_cast<uint8_t *>(buf), (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_WRITE;
	u.uio_td = curthread;
	return sosend(so, (struct sockaddr *)to, &u, nullptr, nullptr, 0, curthread);
}

// One datagram within the time given: its length, or -errno.
int recv_buf(struct socket *so, uint8_t *buf, int cap, struct sockaddr_in *from, int tenths)
{
	for (int i = 0; i <= tenths; i++) {
		struct iovec iov = {buf, (size_t)cap};
		struct uio u{};
		u.uio_iov = &iov;
		u.uio_iovcnt = 1;
		u.uio_resid = cap;
		u.uio_segflg = UIO_SYSSPACE;
		u.uio_rw = UIO_READ;
		u.uio_td = curthread;
		struct sockaddr *sa = nullptr;
		int flags = MSG_NO_WAIT;
		int e = soreceive(so, &sa, &u, nullptr, nullptr, &flags);
		if (sa != nullptr) {
			if (from != nullptr)
				memcpy(from, sa, sizeof *from);
			free(sa, M_SONAME);
		}
		if (e == 0)
			return cap - (int)u.uio_resid;
		if (e != EWOULDBLOCK)
			return -e;
		pause("udpw", hz / 10 > 0 ? hz / 10 : 1);
	}
	return -EWOULDBLOCK;
}

void pattern(uint8_t *b, int n, int seed)
{
	for (int i = 0; i < n; i++)
		b[i] = (uint8_t)(i * 7 + seed);
}

// Payload bytes that make the datagram's one's-complement sum 0xffff, so
// that the computed checksum is 0 and must be sent as 0xffff.
void zero_sum_payload(uint8_t *p, uint16_t sport, uint16_t dport)
{
	p[0] = 'Z';
	p[1] = 'Z';
	p[2] = p[3] = 0;
	uint32_t s = be16dec(GUEST) + be16dec(GUEST + 2) + be16dec(HOST) + be16dec(HOST + 2) + 17 +
		     12 + sport + dport + 12 + be16dec(p);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	be16enc(p + 2, (uint16_t)(0xffff - s));
}

void client(struct ktest_case *kt__, uint8_t *out, uint8_t *in)
{
	struct socket *so = udp_socket();
	KT_REQUIRE(so != nullptr);
	struct sockaddr_in echo = sin_of(HOST, 7777);
	KT_REQUIRE(soconnect(so, (struct sockaddr *)&echo, curthread) == 0);
	const int sizes[] = {1, 1472, 1473, BIG};
	for (int n : sizes) {
		pattern(out, n, n);
		KT_CHECK_EQ(send_buf(so, out, n, nullptr), 0);
		int got = recv_buf(so, in, BIG + 16, nullptr, 100);
		KT_CHECK_EQ(got, n);
		KT_CHECK(got == n && memcmp(in, out, (size_t)n) == 0);
		printf("udp-wire: client size %d got %d\n", n, got);
	}
	KT_CHECK_EQ(send_buf(so, out, BIG + 1, nullptr), EMSGSIZE);
	soclose(so);

	// Bound to a port of its own so the checksum can be made to sum to 0.
	so = udp_socket();
	KT_REQUIRE(so != nullptr);
	struct sockaddr_in me = sin_of(GUEST, 4444);
	KT_REQUIRE(sobind(so, (struct sockaddr *)&me, curthread) == 0);
	uint8_t z[4];
	zero_sum_payload(z, 4444, 7777);
	KT_CHECK_EQ(send_buf(so, z, 4, &echo), 0);
	KT_CHECK_EQ(recv_buf(so, in, 64, nullptr, 100), 4);
	printf("udp-wire: zero-sum sent\n");
	soclose(so);

	// The host's unreachables reach the connected socket: its closed port,
	// then the ports its filter rejects (udp_wire.py's nft rules).
	const struct {
		uint16_t port;
		int error;
	} refusals[] = {
		{7778, ECONNREFUSED},  // port unreachable
		{7779, ECONNREFUSED},  // administratively prohibited
		{7780, ECONNREFUSED},  // host prohibited
		{7781, EHOSTUNREACH},  // host unreachable
	};
	for (const auto &r : refusals) {
		so = udp_socket();
		KT_REQUIRE(so != nullptr);
		struct sockaddr_in closed = sin_of(HOST, r.port);
		KT_REQUIRE(soconnect(so, (struct sockaddr *)&closed, curthread) == 0);
		KT_CHECK_EQ(send_buf(so, out, 10, nullptr), 0);
		bool seen = wait_for([&] { return so->so_error != 0; }, 100);
		KT_CHECK(seen);
		KT_CHECK_EQ(recv_buf(so, in, 64, nullptr, 0), -r.error);
		printf("udp-wire: port %d refused %s\n", r.port, seen ? "seen" : "not seen");
		soclose(so);
	}
}

void server(struct ktest_case *kt__, uint8_t *buf)
{
	struct socket *so = udp_socket();
	KT_REQUIRE(so != nullptr);
	struct sockaddr_in any = sin_of((const uint8_t *)"\0\0\0\0", 7);
	KT_REQUIRE(sobind(so, (struct sockaddr *)&any, curthread) == 0);
	printf("udp-wire: server-ready\n");
	int served = 0;
	for (int i = 0; i < 4; i++) {
		struct sockaddr_in from{};
		int n = recv_buf(so, buf, BIG + 16, &from, 300);
		if (n < 0)
			break;
		if (send_buf(so, buf, n, &from) == 0)
			served++;
	}
	KT_CHECK_EQ(served, 4);
	printf("udp-wire: served %d\n", served);
	// The script's refused check needs the guest up: it says when it is done.
	int n = recv_buf(so, buf, 64, nullptr, 300);
	KT_CHECK(n == 3 && memcmp(buf, "bye", 3) == 0);
	soclose(so);
}

struct socket *bound(const uint8_t *a, uint16_t port, bool reuse)
{
	struct socket *so = udp_socket();
	if (so == nullptr)
		return nullptr;
	if (reuse)
		setint(so, SOL_SOCKET, SO_REUSE_PORT, 1);
	struct sockaddr_in sin = sin_of(a, port);
	if (sobind(so, (struct sockaddr *)&sin, curthread) != 0) {
		soclose(so);
		return nullptr;
	}
	return so;
}

// How many datagrams wait on the socket (read without waiting).
int drain(struct socket *so, uint8_t *buf)
{
	int n = 0;
	while (recv_buf(so, buf, BIG + 16, nullptr, 0) >= 0)
		n++;
	return n;
}

// Datagrams the platform's receive hook saw on UDP blocks.
int udp_hook_seen;
int count_udp(struct mbuf *, void *pcb)
{
	auto *inp = (struct inpcb *)pcb;
	uint16_t port = in_htons(inp->inp_lport);
	if (inp->inp_pcbinfo == &udbinfo && port >= 8000 && port <= 8002)
		udp_hook_seen++;
	return 0;
}

// Frames made by scapy on the host: port 0, a UDP length short of and
// beyond the IP payload, a zero and a bad checksum, broadcasts to a
// closed and to a shared port, and one to a port with a wildcard and an
// address-bound socket.
void crafted(struct ktest_case *kt__, uint8_t *buf)
{
	const uint8_t ANY[4] = {0, 0, 0, 0};
	struct socket *wild = bound(ANY, 8000, true), *mine = bound(GUEST, 8000, true);
	struct socket *b1 = bound(ANY, 8001, true), *b2 = bound(ANY, 8001, true);
	struct socket *c = bound(ANY, 8002, false);
	KT_REQUIRE(wild != nullptr && mine != nullptr && b1 != nullptr && b2 != nullptr &&
		   c != nullptr);
	struct udpstat before = udpstat;
	struct wek_props_t *wp = wek_props_now();
	KT_REQUIRE(wp != nullptr);
	int (*saved_hook)(struct mbuf *, void *) = wp->rip_input_hook;
	wp->rip_input_hook = count_udp;
	udp_hook_seen = 0;
	printf("udp-wire: crafted-ready\n");
	// Trimmed to its UDP length, then the zero checksum, then the end mark.
	KT_CHECK_EQ(recv_buf(c, buf, 256, nullptr, 300), 92);
	KT_CHECK_EQ(recv_buf(c, buf, 256, nullptr, 100), 12);
	KT_CHECK_EQ(recv_buf(c, buf, 256, nullptr, 100), 3);
	KT_CHECK(memcmp(buf, "end", 3) == 0);
	KT_CHECK_EQ(udpstat.udps_badlen - before.udps_badlen, 1u);
	KT_CHECK_EQ(udpstat.udps_badsum - before.udps_badsum, 1u);
	KT_CHECK_EQ(udpstat.udps_noport - before.udps_noport, 1u);  // the closed broadcast
	KT_CHECK_EQ(udpstat.udps_noportbcast - before.udps_noportbcast, 1u);
	KT_CHECK_EQ(drain(mine, buf), 1);
	KT_CHECK_EQ(drain(wild, buf), 0);
	KT_CHECK_EQ(drain(b1, buf) + drain(b2, buf), 1);
	wp->rip_input_hook = saved_hook;
	// Each delivered datagram passed the hook: three on c, one each on
	// the address-bound and the shared port.
	KT_CHECK_EQ(udp_hook_seen, 5);
	printf("udp-wire: crafted done\n");
	soclose(wild);
	soclose(mine);
	soclose(b1);
	soclose(b2);
	soclose(c);
}

int set_sysctl(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

} // namespace

KTEST(udp_wire)
{
	if (ktest_getenv("ktest.udpwire") == nullptr)
		KT_SKIP("run by udp_wire.py");
	ifd_t *ifd = ifd_find("fxp0", 4);
	KT_REQUIRE(ifd != nullptr);
	KT_REQUIRE(wire_unit(ifd) != nullptr);
	// The 65,507-byte echo comes back in 45 fragments.
	KT_REQUIRE(set_sysctl("net.inet.ip.maxfragsperpacket", 64) == 0);
	auto *out = (uint8_t *)malloc(BIG + 16, M_TEMP, M_WAITOK);
	auto *in = (uint8_t *)malloc(BIG + 16, M_TEMP, M_WAITOK);
	printf("udp-wire: ready\n");
	client(kt__, out, in);
	server(kt__, in);
	crafted(kt__, in);
	free(out, M_TEMP);
	free(in, M_TEMP);
	printf("udp-wire: done\n");
}
