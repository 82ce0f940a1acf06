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

void rts_asp_ifstate_attach(struct asp_node *node)
{
	rts_feature_attach(&node->ifstate, RTS_ASP_IFSTATE_TYPE, sizeof(struct rts_feature_ifstate),
			   0, nullptr);
}

void rts_asp_ifstate_change(struct asp_node *node)
{
	if (node->ifstate != nullptr)
		rts_feature_change(node->ifstate, 0);
}

void rts_asp_ifstate_fill_del_ident(struct asp_del_ident *id, uint16_t attr, uint16_t key1,
				    uint16_t key2, uint16_t len, void *data)
{
	id->asp_attr = attr;
	id->asp_key1 = key1;
	id->asp_key2 = key2;
	id->del_len = len;
	id->del_data = data;
}

// The data go with the identity; without a record they are freed here.
void rts_asp_ifstate_detach(struct asp_node *node, void *data, uint32_t len)
{
	if (node->ifstate == nullptr) {
		if (data != nullptr)
			free(data, M_ASP);
		return;
	}
	struct asp_del_ident id{};
	rts_asp_ifstate_fill_del_ident(&id, node->asp_attr, node->asp_key1, node->asp_key2,
				       (uint16_t)len, data);
	if (rts_feature_detach(node->ifstate, &id, sizeof(id)) != 0 && data != nullptr)
		free(data, M_ASP);
}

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
