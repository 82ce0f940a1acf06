// The register models' bus space: ranges given back are reused, and a
// lookup finds only a live range.

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "i386/include/bus_sim.h"

namespace {

constexpr u_long BASE = 0xC5A00000;

uint32_t read_ones(void *, uint32_t, int) { return 0x5a5a5a5a; }
void write_none(void *, uint32_t, int, uint32_t) {}
const struct bus_sim_ops ops = {read_ones, write_none};

} // namespace

KTEST(bus_sim_ranges_given_back_are_reused)
{
	// Many more registrations one after another than there are slots,
	// as the tests of a boot make them.
	for (int i = 0; i < 200; i++) {
		u_long base = BASE + (u_long)(i % 7) * 0x1000;
		KT_REQUIRE(bus_sim_register(SYS_RES_MEMORY, base, 0x100, &ops, nullptr, nullptr) == 0);
		KT_CHECK(bus_sim_tag(SYS_RES_MEMORY, base + 0x10, 4) != -1);
		bus_sim_unregister(SYS_RES_MEMORY, base);
		KT_CHECK_EQ(bus_sim_tag(SYS_RES_MEMORY, base + 0x10, 4), -1);
	}
	// Overlapping a live range is still refused.
	KT_REQUIRE(bus_sim_register(SYS_RES_MEMORY, BASE, 0x100, &ops, nullptr, nullptr) == 0);
	KT_CHECK_EQ(bus_sim_register(SYS_RES_MEMORY, BASE + 0x80, 0x100, &ops, nullptr, nullptr), EINVAL);
	bus_sim_unregister(SYS_RES_MEMORY, BASE);
}
