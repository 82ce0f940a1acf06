// Services-card configuration replication (ifstate type 28): one record
// per blob; a delete is written from the identity kept at the detach,
// which owns the delete request's data until the record is freed.

#include "netrtsock/feature/rtsock_asp.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {

static uint32_t asp_delmlen(void)
{
	return rts_aspdelmlen();
}

int rts_aspasyncmsg(int op, void *info, void *owner, struct ifstate **slot)
{
	return rts_feature_asyncmsg_fixed(
	    op, info, owner, slot, asp_delmlen,
	    [](const void *id, void *b) { return rts_aspdelmput(id, b); }, rts_aspmlen(),
	    [](int o, struct ifstate **s, void *b) {
		    auto *n = (const struct asp_node *)((char *)s - offsetof(struct asp_node, ifstate));
		    memset(b, 0, RTS_ASP_FIXED);
		    return rts_aspmput(o, 0, n, b);
	    },
	    "rts_aspdelmput", "rts_aspasyncmsg");
}

void rts_asp_cfg_ifstate_free(struct ifstate *ifs)
{
	auto *r = (struct rts_feature_ifstate *)ifs;
	auto *id = (struct asp_del_ident *)r->fi_del_ident;
	if (id != nullptr && id->del_data != nullptr) {
		free(id->del_data, M_ASP);
		id->del_data = nullptr;
	}
	rts_feature_ifstate_free(ifs);
}

const struct ifstate_methods rts_asp_cfg_methods = {
    rts_aspasyncmsg, nullptr, nullptr, rts_asp_cfg_ifstate_free, nullptr,
    nullptr,         nullptr, nullptr, nullptr};

void rts_asp_cfg_ifstate_init(const void *)
{
	rts_feature_ifstate_register(RTS_ASP_IFSTATE_TYPE, &rts_asp_cfg_methods, 0);
}

} // extern "C"

SYSINIT(rts_asp_ifstate, RTS_FEATURE_IFSTATE_STEP, SI_ORDER_SECOND, rts_asp_cfg_ifstate_init,
	nullptr);
