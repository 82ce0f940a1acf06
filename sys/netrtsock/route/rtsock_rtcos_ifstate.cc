// Replication of route class-of-service records (ifstate type 20): kernel
// clients follow the records routes share; routing-socket clients are
// sent nothing for the type (it has no message). A record's index goes
// back to the index table only when the replication record is freed,
// after every client has seen the delete.

#include "net/lookup/ift.h"
#include "net/route/rt_cos.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "sys/kernel.h"
#include "sys/libkern.h"

#define RTS_IFSTATE_RTCOS 20

extern "C" ift rt_cos_data_iftable;

static_assert(sizeof(void *) != 4 || sizeof(struct rts_feature_ifstate) == 72);

namespace {

struct rt_cos_data *data_of(struct ifstate **slot)
{
	return slot != nullptr ? (struct rt_cos_data *)((char *)slot -
							offsetof(struct rt_cos_data, rcd_ifstate))
			       : nullptr;
}

// The index: the live data's, or the one kept at detach.
uint16_t index_of(struct ifstate **slot, const struct rts_feature_ifstate *r)
{
	if (r->fi_del_ident != nullptr)
		return *(const uint16_t *)r->fi_del_ident;
	const struct rt_cos_data *d = data_of(slot);
	return d != nullptr ? d->rcd_index : 0;
}

} // namespace

extern "C" {

int rts_rtcos_ifstate_attach(struct rt_cos_data *d)
{
	// Before the type is registered there is nobody to replicate to.
	if (rts_ifstate_registry == nullptr ||
	    rts_ifstate_registry[RTS_IFSTATE_RTCOS].ire_methods == nullptr)
		return ENXIO;
	return rts_feature_attach((struct ifstate **)&d->rcd_ifstate, RTS_IFSTATE_RTCOS,
				  sizeof(struct rts_feature_ifstate), 1, nullptr);
}

void rts_rtcos_ifstate_detach(struct rt_cos_data *d)
{
	auto *rec = (struct ifstate *)d->rcd_ifstate;
	if (rec == nullptr)
		return;   // never replicated (no memory then): its index stays taken
	uint16_t index = d->rcd_index;
	// Without memory for the kept index the record still goes; its
	// index is then released at once.
	if (rts_feature_detach(rec, &index, sizeof index) != 0)
		ift_remove(&rt_cos_data_iftable, index);
	d->rcd_ifstate = nullptr;
}

void rts_rtcos_ifstate_free(struct ifstate *ifs)
{
	auto *r = (struct rts_feature_ifstate *)ifs;
	if (r->fi_del_ident != nullptr) {
		uint16_t index;
		memcpy(&index, r->fi_del_ident, sizeof index);
		if (index != 0)
			ift_remove(&rt_cos_data_iftable, index);
	}
	rts_feature_ifstate_free(ifs);
}

int rts_rtcos_ifstate_info(struct ifstate **slot, void *info, void *buf)
{
	if (buf == nullptr)
		return 12;
	auto *r = (struct rts_feature_ifstate *)IFS_FROM_INFO(info);
	memset(buf, 0, 12);
	uint16_t index = index_of(slot, r);
	memcpy(buf, &index, sizeof index);
	return 12;
}

void *rts_rtcos_get_handle(struct ifstate *ifs, int kind)
{
	return rts_feature_get_handle(ifs, kind);
}

void rts_rtcos_log(struct ifstate *ifs, const char *tag, char *buf, int size, int)
{
	auto *r = (struct rts_feature_ifstate *)ifs;
	snprintf(buf, (size_t)size, "%s  RTCOS: index %d \n", tag != nullptr ? tag : "",
		 (int)index_of(ifs->rts_ifs_ptr, r));
}

extern const struct ifstate_methods rts_rtcos_methods;
const struct ifstate_methods rts_rtcos_methods = {
    nullptr, nullptr, nullptr, rts_rtcos_ifstate_free, rts_rtcos_ifstate_info, nullptr,
    rts_rtcos_get_handle, rts_rtcos_log, nullptr,
};

void rts_rtcos_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_IFSTATE_RTCOS, &rts_rtcos_methods, 0);
}

} // extern "C"

SYSINIT(rts_rtcos_ifstate, RTS_FEATURE_IFSTATE_STEP, SI_ORDER_SECOND, rts_rtcos_ifstate_init,
	nullptr);
