// The "ipfwd" software interrupt: packets whose next hop defers its
// output (discard, table, hold and resolve next hops) run it here, out of
// the netisr queue's way.

#include "netinet/ip_var.h"
#include "sys/mbuf.h"

extern "C" void swi_ipfwd(void *)
{
	while (struct mbuf *m = ip_swqueue_dequeue(&splfwd_Q))
		ipintr(m);
}
