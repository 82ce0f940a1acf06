// Selective acknowledgements: the switch and the scoreboard's clean-up.
// The scoreboard itself (holes from received blocks, what to resend)
// arrives with the rest of SACK; until then no hole is ever made, so the
// paths here only find empty lists.

#include "netinet/tcp_var.h"
#include "sys/sysctl.h"
#include "vm/uma.h"

extern "C" {

void tcp_free_sackholes(struct tcpcb *tp)
{
	tp->sack_holes[0] = tp->sack_holes[1] = nullptr;
	tp->sack_hole_count = 0;
	tp->sack_next_hole = nullptr;
	tp->sack_rexmit_bytes = 0;
}

void tcp_clean_sackreport(struct tcpcb *tp)
{
	tp->rcv_sack_count = 0;
	for (struct tcp_sack_block &b : tp->rcv_sack_blocks)
		b.start = b.end = 0;
}

} // extern "C"

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, sack, CTLFLAG_RW, nullptr, "TCP SACK");
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, enable, CTLFLAG_RW, &tcp_do_sack, 0, "");
