// The Intel 8255x driver on QEMU's controller models, with the host's
// network stack on the other end of the wire (tests/kernel/fxp_wire.py):
// the first configuration change enables fxp0, frames of 60 to 1,514
// bytes leave through fxp_devoutput, and the frames the host sends to the
// station address, to broadcast, to a joined group and to a stranger are
// counted as the interface layer receives them; then diagnostic mode 2
// sends trains to the host's reflector. Without a controller the cases
// skip.

#include "dev/fxp/if_fxp.h"
#include "net/link/if_i802.h"
#include "net/if/if_attach.h"
#include "netrtsock/if/rtsock_if.h"
#include "i386/include/md_var.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/rman.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

const uint8_t GROUP[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
const uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const int SIZES[] = {60, 61, 128, 512, 1000, 1513, 1514};

// Payload byte i of a test frame of length len (also fxp_wire.py's).
uint8_t pattern(int i, int len)
{
	return (uint8_t)(i * 31 + len);
}

volatile int got_own, got_bcast, got_group, got_other, got_bad;
const uint8_t *station;

int count_input(ifd_t *, struct mbuf *m)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	int len = m->m_pkthdr.len;
	if (len >= 14 && p[12] == 0x88 && p[13] == 0xb5) {
		bool good = m->m_len == len;
		for (int i = 14; good && i < len; i++)
			good = p[i] == pattern(i, len);
		if (!good)
			got_bad = got_bad + 1;
		else if (memcmp(p, station, 6) == 0)
			got_own = got_own + 1;
		else if (memcmp(p, BCAST, 6) == 0)
			got_bcast = got_bcast + 1;
		else if (memcmp(p, GROUP, 6) == 0)
			got_group = got_group + 1;
		else
			got_other = got_other + 1;
	}
	m_freem(m);
	return 0;
}

struct mbuf *test_frame(const uint8_t *src, int len)
{
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	uint8_t *p = mtod(m, uint8_t *);
	memcpy(p, BCAST, 6);
	memcpy(p + 6, src, 6);
	p[12] = 0x88;
	p[13] = 0xb5;
	for (int i = 14; i < len; i++)
		p[i] = pattern(i, len);
	m->m_len = m->m_pkthdr.len = len;
	return m;
}

// The change masks announced for fxp0 to routing-socket listeners.
volatile uint32_t fxp_changes;
int record_change(void *, int ev, void *obj, uintptr_t mask, uintptr_t, uintptr_t)
{
	if (ev == IF_EV_CHANGE && strcmp(((ifd_t *)obj)->ifd_name, "fxp0") == 0)
		fxp_changes = fxp_changes | (uint32_t)mask;
	return 0;
}

// Waits up to ten seconds of ticks for cond.
template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 100 && !cond(); i++)
		pause("fxpwt", hz / 10 > 0 ? hz / 10 : 1);
	return cond();
}

// The diagnostic send copies from and to user space; here both buffers
// are the test's own, so the copy routines take kernel addresses while
// the case runs.
int kcopy_in(const void *from, void *to, size_t len)
{
	memcpy(to, from, len);
	return 0;
}

int kcopy_out(const void *from, void *to, size_t len)
{
	memcpy(to, from, len);
	return 0;
}

// The host side of the tap (fxp_wire.py's reflector returns every 0xADDE
// frame sent to it unchanged).
const uint8_t REFLECTOR[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};
const uint8_t NOBODY[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

uint8_t diag_send_buf[4000], diag_recv_buf[4000];

int diag_ioctl(struct fxp_softc *sc, unsigned long cmd, void *rec, int fflag = FREAD | FWRITE)
{
	return fxp_ioctl_body(sc, cmd, rec, fflag);
}

// Diagnostic mode 2 on the wire, on the enabled fxp0: trains of 0xADDE
// frames towards the host's reflector come back and their payloads are
// copied out whole; a partner that never answers ends the send after
// five seconds; the interface's own output is refused while the mode is
// on (fxp_wire.py finds each frame twice in the pcap, out and back).
void diag_external(struct ktest_case *kt__, ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	uint32_t on[1] = {1}, off[1] = {0};
	uint8_t dest[6];
	memcpy(dest, REFLECTOR, 6);
	KT_CHECK_EQ(diag_ioctl(sc, NICDIAG_SET_DEST, dest), 0);
	// A reader may not switch modes or send.
	KT_CHECK_EQ(diag_ioctl(sc, NICDIAG_EXTERNAL_MODE, on, FREAD), EPERM);
	KT_CHECK_EQ(diag_ioctl(sc, NICDIAG_EXTERNAL_MODE, on), 0);
	KT_CHECK_EQ(diag_ioctl(sc, NICDIAG_LOOPBACK_MODE, on), EBUSY);
	KT_CHECK_EQ(fxp_devoutput(ifd, test_frame(station, 60)), EBUSY);

	auto *saved_in = copyin_vector;
	auto *saved_out = copyout_vector;
	copyin_vector = kcopy_in;
	copyout_vector = kcopy_out;
	// 46 bytes: one frame padded to 60; 1,501: a full frame and one of
	// one byte; 4,000: 1,500 + 1,500 + 1,000.
	static const uint32_t counts[] = {46, 1501, 4000};
	for (uint32_t n : counts) {
		for (uint32_t i = 0; i < sizeof(diag_send_buf); i++)
			diag_send_buf[i] = (uint8_t)(i * 7 + n);
		memset(diag_recv_buf, 0, sizeof(diag_recv_buf));
		uint32_t rq[3] = {(uint32_t)(uintptr_t)diag_send_buf,
				  (uint32_t)(uintptr_t)diag_recv_buf, n};
		KT_CHECK_EQ(diag_ioctl(sc, NICDIAG_EXTERNAL_SEND, rq, FREAD), EPERM);
		int e = diag_ioctl(sc, NICDIAG_EXTERNAL_SEND, rq);
		KT_CHECK_EQ(e, 0);
		KT_CHECK(memcmp(diag_send_buf, diag_recv_buf, n) == 0);
		bool untouched = true;
		for (uint32_t i = n; i < sizeof(diag_recv_buf); i++)
			untouched = untouched && diag_recv_buf[i] == 0;
		KT_CHECK(untouched);
		printf("fxp-wire: diag %u bytes: %d\n", n, e);
	}
	// Nobody answers: the send gives up after five seconds.
	memcpy(dest, NOBODY, 6);
	KT_CHECK_EQ(diag_ioctl(sc, NICDIAG_SET_DEST, dest), 0);
	uint32_t rq[3] = {(uint32_t)(uintptr_t)diag_send_buf,
			  (uint32_t)(uintptr_t)diag_recv_buf, 100};
	KT_CHECK_EQ(diag_ioctl(sc, NICDIAG_EXTERNAL_SEND, rq), EWOULDBLOCK);
	copyin_vector = saved_in;
	copyout_vector = saved_out;

	KT_CHECK_EQ(diag_ioctl(sc, NICDIAG_EXTERNAL_MODE, off), 0);
	KT_CHECK(!(ifd->ifd_flags & FXP_CFG_PROMISC));
	printf("fxp-wire: diag done\n");
}

// Bursts, numbered frames of their own types: 0x88b6 from the host, 0x88b7
// from the guest. Byte 14-15 is the number; 0xffff marks the host's end.
const int RX_BURST = 200, TX_BURST = 300;
uint8_t rx_seen[RX_BURST];
volatile int rx_burst_got, rx_burst_end;

int count_burst(ifd_t *, struct mbuf *m)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	if (m->m_pkthdr.len >= 16 && p[12] == 0x88 && p[13] == 0xb6) {
		int seq = p[14] << 8 | p[15];
		if (seq == 0xffff)
			rx_burst_end = 1;
		else if (seq < RX_BURST && !rx_seen[seq]) {
			rx_seen[seq] = 1;
			rx_burst_got = rx_burst_got + 1;
		}
	}
	m_freem(m);
	return 0;
}

int rfas_complete(struct fxp_softc *sc)
{
	int n = 0;
	for (struct fxp_rx *r = sc->rx_head; r != nullptr; r = r->rx_next) {
		auto *rfa = (volatile struct fxp_rfa *)(r->rx_mbuf->m_ext.ext_buf + 2);
		n += (rfa->rfa_status & FXP_RFA_STATUS_C) != 0;
	}
	return n;
}

// More frames than the 128 receive areas arrive while the interrupt is
// masked: the ring fills and the receive unit runs out. Once unmasked the
// handler takes the 128 and restarts the unit; every frame of the burst is
// then either received or counted by the controller as lost for want of
// an area, and frames after it come in.
void burst_rx(struct ktest_case *kt__, ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	memset(rx_seen, 0, sizeof rx_seen);
	rx_burst_got = 0;
	rx_burst_end = 0;
	auto *saved = ifd->ifd_procs.input;
	ifd->ifd_procs.input = count_burst;
	uint32_t rnr0 = sc->ifx.rx_rnr, res0 = sc->ifx.rx_resource;
	FXP_LOCK(sc);
	CSR_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, FXP_SCB_INTR_DISABLE);
	FXP_UNLOCK(sc);
	printf("fxp-wire: burst-rx ready\n");
	KT_CHECK(wait_for([&] { return rfas_complete(sc) == FXP_NRFABUFS; }));
	FXP_LOCK(sc);
	CSR_WRITE_1(sc, FXP_CSR_SCB_INTRCNTL, 0);
	FXP_UNLOCK(sc);
	KT_CHECK(wait_for([&] { return sc->ifx.rx_rnr != rnr0; }));
	printf("fxp-wire: burst-rx restarted\n");
	KT_CHECK(wait_for([] { return rx_burst_end != 0; }));
	printf("fxp-wire: burst-rx end\n");
	// The controller's count comes with the next statistics dump.
	(void)wait_for([&] { return rx_burst_got + (int)(sc->ifx.rx_resource - res0) >= RX_BURST; });
	int lost = (int)(sc->ifx.rx_resource - res0);
	printf("fxp-wire: burst-rx received %d lost %d restarts %u\n", rx_burst_got, lost,
	       sc->ifx.rx_rnr - rnr0);
	KT_CHECK(rx_burst_got >= FXP_NRFABUFS);
	KT_CHECK_EQ(rx_burst_got + lost, RX_BURST);
	KT_CHECK_EQ(sc->ifx.rx_nobuf, 0u);
	ifd->ifd_procs.input = saved;
}

// The first ring's worth in two pieces (the header alone, then the
// rest), the frames after it in one, so that those reuse blocks whose
// second buffer descriptor an earlier frame filled.
struct mbuf *burst_frame(int seq)
{
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	uint8_t *p = mtod(m, uint8_t *);
	memcpy(p, BCAST, 6);
	memcpy(p + 6, station, 6);
	p[12] = 0x88;
	p[13] = 0xb7;
	p[14] = (uint8_t)(seq >> 8);
	p[15] = (uint8_t)seq;
	for (int i = 16; i < 60; i++)
		p[i] = (uint8_t)(i + seq);
	m->m_len = m->m_pkthdr.len = 60;
	if (seq < FXP_NTXCB) {
		struct mbuf *rest = m_getcl(M_WAITOK, MT_DATA, 0);
		memcpy(mtod(rest, uint8_t *), p + 14, 46);
		rest->m_len = 46;
		m->m_len = 14;
		m->m_next = rest;
	}
	return m;
}

// More frames than the ring holds go to the send queue at once and one
// start fills the ring (255 blocks behind a single resume); the
// completions carry the rest out with no help from the watchdog
// (fxp_wire.py finds all of them, in order, and no timeout message).
void burst_tx(struct ktest_case *kt__, ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	struct ifqueue *q = &sc->ifx.snd;
	uint64_t oerr0 = sc->ifx.oerrors;
	FXP_LOCK(sc);
	fxp_txeof(sc);
	for (int i = 0; i < TX_BURST; i++)
		ifq_append(q, burst_frame(i));
	fxp_start_body(ifd);
	int queued = sc->tx_queued;
	FXP_UNLOCK(sc);
	KT_CHECK_EQ(queued, FXP_NXMIT_MAX);
	KT_CHECK(wait_for([&] {
		FXP_LOCK(sc);
		bool done = q->ifq_count == 0 &&
			    (sc->tx_queued == 0 ||
			     (sc->tx_last->tx_cb->hdr.cb_status & FXP_CB_STATUS_C));
		FXP_UNLOCK(sc);
		return done;
	}));
	KT_CHECK_EQ(sc->ifx.oerrors, oerr0);
	printf("fxp-wire: burst-tx %d frames, %d left queued\n", TX_BURST, (int)q->ifq_count);
}

// The I/O window (what the "prefer_iomap" hint chooses): on a boot with
// ktest.fxp_iomap set, fxp0's registers move to its I/O BAR before the
// exchange, which then runs through port accesses; the node's register
// window command answers ENXIO there. The memory window stays allocated
// and comes back after.
struct window {
	struct resource *mem;
	int rtp, rgd;
	bus_space_tag_t st;
	bus_space_handle_t sh;
};

bool io_window(struct ktest_case *kt__, struct fxp_softc *sc, struct window *saved)
{
	char *want = getenv("ktest.fxp_iomap");
	if (want == nullptr)
		return false;
	freeenv(want);
	int rid = 0x14;
	struct resource *io = bus_alloc_resource(sc->dev, SYS_RES_IOPORT, &rid, 0, ~0ul, 1,
						 RF_ACTIVE);
	KT_CHECK(io != nullptr);
	if (io == nullptr)
		return false;
	FXP_LOCK(sc);
	*saved = {sc->mem, sc->rtp, sc->rgd, sc->sc_st, sc->sc_sh};
	sc->mem = io;
	sc->rtp = SYS_RES_IOPORT;
	sc->rgd = rid;
	sc->sc_st = rman_get_bustag(io);
	sc->sc_sh = rman_get_bushandle(io);
	FXP_UNLOCK(sc);
	printf("fxp-wire: registers through the I/O window\n");
	return true;
}

void memory_window(struct fxp_softc *sc, const struct window *saved)
{
	FXP_LOCK(sc);
	struct resource *io = sc->mem;
	int rid = sc->rgd;
	sc->mem = saved->mem;
	sc->rtp = saved->rtp;
	sc->rgd = saved->rgd;
	sc->sc_st = saved->st;
	sc->sc_sh = saved->sh;
	FXP_UNLOCK(sc);
	bus_release_resource(sc->dev, SYS_RES_IOPORT, rid, io);
}

} // namespace

KTEST(fxp_wire_exchange)
{
	ifd_t *ifd = ifd_find("fxp0", 4);
	if (ifd == nullptr)
		KT_SKIP("no fxp0");
	struct fxp_softc *sc = FXP_SC(ifd);
	station = ((struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0])->la_addr;
	printf("fxp-wire: station %02x:%02x:%02x:%02x:%02x:%02x eeprom %d\n", station[0],
	       station[1], station[2], station[3], station[4], station[5], sc->eeprom_size);
	KT_CHECK(!sc->initialized);
	KT_CHECK(ifd->ifd_flags & FXP_CFG_DISABLED);
	struct window mem_window = {};
	bool io = io_window(kt__, sc, &mem_window);
	auto *saved = ifd->ifd_procs.input;
	ifd->ifd_procs.input = count_input;
	int program = 0;
	KT_CHECK_EQ(i802_filter_add((struct i802_filter *)ifd->ifd_i802_filter, 48, GROUP, 0,
				    M_WAITOK, &program, nullptr, nullptr),
		    0);
	fxp_mfilter(ifd, nullptr, nullptr);

	KT_REQUIRE(rts_ifdregister(0, record_change, nullptr) == 1);
	struct fxp_ifd_req req = {};
	req.flags = 0;
	KT_CHECK_EQ(fxp_ifdconfig(ifd, 2, &req), 0);
	KT_CHECK(sc->initialized);
	KT_CHECK(ifd->ifd_devflags & FXP_IFD_RUNNING);
	KT_CHECK(wait_for([&] { return !(ifd->ifd_devflags & FXP_IFD_LINKDOWN); }));
	printf("fxp-wire: link %s %u Mb/s duplex %d changes %#x\n",
	       (ifd->ifd_devflags & FXP_IFD_LINKDOWN) ? "down" : "up",
	       (unsigned)(sc->ifx.speed / 1000000), sc->ifx.duplex, fxp_changes);
	// The enable announces the flags; the first link check the link and,
	// the media being new, the media.
	KT_CHECK_EQ(fxp_changes & 0x4006u, 0x4006u);
	rts_ifdregister(1, record_change, nullptr);

	for (int len : SIZES)
		KT_CHECK_EQ(fxp_devoutput(ifd, test_frame(station, len)), 0);
	KT_CHECK(wait_for([&] {
		FXP_LOCK(sc);
		fxp_txeof(sc);
		bool done = sc->tx_queued == 0 || (sc->tx_queued == 1 &&
						   (sc->tx_first->tx_cb->hdr.cb_status & 0x8000));
		FXP_UNLOCK(sc);
		return done;
	}));

	printf("fxp-wire: ready\n");
	KT_CHECK(wait_for([] { return got_own + got_bcast + got_group >= 7; }));
	pause("fxpwt", hz / 2 > 0 ? hz / 2 : 1);   // a stray frame would come now
	printf("fxp-wire: received own %d broadcast %d group %d other %d bad %d\n", got_own,
	       got_bcast, got_group, got_other, got_bad);
	KT_CHECK_EQ(got_own, 3);
	KT_CHECK_EQ(got_bcast, 2);
	KT_CHECK_EQ(got_group, 2);
	KT_CHECK_EQ(got_other, 0);
	KT_CHECK_EQ(got_bad, 0);
	KT_CHECK(sc->ifx.ibytes > 0);
	diag_external(kt__, ifd);
	burst_rx(kt__, ifd);
	burst_tx(kt__, ifd);
	if (io) {
		uint32_t rw[2] = {36, 0};
		KT_CHECK_EQ(fxp_ioctl_body(sc, NICDIAG_REG_READ, rw, FREAD), ENXIO);
	}

	req.flags = FXP_CFG_DISABLED;
	KT_CHECK_EQ(fxp_ifdconfig(ifd, 2, &req), 0);
	KT_CHECK(!(ifd->ifd_devflags & FXP_IFD_RUNNING));
	if (io)
		memory_window(sc, &mem_window);
	ifd->ifd_procs.input = saved;
	printf("fxp-wire: done\n");
}


namespace {

// fxp0 enabled with its link up on a benchmark boot; null (and the case
// skipped) on others.
ifd_t *bench_start(struct ktest_case *kt__)
{
	ifd_t *ifd = ifd_find("fxp0", 4);
	char *bench = getenv("ktest.bench");
	bool on = bench != nullptr;
	if (bench != nullptr)
		freeenv(bench);
	if (ifd == nullptr || !on) {
		ktest_skip("benchmark boots only");
		return nullptr;
	}
	station = ((struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0])->la_addr;
	struct fxp_ifd_req req = {};
	KT_CHECK_EQ(fxp_ifdconfig(ifd, 2, &req), 0);
	KT_CHECK(wait_for([&] { return !(ifd->ifd_devflags & FXP_IFD_LINKDOWN); }));
	return ifd;
}

} // namespace

// The transmit benchmark (fxp_wire.py --bench): 64- and 1,514-byte frames
// through fxp_devoutput as fast as the ring and the send queue take them;
// the rate is read from the pcap's time stamps on the host.
KTEST(fxp_bench_tx)
{
	ifd_t *ifd = bench_start(kt__);
	if (ifd == nullptr)
		return;
	struct fxp_softc *sc = FXP_SC(ifd);
	struct fxp_ifd_req req = {};
	static const int bench_sizes[] = {64, 1514};
	for (int len : bench_sizes) {
		int sent = 0, busy = 0;
		while (sent < 3000) {
			int e = fxp_devoutput(ifd, test_frame(station, len));
			if (e == 0) {
				// Let the interrupt thread reclaim the ring now and then.
				if (++sent % 100 == 0)
					pause("fxpbn", 1);
				continue;
			}
			KT_CHECK_EQ(e, ENOBUFS);
			busy++;
			pause("fxpbn", 1);
		}
		KT_CHECK(wait_for([&] { return sc->ifx.snd.ifq_count == 0; }));
		printf("fxp-bench: sent %d frames of %d bytes (%d waits)\n", sent, len, busy);
	}
	auto *saved = ifd->ifd_procs.input;
	ifd->ifd_procs.input = count_input;
	got_own = 0;
	printf("fxp-bench: host\n");
	(void)wait_for([] { return got_own >= 6000; });
	printf("fxp-bench: received %d of the host's frames\n", got_own);
	ifd->ifd_procs.input = saved;
	req.flags = FXP_CFG_DISABLED;
	KT_CHECK_EQ(fxp_ifdconfig(ifd, 2, &req), 0);
}

namespace {

// Blocks of the ring the command unit has completed, from the first
// queued one on.
int completed_blocks(struct fxp_softc *sc)
{
	FXP_LOCK(sc);
	int n = 0;
	struct fxp_tx *txp = sc->tx_first;
	for (int i = 0; i < sc->tx_queued; i++, txp = txp->tx_next)
		n += (txp->tx_cb->hdr.cb_status & FXP_CB_STATUS_C) != 0;
	FXP_UNLOCK(sc);
	return n;
}

} // namespace

// How far one resume carries the command unit over a long list (the
// benchmark boot, fxp_wire.py --bench): 200 blocks are queued with a
// single resume, then the unit is resumed again until it has done all.
// The counts printed after each resume show where QEMU's model stops: it
// walks at most 16 blocks per start or resume and then leaves the unit
// without an interrupt, so a long burst waits for the next resume (a
// real controller walks on to the suspend bit).
KTEST(fxp_bench_one_resume)
{
	ifd_t *ifd = bench_start(kt__);
	if (ifd == nullptr)
		return;
	struct fxp_softc *sc = FXP_SC(ifd);
	struct fxp_ifd_req req = {};
	FXP_LOCK(sc);
	fxp_txeof(sc);
	struct ifqueue *q = &sc->ifx.snd;
	for (int i = 0; i < 200; i++) {
		ifq_append(q, test_frame(station, 70));   // apart from the rates' sizes
	}
	int queued_before = sc->tx_queued;
	fxp_start_body(ifd);
	int queued = sc->tx_queued - queued_before;
	FXP_UNLOCK(sc);
	printf("fxp-bench: one resume over %d blocks\n", queued);
	int done = 0;
	for (int round = 0; round < 30 && done < sc->tx_queued; round++) {
		pause("fxpbn", hz / 5 > 0 ? hz / 5 : 1);
		done = completed_blocks(sc);
		printf("fxp-bench: resume %d: %d of %d blocks complete\n", round, done,
		       sc->tx_queued);
		FXP_LOCK(sc);
		fxp_scb_wait(sc);
		fxp_scb_cmd(sc, FXP_SCB_COMMAND_CU_RESUME);
		FXP_UNLOCK(sc);
	}
	KT_CHECK_EQ(done, sc->tx_queued);
	req.flags = FXP_CFG_DISABLED;
	KT_CHECK_EQ(fxp_ifdconfig(ifd, 2, &req), 0);
}

// The Ethernet and switch drivers' entry points and records are reached
// by name (the kernel's symbol table, the debugger, a module's links).
KTEST(nic_entry_names)
{
	static const char *const names[] = {
	    "fxp_probe",     "fxp_attach",     "fxp_detach",    "fxp_shutdown",
	    "fxp_suspend",   "fxp_resume",     "fxp_driver",    "fxp_methods",
	    "fxp_devclass",  "fxp_cdevsw",     "fxp_ioctl",     "fxp_late_attaches",
	    "fxp_late_attach", "fxp_devoutput", "fxp_ifdconfig", "fxp_mfilter",
	    "fxp_intr",      "fxp_tick",       "fxp_watchdog",  "fxp_diag_callbacks",
	    "b5700_probe",   "b5700_attach",   "b5700_detach",  "b5700_shutdown",
	    "b5700_suspend", "b5700_resume",   "b5700_driver",  "b5700_methods",
	    "b5700_devclass", "b5700_cdevsw",  "b5700_open",    "b5700_ioctl",
	    "b5700_late_attach", "b5700_devoutput", "b5700_ifdconfig", "b5700_stat",
	    "b5700_mfilter", "b5700_intr",     "b5700_watchdog", "bcm_diag_callbacks",
	    "bcm_probe",     "bcm_attach",     "bcm_detach",    "bcm_shutdown",
	    "bcm_cdevsw",    "bcm_dev_init",   "bcm_product_get_config",
	    "bcm_product_set_pbmp", "bcm_cmic_read_reg", "bcm_global_log_flag",
	    "bcm56xx_probe", "bcm56xx_attach", "bcm56xx_shutdown", "bcm56xx_late_attach",
	    "bcm56xx_cdevsw", "bcm56xx_driver", "bcm56xx_periodic", "bcm56xx_intr",
	    "bcm56xx_scp",   "bcm56xx_initialized", "bcm56xx_stopped", "bcm56xx_mtx",
	    "esw_ports_enable_set", "bcm56xx_bcm_port_enable_set", "global_log_flag",
	};
	for (const char *n : names) {
		bool found = linker_file_lookup_symbol(linker_kernel_file, n, 0) != nullptr;
		if (!found)
			printf("nic-names: no %s\n", n);
		KT_CHECK(found);
	}
}
