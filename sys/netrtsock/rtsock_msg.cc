// Reply buffers of decoded routing-socket messages.

#include "netrtsock/rtsock_msg.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

int cluster_size(uint32_t size)
{
	if (size <= MCLBYTES)
		return MCLBYTES;
	if (size <= MJUMPAGESIZE)
		return MJUMPAGESIZE;
	if (size <= MJUM9BYTES)
		return MJUM9BYTES;
	if (size <= MJUM16BYTES)
		return MJUM16BYTES;
	return 0;
}

} // namespace

extern "C" {

// A new buffer of at least size bytes: the head of an empty chain, else the
// second buffer (the head keeps the root structure).
void *rtsm_mbuf_alloc(struct mbuf **chain, uint32_t size, int flags, int nowait)
{
	int cs = cluster_size(size);
	if (chain == nullptr || cs == 0)
		return nullptr;
	int how = nowait ? M_NOWAIT : M_WAITOK;
	int mflags = (flags & RTSM_PKTHDR) ? M_PKTHDR : 0;
	struct mbuf *m = m_getjcl(how, MT_DATA, mflags, cs);
	if (m == nullptr)
		return nullptr;
	m->m_len = (int)size;
	if (*chain == nullptr) {
		*chain = m;
	} else {
		m->m_next = (*chain)->m_next;
		(*chain)->m_next = m;
	}
	return mtod(m, void *);
}

int rtsm_info_add(struct rtsm_info *info, void *record, struct mbuf **chain)
{
	struct rtsm_info_blk *b = info->ri_last;
	if (b == nullptr || b->ib_count == RTSM_INFO_PER_BLOCK) {
		auto *nb = (struct rtsm_info_blk *)rtsm_mbuf_alloc(
		    chain, sizeof(struct rtsm_info_blk), 0, 1);
		if (nb == nullptr)
			return ENOMEM;
		nb->ib_next = nullptr;
		nb->ib_count = 0;
		if (b == nullptr)
			info->ri_first = nb;
		else
			b->ib_next = nb;
		info->ri_last = b = nb;
	}
	b->ib_recs[b->ib_count++] = record;
	info->ri_count++;
	return 0;
}

} // extern "C"
