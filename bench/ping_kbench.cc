// The guest's side of the echo flood benchmark (bench/ping_kbench.py):
// fxp0's unit 0 with 192.0.2.2/24 as arp_wire sets it up, then the case
// waits while Linux floods it with echo requests, until the replies stop
// for three seconds, and prints what ICMP and ARP counted. Linked into the
// test kernel and run only when booted with ktest.bench and
// ktest.ping_bench set.

#include "net/if/if_attach.h"
#include "netinet/if_arp.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/systm.h"

iff_t *arp_wire_unit(ifd_t *ifd);

KTEST(bench_ping)
{
	if (ktest_getenv("ktest.bench") == nullptr || ktest_getenv("ktest.ping_bench") == nullptr)
		KT_SKIP("run by bench/ping_kbench.py");
	ifd_t *ifd = ifd_find("fxp0", 4);
	KT_REQUIRE(ifd != nullptr);
	KT_REQUIRE(arp_wire_unit(ifd) != nullptr);
	printf("ping-bench: ready\n");
	// Up to three minutes for the flood; done once it has gone quiet.
	uint32_t last = 0;
	int quiet = 0;
	for (int t = 0; t < 1800 && quiet < 30; t++) {
		pause("pingb", hz / 10 > 0 ? hz / 10 : 1);
		uint32_t now = icmpstat.icps_outhist[0];
		quiet = now != 0 && now == last ? quiet + 1 : 0;
		last = now;
	}
	// Replies are counted before ICMP's token bucket, which may refuse them.
	printf("ping-bench: guest echo-requests %u replies %u over-rate %u arp-answers %u\n",
	       icmpstat.icps_inhist[8], icmpstat.icps_outhist[0], icmpstat.icps_overrate,
	       arp_stats[1]);
	KT_CHECK(last > 0);
}
