// The CardBus CIS walk under libFuzzer, over the host tests' kernel
// library and the function model of tests/host/cis_model.h. The input is
// a configuration space (its CIS pointer at 0x28 picks the space), one
// byte of decoded BAR sizes per BAR and for the ROM, then the bytes that
// every mapped block holds (tuples, BAR-tuple targets, ROM image headers).
// Every walk ends, reads stay inside the block (ASan watches the buffer
// ends), the mapping is undone, and the resource list holds only memory
// and I/O entries of BAR registers.

#include <cstdint>
#include <cstring>
#include <vector>

#include "cis_model.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/pcpu.h"
#include "dev/cardbus/cardbusvar.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {
constexpr size_t kCfg = 256, kSizes = 7;
const int kRegs[kSizes] = {0x10, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x30};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		ready = true;
		busfix::enter();
	}
	if (size < kCfg + kSizes)
		return 0;
	cismodel::Card card;
	std::vector<uint8_t> block(data + kCfg + kSizes, data + size);
	for (size_t i = 0; i < kSizes; i++) {
		uint8_t s = data[kCfg + i];
		if (s == 0)
			continue;
		// 16 bytes to 1 MB, I/O when the top bit is set (not the ROM).
		uint32_t bytes = 1u << (4 + (s & 0x0f) % 17);
		bool io = (s & 0x80) && kRegs[i] != 0x30;
		card.bar(kRegs[i], bytes, block, io);
	}
	std::memcpy(card.cfg, data, kCfg);
	cismodel::Tree tree;
	tree.build(&card);
	cardbus_cis_debug = data[0] & 1;
	int err = cardbus_do_cis(tree.cb, tree.fn);
	if (err != 0 && err != -1)
		__builtin_trap();
	if (card.allocs != card.releases)
		__builtin_trap();
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, &tree.dinfo->pci.resources, link) {
		if (rle->type != SYS_RES_MEMORY && rle->type != SYS_RES_IOPORT)
			__builtin_trap();
		if (rle->rid < 0x10 || rle->rid > 0x24 || rle->res != nullptr)
			__builtin_trap();
	}
	tree.teardown();
	fake::console.clear();
	return 0;
}
