/*
 * Turns port traffic into state changes of a set of cards. Once Set::install has run, a write to
 * the address port both selects a register and feeds the key matcher, a write to the data port
 * acts on the register selected last, and reads are answered at the port chosen through
 * PNP_SET_RD_DATA. The item builders make the bytes that a Card serves as resource data. What the
 * PnP code derives from them comes back through the b_* methods into the Bus that the global
 * pointer names, so bus_up must come before any of those calls and one Bus is live at a time.
 */
#pragma once
// ISA Plug and Play cards behind the host tests' fake ports
// (fake_ports.h): the initiation key's LFSR, wait-for-key, sleep,
// isolation and configuration states, serial isolation by 0x55/0xaa read
// pairs where a card with a 0 bit drops out when another drives a 1, card
// select numbers, resource bytes behind the status register, and the
// logical devices' configuration registers. Also a stand-in ISA bus that
// adds children, keeps their instance variables and records the
// configurations and callbacks the PnP code hands it.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "fake_ports.h"

#include "sys/malloc.h"
#include "isa/pnpvar.h"

namespace pnpmodel {

using Bytes = std::vector<uint8_t>;

inline const uint8_t kKey[32] = {
    0x6a, 0xb5, 0xda, 0xed, 0xf6, 0xfb, 0x7d, 0xbe, 0xdf, 0x6f, 0x37,
    0x1b, 0x0d, 0x86, 0xc3, 0x61, 0xb0, 0x58, 0x2c, 0x16, 0x8b, 0x45,
    0xa2, 0xd1, 0xe8, 0x74, 0x3a, 0x9d, 0xce, 0xe7, 0x73, 0x39};

// Resource-data items.
inline Bytes small(int num, Bytes data)
{
	// The length field has three bits, so data may hold at most 7 bytes; more would spill into
	// num. Item 10 with two bytes starts with 10 << 3 | 2 = 0x52.
	Bytes b = {(uint8_t)(num << 3 | (int)data.size())};
	b.insert(b.end(), data.begin(), data.end());
	return b;
}
inline Bytes large(int num, Bytes data)
{
	// Nine data bytes under num 1 give the header 0x81, 0x09, 0x00: the 16-bit length goes low
	// byte first.
	Bytes b = {(uint8_t)(0x80 | num), (uint8_t)data.size(),
		   (uint8_t)(data.size() >> 8)};
	b.insert(b.end(), data.begin(), data.end());
	return b;
}
inline Bytes le32(uint32_t v)
{
	return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}
inline Bytes logdev(uint32_t id) { return small(PNP_TAG_LOGICAL_DEVICE, le32(id)); }
inline Bytes irq(uint16_t mask) { return small(PNP_TAG_IRQ_FORMAT, {(uint8_t)mask, (uint8_t)(mask >> 8)}); }
inline Bytes dma(uint8_t mask) { return small(PNP_TAG_DMA_FORMAT, {mask, 0}); }
inline Bytes io(uint16_t min, uint16_t max, uint8_t align, uint8_t len)
{
	// These seven data bytes fill a small item. Both min and max are start addresses: with max
	// 0x280 and len 0x10 the tests expect a range ending at 0x28f.
	return small(PNP_TAG_IO_RANGE, {1, (uint8_t)min, (uint8_t)(min >> 8), (uint8_t)max,
					(uint8_t)(max >> 8), align, len});
}
inline Bytes dep_start(int prio = -1)
{
	// A negative prio leaves the byte out, which is not the same as a byte of 0: the tests expect
	// priority 1 when it is absent.
	return prio < 0 ? small(PNP_TAG_DEP_START, {}) : small(PNP_TAG_DEP_START, {(uint8_t)prio});
}
inline Bytes dep_end() { return small(PNP_TAG_DEP_END, {}); }
inline Bytes end() { return small(PNP_TAG_END, {0}); }
inline Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

struct Card {
	enum State { WAIT_KEY, SLEEP, ISOLATE, CONFIG };
	uint8_t ident[9] = {};
	Bytes res;
	bool endless = false;   // resource data that never end
	bool dry = false;       // no longer ready once its data are read
	State st = WAIT_KEY;
	// 0 means not numbered yet. The number outlives a return to WAIT_KEY, so tests can still read
	// it after the isolation.
	int csn = 0;
	int ldn = 0;
	size_t respos = 0;
	long resreads = 0;
	// An entry appears when a register is written, so count() tells a register never written from
	// one written with 0.
	std::map<int, std::map<int, uint8_t>> regs;   // ldn -> register

	Card(uint32_t vendor, uint32_t serial, uint8_t checksum, Bytes data)
	    : res(std::move(data))
	{
		memcpy(ident, &vendor, 4);
		memcpy(ident + 4, &serial, 4);
		ident[8] = checksum;
	}
	int bit(int i) const { return (ident[i / 8] >> (i % 8)) & 1; }
};

struct Set {
	std::vector<Card> cards;
	int keypos = 0, addr = 0, rd = -1;
	int bitidx = 0, reads = 0;

	Card *configuring()
	{
		for (Card &c : cards)
			if (c.st == Card::CONFIG)
				return &c;
		return nullptr;
	}
	void address(uint8_t v)
	{
		addr = v;
		// Starting over at 1 or 0 is enough because the first key byte does not occur again later
		// in the key. The two zeros sent ahead of the key leave keypos at 0.
		keypos = v == kKey[keypos] ? keypos + 1 : (v == kKey[0] ? 1 : 0);
		if (keypos == 32) {
			keypos = 0;
			for (Card &c : cards)
				if (c.st == Card::WAIT_KEY)
					c.st = Card::SLEEP;
		}
	}
	void data(uint8_t v)
	{
		switch (addr) {
		case PNP_SET_RD_DATA: rd = v; return;
		case PNP_CONFIG_CONTROL:
			for (Card &c : cards) {
				if (c.st == Card::WAIT_KEY)
					continue;
				if (v & PNP_CONFIG_CONTROL_RESET_CSN)
					c.csn = 0;
				if (v & PNP_CONFIG_CONTROL_WAIT_FOR_KEY)
					c.st = Card::WAIT_KEY;
			}
			return;
		case PNP_WAKE:
			bitidx = reads = 0;
			for (Card &c : cards) {
				if (c.st == Card::WAIT_KEY)
					continue;
				c.respos = 0;
				// Wake with 0 calls only the cards without a number, so those already numbered
				// sleep through later isolation rounds; any other value picks the card holding
				// that number.
				c.st = v == 0 && c.csn == 0 ? Card::ISOLATE
				       : v != 0 && c.csn == v ? Card::CONFIG
							      : Card::SLEEP;
			}
			return;
		case PNP_SET_CSN:
			for (Card &c : cards)
				if (c.st == Card::ISOLATE) {
					// The number goes to whichever card is still isolating, so the 72 read pairs
					// must have run first to leave a single one.
					c.csn = v;
					c.st = Card::CONFIG;
					c.respos = 0;
				}
			return;
		case PNP_SET_LDN:
			if (Card *c = configuring())
				c->ldn = v;
			return;
		default:
			if (Card *c = configuring())
				c->regs[c->ldn][addr] = v;
		}
	}
	uint8_t isolation_read()
	{
		int any = 0, n = 0;
		for (Card &c : cards)
			if (c.st == Card::ISOLATE) {
				n++;
				any |= c.bit(bitidx);
			}
		if (n == 0 || bitidx >= 72)
			return 0xff;
		bool second = reads++ % 2 == 1;
		if (second) {
			// Cards drop out only after the second read, so both reads of a pair see the same bit.
			// With bits 1 and 0 on two cards the pair reads 0x55, 0xaa and the second card sleeps,
			// still at csn 0, until the next Wake with 0.
			for (Card &c : cards)
				if (c.st == Card::ISOLATE && any && !c.bit(bitidx))
					c.st = Card::SLEEP;
			bitidx++;
		}
		return any ? (second ? 0xaa : 0x55) : 0x00;
	}
	uint8_t resource_read(Card *c)
	{
		// Reads past the end count too, which lets a test bound how far the reader goes.
		c->resreads++;
		// 0x71 is small item 14 with one data byte, the 0x00 that follows, so no end tag ever
		// turns up.
		if (c->endless)   // vendor items, one after another
			return (c->respos++ % 2) == 0 ? 0x71 : 0x00;
		return c->respos < c->res.size() ? c->res[c->respos++] : 0xff;
	}
	uint32_t read(unsigned port)
	{
		// The data written is the port address without its low two bits, which are both 1: 0x80
		// gives 0x203. Until it is set, rd is -1 and every read gives 0xff.
		if (rd < 0 || port != (unsigned)((rd << 2) | 3))
			return 0xff;
		Card *c = configuring();
		switch (addr) {
		case PNP_SERIAL_ISOLATION: return isolation_read();
		case PNP_STATUS:
			return c != nullptr && !(c->dry && c->respos >= c->res.size()) ? 1 : 0;
		case PNP_RESOURCE_DATA: return c != nullptr ? resource_read(c) : 0xff;
		default: return 0xff;
		}
	}
	void install()
	{
		// Both hooks hold this, so the Set must stay at its address while they are in use;
		// assigning a fresh Set to the same object keeps them valid.
		fake::ports.model_read = [this](unsigned port, unsigned) { return read(port); };
		fake::ports.model_write = [this](unsigned port, unsigned, uint32_t v) {
			if (port == _PNP_ADDRESS)
				address((uint8_t)v);
			else if (port == _PNP_WRITE_DATA)
				data((uint8_t)v);
		};
	}
};

// The stand-in ISA bus.
struct Added {
	device_t dev;
	int priority;
	struct isa_config config;
};
struct Bus {
	device_t dev = nullptr;
	std::map<device_t, std::map<int, uint32_t>> ivars;
	std::vector<Added> configs;
	std::map<device_t, std::pair<isa_config_cb *, void *>> callbacks;
	std::vector<int> orders;
};
inline Bus *bus;

inline device_t b_add_child(device_t dev, int order, const char *name, int unit)
{
	bus->orders.push_back(order);
	return device_add_child_ordered(dev, order, name, unit);
}
// A variable never written reads as 0, and the lookup leaves an entry for it in the map.
inline int b_read_ivar(device_t, device_t child, int which, uintptr_t *r)
{
	*r = bus->ivars[child][which];
	return 0;
}
inline int b_write_ivar(device_t, device_t child, int which, uintptr_t v)
{
	bus->ivars[child][which] = (uint32_t)v;
	return 0;
}
inline int b_add_config(device_t, device_t child, int prio, struct isa_config *c)
{
	Added a;
	a.dev = child;
	a.priority = prio;
	a.config = *c;
	bus->configs.push_back(a);
	return 0;
}
inline void b_set_cb(device_t, device_t child, isa_config_cb *fn, void *arg)
{
	bus->callbacks[child] = {fn, arg};
}
inline kobj_method_t b_methods[] = {
    KOBJMETHOD(bus_add_child, b_add_child),
    KOBJMETHOD(bus_read_ivar, b_read_ivar),
    KOBJMETHOD(bus_write_ivar, b_write_ivar),
    KOBJMETHOD(isa_add_config, b_add_config),
    KOBJMETHOD(isa_set_config_callback, b_set_cb),
    {nullptr, nullptr}};
inline struct kobj_class b_driver = {"pnpisa", b_methods, 0, nullptr, 0, nullptr};

inline void bus_up(Bus *b)
{
	bus = b;
	kobj_class_compile(&b_driver);
	b->dev = device_add_child(root_bus, "pnpisa", -1);
	device_set_driver(b->dev, &b_driver);
}

inline void bus_down(Bus *b)
{
	// The callback arguments belong to the Bus by now and are freed here, so no recorded callback
	// may run afterwards. The recorded ivars, configs and orders stay, and a Bus brought up again
	// adds to them.
	for (auto &cb : b->callbacks)
		free(cb.second.second, M_DEVBUF);
	b->callbacks.clear();
	device_delete_child(root_bus, b->dev);
	bus = nullptr;
}

} // namespace pnpmodel
