// ISA Plug and Play under libFuzzer, over the host tests' kernel library,
// fake ports and the card model of tests/host/pnp_model.h. The first
// input byte picks the path: even, the logical devices are made straight
// from the rest as a card's resource data (pnp_create_devices, which
// parses every device's items); odd, a card answering the isolation
// protocol hands the rest out as its resource data, read back through
// the status and data registers. Every configuration the parser records
// keeps its counts within the arrays, and each one is then written to
// the card through its device's callback (pnp_set_config).

#include <cstdint>
#include <cstring>

#include "pnp_model.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

// The ISA interface's descriptors (the ISA bus is not host-built).
ISA_IF_METHODS(KOBJ_IF_DEFINE_ONE)

using namespace pnpmodel;

namespace {
void check(const struct isa_config &c)
{
	if (c.ic_nmem < 0 || c.ic_nmem > ISA_NMEM || c.ic_nport < 0 ||
	    c.ic_nport > ISA_NPORT_RANGES || c.ic_nirq < 0 || c.ic_nirq > ISA_NIRQ ||
	    c.ic_ndrq < 0 || c.ic_ndrq > ISA_NDRQ)
		__builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	busfix::enter();
	fake::ports.clear();
	fake::console.clear();
	Set set;
	Bus isa;
	bus_up(&isa);
	set.install();
	pnp_rd_port = 0x80;
	Bytes res(data + 1, data + size);
	if ((data[0] & 1) == 0) {
		struct pnp_id id = {0x0100d041, 0x12345678, 0};
		// A buffer of the exact length, so a read past it is caught.
		u_char *buf = (u_char *)malloc(res.size() ? res.size() : 1, M_TEMP, M_WAITOK);
		if (!res.empty())
			memcpy(buf, res.data(), res.size());
		pnp_create_devices(isa.dev, &id, 1, buf, (int)res.size());
		free(buf, M_TEMP);
	} else {
		// One card, its serial checksum worked out as the card's LFSR does.
		set.cards.emplace_back(0x0100d041, 0x12345678, 0, res);
		uint8_t sum = 0x6a;
		for (int i = 0; i < 64; i++) {
			int bit = set.cards[0].bit(i);
			sum = (uint8_t)((sum >> 1) | (((sum ^ (sum >> 1) ^ bit) << 7) & 0xff));
		}
		set.cards[0].ident[8] = sum;
		// Past its data the card stops reporting ready, so a long item
		// ends in the read's time-out, not in 64 KiB of reads (the host
		// tests cover the cap).
		set.cards[0].dry = true;
		pnp_isolation_protocol(isa.dev);
	}
	for (Added &a : isa.configs) {
		check(a.config);
		auto cb = isa.callbacks.find(a.dev);
		if (cb != isa.callbacks.end() && cb->second.first != nullptr)
			cb->second.first(cb->second.second, &a.config, 1);
	}
	bus_down(&isa);
	fake::ports.clear();   // drops the model's hooks into this Set
	return 0;
}
