// TCP's counters and their export; the rest of the protocol comes later.

#include "netinet/tcp_var.h"
#include "netinet/in_proto.h"
#include "sys/sysctl.h"

extern "C" {
struct tcpstat tcpstat;
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_TCP, tcp, CTLFLAG_RW, nullptr, "TCP");
SYSCTL_STRUCT(_net_inet_tcp, OID_AUTO, stats, CTLFLAG_RW, &tcpstat, tcpstat, "");
