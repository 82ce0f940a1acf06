// UDP over IPv4: input through the PCB groups scoped by the receiving
// interface's route table, output that builds both headers itself, the
// control input of ICMP errors, the socket requests and the lists.

#include "netinet/udp_var.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/link/netisr.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_cksum.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_cmsg.h"
#include "netinet/ip_iri.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_options.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// A weak symbol that nothing defines has a null address. Each use therefore has to test the
// address first, as udp_input does for the variable and udp_ctloutput for the function.
#define WEAK __attribute__((weak))

extern "C" {
// The receiving-interface check of IPv4 input (net.inet.ip.ip_iif_restrict).
extern int ip_iif_restrict WEAK;
int ip_ctloutput(struct socket *so, struct sockopt *sopt) WEAK;
}

namespace {

constexpr int UDP_HDRLEN = 8;
constexpr int IP_HDRLEN = 20;
constexpr int LOG_INFO_PRI = 6;
constexpr uint32_t M_BMCAST = 0x100;
constexpr uint32_t M_PRIORITY = 0x200;
constexpr int PRC_HOSTDEAD = 6;
// The number of entries in inetctlerrmap; udp_ctlinput uses it as the index bound, so the two have
// to change together.
constexpr int PRC_NCMDS = 22;

// The addresses come straight out of a header and are copied byte by byte, as they need not be
// aligned there. ulen is the UDP length, header included, and the result is the starting sum
// in_checksum continues from.
uint32_t pseudo_sum(const void *src, const void *dst, uint16_t ulen)
{
	uint32_t a, b;
	memcpy(&a, src, 4);
	memcpy(&b, dst, 4);
	return in_pseudo_sum(a, b, IPPROTO_UDP, ulen);
}

void print_addr(char *buf, const uint8_t *a)
{
	uint32_t ina;
	memcpy(&ina, a, 4);
	inet_ntoa_r(ina, buf);
}

// Ends the life of a datagram nobody listens for: each path frees the mbuf or hands it to
// icmp_error, so the caller must not touch it afterwards. Logging and counting come first, so they
// also cover datagrams that get no answer.
void no_socket(struct mbuf *m, const uint8_t *ip, const uint8_t *uh)
{
	if (udp_log_in_vain) {
		char d[16], s[16];
		print_addr(d, ip + 16);
		print_addr(s, ip + 12);
		kern_log(LOG_INFO_PRI, "Connection attempt to UDP %s:%d from %s:%d\n", d,
			 be16dec(uh + 2), s, be16dec(uh));
	}
	udpstat.udps_noport++;
	// A broadcast or multicast is dropped without an ICMP reply, since one datagram could
	// otherwise draw an answer from every host that received it.
	if (m->m_flags & M_BMCAST) {
		udpstat.udps_noportbcast++;
		m_freem(m);
		return;
	}
	if (udp_blackhole) {
		m_freem(m);
		return;
	}
	// Type 3, code 3: destination unreachable, port unreachable.
	icmp_error(m, 3, 3, 0, 0, nullptr, 0);
}

// Takes over the mbuf and disposes of it on every path. The block's lock is held by the caller,
// who also releases it. The headers have to stay in front until the control data is gathered and
// the platform hook has run, because both are given the datagram from its IP header on.
void udp_append(struct inpcb *inp, struct mbuf *m, int iphlen, const struct sockaddr_in *from)
{
	struct socket *so = inp->inp_socket;
	if (so == nullptr) {
		m_freem(m);
		return;
	}
	struct mbuf *control = nullptr;
	if (ip_wants_control(inp) || (so->so_options & SO_BIN_TIME))
		control = ip_savecontrol(inp, mtod(m, const uint8_t *), m);
	control = parse_mtag_to_cmsg(control, m);
	// The platform's receive hook, shared with raw IP, sees the datagram
	// with its headers.
	const wek_props_t *wp = wek_props_now();
	// Both the property table and the hook inside it may be absent.
	if (wp != nullptr && wp->rip_input_hook != nullptr)
		wp->rip_input_hook(m, inp);
	// Unless the socket asked for headers through UDP_OPT_HDRINCL, the reader gets the payload
	// alone: with a 20-byte IP header, 28 bytes are cut from the front.
	if (!(inp->inp_flags & INP_HDRINCL_RECV))
		m_adj(m, iphlen + UDP_HDRLEN);
	SOCKBUF_LOCK(&so->so_rcv);
	// Zero means the receive buffer had no room. The buffer has then taken neither chain, so both
	// the datagram and its control data are freed here.
	if (sbappendaddr_locked(&so->so_rcv, (const struct sockaddr *)from, m, control) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		udpstat.udps_fullsock++;
		net_rx_wasted++;
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return;
	}
	// This call also releases the socket buffer's lock, which is why no unlock precedes it.
	sorwakeup_locked(so);
}

// Returning the block tells the caller that its lock is still held. The error is stored before the
// wakeups, and both sides are woken, so a sleeping reader or writer finds it.
struct inpcb *udp_notify(struct inpcb *inp, int error)
{
	struct socket *so = inp->inp_socket;
	if (so == nullptr)
		return inp;
	so->so_error = (u_short)error;
	sorwakeup(so);
	sowwakeup(so);
	return inp;
}

struct inpcb *sotoinpcb(struct socket *so)
{
	return (struct inpcb *)so->so_pcb;
}

bool is_mcast_or_bcast(uint32_t a)
{
	uint32_t h = in_htonl(a);
	return (h >> 28) == 0xe || h == 0xffffffffu;
}

// A multicast or broadcast send's source: the block's multicast source
// when the send leaves on the block's interface, else the primary address
// of the interface it leaves on. Without an interface there is none to
// send from (the table's default address may be the loopback's).
int mcast_source(struct inpcb *inp, rtb_t *rtb, uint32_t ifindex, uint32_t *src)
{
	if (inp->inp_mcast_src != 0 && inp->inp_ifindex == ifindex) {
		*src = inp->inp_mcast_src;
		return 0;
	}
	if (ifindex == 0) {
		const iff_t *def = in_default_family(inp);
		if (def == nullptr || def->iff_ifl == nullptr)
			return EHOSTUNREACH;
		ifindex = def->iff_ifl->ifl_index;
	}
	*src = in_primary(rtb, nullptr, ifindex, 0, 1);
	return 0;
}

// Where a send goes and from where: steps of the send that need the
// table lock. Leaves the route to pass on in *rtp.
int send_addresses(struct inpcb *inp, const struct sockaddr_in *sin, struct ucred *cred,
		   uint32_t given_src, bool mcast, uint32_t ifindex, rtb_t *rtb, uint32_t *src,
		   uint16_t *sport, uint32_t *dst, uint16_t *dport, rtentry_t **rtp)
{
	// A connected socket has its addresses and ports fixed already. Nothing is looked up, and the
	// route is left as the caller set it, null.
	if (sin == nullptr) {
		*src = inp->inp_laddr;
		*sport = inp->inp_lport;
		*dst = inp->inp_faddr;
		*dport = inp->inp_fport;
		return 0;
	}
	// The first send of an unbound socket binds it. This has to come before the source port is
	// read below, or the datagram would leave with port 0. If the block cannot be entered in its
	// group the bind is undone, so the socket does not keep a port on which input would not find
	// it.
	if (inp->inp_lport == 0) {
		if (int e = in_pcbbind(inp, nullptr, cred))
			return e;
		if (int e = in_pcbgroup_update(inp)) {
			in_pcbunbind(inp);
			return e;
		}
	}
	memcpy(dst, sin->sin_addr, 4);
	*dport = sin->sin_port;
	*sport = inp->inp_lport;
	*src = inp->inp_laddr != 0 ? inp->inp_laddr : given_src;
	// The bound address wins over one given with the send, and either ends the search here; the
	// steps below choose an address only when both are zero.
	if (*src != 0)
		return 0;
	if (mcast) {
		int e = mcast_source(inp, rtb, ifindex, src);
		return e == 0 && *src == 0 ? EADDRNOTAVAIL : e;
	}
	struct socket *so = inp->inp_socket;
	bool dontroute = so != nullptr && (so->so_options & SO_DONTROUTE);
	int e = in_pcb_source(inp, *dst, 0, dontroute, src, rtp);
	// A lookup that succeeds without yielding an address is turned into an error, so no datagram
	// leaves with source 0.0.0.0.
	if (e == 0 && *src == 0)
		e = EADDRNOTAVAIL;
	return e;
}

// In place when the first mbuf has room in front, else in a new one.
struct mbuf *prepend_headers(struct mbuf *m, int len)
{
	// Writing in front is allowed only when the storage is not shared; otherwise the headers could
	// overwrite data another mbuf refers to. When m_prepend fails it has already freed the chain,
	// so null means there is nothing left to free.
	if (m_writable(m) && m_leadingspace(m) >= len) {
		m->m_data -= len;
		m->m_len += len;
	} else if ((m = m_prepend(m, len, M_NOWAIT)) == nullptr) {
		return nullptr;
	}
	// The packet length grows here for both ways of making room.
	m->m_pkthdr.len += len;
	return m;
}

// The IP header of hlen bytes (options filled later) and the UDP header
// behind it.
void fill_headers(struct inpcb *inp, uint8_t *ip, int hlen, int ulen, uint32_t src,
		  uint16_t sport, uint32_t dst, uint16_t dport, bool mcast)
{
	// The space may hold old bytes, so whatever is not set below must read as zero. That includes
	// the UDP checksum field, which udp_checksum sums over.
	memset(ip, 0, (size_t)hlen + UDP_HDRLEN);
	// Version 4 and the header length in 4-byte words: 20 bytes give 0x45, 24 give 0x46. hlen has
	// to be a multiple of 4.
	ip[0] = (uint8_t)(0x40 | hlen / 4);
	ip[1] = inp->inp_ip_tos;
	// Total length in network order: 100 bytes of payload make ulen 108, and with a 20-byte header
	// 128 is stored.
	be16enc(ip + 2, (uint16_t)(hlen + ulen));
	if (inp->inp_flags & INP_DONTFRAG)
		ip[6] = 0x40;
	// mcast is also set for the all-ones broadcast, which therefore goes out with the multicast
	// TTL.
	ip[8] = mcast ? inp->inp_ip_mttl : inp->inp_ip_ttl;
	ip[9] = IPPROTO_UDP;
	// Addresses and ports are kept in network order throughout, so they are copied and not
	// converted.
	memcpy(ip + 12, &src, 4);
	memcpy(ip + 16, &dst, 4);
	uint8_t *uh = ip + hlen;
	memcpy(uh, &sport, 2);
	memcpy(uh + 2, &dport, 2);
	be16enc(uh + 4, (uint16_t)ulen);
}

// Over the final destination: taken before a source route rewrites it.
void udp_checksum(struct mbuf *m, const uint8_t *ip, int hlen, int ulen)
{
	uint8_t *uh = mtod(m, uint8_t *) + hlen;
	if (!udpcksum) {
		uh[6] = uh[7] = 0;
		return;
	}
	// Sums ulen bytes starting behind the IP header, with the pseudo header as the starting value.
	// The checksum field itself is within that range and has to be zero at this point.
	u_short s = in_checksum(m, ulen, hlen, pseudo_sum(ip + 12, ip + 16, (uint16_t)ulen));
	if (s == 0)
		s = 0xffff; // zero means "no checksum" on the wire
	memcpy(uh + 6, &s, 2);
}

int udp_attach(struct socket *so, int, struct thread *)
{
	if (sotoinpcb(so) != nullptr)
		return EINVAL;
	if (int e = soreserve(so, (u_long)udp_sendspace, (u_long)udp_recvspace))
		return e;
	INP_INFO_WLOCK(&udbinfo);
	// On success the new block comes back write-locked, which is why it is unlocked below without
	// having been locked here.
	int e = in_pcballoc(so, &udbinfo);
	if (e != 0) {
		INP_INFO_WUNLOCK(&udbinfo);
		return e;
	}
	struct inpcb *inp = sotoinpcb(so);
	inp->inp_vflag |= INP_IPV4;
	// Copied once, so a later change of the default reaches new sockets only.
	inp->inp_ip_ttl = (uint8_t)ip_defttl;
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return 0;
}

struct ucred *td_cred(struct thread *td, struct socket *so)
{
	// Without a thread the credential the socket was created with decides.
	return td != nullptr ? td->td_ucred : so->so_cred;
}

// A bind that cannot be put where input finds it is undone.
int udp_bind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	// The table lock is taken before the block's lock, here and in the other requests that need
	// both. Taking them the other way round could deadlock.
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	int e = in_pcbbind(inp, nam, td_cred(td, so));
	if (e == 0 && (e = in_pcbgroup_update(inp)) != 0)
		in_pcbunbind(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return e;
}

// A jailed sender's destination 127.0.0.1 is its jail's own address:
// the copy in *sin is what the connect or the send then uses.
static struct sockaddr *udp_jail_dest(struct ucred *cred, struct sockaddr *nam,
				      struct sockaddr_in *sin)
{
	// Null, short or non-IPv4 addresses are passed on unchanged, so the checks of the connect or
	// the send still judge them. Otherwise the result points into *sin, which has to live as long
	// as the address is used; the caller's own sockaddr is not modified.
	if (nam == nullptr || cred == nullptr || !jailed(cred) ||
	    nam->sa_len < sizeof(*sin) || nam->sa_family != AF_INET)
		return nam;
	memcpy(sin, nam, sizeof(*sin));
	uint32_t a;
	memcpy(&a, &sin->sin_addr, 4);
	prison_remote_ip(cred, 0, &a);
	memcpy(&sin->sin_addr, &a, 4);
	return (struct sockaddr *)sin;
}

int udp_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	struct sockaddr_in jsin;
	nam = udp_jail_dest(td_cred(td, so), nam, &jsin);
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	int e = EISCONN;
	// A second connect gets EISCONN and leaves the existing peer in place.
	if (inp->inp_faddr == 0) {
		e = in_pcbconnect(inp, nam, td_cred(td, so));
		if (e == 0)
			soisconnected(so);
		// Runs even after a failed connect, but its result counts only after a successful one.
		// Then the connection is taken back, since input could not find the block in its group.
		int g = in_pcbgroup_update(inp);
		if (e == 0 && g != 0) {
			in_pcbdisconnect(inp);
			soisdisconnected(so);
			e = g;
		}
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return e;
}

// Disconnects a connected block: local address cleared too.
void udp_unconnect(struct inpcb *inp)
{
	// Needs the table and the block write-locked. The local address is cleared before the rehash
	// and the group update, so that both file the block under its new addresses; done earlier,
	// they would leave it where lookups no longer expect it.
	in_pcbdisconnect(inp);
	inp->inp_laddr = 0;
	in_pcbrehash(inp);
	in_pcbgroup_update(inp);
}

int udp_disconnect(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	int e = ENOTCONN;
	if (inp->inp_faddr != 0) {
		udp_unconnect(inp);
		// Only the connected mark is cleared, because the socket remains usable for sending and
		// receiving. soisdisconnected, which the abort path uses, would shut down both directions.
		SOCK_LOCK(so);
		so->so_state &= ~SS_CONNECTED;
		SOCK_UNLOCK(so);
		e = 0;
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return e;
}

void udp_abort_or_close(struct socket *so, bool close)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	if (inp->inp_faddr != 0) {
		udp_unconnect(inp);
		soisdisconnected(so);
	}
	// A closing socket leaves its group at once, so input stops finding it there although the
	// block itself lives until udp_detach.
	if (close)
		in_pcbgroup_remove(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
}

void udp_abort(struct socket *so)
{
	udp_abort_or_close(so, false);
}

void udp_close(struct socket *so)
{
	udp_abort_or_close(so, true);
}

void udp_detach(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	// There is no unlock of the block afterwards: in_pcbfree ends its use, lock included, and only
	// the table lock remains to be released.
	in_pcbdetach(inp);
	in_pcbfree(inp);
	INP_INFO_WUNLOCK(&udbinfo);
}

int udp_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr,
	     struct mbuf *control, struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	// The mbufs belong to this request from the start, so even this early failure has to free
	// them.
	if (inp == nullptr) {
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return EINVAL;
	}
	struct sockaddr_in jsin;
	addr = udp_jail_dest(td_cred(td, so), addr, &jsin);
	return udp_output(inp, m, addr, control, td);
}

int udp_shutdown(struct socket *so)
{
	if (sotoinpcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

int udp_control(struct socket *so, u_long cmd, caddr_t data, struct ifnet *ifp,
		struct thread *td)
{
	return in_control(so, cmd, data, (ifl_t *)ifp, td);
}

void udp_zone_change(void *)
{
	// Keeps the limit on blocks in step with the limit on sockets; udp_init registers it for
	// changes of maxsockets.
	uma_zone_set_max(udbinfo.ipi_zone, maxsockets);
}

int udp_inpcb_init(void *mem, int, int)
{
	auto *inp = (struct inpcb *)mem;
	// RW_RECURSE lets a thread that already holds the block's lock for writing take it again.
	rw_init_flags(&inp->inp_lock, "udpinp", RW_RECURSE);
	return 0;
}

} // namespace

extern "C" {

struct udpstat udpstat;
struct inpcbinfo udbinfo;
struct inpcbhead udb;
int udpcksum = 1;
int udp_log_in_vain;
int udp_blackhole;
int udp_sendspace = 9216;
int udp_recvspace = 41600;

void udp_init(void)
{
	udbinfo.ipi_proto = IPPROTO_UDP;
	in_pcbinfo_init(&udbinfo, "udp", &udb, 16, 16, "udp_inpcb", udp_inpcb_init, nullptr, 0, 16,
			"udppcbgroup");
	// Lets IP input ask UDP about a packet before normal delivery; the answer comes from
	// udp_recv_ra_pkt.
	ip_recv_ra_pkt[IPPROTO_UDP] = udp_recv_ra_pkt;
	EVENTHANDLER_REGISTER(maxsockets_change, udp_zone_change, nullptr, EVENTHANDLER_PRI_ANY);
}

void udp_input(struct mbuf *m, int iphlen)
{
	udpstat.udps_ipackets++;
	// Both headers have to be contiguous before they are read through plain pointers. m_pullup
	// frees the chain when it fails, so that path only counts. It may also move the data, which is
	// why ip and uh are set afterwards.
	if (m->m_len < iphlen + UDP_HDRLEN &&
	    (m = m_pullup(m, iphlen + UDP_HDRLEN)) == nullptr) {
		udpstat.udps_hdrops++;
		return;
	}
	uint8_t *ip = mtod(m, uint8_t *);
	uint8_t *uh = ip + iphlen;
	// Port 0 cannot be bound to, so such a datagram is dropped without a reply.
	if (be16dec(uh + 2) == 0) {
		m_freem(m);
		return;
	}
	struct sockaddr_in from = {sizeof from, AF_INET, 0, {}, {}};
	memcpy(&from.sin_port, uh, 2);
	memcpy(from.sin_addr, ip + 12, 4);
	// plen is what the IP header leaves for UDP and ulen what the UDP header claims; both include
	// the 8 header bytes.
	int ulen = be16dec(uh + 4), plen = be16dec(ip + 2) - iphlen;
	if (ulen < UDP_HDRLEN) {
		m_freem(m);
		return;
	}
	// A datagram may be shorter than its IP payload but not longer. With plen 28 and ulen 20,
	// m_adj(-8) trims the tail, and the IP length is rewritten from 48 to 40 so that later readers
	// see the same size. A plen beyond the bytes actually received is rejected.
	if (ulen != plen) {
		if (ulen > plen || plen > m->m_pkthdr.len - iphlen) {
			udpstat.udps_badlen++;
			m_freem(m);
			return;
		}
		m_adj(m, ulen - plen);
		be16enc(ip + 2, (uint16_t)(iphlen + ulen));
	}
	// A zero field means the sender computed no checksum, so none is checked. Otherwise the sum
	// covers the stored checksum as well and comes out as 0 for an intact datagram.
	if ((uh[6] | uh[7]) != 0 &&
	    in_checksum(m, ulen, iphlen, pseudo_sum(ip + 12, ip + 16, (uint16_t)ulen)) != 0) {
		udpstat.udps_badsum++;
		m_freem(m);
		return;
	}
	uint16_t table = ip_input_table(m);
	uint32_t src, dst;
	uint16_t sport, dport;
	memcpy(&src, ip + 12, 4);
	memcpy(&dst, ip + 16, 4);
	memcpy(&sport, uh, 2);
	memcpy(&dport, uh + 2, 2);
	// The block found is returned locked and is released at the end of this function. The wildcard
	// flag lets a socket match that is bound to a port but not connected to this sender.
	struct inpcb *inp = in_pcblookup_group(&udbinfo, src, sport, dst, dport, table,
					       INPLOOKUP_WILDCARD);
	if (inp == nullptr) {
		no_socket(m, ip, uh);
		return;
	}
	bool iif_ok = true;
	// The address test has to come first: reading the weak variable when it is not linked in would
	// go through a null address. The check applies only to blocks that ask for it and to input
	// tied to one table.
	if (&ip_iif_restrict != nullptr && ip_iif_restrict && table != INP_TABLE_ANY &&
	    (inp->inp_flags & INP_IIF_CHECK)) {
		// Looks up the sender's address, not the destination, in the receiving table: without a
		// matching route for the interface the datagram is refused and counted.
		rtentry_t *rt = ip_rtmatch(3, ip + 12, m->m_pkthdr.rcvif,
					   rt_table_get(AF_INET, table));
		iif_ok = rt != nullptr;
	}
	if (!iif_ok) {
		ipstat.ips_transport++;
		m_freem(m);
	} else if (inp->inp_ip_minttl != 0 && ip[8] < inp->inp_ip_minttl) {
		// With a minimum of 255, for example, only datagrams that no router has forwarded get
		// through, as each hop lowers the TTL by at least one.
		m_freem(m);
	} else {
		udp_append(inp, m, iphlen, &from);
	}
	INP_WUNLOCK(inp);
}

int udp_recv_ra_pkt(struct mbuf **mp, int off)
{
	struct mbuf *m = *mp;
	// A pullup can replace the first mbuf, so the caller's pointer is always updated. A null there
	// tells the caller that the packet is gone.
	if (m->m_len < off + UDP_HDRLEN && (m = m_pullup(m, off + UDP_HDRLEN)) == nullptr) {
		*mp = nullptr;
		udpstat.udps_hdrops++;
		return 0;
	}
	*mp = m;
	uint16_t port = be16dec(mtod(m, const uint8_t *) + off + 2);
	return port == UDP_PORT_LSPPING || port == UDP_PORT_BFD;
}

// The argument, when given, holds the quoted datagram.
void udp_ctlinput(int cmd, struct sockaddr *sa, void *vip)
{
	if (sa == nullptr || sa->sa_family != AF_INET)
		return;
	uint32_t faddr;
	memcpy(&faddr, ((struct sockaddr_in *)sa)->sin_addr, 4);
	if (faddr == 0)
		return;
	// A dead host concerns every socket talking to it, so the quoted datagram is ignored and all
	// blocks with that foreign address are notified.
	if (cmd == PRC_HOSTDEAD) {
		vip = nullptr;
	} else if (cmd < 0 || cmd >= PRC_NCMDS || inetctlerrmap[cmd] == 0) {
		return;
	}
	int error = inetctlerrmap[cmd];
	if (vip == nullptr) {
		in_pcbnotifyall(&udbinfo, faddr, error, udp_notify);
		return;
	}
	// The quoted datagram is one this host sent, so its source is our local side and its
	// destination the peer. The low four bits of the first byte give the IP header length in
	// words: 0x45 puts the UDP header at byte 20.
	const uint8_t *ip = ((const struct icmp_ctlarg *)vip)->ic_ip;
	const uint8_t *uh = ip + (ip[0] & 0xf) * 4;
	uint32_t laddr;
	uint16_t lport, fport;
	memcpy(&laddr, ip + 12, 4);
	memcpy(&lport, uh, 2);
	memcpy(&fport, uh + 2, 2);
	// Held over lookup and notification: udp_detach needs this lock for writing, so the block
	// cannot be freed between being found and being locked.
	INP_INFO_RLOCK(&udbinfo);
	struct inpcb *inp = in_pcblookup_hash(&udbinfo, faddr, fport, laddr, lport, 0, 0);
	if (inp != nullptr && inp->inp_socket != nullptr) {
		INP_WLOCK(inp);
		if (udp_notify(inp, error) != nullptr)
			INP_WUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&udbinfo);
}

int udp_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return ECONNRESET;
	if (sopt->sopt_level != IPPROTO_UDP)
		return ip_ctloutput != nullptr ? ip_ctloutput(so, sopt) : ENOPROTOOPT;
	if (sopt->sopt_name != UDP_OPT_HDRINCL)
		return ENOPROTOOPT;
	int v = 0;
	if (sopt->sopt_dir == SOPT_SET) {
		if (int e = sooptcopyin(sopt, &v, sizeof v, sizeof v))
			return e;
		INP_WLOCK(inp);
		if (v != 0)
			inp->inp_flags |= INP_HDRINCL_RECV;
		else
			inp->inp_flags &= ~INP_HDRINCL_RECV;
		INP_WUNLOCK(inp);
		return 0;
	}
	INP_RLOCK(inp);
	// Reads back the flag's own bit and not 1, so callers should test for nonzero.
	v = (inp->inp_flags & INP_HDRINCL_RECV) ? INP_HDRINCL_RECV : 0;
	INP_RUNLOCK(inp);
	return sooptcopyout(sopt, &v, sizeof v);
}

// What a send's control messages may give.
constexpr unsigned UDP_CTL_ACCEPT = IPCA_RTBL | IPCA_OUTIFL | IPCA_DSTIFL | IPCA_SRC |
				    IPCA_NEXTHOP | IPCA_OPTS | IPCA_L2ADDR | IPCA_TTL | IPCA_REFUSE;

int udp_check_dest(struct inpcb *inp, struct sockaddr *addr, bool *mcast)
{
	auto *sin = (struct sockaddr_in *)addr;
	if (sin == nullptr) {
		// Without an address the socket has to be connected; with one it must not be, even if the
		// address names the same peer.
		if (inp->inp_faddr == 0)
			return ENOTCONN;
		*mcast = is_mcast_or_bcast(inp->inp_faddr);
		return 0;
	}
	if (inp->inp_faddr != 0)
		return EISCONN;
	if (addr->sa_family != AF_INET)
		return EAFNOSUPPORT;
	uint32_t a;
	memcpy(&a, sin->sin_addr, 4);
	if (addr->sa_len < sizeof(struct sockaddr_in))
		return EINVAL;
	if (sin->sin_port == 0 || a == 0)
		return EADDRNOTAVAIL;
	*mcast = is_mcast_or_bcast(a);
	return 0;
}

// The link-layer record of a send as a tag the output reads while the
// control mbuf still exists.
int udp_l2addr_tag(struct mbuf *m, const uint8_t *l2addr)
{
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_RAW_IFF, 4, M_NOWAIT);
	if (t == nullptr) {
		kern_log(LOG_ERR, "ERROR: Cannot get L2addr Tag\n");
		return ENOBUFS;
	}
	// The tag carries the pointer and not the bytes it points at, so the control mbuf has to
	// outlive the output. udp_output frees it only after udp_send_built has returned.
	memcpy(t + 1, &l2addr, 4);
	m_tag_prepend(m, t);
	return 0;
}

// One send once the headers have room: addresses, header, checksum,
// marks. Takes the table lock when the send names a destination.
int udp_send_built(struct inpcb *inp, struct mbuf *m, struct sockaddr_in *sin,
		   const struct ip_ctl &ctl, const struct ip_optlist *opts, bool mcast,
		   struct thread *td, rtb_t *rtb)
{
	struct socket *so = inp->inp_socket;
	int olen = opts != nullptr ? opts->ol_len : 0, hlen = IP_HDRLEN + olen;
	// The packet length already includes both headers: 100 bytes of payload without options make
	// 128, less hlen 20 gives a UDP length of 108.
	int ulen = m->m_pkthdr.len - hlen;
	uint32_t ifindex = ctl.has_outifl ? ctl.outifl : inp->inp_ifindex;
	// Only a send that names a destination may bind the socket or choose addresses through the
	// table, so a connected send spares the table lock.
	bool tlock = sin != nullptr;
	if (tlock)
		INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	uint32_t src = 0, dst = 0;
	uint16_t sport = 0, dport = 0;
	rtentry_t *rt = nullptr;
	int error = send_addresses(inp, sin, td_cred(td, so), ctl.has_src ? ctl.src : 0, mcast,
				   ifindex, rtb, &src, &sport, &dst, &dport, &rt);
	if (error == 0) {
		uint8_t *ip = mtod(m, uint8_t *);
		fill_headers(inp, ip, hlen, ulen, src, sport, dst, dport, mcast);
		if (ctl.has_ttl)
			ip[8] = ctl.ttl;
		udp_checksum(m, ip, hlen, ulen);
		// True means the options changed the header's destination, so the route found for the old
		// one no longer applies and is dropped.
		if (opts != nullptr && ip_opts_apply(ip, opts))
			rt = nullptr;
		udpstat.udps_opackets++;
		// 192 is 0xc0, so this matches precedence 6 and 7, the classes for network control
		// traffic.
		if (inp->inp_ip_tos >= 192)
			m->m_flags |= M_PRIORITY;
		m->m_pkthdr.ifl_out = ifindex;
		m->m_pkthdr.rcvif = ctl.has_dstifl ? ctl.dstifl : 0;
		if (ctl.l2addr != nullptr)
			error = udp_l2addr_tag(m, ctl.l2addr);
	}
	int flags = (int)(so->so_options & (SO_DONTROUTE | SO_BROADCAST));
	if (ctl.l2addr != nullptr)
		flags |= SO_DONTROUTE;
	// A next hop given with the send is looked up only when routing is bypassed and no route has
	// been found yet.
	if (error == 0 && (flags & SO_DONTROUTE) && ctl.has_nexthop && rt == nullptr &&
	    (rt = in_src_rtlookup(5, (const uint8_t *)&ctl.nexthop, ifindex, rtb, 1)) == nullptr)
		error = EHOSTUNREACH;
	// Released before the output so that other sockets are not held up by it; the block's own lock
	// is kept until ip_output returns.
	if (tlock)
		INP_INFO_WUNLOCK(&udbinfo);
	if (error == 0 && ctl.has_refuse)
		error = EOPNOTSUPP;
	// ip_output takes over the mbuf whether or not it succeeds. On an earlier error it is freed
	// here, so the caller has nothing left to free in either case.
	if (error == 0)
		error = ip_output(m, rtb, rt, flags, inp);
	else
		m_freem(m);
	INP_WUNLOCK(inp);
	return error;
}

int udp_output(struct inpcb *inp, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
	       struct thread *td)
{
	auto *sin = (struct sockaddr_in *)addr;
	bool mcast = false;
	struct ip_ctl ctl;
	// Each step runs only while error is still 0, and all paths meet at the end, where whatever is
	// still owned is freed once.
	int error = udp_check_dest(inp, addr, &mcast);
	if (error == 0)
		error = ip_parsecontrol(control, UDP_CTL_ACCEPT, inp, &ctl);
	if (error == 0) {
		int dport = be16dec(sin != nullptr ? &sin->sin_port : &inp->inp_fport);
		int flags = (int)(inp->inp_socket->so_options & (SO_DONTROUTE | SO_BROADCAST));
		if (ctl.l2addr != nullptr)
			flags |= SO_DONTROUTE;
		error = parse_cmsg_to_mtag(control, m, (uint32_t)ip_pfe_ctl_proto(IPPROTO_UDP, dport),
					   (uint32_t)flags);
	}
	const struct ip_optlist *opts = nullptr;
	if (error == 0) {
		// Options given with the send replace those set on the socket; the two are not merged.
		opts = ctl.opts;
		if (opts == nullptr && inp->inp_options != nullptr)
			opts = mtod(inp->inp_options, const struct ip_optlist *);
		int hlen = IP_HDRLEN + (opts != nullptr ? opts->ol_len : 0);
		// The IP length field has 16 bits. Without options the largest payload is 65535 - 20 - 8 =
		// 65507 bytes.
		if (m->m_pkthdr.len + UDP_HDRLEN + hlen > 65535)
			error = EMSGSIZE;
		else if (ctl.l2addr != nullptr && !ctl.has_outifl && inp->inp_ifindex == 0) {
			// A link-layer address means something only on a particular interface, so one has to
			// be named by the send or by the socket.
			kern_log(LOG_NOTICE, "l2addr is specified without ifl index\n");
			error = EINVAL;
		} else if ((m = prepend_headers(m, hlen + UDP_HDRLEN)) == nullptr)
			error = ENOBUFS;
	}
	if (error == 0) {
		uint32_t ifindex = ctl.has_outifl ? ctl.outifl : inp->inp_ifindex;
		rtb_t *rtb = ctl.has_table ? rt_table_get(AF_INET, ctl.table)
					   : in_rtb_lookup(AF_INET, inp, ifindex,
							   (uint16_t)inp->inp_rtb_id, 0);
		error = udp_send_built(inp, m, sin, ctl, opts, mcast, td, rtb);
		// udp_send_built has consumed the mbuf; clearing the pointer keeps the exit below from
		// freeing it again.
		m = nullptr;
	}
	if (control != nullptr)
		m_freem(control);
	if (m != nullptr)
		m_freem(m);
	return error;
}

void udp_parse_opt_data(void)
{
}

// Built once at start-up from a zeroed record, so a request not named here stays null. Requests
// that make no sense without connections, such as listen and accept, get the stubs that refuse
// them.
struct pr_usrreqs udp_usrreqs = [] {
	struct pr_usrreqs u{};
	u.pru_abort = udp_abort;
	u.pru_accept = pru_accept_notsupp;
	u.pru_attach = udp_attach;
	u.pru_bind = udp_bind;
	u.pru_connect = udp_connect;
	u.pru_connect2 = pru_connect2_notsupp;
	u.pru_control = udp_control;
	u.pru_detach = udp_detach;
	u.pru_disconnect = udp_disconnect;
	u.pru_listen = pru_listen_notsupp;
	u.pru_peeraddr = in_getpeeraddr;
	u.pru_rcvd = pru_rcvd_notsupp;
	u.pru_rcvoob = pru_rcvoob_notsupp;
	u.pru_send = udp_send;
	u.pru_sense = pru_sense_null;
	u.pru_shutdown = udp_shutdown;
	u.pru_sockaddr = in_getsockaddr;
	u.pru_sosend = sosend;
	u.pru_soreceive = soreceive;
	u.pru_sopoll = sopoll;
	u.pru_sosetlabel = in_pcbsosetlabel;
	u.pru_close = udp_close;
	return u;
}();

} // extern "C"

static int udp_pcblist(SYSCTL_HANDLER_ARGS)
{
	return in_pcblist_sysctl(&udbinfo, req);
}

static int udp_getcred(SYSCTL_HANDLER_ARGS)
{
	// Privilege is checked before any input is read. The caller then passes two addresses, the
	// local end first and the foreign end second.
	if (int e = priv_check(req->td, PRIV_ROOT))
		return e;
	struct sockaddr_in addrs[2];
	if (int e = SYSCTL_IN(req, addrs, sizeof addrs))
		return e;
	uint32_t laddr, faddr;
	memcpy(&laddr, addrs[0].sin_addr, 4);
	memcpy(&faddr, addrs[1].sin_addr, 4);
	INP_INFO_RLOCK(&udbinfo);
	struct inpcb *inp = in_pcblookup_hash(&udbinfo, faddr, addrs[1].sin_port, laddr,
					      addrs[0].sin_port, 1, 0);
	int error = ENOENT;
	struct xucred xuc;
	if (inp != nullptr && inp->inp_socket != nullptr) {
		INP_RLOCK(inp);
		// Even a privileged caller gets the answer only if its credential may see this socket.
		error = cr_canseesocket(req->td->td_ucred, inp->inp_socket);
		if (error == 0)
			cru2x(inp->inp_socket->so_cred, &xuc);
		INP_RUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&udbinfo);
	// The credential was copied under the lock and is handed out after both locks are released,
	// because copying to user space may sleep. xuc is filled only when error is 0.
	if (error == 0)
		error = SYSCTL_OUT(req, &xuc, sizeof xuc);
	return error;
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_UDP, udp, CTLFLAG_RW, nullptr, "UDP");
SYSCTL_INT(_net_inet_udp, 1, checksum, CTLFLAG_RW, &udpcksum, 0, "");
SYSCTL_STRUCT(_net_inet_udp, 2, stats, CTLFLAG_RD, &udpstat, udpstat, "");
// The same variable sets the send buffer reserved in udp_attach, so a change applies to sockets
// created afterwards.
SYSCTL_INT(_net_inet_udp, 3, maxdgram, CTLFLAG_RW, &udp_sendspace, 0,
	   "Maximum outgoing UDP datagram size");
SYSCTL_PROC(_net_inet_udp, 4, pcblist, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0, udp_pcblist,
	    "S,xinpcb", "List of active UDP sockets");
SYSCTL_INT(_net_inet_udp, OID_AUTO, recvspace, CTLFLAG_RW, &udp_recvspace, 0,
	   "Maximum space for incoming UDP datagrams");
SYSCTL_INT(_net_inet_udp, OID_AUTO, log_in_vain, CTLFLAG_RW, &udp_log_in_vain, 0,
	   "Log all incoming UDP packets");
SYSCTL_INT(_net_inet_udp, OID_AUTO, udp_blackhole, CTLFLAG_RW, &udp_blackhole, 0,
	   "Do not send port unreachables for refused connects");
SYSCTL_PROC(_net_inet_udp, OID_AUTO, getcred, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    udp_getcred, "S,xucred", "Get the xucred of a UDP connection");
