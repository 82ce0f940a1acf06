// The 8255x model behind the bus-space hook.

#include "fxp_model.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "dev/fxp/fxp_bus.h"
#include "fake_bus_space.h"
#include "fake_physmem.h"

namespace {

// Borrowed, not owned. The bus-space callbacks dereference it without a null check, so it must
// stay set while they are installed.
fxp_model *cur;

// A bus address back to host memory: contigmalloc'ed areas sit at laid-out
// physical pages, every other kernel address is its own.
template <typename T> T *at(uint32_t a)
{
	// Each pair maps a host page to its physical page: with a pair (H, 0x5000), address 0x5123
	// becomes H | 0x123.
	for (auto &pg : fake::physmem.page)
		if (pg.second == (a & ~0xfffu))
			return reinterpret_cast<T *>(static_cast<uintptr_t>(pg.first | (a & 0xfff)));
	return reinterpret_cast<T *>(static_cast<uintptr_t>(a));
}

uint16_t rd16(uint32_t a) { uint16_t v; memcpy(&v, at<void>(a), 2); return v; }
uint32_t rd32(uint32_t a) { uint32_t v; memcpy(&v, at<void>(a), 4); return v; }
void wr16(uint32_t a, uint16_t v) { memcpy(at<void>(a), &v, 2); }

} // namespace

fxp_model::fxp_model(int width, std::vector<uint16_t> words) : ee_width(width), ee(words)
{
	// Pads or cuts to 2^width words, so an address of width bits cannot index outside ee.
	ee.resize(1u << width, 0xffff);
	phy[1] = 0x7809;
}

std::vector<uint16_t> fxp_model::image(int width, const uint8_t mac[6], uint16_t phyrec,
				       uint16_t id)
{
	// Width must be at least 4, because word 10 is written below.
	std::vector<uint16_t> w(1u << width, 0);
	for (int i = 0; i < 3; i++)
		w[i] = (uint16_t)(mac[2 * i] | mac[2 * i + 1] << 8);
	w[6] = phyrec;
	w[10] = id;
	uint16_t sum = 0;
	// The last word is left out of the sum, then chosen so that all words add up to 0xbaba modulo
	// 65536: a sum of 0xc000 gives 0xfaba.
	for (size_t i = 0; i + 1 < w.size(); i++)
		sum = (uint16_t)(sum + w[i]);
	w.back() = (uint16_t)(0xbaba - sum);
	return w;
}

uint16_t fxp_model::ee_sum() const
{
	uint16_t s = 0;
	for (uint16_t w : ee)
		s = (uint16_t)(s + w);
	return s;
}

void fxp_model::ee_finish()
{
	// Deselect: a complete write or enable/disable command takes effect.
	size_t n = ee_bits.size();
	// Bit 0 is the start bit and the next two are the opcode; a shorter or unstarted sequence is
	// dropped.
	if (n >= 3 && ee_bits[0] == 1) {
		int op = ee_bits[1] << 1 | ee_bits[2];
		if (op == 0 && n >= 5) {
			if (ee_bits[3] == 1 && ee_bits[4] == 1)
				ee_write_enabled = true;
			else if (ee_bits[3] == 0 && ee_bits[4] == 0)
				ee_write_enabled = false;
		} else if (op == 1 && n >= (size_t)(3 + ee_width + 16)) {
			int addr = 0;
			for (int i = 0; i < ee_width; i++)
				addr = addr << 1 | ee_bits[3 + i];
			uint16_t v = 0;
			for (int i = 0; i < 16; i++)
				v = (uint16_t)(v << 1 | ee_bits[3 + ee_width + i]);
			if (ee_write_enabled) {
				ee[addr] = v;
				ee_writes++;
				// The part now looks busy for this many selected reads of register 14, and
				// ee_write ignores clock edges until they are used up.
				ee_busy = ee_busy_reads;
			}
		}
	}
	ee_bits.clear();
	ee_do = true;
}

void fxp_model::ee_write(uint16_t v)
{
	bool cs = v & 0x2, sk = v & 0x1, di = v & 0x4;
	if (!cs) {
		// Only the change from selected to deselected ends a command; repeated deselected writes
		// do nothing more.
		if (ee_reg & 0x2)
			ee_finish();
		ee_reg = v;
		ee_prev_sk = false;
		return;
	}
	// One data bit is taken per rising clock edge, so holding the clock high does not repeat it.
	if (sk && !ee_prev_sk && ee_busy == 0) {
		ee_bits.push_back(di ? 1 : 0);
		size_t n = ee_bits.size();
		bool read = n >= 3 && ee_bits[0] == 1 && ee_bits[1] == 1 && ee_bits[2] == 0;
		size_t addr_end = 3 + (size_t)ee_width;
		if (read && n == addr_end) {
			ee_do = false;
		} else if (read && n > addr_end && n <= addr_end + 16) {
			int addr = 0;
			for (int i = 0; i < ee_width; i++)
				addr = addr << 1 | ee_bits[3 + i];
			// Data leaves high bit first: with width 6 the address ends at bit 9, so the 10th
			// clock gives bit 15 and the 25th gives bit 0.
			int bit = 15 - (int)(n - addr_end - 1);
			ee_do = (ee[addr] >> bit) & 1;
		} else if (!read) {
			ee_do = true;
		}
	}
	ee_prev_sk = sk;
	ee_reg = v;
}

uint32_t fxp_model::read(int off, int width)
{
	switch (off) {
	case 0:
		return (uint32_t)(cu_state == 2 ? 0x80 : cu_state == 1 ? 0x40 : 0);
	case 1:
		return statack;
	case 2:
		return cmd_stuck ? 0x10 : 0;
	case 3:
		return intr_mask;
	case 4:
		return gp;
	case 14:
		if (ee_busy > 0 && (ee_reg & 0x2)) {
			ee_busy--;
			return (uint32_t)(ee_reg & 0x7);
		}
		return (uint32_t)(ee_reg & 0x7) | (ee_do ? 0x8 : 0);
	case 16:
		return mdi_stuck ? (mdi & ~0x10000000u) : mdi;
	default:
		(void)width;
		return 0;
	}
}

void fxp_model::write(int off, int width, uint32_t v)
{
	switch (off) {
	case 1:
		// Writing a one acknowledges that bit: 0xa0 pending and 0x80 written leaves 0x20.
		statack &= (uint8_t)~v;
		return;
	case 2:
		scb_command((uint8_t)v);
		return;
	case 3:
		intr_mask = (uint8_t)v;
		return;
	case 4:
		gp = v;
		return;
	case 8:
		if (v == 2) {
			port_resets++;
			cu_state = 0;
			ru_ready = false;
		}
		return;
	case 14:
		ee_write((uint16_t)v);
		return;
	case 16: {
		int reg = (v >> 16) & 0x1f, op = (v >> 26) & 3;
		if (op == 1) {
			uint16_t d = (uint16_t)v;
			phy_writes.push_back({reg, d});
			// The log keeps the raw value, but bit 15 of register 0 is stored clear, so a reset
			// reads back as finished at once.
			phy[reg] = reg == 0 ? (uint16_t)(d & ~0x8000) : d;
			mdi = v | 0x10000000;
		} else {
			uint16_t d = phy[reg];
			if (reg == 1)
				d = (uint16_t)((d & ~0x4) | (link ? 0x4 : 0));
			if (reg == 16)
				d = (uint16_t)((s100 ? 2 : 0) | (fdx ? 1 : 0));
			mdi = (v & ~0xffffu) | d | 0x10000000;
		}
		return;
	}
	default:
		(void)width;
	}
}

void fxp_model::scb_command(uint8_t cmd)
{
	if (cmd_stuck)
		return;
	switch (cmd) {
	case 0x10:
		cu_run(gp);
		break;
	case 0x20:
		// State 2 here means cu_budget ran out, so work continues at the saved block; state 1
		// means suspended, and the link is read only now, so a block appended meanwhile is found.
		if (cu_state == 2 && cu_paused != 0)
			cu_run(cu_paused);
		else if (cu_state == 1 && !cu_hold)
			cu_run(rd32(cu_cur + 4));
		break;
	case 0x40:
		stats_addr = gp;
		break;
	case 0x70:
		if (stats_addr != 0) {
			memcpy(at<void>(stats_addr), stat_words, 16 * 4);
			memset(stat_words, 0, sizeof stat_words);
		}
		break;
	case 0x01:
		ru_ptr = gp;
		ru_ready = true;
		break;
	default:
		break;
	}
}

void fxp_model::cu_exec(uint32_t a)
{
	uint16_t cmd = rd16(a + 2);
	// 9 is the IP-control-block transmit; otherwise bit 3 is flexible mode.
	int op = (cmd & 0xf) == 9 ? 9 : cmd & 7;
	// Testing for 9 before masking matters, since 9 & 7 is 1 and would load an address; 0xc masks
	// to 4, a transmit.
	switch (op) {
	case 1:
		memcpy(ias, at<void>(a + 8), 6);
		break;
	case 2: {
		uint8_t *b = at<uint8_t>(a + 8);
		// The first configuration byte gives the length, capped at 32; receive later uses it to
		// choose the header size.
		config.assign(b, b + (b[0] > 32 ? 32 : b[0]));
		break;
	}
	case 3: {
		uint16_t cnt = rd16(a + 8);
		mcast.clear();
		// The count is in bytes, so 12 means two addresses.
		for (int i = 0; i < cnt / 6; i++) {
			uint8_t *p = at<uint8_t>(a + 10 + 6 * i);
			mcast.emplace_back(p, p + 6);
		}
		mcs_count++;
		break;
	}
	case 4:
	case 9: {
		int n = *at<uint8_t>(a + 15);
		// Each descriptor is 8 bytes, a buffer address and then a length; the table starts 8 bytes
		// later for the 9 form.
		uint32_t d = op == 9 ? a + 24 : a + 16;
		std::vector<uint8_t> f;
		for (int i = 0; i < n; i++) {
			uint8_t *p = at<uint8_t>(rd32(d + 8 * i));
			f.insert(f.end(), p, p + (rd32(d + 8 * i + 4) & 0x7fff));
		}
		tx.push_back(f);
		tx_blocks++;
		stat_words[0]++;
		if (loopback())
			receive(f);
		break;
	}
	default:
		break;
	}
	// Written after the block's work is done, so the completion status never precedes its results.
	wr16(a, 0xa000);
}

void fxp_model::cu_run(uint32_t a)
{
	cu_state = 2;
	cu_paused = 0;
	// Bounds a ring with no stop bit: after 4096 blocks the unit goes idle.
	for (int guard = 0; guard < 4096; guard++) {
		if (cu_budget != 0 && guard == cu_budget) {
			// The state stays 2, so the status register still shows the unit active while block a
			// waits for a resume; a budget of 3 runs three blocks and parks on the fourth.
			cu_paused = a;
			return;
		}
		cu_exec(a);
		uint16_t cmd = rd16(a + 2);
		if (cmd & 0x2000)
			statack |= 0x80;
		// Tested before the suspend bit, so a block carrying both ends the list.
		if (cmd & 0x8000) {
			cu_state = 0;
			statack |= 0x20;
			return;
		}
		if (cmd & 0x4000) {
			cu_state = 1;
			cu_cur = a;
			statack |= 0x20;
			return;
		}
		a = rd32(a + 4);
	}
	cu_state = 0;
}

bool fxp_model::receive(const std::vector<uint8_t> &frame, bool crc_error)
{
	if (!ru_ready) {
		rx_dropped++;
		return false;
	}
	uint32_t a = ru_ptr;
	int hdr = (config.size() > 0 && config[0] == 32) ? 32 : 16;
	uint16_t size = rd16(a + 14);
	// A frame longer than the buffer is cut to fit, and the stored count is the cut length.
	size_t len = frame.size() < size ? frame.size() : size;
	memcpy(at<void>(a + hdr), frame.data(), len);
	wr16(a + 12, (uint16_t)(len | 0xc000));
	wr16(a, (uint16_t)(0xa000 | (crc_error ? 0x0800 : 0)));
	stat_words[9]++;
	statack |= 0x40;
	// The last descriptor is still filled, but later frames are dropped until a new receive start.
	if (rd16(a + 2) & 0x8000) {
		ru_ready = false;
		statack |= 0x10;
	} else {
		ru_ptr = rd32(a + 4);
	}
	return true;
}

// Bus space: every access of either tag goes to the current model.
void fxp_model_attach(fxp_model *m)
{
	cur = m;
	// Bus addresses are register offsets plus one, so address 1 reaches register 0.
	fake::bus_space.read = [](uint32_t, uint32_t a, int w) { return cur->read((int)a - 1, w); };
	fake::bus_space.write = [](uint32_t, uint32_t a, int w, uint32_t v) {
		cur->write((int)a - 1, w, v);
	};
}

void fxp_model_detach()
{
	// The callbacks go first, so none is left installed with a null model.
	fake::bus_space.clear();
	cur = nullptr;
}
