// A register-level BCM5615 model: the CMIC window, an S-channel that
// answers register, memory, address-table and debug-mode opcodes from a
// store keyed by chip address, MIIM to 26 PHYs with MII registers,
// autonegotiation and link, link-scan and interrupt bits, clear-on-read
// counters and DMA status bits. Header only and free of any library, so the
// host tests and the kernel test module run the same chip. The includer
// provides uint8_t/uint16_t/uint32_t.
#pragma once

namespace eswm {

constexpr int NPHY = 26;
constexpr int STORE_N = 4096;
constexpr int ARL_N = 64;
constexpr int ENTRY_WORDS = 21;

struct phy {
	uint16_t r[32];
	bool link;
	uint16_t partner;     // register 5 once autonegotiation completed
	uint16_t partner_gb;  // register 10
};

struct ent {
	uint32_t addr;
	uint32_t used;
	uint32_t w[ENTRY_WORDS];
};

struct chip {
	uint32_t cmic[0x1000 / 4];
	uint32_t ctrl;        // SCHAN_CTRL control and status bits
	uint32_t irq_stat;
	uint32_t dma_busy;    // DMA_STAT bits that never clear
	ent store[STORE_N];
	uint32_t arl[ARL_N][3];
	int narl;
	phy phys[NPHY];
	bool debug_mode;
	// Faults the tests inject.
	int schan_silent;     // the next N operations never finish
	uint32_t wrong_op;    // the next reply carries this opcode (0: none)
	uint32_t fault_addr;  // both faults hit only operations on this chip
			      // address (0: any)
	int miim_silent;      // the next N MIIM cycles never finish
	bool scan_stuck;      // the link scan never reports idle
	bool lookup_zero;     // a lookup miss answers zeros, not the reserved entry
	// What the tests read back.
	uint32_t ops[32];     // S-channel operations by opcode
	uint32_t schan_resets;
	uint32_t miim_cycles;
	uint32_t last_hdr;    // header of the last request
	uint32_t last_words;  // words of the last request the driver wrote
	uint32_t msg_written; // highest message word written since the last start
	uint32_t ctrl_reads;  // SCHAN_CTRL reads
	uint32_t writes;      // window writes
	uint8_t ctrl_log[256]; // SCHAN_CTRL commands in order (the first 256)
	uint32_t nctrl;
	uint8_t ctrl_last[16]; // and the last 16, command n at [n % 16]
	// Window writes in order (offset, value), the first 512; a test's delay
	// hook may note its waits here as offset WIN_DELAY.
	static constexpr uint32_t WIN_DELAY = 0xfff;
	uint32_t win_log[512][2];
	uint32_t nwin;
	void note(uint32_t off, uint32_t v)
	{
		if (nwin < 512) {
			win_log[nwin][0] = off;
			win_log[nwin][1] = v;
		}
		nwin++;
	}
	uint32_t miim_log[64][2]; // MIIM writes (PHY << 8 | register, value), the first 64
	uint32_t nmiim;
	// Filter-processor tables (0x7000000 + b << 20, b the block 0-4): writes,
	// and those made while block b was filtering (bit 3 of 0x80000 + b <<
	// 20), which the driver must never do.
	uint32_t fp_writes;
	uint32_t fp_live_writes;

	static void zero(void *p, unsigned long n)
	{
		auto *b = static_cast<volatile uint8_t *>(p);
		for (unsigned long i = 0; i < n; i++)
			b[i] = 0;
	}

	void phy_reset(int n)
	{
		phy &p = phys[n];
		bool link = p.link;
		zero(&p, sizeof(p));
		bool ge = n >= 24;
		p.r[0] = 0x1000;
		p.r[1] = (uint16_t)(0x7809 | (ge ? 0x100 : 0));
		p.r[2] = ge ? 0x0020 : 0x0040;
		p.r[3] = ge ? 0x6051 : 0x61e4;
		p.r[4] = 0x01e1;
		p.r[9] = ge ? 0x0300 : 0;
		p.r[15] = ge ? 0x3000 : 0;
		p.link = link;
		p.partner = 0x05e1;
		p.partner_gb = ge ? 0x0c00 : 0;
	}

	void reset()
	{
		zero(this, sizeof(*this));
		for (int n = 0; n < NPHY; n++) {
			phys[n].link = true;
			phy_reset(n);
		}
	}

	// Counters: the MAC counter registers of every port read clear.
	static bool is_counter(uint32_t a)
	{
		uint32_t rest = a & 0xfffff, low = rest & 0xff;
		return (a >> 20) < 5 && rest < 0x8000 && (rest & 0xf00) == 0 && low >= 0x20 &&
		       low <= 0x5b;
	}

	ent *find(uint32_t addr, bool make)
	{
		uint32_t h = (addr * 2654435761u) % STORE_N;
		for (int i = 0; i < STORE_N; i++) {
			ent &e = store[(h + (uint32_t)i) % STORE_N];
			if (e.used && e.addr == addr)
				return &e;
			if (!e.used) {
				if (!make)
					return nullptr;
				e.used = 1;
				e.addr = addr;
				return &e;
			}
		}
		return nullptr;
	}

	uint32_t reg(uint32_t addr)
	{
		ent *e = find(addr, false);
		return e != nullptr ? e->w[0] : 0;
	}

	void set_reg(uint32_t addr, uint32_t v)
	{
		ent *e = find(addr, true);
		if (e != nullptr)
			e->w[0] = v;
	}

	void count(uint32_t addr, uint32_t v) { set_reg(addr, reg(addr) + v); }

	uint32_t chip_read_reg(uint32_t addr)
	{
		uint32_t v = reg(addr);
		if (is_counter(addr) && v != 0)
			set_reg(addr, 0);
		return v;
	}

	void fp_note(uint32_t a)
	{
		uint32_t b = a >> 20 & 0xf;
		if (a >> 24 != 7 || b >= 5)
			return;
		fp_writes++;
		if (reg(0x80000 + (b << 20)) & 0x8)
			fp_live_writes++;
	}

	int arl_find(const uint32_t *k)
	{
		for (int i = 0; i < narl; i++)
			if (arl[i][0] == k[0] && (arl[i][1] & 0xffff) == (k[1] & 0xffff) &&
			    ((arl[i][1] ^ k[1]) & 0x0fff0000) == 0)
				return i;
		return -1;
	}

	int arl_find_mac(const uint32_t *k)
	{
		for (int i = 0; i < narl; i++)
			if (arl[i][0] == k[0] && (arl[i][1] & 0xffff) == (k[1] & 0xffff))
				return i;
		return -1;
	}

	void arl_insert(const uint32_t *w)
	{
		int i = arl_find(w);
		if (i < 0 && narl < ARL_N)
			i = narl++;
		if (i >= 0)
			for (int k = 0; k < 3; k++)
				arl[i][k] = w[k];
	}

	void arl_delete(const uint32_t *w)
	{
		int i = arl_find(w);
		if (i < 0)
			return;
		for (int k = i; k + 1 < narl; k++)
			for (int j = 0; j < 3; j++)
				arl[k][j] = arl[k + 1][j];
		narl--;
	}

	uint32_t *msg() { return &cmic[0x800 / 4]; }

	static uint32_t hdr(uint32_t op, uint32_t h) { return (h & 0x03ffffff) | op << 26; }

	void schan_run()
	{
		uint32_t *m = msg();
		uint32_t h = m[0], op = h >> 26;
		last_hdr = h;
		last_words = msg_written;
		msg_written = 0;
		if (op < 32)
			ops[op]++;
		bool hit = fault_addr == 0 || (op != 22 && op != 23 && op != 24 && m[1] == fault_addr);
		if (schan_silent > 0 && hit) {
			schan_silent--;
			return;
		}
		uint32_t reply = op;
		switch (op) {
		case 11: // READ_REG_CMD
			m[1] = chip_read_reg(m[1]);
			reply = 12;
			break;
		case 13: // WRITE_REG_CMD
			set_reg(m[1], m[2]);
			reply = 14;
			break;
		case 7: { // READ_MEM_CMD
			uint32_t a = m[1];
			reply = 8;
			if (a > 0x2000000 && a < 0x2002000) {
				int i = (int)(a - 0x2000001);
				m[1] = i < narl ? arl[i][0] : 0;
				m[2] = i < narl ? arl[i][1] : 0x0fff0000;
				m[3] = i < narl ? arl[i][2] : 0;
				break;
			}
			ent *e = find(a, false);
			for (int i = 0; i < ENTRY_WORDS; i++)
				m[1 + i] = e != nullptr ? e->w[i] : 0;
			break;
		}
		case 9: { // WRITE_MEM_CMD
			int n = (int)((h >> 7 & 0x7f) / 4) - 1;
			fp_note(m[1]);
			ent *e = find(m[1], true);
			for (int i = 0; e != nullptr && i < n && i < ENTRY_WORDS - 1; i++)
				e->w[i] = m[2 + i];
			reply = 10;
			break;
		}
		case 15:
			arl_insert(&m[1]);
			reply = 16;
			break;
		case 17:
			arl_delete(&m[1]);
			reply = 18;
			break;
		case 25: { // ARL_LOOKUP_CMD
			int i = arl_find_mac(&m[2]);
			reply = 8;
			if (i >= 0) {
				m[1] = arl[i][0], m[2] = arl[i][1], m[3] = arl[i][2];
			} else if (lookup_zero) {
				m[1] = m[2] = m[3] = 0;
			} else {
				m[1] = 0xffffffff, m[2] = 0x0fffffff, m[3] = 0x8;
			}
			break;
		}
		case 23:
			debug_mode = true;
			break;
		case 24:
			debug_mode = false;
			break;
		default:
			break;
		}
		if (wrong_op != 0 && hit) {
			reply = wrong_op;
			wrong_op = 0;
		}
		m[0] = hdr(reply, h);
		ctrl |= 0x2;
		irq_stat |= 0x1;
	}

	uint16_t phy_read(int n, int r)
	{
		phy &p = phys[n];
		switch (r) {
		case 1: {
			uint16_t s = p.r[1] & ~0x24;
			bool up = p.link && !(p.r[0] & 0x400);
			if (up)
				s |= 0x4;
			if (up && (p.r[0] & 0x1000) && p.r[5] != 0)
				s |= 0x20;
			return s;
		}
		default:
			return p.r[r & 31];
		}
	}

	void phy_write(int n, int r, uint16_t v)
	{
		phy &p = phys[n];
		r &= 31;
		if (r == 0 && (v & 0x8000)) {
			phy_reset(n);
			return;
		}
		if (r == 1 || r == 2 || r == 3 || r == 5 || r == 10 || r == 15)
			return;
		p.r[r] = v;
		if (r == 0) {
			if ((v & 0x1000) && (v & 0x200) && p.link) {
				p.r[5] = p.partner;
				p.r[10] = p.partner_gb;
			} else if (!(v & 0x1000)) {
				p.r[5] = 0;
				p.r[10] = 0;
			}
			p.r[0] &= ~0x200;
		}
	}

	void miim_run(bool write)
	{
		miim_cycles++;
		if (miim_silent > 0) {
			miim_silent--;
			return;
		}
		uint32_t par = cmic[0x158 / 4];
		int id = (int)(par >> 16 & 0xff), r = (int)(par >> 24);
		if (write) {
			if (nmiim < 64) {
				miim_log[nmiim][0] = (uint32_t)id << 8 | (uint32_t)r;
				miim_log[nmiim][1] = par & 0xffff;
			}
			nmiim++;
			if (id < NPHY)
				phy_write(id, r, (uint16_t)par);
		} else {
			cmic[0x15c / 4] = id < NPHY ? phy_read(id, r) : 0xffff;
		}
		ctrl |= 0x40000;
	}

	void ctrl_cmd(uint32_t v)
	{
		uint32_t bit = 1u << (v & 0x1f);
		if (!(v & 0x80)) {
			ctrl &= ~bit;
			if ((v & 0x1f) == 1)
				irq_stat &= ~0x1u;
			if ((v & 0x1f) >= 2 && (v & 0x1f) <= 5 && !(ctrl & 0x3c))
				irq_stat &= ~0x2u;
			static const uint32_t irq_of[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x10000,
							    0x8000, 0, 0x4, 0, 0, 0};
			if ((v & 0x1f) < 16)
				irq_stat &= ~irq_of[v & 0x1f];
			return;
		}
		switch (v & 0x1f) {
		case 0: schan_run(); return;
		case 16: miim_run(false); return;
		case 17: miim_run(true); return;
		default: ctrl |= bit; return;
		}
	}

	uint32_t link_bits()
	{
		uint32_t b = 0;
		for (int n = 0; n < NPHY; n++)
			if (phy_read(n, 1) & 0x4)
				b |= 1u << n;
		return b;
	}

	uint32_t rd(uint32_t off)
	{
		off &= 0xffc;
		switch (off) {
		case 0x050:
			ctrl_reads++;
			return ctrl | (scan_stuck ? 0x4000u : 0);
		case 0x104: return dma_busy;
		case 0x140: return link_bits();
		case 0x144: {
			// GBP-full and S-channel error reports are events: one read.
			uint32_t v = irq_stat;
			irq_stat &= ~0x20008u;
			return v;
		}
		default: return cmic[off / 4];
		}
	}

	void wr(uint32_t off, uint32_t v)
	{
		off &= 0xffc;
		writes++;
		note(off, v);
		switch (off) {
		case 0x050:
			if (nctrl < 256)
				ctrl_log[nctrl] = (uint8_t)v;
			ctrl_last[nctrl % 16] = (uint8_t)v;
			nctrl++;
			ctrl_cmd(v);
			return;
		case 0x104:
			return;
		case 0x10c:
			if ((v & 0x80) && !(cmic[off / 4] & 0x80))
				schan_resets++;
			cmic[off / 4] = v;
			return;
		default:
			if (off >= 0x800 && off < 0x858 && (off - 0x800) / 4 + 1 > msg_written)
				msg_written = (off - 0x800) / 4 + 1;
			cmic[off / 4] = v;
			return;
		}
	}

	// A learn or age notice in message buffer g (0-3).
	void post_arl(int g, const uint32_t *m4)
	{
		for (int i = 0; i < 4; i++)
			cmic[(0x80 + 0x20 * (uint32_t)g) / 4 + (uint32_t)i] = m4[i];
		ctrl |= 1u << (2 + g);
		irq_stat |= 0x2;
	}
};

} // namespace eswm
