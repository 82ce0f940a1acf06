#pragma once
// Packets for host tests: the zone allocator's boot pages, the event
// handler lists and the mbuf zones, made once for the program.

#include "fake_kmem.h"
#include "sys/eventhandler.h"
#include "sys/mbuf.h"

namespace kfix {
// Whoever made the zones first (a fixture, a global environment): a second
// mbuf_init would leave the first packet zone's cached packets holding
// clusters the new cluster zone does not know, and the next reclaim that
// drains them panics.
inline void mbufs()
{
	fake::kmem_boot();
	if (!eventhandler_lists_initted)
		eventhandler_init(nullptr);
	if (zone_mbuf == nullptr)
		mbuf_init(nullptr);
}
} // namespace kfix
