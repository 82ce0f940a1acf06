#pragma once
// Packets for host tests: the zone allocator's boot pages, the event
// handler lists and the mbuf zones, made once for the program.

#include "fake_kmem.h"
#include "sys/eventhandler.h"
#include "sys/mbuf.h"

namespace kfix {
inline void mbufs()
{
	fake::kmem_boot();
	static bool inited;
	if (!inited) {
		if (!eventhandler_lists_initted)
			eventhandler_init(nullptr);
		mbuf_init(nullptr);
		inited = true;
	}
}
} // namespace kfix
