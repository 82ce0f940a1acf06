// A stand-in for the IPsec module outside this system: the bytes written
// to the sysctl "debug.ipsecnote" go out as one IPsec notice (type 54,
// event 1) to the routing socket's listeners on list 25; reading it gives
// the notices reported so far. Root only.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "netrtsock/feature/rtsock_asp.h"

static int ipsecnote_sent;

static int sysctl_ipsecnote(SYSCTL_HANDLER_ARGS)
{
	int e = SYSCTL_OUT(req, &ipsecnote_sent, sizeof(ipsecnote_sent));
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (req->newlen > 4096)
		return EINVAL;
	uint8_t data[4096];
	size_t n = req->newlen;
	e = SYSCTL_IN(req, data, n);
	if (e != 0)
		return e;
	e = rts_asp_ipsecreport(1, data, (uint32_t)n);
	if (e == 0)
		ipsecnote_sent++;
	return e;
}
SYSCTL_PROC(_debug, OID_AUTO, ipsecnote, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_ipsecnote, "I", "Report the bytes written as one IPsec notice");

static int ipsecnote_event(module_t, int, void *) { return 0; }

static moduledata_t ipsecnote_mod = {"ipsecnote", ipsecnote_event, nullptr};
DECLARE_MODULE(ipsecnote, ipsecnote_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(ipsecnote, 1);
