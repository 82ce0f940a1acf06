// The BCM5700 model (bcm5700_model.h). Offsets and bits are the chip's as
// its programming guide gives them, typed here apart from the driver.

#include "bcm5700_model.h"

namespace {

void zero(void *p, uint32_t n)
{
	__builtin_memset(p, 0, n);
}

// Drops the low two bits and anything above 32 KiB, so 0x8204 and 0x207 both reach the word at
// 0x204.
uint32_t &reg(struct bcm_model *m, uint32_t off)
{
	return m->regs[(off & 0x7ffc) / 4];
}

uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

uint16_t get16(const uint8_t *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}

bool on(struct bcm_model *m, uint32_t off)
{
	return (reg(m, off) & 2) != 0;
}

// The blocks a path needs, by mode register.
const uint32_t send_blocks[] = {0x0c00, 0x1000, 0x1400, 0x1800, 0x1c00, 0x4800, 0x045c, 0x6400};
const uint32_t recv_blocks[] = {0x0468, 0x2000, 0x2400, 0x2800, 0x2c00, 0x3000, 0x3400, 0x4c00};
const uint32_t mode_regs[] = {0x0468, 0x2c00, 0x2000, 0x3400, 0x2400, 0x2800, 0x3000,
			      0x1400, 0x1800, 0x0c00, 0x4800, 0x1000, 0x6400, 0x1c00,
			      0x045c, 0x3c00, 0x4c00, 0x3800, 0x4400, 0x4000};

bool is_mode_reg(uint32_t off)
{
	for (uint32_t r : mode_regs)
		if (r == off)
			return true;
	return false;
}

// Returns the word holding addr, first from the internal array, then from external chunks counted
// from 0x20000. Only a write allocates a chunk; null means no memory there, or a chunk not written
// yet, and mem_read turns that into 0.
uint8_t *nic_at(struct bcm_model *m, uint32_t addr, bool write)
{
	addr &= ~3u;
	if (addr < sizeof m->nic)
		return m->nic + addr;
	if (!m->extmem || addr > 0x41ffff)
		return nullptr;
	uint32_t chunk = (addr - 0x20000) / BCM_MODEL_EXT_CHUNK;
	if (m->ext[chunk] == nullptr) {
		if (!write || m->env.alloc == nullptr)
			return nullptr;
		m->ext[chunk] = (uint8_t *)m->env.alloc(m->env.arg, BCM_MODEL_EXT_CHUNK);
		if (m->ext[chunk] == nullptr)
			return nullptr;
	}
	return m->ext[chunk] + (addr - 0x20000) % BCM_MODEL_EXT_CHUNK;
}

// NIC memory and the BAR survive this, so a word the driver left at 0xb50 is still there for the
// boot handshake that boot_left re-arms. The driver must program its registers and the cleared
// config words again.
void core_reset(struct bcm_model *m)
{
	m->core_resets++;
	zero(m->regs, sizeof m->regs);
	m->cfg[0x04 / 4] = 0;
	m->cfg[0x0c / 4] = 0;
	m->cfg[0x2c / 4] = 0;
	m->cfg[0x68 / 4] = 0;
	// With the address 00:10:18:57:00:01 this gives 0x0010 here and 0x18570001 in 0x414, the
	// layout accepts() unpacks.
	reg(m, 0x410) = (uint32_t)m->mac0[0] << 8 | m->mac0[1];
	reg(m, 0x414) = (uint32_t)m->mac0[2] << 24 | (uint32_t)m->mac0[3] << 16 |
			(uint32_t)m->mac0[4] << 8 | m->mac0[5];
	m->boot_left = m->boot_polls;
	m->snd_cons = m->std_cons = m->ret_prod = 0;
	m->st_oversize = m->st_undersize = m->st_collisions = 0;
	m->st_odiscards = m->st_idiscards = m->st_ierrors = 0;
}

bool irq_masked(struct bcm_model *m)
{
	return (m->cfg[0x68 / 4] & 2) != 0 || reg(m, 0x204) != 0;
}

// Tests only the config mask bit. A nonzero 0x204 holds back status_update but not an interrupt
// forced through 0x6808.
void raise(struct bcm_model *m)
{
	if ((m->cfg[0x68 / 4] & 2) != 0 || m->env.irq == nullptr)
		return;
	m->irqs++;
	m->env.irq(m->env.arg);
}

// Host coalescing: the status and statistics blocks, then the interrupt.
void status_update(struct bcm_model *m)
{
	if (!on(m, 0x3c00))
		return;
	uint32_t sb = reg(m, 0x3c3c);
	uint8_t s[20];
	// Read, change and write back, so the host's other bytes in the block are kept. The block goes
	// out before the interrupt, so a handler finds the new indexes.
	m->env.dma_read(m->env.arg, sb, s, sizeof s);
	s[0] |= 1;
	put16(s + 16, (uint16_t)m->ret_prod);
	put16(s + 18, (uint16_t)m->snd_cons);
	m->env.dma_write(m->env.arg, sb, s, sizeof s);
	uint32_t st = reg(m, 0x3c34);
	const struct {
		uint32_t off, v;
	} w[] = {{0x164, m->st_oversize},  {0x174, m->st_undersize}, {0x314, m->st_collisions},
		 {0x404, m->st_odiscards}, {0x5a4, m->st_idiscards}, {0x5ac, m->st_ierrors}};
	for (const auto &x : w) {
		uint8_t b[4];
		put32(b, x.v);
		m->env.dma_write(m->env.arg, st + x.off, b, 4);
	}
	if (!irq_masked(m))
		raise(m);
}

// One frame off the send ring, starting at the consumer; false when the
// frame's end is not posted yet.
bool send_one(struct bcm_model *m, uint32_t prod, uint8_t *frame, int *len)
{
	// The ring's host address comes from NIC memory at 0x104, not from a register.
	uint32_t base = bcm_model_mem_read(m, 0x104);
	uint32_t c = m->snd_cons;
	*len = 0;
	while (c != prod) {
		uint8_t d[16];
		m->env.dma_read(m->env.arg, base + 16 * c, d, sizeof d);
		uint32_t lf = get32(d + 8);
		// The upper half is the fragment length and bit 2 ends the frame: 0x003c0004 is a last
		// fragment of 60 bytes.
		uint32_t n = lf >> 16;
		// A fragment that does not fit is not copied, but the length still grows, so run_send sees
		// an oversized frame and discards it whole.
		if (*len + (int)n <= BCM_MODEL_FRAME_MAX)
			m->env.dma_read(m->env.arg, get32(d + 4), frame + *len, n);
		*len += (int)n;
		c = (c + 1) % 512;
		if (lf & 4) {
			// The consumer moves only at a frame's end. An incomplete frame is gathered again from
			// its first descriptor on the next run.
			m->snd_cons = c;
			return true;
		}
	}
	return false;
}

void run_send(struct bcm_model *m)
{
	if (m->tx_stall || !bcm_model_running(m, true))
		return;
	uint32_t prod = reg(m, 0x304) % 512;
	static uint8_t frame[BCM_MODEL_FRAME_MAX];
	bool moved = false;
	int len;
	while (m->snd_cons != prod && send_one(m, prod, frame, &len)) {
		moved = true;
		m->frames_out++;
		if (len > BCM_MODEL_FRAME_MAX) {
			m->st_odiscards++;
			continue;
		}
		if (reg(m, 0x400) & 0x10)
			bcm_model_rx(m, frame, len);
		else if (m->env.wire != nullptr)
			m->env.wire(m->env.arg, frame, len);
	}
	// One update covers the whole batch. Looped-back frames may already have caused updates of
	// their own in bcm_model_rx.
	if (moved && !m->tx_no_status)
		status_update(m);
}

bool accepts(struct bcm_model *m, const uint8_t *dst)
{
	if (reg(m, 0x468) & 0x100)
		return true;
	bool bcast = true;
	for (int i = 0; i < 6; i++)
		bcast = bcast && dst[i] == 0xff;
	if (bcast)
		return true;
	for (uint32_t r = 0x410; r <= 0x428; r += 8) {
		uint32_t hi = reg(m, r), lo = reg(m, r + 4);
		uint8_t a[6] = {(uint8_t)(hi >> 8), (uint8_t)hi, (uint8_t)(lo >> 24),
				(uint8_t)(lo >> 16), (uint8_t)(lo >> 8), (uint8_t)lo};
		if (__builtin_memcmp(a, dst, 6) == 0)
			return true;
	}
	return false;
}

} // namespace

// Bitwise reflected CRC-32; the mask 0 - (c & 1) is all ones when the low bit is set, so the
// polynomial is applied only then. "123456789" gives 0xcbf43926, and empty input gives 0.
uint32_t bcm_model_crc32(const uint8_t *p, int len)
{
	uint32_t c = 0xffffffffu;
	for (int i = 0; i < len; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
	}
	return ~c;
}

void bcm_model_init(struct bcm_model *m, const struct bcm_model_env *env)
{
	zero(m, sizeof *m);
	m->env = *env;
	m->boot_polls = 2;
	m->bus_state = 0x8;
	// -1 means no override, since 0 is a value a test can ask for.
	m->rx_bad_index_next = -1;
	m->rx_bad_len_next = -1;
	static const uint8_t mac[6] = {0x00, 0x10, 0x18, 0x57, 0x00, 0x01};
	__builtin_memcpy(m->mac0, mac, 6);
	core_reset(m);
	// These follow core_reset because it counts itself, arms boot_left and clears config word
	// 0x2c.
	m->core_resets = 0;
	m->boot_left = 0;
	m->cfg[0x2c / 4] = 0x000114e4;
	m->cfg[0x3c / 4] = 0x0100;
}

bool bcm_model_running(const struct bcm_model *m, bool send)
{
	// The cast is needed because reg() returns a writable reference; nothing is modified here.
	auto *mm = const_cast<struct bcm_model *>(m);
	for (uint32_t r : send ? send_blocks : recv_blocks)
		if (!on(mm, r))
			return false;
	return on(mm, 0x4000) && on(mm, 0x3c00);
}

uint32_t bcm_model_mem_read(struct bcm_model *m, uint32_t addr)
{
	uint8_t *p = nic_at(m, addr, false);
	uint32_t v = p != nullptr ? get32(p) : 0;
	// With boot_polls at 2, the first read after a reset returns 0x4b657654 as written and the
	// second returns 0xb49a89ab, which is also stored. A negative count never finishes. Reads
	// through config 0x84 count too.
	if ((addr & ~3u) == 0xb50 && m->boot_left != 0) {
		if (m->readback_bad)
			return v ^ 0x100;
		// The boot code finishes after so many reads, answering a
		// driver's announcement with its complement.
		if (m->boot_left > 0 && --m->boot_left == 0 && v == 0x4b657654u) {
			v = ~v;
			put32(p, v);
		}
	}
	return v;
}

void bcm_model_mem_write(struct bcm_model *m, uint32_t addr, uint32_t v)
{
	uint8_t *p = nic_at(m, addr, true);
	if (p != nullptr)
		put32(p, v);
}

uint32_t bcm_model_cfg_read(struct bcm_model *m, int r)
{
	switch (r & 0xfc) {
	case 0x00:
		return 0x164414e4u;
	case 0x08:
		return 0x02000010u;
	case 0x10:
		return m->bar;
	case 0x70:
		// The two bus state bits come from the model's setting, whatever the driver wrote.
		return (m->cfg[0x70 / 4] & ~0x18u) | (m->bus_state & 0x18);
	case 0x84:
		return bcm_model_mem_read(m, m->cfg[0x7c / 4]);
	default:
		return m->cfg[(r & 0xfc) / 4];
	}
}

void bcm_model_cfg_write(struct bcm_model *m, int r, uint32_t v)
{
	switch (r & 0xfc) {
	case 0x00:
	case 0x08:
		return;
	case 0x10:
		// A BAR sizing probe of all ones reads back as 0xffff0000, which announces a 64 KiB
		// window.
		m->bar = v == 0xffffffffu ? ~0xffffu : v;
		return;
	case 0x84:
		bcm_model_mem_write(m, m->cfg[0x7c / 4], v);
		return;
	default:
		m->cfg[(r & 0xfc) / 4] = v;
	}
}

uint32_t bcm_model_reg_read(struct bcm_model *m, uint32_t off)
{
	off &= 0x7ffc;
	if (off < 0x100)
		return bcm_model_cfg_read(m, (int)off);
	uint32_t v = reg(m, off);
	// The stuck settings change only the value returned, not the stored register. A stuck_reg of 0
	// matches nothing, as offsets below 0x100 have already gone to config space.
	if (off == m->stuck_reg)
		return v | 2;
	if ((off == 0x4400 && m->bm_stuck))
		return v & ~2u;
	if (off == 0x5c00 && m->ftq_stuck)
		return 0xffffffffu;
	if (off == 0x3c00 && m->hc_stuck)
		return v | 2;
	return v;
}

void bcm_model_reg_write(struct bcm_model *m, uint32_t off, uint32_t v)
{
	off &= 0x7ffc;
	if (off < 0x100) {
		bcm_model_cfg_write(m, (int)off, v);
		return;
	}
	switch (off) {
	case 0x6804:
		// The reset wipes the register array, so the store must follow it. Bit 0 is stored clear,
		// so the reset reads back as finished at once.
		if (v & 1)
			core_reset(m);
		reg(m, off) = v & ~1u;
		return;
	case 0x6808:
		reg(m, off) = v & ~4u;
		if (v & 4)
			raise(m);
		return;
	case 0x204:
		reg(m, off) = v;
		return;
	case 0x304:
		reg(m, off) = v;
		run_send(m);
		return;
	default:
		reg(m, off) = v;
		// Descriptors may be posted before the transmitter is enabled, so enabling either of these
		// blocks also tries the ring.
		if (is_mode_reg(off) && (off == 0x0c00 || off == 0x045c))
			run_send(m);
	}
}

// Takes a frame without its CRC and returns true only once it is delivered. Frames that arrive
// while the receive path is off, lack a full header or are not addressed here vanish uncounted.
bool bcm_model_rx(struct bcm_model *m, const uint8_t *frame, int len)
{
	if (!bcm_model_running(m, false) || len < 14 || !accepts(m, frame))
		return false;
	if (len < 60) {
		m->st_undersize++;
		status_update(m);
		return false;
	}
	if (len > 1514) {
		m->st_oversize++;
		status_update(m);
		return false;
	}
	// This is NIC memory at 0x204, unrelated to the interrupt register of the same offset.
	uint32_t ret_base = bcm_model_mem_read(m, 0x204);
	// Drops the frame when no buffer is posted or the return ring is full. One return slot stays
	// empty: with ret_prod at 1023 and the host's index at 0, the ring is full.
	if (m->std_cons == reg(m, 0x26c) % 512 || (m->ret_prod + 1) % 1024 == reg(m, 0x284) % 1024) {
		m->st_idiscards++;
		status_update(m);
		return false;
	}
	uint32_t std_base = reg(m, 0x2454);
	uint8_t d[32];
	m->env.dma_read(m->env.arg, std_base + 32 * m->std_cons, d, sizeof d);
	// The buffer is used up even if it proves too small below. A 1514-byte frame needs a size of
	// at least 1518.
	m->std_cons = (m->std_cons + 1) % 512;
	uint32_t buf = get32(d + 4);
	uint16_t size = get16(d + 8);
	if ((uint32_t)len + 4 > size) {
		m->st_oversize++;
		status_update(m);
		return false;
	}
	m->env.dma_write(m->env.arg, buf, frame, (uint32_t)len);
	uint8_t crc[4];
	put32(crc, bcm_model_crc32(frame, len));
	m->env.dma_write(m->env.arg, buf + (uint32_t)len, crc, 4);
	uint16_t total = (uint16_t)(len + 4);
	// Overrides and the error value apply to one delivered frame. They alter only the descriptor;
	// the data and CRC are already written in full.
	if (m->rx_bad_len_next >= 0)
		total = (uint16_t)m->rx_bad_len_next;
	if (m->rx_bad_index_next >= 0)
		put16(d + 10, (uint16_t)m->rx_bad_index_next);
	m->rx_bad_len_next = m->rx_bad_index_next = -1;
	put16(d + 8, total);
	put16(d + 12, 4);
	put16(d + 22, m->rx_error_next);
	if (m->rx_error_next != 0)
		m->st_ierrors++;
	m->rx_error_next = 0;
	// The fetched descriptor goes back with its untouched fields intact, and before ret_prod is
	// published, so the host never sees an index ahead of its entry.
	m->env.dma_write(m->env.arg, ret_base + 32 * m->ret_prod, d, sizeof d);
	m->ret_prod = (m->ret_prod + 1) % 1024;
	m->frames_in++;
	status_update(m);
	return true;
}
