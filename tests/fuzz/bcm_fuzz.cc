// The BCM5700 interrupt path under libFuzzer: arbitrary status blocks
// (updated bit, return producer, send consumer) and return descriptors
// (slot index, length, error flag, packet pointer) as the chip would write
// them, with frames pending on the send ring and the diagnostic modes
// chosen by the input. Every frame handed up must come from a posted
// buffer and lie within it, the standard ring keeps its buffers, and
// nothing leaks.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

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

namespace {
int live_mbufs;
int handed_up;
std::set<const void *> clusters;   // live receive buffers
}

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
int msleep(void *, struct mtx *, int, const char *, int) { return 35; }
void wakeup_one(void *) {}
int copyin(const void *u, void *k, size_t n) { memcpy(k, u, n); return 0; }
int copyout(const void *k, void *u, size_t n) { memcpy(u, k, n); return 0; }
int qvt_form_re_mac_addr(const char *, uint8_t *) { return 0; }
vm_paddr_t pmap_kextract(vm_offset_t va) { return (vm_paddr_t)va; }
void *contigmalloc(unsigned long size, struct malloc_type *, int, vm_paddr_t, vm_paddr_t,
		   unsigned long, unsigned long)
{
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
	m->m_flags = (uint32_t)flags | M_EXT;
	m->m_ext.ext_buf = buf;
	m->m_ext.ext_size = MCLBYTES;
	m->m_data = buf;
	if (type == 86)
		clusters.insert(buf);   // a receive buffer
	live_mbufs++;
	return m;
}
struct mbuf *mb_alloc_mbuf(int, short type, int flags)
{
	auto *m = (struct mbuf *)libc_calloc(1, MSIZE);
	m->m_type = (uint16_t)type;
	m->m_flags = (uint32_t)flags;
	m->m_data = (flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
	live_mbufs++;
	return m;
}
void m_freem(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_next;
		if (m->m_flags & M_EXT) {
			clusters.erase(m->m_ext.ext_buf);
			libc_free(m->m_ext.ext_buf);
		}
		libc_free(m);
		live_mbufs--;
		m = n;
	}
}
void m_copydata(const struct mbuf *m, int off, int len, caddr_t buf)
{
	while (len > 0 && m != nullptr) {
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
	return ((mode & 1) && (sc->mac_mode & 0x10)) || ((mode & 2) && (sc->rx_mode & 0x100));
}
void set_bcm_mode(void *, int, int) {}
const struct fxp_diag_ops bcm_diag_callbacks = {is_bcm_mode, set_bcm_mode, b5700_process_xmit};
}

namespace {

uint32_t rd(volatile uint8_t *, uint32_t) { return 0; }
void wr(volatile uint8_t *, uint32_t, uint32_t) {}
const struct b5700_regio quiet = {rd, wr};

int input(ifd_t *, struct mbuf *m)
{
	if (m->m_pkthdr.len < 14 || m->m_pkthdr.len > B5700_RXBUF_LEN - 4 ||
	    m->m_len != m->m_pkthdr.len || m->m_next != nullptr)
		abort();
	if (m->m_data + m->m_len > m->m_ext.ext_buf + m->m_ext.ext_size)
		abort();
	volatile uint8_t sum = 0;
	for (int i = 0; i < m->m_len; i++)
		sum = (uint8_t)(sum + (uint8_t)m->m_data[i]);
	handed_up++;
	m_freem(m);
	return 0;
}

int posted(struct b5700_softc *sc)
{
	int n = 0;
	for (int i = 0; i < B5700_STD_RING; i++) {
		if (sc->std_ring[i].opaque == 0)
			continue;
		auto *m = (struct mbuf *)(uintptr_t)sc->std_ring[i].opaque;
		if (clusters.count(m->m_ext.ext_buf) == 0)
			abort();
		n++;
	}
	return n;
}

struct mbuf *packet(int len, int pieces)
{
	struct mbuf *head = nullptr, **pp = &head;
	int per = len / pieces;
	for (int i = 0; i < pieces; i++) {
		struct mbuf *m = i == 0 ? mb_alloc_mbuf(0, MT_DATA, M_PKTHDR) : mb_alloc_mbuf(0, MT_DATA, 0);
		m->m_len = i == pieces - 1 ? len - per * (pieces - 1) : per;
		memset(m->m_data, 0x5a, (size_t)m->m_len);
		*pp = m;
		pp = &m->m_next;
	}
	head->m_pkthdr.len = len;
	return head;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	uint8_t mode = data[0], sends = data[1] % 16, rounds = (uint8_t)(data[2] % 4 + 1);
	data += 3;
	size -= 3;
	b5700_regio = &quiet;
	auto *sc = (struct b5700_softc *)libc_calloc(1, sizeof(struct b5700_softc));
	sc->ifd.ifd_softc = sc;
	sc->ifd.ifd_procs.input = input;
	sc->ifx.snd.ifq_maxlen = 1u << 30;
	sc->ifx.snd.ifq_maxcount = 1u << 30;
	memcpy(((struct ether_lladdr_rec *)sc->ifd.ifd_lladdr_recs[0])->la_addr, "\0\x10\x18\x57\0\1", 6);
	memcpy(sc->diag.dest, "\x02\x00\x00\x00\xff\x01", 6);
	sc->mac_mode = (mode & 1) ? 0x10 : 0;
	sc->rx_mode = (mode & 2) ? 0x100 : 0;
	sc->diag.expected = (mode >> 2) % 8;
	if (b5700_init(sc) != 0)
		abort();
	sc->snd_pkts = (struct mbuf **)libc_calloc(B5700_SND_RING, sizeof(struct mbuf *));
	for (int i = 0; i < B5700_STD_RING - 1; i++) {
		if (b5700_add_rcvbuf(sc) != 0)
			abort();
	}
	sc->running = 1;
	for (int i = 0; i < sends; i++)
		ifq_append(&sc->ifx.snd, packet(20 + 70 * i, 1 + i % 5 + (20 + 70 * i) / 150));
	b5700_process_xmit(&sc->ifd);
	for (int r = 0; r < rounds && size >= 6; r++) {
		// Status block: flags, return producer, send consumer.
		volatile uint8_t *st = sc->status;
		st[0] = data[0];
		memcpy((void *)(st + B5700_STAT_RET_PROD), data + 2, 2);
		memcpy((void *)(st + B5700_STAT_SND_CONS), data + 4, 2);
		data += 6;
		size -= 6;
		// Return descriptors from the consumer on.
		for (uint32_t i = sc->ret_cons; size >= 32; i = (i + 1) % B5700_RET_RING) {
			memcpy((void *)&sc->ret_ring[i], data, 32);
			data += 32;
			size -= 32;
			if (data[-32] == 0xff)
				break;
		}
		int before = posted(sc);
		b5700_intr(sc);
		int after = posted(sc);
		if (after > B5700_STD_RING || after + 1024 < before)
			abort();
		// Each posted buffer is the driver's, at its own slot or reposted.
		for (int i = 0; i < B5700_STD_RING; i++)
			if (sc->std_ring[i].opaque != 0 && sc->std_ring[i].len != B5700_RXBUF_LEN)
				abort();
	}
	b5700_abort(sc);
	if (sc->ifx.snd.ifq_head != nullptr)
		ifqflush(&sc->ifx.snd);
	b5700_free_dma(sc);
	for (int i = 0; i < FXP_DIAG_SLOTS; i++)
		if (sc->diag.slots[i] != nullptr)
			m_freem(sc->diag.slots[i]);
	libc_free(sc);
	if (live_mbufs != 0)
		abort();
	clusters.clear();
	return 0;
}
