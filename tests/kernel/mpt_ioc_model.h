#pragma once
// A register-level Fusion-MPT IOC behind bus space's model hook, for the
// kernel tests and the system tests' model module: the doorbell handshake
// (IOC Facts, Port Facts of a SAS port with an initiator, IOC Init), the
// request and reply queues through host memory (frames read and written
// at their bus addresses), configuration pages the user installs, RAID
// actions recorded and answered, and SCSI I/O: pass-through requests to
// member disks answer INQUIRY (a direct-access disk "LSI RAID member")
// and every other command without data; the port's own bus has no device.
// Installed pages: a RAID-1 volume (VolumeID 0) of disks 0 and 1 (ids 2
// and 3) and a hot spare, disk 2 (id 4) of pool 0, on a controller of up
// to two volumes and six hidden disks.

#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_raid.h"
#include "i386/include/bus_sim.h"
#include "i386/include/pmap.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

namespace mptm {

constexpr int MAX_PAGES = 8;
constexpr int MAX_SEEN = 64;

struct page {
	int key; // type << 8 | number | address << 16
	uint8_t data[128];
	int len;
};

struct model {
	// The doorbell handshake: words in, the reply's 16-bit halves out.
	uint32_t state;
	uint32_t intr;
	int hs_expect, hs_n;
	uint32_t hs_in[32];
	uint16_t hs_out[64];
	int hs_out_n, hs_pos;
	bool hs_active;
	page pages[MAX_PAGES];
	uint32_t replies[64];
	int rhead, rtail;
	uint32_t frames[32];
	int fhead, ftail;
	// RAID actions and SCSI requests seen.
	struct {
		uint8_t action, vol;
		uint32_t data;
	} actions[MAX_SEEN];
	int nactions;
	struct {
		uint8_t function, target, cdb0;
	} scsi[MAX_SEEN];
	int nscsi;
	// Called after each reply is queued (an interrupt), or none.
	void (*on_reply)(void);
	vm_offset_t scratch;
};

inline model m;

// Starts afresh (keeping the scratch page and the reply hook).
inline void reset()
{
	vm_offset_t scratch = m.scratch;
	void (*hook)(void) = m.on_reply;
	memset(&m, 0, sizeof(m));
	m.scratch = scratch;
	m.on_reply = hook;
	m.state = MPT_DB_STATE_READY;
	if (m.scratch == 0)
		m.scratch = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
}

// Host memory at a bus address, a page at a time.
inline void dma(uint32_t pa, uint8_t *buf, uint32_t len, bool to_host)
{
	while (len > 0) {
		uint32_t off = pa & PAGE_MASK;
		uint32_t n = PAGE_SIZE - off < len ? PAGE_SIZE - off : len;
		pmap_kenter(m.scratch, pa & ~(uint32_t)PAGE_MASK);
		pmap_invalidate_page(kernel_pmap, m.scratch);
		if (to_host)
			memcpy((void *)(m.scratch + off), buf, n);
		else
			memcpy(buf, (const void *)(m.scratch + off), n);
		pa += n;
		buf += n;
		len -= n;
	}
}

inline page *find_page(int key)
{
	for (auto &p : m.pages)
		if (p.len != 0 && p.key == key)
			return &p;
	return nullptr;
}

inline void put_page(int key, const uint8_t *data, int len)
{
	page *p = find_page(key);
	for (int i = 0; p == nullptr && i < MAX_PAGES; i++)
		if (m.pages[i].len == 0)
			p = &m.pages[i];
	if (p == nullptr)
		return;
	p->key = key;
	memset(p->data, 0, sizeof(p->data));
	memcpy(p->data, data, (size_t)len);
	p->len = len;
}

inline void push_reply(uint32_t desc)
{
	m.replies[m.rtail++ % 64] = desc;
	if (m.on_reply != nullptr)
		m.on_reply();
}

// An address reply of len bytes in the next free frame.
inline void address_reply(const uint8_t *frame, int len)
{
	if (m.fhead == m.ftail)
		return;
	uint32_t pa = m.frames[m.fhead++ % 32];
	uint8_t f[MPT_REPLY_SIZE] = {};
	memcpy(f, frame, (size_t)len);
	dma(pa, f, sizeof(f), true);
	push_reply(0x80000000u | (pa >> 1));
}

inline void config_request(const uint8_t *f, uint32_t ctx)
{
	int key = (f[0x17] & 0x0F) << 8 | f[0x16] | (int)(mpt_rd4(f, 0x18) << 16);
	uint8_t r[0x18] = {};
	r[2] = 6;
	r[3] = MPI_FUNCTION_CONFIG;
	mpt_wr4(r, 8, ctx);
	page *p = find_page(key);
	if (p == nullptr) {
		mpt_wr2(r, 14, MPI_IOCSTATUS_CONFIG_INVALID_PAGE);
	} else {
		memcpy(r + 0x14, p->data, 4);
		if (f[0] == 1) {
			uint32_t len = mpt_rd4(f, 0x1C) & 0xFFFFFF;
			dma(mpt_rd4(f, 0x20), p->data, len < (uint32_t)p->len ? len : (uint32_t)p->len,
			    true);
		}
	}
	address_reply(r, sizeof(r));
}

inline void raid_action(const uint8_t *f, uint32_t ctx)
{
	if (m.nactions < MAX_SEEN)
		m.actions[m.nactions++] = {f[0], f[4], mpt_rd4(f, 16)};
	uint8_t r[40] = {};
	r[0] = f[0];
	r[2] = 10;
	r[3] = MPI_FUNCTION_RAID_ACTION;
	mpt_wr4(r, 8, ctx);
	address_reply(r, sizeof(r));
}

inline void scsi_request(const uint8_t *f, uint32_t ctx)
{
	if (m.nscsi < MAX_SEEN)
		m.scsi[m.nscsi++] = {f[3], f[0], f[24]};
	if (f[3] == MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH) {
		if (f[24] == 0x12 && !(f[25] & 1)) {
			static uint8_t inq[36] = {0x00, 0, 5, 2, 31, 0, 0, 0x02, 'L', 'S', 'I', ' ',
						  ' ', ' ', ' ', ' ', 'R', 'A', 'I', 'D', ' ', 'm',
						  'e', 'm', 'b', 'e', 'r', ' ', ' ', ' ', ' ', ' ',
						  '1', '.', '0', ' '};
			uint32_t len = mpt_rd4(f, 48) & 0xFFFFFF;
			dma(mpt_rd4(f, 52), inq, len < sizeof(inq) ? len : sizeof(inq), true);
		}
		push_reply(ctx);
		return;
	}
	uint8_t r[0x1C] = {};
	r[0] = f[0];
	r[2] = 7;
	r[3] = f[3];
	mpt_wr4(r, 8, ctx);
	mpt_wr2(r, 14, 0x0043); // no device
	address_reply(r, sizeof(r));
}

inline void handshake_done()
{
	uint8_t fn = (uint8_t)(m.hs_in[0] >> 24);
	uint8_t r[80] = {};
	int len = 24;
	switch (fn) {
	case MPI_FUNCTION_IOC_FACTS:
		len = 80;
		mpt_wr2(r, 0, 0x0105);
		r[0x14] = 128;
		r[0x16] = 13;
		mpt_wr2(r, 0x1A, 32);
		mpt_wr2(r, 0x24, 64);
		r[0x26] = 1;
		break;
	case MPI_FUNCTION_PORT_FACTS:
		len = 40;
		r[0x15] = MPI_PORTTYPE_SAS;
		mpt_wr2(r, 0x16, 16);
		mpt_wr2(r, 0x18, 7);
		mpt_wr2(r, 0x1A, MPI_PORTFACTS_PROTOCOL_INITIATOR);
		break;
	case MPI_FUNCTION_IOC_INIT:
		len = 20;
		m.state = MPT_DB_STATE_RUNNING;
		break;
	default:
		break;
	}
	r[2] = (uint8_t)(len / 4);
	r[3] = fn;
	mpt_wr4(r, 8, m.hs_n >= 3 ? m.hs_in[2] : 0);
	for (int i = 0; i < len / 2; i++)
		m.hs_out[i] = (uint16_t)(r[2 * i] | r[2 * i + 1] << 8);
	m.hs_out_n = len / 2;
	m.hs_pos = 0;
	m.hs_active = true;
	m.intr |= MPT_INTR_DB_READY;
}

inline void doorbell_write(uint32_t v)
{
	if (m.hs_expect > 0) {
		if (m.hs_n < 32)
			m.hs_in[m.hs_n++] = v;
		if (--m.hs_expect == 0)
			handshake_done();
	} else if (v >> 24 == MPI_FUNCTION_HANDSHAKE) {
		m.hs_expect = (int)((v >> 16) & 0xff);
		m.hs_n = 0;
		m.intr |= MPT_INTR_DB_READY;
	} else if (v >> 24 == MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET) {
		m.rhead = m.rtail = m.fhead = m.ftail = 0;
		m.hs_active = false;
		m.state = MPT_DB_STATE_READY;
	}
}

inline void intr_write()
{
	m.intr &= ~MPT_INTR_DB_READY;
	if (!m.hs_active)
		return;
	if (++m.hs_pos <= m.hs_out_n)
		m.intr |= MPT_INTR_DB_READY;
	else
		m.hs_active = false;
}

inline void request(uint32_t pa)
{
	uint8_t f[64];
	dma(pa, f, sizeof(f), false);
	uint32_t ctx = mpt_rd4(f, 8);
	switch (f[3]) {
	case MPI_FUNCTION_CONFIG:
		config_request(f, ctx);
		break;
	case MPI_FUNCTION_RAID_ACTION:
		raid_action(f, ctx);
		break;
	case MPI_FUNCTION_PORT_ENABLE:
		push_reply(ctx);
		break;
	case MPI_FUNCTION_SCSI_IO_REQUEST:
	case MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH:
		scsi_request(f, ctx);
		break;
	default:
		break;
	}
}

inline uint32_t reg_read(void *, uint32_t off, int)
{
	switch (off) {
	case MPT_OFFSET_DOORBELL:
		return m.state | (m.hs_active && m.hs_pos < m.hs_out_n ? m.hs_out[m.hs_pos] : 0);
	case MPT_OFFSET_INTR_STATUS:
		return m.intr | (m.rhead != m.rtail ? MPT_INTR_REPLY_MASK : 0);
	case MPT_OFFSET_REPLY_Q:
		return m.rhead == m.rtail ? MPT_REPLY_EMPTY : m.replies[m.rhead++ % 64];
	default:
		return 0;
	}
}

inline void reg_write(void *, uint32_t off, int, uint32_t v)
{
	switch (off) {
	case MPT_OFFSET_REPLY_Q:
		m.frames[m.ftail++ % 32] = v;
		break;
	case MPT_OFFSET_DOORBELL:
		doorbell_write(v);
		break;
	case MPT_OFFSET_INTR_STATUS:
		intr_write();
		break;
	case MPT_OFFSET_REQUEST_Q:
		request(v);
		break;
	default:
		break;
	}
}

inline const struct bus_sim_ops ops = {reg_read, reg_write};

// The RAID-1 set of the header; state: the volume's state (0 optimal,
// 1 degraded).
inline void install_pages(uint8_t state)
{
	uint8_t p2[28] = {0, 7, 2, 1};
	mpt_wr4(p2, 4, 0x7);
	p2[8] = 1;
	p2[9] = 2;
	p2[10] = 3;
	p2[11] = 6;
	put_page(1 << 8 | 2, p2, sizeof(p2));
	uint8_t p3[32] = {0, 8, 3, 1, 3};
	const uint8_t ids[] = {2, 3, 4};
	for (int i = 0; i < 3; i++) {
		p3[8 + 4 * i] = ids[i];
		p3[11 + 4 * i] = (uint8_t)i;
	}
	put_page(1 << 8 | 3, p3, sizeof(p3));
	uint8_t v[48] = {0, 12, 0, 8};
	v[7] = 2;
	v[8] = 0x01;
	v[9] = state;
	mpt_wr2(v, 12, 0x0001);
	v[0x24] = 2;
	v[0x2A] = 1;
	v[0x2B] = 0;
	v[0x2E] = 2;
	v[0x2F] = 1;
	put_page(8 << 8, v, sizeof(v));
	for (int i = 0; i < 3; i++) {
		uint8_t d[120] = {0, 30, 0, 0x0A};
		d[4] = ids[i];
		d[7] = (uint8_t)i;
		d[10] = i == 2 ? 0x01 : 0;
		put_page(0x0A << 8 | i << 16, d, sizeof(d));
	}
}

// Pass-through requests seen for a disk id.
inline int passthrough_to(uint8_t target)
{
	int n = 0;
	for (int i = 0; i < m.nscsi; i++)
		n += m.scsi[i].function == MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH &&
		     m.scsi[i].target == target;
	return n;
}

} // namespace mptm
