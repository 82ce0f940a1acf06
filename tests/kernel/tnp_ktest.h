#pragma once
// Helpers of the TNP kernel cases run on two guests: polling with a
// limit, and fxp's unit 0 with a TNP family and the node's address.

#include "dev/fxp/if_fxp.h"
#include "net/link/if_ether.h"
#include "netinet/in_local.h"
#include "netinet/in_var.h"
#include "nettnp/tnp.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace tnpk {

template <typename F> bool wait_secs(int secs, F cond)
{
	for (int i = 0; i < secs * 10 && !cond(); i++)
		pause("tnpw", hz / 10 > 0 ? hz / 10 : 1);
	return cond();
}

// fxp0's unit 0 with a TNP family and the node's address.
inline iff_t *tnp_unit(ifd_t *ifd, uint32_t node)
{
	struct fxp_ifd_req freq = {};
	if (fxp_ifdconfig(ifd, 2, &freq) != 0)
		return nullptr;
	wait_secs(10, [&] { return !(ifd->ifd_devflags & FXP_IFD_LINKDOWN); });
	struct ether_ifl_req lreq = {};
	ifl_t *ifl = nullptr;
	if (ether_iflconfig(ifd, nullptr, 1, &lreq, &ifl) != 0)
		return nullptr;
	struct tnp_iff_req req = {};
	req.tr_base.fr_af = AF_TNP;
	iff_t *iff = nullptr;
	if (ether_iffconfig(ifl, nullptr, 1, &req, &iff, nullptr) != 0)
		return nullptr;
	uint8_t l[4];
	be32enc(l, node);
	struct in_ifa_args args = {};
	args.ia_local_len = 32;
	args.ia_local = l;
	ifa_t *out = nullptr;
	return tnp_ifarequest(iff, 1, &args, &out) == 0 ? iff : nullptr;
}

} // namespace tnpk
