// Reply buffers of decoded routing-socket messages.

#include "netrtsock/core/rtsock_msg.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "idl/idl_gen.h"
#include "netrtsock/core/rtsock.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RTSMSG, "rtsmsg", "large routing-socket messages");

#define EXT_RTSMSG 10      // storage from rts_m_alloc

namespace {

// Freed cluster buffers of decoded messages, kept for reuse.
#define RTSM_CACHE_MAX 5
struct mbuf *rtsm_cache[RTSM_CACHE_MAX];
int rtsm_ncached;

void rts_m_ext_free(void *buf, void *)
{
	rts_m_free(buf);
}

bool may_wait(int nowait)
{
	struct thread *td = curthread;
	return nowait == 0 && td != nullptr && !(td->td_pflags & TDP_NOSLEEPING);
}

bool plain_cluster(const struct mbuf *m)
{
	return (m->m_flags & M_EXT) && m->m_ext.ext_size == MCLBYTES &&
	       (m->m_ext.ext_type == EXT_CLUSTER || m->m_ext.ext_type == EXT_PACKET) &&
	       (m->m_ext.ref_cnt == nullptr || *m->m_ext.ref_cnt == 1);
}

} // namespace

extern "C" {

void *rts_m_alloc(uint32_t size)
{
	return malloc(size, M_RTSMSG, M_WAITOK);
}

void rts_m_free(void *mem)
{
	free(mem, M_RTSMSG);
}

// A new buffer of size bytes, all of it marked used: up to a cluster it
// becomes the chain (when empty) or its second buffer, the head keeping
// the root structure; larger storage is linked at the end.
void *rtsm_mbuf_alloc(struct mbuf **chain, uint32_t size, int flags, int nowait)
{
	if (chain == nullptr)
		return nullptr;
	int how = may_wait(nowait) ? M_WAITOK : M_NOWAIT;
	int mflags = (flags & RTSM_PKTHDR) ? M_PKTHDR : 0;
	struct mbuf *m;
	if (size <= MCLBYTES) {
		if (rtsm_ncached > 0 && !mflags) {
			m = rtsm_cache[--rtsm_ncached];
			rtsm_cache[rtsm_ncached] = nullptr;
			m->m_data = m->m_ext.ext_buf;
			m->m_next = nullptr;
			m->m_nextpkt = nullptr;
		} else {
			m = m_getcl(how, MT_DATA, mflags);
			if (m == nullptr)
				return nullptr;
		}
		m->m_len = (int)size;
		if (*chain == nullptr) {
			*chain = m;
		} else {
			m->m_next = (*chain)->m_next;
			(*chain)->m_next = m;
		}
		return mtod(m, void *);
	}
	m = mflags ? m_gethdr(how, MT_DATA) : m_get(how, MT_DATA);
	if (m == nullptr)
		return nullptr;
	void *mem = malloc(size, M_RTSMSG, how == M_WAITOK ? M_WAITOK : M_NOWAIT);
	if (mem == nullptr) {
		m_free(m);
		return nullptr;
	}
	m_extadd(m, (caddr_t)mem, size, rts_m_ext_free, nullptr, 0, EXT_RTSMSG);
	if (!(m->m_flags & M_EXT)) {
		rts_m_free(mem);
		m_free(m);
		return nullptr;
	}
	m->m_len = (int)size;
	if (*chain == nullptr) {
		*chain = m;
	} else {
		struct mbuf *last = *chain;
		while (last->m_next != nullptr)
			last = last->m_next;
		last->m_next = m;
	}
	return mtod(m, void *);
}

// Frees a decoded message; plain cluster buffers refill the cache.
void rtsm_mbuf_free(struct mbuf *chain)
{
	while (chain != nullptr && rtsm_ncached < RTSM_CACHE_MAX) {
		struct mbuf *next = chain->m_next;
		if (plain_cluster(chain) && !(chain->m_flags & M_PKTHDR)) {
			chain->m_next = nullptr;
			chain->m_nextpkt = nullptr;
			chain->m_len = 0;
			rtsm_cache[rtsm_ncached++] = chain;
		} else {
			m_free(chain);
		}
		chain = next;
	}
	m_freem(chain);
}

// Gives the cached buffers back (tests that count buffers).
void rtsm_cache_drain(void)
{
	while (rtsm_ncached > 0) {
		m_free(rtsm_cache[--rtsm_ncached]);
		rtsm_cache[rtsm_ncached] = nullptr;
	}
}

int rtsm_info_put(struct rts_hdr *hdr, uint32_t code, const void *value, uint32_t len,
		  struct mbuf **chain)
{
	auto *info = (rts_msg_info *)rts_idl_alloc(sizeof(rts_msg_info), chain);
	if (info == nullptr)
		return ENOBUFS;
	memset(info, 0, sizeof(*info));
	info->code = code;
	memcpy(info->body.raw, value, len);
	return rtsm_info_add(hdr, info, chain) != 0 ? ENOBUFS : 0;
}

int rtsm_info_add(struct rts_hdr *hdr, void *attachment, struct mbuf **chain)
{
	if (hdr->rtm_info.items == nullptr) {
		void *p = rts_idl_alloc(RTSM_INFO_MAX * sizeof(void *), chain);
		if (p == nullptr)
			return ENOMEM;
		hdr->rtm_info.items = (struct rts_msg_info **)p;
		hdr->rtm_info.count = 0;
	}
	if (hdr->rtm_info.count >= RTSM_INFO_MAX)
		panic("can't add info");
	hdr->rtm_info.items[hdr->rtm_info.count++] = (struct rts_msg_info *)attachment;
	return 0;
}

} // extern "C"
