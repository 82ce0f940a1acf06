#pragma once
// TNP sockets: the socket address, the control block every TNP socket
// carries, UDP over TNP and RDP, their counters and entry points.

#include "nettnp/tnp.h"
#include "sys/queue.h"

struct socket;
struct sockopt;
struct protosw;
struct pr_usrreqs;

// Port in network order, address in host order.
struct sockaddr_tnp {
	uint8_t stnp_len;
	uint8_t stnp_family;
	uint16_t stnp_port;
	uint32_t stnp_addr;
};
static_assert(sizeof(struct sockaddr_tnp) == 8);
static_assert(offsetof(struct sockaddr_tnp, stnp_port) == 2);
static_assert(offsetof(struct sockaddr_tnp, stnp_addr) == 4);

#define TCB_F_REPLICATION 0x1

struct rdp_conn;
struct tcb {
	struct tcb *tcb_next, *tcb_prev;
	struct sockaddr_tnp tcb_faddr;
	struct sockaddr_tnp tcb_laddr;
	struct socket *tcb_socket;
	uint32_t tcb_flags;
	struct rdp_conn *tcb_conn;
	int32_t tcb_proto;
	void (*tcb_destructor)(void *arg);
	void *tcb_destructor_arg;
};
static_assert(sizeof(void *) != 4 || sizeof(struct tcb) == 48);

// UDP over TNP: ports, the number of data bytes behind the header, and
// the checksum TNP output fills.
#define TUDP_HDRLEN 8

struct tudpstat_t {
	uint32_t tudps_ipackets, tudps_hdrops, tudps_badsum, tudps_nosum, tudps_badlen;
	uint32_t tudps_noport, tudps_noportbcast, tudps_fullsock, tudps_pcbcachemiss;
	uint32_t tudps_pcbhashmiss, tudps_opackets, tudps_fastout;
};
static_assert(sizeof(struct tudpstat_t) == 48);

// RDP segment header, big-endian on the wire.
#define RDP_F_SYN 0x80
#define RDP_F_ACK 0x40
#define RDP_F_EACK 0x20
#define RDP_F_RST 0x10
#define RDP_F_NUL 0x08
#define RDP_F_KEEPALIVE 0x04
#define RDP_VERSION 2
#define RDP_HDRLEN 20
#define RDP_SYN_HDRLEN 24

struct rdp_hdr {
	uint8_t rh_flags;
	uint8_t rh_hlen;       // 16-bit units
	uint16_t rh_sport, rh_dport, rh_dlen;
	uint32_t rh_seq, rh_ack;
	uint16_t rh_sum;
	uint16_t rh_max;       // SYN: outstanding segments accepted
	uint16_t rh_mss;       // SYN only
	uint16_t rh_options;   // SYN only
} __attribute__((packed));
static_assert(sizeof(struct rdp_hdr) == RDP_SYN_HDRLEN);
static_assert(offsetof(struct rdp_hdr, rh_sport) == 2);
static_assert(offsetof(struct rdp_hdr, rh_dport) == 4);
static_assert(offsetof(struct rdp_hdr, rh_dlen) == 6);
static_assert(offsetof(struct rdp_hdr, rh_seq) == 8);
static_assert(offsetof(struct rdp_hdr, rh_ack) == 12);
static_assert(offsetof(struct rdp_hdr, rh_sum) == 16);
static_assert(offsetof(struct rdp_hdr, rh_max) == 18);
static_assert(offsetof(struct rdp_hdr, rh_mss) == 20);
static_assert(offsetof(struct rdp_hdr, rh_options) == 22);

enum { RDP_CLOSED = 1, RDP_LISTEN, RDP_SYN_SENT, RDP_SYN_RCVD, RDP_OPEN, RDP_CLOSE_WAIT };
#define RDP_PEER_KEEPALIVE 0x2

struct rdp_conn {
	struct tcb *rc_tcb;
	LIST_ENTRY(rdp_conn) rc_fast;
	int32_t rc_state;
	uint16_t rc_lport, rc_fport;       // network order
	uint32_t rc_peer_options;
	uint32_t rc_snd_nxt, rc_snd_una, rc_iss, rc_snd_max, rc_last_una;
	uint32_t rc_rcv_cur, rc_rcv_irs, rc_rcv_max;
	uint16_t rc_peer_mss, rc_mss;
	uint16_t rc_retries, rc_rexmt;
	uint16_t rc_ka_count, rc_ka_limit, rc_ka_interval;
	uint16_t rc_window;
	uint8_t rc_ooo;
	uint8_t rc_onfast;                 // on rdp_fastlist
	// Records let out at once after a time-out (0: the peer's limit) and
	// the acknowledgements towards widening it by one.
	uint8_t rc_cwnd, rc_cwnd_acked;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rdp_conn) == 76);

struct rdpstat_t {
	uint64_t rdps_rcvtotal, rdps_rcvbadsum, rdps_rcvoutwin, rdps_rcvnoconn, rdps_rcvackadv;
	uint64_t rdps_rcvnospace, rdps_rcvnospace_repl, rdps_sndtotal, rdps_sndrexmit;
	uint64_t rdps_unused, rdps_sndacks, rdps_connects, rdps_rcvrst, rdps_kaanswered;
	uint64_t rdps_sndka;
};
static_assert(sizeof(struct rdpstat_t) == 15 * 8);

// RDP socket options (any level).
#define RDP_OPT_REPLICATION 1
#define RDP_OPT_KA_INTERVAL 2
#define RDP_OPT_KA_LIMIT 3
#define RDP_OPT_WINDOW 4

__BEGIN_DECLS
extern struct tcb tcblist;
extern struct protosw tnpsw[4];
extern struct pr_usrreqs tnp_usrreqs, rdp_usrreqs;
extern struct tudpstat_t tudpstat;
extern struct rdpstat_t rdpstat;
extern u_long tcb_sendspace, tcb_recvspace;
extern int tnp_port_ephemeral_lo, tnp_port_ephemeral_hi, tnp_port_ephemeral_last;
extern int rdp_trace;
extern uint32_t rdp_syn_unsent;
extern LIST_HEAD(rdp_fastlist_head, rdp_conn) rdp_fastlist;
extern struct socket *replication_sock;

void tnp_socket_list_init(void);
int tcb_attach(struct socket *so, int proto);
void tcb_detach(struct tcb *tp);
int tcb_bind(struct tcb *tp, struct sockaddr_tnp *a);
int tcb_connect(struct tcb *tp, struct sockaddr_tnp *a);
int tcb_disconnect(struct tcb *tp);
int tcb_output(struct tcb *tp, struct mbuf *m);
int tcb_getaddr(const struct sockaddr_tnp *a, struct sockaddr **out);
int tcb_register_destructor(struct socket *so, void (*fn)(void *), void *arg);
int tcb_proto_match(struct tcb *tp, int proto);
struct tcb *tnp_tcblookup(uint16_t lport, uint32_t faddr, uint16_t fport, int proto,
			  int wildcard);
struct tcb *tnp_tcblookforport(struct tcb *tp, uint16_t port, int proto);
uint16_t tnp_alloc_port(int proto);
void tnp_rawinput(struct mbuf *m, uint32_t src, int proto);
void tnp_udp_input(struct mbuf *m);
int tnp_udp_output(struct mbuf *m, struct tcb *tp);
static inline struct tcb *sototcb(struct socket *so);

// RDP.
void tnp_rdp_input(struct mbuf *m);
struct rdp_conn *rdp_pcblookup(const struct rdp_hdr *rh, uint32_t src, uint32_t dst);
int rdp_rcv_seq_is_valid(struct rdp_conn *rc, uint32_t seq);
void rdp_conn_set_state(struct rdp_conn *rc, int state);
void rdp_conn_destroy(struct rdp_conn *rc);
void rdp_close(struct rdp_conn *rc);
void rdp_conn_clear_remote(struct rdp_conn *rc);
void rdp_conn_init(struct rdp_conn *rc, struct tcb *tp);
int rdp_conn_sprintf_state(struct rdp_conn *rc, char *buf);
int rdp_conn_receive(struct rdp_conn *rc, struct mbuf *m, uint32_t seq);
void rdp_receive_closed(struct rdp_conn *rc, struct mbuf *m);
void rdp_receive_listen(struct rdp_conn *rc, struct mbuf *m);
void rdp_receive_syn_sent(struct rdp_conn *rc, struct mbuf *m);
void rdp_receive_syn_rcvd(struct rdp_conn *rc, struct mbuf *m);
void rdp_receive_open(struct rdp_conn *rc, struct mbuf *m);
void rdp_receive_close_wait(struct rdp_conn *rc, struct mbuf *m);
void rdp_receive_undefined(struct mbuf *m, uint32_t src, uint32_t dst);
void rdp_init(void);
int rdp_open(struct rdp_conn *rc, int window, int mss, int passive);
struct mbuf *rdp_addhdr(struct mbuf *m, int flags);
int rdp_send(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int len);
int rdp_send_ack(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack);
int rdp_send_keepalive(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack);
int rdp_send_nul(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int flags);
int rdp_send_rst(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int flags);
int rdp_send_syn(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int flags,
		 int window, int mss);
int rdp_output(struct tcb *tp);
int rdp_retransmit(struct tcb *tp);
void rdp_sbdrop(struct rdp_conn *rc, int count);
void rdp_fasttimo(void);
void rdp_slowtimo(void);
void rdp_hpri_timo(void *arg);
void rdp_hpri_fast_timo(void *arg);
int rdp_ctloutput(struct socket *so, struct sockopt *sopt);
int rdp_sb_winfull(struct socket *so);
void rdp_print(const struct rdp_hdr *rh, const char *label);
// Host tests: timers stopped, lists and counters back to boot state.
void tnp_sockets_reset(void);
__END_DECLS

#include "sys/socketvar.h"
static inline struct tcb *sototcb(struct socket *so) { return (struct tcb *)so->so_pcb; }
