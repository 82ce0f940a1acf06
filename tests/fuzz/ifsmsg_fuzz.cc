// Written trace messages (type 47) under libFuzzer: any bytes a process
// writes are refused, with EMSGSIZE, EINVAL or EOPNOTSUPP and nothing
// read outside the message. The message lives in one mbuf whose data is
// allocated at its exact size.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
struct malloc_type M_TEMP[1];
void *malloc(unsigned long size, struct malloc_type *, int)
{
	return libc_malloc(size ? size : 1);
}
void free(void *p, struct malloc_type *)
{
	libc_free(p);
}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
void m_copydata(const struct mbuf *m, int off, int len, caddr_t buf)
{
	if (off < 0 || len < 0 || off + len > m->m_len)
		panic("m_copydata outside the mbuf");
	memcpy(buf, m->m_data + off, (size_t)len);
}
// Not reached by the refusal path.
void m_copyback(struct mbuf *, int, int, caddr_t) { abort(); }
void m_freem(struct mbuf *) { abort(); }
struct mbuf *rts_getbuf(uint32_t, struct mbuf *, int) { abort(); }
int rts_inputifstate(struct mbuf *, void *, routecb_t *) { abort(); }
int rts_ifstate_info(struct ifstate *, void *) { abort(); }
uint64_t ifs_map_word0(const ifs_client_map *, int) { abort(); }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto *m = (struct mbuf *)calloc(1, sizeof(struct mbuf));
	char *bytes = (char *)libc_malloc(size ? size : 1);
	memcpy(bytes, data, size);
	m->m_data = bytes;
	m->m_len = (int)size;
	m->m_pkthdr.len = (int)size;
	int e = rts_ifsmproc(m, nullptr, nullptr);
	if (e != EMSGSIZE && e != EINVAL && e != EOPNOTSUPP)
		abort();
	// The same bytes through the header check alone agree.
	if (size >= sizeof(struct rts_legacy_hdr) && rts_ifsmproc_check(bytes, (uint32_t)size) != e)
		abort();
	libc_free(bytes);
	libc_free(m);
	return 0;
}
