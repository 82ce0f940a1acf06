// The Intel 8255x receive loop and the diagnostic receive hook under
// libFuzzer: arbitrary RFA status words, actual sizes and frame bytes in
// the receive ring, with the diagnostic mode, the software-filter mark and
// the port index chosen by the input. Every frame must be consumed once,
// the ring must keep its 128 posted areas and nothing handed up may reach
// past the frame the controller reported.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Overwrites the areas of a receive ring with records from the input, runs the interrupt body over
// it once and checks the mbuf balance. The first two bytes set the RFA layout, diagnostic mode,
// port index, filter and expected mark. Frames come back through input(), which checks and frees
// them, or stay in the diagnostic slots, which the harness empties. live_mbufs must be unchanged
// after the receive pass and zero once fxp_dma_release has given the ring back.
static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "dev/fxp/if_fxpvar.h"
#include "net/link/if_i802.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

namespace {
int live_mbufs;
int handed_up;
// The longest frame that fits in a receive buffer behind the RFA; it depends on the RFA size, so
// it is set before any frame is handed to input().
int max_len;
}

extern "C" {
struct pcpu __pcpu[1];
struct mtx Giant;
int hz = 100, ticks, nmbufs = 4096, bootverbose;
struct malloc_type M_IFMADDR[1];

int printf(const char *, ...) { return 0; }
int device_printf(device_t, const char *, ...) { return 0; }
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
// No PHY behind the fuzzed engine: the link reads down.
int fxp_mii_read(struct fxp_softc *, int, int) { return 0; }
void mtx_init(struct mtx *, const char *, const char *, int) {}
void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int) {}
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) {}
void callout_init_mtx(struct callout *, struct mtx *, int) {}
int callout_reset(struct callout *, int, void (*)(void *), void *) { return 0; }
int _callout_stop_safe(struct callout *, int) { return 0; }
uint32_t net_rx_wasted;
int msleep(void *, struct mtx *, int, const char *, int) { return 35; }
void wakeup_one(void *) {}
int copyin(const void *u, void *k, size_t n) { memcpy(k, u, n); return 0; }
int copyout(const void *k, void *u, size_t n) { memcpy(u, k, n); return 0; }
const char *device_get_nameunit(device_t) { return "fxp0"; }

uint32_t host_bus_space_read(bus_space_tag_t, bus_space_handle_t, bus_size_t, int) { return 0; }
void host_bus_space_write(bus_space_tag_t, bus_space_handle_t, bus_size_t, int, uint32_t) {}

// M_EXT marks the data as a separate buffer, which m_freem then frees along with the mbuf; the
// pair counts as one in live_mbufs.
struct mbuf *mb_alloc_packet(int, short type, int flags)
{
	auto *m = (struct mbuf *)libc_calloc(1, sizeof(struct mbuf));
	char *buf = (char *)libc_calloc(1, MCLBYTES);
	m->m_type = (uint16_t)type;
	m->m_flags = (uint32_t)flags | M_EXT;
	m->m_ext.ext_buf = buf;
	m->m_ext.ext_size = MCLBYTES;
	m->m_data = buf;
	live_mbufs++;
	return m;
}
void m_freem(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_next;
		if (m->m_flags & M_PKTHDR)
			while (struct m_tag *t = m->m_pkthdr.tags) {
				m->m_pkthdr.tags = t->m_tag_next;
				libc_free(t);
			}
		if (m->m_flags & M_EXT)
			libc_free(m->m_ext.ext_buf);
		libc_free(m);
		live_mbufs--;
		m = n;
	}
}
struct mbuf *m_defrag(struct mbuf *m, int) { return m; }
// Copies from the first mbuf alone, so off + len must lie within its data.
void m_copydata(const struct mbuf *m, int off, int len, caddr_t buf)
{
	memcpy(buf, m->m_data + off, (size_t)len);
}
struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int)
{
	auto *t = (struct m_tag *)libc_calloc(1, sizeof(struct m_tag) + (size_t)len);
	t->m_tag_cookie = cookie;
	t->m_tag_id = (uint16_t)type;
	return t;
}
struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *)
{
	for (struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->m_tag_next)
		if (t->m_tag_cookie == cookie && t->m_tag_id == type)
			return t;
	return nullptr;
}
void m_tag_prepend(struct mbuf *m, struct m_tag *t)
{
	t->m_tag_next = m->m_pkthdr.tags;
	m->m_pkthdr.tags = t;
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
// Visits the entries in list order and stops at the first non-zero answer, which becomes the
// result; 0 means that no entry gave one or the list is empty.
int i802_filter_walk(struct i802_filter *f, int (*fn)(struct i802_entry *, void *), void *arg)
{
	for (struct i802_entry *e = f->if_root; e != nullptr; e = e->ie_next)
		if (int r = fn(e, arg))
			return r;
	return 0;
}

// Identity DMA: a buffer's bus address is its host address.
struct bus_dma_tag {
	int unused;
};
struct bus_dmamap {
	int unused;
};
int bus_dma_tag_create(bus_dma_tag_t, bus_size_t, bus_size_t, bus_addr_t, bus_addr_t,
		       bus_dma_filter_t *, void *, bus_size_t, int, bus_size_t, int,
		       bus_dma_lock_t *, void *, bus_dma_tag_t *t)
{
	*t = (bus_dma_tag_t)libc_calloc(1, sizeof(struct bus_dma_tag));
	return 0;
}
int bus_dma_tag_destroy(bus_dma_tag_t t) { libc_free(t); return 0; }
int bus_dmamap_create(bus_dma_tag_t, int, bus_dmamap_t *m)
{
	*m = (bus_dmamap_t)libc_calloc(1, sizeof(struct bus_dmamap));
	return 0;
}
int bus_dmamap_destroy(bus_dma_tag_t, bus_dmamap_t m) { libc_free(m); return 0; }
// No size reaches this call, so each block is a zeroed 70000 bytes and whatever the driver lays
// out in it must fit.
int bus_dmamem_alloc(bus_dma_tag_t, void **va, int, bus_dmamap_t *m)
{
	*va = libc_calloc(1, 70000);
	*m = (bus_dmamap_t)libc_calloc(1, sizeof(struct bus_dmamap));
	return 0;
}
void bus_dmamem_free(bus_dma_tag_t, void *va, bus_dmamap_t m) { libc_free(va); libc_free(m); }
// Calls back before returning, with one segment covering the whole buffer, so the bus address is
// known as soon as the load is done.
int bus_dmamap_load(bus_dma_tag_t, bus_dmamap_t, void *buf, bus_size_t len,
		    bus_dmamap_callback_t *cb, void *arg, int)
{
	bus_dma_segment_t s = {(bus_addr_t)(uintptr_t)buf, len};
	cb(arg, &s, 1, 0);
	return 0;
}
int bus_dmamap_load_mbuf(bus_dma_tag_t, bus_dmamap_t, struct mbuf *, bus_dmamap_callback2_t *,
			 void *, int)
{
	return 12;
}
void _bus_dmamap_unload(bus_dma_tag_t, bus_dmamap_t) {}
void _bus_dmamap_sync(bus_dma_tag_t, bus_dmamap_t, bus_dmasync_op_t) {}
void busdma_lock_mutex(void *, bus_dma_lock_op_t) {}

// The interface-binding half, as far as the receive path reaches it.
void fxp_addr_filter(ifd_t *, int) {}
void fxp_phy_startup(struct fxp_softc *) {}
void fxp_tick(void *) {}
int is_fxp_mode(void *scp, int mode)
{
	auto *sc = (struct fxp_softc *)scp;
	// The mode argument is a mask: 1 asks for loopback, 2 for external, and 3 is true when either
	// is on.
	return (mode & 1 && sc->diag_loopback) || (mode & 2 && sc->diag_external);
}
void set_fxp_mode(void *, int, int) {}
void fxp_diag_start(ifd_t *) {}
const struct fxp_diag_ops fxp_diag_callbacks = {is_fxp_mode, set_fxp_mode, fxp_diag_start};
}

namespace {

const uint8_t own[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

int input(ifd_t *, struct mbuf *m)
{
	if (m->m_pkthdr.len < 14 || m->m_pkthdr.len > max_len || m->m_len != m->m_pkthdr.len)
		abort();
	// Being volatile, sum keeps the byte reads from being optimised away, so a length beyond the
	// buffer really touches memory there.
	volatile uint8_t sum = 0;
	for (int i = 0; i < m->m_len; i++)
		sum = (uint8_t)(sum + (uint8_t)m->m_data[i]);
	handed_up++;
	m_freem(m);
	return 0;
}

// Counts the ring's areas. The bound ends the walk at 201 if the list has become circular, which
// still differs from the 128 expected.
int posted(struct fxp_softc *sc)
{
	int n = 0;
	for (struct fxp_rx *r = sc->rx_head; r != nullptr && n <= 200; r = r->rx_next)
		n++;
	return n;
}

// One station entry and one 24-bit prefix for the software filter.
struct i802_entry entries[2];
struct i802_filter filter;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	uint8_t mode = data[0], expect = data[1];
	data += 2;
	size -= 2;
	auto *sc = (struct fxp_softc *)libc_calloc(1, sizeof(struct fxp_softc));
	// The low five bits of mode choose independently: 0x13 gives the extended RFA, loopback and
	// the software filter. The RFA size and its flag must change together.
	sc->rfa_size = (mode & 1) ? FXP_RFA_EXT_LEN : FXP_RFA_LEN;
	sc->flags = (mode & 1) ? FXP_FLAG_EXT_RFA : 0;
	sc->maxtxseg = 32;
	max_len = FXP_RFA_BUFSZ - sc->rfa_size;
	sc->ifd.ifd_softc = sc;
	sc->ifd.ifd_index = (mode & 8) ? 1 : 2;
	sc->ifd.ifd_procs.input = input;
	memcpy(((struct ether_lladdr_rec *)sc->ifd.ifd_lladdr_recs[0])->la_addr, own, 6);
	memcpy(sc->diag.dest, "\x02\x00\x00\x00\xff\x01", 6);
	sc->diag_loopback = (mode & 2) != 0;
	sc->diag_external = (mode & 4) != 0;
	sc->diag.expected = expect % 8;
	if (mode & 16) {
		memset(entries, 0, sizeof entries);
		memcpy(entries[0].ie_addr, own, 6);
		entries[0].ie_plen = 48;
		memcpy(entries[1].ie_addr, "\x01\x00\x5e", 3);
		entries[1].ie_plen = 24;
		entries[0].ie_next = &entries[1];
		filter = {};
		filter.if_root = &entries[0];
		filter.if_mode = 0x8000;
		sc->ifd.ifd_i802_filter = &filter;
	}
	if (fxp_dma_setup(sc) != 0)
		abort();
	// Taken after the setup, so it includes the ring's own mbufs; the receive pass may swap them
	// but not change their number.
	int live_before = live_mbufs;
	handed_up = 0;
	// Records: status (2), actual size (2), frame length (2), frame bytes.
	struct fxp_rx *rxp = sc->rx_head;
	while (size >= 6 && rxp != nullptr) {
		struct mbuf *m = rxp->rx_mbuf;
		auto *rfa = (struct fxp_rfa *)(m->m_ext.ext_buf + 2);
		// Status and actual size go in unmasked and need not agree with the number of bytes copied
		// below.
		rfa->rfa_status = (uint16_t)(data[0] | data[1] << 8);
		rfa->actual_size = (uint16_t)(data[2] | data[3] << 8);
		// The remainder keeps the length within 0 to max_len, so the copy stays inside the buffer;
		// a length beyond the input left is then cut.
		size_t flen = (size_t)(data[4] | data[5] << 8) % (size_t)(max_len + 1);
		data += 6;
		size -= 6;
		if (flen > size)
			flen = size;
		memcpy(m->m_ext.ext_buf + 2 + sc->rfa_size, data, flen);
		data += flen;
		size -= flen;
		rxp = rxp->rx_next;
	}
	int held = 0;
	fxp_intr_body(sc, &sc->ifd, FXP_SCB_STATACK_FR | FXP_SCB_STATACK_RNR);
	// Frames kept in the diagnostic slots are still live, so they are freed here before the count
	// is compared.
	for (auto *&slot : sc->diag.slots)
		if (slot != nullptr) {
			held++;
			m_freem(slot);
			slot = nullptr;
		}
	if (posted(sc) != FXP_NRFABUFS)
		abort();
	if (live_mbufs != live_before)
		abort();
	(void)held;
	// The release must come before the softc is freed, since it finds the ring through it; the
	// ring's mbufs go with it, hence the zero expected below.
	fxp_dma_release(sc);
	libc_free(sc);
	if (live_mbufs != 0)
		abort();
	return 0;
}
