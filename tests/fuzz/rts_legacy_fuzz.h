#pragma once
// What the fuzzers of the legacy-header routing-socket requests share: the
// host library started once, and a request cut into a chain of two mbufs,
// each buffer's bytes in an allocation of exactly their size. Include it
// first: the kernel's headers rename malloc and free.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "i386/include/segments.h"
#include "dev/qvthost/qvthost.h"
#include "net/if/if_gen.h"
#include "netrtsock/core/rtsock.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
struct segment_descriptor gdt[NGDT];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

typedef int (*rts_legacy_handler)(struct mbuf *, struct mbuf **, routecb_t *);

// False from the first call on.
inline bool rts_legacy_fuzz_start()
{
	static bool done;
	if (done)
		return false;
	done = true;
	ifstest::start_library();
	fake::reset();
	kfix::enter();
	platform_properties_defaults();
	if_generations_reset();
	return true;
}

struct rts_legacy_chain {
	struct mbuf m, n;
	char *first, *second;
};

// The len bytes of msg with its length field made len; the first buffer
// holds at least the header, as the socket's pull-up leaves it, and
// cutsel 16-byte steps more.
inline void rts_legacy_chain_build(struct rts_legacy_chain *c, const uint8_t *msg, size_t len,
				   uint8_t cutsel)
{
	size_t cut = sizeof(struct rts_legacy_hdr) + (size_t)cutsel * 16;
	if (cut > len)
		cut = len;
	c->first = (char *)libc_malloc(cut);
	memcpy(c->first, msg, cut);
	((struct rts_legacy_hdr *)c->first)->rtm_msglen = (uint32_t)len;
	c->second = len > cut ? (char *)libc_malloc(len - cut) : nullptr;
	if (c->second != nullptr)
		memcpy(c->second, msg + cut, len - cut);
	memset(&c->m, 0, sizeof(c->m));
	memset(&c->n, 0, sizeof(c->n));
	c->m.m_data = c->first;
	c->m.m_len = (int)cut;
	c->m.m_flags = M_PKTHDR;
	c->m.m_pkthdr.len = (int)len;
	if (c->second != nullptr) {
		c->n.m_data = c->second;
		c->n.m_len = (int)(len - cut);
		c->m.m_next = &c->n;
	}
}

inline void rts_legacy_chain_free(struct rts_legacy_chain *c)
{
	libc_free(c->first);
	libc_free(c->second);
}
