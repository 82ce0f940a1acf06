// The internet domain: its protocol switch, the map from IP protocol
// numbers to switch entries, and the net.inet and net.inet.ip nodes.
// Protocols that come later are weak references: until they arrive their
// sockets are refused and their input is counted and dropped.

#include "netinet/in_proto.h"
#include "netinet/ip_var.h"
#include "sys/domain.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Builds the table of internet protocol entries and, from it, a 256-entry map that turns a
// protocol number into a table index. Handlers of absent protocols become null pointers through
// weak symbols. in_proto_fixup then gives entries without socket requests the refusing set, and
// ip_protox_init fills the map, finding the raw entry through pffindproto, so the domain must be
// searchable by then.
#define WEAK __attribute__((weak))

extern "C" {
void udp_input(struct mbuf *m, int off) WEAK;
void udp_ctlinput(int cmd, struct sockaddr *sa, void *arg) WEAK;
int udp_ctloutput(struct socket *so, struct sockopt *sopt) WEAK;
void udp_init(void) WEAK;
extern struct pr_usrreqs udp_usrreqs WEAK;
void tcp_input(struct mbuf *m, int off) WEAK;
void tcp_ctlinput(int cmd, struct sockaddr *sa, void *arg) WEAK;
int tcp_ctloutput(struct socket *so, struct sockopt *sopt) WEAK;
void tcp_init(void) WEAK;
void tcp_slowtimo(void) WEAK;
void tcp_drain(void) WEAK;
extern struct pr_usrreqs tcp_usrreqs WEAK;
void rip_input(struct mbuf *m, int off) WEAK;
int rip_ctloutput(struct socket *so, struct sockopt *sopt) WEAK;
void rip_init(void) WEAK;
extern struct pr_usrreqs rip_usrreqs WEAK;
// Not weak, unlike its neighbours: the kernel does not link without ICMP input, nor without
// ip_slowtimo and ip_drain.
void icmp_input(struct mbuf *m, int off);
void igmp_input(struct mbuf *m, int off) WEAK;
void igmp_init(void) WEAK;
void ip_ttp_input(struct mbuf *m, int off) WEAK;
void ip_slowtimo(void);
void ip_drain(void);

uint8_t ip_protox[256];

static int in_inithead(void **, int)
{
	return 1;
}

#define IN_SW(type, proto, flags, input, ctlinput, ctloutput, init, slowtimo, drain, usrreqs) \
	{(type), &inetdomain, (proto), (flags), (input), nullptr, (ctlinput), (ctloutput),   \
	 nullptr, (init), nullptr, (slowtimo), (drain), (usrreqs)}
#define IN_RAW(proto, flags, input, init)                                               \
	IN_SW(SOCK_RAW, proto, flags, input, nullptr, rip_ctloutput, init, nullptr, nullptr, \
	      &rip_usrreqs)
// A spare still names inetdomain, because ip_protox_init follows pr_domain in every entry.
#define IN_SPARE IN_SW(0, PROTO_SPACER, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, \
		       &nousrreqs)

// Order matters, since ip_protox stores positions in this array: UDP is 1, TCP is 2 and the
// IPPROTO_RAW entry is 3.
struct protosw inetsw[INETSW_COUNT] = {
    IN_SW(0, 0, 0, nullptr, nullptr, nullptr, ip_init, ip_slowtimo, ip_drain, &nousrreqs),
    IN_SW(SOCK_DGRAM, IPPROTO_UDP, PR_ATOMIC | PR_ADDR, udp_input, udp_ctlinput,
	  udp_ctloutput, udp_init, nullptr, nullptr, &udp_usrreqs),
    IN_SW(SOCK_STREAM, IPPROTO_TCP, PR_NEEDS_CONNECT | PR_WANTS_RCVD | PR_IMPLICIT_OPEN,
	  tcp_input, tcp_ctlinput, tcp_ctloutput, tcp_init, tcp_slowtimo, tcp_drain,
	  &tcp_usrreqs),
    IN_RAW(IPPROTO_RAW, PR_ATOMIC | PR_ADDR, rip_input, nullptr),
    IN_RAW(IPPROTO_ICMP, PR_ATOMIC | PR_ADDR | PR_LAST_HEADER, icmp_input, nullptr),
    IN_RAW(IPPROTO_IGMP, PR_ATOMIC | PR_ADDR | PR_LAST_HEADER, igmp_input, igmp_init),
    IN_RAW(46, PR_ATOMIC | PR_ADDR | PR_LAST_HEADER, rip_input, nullptr),
    IN_RAW(IPPROTO_TTP, PR_ATOMIC, ip_ttp_input, nullptr),
    IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE,
    IN_RAW(0, PR_ATOMIC | PR_ADDR, rip_input, rip_init),
};

struct domain inetdomain = {
    .dom_family = AF_INET,
    .dom_name = "internet",
    .dom_init = nullptr,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = inetsw,
    .dom_protoswNPROTOSW = inetsw + INETSW_COUNT,
    .dom_next = nullptr,
    .dom_rtattach = in_inithead,
    .dom_rtoffset = 32,
    .dom_maxrtkey = 16,
};

// Only pr_usrreqs is replaced. A null input pointer stays null, so whoever dispatches input has to
// allow for it. This must run before sockets are opened on these entries.
void in_proto_fixup(void)
{
	// Entries whose protocol has not arrived refuse sockets.
	for (struct protosw &pr : inetsw)
		if (pr.pr_usrreqs == nullptr)
			pr.pr_usrreqs = &nousrreqs;
}

void ip_protox_init(void)
{
	struct protosw *raw = pffindproto(AF_INET, IPPROTO_RAW, SOCK_RAW);
	if (raw == nullptr)
		panic("%s(): could not find rawip protocol switch table", "ip_init");
	// Every number starts out at the raw entry, so one without an entry of its own goes to raw IP:
	// 17 is later changed to 1, while 255 keeps 3. Filling with memset works because each element
	// is a single byte.
	memset(ip_protox, (int)(raw - inetsw), sizeof ip_protox);
	// Protocol 0 is skipped so that neither the first entry nor the last raw one claims it, and
	// the limit of 256 keeps larger numbers from writing past the end of the map.
	for (const struct protosw &pr : inetsw)
		if (pr.pr_domain->dom_family == AF_INET && pr.pr_protocol != 0 &&
		    pr.pr_protocol != IPPROTO_RAW && pr.pr_protocol < 256)
			ip_protox[pr.pr_protocol] = (uint8_t)(&pr - inetsw);
}

} // extern "C"

#ifndef HOST_TEST
// Host test builds leave out the registration of the domain.
DOMAIN_SET(inet);
#endif

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, AF_INET, inet, CTLFLAG_RW, nullptr, "Internet Family");
SYSCTL_NODE(_net_inet, IPPROTO_IP, ip, CTLFLAG_RW, nullptr, "IP");
