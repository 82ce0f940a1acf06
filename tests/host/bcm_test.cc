// The BCM5700 driver on the register-level chip model of
// tests/system/modules/bcm5700_model.cc: the reset sequence and its
// failures, the stop order, transmission (padding, the copy fallback),
// reception (errors, the chip's unchecked index and length), interrupts,
// the watchdog's escalation, configuration changes, statistics and the
// node's ioctls. Register values are typed from the chip's sequence here,
// apart from the driver.

#include <cstdlib>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;

#include <gtest/gtest.h>

#include "vm/uma.h"

#include <cstring>
#include <string>
#include <vector>

#include "../system/modules/bcm5700_model.h"
#include "dev/bcm/if_bcmvar.h"
#include "dev/fxp/if_fxp.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "fake_physmem.h"
#include "fake_threads.h"
#include "i386/include/pmap.h"
#include "if_fixture.h"
#include "net/link/if_i802.h"
#include "sys/file.h"
#include "sys/mbuf.h"

MALLOC_DECLARE(M_IFMADDR);
extern "C" int mb_fail_countdown;

namespace {

bcm_model *chip;
std::vector<std::vector<uint8_t>> wire;
std::vector<std::vector<uint8_t>> delivered;
std::vector<std::pair<uint32_t, uint32_t>> writes;
int irq_raised;

// A bus address back to host memory: the DMA block sits at laid-out
// physical pages, every other kernel address is its own.
void *at(uint32_t a)
{
	for (auto &pg : fake::physmem.page)
		if (pg.second == (a & ~0xfffu))
			return reinterpret_cast<void *>(static_cast<uintptr_t>(pg.first | (a & 0xfff)));
	return reinterpret_cast<void *>(static_cast<uintptr_t>(a));
}
void dma_rd(void *, uint32_t pa, void *buf, uint32_t len)
{
	memcpy(buf, at(pa), len);
}
void dma_wr(void *, uint32_t pa, const void *buf, uint32_t len)
{
	memcpy(at(pa), buf, len);
}
void on_wire(void *, const uint8_t *f, int len)
{
	wire.emplace_back(f, f + len);
}
void on_irq(void *)
{
	irq_raised++;
}
void *ext_alloc(void *, uint32_t len)
{
	return libc_calloc(1, len);
}

uint32_t counted_reg = ~0u;
int counted_reads;

uint32_t rio_rd(volatile uint8_t *, uint32_t off)
{
	if (off == counted_reg)
		counted_reads++;
	return bcm_model_reg_read(chip, off);
}
void rio_wr(volatile uint8_t *, uint32_t off, uint32_t v)
{
	writes.emplace_back(off, v);
	bcm_model_reg_write(chip, off, v);
}
const struct b5700_regio rio = {rio_rd, rio_wr};

int record_input(ifd_t *, struct mbuf *m)
{
	std::vector<uint8_t> f(m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)f.data());
	delivered.push_back(f);
	m_freem(m);
	return 0;
}

const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

std::vector<uint8_t> frame(const uint8_t *dst, size_t len, uint8_t seed = 1)
{
	std::vector<uint8_t> f(len);
	memcpy(f.data(), dst, 6);
	memcpy(f.data() + 6, PEER, 6);
	f[12] = 0x08;
	f[13] = 0x00;
	for (size_t i = 14; i < len; i++)
		f[i] = (uint8_t)(i * 3 + seed);
	return f;
}

struct mbuf *chain(const std::vector<uint8_t> &f, int n)
{
	struct mbuf *head = nullptr, **pp = &head;
	size_t per = f.size() / n, off = 0;
	for (int i = 0; i < n; i++) {
		struct mbuf *m = i == 0 ? m_gethdr(M_WAITOK, MT_DATA) : m_get(M_WAITOK, MT_DATA);
		size_t len = i == n - 1 ? f.size() - off : per;
		memcpy(m->m_data, f.data() + off, len);
		m->m_len = (int)len;
		off += len;
		*pp = m;
		pp = &m->m_next;
	}
	head->m_pkthdr.len = (int)f.size();
	return head;
}

int std_posted(struct b5700_softc *sc)
{
	int n = 0;
	for (int i = 0; i < B5700_STD_RING; i++)
		n += sc->std_ring[i].opaque != 0;
	return n;
}

uint8_t window[16];

struct Bcm : iffix::Objects {
	struct b5700_softc *sc = nullptr;
	bool attached = false;

	void SetUp() override
	{
		iffix::Objects::SetUp();
		fake::locks_reset();
		fake::physmem.clear();
		fake::physmem.active = true;
		wire.clear();
		delivered.clear();
		writes.clear();
		counted_reg = ~0u;
		counted_reads = 0;
		irq_raised = 0;
		b5700_extmem = 1;
		chip = (bcm_model *)libc_calloc(1, sizeof *chip);
		bcm_model_env env = {dma_rd, dma_wr, on_wire, on_irq, ext_alloc, nullptr};
		bcm_model_init(chip, &env);
		chip->extmem = true;
		b5700_regio = &rio;
		sc = (struct b5700_softc *)libc_calloc(1, sizeof *sc);
		b5700_ifd_fill(sc, 0);
		mtx_init(&sc->sc_mtx, "bcm0", "network driver", MTX_DEF | MTX_RECURSE);
		sc->mtx_ready = true;
		ASSERT_EQ(b5700_init(sc), 0);
		sc->regs = window;          // the model stands behind it
		g_sc = sc;
	}
	void TearDown() override
	{
		if (sc != nullptr) {
			B5700_LOCK(sc);
			b5700_abort(sc);
			B5700_UNLOCK(sc);
			if (attached) {
				iftimer_remove(&sc->watchdog);
				ifqflush(&sc->ifx.snd);
				ifd_detach(&sc->ifd);
				auto *f = (struct i802_filter *)sc->ifd.ifd_i802_filter;
				if (f != nullptr) {
					i802_filter_free(f);
					free(f, M_IFMADDR);
				}
			}
			b5700_free_dma(sc);
			libc_free(sc);
		}
		g_sc = nullptr;
		b5700_regio = nullptr;
		for (auto *p : chip->ext)
			libc_free(p);
		libc_free(chip);
		this_re = saved_re;
		// Later cases' pages come from the host again, not laid out here.
		fake::physmem.clear();
		iffix::Objects::TearDown();
	}
	const struct re_info_t *saved_re = this_re;

	void up()
	{
		b5700_late_attach(nullptr);
		ASSERT_EQ(g_sc, sc);
		attached = true;
		sc->ifd.ifd_procs.input = record_input;
	}
	void intr()
	{
		b5700_intr(sc);
	}
	int send(struct mbuf *m)
	{
		return b5700_devoutput(&sc->ifd, m);
	}
	int config(uint32_t flags, const fxp_media_opts *mo = nullptr, const uint8_t *sdl = nullptr,
		   void *reserved = nullptr)
	{
		struct fxp_ifd_req r = {};
		r.media = mo;
		r.sdl = sdl;
		r.flags = flags;
		r.reserved = reserved;
		return b5700_ifdconfig(&sc->ifd, 2, &r);
	}
	uint32_t reg(uint32_t off) { return bcm_model_reg_read(chip, off); }
	const uint8_t *mac() { return ((struct ether_lladdr_rec *)sc->ifd.ifd_lladdr_recs[0])->la_addr; }
};

// --- reset ---

// What the start-up leaves in the chip, typed from its sequence.
struct RegRow {
	uint32_t off, with_ext, without_ext;
};
const RegRow reset_rows[] = {
	{0x6c, 0x7600000f, 0x7600000f},   {0x6800, 0x30034, 0x30034}, {0x4408, 0x20000, 0x8000},
	{0x440c, 0x400000, 0x18000},      {0x442c, 0x2000, 0x2000},   {0x4430, 0x2000, 0x2000},
	{0x4410, 24, 24},                 {0x4414, 24, 24},           {0x4418, 48, 48},
	{0x4434, 5, 5},                   {0x4438, 10, 10},           {0x4400, 6, 6},
	{0x2458, 0x06000000, 0x06000000}, {0x245c, 0xc000, 0x6000},   {0x2448, 2, 2},
	{0x2468, 2, 2},                   {0x2c18, 64, 64},           {0x43c, 1518, 1518},
	{0x464, 0x2620, 0x2620},          {0x500, 8, 8},              {0x2010, 0x181, 0x181},
	{0x2018, 0xffffff, 0xffffff},     {0x2014, 1, 1},             {0xc0c, 0xffffff, 0xffffff},
	{0xc08, 3, 3},                    {0x3c08, 150, 150},         {0x3c0c, 150, 150},
	{0x3c10, 10, 10},                 {0x3c14, 10, 10},           {0x3c18, 50, 50},
	{0x3c1c, 50, 50},                 {0x3c20, 4, 4},             {0x3c24, 4, 4},
	{0x3c28, 1000000, 1000000},       {0x3c40, 0x300, 0x300},     {0x3c44, 0xb00, 0xb00},
	{0x3c00, 2, 2},                   {0x3000, 6, 6},             {0x2000, 2, 2},
	{0x3400, 6, 6},                   {0x400, 0xe0d808, 0xe0d808}, {0x6400, 2, 2},
	{0x4c00, 0x3fe, 0x3fe},           {0x4800, 0x3fe, 0x3fe},     {0x2800, 6, 6},
	{0x3800, 2, 2},                   {0x1000, 2, 2},             {0x1c00, 6, 6},
	{0x2c00, 6, 6},                   {0x2400, 0x12, 0x12},       {0x0c00, 2, 2},
	{0x1800, 6, 6},                   {0x1400, 6, 6},             {0x45c, 2, 2},
	{0x468, 2, 2},                    {0x454, 0xc0000, 0xc0000},  {0x40c, 0, 0},
	{0x450, 1, 1},                    {0x6808, 0x320008, 0x8},    {0x6804, 0x82, 0x82},
	{0x4000, 2, 2},                   {0x26c, 511, 511},
};

TEST_F(Bcm, ResetProgramsTheChipWithAndWithoutExternalMemory)
{
	for (bool ext : {true, false}) {
		SCOPED_TRACE(ext);
		chip->extmem = ext;
		B5700_LOCK(sc);
		ASSERT_EQ(b5700_reset(sc), 0);
		B5700_UNLOCK(sc);
		EXPECT_EQ(b5700_extmem, ext ? 1 : 0);
		for (const RegRow &r : reset_rows)
			EXPECT_EQ(reg(r.off), ext ? r.with_ext : r.without_ext) << std::hex << r.off;
		EXPECT_EQ(bcm_model_mem_read(chip, 0xb50), 0xb49a89abu);
		EXPECT_EQ(bcm_model_mem_read(chip, 0x108), 0x02000000u);
		EXPECT_EQ(bcm_model_mem_read(chip, 0x10c), 0x4000u);
		EXPECT_EQ(bcm_model_mem_read(chip, 0x208), 0x04000000u);
		EXPECT_EQ(bcm_model_mem_read(chip, 0x104), sc->dma_pa + 51328);
		EXPECT_EQ(bcm_model_mem_read(chip, 0x204), sc->dma_pa + 18560);
		for (uint32_t a = 0x118; a <= 0x1f8; a += 0x10)
			EXPECT_EQ(bcm_model_mem_read(chip, a), 2u) << std::hex << a;
		for (uint32_t a = 0x218; a <= 0x2f8; a += 0x10)
			EXPECT_EQ(bcm_model_mem_read(chip, a), 2u) << std::hex << a;
		EXPECT_EQ(reg(0x3c3c), sc->dma_pa);
		EXPECT_EQ(reg(0x3c34), sc->dma_pa + 128);
		EXPECT_EQ(reg(0x2454), sc->dma_pa + 2176);
		EXPECT_EQ(chip->cfg[0x68 / 4] & ~2u, 0x98u);
		EXPECT_EQ(chip->cfg[0x2c / 4], 0x000114e4u);   // restored after the core reset
		EXPECT_EQ(chip->cfg[0x04 / 4] & 0x16, 0x6u);
		EXPECT_EQ(std_posted(sc), 511);
		EXPECT_TRUE(sc->running);
		EXPECT_TRUE(bcm_model_running(chip, true));
		EXPECT_TRUE(bcm_model_running(chip, false));
	}
	// Without external memory once, never again.
	chip->extmem = true;
	B5700_LOCK(sc);
	ASSERT_EQ(b5700_reset(sc), 0);
	B5700_UNLOCK(sc);
	EXPECT_EQ(b5700_extmem, 0);
	EXPECT_EQ(reg(0x245c), 0x6000u);
}

TEST_F(Bcm, AddressFromRegisterZeroOrThePlatform)
{
	up();
	const uint8_t want[6] = {0x00, 0x10, 0x18, 0x57, 0x00, 0x01};
	EXPECT_EQ(memcmp(mac(), want, 6), 0);
	for (uint32_t r = 0x418; r <= 0x428; r += 8) {
		EXPECT_EQ(reg(r), 0x0010u);
		EXPECT_EQ(reg(r + 4), 0x18570001u);
	}
	EXPECT_EQ(reg(0x438), (0x10u + 0x18 + 0x57 + 0x01) & 0x3ff);
	EXPECT_STREQ(sc->ifd.ifd_name, "bcm0");
	EXPECT_EQ(sc->ifd.ifd_index, 7);
	EXPECT_EQ(sc->ifd.ifd_gen, 8u);
	EXPECT_EQ(sc->ifx.speed, 1000000000ull);
	EXPECT_EQ(sc->ifx.duplex, 2);
	EXPECT_EQ(sc->ifd.ifd_flags, (uint32_t)FXP_CFG_DISABLED);
	EXPECT_EQ(sc->ifx.snd.ifq_maxlen, 12500000u);
	// A model that forms internal addresses: the platform's, for the
	// interface toward the forwarding engine.
	static struct re_info_t re;
	re = this_re != nullptr ? *this_re : re_info_t{};
	re.re_flags |= 0x00200000u;
	this_re = &re;
	// Not the interface toward the forwarding engine: no address.
	B5700_LOCK(sc);
	ASSERT_EQ(b5700_reset(sc), 0);
	B5700_UNLOCK(sc);
	EXPECT_EQ(memcmp(mac(), "\0\0\0\0\0\0", 6), 0);
	// The interface toward it, on routing-engine slot 0 of chassis 0.
	char saved[60];
	memcpy(saved, qvt_re_to_pfe_ifd_name, sizeof saved);
	strcpy(qvt_re_to_pfe_ifd_name, "bcm0");
	B5700_LOCK(sc);
	ASSERT_EQ(b5700_reset(sc), 0);
	B5700_UNLOCK(sc);
	memcpy(qvt_re_to_pfe_ifd_name, saved, sizeof saved);
	const uint8_t formed[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x04};
	EXPECT_EQ(memcmp(mac(), formed, 6), 0);
	EXPECT_EQ(reg(0x418), 0x0200u);
	EXPECT_EQ(reg(0x41c), 0x00000004u);
}

struct FailCase {
	const char *what;
	void (*arm)(bcm_model *);
	uint32_t product;
	bool ok;
};
const FailCase fail_cases[] = {
	{"boot code silent", [](bcm_model *m) { m->boot_polls = -1; }, 0, false},
	{"read back differs", [](bcm_model *m) { m->readback_bad = true; }, 0, false},
	{"buffer manager", [](bcm_model *m) { m->bm_stuck = true; }, 0, false},
	{"queues", [](bcm_model *m) { m->ftq_stuck = true; }, 0, false},
	{"coalescing", [](bcm_model *m) { m->hc_stuck = true; }, 0, false},
	{"33 MHz", [](bcm_model *m) { m->bus_state = 0; }, 0, false},
	{"32 bit", [](bcm_model *m) { m->bus_state = 0x18; }, 0, false},
	{"33 MHz on product 7", [](bcm_model *m) { m->bus_state = 0; }, 7, true},
	{"32 bit on product 8", [](bcm_model *m) { m->bus_state = 0x18; }, 8, true},
	{"32 bit on product 10", [](bcm_model *m) { m->bus_state = 0x10; }, 10, true},
	{"boot code slow", [](bcm_model *m) { m->boot_polls = 200; }, 0, true},
};

TEST_F(Bcm, ResetFailuresLeaveTheChipStoppedWithoutBuffers)
{
	for (const FailCase &c : fail_cases) {
		SCOPED_TRACE(c.what);
		up();
		EXPECT_TRUE(sc->running);
		c.arm(chip);
		qvt_product_type = c.product;
		B5700_LOCK(sc);
		int r = b5700_reset(sc);
		B5700_UNLOCK(sc);
		EXPECT_EQ(r, c.ok ? 0 : -1);
		EXPECT_EQ(sc->running, c.ok ? 1 : 0);
		EXPECT_EQ(std_posted(sc), c.ok ? 511 : 0);
		EXPECT_EQ(sc->snd_pkts != nullptr, c.ok);
		TearDown();
		sc = nullptr;
		attached = false;
		SetUp();
	}
}

TEST_F(Bcm, LateAttachFailureMakesNoInterface)
{
	chip->boot_polls = -1;
	b5700_late_attach(nullptr);
	EXPECT_EQ(g_sc, nullptr);
	EXPECT_EQ(sc->dma, nullptr);
	EXPECT_EQ(ifd_find("bcm0", 4), nullptr);
}

// --- stop ---

TEST_F(Bcm, StopDisablesTheBlocksInOrder)
{
	const uint32_t order[20] = {0x468, 0x2c00, 0x2000, 0x3400, 0x2400, 0x2800, 0x3000,
				    0x1400, 0x1800, 0x0c00, 0x4800, 0x1000, 0x6400, 0x1c00,
				    0x045c, 0x3c00, 0x4c00, 0x3800, 0x4400, 0x4000};
	for (uint32_t stuck : {0u, 0x4800u, 0x3c00u}) {
		SCOPED_TRACE(stuck);
		up();
		ASSERT_EQ(send(chain(frame(PEER, 100), 1)), 0);
		chip->stuck_reg = stuck;
		writes.clear();
		B5700_LOCK(sc);
		b5700_abort(sc);
		B5700_UNLOCK(sc);
		std::vector<uint32_t> got;
		bool ftq_between = false;
		for (auto &w : writes) {
			for (uint32_t o : order)
				if (w.first == o && !(w.second & 2))
					got.push_back(o);
			if (w.first == 0x5c00 && got.size() == 18)
				ftq_between = true;
		}
		ASSERT_EQ(got.size(), 20u);
		for (int i = 0; i < 20; i++)
			EXPECT_EQ(got[i], order[i]) << i;
		EXPECT_TRUE(ftq_between);
		EXPECT_EQ(g_state_mc, 0);
		EXPECT_FALSE(sc->running);
		EXPECT_EQ(std_posted(sc), 0);
		EXPECT_EQ(sc->snd_pkts, nullptr);
		EXPECT_EQ(sc->ifd.ifd_devflags & 0x0212, 0);
		EXPECT_FALSE(bcm_model_running(chip, true));
		EXPECT_EQ(send(chain(frame(PEER, 100), 1)), ENETDOWN);
		TearDown();
		sc = nullptr;
		attached = false;
		SetUp();
	}
}

// A block that does not stop is read every 100 us for 2 ms (4 ms for the
// two DMA engines), once before its enable bit is cleared and once at each
// mark from 0 on; the stop then goes on with interrupts masked and the
// queue of frames waiting for the ring emptied.
TEST_F(Bcm, StopWaitsForEachStuckBlockItsTime)
{
	struct Row {
		uint32_t reg;
		int reads;
	};
	// The last row: a block that stops is read once more, no longer.
	const Row rows[] = {{0x468, 22}, {0x2c00, 22}, {0x0c00, 22}, {0x4800, 42},
			    {0x1000, 22}, {0x3c00, 22}, {0x4c00, 42}, {0x3800, 22}, {0x468, 2}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.reg);
		SCOPED_TRACE(r.reads);
		up();
		chip->tx_stall = true;
		u_int mbufs_but_ring = mbstat.m_mbufs - 511;   // the posted buffers go too
		for (int i = 0; i < 515; i++)
			send(chain(frame(PEER, 64, (uint8_t)i), 1));
		ASSERT_GT(sc->ifx.snd.ifq_len, 0u);
		chip->stuck_reg = r.reads > 2 ? r.reg : 0;
		counted_reg = r.reg;
		counted_reads = 0;
		B5700_LOCK(sc);
		b5700_abort(sc);
		B5700_UNLOCK(sc);
		EXPECT_EQ(counted_reads, r.reads);
		EXPECT_EQ(reg(0x204), 1u);            // interrupts masked
		EXPECT_TRUE(reg(0x68) & 0x2);
		EXPECT_EQ(sc->ifx.snd.ifq_len, 0u);
		EXPECT_EQ(sc->ifx.snd.ifq_head, nullptr);
		EXPECT_EQ(mbstat.m_mbufs, mbufs_but_ring);
		TearDown();
		sc = nullptr;
		attached = false;
		SetUp();
	}
}

// Every buffer the start-up posts is described to the chip as the text of
// its ring says: its own slot, 1,536 bytes, end of packet, nothing else.
TEST_F(Bcm, PostedReceiveDescriptors)
{
	up();
	for (int i : {0, 1, 63, 64, 300, 510}) {
		SCOPED_TRACE(i);
		const volatile struct b5700_rxd *d = &sc->std_ring[i];
		ASSERT_NE(d->opaque, 0u);
		auto *m = (struct mbuf *)(uintptr_t)d->opaque;
		EXPECT_EQ(d->addr_hi, 0u);
		EXPECT_EQ(d->addr_lo, (uint32_t)vtophys(m->m_data));
		EXPECT_EQ(m->m_data, m->m_ext.ext_buf + 32);
		EXPECT_EQ(d->len, 1536);
		EXPECT_EQ(d->index, i);
		EXPECT_EQ(d->flags, 4);
		EXPECT_EQ(d->type, 0);
		EXPECT_EQ(d->csum_ip, 0);
		EXPECT_EQ(d->csum_tcp, 0);
	}
	EXPECT_EQ(sc->std_ring[511].opaque, 0u);
}

// With no packet for a new buffer the frame is dropped and its own buffer
// goes back on the ring: the ring never shrinks.
TEST_F(Bcm, ReceiveWithoutANewBufferRepostsTheOldOne)
{
	up();
	auto f = frame(mac(), 100);
	uint32_t fails = sc->rxbuf_failures;
	ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
	mb_fail_countdown = 0;
	intr();
	mb_fail_countdown = -1;
	EXPECT_EQ(delivered.size(), 0u);
	EXPECT_EQ(sc->rxbuf_failures, fails + 1);
	EXPECT_EQ(std_posted(sc), 511);
	EXPECT_EQ(sc->ifx.ipackets, 0u);
	ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
	intr();
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0], f);
}

// --- transmit ---

TEST_F(Bcm, ShortFramesLeaveAsSixtyBytesOfZeroPadding)
{
	up();
	struct Case {
		const char *what;
		struct mbuf *(*make)(const std::vector<uint8_t> &);
	};
	const Case cases[] = {
		{"room in the buffer", [](const std::vector<uint8_t> &f) { return chain(f, 1); }},
		{"two buffers", [](const std::vector<uint8_t> &f) { return chain(f, 2); }},
		{"shared cluster",
		 [](const std::vector<uint8_t> &f) {
			 struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
			 memcpy(m->m_data, f.data(), f.size());
			 memset(m->m_data + f.size(), 0xee, 64);
			 m->m_len = m->m_pkthdr.len = (int)f.size();
			 m->m_flags |= M_RDONLY;
			 return m;
		 }},
		{"old bytes after the data",
		 [](const std::vector<uint8_t> &f) {
			 struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
			 memcpy(m->m_data, f.data(), f.size());
			 memset(m->m_data + f.size(), 0xee, 64);
			 m->m_len = m->m_pkthdr.len = (int)f.size();
			 return m;
		 }},
		{"no room after the data",
		 [](const std::vector<uint8_t> &f) {
			 struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
			 m->m_data = m->m_pktdat + MHLEN - f.size();
			 memcpy(m->m_data, f.data(), f.size());
			 m->m_len = m->m_pkthdr.len = (int)f.size();
			 return m;
		 }},
	};
	int sent = 0;
	for (size_t len : {42, 59}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(c.what);
			SCOPED_TRACE(len);
			wire.clear();
			auto f = frame(PEER, len);
			struct mbuf *m = c.make(f);
			ASSERT_EQ(send(m), 0);
			ASSERT_EQ(wire.size(), 1u);
			ASSERT_EQ(wire[0].size(), 60u);
			EXPECT_EQ(memcmp(wire[0].data(), f.data(), len), 0);
			for (size_t i = len; i < 60; i++)
				EXPECT_EQ(wire[0][i], 0) << i;
			intr();
			sent++;
		}
	}
	EXPECT_EQ(sc->ifx.opackets, (uint32_t)sent);
	EXPECT_EQ(sc->tx_errors, 0u);
}

TEST_F(Bcm, ChainLongerThanTheFreeDescriptorsIsCopied)
{
	up();
	chip->tx_stall = true;
	for (int i = 0; i < 506; i++)
		ASSERT_EQ(send(chain(frame(PEER, 64, (uint8_t)i), 1)), 0);
	EXPECT_EQ((sc->snd_cons + 511 - sc->snd_prod) % 512, 5u);   // 5 free
	auto big = frame(PEER, 1000, 77);
	ASSERT_EQ(send(chain(big, 20)), 0);
	EXPECT_EQ(sc->snd_prod, 507u);                              // one descriptor
	EXPECT_EQ(sc->tx_errors, 0u);
	chip->tx_stall = false;
	bcm_model_reg_write(chip, 0x304, sc->snd_prod);
	ASSERT_EQ(wire.size(), 507u);
	EXPECT_EQ(wire.back(), big);
	intr();
	EXPECT_EQ(sc->ifx.opackets, 507u);
	EXPECT_EQ(sc->snd_cons, sc->snd_prod);
	EXPECT_EQ(sc->watchdog.it_count, 0);
}

// With no packet for the copy the frame is dropped, counted and freed, and
// nothing of it is left on the ring.
TEST_F(Bcm, ChainThatCannotBeCopiedIsDroppedAndFreed)
{
	up();
	chip->tx_stall = true;
	for (int i = 0; i < 506; i++)
		ASSERT_EQ(send(chain(frame(PEER, 64, (uint8_t)i), 1)), 0);
	uint32_t prod = sc->snd_prod;
	u_int mbufs = mbstat.m_mbufs;
	struct mbuf *m = chain(frame(PEER, 1000, 77), 20);
	mb_fail_countdown = 0;
	send(m);
	mb_fail_countdown = -1;
	EXPECT_EQ(sc->tx_errors, 1u);
	EXPECT_EQ(sc->snd_prod, prod);
	EXPECT_EQ(sc->snd_pkts[prod], nullptr);
	EXPECT_EQ(mbstat.m_mbufs, mbufs);   // the dropped chain freed
	chip->tx_stall = false;
	bcm_model_reg_write(chip, 0x304, sc->snd_prod);
	EXPECT_EQ(wire.size(), 506u);
	intr();
}

// A short frame in a buffer that cannot take its padding, with no packet
// for the copy: dropped, counted, freed.
TEST_F(Bcm, ShortFrameThatCannotBeCopiedIsDroppedAndFreed)
{
	up();
	u_int mbufs = mbstat.m_mbufs;
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	auto f = frame(PEER, 42);
	memcpy(m->m_data, f.data(), f.size());
	m->m_len = m->m_pkthdr.len = (int)f.size();
	m->m_flags |= M_RDONLY;
	uint32_t prod = sc->snd_prod;
	mb_fail_countdown = 0;
	send(m);
	mb_fail_countdown = -1;
	EXPECT_EQ(sc->tx_errors, 1u);
	EXPECT_EQ(sc->snd_prod, prod);
	EXPECT_TRUE(wire.empty());
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
}

// Sent frames are counted by their bytes when the chip hands them back, and
// freed then.
TEST_F(Bcm, CompletedSendsAreCountedAndFreed)
{
	up();
	u_int mbufs = mbstat.m_mbufs;
	uint32_t bytes = 0;
	for (size_t len : {64, 100, 1514}) {
		ASSERT_EQ(send(chain(frame(PEER, len), (int)len / 100 + 1)), 0);
		bytes += (uint32_t)len;
	}
	intr();
	EXPECT_EQ(sc->ifx.opackets, 3u);
	EXPECT_EQ(sc->ifx.obytes, bytes);
	EXPECT_EQ(sc->snd_cons, sc->snd_prod);
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	EXPECT_EQ(sc->watchdog.it_count, 0);
}

alignas(4096) uint8_t two_pages[8192];
void no_free(void *, void *) {}

// A buffer that crosses a page end gets a descriptor per page: its pages
// need not be adjacent in physical memory.
TEST_F(Bcm, BuffersAreSplitAtPageEnds)
{
	up();
	auto f = frame(PEER, 1000, 9);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	static u_int refs;
	refs = 1;
	m->m_flags |= M_EXT;
	m->m_ext.ext_buf = (caddr_t)two_pages;
	m->m_ext.ext_size = sizeof two_pages;
	m->m_ext.ext_free = no_free;
	m->m_ext.ext_type = EXT_EXTREF;
	m->m_ext.ref_cnt = &refs;
	m->m_data = (caddr_t)two_pages + 4096 - 300;
	memcpy(m->m_data, f.data(), f.size());
	m->m_len = m->m_pkthdr.len = (int)f.size();
	uint32_t before = sc->snd_prod;
	ASSERT_EQ(send(m), 0);
	EXPECT_EQ(sc->snd_prod, before + 2);
	EXPECT_EQ(sc->snd_ring[before].len_flags, 300u << 16);
	EXPECT_EQ(sc->snd_ring[before + 1].len_flags, 700u << 16 | 4);
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(wire[0], f);
	intr();
}

TEST_F(Bcm, OutputRefusals)
{
	up();
	sc->mac_mode |= 0x10;
	EXPECT_EQ(send(chain(frame(PEER, 64), 1)), EBUSY);
	sc->mac_mode &= ~0x10u;
	// The queue at its limit: first the full flag, then drops.
	chip->tx_stall = true;
	sc->ifx.snd.ifq_maxcount = 2;
	for (int i = 0; i < 511; i++)
		send(chain(frame(PEER, 64), 1));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(send(chain(frame(PEER, 64), 1)), 0);
	EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_OACTIVE);
	EXPECT_EQ(send(chain(frame(PEER, 64), 1)), ENOBUFS);
}

// --- receive ---

TEST_F(Bcm, ReceiveDeliversFramesAndRepostsOnErrors)
{
	up();
	auto f = frame(mac(), 100);
	ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
	intr();
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0], f);
	EXPECT_EQ(sc->ifx.ipackets, 1u);
	EXPECT_EQ(sc->ifx.ibytes, 100u);
	struct Bad {
		const char *what;
		void (*arm)(bcm_model *);
	};
	const Bad bad[] = {
		{"error flag", [](bcm_model *m) { m->rx_error_next = 1; }},
		{"slot past the ring", [](bcm_model *m) { m->rx_bad_index_next = 512; }},
		{"slot far past", [](bcm_model *m) { m->rx_bad_index_next = 0xffff; }},
		{"length past the buffer", [](bcm_model *m) { m->rx_bad_len_next = 1541; }},
		{"shorter than a header", [](bcm_model *m) { m->rx_bad_len_next = 17; }},
	};
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.what);
		b.arm(chip);
		ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
		intr();
		EXPECT_EQ(delivered.size(), 1u);
		EXPECT_GE(std_posted(sc), 510);
	}
	// Not for this station, broadcast, a runt the chip drops.
	auto other = frame(PEER, 80);
	EXPECT_FALSE(bcm_model_rx(chip, other.data(), (int)other.size()));
	auto bc = frame((const uint8_t *)"\xff\xff\xff\xff\xff\xff", 80);
	EXPECT_TRUE(bcm_model_rx(chip, bc.data(), (int)bc.size()));
	intr();
	EXPECT_EQ(delivered.size(), 2u);
	// The standard ring holds 511 buffers through a thousand frames.
	for (int i = 0; i < 1100; i++) {
		ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size())) << i;
		if (i % 7 == 0)
			intr();
	}
	intr();
	EXPECT_EQ(delivered.size(), 1102u);
	// Each frame the chip named by a slot past the ring (or with a length
	// past the buffer) took a buffer the driver cannot name: three here.
	EXPECT_GE(std_posted(sc), 508);
	EXPECT_EQ(reg(0x284), sc->ret_cons);
}

// The reported length less the CRC is the frame: a header's 14 bytes are
// enough, a buffer's 1,536 the most; what is refused is freed and the ring
// keeps its buffers.
TEST_F(Bcm, ReceiveLengthEdges)
{
	up();
	auto f = frame(mac(), 100);
	struct Row {
		int reported, delivered;   // -1: nothing delivered
	};
	const Row rows[] = {{17, -1}, {18, 14}, {104, 100}, {1536, 1532}, {1537, -1}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.reported);
		delivered.clear();
		u_int mbufs = mbstat.m_mbufs;
		chip->rx_bad_len_next = r.reported;
		ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
		intr();
		if (r.delivered < 0) {
			EXPECT_TRUE(delivered.empty());
			EXPECT_EQ(mbstat.m_mbufs, mbufs);
		} else {
			ASSERT_EQ(delivered.size(), 1u);
			EXPECT_EQ(delivered[0].size(), (size_t)r.delivered);
			EXPECT_EQ(memcmp(delivered[0].data(), f.data(), 14), 0);
		}
		EXPECT_GE(std_posted(sc), 510);
	}
}

// A frame with the error flag gives its buffer back at the producer slot,
// described as when it was first posted.
TEST_F(Bcm, ErrorRepostDescribesTheSameBuffer)
{
	up();
	auto f = frame(mac(), 100);
	uint32_t slot = sc->std_prod;
	auto *m = (struct mbuf *)(uintptr_t)sc->std_ring[0].opaque;
	chip->rx_error_next = 1;
	ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
	intr();
	EXPECT_TRUE(delivered.empty());
	const volatile struct b5700_rxd *d = &sc->std_ring[slot];
	EXPECT_EQ(d->opaque, (uint32_t)(uintptr_t)m);
	EXPECT_EQ(d->addr_lo, (uint32_t)vtophys(m->m_data));
	EXPECT_EQ(d->addr_hi, 0u);
	EXPECT_EQ(d->len, 1536);
	EXPECT_EQ(d->index, slot);
	EXPECT_EQ(d->flags, 4);
	EXPECT_EQ(sc->std_ring[0].opaque, 0u);
	EXPECT_EQ(std_posted(sc), 511);
}

// The standard producer mailbox is written only when the producer reaches a
// multiple of 64.
TEST_F(Bcm, ReceiveProducerMailboxEverySixtyFourBuffers)
{
	up();
	auto f = frame(mac(), 100);
	writes.clear();
	for (int i = 0; i < 130; i++) {
		ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size())) << i;
		if (i % 5 == 0)
			intr();
	}
	intr();
	EXPECT_EQ(delivered.size(), 130u);
	std::vector<uint32_t> got;
	for (auto &w : writes)
		if (w.first == 0x26c)
			got.push_back(w.second);
	EXPECT_EQ(got, (std::vector<uint32_t>{0, 64, 128}));
}

// Each pass of the handler masks the chip's interrupt, serves and unmasks
// it; a stopped chip is only masked.
TEST_F(Bcm, InterruptMailboxAroundEachPass)
{
	up();
	auto f = frame(mac(), 100);
	ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
	writes.clear();
	intr();
	std::vector<uint32_t> got;
	for (auto &w : writes)
		if (w.first == 0x204)
			got.push_back(w.second);
	EXPECT_EQ(got, (std::vector<uint32_t>{1, 0}));
	EXPECT_EQ(sc->status[0] & 1, 0);
	EXPECT_EQ(delivered.size(), 1u);
	B5700_LOCK(sc);
	b5700_abort(sc);
	B5700_UNLOCK(sc);
	bcm_model_reg_write(chip, 0x204, 0);
	writes.clear();
	intr();
	got.clear();
	for (auto &w : writes)
		if (w.first == 0x204)
			got.push_back(w.second);
	EXPECT_EQ(got, (std::vector<uint32_t>{1}));
}

TEST_F(Bcm, EnablingInterruptsServesAPendingUpdate)
{
	up();
	B5700_LOCK(sc);
	b5700_disable_intr(sc);
	auto f = frame(mac(), 64);
	irq_raised = 0;
	ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
	EXPECT_EQ(irq_raised, 0);
	b5700_enable_intr(sc);
	B5700_UNLOCK(sc);
	EXPECT_EQ(irq_raised, 1);
	intr();
	EXPECT_EQ(delivered.size(), 1u);
}

// --- watchdog and configuration ---

TEST_F(Bcm, WatchdogEscalation)
{
	up();
	ASSERT_EQ(config(0), 0);
	// Sends completed and reclaimed: nothing to do.
	ASSERT_EQ(send(chain(frame(PEER, 64), 1)), 0);
	intr();
	int resets = chip->core_resets;
	b5700_watchdog(&sc->ifd);
	EXPECT_EQ(chip->core_resets, resets);
	// The chip sent but no interrupt came: the handler runs.
	ASSERT_EQ(send(chain(frame(PEER, 64), 1)), 0);
	EXPECT_EQ(sc->watchdog.it_count, 5);
	b5700_watchdog(&sc->ifd);
	EXPECT_EQ(sc->snd_cons, sc->snd_prod);
	EXPECT_EQ(chip->core_resets, resets);
	// No progress: a full reset, counted.
	chip->tx_stall = true;
	ASSERT_EQ(send(chain(frame(PEER, 64), 1)), 0);
	b5700_watchdog(&sc->ifd);
	EXPECT_EQ(chip->core_resets, resets + 1);
	EXPECT_EQ(sc->tx_errors, 1u);
	EXPECT_TRUE(sc->running);
	// A failing reset shuts the interface down; enabling retries it.
	ASSERT_EQ(send(chain(frame(PEER, 64), 1)), 0);
	chip->boot_polls = -1;
	iffix::trace().clear();
	b5700_watchdog(&sc->ifd);
	EXPECT_FALSE(sc->running);
	EXPECT_TRUE(sc->ifd.ifd_flags & FXP_CFG_LINKDOWN);
	EXPECT_FALSE(iffix::trace().empty());
	ASSERT_EQ(config(FXP_CFG_DISABLED), 0);
	EXPECT_EQ(config(0), ENXIO);
	chip->boot_polls = 2;
	chip->tx_stall = false;
	ASSERT_EQ(config(FXP_CFG_DISABLED), 0);
	EXPECT_EQ(config(0), 0);
	EXPECT_TRUE(sc->running);
	EXPECT_FALSE(sc->ifd.ifd_flags & FXP_CFG_LINKDOWN);
}

TEST_F(Bcm, ConfigurationRefusalsAndChanges)
{
	up();
	fxp_media_opts ok = {1000000000ull, 1514, 0, 2, 3, 1, 0x4};
	struct Row {
		const char *what;
		fxp_media_opts mo;
		int want;
	};
	const Row rows[] = {
		{"gigabit", ok, 0},
		{"zeros", {0, 0, 0, 0, 0, 0, 0}, 0},
		{"100 Mb/s", {100000000ull, 0, 0, 0, 0, 0, 0}, EINVAL},
		{"MTU 1500", {0, 1500, 0, 0, 0, 0, 0}, EINVAL},
		{"half duplex", {0, 0, 0, 1, 0, 0, 0}, EINVAL},
		{"second byte 1", {0, 0, 0, 0, 1, 0, 0}, EINVAL},
		{"third byte 2", {0, 0, 0, 0, 0, 2, 0}, EINVAL},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(config(FXP_CFG_DISABLED, &r.mo), r.want);
		EXPECT_EQ(sc->ifx.speed, 1000000000ull);
		EXPECT_EQ(sc->ifx.duplex, 2);
	}
	EXPECT_EQ(sc->ifx.mopt, 0);
	EXPECT_EQ(config(FXP_CFG_PROMISC), EINVAL);
	EXPECT_EQ(config(FXP_CFG_ALLMULTI), EINVAL);
	int dummy;
	EXPECT_EQ(config(0, nullptr, nullptr, &dummy), ENOTTY);
	struct fxp_ifd_req req = {};
	EXPECT_EQ(b5700_ifdconfig(&sc->ifd, 1, &req), EOPNOTSUPP);
	// The address: well formed and the current one only.
	uint8_t sdl[24] = {22, 18, 7, 0, 0, 0, 0, 0, 6, 4, 6, 0, 'b', 'c', 'm', '0'};
	memcpy(sdl + 16, mac(), 6);
	EXPECT_EQ(config(FXP_CFG_DISABLED, nullptr, sdl), 0);
	sdl[21] ^= 1;
	EXPECT_EQ(config(FXP_CFG_DISABLED, nullptr, sdl), EINVAL);
	sdl[21] ^= 1;
	sdl[10] = 5;
	EXPECT_EQ(config(FXP_CFG_DISABLED, nullptr, sdl), EINVAL);
	// A change that leaves the device disabled stops the chip; enabling
	// resets a stopped chip, and an enabled one is left alone.
	EXPECT_FALSE(sc->running);
	int resets = chip->core_resets;
	EXPECT_EQ(config(0), 0);
	EXPECT_TRUE(sc->running);
	EXPECT_EQ(chip->core_resets, resets + 1);
	EXPECT_EQ(config(0, &ok), 0);
	EXPECT_EQ(chip->core_resets, resets + 1);
	EXPECT_EQ(config(FXP_CFG_DISABLED), 0);
	EXPECT_FALSE(sc->running);
	EXPECT_EQ(config(0), 0);
	EXPECT_TRUE(sc->running);
	EXPECT_EQ(chip->core_resets, resets + 2);
	// In a diagnostic mode nothing is changed.
	sc->rx_mode |= 0x100;
	EXPECT_EQ(config(FXP_CFG_DISABLED), EINVAL);
	sc->rx_mode &= ~0x100u;
}

// The late attach announces the link; a change request stores a new SNMP
// index with its change flag and reports 1 Gb/s full duplex whatever was
// asked; the output-error count carries the driver's own transmit errors.
TEST_F(Bcm, AnnouncementsAndDriverCounters)
{
	iffix::trace().clear();
	up();
	ASSERT_FALSE(iffix::trace().empty());
	EXPECT_EQ(iffix::trace().back(), "ifd 2 bcm0 0x4002 +ifs");
	sc->ifx.speed = 0;
	sc->ifx.duplex = 0;
	iffix::trace().clear();
	struct fxp_ifd_req r = {};
	r.flags = FXP_CFG_DISABLED;
	r.snmp = 55;
	ASSERT_EQ(b5700_ifdconfig(&sc->ifd, 2, &r), 0);
	EXPECT_EQ(sc->ifd.ifd_snmp_index, 55u);
	EXPECT_EQ(sc->ifx.speed, 1000000000ull);
	EXPECT_EQ(sc->ifx.duplex, 2);
	// One report: the SNMP index (0x2000) and the stop of the running chip
	// (0x4000), the device staying disabled.
	ASSERT_EQ(iffix::trace().size(), 1u);
	EXPECT_EQ(iffix::trace()[0], "ifd 2 bcm0 0x6000 +ifs");
	sc->tx_errors = 3;
	sc->rxbuf_failures = 2;
	EXPECT_EQ(b5700_stat(&sc->ifd, 4, nullptr, 0, nullptr), -1);
	EXPECT_EQ(sc->ifx.oerrors, 3u);
	EXPECT_EQ(sc->idiscards, 2u);
}

TEST_F(Bcm, StatisticsAccumulateAcrossResets)
{
	up();
	chip->st_oversize = 1;
	chip->st_undersize = 2;
	chip->st_collisions = 3;
	chip->st_odiscards = 4;
	chip->st_idiscards = 5;
	chip->st_ierrors = 6;
	auto f = frame(mac(), 64);
	ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));   // writes the block
	intr();
	EXPECT_EQ(b5700_stat(&sc->ifd, 4, nullptr, 0, nullptr), -1);
	EXPECT_EQ(sc->ifx.ierrors, 6u);
	EXPECT_EQ(sc->ifx.oerrors, 4u);
	EXPECT_EQ(sc->ifx.collisions, 3u);
	EXPECT_EQ(sc->undersize, 2u);
	EXPECT_EQ(sc->oversize, 1u);
	EXPECT_EQ(sc->idiscards, 5u);
	B5700_LOCK(sc);
	ASSERT_EQ(b5700_reset(sc), 0);
	B5700_UNLOCK(sc);
	chip->st_ierrors = 1;
	ASSERT_TRUE(bcm_model_rx(chip, f.data(), (int)f.size()));
	intr();
	EXPECT_EQ(b5700_stat(&sc->ifd, 6, nullptr, 0, nullptr), 0);
	EXPECT_EQ(sc->ifx.ierrors, 7u);
	EXPECT_EQ(sc->ifx.collisions, 3u);
}

// --- the node ---

TEST_F(Bcm, NodeWindowsAndWriteAccess)
{
	EXPECT_EQ(b5700_ioctl_body(nullptr, NICDIAG_CFG_READ, nullptr, FREAD), EINVAL);
	up();
	struct Row {
		unsigned long cmd;
		uint32_t addr;
		int fflag;
		int want;
	};
	const Row rows[] = {
		{NICDIAG_CFG_READ, 0, FREAD, 0},         {NICDIAG_CFG_READ, 0xfc, FREAD, 0},
		{NICDIAG_CFG_READ, 0x100, FREAD, EINVAL}, {NICDIAG_CFG_READ, 2, FREAD, EINVAL},
		{NICDIAG_REG_READ, 0x3fc, FREAD, EINVAL}, {NICDIAG_REG_READ, 0x400, FREAD, 0},
		{NICDIAG_REG_READ, 0x7ffc, FREAD, 0},    {NICDIAG_REG_READ, 0x8000, FREAD, EINVAL},
		{NICDIAG_REG_READ, 0x402, FREAD, EINVAL}, {NICDIAG_MEM_READ, 0xffc, FREAD, 0},
		{NICDIAG_MEM_READ, 0x1000, FREAD, EINVAL}, {NICDIAG_MEM_READ, 0x1ffc, FREAD, EINVAL},
		{NICDIAG_MEM_READ, 0x2000, FREAD, 0},    {NICDIAG_MEM_READ, 0x10000, FREAD, EINVAL},
		{NICDIAG_MEM_READ, 0x41fffc, FREAD, 0},  {NICDIAG_MEM_READ, 0x420000, FREAD, EINVAL},
		{NICDIAG_MEM_READ, 0x2002, FREAD, EINVAL},
		{NICDIAG_REG_WRITE, 0x500, FREAD, EPERM}, {NICDIAG_CFG_WRITE, 0x7c, FREAD, EPERM},
		{NICDIAG_MEM_WRITE, 0x2000, FREAD, EPERM}, {NICDIAG_RESET, 0, FREAD, EPERM},
		{NICDIAG_LOOPBACK_MODE, 0, FREAD, EPERM}, {NICDIAG_SET_DEST, 0, FREAD, EPERM},
		{NICDIAG_MEM_WRITE, 0x2000, FREAD | FWRITE, 0},
		{_IO('z', 13), 0, FREAD | FWRITE, EOPNOTSUPP},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.addr);
		SCOPED_TRACE(r.cmd);
		uint32_t rec[3] = {r.addr, 0x5a5a0000u | r.addr, 0};
		EXPECT_EQ(b5700_ioctl_body(sc, r.cmd, rec, r.fflag), r.want);
	}
	uint32_t rec[2] = {0, 0};
	ASSERT_EQ(b5700_ioctl_body(sc, NICDIAG_CFG_READ, rec, FREAD), 0);
	EXPECT_EQ(rec[1], 0x164414e4u);
	rec[0] = 0x2000;
	ASSERT_EQ(b5700_ioctl_body(sc, NICDIAG_MEM_READ, rec, FREAD), 0);
	EXPECT_EQ(rec[1], 0x5a5a2000u);
	// The window at 0x10000 opens on a chip without external memory.
	chip->extmem = false;
	B5700_LOCK(sc);
	ASSERT_EQ(b5700_reset(sc), 0);
	B5700_UNLOCK(sc);
	rec[0] = 0x10000;
	EXPECT_EQ(b5700_ioctl_body(sc, NICDIAG_MEM_READ, rec, FREAD), 0);
	// Diagnostic modes: the chip's bits, reset refused while one is on.
	uint32_t on = 1;
	ASSERT_EQ(b5700_ioctl_body(sc, NICDIAG_LOOPBACK_MODE, &on, FWRITE), 0);
	EXPECT_EQ(reg(0x400) & 0x410, 0x410u);
	EXPECT_EQ(b5700_ioctl_body(sc, NICDIAG_RESET, nullptr, FWRITE), EBUSY);
	EXPECT_EQ(b5700_ioctl_body(sc, NICDIAG_EXTERNAL_MODE, &on, FWRITE), EBUSY);
	on = 0;
	ASSERT_EQ(b5700_ioctl_body(sc, NICDIAG_LOOPBACK_MODE, &on, FWRITE), 0);
	EXPECT_EQ(reg(0x400) & 0x410, 0u);
	on = 1;
	ASSERT_EQ(b5700_ioctl_body(sc, NICDIAG_EXTERNAL_MODE, &on, FWRITE), 0);
	EXPECT_EQ(reg(0x468) & 0x100, 0x100u);
	on = 0;
	ASSERT_EQ(b5700_ioctl_body(sc, NICDIAG_EXTERNAL_MODE, &on, FWRITE), 0);
	// A failed reset answers ENXIO, and so does every command after it.
	chip->boot_polls = -1;
	EXPECT_EQ(b5700_ioctl_body(sc, NICDIAG_RESET, nullptr, FWRITE), ENXIO);
	rec[0] = 0;
	EXPECT_EQ(b5700_ioctl_body(sc, NICDIAG_CFG_READ, rec, FREAD), ENXIO);
}

} // namespace

// The PCI configuration of the controller: the model's.
extern "C" uint32_t b5700_cfg_read(struct b5700_softc *, int reg)
{
	return bcm_model_cfg_read(chip, reg);
}
extern "C" void b5700_cfg_write(struct b5700_softc *, int reg, uint32_t v)
{
	bcm_model_cfg_write(chip, reg, v);
}
