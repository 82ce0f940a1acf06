// What the mbuf benchmark's kernel code needs beyond the allocator
// benchmark's glue: the mbuf zones, and chains to copy from.

#define HOST_KMEM 1

#include <cstdlib>

#include "sys/domain.h"
#include "sys/eventhandler.h"
#include "sys/linker_ddb.h"
#include "sys/sysctl.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "vm/uma.h"

#include "kmem_glue.h"
#include "mbuf_glue.h"

extern "C" {
struct domain *domains;
int maxusers = 16;
volatile int32_t time_uptime;
int pause(const char *, int) { return 0; }
int _callout_stop_safe(struct callout *, int) { return 0; }
struct eventhandler_list *eventhandler_find_list(const char *) { return nullptr; }
int uiomove(void *, int, struct uio *) { abort(); }
void eventhandler_prune_list(struct eventhandler_list *) {}
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS) { return 0; }
}

void bench_mbuf_start()
{
	bench_kmem_start();
	mbuf_init(nullptr);
}

struct mbuf *bench_m_get() { return m_get(M_NOWAIT, MT_DATA); }
struct mbuf *bench_m_gethdr() { return m_gethdr(M_NOWAIT, MT_DATA); }
struct mbuf *bench_m_getcl() { return m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR); }
void bench_m_free(struct mbuf *m) { m_freem(m); }
char *bench_m_data(struct mbuf *m) { return (char *)m->m_data; }

// A 1500-byte packet in two mbufs: a 200-byte header mbuf and a cluster.
struct mbuf *bench_two_mbuf_chain()
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	struct mbuf *c = m_getcl(M_NOWAIT, MT_DATA, 0);
	for (int i = 0; i < 200; i++)
		m->m_data[i] = (char)i;
	for (int i = 0; i < 1300; i++)
		c->m_data[i] = (char)(i * 3);
	m->m_len = 200;
	c->m_len = 1300;
	m->m_next = c;
	m->m_pkthdr.len = 1500;
	return m;
}

void bench_copydata(struct mbuf *m, int len, char *out) { m_copydata(m, 0, len, out); }
