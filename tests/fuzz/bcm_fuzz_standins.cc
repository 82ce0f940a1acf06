// The BCM5700 fuzzer's stand-ins (mbufs, DMA memory, the locks and the
// interface-binding half) and its buffer bookkeeping: not under test, so
// built without coverage counters (the live-buffer set's lookups were
// most of each input).

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

// Gives the driver under test a small host environment: zeroed C-library memory for its buffers,
// locks and sleeps that do nothing, and configuration reads that return 0. The mbuf allocators and
// m_freem keep a count of live mbufs and a set of live receive buffers in step, and
// bcm_fuzz_posted compares the driver's ring with that set. The allocator pointers are taken
// before the kernel headers come in, so the code below reaches the C library whatever those
// headers do with the names.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void *(*const libc_aligned)(size_t, size_t) = aligned_alloc;
static void (*const libc_free)(void *) = free;

#include "dev/bcm/if_bcmvar.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

#include "bcm_fuzz_standins.h"

namespace {
// Keyed by the address in m_ext.ext_buf, not by the mbuf; mb_alloc_packet inserts and m_freem
// erases.
std::set<const void *> clusters;   // live receive buffers
}

int bcm_fuzz_live_mbufs;

extern "C" {
struct pcpu __pcpu[1];
struct mtx Giant;
int hz = 100, ticks, nmbufs = 4096, nmbclusters = 1024, bootverbose;
uint32_t qvt_product_type;
const struct re_info_t *this_re;
struct malloc_type M_DEVBUF[1];

int printf(const char *, ...) { return 0; }
int snprintf(char *b, size_t n, const char *, ...) { if (n) b[0] = 0; return 0; }
void kern_log(int, const char *, ...) {}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
void DELAY(int) {}
void mtx_init(struct mtx *, const char *, const char *, int) {}
void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int) {}
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) {}
// Returns 35 at once instead of blocking, as wakeup_one is empty and could not end a wait.
int msleep(void *, struct mtx *, int, const char *, int) { return 35; }
void wakeup_one(void *) {}
int copyin(const void *u, void *k, size_t n) { memcpy(k, u, n); return 0; }
int copyout(const void *k, void *u, size_t n) { memcpy(u, k, n); return 0; }
int qvt_form_re_mac_addr(const char *, uint8_t *) { return 0; }
// Physical and virtual addresses are the same here, so an address the driver puts in a descriptor
// is also a host pointer.
vm_paddr_t pmap_kextract(vm_offset_t va) { return (vm_paddr_t)va; }
void *contigmalloc(unsigned long size, struct malloc_type *, int, vm_paddr_t, vm_paddr_t,
		   unsigned long, unsigned long)
{
	// aligned_alloc wants a size that is a multiple of the alignment: 5000 becomes 8192, of which
	// the first 5000 bytes are zeroed.
	void *p = libc_aligned(4096, (size + 4095) & ~4095ul);
	memset(p, 0, size);
	return p;
}
void contigfree(void *p, unsigned long, struct malloc_type *) { libc_free(p); }
void *k_malloc(unsigned long n, struct malloc_type *, int) { return libc_calloc(1, n); }
void k_free(void *p, struct malloc_type *) { libc_free(p); }

struct mbuf *mb_alloc_packet(int, short type, int flags)
{
	auto *m = (struct mbuf *)libc_calloc(1, sizeof(struct mbuf));
	char *buf = (char *)libc_calloc(1, MCLBYTES);
	m->m_type = (uint16_t)type;
	// M_EXT is what makes m_freem release the separate data block too.
	m->m_flags = (uint32_t)flags | M_EXT;
	m->m_ext.ext_buf = buf;
	m->m_ext.ext_size = MCLBYTES;
	m->m_data = buf;
	if (type == 86)
		clusters.insert(buf);   // a receive buffer
	bcm_fuzz_live_mbufs++;
	return m;
}
struct mbuf *mb_alloc_mbuf(int, short type, int flags)
{
	auto *m = (struct mbuf *)libc_calloc(1, MSIZE);
	m->m_type = (uint16_t)type;
	m->m_flags = (uint32_t)flags;
	m->m_data = (flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
	bcm_fuzz_live_mbufs++;
	return m;
}
void m_freem(struct mbuf *m)
{
	while (m != nullptr) {
		// The link is read first because m is freed before the loop advances.
		struct mbuf *n = m->m_next;
		if (m->m_flags & M_EXT) {
			clusters.erase(m->m_ext.ext_buf);
			libc_free(m->m_ext.ext_buf);
		}
		libc_free(m);
		bcm_fuzz_live_mbufs--;
		m = n;
	}
}
void m_copydata(const struct mbuf *m, int off, int len, caddr_t buf)
{
	while (len > 0 && m != nullptr) {
		// With mbufs of 10 and 20 bytes, off 4 and len 10 copy 6 bytes from the first, then 4 from
		// the start of the second; off 12 skips the first and leaves off 2.
		if (off < m->m_len) {
			int n = m->m_len - off < len ? m->m_len - off : len;
			memcpy(buf, m->m_data + off, (size_t)n);
			buf += n;
			len -= n;
			off = 0;
		} else {
			off -= m->m_len;
		}
		m = m->m_next;
	}
	if (len > 0)
		abort();
}
void ifqflush(struct ifqueue *q)
{
	while (struct mbuf *m = q->ifq_head) {
		q->ifq_head = m->m_nextpkt;
		m_freem(m);
	}
	q->ifq_tail = nullptr;
	q->ifq_len = q->ifq_count = 0;
}
uint32_t b5700_cfg_read(struct b5700_softc *, int) { return 0; }
void b5700_cfg_write(struct b5700_softc *, int, uint32_t) {}

// The interface-binding half, as far as the interrupt path reaches it.
int is_bcm_mode(void *scp, int mode)
{
	auto *sc = (struct b5700_softc *)scp;
	// Mode 3 is true when either bit is set.
	return ((mode & 1) && (sc->mac_mode & 0x10)) || ((mode & 2) && (sc->rx_mode & 0x100));
}
void set_bcm_mode(void *, int, int) {}
const struct fxp_diag_ops bcm_diag_callbacks = {is_bcm_mode, set_bcm_mode, b5700_process_xmit};
}

// Posted receive buffers; each must be a live one of mb_alloc_packet.
int bcm_fuzz_posted(struct b5700_softc *sc)
{
	int n = 0;
	for (int i = 0; i < B5700_STD_RING; i++) {
		// A zero opaque marks an empty slot; otherwise it holds the mbuf's address.
		if (sc->std_ring[i].opaque == 0)
			continue;
		auto *m = (struct mbuf *)(uintptr_t)sc->std_ring[i].opaque;
		if (clusters.count(m->m_ext.ext_buf) == 0)
			abort();
		n++;
	}
	return n;
}

// Forgets the addresses without freeing the buffers or changing bcm_fuzz_live_mbufs.
void bcm_fuzz_clusters_clear() { clusters.clear(); }
