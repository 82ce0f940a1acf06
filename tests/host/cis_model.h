#pragma once
// A CardBus function for the CIS walk on the host: a configuration space
// whose BARs and ROM register decode set sizes, the memory behind each
// BAR (a host buffer the block's handle points at), and two levels of
// bus above it: a bridge that hands out address space and a card bus
// that answers the function's configuration cycles.

#include <cstring>
#include <map>
#include <vector>

#include "bus_fixture.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "i386/include/bus.h"
#include "dev/cardbus/cardbusvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"

namespace cismodel {

struct Card {
	uint8_t cfg[256] = {};
	std::map<int, uint32_t> barsize;     // reg -> decoded size
	std::map<int, bool> io;              // reg -> an I/O BAR
	std::map<int, std::vector<uint8_t>> mem;   // reg -> its memory
	std::vector<int> enabled, disabled;  // pci_enable_io/disable_io types
	int allocs = 0, releases = 0;
	int fail_alloc = 0;
	std::vector<u_long> counts;          // sizes asked of the bridge
	std::map<int, bool> all_ones;        // reg -> reads all ones always

	uint32_t r(int reg, int width) const
	{
		uint32_t v = 0;
		for (int i = 0; i < width && reg + i < 256; i++)
			v |= (uint32_t)cfg[reg + i] << (8 * i);
		return v;
	}
	void w(int reg, uint32_t v, int width)
	{
		if (all_ones.count(reg) && width == 4) {
			std::memset(&cfg[reg], 0xff, 4);
			return;
		}
		auto it = barsize.find(reg);
		if (it != barsize.end() && width == 4) {
			uint32_t low = io[reg] ? 0x3 : (reg == PCIR_BIOS ? 0x7ff : 0xf);
			v = (v & ~(it->second - 1) & ~low) | (io[reg] ? 1 : 0) |
			    (reg == PCIR_BIOS ? (v & 1) : 0);
		} else if (reg >= PCIR_BAR(0) && reg <= PCIR_BIOS && width == 4 &&
			   (reg <= PCIR_BAR(5) || reg == PCIR_BIOS)) {
			v = 0;   // no BAR there
		}
		for (int i = 0; i < width && reg + i < 256; i++)
			cfg[reg + i] = (uint8_t)(v >> (8 * i));
	}
	// A memory BAR (or the ROM) of size bytes holding the given bytes.
	void bar(int reg, uint32_t size, const std::vector<uint8_t> &bytes = {},
		 bool isio = false)
	{
		barsize[reg] = size;
		io[reg] = isio;
		std::vector<uint8_t> m(size < 4096 ? 4096 : size, 0xff);
		if (!bytes.empty())
			std::memcpy(m.data(), bytes.data(),
				    bytes.size() < m.size() ? bytes.size()
							    : m.size());
		mem[reg] = m;
		w(reg, 0, 4);
	}
};
inline Card *card;

inline struct rman m_mem, m_irq;
inline uint32_t br_read(device_t, u_int, u_int, u_int, u_int, int)
{
	return 0xffffffff;
}
inline struct resource *br_alloc(device_t, device_t child, int type, int *rid,
				 u_long start, u_long end, u_long count,
				 u_int flags)
{
	if (card->fail_alloc) {
		card->fail_alloc--;
		return nullptr;
	}
	struct rman *rm = type == SYS_RES_IRQ ? &m_irq : &m_mem;
	struct resource *r = rman_reserve_resource(rm, start, end, count,
						   flags & ~RF_ACTIVE, child);
	if (r == nullptr)
		return nullptr;
	card->allocs++;
	card->counts.push_back(count);
	rman_set_rid(r, *rid);
	rman_set_bustag(r, I386_BUS_SPACE_MEM);
	// A block nothing decodes reads as all ones.
	auto it = card->mem.find(*rid);
	if (it == card->mem.end() && type == SYS_RES_MEMORY)
		it = card->mem.emplace(*rid, std::vector<uint8_t>(count, 0xff)).first;
	if (type == SYS_RES_MEMORY) {
		it->second.resize(count > it->second.size() ? count
							    : it->second.size(),
				  0xff);
		rman_set_bushandle(r, (bus_space_handle_t)(uintptr_t)it->second.data());
	}
	if (flags & RF_ACTIVE)
		rman_activate_resource(r);
	return r;
}
inline int br_release(device_t, device_t, int, int, struct resource *r)
{
	card->releases++;
	return rman_release_resource(r);
}
inline int br_activate(device_t, device_t, int, int, struct resource *r)
{
	return rman_activate_resource(r);
}
inline int br_deactivate(device_t, device_t, int, int, struct resource *r)
{
	return rman_deactivate_resource(r);
}
inline kobj_method_t br_methods[] = {
    KOBJMETHOD(bus_alloc_resource, br_alloc),
    KOBJMETHOD(bus_release_resource, br_release),
    KOBJMETHOD(bus_activate_resource, br_activate),
    KOBJMETHOD(bus_deactivate_resource, br_deactivate),
    KOBJMETHOD(pcib_read_config, br_read),
    {nullptr, nullptr}};
inline struct kobj_class br_driver = {"cisbr", br_methods, 0, nullptr, 0,
				      nullptr};

inline uint32_t cb_read(device_t, device_t, int reg, int width)
{
	return card->r(reg, width);
}
inline void cb_write(device_t, device_t, int reg, uint32_t v, int width)
{
	card->w(reg, v, width);
}
inline int cb_enable_io(device_t, device_t, int space)
{
	card->enabled.push_back(space);
	return 0;
}
inline int cb_disable_io(device_t, device_t, int space)
{
	card->disabled.push_back(space);
	return 0;
}
inline kobj_method_t cb_methods[] = {
    KOBJMETHOD(pci_read_config, cb_read),
    KOBJMETHOD(pci_write_config, cb_write),
    KOBJMETHOD(pci_enable_io, cb_enable_io),
    KOBJMETHOD(pci_disable_io, cb_disable_io),
    {nullptr, nullptr}};
inline struct kobj_class cb_driver = {"cisbus", cb_methods, 0, nullptr, 0,
				      nullptr};

// The tree: root -> cisbr -> cisbus -> the function.
struct Tree {
	device_t br = nullptr, cb = nullptr, fn = nullptr;
	struct cardbus_devinfo *dinfo = nullptr;

	void build(Card *c)
	{
		card = c;
		static bool spaces;
		if (!spaces) {
			spaces = true;
			m_mem.rm_type = m_irq.rm_type = RMAN_ARRAY;
			m_mem.rm_descr = "cismodel mem";
			m_irq.rm_descr = "cismodel irq";
			rman_init(&m_mem);
			rman_manage_region(&m_mem, 0x80000000, 0xffffffff);
			rman_init(&m_irq);
			rman_manage_region(&m_irq, 0, 255);
		}
		kobj_class_compile(&br_driver);
		kobj_class_compile(&cb_driver);
		br = device_add_child(root_bus, "cisbr", -1);
		device_set_driver(br, &br_driver);
		cb = device_add_child(br, "cisbus", -1);
		device_set_driver(cb, &cb_driver);
		fn = device_add_child(cb, nullptr, -1);
		dinfo = (struct cardbus_devinfo *)malloc(sizeof(*dinfo) + 0,
							 M_DEVBUF,
							 M_WAITOK | M_ZERO);
		resource_list_init(&dinfo->pci.resources);
		dinfo->pci.cfg.child = fn;
		dinfo->pci.cfg.bar_count = 6;
		device_set_ivars(fn, dinfo);
	}
	void teardown()
	{
		resource_list_purge(&dinfo->pci.resources);
		free(dinfo, M_DEVBUF);
		device_delete_child(root_bus, br);
		card = nullptr;
	}
};

} // namespace cismodel
