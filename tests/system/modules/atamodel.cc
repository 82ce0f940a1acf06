// Test module: ATA chips QEMU lacks, as register models behind bus space
// (i386/include/bus_sim.h) at PCI slot 31, one function per chip, each
// channel carrying a 1 MiB disk model (ata_dev_model.h) that answers
// IDENTIFY, PIO and DMA commands. Loading it adds the functions, the "ata"
// PCI driver claims them and "ad" attaches on every channel, so user
// programs read and write the disks through each chip's own register
// path (its interrupt status and bus-master engine):
//   fn 0  CMD 649      interrupt latch in configuration space (0x71)
//   fn 1  SiI 3112     memory-mapped task file, bus master and SATA block
//   fn 2  PDC20262     Promise older: status at 0x1c, 48-bit lengths
//   fn 3  PDC20268     Promise TX2: index/data status in the bus master
//   fn 4  88SX6041     Marvell: four ports whose engines take READ/WRITE
//                      DMA from a request ring and answer into a response
//                      ring; other commands through each port's task file
//   fn 5  SiI 3132     two ports taking port request blocks (a FIS and a
//                      scatter/gather list) from memory for every command;
//                      the soft reset leaves the device's signature in the
//                      port's first slot, read by the driver directly
//                      (BAR 0 the global block, BAR 2 the ports)
//   fn 6  PDC20376     Promise MIO family 16: two SATA ports and a parallel
//                      channel, task files at 0x200 + 0x80 c of BAR 3,
//                      READ/WRITE DMA as command packets whose register
//                      pairs the chip plays to the disk before its PRD list
//   fn 7  PDC20621     Promise SX4: four channels behind an on-board DIMM;
//                      control commands as ATA packets in the DIMM, PIO by
//                      the task files, DMA in two steps (ATA packets between
//                      disk and DIMM, host packets between DIMM and host
//                      memory), each step's end an interrupt vector bit
//                      (BAR 3 the registers at 0xe9000000, BAR 4 the
//                      DIMM's first 64 KB, which the driver writes directly)
// Before them a CardBus bridge (tests/kernel/cbb_model.h) at slot 16 holds
// a 16-bit fixed-disk card ("ata_disk" of tests/kernel/pccard_cis.py)
// whose 16-port window the bridge's 16-bit I/O range (moved to 0x9800)
// puts at 0x9800: the PC Card "ata" front end attaches it as ad3 (PIO
// only). The module waits for that disk before adding the chips.
// The parallel chips decode I/O 0x9000 + 0x100 * fn (BAR 0-3 the two
// channels' task files and control blocks, BAR 4 the bus master at
// +0x40); memory BARs (the SiI's 5, the Marvell's 0) sit at 0xe8000000 +
// 0x100000 * fn. The interrupt is line 11. Sector s of a disk starts with
// the word 0xA7A00000 | chip << 12 | channel << 8 and the sector number
// in the next word.
//   debug.atamodel.disks   lines "chip unit0 unit1 unit2 unit3": the ad unit of each channel (-1 none);
//                          chip 5 the PC Card
//   debug.atamodel.stats   struct atadm::stats of four channels a chip (chip-major)
//   debug.atamodel.card    the card in the socket: 1 the disk card (16 ports), 2 the
//                          FREECOM card (8 ports and a 1-port control range);
//                          writing one takes the card out and puts that one in
//   debug.atamodel.card_ctl  the window offset of the card's last control write

#include "ata_dev_model.h"

#include "../../kernel/cbb_model.h"
#include "../../kernel/pccard_model.h"

#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "i386/include/bus_sim.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pmap.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

namespace {

constexpr int SLOT = 31, IRQ = 11, CHIPS = 8, CHANNELS = 4, CARD = CHIPS, BRIDGE_SLOT = 16;
constexpr uint32_t CARD_IO = 0x9800;
constexpr uint32_t IO_BASE = 0x9000, MEM_BASE = 0xe8000000u, DISK_SECTORS = 2048;

enum kind { CMD649, SII3112, PDC20262, PDC20268, MV6041, SII3132, PDC20376, PDC20621, PCCARD };

// A PRB port's registers.
struct prb_port {
	uint32_t ctrl, int_status, int_enable, act_lo, scontrol, serror;
};
constexpr uint32_t BAR_STEP = 0x10000;	   // memory BAR b's offsets start at b * BAR_STEP
constexpr uint32_t PRB_PORTS = 2 * BAR_STEP;

// A Marvell port's engine registers.
struct mv_port {
	uint32_t cfg, err_cause, err_mask, req_hi, req_in, req_out, rsp_hi, rsp_in, rsp_out;
	uint32_t scontrol, serror;
	bool on;
};

struct chip {
	kind k;
	uint32_t devid;
	uint8_t rev;
	const char *model;
	int nch;
	uint8_t memmask;	  // bit b: BAR b is memory (at MEM_BASE + 0x100000 fn + 0x10000 b)
	uint8_t cfg[256];
	uint32_t barsize[6];
	atadm::channel ch[CHANNELS];
	uint8_t promise_11;	  // Promise 0x11: 48-bit length enables
	uint32_t promise_len[2];  // Promise 0x20/0x24: the last 48-bit lengths
	uint8_t tx2_index[2];
	uint32_t sii_scontrol[2], sii_serror[2];
	mv_port mv[CHANNELS];
	uint32_t mv_hc_cause;	  // bit p: port p's response ring has news
	prb_port prb[2];
	uint32_t prb_global;
	uint32_t mio_reset[4];	  // 0x260 + 0x80 c: the channel's reset and cable word
	uint32_t mio_scontrol[2], mio_serror[2];
	uint8_t *dimm;		  // the SX4's DIMM window as the driver writes it
	uint8_t *stage[4];	  // each channel's data area in the DIMM (0x400000 + 1 MB c)
	uint32_t sx4_vector;	  // pending interrupt bits, cleared when read
	uint32_t sx4_regs[64];	  // 0xc0000-0xc00ff as written
	uint8_t *prb_shadow;	  // the ports' window as the driver reads it
	device_t dev;
};

chip chips[CHIPS + 1] = {
    {CMD649, 0x06491095, 0x02, "KM CMD649 DISK", 2, 0, {}, {8, 4, 8, 4, 64, 0}},
    {SII3112, 0x31121095, 0x02, "KM SII3112 DISK", 2, 1 << 5, {}, {8, 4, 8, 4, 64, 0x1000}},
    {PDC20262, 0x4d38105a, 0x01, "KM PDC20262 DISK", 2, 0, {}, {8, 4, 8, 4, 64, 0}},
    {PDC20268, 0x4d68105a, 0x01, "KM PDC20268 DISK", 2, 0, {}, {8, 4, 8, 4, 64, 0}},
    {MV6041, 0x604111ab, 0x00, "KM MV6041 DISK", 4, 1 << 0, {}, {0x40000, 0, 0, 0, 0, 0}},
    {SII3132, 0x31321095, 0x01, "KM SII3132 DISK", 2, 1 << 0 | 1 << 2, {}, {0x1000, 0, 0x4000, 0, 0, 0}},
    {PDC20376, 0x3376105a, 0x01, "KM PDC20376 DISK", 3, 1 << 3 | 1 << 4, {}, {0, 0, 0, 0x1000, 0x1000, 0}},
    {PDC20621, 0x6621105a, 0x01, "KM PDC20621 DISK", 4, 1 << 3 | 1 << 4, {}, {0, 0, 0, 0x100000, 0x10000, 0}},
    {PCCARD, 0, 0, "KM PCCARD DISK", 1, 0, {}, {}},
};

struct mtx model_mtx;
vm_offset_t scratch;
struct callout irq_callout;
bool irq_pending;
int (*prev_read)(int, int, int, int, int, uint32_t *);
int (*prev_write)(int, int, int, int, uint32_t, int);
char disks_text[256];

// DMA through a page mapped at the bus address, piece by piece.
void dma(void *, uint32_t pa, uint8_t *buf, uint32_t len, bool to_host)
{
	while (len > 0) {
		uint32_t off = pa & PAGE_MASK;
		uint32_t n = PAGE_SIZE - off < len ? PAGE_SIZE - off : len;
		pmap_kenter(scratch, pa & ~(uint32_t)PAGE_MASK);
		pmap_invalidate_page(kernel_pmap, scratch);
		if (to_host)
			memcpy((void *)(scratch + off), buf, n);
		else
			memcpy(buf, (const void *)(scratch + off), n);
		pa += n;
		buf += n;
		len -= n;
	}
}

void fire(void *)
{
	mtx_lock(&model_mtx);
	irq_pending = false;
	mtx_unlock(&model_mtx);
	struct intsrc *isrc = intr_lookup_source(IRQ);
	if (isrc != nullptr && isrc->is_event != nullptr)
		intr_event_schedule_thread(isrc->is_event);
}

// The line comes up a tick later, as a drive answers after its command.
void on_irq(void *env, int c)
{
	auto *cp = (chip *)env;
	if (cp->k == CMD649)
		cp->cfg[0x71] |= c == 0 ? 0x04 : 0x08;
	if (cp->k == PDC20621)
		cp->sx4_vector |= 1u << (c + 1);   // the disk's own interrupt
	if (!irq_pending) {
		irq_pending = true;
		callout_reset(&irq_callout, 1, fire, nullptr);
	}
}

// ---- registers -------------------------------------------------------------

// The task file and control blocks of BARs 0-3 (I/O offsets 0x00-0x1f).
bool taskfile_io(chip *cp, uint32_t off, int width, uint32_t *v, bool write)
{
	if (off >= 0x20)
		return false;
	atadm::channel *c = &cp->ch[off >= 0x10];
	uint32_t o = off & 0xf;
	int reg;
	if (o < 8)
		reg = (int)o;
	else if (o == 0xa)
		reg = atadm::R_CTL;
	else
		return true;
	if (write)
		atadm::tf_write(c, reg, width, *v);
	else
		*v = atadm::tf_read(c, reg, width);
	return true;
}

uint32_t promise_read(chip *cp, uint32_t off)
{
	switch (off) {
	case 0x11: return cp->promise_11;
	case 0x1c: return (cp->ch[0].intrq ? 0x400u : 0) | (cp->ch[1].intrq ? 0x4000u : 0);
	case 0x20: return cp->promise_len[0];
	case 0x24: return cp->promise_len[1];
	default: return 0;
	}
}

void promise_write(chip *cp, uint32_t off, uint32_t v)
{
	if (off == 0x11)
		cp->promise_11 = (uint8_t)v;
	else if (off == 0x20 || off == 0x24)
		cp->promise_len[off == 0x24] = v;
}

// BAR 4 (I/O offsets 0x40-0x7f): the bus master of both channels, the
// TX2's index/data pair at 1 and 3 of each, the Promise registers above.
bool busmaster_io(chip *cp, uint32_t off, int width, uint32_t *v, bool write)
{
	if (off < 0x40 || off >= 0x80)
		return false;
	off -= 0x40;
	if (off >= 0x10) {
		if (cp->k != PDC20262 && cp->k != PDC20268)
			*v = write ? *v : 0;
		else if (write)
			promise_write(cp, off, *v);
		else
			*v = promise_read(cp, off);
		return true;
	}
	atadm::channel *c = &cp->ch[off >= 8];
	uint32_t o = off & 7;
	if (cp->k == PDC20268 && (o == 1 || o == 3)) {
		uint8_t &idx = cp->tx2_index[off >= 8];
		if (write && o == 1)
			idx = (uint8_t)*v;
		else if (!write)
			*v = o == 1 ? idx : (idx == 0x0b && c->intrq ? 0x20 : 0);
		return true;
	}
	if (write)
		atadm::bm_write(c, (int)o, width, *v);
	else
		*v = atadm::bm_read(c, (int)o, width);
	return true;
}

uint32_t io_read(void *arg, uint32_t off, int width)
{
	auto *cp = (chip *)arg;
	uint32_t v = 0xffffffffu >> (32 - 8 * width);
	mtx_lock(&model_mtx);
	if (!taskfile_io(cp, off, width, &v, false))
		busmaster_io(cp, off, width, &v, false);
	mtx_unlock(&model_mtx);
	return v;
}

void io_write(void *arg, uint32_t off, int width, uint32_t v)
{
	auto *cp = (chip *)arg;
	mtx_lock(&model_mtx);
	if (!taskfile_io(cp, off, width, &v, true))
		busmaster_io(cp, off, width, &v, true);
	mtx_unlock(&model_mtx);
}

const struct bus_sim_ops io_ops = {io_read, io_write};

// The card's window: the task file at 0-7, the alternate status and
// device control at 14 (or at 8, where an 8-port window's second range
// would go).
int card_reg(uint32_t off)
{
	if (off < 8)
		return (int)off;
	return off == 8 || off == 14 ? atadm::R_CTL : -1;
}

int card_kind = 1, card_ctl = -1;
device_t card_bridge;
cbbm::bridge *card_socket;

uint32_t card_read(void *, uint32_t off, int width)
{
	int reg = card_reg(off);
	mtx_lock(&model_mtx);
	uint32_t v = reg < 0 ? 0xffu : atadm::tf_read(&chips[CARD].ch[0], reg, width);
	mtx_unlock(&model_mtx);
	return v;
}

void card_write(void *, uint32_t off, int width, uint32_t v)
{
	int reg = card_reg(off);
	mtx_lock(&model_mtx);
	if (reg == atadm::R_CTL)
		card_ctl = (int)off;
	if (reg >= 0)
		atadm::tf_write(&chips[CARD].ch[0], reg, width, v);
	mtx_unlock(&model_mtx);
}

const struct bus_sim_ops card_ops = {card_read, card_write};

// The SiI 3112's BAR 5: per channel u, bus master at u * 8, task file at
// 0x80 + u * 0x40 (control at +0xa, interrupt status at +0x20), SATA
// control, status and error at 0x100 + u * 0x80.
uint32_t sii_access(chip *cp, uint32_t off, int width, uint32_t v, bool write)
{
	if (off < 0x10)
		return write ? (atadm::bm_write(&cp->ch[off >= 8], (int)(off & 7), width, v), 0)
			     : atadm::bm_read(&cp->ch[off >= 8], (int)(off & 7), width);
	if (off >= 0x80 && off < 0x100) {
		int u = (off - 0x80) >= 0x40;
		atadm::channel *c = &cp->ch[u];
		uint32_t o = (off - 0x80) & 0x3f;
		if (o < 8 || o == 0xa) {
			int reg = o < 8 ? (int)o : atadm::R_CTL;
			if (write)
				atadm::tf_write(c, reg, width, v);
			else
				return atadm::tf_read(c, reg, width);
		} else if (o == 0x20 && !write) {
			return c->intrq ? 0x800 : 0;
		}
		return 0;
	}
	if (off >= 0x100 && off < 0x200) {
		int u = (off - 0x100) >= 0x80;
		uint32_t o = (off - 0x100) & 0x7f;
		if (o == 0)
			return write ? (cp->sii_scontrol[u] = v, 0) : cp->sii_scontrol[u];
		if (o == 4)
			return write ? 0 : 0x113;   // device present, link at 1.5 Gb/s
		if (o == 8)
			return write ? (cp->sii_serror[u] &= ~v, 0) : cp->sii_serror[u];
	}
	return 0;
}

// ---- Marvell ------------------------------------------------------------------

constexpr uint32_t MV_MAIN_CAUSE = 0x1d60, MV_HC_CAUSE = 0x20014, MV_PORT0 = 0x22000;

// The response of one finished request entry at the ring's in-pointer:
// tag, flags, the device status in byte 3.
void mv_respond(chip *cp, int p, uint32_t tag)
{
	mv_port &m = cp->mv[p];
	uint8_t rsp[8] = {(uint8_t)tag, 0, 0, cp->ch[p].status, 0, 0, 0, 0};
	dma(nullptr, (m.rsp_out & ~0xffu) + (m.rsp_in & 0xf8), rsp, sizeof rsp, true);
	m.rsp_in = (m.rsp_in & ~0xf8u) | ((m.rsp_in + 8) & 0xf8);
	cp->mv_hc_cause |= 1u << p;
	on_irq(cp, p);
}

// One request entry: the scatter/gather table's address, the control word
// (bit 0: to the host), then (value, register) pairs ending with the
// command (register 7, bit 7 the last).
void mv_entry(chip *cp, int p, uint32_t at, uint32_t tag)
{
	atadm::channel *c = &cp->ch[p];
	uint8_t e[32];
	dma(nullptr, at, e, sizeof e, false);
	uint32_t sg;
	memcpy(&sg, e, 4);
	uint8_t cmd = 0;
	for (int i = 10; i + 1 < 32; i += 2) {
		int reg = e[i + 1] & 7;
		if (reg == 7) {
			cmd = e[i];
			break;
		}
		atadm::tf_write(c, reg, 1, e[i]);
	}
	atadm::command(c, cmd);
	c->intrq = false;	  // the ring answers, not the task file
	if (c->dma_pending) {
		bool ok = atadm::dma_transfer(c, [sg](int i, uint32_t *pa, uint32_t *len, bool *last) {
			uint32_t w[4];
			dma(nullptr, sg + 16 * (uint32_t)i, (uint8_t *)w, sizeof w, false);
			*pa = w[0];
			*len = (w[1] & 0xffff) == 0 ? 0x10000 : (w[1] & 0xffff);
			*last = (w[1] & 0x80000000u) != 0;
			return true;
		});
		c->status = (uint8_t)(atadm::ST_RDY | atadm::ST_DSC | (ok ? 0 : atadm::ST_ERR));
	}
	mv_respond(cp, p, tag);
}

// Takes the entries between the out- and in-pointers while the engine runs.
void mv_run(chip *cp, int p)
{
	mv_port &m = cp->mv[p];
	while (m.on && (m.req_out & 0x3e0) != (m.req_in & 0x3e0)) {
		uint32_t slot = (m.req_out & 0x3e0) >> 5;
		mv_entry(cp, p, (m.req_in & ~0x3ffu) + slot * 32, slot);
		cp->ch[p].st.engine++;
		if (slot == 31)
			cp->ch[p].st.wraps++;
		m.req_out = (m.req_out & ~0x3e0u) | (((slot + 1) % 32) << 5);
	}
}

uint32_t mv_main_cause(const chip *cp)
{
	uint32_t v = 0;
	for (int p = 0; p < cp->nch; p++)
		if ((cp->mv_hc_cause & (1u << p)) || cp->ch[p].intrq)
			v |= 2u << (2 * p);
	return v;
}

uint32_t *mv_reg(mv_port &m, uint32_t o)
{
	switch (o) {
	case 0x000: return &m.cfg;
	case 0x008: return &m.err_cause;
	case 0x00c: return &m.err_mask;
	case 0x010: return &m.req_hi;
	case 0x014: return &m.req_in;
	case 0x018: return &m.req_out;
	case 0x01c: return &m.rsp_hi;
	case 0x020: return &m.rsp_in;
	case 0x024: return &m.rsp_out;
	case 0x304: return &m.serror;
	case 0x308: return &m.scontrol;
	default: return nullptr;
	}
}

uint32_t mv_access(chip *cp, uint32_t off, int width, uint32_t v, bool write)
{
	if (off == MV_MAIN_CAUSE)
		return write ? 0 : mv_main_cause(cp);
	if (off == MV_HC_CAUSE) {
		if (write)
			cp->mv_hc_cause &= v;   // zeros clear
		return cp->mv_hc_cause;
	}
	if (off < MV_PORT0 || off >= MV_PORT0 + 0x2000u * (uint32_t)cp->nch)
		return 0;
	int p = (int)((off - MV_PORT0) / 0x2000);
	uint32_t o = (off - MV_PORT0) % 0x2000;
	mv_port &m = cp->mv[p];
	atadm::channel *c = &cp->ch[p];
	if (o >= 0x100 && o <= 0x120 && (o & 3) == 0) {
		int reg = o == 0x120 ? atadm::R_CTL : (int)((o - 0x100) / 4);
		if (!write)
			return atadm::tf_read(c, reg, width);
		atadm::tf_write(c, reg, width, v);
		return 0;
	}
	if (o == 0x028) {
		if (write && (v & 2))
			m.on = false;
		else if (write && (v & 1))
			m.on = true;
		if (write)
			mv_run(cp, p);
		return m.on ? 1 : 0;
	}
	if (o == 0x300)
		return write ? 0 : 0x113;
	uint32_t *r = mv_reg(m, o);
	if (r == nullptr)
		return 0;
	if (!write)
		return *r;
	if (o == 0x008 || o == 0x304)
		*r &= o == 0x008 ? v : ~v;  // the error cause: zeros clear; SError: ones
	else
		*r = v;
	if (o == 0x014)
		mv_run(cp, p);
	return 0;
}

// ---- SiI 3132 port request blocks --------------------------------------------

enum : uint32_t {
	P_CTRL_SET = 0x1000, P_CTRL_CLR = 0x1004, P_INT_STATUS = 0x1008, P_INT_ENABLE = 0x1010,
	P_CMD_ERROR = 0x1024, P_ACTIVATE = 0x1c00, P_SCONTROL = 0x1f00, P_SSTATUS = 0x1f04,
	P_SERROR = 0x1f08, P_SACTIVE = 0x1f0c, PORT_READY = 1u << 18,
};

// Copies len bytes at byte `skip` of the scatter/gather list at sg (16-byte
// entries: address, high word, count, flags with bit 31 on the last);
// the bytes moved.
uint32_t sg_copy(uint32_t sg, uint32_t skip, uint8_t *buf, uint32_t len, bool to_host)
{
	uint32_t moved = 0;
	for (int i = 0; moved < len && i < 256; i++) {
		uint32_t e[4];
		dma(nullptr, sg + 16 * (uint32_t)i, (uint8_t *)e, sizeof e, false);
		uint32_t n = e[2];
		if (skip >= n) {
			skip -= n;
		} else {
			uint32_t take = n - skip < len - moved ? n - skip : len - moved;
			dma(nullptr, e[0] + skip, buf + moved, take, to_host);
			moved += take;
			skip = 0;
		}
		if (e[3] & 0x80000000u)
			break;
	}
	return moved;
}

// The data of a PIO command block by block through the list.
uint32_t prb_pio(atadm::channel *c, uint32_t sg)
{
	uint32_t moved = 0;
	while (c->pio && (c->status & atadm::ST_DRQ) && c->len > 0) {
		uint32_t n = sg_copy(sg, moved, c->buf, c->len, !c->writing);
		if (n != c->len) {
			atadm::finish(c, true);
			break;
		}
		moved += n;
		c->pos = c->len;
		if (c->writing)
			atadm::write_block_done(c);
		else if (c->left == 0)	  // IDENTIFY: one block
			c->status = atadm::ST_RDY | atadm::ST_DSC;
		else
			atadm::read_block_done(c);
	}
	return moved;
}

// One request block: a soft reset (control bit 7) leaves the signature of
// an ATA disk in the port's slot 0; any other carries a host-to-device FIS
// at 8 and its list at 0x20, and gets the status and error back at 10 and
// 11 and the bytes moved at 4.
void prb_run(chip *cp, int p)
{
	prb_port &m = cp->prb[p];
	atadm::channel *c = &cp->ch[p];
	uint32_t pa = m.act_lo;
	uint8_t b[0x20];
	dma(nullptr, pa, b, sizeof b, false);
	c->st.engine++;
	if (b[0] & 0x80) {
		uint8_t *slot = cp->prb_shadow + 0x2000 * p;
		slot[0x0c] = 1;	  // sector 1, cylinder 0: a disk
		slot[0x0d] = 0;
		slot[0x0e] = 0;
		slot[0x14] = 1;
		atadm::soft_reset(c);
		m.int_status |= 1u << 16;
		return;
	}
	const uint8_t *fis = b + 8;
	atadm::tf_write(c, atadm::R_FEAT, 1, fis[3]);
	const int regs[4] = {atadm::R_COUNT, atadm::R_SECTOR, atadm::R_LSB, atadm::R_MSB};
	const uint8_t hi[4] = {fis[13], fis[8], fis[9], fis[10]}, lo[4] = {fis[12], fis[4], fis[5], fis[6]};
	for (int i = 0; i < 4; i++) {
		atadm::tf_write(c, regs[i], 1, hi[i]);
		atadm::tf_write(c, regs[i], 1, lo[i]);
	}
	atadm::tf_write(c, atadm::R_DRIVE, 1, fis[7] & ~0x10);
	atadm::command(c, fis[2]);
	uint32_t sg = pa + 0x20, moved = 0;
	if (c->dma_pending) {
		uint32_t bytes = c->left * 512;
		bool ok = atadm::dma_transfer(c, [sg](int i, uint32_t *a, uint32_t *len, bool *last) {
			uint32_t e[4];
			dma(nullptr, sg + 16 * (uint32_t)i, (uint8_t *)e, sizeof e, false);
			*a = e[0];
			*len = e[2];
			*last = (e[3] & 0x80000000u) != 0;
			return true;
		});
		moved = ok ? bytes : 0;
		c->status = (uint8_t)(atadm::ST_RDY | atadm::ST_DSC | (ok ? 0 : atadm::ST_ERR));
	} else {
		moved = prb_pio(c, sg);
	}
	c->intrq = false;
	uint8_t answer[2] = {c->status, c->error};
	dma(nullptr, pa + 4, (uint8_t *)&moved, 4, true);
	dma(nullptr, pa + 10, answer, 2, true);
	m.int_status |= 1;
	on_irq(cp, p);
}

uint32_t prb_port_access(chip *cp, uint32_t off, int width, uint32_t v, bool write)
{
	int p = (int)(off / 0x2000);
	if (p >= cp->nch)
		return 0;
	uint32_t o = off % 0x2000;
	prb_port &m = cp->prb[p];
	if (!write) {
		switch (o) {
		case P_CTRL_SET: return (m.ctrl & 1) ? m.ctrl : m.ctrl | PORT_READY;
		case P_INT_STATUS: return m.int_status;
		case P_INT_ENABLE: return m.int_enable;
		case P_SCONTROL: return m.scontrol;
		case P_SSTATUS: return 0x123;	// device present, link at 3 Gb/s
		case P_SERROR: return m.serror;
		default:
			if (o < 0x1000)   // the slots: as the driver reads them directly
				return cp->prb_shadow[off] | (width > 1 ? cp->prb_shadow[off + 1] << 8 : 0);
			return 0;
		}
	}
	switch (o) {
	case P_CTRL_SET: m.ctrl |= v; break;
	case P_CTRL_CLR: m.ctrl &= ~v; break;
	case P_INT_STATUS: m.int_status &= ~v; break;
	case P_INT_ENABLE: m.int_enable = v; break;
	case P_ACTIVATE: m.act_lo = v; break;
	case P_ACTIVATE + 4: prb_run(cp, p); break;
	case P_SCONTROL: m.scontrol = v; break;
	case P_SERROR: m.serror &= ~v; break;
	default: break;
	}
	return 0;
}

// BAR 0: the global control (bit 31 resets every port) and the status
// word with a bit per port whose interrupt status holds a completion.
uint32_t prb_global_access(chip *cp, uint32_t off, uint32_t v, bool write)
{
	if (off == 0x40 && write) {
		cp->prb_global = v;
		if (v & 0x80000000u)
			for (auto &m : cp->prb)
				m = prb_port{};
		return 0;
	}
	if (off == 0x44 && !write) {
		uint32_t s = 0;
		for (int p = 0; p < cp->nch; p++)
			if (cp->prb[p].int_status & 1)
				s |= 1u << p;
		return s;
	}
	return off == 0x40 ? cp->prb_global : 0;
}

uint32_t mio_access(chip *cp, uint32_t off, int width, uint32_t v, bool write);

// off: the BAR's number times BAR_STEP plus the offset in it.
uint32_t mem_access(chip *cp, uint32_t off, int width, uint32_t v, bool write)
{
	if (cp->k == PDC20376)
		return off >= 3 * BAR_STEP && off < 4 * BAR_STEP
			   ? mio_access(cp, off - 3 * BAR_STEP, width, v, write)
			   : 0;
	if (cp->k == SII3132)
		return off >= PRB_PORTS ? prb_port_access(cp, off - PRB_PORTS, width, v, write)
					: prb_global_access(cp, off, v, write);
	return cp->k == MV6041 ? mv_access(cp, off, width, v, write)
			       : sii_access(cp, off - 5 * BAR_STEP, width, v, write);
}

uint32_t mem_read(void *arg, uint32_t off, int width)
{
	mtx_lock(&model_mtx);
	uint32_t v = mem_access((chip *)arg, off, width, 0, false);
	mtx_unlock(&model_mtx);
	return v;
}

void mem_write(void *arg, uint32_t off, int width, uint32_t v)
{
	mtx_lock(&model_mtx);
	mem_access((chip *)arg, off, width, v, true);
	mtx_unlock(&model_mtx);
}


// ---- Promise MIO --------------------------------------------------------------

// A command packet: words 0-2 (channel and direction, the PRD table), then
// from byte 12 register writes: a code (bit 6: two values, high then low,
// else bit 5: one; low nibble 14: the device control, else bits 0-2 the
// task-file register; bit 3 the last, the command) and its values.
void mio_packet(chip *cp, int c, uint32_t pa)
{
	atadm::channel *ch = &cp->ch[c];
	uint8_t b[64];
	dma(nullptr, pa, b, sizeof b, false);
	uint32_t w[3];
	memcpy(w, b, sizeof w);
	ch->st.engine++;
	for (int i = 12; i + 1 < (int)sizeof b;) {
		uint8_t code = b[i++];
		int reg = (code & 0x0f) == 0x0e ? atadm::R_CTL : code & 7;
		if (code & 0x40) {
			atadm::tf_write(ch, reg, 1, b[i]);
			atadm::tf_write(ch, reg, 1, b[i + 1]);
			i += 2;
			continue;
		}
		uint8_t v = b[i++];
		if ((code & 0x0f) == (0x08 | 7)) {
			ch->bm_prd = w[1];
			ch->bm_cmd = atadm::BM_START | ((w[0] & 4) ? atadm::BM_READ : 0);
			atadm::command(ch, v);
			ch->bm_cmd = 0;
			return;
		}
		atadm::tf_write(ch, reg, 1, v);
	}
}

// Pending interrupts: bit c + 1 for channel c (the vector at 0x40 and the
// status at 0x60 alike; the driver's writes to them acknowledge nothing
// the disk still holds).
uint32_t mio_pending(const chip *cp)
{
	uint32_t v = 0;
	for (int c = 0; c < cp->nch; c++)
		if (cp->ch[c].intrq)
			v |= 1u << (c + 1);
	return v;
}

uint32_t mio_access(chip *cp, uint32_t off, int width, uint32_t v, bool write)
{
	if (off == 0x40 || off == 0x60)
		return write ? 0 : mio_pending(cp);
	if (off >= 0x200 && off < 0x200 + 0x80u * (uint32_t)cp->nch) {
		int c = (int)((off - 0x200) / 0x80);
		uint32_t o = (off - 0x200) % 0x80;
		atadm::channel *ch = &cp->ch[c];
		if (o < 0x20 && (o & 3) == 0) {
			if (!write)
				return atadm::tf_read(ch, (int)(o / 4), width);
			atadm::tf_write(ch, (int)(o / 4), width, v);
		} else if (o == 0x38) {
			if (!write)
				return atadm::tf_read(ch, atadm::R_CTL, width);
			atadm::tf_write(ch, atadm::R_CTL, width, v);
		} else if (o == 0x40 && write) {
			mio_packet(cp, c, v);
		} else if (o == 0x60) {
			if (!write)
				return cp->mio_reset[c];   // bit 24 clear: an 80-wire cable
			if (v & 0x800)
				ch->st.chip_resets++;
			cp->mio_reset[c] = v;
		}
		return 0;
	}
	if (off >= 0x400 && off < 0x600) {   // SATA ports 0 and 1
		int u = (int)((off - 0x400) / 0x100);
		uint32_t o = (off - 0x400) % 0x100;
		if (o == 0)
			return write ? 0 : 0x113;
		if (o == 4)
			return write ? (cp->mio_serror[u] &= ~v, 0) : cp->mio_serror[u];
		if (o == 8)
			return write ? (cp->mio_scontrol[u] = v, 0) : cp->mio_scontrol[u];
	}
	return 0;
}


// ---- Promise SX4 ----------------------------------------------------------------

constexpr uint32_t SX4 = 0xc0000, STAGE = 0x10000, DIMM_DATA = 0x400000;

uint32_t dimm_word(const chip *cp, uint32_t off)
{
	uint32_t v = 0;
	if (off + 4 <= cp->barsize[4])
		memcpy(&v, cp->dimm + off, 4);
	return v;
}

// A channel's DIMM data at a DIMM address, n bytes of it; null outside.
uint8_t *stage_at(chip *cp, uint32_t dimm, uint32_t n)
{
	if (dimm < DIMM_DATA)
		return nullptr;
	uint32_t c = (dimm - DIMM_DATA) / 0x100000, off = (dimm - DIMM_DATA) % 0x100000;
	if (c >= (uint32_t)cp->nch || off > STAGE || n > STAGE - off)
		return nullptr;
	return cp->stage[c] + off;
}

void sx4_raise(chip *cp, uint32_t vector)
{
	cp->sx4_vector |= 1u << (vector & 31);
	if (!irq_pending) {
		irq_pending = true;
		callout_reset(&irq_callout, 1, fire, nullptr);
	}
}

// An ATA packet at a DIMM offset: word 0 its end's vector (bits 16-23),
// word 1 the DIMM offset of the DIMM-side PRD ({DIMM address, count}),
// then the register writes as the MIO packets have them. Data commands
// move between the disk and the DIMM.
void sx4_apkt(chip *cp, int c, uint32_t at)
{
	atadm::channel *ch = &cp->ch[c];
	if (at + 64 > cp->barsize[4])
		return;
	const uint8_t *b = cp->dimm + at;
	uint32_t w0 = dimm_word(cp, at), prd = dimm_word(cp, at + 4);
	ch->st.engine++;
	for (int i = 12; i + 1 < 64;) {
		uint8_t code = b[i++];
		int reg = (code & 0x0f) == 0x0e ? atadm::R_CTL : code & 7;
		if (code & 0x40) {
			atadm::tf_write(ch, reg, 1, b[i]);
			atadm::tf_write(ch, reg, 1, b[i + 1]);
			i += 2;
			continue;
		}
		uint8_t v = b[i++];
		if ((code & 0x0f) != (0x08 | 7)) {
			atadm::tf_write(ch, reg, 1, v);
			continue;
		}
		atadm::command(ch, v);
		if (!ch->dma_pending)
			return;	  // a control command: the disk interrupts
		uint32_t dimm = dimm_word(cp, prd), n = dimm_word(cp, prd + 4) & 0xffffff;
		uint8_t *data = stage_at(cp, dimm, n);
		bool ok = data != nullptr && n == ch->left * 512;
		if (ok) {
			memcpy(ch->dma_write ? ch->disk + ch->lba * 512 : data,
			       ch->dma_write ? data : ch->disk + ch->lba * 512, n);
			if (ch->dma_write)
				ch->st.dma_writes++;
			else
				ch->st.dma_reads++;
		}
		ch->dma_pending = false;
		ch->status = (uint8_t)(atadm::ST_RDY | atadm::ST_DSC | (ok ? 0 : atadm::ST_ERR));
		ch->intrq = false;
		cp->sx4_vector &= ~(1u << (c + 1));
		sx4_raise(cp, (w0 >> 16) & 0xff);
		return;
	}
}

// A host packet at a DIMM offset: word 0 its end's vector (bits 16-23) and
// direction (bit 2: DIMM to host), word 1 the DIMM offset of the host's
// PRD table, word 2 that of the DIMM-side PRD.
void sx4_hpkt(chip *cp, uint32_t at)
{
	uint32_t w0 = dimm_word(cp, at), host = dimm_word(cp, at + 4), side = dimm_word(cp, at + 8);
	uint32_t dimm = dimm_word(cp, side), n = dimm_word(cp, side + 4) & 0xffffff;
	uint8_t *data = stage_at(cp, dimm, n);
	bool to_host = (w0 & 4) != 0;
	uint32_t done = 0;
	for (int i = 0; data != nullptr && done < n && i < 128; i++) {
		uint32_t pa = dimm_word(cp, host + 8 * (uint32_t)i);
		uint32_t e = dimm_word(cp, host + 8 * (uint32_t)i + 4);
		uint32_t len = (e & 0xffff) == 0 ? 0x10000 : (e & 0xffff);
		if (len > n - done)
			len = n - done;
		dma(nullptr, pa, data + done, len, to_host);
		done += len;
		if (e & 0x80000000u)
			break;
	}
	sx4_raise(cp, (w0 >> 16) & 0xff);
}

uint32_t sx4_access(chip *cp, uint32_t off, int width, uint32_t v, bool write)
{
	if (off < SX4)
		return 0;
	off -= SX4;
	if (off == 0x480 && !write) {	// the vector, cleared by the read
		uint32_t vec = cp->sx4_vector;
		cp->sx4_vector = 0;
		return vec;
	}
	if (off == 0x100 && write) {
		sx4_hpkt(cp, v);
		for (int c = 0; c < cp->nch; c++)
			if (v / 1024 == (uint32_t)c)
				cp->ch[c].st.engine++;
		return 0;
	}
	if (off >= 0x200 && off < 0x200 + 0x80u * (uint32_t)cp->nch) {
		int c = (int)((off - 0x200) / 0x80);
		uint32_t o = (off - 0x200) % 0x80;
		atadm::channel *ch = &cp->ch[c];
		if (o < 0x20 && (o & 3) == 0) {
			if (!write)
				return atadm::tf_read(ch, (int)(o / 4), width);
			atadm::tf_write(ch, (int)(o / 4), width, v);
		} else if (o == 0x38) {
			if (!write)
				return atadm::tf_read(ch, atadm::R_CTL, width);
			atadm::tf_write(ch, atadm::R_CTL, width, v);
		} else if (o == 0x40 && write) {
			sx4_apkt(cp, c, v);
		} else if (o == 0x60) {
			if (!write)
				return cp->mio_reset[c];
			if (v == (uint32_t)c + 1)
				ch->st.chip_resets++;   // the SX4's reset steps
			cp->mio_reset[c] = v;
		}
		return 0;
	}
	if (off == 0x80 && !write)
		return 0x00070000;   // 128 MB from 0
	if (off < 0x100 && (off & 3) == 0) {
		if (write)
			cp->sx4_regs[off / 4] = v;
		return cp->sx4_regs[off / 4];
	}
	return 0;
}

uint32_t sx4_read(void *arg, uint32_t off, int width)
{
	mtx_lock(&model_mtx);
	uint32_t v = sx4_access((chip *)arg, off, width, 0, false);
	mtx_unlock(&model_mtx);
	return v;
}

void sx4_write(void *arg, uint32_t off, int width, uint32_t v)
{
	mtx_lock(&model_mtx);
	sx4_access((chip *)arg, off, width, v, true);
	mtx_unlock(&model_mtx);
}

uint32_t dimm_read(void *arg, uint32_t off, int width)
{
	auto *cp = (chip *)arg;
	uint32_t v = 0;
	memcpy(&v, cp->dimm + off, (size_t)width);
	return v;
}

void dimm_write(void *arg, uint32_t off, int width, uint32_t v)
{
	memcpy(((chip *)arg)->dimm + off, &v, (size_t)width);
}

const struct bus_sim_ops sx4_ops = {sx4_read, sx4_write};
const struct bus_sim_ops dimm_ops = {dimm_read, dimm_write};

// Each memory BAR's own handlers: its offsets past BAR_STEP times its number.
template <int BAR> uint32_t bar_read(void *arg, uint32_t off, int width)
{
	return mem_read(arg, off + BAR * BAR_STEP, width);
}

template <int BAR> void bar_write(void *arg, uint32_t off, int width, uint32_t v)
{
	mem_write(arg, off + BAR * BAR_STEP, width, v);
}

const struct bus_sim_ops bar_ops[6] = {
    {bar_read<0>, bar_write<0>}, {bar_read<1>, bar_write<1>}, {bar_read<2>, bar_write<2>},
    {bar_read<3>, bar_write<3>}, {bar_read<4>, bar_write<4>}, {bar_read<5>, bar_write<5>},
};

// ---- configuration space ---------------------------------------------------

uint32_t bar_base(int f, int bar)
{
	static const uint32_t at[5] = {0x00, 0x08, 0x10, 0x18, 0x40};
	if (chips[f].k == PDC20621)   // a megabyte of registers: a place of its own
		return MEM_BASE + 0x1000000u + 0x100000u * (uint32_t)(bar - 3);
	return (chips[f].memmask & (1 << bar))
		   ? MEM_BASE + 0x100000u * (uint32_t)f + BAR_STEP * (uint32_t)bar
		   : IO_BASE + 0x100u * (uint32_t)f + at[bar];
}

bool io_bar(const chip &cp, int bar)
{
	return !(cp.memmask & (1 << bar));
}

void cfg_init(int f)
{
	chip &cp = chips[f];
	uint8_t *c = cp.cfg;
	memset(c, 0, sizeof cp.cfg);
	memcpy(c, &cp.devid, 4);
	c[PCIR_COMMAND] = PCIM_CMD_PORTEN | PCIM_CMD_MEMEN | PCIM_CMD_BUSMASTEREN;
	c[PCIR_REVID] = cp.rev;
	// The memory-mapped designs call themselves SCSI or RAID controllers.
	bool ide = cp.k <= PDC20268;
	c[PCIR_PROGIF] = ide ? 0x8f : 0;
	c[PCIR_SUBCLASS] = ide ? PCIS_STORAGE_IDE : cp.k == PDC20376 ? 0x04 : 0x00;
	c[PCIR_CLASS] = PCIC_STORAGE;
	c[PCIR_HDRTYPE] = f == 0 ? 0x80 : 0;
	for (int b = 0; b < 6; b++) {
		if (cp.barsize[b] == 0)
			continue;
		uint32_t v = bar_base(f, b) | (io_bar(cp, b) ? 1u : 0u);
		memcpy(&c[PCIR_BAR(b)], &v, 4);
	}
	c[PCIR_INTLINE] = IRQ;
	c[PCIR_INTPIN] = 1;
	if (cp.k == CMD649)
		c[0x51] = 0x08;	  // secondary channel enabled
}

void cfg_write(chip &cp, int reg, uint32_t data, int bytes)
{
	for (int i = 0; i < bytes; i++) {
		int r = reg + i;
		uint8_t b = (uint8_t)(data >> (8 * i));
		if (r >= PCIR_BAR(0) && r < PCIR_BAR(6)) {
			int bar = (r - PCIR_BAR(0)) / 4;
			uint32_t size = cp.barsize[bar];
			uint32_t mask = size == 0 ? 0 : ~(size - 1);
			uint32_t keep = size == 0 ? 0 : (io_bar(cp, bar) ? 1u : 0u);
			uint8_t m = (uint8_t)(mask >> (8 * (r & 3)));
			uint8_t k = (uint8_t)(keep >> (8 * (r & 3)));
			cp.cfg[r] = (uint8_t)((b & m) | k);
		} else if (r == 0x71 && cp.k == CMD649) {
			// latch bits 2-3 are cleared by writing ones
			cp.cfg[r] = (uint8_t)((cp.cfg[r] & 0x0c & ~b) | (b & ~0x0c));
		} else if (r >= 0x40 || r == PCIR_COMMAND || r == PCIR_CACHELNSZ ||
			   r == PCIR_LATTIMER || r == PCIR_INTLINE) {
			cp.cfg[r] = b;
		}
	}
}

chip *chip_at(int bus, int slot, int func)
{
	return bus == 0 && slot == SLOT && func < CHIPS ? &chips[func] : nullptr;
}

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	if (bus == 0 && slot == SLOT && func >= CHIPS) {
		*value = 0xffffffffu >> (32 - 8 * bytes);
		return 1;
	}
	chip *cp = chip_at(bus, slot, func);
	if (cp == nullptr)
		return prev_read != nullptr ? prev_read(bus, slot, func, reg, bytes, value) : 0;
	mtx_lock(&model_mtx);
	uint32_t v = 0;
	for (int i = 0; i < bytes; i++)
		v |= (uint32_t)cp->cfg[(reg + i) & 0xff] << (8 * i);
	mtx_unlock(&model_mtx);
	*value = v;
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
	if (bus == 0 && slot == SLOT && func >= CHIPS)
		return 1;
	chip *cp = chip_at(bus, slot, func);
	if (cp == nullptr)
		return prev_write != nullptr ? prev_write(bus, slot, func, reg, data, bytes) : 0;
	mtx_lock(&model_mtx);
	cfg_write(*cp, reg & 0xff, data, bytes);
	mtx_unlock(&model_mtx);
	return 1;
}

// ---- set-up and sysctls ------------------------------------------------------

void fill_disk(uint8_t *d, int f, int c)
{
	for (uint32_t s = 0; s < DISK_SECTORS; s++) {
		auto *w = (uint32_t *)(d + 512 * s);
		w[0] = 0xa7a00000u | (uint32_t)f << 12 | (uint32_t)c << 8;
		w[1] = s;
		for (int i = 2; i < 128; i++)
			w[i] = s * 2654435761u + (uint32_t)i;
	}
}

int ad_unit_of(device_t channel)
{
	device_t *kids;
	int n;
	int unit = -1;
	if (channel == nullptr || device_get_children(channel, &kids, &n) != 0)
		return -1;
	for (int i = 0; i < n; i++)
		if (device_is_attached(kids[i]) && strcmp(device_get_name(kids[i]), "ad") == 0)
			unit = device_get_unit(kids[i]);
	free(kids, M_TEMP);
	return unit;
}

// The ad disk on the card's channel (a child of the PC Card bus), or -1.
int card_ad_unit(void)
{
	devclass_t dc = devclass_find("ad");
	for (int u = 0; dc != nullptr && u <= devclass_get_maxunit(dc); u++) {
		device_t ad = devclass_get_device(dc, u);
		device_t ch = ad != nullptr ? device_get_parent(ad) : nullptr;
		device_t bus = ch != nullptr ? device_get_parent(ch) : nullptr;
		if (bus != nullptr && device_is_attached(ad) &&
		    strcmp(device_get_name(bus), "pccard") == 0)
			return u;
	}
	return -1;
}

void describe_disks(void)
{
	size_t at = 0;
	disks_text[0] = '\0';
	for (int f = 0; f < CHIPS; f++) {
		device_t *kids;
		int n;
		int units[CHANNELS] = {-1, -1, -1, -1};
		if (chips[f].dev != nullptr && device_get_children(chips[f].dev, &kids, &n) == 0) {
			for (int i = 0; i < n && i < CHANNELS; i++)
				units[i] = ad_unit_of(kids[i]);
			free(kids, M_TEMP);
		}
		at += (size_t)snprintf(disks_text + at, sizeof disks_text - at, "%d %d %d %d %d\n",
				       f, units[0], units[1], units[2], units[3]);
	}
	snprintf(disks_text + at, sizeof disks_text - at, "%d %d -1 -1 -1\n", CARD,
		 card_ad_unit());
}

int sysctl_disks(SYSCTL_HANDLER_ARGS)
{
	mtx_lock(&Giant);
	describe_disks();
	mtx_unlock(&Giant);
	return sysctl_handle_string(oidp, disks_text, sizeof disks_text, req);
}

int sysctl_stats(SYSCTL_HANDLER_ARGS)
{
	atadm::stats st[(CHIPS + 1) * CHANNELS] = {};
	mtx_lock(&model_mtx);
	for (int f = 0; f <= CHIPS; f++)
		for (int c = 0; c < CHANNELS; c++)
			st[CHANNELS * f + c] = chips[f].ch[c].st;
	mtx_unlock(&model_mtx);
	return SYSCTL_OUT(req, st, sizeof st);
}

SYSCTL_NODE(_debug, OID_AUTO, atamodel, CTLFLAG_RD, nullptr, "ATA chip models");
SYSCTL_PROC(_debug_atamodel, OID_AUTO, disks, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_disks, "A", "Chip index and the ad unit of each channel");
SYSCTL_PROC(_debug_atamodel, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_stats, "S", "Commands each channel's disk saw");

void init_channels(int f)
{
	chip &cp = chips[f];
	for (int c = 0; c < cp.nch; c++) {
		atadm::channel &ch = cp.ch[c];
		ch = atadm::channel{};
		ch.index = c;
		ch.env = &cp;
		ch.dma = dma;
		ch.irq = on_irq;
		ch.model = cp.model;
		ch.sectors = DISK_SECTORS;
		ch.disk = (uint8_t *)malloc(DISK_SECTORS * 512, M_DEVBUF, M_WAITOK);
		fill_disk(ch.disk, f, c);
		atadm::soft_reset(&ch);
		ch.st.resets = 0;
	}
}

// The bridge with the disk card; its event thread inserts the card and the
// PC Card bus attaches "ata" on it. Waits (up to 20 s) for its disk.
int add_card(device_t pci0)
{
	init_channels(CARD);
	if (bus_sim_register(SYS_RES_IOPORT, CARD_IO, 0x80, &card_ops, &chips[CARD], nullptr) != 0)
		return EEXIST;
	const struct pccis_image *img = pcm::find("ata_disk");
	if (img == nullptr)
		return ENOENT;
	cbb_start_16_io = CARD_IO;
	mtx_lock(&Giant);
	cbbm::install();
	cbbm::bridge *b = cbbm::add_bridge(BRIDGE_SLOT, 0xac1c104c);
	if (b == nullptr) {
		mtx_unlock(&Giant);
		return ENOSPC;
	}
	b->card = cbbm::PCCARD16;
	b->volts |= CBB_STATE_5VCARD;
	pcm::install(b, img);
	card_socket = b;
	struct pci_devinfo *dinfo = pci_read_device(device_get_parent(pci0), 0, BRIDGE_SLOT, 0,
						    sizeof(struct pci_devinfo));
	if (dinfo != nullptr) {
		pci_add_child(pci0, dinfo);
		card_bridge = dinfo->cfg.child;
		device_probe_and_attach(card_bridge);
	}
	mtx_unlock(&Giant);
	if (dinfo == nullptr)
		return ENXIO;
	for (int i = 0; i < 200; i++) {
		mtx_lock(&Giant);
		int u = card_ad_unit();
		mtx_unlock(&Giant);
		if (u >= 0)
			return 0;
		tsleep(&chips[CARD], 0, "atacard", hz / 10);
	}
	return ETIMEDOUT;
}

// Takes the card out (its functions detach), then puts the chosen one in.
int swap_card(int kind)
{
	const struct pccis_image *img = pcm::find(kind == 2 ? "ata_disk8" : "ata_disk");
	if (img == nullptr || card_bridge == nullptr || !device_is_attached(card_bridge))
		return ENXIO;
	auto *sc = (struct cbb_softc *)device_get_softc(card_bridge);
	mtx_lock(&Giant);
	card_socket->card = cbbm::NONE;
	card_socket->event |= CBB_SOCKET_EVENT_CD;
	cbb_intr(sc);
	mtx_unlock(&Giant);
	for (int i = 0; i < 100 && card_ad_unit() >= 0; i++)
		tsleep(&card_kind, 0, "atacrd", hz / 10);
	mtx_lock(&Giant);
	pcm::load(img);
	card_socket->card = cbbm::PCCARD16;
	card_socket->event |= CBB_SOCKET_EVENT_CD;
	cbb_intr(sc);
	mtx_unlock(&Giant);
	for (int i = 0; i < 200; i++) {
		mtx_lock(&Giant);
		int u = card_ad_unit();
		mtx_unlock(&Giant);
		if (u >= 0) {
			card_kind = kind;
			return 0;
		}
		tsleep(&card_kind, 0, "atacrd", hz / 10);
	}
	return ETIMEDOUT;
}

int sysctl_card(SYSCTL_HANDLER_ARGS)
{
	int v = card_kind;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v != 1 && v != 2)
		return EINVAL;
	return swap_card(v);
}

SYSCTL_PROC(_debug_atamodel, OID_AUTO, card, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_card,
	    "I", "The card in the socket (1 disk card, 2 FREECOM card)");
SYSCTL_INT(_debug_atamodel, OID_AUTO, card_ctl, CTLFLAG_RD, &card_ctl, 0,
	   "Window offset of the card's last control write");

int add_chip(device_t pci0, int f)
{
	chip &cp = chips[f];
	init_channels(f);
	if (cp.k <= PDC20268 &&
	    bus_sim_register(SYS_RES_IOPORT, IO_BASE + 0x100u * (uint32_t)f, 0x100, &io_ops, &cp, nullptr) != 0)
		return EEXIST;
	// The PRB ports' window as the driver reads it directly.
	if (cp.k == SII3132)
		cp.prb_shadow = (uint8_t *)malloc(cp.barsize[2], M_DEVBUF, M_WAITOK | M_ZERO);
	if (cp.k == PDC20621) {
		cp.dimm = (uint8_t *)malloc(cp.barsize[4], M_DEVBUF, M_WAITOK | M_ZERO);
		for (int c = 0; c < cp.nch; c++)
			cp.stage[c] = (uint8_t *)malloc(STAGE, M_DEVBUF, M_WAITOK | M_ZERO);
		if (bus_sim_register(SYS_RES_MEMORY, bar_base(f, 3), cp.barsize[3], &sx4_ops, &cp,
				     nullptr) != 0 ||
		    bus_sim_register(SYS_RES_MEMORY, bar_base(f, 4), cp.barsize[4], &dimm_ops, &cp,
				     cp.dimm) != 0)
			return EEXIST;
	}
	for (int b = 0; b < 6 && cp.k != PDC20621; b++)
		if ((cp.memmask & (1 << b)) &&
		    bus_sim_register(SYS_RES_MEMORY, bar_base(f, b), cp.barsize[b], &bar_ops[b], &cp,
				     cp.k == SII3132 && b == 2 ? cp.prb_shadow : nullptr) != 0)
			return EEXIST;
	struct pci_devinfo *dinfo =
	    pci_read_device(device_get_parent(pci0), 0, SLOT, f, sizeof(struct pci_devinfo));
	if (dinfo == nullptr)
		return ENXIO;
	pci_add_child(pci0, dinfo);
	cp.dev = dinfo->cfg.child;
	if (cp.dev != nullptr)
		device_probe_and_attach(cp.dev);
	return 0;
}

int attach(void)
{
	devclass_t dc = devclass_find("pci");
	device_t pci0 = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (pci0 == nullptr)
		return ENXIO;
	mtx_init(&model_mtx, "atamodel", nullptr, MTX_DEF);
	callout_init(&irq_callout, CALLOUT_MPSAFE);
	scratch = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
	if (scratch == 0)
		return ENOMEM;
	for (int f = 0; f < CHIPS; f++)
		cfg_init(f);
	prev_read = pci_cfgreg_sim_read;
	prev_write = pci_cfgreg_sim_write;
	pci_cfgreg_sim_write = sim_write;
	pci_cfgreg_sim_read = sim_read;
	// The card first: its disk takes the PC Card unit ad3 before the
	// chips' disks are numbered.
	int error = add_card(pci0);
	if (error != 0)
		printf("atamodel: no PC Card disk (%d)\n", error);
	mtx_lock(&Giant);
	error = 0;
	for (int f = 0; f < CHIPS && error == 0; f++)
		error = add_chip(pci0, f);
	mtx_unlock(&Giant);
	return error;
}

int atamodel_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		return attach();
	case MOD_UNLOAD:
		return EBUSY; // the functions stay attached
	default:
		return 0;
	}
}

moduledata_t atamodel_mod = {"atamodel", atamodel_event, nullptr};

} // namespace

DECLARE_MODULE(atamodel, atamodel_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(atamodel, 1);
