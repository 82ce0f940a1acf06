// The configuration-space model's port decoding (fake_pci.h).

#include "fake_pci.h"

namespace fake {

// Decodes port accesses into configuration-space accesses, and offers the same functions through
// memory-mapped pages. attach routes fake::ports here; the address ports set conf1 or the conf2
// pair, which later data accesses are decoded with, so the address must be written first. On the
// memory side, pmap_kenter copies a function's registers into a host page and pmap_kremove copies
// them back, so changes made in the page reach the model only on removal.
uint32_t PciSpace::read(unsigned port, unsigned w)
{
	uint32_t ones = w == 4 ? 0xffffffffu : (1u << (8 * w)) - 1;
	bool cfg = port == 0xcf8 || port == 0xcfa || (port >= 0xcfc && port <= 0xcff) ||
		   (port >= 0xc000 && port <= 0xcfff);
	// Other ports keep the recording ports' own answer.
	if (!cfg)
		return w == 1 && ports.latch.count(port) ? ports.latch[port] : ones;
	if (mech == 1) {
		if (port == 0xcf8 && w == 4)
			return conf1;
		if (port >= 0xcfc && port <= 0xcff) {
			if (!(conf1 & 0x80000000u))
				return ones;
			// With conf1 at 0x80001904, a 2-byte read at port 0xcfe reaches bus 0, slot 3,
			// function 1, register 6: the port's low bits add to the dword register.
			return cfg_read((conf1 >> 16) & 0xff, (conf1 >> 11) & 0x1f,
					(conf1 >> 8) & 7,
					(conf1 & 0xfc) + (port - 0xcfc), (int)w);
		}
		return ones;
	}
	if (mech == 2) {
		if (port == 0xcf8 && w == 1)
			return conf2_enable;
		if (port == 0xcfa && w == 1)
			return conf2_forward;
		// The slot comes from the port and the function from the enable byte: 0xf2 there and port
		// 0xc304 give slot 3, function 1, register 4.
		if (port >= 0xc000 && port <= 0xcfff && (conf2_enable & 0xf0))
			return cfg_read(conf2_forward, (port >> 8) & 0xf,
					(conf2_enable >> 1) & 7, port & 0xff,
					(int)w);
	}
	return ones;
}

void PciSpace::write(unsigned port, unsigned w, uint32_t v)
{
	if (mech == 1) {
		if (port == 0xcf8 && w == 4)
			conf1 = v;
		else if (port >= 0xcfc && port <= 0xcff && (conf1 & 0x80000000u))
			cfg_write((conf1 >> 16) & 0xff, (conf1 >> 11) & 0x1f,
				  (conf1 >> 8) & 7, (conf1 & 0xfc) + (port - 0xcfc),
				  v, (int)w);
		return;
	}
	if (mech == 2) {
		if (port == 0xcf8 && w == 1)
			conf2_enable = (uint8_t)v;
		else if (port == 0xcfa && w == 1)
			conf2_forward = (uint8_t)v;
		else if (port >= 0xc000 && port <= 0xcfff && (conf2_enable & 0xf0))
			cfg_write(conf2_forward, (port >> 8) & 0xf,
				  (conf2_enable >> 1) & 7, port & 0xff, v, (int)w);
	}
}

void PciSpace::attach()
{
	ports.model_read = [this](unsigned p, unsigned w) { return read(p, w); };
	ports.model_write = [this](unsigned p, unsigned w, uint32_t v) {
		write(p, w, v);
	};
}

} // namespace fake

#include <cstdlib>

#include "libc_ref.h"

#include "sys/types.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "i386/include/pmap.h"

namespace fake {
PcieWindows pcie;

static PciFunc *pcie_func(uint32_t pa)
{
	// Each function takes 4 KB: offset 0x11a000 is bus 1, slot 3, function 2.
	uint32_t off = pa - pcie.base;
	return pcie.space->find(off >> 20, (off >> 15) & 0x1f, (off >> 12) & 7);
}
} // namespace fake

extern "C" vm_offset_t kmem_alloc_nofault(vm_map_t, vm_size_t size)
{
	if (fake::pcie.space == nullptr)
		return 0;
	void *p = libc::alloc_aligned(4096, size);
	return (vm_offset_t)(uintptr_t)p;
}

extern "C" void pmap_kenter(vm_offset_t va, vm_paddr_t pa)
{
	if (fake::pcie.space == nullptr)
		return;
	fake::pcie.kenters++;
	fake::pcie.kenter_va.push_back(va);
	fake::pcie.mapped[va] = (uint32_t)pa;
	fake::PciFunc *fn = fake::pcie_func((uint32_t)pa);
	if (fn != nullptr)
		memcpy((void *)(uintptr_t)va, fn->r.data(), 4096);
	else
		memset((void *)(uintptr_t)va, 0xff, 4096);
}

extern "C" void pmap_kremove(vm_offset_t va)
{
	if (fake::pcie.space == nullptr)
		return;
	// Counted before the lookup, so removing an address that was not mapped still shows in
	// kremoves.
	fake::pcie.kremoves++;
	auto it = fake::pcie.mapped.find(va);
	if (it == fake::pcie.mapped.end())
		return;
	fake::PciFunc *fn = fake::pcie_func(it->second);
	// The whole page goes back at once, without calling on_write.
	if (fn != nullptr)
		memcpy(fn->r.data(), (void *)(uintptr_t)va, 4096);
	fake::pcie.mapped.erase(it);
}

extern "C" void host_pcie_release(vm_offset_t va) { libc::release((void *)(uintptr_t)va); }
