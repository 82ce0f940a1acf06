// The "ipopt" software interrupt: packets with header options, at most
// net.inet.ip.option_rate a second. The options themselves are not acted
// on yet; each packet goes on to the next hop its look-up chose.

#include "net/nhid.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/time.h"

namespace {
struct ip_rate_bucket opt_bucket;
} // namespace

extern "C" void swi_ipopt(void *)
{
	ip_rate_refill(&opt_bucket, ip_option_rate);
	while (struct mbuf *m = ip_swqueue_dequeue(&option_Q)) {
		if (opt_bucket.left <= 0) {
			ipstat.ips_optrate++;
			if (rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.ifl_out))
				rnh_unref(nh);
			m_freem(m);
			continue;
		}
		opt_bucket.left--;
		ipintr(m);
	}
}
