#pragma once
// A register-level model of the i8042 keyboard controller with an AT
// keyboard (which may be unplugged) and a PS/2 mouse, behind the bus-space
// stand-in at ports 0x60 and 0x64.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>
#include "fake_bus_space.h"

namespace fake {

struct I8042 {
	struct Byte {
		uint8_t v;
		bool aux;
	};
	std::deque<Byte> out;         // output buffer and what follows it
	uint8_t command_byte = 0x65;
	bool keyboard = true;         // a keyboard is plugged in
	int busy_polls = 0;           // status reads showing the input buffer full
	int pending_cmd = -1;         // controller command waiting for its data
	int pending_kbd = -1;         // keyboard command waiting for its data
	std::vector<uint8_t> kbd_writes, ctl_writes;
	std::vector<uint32_t> stray_writes;  // writes to ports that decode nothing
	// Scripted keyboard answers, one per byte written to the keyboard
	// (-1: no answer); the keyboard's own answers once it runs out.
	std::deque<int> answers;
	// With a clock (microseconds), the keyboard's reset and the
	// controller's self-test answer this long after the command.
	const uint64_t *clock = nullptr;
	uint64_t reset_us = 0, diagnose_us = 0, command_byte_us = 0;
	std::deque<std::pair<uint64_t, Byte>> later;  // due time, byte

	void kbd(uint8_t v) { out.push_back({v, false}); }
	void aux(uint8_t v) { out.push_back({v, true}); }
	void kbd_after(uint64_t us, uint8_t v)
	{
		if (clock == nullptr || us == 0)
			kbd(v);
		else
			later.push_back({*clock + us, {v, false}});
	}

	uint8_t status()
	{
		while (!later.empty() && *clock >= later.front().first) {
			out.push_back(later.front().second);
			later.pop_front();
		}
		uint8_t s = 0;
		if (busy_polls > 0) {
			--busy_polls;
			s |= 0x02;
		}
		if (!out.empty())
			s |= out.front().aux ? 0x21 : 0x01;
		return s;
	}
	uint8_t data()
	{
		if (out.empty())
			return 0;
		uint8_t v = out.front().v;
		out.pop_front();
		return v;
	}
	void command(uint8_t c)
	{
		ctl_writes.push_back(c);
		switch (c) {
		case 0x20: kbd_after(command_byte_us, command_byte); break;
		case 0x60: case 0xd4: pending_cmd = c; break;
		case 0xaa: kbd_after(diagnose_us, 0x55); break;
		case 0xab: case 0xa9: kbd(0x00); break;
		}
	}
	void keyboard_byte(uint8_t c)
	{
		kbd_writes.push_back(c);
		if (!keyboard)
			return;
		if (!answers.empty()) {
			int a = answers.front();
			answers.pop_front();
			if (a >= 0)
				kbd((uint8_t)a);
			return;
		}
		if (pending_kbd != -1) {
			pending_kbd = -1;
			kbd(0xfa);
			return;
		}
		switch (c) {
		case 0xff: kbd(0xfa); kbd_after(reset_us, 0xaa); break;
		case 0xee: kbd(0xee); break;
		case 0xf2: kbd(0xfa); kbd(0xab); kbd(0x41); break;
		case 0xed: case 0xf3: case 0xf0: kbd(0xfa); pending_kbd = c; break;
		default: kbd(0xfa); break;
		}
	}
	void write_data(uint8_t c)
	{
		if (pending_cmd == 0x60) {
			command_byte = c;
		} else if (pending_cmd == 0xd4) {
			aux(0xfa);
			if (c == 0xf2)
				aux(0x00);
			if (c == 0xff) {
				aux(0xaa);
				aux(0x00);
			}
		} else {
			keyboard_byte(c);
		}
		pending_cmd = -1;
	}
	void install()
	{
		// Only the two ports decode; elsewhere the bus floats.
		bus_space.read = [this](uint32_t, uint32_t addr, int) -> uint32_t {
			return addr == 0x64 ? status() : addr == 0x60 ? data() : 0xff;
		};
		bus_space.write = [this](uint32_t, uint32_t addr, int, uint32_t v) {
			if (addr == 0x64)
				command(v);
			else if (addr == 0x60)
				write_data(v);
			else
				stray_writes.push_back(addr);
		};
	}
};

} // namespace fake
