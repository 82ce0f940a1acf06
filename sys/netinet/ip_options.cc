// The "ipopt" software interrupt: packets with header options, at most
// net.inet.ip.option_rate a second. The options themselves are not acted
// on yet; each packet goes on to the next hop its look-up chose.

#include "net/nhid.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/time.h"

namespace {
struct timeval opt_refill;
int opt_left;
} // namespace

extern "C" void swi_ipopt(void *)
{
	struct timeval now;
	getmicrouptime(&now);
	if (now.tv_sec != opt_refill.tv_sec || (opt_refill.tv_sec == 0 && opt_refill.tv_usec == 0)) {
		opt_left = ip_option_rate;
		opt_refill = now;
	}
	while (struct mbuf *m = ip_swqueue_dequeue(&option_Q)) {
		if (opt_left <= 0) {
			ipstat.ips_optrate++;
			if (rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.ifl_out))
				rnh_unref(nh);
			m_freem(m);
			continue;
		}
		opt_left--;
		ipintr(m);
	}
}
