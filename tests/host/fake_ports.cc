// The recording port stand-in (see fake_ports.h).

#include "fake_ports.h"

#include <sys/types.h>

namespace fake {
// Records port traffic in one shared Ports object and answers reads from it. Byte reads try the
// script, then the model, then the latch, and otherwise give 0xff; wider accesses have their own
// log and latch and take no script. Byte writes update their latch even with a model set, while
// wide writes do so only without one.
Ports ports;
}

extern "C" void host_outb(u_int port, u_char data)
{
	fake::ports.log.push_back({true, port, data});
	fake::ports.latch[port] = data;
	if (fake::ports.model_write)
		fake::ports.model_write(port, 1, data);
}

extern "C" u_char host_inb(u_int port)
{
	uint8_t v = 0xff;
	auto s = fake::ports.script.find(port);
	// A used-up script falls through to the model or latch, so a test can script just the first
	// few reads.
	if (s != fake::ports.script.end() && !s->second.empty()) {
		v = s->second.front();
		s->second.pop_front();
	} else if (fake::ports.model_read) {
		v = (uint8_t)fake::ports.model_read(port, 1);
	} else if (fake::ports.latch.count(port)) {
		v = fake::ports.latch[port];
	}
	fake::ports.log.push_back({false, port, v});
	return v;
}

static void wide_out(u_int port, unsigned width, uint32_t v)
{
	fake::ports.wlog.push_back({true, port, width, v});
	if (fake::ports.model_write)
		fake::ports.model_write(port, width, v);
	else
		fake::ports.wide_latch[port] = v;
}

static uint32_t wide_in(u_int port, unsigned width)
{
	uint32_t v = width == 2 ? 0xffff : 0xffffffff;
	if (fake::ports.model_read)
		v = fake::ports.model_read(port, width);
	else if (fake::ports.wide_latch.count(port))
		v = fake::ports.wide_latch[port];
	fake::ports.wlog.push_back({false, port, width, v});
	return v;
}

extern "C" void host_outw(u_int port, u_short data) { wide_out(port, 2, data); }
// Both widths share one latch per port: after host_outl writes 0x12345678, this returns 0x5678.
extern "C" u_short host_inw(u_int port) { return (u_short)wide_in(port, 2); }
extern "C" void host_outl(u_int port, u_int data) { wide_out(port, 4, data); }
extern "C" u_int host_inl(u_int port) { return wide_in(port, 4); }
