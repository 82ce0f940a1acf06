#pragma once
// UDP over IPv4: counters, the PCB table and the protocol entry points.

#include "netinet/in_pcb.h"
#include "sys/socketvar.h"

struct udpstat {
	uint32_t udps_ipackets;    // 0 datagrams received
	uint32_t udps_hdrops;      // 1 header too short
	uint32_t udps_badsum;      // 2 bad checksum
	uint32_t udps_w3;
	uint32_t udps_badlen;      // 4 bad length
	uint32_t udps_noport;      // 5 no socket
	uint32_t udps_noportbcast; // 6 no socket for a broadcast or multicast datagram
	uint32_t udps_fullsock;    // 7 receive buffer full
	uint32_t udps_w8;
	uint32_t udps_w9;
	uint32_t udps_opackets;    // 10 datagrams sent
	uint32_t udps_w11;
};
static_assert(sizeof(struct udpstat) == 48);
static_assert(__builtin_offsetof(struct udpstat, udps_noportbcast) == 6 * 4);
static_assert(__builtin_offsetof(struct udpstat, udps_opackets) == 10 * 4);

// The connection list's head and trailer, and one record per block.
struct xinpgen {
	uint32_t xig_len;
	uint32_t xig_count;
	uint64_t xig_gen;
	uint64_t xig_sogen;
};
static_assert(sizeof(struct xinpgen) == 24);

struct xinpcb {
	uint32_t xi_len;
	uint8_t xi_inp[260];
	struct xsocket xi_socket;
	uint64_t xi_gencnt;
};
static_assert(sizeof(struct xinpcb) == 380);
static_assert(__builtin_offsetof(struct xinpcb, xi_socket) == 264);

#define UDP_OPT_HDRINCL 1
#define UDP_PORT_LSPPING 3503
#define UDP_PORT_BFD 3784

__BEGIN_DECLS
extern struct udpstat udpstat;
extern struct inpcbinfo udbinfo;
extern struct inpcbhead udb;
extern int udpcksum, udp_log_in_vain, udp_blackhole, udp_sendspace, udp_recvspace;
extern struct pr_usrreqs udp_usrreqs;

void udp_init(void);
void udp_input(struct mbuf *m, int off);
void udp_ctlinput(int cmd, struct sockaddr *sa, void *vip);
int udp_ctloutput(struct socket *so, struct sockopt *sopt);
int udp_output(struct inpcb *inp, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
	       struct thread *td);
int udp_recv_ra_pkt(struct mbuf **mp, int off);
void udp_parse_opt_data(void);
__END_DECLS
