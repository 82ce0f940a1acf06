// The interface step of the "net.routetable" dump (operation 3): devices,
// then under each its units, their families and the families' addresses,
// as get messages, chosen by the selection mask (0x1 devices, 0x2 units,
// 0x4 families, 0x8 addresses), the family and the logical router.

#include "netrtsock/rtsock.h"

#include "net/if_local.h"
#include "net/if_var.h"
#include "netrtsock/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

int out(struct rts_walkarg *w, int e, struct mbuf *&chain)
{
	if (e != 0) {
		rtsm_mbuf_free(chain);
		return w->w_error = e;
	}
	uint32_t n = sysctl_rts_msg_encode_idl(chain, w);
	rtsm_mbuf_free(chain);
	if (n == 0)
		return w->w_error = w->w_error != 0 ? w->w_error : ENOBUFS;
	if (int e2 = SYSCTL_OUT(w->w_req, w->w_buf, n))
		return w->w_error = e2;
	w->w_count++;
	return 0;
}

int dump_family(struct rts_walkarg *w, iff_t *iff)
{
	if (w->w_family != 0 && iff->iff_af != w->w_family)
		return 0;
	struct mbuf *c = nullptr;
	if ((w->w_mask & 0x4) && out(w, rts_iffmput(RTM_GET, w->w_count, iff, 1, 0, &c, nullptr), c))
		return w->w_error;
	for (ifa_t *ifa = iff->iff_ifas; (w->w_mask & 0x8) && ifa != nullptr; ifa = ifa->ifa_next) {
		c = nullptr;
		if (out(w, rts_ifamput(RTM_GET, w->w_count, ifa, 0, &c, nullptr), c))
			return w->w_error;
	}
	return 0;
}

int dump_unit(struct rts_walkarg *w, ifl_t *ifl)
{
	if (w->w_lr != 255 && ifl->ifl_lr_id != w->w_lr)
		return 0;
	struct mbuf *c = nullptr;
	if ((w->w_mask & 0x2) &&
	    out(w, rts_iflmput(RTM_GET, w->w_count, ifl, 0x747F, &c, nullptr), c))
		return w->w_error;
	for (iff_t *iff = ifl->ifl_iffs; iff != nullptr; iff = iff->iff_next)
		if (dump_family(w, iff) != 0)
			return w->w_error;
	return 0;
}

} // namespace

extern "C" {

int sysctl_dumpifd(struct rts_walkarg *w)
{
	for (ifd_t *ifd = ifd_findnext(nullptr); ifd != nullptr; ifd = ifd_findnext(ifd)) {
		if (ifd == &ifd_local)
			continue;
		struct mbuf *c = nullptr;
		if ((w->w_mask & 0x1) &&
		    out(w, rts_ifdmput(RTM_GET, w->w_count, ifd, 0x7F8F, &c), c))
			return w->w_error;
		for (ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr;
		     ifl = ifl_findnext(ifd, ifl))
			if (dump_unit(w, ifl) != 0)
				return w->w_error;
	}
	return 0;
}

} // extern "C"
