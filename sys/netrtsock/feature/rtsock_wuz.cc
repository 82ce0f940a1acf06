// Services redundancy (type 80, listener list 36): no such service runs in
// this kernel. Requests are refused, listeners are accepted and kept
// nowhere, and the subtype option of the list fails.

#include "netrtsock/feature/rtsock_modfam.h"

#include "sys/errno.h"

extern "C" {

int rts_wuzmproc(struct mbuf *, struct mbuf **, routecb_t *)
{
	return EOPNOTSUPP;
}

int rts_wuzregister(int, rts_reporter_fn, void *)
{
	return 1;
}

int rts_wuzreporter(void *, int, void *, uintptr_t, uintptr_t, uintptr_t)
{
	return 0;
}

void rts_wuzreport(int, void *) {}

int rts_wuzsetevents(routecb_t *, uint64_t)
{
	return EOPNOTSUPP;
}

} // extern "C"
