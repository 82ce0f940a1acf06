#pragma once
// Register-level BMCs for the IPMI transports, answering the driver's bus
// space accesses: a SMIC chip (data, control/status, flags) that can refuse
// chosen steps, and a KCS pair (data, command/status) that can hold IBF set
// forever, or take each byte only some status reads after it was written
// and show its own bytes as late, as a BMC busy elsewhere does. Both keep
// the messages they took and note every step the host took out of turn in
// faults.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_bus_space.h"
#include "sys/kernel.h"

namespace ipmimodel {

using Bytes = std::vector<uint8_t>;
// A request (address, command, data) to the reply the BMC sends back
// (address, command, completion code, data).
using Responder = std::function<Bytes(const Bytes &request)>;

inline Bytes answer(const Bytes &req, uint8_t cc, const Bytes &data = {})
{
	Bytes r = {(uint8_t)(req.at(0) + 4), req.at(1), cc};
	r.insert(r.end(), data.begin(), data.end());
	return r;
}

struct SmicBmc {
	static constexpr uint8_t BUSY = 0x01, TX_READY = 0x40, RX_READY = 0x80;
	enum { WR_START = 0x41, WR_NEXT, WR_END, RD_START, RD_NEXT, RD_END };

	// The step with this control code, at its nth hand-over (1-based, 0
	// every one), is answered with status and data instead.
	struct Refusal {
		uint8_t ctl;
		int nth;
		uint8_t status;
		uint8_t data;
	};

	uint32_t base = 0;
	int spacing = 1;
	Responder respond = [](const Bytes &r) { return answer(r, 0); };
	std::vector<Refusal> refusals;
	bool busy_stuck = false;   // never takes a step: BUSY stays set
	int reads_per_tick = 0;    // when set, the clock runs with the flag reads

	std::vector<Bytes> requests;     // messages written through WR_END
	std::vector<uint8_t> codes;      // control codes handed over, in order
	std::vector<std::string> faults;
	int steps[256] = {};

	void install()
	{
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) { return read(reg(a)); };
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			write(reg(a), (uint8_t)v);
		};
	}

private:
	enum Phase { IDLE, WRITING, WRITTEN, READING };
	Phase phase = IDLE;
	uint8_t data = 0, status = 0xc0, ctl = 0;
	bool busy = false, ctl_set = false, data_set = false;
	long flag_reads = 0;
	Bytes msg, reply;
	size_t rpos = 0;

	int reg(uint32_t a) const
	{
		uint32_t off = a - base;
		return off % spacing == 0 && off / spacing < 3 ? (int)(off / spacing) : -1;
	}

	uint32_t read(int r)
	{
		switch (r) {
		case 0: return data;
		case 1: return status;
		case 2:
			if (reads_per_tick && ++flag_reads % reads_per_tick == 0)
				ticks++;
			return (busy ? BUSY : 0) | (phase == WRITING ? TX_READY : 0) |
			       (phase == WRITTEN || phase == READING ? RX_READY : 0);
		default: return 0;
		}
	}

	void write(int r, uint8_t v)
	{
		if (busy && r >= 0) {
			faults.push_back("register written while busy");
			return;
		}
		switch (r) {
		case 0: data = v; data_set = true; break;
		case 1: ctl = v; ctl_set = true; data_set = false; break;
		case 2:
			if (v & BUSY) {
				busy = true;
				if (!busy_stuck) {
					step();
					busy = false;
				}
			}
			break;
		default: faults.push_back("write outside the registers");
		}
	}

	bool refused(uint8_t c)
	{
		int n = ++steps[c];
		for (auto &f : refusals)
			if (f.ctl == c && (f.nth == 0 || f.nth == n)) {
				status = f.status;
				data = f.data;
				phase = IDLE;
				msg.clear();
				return true;
			}
		return false;
	}

	void need(bool ok, const char *what)
	{
		if (!ok)
			faults.push_back(what);
	}

	void step()
	{
		if (!ctl_set) {
			faults.push_back("busy set without a control code");
			return;
		}
		ctl_set = false;
		uint8_t c = ctl;
		codes.push_back(c);
		if (c >= WR_START && c <= WR_END)
			need(data_set, "write step without its data byte");
		if (refused(c))
			return;
		switch (c) {
		case WR_START:   // also ends a message left half-way
			msg = {data};
			phase = WRITING;
			status = 0xc1;
			break;
		case WR_NEXT:
		case WR_END:
			need(phase == WRITING, "write step outside a message");
			msg.push_back(data);
			status = c == WR_NEXT ? 0xc2 : 0xc3;
			if (c == WR_END) {
				requests.push_back(msg);
				reply = respond(msg);
				phase = WRITTEN;
			}
			break;
		case RD_START:
			need(phase == WRITTEN && !reply.empty(), "RD_START out of turn");
			rpos = 0;
			data = reply.empty() ? 0 : reply[rpos++];
			phase = READING;
			status = 0xc4;
			break;
		case RD_NEXT:
			need(phase == READING && rpos < reply.size(), "RD_NEXT past the reply");
			data = rpos < reply.size() ? reply[rpos++] : 0;
			status = rpos == reply.size() ? 0xc6 : 0xc5;
			break;
		case RD_END:
			need(phase == READING && rpos == reply.size(), "RD_END before the reply's end");
			phase = IDLE;
			status = 0xc0;
			break;
		default: faults.push_back("unknown control code");
		}
	}
};

struct KcsBmc {
	static constexpr uint8_t OBF = 0x01, IBF = 0x02;
	enum { IDLE, READ, WRITE, ERROR };

	uint32_t base = 0;
	int spacing = 1;
	Responder respond = [](const Bytes &r) { return answer(r, 0); };
	bool ibf_stuck = false;     // never takes a byte: IBF stays set
	uint8_t error_status = 0;   // read in the error recovery
	int reads_per_tick = 0;     // when set, the clock runs with the status reads
	int error_after = -1;       // message bytes taken before the BMC goes to
				    // its error state (once)
	int slow = 0;               // status reads before a written byte is taken
				    // (IBF set until then) and before a byte put
				    // out shows (OBF)

	std::vector<Bytes> requests;
	std::vector<std::string> faults;
	int aborts = 0;             // GET_STATUS/ABORT commands

	void install()
	{
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) { return read(reg(a)); };
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			write(reg(a), (uint8_t)v);
		};
	}

	uint8_t status() const
	{
		return (uint8_t)(state << 6 | (ibf_stuck || pending ? IBF : 0) |
				 (obf && obf_wait == 0 ? OBF : 0));
	}
	void set_state(int s, bool full)
	{
		state = s;
		obf = full;
	}

private:
	int state = IDLE;
	bool obf = false, last = false, aborting = false, abort_read = false;
	uint8_t out = 0;
	long status_reads = 0;
	bool pending = false;       // a written byte not taken yet
	int pending_reg = 0, take_wait = 0, obf_wait = 0;
	uint8_t pending_val = 0;
	Bytes msg, reply;
	size_t rpos = 0;

	int reg(uint32_t a) const
	{
		uint32_t off = a - base;
		return off % spacing == 0 && off / spacing < 2 ? (int)(off / spacing) : -1;
	}

	uint32_t read(int r)
	{
		if (r == 0) {
			if (slow && (!obf || obf_wait > 0))
				faults.push_back("data read before OBF");
			obf = false;
			return out;
		}
		if (r != 1)
			return 0;
		if (reads_per_tick && ++status_reads % reads_per_tick == 0)
			ticks++;
		if (obf && obf_wait > 0)
			obf_wait--;
		if (pending && --take_wait <= 0) {
			pending = false;
			take(pending_reg, pending_val);
		}
		return status();
	}

	void put(uint8_t b)
	{
		out = b;
		obf = true;
		obf_wait = slow;
	}

	void write(int r, uint8_t v)
	{
		if (r < 0 || ibf_stuck)
			return;
		if (!slow) {
			take(r, v);
			return;
		}
		if (pending) {
			faults.push_back("byte written while IBF set");
			return;
		}
		pending = true;
		pending_reg = r;
		pending_val = v;
		take_wait = slow;
	}

	void take(int r, uint8_t v)
	{
		if (r == 1)
			command(v);
		else
			data_in(v);
	}

	void command(uint8_t v)
	{
		switch (v) {
		case 0x60:
			aborts++;
			state = WRITE;
			aborting = true;
			msg.clear();
			break;
		case 0x61:
			if (state != IDLE)
				faults.push_back("WRITE_START outside idle");
			state = WRITE;
			aborting = last = false;
			msg.clear();
			break;
		case 0x62:
			if (state != WRITE || aborting)
				faults.push_back("WRITE_END outside a message");
			last = true;
			break;
		default: faults.push_back("unknown command");
		}
	}

	void data_in(uint8_t v)
	{
		if (state == WRITE && aborting) {
			aborting = false;
			abort_read = true;
			state = READ;
			put(error_status);
		} else if (state == WRITE) {
			msg.push_back(v);
			if ((int)msg.size() == error_after) {
				error_after = -1;
				state = ERROR;
				return;
			}
			if (!last)
				return;
			requests.push_back(msg);
			reply = respond(msg);
			rpos = 0;
			state = READ;
			next_out();
		} else if (state == READ && v == 0x68) {
			if (obf)
				faults.push_back("READ before the byte was taken");
			if (abort_read) {
				abort_read = false;
				state = IDLE;
				put(0);
			} else
				next_out();
		} else
			faults.push_back("data byte out of turn");
	}

	void next_out()
	{
		if (rpos < reply.size()) {
			put(reply[rpos++]);
			return;
		}
		state = IDLE;
		put(0);
	}
};

} // namespace ipmimodel
