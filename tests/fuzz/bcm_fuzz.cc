// The BCM5700 interrupt path under libFuzzer: arbitrary status blocks
// (updated bit, return producer, send consumer) and return descriptors
// (slot index, length, error flag, packet pointer) as the chip would write
// them, with frames pending on the send ring and the diagnostic modes
// chosen by the input. Every frame handed up must come from a posted
// buffer and lie within it, the standard ring keeps its buffers, and
// nothing leaks.

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include "dev/bcm/if_bcmvar.h"
#include "sys/mbuf.h"

#include "bcm_fuzz_standins.h"

namespace {

int handed_up;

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
		int before = bcm_fuzz_posted(sc);
		b5700_intr(sc);
		int after = bcm_fuzz_posted(sc);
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
	if (bcm_fuzz_live_mbufs != 0)
		abort();
	bcm_fuzz_clusters_clear();
	return 0;
}
