// Sizes of the system messages, the fabric multicast group malloc type and
// the group a multicast group request names.

#include "netrtsock/feature/rtsock_sysmsg.h"

#include "sys/errno.h"

MALLOC_DEFINE(M_FAB_MC_GRP, "fmgrp", "fabric multicast groups");
MALLOC_DEFINE(M_DDOS, "ddos", "DDoS protection");

static_assert(sizeof(ksync_msg) == 104, "ksync_msg record");
static_assert(sizeof(ksdb_msg) == 52, "ksdb_msg record");
static_assert(sizeof(pic_msg) == 72, "pic_msg record");

uint32_t rts_ksyncmlen(void)
{
	return sizeof(ksync_msg);
}

uint32_t rts_ksdbmlen(void)
{
	return sizeof(ksdb_msg);
}

uint32_t rts_picmlen(void)
{
	return sizeof(pic_msg);
}

// A delete notice is a whole record too.
uint32_t rts_picdelmlen(void)
{
	return sizeof(pic_msg);
}

int mgr_msg_group4(const mgr_msg *m, uint32_t *group)
{
	*group = 0;
	if (m->rt_plen == 0)
		return 0;
	if (m->rt_plen != 32 || m->rt_prefix.len < 4 || m->rt_prefix.data == nullptr)
		return EINVAL;
	__builtin_memcpy(group, m->rt_prefix.data, 4);
	return 0;
}
