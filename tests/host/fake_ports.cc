// The recording port stand-in (see fake_ports.h).

#include "fake_ports.h"

#include <sys/types.h>

namespace fake {
Ports ports;
}

extern "C" void host_outb(u_int port, u_char data)
{
	fake::ports.log.push_back({true, port, data});
	fake::ports.latch[port] = data;
}

extern "C" u_char host_inb(u_int port)
{
	uint8_t v = 0xff;
	auto s = fake::ports.script.find(port);
	if (s != fake::ports.script.end() && !s->second.empty()) {
		v = s->second.front();
		s->second.pop_front();
	} else if (fake::ports.latch.count(port)) {
		v = fake::ports.latch[port];
	}
	fake::ports.log.push_back({false, port, v});
	return v;
}
