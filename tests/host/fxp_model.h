#pragma once
// A register-level model of an Intel 8255x controller with its Microwire
// EEPROM and MII PHY, behind the bus-space hook; DMA goes through the real
// bus DMA, whose bus addresses are host pointers here (the host tests run
// 32-bit and a kernel address is its own physical address). The command
// unit and receive unit run synchronously when the SCB command byte is
// written; received frames are put in by the test.

#include <cstdint>
#include <vector>

struct fxp_model {
	// EEPROM.
	int ee_width = 6;
	std::vector<uint16_t> ee;
	bool ee_write_enabled = false;
	int ee_writes = 0;
	// EEPROM wire state.
	uint16_t ee_reg = 0;
	bool ee_do = true;
	std::vector<int> ee_bits;
	bool ee_prev_sk = false;
	// A write programs the cell once chip select drops; until the driver
	// has read the status this many times with the part selected, data-out
	// reads 0 (busy) and the part ignores every command clocked in.
	int ee_busy_reads = 3;
	int ee_busy = 0;
	// PHY.
	uint16_t phy[32] = {};
	bool link = true;
	bool s100 = true, fdx = true;
	bool mdi_stuck = false;
	std::vector<std::pair<int, uint16_t>> phy_writes;
	uint32_t mdi = 0;
	// SCB.
	uint8_t statack = 0;
	uint8_t intr_mask = 0;
	uint32_t gp = 0;
	bool cmd_stuck = false;
	bool cu_hold = false;        // a resume leaves the command unit suspended
	int cu_state = 0;            // 0 idle, 1 suspended, 2 active
	uint32_t cu_cur = 0;
	// Blocks one command runs before the unit rests active with no
	// interrupt until the next resume, as QEMU's device does (0: no limit).
	int cu_budget = 0;
	uint32_t cu_paused = 0;      // the next block of such a rest, else 0
	uint32_t ru_ptr = 0;
	bool ru_ready = false;
	uint32_t stats_addr = 0;
	int port_resets = 0;
	std::vector<uint8_t> config;
	uint8_t ias[6] = {};
	std::vector<std::vector<uint8_t>> mcast;
	int mcs_count = 0;
	std::vector<std::vector<uint8_t>> tx;
	int tx_blocks = 0;
	uint32_t stat_words[17] = {};
	int rx_dropped = 0;

	fxp_model(int width, std::vector<uint16_t> words);
	// Programs a valid part: address, PHY record, checksum word.
	static std::vector<uint16_t> image(int width, const uint8_t mac[6], uint16_t phyrec,
					   uint16_t id = 0);

	uint32_t read(int off, int width);
	void write(int off, int width, uint32_t v);
	// Puts one frame into the next RFA; false when the receive unit has
	// no buffer. Sets FR (and RNR when the chain ran out).
	bool receive(const std::vector<uint8_t> &frame, bool crc_error = false);
	uint16_t ee_sum() const;
	bool loopback() const { return config.size() > 10 && (config[10] & 0x40); }

private:
	void ee_write(uint16_t v);
	void ee_finish();
	void scb_command(uint8_t cmd);
	void cu_run(uint32_t addr);
	void cu_exec(uint32_t addr);
};

void fxp_model_attach(fxp_model *m); // the model behind bus handle 1
void fxp_model_detach();
