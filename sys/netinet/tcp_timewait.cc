// TIME_WAIT records: their zone and its limit. What a record does for
// the segments that still arrive comes with the timers and user requests.

#include "netinet/tcp_var.h"
#include "netinet/in_pcb.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "vm/uma.h"

namespace {

constexpr int TW_MIN = 32;
constexpr uint32_t TW_ZONE_FLAGS = 32;

TAILQ_HEAD(, tcptw) twq_2msl = TAILQ_HEAD_INITIALIZER(twq_2msl);

int tw_limit()
{
	return maxtcptw != 0 ? maxtcptw : tcp_tw_auto_size();
}

int sysctl_maxtcptw(SYSCTL_HANDLER_ARGS)
{
	int v = tw_limit();
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr && v >= TW_MIN) {
		maxtcptw = v;
		uma_zone_set_max(tcptw_zone, maxtcptw);
	}
	return error;
}

} // namespace

extern "C" {

uma_zone_t tcptw_zone;
int maxtcptw;

// Half the default ephemeral range, at least 32, at most a fifth of the
// sockets (the cap wins).
int tcp_tw_auto_size(void)
{
	int n = (ipport_lastauto - ipport_firstauto) / 2;
	if (n < TW_MIN)
		n = TW_MIN;
	if (n > maxsockets / 5)
		n = maxsockets / 5;
	return n;
}

void tcp_tw_init(void)
{
	tcptw_zone = uma_zcreate("tcptw", sizeof(struct tcptw), nullptr, nullptr, nullptr, nullptr,
				 UMA_ALIGN_INT, TW_ZONE_FLAGS);
	TUNABLE_INT_FETCH("net.inet.tcp.maxtcptw", &maxtcptw);
	uma_zone_set_max(tcptw_zone, tw_limit());
	TAILQ_INIT(&twq_2msl);
}

void tcp_tw_zone_change(void)
{
	if (maxtcptw == 0)
		uma_zone_set_max(tcptw_zone, tcp_tw_auto_size());
}

} // extern "C"

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, maxtcptw, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    sysctl_maxtcptw, "IU", "Maximum number of compressed TCP TIME_WAIT entries");
