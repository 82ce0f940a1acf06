// Raw IPv4 sockets: protocols the kernel does not terminate (and copies of
// ICMP and IGMP) delivered to every matching socket, sends with a header
// built here or given by the caller, the raw options, the user requests
// and the socket list.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_cmsg.h"
#include "netinet/ip_iri.h"
#include "netinet/ip_options.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

extern "C" {
int ip_ctloutput(struct socket *so, struct sockopt *sopt);
int rip_output(struct mbuf *m, struct socket *so, uint32_t dst, struct mbuf *control);
int rip_pim_filter_is_pass(struct mbuf *m, struct inpcb *inp);
struct inpcbinfo ripcbinfo;
struct inpcbhead ripcb;
// Both sizes are read when a socket attaches, so a value set later through the sysctl tree applies
// to sockets created after it and leaves existing buffers alone.
int rip_sendspace = 8192;
int rip_recvspace = 8192;
}

namespace {

constexpr int IP_HDRINCL = 2;
constexpr int IP_RECV_ALL = 105;
constexpr int IP_PIM_FILTER = 125;
constexpr uint32_t INP_HDRINCL = 0x8;
constexpr uint32_t INP_RECV_ALL = 0x800;
// The option's value is these bits themselves: 16 lets hellos through, 32 the other messages, 0
// turns the filter off. rip_set relies on that when it ORs the value straight into inp_flags2.
constexpr uint32_t INP2_PIM_HELLO = 0x10, INP2_PIM_OTHER = 0x20;
constexpr uint8_t IPPROTO_PIM = 103;
constexpr uint32_t M_PRIORITY = 0x200;
constexpr int PACKET_TAG_PROPAGATE_TTL = 98;
constexpr int IP_MAXPACKET = 65535;
constexpr unsigned RIP_CTL_ACCEPT = IPCA_RTBL | IPCA_OUTIFL | IPCA_DSTIFL | IPCA_SRC |
				    IPCA_NEXTHOP | IPCA_OPTS | IPCA_L2ADDR | IPCA_TTL |
				    IPCA_REFUSE | IPCA_NOSEND;

// A raw block's protocol (0: every protocol) in the block's first spare
// byte, where the socket list shows it.
uint8_t &proto_of(struct inpcb *inp)
{
	// Handed out by reference because rip_attach stores the protocol through the same accessor the
	// readers use.
	return inp->inp_spare2[0];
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

struct ucred *cred_of(struct thread *td, struct socket *so)
{
	// A request without a thread falls back on the credentials the socket was created with.
	return td != nullptr ? td->td_ucred : so->so_cred;
}

// Whether a block takes a received packet.
bool rip_matches(struct inpcb *inp, struct mbuf *m, const uint8_t *ip, uint16_t table)
{
	// Runs under the block's read lock taken by rip_input, and the first failing test ends it. A
	// zero address in the block matches whatever the packet carries, so an unbound, unconnected
	// socket is limited by protocol, filter, table and jail alone.
	uint8_t proto = proto_of(inp);
	uint32_t src, dst;
	memcpy(&src, ip + 12, 4);
	memcpy(&dst, ip + 16, 4);
	if (proto != 0 && proto != ip[9])
		return false;
	if (!rip_pim_filter_is_pass(m, inp))
		return false;
	if ((inp->inp_laddr != 0 && inp->inp_laddr != dst) ||
	    (inp->inp_faddr != 0 && inp->inp_faddr != src))
		return false;
	if (!match_inp_rtbl_index(AF_INET, inp, table, RTB_MATCH_PACKET, 0))
		return false;
	struct socket *so = inp->inp_socket;
	// rip_deliver uses inp_socket without a test of its own, so a block without a socket has to be
	// turned away here.
	if (so == nullptr)
		return false;
	struct ucred *cr = so->so_cred;
	// The jail's address is kept in host order and the packet's in network order, hence the swap.
	// A jailed socket sees packets addressed to its jail's address and no others.
	if (cr != nullptr && jailed(cr) && in_htonl(cr->cr_prison->pr_ip) != dst)
		return false;
	return true;
}

// One copy to one socket, with the control data it asked for.
void rip_deliver(struct inpcb *inp, struct mbuf *m, const struct sockaddr_in *from)
{
	// Takes over m, which must be this socket's own copy: it ends up either in the receive buffer
	// or freed.
	struct socket *so = inp->inp_socket;
	const uint8_t *ip = mtod(m, const uint8_t *);
	struct mbuf *control = nullptr;
	if (ip_wants_control(inp))
		control = ip_savecontrol(inp, ip, m);
	// The chain may still be null at this point; the packet's tags can add control data even when
	// the socket's own options asked for none.
	control = parse_mtag_to_cmsg(control, m);
	const wek_props_t *wp = wek_props_now();
	if (wp != nullptr && wp->rip_input_hook != nullptr)
		wp->rip_input_hook(m, inp);
	SOCKBUF_LOCK(&so->so_rcv);
	// A zero return means the buffer had no room and neither chain was taken, so both are freed
	// here. The loss touches this socket alone; the other matching sockets have copies of their
	// own.
	if (sbappendaddr_locked(&so->so_rcv, (const struct sockaddr *)from, m, control) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		ipstat.ips_rawin++;
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return;
	}
	// The wakeup releases the receive buffer lock, which is why no unlock follows it.
	sorwakeup_locked(so);
}

// The header of a send built here: returns the header length or an errno
// (negative).
int rip_build_header(struct inpcb *inp, struct mbuf **mp, uint32_t dst,
		     const struct ip_optlist *opts, const struct ip_ctl &ctl, bool mcast,
		     bool *srcroute)
{
	// With 8 bytes of options and 100 of data, hlen is 28, the first header byte 0x47 and the
	// total length 128. The option length has to be a multiple of 4, since the header length field
	// counts words.
	int olen = opts != nullptr ? opts->ol_len : 0, hlen = 20 + olen;
	// Checked before the prepend, so on this error the caller still owns the packet and frees it.
	// The 16-bit length field could not hold a larger total.
	if ((*mp)->m_pkthdr.len + hlen > IP_MAXPACKET)
		return -EMSGSIZE;
	// A failed prepend has freed the chain. The null stored through mp tells rip_output_locked
	// that nothing is left to free.
	struct mbuf *m = m_prepend(*mp, hlen, M_NOWAIT);
	*mp = m;
	if (m == nullptr)
		return -ENOBUFS;
	// The packet length must include the new header before it is copied into the length field
	// below.
	m->m_pkthdr.len += hlen;
	uint8_t *ip = mtod(m, uint8_t *);
	// The source, identifier and checksum fields start out as zero. rip_send_headed fills in the
	// source once the outgoing interface and route are known.
	memset(ip, 0, (size_t)hlen);
	ip[0] = (uint8_t)(0x40 | hlen / 4);
	ip[1] = inp->inp_ip_tos;
	be16enc(ip + 2, (uint16_t)m->m_pkthdr.len);
	if (inp->inp_flags & INP_DONTFRAG)
		ip[6] = 0x40;
	// A TTL given with this one send wins over the socket's settings, of which a multicast or
	// broadcast destination takes the separate multicast one.
	ip[8] = ctl.has_ttl ? ctl.ttl : mcast ? inp->inp_ip_mttl : inp->inp_ip_ttl;
	ip[9] = proto_of(inp);
	memcpy(ip + 16, &dst, 4);
	*srcroute = opts != nullptr && ip_opts_apply(ip, opts);
	return hlen;
}

// The caller's header: its length words in network order, within the
// packet, a whole header, an identifier.
int rip_check_header(struct mbuf **mp, const struct ip_ctl &ctl)
{
	// On return *mp is the packet to go on with, possibly moved by a pullup, or null when a pullup
	// failed and freed it. The caller looks at it before freeing on error.
	struct mbuf *m = *mp;
	int len = m->m_pkthdr.len;
	if (len > IP_MAXPACKET)
		return EMSGSIZE;
	if (len < 20 || (m->m_len < 20 && (*mp = m = m_pullup(m, 20)) == nullptr))
		return EINVAL;
	uint8_t *ip = mtod(m, uint8_t *);
	int hlen = ip_hlen(ip);
	// The header length comes from the caller's bytes, so it is bounded by the packet before it is
	// used as a pullup size.
	if (hlen < 20 || hlen > len || (m->m_len < hlen && (*mp = m = m_pullup(m, hlen)) == nullptr))
		return EINVAL;
	ip = mtod(m, uint8_t *);
	uint16_t tot = be16dec(ip + 2);
	// Callers may write the length and fragment words in little-endian host order. For an 84-byte
	// packet the bytes 54 00 read as 21504 in network order but as 84 the other way, so both words
	// are rewritten. A length that already reads correctly is left alone, and the fragment word
	// with it.
	if (tot != len && le16dec(ip + 2) == len) {
		uint16_t off = le16dec(ip + 6);
		be16enc(ip + 2, (uint16_t)len);
		be16enc(ip + 6, off);
		tot = (uint16_t)len;
	}
	// A total shorter than the packet passes as long as it covers the header; a longer one would
	// claim bytes that are not there.
	if (tot > len || tot < hlen)
		return EINVAL;
	// A zero identifier asks for one to be chosen, except when the send carries a destination
	// interface item: that header keeps its zero.
	if (ip[4] == 0 && ip[5] == 0 && !ctl.has_dstifl) {
		uint16_t id = ip_do_randomid ? ip_randomid() : ip_id++;
		be16enc(ip + 4, id);
	}
	ipstat.ips_rawout++;
	return 0;
}

// A multicast or broadcast send's source: the block's multicast source
// for its own interface, else the primary address of the interface it
// leaves on, the default family's without one (none: nowhere to send
// from; the table's default address may be the loopback's).
int rip_mcast_source(struct inpcb *inp, rtb_t *rtb, uint32_t outif, uint32_t *src)
{
	// When the block has no interface and the send names none, both indexes are 0 and match, so
	// the multicast source is used then too.
	if (inp->inp_mcast_src != 0 && inp->inp_ifindex == outif) {
		*src = inp->inp_mcast_src;
		return 0;
	}
	if (outif == 0) {
		const iff_t *def = in_default_family(inp);
		if (def == nullptr || def->iff_ifl == nullptr)
			return EHOSTUNREACH;
		outif = def->iff_ifl->ifl_index;
	}
	*src = in_primary(rtb, nullptr, outif, 0, 1);
	return 0;
}

// The next hop that finally forwards a route, whose address a routed
// send takes as its source; a unilist asks once more with the selection
// set where the platform wants it.
rnh_t *final_nh(rtentry_t *rt, rtb_t *rtb)
{
	// The result is used to pick a source address. When no final next hop comes back, the route's
	// own stands in.
	rnh_t *nh = rt_get_final_nexthop(rt, 1, 0, rtb, 0);
	const wek_props_t *wp = wek_props_now();
	if (nh != nullptr && nh->rnh_type == RNH_UNILIST && wp != nullptr && wp->arp_rt_flag)
		nh = rt_get_final_nexthop(rt, 1, 1, rtb, 0);
	return nh != nullptr ? nh : rt->rt_nh;
}

// The source of a send and the route to pass on.
int rip_source(struct inpcb *inp, rtb_t *rtb, uint32_t dst, uint32_t outif,
	       const struct ip_ctl &ctl, bool mcast, uint32_t *src, rtentry_t **rtp)
{
	// Sources are tried in a fixed order: the bound address, the one given with the send, then one
	// derived from interface or route. The first three returns leave *rtp untouched, so the caller
	// must have set it to null.
	struct socket *so = inp->inp_socket;
	if (inp->inp_laddr != 0 || (ctl.has_src && ctl.src != 0)) {
		*src = inp->inp_laddr != 0 ? inp->inp_laddr : ctl.src;
		return 0;
	}
	if (mcast)
		return rip_mcast_source(inp, rtb, outif, src);
	// A link-layer address from the caller already says where the frame goes, so it restricts
	// routing in the same way as SO_DONTROUTE.
	bool dontroute = (so->so_options & SO_DONTROUTE) || ctl.l2addr != nullptr;
	rtentry_t *rt = nullptr;
	if (dontroute && ctl.has_nexthop) {
		// The route is looked up for the next hop given with the send, not for the destination,
		// and that route is passed on for the output.
		if ((rt = in_src_rtlookup(5, (const uint8_t *)&ctl.nexthop, outif, rtb, 1)) == nullptr)
			return EHOSTUNREACH;
		*src = in_primary(rtb, final_nh(rt, rtb), outif, 0, 1);
	} else if (dontroute && outif != 0) {
		*src = in_primary(rtb, nullptr, outif, 0, 1);
	} else {
		rt = in_src_rtlookup(dontroute ? 5 : 1, (const uint8_t *)&dst, 0, rtb, 1);
		if (rt == nullptr)
			return EHOSTUNREACH;
		// This socket option prefers the table's default local address over one that fits the
		// outgoing route, provided the table has one.
		if ((so->so_options & SO_PROTO_4000) && rtb->rtb_def_local_ifa != nullptr)
			memcpy(src, ((const struct sockaddr_in *)rtb->rtb_def_local)->sin_addr, 4);
		else
			*src = in_primary(rtb, final_nh(rt, rtb), outif, 0, dontroute);
	}
	*rtp = rt;
	return 0;
}

int rip_l2addr_tag(struct mbuf *m, const uint8_t *l2addr)
{
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_RAW_IFF, 4, M_NOWAIT);
	if (t == nullptr) {
		kern_log(LOG_ERR, "ERROR : Cannot get L2addr Tag \n");
		return ENOBUFS;
	}
	memcpy(t + 1, &l2addr, 4);
	m_tag_prepend(m, t);
	return 0;
}

// The forwarding path keeps the sender's TTL for packets carrying this
// mark; a packet without room for it is sent unmarked.
void rip_propagate_ttl_tag(struct mbuf *m)
{
	// A packet that already carries the mark is left as it is, so the tag is not doubled.
	if (m_tag_locate(m, 0, PACKET_TAG_PROPAGATE_TTL, nullptr) != nullptr)
		return;
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_PROPAGATE_TTL, 1, M_NOWAIT);
	if (t == nullptr) {
		kern_log(LOG_ERR, "%s: PROPAGATE_TTL tag alloc failed for packet\n", "rip_output");
		return;
	}
	*(uint8_t *)(t + 1) = 1;
	m_tag_prepend(m, t);
}

// The send once the header exists: source, marks, output.
int rip_send_headed(struct inpcb *inp, struct mbuf *m, rtb_t *rtb, uint32_t dst,
		    const struct ip_ctl &ctl, int flags, bool mcast, bool srcroute,
		    rtentry_t *rt)
{
	// Consumes m on every path, through ip_output or by freeing it, so the caller must not touch
	// it afterwards.
	uint8_t *ip = mtod(m, uint8_t *);
	uint32_t outif = ctl.has_outifl ? ctl.outifl : inp->inp_ifindex;
	uint32_t hsrc;
	memcpy(&hsrc, ip + 12, 4);
	// A caller's header keeps its source unless that is zero; a header built here arrives with
	// zero and gets one.
	if (!(flags & IP_RAWOUTPUT) || hsrc == 0) {
		uint32_t src = 0;
		rtentry_t *srt = nullptr;
		if (int e = rip_source(inp, rtb, dst, outif, ctl, mcast, &src, &srt))
			return m_freem(m), e;
		if (src == 0)
			return m_freem(m), EADDRNOTAVAIL;
		memcpy(ip + 12, &src, 4);
		// A route found from the send's destination by rip_passed_route takes precedence over the
		// one that came with the source lookup.
		if (rt == nullptr)
			rt = srt;
	}
	// With a source route the packet goes first to a hop named in the options, so a route looked
	// up for the final destination must not steer it.
	if (srcroute)
		rt = nullptr;
	// From 192 up the top three bits of the TOS byte are 6 or 7, the two precedence levels meant
	// for network control traffic.
	if (ip[1] > 191)
		m->m_flags |= M_PRIORITY;
	m->m_pkthdr.ifl_out = outif;
	m->m_pkthdr.rcvif = ctl.has_dstifl ? ctl.dstifl : 0;
	if (ctl.l2addr != nullptr)
		if (int e = rip_l2addr_tag(m, ctl.l2addr))
			return m_freem(m), e;
	if (inp->inp_socket->so_options & SO_PROTO_200000)
		rip_propagate_ttl_tag(m);
	// Both items are acted on after the header, source and tags are done, so a send carrying them
	// still reports earlier errors. Refuse then fails the call, while nosend drops the packet and
	// reports success.
	if (ctl.has_refuse)
		return m_freem(m), EOPNOTSUPP;
	if (ctl.has_nosend)
		return m_freem(m), 0;
	return ip_output(m, rtb, rt, flags, inp);
}

rtb_t *rip_table(struct inpcb *inp, const struct ip_ctl &ctl, uint32_t outif)
{
	// The most specific choice wins: a table named by the send, then the table of the destination
	// interface's family, then the block's own. An interface without an IPv4 family falls through
	// to the last.
	if (ctl.has_table)
		return rt_table_get(AF_INET, ctl.table);
	if (ctl.has_dstifl)
		if (iff_t *iff = ip_ifl_family(ctl.dstifl); iff != nullptr)
			return rt_table_get(AF_INET, iff->iff_table_id);
	return in_rtb_lookup(AF_INET, inp, outif, (uint16_t)inp->inp_rtb_id, 0);
}

// The route a caller's header goes by when the send names another
// destination than the header.
int rip_passed_route(struct mbuf *m, struct socket *so, rtb_t *rtb, uint32_t dst,
		     rtentry_t **rtp)
{
	// Needs the header already checked and contiguous, so rip_check_header has to run first. With
	// no destination, or the header's own, *rtp stays null.
	uint32_t hdst;
	memcpy(&hdst, mtod(m, uint8_t *) + 16, 4);
	if (dst == 0 || dst == hdst)
		return 0;
	bool dontroute = so->so_options & SO_DONTROUTE;
	*rtp = in_src_rtlookup(dontroute ? 5 : 1, (const uint8_t *)&dst, 0, rtb, 1);
	if (*rtp == nullptr)
		return EHOSTUNREACH;
	// A destination on a connected subnet is the one the header goes to.
	if ((*rtp)->rt_nh != nullptr && (*rtp)->rt_nh->rnh_type == RNH_RESOLVE)
		memcpy(mtod(m, uint8_t *) + 16, &dst, 4);
	return 0;
}

// Whether the packet is a control-protocol one for the platform's tag: by
// the caller's header when it brings one, else by the socket's protocol
// (a UDP socket's data begins with its own UDP header).
int rip_ctl_proto(struct inpcb *inp, struct mbuf *m)
{
	// Runs before rip_check_header, so it trusts nothing about the length and copies the bytes out
	// instead of pointing into the chain.
	int proto = proto_of(inp), off = 0;
	uint8_t h[24];
	if (inp->inp_flags & INP_HDRINCL) {
		if (m->m_pkthdr.len < 20)
			return 0;
		m_copydata(m, 0, 20, (caddr_t)h);
		proto = h[9];
		off = (h[0] & 0xf) * 4;
	}
	if (proto != IPPROTO_UDP)
		return ip_pfe_ctl_proto(proto, 0);
	// The destination port is in bytes 2 and 3 of the UDP header, so four bytes past the IP header
	// are enough.
	if (m->m_pkthdr.len < off + 4)
		return 0;
	m_copydata(m, off, 4, (caddr_t)h);
	return ip_pfe_ctl_proto(proto, be16dec(h + 2));
}

int rip_output_locked(struct mbuf *m, struct socket *so, uint32_t dst, struct mbuf *control)
{
	// Called with the block read-locked. It consumes m whatever happens but leaves control to
	// rip_output, which frees it once the send is over and ctl is no longer in use.
	struct inpcb *inp = sotoinpcb(so);
	bool mcast = is_mcast_or_bcast(dst);
	struct ip_ctl ctl;
	// These socket option bits double as output flags. SO_BROADCAST is passed whatever the
	// socket's own setting is.
	int flags = (int)(so->so_options & (SO_DONTROUTE | SO_PROTO_4000 | SO_PROTO_100000)) |
		    SO_BROADCAST;
	int e = parse_cmsg_to_mtag(control, m, (uint32_t)rip_ctl_proto(inp, m), (uint32_t)flags);
	if (e == 0)
		e = ip_parsecontrol(control, RIP_CTL_ACCEPT, inp, &ctl);
	if (e != 0)
		return m_freem(m), e;
	uint32_t outif = ctl.has_outifl ? ctl.outifl : inp->inp_ifindex;
	rtb_t *rtb = rip_table(inp, ctl, outif);
	if (ctl.l2addr != nullptr) {
		if (outif == 0) {
			kern_log(LOG_NOTICE, "l2addr is specified without ifl index\n");
			return m_freem(m), EINVAL;
		}
		flags |= IP_ROUTETOIF;
	}
	rtentry_t *rt = nullptr;
	bool srcroute = false;
	if (inp->inp_flags & INP_HDRINCL) {
		// The check may replace or lose the packet, hence the address of m and the test before
		// freeing.
		if ((e = rip_check_header(&m, ctl)) != 0)
			return m != nullptr ? (m_freem(m), e) : e;
		flags |= IP_RAWOUTPUT;
		if ((e = rip_passed_route(m, so, rtb, dst, &rt)) != 0)
			return m_freem(m), e;
	} else {
		// Options given with the send replace the socket's stored ones; the two are not merged.
		const struct ip_optlist *opts = ctl.opts;
		if (opts == nullptr && inp->inp_options != nullptr)
			opts = mtod(inp->inp_options, const struct ip_optlist *);
		// A positive result is the header length, so errors come back negated and are turned round
		// again here.
		int h = rip_build_header(inp, &m, dst, opts, ctl, mcast, &srcroute);
		if (h < 0)
			return m != nullptr ? (m_freem(m), -h) : -h;
	}
	return rip_send_headed(inp, m, rtb, dst, ctl, flags, mcast, srcroute, rt);
}

struct sockaddr_in *sin_of(struct sockaddr *nam)
{
	return (struct sockaddr_in *)nam;
}

int rip_addr_check(struct sockaddr *nam)
{
	// Bind and connect want the exact structure size; rip_send is content with a shorter address.
	if (nam->sa_len != sizeof(struct sockaddr_in))
		return EINVAL;
	return nam->sa_family == AF_INET ? 0 : EAFNOSUPPORT;
}

int rip_attach(struct socket *so, int proto, struct thread *td)
{
	if (sotoinpcb(so) != nullptr)
		return EINVAL;
	struct ucred *cr = cred_of(td, so);
	if (cr != nullptr && jailed(cr) && !jail_allow_raw_sockets)
		return EPERM;
	// With a thread its privilege is checked, otherwise the socket's credentials are.
	if (int e = td != nullptr ? priv_check(td, PRIV_NETINET_RAW)
				  : priv_check_cred(cr, PRIV_NETINET_RAW, 0))
		return e;
	// The protocol is stored in one byte, so a larger number would be cut to a different protocol.
	if (proto > 255 || proto < 0)
		return EPROTONOSUPPORT;
	if (int e = soreserve(so, (u_long)rip_sendspace, (u_long)rip_recvspace))
		return e;
	// The list lock is held until the protocol and TTLs are set. rip_input walks the list under
	// the same lock and so cannot meet a half-built block, whose protocol 0 would match every
	// packet.
	INP_INFO_WLOCK(&ripcbinfo);
	int e = in_pcballoc(so, &ripcbinfo);
	if (e != 0) {
		INP_INFO_WUNLOCK(&ripcbinfo);
		return e;
	}
	struct inpcb *inp = sotoinpcb(so);
	inp->inp_vflag |= INP_IPV4;
	proto_of(inp) = (uint8_t)proto;
	inp->inp_ip_ttl = (uint8_t)ip_defttl;
	inp->inp_ip_mttl = (uint8_t)ip_mcast_ttl;
	// in_pcballoc handed the new block back write-locked.
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
	return 0;
}

void rip_set_recv_all(struct inpcb *inp, bool on)
{
	// The per-protocol count follows changes of the flag and not calls: switching on twice adds
	// one, and the later switch-off or detach takes that one away. Call with the block
	// write-locked.
	bool was = inp->inp_flags & INP_RECV_ALL;
	uint8_t proto = proto_of(inp);
	if (on && !was) {
		inp->inp_flags |= INP_RECV_ALL;
		ip_recv_all[proto]++;
	} else if (!on && was) {
		inp->inp_flags &= ~INP_RECV_ALL;
		ip_recv_all[proto]--;
	}
}

void rip_detach(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	// The list lock comes before the block's, the order rip_input uses as well.
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	// Gives back this socket's share of the receive-all count, which would otherwise stay raised
	// after the socket is gone.
	rip_set_recv_all(inp, false);
	in_pcbdetach(inp);
	// Freeing the block also releases its lock, so just the list lock remains to be dropped.
	in_pcbfree(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
}

void rip_dodisconnect(struct socket *so, struct inpcb *inp)
{
	// Clearing the foreign address lets packets from other sources match again. The block itself
	// lives on until rip_detach.
	INP_WLOCK(inp);
	inp->inp_faddr = 0;
	INP_WUNLOCK(inp);
	SOCK_LOCK(so);
	so->so_state &= ~SS_CONNECTED;
	SOCK_UNLOCK(so);
}

void rip_abort(struct socket *so)
{
	if (struct inpcb *inp = sotoinpcb(so))
		rip_dodisconnect(so, inp);
}

void rip_close(struct socket *so)
{
	if (struct inpcb *inp = sotoinpcb(so))
		rip_dodisconnect(so, inp);
}

int rip_disconnect(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr || !(so->so_state & SS_CONNECTED))
		return ENOTCONN;
	rip_dodisconnect(so, inp);
	return 0;
}

int rip_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	if (int e = rip_addr_check(nam))
		return e;
	INP_WLOCK(inp);
	memcpy(&inp->inp_laddr, sin_of(nam)->sin_addr, 4);
	INP_WUNLOCK(inp);
	return 0;
}

int rip_connect(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	if (int e = rip_addr_check(nam))
		return e;
	INP_WLOCK(inp);
	// The address serves twice: as the destination of sends without one, and as a filter on the
	// source of received packets.
	memcpy(&inp->inp_faddr, sin_of(nam)->sin_addr, 4);
	INP_WUNLOCK(inp);
	soisconnected(so);
	return 0;
}

int rip_shutdown(struct socket *so)
{
	if (sotoinpcb(so) == nullptr)
		return EINVAL;
	// Closes the sending side; packets that match continue to be queued for reading.
	socantsendmore(so);
	return 0;
}

int rip_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam,
	     struct mbuf *control, struct thread *)
{
	struct inpcb *inp = sotoinpcb(so);
	uint32_t dst = 0;
	int e = 0;
	if (inp == nullptr)
		e = EINVAL;
	else if (so->so_state & SS_CONNECTED) {
		if (nam != nullptr)
			e = EISCONN;
		dst = inp->inp_faddr;
	} else if (nam == nullptr) {
		// The connected state was ruled out above, so without an address there is nowhere to send.
		e = ENOTCONN;
	} else if (nam->sa_len < 8) {
		// Eight bytes cover length, family, port and address (1 + 1 + 2 + 4), which is as far as
		// the copy below reads.
		e = EINVAL;
	} else {
		memcpy(&dst, sin_of(nam)->sin_addr, 4);
	}
	if (e == 0)
		return rip_output(m, so, dst, control);
	// rip_output would have consumed both chains; when it is not reached they are freed here, so
	// the caller's duty is the same either way.
	m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return e;
}

int rip_control(struct socket *so, u_long cmd, caddr_t data, struct ifnet *ifp,
		struct thread *td)
{
	return in_control(so, cmd, data, (ifl_t *)ifp, td);
}

int rip_set(struct inpcb *inp, int name, int v)
{
	// The checks come before the lock. Both filter bits together, 48, are refused: with neither
	// set the filter already passes both kinds.
	uint8_t proto = proto_of(inp);
	if (name == IP_PIM_FILTER && proto != IPPROTO_PIM)
		return EOPNOTSUPP;
	// Only the two filter bits: any other value would set flags of the
	// word the filter shares.
	if (name == IP_PIM_FILTER && v != 0 && v != 16 && v != 32)
		return EINVAL;
	INP_WLOCK(inp);
	if (name == IP_HDRINCL)
		inp->inp_flags = v != 0 ? inp->inp_flags | INP_HDRINCL : inp->inp_flags & ~INP_HDRINCL;
	else if (name == IP_RECV_ALL)
		rip_set_recv_all(inp, v != 0);
	else
		inp->inp_flags2 = (inp->inp_flags2 & ~(INP2_PIM_HELLO | INP2_PIM_OTHER)) | (uint32_t)v;
	INP_WUNLOCK(inp);
	return 0;
}

int rip_pcblist(SYSCTL_HANDLER_ARGS)
{
	return in_pcblist_sysctl(&ripcbinfo, req);
}

void rip_zone_change(void *)
{
	// Keeps the block zone's limit in step when the system-wide socket limit changes.
	uma_zone_set_max(ripcbinfo.ipi_zone, maxsockets);
}

int rip_inpcb_init(void *mem, int, int)
{
	auto *inp = (struct inpcb *)mem;
	// rip_input holds the locks of two blocks at a time, the last match and the one under test, so
	// duplicates of this lock class have to be allowed.
	rw_init_flags(&inp->inp_lock, "rawinp", RW_RECURSE | RW_DUPOK);
	return 0;
}

} // namespace

extern "C" {

int rip_pim_filter_is_pass(struct mbuf *m, struct inpcb *inp)
{
	// Returns 1 for blocks of another protocol or without a filter, so rip_matches can call it for
	// each block it tests.
	uint32_t f = inp->inp_flags2 & (INP2_PIM_HELLO | INP2_PIM_OTHER);
	if (proto_of(inp) != IPPROTO_PIM || f == 0)
		return 1;
	int hlen = ip_hlen(mtod(m, const uint8_t *));
	// A message without its first byte cannot be classified: refused.
	if (m->m_pkthdr.len < hlen + 1)
		return 0;
	uint8_t type;
	m_copydata(m, hlen, 1, (caddr_t)&type);
	// The low four bits of the first PIM byte are the message type, 0 being hello. So 0x20
	// (version 2, type 0) needs the hello bit and 0x23 the other one.
	bool hello = (type & 0xf) == 0;
	return (f & (hello ? INP2_PIM_HELLO : INP2_PIM_OTHER)) != 0;
}

void rip_input(struct mbuf *m, int)
{
	// The IP header must be contiguous in the first buffer, as it is read in place. The packet is
	// delivered through copies until the loop ends, so this pointer stays good for the whole walk.
	const uint8_t *ip = mtod(m, const uint8_t *);
	uint16_t table = ip_input_table(m);
	struct sockaddr_in from = {sizeof from, AF_INET, 0, {}, {}};
	memcpy(from.sin_addr, ip + 12, 4);
	struct inpcb *last = nullptr, *inp;
	INP_INFO_RLOCK(&ripcbinfo);
	LIST_FOREACH (inp, ripcbinfo.ipi_listhead, inp_list) {
		INP_RLOCK(inp);
		if (!rip_matches(inp, m, ip, table)) {
			INP_RUNLOCK(inp);
			continue;
		}
		// A match is delivered when the next one turns up, so the final one can have the original
		// without a copy. With sockets A, B and C, A gets a copy when B is found, B when C is
		// found, and C takes m after the loop. A failed copy costs that one socket the packet.
		if (last != nullptr) {
			if (struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT))
				rip_deliver(last, n, &from);
			INP_RUNLOCK(last);
		}
		// This block stays read-locked across the next steps of the walk until it has been served.
		last = inp;
	}
	if (last != nullptr) {
		if (proto_of(last) == 0)
			ipstat.ips_noproto++;
		rip_deliver(last, m, &from);
		INP_RUNLOCK(last);
	} else {
		m_freem(m);
		ipstat.ips_noproto++;
		// The packet was counted as delivered before it got here; with no taker that is taken
		// back.
		ipstat.ips_delivered--;
	}
	INP_INFO_RUNLOCK(&ripcbinfo);
}

int rip_output(struct mbuf *m, struct socket *so, uint32_t dst, struct mbuf *control)
{
	// Callers must have a block; rip_send checks that first. Both chains are consumed here, on
	// success and on failure.
	struct inpcb *inp = sotoinpcb(so);
	INP_RLOCK(inp);
	int e = rip_output_locked(m, so, dst, control);
	INP_RUNLOCK(inp);
	if (control != nullptr)
		m_freem(control);
	return e;
}

int rip_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct inpcb *inp = sotoinpcb(so);
	if (sopt->sopt_level != IPPROTO_IP)
		return EINVAL;
	if (sopt->sopt_dir != SOPT_SET && sopt->sopt_dir != SOPT_GET)
		return 0;
	int name = sopt->sopt_name;
	// Three options are handled in this file; others, and sockets without a block, go to the
	// general IP handler.
	if (inp == nullptr || (name != IP_HDRINCL && name != IP_RECV_ALL && name != IP_PIM_FILTER))
		return ip_ctloutput(so, sopt);
	int v = 0;
	if (sopt->sopt_dir == SOPT_SET) {
		if (int e = sooptcopyin(sopt, &v, sizeof v, sizeof v))
			return e;
		return rip_set(inp, name, v);
	}
	INP_RLOCK(inp);
	// A get returns the flag bit and not 1: 8 for the header option, 2048 for receive-all. The
	// filter reads back as the 16 or 32 that was set.
	v = name == IP_HDRINCL	 ? (int)(inp->inp_flags & INP_HDRINCL)
	    : name == IP_RECV_ALL ? (int)(inp->inp_flags & INP_RECV_ALL)
				  : (int)(inp->inp_flags2 & (INP2_PIM_HELLO | INP2_PIM_OTHER));
	INP_RUNLOCK(inp);
	return sooptcopyout(sopt, &v, sizeof v);
}

void rip_init(void)
{
	// Has to run before the first attach, which allocates from the zone and links into the list
	// prepared here.
	ripcbinfo.ipi_proto = IPPROTO_RAW;
	in_pcbinfo_init(&ripcbinfo, "rip", &ripcb, 1, 1, "ripcb", rip_inpcb_init, nullptr, 32, 0,
			nullptr);
	EVENTHANDLER_REGISTER(maxsockets_change, rip_zone_change, nullptr, 10000);
}

// Built once at start-up by the lambda. Entries that are not assigned keep the zero of the empty
// initializer.
struct pr_usrreqs rip_usrreqs = [] {
	struct pr_usrreqs u{};
	u.pru_abort = rip_abort;
	u.pru_accept = pru_accept_notsupp;
	u.pru_attach = rip_attach;
	u.pru_bind = rip_bind;
	u.pru_connect = rip_connect;
	u.pru_connect2 = pru_connect2_notsupp;
	u.pru_control = rip_control;
	u.pru_detach = rip_detach;
	u.pru_disconnect = rip_disconnect;
	u.pru_listen = pru_listen_notsupp;
	u.pru_peeraddr = in_getpeeraddr;
	u.pru_rcvd = pru_rcvd_notsupp;
	u.pru_rcvoob = pru_rcvoob_notsupp;
	u.pru_send = rip_send;
	u.pru_sense = pru_sense_null;
	u.pru_shutdown = rip_shutdown;
	u.pru_sockaddr = in_getsockaddr;
	u.pru_sosend = sosend;
	u.pru_soreceive = soreceive;
	u.pru_sopoll = sopoll;
	u.pru_sosetlabel = in_pcbsosetlabel;
	u.pru_close = rip_close;
	return u;
}();

} // extern "C"

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_RAW, raw, CTLFLAG_RW, nullptr, "RAW");
SYSCTL_INT(_net_inet_raw, OID_AUTO, sendspace, CTLFLAG_RW, &rip_sendspace, 0,
	   "Maximum outgoing raw IP datagram size");
SYSCTL_INT(_net_inet_raw, OID_AUTO, recvspace, CTLFLAG_RW, &rip_recvspace, 0,
	   "Maximum space for incoming raw IP datagrams");
SYSCTL_PROC(_net_inet_raw, OID_AUTO, pcblist, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0,
	    rip_pcblist, "S,xinpcb", "List of active raw IP sockets");
