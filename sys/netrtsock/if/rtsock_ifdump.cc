// The interface dump of "net.routetable" (operation 3): every device in
// name order, under it its units, their families, addresses and circuits,
// each as its family's get message, chosen by the selection mask (0x1
// devices, 0x2 units, 0x4 families and 0x8 addresses of units with an
// index, 0x10 and 0x20 the same of index-0 objects, 0x40000 circuits) and
// the unit filter byte; the request's family is not looked at. Every
// emitted message has the next sequence number; an output error ends the
// dump, a build error only the object's own step.

#include "netrtsock/core/rtsock.h"

#include "net/if/if_var.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#define DUMP_IFD 0x1
#define DUMP_IFL 0x2
#define DUMP_IFF 0x4
#define DUMP_IFA 0x8
#define DUMP_IFF0 0x10
#define DUMP_IFA0 0x20
#define DUMP_IFVC 0x40000
#define DUMP_IFD_MASK 0x618F
#define DUMP_IFL_MASK 0x347B

namespace {

bool any(const struct rts_walkarg *w, uint64_t bits)
{
	return (w->w_mask & bits) != 0;
}

bool size_query(const struct rts_walkarg *w)
{
	return w->w_req->oldptr == nullptr;
}

// Encodes a built message and hands it on; counted unless uncounted.
// false when the step ends (an output error, stored).
bool emit(struct rts_walkarg *w, struct mbuf *chain, bool count)
{
	uint32_t n = sysctl_rts_msg_encode_idl(chain, w);
	rtsm_mbuf_free(chain);
	if (n == 0)
		return w->w_error == 0;
	if (count)
		w->w_count++;
	if (int e = SYSCTL_OUT(w->w_req, w->w_buf, n)) {
		w->w_error = e;
		return false;
	}
	return true;
}

bool dump_family(struct rts_walkarg *w, iff_t *iff, bool indexed)
{
	if (any(w, indexed ? DUMP_IFF : DUMP_IFF0)) {
		struct mbuf *c = nullptr;
		w->w_count++;
		if (rts_iffmput(RTM_GET, w->w_count, iff, 1, 0, &c, nullptr) != 0) {
			rtsm_mbuf_free(c);
			return false;
		}
		if (!emit(w, c, false))
			return false;
	}
	if (!any(w, indexed ? DUMP_IFA : DUMP_IFA0))
		return true;
	for (ifa_t *ifa = iff->iff_ifas; ifa != nullptr; ifa = ifa->ifa_next) {
		struct mbuf *c = nullptr;
		w->w_count++;
		if (rts_ifamput(RTM_GET, w->w_count, ifa, 0, &c, nullptr) != 0) {
			rtsm_mbuf_free(c);
			return false;
		}
		if (!emit(w, c, false))
			return false;
	}
	return true;
}

} // namespace

extern "C" {

int sysctl_dumpifvc(ifvc_t *vc, void *arg)
{
	auto *w = (struct rts_walkarg *)arg;
	if (w->w_error != 0 || !any(w, DUMP_IFVC))
		return w->w_error;
	struct mbuf *c = nullptr;
	if (rts_ifvcmput(RTM_GET, w->w_count + 1, 1, vc, &c) != 0) {
		rtsm_mbuf_free(c);
		return 0;
	}
	emit(w, c, true);
	return w->w_error;
}

int sysctl_dumpifl(ifl_t *ifl, void *arg)
{
	auto *w = (struct rts_walkarg *)arg;
	if (w->w_error != 0 || (w->w_lr != 255 && ifl->ifl_lr_id != w->w_lr))
		return w->w_error;
	bool indexed = ifl->ifl_index != 0;
	if (any(w, DUMP_IFL)) {
		if (!indexed && !any(w, DUMP_IFF0 | DUMP_IFA0))
			return 0;
		struct mbuf *c = nullptr;
		if (rts_iflmput(RTM_GET, w->w_count + 1, ifl, DUMP_IFL_MASK, &c, nullptr) != 0) {
			rtsm_mbuf_free(c);
			return 0;
		}
		// A size query learns the length without the unit being counted.
		if (!emit(w, c, !size_query(w)))
			return w->w_error;
	}
	if (!any(w, indexed ? DUMP_IFVC | DUMP_IFF | DUMP_IFA : DUMP_IFF0 | DUMP_IFA0))
		return 0;
	for (iff_t *iff = ifl->ifl_iffs; iff != nullptr; iff = iff->iff_next)
		if (!dump_family(w, iff, indexed))
			return w->w_error;
	if (indexed && any(w, DUMP_IFVC))
		ifvc_walk(ifl, sysctl_dumpifvc, w);
	return w->w_error;
}

int sysctl_dumpifd(ifd_t *ifd, void *arg)
{
	auto *w = (struct rts_walkarg *)arg;
	if (w->w_error != 0)
		return w->w_error;
	bool indexed = ifd->ifd_index != 0;
	if (any(w, DUMP_IFD) && (indexed || any(w, DUMP_IFF0 | DUMP_IFA0))) {
		struct mbuf *c = nullptr;
		if (rts_ifdmput(RTM_GET, w->w_count + 1, ifd, DUMP_IFD_MASK, &c) != 0) {
			rtsm_mbuf_free(c);
			return 0;
		}
		if (!emit(w, c, true))
			return w->w_error;
	}
	if (any(w, indexed ? DUMP_IFVC | DUMP_IFF | DUMP_IFA | DUMP_IFL : DUMP_IFF0 | DUMP_IFA0))
		ifl_walk(ifd, sysctl_dumpifl, w);
	return w->w_error;
}

} // extern "C"
